// The image window driven by keys, the wheel and clicks as a user drives it:
// keypad and plain zoom keys, Ctrl+wheel, the focus after a mode choice,
// unsaved edits and filled-in PDF forms asked about before they would go,
// and the lossless JPEG commands against jpegtran.
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QWheelEvent>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "codecs/pdf/iepdf.h"
#include "derorirfoldermview.h"
#include "derorirmview.h"
#include "derorirview.h"
#include "fImage.h"
#include "imagewin_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string Text(const QLabel* L) { return StdStr(L->text()); }

// A key as the user types it: to the widget that has the focus.
void Type(Qt::Key Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) {
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  QTest::keyClick(QApplication::focusWidget(), Key, Modifiers);
}

void CtrlWheel(QWidget* W, int Delta) {
  const QPointF At(W->width() / 2.0, W->height() / 2.0);
  QWheelEvent E(At, W->mapToGlobal(At), QPoint(), QPoint(0, Delta), Qt::NoButton, Qt::ControlModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(W, &E);
}

// Opens the mode list with a click and clicks the item of Mode in it (the
// list takes no release in the first double-click interval after opening).
void ChooseModeWithTheMouse(TfImage& W, int Mode) {
  QTest::mouseClick(W.scbMode, Qt::LeftButton);
  QAbstractItemView* List = W.scbMode->view();
  ASSERT_TRUE(List->isVisible());
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  const QPoint Item = List->visualRect(List->model()->index(Mode - 1, 0)).center();
  QTest::mouseMove(List->viewport(), Item);
  QTest::mouseClick(List->viewport(), Qt::LeftButton, {}, Item);
}

// Mean absolute difference per sample of two pictures of the same size.
double MeanDiff(const QImage& A, const QImage& B) {
  const QImage X = A.convertToFormat(QImage::Format_RGB888), Y = B.convertToFormat(QImage::Format_RGB888);
  if (X.size() != Y.size()) return 1e9;
  double Sum = 0;
  for (int y = 0; y < X.height(); ++y)
    for (int i = 0; i < X.width() * 3; ++i) Sum += std::abs(X.constScanLine(y)[i] - Y.constScanLine(y)[i]);
  return Sum / (X.width() * X.height() * 3.0);
}

QImage Decoded(const std::string& File, const std::string& Png) {
  lmrtest::RunToolOk("/usr/bin/convert", {File, Png});
  return QImage(QStr(Png));
}

ino_t Inode(const std::string& File) {
  struct stat St {};
  return stat(File.c_str(), &St) == 0 ? St.st_ino : 0;
}

}  // namespace

class TImageWinKeysTest : public TImageWinTest {
protected:
  // A JPEG of the given size in the image folder, as the only item.
  TfMainLMR& StartWithJpeg(const char* Size, const std::string& Name = "p.jpg") {
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\n");
    lmrtest::RunToolOk("/usr/bin/convert", {"-size", Size, "plasma:", "-seed", "3", "-quality", "92", File(Name)});
    Start();
    Show();
    Main->sFilename = File(Name);
    Main->Load2();
    Main->iSelected = Main->iefmvMain->ImageIndexOf(File(Name));
    Main->iefmvMain->SetSelectedImage(Main->iSelected);
    return *Main;
  }
};

TEST_F(TImageWinKeysTest, KeypadAndPlainKeysAndCtrlWheelZoomWhereTheModeAllowsIt) {
  TfMainLMR& M = StartWith({{50, 40}, {30, 30}});
  M.iMode = 4;
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    W.ievMain->setFocus();
    const std::string Prefix = Key("MsgZoom") + " ";
    struct TCase {
      Qt::Key Key;
      Qt::KeyboardModifiers Modifiers;
      double Zoom;
    };
    const TCase Cases[] = {{Qt::Key_Plus, Qt::KeypadModifier, 105},
                           {Qt::Key_Plus, Qt::NoModifier, 110},
                           {Qt::Key_Minus, Qt::KeypadModifier, 105},
                           {Qt::Key_Minus, Qt::NoModifier, 100},
                           {Qt::Key_Minus, Qt::NoModifier, 95}};
    for (const TCase& C : Cases) {
      Type(C.Key, C.Modifiers);
      EXPECT_DOUBLE_EQ(W.ievMain->Zoom(), C.Zoom) << C.Key << " " << C.Modifiers;
    }
    EXPECT_EQ(Text(W.slblZoom), Prefix + "95.0 %");
    // The wheel with Ctrl: a step per notch, finer wheels add up.
    CtrlWheel(W.ievMain, 240);
    EXPECT_DOUBLE_EQ(W.ievMain->Zoom(), 105);
    CtrlWheel(W.ievMain, -60);
    EXPECT_DOUBLE_EQ(W.ievMain->Zoom(), 105);
    CtrlWheel(W.ievMain, -60);
    EXPECT_DOUBLE_EQ(W.ievMain->Zoom(), 100);
    EXPECT_EQ(Text(W.slblZoom), Prefix + "100.0 %");
    // Ctrl+keypad 0 keeps the shown file in mind.
    Type(Qt::Key_0, Qt::ControlModifier | Qt::KeypadModifier);
    ASSERT_EQ(W.iemvMind->ImageCount(), 1);
    EXPECT_EQ(W.iemvMind->GetImageFileName(0), File("a.bmp"));
    // A fitting mode has no zoom: the keys and the wheel leave the picture
    // fitted and the label shows no stale figure.
    ChooseModeWithTheMouse(W, 1);
    EXPECT_EQ(M.iMode, 1);
    EXPECT_EQ(Text(W.slblZoom), "");
    const double Fitted = W.ievMain->Zoom();
    Type(Qt::Key_Plus, Qt::KeypadModifier);
    CtrlWheel(W.ievMain, 120);
    EXPECT_DOUBLE_EQ(W.ievMain->Zoom(), Fitted);
  });
}

TEST_F(TImageWinKeysTest, ThePictureHasTheKeysAfterAModeChoiceAndAfterAClick) {
  TfMainLMR& M = StartWith({{50, 40}, {30, 30}, {20, 20}});
  M.iMode = 4;
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    ChooseModeWithTheMouse(W, 2);
    EXPECT_EQ(M.iMode, 2);
    EXPECT_EQ(QApplication::focusWidget(), W.ievMain);
    Type(Qt::Key_Right);
    EXPECT_EQ(M.iSelected, 1);
    // Space steps nothing and opens no list.
    Type(Qt::Key_Space);
    EXPECT_FALSE(W.scbMode->view()->isVisible());
    // With the focus in the list, a click on the picture gives it the keys.
    W.scbMode->setFocus();
    QTest::mouseClick(W.ievMain, Qt::LeftButton, {}, W.ievMain->rect().center());
    EXPECT_EQ(QApplication::focusWidget(), W.ievMain);
    Type(Qt::Key_Right);
    EXPECT_EQ(M.iSelected, 2);
  });
}

// A rotation in the fitting modes is saved from the file's full picture; it
// is never dropped without a question, and Cancel keeps it.
TEST_F(TImageWinKeysTest, AnEditIsAskedAboutBeforeAStepAModeChangeOrClosingAndSavedAtFullSize) {
  TfMainLMR& M = StartWithJpeg("240x160");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "30x30", "xc:green", File("q.bmp")});
  M.iefmvMain->RefreshFileList();
  M.iSelected = M.iefmvMain->ImageIndexOf(File("p.jpg"));
  M.iefmvMain->SetSelectedImage(M.iSelected);
  const auto Original = lmrtest::ReadFileBytes(File("p.jpg"));
  // Three quarter turns clockwise in all.
  const QImage Expected = Decoded(File("p.jpg"), File("ref.png")).transformed(QTransform().rotate(270));
  M.iMode = 2;  // half size
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    ASSERT_EQ(W.ievMain->IEBitmap().Width(), 120);
    W.ievMain->setFocus();
    Type(Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 80);
    EXPECT_TRUE(W.actSave->isEnabled());
    EXPECT_TRUE(W.actSaveAs->isEnabled());
    const std::string Question = Key("MsgUnsavedChanges");
    struct TCase {
      const char* What;
      std::function<void()> Do;
    };
    const TCase Leaving[] = {{"step", [] { Type(Qt::Key_Right); }},
                             {"mode", [&] { ChooseModeWithTheMouse(W, 4); }},
                             {"close", [&] { W.close(); }}};
    for (const TCase& C : Leaving) {
      Boxes.clear();
      Answer = mrCancel;
      C.Do();
      ASSERT_EQ(Boxes.size(), 1u) << C.What;
      EXPECT_EQ(Boxes[0].Text, Question) << C.What;
      EXPECT_TRUE(W.isVisible()) << C.What;
      EXPECT_EQ(M.iMode, 2) << C.What;
      EXPECT_EQ(M.sFilename, File("p.jpg")) << C.What;
      EXPECT_EQ(W.scbMode->currentIndex(), 1) << C.What;
      EXPECT_EQ(W.ievMain->IEBitmap().Width(), 80) << C.What;
      W.ievMain->setFocus();
    }
    EXPECT_EQ(lmrtest::ReadFileBytes(File("p.jpg")), Original);
    // Yes saves before the step: the file's full picture, turned. A save
    // that takes more than a moment shows its progress box; when the box
    // closes, a window manager gives the window the keys again, which the
    // offscreen platform does not: the test does it, as after every save.
    Answer = mrYes;
    Type(Qt::Key_Right);
    QApplication::setActiveWindow(&W);
    EXPECT_EQ(M.sFilename, File("q.bmp"));
    EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%wx%h", File("p.jpg")}).out, "160x240");
    // Nothing left unsaved: the next step asks nothing.
    Boxes.clear();
    Type(Qt::Key_Left);
    EXPECT_TRUE(Boxes.empty());
    // No drops the edit.
    Type(Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    Answer = mrNo;
    Type(Qt::Key_Right);
    EXPECT_EQ(M.sFilename, File("q.bmp"));
    // Two saves in a row: the second starts from the file the first wrote,
    // so each turn is in the file once.
    Type(Qt::Key_Left);
    for (int i = 0; i < 2; ++i) {
      Type(Qt::Key_R, Qt::ControlModifier);
      Type(Qt::Key_S, Qt::ControlModifier);
      QApplication::setActiveWindow(&W);
      EXPECT_FALSE(W.slblChanged->isVisibleTo(&W));
      EXPECT_FALSE(W.actUndo->isEnabled());
    }
  });
  const QImage Saved = Decoded(File("p.jpg"), File("saved.png"));
  EXPECT_EQ(Saved.size(), QSize(160, 240));
  EXPECT_LT(MeanDiff(Saved, Expected), 8.0);
}

// A file that cannot be read shows the failure picture; turning that picture
// and saving never writes it over the file: Save asks for a new name.
TEST_F(TImageWinKeysTest, AnEditOfTheFailurePictureIsNeverSavedOverTheFile) {
  TfMainLMR& M = StartWithJpeg("40x30");
  std::string Broken = "\xFF\xD8\xFF\xE0 this is not the rest of a JPEG file";
  Broken.resize(600, '\x5A');
  lmrtest::WriteFileBytes(File("p.jpg"), Broken);
  const auto Original = lmrtest::ReadFileBytes(File("p.jpg"));
  M.iMode = 4;
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    W.ievMain->setFocus();
    Type(Qt::Key_R, Qt::ControlModifier);
    int Dialogs = 0;
    QString Offered;
    WhenModal<QFileDialog>([&](QFileDialog& D) {
      ++Dialogs;
      Offered = D.selectedFiles().value(0);
      QMetaObject::invokeMethod(&D, "reject");
    });
    Type(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(Dialogs, 1);
    EXPECT_NE(StdStr(Offered), File("p.jpg"));
    EXPECT_EQ(lmrtest::ReadFileBytes(File("p.jpg")), Original);
    Answer = mrNo;
  });
  EXPECT_EQ(lmrtest::ReadFileBytes(File("p.jpg")), Original);
}

TEST_F(TImageWinKeysTest, LosslessCommandsReplaceTheFileAsJpegtranDoesAndTheViewFollows) {
  struct TCase {
    QAction* TfImage::*Action;
    std::vector<std::string> Tool;
    bool Turned;
  };
  const TCase Cases[] = {{&TfImage::actJLLRotateLeft, {"-rotate", "270"}, true},
                         {&TfImage::actJLLRotateRight, {"-rotate", "90"}, true},
                         {&TfImage::actJLLFlipHoriz, {"-flip", "horizontal"}, false},
                         {&TfImage::actJLLFlipVert, {"-flip", "vertical"}, false}};
  TfMainLMR& M = StartWithJpeg("45x70");
  M.iMode = 4;
  for (const TCase& C : Cases) {
    lmrtest::RunToolOk("/usr/bin/convert", {"-size", "45x70", "plasma:", "-seed", "5", "-quality", "92",
                                             File("p.jpg")});
    std::vector<std::string> Args = C.Tool;
    Args.insert(Args.end(), {"-trim", "-copy", "none", "-outfile", File("ref.jpg"), File("p.jpg")});
    lmrtest::RunToolOk("jpegtran", Args);
    const QSize Size = QImage(QStr(File("ref.jpg"))).size();
    ASSERT_FALSE(Size.isEmpty());
    const ino_t Before = Inode(File("p.jpg"));
    InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
      QAction* A = W.*C.Action;
      ASSERT_TRUE(A->isEnabled()) << StdStr(A->objectName());
      Boxes.clear();
      A->trigger();
      EXPECT_TRUE(Boxes.empty()) << StdStr(A->objectName());
      // The window shows the changed file, and the list's thumbnail follows.
      EXPECT_EQ(W.ievMain->IEBitmap().Width(), Size.width());
      EXPECT_EQ(W.ievMain->IEBitmap().Height(), Size.height());
      ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(5000));
      const QImage Thumb = M.iefmvMain->ImageThumbnail(M.iSelected);
      EXPECT_EQ(Thumb.width() > Thumb.height(), C.Turned) << Thumb.width() << "x" << Thumb.height();
    });
    EXPECT_NE(Inode(File("p.jpg")), Before);  // a new file renamed over the old one
    EXPECT_EQ(lmrtest::RunToolOk("djpeg", {"-ppm", File("p.jpg")}).out,
              lmrtest::RunToolOk("djpeg", {"-ppm", File("ref.jpg")}).out);
  }
  // A file that is not a JPEG: the error names the command, the file stays.
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "20x10", "xc:red", "BMP3:" + File("p.jpg")});
  const auto Bmp = lmrtest::ReadFileBytes(File("p.jpg"));
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    Boxes.clear();
    W.actJLLRotateRight->trigger();
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text.rfind("Function: TfImage.actJLLRotateRightExecute\r\n" + Key("MsgJLLErrorRotate"), 0),
              0u)
        << Boxes[0].Text;
  });
  EXPECT_EQ(lmrtest::ReadFileBytes(File("p.jpg")), Bmp);
  // A JPEG cut short loads (grey where it ends) but is not turned: the
  // turn would write the grey as picture for good. The box says why.
  const auto Cut = lmrtest::ReadFileBytes(lmrtest::FixturePath("lossless/jpeg-cut-at-600-of-1182.jpg"));
  lmrtest::WriteFileBytes(File("p.jpg"), Cut);
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    Boxes.clear();
    W.actJLLFlipHoriz->trigger();
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_NE(Boxes[0].Text.find("the file is damaged"), std::string::npos) << Boxes[0].Text;
  });
  EXPECT_EQ(lmrtest::ReadFileBytes(File("p.jpg")), Cut);
}

// Typed-in form fields live only in the viewer's document: a mode change,
// which loads the document again, asks first, and Yes keeps them in the
// document's own file.
TEST_F(TImageWinKeysTest, AFilledInPdfFormIsAskedAboutBeforeAModeChangeAndKeptInItsFile) {
  std::vector<uint8_t> Form;
  TfMainLMR& M = StartWithForm(LMR_BUILT_PROGRAM_DIR, 4, 12, [&] { Form = lmrtest::ReadFileBytes(File("form.pdf")); });
  ASSERT_EQ(M.iSelected, 0);
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    ASSERT_TRUE(W.ievMain->PdfShowing()) << Text(W.slblFileInfo);
    EXPECT_TRUE(W.actSaveAs->isEnabled());
    // The middle of the field, from page points (origin bottom left).
    const QRectF Page = W.ievMain->ImageRect();
    const double K = Page.width() / 300;
    const QPoint Field((int)(Page.left() + 150 * K), (int)(Page.top() + (200 - 100) * K));
    QTest::mouseClick(W.ievMain, Qt::LeftButton, {}, Field);
    QTest::keyClicks(W.ievMain, QStringLiteral("Mia"));
    Answer = mrCancel;
    Boxes.clear();
    ChooseModeWithTheMouse(W, 1);
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text, Key("MsgUnsavedChanges"));
    EXPECT_EQ(M.iMode, 4);
    EXPECT_EQ(W.scbMode->currentIndex(), 3);
    EXPECT_TRUE(W.ievMain->PdfViewer()->Modified());
    // Yes: the document is written with its fields, then the mode changes.
    Answer = mrYes;
    ChooseModeWithTheMouse(W, 1);
    EXPECT_EQ(M.iMode, 1);
    EXPECT_EQ(M.sFilename, File("form.pdf"));
  });
  const std::string Json = lmrtest::RunToolOk("qpdf", {"--json", "--json-key=acroform", File("form.pdf")}).out;
  EXPECT_TRUE(Json.find("\"value\": \"u:Mia\"") != std::string::npos ||
              Json.find("\"value\": \"Mia\"") != std::string::npos)
      << Json;
  EXPECT_NE(lmrtest::ReadFileBytes(File("form.pdf")), Form);
}
