// Reads the input as a PNG through the codec library: parameters only, then
// a full load as for display and in the native layouts; a successful load
// is written back as PNG.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "codecs/raster/pngfilt.h"
#include "record/ieiolib.h"
#include "record/ieprogress.h"
#include "record/ioparams.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

extern "C" void LmrFuzzTargetInit() {
  // The codec library is built into the build's program folder.
  IESetProgramFolder(LMR_FUZZ_PROGRAM_DIR);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  for (int Mode = 0; Mode < 3; Mode++) {
    TIEBitmap Bitmap;
    TIOParams Params;
    Params.NativePixelFormat = Mode == 2;
    std::atomic<bool> Aborting{false};
    TProgressRec Progress = TProgressRec::Silent(&Aborting);
    TIEMemStream Stream(Data, int64_t(Size));
    try {
      ReadPngStream(Stream, Bitmap, Params, Progress, Mode == 0);
      if (Mode == 0 || Aborting.load() || Bitmap.IsEmpty()) continue;
      TMemoryStream Out;
      Params.SamplesPerPixel = Mode == 2 ? 1 : 3;
      WritePngStream(Out, Bitmap, Params, Progress, nullptr);
    } catch (const Exception&) {
    }
  }
  return 0;
}
