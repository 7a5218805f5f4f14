// Stream services of the codecs: byte-order conversion, typed reads, word
// alignment and small writes, a read-only buffered stream, a write-only
// buffered stream, the checked write of the image library and an in-memory
// zlib inflater.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/rtlstreams.h"

// ---- Byte order ----
// Swap is true for big-endian ("MM") data: callers pass the negation of their
// little-endian flag.
uint16_t EndianSwap16(uint16_t Value, bool Swap);
uint32_t EndianSwap32(uint32_t Value, bool Swap);
uint64_t EndianSwap64(uint64_t Value, bool Swap);

// Read 2, 4 or 8 bytes with the stream's Read, taken in little-endian order and
// then passed through the swap. Bytes the stream could not deliver count as 0
// (callers bound their reads by the stream's size first).
uint16_t StreamReadUInt16(TStream& Stream, bool Swap);
uint32_t StreamReadUInt32(TStream& Stream, bool Swap);
int64_t StreamReadInt64(TStream& Stream, bool Swap);

// Writes Count bytes with the stream's Write; when the stream accepts fewer,
// sets *Aborting (when Aborting is given). Returns the number accepted.
int64_t IEStreamWriteChecked(TStream& Stream, const void* Buffer, int64_t Count,
                             std::atomic<bool>* Aborting);

// When the stream's position is odd, writes one 0 byte (checked, see above).
// Returns the position after that.
int64_t StreamAlignWord(TStream& Stream, std::atomic<bool>* Aborting);
// The string's bytes followed by CR LF.
void StreamWriteLine(TStream& Stream, const std::string& S);
void StreamWriteByte(TStream& Stream, uint8_t B);

// ---- TIEBufferedReadStream ----
// Read-only view of another stream that reads it in blocks of BufferSize
// bytes. The input is treated as immutable while wrapped; its size is taken
// once. With UseRelativePosition the input's current position becomes this
// stream's position 0. BufferSize 0 makes a plain pass-through (Read and Seek
// go straight to the input, without relative positions). On destruction the
// input is left at the absolute position of the next unread byte.
class TIEBufferedReadStream : public TStream {
public:
  TIEBufferedReadStream(TStream& InputStream, int BufferSize, bool UseRelativePosition = false);
  ~TIEBufferedReadStream() override;
  TIEBufferedReadStream(const TIEBufferedReadStream&) = delete;
  TIEBufferedReadStream& operator=(const TIEBufferedReadStream&) = delete;

  // Reads past the end deliver fewer bytes (or 0) and set OverPosition.
  int64_t Read(void* Buffer, int64_t Count) override;
  // Raises EIEException "TIEBufferedReadStream cannot write!".
  int64_t Write(const void* Buffer, int64_t Count) override;
  // soEnd counts back from the end whatever the sign of Offset. The result is
  // clamped to [absolute 0, end]; reaching the end sets OverPosition.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;

  // Set when the last Read or Seek was cut at the end of the data.
  bool OverPosition() const { return fOverPosition; }
  // The input's bytes when it lies wholly in memory (a memory stream) or a
  // view of its file can be made (TFileStream::View), from this stream's
  // position 0 on, Size() of them; null for any other input. A reader of a
  // view asks InputCut() when it is done.
  const uint8_t* InputMemory() const;
  // Whether the file whose view InputMemory gave was cut short while it was
  // read (the bytes past the cut read as zeros).
  bool InputCut() const;
  int BufferSize() const { return fBufferSize; }

private:
  void SetBufferSize(int Value);
  void FillBuffer();

  TStream* fStream;
  int fBufferSize = 0;
  // Not cleared when made: only bytes read into it are handed out, and a
  // page of it the system gives is only touched when something is read there
  // (a small file costs one page, not the whole buffer).
  std::unique_ptr<uint8_t[]> fMemory;
  int64_t fPosition = 0;        // absolute position of the next byte to deliver
  int fPositionBuf = 0;         // its index in fMemory
  int64_t fSize = 0;            // size of the input, taken at creation
  int64_t fRelativePosition = 0;
  bool fOverPosition = false;
  int fBufferFilled = 0;        // bytes of fMemory really read from the input
};

// ---- TIEBufferedWriteStream ----
// Write-only buffer in front of another stream (not owned). Bytes reach the
// target when the buffer is full, on Flush, on Seek (a position query too) and
// on destruction. A short write of the target is reported: Write returns fewer
// bytes than it was given, and Flush returns false; after a short write the
// stream stays failed (later writes accept nothing, Flush keeps returning false).
class TIEBufferedWriteStream : public TStream {
public:
  // BufferSize below 1 is taken as 1.
  TIEBufferedWriteStream(TStream& InputStream, int BufferSize);
  ~TIEBufferedWriteStream() override;
  TIEBufferedWriteStream(const TIEBufferedWriteStream&) = delete;
  TIEBufferedWriteStream& operator=(const TIEBufferedWriteStream&) = delete;

  // Raises EIEException "TIEBufferedWriteStream cannot read!".
  int64_t Read(void* Buffer, int64_t Count) override;
  // Returns the number of this call's bytes that are buffered or were accepted.
  int64_t Write(const void* Buffer, int64_t Count) override;
  // Flushes, then seeks the target; returns the target's position.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Hands the buffered bytes to the target; true when every byte written so
  // far was accepted.
  bool Flush();
  bool Failed() const { return fFailed; }
  // The target's reason for the write it refused.
  std::string WriteFailure() const override { return fStream->WriteFailure(); }

private:
  int64_t FlushBuffer();   // bytes accepted by the target

  TStream* fStream;
  std::unique_ptr<uint8_t[]> fMemory;  // not cleared: only written bytes go out
  int fBufferSize;
  int fBufferPos = 0;
  bool fFailed = false;
};

// ---- zlib ----
// Returns Code when it is 0 or more; raises EZDecompressionError "Error" when
// it is negative.
int CheckInflateResult(int Code);

// Decompresses the zlib stream (RFC 1950) of InBytes bytes at InBuf into
// OutBuf (replaced), OutBytes receiving the number of bytes produced.
// OutEstimate is the expected output size (0 for none); a right estimate
// makes one allocation suffice. Corrupt data, a dictionary request or lack of
// memory inside zlib end decompression quietly with the bytes produced until
// then; input that ends before the stream does raises EZDecompressionError
// "Error" (OutBuf then empty). An output that cannot be allocated raises
// EOutOfMemory.
void InflateBuffer(const void* InBuf, int InBytes, std::vector<uint8_t>& OutBuf, int& OutBytes,
                   int OutEstimate);
