// The variable-code-width LZW coder of GIF image data (codes least
// significant bit first, widths growing to 12 bits, 4096-entry table).
//
// GifLzwDecompress turns the image data of one GIF frame, or in raw mode a
// whole old-style TIFF LZW strip, into one index byte per pixel.
// GifLzwCompress writes index bytes as GIF image data (code-size byte,
// sub-blocks, block terminator) with the classic hashed encoder.
#pragma once

#include <cstdint>
#include <vector>

#include "rtlstreams.h"

// Reads from the stream's position and writes Height x Width index bytes into
// FData (row r at FData + r * Width, rows filled top first, or in the four
// interlace passes). Height and Width must be at least 1.
// Failure is told only through the stream position, which is set back to
// where it was on entry: an initial code size outside 2..9, a clear code
// followed by the end code while data remains, or a code above the next free
// code. Data that ends early leaves the rows decoded so far; the rest of FData
// is untouched. rawDecompress: code size 8, the whole rest of the stream is
// data (no sub-blocks).
void GifLzwDecompress(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, uint8_t* FData,
                      bool rawDecompress);

// Appends the GIF image data of Height x Width index bytes at the stream's
// position. Indices are taken modulo 2^max(BitsPerPixel, 2).
void GifLzwCompress(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, const uint8_t* FData,
                    int32_t BitsPerPixel);

// The same coder into a byte buffer (appended to Out).
void GifLzwCompressToBuffer(std::vector<uint8_t>& Out, int32_t Height, int32_t Width, bool Interlaced,
                            const uint8_t* FData, int32_t BitsPerPixel);

using TGIFLZWDecompFunc = void (*)(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, uint8_t* FData,
                                   bool rawDecompress);
using TGIFLZWCompFunc = void (*)(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, const uint8_t* FData,
                                 int32_t BitsPerPixel);
