/*
 * Checks SVG output at two levels. The small text helpers are compared with exact strings or
 * telling fragments, while whole documents are written into memory and searched. Both document
 * tests fill their bitmaps with the same generated pattern and send the result through xmllint;
 * the one without a view also renders it with rsvg-convert and compares the pixels with a PPM
 * saved from the same bitmap. These tests therefore need the command line tools, whereas the
 * helper tests run on strings alone.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "front/iesvgwriter.h"
#include "dochelpers.h"
#include "fakeview.h"
#include "front/deroririo.h"
#include "platform/bitmap/ielayers.h"
#include "testsupport.h"
#include "record/iefiletypes.h"

namespace {

// Gives the three bytes of a pixel different directions: the first grows with x, the second with
// y, the third along the diagonal. A picture that is mirrored, shifted or has channels swapped
// then differs from the source. The division is by W, not W - 1, so a width of 100 ends at 99 *
// 255 / 100 = 252.
void Gradient(TIEBitmap& B, int W, int H) {
  B.Allocate(W, H, ie24RGB);
  for (int y = 0; y < H; ++y) {
    uint8_t* p = B.GetScanLine(y);
    for (int x = 0; x < W; ++x) {
      p[3 * x] = uint8_t(x * 255 / W);
      p[3 * x + 1] = uint8_t(y * 255 / H);
      p[3 * x + 2] = uint8_t((x + y) & 0xFF);
    }
  }
}

// Runs the writer into memory and returns a copy of the bytes, so the stream may go out of scope.
// The progress record gets the address of Aborting, which must live until the writer returns. With
// a null View the picture comes from B.
std::string Svg(TIEView* View, TIEBitmap& B, int Format = ftPNG) {
  TMemoryStream M;
  std::atomic<bool> Aborting{false};
  TProgressRec P = TProgressRec::Silent(&Aborting);
  WriteSvgStream("", &M, View, B, Format, P);
  return std::string((const char*)M.Memory(), size_t(M.Size()));
}

// A view with layers over its own bitmap.
struct TLayerView : lmrtest::TFakeView {
  TIELayerList Layers;
  // Bitmap belongs to the base class, so it exists before the layer refers to it and outlives
  // Layers. Tests may size and fill it after construction, and the layer follows.
  TLayerView() { Layers.Append(std::make_unique<TIEImageLayer>(Bitmap)); }
  TIELayerList* GetLayerList() override { return &Layers; }
};

}  // namespace

// The opacity is the value over 255: 128 / 255 = 0.502 gives 0.5, and 1 / 255 = 0.0039 keeps its
// two significant digits. 254 / 255 = 0.996 must come out as 0.99, not 1, which keeps it apart
// from 255, where no attribute is written.
TEST(SvgAttributes, TextsOfColoursOpacitiesRotationsAndEscapes) {
  const struct {
    int Transparency;
    const char* Expected;
  } Opacities[] = {{255, ""}, {128, "  opacity=\"0.5\""}, {200, "  opacity=\"0.78\""}, {254, "  opacity=\"0.99\""},
                   {1, "  opacity=\"0.0039\""}, {0, "  opacity=\"0\""}, {26, "  opacity=\"0.1\""}};
  for (const auto& C : Opacities) EXPECT_EQ(SvgOpacityAttr(C.Transparency), C.Expected) << C.Transparency;
  // Colours hold red in the low byte, so 0x0080FF is red FF, green 80, blue 00 and the text has
  // the bytes in reverse order.
  EXPECT_EQ(SvgColorText(0x0080FF), "#FF8000");
  EXPECT_EQ(SvgColorText(clNone), "none");
  EXPECT_EQ(SvgRotateAttr(0, {10, 20}), "");
  // The angle changes sign because SVG turns clockwise for positive values; the two numbers after
  // it are the centre of the turn.
  EXPECT_EQ(SvgRotateAttr(30, {10, 20}), " transform=\"rotate(-30 10 20)\"");
  EXPECT_EQ(SvgRotateAttr(2.5, {0, 0}), " transform=\"rotate(-2 0 0)\"");  // halves to even
  // The degree sign becomes a numeric reference, while the accented letter in the next check stays
  // as UTF-8. The length of 10 there takes in the literal's closing zero byte, which must be
  // dropped as well.
  EXPECT_EQ(SvgEscapeText("a<b & \"c\" 'd' > 90\xC2\xB0"), "a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt; 90&#176;");
  // Characters XML cannot hold and broken UTF-8 are dropped; the rest stays.
  EXPECT_EQ(SvgEscapeText(std::string("x\x01y\x1Fz\xFF\xC3\xA9\t", 10)), "xyz\xC3\xA9\t");
  EXPECT_EQ(SvgTitleElement(""), "");
  EXPECT_EQ(SvgTitleElement("a<b"), "<title>a&lt;b</title>");
  EXPECT_EQ(SvgLinkElement("<x/>", ""), "<x/>");
  // The address lands inside an attribute, so its ampersand and quotes are escaped; the wrapped
  // element is already markup and passes unchanged.
  EXPECT_EQ(SvgLinkElement("<x/>", "https://e.example/?a=1&b=\"2\""),
            "<a href=\"https://e.example/?a=1&amp;b=&quot;2&quot;\"><x/></a>");
}

TEST(SvgElements, ShapesLinesAndText) {
  const TPoint P[3] = {{1, 2}, {3, 4}, {5, 6}};
  EXPECT_EQ(SvgPolyElement(P, 3, false, 2, 0xFF, clNone, 0, {0, 0}, 255, ""),
            "<polyline points=\"1,2  3,4  5,6\" stroke=\"#FF0000\" stroke-width=\"2px\" fill=\"none\"></polyline>");
  EXPECT_EQ(SvgPolyElement(P, 0, true, 2, 0xFF, clNone, 0, {0, 0}, 255, ""), "");
  const TDPoint F[2] = {{0.5, 1.5}, {2.5, -0.5}};
  // Fractions round to the nearest whole number with halves to even: 0.5 gives 0, 1.5 and 2.5 both
  // give 2, and -0.5 must give 0 without a minus sign.
  EXPECT_NE(SvgPolyElementF(F, 2, true, 1, 0, 0xFFFFFF, 0, {0, 0}, 255, "").find("points=\"0,2  2,0\""),
            std::string::npos);
  EXPECT_EQ(SvgLineElement({0, 0}, {10, 5}, 3, 0xFF00, 128, "t"),
            " <line x1=\"0\" y1=\"0\" x2=\"10\" y2=\"5\" stroke=\"#00FF00\" stroke-width=\"3px\"  opacity=\"0.5\">"
            "<title>t</title></line>");
  // Nothing to draw: no line and no fill.
  EXPECT_EQ(SvgShapeElement(iesRectangle, 0, 0, 10, 10, 0, 0, clNone, 0, 255, 0, ""), "");
  // The check above has a line colour but width 0; this one has a width but no line colour. Either
  // way the result is an empty string, not an empty element.
  EXPECT_EQ(SvgShapeElement(iesRectangle, 0, 0, 10, 10, 2, clNone, clNone, 0, 255, 0, ""), "");
  const std::string Round = SvgShapeElement(iesRoundRect, 5, 6, 100, 50, 1, 0, clNone, 10, 255, 0, "");
  EXPECT_NE(Round.find("rx=\"20px\" ry=\"20px\""), std::string::npos) << Round;
  // The turn is about the centre of the box: 5 + 100 / 2 = 55 and 6 + 50 / 2 = 31.
  EXPECT_NE(Round.find("rotate(-10 55 31)"), std::string::npos) << Round;
  const std::string Ellipse = SvgShapeElement(iesEllipse, 0, 0, 40, 20, 1, 0, 0xFF, 45, 255, 0, "");
  EXPECT_NE(Ellipse.find("cx=\"20px\" cy=\"10px\" rx=\"20px\" ry=\"10px\""), std::string::npos);
  EXPECT_EQ(Ellipse.find("rotate"), std::string::npos);  // an ellipse is never turned

  TIESvgFont Font;
  Font.Name = "Times New Roman";
  Font.Size = 12;
  Font.Height = -16;
  Font.Bold = true;
  const std::string T = SvgTextElement("x", Font, 10, 20, 100, 50, iejRight, ielTop, 0, 0, 0, 2, 255, "");
  EXPECT_NE(T.find("font-family=\"&apos;Times New Roman&apos;, Arial, Helvetica\""), std::string::npos) << T;
  // Right alignment anchors the text at the right edge less the inset of 2: 10 + 100 - 2 = 108.
  // The baseline lies one font height below the inset top: 20 + 2 + 16 = 38.
  EXPECT_NE(T.find("x=\"108px\" y=\"38px\" text-anchor=\"end\" dominant-baseline=\"alphabetic\""), std::string::npos)
      << T;
  EXPECT_NE(T.find(" font-weight=\"bold\""), std::string::npos);
}

TEST(SvgElements, TextBoxWrapsBreaksAndStopsAtTheBottom) {
  TIESvgFont Font;  // measured by the estimate: no GUI application in this test
  Font.Height = -10;
  // Each character is 5.5 wide: a box 40 wide holds 7 characters, or 6
  // before a blank (a line is measured with one more character).
  auto Lines = [](const std::string& S) {
    std::vector<std::string> L;
    // Takes the text standing directly before a closing tag. Escaped text holds no "<", so a match
    // cannot run across elements. The iterators keep a pointer to R, which is why it is a named
    // variable.
    std::regex R(">([^<]*)</text>");
    for (std::sregex_iterator i(S.begin(), S.end(), R), e; i != e; ++i) L.push_back((*i)[1]);
    return L;
  };
  EXPECT_EQ(Lines(SvgTextBox("abcdefghijklmnop", Font, 0, 0, 40, 200, iejLeft, ielTop, 0, 0, 255, "")),
            (std::vector<std::string>{"abcdefg", "hijklmn", "op"}));
  EXPECT_EQ(Lines(SvgTextBox("ab cd ef gh", Font, 0, 0, 40, 200, iejLeft, ielTop, 0, 0, 255, "")),
            (std::vector<std::string>{"ab cd", "ef gh"}));
  // A line feed ends the line after its word; an empty line still advances.
  const std::string Feed = SvgTextBox("ab\n\ncd", Font, 0, 0, 400, 200, iejLeft, ielTop, 0, 0, 255, "");
  // The empty line writes no text element, so two texts come back although three lines were laid
  // out.
  EXPECT_EQ(Lines(Feed), (std::vector<std::string>{"ab", "cd"}));
  // With the same step of 12, the second line of the next check would reach 12 + 10 = 22, past its
  // box of 20.
  EXPECT_NE(Feed.find("y=\"34px\""), std::string::npos) << Feed;  // third line: 2 x 12 + 10
  // Too low for the second line: only the first.
  EXPECT_EQ(Lines(SvgTextBox("ab cd ef gh", Font, 0, 0, 40, 20, iejLeft, ielTop, 0, 0, 255, "")),
            (std::vector<std::string>{"ab cd"}));
}

TEST(SvgDocument, ABitmapWithoutAViewIsOneEmbeddedImage) {
  TIEBitmap B;
  Gradient(B, 100, 80);
  const std::string S = Svg(nullptr, B);
  const std::vector<std::string> Expect = {
      "<svg width=\"100px\" height=\"80px\" viewBox=\"0 0 100 80\" version=\"1.1\" "
      "xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">\r\n<!-- Created with DerorIr "
      "10.1.0 - ",
      "<image x=\"0px\" y=\"0px\" width=\"100px\" height=\"80px\" xlink:href=\"data:image/png;base64,", " alt=\"\">",
      "</svg>\r\n"};
  for (const auto& E : Expect) EXPECT_NE(S.find(E), std::string::npos) << E << "\n" << S.substr(0, 400);
  EXPECT_NE(S.find("\r\n", S.find("base64,") + 80), std::string::npos);  // base64 in lines

  lmrtest::TempDir Dir;
  const std::string File = Dir.file("a.svg");
  lmrtest::WriteFileBytes(File, S);
  lmrtest::RunToolOk("xmllint", {"--noout", File});
  // The picture a renderer draws is the source.
  lmrtest::RunToolOk("rsvg-convert", {"-f", "png", "-o", Dir.file("r.png"), File});
  // Dropping the alpha channel leaves plain colour values that can be compared with the saved PPM.
  lmrtest::RunToolOk("convert", {Dir.file("r.png"), "-alpha", "off", Dir.file("r.ppm")});
  TIEBitmap Ref;
  {
    TIEBitmap Copy;
    Copy.Assign(B);
    TDerorIrIO IO(&Copy);
    IO.SaveToFile(Dir.file("s.ppm"), ftPXM);
  }
  int w1, h1, w2, h2;
  const auto A = doctest::Ppm(Dir.file("r.ppm"), w1, h1), C = doctest::Ppm(Dir.file("s.ppm"), w2, h2);
  EXPECT_EQ(w1, 100);
  EXPECT_EQ(h1, 80);
  // PNG loses nothing, so the limit just leaves room for small differences made by the renderer.
  EXPECT_LT(doctest::MeanError(A, C), 0.5);
}

TEST(SvgDocument, LayersTitlesAndNothingToWrite) {
  TLayerView V;
  Gradient(V.Bitmap, 60, 40);
  TIEImageLayer& L = V.Layers.AppendImageLayer();
  Gradient(L.Bitmap(), 20, 10);
  L.PosX = 50;
  L.PosY = -5;
  L.Opacity = 0.5;
  L.Name = "a<b \xE2\x82\xAC";
  TIEImageLayer& Hidden = V.Layers.AppendImageLayer();
  Gradient(Hidden.Bitmap(), 300, 300);
  Hidden.Visible = false;
  TIEBitmap None;
  const std::string S = Svg(&V, None, ftJPEG);
  // The box is the union of the visible layers: x runs from 0 to 50 + 20 = 70, y from -5 to 40,
  // hence 70 x 45. The hidden 300 x 300 layer would have widened it.
  EXPECT_NE(S.find("viewBox=\"0 -5 70 45\""), std::string::npos) << S.substr(0, 200);
  EXPECT_NE(S.find("data:image/jpeg;base64,"), std::string::npos);
  EXPECT_NE(S.find("alt=\"a&lt;b \xE2\x82\xAC\"><title>a&lt;b \xE2\x82\xAC</title></image>"), std::string::npos);
  EXPECT_NE(S.find("  opacity=\"0.5\""), std::string::npos);
  EXPECT_EQ(S.find("width=\"300px\""), std::string::npos);  // the hidden layer is left out
  lmrtest::TempDir Dir;
  lmrtest::WriteFileBytes(Dir.file("l.svg"), S);
  lmrtest::RunToolOk("xmllint", {"--noout", Dir.file("l.svg")});

  // Nothing to write: a 1 x 1 image without a view. The file saver leaves no file.
  TIEBitmap Tiny;
  Tiny.Allocate(1, 1, ie24RGB);
  TDerorIrIO IO(&Tiny);
  IO.SaveToFile(Dir.file("none.svg"), ftSVG);
  // A failed save does not throw here; it shows in the abort flag and the error text.
  EXPECT_TRUE(IO.Aborting());
  EXPECT_NE(IO.LastError().find("nothing to write"), std::string::npos) << IO.LastError();
  EXPECT_FALSE(lmrtest::HaveTool(Dir.file("none.svg")));
}
