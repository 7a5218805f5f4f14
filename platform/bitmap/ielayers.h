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
// Layers that are not image layers (text, shapes) draw through
// TIELayer::ToImageLayer, so every consumer sees pixels.
//
// No widgets here: the views and the codecs both use these classes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iebitmap.h"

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

  TIEImageLayer* AsImageLayer() override { return this; }

  // Copy of Source's properties and pixels.
  void Assign(const TIEImageLayer& Source);
  // Exchanges properties and pixels with Other without copying pixels.
  void Swap(TIEImageLayer& Other);

private:
  std::unique_ptr<TIEBitmap> fOwned;
  TIEBitmap* fBitmap;
};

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
// Draws the list merged into entry 0 (which must be an image layer) and
// removes every other entry.
void LayersMergeAll(TIELayerList& Layers);

// Combines one 8-bit colour (Below, Over: blue, green, red) by Operation;
// the result is the colour the operation gives where the upper layer is
// fully opaque.
TRGB IEBlendColors(TIERenderOperation Operation, TRGB Below, TRGB Over);
