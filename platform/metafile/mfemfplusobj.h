// EMF+ objects (brushes, pens, paths, regions, images, fonts, string
// formats) as the object records define them, read from the bytes of one
// object through a bounded reader.
#pragma once

#include <QBrush>
#include <QImage>
#include <QPainterPath>
#include <QString>
#include <QTransform>
#include <string>
#include <vector>

#include "platform/metafile/iemfplayer.h"
#include "platform/rtl/bytereader.h"

namespace iemf {

// Object types of the object record's flags.
enum TPlusKind : int {
  pkNone = 0, pkBrush = 1, pkPen = 2, pkPath = 3, pkRegion = 4, pkImage = 5, pkFont = 6, pkStringFormat = 7,
  pkImageAttributes = 8, pkCustomLineCap = 9,
};

// A brush. Hatches are patterns of target pixels; gradients and textures
// are in world units and follow the transform they are drawn with.
struct TPlusBrush {
  QBrush Brush;
  bool DeviceAligned = false;
  // Why the brush cannot be drawn ("" when it can).
  std::string Unsupported;
};

struct TPlusPen {
  TPlusBrush Fill;
  double Width = 1;
  int Unit = 0;  // the width's unit (0: world units)
  Qt::PenCapStyle Cap = Qt::FlatCap;
  Qt::PenJoinStyle Join = Qt::MiterJoin;
  double MiterLimit = 10;
  std::vector<qreal> Dashes;  // in pen widths; empty: solid
  double DashOffset = 0;
};

// A region in world units: Path, or everything outside it when Inverted
// (an infinite region is an inverted empty path).
struct TPlusRegion {
  QPainterPath Path;
  bool Inverted = false;
};

struct TPlusImage {
  QImage Image;
  // Why the image cannot be drawn ("" when it can).
  std::string Unsupported;
};

struct TPlusFont {
  double EmSize = 0;
  int Unit = 0;
  int Style = 0;  // 1 bold, 2 italic, 4 underline, 8 strike-out
  QString Family;
};

struct TPlusStringFormat {
  int Align = 0, LineAlign = 0;  // 0 near, 1 centre, 2 far
  bool NoWrap = false;
};

struct TPlusObject {
  int Kind = pkNone;
  TPlusBrush Brush;
  TPlusPen Pen;
  QPainterPath Path;
  TPlusRegion Region;
  TPlusImage Image;
  TPlusFont Font;
  TPlusStringFormat Format;
};

// 0xAARRGGBB.
inline QColor PlusColor(uint32_t Argb) { return QColor::fromRgba(Argb); }

// A 32-bit float from the file; a NaN or an infinity reads as 0.
float ReadPlusFloat(TIEByteReader& R);

// A rectangle (x, y, width, height) of 16-bit integers (Short) or floats.
QRectF ReadPlusRect(TIEByteReader& R, bool Short);
// A matrix of six floats: m11, m12, m21, m22, dx, dy.
QTransform ReadPlusMatrix(TIEByteReader& R);

// Count points of the given form (Relative: the variable-length relative
// form; else Short: 16-bit integers; else floats); false (Reason set) when
// the data does not hold them. Nothing is allocated before the count is
// checked against the data.
bool ReadPlusPoints(TIEByteReader& R, uint64_t Count, bool Short, bool Relative, std::vector<QPointF>& Pts,
                    std::string& Reason);

// Reads the object of Kind from all of R. Images decodes compressed
// bitmaps. False (Reason set) when the data lies; a valid object that we
// cannot draw (a metafile image, a path gradient brush) reads as true with
// its Unsupported reason.
bool ReadPlusObject(int Kind, TIEByteReader& R, const TIEDibDecoder& Images, TPlusObject& Obj, std::string& Reason);

}  // namespace iemf
