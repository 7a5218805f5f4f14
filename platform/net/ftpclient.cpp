/*
 * Runs the FTP session over one libcurl easy handle, which Connect creates and Disconnect frees,
 * so that listing, upload and clean-up can share a control connection. Connect must come first:
 * Upload refuses to run until a login has set fActive. Each transfer builds its URL from the
 * public fields, sets the common options again, adds its own, and afterwards takes back those that
 * would disturb the next transfer or point at its local variables. During an upload libcurl calls
 * back into ReadFromSource and UploadProgress, which leave in a shared TReadContext what Upload
 * needs to explain a failure.
 */
#include "ftpclient.h"

#include <curl/curl.h>

#include <mutex>

#include "netcommon.h"

namespace {

CURL* H(void* P) { return static_cast<CURL*>(P); }

// libcurl may deliver the listing in pieces of any length, so they are only joined here and split
// into lines after the transfer. Returning anything but the full byte count would make libcurl
// fail the transfer.
size_t CollectText(char* Data, size_t Size, size_t Count, void* User) {
  static_cast<std::string*>(User)->append(Data, Size * Count);
  return Size * Count;
}

// Lives on Upload's stack and is reached by both callbacks through the handle. The flags are
// needed because a read error and a cancel both end the transfer as "aborted by callback".
struct TReadContext {
  TUploadSource* Source = nullptr;
  const TTransferProgress* Progress = nullptr;
  int64_t Sent = 0;
  bool Started = false;  // the server accepted STOR: a remote file exists now
  bool ReadFailed = false;
  bool Cancelled = false;
};

size_t ReadFromSource(char* Buffer, size_t Size, size_t Count, void* User) {
  auto* C = static_cast<TReadContext*>(User);
  // Set before the read, so that a source failing on its very first block still gets its empty
  // remote file deleted.
  C->Started = true;
  long N = C->Source->Read(Buffer, Size * Count);
  if (N < 0) {
    C->ReadFailed = true;
    return CURL_READFUNC_ABORT;
  }
  C->Sent += N;
  // Zero tells libcurl that the data has ended.
  return (size_t)N;
}

int UploadProgress(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t UlNow) {
  auto* C = static_cast<TReadContext*>(User);
  // The total comes from the source, not from libcurl. An empty Progress function means the caller
  // wants no reports and the upload runs on.
  if (C->Progress && *C->Progress && !(*C->Progress)(UlNow, C->Source->Size())) {
    C->Cancelled = true;
    return 1;
  }
  return 0;
}

std::string CurlMessage(CURLcode Rc, const char* ErrorBuffer) {
  // The buffer holds the detailed reason when libcurl wrote one; this test needs it zeroed before
  // the transfer, which the callers do with Err{}.
  if (ErrorBuffer && ErrorBuffer[0]) return ErrorBuffer;
  return curl_easy_strerror(Rc);
}

// Names and paths go into FTP command lines; a line break (or a NUL) would
// end the command there.
bool HasLineBreak(const std::string& S) { return S.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

struct TFtpErrorBuffer {
  char Text[CURL_ERROR_SIZE];
};

TFtpClient::TFtpClient() { NetGlobalInit(); }

TFtpClient::~TFtpClient() { Disconnect(); }

// Keeps an existing handle, since its open connection and login belong to it.
bool TFtpClient::PrepareHandle() {
  if (fCurl) return true;
  fCurl = curl_easy_init();
  if (!fCurl) {
    fLastError = "FTP: the transfer library could not start a session";
    return false;
  }
  return true;
}

// Ok turns true only when every part was accepted; otherwise the result is empty and fLastError
// names the part refused. The path is percent-encoded, so "pics/a b.jpg" ends as
// "/pics/a%20b.jpg", and an empty path gives the login folder. The credentials are not put in here
// but set as options.
std::string TFtpClient::BuildUrl(const std::string& RelativePath, bool& Ok) {
  Ok = false;
  CURLU* U = curl_url();
  if (!U) {
    fLastError = "FTP: out of memory";
    return {};
  }
  std::string Host = HostName;
  // An IPv6 address goes into the address in brackets.
  if (Host.find(':') != std::string::npos && (Host.empty() || Host[0] != '[')) Host = "[" + Host + "]";
  std::string Path = "/" + RelativePath;
  std::string PortText = std::to_string(Port);
  char* Url = nullptr;
  if (curl_url_set(U, CURLUPART_SCHEME, "ftp", 0) != CURLUE_OK) {
    fLastError = "FTP: the address could not be built";
  } else if (Host.empty() || curl_url_set(U, CURLUPART_HOST, Host.c_str(), 0) != CURLUE_OK) {
    fLastError = "FTP: \"" + HostName + "\" is not a valid host name";
  } else if (curl_url_set(U, CURLUPART_PORT, PortText.c_str(), 0) != CURLUE_OK) {
    fLastError = "FTP: port " + PortText + " is not valid (1 to 65535)";
  } else if (curl_url_set(U, CURLUPART_PATH, Path.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    fLastError = "FTP: the remote name \"" + RelativePath + "\" cannot be sent";
  } else if (curl_url_get(U, CURLUPART_URL, &Url, 0) != CURLUE_OK) {
    fLastError = "FTP: the address could not be built";
  } else {
    Ok = true;
  }
  std::string R = Url ? Url : "";
  curl_free(Url);
  curl_url_cleanup(U);
  return R;
}

// Options stay in the handle between transfers, so this runs before each one. The fields are read
// anew each time: changing the host, port or user after Connect would keep libcurl from reusing
// the logged-in connection.
void TFtpClient::ApplyCommonOptions() {
  CURL* C = H(fCurl);
  curl_easy_setopt(C, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(C, CURLOPT_USERNAME, UserName.c_str());
  curl_easy_setopt(C, CURLOPT_PASSWORD, Password.c_str());
  curl_easy_setopt(C, CURLOPT_USE_SSL, (long)CURLUSESSL_NONE);
  curl_easy_setopt(C, CURLOPT_FTPPORT, nullptr);  // passive
  curl_easy_setopt(C, CURLOPT_TRANSFERTEXT, 0L);   // binary
  // No CWD: every command names its path relative to the login folder, so the
  // connection's current folder never moves and a DELE after a failure can
  // name the same relative path.
  curl_easy_setopt(C, CURLOPT_FTP_FILEMETHOD, (long)CURLFTPMETHOD_NOCWD);
  curl_easy_setopt(C, CURLOPT_CONNECTTIMEOUT_MS, Timeouts.ConnectMs);
  long StallSeconds = NetStallSeconds(Timeouts.StallMs);
  curl_easy_setopt(C, CURLOPT_SERVER_RESPONSE_TIMEOUT, StallSeconds);
  // Together with the next option: a transfer slower than one byte per second for StallSeconds
  // ends as a time-out.
  curl_easy_setopt(C, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(C, CURLOPT_LOW_SPEED_TIME, StallSeconds);
  curl_easy_setopt(C, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
}

// Any earlier session is dropped before the checks, so a refused user name or host also leaves the
// client disconnected and Names empty.
TNetStep TFtpClient::Connect(std::vector<std::string>& Names) {
  Names.clear();
  Disconnect();
  fLastError.clear();
  if (HasLineBreak(UserName) || HasLineBreak(Password)) {
    fLastError = "FTP: user name and password cannot contain line breaks";
    return TNetStep::Failed;
  }
  bool Ok;
  std::string Url = BuildUrl("", Ok);
  if (!Ok) return TNetStep::Failed;
  if (!PrepareHandle()) return TNetStep::Failed;
  CURL* C = H(fCurl);
  ApplyCommonOptions();
  TFtpErrorBuffer Err{};
  std::string Listing;
  curl_easy_setopt(C, CURLOPT_ERRORBUFFER, Err.Text);
  curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(C, CURLOPT_DIRLISTONLY, 1L);
  curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, CollectText);
  curl_easy_setopt(C, CURLOPT_WRITEDATA, &Listing);
  CURLcode Rc = curl_easy_perform(C);
  // Err and Listing end with this call while the handle lives on, so it must not keep pointers to
  // them.
  curl_easy_setopt(C, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(C, CURLOPT_DIRLISTONLY, 0L);
  curl_easy_setopt(C, CURLOPT_WRITEDATA, nullptr);

  // curl asks PWD right after the login: a known entry folder means logged in.
  char* Entry = nullptr;
  curl_easy_getinfo(C, CURLINFO_FTP_ENTRY_PATH, &Entry);
  // Entry belongs to the handle, hence the copy.
  if (Entry) {
    fLoginFolder = Entry;
    fActive = true;
  }
  if (Rc == CURLE_OK) {
    size_t From = 0;
    // "a.jpg\r\nb.jpg" gives "a.jpg" and "b.jpg": the carriage return is cut, empty lines are
    // skipped, and a last line without a line feed runs to the end of the text.
    while (From < Listing.size()) {
      size_t End = Listing.find('\n', From);
      if (End == std::string::npos) End = Listing.size();
      std::string Line = Listing.substr(From, End - From);
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      if (!Line.empty()) Names.push_back(Line);
      From = End + 1;
    }
    fActive = true;
    return TNetStep::Ok;
  }
  fLastError = "FTP: " + CurlMessage(Rc, Err.Text);
  if (Rc == CURLE_LOGIN_DENIED) return TNetStep::LoginRefused;
  curl_off_t ConnectTime = 0;
  curl_easy_getinfo(C, CURLINFO_CONNECT_TIME_T, &ConnectTime);
  // A connect time of zero means the connection was never made; a time-out after that point is
  // Failed. Checking fActive keeps a data connection that fails after the login from being
  // reported as NoConnection.
  if (!fActive && (Rc == CURLE_COULDNT_RESOLVE_HOST || Rc == CURLE_COULDNT_CONNECT ||
                   (Rc == CURLE_OPERATION_TIMEDOUT && ConnectTime == 0)))
    return TNetStep::NoConnection;
  return TNetStep::Failed;
}

bool TFtpClient::UploadFile(const std::string& LocalFile, const std::string& RemotePath,
                            const TTransferProgress& Progress) {
  TUploadFileSource Source(LocalFile);
  if (!Source.IsOpen()) {
    fLastError = Source.ErrorText;
    return false;
  }
  return Upload(Source, RemotePath, Progress);
}

bool TFtpClient::Upload(TUploadSource& Source, const std::string& RemotePath, const TTransferProgress& Progress) {
  fLastError.clear();
  if (!fCurl || !fActive) {
    fLastError = "FTP: not connected";
    return false;
  }
  if (RemotePath.empty() || HasLineBreak(RemotePath)) {
    fLastError = "FTP: the remote name \"" + RemotePath + "\" cannot be sent";
    return false;
  }
  bool Ok;
  std::string Url = BuildUrl(RemotePath, Ok);
  if (!Ok) return false;
  CURL* C = H(fCurl);
  ApplyCommonOptions();
  TFtpErrorBuffer Err{};
  TReadContext Ctx;
  Ctx.Source = &Source;
  Ctx.Progress = &Progress;
  curl_easy_setopt(C, CURLOPT_ERRORBUFFER, Err.Text);
  curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(C, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(C, CURLOPT_APPEND, 0L);
  curl_easy_setopt(C, CURLOPT_INFILESIZE_LARGE, (curl_off_t)Source.Size());
  curl_easy_setopt(C, CURLOPT_READFUNCTION, ReadFromSource);
  curl_easy_setopt(C, CURLOPT_READDATA, &Ctx);
  curl_easy_setopt(C, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(C, CURLOPT_XFERINFOFUNCTION, UploadProgress);
  curl_easy_setopt(C, CURLOPT_XFERINFODATA, &Ctx);
  CURLcode Rc = curl_easy_perform(C);
  // Without this the DELE transfer below would start as another upload.
  curl_easy_setopt(C, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(C, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(C, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(C, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(C, CURLOPT_ERRORBUFFER, nullptr);

  curl_off_t Uploaded = 0;
  curl_easy_getinfo(C, CURLINFO_SIZE_UPLOAD_T, &Uploaded);
  // All three must agree: libcurl's result, its count of bytes sent and the count handed out by
  // ReadFromSource. If 600 of 1000 bytes went out without an error code, the upload still fails
  // and the message gives both numbers.
  if (Rc == CURLE_OK && Uploaded == Source.Size() && Ctx.Sent == Source.Size()) return true;

  // The flags come before Rc, which would only say that a callback aborted.
  if (Ctx.ReadFailed)
    fLastError = "FTP: reading the local file failed" + (Source.ErrorText.empty() ? "" : ": " + Source.ErrorText);
  else if (Ctx.Cancelled)
    fLastError = "FTP: the upload was cancelled";
  else if (Rc != CURLE_OK)
    fLastError = "FTP: " + CurlMessage(Rc, Err.Text);
  else
    fLastError = "FTP: the upload ended after " + std::to_string((long long)Uploaded) + " of " +
                 std::to_string((long long)Source.Size()) + " bytes";
  // Only a STOR the server accepted made a file; a refused one left whatever
  // was there untouched, so nothing is deleted then.
  if (Ctx.Started) DeleteRemote(RemotePath);
  return false;
}

// Best effort: the outcome is ignored and the caller keeps the upload's error. If the failed
// upload closed the connection, libcurl logs in again for this command.
void TFtpClient::DeleteRemote(const std::string& RelativePath) {
  bool Ok;
  std::string Url = BuildUrl("", Ok);
  if (!Ok) return;
  std::string Saved = fLastError;
  CURL* C = H(fCurl);
  ApplyCommonOptions();
  // The path goes out as it is, not percent-encoded, so it relies on Upload having refused line
  // breaks.
  std::string Command = "DELE " + RelativePath;
  curl_slist* Quote = curl_slist_append(nullptr, Command.c_str());
  curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
  // No listing is wanted, only the command; the write target was set to null after Connect.
  curl_easy_setopt(C, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(C, CURLOPT_QUOTE, Quote);
  curl_easy_perform(C);
  // libcurl keeps the list by pointer, so it is detached before it is freed.
  curl_easy_setopt(C, CURLOPT_QUOTE, nullptr);
  curl_easy_setopt(C, CURLOPT_NOBODY, 0L);
  curl_slist_free_all(Quote);
  fLastError = Saved;
}

void TFtpClient::Disconnect() {
  // Cleaning up the handle sends QUIT on its open control connection.
  if (fCurl) curl_easy_cleanup(H(fCurl));
  fCurl = nullptr;
  fActive = false;
  fLoginFolder.clear();
}
