// The eight lossless transform codes and the EXIF orientations as arithmetic.
//
// Transform codes (the codec library's): 1 none, 2 mirror left to right,
// 3 upside down, 4 transpose, 5 transverse, 6 turn 90 degrees clockwise,
// 7 turn 180 degrees, 8 turn 90 degrees anticlockwise. The lossless JPEG
// transforms (codecs/rewrite/jpegxform.h) apply them; the rewrite check
// composes them to know which picture a transformed file must show.
#pragma once

#include <cstdint>

// The transform code that shows a picture stored with EXIF orientation
// Orientation upright (1 for values outside 1..8).
int32_t JpegOrientationTransform(int32_t Orientation);
// The EXIF orientation whose upright-making transform is the code (inverse of
// the above).
int32_t JpegTransformOrientation(int32_t Transform);
// The code of applying First and then Second.
int32_t JpegComposeTransforms(int32_t First, int32_t Second);
// Whether the code swaps width and height (4, 5, 6, 8).
bool JpegTransformTransposes(int32_t Transform);
// The code of the inverse transform.
int32_t JpegInverseTransform(int32_t Transform);

// Where the pixel (X, Y) of a picture turned by the code comes from in the
// W x H picture before the turn: (U, V).
inline void JpegTransformSource(int32_t Transform, int32_t W, int32_t H, int32_t X, int32_t Y, int32_t& U,
                                int32_t& V) {
  U = X;
  V = Y;
  switch (Transform) {
    case 2: U = W - 1 - X; break;
    case 3: V = H - 1 - Y; break;
    case 4: U = Y; V = X; break;
    case 5: U = W - 1 - Y; V = H - 1 - X; break;
    case 6: U = Y; V = H - 1 - X; break;
    case 7: U = W - 1 - X; V = H - 1 - Y; break;
    case 8: U = W - 1 - Y; V = X; break;
    default: break;
  }
}
