// Values of the TIFF format that several formats read (see tiffvalues.h).
#include "codecs/coders/tiffvalues.h"

#include <algorithm>
#include <cstdlib>

#include "record/ioparamsfields.h"
#include "record/tifftags.h"

namespace {

// Translates raw TIFF tag codes and values into names, library enum values and dotted version
// text, and turns version text back into bytes. The functions do not call each other and share no
// changing state; the one table is constant and is scanned by the name lookup. Input that nothing
// matches gets a fallback value instead of an error, so callers need no failure path but cannot
// tell a fallback from a real match where the two coincide.
struct TTagName {
  uint16_t Code;
  const char* Name;
};

constexpr TTagName kTagNames[] = {
    {254, "NewSubfileType"}, {255, "SubfileType"}, {256, "ImageWidth"}, {257, "ImageLength"},
    {258, "BitsPerSample"}, {259, "Compression"}, {262, "PhotometricInterpretation"}, {263, "Thresholding"},
    {264, "CellWidth"}, {265, "CellHeight"}, {266, "FillOrder"}, {269, "DocumentName"},
    {270, "ImageDescription"}, {271, "Manufacturer"}, {272, "Model"}, {273, "StripOffsets"},
    {274, "Orientation"}, {277, "SamplesPerPixel"}, {278, "RowsPerStrip"}, {279, "StripByteCounts"},
    {280, "MinSampleValue"}, {281, "MaxSampleValue"}, {282, "XResolution"}, {283, "YResolution"},
    {284, "PlanarConfiguration"}, {285, "PageName"}, {286, "XPosition"}, {287, "YPosition"},
    {288, "FreeOffsets"}, {289, "FreeByteCounts"}, {290, "GratResponseUnit"}, {291, "GrayResponseCurve"},
    {292, "T4Options"}, {293, "T6Options"}, {296, "ResolutionUnit"}, {297, "PageNumber"},
    {301, "TransferFunction"}, {305, "Software"}, {306, "DateTime"}, {315, "Artist"},
    {316, "HostComputer"}, {317, "Predictor"}, {318, "WhitePoint"}, {319, "PrimaryChromaticities"},
    {320, "ColorMap"}, {321, "HalftoneHints"}, {322, "TileWidth"}, {323, "TileLength"},
    {324, "TileOffsets"}, {325, "TileByteCounts"}, {326, "BadFaxLines"}, {327, "CleanFaxData"},
    {328, "ConsecutiveBadFaxLines"}, {330, "SubIFDs"}, {332, "InkSet"}, {333, "InkNames"},
    {334, "NumberOfInks"}, {336, "DotRange"}, {337, "TargetPrinter"}, {338, "ExtraSamples"},
    {339, "SampleFormat"}, {340, "SMinSampleValue"}, {341, "SMaxSampleValue"}, {342, "TransferRange"},
    {347, "JPEGTables"}, {512, "JPEGProc"}, {513, "JPEGInterchangeFormat"}, {514, "JPEGInterchangeFormatLength"},
    {515, "JPEGRestartInterval"}, {517, "JPEGLosslessPredictors"}, {518, "JPEGPointTransforms"},
    {519, "JPEGQTables"}, {520, "JPEGDCTables"}, {521, "JPEGACTables"}, {529, "YCbCrCoefficients"},
    {530, "YCbCrSubSampling"}, {531, "YCbCrPositioning"}, {532, "ReferenceBlackWhite"}, {700, "XMP"},
    {32932, "Imaging Wang annot."}, {33432, "Copyright"}, {33723, "IPTC info"}, {34377, "PhotoshopTags"},
    {34665, "Sub EXIF"}, {34675, "ICC Color Profile"}, {34853, "GPS IFD"}, {37398, "EP Standard"},
    {40965, "Interoperability IFD"}, {50706, "DNGVersion"},
};

}  // namespace

// Scans the table from the front, so the order of its entries does not matter and the first match
// would win over a duplicate. Codes are compared as int: a negative TagCode or one above 65535
// matches no entry and gives "Unknown".
std::string TiffTagName(int32_t TagCode) {
  for (const TTagName& T : kTagNames)
    if (T.Code == TagCode) return T.Name;
  return "Unknown";
}

TIOTIFFCompression TiffCompressionFromTag(int Value) {
  switch (Value) {
    case TiffCompression::None: return ioTIFF_UNCOMPRESSED;
    case TiffCompression::CcittRle: return ioTIFF_CCITT1D;
    case TiffCompression::CcittT4: return ioTIFF_G3FAX2D;
    case TiffCompression::CcittT6: return ioTIFF_G4FAX;
    case TiffCompression::Lzw: return ioTIFF_LZW;
    // The old and the new JPEG codes stay distinct here, as do the two deflate codes below, so a
    // caller can still tell which code the file used.
    case TiffCompression::OldJpeg: return ioTIFF_OLDJPEG;
    case TiffCompression::Jpeg: return ioTIFF_JPEG;
    case TiffCompression::AdobeDeflate: return ioTIFF_DEFLATE;
    case TiffCompression::PackBits: return ioTIFF_PACKBITS;
    case TiffCompression::Deflate: return ioTIFF_ZIP;
    default: return ioTIFF_UNKNOWN;
  }
}

TIOTIFFPhotometInterpret TiffPhotometricFromTag(int Value) {
  switch (Value) {
    case TiffPhotometric::BlackIsZero: return ioTIFF_BLACKISZERO;
    case TiffPhotometric::Rgb: return ioTIFF_RGB;
    case TiffPhotometric::Palette: return ioTIFF_RGBPALETTE;
    case TiffPhotometric::TransparencyMask: return ioTIFF_TRANSPMASK;
    case TiffPhotometric::Separated: return ioTIFF_CMYK;
    case TiffPhotometric::YCbCr: return ioTIFF_YCBCR;
    case TiffPhotometric::CieLab: return ioTIFF_CIELAB;
    // WhiteIsZero has no case of its own: it arrives here together with every unlisted value.
    default: return ioTIFF_WHITEISZERO;
  }
}

std::string GpsVersionToStr(const std::string& Bytes) {
  const std::string b = Bytes.empty() ? std::string("\x02\x02\x00\x00", 4) : Bytes;
  std::string s;
  // Taken as unsigned so that a byte of 200 prints as 200 and not as a negative number.
  for (unsigned char c : b) {
    if (!s.empty()) s += '.';
    s += std::to_string((unsigned)c);
  }
  return s;
}

// Returns exactly four bytes whatever the text holds: "2.3" gives 2, 3, 0, 0, and a fifth part is
// ignored.
std::string GpsVersionFromStr(const std::string& Text) {
  std::string out;
  size_t start = 0;
  // After a trailing dot start equals the text's size, which substr still accepts; the empty part
  // then counts as 0.
  while (out.size() < 4 && start <= Text.size()) {
    const size_t dot = Text.find('.', start);
    const std::string part = Text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // atoi gives 0 for a part that does not begin with a number, and the clamp turns 300 into 255
    // before the cast could wrap it.
    out.push_back((char)(uint8_t)std::clamp(std::atoi(part.c_str()), 0, 255));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  out.resize(4, '\0');
  return out;
}
