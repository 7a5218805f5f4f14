// The device-context machine shared by the WMF and EMF decoders: the
// selected objects, the mapping from logical units to the target, the
// SaveDC stack, the current path and the clipping region. The decoders
// read records and call these operations with plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QBrush>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QTransform>

#include "platform/metafile/iemfplayer.h"

namespace iemf {

// GDI values the records carry.
enum : int { MM_TEXT = 1, MM_LOMETRIC, MM_HIMETRIC, MM_LOENGLISH, MM_HIENGLISH, MM_TWIPS, MM_ISOTROPIC, MM_ANISOTROPIC };
enum : int { TRANSPARENT_BK = 1, OPAQUE_BK = 2 };
enum : int { ALTERNATE = 1, WINDING = 2 };
enum : int { R2_COPYPEN = 13, R2_NOP = 11 };
enum : uint32_t { TA_UPDATECP = 1, TA_RIGHT = 2, TA_CENTER = 6, TA_BOTTOM = 8, TA_BASELINE = 24 };
enum : int { RGN_AND = 1, RGN_OR = 2, RGN_XOR = 3, RGN_DIFF = 4, RGN_COPY = 5 };
constexpr int kMaxSaveDepth = 1024;
constexpr int kMaxObjects = 65535;

// 0x00BBGGRR.
inline QColor ColorRef(uint32_t c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

enum class TObjKind { None, Pen, Brush, Font, Palette, Region };
struct TObject {
  TObjKind Kind = TObjKind::None;
  QPen Pen;
  QBrush Brush;
  QFont Font;
  double FontHeight = 0;   // logical units; negative: character height
  double Escapement = 0;   // tenths of a degree
  QPainterPath Region;     // target coordinates
};

struct TLogFont {
  int32_t Height = 0, Width = 0, Escapement = 0, Weight = 0;
  bool Italic = false, Underline = false, StrikeOut = false;
  std::string Face;        // UTF-8
};

// One saved state: everything SaveDC keeps.
struct TState {
  QPen Pen = QPen(Qt::black, 0);
  QBrush Brush = QBrush(Qt::white);
  TObject Font;
  QColor TextColor = Qt::black, BkColor = Qt::white;
  int BkMode = OPAQUE_BK, PolyFill = ALTERNATE, Rop2 = R2_COPYPEN, MapMode = MM_TEXT, StretchMode = 0;
  uint32_t TextAlign = 0;
  QPointF WinOrg, WinExt{1, 1}, VpOrg, VpExt{1, 1};
  QTransform World;
  QPointF Cur;
  std::optional<QPainterPath> Clip;   // target coordinates; none: unclipped
  bool ArcClockwise = false;
};

class TDeviceContext {
public:
  // Painter null: a measuring pass that only collects the drawn extent
  // (Bounds(), in device units).
  explicit TDeviceContext(QPainter* Painter);

  // Where device units land on the target.
  void SetDeviceToTarget(const QTransform& T) { fDevice = T; }
  // Device pixels per millimetre (metric map modes).
  void SetDeviceResolution(double PxPerMmX, double PxPerMmY) { fPxPerMmX = PxPerMmX; fPxPerMmY = PxPerMmY; }
  TState& S() { return fS; }
  const QTransform& DeviceToTarget() const { return fDevice; }
  QTransform LogicalToTarget() const;
  QTransform LogicalToDevice() const;
  QRectF Bounds() const { return fBounds; }

  // Records of a type the player does not draw: each type once, in the
  // order first met, with how often it came.
  void NoteSkipped(uint32_t Type) {
    for (auto& [T, N] : fSkipped)
      if (T == Type) return void(++N);
    if (fSkipped.size() < 64) fSkipped.emplace_back(Type, 1);
  }
  const std::vector<std::pair<uint32_t, int>>& Skipped() const { return fSkipped; }
  // The same by name, for what a record number does not say (EMF+ records,
  // objects we cannot draw).
  void NoteSkipped(const std::string& Name) {
    for (auto& [T, N] : fSkippedNames)
      if (T == Name) return void(++N);
    if (fSkippedNames.size() < 64) fSkippedNames.emplace_back(Name, 1);
  }
  const std::vector<std::pair<std::string, int>>& SkippedNames() const { return fSkippedNames; }
  // Text records left out because there is no font database (a program
  // without a GUI application): how many, and the first few strings.
  void NoteTextNotDrawn(const std::u16string& Chars) {
    ++fTextNotDrawn;
    if (fTextNotDrawnSamples.size() < 3) fTextNotDrawnSamples.push_back(Chars);
  }
  int TextNotDrawn() const { return fTextNotDrawn; }
  const std::vector<std::u16string>& TextNotDrawnSamples() const { return fTextNotDrawnSamples; }
  // The painter drawn on (null in a measuring pass).
  QPainter* Painter() const { return fP; }

  // Objects: a table of Count slots (the file's handle count).
  void SetObjectCount(size_t Count) { fObjects.assign(Count, TObject()); }
  size_t ObjectCount() const { return fObjects.size(); }
  // Index: a slot; false when out of range.
  bool PutObject(size_t Index, TObject Obj, std::string& Reason);
  // WMF: the lowest free slot; false when the table is full.
  bool AddObject(TObject Obj, std::string& Reason);
  bool Select(size_t Index, std::string& Reason);
  bool SelectStock(uint32_t Stock, std::string& Reason);
  bool Delete(size_t Index, std::string& Reason);
  const TObject* Object(size_t Index) const;

  static TObject MakePen(int Style, double Width, QColor Color);
  static TObject MakeBrush(int Style, QColor Color, int Hatch);
  static TObject MakeFont(const TLogFont& F);

  bool SaveDC(std::string& Reason);
  // Relative: -1 the last saved, -2 the one before; positive: that level.
  bool RestoreDC(int Which, std::string& Reason);

  // Drawing in logical units. In a path bracket shapes go into the path.
  void Shape(const QPainterPath& P, bool Fill, bool Stroke);
  void Polyline(const std::vector<QPointF>& Pts);
  void PolyBezier(const std::vector<QPointF>& Pts, bool FromCurrent);
  void Polygons(const std::vector<std::vector<QPointF>>& Polys);
  void LineTo(QPointF P);
  void MoveTo(QPointF P);
  void Rectangle(const QRectF& R);
  void RoundRect(const QRectF& R, double W, double H);
  void Ellipse(const QRectF& R);
  enum class TArc { Arc, Chord, Pie, ArcTo };
  void Arc(TArc Kind, const QRectF& Box, QPointF Start, QPointF End);
  void SetPixel(QPointF P, QColor C);
  // Text at logical Ref with advances Dx (logical units, one per character).
  void Text(QPointF Ref, const std::u16string& Chars, const std::vector<double>& Dx, const QRectF* Opaque);
  // Image into the logical rectangle Dest, Src its part; Rop a raster operation.
  void Blit(const QImage& Image, const QRectF& Dest, const QRectF& Src, uint32_t Rop);
  // Dest filled by the raster operation without a source (PatBlt and blits
  // whose operation ignores the source).
  void PatBlt(const QRectF& Dest, uint32_t Rop);
  void FillRegion(const QPainterPath& TargetRegion, const QBrush& Brush);

  // Paths.
  void BeginPath();
  void EndPath() { fInPath = false; }
  void AbortPath() { fInPath = false; fPath = QPainterPath(); }
  void CloseFigure() { if (fInPath) fPath.closeSubpath(); }
  void DrawPath(bool Fill, bool Stroke);
  void SelectClipPath(int Mode);

  // Clipping (rectangles in logical units, regions in target coordinates).
  void IntersectClipRect(const QRectF& R);
  void ExcludeClipRect(const QRectF& R);
  void CombineClip(const QPainterPath& TargetRegion, int Mode);
  void ResetClip() { fS.Clip.reset(); }
  void OffsetClip(QPointF LogicalOffset);

private:
  std::vector<std::pair<uint32_t, int>> fSkipped;
  std::vector<std::pair<std::string, int>> fSkippedNames;
  int fTextNotDrawn = 0;
  std::vector<std::u16string> fTextNotDrawnSamples;
  void Prepare(bool UsePen, bool UseBrush);
  void Emit(const QPainterPath& P, bool Fill, bool Stroke);
  void Grow(const QRectF& TargetRect);
  QPainterPath ToTarget(const QRectF& R) const;
  QPainterPath Everything() const;
  // P cut to Everything() when it reaches beyond what Qt can take.
  QPainterPath Bounded(const QPainterPath& P) const;

  QPainter* fP;
  TState fS;
  std::vector<TState> fStack;
  std::vector<TObject> fObjects;
  QTransform fDevice;
  double fPxPerMmX = 96 / 25.4, fPxPerMmY = 96 / 25.4;
  QPainterPath fPath;
  bool fInPath = false;
  QRectF fBounds;
};

}  // namespace iemf
