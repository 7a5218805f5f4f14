#include "platform/imaging/libraryoutput.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/imaging/wic.h"

namespace lmr::imaging {

namespace {

// One capture of the process's standard error at a time.
std::mutex gCaptureLock;

// A decode of a damaged file repeats one fault per block: the list keeps
// each line once, up to a bound.
constexpr size_t kMaxMessages = 32;
constexpr size_t kMaxLength = 300;

std::vector<std::string>& ThreadMessages() {
  thread_local std::vector<std::string> List;
  return List;
}

// The line as text: control characters become spaces, bytes above 0x7E are
// written as \xNN.
std::string AsText(const std::string& Raw) {
  std::string S;
  for (const char C : Raw.substr(0, kMaxLength)) {
    const auto B = static_cast<unsigned char>(C);
    if (B < 0x20)
      S += ' ';
    else if (B < 0x7F)
      S += C;
    else {
      char Esc[5];
      std::snprintf(Esc, sizeof Esc, "\\x%02x", B);
      S += Esc;
    }
  }
  while (!S.empty() && S.back() == ' ') S.pop_back();
  return S;
}

}  // namespace

TLibraryOutput::TLibraryOutput() : fHold(gCaptureLock) {
  std::fflush(stderr);
  fFile = memfd_create("lmr-library-output", MFD_CLOEXEC);
  fSaved = fFile >= 0 ? dup(STDERR_FILENO) : -1;
  if (fSaved >= 0 && dup2(fFile, STDERR_FILENO) < 0) {
    close(fSaved);
    fSaved = -1;
  }
}

TLibraryOutput::~TLibraryOutput() { Finish(); }

std::vector<std::string> TLibraryOutput::Finish() {
  std::vector<std::string> Lines;
  if (fDone) return Lines;
  fDone = true;
  std::fflush(stderr);
  if (fSaved >= 0) {
    dup2(fSaved, STDERR_FILENO);
    close(fSaved);
  }
  fHold.unlock();
  if (fFile < 0) return Lines;
  std::string Text(16384, '\0');
  const ssize_t N = pread(fFile, Text.data(), Text.size(), 0);
  close(fFile);
  Text.resize(size_t(N > 0 ? N : 0));
  for (size_t At = 0; At < Text.size() && Lines.size() < kMaxMessages;) {
    size_t End = Text.find('\n', At);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = AsText(Text.substr(At, End - At));
    if (!Line.empty() && std::find(Lines.begin(), Lines.end(), Line) == Lines.end()) {
      Lines.push_back(Line);
      KeepLibraryMessage(Line);
    }
    At = End + 1;
  }
  return Lines;
}

void KeepLibraryMessage(const std::string& Line) {
  std::vector<std::string>& List = ThreadMessages();
  if (List.size() >= kMaxMessages) return;
  for (const std::string& L : List)
    if (L == Line) return;
  List.push_back(Line);
}

std::vector<std::string> TakeLibraryMessages() {
  std::vector<std::string> Taken;
  Taken.swap(ThreadMessages());
  return Taken;
}

}  // namespace lmr::imaging
