// The codec library loader and the stream provider the library reads and
// writes through.
//
// The codec library librudiz64.so lives in the program folder. It is loaded
// on first request (CheckIELibAvailable, GetIELib), checked for version
// "6.0.0.0" (the file's version note and the version the library itself
// reports), and hands out its factory TIELib, from which the codecs make
// their library objects (platform/codeclib/ielibintf.h). Every step of
// loading is logged in the global settings' loading log. A library that is
// missing, cannot be loaded, lacks the factory export or has another version
// is not available; nothing is raised here, the codecs raise their own
// exception (IERaiseLibMissing) when they need it.
//
// Loading and unloading hold the loader lock, so threads that ask at the
// same time load the library once; the factory reference handed out keeps
// the library's objects alive on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "record/ieengines.h"
#include "platform/codeclib/ielibintf.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/sysutils.h"  // IEProgramFolder

class TStream;

// The class library's safe-call error: a library call answered a negative
// status. Message is the text the failing object gave, else the status's
// generic text.
class EOleException : public Exception {
public:
  EOleException(std::string Msg, HRESULT Code) : Exception(std::move(Msg)), ErrorCode(Code) {}
  HRESULT ErrorCode;
};

// Raises EOleException when Result is negative, with the error text of Obj
// (the object whose method answered) when it gives one.
void IECheck(HRESULT Result, TIELibObject* Obj);
inline void IECheck(HRESULT Result, const TIEComPtr<TIELibObject>& Obj) { IECheck(Result, Obj.Get()); }
template <class T>
inline void IECheck(HRESULT Result, const TIEComPtr<T>& Obj) {
  IECheck(Result, static_cast<TIELibObject*>(Obj.Get()));
}

// ---- the loader ----

// The library's file name, looked for in the program folder first.
constexpr const char* IELibFileName = "librudiz64.so";

// Whether the codec library is loaded, made its factory and reports version
// "6.0.0.0" (file and library). Loads it when it is not loaded yet:
// FromExeFolder true looks in the program folder only; false searches the
// program folder and then the system's library path. A refused version is
// logged. Success marks iepiIELib active.
bool CheckIELibAvailable(bool FromExeFolder);
// The factory (loading the library first when needed), or null when the
// library cannot be loaded.
TIEComPtr<TIELib> GetIELib();
// Releases the factory and frees the library.
void IELibUnload();
// Why the last attempt to load the library gave none that can be used, for
// the texts that report it missing: the loader's words with the file
// looked for ("/prog/librudiz64.so: cannot open shared object file: ..."),
// the folders searched, or the version found. "" while a usable one is
// loaded.
std::string IELibLoadProblem();
// The file version of the loaded library ("" when none is loaded).
std::string IELibFileVersion();
// Appends Line (and CR LF) to the loading log, as long as the log holds at
// most 2000 characters.
void IEAddToDLLLoadingLog(const std::string& Line);

// The codecs' message for a missing or outdated library, naming the
// expected version, then what IELibLoadProblem tells.
std::string IELibMissingMessage();
// Raises E (EIEJpegException, EIEPNGException, ...) with that message.
template <class E>
[[noreturn]] void IERaiseLibMissing() {
  throw E(IELibMissingMessage());
}

// ---- stream provider ----

// The library's view of one of the program's streams. Reference counted
// (made with new, freed by its last Release); the stream is not owned and
// must outlive the provider. Read and write errors come back as short
// counts; a failing size, position or seek as IE_E_UNEXPECTED; no
// exception crosses into the library.
class TIEVCLStreamProvider final : public TIELibStreamProvider {
public:
  explicit TIEVCLStreamProvider(TStream& Stream) : m_stream(&Stream) {}

  HRESULT QueryInterface(const TIEGUID& IID, void** Obj) override;
  uint32_t AddRef() override { return fRefCount.fetch_add(1) + 1; }
  uint32_t Release() override;
  HRESULT size(int64_t* Size) override;
  HRESULT seek(int64_t Offset, int32_t Origin) override;
  HRESULT tell(int64_t* Position) override;
  HRESULT silent_read(void* Buffer, int64_t Count, int64_t* Read) override;
  HRESULT silent_write(const void* Buffer, int64_t Count, int64_t* Written) override;
  HRESULT silent_getc(int32_t* Value) override;
  HRESULT eof(int32_t* Eof) override;

private:
  ~TIEVCLStreamProvider() = default;
  TStream* m_stream;
  std::atomic<uint32_t> fRefCount{0};
};

// A library stream over Stream (factory slot 14 with a new provider).
TIEComPtr<TIELibStream> IECreateLibStream(TIELib& Lib, TStream& Stream);
