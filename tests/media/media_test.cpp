// The media loader's limits: a frame larger than the limits the program
// hands down is refused before it is decoded, whether its container declares
// the size or only the frame's own header does.
#include <gtest/gtest.h>

#include "iebitmap.h"
#include "iemedia.h"
#include "testsupport.h"

namespace {

class MediaLimits : public ::testing::Test {
protected:
  void SetUp() override {
    std::string Error;
    ASSERT_TRUE(IEMediaLoadLibraries("", Error)) << Error;
  }
  void TearDown() override { IEMediaSetLimits(TIEMediaLimits()); }
  // One frame of ffmpeg's test pattern, W x H, as Motion JPEG in AVI.
  std::string Clip(int W, int H) {
    std::string F = fDir.file("clip" + std::to_string(W) + "x" + std::to_string(H) + ".avi");
    lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=" + std::to_string(W) + "x" + std::to_string(H) + ":rate=1",
                                  "-frames:v", "1", "-c:v", "mjpeg", F});
    return F;
  }
  lmrtest::TempDir fDir;
};

// What DecodeFirstFrame says for File under Limits ("" when it decodes);
// the decoded size in W x H.
std::string Decode(const std::string& File, const TIEMediaLimits& Limits, int& W, int& H) {
  IEMediaSetLimits(Limits);
  TIEMediaFile M;
  if (!M.LoadFile(File)) return "load: " + M.LastError();
  TIEBitmap B;
  if (!M.DecodeFirstFrame(B)) return M.LastError();
  W = B.Width();
  H = B.Height();
  return "";
}

TEST_F(MediaLimits, StreamSizeIsCheckedBeforeDecoding) {
  const std::string F = Clip(320, 240);
  struct {
    const char* Name;
    TIEMediaLimits Limits;
    const char* Why;
  } const Rows[] = {
      {"defaults", {}, ""},
      {"side", {true, 256, int64_t(4) << 30}, "the video frame of 320 x 240 pixels exceeds the largest side of 256"},
      {"bytes", {true, 1 << 20, 320 * 240 * 3 - 1}, "the video frame of 320 x 240 pixels needs 230400 bytes"},
      {"lifted", {false, 16, 16}, ""},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    int W = 0, H = 0;
    std::string Why = Decode(F, R.Limits, W, H);
    if (*R.Why == 0) {
      EXPECT_EQ(Why, "");
      EXPECT_EQ(W, 320);
      EXPECT_EQ(H, 240);
    } else {
      EXPECT_EQ(Why.find(R.Why), 0u) << Why;
    }
  }
}

// An elementary MPEG-2 stream has no container header: its size is known
// only once the decoder reads the frame's own header (3000 x 3000, 27 MB at
// 24 bits).
// Under a 16 MB bound the decoder refuses the frame before it allocates it,
// and the reason carries the decoder's words; lifted, it decodes.
TEST_F(MediaLimits, FrameHeaderSizeIsBoundedInTheDecoder) {
  const std::string F = fDir.file("big.m2v");
  lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:size=3000x3000", "-frames:v",
                                "1", "-c:v", "mpeg2video", "-f", "mpeg2video", F});
  int W = 0, H = 0;
  std::string Why = Decode(F, {true, 1 << 20, 16 << 20}, W, H);
  EXPECT_EQ(Why.find("Invalid argument: "), 0u) << Why;
  Why = Decode(F, {false, 0, 0}, W, H);
  EXPECT_EQ(Why, "");
  EXPECT_EQ(W, 3000);
}

}  // namespace
