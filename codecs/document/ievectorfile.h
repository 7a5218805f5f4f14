// Vector objects (lines, polylines, boxes, ellipses, texts, memos and
// bitmaps drawn over an image) and the two files that hold them: the
// objects file (type 25) and the vector file with layers (type 27). The
// object stream is one unit that any container can embed (the vector view,
// the annotation block); drawing the objects is the views' business.
//
// Object stream layout (little-endian):
//   "LMRVOBJS"                         signature (8 bytes)
//   u32 version                        1
//   i32 DpiX, DpiY                     resolution the font sizes refer to
//   i32 image compression              coding of the bitmaps: -1 deflated
//                                      rows, else a file type (as layers)
//   u32 object count
//   per object:
//     u32 kind                         iekBITMAP .. iekMEMO (below)
//     u32 n                            length of the body that follows;
//                                      a later version may append fields,
//                                      which this one skips
//     body:
//       i32 Left, Top, Right, Bottom
//       u32 pen colour, i32 pen style, i32 pen width
//       u32 brush colour, i32 brush style
//       u8 transparency                0 invisible .. 255 opaque
//       u32 n, n bytes font name; f64 font size (points); u8 bold, italic,
//       underline
//       u32 n, n bytes text (UTF-8)
//       i32 alignment (left, right, centre, justify); u8 text auto
//       size, font locked
//       i32 start shape, end shape
//       u32 memo character brush colour, i32 its style; i32 memo border
//       style; u8 box highlight
//       u32 n, n bytes name (UTF-8)
//       u32 point count, per point i32 x, y; u8 closed
//       u8 has bitmap, [image as a layer record stores it]
//
// Vector file with layers:
//   "LMRVECAL"                         signature (8 bytes)
//   u32 version                        1
//   a layer stream (ielayerfile.h), then an object stream
//
// Colours are 0x00BBGGRR. Coordinates are pixels of the background image:
// boxes, ellipses, texts, memos and bitmaps fill [Left, Right) x [Top,
// Bottom); a line joins the centres of pixels (Left, Top) and (Right,
// Bottom); a polyline joins the centres of its points.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bitmap/iebitmap.h"
#include "platform/bitmap/ielayers.h"
#include "platform/rtl/rtlstreams.h"

struct TProgressRec;

// Stored codes: never renumber.
enum TIEVObjectKind : int32_t {
  iekBITMAP = 1,
  iekLINE = 2,
  iekPOLYLINE = 3,
  iekBOX = 4,
  iekELLIPSE = 5,
  iekTEXT = 6,
  iekMEMO = 7,
};
enum TIEVPenStyle : int32_t { iepsSolid, iepsDash, iepsDot, iepsDashDot, iepsClear };
enum TIEVBrushStyle : int32_t { iebsSolid, iebsClear };
enum TIEVLineEnd : int32_t { ieleNone, ieleArrow };

// Text alignment of a text object (and of the SVG text boxes).
enum TIEAlignment { iejLeft, iejRight, iejCenter, iejJustify };

struct TIEVPen {
  uint32_t Color = 0;
  TIEVPenStyle Style = iepsSolid;
  int32_t Width = 1;
};

struct TIEVBrush {
  uint32_t Color = 0xFFFFFF;
  TIEVBrushStyle Style = iebsClear;
};

struct TIEVFont {
  std::string Name = "DejaVu Sans";
  double Size = 12;  // points, at the objects' resolution
  bool Bold = false, Italic = false, Underline = false;
};

struct TIEVPoint {
  int32_t X = 0, Y = 0;
  bool operator==(const TIEVPoint&) const = default;
};

struct TIEVObject {
  TIEVObjectKind Kind = iekBOX;
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  TIEVPen Pen;
  TIEVBrush Brush;
  uint8_t Transparency = 255;
  TIEVFont Font;
  // Texts and memos, drawn in the pen's colour.
  std::string Text;
  TIEAlignment Alignment = iejLeft;
  // A text whose rectangle follows its text (width and height of one line).
  bool TextAutoSize = false;
  bool FontLocked = false;
  // Lines and polylines.
  TIEVLineEnd StartShape = ieleNone, EndShape = ieleNone;
  // Memos: the ground right behind the characters, and the border (drawn
  // with the pen's colour and width in this style).
  TIEVBrush MemoCharsBrush;
  TIEVPenStyle MemoBorderStyle = iepsClear;
  // A box drawn as a highlighter: its colours multiply what lies below.
  bool BoxHighlight = false;
  std::string Name;
  std::vector<TIEVPoint> Points;
  bool PolylineClosed = false;
  // iekBITMAP: the image, stretched to the rectangle.
  std::shared_ptr<TIEBitmap> Bitmap;
};

struct TIEVObjects {
  std::vector<TIEVObject> Items;
  int32_t DpiX = 96, DpiY = 96;
};

// Whether the stream starts with the objects file's or the vector file's
// signature (position kept).
bool IsVectorObjectsStream(TStream& Stream);
bool IsVectorAdvancedStream(TStream& Stream);

// The smallest size from the origin that holds every object (at least 1 x 1;
// a text that follows its text is measured with the desktop's fonts).
void IEVObjectsExtent(const TIEVObjects& Objects, int32_t& Width, int32_t& Height);

// Writes the objects at the stream's position: all of them, or only object
// Index when Index >= 0. ImageCompression codes the bitmaps (-1 deflated
// rows, else a file type). Raises on stream errors and on a bitmap the file
// type cannot hold.
void IEVObjectsSaveToStream(TStream& Stream, const TIEVObjects& Objects, int ImageCompression, int Index = -1);

// Reads an object stream: Append adds the objects after the list's, else
// they replace it (and the resolution is taken). False with a reason when
// the stream is damaged or holds more than the limits allow; the list is
// then unchanged. Leaves the stream after the objects.
bool IEVObjectsLoadFromStream(TStream& Stream, TIEVObjects& Objects, bool Append, TProgressRec& Progress);

// The vector file: the layers (entry 0 included, with ImageCompression)
// and then the objects.
void IEVectorFileSaveToStream(TStream& Stream, TIELayerList& Layers, const TIEVObjects& Objects,
                              int ImageCompression, TProgressRec& Progress);
// Reads a vector file into Layers (replacing them; entry 0 takes the first
// stored layer) and Objects (replaced). False with a reason when damaged.
bool IEVectorFileLoadFromStream(TStream& Stream, TIELayerList& Layers, TIEVObjects& Objects, TProgressRec& Progress);
