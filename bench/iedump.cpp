// iedump: see iedumpcore.h. It loads what the program loads: the program's
// hooks for addresses (http, https, ftp) and videos are installed as
// app/main.cpp and the main window install them, so every load path can be
// tried from a shell.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "iedumpcore.h"
#include "front/ieinit.h"
#include "front/url/ieurlload.h"
#include "front/video/ievideoio.h"
#include "sysutils.h"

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
  // Standard error flushes what standard output holds first, so that the
  // two read in order when they go to one place.
  TIEDumpOut Out([](std::string_view T) { std::fwrite(T.data(), 1, T.size(), stdout); });
  TIEDumpOut Err([](std::string_view T) {
    std::fflush(stdout);
    std::fwrite(T.data(), 1, T.size(), stderr);
  });
  return IEDumpRun(Args, Out, Err);
}
