// TDerorIrIO: the object, its worker threads and the routines the load and
// save frames share. Loading lives in deroririo_load.cpp, saving in
// deroririo_save.cpp.
#include "front/deroririo.h"

#include <algorithm>
#include <cstring>

#include "front/iecounts.h"
#include "front/ieinit.h"
#include "record/ieparamsettings.h"
#include "platform/rtl/bytereader.h"
#include "record/ioparams.h"

TIELoadHooks& IELoadHooks() {
  static TIELoadHooks Hooks;
  return Hooks;
}

namespace {

thread_local TIEIOThread* gCurrentIOThread = nullptr;
// Set by DoFinishWork on a worker thread, so the worker knows whether the
// method it ran reported completion.
thread_local bool gFinishReported = false;
// Set by SetLastResult on a worker thread, so the worker knows whether the
// method it ran kept its outcome.
thread_local bool gResultKept = false;

}  // namespace

// ---------------------------------------------------------------------------
// TIEIOThread

TIEIOThread::TIEIOThread(TDerorIrIO* Owner, TIEIOMethodTypes Kind, std::function<void()> Method)
    : fOwner(Owner), fMethodType(Kind), fMethod(std::move(Method)) {}

TIEIOThread::~TIEIOThread() {
  if (fThread.joinable()) fThread.join();
}

void TIEIOThread::Start() { fThread = std::thread([this] { Execute(); }); }

TIEIOThread* TIEIOThread::Current() { return gCurrentIOThread; }

void TIEIOThread::Execute() {
  fThreadID = std::this_thread::get_id();
  gCurrentIOThread = this;
  gFinishReported = false;
  gResultKept = false;
  std::string Escaped;
  try {
    fMethod();
  } catch (const Exception& E) {
    Escaped = E.Message;
  } catch (const std::exception& E) {
    Escaped = E.what();
  } catch (...) {
    Escaped = "the work stopped with an unknown exception";
  }
  if (!Escaped.empty()) {
    fOwner->SetAborting(true);
    // An exception raised before any frame could keep it (the target check,
    // a file that cannot be opened) is the reason.
    if (!gResultKept) fOwner->SetLastResult(Escaped, {});
  }
  // Whoever waits for this work (a view waiting for message 8047) always
  // learns that it ended, also when the method raised before reporting.
  if (!gFinishReported) {
    try {
      fOwner->DoFinishWork();
    } catch (...) {
    }
  }
  gCurrentIOThread = nullptr;
  {
    std::lock_guard<std::mutex> Lock(fOwner->fAsyncThreadsCS);
    auto& List = fOwner->fAsyncThreads;
    List.erase(std::remove(List.begin(), List.end(), this), List.end());
    fFinished = true;
    fOwner->fAsyncThreadsFinished.notify_all();
  }
}

void TIEIOThread::Suspend() { fSuspendRequested = true; }

void TIEIOThread::Resume() {
  std::lock_guard<std::mutex> Lock(fSuspendLock);
  fSuspendRequested = false;
  fSuspendCV.notify_all();
}

void TIEIOThread::CheckPoint() {
  if (!fSuspendRequested) return;
  std::unique_lock<std::mutex> Lock(fSuspendLock);
  fSuspended = true;
  fSuspendCV.wait(Lock, [this] { return !fSuspendRequested.load(); });
  fSuspended = false;
}

// ---------------------------------------------------------------------------
// Construction, destruction

TDerorIrIO::TDerorIrIO() {
  IEInitialiseImageLibrary();
  fOwnBitmap = std::make_unique<TIEBitmap>();
  fIEBitmap = fOwnBitmap.get();
  fIEBitmapCreated = true;
  fParams = std::make_unique<TIOParams>(static_cast<TIEParamsAttachment*>(this));
}

TDerorIrIO::TDerorIrIO(TIEBitmap* Bitmap) : TDerorIrIO() { SetAttachedIEBitmap(Bitmap); }

std::unique_ptr<TDerorIrIO> TDerorIrIO::CreateFromBitmap(TIEBitmap& Bitmap) {
  return std::make_unique<TDerorIrIO>(&Bitmap);
}

TDerorIrIO::~TDerorIrIO() {
  WaitThreads(false);
  CloseDocuments();
  std::list<std::unique_ptr<TIEIOThread>> Store;
  {
    std::lock_guard<std::mutex> Lock(fAsyncThreadsCS);
    Store.swap(fThreadStore);
  }
  Store.clear();  // joins
  Unregister();
}

// ---------------------------------------------------------------------------
// Attachment

void TDerorIrIO::Unregister() {
  if (fDerorIrView != nullptr && fDerorIrViewBitmapChangeHandle != nullptr)
    fDerorIrView->RemoveBitmapChangeEvent(fDerorIrViewBitmapChangeHandle);
  fDerorIrViewBitmapChangeHandle = nullptr;
}

void TDerorIrIO::SetAttachedDerorIr(TIEView* View) {
  Unregister();
  fDerorIrView = View;
  if (View == nullptr) {
    fOwnBitmap = std::make_unique<TIEBitmap>();
    fIEBitmap = fOwnBitmap.get();
    fIEBitmapCreated = true;
    return;
  }
  fOwnBitmap.reset();
  fIEBitmap = View->GetIEBitmap();
  fIEBitmapCreated = false;
  fDerorIrViewBitmapChangeHandle = View->RegisterBitmapChangeEvent([this](int Kind) { BitmapChanged(Kind); });
}

void TDerorIrIO::SetAttachedIEBitmap(TIEBitmap* Bitmap) {
  // Detaching the bitmap of a view leaves the view attached.
  if (Bitmap == nullptr && fDerorIrView != nullptr) return;
  if (Bitmap != nullptr) {
    Unregister();
    fDerorIrView = nullptr;
  }
  SetIEBitmap(Bitmap);
}

void TDerorIrIO::SetIEBitmap(TIEBitmap* Bitmap) {
  fOwnBitmap.reset();
  fIEBitmap = Bitmap;
  fIEBitmapCreated = false;
}

void TDerorIrIO::BitmapChanged(int Kind) {
  if (Kind == ieBitmapChangeDestroying) {
    // The view and its image are going away. A worker still loading into the
    // view's image or posting to the view is stopped and waited for first
    // (workers never wait for the view's thread, so this cannot deadlock);
    // then both are dropped, so that a later load reports the missing target
    // instead of writing into freed memory.
    if (!IsInsideIOThread()) WaitThreads(true);
    fDerorIrView = nullptr;
    fDerorIrViewBitmapChangeHandle = nullptr;
    if (!fIEBitmapCreated) fIEBitmap = nullptr;
  } else if (Kind == ieBitmapChangeReplaced && fDerorIrView != nullptr && !fIEBitmapCreated) {
    fIEBitmap = fDerorIrView->GetIEBitmap();
  }
}

// ---------------------------------------------------------------------------
// Accessors

TIOParams& TDerorIrIO::Params() {
  if (fIEBitmap != nullptr && fIEBitmap->ParamsEnabled && fIEBitmap->Params) return *fIEBitmap->Params;
  return *fParams;
}

// The parameters and the file they were loaded from: a Save of the copy
// proves what it carries against that file as the source's own Save would.
void TDerorIrIO::AssignParams(TDerorIrIO& Source) {
  Params().Assign(Source.Params());
  fLoadedSource = Source.fLoadedSource;
}

void TDerorIrIO::AssignParams(const TIOParams& Source) { Params().Assign(Source); }

bool TDerorIrIO::GetNativePixelFormat() { return Params().NativePixelFormat; }

void TDerorIrIO::SetNativePixelFormat(bool Value) { Params().NativePixelFormat = Value; }

void TDerorIrIO::SetAborting(bool Value) { fAborting = Value; }

void TDerorIrIO::ParamsDpiChanged() {
  if (fDerorIrView != nullptr) fDerorIrView->UpdateDpi(Params().DpiX(), Params().DpiY());
}

int32_t TDerorIrIO::GetBackground() {
  if (fDerorIrView != nullptr) return fDerorIrView->GetBackground();
  return fBackground;
}

void TDerorIrIO::SetBackground(int32_t Value) {
  if (fDerorIrView == nullptr) {
    fBackground = Value;
    return;
  }
  if (!ChangeBackground || fDerorIrView->IsMultiView()) return;
  if (!IsInsideIOThread())
    fDerorIrView->SetBackground(Value);
  else if (fDerorIrView->HasParentWindow())
    // The view is a widget of another thread: it changes its colour when the
    // message arrives.
    fDerorIrView->PostViewMessage(IEM_SETBACKGROUND, static_cast<intptr_t>(Value), 0);
}

void TDerorIrIO::SetDefaultDitherMethod(TIEDitherMethod Value) { fDefaultDitherMethod = Value; }

bool TDerorIrIO::HasActivePDFViewer() {
  return fDerorIrView != nullptr && fDerorIrView->IsDerorIrView() && fDerorIrView->PdfViewerEnabled();
}

int TDerorIrIO::ParamsPDFViewerPageIndex() { return HasActivePDFViewer() ? fDerorIrView->PdfViewerPageIndex() : 0; }

void TDerorIrIO::ParamsSetPDFViewerPageIndex(int Index) {
  if (HasActivePDFViewer()) fDerorIrView->SetPdfViewerPageIndex(Index);
}

int TDerorIrIO::ParamsPDFViewerPageCount() { return HasActivePDFViewer() ? fDerorIrView->PdfViewerPageCount() : 0; }

void TDerorIrIO::SetProgressTask(TIETask Task) {
  fProgressTask = Task;
  // The view is a widget of another thread: a worker leaves it alone (the
  // view resets its task itself when it handles the finish message).
  if (fDerorIrView != nullptr && fDerorIrView->IsDerorIrView() && !IsInsideIOThread())
    fDerorIrView->SetProgressTask(Task);
}

// ---------------------------------------------------------------------------
// Worker threads

bool TDerorIrIO::IsInsideIOThread() {
  std::thread::id Me = std::this_thread::get_id();
  std::lock_guard<std::mutex> Lock(fAsyncThreadsCS);
  for (TIEIOThread* T : fAsyncThreads)
    if (T->ThreadID() == Me) return true;
  return false;
}

int TDerorIrIO::AsyncRunning() {
  std::lock_guard<std::mutex> Lock(fAsyncThreadsCS);
  return static_cast<int>(fAsyncThreads.size());
}

bool TDerorIrIO::NeedsHandOff() { return !fIEBitmapCreated && AsyncMode() && !IsInsideIOThread(); }

void TDerorIrIO::ReapThreads() {
  std::list<std::unique_ptr<TIEIOThread>> Done;
  {
    std::lock_guard<std::mutex> Lock(fAsyncThreadsCS);
    for (auto it = fThreadStore.begin(); it != fThreadStore.end();) {
      if ((*it)->Finished()) {
        Done.push_back(std::move(*it));
        it = fThreadStore.erase(it);
      } else {
        ++it;
      }
    }
  }
  Done.clear();  // joins outside the lock
}

void TDerorIrIO::StartIOThread(TIEIOMethodTypes Kind, std::function<void()> Method) {
  ReapThreads();
  auto Thread = std::make_unique<TIEIOThread>(this, Kind, std::move(Method));
  TIEIOThread* T = Thread.get();
  {
    // Registered before its body begins.
    std::lock_guard<std::mutex> Lock(fAsyncThreadsCS);
    fAsyncThreads.push_back(T);
    fThreadStore.push_back(std::move(Thread));
  }
  fThreadsStarted++;
  try {
    T->Start();
  } catch (...) {
    // No thread could be started: the worker leaves the list again, so that
    // nobody waits for it forever; the caller learns of the failure.
    std::lock_guard<std::mutex> Lock(fAsyncThreadsCS);
    fAsyncThreads.erase(std::remove(fAsyncThreads.begin(), fAsyncThreads.end(), T), fAsyncThreads.end());
    fThreadStore.remove_if([T](const std::unique_ptr<TIEIOThread>& P) { return P.get() == T; });
    fAsyncThreadsFinished.notify_all();
    throw;
  }
}

void TDerorIrIO::WaitThreads(bool AbortAll) {
  // A worker waiting for the list to empty would wait for itself: it waits
  // for the others only.
  TIEIOThread* Me = TIEIOThread::Current();
  {
    std::unique_lock<std::mutex> Lock(fAsyncThreadsCS);
    if (AbortAll) fAborting = true;
    fAsyncThreadsFinished.wait(Lock, [&] {
      return fAsyncThreads.empty() || (fAsyncThreads.size() == 1 && fAsyncThreads[0] == Me);
    });
  }
  if (Me == nullptr) ReapThreads();
}

void TDerorIrIO::SuspendThreads() {
  std::vector<TIEIOThread*> List;
  {
    std::lock_guard<std::mutex> Lock(fAsyncThreadsCS);
    List = fAsyncThreads;
    for (TIEIOThread* T : List) T->Suspend();
  }
  // A worker parks at its next progress report; wait until each one has
  // parked or left the list.
  for (TIEIOThread* T : List) {
    for (;;) {
      {
        std::lock_guard<std::mutex> Lock(fAsyncThreadsCS);
        if (std::find(fAsyncThreads.begin(), fAsyncThreads.end(), T) == fAsyncThreads.end()) break;
        if (T->Suspended()) break;
      }
      std::this_thread::yield();
    }
  }
}

void TDerorIrIO::ResumeThreads() {
  std::lock_guard<std::mutex> Lock(fAsyncThreadsCS);
  for (TIEIOThread* T : fAsyncThreads) T->Resume();
}

// ---------------------------------------------------------------------------
// Routines shared by the load and save frames

void TDerorIrIO::CheckBitmap() {
  bool Ok;
  if (fDerorIrView != nullptr && fDerorIrView->IsDerorIrView() && !IsInsideIOThread()) {
    TIEView* V = fDerorIrView;
    if (V->AsyncLoading()) V->WaitForImageReady();
    if (V->PdfViewerEnabled() && V->PdfViewerNeedSync()) V->PdfViewerSyncToBitmap();
    if (!V->CurrentLayerValid()) V->SetLayersCurrent(0);
    Ok = V->CurrentLayerValid();
    if (Ok && !fIEBitmapCreated) fIEBitmap = V->GetIEBitmap();
    Ok = Ok && fIEBitmap != nullptr;
  } else {
    Ok = fIEBitmap != nullptr;
  }
  if (!Ok) throw EIEException("Active layer does not contain bitmap");
}

bool TDerorIrIO::PrepareBitmap(TIEPixelFormatSet AllowedFormats) {
  CheckBitmap();
  if (fIEBitmap == nullptr) return false;
  try {
    return fIEBitmap->CheckFormat(AllowedFormats, true);
  } catch (const EOutOfMemory&) {
    return false;
  }
}

void TDerorIrIO::Update() {
  if (fDerorIrView == nullptr) return;
  if (IsInsideIOThread()) {
    // Never touch the view from a worker: it repaints itself and runs its
    // image-change handling when the message arrives.
    if (fDerorIrView->HasParentWindow()) fDerorIrView->PostViewMessage(IEM_UPDATE, 0, 0);
    return;
  }
  fDerorIrView->SetUpdateReason(ieurIO);
  fDerorIrView->Update();
  fDerorIrView->ImageChange();
}

void TDerorIrIO::DoIntProgress(void* Sender, int per) {
  if (TIEIOThread* T = TIEIOThread::Current()) {
    if (T->fOwner == this) T->CheckPoint();
  }
  if (!OnProgress) return;
  if (fDerorIrView != nullptr && fDerorIrView->HasParentWindow() && IsInsideIOThread()) {
    fDerorIrView->PostViewMessage(IEM_PROGRESS, per, 0);
    return;
  }
  try {
    OnProgress(Sender, per);
  } catch (...) {
    // A failing progress handler does not stop the work.
  }
}

void TDerorIrIO::DoFinishWork() {
  DoIntProgress(this, 100);
  bool Inside = IsInsideIOThread();
  if (Inside) gFinishReported = true;
  if (OnFinishWork) {
    if (fDerorIrView != nullptr && fDerorIrView->HasParentWindow() && Inside)
      fDerorIrView->PostViewMessage(IEM_FINISHWORK, 0, 0);
    else
      OnFinishWork(this);
  }
  SetProgressTask(ietUnknown);
}

void TDerorIrIO::NotifyImageLoaded() {
  if (fDerorIrView == nullptr || !fDerorIrView->HasParentWindow()) return;
  if (IsInsideIOThread())
    fDerorIrView->PostViewMessage(IEM_IMAGELOADED, 0, 0);
  else
    fDerorIrView->DoImageLoaded(this);
}

void TDerorIrIO::ResetModified(bool Force) {
  if (fIEBitmap != nullptr) fIEBitmap->Modified = false;
  if (fDerorIrView != nullptr && fDerorIrView->IsDerorIrView() && !IsInsideIOThread() &&
      (Force || fDerorIrView->LayersCount() == 1))
    fDerorIrView->SetModified(false);
}

void TDerorIrIO::ApplyDefaultDPI() {
  // The default stands in for display and printing only: the EXIF resolution
  // keeps what the file said (1 x 1 without a unit is an aspect ratio).
  TIOParams& P = Params();
  const TIEParamsGlobalSettings& g = IEParamsGlobalSettings();
  P.SetDpiKeepingExif(P.DpiX() < 2 ? g.DefaultDPIX : P.DpiX(), P.DpiY() < 2 ? g.DefaultDPIY : P.DpiY());
}

void TDerorIrIO::AdjustDPI() {
  if (PrepareBitmap()) MakeSquarePixels(*fIEBitmap, Params(), FilteredAdjustDPI);
}

void TDerorIrIO::UpdatePhotoshopResolution() {
  TIOParams& P = Params();
  TIEMarkerList& M = P.JPEG_MarkerList;
  int idx = M.IndexOf(0xED);
  if (idx < 0) return;
  uint8_t* Data = M.GetMarkerData(idx);
  int64_t Len = M.GetMarkerLength(idx);
  if (Data == nullptr || Len < 6) return;
  static const uint8_t Sig[6] = {'8', 'B', 'I', 'M', 0x03, 0xED};
  int64_t Pos = -1;
  for (int64_t i = 0; i + 6 <= Len; i++) {
    if (std::memcmp(Data + i, Sig, 6) == 0) {
      Pos = i;
      break;
    }
  }
  if (Pos < 0) return;
  Pos += 6;
  if (Pos >= Len) return;
  // Resource name: a length byte and the characters, padded to an even total.
  int64_t NameTotal = 1 + Data[Pos];
  if (NameTotal % 2 != 0) NameTotal++;
  Pos += NameTotal;
  if (Pos + 4 > Len) return;
  const uint32_t Size = IEGetBE32(Data + Pos);
  Pos += 4;
  if (Size < 16) return;
  if (Pos + 16 > Len) return;
  // Resolution as 16.16 fixed point, then the display units (1: pixels per
  // inch) of the resolution and of the size, across and down.
  uint8_t* R = Data + Pos;
  IEPutBE32(R, static_cast<uint32_t>(P.DpiX()) << 16);
  IEPutBE16(R + 4, 1);
  IEPutBE16(R + 6, 1);
  IEPutBE32(R + 8, static_cast<uint32_t>(P.DpiY()) << 16);
  IEPutBE16(R + 12, 1);
  IEPutBE16(R + 14, 1);
}

TProgressRec TDerorIrIO::MakeProgressRec() {
  return TProgressRec([this](void* Sender, int per) { DoIntProgress(Sender, per); }, this, &fAborting);
}

TProgressRec TDerorIrIO::MakeSilentProgressRec() { return TProgressRec::Silent(&fAborting); }


// ---------------------------------------------------------------------------
// The result of the last load or save

void TDerorIrIO::SetLastResult(const std::string& Reason, const std::vector<std::string>& Warnings,
                               const std::vector<TIEWarnKind>& Kinds) {
  if (IsInsideIOThread()) gResultKept = true;
  std::lock_guard<std::mutex> Lock(fLastResultLock);
  fLastError = Reason;
  fLastWarnings = Warnings;
  fLastWarningKinds = Kinds;
  fLastWarningKinds.resize(Warnings.size(), TIEWarnKind::Other);
}

std::string TDerorIrIO::LastError() const {
  std::lock_guard<std::mutex> Lock(fLastResultLock);
  return fLastError;
}

void TDerorIrIO::AddLoadWarning(const std::string& Warning, TIEWarnKind Kind) {
  std::lock_guard<std::mutex> Lock(fLastResultLock);
  fLastWarnings.push_back(Warning);
  fLastWarningKinds.push_back(Kind);
}

std::vector<std::string> TDerorIrIO::LastWarnings() const {
  std::lock_guard<std::mutex> Lock(fLastResultLock);
  return fLastWarnings;
}

std::vector<TIEWarnKind> TDerorIrIO::LastWarningKinds() const {
  std::lock_guard<std::mutex> Lock(fLastResultLock);
  return fLastWarningKinds;
}

bool TDerorIrIO::FailEarly(const std::string& Reason, bool Finish) {
  fAborting = true;
  SetLastResult(Reason, {});
  if (Finish) DoFinishWork();
  return false;
}

bool TDerorIrIO::RunOtherComponent(const std::string& Name, const std::function<bool()>& Load) {
  SetLastResult("", {});
  bool Ok = false;
  try {
    Ok = Load();
  } catch (const Exception& E) {
    if (LastError().empty()) SetLastResult(Name + ": " + E.Message, {});
    throw;
  } catch (const std::exception& E) {
    if (LastError().empty()) SetLastResult(Name + ": " + E.what(), {});
    throw;
  }
  if (!Ok && LastError().empty()) SetLastResult(Name + ": the data could not be read (damaged or unsupported)", {});
  return Ok;
}
