// EMF+ object readers. Each reads one object's bytes through a bounded
// reader; counts are checked against the bytes left before anything is
// allocated, and nested regions against a fixed depth.
#include "platform/metafile/mfemfplusobj.h"

#include <QLinearGradient>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace iemf {

namespace {

// Turns the serialized bytes of one drawing object into Qt values: brushes, pens, painter paths,
// regions, images, fonts and string formats. ReadPlusObject picks the reader by kind, and the
// readers nest where the format does: a pen ends in a brush, a texture brush holds an image, a
// region holds paths. They share one reader whose position moves on from field to field, so fields
// must be consumed in stored order even when their value is dropped. Malformed data returns false
// with a reason, while well-formed data that cannot be drawn returns true with an Unsupported
// text.
constexpr int64_t kMaxImagePixels = int64_t(1) << 28;
// The root is depth 0, so a node at depth 1024 is still read and one at 1025 is refused. The bound
// keeps the recursion of ReadRegionNode from using up the stack.
constexpr int kMaxRegionDepth = 1024;
// Numbers of the bitmap's pixel formats that are read.
constexpr uint32_t kFormat24bppRGB = 0x00021808, kFormat32bppRGB = 0x00022009, kFormat32bppARGB = 0x0026200A,
                   kFormat32bppPARGB = 0x000E200B;

// Returns false so that a caller can fail in one statement, either as return Bad(...) or as R.Ok()
// || Bad(...), which leaves Reason untouched on success.
bool Bad(std::string& Reason, const std::string& Why) {
  Reason = Why;
  return false;
}

// ---- hatches ----

// 8 × 8 patterns of the hatch styles, a byte a row, the left pixel in the
// high bit. The percentage styles (6 to 17) are made by ordered dither.
constexpr uint8_t kHatches[53][8] = {
    {0xFF, 0, 0, 0, 0, 0, 0, 0},                                   // horizontal
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},              // vertical
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},              // forward diagonal
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},              // backward diagonal
    {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},              // cross
    {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},              // diagonal cross
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},                // percentages
    {0x88, 0x44, 0x22, 0x11, 0x88, 0x44, 0x22, 0x11},              // light downward diagonal
    {0x11, 0x22, 0x44, 0x88, 0x11, 0x22, 0x44, 0x88},              // light upward diagonal
    {0xCC, 0x66, 0x33, 0x99, 0xCC, 0x66, 0x33, 0x99},              // dark downward diagonal
    {0x33, 0x66, 0xCC, 0x99, 0x33, 0x66, 0xCC, 0x99},              // dark upward diagonal
    {0xC1, 0xE0, 0x70, 0x38, 0x1C, 0x0E, 0x07, 0x83},              // wide downward diagonal
    {0x83, 0x07, 0x0E, 0x1C, 0x38, 0x70, 0xE0, 0xC1},              // wide upward diagonal
    {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88},              // light vertical
    {0xFF, 0, 0, 0, 0xFF, 0, 0, 0},                                // light horizontal
    {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},              // narrow vertical
    {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0},                          // narrow horizontal
    {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC},              // dark vertical
    {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0},                          // dark horizontal
    {0, 0, 0x88, 0x44, 0x22, 0x11, 0, 0},                          // dashed downward diagonal
    {0, 0, 0x11, 0x22, 0x44, 0x88, 0, 0},                          // dashed upward diagonal
    {0xF0, 0, 0, 0, 0x0F, 0, 0, 0},                                // dashed horizontal
    {0x80, 0x80, 0x80, 0x80, 0x08, 0x08, 0x08, 0x08},              // dashed vertical
    {0x80, 0x08, 0x40, 0x02, 0x10, 0x01, 0x20, 0x04},              // small confetti
    {0xB1, 0x30, 0x03, 0x1B, 0xD8, 0xC0, 0x0C, 0x8D},              // large confetti
    {0x81, 0x42, 0x24, 0x18, 0x81, 0x42, 0x24, 0x18},              // zig-zag
    {0, 0x18, 0xA4, 0x03, 0, 0x18, 0xA4, 0x03},                    // wave
    {0x01, 0x02, 0x04, 0x08, 0x18, 0x24, 0x42, 0x81},              // diagonal brick
    {0xFF, 0x80, 0x80, 0x80, 0xFF, 0x08, 0x08, 0x08},              // horizontal brick
    {0x88, 0x54, 0x22, 0x45, 0x88, 0x14, 0x22, 0x51},              // weave
    {0xAA, 0x55, 0xAA, 0x55, 0xF0, 0xF0, 0xF0, 0xF0},              // plaid
    {0, 0x08, 0x04, 0x08, 0, 0x80, 0x40, 0x80},                    // divot
    {0xAA, 0, 0x80, 0, 0x80, 0, 0x80, 0},                          // dotted grid
    {0x80, 0, 0x22, 0, 0x08, 0, 0x22, 0},                          // dotted diamond
    {0x03, 0x84, 0x48, 0x30, 0x0C, 0x02, 0x01, 0x01},              // shingle
    {0xFF, 0x66, 0xFF, 0x99, 0xFF, 0x66, 0xFF, 0x99},              // trellis
    {0xEE, 0x91, 0xF1, 0xF1, 0xEE, 0x19, 0x1F, 0x1F},              // sphere
    {0xFF, 0x88, 0x88, 0x88, 0xFF, 0x88, 0x88, 0x88},              // small grid
    {0x99, 0x66, 0x66, 0x99, 0x99, 0x66, 0x66, 0x99},              // small checker board
    {0xF0, 0xF0, 0xF0, 0xF0, 0x0F, 0x0F, 0x0F, 0x0F},              // large checker board
    {0x82, 0x44, 0x28, 0x10, 0x28, 0x44, 0x82, 0x01},              // outlined diamond
    {0x10, 0x38, 0x7C, 0xFE, 0x7C, 0x38, 0x10, 0},                 // solid diamond
};
// Styles 6 to 17 have empty rows in kHatches, which only keep the later styles at their own index.
// HatchBit must catch them before it looks in that table.
constexpr int kPercentFirst = 6;
constexpr int kPercents[12] = {5, 10, 20, 25, 30, 40, 50, 60, 70, 75, 80, 90};
// Holds each of 0 to 63 once, so comparing with a threshold of n sets exactly n of the 64 pixels,
// spread over the tile.
constexpr uint8_t kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
};

// Style must be below 53 and x and y within 0 to 7. Nothing is checked here; ReadBrush refuses
// larger styles and HatchBrush loops over 0 to 7. The percentage is rounded to 64ths: 5 gives (320
// + 50) / 100 = 3 pixels set, 50 gives 32 and 90 gives 58.
bool HatchBit(int Style, int x, int y) {
  if (Style >= kPercentFirst && Style < kPercentFirst + 12)
    return kBayer[y][x] < (kPercents[Style - kPercentFirst] * 64 + 50) / 100;
  return (kHatches[Style][y] & (0x80 >> x)) != 0;
}

// Paints both colours into a tile that the brush repeats. The format has an alpha channel, so a
// translucent foreground or background keeps its own alpha.
QBrush HatchBrush(int Style, QColor Fore, QColor Back) {
  QImage Tile(8, 8, QImage::Format_ARGB32);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) Tile.setPixelColor(x, y, HatchBit(Style, x, y) ? Fore : Back);
  return QBrush(Tile);
}

// ---- brushes ----

QGradient::Spread SpreadOf(int32_t Wrap) {
  // The gradient changes along x only, so flipping in both directions (3) looks the same as
  // flipping in x (1), and flipping in y alone (2) looks like plain repetition. Values outside the
  // known ones repeat too.
  if (Wrap == 1 || Wrap == 3) return QGradient::ReflectSpread;
  if (Wrap == 4) return QGradient::PadSpread;
  return QGradient::RepeatSpread;
}

// The stops of a linear gradient: preset colours, blend factors between
// the two colours, or just the two.
bool ReadStops(TIEByteReader& R, uint32_t Flags, QColor Start, QColor End, QGradientStops& Stops,
               std::string& Reason) {
  enum : uint32_t { PresetColors = 0x04, BlendH = 0x08, BlendV = 0x10 };
  // With none of the three flags set there is no count in the data, so nothing more may be read
  // here.
  if ((Flags & (PresetColors | BlendH | BlendV)) == 0) {
    Stops = {{0, Start}, {1, End}};
    return true;
  }
  const uint32_t Count = R.U32LE();
  // A stop takes 8 bytes, 4 for its position and 4 for its colour or factor. With 80 bytes left,
  // at most 10 stops pass, which bounds the allocation below.
  if (Count == 0 || Count > R.Remaining() / 8) return Bad(Reason, "gradient position count larger than its brush");
  std::vector<double> Pos(Count);
  // All positions are stored before the first colour or factor, so they are kept until the second
  // loop can pair them up by index.
  for (double& p : Pos) p = std::clamp<double>(ReadPlusFloat(R), 0, 1);
  for (uint32_t i = 0; i < Count; ++i) {
    QColor C;
    if (Flags & PresetColors) C = PlusColor(R.U32LE());
    else {
      // The factor is the share of the end colour: 0 gives Start, 1 gives End, and 0.25 between
      // red 0 and red 1 gives red 0.25. Clamping keeps the mixed channels within the range that
      // fromRgbF accepts.
      const double f = std::clamp<double>(ReadPlusFloat(R), 0, 1);
      C = QColor::fromRgbF(float(Start.redF() + (End.redF() - Start.redF()) * f),
                           float(Start.greenF() + (End.greenF() - Start.greenF()) * f),
                           float(Start.blueF() + (End.blueF() - Start.blueF()) * f),
                           float(Start.alphaF() + (End.alphaF() - Start.alphaF()) * f));
    }
    Stops.push_back({Pos[i], C});
  }
  return R.Ok() || Bad(Reason, "gradient stops larger than their brush");
}

// Reads the fixed fields, then the transform if its flag is set, then the stops, in stored order.
bool ReadLinearGradient(TIEByteReader& R, TPlusBrush& B, std::string& Reason) {
  const uint32_t Flags = R.U32LE();
  const int32_t Wrap = R.S32LE();
  const QRectF Rect = ReadPlusRect(R, false);
  const QColor Start = PlusColor(R.U32LE()), End = PlusColor(R.U32LE());
  R.Skip(8);
  const QTransform T = (Flags & 0x02) ? ReadPlusMatrix(R) : QTransform();
  QGradientStops Stops;
  // Checked before ReadStops, which measures its count against the bytes left and so needs a
  // reader that has not failed.
  if (R.Failed()) return Bad(Reason, "linear gradient brush shorter than its fields");
  if (!ReadStops(R, Flags, Start, End, Stops, Reason)) return false;
  // The axis runs from the left to the right edge at one height. A gradient in another direction
  // gets it from the brush transform set below.
  QLinearGradient G(Rect.left(), Rect.top(), Rect.right(), Rect.top());
  G.setStops(Stops);
  G.setSpread(SpreadOf(Wrap));
  B.Brush = QBrush(G);
  B.Brush.setTransform(T);
  return true;
}

// Declared ahead because a texture brush embeds a whole image object.
bool ReadImage(TIEByteReader& R, const TIEDibDecoder& Images, TPlusImage& Img, std::string& Reason);

bool ReadTexture(TIEByteReader& R, const TIEDibDecoder& Images, TPlusBrush& B, std::string& Reason) {
  const uint32_t Flags = R.U32LE();
  R.Skip(4);
  const QTransform T = (Flags & 0x02) ? ReadPlusMatrix(R) : QTransform();
  TPlusImage Img;
  if (R.Failed()) return Bad(Reason, "texture brush shorter than its fields");
  if (!ReadImage(R, Images, Img, Reason)) return false;
  // Passes the image's reason on with its context: "metafile image" becomes "texture brush of a
  // metafile image". The brush then keeps its default value, as there is no picture to set.
  B.Unsupported = Img.Unsupported.empty() ? "" : "texture brush of a " + Img.Unsupported;
  if (!Img.Image.isNull()) B.Brush = QBrush(Img.Image);
  B.Brush.setTransform(T);
  return true;
}

// The brush may stand alone or at the end of a pen, so it is read from wherever R stands. Solid
// and hatch brushes leave the switch for the common length check at the end; the other types
// return from their own case.
bool ReadBrush(TIEByteReader& R, const TIEDibDecoder& Images, TPlusBrush& B, std::string& Reason) {
  R.Skip(4);
  const uint32_t Type = R.U32LE();
  if (R.Failed()) return Bad(Reason, "brush shorter than its header");
  switch (Type) {
    case 0: B.Brush = QBrush(PlusColor(R.U32LE())); break;
    case 1: {
      const uint32_t Style = R.U32LE();
      const QColor Fore = PlusColor(R.U32LE()), Back = PlusColor(R.U32LE());
      // Must come before HatchBrush, which uses the style as a table index without checking it.
      if (Style >= 53) return Bad(Reason, "hatch style " + std::to_string(Style) + " does not exist");
      B.Brush = HatchBrush(int(Style), Fore, Back);
      B.DeviceAligned = true;
      break;
    }
    case 2: return ReadTexture(R, Images, B, Reason);
    // The rest of the object is left unread, and true is returned so that an undrawable brush does
    // not count as a bad record.
    case 3: B.Unsupported = "path gradient brush"; return true;
    case 4: return ReadLinearGradient(R, B, Reason);
    default: return Bad(Reason, "brush of unknown type " + std::to_string(Type));
  }
  return R.Ok() || Bad(Reason, "brush shorter than its fields");
}

// ---- pens ----

std::vector<qreal> StockDashes(int32_t Style) {
  switch (Style) {
    case 1: return {3, 1};
    case 2: return {1, 1};
    case 3: return {3, 1, 1, 1};
    case 4: return {3, 1, 1, 1, 1, 1};
    default: return {};
  }
}

// A counted list of floats (dash lengths, compound line positions).
bool ReadFloatList(TIEByteReader& R, std::vector<qreal>& Out, std::string& Reason) {
  const uint32_t Count = R.U32LE();
  // Dividing the bytes left avoids the overflow that multiplying the count could cause. A count of
  // 0 is accepted and gives an empty list.
  if (Count > R.Remaining() / 4) return Bad(Reason, "pen list count larger than its pen");
  Out.resize(Count);
  for (qreal& v : Out) v = ReadPlusFloat(R);
  return true;
}

// The flags tell which optional fields are present, and those follow each other without gaps in
// the order of the code below. A field that is not used must still be skipped, or the later ones
// would be read from the wrong place.
bool ReadPen(TIEByteReader& R, const TIEDibDecoder& Images, TPlusPen& P, std::string& Reason) {
  enum : uint32_t {
    HasTransform = 0x01, HasStartCap = 0x02, HasEndCap = 0x04, HasJoin = 0x08, HasMiter = 0x10, HasStyle = 0x20,
    HasDashCap = 0x40, HasDashOffset = 0x80, HasDashes = 0x100, HasAlignment = 0x200, HasCompound = 0x400,
    HasCustomStart = 0x800, HasCustomEnd = 0x1000,
  };
  R.Skip(8);
  const uint32_t Flags = R.U32LE();
  P.Unit = int(R.U32LE());
  P.Width = std::fabs(ReadPlusFloat(R));
  // Six floats of 4 bytes each.
  if (Flags & HasTransform) R.Skip(24);
  static const Qt::PenCapStyle Caps[] = {Qt::FlatCap, Qt::SquareCap, Qt::RoundCap, Qt::FlatCap};
  if (Flags & HasStartCap) {
    const int32_t Cap = R.S32LE();
    // Caps 0 to 3 come from the table, where the fourth entry falls back to flat. Of the other
    // values, 0x12 becomes round and the rest, negative ones included, become square.
    P.Cap = Cap >= 0 && Cap < 4 ? Caps[Cap] : Cap == 0x12 ? Qt::RoundCap : Qt::SquareCap;
  }
  // One cap style is kept for both ends, as in a QPen, and it is the start cap's.
  if (Flags & HasEndCap) R.Skip(4);
  if (Flags & HasJoin) {
    const int32_t Join = R.S32LE();
    P.Join = Join == 1 ? Qt::BevelJoin : Join == 2 ? Qt::RoundJoin : Qt::MiterJoin;
  }
  if (Flags & HasMiter) P.MiterLimit = std::clamp<double>(ReadPlusFloat(R), 1, 100);
  int32_t Style = 0;
  if (Flags & HasStyle) Style = R.S32LE();
  if (Flags & HasDashCap) R.Skip(4);
  if (Flags & HasDashOffset) P.DashOffset = ReadPlusFloat(R);
  std::vector<qreal> Custom, Ignored;
  if ((Flags & HasDashes) && !ReadFloatList(R, Custom, Reason)) return false;
  if (Flags & HasAlignment) R.Skip(4);
  // Read only to move past the list, whose length is known from its own count.
  if ((Flags & HasCompound) && !ReadFloatList(R, Ignored, Reason)) return false;
  // Each custom cap is a byte length followed by that many bytes, with the start cap first.
  for (uint32_t Cap : {uint32_t(HasCustomStart), uint32_t(HasCustomEnd)})
    if (Flags & Cap) R.Skip(R.U32LE());
  if (R.Failed()) return Bad(Reason, "pen shorter than its fields");
  // A custom list counts only with style 5; with another style it has been read but is dropped.
  // Style 5 without a list leaves the dashes empty, which is a solid line.
  P.Dashes = Style == 5 ? Custom : StockDashes(Style);
  // A dash of no length would make the stroker loop without progress.
  for (qreal& d : P.Dashes) d = std::clamp<qreal>(d, 0.01, 10000);
  // The pen's brush is a complete brush object with its own header, directly after the optional
  // fields.
  return ReadBrush(R, Images, P.Fill, Reason);
}

// ---- paths ----

// EmfPlusInteger7 or EmfPlusInteger15: the high bit of the first byte says
// which; 7 or 15 bits of two's complement.
int32_t ReadPackedInt(TIEByteReader& R) {
  const uint8_t b0 = R.U8();
  // One byte covers -64 to 63, with 0x40 as the sign bit: 0x3F is 63, 0x40 is -64 and 0x7F is -1.
  if ((b0 & 0x80) == 0) return (b0 & 0x40) ? int32_t(b0) - 0x80 : b0;
  // The first byte holds the upper seven bits. 0x81 0x00 gives 256, and 0xFF 0xFF gives 0x7FFF -
  // 0x8000 = -1.
  const int32_t v = ((b0 & 0x7F) << 8) | R.U8();
  return (v & 0x4000) ? v - 0x8000 : v;
}

// Point types: one byte a point, or runs of (count, type) pairs.
bool ReadPointTypes(TIEByteReader& R, size_t Count, bool Rle, std::vector<uint8_t>& Types, std::string& Reason) {
  if (!Rle) {
    if (Count > R.Remaining()) return Bad(Reason, "path point types outside the path");
    Types.resize(Count);
    return R.Bytes(Types.data(), Count);
  }
  // Count is not checked against the bytes here, since a run covers many points with two bytes.
  // ReadPath has already read that many points by now, which bounds it.
  Types.reserve(Count);
  while (Types.size() < Count) {
    // The low six bits are the run length, so a run covers at most 63 points; the upper two bits
    // are ignored.
    const uint8_t Run = R.U8() & 0x3F, Type = R.U8();
    // Refusing a run that is longer than the points still missing makes the list end with exactly
    // Count types, which ReadPath relies on when it indexes Types by point.
    if (R.Failed() || Run > Count - Types.size()) return Bad(Reason, "path point type runs do not match its points");
    Types.insert(Types.end(), Run, Type);
    // A run of length 0 adds nothing, so accepting it would let the loop go on without getting
    // closer to Count.
    if (Run == 0) return Bad(Reason, "path point type run of length 0");
  }
  return true;
}

// Points come first and their types after them. Elements are appended to Path, so the caller must
// pass an empty one.
bool ReadPath(TIEByteReader& R, QPainterPath& Path, std::string& Reason) {
  enum : uint32_t { Relative = 0x0800, Rle = 0x1000, Short = 0x4000 };
  R.Skip(4);
  const uint32_t Count = R.U32LE(), Flags = R.U32LE();
  if (R.Failed()) return Bad(Reason, "path shorter than its header");
  std::vector<QPointF> Pts;
  std::vector<uint8_t> Types;
  if (!ReadPlusPoints(R, Count, Flags & Short, Flags & Relative, Pts, Reason) ||
      !ReadPointTypes(R, Count, Flags & Rle, Types, Reason))
    return false;
  enum : uint8_t { TypeMask = 0x07, Start = 0, Line = 1, Bezier = 3, Close = 0x80 };
  for (size_t i = 0; i < Pts.size(); ++i) {
    const uint8_t T = Types[i] & TypeMask;
    size_t Last = i;
    // The first point opens a figure whatever its type says, since a line or curve needs a current
    // point.
    if (T == Start || Path.elementCount() == 0) Path.moveTo(Pts[i]);
    else if (T == Line) Path.lineTo(Pts[i]);
    else if (T == Bezier) {
      // A curve uses this point and the next two, with the current position as its start. The
      // types of those two are not compared with Bezier.
      if (Pts.size() - i < 3) return Bad(Reason, "path Bezier curve without its end points");
      Path.cubicTo(Pts[i], Pts[i + 1], Pts[i + 2]);
      // Moves to the curve's end point, whose type byte carries the close flag, and lets ++i go on
      // to the point after it. For types 0, 3, 3, 0x83 the curve starts at i = 1, Last becomes 3
      // and the figure is closed.
      Last = i += 2;
    } else
      return Bad(Reason, "path point of unknown type " + std::to_string(T));
    if (Types[Last] & Close) Path.closeSubpath();
  }
  return true;
}

// ---- regions ----

QPainterPath Rect(const QRectF& R) {
  // Normalizing turns a negative size around: x 10 with width -4 becomes x 6 with width 4.
  QPainterPath P;
  P.addRect(R.normalized());
  return P;
}

// The boolean operations with either side possibly inverted.
TPlusRegion Combine(const TPlusRegion& A, const TPlusRegion& B, uint32_t Op) {
  enum : uint32_t { And = 1, Union = 2, Xor = 3, Exclude = 4, Complement = 5 };
  // Takes its region by value, so the operands stay unchanged.
  const auto Inv = [](TPlusRegion R) {
    R.Inverted = !R.Inverted;
    return R;
  };
  switch (Op) {
    // An inverted region is everything outside its path, so the infinite region is an empty path
    // inverted. Two inverted sides meet outside both paths, which is the inverse of their union.
    // With one inverted side, its path is cut out of the other, so the result is finite.
    case And:
      if (!A.Inverted && !B.Inverted) return {A.Path.intersected(B.Path), false};
      if (A.Inverted && B.Inverted) return {A.Path.united(B.Path), true};
      return A.Inverted ? TPlusRegion{B.Path.subtracted(A.Path), false} : TPlusRegion{A.Path.subtracted(B.Path), false};
    // A or B is the inverse of (not A and not B). The other operations reduce to And in the same
    // way, and And itself does not recurse, so the calls end after one step.
    case Union: return Inv(Combine(Inv(A), Inv(B), And));
    case Xor: {
      // Inverting one side inverts the result and inverting both cancels out, so the paths can be
      // combined without regard to the flags.
      const QPainterPath X = A.Path.united(B.Path).subtracted(A.Path.intersected(B.Path));
      return {X, A.Inverted != B.Inverted};
    }
    case Exclude: return Combine(A, Inv(B), And);
    // Complement is B without A, the mirror of Exclude. ReadRegionNode passes only 1 to 5, so no
    // other value arrives here.
    default: return Combine(B, Inv(A), And);
  }
}

// Reads a binary tree in prefix order: an operation node is followed by its whole left subtree,
// then its whole right one. The tree ends by its own structure, without a node count.
bool ReadRegionNode(TIEByteReader& R, int Depth, TPlusRegion& Out, std::string& Reason) {
  enum : uint32_t { NodeRect = 0x10000000, NodePath = 0x10000001, NodeEmpty = 0x10000002, NodeInfinite = 0x10000003 };
  if (Depth > kMaxRegionDepth) return Bad(Reason, "region nested deeper than " + std::to_string(kMaxRegionDepth));
  const uint32_t Type = R.U32LE();
  if (R.Failed()) return Bad(Reason, "region node outside its region");
  if (Type >= 1 && Type <= 5) {
    TPlusRegion Left, Right;
    // The || guarantees that the left subtree is read first and that the right one is not tried
    // after a failure.
    if (!ReadRegionNode(R, Depth + 1, Left, Reason) || !ReadRegionNode(R, Depth + 1, Right, Reason)) return false;
    Out = Combine(Left, Right, Type);
    return true;
  }
  if (Type == NodeRect) Out = {Rect(ReadPlusRect(R, false)), false};
  else if (Type == NodeEmpty) Out = {};
  else if (Type == NodeInfinite) Out = {QPainterPath(), true};
  else if (Type == NodePath) {
    const uint32_t Length = R.U32LE();
    const uint8_t* p = R.Span(Length);
    if (p == nullptr) return Bad(Reason, "region path larger than its region");
    // The path gets a reader of its own, limited to its stated length. It cannot read into the
    // next node, and bytes it leaves over do not shift that node.
    TIEByteReader Sub(p, Length);
    Out = {};
    if (!ReadPath(Sub, Out.Path, Reason)) return false;
  } else
    return Bad(Reason, "region node of unknown type " + std::to_string(Type));
  return R.Ok() || Bad(Reason, "region node outside its region");
}

// ---- images ----

bool ReadPixels(TIEByteReader& R, int32_t W, int32_t H, int32_t Stride, uint32_t Format, TPlusImage& Img,
                std::string& Reason) {
  const int Bpp = Format == kFormat24bppRGB ? 3 : 4;
  // The product is formed in 64 bits, as two large 32-bit sides would overflow. The limit of 2^28
  // pixels means at most 1 GiB at four bytes each.
  if (W <= 0 || H <= 0 || int64_t(W) * H > kMaxImagePixels)
    return Bad(Reason, "image of " + std::to_string(W) + " x " + std::to_string(H) + " pixels");
  // Rows may be padded but not shorter than their pixels: 3 pixels of 24 bits need 9 bytes, and a
  // stride of 12 passes. As W is positive, this also refuses zero and negative strides, so the
  // cast to unsigned keeps the value. Padding after the last row must be present too.
  if (Stride < int64_t(W) * Bpp || uint64_t(Stride) * uint64_t(H) > R.Remaining())
    return Bad(Reason, "image rows of " + std::to_string(Stride) + " bytes outside its object");
  // All three formats use 32 bits a pixel, which the QRgb pointer below depends on. 24-bit pixels
  // are widened to that size.
  const QImage::Format QFormat = Format == kFormat32bppPARGB  ? QImage::Format_ARGB32_Premultiplied
                                 : Format == kFormat32bppARGB ? QImage::Format_ARGB32
                                                              : QImage::Format_RGB32;
  Img.Image = QImage(W, H, QFormat);
  if (Img.Image.isNull()) return Bad(Reason, "no memory for the image");
  const uint8_t* Rows = R.Data() + R.Position();
  for (int32_t y = 0; y < H; ++y) {
    const uint8_t* s = Rows + size_t(y) * size_t(Stride);
    auto* d = reinterpret_cast<QRgb*>(Img.Image.scanLine(y));
    for (int32_t x = 0; x < W; ++x, s += Bpp) {
      // Only the two formats with alpha take it from the fourth byte; in 32-bit RGB that byte is
      // ignored and the pixel is opaque.
      int a = Bpp == 4 && Format != kFormat32bppRGB ? s[3] : 255;
      // Premultiplied channels above their alpha are not valid: clamped.
      const auto Ch = [&](uint8_t v) { return Format == kFormat32bppPARGB ? std::min<int>(v, a) : int(v); };
      // The bytes are stored as blue, green, red, while qRgba takes red first.
      d[x] = qRgba(Ch(s[2]), Ch(s[1]), Ch(s[0]), a);
    }
  }
  return true;
}

bool ReadImage(TIEByteReader& R, const TIEDibDecoder& Images, TPlusImage& Img, std::string& Reason) {
  enum : uint32_t { Bitmap = 1, Metafile = 2 };
  R.Skip(4);
  const uint32_t Type = R.U32LE();
  // Decided before the bitmap fields are read, because a metafile image does not have them.
  if (Type == Metafile) {
    Img.Unsupported = "metafile image";
    return R.Ok() || Bad(Reason, "image shorter than its header");
  }
  const int32_t W = R.S32LE(), H = R.S32LE(), Stride = R.S32LE();
  const uint32_t Format = R.U32LE(), Kind = R.U32LE();
  // Comes before the type check, so a truncated object is reported as too short and not as an
  // unknown type.
  if (R.Failed()) return Bad(Reason, "image shorter than its header");
  if (Type != Bitmap) return Bad(Reason, "image of unknown type " + std::to_string(Type));
  // Kind 0 is raw pixels laid out as the header says; kind 1 is a complete compressed image file.
  if (Kind == 0) {
    if (Format == kFormat24bppRGB || Format == kFormat32bppRGB || Format == kFormat32bppARGB ||
        Format == kFormat32bppPARGB)
      return ReadPixels(R, W, H, Stride, Format, Img, Reason);
    char Hex[16];
    std::snprintf(Hex, sizeof Hex, "0x%08X", Format);
    Img.Unsupported = std::string("bitmap in pixel format ") + Hex;
    return true;
  }
  if (Kind != 1) return Bad(Reason, "bitmap of unknown kind " + std::to_string(Kind));
  // Without a decoder the bitmap is reported as not drawable and the record stays valid, unlike a
  // bitmap that the decoder rejects.
  if (!Images) {
    Img.Unsupported = "compressed bitmap (no decoder)";
    return true;
  }
  // The decoder gets the rest of the object. Width, height, stride and format from the header are
  // not used, since the compressed file carries its own.
  if (!Images(R.Data() + R.Position(), R.Remaining(), Img.Image) || Img.Image.isNull())
    return Bad(Reason, "compressed bitmap could not be decoded");
  return true;
}

// ---- fonts and string formats ----

bool ReadFont(TIEByteReader& R, TPlusFont& F, std::string& Reason) {
  R.Skip(4);
  F.EmSize = std::fabs(ReadPlusFloat(R));
  F.Unit = int(R.U32LE());
  F.Style = R.S32LE();
  R.Skip(4);
  const uint32_t Length = R.U32LE();
  // The length counts UTF-16 units of two bytes, so 20 bytes left allow 10. After this check the
  // loop cannot run out of data, and no further test follows it.
  if (R.Failed() || Length > R.Remaining() / 2) return Bad(Reason, "font name outside its font");
  std::u16string Name(Length, u'\0');
  for (auto& c : Name) c = char16_t(R.U16LE());
  F.Family = QString::fromUtf16(Name.data(), qsizetype(Name.size()));
  return true;
}

bool ReadStringFormat(TIEByteReader& R, TPlusStringFormat& F, std::string& Reason) {
  R.Skip(4);
  const uint32_t Flags = R.U32LE();
  R.Skip(4);
  // Alignments are limited to 0 to 2, so larger values count as 2.
  F.Align = int(std::min<uint32_t>(R.U32LE(), 2));
  F.LineAlign = int(std::min<uint32_t>(R.U32LE(), 2));
  F.NoWrap = (Flags & 0x1000) != 0;
  return R.Ok() || Bad(Reason, "string format shorter than its fields");
}

}  // namespace

// Infinities and NaN become 0, so they do not reach the geometry; a NaN would also pass unchanged
// through the std::clamp calls in this code. The copy reinterprets the bits without breaking the
// aliasing rules.
float ReadPlusFloat(TIEByteReader& R) {
  const uint32_t Bits = R.U32LE();
  float f;
  std::memcpy(&f, &Bits, 4);
  return std::isfinite(f) ? f : 0;
}

QRectF ReadPlusRect(TIEByteReader& R, bool Short) {
  if (Short) {
    // The named values fix the order of the reads. C++ does not say in which order function
    // arguments are evaluated, so only one read may stand in the call itself.
    const double x = R.S16LE(), y = R.S16LE(), w = R.S16LE();
    return QRectF(x, y, w, R.S16LE());
  }
  const double x = ReadPlusFloat(R), y = ReadPlusFloat(R), w = ReadPlusFloat(R);
  return QRectF(x, y, w, ReadPlusFloat(R));
}

// The stored order m11, m12, m21, m22, dx, dy is that of QTransform's six-value constructor.
QTransform ReadPlusMatrix(TIEByteReader& R) {
  double v[6];
  for (double& d : v) d = ReadPlusFloat(R);
  return QTransform(v[0], v[1], v[2], v[3], v[4], v[5]);
}

bool ReadPlusPoints(TIEByteReader& R, uint64_t Count, bool Short, bool Relative, std::vector<QPointF>& Pts,
                    std::string& Reason) {
  // A relative point takes at least two bytes.
  const uint64_t Least = Relative ? 2 : Short ? 4 : 8;
  if (Count > R.Remaining() / Least) return Bad(Reason, "point count larger than the record");
  Pts.resize(size_t(Count));
  // Starts at the origin, so the first relative point is in effect absolute and each later one is
  // an offset from the point before it.
  QPointF At;
  for (auto& P : Pts) {
    // Relative wins if both flags are set, matching how Least is chosen.
    if (Relative) {
      const double dx = ReadPackedInt(R);
      At += QPointF(dx, ReadPackedInt(R));
      P = At;
    } else if (Short) {
      const double x = R.S16LE();
      P = QPointF(x, R.S16LE());
    } else {
      const double x = ReadPlusFloat(R);
      P = QPointF(x, ReadPlusFloat(R));
    }
  }
  // Still needed after the count check, because a relative point can take up to four bytes: 10
  // bytes allow a count of 5, but hold only two points of full length.
  return R.Ok() || Bad(Reason, "points larger than the record");
}

bool ReadPlusObject(int Kind, TIEByteReader& R, const TIEDibDecoder& Images, TPlusObject& Obj, std::string& Reason) {
  // Clears whatever the caller's object held, so fields of an earlier object do not survive. After
  // a failure Obj may be partly filled.
  Obj = TPlusObject();
  Obj.Kind = Kind;
  switch (Kind) {
    case pkBrush: return ReadBrush(R, Images, Obj.Brush, Reason);
    case pkPen: return ReadPen(R, Images, Obj.Pen, Reason);
    case pkPath: return ReadPath(R, Obj.Path, Reason);
    case pkRegion: {
      // The region's header is passed over, and the root node follows it.
      R.Skip(8);
      return ReadRegionNode(R, 0, Obj.Region, Reason);
    }
    case pkImage: return ReadImage(R, Images, Obj.Image, Reason);
    case pkFont: return ReadFont(R, Obj.Font, Reason);
    case pkStringFormat: return ReadStringFormat(R, Obj.Format, Reason);
    // These kinds are accepted without reading their bytes; the object then carries only its kind.
    case pkImageAttributes:
    case pkCustomLineCap: return true;
    default: return Bad(Reason, "object of unknown type " + std::to_string(Kind));
  }
}

}  // namespace iemf
