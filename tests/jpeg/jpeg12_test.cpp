// 12-bit JPEG (the DICOM reader's decoder, and files opened directly): data
// made by DCMTK's 12-bit encoder, decoded back to values close to the
// source and to what DCMTK's own tools decode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djeijg12.h"
#include "dcmtk/oflog/oflog.h"
#include "record/iefiletypes.h"
#include "record/ielimits.h"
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

// A 12-bit JPEG file opened directly (libjpeg's 8-bit build refuses it):
// dcmcjpeg's frame of a native 12-bit DICOM file, loaded through the front,
// gives dcmdjpeg's samples, stretched to 16 bits in the native format and
// scaled to 8 bits for display.
TEST(Jpeg12, FilesOpenedDirectlyGiveDcmtksDecoding) {
  struct {
    const char* Why;
    dicomtest::TFixture F;
    const char* Process;
  } Rows[] = {
      {"grey, extended sequential", DicomImage(1, 16, 12), "+ee"},
      {"grey, progressive", DicomImage(1, 16, 12), "+ep"},
      {"RGB (coded as YCbCr 4:2:2), extended sequential", DicomImage(3, 16, 12), "+ee"},
  };
  for (auto& R : Rows) {
    lmrtest::TempDir D;
    const std::string Dcm = dicomtest::MakeDicom(D, R.F, "f", "dcmcjpeg", {R.Process, "IN", "OUT"});
    const std::string Jpg = D.file("f.jpg");
    lmrtest::WriteFileBytes(Jpg, DicomJpegFrame(D, Dcm));
    const std::vector<uint32_t> Ref = DcmtkDecodedSamples(D, Dcm, true);
    const int Spp = R.F.Spp, W = R.F.W, H = R.F.H;
    ASSERT_EQ(Ref.size(), size_t(W) * H * Spp) << R.Why;
    TFrontLoad Native, Shown;
    LoadThroughFront(Jpg, Native, true);
    LoadThroughFront(Jpg, Shown);
    ASSERT_TRUE(Native.Ok && Shown.Ok) << R.Why << ": " << Native.Error << Shown.Error;
    EXPECT_EQ(Native.FileType, ftJPEG);
    EXPECT_EQ(Native.BitsPerSample, 12);
    ASSERT_EQ(Native.Bitmap.PixelFormat(), Spp == 1 ? ie16g : ie48RGB) << R.Why;
    ASSERT_EQ(Shown.Bitmap.PixelFormat(), ie24RGB) << R.Why;
    int Worst16 = 0, Worst8 = 0;
    for (int y = 0; y < H; ++y) {
      const uint8_t* N = Native.Bitmap.Scanline(y);
      const uint8_t* S = Shown.Bitmap.Scanline(y);
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < 3; ++c) {
          const double V = Ref[(size_t(y) * W + x) * Spp + (Spp == 1 ? 0 : c)];
          uint16_t N16 = 0;
          std::memcpy(&N16, N + 2 * (size_t(x) * Spp + (Spp == 1 ? 0 : c)), 2);
          Worst16 = std::max(Worst16, int(std::lround(std::abs(N16 - V * 65535 / 4095))));
          // Display rows are blue, green, red.
          Worst8 = std::max(Worst8, int(std::lround(std::abs(S[x * 3 + 2 - c] - V * 255 / 4095))));
        }
    }
    EXPECT_LE(Worst16, 1) << R.Why;
    EXPECT_LE(Worst8, 1) << R.Why;
  }
}

// The limits record reaches the 12-bit decoder, which DCMTK gives no limits
// of its own: the scans of a progressive frame, and the memory its
// coefficients need beyond the picture.
TEST(Jpeg12, LimitsReachTheDecoder) {
  const int W = 64, H = 40;
  const std::vector<uint8_t> J = Encode12(Ramp(W, H, 3), W, H, 3, EJM_progressive);
  TIELimits& L = IELimits();
  const TIELimits Saved = L;
  L.MaxScans = 3;
  TJpegLoad Scans;
  Read12(J, Scans, false);
  L = Saved;
  EXPECT_FALSE(Scans.Ok());
  EXPECT_NE(Scans.Reason().find("more than 3 scans"), std::string::npos) << Scans.Reason();
  // The reader's own check counts the 24-bit picture and the decoder's
  // 16-bit samples (9 bytes a pixel); the progressive decoder needs 12.
  L.MaxPixelBytes = 10 * W * H;
  TJpegLoad Memory;
  Read12(J, Memory, false);
  L = Saved;
  EXPECT_FALSE(Memory.Ok());
  EXPECT_NE(Memory.Reason().find("the 12-bit image needs 30720 bytes, more than the limit of 25600"),
            std::string::npos)
      << Memory.Reason();
}

}  // namespace
