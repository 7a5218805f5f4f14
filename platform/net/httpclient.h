// HTTP(S) GET over libcurl for the program's own small transfers (the update
// list and the release archive). Only http and https are spoken, also after a
// redirect (at most MaxRedirects, and never from https down to http);
// certificates and host names are verified. A transfer counts as done only
// with status 200 and the whole body (a body short of its Content-Length is a
// failure). The certificate store is the system's; CURL_CA_BUNDLE in the
// environment names another one, as the curl tool takes it.
#pragma once

#include <cstdint>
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
};

struct THttpResult {
  bool Ok = false;
  // The final HTTP status (0 when none came).
  long Status = 0;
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
