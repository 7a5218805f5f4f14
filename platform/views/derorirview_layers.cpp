// The layers of the image view: layer 0 over the view's own image, further
// layers kept in the same list.
#include <algorithm>

#include "derorirview.h"

TIELayerList& TDerorIrView::Layers() {
  if (!fLayers) {
    fLayers = std::make_unique<TIELayerList>();
    fLayers->Append(std::make_unique<TIEImageLayer>(fBitmap));
  }
  return *fLayers;
}

int TDerorIrView::LayersCount() { return Layers().Count(); }

void TDerorIrView::SetLayersCurrent(int Index) { fLayersCurrent = std::clamp(Index, 0, LayersCount() - 1); }

void TDerorIrView::LayersClear() {
  Layers().LayersClear();
  fLayersCurrent = 0;
}

void TDerorIrView::LayersMergeAll() {
  ::LayersMergeAll(Layers());
  fLayersCurrent = 0;
  ImageChanged();
}

void TDerorIrView::LayersDrawTo(TIEBitmap& Dest) { ::LayersDrawTo(Layers(), Dest); }
