// Colour adjustment by example: per-channel histogram matching.
#pragma once

class TIEBitmap;

// Maps each colour channel of Bitmap (ie24RGB) so that its histogram
// follows Example's (any pixel format; a small image such as an EXIF
// thumbnail is enough): a value at a given share of the image's pixels
// becomes the example's value at the same share. Other formats of Bitmap,
// and an empty example, leave Bitmap unchanged. Answers whether it changed.
bool IEAdjustColorsByExample(TIEBitmap& Bitmap, const TIEBitmap& Example);
