// Helpers of the raster codec tests: decoding with an independent decoder
// (python3-pil) and reading our bitmaps as RGBA.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "record/ieprogress.h"
#include "testsupport.h"

namespace rastertest {

// An RGBA picture (row-major, top row first).
struct TRgba {
  int W = 0, H = 0;
  std::vector<uint8_t> Px;  // 4 bytes per pixel
  const uint8_t* At(int x, int y) const { return &Px[(size_t(y) * W + x) * 4]; }
};

// Decodes each file with PIL (frame Frame, converted to RGBA) into a map
// name -> picture; files PIL refuses are missing from the map.
inline std::map<std::string, TRgba> PilDecode(const std::vector<std::string>& Files, int Frame = 0) {
  lmrtest::TempDir dir;
  std::string list;
  for (const auto& f : Files) list += f + "\n";
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "out = sys.argv[1]; frame = int(sys.argv[2])\n"
      "for i, line in enumerate(sys.stdin.read().splitlines()):\n"
      "    try:\n"
      "        im = Image.open(line)\n"
      "        if frame: im.seek(frame)\n"
      "        im = im.convert('RGBA')\n"
      "        with open('%s/%d.raw' % (out, i), 'wb') as f:\n"
      "            f.write(b'%d %d\\n' % im.size)\n"
      "            f.write(im.tobytes())\n"
      "    except Exception as e:\n"
      "        pass\n";
  lmrtest::RunToolOk(lmrtest::kPython, {"-c", script, dir.path(), std::to_string(Frame)}, list);
  std::map<std::string, TRgba> result;
  for (size_t i = 0; i < Files.size(); ++i) {
    std::ifstream in(dir.file(std::to_string(i) + ".raw"), std::ios::binary);
    if (!in) continue;
    TRgba p;
    in >> p.W >> p.H;
    in.get();
    p.Px.resize(size_t(p.W) * p.H * 4);
    in.read(reinterpret_cast<char*>(p.Px.data()), std::streamsize(p.Px.size()));
    result[Files[i]] = std::move(p);
  }
  return result;
}

inline TRgba PilDecodeOne(const std::string& File, int Frame = 0) {
  auto m = PilDecode({File}, Frame);
  EXPECT_EQ(m.count(File), 1u) << "PIL cannot decode " << File;
  return m.count(File) ? m[File] : TRgba();
}

// Our bitmap as RGBA (alpha from the alpha channel, 255 without one).
inline TRgba FromBitmap(const TIEBitmap& B) {
  TRgba p;
  p.W = B.Width();
  p.H = B.Height();
  p.Px.resize(size_t(p.W) * p.H * 4);
  const TIEBitmap* a = B.GetAlphaChannel();
  for (int y = 0; y < p.H; ++y)
    for (int x = 0; x < p.W; ++x) {
      const TRGB c = B.GetPixelRGB(x, y);
      uint8_t* d = &p.Px[(size_t(y) * p.W + x) * 4];
      d[0] = c.r;
      d[1] = c.g;
      d[2] = c.b;
      d[3] = a ? a->GetScanLine(y)[x] : 255;
    }
  return p;
}

// Compares two pictures; colours only where both are opaque (a transparent
// pixel's colour is not defined), alpha compared as opaque/transparent.
// Tolerance: largest difference allowed per channel.
inline ::testing::AssertionResult SamePicture(const TRgba& A, const TRgba& B, bool CompareAlpha = true,
                                              int Tolerance = 0) {
  if (A.W != B.W || A.H != B.H)
    return ::testing::AssertionFailure() << "size " << A.W << "x" << A.H << " vs " << B.W << "x" << B.H;
  for (int y = 0; y < A.H; ++y)
    for (int x = 0; x < A.W; ++x) {
      const uint8_t* a = A.At(x, y);
      const uint8_t* b = B.At(x, y);
      if (CompareAlpha && ((a[3] == 0) != (b[3] == 0)))
        return ::testing::AssertionFailure()
               << "alpha at " << x << "," << y << ": " << int(a[3]) << " vs " << int(b[3]);
      if (CompareAlpha && a[3] == 0) continue;
      if (std::abs(a[0] - b[0]) > Tolerance || std::abs(a[1] - b[1]) > Tolerance || std::abs(a[2] - b[2]) > Tolerance)
        return ::testing::AssertionFailure()
               << "pixel at " << x << "," << y << ": " << int(a[0]) << "," << int(a[1]) << "," << int(a[2]) << " vs "
               << int(b[0]) << "," << int(b[1]) << "," << int(b[2]);
    }
  return ::testing::AssertionSuccess();
}

// A progress record over a flag of the test.
struct TSilentProgress {
  std::atomic<bool> Aborting{false};
  TProgressRec Rec = TProgressRec::Silent(&Aborting);
};

// A deterministic pseudo-random generator for test pictures.
struct TRandom {
  uint32_t s;
  explicit TRandom(uint32_t Seed) : s(Seed ? Seed : 1) {}
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

}  // namespace rastertest
