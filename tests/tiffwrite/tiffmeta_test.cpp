// TIFF metadata: values planted by exiftool read back by our reader; values
// we write read back by exiftool (and passed by its validation); a file of
// ImageMagick and exiftool carried through our reader and writer with every
// EXIF, GPS, IPTC, XMP and ICC value unchanged.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>

#include "tiffwritehelpers.h"

#include "record/ietagshandler.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/ieicc.h"
#include "record/tifftags.h"
#include "platform/rtl/bytereader.h"

namespace {

using namespace tiffw;
using TTags = std::map<std::string, std::string>;

// exiftool's numeric view of a file: "Group:Tag" -> value.
TTags ExifTool(const std::string& Path) {
  lmrtest::ToolResult r = lmrtest::RunToolOk("exiftool", {"-n", "-G1", "-args", "-a", Path});
  TTags t;
  size_t at = 0, nl;
  while ((nl = r.out.find('\n', at)) != std::string::npos) {
    const std::string line = r.out.substr(at, nl - at);
    at = nl + 1;
    const size_t eq = line.find('=');
    if (line.size() > 1 && line[0] == '-' && eq != std::string::npos && !t.count(line.substr(1, eq - 1)))
      t[line.substr(1, eq - 1)] = line.substr(eq + 1);
  }
  return t;
}

double Num(const TTags& T, const std::string& K) {
  auto i = T.find(K);
  return i == T.end() ? NAN : std::atof(i->second.c_str());
}

// exiftool's warnings about a file, without the minor ones (style) and the
// one about what no field of the parameters holds (GPSProcessingMethod); a
// tags-only page lacks the image tags by design.
std::vector<std::string> ValidationWarnings(const std::string& Path, bool TagsOnly) {
  lmrtest::ToolResult r = lmrtest::RunToolOk("exiftool", {"-validate", "-warning", "-a", "-s", "-s", "-s", Path});
  std::vector<std::string> out;
  size_t at = 0, nl;
  while ((nl = r.out.find('\n', at)) != std::string::npos) {
    const std::string line = r.out.substr(at, nl - at);
    at = nl + 1;
    // The count line ("2 Warnings", "1 Warning (minor)") is not a warning.
    const bool count = !line.empty() && std::isdigit((unsigned char)line[0]) && line.find(" Warning") != std::string::npos;
    if (line == "OK" || count || line.rfind("[minor]", 0) == 0) continue;
    if (line.find("GPSProcessingMethod") != std::string::npos) continue;
    if (TagsOnly && line.rfind("Missing required TIFF IFD0 tag", 0) == 0) continue;
    out.push_back(line);
  }
  return out;
}

// The value of a tag exiftool reported (a test failure when it did not).
std::string At(const TTags& T, const std::string& K) {
  auto i = T.find(K);
  if (i != T.end()) return i->second;
  ADD_FAILURE() << "exiftool reports no " << K;
  return "";
}

std::string SrgbProfileFile(const lmrtest::TempDir& Dir) {
  TIEICC icc;
  icc.Assign_sRGBProfile();
  const std::string path = Dir.file("srgb.icc");
  lmrtest::WriteFileBytes(path, icc.Raw(), (size_t)icc.RawLength());
  return path;
}

// A TIFF of ImageMagick with metadata planted by exiftool.
std::string PlantedTiff(const lmrtest::TempDir& Dir, double Lat, double Lon) {
  const std::string path = Dir.file("planted.tif");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "16x12", "gradient:red-blue", "-depth", "8", path});
  lmrtest::RunToolOk(
      "exiftool",
      {"-q", "-overwrite_original", "-Make=Canon", "-Model=EOS Test", "-DateTimeOriginal=2021:03:04 05:06:07",
       "-CreateDate=2021:03:04 05:06:08", "-ModifyDate=2021:03:05 01:02:03", "-ExposureTime=1/250", "-FNumber=5.6",
       "-ISO=400", "-ExposureCompensation=-0.7", "-BrightnessValue=-1.5", "-ShutterSpeedValue=2",
       "-ApertureValue#=4.97", "-MaxApertureValue#=1", "-ExifIFD:Flash#=16", "-FocalLength=50", "-ExposureProgram#=3",
       "-MeteringMode#=5", "-WhiteBalance#=1", "-FocalLengthIn35mmFormat#=80", "-ExifImageWidth#=4000",
       "-UserComment=Grüße comment", "-XPTitle=Title ünicode", "-XPKeywords=k1;k2", "-IFD0:Rating#=4",
       "-Artist=A. Artist", "-Copyright=(c) me", "-ImageDescription=a description", "-Software=planter 1.0",
       "-LensModel=Lens 50", "-ExifIFD:SerialNumber=SN123", "-SubjectArea#=10 20 30 40", "-ExifVersion=0230",
       "-SubSecTimeOriginal=42", "-InteropIndex=R98", "-GPSVersionID#=2 3 0 0",
       "-GPSLatitude=" + std::to_string(std::fabs(Lat)), std::string("-GPSLatitudeRef=") + (Lat < 0 ? "S" : "N"),
       "-GPSLongitude=" + std::to_string(std::fabs(Lon)), std::string("-GPSLongitudeRef=") + (Lon < 0 ? "W" : "E"),
       "-GPSAltitude=123.5", "-GPSAltitudeRef#=1", "-GPSTimeStamp=12:34:56.5", "-GPSDateStamp=2021:03:04",
       "-GPSMapDatum=WGS-84", "-GPSImgDirection=271.5", "-GPSImgDirectionRef=M", "-IPTC:Keywords=one",
       "-IPTC:Keywords=two", "-IPTC:ObjectName=iptc name", "-XMP:Title=xmp title",
       "-ICC_Profile<=" + SrgbProfileFile(Dir), path});
  return path;
}

TEST(TiffMeta, PlantedValuesReadBackExactly) {
  for (const auto& [lat, lon] : {std::pair{33.8568, 151.2153}, {-33.8568, 151.2153}, {48.8584, -2.2945},
                                 {-22.9519, -43.2105}}) {
    SCOPED_TRACE(std::to_string(lat) + " " + std::to_string(lon));
    lmrtest::TempDir dir;
    const std::string path = PlantedTiff(dir, lat, lon);
    const TTags x = ExifTool(path);
    TIOParams p;
    TReadBack back;
    ReadBack(lmrtest::ReadFileBytes(path), back, 0, &p);
    ASSERT_TRUE(back.Ok);
    EXPECT_TRUE(back.Warnings.empty());
    EXPECT_NEAR(p.EXIF_GPSLatitude(), lat, 1e-7);
    EXPECT_NEAR(p.EXIF_GPSLongitude(), lon, 1e-7);
    if (lat != 33.8568) continue;  // the other fields once

    EXPECT_EQ(p.EXIF_Make, At(x, "IFD0:Make"));
    EXPECT_EQ(p.EXIF_Model, At(x, "IFD0:Model"));
    EXPECT_EQ(p.EXIF_Artist, At(x, "IFD0:Artist"));
    EXPECT_EQ(p.EXIF_Copyright, At(x, "IFD0:Copyright"));
    EXPECT_EQ(p.EXIF_ImageDescription, At(x, "IFD0:ImageDescription"));
    EXPECT_EQ(p.EXIF_Software, At(x, "IFD0:Software"));
    EXPECT_EQ(p.EXIF_DateTime, At(x, "IFD0:ModifyDate"));
    EXPECT_EQ(p.EXIF_XPTitle, At(x, "IFD0:XPTitle"));
    EXPECT_EQ(p.EXIF_XPKeywords, At(x, "IFD0:XPKeywords"));
    EXPECT_EQ(p.EXIF_XPRating, Num(x, "IFD0:Rating"));
    EXPECT_EQ(p.EXIF_DateTimeOriginal, At(x, "ExifIFD:DateTimeOriginal"));
    EXPECT_EQ(p.EXIF_DateTimeDigitized, At(x, "ExifIFD:CreateDate"));
    EXPECT_EQ(p.EXIF_SubsecTimeOriginal, At(x, "ExifIFD:SubSecTimeOriginal"));
    EXPECT_EQ(p.EXIF_ExifVersion, At(x, "ExifIFD:ExifVersion"));
    EXPECT_EQ(p.EXIF_LensModel, At(x, "ExifIFD:LensModel"));
    EXPECT_EQ(p.EXIF_BodySerialNumber, At(x, "ExifIFD:SerialNumber"));
    EXPECT_EQ(p.EXIF_UserComment, At(x, "ExifIFD:UserComment"));
    EXPECT_EQ(p.EXIF_UserCommentCode, std::string("UNICODE\0", 8));
    EXPECT_NEAR(p.EXIF_ExposureTime, Num(x, "ExifIFD:ExposureTime"), 1e-9);
    EXPECT_NEAR(p.EXIF_FNumber, Num(x, "ExifIFD:FNumber"), 1e-9);
    EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], Num(x, "ExifIFD:ISO"));
    EXPECT_NEAR(p.EXIF_ExposureBiasValue, Num(x, "ExifIFD:ExposureCompensation"), 1e-9);
    EXPECT_NEAR(p.EXIF_BrightnessValue, Num(x, "ExifIFD:BrightnessValue"), 1e-9);
    // exiftool shows the shutter speed in seconds: 2 s is APEX -1, a value.
    EXPECT_NEAR(p.EXIF_ShutterSpeedValue, -std::log2(Num(x, "ExifIFD:ShutterSpeedValue")), 1e-6);
    EXPECT_TRUE(p.ExifTagListed(37377));
    // exiftool shows apertures as f-numbers; the fields hold APEX values.
    EXPECT_NEAR(p.EXIF_ApertureValue, 2 * std::log2(Num(x, "ExifIFD:ApertureValue")), 1e-6);
    EXPECT_NEAR(p.EXIF_MaxApertureValue, 2 * std::log2(Num(x, "ExifIFD:MaxApertureValue")), 1e-9);
    EXPECT_EQ(p.EXIF_Flash, Num(x, "ExifIFD:Flash"));
    EXPECT_EQ(p.EXIF_ExposureProgram, Num(x, "ExifIFD:ExposureProgram"));
    EXPECT_EQ(p.EXIF_MeteringMode, Num(x, "ExifIFD:MeteringMode"));
    EXPECT_EQ(p.EXIF_WhiteBalance, Num(x, "ExifIFD:WhiteBalance"));
    EXPECT_EQ(p.EXIF_FocalLengthIn35mmFilm, Num(x, "ExifIFD:FocalLengthIn35mmFormat"));
    EXPECT_EQ(p.EXIF_ExifImageWidth, Num(x, "ExifIFD:ExifImageWidth"));
    EXPECT_NEAR(p.EXIF_FocalLength, Num(x, "ExifIFD:FocalLength"), 1e-9);
    EXPECT_EQ(p.EXIF_SubjectArea, (IEInt4{10, 20, 30, 40}));
    EXPECT_EQ(p.EXIF_InteropIndex, At(x, "InteropIFD:InteropIndex"));
    EXPECT_EQ(p.EXIF_InteropVersion, At(x, "InteropIFD:InteropVersion"));
    EXPECT_EQ(p.EXIF_GPSVersionID, "2.3.0.0");  // all four bytes, zeros included
    EXPECT_EQ(p.EXIF_GPSAltitudeRef, "1");
    EXPECT_NEAR(p.EXIF_GPSAltitude, Num(x, "GPS:GPSAltitude"), 1e-9);
    EXPECT_EQ(p.EXIF_GPSTimeStampHour, 12);
    EXPECT_EQ(p.EXIF_GPSTimeStampMinute, 34);
    EXPECT_NEAR(p.EXIF_GPSTimeStampSecond, 56.5, 1e-9);
    EXPECT_EQ(p.EXIF_GPSDateStamp, At(x, "GPS:GPSDateStamp"));
    EXPECT_EQ(p.EXIF_GPSMapDatum, At(x, "GPS:GPSMapDatum"));
    EXPECT_EQ(p.EXIF_GPSImgDirectionRef, At(x, "GPS:GPSImgDirectionRef"));
    EXPECT_NEAR(p.EXIF_GPSImgDirection, Num(x, "GPS:GPSImgDirection"), 1e-9);
    ASSERT_EQ(p.IPTC_Info.Count(), 4);  // record version, two keywords, the name
    EXPECT_GE(p.IPTC_Info.IndexOf(2, 25), 0);
    EXPECT_EQ(p.IPTC_Info.GetStrings(p.IPTC_Info.IndexOf(2, 5)), "iptc name");
    EXPECT_NE(p.XMP_Info().find("xmp title"), std::string::npos);
    const TIEICC* icc = p.InputICCProfileIfExists();
    ASSERT_NE(icc, nullptr);
    const std::vector<uint8_t> profile = lmrtest::ReadFileBytes(dir.file("srgb.icc"));
    EXPECT_EQ(std::vector<uint8_t>(icc->Raw(), icc->Raw() + icc->RawLength()), profile);
    EXPECT_TRUE(p.EXIF_HasEXIFData);
  }
}

// Parameters with a value in every field the writer takes.
void FillExif(TIOParams& p) {
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Maker";
  p.EXIF_Model = "Model 7";
  p.EXIF_ImageDescription = "described";
  p.EXIF_Software = "our writer";
  p.EXIF_Artist = "An Artist";
  p.EXIF_Copyright = "(c) someone";
  p.EXIF_DateTime = "2022:01:02 03:04:05";
  p.EXIF_XPTitle = "Tïtle";
  p.EXIF_XPComment = "A comment ∑";
  p.EXIF_XPRating = 3;
  p.SetEXIF_XResolution(300);
  p.SetEXIF_YResolution(150);
  p.SetTIFF_Orientation(6);
  p.EXIF_YCbCrPositioning = 2;
  p.SetEXIF_WhitePoint(0, 0.3127), p.SetEXIF_WhitePoint(1, 0.329);
  p.EXIF_ExifVersion = "0231";
  p.EXIF_FlashPixVersion = "0100";
  p.EXIF_DateTimeOriginal = "2022:01:02 03:04:06";
  p.EXIF_DateTimeDigitized = "2022:01:02 03:04:07";
  p.EXIF_SubsecTime = "123";
  p.SetEXIF_ExposureTime(1.0 / 60);
  p.SetEXIF_FNumber(8);
  p.SetEXIF_ExposureProgram(2);
  p.SetEXIF_ISOSpeedRatings(0, 800);
  p.SetEXIF_ShutterSpeedValue(-1);  // 2 seconds
  p.SetEXIF_ApertureValue(6);
  p.SetEXIF_BrightnessValue(-2.25);
  p.SetEXIF_ExposureBiasValue(-1.0 / 3);
  p.SetEXIF_MaxApertureValue(2.5);
  p.SetEXIF_SubjectDistance(3.5);
  p.SetEXIF_MeteringMode(2);
  p.SetEXIF_LightSource(4);
  p.SetEXIF_Flash(9);
  p.SetEXIF_FocalLength(35);
  p.SetEXIF_ColorSpace(1);
  p.SetEXIF_ExifImageWidth(70000);
  p.SetEXIF_ExifImageHeight(480);
  p.SetEXIF_FocalPlaneXResolution(5000);
  p.SetEXIF_FocalPlaneYResolution(5000);
  p.SetEXIF_FocalPlaneResolutionUnit(3);
  p.SetEXIF_SensingMethod(2);
  p.SetEXIF_FileSource(3);
  p.SetEXIF_SceneType(1);
  p.EXIF_ExposureMode = 1;
  p.EXIF_WhiteBalance = 0;
  p.EXIF_DigitalZoomRatio = 1.5;
  p.EXIF_FocalLengthIn35mmFilm = 52;
  p.EXIF_SceneCaptureType = 2;
  p.EXIF_Contrast = 1;
  p.EXIF_LensModel = "Zoom 18-55";
  p.EXIF_ImageUniqueID = "0123456789abcdef0123456789abcdef";
  p.SetEXIF_SubjectArea(0, 100), p.SetEXIF_SubjectArea(1, 200), p.SetEXIF_SubjectArea(2, 50);
  p.SetEXIF_SubjectLocationX(11), p.SetEXIF_SubjectLocationY(12);
  p.EXIF_UserCommentCode = std::string("UNICODE\0", 8);
  p.EXIF_UserComment = "Ünïcode comment";
  p.EXIF_InteropIndex = "R98";
  p.EXIF_InteropVersion = "0100";
  p.SetEXIF_GPSLatitude(-12.5);
  p.SetEXIF_GPSLongitude(-77.0375);
  p.EXIF_GPSAltitudeRef = "0";
  p.EXIF_GPSAltitude = 154.25;
  p.EXIF_GPSTimeStampHour = 23, p.EXIF_GPSTimeStampMinute = 59, p.EXIF_GPSTimeStampSecond = 58;
  p.EXIF_GPSDateStamp = "2022:01:02";
  p.EXIF_GPSMapDatum = "WGS-84";
  p.EXIF_GPSSpeedRef = "K", p.EXIF_GPSSpeed = 12.5;
  p.EXIF_GPSSatellites = "5";
}

TEST(TiffMeta, WrittenValuesReadByExiftool) {
  auto b = Pattern(ie24RGB, 12, 8);
  for (TIEBitmap* bmp : {b.get(), static_cast<TIEBitmap*>(nullptr)}) {
    SCOPED_TRACE(bmp != nullptr ? "page" : "tags only");
    TWritten w = Write(bmp, FillExif);
    ASSERT_TRUE(w.Ok) << w.Reason;
    lmrtest::TempDir dir;
    const std::string path = dir.file("exif.tif");
    lmrtest::WriteFileBytes(path, w.Bytes);
    const TTags x = ExifTool(path);
    EXPECT_EQ(At(x, "IFD0:Make"), "Maker");
    EXPECT_EQ(At(x, "IFD0:ImageDescription"), "described");
    EXPECT_EQ(At(x, "IFD0:XPTitle"), "Tïtle");
    EXPECT_EQ(At(x, "IFD0:XPComment"), "A comment ∑");
    EXPECT_EQ(Num(x, "IFD0:Rating"), 3);
    EXPECT_EQ(Num(x, "IFD0:XResolution"), 300);
    EXPECT_EQ(Num(x, "IFD0:YResolution"), 150);
    EXPECT_EQ(Num(x, "IFD0:Orientation"), 6);
    EXPECT_EQ(Num(x, "IFD0:YCbCrPositioning"), 2);
    EXPECT_EQ(At(x, "ExifIFD:ExifVersion"), "0231");
    EXPECT_EQ(At(x, "ExifIFD:FlashpixVersion"), "0100");
    EXPECT_EQ(At(x, "ExifIFD:DateTimeOriginal"), "2022:01:02 03:04:06");
    EXPECT_EQ(At(x, "ExifIFD:SubSecTime"), "123");
    EXPECT_NEAR(Num(x, "ExifIFD:ExposureTime"), 1.0 / 60, 1e-9);
    EXPECT_EQ(Num(x, "ExifIFD:FNumber"), 8);
    EXPECT_EQ(Num(x, "ExifIFD:ISO"), 800);
    EXPECT_NEAR(Num(x, "ExifIFD:ShutterSpeedValue"), 2, 1e-9);
    EXPECT_NEAR(Num(x, "ExifIFD:BrightnessValue"), -2.25, 1e-9);
    EXPECT_NEAR(Num(x, "ExifIFD:ExposureCompensation"), -1.0 / 3, 1e-8);
    // The pixel size describes a JPEG's coded picture: an EXIF block
    // holds it, a TIFF page leaves it out (EXIF allows it in a JPEG only).
    if (bmp == nullptr)
      EXPECT_EQ(Num(x, "ExifIFD:ExifImageWidth"), 70000);
    else
      EXPECT_EQ(x.count("ExifIFD:ExifImageWidth") + x.count("ExifIFD:ExifImageHeight"), 0u);
    EXPECT_EQ(Num(x, "ExifIFD:FileSource"), 3);
    EXPECT_EQ(Num(x, "ExifIFD:SceneType"), 1);
    EXPECT_EQ(Num(x, "ExifIFD:DigitalZoomRatio"), 1.5);
    EXPECT_EQ(At(x, "ExifIFD:SubjectArea"), "100 200 50");
    EXPECT_EQ(At(x, "ExifIFD:SubjectLocation"), "11 12");
    EXPECT_EQ(At(x, "ExifIFD:UserComment"), "Ünïcode comment");
    EXPECT_EQ(At(x, "ExifIFD:ImageUniqueID"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(At(x, "InteropIFD:InteropIndex"), "R98");
    EXPECT_EQ(At(x, "InteropIFD:InteropVersion"), "0100");
    EXPECT_EQ(At(x, "GPS:GPSVersionID"), "2 2 0 0");
    EXPECT_EQ(At(x, "GPS:GPSLatitudeRef"), "S");
    EXPECT_NEAR(Num(x, "GPS:GPSLatitude"), 12.5, 1e-7);
    EXPECT_EQ(At(x, "GPS:GPSLongitudeRef"), "W");
    EXPECT_NEAR(Num(x, "GPS:GPSLongitude"), 77.0375, 1e-7);
    EXPECT_EQ(Num(x, "GPS:GPSAltitude"), 154.25);
    EXPECT_EQ(At(x, "GPS:GPSTimeStamp"), "23:59:58");
    EXPECT_EQ(At(x, "GPS:GPSDateStamp"), "2022:01:02");
    EXPECT_EQ(Num(x, "GPS:GPSSpeed"), 12.5);
    // Absent numbers are not written (no DOP, no contrast-less saturation).
    EXPECT_EQ(x.count("GPS:GPSDOP"), 0u);
    EXPECT_EQ(x.count("ExifIFD:Saturation"), 0u);
    EXPECT_EQ(x.count("ExifIFD:GainControl"), 0u);
    EXPECT_EQ(ValidationWarnings(path, bmp == nullptr), std::vector<std::string>());
    // libtiff knows no Rating, no XP texts and no Interoperability pointer.
    if (bmp != nullptr) ExpectLibtiffClean(path, {18246, 40091, 40092, 40965});

    // And our reader reads what it wrote.
    TIOParams q;
    TIEMemStream s(w.Bytes.data(), (int64_t)w.Bytes.size());
    std::atomic<bool> aborting{false};
    TProgressRec progress = TProgressRec::Silent(&aborting);
    TIEMaskPtr mask;
    int32_t pages = 0;
    ReadTiffStream(nullptr, s, pages, q, progress, true, mask, true, true, false, false);
    EXPECT_EQ(aborting.load(), bmp == nullptr);  // a page without an image is no image
    TIOParams want;
    FillExif(want);
    want.AdjustGPSCoordinates();
    EXPECT_EQ(q.EXIF_UserComment, want.EXIF_UserComment);
    EXPECT_EQ(q.EXIF_XPComment, want.EXIF_XPComment);
    EXPECT_EQ(q.EXIF_ShutterSpeedValue, -1);
    EXPECT_NEAR(q.EXIF_ExposureBiasValue, -1.0 / 3, 1e-8);
    EXPECT_EQ(q.EXIF_SubjectArea, want.EXIF_SubjectArea);
    EXPECT_NEAR(q.EXIF_GPSLatitude(), -12.5, 1e-9);
    EXPECT_NEAR(q.EXIF_GPSLongitude(), -77.0375, 1e-9);
    EXPECT_EQ(q.EXIF_ExifImageWidth, bmp == nullptr ? 70000 : 0);
    if (bmp != nullptr) {
      want.UnmarkExifTag(40962);
      want.UnmarkExifTag(40963);
    }
    // The reader also lists the Orientation row it found (a save then
    // keeps the row, and adds none to a page without one).
    want.MarkExifTag(274);
    // And the GPS rows a writer tells from absent ones, as present.
    for (uint16_t T : {GpsTag::GPSLatitude, GpsTag::GPSLongitude, GpsTag::GPSAltitudeRef, GpsTag::GPSAltitude,
                       GpsTag::GPSTimeStamp, GpsTag::GPSDateStamp})
      want.MarkExifTag(GpsTag::Listed(T));
    EXPECT_EQ(q.EXIF_Tags.size(), want.EXIF_Tags.size());
  }
}

TEST(TiffMeta, ConvertAndExiftoolFileSurvivesOurReadAndWrite) {
  lmrtest::TempDir dir;
  const std::string in = PlantedTiff(dir, -33.8568, 151.2153);
  TIOParams p;
  TReadBack back;
  ReadBack(lmrtest::ReadFileBytes(in), back, 0, &p, false);
  ASSERT_TRUE(back.Ok);
  TMemoryStream s;
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  ASSERT_EQ(WriteTiffStream(s, false, &back.Bitmap, p, progress), 1) << progress.Reason;
  const std::string out = dir.file("ours.tif");
  lmrtest::WriteFileBytes(out, s.Bytes());
  ExpectLibtiffClean(out, {18246, 40091, 40094, 40965});
  const TTags a = ExifTool(in), b = ExifTool(out);
  for (const auto& [k, v] : a) {
    const std::string group = k.substr(0, k.find(':'));
    static const char* kPageLayout[] = {"ImageWidth", "ImageHeight", "BitsPerSample", "Compression",
                                        "PhotometricInterpretation", "StripOffsets", "StripByteCounts",
                                        "RowsPerStrip", "SamplesPerPixel", "PlanarConfiguration", "PageNumber",
                                        "FillOrder", "XResolution", "YResolution", "ResolutionUnit",
                                        "WhitePoint", "PrimaryChromaticities", "ComponentsConfiguration",
                                        "ColorSpace", "FlashpixVersion", "ExifImageWidth", "ExifImageHeight",
                                        "CompressedBitsPerPixel"};
    bool layout = false;
    for (const char* l : kPageLayout) layout = layout || k.find(std::string(":") + l) != std::string::npos;
    // The IPTC list writes its own record version.
    layout = layout || k == "IPTC:ApplicationRecordVersion";
    if (layout || group == "System" || group == "File" || group == "ExifTool" || group == "Composite") continue;
    ASSERT_TRUE(b.count(k)) << k << " is lost";
    EXPECT_EQ(b.at(k), v) << k;
  }
}

// ImageMagick writes the page's white point and primaries as single floats
// over a denominator of 2^32-1 (0.3127000034), with no EXIF directory. A save
// keeps both rows in IFD0 to every digit exiftool prints, whether the page
// has an EXIF directory or not.
TEST(TiffMeta, ChromaticitiesSurviveASave) {
  lmrtest::TempDir dir;
  const std::string plain = dir.file("plain.tif"), withExif = dir.file("exif.tif");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "16x12", "gradient:red-blue", "-depth", "8", "-compress", "lzw",
                                          plain});
  lmrtest::RunToolOk("/usr/bin/convert", {plain, withExif});
  lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original", "-ExifIFD:ExposureTime=1/60", withExif});
  for (const std::string& in : {plain, withExif}) {
    SCOPED_TRACE(in);
    const TTags a = ExifTool(in);
    ASSERT_EQ(a.count("ExifIFD:ExposureTime"), in == withExif ? 1u : 0u);
    TIOParams p;
    TReadBack back;
    ReadBack(lmrtest::ReadFileBytes(in), back, 0, &p, false);
    ASSERT_TRUE(back.Ok);
    TMemoryStream s;
    std::atomic<bool> aborting{false};
    TProgressRec progress = TProgressRec::Silent(&aborting);
    ASSERT_EQ(WriteTiffStream(s, false, &back.Bitmap, p, progress), 1) << progress.Reason;
    const std::string out = dir.file("ours.tif");
    lmrtest::WriteFileBytes(out, s.Bytes());
    const TTags b = ExifTool(out);
    for (const char* k : {"IFD0:WhitePoint", "IFD0:PrimaryChromaticities"}) EXPECT_EQ(At(b, k), At(a, k)) << k;
    EXPECT_EQ(ValidationWarnings(out, false), std::vector<std::string>{});
  }
}

// tiffdump's lines of the listed tags: tag, type, count and the values,
// whatever the file's byte order.
std::map<int, std::string> DumpedTags(const std::string& Path, const std::vector<int>& Tags) {
  const std::string out = lmrtest::RunToolOk("tiffdump", {Path}).out;
  std::map<int, std::string> lines;
  size_t at = 0, nl;
  while ((nl = out.find('\n', at)) != std::string::npos) {
    const std::string line = out.substr(at, nl - at);
    at = nl + 1;
    // "33550 (0x830e) DOUBLE ..." or, for a tag it names, "GDALMetadata (42112) ASCII ...".
    const size_t open = line.find(" (");
    if (line.empty() || open == std::string::npos) continue;
    const int tag = std::atoi(std::isdigit((unsigned char)line[0]) ? line.c_str() : line.c_str() + open + 2);
    if (std::find(Tags.begin(), Tags.end(), tag) != Tags.end()) lines[tag] = line;
  }
  return lines;
}

// A page's own rows that the writer has no field for (GeoTIFF keys and
// model tags, GDAL metadata and no-data value, a private LONG) come through
// a save with their type, count and values, in either byte order and on
// either path (with or without EXIF data); the exact XPosition and
// YPosition too (3.9 was written as 3, 0.52 dropped). A page of another size
// (resized, cut) gets none of them: they describe the pixels they came with.
TEST(TiffMeta, PageRowsOfNoFieldSurviveASave) {
  lmrtest::TempDir dir;
  // Big-endian, by ImageMagick and exiftool: doubles, text and rationals.
  const std::string be = dir.file("be.tif");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "16x12", "gradient:red-blue", "-depth", "8", "-endian", "MSB",
                                          "-compress", "lzw", be});
  lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original", "-PixelScale=0.5 0.25 0",
                                  "-ModelTiePoint=0 0 0 440720 3751320 0", "-GeoTiffAsciiParams=NAD27 / UTM 11N|",
                                  "-GDALMetadata=<GDALMetadata><Item name=\"A\">1</Item></GDALMetadata>",
                                  "-GDALNoData=-9999", "-XPosition=3.9", "-YPosition=0.52", be});
  // Little-endian, by PIL: the key directory (SHORT), its doubles, a LONG.
  const std::string le = dir.file("le.tif");
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c",
                      "import sys\nfrom PIL import Image, TiffImagePlugin\n"
                      "d = TiffImagePlugin.ImageFileDirectory_v2()\n"
                      "for tag, typ, v in ((34735, 3, (1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, 26711)),\n"
                      "                    (34736, 12, (6378206.4, 294.98)), (33550, 12, (2.0, 2.0, 0.0)),\n"
                      "                    (65000, 4, (70000, 3))):\n"
                      "    d[tag] = v; d.tagtype[tag] = typ\n"
                      "Image.new('RGB', (20, 10), (200, 30, 40)).save(sys.argv[1], tiffinfo=d)\n",
                      le});
  struct {
    std::string Name, File;
    bool Exif;
    std::vector<int> Carried;
  } rows[] = {
      {"big-endian", be, false, {33550, 33922, 34737, 42112, 42113}},
      {"big-endian with EXIF", be, true, {33550, 33922, 34737, 42112, 42113}},
      {"little-endian", le, false, {33550, 34735, 34736, 65000}},
      {"little-endian with EXIF", le, true, {33550, 34735, 34736, 65000}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    const std::string in = dir.file("in.tif");
    lmrtest::WriteFileBytes(in, lmrtest::ReadFileBytes(r.File));
    if (r.Exif) lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original", "-ExifIFD:ExposureTime=1/60", in});
    const std::map<int, std::string> want = DumpedTags(in, r.Carried);
    ASSERT_EQ(want.size(), r.Carried.size());
    TIOParams p;
    TReadBack back;
    ReadBack(lmrtest::ReadFileBytes(in), back, 0, &p, false);
    ASSERT_TRUE(back.Ok);
    ASSERT_EQ(p.EXIF_HasEXIFData, r.Exif);
    for (const bool resized : {false, true}) {
      SCOPED_TRACE(resized ? "resized" : "same size");
      TIEBitmap b;
      b.Assign(back.Bitmap);
      if (resized) b.Resize(b.Width() + 3, b.Height());
      TIOParams q;
      q.Assign(p);
      TMemoryStream s;
      std::atomic<bool> aborting{false};
      TProgressRec progress = TProgressRec::Silent(&aborting);
      ASSERT_EQ(WriteTiffStream(s, false, &b, q, progress), 1) << progress.Reason;
      const std::string out = dir.file("out.tif");
      lmrtest::WriteFileBytes(out, s.Bytes());
      const std::map<int, std::string> got = DumpedTags(out, r.Carried);
      if (resized)
        EXPECT_TRUE(got.empty()) << got.begin()->second;
      else
        EXPECT_EQ(got, want);
      if (r.File == be) {
        const TTags a = ExifTool(in), c = ExifTool(out);
        EXPECT_EQ(At(c, "IFD0:XPosition"), At(a, "IFD0:XPosition"));
        EXPECT_EQ(At(c, "IFD0:YPosition"), At(a, "IFD0:YPosition"));
        if (!resized) {
          EXPECT_EQ(At(c, "IFD0:GDALMetadata"), At(a, "IFD0:GDALMetadata"));
        }
      }
      // libtiff says of the carried rows what it says of the source's (its
      // tags are unknown to it; exiftool's ASCII has no closing 0 byte).
      const auto libtiff = [](const std::string& F) {
        const lmrtest::ToolResult t = lmrtest::RunTool("tiffinfo", {"-D", F});
        EXPECT_EQ(t.exitCode, 0) << t.err;
        return t.err;
      };
      if (resized)
        ExpectLibtiffClean(out);
      else
        EXPECT_EQ(libtiff(out), libtiff(in));
      EXPECT_EQ(ValidationWarnings(out, false), std::vector<std::string>{});
    }
  }
}

// YCbCrCoefficients and ReferenceBlackWhite where they apply to the page
// written, with or without EXIF data (they were written only with it, and
// as read): a YCbCr JPEG page says the conversion its coder used (a page
// read with 16-235 black and white is decoded through it and coded anew:
// written as read, it would have readers scale samples the coder never
// scaled); an RGB page keeps
// the ReferenceBlackWhite it was read with and has no coefficients; an RGB
// page from YCbCr samples has neither. Our reader gets the source's colours
// back (within JPEG's error).
TEST(TiffMeta, YCbCrRowsWhereTheyApply) {
  lmrtest::TempDir dir;
  const std::string rgb = dir.file("rgb.tif"), ycc = dir.file("ycc.tif");
  lmrtest::RunToolOk("/usr/bin/convert",
                     {"-size", "32x24", "gradient:red-blue", "-depth", "8", "-compress", "none", rgb});
  lmrtest::RunToolOk("tiffcp", {"-c", "jpeg", "-r", "24", rgb, ycc});
  lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original", "-ReferenceBlackWhite=16 235 128 240 128 240", ycc});
  lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original", "-ReferenceBlackWhite=0 255 0 255 0 255",
                                  "-YCbCrCoefficients=0.299 0.587 0.114", rgb});
  const std::string kCoder = "0 255 128 255 128 255";
  struct {
    const char* Name;
    std::string File;
    TIOTIFFCompression Compression;
    std::string BlackWhite, Coefficients;  // empty: no row
  } rows[] = {
      {"YCbCr 16-235 as JPEG", ycc, ioTIFF_JPEG, kCoder, ""},
      {"YCbCr 16-235 as LZW RGB", ycc, ioTIFF_LZW, "", ""},
      {"RGB as LZW", rgb, ioTIFF_LZW, "0 255 0 255 0 255", ""},
      {"RGB as JPEG", rgb, ioTIFF_JPEG, kCoder, "0.299 0.587 0.114"},
  };
  for (const auto& r : rows)
    for (const bool exif : {false, true}) {
      SCOPED_TRACE(std::string(r.Name) + (exif ? ", with EXIF" : ""));
      const std::string in = dir.file("in.tif");
      lmrtest::WriteFileBytes(in, lmrtest::ReadFileBytes(r.File));
      if (exif) lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original", "-ExifIFD:ExposureTime=1/60", in});
      TIOParams p;
      TReadBack source;
      ReadBack(lmrtest::ReadFileBytes(in), source, 0, &p, false);
      ASSERT_TRUE(source.Ok);
      ASSERT_EQ(p.EXIF_HasEXIFData, exif);
      p.TIFF_Compression = r.Compression;
      p.TIFF_JPEGQuality = 95;
      TMemoryStream s;
      std::atomic<bool> aborting{false};
      TProgressRec progress = TProgressRec::Silent(&aborting);
      ASSERT_EQ(WriteTiffStream(s, false, &source.Bitmap, p, progress), 1) << progress.Reason;
      const std::string out = dir.file("out.tif");
      lmrtest::WriteFileBytes(out, s.Bytes());
      const TTags t = ExifTool(out);
      const auto row = [&t](const char* K) { return t.count(K) ? t.at(K) : std::string(); };
      EXPECT_EQ(row("IFD0:ReferenceBlackWhite"), r.BlackWhite);
      EXPECT_EQ(row("IFD0:YCbCrCoefficients"), r.Coefficients);
      TReadBack back;
      ReadBack(s.Bytes(), back, 0, nullptr, false);
      ASSERT_TRUE(back.Ok);
      const std::string a = RgbBytes(source.Bitmap), b = RgbBytes(back.Bitmap);
      ASSERT_EQ(a.size(), b.size());
      double sum = 0;
      for (size_t i = 0; i < a.size(); ++i) sum += std::abs((int)(uint8_t)a[i] - (int)(uint8_t)b[i]);
      EXPECT_LE(sum / (double)a.size(), r.Compression == ioTIFF_JPEG ? 2.0 : 0.0);
      // exiftool's baseline rule knows neither JPEG (7) nor YCbCr (6).
      std::vector<std::string> warnings = ValidationWarnings(out, false);
      if (r.Compression == ioTIFF_JPEG)
        std::erase_if(warnings, [](const std::string& W) {
          return W == "Invalid value for IFD0 tag 0x0103 Compression" ||
                 W == "Invalid value for IFD0 tag 0x0106 PhotometricInterpretation";
        });
      EXPECT_EQ(warnings, std::vector<std::string>{});
    }
}

}  // namespace

namespace {

using namespace tiffw;

// A maker note on an image page (its values relocated once, to where the
// page's EXIF directory lands): exiftool decodes it, and our reader and
// writer carry it on unchanged.
TEST(TiffMeta, MakerNotesOnAPage) {
  TIEEXIFMakerNotesHandling& mode = IEGetGlobalSettings().EXIFMakerNotesHandling;
  const TIEEXIFMakerNotesHandling saved = mode;
  mode = iemhDecodeOrDiscardRaw;
  // Canon style: a little-endian directory whose one value (ImageType) is
  // addressed from the TIFF header; the note sits at 100 of its stream.
  const std::string type = "Canon PAGE TEST";
  std::vector<uint8_t> canon(18 + 16, 0);
  IEPutLE16(&canon[0], 1);
  IEPutLE16(&canon[2], 6), IEPutLE16(&canon[4], ttAscii), IEPutLE32(&canon[6], (uint32_t)type.size() + 1);
  IEPutLE32(&canon[10], 100 + 18);
  std::memcpy(&canon[18], type.data(), type.size());
  // Nikon style: its own big-endian TIFF header, offsets counted from it.
  const std::string nik("Nikon\0\x02\x10\0\0MM\0\x2A\0\0\0\x08\0\x01\0\x04\0\x02\0\0\0\x08\0\0\0\x1A\0\0\0\0FINE   \0",
                        44);
  const std::vector<uint8_t> nikon(nik.begin(), nik.end());
  struct TCase {
    const char* Make;
    const std::vector<uint8_t>& Note;
    const char* Tag;
    const char* Value;
  } cases[] = {{"Canon", canon, "Canon:CanonImageType", "Canon PAGE TEST"},
               {"NIKON CORPORATION", nikon, "Nikon:Quality", "FINE"}};
  auto bmp = Pattern(ie24RGB, 8, 6);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Make);
    TMemoryStream s;
    s.Bytes().assign(100, 0);
    s.Bytes().insert(s.Bytes().end(), c.Note.begin(), c.Note.end());
    s.SetPosition(100);
    TIOParams p;
    AlignToFormat(p, ie24RGB);
    p.EXIF_HasEXIFData = true;
    p.EXIF_Make = c.Make;
    p.EXIF_XPTitle = "shifts the EXIF directory";
    ASSERT_TRUE(p.EXIF_MakerNote.ReadFromStream(s, (int32_t)c.Note.size(), true, 0, true));
    TWritten w = Write(bmp.get(), nullptr, &p);
    ASSERT_TRUE(w.Ok) << w.Reason;
    lmrtest::TempDir dir;
    lmrtest::WriteFileBytes(dir.file("a.tif"), w.Bytes);
    EXPECT_EQ(ExifTool(dir.file("a.tif"))[c.Tag], c.Value);

    TIOParams q;
    TReadBack back;
    ReadBack(w.Bytes, back, 0, &q);
    ASSERT_TRUE(back.Ok);
    ASSERT_EQ(q.EXIF_MakerNote.NumTags(), p.EXIF_MakerNote.NumTags());
    const uint16_t tag = p.EXIF_MakerNote.Tag(0).IdTag;
    EXPECT_EQ(q.EXIF_MakerNote.GetRawData(tag), p.EXIF_MakerNote.GetRawData(tag));
    TWritten again = Write(&back.Bitmap, nullptr, &q);
    ASSERT_TRUE(again.Ok) << again.Reason;
    lmrtest::WriteFileBytes(dir.file("b.tif"), again.Bytes);
    EXPECT_EQ(ExifTool(dir.file("b.tif"))[c.Tag], c.Value);
    if (&c.Note == &nikon) {
      EXPECT_EQ(q.EXIF_MakerNote.UnparsedData(), nikon) << "offsets from its own header";
    }
  }
  mode = saved;
}

}  // namespace

namespace {

using namespace tiffw;

// Position of the entry of Tag in the first directory (or in its EXIF
// directory), 0 when there is none.
size_t EntryAt(const std::vector<uint8_t>& B, uint16_t Tag, bool InExif) {
  uint32_t dir = IEGetLE32(&B[4]);
  if (InExif) {
    const size_t p = EntryAt(B, 34665, false);
    if (p == 0) return 0;
    dir = IEGetLE32(&B[p + 8]);
  }
  const uint16_t n = IEGetLE16(&B[dir]);
  for (uint16_t i = 0; i < n; ++i)
    if (IEGetLE16(&B[dir + 2 + 12 * i]) == Tag) return dir + 2 + 12 * i;
  return 0;
}

// Damaged metadata costs only its own field: the page loads, the field is
// empty, and a warning says why where there is something to say.
TEST(TiffMeta, DamagedBlocksLeaveTheirFieldsEmpty) {
  auto bmp = Pattern(ie8g, 4, 3);
  TIEICC srgb;
  srgb.Assign_sRGBProfile();
  auto setup = [&](TIOParams& p) {
    p.EXIF_HasEXIFData = true;
    p.EXIF_Make = "Maker";
    p.EXIF_UserComment = "a comment long enough";
    p.EXIF_GPSVersionID = "2.2.0.0";
    p.EXIF_GPSLatitudeRef = "N";
    p.SetXMP_Info("<x:xmpmeta>packet</x:xmpmeta>");
    p.IPTC_Info.AddStringItem(2, 120, "caption");
    p.InputICCProfile().Assign(srgb);
  };
  const TWritten good = Write(bmp.get(), setup);
  ASSERT_TRUE(good.Ok);
  const uint32_t size = (uint32_t)good.Bytes.size();
  struct Row {
    const char* Name;
    uint16_t Tag;
    bool InExif;
    int64_t Count, Pos;  // -1: as written
    const char* Warning;  // nullptr: none expected
    std::function<bool(TIOParams&)> Empty;
  } rows[] = {
      {"xmp-outside", 700, false, -1, size + 10, "lies outside the file",
       [](TIOParams& p) { return p.XMP_Info().empty(); }},
      {"xmp-count-huge", 700, false, 0x7FFFFFF0, -1, "lies outside the file",
       [](TIOParams& p) { return p.XMP_Info().empty(); }},
      {"icc-garbage", 34675, false, -1, 8, "cannot be opened",
       [](TIOParams& p) { return !p.InputICCProfileIfExists() || p.InputICCProfileIfExists()->IsEmpty(); }},
      {"iptc-garbage", 33723, false, -1, 8, nullptr, [](TIOParams& p) { return p.IPTC_Info.Count() == 0; }},
      {"comment-short", 37510, true, 5, -1, nullptr,
       [](TIOParams& p) {
         return p.EXIF_UserComment.empty() && p.EXIF_UserCommentCode == std::string("UNICODE\0", 8);
       }},
      {"exif-pointer-outside", 34665, false, -1, size * 4, nullptr,
       [](TIOParams& p) { return p.EXIF_UserComment.empty(); }},
      {"gps-pointer-outside", 34853, false, -1, size + 2, nullptr,
       [](TIOParams& p) { return p.EXIF_GPSLatitudeRef.empty(); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    std::vector<uint8_t> b = good.Bytes;
    const size_t e = EntryAt(b, r.Tag, r.InExif);
    ASSERT_NE(e, 0u);
    if (r.Count >= 0) IEPutLE32(&b[e + 4], (uint32_t)r.Count);
    if (r.Pos >= 0) IEPutLE32(&b[e + 8], (uint32_t)r.Pos);
    TIOParams p;
    TReadBack back;
    ReadBack(b, back, 0, &p);
    ASSERT_TRUE(back.Ok);
    EXPECT_EQ(std::memcmp(back.Bitmap.GetScanLine(2), bmp->GetScanLine(2), 4), 0);
    EXPECT_TRUE(r.Empty(p));
    EXPECT_EQ(p.EXIF_Make, "Maker");
    std::string warnings;
    for (const std::string& w : back.Warnings) warnings += w + "\n";
    if (r.Warning != nullptr)
      EXPECT_NE(warnings.find(r.Warning), std::string::npos) << warnings;
    else
      EXPECT_TRUE(warnings.empty()) << warnings;
  }
  // A block larger than the limits record allows is left out with its reason.
  TIELimits saved = IELimits();
  IELimits().MaxMetadataBlock = 16;
  TIOParams p;
  TReadBack back;
  ReadBack(good.Bytes, back, 0, &p);
  IELimits() = saved;
  ASSERT_TRUE(back.Ok);
  EXPECT_TRUE(p.XMP_Info().empty());
  ASSERT_FALSE(back.Warnings.empty());
  EXPECT_NE(back.Warnings[0].find("exceeds the limit"), std::string::npos) << back.Warnings[0];
}

}  // namespace

namespace {

using namespace tiffw;

TEST(TiffMeta, UserCommentCodesAndAbsentValues) {
  auto bmp = Pattern(ie8g, 2, 2);
  const std::string unicode("UNICODE\0", 8), ascii("ASCII\0\0\0", 8), undefined(8, '\0');
  struct Row {
    std::string Code, Comment;
    uint32_t Count;  // 0: no tag
    std::string ReadCode, ReadComment;
  } rows[] = {
      {"", "Hi", 14, unicode, "Hi"},
      {ascii, "Hello", 14, ascii, "Hello"},
      {"UNKNOWN1", "abc", 12, undefined, "UNKNOWN1abc"},
      {"SHORT", "x", 0, unicode, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Comment);
    TWritten w = Write(bmp.get(), [&](TIOParams& p) {
      p.EXIF_HasEXIFData = true;
      p.EXIF_UserCommentCode = r.Code;
      p.EXIF_UserComment = r.Comment;
      if (r.Comment == "Hi") p.SetEXIF_BrightnessValue(-1);
      p.SetXMP_Info("<x/>packet");
    });
    ASSERT_TRUE(w.Ok) << w.Reason;
    const size_t e = EntryAt(w.Bytes, 37510, true);
    EXPECT_EQ(e != 0 ? IEGetLE32(&w.Bytes[e + 4]) : 0u, r.Count);
    TIOParams p;
    TReadBack back;
    ReadBack(w.Bytes, back, 0, &p);
    ASSERT_TRUE(back.Ok);
    EXPECT_EQ(p.EXIF_UserCommentCode, r.ReadCode);
    EXPECT_EQ(p.EXIF_UserComment, r.ReadComment);
    // -1 is a brightness; the absent one is -1000.
    EXPECT_EQ(p.EXIF_BrightnessValue, r.Comment == "Hi" ? -1 : -1000);
    EXPECT_EQ(p.ExifTagListed(37379), r.Comment == "Hi");
    // An XMP tag typed ASCII is not an XMP packet.
    std::vector<uint8_t> b = w.Bytes;
    IEPutLE16(&b[EntryAt(b, 700, false) + 2], ttAscii);
    TIOParams q;
    TReadBack ascii;
    ReadBack(b, ascii, 0, &q);
    EXPECT_EQ(p.XMP_Info(), "<x/>packet");
    EXPECT_EQ(q.XMP_Info(), "");
  }
}

}  // namespace
