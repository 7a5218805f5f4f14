// TDerorIrView: the single-image view. It holds one TIEBitmap, draws it at
// its zoom (fitted into the view while AutoShrink is on and the image is
// larger than the view), scrolls it with the wheel and with pan gestures,
// zooms with pinch gestures, keeps a selection rectangle drawn with the mouse
// (miSelect), shows Previous and Next buttons on request and owns the
// TDerorIrIO that loads into it and the TDerorIrProc that edits it. A
// virtual bitmap provider, when set, draws the view's content instead of the
// bitmap (panorama). Messages that the I/O component posts from a worker
// thread arrive on the view's thread through the event loop.
//
// ImageChange is raised for a new image only (a load, a paste, an edit
// announced with ImageChange()); repaints, zoom and scrolling never raise it.
#pragma once

#include <QImage>
#include <QRect>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "derorirproc.h"
#include "iebitmap.h"
#include "ielayers.h"
#include "front/ieview.h"

class TDerorIrIO;
class TIOParams;
class QKeyEvent;
class QPainter;
class QGestureEvent;

// Draws the view's content of Width x Height into Target (ie24RGB).
class TIEVirtualBitmapProvider {
public:
  virtual ~TIEVirtualBitmapProvider() = default;
  virtual void Render(TIEBitmap& Target, int Width, int Height) = 0;
};

// Mouse interaction of the view (a set).
enum TIEMouseInteractItem : unsigned { miSelect = 1 };
// Buttons the view can show over the image.
enum TIEViewButton { iebtPrevious = 0, iebtNext = 1 };

class TDerorIrView : public QWidget, public TIEView {
  Q_OBJECT
public:
  explicit TDerorIrView(QWidget* Parent = nullptr);
  ~TDerorIrView() override;

  // The view's I/O component (made on first use, attached to the view).
  TDerorIrIO& IO();
  TIOParams& IOParams();
  // The view's image processor (edits with undo).
  TDerorIrProc& Proc() { return fProc; }

  TIEBitmap& IEBitmap() { return fBitmap; }
  bool IsEmpty2() const { return fBitmap.IsEmpty(); }
  // Empties the image (Blank keeps the image object, Clear frees the pixels;
  // both leave an empty view).
  void Blank();
  void Clear();
  // For a load that follows at once: nothing selected, no alpha channel, no
  // page shown, but the pixel block stays, so that a picture of the same
  // size and format is read into it without new memory.
  void ClearForLoad();

  bool AutoShrink = false;
  TResampleFilter ZoomFilter = rfNone;
  // Background colour (0x00BBGGRR).
  int32_t Background() const { return fBackground; }
  void SetBackground(int32_t Value) override;

  // ---- zoom and scrolling ----
  static constexpr double MinZoom = 2, MaxZoom = 1200;
  // The zoom in percent at which the image is drawn.
  double Zoom() const { return fZoom; }
  // Sets the zoom (clamped to MinZoom..MaxZoom), keeping the view's centre.
  void SetZoom(double Value);
  // Percent of the view's height scrolled by one wheel notch.
  int MouseWheelPercent = 10;
  QPoint ViewOrigin() const { return QPoint(fViewX, fViewY); }
  void SetViewXY(int X, int Y);
  // Applies AutoShrink (fits the image when it is larger than the view) and
  // repaints; what a caller does after changing AutoShrink.
  void ViewUpdate();
  // Paints are held while locked.
  void LockUpdate() { ++fLock; }
  void UnlockUpdate();

  // ---- selection ----
  unsigned MouseInteract = miSelect;
  bool Selected() const { return !fSelection.isEmpty(); }
  // In bitmap pixels; empty when nothing is selected.
  QRect SelectionRect() const { return fSelection; }
  void Select(const QRect& BitmapRect);
  void Deselect();

  // ---- buttons ----
  void SetShowButtons(unsigned ButtonSet);
  void AddButton(TIEViewButton Button) { SetShowButtons(fButtons | (1u << Button)); }
  unsigned ShowButtons() const { return fButtons; }
  bool ButtonShown(TIEViewButton Button) const { return (fButtons & (1u << Button)) != 0; }
  // Asked before a button is drawn and clicked: whether it is enabled.
  std::function<bool(TIEViewButton Button)> OnButtonState;
  QRect ButtonRect(TIEViewButton Button) const;

  // ---- virtual bitmap ----
  // The provider is not owned; null removes it.
  void SetVirtualBitmapProvider(TIEVirtualBitmapProvider* Provider);
  TIEVirtualBitmapProvider* VirtualBitmapProvider() const { return fProvider; }

  // ---- clipboard ----
  // The selection, or the whole image, as a clipboard image.
  void CopyToClipboard();
  // Replaces the image by the clipboard's (alpha kept); false when the
  // clipboard holds no image.
  bool PasteFromClipboard();

  // ---- PDF viewing (the PDF engine's viewer; derorirview_pdf.cpp) ----
  // While active, PDF loads put the document into the view's viewer: the
  // page is drawn sharp at the view's zoom (100% = one pixel per point),
  // web links open through the desktop on a click, form fields take the
  // mouse and the keys. The view's bitmap holds the page at PdfSyncDpi (what
  // Copy, Print and the savers of images use).
  bool PdfViewerActive = false;
  bool PdfViewerEnabled() override { return PdfViewerActive; }
  // The viewer (made and enabled on first use; null when the engine is
  // missing).
  TIEPdfViewerInteraction* PdfViewer() override;
  bool PdfViewerNeedSync() override;
  void PdfViewerSyncToBitmap() override;
  int PdfViewerPageIndex() override;
  void SetPdfViewerPageIndex(int Index) override;
  int PdfViewerPageCount() override;
  // Whether a page of a document is shown.
  bool PdfShowing() const;
  // The shown page's size in points (turned as the view turns it); empty
  // while no page is shown.
  QSize PdfPageSize() const;
  // What the engine reported while it drew the shown page: Refused when the
  // page could not be drawn at all, Reasons the engine's words (empty for a
  // sound page). A damaged page is shown as far as it could be drawn.
  struct TPdfPageDamage {
    bool Refused = false;
    std::vector<std::string> Reasons;
  };
  TPdfPageDamage PdfPageDamage() const;
  static constexpr int PdfSyncDpi = 150;
  // Opens a web link of a page (http, https, mailto); empty: the desktop.
  std::function<void(const std::string& URL)> OnOpenUrl;
  // A key or click changed (or may have changed) a form field of the shown
  // document; the typed text reaches the document when the field loses the
  // focus.
  std::function<void()> OnPdfFormEdit;
  // Widget point to page point (PDF units, origin bottom left).
  bool PdfPagePoint(const QPointF& P, double& PageX, double& PageY);

protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void keyReleaseEvent(QKeyEvent* Event) override;

private:
  struct TPdfState;
  std::unique_ptr<TPdfState> fPdf;
  void PdfShowPage();
  bool PaintPdf(QPainter& P);
  bool PdfMouse(QMouseEvent* Event, int Kind);
  // The page in points while a page is shown, else the bitmap's size.
  QSize ContentSize() const;

public:

  // Call after the bitmap changed on the view's thread (repaints; no
  // ImageChange).
  void ImageChanged();
  // Shows, in place of an image that could not be loaded, the failure
  // picture (derorirview_failure.cpp): the picture in PictureFile (the
  // program's error.png; left out when it cannot be read) above Title and
  // Reason, dark text on a light ground, wrapped to a readable width. The
  // bitmap holds it as it holds any image; no ImageChange.
  void ShowFailure(const std::string& PictureFile, const std::string& Title, const std::string& Reason);
  // Runs Load, a load through IO(), and answers why it failed: the reason
  // the load kept (LastError), else the text of the exception that ended
  // it; "" when it loaded. No exception leaves this call.
  std::string LoadFailure(const std::function<void()>& Load);
  // What the view draws: its image, or its layers merged. The image may read
  // the bitmap's own rows (IEBitmapWrap): copy it to keep it beyond the
  // next change of the bitmap.
  const QImage& DisplayedImage() const;
  // The bitmap holds a new image: refits, repaints and raises ImageChange.
  void NewImage();
  // Maps a point of the widget to bitmap pixels.
  QPointF ViewToBitmap(const QPointF& P) const;
  // Where the bitmap is drawn, in widget pixels.
  QRectF ImageRect() const;

  // ---- TIEView ----
  TIEBitmap* GetIEBitmap() override { return &fBitmap; }
  bool HasParentWindow() override { return parentWidget() != nullptr; }
  void PostViewMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam) override;
  void SetUpdateReason(TIEUpdateReason) override {}
  void Update() override { ImageChanged(); }
  void ImageChange() override;
  int32_t GetBackground() override { return fBackground; }
  void* RegisterBitmapChangeEvent(TIEBitmapChangeCallback Callback) override;
  void RemoveBitmapChangeEvent(void* Handle) override;
  bool IsDerorIrView() override { return true; }

  // ---- layers (derorirview_layers.cpp) ----
  // Layer 0 is the background: a layer over the view's own image.
  TIELayerList& Layers();
  TIELayerList* GetLayerList() override { return &Layers(); }
  int LayersCount() override;
  int GetLayersCurrent() override { return fLayersCurrent; }
  void SetLayersCurrent(int Index) override;
  void LayersClear();
  // Every layer drawn merged into the background; the other layers go.
  void LayersMergeAll();
  // The layers drawn merged into Dest (what the view shows).
  void LayersDrawTo(TIEBitmap& Dest);

signals:
  void DblClick();
  void MouseMoved(Qt::MouseButtons Buttons);
  void MouseDown(Qt::MouseButton Button, int X, int Y);
  void MouseMove2(Qt::MouseButtons Buttons, int X, int Y);
  void ImageChangeEvent();
  void ButtonClick(TIEViewButton Button, bool Shift);
  void Resized(int Width, int Height);
  void ZoomChanged(double Zoom);

protected:
  bool event(QEvent* Event) override;
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void mouseDoubleClickEvent(QMouseEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void wheelEvent(QWheelEvent* Event) override;

private:
  void HandleMessage(uint32_t Msg, intptr_t WParam);
  bool GestureEvent(QGestureEvent* Event);
  void Fit();
  void ClampOrigin();
  QSizeF DisplaySize() const;
  bool ButtonEnabled(TIEViewButton Button) const;
  // fImage made again from the bitmap (or the merged layers) when it is
  // stale or no longer reads the bitmap's current rows.
  void UpdateImage() const;
  // The picture for a shrunk draw into Target: made once per image and size.
  const QImage* Shrunk(const QRectF& Target);
  TIEBitmap fBitmap;
  TDerorIrProc fProc{&fBitmap};
  // What is drawn: made on demand after a change (ImageChanged may run
  // several times per load); wraps fBitmap's rows where the format allows.
  mutable QImage fImage;
  mutable bool fImageStale = false, fImageWrapped = false;
  // fImage shrunk to the size it is drawn at, for fImage's cacheKey and the
  // filter; its memory is reused by the next image of the same size.
  QImage fShrunk;
  qint64 fShrunkOf = 0;
  bool fShrunkNearest = false;
  int32_t fBackground = 0xFFFFFF;
  std::unique_ptr<TDerorIrIO> fIO;
  std::map<int, TIEBitmapChangeCallback> fBitmapChange;
  int fNextHandle = 1;
  std::unique_ptr<TIELayerList> fLayers;  // made on first use
  int fLayersCurrent = 0;
  double fZoom = 100;
  int fViewX = 0, fViewY = 0;  // scroll position in display pixels
  int fLock = 0;
  QRect fSelection;
  QPointF fSelStart;
  bool fSelecting = false;
  bool fPanning = false;
  QPoint fPanLast;
  unsigned fButtons = 0;
  TIEVirtualBitmapProvider* fProvider = nullptr;
  TIEBitmap fVirtual;
};
