// Layers of the vector kinds: their pixels, their records in the layers
// stream, and their vector form in PDF and SVG documents.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QImage>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "layers_helpers.h"
#include "codecs/document/iepdfbuilder.h"
#include "codecs/document/ielayerfile.h"
#include "front/iesvgwriter.h"
#include "derorirview.h"
#include "record/iefiletypes.h"
#include "record/ieprogress.h"
#include "record/ioparams.h"
#include "testsupport.h"

using namespace annottest;

namespace {

// One drawn layer over white, probed where the result is exact.
struct TLayerCase {
  // Label for SCOPED_TRACE, so a failed probe names its case as well as its pixel.
  const char* What;
  // A factory rather than a finished layer: the case table is const, while TIELayerList::Append
  // takes a unique_ptr that must be moved into it.
  std::function<std::unique_ptr<TIELayer>()> Make;
  std::vector<TProbe> Probes;
};

// The box is the same for every shape: 40 x 30 at (10,10), so it covers columns 10 to 49 and rows
// 10 to 39. The probes and the PDF and SVG tests count on these numbers. Width is the border's
// width, not the box's, and clNone leaves the border or the fill out.
std::unique_ptr<TIELayer> Rect(TIEShape Shape, int32_t Border, int32_t Width, int32_t Fill, double Opacity = 1) {
  auto L = std::make_unique<TIEShapeLayer>();
  L->PosX = 10, L->PosY = 10;
  L->SetWidth(40), L->SetHeight(30);
  L->Shape = Shape;
  L->BorderColor = Border, L->BorderWidth = Width, L->FillColor = Fill;
  L->Opacity = Opacity;
  return L;
}

// End points are in layer pixels. The width of 3 puts one pixel on either side of the centre, so a
// horizontal line at y = 20 covers rows 19 to 21. A Transparency of 255 is opaque.
std::unique_ptr<TIELayer> Line(double X1, double Y1, double X2, double Y2, int32_t Transparency = 255) {
  auto L = std::make_unique<TIELineLayer>();
  L->SetLine(X1, Y1, X2, Y2);
  L->LineColor = kBlue, L->LineWidth = 3, L->LineTransparency = Transparency;
  return L;
}

// Two edges along the top and the right side. Closed adds the diagonal from (70,50) back to
// (10,10) and a red fill, so (60,20) is inside the triangle and (20,45) stays outside it in both
// forms.
std::unique_ptr<TIELayer> Corner(bool Closed) {
  auto L = std::make_unique<TIEPolylineLayer>();
  L->SetPoints({{10, 10}, {70, 10}, {70, 50}});
  L->BorderColor = kGreen, L->BorderWidth = 3, L->Closed = Closed;
  L->FillColor = Closed ? kRed : clNone;
  return L;
}

// Half of a colour over white: 255 * 0.5 = 127.5 for the opacity of 0.5, and 255 - 128 = 127 for
// the line's transparency of 128. Both are within the tolerance of Same around 128.
const TRGB kHalfRed = IECreateRGB(255, 128, 128);
const TRGB kHalfBlue = IECreateRGB(128, 128, 255);

TEST(Layers, EachVectorKindDrawsItsPixels) {
  const TLayerCase Cases[] = {
      // Border of 4 inside the rectangle (10,10)-(50,40), nothing inside.
      {"hollow rectangle", [] { return Rect(iesRectangle, kRed, 4, clNone); },
       {{10, 10, Red()}, {12, 25, Red()}, {49, 39, Red()}, {30, 37, Red()}, {15, 15, White()}, {30, 25, White()},
        {8, 25, White()}, {51, 25, White()}}},
      {"filled rectangle without border", [] { return Rect(iesRectangle, clNone, 0, kRed); },
       {{10, 10, Red()}, {49, 39, Red()}, {9, 25, White()}, {50, 25, White()}, {30, 40, White()}}},
      {"filled rectangle at half opacity", [] { return Rect(iesRectangle, clNone, 0, kRed, 0.5); },
       {{20, 20, kHalfRed}, {9, 9, White()}}},
      {"bordered, filled rectangle", [] { return Rect(iesRectangle, kBlue, 2, kRed); },
       {{10, 25, Blue()}, {11, 25, Blue()}, {13, 25, Red()}, {30, 25, Red()}}},
      {"filled ellipse", [] { return Rect(iesEllipse, clNone, 0, kRed); },
       {{30, 25, Red()}, {11, 11, White()}, {48, 38, White()}}},
      // Through the centres of (10,50) and (70,10): (40,30) lies on it; the
      // other diagonal's (20,20) and (60,40) do not.
      {"rising line", [] { return Line(10, 50, 70, 10); },
       {{40, 30, Blue()}, {13, 48, Blue()}, {67, 12, Blue()}, {20, 20, White()}, {60, 40, White()}}},
      {"falling line", [] { return Line(10, 10, 70, 50); },
       {{40, 30, Blue()}, {25, 20, Blue()}, {13, 12, Blue()}, {20, 45, White()}, {60, 15, White()}}},
      {"horizontal line", [] { return Line(10, 20, 70, 20); },
       {{40, 19, Blue()}, {40, 20, Blue()}, {40, 21, Blue()}, {40, 17, White()}, {40, 23, White()}, {10, 20, Blue()},
        {70, 20, Blue()}, {9, 20, White()}, {71, 20, White()}}},
      {"half transparent line", [] { return Line(10, 20, 70, 20, 128); }, {{40, 20, kHalfBlue}}},
      {"open polyline", [] { return Corner(false); },
       {{40, 10, Green()}, {70, 30, Green()}, {40, 30, White()}, {20, 45, White()}}},
      {"closed, filled polyline", [] { return Corner(true); },
       {{40, 10, Green()}, {70, 30, Green()}, {60, 20, Red()}, {20, 45, White()}}},
  };
  for (const TLayerCase& C : Cases) {
    SCOPED_TRACE(C.What);
    // A new list for each case, so that no layer of an earlier case lies under the probes.
    TIELayerList L;
    WhiteBackground(L, 80, 60);
    L.Append(C.Make());
    TIEBitmap Out;
    LayersDrawTo(L, Out);
    ExpectProbes(Out, C.Probes);
  }
}

TEST(Layers, TextStaysInsideItsBoxOverItsFill) {
  TIELayerList L;
  WhiteBackground(L, 200, 120);
  auto T = std::make_unique<TIETextLayer>();
  T->PosX = 20, T->PosY = 30;
  T->SetWidth(100), T->SetHeight(60);
  T->Text = "Wrapped words run over several lines and past the bottom of the box";
  T->FontName = "DejaVu Sans";
  T->FontSize = 12;
  T->FontColor = 0;
  T->FillColor = kYellow;
  T->BorderColor = kBlue, T->BorderWidth = 2;
  L.Append(std::move(T));
  TIEBitmap Out;
  LayersDrawTo(L, Out);
  // Position plus size: 20 + 100 = 120 and 30 + 60 = 90, both excluded.
  const TBox Box{20, 30, 120, 90};
  // The text is too long for its box on purpose: a glyph drawn past the bottom or the right edge
  // would count here.
  EXPECT_EQ(CountOutside(Out, Box, [](TRGB c) { return !Same(c, White()); }), 0);
  // The box less its border of 2. Ink is told by all three channels being dark, since the yellow
  // fill is high in red and green and the blue border in blue.
  EXPECT_GT(CountInside(Out, {22, 32, 118, 88}, [](TRGB c) { return c.r < 80 && c.g < 80 && c.b < 80; }), 100);
  // The words wrap: ink on more than the first line, none in the border.
  EXPECT_GT(CountInside(Out, {22, 50, 118, 88}, [](TRGB c) { return c.r < 80 && c.b < 80; }), 20);
  // Columns 20 and 21 are the left border, and 119 is the last column of the right one. (23,86)
  // lies just inside the bottom left corner and shows that the fill reaches below the words.
  ExpectProbes(Out, {{20, 60, Blue()}, {21, 60, Blue()}, {119, 60, Blue()}, {23, 86, Yellow()}});
}

// ---- the layers stream ----

std::vector<uint8_t> Save(TIELayerList& L, bool ExcludeLayer0 = false) {
  TMemoryStream S;
  std::atomic<bool> Ab{false};
  TProgressRec P = TProgressRec::Silent(&Ab);
  IELayersSaveToStream(S, L, -1, ExcludeLayer0, false, "", P);
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which does not compile in
  // a function that returns the bytes. The abort flag is how a failed save shows here, with
  // P.Reason as its text.
  EXPECT_FALSE(Ab.load()) << P.Reason;
  return S.Bytes();
}

bool Load(const std::vector<uint8_t>& Bytes, TIELayerList& L, std::string& Reason) {
  TMemoryStream S;
  S.Bytes() = Bytes;
  // Reading has to begin at the header, wherever the stream stood after its bytes were replaced.
  S.SetPosition(0);
  std::atomic<bool> Ab{false};
  TProgressRec P = TProgressRec::Silent(&Ab);
  const bool Ok = IELayersLoadFromStream(S, L, true, P);
  // Set on success too, so a caller never sees the reason of an earlier load.
  Reason = P.Reason;
  return Ok;
}

// The version follows the 8 bytes of the signature, little-endian. A stream too short to hold it
// gives 0, which fails the comparison instead of reading past the end.
uint32_t VersionOf(const std::vector<uint8_t>& B) { return B.size() >= 12 ? IEGetLE32(B.data() + 8) : 0; }

// The order matters to the callers, which use fixed indexes: 0 background, 1 round rectangle, 2
// line, 3 polyline, 4 text. Fractions such as 0.75 and 10.5 would show a field stored as an
// integer.
void EveryKind(TIELayerList& L) {
  WhiteBackground(L, 200, 120);
  L.Append(Rect(iesRoundRect, kRed, 3, kYellow, 0.75)).Name = "box";
  L.Append(Line(15, 100, 90, 12, 127)).Name = "line";
  L.Append(Corner(true));
  auto T = std::make_unique<TIETextLayer>();
  T->PosX = 100, T->PosY = 40;
  T->SetWidth(90), T->SetHeight(50);
  // Letters outside ASCII and a line break, for the stream's round trip and for the PDF test,
  // which looks for the first line in a single-byte encoding.
  T->Text = "Grüße\nzweite Zeile";
  T->FontName = "Times New Roman";
  T->FontSize = 10.5;
  T->Bold = T->StrikeOut = true;
  T->FontColor = kBlue, T->FillColor = kYellow, T->BorderColor = kRed, T->BorderWidth = 2;
  // Hidden, so that a false Visible is stored as well. Tests that need the text drawn must switch
  // it on first.
  L.Append(std::move(T)).Visible = false;
}

TEST(LayersStream, EveryKindComesBackWithItsFieldsAndPixels) {
  TIELayerList Src;
  EveryKind(Src);
  const std::vector<uint8_t> Bytes = Save(Src);
  EXPECT_EQ(VersionOf(Bytes), kLayersFileVersionVectorKinds);
  TIELayerList Back;
  std::string Reason;
  ASSERT_TRUE(Load(Bytes, Back, Reason)) << Reason;
  ASSERT_EQ(Back.Count(), Src.Count());
  for (int i = 0; i < Src.Count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Back[i].Kind(), Src[i].Kind());
    EXPECT_EQ(Back[i].Name, Src[i].Name);
    EXPECT_EQ(Back[i].PosX, Src[i].PosX);
    EXPECT_EQ(Back[i].PosY, Src[i].PosY);
    EXPECT_EQ(Back[i].Width(), Src[i].Width());
    EXPECT_EQ(Back[i].Height(), Src[i].Height());
    EXPECT_EQ(Back[i].Opacity, Src[i].Opacity);
    EXPECT_EQ(Back[i].Visible, Src[i].Visible);
    // Comparing the saved bytes covers whatever SaveFields writes without naming each field, so a
    // field added there is checked too. The members compared above are common to all kinds, image
    // layers included.
    if (auto* V = dynamic_cast<TIEVectorLayer*>(&Src[i])) {
      std::vector<uint8_t> A, B;
      V->SaveFields(A);
      dynamic_cast<TIEVectorLayer&>(Back[i]).SaveFields(B);
      EXPECT_EQ(A, B);
    }
  }
  auto& Line = dynamic_cast<TIELineLayer&>(Back[2]);
  // The box alone is the same for both diagonals and both directions. The end points show that the
  // line still rises from (15,100) to (90,12).
  EXPECT_EQ(Line.StartPoint(), (TIELayerPoint{15, 100}));
  EXPECT_EQ(Line.EndPoint(), (TIELayerPoint{90, 12}));
  EXPECT_EQ(dynamic_cast<TIETextLayer&>(Back[4]).Text, "Grüße\nzweite Zeile");
  // Without this neither picture would contain the text, and the comparison below would pass over
  // it.
  Back[4].Visible = Src[4].Visible = true;
  TIEBitmap A, B;
  LayersDrawTo(Src, A);
  LayersDrawTo(Back, B);
  // Exact, without the tolerance of Same: the same code draws both lists, so equal fields must
  // give equal bytes.
  EXPECT_EQ(Rows(A), Rows(B));
}

TEST(LayersStream, ImageLayersAloneStillWriteTheFirstVersion) {
  TIELayerList L;
  WhiteBackground(L, 4, 3);
  EXPECT_EQ(VersionOf(Save(L)), kLayersFileVersion);
  // Leaving the image layers out stores the line alone.
  L.Append(Line(0, 0, 3, 2));
  // Written out because Save has no parameter for the last argument, which leaves the image layers
  // out.
  TMemoryStream S;
  std::atomic<bool> Ab{false};
  TProgressRec P = TProgressRec::Silent(&Ab);
  IELayersSaveToStream(S, L, -1, false, false, "", P, true);
  EXPECT_EQ(VersionOf(S.Bytes()), kLayersFileVersionVectorKinds);
  // The number of records, at 8 + 4 + 8 + 4 + 4 = 28. The header ends at 36, where the first
  // record begins with its kind.
  EXPECT_EQ(IEGetLE32(S.Bytes().data() + 28), 1u);
  EXPECT_EQ(IEGetLE32(S.Bytes().data() + 36), uint32_t(ielkLine));
}

// A version 7000 stream as earlier writers made it, assembled here: one
// 2 x 1 image layer at (3, 4), red and blue.
std::vector<uint8_t> Stream7000() {
  std::vector<uint8_t> B;
  auto U32 = [&](uint32_t V) {
    uint8_t b[4];
    IEPutLE32(b, V);
    B.insert(B.end(), b, b + 4);
  };
  auto Bytes = [&](const void* D, size_t N) { B.insert(B.end(), (const uint8_t*)D, (const uint8_t*)D + N); };
  Bytes("LMRLAYRS", 8);
  // The rest of the 36-byte header: seven 32-bit values, the version first and the number of
  // layers, 1, as the sixth.
  U32(7000), U32(2), U32(1), U32(0), U32(uint32_t(-1)), U32(1), U32(0);
  // The record begins: kind 0, then left 3, top 4, width 2 and height 1.
  U32(0), U32(3), U32(4), U32(2), U32(1);
  const double One = 1.0;
  uint64_t OneBits;
  // The bits of the double go through an integer so that they are written little-endian on every
  // host.
  std::memcpy(&OneBits, &One, 8);
  uint8_t O[8];
  IEPutLE64(O, OneBits);
  Bytes(O, 8);
  // The length is given because the string holds zero bytes, at which strlen would stop.
  Bytes("\x01\x00\x00\x00\x00", 5);
  U32(0), U32(0);
  // The name, as length and bytes, follows at once. The record measured for Fields in the damage
  // test below has one more byte before it, the mask default.
  U32(2), Bytes("bg", 2);
  U32(ie24RGB), U32(2), U32(1);
  B.push_back(0);
  const uint8_t Pixels[6] = {0, 0, 255, 255, 0, 0};  // blue, green, red order
  // compressBound gives only the upper limit for the buffer. compress2 replaces Len with the real
  // size, which is why the length is written after compressing and only Len bytes are added.
  uLongf Len = compressBound(6);
  std::vector<uint8_t> Z(Len);
  compress2(Z.data(), &Len, Pixels, 6, 9);
  U32(uint32_t(Len));
  Bytes(Z.data(), Len);
  return B;
}

TEST(LayersStream, AVersion7000StreamStillReads) {
  TIELayerList L;
  std::string Reason;
  ASSERT_TRUE(Load(Stream7000(), L, Reason)) << Reason;
  ASSERT_EQ(L.Count(), 1);
  TIEImageLayer* I = L.ImageLayer(0);
  ASSERT_NE(I, nullptr);
  EXPECT_EQ(I->Name, "bg");
  EXPECT_EQ(I->PosX, 3);
  EXPECT_EQ(I->PosY, 4);
  EXPECT_TRUE(Same(I->Bitmap().GetPixelRGB(0, 0), Red()));
  EXPECT_TRUE(Same(I->Bitmap().GetPixelRGB(1, 0), Blue()));
}

TEST(LayersStream, DamagedRecordsAreRefusedWithTheirReason) {
  TIELayerList One;
  WhiteBackground(One, 4, 3);
  One.Append(Corner(false));
  // Leaving layer 0 out makes the polyline the only record, so it starts right after the header.
  // Its empty name keeps Fields correct: a name would shift everything behind it.
  const std::vector<uint8_t> Good = Save(One, true);
  // The single record starts after the header (8 + 4 + 8 + 4 + 4 + 4 + 4).
  constexpr size_t Rec = 36;
  // Kind, 4 x i32, f64, 5 x u8, 2 x i32, u8 mask default, name.
  constexpr size_t Fields = Rec + 4 + 16 + 8 + 5 + 8 + 1 + 4;
  // Damage edits a copy of the good stream in place; Reason is a part of the message that the load
  // must give.
  struct TCase {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Damage;
    const char* Reason;
  };
  // Fields is 36 + 46 = 82, where the length of the field block stands. The block starts 4 bytes
  // later, and 20 bytes into it, at 106, is the number of points. Rec + 12 is the width, after
  // kind, left and top.
  const TCase Cases[] = {
      {"an unknown kind", [](std::vector<uint8_t>& B) { IEPutLE32(B.data() + Rec, 9); }, "kind 9"},
      {"a vector kind in a version 7001 stream",
       [](std::vector<uint8_t>& B) { IEPutLE32(B.data() + 8, 7001); }, "kind 3"},
      {"a later version", [](std::vector<uint8_t>& B) { IEPutLE32(B.data() + 8, 7003); }, "version 7003"},
      {"fields cut short", [](std::vector<uint8_t>& B) { B.resize(B.size() - 5); }, "ends inside layer 1"},
      {"a field block shorter than its fields", [](std::vector<uint8_t>& B) { IEPutLE32(B.data() + Fields, 20); },
       "cut short"},
      {"a point count past the data",
       [](std::vector<uint8_t>& B) { IEPutLE32(B.data() + Fields + 4 + 20, 0x7FFFFFFF); }, "cut short"},
      {"a side past the limits", [](std::vector<uint8_t>& B) { IEPutLE32(B.data() + Rec + 12, 0x7FFFFFFF); },
       "Layers"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    std::vector<uint8_t> B = Good;
    C.Damage(B);
    TIELayerList L;
    std::string Reason;
    EXPECT_FALSE(Load(B, L, Reason));
    EXPECT_NE(Reason.find(C.Reason), std::string::npos) << Reason;
    // A refused stream leaves no partly read layer behind in the list.
    EXPECT_EQ(L.Count(), 0);
  }
}

TEST(LayersStream, ShapeFieldsOutOfRangeAreRefused) {
  TIEShapeLayer S;
  std::vector<uint8_t> F;
  S.SaveFields(F);
  // The shape is the first field of the block, and 7 is no known shape. Calling LoadFields
  // directly tests this check without a stream around it.
  IEPutLE32(F.data(), 7);
  TIEByteReader R(F);
  std::string Reason;
  EXPECT_FALSE(S.LoadFields(R, Reason));
  EXPECT_NE(Reason.find("shape 7"), std::string::npos) << Reason;
}

// ---- documents ----

std::string FileText(const std::string& Path) {
  const std::vector<uint8_t> B = lmrtest::ReadFileBytes(Path);
  // Built from the iterators, so zero bytes inside a PDF do not cut the text short.
  return std::string(B.begin(), B.end());
}

TEST(LayersDocuments, PdfDrawsVectorLayersWithPathAndTextOperators) {
  lmrtest::TempDir Dir;
  TIELayerList L;
  WhiteBackground(L, 200, 120);
  auto* Bg = L.ImageLayer(0);
  Bg->Visible = false;  // the page shows the line alone: no image at all
  L.Append(Line(20, 100, 180, 20));
  TIOParams Par;
  // With a paper size of 0 the page takes the size of the visible layers, here 180 - 20 = 160 by
  // 100 - 20 = 80.
  Par.PDF_PaperWidth = Par.PDF_PaperHeight = 0;
  TIEPDFBuilder B;
  B.AddPageWithLayers(L, Par);
  const std::string Pdf = Dir.file("line.pdf");
  B.SaveToFile(Pdf, "", "", "", "", "", "", 0);
  const std::string Text = FileText(Pdf);
  EXPECT_EQ(Text.find("/Subtype /Image"), std::string::npos);
  // The path operators moveto and lineto. Finding them as text needs the page's content to be
  // stored uncompressed.
  EXPECT_NE(Text.find(" m "), std::string::npos);
  EXPECT_NE(Text.find(" l "), std::string::npos);
  // At 72 dpi one pixel is one PDF point, so page pixels can be compared with layer pixels. With
  // -singlefile the output is page.png, without a page number.
  lmrtest::RunToolOk("pdftoppm", {"-r", "72", "-png", "-singlefile", Pdf, Dir.file("page")});
  QImage Page(QString::fromStdString(Dir.file("page.png")));
  ASSERT_FALSE(Page.isNull());
  ASSERT_EQ(Page.size(), QSize(160, 80));  // the line's box; the page's origin at its left and top
  // The line rises from the bottom left to the top right.
  EXPECT_LT(Page.pixelColor(80, 40).red(), 100);
  EXPECT_GT(Page.pixelColor(80, 40).blue(), 200);
  // Both points are well off the line, which on the page runs from (0,80) to (160,0): it is at y =
  // 70 for x = 20 and at y = 10 for x = 140.
  EXPECT_EQ(Page.pixelColor(20, 20), QColor(Qt::white));
  EXPECT_EQ(Page.pixelColor(140, 60), QColor(Qt::white));

  TIELayerList T;
  EveryKind(T);
  T[4].Visible = true;
  TIEPDFBuilder B2;
  B2.AddPageWithLayers(T, Par);
  TMemoryStream S;
  B2.SaveToStream(S, "", "", "", "", "", "", 0);
  const std::string Doc((const char*)S.Memory(), size_t(S.Size()));
  // The text's first line in its own Tj, with ü and ß as the single bytes FC and DF. The literal
  // is split because a hex escape would otherwise take the following e as another digit.
  EXPECT_NE(Doc.find("(Gr\xFC\xDF" "e) Tj"), std::string::npos);
  // Bold Times New Roman is written as the standard font Times-Bold.
  EXPECT_NE(Doc.find("/BaseFont /Times-Bold"), std::string::npos);
  // The background is the only picture.
  size_t Images = 0;
  for (size_t p = Doc.find("/Subtype /Image"); p != std::string::npos; p = Doc.find("/Subtype /Image", p + 1)) ++Images;
  EXPECT_EQ(Images, 1u);
}

// Hollow shapes are closed paths in the PDF: pdftoppm shows every edge of
// the rectangle (the left one is the path's last), and the closing edge of
// a closed polyline without fill.
TEST(LayersDocuments, PdfHollowShapesShowEveryEdge) {
  lmrtest::TempDir Dir;
  TIELayerList L;
  WhiteBackground(L, 200, 120);
  L.ImageLayer(0)->Visible = false;
  L.Append(Rect(iesRectangle, kRed, 4, clNone));  // (10,10)-(50,40)
  auto Corner3 = Corner(true);                     // (10,10) (70,10) (70,50), back to (10,10)
  static_cast<TIEPolylineLayer&>(*Corner3).FillColor = clNone;
  // Moves the whole polyline, points included, to (110,10), (170,10) and (170,50), clear of the
  // rectangle.
  Corner3->PosX += 100;
  L.Append(std::move(Corner3));
  TIOParams Par;
  Par.PDF_PaperWidth = Par.PDF_PaperHeight = 0;
  TIEPDFBuilder B;
  B.AddPageWithLayers(L, Par);
  const std::string Pdf = Dir.file("hollow.pdf");
  B.SaveToFile(Pdf, "", "", "", "", "", "", 0);
  lmrtest::RunToolOk("pdftoppm", {"-r", "72", "-png", "-singlefile", Pdf, Dir.file("page")});
  QImage Page(QString::fromStdString(Dir.file("page.png")));
  ASSERT_FALSE(Page.isNull());
  // The union of both boxes: 170 - 10 = 160 by 50 - 10 = 40.
  ASSERT_EQ(Page.size(), QSize(160, 40));  // from (10,10) to the polyline's far corner
  const QPoint O(10, 10);                    // the page's origin in layer pixels
  const auto IsRed = [&](int x, int y) {
    const QColor C = Page.pixelColor(QPoint(x, y) - O);
    return C.red() > 200 && C.green() < 80 && C.blue() < 80;
  };
  const auto IsGreen = [&](int x, int y) {
    const QColor C = Page.pixelColor(QPoint(x, y) - O);
    // The limits on red and blue are what reject the white page, which is high in green as well.
    return C.green() > 100 && C.red() < 80 && C.blue() < 80;
  };
  // The border of 4 lies inside the box, so the left edge covers columns 10 to 13 and the right
  // one 46 to 49. Column 30 is in the hollow middle.
  for (int y : {15, 25, 35}) {
    EXPECT_TRUE(IsRed(12, y)) << "left edge at " << y;
    EXPECT_TRUE(IsRed(47, y)) << "right edge at " << y;
    EXPECT_EQ(Page.pixelColor(QPoint(30, y) - O), QColor(Qt::white)) << y;
  }
  for (int x : {15, 30, 45}) {
    EXPECT_TRUE(IsRed(x, 12)) << "top edge at " << x;
    EXPECT_TRUE(IsRed(x, 37)) << "bottom edge at " << x;
  }
  // The closing edge from (170,50) back to (110,10) passes (140,30).
  EXPECT_TRUE(IsGreen(140, 30));
  // At x = 125 the closing edge is at y = 10 + 15 * 40 / 60 = 20, so row 35 is below it, outside
  // the triangle.
  EXPECT_EQ(Page.pixelColor(QPoint(125, 35) - O), QColor(Qt::white));
}

TEST(LayersDocuments, SvgHasLineRectPolygonAndTextElements) {
  TDerorIrView View;
  TIELayerList& L = View.Layers();
  // The view's own bitmap serves as the white background under the layers appended below.
  View.IEBitmap().Allocate(200, 120, ie24RGB);
  View.IEBitmap().Fill(255);
  L.Append(Rect(iesRectangle, kRed, 4, clNone));
  L.Append(Line(15, 100, 90, 12));
  L.Append(Corner(true));
  auto T = std::make_unique<TIETextLayer>();
  T->PosX = 100, T->PosY = 40;
  T->SetWidth(90), T->SetHeight(50);
  T->Text = "a < b";
  L.Append(std::move(T));
  TMemoryStream S;
  std::atomic<bool> Ab{false};
  TProgressRec P = TProgressRec::Silent(&Ab);
  TIEBitmap Unused;
  WriteSvgStream("", &S, &View, Unused, ftPNG, P);
  ASSERT_FALSE(Ab.load()) << P.Reason;
  const std::string Svg((const char*)S.Memory(), size_t(S.Size()));
  // SVG centres a stroke on its outline. To keep the border of 4 inside the box, the rectangle is
  // moved in by 2 on each side: x = 10 + 2 = 12, width 40 - 4 = 36, height 30 - 4 = 26.
  EXPECT_NE(Svg.find("<rect x=\"12px\" y=\"12px\" width=\"36px\" height=\"26px\" stroke=\"#FF0000\" stroke-width=\"4px\""),
            std::string::npos)
      << Svg;
  // A line needs no such inset: its end points appear as they were set, with the colour in red,
  // green, blue order although kBlue is stored as 0xFF0000.
  EXPECT_NE(Svg.find("<line x1=\"15\" y1=\"100\" x2=\"90\" y2=\"12\" stroke=\"#0000FF\" stroke-width=\"3px\""),
            std::string::npos)
      << Svg;
  EXPECT_NE(Svg.find("<polygon"), std::string::npos) << Svg;
  // The less-than sign has to be escaped, or the text would open a tag and break the XML.
  EXPECT_NE(Svg.find(">a &lt; b<"), std::string::npos) << Svg;
  // The background is the only picture.
  EXPECT_EQ(Svg.find("<image"), Svg.rfind("<image"));
}

}  // namespace
