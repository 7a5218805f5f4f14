// System libraries opened on first use. A library that only some files need
// (a codec of one format) costs every start of every program that links it
// its loading, relocations and initialisers; opened here, it costs only the
// loads that need it. The caller keeps one pointer per function, named as
// the function, so the calls read as the library's own:
//
//   #define MY_FUNCTIONS(X) X(lib_open) X(lib_close)
//   MY_FUNCTIONS(IE_SYSTEM_POINTER)
//   TIESystemLibrary gLib("libfoo.so.1");
//   bool Loaded() { return gLib.Open({MY_FUNCTIONS(IE_SYSTEM_SLOT)}); }
//
// The pointers are set together, by the first Open, or not at all.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>

struct TIESystemFunction {
  const char* Name;
  void** Slot;
};

class TIESystemLibrary {
public:
  explicit TIESystemLibrary(const char* File) : fFile(File) {}
  TIESystemLibrary(const TIESystemLibrary&) = delete;
  TIESystemLibrary& operator=(const TIESystemLibrary&) = delete;

  // Opens the library on the first call (once, whichever thread comes first)
  // and fills every slot; true when the library and all the functions are
  // there. Later calls give the first answer. The library stays loaded until
  // the process ends.
  bool Open(std::initializer_list<TIESystemFunction> Functions);
  // Why Open failed, naming the library ("libfoo.so.1 cannot be loaded: …").
  const std::string& Why() const { return fWhy; }

private:
  const char* fFile;
  std::once_flag fOnce;
  bool fLoaded = false;
  std::string fWhy;
};

#define IE_SYSTEM_POINTER(Name) decltype(&::Name) Name = nullptr;
#define IE_SYSTEM_SLOT(Name) TIESystemFunction{#Name, reinterpret_cast<void**>(&Name)},
