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
