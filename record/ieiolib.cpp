// The codec library loader, the activation of the optional libraries, the
// engine choice and the stream provider.
#include "record/ieiolib.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "record/iecodecs.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlstreams.h"
#include "platform/rtl/sysutils.h"

// ---------------------------------------------------------------------------
// Status check

namespace {

// Fallback wording for a failed call when the object offers no text of its own. A code outside the
// list gives the last text, so the result is never null.
const char* GenericText(HRESULT Result) {
  switch (Result) {
    case IE_E_NOTIMPL: return "Not implemented";
    case IE_E_NOINTERFACE: return "No such interface supported";
    case IE_E_POINTER: return "Invalid pointer";
    case IE_E_UNEXPECTED: return "Catastrophic failure";
    case IE_E_OUTOFMEMORY: return "Not enough memory resources are available to complete this operation";
    case IE_E_INVALIDARG: return "The parameter is incorrect";
    default: return "Unspecified error";
  }
}

}  // namespace

// Only negative codes count as failures; zero and positive results pass. The object's own text
// wins, but only when GetErrorText succeeds with a non-empty string. In both cases the exception
// keeps the original code.
void IECheck(HRESULT Result, TIELibObject* Obj) {
  if (Result >= 0) return;
  const char* Text = nullptr;
  if (Obj != nullptr && Obj->GetErrorText(&Text) >= 0 && Text != nullptr && *Text != 0)
    throw EOleException(Text, Result);
  throw EOleException(GenericText(Result), Result);
}

std::string IELibMissingMessage() {
  // Takes the loader lock, which is not recursive, so this message must not be built by code that
  // already holds it.
  const std::string Problem = IELibLoadProblem();
  return IEFormat("A required library file (%s) was not found or is outdated (Version expected: %s)", IELibFileName,
                  IELibVersion) +
         (Problem.empty() ? "" : ": " + Problem);
}

// ---------------------------------------------------------------------------
// Loading log

void IEAddToDLLLoadingLog(const std::string& Line) { IEGetGlobalSettings().AddToDLLLoadingLog(Line); }

std::string TIEDerorIrGlobalSettings::DLLLoadingLog() const {
  std::lock_guard<std::mutex> G(fLogLock);
  return fDLLLoadingLog;
}

void TIEDerorIrGlobalSettings::AddToDLLLoadingLog(const std::string& Line) {
  std::lock_guard<std::mutex> G(fLogLock);
  // The length is tested before appending, so the last accepted line may pass the limit: at 1990
  // characters a line of 50 still goes in, and later ones are dropped until the log is cleared.
  if (fDLLLoadingLog.size() <= 2000) fDLLLoadingLog += Line + "\r\n";
}

void TIEDerorIrGlobalSettings::ClearDLLLoadingLog() {
  std::lock_guard<std::mutex> G(fLogLock);
  fDLLLoadingLog.clear();
}

// ---------------------------------------------------------------------------
// The loader

namespace {

// The names the loader tries, in order. The add-on libraries that offer the
// same factory elsewhere are not part of this program.
const char* const IELibNames[] = {IELibFileName};

// Handle and Lib belong together: TryLoad sets both or, through UnloadLocked, leaves both empty.
// Lock guards all fields, and the helpers that take this state as a parameter expect the caller to
// hold it.
struct TIELibLoaderState {
  std::mutex Lock;  // the loader lock
  void* Handle = nullptr;
  TIEComPtr<TIELib> Lib;
  std::string FileVersion;
  std::string Path;     // of the loaded library
  std::string Problem;  // why the last attempt gave no usable library
  // At the process's end the library object is released but the library
  // stays mapped: the system's loader runs its destructors on exit all the
  // same, and unmapping it first only delays the end (IELibUnload unloads).
  ~TIELibLoaderState() { Lib.Reset(); }
};

// A function-local static is built on the first call, even when threads race for it.
TIELibLoaderState& Loader() {
  static TIELibLoaderState State;
  return State;
}

// The file version from the module's ELF note ("RUDIZ64", type 1: four
// 32-bit numbers), read from the loaded image as a version resource would
// be; "" when the module carries none.
struct TNoteSearch {
  ElfW(Addr) Base;
  std::string Version;
};

// Walks the note records: a header of three 32-bit numbers, then name and descriptor, each padded
// to a multiple of 4. A name of 5 bytes takes (5 + 3) & ~3 = 8 bytes.
std::string NoteVersion(const uint8_t* Notes, size_t Size) {
  TIEByteReader R(Notes, Size);
  // The size stored in a note includes the name's closing zero, hence the + 1.
  const size_t NameLen = std::strlen(IELibNoteName) + 1;
  while (R.Remaining() >= 12) {
    const uint32_t NameSz = R.U32LE(), DescSz = R.U32LE(), Type = R.U32LE();
    const size_t NamePad = (size_t(NameSz) + 3) & ~size_t(3), DescPad = (size_t(DescSz) + 3) & ~size_t(3);
    const uint8_t* Name = R.Span(NamePad);
    const uint8_t* Desc = R.Span(DescPad);
    // Must come before Name and Desc are used, since a damaged size can ask for more than the
    // segment holds.
    if (R.Failed()) break;
    // The descriptor size of 16 is what keeps the four 32-bit reads below inside it.
    if (Type == IELibNoteType && NameSz == NameLen && std::memcmp(Name, IELibNoteName, NameLen) == 0 && DescSz == 16)
      return IEFormat("%u.%u.%u.%u", IEGetLE32(Desc), IEGetLE32(Desc + 4), IEGetLE32(Desc + 8), IEGetLE32(Desc + 12));
  }
  return std::string();
}

// Called by dl_iterate_phdr for each loaded module; 0 means go on, any other value stops the walk.
// The module is recognised by its load address.
int FindNote(dl_phdr_info* Info, size_t, void* Data) {
  auto* S = static_cast<TNoteSearch*>(Data);
  if (Info->dlpi_addr != S->Base) return 0;
  for (int i = 0; i < Info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& P = Info->dlpi_phdr[i];
    // A module may have several note segments, such as one with a build ID, so the search goes on
    // until one yields a version.
    if (P.p_type != PT_NOTE) continue;
    // p_vaddr is relative to the load address, so the sum is where the segment lies in memory.
    std::string V = NoteVersion(reinterpret_cast<const uint8_t*>(Info->dlpi_addr + P.p_vaddr), P.p_memsz);
    if (!V.empty()) {
      S->Version = V;
      return 1;
    }
  }
  return 0;
}

std::string ModuleFileVersion(void* Handle) {
  link_map* Map = nullptr;
  // The link map supplies the load address that FindNote compares with; without it there is
  // nothing to search for.
  if (dlinfo(Handle, RTLD_DI_LINKMAP, &Map) != 0 || Map == nullptr) return std::string();
  TNoteSearch S{Map->l_addr, std::string()};
  dl_iterate_phdr(FindNote, &S);
  return S.Version;
}

void UnloadLocked(TIELibLoaderState& L) {
  // The object's code lies in the library, so it has to be released before dlclose. Problem is
  // left alone, as it explains the last attempt.
  L.Lib.Reset();
  if (L.Handle != nullptr) dlclose(L.Handle);
  L.Handle = nullptr;
  L.FileVersion.clear();
}

// Tries one file; nothing when a library is loaded already.
void TryLoad(TIELibLoaderState& L, const std::string& Path) {
  if (L.Handle != nullptr) return;
  // RTLD_NOW makes an unresolved symbol fail here instead of at some later call; RTLD_LOCAL keeps
  // the library's symbols from serving libraries loaded afterwards.
  void* H = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  IEAddToDLLLoadingLog(Path + ": " + IEFormat("%llu", (unsigned long long)reinterpret_cast<uintptr_t>(H)));
  if (H == nullptr) {
    // dlerror clears its message when read, so it is fetched once and kept for both the log and
    // Problem.
    const char* Why = dlerror();
    if (Why != nullptr) IEAddToDLLLoadingLog(std::string("IELib Load Error: ") + Why);
    L.Problem = Why != nullptr ? Why : Path + ": cannot be loaded";
    return;
  }
  L.Handle = H;
  L.FileVersion = ModuleFileVersion(H);
  IEAddToDLLLoadingLog("IELib Version: " + L.FileVersion);
  auto Create = reinterpret_cast<TIELibCreateProc>(dlsym(H, IELibCreateExport));
  TIELib* Lib = nullptr;
  // Success needs both a non-negative result and an object; either one alone is treated as a
  // failed factory.
  if (Create != nullptr && Create(&Lib) >= 0 && Lib != nullptr) {
    *L.Lib.Put() = Lib;
    L.Path = Path;
    L.Problem.clear();
    IEAddToDLLLoadingLog("IELib Create: ok");
    return;
  }
  // Dropping the handle lets a following name, or a later call, try again.
  UnloadLocked(L);
  IEAddToDLLLoadingLog("IELib Create: FAILED");
  L.Problem = Path + ": the library's factory (" + IELibCreateExport + ") failed";
}

// FromExeFolder: the program folder only; else the program folder, then the
// system's path.
void LoadLocked(TIELibLoaderState& L, bool FromExeFolder) {
  IEAddToDLLLoadingLog("IELIB INITIALIZATION...");
  if (FromExeFolder) {
    for (const char* N : IELibNames) TryLoad(L, IEProgramFolder() + N);
  } else {
    // The system's search looks in the program's own folder first.
    for (const char* N : IELibNames) {
      const std::string Local = IEProgramFolder() + N;
      // A path with a slash makes dlopen open exactly that file, while a bare name starts the
      // system's search.
      TryLoad(L, FileExists(Local) ? Local : std::string(N));
      // The loader's own words name neither folder.
      if (L.Handle == nullptr && !FileExists(Local))
        L.Problem = std::string(N) + " is neither in " + IEProgramFolder() + " nor on the system's library path";
    }
  }
}

// The version the library itself reports; "" when it cannot say.
std::string LibraryVersion(TIELib& Lib) {
  TIEComPtr<TIELibInfo> Info;
  const char* V = nullptr;
  // The text is copied into the returned string before Info is released, so it need not outlive
  // that object.
  if (Lib.CreateInfo(1, Info.Put()) < 0 || !Info || Info->GetVersion(&V) < 0 || V == nullptr) return std::string();
  return V;
}

}  // namespace

// Pointers obtained from GetIELib should be released before this call, because dlclose may unmap
// the code they run.
void IELibUnload() {
  TIELibLoaderState& L = Loader();
  std::lock_guard<std::mutex> G(L.Lock);
  UnloadLocked(L);
}

std::string IELibLoadProblem() {
  TIELibLoaderState& L = Loader();
  std::lock_guard<std::mutex> G(L.Lock);
  // A loaded library can still have a problem: CheckIELibAvailable records a version mismatch here
  // without unloading.
  return L.Handle != nullptr && L.Lib && L.Problem.empty() ? std::string() : L.Problem;
}

std::string IELibFileVersion() {
  TIELibLoaderState& L = Loader();
  std::lock_guard<std::mutex> G(L.Lock);
  return L.FileVersion;
}

TIEComPtr<TIELib> GetIELib() {
  TIELibLoaderState& L = Loader();
  std::lock_guard<std::mutex> G(L.Lock);
  // Loads on first need and tries again on each call while nothing is loaded. The result may be
  // empty, and no version is compared here.
  if (L.Handle == nullptr || !L.Lib) LoadLocked(L, false);
  return L.Lib;
}

// FromExeFolder matters only when nothing is loaded yet; a library already loaded from elsewhere
// is judged as it is.
bool CheckIELibAvailable(bool FromExeFolder) {
  TIELibLoaderState& L = Loader();
  TIEComPtr<TIELib> Lib;
  std::string FileVersion;
  {
    // The lock covers only the load and the copies. The version query and the settings calls below
    // work on those copies without holding it.
    std::lock_guard<std::mutex> G(L.Lock);
    if (L.Handle == nullptr || !L.Lib) LoadLocked(L, FromExeFolder);
    if (L.Handle == nullptr || !L.Lib) return false;
    Lib = L.Lib;
    FileVersion = L.FileVersion;
  }
  // A file of another version is refused without asking the library.
  const bool FileOk = FileVersion == IELibVersion;
  // Obtained whatever the file version was, since the mismatch log below prints it when the two
  // differ.
  const std::string LibVersion = LibraryVersion(*Lib.Get());
  if (FileOk && LibVersion == IELibVersion) {
    IEGetGlobalSettings().AddActivePlugIns(iepiIELib);
    return true;
  }
  {
    std::lock_guard<std::mutex> G(L.Lock);
    // Names the version that failed the comparison: the library's own if the file's matched,
    // otherwise the file's.
    const std::string Found = FileOk ? LibVersion : FileVersion;
    L.Problem = L.Path + (Found.empty() ? " carries no version" : " has version " + Found);
  }
  IEAddToDLLLoadingLog("Version MISMATCH");
  IEAddToDLLLoadingLog(std::string("IELib Expected Version: ") + IELibVersion);
  IEAddToDLLLoadingLog("IELib File Version: " + FileVersion);
  if (LibVersion != FileVersion) IEAddToDLLLoadingLog("IELib DLL Version: " + LibVersion);
  return false;
}

// ---------------------------------------------------------------------------
// Plug-ins and engines

TIEPlugIns TIEDerorIrGlobalSettings::RegisterPlugIns(TIEPlugIns PlugIns, bool ExeFolder) {
  // An empty set asks for all plug-ins.
  if (PlugIns == 0) PlugIns = iepiAll;
  // Plug-ins already active are not checked again, so repeated registration is cheap.
  if ((PlugIns & iepiIELib) != 0 && (ActivePlugIns() & iepiIELib) == 0) CheckIELibAvailable(ExeFolder);
  if ((PlugIns & iepiPDFium) != 0 && (ActivePlugIns() & iepiPDFium) == 0) {
    if (IECodecs.IsPdfiumAvailable == nullptr) {
      IEAddToDLLLoadingLog("PDFIUM INITIALIZATION...");
      IEAddToDLLLoadingLog("PDF engine: not part of this program");
    } else if (IECodecs.IsPdfiumAvailable(false, ExeFolder)) {
      AddActivePlugIns(iepiPDFium);
    }
  }
  // Includes plug-ins activated by earlier calls, not just those asked for now.
  return ActivePlugIns();
}

void TIEDerorIrGlobalSettings::SetEngine(TIEEngineFormat Format, TIEImagingEngine Value) {
  fEngines[Format].Chosen.store(Value);
  // Resetting Active makes the next ActiveEngine call decide afresh. It comes second because, the
  // other way round, a call in between could resolve the old choice and store it.
  fEngines[Format].Active.store(ieenAuto);
}

void TIEDerorIrGlobalSettings::SetImagingEngines(TIEImagingEngine Value) {
  SetCameraRawEngine(Value);
  SetJPEGEngine(Value);
  SetPNGEngine(Value);
  SetJPEG2000Engine(Value);
}

namespace {

// The alternatives each format allows besides the codec library.
struct TEngineAllowed {
  // The codec library has no column because every format accepts it.
  bool Native, WIC, Legacy;
};
// Indexed by TIEEngineFormat, so the rows must keep the order of that enumeration.
constexpr TEngineAllowed EngineAllowed[ieefCount] = {
    {false, true, false},   // JPEG
    {false, true, false},   // PNG
    {false, false, false},  // JPEG 2000
    {false, true, true},    // camera RAW
};

}  // namespace

// Turns the chosen engine into a usable one and remembers it. JPEG set to ieenNative, for example,
// is not allowed, falls back to automatic, and ends as ieenDLL when the library passes its check,
// otherwise as ieenWIC. JPEG 2000 has no alternative and ends as ieenDLL either way.
TIEImagingEngine TIEDerorIrGlobalSettings::ActiveEngine(TIEEngineFormat Format, bool Recheck) {
  TEngineChoice& E = fEngines[Format];
  const TEngineAllowed& A = EngineAllowed[Format];
  uint8_t V = E.Active.load();
  // Recheck goes back to the choice instead of the remembered result, so a library that has since
  // appeared or gone is noticed.
  if (Recheck || V == ieenAuto) V = E.Chosen.load();
  if ((V == ieenNative && !A.Native) || (V == ieenWIC && !A.WIC) || (V == ieenLegacy && !A.Legacy)) V = ieenAuto;
  if (V == ieenAuto) {
    if (A.Native && (OpSys == ieosWin2000 || OpSys == ieosWinXP || OpSys == ieosWin2003))
      V = ieenNative;
    else if (CheckIELibAvailable(true))
      V = ieenDLL;
    else if (A.Native)
      V = ieenNative;
    else if (A.WIC)
      V = ieenWIC;
    else
      V = ieenDLL;
  }
  // Only Active is stored; Chosen keeps the caller's wish for a later recheck.
  E.Active.store(V);
  return TIEImagingEngine(V);
}

// ---------------------------------------------------------------------------
// Stream provider

HRESULT TIEVCLStreamProvider::QueryInterface(const TIEGUID& IID, void** Obj) {
  if (Obj == nullptr) return IE_E_POINTER;
  *Obj = nullptr;
  if (!(IID == IID_IIEUnknown || IID == IID_TIELibStreamProvider)) return IE_E_NOINTERFACE;
  *Obj = static_cast<TIELibStreamProvider*>(this);
  // The pointer handed out carries its own reference, which the caller must release.
  AddRef();
  return IE_S_OK;
}

uint32_t TIEVCLStreamProvider::Release() {
  // fetch_sub returns the count before the subtraction. The new count is kept in a local because
  // the member is gone after the delete.
  const uint32_t n = fRefCount.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return n;
}

HRESULT TIEVCLStreamProvider::size(int64_t* Size) {
  if (Size == nullptr) return IE_E_POINTER;
  // Exceptions of the stream are turned into a result code here, so they do not pass through the
  // library that makes the call.
  try {
    *Size = m_stream->Size();
    return IE_S_OK;
  } catch (...) {
    return IE_E_UNEXPECTED;
  }
}

HRESULT TIEVCLStreamProvider::seek(int64_t Offset, int32_t Origin) {
  // An unknown origin leaves the position as it is and still reports success.
  if (Origin < 0 || Origin > 2) return IE_S_OK;
  try {
    m_stream->Seek(Offset, Origin == 0 ? soBeginning : Origin == 1 ? soCurrent : soEnd);
    return IE_S_OK;
  } catch (...) {
    return IE_E_UNEXPECTED;
  }
}

HRESULT TIEVCLStreamProvider::tell(int64_t* Position) {
  if (Position == nullptr) return IE_E_POINTER;
  try {
    *Position = m_stream->Position();
    return IE_S_OK;
  } catch (...) {
    return IE_E_UNEXPECTED;
  }
}

// A failing stream is not reported through the result: the caller has to look at Read, which is 0
// after an exception or a negative count.
HRESULT TIEVCLStreamProvider::silent_read(void* Buffer, int64_t Count, int64_t* Read) {
  if (Read == nullptr) return IE_E_POINTER;
  *Read = 0;
  try {
    // The count is cut to 32 bits, so one call asks for at most 4294967295 bytes.
    const int64_t n = m_stream->Read(Buffer, int64_t(uint32_t(Count)));
    *Read = n > 0 ? n : 0;
  } catch (...) {
    *Read = 0;
  }
  return IE_S_OK;
}

// As with silent_read, only Written tells how much was done; a full or failing stream shows up as
// a smaller number or 0.
HRESULT TIEVCLStreamProvider::silent_write(const void* Buffer, int64_t Count, int64_t* Written) {
  if (Written == nullptr) return IE_E_POINTER;
  *Written = 0;
  try {
    const int64_t n = m_stream->Write(Buffer, int64_t(uint32_t(Count)));
    *Written = n > 0 ? n : 0;
  } catch (...) {
    *Written = 0;
  }
  return IE_S_OK;
}

// Gives the byte as 0 to 255, or -1 at the end or on a failure; the wider type keeps byte 255
// apart from -1.
HRESULT TIEVCLStreamProvider::silent_getc(int32_t* Value) {
  if (Value == nullptr) return IE_E_POINTER;
  *Value = -1;
  try {
    uint8_t B = 0;
    if (m_stream->Read(&B, 1) == 1) *Value = B;
  } catch (...) {
    *Value = -1;
  }
  return IE_S_OK;
}

// True is given as -1 and false as 0, so callers should test for non-zero, not for 1.
HRESULT TIEVCLStreamProvider::eof(int32_t* Eof) {
  if (Eof == nullptr) return IE_E_POINTER;
  try {
    *Eof = m_stream->Position() == m_stream->Size() ? -1 : 0;
    return IE_S_OK;
  } catch (...) {
    return IE_E_UNEXPECTED;
  }
}

TIEComPtr<TIELibStream> IECreateLibStream(TIELib& Lib, TStream& Stream) {
  TIEComPtr<TIELibStreamProvider> Provider(new TIEVCLStreamProvider(Stream));
  TIEComPtr<TIELibStream> Result;
  // Passing the library as the error source lets the exception carry its own text. On a failure
  // nothing is returned, and both local pointers let go of what they hold.
  IECheck(Lib.CreateStream(Provider.Get(), Result.Put()), &Lib);
  return Result;
}
