// Reads the input as a camera RAW file through the codec library's RAW
// processor. The first byte chooses: from memory (the processor reads the
// bytes in place) or from a stream that is no memory stream (it reads
// through the program's stream as it goes); the processor or the legacy
// engine; the parameters, the embedded preview or a half-size development.
// The content test runs on every input.
#include <cstddef>
#include <cstdint>

#include "codecs/camera/iecameraraw.h"
#include "record/ieprogress.h"
#include "record/ieiolib.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

namespace {

// Bytes in memory behind a stream of another kind, as a file is.
class TPlainStream final : public TStream {
public:
  TPlainStream(const uint8_t* Data, size_t Size) : fMem(Data, int64_t(Size)) {}
  int64_t Read(void* Buffer, int64_t Count) override { return fMem.Read(Buffer, Count); }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return fMem.Seek(Offset, Origin); }
  int64_t Size() override { return fMem.Size(); }

private:
  TIEMemStream fMem;
};

}  // namespace

extern "C" void LmrFuzzTargetInit() { IESetProgramFolder(LMR_FUZZ_PROGRAM_DIR); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const uint8_t Mode = Data[0];
  ++Data, --Size;
  TIEMemStream Memory(Data, int64_t(Size));
  TPlainStream Plain(Data, Size);
  TStream& Stream = Mode & 1 ? static_cast<TStream&>(Plain) : Memory;
  IEGetGlobalSettings().SetCameraRawEngine(Mode & 2 ? ieenLegacy : ieenDLL);
  try {
    IsCameraRawStream(Stream);
    TIEBitmap Bitmap;
    TIOParams Params;
    const int Task = (Mode >> 2) % 3;
    Params.RAW_GetEmbeddedJpeg = Task == 1;
    Params.RAW_EmbeddedJpegMinWidth = Params.RAW_EmbeddedJpegMinHeight = 1;
    Params.RAW_HalfSize = true;
    Params.RAW_QuickInterpolate = true;
    std::atomic<bool> Aborting{false};
    TProgressRec Progress = TProgressRec::Silent(&Aborting);
    ReadCameraRawStream(Stream, Bitmap, Params, Progress, Task == 0);
  } catch (const Exception&) {
  }
  return 0;
}
