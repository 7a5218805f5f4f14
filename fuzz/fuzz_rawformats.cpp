// The readers that content detection never reaches: WBMP (no content test)
// and raw pixel data (layout given by the caller). The first byte picks the
// reader; for raw data the next bytes give the bitmap's size and pixel
// format and the BMPRAW_ layout, the rest is the data.
#include <cstddef>
#include <cstdint>

#include "codecs/raster/iebmpraw.h"
#include "codecs/raster/iewbmp.h"
#include "record/ielimits.h"
#include "record/ieprogress.h"
#include "record/ioparams.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

namespace {

constexpr size_t kRawSetup = 7;

void FuzzRaw(const uint8_t* Data, size_t Size) {
  if (Size < kRawSetup) return;
  static const TIEPixelFormat Formats[] = {ie1g,  ie8p,   ie8g,    ie16g,    ie24RGB,
                                           ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB};
  TIEBitmap Bitmap;
  Bitmap.Allocate(1 + Data[0] % 64, 1 + Data[1] % 64, Formats[Data[2] % 10]);
  TIOParams Params;
  Params.BMPRAW_ChannelOrder = TIOBMPRAWChannelOrder(Data[3] & 1);
  Params.BMPRAW_Planes = TIOBMPRAWPlanes((Data[3] >> 1) & 1);
  Params.BMPRAW_DataFormat = TIOBMPRAWDataFormat(Data[3] % 3);
  Params.BMPRAW_RowAlign = (Data[4] & 7) == 7 ? int8_t(Data[4]) : 8 * (1 + Data[4] % 8);
  Params.BMPRAW_HeaderSize = int8_t(Data[5]);
  TIEMemStream Stream(Data + kRawSetup, int64_t(Size - kRawSetup));
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  try {
    ReadBmpRawStream(Stream, Bitmap, Params, Progress);
  } catch (const EIEException&) {  // hexadecimal text into floats
  }
}

void FuzzWbmp(const uint8_t* Data, size_t Size) {
  TIEBitmap Bitmap;
  TIOParams Params;
  TIEMemStream Stream(Data, int64_t(Size));
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  ReadWbmpStream(Stream, Bitmap, Params, Progress, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  if (Data[0] & 1)
    FuzzRaw(Data + 1, Size - 1);
  else
    FuzzWbmp(Data + 1, Size - 1);
  return 0;
}
