// Annotation blocks of a page's parameters:
// - TIEImagingAnnot: the TIFF imaging-annotation marks (tag 32932) of a page,
//   a list of TIEImagingObject, owned by the page's TIOParams (made on first
//   use of TIOParams::ImagingAnnot()).
// - TIEDerorIrAnnot: the image pack's own annotation block (vector objects or
//   view layers serialized into one opaque block), owned by every TIOParams.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/rtlstreams.h"

class TIOParams;
class TIEView;
class TIELayerList;

// Size of the mark attribute record (OIAN_MARK_ATTRIBUTES), little-endian.
constexpr int IEImagingMarkAttribSize = 164;

struct TIEImagingPoint {
  int32_t x = 0, y = 0;
  bool operator==(const TIEImagingPoint&) const = default;
};

// One annotation mark.
class TIEImagingObject {
public:
  TIEImagingObject() { attrib.fill(0); }
  // The attribute record, byte for byte as in the file.
  std::array<uint8_t, IEImagingMarkAttribSize> attrib;
  // Points of a line mark, relative to the left and top of its bounds.
  std::vector<TIEImagingPoint> points;
  // Text of a text mark (without its terminating zero byte), or none.
  std::optional<std::string> text;
  // Picture of an embedded-image mark, or none.
  std::unique_ptr<TIEBitmap> image;

  int32_t pointsLen() const { return (int32_t)points.size(); }
  // The mark type (uType, offset 0).
  int32_t uType() const;
  // Deep copy of another mark.
  void Assign(const TIEImagingObject& Source);
};

class TIEImagingAnnot {
public:
  TIEImagingAnnot() = default;
  ~TIEImagingAnnot() = default;
  TIEImagingAnnot(const TIEImagingAnnot&) = delete;
  TIEImagingAnnot& operator=(const TIEImagingAnnot&) = delete;

  // The owning TIOParams, or none; its owner sets it right after creation.
  TIOParams* Parent() const { return fParent; }
  void SetParent(TIOParams* Value) { fParent = Value; }

  void Clear() {
    fObjects.clear();
    fRawData.clear();
  }
  // Clear, then a deep copy of every mark and of the raw block of Source.
  void Assign(const TIEImagingAnnot& Source);
  // Neither marks nor a raw block.
  bool IsEmpty() const { return fObjects.empty() && fRawData.empty(); }

  // The annotation tag's bytes as a TIFF page carried them (tag 32932). The
  // TIFF reader keeps them and the TIFF writer writes them back unchanged,
  // so a page's annotations survive a load and a save as data.
  const std::vector<uint8_t>& RawData() const { return fRawData; }
  void SetRawData(std::vector<uint8_t> Value) { fRawData = std::move(Value); }

  int ObjectsCount() const { return (int)fObjects.size(); }
  // The mark at Index (0..ObjectsCount-1).
  TIEImagingObject& GetObject(int Index) { return *fObjects.at((size_t)Index); }
  const TIEImagingObject& GetObject(int Index) const { return *fObjects.at((size_t)Index); }
  // Appends a mark (taken over by the list).
  void AddObject(std::unique_ptr<TIEImagingObject> Obj) { fObjects.push_back(std::move(Obj)); }

  bool UserChanged() const { return fUserChanged; }

  // View layers
  // Appends a layer for each mark that has one after Target's layers
  // (Target: a single-image view, TIEView::IsDerorIrView) and updates the
  // view. Lines and polylines keep their direction; a line mark with fewer
  // than two points or a polyline without points gives none. Raises
  // EIEException "Target not a TDerorIrView" for any other view or none
  // (the parameters do not know the component that owns them).
  void CopyToTDerorIrView(TIEView* Target) const;
  // The same onto a layer list.
  void AddLayersTo(TIELayerList& Layers) const;
  // Replaces the marks by one for each layer after layer 0 that has one;
  // raises like CopyToTDerorIrView, the marks then unchanged.
  void CopyFromTDerorIrView(TIEView* Target);
  void TakeLayers(const TIELayerList& Layers);
  // Draws the marks over Bitmap (which becomes ie24RGB; an alpha channel it
  // had is kept and takes the marks' coverage). Antialias has no effect:
  // marks are always drawn smooth. Without marks that draw, Bitmap is left
  // as it was.
  void DrawToBitmap(TIEBitmap& Bitmap, bool Antialias) const;

  // The marks do not travel in the parameter stream: both write and read
  // nothing.
  void SaveToStream(TStream& Stream) const {}
  void LoadFromStream(TStream& Stream) {}

private:
  TIOParams* fParent = nullptr;
  bool fUserChanged = false;
  std::vector<std::unique_ptr<TIEImagingObject>> fObjects;
  std::vector<uint8_t> fRawData;
};

// Markers that start the stored form of a TIEDerorIrAnnot (12 bytes).
extern const char IEDerorIrAnnotVectMarker[13];   // "DERORIRANNOT": vector objects
extern const char IEDerorIrAnnotLayersMarker[13]; // "IENVIEWANNOT": view layers
constexpr int32_t IEDerorIrAnnotMarkerLen = 12;

class TIEDerorIrAnnot {
public:
  explicit TIEDerorIrAnnot(TIOParams* Parent = nullptr) : fParent(Parent) {}
  ~TIEDerorIrAnnot() = default;
  TIEDerorIrAnnot(const TIEDerorIrAnnot&) = delete;
  TIEDerorIrAnnot& operator=(const TIEDerorIrAnnot&) = delete;

  TIOParams* Parent() const { return fParent; }

  bool IsEmpty() const { return fData.Size() == 0; }
  // Empties the data; the kind stays.
  void Clear() { fData.Clear(); }
  // Clear, copy Source's data and take its kind.
  void Assign(const TIEDerorIrAnnot& Source);

  // True for vector objects, false for view layers.
  bool IEVectObjects() const { return fIEVectObjects; }
  // The block's bytes, without marker.
  const std::vector<uint8_t>& Data() const { return fData.Bytes(); }

  // True when Buffer starts with one of the two 12-byte markers; the kind is
  // then stored in IsIEVectObjects (left alone otherwise).
  static bool BufferContainsDerorIrAnnot(const void* Buffer, int32_t BufLen, bool& IsIEVectObjects);
  // Clear; a recognised buffer gives its kind and the bytes after the marker.
  void LoadFromBuffer(const void* Buffer, int32_t BufLen);
  // The marker of the block's kind followed by the data; empty when the
  // data is empty.
  std::vector<uint8_t> SaveToBuffer() const;

  // View layers
  // The layer count in the header of layer data; 0 when the data is not a
  // layers stream.
  int LayersObjectsCount() const;
  // Appends the layers of layer data after Target's layers (a single-image
  // view); vector-object data adds its objects to a vector view, or to any
  // other single-image view one image layer with the objects drawn. Raises
  // EIEException "Target not a TDerorIrView" for another view or none, and
  // with the reason for data that does not read (Target then unchanged).
  // Lives with the views (ieannotations.cpp).
  void CopyToTDerorIrView(TIEView* Target);
  // Vector-object data: its objects are added to Target (a vector view);
  // layer data: its layers, read through a temporary view, are added to
  // Target's layers (the temporary view's background left out). Raises
  // "Target not a DEvoduZaZevi" for another view or none. Lives with the
  // views.
  void CopyToDEvoduZaZevi(TIEView* Target);
  // Clear, kind layers, then the vector-kind layers of Target (a
  // single-image view; image layers, layer 0 among them, are left out)
  // as layer data without thumbnail. Raises "Annotation block too large"
  // when the data reaches 65536 bytes (the block then empty) and "Target
  // not a TDerorIrView" for another view or none.
  void CopyFromTDerorIrView(TIEView* Target);
  void TakeLayers(TIELayerList& Layers);
  // Draws the block over Bitmap: layer data as its layers, vector-object
  // data as its objects. Data that does not read draws nothing and Bitmap
  // stays as it was. Lives with the views.
  void DrawToBitmap(TIEBitmap& Bitmap, bool Antialias);

  // The parameter-stream record: int32 length, then the data. Loading
  // clears first; a length that is negative or larger than what remains in
  // the stream raises EIEException and leaves the block empty. The kind is
  // not carried by the record: a loaded block is taken as vector objects,
  // the kind of a new block.
  void SaveToStream(TStream& Stream) const;
  void LoadFromStream(TStream& Stream);

private:
  TIOParams* fParent;
  mutable TMemoryStream fData;  // mutable: the stream API has no const size access
  bool fIEVectObjects = true;
};
