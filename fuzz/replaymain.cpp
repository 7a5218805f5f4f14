// The fuzz targets' main in the test configuration: replays the committed
// inputs the way libFuzzer does with -runs=0, so the test build runs them
// and no second, clang build of the libraries is needed for CI. Timed
// exploration still needs libFuzzer (the fuzz configuration, fuzz/run.sh).
//
//   fuzz_NAME [-timeout=S] [-rss_limit_mb=M] [-malloc_limit_mb=M]
//             [-artifact_prefix=DIR/] [-runs=0] [-max_len=N] PATH...
//
// Every file under the PATHs (a folder is read whole, its subfolders too)
// goes once through LLVMFuzzerTestOneInput, in name order. A failure ends
// the run with status 1 and leaves the input that caused it in the artifact
// folder, named as libFuzzer names it (crash-, timeout-, oom- or leak-
// followed by the input's SHA-1): a sanitizer report, an input slower than
// the timeout, a resident size above the limit, memory an input leaves
// unreachable. A single allocation above the malloc limit fails through the
// sanitizer's own bound on allocation sizes, which this program sets.
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* Argc, char*** Argv);
// The sanitizers' allocation hooks (the runtime has them; this compiler's
// headers do not declare them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*Malloc)(const volatile void*, size_t),
                                                          void (*Free)(const volatile void*));

namespace {

// SHA-1 (FIPS 180-4) of a byte string, in lower-case hex: the name of an
// artifact, as libFuzzer gives it.
std::string Sha1Hex(const std::vector<uint8_t>& In) {
  uint32_t H[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::vector<uint8_t> M(In);
  const uint64_t Bits = uint64_t(In.size()) * 8;
  M.push_back(0x80);
  while (M.size() % 64 != 56) M.push_back(0);
  for (int i = 7; i >= 0; --i) M.push_back(uint8_t(Bits >> (i * 8)));
  auto Rol = [](uint32_t V, int N) { return (V << N) | (V >> (32 - N)); };
  for (size_t Block = 0; Block < M.size(); Block += 64) {
    uint32_t W[80];
    for (int t = 0; t < 16; ++t)
      W[t] = uint32_t(M[Block + t * 4]) << 24 | uint32_t(M[Block + t * 4 + 1]) << 16 |
             uint32_t(M[Block + t * 4 + 2]) << 8 | uint32_t(M[Block + t * 4 + 3]);
    for (int t = 16; t < 80; ++t) W[t] = Rol(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);
    uint32_t A = H[0], B = H[1], C = H[2], D = H[3], E = H[4];
    for (int t = 0; t < 80; ++t) {
      uint32_t F, K;
      if (t < 20) {
        F = (B & C) | (~B & D);
        K = 0x5A827999;
      } else if (t < 40) {
        F = B ^ C ^ D;
        K = 0x6ED9EBA1;
      } else if (t < 60) {
        F = (B & C) | (B & D) | (C & D);
        K = 0x8F1BBCDC;
      } else {
        F = B ^ C ^ D;
        K = 0xCA62C1D6;
      }
      const uint32_t T = Rol(A, 5) + F + E + K + W[t];
      E = D;
      D = C;
      C = Rol(B, 30);
      B = A;
      A = T;
    }
    H[0] += A;
    H[1] += B;
    H[2] += C;
    H[3] += D;
    H[4] += E;
  }
  char Hex[41];
  for (int i = 0; i < 5; ++i) std::snprintf(Hex + i * 8, 9, "%08x", H[i]);
  return std::string(Hex, 40);
}

struct TOptions {
  int TimeoutS = 1200;
  int64_t RssLimitMb = 2048;
  std::string ArtifactPrefix = "./";
  std::vector<std::string> Paths;
};

bool Flag(const char* Arg, const char* Name, std::string& Value) {
  const size_t N = std::strlen(Name);
  if (std::strncmp(Arg, Name, N) != 0 || Arg[N] != '=') return false;
  Value = Arg + N + 1;
  return true;
}

TOptions ParseOptions(int Argc, char** Argv) {
  TOptions O;
  for (int i = 1; i < Argc; ++i) {
    std::string V;
    if (Argv[i][0] != '-') {
      O.Paths.push_back(Argv[i]);
    } else if (Flag(Argv[i], "-timeout", V)) {
      O.TimeoutS = std::max(1, std::atoi(V.c_str()));
    } else if (Flag(Argv[i], "-rss_limit_mb", V)) {
      O.RssLimitMb = std::max(1, std::atoi(V.c_str()));
    } else if (Flag(Argv[i], "-artifact_prefix", V)) {
      O.ArtifactPrefix = V;
    }
    // -runs, -max_len, -malloc_limit_mb and libFuzzer's other flags: a
    // replay runs each input once, whole; the malloc limit is the
    // sanitizer's (see __asan_default_options below).
  }
  return O;
}

// The resident size of this process in MB.
int64_t ResidentMb() {
  std::ifstream In("/proc/self/statm");
  int64_t Pages = 0, Resident = 0;
  In >> Pages >> Resident;
  return Resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

std::vector<std::string> InputFiles(const std::vector<std::string>& Paths) {
  namespace fs = std::filesystem;
  std::vector<std::string> Files;
  for (const std::string& P : Paths) {
    std::error_code Ec;
    if (fs::is_directory(P, Ec)) {
      for (fs::recursive_directory_iterator It(P, Ec), End; !Ec && It != End; It.increment(Ec))
        if (It->is_regular_file(Ec)) Files.push_back(It->path().string());
    } else if (fs::is_regular_file(P, Ec)) {
      Files.push_back(P);
    }
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

// The input at work, for the watchdog and the sanitizers' death callback.
std::atomic<int64_t> gStartMs{-1};
std::string gArtifact;     // the file written ahead of each input ("crash-...")
std::string gArtifactDir;  // its folder and prefix
std::string gSum;

// Allocations and frees while an input runs: a leak check only when they
// differ, as libFuzzer does.
std::atomic<int64_t> gMallocs{0}, gFrees{0};
void CountMalloc(const volatile void*, size_t) { gMallocs.fetch_add(1, std::memory_order_relaxed); }
void CountFree(const volatile void*) { gFrees.fetch_add(1, std::memory_order_relaxed); }

// Overwrites the stack below the caller's frame, where the input's calls
// left their locals: a pointer to memory the input leaked that is still
// there would keep the leak reachable until a later input overwrote it,
// and the leak would be laid at that input's door.
__attribute__((noinline)) void ClearStack() {
  volatile char Area[256 * 1024];
  for (size_t i = 0; i < sizeof Area; i += 64) Area[i] = 0;
  std::memset(const_cast<char*>(Area), 0, sizeof Area);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Renames the artifact of the input at work to KIND-SUM and ends the run.
[[noreturn]] void FailAs(const char* Kind) {
  const std::string To = gArtifactDir + Kind + "-" + gSum;
  std::rename(gArtifact.c_str(), To.c_str());
  std::fprintf(stderr, "artifact_prefix='%s'; Test unit written to %s\n", gArtifactDir.c_str(), To.c_str());
  std::fflush(stderr);
  _exit(1);
}

void Watch(const TOptions O) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t Start = gStartMs.load();
    if (Start < 0) continue;
    const int64_t Elapsed = NowMs() - Start;
    if (Elapsed > int64_t(O.TimeoutS) * 1000) {
      std::fprintf(stderr, "==%d== ERROR: libFuzzer: timeout after %lld seconds\n", int(getpid()),
                   (long long)(Elapsed / 1000));
      FailAs("timeout");
    }
    const int64_t Rss = ResidentMb();
    if (Rss > O.RssLimitMb) {
      std::fprintf(stderr, "==%d== ERROR: libFuzzer: out-of-memory (used: %lldMb; exceeds: %lldMb)\n",
                   int(getpid()), (long long)Rss, (long long)O.RssLimitMb);
      FailAs("oom");
    }
  }
}

}  // namespace

// A single allocation above 2 GB (the replay's malloc limit) fails as a
// report; the test configuration's ASAN_OPTIONS add to these.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=2048"; }

int main(int Argc, char** Argv) {
  const TOptions O = ParseOptions(Argc, Argv);
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&Argc, &Argv);
  // libFuzzer writes what it adds to the first folder; a replay adds
  // nothing, so the first folder is read as the others are.
  const std::vector<std::string> Files = InputFiles(O.Paths);
  gArtifactDir = O.ArtifactPrefix;
  std::thread(Watch, O).detach();
  __sanitizer_install_malloc_and_free_hooks(CountMalloc, CountFree);
  std::fprintf(stderr, "INFO: replaying %zu inputs\n", Files.size());
  for (const std::string& F : Files) {
    std::ifstream In(F, std::ios::binary);
    std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    gSum = Sha1Hex(Bytes);
    // Written ahead: a sanitizer report ends the process inside the input,
    // and the file then names it.
    gArtifact = gArtifactDir + "crash-" + gSum;
    if (std::FILE* A = std::fopen(gArtifact.c_str(), "wb")) {
      if (!Bytes.empty()) std::fwrite(Bytes.data(), 1, Bytes.size(), A);
      std::fclose(A);
    }
    const int64_t Mallocs = gMallocs.load(), Frees = gFrees.load();
    // A copy of its own, as libFuzzer hands it: a read past the end is seen.
    uint8_t* Copy = static_cast<uint8_t*>(std::malloc(std::max<size_t>(Bytes.size(), 1)));
    if (!Bytes.empty()) std::memcpy(Copy, Bytes.data(), Bytes.size());
    gStartMs = NowMs();
    LLVMFuzzerTestOneInput(Copy, Bytes.size());
    gStartMs = -1;
    std::free(Copy);
    if (gMallocs.load() - Mallocs != gFrees.load() - Frees) {
      ClearStack();
      if (__lsan_do_recoverable_leak_check() != 0) FailAs("leak");
    }
    std::remove(gArtifact.c_str());
  }
  std::fprintf(stderr, "Done %zu runs\n", Files.size());
  return 0;
}
