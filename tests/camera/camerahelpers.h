// Helpers of the camera RAW, CRW and JPEG 2000 tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "record/ieprogress.h"
#include "record/ieiolib.h"
#include "platform/rtl/rtlstreams.h"

namespace cameratest {

using Bytes = std::vector<uint8_t>;

struct TProgress {
  std::atomic<bool> Aborting{false};
  TProgressRec Rec = TProgressRec::Silent(&Aborting);
  bool Ok() const { return !Aborting.load(); }
};

// The codec library of the build's program folder, for every test.
class TLibraryEnvironment : public ::testing::Environment {
public:
  void SetUp() override { IESetProgramFolder(LMR_TEST_PROGRAM_DIR); }
};

inline bool Contains(const std::string& S, const std::string& Part) { return S.find(Part) != std::string::npos; }

}  // namespace cameratest
