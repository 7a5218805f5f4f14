// Raw pixel data: headerless samples laid out as the BMPRAW_ parameters say
// (channel order, interleaved or planar, row alignment, header bytes to
// skip, binary bytes or decimal or hexadecimal text).
#pragma once

#include "iebitmap.h"
#include "rtlstreams.h"

class TIOParams;
struct TProgressRec;

// Reads raw samples from the stream's position into Bitmap, whose size and
// pixel format the caller has set (the data carry neither). Data that end
// early leave the rest of the bitmap as it was (binary) or give 0 samples
// (text), with a warning. An empty bitmap, a pixel format without a layout
// (ieCIELab, ie32RGB) and a row alignment that is not a positive multiple of
// 8 fail through the aborting flag with a reason. Hexadecimal text into an
// ie32f bitmap raises EIEException "Format unsupported". The stream is left
// after the data read.
void ReadBmpRawStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);

// Writes Bitmap's samples at the stream's position in the same layouts (no
// header; row padding is zero). The bitmap is only read. Layout faults and
// short writes fail through the aborting flag with a reason.
void WriteBmpRawStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);
