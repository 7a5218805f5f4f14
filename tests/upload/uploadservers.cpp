/*
 * Starts real FTP and SSH servers on loopback for the upload tests and stops them again.
 * SharedServers prepares a system user first, because the servers work with its account, then
 * starts each server on a free port and waits until it takes connections. The start routines
 * return an empty text on success and otherwise the reason, which the tests show when they fail or
 * skip. Server processes run under TChild, whose destructor ends them. ServerConnections reads the
 * kernel's tables, so tests can check that a client really let go.
 */
#include "uploadservers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Passed on to posix_spawn so that the servers inherit the environment of the test program.
extern char** environ;

namespace fs = std::filesystem;

namespace uploadtest {

namespace {

// Tries a real connection to loopback and closes it at once, so the server sees a client that
// leaves without a word.
bool Listening(int Port) {
  int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons((uint16_t)Port);
  bool Ok = ::connect(S, (sockaddr*)&A, sizeof A) == 0;
  ::close(S);
  return Ok;
}

// Up to 100 tries with 50 ms between them, so a server has about five seconds to come up.
bool WaitForPort(int Port) {
  for (int i = 0; i < 100; ++i) {
    if (Listening(Port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The temporary stream closes at the end of the statement, so the file is complete before a server
// or tool reads it.
void WriteText(const std::string& Path, const std::string& Text) { std::ofstream(Path) << Text; }

}  // namespace

namespace {

// Established connections whose local port is Port in one of the kernel's
// tables ("sl local_address rem_address st ...", addresses as hex IP:PORT).
int EstablishedIn(const char* Table, int Port) {
  std::ifstream F(Table);
  std::string Line, Slot, Local, Remote, State;
  std::getline(F, Line);  // the header
  int N = 0;
  while (std::getline(F, Line)) {
    std::istringstream L(Line);
    if (!(L >> Slot >> Local >> Remote >> State)) continue;
    const size_t Colon = Local.rfind(':');
    // The port is hexadecimal: a local address of 0100007F:0016 is port 22. State 01 is an
    // established connection, so the listening socket itself does not count.
    if (Colon != std::string::npos && std::stoi(Local.substr(Colon + 1), nullptr, 16) == Port && State == "01") ++N;
  }
  return N;
}

}  // namespace

// Counts before it looks at the clock, so a WaitMs of 0 still gives one real count.
int ServerConnections(int Port, int WaitMs) {
  const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
  for (;;) {
    // Both tables are needed, because a server listening on an IPv6 socket has its IPv4 clients
    // listed in tcp6.
    const int N = EstablishedIn("/proc/net/tcp", Port) + EstablishedIn("/proc/net/tcp6", Port);
    if (N == 0 || std::chrono::steady_clock::now() >= Until) return N;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Ends an earlier child first, so one object runs at most one server. Argv[0] must be a path, as
// posix_spawn does not search PATH.
bool TChild::Start(const std::vector<std::string>& Argv, const std::string& LogFile) {
  Stop();
  fLog = LogFile;
  posix_spawn_file_actions_t Fa;
  posix_spawn_file_actions_init(&Fa);
  posix_spawn_file_actions_addopen(&Fa, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to the log first, and the next action then points the error output at the same
  // file. In the other order errors would miss the log.
  posix_spawn_file_actions_addopen(&Fa, 1, LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&Fa, 1, 2);
  posix_spawnattr_t At;
  posix_spawnattr_init(&At);
  posix_spawnattr_setflags(&At, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group numbered like its process id. Stop relies on
  // this when it signals -fPid.
  posix_spawnattr_setpgroup(&At, 0);
  std::vector<char*> Args;
  // The pointers refer to the strings in Argv, which outlive the call.
  for (const auto& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
  Args.push_back(nullptr);
  pid_t Pid;
  int Rc = posix_spawn(&Pid, Args[0], &Fa, &At, Args.data(), environ);
  posix_spawn_file_actions_destroy(&Fa);
  posix_spawnattr_destroy(&At);
  if (Rc != 0) return false;
  // Set just on success, so after a failed start Stop and Signal do nothing.
  fPid = Pid;
  return true;
}

// Asks with SIGTERM, waits about two seconds (100 times 20 ms), then kills. In both cases the
// child is reaped and fPid goes back to -1, so a second call returns at once.
void TChild::Stop() {
  if (fPid <= 0) return;
  // The server and the session processes it forked share its process group.
  ::kill(-fPid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(fPid, nullptr, WNOHANG) == fPid) {
      ::kill(-fPid, SIGKILL);  // session processes left in the group
      fPid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A server frozen with SIGSTOP does not act on SIGTERM, but SIGKILL ends it all the same, so the
  // blocking wait returns.
  if (fPid > 0) {
    ::kill(-fPid, SIGKILL);
    ::waitpid(fPid, nullptr, 0);
    fPid = -1;
  }
}

namespace {
// The processes descended from Root (sshd's sessions leave its process group).
std::vector<pid_t> Descendants(pid_t Root) {
  std::vector<std::pair<pid_t, pid_t>> All;  // pid, parent
  for (const auto& E : fs::directory_iterator("/proc")) {
    const std::string Name = E.path().filename().string();
    // Just the entries of /proc made of digits alone are processes.
    if (Name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream F(E.path() / "stat");
    std::string Line;
    std::getline(F, Line);
    // The command name stands in parentheses and may itself hold blanks or parentheses, so the
    // fields are counted from the last one. After it come a blank, the state and the parent's
    // number.
    size_t Close = Line.rfind(')');
    if (Close == std::string::npos) continue;
    std::istringstream Rest(Line.substr(Close + 2));
    char State;
    pid_t Parent;
    if (Rest >> State >> Parent) All.push_back({(pid_t)std::stol(Name), Parent});
  }
  std::vector<pid_t> R{Root};
  // R grows while it is walked, which finds grandchildren too: from 10 with child 11, whose child
  // is 12, it becomes 10, 11, 12. The index stays valid when push_back moves the vector.
  for (size_t i = 0; i < R.size(); ++i)
    for (const auto& [Pid, Parent] : All)
      if (Parent == R[i]) R.push_back(Pid);
  return R;
}
}  // namespace

void TChild::Signal(int Sig) {
  if (fPid <= 0) return;
  // Signals each process by its own number, as a signal to the group would miss the sessions that
  // left it.
  for (pid_t P : Descendants(fPid)) ::kill(P, Sig);
}

std::string TChild::LogText() const {
  std::ifstream F(fLog);
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}

// Home, Uid and Gid are filled in near the end, so they can be used just when the result is empty.
std::string PrepareTestUser(TTestUser& User) {
  if (::geteuid() != 0)
    return "needs root: the SSH tests create the system user " + User.Name +
           " and start sshd with password logins (run the tests as root)";
  // A user left by an earlier run is used again; its password is set anew below in any case.
  if (!::getpwnam(User.Name.c_str())) {
    auto R = lmrtest::RunTool("/usr/sbin/useradd", {"-m", "-d", "/home/" + User.Name, "-s", "/bin/sh", User.Name});
    if (R.exitCode != 0) return "useradd failed: " + R.err;
  }
  // The password goes in through standard input and so does not show in the process list.
  auto R = lmrtest::RunTool("/usr/sbin/chpasswd", {}, User.Name + ":" + User.Password + "\n");
  if (R.exitCode != 0) return "chpasswd failed: " + R.err;
  // Looked up again because the user may just have been created. The record belongs to the C
  // library, so its values are copied at once.
  passwd* P = ::getpwnam(User.Name.c_str());
  if (!P) return "the user " + User.Name + " is missing";
  User.Home = P->pw_dir;
  User.Uid = P->pw_uid;
  User.Gid = P->pw_gid;
  std::error_code Ec;
  fs::create_directories(User.Home, Ec);
  if (::chown(User.Home.c_str(), User.Uid, User.Gid) != 0) return "cannot own " + User.Home;
  return {};
}

TOwnedFolder::TOwnedFolder(const std::string& Parent, const std::string& Name, const TTestUser& User)
    : fPath(Parent + "/" + Name) {
  std::error_code Ec;
  // Clears what an interrupted run may have left, so the test starts with an empty folder.
  fs::remove_all(fPath, Ec);
  fs::create_directories(fPath, Ec);
  // Changing the owner needs root; without it the folder stays with the user who runs the tests.
  if (::geteuid() == 0) ::chown(fPath.c_str(), User.Uid, User.Gid);
}

TOwnedFolder::~TOwnedFolder() {
  // With an error code remove_all reports failure there and does not throw file system errors out
  // of the destructor.
  std::error_code Ec;
  fs::remove_all(fPath, Ec);
}

// Can be called again to restart the server. The port stays the same while KeyNo may change, so a
// client sees the same address with another host key.
std::string TSshServer::Start(const TTestUser& User, int KeyNo) {
  fServer.Stop();
  if (fPort == 0) fPort = FreePort();
  std::string Key = fDir.file("hostkey" + std::to_string(KeyNo));
  // A key is made once and then kept, so a restart with the same KeyNo offers the same key.
  if (!fs::exists(Key)) {
    auto R = lmrtest::RunTool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", Key});
    if (R.exitCode != 0) return "ssh-keygen failed: " + R.err;
  }
  std::error_code Ec;
  fs::create_directories("/run/sshd", Ec);  // sshd's privilege separation folder
  std::string Config = fDir.file("sshd_config");
  // The server listens on loopback alone, admits just the test user by password, and offers SFTP
  // but no shell.
  WriteText(Config, "Port " + std::to_string(fPort) +
                        "\nListenAddress 127.0.0.1\nHostKey " + Key +
                        "\nPidFile none\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                        "PubkeyAuthentication no\nPermitRootLogin no\nAllowUsers " + User.Name +
                        "\nSubsystem sftp internal-sftp\nForceCommand internal-sftp\nStrictModes no\n"
                        "LogLevel DEBUG1\nMaxStartups 100\n");
  // Each start gets its own log, so LogText shows the current run alone.
  std::string Log = fDir.file("sshd" + std::to_string(++fStarts) + ".log");
  // -D keeps sshd in the foreground, so the spawned process is the server that Stop signals. -e
  // sends its messages to the error output and so into the log.
  if (!fServer.Start({"/usr/sbin/sshd", "-D", "-e", "-f", Config}, Log)) return "sshd could not be started";
  if (!WaitForPort(fPort)) return "sshd did not listen: " + fServer.LogText();
  return {};
}

// Sets port, password and login folder, then picks the server: pure-ftpd as root, a small Python
// script otherwise. Both get the same account name, so the tests need not know which one runs.
std::string TFtpServer::Start(const TTestUser& User, bool AsRoot) {
  fPort = FreePort();
  fPassword = "Ftp-Secret 9";
  fHome = fDir.file("ftphome");
  std::error_code Ec;
  fs::create_directories(fHome, Ec);
  // The server works as the test user, who must reach the login folder.
  fs::permissions(fDir.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add, Ec);
  std::string Log = fDir.file("ftpd.log");
  if (AsRoot) {
    // A virtual user without chroot: its login folder is a deep path, not "/".
    fUser = "lmrftp";
    if (::chown(fHome.c_str(), User.Uid, User.Gid) != 0) return "cannot own " + fHome;
    std::string PwFile = fDir.file("pureftpd.passwd"), Db = fDir.file("pureftpd.pdb");
    // The account line written directly: pure-pw's own hash (argon2) costs
    // seconds per login, a SHA-512 crypt hash milliseconds.
    auto R = lmrtest::RunTool("openssl", {"passwd", "-6", "-stdin"}, fPassword + "\n");
    // Takes the first line without its line break, which would otherwise split the account line
    // below.
    std::string Hash = R.out.substr(0, R.out.find('\n'));
    if (R.exitCode != 0 || Hash.empty()) return "openssl passwd failed: " + R.err;
    // The account maps to the test user's numeric ids, so uploaded files belong to that user. The
    // login folder goes into the home field.
    WriteText(PwFile, fUser + ":" + Hash + ":" + std::to_string(User.Uid) + ":" + std::to_string(User.Gid) +
                          "::" + fHome + "::::::::::::\n");
    // pure-ftpd reads the compiled database, not the text file, so this must run before the server
    // starts.
    R = lmrtest::RunTool("pure-pw", {"mkdb", Db, "-f", PwFile});
    if (R.exitCode != 0) return "pure-pw mkdb failed: " + R.err;
    if (!fServer.Start({"/usr/sbin/pure-ftpd", "-S", "127.0.0.1," + std::to_string(fPort), "-l", "puredb:" + Db,
                        "-E", "-H", "-c", "50", "-C", "50"},
                       Log))
      return "pure-ftpd could not be started";
  } else {
    fUser = "lmrftp";
    std::string Script = fDir.file("ftpd.py");
    // The script takes port, user, password and folder as arguments 1 to 4, in the order of the
    // call below.
    WriteText(Script,
              "import sys\n"
              "from pyftpdlib.authorizers import DummyAuthorizer\n"
              "from pyftpdlib.handlers import FTPHandler\n"
              "from pyftpdlib.servers import FTPServer\n"
              "a = DummyAuthorizer()\n"
              "a.add_user(sys.argv[2], sys.argv[3], sys.argv[4], perm='elradfmwMT')\n"
              "FTPHandler.authorizer = a\n"
              "FTPServer(('127.0.0.1', int(sys.argv[1])), FTPHandler).serve_forever()\n");
    if (!fServer.Start({lmrtest::kPython, Script, std::to_string(fPort), fUser, fPassword, fHome}, Log))
      return "pyftpdlib could not be started";
  }
  if (!WaitForPort(fPort)) return "the FTP server did not listen: " + fServer.LogText();
  return {};
}

TSharedServers& SharedServers() {
  // Runs once, on the first call; later calls get the same servers. The inner static object is
  // destroyed at program end, and its TChild members then stop the servers.
  static TSharedServers* S = [] {
    static TSharedServers Servers;
    Servers.UserWhy = PrepareTestUser(Servers.User);  // without root: why the SSH tests skip
    // A missing test user does not stop the FTP server: it then starts without root on pyftpdlib.
    Servers.FtpWhy = Servers.Ftp.Start(Servers.User, Servers.UserWhy.empty());
    // sshd needs the test user, so without one its reason is passed on as the reason for SSH.
    Servers.SshWhy = Servers.UserWhy.empty() ? Servers.Ssh.Start(Servers.User) : Servers.UserWhy;
    return &Servers;
  }();
  return *S;
}

// The port in A is 0, so the kernel picks a free one, which getsockname then reads back. As accept
// is never called, a client's connection succeeds but its wait for a greeting does not end by
// itself.
TSilentListener::TSilentListener() {
  fFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fFd, (sockaddr*)&A, sizeof A);
  ::listen(fFd, 8);
  socklen_t Len = sizeof A;
  ::getsockname(fFd, (sockaddr*)&A, &Len);
  fPort = ntohs(A.sin_port);
}

TSilentListener::~TSilentListener() {
  if (fFd >= 0) ::close(fFd);
}

}  // namespace uploadtest
