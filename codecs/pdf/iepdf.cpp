// PDF page loading and the document holder of the PDF viewer.
#include "codecs/pdf/iepdf.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "record/ieengines.h"
#include "record/ieiolib.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"

const char* const kPdfNoPages = "PDF: the document holds no pages (or the data is empty)";
const char* const kPdfBrokenXref =
    "PDF: the cross-reference data is broken and no page could be recovered from the objects found in the file";

int PdfRenderFlags(TIEPdfOptions Options) {
  int F = 0;
  if (Options & iepoAnnotations) F |= FPDF_ANNOT;
  if (Options & iepoOptimizeForLCD) F |= FPDF_LCD_TEXT;
  if (Options & iepoNoNativeText) F |= FPDF_NO_NATIVETEXT;
  if (Options & iepoGrayScale) F |= FPDF_GRAYSCALE;
  if (Options & iepoForceHalfTone) F |= FPDF_RENDER_FORCEHALFTONE;
  if (Options & iepoPrinting) F |= FPDF_PRINTING;
  if (Options & iepoNoSmoothing) F |= FPDF_NO_SMOOTH;
  return F;
}

bool IsPdfiumAvailable(bool RaiseError, bool CheckFile) {
  try {
    const bool Ok = LoadPdfiumLibrary(CheckFile);
    if (Ok) IEGetGlobalSettings().AddActivePlugIns(iepiPDFium);
    // The engine is looked for in the program folder (a present file that
    // cannot be loaded raises its own reason above).
    if (!Ok && RaiseError)
      throw EIEException(IEFormat("A required library file (%s) was not found", PdfiumLibraryFileName) + " in " +
                         IEProgramFolder() + "; PDF documents cannot be opened");
    return Ok;
  } catch (...) {
    if (RaiseError) throw;
    return false;
  }
}

bool IsPdfStream(TStream& Stream) {
  if (!IsPdfiumAvailable(false, true)) return false;
  const int64_t Pos = Stream.Position();
  char Buf[10] = {};
  int64_t n = 0;
  try {
    n = Stream.Read(Buf, sizeof(Buf));
  } catch (...) {
    n = 0;
  }
  Stream.SetPosition(Pos);
  return n >= 5 && std::memcmp(Buf, "%PDF-", 5) == 0;
}

// ---------------------------------------------------------------------------
// TIEPdfViewerInteraction

TIEPdfViewerInteraction::TIEPdfViewerInteraction(TIEView* Parent) : fParent(Parent) {}

TIEPdfViewerInteraction::~TIEPdfViewerInteraction() = default;

void TIEPdfViewerInteraction::SetEnabled(bool Value) {
  if (Value) {
    IsPdfiumAvailable(true, true);
    if (!fDocument) fDocument = std::make_unique<TPdfDocument>();
  } else {
    fDocument.reset();
    fPageIndex = 0;
  }
  fEnabled = Value;
}

void TIEPdfViewerInteraction::CheckActive() const {
  if (!Active()) throw EIEException("PdfViewer not active");
}

TPdfDocument& TIEPdfViewerInteraction::Document() {
  CheckActive();
  return *fDocument;
}

void TIEPdfViewerInteraction::Reset() {
  fPageIndex = 0;
  fDocModified = false;
  fWasFormModified = false;
  if (OnReset) OnReset();
}

void TIEPdfViewerInteraction::LoadFromStream(TStream& Stream, const std::string& Password, TIOParams* Params) {
  CheckActive();
  struct TAfter {
    TIEPdfViewerInteraction& V;
    ~TAfter() { V.Reset(); }
  } After{*this};
  fDocument->LoadFromStream(Stream, Password);
  if (Params != nullptr) WriteMetaData(*Params);
}

void TIEPdfViewerInteraction::LoadFromFile(const std::string& FileName, const std::string& Password,
                                           TIOParams* Params) {
  CheckActive();
  struct TAfter {
    TIEPdfViewerInteraction& V;
    ~TAfter() { V.Reset(); }
  } After{*this};
  fDocument->LoadFromFile(FileName, Password, LoadOption);
  if (Params != nullptr) WriteMetaData(*Params);
}

void TIEPdfViewerInteraction::SaveToStream(TStream& Stream) {
  CheckActive();
  fDocument->SaveToStream(Stream, 3, -1);
  fDocModified = false;
  fWasFormModified = false;
  fDocument->SetFormModified(false);
}

void TIEPdfViewerInteraction::SaveToFile(const std::string& FileName) {
  CheckActive();
  fDocument->SaveToFile(FileName, 3, -1);
  fDocModified = false;
  fWasFormModified = false;
  fDocument->SetFormModified(false);
}

void TIEPdfViewerInteraction::Close() {
  if (fDocument) fDocument->Close();
  Reset();
}

int TIEPdfViewerInteraction::PageCount() { return Active() ? fDocument->PageCount() : 0; }

void TIEPdfViewerInteraction::SetPageIndex(int Value) {
  const int Count = PageCount();
  // Without a document the index waits for the next load.
  fPageIndex = Count > 0 ? std::clamp(Value, 0, Count - 1) : std::max(Value, 0);
  if (OnPageChange) OnPageChange();
}

TIEPDFMetaData TIEPdfViewerInteraction::MetaData() {
  CheckActive();
  TIEPDFMetaData M;
  if (!fDocument->Active()) return M;
  try {
    M.Title = fDocument->GetMetaText("Title");
    M.Author = fDocument->GetMetaText("Author");
    M.Subject = fDocument->GetMetaText("Subject");
    M.Keywords = fDocument->GetMetaText("Keywords");
    M.Creator = fDocument->GetMetaText("Creator");
    M.Producer = fDocument->GetMetaText("Producer");
    M.CreationDate = fDocument->GetMetaText("CreationDate");
    M.ModDate = fDocument->GetMetaText("ModDate");
    M.FileVersion = fDocument->FileVersion();
  } catch (...) {
  }
  return M;
}

void TIEPdfViewerInteraction::WriteMetaData(TIOParams& Dest) {
  const TIEPDFMetaData M = MetaData();
  Dest.PDF_Title = M.Title;
  Dest.PDF_Author = M.Author;
  Dest.PDF_Subject = M.Subject;
  Dest.PDF_Keywords = M.Keywords;
  Dest.PDF_Creator = M.Creator;
  Dest.PDF_Producer = M.Producer;
  Dest.PDF_CreateDate = M.CreationDate;
  Dest.PDF_ModifyDate = M.ModDate;
  Dest.PDF_FileVersion = std::to_string(M.FileVersion / 10) + "." + std::to_string(M.FileVersion % 10);
}

// ---------------------------------------------------------------------------
// Rendering

namespace {

// Nearest integer, ties to even; the value was checked to fit.
int RoundEven(double V) { return (int)std::nearbyint(V); }

// The page area, counted at 4 bytes a pixel, drawn in one pass: 32
// megapixels (a camera photo's page at 72 dpi in one pass, a poster at
// 600 dpi in bands).
constexpr int64_t kPdfBandBytes = int64_t(128) << 20;

bool FitsInt(double V) { return std::isfinite(V) && V > -2147483648.0 && V < 2147483647.0; }

// The page drawn on the page colour straight into the bitmap's ie24RGB
// rows (the engine's 3-byte BGR layout, no alpha): no buffer beside the
// bitmap, no pass to copy or to premultiply it.
void DrawPage(TPdfPage& Page, int PageIndex, TIEBitmap& Bitmap, int W, int H, TIEPdfPageRotation Rotation,
              int32_t PageColor, int Flags) {
  // Every pixel is written: filled with the page colour, then drawn over.
  if (!Bitmap.AllocateForOverwrite(W, H, ie24RGB))
    throw EOutOfMemory(IEFormat("PDF: a page of %d x %d pixels cannot be allocated", W, H));
  Bitmap.RemoveAlphaChannel();
  const int64_t Stride = Bitmap.RowLen();
  // Bands bound what the engine allocates beside the bitmap for one pass
  // (groups, masks and images clipped to the band) on tall renders.
  const int Band = (int)std::max<int64_t>(1, std::min<int64_t>(H, kPdfBandBytes / (int64_t(W) * 4)));
  const uint32_t Fill = 0xFF000000u | uint32_t(PageColor & 0xFF) << 16 | uint32_t(PageColor & 0xFF00) |
                        uint32_t((PageColor >> 16) & 0xFF);
  for (int Y0 = 0; Y0 < H; Y0 += Band) {
    const int Rows = std::min(Band, H - Y0);
    TPdfBitmap B(W, Rows, FPDFBitmap_BGR, Bitmap.GetScanLine(Y0), (int)Stride);
    if (B.Bitmap() == nullptr) throw EPdfException("PDF: the engine could not make a bitmap");
    B.FillRect(0, 0, W, Rows, Fill);
    Page.DrawToPdfBitmap(B, 0, -Y0, W, H, (TPdfPageRotation)Rotation, Flags);
    // A page whose content the engine had to cut is not the page.
    const std::string Refused = PdfTakeRenderRefusal();
    if (!Refused.empty()) throw EPdfException(IEFormat("PDF: page %d: %s", PageIndex + 1, Refused.c_str()));
    Page.DrawFormToPdfBitmap(B, 0, -Y0, W, H, (TPdfPageRotation)Rotation, Flags);
  }
}

}  // namespace

bool RenderPdfPage(TIEBitmap* Bitmap, TPdfDocument& Document, int PageIndex, int Width, int Height, int& OrigWidth,
                   int& OrigHeight, int& DpiX, int& DpiY, TIEPdfPageRotation Rotation, int32_t PageColor, int Flags) {
  if (PageIndex > Document.PageCount() - 1) return false;
  TPdfPage& Page = *Document.GetPage(PageIndex);
  const double pw = Page.Width(), ph = Page.Height();
  // Checked before any division: a page without a usable size renders
  // nothing.
  if (!(std::isfinite(pw) && std::isfinite(ph) && pw > 0 && ph > 0))
    throw EPdfException(IEFormat("PDF: page %d has no usable size (%g x %g points)", PageIndex + 1, pw, ph));
  const double Scale = Width >= 1 && Height >= 1 ? std::min(Width / pw, Height / ph) : 1.0;
  const double Wd = Scale * pw, Hd = Scale * ph;
  if (!FitsInt(Wd) || !FitsInt(Hd) || !FitsInt(72 * Scale))
    throw EPdfException(IEFormat("PDF: page %d cannot be rendered at %g x %g pixels", PageIndex + 1, Wd, Hd));
  int W = std::max(1, RoundEven(Wd)), H = std::max(1, RoundEven(Hd));
  if (Rotation == iepr90Clockwise || Rotation == iepr270Clockwise) std::swap(W, H);
  if (Bitmap != nullptr) {
    const TIELimits& L = IELimits();
    if (L.Enabled && (W > L.MaxSide || H > L.MaxSide || int64_t(W) * H * 4 > L.MaxPixelBytes))
      throw EPdfException(IEFormat("PDF: page %d would render at %d x %d pixels; at most %lld pixels a side and %s "
                                   "are allowed (a smaller size or resolution renders it)",
                                   PageIndex + 1, W, H, (long long)L.MaxSide,
                                   IEFormatBytes((double)L.MaxPixelBytes).c_str()));
    DrawPage(Page, PageIndex, *Bitmap, W, H, Rotation, PageColor, Flags);
  }
  OrigWidth = RoundEven(pw);
  OrigHeight = RoundEven(ph);
  DpiX = DpiY = RoundEven(72 * Scale);
  return true;
}

namespace {

// The document of the file whose pages were read last, kept open for a
// moment: a user paging through a long PDF would otherwise have the file
// opened, its cross-reference read and its page tree walked for every page.
// A file is known by its device, inode, size and change time (a changed or
// replaced file is opened anew), its start in the stream and the password.
// A load takes the document out while it draws, so two threads never share
// one; a load on another thread opens its own. Two seconds after its last
// use the document is closed, so the file (a removable disk) is not held.
struct TPdfDocKey {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  int64_t ChangeNs = 0;
  int64_t Start = 0;
  std::string Password;
  // The bounds the engine was given when the document was opened.
  bool LimitsOn = true;
  int64_t FreeBytes = 0, MaxFrames = 0, MaxPixelBytes = 0;
  double Ratios[6] = {};
  bool operator==(const TPdfDocKey&) const = default;
};

struct TPdfDocCache {
  std::mutex Lock;
  std::condition_variable Wake;
  TPdfDocKey Key;
  std::unique_ptr<TIEPdfViewerInteraction> Holder;
  std::vector<std::string> OpenMessages;  // the engine's reports on opening it
  std::chrono::steady_clock::time_point LastUse;
  std::chrono::milliseconds Keep{2000};
  bool ReaperStarted = false, Closing = false;
  int64_t Opens = 0;

  static TPdfDocCache& Get() {
    static TPdfDocCache* C = new TPdfDocCache;  // never destroyed: the reaper may outlive static destructors
    return *C;
  }
  // Closes the kept document; under Lock.
  void DropLocked() {
    Holder.reset();
    OpenMessages.clear();
    Key = {};
  }
  void StartReaperLocked() {
    if (ReaperStarted) return;
    ReaperStarted = true;
    // At exit the document is closed before the engine goes, and the reaper
    // never touches it again.
    std::atexit([] {
      TPdfDocCache& C = Get();
      std::lock_guard<std::mutex> G(C.Lock);
      C.Closing = true;
      C.DropLocked();
    });
    std::thread([this] {
      std::unique_lock<std::mutex> G(Lock);
      for (;;) {
        if (Closing) return;
        if (Holder == nullptr) {
          Wake.wait(G);
          continue;
        }
        const auto Due = LastUse + Keep;
        if (std::chrono::steady_clock::now() >= Due)
          DropLocked();
        else
          Wake.wait_until(G, Due);
      }
    }).detach();
  }
};

thread_local std::vector<std::string> tReusedMessages;  // the kept document's opening reports, for this load

bool FileKey(TStream& Stream, const std::string& Password, TPdfDocKey& Key) {
  auto* F = dynamic_cast<TFileStream*>(&Stream);
  struct stat St{};
  if (F == nullptr || F->Handle() < 0 || ::fstat(F->Handle(), &St) != 0 || !S_ISREG(St.st_mode)) return false;
  Key.Dev = St.st_dev;
  Key.Ino = St.st_ino;
  Key.Size = St.st_size;
  Key.ChangeNs = int64_t(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
  Key.Start = Stream.Position();
  Key.Password = Password;
  const TIELimits& L = IELimits();
  Key.LimitsOn = L.Enabled;
  Key.FreeBytes = L.FreeBytes;
  Key.MaxFrames = L.MaxFrames;
  Key.MaxPixelBytes = L.MaxPixelBytes;
  const double Ratios[6] = {L.RatioDeflate, L.RatioFax, L.RatioLZW, L.RatioLossy, L.RatioRLE, L.RatioUncompressed};
  std::copy(std::begin(Ratios), std::end(Ratios), Key.Ratios);
  // A file written a moment ago may be written again within the clock's
  // step, with the same size and time: it is not kept.
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  return int64_t(Now.tv_sec) - int64_t(St.st_mtim.tv_sec) > 2;
}

}  // namespace

void PdfKeepDocumentForTests(int Milliseconds, int64_t* Opens) {
  TPdfDocCache& C = TPdfDocCache::Get();
  std::lock_guard<std::mutex> G(C.Lock);
  if (Milliseconds >= 0) C.Keep = std::chrono::milliseconds(Milliseconds);
  if (Opens != nullptr) *Opens = C.Opens;
  C.Wake.notify_all();
}

int RenderPdfStreamPage(TIEBitmap* Bitmap, TIOParams* Dest, TStream& Stream, int PageIndex, int Width, int Height,
                        const std::string& Password, int& OrigWidth, int& OrigHeight, int& DpiX, int& DpiY,
                        TIEPdfPageRotation Rotation, int32_t PageColor, int Flags, std::string* Reason) {
  tReusedMessages.clear();
  TPdfDocCache& Cache = TPdfDocCache::Get();
  TPdfDocKey Key;
  const bool Keyed = FileKey(Stream, Password, Key);
  std::unique_ptr<TIEPdfViewerInteraction> Holder;
  std::vector<std::string> OpenMessages;
  if (Keyed) {
    std::lock_guard<std::mutex> G(Cache.Lock);
    if (Cache.Holder != nullptr && Cache.Key == Key) {
      Holder = std::move(Cache.Holder);
      OpenMessages = std::move(Cache.OpenMessages);
      Cache.DropLocked();
      tReusedMessages = OpenMessages;
    }
  }
  try {
    if (Holder == nullptr) {
      Holder = std::make_unique<TIEPdfViewerInteraction>(nullptr);
      Holder->SetEnabled(true);
      Holder->LoadFromStream(Stream, Password);
      if (Keyed) {
        // Kept with the document, and handed to this load as the engine
        // would have.
        OpenMessages = PdfTakeEngineMessages();
        tReusedMessages = OpenMessages;
        std::lock_guard<std::mutex> G(Cache.Lock);
        ++Cache.Opens;
      }
    }
    if (Flags < 0) Flags = Holder->RenderFlags();
    if (PageIndex < 0) throw EPdfException(IEFormat("PDF: page index %d is not valid", PageIndex));
    RenderPdfPage(Bitmap, Holder->Document(), PageIndex, Width, Height, OrigWidth, OrigHeight, DpiX, DpiY, Rotation,
                  PageColor, Flags);
    const int Count = Holder->PageCount();
    if (Count == 0 && Reason != nullptr && !Holder->Document().ValidCrossReference())
      *Reason = kPdfBrokenXref;
    if (Dest != nullptr) Holder->WriteMetaData(*Dest);
    if (Keyed && Count > 0) {
      std::unique_ptr<TIEPdfViewerInteraction> Older;
      std::lock_guard<std::mutex> G(Cache.Lock);
      if (!Cache.Closing) {
        Older = std::move(Cache.Holder);
        Cache.Key = Key;
        Cache.Holder = std::move(Holder);
        Cache.OpenMessages = std::move(OpenMessages);
        Cache.LastUse = std::chrono::steady_clock::now();
        Cache.StartReaperLocked();
        Cache.Wake.notify_all();
      }
    }
    return Count;
  } catch (const std::exception& E) {
    if (Reason != nullptr) *Reason = E.what();
    return -1;
  }
}

int RenderPdfViewerPage(TIEBitmap& Bitmap, TIEPdfViewerInteraction& Viewer, int PageIndex, int Width, int Height,
                        int& OrigWidth, int& OrigHeight, int& DpiX, int& DpiY) {
  RenderPdfPage(&Bitmap, Viewer.Document(), PageIndex, Width, Height, OrigWidth, OrigHeight, DpiX, DpiY,
                Viewer.ViewRotation, Viewer.PageColor, Viewer.RenderFlags());
  return Viewer.PageCount();
}

std::vector<std::string> PdfTakeReusedMessages() {
  std::vector<std::string> M;
  M.swap(tReusedMessages);
  return M;
}
