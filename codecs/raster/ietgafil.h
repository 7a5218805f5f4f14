// Truevision TGA files: content test, reader and writer, with the 2.0
// extension area (author, date, job name, key colour, aspect ratio, gamma)
// and footer.
#pragma once

#include <cstdint>
#include <vector>

#include "iebitmap.h"
#include "record/iecodectypes.h"
#include "record/ieprogress.h"
#include "rtlstreams.h"

class TIOParams;

// True when the 18 bytes at the stream's position form a plausible TGA
// header (colour-map type 0 or 1, image type 1, 2, 3, 9, 10 or 11, non-zero
// sides, pixel depth 1, 4, 8, 16, 24 or 32). The position is restored.
bool IsTgaStream(TStream& Stream);

// Reads the TGA image at the stream's position into Bitmap (ie1g for 1-bit
// images, else ie24RGB) and its TGA_ fields into IOParams. Preview: parameters
// only. Alpha (32-bit pixels, 32-bit colour maps, grey+alpha pixels) goes into
// AlphaMask, created when null and freed again when every value is 0; with
// IgnoreAlpha no mask is made. Failures set the aborting flag with a reason;
// pixel data that end early load what is there with a warning.
void ReadTgaStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool Preview,
                   TIEMaskPtr& AlphaMask, bool IgnoreAlpha);

// Writes an ie24RGB or ie1g bitmap as TGA at the stream's position: 1, 4 or 8
// bits per pixel when SamplesPerPixel is 1 and BitsPerSample asks for it
// (palettes from the colour quantizer, stored also in ColorMap), else 24 bits,
// or 32 with AlphaMask. Run-length coded when TGA_Compressed (8 and 24 bits).
// Ends with the extension area and the footer. Other pixel formats and short
// writes fail through the aborting flag with a reason.
void WriteTgaStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    TIEMask* AlphaMask);

// Appends the run-length packets of one row of Count pixels of PixelBytes
// bytes each to Out. Packets never cross rows.
void TgaEncodeRleRow(const uint8_t* Pixels, int Count, int PixelBytes, std::vector<uint8_t>& Out);
