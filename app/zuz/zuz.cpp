// zuz: hands files to the user's mail composer. Its one argument is a list
// of full file paths, each followed by ";" (the last ";" may be missing).
// A ";" inside a file name survives: pieces are joined again until they name
// an existing file. The files are attached to a new mail through xdg-email,
// which replaces this process, so its exit status is zuz's. An empty list
// opens an empty mail.
//
// Exit status: 2 for a wrong call or a piece of the list that names no file
// (with the reason on standard error), 127 when xdg-email cannot be started.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "outlookmail.h"

namespace {

bool IsFile(const std::string& Name) {
  struct stat St;
  return !Name.empty() && stat(Name.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "zuz: one argument expected (the files, each followed by \";\"), got %d\n", argc - 1);
    return 2;
  }
  const std::string Text = argc == 2 ? argv[1] : "";
  std::vector<std::string> Pieces;
  size_t Start = 0;
  for (;;) {
    const size_t P = Text.find(';', Start);
    Pieces.push_back(Text.substr(Start, P == std::string::npos ? std::string::npos : P - Start));
    if (P == std::string::npos) break;
    Start = P + 1;
  }
  // The text after the last ";" is empty for a list in the usual form.
  if (!Pieces.empty() && Pieces.back().empty()) Pieces.pop_back();
  std::vector<std::string> Files;
  std::string Current;
  bool Open = false;
  for (const std::string& Piece : Pieces) {
    Current = Open ? Current + ";" + Piece : Piece;
    Open = true;
    if (IsFile(Current)) {
      Files.push_back(Current);
      Open = false;
    }
  }
  if (Open) {
    std::fprintf(stderr, "zuz: no file named \"%s\"\n", Current.c_str());
    return 2;
  }
  std::vector<std::string> Args = MailComposerArgs("", "", nullptr, &Files);
  std::vector<char*> Argv;
  for (std::string& A : Args) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  execvp(Argv[0], Argv.data());
  std::fprintf(stderr, "zuz: xdg-email cannot be started: %s\n", std::strerror(errno));
  return 127;
}
