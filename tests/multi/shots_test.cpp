// Pictures of both dialogs for looking at, in English and German: run the
// test program under an X server with LMR_MULTI_SHOTS=<folder> (and
// QT_QPA_PLATFORM=xcb); without it the test is skipped.
#include <QApplication>
#include <QListWidget>
#include <QLineEdit>
#include <QThread>

#include <cstdlib>
#include <filesystem>

#include "fMulti.h"
#include "fMulti2.h"
#include "mainwin_fixture.h"
#include "uiforms.h"

namespace fs = std::filesystem;

namespace {

class TMultiShots : public TMainWinTest {};

// Runs the event loop 20 times with 50 ms pauses, about one second in all, because the X server
// needs time to map and paint a window that a single pass of events would not give it.
void Settle() {
  for (int i = 0; i < 20; ++i) {
    QApplication::processEvents();
    QThread::msleep(50);
  }
}

TEST_F(TMultiShots, BothDialogs) {
  const char* Out = std::getenv("LMR_MULTI_SHOTS");
  if (!Out || !std::getenv("DISPLAY")) GTEST_SKIP() << "LMR_MULTI_SHOTS and DISPLAY not set";
  fs::create_directories(Out);
  InstallCodecLibrary();
  lmrtest::TempDir Pics;
  std::vector<std::string> Files;
  for (const char* N : {"beach.jpg", "mountain.jpg", "city at night.jpg", "family.jpg"}) {
    Files.push_back(Pics.file(N));
    lmrtest::RunToolOk("/usr/bin/convert", {"-size", "320x240", "plasma:fractal", Files.back()});
  }
  for (const char* Lang : {"EN", "DE"}) {
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nLanguage=" + Lang +
             "\n[HISTORY]\n1=/home/user/Pictures/2026\n2=/media/usb/backup\n[FAVORITES]\n1=/home/user/Pictures\n");
    Start();
    Show();
    auto Shoot = [&](QWidget& W, const std::string& Name) {
      W.show();
      W.raise();
      W.activateWindow();
      Settle();
      // The grab takes the whole root window, not the dialog alone, so the dialog has to be on top
      // and painted by now. Dialog and language form the file name, such as multi-copy-DE.png.
      lmrtest::RunToolOk("import", {"-window", "root", std::string(Out) + "/" + Name + "-" + Lang + ".png"});
    };
    {
      TfMulti D(*Main, 2, Files);
      D.sedtFolder->setText(QStringLiteral("/home/user/Pictures/2026"));
      Shoot(D, "multi-copy");
    }
    for (int Kind : {0, 2}) {
      TStringList& C = Kind == 0 ? *Main->slContMail : *Main->slContDelete;
      C.Clear();
      // The free number is asked for again before each Add, as the list has grown by then; an
      // entry has the form number=path.
      for (const std::string& F : Files) C.Add(ContainerFreeNumber(C) + "=" + F);
      TfMulti2 D(*Main, Kind);
      D.show();
      Settle();
      D.SetChecked(0, true);
      D.SetChecked(2, true);
      D.scklbMulti->setCurrentRow(0);
      D.scklbMultiDblClick();
      Shoot(D, Kind == 0 ? "multi2-mail" : "multi2-delete");
    }
    // The window is closed and destroyed so that the next language starts a new one from the
    // settings written at the top of the loop.
    Close();
    Main.reset();
  }
}

}  // namespace
