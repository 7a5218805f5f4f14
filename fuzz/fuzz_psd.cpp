// The PSD reader over the input: the content test, then a read whose
// options (layers asked for or not, native pixel formats, a selected layer
// name) follow from the input's length, so mutations reach them all; the
// layers read are drawn merged and written back, so the layer drawing and
// the writer see whatever the reader can produce.
#include <cstddef>
#include <cstdint>

#include "codecs/psd/iepsd.h"
#include "record/ieprogress.h"
#include "record/ioparams.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemStream Stream(Data, (int64_t)Size);
  if (!IsPsdStream(Stream)) return 0;
  const int Variant = int(Size % 4);
  TIEBitmap Bitmap;
  TIOParams Params;
  Params.NativePixelFormat = (Variant & 1) != 0;
  if (Variant == 3) Params.PSD_SelectLayer = "Layer 1";
  TIELayerList Layers;
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  try {
    ReadPsdStream(Stream, &Bitmap, Params, Progress, Variant != 0, &Layers);
    if (Aborting || Bitmap.IsEmpty() || int64_t(Bitmap.Width()) * Bitmap.Height() > (1 << 20)) return 0;
    if (!Layers.IsEmpty() && Layers.ImageLayer(0) != nullptr) {
      TIEBitmap Merged;
      LayersDrawTo(Layers, Merged);
    }
    TMemoryStream Out;
    std::atomic<bool> WriteAborting{false};
    TProgressRec WriteProgress = TProgressRec::Silent(&WriteAborting);
    WritePsdStream(Out, Params, WriteProgress, Bitmap, &Layers);
  } catch (const Exception&) {
  }
  return 0;
}
