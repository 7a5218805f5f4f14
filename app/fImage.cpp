// The image window: creation, first activation, closing, the actions by
// display mode, loading the current item and the information line, and the
// view modes with their loading parameters.
#include "fImage.h"
#include "record/iefiletypes.h"
#include "windesign.h"

#include <QAction>
#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QKeySequence>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QPrinter>
#include <QScreen>
#include <QGuiApplication>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fImageInfo.h"
#include "ffplayer.h"
#include "fImagePrefetch.h"
#include "frmMainLMR.h"
#include "ieequirect.h"
#include "iefiledragdrop.h"
#include "front/deroririo.h"
#include "record/iecodecs.h"
#include "front/ieregistry.h"
#include "record/ieprogress.h"
#include "record/ioparams.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "sharedroutines.h"
#include "skins.h"
#include "uicontrols.h"
#include "uiforms.h"
#include "uiguard.h"

TfImage* fImage = nullptr;

namespace {


// "Num +", "Ctrl+Num 0": a keypad key with its modifiers as the keyboard's
// labels read.
QString KeypadKeyText(QKeyCombination Key) {
  QString Mods;
  if (Key.keyboardModifiers() != Qt::NoModifier) {
    // The modifiers' text of the platform with a stand-in key cut off.
    Mods = QKeySequence(Key.keyboardModifiers() | Qt::Key_A).toString(QKeySequence::NativeText);
    Mods.chop(1);
  }
  return Mods + QStringLiteral("Num ") + QKeySequence(Key.key()).toString(QKeySequence::NativeText);
}

std::string NameOf(const std::string& FileName) {
  size_t p = FileName.find_last_of('/');
  return p == std::string::npos ? FileName : FileName.substr(p + 1);
}

}  // namespace

TfImage::TfImage(QWidget* Parent) : QDialog(Parent), M(*fMainLMR) {
  setObjectName(QStringLiteral("fImage"));
  setWindowTitle(QStringLiteral("MORVA Lumora"));
  resize(1200, 654 + 65);
  fImage = this;
  BuildActions();
  BuildComponents();
  BuildMenus();
  RegisterComponents();
  // What a handler of this window lets through is shown in the window.
  SetGuardReporter(this, [this](const std::string&, const std::string& Reason) { ReportFailure(Reason); });
  ConnectHandlers();
  FormCreate();
}

TfImage::~TfImage() {
  CloseVideo();
  if (fImage == this) fImage = nullptr;
}

// View mode 5 loads JPEG and PNG files through the system imaging
// component; without it the mode cannot be chosen.
static bool FastModeAvailable() { return IECodecs.IsWicAvailable != nullptr && IECodecs.IsWicAvailable(); }

std::string TfImage::Msg(const char* Key) const { return GetLangMessage(Key, M.sLangFile, false); }

void TfImage::FormCreate() {
  for (QAction* A : {M.actFlipHoriz, M.actFlipVert, M.actRotateLeft, M.actRotateRight}) {
    fMainActions.emplace_back(A, A->isEnabled());
    A->setEnabled(false);
  }
  if (!M.sLang.empty() && QFileInfo::exists(QStr(M.sLangFile))) TranslateForm(this, M.sLangFile, false);
  if (M.bRTL) SetRightToLeft(this, true);
  setWindowFlag(Qt::FramelessWindowHint, M.bMaxSize);
  // Every opening covers the work area of the main window's screen, framed
  // or not: the geometry is given as well as the state, because a window
  // manager need not maximize an undecorated window, which would then open
  // at its design size centred over the main window.
  if (const QScreen* Screen = M.screen() ? M.screen() : QGuiApplication::primaryScreen())
    setGeometry(Screen->availableGeometry());
  setWindowState(Qt::WindowMaximized);
  scbMode->clear();
  for (const char* K : {"MsgMode1", "MsgMode2", "MsgMode3", "MsgMode4", "MsgMode5"}) scbMode->addItem(QStr(Msg(K)));
  bLoaded = bPanor = bTrackChanging = false;
  actShowToolbar->setChecked(M.bShowToolbar);
  spnTools->setVisible(M.bShowToolbar);
  ievMain->Proc().SetUndoLimit(5);
  iMakerNotes = -1;
  SetupImageInfoTree(*advtvImg);
  // A node collapsed while the user stepped holds the values of an earlier
  // image until it is filled again.
  GuardedConnect(advtvImg, &QTreeWidget::itemExpanded, this, "TfImage.advtvImgExpanded", [this] { RefillInfoTree(); });
  IEFileDragDrop2->SetTarget(ievMain);
  IEFileDragDrop2->OnFileDrop = [this](const std::vector<std::string>& Files) { IEFileDragDrop2FileDrop(Files); };
  IEFileDragDrop2->ActivateDropping(true);
  ApplyDisplayMode();
  if (M.scbDisplay->currentIndex() == 1) {
    _LoadPlayerLib();
    ievMain->SetBackground(0);
    actShowVideobar->setEnabled(true);
    actShowVideobar->setChecked(M.bShowVideobar);
    spnVideo->setVisible(M.bShowVideobar);
    sckbAutoVideoStart->setChecked(M.bAutoVideoStart);
  }
  bStart = true;
}

void TfImage::ApplyDisplayMode() {
  const int D = M.scbDisplay->currentIndex();
  if (D < 0 || D > 2) return;
  const bool Images = D == 0, Videos = D == 1;
  // A stored view mode 5 opens as 4 while mode 5 is not available.
  const int Mode = M.iMode == 5 && !FastModeAvailable() ? 4 : M.iMode;
  scbMode->setEnabled(!Videos);
  scbMode->setCurrentIndex(Videos || Mode < 1 || Mode > 5 ? -1 : Mode - 1);
  // A PDF document keeps its filled-in form fields only through Save As.
  actSaveAs->setEnabled(!Videos && (Mode == 4 || D == 2));
  actCopy->setEnabled(!Videos);
  for (QAction* A : {actPaste, actFlipVert, actFlipHorz, actRotateLeft, actRotateRight, actRemoveRedEyes,
                     actPanorama, actEncrypt, actDecrypt, actImgInfo, actJLLRotateRight, actJLLRotateLeft,
                     actJLLFlipHoriz, actJLLFlipVert})
    A->setEnabled(Images);
  actKeepInMind->setEnabled(true);
  actKeepInMindShow->setEnabled(true);
  actPlay->setEnabled(Videos);
  for (QAction* A : {actPause, actStop, actGoToStart, actGoToEnd, actPriorSecond, actNextSecond}) A->setEnabled(false);
  actShowVideobar->setEnabled(Videos);
  sbtnJLL->setEnabled(Images);
  if (Videos) {
    slblFileInfo->setVisible(true);
    actShowVideobar->setChecked(M.bShowVideobar);
  }
}

void TfImage::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  if (bStart) Guarded(this, "TfImage.FormActivate", [this] { FormActivate(); });
}

void TfImage::FormActivate() {
  if (!bStart) return;
  ShowTitle();
  if (M.sSkinManager1 && M.sSkinManager1->Active()) {
    const QColor Main = M.sSkinManager1->Palette("pcMainColor", Qt::black);
    ievMain->SetBackground(ViewColor(Main));
  }
  // X11 drops the keypad modifier before it matches a key against the
  // shortcuts, so a shortcut that names the keypad never fires there; the
  // plain key, which a keypad key also matches, is registered beside it.
  // The menu names the keypad key as its label reads ("Num +", where the
  // key sequence's own text would give "Num++").
  const auto KeypadAndPlain = [](QAction* A, QKeyCombination Key) {
    A->setShortcuts({QKeySequence(Key.keyboardModifiers() | Qt::KeypadModifier | Key.key()), QKeySequence(Key)});
    A->setText(A->text().section(QLatin1Char('\t'), 0, 0) + QLatin1Char('\t') + KeypadKeyText(Key));
  };
  KeypadAndPlain(actZoomOut, Qt::Key_Minus);
  KeypadAndPlain(actZoomIn, Qt::Key_Plus);
  KeypadAndPlain(actKeepInMind, Qt::ControlModifier | Qt::Key_0);
  // The view gets its size before the first load uses it.
  if (layout()) layout()->activate();
  iDisplayHeight = ievMain->height();
  iOldHeight = ievMain->IEBitmap().Height();
  nZoom = 100;
  sZoom = Msg("MsgZoom") + " ";
  ievMain->IOParams().SetEnableAdjustOrientation(M.actExifOrient->isChecked());
  scbModeChange(false);
  if (sckbShowButtons->isChecked() != M.bShowButtons) {
    sckbShowButtons->setChecked(M.bShowButtons);
    sckbShowButtonsClick();
  }
  iFormW = width();
  iFormH = height();
  if (M.bDevices) {
    for (QAction* A : {actSave, actFlipVert, actFlipHorz, actRotateLeft, actRotateRight, actRemoveRedEyes, actPanorama,
                       actLoadFolder, actAddToEMailContainer, actAddToUploadContainer, actAddToDeleteContainer,
                       actKeepInMind, actEncrypt, actJLLRotateRight, actJLLRotateLeft, actJLLFlipHoriz,
                       actJLLFlipVert})
      A->setEnabled(false);
    sbtnJLL->setEnabled(false);
  }
  if (M.scbDisplay->currentIndex() == 2) {
    if (sckbShowButtons->isChecked()) {
      sckbShowButtons->setChecked(false);
      sckbShowButtonsClick();
    }
    sckbShowButtons->setEnabled(false);
    ievMain->SetShowButtons(0);
  }
  _LoadIt();
  bStart = false;
}

void TfImage::done(int Result) {
  // Unsaved changes are never dropped without asking; Cancel keeps the
  // window open.
  bool MayGo = true;
  if (!fClosed) Guarded(this, "TfImage.EditsMayGo", [&] { MayGo = EditsMayGo(); });
  if (!MayGo) return;
  Guarded(this, "TfImage.FormClose", [this] { FormClose(); });
  QDialog::done(Result);
}

void TfImage::FormClose() {
  if (fClosed) return;
  fClosed = true;
  // The player's events are disconnected before it stops.
  CloseVideo();
  if (M.scbDisplay->currentIndex() == 0 && bPanor) _PanoramaOff();
  if (fPrefetch) fPrefetch->Clear();
  ievMain->Clear();
  // The main window's actions return to the state they had before.
  for (auto& [A, Enabled] : fMainActions) A->setEnabled(Enabled);
}

void TfImage::_LoadIt() {
  const int D = M.scbDisplay->currentIndex();
  if (D == 0 || D == 2) {
    if (!M.sParam1.empty()) M.sFilename = M.sParam1;
    if (!M.sFilename.empty() || M.bDevices)
      _LoadImg();
    else
      actPasteExecute();
  } else if (D == 1) {
    _OpenVideo();
  }
  if (actShowButtons->isChecked()) UpdateViewButtons(false);
  slblChanged->hide();
  slblWarning->hide();
  EnableFileActions();
  ShowTitle();
}

// A load that fails shows the failure picture with the reader's reason in
// the view and the reason in the information line; the window stays usable
// and the next item can be chosen.
void TfImage::_LoadImg() {
  // The pixel block stays for the next picture (new memory of a photo's size
  // costs more than reading it).
  if (M.bDevices)
    ievMain->Clear();
  else
    ievMain->ClearForLoad();
  // Each load starts a new history: an undo never brings back the image of
  // another file (which Save would then write over this one).
  ievMain->Proc().ClearAllUndo();
  fEdits.clear();
  actUndo->setEnabled(false);
  if (M.bDevices) return LoadDeviceItem();
  TIOParams& P = ievMain->IOParams();
  const bool Pdf = M.scbDisplay->currentIndex() == 2;
  auto Load = [&] {
    P.SetImageIndex(M.iPageNo);
    if (Pdf) {
      ievMain->IO().LoadFromFilePDF(M.sFilename, -1, -1, sPDFPW);
      ievMain->SetShowButtons(0);
    } else if (M.iPageNo != 0 || !fPrefetch || !fPrefetch->Take(M.sFilename, *ievMain)) {
      ievMain->IO().LoadFromFile(M.sFilename, true);
    }
  };
  std::string Failure;
  const TFileStamp Stamp = FileStampOf(M.sFilename);
  if (!M.sFilename.empty()) {
    Failure = ievMain->LoadFailure(Load);
    const int h = P.Height();
    if (Failure.empty() && iOldHeight < iDisplayHeight && iOldHeight < h) {
      // The parameters of the view mode are applied again (the view may have
      // got its size meanwhile); the same load runs again only when they
      // changed.
      const TLoadKey Before = LoadKeyOf(*ievMain);
      _ApplyViewMode(false);
      if (!(LoadKeyOf(*ievMain) == Before)) Failure = ievMain->LoadFailure(Load);
    }
    iOldHeight = h;
  }
  fShowsFailure = !Failure.empty();
  if (fShowsFailure) ievMain->ShowFailure(M.sPath + "error.png", NameOf(M.sFilename), FailurePictureText(Failure));
  M.iPages = P.ImageCount();
  // Every load of a command-line file (after a lossless turn, a drop) is
  // outside the list until its folder is listed.
  if (!M.sParam1.empty()) fOutsideList = true;
  if (fOutsideList) {
    for (QAction* A : {actFirst, actPrior, actNext, actLast}) A->setEnabled(false);
    actLoadFolder->setEnabled(true);
    actLoadFolder->setVisible(true);
  }
  std::string Page;
  if (M.iPages > 1) {
    actMPNext->setEnabled(true);
    actMPPrior->setEnabled(true);
    Page = PageText(Pdf && ievMain->PdfShowing() ? ievMain->PdfViewerPageIndex() : P.ImageIndex());
  } else {
    actMPNext->setEnabled(false);
    actMPPrior->setEnabled(false);
  }
  fLinePage = Page;
  fLineFailure = Failure;
  fLineSaid = Failure.empty() ? WarningsText(ievMain->IO().LastWarnings(), ievMain->IO().LastWarningKinds()) : std::string();
  ShowFileLine();
  M.sParam1.clear();
  if (Failure.empty() && !Pdf && !M.sFilename.empty()) {
    if (!fPrefetch) fPrefetch = std::make_unique<TImagePrefetch>();
    fPrefetch->Shown(M.sFilename, Stamp, *ievMain);
  }
  ReadAhead();
  if (M.iMode >= 4) ShowZoomLabel();
  if (M.scbDisplay->currentIndex() == 0 && advtvImg->isVisible()) RefillInfoTree();
}

TIEWPDObject TfImage::DeviceObjectAt(int Index) const {
  const int ID = M.iefmvMain->ImageID(Index);
  if (ID < 0 || !M.fPortableDevicesFile) return {};
  return M.fPortableDevicesFile->Objects(ID);
}

// A device item is loaded from a copy of its content in memory (bounded by
// the limits record); its name is no file of this computer. An object of a
// type no reader knows is neither copied nor loaded and the line stays.
void TfImage::LoadDeviceItem() {
  aObject = DeviceObjectAt(M.iSelected);
  M.sFilename = aObject.Filename;
  actMPNext->setEnabled(false);
  actMPPrior->setEnabled(false);
  M.iPages = 1;
  if (aObject.ID.empty() || aObject.ObjectType == iewFolder || !IsReadableExtension(aObject.Filename, false)) return;
  std::string Failure;
  {
    THourglass Wait;
    TMemoryStream Content;
    if (!M.fPortableDevicesFile->CopyStreamFromDevice(M.SelectedDeviceID(), aObject.ID, Content))
      Failure = M.fPortableDevicesFile->LastError();
    else
      Failure = ievMain->LoadFailure([&] { ievMain->IO().LoadFromStream(Content, 0); });
  }
  fShowsFailure = !Failure.empty();
  if (fShowsFailure) ievMain->ShowFailure(M.sPath + "error.png", aObject.Filename, FailurePictureText(Failure));
  SetInfoLine(DeviceInfoLine(), true, " )" + (fShowsFailure ? ": " + FailureLineText(Failure) : std::string()));
  if (M.iMode >= 4) ShowZoomLabel();
  if (M.scbDisplay->currentIndex() == 0 && advtvImg->isVisible()) RefillInfoTree();
}

std::string TfImage::DeviceInfoLine() const {
  const QString Size = QLocale().toString(aObject.SizeBytes / 1024.0, 'f', 3);
  return aObject.Filename + " (" + StdStr(Size) + " KByte,  " + DateTimeToText(aObject.DateModified) + " ";
}

std::string TfImage::PositionText() const {
  const int Count = M.iefmvMain->ImageCount();
  int Index = M.bDevices || M.sFilename.empty() ? -1 : M.iefmvMain->ImageIndexOf(M.sFilename);
  // A file outside the list (the list was emptied by a paste) has no
  // position in it: never more than the list holds.
  if (Index < 0 && M.iSelected < Count) Index = M.iSelected;
  return std::to_string(std::max(Index, -1) + 1) + " / " + std::to_string(Count);
}

namespace {
// "  Sentence (detail; detail)" as a report ends the line.
std::string SaidText(const std::string& Sentence, const std::vector<std::string>& Details) {
  std::string Joined;
  for (const std::string& D : Details) Joined += (Joined.empty() ? "" : "; ") + D;
  return "  " + Sentence + (Joined.empty() ? "" : " (" + Joined + ")");
}
}  // namespace

std::string TfImage::WarningsText(const std::vector<std::string>& Warnings,
                                  const std::vector<TIEWarnKind>& Kinds) const {
  if (Warnings.empty()) return {};
  const bool Ended = std::find(Kinds.begin(), Kinds.end(), TIEWarnKind::DataEnded) != Kinds.end();
  return SaidText(Msg(Ended ? "MsgLoadDataEnded" : "MsgLoadWarning"), Warnings);
}

std::string TfImage::PdfPageText() const {
  const TDerorIrView::TPdfPageDamage Damage = ievMain->PdfPageDamage();
  if (!Damage.Refused && Damage.Reasons.empty()) return {};
  return SaidText(Msg(Damage.Refused ? "MsgPdfPageNotDrawn" : "MsgPdfPageDamaged"), Damage.Reasons);
}

std::string TfImage::FailureLineText(const std::string& Failure) const {
  return Msg("MsgLoadFailed") + " (" + Failure + ")";
}

std::string TfImage::FailurePictureText(const std::string& Failure) const {
  return Msg("MsgLoadFailed") + "\n" + Failure;
}

void TfImage::SetInfoLine(const std::string& Before, bool HasPosition, const std::string& After) {
  fLineBefore = Before;
  fLineAfter = After;
  fLineHasPosition = HasPosition;
  ShowInfoLine();
}

void TfImage::ShowInfoLine() {
  const QString Line = QStr(fLineBefore + (fLineHasPosition ? PositionText() : std::string()) + fLineAfter);
  slblFileInfo->setText(Line);
  slblFileInfo->setToolTip(Line);
}

// A failed load names the file and the reason in place of sizes and dates,
// which it does not have. A command-line file has no position in a list: its
// line keeps the page texts alone. What the reader said of a picture it
// loaded all the same (a cut file, damaged data) ends the line: the picture
// is not all the file should hold. Sizes, bytes and date are read anew each
// time, so the line follows a turn in the view and a save.
void TfImage::ShowFileLine() {
  const bool CommandLine = fOutsideList;
  const std::string& Failure = fLineFailure;
  const std::string& Page = fLinePage;
  if (!Failure.empty()) {
    const std::string Said = NameOf(M.sFilename) + ": " + FailureLineText(Failure);
    CommandLine ? SetInfoLine(Said) : SetInfoLine(Said + "  (", true, " )");
    return;
  }
  const std::string Line = InfoLine(CommandLine);
  fLineSize = SizeText();
  fLinePageSaid = PdfPageText();
  const std::string Said = fLineSaid + fLinePageSaid;
  if (CommandLine)
    SetInfoLine((Page.empty() ? Line : Line.substr(0, Line.size() - 1) + ", " + Page + ")") + Said);
  else
    SetInfoLine(Line, true, (Page.empty() ? "" : ", " + Page) + " )" + Said);
}

void TfImage::ReportFailure(const std::string& Reason) {
  SetInfoLine(NameOf(M.sFilename) + ": " + Reason);
  ShowErrorMessage(Msg("MsgErrorGeneral") + "\r\n" + Reason);
}

std::string TfImage::InfoLine(bool CommandLine) {
  TIOParams& P = ievMain->IOParams();
  const int64_t Bytes = CommandLine ? GetFileSizeByName(P.FileName) : GetFileSizeByName(M.sFilename);
  // An unknown size (a file that is gone) is shown as such, not as a
  // negative number.
  const QString Size = Bytes < 0 ? QStringLiteral("?") : QLocale().toString(Bytes / 1024.0, 'f', 3);
  QString Date;
  if (const TDateTime Taken = P.GetEXIF_DateTimeOriginal2(); Taken > 0)
    Date = QStr(DateTimeToText(Taken));
  else if (!CommandLine)
    Date = QStr(DateTimeToText(GetFileDateByName(P.FileName)));
  else
    Date = QStr(DateTimeToText(GetFileDateByName(M.sFilename)));
  return NameOf(M.sFilename) + " (" + SizeText() + ",  " + StdStr(Size) + " KByte,  " + StdStr(Date) +
         (CommandLine ? ")" : ", ");
}

// A PDF page has no pixels of its own: its size is the page's, in points.
std::string TfImage::SizeText() {
  if (!ievMain->PdfShowing()) {
    // The loader turns a picture by its orientation and then calls it
    // upright: a picture shown with its sides the other way round than
    // stored was turned by a quarter. A square one, or one reduced to a
    // square, tells nothing and keeps the stored order.
    const TIOParams& P = ievMain->IOParams();
    const TIEBitmap& B = ievMain->IEBitmap();
    const bool Turned = P.OriginalWidth != P.OriginalHeight && B.Width() != B.Height() && !B.IsEmpty() &&
                        (B.Width() > B.Height()) != (P.OriginalWidth > P.OriginalHeight);
    if (Turned && P.FileType != ftGIF)
      return std::to_string(P.OriginalHeight) + " x " + std::to_string(P.OriginalWidth);
    return StoredSizeText(P);
  }
  const QSize Page = ievMain->PdfPageSize();
  return std::to_string(Page.width()) + " x " + std::to_string(Page.height()) + " pt";
}

std::string TfImage::PageText(int Index) const {
  return Msg("MsgImgPage1") + " " + std::to_string(Index + 1) + " " + Msg("MsgImgPage2") + " " +
         std::to_string(M.iPages);
}

void TfImage::PdfPageShown() {
  const std::string OldPage = fLinePage, OldSize = fLineSize;
  fLinePage = PageText(ievMain->PdfViewerPageIndex());
  fLineSize = SizeText();
  for (std::string* Part : {&fLineBefore, &fLineAfter})
    for (const auto& [Old, New] : {std::pair{OldPage, fLinePage}, std::pair{OldSize, fLineSize}})
      if (const size_t At = Old.empty() ? std::string::npos : Part->find(Old); At != std::string::npos)
        Part->replace(At, Old.size(), New);
  // The page's damage ends the line: the old page's goes, the new page's
  // comes.
  std::string& End = fLineHasPosition ? fLineAfter : fLineBefore;
  if (End.ends_with(fLinePageSaid)) End.resize(End.size() - fLinePageSaid.size());
  fLinePageSaid = PdfPageText();
  End += fLinePageSaid;
  ShowInfoLine();
}

void TfImage::RefillInfoTree() {
  TImageInfoSource Src;
  Src.sFilename = M.sFilename;
  Src.Params = &ievMain->IOParams();
  Src.Bitmap = &ievMain->IEBitmap();
  Src.bMakerNotes = M.bMakerNotes;
  FillImageInfo(*advtvImg, Src);
}

void TfImage::_ApplyViewMode(bool Reload) {
  ievMain->LockUpdate();
  TIOParams& P = ievMain->IOParams();
  const bool Orient = M.actExifOrient->isChecked();
  bool Known = true;
  switch (M.iMode) {
    case 1:
      ievMain->AutoShrink = true;
      P.OptimizeLoadingParams(ievMain->width(), ievMain->height(), false);
      break;
    case 2:
    case 3:
    case 4:
    case 5:
      ievMain->AutoShrink = M.iMode < 4;
      P.OptimizeLoadingParams(0, 0, true);
      if (M.iMode == 2) {
        P.JPEG_Scale = ioJPEG_HALF;
        P.RAW_HalfSize = true;
      } else if (M.iMode == 3) {
        P.JPEG_Scale = ioJPEG_EIGHTH;
      }
      break;
    default: Known = false; break;
  }
  if (Known) {
    ievMain->IO().WicFastLoading = M.iMode == 5;
    P.SetEnableAdjustOrientation(M.iMode == 5 ? false : Orient);
    if (ievMain->AutoShrink)
      ievMain->ViewUpdate();
    else
      ievMain->SetZoom(nZoom);
  }
  ievMain->UnlockUpdate();
  if (Reload) _LoadIt();
}

void TfImage::scbModeChange(bool Reload) {
  // A mode change loads the item again: unsaved changes are asked about
  // first, and Cancel keeps the mode.
  if (Reload && !EditsMayGo()) {
    scbMode->setCurrentIndex(M.iMode - 1);
    return;
  }
  // The videos' mode list shows no item: the view mode stays for the
  // images and documents opened after them.
  const int Mode = scbMode->currentIndex() + 1;
  if (Mode >= 1) M.iMode = Mode;
  const bool Zoom = Mode >= 4;
  actZoomIn->setEnabled(Zoom);
  actZoomOut->setEnabled(Zoom);
  slblZoom->setEnabled(Zoom);
  // The fitting modes show no zoom figure (a figure of mode 4 would stay).
  if (!Zoom) slblZoom->clear();
  actSaveAs->setEnabled(Mode == 4 || M.scbDisplay->currentIndex() == 2);
  actSave->setEnabled(Mode == 4 && !M.bDevices);
  if (Mode >= 1)
    _ApplyViewMode(Reload);
  else if (Reload)
    _LoadIt();
}

bool TfImage::eventFilter(QObject* Watched, QEvent* Event) {
  // Esc in an open list of the window closes the list: accepting the
  // shortcut check keeps the window's Esc shortcut from taking the key,
  // which then reaches the list (the list sees the check as well).
  if (Event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent*>(Event)->key() == Qt::Key_Escape &&
      fListViews.contains(Watched)) {
    Event->accept();
    return false;
  }
  if (Watched == ievMain && Event->type() == QEvent::Wheel) {
    auto* E = static_cast<QWheelEvent*>(Event);
    if (!(E->modifiers() & Qt::ControlModifier) || !actZoomIn->isEnabled()) return false;
    ZoomByWheel(E->angleDelta().y());
    return true;
  }
  if (Watched == slblZoom && Event->type() == QEvent::MouseButtonPress) {
    auto* E = static_cast<QMouseEvent*>(Event);
    if (E->button() == Qt::LeftButton)
      Guarded(this, "TfImage.slblZoomClick", [&] { slblZoomClick((E->modifiers() & Qt::ControlModifier) != 0); });
    return true;
  }
  return QDialog::eventFilter(Watched, Event);
}

void TfImage::ConnectActions(std::initializer_list<std::pair<QAction*, void (TfImage::*)()>> Handlers) {
  for (const auto& [A, Handler] : Handlers)
    GuardedAction(A, this, "TfImage." + StdStr(A->objectName()) + "Execute", Handler);
}

void TfImage::ConnectHandlers() {
  ConnectActions({
      {actFirst, &TfImage::actFirstExecute},
      {actPrior, &TfImage::actPriorExecute},
      {actNext, &TfImage::actNextExecute},
      {actLast, &TfImage::actLastExecute},
      {actMPNext, &TfImage::actMPNextExecute},
      {actMPPrior, &TfImage::actMPPriorExecute},
      {actLoadFolder, &TfImage::actLoadFolderExecute},
      {actShowButtons, &TfImage::actShowButtonsExecute},
      {actZoomIn, &TfImage::actZoomInExecute},
      {actZoomOut, &TfImage::actZoomOutExecute},
      {actPanorama, &TfImage::actPanoramaExecute},
      {actRemoveRedEyes, &TfImage::actRemoveRedEyesExecute},
      {actUndo, &TfImage::actUndoExecute},
      {actSave, &TfImage::actSaveExecute},
      {actSaveAs, &TfImage::actSaveAsExecute},
      {actPrint, &TfImage::actPrintExecute},
      {actDelete, &TfImage::actDeleteExecute},
      {actCopy, &TfImage::actCopyExecute},
      {actPaste, &TfImage::actPasteExecute},
  });
  // Esc in an open list (the mode list, the audio devices) closes the list:
  // the window's shortcut must not take the key from it.
  GuardedConnect(actClose, &QAction::triggered, this, "TfImage.actCloseExecute", [this] {
    if (QWidget* Popup = QApplication::activePopupWidget())
      Popup->close();
    else
      close();
  });
  GuardedConnect(actShowToolbar, &QAction::triggered, this, "TfImage.actShowToolbarExecute", [this] {
    spnTools->setVisible(actShowToolbar->isChecked());
    M.bShowToolbar = actShowToolbar->isChecked();
  });
  const auto OnEdit = [this](QAction* A, const char* Where, TEditOperation Operation) {
    GuardedConnect(A, &QAction::triggered, this, Where, [this, Operation] { Edit(Operation); });
  };
  OnEdit(actFlipHorz, "TfImage.actFlipHorzExecute", [](TDerorIrProc& P, double) { P.Flip(fdHorizontal); });
  OnEdit(actFlipVert, "TfImage.actFlipVertExecute", [](TDerorIrProc& P, double) { P.Flip(fdVertical); });
  OnEdit(actRotateLeft, "TfImage.actRotateLeftExecute", [](TDerorIrProc& P, double) { P.Rotate(90, ierFast, -1); });
  OnEdit(actRotateRight, "TfImage.actRotateRightExecute",
         [](TDerorIrProc& P, double) { P.Rotate(-90, ierFast, -1); });
  for (QAction* A : {actJLLRotateLeft, actJLLRotateRight, actJLLFlipHoriz, actJLLFlipVert})
    GuardedConnect(A, &QAction::triggered, this, "TfImage." + StdStr(A->objectName()) + "Execute",
                   [this, A] { actJLLExecute(A); });
  GuardedConnect(actImgInfo, &QAction::triggered, this, "TfImage.actImgInfoExecute", [this] {
    advtvImg->setVisible(actImgInfo->isChecked());
    if (advtvImg->isVisible()) RefillInfoTree();
  });
  GuardedConnect(sbtnJLL, &QToolButton::clicked, this, "TfImage.sbtnJLLClick",
                 [this] { ShowInfoMessage(Msg("MsgJLL1") + "\r\n" + Msg("MsgJLL2") + "\r\n" + Msg("MsgJLL3")); });
  // After a choice the picture has the keys again (steps, zoom).
  GuardedConnect(scbMode, qOverload<int>(&QComboBox::activated), this, "TfImage.scbModeChange", [this] {
    scbModeChange(true);
    ievMain->setFocus(Qt::OtherFocusReason);
  });
  GuardedConnect(sckbShowButtons, &QCheckBox::clicked, this, "TfImage.sckbShowButtonsClick",
                 [this] { sckbShowButtonsClick(); });
  slblZoom->installEventFilter(this);
  ievMain->installEventFilter(this);
  for (QComboBox* C : findChildren<QComboBox*>()) {
    fListViews.insert(C->view());
    C->view()->installEventFilter(this);
  }
  connect(ievMain, &TDerorIrView::Resized, this, [this](int, int H) { iDisplayHeight = H; });
  GuardedConnect(ievMain, &TDerorIrView::ImageChangeEvent, this, "TfImage.ievMainImageChange",
                 [this] { ievMainImageChange(); });
  GuardedConnect(ievMain, &TDerorIrView::ButtonClick, this, "TfImage.ievMainButtonClick",
                 [this](TIEViewButton B, bool Shift) {
                   if (B == iebtPrevious)
                     Shift ? actFirstExecute() : actPriorExecute();
                   else
                     Shift ? actLastExecute() : actNextExecute();
                 });
  ievMain->OnPdfFormEdit = [this] { Guarded(this, "TfImage.PdfFormEdited", [this] { PdfFormEdited(); }); };
  ievMain->OnButtonState = [this](TIEViewButton B) {
    const int Sel = M.iefmvMain->SelectedImage();
    return B == iebtPrevious ? Sel > 0 : Sel < M.iefmvMain->ImageCount() - 1;
  };
  connect(ievMain, &TDerorIrView::MouseDown, this, [this](Qt::MouseButton, int X, int Y) {
    if (!bPanor) return;
    iMDownX = X;
    iMDownY = Y;
  });
  GuardedConnect(ievMain, &TDerorIrView::MouseMove2, this, "TfImage.ievMainMouseMove",
                 [this](Qt::MouseButtons Buttons, int X, int Y) {
                   if (!bPanor || !(Buttons & Qt::LeftButton) || !fRenderer) return;
                   fRenderer->m_cam_heading += (X - iMDownX) / 5.0;
                   fRenderer->m_cam_pitch = std::clamp(fRenderer->m_cam_pitch + (iMDownY - Y) / 10.0, 0.0, 180.0);
                   iMDownX = X;
                   iMDownY = Y;
                   ievMain->update();
                 });
  connect(ievMain, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& P) { pmImg->popup(ievMain->mapToGlobal(P)); });
  // The list drops unreadable files while its thumbnails load: the line's
  // position and total follow it.
  for (auto Signal : {&QAbstractItemModel::rowsRemoved, &QAbstractItemModel::rowsInserted})
    connect(M.iefmvMain->model(), Signal, this, [this] {
      if (fLineHasPosition) ShowInfoLine();
    });
  ConnectMindHandlers();
  ConnectVideoHandlers();
}
