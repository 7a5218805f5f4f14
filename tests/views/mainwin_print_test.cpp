// The main window's print preview as the user opens it (Ctrl+P): a page for
// each image of the view, its texts in the user's language; and the print
// bench run on a few tiny photos.
#include <QAction>
#include <QApplication>
#include <QLabel>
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
