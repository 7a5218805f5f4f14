// Loading with the orientation option turns a TIFF page upright: each of the
// eight Orientation codes (set with libtiff's tiffset) against ImageMagick's
// -auto-orient of the same file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "front/deroririo.h"
#include "testsupport.h"
#include "record/ioparams.h"

namespace {

TEST(ExifOrientation, G4TiffLoadsUprightForEveryCode) {
  lmrtest::TempDir d;
  // A non-square bilevel page whose halves differ every way.
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c",
                      "import sys\nfrom PIL import Image\n"
                      "im = Image.new('1', (11, 6), 1)\n"
                      "for x, y in [(0,0),(1,0),(2,0),(0,1),(10,5),(7,2),(8,2),(3,4),(5,5)]: im.putpixel((x, y), 0)\n"
                      "im.save(sys.argv[1], compression='group4')\n",
                      d.file("base.tif")});
  for (int code = 1; code <= 8; ++code) {
    SCOPED_TRACE("Orientation " + std::to_string(code));
    const std::string f = d.file("o" + std::to_string(code) + ".tif");
    std::filesystem::copy_file(d.file("base.tif"), f);
    lmrtest::RunToolOk("tiffset", {"-s", "274", std::to_string(code), f});
    const std::string ref = lmrtest::RunToolOk("/usr/bin/convert", {f, "-auto-orient", "-depth", "8", "gray:-"}).out;
    const std::string size =
        lmrtest::RunToolOk("/usr/bin/convert", {f, "-auto-orient", "-format", "%w %h", "info:"}).out;

    TIEBitmap bmp;
    TDerorIrIO io(&bmp);
    io.Params().SetEnableAdjustOrientation(true);
    ASSERT_TRUE(io.LoadFromFile(f));
    ASSERT_EQ(std::to_string(bmp.Width()) + " " + std::to_string(bmp.Height()), size);
    ASSERT_EQ(ref.size(), size_t(bmp.Width()) * size_t(bmp.Height()));
    for (int y = 0; y < bmp.Height(); ++y)
      for (int x = 0; x < bmp.Width(); ++x)
        ASSERT_EQ(bmp.GetPixelRGB(x, y).r, uint8_t(ref[size_t(y) * size_t(bmp.Width()) + size_t(x)]))
            << "at " << x << "," << y;

    // Saved and loaded again, the upright page is not turned a second time.
    EXPECT_EQ(io.Params().TIFF_Orientation(), 1);
    const std::string saved = d.file("saved" + std::to_string(code) + ".tif");
    io.SaveToFile(saved);
    ASSERT_FALSE(io.Aborting()) << io.LastError();
    TIEBitmap again;
    TDerorIrIO io3(&again);
    io3.Params().SetEnableAdjustOrientation(true);
    ASSERT_TRUE(io3.LoadFromFile(saved));
    EXPECT_EQ(std::to_string(again.Width()) + " " + std::to_string(again.Height()), size);

    // Without the option the page stays as stored.
    TIEBitmap raw;
    TDerorIrIO io2(&raw);
    io2.Params().SetEnableAdjustOrientation(false);
    ASSERT_TRUE(io2.LoadFromFile(f));
    EXPECT_EQ(raw.Width(), 11);
  }
}

}  // namespace
