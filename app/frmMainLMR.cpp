/*
 * Builds the main window and takes it from construction to closing. The constructor makes,
 * registers and connects the components and only then runs FormCreate, which derives the program
 * folders, loads the settings and prepares the image library. Showing or activating the window
 * calls FormActivate, where bStart lets the start sequence through once; it may start one of two
 * timers, so that the last folder or the command-line file opens from the event loop and not
 * inside the show event. A close is either put off while a batch runs or handed to FormClose,
 * which does its work once.
 */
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

#include <filesystem>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "devicemonitor.h"
#include "fGPS.h"
#include "iefiledragdrop.h"
#include "iefoldertree.h"
#include "fAVIEncoder.h"
#include "front/video/ievideoio.h"
#include "front/deroririo.h"
#include "record/ieiolib.h"
#include "front/ieregistry.h"
#include "record/iefiletypes.h"
#include "record/iesettings.h"
#include "record/ieuserlocale.h"
#include "record/ioparams.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "platform/devices/portabledevices.h"
#include "sharedroutines.h"
#include "skins.h"
#include "taskbarprogress.h"
#include "uicontrols.h"
#include "uiforms.h"
#include "uiguard.h"

// Set before the components are built, so during construction it may point to a window whose
// component pointers are not yet filled.
TfMainLMR* fMainLMR = nullptr;

TfMainLMR::TfMainLMR(const QStringList& Args, QWidget* Parent) : QMainWindow(Parent), fArgs(Args) {
  setObjectName(QStringLiteral("fMainLMR"));
  setWindowTitle(QStringLiteral("_MORVA Lumora"));
  QFont F(QStringLiteral("Verdana"));
  F.setPixelSize(11);
  setFont(F);
  resize(1100, 720);
  fMainLMR = this;
  // What a handler lets through is shown as the failing function's error,
  // unless its window shows it itself.
  SetGuardReporter(nullptr,
                   [](const std::string& Where, const std::string& Reason) { ShowFunctionError(Where, Reason); });
  sSkinManager1 = new TsSkinManager(IEProgramFolder(), this);
  sSkinManager1->setObjectName(QStringLiteral("sSkinManager1"));
  sSkinManager1->OnAfterChange = [this] { sSkinManager1AfterChange(); };
  sSkinManager1->OnGetMenuExtraLineData = [this](QMenu* Menu, std::string& Caption, bool& Use) {
    sSkinManager1GetMenuExtraLineData(Menu, Caption, Use);
  };
  IEFileDragDrop1 = new TIEFileDragDrop(this);
  IEFileDragDrop1->setObjectName(QStringLiteral("IEFileDragDrop1"));
  // The builders fill the component pointers that the layout, RegisterComponents and
  // ConnectHandlers use below, so they must run first.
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
  // Both timers repeat; each handler stops its own timer first, which makes them a single delayed
  // call.
  for (QTimer* T : {&Timer1, &Timer2}) {
    T->setInterval(500);
    T->setSingleShot(false);
  }
  RegisterComponents();
  OpenGPSDialog = [this] { TfGPS::Open(*this); };
  ConnectHandlers();
  // Last, because it works on the preview, the thumbnail view and the check boxes, with their
  // handlers already connected.
  FormCreate();
}

TfMainLMR::~TfMainLMR() {
  // FormDestroy: the file object first, then the folder object.
  fPortableDevicesFile.reset();
  fPortableDevicesFolder.reset();
  if (fMainLMR == this) fMainLMR = nullptr;
}

std::string TfMainLMR::Msg(const char* Key) const { return GetLangMessage(Key, sLangFile, false); }

// at() raises for an index without a panel; a negative one becomes a huge size_t and raises too.
QString TfMainLMR::StatusPanelText(int Index) const { return fPanels.at((size_t)Index)->text(); }
void TfMainLMR::SetStatusPanelText(int Index, const QString& Text) { fPanels.at((size_t)Index)->setText(Text); }

void TfMainLMR::ConnectHandlers() {
  // The commands, the containers and the dialogs.
  ConnectCommandHandlers();
  // Printing of the thumbnails (frmMainLMRPrint.cpp).
  GuardedConnect(actPrint, &QAction::triggered, this, "TfMainLMR.actPrintExecute", [this] { actPrintExecute(); });
  GuardedConnect(&Timer1, &QTimer::timeout, this, "TfMainLMR.Timer1Timer", [this] { Timer1Timer(); });
  GuardedConnect(&Timer2, &QTimer::timeout, this, "TfMainLMR.Timer2Timer", [this] { Timer2Timer(); });
  // A scroll area reports this position in viewport coordinates, so the viewport has to map it to
  // the screen.
  connect(iefmvMain, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& P) { pmGrid->popup(iefmvMain->viewport()->mapToGlobal(P)); });
  connect(IEFolderTree1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& P) { pmTree->popup(IEFolderTree1->viewport()->mapToGlobal(P)); });
  ConnectDisplayHandlers();
  ConnectNavHandlers();
  ConnectImageWindow();
  ConnectDeviceHandlers();
}

void TfMainLMR::FormCreate() {
  sPath = IEProgramFolder();
  // The folders below are made by plain appending, so the slash must be there: "/opt/app" becomes
  // "/opt/app/" and the cache "/opt/app/Cache/".
  if (sPath.empty() || sPath.back() != '/') sPath += '/';
  sPathCache = sPath + "Cache/";
  sPathDoc = sPath + "Doc/";
  sPathLang = sPath + "Lang/";
  sPathLib = sPath + "LibAV/";
  IEInstallVideoHooks(sPathLib);
  IEChooseAVIEncoder = &ChooseAVIEncoder;
  // Hands over the address of sLangFile, not its present text; the settings are loaded only
  // further down.
  SetAVIEncoderLanguage(&sLangFile);
  sPathTemp = sPath + "Temp/";
  sPathTempDevices = sPath + "TempDevices/";
  sPathTB = sPath + "Thunderbird/";
  // Element 0 is the program's name. Without an argument sParam1 stays empty, which FormActivate
  // takes as no file to open.
  sParam1 = fArgs.size() > 1 ? StdStr(fArgs[1]) : std::string();
  slPDFPW = std::make_unique<TStringList>();
  Taskbar1 = std::make_unique<TTaskbar>(QStringLiteral("morvalmr.desktop"));
  Taskbar1->ProgressMaxValue = 100;
  // The image library's words (pixels, colours) follow the user's locale.
  IESetMsgLanguage(TIEMsgLanguage::FollowSystem);
  setWindowState(Qt::WindowMaximized);
  ievPreview->Blank();
  sFilename.clear();
  // FormClose clears these lists without a null test, so they must exist from here on.
  for (auto* L : {&slLang, &slRTL, &slContDelete, &slContMail, &slContUpload, &slMakerNotes})
    *L = std::make_unique<TStringList>();
  slMakerNotes->Add("canon=1");
  slMakerNotes->Add("nikon=2");
  iefmvMain->AutoRefresh = false;
  bStart = true;
  spcMain->setCurrentIndex(0);
  bDevices = false;
  bSelectFirst = true;
  _LoadSettings();
  // Read after _LoadSettings, so that the view starts with the state the box has by then.
  iefmvMain->SetEnableSoftShadow(sckbShadows->isChecked());
  auto& G = IEGetGlobalSettings();
  G.SetJPEGEngine(ieenDLL);
  G.SetPNGEngine(ieenDLL);
  G.SetJPEG2000Engine(ieenDLL);
  G.SetCameraRawEngine(ieenDLL);
  G.RegisterPlugIns(iepiIELib | iepiPDFium, true);
  // The box names the file, where it was looked for and why it was not
  // taken after the program's text.
  if (!CheckIELibAvailable(true)) ShowInfoMessage(Msg("MsgIELIB") + "\r\n" + IELibLoadProblem());
  IEFileDragDrop1->SetTarget(ievPreview);
  IEFileDragDrop1->OnFileDrop = [this](const std::vector<std::string>& Files) { IEFileDragDrop1FileDrop(Files); };
  IEFileDragDrop1->ActivateDropping(true);
  // Both device objects exist before the monitor is made, whose callback can lead to
  // WMDeviceChange.
  fPortableDevicesFolder = std::make_unique<TIEPortableDevices>();
  fPortableDevicesFile = std::make_unique<TIEPortableDevices>();
  UpdateControlStatus();
  fDeviceMonitor = std::make_unique<TDeviceChangeMonitor>(
      [this] { Guarded(this, "TfMainLMR.WMDeviceChange", [this] { WMDeviceChange(); }); }, 500, nullptr,
      IEPortableDeviceSetKey);
}

void TfMainLMR::showEvent(QShowEvent* Event) {
  QMainWindow::showEvent(Event);
  Guarded(this, "TfMainLMR.FormActivate", [this] { FormActivate(); });
}

void TfMainLMR::changeEvent(QEvent* Event) {
  QMainWindow::changeEvent(Event);
  // This event also comes when the window loses activation, hence the second test.
  if (Event->type() == QEvent::ActivationChange && isActiveWindow())
    Guarded(this, "TfMainLMR.FormActivate", [this] { FormActivate(); });
}

void TfMainLMR::ApplyPreviewLoadingParams() {
  ievPreview->AutoShrink = true;
  TIOParams& P = ievPreview->IOParams();
  P.OptimizeLoadingParams(0, 0, true);
  ievPreview->IO().WicFastLoading = false;
  // Set after OptimizeLoadingParams so that these values stand whatever that call chose.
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
  // A stored mode outside the box's entries selects nothing: with three entries, 3 or -1 gives -1.
  scbDisplay->setCurrentIndex(iDisplay >= 0 && iDisplay < scbDisplay->count() ? iDisplay : -1);
  // Called directly because the box signals no change when it already stood at this index.
  scbDisplayChange();
  // Cleared only after the steps above; if one of them raises, the next activation runs the
  // sequence again.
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
  // Stopped before anything else, since the message box or the modal image window below would let
  // a repeating timer fire again.
  Timer2.stop();
  if (!QFileInfo(QStr(sParam1)).isFile()) {
    sParam1.clear();
    return;
  }
  int t = DetectFileFormat(sParam1, 2);
  // The entry of scbDisplay to choose: a PDF gives 2, a format from 1 to 99 gives 0, a video gives
  // 1. A t of 0 or 120 therefore reaches the video test, and a file failing that too is refused.
  int Mode;
  // A PDF (as a file manager hands it over) opens as a document, as the
  // main window opens one: its pages, its size in points and its form
  // fields, saved as a PDF. The library also reads it as a picture, so its
  // type is asked first.
  if (t == ftPDF ||
      QString::compare(QFileInfo(QStr(sParam1)).suffix(), QStringLiteral("pdf"), Qt::CaseInsensitive) == 0)
    Mode = 2;
  else if (t >= 1 && t <= 99)
    Mode = 0;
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

void TfMainLMR::closeEvent(QCloseEvent* Event) {
  // A running batch ends after its current file; the window closes then,
  // once the files that failed were told.
  if (bBatchRunning) {
    // Ignoring the event keeps the window alive for the batch still working on it; the two flags
    // ask it to stop and to close the window afterwards.
    bCloseAfterBatch = true;
    bBatchStop = true;
    Event->ignore();
    return;
  }
  // A failure in FormClose is reported by the guard, and the close is still accepted.
  Guarded(this, "TfMainLMR.FormClose", [this] { FormClose(); });
  Event->accept();
}

void TfMainLMR::FormClose() {
  if (fClosed) return;
  // Set before the work, so a second close event repeats nothing even if this run fails midway.
  fClosed = true;
  if (bVideoLibUsed) ShellDeleteFiles(sPathTempDevices + "*.*");
  // The device copies of this run go whatever was loaded.
  for (const std::string& Dir : fDeviceCopyDirs) {
    // With an error code remove_all does not raise on a file system error: a folder that cannot be
    // removed stays, and the others and the settings still get their turn.
    std::error_code E;
    std::filesystem::remove_all(Dir, E);
  }
  fDeviceCopyDirs.clear();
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
