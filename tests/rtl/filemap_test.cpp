// Views of files (TFileStream::View): made only where they pay and are safe,
// and a file cut short under a view reads as zeros and is reported, while a
// bus error that is no view's still ends the process.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "filemap.h"
#include "rtlstreams.h"
#include "testsupport.h"

namespace {

std::string WriteFile(const lmrtest::TempDir& T, const std::string& Name, size_t Bytes) {
  std::vector<uint8_t> Data(Bytes);
  for (size_t i = 0; i < Bytes; i++) Data[i] = uint8_t(i * 7 + (i >> 12));
  TFileStream F(T.file(Name), fmCreate);
  F.WriteBuffer(Data.data(), int64_t(Data.size()));
  return T.file(Name);
}

}  // namespace

TEST(FileView, MadeOnlyForLargeFilesOpenedToRead) {
  lmrtest::TempDir T;
  const std::string Big = WriteFile(T, "big", size_t(TIEFileView::kMinBytes) + 5);
  const std::string Small = WriteFile(T, "small", size_t(TIEFileView::kMinBytes) - 1);
  TFileStream R(Big, fmOpenRead);
  const uint8_t* V = R.View();
  if (V == nullptr) GTEST_SKIP() << "the temporary folder is not on a local file system";
  EXPECT_EQ(R.View(), V);  // made once
  EXPECT_EQ(R.ViewSize(), TIEFileView::kMinBytes + 5);
  std::vector<uint8_t> Read(size_t(R.ViewSize()));
  R.ReadBuffer(Read.data(), int64_t(Read.size()));
  EXPECT_EQ(0, memcmp(Read.data(), V, Read.size()));
  EXPECT_FALSE(R.ViewCut());
  EXPECT_EQ(TFileStream(Small, fmOpenRead).View(), nullptr);
  EXPECT_EQ(TFileStream(Big, fmOpenReadWrite).View(), nullptr);
  EXPECT_EQ(TFileStream("/dev/zero", fmOpenRead).View(), nullptr);
}

// The file cut to a page and a half while viewed (as a copy written over it
// truncates it first): the bytes before the cut are the file's, every byte
// after it reads as zero instead of stopping the process, and the stream
// says it was cut. A view of another file is not touched.
TEST(FileView, FileCutWhileViewedReadsZerosAndIsReported) {
  lmrtest::TempDir T;
  const size_t Bytes = size_t(3) << 20;
  const std::string Name = WriteFile(T, "cut", Bytes), Other = WriteFile(T, "other", Bytes);
  TFileStream R(Name, fmOpenRead), O(Other, fmOpenRead);
  const uint8_t* V = R.View();
  const uint8_t* W = O.View();
  if (V == nullptr || W == nullptr) GTEST_SKIP() << "the temporary folder is not on a local file system";
  const std::vector<uint8_t> Before(V, V + Bytes);
  const size_t Page = size_t(sysconf(_SC_PAGESIZE)), Cut = Page * 3 / 2;
  ASSERT_EQ(::truncate(Name.c_str(), off_t(Cut)), 0);
  size_t Changed = 0, NotZero = 0;
  for (size_t i = 0; i < Bytes; i++) {
    if (i < Cut) Changed += V[i] != Before[i];
    else NotZero += V[i] != 0;
  }
  EXPECT_EQ(Changed, 0u);
  EXPECT_EQ(NotZero, 0u);
  EXPECT_TRUE(R.ViewCut());
  EXPECT_FALSE(O.ViewCut());
  EXPECT_EQ(W[Bytes - 1], Before[Bytes - 1]);
}

// A bus error outside every view goes on to what handled it before: here
// the default, which ends the process with that signal.
TEST(FileViewDeathTest, ForeignBusErrorStillEndsTheProcess) {
  lmrtest::TempDir T;
  const std::string Name = WriteFile(T, "view", size_t(2) << 20), Plain = WriteFile(T, "plain", 8192);
  if (TFileStream(Name, fmOpenRead).View() == nullptr) GTEST_SKIP() << "the temporary folder is not on a local file system";
  auto Run = [&] {
    TFileStream R(Name, fmOpenRead);
    if (R.View() == nullptr) std::_Exit(3);
    const int H = ::open(Plain.c_str(), O_RDONLY);
    auto* P = static_cast<volatile uint8_t*>(::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, H, 0));
    if (::ftruncate(::open(Plain.c_str(), O_WRONLY), 0) != 0) std::_Exit(4);
    const uint8_t B = P[4096];  // past the plain mapping's file: a bus error
    std::_Exit(B == 0 ? 5 : 6);
  };
  EXPECT_EXIT(Run(), [](int Status) { return WIFSIGNALED(Status) || (WIFEXITED(Status) && WEXITSTATUS(Status) == 1); },
              "");
}
