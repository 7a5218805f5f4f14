// Pages that once came out wrong or took minutes, against libtiff's RGBA
// interface (what tiff2rgba writes): a sparse page in one LZW strip, whose
// decoding was quadratic in the strip's size, and uncompressed YCbCr with
// chroma shared across 1, 2 or 4 pixels (camera files), with and without a
// ReferenceBlackWhite of their own.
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

// A YCbCr page of W x H with chroma shared by H x 1 pixels (Sub), in strips
// of Rps rows, uncompressed or LZW, with the ReferenceBlackWhite and
// YCbCrCoefficients given (none: the tags left out). The samples are laid
// out as the format wants them: for each block, its luma samples, then Cb
// and Cr.
struct TYCbCrPage {
  int W = 0, H = 0, Sub = 1, Rps = 1;
  int Compression = COMPRESSION_NONE;
  std::vector<float> BlackWhite;  // 6 values, or none
  std::vector<float> Luma;        // 3 values, or none
};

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
  TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, (uint16_t)P.Sub, (uint16_t)1);
  if (!P.BlackWhite.empty()) TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, P.BlackWhite.data());
  if (!P.Luma.empty()) TIFFSetField(t, TIFFTAG_YCBCRCOEFFICIENTS, P.Luma.data());
  const int blocks = (P.W + P.Sub - 1) / P.Sub;
  const size_t rowLen = (size_t)blocks * (P.Sub + 2);
  std::mt19937 rng(P.W * 7 + P.Sub);
  std::vector<uint8_t> rows(rowLen * P.H);
  for (int y = 0; y < P.H; ++y)
    for (int b = 0; b < blocks; ++b) {
      uint8_t* s = rows.data() + rowLen * y + (size_t)b * (P.Sub + 2);
      for (int i = 0; i < P.Sub; ++i) s[i] = (uint8_t)((b * P.Sub + i) * 5 + y * 9 + rng() % 7);
      // Chroma over the whole range, extremes too, so that clamping shows.
      s[P.Sub] = (uint8_t)(b * 29 + y * 3);
      s[P.Sub + 1] = (uint8_t)(255 - b * 17 - y * 11);
    }
  for (int s = 0; s * P.Rps < P.H; ++s) {
    const int n = std::min(P.Rps, P.H - s * P.Rps);
    uint8_t* data = rows.data() + rowLen * (size_t)(s * P.Rps);
    const tmsize_t bytes = (tmsize_t)(rowLen * n);
    // Raw: libtiff's scanline writer does not take subsampled rows.
    if (P.Compression == COMPRESSION_NONE)
      ASSERT_EQ(TIFFWriteRawStrip(t, (uint32_t)s, data, bytes), bytes);
    else
      ASSERT_GE(TIFFWriteEncodedStrip(t, (uint32_t)s, data, bytes), 0);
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

TYCbCrPage Ycc(int W, int H, int Sub, int Rps) {
  TYCbCrPage P;
  P.W = W, P.H = H, P.Sub = Sub, P.Rps = Rps;
  return P;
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
  };
  lmrtest::TempDir dir;
  for (const TRgbaCase& r : rows) {
    SCOPED_TRACE(r.Why);
    const std::string file = dir.file("page.tif");
    r.Make(file);
    int W = 0, H = 0;
    const std::vector<uint8_t> want = LibtiffRgba(file, W, H);
    ASSERT_FALSE(want.empty());
    TLoaded l;
    LoadBytes(lmrtest::ReadFileBytes(file), l);
    ASSERT_TRUE(l.Ok) << l.Reason;
    EXPECT_TRUE(l.Warnings.empty()) << l.Warnings.front();
    ASSERT_EQ(l.Bitmap.Width(), W);
    ASSERT_EQ(l.Bitmap.Height(), H);
    int bad = 0;
    for (int y = 0; y < H && bad < 5; ++y)
      for (int x = 0; x < W && bad < 5; ++x) {
        const TRGB p = l.Bitmap.GetPixelRGB(x, y);
        const uint8_t* q = want.data() + ((size_t)y * W + x) * 4;
        if (p.r != q[0] || p.g != q[1] || p.b != q[2]) {
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(p.r) << " " << int(p.g) << " " << int(p.b)
                        << ", libtiff " << int(q[0]) << " " << int(q[1]) << " " << int(q[2]);
          ++bad;
        }
      }
  }
}

}  // namespace
