// What a decoding library prints on the standard error while it decodes.
//
// The AV1 decoder under libheif logs through its default logger, which
// writes to the standard error ("Unknown OBU type 0 of size 2794"), and
// libheif gives no way to hand it another. While a TLibraryOutput lives, the
// process's standard error goes to a file in memory; its lines are the
// decode's, for the reason of a failed decode and for the thread's list of
// library messages (TakeLibraryMessages, wic.h). The standard error is
// shared by the whole process, so one capture runs at a time: decodes that
// capture wait for each other.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace lmr::imaging {

class TLibraryOutput {
public:
  TLibraryOutput();
  ~TLibraryOutput();
  TLibraryOutput(const TLibraryOutput&) = delete;
  TLibraryOutput& operator=(const TLibraryOutput&) = delete;

  // Ends the capture (once) and answers the lines printed meanwhile, each
  // without its line break, as text (bytes that are no text escaped), at most
  // a few dozen; they are also added to the thread's list of messages.
  std::vector<std::string> Finish();

private:
  std::unique_lock<std::mutex> fHold;  // the one capture at a time
  int fFile = -1;   // the file in memory
  int fSaved = -1;  // the standard error as it was
  bool fDone = false;
};

// Adds a line to the thread's list of library messages.
void KeepLibraryMessage(const std::string& Line);

}  // namespace lmr::imaging
