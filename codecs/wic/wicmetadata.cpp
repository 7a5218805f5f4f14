// TIEWICReader::ReadMetadata: the TIFF, EXIF, GPS and interoperability
// fields of TIOParams from the frame's metadata query reader, tag by tag.
#include <cmath>
#include <cstdio>

#include "codecs/tiff/tiffvalues.h"
#include "codecs/wic/iewic.h"
#include "record/iefiletypes.h"
#include "record/ieparamsettings.h"
#include "record/ioparams.h"

using namespace lmr::imaging;

namespace {

// Turns UTF-16 into UTF-8 by first forming the code point and then choosing one to four bytes by
// its size. An empty string gives an empty string.
std::string Utf8Of(const std::u16string& W) {
  std::string s;
  for (size_t i = 0; i < W.size(); ++i) {
    uint32_t c = W[i];
    // A high surrogate followed by a low one is joined into one code point, and the ++i steps over
    // the second unit. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the last
    // branch writes as F0 9F 98 80.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < W.size() && W[i + 1] >= 0xDC00 && W[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (W[++i] - 0xDC00);
    if (c < 0x80) {
      s.push_back(char(c));
    } else if (c < 0x800) {
      // Two bytes carry up to 11 bits: U+00E9 gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
      s.push_back(char(0xC0 | (c >> 6))), s.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(char(0xE0 | (c >> 12))), s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(char(0x80 | (c & 0x3F)));
    } else {
      s.push_back(char(0xF0 | (c >> 18))), s.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(char(0x80 | ((c >> 6) & 0x3F))), s.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return s;
}

// Drops a terminator and what follows it, so that padding in a fixed-length field does not become
// part of the text. Text without a NUL comes back unchanged.
std::string CutAtNul(std::string S) {
  const size_t z = S.find('\0');
  if (z != std::string::npos) S.resize(z);
  return S;
}

// The value readers over one query reader and one parameter record.
class TMeta {
public:
  // Whether paths start with "/app1" is settled here, once, from the record's file type.
  // P.FileType must therefore be right before the object is made; a later change has no effect on
  // the queries.
  TMeta(IWICMetadataQueryReader& Q, TIOParams& P) : fQ(Q), fP(P), fApp1(P.FileType == ftJPEG) {}

  // Group indexes kPaths directly, unchecked, so it must be 0 to 3: main directory, EXIF, GPS,
  // interoperability. The query's result code is not looked at; the callers judge by the type of
  // the returned value and fall back to a default. For a JPEG, Get(2, 1) asks for
  // "/app1/ifd/gps/{ushort=1}".
  PROPVARIANT Get(int Group, int Tag) {
    static const char* const kPaths[] = {"/ifd/{ushort=%d}", "/ifd/exif/{ushort=%d}", "/ifd/gps/{ushort=%d}",
                                         "/ifd/exif/interop/{ushort=%d}"};
    char path[64];
    std::snprintf(path, sizeof path, kPaths[Group], Tag);
    PROPVARIANT v;
    fQ.GetMetadataByName(fApp1 ? std::string("/app1") + path : std::string(path), &v);
    return v;
  }

  // The cast to the exact width decides the sign: the bits FFFF give -1 as VT_I2 and 65535 as
  // VT_UI2. The result is 64 bits wide so that the whole VT_UI4 range fits. For other types,
  // vectors included, Out stays untouched.
  static bool ToInt(const PROPVARIANT& V, int64_t& Out) {
    switch (V.vt) {
      case VT_I1: Out = int8_t(V.Int); return true;
      case VT_UI1: Out = uint8_t(V.Int); return true;
      case VT_I2: Out = int16_t(V.Int); return true;
      case VT_UI2: Out = uint16_t(V.Int); return true;
      case VT_I4: Out = int32_t(V.Int); return true;
      case VT_UI4: Out = uint32_t(V.Int); return true;
      default: return false;
    }
  }

  // Accepts three shapes of value: a byte of a blob, an element of a vector, or a scalar. Index
  // picks the byte or element and plays no part for a scalar. Whatever cannot be read as an
  // integer gives Default.
  int32_t Integer(int Group, int Tag, int Index, int32_t Default) {
    const PROPVARIANT v = Get(Group, Tag);
    // Fields stored as UNDEFINED arrive as a blob, so a one-byte code such as tag 41728 is taken
    // from here. A blob too short for Index falls through to Default, since ToInt refuses its
    // type.
    if (v.vt == VT_BLOB && v.Bytes.size() > size_t(Index)) return v.Bytes[size_t(Index)];
    PROPVARIANT e;
    int64_t r = 0;
    // When the element cannot be taken, for example because Index is past the end, control reaches
    // ToInt below, which refuses the vector type and so yields Default.
    if ((v.vt & VT_VECTOR) != 0 && SUCCEEDED(InitPropVariantFromPropVariantVectorElem(v, uint32_t(Index), e)))
      return ToInt(e, r) ? int32_t(r) : Default;
    if (!ToInt(v, r)) return Default;
    // A scalar that differs from its default marks the record as having EXIF data, also for tags
    // of the main directory: orientation 6 against the default 1 sets the flag, orientation 1 does
    // not. Values from blobs and vectors return earlier and leave the flag alone.
    if (int32_t(r) != Default) fP.EXIF_HasEXIFData = true;
    return int32_t(r);
  }

  // The numerator sits in the low 32 bits and the denominator in the high 32: 0x0000007D00000001
  // is 1/125, or 0.008. A zero denominator gives Default. With Limit set, numerators from
  // 0xFFFFFF00 up also count as no value.
  static double Unsigned(uint64_t Packed, bool Limit, double Default) {
    const uint32_t num = uint32_t(Packed), den = uint32_t(Packed >> 32);
    if (den == 0 || (Limit && num >= 0xFFFFFF00u)) return Default;
    return double(num) / den;
  }
  // EXIF defines type 20 as signed numerator and denominator.
  static double Signed(uint64_t Packed, double Default) {
    // Each half is cut to 32 bits before it is read as signed, so the low half FFFFFFFF over the
    // high half 3 gives -1/3 and not a huge positive number.
    const int32_t num = int32_t(uint32_t(Packed)), den = int32_t(uint32_t(Packed >> 32));
    return den == 0 ? Default : double(num) / den;
  }

  // Index matters for vectors alone, such as the three parts of a GPS coordinate. The numerator
  // limit applies to a single unsigned value and not to vector elements. Integer types are not
  // converted but give Default, and the EXIF flag is not touched here.
  double Rational(int Group, int Tag, int Index, double Default) {
    const PROPVARIANT v = Get(Group, Tag);
    if (v.vt == VT_UI8) return Unsigned(v.Packed, true, Default);
    if (v.vt == VT_I8) return Signed(v.Packed, Default);
    PROPVARIANT e;
    if ((v.vt == (VT_VECTOR | VT_UI8) || v.vt == (VT_VECTOR | VT_I8)) &&
        SUCCEEDED(InitPropVariantFromPropVariantVectorElem(v, uint32_t(Index), e)))
      return e.vt == VT_UI8 ? Unsigned(e.Packed, false, Default) : Signed(e.Packed, Default);
    return Default;
  }

  // Narrow text is passed on byte for byte, wide text goes through Utf8Of, and other types give an
  // empty string. Besides returning the text, a non-empty result can set the record's EXIF flag.
  std::string Text(int Group, int Tag) {
    const PROPVARIANT v = Get(Group, Tag);
    std::string s = v.vt == VT_LPSTR ? v.Text : v.vt == VT_LPWSTR ? Utf8Of(v.Wide) : std::string();
    s = CutAtNul(std::move(s));
    // Make, model, software and date alone do not make EXIF data.
    if (!s.empty() && !fP.EXIF_HasEXIFData && !(Group == 0 && (Tag == 271 || Tag == 272 || Tag == 305 || Tag == 306)))
      fP.EXIF_HasEXIFData = true;
    return s;
  }

  void UserComment() {
    const PROPVARIANT v = Get(1, 37510);
    if (v.vt == VT_LPSTR) {
      // The length is given because the character code is eight bytes with NULs inside; built from
      // the literal alone, the string would end after "ASCII".
      fP.EXIF_UserCommentCode = std::string("ASCII\0\0\0", 8);
      fP.EXIF_UserComment = v.Text;
      fP.EXIF_HasEXIFData = true;
    } else if (v.vt == VT_LPWSTR) {
      fP.EXIF_UserCommentCode = std::string("UNICODE\0", 8);
      fP.EXIF_UserComment = Utf8Of(v.Wide);
      fP.EXIF_HasEXIFData = true;
    } else {
      // No comment, or one that arrives as a blob because its character code was not recognised,
      // leaves empty text under the Unicode code. The EXIF flag is not set.
      fP.EXIF_UserCommentCode = std::string("UNICODE\0", 8);
      fP.EXIF_UserComment.clear();
    }
  }

  // A byte vector holds UTF-16LE text (its zero bytes are half characters,
  // not padding), so characters beyond Latin survive.
  std::string XPText(int Tag) {
    const PROPVARIANT v = Get(0, Tag);
    // Some readers, the library's own among them, deliver these tags as wide text already; the
    // byte vector below serves those that hand over the raw bytes.
    if (v.vt == VT_LPWSTR) return Utf8Of(v.Wide);
    if (v.vt != (VT_VECTOR | VT_UI1)) return "";
    std::u16string w;
    for (size_t i = 0; i + 1 < v.Elements.size(); i += 2) {
      // The low byte comes first: the elements 3A 04 give U+043A. The loop condition leaves out an
      // odd last byte, and a zero unit ends the text.
      const char16_t c = char16_t((v.Elements[i] & 0xFF) | ((v.Elements[i + 1] & 0xFF) << 8));
      if (c == 0) break;
      w.push_back(c);
    }
    return Utf8Of(w);
  }

  // The bytes are returned as they are, without a cut at NUL: the blob 30 32 33 30 becomes "0230".
  // Other types give an empty string.
  std::string Version(int Group, int Tag) {
    const PROPVARIANT v = Get(Group, Tag);
    if (v.vt == VT_LPSTR) return v.Text;
    if (v.vt == VT_BLOB) return std::string(v.Bytes.begin(), v.Bytes.end());
    return "";
  }

  // The GPS version: text, or four bytes (a byte vector or a blob) taken as
  // the version they are.
  std::string GpsVersion() {
    const PROPVARIANT v = Get(2, 0);
    if (v.vt == (VT_VECTOR | VT_UI1)) {
      std::string b;
      for (uint64_t e : v.Elements) b.push_back(char(e & 0xFF));
      return GpsVersionToStr(b);
    }
    if (v.vt == VT_BLOB) return GpsVersionToStr(std::string(v.Bytes.begin(), v.Bytes.end()));
    return GpsVersionToStr(v.vt == VT_LPSTR ? CutAtNul(v.Text) : std::string());
  }

private:
  // Both are references, so the query reader and the record must outlive this object.
  IWICMetadataQueryReader& fQ;
  TIOParams& fP;
  bool fApp1;
};

}  // namespace

// Fills P from the current frame's query reader. The fields outside the GPS block are written
// whether or not their tag exists, so a reused record loses its earlier values there.
// GetFrameGuarded sets P.FileType from the decoder before it calls this, which the "/app1" choice
// in TMeta depends on.
void TIEWICReader::ReadMetadata(IWICMetadataQueryReader* QueryReader, TIOParams& P) {
  if (!IsAvailable() || !fDecoder || QueryReader == nullptr) return;
  TMeta m(*QueryReader, P);
  const int32_t orientation = m.Integer(0, 274, 0, 1);
  P.SetTIFF_Orientation(orientation);
  TIOTIFFCompression comp = TiffCompressionFromTag(m.Integer(0, 259, 0, 1));
  // Bit 0 of tag 292 tells two-dimensional Group 3 coding from one-dimensional. With the tag
  // absent the default 0 leaves the bit clear, so the result is G3FAX1D.
  if (comp == ioTIFF_G3FAX2D && (m.Integer(0, 292, 0, 0) & 1) == 0) comp = ioTIFF_G3FAX1D;
  P.TIFF_Compression = comp;
  P.TIFF_PhotometInterpret = TiffPhotometricFromTag(m.Integer(0, 262, 0, 2));
  P.TIFF_PlanarConf = m.Integer(0, 284, 0, 1);
  P.TIFF_DocumentName = m.Text(0, 269);
  P.TIFF_ImageDescription = m.Text(0, 270);
  P.TIFF_PageName = m.Text(0, 285);
  P.TIFF_PageNumber = m.Integer(0, 297, 0, 0);
  // Tag 297 holds a pair: element 0 is the page number, element 1 the number of pages.
  P.TIFF_PageCount = m.Integer(0, 297, 1, 0);
  P.TIFF_FillOrder = m.Integer(0, 266, 0, 1);
  P.TIFF_NewSubfileType = m.Integer(0, 254, 0, 0);
  P.EXIF_ImageDescription = P.TIFF_ImageDescription;
  P.EXIF_Make = m.Text(0, 271);
  P.EXIF_Model = m.Text(0, 272);
  P.EXIF_DateTime = m.Text(0, 306);
  P.SetEXIF_Orientation(orientation);
  const TIEParamsGlobalSettings& G = IEParamsGlobalSettings();
  P.SetEXIF_XResolution(m.Rational(0, 282, 0, G.DefaultDPIX));
  P.SetEXIF_YResolution(m.Rational(0, 283, 0, G.DefaultDPIY));
  P.EXIF_ResolutionUnit = m.Integer(0, 296, 0, 2);
  P.EXIF_Software = m.Text(0, 305);
  // With -1 for an absent tag, a stored 0 remains a value of its own.
  P.EXIF_XPRating = m.Integer(0, 18246, 0, -1);
  P.EXIF_XPTitle = m.XPText(40091);
  P.EXIF_XPComment = m.XPText(40092);
  P.EXIF_XPAuthor = m.XPText(40093);
  P.EXIF_XPKeywords = m.XPText(40094);
  P.EXIF_XPSubject = m.XPText(40095);
  P.EXIF_Artist = m.Text(0, 315);
  P.EXIF_YCbCrPositioning = m.Integer(0, 531, 0, -1);
  P.EXIF_Copyright = m.Text(0, 33432);
  P.SetEXIF_ExposureTime(m.Rational(1, 33434, 0, -1));
  P.SetEXIF_FNumber(m.Rational(1, 33437, 0, -1));
  P.SetEXIF_ExposureProgram(m.Integer(1, 34850, 0, -1));
  P.SetEXIF_ISOSpeedRatings(0, m.Integer(1, 34855, 0, 0));
  P.SetEXIF_ISOSpeedRatings(1, m.Integer(1, 34855, 1, 0));
  P.EXIF_ExifVersion = m.Version(1, 36864);
  P.EXIF_DateTimeOriginal = m.Text(1, 36867);
  P.EXIF_DateTimeDigitized = m.Text(1, 36868);
  P.SetEXIF_CompressedBitsPerPixel(m.Rational(1, 37122, 0, 0));
  P.SetEXIF_ShutterSpeedValue(m.Rational(1, 37377, 0, -1));
  P.SetEXIF_ApertureValue(m.Rational(1, 37378, 0, -1));
  // Brightness and exposure bias can be negative, so -1 would be a possible reading; -1000 marks
  // the absent tag instead.
  P.SetEXIF_BrightnessValue(m.Rational(1, 37379, 0, -1000));
  P.SetEXIF_ExposureBiasValue(m.Rational(1, 37380, 0, -1000));
  P.SetEXIF_MaxApertureValue(m.Rational(1, 37381, 0, -1000));
  P.SetEXIF_SubjectDistance(m.Rational(1, 37382, 0, -1));
  P.SetEXIF_MeteringMode(m.Integer(1, 37383, 0, -1));
  P.SetEXIF_LightSource(m.Integer(1, 37384, 0, -1));
  P.SetEXIF_Flash(m.Integer(1, 37385, 0, -1));
  P.SetEXIF_FocalLength(m.Rational(1, 37386, 0, -1));
  P.EXIF_SubsecTime = m.Text(1, 37520);
  P.EXIF_SubsecTimeOriginal = m.Text(1, 37521);
  P.EXIF_SubsecTimeDigitized = m.Text(1, 37522);
  P.EXIF_FlashPixVersion = m.Version(1, 40960);
  P.SetEXIF_ColorSpace(m.Integer(1, 40961, 0, -1));
  P.SetEXIF_ExifImageWidth(m.Integer(1, 40962, 0, 0));
  P.SetEXIF_ExifImageHeight(m.Integer(1, 40963, 0, 0));
  P.EXIF_RelatedSoundFile = m.Text(1, 40964);
  P.SetEXIF_FocalPlaneXResolution(m.Rational(1, 41486, 0, -1));
  P.SetEXIF_FocalPlaneYResolution(m.Rational(1, 41487, 0, -1));
  P.SetEXIF_FocalPlaneResolutionUnit(m.Integer(1, 41488, 0, -1));
  P.SetEXIF_ExposureIndex(m.Rational(1, 41493, 0, -1));
  P.SetEXIF_SensingMethod(m.Integer(1, 41495, 0, -1));
  P.SetEXIF_FileSource(m.Integer(1, 41728, 0, -1));
  P.SetEXIF_SceneType(m.Integer(1, 41729, 0, -1));
  P.EXIF_ExposureMode = m.Integer(1, 41986, 0, -1);
  P.EXIF_WhiteBalance = m.Integer(1, 41987, 0, -1);
  P.EXIF_DigitalZoomRatio = m.Rational(1, 41988, 0, -1);
  P.EXIF_FocalLengthIn35mmFilm = m.Integer(1, 41989, 0, -1);
  P.EXIF_SceneCaptureType = m.Integer(1, 41990, 0, -1);
  P.EXIF_GainControl = m.Integer(1, 41991, 0, -1);
  P.EXIF_Contrast = m.Integer(1, 41992, 0, -1);
  P.EXIF_Saturation = m.Integer(1, 41993, 0, -1);
  P.EXIF_Sharpness = m.Integer(1, 41994, 0, -1);
  P.EXIF_SubjectDistanceRange = m.Integer(1, 41996, 0, -1);
  P.EXIF_ImageUniqueID = m.Text(1, 42016);
  P.EXIF_CameraOwnerName = m.Text(1, 42032);
  P.EXIF_BodySerialNumber = m.Text(1, 42033);
  P.EXIF_LensMake = m.Text(1, 42035);
  P.EXIF_LensModel = m.Text(1, 42036);
  P.EXIF_LensSerialNumber = m.Text(1, 42037);
  P.SetEXIF_Gamma(m.Rational(1, 42240, 0, -1));
  P.SetEXIF_SubjectLocationX(m.Integer(1, 41492, 0, -1));
  P.SetEXIF_SubjectLocationY(m.Integer(1, 41492, 1, -1));
  m.UserComment();

  // GPS: only when a latitude is there.
  const double lat[3] = {m.Rational(2, 2, 0, 0), m.Rational(2, 2, 1, 0), m.Rational(2, 2, 2, 0)};
  // An absent latitude reads as 0, 0, 0, so three zeros stand for no position, and the GPS fields
  // then keep what they held before.
  if (lat[0] != 0 || lat[1] != 0 || lat[2] != 0) {
    P.EXIF_GPSVersionID = m.GpsVersion();
    P.EXIF_GPSLatitudeRef = m.Text(2, 1);
    P.EXIF_GPSLatitudeDegrees = lat[0];
    P.EXIF_GPSLatitudeMinutes = lat[1];
    P.EXIF_GPSLatitudeSeconds = lat[2];
    P.EXIF_GPSLongitudeRef = m.Text(2, 3);
    P.EXIF_GPSLongitudeDegrees = m.Rational(2, 4, 0, 0);
    P.EXIF_GPSLongitudeMinutes = m.Rational(2, 4, 1, 0);
    P.EXIF_GPSLongitudeSeconds = m.Rational(2, 4, 2, 0);
    P.EXIF_GPSAltitudeRef = std::to_string(m.Integer(2, 5, 0, 0));
    P.EXIF_GPSAltitude = m.Rational(2, 6, 0, 0);
    P.EXIF_GPSTimeStampHour = m.Rational(2, 7, 0, 0);
    P.EXIF_GPSTimeStampMinute = m.Rational(2, 7, 1, 0);
    P.EXIF_GPSTimeStampSecond = m.Rational(2, 7, 2, 0);
    P.EXIF_GPSSatellites = m.Text(2, 8);
    P.EXIF_GPSStatus = m.Text(2, 9);
    P.EXIF_GPSMeasureMode = m.Text(2, 10);
    P.EXIF_GPSDOP = m.Rational(2, 11, 0, 0);
    P.EXIF_GPSSpeedRef = m.Text(2, 12);
    P.EXIF_GPSSpeed = m.Rational(2, 13, 0, 0);
    P.EXIF_GPSTrackRef = m.Text(2, 14);
    P.EXIF_GPSTrack = m.Rational(2, 15, 0, 0);
    P.EXIF_GPSImgDirectionRef = m.Text(2, 16);
    P.EXIF_GPSImgDirection = m.Rational(2, 17, 0, 0);
    P.EXIF_GPSMapDatum = m.Text(2, 18);
    P.EXIF_GPSDestLatitudeRef = m.Text(2, 19);
    P.EXIF_GPSDestLatitudeDegrees = m.Rational(2, 20, 0, 0);
    P.EXIF_GPSDestLatitudeMinutes = m.Rational(2, 20, 1, 0);
    P.EXIF_GPSDestLatitudeSeconds = m.Rational(2, 20, 2, 0);
    P.EXIF_GPSDestLongitudeRef = m.Text(2, 21);
    P.EXIF_GPSDestLongitudeDegrees = m.Rational(2, 22, 0, 0);
    P.EXIF_GPSDestLongitudeMinutes = m.Rational(2, 22, 1, 0);
    P.EXIF_GPSDestLongitudeSeconds = m.Rational(2, 22, 2, 0);
    P.EXIF_GPSDestBearingRef = m.Text(2, 23);
    P.EXIF_GPSDestBearing = m.Rational(2, 24, 0, 0);
    P.EXIF_GPSDestDistanceRef = m.Text(2, 25);
    P.EXIF_GPSDestDistance = m.Rational(2, 26, 0, 0);
    P.EXIF_GPSDateStamp = m.Text(2, 29);
    // Called after the references and the degree, minute and second fields are stored, because it
    // takes no arguments and has just the record to work from.
    P.AdjustGPSCoordinates();
  }

  P.EXIF_InteropIndex = m.Text(3, 1);
  P.EXIF_InteropVersion = m.Text(3, 2);

  const double factor = P.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
  // The range test comes before the cast because converting a double that does not fit int32_t is
  // undefined. 7.9 gives 7; an infinity or 3e9 gives 0.
  auto trunc = [](double v) { return std::isfinite(v) && v > -2e9 && v < 2e9 ? int32_t(v) : 0; };
  P.TIFF_XPos = trunc(m.Rational(0, 286, 0, 0) * factor);
  P.TIFF_YPos = trunc(m.Rational(0, 287, 0, 0) * factor);
}
