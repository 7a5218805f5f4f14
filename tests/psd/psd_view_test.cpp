// PSD layers in the image view: loading them (replace, append, an offset
// first layer) and saving the view's layers.
#include <gtest/gtest.h>

#include "derorirview.h"
#include "front/deroririo.h"
#include "psdtest.h"

using namespace psdtest;

namespace {

// A 4 x 3 document with two layers; the first at (Dx, Dy).
std::vector<uint8_t> TwoLayers(int Dx, int Dy) {
  THeader H{1, 3, 3, 4, 8, 3};
  TLayerSpec A, B;
  A.Top = Dy, A.Left = Dx, A.Bottom = Dy + 1, A.Right = Dx + 2;
  A.Name = "first";
  A.Chans = {RawChan(0, {10, 11}), RawChan(1, {20, 21}), RawChan(2, {30, 31})};
  B.Top = 2, B.Left = 3, B.Bottom = 3, B.Right = 4;
  B.Name = "second";
  B.Chans = {RawChan(0, {200}), RawChan(1, {201}), RawChan(2, {202})};
  return Document(H, RawMerged(std::vector<uint8_t>(36, 50)), {}, LayerSection({A, B}).B);
}

bool Load(TDerorIrView& V, const std::vector<uint8_t>& Doc) {
  TIEMemStream S(Doc.data(), int64_t(Doc.size()));
  return V.IO().LoadFromStreamPSD(S);
}

}  // namespace

TEST(PsdView, LayersReplaceAppendAndOffset) {
  TDerorIrView V;
  V.IOParams().PSD_LoadLayers = true;
  ASSERT_TRUE(Load(V, TwoLayers(0, 0))) << V.IO().LastError();
  ASSERT_EQ(V.LayersCount(), 2);
  // Layer 0 is the view's own image, which now holds the first layer.
  EXPECT_EQ(&V.Layers().ImageLayer(0)->Bitmap(), &V.IEBitmap());
  EXPECT_EQ(V.IEBitmap().Width(), 2);
  EXPECT_EQ(V.IEBitmap().GetPixelRGB(1, 0), IECreateRGB(11, 21, 31));
  EXPECT_EQ(V.Layers()[1].Name, "second");

  V.IOParams().PSD_ReplaceLayers = false;
  ASSERT_TRUE(Load(V, TwoLayers(0, 0)));
  EXPECT_EQ(V.LayersCount(), 4);

  V.IOParams().PSD_ReplaceLayers = true;
  ASSERT_TRUE(Load(V, TwoLayers(1, 1)));
  ASSERT_EQ(V.LayersCount(), 3);
  TIEImageLayer& Canvas = *V.Layers().ImageLayer(0);
  EXPECT_TRUE(Canvas.Locked);
  EXPECT_EQ(Canvas.Bitmap().Width(), 4);
  EXPECT_EQ(Canvas.Bitmap().Height(), 3);
  EXPECT_EQ(Canvas.Bitmap().AlphaChannel()->GetScanLine(1)[1], 0);
  EXPECT_EQ(V.Layers()[1].PosX, 1);
  // The view shows the layers merged, not only its own image.
  V.ImageChanged();
  const QImage Shown = V.DisplayedImage();
  ASSERT_EQ(Shown.width(), 4);
  EXPECT_EQ(QColor(Shown.pixel(3, 2)), QColor(200, 201, 202));
  EXPECT_EQ(QColor(Shown.pixel(2, 1)), QColor(11, 21, 31));
}

TEST(PsdView, SavingWritesTheViewsLayersAndTheirDrawing) {
  TDerorIrView V;
  V.IOParams().PSD_LoadLayers = true;
  ASSERT_TRUE(Load(V, TwoLayers(1, 1)));
  TMemoryStream Out;
  V.IO().SaveToStreamPSD(Out);
  ASSERT_FALSE(V.IO().Aborting()) << V.IO().LastError();
  TRead R;
  ReadPsd(Out.Bytes(), R, true);
  ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
  EXPECT_EQ(R.Layers.Count(), 3);
  // The merged image alone (with layers asked for, the reader skips it).
  ReadPsd(Out.Bytes(), R, false);
  ASSERT_EQ(R.Bitmap.Width(), 4);
  EXPECT_EQ(R.Bitmap.GetPixelRGB(2, 1), IECreateRGB(11, 21, 31));
  EXPECT_EQ(R.Bitmap.GetPixelRGB(3, 2), IECreateRGB(200, 201, 202));
  EXPECT_EQ(R.Bitmap.AlphaChannel()->GetScanLine(0)[0], 0);  // the canvas is transparent there
}
