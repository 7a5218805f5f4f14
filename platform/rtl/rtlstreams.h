// Byte streams: the abstract TStream, file, memory and read-only buffer streams.
// Positions and sizes are 64-bit throughout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtlexcept.h"

class TIEFileView;

enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
public:
  virtual ~TStream() = default;

  // Reads up to Count bytes; returns the number delivered (0 at the end).
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  // Writes up to Count bytes; returns the number accepted.
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }
  virtual int64_t Size();
  virtual void SetSize(int64_t NewSize);

  // Read exactly Count bytes or raise EReadError.
  void ReadBuffer(void* Buffer, int64_t Count);
  // Write exactly Count bytes or raise EWriteError with WriteFailure()
  // ("Stream write error" when the stream knows no reason).
  void WriteBuffer(const void* Buffer, int64_t Count);
  // Why the last write took fewer bytes than it was given, in a user's
  // words; empty when it took them all or the stream knows no reason.
  virtual std::string WriteFailure() const { return {}; }

  // Copies Count bytes from Source's current position; Count 0 copies the
  // whole of Source from its beginning. Returns the number copied; raises
  // EReadError/EWriteError when fewer could be moved.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

// File open modes (combinable with |): one access mode, optionally a share mode.
enum : uint32_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareCompat = 0x0000,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

// A stream over a file. The share modes have no meaning on Linux and are
// accepted and ignored. Opening a missing file raises EFOpenError with
// "Cannot open file \"name\". reason"; creating one that cannot be made
// raises EFCreateError "Cannot create file \"name\". reason".
class TFileStream : public TStream {
public:
  TFileStream(const std::string& FileName, uint32_t Mode);
  // Takes over an open descriptor (closed by the destructor); FileName is
  // used in messages only.
  TFileStream(int Handle, const std::string& FileName);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;

  // Flushes the data to the disk (fsync); raises EWriteError on failure.
  void FlushToDisk();
  // "Cannot write file "NAME". CAUSE" with the system's text of the error
  // that stopped the last short write (a full disk, a file-size limit, ...).
  std::string WriteFailure() const override;
  const std::string& FileName() const { return fFileName; }
  int Handle() const { return fHandle; }

  // Copies Count bytes of Source, from its position, onto this stream at its
  // position inside the kernel (the bytes never pass through this process).
  // Returns the bytes copied so: fewer than Count where the file systems
  // cannot (the caller copies the rest through memory). Both positions move.
  int64_t CopyInKernel(TFileStream& Source, int64_t Count);
  // The last span copied whole by CopyInKernel, while no later write or size
  // change touched it: bytes [To, To + Count) of this file are bytes
  // [From, From + Count) of the file Dev/Ino. A read-back may take that
  // span as proven and compare only what this process wrote.
  struct TKernelCopy {
    uint64_t Dev = 0, Ino = 0;
    int64_t From = 0, To = 0, Count = 0;
  };
  const TKernelCopy& KernelCopy() const { return fKernelCopy; }

  // The whole file mapped into memory (TIEFileView), made on the first call,
  // for a file opened for reading only where a view can be made; null
  // otherwise. ViewSize() bytes (the file's size when it was made), valid
  // while the stream lives. A reader of it asks ViewCut() when it is done:
  // true when the file was cut short by another program meanwhile (what it
  // read past the cut was zeros).
  const uint8_t* View();
  int64_t ViewSize() const;
  bool ViewCut() const;

private:
  std::string fFileName;
  int fHandle = -1;
  bool fReadOnly = false;
  bool fViewTried = false;
  std::unique_ptr<TIEFileView> fView;
  int fWriteErrno = 0;  // errno that stopped the last write (0: it took every byte)
  TKernelCopy fKernelCopy;
};

// Unicode file names are plain UTF-8 on Linux; the image library's name is kept.
using TIEWideFileStream = TFileStream;

// A growable stream in memory.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return (int64_t)fData.size(); }
  void SetSize(int64_t NewSize) override;

  uint8_t* Memory() { return fData.data(); }
  const uint8_t* Memory() const { return fData.data(); }
  std::vector<uint8_t>& Bytes() { return fData; }
  // Room for Bytes in all, taken at once (the size is unchanged; large
  // blocks are advised for huge pages before their first touch). False
  // without such memory: the stream then grows as it is written.
  bool Reserve(int64_t Bytes);
  void Clear();
  void LoadFromStream(TStream& Source);
  void LoadFromFile(const std::string& FileName);
  void SaveToStream(TStream& Target);
  void SaveToFile(const std::string& FileName);

private:
  std::vector<uint8_t> fData;
  int64_t fPos = 0;
};

// A read-only stream over a caller's buffer, which must outlive it.
class TIEMemStream : public TStream {
public:
  TIEMemStream(const void* Buffer, int64_t Size);
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override; // raises EWriteError
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return fSize; }
  const uint8_t* Memory() const { return fData; }

private:
  const uint8_t* fData;
  int64_t fSize;
  int64_t fPos = 0;
};
