// A TIEBitmap as a Qt image for drawing, and back.
#pragma once

#include <QImage>

class TIEBitmap;

// A copy of Bitmap as a QImage: RGB888, or ARGB32 when the bitmap has an
// alpha channel (or is ie32RGB). Every pixel format the bitmap knows is
// converted; an empty bitmap gives a null image.
QImage IEBitmapToQImage(const TIEBitmap& Bitmap);

// Source as ie24RGB pixels, with an alpha channel when the image has one.
// False (Dest empty) when the pixels cannot be allocated.
bool QImageToIEBitmap(const QImage& Source, TIEBitmap& Dest);
