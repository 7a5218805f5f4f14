// The directory reader, the header, the content tests and malformed files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <random>

#include "codecs/wic/iewic.h"
#include "testsupport.h"
#include "tiffhelpers.h"

using namespace tifftest;

namespace {

// A chain of N one-entry directories; Links[i] is where directory i points
// (-1: the next one, -2: end).
std::vector<uint8_t> Chain(int N, std::vector<int64_t> Links, bool EmptyFirst = false) {
  TTiffBuilder b;
  std::vector<size_t> nextAt;
  std::vector<uint32_t> dirAt;
  if (EmptyFirst) {
    b.PutU32At(4, (uint32_t)b.Bytes.size());
    b.BeginIFD(0);
    nextAt.push_back(b.Bytes.size());
    dirAt.push_back(8);
    b.U32(0);
  }
  std::vector<uint32_t> pages;
  for (int i = 0; i < N; ++i) {
    pages.push_back(b.BeginIFD(1));
    b.Entry(256, 3, 1, (uint32_t)(100 + i));
    nextAt.push_back(b.Bytes.size());
    b.U32(0);
  }
  b.U32(0);  // padding so no directory ends the stream
  if (EmptyFirst) b.PutU32At(nextAt[0], pages[0]);
  size_t first = EmptyFirst ? 1 : 0;
  for (int i = 0; i < N; ++i) {
    int64_t l = i < (int)Links.size() ? Links[(size_t)i] : -1;
    uint32_t v;
    if (l == -1)
      v = i + 1 < N ? pages[(size_t)i + 1] : 0;
    else if (l == -2)
      v = 0;
    else if (l >= 1000)
      v = (uint32_t)(l - 1000);
    else
      v = pages[(size_t)l];
    b.PutU32At(nextAt[first + (size_t)i], v);
  }
  return b.Bytes;
}

int32_t Walk(const std::vector<uint8_t>& Bytes, int32_t Index, bool& Loaded, int64_t& Width) {
  TIEMemStream s(Bytes.data(), (int64_t)Bytes.size());
  TIETIFFIFDReader r;
  int32_t count = 0;
  Loaded = OpenTiffPageReader(s, count, Index, r);
  Width = r.ReadInteger(256, 0, -1);
  return count;
}

}  // namespace

TEST(TiffIFDReader, ChainWalk) {
  bool loaded;
  int64_t w;
  // Page 1 of three; the count is the whole chain.
  EXPECT_EQ(Walk(Chain(3, {}), 1, loaded, w), 3);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(w, 101);
  // Page 5 of two: false, count 2.
  EXPECT_EQ(Walk(Chain(2, {}), 5, loaded, w), 2);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(w, -1);
  // The last directory points back to the first: each page counted once.
  EXPECT_EQ(Walk(Chain(3, {-1, -1, 0}), 2, loaded, w), 3);
  EXPECT_EQ(w, 102);
  // A longer loop (2 -> 1) ends too.
  EXPECT_EQ(Walk(Chain(3, {-1, -1, 1}), 0, loaded, w), 3);
  // A next offset inside the header ends the walk.
  EXPECT_EQ(Walk(Chain(3, {1004}), 0, loaded, w), 1);
  // A next offset beyond the stream ends the walk.
  EXPECT_EQ(Walk(Chain(3, {-1, 1000 + 99999}), 0, loaded, w), 2);
  // An empty directory before the pages is skipped and not counted.
  EXPECT_EQ(Walk(Chain(2, {}, true), 0, loaded, w), 2);
  EXPECT_EQ(w, 100);
  // The last directory cut short by the end of the file is the last page:
  // its table holds what the file has, a cut entry completed with zeros.
  std::vector<uint8_t> cut = Chain(3, {});
  cut.resize(cut.size() - 8);  // padding and next offset gone
  EXPECT_EQ(Walk(cut, 2, loaded, w), 3);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(w, 102);
  cut.resize(cut.size() - 4);  // the value of the entry too
  EXPECT_EQ(Walk(cut, 2, loaded, w), 3);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(w, 0);
  cut.resize(cut.size() - 8);  // only the entry count is left
  EXPECT_EQ(Walk(cut, 0, loaded, w), 2);
  EXPECT_EQ(w, 100);
}

TEST(TiffReader, LastDirectoryCutShortLoads) {
  // A grey page whose directory follows its pixels: cut inside the entry
  // of its last tag, the page loads with the entries it has (the strip
  // without a byte count runs to the end of the file) and says so.
  const int W = 6, H = 4;
  TTiffBuilder b;
  for (int i = 0; i < W * H; ++i) b.U8((uint8_t)(i * 9));
  b.PutU32At(4, b.BeginIFD(8));
  for (std::array<uint32_t, 4> e : std::vector<std::array<uint32_t, 4>>{
           {256, 3, 1, W}, {257, 3, 1, H}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1}, {273, 4, 1, 8},
           {278, 3, 1, H}, {279, 4, 1, W * H}})
    b.Entry((uint16_t)e[0], (uint16_t)e[1], e[2], e[3]);
  b.U32(0);
  std::vector<uint8_t> cut(b.Bytes.begin(), b.Bytes.end() - 4 - 7);
  TLoaded L;
  LoadBytes(cut, L, 0, true);
  ASSERT_TRUE(L.Ok) << L.Reason;
  EXPECT_EQ(L.PageCount, 1);
  EXPECT_TRUE(L.Warned("the last directory (offset 32) is cut off by the end of the file"));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) ASSERT_EQ(L.Bitmap.GetScanLine(y)[x], (uint8_t)((y * W + x) * 9));
  TIEMemStream s(cut.data(), (int64_t)cut.size());
  EXPECT_EQ(TiffImageCount(s), 1);
  EXPECT_TRUE(IsTiffStream(s));
}

TEST(TiffIFDReader, TypedValues) {
  // Big-endian directory: SHORT 0x0102 inline, RATIONAL 7/0, SRATIONAL -1/2,
  // RATIONAL 5/2, ASCII "AB\0CD", UNDEFINED wide text, LONG 0xFFFFFFFF,
  // RATIONAL 0.3127 over a denominator above 2^31 (unsigned, as a white point).
  for (bool le : {false, true}) {
    TTiffBuilder b(le);
    const uint16_t n = 8;
    b.BeginIFD(n);
    uint32_t data = 8 + 2 + n * 12 + 4;
    b.Entry(300, 3, 1, 0x0102);
    b.Entry(301, 5, 1, data);
    b.Entry(302, 10, 1, data + 8);
    b.Entry(303, 5, 1, data + 16);
    b.Entry(304, 2, 5, data + 24);
    b.Entry(305, 7, 6, data + 30);
    b.Entry(306, 4, 1, 0xFFFFFFFFu);
    b.Entry(307, 5, 1, data + 36);
    b.U32(0);
    b.U32(7), b.U32(0);
    b.U32((uint32_t)-1), b.U32(2);
    b.U32(5), b.U32(2);
    for (int c : {65, 66, 0, 67, 68, 0}) b.U8((uint8_t)c);
    for (int c : {65, 0, 66, 0, 0, 0}) b.U8((uint8_t)c);
    b.U32(1343036288u), b.U32(4294967295u);
    b.U32(0);
    TIEMemStream s(b.Bytes.data(), (int64_t)b.Bytes.size());
    TIETIFFIFDReader r;
    int32_t pages = 0;
    ASSERT_TRUE(OpenTiffPageReader(s, pages, 0, r));
    EXPECT_EQ(r.ReadInteger(300, 0, 0), 258);
    EXPECT_EQ(r.GetItem(r.FindTAG(306), 0), 4294967295ll);
    EXPECT_EQ(r.ReadRational(301, 0, 0), 7.0);
    EXPECT_EQ(r.ReadRational(302, 0, 0), -0.5);
    EXPECT_EQ(r.ReadURational(302, 0, 0), 2147483647.5);
    EXPECT_EQ(r.ReadInteger(303, 0, 0), 2);
    EXPECT_NEAR(r.ReadRational(307, 0, 0), 0.3127, 1e-8);
    EXPECT_EQ(r.ReadString(304, true), "AB");
    EXPECT_EQ(r.ReadString(304, false), std::string("AB\0CD", 5));
    EXPECT_EQ(r.ReadWideString(305), u"AB");
    EXPECT_EQ(r.ReadInteger(999, 0, -7), -7);
  }
}

// Tags found by their code whatever other tags share its low bits, the
// first of two entries of one code, and none once the table is cleared.
TEST(TiffIFDReader, FindsTagsByTheirWholeCode) {
  TTiffBuilder b(true);
  b.BeginIFD(3);
  b.Entry(300, 3, 1, 1);
  b.Entry(300 + 256, 3, 1, 2);
  b.Entry(300, 3, 1, 3);
  b.U32(0);
  TIEMemStream s(b.Bytes.data(), (int64_t)b.Bytes.size());
  TIETIFFIFDReader r;
  int32_t pages = 0;
  ASSERT_TRUE(OpenTiffPageReader(s, pages, 0, r));
  TIETIFFIFDReader copy;
  copy.Assign(r);
  for (const TIETIFFIFDReader* x : {&r, &copy}) {
    EXPECT_EQ(x->FindTAG(300), 0);
    EXPECT_EQ(x->FindTAG(556), 1);
    EXPECT_EQ(x->FindTAG(812), -1);
    EXPECT_EQ(x->FindTAG(301), -1);
    EXPECT_EQ(x->ReadInteger(300, 0, 0), 1);
  }
  r.Clear();
  EXPECT_EQ(r.FindTAG(300), -1);
}

TEST(TiffTagsReader, PagesAndSubDirectories) {
  // Page 0 with an EXIF pointer to a directory holding tag 33434.
  TTiffBuilder b;
  b.BeginIFD(2);
  uint32_t exif = 8 + 2 + 2 * 12 + 4;
  b.Entry(256, 3, 1, 10);
  b.Entry(34665, 4, 1, exif);
  b.U32(0);
  b.BeginIFD(1);
  b.Entry(33434, 4, 1, 1234);
  b.U32(0);
  b.U32(0);
  // The TIFF starts at 100 of the stream; offsets count from the stream start
  // for this reader, so place it at 0 in a stream positioned there.
  TIEMemStream s(b.Bytes.data(), (int64_t)b.Bytes.size());
  auto t = TIETIFTagsReader::CreateFromStream(s, 0);
  EXPECT_TRUE(t->TagExists(256));
  EXPECT_EQ(t->GetInteger(256), 10);
  EXPECT_EQ(t->PageCount(), 1);
  auto e = TIETIFTagsReader::CreateFromIFD(*t, 34665);
  EXPECT_EQ(e->GetInteger(33434), 1234);
  s.SetPosition(0);
  auto none = TIETIFTagsReader::CreateFromStream(s, 2);
  EXPECT_EQ(none->PageCount(), 1);
  EXPECT_FALSE(none->TagExists(256));
}

TEST(TiffTests, ContentTests) {
  std::vector<uint8_t> good = MakeGreyTiff(4, 4);
  TIEMemStream g(good.data(), (int64_t)good.size());
  EXPECT_TRUE(IsTiffStream(g));
  EXPECT_EQ(g.Position(), 0);
  std::vector<uint8_t> twenty(good.begin(), good.begin() + 20);
  TIEMemStream t(twenty.data(), 20);
  EXPECT_FALSE(IsTiffStream(t));
  // A page without ImageLength is not TIFF.
  TTiffBuilder nb;
  nb.BeginIFD(1);
  nb.Entry(256, 3, 1, 4);
  nb.U32(0);
  for (int i = 0; i < 16; ++i) nb.U8(0);
  TIEMemStream n(nb.Bytes.data(), (int64_t)nb.Bytes.size());
  EXPECT_FALSE(IsTiffStream(n));

  auto raw = [](uint16_t tag, uint16_t type, uint32_t count, uint32_t value, uint32_t w, uint32_t h) {
    TTiffBuilder b;
    b.BeginIFD(3);
    b.Entry(256, 3, 1, w);
    b.Entry(257, 3, 1, h);
    b.Entry(tag, type, count, value);
    b.U32(0);
    for (int i = 0; i < 8; ++i) b.U8(0);
    return b.Bytes;
  };
  auto isRaw = [](std::vector<uint8_t> v) {
    TIEMemStream s(v.data(), (int64_t)v.size());
    return IsTiffCameraRawStream(s);
  };
  EXPECT_TRUE(isRaw(raw(50706, 1, 4, 1, 100, 100)));
  EXPECT_FALSE(isRaw(raw(50706, 1, 3, 1, 100, 100)));
  EXPECT_TRUE(isRaw(raw(262, 3, 1, 32803, 100, 100)));

  // HD Photo: little-endian only.
  for (bool le : {true, false}) {
    TTiffBuilder b(le);
    b.BeginIFD(5);
    for (uint16_t tag : {48129, 48256, 48257, 48320, 48321}) b.Entry(tag, 4, 1, 1);
    b.U32(0);
    TIEMemStream s(b.Bytes.data(), (int64_t)b.Bytes.size());
    EXPECT_EQ(IsHdPhotoStream(s), le);
  }
}

// Malformed files: each fails the load cleanly (or loads what is there), and
// none crashes, hangs or allocates without bound (ASan watches). Says: the
// text of the failure's reason, or of a warning of a load (empty: a load
// that has nothing to say).
struct TBadCase {
  const char* Name;
  std::vector<uint8_t> Bytes;
  bool MustFail;
  const char* Says = "";
};

std::vector<TBadCase> BadCases() {
  std::vector<TBadCase> v;
  auto grey = MakeGreyTiff(6, 4);
  {
    auto b = grey;
    b[4] = 0xFF, b[5] = 0xFF, b[6] = 0, b[7] = 0;  // first directory beyond the file
    v.push_back(
        {"first_offset_beyond", b, true, "first directory offset 65535 lies beyond the end of the 134-byte file"});
  }
  {
    auto b = grey;
    b[8] = 0xFF, b[9] = 0xFF;  // 65535 entries in a small file
    // The directory reaches past the end of the file: read as the last
    // directory cut short, with the entries the file has.
    v.push_back({"entry_count_beyond", b, false, "the last directory (offset 8) is cut off by the end of the file"});
  }
  {
    auto b = grey;
    b[106] = 8;  // the next directory is the page itself
    v.push_back({"chain_loops_back", b, false, "the directory chain loops back to offset 8 after 1 page;"});
  }
  {
    auto b = grey;
    b[106] = 0xF0;  // the next directory lies beyond the file
    v.push_back(
        {"next_directory_beyond", b, false, "directory offset 240 after page 1 lies outside the 134-byte file"});
  }
  {
    auto b = grey;
    b.resize(b.size() - 10);  // the pixels cut short
    v.push_back({"pixels_cut_short", b, false, "the file holds 14 bytes of the 24 bytes of pixels the page needs"});
  }
  {
    auto b = grey;
    b[0] = 'X';
    v.push_back({"bad_byte_order", b, true, "byte order mark 0x4958 is neither"});
  }
  {
    TTiffBuilder t;  // BigTIFF header with offset size 4
    t.Bytes = {'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 40; ++i) t.U8(0);
    v.push_back({"bigtiff_bad_offset_size", t.Bytes, true, "BigTIFF offset size 4 is not valid"});
  }
  auto make = [](std::vector<std::array<uint32_t, 4>> entries, size_t pad) {
    TTiffBuilder b;
    b.BeginIFD((uint16_t)entries.size());
    for (auto& e : entries) b.Entry((uint16_t)e[0], (uint16_t)e[1], e[2], e[3]);
    b.U32(0);
    for (size_t i = 0; i < pad; ++i) b.U8((uint8_t)(i * 7));
    return b.Bytes;
  };
  const uint32_t d = 8 + 2 + 12 * 9 + 4;  // data right after a 9-entry directory
  v.push_back({"strip_count_huge",
               make({{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                     {273, 4, 0x7FFFFFFF, d}, {277, 3, 1, 1}, {278, 3, 1, 8}, {279, 4, 1, 64}},
                    80),
               true, "the page has no strip offsets"});
  // A strip that starts beyond the stream, with a believable byte count.
  v.push_back({"strip_offset_beyond_with_count",
               make({{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 8}, {259, 3, 1, 5}, {262, 3, 1, 1},
                     {273, 4, 1, 0x7FFFFFF0}, {277, 3, 1, 1}, {278, 3, 1, 8}, {279, 4, 1, 16}},
                    80),
               true, "no strip of the page lies inside the file"});
  v.push_back({"strip_offset_beyond",
               make({{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 8}, {259, 3, 1, 5}, {262, 3, 1, 1},
                     {273, 4, 1, 0x7FFFFFF0}, {277, 3, 1, 1}, {278, 3, 1, 8}, {279, 4, 1, 0x7FFFFFF0}},
                    80),
               true, "no strip of the page lies inside the file"});
  v.push_back({"huge_image_tiny_file",
               make({{256, 4, 1, 60000}, {257, 4, 1, 60000}, {258, 3, 1, 8}, {259, 3, 1, 8}, {262, 3, 1, 1},
                     {273, 4, 1, d}, {277, 3, 1, 1}, {278, 3, 1, 60000}, {279, 4, 1, 20}},
                    80),
               true, "header claims 60000 x 60000 pixels (3.4 GB) from 20 bytes of Deflate data"});
  // 1-bit palette pixels: 50 MB of rows, but 1.2 GB once expanded to RGB
  // (found by the fuzzer in a 171-byte file).
  v.push_back({"huge_palette_bilevel_tiny_file",
               make({{256, 4, 1, 20000}, {257, 4, 1, 20000}, {258, 3, 1, 1}, {259, 3, 1, 1}, {262, 3, 1, 3},
                     {273, 4, 1, d}, {277, 3, 1, 1}, {278, 4, 1, 20000}, {279, 4, 1, 64}},
                    80),
               true, "header claims 20000 x 20000 pixels (47.7 MB) from 64 bytes of uncompressed data"});
  v.push_back({"bits_differ",
               make({{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 3, d}, {259, 3, 1, 1}, {262, 3, 1, 2},
                     {273, 4, 1, d + 8}, {277, 3, 1, 3}, {278, 3, 1, 8}, {279, 4, 1, 64}},
                    0),
               true, "samples of different sizes (8 and 16 bits)"});
  v.back().Bytes.insert(v.back().Bytes.end(), {8, 0, 8, 0, 16, 0, 0, 0});
  v.back().Bytes.resize(v.back().Bytes.size() + 200);
  // Two billion samples of two billion bit sizes, all 0 where the file ends
  // (a fuzz find that compared them one by one for minutes).
  v.push_back({"bits_counted_in_billions",
               make({{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 0x7FFFFFFF, d}, {259, 3, 1, 1}, {262, 3, 1, 2},
                     {273, 4, 1, d}, {277, 4, 1, 0x7FFFFFFF}, {278, 3, 1, 8}, {279, 4, 1, 64}},
                    0),
               true, "TIFF: the bits per sample (4294967294 bytes at offset"});
  v.back().Bytes.resize(v.back().Bytes.size() + 200);
  v.push_back({"tile_size_huge",
               make({{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                     {322, 4, 1, 0x7FFFFFFF}, {323, 4, 1, 0x7FFFFFFF}, {324, 4, 1, d}, {325, 4, 1, 64}},
                    80),
               true, "tile size 2147483647 x 2147483647 exceeds the largest side"});
  // Tiles far larger than the page would have the page decoded thousands of
  // times over (and were once allocated whole).
  v.push_back({"tile_far_larger_than_page",
               make({{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                     {322, 4, 1, 65536}, {323, 4, 1, 65536}, {324, 4, 1, d}, {325, 4, 1, 64}},
                    80),
               true, "tiles of 65536 x 65536 pixels decode to 4.0 GB for a page of 8 x 8"});
  v.push_back({"too_few_tiles",
               make({{256, 3, 1, 100}, {257, 3, 1, 100}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                     {322, 4, 1, 16}, {323, 4, 1, 16}, {324, 4, 1, d}, {325, 4, 1, 64}},
                    300),
               false, "the page has 1 of the 49 tiles it needs"});
  v.push_back({"palette_shorter_than_indices",
               make({{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 3},
                     {273, 4, 1, d}, {320, 3, 3, d}, {278, 3, 1, 8}, {279, 4, 1, 64}},
                    80),
               false});
  v.push_back({"zero_width",
               make({{256, 3, 1, 0}, {257, 3, 1, 8}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                     {273, 4, 1, d}, {277, 3, 1, 1}, {278, 3, 1, 8}, {279, 4, 1, 64}},
                    80),
               true, "image size 0 x 8 is not valid"});
  v.push_back({"lzw_garbage",
               make({{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 8}, {259, 3, 1, 5}, {262, 3, 1, 1},
                     {273, 4, 1, d}, {277, 3, 1, 1}, {278, 3, 1, 8}, {279, 4, 1, 64}},
                    80),
               false});
  v.push_back({"planar_many_samples",
               make({{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 2},
                     {273, 4, 1, d}, {277, 3, 1, 40}, {278, 3, 1, 8}, {284, 3, 1, 2}},
                    80),
               true, "separate planes of 40 samples are not supported"});

  // Pages the decoders cannot turn into pixels fail with the reason, not
  // as a black image: 8 x 8, one strip up to the end of the file.
  auto page = [&](uint32_t Comp, uint32_t Bits, uint32_t Spp, uint32_t Ph, std::array<uint32_t, 4> Extra) {
    return make({{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, Bits}, {259, 3, 1, Comp}, {262, 3, 1, Ph},
                 {273, 4, 1, d}, {277, 3, 1, Spp}, {278, 3, 1, 8}, Extra},
                1200);
  };
  const std::array<uint32_t, 4> count = {279, 4, 1, 1200};
  v.push_back({"compression_lzma", page(34925, 8, 1, 1, count), true, "compression 34925 is not supported (LZMA)"});
  v.push_back(
      {"compression_zstd", page(50000, 8, 1, 1, count), true, "compression 50000 is not supported (Zstandard)"});
  v.push_back({"compression_webp", page(50001, 8, 3, 2, count), true, "compression 50001 is not supported (WebP)"});
  v.push_back({"compression_jbig", page(34661, 1, 1, 0, count), true, "compression 34661 is not supported (JBIG)"});
  v.push_back({"compression_unknown", page(12345, 8, 1, 1, count), true, "compression 12345 is not supported"});
  v.push_back({"integer_32bit", page(1, 32, 1, 1, count), true, "32-bit integer samples are not supported"});
  v.push_back({"float_16bit", page(1, 16, 1, 1, {339, 3, 1, 3}), true, "16-bit floating-point samples"});
  v.push_back({"rgba_float", page(1, 32, 4, 2, {339, 3, 1, 3}), true,
               "RGB pages with 4 floating-point samples of 32 bits are not supported"});
  v.push_back({"grey_3bit", page(1, 3, 1, 1, count), true, "BlackIsZero grey pages with 1 sample of 3 bits"});
  v.push_back({"ccitt_8bit", page(4, 8, 1, 0, count), true, "CCITT compression needs 1 bit per pixel"});
  v.push_back({"ycbcr_3x2", page(1, 8, 3, 6, {530, 3, 2, 3}), true,
               "YCbCr subsampling 3 x 2 is not supported (1, 2 or 4 each way)"});
  v.push_back({"ycbcr_2x2_predictor", page(5, 8, 3, 6, {317, 3, 1, 2}), true,
               "predictor 2 on YCbCr subsampled 2 x 2 is not supported"});
  v.push_back({"transparency_mask", page(1, 8, 1, 4, count), true, "transparency mask pages with 1 sample of 8"});
  v.push_back({"bits_zero", page(1, 0, 1, 1, count), true, "0 bits per sample is not valid"});
  v.push_back({"bits_65", page(1, 65, 1, 1, count), true, "65 bits per sample is not valid"});
  v.push_back({"planar_3", page(1, 8, 3, 2, {284, 3, 1, 3}), true, "planar configuration 3 is not valid"});
  v.push_back({"planar_too_few_strips", page(1, 8, 3, 2, {284, 3, 1, 2}), true,
               "separate planes of 3 samples need 3 strips, the page has 1"});
  v.push_back({"planar_tiles_without_offsets",
               make({{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 2},
                     {277, 3, 1, 3}, {284, 3, 1, 2}, {322, 3, 1, 16}, {323, 3, 1, 16}},
                    80),
               true, "the tiled page has no tile offsets"});
  v.push_back({"jpeg_12bit", page(7, 12, 1, 1, count), true,
               "JPEG pages of 12-bit samples are not supported (only 8 bits)"});
  v.push_back({"jpeg_ycbcr_planes", page(7, 8, 3, 6, {284, 3, 1, 2}), true,
               "YCbCr pages with 3 samples of 8 bits in separate planes are not supported"});
  // Uncompressed data hold the pixels byte for byte: a strip far shorter
  // than its rows fails also below the allowance for small images (the
  // fuzz find below, 1 x 1 million pixels).
  v.push_back({"uncompressed_far_short",
               make({{256, 4, 1, 1}, {257, 4, 1, 1000000}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                     {273, 4, 1, d}, {277, 3, 1, 1}, {278, 4, 1, 1000000}, {279, 4, 1, 400}},
                    400),
               true, "the file holds 400 bytes of uncompressed pixels for 1 strip of 976.6 KB"});
  // An old-style JPEG page is decoded into a bitmap of its declared size.
  v.push_back({"old_jpeg_page_far_larger_than_its_data",
               make({{256, 4, 1, 30000}, {257, 4, 1, 30000}, {258, 3, 1, 8}, {259, 3, 1, 6}, {262, 3, 1, 6},
                     {273, 4, 1, d}, {277, 3, 1, 3}, {278, 4, 1, 30000}, {279, 4, 1, 600}},
                    600),
               true, "header claims 30000 x 30000 pixels (2.5 GB) from 600 bytes of compressed data"});
  v.push_back({"tile_length_missing",
               make({{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                     {277, 3, 1, 1}, {322, 3, 1, 16}, {324, 4, 1, d}, {325, 4, 1, 64}},
                    80),
               true, "tile size 16 x -1 is not valid"});
  // An old-style page whose JPEG frame is far wider than the page: each
  // strip would decode a row of 60000 pixels to keep one.
  {
    const uint32_t at = 8 + 2 + 12 * 11 + 4;
    auto b = make({{256, 4, 1, 1}, {257, 4, 1, 8}, {258, 3, 1, 8}, {259, 3, 1, 6}, {262, 3, 1, 1},
                   {273, 4, 1, at}, {277, 3, 1, 1}, {278, 4, 1, 1}, {279, 4, 1, 15}, {513, 4, 1, at}, {514, 4, 1, 15}},
                  0);
    b.insert(b.end(), {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 8, 0xEA, 0x60, 1, 1, 0x11, 0});
    v.push_back({"old_jpeg_frame_wider_than_page", b, true,
                 "the JPEG frame of old-style JPEG strip 0 is 60000 pixels wide, the page 1"});
  }
  // Found by longer fuzz runs: a 658-byte uncompressed page of 1 x 14.7
  // million pixels (once loaded as 44 MB of zeros, reported as success),
  // and a 24 KB page of 23302 x 3 pixels of 10825 samples each (once 528 MB
  // and more than a second before the reader gave up).
  v.push_back({"fuzz_658_bytes_14M_rows",
               lmrtest::ReadFileBytes(lmrtest::FixturePath("tiff/tiff-658-bytes-14M-rows.tif")), true,
               "image size 1 x 14680065 exceeds the largest side of 1048576 pixels"});
  v.push_back({"fuzz_24k_528MB", lmrtest::ReadFileBytes(lmrtest::FixturePath("tiff/tiff-24k-528MB.tif")), true,
               "header claims 23302 x 3 pixels"});
  return v;
}

TEST(TiffMalformed, FailCleanly) {
  for (const TBadCase& c : BadCases()) {
    SCOPED_TRACE(c.Name);
    TLoaded L;
    LoadBytes(c.Bytes, L);
    if (c.MustFail) {
      EXPECT_FALSE(L.Ok);
      EXPECT_NE(L.Reason.find(c.Says), std::string::npos) << L.Reason;
    } else {
      EXPECT_TRUE(L.Ok) << L.Reason;
      if (*c.Says != 0) {
        EXPECT_TRUE(L.Warned(c.Says));
      }
    }
    TIEMemStream s(c.Bytes.data(), (int64_t)c.Bytes.size());
    IsTiffStream(s);
    TiffImageCount(s);
    // Every page index and every tile the file could name.
    for (int page : {1, 1000}) {
      TLoaded P;
      LoadBytes(c.Bytes, P, page);
    }
    TLoaded T;
    LoadBytes(c.Bytes, T, 0, true, true, 5);
  }
}

TEST(TiffMalformed, PagesThatCannotBeDecodedStillGiveTheirParameters) {
  // The parameters-only read and the page count do not decode pixels: a page
  // of a compression the reader does not know is counted and described.
  for (const TBadCase& c : BadCases()) {
    if (std::string(c.Name) != "compression_lzma") continue;
    TIEMemStream s(c.Bytes.data(), (int64_t)c.Bytes.size());
    EXPECT_EQ(TiffImageCount(s), 1);
    TIOParams P;
    TIEBitmap bmp;
    TIEMaskPtr mask;
    int32_t pages = 0;
    std::atomic<bool> aborting{false};
    TProgressRec progress = TProgressRec::Silent(&aborting);
    ReadTiffStream(&bmp, s, pages, P, progress, true, mask, true, true, false, false);
    EXPECT_FALSE(aborting.load()) << progress.Reason;
    EXPECT_EQ(P.Width(), 8);
    EXPECT_EQ(P.TIFF_Compression, ioTIFF_UNKNOWN);
    return;
  }
  FAIL() << "no compression_lzma row";
}

TEST(TiffMalformed, TruncatedFilesNeverReadPastTheEnd) {
  // Every prefix of a real multi-strip LZW file loads or fails cleanly.
  std::vector<uint8_t> img = MakeGreyTiff(40, 30, 0x33);
  lmrtest::TempDir d;
  lmrtest::WriteFileBytes(d.file("a.tif"), img);
  lmrtest::RunToolOk("tiffcp", {"-c", "lzw:2", "-r", "4", d.file("a.tif"), d.file("b.tif")});
  lmrtest::RunToolOk("tiffcp", {"-c", "packbits", "-r", "4", d.file("a.tif"), d.file("c.tif")});
  for (const char* f : {"b.tif", "c.tif"}) {
    std::vector<uint8_t> full = lmrtest::ReadFileBytes(d.file(f));
    for (size_t n = 0; n <= full.size(); n += 7) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + (long)n);
      TLoaded L;
      LoadBytes(cut, L);
    }
  }
}

namespace {

// A stream over bytes that counts what the reader asks of it.
class TCountingStream : public TStream {
public:
  explicit TCountingStream(const std::vector<uint8_t>& B) : fS(B.data(), (int64_t)B.size()) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    ++Reads;
    int64_t n = fS.Read(Buffer, Count);
    BytesRead += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return fS.Seek(Offset, Origin); }
  int64_t Reads = 0, BytesRead = 0;

private:
  TIEMemStream fS;
};

bool LoadCounting(TCountingStream& S, TIOParams& P) {
  TIEBitmap bmp;
  TIEMaskPtr mask;
  int32_t pages = 0;
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  ReadTiffStream(&bmp, S, pages, P, progress, false, mask, true, false, false, false);
  return !aborting.load();
}

// One-page 8-bit grey TIFF of W x H whose only strip is Strip (compression
// Comp), with Extra entries (tag, type, count, value) and Tail bytes after
// the strip; the strip starts at StripAt().
struct TOnePage {
  std::vector<uint8_t> Bytes;
  static uint32_t StripAt(size_t Entries) { return (uint32_t)(8 + 2 + Entries * 12 + 4); }
};
std::vector<uint8_t> OnePage(int W, int H, int Comp, const std::vector<uint8_t>& Strip,
                             std::vector<std::array<uint32_t, 4>> Extra = {}, bool WithCount = true) {
  TTiffBuilder b;
  std::vector<std::array<uint32_t, 4>> e = {{256, 4, 1, (uint32_t)W}, {257, 4, 1, (uint32_t)H}, {258, 3, 1, 8},
                                            {259, 3, 1, (uint32_t)Comp}, {262, 3, 1, 1}};
  const uint32_t at = TOnePage::StripAt(e.size() + Extra.size() + (WithCount ? 2 : 1));
  e.push_back({273, 4, 1, at});
  if (WithCount) e.push_back({279, 4, 1, (uint32_t)Strip.size()});
  e.insert(e.end(), Extra.begin(), Extra.end());
  std::sort(e.begin(), e.end());
  b.BeginIFD((uint16_t)e.size());
  for (auto& x : e) b.Entry((uint16_t)x[0], (uint16_t)x[1], x[2], x[3]);
  b.U32(0);
  b.Bytes.insert(b.Bytes.end(), Strip.begin(), Strip.end());
  return b.Bytes;
}

}  // namespace

TEST(TiffMalformed, ReadsStayProportionalToTheFile) {
  // 20000 one-row LZW strips without byte counts, all at the same place
  // before 64 KiB of data: each strip is "up to the end of the stream", but
  // no strip needs more than a few bytes for its row.
  {
    const int H = 20000;
    TTiffBuilder b;
    const uint32_t offsets = 8 + 2 + 8 * 12 + 4, data = offsets + H * 4;
    b.BeginIFD(8);
    for (std::array<uint32_t, 4> e : std::vector<std::array<uint32_t, 4>>{
             {256, 3, 1, 1}, {257, 4, 1, H}, {258, 3, 1, 8}, {259, 3, 1, 5}, {262, 3, 1, 1},
             {273, 4, H, offsets}, {277, 3, 1, 1}, {278, 3, 1, 1}})
      b.Entry((uint16_t)e[0], (uint16_t)e[1], e[2], e[3]);
    b.U32(0);
    for (int i = 0; i < H; ++i) b.U32(data);
    for (int i = 0; i < 65536; ++i) b.U8((uint8_t)(i * 131));
    TCountingStream s(b.Bytes);
    TIOParams p;
    LoadCounting(s, p);
    EXPECT_EQ(p.Height(), H);
    EXPECT_LT(s.BytesRead, 50 * (int64_t)b.Bytes.size());
  }
  // A 30000-element SHORT text is read in one go, not one element at a time.
  {
    const uint32_t n = 30000;
    std::vector<uint8_t> pixels(16, 7);
    const uint32_t textAt = TOnePage::StripAt(8) + 16;
    std::vector<uint8_t> bytes = OnePage(4, 4, 1, pixels, {{270, 3, n, textAt}});
    for (uint32_t i = 0; i < n; ++i) bytes.push_back((uint8_t)('a' + i % 26)), bytes.push_back(1);
    TCountingStream s(bytes);
    TIOParams p;
    ASSERT_TRUE(LoadCounting(s, p));
    ASSERT_EQ(p.TIFF_ImageDescription.size(), n);
    EXPECT_EQ(p.TIFF_ImageDescription.substr(0, 4), "abcd");
    EXPECT_LT(s.Reads, 200);
  }
}

TEST(TiffStrips, DeflateStripsInflateToTheirRows) {
  const int W = 16, H = 8;
  std::vector<uint8_t> pixels((size_t)W * H);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (uint8_t)(i * 37 + 5);
  uLongf zn = compressBound((uLong)pixels.size());
  std::vector<uint8_t> z(zn);
  ASSERT_EQ(compress2(z.data(), &zn, pixels.data(), (uLong)pixels.size(), 9), Z_OK);
  z.resize(zn);
  auto check = [&](const std::vector<uint8_t>& Strip, int Comp) {
    TLoaded L;
    LoadBytes(OnePage(W, H, Comp, Strip), L, 0, true);
    ASSERT_TRUE(L.Ok);
    ASSERT_EQ(L.Bitmap.PixelFormat(), ie8g);
    for (int y = 0; y < H; ++y) ASSERT_EQ(0, std::memcmp(L.Bitmap.GetScanLine(y), &pixels[(size_t)y * W], W)) << y;
  };
  check(z, 8);
  check(z, 32946);
  // The stream's checksum cut off: every row is there, so the strip loads.
  check(std::vector<uint8_t>(z.begin(), z.end() - 4), 8);
  // A stream that holds more than the strip's rows: the rows are taken and
  // the rest is not inflated.
  {
    std::vector<uint8_t> big(pixels);
    big.resize(64 << 20, 0);
    uLongf bn = compressBound((uLong)big.size());
    std::vector<uint8_t> bz(bn);
    ASSERT_EQ(compress2(bz.data(), &bn, big.data(), (uLong)big.size(), 9), Z_OK);
    bz.resize(bn);
    check(bz, 8);
  }
  // Data that end before the rows do raise "Error".
  TLoaded L;
  std::vector<uint8_t> half(z.begin(), z.begin() + (long)z.size() / 2);
  try {
    LoadBytes(OnePage(W, H, 8, half), L);
    ADD_FAILURE() << "no exception";
  } catch (const EZDecompressionError& e) {
    EXPECT_EQ(e.Message, "Error");
  }
}

TEST(TiffTiles, EdgeTilesAreClippedToThePage) {
  // 1-bit page 20 x 2 in tiles of 12 x 2 (a width of no whole bytes): the
  // second tile starts at bit 12 of the row.
  TTiffBuilder b;
  const uint32_t data = 8 + 2 + 10 * 12 + 4;
  b.BeginIFD(10);
  for (std::array<uint32_t, 4> e : std::vector<std::array<uint32_t, 4>>{
           {256, 3, 1, 20}, {257, 3, 1, 2}, {258, 3, 1, 1}, {259, 3, 1, 1}, {262, 3, 1, 1}, {277, 3, 1, 1},
           {322, 3, 1, 12}, {323, 3, 1, 2}, {324, 4, 2, data + 8}, {325, 4, 2, data + 16}})
    b.Entry((uint16_t)e[0], (uint16_t)e[1], e[2], e[3]);
  b.U32(0);
  for (uint32_t v : {0xAAA0u, 0x0FF0u, 0xCCC0u, 0xF000u})
    b.Bytes.push_back((uint8_t)(v >> 8)), b.Bytes.push_back((uint8_t)v);
  for (uint32_t v : {data, data + 4}) b.U32(v);
  for (uint32_t v : {4u, 4u}) b.U32(v);
  // Tile 0 rows: 101010101010, 000011111111; tile 1 rows: 110011001100, 111100000000.
  const char* want[2] = {"10101010101011001100", "00001111111111110000"};
  TLoaded L;
  LoadBytes(b.Bytes, L);
  ASSERT_TRUE(L.Ok);
  ASSERT_EQ(L.Bitmap.Width(), 20);
  ASSERT_EQ(L.Bitmap.PixelFormat(), ie1g);
  for (int y = 0; y < 2; ++y) {
    std::string got;
    for (int x = 0; x < 20; ++x) got += (L.Bitmap.GetScanLine(y)[x / 8] >> (7 - x % 8)) & 1 ? '1' : '0';
    EXPECT_EQ(got, want[y]) << y;
  }
}

TEST(TiffIFDReader, LaterPagesDoNotWalkTheChainAgain) {
  // A 300-page chain: the first load of a page walks it; loading other pages
  // of the same file afterwards reads only a few directories.
  const std::vector<uint8_t> bytes = Chain(300, {});
  int64_t firstReads = 0;
  for (int page : {250, 249, 17, 299}) {
    TCountingStream s(bytes);
    TIETIFFIFDReader r;
    int32_t count = 0;
    ASSERT_TRUE(OpenTiffPageReader(s, count, page, r));
    EXPECT_EQ(count, 300);
    EXPECT_EQ(r.ReadInteger(256, 0, -1), 100 + page);
    if (page == 250)
      firstReads = s.Reads;
    else
      EXPECT_LT(s.Reads, 20) << page;
  }
  EXPECT_GT(firstReads, 300);
}

TEST(TiffMalformed, MutatedRealFilesLoadOrFailCleanly) {
  // Real files of several layouts, each mutated many times over (bytes of
  // the first directory, random bytes, words set to extremes, truncation):
  // every load ends, cleanly, under the sanitizers.
  TTiffBuilder g;
  const int W = 40, H = 30;
  g.BeginIFD(8);
  for (std::array<uint32_t, 4> e : std::vector<std::array<uint32_t, 4>>{
           {256, 3, 1, W}, {257, 3, 1, H}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
           {273, 4, 1, 8 + 2 + 8 * 12 + 4}, {278, 3, 1, H}, {279, 4, 1, W * H}})
    g.Entry((uint16_t)e[0], (uint16_t)e[1], e[2], e[3]);
  g.U32(0);
  for (int i = 0; i < W * H; ++i) g.U8((uint8_t)((i % W) * 6 + (i / W) * (i % 7)));
  lmrtest::TempDir d;
  lmrtest::WriteFileBytes(d.file("g.tif"), g.Bytes);
  const std::vector<std::vector<std::string>> variants = {
      {"tiffcp", "-c", "lzw:2", "-r", "4"},
      {"tiffcp", "-c", "zip", "-t", "-w", "16", "-l", "16"},
      {"tiffcp", "-8", "-B", "-c", "packbits", "-r", "7"},
      {"convert", "-type", "TrueColor", "-interlace", "Plane", "-compress", "lzw"},
      {"convert", "-threshold", "50%", "-type", "bilevel", "-compress", "Group4"},
      {"convert", "-threshold", "50%", "-type", "bilevel", "-compress", "Fax"},
  };
  std::mt19937 rng(12345);
  for (size_t v = 0; v < variants.size(); ++v) {
    std::vector<std::string> args(variants[v].begin() + 1, variants[v].end());
    const std::string out = d.file("v" + std::to_string(v) + ".tif");
    if (variants[v][0] == "tiffcp") {
      args.push_back(d.file("g.tif"));
    } else {
      args.insert(args.begin(), d.file("g.tif"));
    }
    args.push_back(out);
    lmrtest::RunToolOk(variants[v][0], args);
    const std::vector<uint8_t> orig = lmrtest::ReadFileBytes(out);
    TLoaded whole;
    LoadBytes(orig, whole);
    ASSERT_TRUE(whole.Ok) << out;
    size_t ifd = 8;
    if (orig[2] == 42 || orig[3] == 42) {
      uint32_t o;
      std::memcpy(&o, &orig[4], 4);
      ifd = orig[0] == 'I' ? o : __builtin_bswap32(o);
    }
    for (int t = 0; t < 80; ++t) {
      std::vector<uint8_t> b = orig;
      const int kind = (int)(rng() % 4);
      for (int m = 0, n = 1 + (int)(rng() % 4); m < n; ++m) {
        size_t p = kind == 0 ? ifd + rng() % 200 : rng() % b.size();
        if (p >= b.size()) p = rng() % b.size();
        static const uint8_t kExtreme[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
        if (kind == 3) {
          b.resize(std::max<size_t>(p, 8));
          break;
        }
        for (int k = 0; k < (kind == 2 ? 4 : 1) && p + k < b.size(); ++k)
          b[p + k] = kind == 1 ? (uint8_t)rng() : kExtreme[rng() % 5];
      }
      SCOPED_TRACE(out + " mutation " + std::to_string(t));
      for (int page : {0, 1}) {
        TLoaded L;
        try {
          LoadBytes(b, L, page, t % 2 == 0);
        } catch (const EZDecompressionError&) {
          // a Deflate strip cut short: reported as the format says
        }
      }
      TIEMemStream s(b.data(), (int64_t)b.size());
      IsTiffStream(s);
      TiffImageCount(s);
    }
  }
}
