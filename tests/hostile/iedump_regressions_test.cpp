// The built iedump on every input that ever failed a fuzz target
// (fuzz/regressions/<target>/), as a user runs it: through the program's
// whole load path and its normal exit (the PDF engine's document cache,
// which the fuzz targets do not use, closes its document at exit). Each run
// must end by itself within a time bound and a memory bound, with exit status
// 0 or 1 and no sanitizer report. The inputs of the whole load path
// (fuzz/regressions/load/) are refusals: each must end with exit status 1
// and a reason on stderr that names the file's format; one that a fix makes
// loadable is a row of its reader's own tests, not of that folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using lmrtest::TempDir;

#ifdef __SANITIZE_ADDRESS__
// The sanitizers make the program several times slower.
constexpr double kSeconds = 10;
#else
constexpr double kSeconds = 2;
#endif
// A refused file has no picture of its own to measure against; it may take
// what reading its header and a few rows costs, and the sanitizers' own
// memory, but not more.
constexpr int64_t kMemoryBytes = int64_t(256) << 20;

// The word the reason of each format's reader starts with, by extension.
const std::map<std::string, std::string> kFormatWord = {
    {".tif", "TIFF"},        {".tiff", "TIFF"},    {".heic", "HEIF"}, {".heif", "HEIF"},
    {".avif", "HEIF"},       {".webp", "WebP"},    {".jxr", "HD Photo"}, {".wdp", "HD Photo"},
    {".jpg", "JPEG"},        {".png", "PNG"},      {".gif", "GIF"},   {".bmp", "BMP"},
    {".j2k", "JPEG 2000"},   {".jp2", "JPEG 2000"}, {".dcm", "DICOM"}, {".psd", "PSD"},
    {".psb", "PSD"},         {".pcx", "PCX"},      {".dcx", "DCX"},   {".tga", "TGA"},
    {".dds", "DDS"},         {".pdf", "PDF"},      {".ico", "ICO"},   {".cur", "ICO"},
    {".pnm", "PNM"},         {".ppm", "PNM"},      {".dng", "camera RAW"}, {".cr2", "camera RAW"},
};

struct TRun {
  bool Ended = false;       // ended by itself within the time bound
  bool OverMemory = false;  // stopped for passing the memory bound
  int ExitCode = -1;        // exit status, or -1 when it did not exit normally
  int Signal = 0;           // the signal that ended it, if any
  double Seconds = 0;
  int64_t PeakBytes = 0;    // peak resident size (the child's and its children's)
  std::string Err;
};

// Resident size of a running process, from /proc; 0 once it is gone.
int64_t ResidentBytes(pid_t Pid) {
  std::ifstream F("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(F, Line))
    if (Line.rfind("VmRSS:", 0) == 0) return std::atoll(Line.c_str() + 6) * 1024;
  return 0;
}

// Runs iedump FILE OUT.pam in its own process group and watches it: the
// group is killed when the run passes the time bound or its resident size
// passes the memory bound, so a file that would take the machine cannot.
TRun RunBounded(const std::string& Program, const std::string& File, const TempDir& Dir) {
  const std::string ErrPath = Dir.file("stderr"), OutPath = Dir.file("out.pam");
  posix_spawn_file_actions_t Fa;
  posix_spawn_file_actions_init(&Fa);
  posix_spawn_file_actions_addopen(&Fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Fa, 2, ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t At;
  posix_spawnattr_init(&At);
  posix_spawnattr_setflags(&At, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&At, 0);
  std::vector<std::string> Args = {Program, File, OutPath};
  std::vector<char*> Argv;
  for (auto& A : Args) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  pid_t Pid = -1;
  const auto Start = std::chrono::steady_clock::now();
  const int Rc = posix_spawn(&Pid, Program.c_str(), &Fa, &At, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Fa);
  posix_spawnattr_destroy(&At);
  TRun R;
  if (Rc != 0) {
    R.Err = "could not start " + Program;
    return R;
  }
  int Status = 0;
  rusage Usage{};
  int64_t Seen = 0;  // the largest resident size seen while it ran
  for (;;) {
    if (wait4(Pid, &Status, WNOHANG, &Usage) == Pid) {
      R.Ended = true;
      break;
    }
    R.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    Seen = std::max(Seen, ResidentBytes(Pid));
    R.OverMemory = Seen > kMemoryBytes;
    if (R.OverMemory || R.Seconds > kSeconds) {
      kill(-Pid, SIGKILL);
      wait4(Pid, &Status, 0, &Usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  R.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  R.PeakBytes = std::max(Seen, int64_t(Usage.ru_maxrss) * 1024);
  if (WIFEXITED(Status)) R.ExitCode = WEXITSTATUS(Status);
  if (WIFSIGNALED(Status)) R.Signal = WTERMSIG(Status);
  std::ifstream E(ErrPath);
  std::stringstream S;
  S << E.rdbuf();
  R.Err = S.str();
  return R;
}

std::string Lower(std::string S) {
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return S;
}

// iedump's line with the reason for FILE ("iedump: FILE: reason"), or nothing.
std::string ReasonLine(const std::string& Err, const fs::path& File) {
  const std::string Prefix = "iedump: " + File.string() + ": ";
  const size_t At = Err.find(Prefix);
  if (At == std::string::npos) return {};
  return Err.substr(At + Prefix.size(), Err.find('\n', At) - At - Prefix.size());
}

// The sanitizers end a run with exit status 1 too (abort_on_error=0), and
// the C library's heap checks abort: their words on stderr.
const char* const kCrashWords[] = {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                                   "runtime error:", "free(): ",  "malloc(): ", "corrupted double-linked list",
                                   "corrupted size vs"};

// What is wrong with a run that should end by itself, or nothing: the time
// and memory bounds, a signal, an exit status other than 0 or 1, a crash
// report.
std::string EndVerdict(const TRun& R) {
  std::ostringstream Why;
  const double Mb = double(R.PeakBytes) / (1 << 20);
  if (R.OverMemory)
    Why << "stopped at " << Mb << " MB, past the bound of " << (kMemoryBytes >> 20) << " MB";
  else if (!R.Ended)
    Why << "did not end within " << kSeconds << " s";
  else if (R.PeakBytes > kMemoryBytes)
    Why << "took " << Mb << " MB, past the bound of " << (kMemoryBytes >> 20) << " MB";
  else if (R.ExitCode != 0 && R.ExitCode != 1)
    Why << "ended with " << (R.Signal ? "signal " + std::to_string(R.Signal) : "exit status " + std::to_string(R.ExitCode));
  for (const char* Word : kCrashWords)
    if (Why.str().empty() && R.Err.find(Word) != std::string::npos) Why << "reported \"" << Word << "\"";
  return Why.str();
}

// What is wrong with the run of a load regression, or nothing.
std::string Verdict(const fs::path& File, const TRun& R) {
  std::ostringstream Why;
  if (const std::string End = EndVerdict(R); !End.empty())
    Why << End;
  else if (R.ExitCode != 1)
    Why << "ended with " << (R.Signal ? "signal " + std::to_string(R.Signal) : "exit status " + std::to_string(R.ExitCode))
        << ", not a refusal (exit status 1)";
  else if (auto W = kFormatWord.find(Lower(File.extension().string())); W == kFormatWord.end())
    Why << "has no format row: name the file with its format's extension, or add the extension above";
  else if (ReasonLine(R.Err, File).find(W->second) == std::string::npos)
    Why << "gave no reason that names " << W->second;
  if (Why.str().empty()) return {};
  return File.filename().string() + " " + Why.str() + " (" + std::to_string(R.Seconds) + " s); stderr: " + R.Err;
}

// The files of Folder, sorted.
std::vector<fs::path> FilesIn(const fs::path& Folder) {
  std::vector<fs::path> Files;
  for (const auto& E : fs::directory_iterator(Folder))
    if (E.is_regular_file()) Files.push_back(E.path());
  std::sort(Files.begin(), Files.end());
  return Files;
}

std::string Iedump() {
  const char* Folder = std::getenv("LMR_PROGRAM_DIR");
  return Folder != nullptr ? std::string(Folder) + "/iedump" : std::string();
}

TEST(HostileFiles, IedumpRefusesEveryLoadRegressionWithinBounds) {
  const std::string Program = Iedump();
  ASSERT_FALSE(Program.empty()) << "LMR_PROGRAM_DIR names the program folder that holds iedump";
  ASSERT_EQ(access(Program.c_str(), X_OK), 0) << Program << " is missing";
  const std::vector<fs::path> Files = FilesIn(lmrtest::SourceDir() + "/fuzz/regressions/load");
  ASSERT_FALSE(Files.empty());
  for (const fs::path& File : Files) {
    TempDir Dir;
    const std::string Failure = Verdict(File, RunBounded(Program, File.string(), Dir));
    EXPECT_TRUE(Failure.empty()) << Failure;
  }
}

// A file that begins as a TIFF is a TIFF: cut before its directory, it is
// refused with TIFF's reason, with or without its extension. The JPEG data of
// its first tile or strip near the start made it load as a JPEG of that
// fragment (128 x 128 of a 512 x 384 page; one 150 x 16 strip).
TEST(HostileFiles, TiffsCutBeforeTheirDirectoryAreNoJpegs) {
  const std::string Program = Iedump();
  ASSERT_FALSE(Program.empty()) << "LMR_PROGRAM_DIR names the program folder that holds iedump";
  TempDir Dir;
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "512x384", "gradient:red-blue", "-depth", "8", Dir.file("src.tif")});
  lmrtest::RunToolOk("tiffcp", {"-c", "jpeg", "-t", "-w", "128", "-l", "128", Dir.file("src.tif"), Dir.file("tiled.tif")});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "150x64", "gradient:yellow-navy", "-depth", "8", "-colorspace", "CMYK", "-compress",
                                          "jpeg", "-define", "tiff:rows-per-strip=16", Dir.file("cmyk.tif")});
  struct TRow {
    const char* Source;
    int64_t IntoDirectory;  // the cut, in bytes after the first directory's offset
  };
  // The CMYK page cut as found: 107 bytes into its directory.
  for (const TRow& R : {TRow{"tiled.tif", 0}, TRow{"cmyk.tif", 107}}) {
    std::vector<uint8_t> B = lmrtest::ReadFileBytes(Dir.file(R.Source));
    const int64_t Directory = int64_t(B[4]) | int64_t(B[5]) << 8 | int64_t(B[6]) << 16 | int64_t(B[7]) << 24;
    const int64_t At = Directory + R.IntoDirectory;
    ASSERT_TRUE(At > 200 && At < int64_t(B.size())) << R.Source << " directory at " << Directory;
    B.resize(size_t(At));
    for (const char* Name : {"cut.tif", "cut"}) {
      SCOPED_TRACE(std::string(R.Source) + " as " + Name);
      const fs::path File = Dir.file(Name);
      lmrtest::WriteFileBytes(File.string(), B);
      const TRun Run = RunBounded(Program, File.string(), Dir);
      EXPECT_EQ(EndVerdict(Run), "");
      EXPECT_EQ(Run.ExitCode, 1) << Run.Err;
      EXPECT_EQ(ReasonLine(Run.Err, File).rfind("TIFF: ", 0), 0u) << Run.Err;
    }
  }
}

// Every regression of every target, PDF files included: loaded or refused,
// the program ends normally. A PDF page is kept open by the engine's
// document cache and closed at exit, after the thread's own objects are
// gone: the engine's last messages must not write into them.
TEST(HostileFiles, IedumpEndsNormallyOnEveryFuzzRegression) {
  const std::string Program = Iedump();
  ASSERT_FALSE(Program.empty()) << "LMR_PROGRAM_DIR names the program folder that holds iedump";
  ASSERT_EQ(access(Program.c_str(), X_OK), 0) << Program << " is missing";
  std::vector<fs::path> Targets;
  for (const auto& E : fs::directory_iterator(lmrtest::SourceDir() + "/fuzz/regressions"))
    if (E.is_directory()) Targets.push_back(E.path());
  std::sort(Targets.begin(), Targets.end());
  size_t Runs = 0, Pdfs = 0;
  for (const fs::path& Target : Targets) {
    if (Target.filename() == "load") continue;  // the test above, with its stricter rule
    for (const fs::path& File : FilesIn(Target)) {
      TempDir Dir;
      const TRun R = RunBounded(Program, File.string(), Dir);
      const std::string Failure = EndVerdict(R);
      EXPECT_TRUE(Failure.empty()) << Target.filename().string() << "/" << File.filename().string() << " " << Failure
                                   << " (" << R.Seconds << " s); stderr: " << R.Err;
      ++Runs;
      Pdfs += Lower(File.extension().string()) == ".pdf";
    }
  }
  EXPECT_GT(Runs, 10u);
  EXPECT_GE(Pdfs, 5u);
}

}  // namespace
