// Plain FTP client for uploads (libcurl). One easy handle per client keeps
// the control connection open between operations: Connect connects, logs in
// and lists the login folder in one transfer; uploads are STOR commands on the
// same connection, passive and binary. TLS is off: the password crosses the
// network unencrypted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uploadsource.h"

class TFtpClient {
public:
  TFtpClient();
  ~TFtpClient();
  TFtpClient(const TFtpClient&) = delete;
  TFtpClient& operator=(const TFtpClient&) = delete;

  std::string HostName;
  int Port = 21;
  std::string UserName;
  std::string Password;
  TNetTimeouts Timeouts;

  // Connects, logs in and lists the names of the login folder (NLST, as the
  // server returns them). On failure the step tells what went wrong and
  // LastError holds the library's message; a listing that fails after the
  // login reports Failed with Active() true.
  TNetStep Connect(std::vector<std::string>& Names);
  // Logged in and not disconnected since.
  bool Active() const { return fActive; }
  // The folder the server put the user in after the login ("/" when chrooted).
  const std::string& LoginFolder() const { return fLoginFolder; }

  // Stores the source under RemotePath, a path relative to the login folder
  // ("pics/b.jpg"); an existing file of that name is replaced as the server
  // does for STOR. True only when every byte was sent and the server
  // confirmed the file; on failure the partial remote file is deleted (best
  // effort) and LastError tells why.
  bool Upload(TUploadSource& Source, const std::string& RemotePath, const TTransferProgress& Progress = {});
  bool UploadFile(const std::string& LocalFile, const std::string& RemotePath, const TTransferProgress& Progress = {});

  // Sends QUIT and closes the connection.
  void Disconnect();

  const std::string& LastError() const { return fLastError; }

private:
  void* fCurl = nullptr;  // CURL*
  bool fActive = false;
  std::string fLoginFolder;
  std::string fLastError;

  bool PrepareHandle();
  std::string BuildUrl(const std::string& RelativePath, bool& Ok);
  void ApplyCommonOptions();
  void DeleteRemote(const std::string& RelativePath);
};
