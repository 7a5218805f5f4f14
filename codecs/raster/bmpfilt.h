// Windows and OS/2 bitmap files (BMP, DIB, RLE): reader and writer, with the
// RLE4 and RLE8 run-length coders.
#pragma once

#include <cstdint>

#include "iebitmap.h"
#include "record/iecodectypes.h"
#include "record/ieprogress.h"
#include "rtlstreams.h"

class TIOParams;

// Decodes one bitmap from the stream's position (the file header, or in
// resource mode the info header) into Bitmap and fills IOParams. BlockSize:
// bytes that belong to the bitmap (0: unknown). Preview: parameters only.
// For 32-bit images the alpha values go into AlphaMask (created when null),
// which is freed again when the image carries no transparency; IgnoreAlpha
// leaves it alone. Failures set the progress record's aborting flag.
void ReadBmpStream(TStream& Stream, TIEBitmap& Bitmap, int64_t BlockSize, TIOParams& IOParams, TProgressRec& Progress,
                   bool Preview, bool ResourceMode, TIEMaskPtr& AlphaMask, bool IgnoreAlpha);

// Writes Bitmap as a bitmap file with 1, 4, 8, 24 or 32 bits per pixel at the
// stream's position (BMP_Version, BMP_Compression, BitsPerSample,
// SamplesPerPixel of IOParams). SaveAlpha False blends an alpha channel onto
// white; True writes 32 bits with alpha. Replaces ColorMap by the palette
// written (8 bits or less). A short write sets the aborting flag.
void WriteBmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool SaveAlpha);

// One row of palette indices as RLE8 / RLE4 data (with its end of line);
// Out must hold Width x 10 bytes. Returns the bytes produced.
int EncodeBmpRle8Row(const uint8_t* Indices, int Width, uint8_t* Out);
int EncodeBmpRle4Row(const uint8_t* Indices, int Width, uint8_t* Out);
