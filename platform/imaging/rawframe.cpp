/*
 * Keeps the limits record that codecs check against and does the size arithmetic for raw frames.
 * Both check functions measure their numbers against that record and report through a reason
 * string. RawRowBytes supplies the row length both when a frame is allocated and when one is
 * validated. RawAllocate checks nothing itself, so RawCheckImage has to pass first.
 */
#include "platform/imaging/rawframe.h"


#include <atomic>

#include "platform/rtl/hugepages.h"
#include "platform/rtl/ielimitsrec.h"

namespace lmr::imaging {

namespace {
std::atomic<const TIELimits*> gLimits{nullptr};
}  // namespace

const TIELimits& Limits() {
  static const TIELimits Defaults = TIELimits::FromEnvironment();
  const TIELimits* L = gLimits.load(std::memory_order_acquire);
  return L != nullptr ? *L : Defaults;
}

// Stores the pointer only, so the record must outlive its use; null brings the defaults back.
// Release pairs with the acquire in Limits, so its fields are visible along with the pointer.
void UseLimits(const TIELimits* Record) { gLimits.store(Record, std::memory_order_release); }

size_t RawBytesPerPixel(TRawFormat Format) {
  switch (Format) {
    case TRawFormat::Gray8:
    case TRawFormat::Indexed8: return 1;
    case TRawFormat::Gray16:
    case TRawFormat::GrayAlpha8: return 2;
    case TRawFormat::BGR24: return 3;
    case TRawFormat::BGRA32: return 4;
    case TRawFormat::RGB48: return 6;
    case TRawFormat::RGBA64: return 8;
    case TRawFormat::RGBAFloat: return 16;
    case TRawFormat::BlackWhite: return 0;
  }
  return 0;
}

bool RawCheckImage(const char* Format, int64_t Width, int64_t Height, int64_t BitsPerPixel, int64_t DataBytes,
                   TIEDataCoding Coding, std::string& Reason) {
  Reason = IELimitImage(Limits(), Format, Width, Height, BitsPerPixel, DataBytes, Coding);
  return Reason.empty();
}

bool RawCheckCount(const char* Format, const char* What, int64_t Count, std::string& Reason) {
  Reason = IELimitCount(Limits(), Format, What, Count);
  return Reason.empty();
}

size_t RawRowBytes(uint32_t Width, TRawFormat Format) {
  return Format == TRawFormat::BlackWhite ? (size_t(Width) + 7) / 8 : size_t(Width) * RawBytesPerPixel(Format);
}

bool RawFrameValid(const TRawFrame& In, const char* Format, std::string& Reason) {
  const size_t Row = RawRowBytes(In.Width, In.Format);
  // Row is at least 1 once Width is nonzero, so the stride test also keeps the division from
  // dividing by zero. Padding counts in the last row too: 4 rows of 32 bytes with 126 bytes
  // present give 3, and fail.
  if (In.Width == 0 || In.Height == 0 || In.Stride < Row || In.Pixels.size() / In.Stride < In.Height) {
    Reason = IEFormat("%s: no image to write (%u x %u pixels, %zu bytes of %zu-byte rows)", Format, In.Width, In.Height,
                      In.Pixels.size(), In.Stride);
    return false;
  }
  return true;
}

bool RawAllocate(TRawFrame& Frame, uint32_t Width, uint32_t Height, TRawFormat Format) {
  Frame.Width = Width;
  Frame.Height = Height;
  Frame.Format = Format;
  Frame.Stride = RawRowBytes(Width, Format);
  const size_t Bytes = Frame.Stride * Height;
  Frame.Pixels.clear();
  Frame.Pixels.shrink_to_fit();
  // Reserving gives the block its address without touching it; the resize then zero-fills within
  // that capacity, so the prepared block is not moved.
  Frame.Pixels.reserve(Bytes);
  // Large frames on huge pages, smaller ones faulted in at once: filling a
  // 12-megapixel frame otherwise costs ten thousand page faults, a good
  // part of a fast decode.
  IEPrepareBlock(Frame.Pixels.data(), Bytes);
  Frame.Pixels.resize(Bytes);
  return true;
}

}  // namespace lmr::imaging
