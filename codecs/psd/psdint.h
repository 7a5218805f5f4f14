// Internal helpers shared by the PSD reader and writer.
#pragma once

#include <cstdint>
#include <vector>

class TIEBitmap;

// Gives an ie8p bitmap the 256 colours of a 768-byte colour map (red, green
// and blue planes); a grey ramp when the map is missing.
void SetPsdPalette(TIEBitmap& Bitmap, const std::vector<uint8_t>& ColorMap);
