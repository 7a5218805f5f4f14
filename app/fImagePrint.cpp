// The image window's print preview: the printer, the page and the copies
// come from the preview's own dialogs; the image is drawn centred on the
// page, either fitted to the printable area with its aspect ratio or at the
// size its resolution gives (shrunk only when that is larger than the page).
#include <QAction>
#include <QBoxLayout>
#include <QComboBox>
#include <QPainter>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QTimer>
#include <QToolBar>

#include <algorithm>

#include "record/iexBitmaps.h"
#include "derorirview.h"
#include "fImage.h"
#include "iebitmapqt.h"
#include "record/ioparams.h"
#include "uiforms.h"
#include "uiguard.h"

QPrinter& TfImage::Printer() {
  if (!fPrinter) fPrinter = std::make_unique<QPrinter>(QPrinter::HighResolution);
  return *fPrinter;
}

namespace {

// The picture's size on paper in inches: the file's own pixels at the file's
// resolution. The view may hold a reduced load (view modes 1 to 3) that the
// load may also have turned upright, so the file's longer side is matched to
// the bitmap's longer side; the bitmap's sides then carry that scale.
QSizeF PrintInches(const QImage& Img, const TIOParams& Par) {
  const double DpiX = Par.DpiX() > 0 ? Par.DpiX() : 96, DpiY = Par.DpiY() > 0 ? Par.DpiY() : DpiX;
  const int Stored = std::max(Par.OriginalWidth, Par.OriginalHeight), Shown = std::max(Img.width(), Img.height());
  const double Scale = Stored > 0 && Shown > 0 ? double(Stored) / Shown : 1.0;
  return QSizeF(Img.width() * Scale / DpiX, Img.height() * Scale / DpiY);
}

// The picture to print: the view's image with the page's annotations drawn
// on it, its TIFF marks when it has any, else the image pack's block. Marks
// sit at the file's pixels: a view that holds a reduced or turned load
// prints its image without them rather than with marks out of place.
QImage PrintPicture(TDerorIrView& View) {
  TIOParams& Par = View.IOParams();
  TIEBitmap& Image = View.IEBitmap();
  const TIEImagingAnnot* Marks = Par.ImagingAnnotIfExists();
  const bool HasMarks = Marks != nullptr && Marks->ObjectsCount() > 0;
  const bool FileSize = (Par.OriginalWidth <= 0 || Par.OriginalWidth == Image.Width()) &&
                        (Par.OriginalHeight <= 0 || Par.OriginalHeight == Image.Height());
  if ((!HasMarks && Par.DerorIrAnnot.IsEmpty()) || !FileSize) return IEBitmapToQImage(Image);
  TIEBitmap Annotated;
  Annotated.Assign(Image);
  // Marks are drawn in colour whatever the image's depth.
  if (Annotated.BitCount() <= 8) Annotated.SetPixelFormat(ie24RGB);
  if (HasMarks)
    Marks->DrawToBitmap(Annotated, true);
  else
    Par.DerorIrAnnot.DrawToBitmap(Annotated, true);
  return IEBitmapToQImage(Annotated).copy();
}

}  // namespace

void TfImage::PrintImage(QPrinter& P) {
  QImage Img = PrintPicture(*ievMain);
  if (Img.isNull()) return;
  QPainter Painter;
  if (!Painter.begin(&P)) return;
  const QRectF Page = P.pageLayout().paintRectPixels(P.resolution());
  const QRectF Area(0, 0, Page.width(), Page.height());
  // Both choices keep the shape the file's resolution gives (pixels need not
  // be square); the original size is shrunk only when it does not fit.
  QSizeF Size = PrintInches(Img, ievMain->IOParams()) * P.resolution();
  if (PrintFit == pfFitPage || Size.width() > Area.width() || Size.height() > Area.height())
    Size.scale(Area.size(), Qt::KeepAspectRatio);
  const QRectF Target(Area.x() + (Area.width() - Size.width()) / 2, Area.y() + (Area.height() - Size.height()) / 2,
                      Size.width(), Size.height());
  Painter.setRenderHint(QPainter::SmoothPixmapTransform);
  Painter.drawImage(Target, Img);
  Painter.end();
}

void TfImage::actPrintExecute() {
  if (ievMain->IsEmpty2()) return;
  QPrintPreviewDialog Dlg(&Printer(), this);
  Dlg.setObjectName(QStringLiteral("PrintPreviewDialog"));
  Dlg.setWindowTitle(windowTitle());
  // Room for the whole toolbar and a readable page.
  Dlg.resize(std::max(960, width() * 3 / 4), std::max(680, height() * 3 / 4));
  // The choice of size sits below the page; the dialog builds its layout
  // when it is first shown.
  QTimer::singleShot(0, &Dlg, [this, &Dlg] {
    auto* L = qobject_cast<QBoxLayout*>(Dlg.layout());
    if (!L || Dlg.findChild<QComboBox*>(QStringLiteral("scbPrintFit"))) return;
    auto* Fit = new QComboBox(&Dlg);
    Fit->setObjectName(QStringLiteral("scbPrintFit"));
    const std::string Page = Msg("MsgPrintFitPage"), Dpi = Msg("MsgPrintDpiSize");
    Fit->addItem(QStr(Page.empty() ? "Fit to page" : Page));
    Fit->addItem(QStr(Dpi.empty() ? "Original size" : Dpi));
    Fit->setCurrentIndex(PrintFit == pfDpiSize ? 1 : 0);
    auto* Row = new QHBoxLayout();
    Row->setContentsMargins(6, 4, 6, 4);
    Row->addWidget(Fit);
    Row->addStretch(1);
    L->addLayout(Row);
    Fit->show();  // made after the dialog was shown
    GuardedConnect(Fit, qOverload<int>(&QComboBox::activated), &Dlg, "TfImage.scbPrintFitChange",
                   [this, &Dlg](int I) {
                     PrintFit = I == 1 ? pfDpiSize : pfFitPage;
                     for (auto* W : Dlg.findChildren<QPrintPreviewWidget*>()) W->updatePreview();
                   });
  });
  GuardedConnect(&Dlg, &QPrintPreviewDialog::paintRequested, this, "TfImage.PrintImage",
                 [this](QPrinter* P) { PrintImage(*P); });
  Dlg.exec();
}
