// The container dialog's upload panel (kind 1): connection profiles kept in
// section FTPPROFILES of the settings file, connecting over FTP or SFTP,
// choosing an entry of the login folder as the target and uploading the
// checked files into it. Connections, listings and transfers block the
// dialog; the gauge repaints from the clients' progress callbacks.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "derorirview.h"
#include "fMulti2.h"
#include "frmMainLMR.h"
#include "msgboxes.h"
#include "platform/net/ftpclient.h"
#include "platform/net/sftpclient.h"
#include "sysutils.h"
#include "uicontrols.h"
#include "uiforms.h"
#include "uiguard.h"
#include "uploadprofiles.h"
#include "windesign.h"

namespace {

// Connect failures are titled either with this bare name or with " - FTP" or " - SFTP" appended.
// The bare form goes with the general connect error, the suffixed one with errors tied to a
// certain stage of a protocol.
const char* const kConnectFn = "TfMulti2.actFTPConnectExecute";

std::string Text(const QLineEdit* E) { return StdStr(E->text()); }

// Lets the gauge repaint during a blocking transfer; the user's input waits.
bool RepaintDuringTransfer(int64_t, int64_t) {
  // User input is excluded because a click handled here could start a second upload or close the
  // dialog while the client is still inside UploadFile. The excluded events are not lost; Qt
  // delivers them once normal event processing resumes.
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  return true;
}

}  // namespace

// Builds in dependency order: the clients, then the actions, then the widgets, since the buttons
// link to actions that must already exist. The layout and the registration in TFormComponents come
// last because they use the finished widgets. Nothing is read from the settings file here; that
// waits for _PrepareFTPPanel.
void TfMulti2::BuildFTPPanel() {
  ScFTPClient1 = std::make_shared<TFtpClient>();
  ScSFTPClient1 = std::make_shared<TSftpClient>();

  // Creates one action, disabled until later code enables it. The guard's name is put together
  // from Name, so "actFTPNew" gives "TfMulti2.actFTPNewExecute". An empty Shortcut leaves the
  // action without a key.
  auto Action = [this](QAction** Field, const char* Name, const char* Caption, const char* Shortcut,
                       void (TfMulti2::*Handler)()) {
    auto* A = Named(new QAction(QString::fromUtf8(Caption), this), Name);
    if (*Shortcut) A->setShortcut(QKeySequence(QString::fromLatin1(Shortcut)));
    A->setShortcutContext(Qt::WindowShortcut);
    A->setEnabled(false);
    addAction(A);
    GuardedAction(A, this, std::string("TfMulti2.") + Name + "Execute", Handler);
    *Field = A;
  };
  Action(&actFTPNew, "actFTPNew", "Neu", "Ctrl+N", &TfMulti2::actFTPNewExecute);
  Action(&actFTPSave, "actFTPSave", "Speichern", "Ctrl+S", &TfMulti2::actFTPSaveExecute);
  Action(&actFTPDelete, "actFTPDelete", "Löschen", "Ctrl+Del", &TfMulti2::actFTPDeleteExecute);
  Action(&actFTPConnect, "actFTPConnect", "Verbinden", "", &TfMulti2::actFTPConnectExecute);
  Action(&actFTPDisconnect, "actFTPDisconnect", "Trennen", "", &TfMulti2::actFTPDisconnectExecute);
  // Only the handler is attached here, so actUploadM has to exist before this method runs. A
  // successful listing of the login folder enables it.
  GuardedAction(actUploadM, this, "TfMulti2.actUploadMExecute", &TfMulti2::actUploadMExecute);

  QWidget* P = spnBottomFTP;
  auto Label = [P](QLabel** Field, const char* Name, const char* Caption) {
    *Field = Named(new QLabel(QString::fromUtf8(Caption), P), Name);
  };
  // The four edits share one handler. textChanged also fires for setText and clear when the text
  // really changes, so loading a profile updates the buttons just as typing does. The handler
  // reads all four edits, so no text may be set before the last one has been created.
  auto Edit = [this, P](QLineEdit** Field, const char* Name) {
    *Field = Named(new QLineEdit(P), Name);
    GuardedConnect(*Field, &QLineEdit::textChanged, this, "TfMulti2.sedtHostChange", [this] { sedtHostChange(); });
  };
  // autoDefault is switched off because a push button in a QDialog has it on by default, and Enter
  // in an edit could then trigger one of these buttons.
  auto Button = [P](QPushButton** Field, const char* Name, QAction* A) {
    *Field = Named(new QPushButton(P), Name);
    (*Field)->setAutoDefault(false);
    LinkAction(*Field, A);
  };
  Label(&slblProfile, "slblProfile", "Profil:");
  Label(&slblHost, "slblHost", "Server:");
  Label(&slblPort, "slblPort", "Port:");
  Label(&slblUsername, "slblUsername", "Benutzer:");
  Label(&slblPW, "slblPW", "Passwort:");
  Label(&slblProtocol, "slblProtocol", "Protokoll:");
  Label(&slblDestFolder, "slblDestFolder", "Zielordner:");
  scbProfile = Named(new QComboBox(P), "scbProfile");
  scbProfile->setEditable(true);
  // Typing a new name and pressing Enter must not add a row: the rows have to mirror slProfiles,
  // shifted by the blank first row, or scbProfileChange would load the wrong profile.
  scbProfile->setInsertPolicy(QComboBox::NoInsert);
  scbProfile->setEnabled(false);
  slblProfile->setEnabled(false);
  // activated fires only when the user picks a row, not on setCurrentIndex. Code that selects a
  // row itself must call scbProfileChange to load the fields.
  GuardedConnect(scbProfile, QOverload<int>::of(&QComboBox::activated), this, "TfMulti2.scbProfileChange",
                 [this] { scbProfileChange(); });
  Edit(&sedtHost, "sedtHost");
  Edit(&sedtPort, "sedtPort");
  sedtPort->setMaximumWidth(70);
  Edit(&sedtUsername, "sedtUsername");
  Edit(&sedtPW, "sedtPW");
  sedtPW->setEchoMode(QLineEdit::Password);
  scbFTP = Named(new QComboBox(P), "scbFTP");
  // The order matters: index 0 is FTP and index 1 is SFTP, and the handlers test the index, not
  // the text.
  scbFTP->addItems({QStringLiteral("FTP"), QStringLiteral("SFTP")});
  scbFTP->setCurrentIndex(0);
  Button(&sbtnFTPNew, "sbtnFTPNew", actFTPNew);
  Button(&sbtnFTPSave, "sbtnFTPSave", actFTPSave);
  Button(&sbtnFTPDelete, "sbtnFTPDelete", actFTPDelete);
  Button(&sbtnFTPConnect, "sbtnFTPConnect", actFTPConnect);
  Button(&sbtnFTPDisconnect, "sbtnFTPDisconnect", actFTPDisconnect);
  slbDestFolder = Named(new QListWidget(P), "slbDestFolder");
  slbDestFolder->setEnabled(false);
  sggUpload = Named(new QProgressBar(P), "sggUpload");
  sggUpload->setFormat(QStringLiteral("%p%"));
  sggUpload->hide();

  // Left: profile row, server row, user row; right: the target folders and
  // the gauge.
  auto* Row = new QHBoxLayout();
  auto* G = new QGridLayout();
  G->setContentsMargins(0, 0, 0, 0);
  G->setVerticalSpacing(4);
  G->addWidget(slblProfile, 0, 0);
  auto* ProfileRow = new QHBoxLayout();
  ProfileRow->addWidget(scbProfile, 1);
  for (QPushButton* B : {sbtnFTPNew, sbtnFTPSave, sbtnFTPDelete}) ProfileRow->addWidget(B);
  G->addLayout(ProfileRow, 0, 1, 1, 5);
  G->addWidget(slblHost, 1, 0);
  G->addWidget(sedtHost, 1, 1);
  G->addWidget(slblPort, 1, 2);
  G->addWidget(sedtPort, 1, 3);
  G->addWidget(slblProtocol, 1, 4);
  G->addWidget(scbFTP, 1, 5);
  G->addWidget(slblUsername, 2, 0);
  G->addWidget(sedtUsername, 2, 1);
  G->addWidget(slblPW, 2, 2);
  G->addWidget(sedtPW, 2, 3, 1, 3);
  auto* Connect = new QHBoxLayout();
  Connect->addStretch(1);
  Connect->addWidget(sbtnFTPConnect);
  Connect->addWidget(sbtnFTPDisconnect);
  G->addLayout(Connect, 3, 0, 1, 6);
  G->setColumnStretch(1, 2);
  G->setColumnStretch(3, 1);
  auto* Right = new QVBoxLayout();
  Right->setSpacing(2);
  Right->addWidget(slblDestFolder);
  Right->addWidget(slbDestFolder, 1);
  Right->addWidget(sggUpload);
  Row->addLayout(G, 3);
  Row->addSpacing(8);
  Row->addLayout(Right, 2);
  // The cast is unchecked, so the panel must already carry a QVBoxLayout.
  static_cast<QVBoxLayout*>(P->layout())->addLayout(Row);
  // 118 is a minimum: a panel 90 high grows to 118, one 150 high keeps its height.
  spnBottomFTP->setFixedHeight(std::max(spnBottomFTP->height(), 118));

  using CC = TComponentClass;
  auto& R = TFormComponents::Of(this);
  for (QLabel* L : {slblProfile, slblHost, slblPort, slblUsername, slblPW, slblProtocol, slblDestFolder})
    R.Add(L, CC::TsLabel);
  R.Add(scbProfile, CC::TsComboBox);
  for (QLineEdit* E : {sedtHost, sedtPort, sedtUsername, sedtPW}) R.Add(E, CC::TsEdit);
  R.Add(scbFTP, CC::TsComboBox);
  for (QPushButton* B : {sbtnFTPNew, sbtnFTPSave, sbtnFTPDelete, sbtnFTPConnect, sbtnFTPDisconnect})
    R.Add(B, CC::TsBitBtn);
  R.Add(slbDestFolder, CC::TsListBox);
}

void TfMulti2::_PrepareFTPPanel() {
  for (QWidget* W : std::initializer_list<QWidget*>{slblProfile, scbProfile}) W->setEnabled(true);
  for (QAction* A : {actFTPNew, actFTPSave, actFTPDelete}) A->setEnabled(true);
  try {
    ReadFtpProfiles(M.sPath + "MORVALMR.ini", *slProfiles);
    // Set only when reading did not throw. _CloseFTP relies on it to decide whether slProfiles may
    // be written back.
    fProfilesRead = true;
  } catch (const std::exception& E) {
    ShowFunctionError("TfMulti2.FormActivate", E.what());
  }
  // Runs after a failed read as well, so the combo box has at least its blank row.
  _FillProfileCombo();
}

// Rebuilds the rows from slProfiles: row 0 is blank and profile i sits in row i + 1. Must be
// called after each change to the list, and it leaves the blank row selected. The connection
// fields are not touched.
void TfMulti2::_FillProfileCombo() {
  QSignalBlocker B(scbProfile);
  scbProfile->clear();
  scbProfile->addItem(QString());
  for (int i = 0; i < slProfiles->Count(); ++i) scbProfile->addItem(QStr(slProfiles->Names(i)));
  scbProfile->setCurrentIndex(0);
}

void TfMulti2::scbProfileChange() {
  const int I = scbProfile->currentIndex();
  // Row 0 is the blank entry and -1 means no row; both leave the fields as they are. Otherwise row
  // 3, for example, loads profile 2.
  if (I <= 0 || I > slProfiles->Count()) return;
  const TFtpProfile P = ParseFtpProfileValue(slProfiles->ValueFromIndex(I - 1));
  sedtHost->setText(QStr(P.Host));
  sedtPort->setText(QStr(P.Port));
  sedtUsername->setText(QStr(P.User));
  sedtPW->setText(QStr(P.Password));
  scbFTP->setCurrentIndex(P.Sftp ? 1 : 0);
}

void TfMulti2::sedtHostChange() {
  actFTPSave->setEnabled(!Trim(StdStr(scbProfile->currentText())).empty());
  // All four fields must be filled before connecting. Spaces count as content here, and the port's
  // text is not examined until actFTPConnectExecute parses it.
  actFTPConnect->setEnabled(!sedtHost->text().isEmpty() && !sedtPort->text().isEmpty() &&
                            !sedtUsername->text().isEmpty() && !sedtPW->text().isEmpty());
}

void TfMulti2::actFTPNewExecute() {
  // The name is emptied before the edits, so that the sedtHostChange calls set off by clearing
  // them see no name and disable Save along with Connect. The protocol choice and the stored
  // profiles stay unchanged.
  scbProfile->setCurrentIndex(0);
  scbProfile->setEditText(QString());
  for (QLineEdit* E : {sedtHost, sedtPort, sedtUsername, sedtPW}) E->clear();
}

void TfMulti2::actFTPSaveExecute() {
  const std::string Name = StdStr(scbProfile->currentText());
  // A name the settings file cannot hold as a key would come back under
  // another name with shifted fields: refused like an empty one.
  if (!IsStorableProfileName(Name)) {
    ShowInfoMessage(Msg("MsgMulti2SaveProfile"));
    return;
  }
  TFtpProfile P{Text(sedtHost), Text(sedtPort), Text(sedtUsername), Text(sedtPW), scbFTP->currentIndex() == 1};
  // The profile goes into the list in memory; the settings file is written when the dialog closes.
  // The returned index survives the refill, so a profile stored at index 2 is selected again in
  // row 3.
  const int I = StoreFtpProfile(*slProfiles, Name, P);
  _FillProfileCombo();
  scbProfile->setCurrentIndex(I + 1);
  scbProfileChange();
  // Has to come last: scbProfileChange may change the edits' text, and sedtHostChange would then
  // enable Save again.
  actFTPSave->setEnabled(false);
}

void TfMulti2::actFTPDeleteExecute() {
  const std::string Name = StdStr(scbProfile->currentText());
  if (Trim(Name).empty()) return;
  const int I = FindFtpProfile(*slProfiles, Name);
  if (I < 0) {
    ShowInfoMessage(Msg("MsgMulti2DelProfile") + " " + Name);
    return;
  }
  // Removes the profile from memory only; the file follows in _CloseFTP. The refill is needed at
  // once because every later row has moved up by one.
  slProfiles->Delete(I);
  _FillProfileCombo();
}

// Checks the port, hands the fields to the client of the chosen protocol, connects and lists the
// login folder. Disconnect is enabled and Connect disabled only after the last stage succeeds;
// each failure but a declined host key ends in a message.
void TfMulti2::actFTPConnectExecute() {
  const bool Sftp = scbFTP->currentIndex() == 1;
  const std::string Fn = std::string(kConnectFn) + (Sftp ? " - SFTP" : " - FTP");
  auto Failed = [&](const std::string& Name, const char* Key, const std::string& Detail) {
    ShowFunctionError(Name, Msg(Key) + (Detail.empty() ? "" : "\r\n" + Detail));
  };
  try {
    // A reference into the chosen client, so parsing stores the port directly where Connect will
    // use it.
    int& Port = Sftp ? ScSFTPClient1->Port : ScFTPClient1->Port;
    if (ParseUploadPort(Text(sedtPort), Port) == TPortText::Invalid) {
      Failed(Fn, "MsgErrorUploadPort", "");
      return;
    }
    if (!Sftp) {
      TFtpClient& C = *ScFTPClient1;
      C.HostName = Text(sedtHost);
      C.UserName = Text(sedtUsername);
      C.Password = Text(sedtPW);
      std::vector<std::string> Names;
      // Declared outside the inner block so that the block can end the hourglass before a result
      // message opens.
      TNetStep Step;
      {
        THourglass Wait;
        Step = C.Connect(Names);
      }
      if (Step == TNetStep::Ok) {
        _ListFTPFolders(Names);
        actFTPDisconnect->setEnabled(true);
        actFTPConnect->setEnabled(false);
      } else if (Step == TNetStep::NoConnection) {
        Failed(Fn, "MsgFTPNotActive", "");
      } else if (Step == TNetStep::LoginRefused || C.Active()) {
        Failed(Fn, "MsgFTPNotLoggedIn", C.LastError());
      } else {
        Failed(kConnectFn, "MsgErrorUploadConnect", C.LastError());
      }
      return;
    }
    TSftpClient& C = *ScSFTPClient1;
    C.HostName = Text(sedtHost);
    C.UserName = Text(sedtUsername);
    C.Password = Text(sedtPW);
    // Set before Connect, which may need the answer. Only an explicit Yes accepts the key; closing
    // the question in another way counts as refusal.
    C.OnUnknownHostKey = [this](const std::string& Host, const std::string& Fingerprint) {
      return AskQuestion(Msg("MsgSFTPHostKeyUnknown") + "\r\n" + Host + "\r\n" + Fingerprint, false) == mrYes;
    };
    TNetStep Step;
    {
      THourglass Wait;
      Step = C.Connect();
    }
    switch (Step) {
      case TNetStep::Ok:
        // A successful Connect covers only the SSH connection. The SFTP subsystem must be started
        // before the login folder can be listed, and each stage has its own message.
        if (!C.InitSftp()) {
          Failed(Fn, "MsgSFTPNotActive", "");
        } else if (!_ListSFTPFolders()) {
          Failed(kConnectFn, "MsgErrorUploadConnect", C.LastError());
        } else {
          actFTPDisconnect->setEnabled(true);
          actFTPConnect->setEnabled(false);
        }
        break;
      case TNetStep::NoConnection: Failed(Fn, "MsgSFTPNoConnected", ""); break;
      case TNetStep::HostKeyRefused:
        Failed(kConnectFn, "MsgErrorUploadConnect", Msg("MsgSFTPHostKeyChanged") + "\r\n" + C.LastError());
        break;
      case TNetStep::Declined: break;  // the user said No; nothing to report
      default: Failed(kConnectFn, "MsgErrorUploadConnect", C.LastError()); break;
    }
  } catch (const std::exception& E) {
    Failed(kConnectFn, "MsgErrorUploadConnect", E.what());
  }
}

void TfMulti2::_ListFTPFolders(const std::vector<std::string>& Names) {
  slbDestFolder->clear();
  for (const std::string& N : Names) slbDestFolder->addItem(QStr(N));
  // With an empty listing the list stays disabled and no upload is offered, though the connection
  // itself counts as established.
  if (slbDestFolder->count() > 0) {
    slbDestFolder->setEnabled(true);
    slbDestFolder->setCurrentRow(0);
    actUploadM->setEnabled(true);
  }
}

bool TfMulti2::_ListSFTPFolders() {
  THourglass Wait;
  std::vector<std::string> Names;
  // The old entries are cleared only after the listing succeeded. False lets the caller report the
  // client's LastError.
  if (!ScSFTPClient1->ListLoginFolder(Names)) return false;
  slbDestFolder->clear();
  for (const std::string& N : Names) slbDestFolder->addItem(QStr(Trim(N)));
  if (slbDestFolder->count() > 0) {
    slbDestFolder->setEnabled(true);
    slbDestFolder->setCurrentRow(0);
    actUploadM->setEnabled(true);
  }
  return true;
}

void TfMulti2::actFTPDisconnectExecute() {
  if (scbFTP->currentIndex() == 0) {
    if (ScFTPClient1->Active()) ScFTPClient1->Disconnect();
  } else {
    // The SFTP subsystem runs inside the SSH connection, so it is closed first. The two are tested
    // separately because the connection can exist without the subsystem, for instance after
    // InitSftp failed.
    if (ScSFTPClient1->Active()) ScSFTPClient1->DisconnectSftp();
    if (ScSFTPClient1->Connected()) ScSFTPClient1->Disconnect();
  }
  actFTPDisconnect->setEnabled(false);
  actFTPConnect->setEnabled(true);
  slbDestFolder->clear();
  slbDestFolder->setEnabled(false);
  actUploadM->setEnabled(false);
}

// Uploads the checked files in list order into the chosen entry of the login
// folder. A file counts only when all of it arrived; the first failure stops
// the run (files before it stay on the server, a partial one is removed).
void TfMulti2::actUploadMExecute() {
  const bool Sftp = scbFTP->currentIndex() == 1;
  THourglass Wait;
  sggUpload->setRange(0, Count());
  sggUpload->setValue(0);
  sggUpload->show();
  // Read once before the loop, so all files of a run go to the same folder. Without a current
  // entry it is empty.
  const std::string Folder = slbDestFolder->currentItem() ? StdStr(slbDestFolder->currentItem()->text()) : "";
  for (int i = 0; i < Count(); ++i) {
    if (!Checked(i)) continue;
    const std::string Local = Item(i);
    // The SFTP name is built from the login folder, the chosen entry and the local file; the FTP
    // name from the entry and the file alone.
    const bool Ok =
        Sftp ? ScSFTPClient1->UploadFile(Local, SftpRemoteName(ScSFTPClient1->LoginFolder(), Folder, Local),
                                         RepaintDuringTransfer)
             : ScFTPClient1->UploadFile(Local, FtpRemoteName(Folder, Local), RepaintDuringTransfer);
    if (!Ok) {
      // The hourglass is lifted before the message opens. After a failure the call below the loop
      // runs too, so Restore must tolerate being called twice.
      Wait.Restore();
      ShowFunctionError(std::string("TfMulti2.actUploadMExecute - ") + (Sftp ? "SFTP" : "FTP"),
                        Msg("MsgErrorUploadUpload") + "\r\n" +
                            (Sftp ? ScSFTPClient1->LastError() : ScFTPClient1->LastError()));
      break;
    }
    sggUpload->setValue(std::min(sggUpload->value() + 1, sggUpload->maximum()));
  }
  ievMulti->Clear();
  Wait.Restore();
  sggUpload->hide();
}

void TfMulti2::_CloseFTP() {
  // Profiles that were never read are not written back: that would erase the
  // stored ones.
  if (fProfilesRead) {
    try {
      WriteFtpProfiles(M.sPath + "MORVALMR.ini", *slProfiles);
    } catch (const std::exception& E) {
      ShowFunctionError("TfMulti2.FormClose", E.what());
    }
  }
  // Both clients are checked whatever protocol is selected now, since the selection may have
  // changed after connecting. A failed profile write is caught above and does not keep the
  // connections open.
  if (ScFTPClient1->Active()) ScFTPClient1->Disconnect();
  if (ScSFTPClient1->Active()) ScSFTPClient1->DisconnectSftp();
  if (ScSFTPClient1->Connected()) ScSFTPClient1->Disconnect();
}
