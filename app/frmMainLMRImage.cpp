// The main window's road to the image window: a double-click on a thumbnail
// or on the preview, Enter in the thumbnail view or the folder tree, and the
// file named on the command line open the modal image window; the end of
// thumbnail loading after the image window deleted a file asks it to show
// its current item again.
#include <QAction>
#include <QComboBox>
#include <QKeySequence>
#include <QShortcut>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fImage.h"
#include "frmMainLMR.h"
#include "iefoldertree.h"
#include "record/ioparams.h"
#include "platform/devices/portabledevices.h"
#include "uiguard.h"

void TfMainLMR::ConnectImageWindow() {
  const char* const Open = "TfMainLMR.iefmvMainDblClick";
  const auto OpenIt = [this] { iefmvMainDblClick(); };
  GuardedConnect(iefmvMain, &TDerorIrFolderMView::DblClick, this, Open, OpenIt);
  GuardedConnect(ievPreview, &TDerorIrView::DblClick, this, Open, OpenIt);
  // The thumbnail view takes Return and Enter itself (an item view's keys)
  // and reports them; the folder tree gets shortcuts.
  GuardedConnect(iefmvMain, &TDerorIrFolderMView::EnterPressed, this, Open, OpenIt);
  for (QWidget* W : {static_cast<QWidget*>(iefmvMain), static_cast<QWidget*>(IEFolderTree1)}) {
    for (int Key : {Qt::Key_Return, Qt::Key_Enter}) {
      auto* S = new QShortcut(QKeySequence(Key), W);
      S->setContext(Qt::WidgetShortcut);
      GuardedConnect(S, &QShortcut::activated, this, Open, OpenIt);
    }
  }
  // Runs after the main window's own handler (connected first), which has
  // selected the item again and updated sFilename.
  GuardedConnect(iefmvMain, &TDerorIrFolderMView::AllDisplayed, this, "TfImage._LoadIt", [this] {
    if (bSelectFirst) return;
    bSelectFirst = true;
    if (fImage) fImage->_LoadIt();
  });
}

void TfMainLMR::iefmvMainDblClick() {
  if (fImage) return;  // the image window is open already
  if (!bDevices) {
    sFilename = iefmvMain->ImageFileName(iSelected);
    if (sFilename.empty()) sFilename = ievPreview->IOParams().FileName;
    // An empty preview leaves the clipboard alone.
    if (sFilename.empty() && !ievPreview->IsEmpty2()) ievPreview->CopyToClipboard();
  } else if (scbDisplay->currentIndex() == 1) {
    // A device video opens from its local copy.
    const std::string Local = DeviceVideoCopy(DeviceObjectOfItem(iefmvMain->SelectedImage()));
    if (Local.empty())
      ievPreview->Blank();
    else
      sFilename = Local;
  }
  OpenImageWindow(false);
  if (bDevices) {
    CurrentFileLookup();
  } else {
    sFilename = iefmvMain->ImageFileName(iSelected);
    if (sFilename.empty() && !ievPreview->IsEmpty2()) sFilename = ievPreview->IOParams().FileName;
  }
  PreviewDispatch();
  iefmvMain->setFocus();
}

void TfMainLMR::OpenImageWindow(bool CommandLine) {
  const bool About = actAbout->isEnabled();
  actAbout->setEnabled(false);
  {
    TfImage W(this);
    W.sImageCount = CommandLine ? "1" : std::to_string(iMultiCount + 1);
    W.sPages = CommandLine ? "1" : std::to_string(iPages);
    if (!CommandLine && iPages > 1) {
      W.actMPNext->setEnabled(true);
      W.actMPPrior->setEnabled(true);
    }
    const bool Pdf = scbDisplay->currentIndex() == 2;
    W.ievMain->PdfViewerActive = Pdf;
    // The same lookup as the preview's: names and passwords may hold "=".
    if (Pdf) W.sPDFPW = StoredPDFPassword(CommandLine ? sParam1 : sFilename);
    W.exec();
  }
  actAbout->setEnabled(About);
}
