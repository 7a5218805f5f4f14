// Metafiles as office programs write them (tests/fixtures/metafile), loaded
// the ways the program loads them: the image window's load, the thumbnail
// load and a save through iedump, checked with PIL.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/metafile/iemetafile.h"
#include "front/deroririo.h"
#include "front/iethumbload.h"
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

// A window of 10000 × 7500 units drawn at 400 × 300: pens of width 0 and 1
// (solid and dashed) are one device pixel wide and opaque. emf2svg-conv
// places the EMF's lines and gives each a width of one pixel; the WMF holds
// the same lines.
TEST(MetafileFiles, ThinPensAreOnePixelWideAndOpaque) {
  lmrtest::TempDir Dir;
  const std::string Svg = Dir.file("thin-pens.svg");
  lmrtest::RunToolOk("emf2svg-conv", {"-i", Fixture("thin-pens.emf"), "-o", Svg});
  // "y x0 x1 width" per line of the SVG.
  const std::string Lines =
      lmrtest::RunToolOk(lmrtest::kPython,
                         {"-c",
                          "import re, sys\n"
                          "for m in re.finditer(r'M ([\\d.]+),([\\d.]+) L ([\\d.]+),[\\d.]+ \"[^>]*stroke-width=\"([\\d.]+)',"
                          " open(sys.argv[1]).read()):\n"
                          "  print(round(float(m[2])), round(float(m[1])), round(float(m[3])), float(m[4]))",
                          Svg})
          .out;
  ASSERT_EQ(Lines, "40 20 380 1.0\n100 20 380 1.0\n160 20 380 1.0\n220 20 380 1.0\n");
  const int Rows[] = {40, 100, 160, 220};
  for (const char* Name : {"thin-pens.emf", "thin-pens.wmf"}) {
    TIEBitmap B;
    TDerorIrIO IO(&B);
    ASSERT_TRUE(IO.LoadFromFile(Fixture(Name))) << Name << ": " << IO.LastError();
    ASSERT_EQ(B.Width(), 400) << Name;
    ASSERT_EQ(B.Height(), 300) << Name;
    ASSERT_TRUE(B.HasAlphaChannel()) << Name;
    const TIEBitmap& Alpha = *B.GetAlphaChannel();
    for (int y = 0; y < 300; ++y) {
      const bool Line = std::find(std::begin(Rows), std::end(Rows), y) != std::end(Rows);
      int Drawn = 0, First = -1, Last = -1;
      for (int x = 0; x < 400; ++x) {
        const uint8_t a = Alpha.GetScanLine(y)[x];
        if (a == 0) continue;
        EXPECT_EQ(a, 255) << Name << " at " << x << "," << y;
        const uint8_t* p = B.GetScanLine(y) + 3 * x;
        EXPECT_EQ(p[0] | p[1] | p[2], 0) << Name << " at " << x << "," << y;
        if (First < 0) First = x;
        Last = x;
        ++Drawn;
      }
      if (!Line) {
        EXPECT_EQ(Drawn, 0) << Name << " row " << y;
        continue;
      }
      EXPECT_EQ(First, 20) << Name << " row " << y;
      EXPECT_GE(Last, 379) << Name << " row " << y;
      EXPECT_LE(Last, 380) << Name << " row " << y;
      // Solid lines are whole, dashed ones leave gaps.
      if (y < 150) EXPECT_EQ(Drawn, Last - First + 1) << Name << " row " << y;
      else EXPECT_LT(Drawn, (Last - First + 1) * 9 / 10) << Name << " row " << y;
    }
  }
}

// Text needs the font database of a GUI application. iedump has none: it
// warns naming the text it left out, for the save as for the dump. With one
// (this test program's), "Hello" is drawn at (20, 200) and nothing is
// reported.
TEST(MetafileFiles, TextWithoutAGuiApplicationIsNamed) {
  lmrtest::TempDir Dir;
  for (const char* Name : kOfficeFiles) {
    const std::string Kind = std::string(Name).substr(std::string(Name).size() - 3) == "emf" ? "EMF" : "WMF";
    const std::string Warning = "iedump: warning: Metafile: 1 " + Kind +
                                " text record was not drawn (fonts need a GUI application): \"Hello\"\n";
    EXPECT_EQ(lmrtest::RunToolOk(LMR_IEDUMP_PROGRAM, {Fixture(Name), "--null"}).err, Warning) << Name;
    EXPECT_EQ(lmrtest::RunToolOk(LMR_IEDUMP_PROGRAM, {"--save", Dir.file("out.png"), Fixture(Name)}).err, Warning)
        << Name;

    TIEBitmap B;
    TDerorIrIO IO(&B);
    ASSERT_TRUE(IO.LoadFromFile(Fixture(Name))) << Name << ": " << IO.LastError();
    EXPECT_TRUE(IO.LastWarnings().empty()) << Name << ": " << IO.LastWarnings()[0];
    int Ink = 0;
    for (int y = 170; y < 215; ++y)
      for (int x = 15; x < 90; ++x) Ink += B.GetAlphaChannel()->GetScanLine(y)[x] == 255;
    EXPECT_GT(Ink, 50) << Name;
  }
}

// The office files cut anywhere after their headers: each loads with a
// warning naming where the damage is, drawn no more than the whole file is
// (the ink of a cut file lies where the whole file's is). Cut inside the
// header, the file is refused with the reason.
TEST(MetafileFiles, CutFilesShowTheRecordsBeforeTheCut) {
  lmrtest::TempDir Dir;
  for (const char* Name : kOfficeFiles) {
    TIEBitmap Whole;
    TDerorIrIO WholeIO(&Whole);
    ASSERT_TRUE(WholeIO.LoadFromFile(Fixture(Name))) << Name << ": " << WholeIO.LastError();
    const std::vector<uint8_t> Data = lmrtest::ReadFileBytes(Fixture(Name));
    const size_t Header = std::string(Name).find(".emf") != std::string::npos ? 108 : 22 + 18;
    int Shown = 0;
    for (size_t Size = Header + 4; Size < Data.size(); Size += 13) {
      const std::string File = Dir.file("cut-" + std::to_string(Size) + "-" + Name);
      lmrtest::WriteFileBytes(File, Data.data(), Size);
      TIEBitmap B;
      TDerorIrIO IO(&B);
      ASSERT_TRUE(IO.LoadFromFile(File)) << Name << " cut at " << Size << ": " << IO.LastError();
      ASSERT_EQ(B.Width(), Whole.Width()) << Name << " cut at " << Size;
      ASSERT_FALSE(IO.LastWarnings().empty()) << Name << " cut at " << Size;
      EXPECT_NE(IO.LastWarnings().back().find("the records before it are drawn"), std::string::npos)
          << Name << " cut at " << Size << ": " << IO.LastWarnings().back();
      int Ink = 0, Stray = 0;
      for (int y = 0; y < B.Height(); ++y)
        for (int x = 0; x < B.Width(); ++x) {
          const bool Here = B.GetAlphaChannel()->GetScanLine(y)[x] != 0;
          Ink += Here;
          Stray += Here && Whole.GetAlphaChannel()->GetScanLine(y)[x] == 0;
        }
      EXPECT_EQ(Stray, 0) << Name << " cut at " << Size;
      Shown += Ink > 0;
    }
    EXPECT_GT(Shown, 5) << Name;

    const std::string Short = Dir.file(std::string("header-") + Name);
    lmrtest::WriteFileBytes(Short, Data.data(), Header - 10);
    TIEBitmap B;
    TDerorIrIO IO(&B);
    EXPECT_FALSE(IO.LoadFromFile(Short)) << Name;
    EXPECT_NE(IO.LastError(), "") << Name;
  }
}
