/*
 * Paints a list of vector objects with a painter whose unit is one background pixel, and
 * implements the view that owns such a list. The view's paintEvent scales its painter to the
 * zoomed image, while IEVObjectsDrawTo paints unscaled into a bitmap, so screen and bitmap share
 * IEVObjectsPaint and the painters per kind behind it. List order is the stacking order: later
 * objects cover earlier ones. Loads and saves hand the list to the stream functions, and the file
 * forms wrap the stream forms in an atomic write. UpdateDpi may arrive on a worker thread and
 * posts itself to the view's thread.
 */
#include "devoduzazevi.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QThread>

#include <algorithm>
#include <cmath>

#include "atomicfile.h"
#include "iebitmapqt.h"
#include "front/deroririo.h"

// ---------------------------------------------------------------------------
// Drawing

namespace {

// Red sits in the lowest byte: 0x0000FF gives QColor(255, 0, 0) and 0xFF0000 gives blue. The top
// byte is ignored.
QColor ToQColor(uint32_t BGR) { return QColor(int(BGR & 0xFF), int((BGR >> 8) & 0xFF), int((BGR >> 16) & 0xFF)); }

// Indexed by the pen style's value, so the order must match TIEVPenStyle and a new style needs an
// entry here.
constexpr Qt::PenStyle kPenStyles[] = {Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::DashDotLine, Qt::NoPen};

QPen MakePen(uint32_t Color, TIEVPenStyle Style, int Width) {
  // A Qt pen of width 0 stays one device pixel wide at any zoom; the minimum of 1 makes thin
  // outlines scale with the image.
  QPen Pen(ToQColor(Color), std::max(1, Width), kPenStyles[Style]);
  Pen.setJoinStyle(Qt::MiterJoin);
  // Square ends: a line covers the whole pixels of its end points.
  Pen.setCapStyle(Qt::SquareCap);
  return Pen;
}

QBrush MakeBrush(const TIEVBrush& B) {
  return B.Style == iebsSolid ? QBrush(ToQColor(B.Color)) : QBrush(Qt::NoBrush);
}

// The rectangle [Left, Right) x [Top, Bottom), with left <= right.
QRectF ObjectRect(const TIEVObject& O) {
  return QRectF(QPointF(std::min(O.Left, O.Right), std::min(O.Top, O.Bottom)),
                QPointF(std::max(O.Left, O.Right), std::max(O.Top, O.Bottom)));
}

// The outline of a box or ellipse runs inside its rectangle.
QRectF StrokeRect(const TIEVObject& O) {
  // Half the pen lies on either side of the stroked path, so the path moves in by half the width:
  // for 10..20 and a pen of 4 it runs 12..18 and the ink covers 10..20. A rectangle no larger than
  // the pen is returned as it is, since the inset would turn it inside out.
  const double H = O.Pen.Style == iepsClear ? 0 : std::max(1, O.Pen.Width) / 2.0;
  const QRectF R = ObjectRect(O);
  return R.width() > 2 * H && R.height() > 2 * H ? R.adjusted(H, H, -H, -H) : R;
}

// A filled arrow head at To, pointing away from From.
void ArrowHead(QPainter& P, QPointF From, QPointF To, const QPen& Pen) {
  // The length grows with the pen but is at least 8: a pen of 1 gives 8, a pen of 5 gives 15. The
  // two back corners lie 0.45 radians (about 26 degrees) to either side of the shaft. If From
  // equals To, the angle is 0 and the head points right.
  const double Len = std::max(8.0, 3.0 * Pen.widthF());
  const double A = std::atan2(To.y() - From.y(), To.x() - From.x());
  const QPointF L(To.x() - Len * std::cos(A - 0.45), To.y() - Len * std::sin(A - 0.45));
  const QPointF R(To.x() - Len * std::cos(A + 0.45), To.y() - Len * std::sin(A + 0.45));
  P.save();
  P.setPen(Qt::NoPen);
  P.setBrush(Pen.color());
  P.drawPolygon(QPolygonF({To, L, R}));
  P.restore();
}

// A box with a solid outline is filled as two areas, so its edges and
// corners cover whole pixels; other outlines are stroked.
void PaintBox(QPainter& P, const TIEVObject& O) {
  if (O.Pen.Style != iepsSolid) {
    P.drawRect(StrokeRect(O));
    return;
  }
  const QRectF Outer = ObjectRect(O);
  const double W = std::max(1, O.Pen.Width);
  const QRectF Inner = Outer.adjusted(W, W, -W, -W);
  // Both rectangles go into one path, whose default odd-even fill leaves the inner one as a hole.
  // A box 0..10 with a pen of 2 has its inner area at 2..8. If the pen leaves no inner area, the
  // path holds just the outer rectangle and the whole box takes the pen's colour.
  QPainterPath Ring;
  Ring.addRect(Outer);
  if (Inner.isValid()) {
    P.fillRect(Inner, P.brush());
    Ring.addRect(Inner);
  }
  P.fillPath(Ring, P.pen().color());
}

// Coordinates name whole pixels, so lines run through pixel centres. With the square caps, a line
// of width 1 from X 3 to 6 covers 3 up to 7, with both end pixels full.
QPointF Centre(int32_t X, int32_t Y) { return QPointF(X + 0.5, Y + 0.5); }

void PaintLines(QPainter& P, const TIEVObject& O) {
  QPolygonF Line;
  if (O.Kind == iekLINE) {
    Line << Centre(O.Left, O.Top) << Centre(O.Right, O.Bottom);
  } else {
    for (const TIEVPoint& Pt : O.Points) Line << Centre(Pt.X, Pt.Y);
  }
  if (Line.size() < 1 || O.Pen.Style == iepsClear) return;
  const QPen Pen = MakePen(O.Pen.Color, O.Pen.Style, O.Pen.Width);
  P.setPen(Pen);
  // A closed polyline is filled and returns here, so arrow heads appear on open lines alone.
  if (O.Kind == iekPOLYLINE && O.PolylineClosed) {
    P.setBrush(MakeBrush(O.Brush));
    P.drawPolygon(Line);
    return;
  }
  P.drawPolyline(Line);
  const qsizetype N = Line.size();
  // Each head takes its direction from the neighbouring point, so on a bent polyline it follows
  // the end segment and not the line as a whole.
  if (N >= 2 && O.StartShape == ieleArrow) ArrowHead(P, Line[1], Line[0], Pen);
  if (N >= 2 && O.EndShape == ieleArrow) ArrowHead(P, Line[N - 2], Line[N - 1], Pen);
}

QFont MakeFont(const TIEVFont& F, int DpiY) {
  QFont Font(QString::fromStdString(F.Name));
  // Points become image pixels: 12 points at 96 DPI give 16. The upper limit keeps the rounded
  // value within int, and the lower one is there because Qt refuses a pixel size of 0.
  Font.setPixelSize(std::max(1, int(std::lround(std::min(F.Size * DpiY / 72.0, 1.0e6)))));
  Font.setBold(F.Bold);
  Font.setItalic(F.Italic);
  Font.setUnderline(F.Underline);
  return Font;
}

// By TIEAlignment.
constexpr Qt::Alignment kAlignments[] = {Qt::AlignLeft, Qt::AlignRight, Qt::AlignHCenter, Qt::AlignJustify};

void PaintText(QPainter& P, const TIEVObject& O, int DpiY) {
  const QFont Font = MakeFont(O.Font, DpiY);
  const QString Text = QString::fromUtf8(O.Text.data(), qsizetype(O.Text.size()));
  QRectF R = ObjectRect(O);
  // An auto-sized text ignores its stored right and bottom edges and takes its measured width and
  // one line's height from Left, Top.
  if (O.Kind == iekTEXT && O.TextAutoSize) {
    const QFontMetricsF M(Font);
    R = QRectF(QPointF(O.Left, O.Top), QSizeF(M.horizontalAdvance(Text), M.height()));
  }
  P.setBrush(MakeBrush(O.Brush));
  P.setPen(Qt::NoPen);
  if (O.Brush.Style == iebsSolid) P.drawRect(R);
  if (O.Kind == iekMEMO && O.MemoBorderStyle != iepsClear) {
    P.setPen(MakePen(O.Pen.Color, O.MemoBorderStyle, O.Pen.Width));
    P.setBrush(Qt::NoBrush);
    P.drawRect(StrokeRect(O));
  }
  P.setFont(Font);
  P.setPen(ToQColor(O.Pen.Color));
  if (O.MemoCharsBrush.Style == iebsSolid) {
    P.setBackgroundMode(Qt::OpaqueMode);
    P.setBackground(ToQColor(O.MemoCharsBrush.Color));
  }
  int Flags = int(kAlignments[O.Alignment]) | Qt::AlignTop;
  if (O.Kind == iekMEMO) Flags |= Qt::TextWordWrap;
  P.drawText(R, Flags, Text);
  P.setBackgroundMode(Qt::TransparentMode);
}

void PaintObject(QPainter& P, const TIEVObject& O, int DpiY, bool Antialias) {
  P.save();
  // 255 is opaque and 0 invisible. The opacity covers the object's outline, fill, text and picture
  // alike.
  P.setOpacity(O.Transparency / 255.0);
  switch (O.Kind) {
    case iekLINE:
    case iekPOLYLINE: PaintLines(P, O); break;
    case iekBOX:
    case iekELLIPSE:
      // Multiplying darkens what lies below instead of covering it, so black text under a yellow
      // box stays black. The restore at the end brings back the normal mode for the next object.
      if (O.Kind == iekBOX && O.BoxHighlight) P.setCompositionMode(QPainter::CompositionMode_Multiply);
      P.setPen(O.Pen.Style == iepsClear ? QPen(Qt::NoPen) : MakePen(O.Pen.Color, O.Pen.Style, O.Pen.Width));
      P.setBrush(MakeBrush(O.Brush));
      if (O.Kind == iekBOX)
        PaintBox(P, O);
      else
        P.drawEllipse(StrokeRect(O));
      break;
    case iekTEXT:
    case iekMEMO: PaintText(P, O, DpiY); break;
    case iekBITMAP:
      if (O.Bitmap != nullptr && !O.Bitmap->IsEmpty()) {
        P.setRenderHint(QPainter::SmoothPixmapTransform, Antialias);
        P.drawImage(ObjectRect(O), IEBitmapToQImage(*O.Bitmap));
      }
      break;
  }
  P.restore();
}

}  // namespace

void IEVObjectsPaint(QPainter& P, const TIEVObjects& Objects, bool Antialias) {
  // These hints are set on the caller's painter and remain set after the call.
  P.setRenderHint(QPainter::Antialiasing, Antialias);
  P.setRenderHint(QPainter::TextAntialiasing, Antialias);
  for (const TIEVObject& O : Objects.Items) PaintObject(P, O, Objects.DpiY, Antialias);
}

void IEVObjectsDrawTo(TIEBitmap& Target, const TIEVObjects& Objects, bool Antialias) {
  if (Target.IsEmpty()) return;
  // Noted before drawing, because the copy back from an ARGB image rewrites Target; a bitmap that
  // had no alpha channel must not end up with one.
  const bool Alpha = Target.HasAlphaChannel();
  QImage Img = IEBitmapToQImage(Target).convertToFormat(QImage::Format_ARGB32);
  {
    // The inner block ends the painter before the image is read back.
    QPainter P(&Img);
    IEVObjectsPaint(P, Objects, Antialias);
  }
  QImageToIEBitmap(Img, Target);
  if (!Alpha) Target.RemoveAlphaChannel();
}

// ---------------------------------------------------------------------------
// The view

DEvoduZaZevi::DEvoduZaZevi(QWidget* Parent) : TDerorIrView(Parent) {}

int DEvoduZaZevi::AddNewObject(const TIEVObject& Object) {
  fObjects.Items.push_back(Object);
  update();
  return ObjectsCount() - 1;
}

bool DEvoduZaZevi::LoadFromStreamIEV(TStream& Stream, TProgressRec& Progress, bool Append) {
  const bool Ok = IEVObjectsLoadFromStream(Stream, fObjects, Append, Progress);
  update();
  return Ok;
}

void DEvoduZaZevi::SaveToStreamIEV(TStream& Stream, int Index) {
  // Other negative values also mean all objects (the save hook passes -3), so they are folded into
  // -1.
  IEVObjectsSaveToStream(Stream, fObjects, -1, Index < 0 ? -1 : Index);
}

bool DEvoduZaZevi::LoadFromStreamAll(TStream& Stream, TProgressRec& Progress) {
  // Both parts are read aside first, so a damaged file leaves the view as
  // it was.
  TIELayerList Layers;
  TIEVObjects Objects;
  if (!IEVectorFileLoadFromStream(Stream, Layers, Objects, Progress)) return false;
  // The local Layers hides the method of the same name, hence this->.
  TIELayerList& Mine = this->Layers();
  Mine.LayersClear();
  // The first layer is copied into the view's existing background layer. The rest are moved over:
  // taking index 1 each time shifts the next one down, which keeps their order.
  if (!Layers.IsEmpty()) Mine.ImageLayer(0)->Assign(*Layers.ImageLayer(0));
  while (Layers.Count() > 1) Mine.Append(Layers.Extract(1));
  fObjects = std::move(Objects);
  NewImage();
  return true;
}

void DEvoduZaZevi::SaveToStreamAll(TStream& Stream, int ImageCompression) {
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  IEVectorFileSaveToStream(Stream, Layers(), fObjects, ImageCompression, Progress);
}

bool DEvoduZaZevi::SaveToFileIEV(const std::string& FileName, int Index, std::string* Reason) {
  return TryAtomicWriteFile(FileName, [&](TStream& S) { SaveToStreamIEV(S, Index); }, Reason);
}

bool DEvoduZaZevi::SaveToFileAll(const std::string& FileName, int ImageCompression, std::string* Reason) {
  return TryAtomicWriteFile(FileName, [&](TStream& S) { SaveToStreamAll(S, ImageCompression); }, Reason);
}

void DEvoduZaZevi::UpdateDpi(int DpiX, int DpiY) {
  // A load on a worker thread writes the resolution there; the objects
  // change on the view's own thread.
  if (QThread::currentThread() != thread()) {
    // The values are captured by copy and the call runs in the view's event loop, where it passes
    // the thread test. Qt drops it if the view is destroyed first.
    QMetaObject::invokeMethod(this, [this, DpiX, DpiY] { UpdateDpi(DpiX, DpiY); }, Qt::QueuedConnection);
    return;
  }
  fObjects.DpiX = std::max(1, DpiX);
  fObjects.DpiY = std::max(1, DpiY);
  update();
}

void DEvoduZaZevi::paintEvent(QPaintEvent* Event) {
  // The base view paints the image first, so the objects land on top. The size test that follows
  // also protects the divisions in the scale.
  TDerorIrView::paintEvent(Event);
  if (fObjects.Items.empty() || IEBitmap().Width() < 1 || IEBitmap().Height() < 1) return;
  const QRectF Where = ImageRect();
  QPainter P(this);
  P.setClipRect(Where);
  P.translate(Where.topLeft());
  // Scaling comes after the translation, so the offset stays in widget pixels. An image 200 pixels
  // wide shown 500 wide gives a factor of 2.5, which also enlarges pens and fonts.
  P.scale(Where.width() / IEBitmap().Width(), Where.height() / IEBitmap().Height());
  IEVObjectsPaint(P, fObjects, Antialias);
}
