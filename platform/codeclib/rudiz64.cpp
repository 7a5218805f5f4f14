// The codec library librudiz64.so: its factory, its information object,
// its version note and the export the program looks up.
//
// The build can make variants of the library for the loader's tests:
// RUDIZ64_FILE_VERSION_{MAJOR,MINOR,RELEASE,BUILD} set the file version of
// the ELF note, RUDIZ64_REPORTED_VERSION the text the information object
// reports, and RUDIZ64_NO_EXPORT leaves the factory export out.
#include <dlfcn.h>

#include <iterator>
#include <mutex>
#include <string>

#include "platform/codeclib/rudiz64jpeg.h"
#include "platform/codeclib/rudiz64png.h"
#include "platform/codeclib/rudiz64modules.h"

#ifndef RUDIZ64_FILE_VERSION_MAJOR
// The four numbers default together, and only MAJOR is tested: a build that sets MAJOR must set
// the other three too, and one that sets only another of them meets a redefinition here. Each ends
// up as one 32-bit word of the note below, which makes its 16 bytes of content.
#define RUDIZ64_FILE_VERSION_MAJOR 6
#define RUDIZ64_FILE_VERSION_MINOR 0
#define RUDIZ64_FILE_VERSION_RELEASE 0
#define RUDIZ64_FILE_VERSION_BUILD 0
#endif
#ifndef RUDIZ64_REPORTED_VERSION
// Independent of the numbers above: a variant can report one version through GetVersion and carry
// another in its note.
#define RUDIZ64_REPORTED_VERSION "6.0.0.0"
#endif

// Two steps, because # takes its argument unexpanded. RUDIZ64_STR(RUDIZ64_FILE_VERSION_MAJOR)
// first becomes RUDIZ64_STR2(6) and then "6"; with one step the assembler would be given the
// macro's name instead of its value.
#define RUDIZ64_STR2(x) #x
#define RUDIZ64_STR(x) RUDIZ64_STR2(x)

// The file version as an ELF note ("RUDIZ64", type 1, four 32-bit numbers),
// readable from the loaded module without calling into it, as a version
// resource is on other systems.
__asm__(".pushsection .note.rudiz64.version,\"a\",@note\n"
        ".balign 4\n"
        ".long 8\n"
        ".long 16\n"
        ".long 1\n"
        ".asciz \"RUDIZ64\"\n"
        ".balign 4\n"
        ".long " RUDIZ64_STR(RUDIZ64_FILE_VERSION_MAJOR) "\n"
        ".long " RUDIZ64_STR(RUDIZ64_FILE_VERSION_MINOR) "\n"
        ".long " RUDIZ64_STR(RUDIZ64_FILE_VERSION_RELEASE) "\n"
        ".long " RUDIZ64_STR(RUDIZ64_FILE_VERSION_BUILD) "\n"
        ".popsection\n");

namespace rudiz {

// These two must stay outside the unnamed namespace below: declared inside it they would be other
// functions, local to this source, and would not link to the definitions elsewhere.
HRESULT MakeJpegTransform(int32_t Transform, int32_t Trim, int32_t ForceGrayscale, uint32_t XOffset,
                          uint32_t YOffset, uint32_t NewWidth, uint32_t NewHeight, TIELibJPEGTransform** Out);
HRESULT MakeJpegCoefUtil(TIELibJPEGCoefUtil** Out);

namespace {

// The modules of the library in files of their own next to it
// (rudiz64modules.h), each loaded on the first call that needs it (once,
// whichever thread comes first) and kept until the process ends.
// In the order of IELibModuleFileNames.
enum TModuleId { kModuleIjg12, kModuleRaw, kModuleJ2K, kModuleCount };
// Catches a file name added without its TModuleId or the reverse, but not a changed order, which
// would pair a module with the wrong file.
static_assert(std::size(IELibModuleFileNames) == kModuleCount);

// What the loader needs to know of one module. Export names a function without arguments that
// returns the module's table of entries (see Entries).
struct TModuleFile {
  const char* File;
  const char* Export;
  const char* What;  // for the failure
};

// Indexed by TModuleId, so the rows keep the order of the enum. A row left out at the end would
// still compile and leave null names there.
constexpr TModuleFile kModuleFiles[kModuleCount] = {
    {IELibModuleFileNames[kModuleIjg12], "rudiz64_jpeg12_entries", "the 12-bit JPEG decoder"},
    {IELibModuleFileNames[kModuleRaw], "rudiz64_raw_entries", "the camera RAW codec"},
    {IELibModuleFileNames[kModuleJ2K], "rudiz64_j2k_entries", "the JPEG 2000 codec"},
};

// State of one module. Entry and Error are written only inside the call_once on Once and are
// read-only afterwards, so readers need no lock once Module has returned.
struct TModule {
  std::once_flag Once;
  void* Entry = nullptr;  // the export, or null and the reason in Error
  std::string Error;
};

// Finds or loads module Id. It does not report failure itself: the caller looks at Entry, and at
// Error when Entry is null. The reference stays good, as the array is static.
TModule& Module(TModuleId Id) {
  static TModule Modules[kModuleCount];
  TModule& M = Modules[Id];
  // A failed load also counts as done, so the file is not tried again and later calls get the same
  // Error. Only an exception, such as running out of memory for a string, leaves the flag unset
  // for another try.
  std::call_once(M.Once, [&M, &F = kModuleFiles[Id]] {
    Dl_info Self{};
    std::string Path = F.File;
    // Asks which loaded file contains this very function, which is the library itself, wherever
    // the program loaded it from.
    if (dladdr(reinterpret_cast<void*>(&Module), &Self) != 0 && Self.dli_fname != nullptr) {
      std::string Me = Self.dli_fname;
      const size_t Slash = Me.rfind('/');
      // With the library at /opt/app/librudiz64.so the last slash is at 8, so Path becomes
      // /opt/app/ plus the module's file name. Without a slash the bare name remains and dlopen
      // uses its normal search.
      if (Slash != std::string::npos) Path = Me.substr(0, Slash + 1) + F.File;
    }
    // RTLD_NOW makes an unresolved symbol fail here, where the reason can be kept, and not in the
    // middle of a later call. RTLD_LOCAL keeps the module's symbols from serving libraries loaded
    // afterwards. The handle is not closed, since Entry points into the module.
    void* H = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (H != nullptr) M.Entry = dlsym(H, F.Export);
    // Covers both failures, a file that does not load and a file without the export; dlerror
    // describes whichever came last.
    if (M.Entry == nullptr) {
      // The loader's words, which name the file unless a library it needs
      // is what is missing.
      const char* Why = dlerror();
      // dlerror may answer null, which a std::string must not be built from.
      std::string Words = Why != nullptr ? Why : "no reason given";
      if (Words.find(Path) == std::string::npos) Words = Path + ": " + Words;
      M.Error = std::string(F.What) + " cannot be loaded: " + Words;
    }
  });
  return M;
}

// The Unused methods keep their places in the virtual table, so GetVersion stays in the slot the
// program calls. They answer without recording an error text.
class TLibInfo final : public TLibObject<TIELibInfo> {
public:
  HRESULT Unused6() override { return IE_E_NOTIMPL; }
  HRESULT Unused7() override { return IE_E_NOTIMPL; }
  HRESULT Unused8() override { return IE_E_NOTIMPL; }
  HRESULT Unused9() override { return IE_E_NOTIMPL; }
  HRESULT Unused10() override { return IE_E_NOTIMPL; }
  HRESULT Unused11() override { return IE_E_NOTIMPL; }
  // Hands out a string literal: the caller does not free it, and it is valid as long as the
  // library stays loaded.
  HRESULT GetVersion(const char** Version) override {
    if (Version == nullptr) return IE_E_POINTER;
    *Version = RUDIZ64_REPORTED_VERSION;
    return IE_S_OK;
  }
};

// Every Create* clears *Out first, so a failed call leaves no stale pointer.
template <class I>
HRESULT Cleared(I** Out) {
  if (Out == nullptr) return IE_E_POINTER;
  *Out = nullptr;
  return IE_S_OK;
}

// The program's way to every other object. When a Create method fails there is no new object to
// ask, so reasons kept with Fail are read from the factory through GetErrorText. A later success
// does not clear them; ClearError or the next Fail does.
class TLibFactory final : public TLibObject<TIELib> {
public:
  HRESULT Unused6() override { return IE_E_NOTIMPL; }
  HRESULT CreateInfo(int32_t Kind, TIELibInfo** Info) override {
    // A null Info ends the call here without an error text, the pattern of the Create methods
    // below.
    if (Cleared(Info) < 0) return IE_E_POINTER;
    if (Kind != 1) return Fail(IE_E_INVALIDARG, "unknown kind of information");
    return MakeObject<TLibInfo>(Info);
  }
  HRESULT Unused8() override { return IE_E_NOTIMPL; }
  HRESULT Unused9() override { return IE_E_NOTIMPL; }
  HRESULT Unused10() override { return IE_E_NOTIMPL; }
  HRESULT Unused11() override { return IE_E_NOTIMPL; }
  HRESULT CreateRawArgs(TIELibRawArgs** Args) override {
    if (Cleared(Args) < 0) return IE_E_POINTER;
    const TRawEntries* E = Entries<TRawEntries>(kModuleRaw);
    // A null table means Entries has already kept the reason, so the bare code is enough. A
    // failure of MakeRawArgs itself is passed on without a text on the factory.
    return E != nullptr ? E->MakeRawArgs(Args) : IE_E_FAIL;
  }
  HRESULT Unused13() override { return IE_E_NOTIMPL; }
  HRESULT CreateStream(TIELibStreamProvider* Provider, TIELibStream** Stream) override {
    if (Cleared(Stream) < 0) return IE_E_POINTER;
    if (Provider == nullptr) return Fail(IE_E_POINTER, "no stream provider");
    return MakeObject<TStreamImpl>(Stream, Provider);
  }
  HRESULT CreateJPEGErrorManager(TIELibJPEGErrorManager** Manager) override {
    if (Cleared(Manager) < 0) return IE_E_POINTER;
    // libjpeg has to be open before an object that uses it is made; JpegLib has kept the reason
    // when it is not.
    if (!JpegLib()) return IE_E_FAIL;
    return MakeObject<TJpegErrorManager>(Manager);
  }
  HRESULT CreateJPEGDecompressor(TIELibJPEGDecompressor** Decompressor) override {
    if (Cleared(Decompressor) < 0) return IE_E_POINTER;
    if (!JpegLib()) return IE_E_FAIL;
    return MakeObject<TJpegDecompressor>(Decompressor);
  }
  HRESULT CreateJPEGCompressor(TIELibJPEGCompressor** Compressor) override {
    if (Cleared(Compressor) < 0) return IE_E_POINTER;
    if (!JpegLib()) return IE_E_FAIL;
    return MakeObject<TJpegCompressor>(Compressor);
  }
  HRESULT CreateJPEGTransform(int32_t Transform, int32_t Trim, int32_t ForceGrayscale, uint32_t XOffset,
                              uint32_t YOffset, uint32_t NewWidth, uint32_t NewHeight,
                              TIELibJPEGTransform** Options) override {
    if (Cleared(Options) < 0) return IE_E_POINTER;
    if (!JpegLib()) return IE_E_FAIL;
    return MakeJpegTransform(Transform, Trim, ForceGrayscale, XOffset, YOffset, NewWidth, NewHeight, Options);
  }
  HRESULT CreateJPEGCoefUtil(TIELibJPEGCoefUtil** Util) override {
    if (Cleared(Util) < 0) return IE_E_POINTER;
    if (!JpegLib()) return IE_E_FAIL;
    return MakeJpegCoefUtil(Util);
  }
  HRESULT CreatePNGDecompressor(void* ErrorPtr, TIEPNGMessageProc ErrorFn, TIEPNGMessageProc WarningFn,
                                TIELibPNGDecompressor** Decompressor) override {
    if (Cleared(Decompressor) < 0) return IE_E_POINTER;
    return MakePngDecompressor(ErrorPtr, ErrorFn, WarningFn, Decompressor);
  }
  HRESULT GetPNGIOPtr(void* Handle, void** IOPtr) override {
    if (Cleared(IOPtr) < 0) return IE_E_POINTER;
    *IOPtr = PngIOPtrOf(Handle);
    return IE_S_OK;
  }
  HRESULT GetPNGErrorPtr(void* Handle, void** ErrorPtr) override {
    if (Cleared(ErrorPtr) < 0) return IE_E_POINTER;
    *ErrorPtr = PngErrorPtrOf(Handle);
    return IE_S_OK;
  }
  // The comparison's answer goes to Result alone: the method returns IE_S_OK for bytes that do not
  // match as well.
  HRESULT PNGSigCmp(const void* Bytes, int32_t Start, int32_t Count, int32_t* Result) override {
    if (Result == nullptr) return IE_E_POINTER;
    *Result = PngSigCmp(Bytes, Start, Count);
    return IE_S_OK;
  }
  HRESULT CreatePNGTextList(int32_t Count, TIELibPNGTextList** List) override {
    if (Cleared(List) < 0) return IE_E_POINTER;
    return MakePngTextList(Count, List);
  }
  HRESULT CreatePNGCompressor(void* ErrorPtr, TIEPNGMessageProc ErrorFn, TIEPNGMessageProc WarningFn,
                              TIELibPNGCompressor** Compressor) override {
    if (Cleared(Compressor) < 0) return IE_E_POINTER;
    return MakePngCompressor(ErrorPtr, ErrorFn, WarningFn, Compressor);
  }
  HRESULT J2KNativeStart() override { return Fail(IE_E_NOTIMPL, "no native JPEG 2000 mode"); }
  HRESULT J2KNativeEnd() override { return Fail(IE_E_NOTIMPL, "no native JPEG 2000 mode"); }
  // These four slots ignore their arguments, clear R and answer IE_E_NOTIMPL; JPEG 2000 work goes
  // through CreateJ2KDecoder, CreateJ2KEncoder and CreateJ2KImage.
  HRESULT J2KCall28(void*, void*, void** R) override { return MissingRaw(R); }
  HRESULT J2KCall29(void*, void*, void** R) override { return MissingRaw(R); }
  HRESULT J2KCall30(void*, void*, void** R) override { return MissingRaw(R); }
  HRESULT J2KCall31(void*, void*, void** R) override { return MissingRaw(R); }
  HRESULT RunLegacyRaw(TIELibStream* Stream, TIELibRawArgs* Args, TIERawLegacyProgressProc Progress, void* Context,
                       TIELibRawResult** Result) override {
    if (Cleared(Result) < 0) return IE_E_POINTER;
    const TRawEntries* E = Entries<TRawEntries>(kModuleRaw);
    if (E == nullptr) return IE_E_FAIL;
    std::string Why;
    // The module has no access to this factory's error text, so it returns its reason in Why and
    // the factory records it. Passing a std::string across requires module and library to be built
    // with the same C++ library.
    const HRESULT R = E->RunLegacyRaw(Stream, Args, Progress, Context, Result, Why);
    // R is returned unchanged either way. The substitute words make sure a failure without a
    // reason still leaves a text.
    return IESucceeded(R) ? R : Fail(R, Why.empty() ? "the legacy engine failed" : Why.c_str());
  }
  HRESULT CreateRawProcessor(TIELibRawProcessor** P) override {
    if (Cleared(P) < 0) return IE_E_POINTER;
    const TRawEntries* E = Entries<TRawEntries>(kModuleRaw);
    return E != nullptr ? E->MakeRawProcessor(P) : IE_E_FAIL;
  }
  HRESULT CreateJ2KDecoder(TIELibJP2KDecoder** D) override {
    if (Cleared(D) < 0) return IE_E_POINTER;
    const TJ2KEntries* E = Entries<TJ2KEntries>(kModuleJ2K);
    return E != nullptr ? E->MakeJ2KDecoder(D) : IE_E_FAIL;
  }
  HRESULT CreateJ2KEncoder(TIELibJP2KEncoder** E) override {
    if (Cleared(E) < 0) return IE_E_POINTER;
    const TJ2KEntries* J = Entries<TJ2KEntries>(kModuleJ2K);
    return J != nullptr ? J->MakeJ2KEncoder(E) : IE_E_FAIL;
  }
  HRESULT CreateJ2KImage(int32_t Width, int32_t Height, int32_t ColorCode, int32_t Bits, int32_t Alpha,
                         int32_t SubSampleH, int32_t SubSampleV, int32_t TileWidth, int32_t TileHeight,
                         TIELibJP2KImage** Image) override {
    if (Cleared(Image) < 0) return IE_E_POINTER;
    const TJ2KEntries* E = Entries<TJ2KEntries>(kModuleJ2K);
    if (E == nullptr) return IE_E_FAIL;
    std::string Why;
    const HRESULT R = E->MakeJ2KImage(Width, Height, ColorCode, Bits, Alpha, SubSampleH, SubSampleV, TileWidth,
                                      TileHeight, Image, Why);
    // As in RunLegacyRaw: the module's reason becomes the factory's, with general words when it
    // gave none.
    return IESucceeded(R) ? R : Fail(R, Why.empty() ? "the image cannot be made" : Why.c_str());
  }
  // Answers the same interface type as CreateJPEGErrorManager, but the object comes from the
  // 12-bit module, so JpegLib is not asked here.
  HRESULT CreateJPEG12ErrorManager(TIELibJPEGErrorManager** Manager) override {
    if (Cleared(Manager) < 0) return IE_E_POINTER;
    const TJpeg12Entries* E = Entries<TJpeg12Entries>(kModuleIjg12);
    return E != nullptr ? E->MakeErrorManager(Manager) : IE_E_FAIL;
  }
  HRESULT CreateJPEG12Decompressor(TIELibJPEGDecompressor** Decompressor) override {
    if (Cleared(Decompressor) < 0) return IE_E_POINTER;
    const TJpeg12Entries* E = Entries<TJpeg12Entries>(kModuleIjg12);
    return E != nullptr ? E->MakeDecompressor(Decompressor) : IE_E_FAIL;
  }

private:
  // libjpeg opened (JpegLibOpen); false, with the reason kept as this
  // object's failure, when it cannot be.
  bool JpegLib() {
    std::string Why;
    if (JpegLibOpen(Why)) return true;
    Fail(IE_E_FAIL, Why.c_str());
    return false;
  }
  // The export of a module as F; null, with the reason kept as this object's
  // failure, when the module cannot be loaded.
  template <class F>
  F Export(TModuleId Id) {
    // The first call for a module does the loading and may take time; later ones only read the
    // stored outcome.
    const TModule& M = Module(Id);
    if (M.Entry == nullptr) {
      Fail(IE_E_FAIL, M.Error.c_str());
      return nullptr;
    }
    // Nothing checks that F is the real type of the export; the caller must name the right one for
    // Id.
    return reinterpret_cast<F>(M.Entry);
  }
  // The table of entries of a module, as Export.
  template <class T>
  const T* Entries(TModuleId Id) {
    // T must be the table type belonging to Id, as TRawEntries with kModuleRaw; the compiler
    // cannot notice a wrong pair. The export is called anew each time and its table is not stored
    // here.
    const auto Get = Export<const T* (*)()>(Id);
    return Get != nullptr ? Get() : nullptr;
  }
  HRESULT MissingRaw(void** Out) {
    // Unlike in the Create methods, a null Out is accepted and the answer stays IE_E_NOTIMPL.
    if (Out != nullptr) *Out = nullptr;
    return Fail(IE_E_NOTIMPL, "this build of the library has no JPEG 2000 codec");
  }
};

}  // namespace
}  // namespace rudiz

#ifndef RUDIZ64_NO_EXPORT
// extern "C" keeps the name unmangled and the visibility attribute keeps it exported even when the
// build hides symbols by default; the program's lookup by name needs both.
extern "C" __attribute__((visibility("default"))) HRESULT iev_IELib_create(TIELib** Lib) {
  if (Lib == nullptr) return IE_E_POINTER;
  *Lib = nullptr;
  // The factory starts with a count of 0 and is handed out with 1, which the caller gives back
  // with Release.
  return rudiz::MakeObject<rudiz::TLibFactory>(Lib);
}
#endif
