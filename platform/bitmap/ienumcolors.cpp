#include "ienumcolors.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "iebitmap.h"
#include "iebitmapint.h"

namespace {

// A set of 24-bit colours (2 MiB of bits). Members are counted once, from
// the bits: adding one is then a single OR, with no test of the word and no
// count that each addition waits for.
class TColorSet {
public:
  TColorSet() : fBits(size_t(1) << 18, 0) {}
  void Add(uint32_t Rgb) { fBits[Rgb >> 6] |= uint64_t(1) << (Rgb & 63); }
  int64_t Count() const {
    int64_t n = 0;
    for (uint64_t w : fBits) n += std::popcount(w);
    return n;
  }

private:
  std::vector<uint64_t> fBits;
};

}  // namespace

int64_t IECalcImageNumColors(const TIEBitmap& Bitmap) {
  if (Bitmap.IsEmpty()) return 0;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  TColorSet set;
  if (pf == ie24RGB || pf == ie32RGB) {
    // The common case without the 16-bit detour: bytes blue, green, red.
    const int n = pf == ie24RGB ? 3 : 4;
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = Bitmap.GetScanLine(y);
      for (int x = 0; x < w; ++x, p += n) set.Add(uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    }
    return set.Count();
  }
  constexpr int kChunk = 1024;
  std::vector<uint16_t> rgb(size_t(kChunk) * 3);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = Bitmap.GetScanLine(y);
    for (int x0 = 0; x0 < w; x0 += kChunk) {
      const int n = std::min(kChunk, w - x0);
      iebmp::RowToRGB16(pf, row, x0, n, Bitmap.GetPalette(), rgb.data());
      for (int i = 0; i < n; ++i) {
        const uint16_t* c = &rgb[size_t(i) * 3];
        set.Add(uint32_t(c[0] >> 8) << 16 | uint32_t(c[1] >> 8) << 8 | uint32_t(c[2] >> 8));
      }
    }
  }
  return set.Count();
}
