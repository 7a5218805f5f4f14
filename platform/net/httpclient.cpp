#include "httpclient.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <cstdlib>
#include <functional>

#include "netcommon.h"
#include "platform/rtl/atomicfile.h"
#include "platform/rtl/rtlexcept.h"

namespace {

bool StartsWithNoCase(const std::string& S, const char* Prefix) {
  size_t i = 0;
  for (; Prefix[i]; ++i)
    if (i >= S.size() || std::tolower((unsigned char)S[i]) != Prefix[i]) return false;
  return true;
}

struct TSink {
  CURL* Curl = nullptr;
  std::function<bool(const char*, size_t)> Put;
  int64_t Received = 0;
  int64_t MaxBytes = 0;
  bool Ftp = false;        // FTP answers carry no HTTP status
  bool Accept2xx = false;
  std::string Refused;  // why the callback stopped the transfer
  THttpFailure RefusedAs = THttpFailure::Other;
  const std::function<bool(int64_t, int64_t)>* Progress = nullptr;
  const std::function<void(int64_t)>* Announced = nullptr;
  bool Cancelled = false;
  // Of the last answer's header: chunked transfer coding, and the content
  // coding it names ("" none).
  bool Chunked = false;
  std::string Coding;
};

// The value of header line Line when it is header Name (compared without
// case), blanks and line end trimmed; false for any other line.
bool HeaderValue(const std::string& Line, const char* Name, std::string& Value) {
  if (!StartsWithNoCase(Line, Name)) return false;
  size_t B = std::strlen(Name), E = Line.size();
  while (B < E && std::isspace((unsigned char)Line[B])) ++B;
  while (E > B && std::isspace((unsigned char)Line[E - 1])) --E;
  Value = Line.substr(B, E - B);
  return true;
}

// Each line of each answer's header (a redirect's too): what the last one
// says of its body's codings.
size_t HeaderCallback(char* Data, size_t Size, size_t Count, void* User) try {
  auto& S = *static_cast<TSink*>(User);
  const std::string Line(Data, Size * Count);
  std::string Value;
  if (StartsWithNoCase(Line, "http/")) {
    S.Chunked = false;
    S.Coding.clear();
  } else if (HeaderValue(Line, "transfer-encoding:", Value)) {
    for (char& c : Value) c = (char)std::tolower((unsigned char)c);
    S.Chunked = Value.find("chunked") != std::string::npos;
  } else if (HeaderValue(Line, "content-encoding:", Value)) {
    S.Coding = Value;
  }
  return Size * Count;
} catch (...) {
  return 0;  // nothing is thrown through the transfer library: the transfer fails
}

// libcurl calls this about once a second even while nothing arrives, so a
// cancel request ends a transfer stuck in a silent server within a second.
int ProgressCallback(void* User, curl_off_t Total, curl_off_t Done, curl_off_t, curl_off_t) {
  auto& S = *static_cast<TSink*>(User);
  if ((*S.Progress)(int64_t(Done), int64_t(Total))) return 0;
  S.Cancelled = true;
  return 1;
}

// The failure kind of a libcurl result code; a table, so a code not listed
// falls to Other with the library's reason.
THttpFailure FailureOf(CURLcode Code) {
  static const struct {
    CURLcode Code;
    THttpFailure Failure;
  } Kinds[] = {
      {CURLE_URL_MALFORMAT, THttpFailure::Address},
      {CURLE_COULDNT_RESOLVE_HOST, THttpFailure::Resolve},  {CURLE_COULDNT_CONNECT, THttpFailure::Connect},
      {CURLE_OPERATION_TIMEDOUT, THttpFailure::Timeout},    {CURLE_SSL_CONNECT_ERROR, THttpFailure::Certificate},
      {CURLE_PEER_FAILED_VERIFICATION, THttpFailure::Certificate},
      {CURLE_SSL_CERTPROBLEM, THttpFailure::Certificate},   {CURLE_SSL_CACERT_BADFILE, THttpFailure::Certificate},
      {CURLE_SSL_ISSUER_ERROR, THttpFailure::Certificate},  {CURLE_PARTIAL_FILE, THttpFailure::ShortBody},
      {CURLE_FILESIZE_EXCEEDED, THttpFailure::TooLarge},    {CURLE_BAD_CONTENT_ENCODING, THttpFailure::Encoding},
  };
  for (const auto& K : Kinds)
    if (K.Code == Code) return K.Failure;
  return THttpFailure::Other;
}


bool StatusAccepted(long Status, bool Accept2xx) { return Accept2xx ? Status >= 200 && Status <= 299 : Status == 200; }

size_t WriteCallback(char* Data, size_t Size, size_t Count, void* User) {
  auto& S = *static_cast<TSink*>(User);
  const size_t N = Size * Count;
  long Status = 0;
  if (!S.Ftp) curl_easy_getinfo(S.Curl, CURLINFO_RESPONSE_CODE, &Status);
  // Bodies of error pages are not the content asked for.
  if (!S.Ftp && !StatusAccepted(Status, S.Accept2xx)) {
    S.Refused = "HTTP status " + std::to_string(Status);
    S.RefusedAs = THttpFailure::Status;
    return 0;
  }
  if (S.Received == 0 && S.Announced != nullptr && *S.Announced) {
    curl_off_t Length = -1;
    if (curl_easy_getinfo(S.Curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &Length) == CURLE_OK && Length >= 0)
      (*S.Announced)(int64_t(Length));
    S.Announced = nullptr;
  }
  if (S.MaxBytes > 0 && S.Received + (int64_t)N > S.MaxBytes) {
    S.Refused = "the answer is larger than " + std::to_string(S.MaxBytes) + " bytes";
    S.RefusedAs = THttpFailure::TooLarge;
    return 0;
  }
  if (!S.Put(Data, N)) {
    S.Refused = "the data could not be stored";
    S.RefusedAs = THttpFailure::Storage;
    return 0;
  }
  S.Received += (int64_t)N;
  return N;
}

// The options every transfer of the program shares.
void SetCommonOptions(CURL* C, const std::string& Url, const THttpOptions& O, char* ErrBuf) {
  curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(C, CURLOPT_ERRORBUFFER, ErrBuf);
  curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(C, CURLOPT_PROTOCOLS_STR, O.AllowFtp ? "http,https,ftp" : "http,https");
  // Once on https, a redirect may not leave it.
  curl_easy_setopt(C, CURLOPT_REDIR_PROTOCOLS_STR, StartsWithNoCase(Url, "https://") ? "https" : "http,https");
  curl_easy_setopt(C, CURLOPT_FOLLOWLOCATION, O.MaxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(C, CURLOPT_MAXREDIRS, (long)O.MaxRedirects);
  curl_easy_setopt(C, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(C, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* Ca = std::getenv("CURL_CA_BUNDLE"); Ca && *Ca) curl_easy_setopt(C, CURLOPT_CAINFO, Ca);
  curl_easy_setopt(C, CURLOPT_CONNECTTIMEOUT, O.ConnectTimeout);
  curl_easy_setopt(C, CURLOPT_LOW_SPEED_LIMIT, O.LowSpeedLimit);
  curl_easy_setopt(C, CURLOPT_LOW_SPEED_TIME, O.LowSpeedTime);
  if (O.MaxBytes > 0) curl_easy_setopt(C, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)O.MaxBytes);
  if (!O.UserAgent.empty()) curl_easy_setopt(C, CURLOPT_USERAGENT, O.UserAgent.c_str());
  if (O.Cookies) curl_easy_setopt(C, CURLOPT_COOKIEFILE, "");
  // Large reads, as the curl tool makes them: far fewer callbacks per
  // megabyte on a fast link.
  curl_easy_setopt(C, CURLOPT_BUFFERSIZE, 256L * 1024);
  // FTP: passive (libcurl's default) and binary.
  curl_easy_setopt(C, CURLOPT_TRANSFERTEXT, 0L);
  // "": every content coding the library was built to decode.
  if (O.DecodeContent) curl_easy_setopt(C, CURLOPT_ACCEPT_ENCODING, "");
  if (O.Proxy) {
    curl_easy_setopt(C, CURLOPT_PROXY, O.Proxy->c_str());
    // The program's proxy serves every host: the environment's exceptions
    // do not apply.
    if (!O.Proxy->empty()) curl_easy_setopt(C, CURLOPT_NOPROXY, "");
    if (!O.ProxyUser.empty()) {
      curl_easy_setopt(C, CURLOPT_PROXYUSERNAME, O.ProxyUser.c_str());
      curl_easy_setopt(C, CURLOPT_PROXYPASSWORD, O.ProxyPassword.c_str());
    }
  }
  if (!O.UserName.empty()) {
    curl_easy_setopt(C, CURLOPT_USERNAME, O.UserName.c_str());
    curl_easy_setopt(C, CURLOPT_PASSWORD, O.Password.c_str());
  }
}

// Status 407 comes from the proxy, never from the server: it refused the
// credentials it was given, or wants some. ConnectStatus is the proxy's
// answer to a tunnel (https); Status the answer to a forwarded request.
bool ProxyRefused(const THttpResult& R, long ConnectStatus, const THttpOptions& O, std::string& Reason) {
  constexpr long kProxyAuthRequired = 407;
  if (R.Status != kProxyAuthRequired && ConnectStatus != kProxyAuthRequired) return false;
  Reason = O.ProxyUser.empty() ? "the proxy asks for a user name and password (HTTP status 407)"
                               : "the proxy refused the user name and password (HTTP status 407)";
  return true;
}

// The outcome of a finished transfer.
void Conclude(THttpResult& R, CURLcode Code, const TSink& Sink, const char* ErrBuf, long ConnectStatus,
              const THttpOptions& O) {
  std::string ProxyReason;
  if (Code == CURLE_OK && (Sink.Ftp || StatusAccepted(R.Status, Sink.Accept2xx))) {
    R.Ok = true;
  } else if (Sink.Cancelled || Code == CURLE_ABORTED_BY_CALLBACK) {
    R.Failure = THttpFailure::Cancelled;
    R.Error = "cancelled";
  } else if (ProxyRefused(R, ConnectStatus, O, ProxyReason)) {
    R.Failure = THttpFailure::Status;
    R.Error = ProxyReason;
  } else if (!Sink.Refused.empty()) {
    R.Failure = Sink.RefusedAs;
    R.Error = Sink.Refused;
  } else if (Code == CURLE_OK) {
    R.Failure = THttpFailure::Status;
    R.Error = "HTTP status " + std::to_string(R.Status);
  } else {
    R.Failure = FailureOf(Code);
    R.Error = *ErrBuf ? std::string(ErrBuf) : std::string(curl_easy_strerror(Code));
    // A name server that never answers ends as a time-out; it is still the
    // look-up that failed.
    if (Code == CURLE_OPERATION_TIMEDOUT && R.Error.rfind("Resolving", 0) == 0) R.Failure = THttpFailure::Resolve;
    if (R.Failure == THttpFailure::Encoding)
      R.Error = "the server sent the data in a content coding the program does not read (Content-Encoding: " +
                (Sink.Coding.empty() ? std::string("?") : Sink.Coding) + "; " + R.Error + ")";
  }
}

// Whether the protocol marked the body's end (THttpResult::Delimited).
bool BodyDelimited(CURL* C, const TSink& Sink) {
  curl_off_t Length = -1;
  long Version = 0;
  if (curl_easy_getinfo(C, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &Length) == CURLE_OK && Length >= 0) return true;
  if (Sink.Ftp) return false;
  curl_easy_getinfo(C, CURLINFO_HTTP_VERSION, &Version);
  return Sink.Chunked || Version >= CURL_HTTP_VERSION_2_0;
}

THttpResult Transfer(const std::string& Url, const THttpOptions& O, TSink& Sink) {
  THttpResult R;
  NetGlobalInit();
  R.Host = HostOf(Url);
  Sink.Ftp = O.AllowFtp && StartsWithNoCase(Url, "ftp://");
  if ((!StartsWithNoCase(Url, "http://") && !StartsWithNoCase(Url, "https://") && !Sink.Ftp) || R.Host.empty()) {
    R.Failure = THttpFailure::Address;
    R.Error = std::string(O.AllowFtp ? "not an http, https or ftp address: " : "not an http or https address: ") + Url;
    return R;
  }
  CURL* C = curl_easy_init();
  if (!C) {
    R.Error = "the network library could not be started";
    return R;
  }
  char ErrBuf[CURL_ERROR_SIZE] = {0};
  Sink.Curl = C;
  Sink.MaxBytes = O.MaxBytes;
  Sink.Accept2xx = O.Accept2xx;
  Sink.Announced = &O.Announced;
  SetCommonOptions(C, Url, O, ErrBuf);
  curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(C, CURLOPT_WRITEDATA, &Sink);
  curl_easy_setopt(C, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(C, CURLOPT_HEADERDATA, &Sink);
  if (O.Progress) {
    Sink.Progress = &O.Progress;
    curl_easy_setopt(C, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    curl_easy_setopt(C, CURLOPT_XFERINFODATA, &Sink);
    curl_easy_setopt(C, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode Code = curl_easy_perform(C);
  long ConnectStatus = 0;
  if (!Sink.Ftp) {
    curl_easy_getinfo(C, CURLINFO_RESPONSE_CODE, &R.Status);
    curl_easy_getinfo(C, CURLINFO_HTTP_CONNECTCODE, &ConnectStatus);
  }
  char* Type = nullptr;
  if (curl_easy_getinfo(C, CURLINFO_CONTENT_TYPE, &Type) == CURLE_OK && Type) R.ContentType = Type;
  R.Delimited = BodyDelimited(C, Sink);
  curl_easy_cleanup(C);
  Conclude(R, Code, Sink, ErrBuf, ConnectStatus, O);
  return R;
}

}  // namespace

std::string HostOf(const std::string& Url) {
  std::string Host;
  if (CURLU* U = curl_url()) {
    char* H = nullptr;
    if (curl_url_set(U, CURLUPART_URL, Url.c_str(), 0) == CURLUE_OK && curl_url_get(U, CURLUPART_HOST, &H, 0) == CURLUE_OK)
      Host = H;
    curl_free(H);
    curl_url_cleanup(U);
  }
  return Host;
}

THttpResult HttpGet(const std::string& Url, std::string& Body, const THttpOptions& Options) {
  Body.clear();
  TSink Sink;
  Sink.Put = [&Body](const char* Data, size_t N) {
    Body.append(Data, N);
    return true;
  };
  THttpResult R = Transfer(Url, Options, Sink);
  if (!R.Ok) Body.clear();
  return R;
}

THttpResult HttpGetTo(const std::string& Url, const std::function<bool(const char*, size_t)>& Put,
                      const THttpOptions& Options) {
  TSink Sink;
  Sink.Put = Put;
  return Transfer(Url, Options, Sink);
}

THttpResult HttpDownloadFile(const std::string& Url, const std::string& FileName, const THttpOptions& Options) {
  THttpResult R;
  std::string WriteError;
  // The transfer runs inside the atomic write: a failed one throws, so the
  // temporary file goes and FileName stays as it was.
  const bool Written = TryAtomicWriteFile(
      FileName,
      [&](TStream& Out) {
        TSink Sink;
        Sink.Put = [&Out](const char* Data, size_t N) { return Out.Write(Data, (int64_t)N) == (int64_t)N; };
        R = Transfer(Url, Options, Sink);
        if (!R.Ok) throw Exception(R.Error);
      },
      &WriteError);
  if (!Written) {
    // A transfer error keeps its own reason; else the file step failed.
    if (R.Ok || R.Error.empty()) {
      R.Error = WriteError;
      R.Failure = THttpFailure::Storage;
    }
    R.Ok = false;
  }
  return R;
}
