// Helpers of the TGA, PCX/DCX, PNM, WBMP and raw pixel tests: running a
// reader or writer on bytes with its reason and warnings, test pictures,
// independent decoders (PIL, netpbm) and byte building.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/bytereader.h"
#include "rasterhelpers.h"

namespace codectest {

using rastertest::TRgba;

constexpr const char* kConvert = "/usr/bin/convert";

// What a reader or writer left in its progress record.
struct TOutcome {
  bool Ok = false;
  std::string Reason;
  std::vector<std::string> Warnings;
  bool Warned(const std::string& Part) const {
    for (const auto& w : Warnings)
      if (w.find(Part) != std::string::npos) return true;
    return false;
  }
};

inline TOutcome OutcomeOf(rastertest::TSilentProgress& P) {
  return TOutcome{!P.Aborting, P.Rec.Reason, P.Rec.Warnings};
}

// A row of a broken-input table: failed with a reason holding Expect, or
// loaded with a warning holding it (no check for an empty Expect).
inline void ExpectOutcome(const TOutcome& Out, bool Ok, const std::string& Expect) {
  EXPECT_EQ(Out.Ok, Ok) << Out.Reason;
  if (!Ok) {
    EXPECT_NE(Out.Reason.find(Expect), std::string::npos) << Out.Reason;
  } else if (!Expect.empty()) {
    EXPECT_TRUE(Out.Warned(Expect)) << (Out.Warnings.empty() ? "no warning" : Out.Warnings[0]);
  }
}

// Runs Read on a stream over Data.
inline TOutcome ReadBytes(const std::vector<uint8_t>& Data, const std::function<void(TStream&, TProgressRec&)>& Read) {
  TIEMemStream s(Data.data(), int64_t(Data.size()));
  rastertest::TSilentProgress p;
  Read(s, p.Rec);
  return OutcomeOf(p);
}

// Runs Write into a memory stream and gives its bytes.
inline std::vector<uint8_t> WriteBytes(const std::function<void(TStream&, TProgressRec&)>& Write,
                                       TOutcome* Outcome = nullptr) {
  TMemoryStream s;
  rastertest::TSilentProgress p;
  Write(s, p.Rec);
  if (Outcome) *Outcome = OutcomeOf(p);
  else EXPECT_FALSE(p.Aborting) << p.Rec.Reason;
  return s.Bytes();
}

// A stream that takes at most Limit bytes (a full disk).
class TShortStream : public TMemoryStream {
public:
  explicit TShortStream(int64_t Limit) : fLimit(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t n = std::max<int64_t>(0, std::min(Count, fLimit - Position()));
    return TMemoryStream::Write(Buffer, n);
  }

private:
  int64_t fLimit;
};

// A picture of bands of Colours colours (ie24RGB), Seed shifting the bands.
inline void Picture(TIEBitmap& B, int W, int H, int Colours, int Seed = 0) {
  B.Allocate(W, H, ie24RGB);
  for (int y = 0; y < H; ++y) {
    TRGB* p = reinterpret_cast<TRGB*>(B.GetScanLine(y));
    for (int x = 0; x < W; ++x) {
      const int k = (x / 3 + y / 2 + Seed) % Colours;
      p[x] = IECreateRGB(uint8_t(k * 37 + 3), uint8_t(255 - k * 17), uint8_t(k * 91 + 11));
    }
  }
}

// A noisy picture of every colour (no runs).
inline void NoisePicture(TIEBitmap& B, int W, int H, uint32_t Seed) {
  rastertest::TRandom r(Seed);
  B.Allocate(W, H, ie24RGB);
  for (int y = 0; y < H; ++y) {
    uint8_t* p = B.GetScanLine(y);
    for (int x = 0; x < 3 * W; ++x) p[x] = uint8_t(r.Next() >> 7);
  }
}

// Our bitmap as RGBA, with a mask as its alpha when given.
inline TRgba Rgba(TIEBitmap& B, TIEMask* Mask = nullptr) {
  if (Mask) B.CopyFromTIEMask(*Mask);
  return rastertest::FromBitmap(B);
}

// Runs a python script with /usr/bin/python3 (PIL available), arguments after it.
inline void Python(const std::string& Script, const std::vector<std::string>& Args) {
  std::vector<std::string> a = {"-c", Script};
  a.insert(a.end(), Args.begin(), Args.end());
  lmrtest::RunToolOk(lmrtest::kPython, a);
}

// The test gradient of 37 x 23 pixels (Mode "RGB" or "RGBA", alpha varying
// too) saved by PIL as File (format by its extension); with Gray also a
// grey copy as GrayFile.
inline void Gradient(const std::string& File, const std::string& Mode = "RGB", const std::string& GrayFile = "") {
  Python(
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.new('RGBA', (37, 23))\n"
      "im.putdata([((x * 7) % 256, (y * 11) % 256, (x * y) % 256, (x * 13 + y) % 256) for y in range(23) for x in "
      "range(37)])\n"
      "im.convert(sys.argv[2]).save(sys.argv[1])\n"
      "if sys.argv[3]: im.convert('L').save(sys.argv[3])\n",
      {File, Mode, GrayFile});
}

// A picture of W x H saved by PIL as File (format by its extension) whose
// rows mix noise with runs of one colour, large enough that coded data cross
// the readers' 64 KiB blocks many times.
inline void BlockCrossing(const std::string& File, int W = 320, int H = 240) {
  Python(
      "import sys, random\n"
      "from PIL import Image\n"
      "w, h = int(sys.argv[2]), int(sys.argv[3])\n"
      "random.seed(7)\n"
      "px = []\n"
      "for y in range(h):\n"
      "    for x in range(w):\n"
      "        if (x // 40 + y // 16) % 2: px.append(((y * 3) % 256, 200, (x // 40) * 20))\n"
      "        else: px.append((random.randrange(256), random.randrange(256), random.randrange(256)))\n"
      "im = Image.new('RGB', (w, h))\n"
      "im.putdata(px)\n"
      "im.save(sys.argv[1])\n",
      {File, std::to_string(W), std::to_string(H)});
}

// Decodes a file with a netpbm converter (e.g. "tgatoppm") to PAM and then
// to RGBA through PIL.
inline TRgba NetpbmDecode(const std::string& Tool, const std::string& File, lmrtest::TempDir& Dir) {
  const auto r = lmrtest::RunToolOk(Tool, {File});
  const std::string Pnm = Dir.file("netpbm-" + std::to_string(std::hash<std::string>()(File)) + ".pnm");
  lmrtest::WriteFileBytes(Pnm, r.out);
  return rastertest::PilDecodeOne(Pnm);
}

// Decodes a file with ImageMagick (through a PNG) to RGBA.
inline TRgba MagickDecode(const std::string& File, lmrtest::TempDir& Dir) {
  const std::string Png = Dir.file("magick-" + std::to_string(std::hash<std::string>()(File)) + ".png");
  lmrtest::RunToolOk(kConvert, {File, Png});
  return rastertest::PilDecodeOne(Png);
}

// Little-endian byte building.
inline void Le16(std::vector<uint8_t>& v, unsigned x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
inline void Le32(std::vector<uint8_t>& v, uint32_t x) {
  Le16(v, x & 0xFFFF);
  Le16(v, x >> 16);
}
inline void Append(std::vector<uint8_t>& v, const std::vector<uint8_t>& w) { v.insert(v.end(), w.begin(), w.end()); }
inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace codectest
