/*
 * Runs the settings dialog on top of the main window M, whose fields hold the settings in use. The
 * constructor builds the controls and connects them; the first show then fills them from M in
 * FormActivate. Edits of plain settings stay in the controls and pass through Changed(), which
 * enables OK; actOptOKExecute copies them to M and writes them to MORVALMR.ini. Language and skin
 * take the other way: they apply to the running program as soon as they are picked, and reject()
 * puts back the pair remembered at the first show.
 */
#include "fOptLMR.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "derorirfoldermview.h"
#include "desktopopen.h"
#include "fAbout.h"
#include "frmMainLMR.h"
#include "inifiles.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "skins.h"
#include "uicontrols.h"
#include "uifiledialog.h"
#include "uiforms.h"
#include "uiguard.h"
#include "windesign.h"

namespace {

// Cuts spaces and tabs from both ends: for " \ta b " a is 2 and b is 4, so 3 characters from index
// 2 give "a b". A blank or empty string has a == npos and must return early, since substr would
// throw on that start.
std::string Trim(const std::string& S) {
  size_t a = S.find_first_not_of(" \t"), b = S.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : S.substr(a, b - a + 1);
}

// The web path of a page that exists per language (German at the root).
std::string LanguagePage(const std::string& Lang, const std::string& Page) {
  // The codes are compared exactly, in upper case; whatever matches none of the three gets the
  // English page, so an unlisted language still has a target.
  if (Lang == "DE") return std::string(kMakerWebAddress) + "/" + Page;
  if (Lang == "ES") return std::string(kMakerWebAddress) + "/es/" + Page;
  if (Lang == "NL") return std::string(kMakerWebAddress) + "/nl/" + Page;
  return std::string(kMakerWebAddress) + "/en/" + Page;
}

// A file dialog filter "description|masks|..." in Qt's form.
QString QtFilter(const std::string& Filter) {
  // The parts are read in pairs of description and masks. "Images|*.jpg;*.png|" splits into three
  // parts and gives "Images (*.jpg *.png)"; the bound i + 1 < size drops the empty last part,
  // which has no partner.
  const QStringList Parts = QStr(Filter).split(QLatin1Char('|'));
  QStringList Out;
  for (int i = 0; i + 1 < Parts.size(); i += 2) {
    QString Desc = Parts[i];
    // The description may name the masks already.
    if (!Desc.contains(QLatin1Char('(')))
      Desc += QStringLiteral(" (") + QString(Parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' ')) + QLatin1Char(')');
    Out << Desc;
  }
  // Qt separates the entries of a name filter list by two semicolons, which is why the single ones
  // between masks became spaces above.
  return Out.join(QStringLiteral(";;"));
}

// Asks for one existing file and returns "" when the dialog is cancelled, which the callers take
// as leave the field alone. Current preselects the file already entered.
std::string RunOpenDialog(QWidget* Parent, const std::string& Current, const std::string& Filter, int Index,
                          const std::string& Title) {
  QFileDialog D(Parent, QStr(Title), QString(), QtFilter(Filter));
  SetUpFileDialog(D);
  D.setFileMode(QFileDialog::ExistingFile);
  if (!Current.empty()) D.selectFile(QStr(Current));
  const QStringList Filters = D.nameFilters();
  // Index counts from 1, while the Qt list counts from 0: index 2 picks Filters[1]. An index
  // outside the list leaves the dialog's own preselection.
  if (Index >= 1 && Index <= Filters.size()) D.selectNameFilter(Filters[Index - 1]);
  if (D.exec() != QDialog::Accepted || D.selectedFiles().isEmpty()) return {};
  return StdStr(D.selectedFiles().first());
}

// Gives a widget a click callback without subclassing it: installed as event filter, it hands the
// watched object to fOnClick when a mouse button is released over it. One instance can serve
// several widgets, and its Owner deletes it as a QObject child.
class TClickFilter : public QObject {
public:
  TClickFilter(QObject* Owner, std::function<void(QObject*)> OnClick) : QObject(Owner), fOnClick(std::move(OnClick)) {}

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() == QEvent::MouseButtonRelease) fOnClick(Watched);
    // False lets the event go on to the widget, so its own mouse handling still runs.
    return false;
  }

private:
  std::function<void(QObject*)> fOnClick;
};

}  // namespace

// qVersion() names the Qt library loaded at run time, which can differ from the one compiled
// against.
std::string TfOptLMR::SkinVersion() { return std::string("Qt ") + qVersion(); }

// M is bound to *fMainLMR here, so the main window must exist before this dialog is constructed
// and outlive it. The constructor reads no settings; that waits for FormActivate.
TfOptLMR::TfOptLMR(QWidget* Parent) : QDialog(Parent), M(*fMainLMR) {
  setObjectName(QStringLiteral("fOptLMR"));
  setWindowTitle(QStringLiteral("_Settings"));
  setModal(true);
  // Takes the member pointer by reference and fills it. Adding the action to the dialog makes its
  // shortcut work there and puts it into actions(), from which the loop further down registers it.
  // An empty shortcut text sets none.
  auto Act = [this](QAction*& A, const char* Name, const char* Caption, const char* Shortcut) {
    A = Named(new QAction(QString::fromUtf8(Caption), this), Name);
    if (*Shortcut) A->setShortcut(QKeySequence(QString::fromLatin1(Shortcut)));
    addAction(A);
  };
  Act(actSkin, "actSkin", "_Skin", "Ctrl+K");
  Act(actOptEBook1, "actOptEBook1", "...", "");
  Act(actOptImgEditor, "actOptImgEditor", "...", "");
  Act(actOptOK, "actOptOK", "_OK", "");
  Act(actOptCancel, "actOptCancel", "_Cancel", "Esc");

  auto* L = new QVBoxLayout(this);
  auto* GLang = new QGridLayout;
  slblSprache = Named(new QLabel(QStringLiteral("_Language"), this), "slblSprache");
  scbSprache = Named(new QComboBox(this), "scbSprache");
  slblSkin = Named(new QLabel(QStringLiteral("_Skin:"), this), "slblSkin");
  slblSkinname = Named(new QLabel(this), "slblSkinname");
  sbbtnSkin = Named(new QToolButton(this), "sbbtnSkin");
  LinkAction(sbbtnSkin, actSkin);
  slblOptSkinversion1 = Named(new QLabel(QStringLiteral("_Skin version:"), this), "slblOptSkinversion1");
  slblOptSkinversion2 = Named(new QLabel(this), "slblOptSkinversion2");
  swlblSkinDownload = Named(new TWebLabel(this), "swlblSkinDownload");
  swlblSkinDownload->setText(QStringLiteral("_More skins"));
  GLang->addWidget(slblSprache, 0, 0);
  GLang->addWidget(scbSprache, 0, 1, 1, 2);
  GLang->addWidget(slblSkin, 1, 0);
  GLang->addWidget(slblSkinname, 1, 1);
  GLang->addWidget(sbbtnSkin, 1, 2);
  GLang->addWidget(slblOptSkinversion1, 2, 0);
  GLang->addWidget(slblOptSkinversion2, 2, 1);
  GLang->addWidget(swlblSkinDownload, 2, 2);
  L->addLayout(GLang);

  sckbOpenWithLastUsedFolder =
      Named(new QCheckBox(QStringLiteral("_Open with the last used folder"), this), "sckbOpenWithLastUsedFolder");
  sckbRemoveCorrupted = Named(new QCheckBox(QStringLiteral("_Hide corrupted files"), this), "sckbRemoveCorrupted");
  sckbMaxSize = Named(new QCheckBox(QStringLiteral("_Image window at largest size"), this), "sckbMaxSize");
  sckbOLM = Named(new QCheckBox(QStringLiteral("_Mail through the system mail program"), this), "sckbOLM");
  sckbThunderbird = Named(new QCheckBox(QStringLiteral("_Mail through the mail handler"), this), "sckbThunderbird");
  for (QCheckBox* C : {sckbOpenWithLastUsedFolder, sckbRemoveCorrupted, sckbMaxSize, sckbOLM, sckbThunderbird})
    L->addWidget(C);

  auto* GPaths = new QGridLayout;
  slblJPGQual = Named(new QLabel(QStringLiteral("_JPEG quality"), this), "slblJPGQual");
  spnedtJPGQual = Named(new QSpinBox(this), "spnedtJPGQual");
  // The spin box clamps what FormActivate loads: a stored quality of 20 shows as 40, and 40 is
  // what the next OK with changes stores.
  spnedtJPGQual->setRange(40, 100);
  slblPathImageEditor = Named(new QLabel(QStringLiteral("_Image editor"), this), "slblPathImageEditor");
  sedtPathImageEditor = Named(new QLineEdit(this), "sedtPathImageEditor");
  sbbtnOptImgEditor = Named(new QPushButton(this), "sbbtnOptImgEditor");
  LinkAction(sbbtnOptImgEditor, actOptImgEditor);
  slblPathEBook1 = Named(new QLabel(QStringLiteral("_E-book"), this), "slblPathEBook1");
  sedtPathEBook1 = Named(new QLineEdit(this), "sedtPathEBook1");
  sbbtnOptEBook1 = Named(new QPushButton(this), "sbbtnOptEBook1");
  LinkAction(sbbtnOptEBook1, actOptEBook1);
  swlblEBookInfo = Named(new TWebLabel(this), "swlblEBookInfo");
  swlblEBookInfo->setText(QStringLiteral("_About the e-book"));
  GPaths->addWidget(slblJPGQual, 0, 0);
  GPaths->addWidget(spnedtJPGQual, 0, 1);
  GPaths->addWidget(slblPathImageEditor, 1, 0);
  GPaths->addWidget(sedtPathImageEditor, 1, 1);
  GPaths->addWidget(sbbtnOptImgEditor, 1, 2);
  GPaths->addWidget(slblPathEBook1, 2, 0);
  GPaths->addWidget(sedtPathEBook1, 2, 1);
  GPaths->addWidget(sbbtnOptEBook1, 2, 2);
  GPaths->addWidget(swlblEBookInfo, 3, 1);
  GPaths->setColumnStretch(1, 1);
  L->addLayout(GPaths);

  auto* Buttons = new QHBoxLayout;
  sbbtnOK = Named(new QPushButton(this), "sbbtnOK");
  sbbtnCancel = Named(new QPushButton(this), "sbbtnCancel");
  LinkAction(sbbtnOK, actOptOK);
  LinkAction(sbbtnCancel, actOptCancel);
  for (QPushButton* P : {sbbtnOptImgEditor, sbbtnOptEBook1}) P->setFixedWidth(32);
  Buttons->addStretch(1);
  Buttons->addWidget(sbbtnOK);
  Buttons->addWidget(sbbtnCancel);
  L->addLayout(Buttons);
  for (TWebLabel* W : {swlblSkinDownload, swlblEBookInfo}) {
    W->setCursor(Qt::PointingHandCursor);
    QFont F = W->font();
    F.setUnderline(true);
    W->setFont(F);
  }
  // The height of 0 is raised to the layout's minimum, so the dialog opens 520 wide and as low as
  // its rows allow.
  resize(520, 0);

  using CC = TComponentClass;
  auto& R = TFormComponents::Of(this);
  // The class is stated per control because the Qt type does not decide it: sbbtnOptImgEditor and
  // sbbtnOK are both QPushButton, yet one is listed as TsSpeedButton and the other as TsBitBtn.
  const std::pair<QObject*, CC> Items[] = {
      {slblSprache, CC::TsLabel},       {scbSprache, CC::TsComboBox},
      {slblSkin, CC::TsLabel},          {slblSkinname, CC::TsLabel},
      {sbbtnSkin, CC::TsSpeedButton},   {slblOptSkinversion1, CC::TsLabel},
      {slblOptSkinversion2, CC::TsLabel}, {swlblSkinDownload, CC::TsWebLabel},
      {sckbOpenWithLastUsedFolder, CC::TsCheckBox}, {sckbRemoveCorrupted, CC::TsCheckBox},
      {sckbMaxSize, CC::TsCheckBox},    {sckbOLM, CC::TsCheckBox},
      {sckbThunderbird, CC::TsCheckBox}, {slblJPGQual, CC::TsLabel},
      {spnedtJPGQual, CC::TsSpinEdit},  {slblPathImageEditor, CC::TsLabel},
      {sedtPathImageEditor, CC::TsEdit}, {sbbtnOptImgEditor, CC::TsSpeedButton},
      {slblPathEBook1, CC::TsLabel},    {sedtPathEBook1, CC::TsEdit},
      {sbbtnOptEBook1, CC::TsSpeedButton}, {swlblEBookInfo, CC::TsWebLabel},
      {sbbtnOK, CC::TsBitBtn},          {sbbtnCancel, CC::TsBitBtn},
  };
  for (const auto& [Object, Class] : Items) R.Add(Object, Class);
  for (QAction* A : actions()) R.Add(A, CC::TAction);

  GuardedAction(actSkin, this, "TfOptLMR.actSkinExecute", &TfOptLMR::actSkinExecute);
  GuardedAction(actOptEBook1, this, "TfOptLMR.actOptEBook1Execute", &TfOptLMR::actOptEBook1Execute);
  GuardedAction(actOptImgEditor, this, "TfOptLMR.actOptImgEditorExecute", &TfOptLMR::actOptImgEditorExecute);
  GuardedAction(actOptOK, this, "TfOptLMR.actOptOKExecute", &TfOptLMR::actOptOKExecute);
  GuardedAction(actOptCancel, this, "TfOptLMR.actOptCancelExecute", &TfOptLMR::actOptCancelExecute);
  // activated comes from a choice by the user, not from setCurrentIndex, so filling or resetting
  // the list in code does not switch the language.
  GuardedConnect(scbSprache, &QComboBox::activated, this, "TfOptLMR.scbSpracheChange", [this] { scbSpracheChange(); });
  // toggled, unlike clicked, also fires when code changes the state. The exclusion of the two mail
  // boxes and the reset at the end of FormActivate both have to reckon with that.
  GuardedConnect(sckbOLM, &QCheckBox::toggled, this, "TfOptLMR.sckbOLMClick", [this] { sckbOLMClick(); });
  GuardedConnect(sckbThunderbird, &QCheckBox::toggled, this, "TfOptLMR.sckbThunderbirdClick",
                 [this] { sckbThunderbirdClick(); });
  for (QCheckBox* C : {sckbOpenWithLastUsedFolder, sckbRemoveCorrupted, sckbMaxSize})
    GuardedConnect(C, &QCheckBox::toggled, this, "TfOptLMR.sckbOpenWithLastUsedFolderClick",
                   [this] { sckbOpenWithLastUsedFolderClick(); });
  for (QLineEdit* E : {sedtPathImageEditor, sedtPathEBook1})
    GuardedConnect(E, &QLineEdit::textChanged, this, "TfOptLMR.sedtPathEBook1Change",
                   [this] { sedtPathEBook1Change(); });
  GuardedConnect(spnedtJPGQual, &QSpinBox::valueChanged, this, "TfOptLMR.spnedtJPGQualChange",
                 [this] { spnedtJPGQualChange(); });
  // One filter serves both web labels, so the callback tells them apart by the watched object.
  auto* Clicks = new TClickFilter(this, [this](QObject* W) {
    if (W == swlblSkinDownload) Guarded(this, "TfOptLMR.swlblSkinDownloadClick", [this] { swlblSkinDownloadClick(); });
    if (W == swlblEBookInfo) Guarded(this, "TfOptLMR.swlblEBookInfoClick", [this] { swlblEBookInfoClick(); });
  });
  swlblSkinDownload->installEventFilter(Clicks);
  swlblEBookInfo->installEventFilter(Clicks);
  FormCreate();
}

// Reads M.sLangFile at each call, so texts fetched after ApplyLanguage are already in the new
// language.
std::string TfOptLMR::Msg(const char* Key) const { return GetLangMessage(Key, M.sLangFile, false); }

// Marks the controls as not yet filled; the next show fills them.
void TfOptLMR::FormCreate() { bStart = true; }

// A show event can come more than once for the same dialog; the bStart test in FormActivate keeps
// later ones from overwriting what the user has entered.
void TfOptLMR::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  Guarded(this, "TfOptLMR.FormActivate", [this] { FormActivate(); });
}

void TfOptLMR::FormActivate() {
  if (!bStart) return;
  if (QFileInfo(QStr(M.sLangFile)).isFile()) TranslateForm(this, M.sLangFile, false);
  if (M.bRTL) SetRightToLeft(this, true);
  {
    QSignalBlocker B(scbSprache);
    scbSprache->clear();
    // Stays -1 when no entry carries the code M.sLang, and the box then shows no selection. With
    // duplicate codes the first entry wins.
    int Selected = -1;
    for (int i = 0; i < M.slLang->Count(); ++i) {
      scbSprache->addItem(QStr(M.slLang->ValueFromIndex(i)));
      if (Selected < 0 && M.slLang->Names(i) == M.sLang) Selected = i;
    }
    scbSprache->setCurrentIndex(Selected);
  }
  // Remembered before the user can pick anything; reject() compares against these two to see what
  // to undo, and OK uses fOldLang to see whether the language must be written.
  fOldLang = M.sLang;
  fOldSkin = M.sSkinManager1->SkinName;
  ShowSkin();
  spnedtJPGQual->setValue(M.iJPGQual);
  setWindowTitle(QStr("MORVA Lumora - " + Msg("MsgSettings")));
  sedtPathEBook1->setText(QStr(M.sEBK));
  sedtPathImageEditor->setText(QStr(M.sImgEditor));
  sckbOpenWithLastUsedFolder->setChecked(M.bShowLastFolder);
  sckbRemoveCorrupted->setChecked(M.bRemoveCorrupted);
  sckbMaxSize->setChecked(M.bMaxSize);
  sckbOLM->setChecked(M.bOLM);
  // Set after sckbOLM, so if both settings are true this box wins: its handler unticks the other.
  sckbThunderbird->setChecked(M.bTB);
  // Must follow the setters above, since each value that differs from the control's state fires a
  // signal that ends in Changed() and would leave OK enabled with nothing edited.
  actOptOK->setEnabled(false);
  bOptChanged = false;
  bStart = false;
}

// The common end of the edit handlers. bOptChanged decides whether OK stores anything, and the
// enabled action lets the user reach it.
void TfOptLMR::Changed() {
  bOptChanged = true;
  actOptOK->setEnabled(true);
}

// The two mail boxes exclude each other, but both may be off. Ticking this one unticks the other,
// whose handler then runs with isChecked() false and so does not come back here; Changed() just
// runs twice.
void TfOptLMR::sckbOLMClick() {
  if (sckbOLM->isChecked()) sckbThunderbird->setChecked(false);
  Changed();
}

void TfOptLMR::sckbThunderbirdClick() {
  if (sckbThunderbird->isChecked()) sckbOLM->setChecked(false);
  Changed();
}

void TfOptLMR::sckbOpenWithLastUsedFolderClick() { Changed(); }
void TfOptLMR::sedtPathEBook1Change() { Changed(); }
void TfOptLMR::spnedtJPGQualChange() { Changed(); }

// Uses OpenDialogRunner when one is set, otherwise the real file dialog. The chosen name goes into
// the edit field, whose textChanged signal then marks the dialog as changed.
void TfOptLMR::actOptEBook1Execute() {
  auto Run = OpenDialogRunner ? OpenDialogRunner
                              : [this](const std::string& C, const std::string& F, int I, const std::string& T) {
                                  return RunOpenDialog(this, C, F, I, T);
                                };
  // Both browse actions share the filter text and differ in the entry preselected: the second
  // here, the first for the image editor.
  const std::string N = Run(StdStr(sedtPathEBook1->text()), Msg("MsgImportFilter"), 2, Msg("MsgImportTitle1"));
  if (!N.empty()) sedtPathEBook1->setText(QStr(N));
}

void TfOptLMR::actOptImgEditorExecute() {
  auto Run = OpenDialogRunner ? OpenDialogRunner
                              : [this](const std::string& C, const std::string& F, int I, const std::string& T) {
                                  return RunOpenDialog(this, C, F, I, T);
                                };
  const std::string N =
      Run(StdStr(sedtPathImageEditor->text()), Msg("MsgImportFilter"), 1, Msg("MsgImportTitle2"));
  if (!N.empty()) sedtPathImageEditor->setText(QStr(N));
}

// Copies the controls to M, brings the main window in line, then writes the file. accept() is
// reached without changes too, but not after a failed write.
void TfOptLMR::actOptOKExecute() {
  if (bOptChanged) {
    THourglass Wait;
    M.sEBK = StdStr(sedtPathEBook1->text());
    M.bShowLastFolder = sckbOpenWithLastUsedFolder->isChecked();
    M.iJPGQual = spnedtJPGQual->value();
    M.sImgEditor = StdStr(sedtPathImageEditor->text());
    M.bRemoveCorrupted = sckbRemoveCorrupted->isChecked();
    M.bOLM = sckbOLM->isChecked();
    M.bTB = sckbThunderbird->isChecked();
    // Kept to compare after the bit is set or cleared, so the folder is listed again just when the
    // choice really flipped and not at every OK.
    const unsigned WasOptions = M.iefmvMain->IOOptionsEx;
    if (M.bRemoveCorrupted)
      M.iefmvMain->IOOptionsEx |= ieixRemoveCorrupted;
    else
      M.iefmvMain->IOOptionsEx &= ~ieixRemoveCorrupted;
    // The folder shows the choice at once (device items are not files).
    if (M.iefmvMain->IOOptionsEx != WasOptions && !M.bDevices) M.iefmvMain->RelistKeepingSelection();
    M.bMaxSize = sckbMaxSize->isChecked();
    M.actImgEditor->setEnabled(M.ImageEditorAvailable());
    // A path of nothing but spaces or tabs counts as no e-book and disables the action, though the
    // text is stored as typed.
    M.actEBK->setEnabled(!Trim(M.sEBK).empty());
    // Most of these keys have no other writer: a failed write is told and
    // the dialog stays open with its changes, so OK can write again.
    try {
      TMemIniFile Ini(M.sPath + "MORVALMR.ini");
      Ini.WriteInteger("GENERAL", "JPGQuality", M.iJPGQual);
      Ini.WriteString("GENERAL", "EBook", M.sEBK);
      Ini.WriteBool("GENERAL", "LoadLastFolder", M.bShowLastFolder);
      Ini.WriteBool("GENERAL", "RemoveCorrupted", M.bRemoveCorrupted);
      Ini.WriteBool("GENERAL", "MaxSize", M.bMaxSize);
      Ini.WriteString("GENERAL", "ImageEditor", M.sImgEditor);
      Ini.WriteBool("GENERAL", "OLM", M.bOLM);
      Ini.WriteBool("GENERAL", "Thunderbird", M.bTB);
      // M.sLang was already switched by ApplyLanguage, so it is compared with the code from the
      // first show; picking another language and going back writes nothing.
      if (M.sLang != fOldLang) Ini.WriteString("GENERAL", "Language", M.sLang);
      Ini.UpdateFile();
    } catch (const Exception& E) {
      // Ends the wait cursor before the message box, which waits for the user.
      Wait.Restore();
      ShowFunctionError("TfOptLMR.actOptOKExecute", Msg("MsgErrorGeneral") + "\r\n" + E.Message);
      return;
    }
    // Reached only after the write went through; on a failure the flag stays true, which is what
    // makes a second OK write again.
    bOptChanged = false;
  }
  accept();
}

// Leads to reject(), where QDialog also sends Esc and the window's close button, so the undoing
// has one place.
void TfOptLMR::actOptCancelExecute() { reject(); }

void TfOptLMR::reject() {
  bOptChanged = false;
  actOptOK->setEnabled(false);
  // What was tried for a look goes back; nothing of it was stored.
  if (!bStart) {
    // Skipped while bStart is true, because the remembered names are still empty then and would be
    // applied as a language and a skin. Both are undone before the dialog closes.
    if (M.sLang != fOldLang) ApplyLanguage(fOldLang);
    if (M.sSkinManager1->SkinName != fOldSkin) ApplySkin(fOldSkin);
  }
  QDialog::reject();
}

// The list shows captions, so the code is looked up again from the text in M.slLang; the first
// entry with that caption counts.
void TfOptLMR::scbSpracheChange() {
  const std::string Shown = StdStr(scbSprache->currentText());
  std::string Code;
  for (int i = 0; i < M.slLang->Count(); ++i)
    if (M.slLang->ValueFromIndex(i) == Shown) {
      Code = M.slLang->Names(i);
      break;
    }
  if (Code.empty() || Code == M.sLang) return;
  // For the code "NL" this looks for MorvaLMR_NL.lng in any case of letters. The check has to come
  // before ApplyLanguage, which sets the path without testing it.
  const std::string File = TfMainLMR::FindFileNoCase(M.sPathLang, "MorvaLMR_" + Code + ".lng");
  if (!QFileInfo(QStr(File)).isFile()) {
    // The language in use stays, and so does its entry in the list.
    ShowFunctionError("TfOptLMR.scbSpracheChange", Msg("MsgLangFileNotFound") + " " + File);
    QSignalBlocker B(scbSprache);
    for (int i = 0; i < M.slLang->Count(); ++i)
      if (M.slLang->Names(i) == M.sLang) scbSprache->setCurrentIndex(i);
    return;
  }
  ApplyLanguage(Code);
  Changed();
}

// Serves both the choice in the list and the way back in reject(), so it does not call Changed()
// itself. M.sLang and M.sLangFile come first because the steps below, Msg() included, read them.
void TfOptLMR::ApplyLanguage(const std::string& Code) {
  M.sLang = Code;
  M.sLangFile = TfMainLMR::FindFileNoCase(M.sPathLang, "MorvaLMR_" + Code + ".lng");
  UseInterfaceLanguage(Code, M.sLangFile);
  TranslateForm(&M, M.sLangFile, false);
  M.RetranslateDone();
  TranslateForm(this, M.sLangFile, false);
  // True when M.slRTL holds the code, in any letter case. The layouts are touched only if the
  // direction differs from the present one, so going from one left-to-right language to another
  // mirrors nothing.
  bool Rtl = false;
  for (int i = 0; i < M.slRTL->Count(); ++i)
    Rtl = Rtl || QString::compare(QStr((*M.slRTL)[i]), QStr(M.sLang), Qt::CaseInsensitive) == 0;
  if (Rtl != M.bRTL) {
    M.bRTL = Rtl;
    SetRightToLeft(&M, Rtl);
    SetRightToLeft(this, Rtl);
    ProcessMessages();
  }
  // The title is put together from a fixed part and a message, so it is built anew after
  // TranslateForm, as are the status panel and the skin caption, which depend on the language
  // file.
  setWindowTitle(QStr("MORVA Lumora - " + Msg("MsgSettings")));
  M.SetStatusPanelText(5, QStr(SkinStatusText(M.sSkinManager1->SkinName, M.sLangFile)));
  M.StatusbarLink();
  ShowSkin();
}

void TfOptLMR::actSkinExecute() {
  TsSkinManager& S = *M.sSkinManager1;
  const std::string Chosen = SelectSkin(S, S.SkinName, M.sLangFile, this);
  // Getting the current name back changes nothing and does not mark the dialog as changed.
  if (Chosen != S.SkinName) {
    ApplySkin(Chosen);
    Changed();
  }
}

// The main window's change handler follows the skin (colours, status bar).
void TfOptLMR::ApplySkin(const std::string& Name) {
  TsSkinManager& S = *M.sSkinManager1;
  // The name is changed while the manager is inactive and takes effect with SetActive(true);
  // ShowSkin comes last so that the label reads the new name.
  S.SetActive(false);
  S.SkinName = Name;
  S.SetActive(true);
  ShowSkin();
}

// Needed after a change of skin and after one of language, since the caption depends on both.
void TfOptLMR::ShowSkin() {
  slblSkinname->setText(SkinCaption(M.sSkinManager1->SkinName, M.sLangFile));
  slblOptSkinversion2->setText(QStr(SkinVersion()));
}

void TfOptLMR::swlblSkinDownloadClick() {
  // Asks first and names the version the skins must suit; any answer but yes opens nothing.
  if (AskQuestion(Msg("MsgSkinDL1") + " " + SkinVersion() + "\r\n" + Msg("MsgSkinDL2"), false) != mrYes) return;
  const std::string Page = LanguagePage(M.sLang, "skins.html");
  if (!M.ShellOpen(Page)) ShowErrorMessage(Msg("MsgErrorGeneral") + DesktopOpenFailureLines(Page));
}

// Opens the page without asking. As M.sLang follows the list at once, a language just picked
// already decides the page: with "ES" it is /es/ebook.html.
void TfOptLMR::swlblEBookInfoClick() {
  const std::string Page = LanguagePage(M.sLang, "ebook.html");
  if (!M.ShellOpen(Page)) ShowErrorMessage(Msg("MsgErrorGeneral") + DesktopOpenFailureLines(Page));
}
