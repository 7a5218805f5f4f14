// The DICOM reader over the input: content test and frame count, one frame
// (index and range mode chosen by the input's length) and the tag
// replacement into memory; then the input as a lossless JPEG frame.
#include <cstddef>
#include <cstdint>

#include "codecs/jpeg/iedicomljpeg.h"
#include "codecs/dicom/iedicomread.h"
#include "codecs/dicom/iedicomwrite.h"
#include "record/ieiolib.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

extern "C" void LmrFuzzTargetInit() {
  IESetProgramFolder(LMR_FUZZ_PROGRAM_DIR);
  IEGetGlobalSettings().SetJPEGEngine(ieenDLL);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemStream Stream(Data, (int64_t)Size);
  IsDicomStream(Stream);
  DicomImageCount(Stream);
  {
    TIEBitmap Bitmap;
    TIOParams Params;
    Params.SetImageIndex((int32_t)(Size % 3));
    Params.DICOM_Range = Size % 2 ? iedrSetBlackWhite : iedrAdjust;
    std::atomic<bool> Aborting{false};
    TProgressRec Progress = TProgressRec::Silent(&Aborting);
    try {
      Stream.SetPosition(0);
      ReadDicomStream(Stream, Params, Bitmap, Progress, false);
    } catch (const Exception&) {
    }
  }
  try {
    Stream.SetPosition(0);
    TMemoryStream Out;
    DicomReplaceTags(Stream, nullptr, Out);
  } catch (const Exception&) {
  }
  if (Size > 4) {
    TIEBitmap Bitmap;
    std::atomic<bool> Aborting{false};
    TProgressRec Progress = TProgressRec::Silent(&Aborting);
    DecodeLosslessJpeg(Data + 4, (int64_t)Size - 4, 1 + Data[0] % 64, 1 + Data[1] % 64, Data[2] % 2 ? 3 : 1, Bitmap,
                       Progress);
  }
  return 0;
}
