// The settings file MORVALMR.ini of the main window: reading at creation,
// writing at exit. The order of the steps matters, because component
// handlers run in the middle of loading.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>

#include "codecs/dicom/iedicomread.h"
#include "iefoldertree.h"
#include "derorirfoldermview.h"
#include "derorirview.h"
#include "frmMainLMR.h"
#include "record/ioparams.h"
#include "inifiles.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "sharedroutines.h"
#include "skins.h"
#include "uiforms.h"

namespace {

constexpr const char* kIni = "MORVALMR.ini";
constexpr const char* kGeneral = "GENERAL";
constexpr int kRelease = 310;
constexpr const char* kDefaultSkin = "Canvas dark (internal)";
constexpr const char* kDefaultMapBrowser = "https://www.openstreetmap.org/";
// Files of older releases that the upgrade step removes from the program folder.
const char* const kObsoleteFiles[] = {"wp_type1ttf64.dll", "wpdecodejp64.dll", "wPDFViewMKIMG04x64.dll"};

bool FileExists(const std::string& Name) { return QFileInfo(QStr(Name)).isFile(); }

std::string Trim(const std::string& S) {
  size_t a = S.find_first_not_of(" \t"), b = S.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : S.substr(a, b - a + 1);
}

bool SameText(const std::string& A, const std::string& B) {
  return QString::compare(QStr(A), QStr(B), Qt::CaseInsensitive) == 0;
}

// The language file of Code. The code keeps the case in which it was stored;
// a file whose name differs only in case is taken (a stored "de" finds
// MorvaLMR_DE.lng).
std::string LanguageFile(const std::string& LangFolder, const std::string& Code) {
  return TfMainLMR::FindFileNoCase(LangFolder, "MorvaLMR_" + Code + ".lng");
}

// A container's section: every line as it stands, whatever its name.
}  // namespace

// The number of a new container line: the list's count, unless a line has
// that number already (lists read back from the settings are numbered from
// 1), then the highest number plus one. Lines are written under their
// numbers, so a repeated number would lose a line at exit.
std::string ContainerFreeNumber(const TStringList& List) {
  long long Highest = -1;
  bool CountTaken = false;
  const long long Count = List.Count();
  for (int i = 0; i < List.Count(); ++i) {
    const std::string Name = List.Names(i);
    char* End = nullptr;
    errno = 0;
    const long long N = std::strtoll(Name.c_str(), &End, 10);
    if (Name.empty() || *End != 0 || errno != 0) continue;
    if (N == Count) CountTaken = true;
    Highest = std::max(Highest, N);
  }
  return std::to_string(CountTaken ? Highest + 1 : Count);
}

namespace {

// The stored size of a normal window, when the file has it (the layout keeps
// the window at least as large as its smallest). The place is the window
// manager's: on X11 the frame's position is known only after the window is
// shown, and a stored one read back moved the window by its title bar on
// every start.
void RestoreGeometry(QWidget& W, const TMemIniFile& Ini) {
  const int Width = Ini.ReadInteger(kGeneral, "WindowWidth", 0), Height = Ini.ReadInteger(kGeneral, "WindowHeight", 0);
  if (Width <= 0 || Height <= 0) return;
  W.resize(Width, Height);
}

void WriteContainer(TMemIniFile& Ini, const char* Section, const TStringList& List) {
  Ini.EraseSection(Section);
  for (int i = 0; i < List.Count(); ++i) Ini.AppendValue(Section, List.Names(i), List.ValueFromIndex(i));
}

}  // namespace

void TfMainLMR::_LoadSettings() {
  TMemIniFile Ini(sPath + kIni);
  if (Ini.ReadBool(kGeneral, "WindowMax", false)) {
    setWindowState(windowState() | Qt::WindowMaximized);
  } else {
    setWindowState(windowState() & ~Qt::WindowMaximized);
    RestoreGeometry(*this, Ini);
  }

  // Upgrade step of a file from an older release.
  if (Ini.ReadInteger(kGeneral, "Release", 0) < kRelease) {
    for (const char* F : kObsoleteFiles)
      if (FileExists(sPath + F)) ShellDeleteFiles(sPath + F);
    Ini.WriteInteger(kGeneral, "Release", kRelease);
    try {
      Ini.UpdateFile();
    } catch (const Exception& E) {
      // A program folder that cannot be written must not stop the start.
      ShowErrorMessage(E.Message);
    }
  }

  sFolderPath = Ini.ReadString(kGeneral, "LastFolder", "");
  sImgEditor = Ini.ReadString(kGeneral, "ImageEditor", "");
  actImgEditor->setEnabled(ImageEditorAvailable());
  bShowButtons = Ini.ReadBool(kGeneral, "ShowButtons", false);
  sckbShadows->setChecked(Ini.ReadBool(kGeneral, "Shadow", false));
  // Sort and ShowAs are applied once the translation has filled their lists.
  const int Sort = Ini.ReadInteger(kGeneral, "Sort", 0);
  const int ShowAs = Ini.ReadInteger(kGeneral, "ShowAs", 0);
  bShowLastFolder = Ini.ReadBool(kGeneral, "LoadLastFolder", true);
  bRemoveCorrupted = Ini.ReadBool(kGeneral, "RemoveCorrupted", true);
  if (!bRemoveCorrupted) iefmvMain->IOOptionsEx &= ~ieixRemoveCorrupted;
  bMaxSize = Ini.ReadBool(kGeneral, "MaxSize", true);

  sSkinManager1->SetActive(false);
  sSkinManager1->SkinDirectory = Ini.ReadString(kGeneral, "SkinDir", "");
  sSkinManager1->SkinName = Ini.ReadString(kGeneral, "SkinName", kDefaultSkin);
  sSkinManager1->SetActive(true);

  sAudioDevice = Ini.ReadString(kGeneral, "AudioDevice", "");
  sEBK = Ini.ReadString(kGeneral, "EBook", "");
  actEBK->setEnabled(!Trim(sEBK).empty());
  bOLM = Ini.ReadBool(kGeneral, "OLM", false);
  bTB = Ini.ReadBool(kGeneral, "Thunderbird", false);

  // Language: the stored code, else the locale's; a code LANG does not list is EN.
  Ini.ReadSection("LANG", *slLang);
  sLang = Ini.ReadString(kGeneral, "Language", "");
  if (sLang.empty()) sLang = GetLocaleLanguageCode();
  Ini.ReadSectionValues("LANG", *slLang);
  slLang->Sort();
  bool Listed = false;
  for (int i = 0; i < slLang->Count(); ++i) Listed = Listed || SameText(slLang->Names(i), sLang);
  if (!Listed) sLang = "EN";
  sLangFile = LanguageFile(sPathLang, sLang);
  UseInterfaceLanguage(sLang, sLangFile);

  slRTL->Clear();
  const int RtlCount = Ini.ReadInteger("RTL", "Count", 0);
  for (int i = 1; i <= RtlCount; ++i) slRTL->Add(Ini.ReadString("RTL", std::to_string(i), ""));
  bRTL = false;
  if (RtlCount >= 1) {
    slRTL->Sort();
    for (int i = 0; i < slRTL->Count(); ++i) bRTL = bRTL || SameText((*slRTL)[i], sLang);
  }

  StatusbarLink();
  SetStatusPanelText(3, QStringLiteral("0"));
  SetStatusPanelText(5, QStr(SkinStatusText(sSkinManager1->SkinName, sLangFile)));

  actExifOrient->setChecked(Ini.ReadBool(kGeneral, "Orientation", true));
  bExif = actExifOrient->isChecked();
  ievPreview->IOParams().SetEnableAdjustOrientation(bExif);
  iefmvMain->EnableAdjustOrientation = bExif;
  iJPGQual = Ini.ReadInteger(kGeneral, "JPGQuality", 95);
  sMapBrowser = Ini.ReadString(kGeneral, "MapBrowser", kDefaultMapBrowser);
  bAutoVideoStart = Ini.ReadBool(kGeneral, "AutoVideoStart", false);
  bShowToolbar = Ini.ReadBool(kGeneral, "ShowToolBar", false);
  bShowVideobar = Ini.ReadBool(kGeneral, "ShowVideoBar", false);
  // Stored inverted: the first activation toggles it back (and shows the box).
  actImageInfo->setChecked(!Ini.ReadBool(kGeneral, "ImageInfo", false));
  sckbFastInfo->setChecked(Ini.ReadBool(kGeneral, "FastInfo", true));
  sckbFastInfoClick();
  iDisplay = Ini.ReadInteger(kGeneral, "Display", 0);
  iMode = std::max(1, Ini.ReadInteger(kGeneral, "Mode", 1));

  Ini.ReadSectionValues("CONTDELETE", *slContDelete);
  Ini.ReadSectionValues("CONTMAIL", *slContMail);
  Ini.ReadSectionValues("CONTUPLOAD", *slContUpload);
  bContDelete = bContMail = bContUpload = false;

  sLastUsedFolderMulti = Ini.ReadString(kGeneral, "LastUsedFolderMulti", "");
  bUseLastFolderAsDefault = Ini.ReadBool(kGeneral, "UseLastFolderAsDefault", false);
  bMakerNotes = Ini.ReadInteger(kGeneral, "MakerNotes", 0) == 1;
  // DICOM reading: keep the pixel data in the tag list; how a window is found
  // when a file gives none (0 pixel-range tags, 1 stored bits, 2 measured).
  IEDicomSettings().DICOMKeepMainImageTag = Ini.ReadBool(kGeneral, "DICOMKeepMainImageTag", false);
  IEDicomSettings().DICOMWindowingStrategy = TIEDICOMWindowingStrategy(
      std::clamp(Ini.ReadInteger(kGeneral, "DICOMWindowingStrategy", iewsCalculateFromActualPixels), 0, 2));

  if (FileExists(sLangFile)) {
    TranslateForm(this, sLangFile, false);
    IEFolderTree1->SetTopCaption(QStr(Msg("MsgListOfDisks")));
  }
  if (bRTL) {
    SetRightToLeft(this, true);
    ProcessMessages();
  }
  SetContainerCaption(sgbContDelete, "MsgContDelete", *slContDelete);
  SetContainerCaption(sgbContMail, "MsgContMail", *slContMail);
  SetContainerCaption(sgbContUpload, "MsgContUpload", *slContUpload);

  scbSort->setCurrentIndex(Sort >= 0 && Sort < scbSort->count() ? Sort : -1);
  scbSortChange();
  scbThumbs->setCurrentIndex(ShowAs >= 0 && ShowAs < scbThumbs->count() ? ShowAs : -1);
  scbThumbsChange();
}

void TfMainLMR::_SaveSettings() {
  // A fresh reader keeps what other windows wrote during the run.
  TMemIniFile Ini(sPath + kIni);
  Ini.WriteBool(kGeneral, "Orientation", bExif);
  Ini.WriteInteger(kGeneral, "Mode", iMode);
  Ini.WriteInteger(kGeneral, "Display", iDisplay);
  if (isMaximized()) {
    Ini.WriteBool(kGeneral, "WindowMax", true);
  } else {
    // The position of the frame (where move() puts it) and the size inside
    // it (what resize() gives): read back, they put the window where it was
    // at the size it had, whatever the window manager's frame.
    Ini.WriteBool(kGeneral, "WindowMax", false);
    Ini.WriteInteger(kGeneral, "WindowTop", pos().y());
    Ini.WriteInteger(kGeneral, "WindowLeft", pos().x());
    Ini.WriteInteger(kGeneral, "WindowHeight", height());
    Ini.WriteInteger(kGeneral, "WindowWidth", width());
  }
  Ini.WriteBool(kGeneral, "ShowButtons", bShowButtons);
  Ini.WriteBool(kGeneral, "ImageInfo", actImageInfo->isChecked());
  Ini.WriteString(kGeneral, "LastFolder", sFolderPath);
  Ini.WriteBool(kGeneral, "LoadLastFolder", bShowLastFolder);
  Ini.WriteBool(kGeneral, "Shadow", sckbShadows->isChecked());
  Ini.WriteInteger(kGeneral, "Sort", scbSort->currentIndex());
  Ini.WriteInteger(kGeneral, "ShowAs", scbThumbs->currentIndex());
  Ini.WriteString(kGeneral, "SkinDir", sSkinManager1->SkinDirectory);
  Ini.WriteString(kGeneral, "SkinName", sSkinManager1->SkinName);
  Ini.WriteBool(kGeneral, "FastInfo", sckbFastInfo->isChecked());
  Ini.WriteBool(kGeneral, "AutoVideoStart", bAutoVideoStart);
  Ini.WriteBool(kGeneral, "ShowToolBar", bShowToolbar);
  Ini.WriteBool(kGeneral, "ShowVideoBar", bShowVideobar);
  Ini.WriteString(kGeneral, "AudioDevice", sAudioDevice);
  if (bContDelete) WriteContainer(Ini, "CONTDELETE", *slContDelete);
  if (bContMail) WriteContainer(Ini, "CONTMAIL", *slContMail);
  if (bContUpload) WriteContainer(Ini, "CONTUPLOAD", *slContUpload);
  Ini.WriteString(kGeneral, "LastUsedFolderMulti", sLastUsedFolderMulti);
  Ini.WriteBool(kGeneral, "UseLastFolderAsDefault", bUseLastFolderAsDefault);
  Ini.UpdateFile();
}

void TfMainLMR::ContainerAdd(int Kind, const std::string& FileName) {
  struct TCont {
    TStringList* List;
    bool* Changed;
    QGroupBox* Box;
    const char* Key;
  };
  const TCont Conts[] = {{slContMail.get(), &bContMail, sgbContMail, "MsgContMail"},
                         {slContUpload.get(), &bContUpload, sgbContUpload, "MsgContUpload"},
                         {slContDelete.get(), &bContDelete, sgbContDelete, "MsgContDelete"}};
  if (Kind < 0 || Kind > 2) return;
  const TCont& C = Conts[Kind];
  C.List->Add(ContainerFreeNumber(*C.List) + "=" + FileName);
  *C.Changed = true;
  SetContainerCaption(C.Box, C.Key, *C.List);
}

void TfMainLMR::SetContainerCaption(QGroupBox* Box, const char* Key, const TStringList& List) {
  Box->setTitle(QStr(Msg(Key) + " - " + std::to_string(List.Count())));
  // The title is centred in the box's padding, which the box's own size
  // does not count: the box grows with its title, never below 90 px.
  Box->setMinimumWidth(std::max(90, Box->fontMetrics().horizontalAdvance(Box->title()) + 24));
}

void TfMainLMR::DropGoneFromContainers(const std::string& Folder) {
  std::string Dir = Folder;
  if (!Dir.empty() && Dir.back() != '/') Dir += '/';
  const struct {
    TStringList* List;
    bool* Changed;
    QGroupBox* Box;
    const char* Key;
  } Conts[] = {{slContMail.get(), &bContMail, sgbContMail, "MsgContMail"},
               {slContUpload.get(), &bContUpload, sgbContUpload, "MsgContUpload"},
               {slContDelete.get(), &bContDelete, sgbContDelete, "MsgContDelete"}};
  for (const auto& C : Conts) {
    bool Dropped = false;
    for (int i = C.List->Count() - 1; i >= 0; --i) {
      const std::string Name = C.List->ValueFromIndex(i);
      const bool InFolder = Dir.empty() || (Name.compare(0, Dir.size(), Dir) == 0 &&
                                            Name.find('/', Dir.size()) == std::string::npos);
      if (Name.empty() || !InFolder || QFileInfo::exists(QStr(Name))) continue;
      C.List->Delete(i);
      Dropped = true;
    }
    if (!Dropped) continue;
    *C.Changed = true;
    SetContainerCaption(C.Box, C.Key, *C.List);
  }
}
