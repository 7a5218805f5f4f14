// The image library's icon reader, handed down to the layers below the
// library that turn icons into bitmaps (the shell's icon handles). The
// library installs it at start-up when it wires its raster codecs in.
#pragma once

#include <cstdint>

class TStream;
class TIEBitmap;

// PaddedIconMode of the icon reader: what to do with a small picture drawn in
// the top rows of a 256 x 256 canvas (the large icons some icon lists hand
// out for files that have only a small one).
constexpr uint8_t ieicoPaddedKeep = 0;    // read it as it is
constexpr uint8_t ieicoPaddedRefuse = 1;  // fail the read (the caller picks another icon)
constexpr uint8_t ieicoPaddedCrop = 2;    // crop the bitmap to the picture

// Fills Bitmap, its alpha channel from the icon's transparency, from the
// icon file at Stream's position with PaddedIconMode. False when the reader
// failed.
using TIEIconStreamReader = bool (*)(TStream& Stream, TIEBitmap& Bitmap, uint8_t PaddedIconMode);

void IESetIconStreamReader(TIEIconStreamReader Reader);
// The installed reader; nullptr before the library installed one.
TIEIconStreamReader IEIconStreamReader();
