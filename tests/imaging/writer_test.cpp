// Writing through the component: the PNG alpha rule, JPEG with EXIF from
// the parameters, layouts no encoder takes, types without an encoder.
#include "imagingtest.h"

#include "record/iefiletypes.h"

using namespace imagingtest;
using lmrtest::RunToolOk;
using lmrtest::TempDir;

namespace {

// The tests write a bitmap into a memory stream through the component and then judge the result
// from outside, with Pillow and exiftool, or by reading it back with ReadWic. Write runs one
// encoding and returns a TWrite holding the stream, the progress record and the percentages
// reported. Callers look at Pr.Aborting first, since a failed write is reported there, and only
// then put the bytes on disk with Save for the tools to open.
struct TWrite {
  TMemoryStream S;
  rastertest::TSilentProgress Pr;
  std::vector<int> Progress;
};

std::unique_ptr<TWrite> Write(int FileType, TIEBitmap& B, TIOParams& P) {
  auto w = std::make_unique<TWrite>();
  // The callback keeps a plain pointer to the TWrite, so the object lives on the heap: returning
  // the unique_ptr moves the owner, not the object, and the pointer stays good.
  w->Pr.Rec.OnProgress = [p = w.get()](void*, int per) { p->Progress.push_back(per); };
  WriteWicStream(w->S, FileType, B, P, w->Pr.Rec);
  return w;
}

std::string Save(TempDir& Dir, const std::string& Name, TWrite& W) {
  const std::string f = Dir.file(Name);
  lmrtest::WriteFileBytes(f, W.S.Bytes());
  return f;
}

void AlphaPicture(TIEBitmap& B, bool Partly) {
  codectest::Picture(B, 30, 20, 7);
  TIEBitmap* a = B.AlphaChannel();
  // With Partly, columns 0 to 9 get alpha 0, 20, 40 up to 180 and the rest 255; without it the
  // channel exists but is opaque everywhere.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) a->GetScanLine(y)[x] = Partly && x < 10 ? uint8_t(x * 20) : 255;
  a->SyncFull();
}

TEST(ImagingWriter, PngKeepsPartialAlphaAndMergesOpaqueAlpha) {
  TempDir dir;
  for (bool partly : {true, false}) {
    SCOPED_TRACE(partly);
    TIEBitmap B;
    AlphaPicture(B, partly);
    // Taken before the write, as the writer gets the bitmap by reference and this copy is what
    // both it and the file are compared with.
    const TRgba before = Rgba(B);
    TIOParams P;
    auto w = Write(ftPNG, B, P);
    ASSERT_FALSE(w->Pr.Aborting) << w->Pr.Rec.Reason;
    EXPECT_EQ(P.WIC_CodecInfo.Author, "libpng");
    // The caller's bitmap is as it was.
    EXPECT_EQ(B.PixelFormat(), ie24RGB);
    ASSERT_TRUE(B.HasAlphaChannel());
    EXPECT_TRUE(rastertest::SamePicture(Rgba(B), before));
    const std::string f = Save(dir, partly ? "a.png" : "o.png", *w);
    const std::string mode = RunToolOk(lmrtest::kPython, {"-c", "import sys\nfrom PIL import Image\n"
                                                                "print(Image.open(sys.argv[1]).mode)", f})
                                 .out;
    // An alpha channel that is opaque throughout must not reach the file, so Pillow sees plain RGB
    // there.
    EXPECT_EQ(mode, partly ? "RGBA\n" : "RGB\n");
    EXPECT_TRUE(rastertest::SamePicture(rastertest::PilDecodeOne(f), before, partly));
    EXPECT_EQ(w->Progress.back(), 100);
  }
}

TEST(ImagingWriter, JpegGetsTheExifOfTheParameters) {
  TempDir dir;
  MakePicture(dir.file("src.png"), "RGB", 40, 30);
  auto src = ReadWic(dir.file("src.png"));
  // B refers into src, which therefore has to live until the final comparison.
  TIEBitmap& B = src->B;
  TIOParams P;
  P.JPEG_Quality = 90;
  P.SetDpiX(150);
  P.SetDpiY(150);
  P.EXIF_HasEXIFData = true;
  P.EXIF_Make = "Lumora";
  P.EXIF_Artist = "Tester";
  P.SetEXIF_ExifImageWidth(40);
  P.SetEXIF_ExifImageHeight(30);
  auto w = Write(ftJPEG, B, P);
  ASSERT_FALSE(w->Pr.Aborting) << w->Pr.Rec.Reason;
  const std::string f = Save(dir, "e.jpg", *w);
  EXPECT_EQ(w->S.Position(), w->S.Size()) << "the stream ends at the new end";
  const std::string v = RunToolOk("exiftool", {"-validate", "-warning", "-a", "-s3", "-Make", "-Artist", f}).out;
  EXPECT_NE(v.find("Lumora"), std::string::npos) << v;
  EXPECT_NE(v.find("Tester"), std::string::npos) << v;
  EXPECT_EQ(v.find("Error"), std::string::npos) << v;
  auto r = ReadWic(f);
  ASSERT_TRUE(r->Ok) << r->Reason;
  EXPECT_EQ(r->P.EXIF_Artist, "Tester");
  EXPECT_EQ(r->P.DpiX(), 150);
  // Lossy: close on average (a swapped channel order would be far off).
  const TRgba a = Rgba(r->B), b = Rgba(B);
  double err = 0;
  for (size_t i = 0; i < a.Px.size(); ++i) err += std::abs(a.Px[i] - b.Px[i]);
  // The mean difference per stored value is compared, not the largest, so single JPEG errors at
  // edges don't fail the test. The loop indexes both pictures by the length of a, which requires
  // equal sizes.
  EXPECT_LT(err / double(a.Px.size()), 4.0);
}

TEST(ImagingWriter, LayoutsWithoutAPixelFormatGoAs24Bit) {
  TempDir dir;
  TIEBitmap src;
  codectest::Picture(src, 20, 10, 4);
  TIEBitmap B;
  B.Allocate(20, 10, ie8p);
  B.CopyAndConvertFormat(src);
  // The reference is B, not src, because converting to a palette may already have changed colours;
  // the file has to match what the palette bitmap shows.
  const TRgba before = Rgba(B);
  TIOParams P;
  auto w = Write(ftPNG, B, P);
  ASSERT_FALSE(w->Pr.Aborting) << w->Pr.Rec.Reason;
  EXPECT_EQ(B.PixelFormat(), ie8p);
  EXPECT_TRUE(rastertest::SamePicture(rastertest::PilDecodeOne(Save(dir, "p.png", *w)), before));
  // 48-bit and 16-bit grey are written as they are.
  TIEBitmap deep;
  deep.Allocate(20, 10, ie48RGB);
  deep.CopyAndConvertFormat(src);
  auto d = Write(ftPNG, deep, P);
  ASSERT_FALSE(d->Pr.Aborting) << d->Pr.Rec.Reason;
  // The native read matters: a converting read could return 24 bits and hide whether the file kept
  // 48.
  auto r = ReadWic(Save(dir, "d.png", *d), true);
  EXPECT_EQ(r->B.PixelFormat(), ie48RGB);
}

TEST(ImagingWriter, TypesWithoutAnEncoderAbortAndWriteNothing) {
  for (int t : {0, ftWIC, ftTIFF, ftHEIF, ftWEBP}) {
    SCOPED_TRACE(t);
    TIEBitmap B;
    codectest::Picture(B, 8, 8, 3);
    TIOParams P;
    // The call must return normally with the abort flag set; an exception would fail the test.
    // ftHEIF and ftWEBP stand here although the component reads both.
    auto w = Write(t, B, P);
    EXPECT_TRUE(w->Pr.Aborting);
    EXPECT_EQ(w->S.Size(), 0);
    EXPECT_FALSE(w->Pr.Rec.Reason.empty());
  }
}

}  // namespace
