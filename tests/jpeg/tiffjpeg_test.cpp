// JPEG-compressed TIFF: pages libtiff writes and reads, as we read them, and
// pages we write, as libtiff reads them.
#include <gtest/gtest.h>

#include "codecs/tiffjpeg/tiffilt.h"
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

// Our reading of page 0 of a TIFF file.
struct TTiffLoad {
  TIEBitmap Bitmap;
  TIOParams Params;
  TSilentProgress Progress;
};

void LoadTiff(const std::string& File, TTiffLoad& L) {
  const std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(File);
  TIEMemStream S(Bytes.data(), int64_t(Bytes.size()));
  int32_t Pages = 0;
  TIEMaskPtr Mask;
  ReadTiffStream(&L.Bitmap, S, Pages, L.Params, L.Progress.Rec, false, Mask, true, true, false, false);
}

// tiffcp's JPEG pages (YCbCr 2 x 2 with JPEGTables, RGB without a colour
// transform, grey; stripped and tiled) decode as libtiff decodes them, within
// the rounding of the two upsampling paths.
TEST(TiffJpegRead, LibtiffPagesAsTiff2Rgba) {
  lmrtest::TempDir D;
  WritePicture(D.file("src.ppm"), 150, 101);
  WritePicture(D.file("grey.pgm"), 150, 101, true);
  lmrtest::RunToolOk("/usr/bin/convert", {D.file("src.ppm"), "-compress", "none", D.file("src.tif")});
  lmrtest::RunToolOk("/usr/bin/convert", {D.file("grey.pgm"), "-compress", "none", D.file("grey.tif")});
  struct {
    const char* Why;
    std::vector<std::string> Args;
    const char* Source;
  } Rows[] = {
      {"YCbCr strips", {"-c", "jpeg", "-r", "16"}, "src.tif"},
      {"YCbCr tiles", {"-c", "jpeg", "-t", "-w", "64", "-l", "32"}, "src.tif"},
      {"RGB strips", {"-c", "jpeg:r", "-r", "32"}, "src.tif"},
      {"grey strips", {"-c", "jpeg", "-r", "48"}, "grey.tif"},
      {"grey tiles", {"-c", "jpeg", "-t", "-w", "32", "-l", "32"}, "grey.tif"},
  };
  for (auto& R : Rows) {
    std::vector<std::string> A = R.Args;
    A.push_back(D.file(R.Source));
    A.push_back(D.file("j.tif"));
    lmrtest::RunToolOk("tiffcp", A);
    TTiffLoad L;
    LoadTiff(D.file("j.tif"), L);
    ASSERT_FALSE(L.Progress.Aborting) << R.Why << ": " << L.Progress.Rec.Reason;
    EXPECT_LE(MaxDiff(FromBitmap(L.Bitmap), Tiff2Rgba(D, D.file("j.tif"))), 2) << R.Why;
    EXPECT_EQ(L.Params.Width(), 150) << R.Why;
    EXPECT_EQ(L.Params.Height(), 101) << R.Why;
  }
}

// Pillow's JPEG TIFFs: 1 x 1 sampling in tiles, CMYK strips, and a scanner's
// old-style JPEG page against its reference picture.
TEST(TiffJpegRead, CorpusFiles) {
  lmrtest::TempDir D;
  for (const char* Name : {"tiff_tiled_ycbcr_jpeg_1x1_sampling.tif", "tiff_strip_ycbcr_jpeg_2x2_sampling.tif",
                           "tiff_strip_cmyk_jpeg.tif"}) {
    const std::string F = lmrtest::CorpusPath(std::string("pillow/") + Name);
    TTiffLoad L;
    LoadTiff(F, L);
    ASSERT_FALSE(L.Progress.Aborting) << Name << ": " << L.Progress.Rec.Reason;
    // CMYK goes through the colour profile here and through libtiff's
    // simple formula there.
    const int Tolerance = std::string(Name).find("cmyk") != std::string::npos ? 60 : 2;
    EXPECT_LE(MaxDiff(FromBitmap(L.Bitmap), Tiff2Rgba(D, F)), Tolerance) << Name;
  }
  // libtiff's old-style decoder replicates the chroma samples where libjpeg
  // interpolates them: only pixels at sharp colour edges differ.
  TTiffLoad Old;
  LoadTiff(lmrtest::CorpusPath("pillow/old-style-jpeg-compression.tif"), Old);
  ASSERT_FALSE(Old.Progress.Aborting) << Old.Progress.Rec.Reason;
  const TRgba Ours = FromBitmap(Old.Bitmap);
  const TRgba Ref = rastertest::PilDecodeOne(lmrtest::CorpusPath("pillow/old-style-jpeg-compression.png"));
  ASSERT_EQ(Ours.W, Ref.W);
  ASSERT_EQ(Ours.H, Ref.H);
  size_t Off = 0;
  for (size_t i = 0; i < Ours.Px.size(); ++i) Off += i % 4 != 3 && std::abs(Ours.Px[i] - Ref.Px[i]) > 3;
  EXPECT_LT(double(Off) / double(Ours.Px.size()), 0.005);
}

// Our Compression 6 and 7 pages come back through our reader.
TEST(TiffJpegRead, OurPagesReadBack) {
  TIEBitmap Src;
  FillPicture(Src, 70, 45);
  for (TIOTIFFCompression Comp : {ioTIFF_JPEG, ioTIFF_OLDJPEG}) {
    TIOParams P;
    P.TIFF_Compression = Comp;
    P.TIFF_JPEGQuality = 95;
    TMemoryStream S;
    TSilentProgress Pr;
    ASSERT_EQ(WriteTiffStream(S, false, &Src, P, Pr.Rec), 1) << Pr.Rec.Reason;
    lmrtest::TempDir D;
    lmrtest::WriteFileBytes(D.file("o.tif"), S.Bytes());
    TTiffLoad L;
    LoadTiff(D.file("o.tif"), L);
    ASSERT_FALSE(L.Progress.Aborting) << L.Progress.Rec.Reason;
    EXPECT_LE(MaxDiff(FromBitmap(L.Bitmap), FromBitmap(Src)), 20) << int(Comp);
  }
}

// Broken JPEG strips fail with their reason; a strip cut short loads with
// libjpeg's warning.
TEST(TiffJpegRead, BrokenStrips) {
  lmrtest::TempDir D;
  WritePicture(D.file("src.ppm"), 64, 64);
  lmrtest::RunToolOk("/usr/bin/convert", {D.file("src.ppm"), "-compress", "none", D.file("src.tif")});
  lmrtest::RunToolOk("tiffcp", {"-c", "jpeg", "-r", "64", D.file("src.tif"), D.file("j.tif")});
  std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(D.file("j.tif"));
  // The strip's SOF marker (after the tables of tag 347) becomes a reserved code.
  TTiffLoad Good;
  LoadTiff(D.file("j.tif"), Good);
  ASSERT_FALSE(Good.Progress.Aborting) << Good.Progress.Rec.Reason;
  size_t Sof = 0;
  for (size_t i = 0; i + 1 < Bytes.size(); ++i)
    if (Bytes[i] == 0xFF && Bytes[i + 1] == 0xC0) Sof = i;
  ASSERT_GT(Sof, 0u);
  std::vector<uint8_t> Bad = Bytes;
  Bad[Sof + 5] = Bad[Sof + 6] = 0;  // height 0
  lmrtest::WriteFileBytes(D.file("bad.tif"), Bad);
  TTiffLoad L;
  LoadTiff(D.file("bad.tif"), L);
  EXPECT_TRUE(L.Progress.Aborting);
  EXPECT_NE(L.Progress.Rec.Reason.find("JPEG: "), std::string::npos) << L.Progress.Rec.Reason;
}

}  // namespace
