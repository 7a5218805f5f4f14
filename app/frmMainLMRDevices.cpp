// The devices tab of the main window: its lists hold IDs (devices, the
// current device folder's subfolders and files), and in device mode the
// thumbnail view holds one item per file line, numbered by that line.
// Entering the tab takes the thumbnail view away from its folder and turns
// off the commands that need local files; leaving gives both back.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QShortcut>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QToolButton>

#include <filesystem>

#include <sys/stat.h>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "devicemonitor.h"
#include "frmMainLMR.h"
#include "iebitmapqt.h"
#include "front/deroririo.h"
#include "front/iethumbload.h"
#include "front/ieregistry.h"
#include "langtexts.h"
#include "devicebackend.h"
#include "portabledevices.h"
#include "taskbarprogress.h"
#include "uiforms.h"
#include "uiguard.h"
#include "record/ioparams.h"

namespace fs = std::filesystem;

namespace {

// File masks of the device file list by display mode (images, videos, PDF).
constexpr const char* kDeviceMasks[] = {
    "*.tif;*.tiff;*.fax;*.g3f;*.g3n;*.gif;*.jpg;*.jpeg;*.jpe;*.jif;*.jfif;*.pcx;*.bmp;*.dib;*.rle;*.ico;*.cur;*.png;"
    "*.wmf;*.emf;*.tga;*.targa;*.vda;*.icb;*.vst;*.win;*.pxm;*.pbm;*.pgm;*.ppm;*.jp2;*.j2k;*.jpc;*.j2c;*.wbmp;*.ps;"
    "*.eps;*.dcx;*.crw;*.cr2;*.cr3;*.dng;*.nef;*.raw;*.raf;*.x3f;*.orf;*.srf;*.mrw;*.dcr;*.bay;*.pef;*.sr2;*.arw;"
    "*.kdc;*.mef;*.3fr;*.k25;*.erf;*.cam;*.cs1;*.dc2;*.dcs;*.fff;*.mdc;*.mos;*.nrw;*.ptx;*.pxn;*.rdc;*.rw2;*.rwl;"
    "*.iiq;*.srw;*.psd;*.psb;*.iev;*.ien;*.derorir;*.lyr;*.all;*.dcm;*.dic;*.dicom;*.v2;*.wdp;*.jxr;*.hdp;*.ras;"
    "*.dds;*.heic;*.heif;*.heics;*.avcs;*.heifs",
    "*.3gp2;*.3gpp;*.3gp;*.3g2;*.asf;*.amv;*.avi;*.avs;*.div;*.divx;*.flv;*.f4v;*.mkv;*.mov;*.mp4;*.mpeg;*.mpg;"
    "*.nsv;*.ogv;*.rm;*.rmvb;*.swf;*.ts;*.vob;*.vro;*.webm;*.wmv",
    "*.pdf",
};

std::string DeviceMask(int Display) {
  return Display >= 0 && Display < (int)std::size(kDeviceMasks) ? kDeviceMasks[Display] : "";
}

// Size of the stock pictures of folders and unreadable files.
constexpr int kJumboIcon = 256;
// Height of a line of the device lists.
constexpr int kDeviceLineHeight = 20;
constexpr int kGlyphSize = 16;

// What the thumbnail pictures are made from: copies taken on the GUI thread
// when the items were built, read on the view's pool threads.
struct TDeviceThumbSource {
  std::string DeviceID;
  std::vector<TIEWPDObject> Objects;  // object i is line i of the file list
  QImage Folder, Document;
  TIELimits Limits;
};

bool DeviceThumbnail(const TDeviceThumbSource& Src, int Line, int MaxWidth, int MaxHeight, TIEBitmap& Out) {
  if (Line < 0 || Line >= (int)Src.Objects.size()) return false;
  const TIEWPDObject& O = Src.Objects[(size_t)Line];
  if (O.ObjectType == iewFolder) return QImageToIEBitmap(Src.Folder, Out);
  // No copy at all for a file no reader takes.
  if (!IsReadableExtension(O.Filename, false)) return QImageToIEBitmap(Src.Document, Out);
  // An object of its own: the window's objects belong to the GUI thread,
  // and the device serialises the calls of both.
  TIEPortableDevices Device;
  Device.Limits = Src.Limits;
  TMemoryStream Stream;
  if (!Device.CopyStreamFromDevice(Src.DeviceID, O.ID, Stream, true)) return false;
  return LoadScaledImageFromStream(Out, Stream, 0, MaxWidth, MaxHeight, true, nullptr);
}

// A stable short name for a device object's copy folder (FNV-1a, 64 bits).
std::string CopyFolderName(const std::string& DeviceID, const std::string& ObjectID) {
  uint64_t H = 14695981039346656037ull;
  for (unsigned char c : DeviceID + '\n' + ObjectID) H = (H ^ c) * 1099511628211ull;
  char Buf[17];
  std::snprintf(Buf, sizeof Buf, "%016llx", (unsigned long long)H);
  return Buf;
}

// Draws a line of a device list from its ID: glyph and name looked up at
// drawing time, so a line whose object went away shows so.
class TDeviceLineDelegate : public QStyledItemDelegate {
public:
  TDeviceLineDelegate(const TfMainLMR& Main, QListWidget* List)
      : QStyledItemDelegate(List), fMain(Main), fList(List) {}

  // The style draws the line (so the skin's colours for chosen and disabled
  // lines hold), with the glyph and the name shortened to the room left.
  void paint(QPainter* P, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    QStyleOptionViewItem O(Option);
    initStyleOption(&O, Index);
    const auto [Text, Glyph] = fMain.DeviceLineCaption(fList, Index.row());
    O.text = Text;
    O.textElideMode = Qt::ElideRight;
    O.features |= QStyleOptionViewItem::HasDisplay;
    O.icon = QIcon();
    O.features &= ~QStyleOptionViewItem::HasDecoration;
    if (Glyph >= 0 && Glyph < (int)fMain.imlGlyphs.size()) {
      O.icon = fMain.imlGlyphs[(size_t)Glyph];
      O.decorationSize = QSize(kGlyphSize, kGlyphSize);
      O.features |= QStyleOptionViewItem::HasDecoration;
    }
    fList->style()->drawControl(QStyle::CE_ItemViewItem, &O, P, fList);
  }

  QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    return {QStyledItemDelegate::sizeHint(Option, Index).width(), kDeviceLineHeight};
  }

private:
  const TfMainLMR& fMain;
  QListWidget* fList;
};

}  // namespace

// ---- list lines ----

// IDs are kept as bytes: a device's object ID holds its file name, which
// need not be valid UTF-8 (a round trip through QString would change it).
std::string TfMainLMR::ListLineID(const QListWidget* List, int Row) {
  if (List == nullptr || Row < 0 || Row >= List->count()) return {};
  return List->item(Row)->data(Qt::UserRole).toByteArray().toStdString();
}

void TfMainLMR::AddListLineID(QListWidget* List, const std::string& ID) {
  auto* It = new QListWidgetItem(List);
  It->setData(Qt::UserRole, QByteArray(ID.data(), qsizetype(ID.size())));
}

std::string TfMainLMR::SelectedDeviceID() const { return ListLineID(slbDevices, slbDevices->currentRow()); }

std::string TfMainLMR::SelectedObjectIDFolder() const {
  if (SelectedDeviceID().empty()) return {};
  return ListLineID(slbObjectsFolder, slbObjectsFolder->currentRow());
}

std::string TfMainLMR::SelectedObjectIDFile() const {
  if (SelectedDeviceID().empty()) return {};
  return ListLineID(slbObjectsFile, slbObjectsFile->currentRow());
}

std::pair<QString, int> TfMainLMR::DeviceLineCaption(const QListWidget* List, int Row) const {
  const std::pair<QString, int> Unknown{QStringLiteral("ERROR!!!"), -1};
  const std::string ID = ListLineID(List, Row);
  if (List == slbDevices) {
    const int i = fPortableDevicesFolder->DeviceIDToIndex(ID);
    if (i < 0) return Unknown;
    const TIEPortableDevice D = fPortableDevicesFolder->Devices(i);
    const std::string& Text =
        !D.FriendlyName.empty() ? D.FriendlyName : !D.Description.empty() ? D.Description : D.Manufacturer;
    return {QStr(Text), D.IsDrive ? 0 : 1};
  }
  // A folder line names a folder of the folder object, a file line a file
  // of the file object; anything else is drawn empty.
  const bool Folders = List == slbObjectsFolder;
  const TIEPortableDevices& Owner = Folders ? *fPortableDevicesFolder : *fPortableDevicesFile;
  const int i = Owner.ObjectIDToIndex(ID);
  if (i < 0) return Unknown;
  const TIEWPDObject O = Owner.Objects(i);
  if ((O.ObjectType == iewFolder) != Folders) return {QString(), -1};
  return Folders ? std::pair{QStr(O.FriendlyName), 2} : std::pair{QStr(O.Filename), 3};
}

TIEWPDObject TfMainLMR::DeviceObjectOfItem(int Index) const {
  const std::string ID = ListLineID(slbObjectsFile, iefmvMain->ImageID(Index));
  if (ID.empty()) return {};
  return fPortableDevicesFile->Objects(fPortableDevicesFile->ObjectIDToIndex(ID));
}

// ---- handlers ----

void TfMainLMR::ConnectDeviceHandlers() {
  QStyle* S = style();
  imlGlyphs = {QIcon::fromTheme(QStringLiteral("drive-removable-media"), S->standardIcon(QStyle::SP_DriveHDIcon)),
               QIcon::fromTheme(QStringLiteral("multimedia-player"), S->standardIcon(QStyle::SP_DriveNetIcon)),
               S->standardIcon(QStyle::SP_DirIcon), S->standardIcon(QStyle::SP_FileIcon)};
  for (QListWidget* L : {slbDevices, slbObjectsFolder, slbObjectsFile}) {
    L->setItemDelegate(new TDeviceLineDelegate(*this, L));
    L->setUniformItemSizes(true);
  }
  // Another device chosen, with the mouse or the keys (the list is refilled
  // with its signals blocked).
  GuardedConnect(slbDevices, &QListWidget::currentRowChanged, this, "TfMainLMR.slbDevicesClick", [this](int Row) {
    if (Row >= 0) slbDevicesClick();
  });
  GuardedConnect(slbObjectsFolder, &QListWidget::itemClicked, this, "TfMainLMR.slbObjectsFolderClick",
                 [this] { slbObjectsFolderClick(); });
  GuardedConnect(slbObjectsFolder, &QListWidget::itemDoubleClicked, this, "TfMainLMR.slbObjectsFolderDblClick",
                 [this] { slbObjectsFolderDblClick(); });
  for (int Key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* S = new QShortcut(QKeySequence(Key), slbObjectsFolder);
    S->setContext(Qt::WidgetShortcut);
    GuardedConnect(S, &QShortcut::activated, this, "TfMainLMR.slbObjectsFolderDblClick",
                   [this] { slbObjectsFolderDblClick(); });
  }
  GuardedConnect(sbbtnOpenRoot, &QToolButton::clicked, this, "TfMainLMR.sbbtnOpenRootClick",
                 [this] { sbbtnOpenRootClick(); });
  GuardedConnect(sbbtnOpenParent, &QToolButton::clicked, this, "TfMainLMR.sbbtnOpenParentClick",
                 [this] { sbbtnOpenParentClick(); });
  GuardedConnect(sbbtnRefreshDevices, &QToolButton::clicked, this, "TfMainLMR.sbbtnRefreshDevicesClick",
                 [this] { sbbtnRefreshDevicesClick(); });
  GuardedConnect(spcMain, &QTabWidget::currentChanged, this, "TfMainLMR.spcMainChange", [this](int Index) {
    spcMainChanging(fTabIndex);
    fTabIndex = Index;
    spcMainChange();
  });
  // No device is chosen yet.
  sbbtnOpenRoot->setEnabled(false);
  sbbtnOpenParent->setEnabled(false);
}

void TfMainLMR::slbDevicesClick() { _NavigateDeviceFolder(""); }

void TfMainLMR::slbObjectsFolderClick() {
  _ShowDeviceFile();
  UpdateControlStatus();
}

void TfMainLMR::slbObjectsFolderDblClick() {
  const std::string ID = SelectedObjectIDFolder();
  const std::string Active = fPortableDevicesFolder->ActiveFolderID();
  if (!ID.empty() && fPortableDevicesFolder->ObjectIsFolder(ID))
    _NavigateDeviceFolder(ID);
  else if (ID.empty() && !Active.empty())
    _NavigateDeviceFolder(Active);
}

void TfMainLMR::sbbtnOpenRootClick() { _NavigateDeviceFolder(""); }

void TfMainLMR::sbbtnOpenParentClick() {
  if (fPortableDevicesFolder->NavigateToParent()) _FillDeviceObjects("");
}

void TfMainLMR::sbbtnRefreshDevicesClick() { _RefreshDevices(); }

void TfMainLMR::NoteDeviceChange() {
  if (fDeviceMonitor) fDeviceMonitor->NoteChange();
}

void TfMainLMR::WMDeviceChange() {
  if (!ckbAutoRefresh->isChecked() || !fPortableDevicesFolder) return;
  _RefreshDevices();
}

// ---- entering and leaving the tab ----

void TfMainLMR::spcMainChanging(int OldIndex) { bDevices = spcMain->widget(OldIndex) == stbsDevices; }

void TfMainLMR::spcMainChange() {
  const bool Entering = spcMain->currentWidget() == stbsDevices;
  bDevices = Entering;
  ievPreview->Clear();
  slblInfo->clear();
  sFilename.clear();
  if (Entering) {
    // The containers and file commands go off first, so that a failed
    // enumeration leaves none of them on device items.
    SetDeviceTabCommands(true);
    fFolderTabFolder = iefmvMain->Folder();
    iefmvMain->SetFolder("");
    sbbtnRefreshDevicesClick();
  } else {
    SetDeviceTabCommands(false);
    iefmvMain->OnImageIDRequest = nullptr;
    // The folder tab's folder is listed again (its FolderChanged sets the
    // counts and panels).
    iefmvMain->SetFolder(fFolderTabFolder);
  }
}

void TfMainLMR::SetDeviceTabCommands(bool InTab) {
  const std::vector<QObject*> Off = {sgbContMail,     sgbContUpload,          sgbContDelete,
                                     actAddToEMailContainer, actAddToUploadContainer, actAddToDeleteContainer,
                                     actJLLFlipHorz,  actJLLFlipVert,         actJLLRotateLeft,
                                     actJLLRotateRight, sbtnJLL,              actResize,
                                     actGeo,          actGPS,                 actImgEditor,
                                     actPrint};
  const auto Enable = [](QObject* O, bool On) {
    if (auto* A = qobject_cast<QAction*>(O)) A->setEnabled(On);
    if (auto* W = qobject_cast<QWidget*>(O)) W->setEnabled(On);
  };
  if (InTab) {
    if (!fDeviceTabSaved.empty()) return;
    for (QObject* O : Off) {
      auto* A = qobject_cast<QAction*>(O);
      fDeviceTabSaved[O] = A ? A->isEnabled() : static_cast<QWidget*>(O)->isEnabled();
      Enable(O, false);
    }
    return;
  }
  for (const auto& [O, On] : fDeviceTabSaved) Enable(O, On);
  fDeviceTabSaved.clear();
}

void TfMainLMR::SetCommandEnabled(QObject* Command, bool Enabled) {
  auto It = fDeviceTabSaved.find(Command);
  if (It != fDeviceTabSaved.end()) {
    It->second = Enabled;
    return;
  }
  if (auto* A = qobject_cast<QAction*>(Command)) A->setEnabled(Enabled);
  if (auto* W = qobject_cast<QWidget*>(Command)) W->setEnabled(Enabled);
}

void TfMainLMR::DeviceDisplayModeChange() {
  // The folder shown, root included, under the new mode's mask; never the
  // subfolder chosen in the list.
  if (!SelectedDeviceID().empty()) _NavigateDeviceFolder(fPortableDevicesFolder->ActiveFolderID());
}

// ---- enumeration and navigation ----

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
  slbDevices->setUpdatesEnabled(false);
  {
    const QSignalBlocker B(slbDevices);
    slbDevices->clear();
    for (int i = 0; i < fPortableDevicesFolder->DeviceCount(); ++i)
      AddListLineID(slbDevices, fPortableDevicesFolder->Devices(i).ID);
  }
  slbDevices->setUpdatesEnabled(true);
  // The folder tab's thumbnails are not the devices' to clear.
  if (bDevices) {
    ievPreview->Clear();
    slblInfo->clear();
    sFilename.clear();
    UpdateThumbnailPreview();
  }
  UpdateControlStatus();
}

void TfMainLMR::_NavigateDeviceFolder(const std::string& FolderID) {
  const std::string Device = SelectedDeviceID();
  if (Device.empty()) return;
  THourglass Wait;
  if (!fPortableDevicesFolder->NavigateToFolderID(Device, FolderID, false, iewkFilesAndFolders))
    throw Exception(Msg("MsgUnableFolderNav") + " " + fPortableDevicesFolder->LastError());
  if (!fPortableDevicesFile->NavigateToFolderID(Device, FolderID, false, iewkFilesAndFolders)) return;
  _FillDeviceObjects(FolderID);
}

void TfMainLMR::_FillDeviceObjects(const std::string& FolderID) {
  const std::string Folder = FolderID.empty() ? fPortableDevicesFolder->ActiveFolderID() : FolderID;
  for (QListWidget* L : {slbObjectsFolder, slbObjectsFile}) {
    L->setUpdatesEnabled(false);
    L->clear();
  }
  for (int i = 0; i < fPortableDevicesFolder->ObjectCount(); ++i) {
    const TIEWPDObject O = fPortableDevicesFolder->Objects(i);
    if (O.ObjectType == iewFolder) AddListLineID(slbObjectsFolder, O.ID);
  }
  if (fPortableDevicesFile->FindFilesOfType(Folder, DeviceMask(scbDisplay->currentIndex()), 0))
    for (int i = 0; i < fPortableDevicesFile->ObjectCount(); ++i)
      AddListLineID(slbObjectsFile, fPortableDevicesFile->Objects(i).ID);
  for (QListWidget* L : {slbObjectsFolder, slbObjectsFile}) L->setUpdatesEnabled(true);
  UpdateThumbnailPreview();
  UpdateControlStatus();
}

void TfMainLMR::UpdateControlStatus() {
  const std::string Device = SelectedDeviceID();
  const std::string Active = fPortableDevicesFolder->ActiveFolderID();
  sbbtnOpenRoot->setEnabled(!Device.empty() && !Active.empty());
  // The folder object keeps its last folder across a refresh that took the
  // device away: no device chosen, no parent.
  sbbtnOpenParent->setEnabled(!Device.empty() && fPortableDevicesFolder->CanNavigateToParent());
  std::string Name = Device.empty() ? "" : fPortableDevicesFolder->LookupObjectFriendlyName(Device, Active);
  if (Name.empty() && !Device.empty()) Name = fPortableDevicesFolder->LookupDeviceFriendlyName(Device);
  sedtCurrentFolder->setText(QStr(Name));
}

// ---- thumbnails and preview ----

void TfMainLMR::UpdateThumbnailPreview() {
  iefmvMain->ClearImages();
  const int Lines = slbObjectsFile->count();
  if (Lines > 0) {
    if (fStockFolder.isNull()) {
      fStockFolder = style()->standardIcon(QStyle::SP_DirIcon).pixmap(kJumboIcon).toImage();
      fStockDocument = QIcon::fromTheme(QStringLiteral("application-x-generic"), style()->standardIcon(QStyle::SP_FileIcon))
                           .pixmap(kJumboIcon)
                           .toImage();
    }
    // Line i of the file list is object i of the file object's list.
    auto Src = std::make_shared<TDeviceThumbSource>();
    Src->DeviceID = SelectedDeviceID();
    Src->Folder = fStockFolder;
    Src->Document = fStockDocument;
    Src->Limits = fPortableDevicesFile->Limits;
    for (int i = 0; i < Lines; ++i) Src->Objects.push_back(fPortableDevicesFile->Objects(i));
    // Set before the first item: its picture may be asked for at once.
    iefmvMain->OnImageIDRequest = [Src = std::shared_ptr<const TDeviceThumbSource>(Src)](int Line, int W, int H,
                                                                                         TIEBitmap& Out) {
      return DeviceThumbnail(*Src, Line, W, H, Out);
    };
    iefmvMain->LockUpdate();
    ievPreview->Clear();
    ShowGauge(Lines);
    for (int i = 0; i < Lines; ++i) {
      const TIEWPDObject& O = Src->Objects[(size_t)i];
      if (!O.ID.empty() && O.ObjectType != iewFolder) iefmvMain->AppendImageID(i, QStr(O.Filename));
      sggImg->setValue(i + 1);
      Taskbar1->SetProgressValue(i + 1);
    }
    HideGauge();
    iefmvMain->SetSelectedImage(0);
    iefmvMain->UnlockUpdate();
  }
  // The counts and the position as any new listing sets them.
  iPages = 1;
  SetMultiCounts();
  iSelected = iefmvMain->ImageCount() > 0 ? 0 : -1;
  SetPositionPanel();
  SetStatusPanelText(4, QString());
}

void TfMainLMR::_ShowDeviceFile() {
  THourglass Wait;
  const std::string ID = SelectedObjectIDFile();
  const int i = ID.empty() ? -1 : fPortableDevicesFile->ObjectIDToIndex(ID);
  const TIEWPDObject O = fPortableDevicesFile->Objects(i);
  if (O.ID.empty() || O.ObjectType == iewFolder) {
    ievPreview->Blank();
    return;
  }
  TMemoryStream Stream;
  if (fPortableDevicesFile->CopyStreamFromDevice(SelectedDeviceID(), O.ID, Stream, false))
    ShowPreviewFailure(ievPreview->LoadFailure([&] { ievPreview->IO().LoadFromStream(Stream, 0); }));
}

void TfMainLMR::_LoadDeviceImage() {
  const TIEWPDObject O = DeviceObjectOfItem(iefmvMain->SelectedImage());
  if (!O.ID.empty() && O.ObjectType != iewFolder) {
    TMemoryStream Stream;
    bool Copied;
    {
      THourglass Wait;
      Copied = fPortableDevicesFile->CopyStreamFromDevice(SelectedDeviceID(), O.ID, Stream, false);
    }
    // A copy that fails leaves the preview as it was.
    if (Copied) {
      TIOParams& P = ievPreview->IOParams();
      P.SetImageIndex(0);
      P.OriginalWidth = P.OriginalHeight = 0;
      ShowPreviewFailure(ievPreview->LoadFailure([&] { ievPreview->IO().LoadFromStream(Stream, 0); }));
      // A stream has no file: nothing local to drag or reopen.
      P.FileName.clear();
    }
  }
  if (actImageInfo->isChecked()) _ShowImageInfo();
}

std::string TfMainLMR::DeviceVideoCopy(const TIEWPDObject& Object, std::string* Reason) {
  const auto Why = [&](const std::string& Text) {
    if (Reason) *Reason = Text;
    return std::string();
  };
  const std::string Device = SelectedDeviceID();
  if (Device.empty() || Object.ID.empty() || Object.ObjectType == iewFolder) return Why("no device file is chosen");
  const std::string Name = IEDeviceFileName(Object.Filename);
  if (Name.empty()) return Why("the object has no usable file name");
  const std::string Dir = sPathTempDevices + CopyFolderName(Device, Object.ID) + "/";
  const std::string Local = Dir + Name;
  // Copies land under their name only once complete; one of another size
  // is of an object that changed since.
  struct stat St;
  if (::lstat(Local.c_str(), &St) == 0) {
    if (S_ISREG(St.st_mode) && (uint64_t)St.st_size == Object.SizeBytes) return Local;
    std::error_code E;
    fs::remove(Local, E);
  }
  std::error_code E;
  if (!fs::is_directory(Dir, E)) {
    fs::create_directories(Dir, E);
    if (E) return Why("cannot create the folder " + Dir + ": " + E.message());
    fDeviceCopyDirs.push_back(Dir);
  }
  // TempDevices/ is emptied when the program ends, whether or not a video
  // library was ever loaded.
  bVideoLibUsed = true;
  THourglass Wait;
  if (!fPortableDevicesFile->CopyFileFromDevice(Device, Object.ID, Local)) return Why(fPortableDevicesFile->LastError());
  return Local;
}
