// The windows in PDF mode, offscreen, with the engine in the program folder:
// the main window's thumbnails, preview and password panel, the image
// window's viewer with page steps and copy.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QTest>

#include <filesystem>

#include "codecs/pdf/pdfiumlib.h"
#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fImage.h"
#include "frmMainLMR.h"
#include "record/ioparams.h"
#include "imagewin_fixture.h"
#include "msgboxes.h"
#include "pdftestutil.h"
#include "uicontrols.h"

namespace fs = std::filesystem;
using namespace pdftest;

namespace {

class PdfWindows : public TImageWinTest {
protected:
  void SetUp() override {
    TImageWinTest::SetUp();
    fs::copy_file(std::string(LMR_BUILT_PROGRAM_DIR) + "/" + PdfiumLibraryFileName, Prog() + PdfiumLibraryFileName);
    Answer = mrOk;
    MakePdf(fDocs.path(), "a.pdf", 3);
    const std::string Plain = MakePdf(fDocs.path(), "plain.pdf", 1);
    // Name and password hold "=": the stored line splits after the whole name.
    lmrtest::RunToolOk("qpdf", {"--encrypt", "se=cret", "owner", "256", "--", Plain, fDocs.file("b=2.pdf")});
    fs::remove(Plain);
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\nMode=4\n");
    Start();
    Show();
    Main->scbDisplay->setCurrentIndex(2);
    Main->scbDisplayChange();
  }
  void Select(const std::string& Name, int Index) {
    Main->sFilename = fDocs.file(Name);
    Main->iefmvMain->RefreshFileList();
    Main->Load2();
    Main->iSelected = Index;
    Main->iefmvMain->SetSelectedImage(Index);
  }
  lmrtest::TempDir fDocs;
};

TEST_F(PdfWindows, MainWindowShowsPagesAndTakesThePassword) {
  Select("a.pdf", 0);
  EXPECT_EQ(Main->iefmvMain->ImageCount(), 2);
  EXPECT_EQ(Main->ievPreview->IOParams().ImageCount(), 3);
  EXPECT_FALSE(Main->ievPreview->IsEmpty2());
  EXPECT_TRUE(Main->spnPDFPW->isVisible());
  // The encrypted one: the failure without its password, the page with it.
  Select("b=2.pdf", 1);
  EXPECT_EQ(Main->StatusPanelText(0).toStdString().rfind("b=2.pdf: PDF: ", 0), 0u)
      << Main->StatusPanelText(0).toStdString();
  QTest::keyClicks(Main->sedtPDFPW, "se=cret");
  Main->Load2();
  EXPECT_FALSE(Main->ievPreview->IsEmpty2());
  EXPECT_TRUE(Main->StatusPanelText(0).isEmpty());
  EXPECT_EQ(Main->StoredPDFPassword(fDocs.file("b=2.pdf")), "se=cret");
  // Its thumbnail is the page now, no longer the failure picture.
  ASSERT_TRUE(Main->iefmvMain->WaitAllLoaded(20000));
  const int B = Main->iefmvMain->ImageIndexOf(fDocs.file("b=2.pdf"));
  ASSERT_GE(B, 0);
  EXPECT_NE(Main->iefmvMain->ImageParams(B), nullptr);
  EXPECT_LT(Main->iefmvMain->ImageThumbnail(B).width(), Main->iefmvMain->ImageThumbnail(B).height());
  // The image window gets it too.
  InWindow([&](TfImage& W) {
    EXPECT_EQ(W.sPDFPW, "se=cret");
    EXPECT_TRUE(W.ievMain->PdfShowing());
    EXPECT_EQ(W.ievMain->PdfViewerPageCount(), 1);
  });
}

TEST_F(PdfWindows, ImageWindowStepsPagesAndCopies) {
  Select("a.pdf", 0);
  InWindow([&](TfImage& W) {
    TDerorIrView& V = *W.ievMain;
    ASSERT_TRUE(V.PdfShowing());
    EXPECT_EQ(V.PdfViewerPageCount(), 3);
    EXPECT_TRUE(W.actMPNext->isEnabled());
    W.actMPNext->trigger();
    EXPECT_EQ(V.PdfViewerPageIndex(), 1);
    W.actMPNext->trigger();
    W.actMPPrior->trigger();
    EXPECT_EQ(V.PdfViewerPageIndex(), 1);
    W.actCopy->trigger();
    const QImage C = QApplication::clipboard()->image();
    EXPECT_EQ(C.width(), V.IEBitmap().Width());
    EXPECT_EQ(C.height(), 1754);
  });
}

}  // namespace
