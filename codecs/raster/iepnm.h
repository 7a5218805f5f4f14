// Portable bitmap, greymap and pixmap files (PBM, PGM, PPM: magic P1 to P6).
#pragma once

#include "iebitmap.h"
#include "rtlstreams.h"

class TIOParams;
struct TProgressRec;

// True when the stream's position starts a PNM header with a positive width
// and height. Quick: first refuse anything whose first two bytes are not
// "P1" to "P6" (streams of more than 2 bytes). The position is restored.
bool IsPxmStream(TStream& Stream, bool Quick);

// Reads the PNM image at the stream's position: P1 and P4 into ie1g; P2, P3,
// P5 and P6 into ie24RGB, samples scaled from 0..maximum to 0..255 (samples
// above the maximum count as the maximum); with NativePixelFormat a maximum
// above 255 gives ie16g or ie48RGB, scaled to 0..65535. Header comments go to
// PXM_Comments. Preview: parameters only. Failures set the aborting flag
// with a reason; data that end early load what is there with a warning.
void ReadPxmStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool Preview);

// Writes Bitmap at the stream's position as P4 (BitsPerSample 1 with
// SamplesPerPixel 1, or an ie1g bitmap), P5 (8 bits, 1 sample), P6 with
// maximum 65535 (16 bits and 3 samples from ie24RGB, or an ie48RGB bitmap) or
// P6 with maximum 255 (8 bits and 3 samples, or ie24RGB), with the lines of
// PXM_Comments. A bitmap whose layout differs from the chosen form is
// converted in a copy; a bitmap no form fits and short writes fail through
// the aborting flag with a reason.
void WritePxmStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);
