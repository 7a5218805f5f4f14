// The drawing module. What the image library draws with the system's 2-D
// painter (metafiles, the vector layer kinds) lives in a shared library of
// its own, liblmrdraw.so in the program folder, opened the first time
// something is drawn. A process that only reads and writes images never
// loads the GUI libraries, and their start-up cost stays with the programs
// that draw.
//
// The module's table passes plain data only: pixels as 32-bit words, layers
// as the fields they are drawn from. No exception leaves the module; a
// failure comes back as false with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/metafile/mfinfo.h"

// Pixels to draw on: Width × Height 32-bit words 0xAARRGGBB (in memory
// blue, green, red, alpha), rows packed. Opaque: alpha is ignored and the
// pixels stay opaque. Else the pixels go in premultiplied by their alpha
// and come back straight.
struct TIEDrawSurface {
  int32_t Width = 0, Height = 0;
  bool Opaque = false;
  std::vector<uint32_t> Pixels;

  // W × H words, each Fill; false when the memory is not there.
  bool Make(int32_t W, int32_t H, bool IsOpaque, uint32_t Fill) noexcept {
    Width = W;
    Height = H;
    Opaque = IsOpaque;
    try {
      Pixels.assign(size_t(W) * size_t(H), Fill);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  uint32_t* Row(int32_t Y) { return Pixels.data() + size_t(Y) * size_t(Width); }
};

// Count words to blue, green, red bytes (a 24-bit bitmap's row) and their
// alpha into Alpha when it is not null.
inline void IEDrawWordsToBGR(const uint32_t* Words, int32_t Count, uint8_t* BGR, uint8_t* Alpha) {
  for (int32_t x = 0; x < Count; ++x, BGR += 3) {
    BGR[0] = uint8_t(Words[x]);
    BGR[1] = uint8_t(Words[x] >> 8);
    BGR[2] = uint8_t(Words[x] >> 16);
    if (Alpha != nullptr) Alpha[x] = uint8_t(Words[x] >> 24);
  }
}

// Count blue, green, red bytes with their alpha (opaque when Alpha is null)
// to words.
inline void IEDrawBGRToWords(const uint8_t* BGR, const uint8_t* Alpha, int32_t Count, uint32_t* Words) {
  for (int32_t x = 0; x < Count; ++x, BGR += 3)
    Words[x] = uint32_t(Alpha != nullptr ? Alpha[x] : 255) << 24 | uint32_t(BGR[2]) << 16 | uint32_t(BGR[1]) << 8 |
               BGR[0];
}

// An image the metafile player needs decoded (the bitmaps of blit records,
// the compressed images of EMF+ files): straight 0xAARRGGBB words; without
// HasAlpha the image is opaque.
struct TIEDrawImage {
  int32_t Width = 0, Height = 0;
  bool HasAlpha = false;
  std::vector<uint32_t> Pixels;
};
// Decodes the image file Data into Out; false when it cannot.
using TIEDrawDecodeProc = bool (*)(void* Context, const uint8_t* Data, size_t Size, TIEDrawImage& Out);

// A vector layer as it is drawn: its kind, the size of its rectangle and
// the fields of that kind. Points are from the rectangle's top-left corner.
// Colours are 0x00BBGGRR, clNone (0x1FFFFFFF) for none.
enum TIEVectorPaintKind : int32_t { ievpShape, ievpLine, ievpPolyline, ievpText };
struct TIEVectorPaint {
  int32_t Kind = ievpShape;
  double Width = 0, Height = 0;
  // Shapes: 0 ellipse, 4 rectangle, 5 rounded rectangle.
  int32_t Shape = 4;
  int32_t BorderColor = 0, BorderWidth = 1, FillColor = 0x1FFFFFFF;
  // Lines and polylines.
  int32_t LineColor = 0, LineWidth = 1, LineTransparency = 255;
  bool Closed = false;
  std::vector<std::pair<double, double>> Points;
  // Texts (UTF-8), the font's size in pixels.
  std::string Text, FontName;
  double FontPixels = 16;
  bool Bold = false, Italic = false, Underline = false, StrikeOut = false;
  int32_t FontColor = 0;
};

struct TIEDrawModule {
  uint32_t Version;
  // The header facts of a metafile (IEMetafileReadInfo).
  bool (*MetafileInfo)(const uint8_t* Data, size_t Size, TIEMetafileInfo& Info, std::string& Reason);
  // Plays the metafile so that its frame fills the box (X, Y, W, H) of
  // Surface; Smooth: images drawn scaled are filtered. False with Reason at
  // the first bad record (what was drawn before it stays). Skipped: see
  // IEMetafilePlay.
  bool (*MetafilePlay)(const uint8_t* Data, size_t Size, TIEDrawSurface& Surface, double X, double Y, double W,
                       double H, bool Smooth, TIEDrawDecodeProc Decode, void* Context, std::string& Reason,
                       std::string* Skipped);
  // Draws Layer antialiased on Surface (transparent, of the layer's size
  // plus Margin on every side) with the rectangle's corner at (Margin,
  // Margin). Texts need a running GUI application (the font database) and
  // are left out without one.
  bool (*PaintVector)(const TIEVectorPaint& Layer, double Margin, TIEDrawSurface& Surface, std::string& Reason);
};

constexpr uint32_t kIEDrawModuleVersion = 1;
constexpr const char* kIEDrawModuleFile = "liblmrdraw.so";
// The module's one export: extern "C" const TIEDrawModule* lmr_draw_module().
constexpr const char* kIEDrawModuleExport = "lmr_draw_module";

// The drawing module: the one set by IESetDrawModule, else liblmrdraw.so
// from the program folder, opened once and kept. Null when it is not there
// or of another version; Problem (when not null) then says why.
const TIEDrawModule* IEDrawModule(std::string* Problem = nullptr);
// A module linked into the program (null: look for the file again).
void IESetDrawModule(const TIEDrawModule* Module);
