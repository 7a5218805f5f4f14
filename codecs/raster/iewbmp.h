// Wireless bitmaps (WBMP type 0): a tiny header and 1-bit rows.
#pragma once

#include "iebitmap.h"
#include "rtlstreams.h"

class TIOParams;
struct TProgressRec;

// Reads the WBMP image at the stream's position into an ie1g bitmap (1 is
// white). Preview: parameters only. A type or fixed header other than 0, a
// zero side and a size the data cannot back fail through the aborting flag
// with a reason; rows that end early load what is there with a warning.
void ReadWbmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool Preview);

// Writes Bitmap as a WBMP at the stream's position, reduced to 1 bit in a copy
// when it has another format; a side above 255 pixels scales the image down
// (aspect kept) to fit 255. Short writes fail through the aborting flag.
void WriteWbmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);
