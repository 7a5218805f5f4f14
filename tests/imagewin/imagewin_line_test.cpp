// The image window's information line and Save As dialog as the user meets
// them: a picture turned by its orientation gives the size it is shown at, a
// file of the command line keeps a line without a list position after a
// lossless turn, and Save As starts in the shown file's folder whatever
// folder a file dialog visited last, and never opens a listed file.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QLabel>
#include <QTest>

#include <filesystem>

#include <sys/inotify.h>
#include <unistd.h>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fImage.h"
#include "imagewin_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string Text(const QLabel* L) { return StdStr(L->text()); }

// "name (W x H," of a line.
std::string SizeOfLine(const std::string& Line) {
  const size_t Open = Line.find(" ("), Comma = Line.find(',', Open);
  return Open == std::string::npos || Comma == std::string::npos ? "" : Line.substr(Open + 2, Comma - Open - 2);
}

}  // namespace

class TImageWinLineTest : public TImageWinTest {
protected:
  // A 64 x 96 JPEG stored with orientation Orientation.
  std::string MakeJpeg(const std::string& Name, int Orientation) {
    lmrtest::RunToolOk("/usr/bin/convert", {"-size", "64x96", "gradient:red-blue", "-quality", "90", File(Name)});
    lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original", "-n", "-Orientation=" + std::to_string(Orientation),
                                    File(Name)});
    return File(Name);
  }
  // Starts the program with File on its command line and runs Body in the
  // image window it opens.
  void FromCommandLine(const std::string& File, const std::function<void(TfImage&)>& Body) {
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\n");
    Start({QStr(File)});
    Main->iMode = 4;
    bool Ran = false;
    WhenWindowRuns(Body, Ran);
    Show();
    QElapsedTimer T;
    T.start();
    while (!Ran && T.elapsed() < kWindowWaitMs) QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(Ran);
  }
};

// Orientation 6 and 8 are shown turned by a quarter, 1 and 3 as stored; the
// line gives the size on the screen.
TEST_F(TImageWinLineTest, TheLineGivesTheSizeAsShown) {
  const struct {
    int Orientation;
    const char* Size;
  } Cases[] = {{1, "64 x 96"}, {3, "64 x 96"}, {6, "96 x 64"}, {8, "96 x 64"}};
  for (const auto& C : Cases) MakeJpeg("o" + std::to_string(C.Orientation) + ".jpg", C.Orientation);
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\n");
  TfMainLMR& M = Start();
  Show();
  M.sFilename = File("o1.jpg");
  M.Load2();
  for (int Mode : {4, 2}) {
    M.iMode = Mode;
    for (const auto& C : Cases) {
      SCOPED_TRACE("mode " + std::to_string(Mode) + ", orientation " + std::to_string(C.Orientation));
      M.iSelected = M.iefmvMain->ImageIndexOf(File("o" + std::to_string(C.Orientation) + ".jpg"));
      M.iefmvMain->SetSelectedImage(M.iSelected);
      InWindow([&](TfImage& W) { EXPECT_EQ(SizeOfLine(Text(W.slblFileInfo)), C.Size) << Text(W.slblFileInfo); });
    }
  }
}

// The line of a command-line file has no position, also after the file was
// turned losslessly and shown again; its folder listed, it has one.
TEST_F(TImageWinLineTest, ACommandLineFileKeepsItsLineAfterALosslessTurn) {
  const std::string Jpeg = MakeJpeg("p.jpg", 1);
  FromCommandLine(Jpeg, [&](TfImage& W) {
    EXPECT_EQ(SizeOfLine(Text(W.slblFileInfo)), "64 x 96");
    W.actJLLRotateRight->trigger();
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 96);
    const std::string Line = Text(W.slblFileInfo);
    EXPECT_EQ(Line.rfind("p.jpg (96 x 64,  ", 0), 0u) << Line;
    EXPECT_EQ(Line.find(" / "), std::string::npos) << Line;
    EXPECT_EQ(Line.back(), ')') << Line;
    W.actLoadFolder->trigger();
    EXPECT_NE(Text(W.slblFileInfo).find("1 / 1 )"), std::string::npos) << Text(W.slblFileInfo);
  });
}

// Save As starts in the shown file's folder, also for a file that could not
// be read (no name is proposed then), while the file dialogs last visited
// another folder; a pasted image starts in the folder the user works in.
TEST_F(TImageWinLineTest, SaveAsStartsInTheShownFilesFolder) {
  const std::string Elsewhere = File("elsewhere");
  fs::create_directory(Elsewhere);
  lmrtest::WriteFileBytes(File("broken.png"), "not a picture");
  TfMainLMR& M = StartWith({{20, 10}});
  M.iMode = 4;
  const std::string Folder = fs::path(File("a.bmp")).parent_path().string();
  for (const char* Shown : {"broken.png", "a.bmp"}) {
    SCOPED_TRACE(Shown);
    // The dialogs' own memory of the last folder.
    QFileDialog(nullptr, QString(), QStr(Elsewhere)).setDirectory(QStr(Elsewhere));
    InWindow([&](TfImage& W) {
      W.IEFileDragDrop2FileDrop({File(Shown)});
      // A file whose name tells nothing, watched for being opened.
      lmrtest::RunToolOk("/usr/bin/convert", {"-size", "4x4", "xc:red", "PNG:" + File("noext")});
      const int Watch = inotify_init1(IN_NONBLOCK);
      ASSERT_GE(Watch, 0);
      inotify_add_watch(Watch, File("noext").c_str(), IN_OPEN);
      bool Seen = false;
      WhenModal<QFileDialog>([&](QFileDialog& D) {
        EXPECT_EQ(StdStr(D.directory().absolutePath()), Folder);
        // The dialog lists the folder and draws the file's icon without
        // opening it.
        QTest::qWait(300);
        EXPECT_NE(D.iconProvider(), nullptr);
        if (D.iconProvider()) D.iconProvider()->icon(QFileInfo(QStr(File("noext"))));
        char Event[4096];
        EXPECT_LE(read(Watch, Event, sizeof Event), 0) << "the file was opened";
        Seen = true;
        D.reject();
      });
      W.actSaveAs->trigger();
      EXPECT_TRUE(Seen);
      close(Watch);
    });
  }
  QImage Img(7, 5, QImage::Format_RGB888);
  Img.fill(Qt::blue);
  QFileDialog(nullptr, QString(), QStr(Elsewhere)).setDirectory(QStr(Elsewhere));
  InWindow([&](TfImage& W) {
    QApplication::clipboard()->setImage(Img);
    W.actPaste->trigger();
    bool Seen = false;
    WhenModal<QFileDialog>([&](QFileDialog& D) {
      EXPECT_EQ(StdStr(D.directory().absolutePath()) + "/", M.sFolderPath);
      Seen = true;
      D.reject();
    });
    W.actSaveAs->trigger();
    EXPECT_TRUE(Seen);
  });
}
