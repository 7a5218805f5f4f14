// The failure picture of the single-image view: what stands in the view
// when a file could not be loaded, so the reason is read where the image
// would have been.
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "derorirview.h"
#include "derorirview_pdf.h"
#include "iebitmapqt.h"
#include "front/deroririo.h"
#include "uiforms.h"
#include "uiguard.h"

namespace {

constexpr int kMargin = 16;
constexpr int kTextWidth = 560;  // wider lines are wrapped
const QColor kGround(0xF4, 0xF4, 0xF4), kInk(0x20, 0x20, 0x20);

// Text laid out in lines of at most kTextWidth pixels; long words (paths)
// break anywhere. Answers the height; Width gets the widest line.
qreal LayOut(QTextLayout& L, qreal& Width) {
  QTextOption O;
  O.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  L.setTextOption(O);
  qreal Y = 0;
  L.beginLayout();
  for (QTextLine Line = L.createLine(); Line.isValid(); Line = L.createLine()) {
    Line.setLineWidth(kTextWidth);
    Line.setPosition(QPointF(0, Y));
    Y += Line.height();
    Width = std::max(Width, Line.naturalTextWidth());
  }
  L.endLayout();
  return Y;
}

}  // namespace

void TDerorIrView::ShowFailure(const std::string& PictureFile, const std::string& Title, const std::string& Reason) {
  const QImage Picture(QStr(PictureFile));
  QFont Bold = font(), Plain = font();
  Bold.setBold(true);
  // A reason of several lines keeps them: a layout breaks only at a line
  // separator.
  QString Lines = QStr(Reason);
  Lines.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout Head(QStr(Title), Bold), Body(Lines, Plain);
  qreal TextW = 0;
  const qreal HeadH = LayOut(Head, TextW), BodyH = LayOut(Body, TextW);
  const int W = (int)std::ceil(std::max<qreal>(Picture.width(), TextW)) + 2 * kMargin;
  const int PicH = Picture.isNull() ? 0 : Picture.height() + kMargin / 2;
  const int H = kMargin + PicH + (int)std::ceil(HeadH + BodyH) + kMargin / 2 + kMargin;
  QImage Img(W, H, QImage::Format_RGB888);
  Img.fill(kGround);
  {
    QPainter P(&Img);
    P.setPen(kInk);
    if (!Picture.isNull()) P.drawImage((W - Picture.width()) / 2, kMargin, Picture);
    const QPointF Text((W - TextW) / 2, kMargin + PicH);
    Head.draw(&P, Text);
    Body.draw(&P, Text + QPointF(0, HeadH + kMargin / 2));
  }
  if (fPdf) fPdf->Shown = false;  // the picture replaces a shown page
  QImageToIEBitmap(Img, fBitmap);
  fSelection = QRect();
  ImageChanged();
}

std::string TDerorIrView::LoadFailure(const std::function<void()>& Load) {
  const std::string Thrown = CatchReason(Load);
  if (Thrown.empty() && !IO().Aborting()) return {};
  // The load keeps the reader's first reason, also when an exception ended
  // it; the exception's text is the reason only when the load kept none.
  const std::string Kept = IO().LastError();
  return !Kept.empty() ? Kept : !Thrown.empty() ? Thrown : "the file could not be loaded";
}
