// TIFF reader: entry, header, page directory and image set-up; content tests
// and page count; registration in the codec table.
#include "codecs/tiffjpeg/tiffilt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/tiffjpeg/iebufstreams.h"
#include "codecs/tiffjpeg/tifccitt.h"
#include "codecs/tiffjpeg/tiffilt_meta.h"
#include "codecs/tiffjpeg/tiffilt_write.h"
#include "imageio/deroririo.h"
#include "imageio/iesettings.h"
#include "imageio/params/ieicc.h"
#include "imageio/params/ieparamsettings.h"
#include "imageio/params/ioparams.h"

namespace {

// Restores a stream's position when it goes out of scope.
class TPositionKeeper {
public:
  explicit TPositionKeeper(TStream& S) : fS(S), fPos(S.Position()) {}
  // The restore may itself raise. An exception leaving a destructor would end the program, so it
  // is swallowed and the position then stays where it was.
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

// Fills Ctx.ColorMap from tag 320. The lookups derived from an earlier map are dropped first, so a
// page without the tag ends with no palette instead of a stale one.
void ReadTiffColorMap(TTIFFReaderContext& Ctx) {
  Ctx.ColorMap.clear();
  Ctx.PaletteLookup.clear();
  Ctx.PackedPaletteLookup.clear();
  Ctx.PackedPaletteBits = 0;
  int t = Ctx.MainIFD.FindTAG(320);
  if (t < 0) return;
  std::vector<int64_t> v;
  int count = Ctx.MainIFD.ReadArrayIntegers(v, 320);
  // The map's size comes from the tag's own count, at most 65536 entries.
  int64_t n = std::min<int64_t>(count / 3, 65536);
  if (n <= 0) return;
  int64_t m = 0;
  // The largest value decides the scale of the whole map. TIFF stores 16-bit components, but some
  // maps hold 8-bit ones: with a maximum of 200 the values are taken as they are, with a maximum
  // of 0xFF00 the high byte is used, giving 0xFF.
  for (int64_t i = 0; i < 3 * n; ++i) m = std::max(m, v[(size_t)i] & 0xFFFF);
  auto conv = [m](int64_t x) -> uint8_t {
    x &= 0xFFFF;
    return m < 256 ? (uint8_t)x : (uint8_t)(x >> 8);
  };
  Ctx.ColorMap.resize((size_t)n);
  // The tag holds all reds, then all greens, then all blues. With 256 entries, colour 5 takes its
  // red from value 5, its green from 261 and its blue from 517.
  for (int64_t i = 0; i < n; ++i) {
    TRGB& e = Ctx.ColorMap[(size_t)i];
    e.r = conv(v[(size_t)i]);
    e.g = conv(v[(size_t)(n + i)]);
    e.b = conv(v[(size_t)(2 * n + i)]);
  }
}

// Resolution tags of the page (the EXIF fields the resolution step uses).
void ReadTiffResolution(TTIFFReaderContext& Ctx, TIOParams& P) {
  // A missing unit counts as 2, the inch. The values are stored here as the file gives them;
  // ReadStream scales them to dots per inch later.
  const TIETIFFIFDReader& d = Ctx.MainIFD;
  P.EXIF_ResolutionUnit = (int32_t)d.ReadInteger(296, 0, 2);
  P.SetEXIF_XResolution(d.ReadURational(282, 0, 0));
  P.SetEXIF_YResolution(d.ReadURational(283, 0, 0));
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
  // A sub-directory is read as directory 0 at its own offset, and the page count that comes back
  // is thrown away so that it cannot replace the count of the main chain.
  Dest.ReadIFD(0, Offset, scratch);
}

std::string ReadText(const TIETIFFIFDReader& d, uint16_t tag) { return d.ReadString(tag, true); }

}  // namespace

// Value 3 covers both kinds of Group 3 coding and comes back as the 2-D one; ReadStream changes it
// to 1-D when bit 0 of the T4 options is clear.
TIOTIFFCompression TiffCompressionFromTag(int Value) {
  switch (Value) {
    case 1: return ioTIFF_UNCOMPRESSED;
    case 2: return ioTIFF_CCITT1D;
    case 3: return ioTIFF_G3FAX2D;
    case 4: return ioTIFF_G4FAX;
    case 5: return ioTIFF_LZW;
    case 6: return ioTIFF_OLDJPEG;
    case 7: return ioTIFF_JPEG;
    case 8: return ioTIFF_DEFLATE;
    case 32773: return ioTIFF_PACKBITS;
    case 32946: return ioTIFF_ZIP;
    default: return ioTIFF_UNKNOWN;
  }
}

// The default takes value 0, which is white-is-zero in TIFF, and also the values that have no case
// here.
TIOTIFFPhotometInterpret TiffPhotometricFromTag(int Value) {
  switch (Value) {
    case 1: return ioTIFF_BLACKISZERO;
    case 2: return ioTIFF_RGB;
    case 3: return ioTIFF_RGBPALETTE;
    case 4: return ioTIFF_TRANSPMASK;
    case 5: return ioTIFF_CMYK;
    case 6: return ioTIFF_YCBCR;
    case 8: return ioTIFF_CIELAB;
    default: return ioTIFF_WHITEISZERO;
  }
}

// Gets byte order, offset width and first directory offset, either from Provided, without reading
// the stream, or from the stream's current position, which then moves past the header. On false
// the output arguments may already have been changed, so callers must not use them.
bool ReadTiffHeader(TStream& Stream, const TTIFFHeader* Provided, bool& LittleEndian, bool& IsBigTIFF,
                    int32_t& OffsetSize, int64_t& FirstOffset) {
  IsBigTIFF = false;
  OffsetSize = 4;
  FirstOffset = 0;
  uint16_t id = 0;
  if (Provided != nullptr) {
    id = Provided->Id;
    LittleEndian = id == 0x4949;
    FirstOffset = EndianSwap32(Provided->PosIFD, !LittleEndian);
  } else {
    uint8_t b[2] = {};
    if (Stream.Read(b, 2) != 2) return false;
    // Both bytes of a valid mark are equal, so the order in which they are joined does not matter:
    // II gives 0x4949 and MM gives 0x4D4D. Other marks are read on as big-endian and refused
    // further down.
    id = (uint16_t)(b[0] | (b[1] << 8));
    LittleEndian = id == 0x4949;
    bool swap = !LittleEndian;
    uint16_t ver = StreamReadUInt16(Stream, swap);
    if (ver == 43) {
      IsBigTIFF = true;
      OffsetSize = 8;
      // A BigTIFF header states its offset size, which must be 8, and then a zero word, before the
      // 64-bit offset. Both words have to be read even though they carry no choice, since the
      // offset follows them.
      if (StreamReadUInt16(Stream, swap) != 8) return false;
      if (StreamReadUInt16(Stream, swap) != 0) return false;
      FirstOffset = StreamReadInt64(Stream, swap);
    } else {
      FirstOffset = StreamReadUInt32(Stream, swap);
    }
    if (FirstOffset <= 0) return false;
  }
  if (id != 0x4949 && id != 0x4D4D) return false;
  if (FirstOffset >= Stream.Size()) return false;
  return true;
}

// Loads one page: header, directory, sub-directories, tags into the context's fields, parameters,
// then pixels. Failure is reported through Progress.SetAborting, not by a return value. With
// Preview set or no Bitmap the work ends after the parameters, which is how TiffImageCount uses
// it.
void TTIFFReaderContext::ReadStream(TIEBitmap* Bitmap, TStream& AStream, int32_t& PageCount, TIOParams& IOParams,
                                    TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask, bool TranslateBase,
                                    bool IgnoreAlphaArg, bool IsExifThumb, bool IsEXIFData,
                                    const TTIFFHeader* ProvidedHeader) {
  PageCount = 0;
  RefParams = &IOParams;
  Stream = &AStream;
  MainIFD.Stream = &AStream;
  // Has to be taken before ReadTiffHeader moves the position. With TranslateBase the offsets in
  // the file count from here, as for a TIFF embedded in a larger stream; without it they count
  // from the stream's start.
  MainIFD.StreamBase = TranslateBase ? AStream.Position() : 0;

  bool le = true, big = false;
  int32_t offSize = 4;
  int64_t first = 0;
  if (!ReadTiffHeader(AStream, ProvidedHeader, le, big, offSize, first)) {
    Progress.SetAborting();
    return;
  }
  // The directory reader needs byte order, format and offset width before its first ReadIFD, or it
  // would misread the entries.
  MainIFD.LittleEndian = le;
  MainIFD.IsBigTIFF = big;
  MainIFD.DataPosSize = offSize;
  LittleEndian = le;
  TIOParams& P = IOParams;

  std::unique_ptr<TIEBitmap> separate;  // float grey work bitmap when native formats are off

  // Deals with the input ICC profile, so exits taken after the metadata step must call it. A
  // profile with a transform running only has that transform freed; otherwise a non-empty one is
  // copied to the bitmap, outside preview, so the bitmap does not depend on the lifetime of
  // IOParams.
  auto finish = [&]() {
    const TIEICC* icc = P.InputICCProfileIfExists();
    if (icc != nullptr) {
      TIEICC& in = P.InputICCProfile();
      if (in.IsTransforming())
        in.FreeTransform();
      else if (Bitmap != nullptr && !Preview && !in.IsEmpty()) {
        auto copy = std::make_shared<TIEICC>();
        copy->Assign(in);
        Bitmap->ColorProfile = copy;
      }
    }
  };

  // Page directory.
  if (!MainIFD.ReadIFD(P.TIFF_ImageIndex(), first, PageCount)) {
    // No directory of that number. A stream without any readable page is a
    // failed load; a page beyond a valid chain is not.
    if (PageCount == 0 && !Preview) Progress.SetAborting();
    return;
  }

  // Sub-page.
  if (P.TIFF_SubIndex >= 0) {
    // The sub-page's directory replaces the page's own in MainIFD, so every later tag read comes
    // from it. PageCount keeps the count of the main chain because the nested read reports into
    // scratch. When the tag has no such entry, the page itself is loaded.
    int64_t o = MainIFD.ReadInteger(330, P.TIFF_SubIndex, 0);
    if (o > 0) {
      int32_t scratch = 0;
      MainIFD.ReadIFD(0, o, scratch);
      if (!MainIFD.HasTable()) {
        Progress.SetAborting();
        return;
      }
    }
  }
  // EXIF, GPS and Interoperability directories.
  {
    int64_t o = MainIFD.ReadInteger(34665, 0, 0);
    if (o > 0) {
      ReadSubIFD(*this, ExifIFD, o, IsEXIFData ? MainIFD.StreamBase : 0);
      P.EXIF_HasEXIFData = true;
    } else if (IsEXIFData) {
      // EXIF data without a pointer to an EXIF directory is taken to be that directory itself, so
      // the EXIF reads, the Interoperability pointer below included, find their tags in the main
      // one.
      ExifIFD.Assign(MainIFD);
    }
    o = MainIFD.ReadInteger(34853, 0, 0);
    if (o > 0) ReadSubIFD(*this, GpsIFD, o, 0);
    o = ExifIFD.ReadInteger(40965, 0, 0);
    if (o > 0) ReadSubIFD(*this, InteropIFD, o, 0);
  }

  // Image structure.
  auto clampInt = [](int64_t v) -> int32_t {
    // Limits instead of wrapping: a width of 5,000,000,000 becomes 2,147,483,647, where a plain
    // cast would give 705,032,704 and pass for a sensible size.
    return (int32_t)std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
  };
  TileWidth = clampInt(MainIFD.ReadInteger(322, 0, -1));
  TileLength = clampInt(MainIFD.ReadInteger(323, 0, -1));
  ImageWidth = clampInt(MainIFD.ReadInteger(256, 0, 0));
  ImageHeight = clampInt(MainIFD.ReadInteger(257, 0, 0));
  // When a single tile is asked for, the page takes on that tile's size, so the parameters and the
  // bitmap below are sized for the tile alone. The value -1 marks a missing tile tag.
  if (P.TIFF_GetTile != -1 && TileWidth != -1 && TileLength != -1) {
    ImageWidth = TileWidth;
    ImageHeight = TileLength;
  }
  SamplesPerPixel = clampInt(MainIFD.ReadInteger(277, 0, 1));
  {
    int t = MainIFD.FindTAG(258);
    if (t < 0) {
      BitsPerSample = 1;
    } else {
      int64_t n = MainIFD.GetDataNum(t);
      BitsPerSample = clampInt(MainIFD.GetItem(t, 0) & 0xFFFF);
      // The decoders work with one depth for all samples, so 8, 8, 8 passes and 5, 6, 5 is
      // refused. At most 64 entries are compared, which bounds the work when the tag claims a huge
      // count.
      int64_t check = std::min<int64_t>(n, 64);
      for (int64_t i = 1; i < check; ++i)
        if ((MainIFD.GetItem(t, i) & 0xFFFF) != BitsPerSample) {
          Progress.SetAborting();
          finish();
          return;
        }
    }
  }
  {
    int64_t rps = MainIFD.ReadInteger(278, 0, ImageHeight);
    // 0xFFFFFFFF is TIFF's way of saying that the whole image is one strip. The result is never
    // more than the image height: 128 rows per strip in an image of 100 rows gives 100.
    if (rps == 0xFFFFFFFFll || rps <= 0) rps = ImageHeight;
    RowsPerStrip = clampInt(std::min<int64_t>(rps, ImageHeight));
  }
  SampleFormat = (uint16_t)MainIFD.ReadInteger(339, 0, 1);
  PhotometricInterpretation = (uint16_t)MainIFD.ReadInteger(262, 0, 2);
  PlanarConfiguration = (uint16_t)MainIFD.ReadInteger(284, 0, 1);
  Orientation = (uint16_t)MainIFD.ReadInteger(274, 0, 1);
  Compression = (uint16_t)MainIFD.ReadInteger(259, 0, 1);
  Predictor = clampInt(MainIFD.ReadInteger(317, 0, 1));
  T4Options = clampInt(MainIFD.ReadInteger(292, 0, 0));
  T6Options = clampInt(MainIFD.ReadInteger(293, 0, 0));
  FillOrder = clampInt(MainIFD.ReadInteger(266, 0, 1));
  if (FillOrder != 1 && FillOrder != 2) FillOrder = 1;
  Software = ReadText(MainIFD, 305);
  JPEGProc = clampInt(MainIFD.ReadInteger(512, 0, 0));
  JPEGInterchangeFormat = clampInt(MainIFD.ReadInteger(513, 0, 0));
  JPEGInterchangeFormatLength = clampInt(MainIFD.ReadInteger(514, 0, 0));
  JPEGRestartInterval = clampInt(MainIFD.ReadInteger(515, 0, 0));
  {
    int t = MainIFD.FindTAG(338);
    ExtraSamples = clampInt(MainIFD.ReadInteger(338, 0, 0));
    ExtraSamplesCount = 0;
    if (t >= 0) {
      // No more than ten values are kept, whatever count the tag claims, which bounds the writes
      // to ExtraSamplesVal.
      int64_t n = std::min<int64_t>(MainIFD.GetDataNum(t), 10);
      ExtraSamplesCount = (int32_t)std::max<int64_t>(n, 0);
      for (int i = 0; i < ExtraSamplesCount; ++i) ExtraSamplesVal[i] = clampInt(MainIFD.GetItem(t, i));
    }
  }
  YCbCrSubSampling[0] = clampInt(MainIFD.ReadInteger(530, 0, 0));
  YCbCrSubSampling[1] = clampInt(MainIFD.ReadInteger(530, 1, 0));
  // A missing or zero factor becomes 2, the TIFF default for chroma subsampling in both
  // directions.
  for (int32_t& v : YCbCrSubSampling)
    if (v == 0) v = 2;
  MainIFD.ReadArrayIntegers(StripOffsets, 273);
  MainIFD.ReadArrayIntegers(StripByteCounts, 279);
  MainIFD.ReadArrayIntegers(TileOffsets, 324);
  MainIFD.ReadArrayIntegers(TileByteCounts, 325);
  JPEGTables = MainIFD.ReadRawData(347);
  ReadTiffColorMap(*this);
  // A bilevel page with one sample cannot be RGB. With compression 1 to 4 the wrong or missing tag
  // is read as white-is-zero, the usual sense of fax data; other compressions are handled just
  // before the format choice and become black-is-zero.
  if (SamplesPerPixel == 1 && BitsPerSample == 1 && Compression >= 1 && Compression <= 4 &&
      PhotometricInterpretation == 2)
    PhotometricInterpretation = 0;

  // Resolution tags (the page's EXIF-related values are read with them).
  ReadTiffResolution(*this, P);
  ReadTiffMetadata(*this, P, Progress);

  // Parameters of the page.
  P.BitsPerSample = BitsPerSample;
  P.SamplesPerPixel = SamplesPerPixel;
  P.SetWidth(ImageWidth);
  P.SetHeight(ImageHeight);
  P.OriginalWidth = ImageWidth;
  P.OriginalHeight = ImageHeight;
  P.TIFF_BigTIFF = MainIFD.IsBigTIFF;
  P.TIFF_ByteOrder = LittleEndian ? ioLittleEndian : ioBigEndian;
  P.SetImageCount(PageCount);
  // The parameters keep the orientation written in the file; the reset to 1 at the end touches
  // only the context's field.
  P.SetTIFF_Orientation(Orientation);
  P.TIFF_Compression = TiffCompressionFromTag(Compression);
  if (P.TIFF_Compression == ioTIFF_G3FAX2D && (T4Options & 1) == 0) P.TIFF_Compression = ioTIFF_G3FAX1D;
  P.TIFF_PhotometInterpret = TiffPhotometricFromTag(PhotometricInterpretation);
  P.TIFF_PlanarConf = PlanarConfiguration;
  P.TIFF_DocumentName = ReadText(MainIFD, 269);
  P.TIFF_ImageDescription = ReadText(MainIFD, 270);
  P.TIFF_PageName = ReadText(MainIFD, 285);
  P.TIFF_PageNumber = clampInt(MainIFD.ReadInteger(297, 0, 0));
  P.TIFF_PageCount = clampInt(MainIFD.ReadInteger(297, 1, 0));
  P.TIFF_FillOrder = FillOrder;
  P.TIFF_NewSubfileType = clampInt(MainIFD.ReadInteger(254, 0, 0));
  // Drops the map of an earlier load first, as a page without a palette does not call SetColorMap.
  P.FreeColorMap();
  if (!ColorMap.empty()) P.SetColorMap(ColorMap.data(), (int32_t)ColorMap.size());
  {
    // Unit 3 is the centimetre, so values are multiplied by 2.54: 118.11 pixels per centimetre
    // gives 299.9994, rounded to 300 dpi. A result that rounds to 0, as with missing tags, takes
    // the default dpi from the global settings.
    double f = P.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
    double x = P.EXIF_XResolution() * f, y = P.EXIF_YResolution() * f;
    int32_t dx = IERoundToInt(x), dy = IERoundToInt(y);
    P.SetDpiX(dx != 0 ? dx : IEParamsGlobalSettings().DefaultDPIX);
    P.SetDpiY(dy != 0 ? dy : IEParamsGlobalSettings().DefaultDPIY);
    P.SetEXIF_XResolution(x);
    P.SetEXIF_YResolution(y);
    P.TIFF_XPos = IETruncToInt(MainIFD.ReadRational(286, 0, 0) * f);
    P.TIFF_YPos = IETruncToInt(MainIFD.ReadRational(287, 0, 0) * f);
  }

  // An EXIF thumbnail may come without its dimensions and go on to the old-style JPEG branch,
  // which does not need them here. The other branch tests the size again before it allocates.
  if ((ImageWidth == 0 || ImageHeight == 0) && !IsExifThumb) {
    Progress.SetAborting();
    finish();
    return;
  }
  IgnoreAlpha = IgnoreAlphaArg;
  if (!Preview && Bitmap != nullptr) {
    if (!IgnoreAlpha) {
      // Several layouts count as having alpha, among them four-sample RGB with no ExtraSamples tag
      // and two samples of 8 bits. A mask passed in by the caller is kept and sized even if none
      // of them applies.
      const bool hasAlpha = (SamplesPerPixel == 4 && ExtraSamples == 2) ||
                            (SamplesPerPixel > 3 && ExtraSamplesCount > 0) ||
                            (SamplesPerPixel == 2 && BitsPerSample == 8) ||
                            (SamplesPerPixel > 1 && ExtraSamplesCount > 0 && ExtraSamplesVal[0] == 1) ||
                            (SamplesPerPixel == 4 && PhotometricInterpretation == 2);
      if (hasAlpha && !AlphaMask) AlphaMask = std::make_unique<TIEMask>();
      if (AlphaMask && ImageWidth > 0 && ImageHeight > 0) {
        if (!AlphaMask->AllocateBits(ImageWidth, ImageHeight, 8, 255)) {
          Progress.SetAborting();
          finish();
          return;
        }
        AlphaMask->Full = true;
      }
      // Without a mask there is nowhere to put alpha, so the decoders are told to leave it out;
      // AlphaChannel is then null.
      if (!AlphaMask) IgnoreAlpha = true;
      AlphaChannel = AlphaMask.get();
    }
    if (IsExifThumb && (ImageWidth > 1024 || ImageHeight > 1024)) {
      Progress.SetAborting();
      finish();
      return;
    }
    // Old-style JPEG is compression 6, or a JPEG offset in tag 513 under a compression other than
    // 5 and 7. A JPEGProc of 2 or more, such as 14 for lossless, goes to the general branch.
    // ReadOldJpegImage gets the bitmap unallocated by this method.
    const bool oldJpeg = (Compression == 6 || (JPEGInterchangeFormat != 0 && Compression != 5 && Compression != 7)) &&
                         JPEGProc < 2;
    if (oldJpeg) {
      ReadOldJpegImage(*this, *Bitmap, Progress);
    } else {
      if (ImageWidth <= 0 || ImageHeight <= 0 || SamplesPerPixel <= 0 || BitsPerSample <= 0 ||
          BitsPerSample > 64) {
        Progress.SetAborting();
        finish();
        return;
      }
      if (BitsPerSample == 1 && SamplesPerPixel == 1 && PhotometricInterpretation == 2) {
        PhotometricInterpretation = 1;
        P.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
      }
      const bool native = P.NativePixelFormat;
      const int bits = BitsPerSample, spp = SamplesPerPixel, ph = PhotometricInterpretation;
      const bool grey = ph == 0 || ph == 1;
      // The chain picks the bitmap's format from depth, samples and photometric value, and the
      // first match wins. Without NativePixelFormat most cases end as 24-bit RGB, as do the
      // layouts not listed: 8-bit grey gives ie8g when native and ie24RGB when not.
      TIEPixelFormat fmt = ie24RGB;
      bool useSeparate = false;
      if (bits == 1 && spp == 1 && ph != 3)
        fmt = ie1g;
      else if (bits == 8 && spp == 1 && ph == 3)
        fmt = native ? ie8p : ie24RGB;
      else if (bits == 8 && spp == 1 && grey)
        fmt = native ? ie8g : ie24RGB;
      else if (bits == 16 && grey)
        fmt = native ? ie16g : ie24RGB;
      else if (bits == 32 && grey && SampleFormat == 3) {
        // Float grey is decoded as float in either mode. When native formats are off it goes into
        // a separate bitmap first, so that normalizing can run on the float values before the
        // conversion to 24 bits.
        fmt = ie32f;
        useSeparate = !native;
      } else if (bits == 12 && spp == 1 && grey)
        fmt = native ? ie16g : ie24RGB;
      else if (bits == 8 && spp >= 4 && ph == 5)
        fmt = native ? ieCMYK : ie24RGB;
      else if (bits == 16 && spp == 4 && ph == 5)
        fmt = native ? ieCMYK : ie24RGB;
      else if (bits == 16 && spp == 3 && ph == 2)
        fmt = native ? ie48RGB : ie24RGB;
      else if (bits == 32 && spp == 3 && ph == 2 && SampleFormat == 3)
        fmt = native ? ie48RGB : ie24RGB;
      // The declared image must be one the file can describe: decoded data
      // beyond 256 MiB must stay within what the strongest of the codecs can
      // make of the stream's bytes. The free 256 MiB are counted in the
      // bitmap's memory: few-bit samples expanded to 24 bits would otherwise
      // turn a header of a few bytes into gigabytes.
      {
        // Computed in double, since the products could overflow 32-bit integers. A stream of
        // 100,000 bytes backs 409,600,000 bytes, so up to 678,035,456 decoded bytes pass. The
        // allocation limit scales the backed part by the expansion, about 24 for 1-bit palette
        // samples stored as 24-bit pixels.
        const double decoded = (double)TiffRowLength(*this, ImageWidth, false) * (double)ImageHeight;
        const double allocated = (double)ImageWidth * (double)ImageHeight * IEBitsPerPixel(fmt) / 8.0;
        const double freeBytes = 256.0 * 1024 * 1024, backed = (double)AStream.Size() * 4096.0;
        const double expansion = decoded > 0 ? std::max(1.0, allocated / decoded) : 1.0;
        if (decoded > freeBytes + backed || allocated > freeBytes + backed * expansion) {
          Progress.SetAborting();
          finish();
          return;
        }
      }
      TIEBitmap* work = Bitmap;
      if (useSeparate) {
        separate = std::make_unique<TIEBitmap>();
        work = separate.get();
      }
      if (!work->Allocate(ImageWidth, ImageHeight, fmt)) {
        Progress.SetAborting();
        finish();
        return;
      }
      if (fmt == ie8p) {
        int n = std::min<int>((int)ColorMap.size(), 256);
        if (n > 0) work->SetPalette(ColorMap.data(), n);
      }
      // The thumbnail starts out cleared, so areas that its data does not reach have a defined
      // content.
      if (IsExifThumb) work->Fill(0);
      // One tile dimension is enough to take the tiled path. Some tiled pages list their data
      // under the strip tags; those lists are then moved into the tile fields, because
      // ReadTiffTiles is the reader that knows the tile layout.
      if (TileWidth > 0 || TileLength > 0) {
        if (!TileOffsets.empty()) {
          ReadTiffTiles(*this, *work, Progress);
        } else if (!StripOffsets.empty()) {
          TileOffsets = StripOffsets;
          TileByteCounts = StripByteCounts;
          ReadTiffTiles(*this, *work, Progress);
        }
      } else if (!StripOffsets.empty()) {
        ReadTiffStrips(*this, *work, Progress);
      } else {
        Progress.SetAborting();
        finish();
        return;
      }
      // Must come before the conversion below, which would otherwise work on float values outside
      // the displayable range.
      if (work->PixelFormat() == ie32f && P.TIFF_Normalize32fImages) work->Normalize();
      if (useSeparate) {
        if (!Bitmap->Allocate(ImageWidth, ImageHeight, ie24RGB)) {
          Progress.SetAborting();
          finish();
          return;
        }
        Bitmap->CopyAndConvertFormat(*separate);
      }
    }
    // Turning the image depends on a hook that may not be installed; without it both pixels and
    // Orientation stay as the file has them.
    if (P.TIFF_EnableAdjustOrientation && IELoadHooks().ApplyExifOrientation != nullptr &&
        !Bitmap->IsEmpty()) {
      IELoadHooks().ApplyExifOrientation(*Bitmap, Orientation);
      if (AlphaMask && Orientation != 1) {
        // The mask follows the image through its alpha channel.
        TIEBitmap tmp;
        // The hook works on bitmaps, so the mask travels through an 8-bit grey one. Rows are
        // copied one by one, using the width in bytes as one byte is one pixel.
        tmp.Allocate(AlphaMask->Width(), AlphaMask->Height(), ie8g);
        for (int y = 0; y < AlphaMask->Height(); ++y)
          std::memcpy(tmp.GetScanLine(y), AlphaMask->GetScanLine(y), (size_t)AlphaMask->Width());
        IELoadHooks().ApplyExifOrientation(tmp, Orientation);
        // The size may have changed: orientation 6 turns 100 by 50 into 50 by 100, so the mask is
        // allocated anew before the rows are copied back.
        AlphaMask->AllocateBits(tmp.Width(), tmp.Height(), 8, 255);
        for (int y = 0; y < tmp.Height(); ++y)
          std::memcpy(AlphaMask->GetScanLine(y), tmp.GetScanLine(y), (size_t)tmp.Width());
        // The mask's bytes were written directly, so its Full flag has to be brought in line with
        // them.
        AlphaMask->SyncFull();
      }
      Orientation = 1;
    }
  }
  finish();
}

void ReadTiffStream(TIEBitmap* Bitmap, TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                    TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask, bool TranslateBase, bool IgnoreAlpha,
                    bool IsExifThumb, bool IsEXIFData, const TTIFFHeader* ProvidedHeader) {
  // A fresh context for each call keeps tags and tables of one page from reaching the next.
  TTIFFReaderContext ctx;
  ctx.ReadStream(Bitmap, Stream, PageCount, IOParams, Progress, Preview, AlphaMask, TranslateBase, IgnoreAlpha,
                 IsExifThumb, IsEXIFData, ProvidedHeader);
}

// ---- content tests and page count ----

int32_t TiffImageCount(TStream& Stream) {
  // Counts pages by a preview load without a bitmap, starting at the current position. Parameters
  // and abort flag are local, so a failed load leaves the caller's state alone and shows up as the
  // count left by the reader, 0 if no page was found.
  TPositionKeeper keep(Stream);
  TIOParams params;
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  TIEMaskPtr mask;
  int32_t count = 0;
  ReadTiffStream(nullptr, Stream, count, params, progress, true, mask, true, true, false, false);
  return count;
}

// Tests the content from the current position, which is restored on return. A valid header is not
// enough: the first directory must be readable and hold width and height, tags 256 and 257, so a
// bare EXIF block without an image size is turned down.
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
  return r.FindTAG(256) >= 0 && r.FindTAG(257) >= 0;
}

bool IsTiffCameraRawStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  TIETIFFIFDReader r;
  int32_t count = 0;
  if (!OpenTiffPageReader(Stream, count, 0, r)) return false;
  int t = r.FindTAG(50706);
  // Tag 50706 is the DNG version, four bytes by definition; type and count are tested so that a
  // stray tag of the same number does not decide.
  if (t >= 0 && r.GetDataType(t) == 1 && r.GetDataNum(t) == 4) return true;
  t = r.FindTAG(262);
  if (t >= 0 && r.GetDataType(t) == 3 && r.GetDataNum(t) == 1) {
    int64_t v = r.GetItem(t, 0);
    // These two photometric values stand for colour filter array data and linear raw data.
    if (v == 32803 || v == 34892) return true;
  }
  // Other raw files are told by a small main image, under 200 in both directions, that comes with
  // sub-directories and tag 37398. Missing dimensions read as 0 and so count as small.
  if (r.FindTAG(330) >= 0 && r.FindTAG(37398) >= 0 && r.ReadInteger(256, 0, 0) < 200 &&
      r.ReadInteger(257, 0, 0) < 200)
    return true;
  return false;
}

bool IsHdPhotoStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  TIEBufferedReadStream s(Stream, 1024, IEGetGlobalSettings().UseRelativeStreams);
  int64_t base = s.Position();
  if (s.Size() - base <= 8) return false;
  uint8_t h[8] = {};
  if (s.Read(h, 8) != 8) return false;
  // Only the little-endian mark is accepted, hence the fixed LittleEndian below. The directory
  // offset comes from bytes 4 to 7 of the header.
  if (h[0] != 'I' || h[1] != 'I') return false;
  uint32_t off;
  std::memcpy(&off, h + 4, 4);
  TIETIFFIFDReader r;
  r.Stream = &s;
  r.LittleEndian = true;
  r.StreamBase = base;
  int32_t count = 0;
  if (!r.ReadIFD(0, off, count)) return false;
  // All five tags must be in the first directory; a single missing one means the stream is not
  // taken for HD Photo.
  for (uint16_t tag : {48256, 48257, 48129, 48320, 48321})
    if (r.FindTAG(tag) < 0) return false;
  return true;
}

// ---- registration ----

namespace {
// Fits ReadTiffStream to the codec table, whose last argument is a flag, not a header. The flag is
// ignored and null is passed on, so loads through the table read the header from the stream.
void ReadTiffStreamEntry(TIEBitmap* Bitmap, TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                         TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask, bool TranslateBase,
                         bool IgnoreAlpha, bool IsExifThumb, bool IsEXIFData, bool /*ProvidedHeader*/) {
  ReadTiffStream(Bitmap, Stream, PageCount, IOParams, Progress, Preview, AlphaMask, TranslateBase, IgnoreAlpha,
                 IsExifThumb, IsEXIFData, nullptr);
}
}  // namespace

void IERegisterTiffReader() {
  IECodecs.ReadTiffStream = &ReadTiffStreamEntry;
  IECodecs.TiffImageCount = &TiffImageCount;
  IECodecs.IsTiffStream = &IsTiffStream;
  IECodecs.IsTiffCameraRawStream = &IsTiffCameraRawStream;
  IECodecs.IsHdPhotoStream = &IsHdPhotoStream;
  IERegisterTiffWriter();
}

// Asked for by the image library's link options (codecs/tiffjpeg/CMakeLists.txt)
// so that this unit, and the registration below, is part of every program.
extern const int lmr_tiff_reader_anchor;
// The extern declaration before it matters: a namespace-scope const has internal linkage by
// default, and the linker could not find the symbol.
const int lmr_tiff_reader_anchor = 1;

namespace {
struct TTiffReaderRegistration {
  TTiffReaderRegistration() { IERegisterTiffReader(); }
};
// Its constructor fills the table during static initialization. Code that runs in another unit's
// static initialization cannot count on the entries being there yet.
const TTiffReaderRegistration gTiffReaderRegistration;
}  // namespace
