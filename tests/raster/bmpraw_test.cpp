// Raw pixel data reader and writer, against ImageMagick's raw formats.
#include <gtest/gtest.h>

#include <cstring>

#include "codecs/raster/iebmpraw.h"
#include "codectest.h"
#include "record/ioparams.h"

using namespace codectest;
using rastertest::PilDecodeOne;
using rastertest::SamePicture;

namespace {

// Runs the raw pixel writer and reader on small bitmaps and checks bytes, pixels, warnings and
// failure reasons. A test fills a layout, which is copied into fresh parameters for a run over
// memory streams; the outcome comes back from the progress record. The data describe neither their
// size nor their format, so a read needs a bitmap already allocated to match, and a round trip
// needs the same layout both ways. References are files made by ImageMagick, pictures decoded by
// PIL, and bytes and text written out by hand.
struct TLayout {
  TIOBMPRAWChannelOrder Order = coRGB;
  TIOBMPRAWPlanes Planes = plInterleaved;
  // Counted in bits: 8 leaves rows unpadded, while 32 pads a row of 9 bytes to 12.
  int32_t Align = 8;
  int32_t Header = 0;
  TIOBMPRAWDataFormat Data = dfBinary;
};

void Apply(TIOParams& P, const TLayout& L) {
  P.BMPRAW_ChannelOrder = L.Order;
  P.BMPRAW_Planes = L.Planes;
  P.BMPRAW_RowAlign = L.Align;
  P.BMPRAW_HeaderSize = L.Header;
  P.BMPRAW_DataFormat = L.Data;
}

TOutcome ReadRaw(const std::vector<uint8_t>& Data, TIEBitmap& B, const TLayout& L) {
  TIOParams P;
  Apply(P, L);
  return ReadBytes(Data, [&](TStream& s, TProgressRec& p) { ReadBmpRawStream(s, B, P, p); });
}

// With Out null, WriteBytes itself expects the write to succeed, so a caller that wants a failure
// must pass Out.
std::vector<uint8_t> WriteRaw(TIEBitmap& B, const TLayout& L, TOutcome* Out = nullptr) {
  TIOParams P;
  Apply(P, L);
  return WriteBytes([&](TStream& s, TProgressRec& p) { WriteBmpRawStream(s, B, P, p); }, Out);
}

// The 3 x 2 picture of the byte layout rows: pixel k is red 10k+1, green
// 10k+2, blue 10k+3.
void Small(TIEBitmap& B) {
  B.Allocate(3, 2, ie24RGB);
  for (int k = 0; k < 6; ++k) {
    // Three pixels to a row: k = 4 lands in row 1, column 1 and holds 41, 42, 43.
    TRGB* p = reinterpret_cast<TRGB*>(B.GetScanLine(k / 3));
    p[k % 3] = IECreateRGB(uint8_t(10 * k + 1), uint8_t(10 * k + 2), uint8_t(10 * k + 3));
  }
}

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

TEST(BmpRawRead, FilesOfImageMagick) {
  // rgb:, bgr:, gray:, plane-interlaced and 16-bit little-endian data of
  // one picture, read into bitmaps of the picture's size.
  lmrtest::TempDir Dir;
  Gradient(Dir.file("src.png"), "RGB", Dir.file("gray.png"));
  const std::string Src = Dir.file("src.png");
  const TRgba Want = PilDecodeOne(Src);
  struct TRow {
    const char* Name;
    std::vector<std::string> Args;
    TIEPixelFormat Format;
    TLayout Layout;
  };
  // (ImageMagick writes "bgr:" planes in red, green, blue order, so planar
  // blue-first data are checked by the byte layouts below.)
  TLayout Bgr, Plane;
  Bgr.Order = coBGR;
  Plane.Planes = plPlanar;
  const std::vector<TRow> Rows = {
      {"rgb", {Src, "-depth", "8", "rgb:" + Dir.file("a.rgb")}, ie24RGB, TLayout()},
      {"bgr", {Src, "-depth", "8", "bgr:" + Dir.file("a.bgr")}, ie24RGB, Bgr},
      {"rgb planes", {Src, "-depth", "8", "-interlace", "plane", "rgb:" + Dir.file("p.rgb")}, ie24RGB, Plane},
      {"rgb 16", {Src, "-depth", "16", "-endian", "LSB", "rgb:" + Dir.file("w.rgb")}, ie48RGB, TLayout()},
      {"rgb 16 planes", {Src, "-depth", "16", "-endian", "LSB", "-interlace", "plane", "rgb:" + Dir.file("wp.rgb")},
       ie48RGB, Plane},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    lmrtest::RunToolOk(kConvert, Row.Args);
    // The last argument is the output file behind a four-character prefix, "rgb:" or "bgr:", which
    // is cut off here. A row with a longer prefix would yield a wrong path.
    const std::string File = Row.Args.back().substr(4);
    // Must match the 37 x 23 pixels that Gradient draws.
    TIEBitmap B(37, 23, Row.Format);
    const TOutcome Out = ReadRaw(lmrtest::ReadFileBytes(File), B, Row.Layout);
    ASSERT_TRUE(Out.Ok) << Out.Reason;
    EXPECT_TRUE(Out.Warnings.empty());
    // SamePicture works on 8-bit values, so the full words are checked here on the last pixel. At
    // (36, 22) red is 36 * 7 = 252, stored as 252 * 257 = 64764.
    if (Row.Format == ie48RGB) {  // 16-bit samples are v * 257
      const uint16_t* w = reinterpret_cast<const uint16_t*>(B.GetScanLine(22));
      EXPECT_EQ(w[3 * 36], Want.At(36, 22)[0] * 257);
      EXPECT_EQ(w[3 * 36 + 2], Want.At(36, 22)[2] * 257);
    }
    EXPECT_TRUE(SamePicture(rastertest::FromBitmap(B), Want));
  }
  // The source is PIL's own grey copy, so ImageMagick's colour-to-grey conversion cannot cause a
  // difference.
  lmrtest::RunToolOk(kConvert, {Dir.file("gray.png"), "-depth", "8", "gray:" + Dir.file("g.raw")});
  TIEBitmap G(37, 23, ie8g);
  ASSERT_TRUE(ReadRaw(lmrtest::ReadFileBytes(Dir.file("g.raw")), G, TLayout()).Ok);
  EXPECT_TRUE(SamePicture(rastertest::FromBitmap(G), PilDecodeOne(Dir.file("gray.png"))));
}

TEST(BmpRawWrite, ByteLayouts) {
  TIEBitmap B;
  Small(B);
  TLayout Align32, PlanarBgr, Align64;
  // A row is 3 * 3 = 9 bytes or 72 bits; rounded up to 32 bits it takes 12 bytes, and to 64 bits
  // 16 bytes.
  Align32.Align = 32;
  PlanarBgr.Planes = plPlanar;
  PlanarBgr.Order = coBGR;
  Align64.Align = 64;
  struct TRow {
    const char* Why;
    TLayout Layout;
    std::vector<uint8_t> Want;
  };
  const std::vector<TRow> Rows = {
      {"defaults: red, green, blue, no padding", TLayout(),
       {1, 2, 3, 11, 12, 13, 21, 22, 23, 31, 32, 33, 41, 42, 43, 51, 52, 53}},
      {"rows of 12 bytes", Align32,
       {1, 2, 3, 11, 12, 13, 21, 22, 23, 0, 0, 0, 31, 32, 33, 41, 42, 43, 51, 52, 53, 0, 0, 0}},
      {"rows of 16 bytes, zero padding", Align64,
       {1, 2, 3, 11, 12, 13, 21, 22, 23, 0, 0, 0, 0, 0, 0, 0, 31, 32, 33, 41, 42, 43, 51, 52, 53, 0, 0, 0, 0, 0, 0, 0}},
      {"planes blue, green, red", PlanarBgr,
       {3, 13, 23, 33, 43, 53, 2, 12, 22, 32, 42, 52, 1, 11, 21, 31, 41, 51}},
  };
  // Taken once before the loop, so a change made by one layout's write also shows in the rows
  // after it.
  const std::vector<uint8_t> Before(B.Bits(), B.Bits() + B.RowLen() * 2);
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    const auto Data = WriteRaw(B, Row.Layout);
    EXPECT_EQ(Data, Row.Want);
    EXPECT_EQ(std::vector<uint8_t>(B.Bits(), B.Bits() + B.RowLen() * 2), Before) << "the source is only read";
    // A new bitmap for each row, so pixels from an earlier read cannot hide one that stored
    // nothing.
    TIEBitmap Back(3, 2, ie24RGB);
    ASSERT_TRUE(ReadRaw(Data, Back, Row.Layout).Ok);
    EXPECT_TRUE(SamePicture(rastertest::FromBitmap(Back), rastertest::FromBitmap(B)));
  }
}

TEST(BmpRawWrite, TextLayouts) {
  TIEBitmap G(3, 1, ie8g);
  const uint8_t Grey[3] = {0, 128, 255};
  std::memcpy(G.GetScanLine(0), Grey, 3);
  TLayout Dec, Hex;
  Dec.Data = dfTextDecimal;
  Hex.Data = dfTextHex;
  EXPECT_EQ(Text(WriteRaw(G, Dec)), "0\n128\n255\n");
  // Four digits even for 8-bit samples: 128 is 0x80 and is written as 0080.
  EXPECT_EQ(Text(WriteRaw(G, Hex)), "0000\n0080\n00FF\n");

  // Round trips: 16-bit words in hexadecimal, floats and 1-bit pixels in
  // decimal text (one value per pixel).
  TIEBitmap W(2, 2, ie16g);
  // 4660 is 0x1234 and 43981 is 0xABCD, so both digits and letters are covered. Each row copies 4
  // bytes, which is two words.
  const uint16_t Words[4] = {0, 65535, 4660, 43981};
  for (int y = 0; y < 2; ++y) std::memcpy(W.GetScanLine(y), Words + 2 * y, 4);
  TIEBitmap WBack(2, 2, ie16g);
  ASSERT_TRUE(ReadRaw(WriteRaw(W, Hex), WBack, Hex).Ok);
  for (int y = 0; y < 2; ++y) EXPECT_EQ(std::memcmp(WBack.GetScanLine(y), Words + 2 * y, 4), 0);

  TIEBitmap F(3, 1, ie32f);
  const float Reals[3] = {0.f, 0.25f, 1e-5f};
  std::memcpy(F.GetScanLine(0), Reals, 12);
  TIEBitmap FBack(3, 1, ie32f);
  ASSERT_TRUE(ReadRaw(WriteRaw(F, Dec), FBack, Dec).Ok);
  // Compared bit by bit: the decimal text must give back the very same float, not a near one.
  EXPECT_EQ(std::memcmp(FBack.GetScanLine(0), Reals, 12), 0);

  TIEBitmap M(10, 2, ie1g);
  // The leftmost pixel is the highest bit: 0xA5 is 10100101, so the text starts 1, 0, 1, 0.
  M.GetScanLine(0)[0] = 0xA5;
  // Sets pixels 8 and 9, the two that lie in the row's second byte.
  M.GetScanLine(1)[1] = 0xC0;
  const auto MText = WriteRaw(M, Dec);
  EXPECT_EQ(Text(MText).substr(0, 8), "1\n0\n1\n0\n");
  // 20 pixels, each a digit and a line feed.
  EXPECT_EQ(MText.size(), 40u);
  TIEBitmap MBack(10, 2, ie1g);
  ASSERT_TRUE(ReadRaw(MText, MBack, Dec).Ok);
  // Pixel by pixel, because only two bits of each row's second byte belong to the picture.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 10; ++x) EXPECT_EQ(IEGetBit(MBack.GetScanLine(y), x), IEGetBit(M.GetScanLine(y), x));
}

TEST(BmpRawRead, ValuesAndSkips) {
  // Hexadecimal digits are upper case: "abcd" is no value, the next one
  // comes from the upper-case digits after it.
  TLayout Hex;
  Hex.Data = dfTextHex;
  TIEBitmap W(2, 1, ie16g);
  ASSERT_TRUE(ReadRaw(Bytes("1234 ABCD"), W, Hex).Ok);
  EXPECT_EQ(reinterpret_cast<const uint16_t*>(W.GetScanLine(0))[1], 43981);
  // W still holds 43981 in its second sample, so the 255 below must come from this read.
  ASSERT_TRUE(ReadRaw(Bytes("1234 abcd 00FF"), W, Hex).Ok);
  EXPECT_EQ(reinterpret_cast<const uint16_t*>(W.GetScanLine(0))[0], 4660);
  EXPECT_EQ(reinterpret_cast<const uint16_t*>(W.GetScanLine(0))[1], 255);

  // BMPRAW_HeaderSize bytes are skipped.
  TLayout Skip;
  Skip.Header = 512;
  // The filler differs from the samples: a header that was not skipped would show up as 238.
  std::vector<uint8_t> d(512, 0xEE);
  d.insert(d.end(), {7, 8, 9});
  TIEBitmap G(3, 1, ie8g);
  ASSERT_TRUE(ReadRaw(d, G, Skip).Ok);
  EXPECT_EQ(G.GetScanLine(0)[0], 7);
  EXPECT_EQ(G.GetScanLine(0)[2], 9);

  // A planar ie48RGB reads three planes of little-endian 16-bit samples.
  TLayout Planar;
  Planar.Planes = plPlanar;
  TIEBitmap C(1, 1, ie48RGB);
  ASSERT_TRUE(ReadRaw({0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, C, Planar).Ok);
  const uint16_t* c = reinterpret_cast<const uint16_t*>(C.GetScanLine(0));
  EXPECT_EQ(c[0], 0x0201);
  EXPECT_EQ(c[1], 0x0403);
  EXPECT_EQ(c[2], 0x0605);

  // Decimal values of more than 64 bits are 0; a 35th digit starts a new value.
  TLayout Dec;
  Dec.Data = dfTextDecimal;
  TIEBitmap Big(2, 1, ie8g);
  // The nines run past the 20 digits of the largest 64-bit number; the 7 shows that reading goes
  // on after them.
  ASSERT_TRUE(ReadRaw(Bytes("99999999999999999999999 7"), Big, Dec).Ok);
  EXPECT_EQ(Big.GetScanLine(0)[0], 0);
  EXPECT_EQ(Big.GetScanLine(0)[1], 7);
}

// Each row of the table must be refused by writer and reader alike, with the same reason.
TEST(BmpRaw, Faults) {
  TIEBitmap B;
  Small(B);
  TLayout Zero, Twelve, Negative;
  Zero.Align = 0;
  Twelve.Align = 12;
  Negative.Header = -4;
  TIEBitmap Rgba(2, 2, ie32RGB), Lab(2, 2, ieCIELab), Empty;
  struct TRow {
    const char* Why;
    // Points at the bitmaps above, which must outlive the table.
    TIEBitmap* Bitmap;
    TLayout Layout;
    const char* Expect;
  };
  const std::vector<TRow> Rows = {
      {"alignment 0", &B, Zero, "row alignment of 0 bits is not valid"},
      {"alignment 12", &B, Twelve, "row alignment of 12 bits"},
      {"negative header", &B, Negative, "header size of -4 bytes"},
      {"ie32RGB", &Rgba, TLayout(), "pixel format ie32RGB has no raw layout"},
      {"ieCIELab", &Lab, TLayout(), "pixel format ieCIELab has no raw layout"},
      {"no bitmap", &Empty, TLayout(), "the bitmap has no size or pixel format"},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    TOutcome W;
    // No byte may reach the target, so the writer has to check its parameters before its first
    // write.
    EXPECT_TRUE(WriteRaw(*Row.Bitmap, Row.Layout, &W).empty());
    EXPECT_FALSE(W.Ok);
    EXPECT_NE(W.Reason.find(Row.Expect), std::string::npos) << W.Reason;
    // B serves several rows and the short write at the end, so a refused read must leave its size
    // and format alone.
    const TOutcome R = ReadRaw({1, 2, 3, 4, 5, 6, 7, 8}, *Row.Bitmap, Row.Layout);
    EXPECT_FALSE(R.Ok);
    EXPECT_NE(R.Reason.find(Row.Expect), std::string::npos) << R.Reason;
  }

  // Hexadecimal text cannot hold floats.
  TLayout Hex;
  Hex.Data = dfTextHex;
  TIEBitmap F(1, 1, ie32f);
  // This case arrives as an exception, not through the progress record as the rows above do.
  EXPECT_THROW(ReadRaw(Bytes("3F80"), F, Hex), EIEException);

  // Data that end early: binary rows after the end keep what they held,
  // text samples after the end are 0.
  TIEBitmap G(4, 2, ie8g);
  // 99 marks untouched samples. Five bytes fill row 0 and the first sample of row 1, so the last
  // sample must still be 99.
  G.Fill(99);
  TOutcome Short = ReadRaw({1, 2, 3, 4, 5}, G, TLayout());
  EXPECT_TRUE(Short.Ok);
  EXPECT_TRUE(Short.Warned("the data end before the last row"));
  EXPECT_EQ(G.GetScanLine(1)[0], 5);
  EXPECT_EQ(G.GetScanLine(1)[3], 99);
  TLayout Dec;
  Dec.Data = dfTextDecimal;
  // G is not refilled: its last sample is 99 until this read sets it to 0.
  Short = ReadRaw(Bytes("1 2 3"), G, Dec);
  EXPECT_TRUE(Short.Warned("the text ends before the last sample"));
  EXPECT_EQ(G.GetScanLine(0)[2], 3);
  EXPECT_EQ(G.GetScanLine(1)[3], 0);

  // A short write fails with its reason.
  TShortStream Full(5);
  rastertest::TSilentProgress Pr;
  TIOParams P;
  WriteBmpRawStream(Full, B, P, Pr.Rec);
  EXPECT_TRUE(Pr.Aborting);
  EXPECT_NE(Pr.Rec.Reason.find("BMPRAW: the target took 5 of 18 bytes"), std::string::npos) << Pr.Rec.Reason;
}
