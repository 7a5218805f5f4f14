// The rule that tells whether a stored thumbnail or a reduced decode is
// large enough for the box a display asks for (readers and the thumbnail
// loader of the front share it).
#pragma once

#include <cstdint>

// Whether a picture of PicW x PicH covers the image of ImageW x ImageH fitted
// into the box BoxW x BoxH (never larger than the image itself), within a
// pixel of rounding. The image is taken the way the picture lies (a picture
// shown turned upright is compared with the upright image). An unknown image
// size or an empty box asks for nothing: covered.
bool ThumbnailCoversBox(int32_t PicW, int32_t PicH, int32_t ImageW, int32_t ImageH, int32_t BoxW, int32_t BoxH);
