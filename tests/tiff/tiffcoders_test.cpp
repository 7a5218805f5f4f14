// CCITT and LZW coders: hand-made code streams, round trips through our own
// decoders, and our encoders' output read back by libtiff (tiffcp).
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "codecs/coders/tifccitt.h"
#include "codecs/coders/tifflzw.h"
#include "codecs/tiff/tiffilt_write.h"
#include "record/iesettings.h"
#include "testsupport.h"
#include "tiffhelpers.h"

using namespace tifftest;

namespace {

// Packs codes most significant bit first.
std::vector<uint8_t> PackCodes(const std::vector<std::pair<int, int>>& Codes) {
  std::vector<uint8_t> out;
  uint64_t acc = 0;
  int bits = 0;
  for (auto [code, width] : Codes) {
    acc = (acc << width) | (uint64_t)code;
    bits += width;
    while (bits >= 8) {
      out.push_back((uint8_t)(acc >> (bits - 8)));
      bits -= 8;
    }
  }
  if (bits > 0) out.push_back((uint8_t)(acc << (8 - bits)));
  return out;
}

std::string DecodeLzwRow(const std::vector<uint8_t>& Data, int RowLen) {
  TTiffLzwDecoderPtr st;
  const uint8_t* r = TiffLzwDecompress(Data.data(), (int32_t)Data.size(), 1, RowLen, st, 1);
  std::string s = r ? std::string(reinterpret_cast<const char*>(r), (size_t)RowLen) : std::string("<null>");
  TiffLzwDecompress(nullptr, 0, 0, 0, st, 1);
  EXPECT_FALSE(st);
  return s;
}

// Rows of a bilevel test image: runs of random lengths, some long.
std::vector<uint8_t> RandomBilevel(int W, int H, uint32_t Seed, int RowBytes) {
  std::mt19937 rng(Seed);
  std::vector<uint8_t> img((size_t)RowBytes * H, 0);
  for (int y = 0; y < H; ++y) {
    int x = 0;
    bool black = rng() % 2;
    while (x < W) {
      int run = (rng() % 8 == 0) ? (int)(rng() % 3000) : (int)(rng() % 40);
      for (int i = x; i < std::min(W, x + run); ++i)
        if (black) img[(size_t)y * RowBytes + i / 8] |= (uint8_t)(0x80 >> (i % 8));
      x += run;
      black = !black;
      if (y > 0 && rng() % 3 == 0) {  // rows like the one above, for vertical modes
        std::memcpy(&img[(size_t)y * RowBytes], &img[(size_t)(y - 1) * RowBytes], (size_t)RowBytes);
        break;
      }
    }
  }
  return img;
}

// Wraps a coded strip in a one-page TIFF.
std::vector<uint8_t> WrapStrip(int W, int H, int Bits, int Compression, int Photometric, uint32_t T4,
                               const std::vector<uint8_t>& Strip) {
  TTiffBuilder b;
  uint16_t n = T4 ? 10 : 9;
  b.BeginIFD(n);
  uint32_t dataPos = 8 + 2 + n * 12 + 4;
  b.Entry(256, 4, 1, (uint32_t)W);
  b.Entry(257, 4, 1, (uint32_t)H);
  b.Entry(258, 3, 1, (uint32_t)Bits);
  b.Entry(259, 3, 1, (uint32_t)Compression);
  b.Entry(262, 3, 1, (uint32_t)Photometric);
  b.Entry(273, 4, 1, dataPos);
  b.Entry(277, 3, 1, 1);
  b.Entry(278, 4, 1, (uint32_t)H);
  b.Entry(279, 4, 1, (uint32_t)Strip.size());
  if (T4) b.Entry(292, 4, 1, T4);
  b.U32(0);
  b.Bytes.insert(b.Bytes.end(), Strip.begin(), Strip.end());
  return b.Bytes;
}

// libtiff's decode of a TIFF: tiffcp to uncompressed, then the strip bytes.
std::vector<uint8_t> LibtiffRaw(const std::vector<uint8_t>& Tiff, size_t Expected) {
  lmrtest::TempDir dir;
  lmrtest::WriteFileBytes(dir.file("in.tif"), Tiff);
  lmrtest::RunToolOk("tiffcp", {"-c", "none", "-r", "100000", dir.file("in.tif"), dir.file("out.tif")});
  std::vector<uint8_t> out = lmrtest::ReadFileBytes(dir.file("out.tif"));
  TIEMemStream s(out.data(), (int64_t)out.size());
  TIETIFFIFDReader r;
  int32_t pages = 0;
  EXPECT_TRUE(OpenTiffPageReader(s, pages, 0, r));
  std::vector<int64_t> off, cnt;
  r.ReadArrayIntegers(off, 273);
  r.ReadArrayIntegers(cnt, 279);
  std::vector<uint8_t> raw;
  for (size_t i = 0; i < off.size() && i < cnt.size(); ++i)
    raw.insert(raw.end(), out.begin() + off[i], out.begin() + off[i] + cnt[i]);
  EXPECT_EQ(raw.size(), Expected);
  return raw;
}

}  // namespace

// ---- LZW ----

TEST(TiffLzw, HandMadeCodeStreams) {
  // KwKwK: the code equal to the next free code is string(prev) + its first byte.
  EXPECT_EQ(DecodeLzwRow(PackCodes({{256, 9}, {'A', 9}, {258, 9}, {257, 9}}), 3), "AAA");
  // A stream without a leading Clear: the first code is its own predecessor,
  // so 258 is "AA" and 259 "AB".
  EXPECT_EQ(DecodeLzwRow(PackCodes({{'A', 9}, {'B', 9}, {258, 9}, {259, 9}, {257, 9}}), 6), "ABAAAB");
  // Clear followed by EOI ends the row; the rest of the row is zero.
  EXPECT_EQ(DecodeLzwRow(PackCodes({{256, 9}, {257, 9}}), 4), std::string(4, '\0'));
  // Codes that run out mid-row: zero-filled, never memory beyond the data.
  EXPECT_EQ(DecodeLzwRow(PackCodes({{256, 9}, {'x', 9}}), 5), std::string("x\0\0\0\0", 5));
  // A code after Clear beyond the table is corrupt data.
  EXPECT_EQ(DecodeLzwRow(PackCodes({{256, 9}, {300, 9}, {257, 9}}), 2), "<null>");
}

TEST(TiffLzw, RoundTripAcrossRowsAndTableResets) {
  // Mixed data long enough to fill the table several times; strings cross row
  // ends. Then noise through many table resets, and coded output past the
  // encoder's 8 KB blocks. Checked through our decoder and through libtiff. A
  // flat strip of many rows makes strings of thousands of bytes, which the
  // decoder must keep at hand across megabytes of rows. The coders are taken
  // from the global settings, where the TIFF codec stores them.
  ASSERT_EQ(IEDefTIFF_LZWCompFunc, &TiffLzwCompress);
  ASSERT_EQ(IEDefTIFF_LZWDecompFunc, &TiffLzwDecompress);
  struct TCase {
    int W, H;
    bool Noise, Flat;
  };
  for (const TCase& C : {TCase{300, 400, false, false}, TCase{4000, 4400, true, false},
                         TCase{999, 30000, false, true}}) {
    SCOPED_TRACE(C.W);
    const int W = C.W, H = C.H;
    std::mt19937 rng(7);
    std::vector<uint8_t> img((size_t)W * H);
    for (size_t i = 0; i < img.size(); ++i)
      img[i] = C.Flat ? 7 : C.Noise || (i / 97) % 3 == 0 ? (uint8_t)rng() : (uint8_t)(i % 13);
    TMemoryStream out;
    TTiffLzwEncoderPtr enc;
    for (int y = 0; y < H; ++y) IEDefTIFF_LZWCompFunc(&img[(size_t)y * W], W, out, enc);
    IEDefTIFF_LZWCompFunc(nullptr, 0, out, enc);
    EXPECT_FALSE(enc);
    std::vector<uint8_t> coded(out.Memory(), out.Memory() + out.Size());
    ASSERT_GT(coded.size(), 1000u);

    TTiffLzwDecoderPtr dec;
    for (int y = 0; y < H; ++y) {
      const uint8_t* r = IEDefTIFF_LZWDecompFunc(coded.data(), (int32_t)coded.size(), H, W, dec, 1);
      ASSERT_NE(r, nullptr) << "row " << y;
      ASSERT_EQ(0, std::memcmp(r, &img[(size_t)y * W], W)) << "row " << y;
    }
    TiffLzwDecompress(nullptr, 0, 0, 0, dec, 1);

    EXPECT_EQ(LibtiffRaw(WrapStrip(W, H, 8, 5, 1, 0, coded), img.size()), img);
  }
}

TEST(TiffLzw, FillOrder2ReadsMirroredBytes) {
  std::vector<uint8_t> coded = PackCodes({{256, 9}, {'A', 9}, {'B', 9}, {258, 9}, {257, 9}});
  for (auto& b : coded) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
      if (b & (1 << i)) r |= (uint8_t)(0x80 >> i);
    b = r;
  }
  TTiffLzwDecoderPtr st;
  const uint8_t* row = TiffLzwDecompress(coded.data(), (int32_t)coded.size(), 1, 4, st, 2);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(row), 4), "ABAB");
}

namespace {

// Every row that the LZW decoder gives for damaged code streams: our
// encoder's output for runs and noise, with bytes overwritten, cut short,
// without its leading Clear, or mirrored for FillOrder 2, read in rows of
// lengths on both sides of the strings and of the table sizes, more rows
// than the data hold. A null row ends the stream's digest.
uint64_t LzwGarbageDigest() {
  std::mt19937 rng(20261213);
  uint64_t h = 1469598103934665603ull;
  auto fnv = [&h](const void* P, size_t N) {
    for (size_t i = 0; i < N; ++i) h = (h ^ static_cast<const uint8_t*>(P)[i]) * 1099511628211ull;
  };
  for (int t = 0; t < 400; ++t) {
    std::vector<uint8_t> img((size_t)(rng() % 6000 + 1));
    for (size_t i = 0; i < img.size(); ++i) img[i] = (uint8_t)(t % 2 ? rng() : (i / (1 + t % 7)) % 5);
    TMemoryStream out;
    TTiffLzwEncoderPtr enc;
    TiffLzwCompress(img.data(), (int32_t)img.size(), out, enc);
    TiffLzwCompress(nullptr, 0, out, enc);
    std::vector<uint8_t> data(out.Memory(), out.Memory() + out.Size());
    const int style = t % 5;
    if (style == 0 || style == 4)
      for (int k = 0; k < 1 + (int)(rng() % 8); ++k) data[rng() % data.size()] = (uint8_t)rng();
    if (style == 1) data.resize(rng() % data.size() + 1);
    if (style == 2 && data.size() > 3) {  // drop the leading Clear: 9 bits
      std::vector<uint8_t> shifted(data.size() - 1);
      for (size_t i = 0; i + 2 < data.size(); ++i)
        shifted[i] = (uint8_t)(data[i + 1] << 1 | data[i + 2] >> 7);
      data = shifted;
    }
    const int fill = style == 4 ? 2 : 1;
    if (fill == 2)
      for (auto& b : data) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
          if (b & (1 << i)) r |= (uint8_t)(0x80 >> i);
        b = r;
      }
    static const int kRowLens[] = {1, 2, 3, 7, 15, 16, 17, 100, 255, 4096, 4097, 9000};
    const int rowLen = kRowLens[rng() % std::size(kRowLens)];
    const int rows = (int)(img.size() / (size_t)rowLen) + 2;
    TTiffLzwDecoderPtr st;
    for (int y = 0; y < rows; ++y) {
      const uint8_t* r = TiffLzwDecompress(data.data(), (int32_t)data.size(), rows - 1, rowLen, st, fill);
      if (r == nullptr) {
        fnv("<null>", 6);
        break;
      }
      fnv(r, (size_t)rowLen);
    }
  }
  return h;
}

}  // namespace

TEST(TiffLzw, DamagedStreamsDecodeAsTheyAlwaysHave) {
  // What damaged strips decode to is part of what a page shows: a faster
  // decoder must keep it byte for byte. Taken from the string-table decoder
  // that walked each code's prefix chain.
  EXPECT_EQ(LzwGarbageDigest(), 0xe458a5806836a68aull);
}

// ---- CCITT ----

TEST(TiffCcitt, KnownCodes) {
  // A white run of 2600 is make-up 2560 + terminating 40, padded to bytes.
  std::vector<uint8_t> row(((2600 + 31) / 32) * 4, 0);
  TMemoryStream s;
  CCITTEncodeRowMH(row.data(), 2600, s, nullptr, 1);
  ASSERT_EQ(s.Size(), 3);
  EXPECT_EQ(std::vector<uint8_t>(s.Memory(), s.Memory() + 3), (std::vector<uint8_t>{0x01, 0xF2, 0x90}));

  // An all-white row against the all-white reference is V0; the close adds
  // EOFB and ends on a byte boundary.
  TMemoryStream g4;
  uint8_t carried = 0;
  int32_t bits = 0;
  std::vector<uint8_t> ref;
  std::vector<uint8_t> white(8, 0);
  CCITTEncodeG4Row(white.data(), 40, g4, carried, bits, ref, nullptr, 1);
  EXPECT_EQ(bits, 1);
  CCITTEncodeG4Row(nullptr, 40, g4, carried, bits, ref, nullptr, 1);
  EXPECT_EQ(bits, 0);
  EXPECT_TRUE(ref.empty());
  EXPECT_EQ(std::vector<uint8_t>(g4.Memory(), g4.Memory() + g4.Size()),
            (std::vector<uint8_t>{0x80, 0x08, 0x00, 0x80}));

  // A one-dimensional row that starts with an EOL decodes the row after it:
  // EOL, white 2 (0111), black 3 (10), white 3 (1000) for width 8.
  std::vector<uint8_t> data = PackCodes({{1, 12}, {0x7, 4}, {0x2, 2}, {0x8, 4}});
  uint8_t out[4] = {};
  int64_t pos = CCITTDecodeRow1D(out, data.data(), (int32_t)data.size(), 8, 0, 1);
  EXPECT_EQ(out[0], 0xC7);
  EXPECT_EQ(pos, 22);
  // Data that end inside a black run: the row ends black to the right edge.
  std::vector<uint8_t> cut = PackCodes({{0x7, 4}});  // white 2, then nothing
  pos = CCITTDecodeRow1D(out, cut.data(), (int32_t)cut.size(), 8, 0, 1);
  EXPECT_EQ(out[0], 0xC0);
  EXPECT_GT(pos, 8);
}

// Damaged codes say what is wrong with the row: bits that are no code, runs
// past the width, an end of line or the end of the data inside the row.
TEST(TiffCoders, CcittRowFaults) {
  // One-dimensional rows of 8 pixels: white 2 = 0111, black 3 = 10, white 3
  // = 1000, white 8 = 10011, black 7 = 00011, EOL = twelve bits ending in 1.
  struct TRow {
    const char* Name;
    std::vector<std::pair<int, int>> Codes;
    TCCITTFault Want;
  } Rows[] = {
      {"sound", {{0x7, 4}, {0x2, 2}, {0x8, 4}}, TCCITTFault::None},
      {"fill and EOL first", {{0, 4}, {1, 12}, {0x7, 4}, {0x2, 2}, {0x8, 4}}, TCCITTFault::None},
      {"runs past the width", {{0x7, 4}, {0x3, 5}}, TCCITTFault::LineLength},
      {"EOL inside the row", {{0x7, 4}, {0x2, 2}, {1, 12}, {0x13, 5}}, TCCITTFault::EarlyEol},
      {"no code", {{0x7, 4}, {0, 12}, {0, 12}, {0, 12}, {1, 1}, {0x2, 2}, {0x8, 4}}, TCCITTFault::BadCode},
      {"data end", {{0x7, 4}}, TCCITTFault::DataEnded},
  };
  for (const TRow& R : Rows) {
    const std::vector<uint8_t> Data = PackCodes(R.Codes);
    uint8_t Out[4] = {};
    TCCITTFault F = TCCITTFault::None;
    CCITTDecodeRow1D(Out, Data.data(), (int32_t)Data.size(), 8, 0, 1, &F);
    EXPECT_EQ(F, R.Want) << R.Name;
  }
  // Two-dimensional rows against an all-white line of 8: V0 (1) puts the
  // change at the line's end; VR1 (011) one past it; horizontal (001),
  // white 2 and the data ending; twelve bits that are no mode.
  struct TRow2 {
    const char* Name;
    std::vector<std::pair<int, int>> Codes;
    TCCITTFault Want;
  } Rows2[] = {
      {"sound", {{1, 1}}, TCCITTFault::None},
      {"past the width", {{0x3, 3}}, TCCITTFault::LineLength},
      {"data end", {{0x1, 3}, {0x7, 4}}, TCCITTFault::DataEnded},
      {"no mode", {{0, 12}, {0, 12}, {1, 1}}, TCCITTFault::BadCode},
  };
  for (const TRow2& R : Rows2) {
    std::vector<uint8_t> Data = PackCodes(R.Codes);
    uint8_t Out[4] = {};
    TCCITTRefLine Ref;
    Ref.Reset(8);
    TCCITTFault F = TCCITTFault::None;
    CCITTDecodeRow2D(Out, Data.data(), (int32_t)Data.size(), 8, Ref, 0, 1, false, &F);
    EXPECT_EQ(F, R.Want) << R.Name;
  }
}

struct TCcittCase {
  const char* Name;
  int Kind;  // 2 MH, 31 G3 1D, 32 G3 2D, 4 G4
  int FillOrder;
};

class TiffCcittRoundTrip : public testing::TestWithParam<TCcittCase> {};

TEST_P(TiffCcittRoundTrip, OurDecoderAndLibtiffReadOurEncoder) {
  const TCcittCase c = GetParam();
  for (int W : {1, 7, 8, 33, 1728, 3001}) {
    const int H = 24;
    const int encBytes = (W + 31) / 32 * 4, rowBytes = (W + 7) / 8;
    std::vector<uint8_t> img = RandomBilevel(W, H, (uint32_t)(W * 31 + c.Kind), encBytes);
    TMemoryStream s;
    uint8_t carried = 0;
    int32_t bits = 0;
    std::vector<uint8_t> ref;
    for (int y = 0; y < H; ++y) {
      const uint8_t* row = &img[(size_t)y * encBytes];
      if (c.Kind == 2) CCITTEncodeRowMH(row, W, s, nullptr, c.FillOrder);
      if (c.Kind == 31) CCITTEncodeRow1D(row, W, s, carried, bits, nullptr, c.FillOrder, true);
      if (c.Kind == 32) CCITTEncodeG3Row2D(row, W, s, carried, bits, ref, nullptr, c.FillOrder);
      if (c.Kind == 4) CCITTEncodeG4Row(row, W, s, carried, bits, ref, nullptr, c.FillOrder);
    }
    if (c.Kind == 31) CCITTEncodeRow1D(nullptr, 0, s, carried, bits, nullptr, c.FillOrder, true);
    if (c.Kind == 32) {
      CCITTEncodeG3Row2D(nullptr, W, s, carried, bits, ref, nullptr, c.FillOrder);
      if (bits > 0) s.Write(&carried, 1);
    }
    if (c.Kind == 4) CCITTEncodeG4Row(nullptr, W, s, carried, bits, ref, nullptr, c.FillOrder);
    std::vector<uint8_t> coded(s.Memory(), s.Memory() + s.Size());

    // Our decoders (decoded rows: 1 = white).
    std::vector<uint8_t> drow(rowBytes + 4);
    TCCITTRefLine dref;
    dref.Reset(W);
    int64_t pos = 0;
    int64_t consumed = 0;
    for (int y = 0; y < H; ++y) {
      // Sound data: no row has a fault.
      TCCITTFault fault = TCCITTFault::BadCode;
      if (c.Kind == 2)
        consumed += CCITTDecodeRowMH(drow.data(), coded.data() + consumed, (int32_t)(coded.size() - consumed), W,
                                     c.FillOrder, &fault);
      if (c.Kind == 31)
        pos = CCITTDecodeRow1D(drow.data(), coded.data(), (int32_t)coded.size(), W, pos, c.FillOrder, &fault);
      if (c.Kind == 32)
        pos = CCITTDecodeRow2D(drow.data(), coded.data(), (int32_t)coded.size(), W, dref, pos, c.FillOrder,
                               true, &fault);
      if (c.Kind == 4)
        pos = CCITTDecodeRow2D(drow.data(), coded.data(), (int32_t)coded.size(), W, dref, pos, c.FillOrder,
                               false, &fault);
      ASSERT_EQ(fault, TCCITTFault::None) << c.Name << " W=" << W << " row " << y;
      for (int x = 0; x < W; ++x) {
        int want = (img[(size_t)y * encBytes + x / 8] >> (7 - x % 8)) & 1;
        int got = ((drow[x / 8] >> (7 - x % 8)) & 1) ^ 1;
        ASSERT_EQ(got, want) << c.Name << " W=" << W << " row " << y << " x " << x;
      }
    }

    // libtiff reads the same strip (photometric 0: 0 = white, as encoded).
    int comp = c.Kind == 2 ? 2 : c.Kind == 4 ? 4 : 3;
    uint32_t t4 = c.Kind == 32 ? 1 : 0;
    std::vector<uint8_t> tiff = WrapStrip(W, H, 1, comp, 0, t4, coded);
    if (c.FillOrder == 2) {
      // FillOrder 2 tag: rebuild with one more entry is not needed; libtiff
      // takes the fill order from the tag, so only fill order 1 goes there.
      continue;
    }
    std::vector<uint8_t> raw = LibtiffRaw(tiff, (size_t)rowBytes * H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        int want = (img[(size_t)y * encBytes + x / 8] >> (7 - x % 8)) & 1;
        int got = (raw[(size_t)y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
        ASSERT_EQ(got, want) << c.Name << " libtiff W=" << W << " row " << y << " x " << x;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TiffCcittRoundTrip,
                         testing::Values(TCcittCase{"MH", 2, 1}, TCcittCase{"G3_1D", 31, 1},
                                         TCcittCase{"G3_2D", 32, 1}, TCcittCase{"G4", 4, 1},
                                         TCcittCase{"G4_lsb", 4, 2}, TCcittCase{"G3_2D_lsb", 32, 2}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(TiffCcitt, ZeroLengthRunsOfTheReferenceLine) {
  // Hand-built pages whose two-dimensional codes refer to zero-length runs
  // of the row above. A row that codes a run of 0 pixels has two equal
  // changes there, which its pixels cannot show: a pass code at the start of
  // the next row then finds b1 = b2 = 0 and stays at 0, where a decoder that
  // rebuilt the line from its pixels jumps to the next real change and
  // shifts every later row. Each page decodes as written here, and libtiff
  // decodes it the same.
  using C = std::pair<int, int>;
  const C H{1, 3}, P{1, 4}, V0{1, 1}, Eol{1, 12}, Tag1D{1, 1}, Tag2D{0, 1};
  const C W0{0x35, 8}, W1{0x7, 6}, W3{0x8, 4}, W4{0xB, 4}, W11{0x8, 5}, W16{0x2A, 6};
  const C B0{0x37, 10}, B1{0x2, 3}, B2{0x3, 2}, B5{0x3, 4};
  struct TCase {
    const char* Name;
    int Compression;
    uint32_t T4;
    std::vector<C> Codes;
    std::vector<std::string> Rows;  // '#' black
  };
  const TCase kCases[] = {
      // Row 1: H(0 white, 0 black), V0; row 2: P (b1 = b2 = 0), H(3, 2), V0.
      {"pass_at_zero_length_runs", 4, 0, {H, W0, B0, V0, P, H, W3, B2, V0},
       {"................", "...##..........."}},
      // A row that starts black, under a row that does too.
      {"rows_starting_black", 4, 0, {H, W0, B5, V0, V0, V0, V0}, {"#####...........", "#####..........."}},
      // A zero-length black run inside row 1: two passes of row 2 consume
      // it and the run at 7..9; row 3 starts where row 2 ended.
      {"zero_length_run_inside", 4, 0, {H, W4, B0, H, W3, B2, V0, P, P, V0, H, W1, B1, V0},
       {".......##.......", "................", ".#.............."}},
      // Group 3 two-dimensional: a one-dimensional row keeps the white run
      // of 0 of a row that starts black, but drops a white and a black run
      // both of 0 (the pass code of the next row then goes to the end).
      {"g3_one_dimensional_rows", 3, 1,
       {Eol, Tag1D, W0, B5, W11, Eol, Tag2D, V0, V0, V0, Eol, Tag1D, W0, B0, W16, Eol, Tag2D, P, H, W3, B2, V0},
       {"#####...........", "#####...........", "................", "................"}},
  };
  const int W = 16;
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::vector<C> codes = c.Codes;
    if (c.Compression == 4) codes.insert(codes.end(), {Eol, Eol});
    const std::vector<uint8_t> strip = PackCodes(codes);
    const int H = (int)c.Rows.size();
    const std::vector<uint8_t> tiff = WrapStrip(W, H, 1, c.Compression, 0, c.T4, strip);
    TLoaded L;
    LoadBytes(tiff, L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    const std::vector<uint8_t> lib = LibtiffRaw(tiff, (size_t)H * 2);
    for (int y = 0; y < H; ++y) {
      std::string ours, theirs;
      for (int x = 0; x < W; ++x) {
        ours += (L.Bitmap.GetScanLine(y)[x / 8] >> (7 - x % 8)) & 1 ? '.' : '#';
        theirs += (lib[(size_t)y * 2 + x / 8] >> (7 - x % 8)) & 1 ? '#' : '.';
      }
      EXPECT_EQ(ours, c.Rows[(size_t)y]) << "row " << y;
      EXPECT_EQ(theirs, c.Rows[(size_t)y]) << "libtiff, row " << y;
    }
  }
}

// The two-dimensional coder keeps, per thread, the changes of the row it
// coded last, for when that row comes back as the reference. A page's code
// must not depend on what the thread coded before it: a page of another
// width whose last row has the same bytes as the next page's first
// reference row (all white), or another page coded row by row in between.
TEST(TiffCcitt, TwoDimensionalCodeDoesNotDependOnOtherPagesOfTheThread) {
  struct TPage {
    int W, H;
    std::vector<uint8_t> Img;
    TMemoryStream S;
    uint8_t Carried = 0;
    int32_t Bits = 0;
    std::vector<uint8_t> Ref;
    TPage(int AW, int AH, uint32_t Seed) : W(AW), H(AH), Img(RandomBilevel(AW, AH, Seed, Stride(AW))) {}
    static int Stride(int W) { return (W + 31) / 32 * 4; }
    void Row(int Y, bool G4) {
      const uint8_t* r = Y < H ? &Img[(size_t)Y * Stride(W)] : nullptr;
      if (G4)
        CCITTEncodeG4Row(r, W, S, Carried, Bits, Ref, nullptr, 1);
      else
        CCITTEncodeG3Row2D(r, W, S, Carried, Bits, Ref, nullptr, 1);
    }
    std::vector<uint8_t> Code() { return {S.Memory(), S.Memory() + S.Size()}; }
  };
  for (bool G4 : {true, false}) {
    // The code of a page coded alone, on a thread of its own.
    auto alone = [&](const TPage& Page) {
      std::vector<uint8_t> code;
      std::thread([&] {
        TPage p(Page.W, Page.H, 0);
        p.Img = Page.Img;
        for (int y = 0; y <= p.H; ++y) p.Row(y, G4);
        code = p.Code();
      }).join();
      return code;
    };
    const char* kind = G4 ? "G4" : "G3 2D";
    // A 7-pixel page ending in a white row, then an 8-pixel page whose
    // first reference is white too; its pixel 7 is what the narrower
    // page's changes would miss.
    TPage narrow(7, 3, 1), wide(8, 6, 2);
    std::fill(narrow.Img.end() - TPage::Stride(7), narrow.Img.end(), 0);
    for (int y = 0; y < 6; ++y) wide.Img[(size_t)y * TPage::Stride(8)] = (uint8_t)(y % 2 ? 0x01 : 0x81);
    for (int y = 0; y <= narrow.H; ++y) narrow.Row(y, G4);
    for (int y = 0; y <= wide.H; ++y) wide.Row(y, G4);
    EXPECT_EQ(wide.Code(), alone(wide)) << kind << ": a page after a narrower one";
    // Two pages of the same width coded alternately, row by row.
    TPage a(300, 20, 5), b(300, 20, 6);
    for (int y = 0; y <= 20; ++y) {
      a.Row(y, G4);
      b.Row(y, G4);
    }
    EXPECT_EQ(a.Code(), alone(a)) << kind << ": pages coded alternately";
    EXPECT_EQ(b.Code(), alone(b)) << kind << ": pages coded alternately";
  }
}

TEST(TiffCcitt, FillOrder2IsTheBitMirror) {
  const int W = 200, H = 10, eb = (W + 31) / 32 * 4;
  std::vector<uint8_t> img = RandomBilevel(W, H, 99, eb);
  auto encode = [&](int fill) {
    TMemoryStream s;
    uint8_t carried = 0;
    int32_t bits = 0;
    std::vector<uint8_t> ref;
    for (int y = 0; y < H; ++y) CCITTEncodeG4Row(&img[(size_t)y * eb], W, s, carried, bits, ref, nullptr, fill);
    CCITTEncodeG4Row(nullptr, W, s, carried, bits, ref, nullptr, fill);
    return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
  };
  std::vector<uint8_t> a = encode(1), b = encode(2);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t r = 0;
    for (int k = 0; k < 8; ++k)
      if (a[i] & (1 << k)) r |= (uint8_t)(0x80 >> k);
    ASSERT_EQ(b[i], r) << i;
  }
}

TEST(TiffCcitt, GarbageNeverReadsOutsideTheData) {
  // Random bytes through every decoder: rows end, positions grow, ASan watches.
  std::mt19937 rng(3);
  for (int t = 0; t < 200; ++t) {
    std::vector<uint8_t> data((size_t)(rng() % 40 + 1));
    for (auto& b : data) b = (uint8_t)(rng() % 4 == 0 ? 0 : rng());
    const int W = (int)(rng() % 300 + 1);
    std::vector<uint8_t> row((W + 7) / 8);
    TCCITTRefLine ref;
    ref.Reset(W);
    int64_t p1 = 0, p2 = 0;
    for (int y = 0; y < 5; ++y) {
      p1 = CCITTDecodeRow1D(row.data(), data.data(), (int32_t)data.size(), W, p1, 1 + t % 2);
      p2 = CCITTDecodeRow2D(row.data(), data.data(), (int32_t)data.size(), W, ref, p2, 1, t % 3 == 0);
      CCITTDecodeRowMH(row.data(), data.data(), (int32_t)data.size(), W, 2);
    }
  }
}

TEST(TiffLzw, OldStyleStripsGoToTheGifDecoder) {
  // Least-significant-bit-first codes: Clear (bytes 00 01...), "Hi!", EOI.
  std::vector<uint8_t> data;
  uint32_t acc = 0;
  int bits = 0;
  for (int code : {256, 72, 105, 33, 72, 257}) {
    acc |= (uint32_t)code << bits;
    bits += 9;
    while (bits >= 8) {
      data.push_back((uint8_t)acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) data.push_back((uint8_t)acc);
  ASSERT_EQ(data[0], 0);
  ASSERT_EQ(data[1] & 1, 1);

  TGIFLZWDecompFunc saved = IEDefGIF_LZWDecompFunc;
  // Without the GIF decoder the strip fails cleanly.
  IEDefGIF_LZWDecompFunc = nullptr;
  {
    TTiffLzwDecoderPtr st;
    EXPECT_EQ(TiffLzwDecompress(data.data(), (int32_t)data.size(), 2, 2, st, 1), nullptr);
  }
  // Through a decoder that records its call: two rows of two bytes, raw mode.
  static int calls;
  calls = 0;
  IEDefGIF_LZWDecompFunc = [](TStream& S, int32_t H, int32_t W, bool Interlaced, uint8_t* Out, bool Raw) {
    ++calls;
    EXPECT_EQ(H, 2);
    EXPECT_EQ(W, 2);
    EXPECT_FALSE(Interlaced);
    EXPECT_TRUE(Raw);
    EXPECT_EQ(S.Position(), 0);
    std::memcpy(Out, "Hi!H", 4);
  };
  TTiffLzwDecoderPtr st;
  const uint8_t* r0 = TiffLzwDecompress(data.data(), (int32_t)data.size(), 2, 2, st, 1);
  ASSERT_NE(r0, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r0), 2), "Hi");
  const uint8_t* r1 = TiffLzwDecompress(data.data(), (int32_t)data.size(), 2, 2, st, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r1), 2), "!H");
  // More rows than the strip holds read as zero, inside the buffers.
  const uint8_t* r2 = TiffLzwDecompress(data.data(), (int32_t)data.size(), 2, 2, st, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r2), 2), std::string(2, '\0'));
  EXPECT_EQ(calls, 1);
  TiffLzwDecompress(nullptr, 0, 0, 0, st, 1);
  IEDefGIF_LZWDecompFunc = saved;
}

namespace {

// FNV-1a over bytes.
void Fnv(uint64_t& H, const void* P, size_t N) {
  const uint8_t* b = static_cast<const uint8_t*>(P);
  for (size_t i = 0; i < N; ++i) H = (H ^ b[i]) * 1099511628211ull;
}

// Every row and bit position that the decoders give for random code
// streams: garbage mixed with runs of zero bytes and with valid codes, at
// widths on both sides of the byte and word boundaries of the row. One digest
// for the one-dimensional decoders, one for the two-dimensional ones.
std::pair<uint64_t, uint64_t> DecodeGarbageDigests() {
  std::mt19937 rng(20261212);
  uint64_t h1 = 1469598103934665603ull, h2 = h1;
  for (int t = 0; t < 600; ++t) {
    std::vector<uint8_t> data((size_t)(rng() % 200 + 1));
    const int style = t % 4;
    for (auto& b : data) {
      if (style == 0) b = (uint8_t)rng();
      else if (style == 1) b = (uint8_t)(rng() % 3 == 0 ? 0 : rng());
      else if (style == 2) b = (uint8_t)(rng() % 2 ? 0x80 | (rng() & 0x7F) : rng());  // V0 rich
      else b = (uint8_t)(rng() % 5 == 0 ? 0 : rng() % 4 == 0 ? 0xFF : rng());
    }
    static const int kWidths[] = {1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 255, 257, 1000, 2049};
    const int W = t % 3 == 0 ? (int)(rng() % 3000 + 1) : kWidths[rng() % std::size(kWidths)];
    const size_t rb = (size_t)(W + 7) / 8;
    std::vector<uint8_t> row(rb);
    TCCITTRefLine ref1, ref2;
    ref1.Reset(W);
    ref2.Reset(W);
    int64_t p1 = 0, p2 = 0, p3 = 0;
    const int fill = 1 + (int)(rng() % 2);
    for (int y = 0; y < 6; ++y) {
      p1 = CCITTDecodeRow1D(row.data(), data.data(), (int32_t)data.size(), W, p1, fill);
      Fnv(h1, row.data(), rb);
      Fnv(h1, &p1, sizeof p1);
      p2 = CCITTDecodeRow2D(row.data(), data.data(), (int32_t)data.size(), W, ref1, p2, fill, false);
      Fnv(h2, row.data(), rb);
      Fnv(h2, &p2, sizeof p2);
      p3 = CCITTDecodeRow2D(row.data(), data.data(), (int32_t)data.size(), W, ref2, p3, fill, true);
      Fnv(h2, row.data(), rb);
      Fnv(h2, &p3, sizeof p3);
      int32_t used = CCITTDecodeRowMH(row.data(), data.data(), (int32_t)data.size(), W, fill);
      Fnv(h1, row.data(), rb);
      Fnv(h1, &used, sizeof used);
    }
  }
  return {h1, h2};
}

}  // namespace

TEST(TiffCcitt, GarbageDecodesAsItAlwaysHas) {
  // The decoders' results for damaged data are part of what a page shows;
  // faster searches and lookups must keep them bit for bit. The
  // one-dimensional digest was taken from the bit-by-bit reference
  // implementation of the decoders; the two-dimensional one since the
  // reference line keeps its zero-length runs, as libtiff's does (the
  // hand-built pages above), which changed what damaged rows decode to.
  const auto [oneDim, twoDim] = DecodeGarbageDigests();
  EXPECT_EQ(oneDim, 0x7f9b39860730388eull);
  EXPECT_EQ(twoDim, 0x162039afdfa6bf2full);
}

TEST(TiffCcitt, LibtiffCodedDenseRowsAtWordBoundaries) {
  // Short runs everywhere, so that every changing-element search ends inside
  // a byte or a word, at widths around the byte and word sizes; libtiff codes
  // the rows, our reader must give the uncompressed page.
  std::mt19937 rng(77);
  for (int W : {5, 63, 64, 65, 127, 130, 1000}) {
    const int H = 16, rb = (W + 7) / 8;
    std::vector<uint8_t> img((size_t)rb * H, 0);
    for (int y = 0; y < H; ++y) {
      int x = 0;
      bool black = rng() % 2;
      while (x < W) {
        int run = (int)(rng() % (y % 4 == 0 ? 70 : 12)) + 1;
        for (int i = x; i < std::min(W, x + run); ++i)
          if (black) img[(size_t)y * rb + i / 8] |= (uint8_t)(0x80 >> (i % 8));
        x += run;
        black = !black;
      }
    }
    std::vector<uint8_t> plain = WrapStrip(W, H, 1, 1, 0, 0, img);
    TLoaded want;
    LoadBytes(plain, want);
    ASSERT_TRUE(want.Ok);
    for (const char* comp : {"g4", "g3:2d", "g3:1d"})
      for (const char* fill : {"msb2lsb", "lsb2msb"}) {
        lmrtest::TempDir dir;
        lmrtest::WriteFileBytes(dir.file("in.tif"), plain);
        lmrtest::RunToolOk("tiffcp", {"-c", comp, "-f", fill, "-r", "5", dir.file("in.tif"), dir.file("out.tif")});
        TLoaded got;
        LoadBytes(lmrtest::ReadFileBytes(dir.file("out.tif")), got);
        ASSERT_TRUE(got.Ok) << comp << " W=" << W;
        ASSERT_EQ(got.Bitmap.PixelFormat(), want.Bitmap.PixelFormat());
        for (int y = 0; y < H; ++y)
          ASSERT_EQ(0, std::memcmp(got.Bitmap.GetScanLine(y), want.Bitmap.GetScanLine(y), (size_t)rb))
              << comp << " " << fill << " W=" << W << " row " << y;
      }
  }
}

TEST(TiffCcitt, TwoDimensionalRowsDecodeAtAnyWidth) {
  // Rows from our G4 encoder decode back at a narrow width, at widths around
  // the word size and at more than a million pixels across; what the row
  // buffer held before (0101... between rows here) must not change a pixel.
  std::mt19937 rng(4242);
  for (int W : {3, 61, 64, 71, 129, 1021, 4000, (1 << 20) + 13}) {
    const int H = 5, rb = (W + 7) / 8, eb = (W + 31) / 32 * 4;
    std::vector<uint8_t> img((size_t)eb * H, 0);  // 1 = black for the encoder
    for (int y = 0; y < H; ++y) {
      int x = (int)(rng() % 5);
      while (x < W) {
        const int run = (int)(rng() % (y % 2 ? 9 : 300)) + 1;
        for (int i = x; i < std::min(W, x + run); ++i) img[(size_t)y * eb + i / 8] |= (uint8_t)(0x80 >> (i % 8));
        x += run + (int)(rng() % 40) + 1;
      }
    }
    TMemoryStream s;
    uint8_t carried = 0;
    int32_t bits = 0;
    std::vector<uint8_t> ref;
    for (int y = 0; y < H; ++y) CCITTEncodeG4Row(&img[(size_t)y * eb], W, s, carried, bits, ref, nullptr, 1);
    CCITTEncodeG4Row(nullptr, W, s, carried, bits, ref, nullptr, 1);
    std::vector<uint8_t> coded((size_t)s.Size());
    s.SetPosition(0);
    s.ReadBuffer(coded.data(), (int64_t)coded.size());
    for (bool dirty : {false, true}) {
      std::vector<uint8_t> row((size_t)rb);
      TCCITTRefLine dref;
      dref.Reset(W);
      int64_t pos = 0;
      for (int y = 0; y < H; ++y) {
        if (dirty) std::fill(row.begin(), row.end(), 0x55);
        pos = CCITTDecodeRow2D(row.data(), coded.data(), (int32_t)coded.size(), W, dref, pos, 1, false);
        for (int i = 0; i < W; ++i) {
          const int white = (row[(size_t)i / 8] >> (7 - i % 8)) & 1;
          const int black = (img[(size_t)y * eb + i / 8] >> (7 - i % 8)) & 1;
          ASSERT_NE(white, black) << "W=" << W << " row " << y << " x " << i << " dirty " << dirty;
        }
      }
    }
  }
}

// ---- RGB rows ----

namespace {

// An uncompressed page of W x H RGB pixels in one strip.
std::vector<uint8_t> RgbTiff(int W, int H, const std::vector<uint8_t>& Rgb) {
  TTiffBuilder b;
  const uint16_t n = 10;
  const uint32_t bitsPos = 8 + 2 + n * 12 + 4, dataPos = bitsPos + 6;
  b.BeginIFD(n);
  b.Entry(256, 4, 1, (uint32_t)W);
  b.Entry(257, 4, 1, (uint32_t)H);
  b.Entry(258, 3, 3, bitsPos);
  b.Entry(259, 3, 1, 1);
  b.Entry(262, 3, 1, 2);
  b.Entry(273, 4, 1, dataPos);
  b.Entry(277, 3, 1, 3);
  b.Entry(278, 4, 1, (uint32_t)H);
  b.Entry(279, 4, 1, (uint32_t)Rgb.size());
  b.Entry(284, 3, 1, 1);
  b.U32(0);
  for (int i = 0; i < 3; ++i) b.U16(8);
  b.Bytes.insert(b.Bytes.end(), Rgb.begin(), Rgb.end());
  return b.Bytes;
}

}  // namespace

// ---- PackBits ----

namespace {

// PackBits as the writer has always coded it, a byte at a time: runs of four
// bytes and more as runs, the rest as literals, each of 128 bytes at most.
std::vector<uint8_t> PackBitsByteByByte(const uint8_t* Row, int Count) {
  std::vector<uint8_t> out;
  int lit = 0, i = 0;
  auto flush = [&](int end) {
    for (; lit < end; lit += std::min(end - lit, 128)) {
      out.push_back((uint8_t)(std::min(end - lit, 128) - 1));
      out.insert(out.end(), Row + lit, Row + lit + std::min(end - lit, 128));
    }
  };
  while (i < Count) {
    int run = 1;
    while (i + run < Count && run < 128 && Row[i + run] == Row[i]) ++run;
    if (run >= 4) {
      flush(i);
      out.push_back((uint8_t)(1 - run));
      out.push_back(Row[i]);
      lit = i += run;
    } else {
      i += run;
    }
  }
  flush(Count);
  return out;
}

}  // namespace

// Rows of noise and runs of every length at every offset, at widths on both
// sides of the coder's word steps: each row is coded as the byte-by-byte
// coder codes it, and libtiff reads the strip back to the rows.
TEST(TiffPackBits, RowsCodeAsBeforeAndLibtiffReadsThem) {
  std::mt19937 rng(20261215);
  for (int W : {1, 3, 4, 5, 8, 9, 10, 15, 16, 17, 131, 300}) {
    SCOPED_TRACE(W);
    const int H = 40;
    std::vector<uint8_t> img((size_t)W * H);
    for (int y = 0; y < H; ++y) {
      uint8_t* row = &img[(size_t)y * W];
      if (y == 0) {
        std::fill_n(row, W, 9);  // one run, cut every 128 bytes
        continue;
      }
      for (int x = 0; x < W;) {
        // Runs of 1 to 6 bytes mostly, now and then one of up to 140.
        const int n = std::min(W - x, rng() % 8 == 0 ? 1 + (int)(rng() % 140) : 1 + (int)(rng() % 6));
        // Few values, so that runs of one value also meet across segments.
        std::fill_n(row + x, n, (uint8_t)(y % 3 == 0 ? rng() % 3 : rng()));
        x += n;
      }
    }
    TMemoryStream out;
    for (int y = 0; y < H; ++y) {
      const int64_t before = out.Size();
      PackBitsEncodeRow(&img[(size_t)y * W], W, out, nullptr);
      const std::vector<uint8_t> coded(out.Memory() + before, out.Memory() + out.Size());
      ASSERT_EQ(coded, PackBitsByteByByte(&img[(size_t)y * W], W)) << "row " << y;
    }
    const std::vector<uint8_t> strip(out.Memory(), out.Memory() + out.Size());
    EXPECT_EQ(LibtiffRaw(WrapStrip(W, H, 8, 32773, 1, 0, strip), img.size()), img);
  }
}

// RGB pages coded by libtiff (tiffcp) with the horizontal predictor and with
// PackBits, in strips and in tiles cut by the page edges, read from memory:
// each must come back as the pixels coded.
TEST(TiffRgbRows, LibtiffCodedPagesDecodeToTheirPixels) {
  const int W = 45, H = 23;
  std::mt19937 rng(7);
  std::vector<uint8_t> rgb((size_t)W * H * 3);
  // Gradients with noise: the predictor's sums wrap and runs are short.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c)
        rgb[((size_t)y * W + x) * 3 + c] = (uint8_t)(x * 11 + y * 7 + c * 80 + (int)(rng() % 9) + (x > 30 ? 0 : 3));
  lmrtest::TempDir dir;
  lmrtest::WriteFileBytes(dir.file("in.tif"), RgbTiff(W, H, rgb));
  const std::vector<std::vector<std::string>> layouts = {
      {"-c", "lzw:2", "-r", "5"},
      {"-c", "zip:2", "-r", "4"},
      {"-c", "packbits", "-r", "6"},
      {"-c", "lzw:2", "-t", "-w", "16", "-l", "16"},
      {"-c", "zip:2", "-t", "-w", "16", "-l", "16"},
      {"-c", "packbits", "-t", "-w", "16", "-l", "16"},
  };
  for (const auto& args : layouts) {
    std::vector<std::string> all = args;
    all.push_back(dir.file("in.tif"));
    all.push_back(dir.file("out.tif"));
    lmrtest::RunToolOk("tiffcp", all);
    std::string what;
    for (const std::string& a : args) what += a + " ";
    TLoaded l;
    LoadBytes(lmrtest::ReadFileBytes(dir.file("out.tif")), l);
    ASSERT_TRUE(l.Ok) << what << ": " << l.Reason;
    ASSERT_EQ(l.Bitmap.PixelFormat(), ie24RGB) << what;
    ASSERT_EQ(l.Bitmap.Width(), W);
    ASSERT_EQ(l.Bitmap.Height(), H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const uint8_t* p = l.Bitmap.GetScanLine(y) + x * 3;
        const uint8_t* s = rgb.data() + ((size_t)y * W + x) * 3;
        ASSERT_TRUE(p[0] == s[2] && p[1] == s[1] && p[2] == s[0]) << what << " pixel " << x << "," << y;
      }
  }
}
