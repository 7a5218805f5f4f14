// Lossless JPEG (SOF3) files opened directly, which libjpeg's 8-bit build
// refuses: the DICOM reader's lossless decoder reads them, and they come
// back as exactly the samples that DCMTK's encoders were given.
#include <gtest/gtest.h>

#include <algorithm>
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

// ffmpeg's lossless JPEG: besides the tables the scan uses it stores the
// usual AC tables of 162 codes, which no lossless scan reads. RGB is coded
// at 9 bits through its reversible colour transform: the picture equals
// ffmpeg's own decoding (and the source) byte for byte. YCbCr comes in
// MCUs of 1 x 2 or 2 x 2 luma samples and 1 x 2 or 1 x 1 chroma samples:
// the picture equals ffmpeg's decoded planes, turned to RGB by the JFIF
// formula with each chroma sample over the pixels it covers. Odd sides
// leave part-filled MCUs at the edges.
const uint8_t kSosMarker[2] = {0xFF, 0xDA};

TEST(JpegLossless, FfmpegFramesAsFfmpegReadsThem) {
  const int W = 65, H = 43;
  lmrtest::TempDir D;
  const std::string Src = D.file("src.png"), Raw = D.file("ff.raw");
  lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=66x44", "-vf",
                                "noise=alls=80:allf=u,format=rgb24,crop=65:43:0:0", "-frames:v", "1", Src});
  struct {
    const char* PixFmt;
    int Hs, Vs;  // chroma subsampling of the YCbCr formats; 0 for RGB
  } Rows[] = {{"bgr24", 0, 0}, {"yuvj444p", 1, 1}, {"yuvj422p", 2, 1}, {"yuvj420p", 2, 2}};
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.PixFmt);
    const std::string Jpg = D.file(std::string(R.PixFmt) + ".jpg");
    lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-i", Src, "-c:v", "ljpeg", "-pix_fmt", R.PixFmt, Jpg});
    TFrontLoad L;
    LoadThroughFront(Jpg, L);
    ASSERT_TRUE(L.Ok) << L.Error;
    EXPECT_EQ(L.Warnings, "");
    EXPECT_EQ(L.BitsPerSample, 8);
    ASSERT_EQ(L.Bitmap.PixelFormat(), ie24RGB);
    ASSERT_EQ(L.Bitmap.Width(), W);
    ASSERT_EQ(L.Bitmap.Height(), H);
    lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-i", Jpg, "-f", "rawvideo", "-pix_fmt", R.PixFmt, Raw});
    const auto Ref = lmrtest::ReadFileBytes(Raw);
    std::vector<uint8_t> Want;  // b, g, r per pixel
    if (R.Hs == 0) {
      Want = Ref;
    } else {
      const int Cw = (W + R.Hs - 1) / R.Hs, Ch = (H + R.Vs - 1) / R.Vs;
      ASSERT_EQ(Ref.size(), size_t(W) * H + 2 * size_t(Cw) * Ch);
      const uint8_t *Y = Ref.data(), *Cb = Y + W * H, *Cr = Cb + Cw * Ch;
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const int C = y / R.Vs * Cw + x / R.Hs;
          const TRGB P = IEYCbCrToRGB(Y[y * W + x], Cb[C], Cr[C]);
          Want.insert(Want.end(), {P.b, P.g, P.r});
        }
    }
    ASSERT_EQ(Want.size(), size_t(W) * H * 3);
    int Differ = 0;
    for (int y = 0; y < H; ++y) Differ += std::memcmp(L.Bitmap.Scanline(y), &Want[size_t(y) * W * 3], W * 3) != 0;
    EXPECT_EQ(Differ, 0) << "rows differing from ffmpeg's decoding";
    if (R.Hs == 0) {
      lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-i", Src, "-f", "rawvideo", "-pix_fmt", "bgr24", Raw});
      EXPECT_EQ(lmrtest::ReadFileBytes(Raw), Want) << "the source";
    }
  }
  // Restart intervals are not read in MCUs of several samples: refused.
  auto Bytes = lmrtest::ReadFileBytes(D.file("yuvj420p.jpg"));
  const auto Sos = std::search(Bytes.begin(), Bytes.end(), std::begin(kSosMarker), std::end(kSosMarker));
  ASSERT_NE(Sos, Bytes.end());
  Bytes.insert(Sos, {0xFF, 0xDD, 0, 4, 0, 8});
  lmrtest::WriteFileBytes(D.file("dri.jpg"), Bytes);
  TFrontLoad L;
  LoadThroughFront(D.file("dri.jpg"), L);
  EXPECT_FALSE(L.Ok);
  EXPECT_NE(L.Error.find("JPEG: lossless JPEG restart intervals in a frame of subsampled components are not supported"),
            std::string::npos)
      << L.Error;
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
  // A Huffman table segment of class and number TcTh, the 16 counts and
  // the symbols (all 0 but the first, First), put before the scan.
  auto WithTable = [&](uint8_t TcTh, std::vector<uint8_t> Counts, uint8_t First) {
    int Total = 0;
    for (uint8_t C : Counts) Total += C;
    std::vector<uint8_t> Seg = {0xFF, 0xC4, uint8_t((19 + Total) >> 8), uint8_t(19 + Total), TcTh};
    Seg.insert(Seg.end(), Counts.begin(), Counts.end());
    Seg.push_back(First);
    Seg.insert(Seg.end(), size_t(Total - 1), 0);
    std::vector<uint8_t> J = Good;
    J.insert(J.begin() + long(Sos), Seg.begin(), Seg.end());
    return J;
  };
  std::vector<uint8_t> Counts257(16, 0);
  Counts257[15] = 255;
  Counts257[14] = 2;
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
      {"a table of 257 codes", WithTable(0x10, Counts257, 0), "Huffman table 0 holds 257 codes (at most 256)"},
      {"three codes of one bit", WithTable(0x01, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0),
       "Huffman table 1 holds more codes of some length than the code space has room for"},
      {"the scan's table names category 20", WithTable(0x00, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20),
       "scan uses Huffman table 0, which names difference category 20 (at most 16)"},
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
