// TDerorIrView: the single-image view. It holds one TIEBitmap, draws it
// centred on its background (shrunk to fit while AutoShrink is on) and owns
// the TDerorIrIO that loads into it. Messages that the I/O component posts
// from a worker thread arrive on the view's thread through the event loop.
#pragma once

#include <QImage>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

#include "iebitmap.h"
#include "ielayers.h"
#include "imageio/ieview.h"

class TDerorIrIO;
class TIOParams;

class TDerorIrView : public QWidget, public TIEView {
  Q_OBJECT
public:
  explicit TDerorIrView(QWidget* Parent = nullptr);
  ~TDerorIrView() override;

  // The view's I/O component (made on first use, attached to the view).
  TDerorIrIO& IO();
  TIOParams& IOParams();

  TIEBitmap& IEBitmap() { return fBitmap; }
  bool IsEmpty2() const { return fBitmap.IsEmpty(); }
  // Empties the image (Blank keeps the image object, Clear frees the pixels;
  // both leave an empty view).
  void Blank();
  void Clear();

  bool AutoShrink = false;
  TResampleFilter ZoomFilter = rfNone;
  // Background colour (0x00BBGGRR).
  int32_t Background() const { return fBackground; }
  void SetBackground(int32_t Value) override;

  // Call after the bitmap changed on the view's thread.
  void ImageChanged();

  // ---- TIEView ----
  TIEBitmap* GetIEBitmap() override { return &fBitmap; }
  bool HasParentWindow() override { return parentWidget() != nullptr; }
  void PostViewMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam) override;
  void SetUpdateReason(TIEUpdateReason) override {}
  void Update() override { ImageChanged(); }
  void ImageChange() override {}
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

protected:
  void paintEvent(QPaintEvent* Event) override;
  void mouseDoubleClickEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;

private:
  void HandleMessage(uint32_t Msg, intptr_t WParam);
  TIEBitmap fBitmap;
  QImage fImage;
  int32_t fBackground = 0xFFFFFF;
  std::unique_ptr<TDerorIrIO> fIO;
  std::map<int, TIEBitmapChangeCallback> fBitmapChange;
  int fNextHandle = 1;
  std::unique_ptr<TIELayerList> fLayers;  // made on first use
  int fLayersCurrent = 0;
};
