// The EMF record decoder: one handler per record type, each reading its
// record through a reader bounded by the record's size.
#include <cmath>
#include <cstring>

#include "platform/metafile/mfemfplus.h"
#include "platform/metafile/mfinfo.h"
#include "platform/metafile/mfint.h"

namespace iemf {

namespace {

// The header and the end record are handled by ReadEmfHeader and PlayEmf themselves and have no
// entry in the handler table.
constexpr uint32_t EMR_HEADER = 1, EMR_EOF = 14, EMR_COMMENT = 70;
constexpr uint32_t kEmfSignature = 0x464D4520;   // " EMF"
constexpr uint32_t kEmfPlusComment = 0x2B464D45; // "EMF+"
// The smallest header, up to and including the device size in millimetres. Later header forms are
// longer.
constexpr size_t kEmfHeaderSize = 88;
// An object handle with this bit set names a stock object by its low bits and does not index the
// file's table.
constexpr uint32_t kStockFlag = 0x80000000u;

// What a handler needs besides its record. It holds references and is made once per PlayEmf call.
struct TEmf {
  TDeviceContext& DC;
  const TIEDibDecoder& Dibs;
};

using THandler = bool (*)(TEmf& E, TIEByteReader& R, std::string& Reason);

QRectF ReadRect(TIEByteReader& R) {
  // The four reads are separate declarators and so run in file order; as function arguments their
  // order would not be fixed.
  const double l = R.S32LE(), t = R.S32LE(), r = R.S32LE(), b = R.S32LE();
  return QRectF(QPointF(l, t), QPointF(r, b));
}
QPointF ReadPoint(TIEByteReader& R) {
  // x is read in a statement of its own because the order in which arguments are evaluated is not
  // fixed, and x and y could change places.
  const double x = R.S32LE();
  return QPointF(x, R.S32LE());
}
QTransform ReadXForm(TIEByteReader& R) {
  float v[6];
  for (float& f : v) {
    const uint32_t Bits = R.U32LE();
    std::memcpy(&f, &Bits, 4);
    // Infinity and NaN are replaced by 0 so that they do not spread through the matrices
    // multiplied with this one.
    if (!std::isfinite(f)) f = 0;
  }
  return QTransform(v[0], v[1], v[2], v[3], v[4], v[5]);
}

bool Bad(std::string& Reason, const char* Why) {
  Reason = Why;
  return false;
}

// ---- shapes ----

template <bool Short>
bool PolyRecord(TIEByteReader& R, std::vector<QPointF>& Pts, std::string& Reason) {
  // The bounding rectangle is skipped in the drawing records; the extent is worked out from the
  // shapes themselves.
  R.Skip(16);
  const uint32_t Count = R.U32LE();
  return ReadPoints(R, Count, Short, Pts) || Bad(Reason, "point count larger than the record");
}

template <bool Short, int Kind>  // 0 polyline, 1 polygon, 2 polybezier, 3 polylineto, 4 polybezierto
bool Poly(TEmf& E, TIEByteReader& R, std::string& Reason) {
  std::vector<QPointF> Pts;
  if (!PolyRecord<Short>(R, Pts, Reason)) return false;
  // Kind is a template argument, so one of these branches applies in each table entry. Kinds 3 and
  // 4 start from the current position and move it, while 0 to 2 leave it alone.
  if (Kind == 0) E.DC.Polyline(Pts);
  if (Kind == 1) E.DC.Polygons({Pts});
  if (Kind == 2) E.DC.PolyBezier(Pts, false);
  if (Kind == 3)
    for (const auto& P : Pts) E.DC.LineTo(P);
  if (Kind == 4) E.DC.PolyBezier(Pts, true);
  return true;
}

template <bool Short, bool Polygon>
bool PolyPoly(TEmf& E, TIEByteReader& R, std::string& Reason) {
  R.Skip(16);
  const uint32_t N = R.U32LE(), Total = R.U32LE();
  // Each count takes 4 bytes, so this check stops a false N before a vector of that size is
  // allocated.
  if (N > R.Remaining() / 4) return Bad(Reason, "polygon count larger than the record");
  std::vector<uint32_t> Counts(N);
  // Summed in 64 bits so that large counts cannot wrap around to match Total. The equality with
  // Total is what keeps the slices below inside Pts: counts 3 and 4 need Total 7 and give the
  // points 0 to 2 and 3 to 6.
  uint64_t Sum = 0;
  for (auto& C : Counts) Sum += (C = R.U32LE());
  std::vector<QPointF> Pts;
  if (Sum != Total || !ReadPoints(R, Total, Short, Pts)) return Bad(Reason, "polygon point counts do not add up");
  std::vector<std::vector<QPointF>> Polys;
  size_t At = 0;
  for (uint32_t C : Counts) {
    Polys.emplace_back(Pts.begin() + long(At), Pts.begin() + long(At + C));
    At += C;
  }
  // Polygons go over in one call so that the fill rule applies across them; polylines have no fill
  // and are drawn one by one.
  if (Polygon) E.DC.Polygons(Polys);
  else
    for (const auto& P : Polys) E.DC.Polyline(P);
  return true;
}

bool RectShape(TEmf& E, TIEByteReader& R, bool Ellipse) {
  const QRectF B = ReadRect(R);
  if (Ellipse) E.DC.Ellipse(B);
  else E.DC.Rectangle(B);
  return true;
}

template <TDeviceContext::TArc Kind>
bool ArcRec(TEmf& E, TIEByteReader& R, std::string&) {
  // After the box come two points that give the directions in which the arc starts and ends.
  const QRectF B = ReadRect(R);
  const QPointF S = ReadPoint(R), End = ReadPoint(R);
  E.DC.Arc(Kind, B, S, End);
  return true;
}

bool AngleArc(TEmf& E, TIEByteReader& R, std::string&) {
  const QPointF C = ReadPoint(R);
  const double Rad = R.U32LE();
  float A[2];
  for (float& f : A) {
    const uint32_t Bits = R.U32LE();
    std::memcpy(&f, &Bits, 4);
    if (!std::isfinite(f)) f = 0;
  }
  // The record holds a centre and a radius, from which the bounding square is made. Centre (100,
  // 100) and radius 50 give a box from 50 to 150, and start angle 0 is the point (150, 100).
  const QRectF Box(C.x() - Rad, C.y() - Rad, 2 * Rad, 2 * Rad);
  QPainterPath P;
  P.arcMoveTo(Box, A[0]);
  // The line from the current position to the start of the arc comes first, then the arc as its
  // own shape, then the current position is moved to the end of the arc.
  E.DC.LineTo(P.currentPosition());
  // The sweep is limited to ten turns either way, because the path grows with the angle.
  P.arcTo(Box, A[0], std::clamp(double(A[1]), -3600.0, 3600.0));
  E.DC.Shape(P, false, true);
  E.DC.MoveTo(P.currentPosition());
  return true;
}

// ---- objects ----

bool CreatePen(TEmf& E, TIEByteReader& R, std::string& Reason) {
  const uint32_t Ih = R.U32LE(), Style = R.U32LE();
  const int32_t Width = R.S32LE();
  // The width is stored as a point, of which x alone counts. Its y is passed over here.
  R.Skip(4);
  const uint32_t Color = R.U32LE();
  return R.Ok() && E.DC.PutObject(Ih, TDeviceContext::MakePen(int(Style), std::abs(double(Width)), ColorRef(Color)),
                                  Reason);
}

bool ExtCreatePen(TEmf& E, TIEByteReader& R, std::string& Reason) {
  const uint32_t Ih = R.U32LE();
  // Passes over the offsets and sizes of a pattern bitmap, which is not used for pens.
  R.Skip(16);
  const uint32_t Style = R.U32LE(), Width = R.U32LE(), BrushStyle = R.U32LE(), Color = R.U32LE();
  // Without the geometric flag the width becomes 0, which Emit draws as a one-pixel line at any
  // scale.
  TObject Pen = TDeviceContext::MakePen(int(Style & 0xFFFF), (Style & 0x10000) ? double(Width) : 0, ColorRef(Color));
  if (BrushStyle == 1) Pen.Pen.setStyle(Qt::NoPen);
  return R.Ok() && E.DC.PutObject(Ih, Pen, Reason);
}

bool CreateBrush(TEmf& E, TIEByteReader& R, std::string& Reason) {
  const uint32_t Ih = R.U32LE(), Style = R.U32LE(), Color = R.U32LE(), Hatch = R.U32LE();
  return R.Ok() && E.DC.PutObject(Ih, TDeviceContext::MakeBrush(int(Style), ColorRef(Color), int(Hatch)), Reason);
}

// A pattern brush from a DIB; a bitmap that cannot be read gives a grey
// brush so that the fill still shows.
bool CreateDibBrush(TEmf& E, TIEByteReader& R, std::string& Reason) {
  const uint32_t Ih = R.U32LE();
  R.Skip(4);
  const uint32_t OffBmi = R.U32LE(), CbBmi = R.U32LE(), OffBits = R.U32LE(), CbBits = R.U32LE();
  if (!R.Ok()) return false;
  // The grey brush is prepared first and its pattern replaced when the bitmap decodes, so the slot
  // is filled either way and later selections of it succeed.
  TObject O = TDeviceContext::MakeBrush(0, QColor(128, 128, 128), 0);
  QImage Img;
  const size_t N = R.Size();
  // Each size is compared with what is left after its offset. Adding offset and size in 32 bits
  // could wrap around and pass.
  if (OffBmi <= N && CbBmi <= N - OffBmi && OffBits <= N && CbBits <= N - OffBits &&
      DecodeDib(E.Dibs, R.Data() + OffBmi, CbBmi, R.Data() + OffBits, CbBits, Img, Reason))
    O.Brush = QBrush(Img);
  // DecodeDib may have left a reason, but a bad pattern is no error here. The text must not end up
  // in the message of a later failure.
  Reason.clear();
  return E.DC.PutObject(Ih, O, Reason);
}

TLogFont ReadLogFontW(TIEByteReader& R) {
  TLogFont F;
  F.Height = R.S32LE();
  F.Width = R.S32LE();
  F.Escapement = R.S32LE();
  // Passes over the orientation; the escapement alone turns the text.
  R.Skip(4);
  F.Weight = R.S32LE();
  F.Italic = R.U8() != 0;
  F.Underline = R.U8() != 0;
  F.StrikeOut = R.U8() != 0;
  R.Skip(5);
  std::u16string Face;
  for (int i = 0; i < 32; ++i) {
    const char16_t c = char16_t(R.U16LE());
    if (c == 0) {
      // The name field is 32 characters long whatever the name's length. When the terminator is at
      // index 5, 26 characters or 52 bytes are left to skip, so the reader ends at the same place
      // for any name.
      R.Skip(size_t(31 - i) * 2);
      break;
    }
    Face.push_back(c);
  }
  F.Face = QString::fromUtf16(Face.data(), qsizetype(Face.size())).toStdString();
  return F;
}

bool CreateFont(TEmf& E, TIEByteReader& R, std::string& Reason) {
  const uint32_t Ih = R.U32LE();
  const TLogFont F = ReadLogFontW(R);
  // The reader's state is checked once after the last field, since a read past the end anywhere in
  // the LOGFONT leaves it failed.
  return (R.Ok() || Bad(Reason, "font record shorter than its LOGFONT")) &&
         E.DC.PutObject(Ih, TDeviceContext::MakeFont(F), Reason);
}

bool CreatePalette(TEmf& E, TIEByteReader& R, std::string& Reason) {
  TObject O;
  // Palettes are not used for drawing, but the slot has to be filled so that selecting or deleting
  // the handle works.
  O.Kind = TObjKind::Palette;
  return E.DC.PutObject(R.U32LE(), O, Reason);
}

bool SelectObject(TEmf& E, TIEByteReader& R, std::string& Reason) {
  const uint32_t Ih = R.U32LE();
  // Handle 0x80000005 is stock object 5, while handle 5 is slot 5 of the table.
  return (Ih & kStockFlag) ? E.DC.SelectStock(Ih & ~kStockFlag, Reason) : E.DC.Select(Ih, Reason);
}

bool DeleteObject(TEmf& E, TIEByteReader& R, std::string& Reason) {
  const uint32_t Ih = R.U32LE();
  // Deleting a stock object succeeds and does nothing.
  return (Ih & kStockFlag) != 0 || E.DC.Delete(Ih, Reason);
}

// ---- state ----

bool SetWorld(TEmf& E, TIEByteReader& R, std::string&) {
  E.DC.S().World = ReadXForm(R);
  return true;
}

bool ModifyWorld(TEmf& E, TIEByteReader& R, std::string& Reason) {
  const QTransform X = ReadXForm(R);
  const uint32_t Mode = R.U32LE();
  QTransform& W = E.DC.S().World;
  // Modes 2 and 3 differ in which transform applies first. If X doubles and W adds 10, x = 3
  // becomes 16 in mode 2 (6, then + 10) and 26 in mode 3 (13, then doubled). An unknown mode ends
  // the playing.
  if (Mode == 1) W = QTransform();
  else if (Mode == 2) W = X * W;
  else if (Mode == 3) W = W * X;
  else if (Mode == 4) W = X;
  else return Bad(Reason, "unknown world transform mode");
  return true;
}

template <int Which>  // 0 window org, 1 window ext, 2 viewport org, 3 viewport ext
bool SetMapping(TEmf& E, TIEByteReader& R, std::string&) {
  const QPointF P = ReadPoint(R);
  TState& S = E.DC.S();
  (Which == 0 ? S.WinOrg : Which == 1 ? S.WinExt : Which == 2 ? S.VpOrg : S.VpExt) = P;
  return true;
}

template <bool Window>
bool ScaleExt(TEmf& E, TIEByteReader& R, std::string&) {
  const double xn = R.S32LE(), xd = R.S32LE(), yn = R.S32LE(), yd = R.S32LE();
  QPointF& Ext = Window ? E.DC.S().WinExt : E.DC.S().VpExt;
  // A zero denominator leaves the extent as it was. Otherwise an extent of 200 scaled by 3 / 2
  // becomes 300.
  if (xd != 0 && yd != 0) Ext = QPointF(Ext.x() * xn / xd, Ext.y() * yn / yd);
  return true;
}

template <int TState::*Field>
bool SetInt(TEmf& E, TIEByteReader& R, std::string&) {
  // The value is stored unchecked. The device context compares it with the values it knows and
  // otherwise falls back: an unknown map mode scales by 1 and an unknown pen operation draws
  // normally.
  E.DC.S().*Field = int(R.U32LE());
  return true;
}

template <QColor TState::*Field>
bool SetColor(TEmf& E, TIEByteReader& R, std::string&) {
  E.DC.S().*Field = ColorRef(R.U32LE());
  return true;
}

bool SetTextAlign(TEmf& E, TIEByteReader& R, std::string&) {
  // Kept as the raw flag word, which Text masks for the horizontal, the vertical and the update
  // flags.
  E.DC.S().TextAlign = R.U32LE();
  return true;
}
bool SetArcDirection(TEmf& E, TIEByteReader& R, std::string&) {
  // The value 2 means clockwise; others are taken as counterclockwise, the default of TState.
  E.DC.S().ArcClockwise = R.U32LE() == 2;
  return true;
}
bool MoveTo(TEmf& E, TIEByteReader& R, std::string&) {
  E.DC.MoveTo(ReadPoint(R));
  return true;
}
bool LineTo(TEmf& E, TIEByteReader& R, std::string&) {
  E.DC.LineTo(ReadPoint(R));
  return true;
}
bool SetPixelV(TEmf& E, TIEByteReader& R, std::string&) {
  const QPointF P = ReadPoint(R);
  E.DC.SetPixel(P, ColorRef(R.U32LE()));
  return true;
}
bool SaveDC(TEmf& E, TIEByteReader&, std::string& Reason) { return E.DC.SaveDC(Reason); }
bool RestoreDC(TEmf& E, TIEByteReader& R, std::string& Reason) { return E.DC.RestoreDC(R.S32LE(), Reason); }

// ---- clipping and paths ----

bool IntersectClip(TEmf& E, TIEByteReader& R, std::string&) {
  E.DC.IntersectClipRect(ReadRect(R));
  return true;
}
bool ExcludeClip(TEmf& E, TIEByteReader& R, std::string&) {
  E.DC.ExcludeClipRect(ReadRect(R));
  return true;
}
bool OffsetClip(TEmf& E, TIEByteReader& R, std::string&) {
  E.DC.OffsetClip(ReadPoint(R));
  return true;
}

bool ExtSelectClipRgn(TEmf& E, TIEByteReader& R, std::string& Reason) {
  const uint32_t Cb = R.U32LE(), Mode = R.U32LE();
  // An empty region with RGN_COPY removes the clipping altogether. With another mode the clip
  // stays as it is.
  if (Cb == 0) {
    if (Mode == RGN_COPY) E.DC.ResetClip();
    return true;
  }
  QPainterPath Region;
  if (!ReadRegionData(R, Cb, Region)) return Bad(Reason, "clipping region larger than its record");
  // Clipping regions are in device units, so just the device-to-target mapping is applied and the
  // window, viewport and world transforms are left out. FillRgn below takes logical units and uses
  // the full mapping.
  E.DC.CombineClip(E.DC.DeviceToTarget().map(Region), int(Mode));
  return true;
}

template <bool WithBrush>
bool FillRgn(TEmf& E, TIEByteReader& R, std::string& Reason) {
  R.Skip(16);
  const uint32_t Cb = R.U32LE();
  // The brush handle stands between the size and the region data, so it has to be read before
  // ReadRegionData.
  const uint32_t Ih = WithBrush ? R.U32LE() : 0;
  QPainterPath Region;
  if (!ReadRegionData(R, Cb, Region)) return Bad(Reason, "region larger than its record");
  QBrush Brush = E.DC.S().Brush;
  if (WithBrush) {
    if ((Ih & kStockFlag) == 0) {
      const TObject* O = E.DC.Object(Ih);
      if (O == nullptr || O->Kind != TObjKind::Brush) return Bad(Reason, "region filled with a missing brush");
      Brush = O->Brush;
    } else if ((Ih & ~kStockFlag) <= 5) {
      // SelectStock is the place that knows the stock brushes, so one is selected for a moment,
      // copied, and the whole state put back. The file's own selection is not changed by this
      // record.
      TState Keep = E.DC.S();
      if (!E.DC.SelectStock(Ih & ~kStockFlag, Reason)) return false;
      Brush = E.DC.S().Brush;
      E.DC.S() = Keep;
    }
  }
  E.DC.FillRegion(E.DC.LogicalToTarget().map(Region), Brush);
  return true;
}

bool BeginPath(TEmf& E, TIEByteReader&, std::string&) {
  E.DC.BeginPath();
  return true;
}
bool EndPath(TEmf& E, TIEByteReader&, std::string&) {
  E.DC.EndPath();
  return true;
}
bool AbortPath(TEmf& E, TIEByteReader&, std::string&) {
  E.DC.AbortPath();
  return true;
}
bool CloseFigure(TEmf& E, TIEByteReader&, std::string&) {
  E.DC.CloseFigure();
  return true;
}
template <bool Fill, bool Stroke>
bool DrawPath(TEmf& E, TIEByteReader&, std::string&) {
  E.DC.DrawPath(Fill, Stroke);
  return true;
}
bool SelectClipPath(TEmf& E, TIEByteReader& R, std::string&) {
  // The mode takes the same RGN values as the region records and is interpreted by CombineClip.
  E.DC.SelectClipPath(int(R.U32LE()));
  return true;
}

bool Ellipse(TEmf& E, TIEByteReader& R, std::string&) { return RectShape(E, R, true); }
bool Rectangle(TEmf& E, TIEByteReader& R, std::string&) { return RectShape(E, R, false); }
bool RoundRect(TEmf& E, TIEByteReader& R, std::string&) {
  const QRectF B = ReadRect(R);
  // The second field is the size of the corner ellipse, not a position.
  const QPointF C = ReadPoint(R);
  E.DC.RoundRect(B, C.x(), C.y());
  return true;
}

// ---- text ----

// ExtTextOutW: the string and its advances at offsets from the record's start.
bool ExtTextOutW(TEmf& E, TIEByteReader& R, std::string& Reason) {
  // Skips the bounding rectangle, then the graphics mode and the two scale factors.
  R.Skip(16 + 12);
  const QPointF Ref = ReadPoint(R);
  const uint32_t N = R.U32LE(), OffString = R.U32LE(), Options = R.U32LE();
  const QRectF Rc = ReadRect(R);
  const uint32_t OffDx = R.U32LE();
  if (!R.Ok()) return Bad(Reason, "text record shorter than its header");
  const size_t Size = R.Size();
  // With this option each character has an x and a y advance, 8 bytes together; otherwise there is
  // a single 4-byte advance.
  const uint64_t DxEach = (Options & 0x2000) ? 8 : 4;
  // The product is formed in 64 bits because N comes from the file: N = 0x80000000 times 2 would
  // be 0 in 32 bits. A string of 5 characters at offset 76 needs a record of at least 86 bytes.
  // The checks also come before the string and the advances are allocated.
  if (OffString > Size || uint64_t(N) * 2 > Size - OffString) return Bad(Reason, "text longer than its record");
  if (OffDx != 0 && (OffDx > Size || uint64_t(N) * DxEach > Size - OffDx))
    return Bad(Reason, "text advances outside their record");
  // Glyph indices name glyphs of the recording font, which we do not have.
  if (Options & 0x10) return true;
  TIEByteReader S(R.Data() + OffString, size_t(N) * 2);
  std::u16string Chars(N, u'\0');
  for (auto& c : Chars) c = char16_t(S.U16LE());
  std::vector<double> Dx;
  if (OffDx != 0) {
    TIEByteReader D(R.Data() + OffDx, size_t(N * DxEach));
    // When the record has no advances Dx stays empty, and Text spaces the characters by the font's
    // metrics.
    Dx.resize(N);
    for (auto& d : Dx) {
      d = D.S32LE();
      // The y advance is passed over, so the characters stay on one baseline.
      if (DxEach == 8) D.Skip(4);
    }
  }
  E.DC.Text(Ref, Chars, Dx, (Options & 2) ? &Rc : nullptr);
  return true;
}

// ---- bitmaps ----

// A DIB at offsets from the record's start, checked to lie inside it.
bool RecordDib(TEmf& E, TIEByteReader& R, uint32_t OffBmi, uint32_t CbBmi, uint32_t OffBits, uint32_t CbBits,
               QImage& Img, std::string& Reason) {
  // R.Size() and R.Data() cover the whole record with its 8-byte header, which is where the
  // offsets count from, however far the reader has advanced.
  const size_t N = R.Size();
  if (OffBmi > N || CbBmi > N - OffBmi || OffBits > N || CbBits > N - OffBits)
    return Bad(Reason, "bitmap outside its record");
  return DecodeDib(E.Dibs, R.Data() + OffBmi, CbBmi, R.Data() + OffBits, CbBits, Img, Reason);
}

// BitBlt and StretchBlt (Stretch: the source size follows).
template <bool Stretch>
bool Blt(TEmf& E, TIEByteReader& R, std::string& Reason) {
  R.Skip(16);
  const QPointF D0 = ReadPoint(R), D1 = ReadPoint(R);
  // The second point is the width and height of the destination, not its opposite corner.
  const QRectF Dest(D0, QSizeF(D1.x(), D1.y()));
  const uint32_t Rop = R.U32LE();
  const double xs = R.S32LE(), ys = R.S32LE();
  // Skips the source transform, the background colour and the colour table usage.
  R.Skip(24 + 4 + 4);
  const uint32_t OffBmi = R.U32LE(), CbBmi = R.U32LE(), OffBits = R.U32LE(), CbBits = R.U32LE();
  // BitBlt has no source size of its own and copies an area as large as the destination.
  // StretchBlt reads its size from the two extra fields.
  double cxs = Dest.width(), cys = Dest.height();
  if (Stretch) {
    cxs = R.S32LE();
    cys = R.S32LE();
  }
  if (!R.Ok()) return Bad(Reason, "blit record shorter than its fields");
  // No bitmap header means that the operation works without a source, such as a pattern fill, so
  // it goes to PatBlt.
  if (CbBmi == 0) {
    E.DC.PatBlt(Dest, Rop);
    return true;
  }
  QImage Img;
  if (!RecordDib(E, R, OffBmi, CbBmi, OffBits, CbBits, Img, Reason)) return false;
  E.DC.Blit(Img, Dest, QRectF(xs, ys, cxs, cys), Rop);
  return true;
}

bool StretchDIBits(TEmf& E, TIEByteReader& R, std::string& Reason) {
  R.Skip(16);
  // The source rectangle comes before the destination size, which follows the raster operation
  // further down. The reads must keep this order.
  const double xd = R.S32LE(), yd = R.S32LE(), xs = R.S32LE(), ys = R.S32LE(), cxs = R.S32LE(), cys = R.S32LE();
  const uint32_t OffBmi = R.U32LE(), CbBmi = R.U32LE(), OffBits = R.U32LE(), CbBits = R.U32LE();
  R.Skip(4);
  const uint32_t Rop = R.U32LE();
  const double cxd = R.S32LE(), cyd = R.S32LE();
  if (!R.Ok()) return Bad(Reason, "StretchDIBits record shorter than its fields");
  const QRectF Dest(xd, yd, cxd, cyd);
  if (CbBmi == 0) {
    E.DC.PatBlt(Dest, Rop);
    return true;
  }
  QImage Img;
  if (!RecordDib(E, R, OffBmi, CbBmi, OffBits, CbBits, Img, Reason)) return false;
  // A DIB stored bottom-up counts its source rows from the bottom.
  const double SrcY = Img.height() - ys - cys;
  E.DC.Blit(Img, Dest, QRectF(xs, SrcY, cxs, cys), Rop);
  return true;
}

// Accepts the record without reading it. A type listed with this handler is not reported as
// skipped, unlike one that is missing from the table.
bool Ignore(TEmf&, TIEByteReader&, std::string&) { return true; }

// Pairs a record type with its handler. Find goes through the table in order, so the entries need
// no sorting, but a type listed twice would use its first entry.
struct TRecord {
  uint32_t Type;
  THandler Fn;
};

// Records that change nothing we draw (palettes, colour adjustment, ICM,
// mapper flags, comments) are listed as ignored, so that the table shows
// every type that is understood.
constexpr TRecord kRecords[] = {
    {2, Poly<false, 2>},
    {3, Poly<false, 1>},
    {4, Poly<false, 0>},
    {5, Poly<false, 4>},
    {6, Poly<false, 3>},
    {7, PolyPoly<false, false>},
    {8, PolyPoly<false, true>},
    {9, SetMapping<1>},
    {10, SetMapping<0>},
    {11, SetMapping<3>},
    {12, SetMapping<2>},
    {13, Ignore},
    {15, SetPixelV},
    {16, Ignore},
    {17, SetInt<&TState::MapMode>},
    {18, SetInt<&TState::BkMode>},
    {19, SetInt<&TState::PolyFill>},
    {20, SetInt<&TState::Rop2>},
    {21, SetInt<&TState::StretchMode>},
    {22, SetTextAlign},
    {23, Ignore},
    {24, SetColor<&TState::TextColor>},
    {25, SetColor<&TState::BkColor>},
    {26, OffsetClip},
    {27, MoveTo},
    {28, Ignore},
    {29, ExcludeClip},
    {30, IntersectClip},
    {31, ScaleExt<false>},
    {32, ScaleExt<true>},
    {33, SaveDC},
    {34, RestoreDC},
    {35, SetWorld},
    {36, ModifyWorld},
    {37, SelectObject},
    {38, CreatePen},
    {39, CreateBrush},
    {40, DeleteObject},
    {41, AngleArc},
    {42, Ellipse},
    {43, Rectangle},
    {44, RoundRect},
    {45, ArcRec<TDeviceContext::TArc::Arc>},
    {46, ArcRec<TDeviceContext::TArc::Chord>},
    {47, ArcRec<TDeviceContext::TArc::Pie>},
    {48, Ignore},
    {49, CreatePalette},
    {50, Ignore},
    {51, Ignore},
    {52, Ignore},
    {54, LineTo},
    {55, ArcRec<TDeviceContext::TArc::ArcTo>},
    {57, SetArcDirection},
    {58, Ignore},
    {59, BeginPath},
    {60, EndPath},
    {61, CloseFigure},
    {62, DrawPath<true, false>},
    {63, DrawPath<true, true>},
    {64, DrawPath<false, true>},
    {65, Ignore},
    {66, Ignore},
    {67, SelectClipPath},
    {68, AbortPath},
    {EMR_COMMENT, Ignore},
    {71, FillRgn<true>},
    {74, FillRgn<false>},
    {75, ExtSelectClipRgn},
    {76, Blt<false>},
    {77, Blt<true>},
    {81, StretchDIBits},
    {82, CreateFont},
    {84, ExtTextOutW},
    {85, Poly<true, 2>},
    {86, Poly<true, 1>},
    {87, Poly<true, 0>},
    {88, Poly<true, 4>},
    {89, Poly<true, 3>},
    {90, PolyPoly<true, false>},
    {91, PolyPoly<true, true>},
    {94, CreateDibBrush},
    {95, ExtCreatePen},
    {98, Ignore},
    {115, Ignore},
    {120, Ignore},
};

THandler Find(uint32_t Type) {
  for (const auto& R : kRecords)
    if (R.Type == Type) return R.Fn;
  // Null is not an error: PlayEmf notes the type as skipped and goes on with the next record.
  return nullptr;
}

// Looks at the comment record after the header for an EMF+ header.
void DetectEmfPlus(TIEByteReader& R, TEmfHeader& H) {
  // 16 bytes up to and including the identifier and the 12-byte header of the first EMF+ record
  // make 28. The reader is not advanced, so the playing loop meets this comment again and can play
  // it.
  if (R.Remaining() < 28) return;
  const uint8_t* p = R.Data() + R.Position();
  if (IEGetLE32(p) != EMR_COMMENT || IEGetLE32(p + 12) != kEmfPlusComment) return;
  H.EmfPlus = true;
  // The flags of the EMF+ header record are at byte 18, after its type at byte 16. Bit 0 marks a
  // dual file.
  H.EmfPlusDual = (IEGetLE16(p + 18) & 1) != 0;
}

// True when Rec (a whole record) is a comment of EMF+ records; Size: their
// bytes after the identifier, or SIZE_MAX when the comment claims more data
// than it holds.
bool PlusRecords(const TIEByteReader& Rec, size_t& Size) {
  const uint8_t* p = Rec.Data();
  if (Rec.Size() < 16 || IEGetLE32(p) != EMR_COMMENT || IEGetLE32(p + 12) != kEmfPlusComment) return false;
  const uint32_t DataSize = IEGetLE32(p + 8);
  // DataSize counts the 4-byte identifier too, while the record has 16 bytes before the EMF+ data.
  // In a record of 44 bytes, DataSize 32 leaves 28 and just fits; 33 would need 29 and gives
  // SIZE_MAX. Testing for at least 4 first keeps the subtraction from wrapping.
  Size = DataSize >= 4 && DataSize - 4 <= Rec.Size() - 16 ? DataSize - 4 : SIZE_MAX;
  return true;
}

}  // namespace

bool ReadEmfHeader(TIEByteReader& R, TEmfHeader& H, std::string& Reason) {
  // The fields are read in file order without checks in between. A single test for failure after
  // the last one covers them all, and H should not be used when this returns false.
  const uint32_t Type = R.U32LE(), Size = R.U32LE();
  R.Skip(16);
  H.FrameL = R.S32LE();
  H.FrameT = R.S32LE();
  H.FrameR = R.S32LE();
  H.FrameB = R.S32LE();
  const uint32_t Sig = R.U32LE();
  R.Skip(4);
  H.Bytes = R.U32LE();
  H.Records = R.U32LE();
  H.Handles = R.U16LE();
  // Skips a reserved field, the size and offset of the description and the number of palette
  // entries. The device sizes after it end at byte 88.
  R.Skip(2 + 4 + 4 + 4);
  const QPointF Px = ReadPoint(R), Mm = ReadPoint(R);
  H.DevicePx = QSize(int(Px.x()), int(Px.y()));
  H.DeviceMm = QSize(int(Mm.x()), int(Mm.y()));
  if (R.Failed()) return Bad(Reason, "EMF header truncated");
  if (Type != EMR_HEADER || Sig != kEmfSignature) return Bad(Reason, "not an EMF header");
  if (Size < kEmfHeaderSize || Size % 4 != 0 || Size > R.Size()) return Bad(Reason, "EMF header size is wrong");
  // Goes to the stated size and not to the end of the fields read, since a longer header has more
  // data before the first record.
  R.Seek(Size);
  DetectEmfPlus(R, H);
  return true;
}

bool PlayEmf(TIEByteReader& R, TDeviceContext& DC, const QRectF& Target, const TIEDibDecoder& Dibs,
             std::string& Reason) {
  TEmfHeader H;
  if (!ReadEmfHeader(R, H, Reason)) return false;
  // 96 pixels per inch stands in when the header gives no usable device size.
  double PxMmX = 96 / 25.4, PxMmY = 96 / 25.4;
  if (H.DeviceMm.width() > 0 && H.DeviceMm.height() > 0 && H.DevicePx.width() > 0 && H.DevicePx.height() > 0) {
    PxMmX = double(H.DevicePx.width()) / H.DeviceMm.width();
    PxMmY = double(H.DevicePx.height()) / H.DeviceMm.height();
  }
  DC.SetDeviceResolution(PxMmX, PxMmY);
  // The frame is in hundredths of a millimetre. On a device of 1920 pixels over 480 mm there are 4
  // pixels per millimetre, so a frame width of 5000 is 5000 * 4 / 100 = 200 pixels.
  const QRectF FramePx(double(H.FrameL) * PxMmX / 100, double(H.FrameT) * PxMmY / 100,
                       double(H.FrameR - H.FrameL) * PxMmX / 100, double(H.FrameB - H.FrameT) * PxMmY / 100);
  // Also protects the divisions below, which turn the frame size into a scale.
  if (FramePx.width() <= 0 || FramePx.height() <= 0) return Bad(Reason, "EMF frame is empty");
  // Moves the frame's corner to the origin, scales the frame to the size of Target and then moves
  // it to Target's corner. The two axes are scaled separately, so the frame fills Target even when
  // the proportions differ.
  DC.SetDeviceToTarget(QTransform::fromTranslate(-FramePx.left(), -FramePx.top()) *
                       QTransform::fromScale(Target.width() / FramePx.width(), Target.height() / FramePx.height()) *
                       QTransform::fromTranslate(Target.left(), Target.top()));
  // The table is sized once from the header, and a record that names a handle outside it ends the
  // playing.
  DC.SetObjectCount(std::min<uint32_t>(H.Handles, kMaxObjects));
  TEmf E{DC, Dibs};
  // A dual file draws its EMF records; a file of EMF+ records only draws
  // those, and its EMF records only where a GetDC record asks for them.
  std::unique_ptr<TEmfPlusPlayer> Plus;
  if (H.EmfPlus && !H.EmfPlusDual) Plus = std::make_unique<TEmfPlusPlayer>(DC, Dibs, Target);
  while (R.Remaining() > 0) {
    const size_t At = R.Position();
    const uint32_t Type = R.U32LE(), Size = R.U32LE();
    // A record whose header or whose size runs past the data: the file is
    // cut inside it (or its size is damaged, which the size shows).
    if (R.Failed() || (Size >= 8 && Size % 4 == 0 && Size - 8 > R.Remaining())) {
      Reason = std::string(kIEMetafileEnds) + " inside the record at offset " + std::to_string(At) +
               (R.Failed() ? std::string() : " (of " + std::to_string(Size) + " bytes)");
      return false;
    }
    if (Size < 8 || Size % 4 != 0) {
      Reason = "record at offset " + std::to_string(At) + " has a bad size";
      return false;
    }
    // Data after the end record is not looked at. This comes before the EMF+ branch, so it ends
    // both kinds of file.
    if (Type == EMR_EOF) return true;
    // The record gets its own reader, so a handler cannot read into the next one. The main reader
    // moves past the record before anything is played, which is why each continue below goes on at
    // the next record.
    TIEByteReader Rec(R.Data() + At, Size);
    Rec.Skip(8);
    R.Skip(Size - 8);
    if (Plus != nullptr) {
      size_t PlusSize = 0;
      if (PlusRecords(Rec, PlusSize)) {
        if (PlusSize == SIZE_MAX) {
          Reason = "comment at offset " + std::to_string(At) + " claims more data than its record holds";
          return false;
        }
        // The data starts after 8 bytes of record header, the data size and the identifier; At +
        // 16 is its position in the file.
        if (!Plus->Play(Rec.Data() + 16, PlusSize, At + 16, Reason)) return false;
        continue;
      }
      // Plain EMF records in a file of EMF+ records have no effect unless the EMF+ player
      // currently asks for them, and they are not counted as skipped then.
      if (!Plus->EmfRecordsOn()) continue;
    }
    const THandler Fn = Find(Type);
    if (Fn == nullptr) {
      DC.NoteSkipped(Type);
      continue;
    }
    // Handlers need not test each read: a read past the record shows in Rec.Failed() here, though
    // what the handler drew by then stays.
    if (!Fn(E, Rec, Reason) || Rec.Failed()) {
      // A handler that fails because of its reader may return without a reason, so a general one
      // is put in before the type and offset are added.
      if (Reason.empty()) Reason = "fields larger than the record";
      Reason = "record " + std::to_string(Type) + " at offset " + std::to_string(At) + ": " + Reason;
      return false;
    }
  }
  // Running out of records without the end record counts as a cut file, even though all records
  // before it were played.
  Reason = std::string(kIEMetafileEnds) + " without the EMF end record";
  return false;
}

bool ReadRegionData(TIEByteReader& R, size_t Size, QPainterPath& Region) {
  // The region header takes 32 bytes. On this and the next failure R has not moved and Region is
  // untouched.
  if (Size < 32 || Size > R.Remaining()) return false;
  const uint8_t* p = R.Data() + R.Position();
  // A reader of its own keeps the rectangles within Size even when the record holds more data
  // behind them.
  TIEByteReader G(p, Size);
  G.Skip(8);
  const uint32_t Count = G.U32LE();
  G.Skip(4 + 16);
  // Each rectangle is 16 bytes, so 64 bytes of region data hold at most (64 - 32) / 16 = 2 of
  // them.
  if (Count > G.Remaining() / 16) return false;
  for (uint32_t i = 0; i < Count; ++i) Region.addRect(ReadRect(G).normalized());
  // Merges the rectangles into a single outline. The caller maps it to target coordinates, from
  // device or logical units depending on the record.
  Region = Region.simplified();
  // Skips by Size and not by what was read, so the fields after the region are found even if it
  // has padding at its end.
  R.Skip(Size);
  return G.Ok();
}

}  // namespace iemf
