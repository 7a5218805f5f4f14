// The image view's PDF viewer offscreen: a document shown at the view's
// zoom, page steps, copy at 150 dots per inch, save as, web links.
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include "codecs/pdf/iepdf.h"
#include "derorirview.h"
#include "iebitmapqt.h"
#include "atomicfile.h"
#include "front/deroririo.h"
#include "front/iecodecloads.h"
#include "pdftestutil.h"
#include "testsupport.h"
#include "record/ioparams.h"

using namespace pdftest;

namespace {

class PdfView : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(IsPdfiumAvailable(true, true));
    fView.resize(400, 300);
    fView.PdfViewerActive = true;
  }
  lmrtest::TempDir fDir;
  TDerorIrView fView;
};

TEST_F(PdfView, ShowsPagesStepsAndCopiesThe150DpiRender) {
  const std::string F = MakePdf(fDir.path(), "three.pdf");
  fView.IOParams().SetImageIndex(1);
  ASSERT_TRUE(fView.IO().LoadFromFilePDF(F, -1, -1, "")) << fView.IO().LastError();
  EXPECT_TRUE(fView.PdfShowing());
  EXPECT_EQ(fView.PdfViewerPageCount(), 3);
  EXPECT_EQ(fView.PdfViewerPageIndex(), 1);
  EXPECT_EQ(fView.IOParams().ImageCount(), 3);
  EXPECT_EQ(fView.IOParams().PDF_Title, "Test title");
  // The information shows the page's size in points.
  EXPECT_EQ(fView.IOParams().Width(), 595);
  EXPECT_EQ(fView.IOParams().Height(), 842);
  EXPECT_EQ(fView.IOParams().DpiX(), 72);
  // 100% is a pixel per point.
  fView.SetZoom(100);
  EXPECT_EQ(fView.ImageRect().size().toSize(), QSize(595, 842));
  EXPECT_FALSE(fView.grab().isNull());
  // Page steps move the viewer's page; the file is not loaded again.
  EXPECT_EQ(fView.IO().Seek(ieioSeekNext), 2);
  EXPECT_EQ(fView.PdfViewerPageIndex(), 2);
  EXPECT_EQ(fView.IO().Seek(ieioSeekNext), 2);
  EXPECT_EQ(fView.IO().Seek(ieioSeekFirst), 0);
  // Copy: the page at 150 dots per inch.
  fView.CopyToClipboard();
  const QImage Copied = QApplication::clipboard()->image();
  TIEBitmap Ref;
  {
    TFileStream S(F, fmOpenRead | fmShareDenyWrite);
    int OW, OH, DX, DY;
    ASSERT_EQ(RenderPdfStreamPage(&Ref, nullptr, S, 0, 1240, 1754, "", OW, OH, DX, DY, ieprNormal, 0xFFFFFF, -1), 3);
    EXPECT_EQ(DX, 150);
  }
  EXPECT_EQ(Copied.convertToFormat(QImage::Format_RGB888), IEBitmapToQImage(Ref).convertToFormat(QImage::Format_RGB888));
  // The poppler render agrees.
  const TDiff D = Compare(FromBitmap(Ref), Poppler(F, 1, {"-scale-to-x", std::to_string(Ref.Width()), "-scale-to-y",
                                                          std::to_string(Ref.Height())}));
  EXPECT_LE(D.Mean, 2.0);
}

// The single PDF saver's first choice: the viewer's document, every page.
TEST_F(PdfView, SaveAsWritesTheViewersDocument) {
  const std::string F = MakePdf(fDir.path(), "three.pdf");
  auto Save = &IEPdfSaveViewer;
  TMemoryStream Nothing;
  EXPECT_FALSE(Save(fView.IO(), Nothing));  // no document yet
  ASSERT_TRUE(fView.IO().LoadFromFilePDF(F, -1, -1, ""));
  const std::string Out = fDir.file("copy.pdf");
  AtomicWriteFile(Out, [&](TStream& S) { ASSERT_TRUE(Save(fView.IO(), S)); });
  lmrtest::RunToolOk("qpdf", {"--check", Out});
  EXPECT_EQ(lmrtest::RunToolOk("qpdf", {"--show-npages", Out}).out, "3\n");
  // Save As PDF of the view takes the same road.
  const std::string SavedAs = fDir.file("saved.pdf");
  fView.IO().SaveToFile(SavedAs);
  ASSERT_FALSE(fView.IO().Aborting()) << fView.IO().LastError();
  EXPECT_EQ(lmrtest::RunToolOk("qpdf", {"--show-npages", SavedAs}).out, "3\n");
  // Without the viewer the saver builds a PDF of its own.
  fView.PdfViewerActive = false;
  EXPECT_FALSE(Save(fView.IO(), Nothing));
}

TEST_F(PdfView, WrongPasswordLeavesTheViewEmptyWithAReason) {
  const std::string Plain = MakePdf(fDir.path(), "plain.pdf", 1);
  const std::string F = fDir.file("enc.pdf");
  lmrtest::RunToolOk("qpdf", {"--encrypt", "secret", "owner", "256", "--", Plain, F});
  EXPECT_FALSE(fView.IO().LoadFromFilePDF(F, -1, -1, "nope"));
  EXPECT_NE(fView.IO().LastError().find("Invalid password"), std::string::npos) << fView.IO().LastError();
  EXPECT_FALSE(fView.PdfShowing());
  ASSERT_TRUE(fView.IO().LoadFromFilePDF(F, -1, -1, "secret"));
  EXPECT_TRUE(fView.PdfShowing());
}

TEST_F(PdfView, WebLinksOpenOnClick) {
  const std::string F = MakePdfFromPs(fDir.path(), "link.pdf",
                                      "<< /PageSize [300 200] >> setpagedevice /Helvetica findfont 14 scalefont "
                                      "setfont 20 100 moveto (see https://example.org/x for more) show showpage\n");
  ASSERT_TRUE(fView.IO().LoadFromFilePDF(F, -1, -1, ""));
  fView.SetZoom(100);
  std::string Opened;
  fView.OnOpenUrl = [&](const std::string& U) { Opened = U; };
  TIEPdfViewerInteraction& V = *fView.PdfViewer();
  TPdfPage& Page = *V.Document().GetPage(0);
  ASSERT_EQ(Page.GetWebLinkCount(), 1);
  EXPECT_EQ(Page.GetWebLinkURL(0), "https://example.org/x");
  const TPdfRect R = Page.GetWebLinkRect(0, 0);
  // The link's centre in widget pixels (page y grows upwards).
  const QRectF Img = fView.ImageRect();
  const QPointF C(Img.x() + (R.Left + R.Right) / 2, Img.y() + 200 - (R.Top + R.Bottom) / 2);
  QMouseEvent Press(QEvent::MouseButtonPress, C, fView.mapToGlobal(C), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent Release(QEvent::MouseButtonRelease, C, fView.mapToGlobal(C), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(&fView, &Press);
  QApplication::sendEvent(&fView, &Release);
  EXPECT_EQ(Opened, "https://example.org/x");
}

}  // namespace
