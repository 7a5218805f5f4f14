/*
 * Opens the system's libdeflate on demand and fills one shared table of its function pointers,
 * which callers get only when opening succeeds.
 */
#include "codecs/tiff/tiffdeflate.h"

#include "platform/rtl/rtlsyslib.h"

namespace {
TTiffDeflate gFunctions;
TIESystemLibrary gLibrary("libdeflate.so.0");
}  // namespace

const TTiffDeflate* TiffDeflate() {
#define LMR_DEFLATE_SLOT(Name) TIESystemFunction{#Name, reinterpret_cast<void**>(&gFunctions.Name)},
  return gLibrary.Open({LMR_DEFLATE_FUNCTIONS(LMR_DEFLATE_SLOT)}) ? &gFunctions : nullptr;
#undef LMR_DEFLATE_SLOT
}

const char* TiffDeflateWhy() { return gLibrary.Why().c_str(); }
