// Pages that once came out wrong or took minutes, against libtiff's RGBA
// interface (what tiff2rgba writes): a sparse page in one LZW strip, whose
// decoding was quadratic in the strip's size, YCbCr with chroma shared
// across 1, 2 or 4 pixels and 1, 2 or 4 rows (camera files), with and
// without a ReferenceBlackWhite of their own, YCbCr in separate planes, and
// a palette page with alpha.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "testsupport.h"
#include "tiffhelpers.h"

using namespace tifftest;

namespace {

// libtiff's RGBA reading of the first page, top row first (R, G, B, A).
std::vector<uint8_t> LibtiffRgba(const std::string& Path, int& W, int& H) {
  std::vector<uint8_t> out;
  TIFF* t = TIFFOpen(Path.c_str(), "r");
  EXPECT_NE(t, nullptr) << Path;
  if (t == nullptr) return out;
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint32_t> raster((size_t)w * h);
  const int ok = TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(t);
  EXPECT_EQ(ok, 1) << Path;
  if (ok != 1) return out;
  W = (int)w, H = (int)h;
  out.resize(raster.size() * 4);
  for (size_t i = 0; i < raster.size(); ++i) {
    out[i * 4] = (uint8_t)TIFFGetR(raster[i]);
    out[i * 4 + 1] = (uint8_t)TIFFGetG(raster[i]);
    out[i * 4 + 2] = (uint8_t)TIFFGetB(raster[i]);
    out[i * 4 + 3] = (uint8_t)TIFFGetA(raster[i]);
  }
  return out;
}

// A YCbCr page of W x H with chroma shared by Sub x SubV pixels, in strips
// of Rps rows, uncompressed or compressed, with the ReferenceBlackWhite and
// YCbCrCoefficients given (none: the tags left out; NoSubSampling: the
// YCbCrSubSampling tag left out, which means 2 x 2). The samples are laid
// out as the format wants them: rows of data units, each unit its SubV rows
// of Sub luma samples, then Cb and Cr; each strip holds whole unit rows (the
// last one padded), the units at the right edge whole.
struct TYCbCrPage {
  int W = 0, H = 0, Sub = 1, SubV = 1, Rps = 1;
  int Compression = COMPRESSION_NONE;
  bool NoSubSampling = false;
  std::vector<float> BlackWhite;  // 6 values, or none
  std::vector<float> Luma;        // 3 values, or none
  int CutLastStrip = 0;           // bytes left out of the last strip (its byte count too)
};

// One strip's bytes of the page: N rows from row Y0.
std::vector<uint8_t> YCbCrStrip(const TYCbCrPage& P, int Y0, int N) {
  const int h = P.Sub, v = P.SubV, blocks = (P.W + h - 1) / h, units = (N + v - 1) / v;
  const size_t unit = (size_t)h * v + 2, rowLen = (size_t)blocks * unit;
  std::mt19937 rng(P.W * 7 + h * 3 + v + Y0);
  std::vector<uint8_t> out(rowLen * units);
  for (int u = 0; u < units; ++u)
    for (int b = 0; b < blocks; ++b) {
      uint8_t* s = out.data() + rowLen * u + (size_t)b * unit;
      const int y = Y0 + u * v;
      for (int j = 0; j < v; ++j)
        for (int i = 0; i < h; ++i) s[j * h + i] = (uint8_t)((b * h + i) * 5 + (y + j) * 9 + rng() % 7);
      // Chroma over the whole range, extremes too, so that clamping shows.
      s[h * v] = (uint8_t)(b * 29 + y * 3);
      s[h * v + 1] = (uint8_t)(255 - b * 17 - y * 11);
    }
  return out;
}

void WriteYCbCr(const TYCbCrPage& P, const std::string& Path) {
  TIFF* t = TIFFOpen(Path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, P.W);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, P.H);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, P.Compression);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, P.Rps);
  if (!P.NoSubSampling) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, (uint16_t)P.Sub, (uint16_t)P.SubV);
  if (!P.BlackWhite.empty()) TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, P.BlackWhite.data());
  if (!P.Luma.empty()) TIFFSetField(t, TIFFTAG_YCBCRCOEFFICIENTS, P.Luma.data());
  for (int s = 0; s * P.Rps < P.H; ++s) {
    const int n = std::min(P.Rps, P.H - s * P.Rps);
    std::vector<uint8_t> data = YCbCrStrip(P, s * P.Rps, n);
    if ((s + 1) * P.Rps >= P.H) data.resize(data.size() - (size_t)P.CutLastStrip);
    const tmsize_t bytes = (tmsize_t)data.size();
    // Raw: libtiff's scanline writer does not take subsampled rows.
    if (P.Compression == COMPRESSION_NONE)
      ASSERT_EQ(TIFFWriteRawStrip(t, (uint32_t)s, data.data(), bytes), bytes);
    else
      ASSERT_GE(TIFFWriteEncodedStrip(t, (uint32_t)s, data.data(), bytes), 0);
  }
  TIFFClose(t);
}

// The page in tiles of 16 x 16 (each tile whole, its own rows of units),
// uncompressed.
void WriteYCbCrTiles(const TYCbCrPage& P, const std::string& Path) {
  TIFF* t = TIFFOpen(Path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, P.W);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, P.H);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
  TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
  TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, (uint16_t)P.Sub, (uint16_t)P.SubV);
  TYCbCrPage tile = P;
  tile.W = 16;
  const uint32_t tiles = (uint32_t)(((P.W + 15) / 16) * ((P.H + 15) / 16));
  for (uint32_t i = 0; i < tiles; ++i) {
    std::vector<uint8_t> data = YCbCrStrip(tile, (int)i * 16, 16);
    ASSERT_EQ(TIFFWriteRawTile(t, i, data.data(), (tmsize_t)data.size()), (tmsize_t)data.size());
  }
  TIFFClose(t);
}

// An 8-bit grey page like a scanned letter: white, with short dark runs on
// a few rows, in one LZW strip of libtiff's coding (about 15 KB). Its code table fills
// slowly, so the strings that live entries point at span the strip.
void WriteScan(const std::string& Path) {
  const int W = 2550, H = 3300;
  TIFF* t = TIFFOpen(Path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, H);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, H);
  std::mt19937 rng(53);
  std::vector<uint8_t> page((size_t)W * H, 255);
  for (int y = 300; y < H - 300; y += 150)
    for (int line = 0; line < 8; ++line)
      for (int x = 300 + (int)(rng() % 100); x < W - 300; x += 200 + (int)(rng() % 400))
        for (int k = 0; k < 2 + (int)(rng() % 3); ++k) page[(size_t)(y + line) * W + x + k] = (uint8_t)(rng() % 60);
  ASSERT_GE(TIFFWriteEncodedStrip(t, 0, page.data(), (tmsize_t)page.size()), 0);
  TIFFClose(t);
}

struct TRgbaCase {
  const char* Why;
  std::function<void(const std::string&)> Make;  // writes the file
};

TYCbCrPage Ycc(int W, int H, int Sub, int Rps, int SubV = 1, int Compression = COMPRESSION_NONE) {
  TYCbCrPage P;
  P.W = W, P.H = H, P.Sub = Sub, P.SubV = SubV, P.Rps = Rps, P.Compression = Compression;
  return P;
}

// The first page of File against libtiff's RGBA reading of it, pixel for
// pixel; the page loads without warnings.
void ExpectAsLibtiff(const std::string& File) {
  int W = 0, H = 0;
  const std::vector<uint8_t> want = LibtiffRgba(File, W, H);
  ASSERT_FALSE(want.empty());
  TLoaded l;
  LoadBytes(lmrtest::ReadFileBytes(File), l);
  ASSERT_TRUE(l.Ok) << l.Reason;
  EXPECT_TRUE(l.Warnings.empty()) << l.Warnings.front();
  ASSERT_EQ(l.Bitmap.Width(), W);
  ASSERT_EQ(l.Bitmap.Height(), H);
  int bad = 0;
  for (int y = 0; y < H && bad < 5; ++y)
    for (int x = 0; x < W && bad < 5; ++x) {
      const TRGB p = l.Bitmap.GetPixelRGB(x, y);
      const uint8_t a = l.Mask ? l.Mask->GetScanLine(y)[x] : 255;
      const uint8_t* q = want.data() + ((size_t)y * W + x) * 4;
      if (p.r != q[0] || p.g != q[1] || p.b != q[2] || a != q[3]) {
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(p.r) << " " << int(p.g) << " " << int(p.b) << " "
                      << int(a) << ", libtiff " << int(q[0]) << " " << int(q[1]) << " " << int(q[2]) << " "
                      << int(q[3]);
        ++bad;
      }
    }
}

// A committed page, or the page recompressed by tiffcp with Args.
std::function<void(const std::string&)> Fixture(const char* Name, std::vector<std::string> Args = {}) {
  return [Name, Args](const std::string& F) {
    const std::string src = lmrtest::FixturePath(std::string("tiff/") + Name);
    if (Args.empty()) {
      lmrtest::WriteFileBytes(F, lmrtest::ReadFileBytes(src));
      return;
    }
    std::vector<std::string> a = Args;
    a.push_back(src);
    a.push_back(F);
    lmrtest::RunToolOk("tiffcp", a);
  };
}

TEST(TiffReader, PagesAsLibtiffsRgbaInterface) {
  TYCbCrPage camera = Ycc(37, 23, 2, 23);
  camera.BlackWhite = {16, 235, 128, 240, 128, 240};
  TYCbCrPage rec709 = Ycc(37, 23, 2, 6);
  rec709.Luma = {0.2126f, 0.7152f, 0.0722f};
  rec709.BlackWhite = {0, 255, 128, 255, 128, 255};
  TYCbCrPage lzw = Ycc(38, 20, 2, 8);
  lzw.Compression = COMPRESSION_LZW;
  auto ycc = [](TYCbCrPage P) { return [P](const std::string& F) { WriteYCbCr(P, F); }; };
  const TRgbaCase rows[] = {
      // 7 s before (release build), libtiff 0.25 s.
      {"2550 x 3300 palette page of 2 bits in one LZW strip",
       [](const std::string& F) {
         lmrtest::WriteFileBytes(F, lmrtest::ReadFileBytes(lmrtest::FixturePath("tiff/lzw-one-strip-2550x3300.tif")));
       }},
      {"2550 x 3300 grey scan in one LZW strip", WriteScan},
      // Read as rows of three bytes a pixel before: every row after the
      // first from the wrong place.
      {"YCbCr 2 x 1, one strip, odd width", ycc(Ycc(37, 23, 2, 23))},
      {"YCbCr 2 x 1, strips of 5 rows", ycc(Ycc(36, 23, 2, 5))},
      {"YCbCr 4 x 1, one strip", ycc(Ycc(39, 17, 4, 17))},
      {"YCbCr 1 x 1, strips of 4 rows", ycc(Ycc(21, 13, 1, 4))},
      {"YCbCr 2 x 1 with ReferenceBlackWhite 16-235", ycc(camera)},
      {"YCbCr 2 x 1 with the Rec. 709 coefficients", ycc(rec709)},
      {"YCbCr 2 x 1 in LZW strips", ycc(lzw)},
      // Refused before ("in separate planes are not supported").
      {"YCbCr 1 x 1 in separate planes", Fixture("planar-ycbcr444.tif")},
      {"YCbCr 1 x 1 in separate planes, LZW", Fixture("planar-ycbcr444.tif", {"-c", "lzw"})},
      // A palette page whose unassociated alpha is 255 everywhere: every
      // alpha came out 0 (the sample was taken inverted).
      {"palette page with an alpha extra sample", Fixture("palette-alpha-extrasample.tif")},
  };
  lmrtest::TempDir dir;
  for (const TRgbaCase& r : rows) {
    SCOPED_TRACE(r.Why);
    const std::string file = dir.file("page.tif");
    r.Make(file);
    ExpectAsLibtiff(file);
  }
}

// A grey page in separate planes with one extra sample (5 x 3, one strip a
// plane, uncompressed or PackBits); the extra plane's strip holds no bytes
// when Missing.
std::vector<uint8_t> PlanarGrey(uint16_t ExtraSample, bool Missing, bool PackBits = false) {
  constexpr uint32_t W = 5, H = 3, Entries = 11;
  const uint32_t N = W * H + (PackBits ? H : 0);  // stored bytes of a plane: a literal run a row
  constexpr uint32_t Arrays = 8 + 2 + Entries * 12 + 4, Data = Arrays + 16;
  std::vector<uint8_t> b;
  auto u16 = [&](uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  auto entry = [&](uint16_t Tag, uint16_t Type, uint32_t Count, uint32_t Value) { u16(Tag), u16(Type), u32(Count), u32(Value); };
  b = {'I', 'I'};
  u16(42), u32(8), u16(Entries);
  entry(256, 3, 1, W), entry(257, 3, 1, H), entry(258, 3, 2, 8 | 8 << 16), entry(259, 3, 1, PackBits ? 32773 : 1);
  entry(262, 3, 1, 1);
  entry(273, 4, 2, Arrays), entry(277, 3, 1, 2), entry(278, 3, 1, H), entry(279, 4, 2, Arrays + 8);
  entry(284, 3, 1, 2), entry(338, 3, 1, ExtraSample);
  u32(0);
  u32(Data), u32(Data + N);
  u32(N), u32(Missing ? 0 : N);
  auto plane = [&](auto Value) {
    for (uint32_t i = 0; i < W * H; ++i) {
      if (PackBits && i % W == 0) b.push_back(W - 1);
      b.push_back(Value(i));
    }
  };
  plane([](uint32_t i) { return uint8_t(i * 16); });
  if (!Missing) plane([](uint32_t i) { return uint8_t(255 - i * 9); });
  return b;
}

// Extra samples are alpha only when the page says so, in separate planes as
// in chunky pixels; a plane without data is said and shows nothing (it made
// the whole page transparent).
TEST(TiffReader, PlanarGreyExtraSample) {
  struct TRow {
    const char* Why;
    uint16_t Extra;
    bool Missing;
    bool Alpha;           // the mask is the extra plane
    const char* Warning;  // nullptr: none
  };
  const TRow Rows[] = {
      {"unspecified extra sample: no alpha", 0, false, false, nullptr},
      {"unspecified extra sample whose plane has no bytes", 0, true, false, "sample plane 2 of strip 1 has no data"},
      {"unassociated alpha", 2, false, true, nullptr},
      {"unassociated alpha whose plane has no bytes: opaque", 2, true, false, "shown opaque"},
  };
  lmrtest::TempDir dir;
  for (const bool PackBits : {false, true})
  for (const TRow& r : Rows) {
    SCOPED_TRACE(std::string(r.Why) + (PackBits ? ", PackBits" : ""));
    const std::vector<uint8_t> bytes = PlanarGrey(r.Extra, r.Missing, PackBits);
    TLoaded l;
    LoadBytes(bytes, l, 0, true);
    ASSERT_TRUE(l.Ok) << l.Reason;
    ASSERT_EQ(l.Bitmap.Width(), 5);
    for (int i = 0; i < 15; ++i) {
      const int x = i % 5, y = i / 5;
      EXPECT_EQ(l.Bitmap.GetPixelRGB(x, y).r, uint8_t(i * 16)) << i;
      const uint8_t a = l.Mask && !l.Mask->Full ? l.Mask->GetScanLine(y)[x] : 255;
      EXPECT_EQ(a, r.Alpha ? uint8_t(255 - i * 9) : 255) << i;
    }
    if (r.Warning == nullptr)
      EXPECT_TRUE(l.Warnings.empty()) << l.Warnings.front();
    else
      EXPECT_TRUE(l.Warned(r.Warning)) << (l.Warnings.empty() ? "no warning" : l.Warnings.front());
    // libtiff shows the unspecified sample's page opaque, as stored.
    if (r.Extra == 0 && !r.Missing) {
      const std::string file = dir.file("planar-grey.tif");
      lmrtest::WriteFileBytes(file, bytes);
      ExpectAsLibtiff(file);
    }
  }
}

// The same in chunky pixels (grey, extra): an unspecified extra sample is
// no alpha (it was taken as alpha), unassociated alpha is.
TEST(TiffReader, ChunkyGreyExtraSample) {
  for (const uint16_t Extra : {0, 2}) {
    SCOPED_TRACE(Extra);
    constexpr uint32_t W = 5, H = 3, Entries = 10, Data = 8 + 2 + Entries * 12 + 4;
    std::vector<uint8_t> b = {'I', 'I'};
    auto u16 = [&](uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    auto entry = [&](uint16_t Tag, uint16_t Type, uint32_t Count, uint32_t Value) { u16(Tag), u16(Type), u32(Count), u32(Value); };
    u16(42), u32(8), u16(Entries);
    entry(256, 3, 1, W), entry(257, 3, 1, H), entry(258, 3, 2, 8 | 8 << 16), entry(259, 3, 1, 1);
    entry(262, 3, 1, 1), entry(273, 4, 1, Data), entry(277, 3, 1, 2), entry(278, 3, 1, H);
    entry(279, 4, 1, W * H * 2), entry(338, 3, 1, Extra);
    u32(0);
    for (uint32_t i = 0; i < W * H; ++i) b.push_back(uint8_t(i * 16)), b.push_back(uint8_t(255 - i * 9));
    TLoaded l;
    LoadBytes(b, l, 0, true);
    ASSERT_TRUE(l.Ok) << l.Reason;
    for (uint32_t i = 0; i < W * H; ++i) {
      const int x = int(i % W), y = int(i / W);
      EXPECT_EQ(l.Bitmap.GetPixelRGB(x, y).r, uint8_t(i * 16)) << i;
      const uint8_t a = l.Mask && !l.Mask->Full ? l.Mask->GetScanLine(y)[x] : 255;
      EXPECT_EQ(a, Extra == 2 ? uint8_t(255 - i * 9) : 255) << i;
    }
  }
}

// A palette page with unassociated alpha that varies from pixel to pixel,
// against PIL ("PA"): a reader that left the sample out, or took it
// inverted, fails here.
TEST(TiffReader, PaletteAlphaVariesAsPil) {
  std::vector<uint8_t> bytes = lmrtest::ReadFileBytes(lmrtest::FixturePath("tiff/palette-alpha-extrasample.tif"));
  constexpr size_t kData = 1694, W = 64, H = 48;  // the one uncompressed strip: index, alpha
  ASSERT_GE(bytes.size(), kData + W * H * 2);
  for (size_t i = 0; i < W * H; ++i) bytes[kData + 2 * i + 1] = uint8_t((i % W) * 4 + (i / W) * 3);
  lmrtest::TempDir dir;
  const std::string file = dir.file("pa.tif");
  lmrtest::WriteFileBytes(file, bytes);
  const auto r = lmrtest::RunToolOk(lmrtest::kPython,
                                    {"-c",
                                     "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                                     "assert im.mode == 'PA'\nsys.stdout.buffer.write(im.convert('RGBA').tobytes())\n",
                                     file});
  ASSERT_EQ(r.out.size(), W * H * 4);
  TLoaded l;
  LoadBytes(bytes, l);
  ASSERT_TRUE(l.Ok) << l.Reason;
  ASSERT_TRUE(l.Mask != nullptr);
  int bad = 0;
  for (size_t i = 0; i < W * H && bad < 5; ++i) {
    const int x = int(i % W), y = int(i / W);
    const TRGB p = l.Bitmap.GetPixelRGB(x, y);
    const auto* q = reinterpret_cast<const uint8_t*>(r.out.data()) + i * 4;
    const uint8_t a = l.Mask->GetScanLine(y)[x];
    if (p.r != q[0] || p.g != q[1] || p.b != q[2] || a != q[3]) {
      ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(p.r) << " " << int(p.g) << " " << int(p.b) << " "
                    << int(a) << ", PIL " << int(q[0]) << " " << int(q[1]) << " " << int(q[2]) << " " << int(q[3]);
      ++bad;
    }
  }
}

// Chroma shared down as well as across (refused before with "1 down"):
// every subsampling libtiff's RGBA interface takes (it refuses 1 x 4 and
// 2 x 4, which the format does not allow), each uncompressed, LZW and
// Deflate; sizes that are no multiple of the unit (the units at the edges
// padded), strips of rows that are no multiple of the unit's height (each
// strip's last unit row cut short), and one strip for the whole page (read
// a unit row at a time).
TEST(TiffReader, YCbCrSubsampledDownAsLibtiff) {
  struct TSize {
    int W, H, Rps;
  };
  // libtiff's RGBA interface reads a strip as rows of a unit row's bytes
  // divided by v, rounded down: 4 x 4 pages of an odd number of units
  // across lose the end of each strip there (19 x 11 would), which is
  // libtiff's, not the format's. The widths keep clear of that.
  const TSize sizes[] = {{32, 16, 4}, {37, 23, 6}, {21, 13, 5}, {23, 11, 11}};
  const int subs[][2] = {{1, 1}, {2, 1}, {4, 1}, {1, 2}, {2, 2}, {4, 2}, {4, 4}};
  const int comps[] = {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE};
  lmrtest::TempDir dir;
  const std::string file = dir.file("page.tif");
  for (const auto& sub : subs)
    for (const TSize& z : sizes)
      for (int comp : comps) {
        SCOPED_TRACE(testing::Message() << sub[0] << " x " << sub[1] << ", " << z.W << " x " << z.H
                                        << ", strips of " << z.Rps << ", compression " << comp);
        WriteYCbCr(Ycc(z.W, z.H, sub[0], z.Rps, sub[1], comp), file);
        ExpectAsLibtiff(file);
      }
  // A page without YCbCrSubSampling is 2 x 2; with the scaling tags of a
  // camera; PackBits.
  TYCbCrPage plain = Ycc(37, 23, 2, 8, 2);
  plain.NoSubSampling = true;
  TYCbCrPage camera = Ycc(37, 23, 4, 6, 2, COMPRESSION_LZW);
  camera.BlackWhite = {16, 235, 128, 240, 128, 240};
  camera.Luma = {0.2126f, 0.7152f, 0.0722f};
  TYCbCrPage packed = Ycc(37, 23, 2, 6, 2, COMPRESSION_PACKBITS);
  for (const TYCbCrPage& p : {plain, camera, packed}) {
    SCOPED_TRACE(testing::Message() << p.Sub << " x " << p.SubV << ", compression " << p.Compression);
    WriteYCbCr(p, file);
    ExpectAsLibtiff(file);
  }
  // Tiles, the right and bottom ones reaching past the page. libtiff steps
  // over the units of a 4 x 4 tile beyond the page as if they were 4 x 2
  // (its own slip): the 4 x 4 page is whole tiles across.
  for (const auto& sub : subs) {
    SCOPED_TRACE(testing::Message() << "tiles, " << sub[0] << " x " << sub[1]);
    WriteYCbCrTiles(Ycc(sub[0] == 4 && sub[1] == 4 ? 32 : 37, 23, sub[0], 1, sub[1]), file);
    ExpectAsLibtiff(file);
  }
  // Strips decoded on two threads, each strip its own rows of units.
  SetTiffStripThreads(2);
  for (int comp : comps) {
    SCOPED_TRACE(testing::Message() << "two threads, compression " << comp);
    WriteYCbCr(Ycc(37, 23, 4, 6, 2, comp), file);
    ExpectAsLibtiff(file);
  }
  SetTiffStripThreads(0);
}

// Subsampled strips that end early: the page loads with the rows the data
// hold and a warning in every coding (LZW rows past the end of their codes
// read as zero bytes, as in every layout); nothing is read past the data.
TEST(TiffReader, YCbCrSubsampledShortStrips) {
  struct TCut {
    int Compression;
    bool Warns;
  };
  const TCut cuts[] = {{COMPRESSION_NONE, true},
                       {COMPRESSION_LZW, true},
                       {COMPRESSION_ADOBE_DEFLATE, true},
                       {COMPRESSION_PACKBITS, true}};
  lmrtest::TempDir dir;
  const std::string file = dir.file("page.tif");
  for (const TCut& c : cuts) {
    SCOPED_TRACE(testing::Message() << "compression " << c.Compression);
    TYCbCrPage p = Ycc(37, 24, 2, 24, 2, c.Compression);
    p.CutLastStrip = 19 * 6 * 5;  // 5 of the 12 unit rows
    WriteYCbCr(p, file);
    TLoaded l;
    LoadBytes(lmrtest::ReadFileBytes(file), l);
    ASSERT_TRUE(l.Ok) << l.Reason;
    EXPECT_EQ(l.Warnings.empty(), !c.Warns);
    EXPECT_EQ(l.Bitmap.Width(), 37);
    EXPECT_EQ(l.Bitmap.Height(), 24);
  }
}

}  // namespace
