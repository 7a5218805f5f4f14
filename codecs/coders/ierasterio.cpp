// Services shared by the simple raster codecs.
#include "codecs/coders/ierasterio.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "record/ielimits.h"
#include "record/ieparamsettings.h"
#include "record/ieprogress.h"
#include "record/ioparams.h"

// Gives the simple raster codecs block-wise reading, buffered writing, progress steps and pixel
// format conversion. The reader fixes its window when it is built; Refill and Skip then move the
// stream forward and keep the counts of bytes left and taken in step with it. The writer gathers
// small pieces and sends them through WriteThrough, which notices a short write, reports it and
// sets the flag that stops later output. Both work at the stream's current position, so nothing
// else may move the stream while one of them is in use.
void IESetImageParams(TIOParams& IOParams, int32_t Width, int32_t Height) {
  IOParams.SetWidth(Width);
  IOParams.SetHeight(Height);
  IOParams.OriginalWidth = Width;
  IOParams.OriginalHeight = Height;
  IOParams.SetDpiX(IEParamsGlobalSettings().DefaultDPIX);
  IOParams.SetDpiY(IEParamsGlobalSettings().DefaultDPIY);
  IOParams.SetImageCount(1);
}

bool IEProgressIfChanged(TProgressRec& Progress, int Per, int& Last) {
  if (Per == Last) return !Progress.IsAborting();
  Last = Per;
  return Progress.DoProgress(Per);
}

int IEPercent(int64_t Done, int64_t Total) {
  if (Total <= 0) return 100;
  return int(std::clamp<int64_t>(Done, 0, Total) * 100 / Total);
}

namespace {
constexpr size_t kWriteBlock = size_t(1) << 16;
// Small enough to stay in the cache and below the allocator's mmap threshold.
constexpr size_t kReadBlock = size_t(1) << 16;
}  // namespace

TIEBlockReader::TIEBlockReader(TStream& Stream, int64_t Limit) : fStream(Stream) {
  const int64_t Avail = std::max<int64_t>(0, Stream.Size() - Stream.Position());
  fLeft = Limit < 0 ? Avail : std::min(Limit, Avail);
}

// The finished block is added to fTaken before its size is cleared, so Consumed stays right across
// blocks. At the end of the window both fPos and fSize are zero, which the callers read as no
// data.
bool TIEBlockReader::Refill() {
  fTaken += int64_t(fSize);
  fPos = fSize = 0;
  if (fLeft <= 0) return false;
  if (fBuf.empty()) fBuf.resize(kReadBlock);
  const int64_t Got = fStream.Read(fBuf.data(), std::min<int64_t>(fLeft, int64_t(kReadBlock)));
  // A stream that delivers less than its size promised ends the window.
  fLeft = Got > 0 ? fLeft - Got : 0;
  fSize = size_t(std::max<int64_t>(Got, 0));
  return fSize > 0;
}

size_t TIEBlockReader::Read(uint8_t* Dest, size_t N) {
  size_t Done = 0;
  while (Done < N) {
    const size_t n = std::min(N - Done, Available());
    if (n == 0) break;
    std::memcpy(Dest + Done, Here(), n);
    fPos += n;
    Done += n;
  }
  return Done;
}

int64_t TIEBlockReader::Skip(int64_t N) {
  int64_t Done = 0;
  while (Done < N) {
    const int64_t InBlock = int64_t(fSize - fPos);
    if (N - Done <= InBlock) {
      fPos += size_t(N - Done);
      return N;
    }
    Done += InBlock;
    fPos = fSize;
    // Whole blocks are passed over in the stream itself.
    const int64_t Jump = std::min(fLeft, N - Done);
    // With 10 bytes left in the block, Skip(100) takes those 10 and seeks over the other 90. The
    // used-up block still counts in Consumed through fPos, so only the jump is added to fTaken
    // here.
    if (Jump > 0) {
      fStream.Seek(Jump, soCurrent);
      fLeft -= Jump;
      fTaken += Jump;
      Done += Jump;
    }
    if (Done < N && !Refill()) break;
  }
  return Done;
}

bool TIECheckedWriter::WriteThrough(const void* Data, int64_t Count) {
  if (fFailed) return false;
  if (Count <= 0) return true;
  const int64_t Took = fStream.Write(Data, Count);
  if (Took == Count) return true;
  fFailed = true;
  IEFailF(fProgress, "%s: the target took %lld of %lld bytes; the disk may be full or the stream read-only", fFormat,
          (long long)std::max<int64_t>(Took, 0), (long long)Count);
  return false;
}

bool TIECheckedWriter::Flush() {
  const bool Ok = WriteThrough(fBuffer.data(), int64_t(fBuffer.size()));
  // Cleared after a failure too, so the destructor does not offer the same bytes again.
  fBuffer.clear();
  return Ok;
}

bool TIECheckedWriter::Put(const void* Data, int64_t Count) {
  if (fFailed) return false;
  if (Count <= 0) return true;
  // Earlier bytes must leave first, or a large piece written directly below would overtake them in
  // the stream.
  if (fBuffer.size() + size_t(Count) > kWriteBlock && !Flush()) return false;
  if (size_t(Count) >= kWriteBlock) return WriteThrough(Data, Count);
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  fBuffer.insert(fBuffer.end(), p, p + Count);
  return true;
}

bool TIECheckedWriter::PutZeros(int64_t Count) {
  static const uint8_t Zeros[4096] = {};
  while (Count > 0) {
    const int64_t n = std::min<int64_t>(Count, sizeof Zeros);
    if (!Put(Zeros, n)) return false;
    Count -= n;
  }
  return true;
}

const TIEBitmap& IEBitmapAs(const TIEBitmap& Source, TIEPixelFormat Format, std::unique_ptr<TIEBitmap>& Holder) {
  if (Source.PixelFormat() == Format) return Source;
  // From here on the result refers to Holder's bitmap, so Holder must live as long as the
  // reference is used.
  Holder = std::make_unique<TIEBitmap>();
  Holder->Assign(Source);
  Holder->RemoveAlphaChannel();
  Holder->SetPixelFormat(Format);
  return *Holder;
}

const char* IEPixelFormatName(TIEPixelFormat Format) {
  static const char* const Names[] = {"ieNull", "ie1g",   "ie8p",   "ie8g",     "ie16g",  "ie24RGB",
                                      "ie32f",  "ieCMYK", "ie48RGB", "ieCIELab", "ie32RGB"};
  const int i = int(Format);
  return i >= 0 && i < int(sizeof Names / sizeof Names[0]) ? Names[i] : "unknown";
}
