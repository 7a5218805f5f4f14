// HTTP(S) GET over libcurl for the program's own small transfers (the update
// list and the release archive). Only http and https are spoken, also after a
// redirect (at most MaxRedirects, and never from https down to http);
// certificates and host names are verified. A transfer counts as done only
// with status 200 and the whole body (a body short of its Content-Length is a
// failure). The certificate store is the system's; CURL_CA_BUNDLE in the
// environment names another one, as the curl tool takes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct THttpOptions {
  // Seconds to connect (name lookup, TCP and TLS handshake).
  long ConnectTimeout = 15;
  // A transfer slower than LowSpeedLimit bytes per second for LowSpeedTime
  // seconds is given up (a server that goes silent).
  long LowSpeedLimit = 1;
  long LowSpeedTime = 30;
  // Largest body accepted; 0 means no limit.
  int64_t MaxBytes = 0;
  int MaxRedirects = 5;
  std::string UserAgent;
  // Cookies set by the server are sent back on redirects of the transfer.
  bool Cookies = false;
  // Called from the transferring thread at least once a second, also while
  // the name is looked up or the server keeps silent, with the body bytes
  // received so far and the announced total (0 while unknown). Answering
  // false ends the transfer as cancelled within that call.
  std::function<bool(int64_t Done, int64_t Total)> Progress;
};

// What failed, for a text that tells the user which step it was.
enum class THttpFailure {
  None,
  Address,      // not an http or https address, or no host in it
  Resolve,      // the host name could not be resolved
  Connect,      // no TCP connection (refused, unreachable)
  Timeout,      // no connection within ConnectTimeout, or silence beyond LowSpeedTime
  Certificate,  // the TLS handshake or the server's certificate was refused
  Status,       // the server answered with a status other than 200
  ShortBody,    // the body ended before its announced length
  TooLarge,     // the body is larger than MaxBytes
  Storage,      // the body could not be stored
  Cancelled,    // Progress answered false
  Other,        // anything else (the library's reason is in Error)
};

struct THttpResult {
  bool Ok = false;
  // The final HTTP status (0 when none came).
  long Status = 0;
  THttpFailure Failure = THttpFailure::None;
  // The host of the address asked for ("" when it has none).
  std::string Host;
  // Why the transfer failed ("" when Ok): the library's reason or the status.
  std::string Error;
};

// GET Url into Body (replaced; left empty on failure).
THttpResult HttpGet(const std::string& Url, std::string& Body, const THttpOptions& Options = {});

// GET Url into FileName. The body goes to a temporary file in the target's
// folder that replaces FileName only after a complete transfer with status
// 200; on failure no file is left behind and an existing FileName is kept.
THttpResult HttpDownloadFile(const std::string& Url, const std::string& FileName,
                             const THttpOptions& Options = {});
