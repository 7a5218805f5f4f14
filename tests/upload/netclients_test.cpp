// The FTP and SFTP clients against real servers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <signal.h>

#include "platform/net/ftpclient.h"
#include "platform/net/sftpclient.h"
#include "testsupport.h"
#include "uploadservers.h"

namespace fs = std::filesystem;
using namespace uploadtest;

namespace {

// Bytes that fail after Limit: a disk error in the middle of an upload.
class TFailingSource : public TUploadSource {
public:
  // Size is what the source announces, Limit the number of bytes it delivers before it fails. With
  // Limit equal to Size it never fails and serves as a plain supply of bytes. Limit must not
  // exceed Size, because Read caps its output by Limit alone.
  TFailingSource(int64_t Size, int64_t Limit) : fSize(Size), fLimit(Limit) {}
  int64_t Size() const override { return fSize; }
  // Returns the bytes delivered, 0 at the end, or -1 with ErrorText set. The end is tested before
  // the limit, so a source with Limit equal to Size ends normally.
  long Read(void* Buffer, size_t Count) override {
    if (fPos >= fSize) return 0;
    if (fPos >= fLimit) {
      ErrorText = "injected read error";
      return -1;
    }
    // Cut at Limit so that the failure falls on an exact byte: with a limit of 3 MiB and reads of
    // 2 MiB, the calls give 2 MiB, 1 MiB, then -1.
    size_t N = (size_t)std::min<int64_t>((int64_t)Count, fLimit - fPos);
    std::memset(Buffer, 'x', N);
    fPos += (int64_t)N;
    return (long)N;
  }

private:
  int64_t fSize, fLimit, fPos = 0;
};

void WriteRandomFile(const std::string& Path, int64_t Size) {
  std::ofstream F(Path, std::ios::binary);
  // Seeded with the size, so a given size yields the same bytes in every run.
  std::mt19937_64 R(Size);
  std::vector<uint64_t> Block(1 << 16);
  // Writes in blocks of 65536 * 8 bytes = 512 KiB, the last one cut to what is left: 1000 bytes
  // take one short write, 200 MiB takes 400 full ones. For size 0 the loop does not run, and
  // opening the stream has already made the empty file.
  for (int64_t Left = Size; Left > 0;) {
    for (auto& V : Block) V = R();
    int64_t N = std::min<int64_t>(Left, (int64_t)(Block.size() * 8));
    F.write(reinterpret_cast<const char*>(Block.data()), N);
    Left -= N;
  }
}

// cmp exits with 0 only for identical files; a missing file gives another code and so counts as
// different.
bool SameFile(const std::string& A, const std::string& B) {
  return lmrtest::RunTool("cmp", {"-s", A, B}).exitCode == 0;
}

// A missing FTP server is a failure (pyftpdlib stands in without root); the
// SSH tests need root and skip without it.
#define NEED_FTP() \
  if (!sFtpWhy.empty()) GTEST_FAIL() << sFtpWhy
// Both macros leave the calling function through a return inside the gtest macro, so they belong
// in the test body itself, ahead of the first use of the server.
#define NEED_SSH() \
  if (!sSshWhy.empty()) GTEST_SKIP() << sSshWhy

// Gives each test access to servers that the whole program shares, and prepares clients for them.
// A server counts as usable only while its reason string is empty; a test has to check that,
// through the macros or directly, before it uses the server.
class UploadServers : public ::testing::Test {
protected:
  void SetUp() override {
    TSharedServers& S = SharedServers();
    sUser = &S.User;
    sFtp = &S.Ftp;
    sSsh = &S.Ssh;
    sFtpWhy = S.FtpWhy;
    sSshWhy = S.SshWhy;
  }
  // Fills in values for a login that works; a test calls it first and then overrides the fields it
  // wants to vary.
  void SetUpFtp(TFtpClient& C) {
    C.HostName = "127.0.0.1";
    C.Port = sFtp->Port();
    C.UserName = sFtp->UserName();
    C.Password = sFtp->Password();
    C.Timeouts = {3000, 5000};
  }
  void SetUpSftp(TSftpClient& C, const std::string& KnownHosts) {
    C.HostName = "127.0.0.1";
    C.Port = sSsh->Port();
    C.UserName = sUser->Name;
    C.Password = sUser->Password;
    C.Timeouts = {3000, 5000};
    C.KnownHostsFile = KnownHosts;
    // Accepts any new key, so a test with a fresh known-hosts file can log in without a question;
    // SftpHostKeys puts its own callback here.
    C.OnUnknownHostKey = [](const std::string&, const std::string&) { return true; };
  }
  // Built from test name and process id, for instance "entry-FtpConnectSteps-1234", so that tests
  // and simultaneous test programs do not meet in the same server folder.
  std::string EntryName() const {
    return std::string("entry-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(::getpid());
  }

  // Set anew in every SetUp and not owned here: they point into the object SharedServers()
  // returns.
  static inline TTestUser* sUser = nullptr;
  static inline TFtpServer* sFtp = nullptr;
  static inline TSshServer* sSsh = nullptr;
  static inline std::string sFtpWhy, sSshWhy;
  // gtest builds a new fixture for each test, so local files, known hosts among them, are not
  // carried from one test to the next.
  lmrtest::TempDir fTmp;
};

TEST_F(UploadServers, FtpConnectSteps) {
  NEED_FTP();
  TOwnedFolder Entry(sFtp->Home(), EntryName(), *sUser);
  TSilentListener Silent;
  int Closed = FreePort();
  struct Row { const char* Case; std::string Host; int Port; std::string Password; TNetStep Step; const char* Text; };
  // The texts are fragments that fit several wordings: "onnect" matches "Connect" and "connect",
  // "ime" matches "Timeout" and "timed".
  const Row Rows[] = {
      {"login", "127.0.0.1", sFtp->Port(), sFtp->Password(), TNetStep::Ok, ""},
      {"closed port", "127.0.0.1", Closed, sFtp->Password(), TNetStep::NoConnection, "onnect"},
      {"unknown host", "no-such-host.invalid", 21, sFtp->Password(), TNetStep::NoConnection, "resolve"},
      {"wrong password", "127.0.0.1", sFtp->Port(), "wrong", TNetStep::LoginRefused, "denied"},
      // libcurl says "Timeout was reached" or "... timed out ...", by the phase it was in.
      {"silent listener", "127.0.0.1", Silent.Port(), sFtp->Password(), TNetStep::Failed, "ime"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Case);
    // A new client for each row, so no state of a failed attempt reaches the next.
    TFtpClient C;
    SetUpFtp(C);
    C.HostName = R.Host;
    C.Port = R.Port;
    C.Password = R.Password;
    // The server answers a wrong password after a delay of a few seconds; only
    // the silent listener is meant to run into the short limit, so a login on a
    // busy machine gets time to answer.
    C.Timeouts = R.Step == TNetStep::LoginRefused ? TNetTimeouts{10000, 10000}
                 : R.Step == TNetStep::Failed     ? TNetTimeouts{1000, 1000}
                                                  : TNetTimeouts{5000, 5000};
    std::vector<std::string> Names;
    auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(C.Connect(Names), R.Step) << C.LastError();
    // The bounds lie a little above the limits set before: 12 s over 10 s for the refused login, 6
    // s over 5 s or 1 s for the rest.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(R.Step == TNetStep::LoginRefused ? 12 : 6));
    EXPECT_NE(C.LastError().find(R.Text), std::string::npos) << C.LastError();
    EXPECT_EQ(C.Active(), R.Step == TNetStep::Ok);
    if (R.Step == TNetStep::Ok) {
      // The folder created at the top of the test must appear in the listing, which shows that
      // Connect filled Names from the right place.
      EXPECT_NE(std::find(Names.begin(), Names.end(), EntryName()), Names.end());
      EXPECT_FALSE(C.LoginFolder().empty());
      // pure-ftpd's virtual user is not chrooted (pyftpdlib's always is).
      if (::geteuid() == 0) {
        EXPECT_NE(C.LoginFolder(), "/");
      }
    }
  }
}

TEST_F(UploadServers, SftpConnectSteps) {
  NEED_SSH();
  TOwnedFolder Entry(sUser->Home, EntryName(), *sUser);
  TSilentListener Silent;
  int Closed = FreePort();
  struct Row { const char* Case; int Port; std::string Password; TNetStep Step; const char* Text; };
  const Row Rows[] = {
      {"login", sSsh->Port(), sUser->Password, TNetStep::Ok, ""},
      {"closed port", Closed, sUser->Password, TNetStep::NoConnection, "onnect"},
      {"wrong password", sSsh->Port(), "wrong", TNetStep::LoginRefused, "refused"},
      {"silent listener", Silent.Port(), sUser->Password, TNetStep::Failed, "imeout"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Case);
    TSftpClient C;
    // All rows share this file: the login row stores the server's key, and the wrong password row
    // then meets a known host.
    SetUpSftp(C, fTmp.file("known_hosts"));
    C.Port = R.Port;
    C.Password = R.Password;
    C.Timeouts = R.Step == TNetStep::Failed ? TNetTimeouts{1000, 1000} : TNetTimeouts{5000, 5000};
    auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(C.Connect(), R.Step) << C.LastError();
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(6));
    EXPECT_NE(C.LastError().find(R.Text), std::string::npos) << C.LastError();
    // A failed step leaves nothing open on the server while the client lives.
    if (R.Step != TNetStep::Ok) {
      EXPECT_EQ(ServerConnections(R.Port, 3000), 0);
      // The steps below need a login, so rows that are meant to fail end here.
      continue;
    }
    // The order matters: connect, start SFTP, list the login folder, and only then read
    // LoginFolder(). ASSERT stops the test where a later step would have nothing to work on.
    ASSERT_TRUE(C.InitSftp()) << C.LastError();
    std::vector<std::string> Names;
    ASSERT_TRUE(C.ListLoginFolder(Names)) << C.LastError();
    EXPECT_EQ(C.LoginFolder(), sUser->Home);
    EXPECT_NE(std::find(Names.begin(), Names.end(), EntryName()), Names.end());
    // SFTP servers commonly list "." and ".." as well, so the client has to leave them out.
    EXPECT_EQ(std::find(Names.begin(), Names.end(), "."), Names.end());
    EXPECT_EQ(std::find(Names.begin(), Names.end(), ".."), Names.end());
    // Disconnect ends the server's session, not only the client's.
    EXPECT_EQ(ServerConnections(R.Port), 1);
    // The SFTP part runs over the SSH session, so it is closed first.
    C.DisconnectSftp();
    C.Disconnect();
    EXPECT_EQ(ServerConnections(R.Port, 3000), 0);
  }
}

// Takes one known-hosts file through its states: key unknown and declined, unknown and accepted,
// known, and finally known but different. The counter of questions shows at each stage whether the
// user was asked.
TEST_F(UploadServers, SftpHostKeys) {
  NEED_SSH();
  std::string KnownHosts = fTmp.file("kh/known_hosts");
  int Asked = 0;
  std::string AskedHost, AskedPrint;
  // Every call uses a new client, so the known-hosts file is the only thing one connection can
  // pass on to the next.
  auto Connect = [&](bool Answer) {
    TSftpClient C;
    SetUpSftp(C, KnownHosts);
    C.OnUnknownHostKey = [&](const std::string& Host, const std::string& Print) {
      ++Asked;
      AskedHost = Host;
      AskedPrint = Print;
      return Answer;
    };
    TNetStep Step = C.Connect();
    // Declined: the server sees the connection end while the client lives.
    if (Step != TNetStep::Ok) {
      EXPECT_EQ(ServerConnections(sSsh->Port(), 3000), 0);
    }
    return std::make_pair(Step, C.LastError());
  };
  // Unknown key answered No: nothing stored, connection ended.
  EXPECT_EQ(Connect(false).first, TNetStep::Declined);
  EXPECT_EQ(Asked, 1);
  // The port is part of the host's name, in the bracketed form OpenSSH uses for ports other than
  // 22, so servers on different ports have separate entries.
  EXPECT_EQ(AskedHost, "[127.0.0.1]:" + std::to_string(sSsh->Port()));
  // rfind with position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(AskedPrint.rfind("SHA256:", 0), 0u) << AskedPrint;
  EXPECT_FALSE(fs::exists(KnownHosts) && fs::file_size(KnownHosts) > 0);
  // Yes stores it; the next connection asks nothing.
  EXPECT_EQ(Connect(true).first, TNetStep::Ok);
  // One more question than before: a declined key is not remembered, so the second connection had
  // to ask again.
  EXPECT_EQ(Asked, 2);
  ASSERT_TRUE(fs::exists(KnownHosts));
  EXPECT_EQ(Connect(true).first, TNetStep::Ok);
  // Still two: the stored key matched and the callback did not run.
  EXPECT_EQ(Asked, 2);
  // The server comes back with another key: refused before any password.
  TSshServer Other;
  // The second argument selects the host key; the later start with 1 keeps the port and changes
  // the key.
  ASSERT_EQ(Other.Start(*sUser, 0), "");
  TSftpClient Pin;
  SetUpSftp(Pin, KnownHosts);
  Pin.Port = Other.Port();
  ASSERT_EQ(Pin.Connect(), TNetStep::Ok) << Pin.LastError();  // asked and stored for this port
  Pin.Disconnect();
  ASSERT_EQ(Other.Start(*sUser, 1), "");  // same port, new host key
  // Counts from zero again, so a single question in the last connection would show.
  Asked = 0;
  TSftpClient C;
  SetUpSftp(C, KnownHosts);
  C.Port = Other.Port();
  // Would say yes to any key, so the refusal can come only from the comparison with the stored
  // one. The comma expression counts the call and then returns true.
  C.OnUnknownHostKey = [&](const std::string&, const std::string&) { return ++Asked, true; };
  EXPECT_EQ(C.Connect(), TNetStep::HostKeyRefused);
  EXPECT_NE(C.LastError().find("not the one stored"), std::string::npos) << C.LastError();
  // A changed key is not treated as an unknown one: the user gets no chance to accept it.
  EXPECT_EQ(Asked, 0);
  EXPECT_FALSE(C.Connected());
  EXPECT_EQ(ServerConnections(Other.Port(), 3000), 0);
  // Stopped before the log is read, so that nothing is added to it afterwards.
  Other.Stop();
  std::string Log = Other.Log();
  // sshd writes this text for a password attempt; its absence shows that the client gave up before
  // authentication.
  EXPECT_EQ(Log.find("method password"), std::string::npos) << Log;
}

struct TUploadName { const char* Case; std::string Name; int64_t Size; };

// Most names hold characters with a meaning in URLs. Unescaped, "hash#1.jpg" would end at the #,
// "pct%41%.jpg" would become "pctA%.jpg", and ";type=a" would ask FTP for a text transfer. The
// sizes cover the edges: 0, 1, and 200 * 1024 * 1024 = 209715200 bytes.
std::vector<TUploadName> UploadNames() {
  return {{"blanks", "with blanks  x.jpg", 1000},
          {"hash", "hash#1.jpg", 1},
          {"percent", "pct%41%.jpg", 77},
          {"semicolon", "semi;type=a.jpg", 5000},
          {"question", "q?x=1.jpg", 12},
          {"non-ascii", "Ünïcødé €.jpg", 321},
          {"empty", "empty.jpg", 0},
          {"200 MB", "big file.bin", 200LL * 1024 * 1024}};
}

TEST_F(UploadServers, FtpUploadNamesAndSizes) {
  NEED_FTP();
  TOwnedFolder Entry(sFtp->Home(), EntryName(), *sUser);
  TFtpClient C;
  SetUpFtp(C);
  std::vector<std::string> Names;
  ASSERT_EQ(C.Connect(Names), TNetStep::Ok) << C.LastError();
  for (const auto& R : UploadNames()) {
    SCOPED_TRACE(R.Case);
    std::string Local = fTmp.file("local.bin");
    WriteRandomFile(Local, R.Size);
    int Calls = 0;
    // The remote path is relative to the login folder. The callback returns true to let the
    // transfer go on, and has to run at least once even for the empty file.
    EXPECT_TRUE(C.UploadFile(Local, EntryName() + "/" + R.Name, [&](int64_t, int64_t) { return ++Calls, true; }))
        << C.LastError();
    // Compared directly in the server's folder on disk, so nothing depends on a download by the
    // same client.
    EXPECT_TRUE(SameFile(Local, Entry.Path() + "/" + R.Name));
    EXPECT_GT(Calls, 0);
  }
  // An existing name is replaced, as STOR does.
  std::string Local = fTmp.file("new.bin");
  WriteRandomFile(Local, 4321);
  // The loop left this name with 1 byte; afterwards it must hold exactly the 4321 new ones. The
  // progress callback is optional.
  EXPECT_TRUE(C.UploadFile(Local, EntryName() + "/hash#1.jpg")) << C.LastError();
  EXPECT_TRUE(SameFile(Local, Entry.Path() + "/hash#1.jpg"));
}

TEST_F(UploadServers, SftpUploadNamesAndSizes) {
  NEED_SSH();
  TOwnedFolder Entry(sUser->Home, EntryName(), *sUser);
  TSftpClient C;
  SetUpSftp(C, fTmp.file("known_hosts"));
  ASSERT_EQ(C.Connect(), TNetStep::Ok) << C.LastError();
  ASSERT_TRUE(C.InitSftp()) << C.LastError();
  std::vector<std::string> Names;
  ASSERT_TRUE(C.ListLoginFolder(Names));
  for (const auto& R : UploadNames()) {
    SCOPED_TRACE(R.Case);
    std::string Local = fTmp.file("local.bin");
    WriteRandomFile(Local, R.Size);
    // SFTP paths are built from LoginFolder(), unlike the relative ones in the FTP test, so the
    // folder has to be listed beforehand.
    EXPECT_TRUE(C.UploadFile(Local, C.LoginFolder() + "/" + EntryName() + "/" + R.Name)) << C.LastError();
    EXPECT_TRUE(SameFile(Local, Entry.Path() + "/" + R.Name));
  }
  // An existing name fails and stays as it was.
  std::string Local = fTmp.file("new.bin");
  WriteRandomFile(Local, 4321);
  std::string Before = Entry.Path() + "/hash#1.jpg";
  auto OldBytes = lmrtest::ReadFileBytes(Before);
  const std::string Remote = C.LoginFolder() + "/" + EntryName() + "/hash#1.jpg";
  // Here the clients differ: FTP replaces an existing file, SFTP refuses, and the message must
  // name the full remote path.
  EXPECT_FALSE(C.UploadFile(Local, Remote));
  EXPECT_NE(C.LastError().find("cannot create " + Remote + ": a file of that name exists"), std::string::npos)
      << C.LastError();
  // Checks the content, not only that the file exists: a refused upload must not have truncated
  // it.
  EXPECT_EQ(lmrtest::ReadFileBytes(Before), OldBytes);
}

TEST_F(UploadServers, FailedUploadLeavesNoPartialFile) {
  struct Row { const char* Case; int64_t Size, FailAt; };
  // With a limit of 0 the very first read fails; with 3 << 20 = 3145728 the error comes after 3 of
  // the announced 10 MiB.
  const Row Rows[] = {{"at the start", 10 << 20, 0}, {"mid-way", 10 << 20, 3 << 20}};
  // Tested by hand instead of with NEED_FTP, which would leave the function; this way the SFTP
  // half runs even when FTP is not available.
  if (sFtpWhy.empty()) {
    // Confined to this block, because the SFTP half uses the same entry name for its own folder.
    TOwnedFolder Entry(sFtp->Home(), EntryName(), *sUser);
    TFtpClient C;
    SetUpFtp(C);
    std::vector<std::string> Names;
    ASSERT_EQ(C.Connect(Names), TNetStep::Ok) << C.LastError();
    for (const auto& R : Rows) {
      SCOPED_TRACE(std::string("FTP ") + R.Case);
      TFailingSource Source(R.Size, R.FailAt);
      EXPECT_FALSE(C.Upload(Source, EntryName() + "/part.bin"));
      // The source's own ErrorText has to come through to the client's LastError.
      EXPECT_NE(C.LastError().find("injected read error"), std::string::npos) << C.LastError();
      EXPECT_FALSE(fs::exists(Entry.Path() + "/part.bin"));
    }
    std::string Local = fTmp.file("after.bin");
    WriteRandomFile(Local, 100000);
    // Same client as in the failed rows: a broken transfer must leave it able to upload again.
    EXPECT_TRUE(C.UploadFile(Local, EntryName() + "/after.bin")) << C.LastError();
    EXPECT_TRUE(SameFile(Local, Entry.Path() + "/after.bin"));
  } else {
    ADD_FAILURE() << sFtpWhy;
  }
  if (!sSshWhy.empty()) GTEST_SKIP() << sSshWhy;
  TOwnedFolder Entry(sUser->Home, EntryName(), *sUser);
  TSftpClient C;
  SetUpSftp(C, fTmp.file("known_hosts"));
  ASSERT_EQ(C.Connect(), TNetStep::Ok) << C.LastError();
  ASSERT_TRUE(C.InitSftp());
  std::vector<std::string> Names;
  ASSERT_TRUE(C.ListLoginFolder(Names));
  for (const auto& R : Rows) {
    SCOPED_TRACE(std::string("SFTP ") + R.Case);
    TFailingSource Source(R.Size, R.FailAt);
    EXPECT_FALSE(C.Upload(Source, C.LoginFolder() + "/" + EntryName() + "/part.bin"));
    EXPECT_NE(C.LastError().find("injected read error"), std::string::npos) << C.LastError();
    // Matters for the next row too: it uses the same name, and the SFTP client refuses to write
    // over an existing file.
    EXPECT_FALSE(fs::exists(Entry.Path() + "/part.bin"));
  }
  std::string Local = fTmp.file("after.bin");
  WriteRandomFile(Local, 100000);
  EXPECT_TRUE(C.UploadFile(Local, C.LoginFolder() + "/" + EntryName() + "/after.bin")) << C.LastError();
  EXPECT_TRUE(SameFile(Local, Entry.Path() + "/after.bin"));
}

// A server that stops answering in the middle of an upload: the stall limit
// ends the transfer instead of a hang.
TEST_F(UploadServers, StalledServerEndsTheUpload) {
  // 256 MiB, so that the transfer is still far from its end when the server is frozen after about
  // 4 MiB.
  const int64_t Size = 256LL << 20;
  if (sFtpWhy.empty()) {
    // A server of its own, since freezing the shared one would stall the other tests.
    TFtpServer Frozen;
    ASSERT_EQ(Frozen.Start(*sUser, ::geteuid() == 0 && sSshWhy.empty()), "");
    TFtpClient C;
    SetUpFtp(C);
    C.Port = Frozen.Port();
    C.UserName = Frozen.UserName();
    C.Password = Frozen.Password();
    // The second value goes down from 5000 to 1000, so that the stall is given up well inside the
    // 15 seconds allowed below.
    C.Timeouts = {3000, 1000};
    std::vector<std::string> Names;
    ASSERT_EQ(C.Connect(Names), TNetStep::Ok) << C.LastError();
    // Limit equals Size: this source injects no error, so the upload can fail only because of the
    // server.
    TFailingSource Source(Size, Size);
    int64_t Sent = 0;
    auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(C.Upload(Source, "stalled.bin", [&](int64_t Done, int64_t) {
      // Sent is 0 until more than 4 << 20 = 4194304 bytes are done and then keeps that count, so
      // the signal goes out once. SIGSTOP suspends the process while its sockets stay open: the
      // client meets silence, not a closed connection.
      if (Sent == 0 && Done > (4 << 20)) Frozen.Signal(SIGSTOP), Sent = Done;
      return true;
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(15));
    EXPECT_NE(C.LastError().find("too slow"), std::string::npos) << C.LastError();
    // A stopped process does not act on an ordinary request to end, so it is woken before Frozen
    // goes out of scope.
    Frozen.Signal(SIGCONT);
  }
  if (!sSshWhy.empty()) GTEST_SKIP() << sSshWhy;
  TSshServer Frozen;
  ASSERT_EQ(Frozen.Start(*sUser), "");
  TSftpClient C;
  SetUpSftp(C, fTmp.file("known_hosts"));
  C.Port = Frozen.Port();
  C.Timeouts = {3000, 1000};
  ASSERT_EQ(C.Connect(), TNetStep::Ok) << C.LastError();
  ASSERT_TRUE(C.InitSftp());
  std::vector<std::string> Names;
  ASSERT_TRUE(C.ListLoginFolder(Names));
  TFailingSource Source(Size, Size);
  bool Frozen1 = false;
  auto Start = std::chrono::steady_clock::now();
  // Goes straight into the user's home, not into an owned entry folder, so the process id keeps
  // the name apart and the file is removed at the end.
  EXPECT_FALSE(C.Upload(Source, C.LoginFolder() + "/stalled-" + std::to_string(::getpid()) + ".bin",
                        [&](int64_t Done, int64_t) {
                          if (!Frozen1 && Done > (4 << 20)) Frozen.Signal(SIGSTOP), Frozen1 = true;
                          return true;
                        }));
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(15));
  EXPECT_NE(C.LastError().find("did not answer in time"), std::string::npos) << C.LastError();
  // Woken first, so that Disconnect and Stop deal with a process that can respond.
  Frozen.Signal(SIGCONT);
  C.Disconnect();
  Frozen.Stop();
  std::error_code Ec;
  // Done after the server has stopped, when it can no longer write the file. The error code form
  // does not throw if the file is already gone.
  fs::remove(sUser->Home + "/stalled-" + std::to_string(::getpid()) + ".bin", Ec);
}

}  // namespace
