// The reader's own rules: decoder choice by file type, progress counts, the
// resolution the frame reports, CMYK inversion, thumbnails, reads without a
// bitmap, content tests, and broken input failing fast with a reason.
#include <chrono>

#include "imagingtest.h"

#include "record/iefiletypes.h"
#include "record/ieparamsettings.h"

using namespace imagingtest;
using lmrtest::RunToolOk;
using lmrtest::TempDir;

namespace {

// The tests build image files with Pillow, heif-enc and exiftool or byte by byte, decode them
// through the component, and compare pixels, parameters, progress or the failure reason with known
// values. Most go through ReadWic, whose result carries the bitmap, the parameters, the progress
// calls and an Ok flag with a reason. Two tests work on a TFileStream directly, to read without a
// bitmap and to probe the content tests. Each test has its own temporary folder, so file names may
// repeat between tests. The Extra text given to MakePng has to define kw, because the save call
// expands it.
std::string MakePng(TempDir& Dir, const std::string& Name, int W, int H, const std::string& Extra = "") {
  const std::string f = Dir.file(Name);
  codectest::Python("import sys\nfrom PIL import Image\nim = Image.new('RGB', (int(sys.argv[2]), int(sys.argv[3])), "
                    "(9, 99, 199))\n" + Extra + "\nim.save(sys.argv[1], **kw)\n",
                    {f, std::to_string(W), std::to_string(H)});
  return f;
}

TEST(ImagingReader, ProgressIsReportedAboutAHundredTimes) {
  TempDir dir;
  for (int h : {100, 1000}) {
    SCOPED_TRACE(h);
    auto r = ReadWic(MakePng(dir, "p.png", 3, h, "kw = {}"));
    ASSERT_TRUE(r->Ok) << r->Reason;
    std::vector<int> expect;
    // Up to 100 rows, each row reports; for 1000 rows only every tenth does, so both heights give
    // the values 0 to 99 once each. Row 990 of 1000, for example, gives 990 * 100 / 1000 = 99.
    for (int y = 0; y < h; ++y)
      if (h <= 100 || y % 10 == 0) expect.push_back(y * 100 / h);
    // No row reaches 100 by itself, so the closing call is expected separately and the list has
    // 101 entries.
    expect.push_back(100);
    EXPECT_EQ(r->Progress, expect);
  }
}

TEST(ImagingReader, ResolutionIsTheFramesRoundedOrTheDefault) {
  TempDir dir;
  // 11800 dots per metre: 299.72 dpi.
  auto r = ReadWic(MakePng(dir, "dpi.png", 4, 4, "kw = {'dpi': (299.72, 72)}"));
  ASSERT_TRUE(r->Ok) << r->Reason;
  // PNG stores whole dots per metre, so neither value comes back exact: 72 dpi is kept as 2835 per
  // metre, which is 72.009, and has to round to 72 again. The EXIF field is expected to hold the
  // rounded 300 too, not 299.72.
  EXPECT_EQ(r->P.DpiX(), 300);
  EXPECT_EQ(r->P.DpiY(), 72);
  EXPECT_EQ(r->P.EXIF_XResolution(), 300.0);
  auto none = ReadWic(MakePng(dir, "none.png", 4, 4, "kw = {}"));
  EXPECT_EQ(none->P.DpiX(), IEParamsGlobalSettings().DefaultDPIX);
}

TEST(ImagingReader, CmykJpegIsInvertedInNativeMode) {
  TempDir dir;
  const std::string f = dir.file("c.jpg");
  codectest::Python("import sys\nfrom PIL import Image\nImage.new('CMYK', (8, 8), (10, 60, 200, 30)).save(sys.argv[1], "
                    "quality=100)\n",
                    {f});
  auto n = ReadWic(f, true);
  ASSERT_TRUE(n->Ok) << n->Reason;
  ASSERT_EQ(n->B.PixelFormat(), ieCMYK);
  // The bitmap keeps 255 minus the ink: (245, 195, 55, 225), JPEG rounding aside.
  const uint8_t* p = n->B.GetScanLine(3) + 4 * 3;
  // The pointer stands on pixel (3, 3) at four bytes a pixel. All pixels have the same ink, so the
  // choice of pixel doesn't matter. Cyan 10, for example, is kept as 255 - 10 = 245.
  const int want[4] = {245, 195, 55, 225};
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(p[c], want[c], 2) << c;
  // Converted: through the library's CMYK conversion (its profile).
  auto r = ReadWic(f);
  EXPECT_EQ(r->B.PixelFormat(), ie24RGB);
  CmykReference(f, dir.file("ref.png"));
  EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), rastertest::PilDecodeOne(dir.file("ref.png")), false, 1));
}

TEST(ImagingReader, ExifThumbnailIsTheThumbnail) {
  TempDir dir;
  const std::string big = dir.file("big.jpg"), thumb = dir.file("t.jpg");
  MakePicture(big, "RGB", 320, 200);
  RunToolOk(codectest::kConvert, {big, "-resize", "40x25", thumb});
  RunToolOk("exiftool", {"-q", "-overwrite_original", "-Make=Cam", "-ThumbnailImage<=" + thumb, big});
  auto r = ReadWic(big, false, 0, 0, true);
  ASSERT_TRUE(r->Ok) << r->Reason;
  // The bitmap and P.Width() describe the thumbnail that was decoded, while OriginalWidth keeps
  // the width of the main picture. Had the reader fallen back to the main picture, the width would
  // be 320.
  EXPECT_EQ(r->B.Width(), 40);
  EXPECT_EQ(r->P.OriginalWidth, 320);
  EXPECT_EQ(r->P.Width(), 40);
  // HEIF thumbnail items work the same way.
  const std::string heic = dir.file("t.heic");
  RunToolOk("heif-enc", {"-q", "50", "-t", "64", "-o", heic, dir.file("big.jpg")});
  auto h = ReadWic(heic, false, 0, 0, true);
  ASSERT_TRUE(h->Ok) << h->Reason;
  EXPECT_EQ(h->B.Width(), 64);
  EXPECT_EQ(h->P.OriginalWidth, 320);
}

TEST(ImagingReader, WithoutBitmapOnlyTheParametersAreFilled) {
  TempDir dir;
  const std::string f = dir.file("a.webp");
  MakePicture(f, "RGBA", 30, 20);
  TFileStream s(f, fmOpenRead);
  TIOParams P;
  rastertest::TSilentProgress pr;
  // The null bitmap asks for the parameters alone. No result object is involved here, so success
  // is read from the progress record, which must not be aborting.
  ReadWicStream(s, 0, nullptr, P, pr.Rec, false);
  EXPECT_FALSE(pr.Aborting) << pr.Rec.Reason;
  EXPECT_EQ(P.Width(), 30);
  EXPECT_EQ(P.Height(), 20);
  EXPECT_EQ(P.SamplesPerPixel, 4);
  EXPECT_EQ(P.FileType, ftWEBP);
  EXPECT_EQ(P.ImageCount(), 1);
}

TEST(ImagingReader, ContentTestsAndTypeChoice) {
  TempDir dir;
  const std::string png = MakePng(dir, "p.png", 5, 5, "kw = {}");
  const std::string webp = dir.file("p.webp"), heic = dir.file("p.heic");
  MakePicture(webp, "RGB", 8, 8);
  RunToolOk("heif-enc", {"-q", "50", "-o", heic, png});
  const struct {
    std::string File;
    int Type;
  } files[] = {{png, ftPNG}, {webp, ftWEBP}, {heic, ftHEIF}};
  for (const auto& f : files) {
    TFileStream s(f.File, fmOpenRead);
    s.SetPosition(0);
    // Each file must match its own type and no other; ftDDS and ftJPEG fit none of the three
    // files, so they must be refused every time.
    for (int t : {ftPNG, ftWEBP, ftHEIF, ftDDS, ftJPEG})
      EXPECT_EQ(IsWicFormatStream(s, t), t == f.Type) << f.File << " as " << t;
    EXPECT_TRUE(IsWicFormatStream(s, ftWIC));
    // The probes share one stream without rewinding between them, so a test that left the position
    // moved would spoil the next one as well as a later load.
    EXPECT_EQ(s.Position(), 0);
  }
  // A PNG read as JPEG: the JPEG decoder fails on the frame.
  auto r = ReadWic(png, false, 0, ftJPEG);
  EXPECT_FALSE(r->Ok);
  EXPECT_NE(r->Reason.find("JPEG"), std::string::npos) << r->Reason;
  // Types the component knows by identifier only: a clean failure.
  for (int t : {ftTIFF, ftGIF, ftBMP, ftICO, ftCUR}) {
    // The file is a good PNG throughout, so the failure can only come from the requested type.
    auto u = ReadWic(png, false, 0, t);
    EXPECT_FALSE(u->Ok) << t;
    EXPECT_NE(u->Reason.find("no decoder"), std::string::npos) << u->Reason;
  }
}

TEST(ImagingReader, BrokenInputFailsFastWithAReason) {
  TempDir dir;
  const std::string webp = dir.file("p.webp"), heic = dir.file("p.heic"), jpg = dir.file("p.jpg"),
                    png = dir.file("p.png");
  MakePicture(webp, "RGB", 64, 64);
  MakePicture(jpg, "RGB", 64, 64);
  MakePicture(png, "RGB", 64, 64);
  RunToolOk("heif-enc", {"-q", "50", "-o", heic, png});
  // Keeps the first Keep bytes of a file. The min matters for files shorter than that: resize
  // alone would pad them with zeros instead of leaving them as they are.
  auto cut = [](const std::string& F, size_t Keep) {
    std::vector<uint8_t> b = lmrtest::ReadFileBytes(F);
    b.resize(std::min(b.size(), Keep));
    return b;
  };
  // A WebP header claiming 16383 x 16383 with no data behind it.
  std::vector<uint8_t> hugeWebp = codectest::Bytes("RIFF");
  // The RIFF size counts what follows it: 4 bytes for WEBP, 8 for the chunk's tag and length, and
  // the 10 payload bytes, 22 in all. The lengths agree with the data, so only the claimed picture
  // size is out of proportion.
  codectest::Le32(hugeWebp, 4 + 8 + 10);
  codectest::Append(hugeWebp, codectest::Bytes("WEBPVP8L"));
  codectest::Le32(hugeWebp, 10);
  codectest::Append(hugeWebp, {0x2F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0});
  std::vector<uint8_t> hugePng = lmrtest::ReadFileBytes(png);
  // 33 bytes are the 8-byte signature and the 25-byte IHDR chunk, so the header is there but no
  // image data follows.
  hugePng.resize(33);
  hugePng[16] = 0x00, hugePng[17] = 0x0F, hugePng[20] = 0x00, hugePng[21] = 0x0F;  // 983040 x 983040
  const struct {
    const char* Name;
    std::vector<uint8_t> Data;
    const char* Reason;
  } rows[] = {
      {"garbage", codectest::Bytes("this is not an image at all, nothing to see"), "no decoder"},
      {"empty", {}, "no decoder"},
      {"webp cut in the header", cut(webp, 20), "WebP"},
      {"webp cut in the data", cut(webp, 200), "WebP"},
      {"webp huge header", hugeWebp, "WebP"},
      {"heic cut", cut(heic, 300), "HEIF"},
      {"jpeg cut in the header", cut(jpg, 30), "JPEG"},
      {"png cut", cut(png, 60), "PNG"},
      {"png huge header", hugePng, "PNG"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    // The clock starts anew for each row and covers the read alone, as the data was built
    // beforehand.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = ReadWicBytes(row.Data);
    EXPECT_FALSE(r->Ok);
    // Garbage and empty data match no type, hence "no decoder". The damaged files must still be
    // recognised from what is left of them, and the reason then names their format.
    EXPECT_NE(r->Reason.find(row.Reason), std::string::npos) << r->Reason;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
}

}  // namespace
