// Reads the input as JPEG 2000: the structure check of the boxes and the
// main header in both forms, then the reader (parameters only, full size,
// reduced) through the codec library.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "codecs/jpeg2000/iej2k.h"
#include "record/ieprogress.h"
#include "record/ieiolib.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

extern "C" void LmrFuzzTargetInit() { IESetProgramFolder(LMR_FUZZ_PROGRAM_DIR); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemStream Stream(Data, int64_t(Size));
  for (bool Jp2 : {true, false}) {
    std::atomic<bool> Aborting{false};
    TProgressRec Progress = TProgressRec::Silent(&Aborting);
    TIEJ2KSize J2KSize;
    IEJ2KCheckStructure(Stream, Jp2, Progress, J2KSize);
  }
  for (int Mode = 0; Mode < 3; Mode++) {
    TIEBitmap Bitmap;
    TIOParams Params;
    Params.J2000_Reduce = Mode == 2 ? 1 : 0;
    std::atomic<bool> Aborting{false};
    TProgressRec Progress = TProgressRec::Silent(&Aborting);
    Stream.SetPosition(0);
    try {
      ReadJ2000Stream(Stream, Bitmap, Params, Progress, Mode == 0);
    } catch (const Exception&) {
    }
  }
  return 0;
}
