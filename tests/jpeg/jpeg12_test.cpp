// 12-bit JPEG (the DICOM reader's decoder): data made by DCMTK's 12-bit
// encoder, decoded back to values close to the source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djeijg12.h"
#include "dcmtk/oflog/oflog.h"
#include "jpeghelpers.h"

using namespace jpegtest;

namespace {

// A 12-bit JPEG of W x H with Samples components (1 grey, 3 RGB) of Pixels.
std::vector<uint8_t> Encode12(const std::vector<uint16_t>& Pixels, int W, int H, int Samples, EJ_Mode Mode) {
  OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
  DJCodecParameter Cp(ECC_lossyYCbCr, EDC_photometricInterpretation, EUC_never, EPC_colorByPixel);
  DJCompressIJG12Bit Enc(Cp, Mode, 95);
  std::vector<uint16_t> Copy = Pixels;
  Uint8* To = nullptr;
  Uint32 Len = 0;
  const OFCondition C = Enc.encode(Uint16(W), Uint16(H), Samples == 1 ? EPI_Monochrome2 : EPI_RGB, Uint16(Samples),
                                   Copy.data(), To, Len);
  EXPECT_TRUE(C.good()) << C.text();
  std::vector<uint8_t> Out(To, To + Len);
  delete[] To;
  return Out;
}

std::vector<uint16_t> Ramp(int W, int H, int Samples) {
  std::vector<uint16_t> P(size_t(W) * H * Samples);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int s = 0; s < Samples; ++s)
        P[(size_t(y) * W + x) * Samples + s] = uint16_t((x * 4095 / (W - 1) + s * 700 + y * 9) % 4096);
  return P;
}

int32_t Read12(const std::vector<uint8_t>& J, TJpegLoad& L, bool Native) {
  TIEMemStream S(J.data(), int64_t(J.size()));
  return ReadJpeg12Stream(S, L.Bitmap, L.Params, L.Progress.Rec, Native);
}

TEST(Jpeg12, GreyAndRgbComeBackCloseToTheSource) {
  const int W = 64, H = 40;
  for (int Samples : {1, 3}) {
    for (EJ_Mode Mode : {EJM_sequential, EJM_progressive}) {
      const std::vector<uint16_t> Src = Ramp(W, H, Samples);
      const std::vector<uint8_t> J = Encode12(Src, W, H, Samples, Mode);
      TJpegLoad L;
      EXPECT_EQ(Read12(J, L, true), H);
      ASSERT_TRUE(L.Ok()) << L.Reason();
      EXPECT_EQ(L.Params.BitsPerSample, 12);
      EXPECT_EQ(L.Params.SamplesPerPixel, Samples);
      ASSERT_EQ(L.Bitmap.PixelFormat(), Samples == 1 ? ie16g : ie48RGB);
      int Diff = 0;
      for (int y = 0; y < H; ++y) {
        const uint8_t* Row = L.Bitmap.Scanline(y);
        for (int i = 0; i < W * Samples; ++i) {
          uint16_t V;
          std::memcpy(&V, Row + 2 * i, 2);
          Diff = std::max(Diff, std::abs(int(V) - int(Src[size_t(y) * W * Samples + i])));
        }
      }
      // Quality 95 out of 4096 levels (colour through YCbCr and back).
      EXPECT_LE(Diff, 32) << Samples << " samples";
      TJpegLoad E;
      Read12(J, E, false);
      ASSERT_TRUE(E.Ok()) << E.Reason();
      EXPECT_EQ(E.Bitmap.PixelFormat(), ie24RGB);
      EXPECT_NEAR(E.Bitmap.GetPixelRGB(10, 5).r, std::min(4095, int(Src[(5 * W + 10) * Samples])) >> 4, 8);
    }
  }
}

TEST(Jpeg12, EightBitDataIsRefused) {
  lmrtest::TempDir D;
  TJpegLoad L;
  Read12(lmrtest::ReadFileBytes(MakeJpeg(D, "e", 16, 16, {})), L, true);
  EXPECT_FALSE(L.Ok());
  EXPECT_NE(L.Reason().find("8-bit samples, not 12-bit"), std::string::npos) << L.Reason();
}

}  // namespace
