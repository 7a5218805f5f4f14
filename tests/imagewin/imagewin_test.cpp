// The image window, opened through the real main window and driven from
// inside its modal loop: loading and the information line, the view modes,
// edits with undo and the markers, Save and Save As, Delete, the clipboard
// and dropped files, zoom, the panorama and printing to PDF.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLocale>
#include <QDateTime>
#include <QImage>
#include <QLabel>
#include <QElapsedTimer>
#include <QPrinter>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>

#include "front/deroririo.h"
#include "record/iecodecs.h"
#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fImage.h"
#include "iefoldertree.h"
#include "ieequirect.h"
#include "record/ioparams.h"
#include "langtexts.h"
#include "sharedroutines.h"
#include "imagewin_fixture.h"
#include "mainwin_fixture.h"
#include "uiforms.h"

namespace fs = std::filesystem;

namespace {

// Labels are read back as std::string because the names, paths and language texts they are
// compared with are std::string too.
std::string Text(const QLabel* L) { return StdStr(L->text()); }

}  // namespace

TEST_F(TImageWinTest, ListLineShowsNameSizePositionAndClosingRestoresTheMainWindow) {
  // The sizes become a.bmp, b.bmp and c.bmp in that order, and the last argument selects index 1,
  // so the window opens on b.bmp with one neighbour on each side.
  TfMainLMR& M = StartWith({{64, 48}, {30, 20}, {16, 16}}, 1);
  M.iMode = 2;
  const bool AboutBefore = M.actAbout->isEnabled();
  // Switched on by hand, so that "off" inside the window and "on" after closing can only come from
  // the window disabling and restoring it.
  M.actRotateLeft->setEnabled(true);
  InWindow([&](TfImage& W) {
    EXPECT_FALSE(M.actAbout->isEnabled());
    EXPECT_FALSE(M.actRotateLeft->isEnabled());
    EXPECT_EQ(W.sImageCount, "3");
    const std::string Line = Text(W.slblFileInfo);
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test. The same form is used for the other information lines below.
    EXPECT_EQ(Line.rfind("b.bmp (30 x 20,  ", 0), 0u) << Line;
    EXPECT_NE(Line.find(" KByte,  "), std::string::npos) << Line;
    // The tail is nine characters long. The line counts from 1 while iSelected counts from 0, so
    // index 1 reads as 2.
    EXPECT_EQ(Line.substr(Line.size() - 9), ", 2 / 3 )") << Line;
    EXPECT_EQ(StdStr(W.slblFileInfo->toolTip()), Line);
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 30);
    EXPECT_FALSE(W.actMPNext->isEnabled());
    EXPECT_EQ(W.scbMode->currentIndex(), 1);
    W.actNext->trigger();
    EXPECT_EQ(M.iSelected, 2);
    EXPECT_EQ(M.sFilename, File("c.bmp"));
    EXPECT_EQ(Text(W.slblFileInfo).substr(0, 6), "c.bmp ");
    W.actNext->trigger();  // at the end: nothing happens
    EXPECT_EQ(M.iSelected, 2);
    W.actFirst->trigger();
    EXPECT_EQ(M.iSelected, 0);
    W.actPrior->trigger();
    EXPECT_EQ(M.iSelected, 0);
    W.actLast->trigger();
    EXPECT_EQ(M.sFilename, File("c.bmp"));
  });
  EXPECT_EQ(M.actAbout->isEnabled(), AboutBefore);
  EXPECT_TRUE(M.actRotateLeft->isEnabled());
  EXPECT_EQ(M.sFilename, File("c.bmp"));
}

TEST_F(TImageWinTest, PagesOfAMultiPageFileAreNamedAndSteppedThrough) {
  TfMainLMR& M = StartWith({});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "40x30", "xc:red", "xc:lime", "xc:blue", "-compress", "none",
                                          File("a.tif")});
  // The TIFF is written after StartWith has returned, so the test sets the name, loads the file
  // and sets the index itself instead of relying on a selection in the list.
  M.sFilename = File("a.tif");
  M.Load2();
  M.iSelected = 0;
  InWindow([&](TfImage& W) {
    const std::string P1 = Key("MsgImgPage1"), P2 = Key("MsgImgPage2");
    EXPECT_EQ(M.iPages, 3);
    EXPECT_TRUE(W.actMPNext->isEnabled());
    const std::string Line = Text(W.slblFileInfo);
    // The position in the folder comes first and the page second. Pages are shown from 1 while
    // iPageNo counts from 0, so page index 0 of 3 reads as 1 and 3.
    EXPECT_NE(Line.find("1 / 1, " + P1 + " 1 " + P2 + " 3 )"), std::string::npos) << Line;
    W.actMPNext->trigger();
    EXPECT_EQ(M.iPageNo, 1);
    EXPECT_NE(Text(W.slblFileInfo).find(P1 + " 2 " + P2 + " 3 )"), std::string::npos);
    // Page two is pure green and page one pure red, so a green value of 255 proves that the
    // picture changed and not just the text.
    EXPECT_EQ(W.ievMain->IEBitmap().GetPixelRGB(5, 5).g, 255);
    W.actMPNext->trigger();
    W.actMPNext->trigger();  // stays on the last page
    EXPECT_EQ(M.iPageNo, 2);
    EXPECT_EQ(W.ievMain->IEBitmap().GetPixelRGB(5, 5).b, 255);
  });
}

// The reload for the view's size (a view smaller than the image, its
// loading parameters changed since the first load) repeats the same load:
// the page asked for stays the page shown.
TEST_F(TImageWinTest, ReloadForTheViewRepeatsTheSameLoad) {
  TfMainLMR& M = StartWith({});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "1600x1200", "xc:red", "xc:lime", "xc:blue", "-compress", "none",
                                          File("a.tif")});
  M.sFilename = File("a.tif");
  M.Load2();
  M.iSelected = 0;
  M.iMode = 1;
  InWindow([&](TfImage& W) {
    W.actMPNext->trigger();
    ASSERT_EQ(M.iPageNo, 1);
    // Half the width and half the height leave the view smaller than the 1600 x 1200 page, which
    // is the condition for the reload.
    W.ievMain->resize(W.ievMain->width() / 2, W.ievMain->height() / 2);
    // After a load in mode 1 iOldHeight equals the height in the loading parameters, so 0 cannot
    // match the height of any real picture.
    W.iOldHeight = 0;
    W.iDisplayHeight = 100000;
    W._LoadIt();
    // A reload that forgot the page would fall back to index 0, which is red. Both the index and
    // the pixel are checked, since the index alone would not show which page was decoded.
    EXPECT_EQ(W.ievMain->IOParams().ImageIndex(), 1);
    EXPECT_EQ(W.ievMain->IEBitmap().GetPixelRGB(5, 5), (TRGB{0, 255, 0}));
  });
}

// Enter in the thumbnail view or in the folder tree opens the window, as a
// double-click does.
TEST_F(TImageWinTest, EnterInTheThumbnailsOrTheFolderTreeOpensTheWindow) {
  TfMainLMR& M = StartWith({{40, 30}, {50, 20}}, 1);
  // The casts give both entries the same pointer type, which the braced list needs before its
  // element type can be deduced.
  for (QWidget* Target : {static_cast<QWidget*>(M.iefmvMain), static_cast<QWidget*>(M.IEFolderTree1)}) {
    std::string Shown;
    // The name is copied out and compared once the window has closed. If the key press opened no
    // window, Shown stays empty and the comparison fails as well.
    InWindow([&](TfImage& W) { Shown = W.ievMain->IOParams().FileName; },
             [&] {
               // A widget gets the keyboard focus only when its window is the active one, so
               // activation has to come before setFocus.
               QApplication::setActiveWindow(&M);
               Target->setFocus();
               QTest::keyClick(Target, Qt::Key_Return);
             });
    EXPECT_EQ(Shown, File("b.bmp")) << Target->objectName().toStdString();
  }
}

TEST_F(TImageWinTest, CommandLineFileHasNoPositionAndItsFolderCanBeLoaded) {
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\n");
  for (const char* N : {"a.bmp", "b.bmp"})
    lmrtest::RunToolOk("/usr/bin/convert", {"-size", "20x10", "xc:white", std::string("BMP3:") + File(N)});
  TfMainLMR& M = Start({QStr(File("b.bmp"))});
  bool Ran = false;
  // The main window's start-up opens the image window from its timer.
  WhenWindowRuns(
      [&](TfImage& W) {
        const std::string Line = Text(W.slblFileInfo);
        EXPECT_EQ(Line.rfind("b.bmp (20 x 10,  ", 0), 0u) << Line;
        EXPECT_EQ(Line.back(), ')');
        // The spaces in the pattern matter: a date written with slashes does not match it, while a
        // position such as 2 / 2 would.
        EXPECT_EQ(Line.find(" / "), std::string::npos) << Line;
        // The file's own time stamp, in the interface language's form as
        // every other line of the window shows it.
        const std::string Date = DateTimeToText(GetFileDateByName(File("b.bmp")));
        EXPECT_EQ(Line.substr(Line.size() - Date.size() - 1), Date + ")") << Line;
        EXPECT_TRUE(M.sParam1.empty());
        EXPECT_FALSE(W.actNext->isEnabled());
        EXPECT_TRUE(W.actLoadFolder->isEnabled());
        EXPECT_TRUE(W.actLoadFolder->isVisible());
        // Loading the folder finds a.bmp and b.bmp. The shown file stays b.bmp and becomes the
        // second of two, which is why Prior is now available.
        W.actLoadFolder->trigger();
        EXPECT_EQ(W.sImageCount, "2");
        EXPECT_FALSE(W.actLoadFolder->isVisible());
        EXPECT_TRUE(W.actPrior->isEnabled());
        EXPECT_NE(Text(W.slblFileInfo).find("2 / 2 )"), std::string::npos) << Text(W.slblFileInfo);
        W.actPrior->trigger();
        EXPECT_EQ(M.sFilename, File("a.bmp"));
      },
      Ran);
  Show();
  // The window opens from a timer, so events have to be processed until the callback has set Ran.
  // The time limit turns a window that never opens into a failed check instead of an endless wait.
  QElapsedTimer T;
  T.start();
  while (!Ran && T.elapsed() < kWindowWaitMs) QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(Ran);
}

TEST_F(TImageWinTest, ViewModesSetTheLoadingParametersAndZoomOnlyInModeFour) {
  TfMainLMR& M = StartWith({{600, 400}});
  // One row for each view mode, with the state the window must have once it is open. AutoShrink
  // and Zoom are opposites in each row: a view that fits the picture by itself offers no manual
  // zoom.
  struct TCase {
    int Mode;
    TIOJPEGScale Scale;
    bool AutoShrink, Zoom, SaveAs;
  };
  const TCase Cases[] = {{2, ioJPEG_HALF, true, false, false},
                         {3, ioJPEG_EIGHTH, true, false, false},
                         {4, ioJPEG_FULLSIZE, false, true, true},
                         {5, ioJPEG_FULLSIZE, false, true, false}};
  for (const TCase& C : Cases) {
    // The mode is set before the window opens, so each row gets a window of its own and nothing
    // carries over from the row before.
    M.iMode = C.Mode;
    InWindow([&](TfImage& W) {
      TIOParams& P = W.ievMain->IOParams();
      EXPECT_EQ(P.JPEG_Scale, C.Scale) << C.Mode;
      EXPECT_EQ(W.ievMain->AutoShrink, C.AutoShrink) << C.Mode;
      EXPECT_EQ(W.actZoomIn->isEnabled(), C.Zoom) << C.Mode;
      EXPECT_EQ(W.slblZoom->isEnabled(), C.Zoom) << C.Mode;
      EXPECT_EQ(W.actSaveAs->isEnabled(), C.SaveAs) << C.Mode;
      // Modes 4 and 5 both load at full size; the fast loading flag and the missing Save As are
      // what set 5 apart here.
      EXPECT_EQ(W.ievMain->IO().WicFastLoading, C.Mode == 5) << C.Mode;
      EXPECT_EQ(M.iMode, C.Mode);
    });
  }
  // Without the system imaging component a stored 5 opens as 4.
  const TIsWicAvailable Saved = IECodecs.IsWicAvailable;
  // IECodecs outlives this test, so its hook is saved first and put back below. A failed check
  // inside the callback leaves only the callback, so the restoring line is still reached.
  IECodecs.IsWicAvailable = nullptr;
  M.iMode = 5;
  InWindow([&](TfImage& W) {
    EXPECT_EQ(M.iMode, 4);
    EXPECT_FALSE(W.ievMain->IO().WicFastLoading);
  });
  IECodecs.IsWicAvailable = Saved;
}

TEST_F(TImageWinTest, ZoomStepsByFiveAndStopsAtTwoAndTwelveHundred) {
  TfMainLMR& M = StartWith({{50, 40}});
  M.iMode = 4;
  InWindow([&](TfImage& W) {
    EXPECT_EQ(W.nZoom, 100);
    W.actZoomOut->trigger();
    EXPECT_EQ(W.nZoom, 95);
    EXPECT_DOUBLE_EQ(W.ievMain->Zoom(), 95);
    EXPECT_NE(Text(W.slblZoom).find("95.0 %"), std::string::npos) << Text(W.slblZoom);
    // Seventeen steps of 5 from 95 take off 85 and leave 10. The next step gives 5, and the one
    // after would give 0, so it is held at the lower limit of 2.
    for (int i = 0; i < 17; ++i) W.actZoomOut->trigger();
    EXPECT_EQ(W.nZoom, 10);
    W.actZoomOut->trigger();
    EXPECT_EQ(W.nZoom, 5);
    W.actZoomOut->trigger();
    EXPECT_EQ(W.nZoom, 2);
    W.actZoomOut->trigger();
    EXPECT_EQ(W.nZoom, 2);
    // nZoom is the requested value and SetZoom changes the view itself, so both are set to start
    // in step. From 1190 two steps reach 1200 exactly, and a third has to change nothing.
    W.nZoom = 1190;
    W.ievMain->SetZoom(1190);
    W.actZoomIn->trigger();
    EXPECT_EQ(W.nZoom, 1195);
    W.actZoomIn->trigger();
    EXPECT_EQ(W.nZoom, 1200);
    W.actZoomIn->trigger();
    EXPECT_EQ(W.nZoom, 1200);
    // A view zoomed by a gesture below the requested value: the request
    // still never passes the limit.
    W.nZoom = 1198;
    // The view shows 300 while the request stands at 1198. A step from the request would give
    // 1203, so the result must be cut to 1200 whatever the view shows.
    W.ievMain->SetZoom(300);
    W.actZoomIn->trigger();
    EXPECT_EQ(W.nZoom, 1200);
    W.slblZoomClick(false);
    EXPECT_EQ(W.ievMain->Zoom(), 100);
  });
}

TEST_F(TImageWinTest, EditsUndoAndMarkersFollowTheViewMode) {
  TfMainLMR& M = StartWith({{40, 20}});
  // Every mode saves an edit (mode 2 from the file's full picture), so no
  // mode warns that it cannot.
  struct TCase {
    int Mode;
    bool Warning, Save;
  };
  for (const TCase& C : {TCase{2, false, true}, TCase{4, false, true}}) {
    M.iMode = C.Mode;
    InWindow([&](TfImage& W) {
      // isVisibleTo tells whether the label itself is hidden within the window. It does not depend
      // on the window being on screen, as isVisible does.
      EXPECT_FALSE(W.slblChanged->isVisibleTo(&W));
      EXPECT_FALSE(W.actUndo->isEnabled());
      W.actRotateRight->trigger();
      // A quarter turn swaps the sides, so 40 x 20 becomes 20 x 40 and the width alone shows that
      // the rotation took place. The flip that follows keeps the size.
      EXPECT_EQ(W.ievMain->IEBitmap().Width(), 20);
      W.actFlipHorz->trigger();
      EXPECT_TRUE(W.slblChanged->isVisibleTo(&W)) << C.Mode;
      EXPECT_EQ(W.slblWarning->isVisibleTo(&W), C.Warning) << C.Mode;
      EXPECT_EQ(W.actSave->isEnabled(), C.Save) << C.Mode;
      EXPECT_TRUE(W.actUndo->isEnabled());
      // The tooltip names the newest edit, the one that the next undo takes back.
      EXPECT_EQ(StdStr(W.actUndo->toolTip()), "Flip");
      W.actUndo->trigger();
      // Two edits were made and one is undone, so the picture still differs from the file and the
      // marker has to stay. Only the second undo clears it.
      EXPECT_TRUE(W.slblChanged->isVisibleTo(&W));
      EXPECT_EQ(StdStr(W.actUndo->toolTip()), "Rotate");
      W.actUndo->trigger();
      EXPECT_FALSE(W.actUndo->isEnabled());
      EXPECT_FALSE(W.slblChanged->isVisibleTo(&W));
      EXPECT_FALSE(W.slblWarning->isVisibleTo(&W));
      EXPECT_FALSE(W.actSave->isEnabled());
      EXPECT_EQ(W.ievMain->IEBitmap().Width(), 40);
      // Red eyes need a selection.
      const size_t Before = Boxes.size();
      W.actRemoveRedEyes->trigger();
      // The count must grow by exactly one before the last entry is read; otherwise the text of an
      // older message could be checked by mistake.
      ASSERT_EQ(Boxes.size(), Before + 1);
      EXPECT_EQ(Boxes.back().Text, Key("MsgMainRedEye"));
      W.ievMain->Select(QRect(0, 0, 10, 10));
      W.actRemoveRedEyes->trigger();
      // The action uses up the selection and leaves an undo step, which the reload below then has
      // to drop.
      EXPECT_FALSE(W.ievMain->Selected());
      EXPECT_TRUE(W.actUndo->isEnabled());
      // A load starts a new history.
      W._LoadIt();
      EXPECT_FALSE(W.actUndo->isEnabled());
      EXPECT_FALSE(W.slblChanged->isVisibleTo(&W));
    });
  }
}

TEST_F(TImageWinTest, SaveWritesTheEditAndKeepsTheUndoHistory) {
  TfMainLMR& M = StartWith({{40, 20}});
  M.iMode = 4;
  InWindow([&](TfImage& W) {
    W.actRotateLeft->trigger();
    W.actSave->trigger();
    // Saving clears the marker but keeps the undo steps, so the rotation can still be taken back
    // after it was written.
    EXPECT_FALSE(W.slblChanged->isVisibleTo(&W));
    EXPECT_TRUE(W.actUndo->isEnabled());
  });
  // The file is measured by a separate program after the window has closed, so the result does not
  // rest on the program's own reader. 40 x 20 turned by a quarter is 20 x 40.
  EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%wx%h", File("a.bmp")}).out, "20x40");
}

TEST_F(TImageWinTest, SaveAsRefusesTheSameFileAsksBeforeReplacingAndListsTheNewFolder) {
  TfMainLMR& M = StartWith({{40, 20}, {10, 10}});
  M.iMode = 4;
  lmrtest::TempDir Other;
  // The subfolder lies in the folder that is listed after Save As, where the expected count of 2
  // covers only the two image files.
  fs::create_directories(Other.path() + "/sub");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "5x5", "xc:white", "BMP3:" + Other.file("old.bmp")});
  const auto OldBytes = lmrtest::ReadFileBytes(Other.file("old.bmp"));
  InWindow([&](TfImage& W) {
    W.actFlipVert->trigger();
    // Another spelling of the shown file is the same file.
    AnswerFileDialog(fImages.path() + "/./a.bmp");
    // The dialog's answer has to be in place before the trigger, because the trigger returns only
    // after the dialog has been dealt with.
    W.actSaveAs->trigger();
    ASSERT_FALSE(Boxes.empty());
    EXPECT_EQ(Boxes.back().Text, Key("MsgOverwriteItself"));
    // An existing other file: the question first; No keeps it.
    Answer = mrNo;
    AnswerFileDialog(Other.file("old.bmp"));
    W.actSaveAs->trigger();
    EXPECT_EQ(Boxes.back().Text, Key("MsgSave"));
    EXPECT_EQ(lmrtest::ReadFileBytes(Other.file("old.bmp")), OldBytes);
    Answer = mrYes;
    // The name holds a second extension in the middle. It must come through unchanged, with
    // nothing cut off or added.
    AnswerFileDialog(Other.file("new.png.bmp"));
    W.actSaveAs->trigger();
    EXPECT_EQ(M.sFilename, Other.file("new.png.bmp"));
    // Save As moves the main window to the new folder: the list holds old.bmp and new.png.bmp, and
    // the selected entry is the file just written.
    EXPECT_EQ(M.iefmvMain->ImageCount(), 2);
    EXPECT_EQ(M.iefmvMain->ImageFileName(M.iSelected), Other.file("new.png.bmp"));
    EXPECT_EQ(W.sImageCount, "2");
    EXPECT_FALSE(W.slblChanged->isVisibleTo(&W));
  });
  EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%wx%h", Other.file("new.png.bmp")}).out, "40x20");
}

TEST_F(TImageWinTest, SaveOfAMultiPageFileGoesToSaveAsAndAFailedSaveKeepsFileAndMarkers) {
  TfMainLMR& M = StartWith({});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "40x30", "xc:red", "xc:blue", "-compress", "none", File("m.tif")});
  // The colours run from top to bottom, so a vertical flip changes the picture. If the failing
  // save wrote it after all, the byte comparison at the end would notice.
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "8x8", "gradient:red-blue", "-type", "TrueColor", "BMP3:" + File("r.bmp")});
  const auto Tiff = lmrtest::ReadFileBytes(File("m.tif"));
  M.iMode = 4;
  M.sFilename = File("m.tif");
  M.Load2();
  // The folder also holds r.bmp, so the index is looked up by name after the load instead of being
  // assumed.
  M.iSelected = M.iefmvMain->ImageIndexOf(File("m.tif"));
  M.iefmvMain->SetSelectedImage(M.iSelected);
  InWindow([&](TfImage& W) {
    W.actFlipVert->trigger();
    AnswerFileDialog("");  // Save As is offered, and cancelled
    W.actSave->trigger();
    EXPECT_EQ(lmrtest::ReadFileBytes(File("m.tif")), Tiff);
    EXPECT_TRUE(W.slblChanged->isVisibleTo(&W));
  });
  // A writer that fails (it finds no image to write): the file stays as it
  // was, the failure is shown and the markers stay.
  M.sFilename = File("r.bmp");
  M.iefmvMain->RefreshFileList();
  M.Load2();
  ASSERT_GE(M.iSelected, 0);
  const auto Red = lmrtest::ReadFileBytes(File("r.bmp"));
  InWindow([&](TfImage& W) {
    ASSERT_EQ(M.sFilename, File("r.bmp"));
    W.actFlipVert->trigger();
    // The bitmap is taken away after the edit has enabled Save, so the save starts as usual and
    // fails only when it has nothing to write.
    W.ievMain->IEBitmap().FreeImage();
    const size_t Before = Boxes.size();
    W.actSave->trigger();
    ASSERT_EQ(Boxes.size(), Before + 1);
    EXPECT_EQ(Boxes.back().DlgType, mtError);
    EXPECT_TRUE(W.slblChanged->isVisibleTo(&W));
  });
  EXPECT_EQ(lmrtest::ReadFileBytes(File("r.bmp")), Red);
}

TEST_F(TImageWinTest, DeleteShowsTheItemAtThatIndexOrTheLastAndBlanksAnEmptyList) {
  // Each picture has its own width, 10, 11 or 12, so the width of the bitmap tells which file is
  // really shown.
  TfMainLMR& M = StartWith({{10, 10}, {11, 11}, {12, 12}}, 1);
  InWindow([&](TfImage& W) {
    Answer = mrNo;
    W.actDelete->trigger();
    EXPECT_TRUE(fs::exists(File("b.bmp")));
    Answer = mrYes;
    W.actDelete->trigger();  // the middle one
    EXPECT_FALSE(fs::exists(File("b.bmp")));
    // With b.bmp gone, index 1 belongs to c.bmp, so the window moves on without changing the
    // index.
    EXPECT_EQ(M.sFilename, File("c.bmp"));
    EXPECT_EQ(W.sImageCount, "2");
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 12);
    W.actDelete->trigger();  // the last one: the one before follows
    // Deleting index 1 of two leaves that index past the end, so the window steps back to index 0.
    EXPECT_EQ(M.sFilename, File("a.bmp"));
    EXPECT_EQ(M.iSelected, 0);
    EXPECT_EQ(Text(W.slblFileInfo).substr(Text(W.slblFileInfo).size() - 7), "1 / 1 )");
    W.actDelete->trigger();  // the only one
    EXPECT_FALSE(fs::exists(File("a.bmp")));
    EXPECT_TRUE(W.ievMain->IsEmpty2());
    EXPECT_TRUE(M.sFilename.empty());
    EXPECT_FALSE(W.actDelete->isEnabled());
    EXPECT_TRUE(M.bSelectFirst);
  });
  EXPECT_TRUE(fs::is_empty(fImages.path()));
}

TEST_F(TImageWinTest, PasteShowsTheClipboardAndEmptiesTheListAndDropLoadsTheFile) {
  TfMainLMR& M = StartWith({{30, 20}, {31, 21}});
  // The width of 7 differs from the 30 and 31 of the files, so the checks below can tell the
  // pasted picture from a loaded one.
  QImage Img(7, 5, QImage::Format_RGB888);
  Img.fill(QColor(0, 0, 255));
  InWindow([&](TfImage& W) {
    QApplication::clipboard()->setImage(Img);
    W.actPaste->trigger();
    EXPECT_TRUE(M.sFilename.empty());
    // A pasted picture has no file behind it, so the list is emptied and the actions that need a
    // listed file go off.
    EXPECT_EQ(M.iefmvMain->ImageCount(), 0);
    EXPECT_FALSE(W.actNext->isEnabled());
    EXPECT_FALSE(W.actDelete->isEnabled());
    EXPECT_EQ(Text(W.slblFileInfo), Key("MsgClipboard"));
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 7);
    EXPECT_EQ(W.ievMain->IEBitmap().GetPixelRGB(3, 3).b, 255);
    // The handler is called directly with the dropped path. It has to bring back a file name and
    // the file actions after the paste cleared them.
    W.IEFileDragDrop2FileDrop({File("b.bmp")});
    EXPECT_EQ(M.sFilename, File("b.bmp"));
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 31);
    EXPECT_TRUE(W.actDelete->isEnabled());
    // Copy puts the shown image on the clipboard.
    W.actCopy->trigger();
    EXPECT_EQ(QApplication::clipboard()->image().size(), QSize(31, 21));
  });
}

TEST_F(TImageWinTest, PanoramaShowsTheRendererAndSwitchesOffOnNavigation) {
  // The first picture has the 2:1 shape of a full panorama; the second is there to be navigated
  // to.
  TfMainLMR& M = StartWith({{64, 32}, {10, 10}});
  InWindow([&](TfImage& W) {
    W.actPanorama->trigger();
    ASSERT_TRUE(W.bPanor);
    ASSERT_NE(W.PanoramaRenderer(), nullptr);
    // While the panorama is on, the view draws from the renderer instead of its own bitmap. The
    // bitmap is kept, as its width of 64 after switching off shows.
    EXPECT_EQ(W.ievMain->VirtualBitmapProvider(), W.PanoramaRenderer());
    EXPECT_FALSE(W.actNext->isEnabled());
    EXPECT_EQ(W.PanoramaRenderer()->m_quality, ierqHigh);
    // Dragging: pitch stays within 0..180, the heading is not limited.
    emit W.ievMain->MouseDown(Qt::LeftButton, 100, 100);
    // The signals are sent directly, so the pointer can go far outside the view: 500 to the right
    // and 5100 up. The upward part would pass the pitch limit by far and must stop at 180.
    emit W.ievMain->MouseMove2(Qt::LeftButton, 600, -5000);
    EXPECT_EQ(W.PanoramaRenderer()->m_cam_pitch, 180);
    EXPECT_EQ(W.PanoramaRenderer()->m_cam_heading, 100);
    W.actPanorama->trigger();
    EXPECT_FALSE(W.bPanor);
    EXPECT_EQ(W.ievMain->VirtualBitmapProvider(), nullptr);
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 64);
    EXPECT_TRUE(W.actNext->isEnabled());
    W.actPanorama->trigger();
    // Next is disabled during a panorama, so GoTo is called directly to check that moving to
    // another file ends it.
    W.GoTo(1);
    EXPECT_FALSE(W.bPanor);
    EXPECT_EQ(M.sFilename, File("b.bmp"));
  });
}

TEST_F(TImageWinTest, PrintToPdfGivesOnePageOfTheChosenSizeShowingTheImage) {
  TfMainLMR& M = StartWith({});
  // Left half red, right half blue.
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "100x100", "xc:red", "-size", "100x100", "xc:blue", "+append",
                                          "BMP3:" + File("a.bmp")});
  M.sFilename = File("a.bmp");
  M.Load2();
  M.iSelected = 0;
  const std::string Pdf = File("out.pdf");
  InWindow([&](TfImage& W) {
    // Printer returns a reference, so these settings also hold for the preview opened further
    // down.
    QPrinter& P = W.Printer();
    P.setOutputFormat(QPrinter::PdfFormat);
    P.setOutputFileName(QStr(Pdf));
    P.setPageSize(QPageSize(QPageSize::A5));
    P.setPageOrientation(QPageLayout::Landscape);
    P.setFullPage(true);
    W.PrintImage(P);
    // The preview offers the size choice on its toolbar.
    bool Found = false;
    // The print action does not return until the preview is closed, so the timer is started first
    // and fires inside the preview's own event loop.
    QTimer::singleShot(200, [&] {
      QWidget* D = QApplication::activeModalWidget();
      ASSERT_NE(D, nullptr);
      auto* Fit = D->findChild<QComboBox*>(QStringLiteral("scbPrintFit"));
      Found = Fit != nullptr && Fit->isVisible();
      if (Fit) {
        Fit->setCurrentIndex(1);
        // Setting the index from code does not emit activated, which Qt sends only for a choice by
        // the user, so it is emitted by hand.
        emit Fit->activated(1);
      }
      D->close();
    });
    W.actPrint->trigger();
    EXPECT_TRUE(Found);
    EXPECT_EQ(W.PrintFit, TfImage::pfDpiSize);
    W.PrintFit = TfImage::pfFitPage;
  });
  const std::string Info = lmrtest::RunToolOk("pdfinfo", {Pdf}).out;
  EXPECT_TRUE(QRegularExpression(QStringLiteral("\\nPages:\\s+1\\n")).match(QStr(Info)).hasMatch()) << Info;
  // A5 on its side is 210 x 148 mm, which is about 595 x 420 points at 72 to the inch. The pattern
  // allows a fraction on the width.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("Page size:\\s+595(\\.\\d+)? x 420 pts")).match(QStr(Info)).hasMatch())
      << Info;
  // At 20 dots per inch the page becomes about 165 x 117 pixels. With -singlefile the output is
  // named page.png, without a page number.
  lmrtest::RunToolOk("pdftoppm", {"-r", "20", "-png", "-singlefile", Pdf, File("page")});
  QImage Page(QStr(File("page.png")));
  ASSERT_FALSE(Page.isNull());
  // The 2:1 image fills the width of the 1.42:1 page, centred vertically.
  const int W = Page.width(), H = Page.height();
  auto Near = [](QColor C, QColor Want) {
    return std::abs(C.red() - Want.red()) < 40 && std::abs(C.green() - Want.green()) < 40 &&
           std::abs(C.blue() - Want.blue()) < 40;
  };
  // A quarter and three quarters of the width are the middles of the two halves, well away from
  // the blended edge between them.
  EXPECT_TRUE(Near(Page.pixelColor(W / 4, H / 2), Qt::red));
  EXPECT_TRUE(Near(Page.pixelColor(3 * W / 4, H / 2), Qt::blue));
  // At 165 pixels wide the picture is about 83 high, which leaves some 17 white rows above and
  // below on a page of 117. Rows 2 and H - 3 lie within those margins.
  EXPECT_TRUE(Near(Page.pixelColor(W / 2, 2), Qt::white));
  EXPECT_TRUE(Near(Page.pixelColor(W / 2, H - 3), Qt::white));
}

// The first image of a PDF as pdfimages lists it: its size on the page in
// inches (pixels over the resolution it is drawn at).
QSizeF PdfImageInches(const std::string& Pdf) {
  std::istringstream Lines(lmrtest::RunToolOk("pdfimages", {"-list", Pdf}).out);
  std::string Line;
  // The listing starts with a line of column names and a line of dashes, so the third line read is
  // the first image.
  for (int i = 0; i < 3 && std::getline(Lines, Line); ++i) {}
  std::istringstream F(Line);
  std::vector<std::string> C{std::istream_iterator<std::string>(F), std::istream_iterator<std::string>()};
  // Columns 3 and 4 are the pixel sizes, 12 and 13 the resolutions. A shorter line means that no
  // image was listed; the default QSizeF is -1 x -1, which fails the size checks of the caller.
  if (C.size() < 14) return {};
  // For example, 4800 pixels drawn at 1200 per inch give 4 inches.
  return QSizeF(std::stod(C[3]) / std::stod(C[12]), std::stod(C[4]) / std::stod(C[13]));
}

TEST_F(TImageWinTest, PrintedSizeFollowsTheFileInEveryViewMode) {
  TfMainLMR& M = StartWith({});
  // 4 x 2.667 inches at 1200 DPI; 4 x 5.333 inches at 480 x 240 DPI.
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "4800x3200", "gradient:red-blue", "-density", "1200", "-units",
                                          "PixelsPerInch", File("a.jpg")});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "1920x1280", "gradient:red-blue", "-density", "480x240", "-units",
                                          "PixelsPerInch", File("b.jpg")});
  M.sFilename = File("a.jpg");
  M.Load2();
  M.iSelected = 0;
  // The A5 landscape page is 8.27 x 5.83 inches; fitted pictures keep the
  // shape their resolution gives.
  struct TCase { TfImage::TPrintFit Fit; double W, H; };
  // a.jpg has the shape 3:2, so the page width limits it: 8.268 x 5.512 inches. b.jpg has unequal
  // resolutions and prints as 3:4, so the height limits it: 4.37 x 5.827. Its pixels alone would
  // suggest 3:2.
  const TCase Cases[2][2] = {{{TfImage::pfDpiSize, 4.0, 8.0 / 3}, {TfImage::pfFitPage, 8.268, 8.268 * 2 / 3}},
                             {{TfImage::pfDpiSize, 4.0, 16.0 / 3}, {TfImage::pfFitPage, 5.827 * 3 / 4, 5.827}}};
  const std::string Pdf = File("out.pdf");
  // The modes load different numbers of pixels, for a.jpg 2400 x 1600 in mode 2 and 600 x 400 in
  // mode 3, yet the inches on paper must be the same in each.
  for (int Mode : {1, 2, 3, 4}) {
    M.iMode = Mode;
    // The round before ended on b.jpg, so both the index and the list selection go back to a.jpg.
    M.iSelected = 0;
    M.iefmvMain->SetSelectedImage(0);
    InWindow([&](TfImage& W) {
      // Inside this loop File is the number and hides the fixture's File(), so the path in Pdf has
      // to be built beforehand.
      for (int File = 0; File < 2; ++File) {
        if (File == 1) W.actNext->trigger();
        for (const TCase& C : Cases[File]) {
          QPrinter& P = W.Printer();
          P.setOutputFormat(QPrinter::PdfFormat);
          P.setOutputFileName(QStr(Pdf));
          P.setPageSize(QPageSize(QPageSize::A5));
          P.setPageOrientation(QPageLayout::Landscape);
          P.setFullPage(true);
          W.PrintFit = C.Fit;
          W.PrintImage(P);
          const QSizeF In = PdfImageInches(Pdf);
          // pdfimages gives whole pixels per inch: a small load in mode 3 is
          // measured to a few percent.
          EXPECT_NEAR(In.width(), C.W, C.W * 0.03) << "mode " << Mode << ", file " << File << ", fit " << C.Fit;
          // In mode 3 b.jpg is 160 rows high. Fitted to 5.827 inches that is 27.46 pixels per
          // inch, listed as 27, which reads back as 5.93 inches: 1.7 percent off and within the 3
          // allowed.
          EXPECT_NEAR(In.height(), C.H, C.H * 0.03) << "mode " << Mode << ", file " << File << ", fit " << C.Fit;
        }
      }
      W.PrintFit = TfImage::pfFitPage;
    });
  }
}

TEST_F(TImageWinTest, ViewButtonsFollowThePositionAndShiftJumpsToTheEnds) {
  TfMainLMR& M = StartWith({{10, 10}, {11, 11}, {12, 12}}, 0, "[GENERAL]\nShowToolBar=1\nShowButtons=1\n");
  InWindow([&](TfImage& W) {
    EXPECT_TRUE(W.actShowButtons->isChecked());
    EXPECT_FALSE(W.ievMain->ButtonShown(iebtPrevious));
    EXPECT_TRUE(W.ievMain->ButtonShown(iebtNext));
    // The second argument stands for Shift: with true the click goes from index 0 straight to 2,
    // with false, as further down, it goes back one step to 1.
    emit W.ievMain->ButtonClick(iebtNext, true);
    EXPECT_EQ(M.iSelected, 2);
    EXPECT_TRUE(W.ievMain->ButtonShown(iebtPrevious));
    ASSERT_TRUE(W.ievMain->OnButtonState);
    EXPECT_FALSE(W.ievMain->OnButtonState(iebtNext));
    emit W.ievMain->ButtonClick(iebtPrevious, false);
    EXPECT_EQ(M.iSelected, 1);
    // One click on the box has to reach three places: the action, the buttons in the view and the
    // setting kept by the main window.
    W.sckbShowButtons->click();
    EXPECT_FALSE(W.actShowButtons->isChecked());
    EXPECT_EQ(W.ievMain->ShowButtons(), 0u);
    EXPECT_FALSE(M.bShowButtons);
  });
}

TEST_F(TImageWinTest, ModeOneDecodesForTheViewAndFitsTheImage) {
  TfMainLMR& M = StartWith({{2400, 1800}});
  M.iMode = 1;
  InWindow([&](TfImage& W) {
    TIOParams& P = W.ievMain->IOParams();
    EXPECT_EQ(P.JPEG_Scale, ioJPEG_AUTOCALC);
    EXPECT_TRUE(W.ievMain->AutoShrink);
    // Larger than the view: fitted.
    ASSERT_LT(W.ievMain->height(), 1800);
    ASSERT_LT(W.ievMain->width(), 2400);
    // Zoom is in percent, so a width over 2400 times 100 is the width over 24. A view of 1200 x
    // 600 would give 50 and 33.3, and the smaller value makes the whole picture fit.
    EXPECT_NEAR(W.ievMain->Zoom(), std::min(W.ievMain->width() / 24.0, W.ievMain->height() / 18.0), 0.01);
    EXPECT_EQ(P.OriginalWidth, 2400);
    EXPECT_EQ(W.iOldHeight, P.Height());
  });
}

// The view shows the failure (no page) and the line names the engine.
TEST_F(TImageWinTest, PdfModeWithoutThePdfEngineShowsTheFailureWithoutButtons) {
  TfMainLMR& M = StartWith({{10, 10}}, 0, "[GENERAL]\nShowToolBar=1\nShowButtons=1\nMode=4\n");
  lmrtest::WriteFileBytes(File("doc.pdf"), std::string("%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n"));
  M.scbDisplay->setCurrentIndex(2);
  M.scbDisplayChange();
  M.sFilename = File("doc.pdf");
  M.iefmvMain->RefreshFileList();
  M.Load2();
  // The folder also holds a.bmp from StartWith, so a count of 1 shows that this display choice
  // lists only doc.pdf.
  ASSERT_EQ(M.iefmvMain->ImageCount(), 1);
  InWindow([&](TfImage& W) {
    EXPECT_TRUE(W.ievMain->PdfViewerActive);
    EXPECT_FALSE(W.ievMain->PdfShowing());
    // The settings ask for the buttons with ShowButtons=1, so their being off here is the effect
    // of the PDF mode.
    EXPECT_FALSE(W.sckbShowButtons->isEnabled());
    EXPECT_FALSE(W.sckbShowButtons->isChecked());
    EXPECT_EQ(W.ievMain->ShowButtons(), 0u);
    EXPECT_FALSE(W.actRotateLeft->isEnabled());
    EXPECT_TRUE(W.actCopy->isEnabled());
    EXPECT_EQ(Text(W.slblFileInfo)
                  .rfind("doc.pdf: " + Key("MsgLoadFailed") + " (PDF: A required library file (libdudav64.so)", 0),
              0u)
        << Text(W.slblFileInfo);
  });
  // The setting stays off after the window closed.
  EXPECT_FALSE(M.bShowButtons);
}

TEST_F(TImageWinTest, DoubleClickOnAnEmptyPreviewLeavesTheClipboardAlone) {
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\n");
  Start();
  Show();
  QApplication::clipboard()->setText(QStringLiteral("keep me"));
  // The case depends on an empty preview, so the test ends here if something is already shown.
  ASSERT_TRUE(Main->ievPreview->IsEmpty2());
  InWindow([&](TfImage& W) {
    // Nothing to show: the window took the clipboard, which holds no image.
    EXPECT_TRUE(W.ievMain->IsEmpty2());
    EXPECT_EQ(Text(W.slblFileInfo), Key("MsgClipboard"));
  });
  // Checked after the window has closed, so neither opening it nor closing it may replace the
  // text.
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("keep me"));
}
