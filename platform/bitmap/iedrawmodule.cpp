// Finding and opening the drawing module.
#include "iedrawmodule.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/rtl/sysutils.h"

namespace {

// Lock guards the other three fields. Module null with Tried set means that opening failed and
// Problem says why.
struct TDrawModuleState {
  std::mutex Lock;
  const TIEDrawModule* Module = nullptr;
  bool Tried = false;
  std::string Problem;
};

TDrawModuleState& State() {
  static TDrawModuleState S;
  return S;
}

// Opens the module file once; the handle is never closed, as the GUI
// libraries it brings keep state for the whole process.
void OpenModule(TDrawModuleState& S) {
  const std::string Path = IEProgramFolder() + kIEDrawModuleFile;
  // RTLD_NOW resolves undefined symbols here, so a missing one fails the opening instead of a
  // later drawing call.
  void* H = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (H == nullptr) {
    const char* Why = dlerror();
    S.Problem = "the drawing module " + Path + " cannot be opened: " + (Why != nullptr ? Why : "unknown error");
    return;
  }
  using TEntry = const TIEDrawModule* (*)();
  const auto Entry = reinterpret_cast<TEntry>(dlsym(H, kIEDrawModuleExport));
  const TIEDrawModule* M = Entry != nullptr ? Entry() : nullptr;
  if (M == nullptr || M->Version != kIEDrawModuleVersion) {
    // The message reads M, which may lie in the module's own memory, so it is built before
    // dlclose.
    S.Problem = "the drawing module " + Path + " is of another version (" +
                (M == nullptr ? std::string("no table") : std::to_string(M->Version)) + ", expected " +
                std::to_string(kIEDrawModuleVersion) + ")";
    dlclose(H);
    return;
  }
  S.Module = M;
}

}  // namespace

const TIEDrawModule* IEDrawModule(std::string* Problem) {
  TDrawModuleState& S = State();
  std::lock_guard<std::mutex> G(S.Lock);
  if (!S.Tried) {
    // Set before the attempt, so a failure is not tried again and later calls answer the same
    // Problem.
    S.Tried = true;
    OpenModule(S);
  }
  if (S.Module == nullptr && Problem != nullptr) *Problem = S.Problem;
  return S.Module;
}

void IESetDrawModule(const TIEDrawModule* Module) {
  TDrawModuleState& S = State();
  std::lock_guard<std::mutex> G(S.Lock);
  S.Module = Module;
  // With null, Tried goes back to false and the next IEDrawModule opens the file again.
  S.Tried = Module != nullptr;
  S.Problem.clear();
}
