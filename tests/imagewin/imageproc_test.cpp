// The image processor's edits and undo history, and the panorama renderer.
#include <gtest/gtest.h>

#include <QObject>

#include <cmath>

#include "derorirproc.h"
#include "derorirview.h"
#include "ieequirect.h"
#include "rtlexcept.h"

namespace {

// W x H, pixel (x, y) = blue x, green y, red 7.
void Gradient(TIEBitmap& B, int W, int H) {
  B.Allocate(W, H, ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* p = B.GetScanLine(y) + x * 3;
      p[0] = (uint8_t)x, p[1] = (uint8_t)y, p[2] = 7;
    }
}

TRGB At(const TIEBitmap& B, int x, int y) { return B.GetPixelRGB(x, y); }

}  // namespace

TEST(TDerorIrProcTest, EditsTurnTheImageAndUndoRestoresEachStepInOrder) {
  TIEBitmap B;
  Gradient(B, 4, 3);
  TDerorIrProc P(&B);
  P.SetUndoLimit(5);
  P.Rotate(90);  // counter-clockwise: the top right corner comes to the top left
  ASSERT_EQ(B.Width(), 3);
  EXPECT_EQ(At(B, 0, 0).b, 3);
  EXPECT_EQ(At(B, 0, 0).g, 0);
  P.Flip(fdHorizontal);
  EXPECT_EQ(P.UndoCount(), 2);
  EXPECT_EQ(P.UndoCaptions(0), "Flip");
  EXPECT_EQ(P.UndoCaptions(1), "Rotate");
  EXPECT_EQ(P.UndoCaptions(2), "");
  P.Undo();
  EXPECT_EQ(At(B, 0, 0).b, 3);
  P.Undo();
  ASSERT_EQ(B.Width(), 4);
  EXPECT_EQ(At(B, 1, 2).b, 1);
  EXPECT_EQ(At(B, 1, 2).g, 2);
  EXPECT_FALSE(P.CanUndo());
  P.Undo();  // nothing left: no change
  EXPECT_EQ(B.Width(), 4);
  EXPECT_THROW(P.Rotate(45), EIEException);
  EXPECT_EQ(B.Width(), 4);
}

TEST(TDerorIrProcTest, HistoryKeepsTheNewestStepsUpToTheLimitAndNoneWithoutAutoUndo) {
  TIEBitmap B;
  Gradient(B, 2, 2);
  TDerorIrProc P(&B);
  P.SetUndoLimit(5);
  for (int i = 0; i < 7; ++i) P.Flip(i % 2 ? fdVertical : fdHorizontal);
  EXPECT_EQ(P.UndoCount(), 5);
  P.AutoUndo = false;
  P.Flip(fdVertical);
  EXPECT_EQ(P.UndoCount(), 5);
  P.SetUndoLimit(2);
  EXPECT_EQ(P.UndoCount(), 2);
}

TEST(TDerorIrProcTest, RedEyesAreRemovedInsideTheRectangleOnly) {
  TIEBitmap B;
  B.Allocate(4, 1, ie24RGB);
  const uint8_t Px[4][3] = {{20, 30, 220}, {20, 30, 220}, {200, 200, 210}, {20, 30, 220}};  // BGR
  for (int x = 0; x < 4; ++x)
    for (int k = 0; k < 3; ++k) B.GetScanLine(0)[x * 3 + k] = Px[x][k];
  TDerorIrProc P(&B);
  P.SetUndoLimit(1);
  P.RemoveRedEyes(1, 0, 3, 1);
  EXPECT_EQ(At(B, 0, 0).r, 220);  // outside
  EXPECT_EQ(At(B, 1, 0).r, 25);   // red pupil: mean of green and blue
  EXPECT_EQ(At(B, 2, 0).r, 210);  // white: red does not dominate
  EXPECT_EQ(At(B, 3, 0).r, 220);  // right edge excluded
  EXPECT_TRUE(P.CanUndo());
}

// A 2 x 2 equirectangular image: the left half (west) and the right half
// (east) differ, and so do the upper (sky) and lower halves.
TEST(TIEEquirectangularRendererTest, HeadingWrapsAndPitchRunsFromDownToUp) {
  TIEBitmap Src;
  Src.Allocate(64, 32, ie24RGB);
  const TRGB Colors[2][2] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 0}}};  // [lower][east]
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      const TRGB C = Colors[y >= 16][x >= 32];
      uint8_t* p = Src.GetScanLine(y) + x * 3;
      p[0] = C.b, p[1] = C.g, p[2] = C.r;
    }
  TIEEquirectangularRenderer R(Src);
  TIEBitmap Out;
  struct TCase {
    double Heading, Pitch;
    bool Lower, East;
  };
  const TCase Cases[] = {
      {-90, 120, false, false}, {90, 120, false, true},  {270, 120, false, false}, {-270, 60, true, true},
      {450, 60, true, true},    {-90, 0, true, true},    {90, 180, false, true},
  };
  for (TIERenderQuality Q : {ierqLow, ierqHigh}) {
    R.m_quality = Q;
    for (const TCase& C : Cases) {
      R.m_cam_heading = C.Heading;
      R.m_cam_pitch = C.Pitch;
      R.Render(Out, 40, 30);
      ASSERT_EQ(Out.Width(), 40);
      const TRGB Want = Colors[C.Lower][C.East];
      // The pole rows mix both halves of a row; look a little off centre.
      const TRGB Got = At(Out, 20, C.Pitch == 0 || C.Pitch == 180 ? 20 : 15);
      EXPECT_EQ(Got, Want) << "heading " << C.Heading << " pitch " << C.Pitch << " quality " << Q;
    }
  }
}

TEST(TDerorIrViewTest, ZoomStaysWithinItsLimitsAndAutoShrinkFitsLargeImagesOnly) {
  TDerorIrView V;
  V.resize(200, 100);
  V.IEBitmap().Allocate(400, 100, ie24RGB);
  V.AutoShrink = true;
  V.NewImage();
  EXPECT_DOUBLE_EQ(V.Zoom(), 50);
  V.IEBitmap().Allocate(20, 10, ie24RGB);
  V.NewImage();
  EXPECT_DOUBLE_EQ(V.Zoom(), 100);  // small images are not enlarged
  const std::pair<double, double> Cases[] = {{1, 2}, {2, 2}, {350.5, 350.5}, {1200, 1200}, {5000, 1200}};
  for (auto [Asked, Got] : Cases) {
    V.SetZoom(Asked);
    EXPECT_DOUBLE_EQ(V.Zoom(), Got) << Asked;
  }
  V.SetZoom(std::nan(""));
  EXPECT_DOUBLE_EQ(V.Zoom(), 1200);
}

TEST(TDerorIrViewTest, ImageChangeIsRaisedForNewImagesOnlyAndTheSelectionIsClipped) {
  TDerorIrView V;
  V.resize(100, 100);
  int Changes = 0;
  QObject::connect(&V, &TDerorIrView::ImageChangeEvent, [&] { ++Changes; });
  V.IEBitmap().Allocate(50, 40, ie24RGB);
  V.NewImage();
  EXPECT_EQ(Changes, 1);
  V.ImageChanged();  // a repaint after an edit
  V.SetZoom(300);
  V.repaint();
  EXPECT_EQ(Changes, 1);
  V.Select(QRect(-5, 30, 100, 100));
  EXPECT_EQ(V.SelectionRect(), QRect(0, 30, 50, 10));
  V.Deselect();
  EXPECT_FALSE(V.Selected());
}
