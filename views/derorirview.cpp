/*
 * Shows one picture in a widget with zoom, scrolling, a selection and two round buttons; the
 * picture is the view's bitmap, its merged layers, a PDF page or rows rendered by a provider.
 * Positions exist in two systems, content units and widget pixels, and ImageRect and ViewToBitmap
 * convert between them using fZoom and the scroll origin. A change of content goes through
 * ImageChanged, which only marks the picture stale, checks the selection and fits the zoom. The
 * QImage is made later, when a paint or DisplayedImage asks for it. Posted messages take the same
 * path from the event loop.
 */
#include "derorirview.h"

#include <QApplication>
#include <QClipboard>
#include <QGestureEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPanGesture>
#include <QPinchGesture>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "derorirview_pdf.h"
#include "iebitmapqt.h"
#include "ieviewsinit.h"
#include "front/deroririo.h"
#include "uiguard.h"

namespace {

// The lowest byte is red: 0x0080FF gives red 255, green 128, blue 0.
QColor ColorOf(int32_t BGR) { return QColor(BGR & 0xFF, (BGR >> 8) & 0xFF, (BGR >> 16) & 0xFF); }

}  // namespace

TDerorIrView::TDerorIrView(QWidget* Parent) : QWidget(Parent) {
  IEInitialiseViews();
  // Without tracking, moves would arrive only while a button is held, and MouseMoved would stay
  // silent otherwise.
  setMouseTracking(true);
  setMinimumSize(32, 32);
  setAttribute(Qt::WA_AcceptTouchEvents);
  grabGesture(Qt::PinchGesture);
  grabGesture(Qt::PanGesture);
}

TDerorIrView::~TDerorIrView() {
  // The I/O component unregisters itself from the view it is attached to.
  fIO.reset();
  // Called from the destructor's body, while the view's members still exist. A callback must not
  // remove its registration here, as the loop is walking the container.
  for (auto& [Handle, Callback] : fBitmapChange) Callback(ieBitmapChangeDestroying);
}

// Made and attached on first use, so a view that never loads anything carries no component.
TDerorIrIO& TDerorIrView::IO() {
  if (!fIO) {
    fIO = std::make_unique<TDerorIrIO>();
    fIO->SetAttachedDerorIr(this);
  }
  return *fIO;
}

TIOParams& TDerorIrView::IOParams() { return IO().Params(); }

void TDerorIrView::Blank() {
  if (fPdf) fPdf->Shown = false;  // an image or nothing from now on
  fBitmap.Allocate(0, 0, ieNull);
  fBitmap.RemoveAlphaChannel();
  fSelection = QRect();
  ImageChanged();
}

void TDerorIrView::Clear() {
  if (fPdf) fPdf->Shown = false;
  fBitmap.FreeImage();
  fSelection = QRect();
  ImageChanged();
}

// Unlike Blank and Clear, this leaves the bitmap's pixels in place and drops only the alpha
// channel and the selection.
void TDerorIrView::ClearForLoad() {
  if (fPdf) fPdf->Shown = false;
  fBitmap.RemoveAlphaChannel();
  fSelection = QRect();
  ImageChanged();
}

void TDerorIrView::SetBackground(int32_t Value) {
  fBackground = Value;
  update();
}

QSizeF TDerorIrView::DisplaySize() const {
  const QSize C = ContentSize();
  return QSizeF(C.width() * fZoom / 100.0, C.height() * fZoom / 100.0);
}

// Shrinks content that is too large and shows the rest at 100, never enlarged. It runs on every
// resize and content change, so with AutoShrink on a zoom given to SetZoom lasts only until then.
void TDerorIrView::Fit() {
  const QSize C = ContentSize();
  if (!AutoShrink || C.isEmpty()) return;
  if (C.width() > width() || C.height() > height()) {
    // The tighter side decides: 1600 by 900 in a view of 800 by 600 gives 50 and 66.7, so the zoom
    // is 50.
    const double z = std::min(width() * 100.0 / C.width(), height() * 100.0 / C.height());
    fZoom = std::clamp(z, MinZoom, MaxZoom);
  } else {
    fZoom = 100;
  }
  ClampOrigin();
}

// Keeps the origin between 0 and what overhangs the view: content 1000.4 wide in a view of 800
// allows 0 to 201. Content that fits gets 0. Needed after each change of zoom, size or content.
void TDerorIrView::ClampOrigin() {
  const QSizeF S = DisplaySize();
  fViewX = std::clamp(fViewX, 0, std::max(0, (int)std::ceil(S.width()) - width()));
  fViewY = std::clamp(fViewY, 0, std::max(0, (int)std::ceil(S.height()) - height()));
}

void TDerorIrView::SetZoom(double Value) {
  // A NaN would pass through the clamp and spoil the zoom and the origin.
  if (!std::isfinite(Value)) return;
  Value = std::clamp(Value, MinZoom, MaxZoom);
  // Keep the point at the view's centre where it is.
  const QPointF C = ViewToBitmap(QPointF(width() / 2.0, height() / 2.0));
  // The centre was taken with the old zoom, so the zoom may change only now. In a view 800 wide at
  // zoom 100 and origin 200 the centre is 600; at zoom 200 the origin becomes 1200 - 400 = 800.
  fZoom = Value;
  fViewX = (int)std::lround(C.x() * fZoom / 100.0 - width() / 2.0);
  fViewY = (int)std::lround(C.y() * fZoom / 100.0 - height() / 2.0);
  ClampOrigin();
  update();
  emit ZoomChanged(fZoom);
}

void TDerorIrView::SetViewXY(int X, int Y) {
  fViewX = X;
  fViewY = Y;
  ClampOrigin();
  update();
}

void TDerorIrView::ViewUpdate() {
  Fit();
  update();
}

void TDerorIrView::UnlockUpdate() {
  // Locks are counted and a surplus unlock is ignored. Paints were skipped while locked, so the
  // last unlock asks for one.
  if (fLock > 0 && --fLock == 0) update();
}

// Each axis is handled alone, centred when it fits and scrolled when not: content shown at 400 by
// 900 in a view of 800 by 600 with fViewY 100 starts at (200, -100).
QRectF TDerorIrView::ImageRect() const {
  const QSizeF S = DisplaySize();
  const double X = S.width() <= width() ? (width() - S.width()) / 2.0 : -fViewX;
  const double Y = S.height() <= height() ? (height() - S.height()) / 2.0 : -fViewY;
  return QRectF(QPointF(X, Y), S);
}

// The inverse of the placement in ImageRect. A point beside the picture gives a position outside
// the content, which Select clips.
QPointF TDerorIrView::ViewToBitmap(const QPointF& P) const {
  const QRectF R = ImageRect();
  return QPointF((P.x() - R.x()) * 100.0 / fZoom, (P.y() - R.y()) * 100.0 / fZoom);
}

void TDerorIrView::Select(const QRect& BitmapRect) {
  fSelection = BitmapRect.normalized().intersected(QRect(QPoint(0, 0), ContentSize()));
  update();
}

void TDerorIrView::Deselect() {
  fSelection = QRect();
  update();
}

void TDerorIrView::SetShowButtons(unsigned ButtonSet) {
  fButtons = ButtonSet;
  update();
}

QRect TDerorIrView::ButtonRect(TIEViewButton Button) const {
  const int S = 44, M = 12;
  // In a view of 800 by 600 the right button starts at x 744 and both start at y 278.
  const int X = Button == iebtPrevious ? M : width() - M - S;
  return QRect(X, (height() - S) / 2, S, S);
}

bool TDerorIrView::ButtonEnabled(TIEViewButton Button) const { return !OnButtonState || OnButtonState(Button); }

// The view does not own the provider and calls it at each paint, so it must stay alive until
// another, or null, is set. Null returns to the view's own picture.
void TDerorIrView::SetVirtualBitmapProvider(TIEVirtualBitmapProvider* Provider) {
  fProvider = Provider;
  fVirtual.FreeImage();
  update();
}

void TDerorIrView::CopyToClipboard() {
  // The copy is taken from the bitmap, so a PDF page has to be rendered into it first.
  if (PdfViewerEnabled() && PdfViewerNeedSync()) PdfViewerSyncToBitmap();
  if (fBitmap.IsEmpty()) return;
  // The clipboard keeps its image: never the one that reads the bitmap.
  QImage Img = DisplayedImage().copy();
  if (Selected() && PdfShowing()) {
    // The selection is in page points, the bitmap at the sync resolution.
    const double k = PdfSyncDpi / 72.0;
    // If PdfSyncDpi were 144, k would be 2 and a selection of 30 by 40 points would copy 60 by 80
    // pixels. Fractions are rounded outwards.
    Img = Img.copy(QRectF(fSelection.x() * k, fSelection.y() * k, fSelection.width() * k, fSelection.height() * k)
                       .toAlignedRect());
  } else if (Selected()) {
    Img = Img.copy(fSelection);
  }
  QApplication::clipboard()->setImage(Img);
}

bool TDerorIrView::PasteFromClipboard() {
  const QMimeData* M = QApplication::clipboard()->mimeData();
  if (!M || !M->hasImage()) return false;
  QImage Img = qvariant_cast<QImage>(M->imageData());
  if (Img.isNull()) return false;
  QImageToIEBitmap(Img, fBitmap);
  NewImage();
  return true;
}

// Prefers a wrap, a QImage that reads fBitmap's own pixels without copying them. Such a wrap is
// valid only while the bitmap keeps that pixel block, so it is checked on each call. It is const
// because painting and reading need it; only cached state changes.
void TDerorIrView::UpdateImage() const {
  if (!fImageStale && fImageWrapped) {
    // The bitmap may have got another pixel block since (a load, an edit
    // not announced yet): the wrap is kept only while it reads the current
    // one.
    const QImage Now = IEBitmapWrap(fBitmap);
    fImageStale = Now.constBits() != fImage.constBits() || Now.size() != fImage.size() ||
                  Now.format() != fImage.format() || Now.bytesPerLine() != fImage.bytesPerLine();
  }
  if (!fImageStale) return;
  fImageStale = false;
  fImageWrapped = false;
  // Several layers are shown merged; one is the view's own image.
  if (fLayers && fLayers->Count() > 1) {
    TIEBitmap Merged;
    ::LayersDrawTo(*fLayers, Merged);
    // Converted, not wrapped: Merged ends with this block, and a wrap would go on reading its
    // pixels.
    fImage = IEBitmapToQImage(Merged);
    return;
  }
  fImage = IEBitmapWrap(fBitmap);
  fImageWrapped = !fImage.isNull();
  // A bitmap that cannot be wrapped is converted. The check above does not cover this copy, so
  // later edits show only after ImageChanged.
  if (!fImageWrapped) fImage = IEBitmapToQImage(fBitmap);
}

const QImage& TDerorIrView::DisplayedImage() const {
  UpdateImage();
  return fImage;
}

void TDerorIrView::ImageChanged() {
  // The picture is made when it is next drawn or asked for: a load runs
  // this more than once.
  fImageStale = true;
  // The selection survives only if it lies wholly inside the new content.
  if (!Selected() || !QRect(QPoint(0, 0), ContentSize()).contains(fSelection)) fSelection = QRect();
  Fit();
  // Fit returns early when AutoShrink is off, so the origin is clamped here as well.
  ClampOrigin();
  update();
}

// For a new picture: refreshes the view, then tells listeners. ImageChange only tells them,
// ImageChanged only refreshes.
void TDerorIrView::NewImage() {
  ImageChanged();
  emit ImageChangeEvent();
}

void TDerorIrView::ImageChange() { emit ImageChangeEvent(); }

// Returns at once; the message is handled later in the view's own thread, and dropped if the view
// is destroyed first. The last parameter is not used.
void TDerorIrView::PostViewMessage(uint32_t Msg, intptr_t WParam, intptr_t) {
  QMetaObject::invokeMethod(
      this, [this, Msg, WParam] { Guarded(this, "TDerorIrView.HandleMessage", [&] { HandleMessage(Msg, WParam); }); },
      Qt::QueuedConnection);
}

void TDerorIrView::HandleMessage(uint32_t Msg, intptr_t WParam) {
  switch (Msg) {
    case IEM_UPDATE: ImageChanged(); break;
    case IEM_SETBACKGROUND: SetBackground((int32_t)WParam); break;
    case IEM_IMAGELOADED: NewImage(); break;
    default: break;
  }
}

void* TDerorIrView::RegisterBitmapChangeEvent(TIEBitmapChangeCallback Callback) {
  int Handle = fNextHandle++;
  fBitmapChange[Handle] = std::move(Callback);
  // The handle is a plain number in pointer form and must not be dereferenced;
  // RemoveBitmapChangeEvent turns it back.
  return reinterpret_cast<void*>(static_cast<intptr_t>(Handle));
}

void TDerorIrView::RemoveBitmapChangeEvent(void* Handle) {
  fBitmapChange.erase(static_cast<int>(reinterpret_cast<intptr_t>(Handle)));
}

void TDerorIrView::paintEvent(QPaintEvent*) {
  if (fLock > 0) return;
  QPainter P(this);
  P.fillRect(rect(), ColorOf(fBackground));
  // A provider fills the whole widget, so neither the selection nor the buttons are drawn over it.
  if (fProvider) {
    if (width() > 0 && height() > 0) {
      fProvider->Render(fVirtual, width(), height());
      const QImage Rows = IEBitmapWrap(fVirtual);
      P.drawImage(QPoint(0, 0), Rows.isNull() ? IEBitmapToQImage(fVirtual) : Rows);
    }
    return;
  }
  const QRectF Target = ImageRect();
  if (!PaintPdf(P)) {
    // Without a picture the buttons are not drawn either.
    if (DisplayedImage().isNull()) return;
    if (const QImage* S = Shrunk(Target)) {
      P.drawImage(Target.topLeft(), *S);
    } else {
      // At zoom 100 pixels map one to one and need no smoothing; rfNone asks for hard pixels at
      // any zoom.
      P.setRenderHint(QPainter::SmoothPixmapTransform, ZoomFilter != rfNone && fZoom != 100);
      P.drawImage(Target, fImage);
    }
  }
  if (Selected()) {
    const QRectF S(Target.x() + fSelection.x() * fZoom / 100.0, Target.y() + fSelection.y() * fZoom / 100.0,
                   fSelection.width() * fZoom / 100.0, fSelection.height() * fZoom / 100.0);
    // White first, then black dashes over it, so the frame shows on dark and light pictures alike.
    P.setPen(QPen(Qt::white, 1, Qt::SolidLine));
    P.drawRect(S);
    P.setPen(QPen(Qt::black, 1, Qt::DashLine));
    P.drawRect(S);
  }
  for (TIEViewButton B : {iebtPrevious, iebtNext}) {
    if (!ButtonShown(B)) continue;
    const QRect R = ButtonRect(B);
    const bool On = ButtonEnabled(B);
    P.setRenderHint(QPainter::Antialiasing);
    P.setPen(Qt::NoPen);
    P.setBrush(QColor(0, 0, 0, On ? 140 : 60));
    P.drawEllipse(R);
    QPainterPath Arrow;
    const QPointF C = QRectF(R).center();
    // Mirrors the arrow: the tip lies 8 pixels to the left of the centre for the previous button,
    // to the right for the next.
    const double d = B == iebtPrevious ? -1 : 1;
    Arrow.moveTo(C.x() + 8 * d, C.y());
    Arrow.lineTo(C.x() - 6 * d, C.y() - 11);
    Arrow.lineTo(C.x() - 6 * d, C.y() + 11);
    Arrow.closeSubpath();
    P.setBrush(QColor(255, 255, 255, On ? 230 : 80));
    P.drawPath(Arrow);
  }
}

const QImage* TDerorIrView::Shrunk(const QRectF& Target) {
  // A picture drawn smaller than it is and seen whole (a fitted image) is
  // shrunk once from the bitmap's rows; larger or partly seen pictures are
  // drawn by the painter from the visible part.
  // In device pixels: a high-density screen gets its own resolution.
  const double Ratio = devicePixelRatioF();
  // With a ratio of 2, a target of 400 by 300 is shrunk to 800 by 600 pixels.
  const QSize Size = (Target.size() * Ratio).toSize();
  const bool Nearest = ZoomFilter == rfNone;
  if (!fImageWrapped || Target.x() < 0 || Target.y() < 0 || Size.isEmpty() || Size.width() >= fImage.width() ||
      Size.height() >= fImage.height() || Target.width() > width() || Target.height() > height())
    return nullptr;
  // The key changes whenever UpdateImage makes a new fImage, so the kept copy is reused for
  // repaints but not after ImageChanged.
  if (fShrunk.size() == Size && fShrunk.devicePixelRatio() == Ratio && fShrunkOf == fImage.cacheKey() &&
      fShrunkNearest == Nearest)
    return &fShrunk;
  if (fShrunk.size() != Size) fShrunk = QImage(Size, QImage::Format_RGB32);
  if (!IEShrinkToQImage(fBitmap, fShrunk, Nearest)) {
    // A null image cannot match the size test above, so a half-made copy is not taken for a
    // finished one.
    fShrunk = QImage();
    return nullptr;
  }
  // Tells the painter to draw the device pixels at the target's logical size.
  fShrunk.setDevicePixelRatio(Ratio);
  fShrunkOf = fImage.cacheKey();
  fShrunkNearest = Nearest;
  return &fShrunk;
}

void TDerorIrView::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  // Zoom and origin are settled before Resized goes out, so its handlers see the final state.
  Fit();
  ClampOrigin();
  emit Resized(width(), height());
}

void TDerorIrView::mouseDoubleClickEvent(QMouseEvent*) { emit DblClick(); }

void TDerorIrView::mousePressEvent(QMouseEvent* Event) {
  // The PDF side gets each mouse event first, with 0 for press, 1 for move and 2 for release; when
  // it takes one, nothing below runs.
  if (PdfMouse(Event, 0)) return;
  const QPoint Pos = Event->position().toPoint();
  emit MouseDown(Event->button(), Pos.x(), Pos.y());
  if (Event->button() != Qt::LeftButton) {
    if (Event->button() == Qt::MiddleButton) {
      fPanning = true;
      fPanLast = Pos;
    }
    return;
  }
  for (TIEViewButton B : {iebtPrevious, iebtNext}) {
    if (ButtonShown(B) && ButtonRect(B).contains(Pos)) {
      if (ButtonEnabled(B)) emit ButtonClick(B, (Event->modifiers() & Qt::ShiftModifier) != 0);
      // A disabled button also swallows the press, so no selection starts beneath it.
      return;
    }
  }
  if ((MouseInteract & miSelect) && !fProvider && !fBitmap.IsEmpty()) {
    fSelecting = true;
    fSelStart = ViewToBitmap(Event->position());
    fSelection = QRect();
    update();
  }
}

void TDerorIrView::mouseMoveEvent(QMouseEvent* Event) {
  if (PdfMouse(Event, 1)) return;
  const QPoint Pos = Event->position().toPoint();
  if (fPanning) {
    // The content follows the pointer: moving 10 pixels to the right lowers fViewX by 10.
    SetViewXY(fViewX - (Pos.x() - fPanLast.x()), fViewY - (Pos.y() - fPanLast.y()));
    fPanLast = Pos;
  } else if (fSelecting && (Event->buttons() & Qt::LeftButton)) {
    const QPointF E = ViewToBitmap(Event->position());
    // Dragging in any direction works, and touched pixels count whole: from 10.4 to 12.2 selects
    // 10 to 12, a width of 3.
    Select(QRectF(fSelStart, E).normalized().toAlignedRect());
  }
  emit MouseMoved(Event->buttons());
  emit MouseMove2(Event->buttons(), Pos.x(), Pos.y());
}

void TDerorIrView::mouseReleaseEvent(QMouseEvent* Event) {
  if (PdfMouse(Event, 2)) return;
  if (Event->button() == Qt::MiddleButton) fPanning = false;
  if (Event->button() == Qt::LeftButton && fSelecting) {
    fSelecting = false;
    // A click without a drag leaves nothing selected.
    if (fSelection.width() < 2 || fSelection.height() < 2) Deselect();
  }
}

void TDerorIrView::wheelEvent(QWheelEvent* Event) {
  const int Notches = Event->angleDelta().y() / 120;
  if (Notches == 0) return;
  // Turning the wheel away from the user moves towards the top. At 10 percent a view 600 high
  // scrolls 60 pixels a notch; the minimum of 1 keeps very low views moving.
  SetViewXY(fViewX, fViewY - Notches * std::max(1, height() * MouseWheelPercent / 100));
  Event->accept();
}

bool TDerorIrView::GestureEvent(QGestureEvent* Event) {
  if (auto* Pinch = static_cast<QPinchGesture*>(Event->gesture(Qt::PinchGesture))) {
    // The factor is the change since the last event, so it multiplies the current zoom.
    if (Pinch->changeFlags() & QPinchGesture::ScaleFactorChanged) SetZoom(fZoom * Pinch->scaleFactor());
  }
  if (auto* Pan = static_cast<QPanGesture*>(Event->gesture(Qt::PanGesture))) {
    const QPointF D = Pan->delta();
    SetViewXY(fViewX - (int)D.x(), fViewY - (int)D.y());
  }
  Event->accept();
  return true;
}

bool TDerorIrView::event(QEvent* Event) {
  if (Event->type() == QEvent::Gesture) return GestureEvent(static_cast<QGestureEvent*>(Event));
  if (Event->type() == QEvent::NativeGesture) {
    auto* N = static_cast<QNativeGestureEvent*>(Event);
    if (N->gestureType() == Qt::ZoomNativeGesture) {
      // The value is also a step: 0.1 at zoom 50 gives 55.
      SetZoom(fZoom * (1.0 + N->value()));
      return true;
    }
    if (N->gestureType() == Qt::PanNativeGesture) {
      SetViewXY(fViewX - (int)N->delta().x(), fViewY - (int)N->delta().y());
      return true;
    }
  }
  // The base class passes the remaining events on to the paint, mouse, wheel and resize handlers.
  return QWidget::event(Event);
}
