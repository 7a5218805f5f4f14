// The video player on its own: exact seeks against ffmpeg's own decode of
// the frame, the end of a file, opening and stopping many times, and the
// sound it hands to SDL's disk driver (frequency and volume, by sox).
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "clips.h"

namespace {

using namespace std::chrono_literals;

// Runs the player's events on this thread until Done holds or Ms pass.
bool Pump(TFFPlayer& P, const std::function<bool()>& Done, int Ms = 10000) {
  const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (std::chrono::steady_clock::now() < Until) {
    P.DispatchEvents();
    if (Done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

class PlayerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Player.LoadAVLib("")) << Player.LastErrMsg;
    Player.OnFileOpen = [this](int64_t D, int, int, int, int) {
      Duration = D;
      OpenEvents++;
    };
    Player.OnPosition = [this](int64_t P) { Position = P; };
    Player.OnState = [this](TPlayState S) { State = S; };
  }
  std::string Clip(const std::string& Name, const std::string& Source, const std::vector<std::string>& Options) {
    return playertest::MakeClip(fDir.file(Name), Source, Options);
  }
  static std::string Reference(const std::string& File, int N) { return playertest::ReferenceFrame(File, N); }
  int Difference(const std::string& Ref) { return playertest::FrameDifference(Player.Frame().get(), Ref); }

  TFFPlayer Player;
  int64_t Duration = -1, Position = -1;
  int OpenEvents = 0;
  TPlayState State = psPlay;
  lmrtest::TempDir fDir;
};

// A paused open shows frame 0; exact seeks show the frame of the position,
// decoded from the key frame before it, in files whose timing differs.
TEST_F(PlayerTest, ExactSeeksShowTheFrameOfThePosition) {
  struct {
    const char* Name;
    const char* Source;
    std::vector<std::string> Options;
    int64_t Target;
    int Frame;  // shown at Target
  } const Rows[] = {
      // Key frames every 30 frames: 1 s (frame 25) lies between two.
      {"gop.mp4", "testsrc=size=320x240:rate=25", {"-c:v", "mpeg4", "-q:v", "2", "-g", "30"}, 1000000, 25},
      // 23.976 fps: frame 23 runs from 0.959 s to 1.001 s.
      {"ntsc.mkv", "testsrc=size=320x240:rate=24000/1001", {"-c:v", "mpeg4", "-q:v", "2", "-g", "40"}, 1000000, 23},
      // MPEG-TS starts its clock at 1.4 s, the pictures 11 ms after the
      // sound; positions count from the start of the file.
      {"ts.ts", "testsrc=size=320x240:rate=25", {"-c:v", "mpeg2video", "-q:v", "2", "-g", "12"}, 1540000, 38},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    const std::string F = Clip(R.Name, R.Source, R.Options);
    ASSERT_TRUE(Player.TryOpen(F, true)) << Player.LastErrMsg;
    ASSERT_TRUE(Pump(Player, [&] { return Player.Frame() != nullptr; }));
    EXPECT_LE(Difference(Reference(F, 0)), 2);
    Player.Seek(R.Target, sfAny, true);
    EXPECT_LE(Player.CurrentPTS(), R.Target);
    const std::string Ref = Reference(F, R.Frame);
    EXPECT_LE(Difference(Ref), 2) << "at " << Player.CurrentPTS();
    EXPECT_GT(Difference(Reference(F, R.Frame - 1)), 2);
    EXPECT_TRUE(Player.Paused());
    Player.Stop();
  }
}

// Playing to the end pauses on the last picture; playing again starts from
// the beginning.
TEST_F(PlayerTest, EndPausesOnTheLastFrame) {
  const std::string F = Clip("short.mp4", "testsrc=size=160x120:rate=25", {"-t", "0.5", "-c:v", "mpeg4"});
  ASSERT_TRUE(Player.TryOpen(F, false));
  ASSERT_TRUE(Pump(Player, [&] { return State == psEnd; }));
  EXPECT_TRUE(Player.Paused());
  EXPECT_EQ(Player.Frame()->PTS, 480000);
  EXPECT_EQ(Position, 480000);
  EXPECT_LE(Difference(Reference(F, 12)), 2);
  Player.TogglePause();
  ASSERT_TRUE(Pump(Player, [&] { return State == psPlay && Player.Frame()->PTS < 480000; }));
}

// A clip that states no duration opens with 0 and still plays to its end.
TEST_F(PlayerTest, ClipWithoutDuration) {
  const std::string F = fDir.file("es.mpg");
  lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "0.4",
                                "-c:v", "mpeg2video", "-f", "mpeg2video", F});
  ASSERT_TRUE(Player.TryOpen(F, false)) << Player.LastErrMsg;
  ASSERT_TRUE(Pump(Player, [&] { return State == psEnd; }));
  EXPECT_EQ(Duration, 0);
  EXPECT_EQ(Player.Frame()->PTS, 360000);
}

// Files that are refused say why, through the failure event as well.
TEST_F(PlayerTest, RefusedFilesSayWhy) {
  bool Failed = false;
  Player.OnOpenFailed = [&] { Failed = true; };
  const std::string Concat = fDir.file("list.txt");
  lmrtest::WriteFileBytes(Concat, "ffconcat version 1.0\nfile 'a.mp4'\n");
  const std::string Big = Clip("big.mp4", "testsrc=size=640x480:rate=25", {"-t", "0.2", "-c:v", "mpeg4"});
  // A chunk offset table stating two billion entries.
  std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(Big);
  const char Stco[] = "stco";
  const size_t At = size_t(std::search(Bytes.begin(), Bytes.end(), Stco, Stco + 4) - Bytes.begin());
  ASSERT_LT(At + 12, Bytes.size());
  Bytes[At + 8] = 0x7F;
  const std::string Tables = fDir.file("tables.mp4");
  lmrtest::WriteFileBytes(Tables, Bytes);
  struct {
    const char* Name;
    std::string File;
    int64_t MaxSide;
    const char* Why;
  } const Rows[] = {
      {"missing", fDir.file("none.mp4"), 0, "No such file"},
      {"playlist", Concat, 0, "Invalid argument"},
      {"limits", Big, 400, "exceeds the largest side of 400"},
      {"sample tables", Tables, 0, "MP4: the chunk offset table (stco) states "},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    Failed = false;
    Player.MaxSide = R.MaxSide;
    EXPECT_FALSE(Player.TryOpen(R.File, true));
    EXPECT_NE(Player.LastErrMsg.find(R.Why), std::string::npos) << Player.LastErrMsg;
    Player.DispatchEvents();
    EXPECT_TRUE(Failed);
  }
}

// Opening, seeking and stopping in quick turns while the threads run
// (the sanitizers watch): every stop returns and drops the events queued.
TEST_F(PlayerTest, OpenAndStopManyTimes) {
  const std::string F = Clip("many.mp4", "testsrc=size=320x240:rate=25", {"-c:v", "mpeg4", "-c:a", "aac"});
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(Player.TryOpen(F, i % 2 == 0));
    if (i % 3 == 0) Player.Seek(1500000, sfAny, false);
    if (i % 5 == 0) Player.TogglePause();
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
    Player.Stop();
    OpenEvents = 0;
    Player.DispatchEvents();
    EXPECT_EQ(OpenEvents, 0);
  }
}

// The sound through SDL's disk driver: a 1 kHz tone, and half the volume
// gives half the RMS amplitude (measured from the first sound: the device
// may start before the first sound is decoded).
TEST_F(PlayerTest, SoundReachesTheDeviceAtTheVolume) {
  const std::string F = Clip("tone.mkv", "testsrc=size=160x120:rate=25", {"-c:v", "mpeg4", "-c:a", "pcm_s16le"});
  double Rms[2] = {};
  double Freq = 0;
  for (int Pass = 0; Pass < 2; ++Pass) {
    const std::string Out = fDir.file("out" + std::to_string(Pass) + ".raw");
    // The disk driver reads its file name when a device opens.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", Out.c_str(), 1);
    ASSERT_TRUE(Player.InitSDL()) << Player.LastErrMsg;
    Player.SetAudioVolume(Pass == 0 ? 128 : 64);
    ASSERT_TRUE(Player.TryOpen(F, false));
    ASSERT_TRUE(Pump(Player, [&] { return State == psEnd; }));
    State = psPlay;
    Player.Stop();
    const auto Stat = lmrtest::RunToolOk("sox", {"-t", "raw", "-r", "44100", "-e", "signed", "-b", "16", "-c", "2", Out, "-n",
                                                 "remix", "1", "silence", "1", "0.01", "1%", "trim", "0.1", "1.2", "stat"});
    auto Value = [&](const char* Key) {
      const size_t p = Stat.err.find(Key);
      return p == std::string::npos ? -1.0 : std::atof(Stat.err.c_str() + Stat.err.find(':', p) + 1);
    };
    Rms[Pass] = Value("RMS     amplitude");
    if (Pass == 0) Freq = Value("Rough   frequency");
  }
  EXPECT_NEAR(Freq, 1000, 30);
  EXPECT_GT(Rms[0], 0.05);
  EXPECT_NEAR(Rms[1] / Rms[0], 0.5, 0.02);
}

// Pause and play in quick turns while the sound device's thread asks for
// sound: the device's thread holds SDL's lock of the device while it waits
// for the player's, so the player may never take SDL's lock under its own
// (a pause with Ctrl+G could freeze the image window for good).
TEST_F(PlayerTest, PauseAndPlayWhileTheSoundDeviceRuns) {
  const std::string F = Clip("turns.mkv", "testsrc=size=160x120:rate=25", {"-c:v", "mpeg4", "-c:a", "pcm_s16le"});
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_TRUE(Player.InitSDL()) << Player.LastErrMsg;
  ASSERT_TRUE(Player.TryOpen(F, false));
  ASSERT_TRUE(Pump(Player, [&] { return Player.Frame() != nullptr; }));
  auto Turns = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50000; ++i) Player.TogglePause();
  });
  // A deadlock leaves threads that can never be joined: the run ends here
  // with the failure instead of waiting for the test runner's timeout.
  if (Turns.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    ADD_FAILURE() << "pause and play turns still waiting after 3 minutes";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  Player.Stop();
}

}  // namespace
