// The EMF+ record decoder and its graphics state: one handler per record
// type, each reading its record's data through a reader bounded by the
// data size. Shapes are mapped to target pixels and filled there; pens are
// stroked in world units first, so that any transform widens them as it
// should.
#include "platform/metafile/mfemfplus.h"

#include <QGuiApplication>
#include <QFontMetricsF>
#include <QPainterPathStroker>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/metafile/mfemfplusobj.h"

namespace iemf {

namespace {

// The bytes Play reads before a record's data: type and flags of two bytes each, then the record
// size and the data size of four each, 2 + 2 + 4 + 4 = 12. The record size counts these bytes, the
// data size does not.
constexpr size_t kRecordHeader = 12;
// Ids run from 0 to 63, but the fields that carry them are wider (a byte in the flags, or 32 bits
// in the data), so an id has to be checked against this before it indexes the table.
constexpr uint32_t kObjectSlots = 64;
// Flags shared by many records.
enum : uint16_t {
  // A bit means something only together with the record's type. This one marks a colour in fills
  // and text, while an object record uses the same bit to say that the object comes in pieces.
  kColorFlag = 0x8000,     // the brush field is an ARGB colour
  kShortFlag = 0x4000,     // coordinates are 16-bit integers
  kCloseFlag = 0x2000,     // DrawLines: the figure is closed
  kAppendFlag = 0x2000,    // transforms: applied after the world transform
  kRelativeFlag = 0x0800,  // points are relative
};
// Names without a value count on from the one before, so the order matters: kFillRects is 0x400A
// and kDrawPath comes out as 0x4015. An explicit value restarts the count where types that have no
// handler lie between, as 0x4016 to 0x4018 do before kDrawBeziers.
enum : uint16_t {
  kHeader = 0x4001, kEndOfFile = 0x4002, kComment = 0x4003, kGetDC = 0x4004, kObject = 0x4008, kClear = 0x4009,
  kFillRects, kDrawRects, kFillPolygon, kDrawLines, kFillEllipse, kDrawEllipse, kFillPie, kDrawPie, kDrawArc,
  kFillRegion, kFillPath, kDrawPath, kDrawBeziers = 0x4019, kDrawImage, kDrawImagePoints, kDrawString,
  kSetAntiAliasMode = 0x401E, kSetInterpolationMode = 0x4021, kSetPixelOffsetMode, kSetCompositingMode, kSave = 0x4025,
  kRestore, kBeginContainer, kBeginContainerNoParams, kEndContainer, kSetWorldTransform, kResetWorldTransform,
  kMultiplyWorldTransform, kTranslateWorldTransform, kScaleWorldTransform, kRotateWorldTransform, kSetPageTransform,
  kResetClip, kSetClipRect, kSetClipPath, kSetClipRegion, kOffsetClip, kDrawDriverString,
};
// Record names by type - 0x4000, for the list of records not drawn.
const char* const kNames[] = {
    "", "Header", "EndOfFile", "Comment", "GetDC", "MultiFormatStart", "MultiFormatSection", "MultiFormatEnd",
    "Object", "Clear", "FillRects", "DrawRects", "FillPolygon", "DrawLines", "FillEllipse", "DrawEllipse",
    "FillPie", "DrawPie", "DrawArc", "FillRegion", "FillPath", "DrawPath", "FillClosedCurve", "DrawClosedCurve",
    "DrawCurve", "DrawBeziers", "DrawImage", "DrawImagePoints", "DrawString", "SetRenderingOrigin",
    "SetAntiAliasMode", "SetTextRenderingHint", "SetTextContrast", "SetInterpolationMode", "SetPixelOffsetMode",
    "SetCompositingMode", "SetCompositingQuality", "Save", "Restore", "BeginContainer", "BeginContainerNoParams",
    "EndContainer", "SetWorldTransform", "ResetWorldTransform", "MultiplyWorldTransform",
    "TranslateWorldTransform", "ScaleWorldTransform", "RotateWorldTransform", "SetPageTransform", "ResetClip",
    "SetClipRect", "SetClipPath", "SetClipRegion", "OffsetClip", "DrawDriverString", "StrokeFillPath",
    "SerializableObject", "SetTSGraphics", "SetTSClip",
};
// Records that change nothing we draw: rendering hints, comments, the
// alternatives of a multi-format block (the first is what we play).
constexpr uint16_t kStateOnly[] = {kComment, 0x4005, 0x4006, 0x4007, 0x401D, 0x401F, 0x4020, 0x4024};

// 0x400A gives "EMF+ FillRects". A type below 0x4000, one past the table, or 0x4000 itself with
// its empty entry gives the number instead, as in "EMF+ type 0x4000". For a type below 0x4000 the
// subtraction wraps, so the range is tested on Type as well.
std::string RecordName(uint16_t Type) {
  const size_t i = size_t(Type) - 0x4000;
  if (Type >= 0x4000 && i < std::size(kNames) && kNames[i][0] != 0) return std::string("EMF+ ") + kNames[i];
  char Hex[8];
  std::snprintf(Hex, sizeof Hex, "0x%04X", Type);
  return std::string("EMF+ type ") + Hex;
}

// Object types as the reasons name them, by type number.
const char* const kKindNames[] = {"no object",    "a brush",         "a pen",
                                  "a path",       "a region",        "an image",
                                  "a font",       "a string format", "image attributes",
                                  "a line cap"};

// Returns false so that a handler can set its reason and fail in one statement.
bool Bad(std::string& Reason, const std::string& Why) {
  Reason = Why;
  return false;
}

// Qt rounds target coordinates to int in places: what lands this far from
// any target is left out rather than handed on.
constexpr double kGuard = double(1 << 24);
// True when the four edges are finite and within 16777216 of the origin. An empty rectangle
// passes, so callers that divide by a size test that themselves.
bool Sane(const QRectF& R) {
  for (double v : {R.left(), R.top(), R.right(), R.bottom()})
    if (!std::isfinite(v) || std::fabs(v) > kGuard) return false;
  return true;
}

QPainterPath Everything() {
  QPainterPath P;
  P.addRect(QRectF(-1e7, -1e7, 2e7, 2e7));
  return P;
}

// Normalized, so a rectangle given with negative width or height covers the same area as its
// positive twin.
QPainterPath RectPath(const QRectF& R) {
  QPainterPath P;
  P.addRect(R.normalized());
  return P;
}

// Pixels of one unit at Dpi; Video: the reference device was a display.
double UnitPx(int Unit, double Dpi, bool Video) {
  // At 96 dpi unit 3 gives 96 / 72 = 1.33 pixels, unit 4 gives 96 and unit 5 gives 0.32. Any unit
  // without a case counts as one pixel, so an unknown number from a record still yields a usable
  // scale.
  switch (Unit) {
    case 1: return Video ? 1 : Dpi / 100;
    case 3: return Dpi / 72;
    case 4: return Dpi;
    case 5: return Dpi / 300;
    case 6: return Dpi / 25.4;
    default: return 1;
  }
}

// The arc of Box from Start through Sweep degrees (clockwise on the
// screen, angles measured on the ellipse itself, as the records give them),
// in Qt's terms: parametric angles, counterclockwise.
std::pair<double, double> ArcAngles(const QRectF& Box, double Start, double Sweep) {
  // Turns an angle seen from the centre into the parameter of the ellipse. In a box 200 wide and
  // 100 high, 45 degrees becomes atan2(200 sin 45, 100 cos 45) = 63.4; in a square box the
  // direction stays the same.
  const auto Param = [&](double Deg) {
    const double a = Deg * M_PI / 180;
    return std::atan2(Box.width() * std::sin(a), Box.height() * std::cos(a)) * 180 / M_PI;
  };
  // A full turn ends where it starts, so the difference of the converted angles would come out as
  // 0 and the sweep would vanish. The given sweep is passed on instead.
  if (std::fabs(Sweep) >= 360) return {-Start, -Sweep};
  const double T0 = Param(Start);
  // atan2 answers between -180 and 180, so the difference may come out a turn off and is brought
  // back to the sign of Sweep. In a square box, start 170 and sweep 20 give -170 - 170 = -340, and
  // adding 360 restores 20.
  double D = Param(Start + Sweep) - T0;
  if (Sweep > 0 && D < 0) D += 360;
  if (Sweep < 0 && D > 0) D -= 360;
  return {-T0, -D};
}

// The part of the player's state that saves and containers copy and bring back as a whole. A field
// added here is saved and restored without further code; one that must outlive a restore belongs
// in TImpl.
struct TPlusState {
  QTransform World, Base;  // Base: what the enclosing containers set
  int PageUnit = 1;
  double PageScale = 1;
  // Kept in target pixels, so a later change of the transforms does not move a clip already set.
  // No value and an empty path are different things: the first leaves drawing unclipped, the
  // second is a clip without any area.
  std::optional<QPainterPath> Clip;  // target pixels; none: unclipped
  bool AntiAlias = false, PixelHalf = false, Smooth = true, SourceCopy = false;
};

}  // namespace

// What the handlers work on. They are free functions that get this object, read their fields and
// then call its drawing, clipping and saving methods, so S, Objects and Stack are how one record
// affects the later ones.
struct TEmfPlusPlayer::TImpl {
  // Held by reference, as the image decoder is, so both must outlive the player.
  TDeviceContext& DC;
  // Fetched once at construction and possibly null. Records are then still decoded, state still
  // changes and skipped drawing is still noted; the drawing methods return before they touch the
  // painter.
  QPainter* P;
  const TIEDibDecoder& Images;
  QRectF Target;
  // These hold until a header record gives the resolution of the reference device.
  double DpiX = 96, DpiY = 96;
  // EmfOn tells whether the latest record was kGetDC. Ended, once set, stops Play, and a later
  // call of Play then reads nothing.
  bool Video = true, EmfOn = false, Ended = false;
  // Not part of TPlusState: an object defined after a save stays in its slot when the state is
  // restored. A new object record with the same id replaces the old content.
  TPlusObject Objects[kObjectSlots];
  TPlusState S;
  // Index is the number the record gave the state, not its place in Stack; Pop searches for it.
  struct TSaved {
    uint32_t Index;
    TPlusState State;
  };
  std::vector<TSaved> Stack;
  // An object that comes in pieces over several records.
  std::vector<uint8_t> Pieces;
  // -1 while no object is being gathered. Otherwise the id whose pieces are under way, with the
  // kind and whole size that its first piece announced.
  int PiecesId = -1, PiecesKind = 0;
  uint32_t PiecesTotal = 0;

  TImpl(TDeviceContext& D, const TIEDibDecoder& I, const QRectF& T) : DC(D), P(D.Painter()), Images(I), Target(T) {}

  // ---- mapping ----

  QTransform PageToDevice() const {
    // The two axes have their own resolution. With page unit 4, a page scale of 0.5 and 96 dpi,
    // one page unit is 48 device pixels.
    return QTransform::fromScale(UnitPx(S.PageUnit, DpiX, Video) * S.PageScale,
                                 UnitPx(S.PageUnit, DpiY, Video) * S.PageScale);
  }
  // World units to target pixels. Unless the pixel offset mode is half, a
  // pixel's centre lies on integer coordinates, half a pixel from Qt's.
  QTransform WorldToTarget() const {
    // Qt applies the left factor first, so a point passes through the world transform, the
    // enclosing containers, the page and the device in that order. The half pixel comes last
    // because it is measured in target pixels and must not be scaled.
    const QTransform T = S.World * S.Base * PageToDevice() * DC.DeviceToTarget();
    return S.PixelHalf ? T : T * QTransform::fromTranslate(0.5, 0.5);
  }
  // A width in Unit as world units.
  double WorldWidth(double Width, int Unit) const {
    // Unit 0 is the world unit itself, so the width stays as it is. For others, a width of 1 in
    // unit 4 on a page of unit 3 at 96 dpi and scale 1 is 96 / 1.33 = 72. A page scale of 0 gives
    // 0 instead of a division by zero.
    if (Unit == 0) return Width;
    const double Page = UnitPx(S.PageUnit, DpiX, Video) * S.PageScale;
    return Page == 0 ? 0 : Width * UnitPx(Unit, DpiX, Video) / Page;
  }

  // ---- objects ----

  const TPlusObject* Obj(uint32_t Id, int Kind, std::string& Reason) const {
    // Gives a pointer into the table, not a copy, or null with Reason set. The range has to be
    // tested before the kind, as the second test already indexes the table.
    if (Id >= kObjectSlots) {
      Reason = "object id " + std::to_string(Id) + " outside the table of 64";
      return nullptr;
    }
    if (Objects[Id].Kind != Kind) {
      Reason = "object " + std::to_string(Id) + " is " + kKindNames[Objects[Id].Kind] + ", not " + kKindNames[Kind];
      return nullptr;
    }
    return &Objects[Id];
  }
  // The brush of a record: an ARGB colour when the record's flag says so,
  // else a brush object.
  bool BrushOf(uint16_t Flags, uint32_t Field, TPlusBrush& B, std::string& Reason) const {
    // With the flag the field is the colour itself and no slot is looked at, so this branch cannot
    // fail. The other branch copies the brush out of the table.
    if (Flags & kColorFlag) {
      B.Brush = QBrush(PlusColor(Field));
      return true;
    }
    const TPlusObject* O = Obj(Field, pkBrush, Reason);
    if (O != nullptr) B = O->Brush;
    return O != nullptr;
  }

  // ---- drawing ----

  void Prepare() {
    // Qt takes a clip path in the painter's current coordinates, and S.Clip is in target pixels,
    // so the transform must be reset first. The settings are made afresh for each shape, which
    // keeps a draw from depending on what the one before left, such as the transform of an image.
    // The painter must not be null here.
    P->setTransform(QTransform());
    if (S.Clip) P->setClipPath(*S.Clip);
    else P->setClipping(false);
    P->setRenderHint(QPainter::Antialiasing, S.AntiAlias);
    P->setCompositionMode(S.SourceCopy ? QPainter::CompositionMode_Source : QPainter::CompositionMode_SourceOver);
    P->setPen(Qt::NoPen);
  }

  // Fills TargetPath (target pixels) with B, whose pattern is in world
  // units unless it is a hatch.
  void FillTarget(const QPainterPath& TargetPath, const TPlusBrush& B, const QTransform& T) {
    // Tested before the painter, so an unsupported brush is noted even when nothing is being
    // painted.
    if (!B.Unsupported.empty()) return DC.NoteSkipped("EMF+ fill with a " + B.Unsupported);
    if (P == nullptr || !Sane(TargetPath.boundingRect())) return;
    QBrush Brush = B.Brush;
    // The pattern goes through its own transform first and then through the one that placed the
    // shape, so the two scale and turn together. A device aligned brush keeps its size in pixels.
    if (!B.DeviceAligned) Brush.setTransform(Brush.transform() * T);
    Prepare();
    P->fillPath(TargetPath, Brush);
  }
  void Fill(const QPainterPath& World, const TPlusBrush& B) {
    // One transform serves both the shape and the brush, which keeps a pattern fixed to the world
    // and not to the shape's corner.
    const QTransform T = WorldToTarget();
    FillTarget(T.map(World), B, T);
  }

  void Stroke(const QPainterPath& World, const TPlusPen& Pen) {
    // The pen's width in pixels is taken from the mean scale of the transform. A scale of 2 by 8
    // has determinant 16, whose root is 4, so a pen 3 wide counts as 12 pixels. This number
    // decides how the line is stroked; it does not replace the uneven scaling itself.
    const QTransform T = WorldToTarget();
    const QPainterPath Mapped = T.map(World);
    const double Width = WorldWidth(Pen.Width, Pen.Unit);
    const double Px = Width * std::sqrt(std::fabs(T.determinant()));
    if (!Sane(Mapped.boundingRect()) || !std::isfinite(Px) || Px > kGuard) return;
    QPainterPathStroker St;
    St.setCapStyle(Pen.Cap);
    St.setJoinStyle(Pen.Join);
    St.setMiterLimit(Pen.MiterLimit);
    // Too many dashes to draw one by one: the line is drawn solid.
    double Period = 0;
    // Dash lengths are multiples of the pen width, so one period covers Period times the width in
    // pixels, with 1 as the least width drawn. Dashes 3 and 1 with a one pixel pen repeat every 4
    // pixels, and a line of 40000 pixels reaches the limit. A period of 0 makes the quotient
    // infinite or NaN, the comparison fails, and the line is solid too.
    for (qreal d : Pen.Dashes) Period += d;
    if (!Pen.Dashes.empty() && Mapped.length() / (Period * std::max(Px, 1.0)) < 10000) {
      St.setDashPattern(QVector<qreal>(Pen.Dashes.begin(), Pen.Dashes.end()));
      St.setDashOffset(Pen.DashOffset);
    }
    QPainterPath Outline;
    // Pens thinner than a pixel draw one pixel wide.
    if (Px >= 1) {
      // The outline is built around the world path and mapped afterwards, so a transform of 2 by 8
      // makes the line thicker in one direction than in the other.
      St.setWidth(Width);
      Outline = T.map(St.createStroke(World));
    } else {
      // Here the path is mapped first and stroked in target pixels, since a width of 1 has to mean
      // a pixel and not a world unit.
      St.setWidth(1);
      Outline = St.createStroke(Mapped);
    }
    // An outline overlaps itself at joins and where the line crosses itself. With the odd-even
    // rule those places would become holes.
    Outline.setFillRule(Qt::WindingFill);
    FillTarget(Outline, Pen.Fill, T);
  }

  void DrawImage(const TPlusImage& Img, const QRectF& Src, const QPointF (&Pts)[3]) {
    if (!Img.Unsupported.empty()) return DC.NoteSkipped("EMF+ DrawImage of a " + Img.Unsupported);
    // The sizes are divisors just below, so an empty or reversed source rectangle has to be left
    // out here.
    if (P == nullptr || Src.width() <= 0 || Src.height() <= 0 || !Sane(Src)) return;
    // Source pixels onto the parallelogram of the three points.
    const QPointF X = (Pts[1] - Pts[0]) / Src.width(), Y = (Pts[2] - Pts[0]) / Src.height();
    // X and Y are the world steps for one source pixel to the right and down; the last two
    // arguments bring the source's corner to the first point. For a source of 100 by 50 at (10,
    // 20) and points (0,0), (200,0), (0,100) the steps are 2 and the shift is (-20, -40), so (10,
    // 20) lands on (0, 0).
    const QTransform M(X.x(), X.y(), Y.x(), Y.y(), Pts[0].x() - Src.left() * X.x() - Src.top() * Y.x(),
                       Pts[0].y() - Src.left() * X.y() - Src.top() * Y.y());
    const QTransform T = M * WorldToTarget();
    // A determinant of 0 means the points lie on one line or coincide, and the image has no area
    // to cover.
    if (!Sane(T.mapRect(Src)) || T.determinant() == 0) return;
    Prepare();
    // Has to follow Prepare, which resets the transform and sets the clip in target pixels. The
    // clip stays where it is when the transform changes afterwards.
    P->setTransform(T);
    P->setRenderHint(QPainter::SmoothPixmapTransform, S.Smooth);
    // Source and destination are the same rectangle because the transform does all the placing.
    P->drawImage(Src, Img.Image, Src);
  }

  // ---- clipping ----

  QPainterPath Bounded(const QPainterPath& Given) const {
    // Three outcomes: a path within the guard is returned unchanged, one with an infinite or NaN
    // edge becomes empty, and one that is finite but too large is cut down to the area of
    // Everything.
    const QRectF B = Given.boundingRect();
    if (Sane(B)) return Given;
    if (!std::isfinite(B.left()) || !std::isfinite(B.top()) || !std::isfinite(B.right()) || !std::isfinite(B.bottom()))
      return QPainterPath();
    return Given.intersected(Everything());
  }

  // The mode sits in bits 8 to 11, clear of the object id in the low byte: flags 0x0103 intersect
  // the clip with object 3. Without a clip the current area is Everything, so a mode that takes
  // something away still has a shape to take it from. Modes above 5 fail and leave the clip as it
  // was.
  bool CombineClip(const QPainterPath& Given, uint16_t Flags, std::string& Reason) {
    const int Mode = (Flags >> 8) & 0x0F;
    const QPainterPath Region = Bounded(Given);
    const QPainterPath Cur = S.Clip ? *S.Clip : Everything();
    switch (Mode) {
      case 0: S.Clip = Region; break;
      case 1: S.Clip = Cur.intersected(Region); break;
      case 2: S.Clip = Cur.united(Region); break;
      // What lies in exactly one of the two areas: their union without their intersection.
      case 3: S.Clip = Cur.united(Region).subtracted(Cur.intersected(Region)); break;
      case 4: S.Clip = Cur.subtracted(Region); break;
      case 5: S.Clip = Region.subtracted(Cur); break;
      default: return Bad(Reason, "clip combined in unknown mode " + std::to_string(Mode));
    }
    return true;
  }

  // ---- saved states ----

  bool Push(uint32_t Index, std::string& Reason) {
    // The limit keeps a file from growing the stack without end. Reaching it is an error that ends
    // playing, unlike a restore without a matching save.
    if (Stack.size() >= size_t(kMaxSaveDepth))
      return Bad(Reason, "states saved deeper than " + std::to_string(kMaxSaveDepth));
    Stack.push_back({Index, S});
    return true;
  }
  // A state that was never saved is not restored (nothing else changes).
  void Pop(uint32_t Index) {
    // Searches from the newest state down, so of two states with the same index the later one is
    // taken. Cutting the stack at that place also drops what was saved after it: with 1, 2 and 3
    // saved, restoring 2 leaves only 1.
    for (size_t i = Stack.size(); i-- > 0;)
      if (Stack[i].Index == Index) {
        S = Stack[i].State;
        Stack.resize(i);
        return;
      }
  }

  bool Object(uint16_t Flags, TIEByteReader& D, std::string& Reason);
  bool Record(uint16_t Type, uint16_t Flags, TIEByteReader& D, std::string& Reason);
  bool DrawString(uint16_t Flags, TIEByteReader& D, std::string& Reason);
  bool DrawDriverString(uint16_t Flags, TIEByteReader& D, std::string& Reason);
  template <typename TOutline>
  void Text(const TPlusFont& F, const TPlusBrush& B, const QTransform& Extra, TOutline Outline);
  // True, with the text noted as not drawn, when painting without the
  // application's font database.
  bool NoFonts(const std::u16string& Chars) {
    // Without a painter there is nothing to miss, so the text is not noted and Text returns by
    // itself. Callers ask this before Text, which gives no note when fonts are lacking.
    if (P == nullptr || QGuiApplication::instance() != nullptr) return false;
    DC.NoteTextNotDrawn(Chars);
    return true;
  }
};

namespace {

using TImpl = TEmfPlusPlayer::TImpl;

// The outlines of Text laid out in Box, aligned and wrapped as Format says;
// an empty Box: from its corner, lines broken only where the text breaks them.
QPainterPath TextOutline(QString Text, const QFont& Font, const QRectF& Box, const TPlusStringFormat& Format) {
  // One side without extent is enough for the box to count as empty; then neither wrapping nor
  // alignment applies.
  const bool Open = Box.width() <= 0 || Box.height() <= 0;
  // QTextLayout breaks lines at the separator, not at a newline. One character replaces one, so
  // the positions the lines report still fit Text.
  Text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout L(Text, Font);
  QTextOption Opt;
  Opt.setWrapMode(Open || Format.NoWrap ? QTextOption::NoWrap : QTextOption::WordWrap);
  L.setTextOption(Opt);
  L.beginLayout();
  double Height = 0;
  // A line's width has to be set before its height is known, and that height places the next line.
  // The open case uses a width so large that it does not limit the line.
  for (QTextLine Line = L.createLine(); Line.isValid(); Line = L.createLine()) {
    Line.setLineWidth(Open ? 1e6 : Box.width());
    Line.setPosition(QPointF(0, Height));
    Height += Line.height();
  }
  L.endLayout();
  // An alignment of 0, 1 or 2 puts none, half or all of the free space ahead of the text. In a box
  // 100 high with 40 of text that gives 0, 30 or 60. Text taller than the box makes the space
  // negative and then sticks out above it, unless the alignment is 0.
  const double Dy = Open ? 0 : (Box.height() - Height) * Format.LineAlign / 2;
  QPainterPath Path;
  for (int i = 0; i < L.lineCount(); ++i) {
    const QTextLine Line = L.lineAt(i);
    const double Dx = Open ? 0 : (Box.width() - Line.naturalTextWidth()) * Format.Align / 2;
    // addText wants the baseline, so the ascent is added to the top of the line.
    const QPointF Base = Box.topLeft() + QPointF(Dx, Dy + Line.y() + Line.ascent());
    Path.addText(Base, Font, Text.mid(Line.textStart(), Line.textLength()));
  }
  return Path;
}
using THandler = bool (*)(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason);

// A rectangle takes 8 bytes with 16-bit coordinates and 16 with floats, so the count is tested
// against the bytes left before the loop runs. With 40 bytes left, 5 short rectangles pass and 6
// do not.
bool ReadRects(TIEByteReader& D, bool Short, QPainterPath& Path, std::string& Reason) {
  const uint32_t Count = D.U32LE();
  if (Count > D.Remaining() / (Short ? 8 : 16)) return Bad(Reason, "rectangle count larger than the record");
  // Normalized rectangles run in the same direction, so under the winding rule areas where they
  // overlap stay filled.
  Path.setFillRule(Qt::WindingFill);
  for (uint32_t i = 0; i < Count; ++i) Path.addRect(ReadPlusRect(D, Short).normalized());
  return true;
}

// A counted list of points in the form the record's flags say.
bool ReadPoints(TIEByteReader& D, uint16_t Flags, std::vector<QPointF>& Pts, std::string& Reason) {
  const uint32_t Count = D.U32LE();
  return ReadPlusPoints(D, Count, Flags & kShortFlag, Flags & kRelativeFlag, Pts, Reason);
}

// No points give an empty path, which the drawing code takes like any other; the test also guards
// the access to the first point.
QPainterPath Polyline(const std::vector<QPointF>& Pts, bool Close) {
  QPainterPath Path;
  if (Pts.empty()) return Path;
  Path.moveTo(Pts[0]);
  for (size_t i = 1; i < Pts.size(); ++i) Path.lineTo(Pts[i]);
  if (Close) Path.closeSubpath();
  return Path;
}

QPainterPath Ellipse(const QRectF& R) {
  QPainterPath Path;
  Path.addEllipse(R.normalized());
  return Path;
}

// Pie (closed through the centre) or arc of the rectangle that follows the
// two angles.
QPainterPath PieOrArc(TIEByteReader& D, bool Short, bool Pie) {
  // The angles come before the rectangle in the data. Two declarators are evaluated left to right,
  // so the start is read first.
  const double Start = ReadPlusFloat(D), Sweep = ReadPlusFloat(D);
  const QRectF Box = ReadPlusRect(D, Short).normalized();
  const auto [A0, Span] = ArcAngles(Box, Start, Sweep);
  QPainterPath Path;
  // arcTo draws a line from the current point to the start of the arc. For a pie that line is its
  // first edge; for an arc the path is moved to the start of the arc so that no such line appears.
  if (Pie) Path.moveTo(Box.center());
  else Path.arcMoveTo(Box, A0);
  Path.arcTo(Box, A0, Span);
  if (Pie) Path.closeSubpath();
  return Path;
}

const TPlusPen* PenOf(TImpl& E, uint32_t Id, std::string& Reason) {
  const TPlusObject* O = E.Obj(Id, pkPen, Reason);
  return O != nullptr ? &O->Pen : nullptr;
}

// ---- fills ----

bool FillRects(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  TPlusBrush B;
  QPainterPath Path;
  // The brush field precedes the rectangles, and || keeps the two reads in that order. When the
  // brush fails, the rectangles are not read and Reason keeps the brush's complaint.
  if (!E.BrushOf(Flags, D.U32LE(), B, Reason) || !ReadRects(D, Flags & kShortFlag, Path, Reason)) return false;
  E.Fill(Path, B);
  return true;
}

bool FillPolygon(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  TPlusBrush B;
  std::vector<QPointF> Pts;
  if (!E.BrushOf(Flags, D.U32LE(), B, Reason) || !ReadPoints(D, Flags, Pts, Reason)) return false;
  E.Fill(Polyline(Pts, true), B);
  return true;
}

bool FillEllipse(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  TPlusBrush B;
  if (!E.BrushOf(Flags, D.U32LE(), B, Reason)) return false;
  E.Fill(Ellipse(ReadPlusRect(D, Flags & kShortFlag)), B);
  return true;
}

bool FillPie(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  TPlusBrush B;
  if (!E.BrushOf(Flags, D.U32LE(), B, Reason)) return false;
  E.Fill(PieOrArc(D, Flags & kShortFlag, true), B);
  return true;
}

bool FillPath(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  TPlusBrush B;
  // The shape's id is in the low byte of the flags and the brush in the data, so both are needed
  // before anything is drawn. The colour flag lies in the high byte and does not disturb the id.
  const TPlusObject* O = E.Obj(Flags & 0xFF, pkPath, Reason);
  if (O == nullptr || !E.BrushOf(Flags, D.U32LE(), B, Reason)) return false;
  E.Fill(O->Path, B);
  return true;
}

bool FillRegion(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  TPlusBrush B;
  const TPlusObject* O = E.Obj(Flags & 0xFF, pkRegion, Reason);
  if (O == nullptr || !E.BrushOf(Flags, D.U32LE(), B, Reason)) return false;
  const QTransform T = E.WorldToTarget();
  const QPainterPath Mapped = E.Bounded(T.map(O->Region.Path));
  // An inverted region covers what lies outside its path. The target's rectangle serves as the
  // outer bound, since nothing beyond it is visible.
  E.FillTarget(O->Region.Inverted ? RectPath(E.Target).subtracted(Mapped) : Mapped, B, T);
  return true;
}

bool Clear(TImpl& E, uint16_t, TIEByteReader& D, std::string&) {
  TPlusBrush B;
  B.Brush = QBrush(PlusColor(D.U32LE()));
  B.DeviceAligned = true;
  // Clearing replaces pixels, so a translucent colour must not be blended with what is there.
  // Source copy is switched on for this one fill and the record's own setting put back. The fill
  // still goes through Prepare, so the current clip applies.
  const bool Copy = E.S.SourceCopy;
  E.S.SourceCopy = true;
  E.FillTarget(RectPath(E.Target), B, QTransform());
  E.S.SourceCopy = Copy;
  return true;
}

// ---- lines ----

bool DrawRects(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  const TPlusPen* Pen = PenOf(E, Flags & 0xFF, Reason);
  QPainterPath Path;
  if (Pen == nullptr || !ReadRects(D, Flags & kShortFlag, Path, Reason)) return false;
  E.Stroke(Path, *Pen);
  return true;
}

bool DrawLines(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  const TPlusPen* Pen = PenOf(E, Flags & 0xFF, Reason);
  std::vector<QPointF> Pts;
  if (Pen == nullptr || !ReadPoints(D, Flags, Pts, Reason)) return false;
  E.Stroke(Polyline(Pts, Flags & kCloseFlag), *Pen);
  return true;
}

bool DrawBeziers(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  const TPlusPen* Pen = PenOf(E, Flags & 0xFF, Reason);
  std::vector<QPointF> Pts;
  if (Pen == nullptr || !ReadPoints(D, Flags, Pts, Reason)) return false;
  if (Pts.empty()) return true;
  QPainterPath Path(Pts[0]);
  // The first point starts the path and each further group of three makes one curve. 7 points give
  // two curves; an eighth would begin an incomplete group and is left out.
  for (size_t i = 1; i + 3 <= Pts.size(); i += 3) Path.cubicTo(Pts[i], Pts[i + 1], Pts[i + 2]);
  E.Stroke(Path, *Pen);
  return true;
}

bool DrawEllipse(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  const TPlusPen* Pen = PenOf(E, Flags & 0xFF, Reason);
  if (Pen == nullptr) return false;
  E.Stroke(Ellipse(ReadPlusRect(D, Flags & kShortFlag)), *Pen);
  return true;
}

// A template parameter and not an argument, because the table of records needs two functions of
// the plain handler type.
template <bool Pie>
bool DrawPieOrArc(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  const TPlusPen* Pen = PenOf(E, Flags & 0xFF, Reason);
  if (Pen == nullptr) return false;
  E.Stroke(PieOrArc(D, Flags & kShortFlag, Pie), *Pen);
  return true;
}

bool DrawPath(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  // The path's id is in the flags and the pen's in the data. The pen is looked up only after the
  // path is found, so Reason tells of the first failure.
  const TPlusObject* O = E.Obj(Flags & 0xFF, pkPath, Reason);
  const TPlusPen* Pen = O != nullptr ? PenOf(E, D.U32LE(), Reason) : nullptr;
  if (Pen == nullptr) return false;
  E.Stroke(O->Path, *Pen);
  return true;
}

// ---- images ----

bool DrawImage(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  const TPlusObject* O = E.Obj(Flags & 0xFF, pkImage, Reason);
  if (O == nullptr) return false;
  D.Skip(8);
  // The source rectangle is in floats whatever the flags say; the short flag concerns the
  // destination alone.
  const QRectF Src = ReadPlusRect(D, false), Dest = ReadPlusRect(D, Flags & kShortFlag);
  const QPointF Pts[3] = {Dest.topLeft(), Dest.topRight(), Dest.bottomLeft()};
  // A record that ended early draws nothing here. The handler still returns true, and Play turns
  // the reader's failure into the error.
  if (D.Ok()) E.DrawImage(O->Image, Src, Pts);
  return true;
}

bool DrawImagePoints(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  const TPlusObject* O = E.Obj(Flags & 0xFF, pkImage, Reason);
  if (O == nullptr) return false;
  D.Skip(8);
  const QRectF Src = ReadPlusRect(D, false);
  std::vector<QPointF> Pts;
  if (!ReadPoints(D, Flags, Pts, Reason)) return false;
  if (Pts.size() != 3) return Bad(Reason, std::to_string(Pts.size()) + " destination points, not 3");
  // Upper left, upper right and lower left, in that order. The fourth corner follows from them, so
  // an image can be sheared or turned but not put in perspective.
  const QPointF Corners[3] = {Pts[0], Pts[1], Pts[2]};
  E.DrawImage(O->Image, Src, Corners);
  return true;
}

// ---- state ----

bool SetAntiAlias(TImpl& E, uint16_t Flags, TIEByteReader&, std::string&) {
  E.S.AntiAlias = (Flags & 1) != 0;
  return true;
}
bool SetInterpolation(TImpl& E, uint16_t Flags, TIEByteReader&, std::string&) {
  E.S.Smooth = (Flags & 0xFF) != 5;  // 5: nearest neighbour
  return true;
}
bool SetPixelOffset(TImpl& E, uint16_t Flags, TIEByteReader&, std::string&) {
  E.S.PixelHalf = (Flags & 0xFF) == 2 || (Flags & 0xFF) == 4;  // high quality, half
  return true;
}
bool SetCompositing(TImpl& E, uint16_t Flags, TIEByteReader&, std::string&) {
  E.S.SourceCopy = (Flags & 0xFF) == 1;
  return true;
}

bool Save(TImpl& E, uint16_t, TIEByteReader& D, std::string& Reason) { return E.Push(D.U32LE(), Reason); }
// Also serves the end of a container. Saves and containers share one stack and one set of indices,
// so restoring an earlier save drops the containers begun after it.
bool Restore(TImpl& E, uint16_t, TIEByteReader& D, std::string&) {
  E.Pop(D.U32LE());
  return true;
}

// A container: the state is saved and the world transform starts afresh
// inside, on top of the outside's (and of the source-to-destination
// mapping when the record gives one).
bool BeginContainer(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  const QRectF Dest = ReadPlusRect(D, false), Src = ReadPlusRect(D, false);
  // Must come before the transforms change, as the copy is what the end of the container brings
  // back.
  if (!E.Push(D.U32LE(), Reason)) return false;
  QTransform Map;
  const double U = E.WorldWidth(1, Flags & 0xFF);
  // A source rectangle without width or height gives no scale. Map then stays the identity and the
  // container begins without a mapping.
  if (Src.width() != 0 && Src.height() != 0)
    Map = QTransform::fromTranslate(-Src.left() * U, -Src.top() * U) *
          QTransform::fromScale(Dest.width() / Src.width(), Dest.height() / Src.height()) *
          QTransform::fromTranslate(Dest.left(), Dest.top());
  // Coordinates inside the container go through its unit and mapping first, then through the world
  // and base transforms of the outside. World must be folded in before it is reset on the next
  // line.
  E.S.Base = QTransform::fromScale(U, U) * Map * E.S.World * E.S.Base;
  E.S.World = QTransform();
  return true;
}
bool BeginContainerNoParams(TImpl& E, uint16_t, TIEByteReader& D, std::string& Reason) {
  if (!E.Push(D.U32LE(), Reason)) return false;
  // Records inside may set or reset the world transform freely; what the outside contributed is in
  // Base, which they do not touch.
  E.S.Base = E.S.World * E.S.Base;
  E.S.World = QTransform();
  return true;
}

bool SetWorld(TImpl& E, uint16_t, TIEByteReader& D, std::string&) {
  // Replaces World alone. Inside a container the transform is therefore relative to the container
  // and not to the whole picture.
  E.S.World = ReadPlusMatrix(D);
  return true;
}
bool ResetWorld(TImpl& E, uint16_t, TIEByteReader&, std::string&) {
  E.S.World = QTransform();
  return true;
}
// Multiply, translate, scale, rotate: the record's matrix before the world
// transform, or after it with the append flag.
template <int Kind>
bool ChangeWorld(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string&) {
  QTransform M;
  if (Kind == 0) M = ReadPlusMatrix(D);
  if (Kind == 1 || Kind == 2) {
    // Read into named values because the order in which function arguments are evaluated is not
    // fixed, and x could change places with y.
    const double a = ReadPlusFloat(D), b = ReadPlusFloat(D);
    M = Kind == 1 ? QTransform::fromTranslate(a, b) : QTransform::fromScale(a, b);
  }
  if (Kind == 3) M.rotate(ReadPlusFloat(D));
  // With a world scale of 2 and a translation by 10, the point 5 goes to (5 + 10) * 2 = 30 when
  // the translation comes before, and to 5 * 2 + 10 = 20 when it is appended.
  E.S.World = (Flags & kAppendFlag) ? E.S.World * M : M * E.S.World;
  return true;
}
bool SetPage(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string&) {
  // Takes any number, as UnitPx gives one pixel for units it does not know.
  E.S.PageUnit = Flags & 0xFF;
  E.S.PageScale = ReadPlusFloat(D);
  return true;
}

bool ResetClip(TImpl& E, uint16_t, TIEByteReader&, std::string&) {
  E.S.Clip.reset();
  return true;
}
bool SetClipRect(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  const QRectF R = ReadPlusRect(D, false);
  // A record cut short must not change the clip. Reason stays empty in that case and Play fills in
  // its general text.
  return D.Ok() && E.CombineClip(E.WorldToTarget().map(RectPath(R)), Flags, Reason);
}
bool SetClipPath(TImpl& E, uint16_t Flags, TIEByteReader&, std::string& Reason) {
  const TPlusObject* O = E.Obj(Flags & 0xFF, pkPath, Reason);
  return O != nullptr && E.CombineClip(E.WorldToTarget().map(O->Path), Flags, Reason);
}
bool SetClipRegion(TImpl& E, uint16_t Flags, TIEByteReader&, std::string& Reason) {
  const TPlusObject* O = E.Obj(Flags & 0xFF, pkRegion, Reason);
  if (O == nullptr) return false;
  const QPainterPath Mapped = E.Bounded(E.WorldToTarget().map(O->Region.Path));
  // Outside of an inverted region means Everything here and not the target, as the clip may still
  // be combined with other areas. The path is bounded before it is subtracted.
  return E.CombineClip(O->Region.Inverted ? Everything().subtracted(Mapped) : Mapped, Flags, Reason);
}
bool OffsetClip(TImpl& E, uint16_t, TIEByteReader& D, std::string&) {
  const double dx = ReadPlusFloat(D), dy = ReadPlusFloat(D);
  // An unclipped state has nothing to move and stays unclipped.
  if (!E.S.Clip) return true;
  const QTransform T = E.WorldToTarget();
  // The offset is in world units. Mapping it and the origin and taking the difference leaves out
  // the translation: with a world scale of 2 and a plain page and device, an offset of 10 moves
  // the clip by 20 pixels.
  const QPointF Delta = T.map(QPointF(dx, dy)) - T.map(QPointF(0, 0));
  if (std::isfinite(Delta.x()) && std::isfinite(Delta.y())) E.S.Clip = E.Bounded(E.S.Clip->translated(Delta));
  return true;
}

bool Header(TImpl& E, uint16_t, TIEByteReader& D, std::string&) {
  D.Skip(4);
  E.Video = (D.U32LE() & 1) != 0;
  const uint32_t Dx = D.U32LE(), Dy = D.U32LE();
  // Resolutions from 1 to 100000 are accepted. Others, 0 among them, fall back to 96, which keeps
  // UnitPx from returning a zero scale.
  E.DpiX = Dx > 0 && Dx <= 100000 ? Dx : 96;
  E.DpiY = Dy > 0 && Dy <= 100000 ? Dy : 96;
  return true;
}
bool EndOfFile(TImpl& E, uint16_t, TIEByteReader&, std::string&) {
  E.Ended = true;
  return true;
}
// For records that need no work of their own. kGetDC takes effect in Play, which sets EmfOn.
bool Nothing(TImpl&, uint16_t, TIEByteReader&, std::string&) { return true; }
// This and the next two fit methods of TImpl to the handler type, so that they can stand in the
// table.
bool Object(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) { return E.Object(Flags, D, Reason); }
bool String(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) { return E.DrawString(Flags, D, Reason); }
bool DriverString(TImpl& E, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  return E.DrawDriverString(Flags, D, Reason);
}

struct TRecord {
  uint16_t Type;
  THandler Fn;
};
// Searched from the front by Record; the types differ, so the order has no meaning. To draw a
// further record, give its type a value above and add a line here; until then it is listed as
// skipped unless it is in kStateOnly.
constexpr TRecord kRecords[] = {
    {kHeader, Header},
    {kEndOfFile, EndOfFile},
    {kGetDC, Nothing},
    {kObject, Object},
    {kClear, Clear},
    {kFillRects, FillRects},
    {kDrawRects, DrawRects},
    {kFillPolygon, FillPolygon},
    {kDrawLines, DrawLines},
    {kFillEllipse, FillEllipse},
    {kDrawEllipse, DrawEllipse},
    {kFillPie, FillPie},
    {kDrawPie, DrawPieOrArc<true>},
    {kDrawArc, DrawPieOrArc<false>},
    {kFillRegion, FillRegion},
    {kFillPath, FillPath},
    {kDrawPath, DrawPath},
    {kDrawBeziers, DrawBeziers},
    {kDrawImage, DrawImage},
    {kDrawImagePoints, DrawImagePoints},
    {kDrawString, String},
    {kDrawDriverString, DriverString},
    {kSetAntiAliasMode, SetAntiAlias},
    {kSetInterpolationMode, SetInterpolation},
    {kSetPixelOffsetMode, SetPixelOffset},
    {kSetCompositingMode, SetCompositing},
    {kSave, Save},
    {kRestore, Restore},
    {kBeginContainer, BeginContainer},
    {kBeginContainerNoParams, BeginContainerNoParams},
    {kEndContainer, Restore},
    {kSetWorldTransform, SetWorld},
    {kResetWorldTransform, ResetWorld},
    {kMultiplyWorldTransform, ChangeWorld<0>},
    {kTranslateWorldTransform, ChangeWorld<1>},
    {kScaleWorldTransform, ChangeWorld<2>},
    {kRotateWorldTransform, ChangeWorld<3>},
    {kSetPageTransform, SetPage},
    {kResetClip, ResetClip},
    {kSetClipRect, SetClipRect},
    {kSetClipPath, SetClipPath},
    {kSetClipRegion, SetClipRegion},
    {kOffsetClip, OffsetClip},
};

}  // namespace

// An object record: the object whole, or one piece of it (continue flag,
// the whole size first); pieces are gathered as they come, so a lying whole
// size allocates nothing.
bool TEmfPlusPlayer::TImpl::Object(uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  // Flags 0x8305 mean object 5, kind 3, with the continue flag set. The kind has seven bits, so
  // the flag must be masked off.
  const int Id = Flags & 0xFF, Kind = (Flags >> 8) & 0x7F;
  const bool More = (Flags & 0x8000) != 0;
  if (Id >= int(kObjectSlots)) return Bad(Reason, "object id " + std::to_string(Id) + " outside the table of 64");
  if (PiecesId >= 0 && PiecesId != Id)
    return Bad(Reason, "object " + std::to_string(PiecesId) + " left unfinished in its pieces");
  // The last piece may come without the continue flag and is then known by its id. Such a record
  // has no size field, so the total announced earlier is used.
  const bool Piece = More || PiecesId == Id;
  if (Piece) {
    const uint32_t Total = More ? D.U32LE() : PiecesTotal;
    if (PiecesId < 0) {
      PiecesId = Id;
      PiecesKind = Kind;
      PiecesTotal = Total;
    } else if (PiecesKind != Kind || PiecesTotal != Total) {
      return Bad(Reason, "object " + std::to_string(Id) + " in pieces that do not match");
    }
    const size_t N = D.Remaining();
    // The gathered bytes do not exceed PiecesTotal, since this test holds before each insertion,
    // so the subtraction cannot wrap.
    if (D.Failed() || N > PiecesTotal - Pieces.size())
      return Bad(Reason, "object " + std::to_string(Id) + " in pieces larger than its size");
    const uint8_t* p = D.Span(N);
    Pieces.insert(Pieces.end(), p, p + N);
    // The object is complete when the announced size is reached, even if the continue flag is
    // still set, or when a piece comes without the flag. Until then the record has succeeded but
    // no slot changes.
    if (More && Pieces.size() < PiecesTotal) return true;
  }
  std::vector<uint8_t> Whole;
  if (Piece) {
    // Leaves Pieces empty and the gathering ended before the object is parsed, so neither outcome
    // leaves remains for the next object.
    Whole.swap(Pieces);
    PiecesId = -1;
  }
  // An object in one record has had nothing read from D so far, so its data is taken from the
  // start. The reader over Whole needs that buffer to live until parsing is done.
  TIEByteReader O = Piece ? TIEByteReader(Whole) : TIEByteReader(D.Data(), D.Size());
  // Parsed into a local object and moved in on success, so a failed parse leaves the slot with its
  // old content.
  TPlusObject Obj;
  if (!ReadPlusObject(Kind, O, Images, Obj, Reason)) return false;
  Objects[Id] = std::move(Obj);
  return true;
}

// Text in font F drawn by Outline, which gets the font at its size on the
// target and k, the scale from world units to the units it lays out in;
// Extra maps those units to world units before the world transform (the
// matrix of a driver string). Glyph outlines are filled like any shape (so
// any brush works and no giant glyph is ever cached), always smoothed, as
// text is on screen.
template <typename TOutline>
void TEmfPlusPlayer::TImpl::Text(const TPlusFont& F, const TPlusBrush& B, const QTransform& Extra, TOutline Outline) {
  // Fonts need the application's font database.
  if (P == nullptr || QGuiApplication::instance() == nullptr) return;
  const QTransform T = Extra * WorldToTarget();
  // A font of 12 in unit 3 at 96 dpi is 16 world units on a page of one pixel per unit. With a
  // world scale of 2 it is 32 pixels on the target, and k is 2.
  const double EmWorld = WorldWidth(F.EmSize, F.Unit);
  const double EmPx = EmWorld * std::sqrt(std::fabs(T.determinant()));
  // Written as a negated range so that NaN is refused too. It also keeps out a size of 0, by which
  // the next line would divide.
  if (!(EmPx >= 0.5 && EmPx <= 16384)) return;
  const double k = EmPx / EmWorld;
  QFont Font(F.Family);
  Font.setPixelSize(std::max(1, int(std::lround(EmPx))));
  Font.setBold(F.Style & 1);
  Font.setItalic(F.Style & 2);
  Font.setUnderline(F.Style & 4);
  Font.setStrikeOut(F.Style & 8);
  const QPainterPath Glyphs = Outline(Font, k);
  const bool Smooth = S.AntiAlias;
  S.AntiAlias = true;
  // Takes the glyphs from layout units back by 1 / k, then through Extra and the world transform.
  // The brush gets T without that step, as its pattern is not in layout units.
  FillTarget((QTransform::fromScale(1 / k, 1 / k) * T).map(Glyphs), B, T);
  // S is what a save copies, so the setting borrowed for the text has to be put back.
  S.AntiAlias = Smooth;
}

namespace {

// Allocates Length characters before reading any, so the caller must first hold Length against the
// bytes left. Both callers do.
std::u16string ReadChars(TIEByteReader& D, uint32_t Length) {
  std::u16string Chars(Length, u'\0');
  for (auto& c : Chars) c = char16_t(D.U16LE());
  return Chars;
}

}  // namespace

// DrawString: the text laid out in its rectangle (or from its corner when
// the rectangle is empty), aligned as its string format says.
bool TEmfPlusPlayer::TImpl::DrawString(uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  const TPlusObject* F = Obj(Flags & 0xFF, pkFont, Reason);
  TPlusBrush B;
  if (F == nullptr || !BrushOf(Flags, D.U32LE(), B, Reason)) return false;
  const uint32_t FormatId = D.U32LE(), Length = D.U32LE();
  const QRectF Layout = ReadPlusRect(D, false);
  // Two bytes per character. A failed reader is tested as well, because the length itself may not
  // have been there to read.
  if (D.Failed() || Length > D.Remaining() / 2) return Bad(Reason, "text longer than its record");
  const std::u16string Chars = ReadChars(D, Length);
  TPlusStringFormat Format;
  // An id that names no string format is not an error; the text is then laid out with the default
  // one.
  if (FormatId < kObjectSlots && Objects[FormatId].Kind == pkStringFormat) Format = Objects[FormatId].Format;
  // Text whose rectangle lies out of range is left out without failing the record, as shapes are.
  if (!Sane(WorldToTarget().mapRect(Layout))) return true;
  if (NoFonts(Chars)) return true;
  Text(F->Font, B, QTransform(), [&](const QFont& Font, double k) {
    // The layout works at the font's size on the target, so the rectangle is brought to the same
    // scale by k.
    const QRectF Box(Layout.left() * k, Layout.top() * k, Layout.width() * k, Layout.height() * k);
    return TextOutline(QString::fromUtf16(Chars.data(), qsizetype(Chars.size())), Font, Box, Format);
  });
  return true;
}

// DrawDriverString: characters each at its own position (or, with realized
// advances, from the first one on); glyph numbers of the recording font
// name glyphs we do not have.
bool TEmfPlusPlayer::TImpl::DrawDriverString(uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  enum : uint32_t { CmapLookup = 0x01, RealizedAdvance = 0x04 };
  const TPlusObject* F = Obj(Flags & 0xFF, pkFont, Reason);
  TPlusBrush B;
  if (F == nullptr || !BrushOf(Flags, D.U32LE(), B, Reason)) return false;
  const uint32_t Options = D.U32LE(), HasMatrix = D.U32LE(), Count = D.U32LE();
  // A character takes 2 bytes and its position 8, so 3 glyphs need at least 30 bytes after the
  // count.
  if (D.Failed() || Count > D.Remaining() / 10) return Bad(Reason, "glyph count larger than the record");
  const std::u16string Chars = ReadChars(D, Count);
  std::vector<QPointF> Pos;
  if (!ReadPlusPoints(D, Count, false, false, Pos, Reason)) return false;
  // The matrix follows the positions in the data, so it cannot be read any earlier.
  const QTransform Extra = HasMatrix != 0 ? ReadPlusMatrix(D) : QTransform();
  // Comes after the reads, so a malformed position list is still reported as an error. The note
  // itself is no failure and playing goes on.
  if ((Options & CmapLookup) == 0) {
    DC.NoteSkipped("EMF+ DrawDriverString of glyph numbers");
    return true;
  }
  if (Pos.empty() || !Sane((Extra * WorldToTarget()).map(QPolygonF(QVector<QPointF>(Pos.begin(), Pos.end()))).boundingRect()))
    return true;
  if (NoFonts(Chars)) return true;
  Text(F->Font, B, Extra, [&](const QFont& Font, double k) {
    QPainterPath Path;
    const QFontMetricsF M(Font);
    // Positions are in world units and glyphs in layout units, hence k. With realized advances
    // this first position is the only one used, and the font's own advance places the characters
    // after it; otherwise At is set anew for each character.
    QPointF At = Pos[0] * k;
    for (size_t i = 0; i < Chars.size(); ++i) {
      const QString C{QChar(Chars[i])};
      if (!(Options & RealizedAdvance)) At = Pos[i] * k;
      Path.addText(At, Font, C);
      At.rx() += M.horizontalAdvance(C);
    }
    return Path;
  });
  return true;
}

bool TEmfPlusPlayer::TImpl::Record(uint16_t Type, uint16_t Flags, TIEByteReader& D, std::string& Reason) {
  // The pieces of an object have to follow one another directly. Any other record in between ends
  // playing, even one that draws nothing.
  if (PiecesId >= 0 && Type != kObject)
    return Bad(Reason, "object " + std::to_string(PiecesId) + " left unfinished in its pieces");
  // A handler's result is passed on as it is. A type without one does not fail: it is noted as
  // skipped, or passed over silently when it is in kStateOnly.
  for (const auto& R : kRecords)
    if (R.Type == Type) return R.Fn(*this, Flags, D, Reason);
  if (std::find(std::begin(kStateOnly), std::end(kStateOnly), Type) == std::end(kStateOnly))
    DC.NoteSkipped(RecordName(Type));
  return true;
}

TEmfPlusPlayer::TEmfPlusPlayer(TDeviceContext& DC, const TIEDibDecoder& Images, const QRectF& Target)
    : f(std::make_unique<TImpl>(DC, Images, Target)) {}
// Defined here, where TImpl is complete, because the unique_ptr needs the full type to delete it.
TEmfPlusPlayer::~TEmfPlusPlayer() = default;
bool TEmfPlusPlayer::EmfRecordsOn() const { return f->EmfOn; }

// Offset is where Data begins in the file and serves the messages alone. Objects, state and
// unfinished pieces stay in f between calls, so a stream may be handed over in several parts, but
// a record must lie whole within one of them.
bool TEmfPlusPlayer::Play(const uint8_t* Data, size_t Size, size_t Offset, std::string& Reason) {
  TIEByteReader R(Data, Size);
  while (R.Remaining() > 0 && !f->Ended) {
    const size_t At = R.Position();
    const uint16_t Type = R.U16LE(), Flags = R.U16LE();
    const uint32_t RecSize = R.U32LE(), DataSize = R.U32LE();
    // The size is held against the header first, as the subtractions after it would wrap
    // otherwise. A record of size 28 has 16 bytes after its header; a data size of 14 passes and
    // leaves 2 bytes of padding.
    if (R.Failed() || RecSize < kRecordHeader || RecSize - kRecordHeader > R.Remaining() ||
        DataSize > RecSize - kRecordHeader) {
      Reason = "EMF+ record at offset " + std::to_string(Offset + At) + " has a bad size";
      return false;
    }
    // The handler's reader ends with the data, so it cannot run into the padding or the next
    // record. It must be made before the skip, which moves R on to the next record whatever the
    // handler reads.
    TIEByteReader D(R.Data() + R.Position(), DataSize);
    R.Skip(RecSize - kRecordHeader);
    // Set anew for each record, so it holds only until the next EMF+ record arrives.
    f->EmfOn = Type == kGetDC;
    // Handlers need not check each read: a reader that ran out fails the record here even when the
    // handler returned true.
    if (!f->Record(Type, Flags, D, Reason) || D.Failed()) {
      if (Reason.empty()) Reason = "fields larger than the record";
      Reason = RecordName(Type) + " at offset " + std::to_string(Offset + At) + ": " + Reason;
      return false;
    }
  }
  return true;
}

}  // namespace iemf
