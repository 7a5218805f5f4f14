// Helpers shared by the tests: a temporary folder per test, fixture and corpus
// paths, and running external tools (with a clear failure when one is missing).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lmrtest {

// A fresh folder under the system's temporary folder, removed at destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return fPath; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

private:
  std::string fPath;
};

std::string SourceDir();                       // the project's source folder
std::string FixturePath(const std::string& rel);  // tests/fixtures/<rel>
std::string CorpusPath(const std::string& rel);   // ../shared/corpus/<rel> next to the checkout

struct ToolResult {
  int exitCode = -1;
  std::string out;   // standard output
  std::string err;   // standard error
};

// True when the program can be found on PATH (or is an existing path).
bool HaveTool(const std::string& program);
int FreePort();  // a loopback port nobody listens on right now
// Runs program with the arguments (no shell). A missing program is a test
// failure naming it (and the package list in scripts/deps), not a skip.
ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   const std::string& stdinData = {});
// RunTool that also fails the test when the exit status is not 0.
ToolResult RunToolOk(const std::string& program, const std::vector<std::string>& args,
                     const std::string& stdinData = {});

// Debian's python3 (the one with python3-pil), not whatever comes first on PATH.
constexpr const char* kPython = "/usr/bin/python3";

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const void* data, size_t size);
inline void WriteFileBytes(const std::string& path, const std::string& s) { WriteFileBytes(path, s.data(), s.size()); }
inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& v) { WriteFileBytes(path, v.data(), v.size()); }

}  // namespace lmrtest
