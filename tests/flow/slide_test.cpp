// The image flow dialog, offscreen, driven by keys and clicks on its widgets.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <cstdlib>
#include <filesystem>

#include "derorirview.h"
#include "fSlide.h"
#include "ieflow.h"
#include "ieimagelist.h"
#include "mainwin_fixture.h"
#include "uicontrols.h"

namespace {

class TSlideTest : public TMainWinTest {
protected:
  // A folder of Count images 64 x 48, the first red, then green, then blue.
  std::string ImageFolder(int Count) {
    auto& Dir = fFolders.emplace_back(std::make_unique<lmrtest::TempDir>());
    const char* Colors[] = {"red", "lime", "blue"};
    for (int i = 0; i < Count; ++i)
      lmrtest::RunToolOk("/usr/bin/convert",
                         {"-size", "64x48", std::string("xc:") + Colors[i % 3], Dir->file("p" + std::to_string(i) + ".png")});
    return Dir->path();
  }
  TfMainLMR& StartIn(const std::string& Folder, const std::string& Ini = kInstalledIni) {
    WriteIni(Ini);
    InstallCodecLibrary();
    TfMainLMR& M = Start();
    M.sFolderPath = Folder;
    return M;
  }
  // Shows the dialog and waits for its images.
  static void Open(TfSlide& D) {
    D.show();
    D.m_images->WaitForLoads();
    QTest::qWait(30);
  }
  // A click at P, else on the widget's centre (a check box: its box).
  static void Click(QWidget* W, QPoint P = {}) {
    if (P.isNull()) P = qobject_cast<QCheckBox*>(W) ? QPoint(8, W->height() / 2) : W->rect().center();
    QTest::mouseClick(W, Qt::LeftButton, {}, P);
  }
  static bool AnyColour(const TIEBitmap& B, TRGB Wanted) {
    for (int y = 0; y < B.Height(); y += 2)
      for (int x = 0; x < B.Width(); x += 2)
        if (B.GetPixelRGB(x, y) == Wanted) return true;
    return false;
  }
  static bool AllBlack(const TIEBitmap& B) {
    for (int y = 0; y < B.Height(); ++y)
      for (int x = 0; x < B.Width(); ++x)
        if (B.GetPixelRGB(x, y) != TRGB{0, 0, 0}) return false;
    return true;
  }
  static QPoint Centre(const TfSlide& D, int Index) {
    for (const TIEAnimationItem& I : D.m_animation->Items())
      if (I.Index == Index) return QPolygonF({I.Quad[0], I.Quad[1], I.Quad[2], I.Quad[3]}).boundingRect().center().toPoint();
    ADD_FAILURE() << "image " << Index << " is not shown";
    return {};
  }

private:
  std::vector<std::unique_ptr<lmrtest::TempDir>> fFolders;
};

TEST_F(TSlideTest, OpensBlackDrawsAfterStartAndStepsWithKeysAndClicks) {
  TfMainLMR& M = StartIn(ImageFolder(3));
  EXPECT_TRUE(M.actSlideShow->isEnabled());
  TfSlide D(M);
  Open(D);
  EXPECT_EQ(D.sedtSlidePath->text().toStdString(), M.sFolderPath);
  EXPECT_EQ(D.m_images->ImageCount(), 3);
  EXPECT_EQ(D.m_animation->ImageCount(), 3);
  EXPECT_FALSE(D.Timer1.isActive());
  const TIEBitmap& B = D.ievSlide->IEBitmap();
  EXPECT_EQ(B.Width(), D.ievSlide->width());
  EXPECT_TRUE(AllBlack(B));

  // Duration 0 typed in, then Start: the first image, red, is drawn.
  QTest::keyClick(D.sspnedtAnimDuration, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(D.sspnedtAnimDuration, "0");
  EXPECT_EQ(D.m_animation->AnimationDuration(), 800);  // applied at Start
  Click(D.sbtnStart);
  EXPECT_TRUE(D.Timer1.isActive());
  EXPECT_EQ(D.m_animation->AnimationDuration(), 0);
  D.m_images->WaitForLoads();
  QTest::qWait(40);
  EXPECT_TRUE(AnyColour(B, TRGB{0, 0, 255}));

  const struct {
    Qt::Key Key;
    int Current;
  } Keys[] = {{Qt::Key_Right, 1}, {Qt::Key_Down, 2}, {Qt::Key_Right, 2},  // no wrap at the end
              {Qt::Key_Left, 1},  {Qt::Key_Up, 0},   {Qt::Key_Left, 0}};  // nor at the start
  for (const auto& K : Keys) {
    QTest::keyClick(D.ievSlide, K.Key);
    EXPECT_EQ(D.m_animation->CurrentImage(), K.Current) << K.Key;
  }
  QTest::qWait(40);
  EXPECT_TRUE(AnyColour(B, TRGB{0, 255, 0}));  // the green image beside the red

  // A click on an image makes it current; the scroll bar moves by clicks and
  // drags.
  Click(D.ievSlide, Centre(D, 2));
  EXPECT_EQ(D.m_animation->CurrentImage(), 2);
  const QRectF Bar = D.m_animation->ScrollbarRect();
  const int BarY = int(Bar.center().y());
  Click(D.ievSlide, QPoint(int(Bar.left()) + 2, BarY));
  EXPECT_EQ(D.m_animation->CurrentImage(), 0);
  const QPoint Slider = D.m_animation->ScrollbarSliderRect().center().toPoint();
  QTest::mouseMove(D.ievSlide, Slider);
  EXPECT_EQ(D.ievSlide->cursor().shape(), Qt::PointingHandCursor);
  QTest::mousePress(D.ievSlide, Qt::LeftButton, {}, Slider);
  EXPECT_TRUE(D.m_draggingSlider);
  QTest::mouseMove(D.ievSlide, QPoint(int(Bar.right()) - 1, BarY));
  QTest::mouseRelease(D.ievSlide, Qt::LeftButton, {}, QPoint(int(Bar.right()) - 1, BarY));
  EXPECT_FALSE(D.m_draggingSlider);
  EXPECT_EQ(D.m_animation->CurrentImage(), 2);

  QTest::keyClick(&D, Qt::Key_Escape);
  EXPECT_FALSE(D.isVisible());
}

TEST_F(TSlideTest, KindSwitchAndCommonSettingsFreezeUntilStart) {
  TfMainLMR& M = StartIn(ImageFolder(3));
  TfSlide D(M);
  Open(D);
  Click(D.sbtnStart);
  ASSERT_TRUE(D.Timer1.isActive());
  EXPECT_TRUE(D.sgbHoriz->isEnabled());
  EXPECT_FALSE(D.sgbZirk->isEnabled());
  Click(D.sSlider1);
  EXPECT_FALSE(D.sSlider1->isChecked());
  EXPECT_FALSE(D.sgbHoriz->isEnabled());
  EXPECT_TRUE(D.sgbZirk->isEnabled());
  EXPECT_FALSE(D.Timer1.isActive());
  EXPECT_NE(dynamic_cast<TIEHorizontalFlow*>(D.m_animation.get()), nullptr);
  Click(D.sbtnStart);
  EXPECT_TRUE(D.Timer1.isActive());
  EXPECT_NE(dynamic_cast<TIECircularFlow*>(D.m_animation.get()), nullptr);

  // The scroll bar box freezes the flow; after Start the bar is gone and
  // moves over where it was leave the cursor alone.
  const QPoint Slider = D.m_animation->ScrollbarSliderRect().center().toPoint();
  Click(D.sckbShowScrollbar);
  EXPECT_FALSE(D.Timer1.isActive());
  Click(D.sbtnStart);
  EXPECT_TRUE(D.m_animation->ScrollbarRect().isEmpty());
  D.ievSlide->setCursor(Qt::ArrowCursor);
  QTest::mouseMove(D.ievSlide, Slider);
  EXPECT_EQ(D.ievSlide->cursor().shape(), Qt::ArrowCursor);

  // Common spin edits freeze too; the colour box applies at once.
  QTest::keyClick(D.sspnedtDepth, Qt::Key_Up);
  EXPECT_FALSE(D.Timer1.isActive());
  for (int i = 0; i < 4; ++i) QTest::keyClick(D.sColorBox1, Qt::Key_Down);
  EXPECT_EQ(D.m_animation->FontColor, QColor(Qt::red));
  EXPECT_TRUE(D.m_animation->NeedRedraw());
}

TEST_F(TSlideTest, GermanTextsAndTheFolderChooser) {
  const std::string Three = ImageFolder(3), One = ImageFolder(1);
  TfMainLMR& M = StartIn(Three, std::string(kInstalledIni) + "[GENERAL]\nLanguage=de\n");
  TfSlide D(M);
  EXPECT_EQ(D.windowTitle().toStdString(), "MORVA Lumora - Bildfluss");
  EXPECT_EQ(D.sgbZirk->title().toStdString(), "Kreis");
  EXPECT_EQ(D.findChild<QLabel*>("sspnedtDepthLabel")->text().toStdString(), "Tiefe");
  EXPECT_EQ(D.sbtnStart->text().toStdString(), "Start");
  Open(D);
  std::vector<std::string> Asked;
  D.FolderDialogRunner = [&](const std::string& Start) {
    Asked.push_back(Start);
    return One;
  };
  int Loads = 0;
  D.m_images->OnImageLoaded = [&, Shown = D.m_images->OnImageLoaded](int Index) {
    ++Loads;
    Shown(Index);
  };
  Click(D.sspdbtnSlidePath);
  EXPECT_EQ(D.sedtSlidePath->text().toStdString(), One);
  EXPECT_EQ(D.m_images->ImageCount(), 1);
  D.m_images->WaitForLoads();
  EXPECT_EQ(Loads, 1);
  // The same folder again loads it anew, once; cancelling changes nothing.
  Click(D.sspdbtnSlidePath);
  D.m_images->WaitForLoads();
  EXPECT_EQ(Loads, 2);
  EXPECT_EQ(D.m_images->ImageCount(), 1);
  D.FolderDialogRunner = [](const std::string&) { return std::string(); };
  Click(D.sspdbtnSlidePath);
  EXPECT_EQ(D.sedtSlidePath->text().toStdString(), One);
  EXPECT_EQ(Asked, (std::vector<std::string>{Three, One}));
  // Typing a folder loads at every key and leaves the focus in the edit.
  D.activateWindow();
  D.sedtSlidePath->setFocus();
  QTest::keyClick(D.sedtSlidePath, Qt::Key_End);
  QTest::keyClicks(D.sedtSlidePath, "/x");
  EXPECT_TRUE(D.sedtSlidePath->hasFocus());
  EXPECT_EQ(D.sedtSlidePath->text().toStdString(), One + "/x");
  EXPECT_EQ(D.m_images->ImageCount(), 0);
}

}  // namespace

namespace {

// Both flows on an injected clock, in each shipped skin and language: before
// a step, half-way through it and at its end the pictures differ, and the
// end is exactly what a jump to that image draws. With LMR_LOOK_SHOTS=<folder>
// and an X server (QT_QPA_PLATFORM=xcb) each moment is photographed.
TEST_F(TSlideTest, BothFlowsBeforeDuringAndAfterAStep) {
  auto Dir = std::make_unique<lmrtest::TempDir>();
  const char* Pictures[][2] = {{"640x480", "gradient:orange-purple"}, {"480x640", "gradient:yellow-green"},
                               {"800x450", "radial-gradient:white-navy"}, {"500x500", "gradient:cyan-maroon"},
                               {"640x427", "radial-gradient:gold-black"}, {"427x640", "gradient:pink-teal"},
                               {"700x400", "gradient:white-red"}};
  int n = 0;
  for (const auto& P : Pictures)
    lmrtest::RunToolOk("/usr/bin/convert", {"-size", P[0], P[1], Dir->file("photo" + std::to_string(++n) + ".jpg")});
  lmrtest::WriteFileBytes(Dir->file("photo8.jpg"), std::string("broken"));
  const char* Out = std::getenv("LMR_LOOK_SHOTS");
  const bool Shots = Out && std::getenv("DISPLAY");
  if (Shots) std::filesystem::create_directories(Out);
  InstallCodecLibrary();
  for (const char* Skin : {"Canvas dark (internal)", "Canvas light (internal)"})
    for (const char* Lang : {"EN", "DE"}) {
      WriteIni(std::string(kInstalledIni) + "[GENERAL]\nLanguage=" + Lang + "\nSkinName=" + Skin + "\n");
      TfMainLMR& M = Start();
      M.sFolderPath = Dir->path();
      {
      TfSlide D(M);
      Open(D);
      for (bool Horizontal : {true, false}) {
        const std::string Case = std::string(Skin).substr(7, std::string(Skin).find(' ', 7) - 7) + "-" + Lang + (Horizontal ? "-horizontal-" : "-circular-");
        SCOPED_TRACE(Case);
        if (D.sSlider1->isChecked() != Horizontal) Click(D.sSlider1);
        Click(D.sbtnStart);
        D.m_images->WaitForLoads();
        int64_t Now = 0;
        D.m_animation->SetClock([&] { return Now; });
        std::vector<std::vector<uint8_t>> Frames;
        auto Moment = [&](const char* Name) {
          QTest::qWait(60);
          const TIEBitmap& B = D.ievSlide->IEBitmap();
          Frames.emplace_back(B.Bits(), B.Bits() + size_t(B.RowLen()) * B.Height());
          if (Shots) lmrtest::RunToolOk("import", {"-window", "root", std::string(Out) + "/flow-" + Case + Name + ".png"});
        };
        for (int i = 0; i < 3; ++i) {
          QTest::keyClick(D.ievSlide, Qt::Key_Right);
          Now += 1000;
        }
        Moment("start");
        QTest::keyClick(D.ievSlide, Qt::Key_Right);
        Now += 250;
        Moment("mid");
        Now += 1000;
        Moment("end");
        EXPECT_NE(Frames[0], Frames[1]);
        EXPECT_NE(Frames[1], Frames[2]);
        EXPECT_NE(Frames[0], Frames[2]);
        D.m_animation->SetAnimationDuration(0);
        D.m_animation->SetCurrentImage(0);
        D.m_animation->SetCurrentImage(4);
        QTest::qWait(60);
        const TIEBitmap& B = D.ievSlide->IEBitmap();
        EXPECT_EQ(Frames[2], std::vector<uint8_t>(B.Bits(), B.Bits() + size_t(B.RowLen()) * B.Height()));
      }
      }
      Close();
      Main.reset();
    }
}

}  // namespace
