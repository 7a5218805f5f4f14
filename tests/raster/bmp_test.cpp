// BMP reader and writer, against PIL and ImageMagick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "codecs/raster/bmpfilt.h"
#include "record/ielimits.h"
#include "record/ioparams.h"
#include "rasterhelpers.h"

using namespace rastertest;
namespace fs = std::filesystem;

namespace {

struct TBmpLoad {
  TIEBitmap Bitmap;
  TIOParams Params;
  bool Ok = false;
  std::string Reason;                 // why the load failed
  std::vector<std::string> Warnings;  // lenient paths taken
};

// Loads as the front does (alpha kept when HandleTransparency).
void LoadBmp(const std::vector<uint8_t>& data, TBmpLoad& L, bool HandleTransparency = true, bool Native = false) {
  TIEMemStream s(data.data(), int64_t(data.size()));
  TSilentProgress pr;
  TIEMaskPtr mask;
  L.Params.NativePixelFormat = Native;
  ReadBmpStream(s, L.Bitmap, 0, L.Params, pr.Rec, false, false, mask, !HandleTransparency);
  if (mask) L.Bitmap.CopyFromTIEMask(*mask);
  L.Ok = !pr.Aborting;
  L.Reason = pr.Rec.Reason;
  L.Warnings = pr.Rec.Warnings;
}

// Whether one of the warnings holds Text.
bool Warned(const TBmpLoad& L, const std::string& Text) {
  for (const std::string& W : L.Warnings)
    if (W.find(Text) != std::string::npos) return true;
  return false;
}

// Our picture in the colours PIL gives: 1-bit images carry their two colours
// in ColorMap (the bitmap holds black/white bits).
TRgba AsColors(TBmpLoad& L) {
  TRgba p = FromBitmap(L.Bitmap);
  if (L.Bitmap.PixelFormat() == ie1g && L.Params.ColorMapCount() == 2) {
    const TRGB* cm = L.Params.ColorMap();
    const bool inverted = cm[0] == IECreateRGB(255, 255, 255) && cm[1] == IECreateRGB(0, 0, 0);
    for (int y = 0; y < p.H; ++y)
      for (int x = 0; x < p.W; ++x) {
        const bool bit = IEGetBit(L.Bitmap.GetScanLine(y), x);
        const TRGB c = cm[inverted ? !bit : bit];
        uint8_t* d = &p.Px[(size_t(y) * p.W + x) * 4];
        d[0] = c.r;
        d[1] = c.g;
        d[2] = c.b;
      }
  }
  return p;
}

std::vector<uint8_t> WriteBmp(TIEBitmap& B, TIOParams& P, bool SaveAlpha = false) {
  TMemoryStream s;
  TSilentProgress pr;
  WriteBmpStream(s, B, P, pr.Rec, SaveAlpha);
  EXPECT_FALSE(pr.Aborting);
  return s.Bytes();
}

void Picture(TIEBitmap& b, int w, int h, int colours) {
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int k = (x / 3 + y / 2) % colours;
      TRGB* p = reinterpret_cast<TRGB*>(b.GetScanLine(y));
      p[x] = IECreateRGB(uint8_t(k * 37), uint8_t(255 - k * 17), uint8_t(k * 91));
    }
}

std::vector<uint8_t> Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A BMP with a 40-byte header built by hand.
std::vector<uint8_t> HandBmp(int32_t w, int32_t h, int bits, uint32_t compression, const std::vector<uint8_t>& extra,
                             const std::vector<uint8_t>& pixels, uint32_t colorsUsed = 0) {
  std::vector<uint8_t> f = {'B', 'M'};
  const uint32_t off = 14 + 40 + uint32_t(extra.size());
  for (auto v : {Le32(off + uint32_t(pixels.size())), Le32(0), Le32(off)}) f.insert(f.end(), v.begin(), v.end());
  for (auto v : {Le32(40), Le32(uint32_t(w)), Le32(uint32_t(h))}) f.insert(f.end(), v.begin(), v.end());
  f.insert(f.end(), {1, 0, uint8_t(bits), uint8_t(bits >> 8)});
  for (auto v : {Le32(compression), Le32(uint32_t(pixels.size())), Le32(2835), Le32(2835), Le32(colorsUsed), Le32(0)})
    f.insert(f.end(), v.begin(), v.end());
  f.insert(f.end(), extra.begin(), extra.end());
  f.insert(f.end(), pixels.begin(), pixels.end());
  return f;
}

}  // namespace

TEST(BmpRead, SuiteAgainstReferences) {
  // Good files decode as the suite author's reference pictures (decoded by
  // PIL); 16-bit files keep their 5- or 6-bit values in the top bits, so they
  // differ from the scaled references by less than 8. Questionable and bad
  // files load or fail cleanly.
  std::ifstream manifest(lmrtest::CorpusPath("MANIFEST.tsv"));
  ASSERT_TRUE(manifest) << "corpus manifest";
  // Questionable files read exactly too: headers of 52 and 56 bytes hold
  // their bit-field masks themselves; alpha bit fields (compression 6) hold
  // four masks after the header (read as no masks before).
  const std::vector<std::string> exactQ = {"bmpsuite/q/rgb32h52.bmp", "bmpsuite/q/rgba32h56.bmp",
                                           "bmpsuite/q/rgba32abf.bmp"};
  std::vector<std::string> files, refs;
  std::string line;
  while (std::getline(manifest, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
    if (line.rfind("bmpsuite/g/", 0) != 0 && std::find(exactQ.begin(), exactQ.end(), cols[0]) == exactQ.end())
      continue;
    ASSERT_GE(cols.size(), 5u);
    files.push_back(lmrtest::CorpusPath(cols[0]));
    refs.push_back(lmrtest::CorpusPath(cols[4].substr(0, cols[4].find(' '))));
  }
  ASSERT_GE(files.size(), 29u);
  std::vector<std::string> all = refs;
  all.insert(all.end(), files.begin(), files.end());
  const auto ref = PilDecode(all);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    TBmpLoad L;
    LoadBmp(lmrtest::ReadFileBytes(files[i]), L);
    ASSERT_TRUE(L.Ok) << "good file failed";
    ASSERT_EQ(ref.count(refs[i]), 1u) << refs[i];
    // A reference drawn at another size (non-square pixels): PIL's decode of
    // the file itself.
    const TRgba& expect = ref.at(refs[i]).H == L.Bitmap.Height() ? ref.at(refs[i]) : ref.at(files[i]);
    const bool bits16 = L.Params.BitsPerSample == 5;
    EXPECT_TRUE(SamePicture(AsColors(L), expect, true, bits16 ? 7 : 0));
  }
  for (const char* folder : {"q", "b"})
    for (const auto& e : fs::directory_iterator(lmrtest::CorpusPath(std::string("bmpsuite/") + folder))) {
      if (e.path().extension() != ".bmp") continue;
      SCOPED_TRACE(e.path().string());
      TBmpLoad L;
      LoadBmp(lmrtest::ReadFileBytes(e.path().string()), L);
      if (L.Ok) {
        EXPECT_LE(int64_t(L.Bitmap.Width()) * L.Bitmap.Height(), int64_t(1) << 26);
      }
    }
}

TEST(BmpRead, ImageMagickVariants) {
  lmrtest::TempDir dir;
  const std::string src = dir.file("src.png");
  lmrtest::RunToolOk("convert", {"-size", "37x23", "plasma:fractal", "-seed", "1", src});
  const std::string alpha = dir.file("alpha.png");
  lmrtest::RunToolOk("convert", {"-size", "37x23", "gradient:red-blue", "(", "-size", "37x23", "gradient:", ")",
                                 "-compose", "CopyOpacity", "-composite", alpha});
  struct Variant {
    const char* name;
    std::vector<std::string> args;
  } variants[] = {
      {"bmp2", {src, "BMP2:" + dir.file("bmp2.bmp")}},
      {"bmp3", {src, "BMP3:" + dir.file("bmp3.bmp")}},
      {"pal8", {src, "-colors", "200", "-type", "Palette", "BMP3:" + dir.file("pal8.bmp")}},
      {"rle8", {src, "-colors", "60", "-type", "Palette", "-compress", "RLE", "BMP3:" + dir.file("rle8.bmp")}},
      {"pal4", {src, "-colors", "16", "-type", "Palette", "BMP3:" + dir.file("pal4.bmp")}},
      {"mono", {src, "-monochrome", "BMP3:" + dir.file("mono.bmp")}},
      {"rgb565", {src, "-define", "bmp:subtype=RGB565", "BMP:" + dir.file("rgb565.bmp")}},
      {"rgb555", {src, "-define", "bmp:subtype=RGB555", "BMP:" + dir.file("rgb555.bmp")}},
      {"alpha32", {alpha, "BMP:" + dir.file("alpha32.bmp")}},
  };
  std::vector<std::string> files;
  for (const auto& v : variants) {
    lmrtest::RunToolOk("convert", v.args);
    files.push_back(dir.file(std::string(v.name) + ".bmp"));
  }
  const auto pil = PilDecode(files);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    TBmpLoad L;
    LoadBmp(lmrtest::ReadFileBytes(f), L);
    ASSERT_TRUE(L.Ok);
    ASSERT_EQ(pil.count(f), 1u);
    const bool bits16 = f.find("rgb5") != std::string::npos;
    EXPECT_TRUE(SamePicture(AsColors(L), pil.at(f), true, bits16 ? 7 : 0));
  }
}

TEST(BmpRead, TopDownAndBottomUpAlphaAgree) {
  // The same 32-bit picture stored both ways, with varying alpha.
  const int w = 3, h = 4;
  std::vector<uint8_t> rows[4];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      rows[y].insert(rows[y].end(), {uint8_t(x * 50), uint8_t(y * 60), 9, uint8_t(x * 100 + y)});
  std::vector<uint8_t> bottomUp, topDown;
  for (int y = h - 1; y >= 0; --y) bottomUp.insert(bottomUp.end(), rows[y].begin(), rows[y].end());
  for (int y = 0; y < h; ++y) topDown.insert(topDown.end(), rows[y].begin(), rows[y].end());
  TBmpLoad A, B;
  LoadBmp(HandBmp(w, h, 32, 0, {}, bottomUp), A);
  LoadBmp(HandBmp(w, -h, 32, 0, {}, topDown), B);
  ASSERT_TRUE(A.Ok && B.Ok);
  ASSERT_TRUE(A.Bitmap.HasAlphaChannel());
  EXPECT_TRUE(SamePicture(FromBitmap(A.Bitmap), FromBitmap(B.Bitmap)));
  EXPECT_EQ(A.Bitmap.AlphaChannel()->GetScanLine(0)[2], 200);
  EXPECT_EQ(A.Params.DpiX(), 72);

  // Fourth bytes all 0 or all 255: no alpha channel.
  for (uint8_t v : {uint8_t(0), uint8_t(255)}) {
    std::vector<uint8_t> px(size_t(w) * h * 4, 77);
    for (size_t i = 3; i < px.size(); i += 4) px[i] = v;
    TBmpLoad L;
    LoadBmp(HandBmp(w, h, 32, 0, {}, px), L);
    EXPECT_TRUE(L.Ok);
    EXPECT_FALSE(L.Bitmap.HasAlphaChannel()) << "fourth bytes " << int(v);
  }
}

TEST(BmpRead, NarrowBitFieldsAndPalettes) {
  // 16-bit masks of 2 bits each (0x30, 0x0C, 0x03): the channels are the
  // mask bits moved to the top of the byte.
  std::vector<uint8_t> masks;
  for (uint32_t m : {0x30u, 0x0Cu, 0x03u}) {
    auto b = Le32(m);
    masks.insert(masks.end(), b.begin(), b.end());
  }
  TBmpLoad L;
  LoadBmp(HandBmp(2, 1, 16, 3, masks, {0x39, 0x00, 0x00, 0x00}), L);
  ASSERT_TRUE(L.Ok);
  EXPECT_EQ(L.Bitmap.GetPixelRGB(0, 0), IECreateRGB(0xC0, 0x80, 0x40));

  // 32-bit bit fields after a 40-byte header with the three colour masks
  // only (the pixel data starts right after them): the first pixel is not
  // an alpha mask, so the picture is opaque in its own colours.
  std::vector<uint8_t> rgbMasks;
  for (uint32_t m : {0x00FF0000u, 0x0000FF00u, 0x000000FFu}) {
    auto b = Le32(m);
    rgbMasks.insert(rgbMasks.end(), b.begin(), b.end());
  }
  TBmpLoad F;
  LoadBmp(HandBmp(2, 1, 32, 3, rgbMasks, {0x00, 0x00, 0xFF, 0x00, 0x30, 0x20, 0x10, 0x00}), F);
  ASSERT_TRUE(F.Ok);
  EXPECT_FALSE(F.Bitmap.HasAlphaChannel());
  EXPECT_EQ(F.Bitmap.GetPixelRGB(0, 0), IECreateRGB(255, 0, 0));
  EXPECT_EQ(F.Bitmap.GetPixelRGB(1, 0), IECreateRGB(0x10, 0x20, 0x30));

  // 32-bit fields of 10 bits: their top 8 bits (the low 8 bits were taken,
  // a picture of noise); a 2-bit field at the top of the byte, as the
  // 16-bit ones.
  std::vector<uint8_t> wideMasks;
  for (uint32_t m : {0x3FF00000u, 0x000FFC00u, 0x00000003u}) {
    auto b = Le32(m);
    wideMasks.insert(wideMasks.end(), b.begin(), b.end());
  }
  const auto wide = Le32((0x3FFu << 20) | (0x200u << 10) | 0x2u);
  TBmpLoad W;
  LoadBmp(HandBmp(1, 1, 32, 3, wideMasks, wide), W);
  ASSERT_TRUE(W.Ok) << W.Reason;
  EXPECT_EQ(W.Bitmap.GetPixelRGB(0, 0), IECreateRGB(255, 128, 128));

  // 1-bit white/black palette: bits inverted so that 1 is white.
  std::vector<uint8_t> pal = {255, 255, 255, 0, 0, 0, 0, 0};
  TBmpLoad M;
  LoadBmp(HandBmp(9, 1, 1, 0, pal, {0x80, 0x80, 0, 0}, 2), M);
  ASSERT_TRUE(M.Ok);
  EXPECT_EQ(M.Bitmap.PixelFormat(), ie1g);
  EXPECT_FALSE(IEGetBit(M.Bitmap.GetScanLine(0), 0));
  EXPECT_TRUE(IEGetBit(M.Bitmap.GetScanLine(0), 1));
  EXPECT_FALSE(IEGetBit(M.Bitmap.GetScanLine(0), 8)) << "the ninth column is kept";

  // Colours used 300 reads a 256-entry table; an index past a short table is
  // black, and said (stored, through the palette bitmap, and in RLE runs).
  std::vector<uint8_t> big(256 * 4, 0);
  big[4 * 5 + 2] = 99;
  TBmpLoad N;
  LoadBmp(HandBmp(2, 1, 8, 0, big, {5, 0, 0, 0}, 300), N);
  ASSERT_TRUE(N.Ok);
  EXPECT_EQ(N.Params.ColorMapCount(), 256);
  EXPECT_EQ(N.Bitmap.GetPixelRGB(0, 0), IECreateRGB(99, 0, 0));
  const std::string PastTable = "BMP: pixels use colour index 200, past the 1 colours of the table; they are shown black";
  for (const bool Native : {false, true}) {
    for (const uint32_t Compression : {0u, 1u}) {
      SCOPED_TRACE(std::to_string(Native) + " " + std::to_string(Compression));
      TBmpLoad S;
      const std::vector<uint8_t> Pixels =
          Compression == 0 ? std::vector<uint8_t>{0, 200, 0, 0} : std::vector<uint8_t>{1, 0, 1, 200, 0, 0, 0, 1};
      LoadBmp(HandBmp(2, 1, 8, Compression, {1, 2, 3, 0}, Pixels, 1), S, true, Native);
      ASSERT_TRUE(S.Ok);
      EXPECT_EQ(S.Bitmap.GetPixelRGB(1, 0), IECreateRGB(0, 0, 0));
      EXPECT_NE(std::find(S.Warnings.begin(), S.Warnings.end(), PastTable), S.Warnings.end())
          << (S.Warnings.empty() ? "no warning" : S.Warnings.front());
    }
  }
  TBmpLoad Within;
  LoadBmp(HandBmp(2, 1, 8, 0, {1, 2, 3, 0, 4, 5, 6, 0}, {0, 1, 0, 0}, 2), Within);
  ASSERT_TRUE(Within.Ok);
  EXPECT_TRUE(Within.Warnings.empty()) << Within.Warnings.front();
}

// A 1-bit picture stays one bit a pixel only for a black-and-white table;
// two other colours load in those colours, as PIL and ImageMagick show them.
TEST(BmpRead, OneBitPaletteOfTwoColours) {
  const std::string RedBlue = lmrtest::FixturePath("raster/bmp-1bit-red-blue-palette.bmp");
  const TRgba Pil = PilDecodeOne(RedBlue);
  struct TRow {
    const char* Why;
    bool Native;
    TIEPixelFormat Format;
  };
  for (const TRow& Row : {TRow{"24 bits", false, ie24RGB}, TRow{"native: a two-entry palette", true, ie8p}}) {
    SCOPED_TRACE(Row.Why);
    TBmpLoad L;
    LoadBmp(lmrtest::ReadFileBytes(RedBlue), L, true, Row.Native);
    ASSERT_TRUE(L.Ok) << L.Reason;
    EXPECT_EQ(L.Bitmap.PixelFormat(), Row.Format);
    EXPECT_TRUE(SamePicture(FromBitmap(L.Bitmap), Pil));
    if (Row.Native) {
      EXPECT_EQ(L.Bitmap.PaletteUsed(), 2);
    }
  }
  // Black and white in either order keep the 1-bit picture.
  for (const std::vector<uint8_t>& Table :
       {std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}, std::vector<uint8_t>{255, 255, 255, 0, 0, 0, 0, 0}}) {
    SCOPED_TRACE(int(Table[0]));
    TBmpLoad L;
    LoadBmp(HandBmp(9, 1, 1, 0, Table, {0x80, 0x80, 0, 0}, Table.size() / 4), L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    EXPECT_EQ(L.Bitmap.PixelFormat(), ie1g);
  }
}

TEST(BmpRead, RleDeltaAndEndOfBitmap) {
  // 4x3 RLE8, bottom row first: "1 1 1 1"; next row: one 2, a delta of one
  // column from the middle of the row, one 2; end of bitmap. The rest stays
  // as allocated (index 0).
  std::vector<uint8_t> pal(3 * 4, 0);
  pal[4 * 1 + 2] = 100;
  pal[4 * 2 + 1] = 200;
  const std::vector<uint8_t> rle = {4, 1, 0, 0, 1, 2, 0, 2, 1, 0, 1, 2, 0, 1};
  TBmpLoad L;
  LoadBmp(HandBmp(4, 3, 8, 1, pal, rle, 3), L, true, true);
  ASSERT_TRUE(L.Ok);
  ASSERT_EQ(L.Bitmap.PixelFormat(), ie8p);
  const uint8_t* bottom = L.Bitmap.GetScanLine(2);
  const uint8_t* middle = L.Bitmap.GetScanLine(1);
  EXPECT_EQ(std::vector<uint8_t>(bottom, bottom + 4), (std::vector<uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(std::vector<uint8_t>(middle, middle + 4), (std::vector<uint8_t>{2, 0, 2, 0}));
  const uint8_t* top = L.Bitmap.GetScanLine(0);
  EXPECT_EQ(std::vector<uint8_t>(top, top + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(L.Params.BMP_Compression, ioBMP_RLE);
  // The file leaves 6 of its 12 pixels undefined (one by the delta, five by
  // the early end of bitmap): a warning says so.
  EXPECT_TRUE(Warned(L, "the RLE codes skip 6 of the 12 pixels")) << (L.Warnings.empty() ? "" : L.Warnings[0]);

  // Every pixel coded: no such warning.
  TBmpLoad Full;
  LoadBmp(HandBmp(4, 1, 8, 1, pal, {4, 1, 0, 1}, 3), Full, true, true);
  ASSERT_TRUE(Full.Ok);
  EXPECT_TRUE(Full.Warnings.empty()) << Full.Warnings[0];
}

// A bare device-independent bitmap (the clipboard's format, saved as .dib):
// an info header of a known size with no "BM" file header in front reads
// as the same file with one. 32-bit bit fields after a 40-byte header hold
// three masks; without the file header's pixel offset a fourth was read
// from the first pixel (the picture one pixel to the left, a false "pixel
// data end" warning).
TEST(BmpRead, BareInfoHeaderReadsAsTheBitmap) {
  std::vector<uint8_t> pal(3 * 4, 0);
  pal[4 * 1 + 2] = 100;
  std::vector<uint8_t> masks;
  for (uint32_t m : {0x00FF0000u, 0x0000FF00u, 0x000000FFu}) {
    const auto b = Le32(m);
    masks.insert(masks.end(), b.begin(), b.end());
  }
  std::vector<uint8_t> px32(5 * 3 * 4);
  for (size_t i = 0; i < px32.size(); ++i) px32[i] = uint8_t(i * 7 + 1);
  const struct {
    const char* Why;
    std::vector<uint8_t> File;
  } rows[] = {{"8-bit palette", HandBmp(4, 2, 8, 0, pal, {1, 0, 1, 0, 0, 1, 0, 1}, 3)},
              {"32-bit bit fields, three masks", HandBmp(5, 3, 32, 3, masks, px32)}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Why);
    TBmpLoad WithHeader, Bare;
    LoadBmp(r.File, WithHeader);
    LoadBmp(std::vector<uint8_t>(r.File.begin() + 14, r.File.end()), Bare);
    ASSERT_TRUE(WithHeader.Ok) << WithHeader.Reason;
    ASSERT_TRUE(Bare.Ok) << Bare.Reason;
    EXPECT_TRUE(Bare.Warnings.empty()) << Bare.Warnings[0];
    EXPECT_TRUE(SamePicture(FromBitmap(Bare.Bitmap), FromBitmap(WithHeader.Bitmap)));
  }
  const std::string Dib = lmrtest::FixturePath("raster/bitfields-3masks.dib");
  TBmpLoad Made;
  LoadBmp(lmrtest::ReadFileBytes(Dib), Made);
  ASSERT_TRUE(Made.Ok) << Made.Reason;
  EXPECT_TRUE(Made.Warnings.empty()) << Made.Warnings[0];
  EXPECT_TRUE(SamePicture(FromBitmap(Made.Bitmap), PilDecodeOne(Dib)));
  // Anything else that lacks "BM" is still no bitmap.
  TBmpLoad Junk;
  LoadBmp(std::vector<uint8_t>(64, 0x33), Junk);
  EXPECT_FALSE(Junk.Ok);
  EXPECT_NE(Junk.Reason.find("not \"BM\""), std::string::npos) << Junk.Reason;
}

TEST(BmpRead, BrokenInputFailsWithItsReason) {
  const auto good = HandBmp(4, 2, 24, 0, {}, std::vector<uint8_t>(24, 7));
  auto cut = good;
  cut.resize(cut.size() - 10);
  auto shortHeader = good;  // an info header size that holds no layout
  shortHeader[14] = 8;
  auto inserted = good;  // bytes added inside the pixel data: the rows shift
  inserted.insert(inserted.begin() + 60, 16, 0x55);
  // A 1-bit image whose header counts 65538 colours; its table holds two.
  const std::vector<uint8_t> blackWhite = {0, 0, 0, 0, 255, 255, 255, 0};
  const auto hugePalette = HandBmp(4, 2, 1, 0, blackWhite, std::vector<uint8_t>(8, 0x50), 65538);
  struct Case {
    const char* why;
    std::vector<uint8_t> data;
    bool loads;
    const char* reason;  // the failure's reason, or for a load the warning expected (null: none)
  } cases[] = {
      {"empty", {}, false, "inside the 14-byte file header"},
      {"not BM", {'X', 'Y', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0}, false, "not a bitmap file"},
      {"file header only", std::vector<uint8_t>(good.begin(), good.begin() + 14), false, "before the info header"},
      {"header larger than the file", std::vector<uint8_t>(good.begin(), good.begin() + 30), false,
       "info header of 40 bytes is longer than the 16 bytes left"},
      {"info header of 8 bytes", shortHeader, false, "info header size 8 is not valid"},
      {"huge image, no data", HandBmp(60000, 60000, 24, 0, {}, {}), false,
       "BMP: header claims 60000 x 60000 pixels (10.1 GB) from 0 bytes"},
      {"side beyond the limits", HandBmp(2000000, 1, 24, 0, {}, std::vector<uint8_t>(64)), false,
       "exceeds the largest side"},
      {"negative width", HandBmp(-5, 2, 24, 0, {}, std::vector<uint8_t>(24)), false, "width -5 is negative"},
      {"height INT_MIN", HandBmp(5, INT32_MIN, 24, 0, {}, {}), false, "height -2147483648 is not valid"},
      {"unknown bit count", HandBmp(4, 2, 30000, 0, {}, std::vector<uint8_t>(24)), false,
       "bit count 30000 is not supported"},
      {"JPEG compression", HandBmp(4, 2, 8, 4, {}, std::vector<uint8_t>(24)), false, "compression 4 (embedded JPEG"},
      {"unknown compression", HandBmp(4, 2, 24, 7, {}, std::vector<uint8_t>(24)), false,
       "compression 7 is not supported"},
      {"RLE8 code on a 4-bit image", HandBmp(4, 2, 4, 1, {}, std::vector<uint8_t>(24)), false,
       "compression 1 (RLE8) is not supported for a 4-bit image"},
      {"RLE code on a 24-bit image (once read as raw rows)", HandBmp(4, 2, 24, 2, {}, std::vector<uint8_t>(24)),
       false, "compression 2 (RLE4) is not supported for a 24-bit image"},
      // Lenient paths: what is there loads, with a warning.
      {"truncated pixel data", cut, true, "the pixel data end in stored row 2 of 2"},
      {"truncated RLE data", HandBmp(8, 8, 8, 1, {}, {5, 1, 0}), true, "the RLE data end in stored row 1 of 8"},
      {"RLE run past the edge", HandBmp(4, 1, 8, 1, {}, {6, 1, 0, 1}), true, "past the right edge"},
      {"zero width", HandBmp(0, 2, 24, 0, {}, {}), true, "nothing to decode"},
      {"bytes inserted", inserted, true, "the file is 94 bytes, its header says 78"},
      {"palette of 65538 entries", hugePalette, true, "palette of 65538 entries, at most 256 are used"},
      {"a good file", good, true, nullptr},
  };
  for (const Case& c : cases) {
    TBmpLoad L;
    LoadBmp(c.data, L);
    EXPECT_EQ(L.Ok, c.loads) << c.why << ": " << L.Reason;
    if (!c.loads) {
      EXPECT_NE(L.Reason.find(c.reason), std::string::npos) << c.why << ": " << L.Reason;
    } else if (c.reason != nullptr) {
      EXPECT_TRUE(Warned(L, c.reason)) << c.why << ": " << (L.Warnings.empty() ? "" : L.Warnings[0]);
    } else {
      EXPECT_TRUE(L.Warnings.empty()) << c.why << ": " << L.Warnings[0];
    }
  }
  // Truncated pixel data keep the rows that are there.
  TBmpLoad T;
  LoadBmp(cut, T);
  EXPECT_EQ(T.Bitmap.GetPixelRGB(0, 1), IECreateRGB(7, 7, 7)) << "the bottom row is complete";
}

TEST(BmpRead, SuiteFilesRefusedWithTheirReason) {
  // Files of the suite that this reader cannot or must not decode; each says
  // why (before, some of them loaded as noise).
  const struct {
    const char* file;
    const char* reason;
  } rows[] = {
      {"b/badbitcount.bmp", "bit count 30000 is not supported"},
      {"b/badwidth.bmp", "width -127 is negative"},
      {"b/reallybig.bmp", "3000000 x 2000000 exceeds the largest side"},
      {"q/pal1huffmsb.bmp", "compression 3 (bit fields, or OS/2 Huffman) is not supported for a 1-bit image"},
      {"q/pal2.bmp", "bit count 2 is not supported"},
      {"q/rgb24jpeg.bmp", "compression 4 (embedded JPEG"},
      {"q/rgb24png.bmp", "compression 5 (embedded PNG)"},
      {"q/rgb24rle24.bmp", "OS/2 RLE24) is not supported"},
      {"q/rgba64.bmp", "bit count 64 is not supported"},
  };
  for (const auto& r : rows) {
    TBmpLoad L;
    const auto data = lmrtest::ReadFileBytes(lmrtest::CorpusPath(std::string("bmpsuite/") + r.file));
    ASSERT_FALSE(data.empty()) << r.file;
    LoadBmp(data, L);
    EXPECT_FALSE(L.Ok) << r.file;
    EXPECT_NE(L.Reason.find(r.reason), std::string::npos) << r.file << ": " << L.Reason;
  }
  TBmpLoad S;
  LoadBmp(lmrtest::ReadFileBytes(lmrtest::CorpusPath("bmpsuite/b/shortfile.bmp")), S);
  EXPECT_TRUE(S.Ok);
  EXPECT_TRUE(Warned(S, "the pixel data end in stored row 14 of 64"));
}

TEST(BmpRead, LimitsCountTheBitmapThatIsFilled) {
  // A 4-bit image holds a sixth of the bytes of its 24-bit bitmap: the data
  // are checked against the stored size, the memory against the bitmap's.
  struct TGuard {
    TIELimits Saved = IELimits();
    ~TGuard() { IELimits() = Saved; }
  } guard;
  IELimits().MaxPixelBytes = 1 << 20;
  const auto file = HandBmp(1000, 1000, 4, 0, std::vector<uint8_t>(64), std::vector<uint8_t>(500000, 0x12), 16);
  TBmpLoad rgb;
  LoadBmp(file, rgb);
  EXPECT_FALSE(rgb.Ok);
  EXPECT_NE(rgb.Reason.find("needs 2.9 MB, more than the limit of 1.0 MB"), std::string::npos) << rgb.Reason;
  TBmpLoad native;
  LoadBmp(file, native, true, true);
  EXPECT_TRUE(native.Ok) << native.Reason;
  EXPECT_EQ(native.Bitmap.PixelFormat(), ie8p);
}

TEST(BmpWrite, EveryDepthDecodesWithPil) {
  lmrtest::TempDir dir;
  struct Case {
    const char* name;
    int bps, spp;
    TIOBMPVersion version;
    TIOBMPCompression compression;
    int colours;
  } cases[] = {
      {"rgb24", 8, 3, ioBMP_BM3, ioBMP_UNCOMPRESSED, 1000},
      {"pal8", 8, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, 200},
      {"rle8", 8, 1, ioBMP_V5, ioBMP_RLE, 120},
      {"pal4", 4, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, 16},
      {"rle4", 4, 1, ioBMP_BM3, ioBMP_RLE, 11},
      {"os2", 8, 1, ioBMP_BMOS2V1, ioBMP_RLE, 50},
      {"os2v2", 4, 1, ioBMP_BMOS2V2, ioBMP_UNCOMPRESSED, 9},
      {"two", 1, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, 2},
  };
  std::vector<std::string> files;
  std::vector<TRgba> expected;
  for (const Case& c : cases) {
    TIEBitmap b;
    Picture(b, 35, 13, c.colours);
    TIOParams p;
    p.BitsPerSample = c.bps;
    p.SamplesPerPixel = c.spp;
    p.BMP_Version = c.version;
    p.BMP_Compression = c.compression;
    p.SetDpiX(72);
    p.SetDpiY(96);
    const auto data = WriteBmp(b, p);
    files.push_back(dir.file(std::string(c.name) + ".bmp"));
    lmrtest::WriteFileBytes(files.back(), data);
    // Pictures of few enough colours survive exactly.
    expected.push_back(FromBitmap(b));
    TBmpLoad back;
    LoadBmp(data, back);
    ASSERT_TRUE(back.Ok) << c.name;
    EXPECT_TRUE(SamePicture(AsColors(back), expected.back())) << c.name << ": our reader";
    const TIOBMPVersion readAs =
        c.version == ioBMP_BMOS2V1 || c.version == ioBMP_BMOS2V2 ? c.version : ioBMP_BM3;  // 40 bytes otherwise
    EXPECT_EQ(back.Params.BMP_Version, readAs) << c.name;
    if (c.version != ioBMP_BMOS2V1) {
      EXPECT_EQ(back.Params.DpiX(), 72) << c.name;
    }
  }
  const auto pil = PilDecode(files);
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(pil.count(files[i]), 1u) << files[i];
    EXPECT_TRUE(SamePicture(pil.at(files[i]), expected[i])) << files[i];
  }
}

TEST(BmpWrite, AlphaWrittenOrBlendedOntoWhite) {
  TIEBitmap b;
  Picture(b, 5, 4, 3);
  TIEBitmap* a = b.AlphaChannel();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) a->GetScanLine(y)[x] = uint8_t(x * 60);
  TIOParams p;
  // With transparency: 32 bits, alpha kept.
  TBmpLoad with;
  LoadBmp(WriteBmp(b, p, true), with);
  ASSERT_TRUE(with.Ok);
  ASSERT_TRUE(with.Bitmap.HasAlphaChannel());
  EXPECT_EQ(with.Bitmap.AlphaChannel()->GetScanLine(3)[4], 240);
  // Without: 24 bits blended onto white, and the caller's bitmap keeps its alpha.
  const auto data = WriteBmp(b, p, false);
  TBmpLoad without;
  LoadBmp(data, without);
  EXPECT_EQ(data[28], 24);
  EXPECT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(without.Bitmap.GetPixelRGB(0, 0), IECreateRGB(255, 255, 255)) << "alpha 0 shows the white";
}

TEST(BmpWrite, RleRowCoding) {
  struct Case {
    bool rle4;
    std::vector<uint8_t> in, out;
  } cases[] = {
      {false, {5, 7}, {1, 5, 1, 7, 0, 0}},
      {true, {5, 7}, {2, 0x57, 0, 0}},
      {false, {1, 2, 3}, {0, 3, 1, 2, 3, 0, 0, 0}},
      {true, {1, 2, 3}, {0, 3, 0x12, 0x30, 0, 0}},
      {false, std::vector<uint8_t>(300, 9), {0xFF, 9, 0x2D, 9, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(c.in.size() * 10 + 16);
    const int n = c.rle4 ? EncodeBmpRle4Row(c.in.data(), int(c.in.size()), buf.data())
                         : EncodeBmpRle8Row(c.in.data(), int(c.in.size()), buf.data());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), c.out);
  }
}

TEST(BmpWrite, ShortWriteSetsTheAbortFlag) {
  // A stream that takes only 20 bytes.
  struct TShortStream : TMemoryStream {
    int64_t Write(const void* Buffer, int64_t Count) override {
      const int64_t room = std::max<int64_t>(0, 20 - Position());
      return TMemoryStream::Write(Buffer, std::min(Count, room));
    }
  } s;
  TIEBitmap b;
  Picture(b, 10, 10, 5);
  TIOParams p;
  TSilentProgress pr;
  WriteBmpStream(s, b, p, pr.Rec, false);
  EXPECT_TRUE(pr.Aborting);
}

TEST(BmpRead, TruncationsAndMutationsNeverCrash) {
  // Prefixes and random byte changes of every file of the BMP suite (good,
  // questionable and bad), most of all of files of every layout (palette,
  // RLE4, RLE8, bit fields, 32-bit alpha, OS/2): each read loads or fails
  // cleanly, within the sanitizers, without hanging or large allocations.
  const std::vector<std::string> main = {"g/pal4rle.bmp",   "g/pal8rle.bmp",   "g/rgb16-565.bmp",
                                         "g/pal8os2.bmp",   "q/rgba32-1.bmp",  "g/pal1.bmp"};
  std::vector<std::pair<std::vector<uint8_t>, int>> seeds;
  for (const auto& f : main) {
    auto d = lmrtest::ReadFileBytes(lmrtest::CorpusPath("bmpsuite/" + f));
    ASSERT_FALSE(d.empty()) << f;
    seeds.push_back({std::move(d), 400});
  }
  for (const char* folder : {"g", "q", "b"})
    for (const auto& e : fs::directory_iterator(lmrtest::CorpusPath(std::string("bmpsuite/") + folder)))
      if (e.path().extension() == ".bmp" && e.file_size() > 0)
        seeds.push_back({lmrtest::ReadFileBytes(e.path().string()), 40});
  TRandom rnd(17);
  for (const auto& [seed, mutations] : seeds) {
    for (size_t len = 0; len < seed.size(); len += 1 + len / 16) {
      TBmpLoad L;
      LoadBmp(std::vector<uint8_t>(seed.begin(), seed.begin() + len), L);
    }
    for (int i = 0; i < mutations; ++i) {
      auto m = seed;
      for (int k = 0; k < 1 + int(rnd.Next() % 4); ++k)
        m[rnd.Next() % std::min<size_t>(m.size(), 200)] = uint8_t(rnd.Next());
      TBmpLoad L;
      LoadBmp(m, L, true, (i & 1) != 0);
      if (L.Ok) {
        EXPECT_LE(int64_t(L.Bitmap.Width()) * L.Bitmap.Height(), int64_t(1) << 24);
      }
    }
  }
}
