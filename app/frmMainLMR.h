// TfMainLMR: the main window. It holds the program's shared state (program
// folders, settings, the containers, the current item) in public fields that
// the other windows read and write, and the components of its design: top
// bar, folder tree and devices tab, preview with its information box,
// thumbnail view, PDF password panel, status bar, actions and menus.
//
// Construction runs the create handler (FormCreate); the first showing runs
// the start sequence once (FormActivate); closing runs FormClose, which
// writes the settings.
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <QTimer>

#include <QIcon>
#include <QImage>

#include <atomic>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stringlist.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QProgressBar;
class QSplitter;
class QStatusBar;
class QTabWidget;
class QToolButton;
class TPanel;
class TDerorIrView;
class TDerorIrFolderMView;
class TIEFolderTree;
class TIEFileDragDrop;
class TIEPortableDevices;
struct TIEWPDObject;
class TsSkinManager;
class TDeviceChangeMonitor;
class TTaskbar;
class TIEBitmap;
class QModelIndex;
class QMimeData;

// The number a new line of a container list gets (see ContainerAdd).
std::string ContainerFreeNumber(const TStringList& List);

class TfMainLMR : public QMainWindow {
  Q_OBJECT
public:
  // Args: the command line (program name first), as QCoreApplication gives it.
  explicit TfMainLMR(const QStringList& Args, QWidget* Parent = nullptr);
  ~TfMainLMR() override;

  // ---- program folders (each ends in "/") ----
  std::string sPath, sPathCache, sPathDoc, sPathLang, sPathLib, sPathTemp, sPathTempDevices, sPathTB;

  // ---- state ----
  std::string sParam1, sFilename, sFolderPath, sImgEditor, sAudioDevice, sEBK, sLang, sLangFile, sMapBrowser,
      sLastUsedFolderMulti;
  std::string sDuration, sFPS, sResolution;
  int iJPGQual = 95, iDisplay = 0, iMode = 1, iSelected = 0, iMultiCount = 0, iMultiCount2 = 0, iPages = 1,
      iPageNo = 0;
  // The current video: duration in microseconds (0 unknown), frame rate and
  // frame size.
  int64_t iSec = 0;
  double nFPS = 0;
  int iFrameWidth = 0, iFrameHeight = 0;
  bool bShowButtons = false, bShowLastFolder = true, bRemoveCorrupted = true, bMaxSize = true, bOLM = false,
       bTB = false, bExif = true, bAutoVideoStart = false, bShowToolbar = false, bShowVideobar = false,
       bMakerNotes = false, bUseLastFolderAsDefault = false, bRTL = false;
  bool bContDelete = false, bContMail = false, bContUpload = false;
  bool bStart = true, bDevices = false, bSelectFirst = true;
  std::unique_ptr<TStringList> slPDFPW, slLang, slRTL, slContDelete, slContMail, slContUpload, slMakerNotes;
  std::unique_ptr<TIEPortableDevices> fPortableDevicesFolder, fPortableDevicesFile;

  // ---- components ----
  TPanel *spnTop, *spnLeft, *spnClient, *spnPDFPW, *spnObjectsTop;
  QToolButton *sbbtnMenu, *sbbtnOpenImage, *sbtnJLL, *sbbtnRefresh, *sbbtnRefreshDevices, *sbbtnOpenRoot,
      *sbbtnOpenParent;
  QGroupBox *sgbContMail, *sgbContUpload, *sgbContDelete, *sgbDisplay, *sgbImgInfo, *sgbDevices, *sgbObjects;
  QCheckBox *sckbFastInfo, *sckbShadows, *ckbAutoRefresh;
  QComboBox *scbSort, *scbThumbs, *scbDisplay;
  QLabel *slblFiletypes, *slblPages, *slblInfo, *slblDevices, *slblCurrentFolder, *slblPDFPW, *slblEmptyPDFPW;
  QLineEdit *sedtCurrentFolder, *sedtPDFPW;
  QTabWidget* spcMain;
  QWidget *stbsFolder, *stbsDevices;
  QListWidget *slbDevices, *slbObjectsFolder, *slbObjectsFile;
  QSplitter* sSplitter1;
  TIEFolderTree* IEFolderTree1;
  TDerorIrView* ievPreview;
  TDerorIrFolderMView* iefmvMain;
  QProgressBar* sggImg;
  QStatusBar* sStatusBar1;
  QMenu *pmMain, *pmGrid, *pmJLL, *pmTree;
  TIEFileDragDrop* IEFileDragDrop1;
  TsSkinManager* sSkinManager1;
  QTimer Timer1, Timer2;
  std::unique_ptr<TTaskbar> Taskbar1;
  QAction *actMenu, *actOpen, *actSave, *actRotateRight, *actRotateLeft, *actFlipHoriz, *actFlipVert, *actExifOrient,
      *actImageInfo, *actCopy, *actPaste, *actSelectAll, *actInverseSelection, *actFirst, *actPrior, *actNext,
      *actLast, *actMPPrior, *actMPNext, *actRefresh, *actUpdateNode, *actCopySelected, *actMoveSelected, *actPrint,
      *actJLLFlipHorz, *actJLLFlipVert, *actJLLRotateLeft, *actJLLRotateRight, *actAddToEMailContainer,
      *actAddToUploadContainer, *actAddToDeleteContainer, *actResize, *actGPS, *actGeo, *actSlideShow,
      *actImgEditor, *actOpt, *actHelp, *actHistory, *actEBK, *actAbout, *actCheckForUpdates, *actSupportMail,
      *actFilter, *actClose, *actClose2;

  // The text of status-bar panel Index (0..5).
  QString StatusPanelText(int Index) const;
  void SetStatusPanelText(int Index, const QString& Text);

  // ---- handlers ----
  void FormCreate();
  void FormActivate();
  void FormClose();
  void Timer1Timer();
  void Timer2Timer();
  // A debounced device-node change (the udev monitor).
  void WMDeviceChange();
  void _LoadSettings();
  void _SaveSettings();
  void scbDisplayChange();
  void scbSortChange();
  void scbThumbsChange();
  void sckbShadowsClick();
  void sckbFastInfoClick();
  void actImageInfoExecute();
  void actExifOrientExecute();
  void actMPNextExecute();
  void actMPPriorExecute();
  void actRefreshExecute();
  // The preview without a picture: its information and page texts go too.
  void BlankPreview();
  // Print preview of the thumbnail view's images (frmMainLMRPrint.cpp).
  void actPrintExecute();
  void _LoadDecoderLib();
  void _LoadImage(bool Pdf);
  void _LoadVideo();
  void _ShowImageInfo();
  void PreviewDispatch();
  // After a preview load: for a failure (Reason not empty) the preview shows
  // the failure picture and status panel 0 the file's name and Reason; a
  // success clears the panel.
  void ShowPreviewFailure(const std::string& Reason);
  void StatusbarLink();
  void _RefreshDevices();
  // ---- devices tab (frmMainLMRDevices.cpp) ----
  // The ID a line of one of the tab's lists holds; "" for no line.
  static std::string ListLineID(const QListWidget* List, int Row);
  static void AddListLineID(QListWidget* List, const std::string& ID);
  // The device chosen in the tab, "" when none; the chosen subfolder and
  // file lines of the current device folder, "" when none (or no device).
  std::string SelectedDeviceID() const;
  std::string SelectedObjectIDFolder() const;
  std::string SelectedObjectIDFile() const;
  // Rebuilds the thumbnails from the device file list: one item per line
  // whose object is not a folder, its image ID the line's index; selects
  // the first. Sets iSelected (-1 for none), the counts and the position
  // panel as a new listing does. Their pictures are fetched off the GUI
  // thread from copies of the objects taken here.
  void UpdateThumbnailPreview();
  // Moves both device objects to FolderID ("" the root) of the chosen device
  // and fills the lists and thumbnails; nothing without a chosen device.
  // Raises when the folder object cannot move there.
  void _NavigateDeviceFolder(const std::string& FolderID);
  // Fills the subfolder and file lists ("" the folder object's active
  // folder; files by the display mode's mask) and the thumbnails.
  void _FillDeviceObjects(const std::string& FolderID);
  // The navigation buttons and the current folder's name.
  void UpdateControlStatus();
  // The chosen file line into the preview; blank without one.
  void _ShowDeviceFile();
  void slbDevicesClick();
  void slbObjectsFolderClick();
  void slbObjectsFolderDblClick();
  void sbbtnOpenRootClick();
  void sbbtnOpenParentClick();
  void sbbtnRefreshDevicesClick();
  // Before and after the page control changed its page.
  void spcMainChanging(int OldIndex);
  void spcMainChange();
  // The text and glyph (index into imlGlyphs, -1 for none) line Row of one
  // of the tab's lists is drawn with; "ERROR!!!" for an ID no longer known.
  std::pair<QString, int> DeviceLineCaption(const QListWidget* List, int Row) const;
  // The device object of thumbnail Index, through its image ID (the line of
  // the file list); an empty record (ID "") when there is none.
  TIEWPDObject DeviceObjectOfItem(int Index) const;
  // The local copy of a device video under TempDevices/ (a folder per device
  // and object), made once and reused while it is complete; "" when it
  // cannot be made (Reason, when given, then says why).
  std::string DeviceVideoCopy(const TIEWPDObject& Object, std::string* Reason = nullptr);
  // A device change as the system reports it (the tests raise it here).
  void NoteDeviceChange();
  // Glyphs of the device lists: 0 a disk volume, 1 another device, 2 a
  // folder, 3 a file.
  std::vector<QIcon> imlGlyphs;
  void Load2();
  void iefmvMainImageSelect(int Index);
  void iefmvMainFolderChanged();
  void iefmvMainAllDisplayed();
  void iefmvMainDrawProgress(int Percent);
  // A picture for an unreadable thumbnail (error.png of the program folder).
  bool iefmvMainWrongImage(TIEBitmap& OutBitmap, int Index);
  // Drags of the selected thumbnails, or of the preview's file, to other
  // programs (the left button is down).
  void iefmvMainMouseMove();
  void ievPreviewMouseMove(Qt::MouseButtons Buttons);
  void iefmvMainEndDrag();
  void IEFolderTree1Expanded(const QModelIndex& Node);
  void IEFileDragDrop1FileDrop(const std::vector<std::string>& Files);
  void actOpenExecute();
  void actFirstExecute();
  void actPriorExecute();
  void actNextExecute();
  void actLastExecute();
  void actSelectAllExecute();
  void actInverseSelectionExecute();
  void actUpdateNodeExecute();
  void actRotateRightExecute();
  void actRotateLeftExecute();
  void actFlipHorizExecute();
  void actFlipVertExecute();
  void actCopyExecute();
  void actPasteExecute();
  void sedtPDFPWEnter();
  void sedtPDFPWExit();
  void slblEmptyPDFPWClick();
  // The password stored in slPDFPW for FileName ("" when none): the line
  // that starts with the whole name and "="; names and passwords may hold
  // "=" themselves.
  std::string StoredPDFPassword(const std::string& FileName) const;
  void StorePDFPassword(const std::string& FileName, const std::string& Password);
  // Makes thumbnail iSelected the current file (sFilename).
  void CurrentFileLookup();
  // The list's counts after a listing: iMultiCount2 the item count,
  // iMultiCount the count - 1 (0 for an empty list).
  void SetMultiCounts();
  void sSkinManager1AfterChange();
  // The main menu (its first item miImage1) has the side line "Lumora";
  // every other menu has none.
  void sSkinManager1GetMenuExtraLineData(QMenu* Menu, std::string& Caption, bool& UseExtraLine);
  // The caption of a container box from its key and list.
  void SetContainerCaption(QGroupBox* Box, const char* Key, const TStringList& List);
  // Adds FileName to container Kind (0 e-mail, 1 upload, 2 delete) under a
  // free number, sets the container's changed flag and its caption.
  void ContainerAdd(int Kind, const std::string& FileName);
  // Takes the files of Folder ("" any folder) that are gone out of the
  // three containers; a container that lost one is marked changed.
  void DropGoneFromContainers(const std::string& Folder);

  // ---- commands, containers and dialogs (frmMainLMRCommands.cpp) ----
  void ConnectCommandHandlers();
  void actMenuExecute();
  void actSaveExecute();
  void actCopySelectedExecute();
  void actMoveSelectedExecute();
  void actJLLFlipHorzExecute();
  void actJLLFlipVertExecute();
  void actJLLRotateLeftExecute();
  void actJLLRotateRightExecute();
  void sbtnJLLClick();
  void actAddToEMailContainerExecute();
  void actAddToUploadContainerExecute();
  void actAddToDeleteContainerExecute();
  // A drag over or onto container box Kind (0 e-mail, 1 upload, 2 delete):
  // accepted when it carries thumbnail indexes of a thumbnail view; the drop
  // adds those thumbnails of iefmvMain. True when accepted.
  bool ContainerDragOver(int Kind, const QMimeData* Data);
  bool ContainerDragDrop(int Kind, const QMimeData* Data);
  // Double-click on a box: the container dialog of Kind, then the
  // container's changed flag.
  void ContainerDblClick(int Kind);
  void actResizeExecute();
  void actGeoExecute();
  void actGPSExecute();
  void actSlideShowExecute();
  void actImgEditorExecute();
  void actHelpExecute();
  void actHistoryExecute();
  void actEBKExecute();
  void actSupportMailExecute();
  void actOptExecute();
  void actAboutExecute();
  void actCheckForUpdatesExecute();
  void actCloseExecute();
  void actClose2Execute();
  void actFilterExecute() {}
  // After a new translation of the window: the container captions again
  // (each names its count of files).
  void RetranslateDone();
  // The file Name in Folder; on a file system that tells cases apart, a file
  // whose name differs only in case is taken. Folder + Name when none is.
  static std::string FindFileNoCase(const std::string& Folder, const std::string& Name);
  // Whether sImgEditor names an executable file or a command found on PATH.
  bool ImageEditorAvailable() const;
  // The openers of the batch dialogs (resize, geo map, GPS, image flow),
  // set by their units when the window is made.
  std::function<void()> OpenResizeDialog, OpenGeoDialog, OpenGPSDialog, OpenSlideDialog;
  // The save dialog of Save As: answers the chosen name, "" when cancelled.
  // Tests replace it.
  std::function<std::string(const std::string& Proposed)> SaveDialogRunner;
  // Opens a document, web page or mail address with the desktop's handler
  // (xdg-open, one argument, no shell); false when it cannot be started or
  // reports failure. Tests replace it.
  std::function<bool(const std::string& Target)> ShellOpen;

  // ---- the road to the image window (frmMainLMRImage.cpp) ----
  void ConnectImageWindow();
  void iefmvMainDblClick();
  // Creates the image window, shows it modally and frees it; CommandLine:
  // the window opens sParam1 itself.
  void OpenImageWindow(bool CommandLine);

  // A batch of lossless transforms runs (its gauge is not the listing's);
  // a close asked for meanwhile stops it after the current file and closes
  // the window once its failures were told.
  bool bBatchRunning = false, bCloseAfterBatch = false;
  std::atomic<bool> bBatchStop{false};

  // Whether the video libraries were loaded (or the videos mode applied)
  // during the run: then TempDevices/ is emptied at exit.
  bool bVideoLibUsed = false;

protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void BuildActions();
  void BuildMenus();
  void BuildTopBar();
  void BuildLeftPanel();
  void BuildClientPanel();
  void BuildStatusBar();
  void RegisterComponents();
  void ConnectHandlers();
  std::string Msg(const char* Key) const;
  void ApplyPreviewLoadingParams();
  void ConnectDisplayHandlers();
  void ConnectNavHandlers();
  void SetPositionPanel();
  void ShowGauge(int Max);
  void HideGauge();
  void ApplyDisplayMode();
  void ConnectDeviceHandlers();
  // The commands the devices tab turns off (InTab) and gives back.
  void SetDeviceTabCommands(bool InTab);
  // Sets a command's enabled state; inside the devices tab the state is the
  // one it gets back on leaving.
  void SetCommandEnabled(QObject* Command, bool Enabled);
  void DeviceDisplayModeChange();
  void _LoadDeviceImage();

  QStringList fArgs;
  std::vector<QLabel*> fPanels;
  std::unique_ptr<TDeviceChangeMonitor> fDeviceMonitor;
  int fTabIndex = 0;
  // The thumbnail view's folder when the devices tab was entered.
  std::string fFolderTabFolder;
  std::map<QObject*, bool> fDeviceTabSaved;
  // Device video copy folders made during the run (removed at exit).
  std::vector<std::string> fDeviceCopyDirs;
  QImage fStockFolder, fStockDocument;
  bool fClosed = false;
};

extern TfMainLMR* fMainLMR;
