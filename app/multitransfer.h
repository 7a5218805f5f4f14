// The copy and move dialog's file routine, apart from the dialog so that the
// benchmark and the tests can run it without windows.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The outcome of one copy or move run.
struct TMultiRunResult {
  int Done = 0;            // items copied or moved
  int Skipped = 0;         // items named a second time in the same run
  std::string FailedFile;  // the item (or the folder) that ended the run; "" when none failed
  std::string Reason;      // why it failed (English, for logs and tools)
  // The same reason for the user: a MESSAGES key of the language file and
  // what follows its text ("" when the reason has no key); for a name taken
  // in the target folder Detail is the file that is there.
  std::string ReasonKey, Detail;
  bool Failed() const { return !FailedFile.empty(); }
};

// Why Folder cannot be a target ("" when it can): it must be given and be an
// absolute path.
std::string MultiFolderProblem(const std::string& Folder);

// Makes sure Folder can take the files: an absolute path, created with its
// parents when missing. "" when it can, else why not.
std::string MultiPrepareFolder(const std::string& Folder);

// Every source file goes into Folder under its own name. A folder that is not
// absolute fails the run before anything is touched (FailedFile = Folder); a
// missing folder is created with its parents. Nothing is replaced: a name
// taken in the target fails that item. A source named again in the same run
// is skipped. The first failing item ends the run; the items before it are
// done, the rest untouched. Progress(handled) runs after every item handled
// (done or skipped).
TMultiRunResult MultiTransferFiles(const std::vector<std::string>& Sources, const std::string& Folder, bool Move,
                                   const std::function<void(int Handled)>& Progress = {});
