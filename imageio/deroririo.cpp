// TDerorIrIO: the object, its worker threads, the loading entry points and
// the per-format load frame. Saving lives in deroririo_save.cpp.
#include "imageio/deroririo.h"

#include <algorithm>
#include <cstring>

#include "codecs/tiffjpeg/iebufstreams.h"
#include "imageio/iecounts.h"
#include "imageio/ieregistry.h"
#include "imageio/iesettings.h"
#include "imageio/params/ieparamsettings.h"
#include "sysutils.h"

// The table is a local static, so it exists from the first call whatever the order in which other
// static objects are built, and registering code fills it through the returned reference. An entry
// that nobody filled stays unusable: the loads below test a function entry for null before they
// call it and then fail or take a simpler path.
TIELoadHooks& IELoadHooks() {
  static TIELoadHooks Hooks;
  return Hooks;
}

namespace {

// Points to the worker whose Execute runs on this thread and is null on a thread that runs none.
// WaitThreads and DoIntProgress use it to find out who is calling without taking the list lock.
thread_local TIEIOThread* gCurrentIOThread = nullptr;
// Set by DoFinishWork on a worker thread, so the worker knows whether the
// method it ran reported completion.
thread_local bool gFinishReported = false;

// Passed to RemoveAlphaChannel before a read. Its three colour bytes are equal, so red-first and
// blue-first order give the same colour.
constexpr int32_t kWhite = 0xFFFFFF;

// Text of the first Count bytes up to the first zero byte.
std::string HeaderMagic(const uint8_t* Bytes, int Count) {
  // The cut at the zero byte makes the terminator part of the test: five bytes "TIFF" plus zero
  // give "TIFF", while "TIFFX" gives five characters and matches nothing. The caller must own at
  // least Count readable bytes.
  std::string S;
  for (int i = 0; i < Count && Bytes[i] != 0; i++) S += static_cast<char>(Bytes[i]);
  return S;
}

// Reads bytes 8 to 11 of a 12-byte stream header as a little-endian number, so 00 01 00 00 gives
// 256. Each byte is widened to 32 unsigned bits before its shift, which keeps a top byte of 0x80
// or more well defined. Such a length comes out negative, and the callers reject it.
int32_t HeaderLength(const uint8_t* Header) {
  return static_cast<int32_t>(static_cast<uint32_t>(Header[8]) | (static_cast<uint32_t>(Header[9]) << 8) |
                              (static_cast<uint32_t>(Header[10]) << 16) | (static_cast<uint32_t>(Header[11]) << 24));
}

// Looks for the extension together with a closing semicolon, so whole entries are compared: ".mpe"
// becomes ".mpe;" and matches "*.MPE;" but not "*.MPEG;". The semicolon added to the list gives
// its last entry the same ending. A missing extension or a lone dot is refused first.
bool ExtensionInList(const std::string& FileName, const char* List) {
  std::string E = LowerCase(ExtractFileExt(FileName));
  if (E.size() < 2) return false;
  return (LowerCase(List) + ";").find(E + ";") != std::string::npos;
}

bool StartsWithText(const std::string& S, const char* Prefix) {
  size_t n = std::strlen(Prefix);
  return S.size() >= n && SameText(S.substr(0, n), Prefix);
}

// The codec library's "missing or outdated" message names the version it
// expects; parameters-only reads swallow exactly that failure.
bool IsCodecLibraryMissing(const std::exception& E) {
  // The match is on the message text, so this literal and the codec library's message have to
  // change together; otherwise ReadParamsOnly would pass the failure on as an exception.
  return std::string(E.what()).find("6.0.0.0") != std::string::npos;
}

// Restores AsyncMode when a load ends, also through an exception.
class TAsyncModeGuard {
public:
  // The mode is saved here, so the guard must be made before LoadFromFile switches the mode on.
  // The destructor runs after the returned call has been evaluated, by which time that call has
  // already decided whether to hand its work to a worker.
  explicit TAsyncModeGuard(TDerorIrIO& IO) : fIO(IO), fSaved(IO.AsyncMode()) {}
  ~TAsyncModeGuard() { fIO.SetAsyncMode(fSaved); }

private:
  TDerorIrIO& fIO;
  bool fSaved;
};

// Gives the six-bit value of a character: 'A' is 0, 'a' is 26, '0' is 52. Everything outside the
// standard alphabet, '=' included, gives -1, which LoadFromText takes as the end of the data.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// TIEIOThread

TIEIOThread::TIEIOThread(TDerorIrIO* Owner, TIEIOMethodTypes Kind, std::function<void()> Method)
    : fOwner(Owner), fMethodType(Kind), fMethod(std::move(Method)) {}

// Waits for the thread to end. The object must therefore not be destroyed on its own thread, nor
// while fAsyncThreadsCS is held, because Execute takes that lock in its last step. A worker that
// was never started is not joinable and is skipped.
TIEIOThread::~TIEIOThread() {
  if (fThread.joinable()) fThread.join();
}

// The thread keeps a pointer to this object, so the object has to stay where it is until the join.
// StartIOThread puts it in its lists before this call, so that Execute always finds itself there
// to remove.
void TIEIOThread::Start() { fThread = std::thread([this] { Execute(); }); }

TIEIOThread* TIEIOThread::Current() { return gCurrentIOThread; }

// Runs the method, makes sure that completion is reported, and leaves the owner's list last. No
// exception may get out of here, since one that escapes a thread function ends the process.
void TIEIOThread::Execute() {
  // IsInsideIOThread recognises a worker by this id, so it has to be set before the method runs.
  // Without it the method would take itself for an outside caller and could touch the view or hand
  // its work on again.
  fThreadID = std::this_thread::get_id();
  gCurrentIOThread = this;
  gFinishReported = false;
  try {
    fMethod();
  } catch (...) {
    // The exception ends here, because the call that started the worker has already returned. What
    // remains of it for the owner is the aborted state.
    fOwner->SetAborting(true);
  }
  // Whoever waits for this work (a view waiting for message 8047) always
  // learns that it ended, also when the method raised before reporting.
  if (!gFinishReported) {
    // Without a view window DoFinishWork calls the user's handler directly on this thread, and
    // that handler may raise.
    try {
      fOwner->DoFinishWork();
    } catch (...) {
    }
  }
  gCurrentIOThread = nullptr;
  {
    // Leaving the list, the finished mark and the wake-up happen under one lock, so a waiter sees
    // them together. This comes after the completion report, since from here on WaitThreads may
    // return and the owner may begin to go away. The join in ReapThreads or in the owner's
    // destructor keeps the mutex alive until this block has released it.
    std::lock_guard<std::mutex> Lock(fOwner->fAsyncThreadsCS);
    auto& List = fOwner->fAsyncThreads;
    List.erase(std::remove(List.begin(), List.end(), this), List.end());
    fFinished = true;
    fOwner->fAsyncThreadsFinished.notify_all();
  }
}

// This is a request and stops nothing by itself: the worker parks when it next reaches CheckPoint
// through a progress report. SuspendThreads does the waiting.
void TIEIOThread::Suspend() { fSuspendRequested = true; }

// The request is cleared under the lock that CheckPoint waits with. Otherwise the wake-up could
// fall between the worker's test and its sleep, and the worker would stay parked.
void TIEIOThread::Resume() {
  std::lock_guard<std::mutex> Lock(fSuspendLock);
  fSuspendRequested = false;
  fSuspendCV.notify_all();
}

// Runs at progress reports, so the usual case leaves without taking the lock. The wait tests the
// request again on each wake-up, which covers spurious wake-ups and a Resume that came before the
// lock was taken.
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
  // The component starts with an image of its own. fIEBitmapCreated records that fIEBitmap points
  // to that image, and while it is true NeedsHandOff answers false, so loads run on the calling
  // thread even in asynchronous mode.
  fOwnBitmap = std::make_unique<TIEBitmap>();
  fIEBitmap = fOwnBitmap.get();
  fIEBitmapCreated = true;
  fParams = std::make_unique<TIOParams>(static_cast<TIEParamsAttachment*>(this));
}

// Builds the complete default object first and then swaps its image for the given one. With a null
// Bitmap the own image is dropped as well, and the component is left without a target.
TDerorIrIO::TDerorIrIO(TIEBitmap* Bitmap) : TDerorIrIO() { SetAttachedIEBitmap(Bitmap); }

std::unique_ptr<TDerorIrIO> TDerorIrIO::CreateFromBitmap(TIEBitmap& Bitmap) {
  return std::make_unique<TDerorIrIO>(&Bitmap);
}

// Work in progress is allowed to finish here, not aborted. The worker objects are then moved out
// of the store and joined without the lock, and the view is let go last because a worker may post
// to it until it has ended.
TDerorIrIO::~TDerorIrIO() {
  WaitThreads(false);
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
  // Needs the old view pointer, so callers run it before they change fDerorIrView. Clearing the
  // handle makes a second call do nothing; the view pointer itself is left to the caller.
  if (fDerorIrView != nullptr && fDerorIrViewBitmapChangeHandle != nullptr)
    fDerorIrView->RemoveBitmapChangeEvent(fDerorIrViewBitmapChangeHandle);
  fDerorIrViewBitmapChangeHandle = nullptr;
}

// With a view, the component borrows the view's current image and follows its later changes
// through BitmapChanged. With null it gets a new, empty image of its own, so it still has
// something to load into.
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
  // Attaching a bitmap ends the tie to a view. Null without a view goes straight to SetIEBitmap,
  // which leaves the component without a target until something is attached again.
  if (Bitmap != nullptr) {
    Unregister();
    fDerorIrView = nullptr;
  }
  SetIEBitmap(Bitmap);
}

// The given bitmap stays the caller's and has to outlive its use here. It must not be the
// component's own image, because the first statement frees that one.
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
    // The handle is just forgotten, not removed, since the view that issued it is being destroyed.
    // An image of the component's own survives; a borrowed pointer is cleared.
    fDerorIrView = nullptr;
    fDerorIrViewBitmapChangeHandle = nullptr;
    if (!fIEBitmapCreated) fIEBitmap = nullptr;
  } else if (Kind == ieBitmapChangeReplaced && fDerorIrView != nullptr && !fIEBitmapCreated) {
    // The view now holds another image object, and the pointer kept here would refer to the old
    // one.
    fIEBitmap = fDerorIrView->GetIEBitmap();
  }
}

// ---------------------------------------------------------------------------
// Accessors

TIOParams& TDerorIrIO::Params() {
  // An image that carries an enabled parameter record takes precedence over the component's own
  // record. The answer therefore depends on the current image: code that keeps the reference has
  // to fetch it again after CheckBitmap, which may switch images. LoadFromFile does so with P0 and
  // P.
  if (fIEBitmap != nullptr && fIEBitmap->ParamsEnabled && fIEBitmap->Params) return *fIEBitmap->Params;
  return *fParams;
}

void TDerorIrIO::AssignParams(TDerorIrIO& Source) { Params().Assign(Source.Params()); }

void TDerorIrIO::AssignParams(const TIOParams& Source) { Params().Assign(Source); }

bool TDerorIrIO::GetNativePixelFormat() { return Params().NativePixelFormat; }

void TDerorIrIO::SetNativePixelFormat(bool Value) { Params().NativePixelFormat = Value; }

void TDerorIrIO::SetAborting(bool Value) { fAborting = Value; }

// An attached view's colour takes precedence over the stored one, so fBackground counts only while
// no view is attached.
int32_t TDerorIrIO::GetBackground() {
  if (fDerorIrView != nullptr) return fDerorIrView->GetBackground();
  return fBackground;
}

// With a view the colour is passed on only when ChangeBackground is set, the view is not a
// multi-view and the caller is not a worker. In the other cases the value is dropped silently, so
// a PNG loaded by a worker leaves the view's background alone.
void TDerorIrIO::SetBackground(int32_t Value) {
  if (fDerorIrView == nullptr) {
    fBackground = Value;
  } else if (ChangeBackground && !fDerorIrView->IsMultiView() && !IsInsideIOThread()) {
    fDerorIrView->SetBackground(Value);
  }
}

void TDerorIrIO::SetDefaultDitherMethod(TIEDitherMethod Value) { fDefaultDitherMethod = Value; }

// Decides whether page requests go to the viewer. Without an active viewer the page index and page
// count both read as 0 and setting the index does nothing.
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
  // Considers this component's workers and no others, unlike TIEIOThread::Current. It takes
  // fAsyncThreadsCS, which is not recursive, so it must not be called while that lock is held.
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

// True when an asynchronous load into a borrowed image is called from outside. The worker calls
// the same public method again; there the inside test gives false, so the second pass does the
// work instead of starting another thread.
bool TDerorIrIO::NeedsHandOff() { return !fIEBitmapCreated && AsyncMode() && !IsInsideIOThread(); }

void TDerorIrIO::ReapThreads() {
  std::list<std::unique_ptr<TIEIOThread>> Done;
  {
    // Finished is set under this lock, so a worker found finished needs nothing more from the
    // lists. Unfinished ones stay in the store, which owns them.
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

// Clears away earlier finished workers first, so the store does not grow with each asynchronous
// load. Method runs after this call has returned, so what it captures by reference has to be kept
// alive by the caller until the work ends.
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
  // LoadFromFile compares this counter before and after its first attempt to learn whether that
  // attempt went to a worker, which the boolean result alone does not tell.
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
    // The abort flag is set under the lock and before the wait, so running work can end early at
    // its next check of the flag. Without AbortAll the work runs to its normal end. The wait
    // releases the lock, which lets the workers take themselves off the list.
    std::unique_lock<std::mutex> Lock(fAsyncThreadsCS);
    if (AbortAll) fAborting = true;
    fAsyncThreadsFinished.wait(Lock, [&] {
      return fAsyncThreads.empty() || (fAsyncThreads.size() == 1 && fAsyncThreads[0] == Me);
    });
  }
  // Reaping joins threads, so it is left to outside callers; a worker leaves it to a later call.
  if (Me == nullptr) ReapThreads();
}

void TDerorIrIO::SuspendThreads() {
  std::vector<TIEIOThread*> List;
  {
    std::lock_guard<std::mutex> Lock(fAsyncThreadsCS);
    // The list is copied so that the waiting below can happen without holding the lock, which a
    // finishing worker needs in order to leave.
    List = fAsyncThreads;
    for (TIEIOThread* T : List) T->Suspend();
  }
  // A worker parks at its next progress report; wait until each one has
  // parked or left the list.
  for (TIEIOThread* T : List) {
    for (;;) {
      {
        std::lock_guard<std::mutex> Lock(fAsyncThreadsCS);
        // This test has to come before T is used: a worker that has left the list may already have
        // been freed by a reap, and its pointer is then good for comparison only. Both breaks
        // leave the inner loop and go on to the next worker.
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
  // Brings a view up to date before its image is used: a pending load is waited for, the PDF page
  // is copied into the bitmap, and an invalid current layer is replaced by layer 0. The public
  // loads mostly call this before handing off, so that the work on the view happens on the
  // caller's thread. A worker tests just the pointer.
  bool Ok;
  if (fDerorIrView != nullptr && fDerorIrView->IsDerorIrView() && !IsInsideIOThread()) {
    TIEView* V = fDerorIrView;
    if (V->AsyncLoading()) V->WaitForImageReady();
    if (V->PdfViewerEnabled() && V->PdfViewerNeedSync()) V->PdfViewerSyncToBitmap();
    if (!V->CurrentLayerValid()) V->SetLayersCurrent(0);
    Ok = V->CurrentLayerValid();
    // The steps above may have changed the current layer, and with it the image that a load has to
    // fill.
    if (Ok && !fIEBitmapCreated) fIEBitmap = V->GetIEBitmap();
    Ok = Ok && fIEBitmap != nullptr;
  } else {
    Ok = fIEBitmap != nullptr;
  }
  if (!Ok) throw EIEException("Active layer does not contain bitmap");
}

// Running out of memory while the format is checked comes back as false, which the load frames
// turn into a quiet failure. A missing image still raises, from CheckBitmap.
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
  // The reason is set first, so that the view has it when the next two calls run its repaint and
  // its image-change handling.
  fDerorIrView->SetUpdateReason(ieurIO);
  fDerorIrView->Update();
  fDerorIrView->ImageChange();
}

// The pause comes before the handler test, so a worker can be suspended even when nobody listens
// to progress. The owner is compared because a worker of another component may report through this
// one, and that worker must not park here.
void TDerorIrIO::DoIntProgress(void* Sender, int per) {
  if (TIEIOThread* T = TIEIOThread::Current()) {
    if (T->fOwner == this) T->CheckPoint();
  }
  if (!OnProgress) return;
  if (fDerorIrView != nullptr && fDerorIrView->HasParentWindow() && IsInsideIOThread()) {
    // The handler then runs where the view handles its messages, not on the worker. Without a view
    // window there is nowhere to post to, and a worker calls the handler directly.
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
  // Completion begins with a report of 100 per cent, also after a failed or aborted load.
  DoIntProgress(this, 100);
  bool Inside = IsInsideIOThread();
  // Set before the handler is called, so that Execute does not report again when the handler
  // raises.
  if (Inside) gFinishReported = true;
  if (OnFinishWork) {
    if (fDerorIrView != nullptr && fDerorIrView->HasParentWindow() && Inside)
      fDerorIrView->PostViewMessage(IEM_FINISHWORK, 0, 0);
    else
      OnFinishWork(this);
  }
  SetProgressTask(ietUnknown);
}

// Without a view that has a window this does nothing. The load frames call it before DoFinishWork,
// so the view hears of the image before it hears that the work ended.
void TDerorIrIO::NotifyImageLoaded() {
  if (fDerorIrView == nullptr || !fDerorIrView->HasParentWindow()) return;
  if (IsInsideIOThread())
    fDerorIrView->PostViewMessage(IEM_IMAGELOADED, 0, 0);
  else
    fDerorIrView->DoImageLoaded(this);
}

// A load replaces the image of one layer, so the view as a whole counts as unmodified only if that
// is its single layer. Force clears the view's flag whatever the number of layers.
void TDerorIrIO::ResetModified(bool Force) {
  if (fIEBitmap != nullptr) fIEBitmap->Modified = false;
  if (fDerorIrView != nullptr && fDerorIrView->IsDerorIrView() && !IsInsideIOThread() &&
      (Force || fDerorIrView->LayersCount() == 1))
    fDerorIrView->SetModified(false);
}

// A resolution of 0 or 1 counts as not given. Each axis is tested on its own, so a file that
// states one of them keeps it and gets the default for the other.
void TDerorIrIO::ApplyDefaultDPI() {
  TIOParams& P = Params();
  if (P.DpiX() < 2) P.SetDpiX(IEParamsGlobalSettings().DefaultDPIX);
  if (P.DpiY() < 2) P.SetDpiY(IEParamsGlobalSettings().DefaultDPIY);
}

// Uses the resolutions in the record, so the load frames fill in the defaults before they call it.
// If the bitmap cannot be prepared, the image stays as it is.
void TDerorIrIO::AdjustDPI() {
  if (PrepareBitmap()) MakeSquarePixels(*fIEBitmap, Params(), FilteredAdjustDPI);
}

// Writes the current resolution into the Photoshop block that a JPEG carries in its APP13 marker,
// so the block agrees with the record. The bytes are patched in place and the marker keeps its
// length; if anything does not fit, the method returns before writing.
void TDerorIrIO::UpdatePhotoshopResolution() {
  TIOParams& P = Params();
  TIEMarkerList& M = P.JPEG_MarkerList;
  int idx = M.IndexOf(0xED);
  if (idx < 0) return;
  uint8_t* Data = M.GetMarkerData(idx);
  int64_t Len = M.GetMarkerLength(idx);
  if (Data == nullptr || Len < 6) return;
  // The signature "8BIM" followed by resource id 0x03ED, which is Photoshop's resolution resource.
  static const uint8_t Sig[6] = {'8', 'B', 'I', 'M', 0x03, 0xED};
  int64_t Pos = -1;
  // The search moves one byte at a time and needs no knowledge of the resources before the wanted
  // one. The bound keeps all six compared bytes inside the marker.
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
  uint32_t Size = (uint32_t(Data[Pos]) << 24) | (uint32_t(Data[Pos + 1]) << 16) | (uint32_t(Data[Pos + 2]) << 8) |
                  uint32_t(Data[Pos + 3]);
  Pos += 4;
  // The size stated in the resource and the bytes really present are both checked, because 16
  // bytes are written below and either number may be too small.
  if (Size < 16) return;
  if (Pos + 16 > Len) return;
  auto Put32 = [&](int64_t At, uint32_t V) {
    Data[At] = uint8_t(V >> 24);
    Data[At + 1] = uint8_t(V >> 16);
    Data[At + 2] = uint8_t(V >> 8);
    Data[At + 3] = uint8_t(V);
  };
  auto Put16 = [&](int64_t At, uint16_t V) {
    Data[At] = uint8_t(V >> 8);
    Data[At + 1] = uint8_t(V);
  };
  // Resolutions are stored as big-endian 16.16 fixed point, so 300 becomes 01 2C 00 00. The
  // horizontal value is followed by two 16-bit units and the vertical one by two more; the value 1
  // means pixels per inch and, for the display unit, inches.
  Put32(Pos, static_cast<uint32_t>(P.DpiX()) << 16);
  Put16(Pos + 4, 1);
  Put16(Pos + 6, 1);
  Put32(Pos + 8, static_cast<uint32_t>(P.DpiY()) << 16);
  Put16(Pos + 12, 1);
  Put16(Pos + 14, 1);
}

// The record holds the address of fAborting, so a codec that gives up and a caller that sets
// Aborting meet in the same flag. It also points to this component, which has to outlive the codec
// call.
TProgressRec TDerorIrIO::MakeProgressRec() {
  return TProgressRec([this](void* Sender, int per) { DoIntProgress(Sender, per); }, this, &fAborting);
}

TProgressRec TDerorIrIO::MakeSilentProgressRec() { return TProgressRec::Silent(&fAborting); }

// ---------------------------------------------------------------------------
// The load frame

bool TDerorIrIO::LoadCore(TStream& Stream, const std::string& FileName, int FileType, const TLoadCore& Read,
                          bool DefaultDPI, bool AllowAdjustDPI, bool NameBeforeRead) {
  // LoadFileFrame sets this flag while it opens the file, so it must be cleared before the codec
  // looks at it. The frame then prepares the target, lets Read fill it, completes the parameters
  // and reports. Success means that the flag is still clear at the end.
  fAborting = false;
  TProgressRec Progress = MakeProgressRec();
  bool Result = false;
  try {
    // The flag is not set on this path; false and the two reports are what the caller gets.
    if (!PrepareBitmap()) {
      NotifyImageLoaded();
      DoFinishWork();
      return false;
    }
    SetProgressTask(ietLoading);
    TIOParams& P = Params();
    // The record is reused from load to load, so details of the previous file are cleared before
    // the reader adds its own. The old alpha channel goes for the same reason.
    P.ResetInfo();
    fIEBitmap->RemoveAlphaChannel(false, kWhite);
    // Used for external formats, whose read function can then find the name and the type in the
    // record. They are written again below, whatever the reader left there.
    if (NameBeforeRead) {
      P.FileName = FileName;
      P.FileType = FileType;
    }
    TIEMaskPtr Mask;
    Read(Stream, Progress, Mask);
    // Has to come before AdjustDPI, which would otherwise work with a resolution that the file did
    // not give.
    if (DefaultDPI) ApplyDefaultDPI();
    // Readers that find transparency hand it back separately. It is applied before the resolution
    // adjustment, so that the image and its alpha are complete when the pixels are resampled.
    if (Mask) {
      fIEBitmap->CopyFromTIEMask(*Mask);
      Mask.reset();
    }
    if (AutoAdjustDPI && AllowAdjustDPI) AdjustDPI();
    P.FileName = FileName;
    P.FileType = FileType;
    Update();
    ResetModified(false);
    Result = !fAborting;
  } catch (...) {
    // A waiting view has to learn that the load ended even when it failed, so both reports go out
    // before the exception continues to the caller.
    NotifyImageLoaded();
    DoFinishWork();
    throw;
  }
  NotifyImageLoaded();
  DoFinishWork();
  return Result;
}

template <typename F>
bool TDerorIrIO::LoadFileFrame(const std::string& FileName, F&& Body) {
  // Set while the file is opened: if that raises, the component is left in the aborted state. The
  // load that Body starts clears the flag again.
  fAborting = true;
  TFileStream Stream(FileName, fmOpenRead | fmShareDenyWrite);
  return Body(Stream);
}

namespace {
// A codec entry that is not there fails the load as a codec that cannot read
// the data would.
template <typename Fn>
bool HaveCodec(Fn Entry, TProgressRec& Progress) {
  if (Entry != nullptr) return true;
  Progress.SetAborting();
  return false;
}
}  // namespace

// Generates the stream and file forms of a member whose frame differs only in
// the codec call (CORE is a member returning bool taking stream and name).
#define LMR_LOAD_PAIR(NAME)                                                                         \
  bool TDerorIrIO::LoadFromStream##NAME(TStream& Stream) {                                          \
    CheckBitmap();                                                                                  \
    if (NeedsHandOff()) {                                                                           \
      StartIOThread(ieLoadSaveStreamRetBool, [this, &Stream] { LoadFromStream##NAME(Stream); });    \
      return true;                                                                                  \
    }                                                                                               \
    return Load##NAME##Core(Stream, "");                                                            \
  }                                                                                                 \
  bool TDerorIrIO::LoadFromFile##NAME(const std::string& FileName) {                                \
    CheckBitmap();                                                                                  \
    if (NeedsHandOff()) {                                                                           \
      StartIOThread(ieLoadSaveFileRetBool, [this, FileName] { LoadFromFile##NAME(FileName); });     \
      return true;                                                                                  \
    }                                                                                               \
    return LoadFileFrame(FileName, [&](TStream& S) { return Load##NAME##Core(S, FileName); });     \
  }

bool TDerorIrIO::LoadBMPCore(TStream& Stream, const std::string& FileName) {
  // The reader's last argument is the opposite of the option, so transparency that is switched off
  // has to be stated explicitly. A mask found by the reader goes back through Mask, and LoadCore
  // applies it.
  return LoadCore(Stream, FileName, ftBMP, [this](TStream& S, TProgressRec& Pr, TIEMaskPtr& Mask) {
    if (!HaveCodec(IECodecs.ReadBmpStream, Pr)) return;
    TIOParams& P = Params();
    IECodecs.ReadBmpStream(S, *fIEBitmap, 0, P, Pr, false, false, Mask, !P.BMP_HandleTransparency);
  });
}
// The generated forms check the target, then either hand off or load. Their true after a hand-off
// means that a worker was started, not that the image was read. The stream form captures the
// caller's stream by reference, so that stream must live until the work ends; the file form
// captures a copy of the name.
LMR_LOAD_PAIR(BMP)

bool TDerorIrIO::LoadICOCore(TStream& Stream, const std::string& FileName) {
  return LoadCore(Stream, FileName, ftICO, [this](TStream& S, TProgressRec& Pr, TIEMaskPtr& Mask) {
    if (!HaveCodec(IECodecs.ReadIcoStream, Pr)) return;
    IECodecs.ReadIcoStream(S, *fIEBitmap, Params(), false, Pr, Mask, false, false);
  });
}
LMR_LOAD_PAIR(ICO)

bool TDerorIrIO::LoadCURCore(TStream& Stream, const std::string& FileName) {
  return LoadCore(Stream, FileName, ftCUR, [this](TStream& S, TProgressRec& Pr, TIEMaskPtr& Mask) {
    if (!HaveCodec(IECodecs.ReadCurStream, Pr)) return;
    IECodecs.ReadCurStream(S, *fIEBitmap, Params(), false, Pr, Mask, false);
  });
}
LMR_LOAD_PAIR(CUR)

bool TDerorIrIO::LoadPNGCore(TStream& Stream, const std::string& FileName) {
  return LoadCore(Stream, FileName, ftPNG, [this](TStream& S, TProgressRec& Pr, TIEMaskPtr&) {
    TIOParams& P = Params();
    // The background goes both ways: the reader gets the current colour, and what stands in the
    // record after the read is offered to the component or view. The conversions are needed
    // because the two sides use different colour types.
    P.PNG_Background = TColor2TRGB(GetBackground());
    if (!HaveCodec(IECodecs.ReadPngStream, Pr)) return;
    IECodecs.ReadPngStream(S, *fIEBitmap, P, Pr, false);
    SetBackground(TRGB2TColor(P.PNG_Background));
  });
}
LMR_LOAD_PAIR(PNG)

bool TDerorIrIO::LoadTGACore(TStream& Stream, const std::string& FileName) {
  return LoadCore(Stream, FileName, ftTGA, [this](TStream& S, TProgressRec& Pr, TIEMaskPtr& Mask) {
    if (!HaveCodec(IECodecs.ReadTgaStream, Pr)) return;
    IECodecs.ReadTgaStream(S, *fIEBitmap, Params(), Pr, false, Mask, false);
  });
}
LMR_LOAD_PAIR(TGA)

bool TDerorIrIO::LoadPXMCore(TStream& Stream, const std::string& FileName) {
  return LoadCore(Stream, FileName, ftPXM, [this](TStream& S, TProgressRec& Pr, TIEMaskPtr&) {
    if (!HaveCodec(IECodecs.ReadPxmStream, Pr)) return;
    IECodecs.ReadPxmStream(S, *fIEBitmap, Params(), Pr, false);
  });
}
LMR_LOAD_PAIR(PXM)

bool TDerorIrIO::LoadWBMPCore(TStream& Stream, const std::string& FileName) {
  // The flags ask for the default resolution but rule out the adjustment to square pixels, even
  // when AutoAdjustDPI is on.
  return LoadCore(
      Stream, FileName, ftWBMP,
      [this](TStream& S, TProgressRec& Pr, TIEMaskPtr&) {
        if (!HaveCodec(IECodecs.ReadWbmpStream, Pr)) return;
        IECodecs.ReadWbmpStream(S, *fIEBitmap, Params(), Pr, false);
      },
      true, false);
}
LMR_LOAD_PAIR(WBMP)

bool TDerorIrIO::LoadDCXCore(TStream& Stream, const std::string& FileName) {
  return LoadCore(Stream, FileName, ftDCX, [this](TStream& S, TProgressRec& Pr, TIEMaskPtr&) {
    if (!HaveCodec(IECodecs.ReadDcxStream, Pr)) return;
    IECodecs.ReadDcxStream(S, *fIEBitmap, Params(), Pr, false);
  });
}
LMR_LOAD_PAIR(DCX)

bool TDerorIrIO::LoadRAWCore(TStream& Stream, const std::string& FileName) {
  return LoadCore(Stream, FileName, ftRAW, [this](TStream& S, TProgressRec& Pr, TIEMaskPtr&) {
    if (!HaveCodec(IECodecs.ReadCameraRawStream, Pr)) return;
    IECodecs.ReadCameraRawStream(S, *fIEBitmap, Params(), Pr, false);
  });
}
LMR_LOAD_PAIR(RAW)

bool TDerorIrIO::LoadBMPRAWCore(TStream& Stream, const std::string& FileName) {
  // Neither default resolution nor adjustment is applied, so the resolution stays as the reset and
  // the reader leave it.
  return LoadCore(
      Stream, FileName, ftBMPRAW,
      [this](TStream& S, TProgressRec& Pr, TIEMaskPtr&) {
        if (!HaveCodec(IECodecs.ReadBmpRawStream, Pr)) return;
        IECodecs.ReadBmpRawStream(S, *fIEBitmap, Params(), Pr);
      },
      false, false);
}
LMR_LOAD_PAIR(BMPRAW)

bool TDerorIrIO::LoadDICOMCore(TStream& Stream, const std::string& FileName) {
  // As with raw bitmaps, both resolution steps are switched off. This reader takes the parameters
  // before the bitmap, unlike its neighbours.
  return LoadCore(
      Stream, FileName, ftDICOM,
      [this](TStream& S, TProgressRec& Pr, TIEMaskPtr&) {
        if (!HaveCodec(IECodecs.ReadDicomStream, Pr)) return;
        IECodecs.ReadDicomStream(S, Params(), *fIEBitmap, Pr, false);
      },
      false, false);
}
LMR_LOAD_PAIR(DICOM)

// ---- TIFF

int TDerorIrIO::LoadTIFFCore(TStream& Stream, const std::string& FileName, bool Header) {
  // A frame of its own, because the result is a page count with -1 for failure and because a
  // stream may carry a header. The order of steps follows LoadCore, and a change to one usually
  // belongs in the other too.
  fAborting = false;
  TProgressRec Progress = MakeProgressRec();
  int Result = -1;
  try {
    if (!PrepareBitmap()) {
      NotifyImageLoaded();
      DoFinishWork();
      return -1;
    }
    SetProgressTask(ietLoading);
    int64_t DataEnd = -1;
    if (Header) {
      uint8_t H[12] = {};
      // The header is 12 bytes with the length in the last four. With a start of 100 and a length
      // of 5000 the data ends at 5112. A short read, another magic, a negative length or one that
      // runs past the stream ends the load before the record and the image are touched.
      int64_t Start = Stream.Position();
      int64_t Got = Stream.Read(H, 12);
      int32_t Len = Got == 12 ? HeaderLength(H) : -1;
      // The length comes from the stream: it must fit in what follows.
      if (Got != 12 || HeaderMagic(H, 5) != "TIFF" || Len < 0 || Len > Stream.Size() - (Start + 12)) {
        fAborting = true;
        NotifyImageLoaded();
        DoFinishWork();
        return -1;
      }
      DataEnd = Start + 12 + Len;
    }
    TIOParams& P = Params();
    P.ResetInfo();
    fIEBitmap->RemoveAlphaChannel(false, kWhite);
    TIEMaskPtr Mask;
    int32_t PageCount = 0;
    {
      // The buffered reader lives in its own block, so it is gone before the position of the
      // stream beneath it is set.
      TIEBufferedReadStream Buffered(Stream, 8192, IEGetGlobalSettings().UseRelativeStreams);
      if (HaveCodec(IECodecs.ReadTiffStream, Progress))
        IECodecs.ReadTiffStream(fIEBitmap, Buffered, PageCount, P, Progress, false, Mask, !Header, false, false,
                                false, false);
    }
    // Puts the stream just behind the block, wherever the reader stopped, so that the caller can
    // go on with whatever follows the image.
    if (DataEnd >= 0) Stream.SetPosition(DataEnd);
    ApplyDefaultDPI();
    if (Mask) {
      fIEBitmap->CopyFromTIEMask(*Mask);
      Mask.reset();
    }
    if (AutoAdjustDPI) AdjustDPI();
    P.FileName = FileName;
    P.FileType = ftTIFF;
    Update();
    ResetModified(false);
    Result = fAborting ? -1 : PageCount;
  } catch (...) {
    NotifyImageLoaded();
    DoFinishWork();
    throw;
  }
  NotifyImageLoaded();
  DoFinishWork();
  return Result;
}

// After a hand-off -1 means that no page count is known yet, not that the load failed. The stream
// must stay alive until the worker is done.
int TDerorIrIO::LoadFromStreamTIFF(TStream& Stream) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStreamRetInt, [this, &Stream] { LoadFromStreamTIFF(Stream); });
    return -1;
  }
  return LoadTIFFCore(Stream, "", StreamHeaders);
}

int TDerorIrIO::LoadFromFileTIFF(const std::string& FileName) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileRetInt, [this, FileName] { LoadFromFileTIFF(FileName); });
    return -1;
  }
  // Serves the same purpose as in LoadFileFrame, which is not used here because it returns a bool.
  // The header option applies to streams, so a file is read without one.
  fAborting = true;
  TFileStream Stream(FileName, fmOpenRead | fmShareDenyWrite);
  return LoadTIFFCore(Stream, FileName, false);
}

// ---- GIF

int TDerorIrIO::LoadGIFCore(TStream& Stream, const std::string& FileName) {
  fAborting = false;
  TProgressRec Progress = MakeProgressRec();
  int Result = -1;
  try {
    if (!PrepareBitmap()) {
      NotifyImageLoaded();
      DoFinishWork();
      return -1;
    }
    SetProgressTask(ietLoading);
    TIOParams& P = Params();
    P.ResetInfo();
    int32_t FrameCount = 0;
    // The composing hook gets the whole component and does its own handling of alpha and
    // resolution defaults, as those steps stand in the other branch alone. The adjustment, the
    // file name and the reports below are common to both.
    if (IELoadHooks().ComposeGifFrame != nullptr) {
      FrameCount = IELoadHooks().ComposeGifFrame(*this, Stream, FileName, Progress);
    } else {
      // Without the frame composition the frame is read on its own.
      fIEBitmap->RemoveAlphaChannel(false, kWhite);
      TIEMaskPtr Mask;
      if (HaveCodec(IECodecs.ReadGifStream, Progress))
        IECodecs.ReadGifStream(Stream, *fIEBitmap, FrameCount, P, Progress, false, Mask, false);
      ApplyDefaultDPI();
      if (Mask) {
        fIEBitmap->CopyFromTIEMask(*Mask);
        Mask.reset();
      }
    }
    if (AutoAdjustDPI) AdjustDPI();
    P.FileName = FileName;
    P.FileType = ftGIF;
    Update();
    ResetModified(false);
    Result = fAborting ? -1 : FrameCount;
  } catch (...) {
    NotifyImageLoaded();
    DoFinishWork();
    throw;
  }
  NotifyImageLoaded();
  DoFinishWork();
  return Result;
}

int TDerorIrIO::LoadFromStreamGIF(TStream& Stream) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStreamRetInt, [this, &Stream] { LoadFromStreamGIF(Stream); });
    return -1;
  }
  return LoadGIFCore(Stream, "");
}

int TDerorIrIO::LoadFromFileGIF(const std::string& FileName) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileRetInt, [this, FileName] { LoadFromFileGIF(FileName); });
    return -1;
  }
  fAborting = true;
  TFileStream Stream(FileName, fmOpenRead | fmShareDenyWrite);
  return LoadGIFCore(Stream, FileName);
}

// ---- JPEG

bool TDerorIrIO::LoadJpegCore(TStream& Stream, const std::string& FileName, bool ProbeHeader) {
  // Unlike TIFF, the header is looked for in each stream load and may be missing. What is learned
  // here is carried into the read by reference, so a faulty header is still reported through
  // LoadCore.
  int64_t DataEnd = -1;
  bool BadHeader = false;
  if (ProbeHeader) {
    uint8_t H[12] = {};
    int64_t Start = Stream.Position();
    int64_t Got = Stream.Read(H, 12);
    // A bare JPEG starts with FF D8 and has its "JFIF" text further in, so it does not match here.
    // The stream then goes back to its start and the decoder sees those 12 bytes.
    if (Got == 12 && HeaderMagic(H, 5) == "JFIF") {
      int32_t Len = HeaderLength(H);
      if (Len < 0 || Len > Stream.Size() - (Start + 12))
        BadHeader = true;
      else
        DataEnd = Start + 12 + Len;
    } else {
      Stream.SetPosition(Start);
    }
  }
  bool Result = LoadCore(Stream, FileName, ftJPEG, [&](TStream& S, TProgressRec& Pr, TIEMaskPtr&) {
    if (BadHeader) {
      // A stream header whose length overruns the stream: nothing to decode.
      Pr.SetAborting();
      return;
    }
    if (!HaveCodec(IECodecs.ReadJpegStream, Pr)) return;
    TIOParams& P = Params();
    if (FileName.empty()) {
      IECodecs.ReadJpegStream(S, nullptr, *fIEBitmap, P, Pr, false, false, true, false, true, true, -1,
                              P.NativePixelFormat);
    } else {
      TIEBufferedReadStream Buffered(S, 65536, true);
      IECodecs.ReadJpegStream(Buffered, nullptr, *fIEBitmap, P, Pr, false, false, true, false, true, true, -1,
                              P.NativePixelFormat);
    }
    // With a header, the stream ends up behind the stated length even if the decoder stopped
    // earlier or read further.
    if (DataEnd >= 0) S.SetPosition(DataEnd);
  });
  return Result;
}

bool TDerorIrIO::LoadFromStreamJpeg(TStream& Stream) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStreamRetBool, [this, &Stream] { LoadFromStreamJpeg(Stream); });
    return true;
  }
  return LoadJpegCore(Stream, "", true);
}

bool TDerorIrIO::LoadFromFileJpeg(const std::string& FileName) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileRetBool, [this, FileName] { LoadFromFileJpeg(FileName); });
    return true;
  }
  return LoadFileFrame(FileName, [&](TStream& S) { return LoadJpegCore(S, FileName, false); });
}

// ---- PCX

bool TDerorIrIO::LoadPCXCore(TStream& Stream, const std::string& FileName, bool Header) {
  // Without a stated length the reader is given the size of the whole stream as the block size.
  int64_t BlockSize = Stream.Size();
  int64_t DataEnd = -1;
  if (Header) {
    uint8_t H[12] = {};
    int64_t Start = Stream.Position();
    int64_t Got = Stream.Read(H, 12);
    // The count is limited to the bytes really read, so a very short stream gives a short magic,
    // which the next test refuses.
    std::string Magic = HeaderMagic(H, static_cast<int>(std::min<int64_t>(Got, 5)));
    bool Bad = Magic.compare(0, 3, "PCX") != 0 || Magic.size() < 3;
    // This variant has the full 12-byte header, and its length becomes the block size after the
    // same check as for TIFF.
    if (!Bad && Magic == "PCX2") {
      int32_t Len = Got == 12 ? HeaderLength(H) : -1;
      if (Len < 0 || Len > Stream.Size() - (Start + 12)) {
        Bad = true;
      } else {
        BlockSize = Len;
        DataEnd = Start + 12 + Len;
      }
    } else if (!Bad) {
      // A magic that begins with "PCX" but is not "PCX2" carries no length: the image starts 4
      // bytes after the header's start, and the bytes read beyond that are given back.
      Stream.SetPosition(Start + 4);
    }
    // LoadCore is not entered on this path, so the flag and both reports have to be dealt with
    // here.
    if (Bad) {
      fAborting = true;
      NotifyImageLoaded();
      DoFinishWork();
      return false;
    }
  }
  return LoadCore(Stream, FileName, ftPCX, [&](TStream& S, TProgressRec& Pr, TIEMaskPtr&) {
    if (!HaveCodec(IECodecs.ReadPcxStream, Pr)) return;
    IECodecs.ReadPcxStream(S, *fIEBitmap, Params(), BlockSize, Pr, false);
    if (DataEnd >= 0) S.SetPosition(DataEnd);
  });
}

bool TDerorIrIO::LoadFromStreamPCX(TStream& Stream) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStreamRetBool, [this, &Stream] { LoadFromStreamPCX(Stream); });
    return true;
  }
  return LoadPCXCore(Stream, "", StreamHeaders);
}

bool TDerorIrIO::LoadFromFilePCX(const std::string& FileName) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileRetBool, [this, FileName] { LoadFromFilePCX(FileName); });
    return true;
  }
  return LoadFileFrame(FileName, [&](TStream& S) { return LoadPCXCore(S, FileName, false); });
}

// ---- JPEG 2000: completion is reported by the public method, also when the
// file cannot be opened or the codec raises.

bool TDerorIrIO::LoadJ2000Core(TStream& Stream, const std::string& FileName, int FileType) {
  // Does the reading without any report: LoadJ2000 sends the reports for each outcome, including a
  // false from PrepareBitmap. Calling this directly would leave a waiting view without an answer.
  CheckBitmap();
  fAborting = false;
  TProgressRec Progress = MakeProgressRec();
  if (!PrepareBitmap()) return false;
  SetProgressTask(ietLoading);
  TIOParams& P = Params();
  P.ResetInfo();
  fIEBitmap->RemoveAlphaChannel(false, kWhite);
  if (HaveCodec(IECodecs.ReadJ2000Stream, Progress)) IECodecs.ReadJ2000Stream(Stream, *fIEBitmap, P, Progress, false);
  ApplyDefaultDPI();
  if (AutoAdjustDPI) AdjustDPI();
  P.FileName = FileName;
  P.FileType = FileType;
  return !fAborting;
}

bool TDerorIrIO::LoadJ2000(TStream* Stream, const std::string& FileName, int FileType) {
  bool Result = false;
  try {
    // A null stream selects the file form. The file is opened inside the try block, so a failure
    // to open is reported like a failed read.
    if (Stream != nullptr) {
      Result = LoadJ2000Core(*Stream, "", FileType);
    } else {
      fAborting = true;
      TFileStream FS(FileName, fmOpenRead | fmShareDenyWrite);
      fAborting = false;
      Result = LoadJ2000Core(FS, FileName, FileType);
    }
    Update();
    ResetModified(false);
  } catch (...) {
    NotifyImageLoaded();
    DoFinishWork();
    throw;
  }
  NotifyImageLoaded();
  DoFinishWork();
  return Result;
}

bool TDerorIrIO::LoadFromStreamJP2(TStream& Stream) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStreamRetBool, [this, &Stream] { LoadFromStreamJP2(Stream); });
    return true;
  }
  return LoadJ2000(&Stream, "", ftJP2);
}

bool TDerorIrIO::LoadFromFileJP2(const std::string& FileName) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileRetBool, [this, FileName] { LoadFromFileJP2(FileName); });
    return true;
  }
  return LoadJ2000(nullptr, FileName, ftJP2);
}

bool TDerorIrIO::LoadFromStreamJ2K(TStream& Stream) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStreamRetBool, [this, &Stream] { LoadFromStreamJ2K(Stream); });
    return true;
  }
  return LoadJ2000(&Stream, "", ftJ2K);
}

bool TDerorIrIO::LoadFromFileJ2K(const std::string& FileName) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileRetBool, [this, FileName] { LoadFromFileJ2K(FileName); });
    return true;
  }
  return LoadJ2000(nullptr, FileName, ftJ2K);
}

// ---- system imaging component

bool TDerorIrIO::LoadWICCore(TStream& Stream, const std::string& FileName, int FileFormat) {
  fAborting = false;
  TProgressRec Progress = MakeProgressRec();
  bool Result = false;
  try {
    if (!PrepareBitmap()) {
      NotifyImageLoaded();
      DoFinishWork();
      return false;
    }
    SetProgressTask(ietLoading);
    TIOParams& P = Params();
    P.ResetInfo();
    fIEBitmap->RemoveAlphaChannel(false, kWhite);
    if (FileFormat == 0) FileFormat = DetectStreamFormat(Stream);
    bool JpegBySystem = IELoadHooks().JpegEngineIsSystem != nullptr && IELoadHooks().JpegEngineIsSystem();
    // For these formats the library's own reader fills in the metadata first. That inner read gets
    // false for Finish, so it does not announce the end of the work, and the position is put back
    // because the image decoder needs the same bytes.
    if (FileFormat == ftTIFF || (FileFormat == ftJPEG && !JpegBySystem)) {
      int64_t Pos = Stream.Position();
      ReadParamsOnly("", &Stream, FileFormat, false);
      Stream.SetPosition(Pos);
      // The metadata read is an extra: the image read decides the outcome.
      fAborting = false;
    }
    if (HaveCodec(IECodecs.ReadWicStream, Progress))
      IECodecs.ReadWicStream(Stream, 0, fIEBitmap, P, Progress, false);
    // The decoder may leave the image empty without raising. Turning that into an exception sends
    // it through the common failure path below.
    if (fIEBitmap->IsEmpty()) throw EIEException("WIC Loading Error");
    // The test uses the type that stands in the record after the reads, not the format that was
    // asked for.
    if ((P.FileType == ftJPEG && P.JPEG_EnableAdjustOrientation) ||
        (P.FileType == ftTIFF && P.TIFF_EnableAdjustOrientation)) {
      // Without the orientation routine the image stays as read and keeps its
      // orientation code, so nobody takes it for upright.
      if (IELoadHooks().ApplyExifOrientation != nullptr) {
        // The code goes to 1 once the pixels have been turned. If it kept its old value, the next
        // program or save to honour it would turn the image a second time.
        IELoadHooks().ApplyExifOrientation(*fIEBitmap, P.EXIF_Orientation());
        P.SetEXIF_Orientation(1);
      }
    }
    ApplyDefaultDPI();
    if (AutoAdjustDPI) AdjustDPI();
    // The type is not set here, unlike in the other frames: it stays what the reads put in the
    // record.
    P.FileName = FileName;
    Update();
    ResetModified(false);
    Result = !fAborting;
  } catch (...) {
    NotifyImageLoaded();
    DoFinishWork();
    throw;
  }
  NotifyImageLoaded();
  DoFinishWork();
  return Result;
}

bool TDerorIrIO::LoadFromStreamWIC(TStream& Stream, int FileFormat) {
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStreamFTRetBool, [this, &Stream, FileFormat] { LoadFromStreamWIC(Stream, FileFormat); });
    return true;
  }
  return LoadWICCore(Stream, "", FileFormat);
}

bool TDerorIrIO::LoadFromFileWIC(const std::string& FileName, int FileFormat) {
  CheckBitmap();
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileFTRetBool, [this, FileName, FileFormat] { LoadFromFileWIC(FileName, FileFormat); });
    return true;
  }
  return LoadFileFrame(FileName, [&](TStream& S) { return LoadWICCore(S, FileName, FileFormat); });
}

bool TDerorIrIO::LoadFromStreamHDP(TStream& Stream) { return LoadFromStreamWIC(Stream, ftHDP); }

bool TDerorIrIO::LoadFromFileHDP(const std::string& FileName) { return LoadFromFileWIC(FileName, ftHDP); }

// ---- embedded JPEG of a camera file

bool TDerorIrIO::LoadJpegFromFileCRW(const std::string& FileName) {
  // This load has no hand-off and runs on the calling thread. The result has the camera file's
  // name and type, though the pixels come from the JPEG inside it, and no default resolution is
  // filled in.
  if (FileName.empty()) return false;
  fAborting = true;
  TFileStream Stream(FileName, fmOpenRead | fmShareDenyWrite);
  fAborting = false;
  TProgressRec Progress = MakeProgressRec();
  bool Result = false;
  try {
    if (PrepareBitmap()) {
      SetProgressTask(ietLoading);
      TIOParams& P = Params();
      P.ResetInfo();
      fIEBitmap->RemoveAlphaChannel(false, kWhite);
      if (HaveCodec(IECodecs.LoadJpegFromCrw, Progress)) IECodecs.LoadJpegFromCrw(*fIEBitmap, Stream);
      P.FileName = FileName;
      P.FileType = ftRAW;
      Update();
      Result = !fAborting;
    }
  } catch (...) {
    NotifyImageLoaded();
    DoFinishWork();
    throw;
  }
  NotifyImageLoaded();
  DoFinishWork();
  return Result;
}

// ---- loads of other components (document pages, layers, vectors, metafiles)

bool TDerorIrIO::LoadHooked(TStream* Stream, const std::string& FileName, const std::function<bool(TStream&)>& Call) {
  // An empty function means that the component for this format is not linked in or not registered.
  // The load then fails with a completion report instead of raising.
  if (!Call) {
    fAborting = true;
    DoFinishWork();
    return false;
  }
  if (Stream != nullptr) return Call(*Stream);
  // In the file form the flag is still set when the hook is entered. The file stream belongs to
  // this call, so the hook has to finish with it before it returns.
  fAborting = true;
  TFileStream FS(FileName, fmOpenRead | fmShareDenyWrite);
  return Call(FS);
}

namespace {
template <typename Hook, typename Fn>
std::function<bool(TStream&)> HookCall(Hook H, Fn&& F) {
  // A missing hook becomes an empty function, so LoadHooked has a single test for all components.
  // The lambdas passed in hold references to their caller's arguments, which is sound because
  // LoadHooked calls them before that caller returns.
  if (H == nullptr) return {};
  return std::function<bool(TStream&)>(std::forward<Fn>(F));
}
}  // namespace

bool TDerorIrIO::LoadFromStreamPDF(TStream& Stream, int Width, int Height, const std::string& Password) {
  auto H = IELoadHooks().LoadPDF;
  return LoadHooked(&Stream, "", HookCall(H, [&](TStream& S) { return H(*this, S, "", Width, Height, Password); }));
}

bool TDerorIrIO::LoadFromFilePDF(const std::string& FileName, int Width, int Height, const std::string& Password) {
  auto H = IELoadHooks().LoadPDF;
  return LoadHooked(nullptr, FileName,
                    HookCall(H, [&](TStream& S) { return H(*this, S, FileName, Width, Height, Password); }));
}

bool TDerorIrIO::LoadFromStreamPSD(TStream& Stream) {
  auto H = IELoadHooks().LoadPSD;
  return LoadHooked(&Stream, "", HookCall(H, [&](TStream& S) { return H(*this, S, ""); }));
}

bool TDerorIrIO::LoadFromFilePSD(const std::string& FileName) {
  auto H = IELoadHooks().LoadPSD;
  return LoadHooked(nullptr, FileName, HookCall(H, [&](TStream& S) { return H(*this, S, FileName); }));
}

bool TDerorIrIO::LoadFromStreamIEN(TStream& Stream, bool Append) {
  auto H = IELoadHooks().LoadIEN;
  return LoadHooked(&Stream, "", HookCall(H, [&](TStream& S) { return H(*this, S, "", Append); }));
}

bool TDerorIrIO::LoadFromFileIEN(const std::string& FileName, bool Append) {
  auto H = IELoadHooks().LoadIEN;
  return LoadHooked(nullptr, FileName, HookCall(H, [&](TStream& S) { return H(*this, S, FileName, Append); }));
}

bool TDerorIrIO::ImportMetafile(const std::string& FileName, int Width, int Height, bool WithAlpha,
                                int32_t BackgroundFill, bool MaintainAR) {
  auto H = IELoadHooks().ImportMetafile;
  return LoadHooked(nullptr, FileName, HookCall(H, [&](TStream& S) {
                      return H(*this, S, FileName, Width, Height, WithAlpha, BackgroundFill, MaintainAR);
                    }));
}

bool TDerorIrIO::LoadVectorFile(TStream* Stream, const std::string& FileName, int FileType) {
  auto H = IELoadHooks().LoadVector;
  return LoadHooked(Stream, FileName, HookCall(H, [&](TStream& S) { return H(*this, S, FileName, FileType); }));
}

bool TDerorIrIO::ImportMetafileStream(TStream& Stream, int Width, int Height) {
  auto H = IELoadHooks().ImportMetafile;
  // The default background colour serves two purposes: if it is kIEColorNone the import is asked
  // for alpha, and otherwise it is the fill colour.
  int32_t Def = IELoadHooks().DefEMFBackgroundColor;
  return LoadHooked(&Stream, "", HookCall(H, [&](TStream& S) {
                      return H(*this, S, "", Width, Height, Def == kIEColorNone, Def, true);
                    }));
}

bool TDerorIrIO::LoadFromURL(const std::string& URL) {
  if (IELoadHooks().LoadFromURL == nullptr) {
    fAborting = true;
    DoFinishWork();
    return false;
  }
  return IELoadHooks().LoadFromURL(*this, URL);
}

// ---------------------------------------------------------------------------
// Loading entry points

bool TDerorIrIO::LoadFromFile(const std::string& FileName, int FileFormat) {
  // Without a view and without an image there is nothing to load into; this is answered before
  // anything is parsed or reported.
  if (fIEBitmap == nullptr && fDerorIrView == nullptr) return false;
  TIOParams& P0 = Params();
  // A size of -1 stands for none requested. With AutoScaleImport on, a LoadToWidth of 800 and a
  // height of 0 give 800 and -1. The values are used for metafiles and documents, which have no
  // fixed pixel size.
  int ScaledW = -1, ScaledH = -1;
  if (P0.AutoScaleImport) {
    if (P0.LoadToWidth > 0) ScaledW = P0.LoadToWidth;
    if (P0.LoadToHeight > 0) ScaledH = P0.LoadToHeight;
  }
  if (FileName.empty()) {
    fAborting = true;
    DoFinishWork();
    return false;
  }
  if (StartsWithText(FileName, "http://") || StartsWithText(FileName, "https://") ||
      StartsWithText(FileName, "ftp://"))
    return LoadFromURL(FileName);
  // Zero asks for detection, and a file that is not recognised ends as a failed load with a
  // completion report.
  if (FileFormat == 0) {
    FileFormat = DetectFileFormat(FileName, 0);
    if (FileFormat == 0) {
      fAborting = true;
      DoFinishWork();
      return false;
    }
  }
  // A layer file is let through without a valid current image, because CheckBitmap would raise
  // there. For other formats it may switch the image, so the parameters are fetched anew below.
  if (FileFormat != ftLayers) CheckBitmap();
  TIOParams& P = Params();
  if (FileFormat == ftAVI) {
    auto H = IELoadHooks().LoadAVIFrame;
    if (H == nullptr || !H(*this, FileName, P.ImageIndex())) {
      fAborting = true;
      DoFinishWork();
      return false;
    }
    P.FileName = FileName;
    P.FileType = ftAVI;
    return true;
  }
  // A JPEG takes this path only at full size; one with another scale setting goes on to the
  // regular JPEG loader.
  if (WicFastLoading && (FileFormat == ftPNG || (FileFormat == ftJPEG && P.JPEG_Scale == ioJPEG_FULLSIZE)))
    return LoadFromFileWIC(FileName, FileFormat);
  if (FileFormat == ftSVG) {
    // The first of the two ids that is registered takes over. With neither, the lookup below runs
    // on ftSVG itself.
    if (GetFormatInfo(8214) != nullptr)
      FileFormat = 8214;
    else if (GetFormatInfo(4118) != nullptr)
      FileFormat = 4118;
  }
  TIEFileFormatInfo* Info = GetFormatInfo(FileFormat);
  // Video files are recognised by name once no registered format claims them. The frame read is
  // the one given by the image index, as with AVI above.
  if (Info == nullptr && ExtensionInList(FileName, "*.MPE;*.MPG;*.MPEG;*.WMV")) {
    auto H = IELoadHooks().LoadMediaFrame;
    if (H == nullptr || !H(*this, FileName, P.ImageIndex())) {
      fAborting = true;
      return false;
    }
    P.FileName = FileName;
    P.FileType = SameText(ExtractFileExt(FileName), ".wmv") ? ftWMV : ftMPEG;
    return true;
  }
  if (Info == nullptr) {
    fAborting = true;
    DoFinishWork();
    return false;
  }

  // Must stand before the switch to asynchronous mode below, and it covers each return from here
  // on.
  TAsyncModeGuard AsyncGuard(*this);
  if (fDerorIrView != nullptr && fDerorIrView->IsDerorIrView() && fDerorIrView->AsyncLoading() &&
      fDerorIrView->GetLayersCurrent() == 0) {
    // The view loads asynchronously and its first layer is the target: earlier loads are stopped
    // and waited for, so that two workers do not write the same image. The mode is then on for
    // this one load, until the guard restores it.
    WaitThreads(true);
    SetAsyncMode(true);
  }

  // An active viewer shows the document itself, so the requested import size is not passed on.
  if (Info->FileType == ftPDF && HasActivePDFViewer()) return LoadFromFilePDF(FileName, -1, -1, "");

  if (Info->InternalFormat) {
    switch (Info->FileType) {
      // TIFF and GIF loaders return a count, so success is taken from the abort flag instead.
      case ftTIFF: LoadFromFileTIFF(FileName); return !Aborting();
      case ftGIF: LoadFromFileGIF(FileName); return !Aborting();
      case ftJPEG: return LoadFromFileJpeg(FileName);
      case ftPCX: return LoadFromFilePCX(FileName);
      case ftBMP: return LoadFromFileBMP(FileName);
      case ftICO: return LoadFromFileICO(FileName);
      case ftCUR: return LoadFromFileCUR(FileName);
      case ftPNG: return LoadFromFilePNG(FileName);
      case ftTGA: return LoadFromFileTGA(FileName);
      case ftPXM: return LoadFromFilePXM(FileName);
      case ftJP2: return LoadFromFileJP2(FileName);
      case ftJ2K: return LoadFromFileJ2K(FileName);
      case ftWBMP: return LoadFromFileWBMP(FileName);
      case ftDCX: return LoadFromFileDCX(FileName);
      case ftRAW: return LoadFromFileRAW(FileName);
      case ftPSD: return LoadFromFilePSD(FileName);
      case ftDICOM: return LoadFromFileDICOM(FileName);
      case ftWMF:
      case ftEMF: {
        int32_t Def = IELoadHooks().DefEMFBackgroundColor;
        return ImportMetafile(FileName, ScaledW, ScaledH, Def == kIEColorNone, Def, true);
      }
      case ftPDF:
      case 8196:
      case 8222: return LoadFromFilePDF(FileName, ScaledW, ScaledH, "");
      case ftBMPRAW: return LoadFromFileBMPRAW(FileName);
      case ftIEV:
      case ftALL: return LoadVectorFile(nullptr, FileName, Info->FileType);
      case ftLayers: return LoadFromFileIEN(FileName, false);
      case ftHDP: return LoadFromFileHDP(FileName);
      case ftDDS:
      case ftHEIF:
      case ftWEBP:
      case ftWIC: return LoadFromFileWIC(FileName, Info->FileType);
      default: break;
    }
  }

  // Any other entry: the write-only ones and external formats.
  fAborting = true;
  // The old details are cleared before it is known whether the format can be read at all, so a
  // failed attempt does not leave the previous file's name in the record.
  P.ResetInfo();
  P.FileName = "";
  P.FileType = 0;
  if (Info->ReadFunction == nullptr) {
    DoFinishWork();
    return false;
  }
  // The hand-off answers false, unlike the built-in formats. The overload with bCheckUnknown
  // therefore looks at the thread counter, not just at the result.
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileFTRetBool, [this, FileName, FileFormat] { LoadFromFile(FileName, FileFormat); });
    return false;
  }
  TIEReadImageStream ReadFunction = Info->ReadFunction;
  int Type = Info->FileType;
  // External readers get the file name and type in the record before they run, which the last
  // argument asks for.
  return LoadFileFrame(FileName, [&](TStream& S) {
    return LoadCore(
        S, FileName, Type,
        [&](TStream& S2, TProgressRec& Pr, TIEMaskPtr&) { ReadFunction(S2, *fIEBitmap, Params(), Pr, false); }, true,
        true, true);
  });
}

bool TDerorIrIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  fAborting = true;
  if (StartsWithText(FileName, "http://") || StartsWithText(FileName, "https://") ||
      StartsWithText(FileName, "ftp://"))
    return LoadFromURL(FileName);
  // The extension decides the first attempt and the content the second. A JPEG named photo.png is
  // tried as PNG, fails, is detected as JPEG and loaded as such.
  int Type = SameText(ExtractFileExt(FileName), ".avi") ? ftAVI : FileTypeFromFileName(FileName);
  bool Result = false;
  const uint64_t Started = fThreadsStarted;
  if (Type != 0) Result = LoadFromFile(FileName, Type);
  const bool HandedOff = fThreadsStarted != Started;
  bool SecondLoad = false;
  if (bCheckUnknown && !Result) {
    int Detected = DetectFileFormat(FileName, 0);
    // If detection agrees with the extension, a second attempt would repeat the first and is left
    // out.
    if (Detected != Type) {
      // A first load handed to a worker has no outcome yet: it is stopped
      // and waited for, so that the two loads never write the same image at
      // the same time.
      if (HandedOff) WaitThreads(true);
      SecondLoad = true;
      Result = LoadFromFile(FileName, Detected);
    }
  }
  // With an unknown extension and no second attempt no loader has run, so nobody has reported
  // completion yet.
  if (Type == 0 && !SecondLoad) DoFinishWork();
  return Result;
}

bool TDerorIrIO::LoadFromFileAuto(const std::string& FileName) {
  // The cast to int picks the overload that takes a format; the other one takes a bool.
  return LoadFromFile(FileName, static_cast<int>(DetectFileFormat(FileName, 2)));
}

bool TDerorIrIO::LoadFromFileFormat(const std::string& FileName, int FileFormat) {
  fAborting = true;
  // Zero is refused here and does not start a detection, as it would in LoadFromFile.
  if (FileFormat == 0) return false;
  return LoadFromFile(FileName, FileFormat);
}

bool TDerorIrIO::LoadFromStream(TStream& Stream, int FileFormat) {
  TIOParams& P0 = Params();
  int ScaledW = P0.LoadToWidth > 0 ? P0.LoadToWidth : -1;
  int ScaledH = P0.LoadToHeight > 0 ? P0.LoadToHeight : -1;
  if (FileFormat == 0) {
    // Detection reads from the stream, so the position is restored for the loader, which has to
    // start at the same byte.
    int64_t Pos = Stream.Position();
    FileFormat = DetectStreamFormat(Stream);
    Stream.SetPosition(Pos);
  }
  if (FileFormat != ftLayers) CheckBitmap();
  TIOParams& P = Params();
  if (WicFastLoading && (FileFormat == ftPNG || (FileFormat == ftJPEG && P.JPEG_Scale == ioJPEG_FULLSIZE)))
    return LoadFromStreamWIC(Stream, FileFormat);
  TIEFileFormatInfo* Info = GetFormatInfo(FileFormat);
  if (Info == nullptr) {
    fAborting = true;
    return false;
  }
  if (Info->FileType == ftPDF && HasActivePDFViewer()) return LoadFromStreamPDF(Stream, ScaledW, ScaledH, "");
  if (Info->InternalFormat) {
    switch (Info->FileType) {
      case ftTIFF: LoadFromStreamTIFF(Stream); return !Aborting();
      case ftGIF: LoadFromStreamGIF(Stream); return !Aborting();
      case ftJPEG: return LoadFromStreamJpeg(Stream);
      case ftPCX: return LoadFromStreamPCX(Stream);
      case ftBMP: return LoadFromStreamBMP(Stream);
      case ftICO: return LoadFromStreamICO(Stream);
      case ftCUR: return LoadFromStreamCUR(Stream);
      case ftPNG: return LoadFromStreamPNG(Stream);
      case ftTGA: return LoadFromStreamTGA(Stream);
      case ftPXM: return LoadFromStreamPXM(Stream);
      case ftJP2: return LoadFromStreamJP2(Stream);
      case ftJ2K: return LoadFromStreamJ2K(Stream);
      case ftWBMP: return LoadFromStreamWBMP(Stream);
      case ftDCX: return LoadFromStreamDCX(Stream);
      case ftRAW: return LoadFromStreamRAW(Stream);
      case ftPSD: return LoadFromStreamPSD(Stream);
      case ftDICOM: return LoadFromStreamDICOM(Stream);
      case ftBMPRAW: return LoadFromStreamBMPRAW(Stream);
      case ftLayers: return LoadFromStreamIEN(Stream, false);
      case ftHDP: return LoadFromStreamHDP(Stream);
      case ftDDS:
      case ftHEIF:
      case ftWEBP:
      case ftWIC: return LoadFromStreamWIC(Stream, Info->FileType);
      case ftWMF:
      case ftEMF: return ImportMetafileStream(Stream, ScaledW, ScaledH);
      case ftPDF:
      case 8196:
      case 8222: return LoadFromStreamPDF(Stream, ScaledW, ScaledH, "");
      case ftIEV:
      case ftALL: return LoadVectorFile(&Stream, "", Info->FileType);
      default:
        // The write-only entries have no stream loader.
        fAborting = true;
        return false;
    }
  }
  // Entry of an external format.
  if (NeedsHandOff()) {
    // The worker calls this method again with the format already resolved, so it does not detect a
    // second time. The stream has to outlive the work.
    StartIOThread(ieLoadSaveStreamFTRetBool, [this, &Stream, FileFormat] { LoadFromStream(Stream, FileFormat); });
    return true;
  }
  P.ResetInfo();
  P.FileName = "";
  P.FileType = 0;
  if (Info->ReadFunction == nullptr) {
    fAborting = true;
    DoFinishWork();
    return false;
  }
  TIEReadImageStream ReadFunction = Info->ReadFunction;
  return LoadCore(
      Stream, "", Info->FileType,
      [&](TStream& S, TProgressRec& Pr, TIEMaskPtr&) { ReadFunction(S, *fIEBitmap, Params(), Pr, false); }, true, true,
      true);
}

bool TDerorIrIO::LoadFromStreamFormat(TStream& Stream, int FileFormat) { return LoadFromStream(Stream, FileFormat); }

bool TDerorIrIO::LoadFromOwnedStream(std::shared_ptr<TStream> Stream, int Format, bool Resource) {
  // In asynchronous mode the worker outlives this call: it gets the stream
  // (and the resource flag) for itself, so nothing it reads belongs to a
  // caller that has already returned.
  if (NeedsHandOff()) {
    // The shared pointer is copied into the worker's function and keeps the stream alive until
    // that function is destroyed. The resource flag is set inside the worker, so it covers the
    // load itself and not the time before it starts.
    StartIOThread(ieLoadSaveStreamFTRetBool, [this, Stream, Format, Resource] {
      if (Resource) Params().IsResource = true;
      try {
        LoadFromStream(*Stream, Format);
      } catch (...) {
        // The flag is cleared on the exception path as well; left set, it would mark later loads
        // as coming from a resource.
        if (Resource) Params().IsResource = false;
        throw;
      }
      if (Resource) Params().IsResource = false;
    });
    return true;
  }
  if (Resource) Params().IsResource = true;
  bool Result;
  try {
    Result = LoadFromStream(*Stream, Format);
  } catch (...) {
    if (Resource) Params().IsResource = false;
    throw;
  }
  if (Resource) Params().IsResource = false;
  return Result;
}

void TDerorIrIO::LoadFromBuffer(const void* Buffer, int32_t BufferSize, int Format) {
  if (Buffer == nullptr || BufferSize <= 0) {
    fAborting = true;
    return;
  }
  if (NeedsHandOff()) {
    // The caller keeps (and may free) its buffer: the worker reads a copy.
    auto Copy = std::make_shared<TMemoryStream>();
    Copy->WriteBuffer(Buffer, BufferSize);
    Copy->SetPosition(0);
    LoadFromOwnedStream(Copy, Format, false);
    return;
  }
  // On this path the load ends before the method returns, so it can read straight from the
  // caller's memory.
  TIEMemStream Stream(Buffer, BufferSize);
  LoadFromStream(Stream, Format);
}

void TDerorIrIO::LoadFromResource(const std::string& ModulePath, const std::string& ResourceType,
                                  const std::string& ResourceName, int Format) {
  auto H = IELoadHooks().ExtractResource;
  std::vector<uint8_t> Data;
  // A missing hook, a resource that cannot be extracted and an empty one are treated alike: the
  // load is marked aborted and nothing is read.
  if (H == nullptr || !H(ModulePath, ResourceType, ResourceName, Data) || Data.empty()) {
    fAborting = true;
    return;
  }
  auto Stream = std::make_shared<TMemoryStream>();
  // The bytes are moved, not copied, into the stream, which then owns them.
  Stream->Bytes() = std::move(Data);
  Stream->SetPosition(0);
  LoadFromOwnedStream(Stream, Format, true);
}

void TDerorIrIO::LoadFromText(const std::string& FileName, TIETextFormat TextFormat) {
  CheckBitmap();
  // A file stream local to this call is enough even in asynchronous mode, because the text is
  // decoded into memory before any hand-off.
  fAborting = true;
  TFileStream Stream(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromText(Stream, TextFormat);
}

void TDerorIrIO::LoadFromText(TStream& Stream, TIETextFormat TextFormat) {
  CheckBitmap();
  if (TextFormat != ietfBase64) throw EIEException("Unsupported text format");
  // Decoding starts at the current position, not at the beginning. The text is then cut to what
  // was really read.
  int64_t Remaining = Stream.Size() - Stream.Position();
  std::string Text(static_cast<size_t>(std::max<int64_t>(Remaining, 0)), '\0');
  if (!Text.empty()) Text.resize(static_cast<size_t>(Stream.Read(Text.data(), static_cast<int64_t>(Text.size()))));
  // Standard alphabet, four characters for three bytes. Line breaks and
  // blanks (as a text editor or a line-wrapping writer leaves them) are
  // skipped; padding or any other character ends the data.
  auto Decoded = std::make_shared<TMemoryStream>();
  std::vector<uint8_t>& Out = Decoded->Bytes();
  // An upper estimate that avoids reallocation: 8 characters reserve 9 bytes and give at most 6.
  Out.reserve(Text.size() / 4 * 3 + 3);
  uint32_t Acc = 0;
  int Bits = 0;
  for (char c : Text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    int v = Base64Value(c);
    if (v < 0) break;
    // Each character adds six bits and a byte leaves as soon as eight are waiting. "TWFu" has the
    // values 19, 22, 5, 46: after "W" 12 bits wait and 0x4D leaves, after "F" 0x61, after "u"
    // 0x6E. Bits still waiting at the end are dropped, so "TQ==" gives the single byte 0x4D. Older
    // bits pushed out of the accumulator have been written already.
    Acc = (Acc << 6) | static_cast<uint32_t>(v);
    Bits += 6;
    if (Bits >= 8) {
      Bits -= 8;
      Out.push_back(static_cast<uint8_t>((Acc >> Bits) & 0xFF));
    }
  }
  Decoded->SetPosition(0);
  // Format 0 lets the content of the decoded bytes choose the reader.
  LoadFromOwnedStream(Decoded, 0, false);
}

bool TDerorIrIO::LoadThumbnailFromExplorer(const std::string& FileName, int DesiredWidth, int DesiredHeight) {
  if (fIEBitmap == nullptr && fDerorIrView == nullptr) return false;
  CheckBitmap();
  fAborting = false;
  if (FileName.empty()) fAborting = true;
  bool Result = false;
  try {
    auto H = IELoadHooks().ShellThumbnail;
    // The hook fills the image itself, so no codec runs here. A missing hook, an empty name or a
    // refusal by the hook all end as an aborted load.
    if (!fAborting && H != nullptr && H(*fIEBitmap, FileName, DesiredWidth, DesiredHeight)) {
      TIOParams& P = Params();
      P.ResetInfo();
      P.FileName = FileName;
      int Type = DetectFileFormat(FileName, 0);
      // Detection comes first; the extension is consulted just for videos that it did not
      // recognise.
      if (Type == 0) {
        if (ExtensionInList(FileName, "*.WMV"))
          Type = ftWMV;
        else if (ExtensionInList(FileName, "*.MPE;*.MPG;*.MPEG"))
          Type = ftMPEG;
      }
      P.FileType = Type;
      Update();
      ResetModified(false);
      Result = !fAborting;
    } else {
      fAborting = true;
    }
  } catch (...) {
    NotifyImageLoaded();
    DoFinishWork();
    throw;
  }
  NotifyImageLoaded();
  DoFinishWork();
  return Result;
}

// ---------------------------------------------------------------------------
// Parameters-only reads

bool TDerorIrIO::ParamsFromFile(const std::string& FileName, int Format) {
  return ReadParamsOnly(FileName, nullptr, Format, true);
}

bool TDerorIrIO::ParamsFromFile(const std::string& FileName, bool bUseExtension) {
  // Zero makes ReadParamsOnly look at the content. With the extension in use, an unknown one also
  // gives zero and so falls back to detection.
  return ReadParamsOnly(FileName, nullptr, bUseExtension ? FileTypeFromFileName(FileName) : 0, true);
}

bool TDerorIrIO::ParamsFromFileFormat(const std::string& FileName, int Format) {
  return ReadParamsOnly(FileName, nullptr, Format, true);
}

bool TDerorIrIO::ParamsFromStream(TStream& Stream, int Format) { return ReadParamsOnly("", &Stream, Format, true); }

bool TDerorIrIO::ParamsFromStreamFormat(TStream& Stream, int Format) {
  return ReadParamsOnly("", &Stream, Format, true);
}

bool TDerorIrIO::ParamsFromBuffer(const void* Buffer, int32_t BufferSize, int Format) {
  if (Buffer == nullptr || BufferSize <= 0) {
    fAborting = true;
    return false;
  }
  TIEMemStream Stream(Buffer, BufferSize);
  return ParamsFromStream(Stream, Format);
}

// Fills the parameter record without loading an image for display. A null Stream means that the
// file is read. Finish is false when this is a step inside another load, which reports completion
// itself.
bool TDerorIrIO::ReadParamsOnly(const std::string& FileName, TStream* Stream, int Format, bool Finish) {
  bool Result = true;
  TIOParams& P = Params();
  if (Format == 0) {
    try {
      if (Stream != nullptr) {
        int64_t Pos = Stream->Position();
        Format = DetectStreamFormat(*Stream);
        Stream->SetPosition(Pos);
      } else {
        Format = DetectFileFormat(FileName, 2);
      }
    } catch (...) {
      // An error during detection counts as an unknown format, so the caller gets false, not an
      // exception.
      Format = 0;
    }
  }
  if (Format == 0) {
    P.FileType = 0;
    DoFinishWork();
    return false;
  }
  P.FileType = Format;
  P.ResetInfo();
  // Set while the file is opened, as in the load frames, and cleared once the buffered reader
  // stands.
  fAborting = true;
  std::unique_ptr<TFileStream> File;
  if (Stream == nullptr) File = std::make_unique<TFileStream>(FileName, fmOpenRead | fmShareDenyWrite);
  TStream& Source = Stream != nullptr ? *Stream : *File;
  try {
    TIEBufferedReadStream S(Source, 8192, IEGetGlobalSettings().UseRelativeStreams);
    fAborting = false;
    // The silent record shares the abort flag but calls no progress handler, so the reading stays
    // unnoticed until the completion report.
    TProgressRec Pr = MakeSilentProgressRec();
    TIEBitmap* B = fIEBitmap;
    // Readers in preview mode need a bitmap to report the size into.
    TIEBitmap Scratch;
    TIEBitmap& Bmp = B != nullptr ? *B : Scratch;
    TIEMaskPtr Mask;
    int32_t Count = 0;
    auto& C = IECodecs;
    // A missing codec raises the abort flag, and the test after the switch turns that into false
    // with file type 0.
    auto NoCodec = [&] { Pr.SetAborting(); };
    switch (Format) {
      case ftTIFF:
        if (C.ReadTiffStream) C.ReadTiffStream(&Bmp, S, Count, P, Pr, true, Mask, true, true, false, false, false);
        else NoCodec();
        break;
      case ftGIF:
        if (C.ReadGifStream) C.ReadGifStream(S, Bmp, Count, P, Pr, true, Mask, true);
        else NoCodec();
        break;
      case ftJPEG:
        if (C.ReadJpegStream)
          C.ReadJpegStream(S, nullptr, Bmp, P, Pr, true, false, true, false, true, true, -1, P.NativePixelFormat);
        else NoCodec();
        break;
      case ftPCX:
        if (C.ReadPcxStream) C.ReadPcxStream(S, Bmp, P, S.Size(), Pr, true);
        else NoCodec();
        break;
      case ftBMP:
        if (C.ReadBmpStream) C.ReadBmpStream(S, Bmp, S.Size(), P, Pr, true, false, Mask, true);
        else NoCodec();
        break;
      case ftICO:
        if (C.ReadIcoStream) C.ReadIcoStream(S, Bmp, P, true, Pr, Mask, true, false);
        else NoCodec();
        break;
      case ftCUR:
        if (C.ReadCurStream) C.ReadCurStream(S, Bmp, P, true, Pr, Mask, true);
        else NoCodec();
        break;
      case ftPNG:
        if (C.ReadPngStream) C.ReadPngStream(S, Bmp, P, Pr, true);
        else NoCodec();
        break;
      case ftWMF:
      case ftEMF:
        if (IELoadHooks().ReadParamsMetafile) IELoadHooks().ReadParamsMetafile(*this, S, Format, Pr);
        else NoCodec();
        break;
      case ftTGA:
        if (C.ReadTgaStream) C.ReadTgaStream(S, Bmp, P, Pr, true, Mask, true);
        else NoCodec();
        break;
      case ftPXM:
        if (C.ReadPxmStream) C.ReadPxmStream(S, Bmp, P, Pr, true);
        else NoCodec();
        break;
      case ftJP2:
      case ftJ2K:
        if (C.ReadJ2000Stream) C.ReadJ2000Stream(S, Bmp, P, Pr, true);
        else NoCodec();
        break;
      case ftWBMP:
        if (C.ReadWbmpStream) C.ReadWbmpStream(S, Bmp, P, Pr, true);
        else NoCodec();
        break;
      case ftPDF: {
        // Only when the PDF engine can be loaded; a missing engine raises
        // nothing here.
        bool Engine = C.IsPdfiumAvailable != nullptr && C.IsPdfiumAvailable(false, true);
        if (Engine && IELoadHooks().ReadParamsPDF) IELoadHooks().ReadParamsPDF(*this, S, Pr);
        else NoCodec();
        break;
      }
      case ftDCX:
        if (C.ReadDcxStream) C.ReadDcxStream(S, Bmp, P, Pr, true);
        else NoCodec();
        break;
      case ftRAW:
        if (C.ReadCameraRawStream) C.ReadCameraRawStream(S, Bmp, P, Pr, true);
        else NoCodec();
        break;
      case ftPSD:
        // This reader gets no bitmap and no layer list, which leaves the parameters as its result.
        if (C.ReadPsdStream) C.ReadPsdStream(S, nullptr, P, Pr, false, nullptr);
        else NoCodec();
        break;
      case ftLayers:
        if (IELoadHooks().ReadParamsIEN) IELoadHooks().ReadParamsIEN(*this, S, Pr);
        else NoCodec();
        break;
      case ftDICOM:
        if (C.ReadDicomStream) C.ReadDicomStream(S, P, Bmp, Pr, true);
        else NoCodec();
        break;
      case ftHDP:
      case ftDDS:
      case ftHEIF:
      case ftWEBP:
      case ftWIC:
        // The two sources are read differently: a file in preview mode with a bitmap for the size,
        // a stream without a bitmap and with that mode off.
        if (!C.ReadWicStream) NoCodec();
        else if (Stream == nullptr) C.ReadWicStream(S, 0, &Bmp, P, Pr, true);
        else C.ReadWicStream(S, 0, nullptr, P, Pr, false);
        break;
      default: {
        TIEFileFormatInfo* Info = GetFormatInfo(Format);
        if (Info != nullptr && Info->ReadFunction != nullptr)
          Info->ReadFunction(S, Bmp, P, Pr, true);
        else
          Result = false;
        break;
      }
    }
  } catch (const Exception& E) {
    // A codec library that is missing or too old makes this read return false. Every other
    // exception goes on to the caller.
    if (!IsCodecLibraryMissing(E)) throw;
    P.FileType = 0;
    Result = false;
  }
  // File type 0 in the record is how a caller can tell later that the parameters were not read.
  if (fAborting) {
    P.FileType = 0;
    Result = false;
  }
  if (Stream == nullptr) P.FileName = FileName;
  // The file is closed before the completion report, so a finish handler does not find it still
  // held open by this read.
  File.reset();
  if (Finish) DoFinishWork();
  return Result;
}

// ---------------------------------------------------------------------------
// Multi-page navigation

int TDerorIrIO::Seek(TIEIOSeekDestination Destination, const std::string& FileName) {
  // The flag tells other code that a load comes from page navigation, and the guard clears it also
  // when the load raises.
  struct TSeekingGuard {
    bool& Flag;
    explicit TSeekingGuard(bool& F) : Flag(F) { Flag = true; }
    ~TSeekingGuard() { Flag = false; }
  } Guard(fSeeking);
  TIOParams& P = Params();
  int Index = SeekIndex(Destination);
  // This is a copy on purpose: the load resets the record that P.FileName belongs to while the
  // name is still needed.
  std::string File = FileName.empty() ? P.FileName : FileName;
  if (fDerorIrView != nullptr && fDerorIrView->IsDerorIrView() && fDerorIrView->HasImageSeekHandler())
    fDerorIrView->DoImageSeek(Destination, File, Index);
  if (!FileName.empty() || !HasActivePDFViewer()) {
    // Staying on the same page of the same file needs no reload. A file name passed in always
    // loads, even for the same index.
    if (FileName.empty() && Index == P.ImageIndex()) return Index;
    // The loader takes the page from the record, so the index has to be set before the load. If
    // the load fails, the method returns -1 but the record keeps the new index.
    P.SetImageIndex(Index);
    if (!LoadFromFile(File, true)) Index = -1;
  } else {
    // The active viewer turns to the page itself, and no file is read.
    fDerorIrView->SetPdfViewerPageIndex(Index);
  }
  return Index;
}

int TDerorIrIO::Seek(TIEIOSeekDestination Destination, TStream& Stream, int FileFormat) {
  TIOParams& P = Params();
  int Index = SeekIndex(Destination);
  if (fDerorIrView != nullptr && fDerorIrView->IsDerorIrView() && fDerorIrView->HasImageSeekHandler())
    fDerorIrView->DoImageSeek(Destination, "", Index);
  // The stream form loads even when the index stays the same, since the stream may hold another
  // file.
  P.SetImageIndex(Index);
  if (!LoadFromStream(Stream, FileFormat)) Index = -1;
  return Index;
}

int TDerorIrIO::SeekIndex(TIEIOSeekDestination Destination) {
  TIOParams& P = Params();
  int Current = P.ImageIndex();
  // A file without pages keeps page 0 (never -1) for "next" and "last".
  int Last = std::max(0, P.ImageCount() - 1);
  // Movement stops at the ends and does not wrap. With five pages and the current index 4, "next"
  // gives min(4, 5) = 4; at index 0, "prior" stays at 0. The page count is the one left in the
  // record by an earlier read.
  switch (Destination) {
    case ieioSeekFirst: return 0;
    case ieioSeekPrior: return std::max(0, Current - 1);
    case ieioSeekNext: return std::min(Last, Current + 1);
    case ieioSeekLast: return Last;
  }
  return Current;
}

// ---------------------------------------------------------------------------
// TIOParams::Read: a temporary component without owner takes a copy of the
// record, reads the parameters only and hands them back. An exception of the
// read passes to the caller (the record then keeps its old values).

bool IEParamsReadThroughIO(TIOParams& Record, const std::string* FileName, const bool* bUseExtension,
                           TStream* Stream, const void* Buffer, int32_t BufferSize, int Format) {
  // The temporary component has an image of its own and no view, so the read runs on this thread
  // and sends no view messages.
  TDerorIrIO IO;
  IO.Params().Assign(Record);
  bool Result;
  // The sources are tried in a fixed order: a file name with the extension choice, a file name
  // with a format, a stream, and last the buffer, which is also checked for null and size.
  if (FileName != nullptr && bUseExtension != nullptr)
    Result = IO.ParamsFromFile(*FileName, *bUseExtension);
  else if (FileName != nullptr)
    Result = IO.ParamsFromFile(*FileName, Format);
  else if (Stream != nullptr)
    Result = IO.ParamsFromStream(*Stream, Format);
  else
    Result = IO.ParamsFromBuffer(Buffer, BufferSize, Format);
  // The record is copied back after a read that returned false as well, so the caller then sees
  // file type 0.
  Record.Assign(IO.Params());
  return Result;
}
