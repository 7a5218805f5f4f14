// The DDS reader over the input: the frame count, then the first, a middle
// and the last frame (mip levels, cube faces and slices sit at different
// offsets). Decoded frames are encoded again so the writer sees odd sizes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/imaging/ddscodec.h"

using namespace lmr::imaging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (!DdsIsFormat(Data, Size)) return 0;
  std::string Reason;
  int N = DdsFrameCount(Data, Size, Reason);
  if (N <= 0) {
    TRawFrame F;
    DdsDecodeFrame(Data, Size, 0, F, Reason);
    return 0;
  }
  for (int Index : {0, N / 2, N - 1}) {
    TRawFrame F;
    if (DdsDecodeFrame(Data, Size, Index, F, Reason) && size_t(F.Width) * F.Height <= 4096) {
      std::vector<uint8_t> Out;
      DdsEncode(F, Out, Reason);
    }
  }
  return 0;
}
