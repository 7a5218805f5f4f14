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
#include <QListWidget>
#include <QLocale>
#include <QProgressDialog>
#include <QPushButton>
#include <QToolButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <filesystem>

#include <sys/inotify.h>
#include <zlib.h>
#include <unistd.h>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fAboutLMR.h"
#include "fImage.h"
#include "fOptLMR.h"
#include "imagewin_fixture.h"
#include "langtexts.h"
#include "sharedroutines.h"
#include "skins.h"

namespace fs = std::filesystem;

namespace {

std::string Text(const QLabel* L) { return StdStr(L->text()); }

// "name (W x H," of a line.
std::string SizeOfLine(const std::string& Line) {
  const size_t Open = Line.find(" ("), Comma = Line.find(',', Open);
  return Open == std::string::npos || Comma == std::string::npos ? "" : Line.substr(Open + 2, Comma - Open - 2);
}

// A key typed into a window through the window system's queue, as a user's
// key reaches the widget that has the keys.
void TypeInto(QWidget* Window, Qt::Key Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) {
  ASSERT_NE(Window, nullptr);
  ASSERT_NE(Window->windowHandle(), nullptr);
  QTest::keyClick(Window->windowHandle(), Key, Modifiers);
}

// "N KByte" and the date as the line gives them for File as it is on disk.
std::string BytesOfFile(const std::string& File) {
  return StdStr(QLocale().toString(fs::file_size(File) / 1024.0, 'f', 3)) + " KByte";
}
std::string DateOfFile(const std::string& File) { return DateTimeToText(GetFileDateByName(File)); }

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
  void FromCommandLine(const std::string& File, const std::function<void(TfImage&)>& Body, int Mode = 4,
                       const std::string& General = "") {
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\n" + General);
    Start({QStr(File)});
    Main->iMode = Mode;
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

// The line shows the file as it is now: a turn in the view gives the turned
// size, Ctrl+S the size, bytes and time of the file written, in the full
// size mode (the shown picture is written) and in a fitting mode (the file
// is read in full and turned again before it is written).
TEST_F(TImageWinLineTest, TheLineFollowsATurnAndASave) {
  for (const int Mode : {4, 2}) {
    SCOPED_TRACE("mode " + std::to_string(Mode));
    const std::string Jpeg = MakeJpeg("turn" + std::to_string(Mode) + ".jpg", 1);
    // A time the save will not have.
    fs::last_write_time(Jpeg, fs::last_write_time(Jpeg) - std::chrono::hours(24 * 400));
    std::string OldDate, OldBytes;
    FromCommandLine(
        Jpeg,
        [&](TfImage& W) {
          // Written once the program runs: its date format is the language's.
          OldDate = DateOfFile(Jpeg), OldBytes = BytesOfFile(Jpeg);
          QApplication::setActiveWindow(&W);
          EXPECT_EQ(Text(W.slblFileInfo).rfind(fs::path(Jpeg).filename().string() + " (64 x 96,  " + OldBytes + ",  " + OldDate, 0), 0u)
              << Text(W.slblFileInfo);
          TypeInto(&W, Qt::Key_R, Qt::ControlModifier);
          EXPECT_FALSE(W.slblChanged->isHidden());
          EXPECT_EQ(SizeOfLine(Text(W.slblFileInfo)), "96 x 64") << Text(W.slblFileInfo);
          Boxes.clear();
          TypeInto(&W, Qt::Key_S, Qt::ControlModifier);
          EXPECT_TRUE(Boxes.empty()) << Boxes.front().Text;
          EXPECT_TRUE(W.slblChanged->isHidden());
          const std::string Line = Text(W.slblFileInfo);
          EXPECT_EQ(Line.rfind(fs::path(Jpeg).filename().string() + " (96 x 64,  " + BytesOfFile(Jpeg) + ",  " + DateOfFile(Jpeg), 0), 0u)
              << Line;
          EXPECT_EQ(Line.find(OldDate), std::string::npos) << Line;
        },
        Mode);
    EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%wx%h", Jpeg}).out, "96x64");
    Close();
    Main.reset();
  }
}

// A PDF handed over on the command line, as a file manager opens it, is a
// document as the main window opens one: its size in points, no picture
// edits, a form field that takes what is typed, Ctrl+S writing the
// document with the field where it is, and the line giving the new size of
// the file.
TEST_F(TImageWinLineTest, APdfFromTheCommandLineIsFilledInAndSavedWithCtrlS) {
  fs::copy_file(std::string(LMR_BUILT_PROGRAM_DIR) + "/libdudav64.so", Prog() + "libdudav64.so");
  WriteFormPdf("form.pdf", 24);
  const std::string Pdf = File("form.pdf");
  FromCommandLine(Pdf, [&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    ASSERT_TRUE(W.ievMain->PdfShowing()) << Text(W.slblFileInfo);
    EXPECT_EQ(Text(W.slblFileInfo).rfind("form.pdf (300 x 200 pt,  " + BytesOfFile(Pdf), 0), 0u)
        << Text(W.slblFileInfo);
    for (QAction* A : {W.actRotateRight, W.actRotateLeft, W.actFlipVert, W.actFlipHorz, W.actRemoveRedEyes,
                       W.actJLLRotateRight, W.actJLLRotateLeft})
      EXPECT_FALSE(A->isEnabled()) << StdStr(A->objectName());
    const QRectF Page = W.ievMain->ImageRect();
    const double K = Page.width() / 300;
    QTest::mouseClick(W.ievMain, Qt::LeftButton, {}, QPoint((int)(Page.left() + 150 * K), (int)(Page.top() + 100 * K)));
    QTest::keyClicks(W.ievMain, QStringLiteral("Ada"));
    EXPECT_FALSE(W.slblChanged->isHidden());
    // A picture turn does nothing to a document.
    TypeInto(&W, Qt::Key_R, Qt::ControlModifier);
    EXPECT_TRUE(W.ievMain->PdfShowing());
    Boxes.clear();
    bool FileDialog = false;
    QTimer::singleShot(0, [&FileDialog] {
      if (auto* D = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
        FileDialog = true;
        D->reject();
      }
    });
    TypeInto(&W, Qt::Key_S, Qt::ControlModifier);
    EXPECT_FALSE(FileDialog);
    EXPECT_TRUE(Boxes.empty()) << Boxes.front().Text;
    EXPECT_TRUE(W.slblChanged->isHidden());
    EXPECT_EQ(Text(W.slblFileInfo).rfind("form.pdf (300 x 200 pt,  " + BytesOfFile(Pdf), 0), 0u)
        << Text(W.slblFileInfo);
  });
  const lmrtest::ToolResult R = lmrtest::RunTool("qpdf", {"--json", "--json-key=acroform", Pdf});
  EXPECT_TRUE(R.exitCode == 0 || R.exitCode == 3) << R.err;
  EXPECT_NE(R.out.find("\"value\": \"u:Ada\""), std::string::npos) << R.out;
  EXPECT_EQ(lmrtest::RunTool("qpdf", {"--check", Pdf}).exitCode, 0);
}

// Save As of a 24-megapixel photo as PNG runs beside the window: a timer of
// the window goes on firing while the file is read and written, a progress
// box with Cancel is shown, and Cancel leaves an old file of that name as
// it was and no other file; without Cancel the PNG holds the whole picture.
TEST_F(TImageWinLineTest, ALargeSaveAsRunsBesideTheWindowAndCancelLeavesTheOldFile) {
  // The box comes only when a save takes longer than a moment (300 ms). A
  // photo's pixels are noise to the PNG coder, which takes seconds over
  // them; a smooth gradient of this size compresses so well that a second
  // save was at times done within the moment, and no box came.
  const std::string Jpeg = File("big.jpg");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "6000x4000", "-seed", "1", "xc:gray", "+noise", "Random", "-quality",
                                          "85", Jpeg});
  FromCommandLine(
      Jpeg,
      [&](TfImage& W) {
        QApplication::setActiveWindow(&W);
        for (const bool CancelIt : {false, true}) {
          SCOPED_TRACE(CancelIt ? "cancelled" : "whole");
          // A file of that name from before (the window shows the saved file
          // after a save, which is not saved over itself: a name each).
          const std::string Png = File(CancelIt ? "cancel.png" : "whole.png");
          lmrtest::WriteFileBytes(Png, std::string("the old file"));
          Boxes.clear();
          int Ticks = 0;
          bool SawBox = false, Clicked = false;
          QTimer Tick;
          Tick.setInterval(10);
          QObject::connect(&Tick, &QTimer::timeout, [&] {
            auto* Box = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
            if (Box == nullptr) return;
            ++Ticks;
            SawBox = SawBox || Box->isVisible();
            // Cancel as soon as the box is up (on a busy machine the save
            // may not leave the timer many turns before it ends).
            if (CancelIt && !Clicked && Box->isVisible()) {
              Clicked = true;
              QTest::mouseClick(Box->findChild<QPushButton*>(), Qt::LeftButton);
            }
          });
          Tick.start();
          // The old file may be replaced (Yes); no other box comes.
          Answer = mrYes;
          WhenModal<QFileDialog>([&](QFileDialog& D) {
            D.selectFile(QStr(Png));
            QMetaObject::invokeMethod(&D, "accept");
          });
          Boxes.clear();
          // The window has the keys again once the last save's box closed.
          QApplication::setActiveWindow(&W);
          TypeInto(&W, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
          Tick.stop();
          for (const TMessageDlgRequest& B : Boxes)
            if (B.Text != Key("MsgSave")) ADD_FAILURE() << "box: " << B.Text;
          EXPECT_TRUE(SawBox);
          // The window's own timer ran while the picture was written.
          if (!CancelIt) {
            EXPECT_GT(Ticks, 3);
          }
          std::vector<std::string> Left;
          for (const auto& E : fs::directory_iterator(fs::path(Png).parent_path()))
            Left.push_back(E.path().filename().string());
          std::sort(Left.begin(), Left.end());
          const std::vector<std::string> Expected =
              CancelIt ? std::vector<std::string>{"big.jpg", "cancel.png", "whole.png"}
                       : std::vector<std::string>{"big.jpg", "whole.png"};
          EXPECT_EQ(Left, Expected);
          if (CancelIt) {
            EXPECT_TRUE(Clicked);
            EXPECT_EQ(lmrtest::ReadFileBytes(Png), std::vector<uint8_t>({'t', 'h', 'e', ' ', 'o', 'l', 'd', ' ', 'f',
                                                                       'i', 'l', 'e'}));
          } else {
            EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%m %wx%h", Png}).out, "PNG 6000x4000");
          }
        }
      },
      4);
}

namespace {

// A PDF of 300 x 200 pt pages, one a content stream each (its bytes and
// filter), with its cross-reference table.
std::string PagesPdf(const std::vector<std::pair<std::string, std::string>>& Contents) {
  const int Pages = (int)Contents.size();
  std::vector<std::string> Objects = {"<</Type/Catalog/Pages 2 0 R>>", "", "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"};
  std::string Kids;
  for (int i = 0; i < Pages; ++i) {
    const int Page = 4 + 2 * i;
    Kids += std::to_string(Page) + " 0 R ";
    Objects.push_back("<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]/Resources<</Font<</F1 3 0 R>>>>/Contents " +
                      std::to_string(Page + 1) + " 0 R>>");
    const auto& [Bytes, Filter] = Contents[i];
    Objects.push_back("<</Length " + std::to_string(Bytes.size()) + Filter + ">>stream\n" + Bytes + "\nendstream");
  }
  Objects[1] = "<</Type/Pages/Kids[" + Kids + "]/Count " + std::to_string(Pages) + ">>";
  std::string Out = "%PDF-1.7\n";
  std::vector<size_t> At;
  for (size_t i = 0; i < Objects.size(); ++i) {
    At.push_back(Out.size());
    Out += std::to_string(i + 1) + " 0 obj" + Objects[i] + " endobj\n";
  }
  const size_t Xref = Out.size();
  Out += "xref\n0 " + std::to_string(Objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t Offset : At) {
    char Row[24];
    std::snprintf(Row, sizeof Row, "%010zu 00000 n \n", Offset);
    Out += Row;
  }
  return Out + "trailer<</Size " + std::to_string(Objects.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
         std::to_string(Xref) + "\n%%EOF\n";
}

}  // namespace

// A damaged page of a PDF is not shown blank without a word: the line says
// in the interface language that the page is damaged and could not be drawn
// (its content stream is coded as an image) or not in full (its Deflate
// data end early, or its operators are garbage), the engine's words after
// it; a page step takes the old page's words away.
TEST_F(TImageWinLineTest, ADamagedPdfPageIsSaidOnTheLine) {
  const std::string Draw = "0 0 1 rg 20 20 260 160 re f BT /F1 24 Tf 40 90 Td (Hello) Tj ET";
  std::string Packed(compressBound(uLong(Draw.size())), '\0');
  uLongf PackedSize = uLongf(Packed.size());
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(Packed.data()), &PackedSize,
                      reinterpret_cast<const Bytef*>(Draw.data()), uLong(Draw.size()), 9),
            Z_OK);
  Packed.resize(PackedSize / 2);
  fs::copy_file(std::string(LMR_BUILT_PROGRAM_DIR) + "/libdudav64.so", Prog() + "libdudav64.so");
  const std::string Pdf = File("damaged.pdf");
  lmrtest::WriteFileBytes(Pdf, PagesPdf({{Draw, ""},
                                         {Packed, "/Filter/FlateDecode"},
                                         {std::string("\xff\xd8\xff\xe0 no picture", 15), "/Filter/DCTDecode"},
                                         {Draw + " \x01 ]]>> {{ (never closed", ""}}));
  const char* const Refused =
      " (PDF: page 3: a content stream is coded as an image (DCTDecode), not as drawing operators; it is not read "
      "and the page is not shown)";
  const struct {
    const char* Language;
    std::vector<std::string> Ends;  // of the line on pages 1 to 4, then on page 3 again
  } Rows[] = {
      {"EN",
       {"Page 1 of 4)",
        "Page 2 of 4)  The page is damaged; parts of it could not be drawn (PDF: premature end of data in flate filter)",
        std::string("Page 3 of 4)  The page is damaged and could not be drawn") + Refused,
        "Page 4 of 4)  The page is damaged; parts of it could not be drawn (PDF: syntax error in content stream)",
        std::string("Page 3 of 4)  The page is damaged and could not be drawn") + Refused}},
      {"DE",
       {"Seite 1 von 4)",
        "Seite 2 von 4)  Die Seite ist beschädigt; Teile davon konnten nicht gezeichnet werden (PDF: premature end of "
        "data in flate filter)",
        std::string("Seite 3 von 4)  Die Seite ist beschädigt und konnte nicht gezeichnet werden") + Refused,
        "Seite 4 von 4)  Die Seite ist beschädigt; Teile davon konnten nicht gezeichnet werden (PDF: syntax error in "
        "content stream)",
        std::string("Seite 3 von 4)  Die Seite ist beschädigt und konnte nicht gezeichnet werden") + Refused}},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Language);
    FromCommandLine(
        Pdf,
        [&](TfImage& W) {
          QApplication::setActiveWindow(&W);
          ASSERT_TRUE(W.ievMain->PdfShowing()) << Text(W.slblFileInfo);
          for (size_t i = 0; i < R.Ends.size(); ++i) {
            if (i > 0) TypeInto(&W, i < 4 ? Qt::Key_PageDown : Qt::Key_PageUp);
            const std::string Line = Text(W.slblFileInfo), End = R.Ends[i];
            EXPECT_EQ(Line.rfind("damaged.pdf (300 x 200 pt,  ", 0), 0u) << Line;
            ASSERT_GE(Line.size(), End.size()) << Line;
            EXPECT_EQ(Line.substr(Line.size() - End.size()), End) << Line;
          }
        },
        4, std::string("Language=") + R.Language + "\n");
    Close();
    Main.reset();
  }
}

// A lossless turn of a read-only file is refused in the user's language,
// the reason included, and the file stays as it was.
TEST_F(TImageWinLineTest, AReadOnlyFileIsRefusedInTheUsersLanguage) {
  const std::string Jpeg = MakeJpeg("ro.jpg", 1);
  fs::permissions(Jpeg, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(Jpeg);
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\nLanguage=DE\n");
  TfMainLMR& M = Start();
  Show();
  M.sFilename = Jpeg;
  M.Load2();
  M.iSelected = M.iefmvMain->ImageIndexOf(Jpeg);
  M.iefmvMain->SetSelectedImage(M.iSelected);
  InWindow([&](TfImage& W) {
    Boxes.clear();
    W.actJLLRotateRight->trigger();
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_NE(Boxes[0].Text.find("Die Datei ist schreibgeschützt; sie blieb unverändert."), std::string::npos)
        << Boxes[0].Text;
    EXPECT_EQ(Boxes[0].Text.find("read-only"), std::string::npos) << Boxes[0].Text;
  });
  EXPECT_EQ(lmrtest::ReadFileBytes(Jpeg), Bytes);
}

// In German the line says in German what a reader warned of or why a file
// could not be read, the reader's own words after it in brackets; a save
// that fails says so in German and names the file, the writer's reason as
// its last line.
TEST_F(TImageWinLineTest, LoadWarningsFailuresAndAFailedSaveAreSaidInGerman) {
  // View mode 4, where the shown picture can be saved under another name.
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\nLanguage=DE\nMode=4\n");
  fs::copy_file(lmrtest::FixturePath("imagewin/jpeg-cut-at-600-of-1182.jpg"), File("cut.jpg"));
  fs::copy_file(lmrtest::FixturePath("imagewin/jpeg-4-junk-bytes-before-dqt.jpg"), File("junk.jpg"));
  TfMainLMR& M = Start();
  Show();
  M.sFilename = File("cut.jpg");
  M.Load2();
  const struct {
    const char* Name;
    std::string Said;  // what ends the line
  } Rows[] = {
      // The data end inside the scan: the rest of the picture is grey.
      {"cut.jpg", " )  Die Datei endet zu früh; das Bild ist unvollständig (JPEG: Premature end of JPEG file (2 warnings))"},
      // Stray bytes before a marker: the file is whole, the reader warned.
      {"junk.jpg", " )  Die Datei enthält Fehler; das Bild ist womöglich nicht vollständig (JPEG: Corrupt JPEG data: "
                   "4 extraneous bytes before marker 0xdb (1 warning))"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    M.iSelected = M.iefmvMain->ImageIndexOf(File(R.Name));
    ASSERT_GE(M.iSelected, 0);
    M.iefmvMain->SetSelectedImage(M.iSelected);
    M.sFilename = File(R.Name);
    InWindow([&](TfImage& W) {
      const std::string Line = Text(W.slblFileInfo);
      EXPECT_EQ(Line.rfind(std::string(R.Name) + " (", 0), 0u) << Line;
      ASSERT_GE(Line.size(), R.Said.size()) << Line;
      EXPECT_EQ(Line.substr(Line.size() - R.Said.size()), R.Said) << Line;
      if (std::string(R.Name) != "junk.jpg") return;
      // Save As into a folder no file can be written to.
      QApplication::setActiveWindow(&W);
      Boxes.clear();
      WhenModal<QFileDialog>([](QFileDialog& D) {
        D.selectFile(QStringLiteral("/proc/junk.png"));
        QMetaObject::invokeMethod(&D, "accept");
      });
      TypeInto(&W, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
      ASSERT_EQ(Boxes.size(), 1u);
      const std::string Box = Boxes[0].Text;
      EXPECT_EQ(Box.rfind("Die Datei konnte nicht gespeichert werden:\r\n/proc/junk.png\r\n", 0), 0u) << Box;
      // The writer's reason is the last line, and the only English one.
      EXPECT_GT(Box.size(), std::string("Die Datei konnte nicht gespeichert werden:\r\n/proc/junk.png\r\n").size())
          << Box;
      EXPECT_EQ(Box.find(Key("MsgErrorGeneral")), std::string::npos) << Box;
    });
  }
}

// A file that cannot be read at all names our German reason on the line,
// the reader's after it.
TEST_F(TImageWinLineTest, AnUnreadableFileIsSaidInGerman) {
  const std::string Broken = File("broken.jpg");
  lmrtest::WriteFileBytes(Broken, std::string("\xff\xd8\xff\xe0garbage", 11));
  FromCommandLine(
      Broken,
      [&](TfImage& W) {
        EXPECT_EQ(Text(W.slblFileInfo), "broken.jpg: Die Datei konnte nicht gelesen werden (JPEG: JPEG datastream "
                                        "contains no image)");
      },
      4, "Language=DE\n");
}

// Texts of the windows that are no form's follow the interface language,
// while what is stored keeps its name: the program's skins in the skin list
// and in the options (the stored skin stays "Canvas dark (internal)"), the
// Save As dialog's format names, the About box's credits and the label of a
// function's error box.
TEST_F(TImageWinLineTest, TextsOutsideTheFormsFollowTheLanguage) {
  const struct {
    const char* Language;
    QStringList Skins;          // the skin list
    const char* SkinShown;      // the options' skin name
    const char* SaveAsType;     // starts the Save As dialog's filter
    QStringList Credits;        // the About box's rows, each as it starts
    const char* FunctionError;  // starts the box of a refused lossless turn
  } Rows[] = {
      {"EN",
       {"(no skin)", "Canvas dark (internal)", "Canvas light (internal)"},
       "Canvas dark (internal)",
       "JPEG Image (",
       {"DerorIr image library ", "Qt Widgets tree view ", "Qt Style Sheets ", "MORVA video layer ", "FFmpeg ",
        "Adwaita icon theme", "Font ", "Qt Resource Compiler "},
       "Function: TfImage.actJLLRotateRightExecute\r\n"},
      {"DE",
       {"(kein Skin)", "Canvas dunkel (intern)", "Canvas hell (intern)"},
       "Canvas dunkel (intern)",
       "JPEG-Bild (",
       {"DerorIr-Bildbibliothek ", "Qt-Widgets-Baumansicht ", "Qt-Stylesheets ", "MORVA-Videoschicht ", "FFmpeg ",
        "Adwaita-Symbolthema", "Schrift ", "Qt-Ressourcencompiler "},
       "Funktion: TfImage.actJLLRotateRightExecute\r\n"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Language);
    const std::string Jpeg = MakeJpeg(std::string("ro-") + R.Language + ".jpg", 1);
    // Read-only: the lossless turn is refused with a function's error box.
    fs::permissions(Jpeg, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\nMode=4\nLanguage=" + R.Language + "\n");
    TfMainLMR& M = Start();
    Show();
    {
      TfOptLMR D(&M);
      D.show();
      QStringList Listed;
      WhenModal<TSkinSelection>([&Listed](TSkinSelection& S) {
        for (int i = 0; i < S.List->count(); ++i) Listed << S.List->item(i)->text();
        // The stored name's row is the one selected.
        EXPECT_EQ(S.List->currentRow(), 1);
        S.reject();
      });
      QTest::mouseClick(D.sbbtnSkin, Qt::LeftButton);
      EXPECT_EQ(Listed, R.Skins);
      EXPECT_EQ(StdStr(D.slblSkinname->text()), R.SkinShown);
      QTest::mouseClick(D.sbbtnCancel, Qt::LeftButton);
    }
    EXPECT_EQ(M.sSkinManager1->SkinName, "Canvas dark (internal)");
    {
      TfAboutLMR About(&M);
      ASSERT_EQ(About.slvCompo->topLevelItemCount(), R.Credits.size());
      for (int i = 0; i < R.Credits.size(); ++i)
        EXPECT_TRUE(About.slvCompo->topLevelItem(i)->text(0).startsWith(R.Credits[i]))
            << StdStr(About.slvCompo->topLevelItem(i)->text(0));
    }
    M.sFilename = Jpeg;
    M.Load2();
    M.iSelected = M.iefmvMain->ImageIndexOf(Jpeg);
    M.iefmvMain->SetSelectedImage(M.iSelected);
    InWindow([&](TfImage& W) {
      QApplication::setActiveWindow(&W);
      QStringList Filters;
      WhenModal<QFileDialog>([&Filters](QFileDialog& D) {
        Filters = D.nameFilters();
        D.reject();
      });
      TypeInto(&W, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
      ASSERT_FALSE(Filters.isEmpty());
      EXPECT_TRUE(Filters.front().startsWith(QString::fromUtf8(R.SaveAsType))) << StdStr(Filters.front());
      Boxes.clear();
      W.actJLLRotateRight->trigger();
      ASSERT_EQ(Boxes.size(), 1u);
      EXPECT_EQ(Boxes[0].Text.rfind(R.FunctionError, 0), 0u) << Boxes[0].Text;
    });
    Close();
    Main.reset();
  }
}
