// How the main window's current item changes: selection of a thumbnail,
// navigation, folder changes (tree, open, drop, Load2), refresh, selection
// commands, thumbnail progress, unreadable thumbnails and dragging files out.
#include <QAction>
#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QItemSelectionModel>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QThread>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "frmMainLMR.h"
#include "iefiledragdrop.h"
#include "iebitmapqt.h"
#include "iefoldertree.h"
#include "front/deroririo.h"
#include "record/ioparams.h"
#include "msgboxes.h"
#include "platform/devices/portabledevices.h"
#include "taskbarprogress.h"
#include "uicontrols.h"
#include "uifiledialog.h"
#include "uiforms.h"
#include "uiguard.h"

namespace {

std::string FolderOf(const std::string& FileName) {
  size_t p = FileName.find_last_of('/');
  return p == std::string::npos ? std::string() : FileName.substr(0, p + 1);
}

// Keeps every key pressed in an open drop-down list in that list. The
// window's shortcuts (Esc closes the window, Enter opens the image window)
// would otherwise be tried first, as if the key had been pressed in the
// window behind the list. The override is only accepted, not eaten: the
// list's own filter chooses the item on Return and Enter from it. Space
// chooses the item too, as Return does.
class TPopupKeyKeeper : public QObject {
public:
  using QObject::QObject;

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() == QEvent::ShortcutOverride) {
      Event->accept();
      return false;
    }
    if (Event->type() != QEvent::KeyPress) return false;
    auto* K = static_cast<QKeyEvent*>(Event);
    if (K->key() != Qt::Key_Space || K->modifiers() != Qt::NoModifier) return false;
    auto* View = qobject_cast<QAbstractItemView*>(Watched);
    QComboBox* Combo = nullptr;
    for (QObject* P = View ? View->parent() : nullptr; P && !Combo; P = P->parent()) Combo = qobject_cast<QComboBox*>(P);
    if (!Combo || Combo->isEditable()) return false;
    const QModelIndex I = View->currentIndex();
    if (!I.isValid() || !(I.flags() & Qt::ItemIsEnabled)) return true;
    Combo->hidePopup();
    Combo->setCurrentIndex(I.row());
    emit Combo->activated(I.row());
    return true;
  }
};

}  // namespace

void TfMainLMR::ConnectNavHandlers() {
  auto* Keeper = new TPopupKeyKeeper(this);
  for (QComboBox* C : findChildren<QComboBox*>()) C->view()->installEventFilter(Keeper);
  GuardedAction(actOpen, this, "TfMainLMR.actOpenExecute", &TfMainLMR::actOpenExecute);
  GuardedAction(actFirst, this, "TfMainLMR.actFirstExecute", &TfMainLMR::actFirstExecute);
  GuardedAction(actPrior, this, "TfMainLMR.actPriorExecute", &TfMainLMR::actPriorExecute);
  GuardedAction(actNext, this, "TfMainLMR.actNextExecute", &TfMainLMR::actNextExecute);
  GuardedAction(actLast, this, "TfMainLMR.actLastExecute", &TfMainLMR::actLastExecute);
  GuardedAction(actRefresh, this, "TfMainLMR.actRefreshExecute", &TfMainLMR::actRefreshExecute);
  GuardedAction(actSelectAll, this, "TfMainLMR.actSelectAllExecute", &TfMainLMR::actSelectAllExecute);
  GuardedAction(actInverseSelection, this, "TfMainLMR.actInverseSelectionExecute",
                &TfMainLMR::actInverseSelectionExecute);
  GuardedAction(actUpdateNode, this, "TfMainLMR.actUpdateNodeExecute", &TfMainLMR::actUpdateNodeExecute);
  GuardedConnect(iefmvMain, &TDerorIrFolderMView::ImageSelect, this, "TfMainLMR.iefmvMainImageSelect",
                 [this](int I) { iefmvMainImageSelect(I); });
  // The count of selected thumbnails follows every change of the selection:
  // a Shift+click or Ctrl+A changes it without a new current item.
  GuardedConnect(iefmvMain->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                 "TfMainLMR.iefmvMainSelectionChanged",
                 [this] { SetStatusPanelText(3, QString::number(iefmvMain->MultiSelectedImagesCount())); });
  GuardedConnect(iefmvMain, &TDerorIrFolderMView::FolderChanged, this, "TfMainLMR.iefmvMainFolderChanged",
                 [this] { iefmvMainFolderChanged(); });
  // Files of the folder changed (a lossless turn, a save, a deletion): the
  // current file keeps its place where it is still listed; the end of the
  // listing then selects it again and redraws the preview.
  GuardedConnect(iefmvMain, &TDerorIrFolderMView::ContentsChanged, this, "TfMainLMR.iefmvMainContentsChanged", [this] {
    const int Count = iefmvMain->ImageCount();
    const int Found = iefmvMain->ImageIndexOf(sFilename);
    // A current file that went hands over to the one the view chose.
    if (Found >= 0) {
      iSelected = Found;
    } else if (iefmvMain->SelectedImage() >= 0) {
      iSelected = iefmvMain->SelectedImage();
      // By its name: unreadable files may still leave the list.
      CurrentFileLookup();
    }
    DropGoneFromContainers(iefmvMain->Folder());
    if (iSelected >= Count) iSelected = Count - 1;
    SetMultiCounts();
    SetStatusPanelText(2, QStringLiteral("%1 / %2").arg(iSelected + 1).arg(Count));
    if (iSelected < 0) BlankPreview();
  });
  GuardedConnect(iefmvMain, &TDerorIrFolderMView::AllDisplayed, this, "TfMainLMR.iefmvMainAllDisplayed",
                 [this] { iefmvMainAllDisplayed(); });
  GuardedConnect(iefmvMain, &TDerorIrFolderMView::DrawProgress, this, "TfMainLMR.iefmvMainDrawProgress",
                 [this](int P) { iefmvMainDrawProgress(P); });
  GuardedConnect(iefmvMain, &TDerorIrFolderMView::DragRequested, this, "TfMainLMR.iefmvMainMouseMove", [this] {
    iefmvMainMouseMove();
    iefmvMainEndDrag();
  });
  GuardedConnect(ievPreview, &TDerorIrView::MouseMoved, this, "TfMainLMR.ievPreviewMouseMove",
                 [this](Qt::MouseButtons B) { ievPreviewMouseMove(B); });
  GuardedConnect(IEFolderTree1, &QTreeView::expanded, this, "TfMainLMR.IEFolderTree1Expanded",
                 [this](const QModelIndex& I) { IEFolderTree1Expanded(I); });
  iefmvMain->OnWrongImage = [this](TIEBitmap& Bitmap, int Index) { return iefmvMainWrongImage(Bitmap, Index); };
}

void TfMainLMR::CurrentFileLookup() {
  if (!bDevices) {
    sFilename = iefmvMain->ImageFileName(iSelected);
    return;
  }
  // The item's object through its image ID; a folder leaves the name.
  const TIEWPDObject O = DeviceObjectOfItem(iSelected);
  if (O.ID.empty())
    sFilename.clear();
  else if (O.ObjectType != iewFolder)
    sFilename = O.Filename;
}

void TfMainLMR::SetMultiCounts() {
  iMultiCount2 = iefmvMain->ImageCount();
  iMultiCount = iMultiCount2 > 0 ? iMultiCount2 - 1 : 0;
}

void TfMainLMR::SetPositionPanel() {
  int N = iefmvMain->ImageCount();
  SetStatusPanelText(2, N == 0 ? QStringLiteral("0 / 0") : QStringLiteral("1 / %1").arg(N));
}

void TfMainLMR::ShowGauge(int Max) {
  sggImg->setRange(0, Max);
  sggImg->setValue(0);
  sggImg->show();
  Taskbar1->ProgressMaxValue = Max;
  Taskbar1->SetProgressValue(0);
  Taskbar1->SetProgressState(tbpsNormal);
}

void TfMainLMR::HideGauge() {
  sggImg->hide();
  Taskbar1->SetProgressState(tbpsNone);
}

// ---- selection and navigation ----

void TfMainLMR::iefmvMainImageSelect(int Index) {
  iPages = 1;
  iSelected = Index;
  iefmvMain->SetSelectedImage(Index);
  CurrentFileLookup();
  if (scbDisplay->currentIndex() == 2 && !sedtPDFPW->text().isEmpty()) {
    StorePDFPassword(sFilename, StdStr(sedtPDFPW->text()));
    sedtPDFPW->clear();
  }
  SetStatusPanelText(3, QString::number(iefmvMain->MultiSelectedImagesCount()));
  PreviewDispatch();
}

void TfMainLMR::actFirstExecute() {
  iSelected = 0;
  iefmvMain->SetSelectedImage(iSelected);
  iPages = 1;
  CurrentFileLookup();
  PreviewDispatch();
}

void TfMainLMR::actPriorExecute() {
  if (iSelected > 0) --iSelected;
  iefmvMain->SetSelectedImage(iSelected);
  iPages = 1;
  CurrentFileLookup();
  PreviewDispatch();
}

void TfMainLMR::actNextExecute() {
  if (iSelected < iMultiCount) ++iSelected;
  iefmvMain->SetSelectedImage(iSelected);
  iPages = 1;
  CurrentFileLookup();
  PreviewDispatch();
}

void TfMainLMR::actLastExecute() {
  iSelected = iMultiCount;
  iefmvMain->SetSelectedImage(iSelected);
  iPages = 1;
  CurrentFileLookup();
  PreviewDispatch();
}

// ---- folder changes ----

void TfMainLMR::iefmvMainFolderChanged() {
  // The devices tab took the view away from its folder.
  if (bDevices) return;
  SetStatusPanelText(4, QStr(iefmvMain->Folder()));
  iPages = 1;
  std::string Tree = IEFolderTree1->Folder();
  if (Tree.empty() || Tree == IEListOfDisks) {
    iefmvMain->ClearImages();
    return;
  }
  // "/" keeps its delimiter: it is the folder itself.
  std::string TreeNoSlash = Tree.size() > 1 && Tree.back() == '/' ? Tree.substr(0, Tree.size() - 1) : Tree;
  if (iefmvMain->Folder() != TreeNoSlash || sFolderPath != Tree) {
    sFolderPath = Tree;
    slPDFPW->Clear();
    iefmvMain->DeselectNone();
    BlankPreview();
    iSelected = 0;
    SetStatusPanelText(4, QStr(sFolderPath));
  }
  iPages = 1;
  if (iefmvMain->ImageCount() == 0) {
    iSelected = -1;
    iMultiCount = 0;
    iMultiCount2 = 0;
    SetStatusPanelText(2, QStringLiteral("0 / 0"));
    // Nothing of a picture shown before stays under the empty preview.
    BlankPreview();
    return;
  }
  iSelected = 0;
  if (!bBatchRunning) ShowGauge(100);
  SetMultiCounts();
  SetPositionPanel();
  // A user walking the folder tree with the keys keeps it.
  if (!IEFolderTree1->hasFocus()) iefmvMain->setFocus();
}

void TfMainLMR::iefmvMainDrawProgress(int Percent) {
  // A batch's gauge counts its files, not the thumbnails its changes bring.
  if (bBatchRunning) return;
  sggImg->setValue(Percent);
  Taskbar1->SetProgressValue(Percent);
}

void TfMainLMR::iefmvMainAllDisplayed() {
  if (!bBatchRunning) {
    sggImg->setValue(sggImg->maximum());
    HideGauge();
  }
  // Unreadable files may have left the list while it loaded.
  if (iefmvMain->ImageCount() > 0 && iMultiCount2 != iefmvMain->ImageCount()) {
    SetMultiCounts();
    const int Found = iefmvMain->ImageIndexOf(sFilename);
    if (Found >= 0)
      iSelected = Found;
    else if (iSelected > iMultiCount)
      iSelected = iMultiCount;
    SetStatusPanelText(2, QStringLiteral("%1 / %2").arg(iSelected + 1).arg(iMultiCount2));
  }
  if (iSelected >= 0 && iSelected < iefmvMain->ImageCount()) iefmvMainImageSelect(iSelected);
  // The image window's hand-back (bSelectFirst) comes with that window.
}

bool TfMainLMR::iefmvMainWrongImage(TIEBitmap& OutBitmap, int) {
  // Qt reads the program's own picture, so it shows also without the codec
  // library; a missing one leaves the thumbnail as the view draws it.
  const QImage Picture(QStr(sPath + "error.png"));
  return !Picture.isNull() && QImageToIEBitmap(Picture, OutBitmap);
}

void TfMainLMR::Load2() {
  if (sFilename.empty()) return;
  iefmvMain->LockUpdate();
  THourglass Wait;
  try {
    iefmvMain->ClearImages();
    ShowGauge(100);
    std::string Folder = FolderOf(sFilename);
    iefmvMain->SetFolder(Folder);
    SetStatusPanelText(4, QStr(iefmvMain->Folder()));
    IEFolderTree1->SetFolder(Folder);
    iefmvMain->RefreshFileList();
  } catch (...) {
    iefmvMain->UnlockUpdate();
    iefmvMain->setFocus();
    throw;
  }
  iefmvMain->UnlockUpdate();
  iefmvMain->setFocus();
  SetMultiCounts();
  if (iefmvMain->ImageCount() > 0) {
    iSelected = iefmvMain->ImageIndexOf(sFilename);
    iefmvMain->SetSelectedImage(iSelected);
  }
  PreviewDispatch();
}

void TfMainLMR::actOpenExecute() {
  QFileDialog D(this, QString(), QStr(sFolderPath));
  SetUpFileDialog(D);
  D.setFileMode(QFileDialog::ExistingFile);
  if (D.exec() != QDialog::Accepted || D.selectedFiles().isEmpty()) return;
  sFilename = StdStr(D.selectedFiles().first());
  Load2();
}

void TfMainLMR::IEFileDragDrop1FileDrop(const std::vector<std::string>& Files) {
  if (Files.empty()) return;
  sFilename = Files.front();
  Load2();
}

void TfMainLMR::actRefreshExecute() {
  if (bDevices) return DeviceDisplayModeChange();
  iefmvMain->RefreshFileList();
  SetMultiCounts();
  SetPositionPanel();
  // A pasted picture has no place in the list that is back now: the list's
  // first item is shown, as on entering the folder.
  if (!sFilename.empty()) return;
  if (iefmvMain->ImageCount() > 0) return iefmvMainImageSelect(0);
  iSelected = -1;
  BlankPreview();
}

void TfMainLMR::BlankPreview() {
  ievPreview->Blank();
  slblInfo->clear();
  slblPages->hide();
}

// ---- selection commands ----

void TfMainLMR::actSelectAllExecute() {
  iefmvMain->selectAll();
  SetStatusPanelText(3, QString::number(iefmvMain->MultiSelectedImagesCount()));
}

void TfMainLMR::actInverseSelectionExecute() {
  iefmvMain->LockUpdate();
  THourglass Wait;
  const int N = iefmvMain->ImageCount();
  ShowGauge(std::max(N, 1));
  struct TEnd {
    TfMainLMR* M;
    ~TEnd() {
      M->SetStatusPanelText(3, QString::number(M->iefmvMain->MultiSelectedImagesCount()));
      M->HideGauge();
      M->iefmvMain->UnlockUpdate();
    }
  } End{this};
  bool First = true;
  for (int i = 0; i < N; ++i) {
    if (iefmvMain->IsSelected(i)) {
      iefmvMain->SelectImage(i, false);
    } else {
      iefmvMain->SelectImage(i, true);
      if (First) {
        iSelected = i;
        First = false;
      }
    }
    sggImg->setValue(i + 1);
    Taskbar1->SetProgressValue(i + 1);
  }
}

// ---- folder tree ----

void TfMainLMR::IEFolderTree1Expanded(const QModelIndex& Node) { IEFolderTree1->setCurrentIndex(Node); }

void TfMainLMR::actUpdateNodeExecute() {
  QModelIndex I = IEFolderTree1->currentIndex();
  if (I.isValid() && IEFolderTree1->isExpanded(I)) {
    IEFolderTree1->collapse(I);
    QThread::msleep(50);
    IEFolderTree1->expand(I);
  } else {
    IEFolderTree1->UpdateNode();
  }
}

// ---- dragging files out ----

void TfMainLMR::iefmvMainMouseMove() {
  std::vector<int> Sel = iefmvMain->MultiSelectedImages();
  std::vector<std::string> Names;
  for (int I : Sel) Names.push_back(iefmvMain->ImageFileName(I));
  IEFileDragDrop1->InitiateDragging(iefmvMain, Names, Sel);
}

void TfMainLMR::ievPreviewMouseMove(Qt::MouseButtons Buttons) {
  if (!(Buttons & Qt::LeftButton)) return;
  std::string Name = ievPreview->IOParams().FileName;
  if (Name.empty()) return;
  IEFileDragDrop1->InitiateDragging(ievPreview, {Name});
}

void TfMainLMR::iefmvMainEndDrag() { iefmvMain->setFocus(); }

bool TfMainLMR::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == sedtPDFPW) {
    if (Event->type() == QEvent::FocusIn) sedtPDFPWEnter();
    if (Event->type() == QEvent::FocusOut) sedtPDFPWExit();
  } else if (Watched == slblEmptyPDFPW && Event->type() == QEvent::MouseButtonRelease) {
    slblEmptyPDFPWClick();
  }
  return QMainWindow::eventFilter(Watched, Event);
}
