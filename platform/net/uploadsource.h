// What the upload clients send and how they report: a local byte source, the
// time limits of every network step and the outcome of an operation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// A sequential source of upload bytes. Read returns the number of bytes put
// into Buffer (0 at the end) or -1 on a read error, with ErrorText set.
class TUploadSource {
public:
  virtual ~TUploadSource() = default;
  virtual int64_t Size() const = 0;
  virtual long Read(void* Buffer, size_t Count) = 0;
  std::string ErrorText;
};

// A local file read from its start.
class TUploadFileSource : public TUploadSource {
public:
  explicit TUploadFileSource(const std::string& FileName);
  ~TUploadFileSource() override;
  TUploadFileSource(const TUploadFileSource&) = delete;
  TUploadFileSource& operator=(const TUploadFileSource&) = delete;
  bool IsOpen() const { return fFile != nullptr; }
  int64_t Size() const override { return fSize; }
  long Read(void* Buffer, size_t Count) override;

private:
  FILE* fFile = nullptr;
  int64_t fSize = -1;
};

// Time limits in milliseconds. Connect bounds reaching the server and its
// greeting or key exchange; Stall bounds any wait without progress (a reply,
// listing data, a transfer that moves no byte).
struct TNetTimeouts {
  long ConnectMs = 20000;
  long StallMs = 60000;
};

// Called while a transfer runs (bytes sent so far, bytes to send); returning
// false cancels the transfer.
using TTransferProgress = std::function<bool(int64_t Done, int64_t Total)>;

// Outcome of a connect step, for the caller's choice of message.
enum class TNetStep {
  Ok,
  NoConnection,   // the server could not be reached
  LoginRefused,   // the server refused the user name or password
  HostKeyRefused, // the server's host key is not the stored one, or the user declined it
  Declined,       // the user did not accept an unknown host key
  Failed,         // anything else; the message tells what
};
