// The container dialog's upload panel on a started main window: profiles,
// the connect outcomes and their boxes, and uploads into an entry of the
// login folder, against the servers of uploadservers.h.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>

#include <filesystem>
#include <fstream>

#include "fMulti2.h"
#include "inifiles.h"
#include "langtexts.h"
#include "mainwin_fixture.h"
#include "sharedroutines.h"
#include "platform/net/ftpclient.h"
#include "platform/net/sftpclient.h"
#include "uiforms.h"
#include "uploadprofiles.h"
#include "uploadservers.h"

namespace fs = std::filesystem;
using namespace uploadtest;

namespace {

// Each test gets its own settings file with two profiles, its own temporary folder and a started
// main window. Boxes comes from the base class and holds the message boxes; tests clear it before
// a step so that they count just what that step raised.
class TUploadPanelTest : public TMainWinTest {
protected:
  void SetUp() override {
    TMainWinTest::SetUp();
    // Written before Start, so the window comes up on settings that already hold both profiles.
    // Old has the full five fields, while Short has two, as a line that stops after the port.
    WriteIni(std::string(kInstalledIni) +
             "[FTPPROFILES]\nOld=ftp.example.org@@@21@@@anna@@@511AAA3C5101F6F586@@@0\nShort=h@@@22\n");
    Start();
    // Boxes raised during the start must not count in a test.
    Boxes.clear();
  }
  std::string File(const std::string& Name, const std::string& Bytes) {
    // Gives back the full path, which goes into the dialog's file list and is read again when the
    // uploaded bytes are compared.
    lmrtest::WriteFileBytes(fWork.file(Name), Bytes);
    return fWork.file(Name);
  }
  // Refills the window's upload list with "number=path" lines and opens the dialog on it. The list
  // must be filled before the dialog is made. The order of Files is also the row order that
  // SetChecked and Checked use later.
  std::unique_ptr<TfMulti2> Dialog(const std::vector<std::string>& Files) {
    TStringList& C = *Main->slContUpload;
    C.Clear();
    for (const std::string& F : Files) C.Add(ContainerFreeNumber(C) + "=" + F);
    auto D = std::make_unique<TfMulti2>(*Main, 1);
    D->show();
    // Lets the events of showing the dialog run before a test reads its state.
    QApplication::processEvents();
    // Never the user's own known-hosts file.
    D->ScSFTPClient1->KnownHostsFile = fWork.file("known_hosts");
    return D;
  }
  void Fields(TfMulti2& D, bool Sftp, const std::string& Host, const std::string& Port, const std::string& User,
              const std::string& Password) {
    // Index 1 is SFTP and 0 is FTP, the same digits a stored profile ends with.
    D.scbFTP->setCurrentIndex(Sftp ? 1 : 0);
    D.sedtHost->setText(QStr(Host));
    D.sedtPort->setText(QStr(Port));
    D.sedtUsername->setText(QStr(User));
    D.sedtPW->setText(QStr(Password));
  }
  // Looks the text up in the window's language file, so the tests compare by message key and do
  // not depend on the wording.
  std::string Key(const char* K) const { return GetLangMessage(K, Main->sLangFile, false); }
  // Builds the start of an error box, for example "Function: TfMulti2.actFTPConnectExecute - FTP",
  // a line break and the text. Callers compare it as a prefix where details may follow.
  static std::string FunctionBox(const std::string& Fn, const std::string& Text) {
    return "Function: " + Fn + "\r\n" + Text;
  }
  static std::vector<std::string> ListItems(const QListWidget* L) {
    std::vector<std::string> R;
    for (int i = 0; i < L->count(); ++i) R.push_back(StdStr(L->item(i)->text()));
    return R;
  }
  // The index is set first because the change handler, called directly here, works on the current
  // entry.
  static void Choose(TfMulti2& D, int Index) {
    D.scbProfile->setCurrentIndex(Index);
    D.scbProfileChange();
  }

  // Also holds the known_hosts file, so host keys accepted in one test are unknown in the next.
  lmrtest::TempDir fWork;
};

// Follows one dialog from the stored profiles through save, replace and delete to closing. The
// steps build on each other: list positions and field contents checked later come from the earlier
// steps.
TEST_F(TUploadPanelTest, ProfilesFromSaveToClose) {
  auto D = Dialog({File("a.jpg", "x")});
  // The empty entry comes first, so profile n of slProfiles is entry n + 1 of the box.
  ASSERT_EQ(D->scbProfile->count(), 3);
  EXPECT_EQ(D->scbProfile->itemText(0), QString());
  EXPECT_EQ(D->scbProfile->itemText(1), QStringLiteral("Old"));
  EXPECT_EQ(D->scbProfile->itemText(2), QStringLiteral("Short"));
  EXPECT_TRUE(D->actFTPNew->isEnabled() && D->actFTPSave->isEnabled() && D->actFTPDelete->isEnabled());
  // The connection fields are still empty, so Connect is off, and without a connection so are
  // Disconnect and Upload.
  EXPECT_FALSE(D->actFTPConnect->isEnabled() || D->actFTPDisconnect->isEnabled() || D->actUploadM->isEnabled());

  // A profile of an older settings file: its password unscrambles.
  Choose(*D, 1);
  EXPECT_EQ(D->sedtHost->text(), QStringLiteral("ftp.example.org"));
  EXPECT_EQ(D->sedtPort->text(), QStringLiteral("21"));
  EXPECT_EQ(D->sedtUsername->text(), QStringLiteral("anna"));
  EXPECT_EQ(D->sedtPW->text(), QStringLiteral("Passwort!"));
  EXPECT_EQ(D->scbFTP->currentIndex(), 0);
  EXPECT_TRUE(D->actFTPConnect->isEnabled());
  // Fewer than five fields: those present, the rest empty.
  Choose(*D, 2);
  EXPECT_EQ(D->sedtHost->text(), QStringLiteral("h"));
  EXPECT_EQ(D->sedtPort->text(), QStringLiteral("22"));
  EXPECT_EQ(D->sedtUsername->text(), QString());
  EXPECT_EQ(D->sedtPW->text(), QString());
  // The user and the password are empty now, so Connect goes off again although host and port are
  // filled.
  EXPECT_FALSE(D->actFTPConnect->isEnabled());
  // The empty entry changes nothing.
  Choose(*D, 0);
  EXPECT_EQ(D->sedtHost->text(), QStringLiteral("h"));

  // Names that cannot be saved get the information box.
  for (const char* Bad : {"", "  ", "a=b", ";x", "[x"}) {
    Boxes.clear();
    D->scbProfile->setEditText(QString::fromUtf8(Bad));
    // Calls the handler itself, which runs even if the action is disabled; trigger would then do
    // nothing.
    D->actFTPSaveExecute();
    ASSERT_EQ(Boxes.size(), 1u) << Bad;
    EXPECT_EQ(Boxes[0].Text, Key("MsgMulti2SaveProfile")) << Bad;
    EXPECT_EQ(D->slProfiles->Count(), 2) << Bad;
  }
  // New empties the fields; an SFTP profile with an empty port is saved and
  // selected, Save then disabled.
  D->actFTPNew->trigger();
  EXPECT_EQ(D->scbProfile->currentText(), QString());
  EXPECT_EQ(D->sedtHost->text(), QString());
  D->scbProfile->setEditText(QStringLiteral("Mine"));
  // The empty port is on purpose: it must be kept as an empty field and not be dropped from the
  // stored value.
  Fields(*D, true, "sftp.example.org", "", "me", "geheim");
  Boxes.clear();
  D->actFTPSave->trigger();
  EXPECT_TRUE(Boxes.empty());
  ASSERT_EQ(D->scbProfile->count(), 4);
  // The new profile is third in slProfiles, and the empty entry in front makes that index 3.
  EXPECT_EQ(D->scbProfile->currentIndex(), 3);
  EXPECT_FALSE(D->actFTPSave->isEnabled());
  // The six @ in a row are two separators with the empty port between them. The last field 1
  // stands for SFTP.
  EXPECT_EQ((*D->slProfiles)[2], "Mine=sftp.example.org@@@@@@me@@@" + ScrambleText("geheim", kFtpPasswordKey) + "@@@1");
  // Saving under an existing name (other case) replaces it in place.
  D->scbProfile->setEditText(QStringLiteral("OLD"));
  Fields(*D, false, "new.example.org", "2121", "anna", "neu");
  D->actFTPSave->trigger();
  EXPECT_EQ(D->scbProfile->currentIndex(), 1);
  // The position stays that of Old, but the name takes the new spelling.
  EXPECT_EQ(D->slProfiles->Names(0), "OLD");
  // Deleting: an unknown name is reported, a known one goes; fields stay.
  Boxes.clear();
  D->scbProfile->setEditText(QStringLiteral("nobody"));
  D->actFTPDelete->trigger();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, Key("MsgMulti2DelProfile") + " nobody");
  // Deleting ignores case too: "short" removes Short, which leaves OLD and Mine.
  D->scbProfile->setEditText(QStringLiteral("short"));
  D->actFTPDelete->trigger();
  EXPECT_EQ(D->slProfiles->Count(), 2);
  EXPECT_EQ(D->sedtHost->text(), QStringLiteral("new.example.org"));
  // The settings file changes only on close.
  EXPECT_EQ(TMemIniFile(IniName()).ReadString("FTPPROFILES", "Short", ""), "h@@@22");
  D->close();
  TStringList Back;
  ReadFtpProfiles(IniName(), Back);
  ASSERT_EQ(Back.Count(), 2);
  EXPECT_EQ(Back.Names(0), "OLD");
  // Compares the unscrambled password, since the file holds it scrambled.
  EXPECT_EQ(ParseFtpProfileValue(Back.ValueFromIndex(0)).Password, "neu");
  EXPECT_EQ(Back.Names(1), "Mine");
  EXPECT_EQ(ParseFtpProfileValue(Back.ValueFromIndex(1)).Password, "geheim");
}

// Runs a table of connection attempts through one dialog, so each row must leave it disconnected
// for the next. After the table come two cases that depend on state left by earlier attempts or
// put in place by hand: the blank port and the changed host key.
TEST_F(TUploadPanelTest, ConnectOutcomes) {
  TSharedServers& S = SharedServers();
  // Without an FTP server the test fails, while a missing SSH server just leaves out the SFTP rows
  // and skips the end.
  if (!S.FtpWhy.empty()) GTEST_FAIL() << S.FtpWhy;
  TSilentListener Silent;
  // Nothing listens on Closed, so a connection there is refused at once. Quiet takes the
  // connection but sends no greeting, so the client runs into its timeout.
  const std::string Closed = std::to_string(FreePort()), Ftp = std::to_string(S.Ftp.Port()),
                    Ssh = std::to_string(S.Ssh.Port()), Quiet = std::to_string(Silent.Port());
  const std::string FnFtp = "TfMulti2.actFTPConnectExecute - FTP", FnSftp = "TfMulti2.actFTPConnectExecute - SFTP",
                    Fn = "TfMulti2.actFTPConnectExecute";
  // Answer is the reply to the host key question, with 0 meaning that no question may come. A null
  // Key means that no error box may come; otherwise Fn and Key give the start of the expected box.
  struct Row {
    const char* Case; bool Sftp; std::string Port, User, Password; int Answer;
    std::string Fn; const char* Key; bool Connected;
  };
  const std::string FU = S.Ftp.UserName(), FP = S.Ftp.Password(), SU = S.User.Name, SP = S.User.Password;
  std::vector<Row> Rows = {
      {"FTP port abc", false, "abc", FU, FP, 0, FnFtp, "MsgErrorUploadPort", false},
      {"FTP port 65536", false, "65536", FU, FP, 0, FnFtp, "MsgErrorUploadPort", false},
      {"SFTP port abc", true, "abc", SU, SP, 0, FnSftp, "MsgErrorUploadPort", false},
      {"FTP closed port", false, Closed, FU, FP, 0, FnFtp, "MsgFTPNotActive", false},
      {"FTP wrong password", false, Ftp, FU, "wrong", 0, FnFtp, "MsgFTPNotLoggedIn", false},
      {"FTP silent server", false, Quiet, FU, FP, 0, Fn, "MsgErrorUploadConnect", false},
      {"FTP login", false, Ftp, FU, FP, 0, "", nullptr, true},
  };
  if (S.SshWhy.empty()) {
    // The order of the last three rows matters. No leaves the key unknown, so the next row is
    // asked again; after Yes the key is known, so the wrong password row expects no question.
    Rows.insert(Rows.end(), {
        {"SFTP closed port", true, Closed, SU, SP, 0, FnSftp, "MsgSFTPNoConnected", false},
        {"SFTP silent server", true, Quiet, SU, SP, 0, Fn, "MsgErrorUploadConnect", false},
        {"SFTP unknown key, No", true, Ssh, SU, SP, mrNo, "", nullptr, false},
        {"SFTP unknown key, Yes", true, Ssh, SU, SP, mrYes, "", nullptr, true},
        {"SFTP wrong password", true, Ssh, SU, "wrong", 0, Fn, "MsgErrorUploadConnect", false},
    });
  }
  auto D = Dialog({File("a.jpg", "x")});
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Case);
    int Questions = 0;
    // Questions are counted and answered from the row, and other boxes are collected. This keeps
    // the host key question out of Boxes, which must be empty for the declined row as well.
    TScopedMessageDlgHandler Answer([&](const TMessageDlgRequest& Q) {
      if (Q.DlgType == mtConfirmation) {
        ++Questions;
        return R.Answer;
      }
      Boxes.push_back(Q);
      return mrOk;
    });
    Boxes.clear();
    // The FTP server answers a wrong password after a few seconds.
    D->ScFTPClient1->Timeouts = R.Password == "wrong" ? TNetTimeouts{10000, 10000} : TNetTimeouts{1500, 1500};
    // Short timeouts keep the rows with the silent server quick.
    D->ScSFTPClient1->Timeouts = {1500, 1500};
    Fields(*D, R.Sftp, "127.0.0.1", R.Port, R.User, R.Password);
    D->actFTPConnectExecute();
    if (R.Key) {
      ASSERT_EQ(Boxes.size(), 1u);
      // A prefix comparison: rfind with start 0 gives 0 just when the box begins with the expected
      // text. Details after it may differ from one system to another.
      EXPECT_EQ(Boxes[0].Text.rfind(FunctionBox(R.Fn, Key(R.Key)), 0), 0u) << Boxes[0].Text;
    } else {
      EXPECT_TRUE(Boxes.empty()) << Boxes[0].Text;
    }
    EXPECT_EQ(Questions, R.Answer ? 1 : 0);
    EXPECT_EQ(D->actFTPDisconnect->isEnabled(), R.Connected);
    EXPECT_EQ(D->actUploadM->isEnabled(), R.Connected);
    EXPECT_EQ(D->slbDestFolder->isEnabled(), R.Connected);
    // The server sees a declined or refused connection end at once.
    if (R.Sftp && R.Port == Ssh && !R.Connected) {
      // Waits up to 3000 ms for the server's side to close, as the kernel may list the connection
      // a moment longer than the client does.
      EXPECT_EQ(ServerConnections(S.Ssh.Port(), 3000), 0);
    }
    if (R.Connected) {
      EXPECT_FALSE(D->actFTPConnect->isEnabled());
      EXPECT_EQ(D->slbDestFolder->currentRow(), 0);
      // Disconnecting empties the folder list and gives Connect back, which also readies the
      // dialog for the next row.
      D->actFTPDisconnect->trigger();
      EXPECT_EQ(D->slbDestFolder->count(), 0);
      EXPECT_FALSE(D->actUploadM->isEnabled());
      EXPECT_TRUE(D->actFTPConnect->isEnabled());
      if (R.Sftp) {
        EXPECT_EQ(ServerConnections(S.Ssh.Port(), 3000), 0);
      }
    }
  }
  // A blank port field keeps the port an earlier attempt set.
  Boxes.clear();
  // The FTP login row was the last to set this client's port, because the rows after it use the
  // SFTP client. The three blanks must therefore connect to the same FTP server again.
  D->ScFTPClient1->Timeouts = {3000, 3000};
  Fields(*D, false, "127.0.0.1", "   ", FU, FP);
  D->actFTPConnectExecute();
  EXPECT_TRUE(Boxes.empty());
  EXPECT_EQ(D->ScFTPClient1->Port, S.Ftp.Port());
  EXPECT_TRUE(D->actUploadM->isEnabled());
  // Comes after the FTP part, so that part is still checked where sshd cannot run.
  if (!S.SshWhy.empty()) GTEST_SKIP() << S.SshWhy;
  // A known-hosts file naming another key for the server: refused, with the
  // line that says so.
  D->actFTPDisconnect->trigger();
  const std::string Other = fWork.file("otherkey");
  lmrtest::RunToolOk("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", Other});
  auto Pub = lmrtest::ReadFileBytes(Other + ".pub");
  // Opening the stream empties the file, which removes the key accepted in the table above. The
  // temporary stream closes at the end of the statement, so the line is on disk before the client
  // connects.
  std::ofstream(fWork.file("known_hosts")) << "[127.0.0.1]:" << Ssh << " " << std::string(Pub.begin(), Pub.end());
  Boxes.clear();
  Fields(*D, true, "127.0.0.1", Ssh, SU, SP);
  D->actFTPConnectExecute();
  ASSERT_EQ(Boxes.size(), 1u);
  const std::string Lead = FunctionBox(Fn, Key("MsgErrorUploadConnect") + "\r\n" + Key("MsgSFTPHostKeyChanged"));
  ASSERT_EQ(Boxes[0].Text.rfind(Lead, 0), 0u) << Boxes[0].Text;
  // The line under the text names the host and the key it offered, and does
  // not say again what the text says.
  const std::string Detail = Boxes[0].Text.substr(Lead.size());
  EXPECT_NE(Detail.find("[127.0.0.1]:" + Ssh + " offered the host key SHA256:"), std::string::npos)
      << Detail;
  for (const char* Again : {"refused", "nothing was sent", "changed"})
    EXPECT_EQ(Detail.find(Again), std::string::npos) << Detail;
  EXPECT_FALSE(D->actUploadM->isEnabled());
  EXPECT_EQ(ServerConnections(S.Ssh.Port(), 3000), 0);
}

// Uploads two of three listed files into a chosen folder, then sends them again, first by FTP and
// then by SFTP where sshd runs. Results are read straight from the server's folder on disk, not
// through the client.
TEST_F(TUploadPanelTest, UploadCheckedFilesIntoTheChosenEntry) {
  TSharedServers& S = SharedServers();
  if (!S.FtpWhy.empty()) GTEST_FAIL() << S.FtpWhy;
  // The names hold a blank, a "#" and a non-ASCII letter, which must reach the server unchanged.
  // c.jpg stays unchecked to show that it is not sent.
  const std::string A = File("a b.jpg", std::string(300000, 'a')), B = File("#2 ü.jpg", "bb"),
                    C = File("c.jpg", "cc");
  struct Run { const char* Case; bool Sftp; std::string Home, User, Password; int Port; };
  std::vector<Run> Runs = {{"FTP", false, S.Ftp.Home(), S.Ftp.UserName(), S.Ftp.Password(), S.Ftp.Port()}};
  if (S.SshWhy.empty()) Runs.push_back({"SFTP", true, S.User.Home, S.User.Name, S.User.Password, S.Ssh.Port()});
  for (const auto& R : Runs) {
    SCOPED_TRACE(R.Case);
    // The process number keeps test programs running side by side out of each other's folders, as
    // the SSH user's home is shared.
    const std::string Entry = std::string("panel-") + R.Case + "-" + std::to_string(::getpid());
    // Made before connecting, so that the folder is there when the dialog lists the login folder.
    // Declared before the dialog, it is removed after the dialog is gone.
    TOwnedFolder Target(R.Home, Entry, S.User);
    auto D = Dialog({A, B, C});
    TScopedMessageDlgHandler Answer([&](const TMessageDlgRequest& Q) {
      Boxes.push_back(Q);
      // This test's known_hosts file starts out missing, so the SFTP login asks about the host key
      // and needs the Yes.
      return Q.DlgType == mtConfirmation ? mrYes : mrOk;
    });
    Fields(*D, R.Sftp, "127.0.0.1", std::to_string(R.Port), R.User, R.Password);
    D->actFTPConnect->trigger();
    // Drops the host key question, which this handler stores along with the other boxes.
    Boxes.clear();
    auto Items = ListItems(D->slbDestFolder);
    auto It = std::find(Items.begin(), Items.end(), Entry);
    ASSERT_NE(It, Items.end());
    D->slbDestFolder->setCurrentRow((int)(It - Items.begin()));
    D->SetChecked(0, true);
    D->SetChecked(1, true);
    D->actUploadM->trigger();
    EXPECT_TRUE(Boxes.empty()) << Boxes[0].Text;
    EXPECT_EQ(lmrtest::ReadFileBytes(Target.Path() + "/a b.jpg"), lmrtest::ReadFileBytes(A));
    EXPECT_EQ(lmrtest::ReadFileBytes(Target.Path() + "/#2 ü.jpg"), lmrtest::ReadFileBytes(B));
    EXPECT_FALSE(fs::exists(Target.Path() + "/c.jpg"));
    EXPECT_FALSE(D->sggUpload->isVisible());
    EXPECT_EQ(D->Count(), 3);
    // The checks stay after an upload, so the second trigger below sends the same two files.
    EXPECT_TRUE(D->Checked(0) && D->Checked(1));
    // The same files again: FTP replaces them, SFTP stops at the first with
    // the upload box and leaves the server's copy as it was.
    lmrtest::WriteFileBytes(A, std::string(1000, 'n'));
    D->actUploadM->trigger();
    if (R.Sftp) {
      // One box for two checked files shows that the upload ended at the first.
      ASSERT_EQ(Boxes.size(), 1u);
      EXPECT_EQ(Boxes[0].Text.rfind(FunctionBox("TfMulti2.actUploadMExecute - SFTP", Key("MsgErrorUploadUpload")), 0), 0u)
          << Boxes[0].Text;
      EXPECT_NE(Boxes[0].Text.find("/" + Entry + "/a b.jpg: a file of that name exists"), std::string::npos)
          << Boxes[0].Text;
      EXPECT_EQ(fs::file_size(Target.Path() + "/a b.jpg"), 300000u);
    } else {
      EXPECT_TRUE(Boxes.empty()) << Boxes[0].Text;
      EXPECT_EQ(fs::file_size(Target.Path() + "/a b.jpg"), 1000u);
    }
    // The next run uses the same file and expects its first copy to have 300000 bytes.
    lmrtest::WriteFileBytes(A, std::string(300000, 'a'));
    D->close();
  }
}

}  // namespace
