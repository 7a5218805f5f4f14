// iedump reads videos as the program shows them: frame 0 (or the frame
// asked for) of an AVI, which the front reads by its type, and of an MP4,
// which the program's preview reads through the media libraries; each
// against ffmpeg's own decode of that frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using lmrtest::RunTool;
using lmrtest::RunToolOk;

// The RGB samples of a PAM file written by iedump ("" when it is none).
std::string PamRgb(const std::string& File, int& Width, int& Height) {
  const std::vector<uint8_t> B = lmrtest::ReadFileBytes(File);
  const std::string Text(B.begin(), B.end());
  const size_t End = Text.find("ENDHDR\n");
  if (End == std::string::npos || Text.find("TUPLTYPE RGB\n") == std::string::npos) return {};
  Width = std::atoi(Text.c_str() + Text.find("WIDTH ") + 6);
  Height = std::atoi(Text.c_str() + Text.find("HEIGHT ") + 7);
  return Text.substr(End + 7);
}

// Frame N as ffmpeg decodes it, RGB samples.
std::string FfmpegFrame(const std::string& File, int N) {
  return RunToolOk("ffmpeg", {"-v", "error", "-i", File, "-vf", "select=eq(n\\," + std::to_string(N) + ")",
                              "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
      .out;
}

double MeanDifference(const std::string& A, const std::string& B) {
  if (A.size() != B.size() || A.empty()) return 255;
  double Sum = 0;
  for (size_t i = 0; i < A.size(); ++i) Sum += std::abs(int(uint8_t(A[i])) - int(uint8_t(B[i])));
  return Sum / double(A.size());
}

TEST(IedumpVideo, WritesTheFrameAsFfmpegDecodesIt) {
  lmrtest::TempDir Dir;
  const std::vector<std::string> Source = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=10",
                                           "-frames:v", "5"};
  const struct {
    const char* Name;
    std::vector<std::string> Codec;
    double Tolerance;  // mean difference per sample (lossless: exact)
  } Rows[] = {
      {"ffv1.avi", {"-c:v", "ffv1", "-pix_fmt", "bgr0"}, 0},
      {"mjpeg.avi", {"-c:v", "mjpeg", "-q:v", "2"}, 3},
      {"mpeg4.mp4", {"-c:v", "mpeg4", "-q:v", "2"}, 3},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    std::vector<std::string> Args = Source;
    Args.insert(Args.end(), R.Codec.begin(), R.Codec.end());
    Args.push_back(Dir.file(R.Name));
    RunToolOk("ffmpeg", Args);
    for (int Frame : {0, 3}) {
      std::vector<std::string> Dump = {Dir.file(R.Name), Dir.file("o.pam")};
      if (Frame > 0) Dump.insert(Dump.end(), {"--page", std::to_string(Frame)});
      const auto Run = RunTool(LMR_IEDUMP_PROGRAM, Dump);
      ASSERT_EQ(Run.exitCode, 0) << Run.err;
      int W = 0, H = 0;
      const std::string Ours = PamRgb(Dir.file("o.pam"), W, H);
      EXPECT_EQ(W, 96);
      EXPECT_EQ(H, 64);
      EXPECT_LE(MeanDifference(Ours, FfmpegFrame(Dir.file(R.Name), Frame)), R.Tolerance) << "frame " << Frame;
    }
  }
  // A file named as a video that holds none: the media reader's reason.
  lmrtest::WriteFileBytes(Dir.file("text.mp4"), std::string("not a video at all\n"));
  const auto Bad = RunTool(LMR_IEDUMP_PROGRAM, {Dir.file("text.mp4"), Dir.file("b.pam")});
  EXPECT_EQ(Bad.exitCode, 1);
  EXPECT_NE(Bad.err.find("iedump: " + Dir.file("text.mp4") + ": "), std::string::npos) << Bad.err;
}

}  // namespace
