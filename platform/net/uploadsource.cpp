/*
 * Starts and stops libcurl once for the process, rounds millisecond limits to whole seconds, and
 * feeds uploads from a local file whose size is measured on opening.
 */
#include "uploadsource.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "netcommon.h"

namespace {
std::once_flag InitOnce;
std::atomic<bool> Initialised{false};
}  // namespace

void NetGlobalInit() {
  std::call_once(InitOnce, [] { Initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
}

void NetGlobalCleanup() {
  if (Initialised.exchange(false)) curl_global_cleanup();
}

// Rounds up and never gives 0: 1001 ms becomes 2 s, and 0 or less becomes 1.
long NetStallSeconds(long Ms) { return Ms <= 1000 ? 1 : (Ms + 999) / 1000; }

TUploadFileSource::TUploadFileSource(const std::string& FileName) {
  fFile = std::fopen(FileName.c_str(), "rb");
  if (!fFile) {
    ErrorText = "cannot open \"" + FileName + "\": " + std::strerror(errno);
    return;
  }
  if (std::fseek(fFile, 0, SEEK_END) == 0) fSize = ftello(fFile);
  if (fSize < 0 || std::fseek(fFile, 0, SEEK_SET) != 0) {
    ErrorText = "cannot read \"" + FileName + "\": " + std::strerror(errno);
    // ErrorText is built first because fclose may change errno.
    std::fclose(fFile);
    fFile = nullptr;
  }
}

TUploadFileSource::~TUploadFileSource() {
  if (fFile) std::fclose(fFile);
}

long TUploadFileSource::Read(void* Buffer, size_t Count) {
  if (!fFile) return -1;
  size_t N = std::fread(Buffer, 1, Count, fFile);
  // A short count alone is the end of the file, not an error.
  if (N < Count && std::ferror(fFile)) {
    ErrorText = std::strerror(errno);
    return -1;
  }
  return (long)N;
}
