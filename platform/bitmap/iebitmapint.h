// Internal helpers of the bitmap library shared by its source files.
#pragma once

#include <cstdint>

#include "iebitmap.h"

namespace iebmp {

// Row codecs over a 16-bit RGB intermediate (three words per pixel: r, g, b).
// Count pixels starting at pixel X0 of the row.
void RowToRGB16(TIEPixelFormat Format, const uint8_t* Row, int X0, int Count, const TRGB* Palette,
                uint16_t* Out);
// Writes Count pixels at X0. AlphaRow (may be null) gives the fourth byte of
// ie32RGB pixels (255 without it). ie8p uses the nearest entry of Palette
// (PaletteCount entries); ie1g a threshold at grey 128.
void RGB16ToRow(TIEPixelFormat Format, const uint16_t* In, uint8_t* Row, int X0, int Count,
                const TRGB* Palette, int PaletteCount, const uint8_t* AlphaRow);

// Copies Count pixels of one format from (Src, SrcX) to (Dst, DstX), bit exact.
void CopyPixels(TIEPixelFormat Format, const uint8_t* Src, int SrcX, uint8_t* Dst, int DstX,
                int Count);

// Checked size of a Width x Height image in Format with the given alignment;
// answers False when it cannot be held.
bool ComputeLayout(int Width, int Height, TIEPixelFormat Format, int Align, int& RowLen,
                   int64_t& Bytes);

inline uint8_t To8(uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767u) / 65535u); }
inline uint16_t To16(uint8_t v) { return static_cast<uint16_t>(v * 257u); }
inline uint16_t Gray16(uint16_t r, uint16_t g, uint16_t b, const TIEGrayCoefficients& c) {
  uint32_t v = (uint32_t(r) * c.Red + uint32_t(g) * c.Green + uint32_t(b) * c.Blue) / 100u;
  return static_cast<uint16_t>(v > 65535u ? 65535u : v);
}

// Lab (L 0..100, a, b) <-> sRGB bytes, D65.
void LabToRGB(double L, double a, double b, uint8_t& R, uint8_t& G, uint8_t& B);
void RGBToLab(uint8_t R, uint8_t G, uint8_t B, double& L, double& a, double& b);

}  // namespace iebmp

#include <atomic>
extern std::atomic<TIEReductionProc> gIEColorReduction;
extern std::atomic<TIEReductionProc> gIEBlackWhiteReduction;

// Grants the library's source files access to a bitmap's storage.
struct TIEBitmapAccess {
  static void Take(TIEBitmap& Dst, TIEBitmap& Src) { Dst.TakeFrom(Src); }
};
