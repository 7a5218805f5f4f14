/*
 * Gives tests scratch folders, fixture and corpus paths, whole-file reads and writes, a loopback
 * port number, and a way to run external programs and capture their output. Failures to create a
 * folder, or to find, start or successfully finish a tool, are recorded as non-fatal gtest
 * failures, so the calling test carries on with an empty path or an unfilled result. Environment
 * variables take precedence over the folders compiled in as defaults. RunToolOk builds on RunTool,
 * which first asks HaveTool.
 */
#include "testsupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace lmrtest {

namespace {
// The build's program folder (the codec library is loaded from there), for
// a test that the runner did not give one: CTest's environment property
// loses all but its first variable when gtest_discover_tests writes it.
struct TDefaultProgramFolder {
  // The last argument 0 keeps a value that is already set; as a namespace-scope object this runs
  // during static initialisation.
  TDefaultProgramFolder() { setenv("LMR_PROGRAM_DIR", LMR_DEFAULT_PROGRAM_DIR, 0); }
} gDefaultProgramFolder;
}  // namespace

TempDir::TempDir() {
  std::string base = fs::temp_directory_path().string();
  std::string tmpl = base + "/lmrtest-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "cannot create a temporary folder: " << std::strerror(errno);
    return;
  }
  fPath = buf.data();
}

TempDir::~TempDir() {
  // Empty means the constructor created no folder, so there is nothing to remove.
  if (fPath.empty()) return;
  std::error_code ec;
  // Make everything removable again (tests may drop write permissions).
  for (auto it = fs::recursive_directory_iterator(fPath, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  // The iterator above visits only what lies inside the folder, so the folder itself gets its
  // permissions here.
  fs::permissions(fPath, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(fPath, ec);
}

std::string TempDir::file(const std::string& name) const { return fPath + "/" + name; }

std::string SourceDir() {
  if (const char* s = std::getenv("LMR_SOURCE_DIR")) return s;
  return LMR_DEFAULT_SOURCE_DIR;
}

std::string FixturePath(const std::string& rel) { return SourceDir() + "/tests/fixtures/" + rel; }

std::string CorpusPath(const std::string& rel) {
  if (const char* s = std::getenv("LMR_CORPUS_DIR")) return std::string(s) + "/" + rel;
  return SourceDir() + "/../shared/corpus/" + rel;
}

bool HaveTool(const std::string& program) {
  // A name with a slash is a path and is checked directly, without a PATH search.
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With "/a:/b" (size 5) start goes 0, 3, 6: the last entry has no colon, so end becomes 5 and
  // the next start ends the loop.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   const std::string& stdinData) {
  ToolResult r;
  if (!HaveTool(program)) {
    ADD_FAILURE() << "required tool '" << program
                  << "' is not installed (scripts/deps test installs the fixture tools)";
    return r;
  }
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec leaves the child only the copies made as 0, 1 and 2; if it inherited the write
  // end of its own stdin, it would never see end of file.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends; while it held a write end, reading the output would never
  // reach end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    ADD_FAILURE() << "cannot start '" << program << "': " << std::strerror(rc);
    return r;
  }
  size_t written = 0;
  // With no input the child sees end of file at once; -1 marks the pipe as closed for the loop.
  if (stdinData.empty()) { close(inPipe[1]); inPipe[1] = -1; }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  // Output and errors are drained together, so a child that fills one pipe while the other stays
  // silent does not stall.
  while (outOpen || errOpen || inPipe[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (outOpen) { fds[n] = {outPipe[0], POLLIN, 0}; iOut = n++; }
    if (errOpen) { fds[n] = {errPipe[0], POLLIN, 0}; iErr = n++; }
    if (inPipe[1] >= 0) { fds[n] = {inPipe[1], POLLOUT, 0}; iIn = n++; }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not just POLLIN: a hang-up also leads to a read, whose 0 closes this side.
    if (iOut >= 0 && fds[iOut].revents) {
      ssize_t k = read(outPipe[0], buf, sizeof buf);
      if (k > 0) r.out.append(buf, k); else outOpen = false;
    }
    if (iErr >= 0 && fds[iErr].revents) {
      ssize_t k = read(errPipe[0], buf, sizeof buf);
      if (k > 0) r.err.append(buf, k); else errOpen = false;
    }
    if (iIn >= 0 && fds[iIn].revents) {
      ssize_t k = write(inPipe[1], stdinData.data() + written, stdinData.size() - written);
      if (k > 0) written += k;
      if (k <= 0 || written == stdinData.size()) { close(inPipe[1]); inPipe[1] = -1; }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A child ended by a signal reports 128 plus its number, as shells do: signal 9 gives 137.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

ToolResult RunToolOk(const std::string& program, const std::vector<std::string>& args,
                     const std::string& stdinData) {
  ToolResult r = RunTool(program, args, stdinData);
  // Also true for the initial -1 of a tool that never started, which adds a second failure to
  // RunTool's.
  if (r.exitCode != 0) {
    std::string cmd = program;
    for (auto& a : args) cmd += " " + a;
    ADD_FAILURE() << "'" << cmd << "' exited with " << r.exitCode << ": " << r.err;
  }
  return r;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), (std::streamsize)size);
}

int FreePort() {
  int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port makes the kernel choose a free one at bind; getsockname then reads it back.
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(S, (sockaddr*)&A, sizeof A);
  socklen_t Len = sizeof A;
  ::getsockname(S, (sockaddr*)&A, &Len);
  ::close(S);
  return ntohs(A.sin_port);
}

}  // namespace lmrtest

#if defined(__SANITIZE_ADDRESS__)
// A test run by hand gets the same sanitizer settings as under test.sh (see
// there why the thread-local interception is off); ASAN_OPTIONS still wins.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
