// The transform codes and EXIF orientations as arithmetic (see transformcodes.h).
#include "codecs/rewrite/transformcodes.h"

namespace {

// ---- the eight transforms as 2 x 2 matrices on centred picture coordinates
// (x to the right, y downwards), indexed by code - 1 ----

struct TMat {
  int a, b, c, d;  // (x, y) -> (a x + b y, c x + d y)
  bool operator==(const TMat&) const = default;
};

constexpr TMat kCodes[8] = {
    {1, 0, 0, 1},    // 1 none
    {-1, 0, 0, 1},   // 2 mirror left to right
    {1, 0, 0, -1},   // 3 upside down
    {0, 1, 1, 0},    // 4 transpose
    {0, -1, -1, 0},  // 5 transverse
    {0, -1, 1, 0},   // 6 90 degrees clockwise
    {-1, 0, 0, -1},  // 7 180 degrees
    {0, 1, -1, 0},   // 8 90 degrees anticlockwise
};

int32_t CodeOf(const TMat& M) {
  for (int i = 0; i < 8; ++i)
    if (kCodes[i] == M) return i + 1;
  return 1;
}

TMat MatOf(int32_t Code) { return Code >= 1 && Code <= 8 ? kCodes[Code - 1] : kCodes[0]; }

TMat Mul(const TMat& L, const TMat& R) {
  return {L.a * R.a + L.b * R.c, L.a * R.b + L.b * R.d, L.c * R.a + L.d * R.c, L.c * R.b + L.d * R.d};
}

// EXIF orientation 1..8 -> the code that makes it upright.
constexpr int32_t kOrientationCode[9] = {1, 1, 2, 7, 3, 4, 6, 5, 8};

}  // namespace

int32_t JpegOrientationTransform(int32_t Orientation) {
  return Orientation >= 1 && Orientation <= 8 ? kOrientationCode[Orientation] : 1;
}

int32_t JpegTransformOrientation(int32_t Transform) {
  for (int32_t o = 1; o <= 8; ++o)
    if (kOrientationCode[o] == Transform) return o;
  return 1;
}

int32_t JpegComposeTransforms(int32_t First, int32_t Second) { return CodeOf(Mul(MatOf(Second), MatOf(First))); }

bool JpegTransformTransposes(int32_t Transform) { return MatOf(Transform).a == 0; }

int32_t JpegInverseTransform(int32_t Transform) {
  for (int32_t c = 1; c <= 8; ++c)
    if (JpegComposeTransforms(Transform, c) == 1) return c;
  return 1;
}
