// Helpers of the document writer tests: PPM pixels of the renderers'
// output, the mean error between two pixel lists.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport.h"

namespace doctest {

// Pixels of a PPM (P6) file (comment lines allowed in the header).
inline std::vector<uint8_t> Ppm(const std::string& File, int& W, int& H) {
  const std::vector<uint8_t> f = lmrtest::ReadFileBytes(File);
  size_t i = 2;
  int v[3] = {0, 0, 0};
  for (int& n : v) {
    while (i < f.size() && (std::isspace(f[i]) || f[i] == '#')) {
      if (f[i] == '#')
        while (i < f.size() && f[i] != '\n') ++i;
      else
        ++i;
    }
    while (i < f.size() && std::isdigit(f[i])) n = n * 10 + (f[i++] - '0');
  }
  W = v[0];
  H = v[1];
  return std::vector<uint8_t>(f.begin() + (long)std::min(i + 1, f.size()), f.end());
}

inline double MeanError(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
  EXPECT_EQ(A.size(), B.size());
  if (A.size() != B.size() || A.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < A.size(); ++i) sum += std::abs(A[i] - B[i]);
  return sum / A.size();
}

}  // namespace doctest
