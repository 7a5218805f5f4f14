// Small services shared by the simple raster codecs (TGA, PCX/DCX, PNM, WBMP,
// raw pixel data): the common parameter block of a one-image reader, progress
// reports that change, checked writes that say why they failed, and a source
// bitmap in the layout a writer needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "rtlstreams.h"

class TIOParams;
struct TProgressRec;

// Width, Height, OriginalWidth, OriginalHeight, the global default resolution
// and ImageCount 1: what every one-image reader states about its image.
void IESetImageParams(TIOParams& IOParams, int32_t Width, int32_t Height);

// Reports Per through the progress record when it differs from Last; answers
// whether the work may go on (the abort flag is still false).
bool IEProgressIfChanged(TProgressRec& Progress, int Per, int& Last);

// The percentage of Done out of Total, 0..100, without overflow.
int IEPercent(int64_t Done, int64_t Total);

// Pixel data read from a window of a stream in blocks, so that a decoder
// never holds a copy of the whole file: at most Limit bytes from the
// stream's position (Limit < 0: to its end). Every read is bounded by the
// window; reading past it yields -1 (Get) or fewer bytes (Read, Skip).
// Headers and other small structures go through TIEByteReader instead.
class TIEBlockReader {
public:
  TIEBlockReader(TStream& Stream, int64_t Limit = -1);
  TIEBlockReader(const TIEBlockReader&) = delete;
  TIEBlockReader& operator=(const TIEBlockReader&) = delete;

  // The next byte, or -1 at the end of the window.
  int Get() {
    if (fPos == fSize && !Refill()) return -1;
    return fBuf[fPos++];
  }
  // The next byte without taking it, or -1.
  int Peek() {
    if (fPos == fSize && !Refill()) return -1;
    return fBuf[fPos];
  }
  // Bytes at Here() (refilling the block when it is used up); 0 at the end.
  size_t Available() {
    if (fPos == fSize) Refill();
    return fSize - fPos;
  }
  const uint8_t* Here() const { return fBuf.data() + fPos; }
  // Takes n of the Available() bytes.
  void Advance(size_t n) { fPos += n; }
  // Copies up to N bytes to Dest; the number copied.
  size_t Read(uint8_t* Dest, size_t N);
  // Passes over up to N bytes; the number passed.
  int64_t Skip(int64_t N);
  bool AtEnd() { return Available() == 0; }
  // Bytes taken since the window's start.
  int64_t Consumed() const { return fTaken + int64_t(fPos); }
  // Bytes of the window not read from the stream yet, plus those in the block.
  int64_t Left() const { return fLeft + int64_t(fSize - fPos); }

private:
  bool Refill();

  TStream& fStream;
  int64_t fLeft;       // window bytes still in the stream
  int64_t fTaken = 0;  // window bytes of the blocks before this one
  std::vector<uint8_t> fBuf;
  size_t fPos = 0, fSize = 0;
};

// Buffered writes to a stream that fail the progress record with a reason
// when the stream takes fewer bytes than given ("FMT: the target took N of M
// bytes; ..."). Bytes reach the stream in blocks, on Flush and on
// destruction. After a short write every later Put is skipped, so one
// failure costs one message.
class TIECheckedWriter {
public:
  TIECheckedWriter(TStream& Stream, TProgressRec& Progress, const char* Format)
      : fStream(Stream), fProgress(Progress), fFormat(Format) {}
  ~TIECheckedWriter() { Flush(); }
  TIECheckedWriter(const TIECheckedWriter&) = delete;
  TIECheckedWriter& operator=(const TIECheckedWriter&) = delete;

  bool Put(const void* Data, int64_t Count);
  bool PutByte(uint8_t Value) { return Put(&Value, 1); }
  bool PutText(const std::string& Text) { return Put(Text.data(), int64_t(Text.size())); }
  // Count zero bytes.
  bool PutZeros(int64_t Count);
  // Hands the buffered bytes to the stream; false after a short write.
  bool Flush();
  bool Failed() const { return fFailed; }
  // The stream position the next byte will have.
  int64_t Position() { return fStream.Position() + int64_t(fBuffer.size()); }

private:
  bool WriteThrough(const void* Data, int64_t Count);

  TStream& fStream;
  TProgressRec& fProgress;
  const char* fFormat;
  std::vector<uint8_t> fBuffer;
  bool fFailed = false;
};

// Source when it already has Format, else a converted copy kept in Holder
// (alpha channel not copied). The source itself is never changed.
const TIEBitmap& IEBitmapAs(const TIEBitmap& Source, TIEPixelFormat Format, std::unique_ptr<TIEBitmap>& Holder);

// The name of a pixel format for messages ("ie24RGB").
const char* IEPixelFormatName(TIEPixelFormat Format);
