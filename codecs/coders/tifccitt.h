// CCITT fax coding of bilevel rows: Modified Huffman, T.4 one- and
// two-dimensional (Group 3) and T.6 (Group 4), one row per call.
//
// Decoded rows: one bit per pixel, most significant bit first, 1 = white.
// Rows given to the encoders: 0 = white, 1 = black, readable up to
// ((width + 31) / 32) * 4 bytes. Everything that lives from row to row (bit
// position, reference row, carried partial byte) belongs to the caller; the
// only shared state is the pair of read-only decoding trees.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

class TStream;

// Builds the decoding trees (once; later calls do nothing). The decoders build
// them on first use when the library's initialization has not.
void CCITTInitDecodeTrees();
// Frees them; the next decode builds them again.
void CCITTFreeDecodeTrees();

// ---- decoders ----
// Data and Length: the coded bytes of the strip. FillOrder: the TIFF value
// (2 = least significant bit first). Row must hold (Width + 7) / 8 bytes.
// Fault (when given) receives what was wrong with the row's data, the first
// fault met; a damaged row is decoded as far as its codes go, the rest of
// it white.
enum class TCCITTFault : uint8_t {
  None,
  BadCode,     // bits that are no code of the coding (skipped)
  LineLength,  // runs or changes that reach past the row's width, or back before its last change
  EarlyEol,    // an end-of-line code before the row's width was coded
  DataEnded,   // the data ran out inside the row
};

// One Modified Huffman row from bit 0 of Data; returns the bytes consumed.
int32_t CCITTDecodeRowMH(uint8_t* Row, const uint8_t* Data, int32_t Length, int32_t Width, int32_t FillOrder,
                         TCCITTFault* Fault = nullptr);
// One one-dimensional T.4 row from bit BitPos; returns the bit position after it.
int64_t CCITTDecodeRow1D(uint8_t* Row, const uint8_t* Data, int32_t Length, int32_t Width, int64_t BitPos,
                         int32_t FillOrder, TCCITTFault* Fault = nullptr);

// The reference line of two-dimensional decoding: the positions where the
// row above changes colour, left to right, zero-length runs included. A run
// of 0 pixels (a row that starts black codes a white run of 0 first; some
// coders also code runs of 0 elsewhere) leaves two equal positions that the
// next row's codes may refer to: a pass code whose b1 and b2 are both 0
// there. The row's pixels cannot show such runs, so the line is carried as
// its changes from row to row. The caller owns it, one per strip.
class TCCITTRefLine {
public:
  // The all-white line of Width pixels, as before the first row of a strip.
  void Reset(int32_t Width);

private:
  friend int64_t CCITTDecodeRow2D(uint8_t* Row, const uint8_t* Data, int32_t Length, int32_t Width,
                                  TCCITTRefLine& Ref, int64_t BitPos, int32_t FillOrder, bool EolFill,
                                  TCCITTFault* Fault);
  std::vector<int32_t> fRef, fCur;  // changes of the line, then copies of the width; the row being decoded
  int32_t fCount = 0;               // changes in fRef
  int32_t fCap = 0;                 // changes a row may record
  int32_t fWidth = -1;
};

// One two-dimensional row against Ref (Reset for the first row of a strip;
// a line of another width is taken as all white); Ref becomes the decoded
// row's line. EolFill: a run of zero bits is taken up to its ending 1 as an
// EOL.
int64_t CCITTDecodeRow2D(uint8_t* Row, const uint8_t* Data, int32_t Length, int32_t Width, TCCITTRefLine& Ref,
                         int64_t BitPos, int32_t FillOrder, bool EolFill, TCCITTFault* Fault = nullptr);

// ---- encoders ----
// Carried byte and bit count: both 0 at the start of a strip. RefRow: empty
// at the start of a strip (empty = none). Aborting is set when the stream takes
// fewer bytes than it was given.

// One Modified Huffman row padded to a whole byte.
void CCITTEncodeRowMH(const uint8_t* Row, int32_t Width, TStream& Stream, std::atomic<bool>* Aborting,
                      int32_t FillOrder);
// An EOL when WithEOL, then the row's runs. Width 0 closes: the EOL if asked,
// then the carried bits padded to a byte.
void CCITTEncodeRow1D(const uint8_t* Row, int32_t Width, TStream& Stream, uint8_t& CarriedByte,
                      int32_t& CarriedBits, std::atomic<bool>* Aborting, int32_t FillOrder, bool WithEOL);
// T.4 two-dimensional row with EOL and tag bit; Row null closes (an EOL, the
// reference freed). The carried bits stay with the caller.
void CCITTEncodeG3Row2D(const uint8_t* Row, int32_t Width, TStream& Stream, uint8_t& CarriedByte,
                        int32_t& CarriedBits, std::vector<uint8_t>& RefRow, std::atomic<bool>* Aborting,
                        int32_t FillOrder);
// T.6 row; Row null closes with the end-of-block code and pads to a byte.
void CCITTEncodeG4Row(const uint8_t* Row, int32_t Width, TStream& Stream, uint8_t& CarriedByte,
                      int32_t& CarriedBits, std::vector<uint8_t>& RefRow, std::atomic<bool>* Aborting,
                      int32_t FillOrder);
