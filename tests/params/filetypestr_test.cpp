/*
 * Checks the two display texts that TIOParams builds, one naming the file type and one describing
 * size and colours, against tables of expected strings. Each row fills a fresh record, through a
 * small function in the first table and through four numbers in the second. A LocaleGuard sets the
 * locale and must be alive while the text is built, because wording and digit grouping depend on
 * it. File type texts are searched for a fragment, while image texts must match completely.
 */
#include <gtest/gtest.h>

#include "front/iefiletypestr.h"
#include "record/iefiletypes.h"
#include "record/ieuserlocale.h"
#include "record/ioparams.h"
#include "localeguard.h"

namespace {

using namespace paramstest;

TIEUserLocale English() { return EnglishLocale(); }
TIEUserLocale German() { return GermanLocale(); }

TEST(FileTypeStr, Table) {
  LocaleGuard g(English());
  struct Row {
    const char* what;
    void (*set)(TIOParams&);
    const char* expected;
  };
  // The camera name in the 15-character row loses its trailing space and control character but
  // keeps the inner tab. One character more and the name is left out altogether.
  const Row rows[] = {
      {"no type", [](TIOParams& p) { p.FileType = ftNone; }, ""},
      {"type without entry", [](TIOParams& p) { p.FileType = 12345; }, ""},
      {"JPEG YCbCr", [](TIOParams& p) { p.FileType = ftJPEG; p.JPEG_ColorSpace = ioJPEG_YCbCr; }, "JPEG Image (JPEG YCbCr)"},
      {"JPEG RGB: no detail", [](TIOParams& p) { p.FileType = ftJPEG; p.JPEG_ColorSpace = ioJPEG_RGB; }, "JPEG Image (JPEG)"},
      {"TIFF LZW", [](TIOParams& p) { p.FileType = ftTIFF; p.TIFF_Compression = ioTIFF_LZW; }, "TIFF Image (TIFF LZW)"},
      {"TIFF unknown", [](TIOParams& p) { p.FileType = ftTIFF; p.TIFF_Compression = ioTIFF_UNKNOWN; }, "TIFF Image (TIFF)"},
      {"TIFF ordinal past the enumeration",
       [](TIOParams& p) { p.FileType = ftTIFF; p.TIFF_Compression = (TIOTIFFCompression)200; }, "TIFF Image (TIFF)"},
      {"BMP OS/2 v2", [](TIOParams& p) { p.FileType = ftBMP; p.BMP_Version = ioBMP_BMOS2V2; }, "(BMP OS/2 v2)"},
      {"TGA plain", [](TIOParams& p) { p.FileType = ftTGA; p.TGA_Compressed = false; }, " Uncompressed)"},
      {"PCX RLE", [](TIOParams& p) { p.FileType = ftPCX; p.PCX_Compression = ioPCX_RLE; }, "(PCX)"},
      {"PNG interlaced", [](TIOParams& p) { p.FileType = ftPNG; p.PNG_Interlaced = true; }, "(PNG Interlaced)"},
      {"RAW 15 characters trimmed",
       [](TIOParams& p) { p.FileType = ftRAW; p.RAW_Camera = " Cam\tModel X1 \x01"; }, " Cam\tModel X1)"},
      {"RAW 16 characters", [](TIOParams& p) { p.FileType = ftRAW; p.RAW_Camera = "0123456789abcdef"; }, ")"},
  };
  for (const Row& r : rows) {
    TIOParams p;
    r.set(p);
    const std::string s = p.FileTypeStr();
    // An empty expectation needs an exact comparison, because searching for an empty string
    // succeeds in any text.
    if (r.expected[0] == 0) EXPECT_EQ(s, "") << r.what;
    else EXPECT_NE(s.find(r.expected), std::string::npos) << r.what << ": " << s;
  }
  // The closing bracket expected by the 16-character row also ends other texts, so the absence of
  // the name is checked separately.
  TIOParams raw;
  raw.FileType = ftRAW;
  raw.RAW_Camera = "0123456789abcdef";
  EXPECT_EQ(raw.FileTypeStr().find("0123"), std::string::npos);
}

TEST(ImageInfoStr, Table) {
  struct Row {
    TIEUserLocale loc;
    TIEMsgLanguage lang;
    int w, h, spp, bps;
    const char* expected;
  };
  // The colour text follows samples times bits: 3 x 8 and 4 x 8 both read 16M, while 3 x 16 reads
  // 48 bit. 65536 x 65536 is 4294967296, which needs a product wider than 32 bits. A zero width or
  // height drops the size part. In the last row the language is German but the grouping comma
  // still comes from the English locale.
  const Row rows[] = {
      {English(), TIEMsgLanguage::FollowSystem, 640, 480, 3, 8, "640 x 480 pixels, 16M Colors"},
      {English(), TIEMsgLanguage::FollowSystem, 640, 480, 4, 8, "640 x 480 pixels, 16M Colors"},
      {English(), TIEMsgLanguage::FollowSystem, 640, 480, 1, 8, "640 x 480 pixels, 256 Colors"},
      {English(), TIEMsgLanguage::FollowSystem, 640, 480, 1, 1, "640 x 480 pixels, 2 Colors"},
      {English(), TIEMsgLanguage::FollowSystem, 0, 480, 1, 16, "65,536 Colors"},
      {English(), TIEMsgLanguage::FollowSystem, 10, 0, 3, 16, "48 bit Colors"},
      {English(), TIEMsgLanguage::FollowSystem, 10, 10, 3, 32, "10 x 10 pixels, RGB HDR"},
      {English(), TIEMsgLanguage::FollowSystem, 1, 1, 1, 32, "1 x 1 pixels, 32 bit Colors"},
      {English(), TIEMsgLanguage::FollowSystem, 1, 1, 4, 16, "1 x 1 pixels, 64 bit Colors"},
      {English(), TIEMsgLanguage::FollowSystem, 1, 1, 65536, 65536, "1 x 1 pixels, 4294967296 bit Colors"},
      {German(), TIEMsgLanguage::FollowSystem, 640, 480, 4, 8, "640 x 480 Pixel, 16.777.216 Farben"},
      {German(), TIEMsgLanguage::FollowSystem, 640, 480, 3, 16, "640 x 480 Pixel, 48 bit Farben"},
      {German(), TIEMsgLanguage::English, 640, 480, 4, 8, "640 x 480 pixels, 16M Colors"},
      {English(), TIEMsgLanguage::German, 2, 2, 1, 16, "2 x 2 Pixel, 65,536 Farben"},
  };
  for (const Row& r : rows) {
    // Created inside the loop so that each row's locale and language end with the row.
    LocaleGuard g(r.loc, r.lang);
    TIOParams p;
    p.OriginalWidth = r.w;
    p.OriginalHeight = r.h;
    p.SamplesPerPixel = r.spp;
    p.BitsPerSample = r.bps;
    EXPECT_EQ(p.ImageInfoStr(), r.expected) << r.w << "x" << r.h << " " << r.spp << "x" << r.bps;
  }
}

}  // namespace
