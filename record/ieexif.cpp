#include "record/ieexif.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "record/iecodecs.h"
#include "record/ieexifrawdirs.h"
#include "record/ielimits.h"
#include "record/ioparams.h"
#include "record/tifftags.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"

const uint8_t kIEExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};

namespace {

// ---- numbers in the user's format ----

// The decimal separator of the process's locale (the user's number format).
char DecimalSeparator() {
  const lconv* lc = std::localeconv();
  return lc != nullptr && lc->decimal_point != nullptr && lc->decimal_point[0] != 0 ? lc->decimal_point[0] : '.';
}

// The shortest decimal text that reads back as the same double.
std::string NumberText(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  std::replace(s.begin(), s.end(), '.', DecimalSeparator());
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (unsigned char)s[a] <= ' ') ++a;
  while (b > a && (unsigned char)s[b - 1] <= ' ') --b;
  return s.substr(a, b - a);
}

// A number in the user's format ('.' is taken too); raises EConvertError.
double ParseNumber(const std::string& Text) {
  std::string t = Trim(Text);
  const char sep = DecimalSeparator();
  for (char& c : t)
    if (c == sep) c = '.';
  double v = 0;
  const char* b = t.data();
  if (!t.empty() && t[0] == '+') ++b;
  const auto r = std::from_chars(b, t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
    throw EConvertError("'" + Text + "' is not a valid floating point value");
  return v;
}

// A whole number of seconds; raises EConvertError for anything else.
double ParseWhole(const std::string& Text) {
  const std::string t = Trim(Text);
  long long v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
    throw EConvertError("'" + Text + "' is not a valid integer value");
  return double(v);
}

bool EndsWithNoCase(const std::string& s, const char* Suffix) {
  const size_t n = std::strlen(Suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper((unsigned char)s[s.size() - n + i]) != std::toupper((unsigned char)Suffix[i])) return false;
  return true;
}

bool StartsWithNoCase(const std::string& s, const char* Prefix) {
  const size_t n = std::strlen(Prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper((unsigned char)s[i]) != std::toupper((unsigned char)Prefix[i])) return false;
  return true;
}

std::string StripSuffix(std::string s, const char* Suffix) {
  if (EndsWithNoCase(s, Suffix)) s.resize(s.size() - std::strlen(Suffix));
  return s;
}

// " SECONDS", then " SECOND", removed from the end.
std::string StripSeconds(const std::string& s) { return StripSuffix(StripSuffix(s, " SECONDS"), " SECOND"); }

// The value with Decimals decimals, cut (not rounded); a value below 1 keeps
// Decimals significant decimals after its leading zeros (up to ten in all);
// trailing zeros and separator removed.
std::string DecimalsText(double v, int Decimals) {
  if (v == 0 || !std::isfinite(v)) return v == 0 ? "0" : NumberText(v);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.10f", v);
  std::string s = buf;
  const size_t dot = s.find_first_of(".,");
  if (dot == std::string::npos) return s;
  int want = Decimals;
  if (s[0] == '0') {
    size_t z = dot + 1;
    while (z < s.size() && s[z] == '0') ++z;
    want = std::min(10, want + int(z - dot - 1));
  }
  s.resize(std::min(s.size(), dot + 1 + size_t(want)));
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.' || s.back() == ',') s.pop_back();
  if (dot < s.size()) s[dot] = DecimalSeparator();
  return s;
}

// The whole number nearest to v (halves to the even neighbour) as text.
std::string RoundedText(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::nearbyint(v));
  return buf;
}

std::string TruncText(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v));
  return buf;
}

// APEX values as texts: an f-number (base square root of 2, "f/...") and an
// exposure (base 2: "1/..." for fast exposures, seconds for slow ones).
std::string ApertureText(double v, double Absent) {
  if (v == Absent || v == kIEExifAbsent) return "";
  const std::string s = "f/" + DecimalsText(std::pow(std::sqrt(2.0), v), 1);
  return s == "f/0" ? "" : s;
}

double ApertureParse(const std::string& Text) {
  std::string t = Trim(Text);
  if (StartsWithNoCase(t, "f/")) t.erase(0, 2);
  return std::log(ParseNumber(t)) / std::log(std::sqrt(2.0));
}

// ---- dates ----

constexpr double kSecondsPerDay = 86400.0;

std::chrono::sys_days Epoch() {
  using namespace std::chrono;
  return sys_days{year{1899} / December / day{30}};
}

bool Digits(const std::string& s, size_t From, size_t Count, int& Value) {
  if (From + Count > s.size()) return false;
  Value = 0;
  for (size_t i = From; i < From + Count; ++i) {
    if (!std::isdigit((unsigned char)s[i])) return false;
    Value = Value * 10 + (s[i] - '0');
  }
  return true;
}

// ---- GPS ----

std::string GpsCleanRef(const std::string& Ref) {
  std::string r = Trim(Ref);
  if (!r.empty() && r.back() == '\0') r.pop_back();
  return Trim(r);
}

double GpsDecimal(double Deg, double Min, double Sec, const std::string& Ref) {
  const double v = Deg + Min / 60 + Sec / 3600;
  return Ref == "S" || Ref == "W" ? -v : v;
}

void GpsStore(double Value, const char* Letters, double& Deg, double& Min, double& Sec, std::string& Ref) {
  Ref = std::string(1, Value < 0 ? Letters[0] : Letters[1]);
  const double a = std::fabs(Value);
  // Counted in whole micro-seconds of arc, so that a value a rounding error
  // below a whole minute (151.2 is 151.19999999999998863 in binary) carries
  // into the minutes and degrees instead of giving 60 seconds. Magnitudes no
  // position has (a damaged file's) are split as they are.
  constexpr double kMicroPerDegree = 3600.0 * 1e6;
  if (!(a < 1e6)) {
    Deg = std::trunc(a);
    const double m = (a - Deg) * 60;
    Min = std::trunc(m);
    Sec = (m - Min) * 60;
    return;
  }
  const long long us = std::llround(a * kMicroPerDegree);
  constexpr long long kPerDegree = 3600000000LL, kPerMinute = 60000000LL;
  Deg = double(us / kPerDegree);
  Min = double(us % kPerDegree / kPerMinute);
  Sec = double(us % kPerMinute) / 1e6;
}

std::string GpsDmsText(double Deg, double Min, double Sec, const std::string& Ref) {
  const std::string r = GpsCleanRef(Ref);
  if (Deg == 0 && r.empty()) return "";
  const double s = Sec == 0 ? (Min - std::trunc(Min)) * 60 : Sec;
  std::string up = r;
  for (char& c : up) c = char(std::toupper((unsigned char)c));
  return TruncText(Deg) + "\xC2\xB0 " + TruncText(Min) + "' " + DecimalsText(s, 2) + "\" " + up;
}

// ---- EXIF blocks ----

// A TIFF of Params' EXIF alone: the reader's fields copied into a fresh
// record, so the TIFF writer finds no IPTC, XMP, ICC, annotations or
// Photoshop blocks to add (those have segments of their own).
bool WriteExifTiff(TIOParams& Params, TMemoryStream& Out, std::string& Reason) {
  if (IECodecs.WriteTiffStream == nullptr) {
    Reason = "EXIF: the TIFF writer that builds EXIF blocks is not part of this program";
    return false;
  }
  TIOParams only;
  CopyExifParams(Params, only, false);
  // The orientation written is the image's (the EXIF copy set both fields
  // from the EXIF value).
  only.SetTIFF_Orientation(Params.TIFF_Orientation());
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  IECodecs.WriteTiffStream(Out, false, nullptr, only, progress);
  if (aborting.load()) {
    Reason = progress.Reason.empty() ? "EXIF: the TIFF writer could not write the EXIF data" : progress.Reason;
    return false;
  }
  return true;
}

// Adds the thumbnail as page 1 (old-style JPEG). A thumbnail that cannot be
// coded leaves the block as it was.
void AddExifThumbnail(TIOParams& Params, TMemoryStream& Out, std::string& Reason) {
  if (!Params.EXIF_Bitmap || Params.EXIF_Bitmap->IsEmpty()) return;
  TMemoryStream withThumb;
  withThumb.Bytes() = Out.Bytes();
  TIOParams thumb;
  thumb.SetImageIndex(1);
  thumb.TIFF_Compression = ioTIFF_OLDJPEG;
  thumb.TIFF_ExifThumbnail = true;
  // A new thumbnail is a screen picture: 72 dpi, as writers give it (a
  // rewrite that replaces a file's thumbnail keeps the file's rows).
  thumb.SetDpiX(72);
  thumb.SetDpiY(72);
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  withThumb.SetPosition(0);
  IECodecs.WriteTiffStream(withThumb, true, Params.EXIF_Bitmap.get(), thumb, progress);
  if (aborting.load()) {
    Reason = "EXIF: the thumbnail could not be coded and was left out" +
             (progress.Reason.empty() ? std::string() : " (" + progress.Reason + ")");
    return;
  }
  Out.Bytes() = std::move(withThumb.Bytes());
  if (IECodecs.ExifThumbnailTags != nullptr) IECodecs.ExifThumbnailTags(Out.Bytes());
}

// The EXIF payload the image was read with (the first EXIF APP1 segment of
// the JPEG markers), with the parameters' changes merged into it: a save
// then carries what the parameters have no field for (unknown entries, maker
// notes as the file had them, an absent orientation, an Interoperability
// directory without an index). False, Block empty, when there is no such
// block or the merge failed (the block is then built from the parameters).
bool MergeIntoReadBlock(TIOParams& Params, std::vector<uint8_t>& Block) {
  Block.clear();
  if (IECodecs.MergeExifPayload == nullptr) return false;
  const TIEMarkerList& M = Params.JPEG_MarkerList;
  for (int i = 0; i < M.Count(); ++i) {
    if (M.GetMarkerType(i) != JPEG_APP1 || !IsExifBlock(M.GetMarkerData(i), M.GetMarkerLength(i))) continue;
    const std::vector<uint8_t> Old(M.GetMarkerData(i), M.GetMarkerData(i) + M.GetMarkerLength(i));
    std::atomic<bool> aborting{false};
    TProgressRec progress = TProgressRec::Silent(&aborting);
    if (IECodecs.MergeExifPayload(&Old, Params, Block, progress) && !aborting.load()) return true;
    Block.clear();
    return false;
  }
  return false;
}

}  // namespace

// The save frame's builder: an APP1 payload, or an exception that fails the
// save (an EXIF block a JPEG segment cannot carry is never dropped silently).
bool BuildExifSegment(TIOParams& Params, std::vector<uint8_t>& Block) {
  std::string reason;
  if (!MergeIntoReadBlock(Params, Block) && !BuildExifBlock(Params, Block, true, &reason)) throw EIEException(reason);
  if ((int64_t)Block.size() > kIEMaxExifSegmentBytes) {
    const size_t n = Block.size();
    Block.clear();
    throw EIEException(IEFormat("EXIF: the EXIF block of %zu bytes exceeds the %d bytes of a JPEG segment "
                                "(a large thumbnail or maker note)",
                                n, kIEMaxExifSegmentBytes));
  }
  return true;
}

namespace {

// The header test of the TIFF header search at stream position P.
bool TiffHeaderAt(TStream& S, int64_t P, int64_t Size) {
  uint8_t h[8];
  if (P < 0 || P + 8 > Size) return false;
  S.SetPosition(P);
  if (S.Read(h, 8) != 8) return false;
  const bool le = h[0] == 'I' && h[1] == 'I';
  if (!le && !(h[0] == 'M' && h[1] == 'M')) return false;
  const uint16_t magic = IEGet16(h + 2, !le);
  const int64_t off = IEGet32(h + 4, !le);
  if (off >= Size || (magic != 42 && magic != 0x4F52 && magic != 0x5352)) return false;
  for (int64_t at : {off, P + off}) {
    uint8_t c[2];
    if (at + 2 > Size) continue;
    S.SetPosition(at);
    if (S.Read(c, 2) != 2) continue;
    const uint16_t n = IEGet16(c, !le);
    if (n > 0 && n < 8192) return true;
  }
  return false;
}

// The first of P .. P+127 that holds a TIFF header, or -1.
int64_t ScanFrom(TStream& S, int64_t P, int64_t Size) {
  for (int64_t i = 0; i < 128; ++i)
    if (TiffHeaderAt(S, P + i, Size)) return P + i;
  return -1;
}

class TPositionRestore {
public:
  explicit TPositionRestore(TStream& S) : fS(S), fPos(S.Position()) {}
  ~TPositionRestore() { fS.SetPosition(fPos); }
  TPositionRestore(const TPositionRestore&) = delete;
  TPositionRestore& operator=(const TPositionRestore&) = delete;

private:
  TStream& fS;
  int64_t fPos;
};

// Reads page Page of a TIFF-structured stream at Pos into Bitmap (pixels:
// the thumbnail flag on, EXIF data off). False when the read failed.
bool ReadTiffPage(TStream& S, int64_t Pos, int Page, TIEBitmap& Bitmap) {
  TIOParams p;
  p.SetImageIndex(Page);
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  TIEMaskPtr mask;
  int32_t pages = 0;
  S.SetPosition(Pos);
  try {
    IECodecs.ReadTiffStream(&Bitmap, S, pages, p, progress, false, mask, true, true, true, false, false);
  } catch (const std::exception&) {
    // A broken thumbnail (a corrupt Deflate strip raises) costs the
    // thumbnail, not the image that carries it.
    return false;
  }
  return !aborting.load() && !Bitmap.IsEmpty();
}

// The EXIF fields of a TIFF-structured stream at its position into a fresh
// record (parameters only, EXIF-data mode).
void ReadExifFields(TStream& S, TIOParams& Into, TIEBitmap* Bitmap) {
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  TIEMaskPtr mask;
  int32_t pages = 0;
  try {
    IECodecs.ReadTiffStream(Bitmap, S, pages, Into, progress, true, mask, true, true, false, true, false);
  } catch (const std::exception&) {
    // The fields keep what was read before the fault.
  }
}

bool AllBlack(const TIEBitmap& B) {
  for (int y = 0; y < B.Height(); ++y) {
    const uint8_t* r = const_cast<TIEBitmap&>(B).GetScanLine(y);
    const size_t n = (size_t(B.Width()) * size_t(B.BitCount()) + 7) / 8;
    for (size_t i = 0; i < n; ++i)
      if (r[i] != 0) return false;
  }
  return true;
}

// The camera file's thumbnail: the narrower usable page (two of the same
// width give none).
const TIEBitmap* ChooseThumbnail(const TIEBitmap& A, const TIEBitmap& B) {
  const int wa = A.IsEmpty() ? 0 : A.Width(), wb = B.IsEmpty() ? 0 : B.Width();
  if (wa > 0 && (wa < wb || wb == 0) && !AllBlack(A)) return &A;
  if (wb > 0 && (wb < wa || wa == 0) && !AllBlack(B)) return &B;
  return nullptr;
}

}  // namespace

// ---- blocks ----

bool BuildExifBlock(TIOParams& Params, std::vector<uint8_t>& Block, bool WithHeader, std::string* Reason) {
  Block.clear();
  std::string why;
  TMemoryStream tiff;
  const bool ok = WriteExifTiff(Params, tiff, why);
  if (ok) AddExifThumbnail(Params, tiff, why);
  if (Reason != nullptr) *Reason = why;
  if (!ok) return false;
  if (WithHeader) Block.assign(kIEExifHeader, kIEExifHeader + 6);
  Block.insert(Block.end(), tiff.Bytes().begin(), tiff.Bytes().end());
  return true;
}

bool ReadExifBlock(const void* Data, int32_t Length, TIOParams& Params, bool WithHeader) {
  const uint8_t* d = static_cast<const uint8_t*>(Data);
  if (WithHeader) {
    if (d == nullptr || Length < 6 || !IsExifBlock(Data, Length)) return false;
    d += 6;
    Length -= 6;
  }
  if (d == nullptr || Length < 0) Length = 0;
  TIEMemStream s(d, Length);
  if (!Params.EXIF_Bitmap) Params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  Params.EXIF_Bitmap->FreeImage();
  if (IECodecs.ReadTiffStream != nullptr && Length > 0) {
    TIOParams temp;
    ReadExifFields(s, temp, Params.EXIF_Bitmap.get());
    CopyExifParams(temp, Params, false);
    if (!ReadTiffPage(s, 0, 1, *Params.EXIF_Bitmap)) Params.EXIF_Bitmap->FreeImage();
  }
  Params.EXIF_HasEXIFData = true;
  // The thumbnail is always shown upright.
  ApplyExifOrientation(*Params.EXIF_Bitmap, Params.TIFF_Orientation());
  return true;
}

bool ReadExifFromTiffStream(TStream& Stream, TIOParams& Params, bool WithXMP) {
  TPositionRestore restore(Stream);
  const int64_t p = Stream.Position();
  if (!Params.EXIF_Bitmap) Params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  Params.EXIF_Bitmap->FreeImage();
  if (IECodecs.ReadTiffStream != nullptr) {
    TIOParams temp;
    ReadExifFields(Stream, temp, nullptr);
    // A camera file's IFD0 is its picture's page: its rows of no field
    // (offsets into the raw data among them) are not EXIF rows to carry.
    std::erase_if(temp.EXIF_RawTags,
                  [](const TIEExifRawTag& R) { return R.Dir == kIERawDirMain; });
    CopyExifParams(temp, Params, false);
    if (WithXMP) Params.SetXMP_Info(temp.XMP_Info());
    TIEBitmap a, b;
    ReadTiffPage(Stream, p, 0, a);
    ReadTiffPage(Stream, p, 1, b);
    if (const TIEBitmap* t = ChooseThumbnail(a, b)) Params.EXIF_Bitmap->Assign(*t);
  }
  Params.EXIF_HasEXIFData = true;
  return true;
}

int64_t FindTiffHeaderInStream(TStream& Stream) {
  TPositionRestore restore(Stream);
  const int64_t start = Stream.Position(), size = Stream.Size();
  int64_t found = ScanFrom(Stream, start, size);
  if (found >= 0) return found;
  constexpr int64_t kWindow = 0x20000, kOverlap = 5;
  std::vector<uint8_t> w;
  int64_t fallback = -1;
  for (int64_t from = start > 0 ? start - kOverlap : 0; from < size;) {
    const int64_t n = std::min(kWindow, size - from);
    w.resize(size_t(n));
    Stream.SetPosition(from);
    const int64_t got = Stream.Read(w.data(), n);
    if (got <= kOverlap) break;
    for (int64_t i = 0; i + kOverlap < got; ++i) {
      const uint8_t* q = w.data() + i;
      if (std::memcmp(q, "Exif\0", 5) == 0) {
        found = ScanFrom(Stream, from + i, size);
        if (found >= 0) return found;
      } else if (i + 8 <= got && ((q[0] == 'I' && q[1] == 'I') || (q[0] == 'M' && q[1] == 'M'))) {
        const bool le = q[0] == 'I';
        const uint16_t magic = IEGet16(q + 2, !le);
        if (int64_t(IEGet32(q + 4, !le)) < size && (magic == 42 || magic == 0x4F52 || magic == 0x5352)) {
          const int64_t f = ScanFrom(Stream, from + i, size);
          if (f >= 0) fallback = f;
        }
      }
    }
    from += got - kOverlap;
  }
  return fallback;
}

void CopyExifParams(const TIOParams& Source, TIOParams& Destination, bool WithThumbnail) {
  Destination.CopyExifFields(Source, WithThumbnail);
}

// ---- dates ----

TDateTime ExifDateToDateTime(const std::string& Text) {
  if (Trim(Text).empty() || Text == "0000:00:00 00:00:00") return 0;
  int y, mo, d, h, mi, s;
  if (!Digits(Text, 0, 4, y) || !Digits(Text, 5, 2, mo) || !Digits(Text, 8, 2, d) || !Digits(Text, 11, 2, h) ||
      !Digits(Text, 14, 2, mi) || !Digits(Text, 17, 2, s))
    return 0;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || s > 59) return 0;
  const double days = double((sys_days{ymd} - Epoch()).count());
  const double frac = (h * 3600 + mi * 60 + s) / kSecondsPerDay;
  // Before the epoch the time of day still counts forward from midnight.
  return days >= 0 ? days + frac : days - frac;
}

std::string DateTimeToExifText(TDateTime Value) {
  if (Value == 0 || !std::isfinite(Value) || std::fabs(Value) > 3.0e6) return "";
  double whole = std::trunc(Value);
  long long secs = std::llround(std::fabs(Value - whole) * kSecondsPerDay);
  if (secs >= 86400) {
    secs -= 86400;
    whole += Value < 0 ? -1 : 1;
  }
  using namespace std::chrono;
  const year_month_day ymd{Epoch() + days{(long long)whole}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d:%02u:%02u %02lld:%02lld:%02lld", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

// ---- orientation ----

void ApplyExifOrientation(TIEBitmap& Bitmap, int Code) {
  switch (Code) {
    case 2: Bitmap.Flip(fdHorizontal); break;
    case 3:
      Bitmap.Flip(fdVertical);
      Bitmap.Flip(fdHorizontal);
      break;
    case 4: Bitmap.Flip(fdVertical); break;
    case 5:
      Bitmap.Rotate(270);
      Bitmap.Flip(fdHorizontal);
      break;
    case 6: Bitmap.Rotate(270); break;
    case 7:
      Bitmap.Rotate(90);
      Bitmap.Flip(fdHorizontal);
      break;
    case 8: Bitmap.Rotate(90); break;
    default: break;
  }
}

// ---- TIOParams: the present-tag list and the numeric setters ----

void TIOParams::MarkExifTag(int32_t Tag) {
  if (!ExifTagListed(Tag)) EXIF_Tags.push_back(Tag);
}

void TIOParams::UnmarkExifTag(int32_t Tag) {
  EXIF_Tags.erase(std::remove(EXIF_Tags.begin(), EXIF_Tags.end(), Tag), EXIF_Tags.end());
}

bool TIOParams::ExifTagListed(int32_t Tag) const {
  return std::find(EXIF_Tags.begin(), EXIF_Tags.end(), Tag) != EXIF_Tags.end();
}

#define LMR_EXIF_TAGGED(T, Name, Tag, Absent) \
  void TIOParams::Set##Name(T Value) {        \
    Name = Value;                             \
    if (Value != (Absent))                    \
      MarkExifTag(Tag);                       \
    else                                      \
      UnmarkExifTag(Tag);                     \
  }
LMR_EXIF_TAGGED(double, EXIF_ExposureTime, 33434, kIEExifAbsent)
LMR_EXIF_TAGGED(double, EXIF_FNumber, 33437, kIEExifAbsent)
LMR_EXIF_TAGGED(int32_t, EXIF_ExposureProgram, 34850, -1)
LMR_EXIF_TAGGED(double, EXIF_CompressedBitsPerPixel, 37122, 0)
LMR_EXIF_TAGGED(double, EXIF_ShutterSpeedValue, 37377, kIEExifAbsentAPEX)
LMR_EXIF_TAGGED(double, EXIF_ApertureValue, 37378, kIEExifAbsent)
LMR_EXIF_TAGGED(double, EXIF_BrightnessValue, 37379, kIEExifAbsentAPEX)
LMR_EXIF_TAGGED(double, EXIF_ExposureBiasValue, 37380, kIEExifAbsentAPEX)
LMR_EXIF_TAGGED(double, EXIF_MaxApertureValue, 37381, kIEExifAbsentAPEX)
LMR_EXIF_TAGGED(double, EXIF_SubjectDistance, 37382, kIEExifAbsent)
LMR_EXIF_TAGGED(int32_t, EXIF_MeteringMode, 37383, -1)
LMR_EXIF_TAGGED(int32_t, EXIF_LightSource, 37384, -1)
LMR_EXIF_TAGGED(int32_t, EXIF_Flash, 37385, -1)
LMR_EXIF_TAGGED(double, EXIF_FocalLength, 37386, kIEExifAbsent)
LMR_EXIF_TAGGED(int32_t, EXIF_ColorSpace, 40961, -1)
LMR_EXIF_TAGGED(int32_t, EXIF_ExifImageWidth, 40962, 0)
LMR_EXIF_TAGGED(int32_t, EXIF_ExifImageHeight, 40963, 0)
LMR_EXIF_TAGGED(double, EXIF_FocalPlaneXResolution, 41486, kIEExifAbsent)
LMR_EXIF_TAGGED(double, EXIF_FocalPlaneYResolution, 41487, kIEExifAbsent)
LMR_EXIF_TAGGED(int32_t, EXIF_FocalPlaneResolutionUnit, 41488, -1)
LMR_EXIF_TAGGED(double, EXIF_ExposureIndex, 41493, kIEExifAbsent)
LMR_EXIF_TAGGED(int32_t, EXIF_SensingMethod, 41495, -1)
LMR_EXIF_TAGGED(int32_t, EXIF_FileSource, 41728, -1)
LMR_EXIF_TAGGED(int32_t, EXIF_SceneType, 41729, -1)
#undef LMR_EXIF_TAGGED

// Re-applies every tagged setter with the record's own values, so the
// present-tag list agrees with them (after a plain copy of the fields).
void TIOParams::RemarkExifTags() {
  SetEXIF_ExposureTime(EXIF_ExposureTime);
  SetEXIF_FNumber(EXIF_FNumber);
  SetEXIF_ExposureProgram(EXIF_ExposureProgram);
  SetEXIF_CompressedBitsPerPixel(EXIF_CompressedBitsPerPixel);
  SetEXIF_ShutterSpeedValue(EXIF_ShutterSpeedValue);
  SetEXIF_ApertureValue(EXIF_ApertureValue);
  SetEXIF_BrightnessValue(EXIF_BrightnessValue);
  SetEXIF_ExposureBiasValue(EXIF_ExposureBiasValue);
  SetEXIF_MaxApertureValue(EXIF_MaxApertureValue);
  SetEXIF_SubjectDistance(EXIF_SubjectDistance);
  SetEXIF_MeteringMode(EXIF_MeteringMode);
  SetEXIF_LightSource(EXIF_LightSource);
  SetEXIF_Flash(EXIF_Flash);
  SetEXIF_FocalLength(EXIF_FocalLength);
  SetEXIF_ColorSpace(EXIF_ColorSpace);
  SetEXIF_ExifImageWidth(EXIF_ExifImageWidth);
  SetEXIF_ExifImageHeight(EXIF_ExifImageHeight);
  SetEXIF_FocalPlaneXResolution(EXIF_FocalPlaneXResolution);
  SetEXIF_FocalPlaneYResolution(EXIF_FocalPlaneYResolution);
  SetEXIF_FocalPlaneResolutionUnit(EXIF_FocalPlaneResolutionUnit);
  SetEXIF_ExposureIndex(EXIF_ExposureIndex);
  SetEXIF_SensingMethod(EXIF_SensingMethod);
  SetEXIF_FileSource(EXIF_FileSource);
  SetEXIF_SceneType(EXIF_SceneType);
}

// ---- array accessors ----

#define LMR_EXIF_ARRAY(T, Name)                                                  \
  T TIOParams::Get##Name(int Index) const {                                      \
    return Index >= 0 && size_t(Index) < Name.size() ? Name[size_t(Index)] : T(); \
  }                                                                              \
  void TIOParams::Set##Name(int Index, T Value) {                                \
    if (Index >= 0 && size_t(Index) < Name.size()) Name[size_t(Index)] = Value;  \
  }
LMR_EXIF_ARRAY(int32_t, EXIF_ISOSpeedRatings)
LMR_EXIF_ARRAY(int32_t, EXIF_SubjectArea)
LMR_EXIF_ARRAY(double, EXIF_WhitePoint)
LMR_EXIF_ARRAY(double, EXIF_PrimaryChromaticities)
LMR_EXIF_ARRAY(double, EXIF_YCbCrCoefficients)
LMR_EXIF_ARRAY(double, EXIF_ReferenceBlackWhite)
#undef LMR_EXIF_ARRAY

// ---- date views ----

TDateTime TIOParams::EXIF_DateTime2() const { return ExifDateToDateTime(EXIF_DateTime); }
void TIOParams::SetEXIF_DateTime2(TDateTime Value) { EXIF_DateTime = DateTimeToExifText(Value); }
TDateTime TIOParams::EXIF_DateTimeOriginal2() const { return ExifDateToDateTime(EXIF_DateTimeOriginal); }
void TIOParams::SetEXIF_DateTimeOriginal2(TDateTime Value) { EXIF_DateTimeOriginal = DateTimeToExifText(Value); }
TDateTime TIOParams::EXIF_DateTimeDigitized2() const { return ExifDateToDateTime(EXIF_DateTimeDigitized); }
void TIOParams::SetEXIF_DateTimeDigitized2(TDateTime Value) { EXIF_DateTimeDigitized = DateTimeToExifText(Value); }

// ---- text views ----

namespace {
std::string ResolutionText(double v) { return v == 0 || v == -1 ? "" : "1/" + NumberText(v); }

double ResolutionParse(const std::string& Text) {
  const std::string t = StripSuffix(Text, " INCH");
  if (!StartsWithNoCase(t, "1/")) throw EConvertError("Not a fraction");
  return ParseNumber(t.substr(2));
}
}  // namespace

std::string TIOParams::EXIF_XResolution2() const { return ResolutionText(fEXIF_XResolution); }
void TIOParams::SetEXIF_XResolution2(const std::string& Value) { SetEXIF_XResolution(ResolutionParse(Value)); }
std::string TIOParams::EXIF_YResolution2() const { return ResolutionText(fEXIF_YResolution); }
void TIOParams::SetEXIF_YResolution2(const std::string& Value) { SetEXIF_YResolution(ResolutionParse(Value)); }

std::string TIOParams::EXIF_ExposureTime2() const {
  const double t = EXIF_ExposureTime;
  if (t > 1) return RoundedText(t);
  if (t > 0) return "1/" + RoundedText(1 / t);
  return "";
}

void TIOParams::SetEXIF_ExposureTime2(const std::string& Value) {
  const std::string t = StripSeconds(Value);
  if (t.find("1/") == std::string::npos) {
    SetEXIF_ExposureTime(ParseWhole(t));
    return;
  }
  if (!StartsWithNoCase(t, "1/")) throw EConvertError("Not a fraction");
  SetEXIF_ExposureTime(1 / ParseNumber(t.substr(2)));
}

std::string TIOParams::EXIF_FNumber2() const {
  return EXIF_FNumber == 0 || EXIF_FNumber == -1 ? "" : "f/" + NumberText(EXIF_FNumber);
}

void TIOParams::SetEXIF_FNumber2(const std::string& Value) {
  std::string t = Trim(Value);
  if (!t.empty() && std::toupper((unsigned char)t[0]) == 'F') {
    t.erase(0, 1);
    if (!t.empty() && t[0] == '/') t.erase(0, 1);
  }
  SetEXIF_FNumber(ParseNumber(t));
}

std::string TIOParams::EXIF_ShutterSpeedValue2() const {
  const double v = EXIF_ShutterSpeedValue;
  if (v == kIEExifAbsentAPEX) return "";
  // A shutter speed value v means an exposure of 2^-v seconds: fractions of
  // a second for positive values, whole seconds for the others.
  if (v > 0) return "1/" + DecimalsText(std::pow(2.0, v), 1);
  return DecimalsText(std::pow(2.0, -v), 1);
}

void TIOParams::SetEXIF_ShutterSpeedValue2(const std::string& Value) {
  std::string t = Trim(StripSeconds(Value));
  if (t.find("1/") == std::string::npos) {
    SetEXIF_ShutterSpeedValue(std::log2(1 / ParseNumber(t)));
    return;
  }
  if (StartsWithNoCase(t, "1/")) t.erase(0, 2);
  SetEXIF_ShutterSpeedValue(std::log2(ParseNumber(t)));
}

std::string TIOParams::EXIF_ApertureValue2() const { return ApertureText(EXIF_ApertureValue, kIEExifAbsent); }
void TIOParams::SetEXIF_ApertureValue2(const std::string& Value) { SetEXIF_ApertureValue(ApertureParse(Value)); }
std::string TIOParams::EXIF_MaxApertureValue2() const {
  return ApertureText(EXIF_MaxApertureValue, kIEExifAbsentAPEX);
}
void TIOParams::SetEXIF_MaxApertureValue2(const std::string& Value) {
  SetEXIF_MaxApertureValue(ApertureParse(Value));
}

// ---- GPS ----

double TIOParams::EXIF_GPSLatitude() const {
  return GpsDecimal(EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes, EXIF_GPSLatitudeSeconds, EXIF_GPSLatitudeRef);
}

double TIOParams::EXIF_GPSLongitude() const {
  return GpsDecimal(EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes, EXIF_GPSLongitudeSeconds,
                    EXIF_GPSLongitudeRef);
}

// A position set carries its reference letter, also where the file held the
// value without one.
void TIOParams::SetEXIF_GPSLatitude(double Value) {
  GpsStore(Value, "SN", EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes, EXIF_GPSLatitudeSeconds,
           EXIF_GPSLatitudeRef);
  MarkExifTag(GpsTag::Listed(GpsTag::GPSLatitudeRef));
  if (Value != 0 && EXIF_GPSVersionID.empty()) EXIF_GPSVersionID = "2.2.0.0";
  EXIF_HasEXIFData = true;
}

void TIOParams::SetEXIF_GPSLongitude(double Value) {
  GpsStore(Value, "WE", EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes, EXIF_GPSLongitudeSeconds,
           EXIF_GPSLongitudeRef);
  MarkExifTag(GpsTag::Listed(GpsTag::GPSLongitudeRef));
  if (Value != 0 && EXIF_GPSVersionID.empty()) EXIF_GPSVersionID = "2.2.0.0";
  EXIF_HasEXIFData = true;
}

std::string TIOParams::EXIF_GPSLatitude_Str() const {
  return GpsDmsText(EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes, EXIF_GPSLatitudeSeconds, EXIF_GPSLatitudeRef);
}

std::string TIOParams::EXIF_GPSLongitude_Str() const {
  return GpsDmsText(EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes, EXIF_GPSLongitudeSeconds,
                    EXIF_GPSLongitudeRef);
}

void TIOParams::AdjustGPSCoordinates() {
  struct TPos {
    double *Deg, *Min, *Sec;
    std::string* Ref;
    const char* Letters;
  };
  const TPos all[] = {
      {&EXIF_GPSLatitudeDegrees, &EXIF_GPSLatitudeMinutes, &EXIF_GPSLatitudeSeconds, &EXIF_GPSLatitudeRef, "SN"},
      {&EXIF_GPSLongitudeDegrees, &EXIF_GPSLongitudeMinutes, &EXIF_GPSLongitudeSeconds, &EXIF_GPSLongitudeRef, "WE"},
      {&EXIF_GPSDestLatitudeDegrees, &EXIF_GPSDestLatitudeMinutes, &EXIF_GPSDestLatitudeSeconds,
       &EXIF_GPSDestLatitudeRef, "SN"},
      {&EXIF_GPSDestLongitudeDegrees, &EXIF_GPSDestLongitudeMinutes, &EXIF_GPSDestLongitudeSeconds,
       &EXIF_GPSDestLongitudeRef, "WE"},
  };
  // A position the file does not hold (no reference, no value) stays absent:
  // a reference letter would make the writer add it as 0 degrees.
  for (const TPos& p : all)
    if (*p.Deg != 0 || *p.Min != 0 || *p.Sec != 0 || !GpsCleanRef(*p.Ref).empty())
      GpsStore(GpsDecimal(*p.Deg, *p.Min, *p.Sec, *p.Ref), p.Letters, *p.Deg, *p.Min, *p.Sec, *p.Ref);
}

// ---- thumbnail ----

void TIOParams::UpdateEXIFThumbnail(int Width, int Height, TResampleFilter ResampleFilter, bool MaintainAspectRatio) {
  if (!EXIF_Bitmap) EXIF_Bitmap = std::make_unique<TIEBitmap>();
  TIEBitmap* src = fAttachedIO != nullptr ? fAttachedIO->ParamsIEBitmap() : fAttachedBitmap;
  if (src == nullptr || src->IsEmpty() || Width <= 0 || Height <= 0) return;
  int w = Width, h = Height;
  if (MaintainAspectRatio) {
    const double s = std::min(double(Width) / src->Width(), double(Height) / src->Height());
    w = std::max(1, int(std::lround(src->Width() * s)));
    h = std::max(1, int(std::lround(src->Height() * s)));
  }
  EXIF_Bitmap->Assign(*src);
  EXIF_Bitmap->Resample(w, h, ResampleFilter);
}
