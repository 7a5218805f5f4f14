// TIFF reader: entry, header, page directory and image set-up; content tests
// and page count; registration in the codec table.
#include "codecs/tiff/tiffilt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "record/iebufstreams.h"
#include "codecs/coders/tifccitt.h"
#include "codecs/tiff/tiffilt_meta.h"
#include "codecs/tiff/tiffilt_write.h"
#include "codecs/coders/tifflzw.h"
#include "codecs/tiff/tiffvalues.h"
#include "record/tifftags.h"
#include "record/ieexif.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/ieicc.h"
#include "record/ieparamsettings.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "record/iecodecs.h"

namespace {

// Restores a stream's position when it goes out of scope.
class TPositionKeeper {
public:
  explicit TPositionKeeper(TStream& S) : fS(S), fPos(S.Position()) {}
  ~TPositionKeeper() {
    try {
      fS.SetPosition(fPos);
    } catch (...) {
    }
  }

private:
  TStream& fS;
  int64_t fPos;
};

int32_t ClampInt(int64_t V) { return (int32_t)std::clamp<int64_t>(V, INT32_MIN, INT32_MAX); }

void ReadTiffColorMap(TTIFFReaderContext& Ctx) {
  Ctx.ColorMap.clear();
  Ctx.PaletteLookup.clear();
  Ctx.PackedPaletteLookup.clear();
  Ctx.PackedPaletteBits = 0;
  if (Ctx.MainIFD.FindTAG(TiffTag::ColorMap) < 0) return;
  std::vector<int64_t> v;
  int count = Ctx.MainIFD.ReadArrayIntegers(v, TiffTag::ColorMap);
  // The map's size comes from the tag's own count, at most 65536 entries.
  int64_t n = std::min<int64_t>(count / 3, 65536);
  if (n <= 0) return;
  int64_t m = 0;
  for (int64_t i = 0; i < 3 * n; ++i) m = std::max(m, v[(size_t)i] & 0xFFFF);
  auto conv = [m](int64_t x) -> uint8_t {
    x &= 0xFFFF;
    return m < 256 ? (uint8_t)x : (uint8_t)(x >> 8);
  };
  Ctx.ColorMap.resize((size_t)n);
  for (int64_t i = 0; i < n; ++i) {
    TRGB& e = Ctx.ColorMap[(size_t)i];
    e.r = conv(v[(size_t)i]);
    e.g = conv(v[(size_t)(n + i)]);
    e.b = conv(v[(size_t)(2 * n + i)]);
  }
}

// Resolution tags of the page (the EXIF fields the resolution step uses).
void ReadTiffResolution(TTIFFReaderContext& Ctx, TIOParams& P) {
  const TIETIFFIFDReader& d = Ctx.MainIFD;
  P.EXIF_ResolutionUnit = (int32_t)d.ReadInteger(TiffTag::ResolutionUnit, 0, TiffResolutionUnit::Inch);
  P.SetEXIF_XResolution(d.ReadURational(TiffTag::XResolution, 0, 0));
  P.SetEXIF_YResolution(d.ReadURational(TiffTag::YResolution, 0, 0));
}

// Reads a sub-directory of the page at Offset into Dest, in the page's layout.
void ReadSubIFD(TTIFFReaderContext& Ctx, TIETIFFIFDReader& Dest, int64_t Offset, int64_t Base) {
  Dest.LittleEndian = Ctx.MainIFD.LittleEndian;
  Dest.Stream = Ctx.MainIFD.Stream;
  Dest.StreamBase = Base;
  // The sub-directories of a BigTIFF are BigTIFF directories.
  Dest.IsBigTIFF = Ctx.MainIFD.IsBigTIFF;
  Dest.DataPosSize = Ctx.MainIFD.DataPosSize;
  int32_t scratch = 0;
  Dest.ReadIFD(0, Offset, scratch);
}

std::string ReadText(const TIETIFFIFDReader& d, uint16_t tag) { return d.ReadString(tag, true); }

// The offset a directory pointer (EXIF, GPS, Interoperability) holds, 0 for
// none: only a pointer of an integer type points; one stored as a text or a
// fraction is damage, not a directory to read rows from.
int64_t DirPointer(const TIETIFFIFDReader& d, uint16_t tag) {
  const int t = d.FindTAG(tag);
  if (t < 0) return 0;
  const uint16_t type = d.GetDataType(t);
  // LONG, IFD, SHORT, and the large file's LONG8 and IFD8.
  if (type != ttLong && type != ttLongOffset && type != ttShort && type != 16 && type != 18) return 0;
  return d.ReadInteger(tag, 0, 0);
}

// Why the walk of the page chain ended early, in words: a warning when pages
// were found, the failure when none was.
void ReportChainEnd(const TIETIFFIFDReader& R, int32_t PageCount, int64_t StreamSize, TProgressRec& Progress) {
  const long long at = (long long)R.ChainEndOffset, size = (long long)StreamSize;
  switch (R.ChainEnd) {
    case TTiffChainEnd::Complete:
      if (PageCount == 0) IEFail(Progress, "TIFF: the file holds no page (every directory is empty)");
      break;
    case TTiffChainEnd::Loop:
      if (PageCount == 0)
        IEFailF(Progress, "TIFF: the directory chain loops back to offset %lld before any page", at);
      else
        IEWarnF(Progress,
                "TIFF: the directory chain loops back to offset %lld after %d page%s; the loop is not followed", at,
                PageCount, PageCount == 1 ? "" : "s");
      break;
    case TTiffChainEnd::OutOfFile:
      if (PageCount == 0)
        IEFailF(Progress, "TIFF: directory offset %lld lies outside the %lld-byte file", at, size);
      else
        IEWarnEndF(Progress,
                   "TIFF: directory offset %lld after page %d lies outside the %lld-byte file; the file may be "
                   "truncated",
                   at, PageCount, size);
      break;
    case TTiffChainEnd::TooLong:
      if (PageCount == 0)
        IEFail(Progress, "TIFF: the directory chain holds more directories than the limits allow pages, none of "
               "them a page");
      else
        IEWarnF(Progress, "TIFF: the directory chain goes on past %d pages, the most the limits allow; the rest "
                "are ignored", PageCount);
      break;
    case TTiffChainEnd::CutShort:
      if (PageCount == 0)
        IEFailF(Progress, "TIFF: the directory at offset %lld is cut off by the end of the %lld-byte file", at, size);
      else
        IEWarnEndF(Progress, "TIFF: the last directory (offset %lld) is cut off by the end of the file; its missing "
                   "entries read as zero", at);
      break;
  }
}

// ReferenceBlackWhite and YCbCrCoefficients of a YCbCr page (libtiff's
// defaults for values not given) and the conversion they make; values that
// libtiff refuses leave the defaults.
void ReadYCbCrConversion(TTIFFReaderContext& C) {
  const TIETIFFIFDReader& d = C.MainIFD;
  static constexpr float kBlackWhite[6] = {0, 255, 128, 255, 128, 255};
  static constexpr float kLuma[3] = {0.299f, 0.587f, 0.114f};
  C.YCbCrScaled = false;
  for (int i = 0; i < 6; ++i) {
    C.ReferenceBlackWhite[i] = (float)d.ReadRational(TiffTag::ReferenceBlackWhite, i, kBlackWhite[i]);
    C.YCbCrScaled = C.YCbCrScaled || C.ReferenceBlackWhite[i] != kBlackWhite[i];
  }
  for (int i = 0; i < 3; ++i) {
    C.YCbCrCoefficients[i] = (float)d.ReadRational(TiffTag::YCbCrCoefficients, i, kLuma[i]);
    C.YCbCrScaled = C.YCbCrScaled || C.YCbCrCoefficients[i] != kLuma[i];
  }
  // The conversion's tables (256 entries of five) are made for YCbCr pages
  // alone: the other pages never convert, and most pages are not YCbCr.
  const bool ycbcr = C.PhotometricInterpretation == TiffPhotometric::YCbCr;
  if (ycbcr ? C.YCbCr.Init(C.ReferenceBlackWhite, C.YCbCrCoefficients)
            : TTiffYCbCrToRgb::Valid(C.ReferenceBlackWhite, C.YCbCrCoefficients))
    return;
  std::copy(std::begin(kBlackWhite), std::end(kBlackWhite), C.ReferenceBlackWhite);
  std::copy(std::begin(kLuma), std::end(kLuma), C.YCbCrCoefficients);
  C.YCbCrScaled = false;
  if (ycbcr) C.YCbCr.Init(C.ReferenceBlackWhite, C.YCbCrCoefficients);
}

// The image-structure tags of the page directory into the context. False
// (the reason recorded) for sample sizes that differ.
bool ReadImageStructure(TTIFFReaderContext& C, const TIOParams& P, TProgressRec& Progress) {
  const TIETIFFIFDReader& d = C.MainIFD;
  C.TileWidth = ClampInt(d.ReadInteger(TiffTag::TileWidth, 0, -1));
  C.TileLength = ClampInt(d.ReadInteger(TiffTag::TileLength, 0, -1));
  C.ImageWidth = ClampInt(d.ReadInteger(TiffTag::ImageWidth, 0, 0));
  C.ImageHeight = ClampInt(d.ReadInteger(TiffTag::ImageLength, 0, 0));
  if (P.TIFF_GetTile != -1 && C.TileWidth != -1 && C.TileLength != -1) {
    C.ImageWidth = C.TileWidth;
    C.ImageHeight = C.TileLength;
  }
  C.SamplesPerPixel = ClampInt(d.ReadInteger(TiffTag::SamplesPerPixel, 0, 1));
  {
    // One value per sample. Writers that store more values than samples
    // (an RGB page with four values) are read as the samples say: only the
    // first SamplesPerPixel values must agree, as far as the file holds
    // them (a count and a sample number of billions is no reason to read
    // billions of values).
    const int t = d.FindTAG(TiffTag::BitsPerSample);
    C.BitsPerSample = t < 0 ? 1 : ClampInt(d.GetItem(t, 0) & 0xFFFF);
    const int64_t n = t < 0 ? 0 : std::min<int64_t>(d.GetDataNumInStream(t), C.SamplesPerPixel);
    for (int64_t i = 1; i < n; ++i) {
      const int64_t b = d.GetItem(t, i) & 0xFFFF;
      if (b != C.BitsPerSample)
        return IEFailF(Progress, "TIFF: samples of different sizes (%d and %lld bits) are not supported",
                       C.BitsPerSample, (long long)b);
    }
  }
  {
    int64_t rps = d.ReadInteger(TiffTag::RowsPerStrip, 0, C.ImageHeight);
    if (rps == 0xFFFFFFFFll || rps <= 0) rps = C.ImageHeight;
    C.RowsPerStrip = ClampInt(std::min<int64_t>(rps, C.ImageHeight));
  }
  C.SampleFormat = (uint16_t)d.ReadInteger(TiffTag::SampleFormat, 0, TiffSampleFormat::UnsignedInt);
  // A page that does not say: grey below three samples of more than a bit
  // (as libtiff reads it), RGB from three; a bilevel page follows the
  // rules of its coding below.
  constexpr int64_t kUnsaid = -1;
  const int64_t Photometric = d.ReadInteger(TiffTag::PhotometricInterpretation, 0, kUnsaid);
  C.PhotometricInterpretation = Photometric != kUnsaid                              ? (uint16_t)Photometric
                                : C.SamplesPerPixel < 3 && C.BitsPerSample > 1 ? TiffPhotometric::BlackIsZero
                                                                               : TiffPhotometric::Rgb;
  C.PlanarConfiguration = (uint16_t)d.ReadInteger(TiffTag::PlanarConfiguration, 0, TiffPlanar::Chunky);
  C.Orientation = (uint16_t)d.ReadInteger(TiffTag::Orientation, 0, 1);
  C.Compression = (uint16_t)d.ReadInteger(TiffTag::Compression, 0, TiffCompression::None);
  C.Predictor = ClampInt(d.ReadInteger(TiffTag::Predictor, 0, TiffPredictor::None));
  C.T4Options = ClampInt(d.ReadInteger(TiffTag::T4Options, 0, 0));
  C.T6Options = ClampInt(d.ReadInteger(TiffTag::T6Options, 0, 0));
  C.FillOrder = ClampInt(d.ReadInteger(TiffTag::FillOrder, 0, TiffFillOrder::MsbFirst));
  if (C.FillOrder != TiffFillOrder::MsbFirst && C.FillOrder != TiffFillOrder::LsbFirst)
    C.FillOrder = TiffFillOrder::MsbFirst;
  C.Software = ReadText(d, TiffTag::Software);
  C.JPEGProc = ClampInt(d.ReadInteger(TiffTag::JPEGProc, 0, 0));
  C.JPEGInterchangeFormat = ClampInt(d.ReadInteger(TiffTag::JPEGInterchangeFormat, 0, 0));
  C.JPEGInterchangeFormatLength = ClampInt(d.ReadInteger(TiffTag::JPEGInterchangeFormatLength, 0, 0));
  C.JPEGRestartInterval = ClampInt(d.ReadInteger(TiffTag::JPEGRestartInterval, 0, 0));
  for (int i = 0; i < std::min(C.SamplesPerPixel, 7); ++i) {
    C.JPEGQTables[i] = ClampInt(d.ReadInteger(TiffTag::JPEGQTables, i, 0));
    C.JPEGDCTables[i] = ClampInt(d.ReadInteger(TiffTag::JPEGDCTables, i, 0));
    C.JPEGACTables[i] = ClampInt(d.ReadInteger(TiffTag::JPEGACTables, i, 0));
  }
  {
    const int t = d.FindTAG(TiffTag::ExtraSamples);
    C.ExtraSamples = ClampInt(d.ReadInteger(TiffTag::ExtraSamples, 0, 0));
    C.ExtraSamplesCount = 0;
    if (t >= 0) {
      const int64_t n = std::min<int64_t>(d.GetDataNum(t), 10);
      C.ExtraSamplesCount = (int32_t)std::max<int64_t>(n, 0);
      for (int i = 0; i < C.ExtraSamplesCount; ++i) C.ExtraSamplesVal[i] = ClampInt(d.GetItem(t, i));
    }
  }
  C.YCbCrSubSampling[0] = ClampInt(d.ReadInteger(TiffTag::YCbCrSubSampling, 0, 0));
  C.YCbCrSubSampling[1] = ClampInt(d.ReadInteger(TiffTag::YCbCrSubSampling, 1, 0));
  for (int32_t& v : C.YCbCrSubSampling)
    if (v == 0) v = 2;
  ReadYCbCrConversion(C);
  d.ReadArrayIntegers(C.StripOffsets, TiffTag::StripOffsets);
  d.ReadArrayIntegers(C.StripByteCounts, TiffTag::StripByteCounts);
  d.ReadArrayIntegers(C.TileOffsets, TiffTag::TileOffsets);
  d.ReadArrayIntegers(C.TileByteCounts, TiffTag::TileByteCounts);
  C.JPEGTables = d.ReadRawData(TiffTag::JPEGTables);
  ReadTiffColorMap(C);
  if (C.SamplesPerPixel == 1 && C.BitsPerSample == 1 && C.Compression >= TiffCompression::None &&
      C.Compression <= TiffCompression::CcittT6 && C.PhotometricInterpretation == TiffPhotometric::Rgb)
    C.PhotometricInterpretation = TiffPhotometric::WhiteIsZero;
  return true;
}

// Values of the page directory that lie past the end of the stream (the
// file is cut, or the directory points outside it): read as zeros, so each
// leaves a warning that the data end early, and a colour map that is not
// all in the file refuses the page (its zeros would give every colour
// wrong). False (the reason recorded) for that map.
bool CheckTagValues(const TTIFFReaderContext& C, TProgressRec& Progress) {
  const TIETIFFIFDReader& d = C.MainIFD;
  const int64_t size = C.Stream->Size();
  int outside = 0;
  for (int t = 0; t < d.NumTags; ++t) {
    const int64_t len = d.GetDataLengthInBytes(t);
    if (len <= d.DataPosSize) continue;  // the value lies in the entry
    int64_t pos = 0, end = 0;
    if (__builtin_add_overflow(d.StreamBase, d.GetDataPos(t), &pos) || __builtin_add_overflow(pos, len, &end) ||
        end <= size)
      continue;
    const uint16_t tag = d.GetTagId(t);
    // Values without which the pixels mean nothing: their zeros would give
    // every colour wrong, or a reason about zero bits that hides the cut.
    if (tag == TiffTag::ColorMap && C.PhotometricInterpretation == TiffPhotometric::Palette)
      return IEFailF(Progress,
                     "TIFF: the colour map (%lld bytes at offset %lld) lies past the end of the %lld-byte file; the "
                     "page's colours cannot be read (the file is cut or damaged)",
                     (long long)len, (long long)pos, (long long)size);
    if (tag == TiffTag::BitsPerSample)
      return IEFailF(Progress,
                     "TIFF: the bits per sample (%lld bytes at offset %lld) lie past the end of the %lld-byte file; "
                     "the page's samples cannot be read (the file is cut or damaged)",
                     (long long)len, (long long)pos, (long long)size);
    if (++outside == 1)
      IEWarnEndF(Progress,
                 "TIFF: the value of tag %u (%lld bytes at offset %lld) lies past the end of the %lld-byte file; "
                 "what is missing reads as zero",
                 tag, (long long)len, (long long)pos, (long long)size);
  }
  if (outside > 1)
    IEWarnEndF(Progress, "TIFF: %d tag values lie past the end of the %lld-byte file", outside, (long long)size);
  return true;
}

// An Orientation that cannot be read as stored (a type that is no integer's,
// or a value outside 1 to 8) is ignored, and said: the page is shown as
// stored, which may not be the view its writer meant.
void SayUnreadOrientation(const TTIFFReaderContext& C, TProgressRec& Progress) {
  const TIETIFFIFDReader& d = C.MainIFD;
  const int t = d.FindTAG(TiffTag::Orientation);
  if (t < 0) return;
  switch (d.GetDataType(t)) {
    case ttByte:
    case ttShort:
    case ttLong:
    case ttSByte:
    case ttSShort:
    case ttSLong:
      break;
    default:
      IEWarnF(Progress, "TIFF: the Orientation of the page (tag 274) is stored as type %d, not as an integer; it is "
              "ignored and the page is shown as stored", int(d.GetDataType(t)));
      return;
  }
  if (C.Orientation < 1 || C.Orientation > 8)
    IEWarnF(Progress, "TIFF: the Orientation of the page (tag 274) is %lld, not one of 1 to 8; it is ignored and the "
            "page is shown as stored", (long long)d.GetItem(t, 0));
}

// Strips or tiles that begin inside the stream and end past its end (the
// file is cut inside their data): a warning naming the first, whatever the
// compression makes of the bytes that are there.
void WarnCutChunks(const TTIFFReaderContext& C, const std::vector<int64_t>& Offsets,
                   const std::vector<int64_t>& Counts, const char* Kind, TProgressRec& Progress) {
  const int64_t size = C.Stream->Size();
  for (size_t i = 0; i < Offsets.size() && i < Counts.size(); ++i) {
    int64_t pos = 0, end = 0;
    if (Offsets[i] < 0 || Counts[i] <= 0 || __builtin_add_overflow(C.Base(), Offsets[i], &pos) ||
        __builtin_add_overflow(pos, Counts[i], &end) || pos >= size || end <= size)
      continue;
    IEWarnEndF(Progress,
               "TIFF: the file ends inside the data of %s %lld: %lld of its %lld bytes are in the %lld-byte file; "
               "the rest of the page is missing",
               Kind, (long long)i, (long long)(size - pos), (long long)Counts[i], (long long)size);
    return;
  }
}

// The page's parameters into P.
void WritePageParams(TTIFFReaderContext& C, TIOParams& P, int32_t PageCount) {
  const TIETIFFIFDReader& d = C.MainIFD;
  P.BitsPerSample = C.BitsPerSample;
  P.SamplesPerPixel = C.SamplesPerPixel;
  P.SetWidth(C.ImageWidth);
  P.SetHeight(C.ImageHeight);
  P.OriginalWidth = C.ImageWidth;
  P.OriginalHeight = C.ImageHeight;
  P.TIFF_BigTIFF = d.IsBigTIFF;
  P.TIFF_ByteOrder = C.LittleEndian ? ioLittleEndian : ioBigEndian;
  P.SetImageCount(PageCount);
  P.SetTIFF_Orientation(C.Orientation);
  // A page with an Orientation row keeps it on a save; one without gets
  // none unless the orientation is set to a turn.
  if (d.FindTAG(TiffTag::Orientation) >= 0)
    P.MarkExifTag(TiffTag::Orientation);
  else
    P.UnmarkExifTag(TiffTag::Orientation);
  P.TIFF_Compression = TiffCompressionFromTag(C.Compression);
  if (P.TIFF_Compression == ioTIFF_G3FAX2D && (C.T4Options & TiffT4::TwoDimensional) == 0)
    P.TIFF_Compression = ioTIFF_G3FAX1D;
  P.TIFF_PhotometInterpret = TiffPhotometricFromTag(C.PhotometricInterpretation);
  P.TIFF_PlanarConf = C.PlanarConfiguration;
  P.TIFF_DocumentName = ReadText(d, TiffTag::DocumentName);
  P.TIFF_ImageDescription = ReadText(d, TiffTag::ImageDescription);
  P.TIFF_PageName = ReadText(d, TiffTag::PageName);
  // -1: the page has no PageNumber row, and a save adds none.
  P.TIFF_PageNumber = ClampInt(d.ReadInteger(TiffTag::PageNumber, 0, -1));
  P.TIFF_PageCount = ClampInt(d.ReadInteger(TiffTag::PageNumber, 1, -1));
  P.TIFF_FillOrder = C.FillOrder;
  P.TIFF_NewSubfileType = ClampInt(d.ReadInteger(TiffTag::NewSubfileType, 0, 0));
  P.FreeColorMap();
  if (!C.ColorMap.empty()) P.SetColorMap(C.ColorMap.data(), (int32_t)C.ColorMap.size());
  const double f = P.EXIF_ResolutionUnit == TiffResolutionUnit::Centimeter ? 2.54 : 1.0;
  const double x = P.EXIF_XResolution() * f, y = P.EXIF_YResolution() * f;
  const int32_t dx = IERoundToInt(x), dy = IERoundToInt(y);
  // The DPI in inches; the EXIF resolution keeps the file's values and unit.
  P.SetDpiKeepingExif(dx != 0 ? dx : IEParamsGlobalSettings().DefaultDPIX,
                      dy != 0 ? dy : IEParamsGlobalSettings().DefaultDPIY);
  // The whole-number position of the record, and the exact one a save
  // writes back while the whole number is left as read.
  P.TIFF_XPosition = d.ReadRational(TiffTag::XPosition, 0, 0);
  P.TIFF_YPosition = d.ReadRational(TiffTag::YPosition, 0, 0);
  P.TIFF_XPos = IETruncToInt(P.TIFF_XPosition * f);
  P.TIFF_YPos = IETruncToInt(P.TIFF_YPosition * f);
}

// Whether the page is decoded from tiles (else from strips).
bool IsTiled(const TTIFFReaderContext& C) { return C.TileWidth > 0 || C.TileLength > 0; }

const char* PhotometricName(int Value) {
  switch (Value) {
    case TiffPhotometric::WhiteIsZero: return "WhiteIsZero grey";
    case TiffPhotometric::BlackIsZero: return "BlackIsZero grey";
    case TiffPhotometric::Rgb: return "RGB";
    case TiffPhotometric::Palette: return "palette";
    case TiffPhotometric::TransparencyMask: return "transparency mask";
    case TiffPhotometric::Separated: return "CMYK";
    case TiffPhotometric::YCbCr: return "YCbCr";
    case TiffPhotometric::CieLab: return "CIELab";
    case TiffPhotometric::ColorFilterArray: return "colour filter array";
    case TiffPhotometric::LinearRaw: return "linear raw";
    default: return nullptr;
  }
}

// Whether the decoders can turn the page into pixels; otherwise the reason
// is recorded. Picks the page's layout. A page of one sample is chunky
// whatever its planar configuration says (its one plane is its rows).
bool CheckDecodable(TTIFFReaderContext& C, TProgressRec& Progress) {
  const int comp = C.Compression, bits = C.BitsPerSample, spp = C.SamplesPerPixel, ph = C.PhotometricInterpretation;
  const bool jpeg = comp == TiffCompression::Jpeg;
  if (!jpeg && !TiffRowCodecKnown(comp)) {
    const char* name = TiffCompression::Name(comp);
    return name != nullptr ? IEFailF(Progress, "TIFF: compression %d is not supported (%s)", comp, name)
                           : IEFailF(Progress, "TIFF: compression %d is not supported", comp);
  }
  if (bits <= 0 || bits > 64)
    return IEFailF(Progress, "TIFF: %d bits per sample is not valid (1 to 64)", bits);
  if (spp <= 0) return IEFailF(Progress, "TIFF: %d samples per pixel is not valid", spp);
  if (spp == 1) C.PlanarConfiguration = TiffPlanar::Chunky;
  if (C.PlanarConfiguration != TiffPlanar::Chunky && C.PlanarConfiguration != TiffPlanar::Separate)
    return IEFailF(Progress, "TIFF: planar configuration %d is not valid (1 chunky, 2 separate planes)",
                   C.PlanarConfiguration);
  // The JPEG codec makes rows of 8-bit samples, which the layouts take.
  if (jpeg && (bits != 8 || C.SampleFormat == TiffSampleFormat::Float))
    return IEFailF(Progress, "TIFF: JPEG pages of %d-bit samples are not supported (only 8 bits)", bits);
  if (comp >= TiffCompression::CcittRle && comp <= TiffCompression::CcittT6 && (bits != 1 || spp != 1))
    return IEFailF(Progress, "TIFF: CCITT compression needs 1 bit per pixel, the page has %d samples of %d bits", spp,
                   bits);
  const bool tiled = IsTiled(C);
  if (tiled && (C.TileWidth <= 0 || C.TileLength <= 0))
    return IEFailF(Progress, "TIFF: tile size %d x %d is not valid", C.TileWidth, C.TileLength);
  if (C.PlanarConfiguration == TiffPlanar::Separate && spp > 10)
    return IEFailF(Progress, "TIFF: separate planes of %d samples are not supported (at most 10)", spp);
  if (C.SampleFormat == TiffSampleFormat::Float && bits != 32)
    return IEFailF(Progress, "TIFF: %d-bit floating-point samples are not supported", bits);
  if (bits == 32 && C.SampleFormat != TiffSampleFormat::Float)
    return IEFail(Progress, "TIFF: 32-bit integer samples are not supported");
  C.Layout = TiffPageLayout(C);
  if (C.Layout == TTiffLayout::YCbCrUnits && C.YCbCrSubSampling[0] * C.YCbCrSubSampling[1] > 1 &&
      C.Predictor != TiffPredictor::None && (comp == TiffCompression::Lzw || comp == TiffCompression::Deflate ||
                                             comp == TiffCompression::AdobeDeflate))
    return IEFailF(Progress, "TIFF: predictor %d on YCbCr subsampled %d x %d is not supported (only without a "
                   "predictor)", C.Predictor, C.YCbCrSubSampling[0], C.YCbCrSubSampling[1]);
  if (C.Layout != TTiffLayout::None) return true;
  if (ph == TiffPhotometric::YCbCr && spp == 3 && bits == 8 && !jpeg && C.PlanarConfiguration == TiffPlanar::Chunky)
    return IEFailF(Progress, "TIFF: YCbCr subsampling %d x %d is not supported (1, 2 or 4 each way)",
                   C.YCbCrSubSampling[0], C.YCbCrSubSampling[1]);
  const char* name = PhotometricName(ph);
  const char* planes = C.PlanarConfiguration == TiffPlanar::Separate ? " in separate planes" : "";
  const char* kind = C.SampleFormat == TiffSampleFormat::Float ? "floating-point " : "";
  return name != nullptr ? IEFailF(Progress, "TIFF: %s pages with %d %ssample%s of %d bits%s are not supported", name,
                                   spp, kind, spp == 1 ? "" : "s", bits, planes)
                         : IEFailF(Progress, "TIFF: photometric interpretation %d is not supported", ph);
}

TIEDataCoding DataCoding(int Compression) {
  switch (Compression) {
    case TiffCompression::None: return TIEDataCoding::Uncompressed;
    case TiffCompression::PackBits: return TIEDataCoding::RLE;
    case TiffCompression::Lzw: return TIEDataCoding::LZW;
    case TiffCompression::AdobeDeflate:
    case TiffCompression::Deflate: return TIEDataCoding::Deflate;
    case TiffCompression::CcittRle:
    case TiffCompression::CcittT4:
    case TiffCompression::CcittT6: return TIEDataCoding::Fax;
    case TiffCompression::OldJpeg:
    case TiffCompression::Jpeg: return TIEDataCoding::Lossy;
    default: return TIEDataCoding::Any;
  }
}

// Bytes of pixel data the file really holds for the page: each strip's or
// tile's byte count (the rest of the stream when it has none, or one beyond
// the stream) clamped to the stream, the sum no larger than the stream.
// ChunksInFile counts the strips or tiles that start inside the stream.
int64_t PixelDataBytes(const std::vector<int64_t>& Offsets, const std::vector<int64_t>& Counts, int64_t Base,
                       int64_t StreamSize, int64_t& ChunksInFile) {
  ChunksInFile = 0;
  int64_t sum = 0;
  for (size_t i = 0; i < Offsets.size(); ++i) {
    int64_t pos = 0;
    if (Offsets[i] < 0 || __builtin_add_overflow(Base, Offsets[i], &pos) || pos >= StreamSize) continue;
    ++ChunksInFile;
    const int64_t rest = StreamSize - pos;
    const int64_t count = i < Counts.size() ? Counts[i] : 0;
    sum += count > 0 && count < rest ? count : rest;
    if (sum >= StreamSize) return StreamSize - std::min(Base, StreamSize);
  }
  return std::min(sum, StreamSize - std::min(Base, StreamSize));
}

// Whether DataBytes of file data coded as Coding can make Bytes of image:
// within the record's free allowance, or within its ratio for the coding.
bool DataCanMake(double Bytes, int64_t DataBytes, TIEDataCoding Coding) {
  const TIELimits& L = IELimits();
  return !L.Enabled || DataBytes < 0 || Bytes <= (double)L.FreeBytes || Bytes <= (double)DataBytes * L.Ratio(Coding);
}

// The limits record on the page before anything is allocated: the pixel
// data, and the grid of tiles (decoded whole), against the bytes the file
// holds for them; the memory of the bitmap and the alpha mask.
bool CheckPageLimits(const TTIFFReaderContext& C, int64_t BitmapBits, int64_t DataBytes, TProgressRec& Progress) {
  const TIEDataCoding coding = DataCoding(C.Compression);
  const int64_t W = C.ImageWidth, H = C.ImageHeight;
  const int64_t sampleBits = (int64_t)std::max(C.SamplesPerPixel, 1) * std::max(C.BitsPerSample, 1);
  if (!IECheckImage(Progress, "TIFF", W, H, sampleBits, DataBytes, coding)) return false;
  const TIELimits& L = IELimits();
  if (IsTiled(C) && C.TileWidth > 0 && C.TileLength > 0) {
    if (L.Enabled && (C.TileWidth > L.MaxSide || C.TileLength > L.MaxSide))
      return IEFailF(Progress, "TIFF: tile size %d x %d exceeds the largest side of %lld pixels", C.TileWidth,
                     C.TileLength, (long long)L.MaxSide);
    const int64_t across = (W + C.TileWidth - 1) / C.TileWidth, down = (H + C.TileLength - 1) / C.TileLength;
    const double grid = std::ceil((double)across * C.TileWidth * (double)sampleBits / 8.0) * (double)down *
                        (double)C.TileLength;
    if (!DataCanMake(grid, DataBytes, coding))
      return IEFailF(Progress,
                     "TIFF: tiles of %d x %d pixels decode to %s for a page of %lld x %lld from %s of pixel data; "
                     "probably a corrupt file",
                     C.TileWidth, C.TileLength, IEFormatBytes(grid).c_str(), (long long)W, (long long)H,
                     IEFormatBytes((double)DataBytes).c_str());
  }
  // Few-bit samples widened in the bitmap (palette indices to RGB): the
  // record's free allowance counts in the bitmap's memory, so that a header
  // of a few bytes cannot claim it many times over.
  const double decoded = std::ceil((double)W * (double)sampleBits / 8.0) * (double)H;
  const double bitmap = std::ceil((double)W * (double)BitmapBits / 8.0) * (double)H;
  if (L.Enabled && DataBytes >= 0 && bitmap > (double)L.FreeBytes && decoded > (double)DataBytes * L.Ratio(coding))
    return IEFailF(Progress,
                   "TIFF: header claims %lld x %lld pixels (%s in memory) from %s of pixel data; probably a corrupt "
                   "or truncated file",
                   (long long)W, (long long)H, IEFormatBytes(bitmap).c_str(), IEFormatBytes((double)DataBytes).c_str());
  return IECheckImage(Progress, "TIFF", W, H, BitmapBits, -1, coding);
}

// Uncompressed pixels are in the file byte for byte, so the ratio rule of
// the limits record holds for them at any size (the allowance for small
// images is for data that compress): strips or tiles in the file that hold
// less than that share of the pixels they stand for are corrupt, not short.
// A page that lacks less, or lacks whole strips or tiles, loads with its
// missing rows left blank and a warning.
bool CheckUncompressedData(const TTIFFReaderContext& C, int64_t ChunksInFile, int64_t DataBytes,
                           TProgressRec& Progress) {
  if (C.Compression != TiffCompression::None || ChunksInFile == 0) return true;
  const bool planar = C.PlanarConfiguration == TiffPlanar::Separate, tiled = IsTiled(C);
  const double needed = (double)TiffRowsBytes(C, C.ImageWidth, C.ImageHeight, false);
  const double chunk = tiled ? (double)TiffRowsBytes(C, C.TileWidth, C.TileLength, planar)
                             : (double)TiffRowsBytes(C, C.ImageWidth, std::max(C.RowsPerStrip, 1), planar);
  const double present = std::min(needed, chunk * (double)ChunksInFile);
  const TIELimits& L = IELimits();
  if (L.Enabled && present > (double)DataBytes * L.Ratio(TIEDataCoding::Uncompressed))
    return IEFailF(Progress,
                   "TIFF: the file holds %s of uncompressed pixels for %lld %s%s of %s; probably a corrupt or "
                   "truncated file",
                   IEFormatBytes((double)DataBytes).c_str(), (long long)ChunksInFile, tiled ? "tile" : "strip",
                   ChunksInFile == 1 ? "" : "s", IEFormatBytes(present).c_str());
  if ((double)DataBytes < needed)
    IEWarnEndF(Progress, "TIFF: the file holds %s of the %s of pixels the page needs; the rest is left blank",
               IEFormatBytes((double)DataBytes).c_str(), IEFormatBytes(needed).c_str());
  return true;
}

// Bytes of JPEG data the file holds for an old-style page: its strips or
// tiles and its interchange-format stream, each clamped to the file.
int64_t OldJpegDataBytes(const TTIFFReaderContext& C) {
  const int64_t size = C.Stream->Size();
  const bool tiled = IsTiled(C) && !C.TileOffsets.empty();
  int64_t chunks = 0;
  const int64_t sum = PixelDataBytes(tiled ? C.TileOffsets : C.StripOffsets,
                                     tiled ? C.TileByteCounts : C.StripByteCounts, C.Base(), size, chunks);
  const int64_t pos = C.Base() + C.JPEGInterchangeFormat;
  int64_t jif = 0;
  if (C.JPEGInterchangeFormat > 0 && pos < size)
    jif = C.JPEGInterchangeFormatLength > 0 ? std::min<int64_t>(C.JPEGInterchangeFormatLength, size - pos)
                                            : size - pos;
  return std::min(sum + jif, size);
}

// The pixel format of the work bitmap (UseSeparate: a float grey page
// decoded into an ie32f bitmap of its own, converted into the destination).
TIEPixelFormat PagePixelFormat(const TTIFFReaderContext& C, bool Native, bool& UseSeparate) {
  using namespace TiffPhotometric;
  const int bits = C.BitsPerSample, spp = C.SamplesPerPixel, ph = C.PhotometricInterpretation;
  const bool grey = ph == WhiteIsZero || ph == BlackIsZero;
  const bool isFloat = C.SampleFormat == TiffSampleFormat::Float;
  UseSeparate = false;
  if (bits == 1 && spp == 1 && ph != Palette) return ie1g;
  if (bits == 8 && spp == 1 && ph == Palette) return Native ? ie8p : ie24RGB;
  if (bits == 8 && spp == 1 && grey) return Native ? ie8g : ie24RGB;
  if (bits == 16 && grey) return Native ? ie16g : ie24RGB;
  if (bits == 32 && grey && isFloat) {
    UseSeparate = !Native;
    return ie32f;
  }
  if (bits == 12 && spp == 1 && grey) return Native ? ie16g : ie24RGB;
  if (bits == 8 && spp >= 4 && ph == Separated) return Native ? ieCMYK : ie24RGB;
  if (bits == 16 && spp == 4 && ph == Separated) return Native ? ieCMYK : ie24RGB;
  if (bits == 16 && spp == 3 && ph == Rgb) return Native ? ie48RGB : ie24RGB;
  if (bits == 32 && spp == 3 && ph == Rgb && isFloat) return Native ? ie48RGB : ie24RGB;
  return ie24RGB;
}

// Whether the page carries alpha samples for the mask.
bool PageHasAlpha(const TTIFFReaderContext& C) {
  const int spp = C.SamplesPerPixel;
  return (spp == 4 && C.ExtraSamples == TiffExtraSample::UnassociatedAlpha) ||
         (spp > 3 && C.ExtraSamplesCount > 0) || (spp == 2 && C.BitsPerSample == 8) ||
         (spp > 1 && C.ExtraSamplesCount > 0 && C.ExtraSamplesVal[0] == TiffExtraSample::AssociatedAlpha) ||
         (spp == 4 && C.PhotometricInterpretation == TiffPhotometric::Rgb);
}

// The alpha mask at the page size, opaque: the caller's, or a new one when
// the page has alpha. Without a mask, alpha is not extracted.
bool SetUpAlphaMask(TTIFFReaderContext& C, TIEMaskPtr& AlphaMask, TProgressRec& Progress) {
  if (C.IgnoreAlpha) return true;
  if (PageHasAlpha(C) && !AlphaMask) AlphaMask = std::make_unique<TIEMask>();
  if (AlphaMask && C.ImageWidth > 0 && C.ImageHeight > 0) {
    if (!AlphaMask->AllocateBits(C.ImageWidth, C.ImageHeight, 8, 255))
      return IEFailF(Progress, "TIFF: no memory for the alpha mask of %d x %d pixels", C.ImageWidth, C.ImageHeight);
    AlphaMask->Full = true;
  }
  if (!AlphaMask) C.IgnoreAlpha = true;
  C.AlphaChannel = AlphaMask.get();
  return true;
}

// Turns the bitmap, and the mask with it, upright after the Orientation tag.
void ApplyOrientation(TTIFFReaderContext& C, TIEBitmap& Bitmap, TIEMaskPtr& AlphaMask) {
  ApplyExifOrientation(Bitmap, C.Orientation);
  if (AlphaMask && C.Orientation != 1) {
    // The mask follows the image through an 8-bit grey bitmap.
    TIEBitmap tmp;
    tmp.Allocate(AlphaMask->Width(), AlphaMask->Height(), ie8g);
    for (int y = 0; y < AlphaMask->Height(); ++y)
      std::memcpy(tmp.GetScanLine(y), AlphaMask->GetScanLine(y), (size_t)AlphaMask->Width());
    ApplyExifOrientation(tmp, C.Orientation);
    AlphaMask->AllocateBits(tmp.Width(), tmp.Height(), 8, 255);
    for (int y = 0; y < tmp.Height(); ++y)
      std::memcpy(AlphaMask->GetScanLine(y), tmp.GetScanLine(y), (size_t)tmp.Width());
    AlphaMask->SyncFull();
  }
  C.Orientation = 1;
}

// At the end of every call past the header: a colour transform opened by the
// pixel conversion is closed; otherwise the page's profile goes to the
// bitmap.
class TProfileHandOver {
public:
  TProfileHandOver(TIOParams& P, TIEBitmap* Bitmap, bool Preview) : fP(P), fBitmap(Bitmap), fPreview(Preview) {}
  ~TProfileHandOver() {
    if (fP.InputICCProfileIfExists() == nullptr) return;
    TIEICC& in = fP.InputICCProfile();
    if (in.IsTransforming()) {
      in.FreeTransform();
    } else if (fBitmap != nullptr && !fPreview && !in.IsEmpty()) {
      auto copy = std::make_shared<TIEICC>();
      copy->Assign(in);
      fBitmap->ColorProfile = copy;
    }
  }
  TProfileHandOver(const TProfileHandOver&) = delete;
  TProfileHandOver& operator=(const TProfileHandOver&) = delete;

private:
  TIOParams& fP;
  TIEBitmap* fBitmap;
  bool fPreview;
};

}  // namespace

bool ReadTiffHeader(TStream& Stream, const TTIFFHeader* Provided, bool& LittleEndian, bool& IsBigTIFF,
                    int32_t& OffsetSize, int64_t& FirstOffset, std::string* Why) {
  IsBigTIFF = false;
  OffsetSize = 4;
  FirstOffset = 0;
  auto refuse = [Why](std::string Reason) {
    if (Why != nullptr) *Why = std::move(Reason);
    return false;
  };
  uint16_t id = 0;
  if (Provided != nullptr) {
    id = Provided->Id;
    LittleEndian = id == TiffHeader::LittleEndian;
    uint8_t b[4];
    IEPutLE32(b, Provided->PosIFD);
    FirstOffset = IEGet32(b, !LittleEndian);
  } else {
    TIEByteReader r = TIEByteReader::FromStream(Stream, 16);
    id = r.U16LE();
    LittleEndian = id == TiffHeader::LittleEndian;
    if (id != TiffHeader::LittleEndian && id != TiffHeader::BigEndian)
      return refuse(IEFormat("TIFF: byte order mark 0x%04X is neither \"II\" nor \"MM\"", id));
    const bool be = !LittleEndian;
    if (r.U16(be) == TiffHeader::BigTiff) {
      IsBigTIFF = true;
      OffsetSize = 8;
      const uint16_t offsetSize = r.U16(be), reserved = r.U16(be);
      if (offsetSize != TiffHeader::BigTiffOffsetSize)
        return refuse(IEFormat("TIFF: BigTIFF offset size %u is not valid (must be 8)", offsetSize));
      if (reserved != 0) return refuse(IEFormat("TIFF: BigTIFF reserved header word %u is not 0", reserved));
      FirstOffset = (int64_t)r.U64(be);
    } else {
      FirstOffset = r.U32(be);
    }
    if (r.Failed()) return refuse("TIFF: the file ends inside its header");
    if (FirstOffset <= 0) return refuse("TIFF: the header gives no first directory (offset 0)");
  }
  if (id != TiffHeader::LittleEndian && id != TiffHeader::BigEndian)
    return refuse(IEFormat("TIFF: byte order mark 0x%04X is neither \"II\" nor \"MM\"", id));
  if (FirstOffset >= Stream.Size())
    return refuse(IEFormat("TIFF: first directory offset %lld lies beyond the end of the %lld-byte file",
                           (long long)FirstOffset, (long long)Stream.Size()));
  return true;
}

namespace {

// The strips or tiles of the page into the work bitmap. False (the reason
// recorded) when the page has none, or none inside the file.
bool DecodePage(TTIFFReaderContext& C, TIEBitmap& Work, int64_t ChunksInFile, TProgressRec& Progress) {
  if (IsTiled(C)) {
    if (C.TileOffsets.empty()) {
      // Tiles described by the strip tags.
      C.TileOffsets = C.StripOffsets;
      C.TileByteCounts = C.StripByteCounts;
    }
  }
  const std::vector<int64_t>& offsets = IsTiled(C) ? C.TileOffsets : C.StripOffsets;
  const char* kind = IsTiled(C) ? "tile" : "strip";
  if (offsets.empty()) return IEFail(Progress, IsTiled(C) ? "TIFF: the tiled page has no tile offsets"
                                                          : "TIFF: the page has no strip offsets");
  if (ChunksInFile == 0)
    return IEFailF(Progress, "TIFF: no %s of the page lies inside the file (the first at offset %lld of %lld bytes)",
                   kind, (long long)offsets[0], (long long)C.Stream->Size());
  if (ChunksInFile < (int64_t)offsets.size())
    IEWarnEndF(Progress, "TIFF: %lld of %lld %ss lie outside the file; their pixels are left blank",
               (long long)((int64_t)offsets.size() - ChunksInFile), (long long)offsets.size(), kind);
  // The strips or tiles the page needs (a single tile asked for: one).
  const int64_t W = C.ImageWidth, H = C.ImageHeight;
  const int64_t planes = C.PlanarConfiguration == TiffPlanar::Separate ? C.SamplesPerPixel : 1;
  const int64_t need =
      IsTiled(C) ? (C.RefParams->TIFF_GetTile >= 0 ? 1
                                                   : ((W + C.TileWidth - 1) / C.TileWidth) *
                                                         ((H + C.TileLength - 1) / C.TileLength) * planes)
                 : (H + std::max(C.RowsPerStrip, 1) - 1) / std::max(C.RowsPerStrip, 1) * planes;
  if ((int64_t)offsets.size() < need)
    IEWarnF(Progress, "TIFF: the page has %lld of the %lld %ss it needs; the rest is left blank",
            (long long)offsets.size(), (long long)need, kind);
  WarnCutChunks(C, offsets, IsTiled(C) ? C.TileByteCounts : C.StripByteCounts, kind, Progress);
  if (IsTiled(C))
    ReadTiffTiles(C, Work, Progress);
  else
    ReadTiffStrips(C, Work, Progress);
  // A file cut short by another program (or whose device failed) while its
  // chunks were decoded where they lie gave zeros from there on: whatever
  // the decoders made of them, that is the reason.
  if (TiffStreamCut(C)) {
    Progress.Reason.clear();
    return IEFail(Progress, "TIFF: the file became shorter or unreadable while its pixels were read "
                            "(another program changed it, or its device failed)");
  }
  return !Progress.IsAborting();
}

// The pixels of a page decoded by the strip and tile readers into Bitmap:
// the checks (a page the decoders cannot make, the limits record) before
// anything is allocated, the alpha mask, the work bitmap, the decoding.
// False (the reason recorded) when the page fails.
bool LoadPixels(TTIFFReaderContext& C, TIEBitmap& Bitmap, TIOParams& P, TIEMaskPtr& AlphaMask, bool IsExifThumb,
                TProgressRec& Progress) {
  const int32_t W = C.ImageWidth, H = C.ImageHeight;
  if (W <= 0 || H <= 0)
    return IEFailF(Progress, "TIFF: image size %d x %d is not valid (both sides must be at least 1)", W, H);
  if (C.BitsPerSample == 1 && C.SamplesPerPixel == 1 && C.PhotometricInterpretation == TiffPhotometric::Rgb) {
    C.PhotometricInterpretation = TiffPhotometric::BlackIsZero;
    P.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
  }
  if (!CheckDecodable(C, Progress)) return false;
  bool useSeparate = false;
  const TIEPixelFormat fmt = PagePixelFormat(C, P.NativePixelFormat, useSeparate);
  const int64_t streamSize = C.Stream->Size();
  int64_t chunksInFile = 0;
  const int64_t dataBytes = IsTiled(C) && !C.TileOffsets.empty()
                                ? PixelDataBytes(C.TileOffsets, C.TileByteCounts, C.Base(), streamSize, chunksInFile)
                                : PixelDataBytes(C.StripOffsets, C.StripByteCounts, C.Base(), streamSize, chunksInFile);
  const int64_t bitmapBits = IEBitsPerPixel(fmt) + (useSeparate ? IEBitsPerPixel(ie24RGB) : 0) +
                             (!C.IgnoreAlpha && (AlphaMask || PageHasAlpha(C)) ? 8 : 0);
  if (!CheckPageLimits(C, bitmapBits, dataBytes, Progress)) return false;
  if (!CheckUncompressedData(C, chunksInFile, dataBytes, Progress)) return false;
  if (!SetUpAlphaMask(C, AlphaMask, Progress)) return false;
  std::unique_ptr<TIEBitmap> separate;  // float grey work bitmap when native formats are off
  TIEBitmap* work = &Bitmap;
  if (useSeparate) {
    separate = std::make_unique<TIEBitmap>();
    work = separate.get();
  }
  if (!work->Allocate(W, H, fmt)) return IEFailF(Progress, "TIFF: no memory for a bitmap of %d x %d pixels", W, H);
  if (fmt == ie8p) {
    const int n = std::min<int>((int)C.ColorMap.size(), 256);
    if (n > 0) work->SetPalette(C.ColorMap.data(), n);
  }
  if (IsExifThumb) work->Fill(0);
  if (!DecodePage(C, *work, chunksInFile, Progress)) return false;
  if (work->PixelFormat() == ie32f && P.TIFF_Normalize32fImages) work->Normalize();
  if (useSeparate) {
    if (!Bitmap.Allocate(W, H, ie24RGB))
      return IEFailF(Progress, "TIFF: no memory for a bitmap of %d x %d pixels", W, H);
    Bitmap.CopyAndConvertFormat(*separate);
  }
  return true;
}

}  // namespace

void TTIFFReaderContext::ReadStream(TIEBitmap* Bitmap, TStream& AStream, int32_t& PageCount, TIOParams& IOParams,
                                    TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask, bool TranslateBase,
                                    bool IgnoreAlphaArg, bool IsExifThumb, bool IsEXIFData,
                                    const TTIFFHeader* ProvidedHeader) {
  PageCount = 0;
  RefParams = &IOParams;
  Stream = &AStream;
  MainIFD.Stream = &AStream;
  MainIFD.StreamBase = TranslateBase ? AStream.Position() : 0;

  bool le = true, big = false;
  int32_t offSize = 4;
  int64_t first = 0;
  std::string why;
  if (!ReadTiffHeader(AStream, ProvidedHeader, le, big, offSize, first, &why)) {
    IEFail(Progress, why);
    return;
  }
  MainIFD.LittleEndian = le;
  MainIFD.IsBigTIFF = big;
  MainIFD.DataPosSize = offSize;
  LittleEndian = le;
  TIOParams& P = IOParams;
  TProfileHandOver handOver(P, Bitmap, Preview);

  // Page directory. No directory of that number: a stream without any
  // readable page is a failed load; a page beyond a valid chain is not.
  if (!MainIFD.ReadIFD(P.TIFF_ImageIndex(), first, PageCount)) {
    if (PageCount == 0 && !Preview) ReportChainEnd(MainIFD, PageCount, AStream.Size(), Progress);
    return;
  }
  ReportChainEnd(MainIFD, PageCount, AStream.Size(), Progress);

  // Sub-page.
  if (P.TIFF_SubIndex >= 0) {
    const int64_t o = MainIFD.ReadInteger(TiffTag::SubIFDs, P.TIFF_SubIndex, 0);
    if (o > 0) {
      int32_t scratch = 0;
      MainIFD.ReadIFD(0, o, scratch);
      if (!MainIFD.HasTable()) {
        IEFailF(Progress, "TIFF: sub-page %d (directory at offset %lld) cannot be read", P.TIFF_SubIndex,
                (long long)o);
        return;
      }
    }
  }
  // EXIF, GPS and Interoperability directories.
  {
    int64_t o = DirPointer(MainIFD, TiffTag::ExifIFD);
    if (o > 0) {
      ReadSubIFD(*this, ExifIFD, o, IsEXIFData ? MainIFD.StreamBase : 0);
      P.EXIF_HasEXIFData = true;
    } else if (IsEXIFData) {
      ExifIFD.Assign(MainIFD);
    }
    o = DirPointer(MainIFD, TiffTag::GPSIFD);
    if (o > 0) ReadSubIFD(*this, GpsIFD, o, 0);
    o = DirPointer(ExifIFD, TiffTag::InteroperabilityIFD);
    if (o > 0) ReadSubIFD(*this, InteropIFD, o, 0);
  }

  if (!ReadImageStructure(*this, P, Progress) || !CheckTagValues(*this, Progress)) return;
  if (!IsEXIFData && !IsExifThumb) SayUnreadOrientation(*this, Progress);
  // Resolution tags (the page's EXIF-related values are read with them).
  ReadTiffResolution(*this, P);
  ReadTiffMetadata(*this, P, Progress, !IsEXIFData && !IsExifThumb);
  WritePageParams(*this, P, PageCount);

  if ((ImageWidth == 0 || ImageHeight == 0) && !IsExifThumb) {
    IEFailF(Progress, "TIFF: image size %d x %d is not valid (both sides must be at least 1)", ImageWidth,
            ImageHeight);
    return;
  }
  IgnoreAlpha = IgnoreAlphaArg;
  if (Preview || Bitmap == nullptr) return;
  if (IsExifThumb && (ImageWidth > 1024 || ImageHeight > 1024)) {
    IEFailF(Progress, "TIFF: EXIF thumbnail of %d x %d pixels is larger than 1024 x 1024", ImageWidth, ImageHeight);
    return;
  }
  const bool oldJpeg = (Compression == TiffCompression::OldJpeg ||
                        (JPEGInterchangeFormat != 0 && Compression != TiffCompression::Lzw &&
                         Compression != TiffCompression::Jpeg)) &&
                       JPEGProc < 2;
  if (oldJpeg) {
    // The page's size against the JPEG data the file holds for it: the
    // strips are decoded into a bitmap of that size.
    const int64_t bits = IEBitsPerPixel(ie24RGB) + (PageHasAlpha(*this) ? 8 : 0);
    if (ImageWidth > 0 && ImageHeight > 0 && !CheckPageLimits(*this, bits, OldJpegDataBytes(*this), Progress))
      return;
    if (!SetUpAlphaMask(*this, AlphaMask, Progress)) return;
    ReadOldJpegImage(*this, *Bitmap, Progress);
  } else if (!LoadPixels(*this, *Bitmap, P, AlphaMask, IsExifThumb, Progress)) {
    return;
  }
  if (P.TIFF_EnableAdjustOrientation && !Bitmap->IsEmpty()) {
    ApplyOrientation(*this, *Bitmap, AlphaMask);
    // The pixels are upright now: a later save must not store the old code,
    // or every viewer would turn them a second time.
    P.SetTIFF_Orientation(1);
  }
}

void ReadTiffStream(TIEBitmap* Bitmap, TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                    TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask, bool TranslateBase, bool IgnoreAlpha,
                    bool IsExifThumb, bool IsEXIFData, const TTIFFHeader* ProvidedHeader) {
  TTIFFReaderContext ctx;
  ctx.ReadStream(Bitmap, Stream, PageCount, IOParams, Progress, Preview, AlphaMask, TranslateBase, IgnoreAlpha,
                 IsExifThumb, IsEXIFData, ProvidedHeader);
}

// ---- content tests and page count ----

int32_t TiffImageCount(TStream& Stream) {
  TPositionKeeper keep(Stream);
  TIOParams params;
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  TIEMaskPtr mask;
  int32_t count = 0;
  ReadTiffStream(nullptr, Stream, count, params, progress, true, mask, true, true, false, false);
  return count;
}

bool IsTiffStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  TIEBufferedReadStream s(Stream, 1024, IEGetGlobalSettings().UseRelativeStreams);
  if (s.Size() - s.Position() <= 20) return false;
  int64_t base = s.Position();
  bool le = true, big = false;
  int32_t offSize = 4;
  int64_t first = 0;
  if (!ReadTiffHeader(s, nullptr, le, big, offSize, first)) return false;
  TIETIFFIFDReader r;
  r.Stream = &s;
  r.LittleEndian = le;
  r.IsBigTIFF = big;
  r.DataPosSize = offSize;
  r.StreamBase = base;
  int32_t count = 0;
  if (!r.ReadIFD(0, first, count)) return false;
  return r.FindTAG(TiffTag::ImageWidth) >= 0 && r.FindTAG(TiffTag::ImageLength) >= 0;
}

bool IsTiffCameraRawStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  TIETIFFIFDReader r;
  int32_t count = 0;
  if (!OpenTiffPageReader(Stream, count, 0, r)) return false;
  int t = r.FindTAG(TiffTag::DNGVersion);
  if (t >= 0 && r.GetDataType(t) == ttByte && r.GetDataNum(t) == 4) return true;
  t = r.FindTAG(TiffTag::PhotometricInterpretation);
  if (t >= 0 && r.GetDataType(t) == ttShort && r.GetDataNum(t) == 1) {
    const int64_t v = r.GetItem(t, 0);
    if (v == TiffPhotometric::ColorFilterArray || v == TiffPhotometric::LinearRaw) return true;
  }
  // A small preview as the main image, the raw data in sub-directories.
  if (r.FindTAG(TiffTag::SubIFDs) >= 0 && r.FindTAG(TiffTag::TIFFEPStandardID) >= 0 &&
      r.ReadInteger(TiffTag::ImageWidth, 0, 0) < 200 && r.ReadInteger(TiffTag::ImageLength, 0, 0) < 200)
    return true;
  return false;
}

// ---- registration ----

void ReadTiffStreamEntry(TIEBitmap* Bitmap, TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                         TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask, bool TranslateBase,
                         bool IgnoreAlpha, bool IsExifThumb, bool IsEXIFData, bool /*ProvidedHeader*/) {
  ReadTiffStream(Bitmap, Stream, PageCount, IOParams, Progress, Preview, AlphaMask, TranslateBase, IgnoreAlpha,
                 IsExifThumb, IsEXIFData, nullptr);
}

void IERegisterTiffReader(TIECodecTable& Table) {
  IEDefTIFF_LZWDecompFunc = &TiffLzwDecompress;
  IEDefTIFF_LZWCompFunc = &TiffLzwCompress;
  Table.ReadTiffStream = &ReadTiffStreamEntry;
}
