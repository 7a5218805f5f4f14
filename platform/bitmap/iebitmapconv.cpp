// Pixel-format conversion: the row codecs over a 16-bit RGB intermediate, the
// whole-image conversions (palette and black-and-white reduction included), the
// row converter of the codecs and the two-colour reduction.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "iebitmap.h"
#include "iebitmapint.h"

namespace iebmp {

namespace {

constexpr int kChunk = 256;  // pixels per step where a row goes through a small buffer

// Loads and stores go through memcpy, so a sample may sit at an address that isn't aligned for its
// type. Byte order is that of the machine.
inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline float LoadF(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void StoreF(uint8_t* p, float v) { std::memcpy(p, &v, 4); }

// Maps 0..1 to 0..65535 with rounding: 0.5 gives 32767.5 + 0.5, stored as 32768. Both range tests
// must come before the cast, because converting a NaN or an out-of-range float to an integer is
// undefined.
inline uint16_t FloatTo16(float v) {
  if (!(v > 0.0f)) return 0;  // NaN and negatives
  if (v >= 1.0f) return 65535;
  return static_cast<uint16_t>(v * 65535.0f + 0.5f);
}

// The sRGB transfer curve and its inverse, on channels scaled to 0..1. Near black the curve is a
// straight line, and above the threshold it is a power function.
double SrgbToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double LinearToSrgb(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;  // D65 white

// Below the threshold a straight line replaces the cube root, whose slope is infinite at zero.
// LabF(0) is 16/116, which makes L come out as 0 for black in RGBToLab.
double LabF(double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16) / 116; }
// Tests the cube rather than t, so the same constant selects the branch here as in LabF. The two
// branches meet at t = 6/29, whose cube is 216/24389.
double LabFInv(double t) {
  const double t3 = t * t * t;
  return t3 > 216.0 / 24389.0 ? t3 : (116 * t - 16) / (24389.0 / 27.0);
}

// Rounds to the nearest byte and saturates at both ends. The negated test also sends NaN to 0,
// which keeps it away from the cast.
inline uint8_t ClampByte(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v + 0.5);
}

}  // namespace

void LabToRGB(double L, double a, double b, uint8_t& R, uint8_t& G, uint8_t& B) {
  const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  const double X = kXn * LabFInv(fx), Y = kYn * LabFInv(fy), Z = kZn * LabFInv(fz);
  const double r = 3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z;
  const double g = -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z;
  const double bl = 0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z;
  R = ClampByte(LinearToSrgb(std::clamp(r, 0.0, 1.0)) * 255);
  G = ClampByte(LinearToSrgb(std::clamp(g, 0.0, 1.0)) * 255);
  B = ClampByte(LinearToSrgb(std::clamp(bl, 0.0, 1.0)) * 255);
}

// The reverse path of LabToRGB. Each matrix row sums to the matching white component (the first to
// 0.95047), so equal R, G and B give equal fx, fy and fz, and a and b stay at practically zero for
// greys. Changing kXn, kYn or kZn without the matrices would tint them.
void RGBToLab(uint8_t R, uint8_t G, uint8_t B, double& L, double& a, double& b) {
  const double r = SrgbToLinear(R / 255.0), g = SrgbToLinear(G / 255.0), bl = SrgbToLinear(B / 255.0);
  const double X = 0.4124564 * r + 0.3575761 * g + 0.1804375 * bl;
  const double Y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * bl;
  const double Z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * bl;
  const double fx = LabF(X / kXn), fy = LabF(Y / kYn), fz = LabF(Z / kZn);
  L = 116 * fy - 16;
  a = 500 * (fx - fy);
  b = 200 * (fy - fz);
}

// Decodes Count pixels starting at pixel X0 into R, G, B triples that start at Out[0], so Out
// needs room for 3 * Count values. Palette is read for ie8p alone, and the fourth byte of ie32RGB
// is dropped. Nothing is bounds-checked here: the caller must keep X0 + Count within the row.
void RowToRGB16(TIEPixelFormat Format, const uint8_t* Row, int X0, int Count, const TRGB* Palette,
                uint16_t* Out) {
  switch (Format) {
    case ie1g:
      for (int i = 0; i < Count; ++i) {
        const uint16_t v = IEGetBit(Row, X0 + i) ? 65535 : 0;
        Out[3 * i] = Out[3 * i + 1] = Out[3 * i + 2] = v;
      }
      break;
    case ie8p:
      for (int i = 0; i < Count; ++i) {
        // The row byte is used as an index without a check, so the palette must have an entry for
        // each value that occurs in the row.
        const TRGB c = Palette[Row[X0 + i]];
        Out[3 * i] = To16(c.r);
        Out[3 * i + 1] = To16(c.g);
        Out[3 * i + 2] = To16(c.b);
      }
      break;
    case ie8g:
      for (int i = 0; i < Count; ++i) Out[3 * i] = Out[3 * i + 1] = Out[3 * i + 2] = To16(Row[X0 + i]);
      break;
    case ie16g:
      for (int i = 0; i < Count; ++i) Out[3 * i] = Out[3 * i + 1] = Out[3 * i + 2] = Load16(Row + 2 * (X0 + i));
      break;
    case ie32f:
      for (int i = 0; i < Count; ++i)
        Out[3 * i] = Out[3 * i + 1] = Out[3 * i + 2] = FloatTo16(LoadF(Row + 4 * (X0 + i)));
      break;
    case ie24RGB:
    case ie32RGB: {
      const int n = Format == ie24RGB ? 3 : 4;
      // Pixels are stored as B, G, R in memory while the intermediate is R, G, B, hence the
      // reversed indexes below.
      const uint8_t* p = Row + size_t(X0) * n;
      for (int i = 0; i < Count; ++i, p += n) {
        Out[3 * i] = To16(p[2]);
        Out[3 * i + 1] = To16(p[1]);
        Out[3 * i + 2] = To16(p[0]);
      }
      break;
    }
    case ie48RGB:
      // This format already has the layout of the intermediate, 16-bit R, G, B, so the samples are
      // copied unchanged and keep their full precision.
      std::memcpy(Out, Row + size_t(X0) * 6, size_t(Count) * 6);
      break;
    case ieCMYK: {
      uint8_t bgr[kChunk * 3];
      // IECMYKRowToBGR produces 8-bit B, G, R, which needs a buffer before widening. Working in
      // steps keeps that buffer on the stack with a fixed size: 600 pixels go through as 256, 256
      // and 88.
      for (int done = 0; done < Count; done += kChunk) {
        const int n = std::min(kChunk, Count - done);
        IECMYKRowToBGR(Row + size_t(X0 + done) * 4, bgr, n);
        for (int i = 0; i < n; ++i) {
          uint16_t* o = Out + 3 * (done + i);
          o[0] = To16(bgr[3 * i + 2]);
          o[1] = To16(bgr[3 * i + 1]);
          o[2] = To16(bgr[3 * i]);
        }
      }
      break;
    }
    case ieCIELab: {
      const uint8_t* p = Row + size_t(X0) * 3;
      for (int i = 0; i < Count; ++i, p += 3) {
        uint8_t r, g, b;
        // The L byte spreads 0..100 over 0..255, while a and b are signed bytes, so a stored 246
        // means -10. The int8_t casts matter: without them negative values would be read as large
        // positive ones.
        LabToRGB(p[0] * 100.0 / 255.0, static_cast<int8_t>(p[1]), static_cast<int8_t>(p[2]), r, g, b);
        Out[3 * i] = To16(r);
        Out[3 * i + 1] = To16(g);
        Out[3 * i + 2] = To16(b);
      }
      break;
    }
    default:
      // Other formats read as black, so the caller never sees uninitialised values in Out.
      std::fill_n(Out, size_t(Count) * 3, uint16_t(0));
      break;
  }
}

// Encodes Count triples from In[0] into Row from pixel X0 on. AlphaRow is indexed from 0 like In,
// not from X0, so it has to point at the alpha of the first converted pixel. It is used for
// ie32RGB alone and may be null.
void RGB16ToRow(TIEPixelFormat Format, const uint16_t* In, uint8_t* Row, int X0, int Count,
                const TRGB* Palette, int PaletteCount, const uint8_t* AlphaRow) {
  const TIEGrayCoefficients gc = IEGetGrayCoefficients();
  switch (Format) {
    case ie1g:
      for (int i = 0; i < Count; ++i)
        IESetBit(Row, X0 + i, To8(Gray16(In[3 * i], In[3 * i + 1], In[3 * i + 2], gc)) >= 128);
      break;
    case ie8p: {
      // The count is raised to at least 1, so Palette must hold at least one entry even when
      // PaletteCount is 0. The upper limit keeps the chosen index within a byte.
      const int n = std::clamp(PaletteCount, 1, 256);
      for (int i = 0; i < Count; ++i)
        Row[X0 + i] = static_cast<uint8_t>(
            IENearestPaletteIndex(Palette, n, IECreateRGB(To8(In[3 * i]), To8(In[3 * i + 1]), To8(In[3 * i + 2]))));
      break;
    }
    case ie8g:
      for (int i = 0; i < Count; ++i) Row[X0 + i] = To8(Gray16(In[3 * i], In[3 * i + 1], In[3 * i + 2], gc));
      break;
    case ie16g:
      for (int i = 0; i < Count; ++i) Store16(Row + 2 * (X0 + i), Gray16(In[3 * i], In[3 * i + 1], In[3 * i + 2], gc));
      break;
    case ie32f:
      for (int i = 0; i < Count; ++i)
        StoreF(Row + 4 * (X0 + i), Gray16(In[3 * i], In[3 * i + 1], In[3 * i + 2], gc) / 65535.0f);
      break;
    case ie24RGB:
    case ie32RGB: {
      const int n = Format == ie24RGB ? 3 : 4;
      uint8_t* p = Row + size_t(X0) * n;
      for (int i = 0; i < Count; ++i, p += n) {
        p[0] = To8(In[3 * i + 2]);
        p[1] = To8(In[3 * i + 1]);
        p[2] = To8(In[3 * i]);
        // Without an alpha row the pixel is written as fully opaque.
        if (n == 4) p[3] = AlphaRow ? AlphaRow[i] : 255;
      }
      break;
    }
    case ie48RGB:
      std::memcpy(Row + size_t(X0) * 6, In, size_t(Count) * 6);
      break;
    case ieCMYK: {
      uint8_t bgr[kChunk * 3];
      for (int done = 0; done < Count; done += kChunk) {
        const int n = std::min(kChunk, Count - done);
        for (int i = 0; i < n; ++i) {
          const uint16_t* s = In + 3 * (done + i);
          // IEBGRRowToCMYK takes B, G, R bytes, so the triple is reversed while it is narrowed to
          // 8 bits.
          bgr[3 * i] = To8(s[2]);
          bgr[3 * i + 1] = To8(s[1]);
          bgr[3 * i + 2] = To8(s[0]);
        }
        IEBGRRowToCMYK(bgr, Row + size_t(X0 + done) * 4, n);
      }
      break;
    }
    case ieCIELab: {
      uint8_t* p = Row + size_t(X0) * 3;
      for (int i = 0; i < Count; ++i, p += 3) {
        double L, a, b;
        RGBToLab(To8(In[3 * i]), To8(In[3 * i + 1]), To8(In[3 * i + 2]), L, a, b);
        // Mirrors the scaling used for reading: L = 50 gives 127.5, stored as 128.
        p[0] = ClampByte(L * 255.0 / 100.0);
        // Rounded and clamped to the signed byte range before the casts, since a larger value
        // would wrap and change sign. A result of -10 is stored as 246.
        p[1] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(std::lround(a), -128L, 127L)));
        p[2] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(std::lround(b), -128L, 127L)));
      }
      break;
    }
    // For other formats the row is left as it was, unlike RowToRGB16, which fills its output.
    default:
      break;
  }
}

// Copies pixels between rows of the same format without converting them. Positions and Count are
// in pixels, and a Count of zero or less does nothing.
void CopyPixels(TIEPixelFormat Format, const uint8_t* Src, int SrcX, uint8_t* Dst, int DstX, int Count) {
  if (Count <= 0) return;
  if (Format == ie1g) {
    // Whole bytes can be moved only when both positions start on a byte boundary. The remaining
    // bits go one by one so that the bits after them in the last byte survive: for Count = 19, two
    // bytes are moved and then bits 16 to 18 are set singly.
    if ((SrcX & 7) == 0 && (DstX & 7) == 0) {
      const int whole = Count >> 3;
      std::memmove(Dst + (DstX >> 3), Src + (SrcX >> 3), size_t(whole));
      for (int i = whole * 8; i < Count; ++i) IESetBit(Dst, DstX + i, IEGetBit(Src, SrcX + i));
    } else {
      for (int i = 0; i < Count; ++i) IESetBit(Dst, DstX + i, IEGetBit(Src, SrcX + i));
    }
    return;
  }
  const size_t n = size_t(IEBitsPerPixel(Format) / 8);
  std::memmove(Dst + n * DstX, Src + n * SrcX, n * Count);
}

}  // namespace iebmp

using namespace iebmp;

namespace {

// ie8p is left out even if its palette is grey, because its bytes are indexes and not grey levels.
bool IsGrayFormat(TIEPixelFormat f) { return f == ie1g || f == ie8g || f == ie16g || f == ie32f; }

// Uniform 3-3-2 palette: 8 levels of red and green, 4 of blue.
void UniformReduce(const TIEBitmap& Src, TIEBitmap& Dst) {
  // The index has the bit layout rrrgggbb, and each level is stretched so that the top one reaches
  // 255. Index 0xE0 is therefore pure red, and red level 3 is 3 * 255 / 7 = 109.
  TRGB pal[256];
  for (int i = 0; i < 256; ++i)
    pal[i] = IECreateRGB(uint8_t((i >> 5) * 255 / 7), uint8_t(((i >> 2) & 7) * 255 / 7), uint8_t((i & 3) * 255 / 3));
  Dst.SetPalette(pal, 256);
  Dst.SetPaletteUsed(256);
  for (int y = 0; y < Src.Height(); ++y) {
    const uint8_t* s = Src.GetScanLine(y);
    uint8_t* d = Dst.GetScanLine(y);
    // Steps three bytes per pixel, so Src must be ie24RGB.
    for (int x = 0; x < Src.Width(); ++x, s += 3) {
      // Adding 127 rounds to the nearest level: red 100 gives 827 / 255 = 3. The maximum, 255,
      // gives 7 for red and green and 3 for blue, so no field spills into its neighbour.
      const int r = (s[2] * 7 + 127) / 255, g = (s[1] * 7 + 127) / 255, b = (s[0] * 3 + 127) / 255;
      d[x] = static_cast<uint8_t>((r << 5) | (g << 2) | b);
    }
  }
}

// Makes entry i the grey level i, which lets 8-bit grey values be stored directly as palette
// indexes.
void GrayPalette(TIEBitmap& Dst) {
  TRGB pal[256];
  for (int i = 0; i < 256; ++i) pal[i] = IECreateRGB(i, i, i);
  Dst.SetPalette(pal, 256);
  Dst.SetPaletteUsed(256);
}

// Converts row by row through the 16-bit intermediate into Dst (allocated).
void ConvertRows(const TIEBitmap& Src, TIEBitmap& Dst) {
  const int w = Src.Width();
  std::vector<uint16_t> tmp(size_t(w) * 3);
  // The alpha channel is a separate bitmap, read at one byte per pixel, and it reaches the output
  // when Dst is ie32RGB.
  const TIEBitmap* alpha = Src.GetAlphaChannel();
  for (int y = 0; y < Src.Height(); ++y) {
    RowToRGB16(Src.PixelFormat(), Src.GetScanLine(y), 0, w, Src.GetPalette(), tmp.data());
    RGB16ToRow(Dst.PixelFormat(), tmp.data(), Dst.GetScanLine(y), 0, w, Dst.GetPalette(), Dst.PaletteUsed(),
               alpha ? alpha->GetScanLine(y) : nullptr);
  }
}

// Allocates Dst and fills it from any source format. The common 8-bit layouts are copied directly,
// and the remaining ones take the slower route through ConvertRows.
void To24(const TIEBitmap& Src, TIEBitmap& Dst) {
  if (!Dst.Allocate(Src.Width(), Src.Height(), ie24RGB)) throw EOutOfMemory("Cannot allocate the image");
  const int w = Src.Width();
  if (Src.PixelFormat() == ie24RGB) {
    for (int y = 0; y < Src.Height(); ++y) std::memcpy(Dst.GetScanLine(y), Src.GetScanLine(y), size_t(w) * 3);
    return;
  }
  // For ie32RGB the first three bytes are kept and the fourth is dropped. The palette case copies
  // the first three bytes of a TRGB straight into the pixel, so it depends on TRGB having the B,
  // G, R byte order of the image rows.
  if (Src.PixelFormat() == ie32RGB || Src.PixelFormat() == ie8g || Src.PixelFormat() == ie8p) {
    for (int y = 0; y < Src.Height(); ++y) {
      const uint8_t* s = Src.GetScanLine(y);
      uint8_t* d = Dst.GetScanLine(y);
      if (Src.PixelFormat() == ie32RGB)
        for (int x = 0; x < w; ++x) std::memcpy(d + 3 * x, s + 4 * x, 3);
      else if (Src.PixelFormat() == ie8g)
        for (int x = 0; x < w; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
      else
        for (int x = 0; x < w; ++x) std::memcpy(d + 3 * x, &Src.GetPalette()[s[x]], 3);
    }
    return;
  }
  ConvertRows(Src, Dst);
}

}  // namespace

// Builds the converted image in a temporary and takes it over at the very end. If an allocation or
// a reduction hook throws on the way, this object still has its old pixels, format and alpha
// channel.
void TIEBitmap::SetPixelFormat(TIEPixelFormat Format) {
  if (Format == fPixelFormat) return;
  if (Format < ieNull || Format > ie32RGB) throw EIEException("Unsupported pixel format");
  // ieNull means no image, so the pixels are released instead of converted.
  if (Format == ieNull) {
    FreeImage(false);
    return;
  }
  TIEBitmap t;
  t.fBitAlignment = fBitAlignment;
  t.fPalette = fPalette;
  t.fPaletteUsed = fPaletteUsed;
  // With no pixels to convert, the new format is set up by the allocation alone.
  if (IsEmpty()) {
    if (!t.Allocate(fWidth, fHeight, Format)) throw EOutOfMemory("Cannot allocate the image");
  } else if (Format == ie8p) {
    if (!t.Allocate(fWidth, fHeight, ie8p)) throw EOutOfMemory("Cannot allocate the image");
    // Indexes 0 and 1 keep the meaning of the bits, black and white, so a two-entry palette is
    // enough and nothing is lost.
    if (fPixelFormat == ie1g) {
      TRGB bw[2] = {IECreateRGB(0, 0, 0), IECreateRGB(255, 255, 255)};
      t.SetPalette(bw, 2);
      t.SetPaletteUsed(2);
      for (int y = 0; y < fHeight; ++y) {
        const uint8_t* s = GetScanLine(y);
        uint8_t* d = t.GetScanLine(y);
        for (int x = 0; x < fWidth; ++x) d[x] = IEGetBit(s, x) ? 1 : 0;
      }
    } else if (IsGrayFormat(fPixelFormat)) {
      // Other grey formats are first brought to 8-bit grey, whose bytes then serve as indexes into
      // the grey palette. For ie16g and ie32f this cuts the precision to 256 levels.
      TIEBitmap g;
      if (!g.Allocate(fWidth, fHeight, ie8g)) throw EOutOfMemory("Cannot allocate the image");
      ConvertRows(*this, g);
      GrayPalette(t);
      for (int y = 0; y < fHeight; ++y) std::memcpy(t.GetScanLine(y), g.GetScanLine(y), size_t(fWidth));
    } else {
      TIEBitmap rgb;
      To24(*this, rgb);
      // The hook is loaded once into a local, so the pointer that is tested is the one that is
      // called. It gets the 24-bit image and the allocated target, and returning false hands the
      // work to the built-in reduction.
      TIEReductionProc hook = gIEColorReduction.load();
      if (!(hook && hook(rgb, t))) {
        // With tolerance 0 every pixel has equal channels, so a grey palette represents the image
        // exactly and any one channel gives the index. Other images fall back to the coarse 3-3-2
        // palette.
        if (rgb.IsGrayScale(0)) {
          GrayPalette(t);
          for (int y = 0; y < fHeight; ++y) {
            const uint8_t* s = rgb.GetScanLine(y);
            uint8_t* d = t.GetScanLine(y);
            for (int x = 0; x < fWidth; ++x) d[x] = s[3 * x];
          }
        } else {
          UniformReduce(rgb, t);
        }
      }
    }
  } else if (Format == ie1g && !IsGrayFormat(fPixelFormat) && gIEBlackWhiteReduction.load()) {
    if (!t.Allocate(fWidth, fHeight, ie1g)) throw EOutOfMemory("Cannot allocate the image");
    TIEBitmap rgb;
    To24(*this, rgb);
    TIEReductionProc hook = gIEBlackWhiteReduction.load();
    // If the hook declines, the 24-bit copy is thresholded instead, overwriting the rows of t.
    if (!hook(rgb, t)) ConvertRows(rgb, t);
  } else if (Format == ie24RGB) {
    To24(*this, t);
  } else {
    if (!t.Allocate(fWidth, fHeight, Format)) throw EOutOfMemory("Cannot allocate the image");
    // Direct path that avoids the 16-bit intermediate. The fourth byte comes from the alpha
    // channel if there is one and is 255 otherwise.
    if (Format == ie32RGB && fPixelFormat == ie24RGB) {
      for (int y = 0; y < fHeight; ++y) {
        const uint8_t* s = GetScanLine(y);
        uint8_t* d = t.GetScanLine(y);
        const uint8_t* a = fAlphaChannel ? fAlphaChannel->GetScanLine(y) : nullptr;
        for (int x = 0; x < fWidth; ++x) {
          std::memcpy(d + 4 * x, s + 3 * x, 3);
          d[4 * x + 3] = a ? a[x] : 255;
        }
      }
    } else {
      ConvertRows(*this, t);
    }
  }
  // keep the alpha channel and the state of this object
  t.fAlphaChannel = std::move(fAlphaChannel);
  t.Full = Full;
  TakeFrom(t);
}

// Keeps the pixel format of this object and takes over the content of Source; an object with
// ieNull adopts the format of Source. The copy is converted in a temporary, so an exception leaves
// this object as it was.
void TIEBitmap::CopyAndConvertFormat(const TIEBitmap& Source) {
  if (&Source == this) return;
  const TIEPixelFormat target = fPixelFormat == ieNull ? Source.PixelFormat() : fPixelFormat;
  TIEBitmap t;
  t.Assign(Source);
  t.SetPixelFormat(target);
  TakeFrom(t);
}

// Tells whether the channels of every pixel, or of every used palette entry, differ by no more
// than Tolerance. Stops at the first one that fails. A negative tolerance counts as 0.
bool TIEBitmap::IsGrayScale(int Tolerance) const {
  Tolerance = std::max(Tolerance, 0);
  // All three pairs have to be tested, because closeness does not carry over: with tolerance 2,
  // the values 10, 12 and 14 pass as neighbours, but the outer two differ by 4.
  auto near = [Tolerance](int a, int b) { return std::abs(a - b) <= Tolerance; };
  switch (fPixelFormat) {
    // Looks at the palette and not at the pixels, so one coloured entry within the used range
    // gives false even if no pixel refers to it.
    case ie8p:
      for (int i = 0; i < fPaletteUsed; ++i)
        if (!near(fPalette[i].r, fPalette[i].g) || !near(fPalette[i].g, fPalette[i].b) ||
            !near(fPalette[i].r, fPalette[i].b))
          return false;
      return true;
    case ie24RGB:
    case ie32RGB:
    // Only the first three bytes are compared. The fourth, alpha or black, has no influence on the
    // hue.
    case ieCMYK: {
      const int n = fPixelFormat == ie24RGB ? 3 : 4;
      for (int y = 0; y < fHeight; ++y) {
        const uint8_t* p = GetScanLine(y);
        for (int x = 0; x < fWidth; ++x, p += n)
          if (!near(p[0], p[1]) || !near(p[1], p[2]) || !near(p[0], p[2])) return false;
      }
      return true;
    }
    // The samples are compared at full depth, so Tolerance counts in 16-bit steps here and is much
    // stricter than for the 8-bit formats.
    case ie48RGB:
      for (int y = 0; y < fHeight; ++y) {
        const uint16_t* p = reinterpret_cast<const uint16_t*>(GetScanLine(y));
        for (int x = 0; x < fWidth; ++x, p += 3)
          if (!near(p[0], p[1]) || !near(p[1], p[2]) || !near(p[0], p[2])) return false;
      }
      return true;
    // Neutral colours have a and b at zero, so Tolerance is the permitted distance from zero and L
    // is ignored.
    case ieCIELab:
      for (int y = 0; y < fHeight; ++y) {
        const uint8_t* p = GetScanLine(y);
        for (int x = 0; x < fWidth; ++x, p += 3)
          if (!near(int8_t(p[1]), 0) || !near(int8_t(p[2]), 0)) return false;
      }
      return true;
    default:
      return true;
  }
}

// An empty set accepts every format. Otherwise an image in a format outside the set is converted
// in place if AutoConvert is set, and the result tells whether the format is now acceptable.
bool TIEBitmap::CheckFormat(TIEPixelFormatSet Allowed, bool AutoConvert) {
  if (Allowed.IsEmpty() || Allowed.Contains(fPixelFormat)) return true;
  if (!AutoConvert) return false;
  // Order of preference for the conversion, with the first allowed format winning: a set of ie1g
  // and ie8g leads to ie8g.
  static const TIEPixelFormat order[] = {ie24RGB, ie32RGB, ie48RGB, ie8g, ie16g,
                                         ie8p,    ie1g,    ieCMYK,  ieCIELab, ie32f};
  for (TIEPixelFormat f : order)
    if (Allowed.Contains(f)) {
      // Running out of memory is reported as false, without trying the next format. Other
      // exceptions pass through to the caller.
      try {
        SetPixelFormat(f);
      } catch (const EOutOfMemory&) {
        return false;
      }
      return true;
    }
  return false;
}

TRGB TIEBitmap::GetPixelRGB(int X, int Y) const {
  // X is checked here because RowToRGB16 doesn't check it.
  if (X < 0 || X >= fWidth) throw EIEException("Pixel index out of range");
  uint16_t px[3];
  RowToRGB16(fPixelFormat, GetScanLine(Y), X, 1, fPalette.data(), px);
  return IECreateRGB(To8(px[0]), To8(px[1]), To8(px[2]));
}

// ---------------------------------------------------------------------------

std::unique_ptr<TIEBitmap> IEMakeTwoColorBitmap(const TIEBitmap& Source, TRGB Colors[2]) {
  // Gives null unless the image holds exactly two distinct colours, so a single-colour image is
  // refused too. Colours are compared after reduction to 8 bits per channel, which means that
  // 16-bit values differing only below that count as one.
  if (Source.IsEmpty()) return nullptr;
  const int w = Source.Width(), h = Source.Height();
  std::vector<uint16_t> tmp(size_t(w) * 3);
  TRGB found[2];
  int count = 0;
  for (int y = 0; y < h; ++y) {
    RowToRGB16(Source.PixelFormat(), Source.GetScanLine(y), 0, w, Source.GetPalette(), tmp.data());
    for (int x = 0; x < w; ++x) {
      const TRGB c = IECreateRGB(To8(tmp[3 * x]), To8(tmp[3 * x + 1]), To8(tmp[3 * x + 2]));
      if ((count > 0 && c == found[0]) || (count > 1 && c == found[1])) continue;
      // A third colour settles the answer, so the scan ends without reading the rest of the image.
      if (count == 2) return nullptr;
      found[count++] = c;
    }
  }
  if (count != 2) return nullptr;
  const TIEGrayCoefficients gc = IEGetGrayCoefficients();
  auto grey = [&](TRGB c) {
    return std::lround((double(c.r) * gc.Red + double(c.g) * gc.Green + double(c.b) * gc.Blue) / 100.0);
  };
  // Puts the darker colour at index 0, so a clear bit is the darker one. If both have the same
  // grey value, the colour met first stays at 0.
  if (grey(found[1]) < grey(found[0])) std::swap(found[0], found[1]);
  auto out = std::make_unique<TIEBitmap>();
  if (!out->Allocate(w, h, ie1g)) throw EOutOfMemory("Cannot allocate the image");
  for (int y = 0; y < h; ++y) {
    // Second pass over the same rows with the same reduction to 8 bits. Every pixel therefore
    // equals one of the two colours, and a single comparison decides the bit.
    RowToRGB16(Source.PixelFormat(), Source.GetScanLine(y), 0, w, Source.GetPalette(), tmp.data());
    uint8_t* d = out->GetScanLine(y);
    for (int x = 0; x < w; ++x) {
      const TRGB c = IECreateRGB(To8(tmp[3 * x]), To8(tmp[3 * x + 1]), To8(tmp[3 * x + 2]));
      IESetBit(d, x, c == found[1]);
    }
  }
  // Colors is written only on success; a null result leaves the caller's array untouched.
  Colors[0] = found[0];
  Colors[1] = found[1];
  return out;
}

// Converts one row between bit depths by way of a small buffer of TRGB colours. The same Palette
// decodes an indexed source and, when there is no Indexer, also encodes an indexed destination.
void IEConvertScanline(const uint8_t* Src, int SrcBitCount, uint8_t* Dst, int DstBitCount, int Width,
                       const TRGB* Palette, int PaletteCount, TIEColorIndexer* Indexer) {
  auto supported = [](int b) { return b == 1 || b == 4 || b == 8 || b == 24 || b == 32; };
  if (!supported(SrcBitCount) || !supported(DstBitCount)) throw EIEException("Unsupported pixel format");
  if (Width <= 0) return;
  // A null palette counts as empty, so the tests on PaletteCount below also protect against
  // reading through a null pointer.
  PaletteCount = Palette ? std::clamp(PaletteCount, 0, 256) : 0;
  TRGB buf[kChunk];
  uint8_t idx[kChunk];
  // Positions are computed from the start of the row as done + i, so bit and nibble addresses
  // carry on correctly from one step to the next.
  for (int done = 0; done < Width; done += kChunk) {
    const int n = std::min(kChunk, Width - done);
    // source pixels to colours
    for (int i = 0; i < n; ++i) {
      const int x = done + i;
      // Stays at -1 for 24 and 32 bits, where the colour is copied directly and no palette lookup
      // follows.
      int index = -1;
      switch (SrcBitCount) {
        case 1: index = IEGetBit(Src, x) ? 1 : 0; break;
        // The even pixel is in the high half of the byte: 0x3A holds 3 for pixel 0 and 10 for
        // pixel 1.
        case 4: index = (x & 1) ? (Src[x >> 1] & 0x0F) : (Src[x >> 1] >> 4); break;
        case 8: index = Src[x]; break;
        case 24: std::memcpy(&buf[i], Src + size_t(x) * 3, 3); break;
        case 32: std::memcpy(&buf[i], Src + size_t(x) * 4, 3); break;
      }
      if (index >= 0) {
        // Indexes beyond the palette still get a colour: black or white for 1 bit, otherwise the
        // index itself as grey level, so an 8-bit 200 becomes grey 200.
        if (index < PaletteCount)
          buf[i] = Palette[index];
        else if (SrcBitCount == 1)
          buf[i] = index ? IECreateRGB(255, 255, 255) : IECreateRGB(0, 0, 0);
        else
          buf[i] = IECreateRGB(uint8_t(index), uint8_t(index), uint8_t(index));
      }
    }
    // colours to the destination
    if (DstBitCount >= 24) {
      for (int i = 0; i < n; ++i) {
        const int x = done + i;
        if (DstBitCount == 24) {
          std::memcpy(Dst + size_t(x) * 3, &buf[i], 3);
        } else {
          std::memcpy(Dst + size_t(x) * 4, &buf[i], 3);
          Dst[size_t(x) * 4 + 3] = 255;
        }
      }
      continue;
    }
    // An Indexer takes precedence over the palette search. It receives the row in pieces of at
    // most kChunk pixels, so a row of 600 pixels leads to three MapRow calls.
    if (Indexer) {
      Indexer->MapRow(buf, idx, n);
    } else if (PaletteCount > 0) {
      for (int i = 0; i < n; ++i) idx[i] = uint8_t(IENearestPaletteIndex(Palette, PaletteCount, buf[i]));
    } else {
      // no palette: grey levels (8 and 4 bits) or a threshold (1 bit)
      for (int i = 0; i < n; ++i) {
        const uint8_t g = IEGrayValue(buf[i]);
        // Grey 200 becomes a set bit for 1 bit, 200 >> 4 = 12 for 4 bits, and stays 200 for 8
        // bits.
        idx[i] = DstBitCount == 1 ? (g >= 128) : DstBitCount == 4 ? uint8_t(g >> 4) : g;
      }
    }
    for (int i = 0; i < n; ++i) {
      const int x = done + i;
      switch (DstBitCount) {
        case 1: IESetBit(Dst, x, idx[i] & 1); break;
        case 4:
          // Two pixels share a byte, so the other half is read back and kept: writing 5 to an odd
          // pixel turns 0xA0 into 0xA5.
          if (x & 1)
            Dst[x >> 1] = uint8_t((Dst[x >> 1] & 0xF0) | (idx[i] & 0x0F));
          else
            Dst[x >> 1] = uint8_t((Dst[x >> 1] & 0x0F) | (idx[i] << 4));
          break;
        case 8: Dst[x] = idx[i]; break;
      }
    }
  }
}
