// The image view as the input/output component sees it.
//
// Views are Qt widgets of the view layer; the image library does not use Qt
// Widgets, so a TDerorIrIO reaches its attached view only through this
// abstract interface. A view implements it and is attached with
// TDerorIrIO::SetAttachedDerorIr.
//
// Threads: every method except PostViewMessage, HasParentWindow,
// GetBackground, IsMultiView and SetCurrentLayerPos is called from the thread
// that owns the view (the thread that called the load or save), never from a
// worker thread. From a worker thread the component only posts messages
// (PostViewMessage), which the view handles on its own thread:
//   IEM_UPDATE       repaint and run the view's image-change handling (what
//                    Update and ImageChange do on the view's own thread);
//   IEM_IMAGELOADED  raise OnImageLoaded with the view's I/O component; the
//                    freshly loaded image counts as unmodified;
//   IEM_PROGRESS     raise OnProgress with wParam as the percentage;
//   IEM_FINISHWORK   raise OnFinishWork, then set the progress task to
//                    ietUnknown;
//   IEM_SETBACKGROUND  set the background colour to wParam (what
//                    SetBackground does on the view's own thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class TIEBitmap;
class TDerorIrIO;
class TIELayerList;
class TIEPdfViewerInteraction;

// Messages posted by a TDerorIrIO to its attached view (fixed numbers).
constexpr uint32_t IEM_UPDATE = 8024;        // the image changed on a worker thread: repaint (wParam 0)
constexpr uint32_t IEM_IMAGELOADED = 8026;   // a load finished: raise OnImageLoaded with the view's I/O component
constexpr uint32_t IEM_DSHOWNOTIFY1 = 8044;  // media reader notifications (video issue)
constexpr uint32_t IEM_DSHOWNOTIFY2 = 8045;
constexpr uint32_t IEM_PROGRESS = 8046;      // progress: raise OnProgress with wParam as the percentage
constexpr uint32_t IEM_FINISHWORK = 8047;    // work finished: raise OnFinishWork, then reset the progress task
constexpr uint32_t IEM_MFNOTIFY = 8054;      // media foundation reader notification (video issue)
// Our own: a load on a worker thread changes the view's background colour
// (wParam the colour, 0x00BBGGRR).
constexpr uint32_t IEM_SETBACKGROUND = 8060;

// The task a progress report belongs to.
enum TIETask { ietUnknown, ietLoading, ietSaving, ietOtherIO, ietAcquisition, ietPrinting, ietPaintingEffect };

// Why a view is asked to update itself.
enum TIEUpdateReason { ieurDefault, ieurIO };

// Multi-page navigation of TDerorIrIO::Seek.
enum TIEIOSeekDestination { ieioSeekFirst = 0, ieioSeekPrior = 1, ieioSeekNext = 2, ieioSeekLast = 3 };

// Kinds passed to the bitmap-change callback.
constexpr int ieBitmapChangeReplaced = 0;  // the view's image object was replaced
constexpr int ieBitmapChangeDestroying = 1; // the view is going away

using TIEBitmapChangeCallback = std::function<void(int Kind)>;

class TIEView {
public:
  virtual ~TIEView() = default;

  // The view's image (the current layer's bitmap), or null when it holds none.
  virtual TIEBitmap* GetIEBitmap() = 0;

  // Whether the view sits in a parent window. Only then does a worker thread
  // post messages to it; without a parent, events run on the worker.
  virtual bool HasParentWindow() = 0;

  // Posts Msg to the view's thread (never sends it). Safe from any thread.
  virtual void PostViewMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam) = 0;

  // Repaint after an image change made on the view's own thread.
  virtual void SetUpdateReason(TIEUpdateReason Reason) = 0;
  virtual void Update() = 0;
  // The image content changed (called after Update, on the calling thread).
  virtual void ImageChange() = 0;

  // Background colour (0x00BBGGRR).
  virtual int32_t GetBackground() = 0;
  virtual void SetBackground(int32_t Value) = 0;
  // Multi-image (thumbnail) views keep their background when an I/O
  // component writes it.
  virtual bool IsMultiView() { return false; }

  // The view registers Callback and calls it with ieBitmapChangeReplaced when
  // its image object is replaced and with ieBitmapChangeDestroying when it is
  // being destroyed. Returns a handle for RemoveBitmapChangeEvent.
  virtual void* RegisterBitmapChangeEvent(TIEBitmapChangeCallback Callback) = 0;
  virtual void RemoveBitmapChangeEvent(void* Handle) = 0;

  // Raise the view's OnImageLoaded event with Sender (view's own thread).
  virtual void DoImageLoaded(TDerorIrIO* Sender) {}

  // ---- the single-image view (TDerorIrView) ----
  // False for views that only show images (thumbnail views); the members
  // below are consulted only when this is true.
  virtual bool IsDerorIrView() { return false; }

  // The view loads its image asynchronously; WaitForImageReady waits for a
  // pending load of the view's own.
  virtual bool AsyncLoading() { return false; }
  virtual void WaitForImageReady() {}

  // PDF viewing (PDF engine issue).
  virtual bool PdfViewerEnabled() { return false; }
  virtual bool PdfViewerNeedSync() { return false; }
  virtual void PdfViewerSyncToBitmap() {}
  virtual int PdfViewerPageIndex() { return 0; }
  virtual void SetPdfViewerPageIndex(int Index) {}
  virtual int PdfViewerPageCount() { return 0; }
  // The view's document holder (null for views without one); the PDF
  // loads put the document into it while PdfViewerEnabled.
  virtual TIEPdfViewerInteraction* PdfViewer() { return nullptr; }

  // Layers: layer 0 is the background.
  virtual int LayersCount() { return 1; }
  virtual int GetLayersCurrent() { return 0; }
  virtual void SetLayersCurrent(int Index) {}
  // Whether the current layer holds a valid bitmap.
  bool CurrentLayerValid() { return GetIEBitmap() != nullptr; }
  // The view's layer list (entry 0 the background, over the view's image),
  // or null for a view without layers. The PSD load puts layers into it and
  // the PSD save writes them.
  virtual TIELayerList* GetLayerList() { return nullptr; }
  // Moves the current layer to (PosX, PosY), in pixels of layer 0 (a raw GIF
  // frame shown at its place on the logical screen). May be called from a
  // worker thread: the view applies it on its own thread.
  virtual void SetCurrentLayerPos(int PosX, int PosY) {}

  // The resolution of the attached component's parameters changed: a
  // vector view draws its texts at the new resolution.
  virtual void UpdateDpi(int DpiX, int DpiY) {}

  // The view's modified flag and progress task.
  virtual void SetModified(bool Value) {}
  virtual void SetProgressTask(TIETask Task) {}

  // OnImageSeek: whether a handler is assigned, and calling it (it may change
  // Index).
  virtual bool HasImageSeekHandler() { return false; }
  virtual void DoImageSeek(TIEIOSeekDestination Destination, const std::string& FileName, int& Index) {}
};
