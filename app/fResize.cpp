// The resize dialog: design, the enabling rules of Start, and the run over
// the main window's selection through ResizeFiles.
#include "fResize.h"

#include <QAction>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "frmMainLMR.h"
#include "front/deroririo.h"
#include "record/ioparams.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "sysutils.h"
#include "taskbarprogress.h"
#include "uicontrols.h"
#include "uifiledialog.h"
#include "uiforms.h"
#include "uiguard.h"
#include "windesign.h"

// Lets the user choose a size and a way to save, then hands both, with the files selected in the
// main window, to the run. The constructor builds and registers the controls before FormCreate
// sets the first choices, because the handlers of those choices write to other controls. Each
// radio group picks the page shown beside it, and the save mode also decides which rule enables
// Start. Start leads through actSaveExecute to _ResizeAll, which takes the settings from Choice(),
// shows progress and closes the dialog. The pointer below names the dialog built last until that
// one is destroyed.
TfResize* fResize = nullptr;

namespace {

// A page control whose pages are chosen by a radio group: no tab headers.
QTabWidget* PageControl(QWidget* Parent, const char* Name, std::initializer_list<QWidget*> Pages) {
  auto* P = Named(new QTabWidget(Parent), Name);
  // The order of Pages becomes the page index. The radio handlers pass their item index on to
  // setCurrentIndex, so pages and radio items must keep the same order.
  for (QWidget* Page : Pages) P->addTab(Page, Page->objectName());
  P->tabBar()->hide();
  P->setDocumentMode(true);
  return P;
}

// Stacks the rows from top to bottom in a page without a parent; addTab in PageControl takes the
// page over.
QWidget* Page(const char* Name, std::initializer_list<QWidget*> Rows) {
  auto* P = Named(new QWidget(), Name);
  auto* L = new QVBoxLayout(P);
  L->setContentsMargins(8, 4, 8, 4);
  for (QWidget* W : Rows) {
    W->setParent(P);
    L->addWidget(W);
  }
  // The stretch takes the spare height, so the rows stay at the top when another page is taller.
  L->addStretch(1);
  return P;
}

QSpinBox* Spin(const char* Name, int Min, int Max, int Value) {
  auto* S = Named(new QSpinBox(), Name);
  // The range must come before the value: a QSpinBox starts with 0 to 99 and limits setValue to
  // its range, so 800 would end as 99.
  S->setRange(Min, Max);
  S->setValue(Value);
  S->setMaximumWidth(120);
  return S;
}

// With this pattern "/a/photo.png" is saved as "/a/photo_resize.png".
constexpr const char* kDefaultPattern = "{FN}_resize.{EXT}";

}  // namespace

TfResize::TfResize(TfMainLMR& Owner, QWidget* Parent) : QDialog(Parent ? Parent : &Owner), M(Owner) {
  setObjectName(QStringLiteral("fResize"));
  setWindowTitle(QStringLiteral("MORVA Lumora"));
  setModal(true);
  fResize = this;
  PathDialogRunner = [this](const std::string& Start) {
    return StdStr(GetExistingFolder(this, QString(), QStr(Start)));
  };
  BuildComponents();
  RegisterComponents();
  FormCreate();
}

TfResize::~TfResize() {
  // An older dialog that goes after a newer one was built leaves the newer one's pointer alone.
  if (fResize == this) fResize = nullptr;
}

std::string TfResize::Msg(const char* Key) const { return GetLangMessage(Key, M.sLangFile, false); }

void TfResize::BuildComponents() {
  auto Action = [this](QAction** Field, const char* Name, const char* Caption, const char* Shortcut) {
    auto* A = Named(new QAction(QString::fromUtf8(Caption), this), Name);
    if (*Shortcut) A->setShortcut(QKeySequence(QString::fromLatin1(Shortcut)));
    A->setShortcutContext(Qt::WindowShortcut);
    // Adding the action to the dialog makes its shortcut work there and puts it into actions(),
    // which RegisterComponents walks.
    addAction(A);
    *Field = A;
  };
  Action(&actSave, "actSave", "_Start", "Ctrl+S");
  Action(&actClose, "actClose", "_Abbrechen", "Esc");
  Action(&actPath, "actPath", "...", "");

  setMinimumWidth(560);
  auto* Root = new QVBoxLayout(this);
  Root->setContentsMargins(12, 10, 12, 10);

  srgSize = Named(new TRadioGroup(this), "srgSize");
  srgSize->setTitle(QStringLiteral("_Größe"));
  // Item 0 is percent and item 1 the fixed size; Choice() tests for 1, and srgSizeChange uses the
  // number as the page index.
  srgSize->SetItems({QStringLiteral("_Prozent"), QStringLiteral("_Feste Größe")});
  slblPercent = Named(new QLabel(QStringLiteral("_Prozent:")), "slblPercent");
  // With 100 as the upper limit a percentage can keep or reduce the size, but not enlarge it.
  sspnedtPercent = Spin("sspnedtPercent", 1, 100, 100);
  slblPixel = Named(new QLabel(QStringLiteral("_Pixel:")), "slblPixel");
  sspnedtPixel = Spin("sspnedtPixel", 1, 100000, 800);
  slblPercent->setBuddy(sspnedtPercent);
  slblPixel->setBuddy(sspnedtPixel);
  stbsPercent = Page("stbsPercent", {slblPercent, sspnedtPercent});
  stbsPixel = Page("stbsPixel", {slblPixel, sspnedtPixel});
  spcSize = PageControl(this, "spcSize", {stbsPercent, stbsPixel});

  srgSave = Named(new TRadioGroup(this), "srgSave");
  srgSave->setTitle(QStringLiteral("_Speichern"));
  // The items stand in the order of TResizeSaveMode (0 folder, 1 pattern, 2 overwrite), since
  // srgSaveChange compares the item index with those values.
  srgSave->SetItems({QStringLiteral("_Ordner"), QStringLiteral("_Dateiname"), QStringLiteral("_Überschreiben")});
  slblSavePath = Named(new QLabel(QStringLiteral("_Zielordner:")), "slblSavePath");
  sedtSavePath = Named(new QLineEdit(), "sedtSavePath");
  sbbtnPath = Named(new QPushButton(), "sbbtnPath");
  sbbtnPath->setFixedWidth(32);
  // A push button in a QDialog is auto-default unless told otherwise and would take Enter over
  // from Start while it has the focus.
  sbbtnPath->setAutoDefault(false);
  LinkAction(sbbtnPath, actPath);
  auto* PathRow = new QWidget();
  auto* PathLayout = new QHBoxLayout(PathRow);
  PathLayout->setContentsMargins(0, 0, 0, 0);
  PathLayout->addWidget(sedtSavePath);
  PathLayout->addWidget(sbbtnPath);
  slblSavePath->setBuddy(sedtSavePath);
  slblSaveFN = Named(new QLabel(QStringLiteral("_Dateiname:")), "slblSaveFN");
  sedtSaveFN = Named(new QLineEdit(QString::fromLatin1(kDefaultPattern)), "sedtSaveFN");
  slblSaveFN->setBuddy(sedtSaveFN);
  slblPattern = Named(new QLabel(QStringLiteral("_{FN} {EXT}")), "slblPattern");
  slblOverwrite = Named(new QLabel(QStringLiteral("_Überschreiben")), "slblOverwrite");
  slblOverwrite->setWordWrap(true);
  slblFolderHint = Named(new QLabel(), "slblFolderHint");
  slblFolderHint->setWordWrap(true);
  stbsFolder = Page("stbsFolder", {slblSavePath, PathRow, slblFolderHint});
  stbsFilename = Page("stbsFilename", {slblSaveFN, sedtSaveFN, slblPattern});
  stbsOverwrite = Page("stbsOverwrite", {slblOverwrite});
  spcSave = PageControl(this, "spcSave", {stbsFolder, stbsFilename, stbsOverwrite});

  // Each choice beside its page, both choices in one column of one width.
  auto* Choices = new QGridLayout();
  Choices->addWidget(srgSize, 0, 0);
  Choices->addWidget(spcSize, 0, 1);
  Choices->addWidget(srgSave, 1, 0);
  Choices->addWidget(spcSave, 1, 1);
  Choices->setColumnStretch(1, 1);
  Root->addLayout(Choices);
  Root->addStretch(1);

  auto* Progress = new QHBoxLayout();
  sggMulti = Named(new QProgressBar(this), "sggMulti");
  sggMulti->setFormat(QStringLiteral("%p%"));
  sggMulti->setValue(0);
  slblProgress = Named(new QLabel(QStringLiteral("0 / 0"), this), "slblProgress");
  slblProgress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  slblProgress->setMinimumWidth(90);
  Progress->addWidget(sggMulti, 1);
  Progress->addWidget(slblProgress);
  Root->addLayout(Progress);

  auto* Buttons = new QHBoxLayout();
  sbbtnOK = Named(new QPushButton(this), "sbbtnOK");
  sbbtnOK->setDefault(true);
  sbbtnCancel = Named(new QPushButton(this), "sbbtnCancel");
  sbbtnCancel->setAutoDefault(false);
  LinkAction(sbbtnOK, actSave);
  LinkAction(sbbtnCancel, actClose);
  Buttons->addStretch(1);
  Buttons->addWidget(sbbtnOK);
  Buttons->addWidget(sbbtnCancel);
  Root->addLayout(Buttons);

  // Every image passes through this view; it is never shown.
  ievHidden = Named(new TDerorIrView(this), "ievHidden");
  ievHidden->hide();
  // One image at a time, never undone: no snapshot of each one.
  ievHidden->Proc().AutoUndo = false;

  // The handlers are connected after every control exists and has its first value, so nothing set
  // above runs one of them too early.
  GuardedAction(actSave, this, "TfResize.actSaveExecute", &TfResize::actSaveExecute);
  GuardedAction(actClose, this, "TfResize.actCloseExecute", &TfResize::actCloseExecute);
  GuardedAction(actPath, this, "TfResize.actPathExecute", &TfResize::actPathExecute);
  GuardedConnect(srgSize, &TRadioGroup::ItemIndexChanged, this, "TfResize.srgSizeChange", [this] { srgSizeChange(); });
  GuardedConnect(srgSave, &TRadioGroup::ItemIndexChanged, this, "TfResize.srgSaveChange", [this] { srgSaveChange(); });
  GuardedConnect(sedtSavePath, &QLineEdit::textChanged, this, "TfResize.sedtSavePathChange",
                 [this] { sedtSavePathChange(); });
  GuardedConnect(sedtSaveFN, &QLineEdit::textChanged, this, "TfResize.sedtSaveFNChange",
                 [this] { sedtSaveFNChange(); });
}

void TfResize::RegisterComponents() {
  using CC = TComponentClass;
  auto& R = TFormComponents::Of(this);
  R.Add(this, CC::TForm);
  // The table copies the pointers as they are now, so BuildComponents must have run before.
  const std::pair<QObject*, CC> Components[] = {
      {srgSize, CC::TsRadioGroup},     {spcSize, CC::TsPageControl},   {stbsPercent, CC::TsTabSheet},
      {stbsPixel, CC::TsTabSheet},     {slblPercent, CC::TsLabel},     {sspnedtPercent, CC::TsSpinEdit},
      {slblPixel, CC::TsLabel},        {sspnedtPixel, CC::TsSpinEdit}, {srgSave, CC::TsRadioGroup},
      {spcSave, CC::TsPageControl},    {stbsFolder, CC::TsTabSheet},   {stbsFilename, CC::TsTabSheet},
      {stbsOverwrite, CC::TsTabSheet}, {slblSavePath, CC::TsLabel},    {sedtSavePath, CC::TsEdit},
      {sbbtnPath, CC::TsBitBtn},       {slblSaveFN, CC::TsLabel},      {sedtSaveFN, CC::TsEdit},
      {slblPattern, CC::TsLabel},      {slblOverwrite, CC::TsLabel},   {slblProgress, CC::TsLabel},
      {sbbtnOK, CC::TsBitBtn},         {sbbtnCancel, CC::TsBitBtn}};
  for (const auto& [Object, Class] : Components) R.Add(Object, Class);
  for (QAction* A : actions()) R.Add(A, CC::TAction);
}

void TfResize::FormCreate() {
  if (!M.sLang.empty() && QFileInfo::exists(QStr(M.sLangFile))) TranslateForm(this, M.sLangFile, false);
  srgSize->SetItemIndex(0);
  // Called directly as well, so that the page fits the choice whether or not SetItemIndex sends a
  // signal; a second run gives the same result.
  srgSizeChange();
  srgSave->SetItemIndex(0);
  srgSaveChange();
  if (M.bRTL) SetRightToLeft(this, true);
  // Arms the next showEvent. FormActivate clears the flag, so its setup runs once even if the
  // dialog is shown again.
  bStart = true;
}

void TfResize::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  if (bStart) Guarded(this, "TfResize.FormActivate", [this] { FormActivate(); });
}

void TfResize::FormActivate() {
  if (!bStart) return;
  bStart = false;
  std::string Title = ApplicationTitle();
  if (Title.empty()) Title = "MORVA Lumora";
  setWindowTitle(QStr(Title + " - " + Msg("MsgTitleResize")));
  // Counted once, at the first show; _ResizeAll uses this text as the total in "3 / 12".
  sCount = IntToStr(M.iefmvMain->MultiSelectedImagesCount());
  slblProgress->setText(QStr("0 / " + sCount));
  // The first image's width (of the view's first image, selected or not),
  // when its thumbnail has told it.
  if (const TIOParams* P = M.iefmvMain->ImageParams(0)) {
    // An original width of zero or less falls back to the width in the parameters; if that is not
    // positive either, the box keeps its 800.
    const int Width = P->OriginalWidth > 0 ? P->OriginalWidth : P->Width();
    if (Width > 0) sspnedtPixel->setValue(std::clamp(Width, 1, 100000));
  }
  // The hint of the folder page tells from the start what Start waits for.
  if (srgSave->ItemIndex() <= 0) sedtSavePathChange();
  // Start is off when the dialog opens, whatever the calls above decided. Changing the save mode,
  // the folder or the pattern sets it anew.
  actSave->setEnabled(false);
}

// A negative index counts as item 0, which agrees with Choice(), where everything but 1 means
// percent.
void TfResize::srgSizeChange() { spcSize->setCurrentIndex(std::max(0, srgSize->ItemIndex())); }

void TfResize::srgSaveChange() {
  // Each mode has its own rule for Start: the folder must exist, the pattern must not be blank,
  // and overwriting needs no entry.
  const int Mode = std::max(0, srgSave->ItemIndex());
  spcSave->setCurrentIndex(Mode);
  if (Mode == rsvFolder)
    sedtSavePathChange();
  else if (Mode == rsvPattern)
    sedtSaveFNChange();
  else
    actSave->setEnabled(true);
}

// A folder the user can see: a relative name would be taken from the
// program's working folder.
void TfResize::sedtSavePathChange() {
  // Trimmed just as ResizeTarget does it, so the folder tested here is the folder the run writes
  // to.
  const std::string Folder = Trim(StdStr(sedtSavePath->text()));
  // The first test that applies decides, and the empty test must lead because the next one reads
  // Folder[0]. "pics" is relative, "/pics" is missing if there is no such folder, and an existing
  // "/pics" gives no key, which turns Start on.
  const char* Key = Folder.empty()            ? "MsgResizeFolderEmpty"
                    : Folder[0] != '/'        ? "MsgResizeFolderRelative"
                    : !DirectoryExists(Folder) ? "MsgResizeFolderMissing"
                                               : nullptr;
  actSave->setEnabled(!Key);
  slblFolderHint->setText(Key ? QStr(Msg(Key) + (Folder.empty() ? "" : " " + Folder)) : QString());
}

// Blanks alone count as no pattern. Placeholders are not demanded: "x.png" for two files of one
// folder passes here and is refused by ResizeCheckTargets, before anything is written.
void TfResize::sedtSaveFNChange() { actSave->setEnabled(!Trim(StdStr(sedtSaveFN->text())).empty()); }

void TfResize::actPathExecute() {
  const std::string Start = StdStr(sedtSavePath->text());
  const std::string Folder = PathDialogRunner(Trim(Start).empty() ? std::string() : Start);
  // An empty result means cancelled and keeps the typed folder. A new text runs
  // sedtSavePathChange, which tests the folder and sets Start.
  if (!Folder.empty()) sedtSavePath->setText(QStr(Folder));
}

void TfResize::actSaveExecute() {
  // The result is true after a failed run too, and the refresh is needed then as well: the files
  // before the failing one have already been saved.
  if (_ResizeAll()) {
    actSave->setEnabled(false);
    M.actRefreshExecute();
  }
}

void TfResize::actCloseExecute() { close(); }

TResizeChoice TfResize::Choice() const {
  TResizeChoice C;
  C.SizeMode = srgSize->ItemIndex() == 1 ? rsmFixed : rsmPercent;
  C.Percent = sspnedtPercent->value();
  C.Pixels = sspnedtPixel->value();
  const int Save = srgSave->ItemIndex();
  // Every index other than 1 and 2, a negative one included, means the folder mode.
  C.SaveMode = Save == 1 ? rsvPattern : Save == 2 ? rsvOverwrite : rsvFolder;
  C.Folder = StdStr(sedtSavePath->text());
  C.Pattern = StdStr(sedtSaveFN->text());
  return C;
}

std::string TfResize::_BuildTargetName(const std::string& Source) const {
  return ResizeBuildTargetName(Source, StdStr(sedtSaveFN->text()));
}

bool TfResize::_ResizeAll() {
  TDerorIrFolderMView* View = M.iefmvMain;
  std::vector<std::string> Sources;
  // The names are copied before the run starts, so the run works on its own list and not on
  // indices into the view.
  for (int Index : View->MultiSelectedImages()) Sources.push_back(View->ImageFileName(Index));
  const int n = (int)Sources.size();
  TTaskbar* Bar = M.Taskbar1.get();
  TResizeFailure Failure;
  View->LockUpdate();
  {
    // Lives only in this block, so it is gone before the error box opens.
    THourglass Wait;
    // At least 1, because a QProgressBar with the range 0 to 0 shows a busy indicator instead of
    // an empty bar.
    sggMulti->setRange(0, std::max(n, 1));
    sggMulti->setValue(0);
    if (Bar) {
      Bar->ProgressMaxValue = n;
      Bar->SetProgressValue(0);
      Bar->SetProgressState(tbpsNormal);
    }
    // An exception that ResizeFile has not turned into a failure itself, such as one from the
    // checks, becomes a general error here, so that the code below still unlocks the view.
    try {
      Failure = ResizeFiles(ievHidden->IO(), ievHidden->Proc(), Sources, Choice(), [&](int Done) {
        sggMulti->setValue(Done);
        slblProgress->setText(QStr(IntToStr(Done) + " / " + sCount));
        // The run keeps the GUI thread busy, so the label is painted at once instead of waiting
        // for the event loop.
        slblProgress->repaint();
        if (Bar) Bar->SetProgressValue(Done);
      });
    } catch (const std::exception& E) {
      Failure = {"MsgErrorGeneral", "", E.what()};
    }
    if (Bar) Bar->SetProgressState(tbpsNone);
  }
  View->UnlockUpdate();
  if (Failure.Failed()) {
    std::string Text = Msg(Failure.Key.c_str());
    // The box shows the message, then the file, then the reason, each on its own line; empty parts
    // are left out.
    for (const std::string* Line : {&Failure.File, &Failure.Reason})
      if (!Line->empty()) Text += "\r\n" + *Line;
    ShowErrorMessage(Text);
  }
  // Leaves the last state of the bar on screen for half a second; the thread sleeps, so the dialog
  // takes no input meanwhile.
  QThread::msleep(500);
  close();
  return true;
}

void ShowResizeDialog(TfMainLMR& Main) {
  TfResize D(Main, &Main);
  // Returns once the dialog has closed; D is then destroyed, which also clears fResize.
  D.exec();
}
