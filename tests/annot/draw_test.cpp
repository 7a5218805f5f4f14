// TIFF annotation marks as view layers and drawn onto images, and the image
// pack's annotation block made from and read into views.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/document/ielayerfile.h"
#include "codecs/document/ievectorfile.h"
#include "record/iexBitmaps.h"
#include "devoduzazevi.h"
#include "fakeview.h"
#include "record/iesettings.h"
#include "layers_helpers.h"
#include "rtlexcept.h"

using namespace annottest;

namespace {

// A mark made in code: type, bounds, first colour, line size.
struct TMark {
  int32_t Type;
  // The bounds as stored in the mark. They may be given right to left or bottom to top.
  int32_t L, T, R, B;
  int32_t Color1 = kRed;
  uint32_t LineSize = 1;
  bool Highlight = false;
  // Line and polyline points, relative to the left and top of the bounds and not to the image.
  std::vector<TIEImagingPoint> Points = {};
  // No value means that the mark has no text entry at all, which differs from an empty text.
  std::optional<std::string> Text = std::nullopt;
  int32_t Color2 = 0;
};

// Colour values hold red in the low byte, while a mark stores blue, green, red and a zero. Red,
// 0x0000FF, is therefore written as 00 00 FF 00.
void PutColor(uint8_t* p, int32_t c) {
  p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c), p[3] = 0;
}

std::unique_ptr<TIEImagingObject> MakeMark(const TMark& M) {
  auto O = std::make_unique<TIEImagingObject>();
  // The fields are written at their fixed byte offsets in the mark's attribute block, as
  // little-endian values. The tests that read marks back use the same offsets, so the two must be
  // changed together.
  uint8_t* a = O->attrib.data();
  IEPutLE32(a, uint32_t(M.Type));
  IEPutLE32(a + 4, uint32_t(M.L)), IEPutLE32(a + 8, uint32_t(M.T));
  IEPutLE32(a + 12, uint32_t(M.R)), IEPutLE32(a + 16, uint32_t(M.B));
  PutColor(a + 20, M.Color1);
  PutColor(a + 24, M.Color2);
  // Tests write 1 here and marks made from layers carry -1; the flag stands for a highlighter.
  IEPutLE32(a + 28, M.Highlight ? 1 : 0);
  IEPutLE32(a + 36, M.LineSize);
  IEPutLE32(a + 48, uint32_t(-90));  // 12 points
  // A weight of 700 is read back as bold, and the byte at 68 set to 1 as italic.
  IEPutLE32(a + 64, 700);
  a[68] = 1;
  // Copies the 11 letters without a terminating zero, so the name ends correctly only because the
  // bytes after it are zero.
  std::memcpy(a + 76, "DejaVu Sans", 11);
  O->points = M.Points;
  O->text = M.Text;
  return O;
}

void AddMark(TIEImagingAnnot& A, const TMark& M) { A.AddObject(MakeMark(M)); }

// ---- marks to layers ----

TEST(MarksToLayers, EachMarkTypeGivesItsLayer) {
  TIEImagingAnnot A;
  // The bounds are 10 by 4 but the bitmap below is 4 by 2. The layer is expected to take its size
  // from the bounds, so a mix-up of the two would show.
  auto Picture = MakeMark({1, 5, 6, 15, 10});
  Picture->image = std::make_unique<TIEBitmap>();
  Picture->image->Allocate(4, 2, ie24RGB);
  A.AddObject(std::move(Picture));
  AddMark(A, {3, 10, 20, 40, 60, kBlue, 5, true, {{0, 40}, {30, 0}}});
  AddMark(A, {4, 10, 20, 40, 60, kGreen, 2, false, {{0, 0}, {30, 10}, {5, 40}}});
  AddMark(A, {5, 50, 40, 10, 20, kRed, 3, true});  // bounds given right to left
  AddMark(A, {6, 10, 20, 50, 40, kYellow});
  AddMark(A, {7, 0, 0, 80, 30, kBlue, 1, false, {}, std::string("")});
  AddMark(A, {10, 0, 0, 80, 30, kYellow, 1, false, {}, std::string("a\r\nb"), kBlue});
  // Marks that give no layer: a line with one point, a polyline without,
  // an image reference and an unknown type.
  AddMark(A, {3, 0, 0, 9, 9, kRed, 1, false, {{1, 1}}});
  AddMark(A, {4, 0, 0, 9, 9});
  AddMark(A, {2, 0, 0, 9, 9});
  AddMark(A, {99, 0, 0, 9, 9});
  TIELayerList L;
  A.AddLayersTo(L);
  // Eleven marks were added, of which the last four give nothing. The list started empty, so layer
  // 0 is the first mark and not a background.
  ASSERT_EQ(L.Count(), 7);

  EXPECT_EQ(L[0].Kind(), ielkImage);
  EXPECT_EQ(L[0].PosX, 5);
  EXPECT_EQ(L[0].Width(), 10);
  EXPECT_EQ(L[0].Height(), 4);

  auto& Line = dynamic_cast<TIELineLayer&>(L[1]);
  // The points are offsets from the left top corner (10, 20): (0, 40) becomes (10, 60) and (30, 0)
  // becomes (40, 20). The line keeps its direction from bottom left to top right.
  EXPECT_EQ(Line.StartPoint(), (TIELayerPoint{10, 60}));
  EXPECT_EQ(Line.EndPoint(), (TIELayerPoint{40, 20}));
  EXPECT_EQ(Line.LineColor, kBlue);
  EXPECT_EQ(Line.LineWidth, 5);
  // A highlighted line shows in its line transparency, 127 against 255 for a plain one, while
  // highlighted rectangles use the layer's opacity of 0.5.
  EXPECT_EQ(Line.LineTransparency, 127);

  auto& Poly = dynamic_cast<TIEPolylineLayer&>(L[2]);
  EXPECT_EQ(Poly.Points(), (std::vector<TIELayerPoint>{{10, 20}, {40, 30}, {15, 60}}));
  EXPECT_EQ(Poly.BorderColor, kGreen);
  EXPECT_EQ(Poly.LineTransparency, 255);

  auto& Hollow = dynamic_cast<TIEShapeLayer&>(L[3]);
  EXPECT_EQ(Hollow.Shape, iesRectangle);
  // The bounds 50, 40, 10, 20 were given in reverse. They are put in order first, giving position
  // (10, 20) and size 40 by 20 instead of negative sizes.
  EXPECT_EQ(std::vector<int>({Hollow.PosX, Hollow.PosY, Hollow.Width(), Hollow.Height()}),
            std::vector<int>({10, 20, 40, 20}));
  EXPECT_EQ(Hollow.BorderColor, kRed);
  EXPECT_EQ(Hollow.BorderWidth, 3);
  EXPECT_EQ(Hollow.FillColor, clNone);
  EXPECT_EQ(Hollow.Opacity, 0.5);

  // The first colour of a filled rectangle becomes the fill and there is no border; for the hollow
  // one above it is the other way round.
  auto& Filled = dynamic_cast<TIEShapeLayer&>(L[4]);
  EXPECT_EQ(Filled.FillColor, kYellow);
  EXPECT_EQ(Filled.BorderColor, clNone);
  EXPECT_EQ(Filled.Opacity, 1.0);

  auto& Typed = dynamic_cast<TIETextLayer&>(L[5]);
  // An empty text becomes a single space in the layer.
  EXPECT_EQ(Typed.Text, " ");
  EXPECT_EQ(Typed.FontColor, kBlue);
  EXPECT_EQ(Typed.FillColor, clNone);
  EXPECT_EQ(Typed.FontSize, 12);
  EXPECT_EQ(Typed.FontName, "DejaVu Sans");
  EXPECT_TRUE(Typed.Bold);
  EXPECT_TRUE(Typed.Italic);
  EXPECT_FALSE(Typed.Underline);

  auto& Note = dynamic_cast<TIETextLayer&>(L[6]);
  // Marks separate lines with CR LF, layers with LF alone. For notes the first colour is the paper
  // and the second the font, whereas typed text uses the first colour for its font.
  EXPECT_EQ(Note.Text, "a\nb");
  EXPECT_EQ(Note.FontColor, kBlue);
  EXPECT_EQ(Note.FillColor, kYellow);
}

TEST(MarksToLayers, FontHeightsAtTheEdgesOfTheRange) {
  for (int32_t H : {INT32_MIN, INT32_MAX}) {
    TIEImagingAnnot A;
    auto O = MakeMark({7, 0, 0, 10, 10});
    IEPutLE32(O->attrib.data() + 48, uint32_t(H));
    A.AddObject(std::move(O));
    TIELayerList L;
    A.AddLayersTo(L);
    ASSERT_EQ(L.Count(), 1);
    // Height to points is -(H * 1000 / 7500), so -90 gives 12. The product needs 64 bits, and so
    // does the sign change of INT32_MIN, which yields 286331153 after truncation.
    EXPECT_EQ(dynamic_cast<TIETextLayer&>(L[0]).FontSize, double(-(int64_t(H) * 1000 / 7500)));
  }
  // And back: a size no 32-bit product holds.
  TIELayerList L;
  // TakeLayers skips layer 0, so the text layer needs a background below it to be taken at all.
  WhiteBackground(L, 2, 2);
  auto T = std::make_unique<TIETextLayer>();
  T->FontSize = 900000;
  L.Append(std::move(T));
  TIEImagingAnnot A;
  A.TakeLayers(L);
  ASSERT_EQ(A.ObjectsCount(), 1);
  // 900000 points times 7.5 gives 6750000, which fits the field, but a step through 900000 * 7500
  // = 6750000000 would overflow 32 bits.
  EXPECT_EQ(int32_t(IEGetLE32(A.GetObject(0).attrib.data() + 48)), -6750000);
}

// Sets the global encoding switch for one scope. Saved is initialised before the constructor's
// body overwrites the setting, and the destructor restores it even when an ASSERT leaves the test
// early, so later tests are not affected.
struct TScopedUtf8Setting {
  bool Saved = IEGetGlobalSettings().UTF8EncodeImagingAnnot;
  explicit TScopedUtf8Setting(bool V) { IEGetGlobalSettings().UTF8EncodeImagingAnnot = V; }
  ~TScopedUtf8Setting() { IEGetGlobalSettings().UTF8EncodeImagingAnnot = Saved; }
};

TEST(MarksToLayers, TextsFollowTheEncodingSetting) {
  struct TCase {
    bool Utf8;
    std::string MarkBytes, LayerText;
  };
  // The same words as UTF-8 and as one byte per letter. The literals are split before the "e"
  // because it is a hexadecimal digit and would otherwise be read as part of the escape.
  const TCase Cases[] = {
      {true, "Gr\xC3\xBC\xC3\x9F" "e\r\nzwei", "Grüße\nzwei"},
      {false, "Gr\xFC\xDF" "e\r\nzwei", "Grüße\nzwei"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Utf8);
    // Must stand before both conversions: the setting decides how mark bytes are decoded into the
    // layer and how the layer's text is encoded again.
    TScopedUtf8Setting S(C.Utf8);
    TIEImagingAnnot A;
    AddMark(A, {7, 0, 0, 50, 20, kRed, 1, false, {}, C.MarkBytes});
    TIELayerList L;
    WhiteBackground(L, 60, 30);
    A.AddLayersTo(L);
    ASSERT_EQ(L.Count(), 2);
    EXPECT_EQ(dynamic_cast<TIETextLayer&>(L[1]).Text, C.LayerText);
    TIEImagingAnnot Back;
    Back.TakeLayers(L);
    ASSERT_EQ(Back.ObjectsCount(), 1);
    EXPECT_EQ(Back.GetObject(0).text.value_or(""), C.MarkBytes);
  }
}

// ---- layers to marks ----

TEST(LayersToMarks, EachLayerKindGivesItsMarkAndLayerZeroNone) {
  TIELayerList L;
  WhiteBackground(L, 100, 80);
  auto Line = std::make_unique<TIELineLayer>();
  Line->SetLine(10, 60, 40, 20);  // bottom left to top right
  Line->LineColor = kBlue, Line->LineWidth = 4, Line->LineTransparency = 150;
  L.Append(std::move(Line));
  auto Poly = std::make_unique<TIEPolylineLayer>();
  // The fractions test rounding to whole pixels: 20.4 becomes 20 and 35.6 becomes 36. With the
  // bounds starting at (20, 30) the middle point is then stored as (30, 6).
  Poly->SetPoints({{20.4, 30}, {50, 35.6}, {25, 70}});
  Poly->BorderColor = kGreen, Poly->BorderWidth = 2;
  L.Append(std::move(Poly));
  auto Box = std::make_unique<TIEShapeLayer>();
  Box->PosX = 5, Box->PosY = 6, Box->SetWidth(20), Box->SetHeight(10);
  // An ellipse with only a border ends up as a hollow rectangle mark, type 5, so its shape does
  // not survive the conversion.
  Box->Shape = iesEllipse, Box->BorderColor = kRed, Box->BorderWidth = 3, Box->Opacity = 0.5;
  L.Append(std::move(Box));
  auto Fill = std::make_unique<TIEShapeLayer>();
  Fill->PosX = 5, Fill->PosY = 6, Fill->SetWidth(20), Fill->SetHeight(10), Fill->FillColor = kYellow;
  L.Append(std::move(Fill));
  auto Note = std::make_unique<TIETextLayer>();
  Note->PosX = 1, Note->PosY = 2, Note->SetWidth(30), Note->SetHeight(10);
  Note->Text = "x\ny", Note->FontColor = kBlue, Note->FillColor = kYellow, Note->FontName = "Serif";
  Note->FontSize = 12, Note->Italic = true;
  L.Append(std::move(Note));

  TIEImagingAnnot A;
  AddMark(A, {5, 0, 0, 1, 1});  // replaced
  A.TakeLayers(L);
  ASSERT_EQ(A.ObjectsCount(), 5);
  // Reads a signed 32-bit field of a mark at the given byte offset. Bounds builds on it and
  // returns left, top, right and bottom, not a width and height.
  auto I32 = [&](int Mark, int Offset) { return int32_t(IEGetLE32(A.GetObject(Mark).attrib.data() + Offset)); };
  auto Bounds = [&](int Mark) { return std::vector<int32_t>{I32(Mark, 4), I32(Mark, 8), I32(Mark, 12), I32(Mark, 16)}; };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(I32(i, 116), -1);
    EXPECT_EQ(I32(i, 120), 1046591);
  }
  EXPECT_EQ(A.GetObject(0).uType(), 3);
  EXPECT_EQ(Bounds(0), (std::vector<int32_t>{10, 20, 40, 60}));
  // The bounds are always in order, so the direction of the line lives only in its points: it
  // starts at the bottom left, (0, 40), and ends at the top right, (30, 0).
  EXPECT_EQ(A.GetObject(0).points, (std::vector<TIEImagingPoint>{{0, 40}, {30, 0}}));
  EXPECT_EQ(I32(0, 20) & 0xFFFFFF, 0x0000FF) << "blue, green, red bytes";
  EXPECT_EQ(I32(0, 36), 4);
  EXPECT_EQ(I32(0, 28), -1) << "a transparency below 200 is a highlighter";

  EXPECT_EQ(A.GetObject(1).uType(), 4);
  EXPECT_EQ(Bounds(1), (std::vector<int32_t>{20, 30, 50, 70}));
  EXPECT_EQ(A.GetObject(1).points, (std::vector<TIEImagingPoint>{{0, 0}, {30, 6}, {5, 40}}));
  EXPECT_EQ(I32(1, 28), 0);

  EXPECT_EQ(A.GetObject(2).uType(), 5);
  // Right and bottom are position plus size: 5 + 20 = 25 and 6 + 10 = 16.
  EXPECT_EQ(Bounds(2), (std::vector<int32_t>{5, 6, 25, 16}));
  EXPECT_EQ(I32(2, 36), 3);
  // For a shape, the opacity of 0.5 sets the highlighter flag; the opaque filled one below has 0.
  EXPECT_EQ(I32(2, 28), -1);
  EXPECT_EQ(A.GetObject(3).uType(), 6);
  EXPECT_EQ(I32(3, 20) & 0xFFFFFF, 0xFFFF00) << "yellow";
  EXPECT_EQ(I32(3, 28), 0);

  EXPECT_EQ(A.GetObject(4).uType(), 10);
  EXPECT_EQ(I32(4, 24) & 0xFFFFFF, 0x0000FF) << "font colour blue";
  // 12 points times 7.5, stored as a negative height. The weight of 400 below is that of a font
  // that is not bold.
  EXPECT_EQ(I32(4, 48), -90);
  EXPECT_EQ(I32(4, 64), 400);
  EXPECT_EQ(A.GetObject(4).attrib[68], 1);
  EXPECT_STREQ((const char*)A.GetObject(4).attrib.data() + 76, "Serif");
  EXPECT_EQ(A.GetObject(4).text, std::optional<std::string>("x\r\ny"));

  // The line mark draws back in its own direction.
  TIELayerList Again;
  // Again starts empty and gets no background, so the line is its layer 0.
  A.AddLayersTo(Again);
  auto& Back = dynamic_cast<TIELineLayer&>(Again[0]);
  EXPECT_EQ(Back.StartPoint(), (TIELayerPoint{10, 60}));
  EXPECT_EQ(Back.EndPoint(), (TIELayerPoint{40, 20}));
}

TEST(LayersToMarks, ViewsOtherThanSingleImageViewsAreRefused) {
  lmrtest::TFakeView NoLayers;  // a single-image view without layers
  TIEImagingAnnot A;
  AddMark(A, {5, 0, 0, 9, 9});
  // The casts give both entries one type, which the braced list needs. Both a null view and a view
  // of another kind must fail with the same message.
  for (TIEView* Target : {static_cast<TIEView*>(nullptr), static_cast<TIEView*>(&NoLayers)}) {
    try {
      A.CopyFromTDerorIrView(Target);
      ADD_FAILURE() << "no exception";
    } catch (const EIEException& E) {
      EXPECT_STREQ(E.what(), "Target not a TDerorIrView");
    }
    EXPECT_THROW(A.CopyToTDerorIrView(Target), EIEException);
    // Neither refused call may touch the marks already held.
    EXPECT_EQ(A.ObjectsCount(), 1);
  }
  TDerorIrView View;
  A.CopyToTDerorIrView(&View);
  // A new view already has one layer, and the mark is added above it. On the way back that first
  // layer is skipped, which leaves one mark.
  EXPECT_EQ(View.LayersCount(), 2);
  TIEImagingAnnot B;
  B.CopyFromTDerorIrView(&View);
  EXPECT_EQ(B.ObjectsCount(), 1);
}

// ---- marks drawn ----

TEST(MarksDrawn, EachMarkTypeOverWhite) {
  struct TCase {
    const char* What;
    TMark Mark;
    std::vector<TProbe> Probes;
  };
  // Half-opaque red over white: red stays 255, green and blue fall to 128.
  const TRGB HalfRed = IECreateRGB(255, 128, 128);
  // Right and bottom lie outside the drawn area: with bounds 10 to 50, column 49 is the last one
  // painted and 50 stays white. The border grows inwards, so a width of 3 covers columns 10 to 12
  // and 47 to 49, and column 13 is already white.
  const TCase Cases[] = {
      {"hollow rectangle, border 3", {5, 10, 10, 50, 40, kRed, 3},
       {{10, 10, Red()}, {12, 25, Red()}, {47, 25, Red()}, {49, 39, Red()}, {13, 25, White()}, {30, 25, White()},
        {9, 25, White()}, {50, 25, White()}}},
      {"highlighted filled rectangle", {6, 10, 10, 50, 40, kRed, 1, true},
       {{10, 10, HalfRed}, {30, 25, HalfRed}, {49, 39, HalfRed}, {9, 25, White()}, {50, 25, White()}}},
      {"filled rectangle", {6, 10, 10, 50, 40, kRed}, {{30, 25, Red()}}},
      {"line from the bottom left", {3, 10, 10, 70, 50, kBlue, 3, false, {{0, 40}, {60, 0}}},
       {{13, 48, Blue()}, {40, 30, Blue()}, {67, 12, Blue()}, {20, 20, White()}, {60, 40, White()}}},
      {"line from the top left", {3, 10, 10, 70, 50, kBlue, 3, false, {{0, 0}, {60, 40}}},
       {{13, 12, Blue()}, {40, 30, Blue()}, {25, 20, Blue()}, {20, 45, White()}, {60, 15, White()}}},
      {"highlighted freehand line", {4, 10, 10, 70, 50, kBlue, 3, true, {{0, 0}, {60, 0}, {60, 40}}},
       {{40, 10, IECreateRGB(128, 128, 255)}, {70, 30, IECreateRGB(128, 128, 255)}, {40, 30, White()}}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TIEImagingAnnot A;
    AddMark(A, C.Mark);
    TIEBitmap B;
    WhiteBitmap(B, 80, 60);
    A.DrawToBitmap(B, true);
    EXPECT_EQ(B.PixelFormat(), ie24RGB);
    EXPECT_FALSE(B.HasAlphaChannel());
    ExpectProbes(B, C.Probes);
  }
}

TEST(MarksDrawn, TextInsideItsBoxAndNoteOnItsColour) {
  TIEImagingAnnot A;
  AddMark(A, {7, 10, 10, 110, 50, kBlue, 1, false, {}, std::string("Typed text that wraps in its box")});
  AddMark(A, {10, 10, 60, 110, 100, kYellow, 1, false, {}, std::string("Note"), kBlue});
  TIEBitmap B;
  B.Allocate(130, 110, ie8g);  // grey images are drawn on in colour
  B.Fill(255);
  A.DrawToBitmap(B, false);
  ASSERT_EQ(B.PixelFormat(), ie24RGB);
  // Accepts any clearly blue pixel and not just pure blue, since the edges of letters may be
  // blended with the paper.
  auto Ink = [](TRGB c) { return c.b > 150 && c.r < 100 && c.g < 100; };
  EXPECT_GT(CountInside(B, {10, 10, 110, 50}, Ink), 50);
  EXPECT_GT(CountInside(B, {10, 20, 110, 50}, Ink), 10) << "the words wrap onto a second line";
  EXPECT_GT(CountInside(B, {10, 60, 110, 100}, Ink), 20);
  // No pixel outside the two boxes may differ from white, so text that spills over its box is
  // caught.
  EXPECT_EQ(CountWhere(B, [](int x, int y) { return !TBox{10, 10, 110, 50}.Has(x, y) && !TBox{10, 60, 110, 100}.Has(x, y); },
                       [](TRGB c) { return !Same(c, White()); }),
            0);
  // Both points are near the bottom corners of the note, away from its text: the whole box is
  // filled with the paper colour.
  ExpectProbes(B, {{108, 98, Yellow()}, {12, 98, Yellow()}});
}

// A line with a single point gives no layer. The bitmap must then not even be converted to 24
// bits, which drawing does to grey images.
TEST(MarksDrawn, NoDrawableMarkLeavesTheBitmapAlone) {
  TIEImagingAnnot A;
  AddMark(A, {3, 0, 0, 9, 9, kRed, 1, false, {{1, 1}}});
  TIEBitmap B;
  B.Allocate(5, 5, ie8g);
  B.Fill(7);
  A.DrawToBitmap(B, true);
  EXPECT_EQ(B.PixelFormat(), ie8g);
  EXPECT_EQ(B.GetScanLine(2)[2], 7);
}

// ---- the image pack's block of layers ----

// A view with one text layer whose stored form is Size bytes long.
void TextLayerOfBlockSize(TIELayerList& L, size_t Size) {
  WhiteBackground(L, 10, 10);
  auto T = std::make_unique<TIETextLayer>();
  T->SetWidth(5), T->SetHeight(5);
  // Keeps a reference because T is empty once moved into the list; the layer itself lives on there
  // and can still be given its text.
  TIETextLayer& Text = *T;
  L.Append(std::move(T));
  TIEDerorIrAnnot Probe;
  // Measures the stored form with an empty text first, then fills the gap to Size with one-byte
  // characters. Size must not be smaller than that first measurement, or the subtraction wraps.
  Probe.TakeLayers(L);
  Text.Text.assign(Size - Probe.Data().size(), 'x');
}

TEST(LayersBlock, TakesTheViewLayersUpToTheSizeLimit) {
  for (size_t Size : {size_t(65535), size_t(65536)}) {
    SCOPED_TRACE(Size);
    TIELayerList L;
    TextLayerOfBlockSize(L, Size);
    TIEDerorIrAnnot Block;
    // Gives the block old content, the 12-byte marker and one data byte, so that the emptiness
    // checked after the failure means that content was really dropped.
    Block.LoadFromBuffer("IENVIEWANNOT" "x", 13);
    if (Size < 65536) {
      Block.TakeLayers(L);
      EXPECT_EQ(Block.Data().size(), Size);
      EXPECT_FALSE(Block.IEVectObjects());
      EXPECT_EQ(Block.LayersObjectsCount(), 1) << "the background image is left out";
    } else {
      try {
        Block.TakeLayers(L);
        ADD_FAILURE() << "no exception";
      } catch (const EIEException& E) {
        EXPECT_STREQ(E.what(), "Annotation block too large");
      }
      EXPECT_TRUE(Block.IsEmpty());
    }
  }
}

TEST(LayersBlock, ViewLayersGoThroughTheBlockIntoOtherViews) {
  TDerorIrView From;
  From.IEBitmap().Allocate(80, 60, ie24RGB);
  auto Line = std::make_unique<TIELineLayer>();
  Line->SetLine(10, 50, 70, 10);
  Line->LineColor = kBlue, Line->LineWidth = 3;
  From.Layers().Append(std::move(Line));
  auto Box = std::make_unique<TIEShapeLayer>();
  Box->PosX = 20, Box->PosY = 20, Box->SetWidth(10), Box->SetHeight(10), Box->FillColor = kRed;
  From.Layers().Append(std::move(Box));
  TIEDerorIrAnnot Block;
  Block.CopyFromTDerorIrView(&From);
  EXPECT_EQ(Block.LayersObjectsCount(), 2);

  TDerorIrView To;
  To.IEBitmap().Allocate(80, 60, ie24RGB);
  Block.CopyToTDerorIrView(&To);
  // The target's own background plus the line and the box; the source's background does not travel
  // with the block.
  ASSERT_EQ(To.LayersCount(), 3);
  EXPECT_EQ(To.Layers()[1].Kind(), ielkLine);
  EXPECT_EQ(To.Layers()[2].Kind(), ielkShape);
  // To is a plain view, which the vector copy refuses. The vector view below does accept a block
  // of layers, and takes them as layers.
  EXPECT_THROW(Block.CopyToDEvoduZaZevi(&To), EIEException);

  DEvoduZaZevi Vector;
  Vector.IEBitmap().Allocate(80, 60, ie24RGB);
  Block.CopyToDEvoduZaZevi(&Vector);
  EXPECT_EQ(Vector.LayersCount(), 3);

  TIEBitmap B;
  WhiteBitmap(B, 80, 60);
  Block.DrawToBitmap(B, true);
  // (40, 30) is the middle of the line from (10, 50) to (70, 10), and (25, 25) lies inside the box
  // that spans 20 to 30.
  ExpectProbes(B, {{40, 30, Blue()}, {25, 25, Red()}, {60, 40, White()}});
}

TEST(LayersBlock, VectorObjectsAreDrawnAndAddedToViews) {
  TIEVObjects Objects;
  TIEVObject Box;
  Box.Kind = iekBOX;
  Box.Left = 10, Box.Top = 10, Box.Right = 40, Box.Bottom = 30;
  // Red is in the low byte here as well. The clear pen leaves only the filled area to be drawn.
  Box.Brush = {0x0000FF, iebsSolid};
  Box.Pen.Style = iepsClear;
  Objects.Items.push_back(Box);
  TMemoryStream S;
  // The marker must come first and be exactly 12 bytes without its terminating zero, since the
  // objects' stream starts right behind it.
  S.WriteBuffer("DERORIRANNOT", 12);
  IEVObjectsSaveToStream(S, Objects, -1);
  TIEDerorIrAnnot Block;
  Block.LoadFromBuffer(S.Memory(), int32_t(S.Size()));
  ASSERT_TRUE(Block.IEVectObjects());

  TIEBitmap B;
  WhiteBitmap(B, 60, 40);
  Block.DrawToBitmap(B, true);
  ExpectProbes(B, {{25, 20, Red()}, {5, 5, White()}, {50, 35, White()}});

  DEvoduZaZevi Vector;
  Block.CopyToDEvoduZaZevi(&Vector);
  EXPECT_EQ(Vector.ObjectsCount(), 1);
  TDerorIrView Plain;
  Plain.IEBitmap().Allocate(60, 40, ie24RGB);
  Block.CopyToTDerorIrView(&Plain);
  // A plain view cannot hold vector objects, so they arrive as one layer above its background,
  // while the vector view gets an object it can count.
  ASSERT_EQ(Plain.LayersCount(), 2);
  TIEBitmap Drawn;
  Plain.LayersDrawTo(Drawn);
  ExpectProbes(Drawn, {{25, 20, Red()}});
}

TEST(LayersBlock, ForeignBytesCountNothingAndDrawNothing) {
  // Each entry has a valid marker and data that does not match it. The last one is given its
  // length of 24 because it contains zero bytes, which would otherwise end the string early.
  const std::vector<std::string> Foreign = {
      "IENVIEWANNOT" "not a layers stream",
      "DERORIRANNOT" "not objects either",
      std::string("IENVIEWANNOT" "LMRLAYRS\x52\x1B\0\0", 24),  // a layers signature and nothing more
  };
  for (const std::string& F : Foreign) {
    SCOPED_TRACE(F);
    TIEDerorIrAnnot Block;
    Block.LoadFromBuffer(F.data(), int32_t(F.size()));
    // Loading keeps the bytes as they are without judging them; only counting, drawing and copying
    // find that they hold nothing usable.
    ASSERT_FALSE(Block.IsEmpty());
    EXPECT_EQ(Block.LayersObjectsCount(), 0);
    TIEBitmap B;
    B.Allocate(6, 4, ie8g);
    B.Fill(9);
    Block.DrawToBitmap(B, true);
    // With nothing to draw, the grey image keeps both its format and its pixels.
    EXPECT_EQ(B.PixelFormat(), ie8g);
    EXPECT_EQ(B.GetScanLine(3)[5], 9);
    TDerorIrView View;
    EXPECT_THROW(Block.CopyToTDerorIrView(&View), EIEException);
    // After the exception the view has only the layer it started with, so a failed copy adds
    // nothing.
    EXPECT_EQ(View.LayersCount(), 1);
  }
}

}  // namespace
