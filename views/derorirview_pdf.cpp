// TDerorIrView's PDF viewer: the document holder, the page drawn at the
// view's zoom, the bitmap render for copy, print and save, web links and
// form fields.
#include <QDesktopServices>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "derorirview.h"
#include "derorirview_pdf.h"
#include "codecs/pdf/pdfiumlib.h"
#include "iebitmapqt.h"
#include "front/deroririo.h"
#include "record/ioparams.h"

namespace {

// Folds keys and buttons into the one bit set that the page's form events take. Key events pass
// Qt::NoButton, so for them only the modifier bits can be set.
TPdfShiftState ShiftOf(Qt::KeyboardModifiers M, Qt::MouseButtons B) {
  TPdfShiftState S = 0;
  if (M & Qt::ShiftModifier) S |= pssShift;
  if (M & Qt::ControlModifier) S |= pssCtrl;
  if (M & Qt::AltModifier) S |= pssAlt;
  if (B & Qt::LeftButton) S |= pssLeft;
  if (B & Qt::MiddleButton) S |= pssMiddle;
  if (B & Qt::RightButton) S |= pssRight;
  return S;
}

// The form fields' key codes for the keys that edit and move.
int FormKeyCode(int Key) {
  switch (Key) {
    case Qt::Key_Backspace: return 0x08;
    // Qt reports Shift+Tab as Key_Backtab. Both give the same code, and the direction travels in
    // the pssShift bit.
    case Qt::Key_Tab: case Qt::Key_Backtab: return 0x09;
    case Qt::Key_Return: case Qt::Key_Enter: return 0x0D;
    case Qt::Key_Escape: return 0x1B;
    case Qt::Key_End: return 0x23;
    case Qt::Key_Home: return 0x24;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    case Qt::Key_Delete: return 0x2E;
    default:
      // Qt's letter keys equal the upper-case ASCII letters (Key_A is 0x41), so they pass
      // unchanged, with or without Ctrl. For other keys 0 means "no code", and the callers then
      // send no key event.
      if (Key >= Qt::Key_A && Key <= Qt::Key_Z) return Key;  // shortcuts: select all, undo
      return 0;
  }
}

// Keys that a field takes without changing its value: moving, choosing,
// copying, leaving.
bool FormKeyKeepsValue(const QKeyEvent& Event) {
  switch (Event.key()) {
    case Qt::Key_Tab: case Qt::Key_Backtab: case Qt::Key_Left: case Qt::Key_Right: case Qt::Key_Up:
    case Qt::Key_Down: case Qt::Key_Home: case Qt::Key_End: case Qt::Key_Escape: case Qt::Key_Return:
    case Qt::Key_Enter:
      return true;
    // Only with Ctrl do these leave the value alone; a plain A or C is typed text and counts as an
    // edit.
    case Qt::Key_A: case Qt::Key_C: return (Event.modifiers() & Qt::ControlModifier) != 0;
    default: return false;
  }
}

bool WebScheme(const std::string& URL) {
  const QString S = QUrl(QString::fromStdString(URL)).scheme().toLower();
  return S == "http" || S == "https" || S == "mailto";
}

}  // namespace

// Null while the viewer is inactive or the engine cannot be enabled. The viewer is stored only
// once it is fully set up, so after a failure the next call tries again.
TIEPdfViewerInteraction* TDerorIrView::PdfViewer() {
  if (!PdfViewerActive) return nullptr;
  if (!fPdf) fPdf = std::make_unique<TPdfState>();
  if (!fPdf->Viewer) {
    auto V = std::make_unique<TIEPdfViewerInteraction>(this);
    try {
      V->SetEnabled(true);
    } catch (...) {
      return nullptr;  // no engine: the loads report it
    }
    // The handlers go through fPdf->Viewer, which is empty until the move below, so nothing may
    // trigger them before that.
    V->OnReset = [this] {
      fViewX = fViewY = 0;
      PdfShowPage();
    };
    V->OnPageChange = [this] {
      fViewX = fViewY = 0;
      PdfShowPage();
    };
    TPdfDocument& D = V->Document();
    D.OnFormInvalidate = [this](TPdfDocument&, TPdfPage&, const TPdfRect&) {
      // The serial is part of the paint cache's key and of the sync test. Without the step,
      // update() would only draw the cached picture again, and the bitmap would keep the old field
      // content.
      ++fPdf->FormSerial;
      update();
    };
    D.OnFormGetCurrentPage = [this](TPdfDocument&, int& Current) { Current = fPdf->Viewer->PageIndex(); };
    fPdf->Viewer = std::move(V);
    // A plain QWidget takes no keyboard focus, and the form fields would get no keys.
    setFocusPolicy(Qt::StrongFocus);
  }
  return fPdf->Viewer.get();
}

// The methods below use fPdf and its Viewer unchecked once this answers true, so Shown may be set
// only while a viewer exists.
bool TDerorIrView::PdfShowing() const { return PdfViewerActive && fPdf && fPdf->Shown; }

QSize TDerorIrView::PdfPageSize() const { return PdfShowing() ? fPdf->PageSize : QSize(); }

TDerorIrView::TPdfPageDamage TDerorIrView::PdfPageDamage() const {
  return PdfShowing() ? fPdf->Damage : TPdfPageDamage();
}

// A page counts in points, not in the pixels of its bitmap: a page of 595 x 842 points answers
// that size while fBitmap holds 1240 x 1754 pixels at 150 DPI.
QSize TDerorIrView::ContentSize() const {
  if (PdfShowing()) return fPdf->PageSize;
  return QSize(fBitmap.Width(), fBitmap.Height());
}

// Asking creates the viewer if it is active but not yet made. 0 stands for the first page and also
// for no viewer; PdfViewerPageCount tells them apart.
int TDerorIrView::PdfViewerPageIndex() {
  TIEPdfViewerInteraction* V = PdfViewer();
  return V != nullptr ? V->PageIndex() : 0;
}

void TDerorIrView::SetPdfViewerPageIndex(int Index) {
  if (TIEPdfViewerInteraction* V = PdfViewer()) V->SetPageIndex(Index);
}

int TDerorIrView::PdfViewerPageCount() {
  TIEPdfViewerInteraction* V = PdfViewer();
  return V != nullptr ? V->PageCount() : 0;
}

// The page of the viewer becomes the view's content: its size, the bitmap
// render and a repaint.
void TDerorIrView::PdfShowPage() {
  TPdfState& S = *fPdf;
  // Everything is reset before the page is looked up, so a failure below leaves no page shown.
  // SyncedPage -1 matches no valid index, which keeps PdfViewerNeedSync true until a render
  // succeeds.
  S.Shown = false;
  S.Cache = QImage();
  S.CacheKey = {};
  S.SyncedPage = -1;
  S.Damage = {};
  TIEPdfViewerInteraction& V = *S.Viewer;
  const int i = V.PageIndex();
  if (V.Active() && V.Document().Active() && i >= 0 && i < V.PageCount()) {
    try {
      TPdfPage& Page = *V.Document().GetPage(i);
      const double w = Page.Width(), h = Page.Height();
      // The bounds keep the conversions to int in range, here and at the sync resolution; a page
      // outside them is not shown.
      if (std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0 && w < 1e6 && h < 1e6) {
        QSize Size(std::max(1, (int)std::lround(w)), std::max(1, (int)std::lround(h)));
        // A quarter turn swaps the sides: 595 x 842 becomes 842 x 595.
        if (V.ViewRotation == iepr90Clockwise || V.ViewRotation == iepr270Clockwise) Size.transpose();
        S.PageSize = Size;
        // Must be set before the sync below, which returns at once while PdfShowing() is false.
        S.Shown = true;
      }
    } catch (...) {
    }
  }
  if (S.Shown) {
    // What the engine said before (the opening of a document) stays for the
    // load that asked for it; what it says while drawing is the page's.
    PdfHoldEngineMessages();
    try {
      PdfViewerSyncToBitmap();
    } catch (const std::exception& E) {
      // A refused page still counts as shown: its size and the damage report stay available, while
      // the bitmap is emptied so that it cannot pass for this page's render.
      S.Damage.Refused = true;
      S.Damage.Reasons.push_back(E.what());
      fBitmap.FreeImage();
    } catch (...) {
      S.Damage.Refused = true;
      fBitmap.FreeImage();
    }
    // Each complaint once: MuPDF's "... repeated N times..." says only that
    // the one before came again.
    std::vector<std::string>& Reasons = S.Damage.Reasons;
    for (const std::string& M : PdfTakeNewEngineMessages())
      if (M.rfind("... repeated ", 0) != 0 && std::find(Reasons.begin(), Reasons.end(), "PDF: " + M) == Reasons.end())
        Reasons.push_back("PDF: " + M);
  } else {
    fBitmap.FreeImage();
  }
  // The selection is in pixels of the bitmap just replaced.
  fSelection = QRect();
  ImageChanged();
}

bool TDerorIrView::PdfViewerNeedSync() {
  if (!PdfShowing()) return false;
  const TPdfState& S = *fPdf;
  // Page, form content and rotation decide the bitmap's content. Zoom is left out because the
  // render has a fixed resolution.
  return S.SyncedPage != S.Viewer->PageIndex() || S.SyncedSerial != S.FormSerial ||
         S.SyncedRotation != (int)S.Viewer->ViewRotation;
}

void TDerorIrView::PdfViewerSyncToBitmap() {
  if (!PdfShowing()) return;
  TPdfState& S = *fPdf;
  TIEPdfViewerInteraction& V = *S.Viewer;
  const int i = V.PageIndex();
  TPdfPage& Page = *V.Document().GetPage(i);
  // A point is 1/72 inch, so at 150 DPI the factor is about 2.083: 612 x 792 points give 1275 x
  // 1650 pixels. Width and height are taken before the view's rotation.
  const double k = PdfSyncDpi / 72.0;
  const int W = std::max(1, (int)std::lround(Page.Width() * k)), H = std::max(1, (int)std::lround(Page.Height() * k));
  int OW = 0, OH = 0, DX = 0, DY = 0;
  RenderPdfViewerPage(fBitmap, V, i, W, H, OW, OH, DX, DY);
  // Recorded only after the render returned; if it throws, the marks stay as they were and the
  // bitmap still counts as out of date.
  S.SyncedPage = i;
  S.SyncedSerial = S.FormSerial;
  S.SyncedRotation = (int)V.ViewRotation;
  TIOParams& P = IOParams();
  P.SetDpiX(DX);
  P.SetDpiY(DY);
  fImage = IEBitmapToQImage(fBitmap);
}

// False tells the caller that no page is shown and the content is still to be drawn. A page
// scrolled wholly out of sight answers true, with nothing drawn.
bool TDerorIrView::PaintPdf(QPainter& P) {
  if (!PdfShowing()) return false;
  TPdfState& S = *fPdf;
  const QRectF Image = ImageRect();
  const QRect Visible = Image.toAlignedRect().intersected(rect());
  if (Visible.isEmpty()) return true;
  const double Ratio = devicePixelRatioF();
  // The key holds what the cached picture depends on; a new input to the drawing must be added
  // here, or repaints show an outdated picture.
  TPdfState::TKey Key;
  Key.Page = S.Viewer->PageIndex();
  Key.Serial = S.FormSerial;
  Key.Rotation = (int)S.Viewer->ViewRotation;
  Key.Zoom = fZoom;
  Key.Ratio = Ratio;
  Key.Image = Image;
  Key.Visible = Visible;
  if (!(Key == S.CacheKey) || S.Cache.isNull()) {
    // Only the visible part is drawn, at the screen's resolution: a page at
    // a high zoom costs no more than the window.
    const int w = std::max(1, (int)std::lround(Visible.width() * Ratio));
    const int h = std::max(1, (int)std::lround(Visible.height() * Ratio));
    QImage Img(w, h, QImage::Format_RGB32);
    try {
      TIEPdfViewerInteraction& V = *S.Viewer;
      TPdfPage& Page = *V.Document().GetPage(Key.Page);
      // Where the whole page starts relative to the visible part, in device pixels: a page
      // starting at -300 with the visible part at 0 and a ratio of 2 gives -600.
      const double X = (Image.x() - Visible.x()) * Ratio, Y = (Image.y() - Visible.y()) * Ratio;
      const double DW = Image.width() * Ratio, DH = Image.height() * Ratio;
      if (std::abs(X) < 1e9 && std::abs(Y) < 1e9 && DW < 1e9 && DH < 1e9)
        Page.Draw(Img.bits(), w, h, (int)Img.bytesPerLine(), (int)std::lround(X), (int)std::lround(Y),
                  (int)std::lround(DW), (int)std::lround(DH), (TPdfPageRotation)V.ViewRotation, V.RenderFlags());
    } catch (...) {
      // The white picture is cached like a good one, so a failing page is not tried again on each
      // repaint, only when the key changes.
      Img.fill(Qt::white);
    }
    // The page's reports were taken when it was shown; a draw on the screen
    // repeats them.
    PdfTakeNewEngineMessages();
    PdfTakeRenderRefusal();
    // Makes the w x h device pixels cover the visible part's logical size when drawn below.
    Img.setDevicePixelRatio(Ratio);
    S.Cache = Img;
    S.CacheKey = Key;
  }
  P.drawImage(Visible.topLeft(), S.Cache);
  return true;
}

// PageX and PageY are written only when the answer is true.
bool TDerorIrView::PdfPagePoint(const QPointF& Pos, double& PageX, double& PageY) {
  if (!PdfShowing()) return false;
  const QRectF Image = ImageRect();
  if (!Image.contains(Pos)) return false;
  TIEPdfViewerInteraction& V = *fPdf->Viewer;
  // A fine device grid (ten units a pixel) keeps fractions of a pixel.
  const int W = (int)std::lround(Image.width() * 10), H = (int)std::lround(Image.height() * 10);
  // With the page's left edge at 20, a pointer at 50.3 becomes 303 grid units instead of being
  // rounded to 30 pixels.
  const int DX = (int)std::lround((Pos.x() - Image.x()) * 10), DY = (int)std::lround((Pos.y() - Image.y()) * 10);
  const TPdfPoint Pt = V.Document().GetPage(V.PageIndex())->DeviceToPage(0, 0, W, H, DX, DY,
                                                                         (TPdfPageRotation)V.ViewRotation);
  PageX = Pt.X;
  PageY = Pt.Y;
  return true;
}

// Kind: 0 press, 1 move, 2 release. True when the PDF page took the event.
bool TDerorIrView::PdfMouse(QMouseEvent* Event, int Kind) {
  if (!PdfShowing()) return false;
  TPdfState& S = *fPdf;
  double X = 0, Y = 0;
  const bool OnPage = PdfPagePoint(Event->position(), X, Y);
  // Once a field has taken the press, events off the page are handled too, so the release still
  // ends the capture.
  if (!OnPage && !S.FormCapture) return false;
  try {
    TIEPdfViewerInteraction& V = *S.Viewer;
    TPdfPage& Page = *V.Document().GetPage(V.PageIndex());
    // On a release, buttons() no longer contains the released button; button() adds it back.
    const TPdfShiftState Shift = ShiftOf(Event->modifiers(), Event->buttons() | Event->button());
    const bool OnField = OnPage && Page.HasFormFieldAtPoint(X, Y) != fftUnknown;
    if (Kind == 1) {
      Page.FormEventMouseMove(Shift, X, Y);
      bool OnLink = false;
      for (int l = 0, n = OnPage ? Page.GetWebLinkCount() : 0; l < n && !OnLink; ++l)
        for (int r = 0, m = Page.GetWebLinkRectCount(l); r < m && !OnLink; ++r) {
          const TPdfRect R = Page.GetWebLinkRect(l, r);
          // Page coordinates grow upwards, so Top is normally the larger value; min and max accept
          // either order.
          OnLink = X >= std::min(R.Left, R.Right) && X <= std::max(R.Left, R.Right) &&
                   Y >= std::min(R.Top, R.Bottom) && Y <= std::max(R.Top, R.Bottom);
        }
      setCursor(OnField ? Qt::IBeamCursor : OnLink ? Qt::PointingHandCursor : Qt::ArrowCursor);
      // Moves are kept from the view only while a field holds the mouse; otherwise its own mouse
      // handling goes on.
      return S.FormCapture;
    }
    if (Event->button() != Qt::LeftButton) return false;
    if (Kind == 0) {
      S.PressPos = Event->position();
      if (OnField) {
        setFocus();
        S.FormCapture = true;
        Page.FormEventLButtonDown(Shift, X, Y);
        return true;
      }
      // A click elsewhere takes the focus from a field.
      Page.FormEventKillFocus();
      // Not taken, so the view may start a selection with this press; a link click undoes that on
      // release.
      return false;
    }
    // Release.
    if (S.FormCapture) {
      S.FormCapture = false;
      Page.FormEventLButtonUp(Shift, X, Y);
      // A check box or a choice takes its new value with the click.
      if (V.Modified() && OnPdfFormEdit) OnPdfFormEdit();
      return true;
    }
    // Less than 3 pixels of travel on each axis is a click: (2, -2) can open a link, (3, 0) is a
    // drag.
    const QPointF D = Event->position() - S.PressPos;
    if (OnPage && std::abs(D.x()) < 3 && std::abs(D.y()) < 3) {
      for (int l = 0, n = Page.GetWebLinkCount(); l < n; ++l)
        for (int r = 0, m = Page.GetWebLinkRectCount(l); r < m; ++r) {
          const TPdfRect R = Page.GetWebLinkRect(l, r);
          if (X < std::min(R.Left, R.Right) || X > std::max(R.Left, R.Right) || Y < std::min(R.Top, R.Bottom) ||
              Y > std::max(R.Top, R.Bottom))
            continue;
          const std::string URL = Page.GetWebLinkURL(l);
          if (!WebScheme(URL)) return false;
          if (OnOpenUrl)
            OnOpenUrl(URL);
          else
            QDesktopServices::openUrl(QUrl(QString::fromStdString(URL)));
          // Drops a selection begun by the press, since the caller is told that the release was
          // taken.
          fSelecting = false;
          fSelection = QRect();
          update();
          return true;
        }
    }
  } catch (...) {
    S.FormCapture = false;
  }
  return false;
}

void TDerorIrView::keyPressEvent(QKeyEvent* Event) {
  if (PdfShowing()) {
    try {
      TIEPdfViewerInteraction& V = *fPdf->Viewer;
      TPdfPage& Page = *V.Document().GetPage(V.PageIndex());
      if (V.Document().FormHandle() != nullptr) {
        const TPdfShiftState Shift = ShiftOf(Event->modifiers(), Qt::NoButton);
        const uint32_t Data = (Event->modifiers() & Qt::AltModifier) ? (1u << 29) : 0;
        bool Taken = false;
        // A letter is sent twice, as key and as character: "a" gives key code 0x41, then character
        // 0x61. Backspace has only the key code, as its text is not printable.
        if (const int Code = FormKeyCode(Event->key()))
          Taken = Page.FormEventKeyDown(Code, Shift, Data);
        const QString Text = Event->text();
        // With Ctrl held, the key code alone acts as the shortcut and no character is typed. The
        // call stands left of the || so that each character is sent even after one was taken.
        if (!(Event->modifiers() & Qt::ControlModifier))
          for (QChar C : Text)
            if (C.isPrint()) Taken = Page.FormEventKeyPress(C.unicode(), Shift, Data) || Taken;
        if (Taken) {
          Event->accept();
          if (!FormKeyKeepsValue(*Event) && OnPdfFormEdit) OnPdfFormEdit();
          return;
        }
      }
    } catch (...) {
    }
  }
  // Keys that the form did not take, and those whose handling threw, get the default treatment,
  // which lets them travel on to the parent widget.
  QWidget::keyPressEvent(Event);
}

void TDerorIrView::keyReleaseEvent(QKeyEvent* Event) {
  if (PdfShowing()) {
    try {
      TIEPdfViewerInteraction& V = *fPdf->Viewer;
      TPdfPage& Page = *V.Document().GetPage(V.PageIndex());
      // Only keys with a form code are offered; typed characters were already delivered on the
      // press.
      if (const int Code = FormKeyCode(Event->key()))
        if (Page.FormEventKeyUp(Code, ShiftOf(Event->modifiers(), Qt::NoButton), 0)) {
          Event->accept();
          return;
        }
    } catch (...) {
    }
  }
  QWidget::keyReleaseEvent(Event);
}
