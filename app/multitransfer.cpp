/*
 * Copies or moves a list of files into one folder and stops at the first failure. The folder is
 * checked, and created when missing, before any source is looked at; each source then passes the
 * tests for repeats, file type and a taken name before its transfer. Reasons travel as
 * TMultiReason, and the run's Fail lambda puts them into the result beside the counts reached so
 * far.
 */
#include "multitransfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "sharedroutines.h"

namespace fs = std::filesystem;

namespace {

std::string FolderOf(const std::string& FileName) { return fs::path(FileName).parent_path().string(); }

// The reason a copy or move of Source to Target failed after the checks
// before it passed; Err is errno right after the failed call.
TMultiReason FailureReason(const std::string& Source, const std::string& Target, bool Move, int Err) {
  // Adding or removing a name needs write and search permission on the folder, so both are tested,
  // and errno alone would not tell which folder refused.
  if (access(FolderOf(Target).c_str(), W_OK | X_OK) != 0)
    return {"no permission to write into the target folder", "MsgMultiNoWriteTarget"};
  if (Move && access(FolderOf(Source).c_str(), W_OK | X_OK) != 0)
    return {"no permission to remove the file from its folder", "MsgMultiNoRemoveSource"};
  std::error_code EC;
  if (!fs::exists(fs::symlink_status(Source, EC))) return {"the file was removed meanwhile", "MsgMultiSourceGone"};
  if (fs::exists(fs::symlink_status(Target, EC)))
    return {"a file of this name exists in the target folder", "MsgMultiNameTaken", Target};
  // Err 0 gives an empty detail, and Text() then leaves out the colon.
  return {Move ? "the file could not be moved" : "the file could not be copied",
          Move ? "MsgMultiMoveError" : "MsgMultiCopyError", Err ? std::strerror(Err) : ""};
}

}  // namespace

TMultiReason MultiFolderProblemReason(const std::string& Folder) {
  if (Folder.find_first_not_of(" \t") == std::string::npos) return {"no target folder is given", "MsgMultiNoFolder"};
  if (!fs::path(Folder).is_absolute())
    return {"the target folder must be a full path (it starts with \"/\")", "MsgMultiFolderRelative"};
  return {};
}

TMultiReason MultiPrepareFolderReason(const std::string& Folder) {
  if (TMultiReason P = MultiFolderProblemReason(Folder); !P.Reason.empty()) return P;
  std::error_code EC;
  const fs::path Dir(Folder);
  if (fs::is_directory(Dir, EC)) return {};
  // A link to a folder has passed the test above; symlink_status does not follow links, so a
  // dangling link is caught here, before create_directories.
  if (fs::exists(fs::symlink_status(Dir, EC))) return {"the target exists and is not a folder", "MsgMultiNotAFolder"};
  fs::create_directories(Dir, EC);
  if (EC) return {"the target folder could not be created", "MsgMultiFolderNotMade", EC.message()};
  return {};
}

TMultiRunResult MultiTransferFiles(const std::vector<std::string>& Sources, const std::string& Folder, bool Move,
                                   const std::function<void(int Handled)>& Progress) {
  TMultiRunResult R;
  auto Fail = [&R](const std::string& File, const TMultiReason& Why) {
    R.FailedFile = File;
    R.Reason = Why.Text();
    R.ReasonKey = Why.Key;
    R.Detail = Why.Detail;
    return R;
  };
  if (TMultiReason P = MultiPrepareFolderReason(Folder); !P.Reason.empty()) return Fail(Folder, P);
  std::error_code EC;
  const fs::path Dir(Folder);
  // A source repeats when its name (lexically normalised: "a/./b" is "a/b";
  // a moved file is gone by its second mention) or its device and inode (a
  // second link) was seen before.
  std::set<std::string> SeenNames;
  std::set<std::pair<dev_t, ino_t>> Seen;
  int Handled = 0;
  for (const std::string& Source : Sources) {
    const fs::path S(Source);
    struct stat St;
    // The name is recorded before stat because a moved file no longer exists at its second
    // mention. For a repeat St stays unfilled, and the order of the tests below keeps it from
    // being read.
    const bool Again = !SeenNames.insert(S.lexically_normal().string()).second;
    if (!Again && stat(Source.c_str(), &St) != 0) return Fail(Source, {"the file does not exist", "MsgMultiSourceGone"});
    if (!Again && !S_ISREG(St.st_mode)) return Fail(Source, {"not a regular file", "MsgMultiNotAFile"});
    // With the sources "/a/x" and "/a/./x" the second counts as skipped: Done 1, Skipped 1, and
    // Progress gets 1, then 2.
    if (Again || !Seen.insert({St.st_dev, St.st_ino}).second) {
      ++R.Skipped;
      if (Progress) Progress(++Handled);
      continue;
    }
    const fs::path Target = Dir / S.filename();
    if (fs::exists(fs::symlink_status(Target, EC))) {
      if (fs::equivalent(S, Target, EC))
        return Fail(Source, {"the target folder is the file's own folder", "MsgMultiOwnFolder"});
      return Fail(Source, {"a file of this name exists in the target folder", "MsgMultiNameTaken", Target.string()});
    }
    // Cleared so that a value left by an earlier call is not reported as this transfer's error.
    errno = 0;
    // The source is a regular file, the target free in the prepared folder.
    const bool Ok = Move ? ShellMoveToFreeTarget(Source, Target.string())
                         : ShellCopyToFreeTarget(Source, Target.string());
    // Saved at once, since the access calls in FailureReason can overwrite errno.
    const int Err = errno;
    if (!Ok) return Fail(Source, FailureReason(Source, Target.string(), Move, Err));
    ++R.Done;
    if (Progress) Progress(++Handled);
  }
  return R;
}
