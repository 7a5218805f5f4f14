// Drawing checks shared by the layer and annotation tests: colours, a white
// background, pixel probes with a small tolerance for antialiasing, and
// counts of pixels inside and outside a box.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/bitmap/ielayers.h"

namespace annottest {

// 0x00BBGGRR colours.
constexpr int32_t kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000, kYellow = 0x00FFFF;
inline TRGB White() { return IECreateRGB(255, 255, 255); }
inline TRGB Red() { return IECreateRGB(255, 0, 0); }
inline TRGB Green() { return IECreateRGB(0, 255, 0); }
inline TRGB Blue() { return IECreateRGB(0, 0, 255); }
inline TRGB Yellow() { return IECreateRGB(255, 255, 0); }

// Equal within 2 per channel (blending rounds).
inline bool Same(TRGB a, TRGB b) {
  return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2;
}

struct TProbe {
  int X, Y;
  TRGB Want;
};

inline void ExpectProbes(const TIEBitmap& B, const std::vector<TProbe>& Probes) {
  for (const TProbe& P : Probes) {
    const TRGB c = B.GetPixelRGB(P.X, P.Y);
    EXPECT_TRUE(Same(c, P.Want)) << "at (" << P.X << ", " << P.Y << "): " << int(c.r) << "," << int(c.g) << ","
                                 << int(c.b) << " instead of " << int(P.Want.r) << "," << int(P.Want.g) << ","
                                 << int(P.Want.b);
  }
}

// Entry 0 of Layers: a white ie24RGB image.
inline void WhiteBackground(TIELayerList& Layers, int W, int H) {
  TIEImageLayer& Bg = Layers.AppendImageLayer();
  Bg.Bitmap().Allocate(W, H, ie24RGB);
  Bg.Bitmap().Fill(255);
}

inline void WhiteBitmap(TIEBitmap& B, int W, int H) {
  B.Allocate(W, H, ie24RGB);
  B.Fill(255);
}

// Right and bottom excluded.
struct TBox {
  int Left, Top, Right, Bottom;
  bool Has(int x, int y) const { return x >= Left && x < Right && y >= Top && y < Bottom; }
};

inline int CountWhere(const TIEBitmap& B, const std::function<bool(int, int)>& Where,
                      const std::function<bool(TRGB)>& Is) {
  int n = 0;
  for (int y = 0; y < B.Height(); ++y)
    for (int x = 0; x < B.Width(); ++x) n += Where(x, y) && Is(B.GetPixelRGB(x, y)) ? 1 : 0;
  return n;
}
inline int CountInside(const TIEBitmap& B, TBox Box, const std::function<bool(TRGB)>& Is) {
  return CountWhere(B, [&](int x, int y) { return Box.Has(x, y); }, Is);
}
inline int CountOutside(const TIEBitmap& B, TBox Box, const std::function<bool(TRGB)>& Is) {
  return CountWhere(B, [&](int x, int y) { return !Box.Has(x, y); }, Is);
}

// The colour rows of an ie24RGB bitmap.
inline std::vector<uint8_t> Rows(const TIEBitmap& B) {
  std::vector<uint8_t> R;
  for (int y = 0; y < B.Height(); ++y) R.insert(R.end(), B.GetScanLine(y), B.GetScanLine(y) + B.Width() * 3);
  return R;
}

}  // namespace annottest
