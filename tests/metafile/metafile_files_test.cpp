// Metafiles as office programs write them (tests/fixtures/metafile), loaded
// the ways the program loads them: the image window's load, the thumbnail
// load and a save through iedump, checked with PIL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/special/iemetafile.h"
#include "imageio/deroririo.h"
#include "imageio/iethumbload.h"
#include "platform/rtl/rtlstreams.h"
#include "tests/support/testsupport.h"

namespace {

const char* const kOfficeFiles[] = {"metafile-placeable.wmf", "metafile-basic.emf"};

std::string Fixture(const std::string& Name) { return lmrtest::FixturePath("metafile/" + Name); }

// The alpha channel says it holds transparency, is transparent in the
// corner (nothing drawn there) and opaque on the red rectangle.
void ExpectTransparentBackground(TIEBitmap& B, const std::string& Name) {
  ASSERT_TRUE(B.HasAlphaChannel()) << Name;
  const TIEBitmap& Alpha = *B.GetAlphaChannel();
  EXPECT_FALSE(Alpha.Full) << Name;
  EXPECT_EQ(Alpha.GetScanLine(0)[0], 0) << Name;
  const int x = B.Width() / 4, y = B.Height() / 5;
  EXPECT_EQ(Alpha.GetScanLine(y)[x], 255) << Name;
}

}  // namespace

// The background stays transparent on every path: the window's load, the
// thumbnail's, and a PNG saved by iedump (RGBA, the corner clear, the black
// outline of the red rectangle opaque black).
TEST(MetafileFiles, TransparentBackgroundOnEveryPath) {
  lmrtest::TempDir Dir;
  for (const char* Name : kOfficeFiles) {
    TIEBitmap Window;
    TDerorIrIO IO(&Window);
    ASSERT_TRUE(IO.LoadFromFile(Fixture(Name))) << Name << ": " << IO.LastError();
    ASSERT_EQ(Window.Width(), 400) << Name;
    ASSERT_EQ(Window.Height(), 300) << Name;
    ExpectTransparentBackground(Window, Name);

    const std::vector<uint8_t> Data = lmrtest::ReadFileBytes(Fixture(Name));
    TIEMemStream S(Data.data(), int64_t(Data.size()));
    TIEBitmap Thumb;
    ASSERT_TRUE(LoadScaledImageFromStream(Thumb, S, 0, 160, 120, true, nullptr)) << Name;
    ExpectTransparentBackground(Thumb, Name + std::string(" thumbnail"));

    const std::string Png = Dir.file(std::string(Name) + ".png");
    lmrtest::RunToolOk(LMR_IEDUMP_PROGRAM, {"--save", Png, Fixture(Name)});
    const std::string Out =
        lmrtest::RunToolOk(lmrtest::kPython,
                           {"-c",
                            "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                            "print(im.mode, im.getpixel((0, 0))[3:], im.getpixel((19, 60)), im.getpixel((100, 60)))",
                            Png})
            .out;
    EXPECT_EQ(Out, "RGBA (0,) (0, 0, 0, 255) (255, 0, 0, 255)\n") << Name;
  }
}
