// BMP reader and writer.
#include "codecs/raster/bmpfilt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "codecs/raster/neurquant.h"
#include "codecs/tiffjpeg/iebufstreams.h"

namespace {

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Reports a percentage only when it changed; false when aborted.
bool ProgressIfChanged(TProgressRec& Progress, int Per, int& Last) {
  if (Per != Last) {
    Last = Per;
    return Progress.DoProgress(Per);
  }
  return !Progress.IsAborting();
}

// Shifts right by N (left for a negative N) without undefined behaviour.
inline uint64_t ShiftBy(uint64_t v, int n) {
  if (n >= 64 || n <= -64) return 0;
  return n >= 0 ? v >> n : v << (-n);
}

// Number of consecutive set bits from the lowest set bit.
int MaskWidth(uint32_t m) {
  if (m == 0) return 0;
  int low = 0;
  while (((m >> low) & 1) == 0) ++low;
  int w = 0;
  while (low + w < 32 && ((m >> (low + w)) & 1) != 0) ++w;
  return w;
}
int LowestBit(uint32_t m) {
  if (m == 0) return 0;
  int low = 0;
  while (((m >> low) & 1) == 0) ++low;
  return low;
}

// Bytes the stream still holds after its position.
int64_t Remaining(TStream& s) { return std::max<int64_t>(0, s.Size() - s.Position()); }

// An image larger than this many pixels must be backed by data in the
// stream: RLE runs expand data about 128 times (256 leaves room), and
// uncompressed data shorter than a 64th of its rows is not worth a picture.
constexpr int64_t kFreePixels = int64_t(1) << 24;
constexpr int64_t kMaxRleExpansion = 256;
constexpr int64_t kMinRawShare = 64;

struct TRleTarget {
  TIEBitmap& Bitmap;
  const TRGB* Map;  // 256 entries
  bool Native;
  bool TopDown;
  int Width, Height;
  void Put(int x, int r, uint8_t idx) const {
    if (x < 0 || x >= Width || r < 0 || r >= Height) return;
    const int row = TopDown ? r : Height - 1 - r;
    uint8_t* p = Bitmap.GetScanLine(row);
    if (Native)
      p[x] = idx;
    else
      std::memcpy(p + 3 * x, &Map[idx], 3);
  }
};

void DecodeBmpRle(const uint8_t* buf, int64_t len, const TRleTarget& T, TProgressRec& Progress, bool Rle4) {
  // Pixels beyond the right edge are dropped (for RLE8 too: writing them
  // over the row's last pixel would corrupt it).
  int x = 0, r = 0;
  int last = -1;
  const double step = T.Height > 0 ? 100.0 / T.Height : 0;
  auto put = [&](uint8_t idx) {
    T.Put(x, r, idx);
    if (x < T.Width) ++x;
  };
  int64_t i = 0;
  while (i + 1 < len) {
    const uint8_t n = buf[i], c = buf[i + 1];
    i += 2;
    if (n != 0) {
      for (int k = 0; k < n; ++k) put(Rle4 ? uint8_t((k & 1) ? (c & 0x0F) : (c >> 4)) : c);
    } else if (c == 0) {
      ++r;
      x = 0;
      if (r >= T.Height) return;
      if (!ProgressIfChanged(Progress, int(step * r), last)) return;
    } else if (c == 1) {
      return;
    } else if (c == 2) {
      if (i + 1 >= len) return;
      x = std::min(x + buf[i], T.Width);
      r += buf[i + 1];
      i += 2;
    } else {
      const int k = c;
      if (Rle4) {
        const int bytes = (k + 1) / 2;
        for (int j = 0; j < k; ++j) {
          const int64_t at = i + j / 2;
          const uint8_t b = at < len ? buf[at] : 0;
          put(uint8_t((j & 1) ? (b & 0x0F) : (b >> 4)));
        }
        i += bytes + (bytes & 1);
      } else {
        for (int j = 0; j < k; ++j) put(i + j < len ? buf[i + j] : 0);
        i += k + (k & 1);
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader

void ReadBmpStream(TStream& Stream, TIEBitmap& Bitmap, int64_t BlockSize, TIOParams& IOParams, TProgressRec& Progress,
                   bool Preview, bool ResourceMode, TIEMaskPtr& AlphaMask, bool IgnoreAlpha) {
  const int64_t start = Stream.Position();
  ResourceMode = ResourceMode || IOParams.IsResource;
  uint16_t type = 0x4D42;
  int64_t fileSize = 0, pixOffset = 0;
  if (ResourceMode) {
    fileSize = Stream.Size();
  } else {
    uint8_t fh[14];
    if (Stream.Read(fh, 14) != 14) {
      Progress.SetAborting();
      return;
    }
    type = Get16(fh);
    fileSize = Get32(fh + 2);
    pixOffset = Get32(fh + 10);
  }
  if (fileSize != 0 && BlockSize < 1) BlockSize = fileSize;
  if (type != 0x4D42) {
    Progress.SetAborting();
    return;
  }
  uint8_t hs[4];
  if (Stream.Read(hs, 4) != 4) {
    Progress.SetAborting();
    return;
  }
  const uint32_t headerSize = Get32(hs);
  if (int64_t(headerSize) > Remaining(Stream) + 4) {
    Progress.SetAborting();
    return;
  }
  Stream.Seek(-4, soCurrent);
  IOParams.FreeColorMap();

  int64_t width = 0, height = 0;
  int bits = 0;
  uint32_t compression = 0, dataSize = 0, colorsUsed = 0;
  int32_t ppmX = 0, ppmY = 0;
  uint32_t masks[4] = {0, 0, 0, 0};
  bool haveMasks = false;
  std::vector<TRGB> colorMap;

  if (headerSize == 12) {
    uint8_t h[12];
    Stream.Read(h, 12);
    width = Get16(h + 4);
    height = Get16(h + 6);
    bits = Get16(h + 10);
    IOParams.BMP_Version = ioBMP_BMOS2V1;
    IOParams.SetDpiX(IEParamsGlobalSettings().DefaultDPIX);
    IOParams.SetDpiY(IEParamsGlobalSettings().DefaultDPIY);
    if (bits <= 8) {
      const int n = 1 << bits;
      std::vector<uint8_t> t(size_t(n) * 3, 0);
      Stream.Read(t.data(), int64_t(t.size()));
      colorMap.resize(n);
      for (int i = 0; i < n; ++i) colorMap[i] = IECreateRGB(t[3 * i + 2], t[3 * i + 1], t[3 * i]);
    }
  } else {
    uint8_t h[124];
    std::memset(h, 0, sizeof(h));
    if (headerSize == 108 || headerSize == 124) {
      Stream.Read(h, headerSize);
    } else {
      Stream.Read(h, std::min<uint32_t>(headerSize, 64));
      if (headerSize > 64) Stream.Seek(int64_t(headerSize) - 64, soCurrent);
    }
    width = int32_t(Get32(h + 4));
    height = int32_t(Get32(h + 8));
    bits = Get16(h + 14);
    compression = Get32(h + 16);
    dataSize = Get32(h + 20);
    ppmX = int32_t(Get32(h + 24));
    ppmY = int32_t(Get32(h + 28));
    colorsUsed = Get32(h + 32);
    switch (headerSize) {
      case 40:
        IOParams.BMP_Version = ioBMP_BM3;
        break;
      case 64:
        IOParams.BMP_Version = ioBMP_BMOS2V2;
        break;
      case 108:
        IOParams.BMP_Version = ioBMP_V4;
        break;
      case 124:
        IOParams.BMP_Version = ioBMP_V5;
        break;
      default:
        IOParams.BMP_Version = ioBMP_BM;
        break;
    }
    if (compression == 3) {
      haveMasks = true;
      if (headerSize == 108 || headerSize == 124) {
        for (int i = 0; i < 4; ++i) masks[i] = Get32(h + 40 + 4 * i);
      } else if (headerSize >= 52 && headerSize != 64) {
        // Headers of 52 bytes and more (other than the OS/2 one) hold the
        // colour masks themselves, and from 56 bytes the alpha mask.
        for (int i = 0; i < 3; ++i) masks[i] = Get32(h + 40 + 4 * i);
        masks[3] = headerSize >= 56 ? Get32(h + 52) : 0;
      } else {
        uint8_t m[16];
        std::memset(m, 0, sizeof(m));
        if (bits == 16)
          Stream.Read(m, 12);
        else if (bits == 32)
          Stream.Read(m, 16);
        for (int i = 0; i < 4; ++i) masks[i] = Get32(m + 4 * i);
        // Most such files hold only the three colour masks: a fourth one that
        // lies inside the pixel data is the first pixel, not an alpha mask.
        if (bits == 32 && pixOffset != 0 && start + pixOffset <= Stream.Position() - 4) masks[3] = 0;
      }
    }
    // Resolution: pixels per metre to dots per inch, halves to even.
    int32_t dx = IERoundToInt(ppmX / 100.0 * 2.54);
    int32_t dy = IERoundToInt(ppmY / 100.0 * 2.54);
    IOParams.SetDpiX(dx == 0 ? IEParamsGlobalSettings().DefaultDPIX : dx);
    IOParams.SetDpiY(dy == 0 ? IEParamsGlobalSettings().DefaultDPIY : dy);
    int64_t n = colorsUsed > 256 ? 0 : colorsUsed;
    if (n == 0 && bits <= 8) n = int64_t(1) << bits;
    if (n >= 1 && bits <= 8) {
      std::vector<uint8_t> t(size_t(n) * 4, 0);
      Stream.Read(t.data(), int64_t(t.size()));
      colorMap.resize(size_t(n));
      for (int64_t i = 0; i < n; ++i) colorMap[i] = IECreateRGB(t[4 * i + 2], t[4 * i + 1], t[4 * i]);
    }
  }
  if (!colorMap.empty()) IOParams.SetColorMap(colorMap.data(), int32_t(colorMap.size()));

  // Dimensions: a negative height marks a top-down image.
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (width < 0 || width > IEMaxBitmapSide || height > IEMaxBitmapSide) {
    Progress.SetAborting();
    return;
  }
  const int w = int(width), hgt = int(height);
  IOParams.SetWidth(w);
  IOParams.SetHeight(hgt);
  IOParams.OriginalWidth = w;
  IOParams.OriginalHeight = hgt;
  IOParams.SetImageCount(1);
  if (compression == 0 || compression == 3)
    IOParams.BMP_Compression = ioBMP_UNCOMPRESSED;
  else if (compression == 1 || compression == 2)
    IOParams.BMP_Compression = ioBMP_RLE;

  if (pixOffset != 0 && start + pixOffset != Stream.Position()) Stream.SetPosition(start + pixOffset);
  int64_t compLen = dataSize;
  if (BlockSize > 0) compLen = BlockSize - (Stream.Position() - start);
  compLen = std::clamp<int64_t>(compLen, 0, Remaining(Stream));

  // Sample layout (set also for parameters-only reads).
  switch (bits) {
    case 1:
      IOParams.BitsPerSample = 1;
      IOParams.SamplesPerPixel = 1;
      break;
    case 4:
      IOParams.BitsPerSample = 4;
      IOParams.SamplesPerPixel = 1;
      break;
    case 8:
      IOParams.BitsPerSample = 8;
      IOParams.SamplesPerPixel = 1;
      break;
    case 16:
      IOParams.BitsPerSample = 5;
      IOParams.SamplesPerPixel = 3;
      break;
    case 24:
      IOParams.BitsPerSample = 8;
      IOParams.SamplesPerPixel = 3;
      break;
    case 32:
      IOParams.BitsPerSample = 8;
      IOParams.SamplesPerPixel = 4;
      break;
    default:
      break;
  }
  const bool paramsOnly = Preview || w == 0 || hgt == 0;
  if (paramsOnly) return;

  // What the decoder can do at all: other depths and compressions would give
  // an empty picture reported as a success.
  const bool supported = (bits == 1 && compression == 0) || (bits == 4 && (compression == 0 || compression == 2)) ||
                         (bits == 8 && (compression == 0 || compression == 1)) || bits == 16 || bits == 24 ||
                         bits == 32;
  if (!supported) {
    Progress.SetAborting();
    return;
  }
  // A header that claims far more pixels than the data can hold is refused
  // before anything is allocated.
  const int64_t pixels = int64_t(w) * hgt;
  const bool rleData = (bits == 4 && compression == 2) || (bits == 8 && compression == 1);
  const int64_t needed = rleData ? pixels / kMaxRleExpansion : IERowLength(w, bits) * hgt / kMinRawShare;
  if (pixels > kFreePixels && needed > Remaining(Stream)) {
    Progress.SetAborting();
    return;
  }

  const bool native = IOParams.NativePixelFormat;
  // The grey layout of 16-bit images (a mask of all ones).
  uint32_t m16[3] = {0x7C00, 0x03E0, 0x001F};
  if (bits == 16 && compression == 3) {
    m16[0] = masks[0];
    m16[1] = masks[1];
    m16[2] = masks[2];
  }
  const int wR = MaskWidth(m16[0]), wG = MaskWidth(m16[1]), wB = MaskWidth(m16[2]);
  const bool grey16 = bits == 16 && (wR == 32 || wG == 32 || wB == 32);

  TIEPixelFormat pf = ie24RGB;
  if (bits == 1)
    pf = ie1g;
  else if ((bits == 4 || bits == 8) && native)
    pf = ie8p;
  else if (bits == 16 && grey16 && native)
    pf = ie16g;
  if (!Bitmap.Allocate(w, hgt, pf)) {
    Progress.SetAborting();
    return;
  }
  const int64_t rowLen = IERowLength(w, bits);
  const double step = 100.0 / hgt;
  int last = -1;
  auto rowOf = [&](int r) { return topDown ? r : hgt - 1 - r; };

  // Colour map of 256 entries; indices past the file's table are black.
  TRGB map[256] = {};
  for (size_t i = 0; i < colorMap.size() && i < 256; ++i) map[i] = colorMap[i];
  if (pf == ie8p) {
    Bitmap.SetPalette(map, 256);
  }

  std::vector<uint8_t> row(size_t(rowLen) + 32, 0);
  switch (bits) {
    case 1: {
      const int64_t n = std::min<int64_t>(rowLen, Bitmap.RowLen());
      for (int r = 0; r < hgt; ++r) {
        if (!ProgressIfChanged(Progress, int(step * r), last)) break;
        std::fill(row.begin(), row.end(), 0);
        Stream.Read(row.data(), rowLen);
        std::memcpy(Bitmap.GetScanLine(rowOf(r)), row.data(), size_t(n));
      }
      if (colorMap.size() == 2 && colorMap[0] == IECreateRGB(255, 255, 255) && colorMap[1] == IECreateRGB(0, 0, 0))
        IEInvertBitmapBits(Bitmap);
      break;
    }
    case 4:
    case 8: {
      if (compression == 0) {
        if (pf == ie8p) Bitmap.SetPaletteUsed(bits == 4 ? 16 : 256);
        for (int r = 0; r < hgt; ++r) {
          if (!ProgressIfChanged(Progress, int(step * r), last)) break;
          std::fill(row.begin(), row.end(), 0);
          Stream.Read(row.data(), rowLen);
          uint8_t* d = Bitmap.GetScanLine(rowOf(r));
          for (int x = 0; x < w; ++x) {
            const uint8_t idx = bits == 8 ? row[x] : ((x & 1) ? (row[x >> 1] & 0x0F) : (row[x >> 1] >> 4));
            if (pf == ie8p)
              d[x] = idx;
            else
              std::memcpy(d + 3 * x, &map[idx], 3);
          }
        }
      } else {
        if (pf == ie8p) Bitmap.SetPaletteUsed(bits == 4 ? 16 : 256);
        std::vector<uint8_t> buf(size_t(compLen), 0);
        Stream.Read(buf.data(), compLen);
        TRleTarget T{Bitmap, map, pf == ie8p, topDown, w, hgt};
        DecodeBmpRle(buf.data(), compLen, T, Progress, bits == 4);
      }
      break;
    }
    case 16: {
      for (int r = 0; r < hgt; ++r) {
        if (!ProgressIfChanged(Progress, int(step * r), last)) break;
        std::fill(row.begin(), row.end(), 0);
        Stream.Read(row.data(), rowLen);
        uint8_t* d = Bitmap.GetScanLine(rowOf(r));
        for (int x = 0; x < w; ++x) {
          const uint16_t v = Get16(&row[2 * x]);
          if (grey16) {
            if (pf == ie16g) {
              reinterpret_cast<uint16_t*>(d)[x] = v;
            } else {
              d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = uint8_t(v >> 8);
            }
          } else {
            d[3 * x + 2] = uint8_t(ShiftBy(v & m16[0], wR + wG + wB - 8));
            d[3 * x + 1] = uint8_t(ShiftBy(v & m16[1], wG + wB - 8));
            d[3 * x] = uint8_t(ShiftBy(v & m16[2], wB - 8));
          }
        }
      }
      break;
    }
    case 24: {
      const int64_t n = std::min<int64_t>(rowLen, Bitmap.RowLen());
      for (int r = 0; r < hgt; ++r) {
        if (!ProgressIfChanged(Progress, int(step * r), last)) break;
        uint8_t* d = Bitmap.GetScanLine(rowOf(r));
        const int64_t got = Stream.Read(d, n);
        if (got < n) std::memset(d + std::max<int64_t>(got, 0), 0, size_t(n - std::max<int64_t>(got, 0)));
        if (rowLen > n) Stream.Seek(rowLen - n, soCurrent);
      }
      break;
    }
    case 32: {
      uint32_t m[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
      if (haveMasks)
        for (int i = 0; i < 4; ++i) m[i] = masks[i];
      const int sh[4] = {LowestBit(m[0]), LowestBit(m[1]), LowestBit(m[2]), LowestBit(m[3])};
      bool allZero = true;
      if (!IgnoreAlpha) {
        if (!AlphaMask) AlphaMask = std::make_unique<TIEMask>();
        if (!AlphaMask->AllocateBits(w, hgt, 8, 255)) {
          AlphaMask.reset();
          Progress.SetAborting();
          return;
        }
      }
      for (int r = 0; r < hgt; ++r) {
        if (!ProgressIfChanged(Progress, int(step * r), last)) break;
        std::fill(row.begin(), row.end(), 0);
        Stream.Read(row.data(), rowLen);
        uint8_t* d = Bitmap.GetScanLine(rowOf(r));
        uint8_t* a = AlphaMask && !IgnoreAlpha ? AlphaMask->GetScanLine(rowOf(r)) : nullptr;
        for (int x = 0; x < w; ++x) {
          const uint32_t v = Get32(&row[4 * x]);
          d[3 * x + 2] = uint8_t((v & m[0]) >> sh[0]);
          d[3 * x + 1] = uint8_t((v & m[1]) >> sh[1]);
          d[3 * x] = uint8_t((v & m[2]) >> sh[2]);
          if (a) {
            const uint8_t av = uint8_t((v & m[3]) >> sh[3]);
            a[x] = av;
            if (av != 0) allZero = false;
          }
        }
      }
      if (!IgnoreAlpha && AlphaMask) {
        AlphaMask->SyncFull();
        if (allZero || AlphaMask->Full) AlphaMask.reset();
      }
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// RLE encoders

namespace {

int EncodeRleRow(const uint8_t* px, int width, uint8_t* out, bool rle4) {
  int o = 0;
  int pos = 0, start = 0;
  auto val = [&](int i) { return rle4 ? uint8_t(px[i] & 0x0F) : px[i]; };
  auto emitLiterals = [&]() {
    while (pos - start > 0) {
      const int k = std::min(pos - start, 255);
      if (k == 1) {
        out[o++] = 1;
        out[o++] = rle4 ? uint8_t(val(start) << 4) : val(start);
      } else if (k == 2) {
        if (rle4) {
          out[o++] = 2;
          out[o++] = uint8_t((val(start) << 4) | val(start + 1));
        } else {
          out[o++] = 1;
          out[o++] = val(start);
          out[o++] = 1;
          out[o++] = val(start + 1);
        }
      } else {
        out[o++] = 0;
        out[o++] = uint8_t(k);
        if (rle4) {
          const int bytes = (k + 1) / 2;
          for (int j = 0; j < bytes; ++j) {
            const uint8_t hi = val(start + 2 * j);
            const uint8_t lo = (2 * j + 1 < k) ? val(start + 2 * j + 1) : 0;
            out[o++] = uint8_t((hi << 4) | lo);
          }
          if (bytes & 1) out[o++] = 0;
        } else {
          for (int j = 0; j < k; ++j) out[o++] = val(start + j);
          if (k & 1) out[o++] = 0;
        }
      }
      start += k;
    }
  };
  while (pos < width) {
    if (pos - start > 255) emitLiterals();
    if (pos + 1 < width && val(pos) == val(pos + 1)) {
      emitLiterals();
      int i = pos + 2;
      while (i < width && val(i) == val(pos) && i - pos < 255) ++i;
      out[o++] = uint8_t(i - pos);
      out[o++] = rle4 ? uint8_t(val(pos) * 17) : val(pos);
      start = pos = i;
    } else {
      ++pos;
    }
  }
  emitLiterals();
  out[o++] = 0;
  out[o++] = 0;
  return o;
}

}  // namespace

int EncodeBmpRle8Row(const uint8_t* Indices, int Width, uint8_t* Out) {
  return EncodeRleRow(Indices, Width, Out, false);
}
int EncodeBmpRle4Row(const uint8_t* Indices, int Width, uint8_t* Out) {
  return EncodeRleRow(Indices, Width, Out, true);
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// Restores a bitmap whose alpha channel was blended away for the write.
struct TStateGuard {
  TIEBitmap* B = nullptr;
  ~TStateGuard() {
    if (B) B->RestoreState();
  }
};

}  // namespace

void WriteBmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool SaveAlpha) {
  TStateGuard guard;
  if (Bitmap.HasAlphaChannel() && !SaveAlpha) {
    Bitmap.SaveState();
    guard.B = &Bitmap;
    Bitmap.RemoveAlphaChannel(true, 0xFFFFFF);
  }
  std::atomic<bool>* ab = Progress.Aborting;
  const int64_t start = Stream.Position();
  const int w = Bitmap.Width(), h = Bitmap.Height();
  int bits;
  if (IOParams.BitsPerSample == 1 || IOParams.BitsPerSample == 4)
    bits = IOParams.BitsPerSample;
  else if (IOParams.SamplesPerPixel == 1)
    bits = 8;
  else
    bits = Bitmap.HasAlphaChannel() ? 32 : 24;
  const TIOBMPVersion ver = IOParams.BMP_Version;
  const bool os2v1 = ver == ioBMP_BMOS2V1;
  if (Bitmap.IsEmpty() || (os2v1 && (w > 65535 || h > 65535))) {
    Progress.SetAborting();
    return;
  }
  const bool rle = IOParams.BMP_Compression == ioBMP_RLE;

  uint8_t fh[14];
  std::memset(fh, 0, sizeof(fh));
  fh[0] = 'B';
  fh[1] = 'M';
  IEStreamWriteChecked(Stream, fh, 14, ab);
  const int headerSize = os2v1 ? 12 : (ver == ioBMP_BMOS2V2 ? 64 : 40);
  uint8_t ih[64];
  std::memset(ih, 0, sizeof(ih));
  Put32(ih, uint32_t(headerSize));
  uint32_t compression = 0;
  if (os2v1) {
    Put16(ih + 4, uint32_t(w));
    Put16(ih + 6, uint32_t(h));
    Put16(ih + 8, 1);
  } else {
    Put32(ih + 4, uint32_t(w));
    Put32(ih + 8, uint32_t(h));
    Put16(ih + 12, 1);
    if (rle && bits == 4) compression = 2;
    if (rle && bits == 8) compression = 1;
    Put32(ih + 16, compression);
    Put32(ih + 24, uint32_t(IERoundToInt(IOParams.DpiX() / 2.54 * 100)));
    Put32(ih + 28, uint32_t(IERoundToInt(IOParams.DpiY() / 2.54 * 100)));
    Put32(ih + 32, bits <= 8 ? (1u << bits) : 0u);
    Put32(ih + 36, uint32_t(uint64_t(1) << (bits % 32)));
  }
  const int64_t infoPos = Stream.Position();
  IEStreamWriteChecked(Stream, ih, headerSize, ab);

  const double step = 100.0 / h;
  int last = -1;
  const int64_t rowLen = IERowLength(w, bits);
  int64_t pixStart = 0;
  std::unique_ptr<TIEBitmap> temp;

  if (bits == 4 || bits == 8) {
    const TIEBitmap* src = &Bitmap;
    const TIEPixelFormat pf = Bitmap.PixelFormat();
    bool direct = pf == ie24RGB || pf == ie8p || (bits == 8 && pf == ie8g);
    if (direct && bits == 4 && pf == ie8p) {
      // Indices above 15 do not fit a nibble: reduce the colours instead.
      for (int y = 0; y < h && direct; ++y) {
        const uint8_t* p = Bitmap.GetScanLine(y);
        for (int x = 0; x < w; ++x)
          if (p[x] > 15) {
            direct = false;
            break;
          }
      }
    }
    if (!direct) {
      temp = std::make_unique<TIEBitmap>();
      temp->Assign(Bitmap);
      temp->SetPixelFormat(ie24RGB);
      src = temp.get();
    }
    const int ncol = 1 << bits;
    std::vector<TRGB> cmap(ncol);
    TIEQuantizer q(*src, cmap.data(), ncol);
    IOParams.SetColorMap(cmap.data(), ncol);
    std::vector<uint8_t> pal(size_t(ncol) * 4, 0);
    const int entry = os2v1 ? 3 : 4;
    for (int i = 0; i < ncol; ++i) {
      pal[size_t(i) * entry] = cmap[i].b;
      pal[size_t(i) * entry + 1] = cmap[i].g;
      pal[size_t(i) * entry + 2] = cmap[i].r;
    }
    IEStreamWriteChecked(Stream, pal.data(), int64_t(ncol) * entry, ab);
    pixStart = Stream.Position();
    const bool useRle = rle && !os2v1;
    std::vector<uint8_t> idx(static_cast<size_t>(w), 0);
    std::vector<uint8_t> buf(std::max<size_t>(size_t(w), size_t(rowLen)) + 16, 0);
    std::vector<uint8_t> rleBuf(useRle ? size_t(w) * 10 + 16 : 0);
    const bool byteRows = src->PixelFormat() == ie8p || src->PixelFormat() == ie8g;
    for (int r = 0; r < h; ++r) {
      if (!ProgressIfChanged(Progress, int(step * r), last)) break;
      const uint8_t* s = src->GetScanLine(h - 1 - r);
      if (byteRows)
        std::memcpy(idx.data(), s, size_t(w));
      else
        q.MapRow(reinterpret_cast<const TRGB*>(s), idx.data(), w);
      if (useRle) {
        const int n =
            bits == 8 ? EncodeBmpRle8Row(idx.data(), w, rleBuf.data()) : EncodeBmpRle4Row(idx.data(), w, rleBuf.data());
        IEStreamWriteChecked(Stream, rleBuf.data(), n, ab);
      } else {
        std::fill(buf.begin(), buf.end(), 0);
        if (bits == 8) {
          std::memcpy(buf.data(), idx.data(), size_t(w));
        } else {
          for (int x = 0; x < w; ++x) {
            const uint8_t v = idx[x] & 0x0F;
            buf[x >> 1] |= (x & 1) ? v : uint8_t(v << 4);
          }
        }
        IEStreamWriteChecked(Stream, buf.data(), rowLen, ab);
      }
    }
    if (rle) {
      const uint8_t eob[2] = {0, 1};
      IEStreamWriteChecked(Stream, eob, 2, ab);
    }
  } else if (bits == 1) {
    const TIEBitmap* src = &Bitmap;
    TRGB colors[2] = {IECreateRGB(0, 0, 0), IECreateRGB(255, 255, 255)};
    if (Bitmap.PixelFormat() != ie1g) {
      TRGB two[2];
      temp = IEMakeTwoColorBitmap(Bitmap, two);
      if (temp) {
        colors[0] = two[0];
        colors[1] = two[1];
      } else {
        temp = std::make_unique<TIEBitmap>();
        temp->Assign(Bitmap);
        temp->SetPixelFormat(ie1g);
      }
      src = temp.get();
    }
    IOParams.SetColorMap(colors, 2);
    uint8_t pal[8];
    std::memset(pal, 0, sizeof(pal));
    const int entry = os2v1 ? 3 : 4;
    for (int i = 0; i < 2; ++i) {
      pal[i * entry] = colors[i].b;
      pal[i * entry + 1] = colors[i].g;
      pal[i * entry + 2] = colors[i].r;
    }
    IEStreamWriteChecked(Stream, pal, 2 * entry, ab);
    pixStart = Stream.Position();
    std::vector<uint8_t> buf(size_t(rowLen), 0);
    const int64_t n = std::min<int64_t>(rowLen, src->RowLen());
    for (int r = 0; r < h; ++r) {
      if (!ProgressIfChanged(Progress, int(step * r), last)) break;
      std::memcpy(buf.data(), src->GetScanLine(h - 1 - r), size_t(n));
      // Bits after the last pixel are written as 0.
      if (w % 8) buf[w / 8] &= uint8_t(0xFF << (8 - w % 8));
      for (int64_t i = (w + 7) / 8; i < rowLen; ++i) buf[i] = 0;
      IEStreamWriteChecked(Stream, buf.data(), rowLen, ab);
    }
  } else {
    const TIEBitmap* src = &Bitmap;
    if (Bitmap.PixelFormat() != ie24RGB) {
      temp = std::make_unique<TIEBitmap>();
      temp->Assign(Bitmap);
      temp->SetPixelFormat(ie24RGB);
      src = temp.get();
    }
    pixStart = Stream.Position();
    std::vector<uint8_t> buf(size_t(rowLen), 0);
    const TIEBitmap* alpha = bits == 32 ? Bitmap.GetAlphaChannel() : nullptr;
    for (int r = 0; r < h; ++r) {
      if (!ProgressIfChanged(Progress, int(step * r), last)) break;
      const uint8_t* s = src->GetScanLine(h - 1 - r);
      if (bits == 24) {
        std::memcpy(buf.data(), s, size_t(w) * 3);
      } else {
        const uint8_t* a = alpha ? alpha->GetScanLine(h - 1 - r) : nullptr;
        for (int x = 0; x < w; ++x) {
          std::memcpy(&buf[4 * size_t(x)], s + 3 * x, 3);
          buf[4 * size_t(x) + 3] = a ? a[x] : 255;
        }
      }
      IEStreamWriteChecked(Stream, buf.data(), rowLen, ab);
    }
  }

  if (!Progress.IsAborting()) {
    const int64_t end = Stream.Position();
    Put32(fh + 2, uint32_t(end - start));
    Put32(fh + 10, uint32_t(pixStart - start));
    Stream.SetPosition(start);
    IEStreamWriteChecked(Stream, fh, 14, ab);
    if (os2v1) {
      Put16(ih + 10, uint32_t(bits));
    } else {
      Put16(ih + 14, uint32_t(bits));
      Put32(ih + 20, uint32_t(end - pixStart));
    }
    Stream.SetPosition(infoPos);
    IEStreamWriteChecked(Stream, ih, headerSize, ab);
    Stream.SetPosition(end);
  }
}
