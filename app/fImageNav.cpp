// The image window: walking the main window's list, pages, the folder of a
// command-line file, the view's navigation buttons, zoom and the panorama.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLocale>
#include <QToolButton>

#include <algorithm>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fImage.h"
#include "fImagePrefetch.h"
#include "frmMainLMR.h"
#include "ieequirect.h"
#include "iefoldertree.h"
#include "front/deroririo.h"
#include "uiforms.h"
#include "record/ioparams.h"

void TfImage::GoTo(int Index) {
  if (!EditsMayGo()) return;
  M.iSelected = Index;
  M.iefmvMain->SetSelectedImage(Index);
  M.sFilename = M.iefmvMain->ImageFileName(M.iefmvMain->SelectedImage());
  M.iPages = 1;
  if (bPanor) _PanoramaOff();
  M.iPageNo = 0;
  // The picture shown stays ready for a step back (an edited one does not).
  if (fPrefetch && slblChanged->isHidden()) fPrefetch->Keep(M.sFilename, *ievMain);
  _LoadIt();
}

// An empty list has nowhere to go.
void TfImage::actFirstExecute() {
  if (M.iefmvMain->ImageCount() > 0) GoTo(0);
}

void TfImage::actLastExecute() {
  if (M.iefmvMain->ImageCount() > 0) GoTo(M.iefmvMain->ImageCount() - 1);
}

void TfImage::actNextExecute() {
  const int Sel = M.iefmvMain->SelectedImage();
  if (Sel < M.iefmvMain->ImageCount() - 1) GoTo(Sel + 1);
}

void TfImage::actPriorExecute() {
  const int Sel = M.iefmvMain->SelectedImage();
  if (Sel > 0 && M.iefmvMain->ImageCount() > 0) GoTo(Sel - 1);
}

void TfImage::UpdateViewButtons(bool Reset) {
  unsigned Set = Reset ? 0 : ievMain->ShowButtons();
  const int Sel = M.iefmvMain->SelectedImage();
  if (Sel > 0) Set |= 1u << iebtPrevious;
  if (Sel < M.iefmvMain->ImageCount() - 1) Set |= 1u << iebtNext;
  ievMain->SetShowButtons(Set);
}

void TfImage::actShowButtonsExecute() {
  if (!actShowButtons->isChecked())
    ievMain->SetShowButtons(0);
  else
    UpdateViewButtons(false);
  // The menu and the check box show the same state.
  if (sckbShowButtons->isChecked() != actShowButtons->isChecked()) {
    QSignalBlocker B(sckbShowButtons);
    sckbShowButtons->setChecked(actShowButtons->isChecked());
    M.bShowButtons = actShowButtons->isChecked();
  }
}

void TfImage::sckbShowButtonsClick() {
  actShowButtons->setChecked(sckbShowButtons->isChecked());
  actShowButtonsExecute();
  M.bShowButtons = sckbShowButtons->isChecked();
}

void TfImage::actMPNextExecute() {
  if (!EditsMayGo()) return;
  if (M.scbDisplay->currentIndex() == 2) {
    // The step starts from the page the viewer shows.
    if (ievMain->PdfShowing()) ievMain->IOParams().SetImageIndex(ievMain->PdfViewerPageIndex());
    ievMain->IO().Seek(ieioSeekNext);
    ievMain->SetShowButtons(0);
    if (ievMain->PdfShowing()) PdfPageShown();
    return;
  }
  M.actMPNextExecute();
  _LoadIt();
}

void TfImage::actMPPriorExecute() {
  if (!EditsMayGo()) return;
  if (M.scbDisplay->currentIndex() == 2) {
    // The step starts from the page the viewer shows.
    if (ievMain->PdfShowing()) ievMain->IOParams().SetImageIndex(ievMain->PdfViewerPageIndex());
    ievMain->IO().Seek(ieioSeekPrior);
    ievMain->SetShowButtons(0);
    if (ievMain->PdfShowing()) PdfPageShown();
    return;
  }
  M.actMPPriorExecute();
  _LoadIt();
}

void TfImage::actLoadFolderExecute() {
  const std::string File = M.sFilename;
  const size_t Slash = File.find_last_of('/');
  if (Slash == std::string::npos || !EditsMayGo()) return;
  M.IEFolderTree1->SetFolder(File.substr(0, Slash + 1));
  M.Load2();
  if (M.iefmvMain->ImageIndexOf(File) < 0) return;
  sImageCount = std::to_string(M.iMultiCount + 1);
  sPages = std::to_string(M.iPages);
  const bool Items = M.iefmvMain->ImageCount() > 0;
  for (QAction* A : {actFirst, actPrior, actNext, actLast}) A->setEnabled(Items);
  actLoadFolder->setEnabled(false);
  actLoadFolder->setVisible(false);
  fOutsideList = false;
  _LoadIt();
}

void TfImage::ShowZoomLabel() {
  if (scbMode->currentIndex() != 3 && scbMode->currentIndex() != 4) return;
  slblZoom->setText(QStr(sZoom) + QLocale().toString(ievMain->Zoom(), 'f', 1) + QStringLiteral(" %"));
}

void TfImage::actZoomInExecute() {
  // The view's zoom may differ from the requested one (gestures, fitting):
  // zoom in decides by the view, and the request never leaves 2..1200.
  if (ievMain->Zoom() < 1195) {
    nZoom = std::min(nZoom + 5, TDerorIrView::MaxZoom);
  } else {
    nZoom = TDerorIrView::MaxZoom;
    QApplication::beep();
  }
  ievMain->SetZoom(nZoom);
  ShowZoomLabel();
}

void TfImage::actZoomOutExecute() {
  if (nZoom >= 7) {
    nZoom = std::min(nZoom - 5, TDerorIrView::MaxZoom);
  } else {
    nZoom = TDerorIrView::MinZoom;
    QApplication::beep();
  }
  ievMain->SetZoom(nZoom);
  ShowZoomLabel();
}

// Ctrl+wheel: a zoom step per notch of the wheel; finer wheels add up to
// notches.
void TfImage::ZoomByWheel(int AngleDelta) {
  constexpr int Notch = 120;
  fWheelRest += AngleDelta;
  for (; fWheelRest >= Notch; fWheelRest -= Notch) actZoomIn->trigger();
  for (; fWheelRest <= -Notch; fWheelRest += Notch) actZoomOut->trigger();
}

void TfImage::slblZoomClick(bool Ctrl) {
  if (!slblZoom->isEnabled()) return;
  if (!Ctrl) {
    nZoom = 100;
    ievMain->SetZoom(100);
  } else {
    ievMain->AutoShrink = true;
    ievMain->ViewUpdate();
    nZoom = ievMain->Zoom();
  }
  ShowZoomLabel();
}

void TfImage::actPanoramaExecute() {
  if (!bPanor) {
    bPanor = true;
    actPanorama->setChecked(true);
    ievMain->MouseInteract &= ~(unsigned)miSelect;
    ievMain->Deselect();
    ievMain->ZoomFilter = rfNone;
    ievMain->setCursor(Qt::SizeAllCursor);
    for (QAction* A : {actFirst, actPrior, actNext, actLast}) A->setEnabled(false);
    ievMain->AutoShrink = false;
    ievMainImageChange();
  } else {
    actPanorama->setChecked(false);
    _PanoramaOff();
    _LoadIt();
  }
}

void TfImage::ievMainImageChange() {
  if (!bPanor) return;
  // The source is the file itself (the shown image may be a reduced load);
  // a pasted image has no file and is its own source.
  if (!M.sFilename.empty()) {
    ievHidden->IO().LoadFromFile(M.sFilename, true);
  } else {
    ievHidden->IEBitmap().Assign(ievMain->IEBitmap());
    ievHidden->ImageChanged();
  }
  ievMain->SetVirtualBitmapProvider(nullptr);
  fRenderer = std::make_unique<TIEEquirectangularRenderer>(ievHidden->IEBitmap());
  fRenderer->m_quality = ierqHigh;
  ievMain->SetVirtualBitmapProvider(fRenderer.get());
  ievMain->update();
  ievHidden->update();
}

void TfImage::_PanoramaOff() {
  bPanor = false;
  ievMain->SetVirtualBitmapProvider(nullptr);
  fRenderer.reset();
  ievMain->Blank();
  ievHidden->Blank();
  ievMain->MouseInteract |= miSelect;
  ievMain->ZoomFilter = rfBell;
  ievMain->unsetCursor();
  for (QAction* A : {actFirst, actPrior, actNext, actLast}) A->setEnabled(true);
  // Fitting belongs to the reduced view modes; modes 4 and 5 show the image
  // at its zoom.
  ievMain->AutoShrink = M.iMode < 4;
}

void TfImage::ShowTitle() {
  std::string Title = ApplicationTitle();
  if (Title.empty()) Title = "MORVA Lumora";
  Title += " - " + Msg("MsgTitleImg");
  const size_t Slash = M.sFilename.find_last_of('/');
  if (!M.sFilename.empty())
    Title = M.sFilename.substr(Slash == std::string::npos ? 0 : Slash + 1) + " - " + Title;
  else if (!M.bDevices && !ievMain->IsEmpty2())
    Title = Msg("MsgClipboard") + " - " + Title;  // a pasted image
  setWindowTitle(QStr(Title));
}

void TfImage::ReadAhead() {
  if (!fPrefetch) fPrefetch = std::make_unique<TImagePrefetch>();
  const int Sel = M.iefmvMain->SelectedImage(), Count = M.iefmvMain->ImageCount();
  // Only a picture of the list has neighbours: not a command-line file, a
  // pasted image, a device item, a PDF page or a video.
  const bool InList = Sel >= 0 && Sel < Count && !M.sFilename.empty() && M.iefmvMain->ImageFileName(Sel) == M.sFilename;
  if (!InList || M.bDevices || bPanor || M.scbDisplay->currentIndex() != 0) {
    fPrefetch->Clear();
    return;
  }
  std::vector<std::string> Files;
  for (int i : {Sel + 1, Sel - 1})
    if (i >= 0 && i < Count) Files.push_back(M.iefmvMain->ImageFileName(i));
  fPrefetch->Want(Files, *ievMain);
}
