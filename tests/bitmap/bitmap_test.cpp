// Storage, limits, alpha channel, copies and fills of TIEBitmap and TIEMask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "iebitmap.h"

namespace {

// Takes plain ints in red, green, blue order and narrows them with explicit casts, so the tests
// can pass literals. A value above 255 would wrap.
TRGB Rgb(int r, int g, int b) { return IECreateRGB(uint8_t(r), uint8_t(g), uint8_t(b)); }

// Copies the three bytes of the colour straight into the row, which works because TRGB has the
// same byte order as an ie24RGB pixel. The ASSERT guards the 3-byte step. On failure it leaves
// this helper but not the calling test, so the test goes on with the pixel unset.
void SetRgb(TIEBitmap& b, int x, int y, TRGB c) {
  ASSERT_EQ(b.PixelFormat(), ie24RGB);
  std::memcpy(b.GetScanLine(y) + 3 * x, &c, 3);
}

}  // namespace

TEST(BitmapLayout, RowLengthFormula) {
  // The expected length is width times bits, rounded up to a multiple of the alignment in bits,
  // then given in bytes. For 5 pixels of 24 bits that is 120 bits: alignment 32 gives 128 bits or
  // 16 bytes, alignment 8 leaves 15 bytes. A width of 33 at 1 bit spills into a second 32-bit
  // unit, hence 8.
  struct Row { int64_t w; int bits, align; int64_t expect; };
  const Row rows[] = {
      {1, 1, 32, 4},   {32, 1, 32, 4},   {33, 1, 32, 8},  {3, 24, 32, 12}, {5, 24, 32, 16},
      {5, 24, 8, 15},  {5, 24, 16, 16},  {3, 8, 16, 4},   {9, 1, 8, 2},    {7, 48, 32, 44},
      {0, 24, 32, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(IERowLength(r.w, r.bits, r.align), r.expect) << r.w << "x" << r.bits << "/" << r.align;
  // a huge width is computed in 64 bits, not wrapped
  EXPECT_EQ(IERowLength(int64_t(1) << 31, 48, 32), (int64_t(1) << 31) * 6);
}

TEST(BitmapLayout, RowsAreAlignedAndAddressedFromTheTop) {
  // ie32RGB counts four channels because its fourth byte is a channel too, while ie32f has the
  // same 32 bits in a single one.
  const struct { TIEPixelFormat f; int bits, channels; } fmts[] = {
      {ie1g, 1, 1},   {ie8p, 8, 1},   {ie8g, 8, 1},    {ie16g, 16, 1},    {ie24RGB, 24, 3}, {ie32f, 32, 1},
      {ieCMYK, 32, 4}, {ie48RGB, 48, 3}, {ieCIELab, 24, 3}, {ie32RGB, 32, 4},
  };
  for (const auto& f : fmts) {
    TIEBitmap b(5, 3, f.f);
    EXPECT_EQ(b.BitCount(), f.bits);
    EXPECT_EQ(b.ChannelCount(), f.channels);
    EXPECT_EQ(b.RowLen(), IERowLength(5, f.bits, 32));
    EXPECT_EQ(b.RowLen() % 4, 0);
    // A positive difference means that row 0 comes first in memory and rows run downwards, so code
    // may step from row to row by adding RowLen.
    EXPECT_EQ(b.GetScanLine(1) - b.GetScanLine(0), b.RowLen());
    EXPECT_EQ(b.GetScanLine(2), b.Bits() + 2 * b.RowLen());
  }
  TIEBitmap b(5, 3, ie24RGB);
  // Changing the alignment takes effect on the existing bitmap: 5 pixels of 3 bytes need 15 bytes,
  // where the 32-bit alignment used above pads them to 16.
  b.SetBitAlignment(8);
  EXPECT_EQ(b.RowLen(), 15);
  // Valid rows are 0 to Height - 1, here 0 to 2. Both neighbours of that range must throw instead
  // of returning a pointer outside the storage.
  EXPECT_THROW(b.GetScanLine(3), EIEException);
  EXPECT_THROW(b.GetScanLine(-1), EIEException);
}

TEST(BitmapLayout, AllocateKeepsPixelsOnlyWhenNothingChanges) {
  TIEBitmap b(4, 4, ie8g);
  b.Fill(7);
  // Asking for the size and format the bitmap already has is a no-op that keeps the 7s. One more
  // row is enough to get zeroed storage, even for pixels that exist in both sizes, so callers
  // can't use Allocate to grow an image.
  ASSERT_TRUE(b.Allocate(4, 4, ie8g));
  EXPECT_EQ(b.GetScanLine(3)[3], 7);
  ASSERT_TRUE(b.Allocate(4, 5, ie8g));
  EXPECT_EQ(b.GetScanLine(3)[3], 0);
  // A size of zero and the format ieNull are valid requests: they return true and leave an empty
  // bitmap, unlike the negative sizes in the limits test.
  ASSERT_TRUE(b.Allocate(0, 0, ie24RGB));
  EXPECT_TRUE(b.IsEmpty());
  ASSERT_TRUE(b.Allocate(10, 10, ieNull));
  EXPECT_TRUE(b.IsEmpty());
}

// Sizes no machine holds are refused without touching the bitmap, and
// without an allocation attempt that could succeed by accident.
TEST(BitmapLimits, AbsurdSizesFailCleanly) {
  TIEBitmap b(3, 2, ie24RGB);
  // The 9s are a marker. Byte 8 of row 1 is the last byte of the last pixel (3 pixels of 3 bytes),
  // so the checks below notice a refused call that cleared or replaced the storage.
  b.Fill(9);
  const struct { int w, h; TIEPixelFormat f; } bad[] = {
      {1 << 20, 1 << 20, ie48RGB},          // 6 TiB
      {0x7FFFFFFF, 0x7FFFFFFF, ie1g},       // sides beyond the limit
      {-1, 10, ie24RGB},                    {10, -5, ie8g},
      {IEMaxBitmapSide, IEMaxBitmapSide, ie8g},
      {5, 5, static_cast<TIEPixelFormat>(42)},
  };
  // The same bitmap goes through all the bad sizes, so a failure that damaged it would also show
  // in the rounds that follow.
  for (const auto& s : bad) {
    EXPECT_FALSE(b.Allocate(s.w, s.h, s.f)) << s.w << "x" << s.h;
    EXPECT_EQ(b.Width(), 3);
    EXPECT_EQ(b.PixelFormat(), ie24RGB);
    EXPECT_EQ(b.GetScanLine(1)[8], 9);
  }
  // A constructor has no result to return, so here the refusal comes as EOutOfMemory. The pixels
  // alone would take 2^25 * 2^25 * 4 = 2^52 bytes.
  EXPECT_THROW(TIEBitmap(1 << 25, 1 << 25, ie32RGB), EOutOfMemory);
  EXPECT_THROW(b.Resize(1 << 27, 1 << 27), EOutOfMemory);
  EXPECT_THROW(b.Resample(1 << 27, 1 << 27, rfTriangle), EOutOfMemory);
  // A zero side is a wrong argument rather than a lack of memory, hence the other exception type.
  EXPECT_THROW(b.Resample(0, 5, rfTriangle), EIEException);
  // After three throwing calls the size and the marker byte are still the old ones: the operations
  // must fail before they give up the current pixels.
  EXPECT_EQ(b.Width(), 3);
  EXPECT_EQ(b.GetScanLine(1)[8], 9);

  TIEMask m;
  EXPECT_FALSE(m.AllocateBits(1 << 27, 1 << 27, 8, 255));
  // The size is harmless here; the depth of 3 bits per pixel is what must be refused.
  EXPECT_FALSE(m.AllocateBits(4, 4, 3, 255));
  EXPECT_TRUE(m.IsEmpty());
}

TEST(BitmapAlpha, CreatedOpaqueAndFollowsAllocate) {
  TIEBitmap b(3, 2, ie24RGB);
  EXPECT_FALSE(b.HasAlphaChannel());
  // GetAlphaChannel just looks and may return null, while AlphaChannel creates the channel when
  // there is none. Code that must not add a channel by asking for it needs the first one.
  EXPECT_EQ(b.GetAlphaChannel(), nullptr);
  TIEBitmap* a = b.AlphaChannel();
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(a->PixelFormat(), ie8g);
  EXPECT_TRUE(a->Full);
  EXPECT_EQ(a->GetScanLine(1)[2], 255);
  // Full says that all alpha values are 255. A write through a row pointer goes past the object,
  // so SyncFull has to be called afterwards to bring the flag in line with the pixels.
  a->GetScanLine(0)[0] = 10;
  a->SyncFull();
  EXPECT_FALSE(a->Full);
  // Reallocating the image takes the alpha channel along to the new size and makes it opaque
  // again, so the 10 written above is gone and Full is true.
  ASSERT_TRUE(b.Allocate(5, 4, ie24RGB));
  EXPECT_EQ(b.AlphaChannel()->Width(), 5);
  EXPECT_EQ(b.AlphaChannel()->Height(), 4);
  EXPECT_TRUE(b.AlphaChannel()->Full);
  b.RemoveAlphaChannel();
  EXPECT_FALSE(b.HasAlphaChannel());
}

TEST(BitmapAlpha, RemoveWithMergeBlendsOntoBackground) {
  TIEBitmap b(2, 1, ie24RGB);
  SetRgb(b, 0, 0, Rgb(255, 0, 0));
  SetRgb(b, 1, 0, Rgb(0, 0, 200));
  uint8_t* a = b.AlphaChannel()->GetScanLine(0);
  // Alpha 128 mixes the first pixel with the background and alpha 0 replaces the second one by it,
  // so the blue of 200 must vanish completely.
  a[0] = 128;
  a[1] = 0;
  // The second argument is the background colour as an integer with red in the lowest byte, as the
  // red and blue backgrounds further down show.
  b.RemoveAlphaChannel(true, 0xFFFFFF);
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(b.GetPixelRGB(0, 0), Rgb(255, 127, 127));  // (0*128 + 255*127 + 127) / 255
  EXPECT_EQ(b.GetPixelRGB(1, 0), Rgb(255, 255, 255));

  // 16-bit grey keeps its format; an 8p image becomes 24-bit
  TIEBitmap g(1, 1, ie16g);
  reinterpret_cast<uint16_t*>(g.GetScanLine(0))[0] = 0;
  g.AlphaChannel()->GetScanLine(0)[0] = 0;
  g.RemoveAlphaChannel(true, 0x000000FF);  // pure red background: grey 53 by the coefficients
  EXPECT_EQ(g.PixelFormat(), ie16g);
  // The background is turned to grey in 8 bits first, 255 * 21 / 100 = 53, and then widened by 257
  // to 13621. Weighting the 16-bit samples directly would give 13762.
  EXPECT_EQ(reinterpret_cast<uint16_t*>(g.GetScanLine(0))[0], 53 * 257);
  TIEBitmap p(1, 1, ie8p);
  p.AlphaChannel()->GetScanLine(0)[0] = 0;
  // The blended colour need not exist in the palette, which is why the paletted image has to
  // change its format.
  p.RemoveAlphaChannel(true, 0x00FF0000);
  EXPECT_EQ(p.PixelFormat(), ie24RGB);
  EXPECT_EQ(p.GetPixelRGB(0, 0), Rgb(0, 0, 255));
}

TEST(BitmapAlpha, FourthByteToAndFromAlphaChannel) {
  TIEBitmap b(2, 1, ie32RGB);
  uint8_t* p = b.GetScanLine(0);
  const uint8_t px[8] = {1, 2, 3, 40, 5, 6, 7, 255};
  std::memcpy(p, px, 8);
  // With false first, the fourth bytes go into the alpha channel and the image shrinks to ie24RGB;
  // with true first, the alpha channel is packed back into ie32RGB.
  b.SynchronizeRGBA(false, true);
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannel()->GetScanLine(0)[0], 40);
  EXPECT_EQ(b.AlphaChannel()->GetScanLine(0)[1], 255);
  EXPECT_FALSE(b.AlphaChannel()->Full);
  EXPECT_EQ(b.GetPixelRGB(1, 0), Rgb(7, 6, 5));

  // Changing the value between the two calls proves that the fourth byte is taken from the alpha
  // channel and isn't a leftover 255.
  b.AlphaChannel()->GetScanLine(0)[1] = 99;
  b.SynchronizeRGBA(true, true);
  EXPECT_EQ(b.PixelFormat(), ie32RGB);
  EXPECT_EQ(b.GetScanLine(0)[3], 40);
  EXPECT_EQ(b.GetScanLine(0)[7], 99);
  EXPECT_EQ(b.GetScanLine(0)[4], 5);

  // a plain conversion to ie32RGB without alpha channel gives opaque fourth bytes
  TIEBitmap c(1, 1, ie24RGB);
  c.SetPixelFormat(ie32RGB);
  EXPECT_EQ(c.GetScanLine(0)[3], 255);
}

TEST(BitmapAlpha, MaskRoundTripAndCrop) {
  TIEMask m;
  ASSERT_TRUE(m.AllocateBits(4, 3, 8, 255));
  EXPECT_TRUE(m.Full);
  m.SetPixel(1, 1, 0);
  m.SetPixel(2, 1, 77);
  m.SetPixel(9, 9, 0);  // outside: ignored
  m.SyncFull();
  EXPECT_FALSE(m.Full);

  TIEBitmap b(4, 3, ie24RGB);
  // The image has no alpha channel yet: the copy creates it, and it must also set Full to false
  // because the mask holds 0 and 77.
  b.CopyFromTIEMask(m);
  EXPECT_EQ(b.AlphaChannel()->GetScanLine(1)[1], 0);
  EXPECT_EQ(b.AlphaChannel()->GetScanLine(1)[2], 77);
  EXPECT_FALSE(b.AlphaChannel()->Full);
  TIEMask back;
  b.CopyToTIEMask(back);
  EXPECT_EQ(back.GetPixel(2, 1), 77);
  EXPECT_FALSE(back.Full);

  // 1-bit masks give 0 and 255
  TIEMask one;
  ASSERT_TRUE(one.AllocateBits(4, 3, 1, 1));
  // The mask starts with all bits set, so after this the row holds one 0 next to 1s, and both
  // expanded values can be checked.
  one.SetPixel(3, 2, 0);
  b.CopyFromTIEMask(one);
  EXPECT_EQ(b.AlphaChannel()->GetScanLine(2)[3], 0);
  EXPECT_EQ(b.AlphaChannel()->GetScanLine(2)[2], 255);

  // crop to the visible area: only pixels (1..2, 0..1) are not transparent
  TIEBitmap c(4, 3, ie24RGB);
  SetRgb(c, 1, 0, Rgb(1, 2, 3));
  TIEBitmap* a = c.AlphaChannel();
  a->Fill(0);
  // These two pixels, (1,0) and (2,1), span the box that remains. An alpha of 9 is enough to count
  // as visible, and (2,1) moves to (1,1) in the cropped image.
  a->GetScanLine(0)[1] = 255;
  a->GetScanLine(1)[2] = 9;
  c.CropAlpha();
  EXPECT_EQ(c.Width(), 2);
  EXPECT_EQ(c.Height(), 2);
  EXPECT_EQ(c.GetPixelRGB(0, 0), Rgb(1, 2, 3));
  EXPECT_EQ(c.AlphaChannel()->GetScanLine(1)[1], 9);
  EXPECT_EQ(c.AlphaChannel()->GetScanLine(1)[0], 0);

  // a mask resized keeps its top left and adds opaque pixels
  m.Resize(5, 2);
  // The mask was 4x3: its third row is cut off, and column 4 is new and therefore 255.
  EXPECT_EQ(m.GetPixel(1, 1), 0);
  EXPECT_EQ(m.GetPixel(4, 1), 255);
}

TEST(BitmapCopy, AssignCopiesEverythingAndStatesRestore) {
  TIEBitmap b(3, 2, ie8p);
  // With 8-bit alignment a row takes 3 bytes instead of 4, so the RowLen check below shows whether
  // Assign carries the alignment over.
  b.SetBitAlignment(8);
  TRGB pal[2] = {Rgb(10, 20, 30), Rgb(40, 50, 60)};
  b.SetPalette(pal, 2);
  b.SetPaletteUsed(2);
  b.GetScanLine(1)[2] = 1;
  b.AlphaChannel()->GetScanLine(1)[2] = 5;

  TIEBitmap c;
  c.Assign(b);
  EXPECT_EQ(c.PixelFormat(), ie8p);
  EXPECT_EQ(c.RowLen(), 3);
  EXPECT_EQ(c.PaletteUsed(), 2);
  EXPECT_EQ(c.GetPixelRGB(2, 1), Rgb(40, 50, 60));
  ASSERT_TRUE(c.HasAlphaChannel());
  EXPECT_EQ(c.AlphaChannel()->GetScanLine(1)[2], 5);

  b.SaveState();
  // Merging turns the paletted image into ie24RGB and drops the alpha channel, and the resize
  // changes the size, so RestoreState has format, size, pixels and alpha to bring back.
  b.RemoveAlphaChannel(true);
  b.Resize(10, 10);
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  b.RestoreState();
  EXPECT_EQ(b.PixelFormat(), ie8p);
  EXPECT_EQ(b.Width(), 3);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannel()->GetScanLine(1)[2], 5);
  EXPECT_EQ(b.GetScanLine(1)[2], 1);
}

TEST(BitmapCopy, CopyRectClipsAndConverts) {
  TIEBitmap src(4, 4, ie8g);
  // The value 10 * y + x names its own position, so a copied pixel tells where it came from: 33 is
  // column 3, row 3.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) src.GetScanLine(y)[x] = uint8_t(10 * y + x);
  TIEBitmap dst(3, 3, ie8g);
  dst.Fill(200);
  // source rectangle partly outside on the left and top, destination partly outside on the right
  src.CopyRectTo(dst, -1, -1, 1, 0, 4, 4);
  // src (0,0) lands at dst (2,1); everything outside stays
  EXPECT_EQ(dst.GetScanLine(0)[0], 200);
  // Cutting one column and one row off the source must move the destination by the same amount,
  // from (1,0) to (2,1). Of the 3x3 pixels left, only column 2 and rows 1 and 2 fit into the
  // target.
  EXPECT_EQ(dst.GetScanLine(1)[2], 0);
  EXPECT_EQ(dst.GetScanLine(2)[2], 10);
  EXPECT_EQ(dst.GetScanLine(1)[1], 200);
  src.CopyRectTo(dst, 0, 0, 5, 5, 100, 100);  // wholly outside: nothing

  // across formats: grey into 24-bit
  TIEBitmap rgb(2, 1, ie24RGB);
  src.CopyRectTo(rgb, 3, 3, 1, 0, 1, 1);
  EXPECT_EQ(rgb.GetPixelRGB(1, 0), Rgb(33, 33, 33));

  // 1-bit rows at positions that are not byte aligned
  TIEBitmap bits(20, 1, ie1g);
  bits.Fill(0);
  TIEBitmap ones(12, 1, ie1g);
  ones.Fill(1);
  // The 12 bits land on positions 3 to 14, across a byte boundary. Bits 0 to 2 and 15 to 19 share
  // bytes or the row with them and must stay 0.
  ones.CopyRectTo(bits, 0, 0, 3, 0, 12, 1);
  for (int x = 0; x < 20; ++x) EXPECT_EQ(IEGetBit(bits.GetScanLine(0), x), x >= 3 && x < 15) << x;

  // alpha goes with the rectangle when asked
  TIEBitmap withAlpha(2, 2, ie24RGB);
  withAlpha.AlphaChannel()->GetScanLine(1)[1] = 3;
  TIEBitmap target(2, 2, ie24RGB);
  // The target has no alpha channel, so one is made opaque before the copied 3 goes in; pixels
  // outside the rectangle keep 255.
  withAlpha.CopyRectTo(target, 1, 1, 0, 0, 1, 1, true);
  ASSERT_TRUE(target.HasAlphaChannel());
  EXPECT_EQ(target.AlphaChannel()->GetScanLine(0)[0], 3);
  EXPECT_EQ(target.AlphaChannel()->GetScanLine(1)[1], 255);
}

TEST(BitmapFill, FillAndFillRectPerFormat) {
  TIEBitmap g16(2, 2, ie16g);
  // Fill takes its value in the units of the format: a 16-bit level here, a float below, and 0 or
  // 1 for one bit.
  g16.Fill(1000);
  EXPECT_EQ(reinterpret_cast<uint16_t*>(g16.GetScanLine(1))[1], 1000);
  TIEBitmap f(2, 1, ie32f);
  f.Fill(0.25);
  EXPECT_FLOAT_EQ(reinterpret_cast<float*>(f.GetScanLine(0))[1], 0.25f);
  // Nine pixels put the last one into a second byte, which a fill of the first byte alone would
  // miss.
  TIEBitmap bw(9, 1, ie1g);
  bw.Fill(1);
  EXPECT_TRUE(IEGetBit(bw.GetScanLine(0), 8));

  TIEBitmap rgb(4, 3, ie24RGB);
  rgb.FillRect(3, 2, 1, 1, 0x00332211);  // corners in any order, ends included
  EXPECT_EQ(rgb.GetPixelRGB(1, 1), Rgb(0x11, 0x22, 0x33));
  EXPECT_EQ(rgb.GetPixelRGB(3, 2), Rgb(0x11, 0x22, 0x33));
  EXPECT_EQ(rgb.GetPixelRGB(0, 1), Rgb(0, 0, 0));
  EXPECT_EQ(rgb.GetPixelRGB(1, 0), Rgb(0, 0, 0));
  rgb.FillRect(-5, -5, 100, 0, 0xFFFFFF);  // clipped
  EXPECT_EQ(rgb.GetPixelRGB(3, 0), Rgb(255, 255, 255));

  TIEBitmap w48(2, 1, ie48RGB);
  // FillRect takes an 8-bit colour in any format, unlike Fill, so red 255 has to be widened to
  // 65535. Samples run red, green, blue, which makes p[3] the red of the second pixel.
  w48.FillRect(0, 0, 1, 0, 0x0000FF);
  const uint16_t* p = reinterpret_cast<const uint16_t*>(w48.GetScanLine(0));
  EXPECT_EQ(p[3], 65535);
  EXPECT_EQ(p[4], 0);
}

TEST(BitmapResize, CanvasKeepsPixelsAtTheAnchor) {
  // The anchor decides the offset: none for left or top, half the added space for centre, (4 - 2)
  // / 2 = 1, and all of it for right or bottom, 5 - 2 = 3 in the last case.
  struct Case { TIEHAlign h; TIEVAlign v; int nw, nh, x, y; };
  // 2x2 image whose top-left pixel is marked; where does it land?
  const Case cases[] = {
      {iehLeft, ievTop, 4, 4, 0, 0},    {iehCenter, ievCenter, 4, 4, 1, 1},
      {iehRight, ievBottom, 4, 4, 2, 2}, {iehRight, ievTop, 5, 3, 3, 0},
  };
  for (const Case& c : cases) {
    TIEBitmap b(2, 2, ie24RGB);
    SetRgb(b, 0, 0, Rgb(9, 8, 7));
    b.AlphaChannel()->GetScanLine(0)[0] = 50;
    // The argument after the background colour is the alpha for the added area; 0 makes that area
    // transparent.
    b.Resize(c.nw, c.nh, 0x00FF0000, 0, c.h, c.v);
    ASSERT_EQ(b.Width(), c.nw);
    EXPECT_EQ(b.GetPixelRGB(c.x, c.y), Rgb(9, 8, 7));
    EXPECT_EQ(b.AlphaChannel()->GetScanLine(c.y)[c.x], 50);
    EXPECT_EQ(b.AlphaChannel()->GetScanLine(c.y)[c.x + 1], 255);
    // Picks a column outside the old image: the last one if the image sits at the left edge,
    // otherwise the first. With centring, column 0 is free because the image starts at column 1.
    const int bx = c.x == 0 ? c.nw - 1 : 0;
    EXPECT_EQ(b.GetPixelRGB(bx, c.nh - 1 - c.y), Rgb(0, 0, 255));  // background blue
    EXPECT_EQ(b.AlphaChannel()->GetScanLine(c.nh - 1 - c.y)[bx], 0);
    EXPECT_FALSE(b.AlphaChannel()->Full);
  }
  // shrinking with the bottom-right anchor keeps the bottom-right pixels
  TIEBitmap s(3, 3, ie8g);
  s.GetScanLine(2)[2] = 77;
  // Shrinking uses the same anchor rule with a negative offset, 1 - 3 = -2, so the pixel at (2,2)
  // ends up at (0,0).
  s.Resize(1, 1, 0, 255, iehRight, ievBottom);
  EXPECT_EQ(s.GetScanLine(0)[0], 77);
}

TEST(BitmapHelpers, BitsYCbCrAndGrey) {
  uint8_t row[2] = {0, 0};
  IESetBit(row, 0, true);
  // Pixel 0 is the highest bit of its byte. Pixel 9 is therefore the second highest bit of byte 1,
  // which is 0x40.
  IESetBit(row, 9, true);
  EXPECT_EQ(row[0], 0x80);
  EXPECT_EQ(row[1], 0x40);
  EXPECT_TRUE(IEGetBit(row, 9));
  IESetBit(row, 0, false);
  EXPECT_EQ(row[0], 0);

  TIEBitmap b(3, 1, ie1g);
  b.GetScanLine(0)[0] = 0xA0;
  // Whole bytes are inverted, including the five padding bits behind the three pixels, so 0xA0
  // turns into 0x5F.
  IEInvertBitmapBits(b);
  EXPECT_EQ(b.GetScanLine(0)[0], 0x5F);

  EXPECT_EQ(IEYCbCrToRGB(128, 128, 128), Rgb(128, 128, 128));
  // Red is 76 + 1.402 * 127 = 254.05. Blue comes out slightly below zero, 76 - 1.772 * 43 = -0.2,
  // and must be clamped to 0 rather than wrap to 255.
  EXPECT_EQ(IEYCbCrToRGB(76, 85, 255), Rgb(254, 0, 0));
  EXPECT_EQ(IEYCbCrToRGB(255, 255, 255), Rgb(255, 121, 255));  // red and blue clamped

  uint8_t bgr[6] = {1, 2, 3, 4, 5, 6};
  IESwapRedBlue(bgr, 2);
  EXPECT_EQ(bgr[0], 3);
  EXPECT_EQ(bgr[5], 4);

  // (21 * 200 + 71 * 100 + 8 * 50) / 100 = 117. The weights add up to 100, so white stays 255.
  EXPECT_EQ(IEGrayValue(Rgb(200, 100, 50)), 117);
  EXPECT_EQ(IEGrayValue(Rgb(255, 255, 255)), 255);
}

// The copy that turns RGB into BGR takes whole cache lines of the
// destination between a head and a tail it writes with masks: every width up
// to a few lines, at every offset of both rows within a line, against the
// plain swap; the bytes around the destination row stay as they were, and
// the source row is read only within itself (exact-size rows, so that the
// address sanitizer sees a read past it).
TEST(BitmapHelpers, CopySwapRedBlueAtEveryWidthAndOffset) {
  // Widths 0 to 70 are taken one by one and then in steps of 13 up to 200. At 3 bytes a pixel, 70
  // pixels already reach over three lines of 64 bytes.
  for (int width = 0; width <= 200; width += width < 70 ? 1 : 13)
    for (int srcOff = 0; srcOff < 64; srcOff += 7)
      for (int dstOff = 0; dstOff < 64; dstOff += 5) {
        const size_t len = size_t(width) * 3;
        std::vector<uint8_t> src(srcOff + len);
        // The factor 37 is odd, so the bytes repeat after 256 only, and a pixel taken from a wrong
        // place nearby shows up as a mismatch.
        for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 37 + width);
        // The row is surrounded by 0xEE, dstOff bytes before and 64 bytes after, so that a stray
        // write on either side is found by the two loops below.
        std::vector<uint8_t> dst(dstOff + len + 64, 0xEE);
        IECopySwapRedBlue(src.data() + srcOff, dst.data() + dstOff, width);
        std::vector<uint8_t> want(src.begin() + srcOff, src.end());
        IESwapRedBlue(want.data(), width);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), dst.begin() + dstOff))
            << "width " << width << " offsets " << srcOff << ", " << dstOff;
        for (int i = 0; i < dstOff; ++i) ASSERT_EQ(dst[size_t(i)], 0xEE) << "before, width " << width;
        for (size_t i = dstOff + len; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << "after, width " << width;
      }
}

TEST(BitmapHelpers, Normalize32f) {
  TIEBitmap f(3, 1, ie32f);
  float* p = reinterpret_cast<float*>(f.GetScanLine(0));
  p[0] = 2;
  p[1] = 4;
  p[2] = 3;
  // The smallest value, 2, becomes 0 and the largest, 4, becomes 1; 3 lies halfway. The work is
  // done in place, as p is read again afterwards.
  f.Normalize();
  EXPECT_FLOAT_EQ(p[0], 0);
  EXPECT_FLOAT_EQ(p[1], 1);
  EXPECT_FLOAT_EQ(p[2], 0.5f);
}
