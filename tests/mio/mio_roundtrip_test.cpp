// Multi-image saves of real multi-frame files: GIF animations with
// transparency, offsets and disposal made by gifsicle and PIL, multi-page
// TIFF files with palettes made by ImageMagick and tiffcp, and files that
// once came back changed. Each is loaded, saved in its own format, and the
// saved file's frames and delays, as ImageMagick composes them, must be the
// original's.
#include <gtest/gtest.h>

#include "miohelpers.h"

namespace {

using namespace miot;

// The frame delays ImageMagick reads, one line per frame.
std::string Delays(const std::string& Path) {
  return lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%T\n", Path}).out;
}

// Compares the composed frames of Saved with those of Original: the same
// sizes, the same coverage, and the same colour wherever a pixel shows.
void ExpectSameFrames(const std::string& Original, const std::string& Saved) {
  lmrtest::TempDir a, b;
  const std::vector<TPam> want = Coalesced(Original, a), got = Coalesced(Saved, b);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(Delays(Saved), Delays(Original));
  for (size_t k = 0; k < want.size(); ++k) {
    const TPam &w = want[k], &g = got[k];
    ASSERT_EQ(g.Width, w.Width) << "frame " << k;
    ASSERT_EQ(g.Height, w.Height) << "frame " << k;
    int wrong = 0;
    for (int y = 0; y < w.Height; ++y)
      for (int x = 0; x < w.Width; ++x) {
        const int wa = w.Depth == 4 ? w.At(x, y, 3) : 255, ga = g.Depth == 4 ? g.At(x, y, 3) : 255;
        bool same = wa == ga;
        for (int c = 0; c < 3 && same && wa != 0; ++c) same = w.At(x, y, c) == g.At(x, y, c);
        wrong += same ? 0 : 1;
      }
    EXPECT_EQ(wrong, 0) << "frame " << k << " of " << w.Width << "x" << w.Height;
  }
}

// gifsicle: frames at offsets over a larger screen, "previous" and
// "background" disposal, and a frame with a transparent pixel.
std::string GifsicleAnimation(const lmrtest::TempDir& Dir) {
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "40x30", "xc:#2040c0", Dir.file("screen.gif")});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "12x9", "xc:#e01010", Dir.file("a.gif")});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "10x14", "xc:#10e010", Dir.file("b.gif")});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "9x7", "xc:#f0f000", "-fill", "#000000", "-draw", "point 3,3",
                                          "-transparent", "#000000", Dir.file("c.gif")});
  lmrtest::RunToolOk("gifsicle", {"--logical-screen", "40x30", "--disposal", "none", "-d", "7", Dir.file("screen.gif"),
                                  "--disposal", "previous", "-d", "9", "-p", "5,4", Dir.file("a.gif"), "--disposal",
                                  "background", "-d", "12", "-p", "20,10", Dir.file("b.gif"), "--disposal", "none",
                                  "-p", "8,6", Dir.file("c.gif"), "-p", "22,12", Dir.file("a.gif"), "-o",
                                  Dir.file("gifsicle.gif")});
  return Dir.file("gifsicle.gif");
}

// PIL: a transparent background with moving squares; frames cropped to the
// changed area, per-frame delays and disposals; frame 2 is fully opaque.
std::string PilAnimation(const lmrtest::TempDir& Dir) {
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c",
                      "import sys\nfrom PIL import Image, ImageDraw\n"
                      "fr = []\n"
                      "for i in range(4):\n"
                      "  im = Image.new('P', (32, 24), 0 if i != 2 else 4)\n"
                      "  im.putpalette([0,0,0, 255,0,0, 0,255,0, 0,0,255, 255,255,255] + [0]*(251*3))\n"
                      "  ImageDraw.Draw(im).rectangle([i*4, i*3, i*4+9, i*3+7], fill=1 + i % 3)\n"
                      "  fr.append(im)\n"
                      "fr[0].save(sys.argv[1], save_all=True, append_images=fr[1:], duration=[50, 80, 120, 30],"
                      " disposal=[1, 2, 1, 2], transparency=0, loop=0)\n",
                      Dir.file("pil.gif")});
  return Dir.file("pil.gif");
}

// PIL: two frames of 255 colours each beside the transparent entry of
// their full tables (the second a local table): each keeps its colours
// exactly, those under its transparent pixels taking no entry.
std::string FullTableAnimation(const lmrtest::TempDir& Dir) {
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c",
                      "import sys\nfrom PIL import Image\n"
                      "def frame(seed):\n"
                      "  im = Image.new('P', (48, 32))\n"
                      "  im.putpalette(sum(([(i * 37 + seed) % 256, (i * 91 + 13 + seed * 7) % 256,"
                      " (i * 53 + 101 + seed * 3) % 256] for i in range(256)), []))\n"
                      "  im.putdata([(x * 7 + y * 13 + seed) % 256 for y in range(32) for x in range(48)])\n"
                      "  return im\n"
                      "frame(0).save(sys.argv[1], save_all=True, append_images=[frame(5)], disposal=2,"
                      " duration=[50, 70], transparency=255, optimize=False)\n",
                      Dir.file("full.gif")});
  return Dir.file("full.gif");
}

// Palette pages (ImageMagick) joined by tiffcp with a 1-bit palette page.
std::string PaletteTiff(const lmrtest::TempDir& Dir) {
  // Colours of 8-bit values: ImageMagick reads the 16-bit colour map of its
  // own gradients rounded otherwise than it wrote them.
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "20x10", "xc:#ff8000", "+antialias", "-fill", "#0040ff", "-draw",
                                          "rectangle 0,0 9,4", "-fill", "#808000", "-draw", "circle 14,5 17,5",
                                          "-fill", "#ffffff", "-draw", "point 19,9", "-type", "Palette", "-compress",
                                          "none", Dir.file("p1.tif")});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "20x10", "xc:#30c030", "-fill", "#c03030", "-draw",
                                          "rectangle 3,2 9,6", "-type", "Palette", Dir.file("p2.tif")});
  lmrtest::RunToolOk("tiffcp", {Dir.file("p1.tif"), Dir.file("p2.tif"), lmrtest::FixturePath("mio/E04-1bit-palette-pages.tif"),
                                Dir.file("pages.tif")});
  return Dir.file("pages.tif");
}

TEST(MioRoundTrip, LoadedFramesSaveAsLoaded) {
  lmrtest::TempDir src;
  const std::vector<std::string> files = {
      GifsicleAnimation(src),
      PilAnimation(src),
      PaletteTiff(src),
      FullTableAnimation(src),
      lmrtest::CorpusPath("pillow/dispose_prev.gif"),
      // Frame 1 opaque with its transparency flag set: its red square was
      // written transparent.
      lmrtest::FixturePath("mio/E01-transparent-second-frame.gif"),
      // Two-colour frames and pages were written black and white.
      lmrtest::FixturePath("mio/E02-two-colour-first-frame.gif"),
      lmrtest::FixturePath("mio/E04-1bit-palette-pages.tif"),
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    lmrtest::TempDir dir;
    TDerorIrMIO m;
    ASSERT_TRUE(m.LoadFromFile(file, 0)) << m.LastError();
    const std::string saved = dir.file("saved" + ExtractFileExt(file));
    m.SaveToFile(saved, 0, false);
    ASSERT_FALSE(m.Aborting()) << m.LastError();
    ExpectSameFrames(file, saved);
  }
}

}  // namespace
