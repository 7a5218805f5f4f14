// Walks the input as a Canon CRW file: the heap walk alone, the metadata
// (with the embedded JPEGs measured and the smallest decoded) and the
// largest embedded JPEG.
#include <cstddef>
#include <cstdint>

#include "codecs/camera/iecrw.h"
#include "record/ieiolib.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

extern "C" void LmrFuzzTargetInit() {
  // The embedded JPEGs are decoded through the codec library of the build.
  IESetProgramFolder(LMR_FUZZ_PROGRAM_DIR);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemStream Stream(Data, int64_t(Size));
  size_t Visits = 0;
  WalkCrwHeaps(Stream, [&Visits](uint16_t, int64_t, uint32_t, int) { ++Visits; });
  try {
    TIOParams Params;
    ReadCrwMetadata(Stream, Params);
    TIEBitmap Bitmap;
    LoadJpegFromCrw(Bitmap, Stream);
  } catch (const Exception&) {
  }
  return 0;
}
