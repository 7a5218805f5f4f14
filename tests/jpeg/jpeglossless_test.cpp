// Lossless JPEG (SOF3) files opened directly, which libjpeg's 8-bit build
// refuses: the DICOM reader's lossless decoder reads them, and they come
// back as exactly the samples that DCMTK's encoders were given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djeijg12.h"
#include "dcmtk/oflog/oflog.h"
#include "record/ielimits.h"
#include "jpeghelpers.h"

using namespace jpegtest;

namespace {

// Sample i of the native bitmap B (ie8g, ie16g, or the R, G, B of ie24RGB).
uint32_t NativeSample(const TIEBitmap& B, int x, int y, int c) {
  const uint8_t* Row = B.Scanline(y);
  switch (B.PixelFormat()) {
    case ie8g: return Row[x];
    case ie16g: {
      uint16_t V = 0;
      std::memcpy(&V, Row + 2 * x, 2);
      return V;
    }
    default: return Row[x * 3 + 2 - c];
  }
}

// Compares a native and a display load of File with the source samples of
// Precision bits (Samples interleaved per pixel): the native samples are
// the source stretched to the bitmap's depth, the display ones scaled to 8
// bits; both within rounding.
void ExpectSourceSamples(const std::string& File, const std::vector<uint32_t>& Src, int W, int H, int Spp,
                         int Precision, const std::string& Why) {
  TFrontLoad Native, Shown;
  LoadThroughFront(File, Native, true);
  LoadThroughFront(File, Shown);
  ASSERT_TRUE(Native.Ok && Shown.Ok) << Why << ": " << Native.Error << Shown.Error;
  EXPECT_EQ(Native.FileType, ftJPEG) << Why;
  EXPECT_EQ(Native.BitsPerSample, Precision) << Why;
  EXPECT_EQ(Native.Warnings, "") << Why;
  const TIEPixelFormat Want = Spp == 3 ? ie24RGB : Precision <= 8 ? ie8g : ie16g;
  ASSERT_EQ(Native.Bitmap.PixelFormat(), Want) << Why;
  ASSERT_EQ(Shown.Bitmap.PixelFormat(), ie24RGB) << Why;
  ASSERT_EQ(Native.Bitmap.Width(), W);
  ASSERT_EQ(Native.Bitmap.Height(), H);
  const double Max = std::ldexp(1.0, Precision) - 1, NativeMax = Want == ie16g ? 65535 : 255;
  int Mismatch = 0, Worst8 = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c) {
        const double V = Src[(size_t(y) * W + x) * Spp + (Spp == 1 ? 0 : c)];
        if (NativeSample(Native.Bitmap, x, y, c) != uint32_t(std::lround(V * NativeMax / Max))) ++Mismatch;
        const double S = Shown.Bitmap.Scanline(y)[x * 3 + 2 - c];
        Worst8 = std::max(Worst8, int(std::lround(std::abs(S - V * 255 / Max))));
      }
  EXPECT_EQ(Mismatch, 0) << Why;
  EXPECT_LE(Worst8, 1) << Why;
}

// dcmcjpeg's lossless frames of native DICOM files (noise-like samples, so
// every difference category occurs): SV1 and every other predictor; DCMTK
// codes 16-bit words at precision 16 whatever bits they store.
TEST(JpegLossless, DcmcjpegFramesGiveTheSourceSamples) {
  struct {
    const char* Why;
    dicomtest::TFixture F;
    std::vector<std::string> Args;
    int Precision;
  } Rows[] = {
      {"8-bit grey, SV1", DicomImage(1, 8, 8), {"+e1"}, 8},
      {"8-bit RGB, SV1", DicomImage(3, 8, 8), {"+e1"}, 8},
      {"16-bit grey, SV1", DicomImage(1, 16, 16), {"+e1"}, 16},
      {"12 bits stored in 16, SV1", DicomImage(1, 16, 12), {"+e1"}, 16},
      {"8-bit grey, predictor 2", DicomImage(1, 8, 8), {"+el", "+sv", "2"}, 8},
      {"8-bit RGB, predictor 5", DicomImage(3, 8, 8), {"+el", "+sv", "5"}, 8},
      {"16-bit grey, predictor 3", DicomImage(1, 16, 16), {"+el", "+sv", "3"}, 16},
      {"16-bit grey, predictor 4", DicomImage(1, 16, 16), {"+el", "+sv", "4"}, 16},
      {"16-bit grey, predictor 6", DicomImage(1, 16, 16), {"+el", "+sv", "6"}, 16},
      {"16-bit grey, predictor 7", DicomImage(1, 16, 16), {"+el", "+sv", "7"}, 16},
  };
  for (auto& R : Rows) {
    lmrtest::TempDir D;
    std::vector<std::string> Args = R.Args;
    Args.insert(Args.end(), {"IN", "OUT"});
    const std::string Dcm = dicomtest::MakeDicom(D, R.F, "f", "dcmcjpeg", Args);
    const std::string Jpg = D.file("f.jpg");
    lmrtest::WriteFileBytes(Jpg, DicomJpegFrame(D, Dcm));
    const int N = R.F.W * R.F.H * R.F.Spp;
    std::vector<uint32_t> Src(static_cast<size_t>(N));
    for (int i = 0; i < N; ++i) Src[size_t(i)] = dicomtest::SourceSample(R.F, i);
    ExpectSourceSamples(Jpg, Src, R.F.W, R.F.H, R.F.Spp, R.Precision, R.Why);
  }
}

// DCMTK's 12-bit build codes lossless data at precision 12: the native
// bitmap holds them stretched to 16 bits, as a 12-bit picture.
TEST(JpegLossless, TwelveBitPrecisionIsStretched) {
  const int W = 45, H = 19;
  std::vector<uint16_t> Src(size_t(W) * H);
  for (size_t i = 0; i < Src.size(); ++i) Src[i] = uint16_t((i * 2654435761u >> 7) & 4095);
  OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
  DJCodecParameter Cp(ECC_lossyYCbCr, EDC_photometricInterpretation, EUC_never, EPC_colorByPixel);
  DJCompressIJG12Bit Enc(Cp, EJM_lossless, 1, 0);
  std::vector<uint16_t> Copy = Src;
  Uint8* To = nullptr;
  Uint32 Len = 0;
  ASSERT_TRUE(Enc.encode(Uint16(W), Uint16(H), EPI_Monochrome2, 1, Copy.data(), To, Len).good());
  lmrtest::TempDir D;
  lmrtest::WriteFileBytes(D.file("l12.jpg"), To, Len);
  delete[] To;
  ExpectSourceSamples(D.file("l12.jpg"), std::vector<uint32_t>(Src.begin(), Src.end()), W, H, 1, 12, "12-bit");
}

// Broken lossless data fail with the decoder's reason under the JPEG name;
// a declared size far beyond the scan data fails before any decoding.
TEST(JpegLossless, BrokenFramesFailWithTheirReason) {
  lmrtest::TempDir D;
  const dicomtest::TFixture F = DicomImage(1, 8, 8);
  const std::vector<uint8_t> Good = DicomJpegFrame(D, dicomtest::MakeDicom(D, F, "b", "dcmcjpeg", {"+e1", "IN", "OUT"}));
  size_t Sof = 0, Sos = 0;
  for (size_t i = 2; i + 1 < Good.size(); ++i) {
    if (Good[i] == 0xFF && Good[i + 1] == 0xC3 && Sof == 0) Sof = i;
    if (Good[i] == 0xFF && Good[i + 1] == 0xDA && Sos == 0) Sos = i;
  }
  ASSERT_TRUE(Sof != 0 && Sos != 0);
  auto Patched = [&](size_t At, std::vector<uint8_t> Bytes) {
    std::vector<uint8_t> J = Good;
    std::copy(Bytes.begin(), Bytes.end(), J.begin() + long(At));
    return J;
  };
  // Four comment segments of 64 KB after SOI; SOF: length (2), precision
  // (1), height (2), width (2), components (1).
  std::vector<uint8_t> Padded(Good.begin(), Good.begin() + 2);
  const std::vector<uint8_t> Com = {0xFF, 0xFE, 0xFF, 0xFF};
  for (int i = 0; i < 4; ++i) {
    Padded.insert(Padded.end(), Com.begin(), Com.end());
    Padded.insert(Padded.end(), 65533, 0);
  }
  const size_t PaddedSof = Sof + Padded.size() - 2;
  Padded.insert(Padded.end(), Good.begin() + 2, Good.end());
  const uint8_t Size12000[4] = {0x2E, 0xE0, 0x2E, 0xE0};
  std::copy_n(Size12000, 4, Padded.begin() + long(PaddedSof + 5));
  struct {
    const char* Why;
    std::vector<uint8_t> Bytes;
    const char* Reason;
  } Rows[] = {
      {"predictor 0", Patched(Sos + 2 + 2 + 1 + 2, {0}), "JPEG: lossless JPEG predictor 0 is outside 1..7"},
      {"two components", Patched(Sof + 9, {2}), "JPEG: lossless data with 2 components are not supported"},
      {"12000 x 12000 behind 256 KB of comments", Padded, "JPEG: header claims 12000 x 12000 pixels"},
  };
  for (auto& R : Rows) {
    lmrtest::WriteFileBytes(D.file("broken.jpg"), R.Bytes);
    TFrontLoad L;
    LoadThroughFront(D.file("broken.jpg"), L);
    EXPECT_FALSE(L.Ok) << R.Why;
    EXPECT_NE(L.Error.find(R.Reason), std::string::npos) << R.Why << ": " << L.Error;
  }
}

}  // namespace
