// The TIFF writer: every pixel format and compression it takes, written by
// ours, checked by libtiff (tiffinfo -D), decoded by PIL (over libtiff) and
// read back by our reader; strip layout, parameter normalisation and the
// failures that say why.
#include <gtest/gtest.h>

#include "tiffwritehelpers.h"

#include "record/tiffifd.h"
#include "record/ieicc.h"
#include "platform/rtl/bytereader.h"

namespace {

using namespace tiffw;

// Equal byte strings, or the first difference (never the whole strings).
::testing::AssertionResult SameBytes(const std::string& Got, const std::string& Want) {
  if (Got == Want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < Got.size() && i < Want.size() && Got[i] == Want[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << Got.size() << " and " << Want.size() << ", first difference at "
                                       << i;
}

// How PIL's decode is compared with the source bitmap.
enum class TCheck {
  Rgb,      // PIL converts to RGB; equals the bitmap's colours
  Rgba,     // PIL converts to RGBA; colours and alpha
  Grey16,   // PIL's I;16 words equal the bitmap's
  Float,    // PIL's F values equal the bitmap's
  Inks,     // PIL's CMYK bytes are 255 - the bitmap's bytes
  High8,    // PIL's 8-bit RGB equals the high bytes of 16-bit RGB
  Decodes,  // PIL decodes the size; colours compared by our reader within Tolerance
  Lab,      // PIL's LAB bytes are the converted colours
  CmykInks, // PIL's CMYK bytes are the converted colours' inks
};

struct TCase {
  const char* Name;
  TIEPixelFormat Format;
  TIOTIFFCompression Compression;
  std::function<void(TIOParams&)> Extra;
  TCheck Check;
  int Photometric;  // expected tag 262
  int Tolerance = 0;  // of our reader's colours; -1: colour conversions not compared
  int FillOrder = 1;
  bool Alpha = false;
};

void PrintTo(const TCase& c, std::ostream* os) { *os << c.Name; }

// A bitmap whose colours a quantizer maps exactly (N distinct colours).
std::unique_ptr<TIEBitmap> FewColours(int W, int H, int N) {
  auto b = std::make_unique<TIEBitmap>(W, H, ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int k = (x + 3 * y) % N;
      uint8_t* p = b->GetScanLine(y) + 3 * x;
      p[0] = (uint8_t)(k * 40 + 3), p[1] = (uint8_t)(255 - k * 17), p[2] = (uint8_t)(k * 90 + 1);
    }
  return b;
}

// A grey ie24RGB bitmap of the greys k x Step (k < N), in no particular
// order and white first: the quantizer's palette indices are not levels.
std::unique_ptr<TIEBitmap> FewGreys(int W, int H, int N, int Step) {
  auto b = std::make_unique<TIEBitmap>(W, H, ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const uint8_t g = (uint8_t)(255 - ((x + 5 * y) % N) * Step);
      uint8_t* p = b->GetScanLine(y) + 3 * x;
      p[0] = p[1] = p[2] = g;
    }
  return b;
}

std::unique_ptr<TIEBitmap> SourceFor(const TCase& c, int W, int H) {
  if (std::string(c.Name) == "rgb-greys-to-grey") return FewGreys(W, H, 40, 6);
  if (std::string(c.Name) == "rgb-greys-to-grey-4bit") return FewGreys(W, H, 16, 17);
  if (std::string(c.Name).rfind("rgb-to-palette", 0) == 0)
    return FewColours(W, H, std::string(c.Name).find("4bit") != std::string::npos ? 12 : 200);
  auto b = Pattern(c.Format, W, H);
  if (std::string(c.Name) == "palette-grey") {
    // A grey palette in no particular order: the file holds the greys.
    TRGB pal[256];
    for (int i = 0; i < 256; ++i) {
      const uint8_t g = (uint8_t)(255 - i);
      pal[i] = IECreateRGB(g, g, g);
    }
    b->SetPalette(pal, 256);
  }
  if (c.Alpha) {
    TIEBitmap* a = b->AlphaChannel();
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) a->GetScanLine(y)[x] = (uint8_t)(x * 9 + y * 5);
    a->Full = false;
  }
  return b;
}

int TagValue(const std::vector<uint8_t>& Bytes, uint16_t Tag, int Index = 0) {
  TIEMemStream s(Bytes.data(), (int64_t)Bytes.size());
  TIETIFFIFDReader r;
  int32_t pages = 0;
  if (!OpenTiffPageReader(s, pages, 0, r)) return -9999;
  return (int)r.ReadInteger(Tag, Index, -1);
}

class TiffWriterFormats : public ::testing::TestWithParam<TCase> {};

TEST_P(TiffWriterFormats, LibtiffPilAndOurReaderAgree) {
  const TCase& c = GetParam();
  const int W = 45, H = 23;  // odd sizes: partial bytes and strips
  auto src = SourceFor(c, W, H);
  TWritten w = Write(src.get(), [&](TIOParams& p) {
    p.TIFF_Compression = c.Compression;
    p.TIFF_FillOrder = c.FillOrder;
    p.TIFF_StripCount = 3;
    if (c.Extra) c.Extra(p);
  });
  ASSERT_TRUE(w.Ok) << w.Reason;
  EXPECT_EQ(w.Pages, 1);
  EXPECT_EQ(TagValue(w.Bytes, 262), c.Photometric);
  lmrtest::TempDir dir;
  const std::string path = dir.file("out.tif");
  lmrtest::WriteFileBytes(path, w.Bytes);
  ExpectLibtiffClean(path);

  switch (c.Check) {
    case TCheck::Rgb: EXPECT_TRUE(SameBytes(PilPixels(path, 0, "RGB").Bytes, RgbBytes(*src))); break;
    case TCheck::Rgba: {
      std::string want;
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const TRGB k = src->GetPixelRGB(x, y);
          want += (char)k.r, want += (char)k.g, want += (char)k.b;
          want += (char)src->GetAlphaChannel()->GetScanLine(y)[x];
        }
      EXPECT_TRUE(SameBytes(PilPixels(path, 0, "RGBA").Bytes, want));
      break;
    }
    case TCheck::Grey16:
    case TCheck::Float: {
      std::string want;
      const int bpp = c.Check == TCheck::Float ? 4 : 2;
      for (int y = 0; y < H; ++y)
        want.append(reinterpret_cast<const char*>(src->GetScanLine(y)), (size_t)W * bpp);
      EXPECT_TRUE(SameBytes(PilPixels(path, 0, "").Bytes, want));
      break;
    }
    case TCheck::Inks: {
      std::string want;
      for (int y = 0; y < H; ++y)
        for (int i = 0; i < W * 4; ++i) want += (char)(255 - src->GetScanLine(y)[i]);
      EXPECT_TRUE(SameBytes(PilPixels(path, 0, "").Bytes, want));
      break;
    }
    case TCheck::High8: {
      std::string want;
      for (int y = 0; y < H; ++y) {
        const uint8_t* r = src->GetScanLine(y);
        for (int i = 0; i < W * 3; ++i) want += (char)r[2 * i + 1];
      }
      EXPECT_TRUE(SameBytes(PilPixels(path, 0, "RGB").Bytes, want));
      break;
    }
    case TCheck::Lab:
    case TCheck::CmykInks: {
      const bool lab = c.Check == TCheck::Lab;
      std::string want;
      std::vector<uint8_t> row((size_t)W * 4);
      for (int y = 0; y < H; ++y) {
        ConvertScanlineColors(src->GetScanLine(y), iecmsBGR, row.data(), lab ? iecmsCIELab : iecmsCMYK, W, nullptr);
        for (int i = 0; i < W * (lab ? 3 : 4); ++i)
          want += (char)(lab ? row[i] : 255 - row[i]);
      }
      EXPECT_TRUE(SameBytes(PilPixels(path, 0, "").Bytes, want));
      break;
    }
    case TCheck::Decodes: {
      TPil pil = PilPixels(path, 0, "");
      EXPECT_EQ(pil.W, W);
      EXPECT_EQ(pil.H, H);
      break;
    }
  }

  TReadBack back;
  ReadBack(w.Bytes, back);
  ASSERT_TRUE(back.Ok);
  ASSERT_EQ(back.Bitmap.Width(), W);
  ASSERT_EQ(back.Bitmap.Height(), H);
  if (c.Tolerance < 0) return;
  const bool sameFormat = src->PixelFormat() == back.Bitmap.PixelFormat() && c.Tolerance == 0 &&
                          src->PixelFormat() != ie8p;
  for (int y = 0; y < H; ++y) {
    if (sameFormat) {
      // The whole bytes of a row (the padding bits of a 1-bit row are no pixels).
      const size_t n = (size_t)(IEBitsPerPixel(src->PixelFormat()) * (int64_t)W / 8);
      ASSERT_EQ(std::memcmp(src->GetScanLine(y), back.Bitmap.GetScanLine(y), n), 0) << "row " << y;
      continue;
    }
    for (int x = 0; x < W; ++x) {
      const TRGB a = src->GetPixelRGB(x, y), b = back.Bitmap.GetPixelRGB(x, y);
      ASSERT_NEAR(a.r, b.r, c.Tolerance) << x << "," << y;
      ASSERT_NEAR(a.g, b.g, c.Tolerance) << x << "," << y;
      ASSERT_NEAR(a.b, b.b, c.Tolerance) << x << "," << y;
    }
  }
  if (c.Alpha) {
    ASSERT_TRUE(back.Mask);
    for (int y = 0; y < H; ++y)
      ASSERT_EQ(std::memcmp(back.Mask->GetScanLine(y), src->GetAlphaChannel()->GetScanLine(y), (size_t)W), 0);
  }
}

const auto kNone = nullptr;
auto Set(int Bps, int Spp, TIOTIFFPhotometInterpret Ph) {
  return [=](TIOParams& p) { p.BitsPerSample = Bps, p.SamplesPerPixel = Spp, p.TIFF_PhotometInterpret = Ph; };
}

INSTANTIATE_TEST_SUITE_P(
    All, TiffWriterFormats,
    ::testing::Values(
        TCase{"bilevel-none", ie1g, ioTIFF_UNCOMPRESSED, kNone, TCheck::Rgb, 1},
        TCase{"bilevel-mh", ie1g, ioTIFF_CCITT1D, kNone, TCheck::Rgb, 0},
        TCase{"bilevel-g3-1d", ie1g, ioTIFF_G3FAX1D, kNone, TCheck::Rgb, 0},
        TCase{"bilevel-g3-2d", ie1g, ioTIFF_G3FAX2D, kNone, TCheck::Rgb, 0},
        TCase{"bilevel-g4", ie1g, ioTIFF_G4FAX, kNone, TCheck::Rgb, 0},
        TCase{"bilevel-g4-lsb", ie1g, ioTIFF_G4FAX, kNone, TCheck::Rgb, 0, 0, 2},
        TCase{"bilevel-g3-2d-lsb", ie1g, ioTIFF_G3FAX2D, kNone, TCheck::Rgb, 0, 0, 2},
        TCase{"bilevel-lzw", ie1g, ioTIFF_LZW, kNone, TCheck::Rgb, 1},
        TCase{"bilevel-packbits", ie1g, ioTIFF_PACKBITS, kNone, TCheck::Rgb, 1},
        TCase{"bilevel-deflate", ie1g, ioTIFF_ZIP, kNone, TCheck::Rgb, 1},
        TCase{"grey8-none", ie8g, ioTIFF_UNCOMPRESSED, kNone, TCheck::Rgb, 1},
        TCase{"grey8-lzw", ie8g, ioTIFF_LZW, kNone, TCheck::Rgb, 1},
        TCase{"grey8-packbits", ie8g, ioTIFF_PACKBITS, kNone, TCheck::Rgb, 1},
        TCase{"grey8-deflate", ie8g, ioTIFF_DEFLATE, kNone, TCheck::Rgb, 1},
        TCase{"grey16-none", ie16g, ioTIFF_UNCOMPRESSED, kNone, TCheck::Grey16, 1},
        TCase{"grey16-lzw", ie16g, ioTIFF_LZW, kNone, TCheck::Grey16, 1},
        TCase{"palette-none", ie8p, ioTIFF_UNCOMPRESSED, kNone, TCheck::Rgb, 3},
        TCase{"palette-lzw", ie8p, ioTIFF_LZW, kNone, TCheck::Rgb, 3},
        TCase{"palette-grey", ie8p, ioTIFF_PACKBITS, kNone, TCheck::Rgb, 1},
        TCase{"rgb-none", ie24RGB, ioTIFF_UNCOMPRESSED, kNone, TCheck::Rgb, 2},
        TCase{"rgb-lzw-predictor", ie24RGB, ioTIFF_LZW, kNone, TCheck::Rgb, 2},
        TCase{"rgb-packbits", ie24RGB, ioTIFF_PACKBITS, kNone, TCheck::Rgb, 2},
        TCase{"rgb-deflate-best", ie24RGB, ioTIFF_ZIP, [](TIOParams& p) { p.TIFF_ZIPCompression = 2; }, TCheck::Rgb, 2},
        TCase{"rgba-none", ie24RGB, ioTIFF_UNCOMPRESSED, kNone, TCheck::Rgba, 2, 0, 1, true},
        TCase{"rgba-lzw", ie24RGB, ioTIFF_LZW, kNone, TCheck::Rgba, 2, 0, 1, true},
        TCase{"rgba-deflate", ie24RGB, ioTIFF_ZIP, kNone, TCheck::Rgba, 2, 0, 1, true},
        TCase{"rgb-to-palette", ie24RGB, ioTIFF_LZW, Set(8, 1, ioTIFF_RGB), TCheck::Rgb, 3},
        TCase{"rgb-to-palette-4bit", ie24RGB, ioTIFF_PACKBITS, Set(4, 1, ioTIFF_RGBPALETTE), TCheck::Rgb, 3},
        // Grey pictures in colour bitmaps: grey samples of their own levels.
        TCase{"rgb-greys-to-grey", ie24RGB, ioTIFF_LZW, Set(8, 1, ioTIFF_RGB), TCheck::Rgb, 1},
        TCase{"rgb-greys-to-grey-4bit", ie24RGB, ioTIFF_PACKBITS, Set(4, 1, ioTIFF_BLACKISZERO), TCheck::Rgb, 1},
        TCase{"rgb-to-cmyk", ie24RGB, ioTIFF_LZW, Set(8, 3, ioTIFF_CMYK), TCheck::CmykInks, 5, -1},
        TCase{"rgb-to-lab", ie24RGB, ioTIFF_UNCOMPRESSED, Set(8, 3, ioTIFF_CIELAB), TCheck::Lab, 8, -1},
        TCase{"cmyk-none", ieCMYK, ioTIFF_UNCOMPRESSED, kNone, TCheck::Inks, 5},
        TCase{"cmyk-lzw", ieCMYK, ioTIFF_LZW, kNone, TCheck::Inks, 5},
        TCase{"rgb48-none", ie48RGB, ioTIFF_UNCOMPRESSED, kNone, TCheck::High8, 2},
        TCase{"rgb48-deflate", ie48RGB, ioTIFF_ZIP, kNone, TCheck::High8, 2},
        TCase{"float-none", ie32f, ioTIFF_UNCOMPRESSED, kNone, TCheck::Float, 1},
        TCase{"float-deflate", ie32f, ioTIFF_ZIP, kNone, TCheck::Float, 1},
        TCase{"rgba32-packbits", ie32RGB, ioTIFF_PACKBITS, kNone, TCheck::Decodes, 2}),
    [](const ::testing::TestParamInfo<TCase>& i) {
      std::string n = i.param.Name;
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

}  // namespace
