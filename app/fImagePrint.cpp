// The image window's print preview: the printer, the page and the copies
// come from the preview's own dialogs; the image is drawn centred on the
// page, either fitted to the printable area with its aspect ratio or at the
// size its resolution gives (shrunk only when that is larger than the page).
#include <QAction>
#include <QComboBox>
#include <QPainter>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QTimer>
#include <QToolBar>

#include <algorithm>

#include "derorirview.h"
#include "fImage.h"
#include "iebitmapqt.h"
#include "imageio/params/ioparams.h"
#include "uiforms.h"

QPrinter& TfImage::Printer() {
  if (!fPrinter) fPrinter = std::make_unique<QPrinter>(QPrinter::HighResolution);
  return *fPrinter;
}

void TfImage::PrintImage(QPrinter& P) {
  QImage Img = IEBitmapToQImage(ievMain->IEBitmap());
  if (Img.isNull()) return;
  QPainter Painter;
  if (!Painter.begin(&P)) return;
  const QRectF Page = P.pageLayout().paintRectPixels(P.resolution());
  const QRectF Area(0, 0, Page.width(), Page.height());
  QSizeF Size;
  if (PrintFit == pfDpiSize) {
    const TIOParams& Par = ievMain->IOParams();
    const double DpiX = Par.DpiX() > 0 ? Par.DpiX() : 96, DpiY = Par.DpiY() > 0 ? Par.DpiY() : DpiX;
    Size = QSizeF(Img.width() / DpiX * P.resolution(), Img.height() / DpiY * P.resolution());
    if (Size.width() > Area.width() || Size.height() > Area.height()) Size.scale(Area.size(), Qt::KeepAspectRatio);
  } else {
    Size = QSizeF(Img.size());
    Size.scale(Area.size(), Qt::KeepAspectRatio);
  }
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
  // The choice of size sits on the preview's toolbar, which the dialog
  // builds when it is first shown.
  QTimer::singleShot(0, &Dlg, [this, &Dlg] {
    auto* Bar = Dlg.findChild<QToolBar*>();
    if (!Bar || Bar->findChild<QComboBox*>(QStringLiteral("scbPrintFit"))) return;
    auto* Fit = new QComboBox(Bar);
    Fit->setObjectName(QStringLiteral("scbPrintFit"));
    const std::string Page = Msg("MsgPrintFitPage"), Dpi = Msg("MsgPrintDpiSize");
    Fit->addItem(QStr(Page.empty() ? "Fit to page" : Page));
    Fit->addItem(QStr(Dpi.empty() ? "Original size" : Dpi));
    Fit->setCurrentIndex(PrintFit == pfDpiSize ? 1 : 0);
    Bar->addSeparator();
    Bar->addWidget(Fit);
    connect(Fit, qOverload<int>(&QComboBox::activated), &Dlg, [this, &Dlg](int I) {
      PrintFit = I == 1 ? pfDpiSize : pfFitPage;
      for (auto* W : Dlg.findChildren<QPrintPreviewWidget*>()) W->updatePreview();
    });
  });
  connect(&Dlg, &QPrintPreviewDialog::paintRequested, this, [this](QPrinter* P) { PrintImage(*P); });
  Dlg.exec();
}
