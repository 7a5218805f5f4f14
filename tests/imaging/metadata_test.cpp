// Metadata through the component's query reader: exiftool-written JPEG,
// WebP and HEIC files against `exiftool -n`, the "/app1" paths of JPEG and
// the reader rules (signed rationals, GPS version bytes, XP texts, user
// comment, the four tags that make no EXIF data).
#include <cmath>
#include <sstream>

#include "imagingtest.h"

#include "record/iefiletypes.h"
#include "record/ieparamsettings.h"

using namespace imagingtest;
using lmrtest::RunToolOk;
using lmrtest::TempDir;

namespace {

// The tests write EXIF tags into small pictures with exiftool, read the files back through the
// component and compare the resulting fields with fixed values or with exiftool's own numeric
// output. Tag supplies a common tag set and ExiftoolNumbers the reference numbers, so exiftool is
// both writer and yardstick. Files must be encoded first and tagged second, and the reference is
// taken after tagging. Most reads go through ReadWic; the path test drives TIEWICReader itself
// because it needs single queries.
constexpr const char* kExiftool = "exiftool";

// Returns one number for each tag, in the order asked. With -s3 exiftool prints bare values, one
// to a line, and -f keeps a line for a tag the file lacks; that line is "-", on which std::stod
// throws instead of letting later values slip into the wrong place.
std::vector<double> ExiftoolNumbers(const std::string& File, const std::vector<std::string>& Tags) {
  std::vector<std::string> args = {"-n", "-s3", "-f"};
  for (const auto& t : Tags) args.push_back("-" + t);
  args.push_back(File);
  std::istringstream in(RunToolOk(kExiftool, args).out);
  std::vector<double> v;
  std::string line;
  while (std::getline(in, line)) v.push_back(std::stod(line));
  EXPECT_EQ(v.size(), Tags.size());
  // The check above does not stop the test, so the vector is brought to the expected length (zeros
  // at the end) and callers can index it by tag position.
  v.resize(Tags.size());
  return v;
}

// Some values are chosen to test a rule: Model ends in a space, the latitude is a positive number
// whose S stands in a separate tag, two rationals are negative, and the title starts with a
// two-byte UTF-8 letter. The # in Orientation# makes exiftool take 6 as the stored number, not as
// a description.
void Tag(const std::string& File) {
  RunToolOk(kExiftool, {"-q", "-overwrite_original", "-Make=Cam", "-Model=X 1 ", "-ExposureCompensation=-0.33333",
                        "-BrightnessValue=-2.5", "-GPSLatitude=48.5", "-GPSLatitudeRef=S", "-GPSLongitude=11.25",
                        "-GPSLongitudeRef=E", "-GPSAltitude=500", "-XPTitle=\xCE\xA9mega", "-UserComment=hello",
                        "-Artist=Me", "-FNumber=2.8", "-ISO=400", "-Orientation#=6", "-InteropIndex=R98",
                        "-ResolutionUnit=cm", "-XResolution=30", "-YResolution=30", File});
}

TEST(ImagingMetadata, ExiftoolTagsReadAsExiftoolReadsThem) {
  TempDir dir;
  const std::string png = dir.file("p.png");
  MakePicture(png, "RGB", 32, 24);
  const struct {
    const char* Ext;
    int FileType;
    int Orientation;
  } cases[] = {{"jpg", ftJPEG, 6}, {"webp", ftWEBP, 6}, {"heic", ftHEIF, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ext);
    const std::string f = dir.file(std::string("p.") + c.Ext);
    if (c.FileType == ftHEIF)
      RunToolOk("heif-enc", {"-q", "60", "-o", f, png});
    else
      RunToolOk(lmrtest::kPython, {"-c", "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).save(sys.argv[2])",
                                   png, f});
    Tag(f);
    // The indexes ref[0] to ref[6] below follow the order of this list.
    const std::vector<double> ref =
        ExiftoolNumbers(f, {"ExposureCompensation", "BrightnessValue", "GPSLatitude", "GPSLongitude", "GPSAltitude",
                            "FNumber", "ISO"});
    auto r = ReadWic(f);
    ASSERT_TRUE(r->Ok) << r->Reason;
    const TIOParams& P = r->P;
    // ReadWic passes file type 0 and a stream without its name, so the type seen here was set by
    // the reader.
    EXPECT_EQ(P.FileType, c.FileType);
    EXPECT_TRUE(P.EXIF_HasEXIFData);
    EXPECT_EQ(P.EXIF_Make, "Cam");
    EXPECT_EQ(P.EXIF_Model, "X 1 ");
    // The camera name drops the trailing space that EXIF_Model keeps.
    EXPECT_EQ(P.RAW_Camera, "X 1");
    EXPECT_EQ(P.EXIF_Artist, "Me");
    // Reading the numerator as unsigned would show at once: -5/2 would become 4294967291/2, about
    // 2147483645.5 instead of -2.5.
    EXPECT_NEAR(P.EXIF_ExposureBiasValue, ref[0], 1e-6) << "signed rational";
    EXPECT_NEAR(P.EXIF_BrightnessValue, ref[1], 1e-6);
    EXPECT_NEAR(P.EXIF_GPSLatitude(), ref[2], 1e-6);
    EXPECT_NEAR(P.EXIF_GPSLongitude(), ref[3], 1e-6);
    EXPECT_NEAR(P.EXIF_GPSAltitude, ref[4], 1e-6);
    EXPECT_NEAR(P.EXIF_FNumber, ref[5], 1e-6);
    EXPECT_EQ(P.GetEXIF_ISOSpeedRatings(0), int(ref[6]));
    EXPECT_EQ(P.EXIF_GPSVersionID, "2.3.0.0") << "the version bytes, not the default";
    EXPECT_EQ(P.EXIF_GPSLatitudeRef, "S");
    EXPECT_EQ(P.EXIF_XPTitle, "\xCE\xA9mega");
    EXPECT_EQ(P.EXIF_UserComment, "hello");
    // The length is given because the code is padded with zero bytes; without it the string would
    // end after the five letters.
    EXPECT_EQ(P.EXIF_UserCommentCode, std::string("ASCII\0\0\0", 8));
    EXPECT_EQ(P.EXIF_ExifVersion, "0232");
    EXPECT_EQ(P.EXIF_InteropIndex, "R98");
    // The EXIF resolution holds the frame's DPI, so its unit is inches.
    EXPECT_EQ(P.EXIF_ResolutionUnit, 2);
    EXPECT_EQ(P.EXIF_Orientation(), c.Orientation) << "HEIF pixels come upright: orientation 1";
    EXPECT_EQ(P.TIFF_Orientation(), c.Orientation);
  }
}

TEST(ImagingMetadata, JpegPathsCarryTheApp1Prefix) {
  TempDir dir;
  const std::string f = dir.file("p.jpg");
  MakePicture(f, "RGB", 16, 16);
  Tag(f);
  TIEWICReader r;
  TFileStream s(f, fmOpenRead);
  // Opening and selecting frame 0 come before the queries, and both are asserted because the
  // queries below mean nothing without them.
  ASSERT_TRUE(r.Open(s, 0));
  ASSERT_TRUE(r.GetFrame(0, nullptr, nullptr, nullptr, nullptr));
  // Tag 271 is Make. The path without the prefix must come back empty, although the same tag is
  // found under /app1.
  EXPECT_EQ(r.QueryMetadata("/ifd/{ushort=271}").vt, lmr::imaging::VT_EMPTY);
  const lmr::imaging::PROPVARIANT v = r.QueryMetadata("/app1/ifd/{ushort=271}");
  EXPECT_EQ(v.vt, lmr::imaging::VT_LPSTR);
  EXPECT_EQ(v.Text, "Cam");
  EXPECT_EQ(r.QueryMetadata("/app1/ifd/exif/interop/{ushort=1}").Text, "R98");
}

// HEIF and WebP have no resolution field of their own: the frame's
// resolution is the EXIF block's (per inch, as exiftool reads it; values
// without a unit as inches, as the JPEG reader takes them), and the EXIF
// fields keep it; without an EXIF block the default stays.
TEST(ImagingMetadata, ResolutionOfHeifAndWebpComesFromTheirExif) {
  TempDir dir;
  const std::string png = dir.file("p.png");
  MakePicture(png, "RGB", 24, 16);
  const struct {
    const char* Ext;
    std::vector<std::string> Tags;  // empty: no EXIF block
  } cases[] = {
      {"webp", {"-XResolution=72", "-YResolution=72", "-ResolutionUnit=inches"}},
      {"heic", {"-XResolution=72", "-YResolution=72", "-ResolutionUnit=inches"}},
      {"webp", {"-XResolution=150", "-YResolution=75", "-ResolutionUnit=inches"}},
      {"heic", {"-XResolution=28.35", "-YResolution=28.35", "-ResolutionUnit=cm"}},
      {"avif", {"-XResolution=96", "-YResolution=96"}},
      {"webp", {"-XResolution=72", "-YResolution=72", "-ResolutionUnit=None"}},
      {"heic", {}},
  };
  const int defaultDpi = IEParamsGlobalSettings().DefaultDPIX;
  // Extensions repeat among the cases, so the counter gives each its own file.
  int n = 0;
  for (const auto& c : cases) {
    const std::string f = dir.file("r" + std::to_string(n++) + "." + c.Ext);
    SCOPED_TRACE(f);
    const std::string ext = c.Ext;
    if (ext == "webp")
      RunToolOk("cwebp", {"-quiet", png, "-o", f});
    else if (ext == "avif")
      RunToolOk("heif-enc", {"-A", "-q", "60", "-o", f, png});
    else
      RunToolOk("heif-enc", {"-q", "60", "-o", f, png});
    if (!c.Tags.empty()) {
      std::vector<std::string> args = {"-q", "-overwrite_original"};
      args.insert(args.end(), c.Tags.begin(), c.Tags.end());
      args.push_back(f);
      RunToolOk(kExiftool, args);
    }
    int want[2] = {defaultDpi, defaultDpi};
    if (!c.Tags.empty()) {
      const std::vector<double> ref = ExiftoolNumbers(f, {"XResolution", "YResolution", "ResolutionUnit"});
      // Unit 3 is centimetres: 28.35 per cm x 2.54 = 72.009, rounded to 72. Other units, None
      // included, keep the number as it is. The 150 x 75 case would reveal swapped axes.
      for (int k = 0; k < 2; ++k) want[k] = int(std::lround(ref[k] * (ref[2] == 3 ? 2.54 : 1.0)));
    }
    auto r = ReadWic(f);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->P.DpiX(), want[0]);
    EXPECT_EQ(r->P.DpiY(), want[1]);
    EXPECT_EQ(r->P.EXIF_XResolution(), want[0]);
    EXPECT_EQ(r->P.EXIF_YResolution(), want[1]);
    // The resolution does not depend on reading the metadata.
    TIEBitmap b;
    TIOParams p;
    p.GetMetaData = false;
    rastertest::TSilentProgress pr;
    TFileStream s(f, fmOpenRead);
    ReadWicStream(s, 0, &b, p, pr.Rec, false);
    EXPECT_FALSE(pr.Aborting) << pr.Rec.Reason;
    EXPECT_EQ(p.DpiX(), want[0]);
    // Cut inside the image data: a failure naming the format.
    std::vector<uint8_t> cut = lmrtest::ReadFileBytes(f);
    // Two thirds of the file keep the start, so the format is still recognised and the reason can
    // name it; AVIF files report as HEIF too.
    cut.resize(cut.size() * 2 / 3);
    auto bad = ReadWicBytes(cut);
    EXPECT_FALSE(bad->Ok);
    EXPECT_NE(bad->Reason.find(ext == "webp" ? "WebP" : "HEIF"), std::string::npos) << bad->Reason;
  }
}

TEST(ImagingMetadata, MakeModelSoftwareAndDateAloneAreNoExifData) {
  TempDir dir;
  const std::string f = dir.file("p.jpg");
  MakePicture(f, "RGB", 16, 16);
  // -all= clears the file's metadata before the four tags are written.
  RunToolOk(kExiftool, {"-q", "-overwrite_original", "-all=", "-Make=A", "-Model=B", "-Software=C",
                        "-ModifyDate=2020:01:01 10:00:00", f});
  // Removes the accompanying tags exiftool adds when it creates an EXIF block, so that they cannot
  // influence the result.
  RunToolOk(kExiftool, {"-q", "-overwrite_original", "-YCbCrPositioning=", "-XResolution=", "-YResolution=",
                        "-ResolutionUnit=", f});
  auto r = ReadWic(f);
  ASSERT_TRUE(r->Ok) << r->Reason;
  EXPECT_EQ(r->P.EXIF_Make, "A");
  EXPECT_EQ(r->P.EXIF_DateTime, "2020:01:01 10:00:00");
  EXPECT_FALSE(r->P.EXIF_HasEXIFData);
  // One more text makes it EXIF data.
  RunToolOk(kExiftool, {"-q", "-overwrite_original", "-Artist=D", f});
  EXPECT_TRUE(ReadWic(f)->P.EXIF_HasEXIFData);
}

TEST(ImagingMetadata, NoLatitudeLeavesGpsAloneAndUnicodeCommentIsWide) {
  TempDir dir;
  const std::string f = dir.file("p.webp");
  MakePicture(f, "RGB", 16, 16);
  // Altitude and version are really written, so the 0.0 and the empty text below show that the
  // reader skips the GPS fields when there is no latitude. The comment holds a non-ASCII letter,
  // which forces the Unicode form; it must return as the same UTF-8 bytes.
  RunToolOk(kExiftool, {"-q", "-overwrite_original", "-GPSAltitude=12", "-GPSVersionID=2.2.0.0",
                        "-ExifIFD:UserComment=\xC3\xA4rger", "-charset", "exif=utf8", f});
  auto r = ReadWic(f);
  ASSERT_TRUE(r->Ok) << r->Reason;
  EXPECT_EQ(r->P.EXIF_GPSAltitude, 0.0);
  EXPECT_EQ(r->P.EXIF_GPSVersionID, "");
  EXPECT_EQ(r->P.EXIF_UserComment, "\xC3\xA4rger");
}

}  // namespace
