#include "frmMainLMR.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolButton>
#include <QUrl>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "devicemonitor.h"
#include "iefiledragdrop.h"
#include "iefoldertree.h"
#include "imageio/deroririo.h"
#include "imageio/ieiolib.h"
#include "imageio/ieregistry.h"
#include "imageio/iesettings.h"
#include "imageio/params/ioparams.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "portabledevices.h"
#include "sharedroutines.h"
#include "skins.h"
#include "uicontrols.h"
#include "uiforms.h"

TfMainLMR* fMainLMR = nullptr;

namespace {

constexpr const char* kVideoMask =
    "3gp2,3gpp,3gp,3g2,asf,amv,avi,avs,div,divx,flv,f4v,mkv,mov,mp4,mpeg,mpg,nsv,ogv,rm,rmvb,swf,ts,vob,vro,webm,wmv";
constexpr const char* kSite = "https://www.morva-lumora.example";
constexpr const char* kSupportMail = "support@morva-lumora.example";

std::string FolderOf(const std::string& FileName) {
  size_t p = FileName.find_last_of('/');
  return p == std::string::npos ? std::string() : FileName.substr(0, p + 1);
}

std::string NameOf(const std::string& FileName) {
  size_t p = FileName.find_last_of('/');
  return p == std::string::npos ? FileName : FileName.substr(p + 1);
}

bool OpenDocument(const std::string& Target) { return QDesktopServices::openUrl(QUrl::fromUserInput(QStr(Target))); }

}  // namespace

TfMainLMR::TfMainLMR(const QStringList& Args, QWidget* Parent) : QMainWindow(Parent), fArgs(Args) {
  setObjectName(QStringLiteral("fMainLMR"));
  setWindowTitle(QStringLiteral("_MORVA Lumora"));
  QFont F(QStringLiteral("Verdana"));
  F.setPixelSize(11);
  setFont(F);
  resize(1100, 720);
  fMainLMR = this;
  sSkinManager1 = new TsSkinManager(IEProgramFolder(), this);
  sSkinManager1->setObjectName(QStringLiteral("sSkinManager1"));
  sSkinManager1->OnAfterChange = [this] { sSkinManager1AfterChange(); };
  IEFileDragDrop1 = new TIEFileDragDrop(this);
  IEFileDragDrop1->setObjectName(QStringLiteral("IEFileDragDrop1"));
  BuildActions();
  BuildMenus();
  BuildTopBar();
  BuildLeftPanel();
  BuildClientPanel();
  BuildStatusBar();
  auto* Central = new QWidget(this);
  auto* CL = new QVBoxLayout(Central);
  CL->setContentsMargins(0, 0, 0, 0);
  CL->setSpacing(0);
  auto* Split = new QSplitter(Qt::Horizontal, Central);
  Split->addWidget(spnLeft);
  Split->addWidget(spnClient);
  Split->setStretchFactor(1, 1);
  CL->addWidget(spnTop);
  CL->addWidget(Split, 1);
  setCentralWidget(Central);
  for (QTimer* T : {&Timer1, &Timer2}) {
    T->setInterval(500);
    T->setSingleShot(false);
  }
  RegisterComponents();
  ConnectHandlers();
  FormCreate();
}

TfMainLMR::~TfMainLMR() {
  // FormDestroy: the file object first, then the folder object.
  fPortableDevicesFile.reset();
  fPortableDevicesFolder.reset();
  if (fMainLMR == this) fMainLMR = nullptr;
}

std::string TfMainLMR::Msg(const char* Key) const { return GetLangMessage(Key, sLangFile, false); }

QString TfMainLMR::StatusPanelText(int Index) const { return fPanels.at((size_t)Index)->text(); }
void TfMainLMR::SetStatusPanelText(int Index, const QString& Text) { fPanels.at((size_t)Index)->setText(Text); }

// Commands whose behaviour comes with later releases: disabled, and their
// hint says so (after every translation, which rewrites hints).
void TfMainLMR::MarkLaterCommands() {
  std::string Later = Msg("MsgNotYetAvailable");
  if (Later.empty()) Later = "Not available in this release yet.";
  for (QAction* A : fLater) {
    A->setEnabled(false);
    A->setToolTip(QStr(Later));
    A->setStatusTip(QStr(Later));
  }
  sbtnJLL->setEnabled(false);
  sbtnJLL->setToolTip(QStr(Later));
  spcMain->setTabEnabled(spcMain->indexOf(stbsDevices), false);
  spcMain->setTabToolTip(spcMain->indexOf(stbsDevices), QStr(Later));
  for (QGroupBox* B : {sgbContMail, sgbContUpload, sgbContDelete}) B->setToolTip(QStr(Later));
}

void TfMainLMR::ConnectHandlers() {
  fLater = {actSave, actRotateRight, actRotateLeft, actFlipHoriz, actFlipVert, actCopy, actPaste,
            actInverseSelection, actCopySelected, actMoveSelected, actPrint, actJLLFlipHorz, actJLLFlipVert,
            actJLLRotateLeft, actJLLRotateRight, actAddToEMailContainer, actAddToUploadContainer,
            actAddToDeleteContainer, actResize, actGPS, actGeo, actSlideShow, actOpt, actAbout,
            actCheckForUpdates};
  connect(actMenu, &QAction::triggered, this, [this] {
    pmMain->popup(sbbtnMenu->mapToGlobal(QPoint(0, sbbtnMenu->height())));
  });
  connect(actOpen, &QAction::triggered, this, [this] {
    QString F = QFileDialog::getOpenFileName(this, QString(), QStr(sFolderPath));
    if (F.isEmpty()) return;
    sFilename = StdStr(F);
    Load2();
  });
  connect(actExifOrient, &QAction::triggered, this, [this] { actExifOrientExecute(); });
  connect(actImageInfo, &QAction::triggered, this, [this] { actImageInfoExecute(); });
  connect(actSelectAll, &QAction::triggered, this, [this] {
    iefmvMain->selectAll();
    SetStatusPanelText(3, QString::number(iefmvMain->MultiSelectedImagesCount()));
  });
  auto Nav = [this](QAction* A, std::function<int()> Target) {
    connect(A, &QAction::triggered, this, [this, Target] {
      iSelected = Target();
      iefmvMain->SetSelectedImage(iSelected);
      iPages = 1;
      sFilename = iefmvMain->ImageFileName(iSelected);
      PreviewDispatch();
    });
  };
  Nav(actFirst, [] { return 0; });
  Nav(actPrior, [this] { return iSelected > 0 ? iSelected - 1 : iSelected; });
  Nav(actNext, [this] { return iSelected < iMultiCount ? iSelected + 1 : iSelected; });
  Nav(actLast, [this] { return iMultiCount; });
  connect(actMPNext, &QAction::triggered, this, [this] { actMPNextExecute(); });
  connect(actMPPrior, &QAction::triggered, this, [this] { actMPPriorExecute(); });
  connect(actRefresh, &QAction::triggered, this, [this] { actRefreshExecute(); });
  connect(actUpdateNode, &QAction::triggered, this, [this] { IEFolderTree1->UpdateNode(); });
  connect(actImgEditor, &QAction::triggered, this, [this] {
    QStringList Params;
    for (int i : iefmvMain->MultiSelectedImages()) Params << QStr(iefmvMain->ImageFileName(i));
    if (!QProcess::startDetached(QStr(sImgEditor), Params))
      ShowErrorMessage(Msg("MsgErrorGeneral") + "\r\n" + sImgEditor);
  });
  auto Doc = [this](QAction* A, const char* Prefix, const char* Fallback) {
    connect(A, &QAction::triggered, this, [this, Prefix, Fallback] {
      std::string D = sPathDoc + Prefix + sLang + ".pdf";
      if (!QFileInfo::exists(QStr(D))) D = sPathDoc + Fallback;
      if (!OpenDocument(D)) ShowErrorMessage(Msg("MsgErrorGeneral"));
    });
  };
  Doc(actHelp, "MorvaLMR_QuickStart_", "MorvaLMR_QuickStart_EN.pdf");
  Doc(actHistory, "history_morva_lmr_", "history_morva_lmr_en.pdf");
  connect(actEBK, &QAction::triggered, this, [this] {
    if (!OpenDocument(sEBK)) ShowErrorMessage(Msg("MsgErrorGeneral"));
  });
  connect(actSupportMail, &QAction::triggered, this, [] {
    QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:%1?subject=%2").arg(QString::fromLatin1(kSupportMail),
                                                                             QStr(ApplicationTitle()))));
  });
  connect(actClose, &QAction::triggered, this, &QWidget::close);
  connect(actClose2, &QAction::triggered, this, &QWidget::close);
  connect(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  connect(&Timer2, &QTimer::timeout, this, [this] { Timer2Timer(); });
  connect(scbDisplay, qOverload<int>(&QComboBox::activated), this, [this] { scbDisplayChange(); });
  connect(scbSort, qOverload<int>(&QComboBox::activated), this, [this] { scbSortChange(); });
  connect(scbThumbs, qOverload<int>(&QComboBox::activated), this, [this] { scbThumbsChange(); });
  connect(sckbShadows, &QCheckBox::clicked, this, [this] { sckbShadowsClick(); });
  connect(sckbFastInfo, &QCheckBox::clicked, this, [this] { sckbFastInfoClick(); });
  connect(iefmvMain, &TDerorIrFolderMView::ImageSelect, this, [this](int I) { iefmvMainImageSelect(I); });
  connect(iefmvMain, &TDerorIrFolderMView::FolderChanged, this, [this] { iefmvMainFolderChanged(); });
  connect(iefmvMain, &TDerorIrFolderMView::AllDisplayed, this, [this] { iefmvMainAllDisplayed(); });
  connect(iefmvMain, &TDerorIrFolderMView::DrawProgress, sggImg, &QProgressBar::setValue);
  connect(iefmvMain, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& P) { pmGrid->popup(iefmvMain->viewport()->mapToGlobal(P)); });
  connect(IEFolderTree1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& P) { pmTree->popup(IEFolderTree1->viewport()->mapToGlobal(P)); });
  connect(IEFolderTree1, &QTreeView::expanded, this, [this](const QModelIndex& I) { IEFolderTree1->setCurrentIndex(I); });
  connect(sedtPDFPW, &QLineEdit::returnPressed, this, [this] { PreviewDispatch(); });
  ConnectImageWindow();
  iefmvMain->OnWrongImage = [this](TIEBitmap& Bitmap, int) {
    TDerorIrIO IO(&Bitmap);
    return IO.LoadFromFile(sPath + "error.png", true);
  };
}

void TfMainLMR::FormCreate() {
  sPath = IEProgramFolder();
  if (sPath.empty() || sPath.back() != '/') sPath += '/';
  sPathCache = sPath + "Cache/";
  sPathDoc = sPath + "Doc/";
  sPathLang = sPath + "Lang/";
  sPathLib = sPath + "LibAV/";
  sPathTemp = sPath + "Temp/";
  sPathTempDevices = sPath + "TempDevices/";
  sPathTB = sPath + "Thunderbird/";
  sParam1 = fArgs.size() > 1 ? StdStr(fArgs[1]) : std::string();
  slPDFPW = std::make_unique<TStringList>();
  setWindowState(Qt::WindowMaximized);
  ievPreview->Blank();
  sFilename.clear();
  for (auto* L : {&slLang, &slRTL, &slContDelete, &slContMail, &slContUpload, &slMakerNotes})
    *L = std::make_unique<TStringList>();
  slMakerNotes->Add("canon=1");
  slMakerNotes->Add("nikon=2");
  iefmvMain->AutoRefresh = false;
  bStart = true;
  spcMain->setCurrentIndex(0);
  bDevices = false;
  bSelectFirst = true;
  MarkLaterCommands();
  _LoadSettings();
  iefmvMain->SetEnableSoftShadow(sckbShadows->isChecked());
  auto& G = IEGetGlobalSettings();
  G.SetJPEGEngine(ieenDLL);
  G.SetPNGEngine(ieenDLL);
  G.SetJPEG2000Engine(ieenDLL);
  G.SetCameraRawEngine(ieenDLL);
  G.RegisterPlugIns(iepiIELib | iepiPDFium, true);
  if (!CheckIELibAvailable(true)) ShowInfoMessage(Msg("MsgIELIB"));
  IEFileDragDrop1->SetTarget(ievPreview);
  IEFileDragDrop1->OnFileDrop = [this](const std::vector<std::string>& Files) { IEFileDragDrop1FileDrop(Files); };
  IEFileDragDrop1->ActivateDropping(true);
  fPortableDevicesFolder = std::make_unique<TIEPortableDevices>();
  fPortableDevicesFile = std::make_unique<TIEPortableDevices>();
  fDeviceMonitor = std::make_unique<TDeviceChangeMonitor>([this] { WMDeviceChange(); });
}

void TfMainLMR::showEvent(QShowEvent* Event) {
  QMainWindow::showEvent(Event);
  FormActivate();
}

void TfMainLMR::changeEvent(QEvent* Event) {
  QMainWindow::changeEvent(Event);
  if (Event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
}

void TfMainLMR::ApplyPreviewLoadingParams() {
  ievPreview->AutoShrink = true;
  TIOParams& P = ievPreview->IOParams();
  P.OptimizeLoadingParams(0, 0, true);
  ievPreview->IO().WicFastLoading = false;
  P.JPEG_Scale = ioJPEG_HALF;
  P.RAW_HalfSize = true;
}

void TfMainLMR::FormActivate() {
  if (!bStart) return;
  slblInfo->clear();
  actImageInfoExecute();
  iPages = 1;
  iPageNo = 0;
  ApplyPreviewLoadingParams();
  actExifOrient->setEnabled(true);
  actExifOrient->setChecked(bExif);
  ievPreview->IOParams().SetEnableAdjustOrientation(actExifOrient->isChecked());
  scbDisplay->setCurrentIndex(iDisplay >= 0 && iDisplay < scbDisplay->count() ? iDisplay : -1);
  scbDisplayChange();
  bStart = false;
  if (!sParam1.empty())
    Timer2.start();
  else if (bShowLastFolder && !sFolderPath.empty())
    Timer1.start();
}

void TfMainLMR::Timer1Timer() {
  Timer1.stop();
  IEFolderTree1->SetFolder(sFolderPath);
}

void TfMainLMR::Timer2Timer() {
  Timer2.stop();
  if (!QFileInfo(QStr(sParam1)).isFile()) {
    sParam1.clear();
    return;
  }
  int t = DetectFileFormat(sParam1, 2);
  int Mode;
  if (t >= 1 && t <= 99)
    Mode = 0;
  else if (QString::compare(QFileInfo(QStr(sParam1)).suffix(), QStringLiteral("pdf"), Qt::CaseInsensitive) == 0)
    Mode = 2;
  else if (IsVideoFile(sParam1))
    Mode = 1;
  else {
    ShowFunctionError("", Msg("MsgErrorNotSupportedFileType"));
    sParam1.clear();
    return;
  }
  scbDisplay->setCurrentIndex(Mode);
  scbDisplayChange();
  // The image window opens sParam1 itself and clears it.
  OpenImageWindow(true);
}

void TfMainLMR::WMDeviceChange() {
  if (!ckbAutoRefresh->isChecked() || !fPortableDevicesFolder || !fPortableDevicesFolder->Available()) return;
  _RefreshDevices();
}

void TfMainLMR::_RefreshDevices() {
  THourglass Wait;
  slbObjectsFolder->clear();
  slbObjectsFile->clear();
  fPortableDevicesFolder->HideEmptyDevices = true;
  if (!fPortableDevicesFolder->RefreshDevices())
    throw Exception(Msg("MsgUnableGetDevices") + fPortableDevicesFolder->LastError());
  fPortableDevicesFile->HideEmptyDevices = true;
  if (!fPortableDevicesFile->RefreshDevices())
    throw Exception("Unable to get devices: " + fPortableDevicesFile->LastError());
  slbDevices->clear();
}

void TfMainLMR::closeEvent(QCloseEvent* Event) {
  FormClose();
  Event->accept();
}

void TfMainLMR::FormClose() {
  if (fClosed) return;
  fClosed = true;
  if (bVideoLibUsed) ShellDeleteFiles(sPathTempDevices + "*.*");
  try {
    _SaveSettings();
  } catch (const Exception& E) {
    // The settings stay on disk as they were; the program still closes.
    ShowErrorMessage(E.Message);
  }
  fDeviceMonitor.reset();
  for (auto* L : {&slPDFPW, &slContDelete, &slContMail, &slContUpload, &slLang, &slRTL, &slMakerNotes})
    (*L)->Clear();
}

// ---- display modes, preview and thumbnail options ----

void TfMainLMR::scbDisplayChange() {
  slPDFPW->Clear();
  iefmvMain->LockUpdate();
  iefmvMain->DeselectNone();
  iefmvMain->ClearImages();
  ievPreview->Blank();
  slblInfo->clear();
  iSelected = 0;
  iDisplay = scbDisplay->currentIndex();
  for (QAction* A : {actFlipHoriz, actFlipVert, actRotateRight, actRotateLeft, actJLLFlipHorz, actJLLFlipVert,
                     actJLLRotateLeft, actJLLRotateRight})
    A->setEnabled(false);  // later release; kept off in every mode
  switch (iDisplay) {
    case 0:
      iefmvMain->SetFileTypes(iefAllImages);
      iefmvMain->SetExclusionMask("pdf");
      spnPDFPW->hide();
      break;
    case 1:
      spnPDFPW->hide();
      _LoadDecoderLib();
      iefmvMain->SetFileTypes(iefCustom);
      iefmvMain->SetFileTypesMask(kVideoMask);
      iefmvMain->SetExclusionMask("");
      break;
    case 2:
      iefmvMain->SetFileTypes(iefCustom);
      iefmvMain->SetFileTypesMask("pdf");
      iefmvMain->SetExclusionMask("");
      spnPDFPW->show();
      break;
    default: break;
  }
  iefmvMain->UnlockUpdate();
}

// The video libraries come with a later release; choosing the videos mode
// marks TempDevices/ for emptying at exit, where device video copies go.
void TfMainLMR::_LoadDecoderLib() { bVideoLibUsed = true; }

void TfMainLMR::PreviewDispatch() {
  switch (scbDisplay->currentIndex()) {
    case 0: _LoadImage(false); break;
    case 1: _LoadVideo(); break;
    case 2: _LoadImage(true); break;
    default: break;
  }
}

void TfMainLMR::_LoadImage(bool Pdf) {
  int idx = -1;
  if (Pdf) {
    idx = slPDFPW->IndexOfName(sFilename);
    if (!sedtPDFPW->text().isEmpty()) {
      std::string Line = sFilename + "=" + StdStr(sedtPDFPW->text());
      if (idx == -1)
        idx = slPDFPW->Add(Line);
      else
        slPDFPW->SetStrings(idx, Line);
      sedtPDFPW->clear();
    }
  }
  if (sFilename.empty()) return;
  slblPages->hide();
  TIOParams& P = ievPreview->IOParams();
  auto PageText = [this](int Page, int Count) {
    return QStr(Msg("MsgImgPage1") + " " + std::to_string(Page) + " " + Msg("MsgImgPage2") + " " +
                std::to_string(Count));
  };
  if (iPages > 1) {
    P.SetImageIndex(iPageNo);
    ievPreview->IO().LoadFromFile(sFilename, true);
    slblPages->setText(PageText(iPageNo + 1, P.ImageCount()));
    slblPages->adjustSize();
    slblPages->show();
    return;
  }
  ievPreview->Blank();
  P.SetImageIndex(0);
  if (Pdf)
    ievPreview->IO().LoadFromFilePDF(sFilename, -1, -1, idx >= 0 ? slPDFPW->ValueFromIndex(idx) : std::string());
  else
    ievPreview->IO().LoadFromFileAuto(sFilename);
  iPages = P.ImageCount();
  if (iPages > 1) {
    iPageNo = 0;
    slblPages->setText(PageText(1, iPages));
    slblPages->adjustSize();
    slblPages->show();
  }
  if (actImageInfo->isChecked()) _ShowImageInfo();
  SetStatusPanelText(2, QStringLiteral("%1 / %2").arg(iSelected + 1).arg(iMultiCount + 1));
}

// Video frames come with a later release: the preview stays empty and the
// information box names the file.
void TfMainLMR::_LoadVideo() {
  if (sFilename.empty()) return;
  ievPreview->Blank();
  if (actImageInfo->isChecked()) _ShowImageInfo();
  SetStatusPanelText(2, QStringLiteral("%1 / %2").arg(iSelected + 1).arg(iMultiCount + 1));
}

void TfMainLMR::_ShowImageInfo() {
  if (sFilename.empty() || (ievPreview->IsEmpty2() && scbDisplay->currentIndex() != 1)) {
    slblInfo->clear();
    return;
  }
  QStringList Lines{QStr(NameOf(sFilename)), QStr(FolderOf(sFilename))};
  TIOParams& P = ievPreview->IOParams();
  QDateTime Stamp = QFileInfo(QStr(sFilename)).lastModified();
  switch (scbDisplay->currentIndex()) {
    case 0:
      Lines << QStringLiteral("%1 x %2").arg(P.OriginalWidth).arg(P.OriginalHeight);
      Lines << (iMode == 5 ? Stamp.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"))
                           : QLocale().toString(Stamp, QLocale::ShortFormat));
      break;
    case 1: Lines << QStr(sResolution) << QStr(sDuration) << QStr(sFPS); break;
    case 2: Lines << QLocale().toString(Stamp, QLocale::ShortFormat); break;
    default: Lines.clear();
  }
  slblInfo->setText(Lines.join(QLatin1Char('\n')));
}

void TfMainLMR::actImageInfoExecute() {
  actImageInfo->setChecked(!actImageInfo->isChecked());
  if (!bStart && actImageInfo->isChecked()) _ShowImageInfo();
  sgbImgInfo->setVisible(actImageInfo->isChecked());
}

void TfMainLMR::actExifOrientExecute() {
  // The action toggled its check mark itself when it was triggered.
  bExif = actExifOrient->isChecked();
  ievPreview->IOParams().SetEnableAdjustOrientation(bExif);
  _LoadImage(false);
}

void TfMainLMR::actMPNextExecute() {
  if (iPageNo < iPages - 1) {
    ++iPageNo;
    _LoadImage(false);
  }
}

void TfMainLMR::actMPPriorExecute() {
  if (iPageNo > 0) {
    --iPageNo;
    _LoadImage(false);
  }
}

void TfMainLMR::scbSortChange() {
  iefmvMain->LockUpdate();
  int I = scbSort->currentIndex();
  if (I >= 0 && I <= iesbEditDate) iefmvMain->SetSortOrder(TIESortBy(I));
  iefmvMain->UnlockUpdate();
  if (!bStart) iefmvMain->setFocus();
}

void TfMainLMR::scbThumbsChange() {
  iefmvMain->LockUpdate();
  switch (scbThumbs->currentIndex()) {
    case 0: iefmvMain->SetStyle(iemsFlat, iedtNone, iedtNone, iedtFilename); break;
    case 1: iefmvMain->SetStyle(iemsFlatAndWide, iedtFilenameNoExt, iedtFileEditDateTime, iedtImageDimAndSize); break;
    case 2: iefmvMain->SetStyle(iemsColumns, iedtFilenameNoExt, iedtFileEditDateTime, iedtImageDimAndSize); break;
    default: break;
  }
  iefmvMain->UnlockUpdate();
  if (!bStart) iefmvMain->setFocus();
}

void TfMainLMR::sckbShadowsClick() { iefmvMain->SetEnableSoftShadow(sckbShadows->isChecked()); }

void TfMainLMR::sckbFastInfoClick() { iefmvMain->SetShowThumbnailHint(sckbFastInfo->isChecked()); }

void TfMainLMR::StatusbarLink() {
  std::string Link = std::string(kSite) + "/en/";
  if (sLang == "DE")
    Link = kSite;
  else if (sLang == "ES" || sLang == "NL" || sLang == "FR")
    Link = std::string(kSite) + "/" + StdStr(QStr(sLang).toLower()) + "/";
  SetStatusPanelText(1, QStr(Link));
}

void TfMainLMR::sSkinManager1AfterChange() {
  const TsSkinManager& S = *sSkinManager1;
  QPalette Base = QApplication::palette();
  QColor Main = S.Palette("pcMainColor", Base.color(QPalette::Window));
  ievPreview->SetBackground((int32_t)(Main.red() | Main.green() << 8 | Main.blue() << 16));
  iefmvMain->SetThumbnailColors(S.Palette("pcEditBG", Base.color(QPalette::Base)),
                                S.Palette("pcSelectionBG_Focused", QColor(0xFF, 0xFB, 0xF0)),
                                S.Palette("pcEditText", Base.color(QPalette::Text)));
}

// ---- folder, selection, refresh ----

void TfMainLMR::iefmvMainImageSelect(int Index) {
  iPages = 1;
  iSelected = Index;
  iefmvMain->SetSelectedImage(Index);
  sFilename = iefmvMain->ImageFileName(Index);
  if (scbDisplay->currentIndex() == 2 && !sedtPDFPW->text().isEmpty()) {
    slPDFPW->SetValues(sFilename, StdStr(sedtPDFPW->text()));
    sedtPDFPW->clear();
  }
  SetStatusPanelText(3, QString::number(iefmvMain->MultiSelectedImagesCount()));
  PreviewDispatch();
}

void TfMainLMR::iefmvMainFolderChanged() {
  SetStatusPanelText(4, QStr(iefmvMain->Folder()));
  iPages = 1;
  std::string Tree = IEFolderTree1->Folder();
  if (Tree.empty()) {
    iefmvMain->ClearImages();
    return;
  }
  std::string TreeNoSlash = Tree.size() > 1 ? Tree.substr(0, Tree.size() - 1) : Tree;
  if (iefmvMain->Folder() != TreeNoSlash || sFolderPath != Tree) {
    sFolderPath = Tree;
    slPDFPW->Clear();
    iefmvMain->DeselectNone();
    ievPreview->Blank();
    slblInfo->clear();
    iSelected = 0;
    SetStatusPanelText(4, QStr(sFolderPath));
  }
  if (iefmvMain->ImageCount() == 0) {
    iSelected = -1;
    iMultiCount = 0;
    SetStatusPanelText(2, QStringLiteral("0 / 0"));
    return;
  }
  iSelected = 0;
  sggImg->setValue(0);
  sggImg->show();
  iMultiCount = iefmvMain->ImageCount() - 1;
  SetStatusPanelText(2, QStringLiteral("1 / %1").arg(iefmvMain->ImageCount()));
}

void TfMainLMR::iefmvMainAllDisplayed() {
  sggImg->setValue(100);
  sggImg->hide();
  // Unreadable files may have left the list while it loaded.
  if (iefmvMain->ImageCount() > 0 && iMultiCount != iefmvMain->ImageCount() - 1) {
    iMultiCount = iefmvMain->ImageCount() - 1;
    SetStatusPanelText(2, QStringLiteral("%1 / %2").arg(iSelected + 1).arg(iefmvMain->ImageCount()));
  }
  if (iSelected >= 0 && iSelected < iefmvMain->ImageCount()) iefmvMainImageSelect(iSelected);
}

void TfMainLMR::actRefreshExecute() {
  iefmvMain->RefreshFileList();
  iMultiCount = iefmvMain->ImageCount() - 1;
  if (iefmvMain->ImageCount() == 0) {
    iMultiCount = 0;
    SetStatusPanelText(2, QStringLiteral("0 / 0"));
  } else {
    SetStatusPanelText(2, QStringLiteral("1 / %1").arg(iefmvMain->ImageCount()));
  }
}

void TfMainLMR::Load2() {
  if (sFilename.empty()) return;
  std::string Folder = FolderOf(sFilename);
  IEFolderTree1->SetFolder(Folder);
  if (iefmvMain->Folder() + "/" != Folder) iefmvMain->SetFolder(Folder);
  SetStatusPanelText(4, QStr(Folder));
  iMultiCount = std::max(0, iefmvMain->ImageCount() - 1);
  if (iefmvMain->ImageCount() > 0) {
    iSelected = iefmvMain->ImageIndexOf(sFilename);
    iefmvMain->SetSelectedImage(iSelected);
  }
  PreviewDispatch();
}

void TfMainLMR::IEFileDragDrop1FileDrop(const std::vector<std::string>& Files) {
  if (Files.empty()) return;
  sFilename = Files.front();
  Load2();
}
