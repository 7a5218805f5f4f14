/*
 * Exercises the atomic file writer against real temporary folders: the target ends up either with
 * the complete new content or with its old bytes, and no temporary file stays behind. Success,
 * failure and temporary naming are tested separately. Failures come from a writer that throws or
 * from the global AtomicWriteFaultHook, which is asked at each step and makes that step fail by
 * returning true. As the hook outlives a test, it has to be set back to nullptr before the next
 * write that should succeed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "atomicfile.h"
#include "testsupport.h"

namespace fs = std::filesystem;

static std::string FileText(const std::string& path) {
  auto b = lmrtest::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// Counts hidden files too, so a leftover temporary file with a leading dot would raise the result;
// "." and ".." are not counted.
static int EntriesIn(const std::string& dir) {
  int n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(AtomicFile, ReplacesAndKeepsMode) {
  lmrtest::TempDir t;
  const std::string f = t.file("photo.jpg");
  lmrtest::WriteFileBytes(f, std::string("old content"));
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  AtomicWriteFile(f, [](TStream& s) {
    s.WriteBuffer("new", 3);
    s.Seek(0, soBeginning);  // writers may seek back and patch
    s.WriteBuffer("N", 1);
  });
  EXPECT_EQ(FileText(f), "New");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(EntriesIn(t.path()), 1);  // no temporary file left

  // A new file: created with the ordinary permissions.
  AtomicWriteFile(t.file("fresh.txt"), "x", 1);
  EXPECT_EQ(FileText(t.file("fresh.txt")), "x");
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the new file must have mode 0644.
  mode_t um = ::umask(0);
  ::umask(um);
  ASSERT_EQ(::stat(t.file("fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~um);

  // Through a symbolic link: the link stays, the file it names is replaced.
  ASSERT_EQ(::symlink("photo.jpg", t.file("link.jpg").c_str()), 0);
  AtomicWriteFile(t.file("link.jpg"), "via link", 8);
  EXPECT_TRUE(fs::is_symlink(t.file("link.jpg")));
  EXPECT_EQ(FileText(f), "via link");
}

TEST(AtomicFile, FailureLeavesOriginalByteIdentical) {
  lmrtest::TempDir t;
  const std::string f = t.file("data.bin");
  std::string original(100000, '\0');
  for (size_t i = 0; i < original.size(); ++i) original[i] = (char)(i * 7);
  lmrtest::WriteFileBytes(f, original);

  enum How { WriterThrows, FlushFails, RenameFails };
  for (How how : {WriterThrows, FlushFails, RenameFails}) {
    SCOPED_TRACE(how);
    if (how == FlushFails) AtomicWriteFaultHook = [](TAtomicWriteStep s) { return s == awsFlush; };
    if (how == RenameFails) AtomicWriteFaultHook = [](TAtomicWriteStep s) { return s == awsRename; };
    // Writes 120000 bytes in two halves; the throwing case stops after 60000, when the new content
    // is already partly written.
    auto writer = [&](TStream& s) {
      std::string half(60000, 'x');
      s.WriteBuffer(half.data(), (int64_t)half.size());
      if (how == WriterThrows) throw EIEException("disk full halfway");
      s.WriteBuffer(half.data(), (int64_t)half.size());
    };
    try {
      AtomicWriteFile(f, writer);
      ADD_FAILURE() << "no exception";
    } catch (const EWriteError& e) {
      EXPECT_NE(e.Message.find("Cannot write file \"" + f + "\""), std::string::npos) << e.Message;
      if (how == WriterThrows) { EXPECT_NE(e.Message.find("disk full halfway"), std::string::npos); }
    }
    // The hook is still set here, so the variant that returns false meets the same failure as the
    // throwing one.
    std::string err;
    EXPECT_FALSE(TryAtomicWriteFile(f, writer, &err));
    EXPECT_FALSE(err.empty());
    AtomicWriteFaultHook = nullptr;
    EXPECT_EQ(FileText(f), original);
    EXPECT_EQ(EntriesIn(t.path()), 1);
  }

  EXPECT_THROW(AtomicWriteFile(t.file("missing/x.bin"), "x", 1), EFCreateError);
  EXPECT_THROW(AtomicWriteFile(t.path(), "x", 1), EFCreateError);  // a folder is not replaced
  EXPECT_TRUE(fs::is_directory(t.path()));
}

// The temporary file of a write in progress is told apart from the files a
// folder holds: folder watchers leave it out.
TEST(AtomicFile, TemporaryNamesAreRecognised) {
  lmrtest::TempDir t;
  const std::string f = t.file("photo.jpg");
  std::vector<std::string> seen;
  AtomicWriteFaultHook = [&](TAtomicWriteStep s) {
    // Just before the rename the target does not exist yet, so the temporary file is the folder's
    // only entry.
    if (s == awsRename)
      for (const auto& e : fs::directory_iterator(t.path())) seen.push_back(e.path().string());
    return false;
  };
  AtomicWriteFile(f, "abc", 3);
  // The hook holds references to this test's locals and must not outlive them.
  AtomicWriteFaultHook = nullptr;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(IsAtomicTempName(seen[0])) << seen[0];
  // Near misses: no leading dot, no suffix, seven or nine characters after .tmp instead of eight,
  // capital hex digits, no base name, and letters that are not hex.
  for (const char* name : {"photo.jpg", ".photo.jpg", "photo.jpg.tmp0123abcd", ".photo.jpg.tmp0123abc",
                           ".photo.jpg.tmp0123abcdx", ".photo.jpg.tmp0123ABCD", ".tmp01234567", ".x.tmpzzzzzzzz"})
    EXPECT_FALSE(IsAtomicTempName(t.file(name))) << name;
  EXPECT_TRUE(IsAtomicTempName("/d/.x.png.tmp0000ffff"));
}
