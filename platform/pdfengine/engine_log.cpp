// The engine's messages: MuPDF's errors and warnings, what the decoders
// MuPDF calls would print, and the engine's own notes. They go to the debug
// log (the file named by LMR_PDF_LOG) and to a bounded list per thread that a
// caller takes with DUDA_TakeMessages. Nothing reaches stdout or stderr: a
// library has no business writing to the program's terminal.
//
// Two routes bypass MuPDF's callbacks, and the link wraps them (see
// CMakeLists.txt, --wrap):
// - libjpeg prints its warnings ("Corrupt JPEG data: 6 extraneous bytes
//   before marker 0xdb") through the error manager's output_message, which
//   jpeg_std_error points at stderr; every error manager MuPDF makes comes
//   from jpeg_std_error, so the wrapper points that member here.
// - MuPDF itself writes to stderr when a context cannot be made (out of
//   memory, under the engine's budget) and before it aborts on an uncaught
//   error; in the shared library (DUDA_WRAP_STDIO) fprintf and fwrite on
//   stdout or stderr come here instead. The static build for the fuzz target
//   leaves them alone: there the wrap would also swallow the fuzzer's own
//   reports.
#include "engine.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <jpeglib.h>
}

namespace duda {

namespace {

std::mutex gLogLock;

// The log goes to the file named by LMR_PDF_LOG when that is set; otherwise
// it is dropped.
void LogLine(const char* msg) {
  static const char* path = getenv("LMR_PDF_LOG");
  if (!path || !*path || !msg || !*msg) return;
  std::lock_guard<std::mutex> g(gLogLock);
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "dudav64: %s\n", msg);
  fclose(f);
}

// A damaged file repeats one fault per object or row: the list keeps each
// text once and stops at a bound, so a hostile file cannot grow it.
constexpr size_t kMaxMessages = 32;
constexpr size_t kMaxMessageLength = 300;

struct Messages {
  std::string text[kMaxMessages];
  size_t count = 0;
};

// The thread's list. Its destructor runs with the thread's other
// thread-local objects, which for the main thread is before the atexit
// handlers: the document cache's handler closes its document after that,
// and MuPDF hands the warnings it still holds to the callbacks here. A
// plain flag (no destructor, so it stays readable until the thread's
// storage goes) says the list is gone; messages after that reach only the
// log.
thread_local bool tListGone = false;

struct ListOwner {
  Messages list;
  ~ListOwner() { tListGone = true; }
};

// The thread's list, made on first use; null once it was destroyed.
Messages* ThreadList() {
  if (tListGone) return nullptr;
  thread_local ListOwner owner;
  return &owner.list;
}

// Length of the well-formed UTF-8 sequence (two to four bytes, no
// overlong form, no surrogate, at most U+10FFFF) at p of n bytes, or 0.
size_t Utf8Sequence(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  if (len == 0 || len > n || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return len;
}

// A message as text: control characters become spaces and bytes that are no
// UTF-8 (names and strings of a damaged file) are written as \xNN.
std::string AsText(const std::string& raw) {
  std::string s;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  for (size_t i = 0, n = raw.size(); i < n;) {
    if (p[i] < 0x80) {
      s += p[i] < 0x20 || p[i] == 0x7F ? ' ' : char(p[i]);
      ++i;
    } else if (const size_t len = Utf8Sequence(p + i, n - i)) {
      s.append(raw, i, len);
      i += len;
    } else {
      char esc[5];
      snprintf(esc, sizeof esc, "\\x%02x", p[i]);
      s += esc;
      ++i;
    }
  }
  return s;
}

void KeepMessage(const char* msg) {
  if (!msg || !*msg) return;
  Messages* list = ThreadList();
  if (list == nullptr) return;
  std::string s = AsText(std::string(msg, strnlen(msg, kMaxMessageLength)));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.empty()) return;
  Messages& m = *list;
  for (size_t i = 0; i < m.count; ++i)
    if (m.text[i] == s) return;
  if (m.count < kMaxMessages) m.text[m.count++] = std::move(s);
}

void VNote(const char* fmt, va_list ap) {
  char line[1024];
  vsnprintf(line, sizeof line, fmt, ap);
  LogLine(line);
  KeepMessage(line);
}

}  // namespace

void Log(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  LogLine(line);
}

void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VNote(fmt, ap);
  va_end(ap);
}

void LibraryMessage(void*, const char* message) { Note("%s", message); }

size_t MessageCount() {
  const Messages* list = ThreadList();
  return list != nullptr ? list->count : 0;
}

void ForgetMessagesAfter(size_t count) {
  Messages* list = ThreadList();
  if (list == nullptr) return;
  for (; list->count > count; --list->count) list->text[list->count - 1].clear();
}

}  // namespace duda

using namespace duda;

// ---------------------------------------------------------------------------
// Wrapped library routes (the link renames every call to Name into
// __wrap_Name; __real_Name is the library's own).

extern "C" {

struct jpeg_error_mgr* __real_jpeg_std_error(struct jpeg_error_mgr* err);

static void JpegOutputMessage(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, text);
  Note("jpeg: %s", text);
}

__attribute__((visibility("hidden"))) struct jpeg_error_mgr* __wrap_jpeg_std_error(struct jpeg_error_mgr* err) {
  struct jpeg_error_mgr* e = __real_jpeg_std_error(err);
  e->output_message = JpegOutputMessage;
  return e;
}

#ifdef DUDA_WRAP_STDIO
size_t __real_fwrite(const void* ptr, size_t size, size_t n, FILE* stream);

static bool IsTerminal(FILE* stream) { return stream == stderr || stream == stdout; }

__attribute__((visibility("hidden"))) int __wrap___fprintf_chk(FILE* stream, int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = 0;
  if (IsTerminal(stream)) {
    char line[1024];
    n = vsnprintf(line, sizeof line, fmt, ap);
    Note("%s", line);
  } else {
    n = vfprintf(stream, fmt, ap);
  }
  va_end(ap);
  return n;
}

__attribute__((visibility("hidden"))) size_t __wrap_fwrite(const void* ptr, size_t size, size_t n, FILE* stream) {
  if (!IsTerminal(stream)) return __real_fwrite(ptr, size, n, stream);
  if (size != 0 && n != 0) {
    size_t bytes = n > kMaxMessageLength / size ? kMaxMessageLength : size * n;
    Note("%.*s", int(bytes), static_cast<const char*>(ptr));
  }
  return n;
}
#endif

}  // extern "C"

// ---------------------------------------------------------------------------
// Entry

// The thread's messages since the last take, one per line, as a
// NUL-terminated text. Answers the bytes needed (terminator included), 0
// when there are none; a buffer too small is left alone and the messages
// kept, else they are copied and the list emptied.
DUDA_API unsigned long DUDA_TakeMessages(char* buffer, unsigned long buflen) {
  Messages* list = ThreadList();
  if (list == nullptr || list->count == 0) return 0;
  Messages& m = *list;
  std::string all;
  for (size_t i = 0; i < m.count; ++i) {
    all += m.text[i];
    all += '\n';
  }
  unsigned long need = static_cast<unsigned long>(all.size() + 1);
  if (!buffer || buflen < need) return need;
  memcpy(buffer, all.c_str(), need);
  for (size_t i = 0; i < m.count; ++i) m.text[i].clear();
  m.count = 0;
  return need;
}
