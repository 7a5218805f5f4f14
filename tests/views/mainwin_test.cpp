// Start-up and shutdown of the main window: program folders, the codec
// library check, the start actions (command-line file, last folder), the
// icon module, translation of the components, the device-change monitor.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QTabWidget>
#include <QTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <functional>
#include <memory>

#include "atomicfile.h"
#include "derorirfoldermview.h"
#include "derorirview.h"
#include "devicemonitor.h"
#include "dmImg24.h"
#include "fImage.h"
#include "fMulti2.h"
#include "fOptLMR.h"
#include "iefoldertree.h"
#include "record/ioparams.h"
#include "langtexts.h"
#include "inifiles.h"
#include "mainwin_fixture.h"
#include "uicontrols.h"

namespace fs = std::filesystem;

namespace {

// A 2 x 2 24-bit BMP.
std::string TinyBmp() {
  std::string B("BM", 2);
  auto Put32 = [&](uint32_t V) { for (int i = 0; i < 4; ++i) B += char((V >> (8 * i)) & 0xFF); };
  auto Put16 = [&](uint16_t V) { B += char(V & 0xFF); B += char(V >> 8); };
  Put32(70); Put32(0); Put32(54);
  Put32(40); Put32(2); Put32(2); Put16(1); Put16(24); Put32(0); Put32(16); Put32(2835); Put32(2835); Put32(0); Put32(0);
  for (int Row = 0; Row < 2; ++Row) B += std::string("\x00\x00\xFF\x00\xFF\x00\x00\x00", 8);
  return B;
}

// Once the image window runs its modal loop: Look, then close it.
void CloseImageWindow(std::function<void()> Look) {
  auto Poll = std::make_shared<std::function<void()>>();
  auto Since = std::make_shared<QElapsedTimer>();
  Since->start();
  *Poll = [Poll, Look, Since] {
    if (!fImage || fImage->bStart || QApplication::activeModalWidget() != fImage) {
      if (Since->elapsed() < 3000) QTimer::singleShot(5, *Poll);
      return;
    }
    Look();
    fImage->close();
    *Poll = nullptr;
  };
  QTimer::singleShot(0, *Poll);
}

void Wait(int Ms) {
  QElapsedTimer T;
  T.start();
  while (T.elapsed() < Ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The size of the picture painted in the cell of thumbnail Index, as the
// user sees it: the bounds of the red-to-blue pixels of the test pictures
// (the cell, the frames and the texts have none). Empty when none is painted.
QSize PaintedThumbSize(TDerorIrFolderMView& View, int Index) {
  if (Index < 0 || Index >= View.count()) return {};
  View.scrollToItem(View.item(Index));
  const QImage Shot = View.viewport()->grab(View.visualItemRect(View.item(Index))).toImage();
  int Left = Shot.width(), Top = Shot.height(), Right = -1, Bottom = -1;
  for (int Y = 0; Y < Shot.height(); ++Y)
    for (int X = 0; X < Shot.width(); ++X) {
      const QRgb P = Shot.pixel(X, Y);
      if (qGreen(P) >= 90 || std::max(qRed(P), qBlue(P)) <= 120) continue;
      Left = std::min(Left, X), Right = std::max(Right, X);
      Top = std::min(Top, Y), Bottom = std::max(Bottom, Y);
    }
  return Right < 0 ? QSize() : QSize(Right - Left + 1, Bottom - Top + 1);
}

}  // namespace

TEST_F(TMainWinTest, FoldersComeFromTheProgramFolderAndNoneIsCreated) {
  fs::remove_all(Prog() + "Temp");
  TfMainLMR& M = Start();
  const std::pair<std::string, const char*> Folders[] = {
      {M.sPathCache, "Cache/"}, {M.sPathDoc, "Doc/"}, {M.sPathLang, "Lang/"}, {M.sPathLib, "LibAV/"},
      {M.sPathTemp, "Temp/"}, {M.sPathTempDevices, "TempDevices/"}, {M.sPathTB, "Thunderbird/"}};
  EXPECT_EQ(M.sPath, Prog());
  for (const auto& [Field, Name] : Folders) EXPECT_EQ(Field, Prog() + Name);
  for (const char* Name : {"Cache", "Doc", "LibAV", "Temp", "Thunderbird", "Update"})
    EXPECT_FALSE(fs::exists(Prog() + Name)) << Name;
  EXPECT_EQ(M.slMakerNotes->Text(), "canon=1\nnikon=2\n");
  EXPECT_TRUE(M.sParam1.empty());
  EXPECT_TRUE(M.bStart);
  EXPECT_TRUE(M.bSelectFirst);
  EXPECT_FALSE(M.bDevices);
  EXPECT_TRUE(M.fPortableDevicesFolder && M.fPortableDevicesFile);
}

// The program's text, then the file looked for in the program folder and
// the loader's cause.
TEST_F(TMainWinTest, CodecLibraryMissingIsToldOnceAndStartGoesOn) {
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nLanguage=DE\n");
  Start();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].DlgType, mtInformation);
  const std::string Text = GetLangMessage("MsgIELIB", Prog() + "Lang/MorvaLMR_DE.lng", false);
  ASSERT_FALSE(Text.empty());
  EXPECT_EQ(Boxes[0].Text,
            Text + "\r\n" + Prog() + "librudiz64.so: cannot open shared object file: No such file or directory");
}

TEST_F(TMainWinTest, CodecLibraryFoundGivesNoMessage) {
  InstallCodecLibrary();
  Start();
  EXPECT_TRUE(Boxes.empty());
}

TEST_F(TMainWinTest, FirstActivationAppliesDisplayAndInfoOnce) {
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nDisplay=2\nImageInfo=0\n");
  TfMainLMR& M = Start();
  Show();
  EXPECT_FALSE(M.bStart);
  EXPECT_EQ(M.scbDisplay->currentIndex(), 2);
  EXPECT_TRUE(M.spnPDFPW->isVisible());
  EXPECT_FALSE(M.sgbImgInfo->isVisible());
  EXPECT_FALSE(M.actImageInfo->isChecked());
  EXPECT_EQ(M.iefmvMain->FileTypes(), iefCustom);
  EXPECT_EQ(M.iefmvMain->FileTypesMask(), "pdf");
  EXPECT_FALSE(M.Timer1.isActive() || M.Timer2.isActive());
  // Activating again changes nothing.
  M.scbDisplay->setCurrentIndex(0);
  M.FormActivate();
  EXPECT_EQ(M.iDisplay, 2);
}

TEST_F(TMainWinTest, LastFolderOpensWhenAskedAndOnlyWithoutACommandLineFile) {
  fs::create_directories(Prog() + "pics");
  WriteFile("pics/a.bmp", TinyBmp());
  WriteFile("pics/b.bmp", TinyBmp());
  WriteFile("pics/c.txt", "text");
  WriteFile("arg.bmp", TinyBmp());
  struct {
    const char* LoadLast;
    bool WithArg;
    bool Timer1, Timer2;
  } const Rows[] = {{"1", false, true, false}, {"0", false, false, false}, {"1", true, false, true}};
  for (const auto& R : Rows) {
    SCOPED_TRACE(std::string(R.LoadLast) + (R.WithArg ? " with file" : ""));
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nLoadLastFolder=" + R.LoadLast +
             "\nLastFolder=" + Prog() + "pics/\n");
    TfMainLMR& M = Start(R.WithArg ? QStringList{QString::fromStdString(Prog() + "arg.bmp")} : QStringList{});
    Show();
    EXPECT_EQ(M.Timer1.isActive(), R.Timer1);
    EXPECT_EQ(M.Timer2.isActive(), R.Timer2);
    Main.reset();
  }
  TfMainLMR& M = Start();
  Show();
  M.Timer1Timer();
  EXPECT_FALSE(M.Timer1.isActive());
  EXPECT_EQ(M.IEFolderTree1->Folder(), Prog() + "pics/");
  EXPECT_EQ(M.iefmvMain->Folder() + "/", Prog() + "pics/");
  EXPECT_EQ(M.iefmvMain->ImageCount(), 2);
  EXPECT_EQ(M.StatusPanelText(2).toStdString(), "1 / 2");
}

// The display mode follows the file's kind; an unsupported file is refused
// with a message and leaves the mode alone; a missing file is dropped quietly.
// A ".pdf" file is typed by its extension when its content says nothing, so
// it opens in the documents mode like a recognised document.
TEST_F(TMainWinTest, CommandLineFileChoosesTheDisplayMode) {
  WriteFile("photo.bmp", TinyBmp());
  WriteFile("manual.pdf", "not really a document");
  WriteFile("clip.mkv", std::string(64, '\x1A'));
  WriteFile("notes.xyz", "plain words");
  // Box: the message that opens the one box shown, or null for none. The
  // clip is no video inside: the player says why it cannot open it.
  struct {
    const char* File;
    int Mode;  // -1: refused
    const char* Box;
  } const Rows[] = {
      {"photo.bmp", 0, nullptr},    {"manual.pdf", 2, nullptr},
      {"clip.mkv", 1, "MsgVideoErrorOpenFile"}, {"notes.xyz", -1, "MsgErrorNotSupportedFileType"},
      {"missing.bmp", -1, nullptr},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.File);
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nDisplay=0\nLanguage=EN\n");
    InstallCodecLibrary();
    TfMainLMR& M = Start({QString::fromStdString(Prog() + R.File)});
    Show();
    Boxes.clear();
    ASSERT_TRUE(M.Timer2.isActive());
    // The image window opens modally with the file; it is closed from
    // inside its loop.
    std::string Opened;
    if (R.Mode >= 0) CloseImageWindow([&] { Opened = M.sFilename; });
    M.Timer2Timer();
    EXPECT_FALSE(M.Timer2.isActive());
    EXPECT_TRUE(M.sParam1.empty());
    EXPECT_EQ(M.scbDisplay->currentIndex(), R.Mode < 0 ? 0 : R.Mode);
    ASSERT_EQ(Boxes.size(), R.Box ? 1u : 0u);
    if (R.Box) {
      EXPECT_EQ(Boxes[0].DlgType, mtError);
      EXPECT_NE(Boxes[0].Text.find(GetLangMessage(R.Box, M.sLangFile, false)), std::string::npos) << Boxes[0].Text;
    }
    if (R.Mode >= 0) {
      EXPECT_EQ(Opened, Prog() + R.File);
    }
    Main.reset();
    fs::remove(Prog() + "librudiz64.so");
  }
}

TEST_F(TMainWinTest, CommandLineImageIsShownInTheImageWindow) {
  InstallCodecLibrary();
  WriteFile("photo.bmp", TinyBmp());
  TfMainLMR& M = Start({QString::fromStdString(Prog() + "photo.bmp")});
  Show();
  int Width = -1;
  CloseImageWindow([&] { Width = fImage->ievMain->IEBitmap().Width(); });
  M.Timer2Timer();
  EXPECT_EQ(Width, 2);
  EXPECT_TRUE(M.sParam1.empty());
}

TEST_F(TMainWinTest, ShutdownWritesSettingsAndEmptiesTempDevicesAfterVideos) {
  for (int Display : {1, 0}) {
    SCOPED_TRACE(Display);
    WriteFile("TempDevices/copy.mp4", "video");
    fs::create_directories(Prog() + "TempDevices/sub");
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nDisplay=" + std::to_string(Display) + "\n");
    TfMainLMR& M = Start();
    Show();
    M.sFolderPath = Prog() + "TempDevices/";
    Close();
    EXPECT_EQ(fs::exists(Prog() + "TempDevices/copy.mp4"), Display != 1);
    EXPECT_TRUE(fs::exists(Prog() + "TempDevices"));
    EXPECT_EQ(TMemIniFile(IniName()).ReadString("GENERAL", "LastFolder", ""), Prog() + "TempDevices/");
    Main.reset();
  }
}

TEST_F(TMainWinTest, ComponentsAreTranslated) {
  for (const char* Lang : {"EN", "DE"}) {
    SCOPED_TRACE(Lang);
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nLanguage=" + Lang + "\n");
    TfMainLMR& M = Start();
    const std::string File = M.sLangFile;
    EXPECT_EQ(M.scbDisplay->count(), 3);
    EXPECT_EQ(M.scbSort->count(), 6);
    EXPECT_EQ(M.windowTitle().toStdString(), "MORVA Lumora");
    for (QAction* A : M.actions()) EXPECT_FALSE(A->text().startsWith('_')) << A->objectName().toStdString();
    for (QAction* A : M.pmMain->actions())
      EXPECT_FALSE(A->text().startsWith('_')) << A->objectName().toStdString();
    for (QLabel* L : M.findChildren<QLabel*>()) EXPECT_FALSE(L->text().startsWith('_')) << L->objectName().toStdString();
    EXPECT_EQ(M.spcMain->tabText(0).toStdString(), std::string(Lang) == "DE" ? "Ordner" : "Folders");
    EXPECT_EQ(M.IEFolderTree1->model()->index(0, 0).data().toString().toStdString(),
              std::string(Lang) == "DE" ? "Rechner" : "Computer");
    // The devices tab is offered.
    EXPECT_TRUE(M.spcMain->isTabEnabled(1));
    EXPECT_TRUE(M.actPrint->isEnabled());
    EXPECT_TRUE(M.actOpen->isEnabled());
    EXPECT_EQ(M.StatusPanelText(5).toStdString(),
              GetLangMessage("MsgSkin", File, false) +
                  (std::string(Lang) == "DE" ? " Canvas dunkel (intern)" : " Canvas dark (internal)"));
    Main.reset();
  }
}

TEST_F(TMainWinTest, IconModuleHoldsEveryIconAt24Pixels) {
  ASSERT_EQ(dmImg24Icons->Count(), 289);
  for (int i = 0; i < dmImg24Icons->Count(); ++i) {
    QIcon I = dmImg24Icons->Icon(i);
    ASSERT_FALSE(I.isNull()) << i;
    EXPECT_EQ(I.pixmap(24, 24).size(), QSize(24, 24)) << i;
  }
  EXPECT_TRUE(dmImg24Icons->Icon(289).isNull());
  TfMainLMR& M = Start();
  EXPECT_EQ(M.actClose->icon().pixmap(24).toImage(), dmImg24Icons->Icon(0).pixmap(24).toImage());
}

TEST(DeviceChangeMonitor, BurstIsReportedOnceAndWaitsForModalWindows) {
  int Calls = 0;
  TDeviceChangeMonitor Monitor([&] { ++Calls; }, 30);
  for (int i = 0; i < 5; ++i) Monitor.NoteChange();
  Wait(120);
  EXPECT_EQ(Calls, 1);
  QDialog Modal;
  Modal.setModal(true);
  Modal.show();
  Monitor.NoteChange();
  Wait(120);
  EXPECT_EQ(Calls, 1);
  Modal.hide();
  Wait(120);
  EXPECT_EQ(Calls, 2);
}

// ---- selection, keys and the folder view as the user drives them ----

// Counts and closes every modal window that opens while it lives, after
// Use has worked in it.
class TModalCloser {
public:
  explicit TModalCloser(std::function<void(QWidget*)> Use = {}) {
    fTimer.callOnTimeout([this, Use] {
      if (QWidget* W = QApplication::activeModalWidget()) {
        ++Count;
        if (Use) Use(W);
        W->close();
      }
    });
    fTimer.start(5);
  }
  int Count = 0;

private:
  QTimer fTimer;
};

class TMainSelTest : public TMainWinTest {
protected:
  // A shown, active window on the folder "pics" of the program folder with
  // Count tiny pictures p0.bmp, p1.bmp …, p0.bmp current.
  TfMainLMR& OpenPictures(int Count) {
    InstallCodecLibrary();
    fs::create_directories(Prog() + "pics");
    for (int i = 0; i < Count; ++i) WriteFile("pics/p" + std::to_string(i) + ".bmp", TinyBmp());
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nLanguage=EN\n");
    TfMainLMR& M = Start();
    Show();
    M.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&M));
    M.sFilename = Prog() + "pics/p0.bmp";
    M.Load2();
    EXPECT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
    QApplication::processEvents();
    return M;
  }
  static void Click(TfMainLMR& M, int Index, Qt::KeyboardModifiers Modifiers) {
    const QRect R = M.iefmvMain->visualItemRect(M.iefmvMain->item(Index));
    QTest::mouseClick(M.iefmvMain->viewport(), Qt::LeftButton, Modifiers, R.center());
    QApplication::processEvents();
  }
};

TEST_F(TMainSelTest, ClicksWithModifiersBuildTheSelectionInTheOrderMade) {
  TfMainLMR& M = OpenPictures(6);
  ASSERT_EQ(M.iefmvMain->ImageCount(), 6);
  struct {
    int Index;
    Qt::KeyboardModifiers Modifiers;
    std::vector<int> Selection;  // in the order made
  } const Rows[] = {
      {1, Qt::NoModifier, {1}},
      {3, Qt::ControlModifier, {1, 3}},
      {0, Qt::ControlModifier, {1, 3, 0}},
      {3, Qt::ControlModifier, {1, 0}},  // Ctrl takes a selected one out
      {2, Qt::NoModifier, {2}},
      {5, Qt::ShiftModifier, {2, 3, 4, 5}},
      {0, Qt::ControlModifier, {2, 3, 4, 5, 0}},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Index);
    Click(M, R.Index, R.Modifiers);
    EXPECT_EQ(M.iefmvMain->MultiSelectedImages(), R.Selection);
    EXPECT_EQ(M.StatusPanelText(3), QString::number(R.Selection.size()));
    // The clicked thumbnail is the current one and in the preview.
    EXPECT_EQ(M.iSelected, R.Index);
    EXPECT_EQ(M.ievPreview->IOParams().FileName, M.iefmvMain->ImageFileName(R.Index));
  }
  // Shift with a key extends the selection too; what a range adds comes in
  // the order of the view.
  Click(M, 4, Qt::NoModifier);
  QTest::keyClick(M.iefmvMain, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(M.iefmvMain->MultiSelectedImages(), (std::vector<int>{4, 5}));
  EXPECT_EQ(M.StatusPanelText(3), QStringLiteral("2"));
  EXPECT_EQ(M.iSelected, 5);
  Click(M, 1, Qt::ShiftModifier);
  EXPECT_EQ(M.iefmvMain->MultiSelectedImages(), (std::vector<int>{4, 1, 2, 3}));
}

// The keys go to the open list itself, as a keyboard user sends them: Esc
// closes the list and nothing else; Return, Enter and Space choose the item
// the arrow keys moved to, and the list's handler runs.
TEST_F(TMainSelTest, KeysInAnOpenDropDownListStayThere) {
  TfMainLMR& M = OpenPictures(2);
  Click(M, 0, Qt::NoModifier);
  TModalCloser Modal;
  for (QComboBox* C : {M.scbSort, M.scbThumbs, M.scbDisplay}) {
    QSignalSpy Chosen(C, &QComboBox::activated);
    for (int Key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
      SCOPED_TRACE(C->objectName().toStdString() + " " + std::to_string(Key));
      const int Before = C->currentIndex();
      const bool Down = Before + 1 < C->count();
      const int Want = Key == Qt::Key_Escape ? Before : Down ? Before + 1 : Before - 1;
      const int Signals = Chosen.count();
      C->showPopup();
      QApplication::processEvents();
      ASSERT_TRUE(C->view()->isVisible());
      QTest::keyClick(C->view(), Down ? Qt::Key_Down : Qt::Key_Up);
      QTest::keyClick(C->view(), Qt::Key(Key));
      Wait(20);
      EXPECT_FALSE(C->view()->isVisible());
      EXPECT_EQ(C->currentIndex(), Want);
      EXPECT_EQ(Chosen.count(), Signals + (Key == Qt::Key_Escape ? 0 : 1));
      if (C->view()->isVisible()) C->hidePopup();
      EXPECT_TRUE(M.isVisible());
      EXPECT_EQ(Modal.Count, 0);
      ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
    }
  }
  // The display mode's handler ran for the chosen mode.
  EXPECT_EQ(M.iDisplay, M.scbDisplay->currentIndex());
  // Outside a drop-down list the window's keys still work.
  M.scbDisplay->setCurrentIndex(0);
  M.scbDisplayChange();
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
  QApplication::processEvents();
  QTest::keyClick(M.iefmvMain, Qt::Key_Return);
  Wait(20);
  EXPECT_EQ(Modal.Count, 1);
}

TEST_F(TMainSelTest, TheFolderTreeKeepsTheFocusWhileWalkedWithKeys) {
  TfMainLMR& M = OpenPictures(1);
  fs::create_directories(Prog() + "pics/a");
  fs::create_directories(Prog() + "pics/b");
  WriteFile("pics/a/x.bmp", TinyBmp());
  WriteFile("pics/b/y.bmp", TinyBmp());
  ASSERT_TRUE(M.IEFolderTree1->SetFolder(Prog() + "pics/a"));
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
  M.IEFolderTree1->setFocus();
  QApplication::processEvents();
  ASSERT_EQ(QApplication::focusWidget(), M.IEFolderTree1);
  QTest::keyClick(M.IEFolderTree1, Qt::Key_Down);
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
  QApplication::processEvents();
  EXPECT_EQ(M.IEFolderTree1->Folder(), Prog() + "pics/b/");
  EXPECT_EQ(M.iefmvMain->ImageFileName(0), Prog() + "pics/b/y.bmp");
  EXPECT_EQ(QApplication::focusWidget(), M.IEFolderTree1);
  QTest::keyClick(M.IEFolderTree1, Qt::Key_Up);
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
  QApplication::processEvents();
  EXPECT_EQ(M.IEFolderTree1->Folder(), Prog() + "pics/a/");
  EXPECT_EQ(QApplication::focusWidget(), M.IEFolderTree1);
}

TEST_F(TMainSelTest, UnreadableFilesAreLeftOutByDefault) {
  TfMainLMR& M = OpenPictures(3);
  WriteFile("pics/broken.bmp", "BMnot a picture");
  M.actRefresh->trigger();
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
  QApplication::processEvents();
  EXPECT_EQ(M.iefmvMain->ImageCount(), 3);
  EXPECT_EQ(M.iefmvMain->ImageIndexOf(Prog() + "pics/broken.bmp"), -1);
  EXPECT_EQ(M.iMultiCount2, 3);
}

TEST_F(TMainSelTest, TurningCommandsAreOffInTheVideosMode) {
  TfMainLMR& M = OpenPictures(1);
  const std::vector<QAction*> Turning = {M.actFlipHoriz,   M.actFlipVert,     M.actRotateRight,
                                         M.actRotateLeft,  M.actJLLFlipHorz,  M.actJLLFlipVert,
                                         M.actJLLRotateLeft, M.actJLLRotateRight};
  // The display mode is chosen with the keys on the closed list.
  M.scbDisplay->setFocus();
  for (auto [Key, Mode] : {std::pair{Qt::Key_Down, 1}, std::pair{Qt::Key_Down, 2}, std::pair{Qt::Key_Up, 1},
                           std::pair{Qt::Key_Up, 0}}) {
    SCOPED_TRACE(Mode);
    QTest::keyClick(M.scbDisplay, Key);
    ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
    ASSERT_EQ(M.iDisplay, Mode);
    for (QAction* A : Turning) EXPECT_EQ(A->isEnabled(), Mode != 1) << A->objectName().toStdString();
    EXPECT_EQ(M.sbtnJLL->isEnabled(), Mode != 1);
  }
}

TEST_F(TMainSelTest, TheImagesModeListsEveryNameTheReadersTake) {
  TfMainLMR& M = OpenPictures(1);
  lmrtest::TempDir Made;
  const std::string Ppm = Made.file("a.ppm"), Jpg = Made.file("a.jpg");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "64x48", "xc:red", Ppm});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "64x48", "xc:red", Jpg});
  // Names under which the readers' own formats come: each a copy of a file
  // an independent tool made.
  struct {
    const char* Name;
    std::string Source;
  } const Rows[] = {
      {"p.pnm", Ppm},
      {"p.mpo", Jpg},
      {"p.jpf", Made.file("a.jp2")},
      {"p.apng", Made.file("a.png")},
      {"p.avif", Made.file("b.avif")},
  };
  lmrtest::RunToolOk("/usr/bin/opj_compress", {"-i", Ppm, "-o", Made.file("a.jp2")});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "64x48", "xc:red", Made.file("a.png")});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "64x48", "xc:red", Made.file("b.avif")});
  for (const auto& R : Rows) fs::copy_file(R.Source, Prog() + "pics/" + R.Name);
  M.actRefresh->trigger();
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    const int I = M.iefmvMain->ImageIndexOf(Prog() + "pics/" + R.Name);
    ASSERT_GE(I, 0);
    ASSERT_NE(M.iefmvMain->ImageParams(I), nullptr);
    EXPECT_EQ(M.iefmvMain->ImageParams(I)->OriginalWidth, 64);
  }
}

TEST_F(TMainSelTest, TheDeleteBoxDeletesTheCollectedFilesAndCountsWhatIsLeft) {
  TfMainLMR& M = OpenPictures(4);
  Click(M, 1, Qt::NoModifier);
  Click(M, 2, Qt::ControlModifier);
  Click(M, 3, Qt::ControlModifier);
  QTest::keyClick(M.iefmvMain, Qt::Key_D, Qt::ControlModifier);
  EXPECT_EQ(M.sgbContDelete->title(), QStringLiteral("Delete - 3"));
  // One of them is deleted elsewhere meanwhile.
  fs::remove(Prog() + "pics/p3.bmp");
  std::vector<std::string> Listed;
  TModalCloser Dialog([&](QWidget* W) {
    auto* D = qobject_cast<TfMulti2*>(W);
    ASSERT_NE(D, nullptr);
    for (int i = 0; i < D->Count(); ++i) Listed.push_back(D->Item(i));
    D->actSelectAll->trigger();
    QTest::mouseClick(D->sbbtnDoIt, Qt::LeftButton);
  });
  // A single click on the box opens the container dialog.
  QTest::mouseClick(M.sgbContDelete, Qt::LeftButton, {}, M.sgbContDelete->rect().center());
  EXPECT_EQ(Dialog.Count, 1);
  // The file that is gone is no longer offered.
  EXPECT_EQ(Listed, (std::vector<std::string>{Prog() + "pics/p1.bmp", Prog() + "pics/p2.bmp"}));
  EXPECT_TRUE(fs::exists(Prog() + "pics/p0.bmp"));
  EXPECT_FALSE(fs::exists(Prog() + "pics/p1.bmp") || fs::exists(Prog() + "pics/p2.bmp"));
  EXPECT_EQ(M.slContDelete->Count(), 0);
  EXPECT_EQ(M.sgbContDelete->title(), QStringLiteral("Delete - 0"));
  EXPECT_TRUE(M.bContDelete);
  // The folder watcher takes the deleted files out of the thumbnails.
  QElapsedTimer T;
  T.start();
  while (T.elapsed() < 5000 && M.iefmvMain->ImageCount() != 1) QApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
  QApplication::processEvents();
  EXPECT_EQ(M.iefmvMain->ImageFileName(0), Prog() + "pics/p0.bmp");
  EXPECT_EQ(M.iMultiCount2, 1);
  EXPECT_EQ(M.StatusPanelText(2).right(1), QStringLiteral("1"));
}

// Another program writes a picture into the folder slowly (a copy from a
// card): the watcher lists it half written, and writing the rest raises
// nothing in the folder; once the writer is done the whole thumbnail is
// shown all the same, and a click shows the picture.
TEST_F(TMainSelTest, APictureWrittenSlowlyIntoTheFolderIsShownWhole) {
  TfMainLMR& M = OpenPictures(1);
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "160x96", "gradient:red-blue", "-quality", "90", Prog() + "made.jpg"});
  const std::string Bytes = ReadFile("made.jpg"), Jpeg = Prog() + "pics/j.jpg";
  ASSERT_GT(Bytes.size(), 1000u);
  QSignalSpy Listed(M.iefmvMain, &TDerorIrFolderMView::ContentsChanged);
  std::ofstream Out(Jpeg, std::ios::binary);
  size_t Written = 0;
  QTimer Writer;
  Writer.callOnTimeout([&] {
    if (Written >= Bytes.size() / 2) return;
    Out.write(Bytes.data() + Written, 64);
    Out.flush();
    Written += 64;
  });
  Writer.start(20);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Listed.count() > 0 && M.iefmvMain->WaitAllLoaded(0); }, 10000));
  Writer.stop();
  EXPECT_LT(Written, Bytes.size());
  Out.write(Bytes.data() + Written, std::streamsize(Bytes.size() - Written));
  Out.close();

  // The picture is in, painted whole: its bottom row is the gradient's blue.
  const auto Whole = [&] {
    const QImage Thumb = M.iefmvMain->ImageThumbnail(M.iefmvMain->ImageIndexOf(Jpeg));
    if (Thumb.isNull() || !M.iefmvMain->WaitAllLoaded(0)) return false;
    const QRgb Corner = Thumb.pixel(Thumb.width() - 1, Thumb.height() - 1);
    return qBlue(Corner) > 200 && qRed(Corner) < 60;
  };
  EXPECT_TRUE(QTest::qWaitFor(Whole, 10000));
  ASSERT_EQ(M.iefmvMain->ImageCount(), 2);
  const int Index = M.iefmvMain->ImageIndexOf(Jpeg);
  ASSERT_GE(Index, 0);
  // 160 x 96 in a box of 120 x 100, less the frame drawn on its edge.
  const QSize Painted = PaintedThumbSize(*M.iefmvMain, Index);
  EXPECT_NEAR(Painted.width(), 120, 2);
  EXPECT_NEAR(Painted.height(), 72, 2);
  Click(M, Index, Qt::NoModifier);
  EXPECT_EQ(M.ievPreview->IOParams().FileName, Jpeg);
  EXPECT_EQ(M.ievPreview->IOParams().OriginalWidth, 160);
}

// A lossless batch held at the renaming of its Nth file (the first by
// default): its temporary file lies in the folder meanwhile.
class TBatchHold {
public:
  explicit TBatchHold(int Nth = 1) {
    AtomicWriteFaultHook = [this, Nth](TAtomicWriteStep Step) {
      if (Step == awsRename && ++fRenames == Nth) {
        Waiting = true;
        while (!fRelease) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return false;
    };
  }
  ~TBatchHold() {
    Release();
    AtomicWriteFaultHook = nullptr;
  }
  void Release() { fRelease = true; }
  std::atomic<bool> Waiting{false};

private:
  std::atomic<int> fRenames{0};
  std::atomic<bool> fRelease{false};
};

// Lossless turning of several files runs beside the window: the gauge counts
// the files while the window keeps handling events; every JPEG ends as
// jpegtran turns it; a file that is no JPEG is named with the reason; the
// folder watcher then redraws the thumbnails and the preview.
TEST_F(TMainSelTest, LosslessTurningRunsBesideTheWindowAndTheThumbnailsFollow) {
  TfMainLMR& M = OpenPictures(1);  // p0.bmp: not a JPEG
  std::vector<std::string> Jpegs;
  for (int i = 1; i <= 4; ++i) {
    Jpegs.push_back(Prog() + "pics/j" + std::to_string(i) + ".jpg");
    lmrtest::RunToolOk("/usr/bin/convert", {"-size", "160x96", "gradient:red-blue", "-quality", "90", Jpegs.back()});
    lmrtest::RunToolOk("/usr/bin/jpegtran",
                       {"-copy", "all", "-rotate", "90", "-outfile", Jpegs.back() + ".want", Jpegs.back()});
  }
  M.actRefresh->trigger();
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
  QApplication::processEvents();
  const int First = M.iefmvMain->ImageIndexOf(Jpegs[0]);
  ASSERT_GE(First, 0);
  Click(M, First, Qt::NoModifier);
  ASSERT_EQ(M.ievPreview->IOParams().FileName, Jpegs[0]);
  EXPECT_GT(M.iefmvMain->ImageThumbnail(First).width(), M.iefmvMain->ImageThumbnail(First).height());
  QTest::keyClick(M.iefmvMain, Qt::Key_A, Qt::ControlModifier);
  ASSERT_EQ(M.iefmvMain->MultiSelectedImagesCount(), 5);

  // The second file waits at its renaming until the watcher has listed the
  // folder with the first one turned, as a slow disk makes it: a listing in
  // the middle of the batch.
  QSignalSpy Listed(M.iefmvMain, &TDerorIrFolderMView::ContentsChanged);
  TBatchHold Hold(2);
  QElapsedTimer Held;
  bool ListedMidway = false, Released = false;
  int Ticks = 0, GaugeMax = 0;
  bool CommandOff = false;
  QTimer Beside;
  Beside.callOnTimeout([&] {
    ++Ticks;
    if (M.sggImg->isVisible()) GaugeMax = M.sggImg->maximum();
    CommandOff = CommandOff || !M.actJLLRotateRight->isEnabled();
    if (!Hold.Waiting || Released) return;
    if (!Held.isValid()) Held.start();
    ListedMidway = Listed.count() > 0;
    if (ListedMidway || Held.elapsed() > 10000) {
      Released = true;
      Hold.Release();
    }
  });
  Beside.start(0);
  M.actJLLRotateRight->trigger();
  Beside.stop();
  EXPECT_GT(Ticks, 0);
  EXPECT_EQ(GaugeMax, 5);
  EXPECT_TRUE(CommandOff);
  EXPECT_TRUE(ListedMidway);
  EXPECT_TRUE(M.actJLLRotateRight->isEnabled());
  EXPECT_FALSE(M.sggImg->isVisible());
  for (const std::string& J : Jpegs) {
    SCOPED_TRACE(J);
    const auto Ours = lmrtest::RunToolOk("/usr/bin/convert", {J, "ppm:-"});
    const auto Want = lmrtest::RunToolOk("/usr/bin/convert", {J + ".want", "ppm:-"});
    EXPECT_TRUE(Ours.out == Want.out);
    EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%wx%h", J}).out, "96x160");
  }
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_NE(Boxes[0].Text.find(Prog() + "pics/p0.bmp"), std::string::npos) << Boxes[0].Text;
  EXPECT_NE(Boxes[0].Text.find("JPEG"), std::string::npos) << Boxes[0].Text;

  // The watcher lists the folder again once it is quiet after the last file
  // (the first file upright says nothing: it was so in the listing between
  // two files): every turned thumbnail and the preview stand upright, the
  // selection stays.
  const auto AllUpright = [&] {
    for (const std::string& J : Jpegs) {
      const QImage Thumb = M.iefmvMain->ImageThumbnail(M.iefmvMain->ImageIndexOf(J));
      if (Thumb.isNull() || Thumb.width() >= Thumb.height()) return false;
    }
    return M.iefmvMain->WaitAllLoaded(0);
  };
  EXPECT_TRUE(QTest::qWaitFor(AllUpright, 10000));
  QApplication::processEvents();
  EXPECT_EQ(M.iefmvMain->ImageCount(), 5);
  for (const std::string& J : Jpegs) {
    SCOPED_TRACE(J);
    const QImage Thumb = M.iefmvMain->ImageThumbnail(M.iefmvMain->ImageIndexOf(J));
    EXPECT_LT(Thumb.width(), Thumb.height());
    // 96 x 160 in a box of 120 x 100, less the frame drawn on its edge.
    const QSize Painted = PaintedThumbSize(*M.iefmvMain, M.iefmvMain->ImageIndexOf(J));
    EXPECT_NEAR(Painted.width(), 60, 2);
    EXPECT_NEAR(Painted.height(), 100, 2);
  }
  EXPECT_EQ(M.iefmvMain->MultiSelectedImagesCount(), 5);
  EXPECT_EQ(M.iSelected, First);
  EXPECT_EQ(M.ievPreview->IOParams().FileName, Jpegs[0]);
  EXPECT_LT(M.ievPreview->IEBitmap().Width(), M.ievPreview->IEBitmap().Height());
}

class TMainBatchTest : public TMainSelTest {
protected:
  // The files of OpenPictures(1) and the JPEGs Names (a name of Broken holds
  // a BMP), listed, the JPEGs selected in the order given.
  std::vector<std::string> AddJpegs(TfMainLMR& M, const std::vector<std::string>& Names, const std::string& Broken) {
    std::vector<std::string> Paths;
    for (const std::string& N : Names) {
      Paths.push_back(Prog() + "pics/" + N);
      if (N == Broken)
        WriteFile("pics/" + N, TinyBmp());
      else
        lmrtest::RunToolOk("/usr/bin/convert", {"-size", "160x96", "gradient:red-blue", "-quality", "90", Paths.back()});
    }
    M.actRefresh->trigger();
    EXPECT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
    QApplication::processEvents();
    for (size_t i = 0; i < Paths.size(); ++i)
      Click(M, M.iefmvMain->ImageIndexOf(Paths[i]), i == 0 ? Qt::NoModifier : Qt::ControlModifier);
    EXPECT_EQ(M.iefmvMain->MultiSelectedImagesCount(), (int)Paths.size());
    return Paths;
  }
  static std::string SizeOf(const std::string& File) {
    return lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%wx%h", File}).out;
  }
};

// The gauge counts the batch's files to the end: neither the temporary file
// of a file being turned nor a listing of the folder meanwhile hides it; the
// watcher does not list the folder for the temporary file.
TEST_F(TMainBatchTest, TheGaugeStaysForTheBatchAndTheWatcherIgnoresItsTemporaryFiles) {
  TfMainLMR& M = OpenPictures(1);
  AddJpegs(M, {"j1.jpg", "j2.jpg", "j3.jpg"}, "");
  QSignalSpy Listed(M.iefmvMain, &TDerorIrFolderMView::ContentsChanged);
  TBatchHold Hold;
  bool TempSeen = false, HiddenDuringBatch = false, ListedForTemp = false;
  int Step = 0;
  QElapsedTimer Since;
  QTimer Beside;
  Beside.callOnTimeout([&] {
    if (M.bBatchRunning && !M.sggImg->isVisible()) HiddenDuringBatch = true;
    if (!Hold.Waiting) return;
    if (Step == 0) {
      for (const auto& E : fs::directory_iterator(Prog() + "pics"))
        TempSeen = TempSeen || IsAtomicTempName(E.path().string());
      Since.start();
      Step = 1;
    } else if (Step == 1 && Since.elapsed() > 4 * TDerorIrFolderMView::WatchDelayMs) {
      // The watcher had its time; then a listing of the folder comes.
      ListedForTemp = Listed.count() > 0;
      M.iefmvMain->RefreshFileList();
      Step = 2;
    } else if (Step == 2 && M.iefmvMain->WaitAllLoaded(0)) {
      Hold.Release();
      Step = 3;
    }
  });
  Beside.start(0);
  M.actJLLRotateRight->trigger();
  Beside.stop();
  EXPECT_EQ(Step, 3);
  EXPECT_TRUE(TempSeen);
  EXPECT_FALSE(ListedForTemp);
  EXPECT_FALSE(HiddenDuringBatch);
  EXPECT_FALSE(M.sggImg->isVisible());
  EXPECT_TRUE(Boxes.empty());
}

// A close asked for during a batch lets the current file finish, leaves the
// rest as they were, tells the files that failed and how far the batch came
// with the files it left, then closes the window.
TEST_F(TMainBatchTest, ClosingDuringABatchStopsAfterTheCurrentFileThenCloses) {
  TfMainLMR& M = OpenPictures(1);
  const auto Files = AddJpegs(M, {"a.jpg", "j1.jpg", "j2.jpg", "j3.jpg"}, "a.jpg");
  TBatchHold Hold;
  bool StillShown = false;
  QTimer Beside;
  Beside.callOnTimeout([&] {
    if (!Hold.Waiting || StillShown) return;
    M.close();
    QApplication::processEvents();
    StillShown = M.isVisible();
    Hold.Release();
  });
  Beside.start(0);
  M.actJLLRotateRight->trigger();
  Beside.stop();
  EXPECT_TRUE(StillShown);
  ASSERT_EQ(Boxes.size(), 2u);
  EXPECT_NE(Boxes[0].Text.find(Files[0]), std::string::npos) << Boxes[0].Text;
  EXPECT_EQ(Boxes[1].DlgType, mtInformation);
  EXPECT_EQ(Boxes[1].Text, "Closing stopped the batch after 2 of 4 files. These files were left as they were:\r\n" +
                               Files[2] + "\r\n" + Files[3]);
  EXPECT_EQ(SizeOf(Files[1]), "96x160");
  EXPECT_EQ(SizeOf(Files[2]), "160x96");
  EXPECT_EQ(SizeOf(Files[3]), "160x96");
  Wait(50);
  EXPECT_FALSE(M.isVisible());
  EXPECT_FALSE(M.bBatchRunning);
  // The close ran its handler: the settings were written.
  EXPECT_EQ(TMemIniFile(IniName()).ReadString("GENERAL", "LastFolder", ""), Prog() + "pics/");
}

// A file removed elsewhere leaves the selection with the others in it; the
// current file that went hands over to the nearest selected one; the
// containers lose the gone files as soon as the watcher sees them go.
TEST_F(TMainSelTest, FilesRemovedElsewhereLeaveTheSelectionAndTheContainers) {
  TfMainLMR& M = OpenPictures(6);
  // An unreadable file first in the folder, hidden: it is listed again with
  // each change, and leaves again.
  WriteFile("pics/a.bmp", "BMnot a picture");
  M.actRefresh->trigger();
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
  ASSERT_EQ(M.iefmvMain->ImageCount(), 6);
  const auto P = [&](int i) { return Prog() + "pics/p" + std::to_string(i) + ".bmp"; };
  Click(M, 1, Qt::NoModifier);
  Click(M, 2, Qt::ControlModifier);
  Click(M, 3, Qt::ControlModifier);
  QTest::keyClick(M.iefmvMain, Qt::Key_D, Qt::ControlModifier);
  M.ContainerAdd(0, P(3));
  M.ContainerAdd(0, P(5));
  M.bContDelete = M.bContMail = false;
  ASSERT_EQ(M.sgbContDelete->title(), QStringLiteral("Delete - 3"));
  ASSERT_EQ(M.sFilename, P(3));
  auto Names = [&] {
    std::vector<std::string> R;
    for (int I : M.iefmvMain->MultiSelectedImages()) R.push_back(M.iefmvMain->ImageFileName(I));
    return R;
  };
  auto WaitFor = [&](int Count) {
    QElapsedTimer T;
    T.start();
    while (T.elapsed() < 5000 && M.iefmvMain->ImageCount() != Count) QApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
    QApplication::processEvents();
  };
  struct {
    int Gone;
    std::vector<int> Selection;
    int Current;
    const char* Position;
  } const Rows[] = {
      {3, {1, 2}, 2, "3 / 5"},  // the current one
      {0, {1, 2}, 2, "2 / 4"},  // one outside the selection
      {5, {1, 2}, 2, "2 / 3"},  // one of another container only
  };
  int Left = 6;
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Gone);
    fs::remove(P(R.Gone));
    ASSERT_NO_FATAL_FAILURE(WaitFor(--Left));
    std::vector<std::string> Want;
    for (int i : R.Selection) Want.push_back(P(i));
    EXPECT_EQ(Names(), Want);
    EXPECT_EQ(M.sFilename, P(R.Current));
    EXPECT_EQ(M.iefmvMain->ImageFileName(M.iSelected), P(R.Current));
    EXPECT_EQ(M.ievPreview->IOParams().FileName, P(R.Current));
    EXPECT_EQ(M.StatusPanelText(2), QString::fromLatin1(R.Position));
    EXPECT_EQ(M.StatusPanelText(3), QString::number(R.Selection.size()));
  }
  EXPECT_EQ(M.slContDelete->Count(), 2);
  EXPECT_EQ(M.slContDelete->Text().find(P(3)), std::string::npos);
  EXPECT_EQ(M.sgbContDelete->title(), QStringLiteral("Delete - 2"));
  EXPECT_EQ(M.slContMail->Count(), 0);
  EXPECT_TRUE(M.bContDelete && M.bContMail);
  EXPECT_FALSE(M.bContUpload);
}

// What the status panels say never makes the window wider: a long text and
// a failed load leave the smallest width alone (and the width saved); a
// text cut with an ellipsis shows whole in the panel's hint.
TEST_F(TMainSelTest, StatusTextsNeverWidenTheWindow) {
  TfMainLMR& M = OpenPictures(1);
  M.setWindowState(Qt::WindowNoState);
  // The smallest width once the window has laid itself out (the first
  // preview and the thumbnails settle after the window shows).
  int Smallest = M.minimumSizeHint().width();
  for (int Settled = 0; Settled < 5;) {
    QTest::qWait(20);
    const int Now = M.minimumSizeHint().width();
    Settled = Now == Smallest ? Settled + 1 : 0;
    Smallest = Now;
  }
  M.resize(Smallest, 600);
  QApplication::processEvents();
  const int Width = M.width();
  // Kept out of the shown folder: a file appearing there makes the view
  // select and preview its current picture again, which clears the failure.
  WriteFile("broken.bmp", "BMnot a picture");
  M.sFilename = Prog() + "broken.bmp";
  M.PreviewDispatch();
  QApplication::processEvents();
  const QString Failure = M.StatusPanelText(0);
  EXPECT_TRUE(Failure.startsWith(QStringLiteral("broken.bmp: "))) << Failure.toStdString();
  const QString Long = QStringLiteral("A very long status text ").repeated(12);
  M.SetStatusPanelText(5, Long);
  QApplication::processEvents();
  EXPECT_EQ(M.minimumSizeHint().width(), Smallest);
  EXPECT_EQ(M.width(), Width);
  for (int Panel : {0, 5}) {
    SCOPED_TRACE(Panel);
    auto* L = M.findChild<QLabel*>(QStringLiteral("sStatusBar1Panel%1").arg(Panel));
    ASSERT_NE(L, nullptr);
    ASSERT_LT(L->width(), L->fontMetrics().horizontalAdvance(L->text()));
    // The hint holds the text whole.
    QHelpEvent Help(QEvent::ToolTip, L->rect().center(), L->mapToGlobal(L->rect().center()));
    QApplication::sendEvent(L, &Help);
    EXPECT_EQ(QToolTip::text(), Panel == 0 ? Failure : Long);
    QToolTip::hideText();
  }
  Close();
  EXPECT_EQ(TMemIniFile(IniName()).ReadInteger("GENERAL", "WindowWidth", 0), Width);
}

// Folders made and removed elsewhere leave the tree's rows where the user
// sees them: the row at the top stays there, the current folder stays, and
// a click lands on the folder that was drawn at that place.
TEST_F(TMainSelTest, TheFolderTreeStaysInPlaceWhenFoldersChangeElsewhere) {
  TfMainLMR& M = OpenPictures(1);
  auto Dir = [&](int i) { return QStringLiteral("d%1").arg(i, 2, 10, QLatin1Char('0')); };
  for (int i = 0; i < 80; ++i) fs::create_directories(Prog() + "pics/" + Dir(i).toStdString());
  TIEFolderTree* T = M.IEFolderTree1;
  ASSERT_TRUE(T->SetFolder(Prog() + "pics/d40"));
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
  Wait(20);
  T->scrollTo(T->currentIndex(), QAbstractItemView::PositionAtTop);
  QApplication::processEvents();
  ASSERT_GT(T->verticalScrollBar()->value(), 0);
  const QModelIndex Parent = T->currentIndex().parent();
  const int Rows = T->model()->rowCount(Parent);
  const QString Top = T->indexAt(QPoint(1, 1)).data().toString();
  const QModelIndex Next = T->model()->index(T->currentIndex().row() + 1, 0, Parent);
  ASSERT_EQ(Next.data().toString(), Dir(41));
  const QPoint NextAt = T->visualRect(Next).center();
  // Two folders come above the rows in sight, one goes.
  fs::create_directories(Prog() + "pics/a1");
  fs::create_directories(Prog() + "pics/a2");
  fs::remove(Prog() + "pics/d00");
  QElapsedTimer Since;
  Since.start();
  while (Since.elapsed() < 5000 && T->model()->rowCount(Parent) != Rows + 1)
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_EQ(T->model()->rowCount(Parent), Rows + 1);
  Wait(20);
  EXPECT_EQ(T->indexAt(QPoint(1, 1)).data().toString(), Top);
  EXPECT_EQ(T->Folder(), Prog() + "pics/d40/");
  QTest::mouseClick(T->viewport(), Qt::LeftButton, {}, NextAt);
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
  EXPECT_EQ(T->Folder(), Prog() + "pics/d41/");
}

// "Hide files that cannot be read" shows in the folder as soon as the
// options are confirmed, without a refresh; the current file stays.
TEST_F(TMainSelTest, HidingUnreadableFilesTakesEffectAtOnce) {
  TfMainLMR& M = OpenPictures(3);
  WriteFile("pics/broken.bmp", "BMnot a picture");
  M.actRefresh->trigger();
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
  Click(M, 2, Qt::NoModifier);
  ASSERT_EQ(M.iefmvMain->ImageCount(), 3);
  for (bool Hide : {false, true}) {
    SCOPED_TRACE(Hide);
    {
      TfOptLMR D(&M);
      D.show();
      QApplication::processEvents();
      ASSERT_NE(D.sckbRemoveCorrupted->isChecked(), Hide);
      QTest::mouseClick(D.sckbRemoveCorrupted, Qt::LeftButton, {}, QPoint(6, D.sckbRemoveCorrupted->height() / 2));
      ASSERT_EQ(D.sckbRemoveCorrupted->isChecked(), Hide);
      QTest::mouseClick(D.sbbtnOK, Qt::LeftButton);
    }
    ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
    QApplication::processEvents();
    const int Count = Hide ? 3 : 4;
    EXPECT_EQ(M.iefmvMain->ImageCount(), Count);
    EXPECT_EQ(M.iefmvMain->ImageIndexOf(Prog() + "pics/broken.bmp") >= 0, !Hide);
    EXPECT_EQ(M.iMultiCount2, Count);
    EXPECT_EQ(M.sFilename, Prog() + "pics/p2.bmp");
    EXPECT_EQ(M.StatusPanelText(2), QStringLiteral("%1 / %2").arg(M.iefmvMain->ImageIndexOf(M.sFilename) + 1).arg(Count));
  }
}
