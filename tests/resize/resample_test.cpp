// The resampler against ImageMagick's: the same filter and size on a photo,
// hard edges, grey, palette and transparent pictures must give the same
// pixels within 3 levels (mean 0.5). Pixels cross as raw bytes from and to
// convert, so no codec of ours takes part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "derorirproc.h"
#include "iebitmap.h"
#include "testsupport.h"

namespace {

constexpr const char* kConvert = "/usr/bin/convert";

enum TKind { kPhoto, kEdges, kGrey, kPalette, kAlpha };

struct TPicture {
  const char* Name;
  TKind Kind;
  std::vector<std::string> Make;  // convert arguments before the output name
};

// Made at run time; the sizes are odd on purpose so that no scale is a
// whole fraction.
const TPicture kPictures[] = {
    {"photo", kPhoto, {"-size", "161x117", "-seed", "7", "plasma:fractal"}},
    // Large enough to be shared among threads.
    {"large photo", kPhoto, {"-size", "1531x1409", "-seed", "4", "plasma:fractal"}},
    {"edges", kEdges, {"-size", "97x61", "xc:white", "-fill", "black", "-draw", "rectangle 10,10 40,50", "-draw",
                       "line 50,0 90,60", "-draw", "rectangle 60,3 60,57", "-draw", "point 80,20"}},
    {"grey", kGrey, {"-size", "121x89", "-seed", "3", "plasma:fractal", "-colorspace", "Gray"}},
    {"palette", kPalette, {"-size", "113x77", "-seed", "5", "plasma:fractal", "+dither", "-colors", "12"}},
    {"alpha", kAlpha, {"-size", "103x71", "-seed", "9", "plasma:fractal", "(", "-size", "103x71",
                       "radial-gradient:white-black", ")", "-alpha", "off", "-compose", "CopyOpacity", "-composite",
                       "-compose", "Copy", "-fill", "none", "-draw", "rectangle 0,0 30,20"}},
};

std::vector<uint8_t> Rgba(const std::string& File, const std::vector<std::string>& Ops = {}) {
  std::vector<std::string> Args{File};
  Args.insert(Args.end(), Ops.begin(), Ops.end());
  Args.insert(Args.end(), {"-depth", "8", "rgba:-"});
  const std::string Out = lmrtest::RunToolOk(kConvert, Args).out;
  return {Out.begin(), Out.end()};
}

// The picture as the readers would give it: 24-bit colour, 8-bit grey, an
// indexed image with its palette, or colour with an alpha plane.
void Fill(TIEBitmap& B, TKind Kind, const std::vector<uint8_t>& Px, int W, int H) {
  const TIEPixelFormat F = Kind == kGrey ? ie8g : Kind == kPalette ? ie8p : ie24RGB;
  ASSERT_TRUE(B.Allocate(W, H, F));
  std::map<uint32_t, int> Index;
  for (int y = 0; y < H; ++y) {
    uint8_t* Row = B.GetScanLine(y);
    for (int x = 0; x < W; ++x) {
      const uint8_t* s = &Px[(size_t(y) * W + x) * 4];
      if (Kind == kGrey) {
        Row[x] = s[0];
      } else if (Kind == kPalette) {
        const uint32_t Key = s[0] << 16 | s[1] << 8 | s[2];
        auto [It, New] = Index.emplace(Key, (int)Index.size());
        ASSERT_LT(It->second, 256);
        if (New) B.Palette()[It->second] = TRGB{s[2], s[1], s[0]};
        Row[x] = (uint8_t)It->second;
      } else {
        Row[x * 3] = s[2];
        Row[x * 3 + 1] = s[1];
        Row[x * 3 + 2] = s[0];
      }
    }
  }
  if (Kind != kAlpha) return;
  TIEBitmap* A = B.AlphaChannel();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) A->GetScanLine(y)[x] = Px[(size_t(y) * W + x) * 4 + 3];
  A->SyncFull();
}

// Our pixel (x, y) as red, green, blue, alpha.
std::array<int, 4> Pixel(const TIEBitmap& B, int x, int y) {
  const uint8_t* r = B.GetScanLine(y);
  std::array<int, 4> P{};
  switch (B.PixelFormat()) {
    case ie8g: P = {r[x], r[x], r[x], 255}; break;
    case ie24RGB: P = {r[x * 3 + 2], r[x * 3 + 1], r[x * 3], 255}; break;
    default: ADD_FAILURE() << "unexpected pixel format " << B.PixelFormat();
  }
  if (const TIEBitmap* A = B.GetAlphaChannel()) P[3] = A->GetScanLine(y)[x];
  return P;
}

struct TScale {
  int W, H;  // 0: from the picture (Num / Den of its side)
  int Num, Den;
};

const TScale kScales[] = {
    {0, 0, 37, 100},  // down
    {0, 0, 1, 5},     // strong down: the filter widens
    {0, 0, 17, 10},   // up
    {50, 26, 0, 0},   // down to an odd, unequal ratio
    {203, 31, 0, 0},  // up across, down along
};

TEST(ResampleAgainstImageMagick, PicturesFiltersAndScales) {
  lmrtest::TempDir T;
  const struct {
    TResampleFilter Ours;
    const char* Theirs;
  } Filters[] = {{rfLanczos3, "Lanczos"}, {rfTriangle, "Triangle"}};
  for (const TPicture& P : kPictures) {
    const std::string Src = T.file(std::string(P.Name) + ".png");
    std::vector<std::string> Make = P.Make;
    Make.push_back(Src);
    lmrtest::RunToolOk(kConvert, Make);
    const std::string Size = lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%w %h", Src}).out;
    const int W = std::atoi(Size.c_str()), H = std::atoi(Size.c_str() + Size.find(' '));
    const std::vector<uint8_t> In = Rgba(Src);
    ASSERT_EQ(In.size(), size_t(W) * H * 4) << P.Name;
    for (const auto& F : Filters)
      for (const TScale& S : kScales) {
        const int NW = S.W ? S.W : std::max(1, W * S.Num / S.Den), NH = S.H ? S.H : std::max(1, H * S.Num / S.Den);
        SCOPED_TRACE(std::string(P.Name) + " " + F.Theirs + " " + std::to_string(NW) + "x" + std::to_string(NH));
        const std::string Geometry = std::to_string(NW) + "x" + std::to_string(NH) + "!";
        const std::vector<uint8_t> Ref = Rgba(Src, {"-filter", F.Theirs, "-resize", Geometry});
        ASSERT_EQ(Ref.size(), size_t(NW) * NH * 4);
        TIEBitmap B;
        Fill(B, P.Kind, In, W, H);
        B.Resample(NW, NH, F.Ours);
        ASSERT_EQ(B.Width(), NW);
        ASSERT_EQ(B.Height(), NH);
        // Colour is compared as it is seen: weighted by its alpha, so the
        // colour under fully transparent pixels does not count.
        int Worst = 0;
        double Sum = 0;
        for (int y = 0; y < NH; ++y)
          for (int x = 0; x < NW; ++x) {
            const std::array<int, 4> O = Pixel(B, x, y);
            const uint8_t* R = &Ref[(size_t(y) * NW + x) * 4];
            for (int c = 0; c < 4; ++c) {
              const double Ov = c < 3 ? O[c] * O[3] / 255.0 : O[c], Rv = c < 3 ? R[c] * R[3] / 255.0 : R[c];
              const double D = std::fabs(Ov - Rv);
              Worst = std::max(Worst, (int)std::lround(D));
              Sum += D;
            }
          }
        const double Mean = Sum / (double(NW) * NH * 4);
        EXPECT_LE(Worst, 3);
        EXPECT_LE(Mean, 0.5);
      }
  }
}

// The sizes the processor picks: a factor rounds each side half to even, a
// box keeps the aspect with the limiting side at the box's length, and no
// side drops below one pixel.
TEST(ProcResample, Sizes) {
  const struct {
    int W, H;
    double Factor;  // 0: fit into BoxW x BoxH
    int BoxW, BoxH;
    int ExpectW, ExpectH;
  } Cases[] = {
      {101, 51, 0.5, 0, 0, 50, 26},  // 50.5 -> 50, 25.5 -> 26
      {103, 49, 0.5, 0, 0, 52, 24},  // 51.5 -> 52, 24.5 -> 24
      {1, 1000, 0.01, 0, 0, 1, 10},
      {1200, 1600, 0, 800, 800, 600, 800},
      {600, 1600, 0, 800, 800, 300, 800},
      {1600, 600, 0, 800, 800, 800, 300},
      {3000, 1, 0, 100, 100, 100, 1},
      {5, 3, 0, 2, 2, 2, 1},  // 1.2 -> 1
      {10, 5, 0, 3, 3, 3, 2},  // 1.5 -> 2
      {20, 10, 0, 100, 7, 14, 7},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(C.W) + "x" + std::to_string(C.H));
    TIEBitmap B(C.W, C.H, ie24RGB);
    TDerorIrProc P(&B);
    if (C.Factor > 0)
      P.Resample(C.Factor, rfLanczos3);
    else
      P.Resample(C.BoxW, C.BoxH, rfLanczos3, true);
    EXPECT_EQ(B.Width(), C.ExpectW);
    EXPECT_EQ(B.Height(), C.ExpectH);
  }
}

// The same size leaves the pixels and takes no undo step; a bad factor or
// box raises and changes nothing.
TEST(ProcResample, UnchangedSizeAndBadArguments) {
  TIEBitmap B(7, 5, ie24RGB);
  B.GetScanLine(2)[9] = 200;
  TDerorIrProc P(&B);
  P.Resample(1.0, rfLanczos3);
  P.Resample(7, 100, rfLanczos3, true);
  EXPECT_FALSE(P.CanUndo());
  EXPECT_EQ(B.GetScanLine(2)[9], 200);
  for (double F : {0.0, -1.0, std::nan(""), HUGE_VAL}) EXPECT_THROW(P.Resample(F, rfTriangle), EIEException) << F;
  EXPECT_THROW(P.Resample(0, 5, rfTriangle, true), EIEException);
  EXPECT_THROW(P.Resample(1e12, rfTriangle), EIEException);
  EXPECT_EQ(B.Width(), 7);
  EXPECT_EQ(B.Height(), 5);
  P.Resample(0.5, rfTriangle);
  EXPECT_TRUE(P.CanUndo());
}

}  // namespace
