// The information tree: its rows against independent tools (exiftool,
// ImageMagick, date), the number texts as tables, the maker-note node for
// Canon (a real file) and Nikon (a hand-built block), and the pasted image.
#include <gtest/gtest.h>

#include <QTreeWidget>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fImageInfo.h"
#include "langtexts.h"
#include "front/deroririo.h"
#include "record/ieuserlocale.h"
#include "record/ioparams.h"
#include "record/iesettings.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/bitmap/ienumcolors.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/inifiles.h"
#include "platform/rtl/stringlist.h"
#include "platform/rtl/sysutils.h"
#include "testsupport.h"
#include "uimsgdlg.h"

using namespace lmrtest;

namespace {

std::string LangEN() { return SourceDir() + "/data/Lang/MorvaLMR_EN.lng"; }
std::string LangDE() { return SourceDir() + "/data/Lang/MorvaLMR_DE.lng"; }

// Reads the language file anew on each call, so a test can switch between files freely. A key that
// is not there gives an empty text.
std::string Msg(const std::string& Key, const std::string& File = LangEN()) {
  return TMemIniFile(File).ReadString("MESSAGES", Key, "");
}

// Column 0 is the row's name and column 1 its value. A missing node or row gives a marker text
// instead of a crash, so the EXPECT that called it fails with a readable message.
std::string Col(const QTreeWidgetItem* Node, int Row, int Column = 1) {
  if (Node == nullptr || Row >= Node->childCount()) return "<no row " + std::to_string(Row) + ">";
  return Node->child(Row)->text(Column).toStdString();
}

// exiftool -n -S TAG... FILE as a map of tag name to value (Numbers false:
// the values as exiftool prints them for people).
std::map<std::string, std::string> ExifTool(const std::string& File, const std::vector<std::string>& Tags,
                                            bool Numbers = true) {
  // With -S exiftool prints one "Tag: value" line per tag. With -n it prints numbers instead of
  // words, for instance 5 rather than the name of a metering mode.
  std::vector<std::string> a = {"-S"};
  if (Numbers) a.push_back("-n");
  for (const std::string& t : Tags) a.push_back("-" + t);
  a.push_back(File);
  std::map<std::string, std::string> m;
  std::istringstream in(RunToolOk("exiftool", a).out);
  for (std::string line; std::getline(in, line);) {
    // The split is at the first colon followed by a space, so later ones stay in the value, and
    // dates such as 2024:05:06 are not cut. Lines without the separator are skipped.
    const size_t c = line.find(": ");
    if (c != std::string::npos) m[line.substr(0, c)] = line.substr(c + 2);
  }
  return m;
}

class ImageInfoTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The number after each name is what ImageInfoMakerNotes returns while that maker's node is in
    // the tree: 1 for Canon and 2 for Nikon. It returns -1 when there is no such node.
    Makers.Add("canon=1");
    Makers.Add("nikon=2");
    UseLanguage(LangEN());
    TIEUserLocale L;
    L.DecimalSeparator = '.';
    L.ShortDateFormat = "%m/%d/%y";
    IESetUserLocale(&L);
    IEGetGlobalSettings().EXIFMakerNotesHandling = iemhDecodeOrDiscardRaw;
    SetupImageInfoTree(Tree);
  }
  // The text source was given the addresses of fLang and Makers, which die with the fixture, so it
  // is cleared first. The locale and the settings are global and would otherwise carry over into
  // the next test.
  void TearDown() override {
    SetImageInfoTextSource(nullptr, nullptr);
    IESetUserLocale(nullptr);
    IEGetGlobalSettings().EXIFMakerNotesHandling = iemhDecodeOrMaintainRaw;
  }
  // The path is copied into a member because its address is handed on. The address of a temporary
  // argument such as LangEN() would not outlive the call.
  void UseLanguage(const std::string& File) {
    fLang = File;
    SetImageInfoTextSource(&fLang, &Makers);
  }
  // Loads File into the view's bitmap and parameters and fills the tree.
  void Show(const std::string& File, bool MakerNotes = false) {
    // A failed ASSERT leaves only Show, not the test that called it; the tree then still holds
    // what it showed before.
    ASSERT_TRUE(IO.LoadFromFile(File, true)) << File;
    Fill(File, MakerNotes);
  }
  // Fills the tree from whatever IO loaded last, without loading again. Tests call it directly to
  // refill for the same image, so Name has to match the file that IO holds.
  void Fill(const std::string& Name, bool MakerNotes) {
    FillImageInfo(Tree, TImageInfoSource{Name, &IO.Params(), &Bmp, MakerNotes});
  }
  // Node 0 is the file, node 1 EXIF and node 2 the maker notes. Qt returns null for an index that
  // does not exist, which Col turns into its marker text.
  QTreeWidgetItem* Node(int i) { return Tree.topLevelItem(i); }

  TStringList Makers;
  QTreeWidget Tree;
  TIEBitmap Bmp;
  // IO keeps working on Bmp, so Bmp is declared before it: it is then constructed first and
  // destroyed last.
  TDerorIrIO IO{&Bmp};
  TempDir Dir;

private:
  std::string fLang;
};

// ---- number texts ----

TEST(ImageInfoTexts, DecimalToFraction) {
  // The value is taken as a whole number of 10^Digits parts and then cancelled: 0.004 with 6
  // digits is 4000/1000000, which becomes 1/250. The sign stays on the numerator, and NaN reads as
  // 0/1. INT64_MAX ends in 7, so neither 2 nor 5 divides it and the denominator of the last row
  // stays whole.
  struct Case {
    double Value;
    int Digits;
    int64_t Num, Den;
  } cases[] = {
      {0.004, 6, 1, 250},
      {2.5, 6, 5, 2},
      {0, 6, 0, 1},
      {-1, 6, -1, 1},
      {1.0 / 3.0, 6, 333333, 1000000},  // only the factors 2 and 5 cancel
      {0.125, 3, 1, 8},
      {0.5, 0, 0, 1},
      // Beyond 32 bits: an exposure of 3000.5 s is 3000500000 millionths.
      {3000.5, 6, 6001, 2},
      {-4000, 6, -4000, 1},
      {std::nan(""), 6, 0, 1},
      {1e300, 6, INT64_MAX, 1000000},  // held to the 64-bit range
  };
  for (const Case& c : cases) {
    // No row expects -99, so an output that the function leaves untouched is noticed.
    int64_t n = -99, d = -99;
    DecimalToFraction(c.Value, c.Digits, n, d);
    EXPECT_EQ(n, c.Num) << c.Value;
    EXPECT_EQ(d, c.Den) << c.Value;
  }
  EXPECT_EQ(ExposureTimeToText(0.004), "1/250");
  EXPECT_EQ(ExposureTimeToText(1.0 / 3.0), "333333/1000000");
}

TEST(ImageInfoTexts, FileSize) {
  TIEUserLocale L;
  L.DecimalSeparator = '.';
  IESetUserLocale(&L);
  // A unit starts only above its limit: 1024 is still shown in bytes, while 1025 becomes 1025 /
  // 1024 = 1.001 KB. Likewise 1048576 is still 1024.000 KB and one byte more is 1.000 MB. MB is
  // the largest unit, so 3 GiB reads 3072.000 MB.
  const std::pair<int64_t, const char*> cases[] = {
      {-1, "-1 Bytes / -1 Bytes"},
      {0, "0 Bytes / 0 Bytes"},
      {1024, "1024 Bytes / 1024 Bytes"},
      {1025, "1025 Bytes / 1.001 KB"},
      {1536, "1536 Bytes / 1.500 KB"},
      {1048576, "1048576 Bytes / 1024.000 KB"},
      {1048577, "1048577 Bytes / 1.000 MB"},
      // 2 GiB and more: 64 bits, no wrap to negative.
      {3221225472LL, "3221225472 Bytes / 3072.000 MB"},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(ImageInfoFileSizeText(size), text);
  // Only the separator changes, which shows that it comes from the user's locale and not from a
  // fixed format.
  L.DecimalSeparator = ',';
  IESetUserLocale(&L);
  EXPECT_EQ(ImageInfoFileSizeText(1536), "1536 Bytes / 1,500 KB");
  IESetUserLocale(nullptr);
}

TEST(ImageInfoTexts, ColourCount) {
  // The count is 2 to the power of the bits, divided by 1024 for the first unit or by 1048576 for
  // the second. 24 bits give 16777216 / 1048576 = 16 M, and 48 bits give 2^28 = 268435456 M.
  // ie32RGB has 32 bits but still shows the 16 M of 24.
  struct Case {
    TIEPixelFormat Format;
    const char* Text;
  } cases[] = {
      {ie1g, "2 (1 Bits pro Pixel)"},
      {ie8p, "256 (8 Bits pro Pixel)"},
      {ie8g, "256 (8 Bits pro Pixel)"},
      {ie16g, "65536 (16 Bits pro Pixel)"},  // only counts above 65536 take a unit
      {ie24RGB, "16 M (24 Bits pro Pixel)"},
      {ie32RGB, "16 M (32 Bits pro Pixel)"},
      {ieCIELab, "16 M (24 Bits pro Pixel)"},
      // 32 bits and more: 64-bit counts.
      {ieCMYK, "4096 M (32 Bits pro Pixel)"},
      {ie32f, "4096 M (32 Bits pro Pixel)"},
      {ie48RGB, "268435456 M (48 Bits pro Pixel)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ImageInfoColorCountText(c.Format, IEBitsPerPixel(c.Format), "T", "M"), c.Text) << c.Format;
  // The bit count is passed separately from the format, so sizes between the formats can be tried.
  // 2^20 is exactly 1048576 and not above it, so it stays in the smaller unit: 1048576 / 1024 =
  // 1024 T.
  EXPECT_EQ(ImageInfoColorCountText(ie8g, 20, "T", "M"), "1024 T (20 Bits pro Pixel)");
  EXPECT_EQ(ImageInfoColorCountText(ie8g, 17, "T", "M"), "128 T (17 Bits pro Pixel)");
}

// ---- distinct colours against ImageMagick ----

TEST(ImageInfoColours, CountsMatchIdentify) {
  TempDir D;
  // The last argument of each row is only a format prefix such as "PNG24:". The loop appends the
  // path to it, so the prefix and not the extension decides how the file is written.
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
  } cases[] = {
      {"plasma.png", {"-size", "120x90", "-seed", "7", "plasma:", "-depth", "8", "PNG24:"}},
      {"rose.bmp", {"rose:", "BMP3:"}},
      {"rose.gif", {"rose:", "-colors", "37", "GIF:"}},
      {"grey.png", {"-size", "64x64", "gradient:black-white", "-colorspace", "Gray", "-depth", "8", "PNG8:"}},
      {"mono.png", {"rose:", "-monochrome", "PNG:"}},
      {"flat.tif", {"-size", "33x17", "xc:#123456", "TIFF:"}},
      {"noise.tif", {"-size", "200x150", "-seed", "3", "plasma:", "+noise", "Random", "-depth", "8", "TIFF:"}},
  };
  for (const Case& c : cases) {
    const std::string f = D.file(c.Name);
    std::vector<std::string> a = c.Args;
    a.back() += f;
    RunToolOk("/usr/bin/convert", a);
    // %k is ImageMagick's number of distinct colours. It is read from the written file rather than
    // assumed, because the generated images have no count known beforehand.
    const int64_t expected = std::stoll(RunToolOk("/usr/bin/identify", {"-format", "%k", f}).out);
    TIEBitmap B;
    TDerorIrIO IO(&B);
    ASSERT_TRUE(IO.LoadFromFile(f, true)) << c.Name;
    EXPECT_EQ(IECalcImageNumColors(B), expected) << c.Name << " as pixel format " << B.PixelFormat();
  }
  TIEBitmap Empty;
  // A bitmap without pixels has no colours, so the count must be 0 and not fail.
  EXPECT_EQ(IECalcImageNumColors(Empty), 0);
}

// ---- the file and EXIF nodes against exiftool ----

// How an EXIF row shows the value exiftool -n prints.
enum TForm { fText, fInt, fFloat, fApexShutter, fApexAperture, fSeconds, fGps };

// Row is the index inside the EXIF node. Ref has to be set whenever Form is fGps, because Expected
// looks that tag up to append its letter.
struct TExifRow {
  int Row;
  const char* Tag;    // exiftool's name
  const char* Write;  // the value written (exiftool -n form)
  TForm Form;
  const char* Ref = nullptr;  // the reference tag of a GPS row
};

// Each value is both written by exiftool and read back through it. The apertures and the shutter
// are powers of two so that their APEX values are whole: 0.00390625 s is 2^-8, and f/4 is 2^(4/2).
// Rows 48 to 50 are checked by hand in the test, since one tag there gives a list or fills two
// rows.
const TExifRow kExifRows[] = {
    {0, "ImageDescription", "A lake at dawn", fText},
    {1, "Make", "Testmaker", fText},
    {2, "Model", "TM-1 Mark II", fText},
    {4, "IFD0:XResolution", "300", fFloat},
    {5, "IFD0:YResolution", "200", fFloat},
    {6, "Software", "lumora test", fText},
    {7, "ModifyDate", "2024:05:06 07:08:09", fText},
    {8, "Copyright", "(c) Someone 2024", fText},
    {9, "ExposureTime", "0.004", fSeconds},
    {10, "FNumber", "2.8", fFloat},
    {11, "ExposureProgram", "3", fInt},
    {12, "ExifVersion", "0232", fText},
    {13, "DateTimeOriginal", "2024:01:02 03:04:05", fText},
    {14, "CreateDate", "2024:01:02 03:04:06", fText},
    {15, "CompressedBitsPerPixel", "4", fFloat},
    {16, "ShutterSpeedValue", "0.00390625", fApexShutter},  // APEX 8
    {17, "ApertureValue", "4", fApexAperture},              // APEX 4
    {18, "BrightnessValue", "7.25", fFloat},
    {19, "ExposureCompensation", "-0.5", fFloat},
    {20, "MaxApertureValue", "2", fApexAperture},  // APEX 2
    {21, "SubjectDistance", "3.5", fFloat},
    {22, "MeteringMode", "5", fInt},
    {23, "LightSource", "4", fInt},
    {24, "EXIF:Flash", "16", fInt},
    {25, "FocalLength", "35", fFloat},
    {26, "SubSecTime", "123", fText},
    {27, "SubSecTimeOriginal", "45", fText},
    {28, "SubSecTimeDigitized", "6", fText},
    {29, "FlashpixVersion", "0100", fText},
    {30, "ColorSpace", "1", fInt},
    {31, "ExifImageWidth", "64", fInt},
    {32, "ExifImageHeight", "48", fInt},
    {33, "RelatedSoundFile", "DSC0001.WAV", fText},
    {34, "FocalPlaneXResolution", "4000", fFloat},
    {35, "FocalPlaneYResolution", "3000", fFloat},
    {36, "FocalPlaneResolutionUnit", "3", fInt},
    {37, "ExposureIndex", "200", fFloat},
    {38, "SensingMethod", "2", fInt},
    {39, "FileSource", "3", fInt},
    {40, "SceneType", "1", fInt},
    {41, "UserComment", "Taken from the boat", fText},
    {42, "OwnerName", "Jane Roe", fText},
    {43, "SerialNumber", "SN123456", fText},
    {44, "LensMake", "Lensmaker", fText},
    {45, "LensModel", "50mm F1.8", fText},
    {46, "LensSerialNumber", "L-998", fText},
    {47, "Gamma", "2.2", fFloat},
    {51, "XPTitle", "Dawn", fText},
    {52, "XPComment", "Über den See", fText},
    {53, "XPAuthor", "J. Roe", fText},
    {54, "XPKeywords", "lake;dawn", fText},
    {55, "XPSubject", "Landscape", fText},
    {57, "GPSDateStamp", "2024:01:02", fText},
    {58, "GPSAltitude", "123.5", fFloat},
    {59, "GPSLatitude", "48.858", fGps, "GPSLatitudeRef"},
    {60, "GPSLongitude", "2.2945", fGps, "GPSLongitudeRef"},
};

// Fifteen significant digits hide the rounding noise in the last bits of a double, so 2.8 prints
// as 2.8. The default format also drops trailing zeros, and 300 stays "300".
std::string FloatText(double v) {
  std::ostringstream s;
  s.precision(15);
  s << v;
  return s.str();
}

// Builds the text a row should show from exiftool's answer. A tag without a group prefix has no
// colon; find then gives npos, and npos + 1 wraps to 0, so the whole name is kept.
std::string Expected(const TExifRow& R, const std::map<std::string, std::string>& Tool) {
  // exiftool prints the name without the group.
  const std::string tag = std::string(R.Tag).substr(std::string(R.Tag).find(':') + 1);
  const auto it = Tool.find(tag);
  // No row can show this text, so a tag that exiftool failed to write or read makes the comparison
  // fail and names itself in the message.
  if (it == Tool.end()) return "<exiftool has no " + tag + ">";
  const std::string& v = it->second;
  switch (R.Form) {
    case fText:
    case fInt: return v;
    case fFloat: return FloatText(std::stod(v));
    case fApexShutter: return FloatText(-std::log2(std::stod(v)));
    case fApexAperture: return FloatText(2 * std::log2(std::stod(v)));
    case fSeconds: return v == "0.004" ? "1/250 sec" : "<unexpected " + v + ">";
    case fGps: {
      // The sign is dropped because the hemisphere is given by the letter appended at the end. For
      // 48.858 the steps give 48 degrees, 0.858 * 60 = 51.48 so 51 minutes, and 0.48 * 60 = 28.8
      // seconds: 48.00° 51.00' 28.80'' N.
      double a = std::fabs(std::stod(v));
      const double deg = std::floor(a);
      a = (a - deg) * 60;
      const double min = std::floor(a);
      const double sec = (a - min) * 60;
      char b[96];
      std::snprintf(b, sizeof b, "%.2f° %.2f' %.2f'' ", deg, min, sec);
      return b + Tool.at(R.Ref);
    }
  }
  return {};
}

TEST_F(ImageInfoTest, FileAndExifRowsMatchExiftool) {
  const std::string f = Dir.file("tagged.jpg");
  RunToolOk("/usr/bin/convert", {"-size", "64x48", "-seed", "5", "plasma:", "-quality", "85", f});
  // These tags have no line of their own in kExifRows. The JFIF resolution is set to the same 300
  // by 200 as the one in IFD0, so both places in the file agree.
  std::vector<std::string> a = {"-n", "-overwrite_original", "-GPSVersionID=2 3 0 0", "-GPSLatitudeRef=N",
                                "-GPSLongitudeRef=E", "-SubjectArea=10 20 30 40", "-SubjectLocation=5 6",
                                "-IFD0:ResolutionUnit=2", "-JFIF:XResolution=300", "-JFIF:YResolution=200",
                                "-JFIF:ResolutionUnit=1"};
  for (const TExifRow& r : kExifRows) a.push_back("-" + std::string(r.Tag) + "=" + r.Write);
  a.push_back(f);
  RunToolOk("exiftool", a);
  // The reference letters must be asked for as well: Expected fetches them with at(), which throws
  // when a tag is missing from the map.
  std::vector<std::string> tags = {"GPSLatitudeRef", "GPSLongitudeRef", "GPSVersionID", "SubjectArea",
                                   "SubjectLocation", "Orientation"};
  for (const TExifRow& r : kExifRows) tags.push_back(r.Tag);
  const auto tool = ExifTool(f, tags);
  // This has to follow the exiftool call, because writing the file changes its time stamp. The .7
  // seconds would give 05:06:08 if the display rounded.
  RunToolOk("touch", {"-d", "2023-03-04 05:06:07.7", f});
  // Dates take the form of the interface's language.
  UseQtTexts("DE");

  // The German interface texts must be active before this call, since the dates are turned into
  // text while the tree is filled. The file row further down therefore reads 04.03.23 although the
  // fixture's short date format puts the month first.
  Show(f);
  ASSERT_TRUE(ImageInfoTreeBuilt(Tree));
  ASSERT_EQ(Tree.topLevelItemCount(), 2);  // maker notes are off
  QTreeWidgetItem* exif = Node(1);
  ASSERT_EQ(exif->childCount(), 61);
  EXPECT_EQ(exif->text(0).toStdString(), Msg("MsgImInfoNode1"));
  for (const TExifRow& r : kExifRows) EXPECT_EQ(Col(exif, r.Row), Expected(r, tool)) << "row " << r.Row << " " << r.Tag;
  // The four numbers of the subject area share one row with commas between them, while the two of
  // the subject location, 5 and 6, go into a row each.
  EXPECT_EQ(Col(exif, 48), "10, 20, 30, 40");
  EXPECT_EQ(Col(exif, 49), "5");
  EXPECT_EQ(Col(exif, 50), "6");
  EXPECT_EQ(Col(exif, 0, 0), "Image description");
  EXPECT_EQ(Col(exif, 60, 0), "Longitude");

  // The file node: ImageMagick for the sizes and the quality, the time stamp
  // set by touch(1) in the user's format.
  QTreeWidgetItem* file = Node(0);
  ASSERT_EQ(file->childCount(), 15);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(Col(file, i, 0), Msg("MsgImgInfoProp" + std::to_string(i)));
  // The expected quality comes from ImageMagick's own estimate of the finished file and not from
  // the 85 passed to convert, so two independent readers are compared.
  const std::string q = RunToolOk("/usr/bin/identify", {"-format", "%Q", f}).out;
  EXPECT_EQ(Col(file, 0), f);
  EXPECT_EQ(Col(file, 1), "(c) Someone 2024");
  EXPECT_EQ(Col(file, 2), "04.03.23 05:06:07");  // seconds cut, not rounded
  UseQtTexts("EN");
  EXPECT_EQ(Col(file, 3), IO.Params().FileTypeStr() + ", " + Msg("MsgImgJpegQuality") + ": " + q);
  EXPECT_EQ(Col(file, 4), ImageInfoFileSizeText((int64_t)std::filesystem::file_size(f)));
  EXPECT_EQ(Col(file, 5), "64 x 48 Pixel");
  EXPECT_EQ(Col(file, 6), "64 x 48 Pixel");
  EXPECT_EQ(Col(file, 7), "16 " + Msg("MsgExif1000000") + " (24 Bits pro Pixel)");
  // Rests on the same counting function that the ColourCount test group compares with identify, so
  // here only the row's wiring is checked.
  EXPECT_EQ(Col(file, 8), std::to_string(IECalcImageNumColors(Bmp)));
  EXPECT_EQ(Col(file, 9), "300 x 200 DPI");
  EXPECT_EQ(Col(file, 10), "Dawn");
  EXPECT_EQ(Col(file, 11), "Über den See");
  EXPECT_EQ(Col(file, 14), "Landscape");
}

TEST_F(ImageInfoTest, ProgressiveJpegAndGifTypeTexts) {
  const std::string j = Dir.file("p.jpg"), g = Dir.file("a.gif"), p = Dir.file("a.png");
  // The -interlace JPEG option makes the file progressive, which adds one more part after the
  // quality. GIF adds its version instead, and PNG shows the type alone.
  RunToolOk("/usr/bin/convert", {"rose:", "-interlace", "JPEG", "-quality", "70", j});
  RunToolOk("/usr/bin/convert", {"rose:", g});
  RunToolOk("/usr/bin/convert", {"rose:", p});
  Show(j);
  const std::string q = RunToolOk("/usr/bin/identify", {"-format", "%Q", j}).out;
  EXPECT_EQ(Col(Node(0), 3),
            IO.Params().FileTypeStr() + ", " + Msg("MsgImgJpegQuality") + ": " + q + ", " + Msg("MsgImgProgressive"));
  Show(g);
  EXPECT_EQ(Col(Node(0), 3), IO.Params().FileTypeStr() + ", Version GIF89a");
  Show(p);
  EXPECT_EQ(Col(Node(0), 3), IO.Params().FileTypeStr());
}

// ---- building, refilling, the pasted image ----

TEST_F(ImageInfoTest, PastedImageRowsAndSwitchingKinds) {
  const std::string f = Dir.file("rose.png");
  RunToolOk("/usr/bin/convert", {"rose:", f});
  Show(f);
  EXPECT_EQ(Node(0)->childCount(), 15);
  EXPECT_EQ(Node(1)->childCount(), 61);

  // A paste follows the file: both nodes are made for the pasted image.
  TIEBitmap Pasted(10, 7, ie24RGB);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 10; ++x) {
      // Blue holds x and green holds y, so no two pixels share a colour and the row for distinct
      // colours must read 10 * 7 = 70.
      uint8_t* p = Pasted.GetScanLine(y) + 3 * x;
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 0;
    }
  // The parameters are filled by hand because no file is behind a pasted image. Width, height,
  // resolution and image count are the numbers that the rows below repeat.
  TIOParams P;
  P.SetWidth(10);
  P.SetHeight(7);
  P.SetDpiX(96);
  P.SetDpiY(120);
  P.SetImageCount(1);
  FillImageInfo(Tree, TImageInfoSource{"", &P, &Pasted, false});
  QTreeWidgetItem* file = Node(0);
  ASSERT_EQ(file->childCount(), 6);
  const std::vector<std::string> values = {Msg("MsgImgCLP"), "10 x 7",
                                           "16 " + Msg("MsgExif1000000") + " (24 Bits pro Pixel)", "70",
                                           "96 x 120 DPI", "1"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Col(file, i, 0), Msg("MsgImgInfoPropPasted" + std::to_string(i)));
    EXPECT_EQ(Col(file, i), values[(size_t)i]) << "row " << i;
  }
  // The EXIF node itself stays in the tree, but loses its 61 rows and says in its own value column
  // that there is no EXIF.
  EXPECT_EQ(Node(1)->childCount(), 0);
  EXPECT_EQ(Node(1)->text(1).toStdString(), Msg("MsgImgExifPropNoExif"));

  // And a file after the paste gets its 15 and 61 rows back.
  Fill(f, false);
  // The file was not loaded again: IO and Bmp still hold it from the start of the test, so the
  // rows that return can only come from the tree being rebuilt.
  EXPECT_EQ(Node(0)->childCount(), 15);
  EXPECT_EQ(Col(Node(0), 0), f);
  EXPECT_EQ(Node(1)->childCount(), 61);
}

TEST_F(ImageInfoTest, AbsentTagsShowEmptyRowsAndRealMinusOneStays) {
  // No EXIF at all: no row shows an absent-value marker; all are empty but
  // the resolution, which follows the file's.
  const std::string bare = Dir.file("bare.png");
  RunToolOk("/usr/bin/convert", {"rose:", bare});
  Show(bare);
  ASSERT_EQ(Node(1)->childCount(), 61);
  for (int i = 0; i < 61; ++i) {
    if (i == 4 || i == 5) continue;
    EXPECT_EQ(Col(Node(1), i), "") << "row " << i;
  }
  // A brightness and an exposure bias of -1 and a two-value subject area
  // are values, not markers.
  const std::string f = Dir.file("minus.jpg");
  RunToolOk("/usr/bin/convert", {"rose:", f});
  RunToolOk("exiftool", {"-n", "-overwrite_original", "-BrightnessValue=-1", "-ExposureCompensation=-1",
                         "-SubjectArea=7 9", "-Make=M", f});
  Show(f);
  // The rows expected to be empty are exposure time, maximum aperture, metering mode and latitude,
  // none of which was written. They stand beside two real values of -1, so hiding every -1 would
  // fail as surely as showing a marker.
  const std::pair<int, const char*> kRows[] = {{1, "M"}, {18, "-1"}, {19, "-1"}, {48, "7, 9"}, {9, ""},
                                               {20, ""}, {22, ""}, {59, ""}};
  for (const auto& [row, text] : kRows) EXPECT_EQ(Col(Node(1), row), text) << "row " << row;
}

TEST_F(ImageInfoTest, CollapsedNodeKeepsValuesUntilExpanded) {
  const std::string a = Dir.file("a.jpg"), b = Dir.file("b.jpg");
  RunToolOk("/usr/bin/convert", {"rose:", a});
  RunToolOk("/usr/bin/convert", {"rose:", b});
  RunToolOk("exiftool", {"-overwrite_original", "-Make=First", a});
  RunToolOk("exiftool", {"-overwrite_original", "-Make=Second", b});
  Show(a);
  QTreeWidgetItem* exif = Node(1);
  EXPECT_EQ(Col(exif, 1), "First");
  // The window refills the tree when a node is expanded; so does this test.
  int calls = 0;
  // Stands in for the window, which refills the tree on expansion. By then IO already holds b,
  // because Show(b) loaded it, so the refill needs no load of its own.
  QObject::connect(&Tree, &QTreeWidget::itemExpanded, [&] {
    ++calls;
    Fill(b, false);
  });
  // The node must be collapsed before b is shown. The fill then leaves its rows alone, and the
  // EXIF node goes on showing the first file while the file node already names the second.
  exif->setExpanded(false);
  Show(b);
  EXPECT_EQ(Col(exif, 1), "First");
  EXPECT_EQ(Col(Node(0), 0), b);
  // Qt emits itemExpanded from inside this call, so the refill has run by the next line. One call
  // also shows that filling the tree does not expand the node again.
  exif->setExpanded(true);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Col(exif, 1), "Second");
  // Building again does not happen: the rows are the same objects.
  QTreeWidgetItem* row = exif->child(1);
  // The node is expanded now, so this fill writes its rows at once, into the items that already
  // exist; pointers to rows taken earlier stay valid.
  Show(a);
  EXPECT_EQ(exif->child(1), row);
  EXPECT_EQ(Col(exif, 1), "First");
}

TEST_F(ImageInfoTest, ExifSectionOfWrongLengthIsReported) {
  const std::string lang = Dir.file("short.lng");
  // The EXIF section has 2 names where the node needs 61, so names and values cannot be matched
  // up.
  WriteFileBytes(lang, "[MESSAGES]\nMsgExifCount=count is wrong\nMsgImInfoNode1=EXIF\n[EXIF]\nA=a\nB=b\n");
  UseLanguage(lang);
  std::vector<std::string> boxes;
  // Catches the message boxes that would otherwise wait for a click, records their text and
  // answers OK. It applies only while H is in scope.
  TScopedMessageDlgHandler H([&](const TMessageDlgRequest& R) {
    boxes.push_back(R.Text);
    return mrOk;
  });
  const std::string f = Dir.file("rose.png");
  RunToolOk("/usr/bin/convert", {"rose:", f});
  Show(f);
  // The second fill meets the same short section, yet boxes must hold a single message: the fault
  // is reported once and not for each image. The file node is not affected and keeps its 15 rows.
  Show(f);
  EXPECT_EQ(boxes, std::vector<std::string>{"count is wrong"});
  EXPECT_EQ(Node(1)->childCount(), 0);
  EXPECT_EQ(Node(0)->childCount(), 15);
}

// ---- maker notes ----

// Canon rows: what each shows for the value exiftool -Canon:all -n prints.
struct TCanonCheck {
  int Row;
  const char* Tag;
  std::map<int, std::string> Keys;  // code -> key; empty: the decimal value
};

// exiftool prints signed numbers, and the mask turns them into the unsigned 16 bits used as codes:
// -1 becomes 65535, the first entry of the table for contrast, saturation and sharpness. A code
// the table lacks is expected as its plain number.
std::string CanonExpected(const TCanonCheck& C, const std::map<std::string, std::string>& Tool) {
  const auto it = Tool.find(C.Tag);
  // A tag the note lacks reads 0.
  const std::string v = it == Tool.end() ? "0" : it->second;
  if (C.Keys.empty()) return v;
  const int code = std::stoi(v) & 0xFFFF;
  const auto k = C.Keys.find(code);
  return k == C.Keys.end() ? std::to_string(code) : Msg(k->second);
}

TEST_F(ImageInfoTest, CanonNotesMatchExiftool) {
  const std::string f = CorpusPath("pillow/flower.jpg");
  // ExifTool puts a dash before each entry, so "U" becomes the option -U. That makes exiftool list
  // tags it has no name for, and row 6 needs one of them, Canon_CameraSettings_0x0008.
  const auto tool = ExifTool(f, {"U", "Canon:all"});
  ASSERT_FALSE(tool.empty());
  Show(f, true);
  ASSERT_EQ(ImageInfoMakerNotes(Tree), 1);
  ASSERT_EQ(Tree.topLevelItemCount(), 3);
  QTreeWidgetItem* mn = Node(2);
  EXPECT_EQ(mn->text(0).toStdString(), Msg("MsgImInfoNode2Canon"));
  ASSERT_EQ(mn->childCount(), 31);
  EXPECT_TRUE(mn->isExpanded());
  EXPECT_EQ(Col(mn, 0, 0), "Macro mode");
  EXPECT_EQ(Col(mn, 30, 0), "Serial number");

  // Codes count up from First while the message keys count from 1. For the focus points, 0x3000
  // maps to MsgMNTag16_1 and 0x3004 to MsgMNTag16_5.
  auto series = [](const char* Prefix, int Count, int First = 0) {
    std::map<int, std::string> m;
    for (int i = 0; i < Count; ++i) m[First + i] = Prefix + std::to_string(i + 1);
    return m;
  };
  const std::map<int, std::string> lnh = {{65535, "MsgMNTag10_1"}, {0, "MsgMNTag10_2"}, {1, "MsgMNTag10_3"}};
  auto flash = series("MsgMNTag4_", 7);
  // The eighth flash text belongs to code 16, not 7, so it cannot come from the running series.
  flash[16] = "MsgMNTag4_8";
  const TCanonCheck checks[] = {
      {0, "MacroMode", {{1, "MsgMNTag1_1"}, {2, "MsgMNTag1_2"}}},
      {2, "Quality", {{2, "MsgMNTag3_1"}, {3, "MsgMNTag3_2"}, {5, "MsgMNTag3_3"}}},
      {3, "CanonFlashMode", flash},
      {4, "ContinuousDrive", {{0, "MsgMNTag5_1"}, {1, "MsgMNTag5_2"}}},
      {5, "FocusMode", series("MsgMNTag6_", 7)},
      {6, "Canon_CameraSettings_0x0008", series("MsgMNTag7_", 3)},
      {7, "EasyMode", series("MsgMNTag8_", 12)},
      {8, "DigitalZoom", series("MsgMNTag9_", 3)},
      {9, "Contrast", lnh},
      {10, "Saturation", lnh},
      {11, "Sharpness", lnh},
      {13, "MeteringMode", {{3, "MsgMNTag14_1"}, {4, "MsgMNTag14_2"}, {5, "MsgMNTag14_3"}}},
      {14, "FocusRange", {{0, "MsgMNTag15_1"}, {1, "MsgMNTag15_2"}, {3, "MsgMNTag15_3"}, {8, "MsgMNTag15_4"}}},
      {15, "AFPoint", series("MsgMNTag16_", 5, 0x3000)},
      {16, "CanonExposureMode", series("MsgMNTag17_", 6)},
      {18, "FlashActivity", {{0, "MsgMNTag19_1"}, {1, "MsgMNTag19_2"}}},
      {20, "FocusContinuous", {{0, "MsgMNTag21_1"}, {1, "MsgMNTag21_2"}}},
      {21, "WhiteBalance", series("MsgMNTag22_", 7)},
      {22, "SequenceNumber", {}},
      {26, "CanonImageType", {}},
      {27, "CanonFirmwareVersion", {}},
      {28, "FileNumber", {}},
      {29, "OwnerName", {}},
      {30, "SerialNumber", {}},
  };
  for (const TCanonCheck& c : checks) EXPECT_EQ(Col(mn, c.Row), CanonExpected(c, tool)) << "row " << c.Row << " " << c.Tag;

  // Rows whose exiftool value is converted.
  const double selfTimer = std::stod(tool.at("SelfTimer"));
  // exiftool gives the self-timer in seconds; 0 has a text of its own instead of "0 s".
  EXPECT_EQ(Col(mn, 1), selfTimer == 0 ? Msg("MsgMNTag2_1") : FloatText(selfTimer) + " s");
  // Only these four speeds are expected. at() throws on any other, so a different sample file
  // would stop the test here rather than pass unchecked.
  const std::map<std::string, std::string> iso = {{"50", "50"}, {"100", "100"}, {"200", "200"}, {"400", "400"}};
  EXPECT_EQ(Col(mn, 12), iso.at(tool.at("CameraISO")));
  EXPECT_EQ(Col(mn, 17), FloatText(std::stod(tool.at("MinFocalLength"))) + " - " +
                             FloatText(std::stod(tool.at("MaxFocalLength"))));
  // The last listed bit set wins (4, 2, 1 in this order); none set: nothing.
  const int inFocus = std::stoi(tool.at("AFPointsInFocus"));
  // The row lets a later bit overwrite an earlier one in the order 4, 2, 1, so the expectation has
  // to test them the other way round: 6, which is 4 and 2, gives the text of bit 2.
  EXPECT_EQ(Col(mn, 23), inFocus & 1   ? Msg("MsgMNTag24_3")
                         : inFocus & 2 ? Msg("MsgMNTag24_2")
                         : inFocus & 4 ? Msg("MsgMNTag24_1")
                                       : "");
  const int flashBits = std::stoi(tool.at("FlashBits"));
  // Only the value 0 has an expected text here. Any other value compares with a text that no row
  // shows, so a sample with flash data fails until its expectation is written.
  EXPECT_EQ(Col(mn, 19), flashBits == 0 ? "" : "<unchecked>");
  EXPECT_EQ(Col(mn, 24), tool.at("FlashExposureComp") == "0" ? "0 EV" : "<unchecked>");
  // exiftool gives metres and the row shows the stored hundredths. Rounding is needed because a
  // product such as 1.15 * 100 can fall just below the whole number.
  EXPECT_EQ(Col(mn, 25), std::to_string(std::lround(std::stod(tool.at("FocusDistanceUpper")) * 100)));
}

// Canon rows read as exiftool prints the same tags. Wording lists our text
// where it words exiftool's differently (British spelling, the unit shown);
// any other value must read exactly as exiftool prints it.
struct TCanonText {
  // Tag is the name without its group, as exiftool prints it; CanonTextTags adds the group for the
  // query. An empty Wording means the row must match exiftool to the letter.
  int Row;
  const char* Tag;
  std::map<std::string, std::string> Wording;
};

const TCanonText kCanonTexts[] = {
    {0, "MacroMode", {}},
    {1, "SelfTimer", {}},
    {2, "Quality", {}},
    {3, "CanonFlashMode", {{"Red-eye reduction (Auto)", "Red-eye reduction (auto)"}}},
    {4, "ContinuousDrive", {}},
    {5, "FocusMode", {{"AI Servo AF", "AI servo AF"}}},
    {7, "EasyMode", {}},
    {8, "DigitalZoom", {}},
    {9, "Contrast", {}},
    {10, "Saturation", {}},
    {11, "Sharpness", {{"0", "Normal"}}},
    {12, "CameraISO", {}},
    {13, "MeteringMode", {{"Center-weighted average", "Centre-weighted"}}},
    {14, "FocusRange", {}},
    {15, "AFPoint",
     {{"None (MF)", "None (manual focus)"}, {"Auto AF point selection", "Auto-selected"}, {"Center", "Centre"}}},
    {16, "CanonExposureMode", {}},
    {18, "FlashActivity", {{"0", "Flash did not fire"}, {"1", "Flash fired"}}},
    {19, "FlashBits", {{"(none)", ""}}},
    {20, "FocusContinuous", {}},
    {21, "WhiteBalance", {}},
    {22, "SequenceNumber", {}},
    {23, "AFPointsInFocus", {{"Center", "Centre"}}},
    {24, "FlashExposureComp", {{"0", "0 EV"}}},
    {26, "CanonImageType", {}},
    {27, "CanonFirmwareVersion", {}},
    {29, "OwnerName", {}},
};

// The prefix keeps the query inside the maker note. MeteringMode, for example, is also an ordinary
// EXIF tag, and its value could otherwise be returned in place of Canon's.
std::vector<std::string> CanonTextTags() {
  std::vector<std::string> t;
  for (const TCanonText& c : kCanonTexts) t.push_back(std::string("Canon:") + c.Tag);
  return t;
}

TEST_F(ImageInfoTest, CanonRowsReadAsExiftoolPrintsThem) {
  const std::string f = CorpusPath("pillow/flower.jpg");
  auto Check = [&](const std::string& File, const std::string& Case) {
    const auto tool = ExifTool(File, CanonTextTags(), false);
    Show(File, true);
    ASSERT_EQ(ImageInfoMakerNotes(Tree), 1);
    for (const TCanonText& c : kCanonTexts) {
      const auto it = tool.find(c.Tag);
      // A tag the file does not have is passed over, since exiftool gives nothing to compare the
      // row with.
      if (it == tool.end()) continue;
      const auto w = c.Wording.find(it->second);
      EXPECT_EQ(Col(Node(2), c.Row), w == c.Wording.end() ? it->second : w->second)
          << Case << ": row " << c.Row << " " << c.Tag << ", exiftool: " << it->second;
    }
  };
  Check(f, "flower.jpg");
  // Every AF point the row names, written into a copy by exiftool.
  const std::string copy = Dir.file("afpoint.jpg");
  for (int code = 0x3000; code <= 0x3004; ++code) {
    // Each round starts again from the untouched sample, so one focus point never builds on the
    // one written before. Overwriting is needed because the name of the copy stays the same.
    std::filesystem::copy_file(f, copy, std::filesystem::copy_options::overwrite_existing);
    // The # after the tag name makes exiftool take the value as a raw number, here 12288 for
    // 0x3000, instead of looking it up among its printed texts.
    RunToolOk("exiftool", {"-overwrite_original", "-Canon:AFPoint#=" + std::to_string(code), copy});
    Check(copy, "AF point " + std::to_string(code));
  }
}

// The German AF point texts say what the English ones say, code for code.
TEST(ImageInfoTexts, CanonAfPointTextsAgreeInBothLanguages) {
  // The order is that of the codes 0x3000 to 0x3004, which belong to the keys 1 to 5. Moving a
  // pair here or in a language file would put the wrong name on a focus point.
  const std::pair<const char*, const char*> kTexts[] = {{"None (manual focus)", "Keines (manueller Fokus)"},
                                                        {"Auto-selected", "Automatisch gewählt"},
                                                        {"Right", "Rechts"},
                                                        {"Centre", "Mitte"},
                                                        {"Left", "Links"}};
  for (int i = 0; i < 5; ++i) {
    const std::string key = "MsgMNTag16_" + std::to_string(i + 1);
    EXPECT_EQ(Msg(key), kTexts[i].first) << key;
    EXPECT_EQ(Msg(key, LangDE()), kTexts[i].second) << key;
  }
}

// A maker-note block as the tag handler keeps it: the directory (little-endian)
// and the values longer than 4 bytes behind it.
struct TNoteEntry {
  // Types are those of TIFF: 2 is text, 3 a 16-bit number, 5 a fraction of two 32-bit numbers.
  // Count is in elements and not bytes, and Value holds the bytes in the order they take in the
  // block.
  uint16_t Tag, Type;
  uint32_t Count;
  std::vector<uint8_t> Value;
};

// The block starts with a 2-byte number of entries, followed by 12 bytes each: tag, type, count,
// and a last field of 4 bytes. Eleven entries make a directory of 2 + 12 * 11 = 134 bytes, so the
// first long value begins at offset 134.
void SetNote(TIETagsHandler& Note, const std::vector<TNoteEntry>& Entries) {
  Note.Clear();
  std::vector<uint8_t> dir(2 + 12 * Entries.size()), values;
  IEPutLE16(dir.data(), uint16_t(Entries.size()));
  for (size_t i = 0; i < Entries.size(); ++i) {
    const TNoteEntry& e = Entries[i];
    uint8_t* p = dir.data() + 2 + 12 * i;
    IEPutLE16(p, e.Tag);
    IEPutLE16(p + 2, e.Type);
    IEPutLE32(p + 4, e.Count);
    // Up to 4 bytes go straight into the entry, with zeros left behind them. Longer values go
    // behind the directory and the entry holds their offset, counted from the start of the block.
    if (e.Value.size() <= 4) {
      std::copy(e.Value.begin(), e.Value.end(), p + 8);
    } else {
      IEPutLE32(p + 8, uint32_t(dir.size() + values.size()));
      values.insert(values.end(), e.Value.begin(), e.Value.end());
    }
  }
  dir.insert(dir.end(), values.begin(), values.end());
  Note.Data().WriteBuffer(dir.data(), (int64_t)dir.size());
  // Comes last, once the whole block has been written. Clear at the top removes the previous note,
  // so no bytes of it remain when a test sets a second one.
  Note.Update();
}

// The count includes the closing zero: "IMG" takes 4 bytes and fits into its entry, while "BASIC"
// takes 6 and goes behind the directory.
TNoteEntry Ascii(uint16_t Tag, const std::string& S) {
  return {Tag, 2, uint32_t(S.size() + 1), std::vector<uint8_t>(S.c_str(), S.c_str() + S.size() + 1)};
}

TNoteEntry Rational(uint16_t Tag, uint32_t Num, uint32_t Den) {
  std::vector<uint8_t> v(8);
  IEPutLE32(v.data(), Num);
  IEPutLE32(v.data() + 4, Den);
  return {Tag, 5, 1, v};
}

// Elements names only the positions that matter and the others stay 0. Each position must be below
// Count, since exactly 2 * Count bytes are reserved.
TNoteEntry Shorts(uint16_t Tag, const std::map<int, uint16_t>& Elements, uint32_t Count) {
  std::vector<uint8_t> v(2 * Count);
  for (const auto& [i, x] : Elements) IEPutLE16(v.data() + 2 * i, x);
  return {Tag, 3, Count, v};
}

TEST_F(ImageInfoTest, NikonNotesFromHandBuiltBlock) {
  TIOParams P;
  P.EXIF_Make = "NIKON CORPORATION";
  // Some texts have spaces before or after them, and the rows must show them trimmed: "  FINE"
  // becomes FINE. The two fractions are divided out, 0/1 to 0 and 3/2 to 1.5.
  SetNote(P.EXIF_MakerNote, {Ascii(3, "COLOR "), Ascii(4, "  FINE"), Ascii(5, "AUTO"), Ascii(6, "NORMAL"),
                             Ascii(7, "AF-S  "), Ascii(8, "NORMAL"), Ascii(15, "AUTO"), Ascii(128, "AUTO"),
                             Ascii(130, "OFF"), Rational(133, 0, 1), Rational(134, 3, 2)});
  TIEBitmap B(4, 4, ie24RGB);
  FillImageInfo(Tree, TImageInfoSource{"nikon.jpg", &P, &B, true});
  EXPECT_EQ(ImageInfoMakerNotes(Tree), 2);
  ASSERT_EQ(Tree.topLevelItemCount(), 3);
  QTreeWidgetItem* mn = Node(2);
  EXPECT_EQ(mn->text(0).toStdString(), Msg("MsgImInfoNode2Nikon"));
  ASSERT_EQ(mn->childCount(), 11);
  const char* expected[11] = {"COLOR", "FINE", "AUTO", "NORMAL", "AF-S", "NORMAL", "AUTO", "AUTO", "OFF", "0", "1.5"};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(Col(mn, i), expected[i]) << "row " << i;
  EXPECT_EQ(Col(mn, 0, 0), "Colour mode");

  // The same maker again: the node and its rows stay, the values change.
  QTreeWidgetItem* row = mn->child(1);
  // Replaces the whole note by a single tag. Row 0 has to become empty then, which would fail if
  // the fill only touched rows whose tag is present.
  SetNote(P.EXIF_MakerNote, {Ascii(4, "BASIC")});
  FillImageInfo(Tree, TImageInfoSource{"nikon2.jpg", &P, &B, true});
  EXPECT_EQ(Node(2), mn);
  EXPECT_EQ(mn->child(1), row);
  EXPECT_EQ(Col(mn, 1), "BASIC");
  EXPECT_EQ(Col(mn, 0), "");  // a tag the note lacks is empty

  // Another maker removes the node; switched off, no node is made at all.
  P.EXIF_Make = "Sony";
  // This removes the node that mn and row point to, so neither may be used from here on.
  FillImageInfo(Tree, TImageInfoSource{"sony.jpg", &P, &B, true});
  EXPECT_EQ(Tree.topLevelItemCount(), 2);
  EXPECT_EQ(ImageInfoMakerNotes(Tree), -1);
  P.EXIF_Make = "NIKON";
  FillImageInfo(Tree, TImageInfoSource{"nikon.jpg", &P, &B, false});
  EXPECT_EQ(Tree.topLevelItemCount(), 2);
  EXPECT_EQ(ImageInfoMakerNotes(Tree), -1);
}

TEST_F(ImageInfoTest, MakerNodeFollowsTheMaker) {
  TIEBitmap B(4, 4, ie24RGB);
  TIOParams P;
  // P lives outside the lambda and keeps its note between calls, so a case that changes only Make
  // still runs with the note set last.
  auto fill = [&](const std::string& Make) {
    P.EXIF_Make = Make;
    FillImageInfo(Tree, TImageInfoSource{"x.jpg", &P, &B, true});
    return ImageInfoMakerNotes(Tree);
  };
  // The first five characters, trimmed and lower-cased, name the maker.
  SetNote(P.EXIF_MakerNote, {Ascii(6, "IMG")});
  // The first five characters are "Canon", so this counts as Canon although the full name is a
  // different one.
  EXPECT_EQ(fill("Canonical Ltd"), 1);
  EXPECT_EQ(fill("  NIKON"), -1);  // "  NIK" trimmed: no maker
  EXPECT_EQ(fill("Nik"), -1);
  EXPECT_EQ(fill(""), -1);
  EXPECT_EQ(Tree.topLevelItemCount(), 2);

  // A Canon image without a note gets no maker node (an empty one would
  // suggest notes that are not there); the next Canon image with a note
  // gets the node with its rows.
  EXPECT_EQ(fill("Canon"), 1);
  P.EXIF_MakerNote.Clear();
  EXPECT_EQ(fill("Canon"), -1);
  EXPECT_EQ(Tree.topLevelItemCount(), 2);
  // With the note still cleared, a Nikon name adds no node either: the rule does not depend on the
  // maker.
  fill("NIKON CORPORATION");
  EXPECT_EQ(Tree.topLevelItemCount(), 2);
  SetNote(P.EXIF_MakerNote, {Ascii(6, "IMG:Test JPEG")});
  fill("Canon");
  ASSERT_EQ(Node(2)->childCount(), 31);
  EXPECT_EQ(Col(Node(2), 26), "IMG:Test JPEG");

  // Coded values the table does not list show their number, never the text
  // of the image before; no flag bit or a zero focal unit shows nothing.
  SetNote(P.EXIF_MakerNote, {Shorts(1, {{4, 1}, {29, 0x4010}, {23, 60}, {24, 20}, {25, 10}, {16, 17}}, 33),
                             Shorts(4, {{15, 65472}, {14, 6}}, 20)});
  fill("Canon");
  QTreeWidgetItem* mn = Node(2);
  EXPECT_EQ(Col(mn, 3), Msg("MsgMNTag4_2"));
  EXPECT_EQ(Col(mn, 19), Msg("MsgMNTag20_5"));  // 0x4000 and 0x0010: the later wins
  EXPECT_EQ(Col(mn, 17), "2 - 6");
  EXPECT_EQ(Col(mn, 12), "100");
  EXPECT_EQ(Col(mn, 24), "-2 EV");
  EXPECT_EQ(Col(mn, 23), Msg("MsgMNTag24_2"));
  EXPECT_EQ(Col(mn, 0), "0");  // macro mode 0 is not listed
  // The self-timer counts tenths of a second, so 25 reads 2.5 s. Flash mode 99, ISO code 8 and
  // compensation 8 are not in their tables and appear as numbers. The elements left out are 0,
  // which leaves the flash, focal length and focus point rows empty.
  SetNote(P.EXIF_MakerNote, {Shorts(1, {{2, 25}, {4, 99}, {16, 8}}, 33), Shorts(4, {{15, 8}}, 20)});
  fill("Canon");
  // mn is still the right node, because a second Canon image keeps the existing one and only
  // changes its values.
  EXPECT_EQ(Col(mn, 1), "2.5 s");
  EXPECT_EQ(Col(mn, 3), "99");
  EXPECT_EQ(Col(mn, 19), "");
  EXPECT_EQ(Col(mn, 17), "");
  EXPECT_EQ(Col(mn, 12), "8");
  EXPECT_EQ(Col(mn, 24), "8");
  EXPECT_EQ(Col(mn, 23), "");

  // Nikon between two Canon images rebuilds the node twice.
  SetNote(P.EXIF_MakerNote, {Ascii(3, "COLOR")});
  fill("NIKON");
  EXPECT_EQ(Node(2)->childCount(), 11);
  fill("Canon");
  EXPECT_EQ(Node(2)->childCount(), 31);
  EXPECT_EQ(Node(2)->text(0).toStdString(), Msg("MsgImInfoNode2Canon"));
}

// ---- a look at the tree (written when LMR_INFOTREE_SHOTS names a folder) ----

TEST_F(ImageInfoTest, RendersInEnglishAndGerman) {
  // Null when the variable is not set. The checks run either way, and only writing the pictures
  // depends on it.
  const char* shots = std::getenv("LMR_INFOTREE_SHOTS");
  for (const auto& [lang, name] : {std::pair{LangEN(), "en"}, std::pair{LangDE(), "de"}}) {
    UseLanguage(lang);
    TIEUserLocale L;
    L.DecimalSeparator = std::string(name) == "de" ? ',' : '.';
    L.ShortDateFormat = std::string(name) == "de" ? "%d.%m.%Y" : "%m/%d/%y";
    IESetUserLocale(&L);
    // Each language gets a tree of its own, because the fixture's tree was already set up with the
    // English texts.
    QTreeWidget T;
    SetupImageInfoTree(T);
    // The size is tall because grab() draws the widget as it is sized, and rows that need
    // scrolling would be missing from the picture.
    T.resize(560, 1960);
    ASSERT_TRUE(IO.LoadFromFile(CorpusPath("pillow/flower.jpg"), true));
    FillImageInfo(T, TImageInfoSource{CorpusPath("pillow/flower.jpg"), &IO.Params(), &Bmp, true});
    EXPECT_EQ(T.headerItem()->text(0).toStdString(), Msg("MsgImgInfoCol1", lang));
    // The row names of the maker node come from their own section of the language file, so the
    // first one is compared with that section and not with a message.
    EXPECT_EQ(T.topLevelItem(2)->child(0)->text(0).toStdString(),
              TMemIniFile(lang).ReadString("CANONMAKERNOTES", "MacroMode", ""));
    const QPixmap pm = T.grab();
    EXPECT_FALSE(pm.isNull());
    if (shots != nullptr) {
      EXPECT_TRUE(pm.save(QString::fromStdString(std::string(shots) + "/infotree-" + name + ".png")));
    }
  }
}

}  // namespace
