// Bitmaps with known content and exact comparisons for the layer and
// vector file tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "iebitmap.h"

namespace ientest {

// W x H of format F with a pattern that differs by Seed.
inline void Fill(TIEBitmap& B, int W, int H, TIEPixelFormat F, int Seed) {
  B.Allocate(W, H, F);
  for (int y = 0; y < H; ++y) {
    uint8_t* p = B.GetScanLine(y);
    for (int i = 0; i < B.RowLen(); ++i) p[i] = uint8_t(i * 7 + y * 13 + Seed);
  }
}

// Same size, format, pixels and alpha values.
inline ::testing::AssertionResult SameBitmap(const TIEBitmap& A, const TIEBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height() || A.PixelFormat() != B.PixelFormat())
    return ::testing::AssertionFailure() << A.Width() << "x" << A.Height() << " format " << A.PixelFormat() << " vs "
                                         << B.Width() << "x" << B.Height() << " format " << B.PixelFormat();
  const size_t Row = size_t((int64_t(A.Width()) * A.BitCount() + 7) / 8);
  for (int y = 0; y < A.Height(); ++y)
    if (std::memcmp(A.GetScanLine(y), B.GetScanLine(y), Row) != 0)
      return ::testing::AssertionFailure() << "row " << y << " differs";
  if (A.HasAlphaChannel() != B.HasAlphaChannel()) return ::testing::AssertionFailure() << "alpha channel differs";
  return A.HasAlphaChannel() ? SameBitmap(*A.GetAlphaChannel(), *B.GetAlphaChannel())
                             : ::testing::AssertionSuccess();
}

}  // namespace ientest
