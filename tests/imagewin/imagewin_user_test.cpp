// The image window as a new user meets it, driven by keys and clicks on the
// real widgets: the picture count of a folder with unreadable files, keys
// in the open mode list, the window's frame and toolbar from the settings,
// a pasted image, the PDF information line and form fields, menu texts and
// the information panel, and a lossless turn that drops edge rows.
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <filesystem>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fImage.h"
#include "imagewin_fixture.h"
#include "uicontrols.h"

namespace fs = std::filesystem;

namespace {

std::string Text(const QLabel* L) { return StdStr(L->text()); }

// The line's last "position / count".
std::string PositionOf(const QLabel* L) {
  const std::string Line = Text(L);
  const size_t Slash = Line.rfind(" / ");
  if (Slash == std::string::npos) return Line;
  size_t From = Line.find_last_of(" (", Slash - 1);
  size_t To = Line.find_first_of(" ,)", Slash + 3);
  return Line.substr(From + 1, To - From - 1);
}

// A key typed into a window: through the window system's queue, as the key
// of a user reaches the widget that has the keys (an open list included).
void TypeInto(QWidget* Window, Qt::Key Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) {
  ASSERT_NE(Window, nullptr);
  ASSERT_NE(Window->windowHandle(), nullptr);
  QTest::keyClick(Window->windowHandle(), Key, Modifiers);
}

}  // namespace

class TImageWinUserTest : public TImageWinTest {};

// Unreadable files leave the list while its thumbnails load; the count and
// the steps are those of what is left, also when the window opened first.
TEST_F(TImageWinUserTest, TheCountIsWhatTheStepsCanReachInAFolderWithUnreadableFiles) {
  // The thumbnails load in the window's loop: the list has all six when
  // the window opens.
  for (const char* Bad : {"d.jpg", "e.png", "f.tif"}) lmrtest::WriteFileBytes(File(Bad), "not a picture at all");
  TfMainLMR& M = StartWith({{40, 30}, {30, 20}, {20, 10}});
  ASSERT_EQ(M.iefmvMain->ImageCount(), 6);
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    W.ievMain->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(M.iefmvMain->ImageCount(), 3, 20000);
    EXPECT_EQ(PositionOf(W.slblFileInfo), "1 / 3");
    TypeInto(&W, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(M.sFilename, File("c.bmp"));
    EXPECT_EQ(PositionOf(W.slblFileInfo), "3 / 3") << Text(W.slblFileInfo);
    TypeInto(&W, Qt::Key_Right);
    EXPECT_EQ(M.sFilename, File("c.bmp"));
    TypeInto(&W, Qt::Key_Left);
    EXPECT_EQ(M.sFilename, File("b.bmp"));
    EXPECT_EQ(PositionOf(W.slblFileInfo), "2 / 3");
    EXPECT_EQ(StdStr(W.slblFileInfo->toolTip()), Text(W.slblFileInfo));
  });
}

// Esc in the open mode list closes the list; the window stays, and a second
// Esc closes it.
TEST_F(TImageWinUserTest, EscInTheOpenModeListClosesOnlyTheList) {
  StartWith({{40, 30}});
  bool Ran = false, StayedOpen = false;
  WhenWindowRuns(
      [&](TfImage& W) {
        QApplication::setActiveWindow(&W);
        QTest::mouseClick(W.scbMode, Qt::LeftButton);
        ASSERT_TRUE(W.scbMode->view()->isVisible());
        TypeInto(QApplication::activePopupWidget(), Qt::Key_Escape);
        EXPECT_FALSE(W.scbMode->view()->isVisible());
        StayedOpen = W.isVisible();
        if (!StayedOpen) return;
        QApplication::setActiveWindow(&W);
        TypeInto(&W, Qt::Key_Escape);
        EXPECT_FALSE(W.isVisible());
      },
      Ran);
  Main->iefmvMainDblClick();
  EXPECT_TRUE(Ran);
  EXPECT_TRUE(StayedOpen);
  EXPECT_EQ(fImage, nullptr);
}

// A pasted image: the title names it, the lossless changes (which rewrite a
// file) are off and say why, Save As opens in the last folder used; a file
// dropped afterwards brings them back.
TEST_F(TImageWinUserTest, APastedImageIsNamedInTheTitleHasNoLosslessChangesAndIsSavedInTheLastFolder) {
  TfMainLMR& M = StartWith({{30, 20}, {31, 21}});
  M.iMode = 4;
  QImage Img(7, 5, QImage::Format_RGB888);
  Img.fill(QColor(0, 0, 255));
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    W.ievMain->setFocus();
    EXPECT_EQ(StdStr(W.windowTitle()).rfind("a.bmp - ", 0), 0u) << StdStr(W.windowTitle());
    QApplication::clipboard()->setImage(Img);
    TypeInto(&W, Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(W.ievMain->IEBitmap().Width(), 7);
    const std::string Title = StdStr(W.windowTitle());
    EXPECT_EQ(Title.rfind(Key("MsgClipboard") + " - ", 0), 0u) << Title;
    EXPECT_EQ(Title.find("a.bmp"), std::string::npos) << Title;
    for (QAction* A : {W.actJLLRotateRight, W.actJLLRotateLeft, W.actJLLFlipHoriz, W.actJLLFlipVert})
      EXPECT_FALSE(A->isEnabled()) << StdStr(A->objectName());
    EXPECT_FALSE(W.sbtnJLL->isEnabled());
    EXPECT_EQ(StdStr(W.sbtnJLL->toolTip()), Key("MsgJLLNoFile"));
    bool Asked = false;
    WhenModal<QFileDialog>([&](QFileDialog& D) {
      Asked = true;
      EXPECT_EQ(fs::canonical(StdStr(D.directory().absolutePath())), fs::canonical(fImages.path()));
      D.reject();
    });
    TypeInto(&W, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(Asked);
    W.IEFileDragDrop2FileDrop({File("b.bmp")});
    EXPECT_EQ(StdStr(W.windowTitle()).rfind("b.bmp - ", 0), 0u) << StdStr(W.windowTitle());
    EXPECT_TRUE(W.actJLLRotateRight->isEnabled());
    EXPECT_TRUE(W.sbtnJLL->isEnabled());
    EXPECT_NE(StdStr(W.sbtnJLL->toolTip()), Key("MsgJLLNoFile"));
  });
}

// A paste empties the list; the window opened again after it counts what
// the list holds: the position is never past the count.
TEST_F(TImageWinUserTest, AfterAPasteEmptiedTheListTheWindowOpenedAgainCountsNoItems) {
  TfMainLMR& M = StartWith({{30, 20}, {31, 21}, {32, 22}}, 2);
  QImage Img(7, 5, QImage::Format_RGB888);
  Img.fill(QColor(0, 0, 255));
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    W.ievMain->setFocus();
    EXPECT_EQ(PositionOf(W.slblFileInfo), "3 / 3") << Text(W.slblFileInfo);
    QApplication::clipboard()->setImage(Img);
    TypeInto(&W, Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(W.ievMain->IEBitmap().Width(), 7);
    EXPECT_EQ(Text(W.slblFileInfo), Key("MsgClipboard"));
  });
  ASSERT_EQ(M.iefmvMain->ImageCount(), 0);
  InWindow([&](TfImage& W) {
    const std::string Line = Text(W.slblFileInfo);
    if (Line != Key("MsgClipboard")) {
      EXPECT_EQ(PositionOf(W.slblFileInfo), "0 / 0") << Line;
    }
    EXPECT_EQ(Line.find("3 / "), std::string::npos) << Line;
  });
}

// The PDF line: the page's size in points, the page the viewer shows after
// PgDn and PgUp, and one date text before and after a mode change.
TEST_F(TImageWinUserTest, ThePdfLineNamesThePageShownItsSizeAndOneDateText) {
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\nMode=4\n");
  fs::copy_file(std::string(LMR_BUILT_PROGRAM_DIR) + "/libdudav64.so", Prog() + "libdudav64.so");
  ASSERT_NO_FATAL_FAILURE(WritePdf("three.pdf",
                                    "1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                                    "2 0 obj<</Type/Pages/Kids[3 0 R 4 0 R 5 0 R]/Count 3>>endobj\n"
                                    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]>>endobj\n"
                                    "4 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 420 250]>>endobj\n"
                                    "5 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 80]>>endobj\n"));
  Start();
  Show();
  TfMainLMR& M = *Main;
  M.scbDisplay->setCurrentIndex(2);
  M.scbDisplayChange();
  M.sFilename = File("three.pdf");
  M.Load2();
  M.iSelected = 0;
  M.iefmvMain->SetSelectedImage(0);
  const auto Page = [&](int N) { return Key("MsgImgPage1") + " " + std::to_string(N) + " " + Key("MsgImgPage2") + " 3"; };
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    W.ievMain->setFocus();
    ASSERT_TRUE(W.ievMain->PdfShowing()) << Text(W.slblFileInfo);
    const std::string First = Text(W.slblFileInfo);
    EXPECT_EQ(First.rfind("three.pdf (300 x 200 pt,  ", 0), 0u) << First;
    EXPECT_NE(First.find(", 1 / 1, " + Page(1) + " )"), std::string::npos) << First;
    TypeInto(&W, Qt::Key_PageDown);
    EXPECT_EQ(W.ievMain->PdfViewerPageIndex(), 1);
    std::string Line = Text(W.slblFileInfo);
    EXPECT_EQ(Line.rfind("three.pdf (420 x 250 pt,  ", 0), 0u) << Line;
    EXPECT_NE(Line.find(Page(2) + " )"), std::string::npos) << Line;
    TypeInto(&W, Qt::Key_PageDown);
    TypeInto(&W, Qt::Key_PageDown);
    EXPECT_EQ(W.ievMain->PdfViewerPageIndex(), 2);
    EXPECT_NE(Text(W.slblFileInfo).find("(100 x 80 pt, "), std::string::npos) << Text(W.slblFileInfo);
    EXPECT_NE(Text(W.slblFileInfo).find(Page(3) + " )"), std::string::npos) << Text(W.slblFileInfo);
    TypeInto(&W, Qt::Key_PageUp);
    EXPECT_EQ(W.ievMain->PdfViewerPageIndex(), 1);
    EXPECT_NE(Text(W.slblFileInfo).find(Page(2) + " )"), std::string::npos) << Text(W.slblFileInfo);
    // A mode change loads the document again: the same line, date included.
    W.scbMode->setCurrentIndex(0);
    W.scbModeChange(true);
    EXPECT_EQ(Text(W.slblFileInfo), First);
  });
}

// Menu texts of the keypad shortcuts, the information panel's whole values,
// and no maker-note node for a file without maker notes.
TEST_F(TImageWinUserTest, MenuKeysReadAsTheKeyboardsAndTheInformationPanelShowsWholeValues) {
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\nMakerNotes=1\n");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "64x48", "gradient:red-blue", File("a.jpg")});
  lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original", "-Make=NIKON CORPORATION",
                                  "-Model=NIKON D7500 with a model name longer than the column", File("a.jpg")});
  Start();
  Show();
  Main->sFilename = File("a.jpg");
  Main->Load2();
  Main->iSelected = 0;
  Main->iefmvMain->SetSelectedImage(0);
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    const auto Shown = [](QAction* A) { return StdStr(A->text().section(QLatin1Char('\t'), 1)); };
    EXPECT_EQ(Shown(W.actZoomIn), "Num +");
    EXPECT_EQ(Shown(W.actZoomOut), "Num -");
    EXPECT_EQ(Shown(W.actKeepInMind), "Ctrl+Num 0");
    TypeInto(&W, Qt::Key_I, Qt::ControlModifier);
    ASSERT_TRUE(W.advtvImg->isVisible());
    // A Nikon file without maker notes: the file and EXIF nodes only.
    EXPECT_EQ(W.advtvImg->topLevelItemCount(), 2);
    int Long = 0;
    for (int n = 0; n < W.advtvImg->topLevelItemCount(); ++n) {
      QTreeWidgetItem* Node = W.advtvImg->topLevelItem(n);
      for (int r = 0; r < Node->childCount(); ++r) {
        const QTreeWidgetItem* Row = Node->child(r);
        if (Row->text(1).isEmpty()) continue;
        EXPECT_EQ(Row->toolTip(1), Row->text(1)) << n << "/" << r;
        if (Row->text(1).contains(QStringLiteral("longer than the column"))) ++Long;
      }
    }
    EXPECT_EQ(Long, 1);
  });
}

// A lossless turn of a JPEG whose height is no multiple of the block size
// drops the partial block rows as jpegtran -trim does, and the line says so.
TEST_F(TImageWinUserTest, ALosslessTurnThatDropsEdgeRowsSaysSoInTheLine) {
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\n");
  lmrtest::RunToolOk("/usr/bin/convert",
                     {"-size", "101x75", "plasma:", "-seed", "3", "-sampling-factor", "2x2", File("p.jpg")});
  fs::copy_file(File("p.jpg"), File("ref.src"));
  lmrtest::RunToolOk("jpegtran", {"-rotate", "90", "-trim", "-copy", "all", "-outfile", File("ref.jpg"), File("ref.src")});
  const std::string RefSize = lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%wx%h", File("ref.jpg")}).out;
  ASSERT_EQ(RefSize, "64x101");  // 75 rows: the 11 below the last whole 16-row block go
  fs::remove(File("ref.src"));
  fs::remove(File("ref.jpg"));
  Start();
  Show();
  Main->sFilename = File("p.jpg");
  Main->Load2();
  Main->iSelected = 0;
  Main->iefmvMain->SetSelectedImage(0);
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    W.actJLLRotateRight->trigger();
    EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%wx%h", File("p.jpg")}).out, RefSize);
    const std::string Note = StdStr(QStr(Key("MsgJLLTrimmed")).arg(0).arg(11));
    const std::string Line = Text(W.slblFileInfo);
    EXPECT_EQ(Line.rfind(Note + "  p.jpg (", 0), 0u) << Line;
    EXPECT_EQ(StdStr(W.slblFileInfo->toolTip()), Line);
    // A turn back by a whole number of blocks drops nothing: no note.
    W.actJLLRotateLeft->trigger();
    EXPECT_EQ(Text(W.slblFileInfo).rfind("p.jpg (", 0), 0u) << Text(W.slblFileInfo);
  });
}

namespace {

// Dark pixels of the view's picture inside the page rectangle R (in page
// points, origin bottom left) of a page PageW x PageH points wide.
int DarkPixels(TfImage& W, const QRectF& R, double PageW, double PageH) {
  QApplication::processEvents();
  const QImage Shot = W.ievMain->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QRectF Page = W.ievMain->ImageRect();
  const double K = Page.width() / PageW;
  const QRect Area((int)(Page.left() + R.left() * K), (int)(Page.top() + (PageH - R.bottom()) * K),
                   (int)(R.width() * K), (int)(R.height() * K));
  int Dark = 0;
  for (int y = std::max(0, Area.top()); y <= std::min(Shot.height() - 1, Area.bottom()); ++y)
    for (int x = std::max(0, Area.left()); x <= std::min(Shot.width() - 1, Area.right()); ++x)
      if (qGray(Shot.pixel(x, y)) < 96) ++Dark;
  return Dark;
}

}  // namespace

// A form field as a user fills it: a click, typing, the text seen in the
// field (in the PDF mode and in view mode 4), Save As, and the text seen
// again when the saved file is opened.
TEST_F(TImageWinUserTest, TextTypedIntoAPdfFieldIsSeenSavedAndSeenAgainAfterReopening) {
  TfMainLMR& M = StartWithForm(LMR_BUILT_PROGRAM_DIR, 4, 24);
  const QRectF Field(50, 80, 200, 40);
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    ASSERT_TRUE(W.ievMain->PdfShowing()) << Text(W.slblFileInfo);
    const int Empty = DarkPixels(W, Field, 300, 200);
    const QRectF Page = W.ievMain->ImageRect();
    const double K = Page.width() / 300;
    QTest::mouseClick(W.ievMain, Qt::LeftButton, {}, QPoint((int)(Page.left() + 150 * K), (int)(Page.top() + 100 * K)));
    for (const char C : std::string("MMMMWW")) QTest::keyClick(W.windowHandle(), C);
    const int Typed = DarkPixels(W, Field, 300, 200);
    EXPECT_GT(Typed, Empty + 40) << "typed text not seen: " << Empty << " -> " << Typed;
    Answer = mrYes;
    WhenModal<QFileDialog>([&](QFileDialog& D) {
      D.selectFile(QStr(File("filled.pdf")));
      QMetaObject::invokeMethod(&D, "accept");
    });
    TypeInto(&W, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(M.sFilename, File("filled.pdf"));
    EXPECT_GT(DarkPixels(W, Field, 300, 200), Empty + 40) << "saved text not seen after reopening";
  });
  const std::string Json = lmrtest::RunToolOk("qpdf", {"--json", "--json-key=acroform", File("filled.pdf")}).out;
  EXPECT_NE(Json.find("MMMMWW"), std::string::npos) << Json;
}

// A filled-in form is an unsaved change like an edit of the picture: the
// first typed key shows "*" and enables Save, Ctrl+S writes the document
// under its own name without a dialog, a step asks first and Yes saves it
// there, and Save As offers PDF and the document's own name behind the
// usual overwrite question.
TEST_F(TImageWinUserTest, AFilledInPdfFormIsMarkedAndSavedUnderItsOwnName) {
  TfMainLMR& M = StartWithForm(LMR_BUILT_PROGRAM_DIR, 2, 24, [&] { fs::copy_file(File("form.pdf"), File("other.pdf")); });
  ASSERT_EQ(M.iSelected, 0);
  const auto Value = [&](const std::string& Name) {
    // The hand-made file has no cross-reference table: qpdf warns (3).
    const lmrtest::ToolResult R = lmrtest::RunTool("qpdf", {"--json", "--json-key=acroform", File(Name)});
    EXPECT_TRUE(R.exitCode == 0 || R.exitCode == 3) << R.err;
    const std::string& Json = R.out;
    const size_t At = Json.find("\"value\": \"");
    if (At == std::string::npos) return std::string();
    const size_t From = At + 10, To = Json.find('"', From);
    std::string V = Json.substr(From, To - From);
    return V.rfind("u:", 0) == 0 ? V.substr(2) : V;
  };
  // Clicks into the field and types Text at its end.
  const auto Fill = [](TfImage& W, const QString& Text) {
    const QRectF Page = W.ievMain->ImageRect();
    const double K = Page.width() / 300;
    QTest::mouseClick(W.ievMain, Qt::LeftButton, {}, QPoint((int)(Page.left() + 150 * K), (int)(Page.top() + 100 * K)));
    QTest::keyClick(W.ievMain, Qt::Key_End);
    QTest::keyClicks(W.ievMain, Text);
  };
  // A file dialog that should not come up is turned away and noted.
  bool FileDialog = false;
  const auto NoFileDialog = [&FileDialog] {
    QTimer::singleShot(0, [&FileDialog] {
      if (auto* D = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
        FileDialog = true;
        D->reject();
      }
    });
  };
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    ASSERT_TRUE(W.ievMain->PdfShowing()) << Text(W.slblFileInfo);
    EXPECT_TRUE(W.slblChanged->isHidden());
    EXPECT_FALSE(W.actSave->isEnabled());
    Fill(W, QStringLiteral("Mia"));
    EXPECT_FALSE(W.slblChanged->isHidden());
    EXPECT_TRUE(W.slblWarning->isHidden());
    EXPECT_TRUE(W.actSave->isEnabled());
    Boxes.clear();
    NoFileDialog();
    TypeInto(&W, Qt::Key_S, Qt::ControlModifier);
    EXPECT_FALSE(FileDialog);
    EXPECT_TRUE(Boxes.empty());
    EXPECT_TRUE(W.slblChanged->isHidden());
    EXPECT_EQ(Value("form.pdf"), "Mia");
    // A step asks; Yes saves the document where it is and steps on.
    Fill(W, QStringLiteral("X"));
    Answer = mrYes;
    NoFileDialog();
    TypeInto(&W, Qt::Key_Right);
    EXPECT_FALSE(FileDialog);
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text, Key("MsgUnsavedChanges"));
    EXPECT_EQ(M.sFilename, File("other.pdf"));
    EXPECT_EQ(Value("form.pdf"), "MiaX");
    // Save As: PDF is offered, and the own name is asked about, not refused.
    TypeInto(&W, Qt::Key_Left);
    ASSERT_EQ(M.sFilename, File("form.pdf"));
    Fill(W, QStringLiteral("Z"));
    Boxes.clear();
    std::string Filter;
    WhenModal<QFileDialog>([&](QFileDialog& D) {
      Filter = StdStr(D.selectedNameFilter());
      D.selectFile(QStr(File("form.pdf")));
      QMetaObject::invokeMethod(&D, "accept");
    });
    TypeInto(&W, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_NE(Filter.find("PDF"), std::string::npos) << Filter;
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text, Key("MsgSave"));
    EXPECT_TRUE(W.slblChanged->isHidden());
  });
  EXPECT_EQ(Value("form.pdf"), "MiaXZ");
  EXPECT_EQ(Value("other.pdf"), "");
  EXPECT_EQ(lmrtest::RunTool("qpdf", {"--check", File("form.pdf")}).exitCode, 0);
}

// Every opening covers the screen's work area with the toolbar as the
// settings say, and a video shown in between leaves the view mode of the
// images as it was.
TEST_F(TImageWinUserTest, EveryOpeningHasTheSameSizeAndToolbarAndTheModeListSurvivesAVideo) {
  TfMainLMR& M = StartWith({{40, 30}}, 0, "[GENERAL]\nShowToolBar=1\nMode=2\n");
  lmrtest::RunToolOk("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "0.5",
                                "-pix_fmt", "yuv420p", File("clip.mp4")});
  const QRect Area = QGuiApplication::primaryScreen()->availableGeometry();
  const auto LooksAsSet = [&](TfImage& W, const char* When) {
    // The screen's work area (a screen narrower than the toolbar: the
    // toolbar's width).
    EXPECT_EQ(W.geometry().size(), Area.size().expandedTo(W.minimumSizeHint())) << When;
    EXPECT_TRUE(W.spnTools->isVisible()) << When;
    EXPECT_GE(W.scbMode->width(), W.scbMode->sizeHint().width()) << When;
  };
  for (const char* When : {"first", "second"})
    InWindow([&](TfImage& W) {
      LooksAsSet(W, When);
      EXPECT_EQ(W.scbMode->currentIndex(), 1) << When;
    });
  M.scbDisplay->setCurrentIndex(1);
  M.scbDisplayChange();
  M.sFilename = File("clip.mp4");
  M.Load2();
  M.iSelected = M.iefmvMain->ImageIndexOf(File("clip.mp4"));
  ASSERT_GE(M.iSelected, 0);
  M.iefmvMain->SetSelectedImage(M.iSelected);
  InWindow([&](TfImage& W) {
    LooksAsSet(W, "video");
    EXPECT_EQ(W.scbMode->currentIndex(), -1);
  });
  EXPECT_EQ(M.iMode, 2);
  M.scbDisplay->setCurrentIndex(0);
  M.scbDisplayChange();
  M.sFilename = File("a.bmp");
  M.Load2();
  M.iSelected = 0;
  M.iefmvMain->SetSelectedImage(0);
  InWindow([&](TfImage& W) {
    LooksAsSet(W, "after the video");
    EXPECT_EQ(W.scbMode->currentIndex(), 1);
    EXPECT_EQ(StdStr(W.scbMode->currentText()), Key("MsgMode2"));
  });
}
