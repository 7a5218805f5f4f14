// The GPS tagging dialog: design, the list of the main window's selection,
// pasting a position and writing it (fGPSWrite.cpp does the file work).
#include "fGPS.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "derorirfoldermview.h"
#include "desktopopen.h"
#include "derorirmview.h"
#include "derorirview.h"
#include "fGPSWrite.h"
#include "frmMainLMR.h"
#include "front/deroririo.h"
#include "front/ieinject.h"
#include "record/ioparams.h"
#include "langtexts.h"
#include "msgboxes.h"
#include "skins.h"
#include "uiforms.h"
#include "uiguard.h"
#include "windesign.h"

// Points to the dialog made last while it lives and does not own it; null when none is open.
TfGPS* fGPS = nullptr;

namespace {

// The texts on both sides of the first comma, or false without one.
bool SplitAtComma(const std::string& Text, std::string& Left, std::string& Right) {
  // "48.2082, 16.3738" gives "48.2082" and " 16.3738": the blank stays with the right part, so
  // callers trim it for display. Without a comma, Left and Right are left untouched.
  const size_t Comma = Text.find(',');
  if (Comma == std::string::npos) return false;
  Left = Text.substr(0, Comma);
  Right = Text.substr(Comma + 1);
  return true;
}

std::string Trimmed(const std::string& S) {
  // Cuts blanks, tabs, line breaks and other control bytes at both ends. The casts matter for
  // UTF-8: where char is signed, bytes above 127 would be negative and a degree sign at the end
  // would be cut too. A text of blanks gives an empty string.
  size_t a = 0, b = S.size();
  while (a < b && (unsigned char)S[a] <= ' ') ++a;
  while (b > a && (unsigned char)S[b - 1] <= ' ') --b;
  return S.substr(a, b - a);
}

}  // namespace

// M is kept as a reference, so the main window must outlive the dialog. It also serves as parent
// when no other is given.
TfGPS::TfGPS(TfMainLMR& Owner, QWidget* Parent) : QDialog(Parent ? Parent : &Owner), M(Owner) {
  setObjectName(QStringLiteral("fGPS"));
  setWindowTitle(QStringLiteral("MORVA Lumora"));
  setModal(true);
  // A fixed dialog border with the system menu only.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  fGPS = this;
  // The order is fixed: registering needs the widgets and actions to exist, and FormCreate then
  // translates them and disables the save actions.
  BuildComponents();
  RegisterComponents();
  FormCreate();
}

TfGPS::~TfGPS() {
  // The test keeps a dialog that is going away from clearing the pointer of one created after it.
  if (fGPS == this) fGPS = nullptr;
}

void TfGPS::Open(TfMainLMR& Owner) {
  TfGPS D(Owner);
  D.exec();
}

std::string TfGPS::Msg(const char* Key) const { return GetLangMessage(Key, M.sLangFile, false); }

void TfGPS::BuildComponents() {
  auto Action = [this](QAction** Field, const char* Name, const char* Caption, const char* Shortcut) {
    auto* A = Named(new QAction(QString::fromUtf8(Caption), this), Name);
    A->setShortcut(QKeySequence(QString::fromLatin1(Shortcut)));
    // Together with addAction this makes the keys work wherever the focus is within the dialog.
    A->setShortcutContext(Qt::WindowShortcut);
    addAction(A);
    *Field = A;
  };
  Action(&actPaste, "actPaste", "_Einfügen", "Ctrl+V");
  Action(&actBrowser, "actBrowser", "_Browser", "Ctrl+B");
  Action(&actSave, "actSave", "_Speichern", "Ctrl+S");
  Action(&actSaveAndNext, "actSaveAndNext", "_Speichern und weiter", "Ctrl+Shift+S");
  Action(&actClose, "actClose", "_Schließen", "Esc");

  setFixedSize(760, 520);
  auto* Root = new QHBoxLayout(this);
  Root->setContentsMargins(10, 10, 10, 10);
  iemvGPS = Named(new TDerorIrMView(this), "iemvGPS");
  iemvGPS->ThumbWidth = 170;
  iemvGPS->ThumbHeight = 120;
  iemvGPS->setFixedWidth(220);
  iemvGPS->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  iemvGPS->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // One image at a time, because iRow names the single file that a save writes to.
  iemvGPS->setSelectionMode(QAbstractItemView::SingleSelection);
  Root->addWidget(iemvGPS);

  auto* Right = new QVBoxLayout();
  ievGPS = Named(new TDerorIrView(this), "ievGPS");
  ievGPS->AutoShrink = true;
  Right->addWidget(ievGPS, 1);
  auto* Grid = new QGridLayout();
  slblGPSLatitude = Named(new QLabel(QStringLiteral("_Breitengrad:"), this), "slblGPSLatitude");
  slblGPSLongitude = Named(new QLabel(QStringLiteral("_Längengrad:"), this), "slblGPSLongitude");
  sedtGPSLatitude = Named(new QLineEdit(this), "sedtGPSLatitude");
  sedtGPSLongitude = Named(new QLineEdit(this), "sedtGPSLongitude");
  // What is written is always the pasted position, never typed text.
  for (QLineEdit* E : {sedtGPSLatitude, sedtGPSLongitude}) E->setReadOnly(true);
  slblGPSLatitude->setBuddy(sedtGPSLatitude);
  slblGPSLongitude->setBuddy(sedtGPSLongitude);
  slblRow = Named(new QLabel(QStringLiteral("0 / 0"), this), "slblRow");
  slblRow->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  Grid->addWidget(slblGPSLatitude, 0, 0);
  Grid->addWidget(sedtGPSLatitude, 0, 1);
  Grid->addWidget(slblGPSLongitude, 1, 0);
  Grid->addWidget(sedtGPSLongitude, 1, 1);
  Grid->addWidget(slblRow, 2, 1);
  Right->addLayout(Grid);

  auto Button = [this](QPushButton** Field, const char* Name, QAction* A) {
    auto* B = Named(new QPushButton(this), Name);
    // Push buttons in a QDialog are auto-default, so Enter could press one of them. Switched off,
    // it cannot set off a save by accident.
    B->setAutoDefault(false);
    LinkAction(B, A);
    *Field = B;
    return B;
  };
  auto* Row1 = new QHBoxLayout();
  Row1->addWidget(Button(&sbbtnPaste, "sbbtnPaste", actPaste));
  Row1->addWidget(Button(&sbbtnBrowser, "sbbtnBrowser", actBrowser));
  Row1->addStretch(1);
  Right->addLayout(Row1);
  auto* Row2 = new QHBoxLayout();
  Row2->addWidget(Button(&sbbtnSave, "sbbtnSave", actSave));
  Row2->addWidget(Button(&sbbtnSaveAndNext, "sbbtnSaveAndNext", actSaveAndNext));
  Row2->addStretch(1);
  Row2->addWidget(Button(&sbbtnClose, "sbbtnClose", actClose));
  Right->addLayout(Row2);
  Root->addLayout(Right, 1);

  GuardedAction(actPaste, this, "TfGPS.actPasteExecute", &TfGPS::actPasteExecute);
  GuardedAction(actBrowser, this, "TfGPS.actBrowserExecute", &TfGPS::actBrowserExecute);
  GuardedAction(actSave, this, "TfGPS.actSaveExecute", &TfGPS::actSaveExecute);
  GuardedAction(actSaveAndNext, this, "TfGPS.actSaveAndNextExecute", &TfGPS::actSaveAndNextExecute);
  GuardedAction(actClose, this, "TfGPS.actCloseExecute", &TfGPS::actCloseExecute);
  // A click in the list and a selection set by code both arrive in iemvGPSImageSelect, which keeps
  // iRow, the fields and the preview in step.
  GuardedConnect(iemvGPS, &TDerorIrMView::ImageSelect, this, "TfGPS.iemvGPSImageSelect",
                 [this](int Index) { iemvGPSImageSelect(Index); });
}

void TfGPS::RegisterComponents() {
  using CC = TComponentClass;
  auto& R = TFormComponents::Of(this);
  R.Add(this, CC::TForm);
  R.Add(slblGPSLatitude, CC::TsLabel);
  R.Add(slblGPSLongitude, CC::TsLabel);
  R.Add(slblRow, CC::TsLabel);
  R.Add(sedtGPSLatitude, CC::TsEdit);
  R.Add(sedtGPSLongitude, CC::TsEdit);
  for (QPushButton* B : {sbbtnPaste, sbbtnBrowser, sbbtnSave, sbbtnSaveAndNext, sbbtnClose}) R.Add(B, CC::TsBitBtn);
  // Takes the actions from the dialog's own list, so one added in BuildComponents is registered
  // without a change here.
  for (QAction* A : actions()) R.Add(A, CC::TAction);
}

void TfGPS::FormCreate() {
  if (!M.sLang.empty() && QFileInfo::exists(QStr(M.sLangFile))) TranslateForm(this, M.sLangFile, false);
  if (M.bRTL) SetRightToLeft(this, true);
  // Nothing to write before the first position is pasted.
  actSave->setEnabled(false);
  actSaveAndNext->setEnabled(false);
  // Arms FormActivate for the first show. The list is filled there, not in the constructor.
  bStart = true;
}

void TfGPS::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  if (bStart) Guarded(this, "TfGPS.FormActivate", [this] { FormActivate(); });
}

void TfGPS::ApplyLook() {
  // Stands before the skin test because the orientation setting of the main window applies with or
  // without a skin.
  ievGPS->IOParams().SetEnableAdjustOrientation(M.actExifOrient->isChecked());
  if (!M.sSkinManager1 || !M.sSkinManager1->Active()) return;
  // The second argument is the colour to use if the skin has no entry of that name.
  const QColor Back = M.sSkinManager1->Palette("pcMainColor", palette().color(QPalette::Window));
  ievGPS->SetBackground(ViewColor(Back));
  const QPalette Base = QApplication::palette();
  iemvGPS->SetThumbnailColors(Back, M.sSkinManager1->Palette("pcSelectionBG_Focused", QColor(0xFF, 0xFB, 0xF0)),
                              M.sSkinManager1->Palette("pcEditText", Base.color(QPalette::Text)),
                              M.sSkinManager1->Palette("pcSelectionText_Focused", Base.color(QPalette::HighlightedText)));
}

void TfGPS::FormActivate() {
  if (!bStart) return;
  std::string Title = ApplicationTitle();
  if (Title.empty()) Title = "MORVA Lumora";
  setWindowTitle(QStr(Title + " - " + Msg("MsgTitleGPS")));
  ApplyLook();
  {
    THourglass Wait;
    // Painting is held back while the images are appended, so that a large selection does not
    // redraw the list for each of them.
    iemvGPS->setUpdatesEnabled(false);
    for (int i : M.iefmvMain->MultiSelectedImages())
      if (i >= 0) iemvGPS->AppendImage(M.iefmvMain->ImageFileName(i));
    iemvGPS->setUpdatesEnabled(true);
  }
  // Must be set before the first image is selected, as iemvGPSImageSelect puts it into the row
  // label. The list does not change afterwards, so it is computed once.
  sCount = std::to_string(iemvGPS->ImageCount());
  bStart = false;
  // With an empty selection nothing is loaded, and the row label keeps its "0 / 0".
  if (iemvGPS->ImageCount() == 0) return;
  // If the first image is already current, selecting it again would be no change to report, so the
  // handler is called directly to fill the fields and the preview.
  if (iemvGPS->SelectedImage() == 0)
    iemvGPSImageSelect(0);
  else
    iemvGPS->SetSelectedImage(0);
}

// The fields now show the position stored in this file. A pasted position stays in nTmp1 and nTmp2
// and remains what the next save writes, so one paste can serve a whole series of images.
void TfGPS::iemvGPSImageSelect(int Index) {
  const std::string Name = iemvGPS->GetImageFileName(Index);
  std::string Lat, Lon;
  ReadGpsTextFromFile(Name, Lat, Lon);
  sedtGPSLatitude->setText(QStr(Lat));
  sedtGPSLongitude->setText(QStr(Lon));
  // Index counts from 0 and the label from 1: index 2 of 7 images shows "3 / 7".
  slblRow->setText(QStr(std::to_string(Index + 1) + " / " + sCount));
  iRow = Index;
  if (!Name.empty()) ievGPS->IO().LoadFromFile(Name, true);
}

void TfGPS::actPasteExecute() {
  std::string Left, Right;
  // Clipboard text without a comma is ignored without a message, and an earlier pasted position
  // stays in force.
  if (!SplitAtComma(StdStr(QApplication::clipboard()->text()), Left, Right)) return;
  double Lat = 0, Lon = 0;
  // Both halves are parsed into locals first, with 90 as the limit for latitude and 180 for
  // longitude. If either fails, no member has changed, so a new latitude can't be paired with an
  // old longitude.
  if (!ParseGPSCoordinate(Left, 90, Lat) || !ParseGPSCoordinate(Right, 180, Lon)) return;
  nTmp1 = Lat;
  nTmp2 = Lon;
  bPasted = true;
  // The fields show the text as it was pasted, without outer blanks; the numbers that get written
  // are those in nTmp1 and nTmp2.
  sedtGPSLatitude->setText(QStr(Trimmed(Left)));
  sedtGPSLongitude->setText(QStr(Trimmed(Right)));
  actSave->setEnabled(true);
  actSaveAndNext->setEnabled(true);
}

bool TfGPS::_SaveGPS() {
  // The save actions are disabled until a paste succeeds; this test keeps the rule for other
  // callers too, so that unset coordinates are never written.
  if (!bPasted) return false;
  std::string Reason;
  // True is returned for Written alone, which also tells the list that the file has changed. A
  // file that is unreadable or of an unsupported kind gives a plain notice, a failed write an
  // error with its reason.
  switch (GPSWriteToFile(iemvGPS->GetImageFileName(iRow), nTmp1, nTmp2, Reason)) {
    case TGPSWriteResult::Written: iemvGPS->FileChanged(iRow); return true;
    case TGPSWriteResult::Unreadable:
    case TGPSWriteResult::Unsupported: ShowInfoMessage(Msg("MsgGPSNotSaved")); return false;
    case TGPSWriteResult::Failed:
      ShowErrorMessage(Msg("MsgGPSNotSaved") + "\r\n" +
                       ChangeFailureText(iemvGPS->GetImageFileName(iRow), Reason, M.sLangFile));
      return false;
  }
  return false;
}

void TfGPS::actSaveExecute() { _SaveGPS(); }

// The next image after a save; the last one stays current, with the position
// it holds now.
void TfGPS::actSaveAndNextExecute() {
  // After a failed save the same image stays current, so the user sees which file the message was
  // about.
  if (!_SaveGPS()) return;
  // With 5 images, row 3 moves on to 4; from row 4 the test 5 < 5 fails and the row stays 4.
  const int Next = iRow + 1 < iemvGPS->ImageCount() ? iRow + 1 : iRow;
  // This is the case at the last image: the handler is called directly so that the fields are read
  // again from the file just written.
  if (iemvGPS->SelectedImage() == Next)
    iemvGPSImageSelect(Next);
  else
    iemvGPS->SetSelectedImage(Next);
}

void TfGPS::actBrowserExecute() {
  // A missing opener and one that reports failure end in the same message, which adds lines about
  // the address that could not be opened.
  if (!M.ShellOpen || !M.ShellOpen(M.sMapBrowser))
    ShowErrorMessage(Msg("MsgErrorGeneral") + DesktopOpenFailureLines(M.sMapBrowser));
}

void TfGPS::actCloseExecute() { close(); }
