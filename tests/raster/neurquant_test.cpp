// Colour quantizer: the five palette modes, their answers, and golden
// palettes of the two reduction methods.
#include "codecs/coders/neurquant.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "rasterhelpers.h"

using namespace rastertest;

namespace {

void MakeRgb(TIEBitmap& b, int w, int h, const std::function<TRGB(int, int)>& f) {
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    TRGB* p = reinterpret_cast<TRGB*>(b.GetScanLine(y));
    for (int x = 0; x < w; ++x) p[x] = f(x, y);
  }
}

// A colourful test picture with far more than 256 colours.
void Photo(TIEBitmap& b, int w, int h) {
  MakeRgb(b, w, h,
          [](int x, int y) { return IECreateRGB(uint8_t(x * 7 + y), uint8_t(y * 5 ^ x), uint8_t((x * y) >> 3)); });
}

uint32_t Fnv(const TRGB* p, int n) {
  uint32_t h = 2166136261u;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  for (int i = 0; i < n * 3; ++i) h = (h ^ b[i]) * 16777619u;
  return h;
}

struct TAlgorithmGuard {
  TIEColorReductionSettings saved = IEColorReductionSettings();
  ~TAlgorithmGuard() { IEColorReductionSettings() = saved; }
};

}  // namespace

TEST(Quantizer, ExactColoursInFirstMetOrder) {
  const TRGB a = IECreateRGB(200, 10, 10), b = IECreateRGB(10, 200, 10), c = IECreateRGB(10, 10, 200);
  TIEBitmap bmp;
  MakeRgb(bmp, 6, 2, [&](int x, int y) { return y == 0 ? (x < 3 ? b : a) : c; });
  TRGB map[8];
  for (auto& e : map) e = IECreateRGB(1, 2, 3);  // caller's leftovers
  TIEQuantizer q(bmp, map, 8);
  ASSERT_TRUE(q.IsExactColors());
  EXPECT_EQ(q.FoundColors(), 3);
  EXPECT_EQ(map[0], b);
  EXPECT_EQ(map[1], a);
  EXPECT_EQ(map[2], c);
  for (int i = 3; i < 8; ++i) EXPECT_EQ(map[i], TRGB{}) << "unset entry " << i << " is zero";
  EXPECT_EQ(q.GetRGBIndex(a), 1);
  EXPECT_EQ(q.GetRGBIndex(c), 2);
  // A colour the image does not hold maps to the nearest one it does, never
  // to an index outside the palette.
  EXPECT_EQ(q.GetRGBIndex(IECreateRGB(190, 20, 0)), 1);
}

TEST(Quantizer, BoxSplittingOnOneColourAndTwoClusters) {
  TAlgorithmGuard guard;
  IEColorReductionSettings().ColorReductionAlgorithm = 1;
  // One colour plus noise of one step is still more than NCol colours for
  // NCol 1: one box whose colour is the 5-bit mean times 8.
  TIEBitmap one;
  MakeRgb(one, 10, 10, [](int x, int y) { return IECreateRGB(uint8_t(101 + (x & 1)), 57, 203); });
  TRGB map1[1];
  TIEQuantizer q1(one, map1, 1);
  ASSERT_TRUE(q1.HasReduction());
  EXPECT_EQ(map1[0], IECreateRGB(96, 56, 200));
  EXPECT_EQ(q1.GetRGBIndex(IECreateRGB(0, 0, 0)), 0);

  // Two clusters (dark red, light blue, each with small variations): NCol 2
  // separates them.
  TIEBitmap two;
  MakeRgb(two, 32, 32, [](int x, int y) {
    return x < 16 ? IECreateRGB(uint8_t(150 + (y & 7)), uint8_t(x & 3), 10)
                  : IECreateRGB(20, uint8_t(100 + (y & 3)), uint8_t(240 + (x & 7)));
  });
  TRGB map2[2];
  TIEQuantizer q2(two, map2, 2);
  const int red = q2.GetRGBIndex(IECreateRGB(152, 1, 10));
  const int blue = q2.GetRGBIndex(IECreateRGB(20, 101, 244));
  EXPECT_NE(red, blue);
  EXPECT_GT(map2[red].r, 140);
  EXPECT_LT(map2[red].b, 20);
  EXPECT_GT(map2[blue].b, 230);
  EXPECT_LT(map2[blue].r, 30);
}

TEST(Quantizer, GreyRampAndPalettedSources) {
  TIEBitmap grey;
  MakeRgb(grey, 16, 4,
          [](int x, int y) { return IECreateRGB(uint8_t(x * 16 + y), uint8_t(x * 16 + y), uint8_t(x * 16 + y)); });
  // 64 levels do not fit 16 entries: an even ramp from black to white.
  TRGB ramp[16];
  TIEQuantizer qg(grey, ramp, 16);
  EXPECT_FALSE(qg.IsExactColors());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ramp[i], IECreateRGB(uint8_t(17 * i), uint8_t(17 * i), uint8_t(17 * i)));
  EXPECT_EQ(qg.GetRGBIndex(IECreateRGB(255, 255, 255)), 15);
  EXPECT_EQ(qg.GetRGBIndex(IECreateRGB(9, 9, 9)), 1) << "the nearest entry, 17";
  // A ramp of 255 entries (a palette with one entry kept for transparency)
  // still ends at white.
  TIEBitmap all;
  MakeRgb(all, 256, 1, [](int x, int) { return IECreateRGB(uint8_t(x), uint8_t(x), uint8_t(x)); });
  TRGB ramp255[255];
  TIEQuantizer q255(all, ramp255, 255);
  EXPECT_EQ(ramp255[254], IECreateRGB(255, 255, 255));
  EXPECT_EQ(ramp255[q255.GetRGBIndex(IECreateRGB(255, 255, 255))], IECreateRGB(255, 255, 255));

  // A grey picture with few levels keeps them exactly, white included; its
  // indices are palette entries, not levels.
  TIEBitmap few;
  const uint8_t levels[] = {6, 1, 255, 128};
  MakeRgb(few, 4, 1, [&](int x, int) { return IECreateRGB(levels[x], levels[x], levels[x]); });
  TRGB map255[255];
  TIEQuantizer qf(few, map255, 255);
  ASSERT_TRUE(qf.IsExactColors());
  for (uint8_t v : levels) EXPECT_EQ(map255[qf.GetRGBIndex(IECreateRGB(v, v, v))], IECreateRGB(v, v, v));

  // A grey paletted source whose palette is not a ramp: answers are indices
  // of that palette.
  TIEBitmap p8(4, 1, ie8p);
  TRGB pal[4] = {IECreateRGB(250, 250, 250), IECreateRGB(0, 0, 0), IECreateRGB(128, 128, 128), IECreateRGB(60, 60, 60)};
  p8.SetPalette(pal, 4);
  p8.SetPaletteUsed(4);
  TRGB map[4];
  TIEQuantizer qp(p8, map, 4);
  EXPECT_EQ(map[0], pal[0]);
  EXPECT_EQ(qp.GetRGBIndex(pal[0]), 0);
  EXPECT_EQ(qp.GetRGBIndex(pal[3]), 3);
  EXPECT_EQ(qp.GetRGBIndex(IECreateRGB(120, 120, 120)), 2) << "a missing colour takes the nearest entry";

  // 1-bit sources are grey: the even ramp, black and white.
  TIEBitmap bw(8, 1, ie1g);
  TRGB map2[2];
  TIEQuantizer q1(bw, map2, 2);
  EXPECT_EQ(map2[1], IECreateRGB(255, 255, 255));
  EXPECT_EQ(q1.GetRGBIndex(IECreateRGB(255, 255, 255)), 1);
}

TEST(Quantizer, MethodChoiceAndSampling) {
  TAlgorithmGuard guard;
  TIEBitmap photo;
  Photo(photo, 64, 64);
  std::vector<TRGB> map(256);
  IEColorReductionSettings().ColorReductionAlgorithm = -1;
  {
    TIEQuantizer q(photo, map.data(), 127);
    EXPECT_EQ(q.Method(), 1) << "automatic: box splitting below 128 colours";
  }
  {
    TIEQuantizer q(photo, map.data(), 128);
    EXPECT_EQ(q.Method(), 0) << "automatic: neural net from 128 colours";
  }
  struct Row {
    int64_t pixels;
    int quality, factor;
  } rows[] = {{1999, -1, 1}, {2000, -1, 2}, {150000, -1, 15}, {12000000, -1, 30},
              {100, 100, 1}, {100, 0, 30},  {100, 50, 15}};
  for (const Row& r : rows)
    EXPECT_EQ(IENeuralSampleFactor(r.pixels, r.quality), r.factor) << r.pixels << " " << r.quality;
}

TEST(Quantizer, AnswersStayInsideThePalette) {
  TAlgorithmGuard guard;
  TIEBitmap photo;
  Photo(photo, 50, 40);
  for (int alg : {0, 1})
    for (int ncol : {1, 2, 7, 16, 255}) {
      IEColorReductionSettings().ColorReductionAlgorithm = alg;
      std::vector<TRGB> map(256);
      TIEQuantizer q(photo, map.data(), ncol);
      TRandom rnd(5);
      for (int i = 0; i < 2000; ++i) {
        const uint32_t v = rnd.Next();
        const int idx = q.GetRGBIndex(IECreateRGB(uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)));
        ASSERT_TRUE(idx >= 0 && idx < ncol) << "method " << alg << " ncol " << ncol << " gave " << idx;
      }
    }
}

TEST(Quantizer, GoldenPalettesAndFit) {
  // The palettes and answers of both reduction methods are fixed by their
  // arithmetic; the checksums (palette bytes, and the sum of the indices
  // given to every pixel) were confirmed with a separate implementation of
  // that arithmetic and catch any drift. Each palette must also fit the
  // picture: the mean distance (sum of the three channels) from a pixel to
  // its entry.
  TAlgorithmGuard guard;
  TIEBitmap photo;
  Photo(photo, 48, 40);
  struct Row {
    int alg, ncol;
    uint32_t fnv;
    int64_t indexSum;
    double maxMeanError;
  } rows[] = {{1, 16, 1117747581u, 10846, 57},
              {1, 100, 2286735373u, 74038, 27},
              {0, 7, 335212143u, 6071, 90},  // below 8 neurons only the winner learns
              {0, 16, 380119165u, 12363, 50},
              {0, 256, 1147457883u, 230009, 22}};
  for (const Row& r : rows) {
    IEColorReductionSettings().ColorReductionAlgorithm = r.alg;
    std::vector<TRGB> map(r.ncol);
    TIEQuantizer q(photo, map.data(), r.ncol);
    EXPECT_EQ(Fnv(map.data(), r.ncol), r.fnv) << "method " << r.alg << " ncol " << r.ncol;
    double err = 0;
    int64_t sum = 0;
    for (int y = 0; y < photo.Height(); ++y)
      for (int x = 0; x < photo.Width(); ++x) {
        const TRGB c = photo.GetPixelRGB(x, y);
        const int i = q.GetRGBIndex(c);
        const TRGB m = map[i];
        sum += i;
        err += std::abs(c.r - m.r) + std::abs(c.g - m.g) + std::abs(c.b - m.b);
      }
    EXPECT_EQ(sum, r.indexSum) << "method " << r.alg << " ncol " << r.ncol;
    err /= photo.Width() * photo.Height();
    EXPECT_LT(err, r.maxMeanError) << "method " << r.alg << " ncol " << r.ncol;
  }

  // A picture of fewer pixels than the sampling stride: the sample position
  // wraps around the picture as often as needed (never past its end).
  IEColorReductionSettings().ColorReductionAlgorithm = 0;
  const TRGB tiny[6] = {IECreateRGB(10, 200, 30),  IECreateRGB(250, 20, 20), IECreateRGB(20, 20, 250),
                        IECreateRGB(128, 128, 0), IECreateRGB(0, 128, 128), IECreateRGB(90, 90, 90)};
  TIEBitmap small;
  MakeRgb(small, 3, 2, [&](int x, int y) { return tiny[y * 3 + x]; });
  TRGB map[4];
  TIEQuantizer q(small, map, 4);
  const TRGB expect[4] = {IECreateRGB(242, 19, 19), IECreateRGB(94, 97, 77), IECreateRGB(3, 115, 142),
                          IECreateRGB(192, 192, 192)};
  const int expectIdx[6] = {2, 0, 2, 1, 2, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(map[i], expect[i]) << "entry " << i;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(q.GetRGBIndex(tiny[i]), expectIdx[i]) << "pixel " << i;
}

TEST(Quantizer, BitmapConversionToPaletteAndBlackWhite) {
  // TIEBitmap's conversion to ie8p goes through the quantizer: a picture of
  // few colours keeps them exactly.
  TIEBitmap few;
  MakeRgb(few, 20, 10, [](int x, int y) { return IECreateRGB(uint8_t(x * 10), uint8_t(y * 20), 7); });
  TIEBitmap copy;
  copy.Assign(few);
  copy.SetPixelFormat(ie8p);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(copy.GetPixelRGB(x, y), few.GetPixelRGB(x, y));

  // Black and white by the chosen dither method: threshold keeps a flat
  // mid-grey one colour, error diffusion mixes it half and half.
  TIEBitmap grey;
  MakeRgb(grey, 64, 64, [](int, int) { return IECreateRGB(128, 128, 128); });
  auto whiteShare = [&](TIEBWDither m) {
    IESetBlackWhiteDither(m);
    TIEBitmap b;
    b.Assign(grey);
    b.SetPixelFormat(ie1g);
    int white = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) white += IEGetBit(b.GetScanLine(y), x);
    return white;
  };
  EXPECT_EQ(whiteShare(iebwThreshold), 64 * 64);
  const int fs = whiteShare(iebwDithering), ordered = whiteShare(iebwOrdered);
  IESetBlackWhiteDither(iebwThreshold);
  EXPECT_NEAR(fs, 64 * 32, 64);
  EXPECT_NEAR(ordered, 64 * 32, 64);
}
