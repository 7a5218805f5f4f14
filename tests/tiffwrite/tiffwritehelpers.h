// Helpers of the TIFF writer tests: pattern bitmaps, writing through the
// writer, reading back through our reader, and what independent tools
// (libtiff's tiffinfo, PIL, exiftool) make of a file.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codecs/tiff/tiffilt.h"
#include "codecs/tiff/tiffilt_write.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/rtlstreams.h"
#include "testsupport.h"

namespace tiffw {

// A W x H bitmap of Format with a pattern that differs per pixel and channel.
inline std::unique_ptr<TIEBitmap> Pattern(TIEPixelFormat Format, int W, int H, int Seed = 0) {
  auto b = std::make_unique<TIEBitmap>(W, H, Format);
  for (int y = 0; y < H; ++y) {
    uint8_t* r = b->GetScanLine(y);
    for (int x = 0; x < W; ++x) {
      const uint32_t v = (uint32_t)(x * 37 + y * 91 + Seed * 13 + ((x * y) >> 2));
      switch (Format) {
        case ie1g: IESetBit(r, x, ((x / 3 + y / 2 + Seed) & 1) != 0); break;
        case ie8g:
        case ie8p: r[x] = (uint8_t)v; break;
        case ie16g: {
          const uint16_t s = (uint16_t)(v * 251);
          std::memcpy(r + 2 * x, &s, 2);
          break;
        }
        case ie24RGB:
          r[3 * x] = (uint8_t)v, r[3 * x + 1] = (uint8_t)(v * 3 + 7), r[3 * x + 2] = (uint8_t)(v * 5 + 1);
          break;
        case ie32RGB:
          for (int c = 0; c < 4; ++c) r[4 * x + c] = (uint8_t)(v * (c + 2) + c);
          break;
        case ieCMYK:
          for (int c = 0; c < 4; ++c) r[4 * x + c] = (uint8_t)(v * (2 * c + 1) + 11 * c);
          break;
        case ie48RGB:
          for (int c = 0; c < 3; ++c) {
            const uint16_t s = (uint16_t)(v * 257 * (c + 1) + c * 4099);
            std::memcpy(r + 6 * x + 2 * c, &s, 2);
          }
          break;
        case ie32f: {
          const float f = (float)((v % 1000) / 999.0);
          std::memcpy(r + 4 * x, &f, 4);
          break;
        }
        default: break;
      }
    }
  }
  if (Format == ie8p) {
    TRGB pal[256];
    for (int i = 0; i < 256; ++i) pal[i] = IECreateRGB((uint8_t)(i * 7), (uint8_t)(255 - i), (uint8_t)(i * 3 + 5));
    b->SetPalette(pal, 256);
  }
  return b;
}

// The parameters the front's saver aligns with the pixel format before a save.
inline void AlignToFormat(TIOParams& P, TIEPixelFormat F) {
  auto set = [&](int Bps, int Spp, TIOTIFFPhotometInterpret Ph) {
    P.BitsPerSample = Bps, P.SamplesPerPixel = Spp, P.TIFF_PhotometInterpret = Ph;
  };
  switch (F) {
    case ie1g: set(1, 1, ioTIFF_BLACKISZERO); break;
    case ie8p: set(8, 1, ioTIFF_RGBPALETTE); break;
    case ie8g: set(8, 1, ioTIFF_BLACKISZERO); break;
    case ie16g: set(16, 1, ioTIFF_BLACKISZERO); break;
    case ie32f: set(32, 1, ioTIFF_BLACKISZERO); break;
    case ieCMYK: set(8, 4, ioTIFF_CMYK); break;
    case ie48RGB: set(16, 3, ioTIFF_RGB); break;
    case ieCIELab: set(8, 3, ioTIFF_CIELAB); break;
    case ie32RGB: set(8, 4, ioTIFF_RGB); break;
    default: set(8, 3, ioTIFF_RGB); break;
  }
}

struct TWritten {
  bool Ok = false;
  int32_t Pages = 0;
  std::string Reason;
  std::vector<uint8_t> Bytes;
};

// Writes Bitmap (or tags only) with parameters set up by Setup.
inline TWritten Write(TIEBitmap* Bitmap, const std::function<void(TIOParams&)>& Setup = nullptr,
                      TIOParams* ParamsOut = nullptr) {
  TIOParams own;
  TIOParams& p = ParamsOut != nullptr ? *ParamsOut : own;
  if (Bitmap != nullptr) AlignToFormat(p, Bitmap->PixelFormat());
  if (Setup) Setup(p);
  TMemoryStream s;
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  TWritten w;
  w.Pages = WriteTiffStream(s, false, Bitmap, p, progress);
  w.Ok = !aborting.load();
  w.Reason = progress.Reason;
  w.Bytes = s.Bytes();
  return w;
}

struct TReadBack {
  bool Ok = false;
  int32_t Pages = 0;
  TIEBitmap Bitmap;
  TIEMaskPtr Mask;
  std::vector<std::string> Warnings;
};

// Page Page of the bytes through our reader (native pixel formats on).
inline void ReadBack(const std::vector<uint8_t>& Bytes, TReadBack& Out, int32_t Page = 0,
                     TIOParams* ParamsOut = nullptr, bool Native = true) {
  TIOParams own;
  TIOParams& p = ParamsOut != nullptr ? *ParamsOut : own;
  p.SetTIFF_ImageIndex(Page);
  p.NativePixelFormat = Native;
  TIEMemStream s(Bytes.data(), (int64_t)Bytes.size());
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  ReadTiffStream(&Out.Bitmap, s, Out.Pages, p, progress, false, Out.Mask, true, false, false, false);
  Out.Ok = !aborting.load();
  Out.Warnings = progress.Warnings;
}

// What libtiff reports: tiffinfo -D must run without warnings or errors,
// but for the tags libtiff does not know that are listed in Unknown.
inline void ExpectLibtiffClean(const std::string& Path, const std::vector<int>& Unknown = {}) {
  lmrtest::ToolResult r = lmrtest::RunTool("tiffinfo", {"-D", Path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string err = r.err;
  for (int tag : Unknown) {
    const std::string text = "Warning, Unknown field with tag " + std::to_string(tag) + " ";
    size_t at;
    while ((at = err.find(text)) != std::string::npos) {
      const size_t start = err.rfind('\n', at);
      const size_t from = start == std::string::npos ? 0 : start + 1;
      err.erase(from, err.find('\n', at) + 1 - from);
    }
  }
  EXPECT_EQ(err.find("Warning"), std::string::npos) << r.err;
  EXPECT_EQ(err.find("Error"), std::string::npos) << r.err;
}

// PIL's decode of page Page converted to Mode (empty: as stored): the mode,
// the size and the pixel bytes.
struct TPil {
  std::string Mode;
  int W = 0, H = 0;
  std::string Bytes;
};
inline TPil PilPixels(const std::string& Path, int Page, const std::string& Mode) {
  static const char* kScript =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1]); im.seek(int(sys.argv[2]))\n"
      "if sys.argv[3]: im = im.convert(sys.argv[3])\n"
      "sys.stdout.write('%s %d %d\\n' % (im.mode, im.size[0], im.size[1])); sys.stdout.flush()\n"
      "sys.stdout.buffer.write(im.tobytes())\n";
  lmrtest::ToolResult r = lmrtest::RunToolOk(lmrtest::kPython, {"-c", kScript, Path, std::to_string(Page), Mode});
  TPil p;
  const size_t nl = r.out.find('\n');
  if (nl == std::string::npos) return p;
  char mode[32] = {};
  std::sscanf(r.out.substr(0, nl).c_str(), "%31s %d %d", mode, &p.W, &p.H);
  p.Mode = mode;
  p.Bytes = r.out.substr(nl + 1);
  return p;
}

// The bitmap's pixels as 8-bit R, G, B bytes (PIL's "RGB" layout).
inline std::string RgbBytes(const TIEBitmap& B) {
  std::string s;
  for (int y = 0; y < B.Height(); ++y)
    for (int x = 0; x < B.Width(); ++x) {
      const TRGB c = B.GetPixelRGB(x, y);
      s += (char)c.r, s += (char)c.g, s += (char)c.b;
    }
  return s;
}

}  // namespace tiffw
