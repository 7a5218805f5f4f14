// TIFF files cut short: every strip or tile whose bytes end before its
// count, and every value that lies past the end, leaves a warning that the
// data end early (a download without a length fails on it); a colour map
// that is not in the file refuses the page.
#include <gtest/gtest.h>
#include <zlib.h>

#include "testsupport.h"
#include "tiffhelpers.h"

using namespace tifftest;

namespace {

uint32_t Le32(const std::vector<uint8_t>& B, size_t At) {
  return uint32_t(B[At]) | uint32_t(B[At + 1]) << 8 | uint32_t(B[At + 2]) << 16 | uint32_t(B[At + 3]) << 24;
}

// The classic little-endian TIFF bytes with the byte count of their last
// strip or tile raised past the end of the file (SHORT counts: to their
// most, which lies past it in these files): its bytes end before its count,
// as when the file is cut inside them.
std::vector<uint8_t> LastChunkPastTheEnd(std::vector<uint8_t> B) {
  const uint32_t Ifd = Le32(B, 4);
  const uint16_t N = uint16_t(B[Ifd] | B[Ifd + 1] << 8);
  for (uint16_t i = 0; i < N; ++i) {
    const size_t E = Ifd + 2 + size_t(i) * 12;
    const uint16_t Tag = uint16_t(B[E] | B[E + 1] << 8), Type = uint16_t(B[E + 2] | B[E + 3] << 8);
    if ((Tag != 279 && Tag != 325) || (Type != 3 && Type != 4)) continue;
    const uint32_t Count = Le32(B, E + 4), Size = Type == 4 ? 4 : 2;
    const size_t At = Count * Size <= 4 ? E + 8 + (Count - 1) * Size : Le32(B, E + 8) + size_t(Count - 1) * Size;
    const uint32_t V = Type == 4 ? Le32(B, At) + uint32_t(B.size()) : 0xFFFF;
    for (uint32_t k = 0; k < Size; ++k) B[At + k] = uint8_t(V >> (8 * k));
  }
  return B;
}

}  // namespace

// Each coding, in strips and in tiles, whose last strip or tile has fewer
// bytes in the file than its count, loads with a warning of the kind "data
// ended early" (a download without a length fails on it), never as a whole
// picture in silence; the whole file loads without one. A page without a
// compression cut for real (its directory first) says so too.
TEST(TiffCut, EveryCodingSaysThatItsDataEndEarly) {
  const struct {
    const char* Name;
    std::vector<std::string> Args;
  } Rows[] = {
      {"none", {"-compress", "none"}},
      {"packbits", {"-compress", "rle"}},
      {"lzw", {"-compress", "lzw"}},
      {"zip", {"-compress", "zip"}},
      {"jpeg", {"-compress", "jpeg", "-quality", "90"}},
      {"group4", {"-monochrome", "-compress", "group4"}},
      {"lzw-strips-of-8", {"-compress", "lzw", "-define", "tiff:rows-per-strip=8"}},
      {"lzw-planes", {"-compress", "lzw", "-interlace", "plane"}},
      {"lzw-tiles", {"-compress", "lzw", "-define", "tiff:tile-geometry=32x32"}},
      {"jpeg-tiles", {"-compress", "jpeg", "-define", "tiff:tile-geometry=32x32"}},
  };
  lmrtest::TempDir D;
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    std::vector<std::string> Args = {"-size", "96x96", "plasma:fractal", "-seed", "3"};
    Args.insert(Args.end(), R.Args.begin(), R.Args.end());
    Args.push_back("TIFF:" + D.file(std::string(R.Name) + ".tif"));
    lmrtest::RunToolOk("/usr/bin/convert", Args);
    const std::vector<uint8_t> Whole = lmrtest::ReadFileBytes(D.file(std::string(R.Name) + ".tif"));
    ASSERT_EQ(Whole[0], 'I');
    TLoaded W;
    LoadBytes(Whole, W);
    ASSERT_TRUE(W.Ok) << W.Reason;
    EXPECT_EQ(W.EndWarning(), "");
    TLoaded L;
    LoadBytes(LastChunkPastTheEnd(Whole), L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    EXPECT_NE(L.EndWarning().find("TIFF: the file ends inside the data of "), std::string::npos)
        << (L.Warnings.empty() ? std::string("no warning") : L.Warnings.front());
  }
  const std::vector<uint8_t> Grey = MakeGreyTiff(40, 30);
  for (const size_t Keep : {Grey.size() / 2, Grey.size() - 1}) {
    TLoaded L;
    LoadBytes(std::vector<uint8_t>(Grey.begin(), Grey.begin() + long(Keep)), L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    EXPECT_NE(L.EndWarning(), "");
  }
}

// A palette page whose colour map lies after its pixels: cut before the
// map (or inside it), the page is refused, as zeros would give every colour
// wrong; any other value past the end (here the page's description) only
// warns that the data end early.
TEST(TiffCut, ColourMapPastTheEndRefusesThePage) {
  auto Page = [](bool Palette) {
    const int W = 8, H = 4;
    TTiffBuilder b;
    const uint16_t n = 10;
    const uint32_t pixels = 8 + 2 + n * 12 + 4;
    const uint32_t text = pixels + W * H, map = text + 16;
    b.BeginIFD(n);
    b.Entry(256, 3, 1, W);
    b.Entry(257, 3, 1, H);
    b.Entry(258, 3, 1, 8);
    b.Entry(259, 3, 1, 1);
    b.Entry(262, 3, 1, Palette ? 3 : 1);
    b.Entry(270, 2, 16, text);
    b.Entry(273, 4, 1, pixels);
    b.Entry(278, 3, 1, H);
    b.Entry(279, 4, 1, W * H);
    b.Entry(320, 3, 3 * 256, map);
    b.U32(0);
    for (int i = 0; i < W * H; ++i) b.U8(uint8_t(i % 4));
    for (char c : std::string("fifteen letters")) b.U8(uint8_t(c));
    b.U8(0);
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 256; ++i) b.U16(uint16_t(i == 1 && c == 0 ? 0xFFFF : i == 2 && c == 2 ? 0xFFFF : 0));
    return b.Bytes;
  };
  const std::vector<uint8_t> Whole = Page(true);
  TLoaded W;
  LoadBytes(Whole, W);
  ASSERT_TRUE(W.Ok) << W.Reason;
  EXPECT_TRUE(W.Warnings.empty()) << W.Warnings.front();
  EXPECT_EQ(W.Bitmap.GetPixelRGB(1, 0).r, 255);
  const size_t MapAt = Whole.size() - 3 * 256 * 2;
  for (const size_t Keep : {MapAt, MapAt + 700}) {
    SCOPED_TRACE(Keep);
    TLoaded L;
    LoadBytes(std::vector<uint8_t>(Whole.begin(), Whole.begin() + long(Keep)), L);
    EXPECT_FALSE(L.Ok);
    EXPECT_NE(L.Reason.find("TIFF: the colour map (1536 bytes at offset " + std::to_string(MapAt) +
                            ") lies past the end of the " + std::to_string(Keep) + "-byte file"),
              std::string::npos)
        << L.Reason;
  }
  // A grey page with the same tags: its colour map is no part of its
  // picture, so values past the end only warn.
  std::vector<uint8_t> Grey = Page(false);
  Grey.resize(Grey.size() - 3 * 256 * 2 - 8);
  TLoaded T;
  LoadBytes(Grey, T);
  ASSERT_TRUE(T.Ok) << T.Reason;
  EXPECT_NE(T.EndWarning().find("TIFF: the value of tag 270 (16 bytes at offset"), std::string::npos)
      << T.EndWarning();
}

// The file of the bug report: an LZW page cut at half (its rows from 126 on
// were black with no word).
TEST(TiffCut, ReportedFiles) {
  TLoaded Lzw;
  LoadBytes(lmrtest::ReadFileBytes(lmrtest::FixturePath("tiff/fcut-t-lzw.tif")), Lzw);
  ASSERT_TRUE(Lzw.Ok) << Lzw.Reason;
  EXPECT_NE(Lzw.EndWarning().find("TIFF: the file ends inside the data of strip 0: 119682 of its 239629 bytes"),
            std::string::npos)
      << Lzw.EndWarning();
}

// Compressed data that are damaged but decode in part: the page loads with
// a warning that names the coding and the strip, never as a whole picture
// in silence. Codes that stop before the last row are data that end early.
namespace {

// A grey page of one strip, W x H samples of Bits bits, its data as given.
std::vector<uint8_t> OneStripPage(uint16_t Compression, const std::vector<uint8_t>& Data, int W, int H, int Bits) {
  TTiffBuilder b;
  const uint16_t n = 8;
  const uint32_t at = 8 + 2 + n * 12 + 4;
  b.BeginIFD(n);
  b.Entry(256, 3, 1, W);
  b.Entry(257, 3, 1, H);
  b.Entry(258, 3, 1, Bits);
  b.Entry(259, 3, 1, Compression);
  b.Entry(262, 3, 1, 1);
  b.Entry(273, 4, 1, at);
  b.Entry(278, 3, 1, H);
  b.Entry(279, 4, 1, uint32_t(Data.size()));
  b.U32(0);
  for (uint8_t v : Data) b.U8(v);
  return b.Bytes;
}

}  // namespace

TEST(TiffCut, DamagedCompressedDataWarn) {
  const int W = 4, H = 2;
  auto Page = [](uint16_t Compression, const std::vector<uint8_t>& Data) {
    return OneStripPage(Compression, Data, W, H, 8);
  };
  // Eight grey bytes in zlib's coding; the sound stream, then one whose
  // checksum fails (its last byte changed).
  std::vector<uint8_t> Zip(64);
  uLongf ZipLen = Zip.size();
  const uint8_t Grey[W * H] = {10, 20, 30, 40, 50, 60, 70, 80};
  ASSERT_EQ(compress(Zip.data(), &ZipLen, Grey, sizeof Grey), Z_OK);
  Zip.resize(ZipLen);
  std::vector<uint8_t> BadSum = Zip;
  BadSum.back() ^= 0x5A;
  const struct {
    const char* Name;
    uint16_t Compression;
    std::vector<uint8_t> Data;
    const char* Warning;  // "" none
    bool Ended;           // of the kind "data ended early"
  } Rows[] = {
      {"sound deflate", 8, Zip, "", false},
      {"deflate checksum", 8, BadSum, "TIFF: corrupt Deflate data (incorrect data check) in the strip at row 0", false},
      // Clear, 'A', then code 300 of a table that ends at 258.
      {"lzw code beyond the table", 5, {0x80, 0x10, 0x65, 0x80},
       "TIFF: corrupt LZW data (a code beyond the table) in the strip at row 0", false},
      // Clear, 'A', EOI: one byte of eight.
      {"lzw ended", 5, {0x80, 0x10, 0x60, 0x20}, "TIFF: the data of the strip at row 0 end before its last row", true},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    TLoaded L;
    LoadBytes(Page(R.Compression, R.Data), L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    if (*R.Warning == 0) {
      EXPECT_TRUE(L.Warnings.empty()) << L.Warnings.front();
      EXPECT_EQ(L.Bitmap.GetPixelRGB(3, 1).r, 80);
      continue;
    }
    ASSERT_EQ(L.Warnings.size(), 1u);
    EXPECT_EQ(L.Warnings[0].rfind(R.Warning, 0), 0u) << L.Warnings[0];
    EXPECT_EQ(L.EndWarning().empty(), !R.Ended);
  }
}

// Fax data whose codes are damaged warn with what is wrong and in which row;
// fax data that end before the last row are short data.
TEST(TiffCut, DamagedFaxDataWarn) {
  const struct {
    const char* Name;
    uint16_t Compression;
    std::vector<uint8_t> Data;
    const char* Warning;  // "" none
    bool Ended;
  } Rows[] = {
      // Two-dimensional rows of 8 pixels: V0, V0.
      {"sound group 4", 4, {0xC0}, "", false},
      // V0, then VR1, whose change lies one past the width.
      {"group 4 past the width", 4, {0xB0},
       "TIFF: corrupt CCITT Group 4 data (row 2 of the strip: codes that reach past its width or back before a "
       "change, 8 pixels) in the strip at row 0",
       false},
      // V0, then nothing.
      {"group 4 ended", 4, {0x80}, "TIFF: the data of the strip at row 0 end before its last row", true},
      // One-dimensional rows: white 8 (10011), then white 2 (0111), black 3
      // (10) and an EOL inside the row.
      {"group 3 early end of line", 3, {0x9B, 0xC0, 0x02},
       "TIFF: corrupt CCITT Group 3 data (row 2 of the strip: an end of line before its width, 8 pixels) in the "
       "strip at row 0",
       false},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    TLoaded L;
    LoadBytes(OneStripPage(R.Compression, R.Data, 8, 2, 1), L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    if (*R.Warning == 0) {
      EXPECT_TRUE(L.Warnings.empty()) << L.Warnings.front();
      continue;
    }
    ASSERT_EQ(L.Warnings.size(), 1u);
    EXPECT_EQ(L.Warnings[0].rfind(R.Warning, 0), 0u) << L.Warnings[0];
    EXPECT_EQ(L.EndWarning().empty(), !R.Ended);
  }
}

// An RGB page whose bits per sample lie after its pixels, cut before them:
// refused with the cut named (their zeros once gave "0 bits per sample").
TEST(TiffCut, BitsPerSamplePastTheEndRefusesThePage) {
  const int W = 2, H = 2;
  TTiffBuilder b;
  const uint16_t n = 8;
  const uint32_t pixels = 8 + 2 + n * 12 + 4, bits = pixels + W * H * 3;
  b.BeginIFD(n);
  b.Entry(256, 3, 1, W);
  b.Entry(257, 3, 1, H);
  b.Entry(258, 3, 3, bits);
  b.Entry(259, 3, 1, 1);
  b.Entry(262, 3, 1, 2);
  b.Entry(273, 4, 1, pixels);
  b.Entry(277, 3, 1, 3);
  b.Entry(279, 4, 1, W * H * 3);
  b.U32(0);
  for (int i = 0; i < W * H * 3; ++i) b.U8(uint8_t(40 * i));
  for (int c = 0; c < 3; ++c) b.U16(8);
  TLoaded Whole;
  LoadBytes(b.Bytes, Whole);
  ASSERT_TRUE(Whole.Ok) << Whole.Reason;
  EXPECT_TRUE(Whole.Warnings.empty()) << Whole.Warnings.front();
  TLoaded Cut;
  LoadBytes(std::vector<uint8_t>(b.Bytes.begin(), b.Bytes.begin() + bits), Cut);
  EXPECT_FALSE(Cut.Ok);
  EXPECT_NE(Cut.Reason.find("TIFF: the bits per sample (6 bytes at offset " + std::to_string(bits) +
                            ") lie past the end of the " + std::to_string(bits) + "-byte file"),
            std::string::npos)
      << Cut.Reason;
}
