// The copy and move dialog's file routine, apart from the dialog so that the
// benchmark and the tests can run it without windows.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

// The outcome of one copy or move run.
struct TMultiRunResult {
  int Done = 0;            // items copied or moved
  int Skipped = 0;         // items named a second time in the same run
  std::string FailedFile;  // the item (or the folder) that ended the run; "" when none failed
  std::string Reason;      // why it failed (English, for logs and tools)
  // The same reason for the user: a MESSAGES key of the language file and
  // what follows its text ("" when the reason has no key); for a name taken
  // in the target folder Detail is the file that is there, for a failed
  // call the system's error text.
  std::string ReasonKey, Detail;
  bool Failed() const { return !FailedFile.empty(); }
};

// One reason a run or a folder fails: the English text (for logs and
// tools), the MESSAGES key of the user's text and what follows it (a path,
// the system's error text; may be ""). An empty Reason: nothing failed.
struct TMultiReason {
  TMultiReason() = default;
  TMultiReason(std::string R, std::string K, std::string D = {})
      : Reason(std::move(R)), Key(std::move(K)), Detail(std::move(D)) {}
  std::string Reason, Key, Detail;
  std::string Text() const { return Reason + (Detail.empty() ? "" : ": " + Detail); }
};

// Why Folder cannot be a target ("" when it can): it must be given and be an
// absolute path.
TMultiReason MultiFolderProblemReason(const std::string& Folder);

// Makes sure Folder can take the files: an absolute path, created with its
// parents when missing. "" when it can, else why not.
TMultiReason MultiPrepareFolderReason(const std::string& Folder);

// Every source file goes into Folder under its own name. A folder that is not
// absolute fails the run before anything is touched (FailedFile = Folder); a
// missing folder is created with its parents. Nothing is replaced: a name
// taken in the target fails that item. A source named again in the same run
// is skipped. The first failing item ends the run; the items before it are
// done, the rest untouched. Progress(handled) runs after every item handled
// (done or skipped).
TMultiRunResult MultiTransferFiles(const std::vector<std::string>& Sources, const std::string& Folder, bool Move,
                                   const std::function<void(int Handled)>& Progress = {});
