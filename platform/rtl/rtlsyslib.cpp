/*
 * Loads a shared library at run time and fills the caller's function pointers; call_once runs the
 * work on the first Open, and later calls return the stored result.
 */
#include "platform/rtl/rtlsyslib.h"

#include <dlfcn.h>

#include <vector>

bool TIESystemLibrary::Open(std::initializer_list<TIESystemFunction> Functions) {
  std::call_once(fOnce, [&] {
    void* Lib = dlopen(fFile, RTLD_NOW | RTLD_LOCAL);
    if (Lib == nullptr) {
      const char* Why = dlerror();
      fWhy = std::string(fFile) + " cannot be loaded: " + (Why != nullptr ? Why : "no reason given");
      return;
    }
    // Addresses gather here first, so a missing function leaves every slot untouched.
    std::vector<void*> Found;
    Found.reserve(Functions.size());
    for (const TIESystemFunction& F : Functions) {
      void* P = dlsym(Lib, F.Name);
      if (P == nullptr) {
        fWhy = std::string(fFile) + " cannot be loaded: it has no function " + F.Name;
        return;
      }
      Found.push_back(P);
    }
    size_t I = 0;
    for (const TIESystemFunction& F : Functions) *F.Slot = Found[I++];
    fLoaded = true;
  });
  return fLoaded;
}
