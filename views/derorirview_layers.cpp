// The layers of the image view: layer 0 over the view's own image, further
// layers kept in the same list.
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>

#include "codecs/document/ietextmeasure.h"
#include "derorirview.h"
#include "ieviewsinit.h"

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

// ---------------------------------------------------------------------------
// Text measuring of the document writers (word wrapping in PDF and SVG)
// with the desktop's fonts, installed by the view layer's start-up wiring
// (ieviewsinit.h).

namespace {

bool MeasureWithDesktopFonts(const std::string& FontName, bool Bold, bool Italic, double PixelSize,
                             const std::string& Text, TIETextExtent& Extent) {
  if (QGuiApplication::instance() == nullptr) return false;
  QFont F(QString::fromStdString(FontName));
  F.setPixelSize(std::max(1, int(std::lround(std::min(PixelSize, 100000.0)))));
  F.setBold(Bold);
  F.setItalic(Italic);
  const QFontMetricsF M(F);
  Extent.Width = M.horizontalAdvance(QString::fromUtf8(Text.data(), int(Text.size())));
  Extent.Height = M.height();
  return true;
}

}  // namespace

void IEUseDesktopTextMeasurer() { IESetTextMeasurer(&MeasureWithDesktopFonts); }
