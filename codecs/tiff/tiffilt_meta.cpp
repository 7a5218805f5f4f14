// TIFF reader: the page's metadata into TIOParams (EXIF, GPS and
// Interoperability values, user comment, maker note, IPTC, XMP, Photoshop
// blocks, annotation tags, ICC profile).
#include "codecs/tiff/tiffilt_meta.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "record/ietagshandler.h"
#include "codecs/tiff/tiffvalues.h"
#include "codecs/tiff/tiffilt.h"
#include "record/tifftags.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/ieicc.h"
#include "record/iemarkers.h"
#include "record/ieexifrawdirs.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/codepage.h"

namespace {

constexpr std::string_view kUnicodeCode("UNICODE\0", 8);
constexpr std::string_view kAsciiCode("ASCII\0\0\0", 8);
constexpr std::string_view kJisCode("JIS\0\0\0\0\0", 8);
constexpr std::string_view kUndefinedCode("\0\0\0\0\0\0\0\0", 8);

// The entries of each directory the record has fields for (or that must not
// travel: pointers and the maker-note offset a rewrite invalidates). A
// writer's padding row (0xEA1C) travels as stored, as any unknown row.
constexpr uint16_t kExifKnown[] = {
    ExifTag::ExposureTime, ExifTag::FNumber, ExifTag::ExposureProgram, ExifTag::ISOSpeedRatings,
    ExifTag::ExifVersion, ExifTag::DateTimeOriginal, ExifTag::DateTimeDigitized, ExifTag::CompressedBitsPerPixel,
    ExifTag::ShutterSpeedValue, ExifTag::ApertureValue, ExifTag::BrightnessValue, ExifTag::ExposureBiasValue,
    ExifTag::MaxApertureValue, ExifTag::SubjectDistance, ExifTag::MeteringMode, ExifTag::LightSource, ExifTag::Flash,
    ExifTag::FocalLength, ExifTag::SubjectArea, ExifTag::MakerNote, ExifTag::UserComment, ExifTag::SubsecTime,
    ExifTag::SubsecTimeOriginal, ExifTag::SubsecTimeDigitized, ExifTag::FlashPixVersion, ExifTag::ColorSpace,
    ExifTag::PixelXDimension, ExifTag::PixelYDimension, ExifTag::RelatedSoundFile, ExifTag::FocalPlaneXResolution,
    ExifTag::FocalPlaneYResolution, ExifTag::FocalPlaneResolutionUnit, ExifTag::SubjectLocation,
    ExifTag::ExposureIndex, ExifTag::SensingMethod, ExifTag::FileSource, ExifTag::SceneType, ExifTag::ExposureMode,
    ExifTag::WhiteBalance, ExifTag::DigitalZoomRatio, ExifTag::FocalLengthIn35mmFilm, ExifTag::SceneCaptureType,
    ExifTag::GainControl, ExifTag::Contrast, ExifTag::Saturation, ExifTag::Sharpness, ExifTag::SubjectDistanceRange,
    ExifTag::ImageUniqueID, ExifTag::CameraOwnerName, ExifTag::BodySerialNumber, ExifTag::LensMake,
    ExifTag::LensModel, ExifTag::LensSerialNumber, ExifTag::Gamma, TiffTag::InteroperabilityIFD,
    0xEA1D /* maker-note offset shift */};
constexpr uint16_t kInteropKnown[] = {InteropTag::InteropIndex, InteropTag::InteropVersion};

// Entries of a page's own directory that are not carried as page entries:
// those the record has fields for, and those that describe the coding and
// layout of the samples, which a save writes anew for its own coding
// (offsets, byte counts, strips and tiles, sample ranges and inks, the fax,
// JPEG and YCbCr tables, transfer and halftone tables), or whose values point
// into the file (sub-directories, DNG private data) or describe camera raw
// data (the CFA and DNG rows: the page written is a picture, not raw data).
bool KnownPageTag(uint16_t Tag) {
  // Of the baseline and extension range, these describe the page only:
  // HostComputer, TargetPrinter and the clipping path with its units.
  constexpr uint16_t kPageOnly[] = {316, 337, 343, 344, 345};
  if (std::find(std::begin(kPageOnly), std::end(kPageOnly), Tag) != std::end(kPageOnly)) return false;
  if ((Tag >= 254 && Tag <= 347) || (Tag >= 400 && Tag <= 403) || (Tag >= 512 && Tag <= 532)) return true;
  if ((Tag >= 0x9C9B && Tag <= 0x9C9F) || (Tag >= 32995 && Tag <= 32998) || Tag == 33421 || Tag == 33422) return true;
  if ((Tag >= 50706 && Tag <= 51200) || (Tag >= 52525 && Tag <= 52600)) return true;
  constexpr uint16_t kFields[] = {TiffTag::XMP,        TiffTag::Rating,         TiffTag::ImagingAnnotation,
                                  TiffTag::Copyright,  TiffTag::IPTC,           TiffTag::Photoshop,
                                  TiffTag::ExifIFD,    TiffTag::ICCProfile,     TiffTag::GPSIFD,
                                  TiffTag::TIFFEPStandardID, TiffTag::ImageSourceData, TiffTag::InteroperabilityIFD,
                                  0xEA1D /* maker-note offset shift */};
  if (std::find(std::begin(kFields), std::end(kFields), Tag) != std::end(kFields)) return true;
  return (int32_t)Tag == IEGetGlobalSettings().ObjectsTIFFTag;
}

// An EXIF block's IFD0: the page's rows and the EXIF rows a block without
// an EXIF directory holds there (read into their fields).
bool KnownMainTag(uint16_t Tag) {
  return KnownPageTag(Tag) || std::find(std::begin(kExifKnown), std::end(kExifKnown), Tag) != std::end(kExifKnown);
}

bool KnownGpsTag(uint16_t Tag) { return Tag <= GpsTag::GPSDestDistance || Tag == GpsTag::GPSDateStamp; }

int32_t ToInt(int64_t V) { return (int32_t)std::clamp<int64_t>(V, INT32_MIN, INT32_MAX); }

// Reads the metadata blocks of one page; Total counts their bytes against
// the limits record.
class TMetaReader {
public:
  TMetaReader(TTIFFReaderContext& Ctx, TIOParams& P, TProgressRec& Progress, bool Page)
      : C(Ctx), P(P), Progress(Progress), Page(Page) {}

  void Run();

private:
  // The value bytes of a tag: Count elements of the tag's type (ByType), or
  // Count bytes whatever the type. Empty when absent, when the data lie
  // outside the stream, or when the block exceeds the limits (a warning).
  std::vector<uint8_t> Block(const TIETIFFIFDReader& D, uint16_t Tag, bool ByType, const char* What);
  std::string Text(const TIETIFFIFDReader& D, uint16_t Tag) { return D.ReadString(Tag, true); }
  std::string WideText(const TIETIFFIFDReader& D, uint16_t Tag) { return Utf16ToUtf8(D.ReadWideString(Tag)); }
  // Element Idx of a number tag; Def when the tag is absent or holds fewer
  // elements (an array of three leaves the fourth absent, not 0).
  static bool HasElement(const TIETIFFIFDReader& D, uint16_t Tag, int Idx) {
    const int t = D.FindTAG(Tag);
    return t >= 0 && Idx < D.GetDataNum(t);
  }
  int32_t Int(const TIETIFFIFDReader& D, uint16_t Tag, int64_t Def, int Idx = 0) {
    return HasElement(D, Tag, Idx) ? ToInt(D.ReadInteger(Tag, Idx, Def)) : ToInt(Def);
  }
  double Rat(const TIETIFFIFDReader& D, uint16_t Tag, double Def, int Idx = 0) {
    return HasElement(D, Tag, Idx) ? D.ReadRational(Tag, Idx, Def) : Def;
  }
  // The limits record's check of one more block; a block beyond it is left
  // out with a warning (the page still loads).
  bool Fits(const char* What, int64_t Size) {
    std::atomic<bool> scratchFlag{false};
    TProgressRec scratch = TProgressRec::Silent(&scratchFlag);
    if (IECheckMetadata(scratch, "TIFF", What, Size, Total)) return true;
    IEWarn(Progress, scratch.Reason + "; the block is left out");
    return false;
  }
  // A parser of a metadata block that raises costs only that block.
  template <class F>
  void Guarded(const char* What, F&& Parse);

  void ReadTiffIptc();
  void ReadTiffXmp();
  void ReadPhotoshopBlocks();
  void ReadTiffImagingAnnot();
  void ReadTiffObjectsAnnot();
  void ReadTiffIccProfile();
  void ReadMainExifValues();
  void ReadExifValues();
  void ReadExifUserComment();
  void ReadExifMakerNote();
  void ReadGpsValues();
  void ReadInteropValues();
  void ReadRawTags(const TIETIFFIFDReader& D, TIEExifRawDir Dir, bool (*Known)(uint16_t));
  void ReadStoredTags(const TIETIFFIFDReader& D, TIEExifRawDir Dir, bool (*Known)(uint16_t));
  void ReadEmptyInteropIndex();

  TTIFFReaderContext& C;
  TIOParams& P;
  TProgressRec& Progress;
  const bool Page;
  int64_t Total = 0;
};

template <class F>
void TMetaReader::Guarded(const char* What, F&& Parse) {
  try {
    Parse();
  } catch (const std::exception& e) {
    IEWarnF(Progress, "TIFF: the %s block could not be read (%s); it is left out", What, e.what());
  }
}

std::vector<uint8_t> TMetaReader::Block(const TIETIFFIFDReader& D, uint16_t Tag, bool ByType, const char* What) {
  std::vector<uint8_t> out;
  const int t = D.FindTAG(Tag);
  if (t < 0 || D.Stream == nullptr) return out;
  const int64_t num = D.GetDataNum(t);
  const int64_t stored = D.GetDataLengthInBytes(t);
  const int64_t len = ByType ? stored : num;
  if (len <= 0) return out;
  if (stored <= D.DataPosSize) {
    // The value field holds the data (as the file had them).
    const uint64_t v = (uint64_t)D.GetDataPos(t);
    for (int64_t i = 0; i < std::min<int64_t>(len, 8); ++i) out.push_back((uint8_t)(v >> (8 * i)));
    return out;
  }
  // A count the file cannot hold is a damaged entry, not a large block: it
  // is not charged against the limits of the other blocks.
  const int64_t pos = D.StreamBase + D.GetDataPos(t);
  const int64_t size = D.Stream->Size();
  if (D.GetDataPos(t) < 0 || pos < 0 || pos > size || len > size - pos) {
    IEWarnEndF(Progress, "TIFF: the %s block (%lld bytes at %lld) lies outside the file; it is left out", What,
               (long long)len, (long long)pos);
    return out;
  }
  if (!Fits(What, len)) return out;
  out.resize((size_t)len);
  D.Stream->Seek(pos, soBeginning);
  if (D.Stream->Read(out.data(), len) != len) out.clear();
  return out;
}

void TMetaReader::ReadTiffIptc() {
  P.IPTC_Info.Clear();
  // The IPTC tag is read whole by its type's size (some writers type it LONG).
  std::vector<uint8_t> b = Block(C.MainIFD, TiffTag::IPTC, true, "IPTC");
  if (!b.empty())
    Guarded("IPTC", [&] {
      if (!P.IPTC_Info.LoadFromStandardBuffer(b.data(), (int32_t)b.size())) P.IPTC_Info.Clear();
    });
}

void TMetaReader::ReadTiffXmp() {
  P.SetXMP_Info("");
  const int t = C.MainIFD.FindTAG(TiffTag::XMP);
  if (t < 0) return;
  const uint16_t type = C.MainIFD.GetDataType(t);
  if (type != ttByte && type != ttUndefined) return;
  const std::vector<uint8_t> b = Block(C.MainIFD, TiffTag::XMP, false, "XMP");
  if (b.empty()) return;
  std::string Packet(b.begin(), b.end());
  // A damaged packet is kept as stored (a save carries it), and said.
  if (const std::string Why = IEXmpPacketFault(Packet); !Why.empty())
    IEWarnF(Progress, "TIFF: the XMP packet of the page (%zu bytes) is damaged (%s); it is kept as stored, but what "
            "it says may be wrong or unreadable", b.size(), Why.c_str());
  P.SetXMP_Info(Packet);
}

void TMetaReader::ReadPhotoshopBlocks() {
  P.TIFF_PhotoshopImageResources = Block(C.MainIFD, TiffTag::Photoshop, false, "Photoshop resources");
  P.TIFF_PhotoshopImageSourceData = Block(C.MainIFD, TiffTag::ImageSourceData, false, "Photoshop image source data");
}

void TMetaReader::ReadTiffImagingAnnot() {
  std::vector<uint8_t> b = Block(C.MainIFD, TiffTag::ImagingAnnotation, false, "imaging annotation");
  if (!b.empty()) P.ImagingAnnot().LoadFromStandardBuffer(b.data(), (int32_t)b.size());
}

void TMetaReader::ReadTiffObjectsAnnot() {
  const int32_t tag = IEGetGlobalSettings().ObjectsTIFFTag;
  if (tag <= 0 || tag > 65535) return;
  std::vector<uint8_t> b = Block(C.MainIFD, (uint16_t)tag, false, "annotation objects");
  if (!b.empty()) Guarded("annotation objects", [&] { P.DerorIrAnnot.LoadFromBuffer(b.data(), (int32_t)b.size()); });
}

void TMetaReader::ReadTiffIccProfile() {
  std::vector<uint8_t> b = Block(C.MainIFD, TiffTag::ICCProfile, false, "ICC profile");
  if (!b.empty())
    Guarded("ICC profile", [&] {
      TIEICC& icc = P.InputICCProfile();
      icc.LoadFromBuffer(b.data(), (int32_t)b.size());
      if (!icc.IsValid()) {
        icc.Clear();
        IEWarn(Progress, "TIFF: the ICC profile of the page cannot be opened; it is left out");
      }
    });
}

void TMetaReader::ReadMainExifValues() {
  const TIETIFFIFDReader& m = C.MainIFD;
  P.EXIF_ImageDescription = Text(m, TiffTag::ImageDescription);
  P.EXIF_Make = Text(m, TiffTag::Make);
  P.EXIF_Model = Text(m, TiffTag::Model);
  P.EXIF_DateTime = Text(m, TiffTag::DateTime);
  P.EXIF_Software = C.Software;
  P.EXIF_XPRating = Int(m, TiffTag::Rating, -1);
  P.EXIF_XPTitle = WideText(m, TiffTag::XPTitle);
  P.EXIF_XPComment = WideText(m, TiffTag::XPComment);
  P.EXIF_XPAuthor = WideText(m, TiffTag::XPAuthor);
  P.EXIF_XPKeywords = WideText(m, TiffTag::XPKeywords);
  P.EXIF_XPSubject = WideText(m, TiffTag::XPSubject);
  P.EXIF_Artist = Text(m, TiffTag::Artist);
  for (int i = 0; i < 2; ++i) P.SetEXIF_WhitePoint(i, Rat(m, TiffTag::WhitePoint, -1, i));
  P.EXIF_YCbCrPositioning = Int(m, TiffTag::YCbCrPositioning, -1);
  for (int i = 0; i < 6; ++i) P.SetEXIF_PrimaryChromaticities(i, Rat(m, TiffTag::PrimaryChromaticities, -1, i));
  for (int i = 0; i < 3; ++i) P.SetEXIF_YCbCrCoefficients(i, Rat(m, TiffTag::YCbCrCoefficients, -1, i));
  for (int i = 0; i < 6; ++i) P.SetEXIF_ReferenceBlackWhite(i, Rat(m, TiffTag::ReferenceBlackWhite, -1, i));
  P.EXIF_Copyright = Text(m, TiffTag::Copyright);
}

void TMetaReader::ReadExifValues() {
  const TIETIFFIFDReader& e = C.ExifIFD;
  P.SetEXIF_ExposureTime(Rat(e, ExifTag::ExposureTime, -1));
  P.SetEXIF_FNumber(Rat(e, ExifTag::FNumber, -1));
  P.SetEXIF_ExposureProgram(Int(e, ExifTag::ExposureProgram, -1));
  for (int i = 0; i < 2; ++i) P.SetEXIF_ISOSpeedRatings(i, Int(e, ExifTag::ISOSpeedRatings, 0, i));
  P.EXIF_ExifVersion = Text(e, ExifTag::ExifVersion);
  P.EXIF_DateTimeOriginal = Text(e, ExifTag::DateTimeOriginal);
  P.EXIF_DateTimeDigitized = Text(e, ExifTag::DateTimeDigitized);
  P.SetEXIF_CompressedBitsPerPixel(Rat(e, ExifTag::CompressedBitsPerPixel, 0));
  // A shutter speed of -1 (2 seconds) is a value: absent is the APEX absent value.
  P.SetEXIF_ShutterSpeedValue(Rat(e, ExifTag::ShutterSpeedValue, -1000));
  P.SetEXIF_ApertureValue(Rat(e, ExifTag::ApertureValue, -1));
  P.SetEXIF_BrightnessValue(Rat(e, ExifTag::BrightnessValue, -1000));
  P.SetEXIF_ExposureBiasValue(Rat(e, ExifTag::ExposureBiasValue, -1000));
  P.SetEXIF_MaxApertureValue(Rat(e, ExifTag::MaxApertureValue, -1000));
  P.SetEXIF_SubjectDistance(Rat(e, ExifTag::SubjectDistance, -1));
  P.SetEXIF_MeteringMode(Int(e, ExifTag::MeteringMode, -1));
  P.SetEXIF_LightSource(Int(e, ExifTag::LightSource, -1));
  P.SetEXIF_Flash(Int(e, ExifTag::Flash, -1));
  P.SetEXIF_FocalLength(Rat(e, ExifTag::FocalLength, -1));
  P.EXIF_SubsecTime = Text(e, ExifTag::SubsecTime);
  P.EXIF_SubsecTimeOriginal = Text(e, ExifTag::SubsecTimeOriginal);
  P.EXIF_SubsecTimeDigitized = Text(e, ExifTag::SubsecTimeDigitized);
  P.EXIF_FlashPixVersion = Text(e, ExifTag::FlashPixVersion);
  P.SetEXIF_ColorSpace(Int(e, ExifTag::ColorSpace, -1));
  P.SetEXIF_ExifImageWidth(Int(e, ExifTag::PixelXDimension, 0));
  P.SetEXIF_ExifImageHeight(Int(e, ExifTag::PixelYDimension, 0));
  P.EXIF_RelatedSoundFile = Text(e, ExifTag::RelatedSoundFile);
  P.SetEXIF_FocalPlaneXResolution(Rat(e, ExifTag::FocalPlaneXResolution, -1));
  P.SetEXIF_FocalPlaneYResolution(Rat(e, ExifTag::FocalPlaneYResolution, -1));
  P.SetEXIF_FocalPlaneResolutionUnit(Int(e, ExifTag::FocalPlaneResolutionUnit, -1));
  P.SetEXIF_ExposureIndex(Rat(e, ExifTag::ExposureIndex, -1));
  P.SetEXIF_SensingMethod(Int(e, ExifTag::SensingMethod, -1));
  P.SetEXIF_FileSource(Int(e, ExifTag::FileSource, -1));
  P.SetEXIF_SceneType(Int(e, ExifTag::SceneType, -1));
  P.EXIF_ExposureMode = Int(e, ExifTag::ExposureMode, -1);
  P.EXIF_WhiteBalance = Int(e, ExifTag::WhiteBalance, -1);
  P.EXIF_DigitalZoomRatio = Rat(e, ExifTag::DigitalZoomRatio, -1);
  P.EXIF_FocalLengthIn35mmFilm = Int(e, ExifTag::FocalLengthIn35mmFilm, -1);
  P.EXIF_SceneCaptureType = Int(e, ExifTag::SceneCaptureType, -1);
  P.EXIF_GainControl = Int(e, ExifTag::GainControl, -1);
  P.EXIF_Contrast = Int(e, ExifTag::Contrast, -1);
  P.EXIF_Saturation = Int(e, ExifTag::Saturation, -1);
  P.EXIF_Sharpness = Int(e, ExifTag::Sharpness, -1);
  P.EXIF_SubjectDistanceRange = Int(e, ExifTag::SubjectDistanceRange, -1);
  P.EXIF_ImageUniqueID = Text(e, ExifTag::ImageUniqueID);
  P.EXIF_CameraOwnerName = Text(e, ExifTag::CameraOwnerName);
  P.EXIF_BodySerialNumber = Text(e, ExifTag::BodySerialNumber);
  P.EXIF_LensMake = Text(e, ExifTag::LensMake);
  P.EXIF_LensModel = Text(e, ExifTag::LensModel);
  P.EXIF_LensSerialNumber = Text(e, ExifTag::LensSerialNumber);
  P.SetEXIF_Gamma(Rat(e, ExifTag::Gamma, -1));
  // SubjectArea belongs to the EXIF directory, where it is written; files
  // that carry it in the page directory are read too.
  const TIETIFFIFDReader& area = e.FindTAG(ExifTag::SubjectArea) >= 0 ? e : C.MainIFD;
  for (int i = 0; i < 4; ++i) P.SetEXIF_SubjectArea(i, Int(area, ExifTag::SubjectArea, -1, i));
  P.SetEXIF_SubjectLocationX(Int(e, ExifTag::SubjectLocation, -1, 0));
  P.SetEXIF_SubjectLocationY(Int(e, ExifTag::SubjectLocation, -1, 1));
}

// 8-bit comment text: UTF-8 as it is, anything else as the system code page.
std::string CommentText(const std::string& Bytes) {
  std::string s = Bytes;
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return IsValidUtf8(s) ? s : AnsiToUtf8(s);
}

void TMetaReader::ReadExifUserComment() {
  std::vector<uint8_t> b = Block(C.ExifIFD, ExifTag::UserComment, false, "user comment");
  const std::string s(b.begin(), b.end());
  if (s.size() < 9) {
    P.EXIF_UserCommentCode = kUnicodeCode;
    P.EXIF_UserComment.clear();
    return;
  }
  P.EXIF_UserCommentCode = s.substr(0, 8);
  const std::string rest = s.substr(8);
  if (P.EXIF_UserCommentCode == kUnicodeCode) {
    // UTF-16 in the file's byte order unless a byte-order mark says otherwise;
    // an odd last byte is a character with a zero high byte.
    std::string u = rest;
    if (u.size() & 1) u.push_back('\0');
    bool big = !C.LittleEndian;
    if (u.size() >= 2 && (uint8_t)u[0] == 0xFE && (uint8_t)u[1] == 0xFF) big = true, u.erase(0, 2);
    else if (u.size() >= 2 && (uint8_t)u[0] == 0xFF && (uint8_t)u[1] == 0xFE) big = false, u.erase(0, 2);
    // The terminator some writers add is not part of the text.
    while (u.size() >= 2 && u[u.size() - 1] == '\0' && u[u.size() - 2] == '\0') u.resize(u.size() - 2);
    P.EXIF_UserComment = Utf16BytesToUtf8(u, big);
  } else if (P.EXIF_UserCommentCode == kAsciiCode || P.EXIF_UserCommentCode == kJisCode ||
             P.EXIF_UserCommentCode == kUndefinedCode) {
    P.EXIF_UserComment = CommentText(rest);
  } else {
    P.EXIF_UserCommentCode = kUndefinedCode;
    P.EXIF_UserComment = CommentText(s);
  }
}

void TMetaReader::ReadExifMakerNote() {
  TIETagsHandler& note = P.EXIF_MakerNote;
  note.Clear();
  const TIEEXIFMakerNotesHandling mode = IEGetGlobalSettings().EXIFMakerNotesHandling;
  if (mode == iemhDiscard) return;
  const TIETIFFIFDReader& e = C.ExifIFD;
  const int t = e.FindTAG(ExifTag::MakerNote);
  if (t < 0 || e.Stream == nullptr) return;
  const int64_t n = e.GetDataNum(t);
  const int64_t pos = e.StreamBase + e.GetDataPos(t);
  // A note that fits the value field holds no directory.
  if (n <= 4 || n > INT32_MAX || pos < 0 || pos > e.Stream->Size() || n > e.Stream->Size() - pos) return;
  if (!Fits("maker note", n)) return;
  Guarded("maker note", [&] {
    e.Stream->Seek(pos, soBeginning);
    if (mode == iemhMaintainRawOnly)
      note.ReadFromStreamUnparse(*e.Stream, (int32_t)n);
    else
      note.ReadFromStream(*e.Stream, (int32_t)n, e.LittleEndian, e.StreamBase, mode == iemhDecodeOrDiscardRaw);
    // Values the note keeps outside itself travel with it.
    note.ReadUnparsedSpan(*e.Stream, e.StreamBase);
  });
}

void TMetaReader::ReadGpsValues() {
  const TIETIFFIFDReader& g = C.GpsIFD;
  if (g.NumTags <= 0) return;
  // A GPS directory is EXIF data also without an EXIF directory beside it.
  P.EXIF_HasEXIFData = true;
  // Degrees are read signed (as they always were), minutes and seconds unsigned.
  auto dms = [&](uint16_t Tag, double& D, double& M, double& S) {
    D = Rat(g, Tag, 0, 0);
    M = HasElement(g, Tag, 1) ? g.ReadURational(Tag, 1, 0) : 0;
    S = HasElement(g, Tag, 2) ? g.ReadURational(Tag, 2, 0) : 0;
  };
  {
    // Four bytes, zeros included (2.3.0.0): read as numbers, not as a text
    // that ends at the first zero. A directory without a version leaves it
    // empty, so a rewrite neither adds one nor takes it for a change.
    std::string v;
    for (int i = 0; i < 4 && HasElement(g, GpsTag::GPSVersionID, i); ++i)
      v += (char)(uint8_t)Int(g, GpsTag::GPSVersionID, 0, i);
    P.EXIF_GPSVersionID = v.empty() ? std::string() : GpsVersionToStr(v);
  }
  P.EXIF_GPSLatitudeRef = Text(g, GpsTag::GPSLatitudeRef);
  dms(GpsTag::GPSLatitude, P.EXIF_GPSLatitudeDegrees, P.EXIF_GPSLatitudeMinutes, P.EXIF_GPSLatitudeSeconds);
  P.EXIF_GPSLongitudeRef = Text(g, GpsTag::GPSLongitudeRef);
  dms(GpsTag::GPSLongitude, P.EXIF_GPSLongitudeDegrees, P.EXIF_GPSLongitudeMinutes, P.EXIF_GPSLongitudeSeconds);
  // No reference means no altitude (not one of 0 above sea level).
  P.EXIF_GPSAltitudeRef =
      g.FindTAG(GpsTag::GPSAltitudeRef) >= 0 ? std::to_string(Int(g, GpsTag::GPSAltitudeRef, 0)) : "";
  P.EXIF_GPSAltitude = Rat(g, GpsTag::GPSAltitude, 0);
  P.EXIF_GPSTimeStampHour = Rat(g, GpsTag::GPSTimeStamp, 0, 0);
  P.EXIF_GPSTimeStampMinute = Rat(g, GpsTag::GPSTimeStamp, 0, 1);
  P.EXIF_GPSTimeStampSecond = Rat(g, GpsTag::GPSTimeStamp, 0, 2);
  P.EXIF_GPSSatellites = Text(g, GpsTag::GPSSatellites);
  P.EXIF_GPSStatus = Text(g, GpsTag::GPSStatus);
  P.EXIF_GPSMeasureMode = Text(g, GpsTag::GPSMeasureMode);
  P.EXIF_GPSDOP = Rat(g, GpsTag::GPSDOP, 0);
  P.EXIF_GPSSpeedRef = Text(g, GpsTag::GPSSpeedRef);
  P.EXIF_GPSSpeed = Rat(g, GpsTag::GPSSpeed, 0);
  P.EXIF_GPSTrackRef = Text(g, GpsTag::GPSTrackRef);
  P.EXIF_GPSTrack = Rat(g, GpsTag::GPSTrack, 0);
  P.EXIF_GPSImgDirectionRef = Text(g, GpsTag::GPSImgDirectionRef);
  P.EXIF_GPSImgDirection = Rat(g, GpsTag::GPSImgDirection, 0);
  P.EXIF_GPSMapDatum = Text(g, GpsTag::GPSMapDatum);
  P.EXIF_GPSDestLatitudeRef = Text(g, GpsTag::GPSDestLatitudeRef);
  dms(GpsTag::GPSDestLatitude, P.EXIF_GPSDestLatitudeDegrees, P.EXIF_GPSDestLatitudeMinutes,
      P.EXIF_GPSDestLatitudeSeconds);
  P.EXIF_GPSDestLongitudeRef = Text(g, GpsTag::GPSDestLongitudeRef);
  dms(GpsTag::GPSDestLongitude, P.EXIF_GPSDestLongitudeDegrees, P.EXIF_GPSDestLongitudeMinutes,
      P.EXIF_GPSDestLongitudeSeconds);
  P.EXIF_GPSDestBearingRef = Text(g, GpsTag::GPSDestBearingRef);
  P.EXIF_GPSDestBearing = Rat(g, GpsTag::GPSDestBearing, 0);
  P.EXIF_GPSDestDistanceRef = Text(g, GpsTag::GPSDestDistanceRef);
  P.EXIF_GPSDestDistance = Rat(g, GpsTag::GPSDestDistance, 0);
  P.EXIF_GPSDateStamp = Text(g, GpsTag::GPSDateStamp);
  // The rows a writer tells from absent ones by their presence.
  for (uint16_t Tag : {GpsTag::GPSLatitudeRef, GpsTag::GPSLatitude, GpsTag::GPSLongitudeRef, GpsTag::GPSLongitude,
                       GpsTag::GPSAltitudeRef, GpsTag::GPSAltitude, GpsTag::GPSTimeStamp, GpsTag::GPSDestLatitudeRef,
                       GpsTag::GPSDestLatitude, GpsTag::GPSDestLongitudeRef, GpsTag::GPSDestLongitude,
                       GpsTag::GPSDateStamp})
    if (g.FindTAG(Tag) >= 0) P.MarkExifTag(GpsTag::Listed(Tag));
  P.AdjustGPSCoordinates();
}

void TMetaReader::ReadInteropValues() {
  P.EXIF_InteropIndex = Text(C.InteropIFD, InteropTag::InteropIndex);
  P.EXIF_InteropVersion = Text(C.InteropIFD, InteropTag::InteropVersion);
}

// An empty index has no field value to tell it from none: the entry is kept
// as read, so a save writes the directory and the entry as they were.
void TMetaReader::ReadEmptyInteropIndex() {
  const TIETIFFIFDReader& D = C.InteropIFD;
  const int t = D.FindTAG(InteropTag::InteropIndex);
  if (t < 0 || D.Stream == nullptr || !P.EXIF_InteropIndex.empty() || D.GetDataType(t) != ttAscii) return;
  const int64_t Count = D.GetDataNum(t);
  if (Count <= 0 || Count > 4) return;  // an empty text, inline
  std::vector<uint8_t> V = D.ReadValueLE(t);
  if (!V.empty()) P.EXIF_RawTags.push_back({TIEExifRawDir::Interop, InteropTag::InteropIndex, ttAscii, (uint32_t)Count, std::move(V)});
}

// Entries the record has no field for, kept as read (sub-directories and
// values the limits refuse are left out). An entry of a type TIFF does not
// define is kept without its value, whose size cannot be known: a writer
// leaves it out and says so.
void TMetaReader::ReadRawTags(const TIETIFFIFDReader& D, TIEExifRawDir Dir, bool (*Known)(uint16_t)) {
  for (int t = 0; t < D.NumTags && D.Stream != nullptr; ++t) {
    const uint16_t Tag = D.GetTagId(t), Type = D.GetDataType(t);
    const int64_t Count = D.GetDataNum(t);
    if (Known(Tag) || IsExifStructureTag(Tag) || Count <= 0 || Count > INT32_MAX) continue;
    if (Type < ttByte || Type > ttDouble) {
      P.EXIF_RawTags.push_back({Dir, Tag, Type, (uint32_t)Count, {}});
      continue;
    }
    if (D.GetDataLengthInBytes(t) > 4 && !Fits("EXIF entry", D.GetDataLengthInBytes(t))) continue;
    std::vector<uint8_t> V = D.ReadValueLE(t);
    if (!V.empty()) P.EXIF_RawTags.push_back({Dir, Tag, Type, (uint32_t)Count, std::move(V)});
  }
}

// Whether the writer gives back Bytes (Count elements of Type) from the
// value the reader makes of them: a text of no zero inside, closed by one
// zero; fractions over 1.
bool WriterRepeats(uint16_t Type, uint32_t Count, const std::vector<uint8_t>& Bytes) {
  if (Type == ttAscii) {
    const auto Zero = std::find(Bytes.begin(), Bytes.end(), uint8_t(0));
    return Count >= 2 && Zero == Bytes.end() - 1;
  }
  for (size_t i = 0; i + 8 <= Bytes.size(); i += 8)
    if (IEGetLE32(&Bytes[i + 4]) != 1 || IEGetLE32(&Bytes[i]) > uint32_t(INT32_MAX)) return false;
  return true;
}

// The texts and fractions of the entries the record has fields for, as the
// file stored them where the writer would store them otherwise (a blank
// description, minutes over 100, seconds over 262144, a text padded with
// blanks): the writer keeps these bytes while the field reads the same.
void TMetaReader::ReadStoredTags(const TIETIFFIFDReader& D, TIEExifRawDir Dir, bool (*Known)(uint16_t)) {
  for (int t = 0; t < D.NumTags && D.Stream != nullptr; ++t) {
    const uint16_t Tag = D.GetTagId(t), Type = D.GetDataType(t);
    const int64_t Count = D.GetDataNum(t);
    if (!Known(Tag) || IsExifStructureTag(Tag) || Count <= 0 || Count > 4096) continue;
    // Resolutions some writers store as whole numbers (SHORT, LONG, SLONG)
    // where the writer writes fractions; a blank user comment a camera
    // reserves room with.
    const bool WholeResolution = (Tag == TiffTag::XResolution || Tag == TiffTag::YResolution ||
                                  Tag == ExifTag::FocalPlaneXResolution || Tag == ExifTag::FocalPlaneYResolution) &&
                                 (Type == ttShort || Type == ttLong || Type == ttSLong);
    const bool BlankComment = Tag == ExifTag::UserComment && Type == ttUndefined;
    if (Type != ttAscii && Type != ttRational && Type != ttSRational && !WholeResolution && !BlankComment) continue;
    if (D.FindTAG(Tag) != t) continue;  // the reader takes the first of a repeated row
    std::vector<uint8_t> V = D.ReadValueLE(t);
    if (V.empty() || V.size() != size_t(D.GetDataLengthInBytes(t))) continue;
    if (BlankComment ? !std::all_of(V.begin(), V.end(), [](uint8_t C) { return C == 0 || C == ' '; })
                     : !WholeResolution && WriterRepeats(Type, uint32_t(Count), V))
      continue;
    P.EXIF_RawTags.push_back({IEAsStored(Dir), Tag, Type, (uint32_t)Count, std::move(V)});
  }
}

void TMetaReader::Run() {
  if (P.GetMetaData) {
    ReadTiffIptc();
    ReadTiffXmp();
  }
  ReadPhotoshopBlocks();
  ReadTiffImagingAnnot();
  ReadTiffObjectsAnnot();
  ReadTiffIccProfile();
  ReadMainExifValues();
  ReadExifValues();
  ReadExifUserComment();
  ReadExifMakerNote();
  ReadGpsValues();
  ReadInteropValues();
  P.EXIF_RawTags.clear();
  // Without an EXIF directory the EXIF values are read from the page's own
  // directory; its other tags are the page's, not EXIF entries to carry.
  if (C.MainIFD.ReadInteger(TiffTag::ExifIFD, 0, 0) > 0)
    ReadRawTags(C.ExifIFD, TIEExifRawDir::Exif, [](uint16_t T) {
      return std::find(std::begin(kExifKnown), std::end(kExifKnown), T) != std::end(kExifKnown);
    });
  ReadRawTags(C.GpsIFD, TIEExifRawDir::Gps, KnownGpsTag);
  P.TIFF_PageTagsWidth = P.TIFF_PageTagsHeight = 0;
  if (Page) {
    ReadRawTags(C.MainIFD, TIEExifRawDir::Page, KnownPageTag);
    P.TIFF_PageTagsWidth = C.ImageWidth;
    P.TIFF_PageTagsHeight = C.ImageHeight;
  }
  ReadRawTags(C.InteropIFD, TIEExifRawDir::Interop, [](uint16_t T) {
    return std::find(std::begin(kInteropKnown), std::end(kInteropKnown), T) != std::end(kInteropKnown);
  });
  ReadEmptyInteropIndex();
  // An EXIF block's IFD0 (a JPEG's) holds no page: its rows of no field
  // (PrintIM, a writer's padding) travel with the EXIF data.
  if (!Page) ReadRawTags(C.MainIFD, kIERawDirMain, KnownMainTag);
  ReadStoredTags(C.MainIFD, kIERawDirMain, KnownMainTag);
  if (C.MainIFD.ReadInteger(TiffTag::ExifIFD, 0, 0) > 0)
    ReadStoredTags(C.ExifIFD, TIEExifRawDir::Exif, [](uint16_t T) {
      return std::find(std::begin(kExifKnown), std::end(kExifKnown), T) != std::end(kExifKnown);
    });
  ReadStoredTags(C.GpsIFD, TIEExifRawDir::Gps, KnownGpsTag);
  ReadStoredTags(C.InteropIFD, TIEExifRawDir::Interop, [](uint16_t T) {
    return std::find(std::begin(kInteropKnown), std::end(kInteropKnown), T) != std::end(kInteropKnown);
  });
}

}  // namespace

void ReadTiffMetadata(TTIFFReaderContext& Ctx, TIOParams& P, TProgressRec& Progress, bool Page) {
  TMetaReader(Ctx, P, Progress, Page).Run();
}
