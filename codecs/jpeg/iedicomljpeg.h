// Lossless JPEG (the Huffman-coded lossless process of ITU-T T.81) as DICOM
// stores it in the transfer syntaxes 1.2.840.10008.1.2.4.57 and .70.
#pragma once

#include <cstdint>

class TIEBitmap;
struct TProgressRec;

// Decodes one complete lossless JPEG frame of Length bytes at Data into
// Bitmap: ie8g (one component of up to 8 bits), ie16g (one component of 9 to
// 16 bits) or ie24RGB (three components of up to 8 bits). The frame header
// must describe Width x Height pixels of Samples components, else the decode
// fails. Samples are shifted left by the point transform. Answers false with
// a reason in Progress (the aborting flag set) for a malformed stream: a
// segment running past the data, a bad or over-full Huffman table, a scan
// referring to a table that was not defined, a predictor outside 1..7, a
// second scan, a frame that is not lossless. Scan data that end early leave
// the remaining samples predicted with zero differences (a warning).
// JpegFile (a lossless JPEG file, not a DICOM frame): three components of
// 9 bits are taken as 8-bit RGB through the reversible colour transform of
// one video encoder's files, and three interleaved components of sampling
// factors other than 1 x 1 as 8-bit YCbCr, given as RGB with each sample
// repeated over the pixels it covers (else both are refused).
bool DecodeLosslessJpeg(const uint8_t* Data, int64_t Length, int Width, int Height, int Samples,
                        TIEBitmap& Bitmap, TProgressRec& Progress, bool JpegFile = false);
