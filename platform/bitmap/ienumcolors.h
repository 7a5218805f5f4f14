// The number of distinct colours of an image.
#pragma once

#include <cstdint>

class TIEBitmap;

// Distinct colours of the image as 24-bit RGB: every pixel is taken to 8 bits
// per channel (palette entries for ie8p, grey levels for the grey formats,
// the colour the display shows for CMYK and CIELab, the upper byte of 16-bit
// samples; alpha plays no part) and counted once in a set of 2^24 bits.
// 0 for an empty image.
int64_t IECalcImageNumColors(const TIEBitmap& Bitmap);
