// The image window prints a page with its annotations: the TIFF marks when
// the page has any, else the image pack's block.
#include <QImage>
#include <QPrinter>

#include <gtest/gtest.h>

#include "record/iexBitmaps.h"
#include "derorirview.h"
#include "fImage.h"
#include "record/ioparams.h"
#include "imagewin_fixture.h"
#include "layers_helpers.h"
#include "platform/rtl/bytereader.h"
#include "uiforms.h"

using namespace annottest;

namespace {

class TAnnotPrintTest : public TImageWinTest {};

// A filled rectangle mark over the left half's middle.
std::unique_ptr<TIEImagingObject> RedBoxMark() {
  auto O = std::make_unique<TIEImagingObject>();
  uint8_t* a = O->attrib.data();
  IEPutLE32(a, 6);
  IEPutLE32(a + 4, 20), IEPutLE32(a + 8, 20), IEPutLE32(a + 12, 80), IEPutLE32(a + 16, 80);
  a[22] = 255;  // red (blue, green, red bytes)
  return O;
}

// A block with a green rectangle layer over the right half's middle.
void GreenBoxBlock(TIEDerorIrAnnot& Block) {
  TIELayerList L;
  auto S = std::make_unique<TIEShapeLayer>();
  S->PosX = 120, S->PosY = 20, S->SetWidth(60), S->SetHeight(60);
  S->FillColor = kGreen;
  L.Append(std::move(S));
  Block.TakeLayers(L);
}

TEST_F(TAnnotPrintTest, PrintedPageShowsTheMarksElseTheBlock) {
  TfMainLMR& M = StartWith({});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "200x100", "xc:white", "BMP3:" + File("a.bmp")});
  M.sFilename = File("a.bmp");
  M.Load2();
  M.iSelected = 0;
  struct TCase {
    bool Marks, Block;
    QColor Left, Right;
  };
  const TCase Cases[] = {
      {true, false, Qt::red, Qt::white},
      {false, true, Qt::white, Qt::green},
      {true, true, Qt::red, Qt::white},  // the marks win
      {false, false, Qt::white, Qt::white},
  };
  int n = 0;
  std::vector<std::string> Pdfs;
  InWindow([&](TfImage& W) {
    TIOParams& Par = W.ievMain->IOParams();
    for (const TCase& C : Cases) {
      Par.ImagingAnnot().Clear();
      Par.DerorIrAnnot.Clear();
      if (C.Marks) Par.ImagingAnnot().AddObject(RedBoxMark());
      if (C.Block) GreenBoxBlock(Par.DerorIrAnnot);
      QPrinter& P = W.Printer();
      P.setOutputFormat(QPrinter::PdfFormat);
      Pdfs.push_back(File("page" + std::to_string(n++) + ".pdf"));
      P.setOutputFileName(QString::fromStdString(Pdfs.back()));
      P.setPageSize(QPageSize(QPageSize::A5));
      P.setPageOrientation(QPageLayout::Landscape);
      P.setFullPage(true);
      W.PrintImage(P);
    }
    // Printing drew on a copy: the view's image is as it was.
    EXPECT_EQ(W.ievMain->IEBitmap().GetPixelRGB(50, 50).g, 255);
  });
  ASSERT_EQ(Pdfs.size(), std::size(Cases));
  for (size_t i = 0; i < Pdfs.size(); ++i) {
    SCOPED_TRACE(i);
    lmrtest::RunToolOk("pdftoppm", {"-r", "40", "-png", "-singlefile", Pdfs[i], File("shot")});
    QImage Page(QString::fromStdString(File("shot.png")));
    ASSERT_FALSE(Page.isNull());
    // The 2:1 image fills the page's width, centred vertically.
    const double k = double(Page.width()) / 200, Top = (Page.height() - 100 * k) / 2;
    auto At = [&](int x, int y) { return Page.pixelColor(int(x * k), int(Top + y * k)); };
    auto Near = [](QColor C, QColor Want) {
      return std::abs(C.red() - Want.red()) < 40 && std::abs(C.green() - Want.green()) < 40 &&
             std::abs(C.blue() - Want.blue()) < 40;
    };
    EXPECT_TRUE(Near(At(50, 50), Cases[i].Left)) << At(50, 50).name().toStdString();
    EXPECT_TRUE(Near(At(150, 50), Cases[i].Right)) << At(150, 50).name().toStdString();
    EXPECT_TRUE(Near(At(100, 50), Qt::white));
    EXPECT_TRUE(Near(At(50, 90), Qt::white));
  }
}

}  // namespace
