// Linked into every fuzz target of the image library: the limits record a
// caller of the library has, the defaults, set explicitly before the first
// input. LMR_NO_LIMITS in the environment is overridden, so a fuzz run never
// lifts the bounds that a bad file must meet. A target that needs set-up of
// its own (the codec library's folder) defines LmrFuzzTargetInit.
#include "imageio/ielimits.h"

extern "C" __attribute__((weak)) void LmrFuzzTargetInit() {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IELimits() = TIELimits();
  LmrFuzzTargetInit();
  return 0;
}
