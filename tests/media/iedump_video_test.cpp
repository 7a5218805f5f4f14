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
      // MJPEG with the media data before the index (ffmpeg's layout, and a
      // camera's .mov): the first frame's JPEG start lies near the file's
      // start, which loaded the video as one JPEG.
      {"mjpeg.mp4", {"-c:v", "mjpeg", "-q:v", "2"}, 3},
      {"mjpeg.mov", {"-c:v", "mjpeg", "-q:v", "2"}, 3},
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
  // The MJPEG MP4 of the fault: its last frame (ffprobe counts 10).
  const std::string Mjpeg = lmrtest::FixturePath("media/mjpeg-in-mp4-10-frames.mp4");
  const auto Last = RunTool(LMR_IEDUMP_PROGRAM, {Mjpeg, Dir.file("last.pam"), "--page", "9"});
  ASSERT_EQ(Last.exitCode, 0) << Last.err;
  int W = 0, H = 0;
  EXPECT_LE(MeanDifference(PamRgb(Dir.file("last.pam"), W, H), FfmpegFrame(Mjpeg, 9)), 3);
  // An MPEG-2 program stream one macroblock row high: the decoder takes
  // fewer slice threads than it was offered and says so, which is no word
  // on the file (a download without a length failed on it as a cut).
  RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x16:rate=10", "-frames:v", "5",
                       "-c:v", "mpeg2video", "-q:v", "2", "-f", "mpeg", Dir.file("thin.mpg")});
  const auto Thin = RunTool(LMR_IEDUMP_PROGRAM, {Dir.file("thin.mpg"), Dir.file("thin.pam")});
  EXPECT_EQ(Thin.exitCode, 0) << Thin.err;
  EXPECT_EQ(Thin.err, "");
  // A file named as a video that holds none: the media reader's reason.
  lmrtest::WriteFileBytes(Dir.file("text.mp4"), std::string("not a video at all\n"));
  const auto Bad = RunTool(LMR_IEDUMP_PROGRAM, {Dir.file("text.mp4"), Dir.file("b.pam")});
  EXPECT_EQ(Bad.exitCode, 1);
  EXPECT_NE(Bad.err.find("iedump: " + Dir.file("text.mp4") + ": "), std::string::npos) << Bad.err;
}

// Videos cut inside frame 12, an H.264 one inside frame 10 (made by ffmpeg,
// cut where ffprobe places the frame's data): a Motion JPEG frame cut
// inside its JPEG data still makes a picture, which loads with the warning
// a cut JPEG file gives and the decoder's own words; a raw frame cut short
// makes none and is not counted; the frames before the cut load without a
// word. Matroska's demuxer drops a cut block: the file holds whole frames
// only, and any of them says that the file ends before its stream does.
// Nothing of the video libraries reaches the terminal but as iedump's
// warnings.
TEST(IedumpVideo, CutVideosSayWhatIsLeft) {
  lmrtest::TempDir Dir;
  const struct {
    std::string Name, Source;
    std::vector<std::string> Codec;
    int CutPacket;
  } Made[] = {
      {"mjpeg.avi", "testsrc=size=160x120:rate=10", {"-c:v", "mjpeg", "-q:v", "3"}, 12},
      {"raw.avi", "testsrc=size=160x120:rate=10", {"-c:v", "rawvideo", "-pix_fmt", "bgr24"}, 12},
      // With B-frames: the decoder's threads work ahead on the cut picture
      // while earlier ones are handed out.
      {"h264.avi", "testsrc2=size=320x240:rate=10", {"-c:v", "libx264"}, 10},
      // The demuxer drops the cut block: the file holds 10 whole frames.
      {"h264.mkv", "testsrc2=size=320x240:rate=10", {"-c:v", "libx264"}, 10},
  };
  for (const auto& [Name, Source, Codec, CutPacket] : Made) {
    std::vector<std::string> Args = {"-v", "error", "-y", "-f", "lavfi", "-i", Source, "-frames:v", "20"};
    Args.insert(Args.end(), Codec.begin(), Codec.end());
    Args.push_back(Dir.file(Name));
    RunToolOk("ffmpeg", Args);
    // Lines of "size,pos", one a frame.
    const std::string Packets = RunToolOk("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                      "packet=size,pos", "-of", "csv=p=0", Dir.file(Name)})
                                    .out;
    size_t Line = 0;
    for (int i = 0; i < CutPacket; ++i) Line = Packets.find('\n', Line) + 1;
    const long long Size = std::atoll(Packets.c_str() + Line);
    const long long Pos = std::atoll(Packets.c_str() + Packets.find(',', Line) + 1);
    std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(Dir.file(Name));
    ASSERT_GT(Size, 1000);
    Bytes.resize(size_t(Pos + Size / 2));
    lmrtest::WriteFileBytes(Dir.file("cut-" + Name), Bytes);
  }
  const struct {
    const char* File;
    int Page;
    int Exit;
    const char* Count;   // ImageCount when it loads
    const char* Said;    // in a warning when it loads, in the reason when not
    bool CutWarning;     // the frame's own warning
  } Rows[] = {
      // The frame before the cut is whole: nothing the libraries said of
      // the cut packet is said of it.
      {"cut-mjpeg.avi", 11, 0, "ImageCount=13", "", false},
      {"cut-mjpeg.avi", 12, 0, "ImageCount=13", "mjpeg: EOI missing", true},
      {"cut-mjpeg.avi", 13, 1, "", "frame 13 is outside 0..12", false},
      {"cut-raw.avi", 11, 0, "ImageCount=12", "the data of frame 12 end early", false},
      {"cut-raw.avi", 12, 1, "", "frame 12 is outside 0..11", false},
      {"mjpeg.avi", 19, 0, "ImageCount=20", "", false},
      // Frames the cut does not reach carry nothing the decoder said of
      // the cut one, though its threads decoded that meanwhile.
      {"cut-h264.avi", 3, 0, "ImageCount=11", "", false},
      {"cut-h264.avi", 5, 0, "ImageCount=11", "", false},
      {"cut-h264.avi", 10, 0, "ImageCount=11", "h264: error while decoding MB", true},
      // Every frame is whole, but the file is cut: the load says so.
      {"cut-h264.mkv", 0, 0, "ImageCount=10", "warning: the file ends before its video stream does, after 10 frames",
       false},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(std::string(R.File) + " " + std::to_string(R.Page));
    const auto Run = RunTool(LMR_IEDUMP_PROGRAM,
                             {Dir.file(R.File), Dir.file("o.pam"), "--page", std::to_string(R.Page), "--params"});
    EXPECT_EQ(Run.exitCode, R.Exit) << Run.err;
    if (R.Exit == 0) {
      EXPECT_NE(Run.out.find(std::string(R.Count) + "\n"), std::string::npos) << Run.out;
    }
    EXPECT_NE(Run.err.find(R.Said), std::string::npos) << Run.err;
    EXPECT_EQ(Run.err.find("iedump: warning: frame " + std::to_string(R.Page) + ": its data end early") !=
                  std::string::npos,
              R.CutWarning)
        << Run.err;
    if (std::string(R.Said).empty()) {
      EXPECT_EQ(Run.err, "");
    }
    // Every line is iedump's own.
    for (size_t At = 0; At < Run.err.size(); At = Run.err.find('\n', At) + 1) {
      EXPECT_EQ(Run.err.compare(At, 8, "iedump: "), 0) << Run.err;
      if (Run.err.find('\n', At) == std::string::npos) break;
    }
  }
  // The file of the fault: three FFV1 frames in Matroska, cut inside the
  // second, loaded its one whole frame in silence.
  const auto Mkv = RunTool(LMR_IEDUMP_PROGRAM, {lmrtest::FixturePath("media/ffv1-mkv-cut-in-frame-1.mkv"),
                                                Dir.file("m.pam"), "--params"});
  EXPECT_EQ(Mkv.exitCode, 0) << Mkv.err;
  EXPECT_NE(Mkv.out.find("ImageCount=1\n"), std::string::npos) << Mkv.out;
  EXPECT_NE(Mkv.err.find("iedump: warning: the file ends before its video stream does, after 1 frame ("),
            std::string::npos)
      << Mkv.err;
}

}  // namespace
