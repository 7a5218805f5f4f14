// The main window's commands: containers (adds, drops, the dialog), the
// lossless JPEG commands against the reference tools, Save As, the image
// editor and the documents through recorder programs.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "iefoldertree.h"
#include "front/deroririo.h"
#include "inifiles.h"
#include "mainwin_fixture.h"
#include "uiforms.h"

namespace fs = std::filesystem;
using lmrtest::RunTool;
using lmrtest::RunToolOk;

namespace {

std::string Slurp(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Waits until a file exists with content (a detached program writes it).
std::string WaitForFile(const std::string& Name) {
  for (int i = 0; i < 100; ++i) {
    if (fs::exists(Name) && fs::file_size(Name) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return Slurp(Name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// A program that writes each of its arguments on a line of its own into Out.
void WriteRecorder(const std::string& Program, const std::string& Out) {
  std::ofstream(Program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << Out << ".part'\nmv '"
                         << Out << ".part' '" << Out << "'\n";
  fs::permissions(Program, fs::perms::owner_all);
}

class TCommandsTest : public TMainWinTest {
protected:
  // A folder of JPEG files listed and selected (in the given order) in the
  // thumbnail view.
  void ListAndSelect(const std::string& Folder, const std::vector<std::string>& Selected) {
    if (!Main->isVisible()) Show();
    // The thumbnail view follows the folder tree.
    Main->IEFolderTree1->SetFolder(Folder);
    Main->iefmvMain->DeselectNone();
    for (const std::string& N : Selected) Main->iefmvMain->SelectImage(Main->iefmvMain->ImageIndexOf(Folder + "/" + N), true);
    ASSERT_EQ(Main->iefmvMain->MultiSelectedImagesCount(), (int)Selected.size());
  }
  void MakeJpeg(const std::string& Name, const char* Size = "45x30") {
    RunToolOk("convert", {"-size", Size, "gradient:red-blue", "-quality", "90", Name});
  }
  lmrtest::TempDir Files;
};

TEST_F(TCommandsTest, ContainerAddsAndDrops) {
  WriteIni(kInstalledIni);
  InstallCodecLibrary();
  MakeJpeg(Files.file("a.jpg"));
  MakeJpeg(Files.file("b.jpg"));
  TfMainLMR& M = Start();
  // Nothing selected: the delete add shows the count and changes nothing.
  M.actAddToDeleteContainer->trigger();
  EXPECT_EQ(M.sgbContDelete->title().toStdString(), "Delete - 0");
  EXPECT_FALSE(M.bContDelete);
  ListAndSelect(Files.path(), {"b.jpg", "a.jpg"});
  M.actAddToEMailContainer->trigger();
  M.actAddToEMailContainer->trigger();
  EXPECT_EQ(M.sgbContMail->title().toStdString(), "E-mail - 4");
  const std::string A = Files.file("a.jpg"), B = Files.file("b.jpg");
  EXPECT_EQ(std::vector<std::string>(M.slContMail->begin(), M.slContMail->end()),
            (std::vector<std::string>{"0=" + B, "1=" + A, "2=" + B, "3=" + A}));
  M.actAddToDeleteContainer->trigger();
  EXPECT_TRUE(M.bContDelete);
  // A drop carries the indexes of the dragged thumbnails; other drops are refused.
  QMimeData Plain;
  Plain.setText(QStringLiteral("x"));
  EXPECT_FALSE(M.ContainerDragOver(1, &Plain));
  EXPECT_FALSE(M.ContainerDragDrop(1, &Plain));
  QMimeData Drag;
  Drag.setData(QString::fromLatin1(IEThumbIndexMimeType), "1\n0\n99\n");
  EXPECT_TRUE(M.ContainerDragOver(1, &Drag));
  EXPECT_TRUE(M.ContainerDragDrop(1, &Drag));
  EXPECT_EQ(std::vector<std::string>(M.slContUpload->begin(), M.slContUpload->end()),
            (std::vector<std::string>{"0=" + M.iefmvMain->ImageFileName(1), "1=" + M.iefmvMain->ImageFileName(0)}));
  EXPECT_TRUE(M.bContUpload);
  EXPECT_TRUE(Boxes.empty());
}

TEST_F(TCommandsTest, ContainerDialogClosedUnchangedStillRewritesTheSection) {
  WriteIni(std::string(kInstalledIni) + "[CONTMAIL]\n1=/gone/a.jpg\n");
  TfMainLMR& M = Start();
  EXPECT_FALSE(M.bContMail);
  QTimer Closer;
  QObject::connect(&Closer, &QTimer::timeout, [] {
    for (QWidget* W : QApplication::topLevelWidgets())
      if (auto* D = qobject_cast<QDialog*>(W); D && D->isVisible()) D->reject();
  });
  Closer.start(50);
  M.ContainerDblClick(0);
  EXPECT_TRUE(M.bContMail);
}

TEST_F(TCommandsTest, EmptySelectionBoxes) {
  WriteIni(kInstalledIni);
  TfMainLMR& M = Start();
  const struct {
    QAction* Action;
    const char* Text;
    const std::function<void()>* Opener = nullptr;
  } Cases[] = {{M.actCopySelected, "copy or move"},
               {M.actMoveSelected, "copy or move"},
               {M.actResize, "at least one image", &M.OpenResizeDialog},
               {M.actGeo, "at least one image", &M.OpenGeoDialog},
               {M.actGPS, "at least one image", &M.OpenGPSDialog},
               {M.actSlideShow, "open a folder", &M.OpenSlideDialog}};
  for (const auto& C : Cases) {
    Boxes.clear();
    // Every batch dialog has its opener, and its command is on.
    if (C.Opener != nullptr) { EXPECT_TRUE(*C.Opener) << C.Action->objectName().toStdString(); }
    EXPECT_TRUE(C.Action->isEnabled()) << C.Action->objectName().toStdString();
    C.Action->trigger();
    ASSERT_EQ(Boxes.size(), 1u) << C.Action->objectName().toStdString();
    EXPECT_NE(Boxes[0].Text.find(C.Text), std::string::npos) << Boxes[0].Text;
  }
  Boxes.clear();
  M.sbtnJLL->click();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text,
            "Lossless JPEG functions:\r\nRotate and flip JPEG files without coding them again, so no quality is "
            "lost.\r\nOpen the menu with the arrow of this button.");
}

// The lossless commands give what the reference tool gives (edge blocks that
// cannot move are dropped, as its -trim does); a file that cannot be
// written fails alone.
TEST_F(TCommandsTest, LosslessCommandsMatchTheReferenceTool) {
  WriteIni(kInstalledIni);
  InstallCodecLibrary();
  TfMainLMR& M = Start();
  const struct {
    QAction* Action;
    std::vector<std::string> Tool;
  } Cases[] = {{M.actJLLRotateLeft, {"-rotate", "270"}},
               {M.actJLLRotateRight, {"-rotate", "90"}},
               {M.actJLLFlipHorz, {"-flip", "horizontal"}},
               {M.actJLLFlipVert, {"-flip", "vertical"}}};
  for (const auto& C : Cases) {
    const std::string Name = C.Action->objectName().toStdString();
    lmrtest::TempDir D;
    MakeJpeg(D.file("p.jpg"), "45x70");
    fs::copy_file(D.file("p.jpg"), D.file("orig.jpg"));
    std::vector<std::string> Args = C.Tool;
    Args.insert(Args.end(), {"-trim", "-copy", "none", "-outfile", D.file("ref.jpg"), D.file("orig.jpg")});
    RunToolOk("jpegtran", Args);
    fs::create_directory(D.file("list"));
    fs::rename(D.file("p.jpg"), D.file("list/p.jpg"));
    ListAndSelect(D.file("list"), {"p.jpg"});
    Boxes.clear();
    C.Action->trigger();
    EXPECT_TRUE(Boxes.empty()) << Name;
    EXPECT_EQ(RunToolOk("djpeg", {"-ppm", D.file("list/p.jpg")}).out, RunToolOk("djpeg", {"-ppm", D.file("ref.jpg")}).out)
        << Name;
  }
}

TEST_F(TCommandsTest, FlipsResetOrientationAndTurnTheThumbnail) {
  WriteIni(kInstalledIni);
  InstallCodecLibrary();
  TfMainLMR& M = Start();
  MakeJpeg(Files.file("f.jpg"), "400x200");
  MakeJpeg(Files.file("t.jpg"), "40x20");
  RunToolOk("exiftool", {"-q", "-overwrite_original", "-Orientation#=1", "-ThumbnailImage<=" + Files.file("t.jpg"),
                         Files.file("f.jpg")});
  fs::remove(Files.file("t.jpg"));
  ListAndSelect(Files.path(), {"f.jpg"});
  M.actJLLFlipHorz->trigger();
  EXPECT_TRUE(Boxes.empty());
  EXPECT_EQ(RunToolOk("exiftool", {"-s3", "-n", "-Orientation", Files.file("f.jpg")}).out, "1\n");
  RunToolOk("sh", {"-c", "exiftool -b -ThumbnailImage '" + Files.file("f.jpg") + "' > '" + Files.file("th.jpg") + "'"});
  // The file's own thumbnail, flipped with the picture (not rebuilt at
  // another size and resolution).
  EXPECT_EQ(RunToolOk("identify", {"-format", "%wx%h", Files.file("th.jpg")}).out, "40x20");
}

TEST_F(TCommandsTest, AReadOnlyMiddleFileFailsAlone) {
  WriteIni(kInstalledIni);
  InstallCodecLibrary();
  TfMainLMR& M = Start();
  for (const char* N : {"1.jpg", "2.jpg", "3.jpg"}) MakeJpeg(Files.file(N), "48x32");
  const std::string Middle = Files.file("2.jpg");
  const std::string Before = Slurp(Middle);
  chmod(Middle.c_str(), 0444);
  // As root the mode alone does not stop a write: make the file immutable
  // where the file system allows it.
  const bool Immutable = geteuid() == 0 && RunTool("chattr", {"+i", Middle}).exitCode == 0;
  ListAndSelect(Files.path(), {"1.jpg", "2.jpg", "3.jpg"});
  M.actJLLRotateLeft->trigger();
  if (Immutable) RunTool("chattr", {"-i", Middle});
  ASSERT_EQ(Boxes.size(), 1u);
  // The file, then why.
  const std::string Head = "Function: TfImage.actJLLRotateLeftExecute\r\nThe JPEG file could not be rotated "
                           "losslessly:\r\n" + Middle + "\r\n";
  EXPECT_EQ(Boxes[0].Text.substr(0, Head.size()), Head);
  EXPECT_GT(Boxes[0].Text.size(), Head.size());
  EXPECT_EQ(Slurp(Middle), Before);
  for (const char* N : {"1.jpg", "3.jpg"})
    EXPECT_EQ(RunToolOk("identify", {"-format", "%wx%h", Files.file(N)}).out, "32x48") << N;
}

// A JPEG cut short among the selection is not turned (the batch used to
// write it whole with its missing part grey, without a word): the box names
// it and says it is damaged; the others are turned.
TEST_F(TCommandsTest, ADamagedFileIsNotTurned) {
  WriteIni(kInstalledIni);
  InstallCodecLibrary();
  TfMainLMR& M = Start();
  for (const char* N : {"1.jpg", "3.jpg"}) MakeJpeg(Files.file(N), "48x32");
  const std::string Cut = Files.file("2.jpg");
  const std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(lmrtest::FixturePath("lossless/jpeg-cut-at-600-of-1182.jpg"));
  lmrtest::WriteFileBytes(Cut, Bytes);
  ListAndSelect(Files.path(), {"1.jpg", "2.jpg", "3.jpg"});
  M.actJLLRotateRight->trigger();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_NE(Boxes[0].Text.find(Cut + "\r\nJPEG: the file is damaged ("), std::string::npos) << Boxes[0].Text;
  EXPECT_EQ(lmrtest::ReadFileBytes(Cut), Bytes);
  for (const char* N : {"1.jpg", "3.jpg"})
    EXPECT_EQ(RunToolOk("identify", {"-format", "%wx%h", Files.file(N)}).out, "32x48") << N;
}

TEST_F(TCommandsTest, SaveAs) {
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nJPGQuality=63\n");
  InstallCodecLibrary();
  TfMainLMR& M = Start();
  MakeJpeg(Files.file("cur.jpg"), "64x48");
  fs::create_directory(Files.file("other"));
  MakeJpeg(Files.file("other/old.jpg"), "8x8");
  ASSERT_TRUE(M.ievPreview->IO().LoadFromFile(Files.file("cur.jpg"), true));
  M.sFilename = Files.file("cur.jpg");
  fs::create_symlink(Files.file("cur.jpg"), Files.file("alias.jpg"));
  fs::create_hard_link(Files.file("cur.jpg"), Files.file("hard.jpg"));
  std::string Chosen;
  M.SaveDialogRunner = [&](const std::string& Proposed) {
    EXPECT_EQ(Proposed, M.sFilename);
    return Chosen;
  };
  int Answer = mrNo;
  Boxes.clear();
  TScopedMessageDlgHandler Answers([&](const TMessageDlgRequest& R) {
    Boxes.push_back(R);
    return R.DlgType == mtConfirmation ? Answer : mrOk;
  });
  const std::string OldBytes = Slurp(Files.file("other/old.jpg"));
  const struct {
    std::string Name;
    int Answer;
    const char* Box;  // "" none
    bool Written;
  } Cases[] = {
      {"", mrNo, "", false},                                                 // cancelled
      {Files.file("cur.jpg"), mrNo, "cannot be saved over itself", false},   // itself
      {Files.file("alias.jpg"), mrNo, "cannot be saved over itself", false}, // through a link
      {Files.file("hard.jpg"), mrNo, "cannot be saved over itself", false},  // through a hard link
      {Files.file("other/old.jpg"), mrNo, "already exists", false},          // existing, No
      {Files.file("cur.jpg") + "/x.jpg", mrNo, "Function: TfMainLMR.actSaveExecute", false},  // unwritable
      {Files.file("other/old.jpg"), mrYes, "already exists", true},          // existing, Yes
  };
  for (const auto& C : Cases) {
    Boxes.clear();
    Chosen = C.Name;
    Answer = C.Answer;
    M.actSave->trigger();
    if (*C.Box) {
      ASSERT_EQ(Boxes.size(), 1u) << C.Name;
      EXPECT_NE(Boxes[0].Text.find(C.Box), std::string::npos) << Boxes[0].Text;
    } else {
      EXPECT_TRUE(Boxes.empty()) << C.Name;
    }
    if (!C.Written) {
      EXPECT_EQ(M.sFilename, Files.file("cur.jpg")) << C.Name;
      EXPECT_EQ(Slurp(Files.file("other/old.jpg")), OldBytes);
    }
  }
  EXPECT_EQ(M.sFilename, Files.file("other/old.jpg"));
  EXPECT_EQ(RunToolOk("identify", {"-format", "%Q", Files.file("other/old.jpg")}).out, "63");
  // A new name in another folder: the view shows that folder with it selected.
  Boxes.clear();
  Chosen = Files.file("other/new.jpg");
  M.actSave->trigger();
  EXPECT_TRUE(Boxes.empty());
  EXPECT_EQ(M.iefmvMain->Folder(), Files.file("other"));
  EXPECT_EQ(M.iefmvMain->ImageFileName(M.iSelected), Files.file("other/new.jpg"));
  EXPECT_EQ(RunToolOk("identify", {"-format", "%Q", Files.file("other/new.jpg")}).out, "63");
}

TEST_F(TCommandsTest, EditorGetsOneArgumentPerFile) {
  const std::string Rec = Files.file("rec.txt"), Editor = Files.file("my editor");
  WriteRecorder(Editor, Rec);
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nImageEditor=" + Editor + "\n");
  TfMainLMR& M = Start();
  EXPECT_TRUE(M.actImgEditor->isEnabled());
  fs::create_directory(Files.file("imgs"));
  const std::vector<std::string> Names = {"a b.jpg", "q\"uote.jpg", "semi;colon.jpg", "\xC3\xA4pfel.jpg"};
  for (const std::string& N : Names) MakeJpeg(Files.file("imgs/" + N), "8x8");
  ListAndSelect(Files.file("imgs"), Names);
  Boxes.clear();
  M.actImgEditor->trigger();
  std::string Want;
  for (const std::string& N : Names) Want += Files.file("imgs/" + N) + "\n";
  EXPECT_EQ(WaitForFile(Rec), Want);
  EXPECT_TRUE(Boxes.empty());
  // A missing editor: the box names the reason and the command.
  M.sImgEditor = Files.file("missing editor");
  M.actImgEditor->trigger();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text.rfind("An error occurred!\r\n", 0), 0u) << Boxes[0].Text;
  EXPECT_NE(Boxes[0].Text.find(M.sImgEditor + " \"" + Files.file("imgs/a b.jpg") + "\""), std::string::npos);
}

TEST_F(TCommandsTest, EditorAvailability) {
  const std::string Script = Files.file("ed"), Plain = Files.file("plain");
  WriteRecorder(Script, Files.file("unused"));
  std::ofstream(Plain) << "x";
  const struct {
    std::string Editor;
    bool Enabled;
  } Cases[] = {{"", false}, {Script, true}, {Plain, false}, {Files.file("none"), false}, {"sh", true},
               {"no-such-command-xyz", false}};
  for (const auto& C : Cases) {
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nImageEditor=" + C.Editor + "\n");
    TfMainLMR& M = Start();
    EXPECT_EQ(M.actImgEditor->isEnabled(), C.Enabled) << C.Editor;
    EXPECT_EQ(M.ImageEditorAvailable(), C.Enabled) << C.Editor;
    Close();
    Main.reset();
  }
}

// Documents go to the desktop's opener (here a recorder named xdg-open on
// PATH) as one argument; the language code finds its file in any case.
TEST_F(TCommandsTest, DocumentsAndSupportMail) {
  const std::string Bin = Files.file("bin"), Rec = Files.file("open.txt");
  fs::create_directory(Bin);
  WriteRecorder(Bin + "/xdg-open", Rec);
  const std::string OldPath = getenv("PATH");
  setenv("PATH", (Bin + ":" + OldPath).c_str(), 1);
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nLanguage=de\n");
  fs::create_directories(Prog() + "Doc");
  WriteFile("Doc/MorvaLMR_QuickStart_DE.pdf", "%PDF");
  WriteFile("Doc/history_morva_lmr_en.pdf", "%PDF");
  TfMainLMR& M = Start();
  const struct {
    QAction* Action;
    std::string Lang;
    std::string Opened;  // "" : the error box
  } Cases[] = {{M.actHelp, "de", Prog() + "Doc/MorvaLMR_QuickStart_DE.pdf"},
               {M.actHistory, "FR", Prog() + "Doc/history_morva_lmr_en.pdf"},
               {M.actHelp, "FR", ""},
               {M.actSupportMail, "DE", "mailto:support@morva-lumora.example?subject=MORVA%20Lumora"}};
  SetApplicationTitle("MORVA Lumora");
  for (const auto& C : Cases) {
    fs::remove(Rec);
    Boxes.clear();
    M.sLang = C.Lang;
    C.Action->trigger();
    if (C.Opened.empty()) {
      // A missing document is named.
      ASSERT_EQ(Boxes.size(), 1u);
      EXPECT_EQ(Boxes[0].Text, "Das Dokument wurde nicht gefunden:\r\n" + Prog() + "Doc/MorvaLMR_QuickStart_EN.pdf");
    } else {
      EXPECT_TRUE(Boxes.empty());
      EXPECT_EQ(WaitForFile(Rec), C.Opened + "\n");
    }
  }
  setenv("PATH", OldPath.c_str(), 1);
}

// A desktop without a handler (xdg-open exits 3: no PDF viewer, no browser)
// or whose handler fails (4): the box names the target and the reason in the
// user's language, also when the opener takes seconds to say so, and the
// window handles its events meanwhile; an opener that runs the handler in the
// foreground and ends well shows nothing.
TEST_F(TCommandsTest, AnOpenerThatFailsSaysWhy) {
  const std::string Bin = Files.file("bin"), Code = Files.file("code.txt"), Ended = Files.file("ended"),
                    Gate = Files.file("gate");
  fs::create_directory(Bin);
  // The late opener answers only once the test has seen the command return
  // (it opens the gate), however busy the machine; it gives up after a
  // minute so that a failed test leaves no process behind.
  std::ofstream(Bin + "/xdg-open") << "#!/bin/sh\nc=$(cat '" << Code << "')\n"
                                   << "[ \"$c\" = wait ] && exec sleep 4\n"
                                   << "if [ \"$c\" = late ]; then n=0; while [ ! -e '" << Gate
                                   << "' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done; touch '" << Ended
                                   << "'; exit 3; fi\nexit \"$c\"\n";
  fs::permissions(Bin + "/xdg-open", fs::perms::owner_all);
  const std::string OldPath = getenv("PATH");
  setenv("PATH", (Bin + ":" + OldPath).c_str(), 1);
  fs::create_directories(Prog() + "Doc");
  WriteFile("Doc/MorvaLMR_QuickStart_DE.pdf", "%PDF");
  WriteFile("Doc/MorvaLMR_QuickStart_EN.pdf", "%PDF");
  const std::string Mail = "mailto:support@morva-lumora.example?subject=MORVA%20Lumora";
  const struct {
    const char* Lang;
    const char* Exit;
    bool F1;              // else the support mail command
    std::string Box;      // "" : opened, no box
  } Cases[] = {
      {"EN", "3", true,
       "An error occurred!\r\n" + Prog() + "Doc/MorvaLMR_QuickStart_EN.pdf\r\nNo program is installed that can open it."},
      {"DE", "3", true,
       "Es ist ein Fehler aufgetreten!\r\n" + Prog() +
           "Doc/MorvaLMR_QuickStart_DE.pdf\r\nEs ist kein Programm installiert, das sie öffnen kann."},
      {"DE", "4", false,
       "Es ist ein Fehler aufgetreten!\r\n" + Mail + "\r\nDas Programm, das sie öffnen sollte, hat einen Fehler gemeldet."},
      {"EN", "0", true, ""},
      {"EN", "wait", true, ""},
      {"DE", "late", true,
       "Es ist ein Fehler aufgetreten!\r\n" + Prog() +
           "Doc/MorvaLMR_QuickStart_DE.pdf\r\nEs ist kein Programm installiert, das sie öffnen kann."},
  };
  SetApplicationTitle("MORVA Lumora");
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Lang) + " exit " + C.Exit);
    std::ofstream(Code) << C.Exit;
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nLanguage=" + C.Lang + "\n");
    TfMainLMR& M = Start();
    Show();
    M.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&M));
    Boxes.clear();
    if (C.F1)
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &M, Qt::Key_F1);
    else
      M.actSupportMail->trigger();
    // The command did not wait for the opener's end.
    if (std::string(C.Exit) == "late") { EXPECT_FALSE(fs::exists(Ended)); }
    int Ticks = 0;
    QTimer Beside;
    Beside.callOnTimeout([&] { ++Ticks; });
    Beside.start(50);
    if (std::string(C.Exit) == "late") {
      // The window runs while the opener has not answered; then it may.
      EXPECT_TRUE(QTest::qWaitFor([&] { return Ticks >= 2; }, 60000));
      EXPECT_FALSE(fs::exists(Ended));
      std::ofstream(Gate) << "go";
    }
    if (C.Box.empty()) {
      QTest::qWait(300);
      EXPECT_TRUE(Boxes.empty()) << Boxes[0].Text;
    } else {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !Boxes.empty(); }, 120000));
      if (std::string(C.Exit) == "late") {
        EXPECT_GT(Ticks, 0);  // the window ran meanwhile
      }
      ASSERT_EQ(Boxes.size(), 1u);
      EXPECT_EQ(Boxes[0].Text, C.Box);
      EXPECT_EQ(Boxes[0].DlgType, mtError);
    }
    Close();
    Main.reset();
  }
  setenv("PATH", OldPath.c_str(), 1);
}

// Every key the quick start lists under "Other commands" is a shortcut of a
// command of the main window.
TEST_F(TCommandsTest, QuickStartKeysAreTheMainWindowsShortcuts) {
  TfMainLMR& M = Start();
  std::ifstream In(lmrtest::SourceDir() + "/doc/MorvaLMR_QuickStart_EN.txt");
  std::string Line;
  bool InSection = false;
  int Keys = 0;
  while (std::getline(In, Line)) {
    if (Line.rfind("## ", 0) == 0) InSection = Line == "## Other commands";
    const size_t Sep = Line.find(" :: ");
    if (!InSection || Sep == std::string::npos) continue;
    for (const QString& Key : QStr(Line.substr(0, Sep)).split(QStringLiteral(" / "))) {
      const QKeySequence Want(Key.trimmed());
      bool Found = false;
      for (QAction* A : M.findChildren<QAction*>())
        Found = Found || A->shortcuts().contains(Want);
      EXPECT_TRUE(Found) << Line;
      ++Keys;
    }
  }
  EXPECT_GE(Keys, 12);
}

// The build ships both documents in English and German as PDF files that an
// independent reader accepts; F1 opens the quick start of the language.
TEST_F(TCommandsTest, ShippedDocuments) {
  const struct {
    const char* File;
    const char* Title;
  } Docs[] = {{"MorvaLMR_QuickStart_EN.pdf", "MORVA Lumora – Quick Start"},
              {"MorvaLMR_QuickStart_DE.pdf", "MORVA Lumora – Schnellstart"},
              {"history_morva_lmr_en.pdf", "MORVA Lumora – Release History"},
              {"history_morva_lmr_de.pdf", "MORVA Lumora – Versionsgeschichte"}};
  fs::create_directories(Prog() + "Doc");
  for (const auto& D : Docs) {
    SCOPED_TRACE(D.File);
    const std::string Built = std::string(LMR_BUILT_PROGRAM_DIR) + "/Doc/" + D.File;
    lmrtest::RunToolOk("qpdf", {"--check", Built});
    const std::string Text = Files.file(std::string(D.File) + ".txt");
    lmrtest::RunToolOk("pdftotext", {"-enc", "UTF-8", Built, Text});
    std::ifstream In(Text);
    std::string First;
    std::getline(In, First);
    EXPECT_EQ(First, D.Title);
    fs::copy_file(Built, Prog() + "Doc/" + D.File);
  }
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nLanguage=DE\n");
  TfMainLMR& M = Start();
  std::vector<std::string> Opened;
  M.ShellOpen = [&](const std::string& Target) {
    Opened.push_back(Target);
    return true;
  };
  Show();
  M.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&M));
  Boxes.clear();
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &M, Qt::Key_F1);
  EXPECT_TRUE(Boxes.empty()) << Boxes[0].Text;
  EXPECT_EQ(Opened, std::vector<std::string>{Prog() + "Doc/MorvaLMR_QuickStart_DE.pdf"});
}

}  // namespace
