// Colour adjustment by example (iecolormatch.h).
#include "platform/bitmap/iecolormatch.h"

#include <array>
#include <cstdint>

#include "platform/bitmap/iebitmap.h"

namespace {

using THistogram = std::array<uint64_t, 256>;

// Counts of each byte value of channel C (0 blue, 1 green, 2 red) of an
// ie24RGB bitmap.
void Count(const TIEBitmap& B, THistogram (&H)[3]) {
  for (auto& h : H) h.fill(0);
  for (int y = 0; y < B.Height(); ++y) {
    const uint8_t* p = B.GetScanLine(y);
    for (int x = 0; x < B.Width(); ++x, p += 3)
      for (int c = 0; c < 3; ++c) ++H[c][p[c]];
  }
}

// For each value of the source: the smallest example value whose cumulative
// share reaches the source value's share (shares compared exactly, as
// cross-multiplied counts).
std::array<uint8_t, 256> MatchTable(const THistogram& Source, uint64_t SourceTotal, const THistogram& Example,
                                    uint64_t ExampleTotal) {
  std::array<uint8_t, 256> T{};
  uint64_t CumS = 0, CumE = Example[0];
  int u = 0;
  for (int v = 0; v < 256; ++v) {
    CumS += Source[v];
    // Source share CumS / SourceTotal against CumE / ExampleTotal.
    while (u < 255 && __uint128_t(CumE) * SourceTotal < __uint128_t(CumS) * ExampleTotal) CumE += Example[++u];
    T[v] = uint8_t(u);
  }
  return T;
}

}  // namespace

bool IEAdjustColorsByExample(TIEBitmap& Bitmap, const TIEBitmap& Example) {
  if (Bitmap.PixelFormat() != ie24RGB || Bitmap.IsEmpty() || Example.IsEmpty()) return false;
  TIEBitmap Converted;
  const TIEBitmap* Ex = &Example;
  if (Example.PixelFormat() != ie24RGB) {
    Converted.Allocate(Example.Width(), Example.Height(), ie24RGB);
    Converted.CopyAndConvertFormat(Example);
    if (Converted.PixelFormat() != ie24RGB || Converted.IsEmpty()) return false;
    Ex = &Converted;
  }
  THistogram HS[3], HE[3];
  Count(Bitmap, HS);
  Count(*Ex, HE);
  const uint64_t TS = uint64_t(Bitmap.Width()) * uint64_t(Bitmap.Height());
  const uint64_t TE = uint64_t(Ex->Width()) * uint64_t(Ex->Height());
  std::array<uint8_t, 256> Map[3];
  for (int c = 0; c < 3; ++c) Map[c] = MatchTable(HS[c], TS, HE[c], TE);
  for (int y = 0; y < Bitmap.Height(); ++y) {
    uint8_t* p = Bitmap.GetScanLine(y);
    for (int x = 0; x < Bitmap.Width(); ++x, p += 3)
      for (int c = 0; c < 3; ++c) p[c] = Map[c][p[c]];
  }
  return true;
}
