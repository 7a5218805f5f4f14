/*
 * Implements the byte streams: the helpers of TStream are built on the Read, Write and Seek of a
 * concrete stream, and three streams supply these over a file handle, a growing vector and a
 * borrowed read-only buffer. Read and Write may transfer less than asked; ReadBuffer and
 * WriteBuffer repeat them and throw when nothing more moves, and CopyFrom, LoadFromStream and
 * SaveToStream rest on those two. TFileStream also offers a mapped view and an in-kernel copy,
 * whose record is dropped when a later write or truncation through the stream touches the copied
 * span.
 */
#include "rtlstreams.h"
#include "filemap.h"
#include "hugepages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Measures by seeking to the end and back, so the stream must be seekable and its position moves
// for a moment.
int64_t TStream::Size() {
  int64_t pos = Seek(0, soCurrent);
  int64_t end = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return end;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  if (Count <= 0) return;
  auto* p = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    int64_t n = Read(p + done, Count - done);
    // Data ending early counts as an error here. The bytes read so far stay in Buffer and the
    // position stays past them.
    if (n <= 0) throw EReadError("Stream read error");
    done += n;
  }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count <= 0) return;
  auto* p = static_cast<const uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    int64_t n = Write(p + done, Count - done);
    if (n <= 0) {
      // The stream's own reason, such as a full disk, is preferred; it is empty when the stream
      // has none to give.
      const std::string Why = WriteFailure();
      throw EWriteError(Why.empty() ? "Stream write error" : Why);
    }
    done += n;
  }
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  // A Count of 0 means the whole source, rewound first; a positive Count copies from the source's
  // current position.
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  if (Count <= 0) return 0;
  constexpr int64_t kChunk = 1 << 20;
  std::vector<uint8_t> buf((size_t)std::min(Count, kChunk));
  int64_t left = Count;
  while (left > 0) {
    int64_t n = std::min<int64_t>(left, (int64_t)buf.size());
    Source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    left -= n;
  }
  return Count;
}

// ---- TFileStream ----

static std::string SysErrorText(int err) { return std::strerror(err); }

TFileStream::TFileStream(const std::string& FileName, uint32_t Mode) : fFileName(FileName) {
  if ((Mode & 0xFF00) == fmCreate) {
    fHandle = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fHandle < 0)
      throw EFCreateError("Cannot create file \"" + FileName + "\". " + SysErrorText(errno));
    return;
  }
  int flags = O_CLOEXEC;
  switch (Mode & 3) {
    case fmOpenWrite: flags |= O_WRONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
  }
  fReadOnly = (flags & O_ACCMODE) == O_RDONLY;
  fHandle = ::open(FileName.c_str(), flags);
  if (fHandle >= 0) {
    struct stat st;
    // The system lets a directory be opened for reading, so it is turned into a failed open here.
    // The handle is closed by hand because the destructor does not run when a constructor throws.
    if (::fstat(fHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fHandle);
      fHandle = -1;
      // Set after close, which may change errno itself; the message below is made from it.
      errno = EISDIR;
    }
  }
  if (fHandle < 0)
    throw EFOpenError("Cannot open file \"" + FileName + "\". " + SysErrorText(errno));
}

// The stream takes over Handle: its destructor closes it.
TFileStream::TFileStream(int Handle, const std::string& FileName)
    : fFileName(FileName), fHandle(Handle) {}

TFileStream::~TFileStream() {
  fView.reset();
  if (fHandle >= 0) ::close(fHandle);
}

const uint8_t* TFileStream::View() {
  // Mapping is tried once, and for read-only files alone. After a failure later calls return null
  // without another try, and callers fall back on Read.
  if (!fViewTried && fReadOnly) {
    fViewTried = true;
    auto V = std::make_unique<TIEFileView>();
    if (V->Map(fHandle)) fView = std::move(V);
  }
  return fView ? fView->Data() : nullptr;
}

// Gives 0 until View has been called with success.
int64_t TFileStream::ViewSize() const { return fView ? fView->Size() : 0; }

bool TFileStream::ViewCut() const { return fView && fView->Cut(); }

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  auto* p = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    ssize_t n = ::read(fHandle, p + done, (size_t)std::min<int64_t>(Count - done, 1 << 30));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop the loop, so the caller sees a short count in either
    // case.
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  fWriteErrno = 0;
  if (fKernelCopy.Count > 0) {
    const int64_t At = Position();
    // Tests two half-open ranges for overlap: with a recorded copy of 50 bytes at 100, a write
    // starting at 150 keeps the record and one starting at 149 drops it.
    if (At < fKernelCopy.To + fKernelCopy.Count && At + Count > fKernelCopy.To) fKernelCopy = {};
  }
  auto* p = static_cast<const uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    ssize_t n = ::write(fHandle, p + done, (size_t)std::min<int64_t>(Count - done, 1 << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fWriteErrno = errno;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

std::string TFileStream::WriteFailure() const {
  if (fWriteErrno == 0) return {};
  return "Cannot write file \"" + fFileName + "\". " + SysErrorText(fWriteErrno);
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fHandle, (off_t)Offset, whence);
  if (r < 0) {
    // Seeking before the start: stay where we are, as the stream contract
    // promises a valid position.
    return ::lseek(fHandle, 0, SEEK_CUR);
  }
  return r;
}

void TFileStream::SetSize(int64_t NewSize) {
  int64_t pos = Position();
  if (NewSize < fKernelCopy.To + fKernelCopy.Count) fKernelCopy = {};
  if (::ftruncate(fHandle, (off_t)NewSize) != 0)
    throw EStreamError("Cannot set size of \"" + fFileName + "\". " + SysErrorText(errno));
  // ftruncate leaves the file position alone, so after a cut it is pulled back to the new end.
  if (pos > NewSize) Seek(NewSize, soBeginning);
}

int64_t TFileStream::CopyInKernel(TFileStream& Source, int64_t Count) {
  fKernelCopy = {};
  off_t From = off_t(Source.Position()), To = off_t(Position());
  // Taken before the loop, because copy_file_range advances From and To.
  const TKernelCopy Span{0, 0, int64_t(From), int64_t(To), Count};
  int64_t Done = 0;
  while (Done < Count) {
    const ssize_t N = ::copy_file_range(Source.fHandle, &From, fHandle, &To,
                                        size_t(std::min<int64_t>(Count - Done, 1 << 30)), 0);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Done += N;
  }
  // With explicit offsets the kernel does not move the handles' own positions. Both streams are
  // set to where the copy stopped, so after a partial copy the caller can carry on from there.
  Source.Seek(int64_t(From), soBeginning);
  Seek(int64_t(To), soBeginning);
  struct stat St;
  // A copy is recorded only when complete, along with the device and inode that identify the
  // source.
  if (Done == Count && Count > 0 && ::fstat(Source.fHandle, &St) == 0) {
    fKernelCopy = Span;
    fKernelCopy.Dev = uint64_t(St.st_dev);
    fKernelCopy.Ino = uint64_t(St.st_ino);
  }
  return Done;
}

void TFileStream::FlushToDisk() {
  if (::fsync(fHandle) != 0)
    throw EWriteError("Cannot flush \"" + fFileName + "\". " + SysErrorText(errno));
}

// ---- TMemoryStream ----

static int64_t ResolveSeek(int64_t Offset, TSeekOrigin Origin, int64_t Pos, int64_t Size) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? Pos : Size;
  // Saturate instead of overflowing on absurd offsets.
  if (Offset > 0 && base > INT64_MAX - Offset) return INT64_MAX;
  int64_t p = base + Offset;
  // Clamped at the start but not at the end: in 100 bytes, -120 from the end gives 0, while 150
  // from the start stays 150.
  return p < 0 ? 0 : p;
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  int64_t size = (int64_t)fData.size();
  if (Count <= 0 || fPos >= size) return 0;
  int64_t n = std::min(Count, size - fPos);
  std::memcpy(Buffer, fData.data() + fPos, (size_t)n);
  fPos += n;
  return n;
}

namespace {
// Room for at least Bytes in Data, the large blocks advised for huge pages
// before their first touch: a growing download or file copy otherwise pays a
// page fault for every 4 KB it fills. The advice goes to the new block before
// the held bytes are copied in: growing a vector in place would copy them
// first, and that copy alone faults half of a doubled block in 4 KB pages.
void ReserveRoom(std::vector<uint8_t>& Data, size_t Bytes) {
  if (Bytes <= Data.capacity()) return;
  if (Bytes < kIEHugePageBlock) {
    Data.reserve(Bytes);
    return;
  }
  std::vector<uint8_t> Grown;
  Grown.reserve(Bytes);
  IEAdviseHugePages(Grown.data(), Grown.capacity());
  Grown.insert(Grown.end(), Data.begin(), Data.end());
  // Swapped in once the copy is complete, so a failed allocation leaves Data as it was. Until then
  // both blocks exist side by side.
  Data.swap(Grown);
}
}  // namespace

bool TMemoryStream::Reserve(int64_t Bytes) {
  // One return serves two cases: nothing to reserve is a success, more than a vector can hold a
  // failure.
  if (Bytes <= 0 || uint64_t(Bytes) > fData.max_size()) return Bytes <= 0;
  try {
    ReserveRoom(fData, size_t(Bytes));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // A position far past the end (seeks saturate) must not overflow, and a
  // gap that cannot be allocated means nothing was written.
  if (Count > INT64_MAX - fPos) return 0;
  int64_t end = fPos + Count;
  if ((uint64_t)end > fData.max_size()) return 0;
  if (end > (int64_t)fData.size()) {
    try {
      // At least doubling keeps a long run of small writes from copying the held bytes each time.
      // The block may move, so Buffer must not point into this stream's own data.
      if (end > (int64_t)fData.capacity()) ReserveRoom(fData, std::max<size_t>((size_t)end, fData.capacity() * 2));
      if (fPos == (int64_t)fData.size()) {
        // Appending: the bytes go in as they are, without zeroing the room first.
        const auto* p = static_cast<const uint8_t*>(Buffer);
        fData.insert(fData.end(), p, p + Count);
        fPos = end;
        return Count;
      }
      // Reached when the write starts inside the data and runs past it, or starts beyond the end;
      // resize fills the gap with zeros. With 10 bytes held, writing 5 at position 15 leaves bytes
      // 10 to 14 zero.
      fData.resize((size_t)end);
    } catch (const std::bad_alloc&) {
      return 0;
    } catch (const std::length_error&) {
      return 0;
    }
  }
  std::memcpy(fData.data() + fPos, Buffer, (size_t)Count);
  fPos = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  fPos = ResolveSeek(Offset, Origin, fPos, (int64_t)fData.size());
  return fPos;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  try {
    // Room is made first so that a large block has its huge-page advice before resize writes zeros
    // into it.
    ReserveRoom(fData, (size_t)NewSize);
    fData.resize((size_t)NewSize);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Out of memory");
  } catch (const std::length_error&) {
    throw EOutOfMemory("Out of memory");
  }
  if (fPos > NewSize) fPos = NewSize;
}

void TMemoryStream::Clear() {
  fData.clear();
  // clear alone would keep the capacity, as SetSize(0) does.
  fData.shrink_to_fit();
  fPos = 0;
}

void TMemoryStream::LoadFromStream(TStream& Source) {
  Source.SetPosition(0);
  int64_t n = Source.Size();
  // Sized once up front, so the bytes go straight into place without regrowth. A source that
  // delivers fewer than n makes ReadBuffer throw.
  SetSize(n);
  fPos = 0;
  if (n > 0) Source.ReadBuffer(fData.data(), n);
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(f);
}

void TMemoryStream::SaveToStream(TStream& Target) {
  // Writes the whole contents whatever the current position, which stays unchanged.
  if (!fData.empty()) Target.WriteBuffer(fData.data(), (int64_t)fData.size());
}

void TMemoryStream::SaveToFile(const std::string& FileName) {
  TFileStream f(FileName, fmCreate);
  SaveToStream(f);
}

// ---- TIEMemStream ----

TIEMemStream::TIEMemStream(const void* Buffer, int64_t Size)
    : fData(static_cast<const uint8_t*>(Buffer)), fSize(Buffer ? std::max<int64_t>(Size, 0) : 0) {}

int64_t TIEMemStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || fPos >= fSize) return 0;
  int64_t n = std::min(Count, fSize - fPos);
  // fData is the caller's buffer, not a copy, so it must outlive the stream.
  std::memcpy(Buffer, fData + fPos, (size_t)n);
  fPos += n;
  return n;
}

int64_t TIEMemStream::Write(const void*, int64_t) { throw EWriteError("Stream is read-only"); }

int64_t TIEMemStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  fPos = ResolveSeek(Offset, Origin, fPos, fSize);
  return fPos;
}
