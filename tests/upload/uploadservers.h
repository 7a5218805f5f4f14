// FTP and SSH servers for the upload tests, started on loopback with their own
// configuration in a temporary folder and stopped (their own process group
// only) when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace uploadtest {

using lmrtest::FreePort;
// The connections the server on Port holds open: its side of each
// established TCP connection, as the kernel lists them. Waits up to WaitMs for
// the count to fall to zero and gives the last count.
int ServerConnections(int Port, int WaitMs = 0);

// A child process in a process group of its own, its output in a log file.
class TChild {
public:
  ~TChild() { Stop(); }
  bool Start(const std::vector<std::string>& Argv, const std::string& LogFile);
  void Stop();
  bool Running() const { return fPid > 0; }
  // Sends Sig to the child's process group (SIGSTOP freezes a server).
  void Signal(int Sig);
  std::string LogText() const;

private:
  pid_t fPid = -1;
  std::string fLog;
};

// The system user the SSH server logs in (created when missing, password set
// on every run). Its login folder is its home, not the server's root.
struct TTestUser {
  std::string Name = "lmrupload";
  std::string Password = "Upl0ad-Test-7";
  std::string Home;
  uid_t Uid = 0;
  gid_t Gid = 0;
};
// Empty when the user is ready, else why not (the tests then skip).
std::string PrepareTestUser(TTestUser& User);

// A folder named Name below Parent, owned by the test user; removed at the end.
class TOwnedFolder {
public:
  TOwnedFolder(const std::string& Parent, const std::string& Name, const TTestUser& User);
  ~TOwnedFolder();
  const std::string& Path() const { return fPath; }

private:
  std::string fPath;
};

class TSshServer {
public:
  // Starts sshd with host key number KeyNo (0 or 1); empty on success.
  std::string Start(const TTestUser& User, int KeyNo = 0);
  void Stop() { fServer.Stop(); }
  void Signal(int Sig) { fServer.Signal(Sig); }
  int Port() const { return fPort; }
  std::string Log() const { return fServer.LogText(); }

private:
  lmrtest::TempDir fDir;
  TChild fServer;
  int fPort = 0;
  int fStarts = 0;
};

class TFtpServer {
public:
  // Starts pure-ftpd with a virtual user as root, pyftpdlib otherwise;
  // empty on success.
  std::string Start(const TTestUser& User, bool AsRoot);
  void Signal(int Sig) { fServer.Signal(Sig); }
  int Port() const { return fPort; }
  const std::string& UserName() const { return fUser; }
  const std::string& Password() const { return fPassword; }
  const std::string& Home() const { return fHome; }  // the login folder on disk

private:
  lmrtest::TempDir fDir;
  TChild fServer;
  int fPort = 0;
  std::string fUser, fPassword, fHome;
};

// One FTP and one SSH server for the whole test program, started on first
// use and stopped at its end; the Why texts say why one is missing.
struct TSharedServers {
  TTestUser User;
  std::string UserWhy, FtpWhy, SshWhy;
  TFtpServer Ftp;
  TSshServer Ssh;
};
TSharedServers& SharedServers();

// Accepts connections (the kernel does) and never says a word.
class TSilentListener {
public:
  TSilentListener();
  ~TSilentListener();
  int Port() const { return fPort; }

private:
  int fFd = -1;
  int fPort = 0;
};

}  // namespace uploadtest
