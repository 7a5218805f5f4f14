// A stand-in engine for the loader tests: every name of the import table,
// each answering its type's zero. Which names a build exports is decided by
// its linker script.
#include "codecs/pdf/pdfiumapi.h"

namespace {
template <typename T>
struct TZero {
  static T Get() { return T{}; }
};
template <>
struct TZero<void> {
  static void Get() {}
};
}  // namespace

extern "C" {
#define LMR_FAKE_ENTRY(Name, Ret, Args) \
  __attribute__((visibility("default"))) Ret Name Args { return TZero<Ret>::Get(); }
LMR_PDFIUM_IMPORTS(LMR_FAKE_ENTRY)
#undef LMR_FAKE_ENTRY
}
