// The copy and move routine in temporary folders: the refused folders, the
// rule that nothing is replaced, repeated entries, moves across file systems.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "multitransfer.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using lmrtest::TempDir;

namespace {

std::string Read(const std::string& F) {
  auto B = lmrtest::ReadFileBytes(F);
  return std::string(B.begin(), B.end());
}

struct TCase {
  const char* Name;
  bool Move;
  std::vector<std::string> Sources;  // names in the source folder ("" prefix: as given)
  std::string Folder;                // "@" the target, "@src" the source folder, else literal
  std::vector<std::string> Existing; // names already in the target
  int Done, Skipped;
  std::string Failed;                // name of the failing item ("" none, "@" the folder)
  std::string Reason;                // substring
};

}  // namespace

TEST(MultiTransfer, Table) {
  const TCase Cases[] = {
      {"copy into a missing nested folder", false, {"a.jpg", "b.jpg"}, "@/x/y", {}, 2, 0, "", ""},
      {"move into a missing folder", true, {"a.jpg", "b.jpg"}, "@/new", {}, 2, 0, "", ""},
      {"collision fails the item and ends the run", false, {"a.jpg", "b.jpg", "c.jpg"}, "@", {"b.jpg"}, 1, 0,
       "b.jpg", "exists in the target folder"},
      {"move collision", true, {"a.jpg", "b.jpg", "c.jpg"}, "@", {"b.jpg"}, 1, 0, "b.jpg", "exists"},
      {"same source and target folder", false, {"a.jpg"}, "@src", {}, 0, 0, "a.jpg", "own folder"},
      {"move onto itself", true, {"a.jpg"}, "@src", {}, 0, 0, "a.jpg", "own folder"},
      {"repeated entry skipped", false, {"a.jpg", "b.jpg", "a.jpg", "./a.jpg"}, "@", {}, 2, 2, "", ""},
      {"repeated entry in a move", true, {"a.jpg", "a.jpg", "b.jpg"}, "@", {}, 2, 1, "", ""},
      {"missing source", false, {"a.jpg", "gone.jpg", "b.jpg"}, "@", {}, 1, 0, "gone.jpg", "does not exist"},
      {"empty folder refused", false, {"a.jpg"}, "", {}, 0, 0, "@", "no target folder"},
      {"blank folder refused", true, {"a.jpg"}, "  ", {}, 0, 0, "@", "no target folder"},
      {"relative folder refused", false, {"a.jpg"}, "pics", {}, 0, 0, "@", "full path"},
      {"target is a file", false, {"a.jpg"}, "@/a.jpg", {"a.jpg"}, 0, 0, "@", "not a folder"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TempDir Src, Dst;
    for (const char* N : {"a.jpg", "b.jpg", "c.jpg"}) lmrtest::WriteFileBytes(Src.file(N), std::string("src ") + N);
    for (const std::string& N : C.Existing) lmrtest::WriteFileBytes(Dst.file(N), "old " + N);
    std::vector<std::string> Sources;
    for (const std::string& N : C.Sources) Sources.push_back(N.rfind("./", 0) == 0 ? Src.path() + "/./" + N.substr(2) : Src.file(N));
    std::string Folder = C.Folder;
    if (Folder.rfind("@src", 0) == 0)
      Folder = Src.path();
    else if (Folder.rfind("@", 0) == 0)
      Folder = Dst.path() + Folder.substr(1);
    const TMultiRunResult R = MultiTransferFiles(Sources, Folder, C.Move);
    EXPECT_EQ(R.Done, C.Done);
    EXPECT_EQ(R.Skipped, C.Skipped);
    if (C.Failed.empty()) {
      EXPECT_FALSE(R.Failed()) << R.FailedFile << ": " << R.Reason;
    } else {
      EXPECT_EQ(R.FailedFile, C.Failed == "@" ? Folder : Src.file(C.Failed));
      EXPECT_NE(R.Reason.find(C.Reason), std::string::npos) << R.Reason;
    }
    // Items done are in the target with their content; a move took them
    // away; nothing that was there was replaced; a refused run touched
    // nothing.
    for (const std::string& N : C.Existing)
      if (fs::is_regular_file(Dst.file(N))) {
        EXPECT_EQ(Read(Dst.file(N)), "old " + N);
      }
    int Seen = 0;
    for (const char* N : {"a.jpg", "b.jpg", "c.jpg"}) {
      const std::string T = Folder + "/" + N;
      const bool Was = std::find(C.Existing.begin(), C.Existing.end(), N) != C.Existing.end();
      if (Was || Folder == Src.path() || !fs::is_regular_file(T)) continue;
      ++Seen;
      EXPECT_EQ(Read(T), std::string("src ") + N);
      EXPECT_EQ(fs::exists(Src.file(N)), !C.Move) << N;
    }
    EXPECT_EQ(Seen, C.Done);
    if (C.Failed == "@") {
      EXPECT_EQ(fs::exists(Src.file("a.jpg")), true);
    }
  }
}

// A move to another file system copies and removes the source; /dev/shm is a
// tmpfs on most machines (skipped where it is not another device).
TEST(MultiTransfer, MoveAcrossFileSystems) {
  struct stat A, B;
  TempDir Src;
  if (stat("/dev/shm", &B) != 0 || stat(Src.path().c_str(), &A) != 0 || A.st_dev == B.st_dev ||
      access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable second file system at /dev/shm";
  const std::string Dst = "/dev/shm/lmr-multi-" + std::to_string(getpid());
  lmrtest::WriteFileBytes(Src.file("a.jpg"), "aaa");
  lmrtest::WriteFileBytes(Src.file("b.jpg"), "bbb");
  fs::create_directories(Dst);
  lmrtest::WriteFileBytes(Dst + "/b.jpg", "old");
  const TMultiRunResult R = MultiTransferFiles({Src.file("a.jpg"), Src.file("b.jpg")}, Dst, true);
  EXPECT_EQ(R.Done, 1);
  EXPECT_EQ(R.FailedFile, Src.file("b.jpg"));
  EXPECT_EQ(Read(Dst + "/a.jpg"), "aaa");
  EXPECT_EQ(Read(Dst + "/b.jpg"), "old");
  EXPECT_FALSE(fs::exists(Src.file("a.jpg")));
  EXPECT_TRUE(fs::exists(Src.file("b.jpg")));
  fs::remove_all(Dst);
}

TEST(MultiTransfer, ReadOnlyTargetNamesTheReason) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  TempDir Src, Dst;
  lmrtest::WriteFileBytes(Src.file("a.jpg"), "a");
  chmod(Dst.path().c_str(), 0555);
  const TMultiRunResult R = MultiTransferFiles({Src.file("a.jpg")}, Dst.path(), false);
  chmod(Dst.path().c_str(), 0755);
  EXPECT_EQ(R.FailedFile, Src.file("a.jpg"));
  EXPECT_NE(R.Reason.find("permission"), std::string::npos) << R.Reason;
}
