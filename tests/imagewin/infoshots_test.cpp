// Pictures of the image window with its information tree and of its print
// preview, in both skins, for looking at: run the test program under an X
// server with LMR_IMAGEWIN_SHOTS=<folder> (and QT_QPA_PLATFORM=xcb); without
// it the test is skipped.
#include <QApplication>
#include <QComboBox>
#include <QPrintPreviewDialog>
#include <QThread>
#include <QTest>
#include <QToolButton>

#include <cstdlib>
#include <filesystem>

#include "fImage.h"
#include "imagewin_fixture.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// Photographs the whole X screen at chosen moments while a test drives the real window with
// clicks. Each skin gets its own round: start, load one JPEG, open the image window, shoot the
// tree, then shoot the modal preview from inside its handler. Before each shot this function runs
// 20 rounds of event handling and 50 ms sleep, about one second, so that pending painting reaches
// the screen.
void Settle() {
  for (int i = 0; i < 20; ++i) {
    QApplication::processEvents();
    QThread::msleep(50);
  }
}

TEST_F(TImageWinTest, ShotsOfTheInformationTreeAndThePrintPreview) {
  const char* Out = std::getenv("LMR_IMAGEWIN_SHOTS");
  if (!Out || !std::getenv("DISPLAY")) GTEST_SKIP() << "LMR_IMAGEWIN_SHOTS and DISPLAY not set";
  fs::create_directories(Out);
  auto Shoot = [&](const std::string& Name) {
    Settle();
    lmrtest::RunToolOk("import", {"-window", "root", std::string(Out) + "/" + Name + ".png"});
  };
  for (const char* Skin : {"Canvas dark", "Canvas light"}) {
    // Index 7 is the first letter after "Canvas ", so 'd' gives "dark" and 'l' gives "light".
    const std::string Tag = Skin[7] == 'd' ? "dark" : "light";
    TfMainLMR& M = StartWith({}, 0, std::string("[GENERAL]\nShowToolBar=1\nMakerNotes=1\nSkinName=") + Skin +
                                        " (internal)\n");
    // Without overwriting, a copy left by the first skin's round would make copy_file throw.
    fs::copy_file(lmrtest::CorpusPath("pillow/flower.jpg"), File("flower.jpg"),
                  fs::copy_options::overwrite_existing);
    M.sFilename = File("flower.jpg");
    M.Load2();
    M.iSelected = 0;
    M.iefmvMain->SetSelectedImage(0);
    InWindow([&](TfImage& W) {
      QTest::mouseClick(W.findChild<QToolButton*>(QStringLiteral("sbbtnImgInfo")), Qt::LeftButton);
      Shoot("imagewin-info-" + Tag);
      // Set up before the click below, which opens the dialog.
      WhenModal<QPrintPreviewDialog>([&](QPrintPreviewDialog& D) {
        Shoot("imagewin-print-" + Tag);
        if (auto* Fit = D.findChild<QComboBox*>(QStringLiteral("scbPrintFit"))) {
          Fit->setCurrentIndex(1);
          // Qt emits activated only for a user's choice, not for setCurrentIndex, so it is sent by
          // hand.
          emit Fit->activated(1);
          Shoot("imagewin-print-original-" + Tag);
        }
        D.reject();
      });
      QTest::mouseClick(W.findChild<QToolButton*>(QStringLiteral("sbbtnPrint")), Qt::LeftButton);
      W.PrintFit = TfImage::pfFitPage;
    });
    // M must not be used after this.
    Main.reset();
  }
}

}  // namespace
