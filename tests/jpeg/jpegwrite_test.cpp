// JPEG writer: the files it writes as djpeg, ImageMagick and exiftool see
// them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "record/ieicc.h"
#include "jpeghelpers.h"

using namespace jpegtest;

namespace {

std::string Identify(const std::string& File, const std::string& Format) {
  return lmrtest::RunToolOk("/usr/bin/identify", {"-format", Format, File}).out;
}

// Settings as the file shows them: sampling, interlace, quality estimate of
// ImageMagick, and djpeg's pixels close to the source.
TEST(JpegWrite, SettingsReachTheFile) {
  lmrtest::TempDir D;
  TIEBitmap Src;
  FillPicture(Src, 97, 61);
  struct {
    TIOJPEGCromaSubsampling Sub;
    bool Progressive;
    int Quality;
    const char* Sampling;
    const char* Interlace;
  } Rows[] = {
      {ioJPEG_HIGH, false, 90, "2x2,1x1,1x1", "None"},
      {ioJPEG_MEDIUM, true, 75, "2x1,1x1,1x1", "JPEG"},
      {ioJPEG_NONE, false, 100, "1x1,1x1,1x1", "None"},
  };
  for (auto& R : Rows) {
    TIOParams P;
    P.JPEG_CromaSubsampling = R.Sub;
    P.JPEG_Progressive = R.Progressive;
    P.JPEG_Quality = R.Quality;
    P.JPEG_OptimalHuffman = true;
    const std::string F = D.file("w.jpg");
    lmrtest::WriteFileBytes(F, SaveJpeg(Src, P));
    EXPECT_EQ(Identify(F, "%[jpeg:sampling-factor] %[interlace] %Q"),
              std::string(R.Sampling) + " " + R.Interlace + " " + std::to_string(R.Quality));
    EXPECT_LE(MaxDiff(Djpeg(F), FromBitmap(Src)), R.Quality == 100 ? 6 : 40) << R.Sampling;
  }
}

// Grey coding weighs red, green and blue as such: pure red gives 76, not
// the 29 of blue's weight.
TEST(JpegWrite, GreyFromColourRowsUsesTheRightWeights) {
  TIEBitmap B;
  B.Allocate(16, 16, ie24RGB);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      uint8_t* p = B.Scanline(y) + x * 3;
      p[0] = 0;
      p[1] = 0;
      p[2] = 255;  // B, G, R: red
    }
  TIOParams P;
  P.JPEG_ColorSpace = ioJPEG_GRAYLEV;
  P.JPEG_Quality = 100;
  TJpegLoad L;
  LoadJpeg(SaveJpeg(B, P), L, {.Native = true});
  ASSERT_TRUE(L.Ok()) << L.Reason();
  ASSERT_EQ(L.Bitmap.PixelFormat(), ie8g);
  EXPECT_NEAR(L.Bitmap.Scanline(8)[8], 76, 1);
}

TEST(JpegWrite, DensityIsWrittenPerInch) {
  lmrtest::TempDir D;
  TIEBitmap B;
  FillPicture(B, 8, 8);
  struct {
    int Dpi;
    const char* Shown;
  } Rows[] = {{0, "300"}, {300, "300"}, {72, "72"}, {100000, "65535"}};
  for (auto& R : Rows) {
    TIOParams P;
    P.SetDpiX(R.Dpi);
    P.SetDpiY(R.Dpi);
    const std::string F = D.file("d.jpg");
    lmrtest::WriteFileBytes(F, SaveJpeg(B, P));
    const std::string Out = lmrtest::RunToolOk("/usr/bin/exiftool", {"-s3", "-JFIF:ResolutionUnit", "-JFIF:XResolution", F}).out;
    EXPECT_EQ(Out, std::string("inches\n") + R.Shown + "\n") << R.Dpi;
  }
}

// A bitmap with transparency is flattened onto white and keeps its alpha; a
// palette bitmap is written from a 24-bit copy and stays as it was.
TEST(JpegWrite, CallersBitmapIsLeftAsItWas) {
  TIEBitmap B;
  FillPicture(B, 16, 16);
  TIEBitmap* A = B.AlphaChannel();
  for (int y = 0; y < 16; ++y) std::memset(A->Scanline(y), y < 8 ? 0 : 255, 16);
  A->SyncFull();
  TIOParams P;
  P.JPEG_Quality = 100;
  P.JPEG_CromaSubsampling = ioJPEG_NONE;
  TJpegLoad L;
  LoadJpeg(SaveJpeg(B, P), L);
  ASSERT_TRUE(L.Ok()) << L.Reason();
  const TRGB Top = L.Bitmap.GetPixelRGB(3, 2);
  EXPECT_GE(std::min({Top.r, Top.g, Top.b}), 250) << "transparent rows are white";
  ASSERT_TRUE(B.HasAlphaChannel());
  EXPECT_EQ(B.GetAlphaChannel()->Scanline(2)[3], 0);

  TIEBitmap Pal;
  Pal.Allocate(8, 8, ie8p);
  const TRGB Colors[2] = {IECreateRGB(255, 0, 0), IECreateRGB(0, 0, 255)};
  Pal.SetPalette(Colors, 2);
  for (int y = 0; y < 8; ++y) std::memset(Pal.Scanline(y), y & 1, 8);
  TIOParams Q;
  EXPECT_FALSE(SaveJpeg(Pal, Q).empty());
  EXPECT_EQ(Pal.PixelFormat(), ie8p);
  EXPECT_EQ(Pal.Scanline(1)[0], 1);
}

// The record's markers follow the header (APP14 never: the library writes
// its own); a valid input profile is written as APP2 chunks in place of the
// stale ones; CMYK output carries a JFIF header.
TEST(JpegWrite, MarkersAndProfile) {
  lmrtest::TempDir D;
  TIEBitmap B;
  FillPicture(B, 20, 20);
  TIOParams P;
  P.JPEG_MarkerList.AddMarker(0xFE, "made by a test", 14);
  P.JPEG_MarkerList.AddMarker(0xEE, "Adobe stale!", 12);
  P.JPEG_MarkerList.AddMarker(0xE2, "ICC_PROFILE\0\1\1stale", 19);
  const std::string Icc = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
  const std::vector<uint8_t> Profile = lmrtest::ReadFileBytes(Icc);
  P.InputICCProfile().LoadFromBuffer(Profile.data(), int32_t(Profile.size()));
  ASSERT_TRUE(P.InputICCProfile().IsValid());
  P.JPEG_ColorSpace = ioJPEG_CMYK;
  const std::string F = D.file("m.jpg");
  lmrtest::WriteFileBytes(F, SaveJpeg(B, P));
  EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/exiftool", {"-s3", "-Comment", "-JFIFVersion", F}).out, "made by a test\n1.01\n");
  const std::string Out = lmrtest::RunToolOk("/usr/bin/exiftool", {"-b", "-ICC_Profile", F}).out;
  EXPECT_EQ(Out, std::string(Profile.begin(), Profile.end()));
  const std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(F);
  const std::string S(Bytes.begin(), Bytes.end());
  EXPECT_EQ(S.find("stale"), std::string::npos);
  EXPECT_NE(S.find("Adobe"), std::string::npos) << "the library's own APP14";
  lmrtest::RunToolOk("djpeg", {"-outfile", "/dev/null", F});
}

TEST(JpegWrite, FailuresSayWhy) {
  TIEBitmap Empty;
  TIOParams P;
  std::string Reason;
  EXPECT_TRUE(SaveJpeg(Empty, P, &Reason).empty());
  EXPECT_NE(Reason.find("empty"), std::string::npos) << Reason;
  // A stream that cannot be written: the library's error reaches the caller.
  TIEBitmap B;
  FillPicture(B, 300, 300);
  const uint8_t Nothing[1] = {0};
  TIEMemStream ReadOnly(Nothing, 1);
  TSilentProgress Pr;
  try {
    WriteJpegStream(ReadOnly, B, P, Pr.Rec);
    FAIL() << "no exception";
  } catch (const Exception& E) {
    EXPECT_NE(E.Message.find("Output file write error"), std::string::npos) << E.Message;
  }
}

}  // namespace
