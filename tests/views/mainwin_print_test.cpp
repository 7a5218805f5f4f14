// The main window's print preview as the user opens it (Ctrl+P): a page for
// each image of the view, its texts in the user's language; and the print
// bench run on a few tiny photos.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPrintDialog>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <QImage>

#include <cmath>
#include <filesystem>
#include <functional>

#include "derorirfoldermview.h"
#include "ieprintpreview.h"
#include "mainwin_fixture.h"

namespace fs = std::filesystem;

namespace {

TEST_F(TMainWinTest, CtrlPPreviewsEveryImageInTheUsersLanguage) {
  InstallCodecLibrary();
  fs::create_directories(Prog() + "pics");
  for (int i = 0; i < 3; ++i)
    lmrtest::RunToolOk("/usr/bin/convert", {"-size", "60x40", "xc:teal", Prog() + "pics/p" + std::to_string(i) + ".png"});
  struct TCase {
    const char* Lang;
    const char* Title;
    const char* Print;
    const char* Landscape;
  };
  for (const TCase& C : {TCase{"EN", "Print preview", "Print", "Landscape"},
                         TCase{"DE", "Druckvorschau", "Drucken", "Querformat"}}) {
    SCOPED_TRACE(C.Lang);
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nLanguage=" + C.Lang + "\n");
    TfMainLMR& M = Start();
    Show();
    M.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&M));
    M.sFilename = Prog() + "pics/p0.png";
    M.Load2();
    ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
    QApplication::processEvents();
    bool Seen = false;
    std::function<void()> Look = [&] {
      auto* D = dynamic_cast<TIEPrintPreviewDialog*>(QApplication::activeModalWidget());
      if (D == nullptr) return (void)QTimer::singleShot(5, Look);
      Seen = true;
      EXPECT_EQ(D->windowTitle().toStdString(), C.Title);
      EXPECT_EQ(D->PageCount(), 3);
      EXPECT_EQ(D->findChild<QLabel*>(QStringLiteral("slblPages"))->text().trimmed().toStdString(), "/ 3");
      EXPECT_EQ(D->findChild<QAction*>(QStringLiteral("actPrintPages"))->text().toStdString(), C.Print);
      EXPECT_EQ(D->findChild<QAction*>(QStringLiteral("actLandscape"))->text().toStdString(), C.Landscape);
      // Page Down turns to the next page: the keys go to the pages from the
      // start (the dialog's focus widget is what they reach once it is active).
      D->grab();
      QWidget* Focus = D->focusWidget();
      EXPECT_TRUE(Focus != nullptr && Focus->objectName() == QStringLiteral("sbxPages"));
      QTest::keyClick(Focus != nullptr ? Focus : D, Qt::Key_PageDown);
      EXPECT_EQ(D->CurrentPage(), 1);
      // Landscape turns the pages; every page is drawn again.
      const int Drawn = D->PagesDrawn();
      D->findChild<QAction*>(QStringLiteral("actLandscape"))->trigger();
      D->grab();
      EXPECT_GT(D->PagesDrawn(), Drawn);
      QTest::keyClick(D, Qt::Key_Escape);
    };
    QTimer::singleShot(0, Look);
    QTest::keyClick(&M, Qt::Key_P, Qt::ControlModifier);
    EXPECT_TRUE(Seen);
    Close();
    Main.reset();
  }
}

// Where the red and the blue of a page lie: the mean position of each
// colour's pixels in Image.
struct TColourPlaces {
  QPointF Red, Blue;
  int Reds = 0, Blues = 0;
};
TColourPlaces PlacesOf(const QImage& Image) {
  TColourPlaces C;
  const QImage I = Image.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < I.height(); ++y)
    for (int x = 0; x < I.width(); ++x) {
      const QRgb P = I.pixel(x, y);
      const bool Red = qRed(P) > 200 && qGreen(P) < 60 && qBlue(P) < 60;
      const bool Blue = qBlue(P) > 200 && qRed(P) < 60 && qGreen(P) < 60;
      if (Red) C.Red += QPointF(x, y), ++C.Reds;
      if (Blue) C.Blue += QPointF(x, y), ++C.Blues;
    }
  if (C.Reds > 0) C.Red /= C.Reds;
  if (C.Blues > 0) C.Blue /= C.Blues;
  return C;
}

// A photo stored sideways with EXIF orientation 6 (its left half red, its
// right half blue): the thumbnails show it upright, and so do the print
// preview's page (red above blue) and the printed page, as long as the
// orientation setting is on; with it off both show the stored picture.
TEST_F(TMainWinTest, ThePrintShowsAPhotoTurnedByItsOrientationAsTheThumbnailsDo) {
  InstallCodecLibrary();
  const std::string Pics = Prog() + "pics/", Out = Prog() + "out/";
  fs::create_directories(Pics);
  fs::create_directories(Out);
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "300x200", "xc:red", "-fill", "blue", "-draw",
                                          "rectangle 150,0 299,199", "-quality", "95", Pics + "o6.jpg"});
  lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original", "-n", "-Orientation=6", Pics + "o6.jpg"});
  for (const bool Orient : {true, false}) {
    SCOPED_TRACE(Orient ? "orientation on" : "orientation off");
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nLanguage=EN\nOrientation=" + (Orient ? "1" : "0") +
             "\n");
    TfMainLMR& M = Start();
    Show();
    M.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&M));
    ASSERT_EQ(M.actExifOrient->isChecked(), Orient);
    M.sFilename = Pics + "o6.jpg";
    M.Load2();
    ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
    QApplication::processEvents();
    const std::string Pdf = Out + (Orient ? "upright.pdf" : "stored.pdf");
    bool Seen = false, Printing = false;
    TColourPlaces Page;
    QTimer Tick;
    Tick.setInterval(5);
    QObject::connect(&Tick, &QTimer::timeout, [&] {
      if (auto* P = dynamic_cast<QPrintDialog*>(QApplication::activeModalWidget())) {
        auto* Name = P->findChild<QLineEdit*>(QStringLiteral("filename"));
        ASSERT_NE(Name, nullptr);
        Name->setText(QString::fromStdString(Pdf));
        P->accept();
        return;
      }
      auto* D = dynamic_cast<TIEPrintPreviewDialog*>(QApplication::activeModalWidget());
      if (D == nullptr || Printing) return;
      D->grab();
      if (D->PagesDrawn() == 0) return;
      Seen = true;
      Page = PlacesOf(D->grab().toImage());
      Printing = true;
      QTimer::singleShot(0, D->findChild<QAction*>(QStringLiteral("actPrintPages")), &QAction::trigger);
    });
    Tick.start();
    QTest::keyClick(&M, Qt::Key_P, Qt::ControlModifier);
    Tick.stop();
    ASSERT_TRUE(Seen);
    ASSERT_GT(Page.Reds, 100);
    ASSERT_GT(Page.Blues, 100);
    ASSERT_TRUE(fs::exists(Pdf));
    lmrtest::RunToolOk("pdftoppm", {"-r", "20", "-png", "-singlefile", Pdf, Out + "printed"});
    const TColourPlaces Printed = PlacesOf(QImage(QString::fromStdString(Out + "printed.png")));
    ASSERT_GT(Printed.Reds, 20);
    ASSERT_GT(Printed.Blues, 20);
    for (const TColourPlaces& C : {Page, Printed}) {
      const QPointF D = C.Blue - C.Red;
      if (Orient) {
        // Turned upright: the stored left half is on top.
        EXPECT_GT(D.y(), std::abs(D.x()) * 3) << D.x() << " " << D.y();
      } else {
        EXPECT_GT(D.x(), std::abs(D.y()) * 3) << D.x() << " " << D.y();
      }
    }
    Close();
    Main.reset();
  }
}

// Printing to a file runs beside the window: a timer of the window goes on
// firing while the pages are drawn, a progress box counts them, and its
// Cancel stops the print without leaving a file (neither the chosen name
// nor a temporary one). Without Cancel the file holds every page.
TEST_F(TMainWinTest, PrintingKeepsTheWindowAliveShowsProgressAndCancelLeavesNoFile) {
  InstallCodecLibrary();
  const std::string Pics = Prog() + "pics/", Out = Prog() + "out/";
  fs::create_directories(Pics);
  fs::create_directories(Out);
  constexpr int kPhotos = 8;
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "2400x1600", "gradient:teal-orange", "-quality", "90",
                                          Pics + "p0.jpg"});
  for (int i = 1; i < kPhotos; ++i) fs::copy_file(Pics + "p0.jpg", Pics + "p" + std::to_string(i) + ".jpg");
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nLanguage=EN\n");
  TfMainLMR& M = Start();
  Show();
  M.sFilename = Pics + "p0.jpg";
  M.Load2();
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(10000));
  const std::string Pdf = Out + "photos.pdf";
  for (const bool CancelIt : {true, false}) {
    SCOPED_TRACE(CancelIt ? "cancelled" : "whole");
    int Ticks = 0, MaxShown = 0;
    bool Printing = false, Clicked = false;
    QProgressDialog* Watched = nullptr;
    QTimer Tick;
    Tick.setInterval(5);
    QObject::connect(&Tick, &QTimer::timeout, [&] {
      auto* D = dynamic_cast<QProgressDialog*>(QApplication::activeModalWidget());
      if (D == nullptr) {
        // The print dialog of the preview: its file takes the print.
        if (auto* P = dynamic_cast<QPrintDialog*>(QApplication::activeModalWidget())) {
          auto* Name = P->findChild<QLineEdit*>(QStringLiteral("filename"));
          ASSERT_NE(Name, nullptr);
          Name->setText(QString::fromStdString(Pdf));
          P->accept();
        } else if (auto* V = dynamic_cast<TIEPrintPreviewDialog*>(QApplication::activeModalWidget());
                   V != nullptr && !Printing) {
          Printing = true;
          QTimer::singleShot(0, V->findChild<QAction*>(QStringLiteral("actPrintPages")), &QAction::trigger);
        }
        return;
      }
      ++Ticks;
      // The box's bar tells every value it takes: the last page's value and
      // the end of the print come in one turn of the loop, too close for a
      // timer to see both.
      if (D != Watched) {
        Watched = D;
        auto* Bar = D->findChild<QProgressBar*>();
        ASSERT_NE(Bar, nullptr);
        QObject::connect(Bar, &QProgressBar::valueChanged, D, [&](int V) { MaxShown = std::max(MaxShown, V); });
      }
      MaxShown = std::max(MaxShown, D->value());
      if (CancelIt && !Clicked && D->value() >= 1) {
        Clicked = true;
        QTest::mouseClick(D->findChild<QPushButton*>(), Qt::LeftButton);
      }
    });
    Tick.start();
    M.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&M));
    QTest::keyClick(&M, Qt::Key_P, Qt::ControlModifier);
    Tick.stop();
    EXPECT_TRUE(Printing);
    // The window's own timer ran while the pages were drawn.
    EXPECT_GT(Ticks, 3);
    std::vector<std::string> Left;
    for (const auto& E : fs::directory_iterator(Out)) Left.push_back(E.path().filename().string());
    if (CancelIt) {
      EXPECT_TRUE(Clicked);
      EXPECT_LT(MaxShown, kPhotos);
      EXPECT_TRUE(Left.empty()) << Left.front();
      continue;
    }
    EXPECT_EQ(MaxShown, kPhotos);
    ASSERT_EQ(Left, std::vector<std::string>{"photos.pdf"});
    EXPECT_EQ(lmrtest::RunToolOk("qpdf", {"--show-npages", Pdf}).out, std::to_string(kPhotos) + "\n");
    EXPECT_EQ(fs::status(Pdf).permissions() & fs::perms::others_read, fs::perms::others_read);
  }
  Close();
}

// The print bench (Ctrl+P over camera photos) on three tiny photos: it
// makes them, times the first page, pages through and prints to PDF.
TEST(PrintBench, RunsOnTinyPhotos) {
  const lmrtest::ToolResult R =
      lmrtest::RunTool(LMR_WINBENCH_PROGRAM, {"--print", "--files", "3", "--size", "96x64"});
  EXPECT_EQ(R.exitCode, 0) << R.out << R.err;
  EXPECT_NE(R.out.find("3 photos of 96x64"), std::string::npos) << R.out;
  EXPECT_NE(R.out.find("first page drawn after"), std::string::npos) << R.out;
  EXPECT_NE(R.out.find("every page shown in turn"), std::string::npos) << R.out;
  EXPECT_NE(R.out.find("printed to PDF"), std::string::npos) << R.out;
  EXPECT_EQ(lmrtest::RunTool(LMR_WINBENCH_PROGRAM, {"--print", "--size", "8"}).exitCode, 2);
}

}  // namespace
