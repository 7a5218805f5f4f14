// The image flow without a window: where images stand and which one a point
// hits, the transition on an injected clock, clamped settings, the scroll
// bar, the drawing, and the image list's listing and loading.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "ieflow.h"
#include "ieimagelist.h"
#include "front/iethumbload.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// Images of given sizes, one colour each (0x00BBGGRR); size 0 x 0: empty.
struct TImages {
  // Held by pointer, so the bitmap addresses handed to a flow stay valid when the vector grows.
  std::vector<std::unique_ptr<TIEBitmap>> Images;
  void Add(int W, int H, int32_t Color = 0x0000FF) {
    auto B = std::make_unique<TIEBitmap>();
    if (W > 0 && H > 0) {
      B->Allocate(W, H, ie24RGB);
      // The far corner is inclusive, hence W - 1 and H - 1.
      B->FillRect(0, 0, W - 1, H - 1, Color);
    }
    Images.push_back(std::move(B));
  }
  // Hands the flow a callback that fetches image i and its caption on demand. The callback keeps
  // this object's address and does not check the index, so the flow may ask just for 0 to count -
  // 1 and not after this object is gone. Images added later need another Attach or SetImageCount.
  void Attach(TIEAnimation& A) {
    A.SetupEvents(
        [this](int i, std::string& Text) {
          Text = "image" + std::to_string(i);
          return Images[(size_t)i].get();
        },
        {}, {});
    A.SetImageCount((int)Images.size());
  }
};

std::unique_ptr<TIEAnimation> MakeFlow(bool Horizontal) {
  if (Horizontal) return std::make_unique<TIEHorizontalFlow>();
  return std::make_unique<TIECircularFlow>();
}

// A turned image is a general quadrilateral, so tests take the upright rectangle around its four
// corners to get sizes and centres.
QRectF Bounds(const TIEAnimationItem& I) {
  return QPolygonF({I.Quad[0], I.Quad[1], I.Quad[2], I.Quad[3]}).boundingRect();
}

// Cuts the coordinates down to whole pixels; the caller keeps P inside the bitmap.
TRGB Pixel(const TIEBitmap& B, QPointF P) { return B.GetPixelRGB(int(P.x()), int(P.y())); }

TEST(FlowLayout, CurrentImageInFrontAtItsFittedSizeAndNeighboursBesideIt) {
  const struct {
    bool Horizontal;
    // The scale is the smaller of the two ratios. In the 400 x 480 box that is 400 / 400 = 1; in
    // the 240 x 240 box it is 240 / 400 = 0.6, giving 240 x 180.
    double Width, Height;  // the current 400 x 300 image fitted into its box
  } Cases[] = {
      {true, 400, 300},   // box 40 % of 1000 x 80 % of 600: 400 x 480
      {false, 240, 180},  // box 40 % of 600 square
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Horizontal ? "horizontal" : "circular");
    auto A = MakeFlow(C.Horizontal);
    TImages Im;
    for (int i = 0; i < 5; ++i) Im.Add(400, 300);
    Im.Attach(*A);
    A->SetViewSize(1000, 600);
    // Without a duration the flow jumps, so Items gives the places at rest and not those at the
    // start of a transition.
    A->SetAnimationDuration(0);
    A->SetCurrentImage(2);
    const std::vector<TIEAnimationItem> Items = A->Items();
    ASSERT_FALSE(Items.empty());
    EXPECT_EQ(Items.back().Index, 2);  // drawn last: on top
    const QRectF R = Bounds(Items.back());
    EXPECT_NEAR(R.width(), C.Width, 0.01);
    EXPECT_NEAR(R.height(), C.Height, 0.01);
    EXPECT_NEAR(R.center().x(), 500, 0.01);
    EXPECT_LE(R.bottom(), 600);
    const int Mid = int(R.center().y());
    EXPECT_EQ(A->FindImageAt(500, Mid), 2);
    // 60 pixels beyond the edges of the current image a neighbour must be hit: higher indices
    // stand to the right, lower ones to the left. The corner at 2, 2 is free and gives -1.
    EXPECT_EQ(A->FindImageAt(int(R.right()) + 60, Mid), 3);
    EXPECT_EQ(A->FindImageAt(int(R.left()) - 60, Mid), 1);
    EXPECT_EQ(A->FindImageAt(2, 2), -1);
    // Every image is placed once.
    EXPECT_EQ(Items.size(), 5u);
  }
}

TEST(FlowTiming, TransitionRunsOnTheInjectedClock) {
  int64_t Now = 1000;
  TIEHorizontalFlow A;
  // The clock reads Now by reference, so adding to the variable moves time on without waiting.
  A.SetClock([&] { return Now; });
  TImages Im;
  for (int i = 0; i < 5; ++i) Im.Add(40, 30);
  Im.Attach(A);
  A.SetViewSize(200, 150);
  TIEBitmap Target(200, 150, ie32RGB);
  A.Display(Target);
  EXPECT_FALSE(A.NeedRedraw());
  A.SetCurrentImage(4);
  // Setting a target moves nothing by itself; the position changes as the clock does.
  EXPECT_EQ(A.Position(), 0);
  EXPECT_TRUE(A.NeedRedraw());
  Now += 400;  // half the default 800 ms: more than half the way
  // Even motion would stand at exactly 4 * 400 / 800 = 2, so this holds just for a motion that is
  // faster at the start.
  EXPECT_GT(A.Position(), 2);
  EXPECT_LT(A.Position(), 4);
  A.Display(Target);
  EXPECT_TRUE(A.NeedRedraw());  // still moving
  Now += 400;
  EXPECT_EQ(A.Position(), 4);
  // Arriving is not enough to end the redraws: the final position has to be drawn once before the
  // flow reports that it is at rest.
  A.Display(Target);
  EXPECT_FALSE(A.NeedRedraw());
  Now += 5000;
  EXPECT_FALSE(A.NeedRedraw());
  // A new target mid-way goes on from where the flow is.
  A.SetCurrentImage(0);
  Now += 100;
  const double Mid = A.Position();
  EXPECT_GT(Mid, 0);
  EXPECT_LT(Mid, 4);
  A.SetCurrentImage(2);
  // The clock has not moved since Mid was read, so exact equality is right: the new transition
  // starts at the current place without a jump.
  EXPECT_EQ(A.Position(), Mid);
  // Duration 0 jumps.
  A.SetAnimationDuration(0);
  A.SetCurrentImage(4);
  EXPECT_EQ(A.Position(), 4);
}

TEST(FlowSettings, CurrentImageAndSettingsStayInTheirRanges) {
  TIECircularFlow A;
  TImages Im;
  for (int i = 0; i < 5; ++i) Im.Add(40, 30);
  Im.Attach(A);
  // Five images allow 0 to 4. The last row matters beyond itself, since it leaves 4 as the current
  // image for the shrinking below.
  const struct {
    int Set, Expected;
  } Keys[] = {{-3, 0}, {9, 4}, {3, 3}, {5, 4}};
  for (const auto& K : Keys) {
    A.SetCurrentImage(K.Set);
    EXPECT_EQ(A.CurrentImage(), K.Expected) << K.Set;
  }
  A.SetImageCount(2);
  // Shrinking to two images pulls the current one from 4 back to 1. With no images it rests at 0,
  // not -1, so code using it as an index must look at the count first.
  EXPECT_EQ(A.CurrentImage(), 1);
  A.SetImageCount(0);
  A.SetCurrentImage(3);
  EXPECT_EQ(A.CurrentImage(), 0);

  const double NaN = std::numeric_limits<double>::quiet_NaN();
  TIEHorizontalFlow H;
  // The setters bring a value into range instead of refusing it. The low end of the shadow values
  // is -1, not 0. Not-a-number needs its own treatment, as its comparisons are false and an
  // ordinary clamp would let it through; the zoom becomes 1.
  H.SetDepth(-5), H.SetAnimationDuration(-1), H.SetShadowAlphaMin(-9), H.SetShadowAlphaMax(300);
  H.SetRotateAngle(90), H.SetImagesZoom(0), H.SetCurrentImageZoom(NaN), H.SetImagesHorizontalPercentage(0);
  H.SetImagesVerticalPercentage(500), H.SetHorizontalDistance(-1);
  A.SetVisibleImages(0), A.SetImagesSizePercentage(0), A.SetImagesZoom(99), A.SetEllipseAngle(1000);
  const struct {
    double Got, Expected;
  } Ranges[] = {{double(H.Depth()), 0},
                {double(H.AnimationDuration()), 0},
                {double(H.ShadowAlphaMin()), -1},
                {double(H.ShadowAlphaMax()), 255},
                {double(H.RotateAngle()), 80},
                {H.ImagesZoom(), 0.01},
                {H.CurrentImageZoom(), 1},
                {double(H.ImagesHorizontalPercentage()), 1},
                {double(H.ImagesVerticalPercentage()), 100},
                {double(H.HorizontalDistance()), 0},
                {double(A.VisibleImages()), 1},
                {double(A.ImagesSizePercentage()), 1},
                {A.ImagesZoom(), 5},
                {double(A.EllipseAngle()), 360}};
  for (size_t i = 0; i < std::size(Ranges); ++i) EXPECT_EQ(Ranges[i].Got, Ranges[i].Expected) << "row " << i;
}

// The settings at the ends of their ranges, on views down to nothing: every
// corner is a number, and drawing and hit tests run through.
TEST(FlowSettings, ExtremeSettingsGiveFinitePlacesAndDraw) {
  const struct {
    // Angle serves as the rotation in one flow and the ellipse angle in the other. Distance is
    // used by the horizontal flow alone, Visible by the circular one.
    int Depth, Angle, Percent, Distance, Visible, ViewW, ViewH;
    double Zoom;
  } Cases[] = {
      {1000, 80, 100, 0, 1, 1000, 600, 5},    {0, -80, 1, 2000, 100, 1000, 600, 0.01},
      {1000, 80, 1, 0, 2, 0, 0, 0.01},        {500, 40, 40, 80, 15, 1, 1, 1},
      {1000, -80, 100, 0, 1, 3000, 20, 5},
  };
  for (bool Horizontal : {true, false})
    for (const auto& C : Cases) {
      auto A = MakeFlow(Horizontal);
      TImages Im;
      // Extreme proportions and an image of size 0 x 0 put the fitting to the test, where a
      // division by a width or height of zero would give places that are not finite.
      Im.Add(4000, 1);
      Im.Add(1, 4000);
      Im.Add(0, 0);
      Im.Add(30, 20);
      Im.Attach(*A);
      A->SetDepth(C.Depth);
      A->SetViewSize(C.ViewW, C.ViewH);
      A->SetAnimationDuration(0);
      A->SetCurrentImage(1);
      // Depth, view size and duration are set through the base class; the remaining settings exist
      // on the concrete flows, hence the casts. They are changed after the current image was set,
      // so the layout has to follow later changes too.
      if (auto* H = dynamic_cast<TIEHorizontalFlow*>(A.get())) {
        H->SetRotateAngle(C.Angle), H->SetImagesHorizontalPercentage(C.Percent);
        H->SetImagesVerticalPercentage(C.Percent), H->SetHorizontalDistance(C.Distance);
        H->SetImagesZoom(C.Zoom), H->SetCurrentImageZoom(C.Zoom);
      } else if (auto* R = dynamic_cast<TIECircularFlow*>(A.get())) {
        R->SetVisibleImages(C.Visible), R->SetImagesSizePercentage(C.Percent), R->SetEllipseAngle(C.Angle);
        R->SetImagesZoom(C.Zoom), R->SetCurrentImageZoom(C.Zoom);
      }
      for (const TIEAnimationItem& I : A->Items())
        for (const QPointF& P : I.Quad) EXPECT_TRUE(std::isfinite(P.x()) && std::isfinite(P.y()));
      TIEBitmap Target(64, 48, ie32RGB);
      A->Display(Target);
      A->FindImageAt(C.ViewW / 2, C.ViewH / 2);
      A->MoveScrollbarSliderTo(C.ViewW);
    }
}

TEST(FlowScrollbar, SliderPositionsMapToImages) {
  const struct {
    // Two images have no exact middle; the tie goes to the second one.
    int n, Middle;  // image count, the image at the bar's middle
  } Cases[] = {{1, 0}, {2, 1}, {5, 2}};
  for (const auto [n, Middle] : Cases) {
    SCOPED_TRACE(n);
    TIEHorizontalFlow A;
    TImages Im;
    for (int i = 0; i < n; ++i) Im.Add(40, 30);
    Im.Attach(A);
    A.SetViewSize(800, 600);
    A.SetAnimationDuration(0);
    const QRectF Bar = A.ScrollbarRect();
    ASSERT_FALSE(Bar.isEmpty());
    // Positions beyond either end of the bar count as the end, so a drag may leave the bar.
    A.MoveScrollbarSliderTo(int(Bar.right()) + 50);
    EXPECT_EQ(A.CurrentImage(), n - 1);
    // Read after the move, because the slider stands where the current image puts it.
    const QPointF S = A.ScrollbarSliderRect().center();
    EXPECT_TRUE(A.IsInsideScrollbarSlider(int(S.x()), int(S.y())));
    EXPECT_TRUE(A.IsInsideScrollbar(int(Bar.left()) + 1, int(S.y())));
    A.MoveScrollbarSliderTo(int(Bar.left()) - 50);
    EXPECT_EQ(A.CurrentImage(), 0);
    A.MoveScrollbarSliderTo(int(Bar.center().x()));
    EXPECT_EQ(A.CurrentImage(), Middle);
    // Hiding the bar empties its rectangle and turns off its hit test, so a point that was inside
    // a moment ago no longer counts.
    A.ShowScrollbar = false;
    EXPECT_TRUE(A.ScrollbarRect().isEmpty());
    EXPECT_FALSE(A.IsInsideScrollbar(int(S.x()), int(S.y())));
  }
  // Without images there is no bar, and moving the slider must neither divide by the count nor
  // change the current image.
  TIEHorizontalFlow Empty;
  Empty.SetViewSize(800, 600);
  EXPECT_TRUE(Empty.ScrollbarRect().isEmpty());
  Empty.MoveScrollbarSliderTo(400);
  EXPECT_EQ(Empty.CurrentImage(), 0);
}

TEST(FlowDrawing, PicturesFramesReflectionsAndNothingWithoutImages) {
  for (bool Reflection : {true, false}) {
    SCOPED_TRACE(Reflection);
    TIEHorizontalFlow A;
    TImages Im;
    Im.Add(100, 100, 0x0000FF);  // red
    Im.Add(0, 0);                // a file that could not be read
    Im.Add(100, 100, 0x00FF00);  // green, turned and partly covered
    Im.Attach(A);
    A.SetViewSize(600, 300);
    A.SetHorizontalDistance(20);
    A.SetAnimationDuration(0);
    // A maximum of -1 turns the reflection off. With 40, full red just below the picture shows at
    // about 255 * 40 / 255 = 40 over black.
    A.SetShadowAlphaMax(Reflection ? 40 : -1);
    A.ShowText = false;
    TIEBitmap Target(600, 300, ie32RGB);
    // Black everywhere first, so that a spot the flow leaves alone reads as 0 in the checks below.
    Target.Fill(0);
    A.Display(Target);
    std::vector<TIEAnimationItem> Items = A.Items();
    ASSERT_EQ(Items.size(), 3u);
    // Items run from back to front, here 2, 1, 0. Dropping the first leaves the empty image at
    // place 0 and the current one at place 1.
    ASSERT_EQ(Items[0].Index, 2);
    Items.erase(Items.begin());
    const QRectF Picture = Bounds(Items[1]), Frame = Bounds(Items[0]);
    ASSERT_EQ(Items[1].Index, 0);
    // TRGB lists blue, green, red, so this is pure red.
    EXPECT_EQ(Pixel(Target, Picture.center()), (TRGB{0, 0, 255}));
    const TRGB Below = Pixel(Target, QPointF(Picture.center().x(), Picture.bottom() + 2));
    EXPECT_NEAR(Below.r, Reflection ? 40 : 0, 3);
    EXPECT_EQ(Below.g, 0);
    // The empty image: a dark inside in a grey frame.
    const TRGB Inside = Pixel(Target, Frame.center());
    EXPECT_LT(Inside.r, 60);
    EXPECT_EQ(Inside.r, Inside.b);
    // The frame is thin and rounding decides which column it falls on, so the brightest of four
    // columns around the edge is taken.
    int Edge = 0;
    for (int dx = -2; dx <= 1; ++dx)
      Edge = std::max<int>(Edge, Pixel(Target, QPointF(Items[0].Quad[2].x() + dx, Frame.center().y())).r);
    EXPECT_GT(Edge, 90);
    // The far image shows beyond the frame in front of it.
    const TIEAnimationItem Far = A.Items()[0];
    EXPECT_EQ(Pixel(Target, QPointF(Far.Quad[1].x() - 3, Bounds(Far).center().y())), (TRGB{0, 255, 0}));
    EXPECT_GT(Far.Quad[1].x() - 3, Items[0].Quad[1].x());
  }
  // This flow has no callbacks and no images; Display must still return and leave the target as it
  // was.
  TIECircularFlow None;
  None.SetViewSize(200, 100);
  TIEBitmap Target(200, 100, ie32RGB);
  Target.Fill(0);
  None.Display(Target);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) ASSERT_EQ(Target.GetPixelRGB(x, y), (TRGB{0, 0, 0}));
  EXPECT_EQ(None.FindImageAt(100, 50), -1);
}

// Wherever a flow places an image, on either side, the image is drawn: with
// every image red, the centre of each placed image is red.
TEST(FlowDrawing, EveryPlacedImageIsDrawnOnBothSides) {
  // Takes the first, an inner and the last of eight images as current. Where images overlap, a
  // centre may be covered by a nearer one; as they share one colour, the check still holds.
  for (bool Horizontal : {true, false})
    for (int Current : {0, 3, 7}) {
      SCOPED_TRACE(std::string(Horizontal ? "horizontal " : "circular ") + std::to_string(Current));
      auto A = MakeFlow(Horizontal);
      TImages Im;
      for (int i = 0; i < 8; ++i) Im.Add(640, 480);
      Im.Attach(*A);
      A->SetViewSize(1350, 880);
      A->SetAnimationDuration(0);
      A->SetCurrentImage(Current);
      TIEBitmap Target(1350, 880, ie32RGB);
      Target.Fill(0);
      A->Display(Target);
      int Checked = 0;
      for (const TIEAnimationItem& I : A->Items()) {
        const QPointF C = Bounds(I).center();
        // Images whose centre lies off the left or right side have no pixel to read. The count
        // afterwards keeps the test from passing with hardly anything checked.
        if (C.x() < 0 || C.x() >= 1350) continue;
        EXPECT_EQ(Pixel(Target, C), (TRGB{0, 0, 255})) << "image " << I.Index;
        ++Checked;
      }
      EXPECT_GE(Checked, 5);
    }
}

// ---- the image list ----

std::string MakeImage(const lmrtest::TempDir& Dir, const std::string& Name, const std::string& Spec) {
  const std::string F = Dir.file(Name);
  // The ending of the file name decides the format that convert writes.
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", Spec, "gradient:red-blue", F});
  return F;
}

TEST(ImageList, FirstTwentyFiveOfSixtyByNameSkippingOtherFiles) {
  lmrtest::TempDir Dir;
  const std::string Png = MakeImage(Dir, "seed.png", "8x6");
  // One picture is made and its bytes are written under 60 names, so convert runs once. The seed
  // goes away so that it cannot turn up in a listing.
  const std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(Png);
  fs::remove(Png);
  for (int i = 1; i <= 60; ++i) lmrtest::WriteFileBytes(Dir.file("img" + std::to_string(i) + ".png"), Bytes);
  // Videos and text are not images, whatever they hold; a folder is no file.
  for (const char* Other : {"a.txt", "b.avi", "c.mpg", "d.mpeg", "e.wmv", "f.mpe"})
    lmrtest::WriteFileBytes(Dir.file(Other), Bytes);
  fs::create_directory(Dir.file("img0.png"));
  // Listing goes by name and does not open files, so this broken picture still takes one of the 25
  // places and is found out when it loads.
  lmrtest::WriteFileBytes(Dir.file("img2.png"), std::string("not a picture"));

  std::vector<std::string> Expected;
  // Numbers in names sort by value: img2 comes before img10, where plain text order would put
  // img10 right after img1.
  for (int i = 1; i <= 25; ++i) Expected.push_back(Dir.file("img" + std::to_string(i) + ".png"));
  EXPECT_EQ(TIEImageList::ListDirectory(Dir.path(), 25), Expected);
  EXPECT_TRUE(TIEImageList::ListDirectory(Dir.path(), 0).empty());
  EXPECT_TRUE(TIEImageList::ListDirectory(Dir.file("missing"), 25).empty());

  TIEImageList L;
  std::vector<int> Arrived, Removed;
  // Both callbacks are set before filling, so no arrival or removal goes unseen.
  L.OnImageLoaded = [&](int i) { Arrived.push_back(i); };
  L.OnImageRemoved = [&](int i) { Removed.push_back(i); };
  L.FillFromDirectory(Dir.path(), 25);
  // The names are in the list at once, while the pictures follow; the count can drop as loads
  // fail.
  ASSERT_EQ(L.ImageCount(), 25);
  EXPECT_EQ(L.GetFilename(24), Dir.file("img25.png"));
  L.WaitForLoads();
  EXPECT_TRUE(L.AllLoaded());
  // img2.png cannot be read: it left the list as the main window's list
  // drops it, and the flow never shows it as an empty frame.
  EXPECT_EQ(Arrived.size(), 24u);
  // The index is the place the entry held when it was removed: img2 stood at 1. The later entries
  // move down by one, so img3 is found there now, and an index kept from before may mean another
  // file.
  EXPECT_EQ(Removed, std::vector<int>{1});
  ASSERT_EQ(L.ImageCount(), 24);
  EXPECT_EQ(L.GetFilename(1), Dir.file("img3.png"));
  for (int i = 0; i < L.ImageCount(); ++i) EXPECT_FALSE(L.GetImage(i)->IsEmpty()) << L.GetFilename(i);
  EXPECT_EQ(L.GetImage(0)->Width(), 8);
  EXPECT_EQ(L.GetImage(0)->Height(), 6);
  // With 24 entries left the last index is 23. Out of range gives null or an empty name.
  EXPECT_EQ(L.GetImage(24), nullptr);
  EXPECT_EQ(L.GetFilename(-1), "");
  // Emptied while loading: the loads stop and nothing arrives later.
  L.FillFromDirectory(Dir.path(), 50);
  L.Clear();
  EXPECT_EQ(L.ImageCount(), 0);
}

TEST(ImageList, LargeJpegLoadsScaledToTheLoadSize) {
  lmrtest::TempDir Dir;
  MakeImage(Dir, "big.jpg", "2000x1500");
  const struct {
    // The first row must load at no more than half of 2000; the second, with a box of 0 x 0,
    // allows the full width.
    int BoxW, BoxH, MaxW;
  } Cases[] = {{500, 500, 1000}, {0, 0, 2000}};
  for (const auto& C : Cases) {
    TIEImageList L;
    L.SetLoadSize(C.BoxW, C.BoxH);
    L.FillFromDirectory(Dir.path(), 25);
    L.WaitForLoads();
    ASSERT_EQ(L.ImageCount(), 1);
    const TIEBitmap& B = *L.GetImage(0);
    EXPECT_LE(B.Width(), C.MaxW);
    // Holds the 4 : 3 proportions exactly, as in 1000 * 3 = 750 * 4.
    EXPECT_EQ(B.Width() * 3, B.Height() * 4);
    // The width limit alone would accept a picture that is far too small; this sets the lower
    // bound.
    EXPECT_TRUE(ThumbnailCoversBox(B.Width(), B.Height(), 2000, 1500, C.BoxW, C.BoxH)) << B.Width();
  }
}

}  // namespace
