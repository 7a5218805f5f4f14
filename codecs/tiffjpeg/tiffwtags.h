// Tag codes the TIFF writer and the metadata reader use (TIFF 6.0 baseline
// and extensions, EXIF 2.3, GPS and Interoperability directories).
#pragma once

#include <cstdint>

namespace tifftag {
// Baseline and extension tags of a page.
constexpr uint16_t NewSubfileType = 254;
// Page codes stand in ascending order, the order in which TIFF requires directory entries to be
// stored.
constexpr uint16_t ImageWidth = 256;
constexpr uint16_t ImageLength = 257;
constexpr uint16_t BitsPerSample = 258;
// Value 7 pages take their strips and tiles through DecodeTiffJpegChunk with the shared
// JPEGTables, while value 6 pages hold old-style JPEG and need ReadOldJpegImage.
constexpr uint16_t Compression = 259;
// Also steers JPEG decoding: when JPEGTables are present, 2 keeps the samples unconverted and 5
// asks for CMYK inversion.
constexpr uint16_t Photometric = 262;
// With 2 the lowest bit of a byte comes first, so the LZW decoder mirrors each input byte before
// extracting codes: 0x01 becomes 0x80.
constexpr uint16_t FillOrder = 266;
constexpr uint16_t DocumentName = 269;
constexpr uint16_t ImageDescription = 270;
constexpr uint16_t Make = 271;
constexpr uint16_t Model = 272;
// The JPEG readers add the context's Base() to each offset before seeking, so a stored value is
// not an absolute stream position.
constexpr uint16_t StripOffsets = 273;
constexpr uint16_t Orientation = 274;
constexpr uint16_t SamplesPerPixel = 277;
// The last strip may be short: 100 rows at 32 per strip make (100 + 31) / 32 = 4 strips, the
// fourth holding 4 rows.
constexpr uint16_t RowsPerStrip = 278;
// Runs parallel to StripOffsets. For old-style JPEG, a non-empty list together with at least one
// strip selects strip-by-strip decoding.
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
// TiffLzwDecompress returns rows with any differencing still in place, so a predictor has to be
// undone after it.
constexpr uint16_t Predictor = 317;
constexpr uint16_t WhitePoint = 318;
constexpr uint16_t PrimaryChromaticities = 319;
// Holds all reds, then all greens, then all blues, as 16-bit values: an 8-bit page needs 3 * 256 =
// 768 of them.
constexpr uint16_t ColorMap = 320;
constexpr uint16_t CleanFaxData = 327;
constexpr uint16_t ExtraSamples = 338;
constexpr uint16_t SampleFormat = 339;
constexpr uint16_t JPEGProc = 512;
// Zero makes ReadOldJpegImage fall back to the first strip, or to a stream rebuilt from the
// separate JPEG tables of a tiled page.
constexpr uint16_t JPEGInterchangeFormat = 513;
// Bounds the header copied before each old-style strip; the whole-page path measures the stream
// with JpegStreamLength instead.
constexpr uint16_t JPEGInterchangeFormatLength = 514;
constexpr uint16_t YCbCrCoefficients = 529;
constexpr uint16_t YCbCrSubSampling = 530;
constexpr uint16_t YCbCrPositioning = 531;
constexpr uint16_t ReferenceBlackWhite = 532;
constexpr uint16_t XMP = 700;
constexpr uint16_t Rating = 18246;
constexpr uint16_t ImagingAnnotation = 32932;
constexpr uint16_t Copyright = 33432;
constexpr uint16_t IPTC = 33723;
constexpr uint16_t Photoshop = 34377;
// The value is the offset of another directory, so it must be rewritten whenever that directory
// moves.
constexpr uint16_t ExifIFD = 34665;
constexpr uint16_t ICCProfile = 34675;
constexpr uint16_t GPSIFD = 34853;
constexpr uint16_t ImageSourceData = 37724;
// The XP texts are UTF-16LE stored as bytes, so the entry's count is in bytes, not characters.
constexpr uint16_t XPTitle = 40091;
constexpr uint16_t XPComment = 40092;
constexpr uint16_t XPAuthor = 40093;
constexpr uint16_t XPKeywords = 40094;
constexpr uint16_t XPSubject = 40095;

// EXIF directory.
constexpr uint16_t ExposureTime = 33434;
constexpr uint16_t FNumber = 33437;
constexpr uint16_t ExposureProgram = 34850;
constexpr uint16_t ISOSpeedRatings = 34855;
constexpr uint16_t ExifVersion = 36864;
constexpr uint16_t DateTimeOriginal = 36867;
constexpr uint16_t DateTimeDigitized = 36868;
constexpr uint16_t CompressedBitsPerPixel = 37122;
constexpr uint16_t ShutterSpeedValue = 37377;
// An APEX value, not the f-number: f/8 is stored as 2 * log2(8) = 6.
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
// Vendor data may contain offsets of its own, which can break when the block is moved.
constexpr uint16_t MakerNote = 37500;
constexpr uint16_t UserComment = 37510;
// Digits after the decimal point, kept as text because leading zeros count: "05" is 0.05 s.
constexpr uint16_t SubsecTime = 37520;
constexpr uint16_t SubsecTimeOriginal = 37521;
constexpr uint16_t SubsecTimeDigitized = 37522;
constexpr uint16_t FlashPixVersion = 40960;
constexpr uint16_t ColorSpace = 40961;
constexpr uint16_t PixelXDimension = 40962;
constexpr uint16_t PixelYDimension = 40963;
constexpr uint16_t RelatedSoundFile = 40964;
// This pointer sits in the EXIF directory, not in the page's directory.
constexpr uint16_t InteropIFD = 40965;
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

// Interoperability directory.
constexpr uint16_t InteropIndex = 1;
constexpr uint16_t InteropVersion = 2;

// GPS directory.
constexpr uint16_t GPSVersionID = 0;
// Shares code 1 with InteropIndex, so a code identifies a tag only together with its directory.
constexpr uint16_t GPSLatitudeRef = 1;
// Degrees, minutes and seconds without a sign; the hemisphere comes from the Ref tag: 33, 30, 0
// with "S" is -33.5.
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
}  // namespace tifftag
