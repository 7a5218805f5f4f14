// HTTP(S) GET over libcurl: the program's own small transfers (the update
// list and the release archive) and, with ftp allowed, the download of image
// addresses. Every transfer of the program sets its options here, so all of
// them verify certificates and host names, follow at most MaxRedirects
// redirects (only to http or https, and never from https down to http) and
// give up on a silent server. A transfer counts as done only with the
// accepted status and the whole body (a body short of its Content-Length is
// a failure). The certificate store is the system's; CURL_CA_BUNDLE in the
// environment names another one, as the curl tool takes it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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
  // Called once, before the first piece of the body, with the length the
  // server announced (not called when it announced none).
  std::function<void(int64_t Length)> Announced;
  // ftp addresses too (passive, binary); a redirect still goes only to http
  // or https.
  bool AllowFtp = false;
  // Every 2xx status is a success (else only 200).
  bool Accept2xx = false;
  // The body is handed on as the content it stands for: the server is told
  // which content codings the transfer library decodes (gzip, deflate, ...)
  // and a body sent in one of them, asked for or not, is decoded; one the
  // library cannot decode fails the transfer (Encoding). MaxBytes then
  // bounds the decoded body. Off: the body as it came.
  bool DecodeContent = false;
  // The proxy: "" a direct connection, also when the environment names a
  // proxy; unset: the environment's proxy, as the curl tool takes it. The
  // proxy's user and password go to the proxy only.
  std::optional<std::string> Proxy;
  std::string ProxyUser, ProxyPassword;
  // The server's user and password (UserName empty: none); never sent to
  // the proxy, nor to another host a redirect leads to.
  std::string UserName, Password;
};

// What failed, for a text that tells the user which step it was.
enum class THttpFailure {
  None,
  Address,      // not an http or https address, or no host in it
  Resolve,      // the host name could not be resolved
  Connect,      // no TCP connection (refused, unreachable)
  Timeout,      // no connection within ConnectTimeout, or silence beyond LowSpeedTime
  Certificate,  // the TLS handshake or the server's certificate was refused
  Status,       // the server answered with a status it was not asked to accept
  ShortBody,    // the body ended before its announced length
  TooLarge,     // the body is larger than MaxBytes
  Storage,      // the body could not be stored
  Cancelled,    // Progress answered false
  Encoding,     // the body came in a content coding that cannot be decoded (DecodeContent)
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
  // The Content-Type of the final answer ("" when none came).
  std::string ContentType;
  // The protocol marked where the body ends (a Content-Length or an FTP
  // size, the last chunk of chunked coding, the end of an HTTP/2 or HTTP/3
  // stream), so a body cut short failed the transfer. False for a body that
  // ended with the connection (HTTP/1.0 without a length): a connection
  // lost half-way ends it the same way.
  bool Delimited = false;
};

// GET Url into Body (replaced; left empty on failure).
// The host part of an address ("" when it has none or cannot be parsed).
std::string HostOf(const std::string& Url);

THttpResult HttpGet(const std::string& Url, std::string& Body, const THttpOptions& Options = {});

// GET Url into Put, called with each piece of the body in order; Put
// answering false ends the transfer as a Storage failure. After a failure
// Put may have received a part of the body.
THttpResult HttpGetTo(const std::string& Url, const std::function<bool(const char*, size_t)>& Put,
                      const THttpOptions& Options = {});

// GET Url into FileName. The body goes to a temporary file in the target's
// folder that replaces FileName only after a complete transfer with status
// 200; on failure no file is left behind and an existing FileName is kept.
THttpResult HttpDownloadFile(const std::string& Url, const std::string& FileName,
                             const THttpOptions& Options = {});
