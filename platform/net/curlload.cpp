// The transfer library (libcurl) opened on first use. The network clients
// call libcurl's functions by their own names; these definitions stand in
// for them and pass each call on to the library, which is opened (dlopen)
// the first time any of them is called. A program that never transfers
// anything (iedump on a local file, a start of the program that shows no
// address) so does not load libcurl and the thirty libraries it needs.
// Without the library every call fails as libcurl fails when it cannot
// start: null handles, CURLE_FAILED_INIT, and a reason that names the file.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#define LMR_CURL_FUNCTIONS(X)                                                                                  \
  X(curl_global_init) X(curl_global_cleanup) X(curl_free) X(curl_slist_append) X(curl_slist_free_all)         \
  X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_perform)        \
  X(curl_easy_strerror) X(curl_url) X(curl_url_cleanup) X(curl_url_get) X(curl_url_set) X(curl_multi_init)    \
  X(curl_multi_cleanup) X(curl_multi_setopt) X(curl_multi_add_handle) X(curl_multi_remove_handle)              \
  X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_info_read)

namespace {

constexpr const char* kCurlFile = "libcurl.so.4";

struct TCurl {
#define LMR_CURL_MEMBER(Name) decltype(&::Name) Name = nullptr;
  LMR_CURL_FUNCTIONS(LMR_CURL_MEMBER)
#undef LMR_CURL_MEMBER
  bool Loaded = false;
};

// The library's functions, all of them or none (Loaded false).
const TCurl& Curl() {
  static TCurl C;
  static std::once_flag Once;
  std::call_once(Once, [] {
    void* H = dlopen(kCurlFile, RTLD_NOW | RTLD_LOCAL);
    if (H == nullptr) return;
    TCurl T;
    bool All = true;
#define LMR_CURL_LOOKUP(Name)                                              \
  T.Name = reinterpret_cast<decltype(&::Name)>(dlsym(H, #Name));          \
  All = All && T.Name != nullptr;
    LMR_CURL_FUNCTIONS(LMR_CURL_LOOKUP)
#undef LMR_CURL_LOOKUP
    if (!All) return;
    T.Loaded = true;
    C = T;
  });
  return C;
}

// The one argument after the option of curl_easy_setopt, curl_easy_getinfo
// and curl_multi_setopt (a long, a curl_off_t, a pointer or a function):
// each travels in one 64-bit argument slot, so it is passed on as one.
static_assert(sizeof(void*) == 8 && sizeof(long) == 8 && sizeof(curl_off_t) == 8,
              "the option value is passed on as one 64-bit slot");

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return Curl().Loaded ? Curl().curl_global_init(flags) : CURLE_FAILED_INIT;
}
void curl_global_cleanup(void) {
  if (Curl().Loaded) Curl().curl_global_cleanup();
}
void curl_free(void* p) {
  if (Curl().Loaded) Curl().curl_free(p);
}
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  return Curl().Loaded ? Curl().curl_slist_append(list, data) : nullptr;
}
void curl_slist_free_all(struct curl_slist* list) {
  if (Curl().Loaded) Curl().curl_slist_free_all(list);
}
CURL* curl_easy_init(void) { return Curl().Loaded ? Curl().curl_easy_init() : nullptr; }
void curl_easy_cleanup(CURL* curl) {
  if (Curl().Loaded) Curl().curl_easy_cleanup(curl);
}
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  void* value = va_arg(ap, void*);
  va_end(ap);
  return Curl().Loaded ? Curl().curl_easy_setopt(curl, option, value) : CURLE_FAILED_INIT;
}
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* value = va_arg(ap, void*);
  va_end(ap);
  return Curl().Loaded ? Curl().curl_easy_getinfo(curl, info, value) : CURLE_FAILED_INIT;
}
CURLcode curl_easy_perform(CURL* curl) { return Curl().Loaded ? Curl().curl_easy_perform(curl) : CURLE_FAILED_INIT; }
const char* curl_easy_strerror(CURLcode code) {
  return Curl().Loaded ? Curl().curl_easy_strerror(code) : "the transfer library libcurl.so.4 cannot be loaded";
}
CURLU* curl_url(void) { return Curl().Loaded ? Curl().curl_url() : nullptr; }
void curl_url_cleanup(CURLU* handle) {
  if (Curl().Loaded) Curl().curl_url_cleanup(handle);
}
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return Curl().Loaded ? Curl().curl_url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}
CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return Curl().Loaded ? Curl().curl_url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}
CURLM* curl_multi_init(void) { return Curl().Loaded ? Curl().curl_multi_init() : nullptr; }
CURLMcode curl_multi_cleanup(CURLM* multi) {
  return Curl().Loaded ? Curl().curl_multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  va_list ap;
  va_start(ap, option);
  void* value = va_arg(ap, void*);
  va_end(ap);
  return Curl().Loaded ? Curl().curl_multi_setopt(multi, option, value) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return Curl().Loaded ? Curl().curl_multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return Curl().Loaded ? Curl().curl_multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Curl().Loaded ? Curl().curl_multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  return Curl().Loaded ? Curl().curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret)
                       : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_wakeup(CURLM* multi) {
  return Curl().Loaded ? Curl().curl_multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}
CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  return Curl().Loaded ? Curl().curl_multi_info_read(multi, msgs_in_queue) : nullptr;
}

}  // extern "C"
