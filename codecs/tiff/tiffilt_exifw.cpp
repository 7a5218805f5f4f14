// TIFF writer: the EXIF, GPS and Interoperability directories of a page,
// and the relocation of directories whose values were written to a stream
// of their own before the directory's place was known.
//
// A sub-directory's values go to a memory stream first; the directory is then
// written at the next even position of the page's data stream, its values
// right behind it, and every position into the memory stream is moved by the
// place the values landed at. The Interoperability directory lives inside
// the EXIF directory's value stream and moves with it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "record/iebufstreams.h"
#include "record/ietagshandler.h"
#include "codecs/tiff/tiffilt_meta.h"
#include "codecs/tiff/tiffvalues.h"
#include "codecs/tiff/tiffilt_write.h"
#include "record/tifftags.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "record/ieexifrawdirs.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/codepage.h"

namespace {

// The user comment's character code of UTF-16 text.
constexpr std::string_view kUnicodeCode("UNICODE\0", 8);

uint16_t Short(int32_t V) { return (uint16_t)std::clamp(V, 0, 65535); }

bool IsPointerTag(const TTIFFTAG& E) {
  const bool pointer =
      E.IdTag == TiffTag::ExifIFD || E.IdTag == TiffTag::GPSIFD || E.IdTag == TiffTag::InteroperabilityIFD;
  return pointer && E.DataNum == 1 && (E.DataType == ttLong || E.DataType == ttLongOffset);
}

// The directory at Pos of Data, relocated in place.
bool RelocateNested(TMemoryStream& Data, uint32_t Pos, int64_t Displacement, int32_t Depth, std::string* Why,
                    TIEMakerNoteOffsets NoteOffsets) {
  std::vector<uint8_t>& b = Data.Bytes();
  if ((int64_t)Pos + 2 > (int64_t)b.size()) return false;
  const int64_t n = IEGetLE16(&b[Pos]);
  if ((int64_t)Pos + 2 + 12 * n > (int64_t)b.size()) return false;
  std::vector<TTIFFTAG> entries((size_t)n);
  for (int64_t i = 0; i < n; ++i) entries[(size_t)i] = IEGetTiffTag(&b[(size_t)(Pos + 2 + 12 * i)]);
  if (!RelocateTiffDirectory(entries, Displacement, Data, Depth + 1, Why, NoteOffsets)) return false;
  for (int64_t i = 0; i < n; ++i) IEPutTiffTag(&b[(size_t)(Pos + 2 + 12 * i)], entries[(size_t)i]);
  return true;
}

// The maker note of entry E inside Data, its inner offsets moved with it (in
// the note's own byte order; this writer's directories are little-endian).
// Its place in Data is a scratch position, too small to tell its offsets'
// base by: NoteOffsets says what they count from where that is known.
bool RelocateMakerNoteIn(TMemoryStream& Data, const TTIFFTAG& E, int64_t Displacement, std::string* Why,
                         TIEMakerNoteOffsets NoteOffsets) {
  std::vector<uint8_t>& b = Data.Bytes();
  if ((uint64_t)E.DataPos + (uint64_t)E.DataNum > b.size()) return false;
  std::vector<uint8_t> note(b.begin() + E.DataPos, b.begin() + E.DataPos + E.DataNum);
  std::string reason;
  if (IERelocateMakerNote(note, true, E.DataPos, (int64_t)E.DataPos + Displacement, reason, NoteOffsets)) {
    std::copy(note.begin(), note.end(), b.begin() + E.DataPos);
    return true;
  }
  // A note written with the values it keeps outside itself: the bytes from
  // the first to the last it reaches move as one.
  size_t first = 0, end = 0;
  const TIEMakerNoteOffsets reach = IEMakerNoteReach(b.data(), b.size(), E.DataPos, E.DataNum, true, first, end);
  if (reach != TIEMakerNoteOffsets::Unknown) {
    std::vector<uint8_t> span(b.begin() + int64_t(first), b.begin() + int64_t(end));
    std::string spanReason;
    if (IERelocateMakerNoteSpan(span, E.DataPos - first, E.DataNum, true, reach, (int64_t)first,
                                (int64_t)first + Displacement, spanReason)) {
      std::copy(span.begin(), span.end(), b.begin() + int64_t(first));
      return true;
    }
  }
  if (Why != nullptr && Why->empty()) *Why = "EXIF: " + reason;
  return false;
}

std::vector<double> Values(std::initializer_list<double> V) { return std::vector<double>(V); }

// An array of rationals when every element is set (-1 is absent; an absent
// element would be written as a huge unsigned number).
void WriteMultiRationalArray(TIETIFFIFDWriter& W, TStream& Data, uint16_t Tag, const double* V, size_t N,
                             std::atomic<bool>* Aborting, double Tolerance = 5e-9) {
  if (std::find(V, V + N, -1.0) == V + N)
    W.WriteMultiRational(Data, Tag, std::vector<double>(V, V + N), Aborting, false, Tolerance);
}

// A listed SHORT of the EXIF directory (absent values are never written).
void ListedShort(TIETIFFIFDWriter& W, uint16_t Tag, int32_t V, const TIETagList& L) {
  if (V >= 0) W.WriteSingleShort(Tag, Short(V), &L);
}

void ListedRational(TIETIFFIFDWriter& W, TStream& Data, uint16_t Tag, double V, const TIETagList& L,
                    std::atomic<bool>* Aborting, bool Signed = false) {
  if (!std::isnan(V)) W.WriteSingleRational(Data, Tag, V, Aborting, &L, Signed);
}

// A listed LONG (the image sizes: EXIF allows SHORT or LONG, and LONG holds
// every width).
void ListedLong(TIETIFFIFDWriter& W, uint16_t Tag, int32_t V, const TIETagList& L) {
  if (V >= 0 && std::find(L.begin(), L.end(), (int32_t)Tag) != L.end()) W.WriteSingleLong(Tag, (uint32_t)V);
}

// The entries of directory Dir the record has no field for, as they were
// read; where the directory already has that tag, the record's field wins.
// An entry kept without its value (of a type TIFF does not define) cannot be
// written (IEUnwrittenRawTags names it).
// Skip: rows left out (null: none).
void WriteRawTags(TIETIFFIFDWriter& W, TStream& Data, const TIOParams& P, TIEExifRawDir Dir,
                  std::atomic<bool>* Aborting, bool (*Skip)(uint16_t Tag) = nullptr) {
  for (const TIEExifRawTag& R : P.EXIF_RawTags) {
    if (R.Dir != Dir || R.Value.empty() || R.Count > (uint32_t)INT32_MAX || IsExifStructureTag(R.Tag)) continue;
    if (Skip != nullptr && Skip(R.Tag)) continue;
    if (std::any_of(W.Items.begin(), W.Items.end(), [&R](const TTIFFTAG& E) { return E.IdTag == R.Tag; })) continue;
    W.WriteBlock(Data, R.Tag, R.Type, (int32_t)R.Count, R.Value.data(), R.Value.size(), Aborting);
  }
}

bool HasRawTags(const TIOParams& P, TIEExifRawDir Dir) {
  return std::any_of(P.EXIF_RawTags.begin(), P.EXIF_RawTags.end(),
                     [Dir](const TIEExifRawTag& R) { return R.Dir == Dir && !R.Value.empty(); });
}

void WriteMainExifTags(TIETIFFIFDWriter& Main, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting) {
  UseStoredEntries(Main, P, kIERawDirMain);
  Main.WriteString(Data, TiffTag::ImageDescription, P.EXIF_ImageDescription, Aborting);
  if (P.EXIF_XResolution() != 0) Main.WriteSingleRational(Data, TiffTag::XResolution, P.EXIF_XResolution(), Aborting);
  if (P.EXIF_YResolution() != 0) Main.WriteSingleRational(Data, TiffTag::YResolution, P.EXIF_YResolution(), Aborting);
  WriteOrientationTag(Main, P);
  const int32_t unit = P.EXIF_ResolutionUnit;  // none, inch or centimetre; inch when unset
  Main.WriteSingleShort(TiffTag::ResolutionUnit, Short(unit >= 1 && unit <= 3 ? unit : 2));
  Main.WriteString(Data, TiffTag::Software, P.EXIF_Software, Aborting);
  if (P.EXIF_XPRating >= 0) Main.WriteSingleShort(TiffTag::Rating, Short(P.EXIF_XPRating));
  const std::pair<uint16_t, const std::string*> xp[] = {{TiffTag::XPTitle, &P.EXIF_XPTitle},
                                                        {TiffTag::XPComment, &P.EXIF_XPComment},
                                                        {TiffTag::XPAuthor, &P.EXIF_XPAuthor},
                                                        {TiffTag::XPKeywords, &P.EXIF_XPKeywords},
                                                        {TiffTag::XPSubject, &P.EXIF_XPSubject}};
  for (const auto& [tag, text] : xp) Main.WriteWideString(Data, tag, Utf8ToUtf16(*text), Aborting);
  Main.WriteString(Data, TiffTag::Artist, P.EXIF_Artist, Aborting);
  Main.WriteString(Data, TiffTag::Make, P.EXIF_Make, Aborting);
  Main.WriteString(Data, TiffTag::Model, P.EXIF_Model, Aborting);
  Main.WriteString(Data, TiffTag::DateTime, P.EXIF_DateTime, Aborting);
  WriteChromaticityTags(Main, Data, P, Aborting);
  // 1 (centred) or 2 (co-sited); the absent -1 is not a value.
  if (P.EXIF_YCbCrPositioning > 0) Main.WriteSingleShort(TiffTag::YCbCrPositioning, Short(P.EXIF_YCbCrPositioning));
  Main.WriteString(Data, TiffTag::Copyright, P.EXIF_Copyright, Aborting);
  WriteRawTags(Main, Data, P, kIERawDirMain, Aborting);
}

// The rows of an EXIF directory that describe a JPEG's compressed data (the
// order of its components, its bits per pixel, the size of the picture it
// codes): EXIF allows them in a JPEG only, so a TIFF page leaves them out.
bool DescribesJpegData(uint16_t Tag) {
  constexpr uint16_t kComponentsConfiguration = 37121;
  return Tag == kComponentsConfiguration || Tag == ExifTag::CompressedBitsPerPixel ||
         Tag == ExifTag::PixelXDimension || Tag == ExifTag::PixelYDimension;
}

// The EXIF directory's entries into W and their values into Mem; those of
// a TIFF page (ImagePage) without the rows of a JPEG's data.
void FillExifDirectory(TIETIFFIFDWriter& W, TMemoryStream& Mem, TIOParams& P, std::atomic<bool>* Aborting,
                       bool ImagePage) {
  UseStoredEntries(W, P, TIEExifRawDir::Exif);
  const TIETagList& L = P.EXIF_Tags;
  ListedRational(W, Mem, ExifTag::ExposureTime, P.EXIF_ExposureTime, L, Aborting);
  ListedRational(W, Mem, ExifTag::FNumber, P.EXIF_FNumber, L, Aborting);
  ListedShort(W, ExifTag::ExposureProgram, P.EXIF_ExposureProgram, L);
  {
    const int32_t iso0 = P.EXIF_ISOSpeedRatings[0], iso1 = P.EXIF_ISOSpeedRatings[1];
    if (iso1 != 0)
      W.WriteMultiShort(Mem, ExifTag::ISOSpeedRatings, {Short(iso0), Short(iso1)}, Aborting);
    else if (iso0 != 0)
      W.WriteSingleShort(ExifTag::ISOSpeedRatings, Short(iso0));
  }
  // Versions are four characters of type UNDEFINED; an empty one is not a version.
  if (!P.EXIF_ExifVersion.empty()) W.WriteMiniUndefined(ExifTag::ExifVersion, P.EXIF_ExifVersion);
  W.WriteString(Mem, ExifTag::DateTimeOriginal, P.EXIF_DateTimeOriginal, Aborting);
  W.WriteString(Mem, ExifTag::DateTimeDigitized, P.EXIF_DateTimeDigitized, Aborting);
  if (!ImagePage)
    ListedRational(W, Mem, ExifTag::CompressedBitsPerPixel, P.EXIF_CompressedBitsPerPixel, L, Aborting);
  // The APEX values that may be negative are SRATIONAL.
  ListedRational(W, Mem, ExifTag::ShutterSpeedValue, P.EXIF_ShutterSpeedValue, L, Aborting, true);
  ListedRational(W, Mem, ExifTag::ApertureValue, P.EXIF_ApertureValue, L, Aborting);
  ListedRational(W, Mem, ExifTag::BrightnessValue, P.EXIF_BrightnessValue, L, Aborting, true);
  ListedRational(W, Mem, ExifTag::ExposureBiasValue, P.EXIF_ExposureBiasValue, L, Aborting, true);
  ListedRational(W, Mem, ExifTag::MaxApertureValue, P.EXIF_MaxApertureValue, L, Aborting);
  ListedRational(W, Mem, ExifTag::SubjectDistance, P.EXIF_SubjectDistance, L, Aborting);
  ListedShort(W, ExifTag::MeteringMode, P.EXIF_MeteringMode, L);
  ListedShort(W, ExifTag::LightSource, P.EXIF_LightSource, L);
  ListedShort(W, ExifTag::Flash, P.EXIF_Flash, L);
  ListedRational(W, Mem, ExifTag::FocalLength, P.EXIF_FocalLength, L, Aborting);
  W.WriteString(Mem, ExifTag::SubsecTime, P.EXIF_SubsecTime, Aborting);
  W.WriteString(Mem, ExifTag::SubsecTimeOriginal, P.EXIF_SubsecTimeOriginal, Aborting);
  W.WriteString(Mem, ExifTag::SubsecTimeDigitized, P.EXIF_SubsecTimeDigitized, Aborting);
  if (!P.EXIF_FlashPixVersion.empty()) W.WriteMiniUndefined(ExifTag::FlashPixVersion, P.EXIF_FlashPixVersion);
  ListedShort(W, ExifTag::ColorSpace, P.EXIF_ColorSpace, L);
  if (!ImagePage) {
    ListedLong(W, ExifTag::PixelXDimension, P.EXIF_ExifImageWidth, L);
    ListedLong(W, ExifTag::PixelYDimension, P.EXIF_ExifImageHeight, L);
  }
  W.WriteString(Mem, ExifTag::RelatedSoundFile, P.EXIF_RelatedSoundFile, Aborting);
  ListedRational(W, Mem, ExifTag::FocalPlaneXResolution, P.EXIF_FocalPlaneXResolution, L, Aborting);
  ListedRational(W, Mem, ExifTag::FocalPlaneYResolution, P.EXIF_FocalPlaneYResolution, L, Aborting);
  ListedShort(W, ExifTag::FocalPlaneResolutionUnit, P.EXIF_FocalPlaneResolutionUnit, L);
  ListedRational(W, Mem, ExifTag::ExposureIndex, P.EXIF_ExposureIndex, L, Aborting);
  ListedShort(W, ExifTag::SensingMethod, P.EXIF_SensingMethod, L);
  if (P.EXIF_FileSource >= 0) W.WriteSingleUndefined(ExifTag::FileSource, (uint32_t)P.EXIF_FileSource, &L);
  if (P.EXIF_SceneType >= 0) W.WriteSingleUndefined(ExifTag::SceneType, (uint32_t)P.EXIF_SceneType, &L);
  const std::pair<uint16_t, int32_t> shorts[] = {{ExifTag::ExposureMode, P.EXIF_ExposureMode},
                                                 {ExifTag::WhiteBalance, P.EXIF_WhiteBalance},
                                                 {ExifTag::FocalLengthIn35mmFilm, P.EXIF_FocalLengthIn35mmFilm},
                                                 {ExifTag::SceneCaptureType, P.EXIF_SceneCaptureType},
                                                 {ExifTag::GainControl, P.EXIF_GainControl},
                                                 {ExifTag::Contrast, P.EXIF_Contrast},
                                                 {ExifTag::Saturation, P.EXIF_Saturation},
                                                 {ExifTag::Sharpness, P.EXIF_Sharpness},
                                                 {ExifTag::SubjectDistanceRange, P.EXIF_SubjectDistanceRange}};
  for (const auto& [tag, v] : shorts)
    if (v >= 0) W.WriteSingleShort(tag, Short(v));
  if (P.EXIF_DigitalZoomRatio != -1)
    W.WriteSingleRational(Mem, ExifTag::DigitalZoomRatio, P.EXIF_DigitalZoomRatio, Aborting);
  const std::pair<uint16_t, const std::string*> texts[] = {
      {ExifTag::ImageUniqueID, &P.EXIF_ImageUniqueID},   {ExifTag::CameraOwnerName, &P.EXIF_CameraOwnerName},
      {ExifTag::BodySerialNumber, &P.EXIF_BodySerialNumber}, {ExifTag::LensMake, &P.EXIF_LensMake},
      {ExifTag::LensModel, &P.EXIF_LensModel},           {ExifTag::LensSerialNumber, &P.EXIF_LensSerialNumber}};
  for (const auto& [tag, text] : texts) W.WriteString(Mem, tag, *text, Aborting);
  if (P.EXIF_Gamma != -1) W.WriteSingleRational(Mem, ExifTag::Gamma, P.EXIF_Gamma, Aborting);
  {
    const IEInt4& a = P.EXIF_SubjectArea;
    const size_t n = a[3] != -1 ? 4 : a[2] != -1 ? 3 : a[1] != -1 ? 2 : 0;
    if (n > 0) {
      std::vector<uint16_t> v;
      for (size_t i = 0; i < n; ++i) v.push_back(Short(a[i]));
      W.WriteMultiShort(Mem, ExifTag::SubjectArea, v, Aborting);
    }
  }
  if (P.EXIF_SubjectLocationX != -1 && P.EXIF_SubjectLocationY != -1)
    W.WriteMultiShort(Mem, ExifTag::SubjectLocation, {Short(P.EXIF_SubjectLocationX), Short(P.EXIF_SubjectLocationY)},
                      Aborting);
  WriteExifUserComment(W, Mem, P.EXIF_UserCommentCode, P.EXIF_UserComment, Aborting);
  WriteExifMakerNote(W, Mem, ExifTag::MakerNote, P.EXIF_MakerNote, Aborting);
  if (!P.EXIF_InteropIndex.empty() || HasRawTags(P, TIEExifRawDir::Interop)) WriteInteropDirectory(W, Mem, P, Aborting);
  WriteRawTags(W, Mem, P, TIEExifRawDir::Exif, Aborting, ImagePage ? DescribesJpegData : nullptr);
}

// A reference text (1 to 4 characters, inline) and the value it qualifies,
// both only when the reference is set.
void GpsRefValue(TIETIFFIFDWriter& W, TStream& Data, uint16_t RefTag, const std::string& Ref, uint16_t Tag,
                 double Value, std::atomic<bool>* Aborting) {
  if (Ref.empty()) return;
  W.WriteMiniString(RefTag, Ref);
  W.WriteSingleRational(Data, Tag, Value, Aborting);
}

// The same for degrees, minutes, seconds (magnitudes: the reference carries
// the sign). A position the file held without its reference letter is
// written without one again while the letter is the one a reader assumes
// (north, east); a letter set since, or a southern or western one the
// value needs, is written.
void GpsRefDMS(TIETIFFIFDWriter& W, TStream& Data, const TIOParams& P, uint16_t RefTag, const std::string& Ref,
               uint16_t Tag, double D, double M, double S, std::atomic<bool>* Aborting) {
  if (Ref.empty()) return;
  const bool Unstated = P.ExifTagListed(GpsTag::Listed(Tag)) && !P.ExifTagListed(GpsTag::Listed(RefTag)) &&
                        (Ref == "N" || Ref == "E");
  if (!Unstated) W.WriteMiniString(RefTag, Ref);
  // The stored fractions while they give the same angle (the record splits
  // 56.17 minutes into 56 minutes 10.2 seconds): within a micro-second of
  // arc, the record's own resolution.
  const double Angle = std::fabs(D) + std::fabs(M) / 60 + std::fabs(S) / 3600;
  const auto SameAngle = [Angle](const std::vector<double>& V) {
    if (V.empty() || V.size() > 3 || std::any_of(V.begin(), V.end(), [](double X) { return !(X >= 0); })) return false;
    const double A = V[0] + (V.size() > 1 ? V[1] / 60 : 0) + (V.size() > 2 ? V[2] / 3600 : 0);
    return std::fabs(A - Angle) <= 1e-6 / 3600;
  };
  if (W.WriteStoredRationals(Data, Tag, SameAngle, Aborting)) return;
  W.WriteMultiRational(Data, Tag, Values({std::fabs(D), std::fabs(M), std::fabs(S)}), Aborting);
}

}  // namespace

bool RelocateTiffDirectory(std::vector<TTIFFTAG>& Entries, int64_t Displacement, TMemoryStream& Data, int32_t Depth,
                           std::string* Why, TIEMakerNoteOffsets NoteOffsets) {
  if (Depth > IELimits().MaxNesting) return false;
  for (TTIFFTAG& e : Entries) {
    const bool pointer = IsPointerTag(e);
    if (!pointer && IETiffTagInline(e)) continue;
    if (pointer) {
      if (!RelocateNested(Data, e.DataPos, Displacement, Depth, Why, NoteOffsets)) return false;
    } else if (e.IdTag == ExifTag::MakerNote && e.DataType == ttUndefined) {
      if (!RelocateMakerNoteIn(Data, e, Displacement, Why, NoteOffsets)) return false;
    }
    const int64_t moved = (int64_t)e.DataPos + Displacement;
    if (moved < 0 || moved > (int64_t)UINT32_MAX) return false;
    e.DataPos = (uint32_t)moved;
  }
  return true;
}

bool WriteTiffSubDirectory(TIETIFFIFDWriter& Parent, uint16_t PointerTag, TIETIFFIFDWriter& Sub,
                           TMemoryStream& SubData, TStream& Out, std::atomic<bool>* Aborting, std::string* Why,
                           TIEMakerNoteOffsets NoteOffsets) {
  const int64_t d = StreamAlignWord(Out, Aborting);
  if (!RelocateTiffDirectory(Sub.Items, d + Sub.IFDSize(), SubData, 1, Why, NoteOffsets)) return false;
  if (d + Sub.IFDSize() + SubData.Size() > (int64_t)UINT32_MAX) return false;
  Sub.WriteIFD(Out, 0, Aborting);
  IEStreamWriteChecked(Out, SubData.Memory(), SubData.Size(), Aborting);
  Parent.AddTag(PointerTag, ttLong, 1, (uint32_t)d);
  return true;
}

void WriteOrientationTag(TIETIFFIFDWriter& Main, const TIOParams& P) {
  const int32_t o = P.TIFF_Orientation();
  if ((o >= 2 && o <= 8) || P.ExifTagListed(TiffTag::Orientation))
    Main.WriteSingleShort(TiffTag::Orientation, (uint16_t)(o >= 1 && o <= 8 ? o : 1));
}

void WriteChromaticityTags(TIETIFFIFDWriter& Main, TStream& Data, const TIOParams& P, std::atomic<bool>* Aborting) {
  // Chromaticities are often single floats stored over a denominator of
  // 2^32-1 (0.3127000035); they come back to ten digits, not rounded to 0.3127.
  constexpr double kTolerance = 5e-13;
  WriteMultiRationalArray(Main, Data, TiffTag::WhitePoint, P.EXIF_WhitePoint.data(), 2, Aborting, kTolerance);
  WriteMultiRationalArray(Main, Data, TiffTag::PrimaryChromaticities, P.EXIF_PrimaryChromaticities.data(), 6, Aborting,
                          kTolerance);
}

void WriteYCbCrTags(TIETIFFIFDWriter& Main, TStream& Data, const TIOParams& P, TYCbCrTagsFor For,
                    std::atomic<bool>* Aborting) {
  static constexpr double kCoder[3] = {0.299, 0.587, 0.114};
  static constexpr double kCoderRange[6] = {0, 255, 128, 255, 128, 255};
  const bool hasCoefficients = std::find(P.EXIF_YCbCrCoefficients.begin(), P.EXIF_YCbCrCoefficients.end(), -1.0) ==
                               P.EXIF_YCbCrCoefficients.end();
  const bool hasRange = std::find(P.EXIF_ReferenceBlackWhite.begin(), P.EXIF_ReferenceBlackWhite.end(), -1.0) ==
                        P.EXIF_ReferenceBlackWhite.end();
  const double* coefficients = nullptr;
  const double* range = nullptr;
  switch (For) {
    case TYCbCrTagsFor::Held:
      coefficients = P.EXIF_YCbCrCoefficients.data(), range = P.EXIF_ReferenceBlackWhite.data();
      break;
    case TYCbCrTagsFor::YCbCrPage: coefficients = kCoder, range = kCoderRange; break;
    case TYCbCrTagsFor::SamePage: range = P.EXIF_ReferenceBlackWhite.data(); break;
    case TYCbCrTagsFor::OtherPage: break;
  }
  if (hasCoefficients && coefficients != nullptr)
    WriteMultiRationalArray(Main, Data, TiffTag::YCbCrCoefficients, coefficients, 3, Aborting);
  if (hasRange && range != nullptr)
    WriteMultiRationalArray(Main, Data, TiffTag::ReferenceBlackWhite, range, 6, Aborting);
}

void WriteExifDirectories(TIETIFFIFDWriter& Main, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting,
                          std::string* Why, bool ImagePage) {
  WriteMainExifTags(Main, Data, P, Aborting);
  TIETIFFIFDWriter exif;
  TMemoryStream mem;
  FillExifDirectory(exif, mem, P, Aborting, ImagePage);
  // A directory without entries is not valid TIFF: no EXIF values, no pointer.
  if (!exif.Items.empty() &&
      !WriteTiffSubDirectory(Main, TiffTag::ExifIFD, exif, mem, Data, Aborting, Why, WrittenMakerNoteOffsets(P)) &&
      Aborting != nullptr)
    *Aborting = true;
  WriteGpsDirectory(Main, Data, P, Aborting);
}

void WriteGpsDirectory(TIETIFFIFDWriter& Main, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting) {
  TIETIFFIFDWriter W;
  TMemoryStream M;
  UseStoredEntries(W, P, TIEExifRawDir::Gps);
  // A file's directory without a version stays without one.
  if (!P.EXIF_GPSVersionID.empty())
    W.WriteMiniByteString(GpsTag::GPSVersionID, GpsVersionFromStr(P.EXIF_GPSVersionID));
  GpsRefDMS(W, M, P, GpsTag::GPSLatitudeRef, P.EXIF_GPSLatitudeRef, GpsTag::GPSLatitude, P.EXIF_GPSLatitudeDegrees,
            P.EXIF_GPSLatitudeMinutes, P.EXIF_GPSLatitudeSeconds, Aborting);
  GpsRefDMS(W, M, P, GpsTag::GPSLongitudeRef, P.EXIF_GPSLongitudeRef, GpsTag::GPSLongitude, P.EXIF_GPSLongitudeDegrees,
            P.EXIF_GPSLongitudeMinutes, P.EXIF_GPSLongitudeSeconds, Aborting);
  if (!P.EXIF_GPSAltitudeRef.empty())
    W.WriteSingleByte(GpsTag::GPSAltitudeRef, (uint8_t)std::clamp(std::atoi(P.EXIF_GPSAltitudeRef.c_str()), 0, 255));
  // A row whose 0 is a value (an altitude, a time of day) is written when it
  // is set, when the file had it, or beside the reference or date it goes
  // with when these were set rather than read (a file's reference or date
  // alone gains no altitude 0 or time 00:00:00). An altitude without its
  // reference (above sea level by default) is carried as the file had it.
  const auto Goes = [&P](bool Set, uint16_t Tag, bool Beside, uint16_t BesideTag) {
    return Set || P.ExifTagListed(GpsTag::Listed(Tag)) || (Beside && !P.ExifTagListed(GpsTag::Listed(BesideTag)));
  };
  if (Goes(P.EXIF_GPSAltitude != 0, GpsTag::GPSAltitude, !P.EXIF_GPSAltitudeRef.empty(), GpsTag::GPSAltitudeRef))
    W.WriteSingleRational(M, GpsTag::GPSAltitude, std::fabs(P.EXIF_GPSAltitude), Aborting);
  if (Goes(P.EXIF_GPSTimeStampHour != 0 || P.EXIF_GPSTimeStampMinute != 0 || P.EXIF_GPSTimeStampSecond != 0,
           GpsTag::GPSTimeStamp, !P.EXIF_GPSDateStamp.empty(), GpsTag::GPSDateStamp))
    W.WriteMultiRational(M, GpsTag::GPSTimeStamp,
                         Values({P.EXIF_GPSTimeStampHour, P.EXIF_GPSTimeStampMinute, P.EXIF_GPSTimeStampSecond}),
                         Aborting);
  W.WriteString(M, GpsTag::GPSSatellites, P.EXIF_GPSSatellites, Aborting);
  if (!P.EXIF_GPSStatus.empty()) W.WriteMiniString(GpsTag::GPSStatus, P.EXIF_GPSStatus);
  if (!P.EXIF_GPSMeasureMode.empty()) W.WriteMiniString(GpsTag::GPSMeasureMode, P.EXIF_GPSMeasureMode);
  if (P.EXIF_GPSDOP > 0) W.WriteSingleRational(M, GpsTag::GPSDOP, P.EXIF_GPSDOP, Aborting);
  GpsRefValue(W, M, GpsTag::GPSSpeedRef, P.EXIF_GPSSpeedRef, GpsTag::GPSSpeed, P.EXIF_GPSSpeed, Aborting);
  GpsRefValue(W, M, GpsTag::GPSTrackRef, P.EXIF_GPSTrackRef, GpsTag::GPSTrack, P.EXIF_GPSTrack, Aborting);
  GpsRefValue(W, M, GpsTag::GPSImgDirectionRef, P.EXIF_GPSImgDirectionRef, GpsTag::GPSImgDirection,
              P.EXIF_GPSImgDirection, Aborting);
  W.WriteString(M, GpsTag::GPSMapDatum, P.EXIF_GPSMapDatum, Aborting);
  GpsRefDMS(W, M, P, GpsTag::GPSDestLatitudeRef, P.EXIF_GPSDestLatitudeRef, GpsTag::GPSDestLatitude,
            P.EXIF_GPSDestLatitudeDegrees, P.EXIF_GPSDestLatitudeMinutes, P.EXIF_GPSDestLatitudeSeconds, Aborting);
  GpsRefDMS(W, M, P, GpsTag::GPSDestLongitudeRef, P.EXIF_GPSDestLongitudeRef, GpsTag::GPSDestLongitude,
            P.EXIF_GPSDestLongitudeDegrees, P.EXIF_GPSDestLongitudeMinutes, P.EXIF_GPSDestLongitudeSeconds, Aborting);
  GpsRefValue(W, M, GpsTag::GPSDestBearingRef, P.EXIF_GPSDestBearingRef, GpsTag::GPSDestBearing, P.EXIF_GPSDestBearing,
              Aborting);
  GpsRefValue(W, M, GpsTag::GPSDestDistanceRef, P.EXIF_GPSDestDistanceRef, GpsTag::GPSDestDistance,
              P.EXIF_GPSDestDistance, Aborting);
  W.WriteString(M, GpsTag::GPSDateStamp, P.EXIF_GPSDateStamp, Aborting);
  WriteRawTags(W, M, P, TIEExifRawDir::Gps, Aborting);
  // Nothing to hold, no directory (a directory without entries is not valid).
  if (W.Items.empty()) return;
  if (!WriteTiffSubDirectory(Main, TiffTag::GPSIFD, W, M, Data, Aborting) && Aborting != nullptr) *Aborting = true;
}

void WriteInteropDirectory(TIETIFFIFDWriter& Exif, TMemoryStream& ExifData, TIOParams& P,
                           std::atomic<bool>* Aborting) {
  TIETIFFIFDWriter W;
  UseStoredEntries(W, P, TIEExifRawDir::Interop);
  W.WriteString(ExifData, InteropTag::InteropIndex, P.EXIF_InteropIndex, Aborting);
  if (!P.EXIF_InteropVersion.empty()) W.WriteMiniUndefined(InteropTag::InteropVersion, P.EXIF_InteropVersion);
  WriteRawTags(W, ExifData, P, TIEExifRawDir::Interop, Aborting);
  const int64_t d = W.WriteIFD(ExifData, 0, Aborting);
  Exif.AddTag(TiffTag::InteroperabilityIFD, ttLong, 1, (uint32_t)d);
}

void WriteExifUserComment(TIETIFFIFDWriter& Exif, TStream& Data, const std::string& Code, const std::string& Comment,
                          std::atomic<bool>* Aborting) {
  // A blank comment a camera reserved room with stays as it was stored.
  if (Comment.empty())
    for (const TIEExifRawTag* R : Exif.Stored)
      if (R != nullptr && R->Tag == ExifTag::UserComment && R->Type == ttUndefined && R->Value.size() <= INT32_MAX) {
        Exif.WriteBlock(Data, ExifTag::UserComment, ttUndefined, int32_t(R->Value.size()), R->Value.data(),
                        R->Value.size(), Aborting);
        return;
      }
  const std::string code = Code.empty() ? std::string(kUnicodeCode) : Code;
  if (Comment.empty() || code.size() != 8) return;
  std::string b = code;
  if (code == kUnicodeCode) {
    b += Utf8ToUtf16Bytes(Comment, false);
    b.append(2, '\0');
  } else {
    b += Utf8ToAnsi(Comment);
    b.push_back('\0');
  }
  Exif.WriteArrayOfByte(Data, ExifTag::UserComment, ttUndefined, std::vector<uint8_t>(b.begin(), b.end()), Aborting);
}

namespace {

// Whether the maker note is written as the raw bytes read (else from its
// decoded block), by the global maker-note setting. Where the raw note can
// be carried whole it is: the decoded block keeps only what it could find
// (a value counted from another base than its maker's, one stored outside
// the note, a sub-directory) and would write the rest with count 0.
bool WritesRawMakerNote(TIETagsHandler& MakerNote) {
  const TIEEXIFMakerNotesHandling mode = IEGetGlobalSettings().EXIFMakerNotesHandling;
  return !MakerNote.UnparsedData().empty() &&
         (mode == iemhDecodeAndSaveRaw || mode == iemhMaintainRawOnly ||
          (mode == iemhDecodeOrMaintainRaw && (MakerNote.DataSize() < 12 || MakerNote.UnparsedCarried())));
}

}  // namespace

TIEMakerNoteOffsets WrittenMakerNoteOffsets(TIOParams& P) {
  return WritesRawMakerNote(P.EXIF_MakerNote) ? P.EXIF_MakerNote.UnparsedOffsets() : TIEMakerNoteOffsets::Unknown;
}

void WriteExifMakerNote(TIETIFFIFDWriter& Exif, TMemoryStream& Data, uint16_t Tag, TIETagsHandler& MakerNote,
                        std::atomic<bool>* Aborting) {
  const int64_t decoded = MakerNote.DataSize();
  if (WritesRawMakerNote(MakerNote)) {
    // Its offsets are moved from where it was read to positions in Data
    // (relocation moves them on with the rest).
    StreamAlignWord(Data, Aborting);
    int64_t pos = 0;
    const int32_t n = MakerNote.WriteUnparsedToStream(Data, 0, Aborting, &pos);
    if (n > 0) Exif.AddTag(Tag, ttUndefined, n, (uint32_t)pos);
  } else if (decoded > 12) {
    const int64_t pos = StreamAlignWord(Data, Aborting);
    // Positions inside the note count from the start of Data until the
    // directory is placed (relocation moves them with the rest).
    const int32_t n = MakerNote.WriteToStream(Data, 0, Aborting);
    if (n > 0) Exif.AddTag(Tag, ttUndefined, n, (uint32_t)pos);
  }
}

void UseStoredEntries(TIETIFFIFDWriter& W, const TIOParams& P, TIEExifRawDir Dir) {
  W.Stored.clear();
  for (const TIEExifRawTag& R : P.EXIF_RawTags)
    if (R.Dir == IEAsStored(Dir)) W.Stored.push_back(&R);
}

void WriteTiffPageRawTags(TIETIFFIFDWriter& Main, TStream& Data, const TIOParams& P, std::atomic<bool>* Aborting) {
  WriteRawTags(Main, Data, P, TIEExifRawDir::Page, Aborting);
}

void WarnUnwrittenRawTags(TProgressRec& Progress, const char* Format, const TIOParams& P, bool Page, bool Exif) {
  for (const TIEExifRawTag& R : P.EXIF_RawTags) {
    const bool Written = R.Dir == TIEExifRawDir::Page ? Page : Exif;
    if (IEIsAsStored(R) || !R.Value.empty() || !Written) continue;
    const char* Where = R.Dir == TIEExifRawDir::Page   ? "the page's directory"
                        : R.Dir == kIERawDirMain      ? "IFD0"
                        : R.Dir == TIEExifRawDir::Exif ? "the EXIF directory"
                        : R.Dir == TIEExifRawDir::Gps  ? "the GPS directory"
                                                       : "the Interoperability directory";
    IEWarn(Progress, IEFormat("%s: tag %u of %s was left out: its type %u is none TIFF defines, so the size of its "
                              "value is unknown",
                              Format, unsigned(R.Tag), Where, unsigned(R.Type)));
  }
}
