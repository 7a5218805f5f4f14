// Layers of the image library: TIELayer (position, name, opacity,
// visibility, blend operation), TIEImageLayer (a layer that holds a bitmap),
// the plain layer list TIELayerList and the drawing of a list merged into one
// bitmap.
//
// A list drawn or merged treats entry 0 as the background: the merged image
// has entry 0's displayed size. Visible layers are drawn bottom first
// (entry 0 first), each weighted by its opacity and its alpha channel and
// combined with what lies below by its render operation; a mask layer
// (IsMask) is never drawn itself, it limits the layer before it (its 8-bit
// values multiply that layer's alpha; outside the mask's rectangle its
// MaskDefault applies: 0 hides the layer there, 255 shows it).
//
// Layers that are not image layers (shapes, lines, polylines, texts) draw
// through TIELayer::ToImageLayer, so every consumer sees pixels; the document
// writers read their fields and draw them as vectors.
//
// No widgets here: the views and the codecs both use these classes. The
// vector kinds are drawn by the drawing module (iedrawmodule.h); texts need
// a running GUI application (the font database) and are left out of the
// picture without one.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iebitmap.h"

struct TIEVectorPaint;
class TIEByteReader;

// How a layer is combined with the pixels below it.
enum TIERenderOperation : int32_t {
  ielNormal,
  ielAdd,
  ielSub,        // difference
  ielDiv,        // divide
  ielMul,        // multiply
  ielMAX,        // lighten
  ielMIN,        // darken
  ielScreen,
  ielExclusion,
  ielOverlay,
  ielHardLight,
  ielSoftLight,
  ielXFader,     // soft light of the PSD blend modes
  ielColorEdge,  // colour dodge
  ielColorBurn,
  ielGlow,       // vivid light
  ielEat,        // pin light
  ielStamp,      // linear light
  ielHue,
  ielSaturation,
  ielColor,
  ielLuminosity,
};

// What a layer holds; the layers stream stores these values.
enum TIELayerKind : int32_t { ielkImage = 0, ielkShape = 1, ielkLine = 2, ielkPolyline = 3, ielkText = 4 };

// The shapes of shape layers and of the document writers' shape drawing.
enum TIEShape { iesEllipse = 0, iesRectangle = 4, iesRoundRect = 5 };

// Colours of the vector kinds are 0x00BBGGRR; clNone is "no colour".
constexpr int32_t clNone = 0x1FFFFFFF;

class TIEImageLayer;

class TIELayer {
public:
  virtual ~TIELayer() = default;
  TIELayer() = default;
  TIELayer(const TIELayer&) = delete;
  TIELayer& operator=(const TIELayer&) = delete;

  int PosX = 0;
  int PosY = 0;
  std::string Name;  // UTF-8
  double Opacity = 1.0;  // 0..1
  bool Visible = true;
  TIERenderOperation Operation = ielNormal;
  bool IsMask = false;
  // A mask's value outside its rectangle (files store 0 or 255).
  uint8_t MaskDefault = 0;
  bool Cropped = false;
  bool Locked = false;
  // Filter used when the displayed size differs from the content's size.
  TResampleFilter ResampleFilter = rfNone;
  bool UseResampleFilter = false;

  // Displayed size (the content's own size until set).
  virtual int Width() const { return fWidth; }
  virtual int Height() const { return fHeight; }
  void SetWidth(int Value) { fWidth = Value; }
  void SetHeight(int Value) { fHeight = Value; }

  virtual TIELayerKind Kind() const = 0;
  // The image layer behind this object, or null for other kinds.
  virtual TIEImageLayer* AsImageLayer() { return nullptr; }
  // A new image layer holding this layer's content drawn at its displayed
  // size (with its position and styles), or null when it draws nothing.
  virtual std::unique_ptr<TIEImageLayer> ToImageLayer() const { return nullptr; }

  // Positions and styles back to those of a new layer.
  void SetDefaults();
  // Copies the properties (not the content) of Source.
  void AssignProperties(const TIELayer& Source);

protected:
  int fWidth = 0;
  int fHeight = 0;
};

class TIEImageLayer : public TIELayer {
public:
  // A layer owning an empty bitmap.
  TIEImageLayer();
  // A layer over a bitmap of its owner (the view's background image): the
  // layer draws and changes it but never frees it.
  explicit TIEImageLayer(TIEBitmap& Borrowed);

  TIEBitmap& Bitmap() { return *fBitmap; }
  const TIEBitmap& Bitmap() const { return *fBitmap; }
  // The displayed size follows the bitmap until SetWidth/SetHeight is used.
  int Width() const override { return fWidth > 0 ? fWidth : fBitmap->Width(); }
  int Height() const override { return fHeight > 0 ? fHeight : fBitmap->Height(); }
  // Forget a set displayed size (after resampling to it).
  void ResetDisplaySize() { fWidth = fHeight = 0; }

  TIELayerKind Kind() const override { return ielkImage; }
  TIEImageLayer* AsImageLayer() override { return this; }

  // Copy of Source's properties and pixels.
  void Assign(const TIEImageLayer& Source);
  // Exchanges properties and pixels with Other without copying pixels.
  void Swap(TIEImageLayer& Other);

private:
  std::unique_ptr<TIEBitmap> fOwned;
  TIEBitmap* fBitmap;
};

// A point of a line or polyline layer, in pixels from the layer's top-left
// corner; pixel (x, y) is the point (x, y) (its centre is drawn through).
struct TIELayerPoint {
  double X = 0, Y = 0;
  bool operator==(const TIELayerPoint&) const = default;
};

// The kinds drawn from fields. Their rectangle (PosX, PosY, Width, Height)
// is where they draw; a line's pen may pass it by half its width, which
// the drawn image layer covers by being larger.
class TIEVectorLayer : public TIELayer {
public:
  std::unique_ptr<TIEImageLayer> ToImageLayer() const override;

  // The kind's own fields as the layers stream stores them (little-endian),
  // and back: false with a reason in Reason when the bytes are cut short or
  // out of range (the layer is then partly set).
  virtual void SaveFields(std::vector<uint8_t>& Out) const = 0;
  virtual bool LoadFields(TIEByteReader& Reader, std::string& Reason) = 0;

protected:
  // The kind and fields the content is drawn from, at the layer's top-left
  // corner, opaque (the layer's Opacity applies when it is composed).
  virtual void Describe(TIEVectorPaint& Out) const = 0;
  // How far drawing may reach outside the rectangle, in pixels.
  virtual int Overhang() const { return 0; }
};

// A rectangle, ellipse or rounded rectangle filling the layer's rectangle;
// its border lies inside the rectangle.
class TIEShapeLayer : public TIEVectorLayer {
public:
  TIEShape Shape = iesRectangle;
  int32_t BorderColor = 0;   // clNone: no border
  int32_t BorderWidth = 1;   // pixels; 0: no border
  int32_t FillColor = clNone;

  TIELayerKind Kind() const override { return ielkShape; }
  void SaveFields(std::vector<uint8_t>& Out) const override;
  bool LoadFields(TIEByteReader& Reader, std::string& Reason) override;

protected:
  void Describe(TIEVectorPaint& Out) const override;
};

// A straight line from one point to another, kept in its direction.
class TIELineLayer : public TIEVectorLayer {
public:
  int32_t LineColor = 0;
  int32_t LineWidth = 1;           // pixels
  int32_t LineTransparency = 255;  // 0 invisible .. 255 opaque

  // The line from (X1, Y1) to (X2, Y2) in bitmap pixels: the layer's
  // rectangle becomes the box of the two points.
  void SetLine(double X1, double Y1, double X2, double Y2);
  // The ends in bitmap pixels (they move with PosX and PosY).
  TIELayerPoint StartPoint() const { return {PosX + fStart.X, PosY + fStart.Y}; }
  TIELayerPoint EndPoint() const { return {PosX + fEnd.X, PosY + fEnd.Y}; }

  TIELayerKind Kind() const override { return ielkLine; }
  void SaveFields(std::vector<uint8_t>& Out) const override;
  bool LoadFields(TIEByteReader& Reader, std::string& Reason) override;

protected:
  void Describe(TIEVectorPaint& Out) const override;
  int Overhang() const override;

private:
  TIELayerPoint fStart, fEnd;  // from the layer's top-left corner
};

// Connected segments through its points, optionally closed and filled.
class TIEPolylineLayer : public TIEVectorLayer {
public:
  int32_t BorderColor = 0;
  int32_t BorderWidth = 1;
  int32_t FillColor = clNone;  // filled only when Closed
  bool Closed = false;
  int32_t LineTransparency = 255;

  // The points in bitmap pixels: the layer's rectangle becomes their box.
  void SetPoints(const std::vector<TIELayerPoint>& BitmapPoints);
  // The points in bitmap pixels.
  std::vector<TIELayerPoint> Points() const;
  int PointCount() const { return int(fPoints.size()); }

  TIELayerKind Kind() const override { return ielkPolyline; }
  void SaveFields(std::vector<uint8_t>& Out) const override;
  bool LoadFields(TIEByteReader& Reader, std::string& Reason) override;

protected:
  void Describe(TIEVectorPaint& Out) const override;
  int Overhang() const override;

private:
  std::vector<TIELayerPoint> fPoints;  // from the layer's top-left corner
};

// Text word-wrapped inside the layer's rectangle, left-aligned from its
// top, over an optional fill and inside an optional border.
class TIETextLayer : public TIEVectorLayer {
public:
  std::string Text;  // UTF-8; a line feed starts a new line
  std::string FontName = "Arial";
  double FontSize = 12;  // points at 96 dots per inch (the sign is not used)
  bool Bold = false, Italic = false, Underline = false, StrikeOut = false;
  int32_t FontColor = 0;
  int32_t FillColor = clNone;
  int32_t BorderColor = clNone;
  int32_t BorderWidth = 1;

  // The font's pixel size (FontSize at 96 dots per inch).
  double FontPixels() const { return std::fabs(FontSize) * 96.0 / 72.0; }

  TIELayerKind Kind() const override { return ielkText; }
  void SaveFields(std::vector<uint8_t>& Out) const override;
  bool LoadFields(TIEByteReader& Reader, std::string& Reason) override;

protected:
  void Describe(TIEVectorPaint& Out) const override;
};

// A new layer of a vector kind with its defaults, or null for another kind.
std::unique_ptr<TIEVectorLayer> IENewVectorLayer(TIELayerKind Kind);

// An ordered list of layers that owns them; entry 0 is the bottom.
class TIELayerList {
public:
  TIELayerList() = default;
  TIELayerList(const TIELayerList&) = delete;
  TIELayerList& operator=(const TIELayerList&) = delete;

  int Count() const { return int(fItems.size()); }
  bool IsEmpty() const { return fItems.empty(); }
  TIELayer& operator[](int Index) { return *fItems.at(size_t(Index)); }
  const TIELayer& operator[](int Index) const { return *fItems.at(size_t(Index)); }
  // Entry Index as an image layer, or null.
  TIEImageLayer* ImageLayer(int Index) { return (*this)[Index].AsImageLayer(); }

  TIELayer& Append(std::unique_ptr<TIELayer> Layer);
  // A new empty image layer at the end.
  TIEImageLayer& AppendImageLayer();
  TIELayer& Insert(int Index, std::unique_ptr<TIELayer> Layer);
  void Delete(int Index);
  // Takes entry Index out of the list, handing it to the caller.
  std::unique_ptr<TIELayer> Extract(int Index);
  void Clear() { fItems.clear(); }
  // Removes every entry but entry 0 and gives entry 0 the defaults
  // (the view's LayersClear: the background stays).
  void LayersClear();

private:
  std::vector<std::unique_ptr<TIELayer>> fItems;
};

// The image layer behind Layer: the layer itself, or its drawn form kept in
// Holder; null when it draws nothing.
TIEImageLayer* IEDrawableLayer(TIELayer& Layer, std::unique_ptr<TIEImageLayer>& Holder);

// Draws the list merged into Dest: Dest becomes an ie24RGB image of entry
// 0's displayed size with an alpha channel (transparent where no layer
// covers). An empty list gives an empty Dest.
void LayersDrawTo(const TIELayerList& Layers, TIEBitmap& Dest);
// Draws Layers (no background among them) over Bitmap, which becomes
// ie24RGB; an alpha channel it had is kept and takes the layers' coverage.
// Bitmap is left as it was when Layers is empty.
void LayersDrawOver(TIEBitmap& Bitmap, TIELayerList& Layers);
// Draws the list merged into entry 0 (which must be an image layer) and
// removes every other entry.
void LayersMergeAll(TIELayerList& Layers);

// Combines one 8-bit colour (Below, Over: blue, green, red) by Operation;
// the result is the colour the operation gives where the upper layer is
// fully opaque.
TRGB IEBlendColors(TIERenderOperation Operation, TRGB Below, TRGB Over);
