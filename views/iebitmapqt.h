// A TIEBitmap as a Qt image for drawing, and back.
#pragma once

#include <QImage>

class TIEBitmap;

// The bitmap's own rows as a QImage, without a copy, when a Qt format has
// their layout and nothing is transparent: ie24RGB as BGR888, ie32RGB as
// RGB32 (its fourth bytes are not alpha), ie8g as Grayscale8. A null image
// for every other bitmap. The image reads the bitmap's memory: it is valid
// while the bitmap keeps its pixel block, and must be copied (QImage::copy)
// before it is kept or handed on.
QImage IEBitmapWrap(const TIEBitmap& Bitmap);

// A copy of Bitmap as a QImage with the same pixels: BGR888, RGB32 or
// Grayscale8 as IEBitmapWrap gives them, ARGB32 (not premultiplied) when the
// bitmap has a transparent pixel, else the other formats converted to 24-bit
// colour. An empty bitmap gives a null image.
QImage IEBitmapToQImage(const TIEBitmap& Bitmap);

// Bitmap shrunk to Target's size into Target (RGB32, made or reused): each
// pixel the mean of the source pixels under it, or with Nearest the source
// pixel at its centre. Bitmap must be wrappable (IEBitmapWrap) and Target
// not larger than it on either side; false otherwise (Target unchanged).
bool IEShrinkToQImage(const TIEBitmap& Bitmap, QImage& Target, bool Nearest);

// Source as ie24RGB pixels, with an alpha channel when the image has one.
// False (Dest empty) when the pixels cannot be allocated.
bool QImageToIEBitmap(const QImage& Source, TIEBitmap& Dest);
