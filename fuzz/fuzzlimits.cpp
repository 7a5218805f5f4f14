// Linked into every fuzz target of the image library: the limits record a
// caller of the library has, the defaults, set explicitly before the first
// input. LMR_NO_LIMITS in the environment is overridden, so a fuzz run never
// lifts the bounds that a bad file must meet.
#include "imageio/ielimits.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IELimits() = TIELimits();
  return 0;
}
