// The copy and move dialog: design, the history and favourites in the
// settings file, and the run over MultiTransferFiles.
#include "fMulti.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include "derorirfoldermview.h"
#include "frmMainLMR.h"
#include "inifiles.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "rtlexcept.h"
#include "taskbarprogress.h"
#include "uifiledialog.h"
#include "uiforms.h"
#include "uiguard.h"
#include "windesign.h"

// Lets the user choose a target folder, then copies or moves a set of files into it, shows the
// progress and closes. The constructor builds the widgets, registers them and translates them; the
// first showEvent runs FormActivate, which fills both folder lists from the settings file and ties
// the main button to copy or move. Both actions end in Run, which checks the folder, transfers,
// adds the folder to the history list and closes. Closing goes through done(), where FormClose
// writes the lists back, so list edits live only in the widgets until then.
TfMulti* fMulti = nullptr;

namespace {

std::vector<std::string> ListItems(const QListWidget* L) {
  std::vector<std::string> R;
  for (int i = 0; i < L->count(); ++i) R.push_back(StdStr(L->item(i)->text()));
  return R;
}

// Takes what follows the first '=' of each line, so "2=/data/a=b" gives "/data/a=b", and a line
// without '=' is taken whole. The list is cleared before the section is looked up, so a missing
// section leaves it empty.
void FillList(QListWidget* L, const TMemIniFile& Ini, const char* Section) {
  L->clear();
  if (!Ini.SectionExists(Section)) return;
  TStringList Lines;
  Ini.ReadSectionValues(Section, Lines);
  for (int i = 0; i < Lines.Count(); ++i) {
    const std::string& Line = Lines[i];
    const size_t Eq = Line.find('=');
    L->addItem(QStr(Eq == std::string::npos ? Line : Line.substr(Eq + 1)));
  }
}

// The old section is erased first, because a shorter list would otherwise leave the higher numbers
// of the earlier one behind. Keys are numbered again from 1 in list order; an empty list writes no
// entries.
void WriteList(TMemIniFile& Ini, const char* Section, const QListWidget* L) {
  if (Ini.SectionExists(Section)) Ini.EraseSection(Section);
  int n = 0;
  for (const std::string& V : ListItems(L)) Ini.AppendValue(Section, std::to_string(++n), V);
}

}  // namespace

// The order of the last three calls matters: the widget pointers have no initial value,
// BuildComponents sets them, and registering and translating need them set.
TfMulti::TfMulti(TfMainLMR& Owner, int Kind, std::vector<std::string> Files, QWidget* Parent)
    : QDialog(Parent ? Parent : &Owner), iKind(Kind), MindFiles(std::move(Files)), M(Owner) {
  setObjectName(QStringLiteral("fMulti"));
  setWindowTitle(QStringLiteral("MORVA Lumora"));
  setModal(true);
  fMulti = this;
  BuildComponents();
  RegisterComponents();
  FormCreate();
}

// The global is cleared only if it still points here, so destroying an older dialog does not wipe
// the pointer to a newer one.
TfMulti::~TfMulti() {
  if (fMulti == this) fMulti = nullptr;
}

std::string TfMulti::Msg(const char* Key) const { return GetLangMessage(Key, M.sLangFile, false); }

namespace {

// The reason of a failed run in the user's language where the language file
// has it, else as the run gave it.
std::string UserReason(const TMultiRunResult& R, const std::string& LangFile) {
  const std::string Text = R.ReasonKey.empty() ? std::string() : GetLangMessage(R.ReasonKey, LangFile, false);
  if (Text.empty()) return R.Reason;
  // The detail goes on a line of its own and only with a translated text; without a translation
  // R.Reason stands alone.
  return Text + (R.Detail.empty() ? "" : "\r\n" + R.Detail);
}

// Repacks the folder check's reason as a run result, so that both kinds of failure share the same
// fallback from translated to plain text.
std::string UserReason(const TMultiReason& Why, const std::string& LangFile) {
  TMultiRunResult R;
  R.Reason = Why.Text();
  R.ReasonKey = Why.Key;
  R.Detail = Why.Detail;
  return UserReason(R, LangFile);
}

}  // namespace

// The name is appended directly, so M.sPath has to end with a path separator.
std::string TfMulti::IniName() const { return M.sPath + "MORVALMR.ini"; }

void TfMulti::BuildComponents() {
  // Creates one action and stores it in the given field. Adding it to the dialog itself makes its
  // shortcut work without a visible button, and it is also how RegisterComponents finds it through
  // actions().
  auto Action = [this](QAction** Field, const char* Name, const char* Caption, const char* Shortcut = "") {
    auto* A = Named(new QAction(QString::fromUtf8(Caption), this), Name);
    if (*Shortcut) A->setShortcut(QKeySequence(QString::fromLatin1(Shortcut)));
    A->setShortcutContext(Qt::WindowShortcut);
    addAction(A);
    *Field = A;
  };
  Action(&actCopyM, "actCopyM", "_Kopieren");
  Action(&actMoveM, "actMoveM", "_Verschieben");
  Action(&actClose, "actClose", "_Schließen", "Esc");
  Action(&actSelectFolder, "actSelectFolder", "...");
  Action(&actDeleteHistory, "actDeleteHistory", "_Historie löschen");
  Action(&actAddToFavorites, "actAddToFavorites", "_Zu Favoriten hinzufügen");
  Action(&actMoveToFavorites, "actMoveToFavorites", "_Zu Favoriten verschieben");
  Action(&actRemove, "actRemove", "_Entfernen");
  Action(&actCreateFoldername, "actCreateFoldername", "_Create Foldername", "Ctrl+Alt+F");
  actCreateFoldername->setEnabled(false);
  actCreateFoldername->setVisible(false);

  setFixedSize(606, 544);
  auto* Root = new QVBoxLayout(this);
  Root->setContentsMargins(12, 10, 12, 10);
  slblDestFolder = Named(new QLabel(QStringLiteral("_Select Destination Folder:"), this), "slblDestFolder");
  Root->addWidget(slblDestFolder);
  auto* Row = new QHBoxLayout();
  sedtFolder = Named(new QLineEdit(this), "sedtFolder");
  sbbtnPath = Named(new QPushButton(this), "sbbtnPath");
  sbbtnPath->setFixedWidth(32);
  LinkAction(sbbtnPath, actSelectFolder);
  Row->addWidget(sedtFolder);
  Row->addWidget(sbbtnPath);
  Root->addLayout(Row);
  slblDestFolder->setBuddy(sedtFolder);

  auto* Prog = new QHBoxLayout();
  sggMulti = Named(new QProgressBar(this), "sggMulti");
  sggMulti->setFormat(QStringLiteral("%p%"));
  sggMulti->setVisible(false);
  slblProgress = Named(new QLabel(QStringLiteral("0 / 0"), this), "slblProgress");
  slblProgress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  slblProgress->setMinimumWidth(90);
  Prog->addWidget(sggMulti, 1);
  Prog->addWidget(slblProgress);
  Root->addLayout(Prog);

  slblHistory = Named(new QLabel(QString::fromUtf8("Doppelklick zum Übernehmen des Oordners:"), this), "slblHistory");
  Root->addWidget(slblHistory);
  spcFolder = Named(new QTabWidget(this), "spcFolder");
  stbsHist = Named(new QWidget(), "stbsHist");
  stbsFav = Named(new QWidget(), "stbsFav");
  slbHistory = Named(new QListWidget(stbsHist), "slbHistory");
  slbFavorites = Named(new QListWidget(stbsFav), "slbFavorites");
  // Each page gets a layout that lets its list fill it. The custom policy is what makes the lists
  // emit customContextMenuRequested, which opens the two menus further down.
  for (auto [Page, List] : {std::pair{stbsHist, slbHistory}, std::pair{stbsFav, slbFavorites}}) {
    auto* L = new QVBoxLayout(Page);
    L->setContentsMargins(2, 2, 2, 2);
    L->addWidget(List);
    List->setContextMenuPolicy(Qt::CustomContextMenu);
  }
  spcFolder->addTab(stbsHist, QStringLiteral("_Historie"));
  spcFolder->addTab(stbsFav, QStringLiteral("_Favoriten"));
  Root->addWidget(spcFolder, 1);

  pmHist = Named(new QMenu(this), "pmHist");
  pmHist->addAction(actAddToFavorites);
  pmHist->addAction(actMoveToFavorites);
  pmFav = Named(new QMenu(this), "pmFav");
  pmFav->addAction(actRemove);

  sckbLastUsedAsDefault =
      Named(new QCheckBox(QStringLiteral("_Zuletzt verwendeten Ordner vorgeben"), this), "sckbLastUsedAsDefault");
  Root->addWidget(sckbLastUsedAsDefault);

  auto* Bottom = new QHBoxLayout();
  sbbtnDelHist = Named(new QPushButton(this), "sbbtnDelHist");
  LinkAction(sbbtnDelHist, actDeleteHistory);
  sbbtnDoIt = Named(new QPushButton(this), "sbbtnDoIt");
  // Enter in the folder field triggers this button. The other buttons have autoDefault switched
  // off, since a focused autoDefault button would take over the default role in a QDialog.
  sbbtnDoIt->setDefault(true);
  sbbtnDoIt->setAutoDefault(true);
  sbbtnClose = Named(new QPushButton(this), "sbbtnClose");
  sbbtnClose->setAutoDefault(false);
  sbbtnDelHist->setAutoDefault(false);
  sbbtnPath->setAutoDefault(false);
  LinkAction(sbbtnClose, actClose);
  Bottom->addWidget(sbbtnDelHist);
  Bottom->addStretch(1);
  Bottom->addWidget(sbbtnDoIt);
  Bottom->addWidget(sbbtnClose);
  Root->addLayout(Bottom);

  GuardedAction(actCopyM, this, "TfMulti.actCopyMExecute", &TfMulti::actCopyMExecute);
  GuardedAction(actMoveM, this, "TfMulti.actMoveMExecute", &TfMulti::actMoveMExecute);
  GuardedAction(actClose, this, "TfMulti.actCloseExecute", &TfMulti::actCloseExecute);
  GuardedAction(actSelectFolder, this, "TfMulti.actSelectFolderExecute", &TfMulti::actSelectFolderExecute);
  GuardedAction(actDeleteHistory, this, "TfMulti.actDeleteHistoryExecute", &TfMulti::actDeleteHistoryExecute);
  GuardedAction(actAddToFavorites, this, "TfMulti.actAddToFavoritesExecute", &TfMulti::actAddToFavoritesExecute);
  GuardedAction(actMoveToFavorites, this, "TfMulti.actMoveToFavoritesExecute", &TfMulti::actMoveToFavoritesExecute);
  GuardedAction(actRemove, this, "TfMulti.actRemoveExecute", &TfMulti::actRemoveExecute);
  // The clicked item is dropped from the signal, because the handlers read the list's current item
  // themselves.
  GuardedConnect(slbHistory, &QListWidget::itemDoubleClicked, this, "TfMulti.slbHistoryDblClick",
                 [this] { slbHistoryDblClick(); });
  GuardedConnect(slbFavorites, &QListWidget::itemDoubleClicked, this, "TfMulti.slbFavoritesDblClick",
                 [this] { slbFavoritesDblClick(); });
  // An item view reports the position in viewport coordinates, so it is mapped through the
  // viewport and not through the list widget, whose frame would shift the menu.
  connect(slbHistory, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& P) { pmHist->popup(slbHistory->viewport()->mapToGlobal(P)); });
  connect(slbFavorites, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& P) { pmFav->popup(slbFavorites->viewport()->mapToGlobal(P)); });
}

// Enters each widget under its component class. It has to run after BuildComponents, and a widget
// added there needs its own line here; actions are picked up by the loop at the end.
void TfMulti::RegisterComponents() {
  using CC = TComponentClass;
  auto& R = TFormComponents::Of(this);
  R.Add(this, CC::TForm);
  R.Add(slblDestFolder, CC::TsLabel);
  R.Add(sedtFolder, CC::TsEdit);
  R.Add(sbbtnPath, CC::TsBitBtn);
  R.Add(slblProgress, CC::TsLabel);
  R.Add(slblHistory, CC::TsLabel);
  R.Add(spcFolder, CC::TsPageControl);
  R.Add(stbsHist, CC::TsTabSheet);
  R.Add(stbsFav, CC::TsTabSheet);
  R.Add(slbHistory, CC::TsListBox);
  R.Add(slbFavorites, CC::TsListBox);
  R.Add(sckbLastUsedAsDefault, CC::TsCheckBox);
  R.Add(sbbtnDoIt, CC::TsBitBtn);
  R.Add(sbbtnClose, CC::TsBitBtn);
  R.Add(sbbtnDelHist, CC::TsBitBtn);
  for (QAction* A : actions()) R.Add(A, CC::TAction);
}

// Without a chosen language or an existing language file the captions set in BuildComponents stay.
// Setting bStart arms the FormActivate call of the first showEvent.
void TfMulti::FormCreate() {
  if (!M.sLang.empty() && QFileInfo::exists(QStr(M.sLangFile))) TranslateForm(this, M.sLangFile, false);
  if (M.bRTL) SetRightToLeft(this, true);
  bStart = true;
}

// Showing the dialog again does not refill it, because FormActivate clears bStart at its end.
void TfMulti::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  if (bStart) Guarded(this, "TfMulti.FormActivate", [this] { FormActivate(); });
}

// Kinds 2 and 3 return the names given to the constructor. Other kinds read the main view's
// selection afresh on each call, in the order the view reports it, and give an empty list when
// there is no view.
std::vector<std::string> TfMulti::Items() const {
  if (iKind == 2 || iKind == 3) return MindFiles;
  std::vector<std::string> R;
  if (!M.iefmvMain) return R;
  for (int Index : M.iefmvMain->MultiSelectedImages()) R.push_back(M.iefmvMain->ImageFileName(Index));
  return R;
}

// bStart is cleared as the last step, so an exception that escapes earlier leaves the set-up to be
// tried again on the next show.
void TfMulti::FormActivate() {
  if (!bStart) return;
  const bool Move = iKind == 1 || iKind == 3;
  std::string Title = ApplicationTitle();
  if (Title.empty()) Title = "MORVA Lumora";
  setWindowTitle(QStr(Title + " - " + Msg(Move ? "MsgTitleMulti1" : "MsgTitleMulti0")));
  // Kinds 1 and 3 move, the others copy. The main button takes over the chosen action, so a click
  // and the action reach the same handler.
  QAction* Run = Move ? actMoveM : actCopyM;
  LinkAction(sbbtnDoIt, Run);
  // Unreadable settings are reported, and the dialog still opens with whatever the lists hold by
  // then; a folder can be typed without them.
  try {
    TMemIniFile Ini(IniName());
    FillList(slbHistory, Ini, "HISTORY");
    FillList(slbFavorites, Ini, "FAVORITES");
  } catch (const std::exception& E) {
    ShowFunctionError("TfMulti.FormActivate", E.what());
  }
  sckbLastUsedAsDefault->setChecked(M.bUseLastFolderAsDefault);
  if (M.bUseLastFolderAsDefault) sedtFolder->setText(QStr(M.sLastUsedFolderMulti));
  spcFolder->setCurrentIndex(0);
  slblProgress->setText(QStringLiteral("0 / %1").arg(Items().size()));
  sedtFolder->setFocus();
  bStart = false;
}

void TfMulti::actCopyMExecute() { Run(false); }
void TfMulti::actMoveMExecute() { Run(true); }

// One run: the folder is checked first (an empty or relative folder is
// refused and the dialog stays open for a better one); then every item is
// copied or moved; a failing item ends the run with a box naming the file
// and the reason. Every run that started closes the dialog.
void TfMulti::Run(bool Move) {
  const std::string Folder = StdStr(sedtFolder->text());
  const std::string Where = Move ? "TfMulti.actMoveMExecute" : "TfMulti.actCopyMExecute";
  // An empty Reason means the folder is acceptable. A refusal returns before anything changes: no
  // history entry, no progress display, and fLastRun keeps its value.
  if (TMultiReason Problem = MultiFolderProblemReason(Folder); !Problem.Reason.empty()) {
    ShowFunctionError(Where, Msg("MsgMultiFolder") + "\r\n" + UserReason(Problem, M.sLangFile));
    sedtFolder->setFocus();
    return;
  }
  // Taken once, so the count and the transfer agree. For a device run the names serve only for the
  // count n, as RunDevices is not given them.
  const std::vector<std::string> Sources = Items();
  const int n = (int)Sources.size();
  // The keep-in-mind list (kinds 2 and 3) names local files in every mode.
  const bool Devices = M.bDevices && (iKind == 0 || iKind == 1);
  // A device move counts a copy and a deletion per item; the counter shows
  // items.
  const int PerItem = Devices && Move ? 2 : 1;
  // The maximum is at least 1, because a QProgressBar with the range 0 to 0 shows a busy animation
  // instead of a value. Moving 5 device items gives a range of 0 to 10.
  sggMulti->setRange(0, std::max(n * PerItem, 1));
  sggMulti->setValue(0);
  sggMulti->setVisible(true);
  slblProgress->setText(QStringLiteral("0 / %1").arg(n));
  // The taskbar button may be missing, and it follows copies only; a move leaves it untouched.
  TTaskbar* Bar = M.Taskbar1.get();
  if (Bar && !Move) {
    Bar->ProgressMaxValue = n;
    Bar->SetProgressValue(0);
    Bar->SetProgressState(tbpsNormal);
  }
  {
    // The inner block ends the hourglass before a failure box can open.
    THourglass Wait;
    try {
      const auto Progress = [&](int Handled) {
        sggMulti->setValue(Handled);
        if (Bar && !Move) Bar->SetProgressValue(Handled);
        // Integer division turns steps into items: in a device move of 5, step 7 shows "3 / 5",
        // since 7 / 2 is 3.
        slblProgress->setText(QStringLiteral("%1 / %2").arg(Handled / PerItem).arg(n));
        // repaint() draws the label at once; a plain update would wait for the event loop, which
        // does not run while this handler is busy.
        slblProgress->repaint();
      };
      fLastRun = Devices ? RunDevices(Folder, Move, Progress) : MultiTransferFiles(Sources, Folder, Move, Progress);
    } catch (const std::exception& E) {
      // An exception becomes an ordinary failed result, with the target folder in place of a file
      // name. The text is stored twice on purpose: UserReason uses Reason when the key has no
      // translation and Detail when it has one.
      fLastRun.FailedFile = Folder;
      fLastRun.Reason = E.what();
      fLastRun.ReasonKey = "MsgMultiRunError";
      fLastRun.Detail = E.what();
    }
    if (Bar && !Move) Bar->SetProgressState(tbpsNone);
  }
  QThread::msleep(100);
  // A folder that passed the check enters the history even if the run failed. This has to come
  // before actCloseExecute, because closing writes the lists to the settings file.
  AddToHistory(Folder);
  // The device list was read again by the run itself.
  if (Move && n >= 1 && M.iefmvMain && !Devices) M.iefmvMain->RefreshFileList();
  if (fLastRun.Failed())
    ShowFunctionError(Where, Msg(Move ? "MsgMultiMoveFailed" : "MsgMultiCopyFailed") + "\r\n" +
                                 fLastRun.FailedFile + "\r\n" + UserReason(fLastRun, M.sLangFile));
  actCloseExecute();
}

// Compares the exact text, so "/a" and "/a/" are two entries. A known folder keeps its place; a
// new one goes to the top, where _StoreLastUsedFolder looks for its fallback.
void TfMulti::AddToHistory(const std::string& Folder) {
  const QString F = QStr(Folder);
  for (int i = 0; i < slbHistory->count(); ++i)
    if (slbHistory->item(i)->text() == F) return;
  slbHistory->insertItem(0, F);
}

// Puts the choice into the main window's fields, from which the next dialog's FormActivate reads
// it. The typed folder wins over the top history entry, whether or not a run used it.
void TfMulti::_StoreLastUsedFolder() {
  M.bUseLastFolderAsDefault = sckbLastUsedAsDefault->isChecked();
  if (!M.bUseLastFolderAsDefault) return;
  const std::string Folder = StdStr(sedtFolder->text());
  if (!Folder.empty())
    M.sLastUsedFolderMulti = Folder;
  else if (slbHistory->count() > 0)
    M.sLastUsedFolderMulti = StdStr(slbHistory->item(0)->text());
  // With neither a folder nor a history the earlier last-used folder stays.
}

// The last-used folder is stored first, while the widgets still hold its values; close() then
// leads through QDialog to done().
void TfMulti::actCloseExecute() {
  _StoreLastUsedFolder();
  close();
}

// Accepting and rejecting both arrive here, so the lists are saved however the dialog ends.
void TfMulti::done(int Result) {
  Guarded(this, "TfMulti.FormClose", [this] { FormClose(); });
  QDialog::done(Result);
}

void TfMulti::FormClose() {
  if (fClosed) return;
  // Set before writing, so a second done() neither writes again nor repeats the error box after a
  // failed save.
  fClosed = true;
  try {
    // The file is read again so that its other sections survive. WriteList changes only the copy
    // in memory; nothing reaches the disk before UpdateFile.
    TMemIniFile Ini(IniName());
    WriteList(Ini, "HISTORY", slbHistory);
    WriteList(Ini, "FAVORITES", slbFavorites);
    Ini.UpdateFile();
  } catch (const std::exception& E) {
    ShowFunctionError("TfMulti.FormClose", E.what());
  }
}

void TfMulti::actSelectFolderExecute() {
  const QString Start = sedtFolder->text();
  const QString Dir = GetExistingFolder(this, QString(), Start);
  // A cancelled folder dialog gives an empty string, and the typed folder then stays.
  if (!Dir.isEmpty()) sedtFolder->setText(Dir);
}

void TfMulti::actDeleteHistoryExecute() { slbHistory->clear(); }

void TfMulti::actAddToFavoritesExecute() {
  QListWidgetItem* I = slbHistory->currentItem();
  // A list can have a current item that is not selected, for example after a Ctrl+click took the
  // selection away, so both are tested.
  if (!I || !I->isSelected()) {
    ShowFunctionError("TfMulti.actAddToFavoritesExecute", Msg("MsgHistToFavNoSelected"));
    return;
  }
  slbFavorites->addItem(I->text());
}

void TfMulti::actMoveToFavoritesExecute() {
  QListWidgetItem* I = slbHistory->currentItem();
  if (!I || !I->isSelected()) {
    ShowFunctionError("TfMulti.actMoveToFavoritesExecute", Msg("MsgHistToFavNoSelected"));
    return;
  }
  slbFavorites->addItem(I->text());
  delete slbHistory->takeItem(slbHistory->row(I));
}

void TfMulti::actRemoveExecute() {
  QListWidgetItem* I = slbFavorites->currentItem();
  if (!I || !I->isSelected()) {
    ShowFunctionError("TfMulti.actRemoveExecute", Msg("MsgHistToFavNoSelected"));
    return;
  }
  delete slbFavorites->takeItem(slbFavorites->row(I));
}

// Only fills the folder field; the run still needs the main button.
void TfMulti::slbHistoryDblClick() {
  if (QListWidgetItem* I = slbHistory->currentItem()) sedtFolder->setText(I->text());
}

void TfMulti::slbFavoritesDblClick() {
  if (QListWidgetItem* I = slbFavorites->currentItem()) sedtFolder->setText(I->text());
}
