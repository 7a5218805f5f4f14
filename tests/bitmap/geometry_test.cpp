// Quarter turns, flips and resampling, with the alpha channel following.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "iebitmap.h"

namespace {

// A 3 x 2 image labelled
//   0 1 2
//   3 4 5
// and, for each operation, the labels expected row by row afterwards.
struct Turn {
  const char* name;
  int angle;       // for Rotate, or
  TFlipDir flip;   // for Flip when angle is 0
  int w, h;
  // Entry i belongs to the result pixel at column i % w, row i / w, and holds the label of the
  // source pixel that must end up there.
  std::vector<int> labels;
};

// Angles count anticlockwise and wrap at a full turn: -90 expects the same labels as 270, and 450
// the same as 90. For 90 the right column 2, 5 becomes the top row, so the list starts with 2, 5.
const Turn kTurns[] = {
    {"rotate 90 ccw", 90, fdNone, 2, 3, {2, 5, 1, 4, 0, 3}},
    {"rotate 180", 180, fdNone, 3, 2, {5, 4, 3, 2, 1, 0}},
    {"rotate 270 ccw", 270, fdNone, 2, 3, {3, 0, 4, 1, 5, 2}},
    {"rotate 90 cw", -90, fdNone, 2, 3, {3, 0, 4, 1, 5, 2}},
    {"rotate 450", 450, fdNone, 2, 3, {2, 5, 1, 4, 0, 3}},
    {"flip horizontal", 0, fdHorizontal, 3, 2, {2, 1, 0, 5, 4, 3}},
    {"flip vertical", 0, fdVertical, 3, 2, {3, 4, 5, 0, 1, 2}},
};

void Apply(TIEBitmap& b, const Turn& t) {
  if (t.angle != 0)
    b.Rotate(t.angle);
  else
    b.Flip(t.flip);
}

}  // namespace

// Every byte-based format: each pixel's bytes are unique to its label.
TEST(Geometry, TurnsAndFlipsOfEveryFormat) {
  // ie1g is absent because its bit count divided by 8 would give n = 0 bytes per pixel; the next
  // test covers it.
  const TIEPixelFormat formats[] = {ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB};
  for (TIEPixelFormat f : formats)
    for (const Turn& t : kTurns) {
      TIEBitmap b(3, 2, f);
      const int n = b.BitCount() / 8;
      for (int l = 0; l < 6; ++l) {
        uint8_t* p = b.GetScanLine(l / 3) + (l % 3) * n;
        // Label 2, byte 1 gives 2 * 8 + 1 + 1 = 18. Steps of 8 keep the labels apart for pixels of
        // up to 8 bytes, and bytes swapped within a pixel show too.
        for (int k = 0; k < n; ++k) p[k] = uint8_t(l * 8 + k + 1);
        b.AlphaChannel()->GetScanLine(l / 3)[l % 3] = uint8_t(100 + l);
      }
      // The alpha bytes were written straight into the rows, so the test itself marks the channel
      // as not fully opaque; the turn has to carry this flag over.
      b.AlphaChannel()->Full = false;
      Apply(b, t);
      ASSERT_EQ(b.Width(), t.w) << t.name;
      ASSERT_EQ(b.Height(), t.h) << t.name;
      EXPECT_EQ(b.PixelFormat(), f);
      ASSERT_TRUE(b.HasAlphaChannel());
      EXPECT_FALSE(b.AlphaChannel()->Full);
      for (int i = 0; i < 6; ++i) {
        const int x = i % t.w, y = i / t.w, l = t.labels[i];
        const uint8_t* p = b.GetScanLine(y) + x * n;
        for (int k = 0; k < n; ++k) EXPECT_EQ(p[k], l * 8 + k + 1) << t.name << " format " << f << " at " << x << "," << y;
        EXPECT_EQ(b.AlphaChannel()->GetScanLine(y)[x], 100 + l) << t.name << " alpha";
      }
    }
}

// A 1-bit pixel cannot carry a label, so six runs per turn each set one pixel and follow it. All
// other pixels are expected to be false, which relies on a new ie1g bitmap being black.
TEST(Geometry, TurnsAndFlipsOf1Bit) {
  for (const Turn& t : kTurns)
    for (int l = 0; l < 6; ++l) {  // one white pixel at a time
      TIEBitmap b(3, 2, ie1g);
      IESetBit(b.GetScanLine(l / 3), l % 3, true);
      Apply(b, t);
      for (int i = 0; i < 6; ++i)
        EXPECT_EQ(IEGetBit(b.GetScanLine(i / t.w), i % t.w), t.labels[i] == l) << t.name << " label " << l;
    }
}

// Larger odd sizes (tiles and bit positions that do not fall on byte borders).
TEST(Geometry, TurnsOfLargeImagesComposeToIdentity) {
  for (TIEPixelFormat f : {ie1g, ie24RGB, ie48RGB}) {
    TIEBitmap b(133, 70, f);
    for (int y = 0; y < b.Height(); ++y)
      for (int i = 0; i < b.RowLen(); ++i) b.GetScanLine(y)[i] = uint8_t(y * 31 + i * 7);
    if (f == ie1g)  // padding bits are not part of the image
      for (int y = 0; y < b.Height(); ++y) b.GetScanLine(y)[16] &= 0xE0;
    TIEBitmap orig;
    orig.Assign(b);
    b.Rotate(90);
    EXPECT_EQ(b.Width(), 70);
    b.Rotate(90);
    b.Flip(fdHorizontal);
    b.Flip(fdVertical);  // 180 + both flips = identity
    // Length in whole bytes, without the padding that aligns rows: 133 pixels take 17 bytes at 1
    // bit and 399 at 24 bits.
    const int used = int(IERowLength(133, orig.BitCount(), 8));
    for (int y = 0; y < 70; ++y) ASSERT_EQ(std::memcmp(b.GetScanLine(y), orig.GetScanLine(y), used), 0) << f << " row " << y;
  }
  TIEBitmap b(2, 2, ie8g);
  EXPECT_THROW(b.Rotate(45), EIEException);
}

// --- resampling

namespace {
const TResampleFilter kFilters[] = {rfNone, rfTriangle, rfBell, rfLanczos3, rfFastLinear};
}

// Filter weights that do not add up to one would shift a constant image by a level, so formats
// other than ie32f are compared byte for byte. From 7 x 5 the sizes cover shrinking, enlarging, a
// single pixel and a change of height alone.
TEST(Resample, FlatImageStaysFlat) {
  const TIEPixelFormat formats[] = {ie8g, ie16g, ie24RGB, ie32RGB, ie48RGB, ie32f, ieCMYK, ieCIELab, ie8p};
  const struct { int w, h; } sizes[] = {{3, 2}, {20, 13}, {1, 1}, {7, 1}};
  for (TIEPixelFormat f : formats)
    for (TResampleFilter r : kFilters)
      for (const auto& s : sizes) {
        TIEBitmap b(7, 5, f);
        b.Fill(f == ie32f ? 0.3 : f == ie16g || f == ie48RGB ? 40000 : 77);
        b.AlphaChannel()->Fill(90);
        b.AlphaChannel()->Full = false;
        TIEBitmap ref;
        ref.Assign(b);
        // Palette indexes cannot be averaged, so a filter other than rfNone turns ie8p into
        // ie24RGB. The reference is converted too, which keeps the comparisons below valid.
        if (f == ie8p && r != rfNone) ref.SetPixelFormat(ie24RGB);
        b.Resample(s.w, s.h, r);
        ASSERT_EQ(b.Width(), s.w);
        ASSERT_EQ(b.Height(), s.h);
        ASSERT_EQ(b.PixelFormat(), ref.PixelFormat());
        const int n = b.BitCount() / 8;
        for (int y = 0; y < s.h; ++y)
          for (int x = 0; x < s.w; ++x) {
            if (f == ie32f) {
              ASSERT_NEAR(reinterpret_cast<const float*>(b.GetScanLine(y))[x], 0.3f, 1e-6);
            } else {
              ASSERT_EQ(std::memcmp(b.GetScanLine(y) + x * n, ref.GetScanLine(0), n), 0)
                  << "format " << f << " filter " << r << " size " << s.w << "x" << s.h << " at " << x << "," << y;
            }
            ASSERT_EQ(b.AlphaChannel()->GetScanLine(y)[x], 90);
          }
      }
}

TEST(Resample, RampStaysMonotonic) {
  for (TResampleFilter r : kFilters)
    for (int nw : {17, 49, 131, 333}) {
      TIEBitmap b(50, 3, ie8g);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 50; ++x) b.GetScanLine(y)[x] = uint8_t(x * 5);
      b.Resample(nw, 5, r);
      for (int y = 0; y < 5; ++y) {
        const uint8_t* p = b.GetScanLine(y);
        for (int x = 1; x < nw; ++x) ASSERT_LE(p[x - 1], p[x]) << "filter " << r << " width " << nw << " x " << x;
        // With steps of 5, the limit of 10 allows the first three source values (0, 5, 10) and 235
        // the last three (235, 240, 245).
        EXPECT_LE(p[0], 10) << "filter " << r;  // the ends stay at the ends of the ramp
        EXPECT_GE(p[nw - 1], 235) << "filter " << r;
      }
    }
}

// Transparent black next to opaque red must not darken the red.
TEST(Resample, AlphaWeightsTheColour) {
  // Colours must be averaged in proportion to alpha. An even mix of red 255 at alpha 255 and black
  // at alpha 0 has red (255 * 255 + 0 * 0) / 255 = 255; a plain average would give a dark red of
  // 128.
  for (TResampleFilter r : kFilters)
    for (int nw : {3, 5, 16, 29}) {
      TIEBitmap b(8, 2, ie24RGB);
      b.FillRect(0, 0, 3, 1, 0x0000FF);
      TIEBitmap* a = b.AlphaChannel();
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 8; ++x) a->GetScanLine(y)[x] = x < 4 ? 255 : 0;
      a->Full = false;
      b.Resample(nw, 3, r);
      ASSERT_EQ(b.AlphaChannel()->Width(), nw);
      const uint8_t* al = b.AlphaChannel()->GetScanLine(1);
      EXPECT_GE(al[0], 200) << "filter " << r;
      EXPECT_LE(al[nw - 1], 55) << "filter " << r;
      EXPECT_FALSE(b.AlphaChannel()->Full);
      for (int x = 0; x < nw; ++x) {
        if (al[x] < 8) continue;  // colour of (nearly) invisible pixels does not matter
        const TRGB c = b.GetPixelRGB(x, 1);
        EXPECT_GE(c.r, 253) << "filter " << r << " width " << nw << " x " << x << " alpha " << int(al[x]);
        EXPECT_LE(c.g + c.b, 2);
      }
      if (r != rfLanczos3) {  // Lanczos may ring, the others fall off monotonically
        for (int x = 1; x < nw; ++x) EXPECT_GE(al[x - 1], al[x]);
      }
    }
}

TEST(Resample, NearestPicksPixelsAndKeepsFormat) {
  TIEBitmap b(4, 4, ie8g);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) b.GetScanLine(y)[x] = uint8_t(10 * y + x);
  b.Resample(2, 2, rfNone);
  // Nearest sampling takes the source pixel under the centre of the new one: (0 + 0.5) * 2 = 1
  // gives row 1, column 1, value 11, and (1 + 0.5) * 2 = 3 gives 33.
  EXPECT_EQ(b.GetScanLine(0)[0], 11);
  EXPECT_EQ(b.GetScanLine(1)[1], 33);
  b.Resample(4, 4, rfNone);
  EXPECT_EQ(b.GetScanLine(1)[1], 11);
  EXPECT_EQ(b.GetScanLine(2)[3], 33);

  TIEBitmap bw(16, 2, ie1g);
  for (int x = 8; x < 16; ++x) IESetBit(bw.GetScanLine(0), x, true);
  TIEBitmap bw2;
  // The copy is taken before row 1 of bw is whitened, so bw2 keeps a black row 1 for the filter
  // check below.
  bw2.Assign(bw);
  for (int x = 8; x < 16; ++x) IESetBit(bw.GetScanLine(1), x, true);  // nearest takes row 1
  bw.Resample(4, 1, rfNone);
  EXPECT_EQ(bw.PixelFormat(), ie1g);
  // The new columns sample x = 2, 6, 10 and 14, giving the bits 0, 0, 1, 1 = 0x30; the mask drops
  // the unused low half of the byte.
  EXPECT_EQ(bw.GetScanLine(0)[0] & 0xF0, 0x30);
  // a filter turns a 1-bit image into 24-bit; the black/white border becomes grey
  bw2.Resample(4, 1, rfTriangle);
  EXPECT_EQ(bw2.PixelFormat(), ie24RGB);
  const TRGB left = bw2.GetPixelRGB(1, 0), right = bw2.GetPixelRGB(2, 0);
  EXPECT_LT(left.r, right.r);
  EXPECT_EQ(bw2.GetPixelRGB(0, 0).r, 0);
  EXPECT_NEAR(bw2.GetPixelRGB(3, 0).r, 128, 1);  // white row 0 and black row 1 averaged
}

TEST(Resample, OpaqueAlphaStaysOpaque) {
  TIEBitmap b(9, 9, ie24RGB);
  b.AlphaChannel();
  b.Resample(4, 3, rfLanczos3);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_TRUE(b.AlphaChannel()->Full);
  EXPECT_EQ(b.AlphaChannel()->Width(), 4);
  EXPECT_EQ(b.AlphaChannel()->GetScanLine(2)[3], 255);
}

// A strong vertical shrink of a wide image takes a tall window of rows; the
// result must not depend on whether the filtered rows could be kept.
TEST(Resample, TallWindowGivesTheSameRowsAsANarrowImage) {
  const int h = 3000;
  TIEBitmap wide(2000, h, ie24RGB), narrow(1, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    // Each row has a single value, from 0 at the top to 255 at the bottom, so any column of the
    // wide result must equal the narrow result.
    const uint8_t v = uint8_t(y * 255 / (h - 1));
    std::memset(wide.GetScanLine(y), v, 2000 * 3);
    std::memset(narrow.GetScanLine(y), v, 3);
  }
  for (TResampleFilter r : {rfTriangle, rfLanczos3}) {
    TIEBitmap a, b;
    a.Assign(wide);
    b.Assign(narrow);
    // Going from 3000 rows to 2, an output row draws on about 1500 source rows or more. A row
    // takes 6000 bytes in the wide image but 3 in the narrow one, so keeping them is costly in one
    // case and cheap in the other.
    a.Resample(2000, 2, r);
    b.Resample(1, 2, r);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2000; x += 333)
        ASSERT_EQ(std::memcmp(a.GetScanLine(y) + x * 3, b.GetScanLine(y), 3), 0) << "filter " << r << " row " << y;
    EXPECT_LT(b.GetScanLine(0)[0], b.GetScanLine(1)[0]);
  }
}
