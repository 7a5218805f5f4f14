// The imaging component's decoders over the input (HEIF/AVIF, WebP, JPEG,
// PNG and whatever else it recognises): the frame count, then a read of a
// frame chosen by the input's length, native or converted, with or without
// the thumbnail, as the front's reader does it.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "codecs/wic/iewic.h"
#include "record/ioparams.h"
#include "rtlstreams.h"

// The AV1 decoder library keeps 40 bytes of a frame it gave up on; the
// leak is the library's own, once per broken AV1 image.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdav1d.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemStream Stream(Data, (int64_t)Size);
  const int Count = WicStreamFrameCount(Stream, 0);
  const int Variant = int(Size % 8);
  TIEBitmap Bitmap;
  TIOParams Params;
  Params.NativePixelFormat = (Variant & 1) != 0;
  Params.SetGetThumbnail((Variant & 2) != 0);
  Params.SetImageIndex(Count > 1 && (Variant & 4) != 0 ? Count - 1 : 0);
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  Stream.SetPosition(0);
  ReadWicStream(Stream, 0, &Bitmap, Params, Progress, false);
  return 0;
}
