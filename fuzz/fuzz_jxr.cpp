// The HD Photo container checks and the isolated decoder over the input:
// the checks must never crash, and a library crash on what passes them must
// come back as a failure of the child process, not of this one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/imaging/jxrcodec.h"
#include "platform/imaging/jxrcontainer.h"

using namespace lmr::imaging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string Reason;
  jxr::TJxrInfo Info;
  if (!jxr::ParseContainer(Data, Size, Info, Reason)) return 0;
  // Large pictures only cost time here.
  if (size_t(Info.Width) * Info.Height > (1u << 20)) return 0;
  TRawFrame F;
  JxrDecodeFrame(Data, Size, 0, F, Reason);
  return 0;
}
