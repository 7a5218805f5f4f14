// The component through the front: content detection, the multi-image
// loads of its types, the fast JPEG/PNG path of view mode 5 without the
// codec library, the scaled load of a PNG.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "imagingtest.h"

#include "front/deroririo.h"
#include "front/derorirmio.h"
#include "record/ieiolib.h"
#include "front/ieregistry.h"
#include "front/iethumbload.h"
#include "record/iefiletypes.h"
#include "platform/bitmap/iemultibitmap.h"

using namespace imagingtest;
using lmrtest::RunToolOk;
using lmrtest::TempDir;

namespace {

std::string Animation(TempDir& Dir, int Frames) {
  std::vector<std::string> args = {"-loop", "0", "-lossless"};
  for (int i = 0; i < Frames; ++i) {
    const std::string f = Dir.file("f" + std::to_string(i) + ".png");
    codectest::Python("import sys\nfrom PIL import Image\ni = int(sys.argv[2])\n"
                      "Image.new('RGB', (24, 16), (i * 40, 255 - i * 30, 7)).save(sys.argv[1])\n",
                      {f, std::to_string(i)});
    args.insert(args.end(), {"-d", "50", f});
  }
  const std::string anim = Dir.file("anim.webp");
  args.insert(args.end(), {"-o", anim});
  RunToolOk("img2webp", args);
  return anim;
}

TEST(ImagingFront, DetectionFindsTheComponentsTypes) {
  TempDir dir;
  const std::string png = dir.file("p.png"), webp = dir.file("p.webp"), heic = dir.file("p.heic"),
                    avif = dir.file("p.avif");
  MakePicture(png, "RGB", 16, 16);
  MakePicture(webp, "RGB", 16, 16);
  RunToolOk("heif-enc", {"-q", "50", "-o", heic, png});
  RunToolOk("heif-enc", {"-A", "-q", "50", "-o", avif, png});
  EXPECT_EQ(DetectFileFormat(webp), ftWEBP);
  EXPECT_EQ(DetectFileFormat(heic), ftHEIF);
  EXPECT_EQ(DetectFileFormat(avif), ftHEIF);
  EXPECT_EQ(DetectFileFormat(png), ftPNG);
}

// Frames with alpha reach the container as colour rows plus an alpha
// channel taken straight from the animation's canvas: exact alpha values
// (also half transparent ones), the colours where opaque, and the channel's
// Full flag only for a frame that is opaque everywhere. The odd width leaves
// a tail behind the four-pixel steps of each row.
// Damaged files of the component's formats, named by their extension: the
// reason names the format the name claims and what is wrong with its
// signature (it was "the imaging component has no decoder for this
// content"); an AVIF whose coded data are zeroed says AVIF and the AV1
// decoder's own line, which goes into the warnings instead of the terminal.
TEST(ImagingFront, DamagedFilesNameTheirFormat) {
  TempDir dir;
  const std::string png = dir.file("p.png");
  MakePicture(png, "RGB", 16, 16);
  RunToolOk("heif-enc", {"-q", "50", "-o", dir.file("p.heic"), png});
  RunToolOk("heif-enc", {"-A", "-q", "50", "-o", dir.file("p.avif"), png});
  MakePicture(dir.file("p.webp"), "RGB", 16, 16);
  RunToolOk("/usr/bin/convert", {png, "-define", "dds:compression=none", dir.file("p.dds")});
  struct TRow {
    const char* Source;
    size_t At;
    std::string Bytes;  // written at At; empty: the file cut at At
    const char* Reason;
  };
  const TRow Rows[] = {
      {"p.dds", 0, "DDT ", "DDS: the file's extension names a DDS file, but bytes 0-3 are 44 44 54 20"},
      {"p.dds", 3, "", "DDS: the file's extension names a DDS file, but it holds only 3 bytes"},
      {"p.heic", 4, "ftyq", "HEIF: the file's extension names a HEIF file, but bytes 4-7 are 66 74 79 71"},
      {"p.avif", 4, std::string("fty\0", 4), "AVIF: the file's extension names an AVIF file, but bytes 4-7"},
      {"p.webp", 0, "RIFX", "WebP: the file's extension names a WebP file, but bytes 0-3 are 52 49 46 58"},
      {"p.webp", 8, "WEBQ", "not its signature \"WEBP\""},
      {"p.webp", 10, "", "WebP: the file's extension names a WebP file, but it holds only 10 bytes"},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(std::string(R.Source) + " at " + std::to_string(R.At));
    std::vector<uint8_t> b = lmrtest::ReadFileBytes(dir.file(R.Source));
    if (R.Bytes.empty())
      b.resize(R.At);
    else
      std::copy(R.Bytes.begin(), R.Bytes.end(), b.begin() + long(R.At));
    const std::string f = dir.file(std::string("bad") + (std::strrchr(R.Source, '.')));
    lmrtest::WriteFileBytes(f, b);
    TDerorIrIO IO;
    EXPECT_FALSE(IO.LoadFromFile(f, true));
    EXPECT_NE(IO.LastError().find(R.Reason), std::string::npos) << IO.LastError();
  }
  // The AVIF with zeroed media data; nothing reaches the standard error.
  const int Caught = memfd_create("stderr-of-the-test", 0), Saved = dup(2);
  ASSERT_GE(Caught, 0);
  dup2(Caught, 2);
  TDerorIrIO IO;
  const bool Loaded = IO.LoadFromFile(lmrtest::FixturePath("imaging/avif-mdat-zeroed.avif"), true);
  dup2(Saved, 2);
  close(Saved);
  char Printed[256] = {};
  const ssize_t N = pread(Caught, Printed, sizeof Printed - 1, 0);
  close(Caught);
  EXPECT_LE(N, 0) << Printed;
  EXPECT_FALSE(Loaded);
  EXPECT_EQ(IO.LastError().rfind("AVIF: the AV1 decoder refused the image data: Unknown OBU type 0 of size 2794", 0), 0u)
      << IO.LastError();
  const std::vector<std::string> W = IO.LastWarnings();
  ASSERT_EQ(W.size(), 1u);
  EXPECT_NE(W[0].find("\"Unknown OBU type 0 of size 2794\""), std::string::npos) << W[0];
}

TEST(ImagingFront, MultiImageLoadKeepsEachFramesAlpha) {
  TempDir dir;
  std::vector<std::string> args = {"-loop", "0", "-lossless"};
  for (int i = 0; i < 4; ++i) {
    const std::string f = dir.file("a" + std::to_string(i) + ".png");
    codectest::Python("import sys\nfrom PIL import Image, ImageDraw\ni = int(sys.argv[2])\n"
                      "im = Image.new('RGBA', (37, 21), (10, 200, 30, 255 if i == 2 else 128))\n"
                      "ImageDraw.Draw(im).rectangle([i * 6, 2, i * 6 + 9, 12], fill=(250, 20 * i, 99, 255))\n"
                      "if i == 1: ImageDraw.Draw(im).rectangle([30, 15, 36, 20], fill=(0, 0, 0, 0))\n"
                      "im.save(sys.argv[1])\n",
                      {f, std::to_string(i)});
    args.insert(args.end(), {"-d", "40", f});
  }
  const std::string anim = dir.file("alpha.webp");
  args.insert(args.end(), {"-o", anim});
  RunToolOk("img2webp", args);
  TDerorIrMIO m;
  ASSERT_TRUE(m.LoadFromFile(anim, 0)) << m.LastError();
  ASSERT_EQ(m.IEMBitmap()->Count(), 4);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    TIEBitmap b;
    ASSERT_TRUE(m.IEMBitmap()->CopyToIEBitmap(k, b));
    ASSERT_TRUE(b.HasAlphaChannel());
    const rastertest::TRgba ours = Rgba(b), pil = rastertest::PilDecodeOne(anim, k);
    ASSERT_TRUE(rastertest::SamePicture(ours, pil));
    bool opaque = true;
    for (int y = 0; y < pil.H; ++y)
      for (int x = 0; x < pil.W; ++x) {
        ASSERT_EQ(ours.At(x, y)[3], pil.At(x, y)[3]) << x << "," << y;
        opaque = opaque && pil.At(x, y)[3] == 255;
      }
    EXPECT_EQ(b.GetAlphaChannel()->Full, opaque);
    EXPECT_EQ(opaque, k == 2);
  }
}

TEST(ImagingFront, MultiImageLoadGivesEveryFrame) {
  TempDir dir;
  const std::string anim = Animation(dir, 5);
  TDerorIrMIO m;
  ASSERT_TRUE(m.LoadFromFile(anim, 0)) << m.LastError();
  TIEMultiBitmap& c = *m.IEMBitmap();
  ASSERT_EQ(c.Count(), 5);
  for (int k = 0; k < 5; ++k) {
    TIEBitmap b;
    ASSERT_TRUE(c.CopyToIEBitmap(k, b));
    EXPECT_TRUE(rastertest::SamePicture(Rgba(b), rastertest::PilDecodeOne(anim, k))) << k;
    EXPECT_EQ(m.GetParams(k)->FileType, ftWEBP);
  }
  // A stream, and a HEIC file of one image.
  TFileStream s(anim, fmOpenRead);
  TDerorIrMIO m2;
  ASSERT_TRUE(m2.LoadFromStream(s, 0)) << m2.LastError();
  EXPECT_EQ(m2.IEMBitmap()->Count(), 5);
  const std::string heic = dir.file("p.heic");
  RunToolOk("heif-enc", {"-q", "50", "-o", heic, dir.file("f0.png")});
  TDerorIrMIO m3;
  ASSERT_TRUE(m3.LoadFromFile(heic, 0)) << m3.LastError();
  EXPECT_EQ(m3.IEMBitmap()->Count(), 1);
  // Broken data: no frame, a reason.
  std::vector<uint8_t> cut = lmrtest::ReadFileBytes(anim);
  cut.resize(40);
  TIEMemStream bad(cut.data(), int64_t(cut.size()));
  TDerorIrMIO m4;
  EXPECT_FALSE(m4.LoadFromStream(bad, ftWEBP));
  EXPECT_EQ(m4.IEMBitmap()->Count(), 0);
  EXPECT_NE(m4.LastError().find("WebP"), std::string::npos) << m4.LastError();
}

TEST(ImagingFront, FastLoadingNeedsNoCodecLibrary) {
  // A program folder without the codec library.
  TempDir empty;
  IESetProgramFolder(empty.path());
  TempDir dir;
  const std::string png = dir.file("p.png"), jpg = dir.file("p.jpg");
  MakePicture(png, "RGBA", 50, 30);
  MakePicture(jpg, "RGB", 50, 30);
  for (const std::string& f : {png, jpg}) {
    SCOPED_TRACE(f);
    TIEBitmap b;
    TDerorIrIO io(&b);
    io.WicFastLoading = true;
    ASSERT_TRUE(io.LoadFromFile(f)) << io.LastError();
    EXPECT_EQ(b.Width(), 50);
    EXPECT_EQ(b.Height(), 30);
    EXPECT_EQ(io.Params().WIC_CodecInfo.Author, f == png ? "libpng" : "libjpeg-turbo");
    EXPECT_TRUE(io.LastWarnings().empty()) << io.LastWarnings().front();
  }
  // A JPEG cut inside its scan loads, and says that its data end early
  // (of the kind a download without a length is refused for).
  const std::string big = dir.file("big.jpg");
  MakePicture(big, "RGB", 320, 240);
  std::vector<uint8_t> bytes = lmrtest::ReadFileBytes(big);
  bytes.resize(bytes.size() * 2 / 3);
  const std::string cut = dir.file("cut.jpg");
  lmrtest::WriteFileBytes(cut, bytes);
  TIEBitmap b;
  TDerorIrIO io(&b);
  io.WicFastLoading = true;
  ASSERT_TRUE(io.LoadFromFile(cut)) << io.LastError();
  EXPECT_EQ(io.Params().WIC_CodecInfo.Author, "libjpeg-turbo");
  ASSERT_EQ(io.LastWarnings().size(), 1u);
  EXPECT_EQ(io.LastWarnings()[0], "JPEG: Premature end of JPEG file");
  EXPECT_EQ(io.LastWarningKinds(), std::vector<TIEWarnKind>{TIEWarnKind::DataEnded});
  // The scaled load of a PNG from a stream.
  TFileStream s(png, fmOpenRead);
  TIEBitmap scaled;
  ASSERT_TRUE(LoadScaledImageFromStream(scaled, s, 0, 25, 15, false, nullptr));
  EXPECT_GT(scaled.Width(), 0);
  EXPECT_LE(scaled.Width(), 50);
  IESetProgramFolder("");
}

// The fast path of view mode 5 and the normal load of a CMYK JPEG give the
// same picture: one CMYK conversion, the built-in profile's, as PIL's
// colour management gives it from PIL's CMYK samples (within a level);
// natively the CMYK samples ImageMagick reads.
TEST(ImagingFront, FastPathCmykJpegMatchesTheNormalLoad) {
  TempDir dir;
  const std::string png = dir.file("p.png");
  MakePicture(png, "RGB", 61, 39);
  const std::string cmyk = dir.file("cmyk.jpg");
  RunToolOk(codectest::kConvert, {png, "-colorspace", "CMYK", "-quality", "95", cmyk});
  const std::string ref = dir.file("ref.png");
  CmykReference(cmyk, ref);
  RunToolOk(codectest::kConvert, {cmyk, "-depth", "8", "cmyk:" + dir.file("ref.cmyk")});
  const std::vector<uint8_t> inks = lmrtest::ReadFileBytes(dir.file("ref.cmyk"));
  for (bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "converted");
    TIEBitmap fast, normal;
    TDerorIrIO a(&fast), b(&normal);
    a.WicFastLoading = true;
    a.Params().NativePixelFormat = b.Params().NativePixelFormat = native;
    ASSERT_TRUE(a.LoadFromFile(cmyk)) << a.LastError();
    ASSERT_TRUE(b.LoadFromFile(cmyk)) << b.LastError();
    EXPECT_EQ(a.Params().WIC_CodecInfo.Author, "libjpeg-turbo") << "the fast path was taken";
    ASSERT_EQ(fast.PixelFormat(), normal.PixelFormat());
    ASSERT_EQ(fast.PixelFormat(), native ? ieCMYK : ie24RGB);
    int worst = 0;
    for (int y = 0; y < fast.Height(); ++y)
      for (int x = 0; x < fast.RowLen(); ++x) worst = std::max(worst, std::abs(fast.GetScanLine(y)[x] - normal.GetScanLine(y)[x]));
    EXPECT_EQ(worst, 0);
    if (native) {
      // The bitmap holds 255 - ink.
      for (int y = 0, i = 0; y < fast.Height(); ++y)
        for (int x = 0; x < fast.Width() * 4; ++x, ++i) ASSERT_EQ(fast.GetScanLine(y)[x], 255 - inks[i]) << x << "," << y;
    } else {
      EXPECT_TRUE(rastertest::SamePicture(Rgba(fast), rastertest::PilDecodeOne(ref), false, 1));
    }
  }
  // Cut inside its header: the component's reader fails with the reason.
  std::vector<uint8_t> cut = lmrtest::ReadFileBytes(cmyk);
  cut.resize(120);
  auto bad = ReadWicBytes(cut, ftJPEG);
  EXPECT_FALSE(bad->Ok);
  EXPECT_NE(bad->Reason.find("JPEG: the image claims 0 x 0 pixels"), std::string::npos) << bad->Reason;
}

}  // namespace

namespace {

TEST(ImagingFront, WebpOrientationIsAppliedWhenAskedHeifNeverTwice) {
  TempDir dir;
  const std::string png = dir.file("p.png"), webp = dir.file("p.webp"), heic = dir.file("p.heic");
  MakePicture(png, "RGB", 40, 20);
  MakePicture(webp, "RGB", 40, 20);
  RunToolOk("heif-enc", {"-q", "50", "-o", heic, png});
  for (const std::string& f : {webp, heic})
    RunToolOk("exiftool", {"-q", "-overwrite_original", "-Orientation#=6", f});
  for (bool adjust : {false, true}) {
    TIEBitmap b;
    TDerorIrIO io(&b);
    io.Params().SetEnableAdjustOrientation(adjust);
    ASSERT_TRUE(io.LoadFromFile(webp, ftWEBP)) << io.LastError();
    EXPECT_EQ(b.Width(), adjust ? 20 : 40);
    EXPECT_EQ(io.Params().EXIF_Orientation(), adjust ? 1 : 6);
    TIEBitmap h;
    TDerorIrIO ioh(&h);
    ioh.Params().SetEnableAdjustOrientation(adjust);
    ASSERT_TRUE(ioh.LoadFromFile(heic, ftHEIF)) << ioh.LastError();
    EXPECT_EQ(h.Width(), 40) << "libheif applies the file's own transformations only";
  }
}

}  // namespace
