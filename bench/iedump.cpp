// iedump: see iedumpcore.h. It loads what the program loads: the program's
// hooks for addresses (http, https, ftp) and videos are installed as
// app/main.cpp and the main window install them, so every load path can be
// tried from a shell.
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "iedumpcore.h"
#include "front/ieinit.h"
#include "front/url/ieurlload.h"
#include "front/video/ievideoio.h"
#include "sysutils.h"

namespace {

// The text of a C stream (stdout, stderr) as a C++ stream, made only when
// something is printed: the standard C++ streams would be set up at every
// start, before a run that prints nothing. Tie is flushed before each text,
// as the standard error stream flushes the standard output first.
class TStdioBuf : public std::streambuf {
public:
  explicit TStdioBuf(FILE* F, FILE* Tie = nullptr) : fFile(F), fTie(Tie) {}

protected:
  int_type overflow(int_type C) override {
    if (traits_type::eq_int_type(C, traits_type::eof())) return traits_type::not_eof(C);
    if (fTie != nullptr) std::fflush(fTie);
    return std::fputc(traits_type::to_char_type(C), fFile) == EOF ? traits_type::eof() : C;
  }
  std::streamsize xsputn(const char* S, std::streamsize N) override {
    if (fTie != nullptr) std::fflush(fTie);
    return std::streamsize(std::fwrite(S, 1, size_t(N), fFile));
  }
  int sync() override { return std::fflush(fFile) == 0 ? 0 : -1; }

private:
  FILE* fFile;
  FILE* fTie;
};

std::ostream& StdOut() {
  static TStdioBuf Buf(stdout);
  static std::ostream S(&Buf);
  return S;
}

std::ostream& StdErr() {
  static TStdioBuf Buf(stderr, stdout);
  static std::ostream S(&Buf);
  return S;
}

}  // namespace

int main(int argc, char** argv) {
  IEInitialiseImageLibrary();
  std::vector<std::string> Args(argv + 1, argv + argc);
  // The transfer library starts before any thread does and ends after the
  // load, as in the program, when an argument is an address; otherwise it
  // is not even opened (the hooks are there all the same).
  const bool Addresses = std::any_of(Args.begin(), Args.end(), [](const std::string& A) {
    return A.find("://") != std::string::npos;
  });
  struct TNetLifetime {
    explicit TNetLifetime(bool Start) { LoadWinInet(Start); }
    ~TNetLifetime() { UnloadWinInet(); }
  } Net(Addresses);
  std::string Folder = IEProgramFolder();
  if (!Folder.empty() && Folder.back() != '/') Folder += '/';
  IEInstallVideoHooks(Folder + "LibAV/");
  TIEDumpOut Out(StdOut), Err(StdErr);
  return IEDumpRun(Args, Out, Err);
}
