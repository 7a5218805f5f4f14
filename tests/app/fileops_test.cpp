#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>

#include "sharedroutines.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using lmrtest::ReadFileBytes;
using lmrtest::TempDir;
using lmrtest::WriteFileBytes;

namespace {

std::string Content(const std::string& P) {
  auto B = ReadFileBytes(P);
  return std::string(B.begin(), B.end());
}

TEST(ShellCopy, ExactPathsAndCollisions) {
  TempDir T;
  WriteFileBytes(T.file("a.jpg"), "AAA");
  WriteFileBytes(T.file("dst.jpg"), "OLD");
  fs::create_directory(T.file("out"));

  // Into a new name, missing folders created; the time stamp travels along.
  auto Old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(T.file("a.jpg"), Old);
  EXPECT_TRUE(ShellCopyFiles(T.file("a.jpg"), T.file("out/sub/a.jpg"), false));
  EXPECT_EQ(Content(T.file("out/sub/a.jpg")), "AAA");
  EXPECT_EQ(fs::last_write_time(T.file("out/sub/a.jpg")), Old);
  EXPECT_EQ(Content(T.file("a.jpg")), "AAA");

  // An existing target is never replaced without the rename option.
  EXPECT_FALSE(ShellCopyFiles(T.file("a.jpg"), T.file("dst.jpg"), false));
  EXPECT_EQ(Content(T.file("dst.jpg")), "OLD");

  // With it the copy takes the next free name.
  EXPECT_TRUE(ShellCopyFiles(T.file("a.jpg"), T.file("dst.jpg"), true));
  EXPECT_TRUE(ShellCopyFiles(T.file("a.jpg"), T.file("dst.jpg"), true));
  EXPECT_EQ(Content(T.file("dst.jpg")), "OLD");
  EXPECT_EQ(Content(T.file("dst (2).jpg")), "AAA");
  EXPECT_EQ(Content(T.file("dst (3).jpg")), "AAA");
  // A copy onto itself only with the rename option.
  EXPECT_FALSE(ShellCopyFiles(T.file("a.jpg"), T.file("a.jpg"), false));
  EXPECT_TRUE(ShellCopyFiles(T.file("a.jpg"), T.file("a.jpg"), true));
  EXPECT_EQ(Content(T.file("a (2).jpg")), "AAA");

  // Missing source, empty names; nothing is left behind by the failures.
  EXPECT_FALSE(ShellCopyFiles(T.file("missing.jpg"), T.file("m.jpg"), true));
  EXPECT_FALSE(ShellCopyFiles("", T.file("m.jpg"), true));
  EXPECT_FALSE(ShellCopyFiles(T.file("a.jpg"), "", true));
  int Entries = 0;
  for (auto& E : fs::directory_iterator(T.path())) Entries += E.path().filename().string().find(".lmrcopy") != std::string::npos;
  EXPECT_EQ(Entries, 0);
}

TEST(ShellCopy, WildcardCharactersAreLiteral) {
  TempDir T;
  WriteFileBytes(T.file("a*.jpg"), "STAR");
  WriteFileBytes(T.file("ab.jpg"), "AB");
  WriteFileBytes(T.file("q?.jpg"), "Q");
  WriteFileBytes(T.file("[x].jpg"), "BR");
  EXPECT_TRUE(ShellCopyFiles(T.file("a*.jpg"), T.file("c1.jpg"), false));
  EXPECT_EQ(Content(T.file("c1.jpg")), "STAR");
  EXPECT_TRUE(ShellMoveFiles(T.file("[x].jpg"), T.file("c2.jpg"), false));
  EXPECT_EQ(Content(T.file("c2.jpg")), "BR");
  EXPECT_FALSE(ShellCopyFiles(T.file("a?.jpg"), T.file("c3.jpg"), false));  // no such file
  EXPECT_FALSE(fs::exists(T.file("c3.jpg")));
  EXPECT_TRUE(ShellCopyFiles(T.file("q?.jpg"), T.file("c4.jpg"), false));
  EXPECT_EQ(Content(T.file("c4.jpg")), "Q");
}

int CopyLeftovers(const std::string& Dir) {
  int N = 0;
  for (auto& E : fs::directory_iterator(Dir)) N += E.path().filename().string().find(".lmrcopy") != std::string::npos;
  return N;
}

// The copy and move dialog's copy into a target it found free: the bytes,
// the permission bits and the time to the nanosecond; a target that appeared
// meanwhile, a source that is not a regular file or is gone: refused with
// errno set, nothing replaced and nothing left behind.
TEST(ShellCopy, FreeTargetCopyIsWholeOrNothing) {
  TempDir T;
  std::string Big(300000, '\0');
  for (size_t i = 0; i < Big.size(); ++i) Big[i] = char(i * 7 + i / 251);
  WriteFileBytes(T.file("big.tif"), Big);
  ASSERT_EQ(::chmod(T.file("big.tif").c_str(), 0640), 0);
  const struct timespec Times[2] = {{0, UTIME_OMIT}, {1500000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, T.file("big.tif").c_str(), Times, 0), 0);
  fs::create_directory(T.file("out"));
  const mode_t Mask = ::umask(077);
  EXPECT_TRUE(ShellCopyToFreeTarget(T.file("big.tif"), T.file("out/big.tif")));
  ::umask(Mask);
  EXPECT_EQ(Content(T.file("out/big.tif")), Big);
  struct stat St{};
  ASSERT_EQ(::stat(T.file("out/big.tif").c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 07777, 0640u);
  EXPECT_EQ(St.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(St.st_mtim.tv_nsec, 123456789);

  WriteFileBytes(T.file("out/taken.tif"), "OLD");
  ASSERT_EQ(::mkfifo(T.file("pipe").c_str(), 0600), 0);
  struct Row { std::string Source, Target; int Errno; };
  const Row Rows[] = {
      {T.file("big.tif"), T.file("out/taken.tif"), EEXIST},  // appeared after the caller's check
      {T.file("pipe"), T.file("out/pipe"), EINVAL},          // opened without waiting for a writer
      {T.file("gone.tif"), T.file("out/gone.tif"), ENOENT},
      {T.file("big.tif"), T.file("nofolder/big.tif"), ENOENT},
  };
  for (const Row& R : Rows) {
    errno = 0;
    EXPECT_FALSE(ShellCopyToFreeTarget(R.Source, R.Target)) << R.Target;
    EXPECT_EQ(errno, R.Errno) << R.Target;
  }
  EXPECT_EQ(Content(T.file("out/taken.tif")), "OLD");
  EXPECT_FALSE(fs::exists(T.file("out/pipe")));
  EXPECT_EQ(CopyLeftovers(T.file("out")), 0);
  // The move renames, and refuses a taken name the same way.
  EXPECT_FALSE(ShellMoveToFreeTarget(T.file("big.tif"), T.file("out/taken.tif")));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(ShellMoveToFreeTarget(T.file("big.tif"), T.file("out/moved.tif")));
  EXPECT_FALSE(fs::exists(T.file("big.tif")));
  EXPECT_EQ(Content(T.file("out/moved.tif")), Big);
}

TEST(ShellMove, SameFileSystemAndCollisions) {
  TempDir T;
  WriteFileBytes(T.file("a.jpg"), "AAA");
  WriteFileBytes(T.file("b.jpg"), "BBB");
  EXPECT_FALSE(ShellMoveFiles(T.file("a.jpg"), T.file("b.jpg"), false));
  EXPECT_EQ(Content(T.file("a.jpg")), "AAA");
  EXPECT_EQ(Content(T.file("b.jpg")), "BBB");
  EXPECT_TRUE(ShellMoveFiles(T.file("a.jpg"), T.file("b.jpg"), true));
  EXPECT_FALSE(fs::exists(T.file("a.jpg")));
  EXPECT_EQ(Content(T.file("b (2).jpg")), "AAA");
  EXPECT_FALSE(ShellMoveFiles(T.file("b.jpg"), T.file("b.jpg"), true));  // onto itself
  EXPECT_EQ(Content(T.file("b.jpg")), "BBB");
  // A folder moves with its content.
  fs::create_directories(T.file("d/e"));
  WriteFileBytes(T.file("d/e/f.txt"), "F");
  EXPECT_TRUE(ShellMoveFiles(T.file("d"), T.file("n/d2"), false));
  EXPECT_EQ(Content(T.file("n/d2/e/f.txt")), "F");
}

// /dev/shm is a tmpfs: a move there crosses file systems and must copy, then delete.
TEST(ShellMove, AcrossFileSystems) {
  struct stat A{}, B{};
  TempDir T;
  if (stat("/dev/shm", &B) != 0 || stat(T.path().c_str(), &A) != 0 || A.st_dev == B.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  std::string Shm = "/dev/shm/lmr-move-" + std::to_string(::getpid());
  fs::create_directory(Shm);
  WriteFileBytes(T.file("v.mp4"), std::string(100000, 'v'));
  auto Old = fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(T.file("v.mp4"), Old);
  EXPECT_TRUE(ShellMoveFiles(T.file("v.mp4"), Shm + "/v.mp4", false));
  EXPECT_FALSE(fs::exists(T.file("v.mp4")));
  EXPECT_EQ(Content(Shm + "/v.mp4"), std::string(100000, 'v'));
  EXPECT_EQ(fs::last_write_time(Shm + "/v.mp4"), Old);
  // Back with a collision: renamed copy, source gone.
  WriteFileBytes(T.file("v.mp4"), "other");
  EXPECT_TRUE(ShellMoveFiles(Shm + "/v.mp4", T.file("v.mp4"), true));
  EXPECT_EQ(Content(T.file("v.mp4")), "other");
  EXPECT_EQ(Content(T.file("v (2).mp4")).size(), 100000u);
  EXPECT_FALSE(fs::exists(Shm + "/v.mp4"));
  // A folder across file systems.
  fs::create_directories(T.file("dir/sub"));
  WriteFileBytes(T.file("dir/sub/x"), "X");
  EXPECT_TRUE(ShellMoveFiles(T.file("dir"), Shm + "/dir", false));
  EXPECT_EQ(Content(Shm + "/dir/sub/x"), "X");
  EXPECT_FALSE(fs::exists(T.file("dir")));
  fs::remove_all(Shm);
}

TEST(ShellDelete, ExactFileOnlyAndFolderEmptying) {
  TempDir T;
  for (const char* N : {"a*.jpg", "ab.jpg", "q?.jpg", "qq.jpg", "[x].jpg", "x.jpg"}) WriteFileBytes(T.file(N), N);
  // The literal names go; their wildcard look-alikes stay.
  EXPECT_TRUE(ShellDeleteFiles(T.file("a*.jpg")));
  EXPECT_TRUE(ShellDeleteFiles(T.file("q?.jpg")));
  EXPECT_TRUE(ShellDeleteFiles(T.file("[x].jpg")));
  EXPECT_TRUE(fs::exists(T.file("ab.jpg")));
  EXPECT_TRUE(fs::exists(T.file("qq.jpg")));
  EXPECT_TRUE(fs::exists(T.file("x.jpg")));
  // A pattern that matches files but names none deletes nothing.
  EXPECT_FALSE(ShellDeleteFiles(T.file("*.jpg")));
  EXPECT_TRUE(fs::exists(T.file("ab.jpg")));
  EXPECT_FALSE(ShellDeleteFiles(T.file("missing.jpg")));
  EXPECT_FALSE(ShellDeleteFiles(""));

  // A folder by name is not deleted.
  fs::create_directories(T.file("TempDevices/sub"));
  EXPECT_FALSE(ShellDeleteFiles(T.file("TempDevices")));
  EXPECT_TRUE(fs::exists(T.file("TempDevices")));

  // "*.*" empties the folder (also files without a dot and subfolders), the folder stays.
  WriteFileBytes(T.file("TempDevices/v1.mp4"), "1");
  WriteFileBytes(T.file("TempDevices/noext"), "2");
  WriteFileBytes(T.file("TempDevices/sub/v2.mp4"), "3");
  fs::create_symlink(T.file("x.jpg"), T.file("TempDevices/link.jpg"));
  EXPECT_TRUE(ShellDeleteFiles(T.file("TempDevices") + "/*.*"));
  EXPECT_TRUE(fs::is_directory(T.file("TempDevices")));
  EXPECT_TRUE(fs::is_empty(T.file("TempDevices")));
  EXPECT_TRUE(fs::exists(T.file("x.jpg")));  // a link's target is not touched
  EXPECT_TRUE(ShellDeleteFiles(T.file("TempDevices") + "/*.*"));  // already empty

  // Folder emptying refuses an empty, relative or root path.
  EXPECT_FALSE(ShellDeleteFiles("*.*"));
  EXPECT_FALSE(ShellDeleteFiles("/*.*"));
  EXPECT_FALSE(ShellDeleteFiles("TempDevices/*.*"));
  EXPECT_FALSE(ShellDeleteFiles(T.file("nofolder") + "/*.*"));
  EXPECT_TRUE(fs::exists(T.file("ab.jpg")));
}

TEST(FileInfo, SizeAndDateByName) {
  TempDir T;
  WriteFileBytes(T.file("b.jpg"), std::string(1536, 'b'));
  WriteFileBytes(T.file("a.jpg"), std::string(10, 'a'));
  WriteFileBytes(T.file("x*.png"), std::string(7, 'x'));
  WriteFileBytes(T.file("xa.png"), std::string(3, 'x'));
  WriteFileBytes(T.file("grüße.tif"), std::string(5, 'g'));
  struct Row { std::string Name; int64_t Size; };
  const Row Rows[] = {
      {T.file("b.jpg"), 1536},
      {T.file("*.jpg"), 10},      // first match by name: a.jpg
      {T.file("?.jpg"), 10},
      {T.file("b*"), 1536},
      {T.file("x*.png"), 7},      // the exact name wins over the pattern
      {T.file("gr??e.tif"), 5},   // "?" is one character, also outside ASCII
      {T.file("[ab].jpg"), -1},   // brackets are not special
      {T.file("missing.jpg"), -1},
      {T.file("*.gif"), -1},
      {"", -1},
  };
  for (const auto& R : Rows) EXPECT_EQ(GetFileSizeByName(R.Name), R.Size) << R.Name;

  // The date is the local last-write time as days since 1899-12-30.
  std::tm Tm{};
  Tm.tm_year = 2021 - 1900;
  Tm.tm_mon = 2;
  Tm.tm_mday = 4;
  Tm.tm_hour = 12;
  Tm.tm_min = 30;
  Tm.tm_isdst = -1;
  std::time_t When = std::mktime(&Tm);
  struct timespec Times[2] = {{When, 0}, {When, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, T.file("b.jpg").c_str(), Times, 0), 0);
  // 2021-03-04 is day 44259; 12:30 is 0.5208333 of a day.
  EXPECT_NEAR(GetFileDateByName(T.file("b.jpg")), 44259.0 + 12.5 / 24.0, 1e-6);
  EXPECT_NEAR(GetFileDateByName(T.file("b*.jpg")), 44259.0 + 12.5 / 24.0, 1e-6);
  EXPECT_EQ(GetFileDateByName("   "), 0.0);
  EXPECT_EQ(GetFileDateByName(T.file("missing")), 0.0);
}

}  // namespace
