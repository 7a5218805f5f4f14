// The update check against real loopback servers (HTTP and HTTPS with a CA
// of the test's own), one table of lists and server answers, and the
// archive download.
#include <gtest/gtest.h>

#include <QAction>
#include <QDate>
#include <QElapsedTimer>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fDownload.h"
#include "record/ieiolib.h"
#include "testsupport.h"
#include "uicontrols.h"
#include "uimsgdlg.h"

namespace fs = std::filesystem;
using lmrtest::RunToolOk;

namespace {

// Serves Root under /ok/; other first path segments answer as named.
const char* const kServer = R"PY(
import http.server, ssl, sys, time, os
root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        parts = self.path.split('/', 2)
        seg, rest = parts[1], (parts[2] if len(parts) > 2 else '')
        if seg == 'e404': return self.send_error(404)
        if seg == 'e500': return self.send_error(500)
        if seg == 'redir':
            self.send_response(302); self.send_header('Location', '/ok/' + rest); self.end_headers(); return
        if seg == 'loop':
            self.send_response(302); self.send_header('Location', self.path); self.end_headers(); return
        if seg == 'tohttp':
            self.send_response(302); self.send_header('Location', 'http://127.0.0.1:1/ok/' + rest); self.end_headers(); return
        if seg == 'silent':
            time.sleep(20); return
        if seg == 'slow':
            self.send_response(200); self.send_header('Content-Length', '100000000'); self.end_headers()
            try:
                while True:
                    self.wfile.write(b'x' * 4096); self.wfile.flush(); time.sleep(0.05)
            except OSError: return
        if seg == 'short':
            self.send_response(200); self.send_header('Content-Length', '1000'); self.end_headers()
            self.wfile.write(b'[MORVALMR]\n'); self.wfile.flush(); self.close_connection = True; return
        if seg == 'ok':
            p = os.path.join(root, rest)
            if os.path.isfile(p):
                data = open(p, 'rb').read()
                self.send_response(200); self.send_header('Content-Length', str(len(data))); self.end_headers()
                self.wfile.write(data); return
        self.send_error(404)
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
if cert:
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(cert, key)
    s.socket = c.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// One child process running the Python script. Port is valid once Start has returned without a
// failure, and Pid is above 0 only while there is a child for Stop to end.
struct TServer {
  pid_t Pid = -1;
  int Port = 0;
  // Forks, runs the script and reads the port back through a pipe. The script binds to port 0, so
  // the system picks a free one, and prints the number once the socket is listening; reading it
  // therefore also means that the server can be reached. With an empty Cert the script serves
  // plain HTTP.
  void Start(const std::string& Script, const std::string& Root, const std::string& Cert, const std::string& Key) {
    int Fd[2];
    ASSERT_EQ(pipe(Fd), 0);
    Pid = fork();
    if (Pid == 0) {
      // The script prints its port to standard output, which is turned into the write end of the
      // pipe here.
      dup2(Fd[1], 1);
      close(Fd[0]);
      execl(lmrtest::kPython, lmrtest::kPython, Script.c_str(), Root.c_str(), Cert.c_str(), Key.c_str(), nullptr);
      // Reached only if execl fails. _exit skips the exit handlers and buffered output copied from
      // the test process, which would otherwise run or appear twice.
      _exit(127);
    }
    // The parent has to give up its own write end: if the child dies before printing, fscanf then
    // sees the end of the pipe and the assertion fails, where it would otherwise wait forever.
    close(Fd[1]);
    FILE* F = fdopen(Fd[0], "r");
    ASSERT_EQ(fscanf(F, "%d", &Port), 1);
    fclose(F);
  }
  void Stop() {
    // The test matters because kill reads -1 as "every process that may be signalled" and 0 as the
    // caller's own group.
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      // Collects the ended child, so that no zombie stays behind and the server no longer uses its
      // folder.
      waitpid(Pid, nullptr, 0);
    }
    // Makes a second Stop do nothing and keeps a process number that the system may give out again
    // from being signalled.
    Pid = -1;
  }
};

// The servers, certificates and web folder are made once and shared by the tests of the suite,
// while each test has its own program folder and list of boxes. A test writes the list under www,
// points the settings at a server with SetServer, then drives a dialog and looks at Boxes.
class TUpdateTest : public ::testing::Test {
protected:
  // The order counts: folders and script first, then the CA that signs, then the two server
  // certificates, and the servers last, because they load all of this when they start.
  static void SetUpTestSuite() {
    Dir = new lmrtest::TempDir;
    const std::string D = Dir->path() + "/";
    fs::create_directories(D + "www/upd");
    fs::create_directories(D + "www/files");
    // The temporary stream is closed at the end of the statement, so the script is complete on
    // disk before Python opens it.
    std::ofstream(D + "server.py") << kServer;
    // A CA, a server certificate for 127.0.0.1 and one for another host.
    RunToolOk("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", D + "ca.key", "-out",
                          D + "ca.pem", "-days", "2", "-subj", "/CN=Test CA", "-addext",
                          "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    // This second CA signs nothing. UntrustedCertificate uses it as the only trusted one, so that
    // a server certificate which is otherwise right fails on its issuer.
    RunToolOk("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", D + "other.key", "-out",
                          D + "other.pem", "-days", "2", "-subj", "/CN=Other CA", "-addext",
                          "basicConstraints=critical,CA:TRUE"});
    // Both certificates come from the same trusted CA and differ in the name they are made out to.
    // "wrong" can thus fail on nothing but the host check.
    for (const std::string Name : {"good", "wrong"}) {
      RunToolOk("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", D + Name + ".key", "-out",
                            D + Name + ".csr", "-subj", "/CN=" + Name});
      // The name goes into an extension file for the signing step, because openssl x509 does not
      // take extensions over from the request by default. The loopback address needs an IP entry;
      // a DNS entry would not match it.
      std::ofstream(D + Name + ".ext") << (Name == "good" ? "subjectAltName=IP:127.0.0.1\n"
                                                          : "subjectAltName=DNS:other.example\n");
      RunToolOk("openssl", {"x509", "-req", "-in", D + Name + ".csr", "-CA", D + "ca.pem", "-CAkey", D + "ca.key",
                            "-CAcreateserial", "-out", D + Name + ".pem", "-days", "2", "-extfile", D + Name + ".ext"});
    }
    // The three servers share one web folder, so a list written once can be fetched from any of
    // them.
    Https.Start(D + "server.py", D + "www", D + "good.pem", D + "good.key");
    Wrong.Start(D + "server.py", D + "www", D + "wrong.pem", D + "wrong.key");
    Http.Start(D + "server.py", D + "www", "", "");
  }
  static void TearDownTestSuite() {
    // The servers are stopped before the folder they serve from is deleted.
    for (TServer* S : {&Https, &Wrong, &Http}) S->Stop();
    delete Dir;
  }
  void SetUp() override {
    IESetProgramFolder(Prog.path() + "/");
    // The variable makes the transfers trust the test's own CA. It has to be read for each
    // transfer, not once per process, since UntrustedCertificate sets another value later.
    setenv("CURL_CA_BUNDLE", (Dir->path() + "/ca.pem").c_str(), 1);
    // Answers every message box with OK and keeps its text, so no box can block a test and each
    // one can be counted.
    fHandler = std::make_unique<TScopedMessageDlgHandler>([this](const TMessageDlgRequest& R) {
      Boxes.push_back(R.Text);
      return mrOk;
    });
  }
  // The handler, the variable and the program folder are settings of the whole process, so each is
  // put back for the tests that follow.
  void TearDown() override {
    fHandler.reset();
    unsetenv("CURL_CA_BUNDLE");
    IESetProgramFolder("");
  }
  // Maps a path to the web folder: a file at Www("upd/updates.ini") is served as
  // /ok/upd/updates.ini, which is why the tests use an UpdateServer ending in /ok.
  static std::string Www(const std::string& Rel) { return Dir->path() + "/www/" + Rel; }
  // The settings file with the update server and short time-outs (seconds).
  void SetServer(const std::string& Server, int Stall = 2) {
    // The file is written anew each time, so no key survives from an earlier row. The stall limit
    // also appears in the message text: the default 2 gives "within 2 seconds".
    std::ofstream(Prog.path() + "/MORVALMR.ini") << "[GENERAL]\nUpdateServer=" << Server
                                                 << "\nUpdateConnectTimeout=3\nUpdateTimeout=" << Stall << "\n";
  }
  // A shown dialog with the English language file (or none).
  std::unique_ptr<TfDownload> Dialog(const std::string& Exe, bool English = true) {
    auto D = std::make_unique<TfDownload>();
    D->sProggi = "MORVALMR";
    D->sLangFile = English ? lmrtest::SourceDir() + "/data/Lang/MorvaLMR_EN.lng" : "";
    D->sExeVersion = Exe;
    // Shown for real, because the tests click its buttons and ask isVisible(), which is false for
    // children of a hidden window.
    D->show();
    return D;
  }
  // Clicks Button and waits until the transfer it started has ended.
  static void ClickAndWait(TfDownload& D, QPushButton* Button) {
    QTest::mouseClick(Button, Qt::LeftButton);
    // qWaitFor keeps running events, which the transfer needs to get on. If the click starts
    // nothing, Busy() is false at once and the wait ends; 30000 ms is only the upper limit.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !D.Busy(); }, 30000));
  }
  // A dialog checked once by its button.
  std::unique_ptr<TfDownload> Check(const std::string& Exe, bool English = true) {
    auto D = Dialog(Exe, English);
    ClickAndWait(*D, D->sbbtnDLCheck);
    // If the timer is still running, its handler is called here instead of being waited for, so
    // the outcome of the check is there when Check returns.
    if (D->TimerHTTP1.isActive()) D->TimerHTTP1Timer();
    return D;
  }

  static lmrtest::TempDir* Dir;
  static TServer Https, Wrong, Http;
  lmrtest::TempDir Prog;
  std::vector<std::string> Boxes;
  std::unique_ptr<TScopedMessageDlgHandler> fHandler;
};

lmrtest::TempDir* TUpdateTest::Dir = nullptr;
TServer TUpdateTest::Https, TUpdateTest::Wrong, TUpdateTest::Http;

// A date as the user's short format writes it.
std::string Day(int Y, int M, int D) { return QLocale().toString(QDate(Y, M, D), QLocale::ShortFormat).toStdString(); }

// Builds a list with a single section; Body brings its own line ends, one for each key.
std::string List(const std::string& Section, const std::string& Body) { return "[" + Section + "]\n" + Body; }

// Each row writes a list, names a server path, runs one check and expects either the label of a
// newer release or exactly one box. The later blocks use the same server for the notes and for the
// German wording of the failures.
TEST_F(TUpdateTest, ListTable) {
  const std::string S = "https://127.0.0.1:" + std::to_string(Https.Port);
  const std::string Notes = "CountEN=2\nEN1=first\nEN2=second\n";
  const struct {
    const char* Name;
    // Date2 in ListText is a day number counted from 30 December 1899: 44197 is 1 January 2021. A
    // list without the key is treated as day 1, hence the 31 December 1899 in the "older" row.
    std::string Server, ListText, Exe;
    std::string Result;  // the result label of a newer release ("" : none)
    std::string Box;     // a substring of the one box ("" : no box)
  } Rows[] = {
      {"newer", S + "/ok", List("MORVALMR", "Release=3.4.1\nDate2=44197\n" + Notes), "3.4.0.7",
       "Installed release: 3.4.0 \n\nAvailable release: 3.4.1\nRelease date " + Day(2021, 1, 1), ""},
      {"equal", S + "/ok", List("MORVALMR", "Release=3.4\nDate2=44197\n"), "3.4.0.9", "",
       "You have installed the latest version!\r\nRelease date: " + Day(2021, 1, 1)},
      {"older", S + "/ok", List("MORVALMR", "Release=3.3.9\n"), "3.4.0.0", "",
       "You have installed the latest version!\r\nRelease date: " + Day(1899, 12, 31)},
      {"numeric", S + "/ok", List("MORVALMR", "Release=3.10.0\n"), "3.9.5.1", "Available release: 3.10.0", ""},
      {"no dot", S + "/ok", List("MORVALMR", "Release=4\n"), "3.4.0.0", "", "Your version cannot be read"},
      {"non-numeric", S + "/ok", List("MORVALMR", "Release=3.x.1\n"), "3.4.0.0", "", "Your version cannot be read"},
      {"overflow", S + "/ok", List("MORVALMR", "Release=3.99999999999999999999.1\n"), "3.4.0.0", "",
       "Your version cannot be read"},
      {"missing section", S + "/ok", List("OTHER", "Release=9.0.0\n"), "3.4.0.0", "", "not found in the update list"},
      // A 200 answer that is no list at all is the server's fault: it says
      // so, not that the program is missing from the list.
      {"not a list", S + "/ok", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR binary", 22), "3.4.0.0", "",
       "The answer of the update server (127.0.0.1) could not be read: it is no update list."},
      {"html page", S + "/ok", "<html><body>Maintenance</body></html>\n", "3.4.0.0", "",
       "could not be read: it is no update list"},
      {"huge count", S + "/ok", List("MORVALMR", "Release=9.0\nCountEN=2000000000\nEN1=only\n"), "3.4.0.0",
       "Available release: 9.0", ""},
      {"404", S + "/e404", "", "3.4.0.0", "",
       "An error occurred while checking for updates.\r\nThe update server (127.0.0.1) answered with HTTP status 404."},
      {"500", S + "/e500", "", "3.4.0.0", "", "answered with HTTP status 500"},
      // The built-in address is a placeholder that no name server knows.
      {"placeholder", "", "", "3.4.0.0", "", "could not be reached (update.morva-lumora.example)"},
      {"refused", "http://127.0.0.1:1", "", "3.4.0.0", "",
       "No connection to the update server (127.0.0.1): the server does not accept connections or cannot be "
       "reached."},
      {"redirect", S + "/redir", List("MORVALMR", "Release=3.5.0\n"), "3.4.0.0", "Available release: 3.5.0", ""},
      {"redirect loop", S + "/loop", "", "3.4.0.0", "", "An error occurred while checking"},
      {"https to http", S + "/tohttp", "", "3.4.0.0", "", "An error occurred while checking"},
      {"wrong host", "https://127.0.0.1:" + std::to_string(Wrong.Port) + "/ok", "", "3.4.0.0", "",
       "The certificate of the update server (127.0.0.1) was not accepted"},
      {"plain http", "http://127.0.0.1:" + std::to_string(Http.Port) + "/ok",
       List("MORVALMR", "Release=3.5.0\n"), "3.4.0.0", "Available release: 3.5.0", ""},
      {"silent", S + "/silent", "", "3.4.0.0", "", "The update server (127.0.0.1) did not answer within 2 seconds"},
      {"short body", S + "/short", "", "3.4.0.0", "", "The answer of the update server (127.0.0.1) ended early"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    // Written for every row, also those whose server path never serves it, so a list left over
    // from the row before cannot affect the result.
    std::ofstream(Www("upd/updates.ini"), std::ios::trunc) << R.ListText;
    SetServer(R.Server);
    // All rows run inside one test and share Boxes, so texts from earlier rows have to go before
    // the count is checked.
    Boxes.clear();
    auto D = Check(R.Exe);
    if (R.Box.empty()) {
      EXPECT_TRUE(Boxes.empty()) << (Boxes.empty() ? "" : Boxes[0]);
    } else {
      ASSERT_EQ(Boxes.size(), 1u);
      EXPECT_NE(Boxes[0].find(R.Box), std::string::npos) << Boxes[0];
    }
    // The label is visible exactly when a newer release is expected; after an error or an equal
    // version it must stay hidden.
    EXPECT_EQ(D->slblDLNote2->isVisibleTo(D.get()), !R.Result.empty());
    if (!R.Result.empty()) {
      EXPECT_NE(D->slblDLNote2->text().toStdString().find(R.Result), std::string::npos)
          << D->slblDLNote2->text().toStdString();
    }
    // Nothing of the list stays in the program folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(Prog.path()), fs::directory_iterator()), 1);
  }
  // Notes: English ones for a file not named _DE, bounded by the keys there.
  std::ofstream(Www("upd/updates.ini"), std::ios::trunc)
      << List("MORVALMR", "Release=9.0\nCountEN=2000000000\nEN1=only\nCountDE=1\nDE1=nur\n");
  // The list promises two thousand million English notes but holds just EN1. The reader has to
  // stop where the keys stop.
  SetServer(S + "/ok");
  auto D = Check("3.4.0.0");
  EXPECT_TRUE(D->smemDL->isVisibleTo(D.get()));
  const std::string Memo = D->smemDL->toPlainText().toStdString();
  // Heading, spacer line and the one note that exists. The size limit after it would be far
  // exceeded if each promised note added even an empty line.
  EXPECT_EQ(Memo.rfind("Version Notes:\n \nonly\n", 0), 0u) << Memo.substr(0, 80);
  EXPECT_LE(Memo.size(), 200u);
  // Without a language file: the German notes and the fixed texts.
  Boxes.clear();
  // The same list read with no language file: now the single DE1 note is taken, and heading and
  // label use the German texts built into the program.
  auto G = Check("3.4.0.0", false);
  EXPECT_EQ(G->smemDL->toPlainText().toStdString(), "Versionshinweise:\n \nnur");
  EXPECT_NE(G->slblDLNote2->text().toStdString().find("Verfügbares Release: 9.0"), std::string::npos);
  // With the German language file the reasons are German too.
  const struct {
    std::string Server;
    const char* Box;
  } German[] = {
      {S + "/e404", "Der Update-Server (127.0.0.1) antwortete mit dem HTTP-Status 404."},
      {"http://127.0.0.1:1",
       "Keine Verbindung zum Update-Server (127.0.0.1): der Server nimmt keine Verbindungen an oder ist nicht "
       "erreichbar."},
      {S + "/ok", "Die Antwort des Update-Servers (127.0.0.1) konnte nicht gelesen werden: sie ist keine Update-Liste."},
      {S + "/silent", "Der Update-Server (127.0.0.1) hat nicht innerhalb von 2 Sekunden geantwortet."},
  };
  // A page instead of a list makes the /ok row fail too, so every row of the German table ends in
  // an error box.
  std::ofstream(Www("upd/updates.ini"), std::ios::trunc) << "<html><body>Wartung</body></html>\n";
  for (const auto& R : German) {
    SCOPED_TRACE(R.Server);
    SetServer(R.Server);
    Boxes.clear();
    // Built by hand, because Dialog() offers only the English language file or none.
    auto D = std::make_unique<TfDownload>();
    D->sProggi = "MORVALMR";
    D->sLangFile = lmrtest::SourceDir() + "/data/Lang/MorvaLMR_DE.lng";
    D->sExeVersion = "3.4.0.0";
    D->show();
    ClickAndWait(*D, D->sbbtnDLCheck);
    if (D->TimerHTTP1.isActive()) D->TimerHTTP1Timer();
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_NE(Boxes[0].find(R.Box), std::string::npos) << Boxes[0];
    // Nothing of the transfer library's English inside the German box.
    for (const char* English : {"Failed", "connect to", "Couldn't", "server"})
      EXPECT_EQ(Boxes[0].find(English), std::string::npos) << Boxes[0];
  }
}

// The server's certificate carries the right address, but its CA is not in the bundle. The list
// offers 9.0, so a visible result label would show that the answer had been used in spite of the
// refusal.
TEST_F(TUpdateTest, UntrustedCertificate) {
  // Replaces the bundle chosen in SetUp; TearDown removes the variable again.
  setenv("CURL_CA_BUNDLE", (Dir->path() + "/other.pem").c_str(), 1);
  std::ofstream(Www("upd/updates.ini"), std::ios::trunc) << List("MORVALMR", "Release=9.0\n");
  SetServer("https://127.0.0.1:" + std::to_string(Https.Port) + "/ok");
  auto D = Check("3.4.0.0");
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_NE(Boxes[0].find("The certificate of the update server (127.0.0.1) was not accepted"), std::string::npos)
      << Boxes[0];
  EXPECT_FALSE(D->slblDLNote2->isVisibleTo(D.get()));
}

// A server that takes the request and never answers: the dialog keeps
// serving events while it waits, shows its progress bar, and Cancel ends
// the wait within a second, without a box.
// Every caption of the dialog, Cancel too, comes from the language file:
// none keeps the two-language text it is built with.
TEST_F(TUpdateTest, CaptionsInTheUsersLanguage) {
  // No check is started in this test: the captions have to be right as soon as the dialog is
  // shown.
  SetServer("https://127.0.0.1:" + std::to_string(Https.Port) + "/ok");
  const struct {
    const char* File;
    const char* Cancel;
  } Langs[] = {{"MorvaLMR_EN.lng", "Cancel"}, {"MorvaLMR_DE.lng", "Abbrechen"}};
  for (const auto& L : Langs) {
    SCOPED_TRACE(L.File);
    auto D = std::make_unique<TfDownload>();
    D->sProggi = "MORVALMR";
    D->sLangFile = lmrtest::SourceDir() + "/data/Lang/" + L.File;
    D->sExeVersion = "3.4.0.0";
    D->show();
    EXPECT_EQ(D->actDLCancel->text().toStdString(), L.Cancel);
    EXPECT_EQ(D->sbbtnDLCancel->text().toStdString(), L.Cancel);
    // A text containing " / " is taken as a caption still holding both languages. For labels the
    // sign is a line break, which works only before a check, since the result label of a newer
    // release has several lines itself.
    for (QAction* A : D->actions()) EXPECT_FALSE(A->text().contains(" / ")) << A->text().toStdString();
    for (QLabel* W : D->findChildren<QLabel*>()) EXPECT_FALSE(W->text().contains("\n")) << W->text().toStdString();
  }
}

TEST_F(TUpdateTest, SilentServerKeepsTheDialogResponsiveAndCancels) {
  // A stall limit of 60 seconds keeps the client's own time-out out of the way while the events
  // are being counted.
  SetServer("https://127.0.0.1:" + std::to_string(Https.Port) + "/silent", 60);
  auto D = Dialog("3.4.0.0");
  int Ticks = 0;
  QTimer Tick;
  QObject::connect(&Tick, &QTimer::timeout, [&] { ++Ticks; });
  // At one tick every 20 ms, the twenty awaited below take about 0.4 seconds if the dialog lets
  // events through.
  Tick.start(20);
  QTest::mouseClick(D->sbbtnDLCheck, Qt::LeftButton);
  // Busy right after the click means that the click handler has returned with the transfer still
  // running.
  ASSERT_TRUE(D->Busy());
  // The window's events run while the server keeps silent: twenty ticks
  // come and the check is still going (a check that held the events would
  // let them come only after the server's minute, the check over).
  EXPECT_TRUE(QTest::qWaitFor([&] { return Ticks >= 20; }, 50000));
  ASSERT_TRUE(D->Busy());
  EXPECT_TRUE(D->sggDL->isVisible());
  // While a check runs its action is disabled, so a second one cannot be started on top of it.
  EXPECT_FALSE(D->actDLCheck->isEnabled());
  ASSERT_TRUE(D->sbbtnDLCancel->isVisible());
  // Cancel ends the check, long before the server's minute is out.
  QTest::mouseClick(D->sbbtnDLCancel, Qt::LeftButton);
  // After a click on Cancel the end may come a little later, so it is waited for; the Esc case
  // below expects it at once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !D->Busy(); }, 30000));
  // Ending a check on purpose is no error and must not be reported like one.
  EXPECT_TRUE(Boxes.empty()) << Boxes[0];
  EXPECT_FALSE(D->sggDL->isVisible());
  EXPECT_TRUE(D->actDLCheck->isEnabled());
  // Esc during a check cancels it too and closes the dialog.
  QTest::mouseClick(D->sbbtnDLCheck, Qt::LeftButton);
  ASSERT_TRUE(D->Busy());
  // (at once: the key's own handling ends the check)
  QTest::keyClick(D.get(), Qt::Key_Escape);
  EXPECT_FALSE(D->Busy());
  EXPECT_FALSE(D->isVisible());
}

// The archive download shows the bytes received of the announced length;
// Cancel ends it and leaves no file in Update/.
TEST_F(TUpdateTest, ArchiveDownloadShowsProgressAndCancels) {
  // The list comes from /ok and the archive from /slow, which announces 100000000 bytes but sends
  // 4096 every 0.05 seconds. At about 80 KB a second the download cannot finish before Cancel.
  const std::string S = "https://127.0.0.1:" + std::to_string(Https.Port);
  std::ofstream(Www("upd/updates.ini"), std::ios::trunc)
      << List("MORVALMR", "Release=9.0\nUpdateDLZip=" + S + "/slow/rel.zip\n");
  SetServer(S + "/ok");
  auto D = Check("3.4.0.0");
  ASSERT_TRUE(D->sbbtnDLDownload->isVisible());
  QTest::mouseClick(D->sbbtnDLDownload, Qt::LeftButton);
  ASSERT_TRUE(D->Busy());
  // A maximum above 0 shows that the announced length reached the bar, and a value above 0 that
  // bytes are counted as they arrive.
  EXPECT_TRUE(QTest::qWaitFor([&] { return D->sggDL->maximum() > 0 && D->sggDL->value() > 0; }, 5000));
  // The total is the announced length in whole KB: 100000000 / 1024 = 97656.25, shown as 97656.
  EXPECT_NE(D->sggDL->text().toStdString().find("/ 97656 KB"), std::string::npos) << D->sggDL->text().toStdString();
  // Cancel ends the check, long before the server's minute is out.
  QTest::mouseClick(D->sbbtnDLCancel, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !D->Busy(); }, 30000));
  EXPECT_TRUE(Boxes.empty()) << Boxes[0];
  // is_empty throws for a missing folder, so this also needs Update to have been created; the
  // partly received file must be gone from it.
  EXPECT_TRUE(fs::is_empty(Prog.path() + "/Update"));
}

// Each row offers one archive address through a valid list and presses Download. Only the first
// may leave a file, named after the last part of the address; every other one must end with a
// single box and nothing stored.
TEST_F(TUpdateTest, ArchiveDownload) {
  const std::string S = "https://127.0.0.1:" + std::to_string(Https.Port);
  std::string Payload(300000, '\0');
  // The cast keeps the low 8 bits. i * 7 alone would repeat every 256 bytes; i / 251 shifts the
  // pattern by one more every 251 bytes, so a block that is lost, doubled or out of place shows up
  // in the comparison.
  for (size_t i = 0; i < Payload.size(); ++i) Payload[i] = (char)(i * 7 + i / 251);
  std::ofstream(Www("files/rel.zip"), std::ios::binary) << Payload;
  // "short" announces 1000 bytes and sends 11, so the end of the connection must not pass for a
  // complete file. "no name" and "dot dot" end in nothing usable as a file name, and the last row
  // is not a web address at all.
  const struct {
    const char* Name;
    std::string Url;
    bool Ok;
  } Rows[] = {{"complete", S + "/ok/files/rel.zip", true},     {"404", S + "/e404/files/rel.zip", false},
              {"short", S + "/short/files/rel.zip", false},      {"no name", S + "/ok/files/", false},
              {"dot dot", S + "/ok/files/..", false},             {"not http", "file:///etc/passwd", false}};
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    std::ofstream(Www("upd/updates.ini"), std::ios::trunc)
        << List("MORVALMR", "Release=9.0\nUpdateDLZip=" + R.Url + "\nUpdateDL=" + R.Url + "\n");
    SetServer(S + "/ok");
    // Takes away the archive of the row before, which would otherwise look like a file left by a
    // failed download.
    fs::remove_all(Prog.path() + "/Update");
    auto D = Check("3.4.0.0");
    // Cleared after the check, so the one box counted below belongs to the download.
    Boxes.clear();
    ClickAndWait(*D, D->sbbtnDLDownload);
    ASSERT_EQ(Boxes.size(), 1u);
    if (R.Ok) {
      EXPECT_EQ(Boxes[0], "The update file has been downloaded.\r\n\r\nClose the program and run the downloaded "
                          "file to install the update.");
      // Compares the stored archive with the served one byte by byte; the success message alone
      // would not prove the content.
      lmrtest::RunToolOk("cmp", {Www("files/rel.zip"), Prog.path() + "/Update/rel.zip"});
    } else {
      EXPECT_EQ(Boxes[0].find("The update file has been downloaded"), std::string::npos);
      // No archive and no temporary file.
      if (fs::exists(Prog.path() + "/Update")) {
        EXPECT_TRUE(fs::is_empty(Prog.path() + "/Update")) << fs::directory_iterator(Prog.path() + "/Update")->path();
      }
    }
  }
}

// Needs neither server nor fixture, because the call is refused before any check. Each call gives
// one box: without a language file the text comes in both languages, with the English file in
// English only.
TEST(UpdateCheck, EmptyProgramKeyIsRefused) {
  std::vector<std::string> Boxes;
  // Holds Boxes by reference, so Boxes is declared first and outlives the handler.
  TScopedMessageDlgHandler H([&](const TMessageDlgRequest& R) {
    Boxes.push_back(R.Text);
    return mrOk;
  });
  TfDownload::DL_CheckForUpdates("", "");
  TfDownload::DL_CheckForUpdates("", lmrtest::SourceDir() + "/data/Lang/MorvaLMR_EN.lng");
  EXPECT_EQ(Boxes, (std::vector<std::string>{
                       "DE: Der Programmname darf nicht leer sein - bitte wenden Sie sich an den Support!\r\nEN: The "
                       "program name can not be empty - please contact the support!",
                       "The program name must not be empty - please contact support!"}));
}

}  // namespace
