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
// where it was on entry: an initial code size outside 1..11, a clear code
// followed by the end code while data remains, a code above the next free
// code, or a single-byte code above 255. Data that ends early leaves the rows decoded so far; the rest of FData
// is untouched; codes after the last row is filled are not read.
// rawDecompress: code size 8, the whole rest of the stream is data (no
// sub-blocks).
void GifLzwDecompress(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, uint8_t* FData,
                      bool rawDecompress);

// Appends the GIF image data of Height x Width index bytes at the stream's
// position. Indices are taken modulo 2^max(BitsPerPixel, 2).
void GifLzwCompress(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, const uint8_t* FData,
                    int32_t BitsPerPixel);

// ---- Decoding from memory, row by row ----

// The initial code sizes of GIF image data. Size 1 (two colours) is read
// as other decoders read it: codes start 2 bits wide, and the first free
// code (4) already needs 3 bits, so the width grows after the first code.
// Sizes 9 to 11 are wider than 256 colours need, but some writers use them
// and other decoders read them: codes then start 10 to 12 bits wide (still
// at most 12), and the single-byte codes above 255 must not occur. Size 12
// would start past the 12-bit width and is refused.
constexpr int kGifLzwMinCodeSize = 1;
constexpr int kGifLzwMaxCodeSize = 11;

// How a decode ended.
enum class TGifLzwResult {
  Complete,      // every row was filled (codes after that are not read)
  EndCode,       // the end code came first
  DataEnded,     // the data ran out first
  BadCodeSize,   // an initial code size outside 1..11
  BadCode,       // a code above the next free code
  BadIndex,      // a single-byte code above 255 (code sizes 9 to 11): no colour index
  ClearThenEnd,  // a clear code directly followed by the end code, with data left
};

// Where the rows go, top first or in the four interlace passes. RowDone(Y,
// Row) hands over row Y (Width bytes); RowPartial hands over the row the
// data ended in, with the Count bytes decoded of it.
class TGifRowSink {
public:
  virtual ~TGifRowSink() = default;
  virtual void RowDone(int32_t Y, const uint8_t* Row) = 0;
  virtual void RowPartial(int32_t Y, const uint8_t* Row, int32_t Count) = 0;
};

struct TGifLzwOutcome {
  TGifLzwResult Result = TGifLzwResult::DataEnded;
  int32_t RowsDone = 0;  // rows handed over whole
  int Code = 0;          // the code of BadCode and BadIndex
  bool Failed() const {
    return Result == TGifLzwResult::BadCodeSize || Result == TGifLzwResult::BadCode ||
           Result == TGifLzwResult::BadIndex || Result == TGifLzwResult::ClearThenEnd;
  }
};

// Decodes the codes in Data (the image data with its sub-block lengths
// removed) of initial code size CodeSize into Height x Width bytes handed to
// Sink. A code is read only when all its bits are in the data. Rows already
// handed over stay when the data fail or end.
TGifLzwOutcome GifLzwDecodeRows(const uint8_t* Data, size_t Size, int CodeSize, int32_t Height, int32_t Width,
                                bool Interlaced, TGifRowSink& Sink);

// The image data of a frame as read from the file (code-size byte, then
// sub-blocks) turned in place into the bare codes: answers the code size
// byte (-1 when the data are empty) and sets Size to the bytes of codes. A
// sub-block cut short by the end keeps the bytes that are there.
int GifLzwJoinSubBlocks(uint8_t* Data, size_t& Size);

// The same coder into a byte buffer (appended to Out).
void GifLzwCompressToBuffer(std::vector<uint8_t>& Out, int32_t Height, int32_t Width, bool Interlaced,
                            const uint8_t* FData, int32_t BitsPerPixel);

using TGIFLZWDecompFunc = void (*)(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, uint8_t* FData,
                                   bool rawDecompress);
using TGIFLZWCompFunc = void (*)(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, const uint8_t* FData,
                                 int32_t BitsPerPixel);
