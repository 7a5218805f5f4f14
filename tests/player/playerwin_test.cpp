// The image window's video bar driven as a user drives it (keys and clicks
// on the real widgets): a paused open, steps of a second, the end, short
// clips and clips without a length, pictures of many sizes and shapes, many
// stops, a command-line video, libraries of another version, and the
// remembered audio device.
#include <algorithm>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <filesystem>

#include "clips.h"
#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fImage.h"
#include "imagewin_fixture.h"

extern "C" {
#include <libswresample/version.h>
}

namespace {

std::string Text(const QLabel* L) { return StdStr(L->text()); }

// Runs events until Done holds.
bool WaitUntil(const std::function<bool()>& Done) {
  QElapsedTimer T;
  T.start();
  // Waits for the event, however busy the machine (a dozen players
  // decoding on two cores take tens of seconds to open a clip); the bound
  // only ends a test whose event never comes.
  while (!Done() && T.elapsed() < 180000) QApplication::processEvents(QEventLoop::AllEvents, 5);
  return Done();
}

// A key as the user types it: to the widget that has the focus.
void Type(TfImage& W, Qt::Key Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) {
  QWidget* To = QApplication::focusWidget();
  QTest::keyClick(To ? To : &W, Key, Modifiers);
}

void Click(TfImage& W, const char* Button) {
  auto* B = W.findChild<QToolButton*>(QString::fromLatin1(Button));
  ASSERT_NE(B, nullptr) << Button;
  ASSERT_TRUE(B->isEnabled()) << Button;
  QTest::mouseClick(B, Qt::LeftButton);
}

// The rectangle of the surface that is not black.
QRect PictureRect(TfImage& W) {
  const QImage Shot = W.findChild<QWidget*>(QStringLiteral("ffplayVideo"))->grab().toImage();
  QRect R;
  for (int y = 0; y < Shot.height(); ++y)
    for (int x = 0; x < Shot.width(); ++x)
      if (qGray(Shot.pixel(x, y)) > 40) R |= QRect(x, y, 1, 1);
  return R;
}

class TPlayerWinTest : public TImageWinTest {
protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    TImageWinTest::SetUp();
  }
  void TearDown() override {
    TFFPlayer::SetAudioDeviceListForTests({});
    TImageWinTest::TearDown();
  }
  // The main window in video display mode on the folder of Files (made
  // before), the item Index selected.
  TfMainLMR& StartVideos(const std::string& First, int Index, const std::string& Ini) {
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nLanguage=EN\nShowToolBar=1\nShowVideoBar=1\nDisplay=1\n" + Ini);
    Start();
    Show();
    Main->sFilename = First;
    Main->Load2();
    Main->iSelected = Index;
    Main->iefmvMain->SetSelectedImage(Index);
    return *Main;
  }
  std::string Clip(const std::string& Name, const std::string& Source, const std::vector<std::string>& Options,
                   const std::string& Seconds = "2") {
    return playertest::MakeClip(File(Name), Source, Options, Seconds);
  }
  static int Difference(TfImage& W, const std::string& Ref) {
    return playertest::FrameDifference(W.ffplayVideo->Frame().get(), Ref);
  }
  // A picture is up and the open event of the current file has run (its line
  // then carries the frame size): the decoder's first picture can come before it.
  bool Shown(TfImage& W) {
    return WaitUntil([&] {
      const std::string Opened = std::filesystem::path(Main->sFilename).filename().string() + " (";
      return W.ffplayVideo->Frame() != nullptr && Text(W.slblFileInfo).rfind(Opened, 0) == 0;
    });
  }
};

// Without the automatic start a video opens paused on its first picture;
// the steps of a second land on exact frames, the end is held at the last
// picture, and the volume bar sets the player's volume.
TEST_F(TPlayerWinTest, PausedOpenStepsAndEnd) {
  const std::string F = Clip("a.mp4", "testsrc=size=320x240:rate=25", {"-c:v", "mpeg4", "-q:v", "2", "-g", "30"}, "3");
  TfMainLMR& M = StartVideos(F, 0, "AutoVideoStart=0\n");
  InWindow([&](TfImage& W) {
    ASSERT_TRUE(Shown(W));
    EXPECT_LE(Difference(W, playertest::ReferenceFrame(F, 0)), 2);
    EXPECT_TRUE(W.actPlay->isEnabled());
    EXPECT_FALSE(W.actPause->isEnabled());
    EXPECT_FALSE(W.actStop->isEnabled());
    EXPECT_TRUE(W.strbVideo->isEnabled());
    EXPECT_EQ(W.strbVideo->maximum(), 3);
    EXPECT_EQ(Text(W.slblDurEnd), "/ 00:00:03");
    EXPECT_EQ(Text(W.slblFileInfo).rfind("a.mp4 (320 x 240,  ", 0), 0u) << Text(W.slblFileInfo);
    EXPECT_NE(Text(W.slblFileInfo).find(", 1 / 1 )"), std::string::npos) << Text(W.slblFileInfo);
    EXPECT_EQ(M.iFrameWidth, 320);
    EXPECT_EQ(StdStr(W.sckbAutoVideoStart->text()), "Auto start");

    struct {
      const char* Button;
      int64_t Time;
      int Frame;
    } const Steps[] = {
        {"sbbtnNextSecond", 1000000, 25}, {"sbbtnNextSecond", 2000000, 50}, {"sbbtnPriorSecond", 1000000, 25},
        {"sbbtnPriorSecond", 0, 0},       {"sbbtnVideoEnd", 2960000, 74},   {"sbbtnNextSecond", 2960000, 74},
    };
    for (const auto& S : Steps) {
      SCOPED_TRACE(S.Button + std::string(" to ") + std::to_string(S.Time));
      Click(W, S.Button);
      ASSERT_TRUE(WaitUntil([&] { return W.ffplayVideo->Frame()->PTS == S.Time; }));
      EXPECT_LE(Difference(W, playertest::ReferenceFrame(F, S.Frame)), 2);
      EXPECT_TRUE(W.ffplayVideo->Paused());
    }
    EXPECT_LE(W.iCurrentTime, 3000000);
    EXPECT_EQ(W.strbVideo->value(), 3);

    // The volume: 64 at start as the bar shows; the bar's far end is loud.
    EXPECT_EQ(W.strbVolume->value(), 64);
    EXPECT_EQ(W.ffplayVideo->AudioVolume(), 64);
    W.strbVolume->setFocus();
    QTest::keyClick(W.strbVolume, Qt::Key_Home);
    EXPECT_EQ(W.ffplayVideo->AudioVolume(), 128);

    // Play runs on; Ctrl+G pauses, Ctrl+H stops for good.
    Click(W, "sbbtnVideoFirst");
    Type(W, Qt::Key_Y, Qt::ControlModifier);
    EXPECT_FALSE(W.actPlay->isEnabled());
    EXPECT_FALSE(W.strbVideo->isEnabled());
    ASSERT_TRUE(WaitUntil([&] { return W.ffplayVideo->Frame()->PTS >= 200000; }));
    Type(W, Qt::Key_G, Qt::ControlModifier);
    EXPECT_TRUE(W.actPlay->isEnabled());
    EXPECT_TRUE(W.strbVideo->isEnabled());
    Type(W, Qt::Key_H, Qt::ControlModifier);
    for (QAction* A : {W.actPlay, W.actPause, W.actStop, W.actNextSecond, W.actGoToEnd}) EXPECT_FALSE(A->isEnabled());
  });
}

// A clip under a second has a bar of 0 seconds whose change goes to the
// start; a clip that states no length has no slider and its steps are not
// held at 0. Playing to the end pauses on the last picture. A file that
// does not open says why.
TEST_F(TPlayerWinTest, ShortAndDurationlessClips) {
  const std::string Short = Clip("a.mp4", "testsrc=size=160x120:rate=25", {"-c:v", "mpeg4"}, "0.5");
  lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "2",
                                "-c:v", "mpeg2video", "-f", "mpeg2video", File("b.mpg")});
  TfMainLMR& M = StartVideos(Short, 0, "AutoVideoStart=1\n");
  InWindow([&](TfImage& W) {
    ASSERT_TRUE(WaitUntil([&] { return W.actPlay->isEnabled(); }));  // the end
    EXPECT_EQ(W.ffplayVideo->Frame()->PTS, 480000);
    EXPECT_EQ(W.strbVideo->maximum(), 0);
    EXPECT_TRUE(W.strbVideo->isVisible());
    EXPECT_EQ(M.sDuration, "00:00:00");

    Type(W, Qt::Key_Right);
    ASSERT_TRUE(Shown(W));
    EXPECT_EQ(W.iDuration, 0);
    EXPECT_FALSE(W.strbVideo->isVisible());
    Type(W, Qt::Key_G, Qt::ControlModifier);
    // The clip starts by itself: on a busy machine it may show a frame or
    // more before the pause; the step goes on from the frame paused at
    // (positions the player sent before the pause are taken first).
    QCoreApplication::processEvents();
    const auto PausedAt = W.iCurrentTime;
    Click(W, "sbbtnNextSecond");
    EXPECT_EQ(W.iCurrentTime, std::min<decltype(PausedAt)>(PausedAt + 1000000, 1960000)) << "paused at " << PausedAt;
    Click(W, "sbbtnNextSecond");
    EXPECT_EQ(W.iCurrentTime, 1960000);  // past the end: the last picture

    // The first clip spoilt meanwhile.
    lmrtest::WriteFileBytes(Short, std::string(4096, 'x'));
    Type(W, Qt::Key_Left);
    ASSERT_TRUE(WaitUntil([&] { return !Boxes.empty(); }));
    EXPECT_EQ(W.ffplayVideo->Frame(), nullptr);
    EXPECT_EQ(Text(W.slblFileInfo).rfind("a.mp4: Invalid data", 0), 0u) << Text(W.slblFileInfo);
    const std::string Said = "Function: TfImage.ffplayVideoOpenFailed\r\nThe video could not be opened:";
    EXPECT_EQ(Boxes.back().Text.rfind(Said, 0), 0u)
        << Boxes.back().Text;
    for (QAction* A : {W.actPlay, W.actPause, W.actNextSecond}) EXPECT_FALSE(A->isEnabled());
  });
}

// Pictures of any size are shown at their display shape, centred on black,
// shrunk only when they do not fit; the frame size written back is the
// opened file's.
TEST_F(TPlayerWinTest, PicturesOfManySizesAreCentredInTheirShape) {
  struct {
    const char* Source;
    int W, H;        // coded
    int ShapeW, ShapeH;  // display shape
  } const Rows[] = {
      {"color=c=0xC08040:size=320x240:rate=25", 320, 240, 320, 240},
      {"color=c=0xC08040:size=160x120:rate=25,setsar=2", 160, 120, 320, 120},
      {"color=c=0xC08040:size=2400x400:rate=25", 2400, 400, 2400, 400},
      {"color=c=0xC08040:size=101x51:rate=25,format=bgr0", 101, 51, 101, 51},
  };
  std::vector<std::string> Files;
  for (size_t i = 0; i < std::size(Rows); ++i)
    Files.push_back(Clip(std::string(1, char('a' + i)) + ".mkv", Rows[i].Source, {"-c:v", "ffv1"}, "0.3"));
  TfMainLMR& M = StartVideos(Files[0], 0, "AutoVideoStart=0\n");
  InWindow([&](TfImage& W) {
    QWidget* Surface = W.findChild<QWidget*>(QStringLiteral("ffplayVideo"));
    for (size_t i = 0; i < std::size(Rows); ++i) {
      SCOPED_TRACE(Rows[i].Source);
      if (i > 0) Type(W, Qt::Key_Right);
      ASSERT_TRUE(Shown(W));
      QApplication::processEvents();
      EXPECT_EQ(M.iFrameWidth, Rows[i].W);
      EXPECT_EQ(M.iFrameHeight, Rows[i].H);
      QSize Want(Rows[i].ShapeW, Rows[i].ShapeH);
      if (Want.width() > Surface->width() || Want.height() > Surface->height())
        Want.scale(Surface->size(), Qt::KeepAspectRatio);
      const QRect Got = PictureRect(W);
      EXPECT_NEAR(Got.width(), Want.width(), 1);
      EXPECT_NEAR(Got.height(), Want.height(), 1);
      EXPECT_NEAR(Got.center().x(), Surface->width() / 2, 1);
      EXPECT_NEAR(Got.center().y(), Surface->height() / 2, 1);
    }
  });
}

// Steps while playing, stops, and closing while playing: every stop joins
// the player's threads and drops what they queued (the sanitizers watch).
TEST_F(TPlayerWinTest, StepStopAndCloseManyTimes) {
  const std::string A = Clip("a.mp4", "testsrc=size=320x240:rate=25", {"-c:v", "mpeg4", "-c:a", "aac"});
  Clip("b.mkv", "testsrc=size=640x360:rate=30", {"-c:v", "mpeg4", "-c:a", "libvorbis"});
  StartVideos(A, 0, "AutoVideoStart=1\n");
  for (int Round = 0; Round < 2; ++Round)
    InWindow([&](TfImage& W) {
      for (int i = 0; i < 50; ++i) {
        Type(W, i % 2 ? Qt::Key_Left : Qt::Key_Right);
        QTest::qWait(i % 5);
        if (i % 3 == 0) Type(W, Qt::Key_H, Qt::ControlModifier);
      }
      Type(W, Qt::Key_Right);
      EXPECT_TRUE(Shown(W));
    });
}

// A video named on the command line plays in its window, its line has no
// position, and it is not left for a later window to open as an image.
TEST_F(TPlayerWinTest, CommandLineVideo) {
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\nShowVideoBar=1\n");
  const std::string F = Clip("clip.mp4", "testsrc=size=320x240:rate=25", {"-c:v", "mpeg4"});
  TfMainLMR& M = Start({QStr(F)});
  bool Ran = false;
  WhenWindowRuns(
      [&](TfImage& W) {
        ASSERT_TRUE(Shown(W));
        ASSERT_TRUE(WaitUntil([&] { return Text(W.slblFileInfo).find(" x ") != std::string::npos; }));
        const std::string Line = Text(W.slblFileInfo);
        EXPECT_EQ(Line.rfind("clip.mp4 (320 x 240,  ", 0), 0u) << Line;
        EXPECT_EQ(Line.find(" / "), std::string::npos) << Line;
        EXPECT_EQ(Line.back(), ')');
        EXPECT_TRUE(M.sParam1.empty());
        EXPECT_EQ(M.sFilename, F);
        EXPECT_EQ(M.iFrameWidth, 320);
      },
      Ran);
  Show();
  EXPECT_TRUE(WaitUntil([&] { return Ran; }));
}

// Libraries in LibAV/ of another major version than the program's are
// refused with the reason; the window stays usable and says why.
TEST_F(TPlayerWinTest, WrongMajorInLibraryFolderIsRefused) {
  const std::string Clip1 = Clip("a.mp4", "testsrc=size=160x120:rate=25", {"-c:v", "mpeg4"}, "0.3");
  std::filesystem::create_directories(Prog() + "LibAV");
  std::filesystem::copy_file(LMR_FAKE_SWRESAMPLE,
                             Prog() + "LibAV/libswresample.so." + std::to_string(LIBSWRESAMPLE_VERSION_MAJOR));
  StartVideos(Clip1, 0, "");
  InWindow([&](TfImage& W) {
    EXPECT_FALSE(W.actPlay->isEnabled());
    EXPECT_EQ(W.ffplayVideo->Frame(), nullptr);
    EXPECT_NE(Text(W.slblFileInfo).find("a.mp4: "), std::string::npos) << Text(W.slblFileInfo);
  });
  bool Said = false;
  for (const auto& B : Boxes)
    if (B.Text.find("TfMainLMR._LoadPlayerLib") != std::string::npos &&
        B.Text.find("has major version 3, the program needs " +
                            std::to_string(LIBSWRESAMPLE_VERSION_MAJOR)) != std::string::npos)
      Said = true;
  EXPECT_TRUE(Said);
}

// The audio device chosen before is chosen again while the list has it;
// otherwise the first, and no list hides the choice. The devices are named
// by paths in the test's own folder: when an earlier test of the process
// started SDL's disk driver, opening a device writes a file of its name.
TEST_F(TPlayerWinTest, RememberedAudioDeviceOnlyWhileListed) {
  const std::string F = Clip("a.mp4", "testsrc=size=160x120:rate=25", {"-c:v", "mpeg4"}, "0.3");
  const std::string Speakers = fImages.file("Speakers"), Headset = fImages.file("Headset");
  struct {
    std::vector<std::string> Devices;
    std::string Chosen;  // "" hidden
  } const Rows[] = {
      {{Speakers, Headset}, Headset},
      {{Speakers}, Speakers},
      {{}, ""},
  };
  TfMainLMR& M = StartVideos(F, 0, "AudioDevice=" + Headset + "\n");
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Chosen);
    const std::vector<std::string> List = R.Devices;
    TFFPlayer::SetAudioDeviceListForTests([List] { return List; });
    M.sAudioDevice = Headset;
    InWindow([&](TfImage& W) {
      EXPECT_EQ(W.scbAudioDevice->isVisible(), !R.Chosen.empty());
      if (R.Chosen.empty()) return;
      EXPECT_EQ(StdStr(W.scbAudioDevice->currentText()), R.Chosen);
      EXPECT_EQ(W.ffplayVideo->AudioDevice, R.Chosen);
      // A choice with the keys is remembered.
      W.scbAudioDevice->setFocus();
      QTest::keyClick(W.scbAudioDevice, Qt::Key_Home);
      EXPECT_EQ(M.sAudioDevice, Speakers);
    });
    EXPECT_EQ(M.sAudioDevice, R.Chosen.empty() ? Headset : Speakers);
  }
}

}  // namespace
