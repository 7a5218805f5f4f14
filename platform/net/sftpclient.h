// SFTP client for uploads (libssh): password authentication, the SFTP
// subsystem, the library's default host-key algorithms, and the server's
// host key checked against a known-hosts file before the password is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uploadsource.h"

class TSftpClient {
public:
  TSftpClient();
  ~TSftpClient();
  TSftpClient(const TSftpClient&) = delete;
  TSftpClient& operator=(const TSftpClient&) = delete;

  std::string HostName;
  int Port = 22;
  std::string UserName;
  std::string Password;
  TNetTimeouts Timeouts;
  // The known-hosts file; empty for the user's own (~/.ssh/known_hosts and the
  // system-wide one). When set, it is the only file consulted and written.
  std::string KnownHostsFile;
  // Asked when the server's host key is not known yet, with the host as the
  // known-hosts file names it and the key's SHA-256 fingerprint; true stores
  // the key and goes on, false ends the connection. Unset: unknown keys are
  // refused.
  std::function<bool(const std::string& Host, const std::string& Fingerprint)> OnUnknownHostKey;

  // Reaches the server, checks its host key and logs in with the password.
  // HostKeyRefused: a changed key (nothing was sent); Declined: the user did
  // not accept an unknown key. Any step but Ok leaves no connection open.
  TNetStep Connect();
  bool Connected() const;
  // Starts the SFTP subsystem on the connection.
  bool InitSftp();
  bool Active() const;
  // The entries of the login folder without "." and "..", in the server's
  // order; LoginFolder() is then the folder's canonical path.
  bool ListLoginFolder(std::vector<std::string>& Names);
  const std::string& LoginFolder() const { return fLoginFolder; }

  // Creates RemotePath (absolute) exclusively and writes the source into it:
  // an existing file of that name makes the upload fail and stays untouched.
  // True only when every byte was written and the file closed without error;
  // on failure the file this call created is removed (while the connection
  // stands) and LastError tells why.
  bool Upload(TUploadSource& Source, const std::string& RemotePath, const TTransferProgress& Progress = {});
  bool UploadFile(const std::string& LocalFile, const std::string& RemotePath, const TTransferProgress& Progress = {});

  // Ends the SFTP subsystem and the connection.
  void DisconnectSftp();
  void Disconnect();

  const std::string& LastError() const { return fLastError; }

private:
  struct TState;
  std::unique_ptr<TState> fState;
  std::string fLoginFolder;
  std::string fLastError;

  // The steps of Connect, leaving the state as far as they got.
  TNetStep Login();
  TNetStep Fail(TNetStep Step, const std::string& Text);
  std::string SessionError(const char* What) const;
  // Why RemotePath could not be created, after sftp_open refused it.
  std::string CreateError(const std::string& RemotePath) const;
};
