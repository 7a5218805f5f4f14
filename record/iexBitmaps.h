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
struct TIEVObjects;
class TIELayerList;

// The view an annotation conversion works on: Target, or with none the view
// attached to the input/output component that owns Params (none when there
// is no such component or view).
TIEView* IEAnnotationTarget(TIEView* Target, const TIOParams* Params);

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

  // Frees all marks (and the tag bytes they were read from).
  void Clear() {
    fObjects.clear();
    Changed();
  }
  // Clear, then a deep copy of every mark of Source; Source's tag bytes come
  // along while its marks are still the ones read from them.
  void Assign(const TIEImagingAnnot& Source);
  // Neither marks nor tag bytes kept from a load.
  bool IsEmpty() const { return fObjects.empty() && fRawData.empty(); }

  // The annotation tag's bytes as a TIFF page carried them (tag 32932),
  // kept while the list is unchanged since they were loaded; empty after any
  // change.
  const std::vector<uint8_t>& RawData() const { return fRawData; }

  int ObjectsCount() const { return (int)fObjects.size(); }
  // The mark at Index (0..ObjectsCount-1). The writable form may be used to
  // change the mark, so the list no longer counts as unchanged since its load.
  TIEImagingObject& GetObject(int Index) {
    TIEImagingObject& O = *fObjects.at((size_t)Index);
    Changed();
    return O;
  }
  const TIEImagingObject& GetObject(int Index) const { return *fObjects.at((size_t)Index); }
  // Appends a mark (taken over by the list).
  void AddObject(std::unique_ptr<TIEImagingObject> Obj) {
    fObjects.push_back(std::move(Obj));
    Changed();
  }

  // Wang tag bytes and vector objects
  // Appends the marks read from the tag bytes. Every read is bounded by its
  // block and by the buffer; damaged data ends the reading with the marks
  // complete so far. A load into an empty list keeps the bytes, so that an
  // unchanged list writes them back as they came.
  void LoadFromStandardBuffer(const void* Buffer, int32_t BufLen);
  // The tag bytes of the marks (empty for an empty list): the bytes loaded
  // when the list is unchanged since, else the marks written anew.
  std::vector<uint8_t> SaveToStandardBuffer() const;
  // Marks to vector objects, appended to Target's items.
  void CopyToVObjects(TIEVObjects& Target) const;
  // Clear, then one mark per line, polyline, box, bitmap, text and memo of
  // Source (other kinds give none).
  void CopyFromVObjects(const TIEVObjects& Source);
  // The same with a vector view (views/devoduzazevi_annot.cpp). A null
  // Target is the view attached to the input/output component of the parent
  // parameters; any other view raises EIEException "Target not a
  // DEvoduZaZevi" and leaves the list as it was.
  void CopyToDEvoduZaZevi(TIEView* Target) const;
  void CopyFromDEvoduZaZevi(TIEView* Target);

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
  // A change through the API: the tag bytes no longer describe the list.
  void Changed() {
    fUserChanged = true;
    fRawData.clear();
  }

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
  // not carried by the record: a loaded block is view layers when its data
  // reads as a layers stream with at least one layer, else vector objects.
  void SaveToStream(TStream& Stream) const;
  void LoadFromStream(TStream& Stream);

  // Wang tag bytes and vector objects
  // Whether page ImageIndex of the TIFF has the annotation-block tag
  // (IEGetGlobalSettings().ObjectsTIFFTag) with a recognised marker. The
  // stream position is restored, also when reading fails (false then).
  static bool TIFFContainsDerorIrAnnot(TStream& Stream, int32_t ImageIndex);
  static bool TIFFContainsDerorIrAnnot(const std::string& FileName, int32_t ImageIndex);
  // Number of vector objects (0 when the data does not read), or of layers
  // named by the layers header (0 when it is not one).
  int ObjectsCount() const;
  // Vector-object data appended to Target's items (false when the data is
  // view layers or does not read; Target is then unchanged).
  bool CopyToVObjects(TIEVObjects& Target) const;
  // Clear, kind vector objects, Source's objects serialized into the data.
  // Raises EIEException "Annotation block too large" and leaves the block
  // empty when they take 65536 bytes or more.
  void CopyFromVObjects(const TIEVObjects& Source);
  // Target's objects serialized as for CopyFromVObjects (a vector view,
  // views/devoduzazevi_annot.cpp; a null Target as for TIEImagingAnnot).
  void CopyFromDEvoduZaZevi(TIEView* Target);
  // Largest data the conversions into the block accept.
  static constexpr int32_t MaxConvertedData = 65535;

private:
  TIOParams* fParent;
  mutable TMemoryStream fData;  // mutable: the stream API has no const size access
  bool fIEVectObjects = true;
};
