// The image window: edits with undo, saving, deleting, the clipboard and
// dropped files.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fImage.h"
#include "fImageInfo.h"
#include "langtexts.h"
#include "frmMainLMR.h"
#include "iefoldertree.h"
#include "codecs/pdf/iepdf.h"
#include "front/jpegxformfile.h"
#include "front/deroririo.h"
#include "front/ieregistry.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "msgboxes.h"
#include "rtlexcept.h"
#include "sharedroutines.h"
#include "uifiledialog.h"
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

// After an edit the EXIF thumbnail shows the edited picture (the image the
// parameters are attached to), at the size the file's had; a file without
// one gets none.
void ThumbnailFollowsEdits(TIOParams& P) {
  if (!P.EXIF_HasEXIFData || !P.EXIF_Bitmap || P.EXIF_Bitmap->IsEmpty()) return;
  const int Box = std::max(P.EXIF_Bitmap->Width(), P.EXIF_Bitmap->Height());
  P.UpdateEXIFThumbnail(Box, Box, rfTriangle, true);
}

}  // namespace

void TfImage::Edit(const TEditOperation& Operation) {
  if (ievMain->IsEmpty2()) return;
  ievMain->Proc().AutoUndo = true;
  const int Width = ievMain->IEBitmap().Width();
  try {
    Operation(ievMain->Proc(), 1.0);
    fEdits.push_back({Operation, Width});
  } catch (const Exception& E) {
    ShowErrorMessage(E.Message);
  }
  ievMain->ImageChanged();
  AfterEdit();
}

// Every view mode can save an edit: the modes that show a reduced picture
// save the file's full picture with the same edits (SaveTo).
void TfImage::AfterEdit() {
  actSave->setEnabled(!M.bDevices);
  actSaveAs->setEnabled(true);
  slblChanged->show();
  actUndo->setEnabled(ievMain->Proc().CanUndo());
  if (ievMain->Proc().CanUndo()) actUndo->setToolTip(QStr(ievMain->Proc().UndoCaptions(0)));
  RenewFileLine();
}

void TfImage::RenewFileLine() {
  if (fShowsFailure || M.sFilename.empty() || M.bDevices || M.scbDisplay->currentIndex() == 1) return;
  ShowFileLine();
}

void TfImage::PdfFormEdited() {
  slblChanged->show();
  actSave->setEnabled(!M.bDevices);
  actSaveAs->setEnabled(true);
}

bool TfImage::ShowsPdfDocument() const {
  return !M.bDevices && !fShowsFailure && M.scbDisplay->currentIndex() == 2 && ievMain->PdfShowing() &&
         FileTypeFromFileName(M.sFilename) == ftPDF;
}

bool TfImage::HasUnsavedEdits() {
  if (!slblChanged->isHidden()) return true;
  if (!ievMain->PdfShowing()) return false;
  TIEPdfViewerInteraction& V = *ievMain->PdfViewer();
  // A field being typed in holds its text until it loses the focus: it is
  // committed first, so that the document knows of it.
  if (TPdfPage* Page = V.Document().GetPage(V.PageIndex())) Page->FormEventKillFocus();
  return V.Modified();
}

bool TfImage::EditsMayGo() {
  if (!HasUnsavedEdits()) return true;
  switch (AskQuestion(Msg("MsgUnsavedChanges"), true)) {
    case mrYes: return SaveShown();
    case mrNo: return true;
    default: return false;
  }
}

void TfImage::actRemoveRedEyesExecute() {
  if (!ievMain->Selected()) {
    ShowInfoMessage(Msg("MsgMainRedEye"));
    return;
  }
  ievMain->setCursor(Qt::CrossCursor);
  const QRect S = ievMain->SelectionRect();
  Edit([S](TDerorIrProc& Proc, double K) {
    const auto At = [K](int V) { return (int)std::lround(V * K); };
    Proc.RemoveRedEyes(At(S.left()), At(S.top()), At(S.left() + S.width()), At(S.top() + S.height()));
  });
  ievMain->Deselect();
  ievMain->unsetCursor();
}

void TfImage::actUndoExecute() {
  if (!ievMain->Proc().CanUndo()) return;
  ievMain->Proc().Undo();
  if (!fEdits.empty()) fEdits.pop_back();
  ievMain->ImageChanged();
  const bool Left = ievMain->Proc().CanUndo();
  actUndo->setEnabled(Left);
  if (Left) actUndo->setToolTip(QStr(ievMain->Proc().UndoCaptions(0)));
  // Edits beyond the undo limit stay in the picture.
  slblChanged->setVisible(Left || !fEdits.empty());
  actSave->setEnabled((Left || !fEdits.empty()) && !M.bDevices);
  RenewFileLine();
}

// Saving over the shown file writes one image: a file of several pages or
// frames or a type that cannot be written would lose data, so it goes to
// Save As. A PDF document in the viewer is written whole, with its fields.
bool TfImage::CanSaveInPlace() const {
  if (ShowsPdfDocument()) return true;
  if (fShowsFailure || M.iPages > 1 || M.scbDisplay->currentIndex() == 2) return false;
  const int32_t T = FileTypeFromFileName(M.sFilename);
  const TIEFileFormatInfo* F = T > 0 ? GetFormatInfo(T) : nullptr;
  return F && F->WriteFunction && T != ftPDF;
}

// What is saved: the shown picture in view mode 4, for a pasted image and
// for a PDF document (the viewer's document with its form fields); the
// file's full picture otherwise.
bool TfImage::SavesFullPicture() const {
  // A device item has no file of this computer to load in full.
  return M.iMode != 4 && !M.sFilename.empty() && !M.bDevices && M.scbDisplay->currentIndex() != 2;
}

bool TfImage::SaveTo(const std::string& FileName) {
  if (SavesFullPicture()) return SaveFullPicture(FileName);
  if (!slblChanged->isHidden()) ThumbnailFollowsEdits(ievMain->IO().Params());
  // The PDF viewer's document is written by the view's own engine.
  if (ievMain->PdfShowing()) return SaveFrom(ievMain->IO(), FileName);
  // The shown picture is written from a copy beside the window: the writer
  // may change the pixel format of what it writes while the view paints.
  TIEBitmap Copy;
  Copy.Assign(ievMain->IEBitmap());
  TDerorIrIO IO(&Copy);
  IO.AssignParams(ievMain->IO());
  if (!SaveFrom(IO, FileName)) return false;
  // The view's parameters describe the file written, as after a save of
  // its own component.
  ievMain->IOParams().Assign(IO.Params());
  return true;
}

// The other view modes show the picture reduced (mode 5: decoded by the
// system's component): the file's picture is loaded at full size, the edits
// are made again on it, and that is saved, so a save never writes the
// reduced picture over the file.
bool TfImage::SaveFullPicture(const std::string& FileName) {
  TIEBitmap Full;
  TDerorIrIO IO(&Full);
  TIOParams& P = IO.Params();
  // Turned by its orientation exactly when the view mode turns it, so the
  // edits meet the picture they were made on.
  P.SetEnableAdjustOrientation(M.iMode != 5 && M.actExifOrient->isChecked());
  P.SetImageIndex(M.iPageNo);
  // The whole file is read, edited and written beside the window.
  const std::string Source = M.sFilename;
  const std::vector<TEdit> Edits = fEdits;
  return SaveBeside(IO, FileName, [&, Source, Edits](std::string& Why) {
    if (!IO.LoadFromFile(Source, true) || IO.Aborting()) {
      Why = Source + (IO.LastError().empty() ? "" : "\r\n" + IO.LastError());
      return false;
    }
    TDerorIrProc Proc(&Full);
    for (const TEdit& E : Edits) E.Run(Proc, E.Width > 0 ? (double)Full.Width() / E.Width : 1.0);
    if (!Edits.empty()) ThumbnailFollowsEdits(P);
    return true;
  });
}

bool TfImage::SaveFrom(TDerorIrIO& IO, const std::string& FileName) {
  return SaveBeside(IO, FileName, [](std::string&) { return true; });
}

namespace {

// While a save runs beside the window, input reaches only its progress box.
class TInputHeld : public QObject {
public:
  explicit TInputHeld(QWidget& Box) : fBox(Box) { qApp->installEventFilter(this); }
  ~TInputHeld() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    switch (Event->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::Shortcut:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::Close: {
        auto* W = qobject_cast<QWidget*>(Watched);
        if (W == nullptr && Event->type() != QEvent::Shortcut) return false;
        return W == nullptr || (W != &fBox && !fBox.isAncestorOf(W));
      }
      default: return false;
    }
  }

private:
  QWidget& fBox;
};

}  // namespace

// The writers of a large picture take seconds: the save runs on a worker
// thread behind a progress box with Cancel, while the window's loop goes on.
// Cancel sets the component's abort flag, which the writer reads; the file
// is written under a temporary name and put in place only when whole, so a
// cancelled save leaves no new file and an old one as it was. A document of
// the PDF viewer is written by the view's engine, on this thread.
bool TfImage::SaveBeside(TDerorIrIO& IO, const std::string& FileName, const std::function<bool(std::string&)>& Before) {
  const std::string Ext = LowerExt(FileName);
  const bool Jpeg = Ext == ".jpg" || Ext == ".jpeg";
  const int Quality = M.iJPGQual;
  std::string Why;
  bool Ok = false, Cancelled = false;
  const auto Work = [&] {
    try {
      if (!Before(Why)) return false;
      // After the load, which sets the quality the file was written with.
      if (Jpeg) IO.Params().JPEG_Quality = Quality;
      IO.SaveToFile(FileName, 0);
    } catch (const Exception& E) {
      Why = E.Message;
      return false;
    } catch (const std::exception& E) {
      Why = E.what();
      return false;
    }
    if (IO.Aborting()) Why = IO.LastError().empty() ? FileName : IO.LastError();
    return !IO.Aborting();
  };
  if (&IO == &ievMain->IO()) {
    Ok = Work();
  } else {
    std::atomic<bool> Cancel{false};
    QProgressDialog Progress(this);
    Progress.setObjectName(QStringLiteral("SaveProgress"));
    Progress.setWindowTitle(windowTitle());
    Progress.setWindowModality(Qt::ApplicationModal);
    Progress.setCancelButtonText(QStr(Msg("MsgPrintCancel")));
    Progress.setAutoClose(false);
    Progress.setAutoReset(false);
    Progress.setRange(0, 100);
    Progress.setMinimumWidth(360);
    // Shown when the save takes longer than a moment; until then no key,
    // click or close reaches a window.
    Progress.setMinimumDuration(std::numeric_limits<int>::max());
    Progress.hide();
    TInputHeld Held(Progress);
    QTimer::singleShot(300, &Progress, [&Progress, &Cancel] {
      if (!Cancel) Progress.show();
    });
    Progress.setLabelText(QStr(Msg("MsgSaving") + "\n" + fs::path(FileName).filename().string()));
    QEventLoop Loop;
    // The writer's percentages reach the box through its queue; a cancel
    // is said again at each of them (a new write clears the flag it finds).
    const TIEProgressEvent Kept = IO.OnProgress;
    IO.OnProgress = [&](void*, int Per) {
      if (Cancel) IO.SetAborting(true);
      QMetaObject::invokeMethod(
          &Progress, [&Progress, &Cancel, Per] { if (!Cancel) Progress.setValue(std::clamp(Per, 0, 99)); },
          Qt::QueuedConnection);
    };
    QObject::disconnect(&Progress, &QProgressDialog::canceled, &Progress, &QProgressDialog::cancel);
    QObject::connect(&Progress, &QProgressDialog::canceled, &Progress, [&] {
      Cancel = true;
      IO.SetAborting(true);
      Progress.setLabelText(QStr(Msg("MsgSaveCancelling")));
      if (QPushButton* B = Progress.findChild<QPushButton*>()) B->setEnabled(false);
    });
    std::thread Worker([&] {
      const bool Done = Work();
      QMetaObject::invokeMethod(
          &Loop,
          [&Loop, &Ok, Done] {
            Ok = Done;
            Loop.quit();
          },
          Qt::QueuedConnection);
    });
    Progress.setValue(0);
    Loop.exec();
    Worker.join();
    IO.OnProgress = Kept;
    Progress.hide();
    // A cancel that came after the file was in place leaves it saved.
    Cancelled = Cancel && !Ok;
    if (Cancelled) IO.SetAborting(false);
  }
  // The box says what failed in the user's words and names the file; the
  // writer's own reason follows as the detail.
  if (!Ok && !Cancelled) {
    const std::string Detail = Why.empty() || Why == FileName ? "" : ChangeFailureText(FileName, Why, M.sLangFile);
    ShowErrorMessage(Msg("MsgSaveFailed") + "\r\n" + FileName + (Detail.empty() ? "" : "\r\n" + Detail));
  }
  return Ok;
}

void TfImage::actSaveExecute() { SaveShown(); }

// The folder tab's folder (kept while the devices tab is shown), else the
// folder tree's, else the home folder.
std::string TfImage::DeviceSaveFolder() const {
  for (std::string Folder : {M.sFolderPath, M.IEFolderTree1 ? M.IEFolderTree1->Folder() : std::string()}) {
    while (Folder.size() > 1 && Folder.back() == '/') Folder.pop_back();
    std::error_code EC;
    if (!Folder.empty() && fs::path(Folder).is_absolute() && fs::is_directory(Folder, EC)) return Folder;
  }
  return StdStr(QDir::homePath());
}

// The shown file's folder; for a device item, a pasted image or a file
// whose folder is gone the last folder used here.
std::string TfImage::SaveAsFolder() const {
  std::error_code EC;
  const fs::path Folder = fs::path(M.sFilename).parent_path();
  if (!M.sFilename.empty() && !M.bDevices && Folder.is_absolute() && fs::is_directory(Folder, EC))
    return Folder.string();
  return DeviceSaveFolder();
}

void TfImage::actSaveAsExecute() { SaveShownAs(); }

bool TfImage::SaveShown() {
  if (M.sFilename.empty() || M.bDevices || !CanSaveInPlace()) return SaveShownAs();
  if (!SaveTo(M.sFilename)) return false;  // the marker stays: nothing was saved
  slblChanged->hide();
  slblWarning->hide();
  if (SavesFullPicture()) {
    // The file holds the edits now: a later save starts from it, and an
    // undo could not take an edit out of it again.
    fEdits.clear();
    ievMain->Proc().ClearAllUndo();
    actUndo->setEnabled(false);
  }
  // The line gives the file as it is now: the size it was written at (a
  // turned picture is stored turned), its bytes and its time.
  if (!ievMain->PdfShowing()) {
    const QSize Stored = StoredSize(M.sFilename);
    if (!Stored.isEmpty()) {
      ievMain->IOParams().OriginalWidth = Stored.width();
      ievMain->IOParams().OriginalHeight = Stored.height();
    }
  }
  RenewFileLine();
  return true;
}

bool TfImage::SaveShownAs() {
  // The dialog starts in the shown file's folder, never in the last folder
  // the dialog itself visited (which may be anywhere, even /proc).
  QFileDialog Dlg(this, QString(), QStr(SaveAsFolder()));
  SetUpFileDialog(Dlg);
  Dlg.setObjectName(QStringLiteral("SaveDerorIrDialog1"));
  Dlg.setAcceptMode(QFileDialog::AcceptSave);
  Dlg.setFileMode(QFileDialog::AnyFile);
  // Only "MsgSave" asks before an existing file is replaced.
  Dlg.setOptions(QFileDialog::DontConfirmOverwrite | QFileDialog::DontUseNativeDialog);
  // A document in the viewer is offered as a PDF file, the type it keeps
  // its pages and fields in.
  const bool Document = ShowsPdfDocument();
  Dlg.setNameFilters(
      DialogNameFilters(BuildDialogFilter(true, iesfImagesOnly, Document ? ftPDF : ftJPEG, "", 0), M.sLangFile));
  // The file that could not be read is not offered as the place for its
  // failure picture. A device item's name is no path of this computer: it
  // is proposed in the last folder used here.
  if (M.bDevices && !aObject.Filename.empty() && !fShowsFailure)
    Dlg.selectFile(QStr(DeviceSaveFolder() + "/" + aObject.Filename));
  else if (!M.sFilename.empty() && !fShowsFailure && !M.bDevices)
    Dlg.selectFile(QStr(M.sFilename));
  if (Dlg.exec() != QDialog::Accepted || Dlg.selectedFiles().isEmpty()) return false;
  const std::string Name = StdStr(Dlg.selectedFiles().front());
  if (Name.empty()) return false;
  // A picture is not saved over the file it was read from; the document of
  // the viewer is written whole, so its own name is offered like any other
  // existing file.
  if (!Document && !M.sFilename.empty() && !M.bDevices && SameFile(Name, M.sFilename)) {
    ShowErrorMessage(Msg("MsgOverwriteItself"));
    return false;
  }
  if (fs::exists(Name) && AskQuestion(Msg("MsgSave"), false) != mrYes) return false;
  if (!SaveTo(Name)) return false;
  // The saved file is shown now: what was unsaved is in it.
  slblChanged->hide();
  fEdits.clear();
  if (M.bDevices) {
    // The thumbnails stay the device's and the item stays shown.
    slblWarning->hide();
    return true;
  }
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
  return true;
}

void TfImage::actDeleteExecute() {
  // A pasted image has no file; a device item is not a file of this
  // computer.
  if (M.sFilename.empty() || M.bDevices) return;
  // The question names the file: it is gone for good once answered.
  if (AskQuestion(Msg("MsgDelete") + "\r\n\r\n" + M.sFilename, false) != mrYes) return;
  M.iSelected = M.iefmvMain->SelectedImage();
  // The picture that moves into the deleted one's place, or the one before
  // it when the last went. It is found again by its name: the refreshed
  // list holds the unreadable files again until their thumbnails failed,
  // so an index would point at another picture.
  const std::string Follower = FollowerOf(M.sFilename);
  if (!ShellDeleteFiles(M.sFilename)) {
    ShowErrorMessage(Msg("MsgErrorGeneral") + "\r\n" + M.sFilename);
    return;
  }
  // The main window shows the current item again once its refreshed list
  // is displayed.
  M.bSelectFirst = false;
  M.actRefreshExecute();
  sImageCount = std::to_string(M.iefmvMain->ImageCount());
  if (const int At = Follower.empty() ? -1 : M.iefmvMain->ImageIndexOf(Follower); At >= 0) M.iSelected = At;
  ShowAtSelection();
}

std::string TfImage::FollowerOf(const std::string& FileName) const {
  const int Count = M.iefmvMain->ImageCount();
  const int At = M.iefmvMain->ImageIndexOf(FileName);
  if (At < 0) return {};
  if (At + 1 < Count) return M.iefmvMain->ImageFileName(At + 1);
  return At > 0 ? M.iefmvMain->ImageFileName(At - 1) : std::string();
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
    fEdits.clear();
    actUndo->setEnabled(false);
    ievMain->SetShowButtons(0);
    SetInfoLine({});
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

void TfImage::actJLLExecute(QAction* Action) {
  struct TDef {
    QAction* Action;
    int Angle;  // 0: a flip
    TFlipDir Flip;
    bool RefreshExif;
    const char* ErrorKey;
  };
  const TDef Defs[] = {{actJLLRotateLeft, 90, fdHorizontal, false, "MsgJLLErrorRotate"},
                       {actJLLRotateRight, -90, fdHorizontal, true, "MsgJLLErrorRotate"},
                       {actJLLFlipHoriz, 0, fdHorizontal, true, "MsgJLLErrorFlip"},
                       {actJLLFlipVert, 0, fdVertical, false, "MsgJLLErrorFlip"}};
  const TDef* D = std::find_if(std::begin(Defs), std::end(Defs), [Action](const TDef& E) { return E.Action == Action; });
  if (D == std::end(Defs) || M.sFilename.empty() || M.bDevices) return;
  // The file is shown again afterwards: an edit of the shown picture would
  // go with the reload.
  if (!EditsMayGo()) return;
  std::string Why;
  std::vector<std::string> Warnings;
  const QSize Before = StoredSize(M.sFilename);
  const bool Ok = D->Angle != 0 ? JpegRotateFileLossless(M.sFilename, D->Angle, D->RefreshExif, &Why, &Warnings)
                                : JpegFlipFileLossless(M.sFilename, D->Flip, D->RefreshExif, &Why, &Warnings);
  if (!Ok) {
    // The file is as it was; nothing is loaded again.
    Why = ChangeFailureText(M.sFilename, Why, M.sLangFile);
    ShowFunctionError("TfImage." + StdStr(Action->objectName()) + "Execute",
                      Msg(D->ErrorKey) + "\r\n" + M.sFilename + (Why.empty() ? "" : "\r\n" + Why));
    return;
  }
  actUndo->setEnabled(ievMain->Proc().CanUndo());
  // The list reads the changed file's thumbnail again.
  if (M.iefmvMain->ImageIndexOf(M.sFilename) >= 0) M.actRefreshExecute();
  _LoadIt();
  // A size that is no multiple of the block size loses its partial edge
  // blocks: the line says how many pixels went, before the file's line.
  const QSize After = StoredSize(M.sFilename);
  if (Warnings.empty() || Before.isEmpty() || After.isEmpty()) return;
  const bool Turned = D->Angle == 90 || D->Angle == -90;
  const int Columns = Before.width() - (Turned ? After.height() : After.width());
  const int Rows = Before.height() - (Turned ? After.width() : After.height());
  if (Columns <= 0 && Rows <= 0) return;
  const QString Note = QStr(Msg("MsgJLLTrimmed")).arg(std::max(Columns, 0)).arg(std::max(Rows, 0));
  SetInfoLine(StdStr(Note) + "  " + fLineBefore, fLineHasPosition, fLineAfter);
}

QSize TfImage::StoredSize(const std::string& FileName) {
  TIEBitmap Bitmap;
  TDerorIrIO IO(&Bitmap);
  if (!IO.ParamsFromFile(FileName, true) || IO.Aborting()) return {};
  return {IO.Params().OriginalWidth, IO.Params().OriginalHeight};
}

void TfImage::actCopyExecute() { ievMain->CopyToClipboard(); }

void TfImage::actPasteExecute() {
  if (!EditsMayGo()) return;
  M.sFilename.clear();
  M.iefmvMain->AutoRefresh = false;
  M.iefmvMain->ClearImages();
  // The emptied list has no selection left.
  M.iSelected = -1;
  for (QAction* A : {actFirst, actNext, actPrior, actLast, actDelete}) A->setEnabled(false);
  ievMain->Clear();
  ievMain->Proc().ClearAllUndo();
  fEdits.clear();
  actUndo->setEnabled(false);
  ievMain->PasteFromClipboard();
  DescribePastedImage(ievMain->IOParams(), ievMain->IEBitmap());
  actSave->setEnabled(M.iMode == 4 && !M.bDevices);
  SetInfoLine(Msg("MsgClipboard"));
  EnableFileActions();
  ShowTitle();
  if (advtvImg->isVisible()) RefillInfoTree();
}

void TfImage::EnableFileActions() {
  // A pasted image has no file, a device item none of this computer.
  const bool File = !M.sFilename.empty() && !M.bDevices;
  actDelete->setEnabled(File);
  // The lossless changes rewrite the shown file: only a file of this
  // computer in the images mode has one; the button says why otherwise.
  const bool Lossless = File && M.scbDisplay->currentIndex() == 0;
  for (QAction* A : {actJLLRotateRight, actJLLRotateLeft, actJLLFlipHoriz, actJLLFlipVert}) A->setEnabled(Lossless);
  sbtnJLL->setEnabled(Lossless);
  if (!fJLLHint) fJLLHint = sbtnJLL->toolTip();
  const bool Pasted = M.sFilename.empty() && !M.bDevices && !ievMain->IsEmpty2();
  sbtnJLL->setToolTip(Pasted ? QStr(Msg("MsgJLLNoFile")) : *fJLLHint);
}

void TfImage::IEFileDragDrop2FileDrop(const std::vector<std::string>& Files) {
  if (Files.empty() || !EditsMayGo()) return;
  M.sFilename = Files.front();
  _LoadIt();
}
