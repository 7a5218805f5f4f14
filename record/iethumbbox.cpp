// Whether a thumbnail covers the box asked for.
#include "record/iethumbbox.h"

#include <algorithm>
#include <cmath>

// Shrinks the image to fit the box, turned to the picture's orientation, and compares both sides.
bool ThumbnailCoversBox(int32_t PicW, int32_t PicH, int32_t ImageW, int32_t ImageH, int32_t BoxW, int32_t BoxH) {
  if (ImageW <= 0 || ImageH <= 0 || BoxW <= 0 || BoxH <= 0) return true;
  if ((PicW >= PicH) != (ImageW >= ImageH)) std::swap(ImageW, ImageH);
  // 4000 x 3000 in a 160 x 160 box gives F = 0.04, so 160 x 120.
  const double F = std::min({double(BoxW) / ImageW, double(BoxH) / ImageH, 1.0});
  const int64_t FitW = std::max<int64_t>(1, std::llround(ImageW * F));
  const int64_t FitH = std::max<int64_t>(1, std::llround(ImageH * F));
  return int64_t(PicW) + 1 >= FitW && int64_t(PicH) + 1 >= FitH;
}
