// Decoding through the imaging component against the reference tools of
// the same libraries (exact where the library is shared): heif-convert,
// dwebp, djpeg, PIL.
#include "imagingtest.h"

#include "imageio/params/iefiletypes.h"

using namespace imagingtest;
using lmrtest::RunToolOk;
using lmrtest::TempDir;

namespace {

TRgba PilOf(const std::string& File, int Frame = 0) { return rastertest::PilDecodeOne(File, Frame); }

struct THeifCase {
  const char* Name;
  const char* Mode;
  std::vector<std::string> Args;
  const char* Ext;
  bool Alpha;
};

TEST(ImagingDecode, HeifAndAvifMatchHeifConvert) {
  const THeifCase cases[] = {
      {"heic lossy", "RGB", {"-q", "60"}, "heic", false},
      {"heic lossless", "RGB", {"-L", "-p", "chroma=444"}, "heic", false},
      {"heic alpha", "RGBA", {"-q", "80"}, "heic", true},
      {"heic 10 bit", "RGB16", {"-q", "70", "-b", "10"}, "heic", false},
      {"avif lossy", "RGB", {"-A", "-q", "60"}, "avif", false},
  };
  TempDir dir;
  for (const THeifCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string src = dir.file(std::string(c.Name) + ".png");
    if (std::string(c.Mode) == "RGB16")
      RunToolOk(codectest::kConvert, {"-size", "66x44", "gradient:#102030-#f0e0a0", "-depth", "16", src});
    else
      MakePicture(src, c.Mode, 66, 44);
    const std::string enc = dir.file(std::string(c.Name) + "." + c.Ext);
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-o", enc, src});
    RunToolOk("heif-enc", args);
    const std::string ref = dir.file(std::string(c.Name) + "-ref.png");
    RunToolOk("heif-convert", {"--quiet", enc, ref});
    auto r = ReadWic(enc);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->P.FileType, ftHEIF);
    EXPECT_EQ(r->B.PixelFormat(), ie24RGB);
    EXPECT_EQ(r->B.HasAlphaChannel(), c.Alpha);
    EXPECT_EQ(r->P.WIC_CodecInfo.Author, "libheif");
    EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), PilOf(ref), c.Alpha));
    if (std::string(c.Mode) == "RGB16") {
      // Native: 48-bit samples, their high bytes the 8-bit picture.
      auto n = ReadWic(enc, true);
      ASSERT_TRUE(n->Ok) << n->Reason;
      EXPECT_EQ(n->B.PixelFormat(), ie48RGB);
      EXPECT_EQ(n->P.BitsPerSample, 16);
    }
  }
}

TEST(ImagingDecode, CorpusAvifIsTurnedUprightAndReportsOrientationOne) {
  TempDir dir;
  for (const char* f : {"rot0mir0", "rot1mir0", "rot2mir0", "rot3mir0", "transparency"}) {
    SCOPED_TRACE(f);
    const std::string file = lmrtest::CorpusPath(std::string("pillow/avif/") + f + ".avif");
    const std::string ref = dir.file(std::string(f) + ".png");
    RunToolOk("heif-convert", {"--quiet", file, ref});
    auto r = ReadWic(file);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->P.FileType, ftHEIF);
    EXPECT_EQ(r->P.EXIF_Orientation(), 1);
    EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), PilOf(ref)));
  }
}

TEST(ImagingDecode, WebpStillImagesMatchDwebp) {
  TempDir dir;
  const struct {
    const char* Name;
    const char* Mode;
    std::vector<std::string> Args;
  } cases[] = {{"lossy", "RGB", {"-q", "70"}},
               {"lossless", "RGB", {"-lossless"}},
               {"alpha", "RGBA", {"-q", "70"}},
               {"alpha lossless", "RGBA", {"-lossless", "-exact"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string src = dir.file(std::string(c.Name) + ".png");
    MakePicture(src, c.Mode);
    const std::string webp = dir.file(std::string(c.Name) + ".webp");
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-quiet", src, "-o", webp});
    RunToolOk("cwebp", args);
    const std::string pam = dir.file(std::string(c.Name) + ".pam");
    RunToolOk("dwebp", {"-quiet", webp, "-pam", "-o", pam});
    auto r = ReadWic(webp);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->P.FileType, ftWEBP);
    const bool alpha = std::string(c.Mode) == "RGBA";
    EXPECT_EQ(r->B.HasAlphaChannel(), alpha);
    TRgba ours = Rgba(r->B), ref = ReadPam(pam);
    if (alpha) {
      // The alpha values themselves, not only opaque/transparent.
      for (size_t i = 3; i < ours.Px.size(); i += 4) ASSERT_EQ(ours.Px[i], ref.Px[i]) << i / 4;
    }
    EXPECT_TRUE(rastertest::SamePicture(ours, ref, alpha));
  }
}

TEST(ImagingDecode, WebpAnimationFramesAreComposedCanvases) {
  TempDir dir;
  std::vector<std::string> args = {"-loop", "0"};
  for (int i = 0; i < 4; ++i) {
    const std::string f = dir.file("f" + std::to_string(i) + ".png");
    codectest::Python(
        "import sys\nfrom PIL import Image, ImageDraw\n"
        "i = int(sys.argv[2])\n"
        "im = Image.new('RGBA', (40, 30), (0, 0, 0, 0))\n"
        "ImageDraw.Draw(im).rectangle([i * 8, i * 5, i * 8 + 12, i * 5 + 10], fill=(200, 40 * i, 90, 255))\n"
        "im.save(sys.argv[1])\n",
        {f, std::to_string(i)});
    args.insert(args.end(), {"-d", "80", i % 2 ? "-lossy" : "-lossless", f});
  }
  const std::string anim = dir.file("anim.webp");
  args.insert(args.end(), {"-o", anim});
  RunToolOk("img2webp", args);
  EXPECT_EQ(WicFileFrameCount(anim, 0), 4);
  for (int i : {0, 1, 2, 3, 1}) {
    SCOPED_TRACE(i);
    auto r = ReadWic(anim, false, i);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->P.ImageCount(), 4);
    EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), PilOf(anim, i)));
  }
  // A frame beyond the count fails with a reason.
  auto r = ReadWic(anim, false, 4);
  EXPECT_FALSE(r->Ok);
  EXPECT_NE(r->Reason.find("frame 4"), std::string::npos) << r->Reason;
}

TEST(ImagingDecode, CorpusWebpAnimationMatchesPil) {
  const std::string anim = lmrtest::CorpusPath("pillow/iss634.webp");
  ASSERT_EQ(WicFileFrameCount(anim, 0), 42);
  for (int i : {0, 7, 41}) {
    auto r = ReadWic(anim, false, i);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), PilOf(anim, i))) << "frame " << i;
  }
}

TEST(ImagingDecode, JpegMatchesDjpeg) {
  TempDir dir;
  const std::string png = dir.file("p.png");
  MakePicture(png, "RGB", 123, 77);
  for (const char* q : {"50", "95"}) {
    const std::string jpg = dir.file(std::string("p") + q + ".jpg");
    RunToolOk(codectest::kConvert, {png, "-quality", q, jpg});
    const std::string ppm = dir.file(std::string("p") + q + ".ppm");
    RunToolOk("djpeg", {"-outfile", ppm, jpg});
    auto r = ReadWic(jpg);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->P.FileType, ftJPEG);
    EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), PilOf(ppm)));
  }
  // Grey: ie24RGB converted, ie8g native.
  const std::string gray = dir.file("g.jpg");
  RunToolOk(codectest::kConvert, {png, "-colorspace", "Gray", gray});
  EXPECT_EQ(ReadWic(gray)->B.PixelFormat(), ie24RGB);
  EXPECT_EQ(ReadWic(gray, true)->B.PixelFormat(), ie8g);
}

TEST(ImagingDecode, PngMatchesPilInEveryLayout) {
  TempDir dir;
  const struct {
    const char* Name;
    std::string Script;
    TIEPixelFormat Converted, Native;
    bool Alpha;
  } cases[] = {
      {"rgb", "im = base", ie24RGB, ie24RGB, false},
      {"rgba", "im = base.convert('RGBA'); im.putalpha(Image.linear_gradient('L').resize(base.size))", ie24RGB,
       ie32RGB, true},
      {"palette alpha", "im = base.quantize(16); im.info['transparency'] = bytes([0, 128] + [255] * 14)", ie24RGB,
       ie24RGB, true},
      {"gray", "im = base.convert('L')", ie24RGB, ie8g, false},
      {"gray16", "im = base.convert('L').point(lambda v: v * 257, 'I')", ie24RGB, ie16g, false},
      {"gray alpha", "im = base.convert('LA')", ie24RGB, ie32RGB, true},
      {"bilevel", "im = base.convert('1')", ie1g, ie1g, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string f = dir.file(std::string(c.Name) + ".png");
    codectest::Python(
        "import sys\nfrom PIL import Image\n"
        "base = Image.radial_gradient('L').resize((61, 37)).convert('RGB')\n" +
            c.Script + "\nim.save(sys.argv[1])\n",
        {f});
    auto r = ReadWic(f);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->B.PixelFormat(), c.Converted);
    EXPECT_EQ(r->B.HasAlphaChannel(), c.Alpha);
    const bool deep = c.Native == ie16g;
    // PIL clips 16-bit grey when it makes RGBA: there the native samples are
    // compared with the 8-bit picture (each written as v * 257).
    if (!deep) EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), PilOf(f), c.Alpha));
    auto n = ReadWic(f, true);
    ASSERT_TRUE(n->Ok) << n->Reason;
    EXPECT_EQ(n->B.PixelFormat(), c.Native);
    EXPECT_EQ(n->B.HasAlphaChannel(), c.Alpha);
    if (deep)
      for (int y = 0; y < n->B.Height(); ++y)
        for (int x = 0; x < n->B.Width(); ++x)
          ASSERT_EQ(reinterpret_cast<const uint16_t*>(n->B.GetScanLine(y))[x], r->B.GetScanLine(y)[3 * x] * 257);
  }
}

}  // namespace
