// The PDF viewer state of TDerorIrView (internal to the view's sources).
#pragma once

#include <QImage>
#include <QRect>

#include <memory>

#include "codecs/pdf/iepdf.h"
#include "derorirview.h"

struct TDerorIrView::TPdfState {
  std::unique_ptr<TIEPdfViewerInteraction> Viewer;
  bool Shown = false;       // a page of an open document is shown
  QSize PageSize;           // the shown page in points (turned by the view's rotation)
  int FormSerial = 0;       // raised by every form invalidation
  // The drawn part of the page and what it was drawn for.
  QImage Cache;
  struct TKey {
    int Page = -1, Serial = -1, Rotation = -1;
    double Zoom = 0, Ratio = 0;
    QRectF Image;
    QRect Visible;
    bool operator==(const TKey&) const = default;
  } CacheKey;
  // The bitmap's render: page, form state and rotation it was made for.
  int SyncedPage = -1, SyncedSerial = -1, SyncedRotation = -1;
  TDerorIrView::TPdfPageDamage Damage;  // of the shown page, when it was drawn
  bool FormCapture = false;  // a press went to a form field: its move and release too
  QPointF PressPos;
};
