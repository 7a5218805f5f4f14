// The component's PSD load without a view (a file without merged image
// composed, a single layer's transparency), the render operations and the
// drawing of layers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "front/deroririo.h"
#include "record/iefiletypes.h"
#include "psdtest.h"

using namespace psdtest;

namespace {

TChan Plane(int ID, std::initializer_list<uint8_t> V) { return RawChan(ID, std::vector<uint8_t>(V)); }

std::vector<uint8_t> VersionInfo(bool Merged) {
  TBytes v;
  v.U32(1).U8(Merged ? 1 : 0).U32(0).U32(0).U32(1);
  return Resource(1057, v.B).B;
}

}  // namespace

TEST(PsdFront, FileWithoutMergedImageIsComposedAtTheDocumentSize) {
  // 3 x 2 document; a grey layer of 2 x 1 at the corner and a half
  // transparent red pixel at (1, 0) multiplied over it.
  THeader H{1, 3, 2, 3, 8, 3};
  TLayerSpec A, B;
  A.Bottom = 1, A.Right = 2;
  A.Chans = {Plane(0, {100, 100}), Plane(1, {100, 100}), Plane(2, {100, 100})};
  B.Left = 1, B.Bottom = 1, B.Right = 2;
  B.Key = "mul ";
  B.Chans = {Plane(-1, {128}), Plane(0, {255}), Plane(1, {0}), Plane(2, {0})};
  const auto Doc = Document(H, RawMerged(std::vector<uint8_t>(18, 255)), VersionInfo(false), LayerSection({A, B}).B);
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  TIEMemStream S(Doc.data(), int64_t(Doc.size()));
  ASSERT_TRUE(IO.LoadFromStreamPSD(S)) << IO.LastError();
  ASSERT_EQ(Target.Width(), 3);
  ASSERT_EQ(Target.Height(), 2);
  EXPECT_EQ(Target.GetPixelRGB(0, 0), IECreateRGB(100, 100, 100));
  // Multiply over an opaque grey at alpha 128/255: 100 + a * (mul - 100).
  const double a = 128 / 255.0;
  EXPECT_EQ(Target.GetPixelRGB(1, 0), IECreateRGB(uint8_t(std::lround(100 * (1 - a) + 100 * a)),
                                                  uint8_t(std::lround(100 * (1 - a))),
                                                  uint8_t(std::lround(100 * (1 - a)))));
  EXPECT_EQ(Target.AlphaChannel()->GetScanLine(0)[0], 255);
  EXPECT_EQ(Target.AlphaChannel()->GetScanLine(0)[2], 0);  // no layer covers it
  EXPECT_EQ(Target.AlphaChannel()->GetScanLine(1)[0], 0);
  EXPECT_EQ(IO.Params().FileType, ftPSD);
}

TEST(PsdFront, SingleLayerGivesItsTransparencyAtItsPlace) {
  THeader H{1, 3, 3, 4, 8, 3};
  TLayerSpec L;
  L.Top = 1, L.Left = 1, L.Bottom = 2, L.Right = 3;
  L.Chans = {Plane(-1, {255, 60}), Plane(0, {1, 2}), Plane(1, {1, 2}), Plane(2, {1, 2})};
  const auto Doc = Document(H, RawMerged(std::vector<uint8_t>(36, 9)), {}, LayerSection({L}).B);
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  TIEMemStream S(Doc.data(), int64_t(Doc.size()));
  ASSERT_TRUE(IO.LoadFromStreamPSD(S)) << IO.LastError();
  ASSERT_TRUE(Target.HasAlphaChannel());
  TIEBitmap& A = *Target.AlphaChannel();
  EXPECT_EQ(A.GetScanLine(0)[1], 0);
  EXPECT_EQ(A.GetScanLine(1)[0], 0);
  EXPECT_EQ(A.GetScanLine(1)[1], 255);
  EXPECT_EQ(A.GetScanLine(1)[2], 60);
  EXPECT_EQ(A.GetScanLine(1)[3], 0);
  EXPECT_EQ(Target.GetPixelRGB(0, 0), IECreateRGB(9, 9, 9));  // the merged image
}

TEST(PsdFront, BrokenFileFailsWithTheReadersReason) {
  std::vector<uint8_t> Bad = {'8', 'B', 'P', 'S', 0, 9};
  Bad.resize(40);
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  TIEMemStream S(Bad.data(), int64_t(Bad.size()));
  EXPECT_FALSE(IO.LoadFromStreamPSD(S));
  EXPECT_NE(IO.LastError().find("PSD: the header is not"), std::string::npos) << IO.LastError();
}

// Each operation on one channel value pair, computed by hand (values
// 0..255, below then over).
TEST(PsdFront, RenderOperations) {
  struct TRow {
    TIERenderOperation Op;
    uint8_t Below, Over, Expect;
  };
  const TRow Rows[] = {
      {ielNormal, 100, 200, 200},
      {ielSub, 100, 200, 100},           // |b - s|
      {ielMul, 102, 51, 20},             // 0.4 * 0.2 = 0.08
      {ielScreen, 102, 51, 133},         // 0.4 + 0.2 - 0.08 = 0.52
      {ielMAX, 100, 200, 200},
      {ielMIN, 100, 200, 100},
      {ielExclusion, 102, 51, 112},      // 0.6 - 0.16 = 0.44
      {ielOverlay, 51, 102, 41},         // 2 * 0.2 * 0.4 = 0.16
      {ielHardLight, 102, 51, 41},
      {ielColorEdge, 102, 153, 255},     // 0.4 / 0.4 = 1
      {ielColorBurn, 153, 102, 0},       // 1 - 0.6 / 0.4 -> 0
      {ielStamp, 102, 153, 153},         // 0.4 + 2 * 0.6 - 1 = 0.6
      {ielEat, 200, 51, 102},            // s <= 0.5: min(b, 2s) = 0.4
      {ielGlow, 102, 204, 255},          // dodge(0.4, 2 * (0.8 - 0.5)) = 0.4 / 0.4 = 1
      {ielGlow, 153, 51, 0},             // burn(0.6, 0.4) = 1 - 0.4 / 0.4 = 0
      {ielXFader, 102, 128, 102},
      {ielDiv, 51, 102, 128},            // 0.2 / 0.4 = 0.5
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Op);
    const TRGB c = IEBlendColors(R.Op, IECreateRGB(R.Below, R.Below, R.Below), IECreateRGB(R.Over, R.Over, R.Over));
    EXPECT_NEAR(c.r, R.Expect, 1);
  }
  // Luminosity keeps the colour below with the brightness above.
  const TRGB L = IEBlendColors(ielLuminosity, IECreateRGB(255, 0, 0), IECreateRGB(128, 128, 128));
  EXPECT_GT(L.r, L.g);
  EXPECT_NEAR(0.3 * L.r + 0.59 * L.g + 0.11 * L.b, 128, 2);
}

TEST(PsdFront, DrawingLayersWithOpacityMaskAndVisibility) {
  TIELayerList List;
  TIEImageLayer& Bg = List.AppendImageLayer();
  Bg.Bitmap().Allocate(3, 1, ie24RGB);
  Bg.Bitmap().FillRect(0, 0, 2, 0, 0x646464);  // grey 100
  TIEImageLayer& Top = List.AppendImageLayer();
  Top.Bitmap().Allocate(2, 1, ie24RGB);
  Top.Bitmap().FillRect(0, 0, 1, 0, 0xC8C8C8);  // grey 200
  Top.PosX = 1;
  Top.Opacity = 0.5;
  TIEImageLayer& Mask = List.AppendImageLayer();
  Mask.IsMask = true;
  Mask.PosX = 2;
  Mask.Bitmap().Allocate(1, 1, ie8g);
  Mask.Bitmap().Fill(255);
  TIEImageLayer& Hidden = List.AppendImageLayer();
  Hidden.Bitmap().Allocate(3, 1, ie24RGB);
  Hidden.Visible = false;
  TIEBitmap Out;
  LayersDrawTo(List, Out);
  ASSERT_EQ(Out.Width(), 3);
  EXPECT_EQ(Out.GetPixelRGB(0, 0).r, 100);
  EXPECT_EQ(Out.GetPixelRGB(1, 0).r, 100);  // outside the mask: hidden
  EXPECT_EQ(Out.GetPixelRGB(2, 0).r, 150);  // half of 200 over 100
  EXPECT_TRUE(Out.AlphaChannel()->Full);
  LayersMergeAll(List);
  EXPECT_EQ(List.Count(), 1);
  EXPECT_EQ(List.ImageLayer(0)->Bitmap().GetPixelRGB(2, 0).r, 150);
}

// A mask covering only the middle pixel, 0 there: its default colour
// decides whether the layer shows beside the rectangle. Composed from a file
// without merged image, so the layers' drawing makes the picture.
TEST(PsdFront, MaskDefaultColourOutsideItsRectangle) {
  for (int Default : {0, 255}) {
    SCOPED_TRACE(Default);
    THeader H{1, 3, 1, 3, 8, 3};
    TLayerSpec Bg, Top;
    Bg.Bottom = 1, Bg.Right = 3;
    Bg.Chans = {Plane(0, {100, 100, 100}), Plane(1, {100, 100, 100}), Plane(2, {100, 100, 100})};
    Top.Bottom = 1, Top.Right = 3;
    Top.HasMask = true;
    Top.MTop = 0, Top.MLeft = 1, Top.MBottom = 1, Top.MRight = 2;
    Top.MDefault = Default;
    Top.Chans = {Plane(0, {200, 200, 200}), Plane(1, {200, 200, 200}), Plane(2, {200, 200, 200}), Plane(-2, {0})};
    const auto Doc =
        Document(H, RawMerged(std::vector<uint8_t>(9, 255)), VersionInfo(false), LayerSection({Bg, Top}).B);
    TIEBitmap Target;
    TDerorIrIO IO(&Target);
    TIEMemStream S(Doc.data(), int64_t(Doc.size()));
    ASSERT_TRUE(IO.LoadFromStreamPSD(S)) << IO.LastError();
    ASSERT_EQ(Target.Width(), 3);
    const uint8_t Beside = Default == 255 ? 200 : 100;
    EXPECT_EQ(Target.GetPixelRGB(0, 0).r, Beside);
    EXPECT_EQ(Target.GetPixelRGB(1, 0).r, 100);
    EXPECT_EQ(Target.GetPixelRGB(2, 0).r, Beside);
  }
}

TEST(PsdFront, LayersAskedForWithoutViewAreComposed) {
  // With PSD_LoadLayers and no view to take the layers, the reader skips the
  // merged image; the component composes the layers instead of leaving an
  // empty image.
  THeader H{1, 3, 2, 3, 8, 3};
  TLayerSpec A, B;
  A.Bottom = 2, A.Right = 3;
  A.Chans = {Plane(0, {1, 2, 3, 4, 5, 6}), Plane(1, {1, 2, 3, 4, 5, 6}), Plane(2, {1, 2, 3, 4, 5, 6})};
  B.Left = 2, B.Top = 1, B.Bottom = 2, B.Right = 3;
  B.Chans = {Plane(0, {90}), Plane(1, {91}), Plane(2, {92})};
  const auto Doc = Document(H, RawMerged(std::vector<uint8_t>(18, 255)), {}, LayerSection({A, B}).B);
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  IO.Params().PSD_LoadLayers = true;
  TIEMemStream S(Doc.data(), int64_t(Doc.size()));
  ASSERT_TRUE(IO.LoadFromStreamPSD(S)) << IO.LastError();
  ASSERT_EQ(Target.Width(), 3);
  EXPECT_EQ(Target.GetPixelRGB(1, 0), IECreateRGB(2, 2, 2));
  EXPECT_EQ(Target.GetPixelRGB(2, 1), IECreateRGB(90, 91, 92));
}

TEST(PsdFront, PackedRowsTooLongForPsdNeedPsb) {
  // A noise row of 65400 bytes packs to more than the 16-bit row table of a
  // PSD holds; the writer fails instead of storing a wrapped length.
  TIEBitmap B;
  ASSERT_TRUE(B.Allocate(65400, 1, ie8g));
  for (int x = 0; x < 65400; ++x) B.GetScanLine(0)[x] = uint8_t(x * 7 + (x >> 8));
  TIOParams P;
  TOutcome Out;
  WritePsd(B, P, nullptr, &Out);
  EXPECT_FALSE(Out.Ok);
  EXPECT_NE(Out.Reason.find("save as PSB"), std::string::npos) << Out.Reason;
  P.PSD_LargeDocumentFormat = true;
  const auto Bytes = WritePsd(B, P);
  TRead R;
  ReadPsd(Bytes, R);
  ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
  EXPECT_EQ(std::memcmp(R.Bitmap.GetScanLine(0), B.GetScanLine(0), 65400), 0);
}

// A view keeps its pixel block between loads: a damaged file loaded into a
// bitmap that still holds the last picture fails with its reason instead of
// handing that picture back as its own (cut before the merged image, with
// and without its layers asked for).
TEST(PsdFront, CutFileDoesNotPassOffTheLastPicture) {
  THeader H{1, 3, 2, 3, 8, 3};
  const auto Doc = Document(H, RawMerged(std::vector<uint8_t>(18, 255)));
  const std::vector<uint8_t> Cut(Doc.begin(), Doc.begin() + 30);
  for (const bool Layers : {false, true}) {
    SCOPED_TRACE(Layers ? "layers asked for" : "merged image");
    TIEBitmap Target;
    ASSERT_TRUE(Target.Allocate(5, 4, ie24RGB));
    Target.Fill(77.0);
    TDerorIrIO IO(&Target);
    IO.Params().PSD_LoadLayers = Layers;
    TIEMemStream S(Cut.data(), int64_t(Cut.size()));
    EXPECT_FALSE(IO.LoadFromStreamPSD(S));
    EXPECT_EQ(IO.LastError().rfind("PSD: ", 0), 0u) << IO.LastError();
  }
}
