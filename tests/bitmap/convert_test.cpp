// Pixel-format conversion, checked against hand-computed pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "iebitmap.h"

namespace {

// Lets the tables name colours as red, green, blue, while the raw ie24RGB bytes next to them run
// blue, green, red.
TRGB Rgb(int r, int g, int b) { return IECreateRGB(uint8_t(r), uint8_t(g), uint8_t(b)); }

// Returns the stored bytes of one pixel, so that a test sees the sample order and not just the
// colour. It needs a format of whole bytes: for ie1g the count would be 1 / 8 = 0 and the result
// empty.
std::vector<uint8_t> Raw(const TIEBitmap& b, int x, int y) {
  const int n = b.BitCount() / 8;
  const uint8_t* p = b.GetScanLine(y) + x * n;
  return std::vector<uint8_t>(p, p + n);
}

// Turns 16-bit or float samples into bytes in the machine's own order, the way the rows store
// them, so table entries can be written as numbers and still be compared with Raw.
template <typename T>
std::vector<uint8_t> Bytes(std::initializer_list<T> v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  std::memcpy(out.data(), std::data(v), out.size());
  return out;
}

// Makes a 1x1 bitmap holding exactly these bytes. The raw data must fit into one row, since
// nothing checks its length. EXPECT is used because ASSERT can't be used in a function that
// returns a value.
TIEBitmap* One(TIEBitmap& b, TIEPixelFormat f, const std::vector<uint8_t>& raw) {
  EXPECT_TRUE(b.Allocate(1, 1, f));
  std::memcpy(b.GetScanLine(0), raw.data(), raw.size());
  return &b;
}

// The conversion hooks and grey weights are global and would leak into later tests. Resetting them
// in a destructor also covers a test that leaves early through a failed ASSERT.
struct RestoreGlobals {
  ~RestoreGlobals() {
    IESetColorReduction(nullptr);
    IESetBlackWhiteReduction(nullptr);
    IESetCMYKConversion(nullptr, nullptr);
    IESetGrayCoefficients(TIEGrayCoefficients());
  }
};

}  // namespace

// ie24RGB (red 200, green 100, blue 50) into every format. Hand computation:
// 16-bit samples are 8-bit * 257; grey = (21 r + 71 g + 8 b) / 100 on them;
// CMYK stores 255 - ink with black ink 255 - max(r, g, b).
TEST(Convert, FromRGBToEveryFormat) {
  // Grey on 16-bit samples is (21 * 51400 + 71 * 25700 + 8 * 12850) / 100 = 30069, and 30069 / 257
  // = 117. For CMYK the maximum is 200, so the colours are scaled by 255 / 200: 255, 127.5 and
  // 63.75, stored as 255, 128 and 64. The palette index packs red 5, green 3 and blue 1 as 101 011
  // 01 in binary, which is 173.
  const struct { TIEPixelFormat f; std::vector<uint8_t> raw; } rows[] = {
      {ie8g, {117}},
      {ie16g, Bytes<uint16_t>({30069})},
      {ie32f, Bytes<float>({30069 / 65535.0f})},
      {ie48RGB, Bytes<uint16_t>({51400, 25700, 12850})},
      {ie32RGB, {50, 100, 200, 255}},
      {ieCMYK, {255, 128, 64, 200}},
      {ie8p, {173}},  // uniform 3-3-2 palette: levels 5, 3, 1
  };
  for (const auto& r : rows) {
    TIEBitmap b;
    // Each target starts again from the original pixel, so losses from one conversion don't reach
    // the next.
    One(b, ie24RGB, {50, 100, 200});
    b.SetPixelFormat(r.f);
    ASSERT_EQ(b.PixelFormat(), r.f);
    EXPECT_EQ(Raw(b, 0, 0), r.raw) << "format " << r.f;
  }
  TIEBitmap p;
  One(p, ie24RGB, {50, 100, 200});
  p.SetPixelFormat(ie8p);
  // Palette levels are spread over the full range: 5 * 255 / 7 = 182, 3 * 255 / 7 = 109 and, with
  // two bits for blue, 1 * 255 / 3 = 85.
  EXPECT_EQ(p.GetPalette()[173], Rgb(182, 109, 85));
  TIEBitmap bw;
  One(bw, ie24RGB, {50, 100, 200});
  // Checked apart from the table because Raw can't return a pixel smaller than a byte.
  bw.SetPixelFormat(ie1g);
  EXPECT_FALSE(IEGetBit(bw.GetScanLine(0), 0));  // grey 117 is below the threshold
}

TEST(Convert, EveryFormatToRGB) {
  // Narrowing rounds to the nearest level instead of cutting off, so 0x807F gives 128. Floats are
  // clamped to 0..1 and a NaN becomes black. For CMYK a channel is multiplied by the stored black:
  // 128 * 200 / 255 = 100. The fourth byte 17 of ie32RGB has no influence on the colour.
  const struct { TIEPixelFormat f; std::vector<uint8_t> raw; TRGB expect; } rows[] = {
      {ie1g, {0x80}, Rgb(255, 255, 255)},
      {ie1g, {0x00}, Rgb(0, 0, 0)},
      {ie8g, {117}, Rgb(117, 117, 117)},
      {ie16g, Bytes<uint16_t>({0x8080}), Rgb(128, 128, 128)},
      {ie16g, Bytes<uint16_t>({0x807F}), Rgb(128, 128, 128)},  // 32895 / 257 = 127.996
      {ie32f, Bytes<float>({0.5f}), Rgb(128, 128, 128)},
      {ie32f, Bytes<float>({2.0f}), Rgb(255, 255, 255)},
      {ie32f, Bytes<float>({-1.0f}), Rgb(0, 0, 0)},
      {ie32f, Bytes<float>({NAN}), Rgb(0, 0, 0)},
      {ieCMYK, {255, 255, 255, 255}, Rgb(255, 255, 255)},  // no ink
      {ieCMYK, {0, 255, 255, 255}, Rgb(0, 255, 255)},      // full cyan ink
      {ieCMYK, {255, 255, 255, 0}, Rgb(0, 0, 0)},          // full black ink
      {ieCMYK, {255, 128, 64, 200}, Rgb(200, 100, 50)},
      {ie48RGB, Bytes<uint16_t>({65535, 0, 257}), Rgb(255, 0, 1)},
      {ieCIELab, {255, 0, 0}, Rgb(255, 255, 255)},
      {ieCIELab, {0, 0, 0}, Rgb(0, 0, 0)},
      {ie32RGB, {50, 100, 200, 17}, Rgb(200, 100, 50)},
  };
  for (const auto& r : rows) {
    TIEBitmap b;
    One(b, r.f, r.raw);
    // The single-pixel read and the conversion of the whole bitmap must agree, so the same value
    // is expected before and after SetPixelFormat.
    EXPECT_EQ(b.GetPixelRGB(0, 0), r.expect) << "format " << r.f;
    b.SetPixelFormat(ie24RGB);
    EXPECT_EQ(b.GetPixelRGB(0, 0), r.expect) << "format " << r.f;
  }
  TIEBitmap p(1, 1, ie8p);
  TRGB c = Rgb(1, 2, 3);
  // The last argument is the first palette index to write, so the one colour goes to entry 9, the
  // index the pixel uses.
  p.SetPalette(&c, 1, 9);
  p.GetScanLine(0)[0] = 9;
  p.SetPixelFormat(ie24RGB);
  EXPECT_EQ(p.GetPixelRGB(0, 0), Rgb(1, 2, 3));
}

// CIE Lab with D65: sRGB red is L 53.24, a 80.09, b 67.20; mid grey has a = b = 0.
TEST(Convert, CIELabKnownColours) {
  TIEBitmap b;
  One(b, ie24RGB, {0, 0, 255});
  b.SetPixelFormat(ieCIELab);
  const uint8_t* p = b.GetScanLine(0);
  // L is stored scaled from 0..100 to 0..255, which makes 53.24 about 136. The other two bytes are
  // signed, hence the int8_t casts.
  EXPECT_NEAR(p[0], 53.24 * 255 / 100, 1);
  EXPECT_NEAR(int8_t(p[1]), 80, 1);
  EXPECT_NEAR(int8_t(p[2]), 67, 1);
  b.SetPixelFormat(ie24RGB);
  const TRGB back = b.GetPixelRGB(0, 0);
  // Rounding L, a and b to whole steps loses some precision, so the way back is checked with a
  // margin rather than for pure red.
  EXPECT_GE(back.r, 250);
  EXPECT_LE(back.g, 8);
  EXPECT_LE(back.b, 8);

  One(b, ie24RGB, {119, 119, 119});
  b.SetPixelFormat(ieCIELab);
  EXPECT_EQ(int8_t(b.GetScanLine(0)[1]), 0);
  EXPECT_EQ(int8_t(b.GetScanLine(0)[2]), 0);
  // With a and b both 0 the Lab image counts as grey whatever its L is.
  EXPECT_TRUE(b.IsGrayScale());
}

TEST(Convert, LosslessRoundTrips) {
  TIEBitmap src(16, 16, ie24RGB);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      uint8_t* p = src.GetScanLine(y) + 3 * x;
      // x * 16 + y runs through all 256 byte values over the 16x16 image, so the blue channel
      // tests each level once.
      p[0] = uint8_t(x * 16 + y);
      p[1] = uint8_t(255 - x * 16);
      p[2] = uint8_t(y * 17);
    }
  // Both formats hold 8-bit samples without loss: ie32RGB keeps them as they are, and ie48RGB
  // multiplies by 257, which divides out exactly.
  for (TIEPixelFormat f : {ie32RGB, ie48RGB}) {
    TIEBitmap b;
    b.Assign(src);
    b.SetPixelFormat(f);
    b.SetPixelFormat(ie24RGB);
    for (int y = 0; y < 16; ++y) EXPECT_EQ(std::memcmp(b.GetScanLine(y), src.GetScanLine(y), 48), 0) << f;
  }
  // CMYK by formula loses at most one level
  TIEBitmap c;
  c.Assign(src);
  c.SetPixelFormat(ieCMYK);
  c.SetPixelFormat(ie24RGB);
  for (int y = 0; y < 16; ++y)
    for (int i = 0; i < 48; ++i) EXPECT_NEAR(c.GetScanLine(y)[i], src.GetScanLine(y)[i], 1);

  // grey levels survive every grey format
  TIEBitmap g(256, 1, ie8g);
  for (int x = 0; x < 256; ++x) g.GetScanLine(0)[x] = uint8_t(x);
  // The colour formats carry the level in three equal channels, and weights adding up to 100
  // return it unchanged. In CMYK a grey level sits in the black byte with no coloured ink, so it
  // survives there as well.
  for (TIEPixelFormat f : {ie16g, ie32f, ie24RGB, ie8p, ie48RGB, ieCMYK}) {
    TIEBitmap b;
    b.Assign(g);
    b.SetPixelFormat(f);
    b.SetPixelFormat(ie8g);
    for (int x = 0; x < 256; ++x) ASSERT_EQ(b.GetScanLine(0)[x], x) << "through format " << f;
  }
}

TEST(Convert, PaletteAndBlackWhiteTargets) {
  RestoreGlobals restore;
  // grey sources get a grey palette, indices = grey levels
  TIEBitmap g(3, 1, ie8g);
  g.GetScanLine(0)[1] = 200;
  g.SetPixelFormat(ie8p);
  EXPECT_EQ(g.GetScanLine(0)[1], 200);
  EXPECT_EQ(g.GetPalette()[200], Rgb(200, 200, 200));
  // The whole grey ramp counts as used, not just the two levels that occur in the image.
  EXPECT_EQ(g.PaletteUsed(), 256);

  // 1-bit: two entries
  TIEBitmap bw(3, 1, ie1g);
  IESetBit(bw.GetScanLine(0), 2, true);
  bw.SetPixelFormat(ie8p);
  // Entry 0 is black and entry 1 white, so the old bit values serve as indices and the conversion
  // back to ie1g finds the same bits.
  EXPECT_EQ(bw.PaletteUsed(), 2);
  EXPECT_EQ(bw.GetScanLine(0)[2], 1);
  EXPECT_EQ(bw.GetPalette()[1], Rgb(255, 255, 255));
  bw.SetPixelFormat(ie1g);
  EXPECT_TRUE(IEGetBit(bw.GetScanLine(0), 2));
  EXPECT_FALSE(IEGetBit(bw.GetScanLine(0), 1));

  // threshold at grey 128
  TIEBitmap t(2, 1, ie8g);
  // 127 and 128 are the two sides of the threshold: below 128 the bit is clear, from 128 on it is
  // set.
  t.GetScanLine(0)[0] = 127;
  t.GetScanLine(0)[1] = 128;
  t.SetPixelFormat(ie1g);
  EXPECT_FALSE(IEGetBit(t.GetScanLine(0), 0));
  EXPECT_TRUE(IEGetBit(t.GetScanLine(0), 1));

  // installed reductions are used for colour images; False falls back
  static int calls = 0;
  // The hook gets a 24-bit source and a destination that already has its size, fills palette and
  // rows, and returns true when it has done the work. The counter is static because a lambda
  // without captures can still reach it.
  IESetColorReduction([](const TIEBitmap& s, TIEBitmap& d) {
    ++calls;
    EXPECT_EQ(s.PixelFormat(), ie24RGB);
    TRGB pal[1] = {IECreateRGB(1, 2, 3)};
    d.SetPalette(pal, 1);
    d.SetPaletteUsed(1);
    for (int y = 0; y < d.Height(); ++y) std::memset(d.GetScanLine(y), 0, size_t(d.Width()));
    return true;
  });
  TIEBitmap c(2, 2, ie24RGB);
  // One red pixel makes this a real colour image. If all pixels were grey, the grey palette would
  // be used, as the last part of this test shows.
  c.FillRect(0, 0, 0, 0, 0x0000FF);
  c.SetPixelFormat(ie8p);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(c.PaletteUsed(), 1);
  EXPECT_EQ(c.GetPixelRGB(1, 1), Rgb(1, 2, 3));

  // A hook that returns false has declined, so the white and the black pixel must still come out
  // right through the built-in threshold.
  IESetBlackWhiteReduction([](const TIEBitmap&, TIEBitmap&) { return false; });
  TIEBitmap c2(2, 1, ie24RGB);
  c2.FillRect(0, 0, 0, 0, 0xFFFFFF);
  c2.SetPixelFormat(ie1g);
  EXPECT_TRUE(IEGetBit(c2.GetScanLine(0), 0));
  EXPECT_FALSE(IEGetBit(c2.GetScanLine(0), 1));

  // a colour image whose pixels are all grey takes the grey palette
  IESetColorReduction(nullptr);
  TIEBitmap gg(2, 1, ie24RGB);
  gg.FillRect(1, 0, 1, 0, 0x404040);
  gg.SetPixelFormat(ie8p);
  EXPECT_EQ(gg.GetScanLine(0)[1], 0x40);
  EXPECT_EQ(gg.GetPalette()[0x40], Rgb(0x40, 0x40, 0x40));
}

TEST(Convert, HooksAndCoefficients) {
  RestoreGlobals restore;
  // The first hook turns a row of CMYK into w * 3 bytes of colour. The second slot stays null
  // here.
  IESetCMYKConversion(
      [](const uint8_t*, uint8_t* bgr, int w) {
        for (int i = 0; i < w * 3; ++i) bgr[i] = 42;
      },
      nullptr);
  TIEBitmap c;
  One(c, ieCMYK, {255, 255, 255, 255});
  // A pixel without ink would be white by the built-in formula, so 42 shows that the hook was
  // used, even for a single-pixel read.
  EXPECT_EQ(c.GetPixelRGB(0, 0), Rgb(42, 42, 42));

  IESetGrayCoefficients({30, 59, 11});
  TIEBitmap g;
  One(g, ie24RGB, {50, 100, 200});
  g.SetPixelFormat(ie8g);
  // With the new weights the sum is 6000 + 5900 + 550 = 12450, which integer division turns into
  // 124. The default weights would give 117.
  EXPECT_EQ(g.GetScanLine(0)[0], (200 * 30 + 100 * 59 + 50 * 11) / 100);
}

TEST(Convert, CopyAndConvertFormatAndCheckFormat) {
  TIEBitmap src(2, 1, ie16g);
  reinterpret_cast<uint16_t*>(src.GetScanLine(0))[1] = 65535;
  src.AlphaChannel()->GetScanLine(0)[0] = 4;
  TIEBitmap dst(7, 7, ie24RGB);
  // The destination keeps its own format but takes size, pixels and alpha channel from the source,
  // so nothing of the 7x7 image remains.
  dst.CopyAndConvertFormat(src);
  EXPECT_EQ(dst.PixelFormat(), ie24RGB);
  EXPECT_EQ(dst.Width(), 2);
  EXPECT_EQ(dst.GetPixelRGB(1, 0), Rgb(255, 255, 255));
  ASSERT_TRUE(dst.HasAlphaChannel());
  EXPECT_EQ(dst.AlphaChannel()->GetScanLine(0)[0], 4);

  TIEBitmap b(1, 1, ieCMYK);
  // An empty list accepts any format. With false as second argument a mismatch is just reported;
  // without it the bitmap is converted to one of the listed formats and the call returns true.
  EXPECT_TRUE(b.CheckFormat({}));
  EXPECT_FALSE(b.CheckFormat({ie8g}, false));
  EXPECT_EQ(b.PixelFormat(), ieCMYK);
  EXPECT_TRUE(b.CheckFormat({ie1g, ie8g}));
  EXPECT_EQ(b.PixelFormat(), ie8g);  // ie8g comes before ie1g in the order
  // Coming from ie8g, ie24RGB is preferred over ie1g, which would lose the grey levels, although
  // ie1g stands first in the list.
  EXPECT_TRUE(b.CheckFormat({ie1g, ie24RGB}));
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
}

TEST(Convert, IsGrayScale) {
  TIEBitmap b(2, 1, ie24RGB);
  b.FillRect(0, 0, 1, 0, 0x101010);
  EXPECT_TRUE(b.IsGrayScale());
  // This pixel is red 0x12, green 0x11, blue 0x10. Its channels differ by up to 2, so it passes
  // with a tolerance of 2 and fails with 0.
  b.FillRect(1, 0, 1, 0, 0x101112);
  EXPECT_FALSE(b.IsGrayScale(0));
  EXPECT_TRUE(b.IsGrayScale(2));
  TIEBitmap p(1, 1, ie8p);
  p.SetPaletteUsed(2);
  TRGB red = Rgb(255, 0, 0);
  p.SetPalette(&red, 1, 5);  // unused entry
  EXPECT_TRUE(p.IsGrayScale());
  // Entry 1 is among the two used entries, and red there is enough to fail although the one pixel
  // has index 0: the palette decides, not the pixels.
  p.SetPalette(&red, 1, 1);
  EXPECT_FALSE(p.IsGrayScale());
  TIEBitmap c;
  One(c, ieCMYK, {0, 255, 255, 255});  // cyan is not grey
  EXPECT_FALSE(c.IsGrayScale());
  TIEBitmap f(1, 1, ie16g);
  EXPECT_TRUE(f.IsGrayScale());
}

TEST(Convert, TwoColorBitmap) {
  TIEBitmap b(3, 2, ie24RGB);
  // The corners are inclusive, so (0,0) to (2,1) covers the whole 3x2 image.
  b.FillRect(0, 0, 2, 1, 0x00FFFF);  // yellow (grey 234)
  b.FillRect(1, 1, 1, 1, 0xFF0000);  // blue (grey 20): the darker one
  TRGB colors[2];
  // The darker colour by grey value becomes bit 0 and colors[0], wherever it stands in the image.
  // Here yellow comes first in memory and still gets bit 1.
  auto two = IEMakeTwoColorBitmap(b, colors);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->PixelFormat(), ie1g);
  EXPECT_EQ(colors[0], Rgb(0, 0, 255));
  EXPECT_EQ(colors[1], Rgb(255, 255, 0));
  EXPECT_FALSE(IEGetBit(two->GetScanLine(1), 1));
  EXPECT_TRUE(IEGetBit(two->GetScanLine(1), 0));
  EXPECT_TRUE(IEGetBit(two->GetScanLine(0), 1));

  b.FillRect(2, 1, 2, 1, 0x00FF00);  // a third colour
  EXPECT_EQ(IEMakeTwoColorBitmap(b, colors), nullptr);
  // A fresh bitmap has a single colour. Exactly two are needed, so one is refused just like three.
  TIEBitmap flat(2, 2, ie24RGB);
  EXPECT_EQ(IEMakeTwoColorBitmap(flat, colors), nullptr);
}

TEST(Convert, ConvertScanline) {
  const TRGB pal[4] = {Rgb(0, 0, 0), Rgb(255, 0, 0), Rgb(0, 255, 0), Rgb(255, 255, 255)};
  // 4-bit indices (high nibble first) to 24 bits through the palette
  const uint8_t four[2] = {0x12, 0x30};
  uint8_t out24[9];
  // The nibbles 1, 2 and 3 select red, green and white, written as blue, green, red bytes. The
  // width of 3 leaves the last nibble unread.
  IEConvertScanline(four, 4, out24, 24, 3, pal, 4);
  EXPECT_EQ(std::vector<uint8_t>(out24, out24 + 9), (std::vector<uint8_t>{0, 0, 255, 0, 255, 0, 255, 255, 255}));

  // 24 bits to 8-bit indices of the nearest entry, and to packed 4 bits
  const uint8_t bgr[9] = {10, 10, 250, 240, 240, 240, 0, 200, 10};
  uint8_t idx[3];
  IEConvertScanline(bgr, 24, idx, 8, 3, pal, 4);
  EXPECT_EQ(std::vector<uint8_t>(idx, idx + 3), (std::vector<uint8_t>{1, 3, 2}));
  uint8_t packed[2] = {0xFF, 0xFF};
  IEConvertScanline(bgr, 24, packed, 4, 3, pal, 4);
  EXPECT_EQ(packed[0], 0x13);
  // Three 4-bit pixels end in the middle of a byte. The low half is padding and is masked out, so
  // the test doesn't depend on what it holds.
  EXPECT_EQ(packed[1] & 0xF0, 0x20);

  // 1 bit without a palette: black and white; to 32 bits with opaque alpha
  const uint8_t bits = 0x40;
  uint8_t out32[8];
  // The bits are read from the highest down: 0 gives black, 1 gives white. The fourth output byte
  // is 255 for both.
  IEConvertScanline(&bits, 1, out32, 32, 2, nullptr, 0);
  EXPECT_EQ(std::vector<uint8_t>(out32, out32 + 8), (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));

  // 24 to 1 bit without a palette: threshold; with an indexer: its answer
  uint8_t one = 0;
  IEConvertScanline(bgr, 24, &one, 1, 3, nullptr, 0);
  EXPECT_EQ(one, 0x40 | 0x20);  // grey 60, 240, 144
  // Answers 1, 3, 5 without looking at the colours, which no nearest-colour search would give. The
  // 5 lies beyond the four palette entries, so the indexer's result must be stored as it is.
  struct Odd : TIEColorIndexer {
    void MapRow(const TRGB*, uint8_t* idx, int n) override {
      for (int i = 0; i < n; ++i) idx[i] = uint8_t(i * 2 + 1);
    }
  } odd;
  IEConvertScanline(bgr, 24, idx, 8, 3, pal, 4, &odd);
  EXPECT_EQ(std::vector<uint8_t>(idx, idx + 3), (std::vector<uint8_t>{1, 3, 5}));

  // A source depth of 16 bits is not supported and must throw instead of being read as something
  // else.
  EXPECT_THROW(IEConvertScanline(bgr, 16, idx, 8, 3), EIEException);
}
