// The icon and cursor readers over the input: the content tests and counts,
// then one icon and one cursor read whose options (parameters only, native
// palettes, no alpha, each padded-picture mode, resource form) and image
// index follow from the input's length, so mutations reach them all.
#include <cstddef>
#include <cstdint>

#include "codecs/raster/ieico.h"
#include "record/ioparams.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

namespace {

void ReadOne(const uint8_t* Data, size_t Size, bool Cursor, int Index, int Variant) {
  TIEMemStream Stream(Data, (int64_t)Size);
  TIEBitmap Bitmap;
  TIOParams Params;
  Params.SetImageIndex(Index);
  Params.NativePixelFormat = (Variant & 1) != 0;
  Params.IsResource = Variant == 5;
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  TIEMaskPtr Mask;
  try {
    if (Cursor)
      ReadCurStream(Stream, Bitmap, Params, Variant == 2, Progress, Mask, Variant == 3);
    else
      ReadIcoStream(Stream, Bitmap, Params, Variant == 2, Progress, Mask, Variant == 3, uint8_t(Variant % 3));
  } catch (const Exception&) {
  }
  if (Mask && !Bitmap.IsEmpty()) Bitmap.CopyFromTIEMask(*Mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  {
    TIEMemStream Stream(Data, (int64_t)Size);
    IsIcoStream(Stream);
    IsCurStream(Stream);
    IcoImageCount(Stream);
  }
  const int Variant = int(Size % 6), Index = int(Size / 6 % 2);
  ReadOne(Data, Size, false, Index, Variant);
  ReadOne(Data, Size, true, Index, Variant);
  return 0;
}
