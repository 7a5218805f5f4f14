// JPEG-compressed TIFF: pages we write, as libtiff reads them.
#include <gtest/gtest.h>

#include "codecs/tiffjpeg/tiffilt_write.h"
#include "jpeghelpers.h"

using namespace jpegtest;

namespace {

// libtiff's RGBA decoding of a TIFF page (tiff2rgba writes an
// uncompressed RGBA TIFF; PIL hands its pixels out).
TRgba Tiff2Rgba(const lmrtest::TempDir& D, const std::string& File) {
  const std::string Out = D.file("rgba.tif");
  lmrtest::RunToolOk("tiff2rgba", {"-c", "none", File, Out});
  return rastertest::PilDecodeOne(Out);
}

TEST(TiffJpegWrite, LibtiffReadsOurPages) {
  lmrtest::TempDir D;
  TIEBitmap Src;
  FillPicture(Src, 83, 57);
  struct {
    TIOTIFFCompression Comp;
    TIOJPEGColorspace Cs;
    const char* Photometric;
  } Rows[] = {
      {ioTIFF_JPEG, ioJPEG_YCbCr, "YCbCr"},
      {ioTIFF_JPEG, ioJPEG_RGB, "RGB color"},
      {ioTIFF_JPEG, ioJPEG_GRAYLEV, "min-is-black"},
      {ioTIFF_OLDJPEG, ioJPEG_YCbCr, "YCbCr"},
  };
  for (auto& R : Rows) {
    TIOParams P;
    P.TIFF_Compression = R.Comp;
    P.TIFF_JPEGColorSpace = R.Cs;
    P.TIFF_JPEGQuality = 95;
    TMemoryStream S;
    TSilentProgress Pr;
    ASSERT_EQ(WriteTiffStream(S, false, &Src, P, Pr.Rec), 1) << Pr.Rec.Reason;
    const std::string F = D.file("j.tif");
    lmrtest::WriteFileBytes(F, S.Bytes());
    const std::string Info = lmrtest::RunToolOk("tiffinfo", {F}).out;
    EXPECT_NE(Info.find(R.Comp == ioTIFF_JPEG ? "Compression Scheme: JPEG" : "Compression Scheme: Old-style JPEG"),
              std::string::npos)
        << Info;
    EXPECT_NE(Info.find(std::string("Photometric Interpretation: ") + R.Photometric), std::string::npos) << Info;
    TRgba Want = FromBitmap(Src);
    if (R.Cs == ioJPEG_GRAYLEV)
      for (size_t i = 0; i < Want.Px.size(); i += 4)
        Want.Px[i] = Want.Px[i + 1] = Want.Px[i + 2] =
            uint8_t((Want.Px[i] * 299 + Want.Px[i + 1] * 587 + Want.Px[i + 2] * 114 + 500) / 1000);
    EXPECT_LE(MaxDiff(Tiff2Rgba(D, F), Want), 20) << R.Photometric;
  }
}

}  // namespace
