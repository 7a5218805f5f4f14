// Strips and tiles whose compressed data end before their last row: the
// missing rows decode to zero bytes, and the page must be exactly the page of
// a file that spells those zero rows out. Covers the conversions where a zero
// row is not a black row (WhiteIsZero, a colour map whose entry 0 is not
// black, alpha masks), packed 1-, 2- and 4-bit indices, tiles cut at the page
// edges, PackBits and Deflate.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "tiffhelpers.h"

using namespace tifftest;

namespace {

struct TRowsCase {
  const char* Name;
  int Photometric, Bits, Spp, Extra;  // Extra: ExtraSamples value, -1 none
  int Compression;                    // 32773 PackBits, 8 Deflate
  int Predictor;
  bool Tiled;
  int W, H, Rps;  // Rps: rows per strip, or the tile side
};

// One out-of-line-capable IFD entry.
struct TEntry {
  uint16_t Tag, Type;
  std::vector<uint32_t> Values;
};

// Lays out a little-endian classic TIFF: header, IFD, the out-of-line arrays,
// then the chunks. The offsets tag (273 or 324) gets the chunk positions.
std::vector<uint8_t> Layout(std::vector<TEntry> Entries, uint16_t OffsetsTag, uint16_t CountsTag,
                            const std::vector<std::vector<uint8_t>>& Chunks) {
  std::vector<uint32_t> counts;
  for (const auto& c : Chunks) counts.push_back((uint32_t)c.size());
  Entries.push_back({OffsetsTag, 4, std::vector<uint32_t>(Chunks.size(), 0)});
  Entries.push_back({CountsTag, 4, counts});
  std::sort(Entries.begin(), Entries.end(), [](const TEntry& a, const TEntry& b) { return a.Tag < b.Tag; });
  auto width = [](const TEntry& e) { return e.Type == 3 ? 2u : 4u; };
  uint32_t ifdEnd = 8 + 2 + (uint32_t)Entries.size() * 12 + 4;
  uint32_t extra = ifdEnd;
  std::vector<uint32_t> at(Entries.size(), 0);
  for (size_t i = 0; i < Entries.size(); ++i) {
    uint32_t bytes = width(Entries[i]) * (uint32_t)Entries[i].Values.size();
    if (bytes > 4) {
      at[i] = extra;
      extra += (bytes + 1) & ~1u;
    }
  }
  uint32_t pos = extra;
  for (size_t i = 0; i < Entries.size(); ++i)
    if (Entries[i].Tag == OffsetsTag)
      for (size_t k = 0; k < Chunks.size(); ++k) {
        Entries[i].Values[k] = pos;
        pos += (uint32_t)Chunks[k].size();
      }
  TTiffBuilder b;
  b.BeginIFD((uint16_t)Entries.size());
  for (size_t i = 0; i < Entries.size(); ++i) {
    const TEntry& e = Entries[i];
    b.U16(e.Tag);
    b.U16(e.Type);
    b.U32((uint32_t)e.Values.size());
    if (at[i] != 0) {
      b.U32(at[i]);
    } else {
      uint32_t used = 0;
      for (uint32_t v : e.Values) {
        if (e.Type == 3) b.U16((uint16_t)v);
        else b.U32(v);
        used += width(e);
      }
      for (; used < 4; ++used) b.U8(0);
    }
  }
  b.U32(0);
  for (size_t i = 0; i < Entries.size(); ++i) {
    if (at[i] == 0) continue;
    for (uint32_t v : Entries[i].Values)
      if (Entries[i].Type == 3) b.U16((uint16_t)v);
      else b.U32(v);
    if (b.Bytes.size() & 1) b.U8(0);
  }
  for (const auto& c : Chunks) b.Bytes.insert(b.Bytes.end(), c.begin(), c.end());
  return b.Bytes;
}

// PackBits of rows of RowLen bytes, each row coded on its own (no run
// crosses a row's end, as the format asks).
std::vector<uint8_t> PackBits(const std::vector<uint8_t>& Raw, size_t RowLen) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < Raw.size();) {
    size_t n = std::min<size_t>({128, Raw.size() - i, RowLen - i % RowLen});
    // Runs of equal bytes as repeat runs, the rest as literals.
    size_t same = 1;
    while (same < n && Raw[i + same] == Raw[i]) ++same;
    if (same >= 3) {
      out.push_back((uint8_t)(int8_t)(1 - (int)same));
      out.push_back(Raw[i]);
      i += same;
      continue;
    }
    size_t lit = 1;
    while (lit < n && !(lit + 2 < n && Raw[i + lit] == Raw[i + lit + 1] && Raw[i + lit] == Raw[i + lit + 2])) ++lit;
    out.push_back((uint8_t)(lit - 1));
    out.insert(out.end(), Raw.begin() + (long)i, Raw.begin() + (long)(i + lit));
    i += lit;
  }
  return out;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& Raw) {
  uLongf n = compressBound((uLong)Raw.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress2(out.data(), &n, Raw.data(), (uLong)Raw.size(), 6), Z_OK);
  out.resize(n);
  return out;
}

// Both files of a case: rows kept in every chunk (a different number in each,
// none in some), the rest either left out of the data or spelled as zeros.
void MakeFiles(const TRowsCase& c, std::vector<uint8_t>& Cut, std::vector<uint8_t>& Full) {
  std::mt19937 rng((uint32_t)(c.W * 131 + c.H * 7 + c.Bits + c.Photometric * 1000 + c.Compression));
  const int chunkW = c.Tiled ? c.Rps : c.W;
  const int64_t rowLen = ((int64_t)chunkW * c.Spp * c.Bits + 7) / 8;
  int chunks, chunkRows;
  if (c.Tiled) {
    chunks = ((c.W + c.Rps - 1) / c.Rps) * ((c.H + c.Rps - 1) / c.Rps);
    chunkRows = c.Rps;
  } else {
    chunks = (c.H + c.Rps - 1) / c.Rps;
    chunkRows = c.Rps;
  }
  std::vector<std::vector<uint8_t>> cut, full;
  for (int k = 0; k < chunks; ++k) {
    const int rows = c.Tiled ? chunkRows : std::min(chunkRows, c.H - k * c.Rps);
    const int kept = k % 3 == 2 ? 0 : (int)(rng() % (unsigned)rows);
    std::vector<uint8_t> raw((size_t)(rowLen * rows), 0);
    for (int64_t i = 0; i < rowLen * kept; ++i) raw[(size_t)i] = (uint8_t)rng();
    std::vector<uint8_t> head(raw.begin(), raw.begin() + rowLen * kept);
    if (c.Compression == 32773) {
      std::vector<uint8_t> p = PackBits(head, (size_t)rowLen);
      if (p.empty()) p.push_back(0x80);  // a no-op code: the data are used up at once
      cut.push_back(p);
      full.push_back(PackBits(raw, (size_t)rowLen));
    } else {
      cut.push_back(Deflate(head));
      full.push_back(Deflate(raw));
    }
  }
  std::vector<TEntry> e = {
      {256, 4, {(uint32_t)c.W}},
      {257, 4, {(uint32_t)c.H}},
      {258, 3, std::vector<uint32_t>((size_t)c.Spp, (uint32_t)c.Bits)},
      {259, 3, {(uint32_t)c.Compression}},
      {262, 3, {(uint32_t)c.Photometric}},
      {277, 3, {(uint32_t)c.Spp}},
  };
  if (c.Predictor > 1) e.push_back({317, 3, {(uint32_t)c.Predictor}});
  if (c.Extra >= 0) e.push_back({338, 3, {(uint32_t)c.Extra}});
  if (c.Tiled) {
    e.push_back({322, 4, {(uint32_t)c.Rps}});
    e.push_back({323, 4, {(uint32_t)c.Rps}});
  } else {
    e.push_back({278, 4, {(uint32_t)c.Rps}});
  }
  if (c.Photometric == 3) {
    // Entry 0 is a light colour, so a zero index is no black pixel.
    const int n = 1 << c.Bits;
    std::vector<uint32_t> map((size_t)n * 3);
    for (int i = 0; i < n; ++i) {
      map[(size_t)i] = (uint32_t)((200 + i * 37) % 256) * 257;
      map[(size_t)(n + i)] = (uint32_t)((120 + i * 91) % 256) * 257;
      map[(size_t)(2 * n + i)] = (uint32_t)((60 + i * 53) % 256) * 257;
    }
    e.push_back({320, 3, map});
  }
  const uint16_t offTag = c.Tiled ? 324 : 273, cntTag = c.Tiled ? 325 : 279;
  Cut = Layout(e, offTag, cntTag, cut);
  Full = Layout(e, offTag, cntTag, full);
}

class TiffMissingRows : public testing::TestWithParam<TRowsCase> {};

TEST_P(TiffMissingRows, DecodeAsTheSpelledOutZeroRows) {
  const TRowsCase c = GetParam();
  std::vector<uint8_t> cut, full;
  MakeFiles(c, cut, full);
  for (bool native : {false, true}) {
    TLoaded a, b;
    LoadBytes(cut, a, 0, native);
    LoadBytes(full, b, 0, native);
    ASSERT_TRUE(b.Ok) << c.Name;
    ASSERT_TRUE(a.Ok) << c.Name;
    ASSERT_EQ(a.Bitmap.Width(), c.W);
    ASSERT_EQ(a.Bitmap.Height(), c.H);
    ASSERT_EQ(a.Bitmap.PixelFormat(), b.Bitmap.PixelFormat());
    const size_t bytes = (size_t)(((int64_t)c.W * a.Bitmap.BitCount() + 7) / 8);
    for (int y = 0; y < c.H; ++y)
      ASSERT_EQ(0, std::memcmp(a.Bitmap.GetScanLine(y), b.Bitmap.GetScanLine(y), bytes))
          << c.Name << " native " << native << " row " << y;
    ASSERT_EQ(a.Mask != nullptr, b.Mask != nullptr) << c.Name;
    if (a.Mask) {
      ASSERT_EQ(a.Mask->Width(), b.Mask->Width());
      ASSERT_EQ(a.Mask->Height(), b.Mask->Height());
      for (int y = 0; y < a.Mask->Height(); ++y)
        ASSERT_EQ(0, std::memcmp(a.Mask->GetScanLine(y), b.Mask->GetScanLine(y), (size_t)a.Mask->RowLen()))
            << c.Name << " mask row " << y;
    }
  }
}

// A page that leaves out PhotometricInterpretation reads as grey below
// three samples of more than a bit and as RGB from three, as libtiff reads
// it: each page equals the page that says so (a 32-bit float grey page of
// a scientific camera was refused as "RGB with 1 sample").
TEST(TiffPhotometric, UnsaidFollowsTheSamples) {
  struct TCase {
    const char* Name;
    uint32_t Bits, Spp, SampleFormat, Said;
  };
  const TCase Cases[] = {{"8-bit grey", 8, 1, 1, 1}, {"16-bit grey", 16, 1, 1, 1}, {"32-bit float grey", 32, 1, 3, 1},
                         {"8-bit RGB", 8, 3, 1, 2}};
  for (const TCase& c : Cases) {
    SCOPED_TRACE(c.Name);
    const uint32_t W = 5, H = 3;
    std::vector<uint8_t> raw(size_t(W) * H * c.Spp * c.Bits / 8);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 37 + 11);
    if (c.SampleFormat == 3)  // floats from 0 to 1
      for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
        const float v = float(i) / float(raw.size());
        std::memcpy(&raw[i], &v, 4);
      }
    const auto Page = [&](bool Said) {
      std::vector<TEntry> e = {{256, 4, {W}}, {257, 4, {H}}, {258, 3, std::vector<uint32_t>(c.Spp, c.Bits)},
                               {259, 3, {1}}, {277, 3, {c.Spp}}, {278, 4, {H}}, {339, 3, {c.SampleFormat}}};
      if (Said) e.push_back({262, 3, {c.Said}});
      return Layout(e, 273, 279, {raw});
    };
    TLoaded a, b;
    LoadBytes(Page(false), a, 0, true);
    LoadBytes(Page(true), b, 0, true);
    ASSERT_TRUE(b.Ok);
    ASSERT_TRUE(a.Ok);
    ASSERT_EQ(a.Bitmap.PixelFormat(), b.Bitmap.PixelFormat());
    const size_t bytes = (size_t)(((int64_t)W * a.Bitmap.BitCount() + 7) / 8);
    for (uint32_t y = 0; y < H; ++y)
      ASSERT_EQ(0, std::memcmp(a.Bitmap.GetScanLine(y), b.Bitmap.GetScanLine(y), bytes)) << "row " << y;
  }
}

// RGB rows in PackBits of every shape a coder may write, each row decoded
// by the rules here and compared with the page in BGR: literal runs of 1 to
// 128 bytes, repeat runs of 2 to 128, no-op codes, runs that end at the
// row's end and runs that reach past it (their bytes used up, the rest
// dropped), strips cut inside a run (the rest of the strip zero), narrow
// rows and rows wider than a run; rows padded in the bitmap and rows that
// follow one another there, in strips of a few rows and in one strip of
// more rows than are decoded at once (4000 pixels wide). Grey pages of the
// same runs take the row decoder that every other layout uses.
TEST(TiffPackBitsRows, EveryRunShapeDecodesToBgr) {
  const std::pair<int, int> kShapes[] = {{1, 5},  {2, 5},  {3, 5},   {42, 5},  {43, 5},  {44, 5},
                                         {85, 5}, {86, 5}, {300, 5}, {301, 5}, {4000, 23}};
  for (const int Samples : {3, 1})
  for (const auto& [W, rps] : kShapes) {
    SCOPED_TRACE(Samples == 3 ? "rgb" : "grey");
    std::mt19937 rng((uint32_t)W * 7919u);
    const int H = 23;
    const size_t rowLen = (size_t)W * (size_t)Samples;
    std::vector<std::vector<uint8_t>> strips;
    std::vector<uint8_t> expected;  // RGB, row after row
    for (int y0 = 0; y0 < H; y0 += rps) {
      std::vector<uint8_t> code;
      const int rows = std::min(rps, H - y0);
      for (int r = 0; r < rows; ++r) {
        size_t i = 0;
        while (i < rowLen) {
          const int kind = (int)(rng() % 8);
          // Lengths near both ends of a run and near the vector widths.
          static const int kLens[] = {1, 2, 3, 4, 5, 62, 63, 64, 65, 66, 126, 127, 128};
          int n = rng() % 2 ? kLens[rng() % 13] : 1 + (int)(rng() % 128);
          // Most coders end a row's last run at the row's end.
          if ((size_t)n > rowLen - i && rng() % 2) n = (int)(rowLen - i);
          if (kind == 0) {
            code.push_back(0x80);  // no-op
          } else if (kind <= 2) {
            n = std::max(n, 2);
            code.push_back((uint8_t)(int8_t)(1 - n));
            code.push_back((uint8_t)rng());
            i += (size_t)n;
          } else {
            code.push_back((uint8_t)(n - 1));
            for (int k = 0; k < n; ++k) code.push_back((uint8_t)rng());
            i += (size_t)n;
          }
        }
      }
      // Every third strip loses its tail, inside a run or a code.
      if (y0 / rps % 3 == 1 && code.size() > 2) code.resize(rng() % code.size() + 1);
      // The rows as decoded: runs reaching past the row's end drop the rest,
      // data used up leave zeros.
      size_t c = 0;
      for (int r = 0; r < rows; ++r) {
        std::vector<uint8_t> row(rowLen, 0);
        size_t i = 0;
        while (i < rowLen && c < code.size()) {
          const int h = (int8_t)code[c++];
          if (h >= 0) {
            const size_t n = std::min<size_t>((size_t)h + 1, code.size() - c);
            for (size_t k = 0; k < n && i + k < rowLen; ++k) row[i + k] = code[c + k];
            c += n;
            i += n;
          } else if (h != -128) {
            if (c >= code.size()) break;
            const uint8_t v = code[c++];
            for (size_t k = 0; k < (size_t)(1 - h) && i + k < rowLen; ++k) row[i + k] = v;
            i += (size_t)(1 - h);
          }
        }
        expected.insert(expected.end(), row.begin(), row.end());
      }
      strips.push_back(code);
    }
    const std::vector<TEntry> rgb = {{256, 4, {(uint32_t)W}}, {257, 4, {(uint32_t)H}}, {258, 3, {8, 8, 8}},
                                     {259, 3, {32773}},       {262, 3, {2}},          {277, 3, {3}},
                                     {278, 4, {(uint32_t)rps}}};
    const std::vector<TEntry> grey = {{256, 4, {(uint32_t)W}}, {257, 4, {(uint32_t)H}}, {258, 3, {8}},
                                      {259, 3, {32773}},       {262, 3, {1}},          {277, 3, {1}},
                                      {278, 4, {(uint32_t)rps}}};
    TLoaded a;
    LoadBytes(Layout(Samples == 3 ? rgb : grey, 273, 279, strips), a);
    ASSERT_TRUE(a.Ok) << "width " << W << ": " << a.Reason;
    ASSERT_EQ(a.Bitmap.Width(), W);
    ASSERT_EQ(a.Bitmap.Height(), H);
    // A grey page loads as 8-bit grey, or as 24-bit with the grey in every byte.
    const int bpp = a.Bitmap.BitCount() / 8;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int k = 0; k < bpp; ++k) {
          const size_t at = (size_t)y * rowLen + (size_t)x * (size_t)Samples + (Samples == 3 ? (size_t)(2 - k) : 0);
          ASSERT_EQ(a.Bitmap.GetScanLine(y)[x * bpp + k], expected[at])
              << "width " << W << " row " << y << " pixel " << x << " byte " << k;
        }
  }
}

// The percentages a page's decoding reports: each once, rising, never past
// 100 nor ahead of the part of the page decoded, and 99 or more at the end;
// for tiles too, whose rows are stepped once for every tile across (100 was
// reached a quarter into a page four tiles wide), and for one tile asked for
// alone.
TEST(TiffProgress, EachPercentOnceUpToTheEnd) {
  struct TCase {
    const char* Name;
    bool Tiled;
    int W, H, Side;  // Side: rows per strip, or the tile's side
    int GetTile;
  };
  const TCase cases[] = {
      {"strips of 16 rows", false, 24, 1000, 16, -1},
      {"one strip", false, 24, 1000, 1000, -1},
      {"tiles four across", true, 64, 300, 16, -1},
      {"one tile asked for", true, 64, 300, 16, 5},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int across = c.Tiled ? (c.W + c.Side - 1) / c.Side : 1;
    const int down = (c.H + c.Side - 1) / c.Side;
    const int chunkW = c.Tiled ? c.Side : c.W;
    std::vector<std::vector<uint8_t>> chunks;
    for (int i = 0; i < across * down; ++i)
      chunks.push_back(std::vector<uint8_t>((size_t)chunkW * c.Side, (uint8_t)(i + 1)));
    std::vector<TEntry> e = {{256, 4, {(uint32_t)c.W}}, {257, 4, {(uint32_t)c.H}}, {258, 3, {8}},
                             {259, 3, {1}},             {262, 3, {1}},             {277, 3, {1}}};
    if (c.Tiled) {
      e.push_back({322, 4, {(uint32_t)c.Side}});
      e.push_back({323, 4, {(uint32_t)c.Side}});
    } else {
      e.push_back({278, 4, {(uint32_t)c.Side}});
    }
    const std::vector<uint8_t> bytes = Layout(e, c.Tiled ? 324 : 273, c.Tiled ? 325 : 279, chunks);
    std::vector<int> seen;
    std::atomic<bool> aborting{false};
    TIEBitmap bitmap;
    // The part decoded when a percentage is reported, out of the whole: the
    // rows written, of every tile (the bitmap starts cleared, every chunk's
    // bytes are 1 or more).
    int ahead = 0;
    TProgressRec progress(
        [&](void*, int per) {
          seen.push_back(per);
          if (c.GetTile >= 0) return;
          int64_t done = 0, whole = 0;
          if (c.Tiled) {
            whole = (int64_t)c.H * across;
            for (int t = 0; t < across * down; ++t)
              for (int y = t / across * c.Side; y < std::min(c.H, (t / across + 1) * c.Side); ++y)
                done += bitmap.GetScanLine(y)[t % across * c.Side * (bitmap.BitCount() / 8)] != 0;
          } else {
            whole = c.H;
            while (done < c.H && bitmap.GetScanLine((int)done)[0] != 0) ++done;
          }
          if ((int64_t)per * whole > 100 * done) ++ahead;
        },
        nullptr, &aborting);
    TIOParams params;
    params.TIFF_GetTile = c.GetTile;
    TIEMemStream s(bytes.data(), (int64_t)bytes.size());
    TIEMaskPtr mask;
    int32_t pages = 0;
    ReadTiffStream(&bitmap, s, pages, params, progress, false, mask, true, false, false, false);
    ASSERT_FALSE(aborting.load()) << progress.Reason;
    ASSERT_FALSE(seen.empty());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_GE(seen[i], 1);
      EXPECT_LE(seen[i], 100);
      if (i > 0) {
        EXPECT_GT(seen[i], seen[i - 1]) << "report " << i;
      }
    }
    EXPECT_GE(seen.back(), 99);
    EXPECT_EQ(ahead, 0) << "reports ahead of the decoding";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TiffMissingRows,
    testing::Values(TRowsCase{"pal2_packbits", 3, 2, 1, -1, 32773, 1, false, 37, 23, 5},
                    TRowsCase{"pal1_packbits", 3, 1, 1, -1, 32773, 1, false, 45, 20, 6},
                    TRowsCase{"pal4_deflate", 3, 4, 1, -1, 8, 1, false, 31, 19, 4},
                    TRowsCase{"pal8_deflate_tiles", 3, 8, 1, -1, 8, 1, true, 37, 23, 16},
                    TRowsCase{"pal2_packbits_tiles", 3, 2, 1, -1, 32773, 1, true, 37, 23, 16},
                    TRowsCase{"white_is_zero_packbits", 0, 8, 1, -1, 32773, 1, false, 33, 21, 7},
                    TRowsCase{"white_is_zero4_deflate", 0, 4, 1, -1, 8, 1, false, 33, 21, 7},
                    TRowsCase{"grey_alpha_packbits", 1, 8, 2, 2, 32773, 1, false, 29, 17, 6},
                    TRowsCase{"rgba_packbits_tiles", 2, 8, 4, 2, 32773, 1, true, 40, 30, 16},
                    TRowsCase{"rgb_deflate_pred2", 2, 8, 3, -1, 8, 2, false, 35, 22, 8},
                    TRowsCase{"rgb_packbits", 2, 8, 3, -1, 32773, 1, false, 35, 22, 8},
                    // Rows long enough to be turned into BGR while they decode.
                    TRowsCase{"rgb_packbits_wide", 2, 8, 3, -1, 32773, 1, false, 1373, 22, 8},
                    TRowsCase{"rgb_assoc_alpha_deflate", 2, 8, 4, 1, 8, 1, false, 23, 13, 5},
                    TRowsCase{"grey16_deflate_pred2", 1, 16, 1, -1, 8, 2, false, 21, 18, 5},
                    TRowsCase{"cmyk_packbits", 5, 8, 4, -1, 32773, 1, false, 19, 11, 4}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
