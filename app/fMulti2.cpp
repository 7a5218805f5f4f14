// The container dialog: design, the check list and its selection actions,
// the preview, deleting the checked files, the mail hand-over (single files
// or one zip archive; composer, staging folder or the zuz helper) and writing
// the container back.
#include "fMulti2.h"

#include <zip.h>

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <map>

#include "derorirview.h"
#include "frmMainLMR.h"
#include "front/deroririo.h"
#include "record/ioparams.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "outlookmail.h"
#include "rtlexcept.h"
#include "sharedroutines.h"
#include "skins.h"
#include "uicontrols.h"
#include "uiforms.h"
#include "uiguard.h"
#include "windesign.h"

namespace fs = std::filesystem;

// Shows one of the main window's file containers (mail, upload or delete, by kind) as a list with
// check marks and applies the kind's action to the checked files. The first showEvent runs
// FormActivate, which fills the list from Container() and links the main button. Deleting and
// mailing take finished items out of the list, and the container itself changes only when done()
// runs FormClose, which rewrites it from what is left. iChecked mirrors the number of check marks;
// fFilling keeps bulk changes from disturbing it, and each of them ends with a recount.
TfMulti2* fMulti2 = nullptr;

namespace {

std::string BareName(const std::string& Path) { return fs::path(Path).filename().string(); }

// Goes through QString so that letters beyond ASCII are folded too: "Ä.JPG" and "ä.jpg" count as
// the same name.
std::string Lower(const std::string& S) { return StdStr(QStr(S).toLower()); }

}  // namespace

// The result runs parallel to Files, one name per file in the same order, and callers pair the two
// by index. Names differing only in case count as equal: a/x.jpg, b/X.jpg and c/x.jpg give
// "x.jpg", "X (2).jpg" and "x (3).jpg".
std::vector<std::string> DistinctBareNames(const std::vector<std::string>& Files) {
  std::vector<std::string> R;
  std::map<std::string, int> Taken;  // lower-cased names given so far
  for (const std::string& F : Files) {
    const fs::path P(BareName(F));
    std::string Name = P.string();
    // Each try is built from the original name P, so the numbers do not pile up as "x (2)
    // (3).jpg". A made-up name is checked as well, in case a file already carries it.
    for (int k = 2; Taken.count(Lower(Name)); ++k)
      Name = P.stem().string() + " (" + std::to_string(k) + ")" + P.extension().string();
    Taken[Lower(Name)] = 1;
    R.push_back(Name);
  }
  return R;
}

// Throws an Exception on any failure and then removes what lies under ZipName. An archive of an
// earlier mail is deleted at the start, so it cannot be mistaken for the new one.
void BuildMailArchive(const std::string& ZipName, const std::vector<std::string>& Files) {
  std::error_code EC;
  fs::remove(ZipName, EC);
  int Err = 0;
  zip_t* Z = zip_open(ZipName.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &Err);
  if (!Z) {
    // When zip_open fails there is no handle to ask, only the code in Err. The text is copied into
    // Why before zip_error_fini releases the memory it lives in.
    zip_error_t E;
    zip_error_init_with_code(&E, Err);
    const std::string Why = zip_error_strerror(&E);
    zip_error_fini(&E);
    throw Exception("the archive " + ZipName + " could not be created: " + Why);
  }
  // Gives up the archive without writing it and throws, so code after a Fail call is not reached.
  // Callers may use zip_strerror(Z) in the argument, because the text is built before zip_discard
  // frees Z.
  auto Fail = [&](const std::string& Text) {
    zip_discard(Z);
    fs::remove(ZipName, EC);
    throw Exception(Text);
  };
  const std::vector<std::string> Names = DistinctBareNames(Files);
  for (size_t i = 0; i < Files.size(); ++i) {
    // The file is opened here, so an unreadable file is named now and not
    // only when the archive is written.
    if (FILE* Probe = fopen(Files[i].c_str(), "rb"))
      fclose(Probe);
    else
      Fail("the file " + Files[i] + " cannot be read: " + std::strerror(errno));
    // Opening a folder for reading can succeed, so the probe above does not stop one.
    // is_regular_file follows links, so a link to a file is accepted.
    if (!fs::is_regular_file(Files[i], EC)) Fail("the file " + Files[i] + " is not a regular file");
    // Only registers the file, from offset 0 to its end. The data is read in zip_close, so the
    // files have to stay in place until then.
    zip_source_t* Src = zip_source_file(Z, Files[i].c_str(), 0, 0);
    if (!Src) Fail("the file " + Files[i] + " cannot be read: " + zip_strerror(Z));
    const zip_int64_t Index = zip_file_add(Z, Names[i].c_str(), Src, ZIP_FL_ENC_UTF_8);
    if (Index < 0) {
      // zip_file_add takes ownership of the source only on success; after a failure it has to be
      // freed here.
      zip_source_free(Src);
      Fail("the file " + Files[i] + " cannot be added to the archive: " + zip_strerror(Z));
    }
    if (zip_set_file_compression(Z, (zip_uint64_t)Index, ZIP_CM_DEFLATE, 0) != 0)
      Fail("the file " + Files[i] + " cannot be compressed: " + zip_strerror(Z));
  }
  // Reading, compressing and writing happen in this call, so most disk errors surface here. On
  // failure Z stays open, which is why Fail may still discard it; on success Z is freed and must
  // not be used again.
  if (zip_close(Z) != 0) Fail("the archive " + ZipName + " could not be written: " + zip_strerror(Z));
}

// BuildActions comes first because the buttons made in BuildComponents are linked to its actions,
// and RegisterComponents needs both.
TfMulti2::TfMulti2(TfMainLMR& Owner, int Kind, QWidget* Parent)
    : QDialog(Parent ? Parent : &Owner), iKind(Kind), M(Owner) {
  setObjectName(QStringLiteral("fMulti2"));
  setWindowTitle(QStringLiteral("MORVA Lumora"));
  setModal(true);
  fMulti2 = this;
  BuildActions();
  BuildComponents();
  RegisterComponents();
  FormCreate();
}

TfMulti2::~TfMulti2() {
  if (fMulti2 == this) fMulti2 = nullptr;
}

std::string TfMulti2::Msg(const char* Key) const { return GetLangMessage(Key, M.sLangFile, false); }

void TfMulti2::BuildActions() {
  // The action is added to the dialog so that its shortcut works and RegisterComponents finds it
  // through actions().
  auto Action = [this](QAction** Field, const char* Name, const char* Caption, const char* Shortcut = "") {
    auto* A = Named(new QAction(QString::fromUtf8(Caption), this), Name);
    if (*Shortcut) A->setShortcut(QKeySequence(QString::fromLatin1(Shortcut)));
    A->setShortcutContext(Qt::WindowShortcut);
    addAction(A);
    *Field = A;
  };
  Action(&actSelectAll, "actSelectAll", "_Alle auswählen");
  Action(&actDeselectAll, "actDeselectAll", "_Keine auswählen");
  Action(&actReverseSelection, "actReverseSelection", "_Auswahl umkehren");
  Action(&actRemoveAllNotCheckedFromList, "actRemoveAllNotCheckedFromList", "_Nicht markierte entfernen");
  Action(&actClose, "actClose", "_Schließen", "Esc");
  Action(&actMailM, "actMailM", "_E-Mail");
  Action(&actUploadM, "actUploadM", "_Hochladen");
  Action(&actDeleteM, "actDeleteM", "_Löschen");
  actUploadM->setEnabled(false);
  GuardedAction(actSelectAll, this, "TfMulti2.actSelectAllExecute", &TfMulti2::actSelectAllExecute);
  GuardedAction(actDeselectAll, this, "TfMulti2.actDeselectAllExecute", &TfMulti2::actDeselectAllExecute);
  GuardedAction(actReverseSelection, this, "TfMulti2.actReverseSelectionExecute",
                &TfMulti2::actReverseSelectionExecute);
  GuardedConnect(actRemoveAllNotCheckedFromList, &QAction::triggered, this,
                 "TfMulti2.actRemoveAllNotCheckedFromListExecute", [this] { actRemoveAllNotCheckedFromListExecute(); });
  GuardedAction(actClose, this, "TfMulti2.actCloseExecute", &TfMulti2::actCloseExecute);
  GuardedAction(actMailM, this, "TfMulti2.actMailMExecute", &TfMulti2::actMailMExecute);
  GuardedAction(actDeleteM, this, "TfMulti2.actDeleteMExecute", &TfMulti2::actDeleteMExecute);
}

void TfMulti2::BuildComponents() {
  resize(900, 640);
  auto* Root = new QVBoxLayout(this);
  Root->setContentsMargins(8, 8, 8, 8);
  slblHint = Named(new QLabel(this), "slblHint");
  slblHint->setWordWrap(true);
  Root->addWidget(slblHint);

  sSplitter1 = Named(new QSplitter(Qt::Horizontal, this), "sSplitter1");
  auto* Left = new QWidget(sSplitter1);
  auto* LL = new QVBoxLayout(Left);
  LL->setContentsMargins(0, 0, 0, 0);
  auto* Sel = new QHBoxLayout();
  // Switches autoDefault off, so that a focused button made here does not take Enter away from
  // sbbtnDoIt. The action has to exist already.
  auto Button = [this](QWidget* Parent, QAction* A, const char* Name) {
    auto* B = Named(new QPushButton(Parent), Name);
    B->setAutoDefault(false);
    LinkAction(B, A);
    return B;
  };
  sbbtnSelectAll = Button(Left, actSelectAll, "sbbtnSelectAll");
  sbbtnDeselectAll = Button(Left, actDeselectAll, "sbbtnDeselectAll");
  sbbtnReverseSelection = Button(Left, actReverseSelection, "sbbtnReverseSelection");
  for (QPushButton* B : {sbbtnSelectAll, sbbtnDeselectAll, sbbtnReverseSelection}) Sel->addWidget(B);
  LL->addLayout(Sel);
  scklbMulti = Named(new QListWidget(Left), "scklbMulti");
  // The highlight is separate from the check marks; deleting, mailing and removing go by the check
  // marks alone.
  scklbMulti->setSelectionMode(QAbstractItemView::ExtendedSelection);
  LL->addWidget(scklbMulti, 1);
  spnLeftBottom = Named(new TPanel(Left), "spnLeftBottom");
  auto* LB = new QVBoxLayout(spnLeftBottom);
  LB->setContentsMargins(0, 4, 0, 0);
  sbbtnRemoveNotChecked = Button(spnLeftBottom, actRemoveAllNotCheckedFromList, "sbbtnRemoveNotChecked");
  LB->addWidget(sbbtnRemoveNotChecked);
  sgbAttachment = Named(new QGroupBox(spnLeftBottom), "sgbAttachment");
  auto* AL = new QHBoxLayout(sgbAttachment);
  srbFiles = Named(new QRadioButton(QStringLiteral("_Einzelne Dateien"), sgbAttachment), "srbFiles");
  srbZip = Named(new QRadioButton(QStringLiteral("_Zip-Archiv"), sgbAttachment), "srbZip");
  // The two radio buttons exclude each other because they share the group box as parent.
  srbFiles->setChecked(true);
  AL->addWidget(srbFiles);
  AL->addWidget(srbZip);
  LB->addWidget(sgbAttachment);
  LL->addWidget(spnLeftBottom);

  auto* Right = new QWidget(sSplitter1);
  auto* RL = new QVBoxLayout(Right);
  RL->setContentsMargins(0, 0, 0, 0);
  slblFileSize = Named(new QLabel(Right), "slblFileSize");
  RL->addWidget(slblFileSize);
  ievMulti = Named(new TDerorIrView(Right), "ievMulti");
  ievMulti->setMinimumSize(200, 200);
  RL->addWidget(ievMulti, 1);
  sSplitter1->addWidget(Left);
  sSplitter1->addWidget(Right);
  sSplitter1->setStretchFactor(0, 1);
  sSplitter1->setStretchFactor(1, 1);
  Root->addWidget(sSplitter1, 1);

  // The upload kind's panel: 113 pixels above the bottom bar.
  spnBottomFTP = Named(new TPanel(this), "spnBottomFTP");
  // FormActivate takes the same 113 pixels off the window height for the kinds that hide this
  // panel, so the two numbers have to change together.
  spnBottomFTP->setFixedHeight(113);
  auto* FL = new QVBoxLayout(spnBottomFTP);
  FL->setContentsMargins(0, 0, 0, 0);
  spnBottomFTP->setVisible(false);
  Root->addWidget(spnBottomFTP);
  BuildFTPPanel();

  spnBottom = Named(new TPanel(this), "spnBottom");
  auto* BL = new QHBoxLayout(spnBottom);
  BL->setContentsMargins(0, 4, 0, 0);
  sbbtnClose = Button(spnBottom, actClose, "sbbtnClose");
  slblCheckedCount2 = Named(new QLabel(QStringLiteral("_Markiert:"), spnBottom), "slblCheckedCount2");
  slblCheckedCount = Named(new QLabel(QStringLiteral("0  "), spnBottom), "slblCheckedCount");
  sbbtnDoIt = Named(new QPushButton(spnBottom), "sbbtnDoIt");
  // The button has no action yet; FormActivate links the one that fits the kind.
  sbbtnDoIt->setDefault(true);
  BL->addWidget(sbbtnClose);
  BL->addStretch(1);
  BL->addWidget(slblCheckedCount2);
  BL->addWidget(slblCheckedCount);
  BL->addSpacing(12);
  BL->addWidget(sbbtnDoIt);
  Root->addWidget(spnBottom);

  // itemChanged is emitted for any change to an item, not just its check mark. Code that alters
  // items in another way has to set fFilling meanwhile, or the counter would move by one per
  // change.
  GuardedConnect(scklbMulti, &QListWidget::itemChanged, this, "TfMulti2.scklbMultiCheckChanging",
                 [this](QListWidgetItem* I) {
                   if (!fFilling) scklbMultiCheckChanging(I->checkState() == Qt::Checked);
                 });
  GuardedConnect(scklbMulti, &QListWidget::itemDoubleClicked, this, "TfMulti2.scklbMultiDblClick",
                 [this] { scklbMultiDblClick(); });
}

// Each widget to be registered needs its own line here; the actions are collected by the loop at
// the end.
void TfMulti2::RegisterComponents() {
  using CC = TComponentClass;
  auto& R = TFormComponents::Of(this);
  R.Add(this, CC::TForm);
  R.Add(slblHint, CC::TsLabel);
  R.Add(sbbtnSelectAll, CC::TsBitBtn);
  R.Add(sbbtnDeselectAll, CC::TsBitBtn);
  R.Add(sbbtnReverseSelection, CC::TsBitBtn);
  R.Add(scklbMulti, CC::TsCheckListBox);
  R.Add(spnLeftBottom, CC::TsPanel);
  R.Add(sbbtnRemoveNotChecked, CC::TsBitBtn);
  R.Add(sgbAttachment, CC::TsGroupBox);
  R.Add(srbFiles, CC::TsRadioButton);
  R.Add(srbZip, CC::TsRadioButton);
  R.Add(slblFileSize, CC::TsLabel);
  R.Add(spnBottomFTP, CC::TsPanel);
  R.Add(spnBottom, CC::TsPanel);
  R.Add(sbbtnClose, CC::TsBitBtn);
  R.Add(slblCheckedCount2, CC::TsLabel);
  R.Add(slblCheckedCount, CC::TsLabel);
  R.Add(sbbtnDoIt, CC::TsBitBtn);
  for (QAction* A : actions()) R.Add(A, CC::TAction);
}

// Translates only when a language is chosen and its file exists. bStart then arms the FormActivate
// call of the first showEvent.
void TfMulti2::FormCreate() {
  if (!M.sLang.empty() && QFileInfo::exists(QStr(M.sLangFile))) TranslateForm(this, M.sLangFile, false);
  if (M.bRTL) SetRightToLeft(this, true);
  slProfiles = std::make_unique<TStringList>();
  bStart = true;
}

void TfMulti2::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  if (bStart) Guarded(this, "TfMulti2.FormActivate", [this] { FormActivate(); });
}

// Returns the main window's own list and not a copy: FormActivate reads it, and FormClose empties
// and refills it through this reference.
TStringList& TfMulti2::Container() const {
  switch (iKind) {
    case 0: return *M.slContMail;
    case 1: return *M.slContUpload;
    default: return *M.slContDelete;
  }
}

void TfMulti2::FormActivate() {
  if (!bStart) return;
  // Cleared at the start, because the filling below appends to the list and a second pass would
  // show every file twice.
  bStart = false;
  if (M.sSkinManager1 && M.sSkinManager1->Active()) {
    const QColor Main = M.sSkinManager1->Palette("pcMainColor", Qt::black);
    ievMulti->SetBackground(ViewColor(Main));
  }
  ievMulti->AutoShrink = true;
  TIOParams& P = ievMulti->IOParams();
  P.OptimizeLoadingParams(ievMulti->width(), ievMulti->height(), false);
  ievMulti->IO().WicFastLoading = false;
  P.SetEnableAdjustOrientation(M.actExifOrient && M.actExifOrient->isChecked());
  slblFileSize->setText(QStr(Msg("MsgFileSize") + ": 0 MByte"));

  static const char* const Hints[] = {"MsgLblHint0", "MsgLblHint1", "MsgLblHint2"};
  static const char* const Titles[] = {"MsgTitleMulti20", "MsgTitleMulti21", "MsgTitleMulti22"};
  // Keeps the index inside the three-entry tables: a kind of 3 would use entry 2, in line with the
  // default branch of Container().
  const int K = std::clamp(iKind, 0, 2);
  // Mail and delete do not show the upload panel, so the window gives up its height: 640 becomes
  // 527.
  if (K != 1) resize(width(), height() - 113);
  spnBottomFTP->setVisible(K == 1);
  slblHint->setText(QStr(Msg(Hints[K])));
  // Deleting has no attachment choice, so the left bottom panel shrinks to the room for its one
  // remaining button.
  if (K == 2) {
    sgbAttachment->setVisible(false);
    spnLeftBottom->setFixedHeight(41);
  } else {
    sgbAttachment->setTitle(QStr(Msg(K == 0 ? "MsgAttachMail" : "MsgAttachUpload")));
  }
  LinkAction(sbbtnDoIt, K == 0 ? actMailM : K == 1 ? actUploadM : actDeleteM);
  std::string Title = ApplicationTitle();
  if (Title.empty()) Title = "MORVA Lumora";
  setWindowTitle(QStr(Title + " - " + Msg(Titles[K])));
  {
    // Setting the flags and the check state of an item already in the list emits itemChanged,
    // which must not reach the counter here.
    fFilling = true;
    const TStringList& C = Container();
    for (int i = 0; i < C.Count(); ++i) {
      // Passing the list to the constructor inserts the item at once. ValueFromIndex drops the
      // number, so "3=/a/b.jpg" shows as "/a/b.jpg". Every item starts unchecked, so nothing is
      // deleted or mailed without the user's mark.
      auto* I = new QListWidgetItem(QStr(C.ValueFromIndex(i)), scklbMulti);
      I->setFlags(I->flags() | Qt::ItemIsUserCheckable);
      I->setCheckState(Qt::Unchecked);
    }
    fFilling = false;
  }
  if (K == 1) _PrepareFTPPanel();
  _CountChecked();
}

// ---- the list ----

int TfMulti2::Count() const { return scklbMulti->count(); }
// Index has to lie between 0 and Count() - 1; outside that range the list returns a null item,
// which is dereferenced here and in the two methods below.
std::string TfMulti2::Item(int Index) const { return StdStr(scklbMulti->item(Index)->text()); }
bool TfMulti2::Checked(int Index) const { return scklbMulti->item(Index)->checkState() == Qt::Checked; }
// A real change emits itemChanged and so moves the counter, unless fFilling is set; setting the
// state an item already has emits nothing.
void TfMulti2::SetChecked(int Index, bool Value) {
  scklbMulti->item(Index)->setCheckState(Value ? Qt::Checked : Qt::Unchecked);
}

std::vector<std::string> TfMulti2::CheckedItems() const {
  std::vector<std::string> R;
  for (int i = 0; i < Count(); ++i)
    if (Checked(i)) R.push_back(Item(i));
  return R;
}

void TfMulti2::ShowCheckedCount() { slblCheckedCount->setText(QString::number(iChecked) + QStringLiteral("  ")); }

// Follows a single click by one step up or down instead of walking the list; the lower bound keeps
// the display from going below 0.
void TfMulti2::scklbMultiCheckChanging(bool NewChecked) {
  iChecked = NewChecked ? iChecked + 1 : std::max(0, iChecked - 1);
  ShowCheckedCount();
}

// Counts from scratch. It has to follow every bulk change and every removal, since those bypass
// scklbMultiCheckChanging.
void TfMulti2::_CountChecked() {
  THourglass Wait;
  iChecked = 0;
  for (int i = 0; i < Count(); ++i)
    if (Checked(i)) ++iChecked;
  ShowCheckedCount();
}

// Change receives an item's old state and returns the new one, which lets the three selection
// actions share this loop. The counter is left alone during the loop and set once at the end.
template <class F> void TfMulti2::ChangeAll(F Change) {
  {
    THourglass Wait;
    fFilling = true;
    for (int i = Count() - 1; i >= 0; --i) SetChecked(i, Change(Checked(i)));
    fFilling = false;
  }
  _CountChecked();
}

void TfMulti2::actSelectAllExecute() { ChangeAll([](bool) { return true; }); }
void TfMulti2::actDeselectAllExecute() { ChangeAll([](bool) { return false; }); }
void TfMulti2::actReverseSelectionExecute() { ChangeAll([](bool Old) { return !Old; }); }

void TfMulti2::actRemoveAllNotCheckedFromListExecute() {
  {
    THourglass Wait;
    // Runs from the end, so that taking out a row does not shift the rows still to be visited. The
    // files themselves stay on disk.
    for (int i = Count() - 1; i >= 0; --i)
      if (!Checked(i)) delete scklbMulti->takeItem(i);
  }
  _CountChecked();
}

void TfMulti2::scklbMultiDblClick() {
  const int i = scklbMulti->currentRow();
  if (i < 0) return;
  const std::string Path = Item(i);
  try {
    // If loading fails, the size label keeps the value of the picture shown before.
    ievMulti->IO().LoadFromFile(Path, true);
  } catch (const std::exception& E) {
    ShowFunctionError("TfMulti2.scklbMultiDblClick", E.what());
    return;
  }
  // A negative size is shown as 0. The divisor is 1024 * 1024, so 1572864 bytes appear as 1.5 with
  // three decimals in the user's number format.
  const double MB = (double)std::max<int64_t>(0, GetFileSizeByName(Path)) / 1048576.0;
  slblFileSize->setText(QStr(Msg("MsgFileSize") + ": ") + QLocale().toString(MB, 'f', 3) +
                        QStringLiteral(" MByte"));
}

// Deletes exactly the checked files. An item whose file is gone already
// (deleted elsewhere, or listed twice) leaves the list too: what it asked
// for is done. An item that is a folder or cannot be deleted stays, still
// checked.
void TfMulti2::actDeleteMExecute() {
  {
    THourglass Wait;
    for (int i = Count() - 1; i >= 0; --i) {
      if (!Checked(i)) continue;
      const std::string Path = Item(i);
      std::error_code EC;
      // symlink_status looks at the link itself: a link whose target is missing does not count as
      // gone, and deleting it leaves the target alone.
      const auto St = fs::symlink_status(Path, EC);
      // Tested apart from EC, because a missing file can come back with an error code as well and
      // would otherwise look like a failure.
      const bool Gone = St.type() == fs::file_type::not_found;
      // Only a file of that very name: never a folder, never a pattern.
      if (!Gone && (EC || !(fs::is_regular_file(St) || fs::is_symlink(St)))) continue;
      // remove returns false when there was nothing to delete, so a file that vanished since the
      // status check stays listed; the next attempt finds it gone and drops the item.
      if (!Gone && (!fs::remove(Path, EC) || EC)) continue;
      delete scklbMulti->takeItem(i);
    }
    // The viewer may be showing one of the files just deleted.
    ievMulti->Clear();
  }
  _CountChecked();
}

// Taking items out emits no itemChanged, so the caller has to run _CountChecked afterwards.
void TfMulti2::RemoveChecked() {
  for (int i = Count() - 1; i >= 0; --i)
    if (Checked(i)) delete scklbMulti->takeItem(i);
}

// The mail hand-over. Staging copies are checked; equal bare names get the
// collision names of DistinctBareNames in the staging folder and in the
// archive. The checked items leave the list only when the hand-over started;
// any failure is reported and the list stays as it was.
void TfMulti2::actMailMExecute() {
  // The files to attach. It stays empty when M.bTB is set, because the files then go into the
  // staging folder instead.
  std::vector<std::string> L;
  THourglass Wait;
  try {
    const std::vector<std::string> Files = CheckedItems();
    const bool Zip = srbZip->isChecked();
    // With an empty list the staging folder is left untouched, but the mail program is still
    // started below, without attachments.
    if (Count() > 0) {
      if (M.bTB) {
        std::error_code EC;
        fs::create_directories(M.sPathTB, EC);
        if (EC) throw Exception("the folder " + M.sPathTB + " could not be created: " + EC.message());
        // Emptied first, so that files of an earlier mail do not mix with this one. The pattern is
        // appended directly, so M.sPathTB has to end with a path separator.
        if (!ShellDeleteFiles(M.sPathTB + "*.*")) throw Exception("the folder " + M.sPathTB + " could not be emptied");
      }
      if (!Zip) {
        if (M.bTB) {
          // Names[i] belongs to Files[i]. Without the distinct names, two files called x.jpg from
          // different folders would collide in the staging folder.
          const std::vector<std::string> Names = DistinctBareNames(Files);
          for (size_t i = 0; i < Files.size(); ++i)
            if (!ShellCopyFiles(Files[i], M.sPathTB + Names[i], false))
              throw Exception("the file " + Files[i] + " could not be copied to " + M.sPathTB);
        } else {
          L = Files;
        }
      } else if (!Files.empty()) {
        // Nothing checked gives no archive (an archive without entries is
        // not written at all).
        const std::string Archive = M.sPathTemp + "mailattachment.zip";
        // Built in the temporary folder in either case; with staging it is then moved on,
        // otherwise its path is handed over as the single attachment.
        BuildMailArchive(Archive, Files);
        if (M.bTB) {
          if (!ShellMoveFiles(Archive, M.sPathTB + "mailattachment.zip", false))
            throw Exception("the archive could not be moved to " + M.sPathTB);
        } else {
          L.push_back(Archive);
        }
      }
    }
    if (M.bOLM) {
      SendOutlookMail("", "", nullptr, &L, true);
    } else if (M.bTB) {
      // The address carries only a subject; the files wait in the staging folder.
      StartHandOver({"xdg-open", "mailto:?subject=Images"});
    } else {
      std::string Param;
      // Every name is followed by a semicolon, the last one too: two files give "a.jpg;b.jpg;".
      for (const std::string& F : L) Param += F + ";";
      StartHandOver({M.sPath + "zuz", Param});
    }
    // Once set it stays set, even if a later mail from the same dialog sends single files, because
    // the first mail may still need the archive. A staged archive does not count, as it has left
    // the temporary folder.
    fArchiveHandedOver = fArchiveHandedOver || (Zip && !M.bTB && !L.empty());
    // Reached only when nothing above has thrown, so a failed hand-over keeps the items checked
    // for another try.
    RemoveChecked();
    ievMulti->Clear();
  } catch (const std::exception& E) {
    // The normal cursor has to be back before the message box opens.
    Wait.Restore();
    ShowFunctionError("TfMulti2.actMailMExecute", Msg("MsgErrorGeneral") + "\r\n" + E.what());
  }
  Wait.Restore();
  _CountChecked();
}

void TfMulti2::actCloseExecute() { close(); }

// Every way of ending the dialog passes here, so the container is written back before the dialog
// goes away.
void TfMulti2::done(int Result) {
  Guarded(this, "TfMulti2.FormClose", [this] { FormClose(); });
  QDialog::done(Result);
}

void TfMulti2::FormClose() {
  if (fClosed) return;
  // A second done() must not rewrite the container or clean up again.
  fClosed = true;
  THourglass Wait;
  TStringList& C = Container();
  C.Clear();
  // Numbers the entries anew from 1, so that no gaps remain: if the first of three files was
  // removed, the other two become "1=" and "2=". This is the form ValueFromIndex takes apart in
  // FormActivate.
  for (int i = 0; i < Count(); ++i) C.Add(std::to_string(i + 1) + "=" + Item(i));
  static const char* const Keys[] = {"MsgContMail", "MsgContUpload", "MsgContDelete"};
  QGroupBox* Boxes[] = {M.sgbContMail, M.sgbContUpload, M.sgbContDelete};
  const int K = std::clamp(iKind, 0, 2);
  // Called after the refill, because the caption is made from the container passed in, which has
  // to hold its new content.
  if (Boxes[K]) M.SetContainerCaption(Boxes[K], Keys[K], C);
  const std::string Temp = M.sPathTemp + (K == 0 ? "mailattachment.zip" : "upload.zip");
  // A composer reads its attachments when the mail is sent, which may be
  // long after this dialog closed: an archive handed over stays until the
  // next archive replaces it.
  if (K != 2 && !(K == 0 && fArchiveHandedOver) && QFileInfo::exists(QStr(Temp))) ShellDeleteFiles(Temp);
  if (K == 1) _CloseFTP();
}
