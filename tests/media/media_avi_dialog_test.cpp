// The encoder choice of AVI writing without a code, driven as a user does:
// Cancel gives "no compressor" and writes nothing; a chosen encoder writes
// the file with its code.
#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "fAVIEncoder.h"
#include "front/deroririo.h"
#include "front/video/ievideoio.h"
#include "platform/media/iemedia.h"
#include "sysutils.h"
#include "testsupport.h"

namespace {

// Runs Answer on the encoder dialog once it is shown modally.
void WhenShown(std::function<void(TfAVIEncoder&)> Answer) {
  auto* Poll = new QTimer;
  QObject::connect(Poll, &QTimer::timeout, [Poll, Answer] {
    if (auto* D = qobject_cast<TfAVIEncoder*>(QApplication::activeModalWidget()); D && D->isVisible()) {
      Poll->stop();
      Poll->deleteLater();
      Answer(*D);
    }
  });
  Poll->start(10);
}

class AVIEncoderDialog : public ::testing::Test {
protected:
  void SetUp() override {
    std::string Error;
    ASSERT_TRUE(IEMediaLoadLibraries("", Error)) << Error;
    IEInstallVideoHooks("");
    IEChooseAVIEncoder = &ChooseAVIEncoder;
    ASSERT_TRUE(fFrame.Allocate(32, 16, ie24RGB));
  }
  void TearDown() override { IEChooseAVIEncoder = nullptr; }
  // CreateAVIFile with no code, one frame, close.
  TIECreateAVIFileResult Write(const std::string& File) {
    TDerorIrIO IO(&fFrame);
    TIEVideoIO V(IO);
    const TIECreateAVIFileResult R = V.CreateAVIFile(File, 25, "", "");
    if (R == ieaviOK) {
      V.SaveToAVI();
      V.CloseAVIFile();
    }
    fAborting = IO.Aborting();
    return R;
  }
  TIEBitmap fFrame;
  bool fAborting = false;
  lmrtest::TempDir fDir;
};

TEST_F(AVIEncoderDialog, CancelGivesNoCompressor) {
  // In the program's language (the main window hands over its file).
  const std::string German = lmrtest::SourceDir() + "/data/Lang/MorvaLMR_DE.lng";
  SetAVIEncoderLanguage(&German);
  bool OkWithoutChoice = true;
  std::string Title, CancelText;
  WhenShown([&](TfAVIEncoder& D) {
    OkWithoutChoice = D.btnOK->isEnabled();
    Title = D.windowTitle().toStdString();
    CancelText = D.btnCancel->text().toStdString();
    QTest::mouseClick(D.btnCancel, Qt::LeftButton);
  });
  EXPECT_EQ(Write(fDir.file("none.avi")), ieaviNOCOMPRESSOR);
  SetAVIEncoderLanguage(nullptr);
  EXPECT_EQ(Title, "Videokomprimierung");
  EXPECT_EQ(CancelText, "Abbrechen");
  EXPECT_FALSE(OkWithoutChoice);
  EXPECT_TRUE(fAborting);
  EXPECT_FALSE(FileExists(fDir.file("none.avi")));
}

TEST_F(AVIEncoderDialog, ChosenEncoderWritesTheFile) {
  WhenShown([](TfAVIEncoder& D) {
    const auto Items = D.lbEncoders->findItems("MJPG", Qt::MatchStartsWith);
    ASSERT_EQ(Items.size(), 1);
    QTest::mouseClick(D.lbEncoders->viewport(), Qt::LeftButton, {},
                      D.lbEncoders->visualItemRect(Items[0]).center());
    QTest::mouseClick(D.btnOK, Qt::LeftButton);
  });
  const std::string F = fDir.file("chosen.avi");
  EXPECT_EQ(Write(F), ieaviOK);
  EXPECT_FALSE(fAborting);
  EXPECT_EQ(lmrtest::RunToolOk("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", F})
                .out,
            "mjpeg\n");
}

}  // namespace
