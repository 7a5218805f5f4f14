// Strips decoded on several threads: pages written by libtiff, loaded from
// memory or from a file with the strip threads forced on, give libtiff's
// samples and exactly the page, mask, warnings and reason of the one-thread
// loop; a damaged strip in the middle ends the page as it does on one
// thread, rows after it untouched.
#include <gtest/gtest.h>

#include <tiffio.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "testsupport.h"
#include "tiffhelpers.h"

using namespace tifftest;

namespace {

enum class TDamage {
  None,
  Garbage,  // a strip in the middle whose LZW codes are corrupt from its start
  Cut,      // a strip in the middle holding half of its coded bytes
};

struct TStripsCase {
  const char* Name;
  int Photometric, Bits, Spp, Extra;  // Extra: ExtraSamples value, -1 none
  int Compression, Predictor;
  int W, H, Rps;
  int Threads;  // strip threads forced (0: the reader's own choice)
  TDamage Damage = TDamage::None;
  // Read from a file stream: the strips' data are copied out of it, or, for
  // a file of a megabyte or more, used where they lie in a view of it.
  bool FromFile = false;
};

// Sample bytes of a photo-like page: runs (so that PackBits has repeats to
// code) between noisy stretches, different on every row.
std::vector<uint8_t> MakeSamples(size_t Bytes, unsigned Seed) {
  std::mt19937 rng(Seed);
  std::vector<uint8_t> out(Bytes);
  for (size_t i = 0; i < Bytes;) {
    const size_t n = std::min<size_t>(Bytes - i, 1 + rng() % 200);
    const uint8_t v = (uint8_t)rng();
    const bool run = rng() % 3 == 0;
    for (size_t k = 0; k < n; ++k) out[i + k] = run ? v : (uint8_t)(v + rng() % 16);
    i += n;
  }
  return out;
}

// The strip's bytes as the compression codes them (zlib for Deflate), for
// the damaged rows that write their strips raw.
std::vector<uint8_t> Deflated(const uint8_t* Data, size_t Size) {
  uLongf n = compressBound((uLong)Size);
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress2(out.data(), &n, Data, (uLong)Size, 6), Z_OK);
  out.resize(n);
  return out;
}

// Colour map entry I of channel Ch (0 red, 1 green, 2 blue) of pages of
// Bits-bit indices.
uint16_t MapEntry(int Bits, size_t I, int Ch) { return (uint16_t)((((size_t)Ch << Bits) + I) * 7919u & 0xFFFF); }

// Writes the case's page with libtiff into Path; Samples gets the page's
// samples as written (before any damage).
void WritePage(const TStripsCase& c, const std::string& Path, std::vector<uint8_t>& Samples) {
  TIFF* t = TIFFOpen(Path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, c.W);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, c.H);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.Bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.Spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.Photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.Compression);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.Rps);
  if (c.Predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, c.Predictor);
  if (c.Extra >= 0) {
    const uint16_t extra = (uint16_t)c.Extra;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  std::vector<uint16_t> map;
  if (c.Photometric == PHOTOMETRIC_PALETTE) {
    const size_t n = size_t(1) << c.Bits;
    map.resize(3 * n);
    for (size_t i = 0; i < 3 * n; ++i) map[i] = MapEntry(c.Bits, i % n, (int)(i / n));
    TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
  }
  const tmsize_t rowLen = TIFFScanlineSize(t);
  Samples = MakeSamples((size_t)rowLen * (size_t)c.H, (unsigned)c.W * 31u + (unsigned)c.Bits);
  const int strips = (c.H + c.Rps - 1) / c.Rps;
  for (int s = 0; s < strips; ++s) {
    const int rows = std::min(c.Rps, c.H - s * c.Rps);
    uint8_t* data = Samples.data() + (size_t)rowLen * (size_t)(s * c.Rps);
    const tmsize_t bytes = rowLen * rows;
    if (c.Damage == TDamage::None || s != strips / 2) {
      ASSERT_GE(TIFFWriteEncodedStrip(t, (uint32_t)s, data, bytes), 0) << c.Name;
      continue;
    }
    // The damaged strip, raw: Deflate data cut; PackBits data of 0xFF
    // (runs of 0xFF) cut; LZW codes Clear, then 300, beyond the table.
    std::vector<uint8_t> coded = c.Compression == COMPRESSION_ADOBE_DEFLATE ? Deflated(data, (size_t)bytes)
                                                                            : std::vector<uint8_t>((size_t)bytes, 0xFF);
    if (c.Compression == COMPRESSION_LZW) std::fill(coded.begin(), coded.end(), 0), coded[0] = 0x80, coded[1] = 0x4B;
    if (c.Damage == TDamage::Cut) coded.resize(coded.size() / 2);
    ASSERT_GE(TIFFWriteRawStrip(t, (uint32_t)s, coded.data(), (tmsize_t)coded.size()), 0) << c.Name;
  }
  TIFFClose(t);
}

std::vector<uint8_t> ReadFile(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// libtiff's own decode of the page: its samples, strip by strip.
std::vector<uint8_t> LibtiffSamples(const std::string& Path) {
  std::vector<uint8_t> out;
  TIFF* t = TIFFOpen(Path.c_str(), "r");
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return out;
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    std::vector<uint8_t> strip((size_t)TIFFStripSize(t));
    const tmsize_t n = TIFFReadEncodedStrip(t, s, strip.data(), (tmsize_t)strip.size());
    EXPECT_GT(n, 0) << "strip " << s;
    out.insert(out.end(), strip.begin(), strip.begin() + std::max<tmsize_t>(n, 0));
  }
  TIFFClose(t);
  return out;
}

// Loads the page of Path from a file stream, as LoadBytes does from memory.
void LoadFile(const std::string& Path, TLoaded& Out) {
  TIOParams p;
  p.NativePixelFormat = true;
  TFileStream s(Path, fmOpenRead);
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  ReadTiffStream(&Out.Bitmap, s, Out.PageCount, p, progress, false, Out.Mask, true, false, false, false);
  Out.Ok = !aborting.load();
  Out.Reason = progress.Reason;
  Out.Warnings = progress.Warnings;
}

// Loads the case's page (the bytes, or the file at Path) with Threads strip
// threads into a bitmap that holds the page's size already, filled with a
// pattern: rows the reader leaves alone keep it. What the reader raises (a
// cut Deflate stream) fails the load with its message as the reason, as the
// front makes of it.
void LoadWith(const TStripsCase& c, const std::vector<uint8_t>& Bytes, const std::string& Path, int Threads,
              const TIEBitmap& Shape, TLoaded& Out) {
  Out.Bitmap.Allocate(Shape.Width(), Shape.Height(), Shape.PixelFormat());
  for (int y = 0; y < Out.Bitmap.Height(); ++y)
    std::memset(Out.Bitmap.GetScanLine(y), 0x5A + (y & 7), (size_t)Out.Bitmap.RowLen());
  SetTiffStripThreads(Threads);
  try {
    if (c.FromFile)
      LoadFile(Path, Out);
    else
      LoadBytes(Bytes, Out, 0, true);
  } catch (const std::exception& e) {
    Out.Ok = false;
    Out.Reason = std::string("raised: ") + e.what();
  }
  SetTiffStripThreads(0);
}

// The page's samples as the native bitmap holds them: RGB turned to BGR
// (its alpha into the mask), indices of fewer than 8 bits through the
// colour map (the map's top bytes), grey, 8-bit indices and 16-bit samples
// as they are.
void ExpectLibtiffSamples(const TStripsCase& c, const TLoaded& L, const std::vector<uint8_t>& Ref) {
  const size_t rowLen = Ref.size() / (size_t)c.H;
  const bool rgb = c.Photometric == PHOTOMETRIC_RGB && c.Bits == 8;
  const bool mapped = c.Photometric == PHOTOMETRIC_PALETTE && c.Bits < 8;
  for (int y = 0; y < c.H; ++y) {
    const uint8_t* s = Ref.data() + rowLen * (size_t)y;
    const uint8_t* d = L.Bitmap.GetScanLine(y);
    if (mapped) {
      for (int x = 0; x < c.W; ++x) {
        const int bit = x * c.Bits;
        const size_t index = (size_t)(s[bit / 8] >> (8 - c.Bits - bit % 8)) & ((1u << c.Bits) - 1);
        for (int ch = 0; ch < 3; ++ch)
          ASSERT_EQ(d[x * 3 + 2 - ch], MapEntry(c.Bits, index, ch) >> 8) << c.Name << " row " << y << " pixel " << x;
      }
      continue;
    }
    if (!rgb) {
      ASSERT_EQ(0, std::memcmp(d, s, rowLen)) << c.Name << " row " << y;
      continue;
    }
    for (int x = 0; x < c.W; ++x) {
      const uint8_t* p = s + (size_t)x * (size_t)c.Spp;
      ASSERT_EQ(d[x * 3], p[2]) << c.Name << " row " << y << " pixel " << x;
      ASSERT_EQ(d[x * 3 + 1], p[1]) << c.Name << " row " << y << " pixel " << x;
      ASSERT_EQ(d[x * 3 + 2], p[0]) << c.Name << " row " << y << " pixel " << x;
      if (c.Spp == 4) {
        ASSERT_EQ(L.Mask->GetScanLine(y)[x], p[3]) << c.Name << " alpha row " << y << " pixel " << x;
      }
    }
  }
}

void ExpectSameLoad(const TStripsCase& c, const TLoaded& A, const TLoaded& B) {
  EXPECT_EQ(A.Ok, B.Ok) << c.Name;
  EXPECT_EQ(A.Reason, B.Reason) << c.Name;
  EXPECT_EQ(A.Warnings, B.Warnings) << c.Name;
  ASSERT_EQ(A.Bitmap.PixelFormat(), B.Bitmap.PixelFormat()) << c.Name;
  for (int y = 0; y < A.Bitmap.Height(); ++y)
    ASSERT_EQ(0, std::memcmp(A.Bitmap.GetScanLine(y), B.Bitmap.GetScanLine(y), (size_t)A.Bitmap.RowLen()))
        << c.Name << " row " << y;
  ASSERT_EQ(A.Mask != nullptr, B.Mask != nullptr) << c.Name;
  if (!A.Mask) return;
  for (int y = 0; y < A.Mask->Height(); ++y)
    ASSERT_EQ(0, std::memcmp(A.Mask->GetScanLine(y), B.Mask->GetScanLine(y), (size_t)A.Mask->RowLen()))
        << c.Name << " mask row " << y;
}

constexpr int kNone = COMPRESSION_NONE, kPackBits = COMPRESSION_PACKBITS, kLzw = COMPRESSION_LZW,
              kDeflate = COMPRESSION_ADOBE_DEFLATE;
constexpr int kRgb = PHOTOMETRIC_RGB, kGrey = PHOTOMETRIC_MINISBLACK, kPalette = PHOTOMETRIC_PALETTE;

class TiffStripThreads : public testing::TestWithParam<TStripsCase> {};

TEST_P(TiffStripThreads, SameAsOneThreadAndLibtiff) {
  const TStripsCase c = GetParam();
  lmrtest::TempDir d;
  const std::string path = d.file("page.tif");
  std::vector<uint8_t> samples;
  ASSERT_NO_FATAL_FAILURE(WritePage(c, path, samples));
  const std::vector<uint8_t> bytes = ReadFile(path);
  // The page's bitmap (made before any strip is read, also when one raises).
  TLoaded shape;
  try {
    LoadBytes(bytes, shape, 0, true);
  } catch (const std::exception&) {
  }
  ASSERT_EQ(shape.Bitmap.Width(), c.W) << c.Name << ": " << shape.Reason;
  TLoaded one, many;
  LoadWith(c, bytes, path, 1, shape.Bitmap, one);
  LoadWith(c, bytes, path, c.Threads, shape.Bitmap, many);
  ExpectSameLoad(c, many, one);
  if (c.Damage != TDamage::None && c.Compression == kPackBits) {
    EXPECT_TRUE(many.Ok) << c.Name;
    EXPECT_EQ(many.Warnings.size(), 1u) << c.Name;
    return;
  }
  if (c.Damage != TDamage::None) {
    // The page ends at the damaged strip: the last row keeps the pattern.
    EXPECT_FALSE(many.Ok) << c.Name;
    EXPECT_FALSE(many.Reason.empty()) << c.Name;
    const uint8_t pattern = (uint8_t)(0x5A + ((c.H - 1) & 7));
    EXPECT_EQ(many.Bitmap.GetScanLine(c.H - 1)[0], pattern) << c.Name;
    return;
  }
  ASSERT_TRUE(many.Ok) << c.Name << ": " << many.Reason;
  EXPECT_TRUE(many.Warnings.empty()) << c.Name;
  const std::vector<uint8_t> ref = LibtiffSamples(path);
  ASSERT_EQ(ref, samples) << c.Name;
  ExpectLibtiffSamples(c, many, ref);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TiffStripThreads,
    testing::Values(
        // The reader's own choice of threads on a page of a few megapixels.
        TStripsCase{"rgb_packbits_large", kRgb, 8, 3, -1, kPackBits, 1, 2101, 1203, 16, 0},
        TStripsCase{"rgb_none_odd", kRgb, 8, 3, -1, kNone, 1, 301, 97, 4, 4},
        TStripsCase{"rgb_packbits_odd", kRgb, 8, 3, -1, kPackBits, 1, 333, 101, 3, 4},
        // RGB PackBits rows are decoded in the bitmap and turned there,
        // sixteen pixels a step (or decoded into the row buffer and turned
        // into the bitmap 1024 bytes behind, 192 bytes a step): rows shorter
        // than a step, of one step, and rows longer than that distance, odd
        // and cut.
        TStripsCase{"rgb_packbits_narrow", kRgb, 8, 3, -1, kPackBits, 1, 7, 40, 4, 4},
        TStripsCase{"rgb_packbits_one_step", kRgb, 8, 3, -1, kPackBits, 1, 16, 40, 4, 4},
        TStripsCase{"rgb_packbits_wide_odd", kRgb, 8, 3, -1, kPackBits, 1, 1373, 37, 5, 4},
        // Rows of whole 4-byte groups fill the bitmap's rows: on one thread
        // such strips are decoded one after another straight into it, a
        // strip here in two blocks of rows.
        TStripsCase{"rgb_packbits_rows_whole", kRgb, 8, 3, -1, kPackBits, 1, 1372, 230, 70, 4},
        TStripsCase{"rgb_lzw_pred", kRgb, 8, 3, -1, kLzw, 2, 317, 90, 5, 4},
        TStripsCase{"rgb_deflate_pred", kRgb, 8, 3, -1, kDeflate, 2, 299, 77, 2, 4},
        TStripsCase{"rgba_lzw", kRgb, 8, 4, EXTRASAMPLE_UNASSALPHA, kLzw, 1, 211, 64, 4, 3},
        TStripsCase{"rgba_deflate_pred", kRgb, 8, 4, EXTRASAMPLE_UNASSALPHA, kDeflate, 2, 203, 64, 4, 3},
        TStripsCase{"grey_packbits", kGrey, 8, 1, -1, kPackBits, 1, 401, 120, 8, 4},
        TStripsCase{"grey_lzw_pred", kGrey, 8, 1, -1, kLzw, 2, 257, 70, 3, 4},
        TStripsCase{"grey16_deflate_pred", kGrey, 16, 1, -1, kDeflate, 2, 123, 66, 4, 4},
        TStripsCase{"rgb16_lzw_pred", kRgb, 16, 3, -1, kLzw, 2, 111, 48, 2, 4},
        TStripsCase{"palette8_packbits", kPalette, 8, 1, -1, kPackBits, 1, 255, 80, 4, 4},
        TStripsCase{"palette4_lzw", kPalette, 4, 1, -1, kLzw, 1, 253, 80, 4, 4},
        TStripsCase{"rgb_lzw_pred_file", kRgb, 8, 3, -1, kLzw, 2, 317, 90, 3, 4, TDamage::None, true},
        TStripsCase{"rgba_deflate_file", kRgb, 8, 4, EXTRASAMPLE_UNASSALPHA, kDeflate, 1, 203, 64, 2, 3,
                    TDamage::None, true},
        TStripsCase{"rgb_packbits_large_file", kRgb, 8, 3, -1, kPackBits, 1, 1372, 900, 16, 0, TDamage::None, true},
        TStripsCase{"rgb_lzw_pred_large_file", kRgb, 8, 3, -1, kLzw, 2, 1501, 900, 8, 4, TDamage::None, true},
        // Damaged strips: corrupt LZW codes fail the page at the strip's
        // first row; a cut Deflate stream fails it with the inflater's
        // error; cut PackBits data leave rows blank with a warning.
        TStripsCase{"lzw_garbage_strip", kRgb, 8, 3, -1, kLzw, 2, 301, 120, 4, 4, TDamage::Garbage},
        TStripsCase{"deflate_cut_strip", kRgb, 8, 4, EXTRASAMPLE_UNASSALPHA, kDeflate, 1, 211, 96, 4, 4,
                    TDamage::Cut},
        TStripsCase{"packbits_cut_strip", kGrey, 8, 1, -1, kPackBits, 1, 301, 96, 4, 4, TDamage::Cut},
        TStripsCase{"rgb_packbits_cut_strip", kRgb, 8, 3, -1, kPackBits, 1, 203, 96, 4, 4, TDamage::Cut},
        TStripsCase{"rgb_packbits_cut_wide_strip", kRgb, 8, 3, -1, kPackBits, 1, 1201, 40, 4, 4, TDamage::Cut},
        TStripsCase{"rgb_packbits_cut_strip_rows_whole", kRgb, 8, 3, -1, kPackBits, 1, 1200, 40, 4, 4, TDamage::Cut},
        TStripsCase{"lzw_garbage_strip_file", kGrey, 8, 1, -1, kLzw, 1, 299, 100, 2, 4, TDamage::Garbage, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// A file cut short by another program while its strips are decoded where
// they lie in a view of it (a copy written over it truncates it first): the
// load fails and says so, on one thread and on several, whatever the
// decoders made of the zeros read past the cut.
TEST(TiffStripsFromView, FileCutWhileDecodedFailsTheLoad) {
  struct TCutCase {
    const char* Name;
    int Compression, Predictor, Threads;
  };
  for (const TCutCase& k : {TCutCase{"packbits_one_thread", kPackBits, 1, 1}, TCutCase{"packbits_threads", kPackBits, 1, 4},
                            TCutCase{"lzw_threads", kLzw, 2, 4}}) {
    const TStripsCase c{k.Name, kRgb, 8, 3, -1, k.Compression, k.Predictor, 1500, 1000, 8, k.Threads, TDamage::None, true};
    lmrtest::TempDir d;
    const std::string path = d.file("page.tif");
    std::vector<uint8_t> samples;
    ASSERT_NO_FATAL_FAILURE(WritePage(c, path, samples));
    if (TFileStream(path, fmOpenRead).View() == nullptr) GTEST_SKIP() << "no view of a file here (no local file system)";
    TFileStream s(path, fmOpenRead);
    const int64_t size = s.Size();
    ASSERT_GE(size, int64_t(1) << 20) << k.Name;
    std::atomic<bool> aborting{false};
    bool cut = false;
    TProgressRec progress(
        [&](void*, int per) {
          if (per >= 20 && !cut) cut = ::truncate(path.c_str(), (off_t)(size / 3)) == 0;
        },
        nullptr, &aborting);
    TLoaded l;
    TIOParams p;
    SetTiffStripThreads(k.Threads);
    ReadTiffStream(&l.Bitmap, s, l.PageCount, p, progress, false, l.Mask, true, false, false, false);
    SetTiffStripThreads(0);
    EXPECT_TRUE(cut) << k.Name;
    EXPECT_TRUE(aborting.load()) << k.Name;
    EXPECT_EQ(progress.Reason, "TIFF: the file became shorter or unreadable while its pixels were read (another "
              "program changed it, or its device failed)")
        << k.Name;
  }
}

}  // namespace
