// The replay main that CI runs the fuzz targets with: a fault an input shows
// fails the run and leaves that input, named as libFuzzer names it; inputs
// without a fault pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

struct TReplayCase {
  const char* Input;  // the faulty input (empty: none)
  const char* Flag1;
  const char* Flag2;
  const char* Artifact;  // the prefix of the artifact left ("" none)
};

const char* const kCaseNames[] = {"Whole", "ReadPastTheEnd", "Leak", "HugeAllocation", "Timeout", "ResidentSize"};

class FuzzReplay : public ::testing::TestWithParam<TReplayCase> {};

TEST_P(FuzzReplay, AFaultFailsTheRunAndLeavesItsInput) {
  const TReplayCase& C = GetParam();
  lmrtest::TempDir Dir;
  const fs::path In = fs::path(Dir.path()) / "in", Art = fs::path(Dir.path()) / "art";
  fs::create_directories(In / "sub");
  fs::create_directories(Art);
  lmrtest::WriteFileBytes((In / "a-whole").string(), std::string("whole input"));
  lmrtest::WriteFileBytes((In / "sub" / "b-whole").string(), std::string("another"));
  if (*C.Input != 0) lmrtest::WriteFileBytes((In / "c-fault").string(), std::string(C.Input));
  std::vector<std::string> Args{"-runs=0", "-artifact_prefix=" + Art.string() + "/"};
  for (const char* F : {C.Flag1, C.Flag2})
    if (*F != 0) Args.push_back(F);
  Args.push_back(In.string());
  const lmrtest::ToolResult R = lmrtest::RunTool(LMR_PLANTED_TARGET, Args);
  std::vector<fs::path> Left;
  for (const auto& E : fs::directory_iterator(Art)) Left.push_back(E.path());
  if (*C.Artifact == 0) {
    EXPECT_EQ(R.exitCode, 0) << R.err;
    EXPECT_TRUE(Left.empty());
    EXPECT_NE(R.err.find("Done 2 runs"), std::string::npos) << R.err;
    return;
  }
  EXPECT_NE(R.exitCode, 0) << R.err;
  ASSERT_EQ(Left.size(), 1u) << R.err;
  const std::string Name = Left[0].filename().string();
  // KIND- and the 40 hex digits of the input's SHA-1, holding the input.
  EXPECT_EQ(Name.rfind(C.Artifact, 0), 0u) << Name;
  EXPECT_EQ(Name.size(), std::string(C.Artifact).size() + 40) << Name;
  const std::vector<uint8_t> Kept = lmrtest::ReadFileBytes(Left[0].string());
  EXPECT_EQ(std::string(Kept.begin(), Kept.end()), C.Input);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FuzzReplay,
    ::testing::Values(TReplayCase{"", "", "", ""}, TReplayCase{"R", "", "", "crash-"},
                      TReplayCase{"L leaks", "", "", "leak-"}, TReplayCase{"A", "", "", "crash-"},
                      TReplayCase{"T", "-timeout=1", "", "timeout-"},
                      TReplayCase{"M", "-timeout=600", "-rss_limit_mb=300", "oom-"}),
    [](const ::testing::TestParamInfo<TReplayCase>& I) { return std::string(kCaseNames[I.index]); });

}  // namespace
