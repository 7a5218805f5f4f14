// WBMP reader and writer, against netpbm (pbmtowbmp, wbmptopbm), ImageMagick
// and PIL.
#include <gtest/gtest.h>

#include "codecs/raster/iewbmp.h"
#include "codectest.h"
#include "record/ioparams.h"

using namespace codectest;
using rastertest::PilDecodeOne;
using rastertest::SamePicture;

namespace {

struct TWbmp {
  TIEBitmap Bitmap;
  TIOParams Params;
  TOutcome Out;
};

void LoadWbmp(const std::vector<uint8_t>& Data, TWbmp& L, bool Preview = false) {
  L.Out = ReadBytes(Data, [&](TStream& s, TProgressRec& p) { ReadWbmpStream(s, L.Bitmap, L.Params, p, Preview); });
}

std::vector<uint8_t> WriteWbmp(TIEBitmap& B) {
  TIOParams P;
  return WriteBytes([&](TStream& s, TProgressRec& p) { WriteWbmpStream(s, B, P, p); });
}

// A bitmap of W x H, black but for the rightmost White columns.
void RightEdge(TIEBitmap& B, int W, int H, int White) {
  B.Allocate(W, H, ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = W - White; x < W; ++x) std::memset(B.GetScanLine(y) + 3 * x, 255, 3);
}

}  // namespace

TEST(WbmpRead, FilesOfNetpbmAndImageMagick) {
  lmrtest::TempDir Dir;
  Python(
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.new('1', (203, 9))\n"
      "im.putdata([((x * 7 + y * 3) % 5) < 2 for y in range(9) for x in range(203)])\n"
      "im.save(sys.argv[1] + '/src.pbm')\n",
      {Dir.path()});
  const std::string Src = Dir.file("src.pbm");
  const std::string Netpbm = Dir.file("netpbm.wbmp"), Magick = Dir.file("magick.wbmp");
  lmrtest::WriteFileBytes(Netpbm, lmrtest::RunToolOk("pbmtowbmp", {Src}).out);
  lmrtest::RunToolOk(kConvert, {Src, "WBMP:" + Magick});
  const TRgba Want = PilDecodeOne(Src);
  for (const auto& File : {Netpbm, Magick}) {
    SCOPED_TRACE(File);
    TWbmp L;
    LoadWbmp(lmrtest::ReadFileBytes(File), L);
    ASSERT_TRUE(L.Out.Ok) << L.Out.Reason;
    EXPECT_EQ(L.Bitmap.PixelFormat(), ie1g);
    EXPECT_EQ(L.Params.BitsPerSample, 1);
    EXPECT_TRUE(SamePicture(Rgba(L.Bitmap), Want));
  }
}

TEST(WbmpRead, BrokenFiles) {
  struct TRow {
    const char* Why;
    std::vector<uint8_t> Data;
    bool Ok;
    const char* Expect;
  };
  const std::vector<TRow> Rows = {
      {"type 1", {1, 0, 8, 1, 0xFF}, false, "type 1 with fixed header 0 is not supported"},
      {"fixed header 3", {0, 3, 8, 1, 0xFF}, false, "type 0 with fixed header 3"},
      {"zero width", {0, 0, 0, 1, 0xFF}, false, "image size 0 x 1"},
      {"header cut short", {0, 0, 0x81}, false, "ends inside its header"},
      {"huge image from a few bytes", {0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0}, false,
       "exceeds the largest side"},
      {"rows cut short", {0, 0, 16, 4, 1, 2, 3}, true, "rows end in row 2 of 4"},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    TWbmp L;
    LoadWbmp(Row.Data, L);
    ExpectOutcome(L.Out, Row.Ok, Row.Expect);
  }
  // An integer whose four bytes all have the top bit set ends after the
  // fourth byte: 0x80 0x80 0x80 0x81 is a width of 1, the next byte the
  // height.
  TWbmp L;
  LoadWbmp({0, 0, 0x80, 0x80, 0x80, 0x81, 2, 0x80, 0x00}, L);
  ASSERT_TRUE(L.Out.Ok) << L.Out.Reason;
  EXPECT_EQ(L.Bitmap.Width(), 1);
  EXPECT_EQ(L.Bitmap.Height(), 2);
  EXPECT_EQ(L.Bitmap.GetPixelRGB(0, 0).r, 255);
  EXPECT_EQ(L.Bitmap.GetPixelRGB(0, 1).r, 0);
}

TEST(WbmpWrite, HeaderRowsAndNetpbm) {
  // A width of 200 is the two bytes 0x81 0x48; a 1-bit image is written as
  // it is; wbmptopbm reads the file back.
  lmrtest::TempDir Dir;
  TIEBitmap Src;
  Picture(Src, 200, 3, 2);
  TIEBitmap Mono;
  Mono.Assign(Src);
  Mono.SetPixelFormat(ie1g);
  const auto Data = WriteWbmp(Mono);
  ASSERT_EQ(Data.size(), 5u + 25 * 3);
  EXPECT_EQ(std::vector<uint8_t>(Data.begin(), Data.begin() + 5), (std::vector<uint8_t>{0, 0, 0x81, 0x48, 3}));
  EXPECT_EQ(std::memcmp(&Data[5 + 25], Mono.GetScanLine(1), 25), 0);
  const std::string File = Dir.file("a.wbmp");
  lmrtest::WriteFileBytes(File, Data);
  EXPECT_TRUE(SamePicture(NetpbmDecode("wbmptopbm", File, Dir), rastertest::FromBitmap(Mono)));
  // A colour image is reduced to 1 bit first.
  EXPECT_EQ(WriteWbmp(Src), Data);
  EXPECT_EQ(Src.PixelFormat(), ie24RGB);
}

TEST(WbmpWrite, LargeImagesAreScaledNotCropped) {
  // The white band at the right edge of a 300 x 200 image survives: the
  // image is scaled to 255 x 170, not cut.
  struct TRow {
    int W, H, WantW, WantH;
  };
  for (const TRow& Row : {TRow{300, 200, 255, 170}, TRow{200, 300, 170, 255}, TRow{255, 255, 255, 255},
                          TRow{1000, 2, 255, 1}}) {
    SCOPED_TRACE(std::to_string(Row.W) + "x" + std::to_string(Row.H));
    TIEBitmap Src;
    RightEdge(Src, Row.W, Row.H, Row.W / 10);
    TWbmp L;
    LoadWbmp(WriteWbmp(Src), L);
    ASSERT_TRUE(L.Out.Ok);
    EXPECT_EQ(L.Bitmap.Width(), Row.WantW);
    EXPECT_EQ(L.Bitmap.Height(), Row.WantH);
    EXPECT_EQ(L.Bitmap.GetPixelRGB(Row.WantW - 1, Row.WantH - 1).r, 255);
    EXPECT_EQ(L.Bitmap.GetPixelRGB(0, 0).r, 0);
    EXPECT_EQ(Src.Width(), Row.W);
  }
}
