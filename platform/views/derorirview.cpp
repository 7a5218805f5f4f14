/*
 * Paints one bitmap through fImage, a QImage that ImageChanged makes from it, so changed pixels
 * appear only after that call. Requests from other threads are queued by PostViewMessage and
 * carried out by HandleMessage on the view's thread.
 */
#include "derorirview.h"

#include <QMouseEvent>
#include <QPainter>

#include "iebitmapqt.h"
#include "imageio/deroririo.h"

namespace {

// Red is in the lowest byte: 0x00FF8000 gives red 0, green 128, blue 255.
QColor ColorOf(int32_t BGR) { return QColor(BGR & 0xFF, (BGR >> 8) & 0xFF, (BGR >> 16) & 0xFF); }

}  // namespace

TDerorIrView::TDerorIrView(QWidget* Parent) : QWidget(Parent) {
  setMouseTracking(true);
  setMinimumSize(32, 32);
}

TDerorIrView::~TDerorIrView() {
  // The I/O component unregisters itself from the view it is attached to.
  fIO.reset();
  for (auto& [Handle, Callback] : fBitmapChange) Callback(ieBitmapChangeDestroying);
}

TDerorIrIO& TDerorIrView::IO() {
  if (!fIO) {
    fIO = std::make_unique<TDerorIrIO>();
    fIO->SetAttachedDerorIr(this);
  }
  return *fIO;
}

TIOParams& TDerorIrView::IOParams() { return IO().Params(); }

void TDerorIrView::Blank() {
  fBitmap.Allocate(0, 0, ieNull);
  fBitmap.RemoveAlphaChannel();
  ImageChanged();
}

void TDerorIrView::Clear() {
  fBitmap.FreeImage();
  ImageChanged();
}

void TDerorIrView::SetBackground(int32_t Value) {
  fBackground = Value;
  update();
}

void TDerorIrView::ImageChanged() {
  fImage = IEBitmapToQImage(fBitmap);
  update();
}

void TDerorIrView::PostViewMessage(uint32_t Msg, intptr_t WParam, intptr_t) {
  // The queued call runs later in the view's event loop and is dropped if the view is destroyed
  // first. The third argument is not passed on.
  QMetaObject::invokeMethod(this, [this, Msg, WParam] { HandleMessage(Msg, WParam); }, Qt::QueuedConnection);
}

void TDerorIrView::HandleMessage(uint32_t Msg, intptr_t WParam) {
  switch (Msg) {
    case IEM_UPDATE: ImageChanged(); break;
    case IEM_SETBACKGROUND: SetBackground((int32_t)WParam); break;
    case IEM_IMAGELOADED: ImageChanged(); break;
    default: break;
  }
}

void* TDerorIrView::RegisterBitmapChangeEvent(TIEBitmapChangeCallback Callback) {
  // Handles count up from 1, so none is a null pointer.
  int Handle = fNextHandle++;
  fBitmapChange[Handle] = std::move(Callback);
  return reinterpret_cast<void*>(static_cast<intptr_t>(Handle));
}

void TDerorIrView::RemoveBitmapChangeEvent(void* Handle) {
  fBitmapChange.erase(static_cast<int>(reinterpret_cast<intptr_t>(Handle)));
}

void TDerorIrView::paintEvent(QPaintEvent*) {
  QPainter P(this);
  P.fillRect(rect(), ColorOf(fBackground));
  if (fImage.isNull()) return;
  QSize S = fImage.size();
  // Only ever shrinks: 800 x 600 in a 400 x 400 view is drawn as 400 x 300 at y 50. Without
  // AutoShrink a larger image is centred and its edges are cut off.
  if (AutoShrink && (S.width() > width() || S.height() > height())) S.scale(size(), Qt::KeepAspectRatio);
  QRect Target(QPoint((width() - S.width()) / 2, (height() - S.height()) / 2), S);
  P.setRenderHint(QPainter::SmoothPixmapTransform, ZoomFilter != rfNone);
  P.drawImage(Target, fImage);
}

void TDerorIrView::mouseDoubleClickEvent(QMouseEvent*) { emit DblClick(); }

void TDerorIrView::mouseMoveEvent(QMouseEvent* Event) { emit MouseMoved(Event->buttons()); }
