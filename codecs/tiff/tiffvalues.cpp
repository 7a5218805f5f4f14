// Values of the TIFF format that several formats read (see tiffvalues.h).
#include "codecs/tiff/tiffvalues.h"

#include <algorithm>
#include <cstdlib>

#include "record/ioparamtypes.h"
#include "record/tifftags.h"

namespace {

// Code has the 16-bit width of a TIFF tag, while the lookups take an int32_t. The comparison
// widens Code, so a negative TagCode or one above 65535 matches no row instead of being cut down
// to some valid tag.
struct TTagName {
  uint16_t Code;
  const char* Name;
};

// Searched from the top with the first match winning, so a second row for a code would never be
// reached. The ascending order only helps the reader; no lookup depends on it.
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

// The rows messages name that the page-tag table does not (EXIF, camera
// and editor rows), and the baseline rows under the names EXIF tools give.
constexpr TTagName kRowNames[] = {
    {11, "ProcessingSoftware"}, {271, "Make"}, {305, "Software"}, {700, "XMP"},
    {18246, "Rating"}, {18249, "RatingPercent"}, {33421, "CFARepeatPatternDim"}, {33422, "CFAPattern"},
    {33432, "Copyright"}, {33434, "ExposureTime"}, {33437, "FNumber"}, {33723, "IPTC-NAA"},
    {34377, "Photoshop"}, {34665, "ExifOffset"}, {34675, "ICC_Profile"}, {34850, "ExposureProgram"},
    {34852, "SpectralSensitivity"}, {34853, "GPSInfo"}, {34855, "ISO"}, {34856, "Opto-ElectricConvFactor"},
    {34864, "SensitivityType"}, {34865, "StandardOutputSensitivity"}, {34866, "RecommendedExposureIndex"},
    {36864, "ExifVersion"}, {36867, "DateTimeOriginal"}, {36868, "CreateDate"}, {36880, "OffsetTime"},
    {36881, "OffsetTimeOriginal"}, {36882, "OffsetTimeDigitized"}, {37121, "ComponentsConfiguration"},
    {37122, "CompressedBitsPerPixel"}, {37377, "ShutterSpeedValue"}, {37378, "ApertureValue"},
    {37379, "BrightnessValue"}, {37380, "ExposureCompensation"}, {37381, "MaxApertureValue"},
    {37382, "SubjectDistance"}, {37383, "MeteringMode"}, {37384, "LightSource"}, {37385, "Flash"},
    {37386, "FocalLength"}, {37393, "ImageNumber"}, {37396, "SubjectArea"}, {37398, "TIFF-EPStandardID"},
    {37500, "MakerNote"}, {37510, "UserComment"}, {37520, "SubSecTime"}, {37521, "SubSecTimeOriginal"},
    {37522, "SubSecTimeDigitized"}, {37724, "ImageSourceData"}, {40091, "XPTitle"}, {40092, "XPComment"},
    {40093, "XPAuthor"}, {40094, "XPKeywords"}, {40095, "XPSubject"}, {40960, "FlashpixVersion"},
    {40961, "ColorSpace"}, {40962, "ExifImageWidth"}, {40963, "ExifImageHeight"}, {40964, "RelatedSoundFile"},
    {40965, "InteropOffset"}, {41483, "FlashEnergy"}, {41486, "FocalPlaneXResolution"},
    {41487, "FocalPlaneYResolution"}, {41488, "FocalPlaneResolutionUnit"}, {41492, "SubjectLocation"},
    {41493, "ExposureIndex"}, {41495, "SensingMethod"}, {41728, "FileSource"}, {41729, "SceneType"},
    {41730, "CFAPattern"}, {41985, "CustomRendered"}, {41986, "ExposureMode"}, {41987, "WhiteBalance"},
    {41988, "DigitalZoomRatio"}, {41989, "FocalLengthIn35mmFormat"}, {41990, "SceneCaptureType"},
    {41991, "GainControl"}, {41992, "Contrast"}, {41993, "Saturation"}, {41994, "Sharpness"},
    {41995, "DeviceSettingDescription"}, {41996, "SubjectDistanceRange"}, {42016, "ImageUniqueID"},
    {42032, "OwnerName"}, {42033, "SerialNumber"}, {42034, "LensInfo"}, {42035, "LensMake"},
    {42036, "LensModel"}, {42037, "LensSerialNumber"}, {42240, "Gamma"}, {50341, "PrintIM"},
    {50706, "DNGVersion"}, {50707, "DNGBackwardVersion"}, {50708, "UniqueCameraModel"},
    {50709, "LocalizedCameraModel"}, {50710, "CFAPlaneColor"}, {50711, "CFALayout"}, {50712, "LinearizationTable"},
    {50713, "BlackLevelRepeatDim"}, {50714, "BlackLevel"}, {50715, "BlackLevelDeltaH"}, {50716, "BlackLevelDeltaV"},
    {50717, "WhiteLevel"}, {50718, "DefaultScale"}, {50719, "DefaultCropOrigin"}, {50720, "DefaultCropSize"},
    {50721, "ColorMatrix1"}, {50722, "ColorMatrix2"}, {50723, "CameraCalibration1"},
    {50724, "CameraCalibration2"}, {50727, "AnalogBalance"}, {50728, "AsShotNeutral"},
    {50730, "BaselineExposure"}, {50731, "BaselineNoise"}, {50732, "BaselineSharpness"},
    {50733, "BayerGreenSplit"}, {50734, "LinearResponseLimit"}, {50735, "CameraSerialNumber"},
    {50736, "DNGLensInfo"}, {50737, "ChromaBlurRadius"}, {50738, "AntiAliasStrength"},
    {50739, "ShadowScale"}, {50740, "DNGPrivateData"}, {50741, "MakerNoteSafety"},
    {50778, "CalibrationIlluminant1"}, {50779, "CalibrationIlluminant2"}, {50781, "RawDataUniqueID"},
    {50827, "OriginalRawFileName"}, {59932, "Padding"}, {59933, "OffsetSchema"},
};

}  // namespace

// Looks in kRowNames first and falls back to the page-tag table, so a code in both goes by its
// EXIF name here: 271 gives "Make", while TiffTagName gives "Manufacturer". Code 256 is only in
// the page-tag table and comes back as "ImageWidth".
std::string ExifRowName(int32_t TagCode) {
  for (const TTagName& T : kRowNames)
    if (T.Code == TagCode) return T.Name;
  const std::string N = TiffTagName(TagCode);
  // Turns the fallback's "not found" text into an empty string. The literal must stay equal to the
  // one TiffTagName returns, or unnamed codes would come back as if they had a name.
  return N == "Unknown" ? std::string() : N;
}

std::string TiffTagName(int32_t TagCode) {
  for (const TTagName& T : kTagNames)
    if (T.Code == TagCode) return T.Name;
  return "Unknown";
}

// Goes by the tag value alone and reads no other tag. A value without a case, zero and negative
// ones included, ends in the default.
TIOTIFFCompression TiffCompressionFromTag(int Value) {
  switch (Value) {
    case TiffCompression::None: return ioTIFF_UNCOMPRESSED;
    case TiffCompression::CcittRle: return ioTIFF_CCITT1D;
    // T4 coding can be one- or two-dimensional, which the T4Options tag (292) tells and the
    // compression value does not. This mapping gives the two-dimensional code for both.
    case TiffCompression::CcittT4: return ioTIFF_G3FAX2D;
    case TiffCompression::CcittT6: return ioTIFF_G4FAX;
    case TiffCompression::Lzw: return ioTIFF_LZW;
    case TiffCompression::OldJpeg: return ioTIFF_OLDJPEG;
    case TiffCompression::Jpeg: return ioTIFF_JPEG;
    // The two Deflate tag values keep separate record codes, here and at ioTIFF_ZIP below, so the
    // record still tells which one was read.
    case TiffCompression::AdobeDeflate: return ioTIFF_DEFLATE;
    case TiffCompression::PackBits: return ioTIFF_PACKBITS;
    case TiffCompression::Deflate: return ioTIFF_ZIP;
    default: return ioTIFF_UNKNOWN;
  }
}

// The default serves both the real WhiteIsZero value, which has no case of its own, and values not
// listed. A caller that must tell them apart has to look at the tag value itself.
TIOTIFFPhotometInterpret TiffPhotometricFromTag(int Value) {
  switch (Value) {
    case TiffPhotometric::BlackIsZero: return ioTIFF_BLACKISZERO;
    case TiffPhotometric::Rgb: return ioTIFF_RGB;
    case TiffPhotometric::Palette: return ioTIFF_RGBPALETTE;
    case TiffPhotometric::TransparencyMask: return ioTIFF_TRANSPMASK;
    case TiffPhotometric::Separated: return ioTIFF_CMYK;
    case TiffPhotometric::YCbCr: return ioTIFF_YCBCR;
    case TiffPhotometric::CieLab: return ioTIFF_CIELAB;
    default: return ioTIFF_WHITEISZERO;
  }
}

// Converts however many bytes it is given, without padding or cutting to four: two bytes 2 and 3
// give "2.3".
std::string GpsVersionToStr(const std::string& Bytes) {
  // The explicit length 4 is needed because the literal holds zero bytes; built without it, the
  // string would end at the first zero and the text would be "2.2".
  const std::string b = Bytes.empty() ? std::string("\x02\x02\x00\x00", 4) : Bytes;
  std::string s;
  // Reading the bytes as unsigned char keeps those above 127 positive, so 0xFF becomes "255" even
  // where plain char is signed.
  for (unsigned char c : b) {
    if (!s.empty()) s += '.';
    s += std::to_string((unsigned)c);
  }
  return s;
}

std::string GpsVersionFromStr(const std::string& Text) {
  std::string out;
  size_t start = 0;
  // start may equal the text's size, after a trailing dot or for empty text. substr accepts that
  // position and yields an empty part, which counts as 0.
  while (out.size() < 4 && start <= Text.size()) {
    const size_t dot = Text.find('.', start);
    const std::string part = Text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // atoi stops at the first character that is not part of a number, so "2a" counts as 2. The
    // clamp comes before the narrowing cast, which would otherwise wrap 300 to 44.
    out.push_back((char)(uint8_t)std::clamp(std::atoi(part.c_str()), 0, 255));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Only ever lengthens the result, since the loop stops at four bytes.
  out.resize(4, '\0');
  return out;
}
