// GIF LZW coder: round trips, the table reset, streams without a leading
// clear code, corrupt data, and giflib reading our encoder's output.
#include "codecs/raster/giflzw.h"

#include <gtest/gtest.h>

#include <vector>

#include "rasterhelpers.h"
#include "rtlstreams.h"

using namespace rastertest;

namespace {

std::vector<uint8_t> Encode(const std::vector<uint8_t>& px, int h, int w, bool inter, int bits) {
  std::vector<uint8_t> out;
  GifLzwCompressToBuffer(out, h, w, inter, px.data(), bits);
  return out;
}

std::vector<uint8_t> Decode(const std::vector<uint8_t>& data, int h, int w, bool inter, int64_t* endPos = nullptr) {
  TIEMemStream s(data.data(), int64_t(data.size()));
  std::vector<uint8_t> px(size_t(h) * w, 0xEE);
  GifLzwDecompress(s, h, w, inter, px.data(), false);
  if (endPos) *endPos = s.Position();
  return px;
}

// Codes packed least significant bit first, as GIF stores them.
struct TBitWriter {
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int n = 0;
  void Put(int code, int width) {
    acc |= uint32_t(code) << n;
    n += width;
    while (n >= 8) {
      bytes.push_back(uint8_t(acc));
      acc >>= 8;
      n -= 8;
    }
  }
  std::vector<uint8_t> Finish(int codeSize) {
    if (n > 0) bytes.push_back(uint8_t(acc));
    std::vector<uint8_t> out{uint8_t(codeSize)};
    for (size_t p = 0; p < bytes.size(); p += 255) {
      const size_t k = std::min<size_t>(255, bytes.size() - p);
      out.push_back(uint8_t(k));
      out.insert(out.end(), bytes.begin() + p, bytes.begin() + p + k);
    }
    out.push_back(0);
    return out;
  }
};

}  // namespace

TEST(GifLzw, RoundTripsEveryCodeSizeAndLayout) {
  struct Case {
    int bits, w, h;
    bool inter;
  };
  // Interlaced heights 1..4 and 9 take every pass combination; 1- and 2-bit
  // data both use the smallest code size 2.
  const Case cases[] = {{1, 17, 5, false}, {2, 33, 7, false},   {3, 64, 64, false}, {4, 5, 1, true},
                        {5, 8, 2, true},   {6, 13, 3, true},    {7, 9, 4, true},    {8, 301, 9, true},
                        {8, 1, 1, false},  {8, 640, 480, false}};
  TRandom rnd(42);
  for (const Case& c : cases) {
    std::vector<uint8_t> px(size_t(c.w) * c.h);
    // Runs and noise mixed, so strings grow and the KwKwK case occurs.
    for (auto& v : px) v = (rnd.Next() % 4 == 0) ? uint8_t(rnd.Next() % (1u << c.bits)) : uint8_t(0);
    const auto enc = Encode(px, c.h, c.w, c.inter, c.bits);
    ASSERT_FALSE(enc.empty());
    EXPECT_EQ(enc[0], std::max(c.bits, 2)) << "code size of " << c.bits << "-bit data";
    int64_t end = 0;
    EXPECT_EQ(Decode(enc, c.h, c.w, c.inter, &end), px) << c.bits << " bits " << c.w << "x" << c.h;
    EXPECT_EQ(end, int64_t(enc.size())) << "the stream ends after the block terminator";
  }
}

TEST(GifLzw, NoiseFillsTheTableAndStartsOver) {
  // 8-bit noise adds a code per pixel: the 4096-entry table is full after
  // about 3800 pixels and the encoder must clear it, more than once.
  const int w = 200, h = 100;
  std::vector<uint8_t> px(size_t(w) * h);
  TRandom rnd(7);
  for (auto& v : px) v = uint8_t(rnd.Next());
  const auto enc = Encode(px, h, w, false, 8);
  EXPECT_EQ(Decode(enc, h, w, false), px);
  // Every sub-block but the last is full (254 bytes), then the terminator.
  ASSERT_GT(enc.size(), 256u);
  EXPECT_EQ(enc[1], 254);
  EXPECT_EQ(enc.back(), 0);
}

TEST(GifLzw, StreamWithoutLeadingClearCode) {
  // Code size 2: clear 4, end 5, first free 6, width 3. Codes 1, 1, 6 (=1,1),
  // then (width 4 once code 7 is made) 2 and end, with no clear code in front.
  TBitWriter bw;
  bw.Put(1, 3);
  bw.Put(1, 3);
  bw.Put(6, 3);
  bw.Put(2, 4);
  bw.Put(5, 4);
  const auto data = bw.Finish(2);
  EXPECT_EQ(Decode(data, 1, 5, false), (std::vector<uint8_t>{1, 1, 1, 1, 2}));
}

TEST(GifLzw, CorruptDataRestoresThePosition) {
  struct Case {
    const char* why;
    std::vector<uint8_t> data;
  };
  TBitWriter above;  // clear, 1, then 9: above the next free code 6
  for (int code : {4, 1, 7}) above.Put(code, 3);
  TBitWriter clearEnd;  // clear then end, with data left behind
  for (int code : {4, 5, 1, 1, 1, 1, 1}) clearEnd.Put(code, 3);
  const Case cases[] = {{"code size 0", {0, 1, 0x44, 0}},
                        {"code size 12", {12, 1, 0x44, 0}},
                        {"code above the next free code", above.Finish(2)},
                        {"clear directly followed by end with data left", clearEnd.Finish(2)}};
  for (const Case& c : cases) {
    int64_t end = -1;
    const auto px = Decode(c.data, 2, 2, false, &end);
    EXPECT_EQ(end, 0) << c.why;
  }
}

TEST(GifLzw, TruncatedDataKeepsTheRowsDecoded) {
  std::vector<uint8_t> px(64 * 8);
  TRandom rnd(3);
  for (auto& v : px) v = uint8_t(rnd.Next() & 15);
  auto enc = Encode(px, 8, 64, false, 4);
  // Keep the code size and the first 100 data bytes only.
  ASSERT_GT(enc.size(), 110u);
  std::vector<uint8_t> cut(enc.begin(), enc.begin() + 2 + 100);
  cut[1] = 100;
  cut.push_back(0);
  const auto got = Decode(cut, 8, 64, false);
  EXPECT_TRUE(std::equal(px.begin(), px.begin() + 64, got.begin())) << "first row decoded";
  EXPECT_EQ(got.back(), 0xEE) << "rows past the data stay untouched";
}

TEST(GifLzw, DataEndingInsideACodeStops) {
  // No leading clear code, so three 3-bit codes come before the width grows
  // to 4: the data ends with an odd number of unused bits, which no code
  // width divides. Decoding stops at the end of the data instead of reading
  // made-up codes forever.
  TBitWriter bw;
  for (int i = 0; i < 3; ++i) bw.Put(1, 3);
  for (int i = 0; i < 2; ++i) bw.Put(1, 4);
  int64_t end = 0;
  const auto got = Decode(bw.Finish(2), 2, 8, false, &end);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 5), std::vector<uint8_t>(5, 1));
  EXPECT_EQ(got[7], 0xEE) << "nothing past the data";
  EXPECT_EQ(end, 6) << "the stream ends after the block terminator";
}

TEST(GifLzw, RawModeDecodesAWholeStrip) {
  // Raw mode: code size 8, no sub-blocks. Clear 256, codes 65, 66, 258 (AB), end 257.
  TBitWriter bw;
  for (int code : {256, 65, 66, 258, 257}) bw.Put(code, 9);
  if (bw.n > 0) bw.bytes.push_back(uint8_t(bw.acc));
  TIEMemStream s(bw.bytes.data(), int64_t(bw.bytes.size()));
  std::vector<uint8_t> out(4, 0);
  GifLzwDecompress(s, 2, 2, false, out.data(), true);
  EXPECT_EQ(out, (std::vector<uint8_t>{'A', 'B', 'A', 'B'}));
}

TEST(GifLzw, GiflibReadsOurEncoderOutput) {
  // A bare GIF around our image data, decoded by giflib's gif2rgb.
  const int w = 97, h = 61;
  std::vector<uint8_t> px(size_t(w) * h);
  TRandom rnd(11);
  for (int i = 0; i < w * h; ++i) px[i] = uint8_t((i / 7 + (rnd.Next() % 3)) & 0xFF);
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', uint8_t(w), 0, uint8_t(h), 0, 0xF7, 0, 0};
  for (int i = 0; i < 256; ++i) gif.insert(gif.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i ^ 0x55)});
  gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, uint8_t(w), 0, uint8_t(h), 0, 0x40});
  GifLzwCompressToBuffer(gif, h, w, true, px.data(), 8);
  gif.push_back(0x3B);
  lmrtest::TempDir dir;
  lmrtest::WriteFileBytes(dir.file("a.gif"), gif);
  lmrtest::RunToolOk("gif2rgb", {"-1", "-o", dir.file("a.rgb"), dir.file("a.gif")});
  const auto rgb = lmrtest::ReadFileBytes(dir.file("a.rgb"));
  ASSERT_EQ(rgb.size(), size_t(w) * h * 3);
  for (int i = 0; i < w * h; ++i) {
    ASSERT_EQ(rgb[3 * i], px[i]) << "pixel " << i;
    ASSERT_EQ(rgb[3 * i + 1], 255 - px[i]) << "pixel " << i;
  }
}

TEST(GifLzw, LongStringsAcrossRowsAndDataPastTheLastRow) {
  // A single colour makes strings of hundreds of bytes that run over many
  // rows of a narrow image, in both row orders.
  for (bool inter : {false, true}) {
    const std::vector<uint8_t> px(size_t(3) * 2000, 2);
    EXPECT_EQ(Decode(Encode(px, 2000, 3, inter, 2), 2000, 3, inter), px) << (inter ? "interlaced" : "in order");
  }
  // Data for a ninth row after the eight rows of an interlaced frame: once
  // every row is filled the decoding stops (it does not start over at the
  // top row and paint over it).
  std::vector<uint8_t> picture(4 * 8), stored;
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i % 3);
  for (int row : {0, 4, 2, 6, 1, 3, 5, 7}) stored.insert(stored.end(), &picture[4 * row], &picture[4 * row + 4]);
  stored.insert(stored.end(), 4, 3);
  EXPECT_EQ(Decode(Encode(stored, 9, 4, false, 2), 8, 4, true), picture);
}
