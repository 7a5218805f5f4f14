// Linked into every fuzz target of the image library: the library wired up
// as a program wires it (with the drawing code linked in), and the limits
// record a caller of the library has, the defaults, set explicitly before
// the first input. LMR_NO_LIMITS in the environment is overridden, so a fuzz run never
// lifts the bounds that a bad file must meet. A target that needs set-up of
// its own (the codec library's folder) defines LmrFuzzTargetInit.
#include <pthread.h>

#include <csignal>

#include "front/ieinit.h"
#include "record/ielimits.h"
#include "platform/drawmod/drawmodule.h"

extern "C" __attribute__((weak)) void LmrFuzzTargetInit() {}

namespace {

// A decoder that runs a library in a forked child (HD Photo) relies on the
// child dying by its signal and the parent turning that into a failed load.
// A forked child inherits libFuzzer's crash handlers, which would report the
// child's crash as a find of this process: the child gets the defaults back,
// as it has them in the program.
void DefaultCrashHandlersInChild() {
  for (int Signal : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE}) std::signal(Signal, SIG_DFL);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IEInitialiseImageLibrary();
  IEUseLinkedDrawModule();
  IELimits() = TIELimits();
  pthread_atfork(nullptr, nullptr, DefaultCrashHandlersInChild);
  LmrFuzzTargetInit();
  return 0;
}
