// Video frames and AVI writing against ffmpeg and ffprobe: frames as ffmpeg
// decodes them (exact for lossless codecs), counts as ffprobe counts them,
// the multi-image rows, and AVI files that ffprobe and ffmpeg read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "front/deroririo.h"
#include "front/derorirmio.h"
#include "iebitmap.h"
#include "front/iecounts.h"
#include "record/iefiletypes.h"
#include "record/ielimits.h"
#include "iemedia.h"
#include "front/video/ievideoio.h"
#include "testsupport.h"
#include "record/ioparams.h"

#include <zlib.h>

namespace {

const std::vector<std::string> kSource = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                                          "-f", "lavfi", "-i", "sine=frequency=1000", "-t", "1", "-fps_mode", "passthrough"};

// The fixtures are made once for all test processes of a run (ctest starts
// one per test): in a shared folder, under a lock, with a marker when done.
const std::string kFixtureDir = "/tmp/lmr-media-avi-fixtures-2";

std::string Fixture(const std::string& Name) { return kFixtureDir + "/" + Name; }

// ffmpeg with the test pattern and a tone, then Args, into Name.
void Make(const std::string& Name, std::vector<std::string> Args) {
  std::vector<std::string> All = kSource;
  All.insert(All.end(), Args.begin(), Args.end());
  All.push_back(Fixture(Name));
  lmrtest::RunToolOk("ffmpeg", All);
}

class Video : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string Error;
    ASSERT_TRUE(IEMediaLoadLibraries("", Error)) << Error;
    IEInstallVideoHooks("");
    std::filesystem::create_directories(kFixtureDir);
    const int Lock = ::open((kFixtureDir + "/.lock").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(Lock, 0);
    ::flock(Lock, LOCK_EX);
    if (!std::filesystem::exists(Fixture(".done"))) MakeFixtures();
    ::close(Lock);
  }
  static void MakeFixtures() {
    Make("mjpg.avi", {"-c:v", "mjpeg", "-q:v", "3", "-c:a", "pcm_s16le"});
    Make("raw.avi", {"-c:v", "rawvideo", "-pix_fmt", "bgr24", "-an"});
    Make("pal8.avi", {"-c:v", "rawvideo", "-pix_fmt", "pal8", "-an"});
    Make("ffv1.avi", {"-c:v", "ffv1", "-an"});
    Make("hfyu.avi", {"-c:v", "huffyuv", "-an"});
    Make("h264.mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "10"});
    Make("vp8.webm", {"-c:v", "libvpx", "-g", "10", "-b:v", "2M"});
    Make("mpeg2.mpg", {"-c:v", "mpeg2video", "-q:v", "2", "-g", "12"});
    Make("wmv2.wmv", {"-c:v", "wmv2", "-q:v", "2"});
    Make("mov.mov", {"-c:v", "mpeg4", "-q:v", "2"});
    Make("flv.flv", {"-c:v", "flv1", "-q:v", "2"});
    Make("3gp.3gp", {"-c:v", "h263", "-s", "352x288", "-q:v", "2", "-c:a", "aac"});
    Make("ts.ts", {"-c:v", "mpeg2video", "-q:v", "2"});
    Make("theora.ogv", {"-c:v", "libtheora", "-q:v", "9"});
    Make("es.mpg", {"-c:v", "mpeg2video", "-q:v", "2", "-an", "-f", "mpeg2video"});
    Make("ntsc.avi", {"-c:v", "rawvideo", "-pix_fmt", "bgr24", "-r", "24000/1001", "-an"});
    Make("odd.avi", {"-c:v", "rawvideo", "-pix_fmt", "bgr24", "-s", "101x51", "-an"});
    Make("half.avi", {"-c:v", "ffv1", "-t", "0.5", "-an"});
    lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000", "-t", "1",
                                  Fixture("sound.avi")});
    lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000", "-t", "1",
                                  Fixture("tone.wav")});
    MakeDamagedAndJoined();
    if (!::testing::Test::HasFatalFailure()) lmrtest::WriteFileBytes(Fixture(".done"), std::string());
  }
  // A Motion JPEG recording of 50 frames cut at 42 % of its size (its
  // header still states 50 frames); four 500-frame MPEG program streams,
  // each drawn differently, joined end to end (their clocks start again at
  // each join); 500 frames as a transport stream; an AVI whose headers
  // declare 60000 x 60000 pixels.
  static void MakeDamagedAndJoined() {
    lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                                  "-frames:v", "50", "-c:v", "mjpeg", "-q:v", "3", Fixture("whole.avi")});
    std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(Fixture("whole.avi"));
    Bytes.resize(Bytes.size() * 42 / 100);
    lmrtest::WriteFileBytes(Fixture("cut-mjpeg.avi"), Bytes);
    const char* const Looks[] = {"null", "hflip", "vflip", "negate"};
    std::string Joined;
    for (int i = 0; i < 4; ++i) {
      const std::string Part = Fixture("part" + std::to_string(i) + ".mpg");
      lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=25", "-vf",
                                    Looks[i], "-frames:v", "500", "-c:v", "mpeg2video", "-q:v", "4", "-g", "12",
                                    "-bf", "2", Part});
      const std::vector<uint8_t> B = lmrtest::ReadFileBytes(Part);
      Joined.append(B.begin(), B.end());
    }
    lmrtest::WriteFileBytes(Fixture("joined.mpg"), Joined);
    lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=25",
                                  "-frames:v", "500", "-c:v", "mpeg2video", "-q:v", "4", "-g", "12", "-bf", "2",
                                  Fixture("last.ts")});
    lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25",
                                  "-frames:v", "5", "-c:v", "mjpeg", Fixture("small.avi")});
    std::vector<uint8_t> Avi = lmrtest::ReadFileBytes(Fixture("small.avi"));
    const auto Put = [&Avi](const char* Tag, size_t Skip) {
      const std::string Raw(Avi.begin(), Avi.end());
      const size_t At = Raw.find(Tag);
      ASSERT_NE(At, std::string::npos) << Tag;
      for (size_t Field = 0; Field < 2; ++Field)
        for (int b = 0; b < 4; ++b) Avi[At + 8 + Skip + Field * 4 + b] = (uint8_t)((60000u >> (8 * b)) & 0xFF);
    };
    Put("avih", 32);  // dwWidth, dwHeight
    Put("strf", 4);   // biWidth, biHeight
    lmrtest::WriteFileBytes(Fixture("huge.avi"), Avi);
  }
  lmrtest::TempDir fOut;
};

// What ffmpeg and ffprobe make of a file: its size, ffprobe's count of
// decoded frames, and every frame in order as BGR rows (as the select
// filter numbers them). Cached: one run of each tool per file.
struct TReference {
  int W = 0, H = 0, Count = 0;
  std::string Frames;
};

const TReference& Reference(const std::string& File) {
  static std::map<std::string, TReference> Cache;
  auto It = Cache.find(File);
  if (It != Cache.end()) return It->second;
  TReference& R = Cache[File];
  const std::string Probe =
      lmrtest::RunToolOk("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                     "stream=width,height,nb_read_frames", "-of", "csv=p=0", File})
          .out;
  std::sscanf(Probe.c_str(), "%d,%d,%d", &R.W, &R.H, &R.Count);
  R.Frames = lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-i", File, "-fps_mode", "passthrough", "-f", "rawvideo",
                                           "-pix_fmt", "bgr24", "-"})
                 .out;
  return R;
}

// Frame n of File as ffmpeg decodes it; empty past the end.
std::string FfmpegFrame(const std::string& File, int n) {
  const TReference& R = Reference(File);
  const size_t Bytes = (size_t)R.W * R.H * 3;
  if (Bytes == 0 || (size_t)(n + 1) * Bytes > R.Frames.size()) return {};
  return R.Frames.substr((size_t)n * Bytes, Bytes);
}

int ProbeCount(const std::string& File) { return Reference(File).Count; }

// Largest difference of a sample between Bitmap (ie24RGB) and Bgr.
int MaxDiff(const TIEBitmap& B, const std::string& Bgr) {
  if ((size_t)B.Width() * B.Height() * 3 != Bgr.size()) return 256;
  int Max = 0;
  for (int y = 0; y < B.Height(); ++y) {
    const uint8_t* Row = B.Scanline(y);
    for (int x = 0; x < B.Width() * 3; ++x)
      Max = std::max(Max, std::abs(Row[x] - (uint8_t)Bgr[(size_t)y * B.Width() * 3 + x]));
  }
  return Max;
}

// Frames in an order that decodes on, jumps ahead and goes back, against
// ffmpeg's frames of the same numbers; counts against ffprobe's.
TEST_F(Video, FramesAndCountsMatchFfmpeg) {
  struct Row {
    const char* File;
    int Tolerance;
  } const Rows[] = {
      {"raw.avi", 0},  {"pal8.avi", 0},  {"ffv1.avi", 0},    {"hfyu.avi", 0},   {"odd.avi", 0},
      {"ntsc.avi", 0}, {"mjpg.avi", 2},  {"h264.mp4", 2},    {"vp8.webm", 2},   {"mpeg2.mpg", 2},
      {"wmv2.wmv", 2}, {"mov.mov", 2},   {"flv.flv", 2},     {"3gp.3gp", 2},    {"ts.ts", 2},
      {"theora.ogv", 2}, {"es.mpg", 2},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.File);
    const std::string F = Fixture(R.File);
    TIEMediaReader M;
    ASSERT_TRUE(M.Open(F)) << M.LastError();
    const int Count = ProbeCount(F);
    // Pictures are counted by the index, also where the container states
    // no count or duration (the elementary stream).
    EXPECT_EQ(M.FrameCount(), Count);
    EXPECT_FALSE(M.CountIsEstimate());
    for (int n : {0, 1, Count - 1, 5, Count / 2, 2}) {
      SCOPED_TRACE(n);
      TIEBitmap B;
      ASSERT_TRUE(M.ReadFrame(n, B)) << M.LastError();
      EXPECT_EQ(B.PixelFormat(), ie24RGB);
      EXPECT_LE(MaxDiff(B, FfmpegFrame(F, n)), R.Tolerance);
    }
    // A whole file: the libraries have nothing to say.
    const std::vector<std::string> Said = M.TakeWarnings();
    EXPECT_TRUE(Said.empty()) << Said.front();
  }
}

// The front's single-frame path: ImageIndex picks the frame; an index past
// the end fails with the reason and completion once; the type and delay are
// set; a file without video fails.
TEST_F(Video, SingleFrameThroughTheFront) {
  struct Row {
    const char* File;
    int Index;
    bool Ok;
    int Type;
  } const Rows[] = {
      {"mjpg.avi", 7, true, ftAVI},  {"mjpg.avi", 25, false, 0}, {"mjpg.avi", -1, false, 0},
      {"mpeg2.mpg", 3, true, ftMPEG}, {"wmv2.wmv", 24, true, ftWMV}, {"sound.avi", 0, false, 0},
      // No duration: its pictures are counted.
      {"es.mpg", 3, true, ftMPEG}, {"mpeg2.mpg", 25, false, 0},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::string(R.File) + " " + std::to_string(R.Index));
    TDerorIrIO IO;
    int Finished = 0;
    IO.OnFinishWork = [&](void*) { ++Finished; };
    IO.Params().SetImageIndex(R.Index);
    const bool Ok = IO.LoadFromFile(Fixture(R.File), true);
    EXPECT_EQ(Ok, R.Ok) << IO.LastError();
    EXPECT_EQ(IO.Aborting(), !R.Ok);
    if (R.Ok) {
      EXPECT_EQ(IO.Params().FileType, R.Type);
      EXPECT_LE(MaxDiff(*IO.GetIEBitmap(), FfmpegFrame(Fixture(R.File), R.Index)), 2);
    } else {
      EXPECT_FALSE(IO.LastError().empty());
    }
    if (R.Type == ftAVI) {
      EXPECT_EQ(Finished, 1);
      EXPECT_DOUBLE_EQ(IO.Params().AVI_FrameDelayTime, 40.0);
    }
  }
  EXPECT_EQ(GetFileFrameCount(Fixture("mjpg.avi")), 25);
  EXPECT_EQ(GetFileFrameCount(Fixture("tone.wav")), 0);
}

// The front keeps the reader of its last call for the next frame of the
// same file, not for a file that changed in between.
TEST_F(Video, FrontReaderFollowsTheFile) {
  const std::string F = fOut.file("changing.avi");
  for (const char* Source : {"mjpg.avi", "odd.avi", "odd.avi", "ntsc.avi"}) {
    SCOPED_TRACE(Source);
    if (std::string(Source) != "odd.avi" || !std::filesystem::exists(F) ||
        lmrtest::ReadFileBytes(F) != lmrtest::ReadFileBytes(Fixture(Source)))
      lmrtest::WriteFileBytes(F, lmrtest::ReadFileBytes(Fixture(Source)));
    for (int Index : {3, 2}) {
      TDerorIrIO IO;
      IO.Params().SetImageIndex(Index);
      ASSERT_TRUE(IO.LoadFromFile(F, true)) << IO.LastError();
      EXPECT_LE(MaxDiff(*IO.GetIEBitmap(), FfmpegFrame(Fixture(Source), Index)), 2);
    }
  }
}

// Every frame of a video as images of a container (AVI files through the
// file dispatch, other media files through the media row): delays in
// milliseconds; a file without video goes to the media reader and inserts
// nothing, as does one without a frame count.
TEST_F(Video, MultiImageRows) {
  struct Row {
    const char* File;
    bool Ok;
    int Count;
    int Delay;
  } const Rows[] = {
      {"mjpg.avi", true, 25, 40},
      {"ntsc.avi", true, 25, 41},
      {"half.avi", true, 13, 40},
      {"sound.avi", false, 0, 0},
      {"mpeg2.mpg", true, 25, 40},
      {"es.mpg", true, 25, 40},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.File);
    TDerorIrMIO M;
    const bool Avi = std::string(R.File).find(".avi") != std::string::npos;
    const bool Ok = Avi ? M.LoadFromFile(Fixture(R.File), true) : M.LoadFromMediaFile(Fixture(R.File));
    EXPECT_EQ(Ok, R.Ok) << M.LastError();
    ASSERT_EQ(M.IEMBitmap()->Count(), R.Count);
    if (R.Count == 0) continue;
    EXPECT_EQ(M.IEMBitmap()->ImageDelayTime(R.Count - 1), R.Delay);
    EXPECT_EQ(M.GetParams(3)->FileType, Avi ? ftAVI : ftNone);
    TIEBitmap B;
    M.IEMBitmap()->CopyToIEBitmap(R.Count - 1, B);
    EXPECT_LE(MaxDiff(B, FfmpegFrame(Fixture(R.File), R.Count - 1)), 2);
  }
}

// The whole video is checked against the limits record before the first
// frame is inserted.
TEST_F(Video, WholeVideoMeetsTheLimits) {
  const TIELimits Saved = IELimits();
  IELimits().MaxPixelBytes = 24 * 320 * 240 * 3;
  TDerorIrMIO M;
  EXPECT_FALSE(M.LoadFromFile(Fixture("mjpg.avi"), true));
  IELimits() = Saved;
  EXPECT_EQ(M.IEMBitmap()->Count(), 0);
  EXPECT_NE(M.LastError().find("25 frames of 320 x 240 pixels need"), std::string::npos) << M.LastError();
}

// Whether one of Warnings holds Text.
bool HasWarning(const std::vector<std::string>& Warnings, const std::string& Text) {
  for (const std::string& W : Warnings)
    if (W.find(Text) != std::string::npos) return true;
  return false;
}

int64_t DecodedCount(const std::string& File) {
  return std::atoll(lmrtest::RunToolOk("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                   "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", File})
                        .out.c_str());
}

// A raw recording cut inside a frame keeps the whole frames before the
// cut, as many as ffprobe decodes, and says that the next one is cut: its
// data make no picture, so it is not counted.
TEST_F(Video, TruncatedFile) {
  std::vector<uint8_t> Bytes;
  Bytes = lmrtest::ReadFileBytes(Fixture("raw.avi"));
  Bytes.resize(Bytes.size() / 2);
  lmrtest::WriteFileBytes(fOut.file("cut.avi"), Bytes);
  const int64_t Whole = DecodedCount(fOut.file("cut.avi"));
  ASSERT_GT(Whole, 5);
  ASSERT_LT(Whole, 25);
  TDerorIrMIO Cut;
  EXPECT_TRUE(Cut.LoadFromFile(fOut.file("cut.avi"), true)) << Cut.LastError();
  EXPECT_EQ(Cut.IEMBitmap()->Count(), Whole);
  EXPECT_TRUE(HasWarning(Cut.LastWarnings(), "the data of frame " + std::to_string(Whole) + " end early"));
  EXPECT_EQ(GetFileFrameCount(fOut.file("cut.avi")), Whole);
}

// Cut videos read frame by frame, as the load of every frame reads them:
// each frame carries what was said of the packets that made it. With
// B-frames the decoder has the cut picture (and says so) before the
// earlier pictures it holds back are shown, and the cut picture need not
// be the last one shown: the frame ffmpeg makes of it says that its
// data end early, with the decoder's words, and the others come out as
// ffmpeg decodes them and carry no warning. A Matroska file cut inside a block
// holds whole frames only (the demuxer drops the cut block): its first
// frame says that the file ends before its stream does, and the load of
// every frame says it as a cut.
TEST_F(Video, CutVideosWarnOnTheFramesTheCutReaches) {
  const std::vector<std::string> Source = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                                           "-frames:v", "30"};
  const struct {
    const char* Name;
    std::vector<std::string> Codec;
    const char* CutSays;   // the damaged frame's warning ("": none)
    const char* FileSays;  // the first frame's warning of the file ("": none)
  } Rows[] = {
      {"h264.avi", {"-c:v", "libx264", "-bf", "3"}, "h264: error while decoding MB", ""},
      {"mpeg2.mpg", {"-c:v", "mpeg2video", "-bf", "2", "-g", "12", "-b:v", "3M"}, "its data end early", ""},
      {"h264.mkv", {"-c:v", "libx264", "-bf", "3"}, "", "the file ends before its video stream does"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    std::vector<std::string> Args = Source;
    Args.insert(Args.end(), R.Codec.begin(), R.Codec.end());
    Args.push_back(fOut.file(R.Name));
    lmrtest::RunToolOk("ffmpeg", Args);
    // Cut inside the data of the 20th packet in the file's order.
    const std::string Packets = lmrtest::RunToolOk("ffprobe", {"-v", "error", "-select_streams", "v:0",
                                                               "-show_entries", "packet=size,pos", "-of", "csv=p=0",
                                                               fOut.file(R.Name)})
                                    .out;
    size_t Line = 0;
    for (int i = 0; i < 20; ++i) Line = Packets.find('\n', Line) + 1;
    const long long Size = std::atoll(Packets.c_str() + Line);
    const long long Pos = std::atoll(Packets.c_str() + Packets.find(',', Line) + 1);
    ASSERT_GT(Size, 200);
    std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(fOut.file(R.Name));
    Bytes.resize(size_t(Pos + Size / 2));
    const std::string Cut = fOut.file(std::string("cut-") + R.Name);
    lmrtest::WriteFileBytes(Cut, Bytes);

    // The frame ffmpeg makes of the cut packet (-1: none).
    const std::string Made = lmrtest::RunToolOk("ffprobe", {"-v", "quiet", "-select_streams", "v:0",
                                                            "-show_entries", "frame=pkt_pos", "-of", "csv=p=0", Cut})
                                 .out;
    int Damaged = -1, Frame = 0;
    for (size_t At = 0; At < Made.size(); At = Made.find('\n', At) + 1) {
      if (Made[At] != '\n' && std::atoll(Made.c_str() + At) == Pos) Damaged = Frame;
      if (Made[At] != '\n') ++Frame;
      if (Made.find('\n', At) == std::string::npos) break;
    }
    EXPECT_EQ(Damaged >= 0, R.CutSays[0] != 0) << Made;

    TIEMediaReader M;
    ASSERT_TRUE(M.Open(Cut)) << M.LastError();
    const int Count = ProbeCount(Cut);
    ASSERT_EQ(M.FrameCount(), Count);
    for (int n = 0; n < Count; ++n) {
      SCOPED_TRACE(n);
      TIEBitmap B;
      ASSERT_TRUE(M.ReadFrame(n, B)) << M.LastError();
      std::vector<bool> Ended;
      const std::vector<std::string> Said = M.TakeWarnings(&Ended);
      const std::string Expected = n == Damaged ? R.CutSays : n == 0 ? R.FileSays : "";
      if (Expected.empty()) {
        EXPECT_TRUE(Said.empty()) << Said.front();
      } else {
        EXPECT_TRUE(HasWarning(Said, Expected));
        // Said as a cut: a download without a length is refused on it.
        EXPECT_NE(std::find(Ended.begin(), Ended.end(), true), Ended.end());
      }
      // A frame without a warning is the one ffmpeg shows.
      if (Said.empty()) {
        EXPECT_LE(MaxDiff(B, FfmpegFrame(Cut, n)), 2);
      }
    }
    TDerorIrMIO All;
    EXPECT_TRUE(All.LoadFromFile(Cut, true)) << All.LastError();
    EXPECT_EQ(All.IEMBitmap()->Count(), Count);
    const auto& Kinds = All.LastWarningKinds();
    EXPECT_NE(std::find(Kinds.begin(), Kinds.end(), TIEWarnKind::DataEnded), Kinds.end());
  }
}

// The size and position of the last packet of File's video stream in the
// file's order.
std::pair<long long, long long> LastPacket(const std::string& File) {
  const std::string Packets = lmrtest::RunToolOk("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                             "packet=size,pos", "-of", "csv=p=0", File})
                                  .out;
  const size_t Line = Packets.rfind('\n', Packets.size() - 2) + 1;
  return {std::atoll(Packets.c_str() + Line), std::atoll(Packets.c_str() + Packets.find(',', Line) + 1)};
}

// Whole files whose last packet is damaged (bytes changed inside its data,
// away from the program stream's pack headers; the file's length intact)
// are no cut files: the frame made of it says that it is damaged, and
// nothing says that the data end early (a download of it without a length
// loads). A whole MPEG-4 file whose last packet makes no picture (its
// picture start code damaged) comes to count the pictures ffprobe counts
// when its frames are read, and the load of every frame keeps them, with a
// warning that the stream names one more, where it refused the whole load
// at the last frame.
TEST_F(Video, DamagedLastFramesAreNoCut) {
  const std::vector<std::string> Source = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                                           "-frames:v", "30"};
  const struct {
    const char* Name;
    std::vector<std::string> Codec;
  } Rows[] = {
      {"end.mpg", {"-c:v", "mpeg2video", "-bf", "2", "-g", "12", "-b:v", "3M"}},
      {"end.mkv", {"-c:v", "mpeg4", "-bf", "2", "-q:v", "2"}},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    std::vector<std::string> Args = Source;
    Args.insert(Args.end(), R.Codec.begin(), R.Codec.end());
    Args.push_back(fOut.file(R.Name));
    lmrtest::RunToolOk("ffmpeg", Args);
    const auto [Size, Pos] = LastPacket(fOut.file(R.Name));
    ASSERT_GT(Size, 1000);
    std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(fOut.file(R.Name));
    int Changed = 0;
    for (long long At = Pos + Size / 4; At < Pos + Size * 3 / 4 && Changed < 8; At += Size / 16)
      if (At % 2048 > 100 && At % 2048 < 1900) {
        Bytes[size_t(At)] ^= 0xFF;
        ++Changed;
      }
    ASSERT_GE(Changed, 4);
    const std::string F = fOut.file(std::string("damaged-") + R.Name);
    lmrtest::WriteFileBytes(F, Bytes);

    TIEMediaReader M;
    ASSERT_TRUE(M.Open(F)) << M.LastError();
    const int64_t Count = DecodedCount(F);
    // A sound-looking stream is not decoded at open to count its pictures:
    // a packet that makes none is found when the frames are read.
    ASSERT_GE(M.FrameCount(), Count);
    std::vector<std::string> Said;
    for (int64_t n = 0; n < Count; ++n) {
      TIEBitmap B;
      ASSERT_TRUE(M.ReadFrame(n, B)) << n << ": " << M.LastError();
      std::vector<bool> Ended;
      const std::vector<std::string> Now = M.TakeWarnings(&Ended);
      EXPECT_EQ(std::find(Ended.begin(), Ended.end(), true), Ended.end()) << n << ": " << Now.front();
      Said.insert(Said.end(), Now.begin(), Now.end());
    }
    EXPECT_TRUE(HasWarning(Said, " is damaged: the decoder could not decode all of its data"));
    TDerorIrMIO All;
    EXPECT_TRUE(All.LoadFromFile(F, true)) << All.LastError();
    EXPECT_EQ(All.IEMBitmap()->Count(), Count);
    EXPECT_TRUE(HasWarning(All.LastWarnings(), " is damaged"));
    const auto& Kinds = All.LastWarningKinds();
    EXPECT_EQ(std::find(Kinds.begin(), Kinds.end(), TIEWarnKind::DataEnded), Kinds.end());
  }

  lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=16x16:rate=10", "-frames:v",
                                "3", "-c:v", "mpeg4", fOut.file("three.mp4")});
  const long long Pos = LastPacket(fOut.file("three.mp4")).second;
  std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(fOut.file("three.mp4"));
  ASSERT_EQ(Bytes[size_t(Pos) + 2], 1);
  ASSERT_EQ(Bytes[size_t(Pos) + 3], 0xB6);
  Bytes[size_t(Pos) + 2] = 0x41;
  const std::string F = fOut.file("no-last-picture.mp4");
  lmrtest::WriteFileBytes(F, Bytes);
  ASSERT_EQ(DecodedCount(F), 2);
  TIEMediaReader M;
  ASSERT_TRUE(M.Open(F)) << M.LastError();
  // Nothing the reading met says that the last packet makes no picture: the
  // count stands until the frames are read.
  EXPECT_EQ(M.FrameCount(), 3);
  TIEBitmap B;
  ASSERT_TRUE(M.ReadFrame(1, B)) << M.LastError();
  EXPECT_FALSE(M.ReadFrame(2, B));
  EXPECT_EQ(M.FrameCount(), 2);
  EXPECT_EQ(M.NamedFrameCount(), 3);
  std::vector<bool> Ended;
  const std::vector<std::string> Said = M.TakeWarnings(&Ended);
  EXPECT_TRUE(HasWarning(Said, "the video stream names 3 frames, but only 2 of them decode to a picture"))
      << M.LastError();
  EXPECT_EQ(std::find(Ended.begin(), Ended.end(), true), Ended.end());
  TDerorIrMIO All;
  EXPECT_TRUE(All.LoadFromFile(F, true)) << All.LastError();
  EXPECT_EQ(All.IEMBitmap()->Count(), 2);
  EXPECT_TRUE(HasWarning(All.LastWarnings(), "names 3 frames, but only 2"));
  const auto& Kinds = All.LastWarningKinds();
  EXPECT_EQ(std::find(Kinds.begin(), Kinds.end(), TIEWarnKind::DataEnded), Kinds.end());
}

// ---- pictures counted and numbered as the decoder gives them ----

// Frames of File as ffmpeg's frame-numbering filter picks them from the
// decoder's output, as BGR rows by number; one run of ffmpeg for all of
// them. Cached.
std::map<std::pair<std::string, int64_t>, std::string> gSelected;

void SelectFrames(const std::string& File, std::vector<int64_t> Numbers) {
  std::sort(Numbers.begin(), Numbers.end());
  Numbers.erase(std::unique(Numbers.begin(), Numbers.end()), Numbers.end());
  std::string Filter = "select=";
  for (size_t i = 0; i < Numbers.size(); ++i) Filter += (i ? "+" : "") + ("eq(n\\," + std::to_string(Numbers[i]) + ")");
  const std::string Out =
      lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-i", File, "-vf", Filter, "-fps_mode", "passthrough", "-f",
                                    "rawvideo", "-pix_fmt", "bgr24", "-"})
          .out;
  if (Numbers.empty() || Out.size() % Numbers.size() != 0) return;
  const size_t Bytes = Out.size() / Numbers.size();
  for (size_t i = 0; i < Numbers.size(); ++i) gSelected[{File, Numbers[i]}] = Out.substr(i * Bytes, Bytes);
}

// Frame N of File as the filter picks it; empty when there is none.
std::string SelectedFrame(const std::string& File, int64_t N) {
  if (!gSelected.count({File, N})) SelectFrames(File, {N});
  return gSelected[{File, N}];
}

// Mean difference of the samples of Bitmap (ie24RGB) and Bgr; 256 when the
// sizes differ.
double MeanDiff(const TIEBitmap& B, const std::string& Bgr) {
  if (Bgr.empty() || (size_t)B.Width() * B.Height() * 3 != Bgr.size()) return 256;
  double Sum = 0;
  for (int y = 0; y < B.Height(); ++y) {
    const uint8_t* Row = B.Scanline(y);
    for (int x = 0; x < B.Width() * 3; ++x) Sum += std::abs(Row[x] - (uint8_t)Bgr[(size_t)y * B.Width() * 3 + x]);
  }
  return Sum / Bgr.size();
}

// ffprobe's count of the pictures its decoder gives.

// Frames read by one reader in the order given (on, back, far ahead), the
// first Fresh of them also by a fresh reader each, against the filter's
// pictures of the same numbers.
void ExpectFramesLikeFfmpeg(const std::string& File, const std::vector<int64_t>& Numbers, size_t Fresh) {
  SelectFrames(File, Numbers);
  TIEMediaReader Kept;
  ASSERT_TRUE(Kept.Open(File)) << Kept.LastError();
  for (size_t i = 0; i < Numbers.size(); ++i) {
    const int64_t n = Numbers[i];
    SCOPED_TRACE("frame " + std::to_string(n));
    const std::string Want = SelectedFrame(File, n);
    ASSERT_FALSE(Want.empty());
    TIEBitmap B;
    ASSERT_TRUE(Kept.ReadFrame(n, B)) << Kept.LastError();
    EXPECT_LE(MeanDiff(B, Want), 1.0);
    if (i >= Fresh) continue;
    TIEMediaReader New;
    ASSERT_TRUE(New.Open(File)) << New.LastError();
    TIEBitmap C;
    ASSERT_TRUE(New.ReadFrame(n, C)) << New.LastError();
    EXPECT_LE(MeanDiff(C, Want), 1.0);
  }
}

// A recording cut short: the frames its header states but the file no
// longer holds are not made up from the last picture. The count is what
// the decoder reads (as ffprobe counts it), a frame past it fails with the
// reason, and the load of every frame keeps them all with a warning.
TEST_F(Video, CutRecordingEndsWhereItsPicturesEnd) {
  const std::string F = Fixture("cut-mjpeg.avi");
  const int64_t Decoded = DecodedCount(F);
  ASSERT_GT(Decoded, 5);
  ASSERT_LT(Decoded, 50);
  SelectFrames(F, {Decoded - 1});
  TIEMediaReader M;
  ASSERT_TRUE(M.Open(F)) << M.LastError();
  EXPECT_EQ(M.FrameCount(), Decoded);
  EXPECT_EQ(M.StatedFrameCount(), 50);
  TIEBitmap B;
  EXPECT_FALSE(M.ReadFrame(30, B));
  EXPECT_NE(M.LastError().find("frame 30 is outside 0.." + std::to_string(Decoded - 1) + ": the stream ends after " +
                               std::to_string(Decoded) + " of the 50 frames"),
            std::string::npos)
      << M.LastError();
  ASSERT_TRUE(M.ReadFrame(Decoded - 1, B)) << M.LastError();
  EXPECT_LE(MeanDiff(B, SelectedFrame(F, Decoded - 1)), 1.0);

  // The front's single frames; the last one, cut inside its JPEG data,
  // says so, as a cut JPEG file does, and the decoder's words come with it.
  const std::string Cut = "frame " + std::to_string(Decoded - 1) + ": its data end early";
  for (int Index : {30, (int)Decoded - 1, (int)Decoded - 2}) {
    SCOPED_TRACE(Index);
    TDerorIrIO IO;
    IO.Params().SetImageIndex(Index);
    const bool Ok = IO.LoadFromFile(F, true);
    EXPECT_EQ(Ok, Index < Decoded) << IO.LastError();
    EXPECT_EQ(HasWarning(IO.LastWarnings(), Cut), Index == Decoded - 1);
    EXPECT_EQ(HasWarning(IO.LastWarnings(), "mjpeg: EOI missing"), Index == Decoded - 1);
    if (Ok)
      EXPECT_LE(MeanDiff(*IO.GetIEBitmap(), SelectedFrame(F, Index)), 1.0);
    else
      EXPECT_NE(IO.LastError().find("the stream ends after"), std::string::npos) << IO.LastError();
  }
  EXPECT_EQ(GetFileFrameCount(F), Decoded);

  TDerorIrMIO All;
  EXPECT_TRUE(All.LoadFromFile(F, true)) << All.LastError();
  ASSERT_EQ(All.IEMBitmap()->Count(), Decoded);
  EXPECT_TRUE(HasWarning(All.LastWarnings(), "ends after " + std::to_string(Decoded) + " of the 50 frames"));
  EXPECT_TRUE(HasWarning(All.LastWarnings(), Cut));
  TIEBitmap Last;
  All.IEMBitmap()->CopyToIEBitmap((int)Decoded - 1, Last);
  EXPECT_LE(MeanDiff(Last, SelectedFrame(F, Decoded - 1)), 1.0);
  // A whole file leaves no warning.
  EXPECT_TRUE(All.LoadFromFile(Fixture("whole.avi"), true));
  EXPECT_TRUE(All.LastWarnings().empty());
}

// Pictures are counted, not the duration times the rate, and numbered in
// the decoder's order: a variable-rate stream of 60 pictures (its clock
// says 96 frame periods), and four MPEG files joined end to end whose
// clocks start again at each join.
TEST_F(Video, PicturesAreCountedAndNumberedAsDecoded) {
  struct Row {
    std::string File;
    std::vector<int64_t> Frames;
  } const Rows[] = {
      {lmrtest::FixturePath("media/vfr-60-pictures.mkv"), {59, 50, 0, 30, 49, 55, 12, 51}},
      {Fixture("joined.mpg"), {1999, 1250, 0, 499, 500, 1503, 1000, 7}},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.File);
    const int64_t Count = DecodedCount(R.File);
    std::vector<int64_t> Wanted = R.Frames;
    Wanted.push_back(Count - 1);
    SelectFrames(R.File, Wanted);
    TIEMediaReader M;
    ASSERT_TRUE(M.Open(R.File)) << M.LastError();
    EXPECT_TRUE(M.Indexed());
    EXPECT_EQ(M.FrameCount(), Count);
    ExpectFramesLikeFfmpeg(R.File, R.Frames, 2);
    TDerorIrMIO All;
    EXPECT_TRUE(All.LoadFromFile(R.File, true)) << All.LastError();
    ASSERT_EQ(All.IEMBitmap()->Count(), Count);
    for (int64_t n : {R.Frames[1], Count - 1}) {
      TIEBitmap B;
      All.IEMBitmap()->CopyToIEBitmap((int)n, B);
      EXPECT_LE(MeanDiff(B, SelectedFrame(R.File, n)), 1.0) << n;
    }
  }
  EXPECT_EQ(DecodedCount(Fixture("joined.mpg")), 2000);
  EXPECT_EQ(DecodedCount(lmrtest::FixturePath("media/vfr-60-pictures.mkv")), 60);
}

// The last frames of program and transport streams, each by a fresh open
// (the decoder gives up the pictures it holds at the end); past the end the
// front keeps the reader's reason.
TEST_F(Video, LastFramesOfMpegStreams) {
  ExpectFramesLikeFfmpeg(Fixture("last.ts"), {499, 492, 495}, 3);
  const std::string F = Fixture("part0.mpg");
  ExpectFramesLikeFfmpeg(F, {499, 495}, 2);
  SelectFrames(F, {492, 497, 499});
  for (int Index : {492, 497, 499, 500}) {
    SCOPED_TRACE(Index);
    TDerorIrIO IO;
    IO.Params().SetImageIndex(Index);
    const bool Ok = IO.LoadFromFile(F, true);
    EXPECT_EQ(Ok, Index < 500) << IO.LastError();
    if (Ok) {
      EXPECT_EQ(IO.Params().FileType, ftMPEG);
      EXPECT_LE(MeanDiff(*IO.GetIEBitmap(), SelectedFrame(F, Index)), 1.0);
    } else {
      EXPECT_EQ(IO.LastError().find("frame 500 is outside 0..499"), 0u) << IO.LastError();
    }
  }
}

// A frame size beyond the limits record is refused by naming the limit; the
// multi-image component loads the video containers by their extension
// (Matroska, WebM, MPEG, MP4) as its media row does.
TEST_F(Video, SizeLimitAndContainersByExtension) {
  {
    TDerorIrIO IO;
    EXPECT_FALSE(IO.LoadFromFile(Fixture("huge.avi"), true));
    EXPECT_NE(IO.LastError().find("60000 x 60000"), std::string::npos) << IO.LastError();
    EXPECT_NE(IO.LastError().find("limit"), std::string::npos) << IO.LastError();
    TDerorIrMIO M;
    EXPECT_FALSE(M.LoadFromFile(Fixture("huge.avi"), true));
    EXPECT_NE(M.LastError().find("60000 x 60000"), std::string::npos) << M.LastError();
  }
  for (const char* Name : {"vp8.webm", "mpeg2.mpg", "h264.mp4", "es.mpg"}) {
    SCOPED_TRACE(Name);
    const std::string F = Fixture(Name);
    TDerorIrMIO M;
    EXPECT_TRUE(M.LoadFromFile(F, true)) << M.LastError();
    EXPECT_EQ(M.IEMBitmap()->Count(), ProbeCount(F));
    TDerorIrMIO N;
    EXPECT_TRUE(N.LoadFromFileAuto(F)) << N.LastError();
    EXPECT_EQ(N.IEMBitmap()->Count(), ProbeCount(F));
  }
  const std::string Mkv = fOut.file("copy.mkv");
  lmrtest::WriteFileBytes(Mkv, lmrtest::ReadFileBytes(lmrtest::FixturePath("media/vfr-60-pictures.mkv")));
  TDerorIrMIO M;
  EXPECT_TRUE(M.LoadFromFile(Mkv, true)) << M.LastError();
  EXPECT_EQ(M.IEMBitmap()->Count(), 60);
  // Not a video at all, named as one: a reason.
  const std::string Junk = fOut.file("junk.webm");
  lmrtest::WriteFileBytes(Junk, std::string(1000, 'x'));
  EXPECT_FALSE(M.LoadFromFile(Junk, true));
  EXPECT_FALSE(M.LastError().empty());
}

// MP4 sample tables whose counts the file cannot hold: refused before the
// demuxer sizes its tables by them (a kilobyte stating 80 million samples
// cost ffprobe 3 GB and 25 s), with the table, the count and the bytes;
// also behind a box of a kind the check does not know put first (the
// demuxer walks past it), and inside a movie header compressed in a cmov
// box, which the demuxer unpacks (a whole file so compressed still loads).
TEST_F(Video, SampleTablesBeyondTheFileAreRefused) {
  const std::vector<uint8_t> Good = lmrtest::ReadFileBytes(Fixture("h264.mp4"));
  auto Find = [](const std::vector<uint8_t>& B, const char* Type) {
    const auto It = std::search(B.begin(), B.end(), Type, Type + 4);
    return size_t(It - B.begin());
  };
  auto At = [&](const char* Type) { return Find(Good, Type); };
  auto Put32 = [](std::vector<uint8_t>& B, size_t Pos, uint32_t V) {
    for (int i = 0; i < 4; ++i) B[Pos + size_t(i)] = uint8_t(V >> (24 - 8 * i));
  };
  auto Box = [&](const char* Type, const std::vector<uint8_t>& Payload) {
    std::vector<uint8_t> B(8);
    Put32(B, 0, uint32_t(8 + Payload.size()));
    std::memcpy(B.data() + 4, Type, 4);
    B.insert(B.end(), Payload.begin(), Payload.end());
    return B;
  };
  // The movie header as moov { cmov { dcom "zlib", cmvd { size, zlib data } } }.
  auto Compress = [&](const std::vector<uint8_t>& B) {
    const size_t Moov = Find(B, "moov") - 4;
    const size_t Size = size_t(B[Moov]) << 24 | size_t(B[Moov + 1]) << 16 | size_t(B[Moov + 2]) << 8 | B[Moov + 3];
    std::vector<uint8_t> Packed(compressBound(uLong(Size)));
    uLongf N = uLongf(Packed.size());
    EXPECT_EQ(compress2(Packed.data(), &N, B.data() + Moov, uLong(Size), 9), Z_OK);
    Packed.resize(N);
    std::vector<uint8_t> Cmvd(4);
    Put32(Cmvd, 0, uint32_t(Size));
    Cmvd.insert(Cmvd.end(), Packed.begin(), Packed.end());
    std::vector<uint8_t> Cmov = Box("dcom", {'z', 'l', 'i', 'b'});
    const std::vector<uint8_t> Data = Box("cmvd", Cmvd);
    Cmov.insert(Cmov.end(), Data.begin(), Data.end());
    std::vector<uint8_t> Out(B.begin(), B.begin() + ptrdiff_t(Moov));
    const std::vector<uint8_t> Header = Box("moov", Box("cmov", Cmov));
    Out.insert(Out.end(), Header.begin(), Header.end());
    Out.insert(Out.end(), B.begin() + ptrdiff_t(Moov + Size), B.end());
    return Out;
  };
  // ffmpeg writes the movie header last: compressing it moves no sample.
  ASSERT_LT(At("mdat"), At("moov"));
  struct {
    const char* Table;
    size_t Field;  // after the box type: version and flags, then the fields
    std::vector<uint32_t> Values;
    const char* Why;
    // A box before the table made larger than its parent: the demuxer then
    // reads the boxes after it, the table's too, as its content.
    const char* Oversized = nullptr;
    const char* First = nullptr;  // an empty box of this type put before the file's first
    bool Compressed = false;
  } const Rows[] = {
      {"stco", 8, {16776991}, "MP4: the chunk offset table (stco) states 16776991 entries of 32 bits, but only "},
      {"stsz", 8, {1, 80000000}, "MP4: the sample size table (stsz) states 80000000 samples of at least a byte each"},
      {"stsz", 8, {1, 80000000}, "MP4: the sample size table (stsz) states 80000000 samples", "dinf"},
      {"stsz", 8, {1, 80000000}, "MP4: the sample size table (stsz) states 80000000 samples", nullptr, "zzzz"},
      {"stsz", 8, {1, 80000000}, "MP4: the sample size table (stsz) states 80000000 samples", nullptr, "junk"},
      {"stco", 8, {16776991}, "MP4: the chunk offset table (stco) states 16776991 entries", nullptr, "pict"},
      {"stsz", 8, {1, 80000000},
       "MP4: the sample size table (stsz) states 80000000 samples of at least a byte each, more than the", nullptr,
       nullptr, true},
      {"stco", 8, {16776991}, "(in the compressed movie header)", nullptr, "udta", true},
      // The good file compressed: it loads.
      {"", 0, {}, nullptr, nullptr, nullptr, true},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(std::string(R.Table) + (R.Oversized ? R.Oversized : "") + (R.First ? R.First : "") +
                 (R.Compressed ? " compressed" : ""));
    std::vector<uint8_t> Bytes = Good;
    if (R.Why != nullptr) {
      ASSERT_LT(At(R.Table), Bytes.size());
      for (size_t i = 0; i < R.Values.size(); ++i) Put32(Bytes, At(R.Table) + R.Field + 4 * i, R.Values[i]);
    }
    if (R.Oversized) {
      ASSERT_LT(At(R.Oversized), At(R.Table));
      Put32(Bytes, At(R.Oversized) - 4, 0xDE000024u);
    }
    if (R.Compressed) Bytes = Compress(Bytes);
    if (R.First) {
      const std::vector<uint8_t> Front = Box(R.First, {});
      Bytes.insert(Bytes.begin(), Front.begin(), Front.end());
    }
    const std::string F = fOut.file("table.mp4");
    lmrtest::WriteFileBytes(F, Bytes);
    TDerorIrMIO M;
    if (R.Why == nullptr) {
      EXPECT_TRUE(M.LoadFromFile(F, true)) << M.LastError();
      EXPECT_EQ(M.IEMBitmap()->Count(), ProbeCount(Fixture("h264.mp4")));
      continue;
    }
    EXPECT_FALSE(M.LoadFromFile(F, true));
    EXPECT_NE(M.LastError().find(R.Why), std::string::npos) << M.LastError();
  }
}

// ---- writing ----

std::string Probe(const std::string& File, const std::string& Entries) {
  return lmrtest::RunToolOk("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                        Entries, "-of", "csv=p=0", File})
      .out;
}

// A container of the first N frames of a fixture as ffmpeg decodes them,
// each with a delay of 40 ms.
void FillFrames(TDerorIrMIO& M, int N, const std::string& File) {
  const int W = Reference(File).W, H = Reference(File).H;
  for (int i = 0; i < N; ++i) {
    const std::string Bgr = FfmpegFrame(File, i);
    ASSERT_EQ(Bgr.size(), (size_t)W * H * 3);
    TIEBitmap B;
    ASSERT_TRUE(B.Allocate(W, H, ie24RGB));
    for (int y = 0; y < H; ++y) std::memcpy(B.Scanline(y), Bgr.data() + (size_t)y * W * 3, (size_t)W * 3);
    const int idx = M.IEMBitmap()->AppendImage();
    M.IEMBitmap()->SetImage(idx, B);
    M.IEMBitmap()->SetImageDelayTime(idx, 40);
    M.GetParams(idx)->SetWidth(W);
    M.GetParams(idx)->SetHeight(H);
  }
}

double Psnr(const std::string& A, const std::string& B) {
  if (A.size() != B.size() || A.empty()) return 0;
  double Sum = 0;
  for (size_t i = 0; i < A.size(); ++i) {
    const double D = (uint8_t)A[i] - (uint8_t)B[i];
    Sum += D * D;
  }
  return Sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (Sum / A.size()));
}

// Our files through ffprobe (tag, size, rate, count) and ffmpeg (pixels).
TEST_F(Video, WrittenFilesReadBack) {
  struct Row {
    const char* Code;
    const char* Source;
    int W, H;
    const char* Tag;
    bool Lossless;
  } const Rows[] = {
      {"DIB ", "raw.avi", 320, 240, "0x0000", true},
      {"DIB ", "odd.avi", 101, 51, "0x0000", true},
      {"FFV1", "raw.avi", 320, 240, "0x31564646", true},
      {"HFYU", "raw.avi", 320, 240, "0x55594648", true},
      {"MJPG", "raw.avi", 320, 240, "0x47504a4d", false},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::string(R.Code) + " " + std::to_string(R.W));
    TDerorIrMIO M;
    FillFrames(M, 5, Fixture(R.Source));
    const std::string F = fOut.file("out.avi");
    M.SaveToFileAVI(F, R.Code, false, "");
    ASSERT_FALSE(M.Aborting()) << M.LastError();
    EXPECT_EQ(Probe(F, "stream=codec_tag,width,height,r_frame_rate,nb_read_frames"),
              std::string(R.Tag) + "," + std::to_string(R.W) + "," + std::to_string(R.H) + ",25/1,5\n");
    const std::string Decoded =
        lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-i", F, "-f", "rawvideo", "-pix_fmt", "bgr24", "-"}).out;
    std::string Source;
    for (int i = 0; i < 5; ++i) {
      TIEBitmap B;
      M.IEMBitmap()->CopyToIEBitmap(i, B);
      for (int y = 0; y < R.H; ++y) Source.append((const char*)B.Scanline(y), (size_t)R.W * 3);
    }
    if (R.Lossless)
      EXPECT_TRUE(Decoded == Source);
    else
      EXPECT_GE(Psnr(Decoded, Source), 35.0);
  }
}

// Two palettes, alpha, a first frame that sets the size for a larger
// second one, and a WAV added as sound.
TEST_F(Video, PalettesAlphaSizesAndSound) {
  const std::string F = fOut.file("pal.avi");
  {
    TDerorIrMIO M;
    for (int i = 0; i < 2; ++i) {
      TIEBitmap B;
      ASSERT_TRUE(B.Allocate(16, 8, ie8p));
      TRGB Pal[256];
      for (int c = 0; c < 256; ++c) Pal[c] = TRGB{(uint8_t)(i ? 255 - c : c), (uint8_t)(c * 3), (uint8_t)(i * 200)};
      B.SetPalette(Pal, 256);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) B.Scanline(y)[x] = (uint8_t)(y * 16 + x);
      const int idx = M.IEMBitmap()->AppendImage();
      M.IEMBitmap()->SetImage(idx, B);
      M.GetParams(idx)->BitsPerSample = 8;
      M.GetParams(idx)->SamplesPerPixel = 1;
      M.IEMBitmap()->SetImageDelayTime(idx, 100);
    }
    M.SaveToFileAVI(F, "DIB ", false, "");
    ASSERT_FALSE(M.Aborting()) << M.LastError();
    EXPECT_EQ(Probe(F, "stream=pix_fmt,nb_read_frames"), "pal8,2\n");
    const std::string Decoded =
        lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-i", F, "-f", "rawvideo", "-pix_fmt", "bgr24", "-"}).out;
    ASSERT_EQ(Decoded.size(), 2u * 16 * 8 * 3);
    // Pixel (5, 1) = index 21 in both frames, through each frame's palette.
    const size_t At = (1 * 16 + 5) * 3, Second = 16 * 8 * 3;
    EXPECT_EQ((uint8_t)Decoded[At], 21);
    EXPECT_EQ((uint8_t)Decoded[Second + At], 255 - 21);
    EXPECT_EQ((uint8_t)Decoded[Second + At + 2], 200);
  }
  {
    TDerorIrMIO M;
    FillFrames(M, 2, Fixture("odd.avi"));
    TIEBitmap* First = M.IEMBitmap()->GetTIEBitmap(0);
    TIEBitmap* Alpha = First->AlphaChannel();
    for (int y = 0; y < 51; ++y) std::memset(Alpha->Scanline(y), y * 5, 101);
    M.IEMBitmap()->ReleaseBitmap(0, true);
    TIEBitmap Big;
    ASSERT_TRUE(Big.Allocate(320, 240, ie24RGB));
    M.IEMBitmap()->SetImage(1, Big);
    const std::string A = fOut.file("alpha.avi");
    M.SaveToFileAVI(A, "DIB ", false, Fixture("tone.wav"));
    ASSERT_FALSE(M.Aborting()) << M.LastError();
    EXPECT_EQ(Probe(A, "stream=pix_fmt,width,height,nb_read_frames"), "101,51,bgra,2\n");
    const std::string Planes =
        lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-i", A, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra",
                                      "-"})
            .out;
    ASSERT_EQ(Planes.size(), 101u * 51 * 4);
    EXPECT_EQ((uint8_t)Planes[(7 * 101 + 3) * 4 + 3], 35);
    const std::string Sound = lmrtest::RunToolOk("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                                             "stream=codec_name,sample_rate", "-of", "csv=p=0", A})
                                  .out;
    EXPECT_EQ(Sound, "pcm_s16le,44100\n");
  }
}

// Failures: a write that fails midway keeps the old file byte for byte;
// no code and a cancelled choice give "no compressor"; an unknown code too;
// a sound file that is not WAV is refused before anything is written; an
// encoder that refuses the size gives "unsupported".
TEST_F(Video, FailuresKeepTheOldFile) {
  const std::string F = fOut.file("keep.avi");
  lmrtest::WriteFileBytes(F, std::string("old content"));
  TDerorIrMIO M;
  FillFrames(M, 20, Fixture("raw.avi"));
  IEAVIWriterFailAfterBytesForTests(100000);
  M.SaveToFileAVI(F, "DIB ", false, "");
  IEAVIWriterFailAfterBytesForTests(-1);
  EXPECT_TRUE(M.Aborting());
  EXPECT_NE(M.LastError().find("No space left"), std::string::npos) << M.LastError();
  const std::vector<uint8_t> Kept = lmrtest::ReadFileBytes(F);
  EXPECT_EQ(std::string(Kept.begin(), Kept.end()), "old content");
  EXPECT_EQ(lmrtest::RunTool("sh", {"-c", "ls -a " + fOut.path() + " | grep -c '^\\.keep'"}).out, "0\n");

  TDerorIrIO IO;
  TIEVideoIO V(IO);
  int Asked = 0;
  static int* AskedPtr;
  AskedPtr = &Asked;
  IEChooseAVIEncoder = [](std::string&) {
    ++*AskedPtr;
    return false;
  };
  EXPECT_EQ(V.CreateAVIFile(F, 25, "", ""), ieaviNOCOMPRESSOR);
  EXPECT_EQ(Asked, 1);
  EXPECT_TRUE(IO.Aborting());
  IEChooseAVIEncoder = nullptr;
  EXPECT_EQ(V.CreateAVIFile(F, 25, "ZZZZ", ""), ieaviNOCOMPRESSOR);
  EXPECT_THROW(V.CreateAVIFile(F, 25, "MJPG", fOut.file("tone.mp3")), EIEException);
  // H.263 takes a few fixed sizes only (the reason carries the encoder's).
  IO.Params().SetWidth(101);
  IO.Params().SetHeight(51);
  EXPECT_EQ(V.CreateAVIFile(F, 25, "H263", ""), ieaviUNSUPPORTED);
  EXPECT_NE(IO.LastError().find("the encoder refuses the frame: Invalid argument"), std::string::npos)
      << IO.LastError();
  EXPECT_EQ(lmrtest::ReadFileBytes(F), Kept);
}

}  // namespace
