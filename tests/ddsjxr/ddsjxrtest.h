// Shared helpers of the DDS and HD Photo tests: raw rows of a frame, PIL's
// reference decodes, PSNR.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/imaging/rawframe.h"
#include "testsupport.h"

namespace ddsjxrtest {

using lmr::imaging::TRawFormat;
using lmr::imaging::TRawFrame;
using Bytes = std::vector<uint8_t>;

inline std::string PilRef() { return lmrtest::SourceDir() + "/tests/ddsjxr/pilref.py"; }

// The frame's rows without padding.
inline Bytes Rows(const TRawFrame& F) {
  // BlackWhite packs eight pixels into a byte, so the width rounds up: 9 pixels take 2 bytes.
  size_t Row = F.Format == TRawFormat::BlackWhite ? (F.Width + 7) / 8
                                                  : F.Width * lmr::imaging::RawBytesPerPixel(F.Format);
  Bytes Out;
  for (uint32_t y = 0; y < F.Height; ++y)
    Out.insert(Out.end(), F.Pixels.begin() + y * F.Stride, F.Pixels.begin() + y * F.Stride + Row);
  return Out;
}

// Formats without a case, Indexed8 and the 16-bit ones among them, get "bgra"; their rows then
// differ in size from the reference unless they too hold four bytes a pixel.
inline const char* LayoutOf(TRawFormat F) {
  switch (F) {
    case TRawFormat::Gray8: return "gray";
    case TRawFormat::GrayAlpha8: return "graya";
    case TRawFormat::BGR24: return "bgr";
    default: return "bgra";
  }
}

// PIL's decode of Path as raw rows of Layout.
inline Bytes PilDecode(const lmrtest::TempDir& T, const std::string& Path, const char* Layout) {
  // Each call with the same T reuses this file, so the bytes are read back before the next decode
  // overwrites them.
  std::string Out = T.file("pil.raw");
  lmrtest::RunToolOk(lmrtest::kPython, {PilRef(), "decode", Path, Out, Layout});
  return lmrtest::ReadFileBytes(Out);
}

inline int MaxDiff(const Bytes& A, const Bytes& B) {
  // A size mismatch answers 1048576, far above the 255 two bytes can differ by, so it fails a
  // small tolerance as well.
  if (A.size() != B.size()) return 1 << 20;
  int M = 0;
  for (size_t i = 0; i < A.size(); ++i) M = std::max(M, std::abs(int(A[i]) - int(B[i])));
  return M;
}

inline double Psnr(const Bytes& A, const Bytes& B) {
  double Sum = 0;
  for (size_t i = 0; i < A.size() && i < B.size(); ++i) Sum += double(int(A[i]) - int(B[i])) * (int(A[i]) - int(B[i]));
  double Mse = Sum / double(std::max<size_t>(1, A.size()));
  // Equal inputs would divide by zero, so 99 dB stands for them; an error of 1 in every byte gives
  // about 48.1 dB.
  return Mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / Mse);
}

}  // namespace ddsjxrtest
