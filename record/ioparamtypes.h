// The enumerations, constants and small value types of the parameter record
// (TIOParams): what its fields hold, without the fields themselves. Code that
// passes or checks such a value (a compression code, a paper size, a kept
// EXIF entry, a date) includes this header; code that reads or writes a
// field of the record includes record/ioparams.h, and the field table
// (record/ioparamsfields.h) stays out of everything else.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// ---- small value types ----------------------------------------------------

using TDateTime = double;               // days since 30 December 1899
using TIEArrayOfByte = std::vector<uint8_t>;

struct TIEWicCodecInfo {
  std::string Name, Author, Version;
  bool operator==(const TIEWicCodecInfo&) const = default;
};

struct TIOICOSize {
  int32_t cx = 0, cy = 0;
  bool operator==(const TIOICOSize&) const = default;
};
using TIOICOSizes = std::array<TIOICOSize, 16>;
using TIOICOBitCount = std::array<int32_t, 16>;

// An EXIF, GPS or Interoperability entry the record has no field for, kept
// as read so a save writes it back: its directory, tag, type, count and
// value bytes (Count elements of Type, little-endian whatever the file's
// byte order was). Page: an entry of a TIFF page's own directory that
// describes the page and not its coding (GeoTIFF keys, GDAL metadata, ...),
// written back into a TIFF page of the size it was read with
// (TIFF_PageTagsWidth x TIFF_PageTagsHeight).
enum class TIEExifRawDir : uint8_t { Exif, Gps, Interop, Page };
struct TIEExifRawTag {
  TIEExifRawDir Dir = TIEExifRawDir::Exif;
  uint16_t Tag = 0, Type = 0;
  uint32_t Count = 0;
  std::vector<uint8_t> Value;
  bool operator==(const TIEExifRawTag&) const = default;
};
using TIEExifRawTags = std::vector<TIEExifRawTag>;

// LZW procedure hooks of the record; nothing in this system sets or reads them.
using TIELZWProc = void (*)();

// A set of up to 8 members of an enumeration (bit n = member n).
template <typename E>
class TIESet {
public:
  constexpr TIESet() = default;
  constexpr TIESet(std::initializer_list<E> Members) {
    for (E m : Members) fBits |= Bit(m);
  }
  static constexpr TIESet FromBits(uint8_t Bits) { TIESet s; s.fBits = Bits; return s; }
  constexpr uint8_t Bits() const { return fBits; }
  constexpr bool Contains(E m) const { return (fBits & Bit(m)) != 0; }
  constexpr bool IsEmpty() const { return fBits == 0; }
  constexpr void Include(E m) { fBits |= Bit(m); }
  constexpr void Exclude(E m) { fBits &= (uint8_t)~Bit(m); }
  constexpr TIESet operator+(TIESet o) const { return FromBits(fBits | o.fBits); }
  constexpr TIESet operator*(TIESet o) const { return FromBits(fBits & o.fBits); }
  constexpr bool operator==(const TIESet&) const = default;

private:
  static constexpr uint8_t Bit(E m) { return (uint8_t)(1u << (unsigned)m); }
  uint8_t fBits = 0;
};

// ---- enumerations (one byte each) -----------------------------------------

enum TIOTIFFCompression : uint8_t {
  ioTIFF_UNCOMPRESSED, ioTIFF_CCITT1D, ioTIFF_G3FAX1D, ioTIFF_G3FAX2D, ioTIFF_G4FAX, ioTIFF_LZW,
  ioTIFF_OLDJPEG, ioTIFF_JPEG, ioTIFF_PACKBITS, ioTIFF_ZIP, ioTIFF_DEFLATE, ioTIFF_UNKNOWN
};
enum TIOTIFFPhotometInterpret : uint8_t {
  ioTIFF_WHITEISZERO, ioTIFF_BLACKISZERO, ioTIFF_RGB, ioTIFF_RGBPALETTE, ioTIFF_TRANSPMASK,
  ioTIFF_CMYK, ioTIFF_YCBCR, ioTIFF_CIELAB
};
enum TIOJPEGColorspace : uint8_t { ioJPEG_RGB, ioJPEG_GRAYLEV, ioJPEG_YCbCr, ioJPEG_CMYK, ioJPEG_YCbCrK };
enum TIOByteOrder : uint8_t { ioBigEndian, ioLittleEndian };
enum TIEGIFAction : uint8_t { ioGIF_None, ioGIF_DontRemove, ioGIF_DrawBackground, ioGIF_RestorePrev };
enum TIOJPEGDctMethod : uint8_t { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };
enum TIOJPEGCromaSubsampling : uint8_t { ioJPEG_MEDIUM, ioJPEG_HIGH, ioJPEG_NONE };
enum TIOJPEGScale : uint8_t { ioJPEG_AUTOCALC, ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH };
enum TIOJ2000ColorSpace : uint8_t { ioJ2000_GRAYLEV, ioJ2000_RGB, ioJ2000_YCbCr };
enum TIOJ2000ScalableBy : uint8_t { ioJ2000_Rate, ioJ2000_Resolution };
enum TIOPCXCompression : uint8_t { ioPCX_UNCOMPRESSED, ioPCX_RLE };
enum TIOBMPVersion : uint8_t { ioBMP_BM, ioBMP_BM3, ioBMP_BMOS2V1, ioBMP_BMOS2V2, ioBMP_V4, ioBMP_V5 };
enum TIOBMPCompression : uint8_t { ioBMP_UNCOMPRESSED, ioBMP_RLE };
enum TIOICOFormat : uint8_t { ieifICO, ieifPNG };
enum TIOPNGFilter : uint8_t {
  ioPNG_FILTER_NONE, ioPNG_FILTER_SUB, ioPNG_FILTER_PAETH, ioPNG_FILTER_UP, ioPNG_FILTER_AVG,
  ioPNG_FILTER_ALL
};
enum TIEDicomRange : uint8_t { iedrAdjust, iedrSetBlackWhite };
enum TIEDicomCompression : uint8_t {
  iedcUncompressed_Implicit, iedcUncompressed, iedcUncompressed_BE, iedcRLE, iedcLSJPEG1,
  iedcLSJPEG2, iedcJPEG, iedcJPEG12Bit, iedcJPEG2000, iedcLosslessJPEG2000, iedcMPEG
};
enum TIOPSCompression : uint8_t { ioPS_RLE, ioPS_G4FAX, ioPS_G3FAX2D, ioPS_JPEG };
enum TIOPDFCompression : uint8_t {
  ioPDF_UNCOMPRESSED, ioPDF_RLE, ioPDF_G4FAX, ioPDF_G3FAX2D, ioPDF_JPEG, ioPDF_LZW
};
enum TIOPDFImageOption : uint8_t { iepioShrinkOnly, iepioCentered };
using TIOPDFImageOptions = TIESet<TIOPDFImageOption>;
enum TIOPDFPaperSize : uint8_t {
  iepA0, iepA1, iepA2, iepA3, iepA4, iepA5, iepA6, iepB5, iepLetter, iepLegal, iepLedger,
  iepTabloid, iepAuto, iepUnknown
};
enum TIERAWInterpolation : uint8_t {
  ieRAWInterpolationLinear, ieRAWInterpolationVNG, ieRAWInterpolationPPG, ieRAWInterpolationAHD,
  ieRAWInterpolationDCB
};
enum TIERAWOutputColorSpace : uint8_t { iercsRAW, iercsSRGB, iercsADOBE, iercsWIDE, iercsPROPHOTO, iercsXYZ };
enum TIERAWEmbeddedJpegLoading : uint8_t { ierlDefault, ierlScaled, ierlWIC };
enum TIERAWHighlight : uint8_t {
  ieRAWHighlightClip, ieRAWHighlightUnclip, ieRAWHighlightBlend, ieRAWHighlightRebuild1,
  ieRAWHighlightRebuild2, ieRAWHighlightRebuild3, ieRAWHighlightRebuild4, ieRAWHighlightRebuild5,
  ieRAWHighlightRebuild6, ieRAWHighlightRebuild7
};
enum TIOBMPRAWChannelOrder : uint8_t { coRGB, coBGR };
enum TIOBMPRAWPlanes : uint8_t { plInterleaved, plPlanar };
enum TIOBMPRAWDataFormat : uint8_t { dfBinary, dfTextDecimal, dfTextHex };
enum TIEMetaInfoItem : uint8_t {
  ierAnnotations, ierDicomTags, ierEXIF, ierICC, ierIPTC, ierJPEGMarkers, ierXMP, ierOtherTextMeta
};
using TIEMetaInfoItems = TIESet<TIEMetaInfoItem>;

// Array value types of the fields.
using IEDouble2 = std::array<double, 2>;
using IEDouble3 = std::array<double, 3>;
using IEDouble4 = std::array<double, 4>;
using IEDouble6 = std::array<double, 6>;
using IEInt2 = std::array<int32_t, 2>;
using IEInt4 = std::array<int32_t, 4>;

template <typename A>
constexpr A IEFilled(typename A::value_type v) {
  A a{};
  a.fill(v);
  return a;
}

// Today's local date (no time of day) as a TDateTime.
TDateTime IEToday();

// A date field whose default is today: until a value is given it reads as
// IEToday() at the time it is read. Finding the local date reads the time
// zone database once per process (some 30-50 microseconds), which a process
// that never reads the field (a viewer opening a PNG) should not pay.
class TIEDateToday {
public:
  TIEDateToday() = default;
  TIEDateToday(TDateTime Value) : fValue(Value), fGiven(true) {}
  operator TDateTime() const { return fGiven ? fValue : IEToday(); }
  // The value for an archive that reads or writes it in place.
  TDateTime& Ref() {
    if (!fGiven) *this = IEToday();
    return fValue;
  }

private:
  TDateTime fValue = 0;
  bool fGiven = false;
};
