// The image window: edits with undo, saving, deleting, the clipboard and
// dropped files.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QTreeWidget>

#include <filesystem>
#include <system_error>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fImage.h"
#include "fImageInfo.h"
#include "frmMainLMR.h"
#include "imageio/deroririo.h"
#include "imageio/ieregistry.h"
#include "imageio/params/ioparams.h"
#include "msgboxes.h"
#include "rtlexcept.h"
#include "sharedroutines.h"
#include "uiforms.h"

namespace fs = std::filesystem;

namespace {

std::string LowerExt(const std::string& FileName) {
  std::string E = ExtractFileExtW(FileName);
  for (char& c : E) c = (char)std::tolower((unsigned char)c);
  return E;
}

// Whether two names reach the same file (another spelling of the path, a
// link).
bool SameFile(const std::string& A, const std::string& B) {
  std::error_code E1, E2;
  if (fs::exists(A, E1) && fs::exists(B, E2)) return fs::equivalent(A, B, E1) && !E1;
  return fs::weakly_canonical(A, E1) == fs::weakly_canonical(B, E2);
}

// "desc|*.a;*.b|desc|..." of the library as Qt name filters.
QStringList QtFilters(const std::string& Filter) {
  QStringList Parts = QStr(Filter).split(QLatin1Char('|'));
  QStringList Out;
  for (int i = 0; i + 1 < Parts.size(); i += 2)
    Out << Parts[i] + QStringLiteral(" (") + QString(Parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' ')) +
               QLatin1Char(')');
  return Out;
}

}  // namespace

void TfImage::Edit(const std::function<void()>& Operation) {
  if (ievMain->IsEmpty2()) return;
  ievMain->Proc().AutoUndo = true;
  try {
    Operation();
  } catch (const Exception& E) {
    ShowErrorMessage(E.Message);
  }
  ievMain->ImageChanged();
  AfterEdit();
}

void TfImage::AfterEdit() {
  actSave->setEnabled(M.iMode == 4 && !M.bDevices);
  slblChanged->show();
  slblWarning->setVisible(M.iMode != 4);
  actUndo->setEnabled(ievMain->Proc().CanUndo());
  if (ievMain->Proc().CanUndo()) actUndo->setToolTip(QStr(ievMain->Proc().UndoCaptions(0)));
}

void TfImage::actRemoveRedEyesExecute() {
  if (!ievMain->Selected()) {
    ShowInfoMessage(Msg("MsgMainRedEye"));
    return;
  }
  ievMain->setCursor(Qt::CrossCursor);
  const QRect S = ievMain->SelectionRect();
  Edit([&] { ievMain->Proc().RemoveRedEyes(S.left(), S.top(), S.left() + S.width(), S.top() + S.height()); });
  ievMain->Deselect();
  ievMain->unsetCursor();
}

void TfImage::actUndoExecute() {
  ievMain->Proc().Undo();
  ievMain->ImageChanged();
  const bool Left = ievMain->Proc().CanUndo();
  actUndo->setEnabled(Left);
  if (Left) actUndo->setToolTip(QStr(ievMain->Proc().UndoCaptions(0)));
  slblChanged->setVisible(Left);
  slblWarning->setVisible(Left && M.iMode != 4);
  actSave->setEnabled(Left && M.iMode == 4 && !M.bDevices);
}

// Saving over the shown file writes one image: a file of several pages or
// frames, a PDF document or a type that cannot be written would lose data,
// so it goes to Save As.
bool TfImage::CanSaveInPlace() const {
  if (M.iPages > 1 || M.scbDisplay->currentIndex() == 2) return false;
  const int32_t T = FileTypeFromFileName(M.sFilename);
  const TIEFileFormatInfo* F = T > 0 ? GetFormatInfo(T) : nullptr;
  return F && F->WriteFunction && T != ftPDF;
}

bool TfImage::SaveTo(const std::string& FileName) {
  TDerorIrIO& IO = ievMain->IO();
  const std::string Ext = LowerExt(FileName);
  if (Ext == ".jpg" || Ext == ".jpeg") IO.Params().JPEG_Quality = M.iJPGQual;
  try {
    IO.SaveToFile(FileName, 0);
  } catch (const Exception& E) {
    ShowErrorMessage(Msg("MsgErrorGeneral") + "\r\n" + E.Message);
    return false;
  }
  if (IO.Aborting()) {
    std::string Why = IO.LastError();
    ShowErrorMessage(Msg("MsgErrorGeneral") + "\r\n" + (Why.empty() ? FileName : Why));
    return false;
  }
  return true;
}

void TfImage::actSaveExecute() {
  if (M.sFilename.empty() || !CanSaveInPlace()) {
    actSaveAsExecute();
    return;
  }
  if (!SaveTo(M.sFilename)) return;  // the markers stay: nothing was saved
  slblChanged->hide();
  slblWarning->hide();
}

void TfImage::actSaveAsExecute() {
  QFileDialog Dlg(this);
  Dlg.setObjectName(QStringLiteral("SaveDerorIrDialog1"));
  Dlg.setAcceptMode(QFileDialog::AcceptSave);
  Dlg.setFileMode(QFileDialog::AnyFile);
  // Only "MsgSave" asks before an existing file is replaced.
  Dlg.setOptions(QFileDialog::DontConfirmOverwrite | QFileDialog::DontUseNativeDialog);
  Dlg.setNameFilters(QtFilters(BuildDialogFilter(true, iesfImagesOnly, ftJPEG, "", 0)));
  if (!M.sFilename.empty()) Dlg.selectFile(QStr(M.sFilename));
  if (Dlg.exec() != QDialog::Accepted || Dlg.selectedFiles().isEmpty()) return;
  const std::string Name = StdStr(Dlg.selectedFiles().front());
  if (Name.empty()) return;
  if (!M.sFilename.empty() && SameFile(Name, M.sFilename)) {
    ShowErrorMessage(Msg("MsgOverwriteItself"));
    return;
  }
  if (fs::exists(Name) && AskQuestion(Msg("MsgSave"), false) != mrYes) return;
  if (!SaveTo(Name)) return;
  M.sFilename = Name;
  {
    THourglass Wait;
    M.iefmvMain->LockUpdate();
    M.iefmvMain->ClearImages();
    M.iefmvMain->SetFolder(fs::path(Name).parent_path().string());
    M.iefmvMain->RefreshFileList();
    M.iefmvMain->UnlockUpdate();
  }
  const int Count = M.iefmvMain->ImageCount();
  M.iMultiCount = std::max(0, Count - 1);
  sImageCount = std::to_string(Count);
  if (Count > 0) {
    for (QAction* A : {actFirst, actNext, actPrior, actLast}) A->setEnabled(true);
    M.iSelected = M.iefmvMain->ImageIndexOf(M.sFilename);
    M.iefmvMain->SetSelectedImage(M.iSelected);
  }
  _LoadIt();
}

void TfImage::actDeleteExecute() {
  // A pasted image has no file; a device item is not a file of this
  // computer.
  if (M.sFilename.empty() || M.bDevices) return;
  if (AskQuestion(Msg("MsgDelete"), false) != mrYes) return;
  M.iSelected = M.iefmvMain->SelectedImage();
  if (!ShellDeleteFiles(M.sFilename)) {
    ShowErrorMessage(Msg("MsgErrorGeneral") + "\r\n" + M.sFilename);
    return;
  }
  // The main window shows the current item again once its refreshed list
  // is displayed.
  M.bSelectFirst = false;
  M.actRefreshExecute();
  sImageCount = std::to_string(M.iefmvMain->ImageCount());
  ShowAtSelection();
}

void TfImage::ShowAtSelection() {
  const int Count = M.iefmvMain->ImageCount();
  if (Count == 0) {
    // Nothing left to show (and nothing to paste: the clipboard is not the
    // list).
    M.bSelectFirst = true;
    M.sFilename.clear();
    M.iSelected = -1;
    ievMain->Blank();
    ievMain->Proc().ClearAllUndo();
    actUndo->setEnabled(false);
    ievMain->SetShowButtons(0);
    slblFileInfo->clear();
    slblFileInfo->setToolTip(QString());
    for (QAction* A : {actFirst, actPrior, actNext, actLast, actDelete, actMPNext, actMPPrior}) A->setEnabled(false);
    slblChanged->hide();
    slblWarning->hide();
    return;
  }
  if (M.iSelected < 0) M.iSelected = 0;
  if (M.iSelected > Count - 1) M.iSelected = Count - 1;
  M.iefmvMain->SetSelectedImage(M.iSelected);
  M.sFilename = M.iefmvMain->ImageFileName(M.iSelected);
  M.iPages = 1;
  M.iPageNo = 0;
  _LoadIt();
}

void TfImage::actCopyExecute() { ievMain->CopyToClipboard(); }

void TfImage::actPasteExecute() {
  M.sFilename.clear();
  M.iefmvMain->AutoRefresh = false;
  M.iefmvMain->ClearImages();
  for (QAction* A : {actFirst, actNext, actPrior, actLast, actDelete}) A->setEnabled(false);
  ievMain->Clear();
  ievMain->Proc().ClearAllUndo();
  actUndo->setEnabled(false);
  ievMain->PasteFromClipboard();
  DescribePastedImage(ievMain->IOParams(), ievMain->IEBitmap());
  actSave->setEnabled(M.iMode == 4 && !M.bDevices);
  slblFileInfo->setText(QStr(Msg("MsgClipboard")));
  slblFileInfo->setToolTip(slblFileInfo->text());
  if (advtvImg->isVisible()) RefillInfoTree();
}

void TfImage::IEFileDragDrop2FileDrop(const std::vector<std::string>& Files) {
  if (Files.empty()) return;
  M.sFilename = Files.front();
  _LoadIt();
}
