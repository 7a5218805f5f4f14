// The image pack's annotation block read into views and drawn: the members
// of TIEDerorIrAnnot that need the vector view's objects and drawing.
#include <atomic>

#include "codecs/document/ielayerfile.h"
#include "codecs/document/ievectorfile.h"
#include "record/ieprogress.h"
#include "record/iexBitmaps.h"
#include "devoduzazevi.h"
#include "rtlexcept.h"

namespace {

// The block's data as a stream of its own.
void DataStream(const std::vector<uint8_t>& Data, TMemoryStream& S) {
  S.Bytes() = Data;
  // Loaders read from the stream's position, so it goes back to the front first.
  S.SetPosition(0);
}

// Layer data read into a list of its own (nothing of it on failure).
bool ReadLayers(const std::vector<uint8_t>& Data, TIELayerList& Layers, std::string& Reason) {
  TMemoryStream S;
  DataStream(Data, S);
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  if (IELayersLoadFromStream(S, Layers, true, Progress)) return true;
  Reason = Progress.Reason;
  Layers.Clear();
  return false;
}

// Unlike ReadLayers, this does not clear Objects on failure, so a caller may use them only after
// it answers true.
bool ReadObjects(const std::vector<uint8_t>& Data, TIEVObjects& Objects, std::string& Reason) {
  TMemoryStream S;
  DataStream(Data, S);
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  if (IEVObjectsLoadFromStream(S, Objects, false, Progress)) return true;
  Reason = Progress.Reason;
  return false;
}

// It always throws, so in the callers nothing after a failed read runs; an empty reason leaves out
// the colon too.
[[noreturn]] void Unreadable(const std::string& Reason) {
  throw EIEException("Annotation block: the data does not read" + (Reason.empty() ? "" : ": " + Reason));
}

// Taking the first layer each time keeps the layers in their order and leaves From empty.
void AppendAll(TIELayerList& From, TIELayerList& To) {
  while (!From.IsEmpty()) To.Append(From.Extract(0));
}

void AppendObjects(TIEVObjects& From, DEvoduZaZevi& To) {
  for (TIEVObject& O : From.Items) To.AddNewObject(O);
}

// The objects drawn on a transparent image layer of their extent.
std::unique_ptr<TIEImageLayer> DrawnObjects(const TIEVObjects& Objects) {
  int32_t W = 0, H = 0;
  IEVObjectsExtent(Objects, W, H);
  auto L = std::make_unique<TIEImageLayer>();
  // Objects without an extent, or pixels that cannot be allocated, give no layer, and the caller
  // then appends nothing.
  if (W < 1 || H < 1 || !L->Bitmap().Allocate(W, H, ie24RGB)) return nullptr;
  L->Bitmap().Fill(255);
  // Alpha 0 hides the white ground wherever no object is drawn. Full must be false, because a
  // channel marked full counts as opaque.
  L->Bitmap().AlphaChannel()->Fill(0);
  L->Bitmap().AlphaChannel()->Full = false;
  IEVObjectsDrawTo(L->Bitmap(), Objects, true);
  return L;
}

}  // namespace

void TIEDerorIrAnnot::CopyToTDerorIrView(TIEView* Target) {
  auto* View = dynamic_cast<TDerorIrView*>(IEAnnotationTarget(Target, fParent));
  if (View == nullptr) throw EIEException("Target not a TDerorIrView");
  std::string Reason;
  // The block is read into a local list first, so unreadable data throws before the view has
  // gained anything.
  if (!fIEVectObjects) {
    TIELayerList Read;
    if (!ReadLayers(Data(), Read, Reason)) Unreadable(Reason);
    AppendAll(Read, View->Layers());
  } else {
    TIEVObjects Objects;
    if (!ReadObjects(Data(), Objects, Reason)) Unreadable(Reason);
    // A view that takes objects gets them as objects; any other gets them drawn into one image
    // layer.
    if (auto* Vector = dynamic_cast<DEvoduZaZevi*>(View)) {
      AppendObjects(Objects, *Vector);
      return;
    }
    if (auto L = DrawnObjects(Objects)) View->Layers().Append(std::move(L));
  }
  View->ImageChanged();
}

// This view takes both layers and objects, so unlike CopyToTDerorIrView nothing is turned into a
// picture here.
void TIEDerorIrAnnot::CopyToDEvoduZaZevi(TIEView* Target) {
  auto* Vector = dynamic_cast<DEvoduZaZevi*>(IEAnnotationTarget(Target, fParent));
  if (Vector == nullptr) throw EIEException("Target not a DEvoduZaZevi");
  std::string Reason;
  if (fIEVectObjects) {
    TIEVObjects Objects;
    if (!ReadObjects(Data(), Objects, Reason)) Unreadable(Reason);
    AppendObjects(Objects, *Vector);
    return;
  }
  TIELayerList Read;
  if (!ReadLayers(Data(), Read, Reason)) Unreadable(Reason);
  AppendAll(Read, Vector->Layers());
  Vector->ImageChanged();
}

// Data that does not read draws nothing and throws nothing, unlike in the two copying methods.
// Antialias reaches objects only; layers are drawn without it.
void TIEDerorIrAnnot::DrawToBitmap(TIEBitmap& Bitmap, bool Antialias) {
  std::string Reason;
  if (!fIEVectObjects) {
    TIELayerList Read;
    if (ReadLayers(Data(), Read, Reason)) LayersDrawOver(Bitmap, Read);
    return;
  }
  TIEVObjects Objects;
  if (ReadObjects(Data(), Objects, Reason) && !Objects.Items.empty()) IEVObjectsDrawTo(Bitmap, Objects, Antialias);
}
