// The limits record, its pure checks and the text helpers of failure reasons.
#include "platform/rtl/ielimitsrec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The word lands before "data" in IELimitImage's reason, as in "from 48.8 KB of LZW data", so it
// has to read as an adjective.
const char* CodingName(TIEDataCoding Coding) {
  switch (Coding) {
    case TIEDataCoding::Uncompressed: return "uncompressed";
    case TIEDataCoding::RLE: return "run-length";
    case TIEDataCoding::LZW: return "LZW";
    case TIEDataCoding::Deflate: return "Deflate";
    case TIEDataCoding::Fax: return "fax";
    case TIEDataCoding::Lossy: return "compressed";
    case TIEDataCoding::Any: return "compressed";
  }
  return "compressed";
}

}  // namespace

double TIELimits::Ratio(TIEDataCoding Coding) const {
  switch (Coding) {
    case TIEDataCoding::Uncompressed: return RatioUncompressed;
    case TIEDataCoding::RLE: return RatioRLE;
    case TIEDataCoding::LZW: return RatioLZW;
    case TIEDataCoding::Deflate: return RatioDeflate;
    case TIEDataCoding::Fax: return RatioFax;
    case TIEDataCoding::Lossy: return RatioLossy;
    case TIEDataCoding::Any: break;
  }
  // Reached for Any and for a value outside the enumerators. With the defaults this is the fax
  // ratio, 9000, so data of unknown coding are never held to a tighter bound than data of a known
  // one.
  return std::max({RatioUncompressed, RatioRLE, RatioLZW, RatioDeflate, RatioFax, RatioLossy});
}

TIELimits TIELimits::FromEnvironment() {
  TIELimits L;
  const char* Off = std::getenv("LMR_NO_LIMITS");
  // The match is exact: "0", "true" or an empty value leaves the limits on.
  if (Off != nullptr && std::strcmp(Off, "1") == 0) L.Enabled = false;
  return L;
}

std::string IEFormatV(const char* Fmt, va_list Args) {
  va_list Copy;
  // The first vsnprintf uses up the list it reads, so the measuring pass gets a copy and Args
  // stays fresh for the pass that writes.
  va_copy(Copy, Args);
  int N = std::vsnprintf(nullptr, 0, Fmt, Copy);
  va_end(Copy);
  if (N <= 0) return std::string();
  std::vector<char> Buf(size_t(N) + 1);
  std::vsnprintf(Buf.data(), Buf.size(), Fmt, Args);
  return std::string(Buf.data(), size_t(N));
}

std::string IEFormat(const char* Fmt, ...) {
  va_list Args;
  va_start(Args, Fmt);
  std::string S = IEFormatV(Fmt, Args);
  va_end(Args);
  return S;
}

std::string IEFormatBytes(double Bytes) {
  static const char* const Units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  // Written as a negated comparison so that NaN comes here too and prints as 0 bytes, as a
  // negative count does.
  if (!(Bytes >= 1024.0)) return IEFormat("%.0f bytes", Bytes < 0 || std::isnan(Bytes) ? 0.0 : Bytes);
  // U counts the divisions less one: 5242880 is divided twice, giving 5.0 with U at 1, "MB". The
  // bound of 5 keeps U inside Units, so still larger counts stay in EB.
  int U = -1;
  while (Bytes >= 1024.0 && U < 5) {
    Bytes /= 1024.0;
    ++U;
  }
  return IEFormat("%.1f %s", Bytes, Units[U]);
}

namespace {

// Bytes of a decoded image; in double, so no product can overflow.
double DecodedBytes(int64_t Width, int64_t Height, int64_t BitsPerPixel) {
  // Rows are rounded up to whole bytes before the height is applied: 10 pixels at 1 bit take 2
  // bytes a row, so 3 rows take 6.
  return std::ceil(double(Width) * double(BitsPerPixel) / 8.0) * double(Height);
}

}  // namespace

// Turns the ratio test of IELimitImage round, so both must keep the same free size, ratio and byte
// formula. With the defaults, 10000 x 10000 pixels at 24 bits are 300000000 bytes, and LZW data
// suffice from 300000000 / 5000 + 1 = 60001 bytes.
int64_t IELimitDataEnough(const TIELimits& L, int64_t Width, int64_t Height, int64_t BitsPerPixel,
                          TIEDataCoding Coding) {
  if (!L.Enabled || Width <= 0 || Height <= 0 || BitsPerPixel <= 0) return 0;
  const double Bytes = DecodedBytes(Width, Height, BitsPerPixel);
  if (Bytes <= double(L.FreeBytes)) return 0;
  const double Ratio = L.Ratio(Coding);
  // No count passes a ratio of 0 or less: the whole count goes into the reason.
  if (!(Ratio > 0)) return INT64_MAX;
  // One byte over the quotient, so that rounding cannot fail the bound there.
  return int64_t(std::min(std::ceil(Bytes / Ratio) + 1, 9.0e18));
}

std::string IELimitImage(const TIELimits& L, const char* Format, int64_t Width, int64_t Height,
                         int64_t BitsPerPixel, int64_t DataBytes, TIEDataCoding Coding) {
  // This check and the next stand before the Enabled test: lifting the limits does not make an
  // empty or negative size valid.
  if (Width <= 0 || Height <= 0)
    return IEFormat("%s: image size %lld x %lld is not valid (both sides must be at least 1)", Format,
                    (long long)Width, (long long)Height);
  if (BitsPerPixel <= 0) return IEFormat("%s: %lld bits per pixel is not valid", Format, (long long)BitsPerPixel);
  const double Bytes = DecodedBytes(Width, Height, BitsPerPixel);
  if (!L.Enabled) return {};
  if (Width > L.MaxSide || Height > L.MaxSide)
    return IEFormat("%s: image size %lld x %lld exceeds the largest side of %lld pixels", Format, (long long)Width,
                    (long long)Height, (long long)L.MaxSide);
  // Comes before the absolute bound, so a header out of proportion to its data is reported as
  // probable corruption even when it breaks both. With DataBytes 0, any image above FreeBytes
  // fails here.
  if (DataBytes >= 0 && Bytes > double(L.FreeBytes)) {
    const double Ratio = L.Ratio(Coding);
    if (Bytes > double(DataBytes) * Ratio)
      return IEFormat("%s: header claims %lld x %lld pixels (%s) from %s of %s data; probably a corrupt or "
                      "truncated file",
                      Format, (long long)Width, (long long)Height, IEFormatBytes(Bytes).c_str(),
                      IEFormatBytes(double(DataBytes)).c_str(), CodingName(Coding));
  }
  if (Bytes > double(L.MaxPixelBytes))
    return IEFormat("%s: image of %lld x %lld pixels needs %s, more than the limit of %s", Format, (long long)Width,
                    (long long)Height, IEFormatBytes(Bytes).c_str(), IEFormatBytes(double(L.MaxPixelBytes)).c_str());
  return {};
}

std::string IELimitMetadata(const TIELimits& L, const char* Format, const char* What, int64_t Size, int64_t& Total) {
  if (Size < 0) return IEFormat("%s: %s block has a negative size", Format, What);
  // Added before the limits are tested, so Total grows even when they are lifted or the block is
  // refused. With the defaults four blocks of 64 MB just pass; one more byte in a fifth fails the
  // total.
  Total += Size;
  if (!L.Enabled) return {};
  if (Size > L.MaxMetadataBlock)
    return IEFormat("%s: %s block of %s exceeds the limit of %s", Format, What, IEFormatBytes(double(Size)).c_str(),
                    IEFormatBytes(double(L.MaxMetadataBlock)).c_str());
  if (Total > L.MaxMetadataTotal)
    return IEFormat("%s: metadata blocks add up to %s, more than the limit of %s", Format,
                    IEFormatBytes(double(Total)).c_str(), IEFormatBytes(double(L.MaxMetadataTotal)).c_str());
  return {};
}

std::string IELimitNesting(const TIELimits& L, const char* Format, const char* What, int32_t Depth) {
  if (!L.Enabled || Depth <= L.MaxNesting) return {};
  return IEFormat("%s: %s nested %d deep, more than the limit of %d; probably a loop in a corrupt file", Format, What,
                  Depth, L.MaxNesting);
}

std::string IELimitCount(const TIELimits& L, const char* Format, const char* What, int64_t Count) {
  if (Count < 0) return IEFormat("%s: %s count %lld is not valid", Format, What, (long long)Count);
  if (!L.Enabled || Count <= L.MaxFrames) return {};
  return IEFormat("%s: %lld %s declared, more than the limit of %lld", Format, (long long)Count, What,
                  (long long)L.MaxFrames);
}
