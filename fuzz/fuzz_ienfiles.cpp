// The layer-file and vector-object readers over the input: the layer
// header with its thumbnail, the layers (drawn merged when small), the
// objects, and the vector file that holds both. The input's signature picks
// the reader, so mutations of each seed stay with their reader.
#include <cstddef>
#include <cstdint>

#include "codecs/document/ielayerfile.h"
#include "codecs/document/ievectorfile.h"
#include "record/ieprogress.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

namespace {

void DrawIfSmall(const TIELayerList& Layers) {
  if (Layers.IsEmpty() || int64_t(Layers[0].Width()) * Layers[0].Height() > (1 << 20)) return;
  for (int i = 0; i < Layers.Count(); ++i)
    if (int64_t(Layers[i].Width()) * Layers[i].Height() > (1 << 20)) return;
  TIEBitmap Merged;
  LayersDrawTo(Layers, Merged);
}

void ReadLayers(TStream& Stream, TProgressRec& Progress) {
  TIELayersHeader H;
  TIEBitmap Thumbnail;
  IEReadLayersHeader(Stream, H, &Thumbnail, Progress);
  Stream.SetPosition(0);
  TIELayerList Layers;
  if (IELayersLoadFromStream(Stream, Layers, false, Progress)) DrawIfSmall(Layers);
}

void ReadObjects(TStream& Stream, TProgressRec& Progress) {
  TIEVObjects Objects;
  if (!IEVObjectsLoadFromStream(Stream, Objects, false, Progress)) return;
  int32_t W = 0, H = 0;
  IEVObjectsExtent(Objects, W, H);
}

void ReadVectorFile(TStream& Stream, TProgressRec& Progress) {
  TIELayerList Layers;
  TIEVObjects Objects;
  if (IEVectorFileLoadFromStream(Stream, Layers, Objects, Progress)) DrawIfSmall(Layers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemStream Stream(Data, int64_t(Size));
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  try {
    if (IsLayersStream(Stream))
      ReadLayers(Stream, Progress);
    else if (IsVectorObjectsStream(Stream))
      ReadObjects(Stream, Progress);
    else if (IsVectorAdvancedStream(Stream))
      ReadVectorFile(Stream, Progress);
  } catch (const Exception&) {
  }
  return 0;
}
