// The device-context machine on QPainter.
#include "platform/metafile/mfdc.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <algorithm>
#include <cmath>

namespace iemf {

namespace {

// Logical units per millimetre of the metric map modes (y grows upwards).
double UnitsPerMm(int MapMode) {
  // The 0 of the default case marks a mode without a fixed physical size. LogicalToDevice tests
  // for it and then takes the scale from the extents, or leaves it at 1.
  switch (MapMode) {
    case MM_LOMETRIC: return 10;
    case MM_HIMETRIC: return 100;
    case MM_LOENGLISH: return 100 / 25.4;
    case MM_HIENGLISH: return 1000 / 25.4;
    case MM_TWIPS: return 1440 / 25.4;
    default: return 0;
  }
}

// A zero extent gives scale 1, so a broken window or viewport cannot produce an infinite mapping.
double Ratio(double a, double b) { return b == 0 ? 1 : a / b; }

// Binary raster operations as composition modes; Nop and the constant
// colours are handled by the caller.
struct TRop2 {
  int Code;
  QPainter::CompositionMode Mode;
};
// A code that is not listed, R2_COPYPEN among them, falls back to plain SourceOver in Prepare.
constexpr TRop2 kRop2[] = {
    {4, QPainter::RasterOp_NotSource},
    {6, QPainter::RasterOp_NotDestination},
    {7, QPainter::RasterOp_SourceXorDestination},
    {9, QPainter::RasterOp_SourceAndDestination},
    {15, QPainter::RasterOp_SourceOrDestination},
};

// Ternary raster operations with a source, as composition modes.
struct TRop3 {
  uint32_t Code;
  QPainter::CompositionMode Mode;
};
// The four codes that kRop3 does not list need no source image and are carried out by PatBlt.
constexpr uint32_t SRCCOPY = 0x00CC0020, BLACKNESS = 0x00000042, WHITENESS = 0x00FF0062, PATCOPY = 0x00F00021,
                   DSTINVERT = 0x00550009, PATINVERT = 0x005A0049;
// A code missing here is drawn by Blit as a plain copy, the same as SRCCOPY.
constexpr TRop3 kRop3[] = {
    {SRCCOPY, QPainter::CompositionMode_SourceOver},
    {0x00EE0086, QPainter::RasterOp_SourceOrDestination},   // SRCPAINT
    {0x008800C6, QPainter::RasterOp_SourceAndDestination},  // SRCAND
    {0x00660046, QPainter::RasterOp_SourceXorDestination},  // SRCINVERT
    {0x00330008, QPainter::RasterOp_NotSource},             // NOTSRCCOPY
};

// A font's em in target pixels is capped so that a hostile height does not
// ask for glyphs of absurd size.
constexpr double kMaxEmPx = 16384;

// Qt rounds target coordinates to int in places: what lands this far from
// any target is left out rather than handed on.
constexpr double kGuard = double(1 << 24);
// Testing the four edges catches a far position as well as a huge size. A rectangle from 0 to
// 20000000 fails, because its right edge is beyond kGuard (16777216). NaN and infinity fail too.
bool Sane(const QRectF& R) {
  for (double v : {R.left(), R.top(), R.right(), R.bottom()})
    if (!std::isfinite(v) || std::fabs(v) > kGuard) return false;
  return true;
}

}  // namespace

TDeviceContext::TDeviceContext(QPainter* Painter) : fP(Painter) {}

// Maps p to (p - WinOrg) * scale + VpOrg. Qt applies the leftmost factor of a product first, so
// the order of the three factors matters. With WinOrg 0, WinExt 1000, VpExt 500 and VpOrg 20, x =
// 200 is scaled by 0.5 to 100 and lands at 120.
QTransform TDeviceContext::LogicalToDevice() const {
  double sx = 1, sy = 1;
  const double Upm = UnitsPerMm(fS.MapMode);
  if (Upm > 0) {
    // In LOMETRIC at 4 pixels per millimetre one unit is 4 / 10 = 0.4 pixels. The y scale is
    // negative because these modes count upwards while device rows count downwards.
    sx = fPxPerMmX / Upm;
    sy = -fPxPerMmY / Upm;
  } else if (fS.MapMode == MM_ANISOTROPIC || fS.MapMode == MM_ISOTROPIC) {
    sx = Ratio(fS.VpExt.x(), fS.WinExt.x());
    sy = Ratio(fS.VpExt.y(), fS.WinExt.y());
    if (fS.MapMode == MM_ISOTROPIC) {
      // Isotropic mapping uses the smaller scale on both axes but keeps the direction of each: 2
      // and -0.5 become 0.5 and -0.5.
      const double m = std::min(std::fabs(sx), std::fabs(sy));
      sx = std::copysign(m, sx);
      sy = std::copysign(m, sy);
    }
  }
  return QTransform::fromTranslate(-fS.WinOrg.x(), -fS.WinOrg.y()) * QTransform::fromScale(sx, sy) *
         QTransform::fromTranslate(fS.VpOrg.x(), fS.VpOrg.y());
}

// Computed afresh on each call from the current state, so a changed mapping affects the next
// drawing call but not a clip already stored in target coordinates.
QTransform TDeviceContext::LogicalToTarget() const { return fS.World * LogicalToDevice() * fDevice; }

// ---- objects ----

bool TDeviceContext::PutObject(size_t Index, TObject Obj, std::string& Reason) {
  // The table does not grow here; its size comes from SetObjectCount. A slot that is already taken
  // is simply overwritten.
  if (Index >= fObjects.size()) {
    Reason = "object index " + std::to_string(Index) + " outside the table of " + std::to_string(fObjects.size());
    return false;
  }
  fObjects[Index] = std::move(Obj);
  return true;
}

bool TDeviceContext::AddObject(TObject Obj, std::string& Reason) {
  // WMF records refer to objects by slot number without storing it at creation, so the search must
  // start at 0 and take the first hole. If slot 1 of three used slots is deleted, the next object
  // becomes number 1.
  for (auto& Slot : fObjects)
    if (Slot.Kind == TObjKind::None) {
      Slot = std::move(Obj);
      return true;
    }
  Reason = "more objects than the header's table of " + std::to_string(fObjects.size());
  return false;
}

const TObject* TDeviceContext::Object(size_t Index) const {
  // An empty slot counts as missing, just like an index past the end. The pointer leads into the
  // table, so it holds until that slot or the table is replaced.
  return Index < fObjects.size() && fObjects[Index].Kind != TObjKind::None ? &fObjects[Index] : nullptr;
}

bool TDeviceContext::Select(size_t Index, std::string& Reason) {
  const TObject* O = Object(Index);
  if (O == nullptr) {
    Reason = "selects object " + std::to_string(Index) + ", which does not exist";
    return false;
  }
  // Pens, brushes and fonts are copied into the state, so deleting or replacing the slot later
  // leaves the selection intact. A region becomes the new clip, and a palette is accepted without
  // effect.
  if (O->Kind == TObjKind::Pen) fS.Pen = O->Pen;
  if (O->Kind == TObjKind::Brush) fS.Brush = O->Brush;
  if (O->Kind == TObjKind::Font) fS.Font = *O;
  if (O->Kind == TObjKind::Region) CombineClip(O->Region, RGN_COPY);
  return true;
}

bool TDeviceContext::SelectStock(uint32_t Stock, std::string& Reason) {
  static const QColor Greys[] = {Qt::white, QColor(192, 192, 192), QColor(128, 128, 128), QColor(64, 64, 64),
                                 Qt::black};
  // Numbers 0 to 4 index the grey table and the width-0 pens come out as hairlines in Emit. The
  // stock fonts share the default TObject, whose height 0 makes Text use 12 units. 15, 18 and 19
  // are accepted and change nothing.
  if (Stock <= 4) fS.Brush = QBrush(Greys[Stock]);
  else if (Stock == 5) fS.Brush = QBrush(Qt::NoBrush);
  else if (Stock == 6) fS.Pen = QPen(Qt::white, 0);
  else if (Stock == 7) fS.Pen = QPen(Qt::black, 0);
  else if (Stock == 8) fS.Pen = QPen(Qt::NoPen);
  else if (Stock >= 10 && Stock <= 17 && Stock != 15) fS.Font = TObject();
  else if (Stock != 15 && Stock != 18 && Stock != 19) {
    Reason = "selects stock object " + std::to_string(Stock) + ", which does not exist";
    return false;
  }
  return true;
}

bool TDeviceContext::Delete(size_t Index, std::string& Reason) {
  if (Index >= fObjects.size()) {
    Reason = "deletes object " + std::to_string(Index) + " outside the table of " + std::to_string(fObjects.size());
    return false;
  }
  // Emptying a slot that is already empty succeeds. The freed slot can be taken again by
  // AddObject.
  fObjects[Index] = TObject();
  return true;
}

TObject TDeviceContext::MakePen(int Style, double Width, QColor Color) {
  TObject O;
  O.Kind = TObjKind::Pen;
  static const Qt::PenStyle Styles[] = {Qt::SolidLine,      Qt::DashLine, Qt::DotLine, Qt::DashDotLine,
                                        Qt::DashDotDotLine, Qt::NoPen,    Qt::SolidLine};
  // The style packs three fields: dash pattern in the low four bits, cap in 0x0F00 and join in
  // 0xF000. Style 0x2201 gives a dashed pen with flat caps and miter joins. A pattern above 6
  // becomes solid, which also keeps the table index in range.
  const int Kind = Style & 0x0F;
  O.Pen = QPen(Color, std::clamp(Width, 0.0, 1e6), Kind <= 6 ? Styles[Kind] : Qt::SolidLine);
  const int Cap = Style & 0x0F00, Join = Style & 0xF000;
  O.Pen.setCapStyle(Cap == 0x100 ? Qt::SquareCap : Cap == 0x200 ? Qt::FlatCap : Qt::RoundCap);
  O.Pen.setJoinStyle(Join == 0x1000 ? Qt::BevelJoin : Join == 0x2000 ? Qt::MiterJoin : Qt::RoundJoin);
  return O;
}

TObject TDeviceContext::MakeBrush(int Style, QColor Color, int Hatch) {
  TObject O;
  O.Kind = TObjKind::Brush;
  static const Qt::BrushStyle Hatches[] = {Qt::HorPattern,   Qt::VerPattern,   Qt::FDiagPattern,
                                           Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
  // Style 1 paints nothing and style 2 is hatched, or solid when its hatch number is outside 0 to
  // 5. Other styles give a solid brush of Color, which a caller with a pattern bitmap replaces
  // afterwards.
  if (Style == 1) O.Brush = QBrush(Qt::NoBrush);
  else if (Style == 2) O.Brush = QBrush(Color, Hatch >= 0 && Hatch < 6 ? Hatches[Hatch] : Qt::SolidPattern);
  else O.Brush = QBrush(Color);
  return O;
}

TObject TDeviceContext::MakeFont(const TLogFont& F) {
  TObject O;
  O.Kind = TObjKind::Font;
  if (!F.Face.empty()) O.Font.setFamily(QString::fromStdString(F.Face));
  // Weight 0 means no preference and becomes the normal 400. The clamp keeps the value inside the
  // 1 to 1000 that QFont accepts.
  O.Font.setWeight(QFont::Weight(std::clamp(F.Weight == 0 ? 400 : F.Weight, 1, 1000)));
  O.Font.setItalic(F.Italic);
  O.Font.setUnderline(F.Underline);
  O.Font.setStrikeOut(F.StrikeOut);
  // The height is not put into the QFont, because its pixel size depends on the mapping in force
  // when the text is drawn. Text works it out then.
  O.FontHeight = F.Height;
  O.Escapement = F.Escapement;
  return O;
}

// ---- SaveDC ----

bool TDeviceContext::SaveDC(std::string& Reason) {
  // The depth limit keeps a file of nothing but save records from using up memory, since each
  // level copies the whole state including its clip path.
  if (fStack.size() >= size_t(kMaxSaveDepth)) {
    Reason = "SaveDC nested deeper than " + std::to_string(kMaxSaveDepth);
    return false;
  }
  // The open path, the object table and the device mapping are not part of TState, so a later
  // RestoreDC leaves them as they are.
  fStack.push_back(fS);
  return true;
}

bool TDeviceContext::RestoreDC(int Which, std::string& Reason) {
  const int64_t Depth = int64_t(fStack.size());
  // With three saved states, -1 and 3 both give index 2, while -3 and 1 give index 0. The sum is
  // done in 64 bits so that an extreme Which cannot overflow.
  const int64_t Target = Which < 0 ? Depth + Which : int64_t(Which) - 1;
  if (Which == 0 || Target < 0 || Target >= Depth) {
    Reason = "RestoreDC " + std::to_string(Which) + " with " + std::to_string(Depth) + " saved states";
    return false;
  }
  fS = fStack[size_t(Target)];
  // The restored level is dropped together with those above it. After restoring level 1 of three
  // the stack is empty.
  fStack.resize(size_t(Target));
  return true;
}

// ---- drawing ----

void TDeviceContext::Grow(const QRectF& R) { fBounds = fBounds.isNull() ? R : fBounds.united(R); }

// Sets up the painter from the current state before each drawing step, so nothing is carried over
// from the step before. It needs a painter, so callers must leave earlier in a measuring pass.
// Callers that want another transform or composition mode set it after this call.
void TDeviceContext::Prepare(bool UsePen, bool UseBrush) {
  // The clip is kept in target coordinates and Qt reads a clip path through the current transform,
  // so it has to be set before the logical mapping is installed.
  fP->setTransform(QTransform());
  if (fS.Clip) fP->setClipPath(*fS.Clip);
  else fP->setClipping(false);
  fP->setTransform(LogicalToTarget());
  QPainter::CompositionMode Mode = QPainter::CompositionMode_SourceOver;
  for (const auto& R : kRop2)
    if (R.Code == fS.Rop2) Mode = R.Mode;
  fP->setCompositionMode(Mode);
  QPen Pen = UsePen ? fS.Pen : QPen(Qt::NoPen);
  QBrush Brush = UseBrush ? fS.Brush : QBrush(Qt::NoBrush);
  // Black and white drawing modes paint with that colour whatever is selected.
  if (fS.Rop2 == 1 || fS.Rop2 == 16) {
    const QColor C = fS.Rop2 == 1 ? Qt::black : Qt::white;
    // The dash pattern and width stay as selected and just the colour changes. An empty brush is
    // left empty, so an unfilled shape does not become a solid one.
    Pen.setColor(C);
    if (Brush.style() != Qt::NoBrush) Brush = QBrush(C);
  }
  fP->setPen(Pen);
  fP->setBrush(Brush);
}

// Draws a path given in logical units with the selected pen and brush, or adds its extent to the
// bounds in a measuring pass. It ignores the path bracket, so Shape has to divert shapes before
// they get here.
void TDeviceContext::Emit(const QPainterPath& Path, bool Fill, bool Stroke) {
  if (fS.Rop2 == R2_NOP) return;
  Stroke = Stroke && fS.Pen.style() != Qt::NoPen;
  Fill = Fill && fS.Brush.style() != Qt::NoBrush;
  if (!Fill && !Stroke) return;
  const QTransform L2T = LogicalToTarget();
  // The square root of the determinant is the mean scale of the mapping. With scales 2 and 8 it is
  // 4, so a pen of width 3 counts as 12 pixels.
  const double PenPx = Stroke ? fS.Pen.widthF() * std::sqrt(std::fabs(L2T.determinant())) : 0;
  // A pen narrower than a device pixel (a width-0 pen among them) is drawn
  // as the system renderers draw it: one pixel wide, opaque, not smoothed.
  const bool Hairline = Stroke && PenPx < 1;
  const double Half = PenPx / 2;
  // Half the pen lies outside the outline, so the extent is widened by it on each side.
  const QRectF Reach = L2T.map(Path).boundingRect().adjusted(-Half, -Half, Half, Half);
  if (!Sane(Reach)) return;
  if (fP == nullptr) {
    Grow(Reach);
    return;
  }
  QPainterPath P = Path;
  P.setFillRule(fS.PolyFill == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
  // A hatched brush on an opaque background fills the gaps with the
  // background colour first.
  const auto Style = fS.Brush.style();
  if (Fill && Style != Qt::SolidPattern && Style != Qt::TexturePattern && fS.BkMode == OPAQUE_BK) {
    // The background goes down without pen or brush, then the Prepare calls below set them for the
    // hatch drawn on top.
    Prepare(false, false);
    fP->fillPath(P, fS.BkColor);
  }
  if (!Hairline) {
    Prepare(Stroke, Fill);
    fP->drawPath(P);
    return;
  }
  // A hairline is drawn apart from the fill, since smoothing is turned off for the line but should
  // stay as it was for the filled area.
  if (Fill) {
    Prepare(false, true);
    fP->drawPath(P);
  }
  Prepare(true, false);
  // The pen is taken back from the painter rather than from the state, so that the black or white
  // forced by Prepare is kept. A cosmetic pen ignores the transform and stays one pixel wide at
  // any scale.
  QPen Pen = fP->pen();
  Pen.setCosmetic(true);
  Pen.setWidth(1);
  fP->setPen(Pen);
  const bool Smooth = fP->testRenderHint(QPainter::Antialiasing);
  fP->setRenderHint(QPainter::Antialiasing, false);
  fP->drawPath(P);
  fP->setRenderHint(QPainter::Antialiasing, Smooth);
}

void TDeviceContext::Shape(const QPainterPath& P, bool Fill, bool Stroke) {
  // Inside a bracket Fill and Stroke are dropped: DrawPath later decides for the whole path.
  if (fInPath) {
    fPath.addPath(P);
    return;
  }
  Emit(P, Fill, Stroke);
}

void TDeviceContext::MoveTo(QPointF P) {
  fS.Cur = P;
  // Inside a bracket this starts a new figure, and the lines that follow continue from P.
  if (fInPath) fPath.moveTo(P);
}

void TDeviceContext::LineTo(QPointF P) {
  if (fInPath) {
    if (fPath.elementCount() == 0) fPath.moveTo(fS.Cur);
    fPath.lineTo(P);
  } else {
    // Outside a bracket each segment is emitted as its own path, starting at the current position.
    QPainterPath Line(fS.Cur);
    Line.lineTo(P);
    Emit(Line, false, true);
  }
  fS.Cur = P;
}

void TDeviceContext::Polyline(const std::vector<QPointF>& Pts) {
  if (Pts.empty()) return;
  // The current position is neither used nor moved here, unlike in LineTo.
  QPainterPath P(Pts[0]);
  for (size_t i = 1; i < Pts.size(); ++i) P.lineTo(Pts[i]);
  Shape(P, false, true);
}

void TDeviceContext::PolyBezier(const std::vector<QPointF>& Pts, bool FromCurrent) {
  // From the current position all points are controls and ends of curves; otherwise Pts[0] is the
  // start. Seven points then give two curves, 1 to 3 and 4 to 6. Points left over at the end that
  // do not make a full group of three are ignored.
  size_t i = FromCurrent ? 0 : 1;
  if (!FromCurrent && Pts.empty()) return;
  QPainterPath P(FromCurrent ? fS.Cur : Pts[0]);
  // In a bracket the curve starts where the path ends, so that connectPath extends the open figure
  // instead of beginning another.
  if (fInPath && FromCurrent && fPath.elementCount() > 0) P = QPainterPath(fPath.currentPosition());
  for (; i + 3 <= Pts.size(); i += 3) P.cubicTo(Pts[i], Pts[i + 1], Pts[i + 2]);
  if (FromCurrent) fS.Cur = P.currentPosition();
  if (fInPath && FromCurrent) {
    fPath.connectPath(P);
    return;
  }
  Shape(P, false, true);
}

void TDeviceContext::Polygons(const std::vector<std::vector<QPointF>>& Polys) {
  // The polygons share one path so that the fill rule sees them together: with ALTERNATE, a
  // polygon inside another leaves a hole.
  QPainterPath P;
  for (const auto& Poly : Polys) {
    if (Poly.empty()) continue;
    P.moveTo(Poly[0]);
    for (size_t i = 1; i < Poly.size(); ++i) P.lineTo(Poly[i]);
    P.closeSubpath();
  }
  Shape(P, true, true);
}

void TDeviceContext::Rectangle(const QRectF& R) {
  QPainterPath P;
  // Corners may come in any order, so the rectangle is normalized before it goes into the path.
  P.addRect(R.normalized());
  Shape(P, true, true);
}

void TDeviceContext::RoundRect(const QRectF& R, double W, double H) {
  QPainterPath P;
  // W and H are the full width and height of the corner ellipse while Qt wants radii, so 20
  // becomes 10. The sign is dropped.
  P.addRoundedRect(R.normalized(), std::fabs(W) / 2, std::fabs(H) / 2);
  Shape(P, true, true);
}

void TDeviceContext::Ellipse(const QRectF& R) {
  QPainterPath P;
  P.addEllipse(R.normalized());
  Shape(P, true, true);
}

void TDeviceContext::Arc(TArc Kind, const QRectF& Box, QPointF Start, QPointF End) {
  const QRectF B = Box.normalized();
  const QPointF C = B.center();
  // Start and End only give directions from the centre and need not lie on the ellipse. The y
  // difference is negated because Qt counts angles counterclockwise while y grows downwards.
  auto Angle = [&](QPointF P) { return std::atan2(-(P.y() - C.y()), P.x() - C.x()) * 180 / M_PI; };
  const double A0 = Angle(Start);
  double Sweep = Angle(End) - A0;
  // GDI goes counterclockwise on the device; a flipped mapping turns that
  // into clockwise in logical units.
  const bool Flipped = LogicalToDevice().determinant() < 0;
  // Ccw holds when no clockwise arc is asked for and the mapping is not flipped, or when both are
  // the case. From 0 to 90 degrees the sweep is then 90, and otherwise 90 - 360 = -270. Equal
  // directions give a full turn.
  const bool Ccw = fS.ArcClockwise == Flipped;
  if (Ccw) {
    while (Sweep <= 0) Sweep += 360;
  } else {
    while (Sweep >= 0) Sweep -= 360;
  }
  QPainterPath P;
  if (Kind == TArc::Pie) {
    P.moveTo(C);
    P.arcTo(B, A0, Sweep);
    P.closeSubpath();
  } else {
    P.arcMoveTo(B, A0);
    if (Kind == TArc::ArcTo) {
      // ArcTo first draws a line from the current position to the start of the arc; the arc is
      // then appended to that same path.
      QPainterPath L(fS.Cur);
      L.lineTo(P.currentPosition());
      P = L;
    }
    P.arcTo(B, A0, Sweep);
    if (Kind == TArc::Chord) P.closeSubpath();
  }
  if (Kind == TArc::ArcTo) fS.Cur = P.currentPosition();
  if (fInPath && Kind == TArc::ArcTo) {
    // Joined to the open figure rather than added as a separate one, so a later CloseFigure closes
    // the line and the arc together.
    fPath.connectPath(P);
    return;
  }
  Shape(P, Kind == TArc::Chord || Kind == TArc::Pie, true);
}

void TDeviceContext::SetPixel(QPointF Pt, QColor Color) {
  const QPointF T = LogicalToTarget().map(Pt);
  if (!Sane(QRectF(T, QSizeF(1, 1)))) return;
  if (fP == nullptr) {
    Grow(QRectF(T, QSizeF(1, 1)));
    return;
  }
  Prepare(false, false);
  // A pixel is one target pixel however large the scale is, so the logical mapping is replaced and
  // the point is rounded down to the grid: (10.7, 3.2) fills the pixel at (10, 3).
  fP->setTransform(QTransform());
  fP->fillRect(QRectF(std::floor(T.x()), std::floor(T.y()), 1, 1), Color);
}

void TDeviceContext::Text(QPointF Ref, const std::u16string& Chars, const std::vector<double>& Dx,
                          const QRectF* Opaque) {
  // Fonts need the application's font database.
  if (QGuiApplication::instance() == nullptr) {
    if (fP != nullptr) NoteTextNotDrawn(Chars);
    return;
  }
  const QTransform L2T = LogicalToTarget();
  // Text is laid out in target pixels. Sx and Sy are the lengths in pixels of one logical unit
  // along x and y, measured from the mapped origin so that translation drops out.
  const QPointF O = L2T.map(QPointF(0, 0));
  const double Sx = QLineF(O, L2T.map(QPointF(1, 0))).length();
  const double Sy = QLineF(O, L2T.map(QPointF(0, 1))).length();
  if (fS.TextAlign & TA_UPDATECP) Ref = fS.Cur;
  if (Opaque != nullptr && Sane(L2T.mapRect(Opaque->normalized()))) {
    QPainterPath Box;
    Box.addRect(Opaque->normalized());
    if (fP == nullptr) Grow(L2T.map(Box).boundingRect());
    else {
      Prepare(false, false);
      fP->fillPath(Box, fS.BkColor);
    }
  }
  QFont F = fS.Font.Font;
  const double H = fS.Font.FontHeight;
  // A negative height is the character height itself: -20 at Sy = 2 gives an em of 40 pixels, or
  // 30 points.
  double Em = std::fabs(H == 0 ? 12 : H) * Sy;
  F.setPointSizeF(1);
  F.setPixelSize(100);
  QFontMetricsF Ref100(F);
  // The ratio is taken from the same font at 100 pixels. If its cell is 125 high there, a height
  // of 20 at Sy = 2 gives 40 * 100 / 125 = 32 pixels.
  if (H > 0 && Ref100.height() > 0) Em *= 100 / Ref100.height();  // a positive height is the cell height
  Em = std::clamp(Em, 0.5, kMaxEmPx);
  F.setPointSizeF(Em * 0.75);  // the target is 96 DPI: points = pixels * 72 / 96
  const QFontMetricsF M(F);
  const QString S = QString::fromUtf16(Chars.data(), qsizetype(Chars.size()));
  std::vector<double> Adv(Chars.size());
  double Total = 0;
  for (size_t i = 0; i < Chars.size(); ++i) {
    // Recorded advances take precedence over the font's own, so the text keeps its width even when
    // another font stands in. Characters beyond the end of Dx use the font metrics.
    Adv[i] = i < Dx.size() ? Dx[i] * Sx : M.horizontalAdvance(S.at(qsizetype(i)));
    Total += Adv[i];
  }
  double X0 = 0, Y0 = 0;
  // TA_CENTER contains the bit of TA_RIGHT, and TA_BASELINE that of TA_BOTTOM, so the masked value
  // has to be compared whole and not tested bit by bit.
  const uint32_t HA = fS.TextAlign & TA_CENTER, VA = fS.TextAlign & TA_BASELINE;
  if (HA == TA_CENTER) X0 = -Total / 2;
  else if (HA == TA_RIGHT) X0 = -Total;
  // Y0 is the baseline relative to the reference point: one ascent below it for top alignment, one
  // descent above it for bottom, and on it for TA_BASELINE.
  if (VA == 0) Y0 = M.ascent();
  else if (VA == TA_BOTTOM) Y0 = -M.descent();
  // Escapement counts tenths of a degree counterclockwise and Qt turns clockwise on the screen, so
  // 900 becomes -90. Rotating before translating turns the text about its reference point.
  const double Angle = -fS.Font.Escapement / 10;
  QTransform Place = QTransform().rotate(Angle) * QTransform::fromTranslate(L2T.map(Ref).x(), L2T.map(Ref).y());
  // Done before the exits below, so that text that is merely measured, or lies out of range, still
  // moves the current position. The end point is found in target pixels along the turned baseline
  // and mapped back to logical units.
  if (fS.TextAlign & TA_UPDATECP) {
    const double Sign = HA == TA_RIGHT ? -1 : 1;
    const QPointF End = Place.map(QPointF(Sign * Total, 0));
    fS.Cur = L2T.inverted().map(End);
  }
  const QRectF Box(X0, Y0 - M.ascent(), Total, M.height());
  if (!Sane(Place.mapRect(Box))) return;
  if (fP == nullptr) {
    Grow(Place.mapRect(Box));
    return;
  }
  Prepare(false, false);
  // The box and the glyph positions are already in target pixels, so Place replaces the logical
  // mapping.
  fP->setTransform(Place);
  if (fS.BkMode == OPAQUE_BK && Opaque == nullptr) fP->fillRect(Box, fS.BkColor);
  fP->setFont(F);
  fP->setPen(fS.TextColor);
  double X = X0;
  for (size_t i = 0; i < Chars.size(); ++i) {
    // Characters are drawn one at a time because a single call could not follow the advances in
    // Adv.
    fP->drawText(QPointF(X, Y0), QString(S.at(qsizetype(i))));
    X += Adv[i];
  }
}

void TDeviceContext::Blit(const QImage& Image, const QRectF& Dest, const QRectF& Src, uint32_t Rop) {
  if (!Sane(LogicalToTarget().mapRect(Dest.normalized())) || !Sane(Src)) return;
  if (fP == nullptr) {
    Grow(LogicalToTarget().mapRect(Dest.normalized()));
    return;
  }
  QPainter::CompositionMode Mode = QPainter::CompositionMode_SourceOver;
  for (const auto& R : kRop3)
    if (R.Code == Rop) Mode = R.Mode;
  Prepare(false, false);
  // This must come after Prepare, which has just set the mode of the pen operation; a blit follows
  // its own raster operation instead.
  fP->setCompositionMode(Mode);
  // Only the halftone stretching mode interpolates; the others pick pixels.
  fP->setRenderHint(QPainter::SmoothPixmapTransform, fS.StretchMode == 4);
  // Blits copy colour only; the alpha of a 32-bit DIB is not coverage.
  fP->drawImage(Dest, Image.convertToFormat(QImage::Format_RGB32), Src);
}

void TDeviceContext::PatBlt(const QRectF& Dest, uint32_t Rop) {
  QPainterPath P;
  P.addRect(Dest.normalized());
  if (!Sane(LogicalToTarget().map(P).boundingRect())) return;
  if (fP == nullptr) {
    Grow(LogicalToTarget().map(P).boundingRect());
    return;
  }
  Prepare(false, false);
  // An operation that is not one of these five leaves the target unchanged.
  if (Rop == BLACKNESS) fP->fillPath(P, Qt::black);
  else if (Rop == WHITENESS) fP->fillPath(P, Qt::white);
  else if (Rop == PATCOPY) fP->fillPath(P, fS.Brush);
  else if (Rop == DSTINVERT || Rop == PATINVERT) {
    // XOR with white flips all colour bits, so a channel of 0x30 becomes 0xCF. PATINVERT does the
    // same with the colours of the selected brush.
    fP->setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    fP->fillPath(P, Rop == DSTINVERT ? QBrush(Qt::white) : fS.Brush);
  }
}

void TDeviceContext::FillRegion(const QPainterPath& Region, const QBrush& Brush) {
  if (!Sane(Region.boundingRect())) return;
  if (fP == nullptr) {
    Grow(Region.boundingRect());
    return;
  }
  Prepare(false, false);
  // The region is already in target coordinates, so the logical mapping installed by Prepare has
  // to be taken off again.
  fP->setTransform(QTransform());
  fP->fillPath(Region, Brush);
}

// ---- paths ----

void TDeviceContext::BeginPath() {
  fPath = QPainterPath();
  // A path opens at the current position, so a LineTo right after the bracket starts has its
  // starting point. Any earlier path is discarded.
  fPath.moveTo(fS.Cur);
  fInPath = true;
}

void TDeviceContext::DrawPath(bool Fill, bool Stroke) {
  fInPath = false;
  // The path is stored in logical units, so the mapping, pen and brush of this moment apply and
  // not those at BeginPath. It is used up here, and a second call finds it empty.
  Emit(fPath, Fill, Stroke);
  fPath = QPainterPath();
}

void TDeviceContext::SelectClipPath(int Mode) {
  fInPath = false;
  // The outline is fixed in target coordinates now, so later changes of the mapping do not move
  // the clip.
  CombineClip(LogicalToTarget().map(fPath), Mode);
  fPath = QPainterPath();
}

// ---- clipping ----

QPainterPath TDeviceContext::ToTarget(const QRectF& R) const {
  QPainterPath P;
  P.addRect(R.normalized());
  // Mapped as a path rather than a rectangle, because a rotating world transform turns it into a
  // slanted shape.
  return LogicalToTarget().map(P);
}

// Keeps stored clips within the range that Qt can take. A region reaching to 30000000 is cut off
// at 10000000, and one with an infinite or NaN edge becomes empty.
QPainterPath TDeviceContext::Bounded(const QPainterPath& P) const {
  const QRectF B = P.boundingRect();
  if (Sane(B)) return P;
  if (!std::isfinite(B.left()) || !std::isfinite(B.top()) || !std::isfinite(B.right()) || !std::isfinite(B.bottom()))
    return QPainterPath();
  return P.intersected(Everything());
}

QPainterPath TDeviceContext::Everything() const {
  QPainterPath P;
  // Stands for no clipping as an operand of the region operations. Its edges lie inside kGuard, so
  // a path cut to it passes Sane.
  P.addRect(QRectF(-1e7, -1e7, 2e7, 2e7));
  return P;
}

void TDeviceContext::IntersectClipRect(const QRectF& R) { CombineClip(ToTarget(R), RGN_AND); }

void TDeviceContext::ExcludeClipRect(const QRectF& R) { CombineClip(ToTarget(R), RGN_DIFF); }

void TDeviceContext::CombineClip(const QPainterPath& Given, int Mode) {
  const QPainterPath Region = Bounded(Given);
  // Without a clip the operation starts from Everything, so excluding a rectangle leaves all the
  // rest visible. RGN_COPY and unknown modes replace the clip.
  const QPainterPath Cur = fS.Clip ? *fS.Clip : Everything();
  switch (Mode) {
    case RGN_AND: fS.Clip = Cur.intersected(Region); break;
    case RGN_OR: fS.Clip = Cur.united(Region); break;
    case RGN_XOR: fS.Clip = Cur.united(Region).subtracted(Cur.intersected(Region)); break;
    case RGN_DIFF: fS.Clip = Cur.subtracted(Region); break;
    default: fS.Clip = Region; break;
  }
}

void TDeviceContext::OffsetClip(QPointF D) {
  if (!fS.Clip) return;
  const QTransform T = LogicalToTarget();
  // D is an offset, not a point, so the image of the origin is subtracted to remove the
  // translation. With scale 2 and translation 30, an offset of 5 gives 40 - 30 = 10.
  const QPointF Delta = T.map(D) - T.map(QPointF(0, 0));
  if (!std::isfinite(Delta.x()) || !std::isfinite(Delta.y())) return;
  fS.Clip = Bounded(fS.Clip->translated(Delta));
}

}  // namespace iemf
