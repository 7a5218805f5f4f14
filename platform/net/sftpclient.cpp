#include "sftpclient.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// libssh's blocking SFTP calls wait for a reply without a limit of their own.
// The watch shuts the socket down when an armed wait makes no progress for
// the stall limit, so the waiting call fails instead of hanging.
class TStallWatch {
public:
  explicit TStallWatch(long LimitMs) : fLimit(LimitMs) {
    fThread = std::thread([this] { Run(); });
  }
  ~TStallWatch() {
    {
      std::lock_guard<std::mutex> L(fMutex);
      fQuit = true;
    }
    fCV.notify_all();
    fThread.join();
  }
  void SetFd(int Fd) {
    std::lock_guard<std::mutex> L(fMutex);
    fFd = Fd;
  }
  void Arm() {
    {
      std::lock_guard<std::mutex> L(fMutex);
      fArmed = true;
      fLast = Clock::now();
    }
    fCV.notify_all();
  }
  void Kick() {
    std::lock_guard<std::mutex> L(fMutex);
    fLast = Clock::now();
  }
  void Disarm() {
    std::lock_guard<std::mutex> L(fMutex);
    fArmed = false;
  }
  bool Fired() {
    std::lock_guard<std::mutex> L(fMutex);
    return fFired;
  }

private:
  using Clock = std::chrono::steady_clock;
  void Run() {
    std::unique_lock<std::mutex> L(fMutex);
    while (!fQuit) {
      if (!fArmed) {
        fCV.wait(L);
        continue;
      }
      auto Deadline = fLast + std::chrono::milliseconds(fLimit);
      if (Clock::now() >= Deadline) {
        if (fFd >= 0) ::shutdown(fFd, SHUT_RDWR);
        fFired = true;
        fArmed = false;
        continue;
      }
      fCV.wait_until(L, Deadline);
    }
  }
  long fLimit;
  std::thread fThread;
  std::mutex fMutex;
  std::condition_variable fCV;
  bool fQuit = false, fArmed = false, fFired = false;
  int fFd = -1;
  Clock::time_point fLast;
};

class TArmed {
public:
  explicit TArmed(TStallWatch& W) : fW(W) { fW.Arm(); }
  ~TArmed() { fW.Disarm(); }

private:
  TStallWatch& fW;
};

// A TCP connection with a time limit; -1 with Error set on failure.
int ConnectTcp(const std::string& Host, int Port, long TimeoutMs, std::string& Error) {
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* List = nullptr;
  std::string PortText = std::to_string(Port);
  int Rc = ::getaddrinfo(Host.c_str(), PortText.c_str(), &Hints, &List);
  if (Rc != 0) {
    Error = "cannot resolve \"" + Host + "\": " + gai_strerror(Rc);
    return -1;
  }
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  int Fd = -1;
  Error = "cannot connect to " + Host + " port " + PortText;
  for (addrinfo* A = List; A && Fd < 0; A = A->ai_next) {
    int S = ::socket(A->ai_family, A->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, A->ai_protocol);
    if (S < 0) continue;
    int R = ::connect(S, A->ai_addr, A->ai_addrlen);
    if (R != 0 && errno == EINPROGRESS) {
      long Left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
      pollfd P{S, POLLOUT, 0};
      R = Left > 0 ? ::poll(&P, 1, (int)Left) : 0;
      if (R == 1) {
        int SoErr = 0;
        socklen_t Len = sizeof SoErr;
        ::getsockopt(S, SOL_SOCKET, SO_ERROR, &SoErr, &Len);
        R = SoErr == 0 ? 0 : -1;
        if (SoErr) Error = "cannot connect to " + Host + " port " + PortText + ": " + std::strerror(SoErr);
      } else {
        R = -1;
        Error = "cannot connect to " + Host + " port " + PortText + ": timed out";
      }
    } else if (R != 0) {
      Error = "cannot connect to " + Host + " port " + PortText + ": " + std::strerror(errno);
    }
    if (R == 0) {
      int Flags = ::fcntl(S, F_GETFL);
      ::fcntl(S, F_SETFL, Flags & ~O_NONBLOCK);
      int One = 1;
      ::setsockopt(S, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
      Fd = S;
    } else {
      ::close(S);
    }
  }
  ::freeaddrinfo(List);
  return Fd;
}

// OpenSSH's server takes write requests up to 255 KiB (it announces that
// through its limits extension); other servers are sent the 32 KiB every
// SFTP server must accept. libssh waits for the reply to each write, so the
// larger requests are what keeps the link busy.
constexpr size_t kLargeWrite = 255 * 1024;
constexpr size_t kSmallWrite = 32 * 1024;

}  // namespace

struct TSftpClient::TState {
  ssh_session Session = nullptr;
  sftp_session Sftp = nullptr;
  bool Connected = false;
  // The socket handed to the session: libssh does not close a socket it was
  // given, so the server would keep the connection and the logged-in
  // session until this program ends.
  int Fd = -1;
  std::unique_ptr<TStallWatch> Watch;

  ~TState() {
    if (Sftp) sftp_free(Sftp);
    if (Session) {
      if (Connected) ssh_disconnect(Session);
      ssh_free(Session);
    }
    // The watch goes first: it must not shut down a number the system may
    // give to another file once the socket is closed.
    Watch.reset();
    if (Fd >= 0) ::close(Fd);
  }
};

TSftpClient::TSftpClient() = default;

TSftpClient::~TSftpClient() { Disconnect(); }

TNetStep TSftpClient::Fail(TNetStep Step, const std::string& Text) {
  fLastError = "SFTP: " + Text;
  return Step;
}

std::string TSftpClient::SessionError(const char* What) const {
  std::string S = What;
  if (fState && fState->Watch && fState->Watch->Fired()) return S + ": the server did not answer in time";
  if (fState && fState->Session) {
    const char* E = ssh_get_error(fState->Session);
    if (E && *E) S += std::string(": ") + E;
  }
  if (fState && fState->Sftp) {
    switch (sftp_get_error(fState->Sftp)) {
      case SSH_FX_NO_SUCH_FILE: S += " (no such file or folder)"; break;
      case SSH_FX_PERMISSION_DENIED: S += " (permission denied)"; break;
      case SSH_FX_FILE_ALREADY_EXISTS: S += " (the file exists already)"; break;
      default: break;
    }
  }
  return S;
}

std::string TSftpClient::CreateError(const std::string& RemotePath) const {
  // Protocol version 3 has no code for an existing file: OpenSSH's server
  // answers a refused exclusive create with a bare "Failure".
  // The reason is taken before the look at the name replaces it.
  const std::string Reason = SessionError(("cannot create " + RemotePath).c_str());
  const int Code = sftp_get_error(fState->Sftp);
  if (Code != SSH_FX_FAILURE && Code != SSH_FX_FILE_ALREADY_EXISTS) return Reason;
  sftp_attributes A = sftp_lstat(fState->Sftp, RemotePath.c_str());
  if (!A) return Reason;
  sftp_attributes_free(A);
  return "cannot create " + RemotePath + ": a file of that name exists on the server already; it was left as it is";
}

bool TSftpClient::Connected() const { return fState && fState->Connected; }

bool TSftpClient::Active() const { return fState && fState->Sftp; }

TNetStep TSftpClient::Connect() {
  Disconnect();
  fLastError.clear();
  const TNetStep Step = Login();
  // A connection that did not get as far as a login is of no further use:
  // the server sees it end now, not when this client is freed.
  if (Step != TNetStep::Ok) Disconnect();
  return Step;
}

TNetStep TSftpClient::Login() {
  std::string Error;
  int Fd = ConnectTcp(HostName, Port, Timeouts.ConnectMs, Error);
  if (Fd < 0) return Fail(TNetStep::NoConnection, Error);

  fState = std::make_unique<TState>();
  TState& S = *fState;
  S.Fd = Fd;
  S.Session = ssh_new();
  if (!S.Session) return Fail(TNetStep::Failed, "the SSH library could not start a session");
  int No = 0;
  long Seconds = Timeouts.ConnectMs / 1000, Usec = (Timeouts.ConnectMs % 1000) * 1000;
  unsigned int PortValue = (unsigned int)Port;
  ssh_options_set(S.Session, SSH_OPTIONS_PROCESS_CONFIG, &No);  // the dialog's fields are the settings
  ssh_options_set(S.Session, SSH_OPTIONS_HOST, HostName.c_str());
  ssh_options_set(S.Session, SSH_OPTIONS_PORT, &PortValue);
  ssh_options_set(S.Session, SSH_OPTIONS_USER, UserName.c_str());
  ssh_options_set(S.Session, SSH_OPTIONS_TIMEOUT, &Seconds);
  ssh_options_set(S.Session, SSH_OPTIONS_TIMEOUT_USEC, &Usec);
  if (!KnownHostsFile.empty()) {
    ssh_options_set(S.Session, SSH_OPTIONS_KNOWNHOSTS, KnownHostsFile.c_str());
    ssh_options_set(S.Session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, KnownHostsFile.c_str());
  }
  socket_t Sock = Fd;
  ssh_options_set(S.Session, SSH_OPTIONS_FD, &Sock);  // used by the session, closed by the state
  S.Watch = std::make_unique<TStallWatch>(Timeouts.StallMs);
  S.Watch->SetFd(Fd);

  if (ssh_connect(S.Session) != SSH_OK) return Fail(TNetStep::Failed, SessionError("connecting failed"));
  S.Connected = true;

  // The host key, before anything of the user's is sent.
  ssh_key Key = nullptr;
  if (ssh_get_server_publickey(S.Session, &Key) != SSH_OK) return Fail(TNetStep::Failed, SessionError("no host key"));
  unsigned char* Hash = nullptr;
  size_t HashLen = 0;
  std::string Fingerprint;
  if (ssh_get_publickey_hash(Key, SSH_PUBLICKEY_HASH_SHA256, &Hash, &HashLen) == 0) {
    char* F = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, Hash, HashLen);
    if (F) Fingerprint = F;
    ssh_string_free_char(F);
    ssh_clean_pubkey_hash(&Hash);
  }
  ssh_key_free(Key);
  std::string HostText = Port == 22 ? HostName : "[" + HostName + "]:" + std::to_string(Port);
  switch (ssh_session_is_known_server(S.Session)) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      // The facts only: the caller's text says what a changed key means.
      return Fail(TNetStep::HostKeyRefused,
                  HostText + " offered the host key " + Fingerprint + ", not the one stored for it");
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      if (!OnUnknownHostKey)
        return Fail(TNetStep::HostKeyRefused, "the host key of " + HostText + " (" + Fingerprint + ") is unknown");
      if (!OnUnknownHostKey(HostText, Fingerprint))
        return Fail(TNetStep::Declined, "the host key of " + HostText + " was not accepted");
      if (ssh_session_update_known_hosts(S.Session) != SSH_OK)
        return Fail(TNetStep::Failed, SessionError("the host key could not be stored"));
      break;
    default:
      return Fail(TNetStep::Failed, SessionError("the known-hosts file could not be read"));
  }

  int Auth;
  {
    TArmed A(*S.Watch);
    Auth = ssh_userauth_password(S.Session, nullptr, Password.c_str());
  }
  if (Auth == SSH_AUTH_DENIED || Auth == SSH_AUTH_PARTIAL)
    return Fail(TNetStep::LoginRefused, "the server refused user \"" + UserName + "\" with this password");
  if (Auth != SSH_AUTH_SUCCESS) return Fail(TNetStep::Failed, SessionError("logging in failed"));
  return TNetStep::Ok;
}

bool TSftpClient::InitSftp() {
  fLastError.clear();
  if (!Connected()) {
    fLastError = "SFTP: not connected";
    return false;
  }
  TState& S = *fState;
  if (S.Sftp) return true;
  TArmed A(*S.Watch);
  S.Sftp = sftp_new(S.Session);
  if (!S.Sftp) {
    fLastError = "SFTP: " + SessionError("the SFTP subsystem could not be started");
    return false;
  }
  if (sftp_init(S.Sftp) != SSH_OK) {
    fLastError = "SFTP: " + SessionError("the SFTP subsystem could not be started");
    sftp_free(S.Sftp);
    S.Sftp = nullptr;
    return false;
  }
  return true;
}

bool TSftpClient::ListLoginFolder(std::vector<std::string>& Names) {
  Names.clear();
  fLastError.clear();
  if (!Active()) {
    fLastError = "SFTP: not connected";
    return false;
  }
  TState& S = *fState;
  TArmed A(*S.Watch);
  char* Canonical = sftp_canonicalize_path(S.Sftp, ".");
  if (!Canonical) {
    fLastError = "SFTP: " + SessionError("the login folder is unknown");
    return false;
  }
  fLoginFolder = Canonical;
  ssh_string_free_char(Canonical);
  sftp_dir Dir = sftp_opendir(S.Sftp, fLoginFolder.c_str());
  if (!Dir) {
    fLastError = "SFTP: " + SessionError(("cannot open folder " + fLoginFolder).c_str());
    return false;
  }
  bool Ok = true;
  while (sftp_attributes Entry = sftp_readdir(S.Sftp, Dir)) {
    S.Watch->Kick();
    if (Entry->name) {
      std::string Name = Entry->name;
      if (Name != "." && Name != "..") Names.push_back(Name);
    }
    sftp_attributes_free(Entry);
  }
  if (!sftp_dir_eof(Dir)) {
    Ok = false;
    fLastError = "SFTP: " + SessionError(("reading folder " + fLoginFolder + " failed").c_str());
  }
  sftp_closedir(Dir);
  return Ok;
}

bool TSftpClient::UploadFile(const std::string& LocalFile, const std::string& RemotePath,
                             const TTransferProgress& Progress) {
  TUploadFileSource Source(LocalFile);
  if (!Source.IsOpen()) {
    fLastError = "SFTP: " + Source.ErrorText;
    return false;
  }
  return Upload(Source, RemotePath, Progress);
}

bool TSftpClient::Upload(TUploadSource& Source, const std::string& RemotePath, const TTransferProgress& Progress) {
  fLastError.clear();
  if (!Active()) {
    fLastError = "SFTP: not connected";
    return false;
  }
  TState& S = *fState;
  TArmed A(*S.Watch);
  sftp_file File = sftp_open(S.Sftp, RemotePath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!File) {
    fLastError = "SFTP: " + CreateError(RemotePath);
    return false;
  }
  const size_t Chunk = sftp_extension_supported(S.Sftp, "limits@openssh.com", "1") ? kLargeWrite : kSmallWrite;
  std::vector<char> Buffer(Chunk);
  int64_t Done = 0, Total = Source.Size();
  std::string Error;
  for (;;) {
    long N = Source.Read(Buffer.data(), Buffer.size());
    if (N < 0) {
      Error = "reading the local file failed" + (Source.ErrorText.empty() ? "" : ": " + Source.ErrorText);
      break;
    }
    if (N == 0) break;
    ssize_t W = sftp_write(File, Buffer.data(), (size_t)N);
    if (W != N) {
      Error = SessionError(("writing " + RemotePath + " failed").c_str());
      break;
    }
    Done += N;
    S.Watch->Kick();
    if (Progress && !Progress(Done, Total)) {
      Error = "the upload was cancelled";
      break;
    }
  }
  if (Error.empty() && Done != Total)
    Error = "the local file changed during the upload (" + std::to_string((long long)Done) + " of " +
            std::to_string((long long)Total) + " bytes)";
  int Closed = sftp_close(File);
  if (Error.empty() && Closed != SSH_NO_ERROR) Error = SessionError(("closing " + RemotePath + " failed").c_str());
  if (Error.empty()) return true;
  fLastError = "SFTP: " + Error;
  // The file was created exclusively by this call, so removing it loses
  // nothing of anyone's.
  if (!S.Watch->Fired()) sftp_unlink(S.Sftp, RemotePath.c_str());
  return false;
}

void TSftpClient::DisconnectSftp() {
  if (fState && fState->Sftp) {
    sftp_free(fState->Sftp);
    fState->Sftp = nullptr;
  }
}

void TSftpClient::Disconnect() {
  // Freeing the state ends the subsystem, disconnects and closes the socket;
  // the watch thread ends with it.
  fState.reset();
  fLoginFolder.clear();
}
