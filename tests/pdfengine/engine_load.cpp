/*
 * Loads the engine library once per process, fills the pointer table by name and keeps the
 * loader's error text, which E() adds to a test failure at each call after a failed load.
 */
#include "engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace pdfengine_test {

std::string EnginePath() {
  const char* dir = std::getenv("LMR_PROGRAM_DIR");
  return std::string(dir && *dir ? dir : LMR_TEST_PROGRAM_DIR) + "/libdudav64.so";
}

namespace {
std::string gLoadError;
}

const Engine* TheEngine() {
  static Engine e;
  static std::once_flag once;
  std::call_once(once, [] {
    e.handle = dlopen(EnginePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!e.handle) {
      // Reading dlerror clears it, so the text is saved for later E() calls.
      const char* Why = dlerror();
      gLoadError = Why ? Why : "";
      return;
    }
#define PDFENGINE_TEST_LOAD(n) e.n = reinterpret_cast<decltype(&::n)>(dlsym(e.handle, #n));
    PDFENGINE_TEST_NAMES(PDFENGINE_TEST_LOAD)
#undef PDFENGINE_TEST_LOAD
    if (e.FPDF_InitLibrary) e.FPDF_InitLibrary();
  });
  return e.handle ? &e : nullptr;
}

const Engine* E() {
  const Engine* e = TheEngine();
  if (!e) ADD_FAILURE() << "cannot load " << EnginePath() << ": " << gLoadError;
  return e;
}

}  // namespace pdfengine_test
