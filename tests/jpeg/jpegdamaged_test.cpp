// Damaged JPEG files that djpeg decodes with a warning (junk between
// segments, junk right after the start of image) load through the front,
// found by content, with djpeg's picture and libjpeg's warning; junk that
// djpeg refuses fails with a reason.
#include <gtest/gtest.h>

#include "jpeghelpers.h"

using namespace jpegtest;

namespace {

constexpr uint8_t kSOI = 0xD8;

// The datastream with Junk inserted before the N-th marker Code (counted
// from 1) after the start of image; Code kSOI: right after the start.
std::vector<uint8_t> WithJunk(std::vector<uint8_t> J, uint8_t Code, int N, const std::vector<uint8_t>& Junk) {
  size_t At = 2;
  for (size_t i = 2; Code != kSOI && i + 1 < J.size(); ++i)
    if (J[i] == 0xFF && J[i + 1] == Code && --N == 0) {
      At = i;
      break;
    }
  EXPECT_TRUE(Code == kSOI || N == 0) << "marker " << int(Code) << " not found";
  J.insert(J.begin() + long(At), Junk.begin(), Junk.end());
  return J;
}

// N bytes of noise without 0xFF (which would start a marker).
std::vector<uint8_t> Noise(size_t N) {
  std::vector<uint8_t> B(N);
  for (size_t i = 0; i < N; ++i) B[i] = uint8_t((i * 37 + 11) % 255);
  return B;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> A, const std::vector<uint8_t>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

TEST(JpegDamaged, JunkThatDjpegSkipsLoadsWithItsWarning) {
  struct {
    const char* Why;
    bool Progressive;
    uint8_t Before;
    int Nth;
    std::vector<uint8_t> Junk;
    const char* Warning;
  } Rows[] = {
      {"256 zero bytes before the quantisation tables", false, 0xDB, 1, std::vector<uint8_t>(256, 0),
       "Corrupt JPEG data: 256 extraneous bytes before marker 0xdb"},
      {"noise before the frame header", false, 0xC0, 1, Noise(100), "100 extraneous bytes before marker 0xc0"},
      {"noise and fill bytes before the Huffman tables", false, 0xC4, 1, Cat(Noise(20), {0xFF, 0xFF, 0xFF}),
       "20 extraneous bytes before marker 0xc4"},
      {"noise before the third scan of a progressive file", true, 0xDA, 3, Noise(64),
       "64 extraneous bytes before marker 0xda"},
      // These were "format not recognised": no FF D8 FF to find.
      {"3 bytes right after the start of image", false, kSOI, 0, {0x00, 0x12, 0x34},
       "3 extraneous bytes before marker 0xe0"},
      {"300 bytes after the start of image, past the start search", false, kSOI, 0, Noise(300),
       "300 extraneous bytes before marker 0xe0"},
      {"noise after the start of a progressive file", true, kSOI, 0, Noise(17), "17 extraneous bytes before marker 0xe0"},
  };
  lmrtest::TempDir D;
  const std::vector<uint8_t> Plain = lmrtest::ReadFileBytes(MakeJpeg(D, "p", 90, 70, {}));
  const std::vector<uint8_t> Prog = lmrtest::ReadFileBytes(MakeJpeg(D, "g", 90, 70, {"-progressive"}));
  for (auto& R : Rows) {
    const std::string F = D.file("damaged.jpg");
    lmrtest::WriteFileBytes(F, WithJunk(R.Progressive ? Prog : Plain, R.Before, R.Nth, R.Junk));
    const lmrtest::ToolResult Ref = lmrtest::RunTool("djpeg", {"-pnm", F});
    ASSERT_EQ(Ref.exitCode, 2) << R.Why << ": djpeg should decode it with a warning";
    ASSERT_NE(Ref.err.find(R.Warning), std::string::npos) << R.Why << ": " << Ref.err;
    TFrontLoad L;
    LoadThroughFront(F, L);
    ASSERT_TRUE(L.Ok) << R.Why << ": " << L.Error;
    EXPECT_EQ(L.FileType, ftJPEG) << R.Why;
    EXPECT_NE(L.Warnings.find(R.Warning), std::string::npos) << R.Why << ": " << L.Warnings;
    EXPECT_TRUE(SamePicture(FromBitmap(L.Bitmap), PnmToRgba(Ref.out))) << R.Why;
  }
}

TEST(JpegDamaged, JunkThatDjpegRefusesFailsWithAReason) {
  lmrtest::TempDir D;
  const std::vector<uint8_t> Plain = lmrtest::ReadFileBytes(MakeJpeg(D, "p", 40, 30, {}));
  struct {
    const char* Why;
    std::vector<uint8_t> Bytes;
    const char* Reason;
  } Rows[] = {
      {"start of image and noise, no frame header", Cat({0xFF, 0xD8}, Noise(400)),
       "JPEG: no start of image (FF D8 FF) within the first 150 bytes"},
      {"a reserved marker in the junk after the start", WithJunk(Plain, kSOI, 0, Cat(Noise(5), {0xFF, 0x12})),
       "JPEG: Unsupported marker type 0x12"},
  };
  for (auto& R : Rows) {
    const std::string F = D.file("refused.jpg");
    lmrtest::WriteFileBytes(F, R.Bytes);
    EXPECT_EQ(lmrtest::RunTool("djpeg", {"-pnm", F}).exitCode, 1) << R.Why;
    TFrontLoad L;
    LoadThroughFront(F, L);
    EXPECT_FALSE(L.Ok) << R.Why;
    EXPECT_NE(L.Error.find(R.Reason), std::string::npos) << R.Why << ": " << L.Error;
  }
}

}  // namespace
