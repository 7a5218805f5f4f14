// The WMF record decoder. WMF parameters are 16-bit words, most of them
// stored last-first; each handler reads its record through a reader bounded
// by the record's size. The window (origin and extent) is what lands on the
// target: a placeable file's box, else the window the records set, else the
// extent of what is drawn (measured by the caller).
#include "platform/metafile/mfinfo.h"
#include "platform/metafile/mfint.h"
#include "platform/rtl/codepage.h"

namespace iemf {

namespace {

// As a little-endian value this is the byte sequence D7 CD C6 9A at the start of the file.
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr size_t kPlaceableSize = 22, kWmfHeaderSize = 18;
constexpr uint16_t META_EOF = 0, META_SETWINDOWORG = 0x020B, META_SETWINDOWEXT = 0x020C;

// The state the handlers share during one PlayWmf call. DC and Dibs are the caller's and must
// outlive it. Org and Ext take effect only when MapWindow turns them into the device's transform.
struct TWmf {
  TDeviceContext& DC;
  const TIEDibDecoder& Dibs;
  QRectF Target;
  // Also set when PlayWmf uses the caller's Window. Window records then still change Org and Ext,
  // but the mapping stays as it was.
  bool FixedWindow;  // a placeable box decides the mapping
  QPointF Org, Ext{1, 1};
};

using THandler = bool (*)(TWmf& W, TIEByteReader& R, std::string& Reason);

// Sets the reason and returns false, so a caller can fail in a single return statement.
bool Bad(std::string& Reason, const char* Why) {
  Reason = Why;
  return false;
}

// Qt applies the leftmost transform first: move the origin to 0, scale, then move to the target.
// With Org (100, 50), Ext (200, 100) and a 400 x 200 target at (10, 20), the point (150, 75)
// becomes (50, 25), then (100, 50), then (110, 70). A negative extent mirrors that axis; a zero
// extent counts as 1 to avoid dividing by zero.
void MapWindow(TWmf& W) {
  const double ex = W.Ext.x() == 0 ? 1 : W.Ext.x(), ey = W.Ext.y() == 0 ? 1 : W.Ext.y();
  W.DC.SetDeviceToTarget(QTransform::fromTranslate(-W.Org.x(), -W.Org.y()) *
                         QTransform::fromScale(W.Target.width() / ex, W.Target.height() / ey) *
                         QTransform::fromTranslate(W.Target.left(), W.Target.top()));
}

// Two words stored y first.
QPointF YX(TIEByteReader& R) {
  // Read in a statement of its own: C++ does not fix the order in which arguments are evaluated,
  // so two reads inside one call could swap x and y.
  const double y = R.S16LE();
  return QPointF(R.S16LE(), y);
}
// Four words stored bottom, right, top, left.
QRectF BRTL(TIEByteReader& R) {
  // Declarators in one declaration are evaluated left to right, so their order here must match the
  // order in the record.
  const double b = R.S16LE(), r = R.S16LE(), t = R.S16LE(), l = R.S16LE();
  return QRectF(QPointF(l, t), QPointF(r, b));
}

// Remaps after either half of the window changes, since files may set origin and extent in any
// order; drawing that follows uses the latest pair.
template <bool Ext>
bool SetWindow(TWmf& W, TIEByteReader& R, std::string&) {
  (Ext ? W.Ext : W.Org) = YX(R);
  if (!W.FixedWindow) MapWindow(W);
  return true;
}
bool OffsetWindowOrg(TWmf& W, TIEByteReader& R, std::string&) {
  W.Org += YX(R);
  if (!W.FixedWindow) MapWindow(W);
  return true;
}
// The denominators come before the numerators, y before x. An extent of (200, 100) scaled by xn/xd
// = 1/2 and yn/yd = 3/2 becomes (100, 150). If either denominator is 0, both axes keep their
// extent.
bool ScaleWindowExt(TWmf& W, TIEByteReader& R, std::string&) {
  const double yd = R.S16LE(), yn = R.S16LE(), xd = R.S16LE(), xn = R.S16LE();
  if (xd != 0 && yd != 0) W.Ext = QPointF(W.Ext.x() * xn / xd, W.Ext.y() * yn / yd);
  if (!W.FixedWindow) MapWindow(W);
  return true;
}

// The field is a template argument, so each instance is a plain function that fits the THandler
// table. Only one word is read; Walk steps by the record's size, so further words do no harm.
template <int TState::*Field>
bool SetInt(TWmf& W, TIEByteReader& R, std::string&) {
  W.DC.S().*Field = R.U16LE();
  return true;
}
template <QColor TState::*Field>
bool SetColor(TWmf& W, TIEByteReader& R, std::string&) {
  W.DC.S().*Field = ColorRef(R.U32LE());
  return true;
}
bool SetTextAlign(TWmf& W, TIEByteReader& R, std::string&) {
  W.DC.S().TextAlign = R.U16LE();
  return true;
}

bool MoveTo(TWmf& W, TIEByteReader& R, std::string&) {
  W.DC.MoveTo(YX(R));
  return true;
}
bool LineTo(TWmf& W, TIEByteReader& R, std::string&) {
  W.DC.LineTo(YX(R));
  return true;
}
bool Rectangle(TWmf& W, TIEByteReader& R, std::string&) {
  W.DC.Rectangle(BRTL(R));
  return true;
}
bool Ellipse(TWmf& W, TIEByteReader& R, std::string&) {
  W.DC.Ellipse(BRTL(R));
  return true;
}
// The corner's height and width precede the box and must be read before BRTL.
bool RoundRect(TWmf& W, TIEByteReader& R, std::string&) {
  const double h = R.S16LE(), w = R.S16LE();
  W.DC.RoundRect(BRTL(R), w, h);
  return true;
}
// The end point is stored before the start point, and the box comes last.
template <TDeviceContext::TArc Kind>
bool ArcRec(TWmf& W, TIEByteReader& R, std::string&) {
  const QPointF End = YX(R), Start = YX(R);
  W.DC.Arc(Kind, BRTL(R), Start, End);
  return true;
}
bool SetPixel(TWmf& W, TIEByteReader& R, std::string&) {
  const QColor C = ColorRef(R.U32LE());
  W.DC.SetPixel(YX(R), C);
  return true;
}

template <bool Polygon>
bool Poly(TWmf& W, TIEByteReader& R, std::string& Reason) {
  std::vector<QPointF> Pts;
  // R is passed by reference and the count is read before ReadPoints starts, so the reader already
  // stands at the first point. Points in arrays are stored x first, unlike the pairs YX reads.
  if (!ReadPoints(R, R.U16LE(), true, Pts)) return Bad(Reason, "point count larger than the record");
  if (Polygon) W.DC.Polygons({Pts});
  else W.DC.Polyline(Pts);
  return true;
}

// The layout is N, then N counts, then the points of all polygons in one run. Counts 3 and 4 give
// Sum 7, so 28 bytes of points are needed; the polygons take points 0 to 2 and 3 to 6.
bool PolyPolygon(TWmf& W, TIEByteReader& R, std::string& Reason) {
  const uint16_t N = R.U16LE();
  // Checked before Counts is allocated, so the allocation never exceeds what the record can hold.
  if (N > R.Remaining() / 2) return Bad(Reason, "polygon count larger than the record");
  std::vector<uint16_t> Counts(N);
  uint64_t Sum = 0;
  for (auto& C : Counts) Sum += (C = R.U16LE());
  std::vector<QPointF> Pts;
  if (!ReadPoints(R, Sum, true, Pts)) return Bad(Reason, "polygon points larger than the record");
  std::vector<std::vector<QPointF>> Polys;
  size_t At = 0;
  for (uint16_t C : Counts) {
    Polys.emplace_back(Pts.begin() + long(At), Pts.begin() + long(At + C));
    At += C;
  }
  W.DC.Polygons(Polys);
  return true;
}

bool IntersectClip(TWmf& W, TIEByteReader& R, std::string&) {
  W.DC.IntersectClipRect(BRTL(R));
  return true;
}
bool ExcludeClip(TWmf& W, TIEByteReader& R, std::string&) {
  W.DC.ExcludeClipRect(BRTL(R));
  return true;
}
bool OffsetClip(TWmf& W, TIEByteReader& R, std::string&) {
  W.DC.OffsetClip(YX(R));
  return true;
}
bool SaveDC(TWmf& W, TIEByteReader&, std::string& Reason) { return W.DC.SaveDC(Reason); }
bool RestoreDC(TWmf& W, TIEByteReader& R, std::string& Reason) { return W.DC.RestoreDC(R.S16LE(), Reason); }

// ---- objects ----

bool SelectObject(TWmf& W, TIEByteReader& R, std::string& Reason) { return W.DC.Select(R.U16LE(), Reason); }
bool DeleteObject(TWmf& W, TIEByteReader& R, std::string& Reason) { return W.DC.Delete(R.U16LE(), Reason); }

bool CreatePen(TWmf& W, TIEByteReader& R, std::string& Reason) {
  const uint16_t Style = R.U16LE();
  const int16_t Width = R.S16LE();
  // The width is stored as a point; its y word is not used.
  R.Skip(2);
  const uint32_t Color = R.U32LE();
  return W.DC.AddObject(TDeviceContext::MakePen(Style, std::abs(int(Width)), ColorRef(Color)), Reason);
}

bool CreateBrush(TWmf& W, TIEByteReader& R, std::string& Reason) {
  const uint16_t Style = R.U16LE();
  const uint32_t Color = R.U32LE();
  const uint16_t Hatch = R.U16LE();
  return W.DC.AddObject(TDeviceContext::MakeBrush(Style, ColorRef(Color), Hatch), Reason);
}

bool CreateFont(TWmf& W, TIEByteReader& R, std::string& Reason) {
  TLogFont F;
  F.Height = R.S16LE();
  F.Width = R.S16LE();
  F.Escapement = R.S16LE();
  R.Skip(2);
  F.Weight = R.S16LE();
  F.Italic = R.U8() != 0;
  F.Underline = R.U8() != 0;
  F.StrikeOut = R.U8() != 0;
  // Skips five one-byte LOGFONT fields: character set, output precision, clip precision, quality,
  // and pitch and family.
  R.Skip(5);
  std::string Face;
  // The name ends at a zero byte, at 32 bytes or at the end of the record, so a record cut short
  // after its name is accepted.
  while (R.Remaining() > 0 && Face.size() < 32) {
    const char c = char(R.U8());
    if (c == 0) break;
    Face.push_back(c);
  }
  F.Face = AnsiToUtf8(Face);
  // The name loop stops before the reader runs out, so a failure here means that the fixed fields
  // were missing.
  if (R.Failed()) return Bad(Reason, "font record shorter than its LOGFONT");
  return W.DC.AddObject(TDeviceContext::MakeFont(F), Reason);
}

// Objects we keep only for their slot: palettes, regions and old-style
// pattern brushes take a place in the table that later indices count on.
template <TObjKind Kind>
bool Placeholder(TWmf& W, TIEByteReader&, std::string& Reason) {
  // The slot must be filled even though the object is not decoded, or later objects would land at
  // other indices than the file's select and delete records use. A brush gets a mid grey.
  TObject O;
  O.Kind = Kind;
  if (Kind == TObjKind::Brush) O.Brush = QBrush(QColor(128, 128, 128));
  return W.DC.AddObject(O, Reason);
}

// A DIB that fills the rest of the record: header, colour table, bits.
bool RestDib(TWmf& W, TIEByteReader& R, QImage& Img, std::string& Reason) {
  // Points into the record's own bytes, and the reader is not advanced past the bitmap.
  const uint8_t* p = R.Data() + R.Position();
  const size_t N = R.Remaining();
  // The header's size field alone takes four bytes, so it cannot be read from less.
  if (N < 4) return Bad(Reason, "bitmap missing");
  const uint32_t HeaderSize = IEGetLE32(p);
  if (HeaderSize > N) return Bad(Reason, "bitmap header larger than the record");
  // The bits follow the header and the colour table; DecodeDib finds their
  // start from the header.
  return DecodeDib(W.Dibs, p, N, nullptr, 0, Img, Reason);
}

bool DibPatternBrush(TWmf& W, TIEByteReader& R, std::string& Reason) {
  R.Skip(4);
  // The grey brush is the fallback: a bitmap that cannot be decoded must still take its slot in
  // the object table.
  TObject O = TDeviceContext::MakeBrush(0, QColor(128, 128, 128), 0);
  QImage Img;
  if (RestDib(W, R, Img, Reason)) O.Brush = QBrush(Img);
  // Drops RestDib's reason, as playing goes on. Left in place, it would be reported as the cause
  // of a later record whose reader fails without a reason of its own.
  Reason.clear();
  return W.DC.AddObject(O, Reason);
}

// DibBitBlt, DibStretchBlt, StretchDib: Words is the count of 16-bit source
// and destination fields, Usage whether a colour-usage word comes first.
template <int Words, bool Usage>
bool DibBlt(TWmf& W, TIEByteReader& R, std::string& Reason) {
  const uint32_t Rop = R.U32LE();
  if (Usage) R.Skip(2);
  // Without a bitmap the record has one reserved word more and paints a pattern.
  const bool NoBitmap = !Usage && R.Remaining() == size_t(Words + 1) * 2;
  // Dropping one leading word puts the last Words words into v, so the destination lands in the
  // same slots as with a bitmap. The source slots do not matter here, because PatBlt takes only
  // Dest.
  if (NoBitmap) R.Skip(2);
  int16_t v[8] = {};
  for (int i = 0; i < Words; ++i) v[i] = R.S16LE();
  // Stored last-first: [src h, src w,] src y, src x, dest h, dest w, dest y, dest x.
  const int o = Words == 8 ? 2 : 0;
  // With 8 words the source size fills v[0] and v[1] and shifts the rest by two, so the
  // destination x is v[7]; with 6 words it is v[5].
  const QRectF Dest(v[o + 5], v[o + 4], v[o + 3], v[o + 2]);
  // The 6-word form has no source size: the copy is unscaled, so the destination's width and
  // height serve for both.
  const QRectF Src(v[o + 1], v[o + 0], Words == 8 ? v[1] : v[3], Words == 8 ? v[0] : v[2]);
  // Checked before either path below, so nothing is painted from incomplete fields.
  if (R.Failed()) return Bad(Reason, "blit record shorter than its fields");
  if (NoBitmap) {
    W.DC.PatBlt(Dest, Rop);
    return true;
  }
  QImage Img;
  if (!RestDib(W, R, Img, Reason)) return false;
  QRectF S = Src;
  // This form counts the source y from the bottom of the bitmap, while QImage rows count from the
  // top. For an image 100 high with source y 10 and height 30, the top becomes 100 - 10 - 30 = 60.
  if (Usage) S.moveTop(Img.height() - Src.top() - Src.height());
  W.DC.Blit(Img, Dest, S, Rop);
  return true;
}

bool PatBlt(TWmf& W, TIEByteReader& R, std::string&) {
  const uint32_t Rop = R.U32LE();
  const double h = R.S16LE(), w = R.S16LE();
  const QPointF P = YX(R);
  W.DC.PatBlt(QRectF(P, QSizeF(w, h)), Rop);
  return true;
}

// ---- text ----

void DrawAnsi(TWmf& W, QPointF Ref, const std::string& Bytes, const std::vector<double>& Dx, const QRectF* Box) {
  // Dx holds one advance per byte. When the converted text has another number of UTF-16 units, as
  // with double-byte characters, the advances no longer match and are dropped in favour of the
  // font's own.
  const QString S = QString::fromStdString(AnsiToUtf8(Bytes));
  W.DC.Text(Ref, S.toStdU16String(), S.size() == qsizetype(Bytes.size()) ? Dx : std::vector<double>(), Box);
}

bool TextOut(TWmf& W, TIEByteReader& R, std::string& Reason) {
  const uint16_t N = R.U16LE();
  std::string S(N, '\0');
  if (!R.Bytes(S.data(), N)) return Bad(Reason, "text longer than the record");
  // The string is padded to a whole word: 5 bytes of text take 6, and the position follows the
  // padding.
  R.Skip(N & 1);
  DrawAnsi(W, YX(R), S, {}, nullptr);
  return true;
}

bool ExtTextOut(TWmf& W, TIEByteReader& R, std::string& Reason) {
  const QPointF Ref = YX(R);
  const uint16_t N = R.U16LE(), Options = R.U16LE();
  QRectF Box;
  // The rectangle is present when either option bit, 2 (opaque) or 4 (clipped), is set, and it
  // must be read to reach the string behind it. It is stored left, top, right, bottom, not
  // reversed as for BRTL.
  if (Options & 6) {
    const double l = R.S16LE(), t = R.S16LE(), r = R.S16LE(), b = R.S16LE();
    Box = QRectF(QPointF(l, t), QPointF(r, b));
  }
  std::string S(N, '\0');
  if (!R.Bytes(S.data(), N)) return Bad(Reason, "text longer than the record");
  if (N & 1) R.Skip(1);
  std::vector<double> Dx;
  // The advances are optional. When fewer than N words remain they are left out, and the text is
  // drawn without them.
  if (R.Remaining() >= size_t(N) * 2) {
    Dx.resize(N);
    for (auto& d : Dx) d = R.S16LE();
  }
  DrawAnsi(W, Ref, S, Dx, (Options & 2) ? &Box : nullptr);
  return true;
}

// Succeeds without reading anything. A record listed with this handler passes silently, whereas
// one absent from the table is reported through NoteSkipped.
bool Ignore(TWmf&, TIEByteReader&, std::string&) { return true; }

struct TRecord {
  uint16_t Function;
  THandler Fn;
};

// Region records, old device-dependent bitmaps, flood fills and escapes
// are not drawn; palette and mapping-mode changes do not change what we
// draw (the window decides the mapping).
constexpr TRecord kRecords[] = {
    {0x0201, SetColor<&TState::BkColor>},
    {0x0102, SetInt<&TState::BkMode>},
    {0x0103, Ignore},
    {0x0104, SetInt<&TState::Rop2>},
    {0x0105, Ignore},
    {0x0106, SetInt<&TState::PolyFill>},
    {0x0107, SetInt<&TState::StretchMode>},
    {0x0108, Ignore},
    {0x0209, SetColor<&TState::TextColor>},
    {0x020A, Ignore},
    {META_SETWINDOWORG, SetWindow<false>},
    {META_SETWINDOWEXT, SetWindow<true>},
    {0x020D, Ignore},
    {0x020E, Ignore},
    {0x020F, OffsetWindowOrg},
    {0x0410, ScaleWindowExt},
    {0x0211, Ignore},
    {0x0412, Ignore},
    {0x0213, LineTo},
    {0x0214, MoveTo},
    {0x0415, ExcludeClip},
    {0x0416, IntersectClip},
    {0x0817, ArcRec<TDeviceContext::TArc::Arc>},
    {0x0418, Ellipse},
    {0x081A, ArcRec<TDeviceContext::TArc::Pie>},
    {0x041B, Rectangle},
    {0x061C, RoundRect},
    {0x061D, PatBlt},
    {0x001E, SaveDC},
    {0x041F, SetPixel},
    {0x0220, OffsetClip},
    {0x0521, TextOut},
    {0x0324, Poly<true>},
    {0x0325, Poly<false>},
    {0x0626, Ignore},
    {0x0127, RestoreDC},
    {0x012D, SelectObject},
    {0x012E, SetTextAlign},
    {0x0830, ArcRec<TDeviceContext::TArc::Chord>},
    {0x0231, Ignore},
    {0x0A32, ExtTextOut},
    {0x0234, Ignore},
    {0x0035, Ignore},
    {0x0436, Ignore},
    {0x0037, Ignore},
    {0x0538, PolyPolygon},
    {0x0139, Ignore},
    {0x0940, DibBlt<6, false>},
    {0x0B41, DibBlt<8, false>},
    {0x0142, DibPatternBrush},
    {0x0F43, DibBlt<8, true>},
    {0x0149, Ignore},
    {0x01F0, DeleteObject},
    {0x00F7, Placeholder<TObjKind::Palette>},
    {0x01F9, Placeholder<TObjKind::Brush>},
    {0x02FA, CreatePen},
    {0x02FB, CreateFont},
    {0x02FC, CreateBrush},
    {0x06FF, Placeholder<TObjKind::Palette>},
};

// The table is not in numeric order, hence the linear search. The whole 16-bit code must match;
// nullptr means the record is unknown.
THandler Find(uint16_t Function) {
  for (const auto& R : kRecords)
    if (R.Function == Function) return R.Fn;
  return nullptr;
}

// Walks the records from the reader's position: calls Each(function,
// record reader positioned at the parameters, offset) until the end record;
// false with Reason on a bad record size or when Each fails.
template <typename F>
bool Walk(TIEByteReader& R, F Each, std::string& Reason) {
  // The size counts 16-bit words and includes the 6-byte record header: 5 words are 10 bytes, 4 of
  // them parameters. It is widened to 64 bits before doubling because a damaged size could
  // overflow 32.
  while (R.Remaining() > 0) {
    const size_t At = R.Position();
    const uint32_t Words = R.U32LE();
    const uint16_t Function = R.U16LE();
    // A record whose header or whose size runs past the data: the file is
    // cut inside it (or its size is damaged, which the size shows).
    if (R.Failed() || (Words >= 3 && uint64_t(Words) * 2 - 6 > R.Remaining())) {
      // If the header itself could not be read there is no size to report, so only the offset is
      // given.
      Reason = std::string(kIEMetafileEnds) + " inside the record at offset " + std::to_string(At) +
               (R.Failed() ? std::string() : " (of " + std::to_string(uint64_t(Words) * 2) + " bytes)");
      return false;
    }
    // Three words are the header alone. A smaller size would make the subtraction in the Skip
    // below wrap around. This also applies to the end record, whose function is tested only
    // afterwards.
    if (Words < 3) {
      Reason = "record at offset " + std::to_string(At) + " has a bad size";
      return false;
    }
    if (Function == META_EOF) return true;
    // The handler gets its own reader over this record, and R moves on before the handler runs.
    // Whatever a handler reads or leaves unread, the next record starts at the right place.
    TIEByteReader Rec(R.Data() + At, size_t(Words) * 2);
    Rec.Skip(6);
    R.Skip(size_t(Words) * 2 - 6);
    if (!Each(Function, Rec, At)) return false;
  }
  Reason = std::string(kIEMetafileEnds) + " without the WMF end record";
  return false;
}

}  // namespace

// Reads the optional 22-byte placeable header and the 18-byte standard header, then looks ahead
// for the window. On success R stands at the first record, ready for Walk.
bool ReadWmfHeader(TIEByteReader& R, TWmfHeader& H, std::string& Reason) {
  if (R.Remaining() >= 4 && IEGetLE32(R.Data() + R.Position()) == kPlaceableKey) {
    R.Skip(6);
    const int l = R.S16LE(), t = R.S16LE(), r = R.S16LE(), b = R.S16LE();
    // QRect's corner points are inclusive, hence the -1. A box from 0 to 1000 has right() 999, and
    // PlayWmf adds the 1 back.
    H.Box = QRect(QPoint(l, t), QPoint(r - 1, b - 1));
    H.Inch = R.U16LE();
    R.Skip(6);
    H.Placeable = true;
  }
  const uint16_t Type = R.U16LE(), HeaderWords = R.U16LE();
  R.Skip(2 + 4);
  H.Objects = R.U16LE();
  R.Skip(4 + 2);
  // Tested before the fields are judged, so a short file is reported as truncated and not as
  // another format.
  if (R.Failed()) return Bad(Reason, "WMF header truncated");
  if (Type == 2) return Bad(Reason, "WMF of the disk type (2): its records are not in the file");
  if (Type != 1 || HeaderWords != 9) return Bad(Reason, "not a WMF header");
  if (H.Placeable && H.Inch == 0) return Bad(Reason, "placeable WMF with 0 units per inch");
  H.RecordsAt = R.Position();
  // The first window the records set (for a file without placeable box).
  std::string Ignored;
  bool HasOrg = false;
  // Stops at the first extent by returning false. Walk's result and reason are dropped: a damaged
  // record is reported when the file is played, not here.
  Walk(
      R,
      [&](uint16_t Fn, TIEByteReader& Rec, size_t) {
        // The first origin is kept, and only if it comes before the first extent, which ends the
        // search.
        if (Fn == META_SETWINDOWORG && !HasOrg) {
          H.WindowOrg = YX(Rec);
          HasOrg = true;
        }
        if (Fn == META_SETWINDOWEXT) {
          H.WindowExt = YX(Rec);
          // An extent that is zero on either axis cannot define a mapping and counts as none.
          H.HasWindowExt = H.WindowExt.x() != 0 && H.WindowExt.y() != 0;
          return false;
        }
        return true;
      },
      Ignored);
  // The search moved the reader, so it goes back to the first record for the caller.
  R.Seek(H.RecordsAt);
  return true;
}

bool PlayWmf(TIEByteReader& R, TDeviceContext& DC, const QRectF& Target, const QRectF* Window,
             const TIEDibDecoder& Dibs, std::string& Reason) {
  TWmfHeader H;
  if (!ReadWmfHeader(R, H, Reason)) return false;
  TWmf W{DC, Dibs, Target, H.Placeable, {}, {1, 1}};
  if (H.Placeable) {
    W.Org = H.Box.topLeft();
    // Restores the exclusive size in doubles. A box whose right lies left of its left keeps a
    // negative width, which mirrors the drawing.
    W.Ext = QPointF(double(H.Box.right()) + 1 - H.Box.left(), double(H.Box.bottom()) + 1 - H.Box.top());
  } else if (!H.HasWindowExt && Window != nullptr) {
    // Without this, a file that sets only an origin would move the drawing off the window the
    // caller chose.
    W.FixedWindow = true;
    W.Org = Window->topLeft();
    W.Ext = QPointF(Window->width(), Window->height());
  }
  MapWindow(W);
  // Comes before the walk because the create records take slots in this table.
  DC.SetObjectCount(std::min<uint32_t>(H.Objects, kMaxObjects));
  return Walk(
      R,
      [&](uint16_t Fn, TIEByteReader& Rec, size_t At) {
        const THandler H = Find(Fn);
        if (H == nullptr) {
          // An unknown record is noted and playing continues; only a handler's failure or a short
          // record stops it.
          DC.NoteSkipped(Fn);
          return true;
        }
        // Most handlers do not check their reads, so the record's reader is tested here once they
        // have run.
        if (H(W, Rec, Reason) && Rec.Ok()) return true;
        // Reason is still empty when the handler succeeded but read past the record's end.
        if (Reason.empty()) Reason = "fields larger than the record";
        // Adds the place to the cause, for example "record 0x41b at offset 40: fields larger than
        // the record".
        Reason = "record 0x" + QString::number(Fn, 16).toStdString() + " at offset " + std::to_string(At) + ": " +
                 Reason;
        return false;
      },
      Reason);
}

}  // namespace iemf
