// Byte encodings of the document writers (PostScript and PDF): run-length
// coding as the RunLengthDecode filter reads it, and ASCII base-85 text as
// the ASCII85Decode filter reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/bitmap/iebitmap.h"

class TStream;
struct TProgressRec;

// Appends the run-length coding of Data to Out, ending with the
// end-of-data byte 128. Runs of 2 to 128 equal bytes are written as
// 257 - n and the byte; other bytes as literal runs of at most 128.
void IERunLengthEncode(const uint8_t* Data, size_t Size, std::vector<uint8_t>& Out);

// Appends the ASCII base-85 text of Data to Out: groups of four bytes as five
// characters ("z" for four zero bytes, a short last group as its first
// k + 1 characters), a CR LF once 75 or more characters stand on a line, and
// "~>" CR LF at the end. Returns the number of characters of the groups
// (line ends and the end marker not counted).
int64_t IEASCII85Encode(const uint8_t* Data, size_t Size, std::string& Out);

// The rows of a bilevel (ie1g) bitmap, top row first, coded as one block:
// run-length (the packed rows joined, with the end-of-data byte) or CCITT
// Group 4 / Group 3 two-dimensional. The fax coders get the rows as they are
// (1 = white) and take 1 bits as black, so a decoder told /BlackIs1 true
// gives them back as 1 = white. Progress is reported per row; a fax coder
// whose output falls short sets the abort flag.
enum class TIEBilevelCoding { RunLength, FaxG4, FaxG3TwoD };
std::vector<uint8_t> IEEncodeBilevelRows(const TIEBitmap& Bitmap, TIEBilevelCoding Coding, TProgressRec& Progress);
// The fax codings of IEEncodeBilevelRows (G4 or Group 3 two-dimensional)
// written to Out row by row as they are coded, so that only the bitmap
// stands in memory.
void IEEncodeBilevelFax(const TIEBitmap& Bitmap, bool G4, TStream& Out, TProgressRec& Progress);
