#include "fGPSWrite.h"

#include <charconv>
#include <cmath>

#include "codecs/rewrite/rewritecheck.h"
#include "front/deroririo.h"
#include "front/ieregistry.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"

TGPSWriteResult GPSWriteToFile(const std::string& FileName, double Latitude, double Longitude, std::string& Reason) {
  TDerorIrIO IO;
  if (!IO.ParamsFromFile(FileName, false)) {
    Reason = IO.LastError().empty() ? "the file could not be read" : IO.LastError();
    return TGPSWriteResult::Unreadable;
  }
  TIOParams& P = IO.Params();
  const int Type = P.FileType;
  if (Type != ftJPEG && Type != ftTIFF) {
    const TIEFileFormatInfo* Info = GetFormatInfo(Type);
    Reason = "a position is written into JPEG and TIFF files only; this file holds " +
             (Info != nullptr ? Info->FullName : "file type " + std::to_string(Type));
    return TGPSWriteResult::Unsupported;
  }
  P.SetEXIF_GPSLatitude(Latitude);
  P.SetEXIF_GPSLongitude(Longitude);
  // A directory's own version stays; one without gets the version written.
  if (P.EXIF_GPSVersionID.empty()) P.EXIF_GPSVersionID = "2.2.0.0";
  // Only the GPS rows may change; the file is kept when anything else would.
  const bool Ok = Type == ftTIFF ? IO.InjectTIFFEXIF(FileName, FileName, 0, TIERewriteCheck::Gps(0))
                                 : IO.InjectJpegEXIF(FileName, TIERewriteCheck::Gps());
  if (Ok) return TGPSWriteResult::Written;
  Reason = IO.LastError().empty() ? "the file could not be rewritten" : IO.LastError();
  return TGPSWriteResult::Failed;
}

namespace {

// A decimal number as people write one: a sign, digits with or without a
// point, an exponent; nothing else (no "inf", no hexadecimal, no spaces).
bool IsPlainNumber(const std::string& T) {
  const auto Digit = [&T](size_t i) { return i < T.size() && T[i] >= '0' && T[i] <= '9'; };
  size_t i = 0, Digits = 0;
  if (i < T.size() && (T[i] == '+' || T[i] == '-')) ++i;
  for (; Digit(i); ++i) ++Digits;
  if (i < T.size() && T[i] == '.')
    for (++i; Digit(i); ++i) ++Digits;
  if (Digits == 0) return false;
  if (i < T.size() && (T[i] == 'e' || T[i] == 'E')) {
    ++i;
    if (i < T.size() && (T[i] == '+' || T[i] == '-')) ++i;
    if (!Digit(i)) return false;
    while (Digit(i)) ++i;
  }
  return i == T.size();
}

}  // namespace

bool ParseGPSCoordinate(const std::string& Text, double Limit, double& Value) {
  size_t a = 0, b = Text.size();
  while (a < b && (unsigned char)Text[a] <= ' ') ++a;
  while (b > a && (unsigned char)Text[b - 1] <= ' ') --b;
  const std::string T = Text.substr(a, b - a);
  if (!IsPlainNumber(T)) return false;
  // from_chars reads the "C" way whatever the locale, but takes no "+".
  const char* First = T.data() + (T[0] == '+' ? 1 : 0);
  double V = 0;
  const auto R = std::from_chars(First, T.data() + T.size(), V);
  if (R.ec != std::errc() || R.ptr != T.data() + T.size() || !std::isfinite(V) || std::fabs(V) > Limit) return false;
  Value = V;
  return true;
}
