// Named numbers of the TIFF format: the tag codes the TIFF codecs read and
// write, and the values of the tags whose values are codes (compression,
// photometric interpretation, planar configuration, fill order, extra
// samples, sample format, predictor, resolution unit). Every reader, writer
// and tag tool of the format uses these names in place of bare numbers.
#pragma once

#include <cstdint>

namespace TiffTag {
// Baseline and extension tags of a page.
constexpr uint16_t NewSubfileType = 254;
constexpr uint16_t ImageWidth = 256;
constexpr uint16_t ImageLength = 257;
constexpr uint16_t BitsPerSample = 258;
constexpr uint16_t Compression = 259;
constexpr uint16_t PhotometricInterpretation = 262;
constexpr uint16_t FillOrder = 266;
constexpr uint16_t DocumentName = 269;
constexpr uint16_t ImageDescription = 270;
constexpr uint16_t Make = 271;
constexpr uint16_t Model = 272;
constexpr uint16_t StripOffsets = 273;
constexpr uint16_t Orientation = 274;
constexpr uint16_t SamplesPerPixel = 277;
constexpr uint16_t RowsPerStrip = 278;
constexpr uint16_t StripByteCounts = 279;
constexpr uint16_t XResolution = 282;
constexpr uint16_t YResolution = 283;
constexpr uint16_t PlanarConfiguration = 284;
constexpr uint16_t PageName = 285;
constexpr uint16_t XPosition = 286;
constexpr uint16_t YPosition = 287;
constexpr uint16_t T4Options = 292;
constexpr uint16_t T6Options = 293;
constexpr uint16_t ResolutionUnit = 296;
constexpr uint16_t PageNumber = 297;
constexpr uint16_t Software = 305;
constexpr uint16_t DateTime = 306;
constexpr uint16_t Artist = 315;
constexpr uint16_t Predictor = 317;
constexpr uint16_t ColorMap = 320;
constexpr uint16_t TileWidth = 322;
constexpr uint16_t TileLength = 323;
constexpr uint16_t TileOffsets = 324;
constexpr uint16_t TileByteCounts = 325;
constexpr uint16_t SubIFDs = 330;
constexpr uint16_t ExtraSamples = 338;
constexpr uint16_t SampleFormat = 339;
constexpr uint16_t JPEGTables = 347;
constexpr uint16_t JPEGProc = 512;
constexpr uint16_t JPEGInterchangeFormat = 513;
constexpr uint16_t JPEGInterchangeFormatLength = 514;
constexpr uint16_t JPEGRestartInterval = 515;
constexpr uint16_t JPEGLosslessPredictors = 517;
constexpr uint16_t JPEGPointTransforms = 518;
constexpr uint16_t JPEGQTables = 519;
constexpr uint16_t JPEGDCTables = 520;
constexpr uint16_t JPEGACTables = 521;
constexpr uint16_t YCbCrSubSampling = 530;
constexpr uint16_t XMP = 700;
constexpr uint16_t Copyright = 33432;
constexpr uint16_t IPTC = 33723;
constexpr uint16_t Photoshop = 34377;
constexpr uint16_t ExifIFD = 34665;
constexpr uint16_t ICCProfile = 34675;
constexpr uint16_t GPSIFD = 34853;
constexpr uint16_t TIFFEPStandardID = 37398;
constexpr uint16_t InteroperabilityIFD = 40965;
constexpr uint16_t DNGVersion = 50706;
// The directory of an HD Photo stream.
constexpr uint16_t HdPixelFormat = 48129;
constexpr uint16_t HdImageWidth = 48256;
constexpr uint16_t HdImageHeight = 48257;
constexpr uint16_t HdImageOffset = 48320;
constexpr uint16_t HdImageByteCount = 48321;
}  // namespace TiffTag

// Values of Compression (259).
namespace TiffCompression {
constexpr int None = 1;
constexpr int CcittRle = 2;  // Modified Huffman, rows byte-aligned
constexpr int CcittT4 = 3;   // Group 3, one- or two-dimensional (T4Options bit 0)
constexpr int CcittT6 = 4;   // Group 4
constexpr int Lzw = 5;
constexpr int OldJpeg = 6;
constexpr int Jpeg = 7;
constexpr int AdobeDeflate = 8;
constexpr int JbigBw = 9;
constexpr int JbigColor = 10;
constexpr int CcittRleW = 32771;
constexpr int PackBits = 32773;
constexpr int Deflate = 32946;
constexpr int Jbig = 34661;
constexpr int LogL = 34676;
constexpr int LogLuv = 34677;
constexpr int Jpeg2000 = 34712;
constexpr int Lerc = 34887;
constexpr int Lzma = 34925;
constexpr int Zstd = 50000;
constexpr int WebP = 50001;
constexpr int JpegXl = 50002;

// The common name of a compression value, or null for one without a name.
inline const char* Name(int Value) {
  switch (Value) {
    case None: return "uncompressed";
    case CcittRle: return "CCITT modified Huffman";
    case CcittT4: return "CCITT Group 3";
    case CcittT6: return "CCITT Group 4";
    case Lzw: return "LZW";
    case OldJpeg: return "old-style JPEG";
    case Jpeg: return "JPEG";
    case AdobeDeflate:
    case Deflate: return "Deflate";
    case JbigBw:
    case JbigColor:
    case Jbig: return "JBIG";
    case CcittRleW: return "CCITT modified Huffman, word-aligned";
    case PackBits: return "PackBits";
    case LogL:
    case LogLuv: return "LogLuv";
    case Jpeg2000: return "JPEG 2000";
    case Lerc: return "LERC";
    case Lzma: return "LZMA";
    case Zstd: return "Zstandard";
    case WebP: return "WebP";
    case JpegXl: return "JPEG XL";
    default: return nullptr;
  }
}
}  // namespace TiffCompression

// Values of PhotometricInterpretation (262).
namespace TiffPhotometric {
constexpr int WhiteIsZero = 0;
constexpr int BlackIsZero = 1;
constexpr int Rgb = 2;
constexpr int Palette = 3;
constexpr int TransparencyMask = 4;
constexpr int Separated = 5;  // CMYK
constexpr int YCbCr = 6;
constexpr int CieLab = 8;
constexpr int ColorFilterArray = 32803;
constexpr int LinearRaw = 34892;
}  // namespace TiffPhotometric

// Values of PlanarConfiguration (284).
namespace TiffPlanar {
constexpr int Chunky = 1;    // the samples of a pixel together
constexpr int Separate = 2;  // one plane per sample
}  // namespace TiffPlanar

// Values of FillOrder (266).
namespace TiffFillOrder {
constexpr int MsbFirst = 1;
constexpr int LsbFirst = 2;
}  // namespace TiffFillOrder

// Values of ExtraSamples (338).
namespace TiffExtraSample {
constexpr int Unspecified = 0;
constexpr int AssociatedAlpha = 1;  // colours premultiplied by the alpha
constexpr int UnassociatedAlpha = 2;
}  // namespace TiffExtraSample

// Values of SampleFormat (339).
namespace TiffSampleFormat {
constexpr int UnsignedInt = 1;
constexpr int SignedInt = 2;
constexpr int Float = 3;
}  // namespace TiffSampleFormat

// Values of Predictor (317).
namespace TiffPredictor {
constexpr int None = 1;
constexpr int Horizontal = 2;
constexpr int FloatingPoint = 3;
}  // namespace TiffPredictor

// Values of ResolutionUnit (296).
namespace TiffResolutionUnit {
constexpr int None = 1;
constexpr int Inch = 2;
constexpr int Centimeter = 3;
}  // namespace TiffResolutionUnit

// T4Options (292) bits.
namespace TiffT4 {
constexpr int TwoDimensional = 1;
constexpr int Uncompressed = 2;
constexpr int FillBits = 4;  // EOL codes padded to end on a byte boundary
}  // namespace TiffT4

// The classic header: byte-order marks and the version words.
namespace TiffHeader {
constexpr uint16_t LittleEndian = 0x4949;  // "II"
constexpr uint16_t BigEndian = 0x4D4D;     // "MM"
constexpr uint16_t Classic = 42;
constexpr uint16_t BigTiff = 43;
constexpr uint16_t BigTiffOffsetSize = 8;
}  // namespace TiffHeader

// Page tags of the EXIF values, the annotation and Photoshop blocks and the
// fax coding that the TIFF writer and the metadata reader name.
namespace TiffTag {
constexpr uint16_t WhitePoint = 318;
constexpr uint16_t PrimaryChromaticities = 319;
constexpr uint16_t CleanFaxData = 327;
constexpr uint16_t YCbCrCoefficients = 529;
constexpr uint16_t YCbCrPositioning = 531;
constexpr uint16_t ReferenceBlackWhite = 532;
constexpr uint16_t Rating = 18246;
constexpr uint16_t ImagingAnnotation = 32932;
constexpr uint16_t ImageSourceData = 37724;
constexpr uint16_t XPTitle = 40091;
constexpr uint16_t XPComment = 40092;
constexpr uint16_t XPAuthor = 40093;
constexpr uint16_t XPKeywords = 40094;
constexpr uint16_t XPSubject = 40095;
}  // namespace TiffTag

// Tags of the EXIF directory (pointer 34665).
namespace ExifTag {
constexpr uint16_t ExposureTime = 33434;
constexpr uint16_t FNumber = 33437;
constexpr uint16_t ExposureProgram = 34850;
constexpr uint16_t ISOSpeedRatings = 34855;
constexpr uint16_t ExifVersion = 36864;
constexpr uint16_t DateTimeOriginal = 36867;
constexpr uint16_t DateTimeDigitized = 36868;
constexpr uint16_t CompressedBitsPerPixel = 37122;
constexpr uint16_t ShutterSpeedValue = 37377;
constexpr uint16_t ApertureValue = 37378;
constexpr uint16_t BrightnessValue = 37379;
constexpr uint16_t ExposureBiasValue = 37380;
constexpr uint16_t MaxApertureValue = 37381;
constexpr uint16_t SubjectDistance = 37382;
constexpr uint16_t MeteringMode = 37383;
constexpr uint16_t LightSource = 37384;
constexpr uint16_t Flash = 37385;
constexpr uint16_t FocalLength = 37386;
constexpr uint16_t SubjectArea = 37396;
constexpr uint16_t MakerNote = 37500;
constexpr uint16_t UserComment = 37510;
constexpr uint16_t SubsecTime = 37520;
constexpr uint16_t SubsecTimeOriginal = 37521;
constexpr uint16_t SubsecTimeDigitized = 37522;
constexpr uint16_t FlashPixVersion = 40960;
constexpr uint16_t ColorSpace = 40961;
constexpr uint16_t PixelXDimension = 40962;
constexpr uint16_t PixelYDimension = 40963;
constexpr uint16_t RelatedSoundFile = 40964;
constexpr uint16_t FocalPlaneXResolution = 41486;
constexpr uint16_t FocalPlaneYResolution = 41487;
constexpr uint16_t FocalPlaneResolutionUnit = 41488;
constexpr uint16_t SubjectLocation = 41492;
constexpr uint16_t ExposureIndex = 41493;
constexpr uint16_t SensingMethod = 41495;
constexpr uint16_t FileSource = 41728;
constexpr uint16_t SceneType = 41729;
constexpr uint16_t ExposureMode = 41986;
constexpr uint16_t WhiteBalance = 41987;
constexpr uint16_t DigitalZoomRatio = 41988;
constexpr uint16_t FocalLengthIn35mmFilm = 41989;
constexpr uint16_t SceneCaptureType = 41990;
constexpr uint16_t GainControl = 41991;
constexpr uint16_t Contrast = 41992;
constexpr uint16_t Saturation = 41993;
constexpr uint16_t Sharpness = 41994;
constexpr uint16_t SubjectDistanceRange = 41996;
constexpr uint16_t ImageUniqueID = 42016;
constexpr uint16_t CameraOwnerName = 42032;
constexpr uint16_t BodySerialNumber = 42033;
constexpr uint16_t LensMake = 42035;
constexpr uint16_t LensModel = 42036;
constexpr uint16_t LensSerialNumber = 42037;
constexpr uint16_t Gamma = 42240;
}  // namespace ExifTag

// Tags of the Interoperability directory (pointer 40965 of the EXIF directory).
namespace InteropTag {
constexpr uint16_t InteropIndex = 1;
constexpr uint16_t InteropVersion = 2;
}  // namespace InteropTag

// Tags of the GPS directory (pointer 34853).
namespace GpsTag {
constexpr uint16_t GPSVersionID = 0;
constexpr uint16_t GPSLatitudeRef = 1;
constexpr uint16_t GPSLatitude = 2;
constexpr uint16_t GPSLongitudeRef = 3;
constexpr uint16_t GPSLongitude = 4;
constexpr uint16_t GPSAltitudeRef = 5;
constexpr uint16_t GPSAltitude = 6;
constexpr uint16_t GPSTimeStamp = 7;
constexpr uint16_t GPSSatellites = 8;
constexpr uint16_t GPSStatus = 9;
constexpr uint16_t GPSMeasureMode = 10;
constexpr uint16_t GPSDOP = 11;
constexpr uint16_t GPSSpeedRef = 12;
constexpr uint16_t GPSSpeed = 13;
constexpr uint16_t GPSTrackRef = 14;
constexpr uint16_t GPSTrack = 15;
constexpr uint16_t GPSImgDirectionRef = 16;
constexpr uint16_t GPSImgDirection = 17;
constexpr uint16_t GPSMapDatum = 18;
constexpr uint16_t GPSDestLatitudeRef = 19;
constexpr uint16_t GPSDestLatitude = 20;
constexpr uint16_t GPSDestLongitudeRef = 21;
constexpr uint16_t GPSDestLongitude = 22;
constexpr uint16_t GPSDestBearingRef = 23;
constexpr uint16_t GPSDestBearing = 24;
constexpr uint16_t GPSDestDistanceRef = 25;
constexpr uint16_t GPSDestDistance = 26;
constexpr uint16_t GPSDateStamp = 29;

// A GPS row read from a file is marked in the present-tag list
// (TIOParams::EXIF_Tags) by its code plus this, apart from the other
// directories' codes (the Interoperability tags are 1 and 2 as well). Rows
// whose 0 is a value (an altitude, a time of day) are told from absent ones
// by it.
constexpr int32_t ListedMark = 0x10000;
constexpr int32_t Listed(uint16_t Tag) { return ListedMark + Tag; }
}  // namespace GpsTag

// Directory pointers and a maker note are structure, whichever directory
// holds them: copied as plain values they would point at nothing the writer
// wrote, so entries carried through as raw values never include them.
constexpr bool IsExifStructureTag(uint16_t Tag) {
  return Tag == TiffTag::ExifIFD || Tag == TiffTag::GPSIFD || Tag == TiffTag::InteroperabilityIFD ||
         Tag == TiffTag::SubIFDs || Tag == ExifTag::MakerNote;
}
