/*
 * Gives text access by name to the fields of TIOParams, for reading through GetProperty and
 * writing through SetProperty. Both clean and upper-case the name, treat colour map entries first,
 * then check it against one table of known names. After that come the names that need their own
 * handling (computed texts, setters, dates, indexed arrays), and what is left goes to a generic
 * visit of the fields, where the field's C++ type decides the conversion. Numbers and dates in
 * written values follow the user's locale, while numbers are read out with a decimal point. A text
 * that does not convert never raises a failure here: numbers fall back to a default kept per name,
 * and a bad date changes nothing.
 */
#include "front/ieparamsprop.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "front/iefiletypestr.h"
#include "record/ieparamsenums.h"
#include "record/ieuserlocale.h"
#include "record/ioparams.h"
#include "platform/rtl/sysutils.h"

namespace {

// The gate for both directions: a name missing here is refused before any field is looked up.
// Entries must be upper case, because CleanName upper-cases the request and the comparison is
// exact. An entry alone is not enough, as it must also lead to a special case, an indexed array,
// an alias or a visited field, or reading it answers INVALID PROPERTY.
const char* const kNames[] = {
    // common
    "FILENAME", "FILETYPESTR", "IMAGEINFOSTR", "FILETYPE", "BITSPERSAMPLE", "SAMPLESPERPIXEL", "WIDTH", "HEIGHT",
    "DPIX", "DPIY", "COLORMAPITEM", "COLORMAPCOUNT", "ISNATIVEPIXELFORMAT", "ENABLEADJUSTORIENTATION", "ABORTING",
    "ORIGINALWIDTH", "ORIGINALHEIGHT", "IMAGEINDEX", "IMAGECOUNT", "GETTHUMBNAIL", "GETMETADATA", "ISRESOURCE",
    // TIFF
    "TIFF_COMPRESSIONSTR", "TIFF_COMPRESSION", "TIFF_IMAGEINDEX", "TIFF_SUBINDEX", "TIFF_IMAGECOUNT",
    "TIFF_JPEGQUALITY", "TIFF_ZIPCOMPRESSION", "TIFF_STRIPCOUNT", "TIFF_PHOTOMETINTEPRETSTR", "TIFF_PHOTOMETINTEPRET",
    "TIFF_PLANARCONF", "TIFF_NEWSUBFILETYPE", "TIFF_XPOS", "TIFF_YPOS", "TIFF_GETTILE", "TIFF_DOCUMENTNAME",
    "TIFF_IMAGEDESCRIPTION", "TIFF_PAGENAME", "TIFF_PAGENUMBER", "TIFF_PAGECOUNT", "TIFF_JPEGCOLORSPACE",
    "TIFF_FILLORDER", "TIFF_ORIENTATION", "TIFF_ENABLEADJUSTORIENTATION", "TIFF_BYTEORDER",
    // DCX, AVI, media files
    "DCX_IMAGEINDEX", "AVI_FRAMECOUNT", "AVI_FRAMEDELAYTIME", "MEDIAFILE_FRAMECOUNT", "MEDIAFILE_FRAMEDELAYTIME",
    // GIF
    "GIF_VERSION", "GIF_IMAGEINDEX", "GIF_IMAGECOUNT", "GIF_XPOS", "GIF_YPOS", "GIF_DELAYTIME", "GIF_TRANSPARENT",
    "GIF_TRANSPCOLOR", "GIF_INTERLACED", "GIF_WINWIDTH", "GIF_WINHEIGHT", "GIF_BACKGROUND", "GIF_RATIO",
    // JPEG
    "JPEG_COLORSPACE", "JPEG_QUALITY", "JPEG_DCTMETHOD", "JPEG_OPTIMALHUFFMAN", "JPEG_SMOOTH", "JPEG_PROGRESSIVE",
    "JPEG_SCALE_USED", "JPEG_SCALE", "JPEG_ENABLEADJUSTORIENTATION", "JPEG_GETEXIFTHUMBNAIL", "JPEG_WARNINGTOT",
    "JPEG_WARNINGCODE", "JPEG_ORIGINALWIDTH", "JPEG_ORIGINALHEIGHT", "JPEG_CROMASUBSAMPLING",
    // PCX, BMP, raw pixels
    "PCX_VERSION", "PCX_COMPRESSION", "BMP_VERSION", "BMP_COMPRESSION", "BMP_HANDLETRANSPARENCY",
    "BMPRAW_CHANNELORDER", "BMPRAW_PLANES", "BMPRAW_ROWALIGN", "BMPRAW_HEADERSIZE", "BMPRAW_DATAFORMAT",
    // ICO, CUR, PNG
    "ICO_IMAGEINDEX", "ICO_BACKGROUND", "CUR_IMAGEINDEX", "CUR_XHOTSPOT", "CUR_YHOTSPOT", "CUR_BACKGROUND",
    "PNG_INTERLACED", "PNG_BACKGROUND", "PNG_FILTER", "PNG_COMPRESSION",
    // PSD, HD Photo, TGA, JPEG 2000
    "PSD_LOADLAYERS", "PSD_REPLACELAYERS", "PSD_HASPREMULTIPLIEDALPHA", "PSD_HASMERGEDIMAGE", "HDP_IMAGEQUALITY",
    "HDP_LOSSLESS", "TGA_XPOS", "TGA_YPOS", "TGA_COMPRESSED", "TGA_DESCRIPTOR", "TGA_AUTHOR", "TGA_DATE",
    "TGA_IMAGENAME", "TGA_BACKGROUND", "TGA_ASPECTRATIO", "TGA_GAMMA", "TGA_GRAYLEVEL", "J2000_COLORSPACE",
    "J2000_RATE", "J2000_SCALABLEBY",
    // PostScript and PDF
    "PS_PAPERWIDTH", "PS_PAPERHEIGHT", "PS_COMPRESSION", "PS_TITLE", "PDF_PAPERWIDTH", "PDF_PAPERHEIGHT",
    "PDF_PAGEMARGIN", "PDF_COMPRESSION", "PDF_TITLE", "PDF_AUTHOR", "PDF_SUBJECT", "PDF_KEYWORDS", "PDF_CREATOR",
    "PDF_PRODUCER", "PDF_CREATEDATE", "PDF_MODDATE", "PDF_FILEVERSION",
    // EXIF
    "EXIF_HASEXIF", "EXIF_IMAGEDESCRIPTION", "EXIF_MAKE", "EXIF_MODEL", "EXIF_ORIENTATION", "EXIF_XRESOLUTION",
    "EXIF_YRESOLUTION", "EXIF_RESOLUTIONUNIT", "EXIF_SOFTWARE", "EXIF_DATETIME", "EXIF_COPYRIGHT",
    "EXIF_EXPOSURETIME", "EXIF_FNUMBER", "EXIF_EXPOSUREPROGRAM", "EXIF_EXIFVERSION", "EXIF_DATETIMEORIGINAL",
    "EXIF_DATETIMEDIGITIZED", "EXIF_COMPRESSEDBITSPERPIXEL", "EXIF_SHUTTERSPEEDVALUE", "EXIF_APERTUREVALUE",
    "EXIF_BRIGHTNESSVALUE", "EXIF_EXPOSUREBIASVALUE", "EXIF_MAXAPERTUREVALUE", "EXIF_SUBJECTDISTANCE",
    "EXIF_METERINGMODE", "EXIF_LIGHTSOURCE", "EXIF_FLASH", "EXIF_FOCALLENGTH", "EXIF_SUBSECTIME",
    "EXIF_SUBSECTIMEORIGINAL", "EXIF_SUBSECTIMEDIGITIZED", "EXIF_FLASHPIXVERSION", "EXIF_COLORSPACE",
    "EXIF_EXIFIMAGEWIDTH", "EXIF_EXIFIMAGEHEIGHT", "EXIF_RELATEDSOUNDFILE", "EXIF_FOCALPLANEXRESOLUTION",
    "EXIF_FOCALPLANEYRESOLUTION", "EXIF_FOCALPLANERESOLUTIONUNIT", "EXIF_EXPOSUREINDEX", "EXIF_SENSINGMETHOD",
    "EXIF_FILESOURCE", "EXIF_SCENETYPE", "EXIF_USERCOMMENT", "EXIF_USERCOMMENTCODE", "EXIF_EXPOSUREMODE",
    "EXIF_WHITEBALANCE", "EXIF_DIGITALZOOMRATIO", "EXIF_FOCALLENGTHIN35MMFILM", "EXIF_SCENECAPTURETYPE",
    "EXIF_GAINCONTROL", "EXIF_CONTRAST", "EXIF_SATURATION", "EXIF_SHARPNESS", "EXIF_SUBJECTDISTANCERANGE",
    "EXIF_IMAGEUNIQUEID", "EXIF_ARTIST", "EXIF_ISOSPEEDRATINGS0", "EXIF_ISOSPEEDRATINGS1", "EXIF_XPRATING",
    "EXIF_XPTITLE", "EXIF_XPCOMMENT", "EXIF_XPAUTHOR", "EXIF_XPKEYWORDS", "EXIF_XPSUBJECT", "EXIF_WHITEPOINT0",
    "EXIF_WHITEPOINT1", "EXIF_YCBCRCOEFFICIENTS0", "EXIF_YCBCRCOEFFICIENTS1", "EXIF_YCBCRCOEFFICIENTS2",
    "EXIF_YCBCRPOSITIONING", "EXIF_CAMERAOWNERNAME", "EXIF_BODYSERIALNUMBER", "EXIF_LENSMAKE", "EXIF_LENSMODEL",
    "EXIF_LENSSERIALNUMBER", "EXIF_GAMMA", "EXIF_SUBJECTLOCATIONX", "EXIF_SUBJECTLOCATIONY",
    // GPS
    "EXIF_GPSVERSIONID", "EXIF_GPSLATITUDE", "EXIF_GPSLATITUDEREF", "EXIF_GPSLATITUDEDEGREES",
    "EXIF_GPSLATITUDEMINUTES", "EXIF_GPSLATITUDESECONDS", "EXIF_GPSLONGITUDE", "EXIF_GPSLONGITUDEREF",
    "EXIF_GPSLONGITUDEDEGREES", "EXIF_GPSLONGITUDEMINUTES", "EXIF_GPSLONGITUDESECONDS", "EXIF_GPSALTITUDEREF",
    "EXIF_GPSALTITUDE", "EXIF_GPSTIMESTAMPHOUR", "EXIF_GPSTIMESTAMPMINUTE", "EXIF_GPSTIMESTAMPSECOND",
    "EXIF_GPSSATELLITES", "EXIF_GPSSTATUS", "EXIF_GPSMEASUREMODE", "EXIF_GPSDOP", "EXIF_GPSSPEEDREF",
    "EXIF_GPSSPEED", "EXIF_GPSTRACKREF", "EXIF_GPSTRACK", "EXIF_GPSIMGDIRECTIONREF", "EXIF_GPSIMGDIRECTION",
    "EXIF_GPSMAPDATUM", "EXIF_GPSDESTLATITUDEREF", "EXIF_GPSDESTLATITUDEDEGREES", "EXIF_GPSDESTLATITUDEMINUTES",
    "EXIF_GPSDESTLATITUDESECONDS", "EXIF_GPSDESTLONGITUDEREF", "EXIF_GPSDESTLONGITUDEDEGREES",
    "EXIF_GPSDESTLONGITUDEMINUTES", "EXIF_GPSDESTLONGITUDESECONDS", "EXIF_GPSDESTBEARINGREF", "EXIF_GPSDESTBEARING",
    "EXIF_GPSDESTDISTANCEREF", "EXIF_GPSDESTDISTANCE", "EXIF_GPSDATESTAMP",
    // RAW
    "RAW_HALFSIZE", "RAW_GAMMA", "RAW_BRIGHT", "RAW_AUTOBRIGHT", "RAW_REDSCALE", "RAW_BLUESCALE",
    "RAW_QUICKINTERPOLATE", "RAW_USEAUTOWB", "RAW_USECAMERAWB", "RAW_FOURCOLORRGB", "RAW_OUTPUTCOLORSPACE",
    "RAW_CAMERA", "RAW_GETEXIFTHUMBNAIL", "RAW_AUTOADJUSTCOLORS", "RAW_EXTRAPARAMS",
    // others
    "XMP_INFO", "IEN_COMPRESSION", "IEN_DESCRIPTION", "IEN_LAYERCOUNT", "IEN_VERSION", "IEN_GETTHUMBNAIL",
    "IEN_STOREBACKGROUND", "SVG_IMAGECOMPRESSION", "WIC_CODECINFONAME", "WIC_CODECINFOAUTHOR",
    "WIC_CODECINFOVERSION"};

// SetProperty ignores a write to these without telling the caller. Several are computed on
// reading, such as the count of colour map entries or the compression text, and have no stored
// value of that name to change.
const char* const kReadOnly[] = {"FILENAME", "FILETYPE", "FILETYPESTR", "IMAGEINFOSTR", "COLORMAPCOUNT",
                                 "TIFF_IMAGECOUNT", "GIF_IMAGECOUNT", "TIFF_COMPRESSIONSTR",
                                 "TIFF_PHOTOMETINTEPRETSTR"};

// Names whose field is named otherwise.
const std::unordered_map<std::string, std::string>& FieldAliases() {
  // Maps the public name to the field's name in upper case, for reads and writes that reach
  // WithField. Two public names can share one field: JPEG_ORIGINALWIDTH and ORIGINALWIDTH both
  // read and write the same value.
  static const std::unordered_map<std::string, std::string> m = {
      {"ISNATIVEPIXELFORMAT", "NATIVEPIXELFORMAT"}, {"TIFF_PHOTOMETINTEPRET", "TIFF_PHOTOMETINTERPRET"}, {"GIF_TRANSPARENT", "GIF_FLAGTRANSPCOLOR"},
      {"JPEG_ORIGINALWIDTH", "ORIGINALWIDTH"},      {"JPEG_ORIGINALHEIGHT", "ORIGINALHEIGHT"},
      {"PDF_MODDATE", "PDF_MODIFYDATE"},            {"EXIF_HASEXIF", "EXIF_HASEXIFDATA"}};
  return m;
}

// Write defaults other than 0, for a text that does not convert.
double WriteDefault(const std::string& Name) {
  // Built once, on the first call. Keys are public names, not field names behind an alias, because
  // SetProperty passes the public name down. For example, writing "abc" to PDF_PAPERWIDTH stores
  // 595, and writing it to DPIX passes 1 to the setter.
  static const std::unordered_map<std::string, double> m = [] {
    std::unordered_map<std::string, double> d = {
        {"BITSPERSAMPLE", 8}, {"SAMPLESPERPIXEL", 8}, {"WIDTH", 1}, {"HEIGHT", 1}, {"DPIX", 1}, {"DPIY", 1},
        {"TIFF_GETTILE", -1}, {"TIFF_FILLORDER", 1}, {"TIFF_BYTEORDER", 1}, {"TIFF_ORIENTATION", 1},
        {"JPEG_CROMASUBSAMPLING", 1}, {"PNG_COMPRESSION", 1}, {"BMPRAW_ROWALIGN", 8},
        {"SVG_IMAGECOMPRESSION", 8}, {"HDP_IMAGEQUALITY", 0.9}, {"PS_PAPERWIDTH", 595}, {"PDF_PAPERWIDTH", 595},
        {"PS_PAPERHEIGHT", 842}, {"PDF_PAPERHEIGHT", 842}, {"EXIF_BRIGHTNESSVALUE", -1000},
        {"EXIF_EXPOSUREBIASVALUE", -1000}, {"EXIF_MAXAPERTUREVALUE", -1000}};
    // These names share the default -1, so an unreadable text written to EXIF_FNUMBER arrives at
    // its setter as -1 and not as 0.
    for (const char* n : {"EXIF_FNUMBER", "EXIF_SHUTTERSPEEDVALUE", "EXIF_APERTUREVALUE", "EXIF_SUBJECTDISTANCE",
                          "EXIF_FOCALLENGTH", "EXIF_FOCALPLANEXRESOLUTION", "EXIF_FOCALPLANEYRESOLUTION",
                          "EXIF_EXPOSUREINDEX", "EXIF_DIGITALZOOMRATIO", "EXIF_EXPOSUREPROGRAM",
                          "EXIF_METERINGMODE", "EXIF_LIGHTSOURCE", "EXIF_FLASH", "EXIF_COLORSPACE",
                          "EXIF_FOCALPLANERESOLUTIONUNIT", "EXIF_SENSINGMETHOD", "EXIF_FILESOURCE",
                          "EXIF_SCENETYPE", "EXIF_EXPOSUREMODE", "EXIF_WHITEBALANCE", "EXIF_FOCALLENGTHIN35MMFILM",
                          "EXIF_SCENECAPTURETYPE", "EXIF_GAINCONTROL", "EXIF_CONTRAST", "EXIF_SATURATION",
                          "EXIF_SHARPNESS", "EXIF_SUBJECTDISTANCERANGE", "EXIF_XPRATING", "IEN_COMPRESSION"})
      d[n] = -1;
    return d;
  }();
  auto it = m.find(Name);
  return it == m.end() ? 0 : it->second;
}

// Properties with setters (their fan-out applies to writes by name).
using TIntSetter = void (TIOParams::*)(int32_t);
using TDoubleSetter = void (TIOParams::*)(double);
using TBoolSetter = void (TIOParams::*)(bool);

// SetProperty looks here before the generic field access. A property whose setter also changes
// other fields must be listed, since otherwise WithField would store the number straight into the
// field and skip the setter.
const std::unordered_map<std::string, TIntSetter>& IntSetters() {
  static const std::unordered_map<std::string, TIntSetter> m = {
      {"WIDTH", &TIOParams::SetWidth},
      {"HEIGHT", &TIOParams::SetHeight},
      {"DPIX", &TIOParams::SetDpiX},
      {"DPIY", &TIOParams::SetDpiY},
      {"IMAGEINDEX", &TIOParams::SetImageIndex},
      {"TIFF_IMAGEINDEX", &TIOParams::SetTIFF_ImageIndex},
      {"DCX_IMAGEINDEX", &TIOParams::SetDCX_ImageIndex},
      {"GIF_IMAGEINDEX", &TIOParams::SetGIF_ImageIndex},
      {"ICO_IMAGEINDEX", &TIOParams::SetICO_ImageIndex},
      {"CUR_IMAGEINDEX", &TIOParams::SetCUR_ImageIndex},
      {"IMAGECOUNT", &TIOParams::SetImageCount},
      {"AVI_FRAMECOUNT", &TIOParams::SetAVI_FrameCount},
      {"MEDIAFILE_FRAMECOUNT", &TIOParams::SetMEDIAFILE_FrameCount},
      {"TIFF_ORIENTATION", &TIOParams::SetTIFF_Orientation},
      {"EXIF_ORIENTATION", &TIOParams::SetEXIF_Orientation},
      {"EXIF_EXPOSUREPROGRAM", &TIOParams::SetEXIF_ExposureProgram},
      {"EXIF_METERINGMODE", &TIOParams::SetEXIF_MeteringMode},
      {"EXIF_LIGHTSOURCE", &TIOParams::SetEXIF_LightSource},
      {"EXIF_FLASH", &TIOParams::SetEXIF_Flash},
      {"EXIF_COLORSPACE", &TIOParams::SetEXIF_ColorSpace},
      {"EXIF_EXIFIMAGEWIDTH", &TIOParams::SetEXIF_ExifImageWidth},
      {"EXIF_EXIFIMAGEHEIGHT", &TIOParams::SetEXIF_ExifImageHeight},
      {"EXIF_FOCALPLANERESOLUTIONUNIT", &TIOParams::SetEXIF_FocalPlaneResolutionUnit},
      {"EXIF_SENSINGMETHOD", &TIOParams::SetEXIF_SensingMethod},
      {"EXIF_FILESOURCE", &TIOParams::SetEXIF_FileSource},
      {"EXIF_SCENETYPE", &TIOParams::SetEXIF_SceneType},
      {"EXIF_SUBJECTLOCATIONX", &TIOParams::SetEXIF_SubjectLocationX},
      {"EXIF_SUBJECTLOCATIONY", &TIOParams::SetEXIF_SubjectLocationY}};
  return m;
}

// Same role as IntSetters, for values parsed by ReadDouble. The two GPS positions are here for
// writing, and GetProperty reads them through their getters.
const std::unordered_map<std::string, TDoubleSetter>& DoubleSetters() {
  static const std::unordered_map<std::string, TDoubleSetter> m = {
      {"EXIF_XRESOLUTION", &TIOParams::SetEXIF_XResolution},
      {"EXIF_YRESOLUTION", &TIOParams::SetEXIF_YResolution},
      {"EXIF_GPSLATITUDE", &TIOParams::SetEXIF_GPSLatitude},
      {"EXIF_GPSLONGITUDE", &TIOParams::SetEXIF_GPSLongitude},
      {"EXIF_EXPOSURETIME", &TIOParams::SetEXIF_ExposureTime},
      {"EXIF_FNUMBER", &TIOParams::SetEXIF_FNumber},
      {"EXIF_COMPRESSEDBITSPERPIXEL", &TIOParams::SetEXIF_CompressedBitsPerPixel},
      {"EXIF_SHUTTERSPEEDVALUE", &TIOParams::SetEXIF_ShutterSpeedValue},
      {"EXIF_APERTUREVALUE", &TIOParams::SetEXIF_ApertureValue},
      {"EXIF_BRIGHTNESSVALUE", &TIOParams::SetEXIF_BrightnessValue},
      {"EXIF_EXPOSUREBIASVALUE", &TIOParams::SetEXIF_ExposureBiasValue},
      {"EXIF_MAXAPERTUREVALUE", &TIOParams::SetEXIF_MaxApertureValue},
      {"EXIF_SUBJECTDISTANCE", &TIOParams::SetEXIF_SubjectDistance},
      {"EXIF_FOCALLENGTH", &TIOParams::SetEXIF_FocalLength},
      {"EXIF_FOCALPLANEXRESOLUTION", &TIOParams::SetEXIF_FocalPlaneXResolution},
      {"EXIF_FOCALPLANEYRESOLUTION", &TIOParams::SetEXIF_FocalPlaneYResolution},
      {"EXIF_EXPOSUREINDEX", &TIOParams::SetEXIF_ExposureIndex},
      {"EXIF_GAMMA", &TIOParams::SetEXIF_Gamma}};
  return m;
}

// Same role as IntSetters, for values parsed by ReadBool. Other bool properties are stored
// directly through WithField.
const std::unordered_map<std::string, TBoolSetter>& BoolSetters() {
  static const std::unordered_map<std::string, TBoolSetter> m = {
      {"ENABLEADJUSTORIENTATION", &TIOParams::SetEnableAdjustOrientation},
      {"GETTHUMBNAIL", &TIOParams::SetGetThumbnail},
      {"JPEG_GETEXIFTHUMBNAIL", &TIOParams::SetJPEG_GetExifThumbnail}};
  return m;
}

// ---- texts ----

std::string WithoutControls(const std::string& S) {
  // The cast to unsigned char matters: where char is signed, the bytes of non-ASCII UTF-8
  // characters would be negative and be dropped with the controls. Tabs and line breaks go too and
  // nothing takes their place, so two lines "a" and "b" become "ab".
  std::string r;
  r.reserve(S.size());
  for (char c : S)
    if ((unsigned char)c >= 32 && c != 127) r += c;
  return r;
}

// Only the letters a to z are raised, independent of the locale. Spaces are kept, so " width" does
// not find WIDTH.
std::string CleanName(const std::string& S) {
  std::string r = WithoutControls(S);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return r;
}

// std::to_chars ignores the locale, so the separator is a point whatever the user's settings. With
// 15 significant digits 0.1 gives "0.1" and not its long binary expansion; the longest result,
// sign and exponent included, is far below 64 characters.
std::string DoubleText(double V) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, V, std::chars_format::general, 15);
  std::string s(buf, r.ptr);
  for (char& c : s)
    if (c == ',') c = '.';
  return s;
}

// The same order and comma separation that ReadColor parses; it trims the blank after each comma.
std::string ColorText(const TRGB& C) {
  return IntToStr(C.r) + ", " + IntToStr(C.g) + ", " + IntToStr(C.b);
}

// A decimal text with Sep as decimal separator; only finite numbers.
bool ReadDecimal(const std::string& Text, char Sep, double& Value) {
  // std::from_chars accepts neither leading blanks nor a plus sign, so both are removed first.
  // Value is written only on success, which lets ReadUserDouble try twice with the same variable.
  std::string t = Trim(Text);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty()) return false;
  for (char& c : t) {
    // The separator becomes the point that std::from_chars expects. With a comma as separator
    // "1,5" turns into "1.5", while "1.5" is refused here and left to the second try in
    // ReadUserDouble.
    if (c == Sep) c = '.';
    else if (c == '.') return false;  // a point is no separator of this format
  }
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // The whole text must be used up, so "12px" fails instead of reading as 12. The finite test is
  // needed because std::from_chars also accepts "inf" and "nan".
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return false;
  Value = v;
  return true;
}

bool ReadUserDouble(const std::string& Text, double& Value) {
  const char sep = IEUserLocale().DecimalSeparator;
  if (ReadDecimal(Text, sep, Value)) return true;
  std::string t = Text;
  const size_t comma = t.find(',');
  if (comma != std::string::npos) t[comma] = '.';
  else if (size_t dot = t.find('.'); dot != std::string::npos) t[dot] = ',';
  return ReadDecimal(t, sep, Value);
}

// Letter case does not matter, but the text is not trimmed: " 1" with a blank reads as false, like
// every text other than these three.
bool ReadBool(const std::string& Text) {
  const std::string u = UpperCase(Text);
  return u == "1" || u == "TRUE" || u == "T";
}

// Parses up to three comma-separated numbers and keeps the low byte of each: "255, 128, 300" gives
// 255, 128, 44, since 300 & 0xFF is 44. A part that is no number counts as 0, and what follows a
// third comma is ignored.
TRGB ReadColor(const std::string& Text) {
  uint8_t parts[3] = {0, 0, 0};  // missing parts are 0
  size_t start = 0;
  // The test on start ends the loop after the last part and keeps substr within its range: for
  // "10" start becomes 3, past the size 2, and the other two parts stay 0.
  for (int i = 0; i < 3 && start <= Text.size(); ++i) {
    size_t end = Text.find(',', start);
    if (end == std::string::npos) end = Text.size();
    int v = 0;
    if (!TryStrToInt(Trim(Text.substr(start, end - start)), v)) v = 0;
    parts[i] = (uint8_t)(v & 0xFF);
    start = end + 1;
  }
  TRGB c{};
  c.r = parts[0];
  c.g = parts[1];
  c.b = parts[2];
  return c;
}

// Integer or the name's default (the default also when a 64-bit text does
// not fit an Integer).
int32_t ReadInt(const std::string& Text, const std::string& Name) {
  // Name chooses the fallback: "wide" written to WIDTH gives 1, written to a name without an entry
  // in WriteDefault it gives 0.
  int v = 0;
  return TryStrToInt(Text, v) ? v : (int32_t)WriteDefault(Name);
}

// The counterpart of ReadInt for fractions, with the user's separator: "n/a" written to
// EXIF_FNUMBER gives -1.
double ReadDouble(const std::string& Text, const std::string& Name) {
  double v = 0;
  return ReadUserDouble(Text, v) ? v : WriteDefault(Name);
}

// ---- generic field access ----

template <class T>
constexpr bool kTextual = std::is_same_v<T, int32_t> || std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                          std::is_same_v<T, std::string> || std::is_same_v<T, TRGB> || std::is_enum_v<T>;

// The branch is chosen at compile time from the field's type. An enum is given as its ordinal, and
// the last branch takes what remains of the types in kTextual, which is TRGB; a type added there
// needs its own branch here and in SetFieldFromText.
template <class T>
std::string FieldText(const T& F) {
  if constexpr (std::is_same_v<T, bool>) return F ? "1" : "0";
  else if constexpr (std::is_same_v<T, int32_t>) return IntToStr(F);
  else if constexpr (std::is_enum_v<T>) return IntToStr((int)F);
  else if constexpr (std::is_same_v<T, double>) return DoubleText(F);
  else if constexpr (std::is_same_v<T, std::string>) return F;
  else return ColorText(F);
}

// The writing side of FieldText, with the same choice by type. Name is the public property name
// and serves only to find the default for a text that does not convert.
template <class T>
void SetFieldFromText(T& F, const std::string& Text, const std::string& Name) {
  if constexpr (std::is_same_v<T, bool>) F = ReadBool(Text);
  else if constexpr (std::is_same_v<T, int32_t>) F = ReadInt(Text, Name);
  else if constexpr (std::is_enum_v<T>) {
    // An ordinal no member has would overrun the tables indexed by it.
    int v = 0;
    // The default is tested against the enum's range as well, because WriteDefault knows only
    // names and may answer a number, such as -1, that is no member; then 0 is stored.
    const int def = (int)WriteDefault(Name);
    if (!TryStrToInt(Text, v) || !IEInEnumRange<T>(v)) v = IEInEnumRange<T>(def) ? def : 0;
    F = (T)v;
  } else if constexpr (std::is_same_v<T, double>) F = ReadDouble(Text, Name);
  else if constexpr (std::is_same_v<T, std::string>) F = Text;
  else F = ReadColor(Text);
}

// Calls f with the field of that upper-case name; false when the table has
// no such field of a type that converts to text.
template <class P, class F>
bool WithField(P& Params, const std::string& Name, F&& f) {
  auto alias = FieldAliases().find(Name);
  const std::string& field = alias == FieldAliases().end() ? Name : alias->second;
  bool found = false;
  // VisitFields offers each field with its real type, so the callback is generic and f is compiled
  // once per textual type. The if constexpr keeps f from being compiled for types the text
  // conversions cannot handle.
  Params.VisitFields([&](const TIOParamsFieldInfo& Info, auto& Field) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(Field)>>;
    if constexpr (kTextual<T>) {
      // The first match wins, and later fields are passed over. Comparing the lengths first avoids
      // building an upper-case copy of the name for most fields.
      if (!found && std::strlen(Info.Name) == field.size() && CleanName(Info.Name) == field) {
        found = true;
        f(Field);
      }
    }
  });
  return found;
}

// The names of kNames as a hash set, filled on first use, so that the check at the start of each
// property access need not walk the table.
const std::unordered_set<std::string>& NameSet() {
  static const std::unordered_set<std::string> s(std::begin(kNames), std::end(kNames));
  return s;
}

// Trailing digits of an indexed name ("EXIF_WHITEPOINT1" -> 1), for arrays.
bool IndexedName(const std::string& Name, const char* Base, int& Index) {
  // Accepts exactly one character after Base and does not test that it is a digit. Callers must
  // therefore check the name against NameSet first, which lets through only the indices written
  // out in kNames, 0 to 2.
  const size_t n = std::strlen(Base);
  if (Name.size() != n + 1 || Name.compare(0, n, Base) != 0) return false;
  Index = Name[n] - '0';
  return true;
}

// ---- dates ----

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, so January and
  // February belong to the year before and the leap day comes last, where it shifts no other
  // month. An era is 400 years, always 146097 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  // The day within the year that starts in March. For 30 December the month index is 9, (153 * 9 +
  // 2) / 5 is 275 days before the month, and 275 + 30 - 1 gives 304. The -3 is added in unsigned
  // arithmetic, which wraps to the right result.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (int64_t)doe - 719468;
}

// The inverse of DaysFromCivil, through the same years from March. For 0 the era is 4 and the day
// in it 135080, which gives year 369 of the era, day 306 and month index 10: 1 January, and with
// the correction at the end 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = (unsigned)(z - era * 146097);
  // Takes out the leap days gathered so far, so that dividing by 365 gives the year of the era and
  // does not run ahead near a year's end.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = (int64_t)yoe + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Month indices 0 to 9 are March to December; 10 and 11 are January and February, which the next
  // line moves into the following calendar year.
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// Day 0 of a TDateTime as a count from 1970, which comes to -25569. Adding it turns a TDateTime
// day into the count CivilFromDays takes, and subtracting it goes back.
const int64_t kDelphiEpoch = DaysFromCivil(1899, 12, 30);

// The date conversions of a short date format; %D and %F stand for their
// expansions, other conversions are left out.
std::string ExpandDateFormat(const std::string& F) {
  // Lets the writer and the parser below deal with single fields only. Conversions other than the
  // two expanded ones are passed on unchanged and skipped by both; a lone % at the end stays as it
  // is and is treated as plain text.
  std::string r;
  for (size_t i = 0; i < F.size(); ++i) {
    if (F[i] == '%' && i + 1 < F.size()) {
      const char c = F[++i];
      if (c == 'D') r += "%m/%d/%y";
      else if (c == 'F') r += "%Y-%m-%d";
      else r += std::string("%") + c;
    } else {
      r += F[i];
    }
  }
  return r;
}

}  // namespace

// Every known name in the order of the table, which groups them by format. COLORMAPITEM appears
// without the index that a caller appends. The list is built once, and the reference stays valid
// while the program runs.
const std::vector<std::string>& IEPropertyNames() {
  static const std::vector<std::string> v(std::begin(kNames), std::end(kNames));
  return v;
}

// The comparison is exact, so the name must already be upper case, as CleanName delivers it.
bool IEPropertyIsReadOnly(const std::string& UpperName) {
  for (const char* n : kReadOnly)
    if (UpperName == n) return true;
  return false;
}

// Writes the day in the user's short date format and leaves out the time of day. The value 45292
// under "%d/%m/%Y" gives "01/01/2024".
std::string IEDateToUserText(TDateTime Value) {
  // Beyond years 0..9999 (or not a number) there is no date to show.
  if (!std::isfinite(Value) || Value < -693593.0 || Value > 2958466.0) return {};
  int64_t y;
  unsigned m, d;
  CivilFromDays(kDelphiEpoch + (int64_t)std::floor(Value), y, m, d);
  const std::string f = ExpandDateFormat(IEUserLocale().ShortDateFormat);
  std::string r;
  char buf[16];
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%' || i + 1 >= f.size()) {
      r += f[i];
      continue;
    }
    switch (f[++i]) {
      case 'd': std::snprintf(buf, sizeof buf, "%02u", d); r += buf; break;
      case 'e': std::snprintf(buf, sizeof buf, "%2u", d); r += buf; break;
      case 'm': std::snprintf(buf, sizeof buf, "%02u", m); r += buf; break;
      case 'y': std::snprintf(buf, sizeof buf, "%02d", (int)(y % 100)); r += buf; break;
      case 'Y': r += std::to_string(y); break;
      case '%': r += '%'; break;
      default: break;
    }
  }
  return r;
}

// Reads a text by walking the same expanded format that IEDateToUserText writes with. Value is
// changed only when the whole text fits and names a real day.
bool IEUserTextToDate(const std::string& Text, TDateTime& Value) {
  const std::string f = ExpandDateFormat(IEUserLocale().ShortDateFormat);
  const std::string t = Trim(Text);
  size_t p = 0;
  // -1 marks a part not yet seen, so a format that lacks the day, month or year is refused by the
  // test after the loop.
  int64_t y = -1;
  int m = -1, d = -1;
  // Skips blanks, then takes at most MaxDigits digits and needs at least one. Fewer digits are
  // fine: "5/3/24" under "%d/%m/%y" is 5 March 2024. Skipping blanks also lets the padded day of
  // %e be read back.
  auto number = [&](int MaxDigits, int64_t& Out) {
    while (p < t.size() && t[p] == ' ') ++p;
    size_t n = 0;
    int64_t v = 0;
    while (p < t.size() && n < (size_t)MaxDigits && t[p] >= '0' && t[p] <= '9') v = v * 10 + (t[p++] - '0'), ++n;
    Out = v;
    return n > 0;
  };
  for (size_t i = 0; i < f.size(); ++i) {
    int64_t v = 0;
    if (f[i] == '%' && i + 1 < f.size()) {
      switch (f[++i]) {
        case 'd':
        case 'e': if (!number(2, v)) return false; d = (int)v; break;
        case 'm': if (!number(2, v)) return false; m = (int)v; break;
        case 'y':
          if (!number(2, v)) return false;
          y = v < 50 ? 2000 + v : 1900 + v;  // two-digit years: 1950..2049
          break;
        case 'Y': if (!number(4, v)) return false; y = v; break;
        case '%': if (p >= t.size() || t[p++] != '%') return false; break;
        default: break;
      }
    } else if (f[i] == ' ') {
      while (p < t.size() && t[p] == ' ') ++p;
    } else if (p >= t.size() || t[p++] != f[i]) {
      return false;
    }
  }
  // The text must end where the format ends, so trailing characters such as a time make it fail.
  if (p != t.size() || y < 0 || m < 1 || m > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gets its 29th day only in leap years: 29 February 2000 passes, 29 February 1900 does
  // not.
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
  Value = (double)(DaysFromCivil(y, (unsigned)m, (unsigned)d) - kDelphiEpoch);
  return true;
}

// The order of the tests matters: special names must be answered before WithField, which would
// give the plain field or find none. An unknown name yields the text "INVALID PROPERTY" rather
// than an exception.
std::string TIOParams::GetProperty(const std::string& Prop) {
  const std::string name = CleanName(Prop);
  // Tested before NameSet, because the index is part of the name and "COLORMAPITEM5" is not in the
  // table. Without a readable index entry 0 is meant.
  if (name.compare(0, 12, "COLORMAPITEM") == 0) {
    int n = 0;
    if (!TryStrToInt(name.substr(12), n)) n = 0;
    // An entry outside the map reads as the empty text.
    return n >= 0 && n < ColorMapCount() ? ColorText(fColorMap[(size_t)n]) : std::string();
  }
  if (NameSet().count(name) == 0) return "INVALID PROPERTY";
  if (name == "FILETYPESTR") return FileTypeStr();
  if (name == "IMAGEINFOSTR") return ImageInfoStr();
  if (name == "COLORMAPCOUNT") return IntToStr(ColorMapCount());
  // The flag belongs to the attached component, so without one, or when it keeps no such flag, the
  // answer is empty and neither "1" nor "0".
  if (name == "ABORTING")
    return fAttachedIO != nullptr && fAttachedIO->ParamsHasAborting() ? (fAttachedIO->ParamsAborting() ? "1" : "0")
                                                                       : "";
  if (name == "IMAGEINDEX") return IntToStr(ImageIndex());
  if (name == "IMAGECOUNT") return IntToStr(ImageCount());
  if (name == "TIFF_COMPRESSIONSTR") {
    static const char* const k[] = {"UNCOMPRESSED", "CCITT1D", "G3FAX1D", "G3FAX2D", "G4FAX", "LZW",
                                    "OLDJPEG",      "JPEG",    "PACKBITS", "ZIP",    "DEFLATE"};
    // The texts are indexed by the field's value, so their order must not change: 5 gives "LZW".
    // The bound keeps values past the list from reading outside it.
    return TIFF_Compression < std::size(k) ? k[TIFF_Compression] : "UNKNOWN";
  }
  if (name == "TIFF_PHOTOMETINTEPRETSTR") {
    static const char* const k[] = {"WB", "BW", "RGB", "RGBPAL", "TRANSPMASK", "CMYK", "YCBCR", "CIELAB"};
    return TIFF_PhotometInterpret < std::size(k) ? k[TIFF_PhotometInterpret] : "";
  }
  if (name == "IEN_GETTHUMBNAIL") return IEN_GetThumbnail ? "-1" : "0";
  if (name == "IEN_STOREBACKGROUND") return IEN_StoreBackground ? "-1" : "0";
  if (name == "EXIF_GPSLATITUDE") return DoubleText(EXIF_GPSLatitude());
  if (name == "EXIF_GPSLONGITUDE") return DoubleText(EXIF_GPSLongitude());
  if (name == "TGA_DATE") return IEDateToUserText(TGA_Date);
  if (name == "WIC_CODECINFONAME") return WIC_CodecInfo.Name;
  if (name == "WIC_CODECINFOAUTHOR") return WIC_CodecInfo.Author;
  if (name == "WIC_CODECINFOVERSION") return WIC_CodecInfo.Version;
  int i = 0;
  if (IndexedName(name, "EXIF_ISOSPEEDRATINGS", i)) return IntToStr(GetEXIF_ISOSpeedRatings(i));
  if (IndexedName(name, "EXIF_WHITEPOINT", i)) return DoubleText(GetEXIF_WhitePoint(i));
  if (IndexedName(name, "EXIF_YCBCRCOEFFICIENTS", i)) return DoubleText(GetEXIF_YCbCrCoefficients(i));
  std::string r;
  // FieldText runs inside the visit, where the field's type is known, and r carries the text out.
  // A listed name that matches no textual field ends in the line below.
  if (WithField(*this, name, [&](const auto& F) { r = FieldText(F); })) return r;
  return "INVALID PROPERTY";
}

// Follows the order of GetProperty, with the setters placed before the generic store. Nothing is
// reported back: unknown names, read-only names and indices outside the colour map leave the
// parameters unchanged.
void TIOParams::SetProperty(const std::string& Prop, const std::string& Value) {
  const std::string name = CleanName(Prop);
  const std::string v = WithoutControls(Value);
  if (name.compare(0, 12, "COLORMAPITEM") == 0) {
    int n = 0;
    if (!TryStrToInt(name.substr(12), n)) n = 0;
    if (n >= 0 && n < ColorMapCount()) fColorMap[(size_t)n] = ReadColor(v);  // outside the map: nothing
    return;
  }
  if (NameSet().count(name) == 0 || IEPropertyIsReadOnly(name)) return;
  if (name == "ABORTING") {
    if (fAttachedIO != nullptr && fAttachedIO->ParamsHasAborting()) fAttachedIO->ParamsSetAborting(ReadBool(v));
    return;
  }
  // Setters take the number after defaults are applied, so they also run for a text that did not
  // convert: "abc" for HEIGHT calls SetHeight(1).
  if (auto it = IntSetters().find(name); it != IntSetters().end()) return (this->*(it->second))(ReadInt(v, name));
  if (auto it = DoubleSetters().find(name); it != DoubleSetters().end())
    return (this->*(it->second))(ReadDouble(v, name));
  if (auto it = BoolSetters().find(name); it != BoolSetters().end()) return (this->*(it->second))(ReadBool(v));
  if (name == "XMP_INFO") return SetXMP_Info(v);
  if (name == "TGA_DATE") {
    TDateTime d = 0;
    // Unlike numbers, a date has no default: a text that does not fit the user's format keeps the
    // date already stored.
    if (IEUserTextToDate(v, d)) TGA_Date = d;
    return;
  }
  if (name == "WIC_CODECINFONAME") { WIC_CodecInfo.Name = v; return; }
  if (name == "WIC_CODECINFOAUTHOR") { WIC_CodecInfo.Author = v; return; }
  if (name == "WIC_CODECINFOVERSION") { WIC_CodecInfo.Version = v; return; }
  int i = 0;
  if (IndexedName(name, "EXIF_ISOSPEEDRATINGS", i)) return SetEXIF_ISOSpeedRatings(i, ReadInt(v, name));
  if (IndexedName(name, "EXIF_WHITEPOINT", i)) return SetEXIF_WhitePoint(i, ReadDouble(v, name));
  if (IndexedName(name, "EXIF_YCBCRCOEFFICIENTS", i)) return SetEXIF_YCbCrCoefficients(i, ReadDouble(v, name));
  // The type of the field found selects the conversion. The public name is passed on, not the
  // alias, since WriteDefault is keyed by it; when no field matches, nothing happens.
  WithField(*this, name, [&](auto& F) { SetFieldFromText(F, v, name); });
}
