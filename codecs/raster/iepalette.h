// Palette rows of the raster readers: indices to blue, green, red through a
// table of 256 entries.
#pragma once

#include <cstdint>
#include <cstring>

#include "iebitmap.h"

// A palette as 256 entries of 4 bytes (blue, green, red, a spare byte), so
// that a pixel is copied with one 4-byte store. Entries past the colours
// given are black, so any index byte reads inside the table.
struct TIEPaletteLut {
  uint32_t Entry[256] = {};

  void Set(const TRGB* Colors, int Count) {
    std::memset(Entry, 0, sizeof(Entry));
    for (int i = 0; i < Count && i < 256; ++i) std::memcpy(&Entry[i], &Colors[i], 3);
  }

  // Writes Width pixels of 3 bytes at Out (exactly 3 x Width bytes: the last
  // pixel is stored with 3 bytes, every other one with 4, the fourth byte
  // being overwritten by the next pixel).
  void ExpandRow(const uint8_t* Indices, int Width, uint8_t* Out) const {
    if (Width <= 0) return;
    uint8_t* o = Out;
    for (int x = 0; x + 1 < Width; ++x, o += 3) std::memcpy(o, &Entry[Indices[x]], 4);
    std::memcpy(o, &Entry[Indices[Width - 1]], 3);
  }

  // Writes Count pixels of the colour of Index at Out (3 x Count bytes).
  void FillRun(uint8_t Index, int Count, uint8_t* Out) const {
    for (int x = 0; x < Count; ++x, Out += 3) std::memcpy(Out, &Entry[Index], 3);
  }
};
