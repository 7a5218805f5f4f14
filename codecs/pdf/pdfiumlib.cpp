// The binding of the PDF engine: loader, import table, document, page,
// bitmap (the loading road) and the viewer's members (text, links, forms,
// page editing, attachments).
#include "codecs/pdf/pdfiumlib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fenv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "atomicfile.h"
#include "codepage.h"
#include "record/ieiolib.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "sysutils.h"

// ---------------------------------------------------------------------------
// Import table

namespace {

// Each import signature gets its own pair of throwing functions with exactly that signature, so an
// unbound import can be called like the real one and ends in an exception instead of a jump
// through a null pointer. The primary template stays undefined; only function pointer types match
// the specialisation.
template <typename F>
struct TStubs;
template <typename R, typename... A>
struct TStubs<R (*)(A...)> {
  static R NotLoaded(A...) { throw Exception("PDFium is not loaded"); }
  static R NotSupported(A...) { throw Exception("PDFium function is not supported"); }
};

}  // namespace

namespace pdfium {
// Every import variable starts at its NotLoaded stub, so a call made before any load throws. The
// same list also builds the table in MakeImports, which keeps variables and rows in step when an
// import is added.
#define LMR_PDFIUM_DEFINE(Name, Ret, Args) Ret(*Name) Args = &TStubs<Ret(*) Args>::NotLoaded;
LMR_PDFIUM_IMPORTS(LMR_PDFIUM_DEFINE)
#undef LMR_PDFIUM_DEFINE
}  // namespace pdfium

using namespace pdfium;

namespace {

// Returns whether the engine may lack Name, and reports through Stub what then takes its place.
// The five listed names get the NotSupported stub and throw when called; the other optional names
// become null, so their callers have to test the pointer first.
bool IsOptional(const char* Name, bool& Stub) {
  static const char* const kStubbed[] = {"FPDF_GetRecommendedV8Flags", "FPDF_GetArrayBufferAllocatorSharedInstance",
                                         "FPDF_BStr_Init", "FPDF_BStr_Set", "FPDF_BStr_Clear"};
  for (const char* S : kStubbed)
    if (std::strcmp(S, Name) == 0) return Stub = true;
  Stub = false;
  return std::strcmp(Name, "FPDF_InitEmbeddedLibraries") == 0 || std::strcmp(Name, "DUDA_SetLimits") == 0 ||
         std::strcmp(Name, "DUDA_TakeMessages") == 0 || std::strcmp(Name, "DUDA_TakeRenderRefusal") == 0;
}

std::vector<TPdfImport> MakeImports() {
  std::vector<TPdfImport> T;
// One row per import: the address of the variable to fill, the symbol name for dlsym, the two
// flags, and the two stubs of the matching signature. InitPdfiumLibrary and ResetPdfiumImports
// write through the untyped Variable pointer, so the row must carry stubs with the variable's own
// type.
#define LMR_PDFIUM_ROW(Name, Ret, Args)                                                                     \
  {                                                                                                         \
    bool Stub = false;                                                                                      \
    const bool Opt = IsOptional(#Name, Stub);                                                               \
    T.push_back({reinterpret_cast<void**>(&pdfium::Name), #Name, Opt, Stub,                                 \
                 reinterpret_cast<void*>(&TStubs<Ret(*) Args>::NotLoaded),                                  \
                 reinterpret_cast<void*>(&TStubs<Ret(*) Args>::NotSupported)});                             \
  }
  LMR_PDFIUM_IMPORTS(LMR_PDFIUM_ROW)
#undef LMR_PDFIUM_ROW
  return T;
}

// Loader state.
std::mutex gLoadLock;
// 1 only after both initialisation and the handler registration succeeded. It is atomic because
// PdfiumLoaded and the first test in LoadPdfiumLibrary read it without holding gLoadLock.
std::atomic<int> gLoaded{0};
void* gModule = nullptr;
// The unsupported-feature callback gets no document argument, so the document being loaded is
// noted here per thread and picked up by UnsupportedHandler.
thread_local TPdfDocument* tLoadingDocument = nullptr;

// Sets the thread's loading document for the lifetime of the guard.
struct TLoadingGuard {
  // The former value is put back rather than null, so that a guard nested inside another one (a
  // page opened while a document loads) leaves the outer document in place.
  TPdfDocument* Previous;
  explicit TLoadingGuard(TPdfDocument* D) : Previous(tLoadingDocument) { tLoadingDocument = D; }
  ~TLoadingGuard() { tLoadingDocument = Previous; }
};

void UnsupportedHandler(UNSUPPORT_INFO*, int) {
  if (tLoadingDocument != nullptr) tLoadingDocument->SetUnsupportedFeatures();
}
// Has static lifetime because LoadPdfiumLibrary hands its address to the engine, which calls the
// handler later.
UNSUPPORT_INFO gUnsupportInfo{1, &UnsupportedHandler};

// Unloads at process end.
struct TPdfiumFinalizer {
  // Runs even when nothing was loaded. UnloadPdfiumLibrary then goes straight to
  // ResetPdfiumImports, which returns at once if the table was never made.
  ~TPdfiumFinalizer() { UnloadPdfiumLibrary(); }
} gFinalizer;

// Overwrites the bytes before dropping them. A plain memset just before clear could be optimised
// away; explicit_bzero is not. Only the current size is covered, so the text must not have been
// reallocated earlier.
void Wipe(std::string& S) {
  if (!S.empty()) explicit_bzero(S.data(), S.size());
  S.clear();
}
void Wipe(std::vector<char>& V) {
  if (!V.empty()) explicit_bzero(V.data(), V.size());
  V.clear();
}

// UTF-16 text of the engine (Units code units, the last one the terminator
// when Terminated) as UTF-8.
std::string FromUtf16(const std::vector<FPDF_WCHAR>& Buf, size_t Units) {
  // The clamp keeps a unit count reported by the engine inside the buffer. The loop after it
  // removes every trailing zero, not just one, so callers may count the terminator or not.
  Units = std::min(Units, Buf.size());
  while (Units > 0 && Buf[Units - 1] == 0) --Units;
  return Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(Buf.data()), Units));
}

// The two-call pattern of the engine's byte-sized UTF-16 texts: Get(null, 0)
// answers the size in bytes including the 2-byte terminator.
template <typename G>
std::string ReadUtf16Bytes(G&& Get) {
  // Example for the text "Ab": the first call answers 6 bytes, Buf gets 4 zeroed units, the second
  // call is offered 6 bytes, and 3 units go to FromUtf16, which strips the terminator and leaves
  // 2.
  const unsigned long n = Get(nullptr, 0);
  // Below 4 bytes there is no room for one character and its terminator, so the text counts as
  // empty. The upper bound refuses sizes that could not be a sensible allocation.
  if (n < 4 || n > (unsigned long)std::numeric_limits<int32_t>::max()) return {};
  // One more unit than asked for, so the text always holds its terminator
  // even when the engine fills the buffer to the end.
  std::vector<FPDF_WCHAR> Buf(n / 2 + 1, 0);
  // The size is rounded down to whole units: an answer of 7 bytes offers 6. The answer of this
  // second call is checked again, because a result under 2 bytes holds not even a terminator.
  const unsigned long m = Get(Buf.data(), (unsigned long)(n / 2) * 2);
  if (m < 2) return {};
  return FromUtf16(Buf, std::min<size_t>(m / 2, n / 2));
}

// The result is a zero-terminated UTF-16 copy, as the engine's wide string parameters need. The
// caller must keep the vector alive while its data pointer is in use.
std::vector<FPDF_WCHAR> ToWide(const std::string& S) {
  const std::u16string W = Utf8ToUtf16(S);
  std::vector<FPDF_WCHAR> R(W.begin(), W.end());
  R.push_back(0);
  return R;
}

[[noreturn]] void RangeError(const char* Name, int64_t Value) {
  throw EPdfArgumentOutOfRange(IEFormat("Function argument \"%s\" (%lld) out of range", Name, (long long)Value));
}

}  // namespace

namespace {
// Set once the table is made: only a load changes the imports, and a load
// makes the table first, so a process that never loaded the engine has
// nothing to reset at its end (and does not make the table for it).
std::atomic<bool> gImportsMade{false};
}  // namespace

// The table is built on first use, and the language makes that initialisation happen once even
// with several threads. The flag is set afterwards, so ResetPdfiumImports sees it only when there
// are rows to walk.
const std::vector<TPdfImport>& PdfiumImports() {
  // Never destroyed: the library is unloaded at process end, after other
  // static objects may be gone.
  static const std::vector<TPdfImport>* T = new std::vector<TPdfImport>(MakeImports());
  gImportsMade.store(true, std::memory_order_relaxed);
  return *T;
}

// Where to load from, read by LoadPdfiumLibrary while it loads: the full file name wins over the
// folder. Changing them after a successful load has no effect until the library has been unloaded.
std::string PdfiumDllFileName, PdfiumDllFolder, PdfiumResourceFolder;

// Puts the throwing stubs back, so that a call after unloading raises an exception instead of
// jumping to code that is no longer mapped.
void ResetPdfiumImports() {
  if (!gImportsMade.load(std::memory_order_relaxed)) return;
  for (const TPdfImport& I : PdfiumImports()) *I.Variable = I.NotLoaded;
}

bool PdfiumLoaded() { return gLoaded.load() == 1; }

// Opens the library, binds the table and starts the engine. It does nothing when a module is
// already held and takes no lock itself; LoadPdfiumLibrary calls it under gLoadLock. On a failed
// open or a missing symbol it leaves gModule null.
void InitPdfiumLibrary(const std::string& DllFileName, const std::string& ResourceFolder) {
  if (gModule != nullptr) return;
  // The engine expects every floating-point exception masked.
  fedisableexcept(FE_ALL_EXCEPT);
  const std::string File = DllFileName.empty() ? std::string(PdfiumLibraryFileName) : DllFileName;
  // Clears an older message, so that the text read after a failed dlopen belongs to this attempt.
  dlerror();
  void* H = dlopen(File.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (H == nullptr) {
    const char* Why = dlerror();
    throw Exception(std::string(Why != nullptr ? Why : "cannot be loaded") + ".\n\n" + File);
  }
  for (const TPdfImport& I : PdfiumImports()) {
    // A variable that no longer holds its NotLoaded stub was bound before and is kept as it is.
    if (*I.Variable != I.NotLoaded) continue;
    void* Address = dlsym(H, I.Name);
    if (Address != nullptr) {
      *I.Variable = Address;
    } else if (I.Optional) {
      *I.Variable = I.Stub ? I.NotSupported : nullptr;
    } else if (!I.Stub) {
      // gModule is not set yet, so UnloadPdfiumLibrary could not close this handle; it has to be
      // closed here. The reset follows because earlier rows already point into the library.
      dlclose(H);
      ResetPdfiumImports();
      throw Exception(IEFormat("Symbol \"%s\" was not found in %s", I.Name, PdfiumLibraryFileName));
    }
  }
  // Stored before the first call into the engine. If that call throws, the caller's
  // UnloadPdfiumLibrary finds the handle and closes it.
  gModule = H;
  if (pdfium::FPDF_InitEmbeddedLibraries != nullptr) {
    // The resource folder is looked for in three steps: the one given, then the folder of the
    // given library file, then the folder of the file the loader really mapped. The last step
    // serves a library found by its bare name through the loader's search path.
    std::string Folder = ResourceFolder;
    if (Folder.empty() && !DllFileName.empty()) Folder = ExtractFilePath(DllFileName);
    if (Folder.empty()) {
      Dl_info Info{};
      if (dladdr(reinterpret_cast<void*>(pdfium::FPDF_InitLibrary), &Info) != 0 && Info.dli_fname != nullptr)
        Folder = ExtractFilePath(Info.dli_fname);
    }
    Folder = IncludeTrailingPathDelimiter(Folder);
    pdfium::FPDF_InitEmbeddedLibraries(Folder.c_str());
  } else {
    // This import was allowed to be null only for the test above. With the stub in place a later
    // call throws rather than crashes.
    pdfium::FPDF_InitEmbeddedLibraries = &TStubs<void (*)(const char*)>::NotSupported;
  }
  pdfium::FPDF_InitLibrary();
}

// Returns true once the engine is ready, false when CheckFile is set and the library is not in the
// program folder, and throws when a library was tried and failed. Failures are also written to the
// loading log.
bool LoadPdfiumLibrary(bool CheckFile) {
  if (gLoaded.load() == 1) return true;
  IEAddToDLLLoadingLog("PDFIUM INITIALIZATION...");
  const std::string ExeFile = IEProgramFolder() + PdfiumLibraryFileName;
  if (CheckFile && !FileExists(ExeFile)) {
    IEAddToDLLLoadingLog("DLL not found: " + ExeFile);
    return false;
  }
  std::lock_guard<std::mutex> G(gLoadLock);
  // Tested again under the lock, since another thread may have finished the load while this one
  // waited.
  if (gLoaded.load() != 1) {
    // If no branch below applies, File stays empty and InitPdfiumLibrary falls back to the bare
    // library name, which leaves the search to the system loader.
    std::string File;
    if (!PdfiumDllFileName.empty())
      File = PdfiumDllFileName;
    else if (!PdfiumDllFolder.empty())
      File = IncludeTrailingPathDelimiter(PdfiumDllFolder) + PdfiumLibraryFileName;
    else if (CheckFile)
      File = ExeFile;
    try {
      InitPdfiumLibrary(File, PdfiumResourceFolder);
      pdfium::FSDK_SetUnSpObjProcessHandler(&gUnsupportInfo);
    } catch (const std::exception& E) {
      // The reason stays what it is (a missing symbol, the loader's
      // message): a library that is there is not reported as missing.
      UnloadPdfiumLibrary();
      IEAddToDLLLoadingLog(std::string("PDFium Load Error: ") + E.what());
      throw Exception(E.what());
    }
    gLoaded = 1;
    IEAddToDLLLoadingLog("PDFium Loaded successfully...");
  }
  return gLoaded.load() == 1;
}

// Stops the engine, closes the module and returns the imports to their stubs. It also serves as
// the clean-up after a failed load, where gModule may be null or the engine only half started.
void UnloadPdfiumLibrary() {
  if (gModule == nullptr) {
    ResetPdfiumImports();
    return;
  }
  // A module whose start did not complete has gLoaded still at 0; it is closed without asking the
  // engine to shut down. Exceptions are swallowed because this also runs from a destructor at
  // process end.
  if (gLoaded.load() == 1) {
    try {
      pdfium::FPDF_DestroyLibrary();
    } catch (...) {
    }
  }
  dlclose(gModule);
  gModule = nullptr;
  gLoaded = 0;
  ResetPdfiumImports();
}

std::string PdfiumErrorText(unsigned long Code) {
  switch (Code) {
    // Reached when a call failed but the engine recorded no error.
    case 0: return "Unexpected error";
    case FPDF_ERR_FILE: return "File not found";
    case FPDF_ERR_FORMAT: return "File is corrupted";
    case FPDF_ERR_PASSWORD: return "Invalid password";
    case FPDF_ERR_SECURITY: return "Security schema unsupported";
    case FPDF_ERR_PAGE: return "Page not found";
    default: return "Unknown error";
  }
}

// Must directly follow the failing call, because the engine keeps just its last error and another
// call may replace it.
void RaisePdfiumLastError() { throw EPdfException(PdfiumErrorText(pdfium::FPDF_GetLastError())); }

// Several codes share one name: 3 and 16 both give Attachment, and 6, 7 and 8 all give
// Shared_Form. The name therefore cannot be turned back into a code.
std::string PdfiumUnsupportedFeatureName(int Code) {
  switch (Code) {
    case 1: return "XFA";
    case 2: return "Portfolios_Packages";
    case 3: case 16: return "Attachment";
    case 4: return "Rights_Management";
    case 5: return "Shared_Review";
    case 6: case 7: case 8: return "Shared_Form";
    case 11: return "3D";
    case 12: return "Movie";
    case 13: return "Sound";
    case 14: case 15: return "Screen";
    case 17: return "Digital_Signature";
    default: return "Unknown";
  }
}

// Translates the program's shift state to the engine's event flags. Shift with the left button
// held gives 0x01 | 0x40 = 0x41. Key events use TPdfPage::KeyModifiers instead, which has no
// button bits.
int PdfMouseModifiers(TPdfShiftState Shift) {
  int M = 0;
  if (Shift & pssShift) M |= 0x01;
  if (Shift & pssCtrl) M |= 0x02;
  if (Shift & pssAlt) M |= 0x04;
  if (Shift & pssLeft) M |= 0x40;
  if (Shift & pssMiddle) M |= 0x80;
  if (Shift & pssRight) M |= 0x100;
  return M;
}

// ---------------------------------------------------------------------------
// TPdfBitmap

TPdfBitmap::TPdfBitmap(FPDF_BITMAP Bitmap, bool OwnsBitmap) : fBitmap(Bitmap), fOwnsBitmap(OwnsBitmap) {
  ReadGeometry();
}
// The type of the third argument selects the constructor: true asks for an alpha channel, while
// the integer 1 would be taken as a format number by the next overload. A failed creation does not
// throw; Bitmap() is null then and callers have to test it.
TPdfBitmap::TPdfBitmap(int Width, int Height, bool Alpha)
    : fBitmap(FPDFBitmap_Create(Width, Height, Alpha ? 1 : 0)), fOwnsBitmap(true) {
  ReadGeometry();
}
TPdfBitmap::TPdfBitmap(int Width, int Height, int Format)
    : fBitmap(FPDFBitmap_CreateEx(Width, Height, Format, nullptr, 0)), fOwnsBitmap(true) {
  ReadGeometry();
}
// Wraps memory of the caller. Owning the bitmap here means owning the engine's handle; the pixels
// stay the caller's and must outlive this object.
TPdfBitmap::TPdfBitmap(int Width, int Height, int Format, void* Buffer, int Stride)
    : fBitmap(FPDFBitmap_CreateEx(Width, Height, Format, Buffer, Stride)), fOwnsBitmap(true) {
  ReadGeometry();
}
TPdfBitmap::~TPdfBitmap() {
  if (fOwnsBitmap && fBitmap != nullptr) {
    // With the library already unloaded the import is a stub that throws, and an exception leaving
    // a destructor would end the process.
    try {
      FPDFBitmap_Destroy(fBitmap);
    } catch (...) {
    }
  }
}
void TPdfBitmap::ReadGeometry() {
  // For a null bitmap the sizes keep their initial values.
  if (fBitmap == nullptr) return;
  fWidth = FPDFBitmap_GetWidth(fBitmap);
  fHeight = FPDFBitmap_GetHeight(fBitmap);
  fBytesPerScanLine = FPDFBitmap_GetStride(fBitmap);
}
void* TPdfBitmap::GetBuffer() { return fBitmap != nullptr ? FPDFBitmap_GetBuffer(fBitmap) : nullptr; }
void TPdfBitmap::FillRect(int Left, int Top, int Width, int Height, uint32_t ARGB) {
  if (fBitmap != nullptr) FPDFBitmap_FillRect(fBitmap, Left, Top, Width, Height, ARGB);
}

// ---------------------------------------------------------------------------
// TPdfDocument: loading

TPdfDocument::TPdfDocument() {
  // A missing library shows at the first call into it.
  try {
    LoadPdfiumLibrary(true);
  } catch (...) {
  }
}

TPdfDocument::~TPdfDocument() { Close(); }

void TPdfDocument::CheckActive() const {
  if (FDocument == nullptr) throw EPdfException("PDF document is not open");
}

// Returns the object to its empty state. Every load starts with it and every failed load ends with
// it, so it has to work on a half-built document and when called twice.
void TPdfDocument::Close() {
  FClosing = true;
  try {
    // Pages go first: their Close still needs the form environment and the open document. The form
    // environment then ends before the document it belongs to.
    FPages.clear();
    FUnsupportedFeatures = false;
    if (FDocument != nullptr) {
      if (FForm != nullptr) {
        FORM_DoDocumentAAction(FForm, 16);
        FPDFDOC_ExitFormFillEnvironment(FForm);
        FForm = nullptr;
      }
      FPDF_CloseDocument(FDocument);
      FDocument = nullptr;
    }
  } catch (...) {
  }
  // Repeated outside the try block, so that no stale handle survives when an engine call above
  // threw.
  FForm = nullptr;
  FDocument = nullptr;
  // The data sources are released after the document is closed, because the engine reads from them
  // for as long as the document is open.
  FCustomLoadData.reset();
  FBuffer.reset();
  std::vector<uint8_t>().swap(FBytes);
  FActive = nullptr;
  if (FFileHandle != -1) {
    ::close(FFileHandle);
    FFileHandle = -1;
  }
  FFileName.clear();
  FFormModified = false;
  FClosing = false;
}

namespace {

// What PdfHoldEngineMessages took from the engine for the next
// PdfTakeEngineMessages on this thread; at most as many as the engine
// itself keeps.
constexpr size_t kMaxHeldMessages = 32;
// Per thread, like the engine messages it buffers: text held on one thread is not seen by another.
thread_local std::vector<std::string> tHeldMessages;

}  // namespace

// Held messages come before the new ones, which keeps them in the order they were produced. Both
// sources are empty afterwards.
std::vector<std::string> PdfTakeEngineMessages() {
  std::vector<std::string> Lines;
  Lines.swap(tHeldMessages);
  for (std::string& L : PdfTakeNewEngineMessages()) Lines.push_back(std::move(L));
  return Lines;
}

// Fetching removes the messages from the engine, so whatever does not fit under the cap is lost.
// The oldest ones are kept.
void PdfHoldEngineMessages() {
  for (std::string& L : PdfTakeNewEngineMessages())
    if (tHeldMessages.size() < kMaxHeldMessages) tHeldMessages.push_back(std::move(L));
}

// Takes the engine's pending text and splits it into lines, dropping empty ones: "a\n\nb" gives
// "a" and "b". The result does not include what PdfHoldEngineMessages set aside.
std::vector<std::string> PdfTakeNewEngineMessages() {
  std::vector<std::string> Lines;
  // Two separate cases: null means a loaded engine without this function, while before a load the
  // pointer is a throwing stub, which the second test keeps from being called.
  if (pdfium::DUDA_TakeMessages == nullptr || !PdfiumLoaded()) return Lines;
  const unsigned long n = DUDA_TakeMessages(nullptr, 0);
  if (n == 0) return Lines;
  std::vector<char> Buf(n, 0);
  // The second call has to confirm the size of the first; otherwise the buffer is not trusted and
  // no line is returned.
  if (DUDA_TakeMessages(Buf.data(), n) != n) return Lines;
  std::string All(Buf.data(), strnlen(Buf.data(), n));
  for (size_t Pos = 0; Pos < All.size();) {
    size_t End = All.find('\n', Pos);
    if (End == std::string::npos) End = All.size();
    if (End > Pos) Lines.push_back(All.substr(Pos, End - Pos));
    Pos = End + 1;
  }
  return Lines;
}

// Uses the same two-call pattern as the messages: ask for the size, then fetch. An empty string
// stands for no refusal, a missing function, an engine not loaded, or a changed size.
std::string PdfTakeRenderRefusal() {
  if (pdfium::DUDA_TakeRenderRefusal == nullptr || !PdfiumLoaded()) return {};
  const unsigned long n = DUDA_TakeRenderRefusal(nullptr, 0);
  if (n == 0) return {};
  std::vector<char> Buf(n, 0);
  if (DUDA_TakeRenderRefusal(Buf.data(), n) != n) return {};
  return std::string(Buf.data(), strnlen(Buf.data(), n));
}

namespace {

// The limits record, handed to the engine before each load: its memory
// budget is the record's largest decoded buffer, its object budget the
// record's page count, and its images meet the record's ratios (all lifted
// with the record).
void HandLimitsToEngine() {
  if (pdfium::DUDA_SetLimits == nullptr) return;
  const TIELimits& L = IELimits();
  // These values are sent when the limits are off: 2^62 for both budgets and zero for everything
  // after them. The call is made in either case.
  DUDA_LIMITS E{1, (long long)1 << 62, (long long)1 << 62, 0, 0, 0, 0, 0, 0, 0};
  if (L.Enabled)
    E = {1,          L.MaxPixelBytes, L.MaxFrames,    L.FreeBytes, L.RatioUncompressed, L.RatioRLE,
         L.RatioLZW, L.RatioDeflate,  L.RatioFax,     L.RatioLossy};
  DUDA_SetLimits(&E);
}

}  // namespace

// Runs Load with the password and, if that fails on the password, a second time with other bytes,
// so Load must be repeatable. Success or failure is left in FDocument; turning null into an
// exception is the job of AfterLoad.
void TPdfDocument::LoadWithPassword(const std::string& Password,
                                    const std::function<FPDF_DOCUMENT(const char*)>& Load) {
  // Covers both attempts, so that features reported while the engine parses are credited to this
  // document.
  TLoadingGuard Guard(this);
  HandLimitsToEngine();
  PdfTakeEngineMessages();  // what earlier work left on this thread is not this document's
  // A private copy is made, so it can be terminated for the engine and wiped after use. The
  // caller's own string is not touched.
  std::vector<char> Utf8(Password.begin(), Password.end());
  Utf8.push_back(0);
  FDocument = Load(Utf8.data());
  Wipe(Utf8);
  const bool Ascii = std::all_of(Password.begin(), Password.end(), [](char c) { return (unsigned char)c < 0x80; });
  // A pure ASCII password would give the same bytes again, so no retry is made for it. Passwords
  // the code page cannot express are left out too, as a conversion with replaced characters would
  // test a different password.
  if (FDocument == nullptr && !Ascii && FPDF_GetLastError() == FPDF_ERR_PASSWORD && IsAnsiRepresentable(Password)) {
    // Older encryption revisions take the password's bytes in the system
    // code page.
    std::string Ansi = Utf8ToAnsi(Password);
    std::vector<char> Bytes(Ansi.begin(), Ansi.end());
    Bytes.push_back(0);
    Wipe(Ansi);
    FDocument = Load(Bytes.data());
    Wipe(Bytes);
  }
}

// The engine does not copy the buffer but reads from it until the document is closed, so the
// caller has to keep it alive that long. A size of zero or less opens nothing and raises nothing;
// the document just stays inactive.
void TPdfDocument::LoadFromMemory(const void* Buffer, int64_t Size, const std::string& Password) {
  if (Size <= 0) return;
  LoadWithPassword(Password,
                   [&](const char* P) { return FPDF_LoadMemDocument64(Buffer, (size_t)Size, P); });
  AfterLoad();
}

void TPdfDocument::LoadThroughCallback(uint64_t Size, const std::string& Password) {
  if (FCustomLoadData == nullptr || FCustomLoadData->GetBlock == nullptr) return;
  FCustomLoadData->FileAccess.m_FileLen = (unsigned long)Size;
  FCustomLoadData->FileAccess.m_GetBlock = &GetBlockAdapter;
  // The engine gets the address of this object for its read callbacks, so the document must stay
  // at the same address while it is open.
  FCustomLoadData->FileAccess.m_Param = this;
  LoadWithPassword(Password, [&](const char* P) { return FPDF_LoadCustomDocument(&FCustomLoadData->FileAccess, P); });
  AfterLoad();
}

// Bridges the engine's read callback to the stored reader. Any exception becomes a failed read
// (0), because it must not travel through the engine's own frames.
int TPdfDocument::GetBlockAdapter(void* Param, unsigned long Position, unsigned char* Buf, unsigned long Size) {
  auto* D = static_cast<TPdfDocument*>(Param);
  if (D->FCustomLoadData == nullptr || D->FCustomLoadData->GetBlock == nullptr) return 0;
  try {
    return D->FCustomLoadData->GetBlock(D->FCustomLoadData->Param, Position, Buf, Size) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

bool TPdfDocument::ValidCrossReference() {
  CheckActive();
  return FPDF_DocumentHasValidCrossReferenceTable(FDocument) != 0;
}

// Finishes every load: checks the result, makes one empty slot for each page and sets up form
// filling. It throws when there is no document or the page count is refused; the public loaders
// then close and pass the exception on.
void TPdfDocument::AfterLoad() {
  FFormModified = false;
  if (FDocument == nullptr) RaisePdfiumLastError();
  const int Count = FPDF_GetPageCount(FDocument);
  const TIELimits& L = IELimits();
  // Checked before the resize, since the count comes from the file and would otherwise decide how
  // much memory is taken.
  if (Count < 0 || (L.Enabled && Count > L.MaxFrames))
    throw EPdfException(IEFormat("PDF: the document claims %d pages (at most %lld are allowed); the page tree is "
                                 "damaged",
                                 Count, (long long)L.MaxFrames));
  // The slots are empty. GetPage fills one on first use, so opening a long document does not load
  // its pages.
  FPages.resize((size_t)Count);
  // Clears every callback that is not assigned below to null. The callbacks are plain function
  // pointers and cannot capture anything, so each finds its document again through the Info
  // pointer it receives.
  std::memset(&FFormFillHandler, 0, sizeof(FFormFillHandler));
  FFormFillHandler.Document = this;
  FPDF_FORMFILLINFO& I = FFormFillHandler.Info;
  I.version = 1;
  I.FFI_Invalidate = [](FPDF_FORMFILLINFO* This, FPDF_PAGE Page, double L, double T, double R, double B) {
    TPdfDocument* D = Of(This);
    TPdfPage* P = D->PageOfHandle(Page);
    // Handlers run inside an engine call, so their exceptions stop here. The page is unknown while
    // its constructor still runs, because it is not in its slot yet; events from that time are
    // dropped.
    if (D->OnFormInvalidate && P != nullptr) {
      try {
        D->OnFormInvalidate(*D, *P, TPdfRect{L, T, R, B});
      } catch (...) {
      }
    }
  };
  I.FFI_OutputSelectedRect = [](FPDF_FORMFILLINFO* This, FPDF_PAGE Page, double L, double T, double R, double B) {
    TPdfDocument* D = Of(This);
    TPdfPage* P = D->PageOfHandle(Page);
    if (D->OnFormOutputSelectedRect && P != nullptr) {
      try {
        D->OnFormOutputSelectedRect(*D, *P, TPdfRect{L, T, R, B});
      } catch (...) {
      }
    }
  };
  I.FFI_SetCursor = [](FPDF_FORMFILLINFO*, int) {};
  // Timers serve document scripts and caret blinking; scripts are not run
  // and the viewer draws no caret of its own, so no timer is made (0 is
  // the engine's "none was made").
  I.FFI_SetTimer = [](FPDF_FORMFILLINFO*, int, TimerCallback) { return 0; };
  I.FFI_KillTimer = [](FPDF_FORMFILLINFO*, int) {};
  I.FFI_GetLocalTime = [](FPDF_FORMFILLINFO*) {
    FPDF_SYSTEMTIME S{};
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    tm T{};
    localtime_r(&Now.tv_sec, &T);
    // The C library counts years from 1900 and months from 0; the engine's record takes the
    // calendar numbers, so 125 and 0 become 2025 and 1.
    S.wYear = (unsigned short)(T.tm_year + 1900);
    S.wMonth = (unsigned short)(T.tm_mon + 1);
    S.wDayOfWeek = (unsigned short)T.tm_wday;
    S.wDay = (unsigned short)T.tm_mday;
    S.wHour = (unsigned short)T.tm_hour;
    S.wMinute = (unsigned short)T.tm_min;
    // tm_sec can be 60 in a leap second, which is cut to 59.
    S.wSecond = (unsigned short)std::min(T.tm_sec, 59);
    S.wMilliseconds = (unsigned short)(Now.tv_nsec / 1000000);
    return S;
  };
  I.FFI_OnChange = [](FPDF_FORMFILLINFO* This) { Of(This)->FFormModified = true; };
  I.FFI_GetPage = [](FPDF_FORMFILLINFO* This, FPDF_DOCUMENT Doc, int Index) -> FPDF_PAGE {
    TPdfDocument* D = Of(This);
    // The engine may ask for pages it has not seen yet. An unknown document or index answers null;
    // a valid index loads the page through GetPage.
    if (Doc != D->FDocument || Index < 0 || Index >= D->PageCount()) return nullptr;
    try {
      return D->GetPage(Index)->fPdfiumPage;
    } catch (...) {
      return nullptr;
    }
  };
  I.FFI_GetCurrentPage = [](FPDF_FORMFILLINFO* This, FPDF_DOCUMENT Doc) -> FPDF_PAGE {
    TPdfDocument* D = Of(This);
    if (Doc != D->FDocument || !D->OnFormGetCurrentPage) return nullptr;
    try {
      int Current = -1;
      D->OnFormGetCurrentPage(*D, Current);
      if (Current < 0 || Current >= D->PageCount()) return nullptr;
      return D->GetPage(Current)->fPdfiumPage;
    } catch (...) {
      return nullptr;
    }
  };
  I.FFI_GetRotation = [](FPDF_FORMFILLINFO*, FPDF_PAGE) { return 0; };
  I.FFI_SetTextFieldFocus = [](FPDF_FORMFILLINFO* This, FPDF_WIDESTRING Value, FPDF_DWORD Len, FPDF_BOOL Focus) {
    TPdfDocument* D = Of(This);
    if (!D->OnFormFieldFocus) return;
    try {
      std::u16string V;
      // Len counts UTF-16 units. A null value, or one of 2^24 units or more, is passed on as empty
      // text, so the handler still learns about the focus change.
      if (Value != nullptr && Len > 0 && Len < (1u << 24)) V.assign(reinterpret_cast<const char16_t*>(Value), Len);
      D->OnFormFieldFocus(*D, V, Focus != 0);
    } catch (...) {
    }
  };
  I.FFI_OnFocusChange = [](FPDF_FORMFILLINFO*, FPDF_ANNOTATION, int) {};
  // Tells a bound function from the stubs. A null test alone is not enough, because a missing
  // FPDF_BStr_Init is replaced by the NotSupported stub, which is not null.
  const auto Real = [](void* F, const char* Name) {
    for (const TPdfImport& Imp : PdfiumImports())
      if (std::strcmp(Imp.Name, Name) == 0) return F != nullptr && F != Imp.NotLoaded && F != Imp.NotSupported;
    return false;
  };
  // The presence of this function shows an engine built with XFA, which needs version 2 of the
  // callback record. XFA itself is then switched off.
  if (Real(reinterpret_cast<void*>(pdfium::FPDF_BStr_Init), "FPDF_BStr_Init")) {
    I.version = 2;
    I.xfa_disabled = 1;
  }
  FForm = FPDFDOC_InitFormFillEnvironment(FDocument, &I);
  // The document stays usable without a form environment: page rendering works, and the form
  // methods return early on a null FForm.
  if (FForm == nullptr) return;
  // The colours go in first. They may have been set before any document was open and were only
  // stored then.
  RestoreFormHighlight();
  FORM_DoDocumentJSAction(FForm);
  FORM_DoDocumentOpenAction(FForm);
}

void TPdfDocument::RestoreFormHighlight() {
  FPDF_SetFormFieldHighlightColor(FForm, 0, FFormFieldHighlightColor);
  FPDF_SetFormFieldHighlightAlpha(FForm, (unsigned char)FFormFieldHighlightAlpha);
}

// Linear search through the loaded pages. Null means the handle belongs to no slot of this
// document.
TPdfPage* TPdfDocument::PageOfHandle(FPDF_PAGE Page) const {
  if (Page == nullptr) return nullptr;
  for (const auto& P : FPages)
    if (P && P->fPdfiumPage == Page) return P.get();
  return nullptr;
}

// Takes ownership of Fd: it is kept in FFileHandle and closed by Close, also after a failure. Base
// is the file offset where the PDF begins, so a document embedded in a larger file can be read.
void TPdfDocument::LoadFromDescriptor(int Fd, int64_t Base, int64_t Size, const std::string& Password) {
  FFileHandle = Fd;
  FCustomLoadData = std::make_unique<TCustomLoadData>();
  FCustomLoadData->Fd = Fd;
  FCustomLoadData->Base = Base;
  // The record passes itself as the reader's argument, which gives the reader Fd and Base.
  FCustomLoadData->Param = FCustomLoadData.get();
  FCustomLoadData->GetBlock = [](void* Param, uint64_t Position, unsigned char* Buffer, uint64_t Count) {
    if (Buffer == nullptr) return Count == 0;
    const auto* D = static_cast<const TCustomLoadData*>(Param);
    uint64_t Done = 0;
    while (Done < Count) {
      // With Base 100, Position 20 and 8 bytes already read, the next read starts at 128. pread
      // leaves the file offset alone; that matters because a duplicated descriptor shares its
      // offset with the stream it came from.
      const ssize_t n = ::pread(D->Fd, Buffer + Done, Count - Done, (off_t)(D->Base + Position + Done));
      if (n < 0 && errno == EINTR) continue;
      // End of file before Count bytes is a failure too: the engine is told about full blocks
      // only.
      if (n <= 0) return false;
      Done += (uint64_t)n;
    }
    return true;
  };
  LoadThroughCallback((uint64_t)Size, Password);
}

// Loads from the stream's current position to its end; a stream with nothing left leaves the
// document closed without an error. The descriptor road does not move the stream's position, the
// buffer road reads to the end. A failed duplication falls through to the buffer.
void TPdfDocument::LoadFromStream(TStream& Stream, const std::string& Password) {
  Close();
  const int64_t Size = Stream.Size() - Stream.Position();
  if (Size < 1) return;
  try {
    // A file is read where MuPDF needs it, through a descriptor of our own:
    // a page of a large document costs that page, not the whole file.
    if (auto* F = dynamic_cast<TFileStream*>(&Stream); F != nullptr && F->Handle() >= 0) {
      const int Fd = ::fcntl(F->Handle(), F_DUPFD_CLOEXEC, 0);
      if (Fd >= 0) {
        LoadFromDescriptor(Fd, Stream.Position(), Size, Password);
        return;
      }
    }
    FBuffer.reset(new uint8_t[(size_t)Size]);
    Stream.ReadBuffer(FBuffer.get(), Size);
    LoadFromMemory(FBuffer.get(), Size, Password);
  } catch (...) {
    Close();
    throw;
  }
}

void TPdfDocument::LoadFromFile(const std::string& FileName, const std::string& Password,
                                TPdfDocumentLoadOption LoadOption) {
  Close();
  try {
    FFileHandle = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFileHandle < 0) throw EFOpenError("Cannot open file \"" + FileName + "\". " + std::strerror(errno));
    struct stat St{};
    if (fstat(FFileHandle, &St) != 0) throw EFOpenError("Cannot read the size of \"" + FileName + "\"");
    const int64_t Size = St.st_size;
    if (LoadOption == dloOnDemand) {
      LoadFromDescriptor(FFileHandle, 0, Size, Password);
    } else {
      // A mapped file that another program shortens would fault on access:
      // both memory options read the file into the document's own buffer.
      if (Size > 0) {
        FBuffer.reset(new uint8_t[(size_t)Size]);
        int64_t Done = 0;
        while (Done < Size) {
          const ssize_t n = ::read(FFileHandle, FBuffer.get() + Done, (size_t)(Size - Done));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) throw EReadError("Cannot read \"" + FileName + "\". " + std::strerror(errno));
          // The file may have shrunk since fstat. The loop ends there, and only the Done bytes
          // that were read are handed on.
          if (n == 0) break;
          Done += n;
        }
        ::close(FFileHandle);
        // The content is in memory, so the file is released before parsing starts. Resetting the
        // field keeps Close from closing the same number twice.
        FFileHandle = -1;
        LoadFromMemory(FBuffer.get(), Done, Password);
      }
    }
  } catch (...) {
    Close();
    throw;
  }
  FFileName = FileName;
}

// Works on the caller's memory without a copy. The buffer has to stay valid and unchanged until
// Close.
void TPdfDocument::LoadFromActiveBuffer(const void* Buffer, int64_t Size, const std::string& Password) {
  Close();
  try {
    FActive = Buffer;
    LoadFromMemory(Buffer, Size, Password);
  } catch (...) {
    Close();
    throw;
  }
}

void TPdfDocument::LoadFromBytes(const std::vector<uint8_t>& Bytes, const std::string& Password) {
  LoadFromBytes(Bytes, 0, (int64_t)Bytes.size(), Password);
}

void TPdfDocument::LoadFromBytes(const std::vector<uint8_t>& Bytes, int64_t Index, int64_t Count,
                                 const std::string& Password) {
  Close();
  const int64_t Len = (int64_t)Bytes.size();
  // Both checks run after Close, so a bad argument still drops the former document. For 10 bytes
  // and Index 4, Count may be at most 6; comparing with Len - Index avoids an overflow of Index +
  // Count. An empty vector fails on Index 0.
  if (Index < 0 || Index >= Len) RangeError("Index", Index);
  if (Count < 0 || Count > Len - Index) RangeError("Count", Count);
  try {
    FBytes = Bytes;
    LoadFromMemory(FBytes.data() + Index, Count, Password);
  } catch (...) {
    Close();
    throw;
  }
}

// The stream is not owned and must live as long as the document is open. Offsets count from the
// start of the stream, whatever its position is now, and each block the engine reads moves that
// position. A null stream just closes the document.
void TPdfDocument::LoadFromActiveStream(TStream* Stream, const std::string& Password) {
  if (Stream == nullptr) {
    Close();
    return;
  }
  LoadFromCustom(
      [](void* Param, uint64_t Position, unsigned char* Buffer, uint64_t Size) {
        if (Buffer == nullptr) return Size == 0;
        auto* S = static_cast<TStream*>(Param);
        try {
          S->SetPosition((int64_t)Position);
          return S->Read(Buffer, (int64_t)Size) == (int64_t)Size;
        } catch (...) {
          return false;
        }
      },
      (uint64_t)Stream->Size(), Stream, Password);
}

// Param is passed to ReadFunc unchanged on every read, and whatever it points to must outlive the
// open document. A null ReadFunc leaves the document closed.
void TPdfDocument::LoadFromCustom(TPdfDocumentCustomReadProc ReadFunc, uint64_t Size, void* Param,
                                  const std::string& Password) {
  Close();
  if (ReadFunc == nullptr) return;
  try {
    FCustomLoadData = std::make_unique<TCustomLoadData>();
    FCustomLoadData->Param = Param;
    FCustomLoadData->GetBlock = ReadFunc;
    LoadThroughCallback(Size, Password);
  } catch (...) {
    Close();
    throw;
  }
}

// ---------------------------------------------------------------------------
// TPdfDocument: pages, metadata, saving

TPdfPage* TPdfDocument::GetPage(int Index) {
  if (Index < 0 || Index >= PageCount())
    throw EListError(IEFormat("List index out of bounds (%d)", Index));
  auto& Slot = FPages[(size_t)Index];
  // The page object is made on first access and kept in its slot, which owns it; the returned
  // pointer ends with DeletePage or Close. If the engine cannot load the page, the object is still
  // stored with a null handle, and a later Open tries again and raises the error.
  if (!Slot) {
    CheckActive();
    Slot = std::make_unique<TPdfPage>(this, FPDF_LoadPage(FDocument, Index));
  }
  return Slot.get();
}

bool TPdfDocument::IsPageLoaded(int Index) const {
  return Index >= 0 && Index < PageCount() && FPages[(size_t)Index] && FPages[(size_t)Index]->IsLoaded();
}

std::string TPdfDocument::GetMetaText(const std::string& TagName) {
  CheckActive();
  const std::string Tag = Utf8ToAnsi(TagName);
  return ReadUtf16Bytes([&](void* Buf, unsigned long Len) { return FPDF_GetMetaText(FDocument, Tag.c_str(), Buf, Len); });
}

int TPdfDocument::FileVersion() {
  CheckActive();
  int V = 0;
  if (!FPDF_GetFileVersion(FDocument, &V)) return 0;
  return V;
}

// The engine's size includes a terminator: an identifier of 16 bytes answers 17, and the last byte
// is cut off again. Sizes under 2 hold no identifier. The raw bytes are converted as text in the
// system code page.
std::string TPdfDocument::GetFileIdentifier(TPdfFileIdType IdType) {
  CheckActive();
  const unsigned long n = FPDF_GetFileIdentifier(FDocument, (int)IdType, nullptr, 0);
  if (n < 2 || n > (unsigned long)std::numeric_limits<int32_t>::max()) return {};
  std::string R(n, '\0');
  FPDF_GetFileIdentifier(FDocument, (int)IdType, R.data(), n);
  R.resize(n - 1);
  return AnsiToUtf8(R);
}

int TPdfDocument::SecurityHandlerRevision() {
  CheckActive();
  return FPDF_GetSecurityHandlerRevision(FDocument);
}

unsigned long TPdfDocument::DocPermissions() {
  CheckActive();
  return FPDF_GetDocPermissions(FDocument);
}

// Asks by index, so the page does not have to be loaded. Size is left untouched when false is
// returned.
bool TPdfDocument::GetPageSize(int Index, TPdfPoint& Size) {
  CheckActive();
  FS_SIZEF S{};
  if (!FPDF_GetPageSizeByIndexF(FDocument, Index, &S)) return false;
  Size.X = S.width;
  Size.Y = S.height;
  return true;
}

void TPdfDocument::SetFormFieldHighlightColor(uint32_t Value) {
  if (Value == FFormFieldHighlightColor) return;
  FFormFieldHighlightColor = Value;
  if (Active() && FForm != nullptr) FPDF_SetFormFieldHighlightColor(FForm, 0, Value);
}

void TPdfDocument::SetFormFieldHighlightAlpha(int Value) {
  // Clamped before the comparison, so 300 counts as 255 and causes no second call when 255 is
  // already set.
  Value = std::clamp(Value, 0, 255);
  if (Value == FFormFieldHighlightAlpha) return;
  FFormFieldHighlightAlpha = Value;
  if (Active() && FForm != nullptr) FPDF_SetFormFieldHighlightAlpha(FForm, (unsigned char)Value);
}

namespace {
// Block must stay the first member: the engine hands back a pointer to it, and WriteToStream casts
// that to the whole record.
struct TWriteBlock {
  FPDF_FILEWRITE Block;
  TStream* Stream;
  bool Failed;
};
int WriteToStream(FPDF_FILEWRITE* This, const void* Data, unsigned long Size) {
  auto* W = reinterpret_cast<TWriteBlock*>(This);
  // Once a write has failed all later ones are refused, so the target never gets data after a gap.
  // Failed also lets SaveToStream tell a target error from an engine error.
  if (W->Failed) return 0;
  try {
    if (Size > 0 && W->Stream->Write(Data, (int64_t)Size) != (int64_t)Size) W->Failed = true;
  } catch (...) {
    W->Failed = true;
  }
  return W->Failed ? 0 : 1;
}
}  // namespace

void TPdfDocument::SaveToStream(TStream& Stream, uint8_t Option, int FileVersion) {
  CheckActive();
  TWriteBlock W{{1, &WriteToStream}, &Stream, false};
  if (FForm != nullptr) {
    // Leaving the focused field first brings a value still being typed into the document before it
    // is written.
    FORM_ForceToKillFocus(FForm);
    FORM_DoDocumentAAction(FForm, 17);
  }
  // A FileVersion of -1 leaves the version to the engine; other values are passed on as the
  // version to write.
  const FPDF_BOOL Ok = FileVersion == -1 ? FPDF_SaveAsCopy(FDocument, &W.Block, Option)
                                         : FPDF_SaveWithVersion(FDocument, &W.Block, Option, FileVersion);
  if (FForm != nullptr) FORM_DoDocumentAAction(FForm, 18);
  // The engine's result and every write count: a document cut short is
  // never reported as saved.
  if (W.Failed) throw EWriteError("PDF: the document could not be written (a write to the target failed)");
  if (!Ok) throw EPdfException("PDF: the engine could not write the document");
}

void TPdfDocument::SaveToFile(const std::string& FileName, uint8_t Option, int FileVersion) {
  AtomicWriteFile(FileName, [&](TStream& S) { SaveToStream(S, Option, FileVersion); });
}

std::vector<uint8_t> TPdfDocument::SaveToBytes(uint8_t Option, int FileVersion) {
  CheckActive();
  TMemoryStream M;
  SaveToStream(M, Option, FileVersion);
  std::vector<uint8_t> R = std::move(M.Bytes());
  return R;
}

// Starts an empty document with no pages. No form environment is set up for it, so FForm stays
// null and the form methods of its pages report false or empty.
bool TPdfDocument::NewDocument() {
  Close();
  FDocument = FPDF_CreateNewDocument();
  FFormModified = false;
  return FDocument != nullptr;
}

// An index outside 0 to PageCount() means append. The new page object goes into FPages at the same
// place as in the engine, because slot numbers are used as page numbers throughout.
TPdfPage* TPdfDocument::NewPage(double Width, double Height, int Index) {
  CheckActive();
  if (Index < 0 || Index > PageCount()) Index = PageCount();
  FPDF_PAGE H = FPDFPage_New(FDocument, Index, Width, Height);
  if (H == nullptr) return nullptr;
  auto P = std::make_unique<TPdfPage>(this, H);
  TPdfPage* R = P.get();
  FPages.insert(FPages.begin() + Index, std::move(P));
  return R;
}

void TPdfDocument::DeletePage(int Index) {
  CheckActive();
  if (Index < 0 || Index >= PageCount()) throw EListError(IEFormat("List index out of bounds (%d)", Index));
  // Dropping the slot closes the page handle first, and only then is the page removed from the
  // document. Later slots move down by one, as the engine's page numbers do.
  FPages.erase(FPages.begin() + Index);
  FPDFPage_Delete(FDocument, Index);
}

bool TPdfDocument::ImportPages(TPdfDocument& Source, const std::string& Range, int Index) {
  CheckActive();
  Source.CheckActive();
  const int Count = FPDF_GetPageCount(FDocument);
  if (Index < 0 || Index > Count) Index = Count;
  const std::string R = Utf8ToAnsi(Range);
  // An empty range is passed as null, which asks the engine for all pages of the source.
  const FPDF_BOOL Ok = FPDF_ImportPages(FDocument, Source.FDocument, R.empty() ? nullptr : R.c_str(), Index);
  // The number of added pages is measured instead of being taken from the result, so the slots
  // stay aligned even if the engine added pages and then reported a failure.
  const int n = FPDF_GetPageCount(FDocument) - Count;
  if (n > 0) {
    // The old slots from Index move up by n; the new pages' slots are empty.
    if ((size_t)Count != FPages.size()) FPages.resize((size_t)Count);
    // Example with slots A, B, C, Index 1 and two imported pages: the vector grows to 5, B and C
    // move to 3 and 4, and slots 1 and 2 stay empty for GetPage. Moving backward is needed because
    // the ranges can overlap. The page objects keep their addresses.
    FPages.resize((size_t)Count + (size_t)n);
    std::move_backward(FPages.begin() + Index, FPages.begin() + Count, FPages.end());
    for (int i = Index; i < Index + n; ++i) FPages[(size_t)i].reset();
  }
  return Ok != 0;
}

bool TPdfDocument::ApplyViewerPreferences(TPdfDocument& Source) {
  CheckActive();
  Source.CheckActive();
  return FPDF_CopyViewerPreferences(FDocument, Source.FDocument) != 0;
}

// ---------------------------------------------------------------------------
// TPdfPage

TPdfPage::TPdfPage(TPdfDocument* Document, FPDF_PAGE Page) : FDocument(Document), fPdfiumPage(Page) { AfterOpen(); }

TPdfPage::~TPdfPage() { Close(); }

// Shared by the constructor and Open. It tells the form environment about the page and caches its
// geometry. A null handle is accepted, so a page that failed to load still gives an object.
void TPdfPage::AfterOpen() {
  if (fPdfiumPage == nullptr) return;
  if (FDocument->FForm != nullptr) {
    TLoadingGuard Guard(FDocument);
    FORM_OnAfterLoadPage(fPdfiumPage, FDocument->FForm);
    FORM_DoPageAAction(fPdfiumPage, FDocument->FForm, 0);
  }
  FWidth = FPDF_GetPageWidthF(fPdfiumPage);
  FHeight = FPDF_GetPageHeightF(fPdfiumPage);
  FTransparency = FPDFPage_HasTransparency(fPdfiumPage) != 0;
  FRotation = (TPdfPageRotation)(FPDFPage_GetRotation(fPdfiumPage) & 3);
}

void TPdfPage::Open() {
  if (fPdfiumPage != nullptr) return;
  FDocument->CheckActive();
  // The page looks up its own slot each time and stores no number, because inserting, deleting and
  // importing pages shift the slots.
  int Index = -1;
  for (int i = 0; i < FDocument->PageCount(); ++i)
    if (FDocument->FPages[(size_t)i].get() == this) Index = i;
  fPdfiumPage = FPDF_LoadPage(FDocument->FDocument, Index);
  if (fPdfiumPage == nullptr) {
    fLoadError = true;
    RaisePdfiumLastError();
  }
  AfterOpen();
}

// Frees the engine's handles but keeps the object, which Open can load again. It is also the
// destructor's work, hence the catch.
void TPdfPage::Close() {
  try {
    // The form environment must be told while the page handle is still valid. The link and search
    // handles were made from the text handle and the text handle from the page, so they are closed
    // in the reverse order.
    if (FDocument->FForm != nullptr && fPdfiumPage != nullptr) {
      FORM_DoPageAAction(fPdfiumPage, FDocument->FForm, 1);
      FORM_OnBeforeClosePage(fPdfiumPage, FDocument->FForm);
    }
    if (FLinkHandle != nullptr) FPDFLink_CloseWebLinks(FLinkHandle);
    if (FSearchHandle != nullptr) FPDFText_FindClose(FSearchHandle);
    if (FTextHandle != nullptr) FPDFText_ClosePage(FTextHandle);
    if (fPdfiumPage != nullptr) FPDF_ClosePage(fPdfiumPage);
  } catch (...) {
  }
  FLinkHandle = nullptr;
  FSearchHandle = nullptr;
  FTextHandle = nullptr;
  fPdfiumPage = nullptr;
}

FPDF_PAGE TPdfPage::Handle() {
  Open();
  return fPdfiumPage;
}

void TPdfPage::SetRotation(TPdfPageRotation Value) {
  Open();
  FPDFPage_SetRotation(fPdfiumPage, (int)Value);
  // A quarter turn swaps the sides, a 200 by 300 page becoming 300 by 200, so the cached values
  // are read again.
  FWidth = FPDF_GetPageWidthF(fPdfiumPage);
  FHeight = FPDF_GetPageHeightF(fPdfiumPage);
  FTransparency = FPDFPage_HasTransparency(fPdfiumPage) != 0;
  FRotation = (TPdfPageRotation)(FPDFPage_GetRotation(fPdfiumPage) & 3);
}

// Writes changed page objects back into the page's content; without it such edits would be missing
// from a saved file. A page that is not loaded is not opened for this.
void TPdfPage::ApplyChanges() {
  if (fPdfiumPage != nullptr) FPDFPage_GenerateContent(fPdfiumPage);
}

void TPdfPage::DrawToPdfBitmap(TPdfBitmap& Bitmap, int X, int Y, int Width, int Height, TPdfPageRotation Rotate,
                               int Flags) {
  Open();
  FPDF_RenderPageBitmap(Bitmap.Bitmap(), fPdfiumPage, X, Y, Width, Height, (int)Rotate, Flags);
}

// Draws the form fields over a page that was already rendered, with the same position, size and
// rotation as DrawToPdfBitmap, or the fields would not line up with it.
void TPdfPage::DrawFormToPdfBitmap(TPdfBitmap& Bitmap, int X, int Y, int Width, int Height,
                                   TPdfPageRotation Rotate, int Flags) {
  Open();
  FPDF_FORMHANDLE Form = FDocument->FForm;
  if (Form == nullptr || fPdfiumPage == nullptr) return;
  const bool Printing = (Flags & FPDF_PRINTING) != 0;
  // Declared before the highlight is removed, so that it comes back on every way out, including an
  // exception from the drawing call. It acts only when printing really removed it.
  struct TRestore {
    TPdfDocument* D;
    bool On;
    ~TRestore() {
      if (On) {
        try {
          D->RestoreFormHighlight();
        } catch (...) {
        }
      }
    }
  } Restore{FDocument, Printing && FDocument->PrintHidesFormFieldHighlight};
  if (Printing) {
    if (FDocument->PrintHidesFormFieldHighlight) FPDF_RemoveFormFieldHighlight(Form);
    FORM_ForceToKillFocus(Form);
  }
  FPDF_FFLDraw(Form, Bitmap.Bitmap(), fPdfiumPage, X, Y, Width, Height, (int)Rotate, Flags);
}

// Renders page and form fields into the caller's pixels, four bytes each in BGRA order, with
// Stride bytes per row. The order matters: white ground, page, then fields. A missing buffer or a
// refused bitmap returns without drawing.
void TPdfPage::Draw(uint8_t* Buffer, int BufferWidth, int BufferHeight, int Stride, int X, int Y, int Width,
                    int Height, TPdfPageRotation Rotate, int Flags) {
  Open();
  if (Buffer == nullptr || BufferWidth <= 0 || BufferHeight <= 0) return;
  TPdfBitmap B(BufferWidth, BufferHeight, FPDFBitmap_BGRA, Buffer, Stride);
  if (B.Bitmap() == nullptr) return;
  // Opaque white below the page: what the page leaves uncovered or covers
  // only partly is blended with white, never left with its raw colour.
  B.FillRect(0, 0, BufferWidth, BufferHeight, 0xFFFFFFFF);
  DrawToPdfBitmap(B, X, Y, Width, Height, Rotate, Flags);
  DrawFormToPdfBitmap(B, X, Y, Width, Height, Rotate, Flags);
}

TPdfPoint TPdfPage::DeviceToPage(int X, int Y, int Width, int Height, int DeviceX, int DeviceY,
                                 TPdfPageRotation Rotate) {
  Open();
  TPdfPoint P;
  FPDF_DeviceToPage(fPdfiumPage, X, Y, Width, Height, (int)Rotate, DeviceX, DeviceY, &P.X, &P.Y);
  return P;
}

// Converts two opposite corners and does not sort them. Page coordinates grow upwards, so without
// rotation Top is the larger number; with a rotation Left may exceed Right.
TPdfRect TPdfPage::DeviceToPage(int X, int Y, int Width, int Height, const TPdfIntRect& R, TPdfPageRotation Rotate) {
  const TPdfPoint A = DeviceToPage(X, Y, Width, Height, R.Left, R.Top, Rotate);
  const TPdfPoint B = DeviceToPage(X, Y, Width, Height, R.Right, R.Bottom, Rotate);
  return {A.X, A.Y, B.X, B.Y};
}

void TPdfPage::PageToDevice(int X, int Y, int Width, int Height, double PageX, double PageY, TPdfPageRotation Rotate,
                            int& DeviceX, int& DeviceY) {
  Open();
  // Gives the outputs a defined value in case the engine does not set them.
  DeviceX = DeviceY = 0;
  FPDF_PageToDevice(fPdfiumPage, X, Y, Width, Height, (int)Rotate, PageX, PageY, &DeviceX, &DeviceY);
}

TPdfIntRect TPdfPage::PageToDevice(int X, int Y, int Width, int Height, const TPdfRect& R, TPdfPageRotation Rotate) {
  TPdfIntRect D;
  PageToDevice(X, Y, Width, Height, R.Left, R.Top, Rotate, D.Left, D.Top);
  PageToDevice(X, Y, Width, Height, R.Right, R.Bottom, Rotate, D.Right, D.Bottom);
  // Rotation can exchange the corners, so they are sorted. For a 100 by 100 page drawn at the same
  // size and turned by 180 degrees, the page rectangle 10, 90, 30, 70 maps to 90, 90, 70, 70 and
  // is returned as 70, 70, 90, 90.
  if (D.Left > D.Right) std::swap(D.Left, D.Right);
  if (D.Top > D.Bottom) std::swap(D.Top, D.Bottom);
  return D;
}

// ---- text ----

bool TPdfPage::TextHandleReady() {
  if (FTextHandle == nullptr) {
    Open();
    FTextHandle = FPDFText_LoadPage(fPdfiumPage);
  }
  return FTextHandle != nullptr;
}

bool TPdfPage::BeginFind(const std::string& SearchString, bool MatchCase, bool MatchWholeWord, bool FromEnd) {
  EndFind();
  if (!TextHandleReady()) return false;
  const std::vector<FPDF_WCHAR> W = ToWide(SearchString);
  unsigned long Flags = 0;
  if (MatchCase) Flags |= 0x01;
  if (MatchWholeWord) Flags |= 0x02;
  // Start index -1 makes the engine begin at the end of the page, for searching backwards. This
  // only prepares the search; FindNext or FindPrev has to be called for the first hit.
  FSearchHandle = FPDFText_FindStart(FTextHandle, W.data(), Flags, FromEnd ? -1 : 0);
  return FSearchHandle != nullptr;
}

void TPdfPage::EndFind() {
  if (FSearchHandle != nullptr) {
    FPDFText_FindClose(FSearchHandle);
    FSearchHandle = nullptr;
  }
}

// Needs a successful BeginFind. Without one, or with no further hit, both outputs are 0 and the
// result is false.
bool TPdfPage::FindNext(int& CharIndex, int& Count) {
  CharIndex = Count = 0;
  if (FSearchHandle == nullptr || !FPDFText_FindNext(FSearchHandle)) return false;
  CharIndex = FPDFText_GetSchResultIndex(FSearchHandle);
  Count = FPDFText_GetSchCount(FSearchHandle);
  return true;
}

bool TPdfPage::FindPrev(int& CharIndex, int& Count) {
  CharIndex = Count = 0;
  if (FSearchHandle == nullptr || !FPDFText_FindPrev(FSearchHandle)) return false;
  CharIndex = FPDFText_GetSchResultIndex(FSearchHandle);
  Count = FPDFText_GetSchCount(FSearchHandle);
  return true;
}

int TPdfPage::GetCharCount() { return TextHandleReady() ? FPDFText_CountChars(FTextHandle) : 0; }

uint32_t TPdfPage::ReadChar(int CharIndex) { return TextHandleReady() ? FPDFText_GetUnicode(FTextHandle, CharIndex) : 0; }

double TPdfPage::GetCharFontSize(int CharIndex) {
  return TextHandleReady() ? FPDFText_GetFontSize(FTextHandle, CharIndex) : 0;
}

TPdfRect TPdfPage::GetCharBox(int CharIndex) {
  TPdfRect R;
  // The engine's order here is left, right, bottom, top, unlike GetTextRect, where it is left,
  // top, right, bottom. Swapping the arguments would compile unnoticed, since all four are
  // doubles.
  if (TextHandleReady()) FPDFText_GetCharBox(FTextHandle, CharIndex, &R.Left, &R.Right, &R.Bottom, &R.Top);
  return R;
}

int TPdfPage::GetCharIndexAt(double PageX, double PageY, double ToleranceX, double ToleranceY) {
  return TextHandleReady() ? FPDFText_GetCharIndexAtPos(FTextHandle, PageX, PageY, ToleranceX, ToleranceY) : 0;
}

std::string TPdfPage::ReadText(int CharIndex, int Count) {
  if (Count <= 0 || !TextHandleReady()) return {};
  const int Chars = FPDFText_CountChars(FTextHandle);
  if (CharIndex < 0 || CharIndex >= Chars) return {};
  // With 10 characters on the page, CharIndex 8 and Count 5, Count becomes 2. Subtracting avoids
  // the overflow that CharIndex + Count could have for a very large Count.
  Count = std::min(Count, Chars - CharIndex);
  // Room for the terminator the engine writes after the characters.
  std::vector<FPDF_WCHAR> Buf((size_t)Count + 1, 0);
  const int n = FPDFText_GetText(FTextHandle, CharIndex, Count, Buf.data());
  // The engine's answer includes the terminator, so 1 means no text.
  if (n < 2) return {};
  return FromUtf16(Buf, (size_t)std::min(n - 1, Count));
}

std::string TPdfPage::GetTextAt(double Left, double Top, double Right, double Bottom) {
  if (!TextHandleReady()) return {};
  const int n = FPDFText_GetBoundedText(FTextHandle, Left, Top, Right, Bottom, nullptr, 0);
  // This count has no terminator, unlike the one in ReadText, hence the spare unit in the buffer.
  // More than 2^26 units are refused rather than allocated.
  if (n <= 0 || n > (1 << 26)) return {};
  std::vector<FPDF_WCHAR> Buf((size_t)n + 1, 0);
  const int m = FPDFText_GetBoundedText(FTextHandle, Left, Top, Right, Bottom, Buf.data(), n);
  return FromUtf16(Buf, (size_t)std::clamp(m, 0, n));
}

int TPdfPage::GetTextRectCount(int CharIndex, int Count) {
  return TextHandleReady() ? FPDFText_CountRects(FTextHandle, CharIndex, Count) : 0;
}

TPdfRect TPdfPage::GetTextRect(int RectIndex) {
  TPdfRect R;
  if (TextHandleReady()) FPDFText_GetRect(FTextHandle, RectIndex, &R.Left, &R.Top, &R.Right, &R.Bottom);
  return R;
}

// ---- links ----

bool TPdfPage::LinkHandleReady() {
  // These links are addresses the engine recognises in the page's text, which is why the text
  // handle has to be there first.
  if (FLinkHandle == nullptr && TextHandleReady()) FLinkHandle = FPDFLink_LoadWebLinks(FTextHandle);
  return FLinkHandle != nullptr;
}

int TPdfPage::GetWebLinkCount() { return LinkHandleReady() ? std::max(0, FPDFLink_CountWebLinks(FLinkHandle)) : 0; }

std::string TPdfPage::GetWebLinkURL(int LinkIndex) {
  if (!LinkHandleReady()) return {};
  const int n = FPDFLink_GetURL(FLinkHandle, LinkIndex, nullptr, 0);
  // The count includes the terminator, so below 2 there is no address. More than 2^24 units are
  // refused.
  if (n < 2 || n > (1 << 24)) return {};
  std::vector<FPDF_WCHAR> Buf((size_t)n + 1, 0);
  const int m = FPDFLink_GetURL(FLinkHandle, LinkIndex, Buf.data(), n);
  if (m < 2) return {};
  return FromUtf16(Buf, (size_t)std::min(m, n));
}

int TPdfPage::GetWebLinkRectCount(int LinkIndex) {
  return LinkHandleReady() ? std::max(0, FPDFLink_CountRects(FLinkHandle, LinkIndex)) : 0;
}

TPdfRect TPdfPage::GetWebLinkRect(int LinkIndex, int RectIndex) {
  TPdfRect R;
  if (LinkHandleReady()) FPDFLink_GetRect(FLinkHandle, LinkIndex, RectIndex, &R.Left, &R.Top, &R.Right, &R.Bottom);
  return R;
}

// ---- forms ----

bool TPdfPage::FormReady() { return FDocument->FForm != nullptr && fPdfiumPage != nullptr; }

int TPdfPage::KeyModifiers(TPdfShiftState Shift, uint32_t KeyData) const {
  int M = 0;
  if (Shift & pssShift) M |= 0x01;
  if (Shift & pssCtrl) M |= 0x02;
  // Alt comes from bit 29 of KeyData, and pssAlt in Shift is not looked at. KeyData 0x20000000
  // together with pssCtrl gives 0x06.
  if (KeyData & (1u << 29)) M |= 0x04;
  return M;
}

// The mouse events differ only in the engine function they call. Positions are page coordinates,
// so a window position has to go through DeviceToPage first.
#define LMR_FORM_MOUSE(Member, Call)                                                                   \
  bool TPdfPage::Member(TPdfShiftState Shift, double PageX, double PageY) {                            \
    return FormReady() && Call(FDocument->FForm, fPdfiumPage, PdfMouseModifiers(Shift), PageX, PageY); \
  }
LMR_FORM_MOUSE(FormEventFocus, FORM_OnFocus)
LMR_FORM_MOUSE(FormEventMouseMove, FORM_OnMouseMove)
LMR_FORM_MOUSE(FormEventLButtonDown, FORM_OnLButtonDown)
LMR_FORM_MOUSE(FormEventLButtonUp, FORM_OnLButtonUp)
LMR_FORM_MOUSE(FormEventRButtonDown, FORM_OnRButtonDown)
LMR_FORM_MOUSE(FormEventRButtonUp, FORM_OnRButtonUp)
#undef LMR_FORM_MOUSE

bool TPdfPage::FormEventMouseWheel(TPdfShiftState Shift, int WheelDelta, double PageX, double PageY) {
  if (!FormReady()) return false;
  const FS_POINTF P{(float)PageX, (float)PageY};
  // Shift turns the wheel sideways: a delta of 120 is sent as (120, 0) with Shift held and as (0,
  // 120) without.
  const bool Horizontal = (Shift & pssShift) != 0;
  return FORM_OnMouseWheel(FDocument->FForm, fPdfiumPage, PdfMouseModifiers(Shift), &P, Horizontal ? WheelDelta : 0,
                           Horizontal ? 0 : WheelDelta) != 0;
}

bool TPdfPage::FormEventKeyDown(int KeyCode, TPdfShiftState Shift, uint32_t KeyData) {
  return FormReady() &&
         FORM_OnKeyDown(FDocument->FForm, fPdfiumPage, KeyCode & 0xFFFF, KeyModifiers(Shift, KeyData)) != 0;
}

bool TPdfPage::FormEventKeyUp(int KeyCode, TPdfShiftState Shift, uint32_t KeyData) {
  return FormReady() &&
         FORM_OnKeyUp(FDocument->FForm, fPdfiumPage, KeyCode & 0xFFFF, KeyModifiers(Shift, KeyData)) != 0;
}

bool TPdfPage::FormEventKeyPress(char16_t Key, TPdfShiftState Shift, uint32_t KeyData) {
  return FormReady() && FORM_OnChar(FDocument->FForm, fPdfiumPage, (int)Key, KeyModifiers(Shift, KeyData)) != 0;
}

bool TPdfPage::FormEventKillFocus() { return FormReady() && FORM_ForceToKillFocus(FDocument->FForm) != 0; }

std::string TPdfPage::FormGetFocusedText() {
  if (!FormReady()) return {};
  return ReadUtf16Bytes(
      [&](void* Buf, unsigned long Len) { return FORM_GetFocusedText(FDocument->FForm, fPdfiumPage, Buf, Len); });
}

std::string TPdfPage::FormGetSelectedText() {
  if (!FormReady()) return {};
  return ReadUtf16Bytes(
      [&](void* Buf, unsigned long Len) { return FORM_GetSelectedText(FDocument->FForm, fPdfiumPage, Buf, Len); });
}

// True means that the call was made on a ready page; the engine's function gives no result to pass
// on.
bool TPdfPage::FormReplaceSelection(const std::string& NewText) {
  if (!FormReady()) return false;
  const std::vector<FPDF_WCHAR> W = ToWide(NewText);
  FORM_ReplaceSelection(FDocument->FForm, fPdfiumPage, W.data());
  return true;
}

bool TPdfPage::FormSelectAllText() { return FormReady() && FORM_SelectAllText(FDocument->FForm, fPdfiumPage) != 0; }
bool TPdfPage::FormCanUndo() { return FormReady() && FORM_CanUndo(FDocument->FForm, fPdfiumPage) != 0; }
bool TPdfPage::FormCanRedo() { return FormReady() && FORM_CanRedo(FDocument->FForm, fPdfiumPage) != 0; }
bool TPdfPage::FormUndo() { return FormReady() && FORM_Undo(FDocument->FForm, fPdfiumPage) != 0; }
bool TPdfPage::FormRedo() { return FormReady() && FORM_Redo(FDocument->FForm, fPdfiumPage) != 0; }

TPdfFormFieldType TPdfPage::HasFormFieldAtPoint(double X, double Y) {
  const int T = FPDFPage_HasFormFieldAtPoint(FDocument->FForm, fPdfiumPage, X, Y);
  // Answers outside 1 to 7 become fftUnknown, so no value without a matching enumerator leaves
  // here.
  return T >= 1 && T <= 7 ? (TPdfFormFieldType)T : fftUnknown;
}

// ---------------------------------------------------------------------------
// Attachments

int TPdfAttachmentList::Count() const {
  FDocument->CheckActive();
  return FPDFDoc_GetAttachmentCount(FDocument->Handle());
}

// The range check is left to the engine: a null handle is reported as an index out of range. The
// returned object refers to the document and must not be used once that is closed.
TPdfAttachment TPdfAttachmentList::GetItem(int Index) const {
  FDocument->CheckActive();
  FPDF_ATTACHMENT H = FPDFDoc_GetAttachment(FDocument->Handle(), Index);
  if (H == nullptr) RangeError("Index", Index);
  return TPdfAttachment(FDocument, H);
}

void TPdfAttachmentList::Delete(int Index) {
  FDocument->CheckActive();
  if (!FPDFDoc_DeleteAttachment(FDocument->Handle(), Index))
    throw EPdfException(IEFormat("Cannot delete the PDF attachment %d", Index));
}

TPdfAttachment TPdfAttachmentList::Add(const std::string& Name) {
  FDocument->CheckActive();
  const std::vector<FPDF_WCHAR> W = ToWide(Name);
  FPDF_ATTACHMENT H = FPDFDoc_AddAttachment(FDocument->Handle(), W.data());
  if (H == nullptr) throw EPdfException("Cannot add the PDF attachment \"" + Name + "\"");
  return TPdfAttachment(FDocument, H);
}

void TPdfAttachment::CheckActive() const {
  // An attachment object without a document passes this check.
  if (FDocument != nullptr) FDocument->CheckActive();
}

std::string TPdfAttachment::StoredName() const {
  CheckActive();
  return ReadUtf16Bytes(
      [&](void* Buf, unsigned long Len) { return FPDFAttachment_GetName(FHandle, static_cast<FPDF_WCHAR*>(Buf), Len); });
}

std::string TPdfAttachment::Name() const {
  // A stored name is only a name: a path in it (written by anyone) must not
  // steer where the content is saved.
  std::string N = StoredName();
  // Both separators count, whichever system wrote the file: "../../a/x.txt" and "a\\x.txt" both
  // give "x.txt". A name ending in a separator, and the names "." and "..", come back empty, so
  // callers must be ready for an empty name.
  const size_t Slash = N.find_last_of("/\\");
  if (Slash != std::string::npos) N = N.substr(Slash + 1);
  if (N == "." || N == "..") N.clear();
  return N;
}

// 0 can mean an empty content or none at all; HasContent tells the two apart.
uint64_t TPdfAttachment::ContentSize() const {
  CheckActive();
  unsigned long n = 0;
  if (!FPDFAttachment_GetFile(FHandle, nullptr, 0, &n)) return 0;
  return n;
}

bool TPdfAttachment::HasContent() const {
  CheckActive();
  unsigned long n = 0;
  return FPDFAttachment_GetFile(FHandle, nullptr, 0, &n) != 0;
}

bool TPdfAttachment::HasKey(const std::string& Key) const {
  CheckActive();
  return FPDFAttachment_HasKey(FHandle, Key.c_str()) != 0;
}

TPdfObjectType TPdfAttachment::GetValueType(const std::string& Key) const {
  CheckActive();
  const int T = FPDFAttachment_GetValueType(FHandle, Key.c_str());
  return T >= 0 && T <= 9 ? (TPdfObjectType)T : otUnknown;
}

// Replaces the whole content. A Count of 0 passes a null pointer, whatever Bytes is, and failure
// is reported by an exception.
void TPdfAttachment::SetContent(const void* Bytes, uint64_t Count) {
  CheckActive();
  if (!FPDFAttachment_SetFile(FHandle, FDocument != nullptr ? FDocument->Handle() : nullptr, Count ? Bytes : nullptr,
                              (unsigned long)Count))
    throw EPdfException("Cannot set the PDF attachment content");
}

void TPdfAttachment::SetContent(const std::vector<uint8_t>& Bytes, int64_t Index, int64_t Count) {
  const int64_t Len = (int64_t)Bytes.size();
  // Tested before the range checks, so an empty part of an empty vector is accepted, where Index 0
  // would otherwise be out of range.
  if (Count == 0) return SetContent(nullptr, 0);
  if (Index < 0 || Index >= Len) RangeError("Index", Index);
  if (Count < 0 || Count > Len - Index) RangeError("Count", Count);
  SetContent(Bytes.data() + Index, (uint64_t)Count);
}

void TPdfAttachment::SetContent(const std::vector<uint8_t>& Bytes) { SetContent(Bytes.data(), Bytes.size()); }

void TPdfAttachment::SetContent(const std::string& Value) { SetContent(Value.data(), Value.size()); }

// Takes what lies between the stream's position and its end. With nothing left, the attachment
// gets empty content.
void TPdfAttachment::LoadFromStream(TStream& Stream) {
  const int64_t n = Stream.Size() - Stream.Position();
  if (n <= 0) return SetContent(nullptr, 0);
  std::vector<uint8_t> B((size_t)n);
  Stream.ReadBuffer(B.data(), n);
  SetContent(B.data(), B.size());
}

void TPdfAttachment::LoadFromFile(const std::string& FileName) {
  TFileStream F(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(F);
}

// Buffer must hold at least ContentSize() bytes. Nothing is written for empty content, and the
// number of bytes the engine reports is not returned.
void TPdfAttachment::GetContent(void* Buffer) const {
  CheckActive();
  const uint64_t n = ContentSize();
  unsigned long Out = 0;
  if (n > 0) FPDFAttachment_GetFile(FHandle, Buffer, (unsigned long)n, &Out);
}

std::vector<uint8_t> TPdfAttachment::GetContentAsBytes() const {
  const uint64_t n = ContentSize();
  if (n == 0) return {};
  // The size comes from the document, so it is compared with the limit before any memory is taken
  // for it.
  if (n > (uint64_t)IELimits().MaxPixelBytes) throw EPdfException("PDF: the attachment is too large to be read");
  std::vector<uint8_t> B((size_t)n);
  GetContent(B.data());
  return B;
}

std::string TPdfAttachment::GetContentAsRawByteString() const {
  const std::vector<uint8_t> B = GetContentAsBytes();
  return std::string(B.begin(), B.end());
}

std::string TPdfAttachment::GetContentAsString(bool Utf16) const {
  const std::string Raw = GetContentAsRawByteString();
  // An odd last byte is dropped, as it cannot form a UTF-16 unit: of 7 bytes, 6 are converted.
  // Without Utf16 the bytes are returned unchanged and are not checked for being UTF-8.
  return Utf16 ? Utf16BytesToUtf8(Raw.substr(0, Raw.size() / 2 * 2), false) : Raw;
}

void TPdfAttachment::SaveToStream(TStream& Stream) const {
  // The content is fetched completely before the first write, so an attachment refused for its
  // size leaves the target untouched.
  const std::vector<uint8_t> B = GetContentAsBytes();
  if (!B.empty()) Stream.WriteBuffer(B.data(), (int64_t)B.size());
}

void TPdfAttachment::SaveToFile(const std::string& FileName) const {
  const std::vector<uint8_t> B = GetContentAsBytes();
  AtomicWriteFile(FileName, B.data(), (int64_t)B.size());
}
