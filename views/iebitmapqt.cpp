#include "iebitmapqt.h"

#include "iebitmap.h"

namespace {

// Rows of an ie24RGB bitmap (blue, green, red) into an RGB888 image.
QImage FromBGR(const TIEBitmap& B) {
  QImage Img(B.Width(), B.Height(), QImage::Format_RGB888);
  for (int y = 0; y < B.Height(); ++y) {
    const uint8_t* s = B.Scanline(y);
    uint8_t* d = Img.scanLine(y);
    for (int x = 0; x < B.Width(); ++x, s += 3, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
  return Img;
}

void ApplyAlpha(QImage& Img, const TIEBitmap& Alpha) {
  Img = Img.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < Img.height() && y < Alpha.Height(); ++y) {
    const uint8_t* a = Alpha.Scanline(y);
    auto* d = reinterpret_cast<QRgb*>(Img.scanLine(y));
    for (int x = 0; x < Img.width() && x < Alpha.Width(); ++x) d[x] = qRgba(qRed(d[x]), qGreen(d[x]), qBlue(d[x]), a[x]);
  }
}

}  // namespace

QImage IEBitmapToQImage(const TIEBitmap& Bitmap) {
  if (Bitmap.IsEmpty()) return {};
  QImage Img;
  if (Bitmap.PixelFormat() == ie24RGB) {
    Img = FromBGR(Bitmap);
  } else {
    TIEBitmap Rgb;
    Rgb.Allocate(1, 1, ie24RGB);
    Rgb.CopyAndConvertFormat(Bitmap);
    Img = FromBGR(Rgb);
  }
  if (const TIEBitmap* Alpha = Bitmap.GetAlphaChannel(); Alpha && !Alpha->Full) ApplyAlpha(Img, *Alpha);
  return Img;
}

bool QImageToIEBitmap(const QImage& Source, TIEBitmap& Dest) {
  const bool Alpha = Source.hasAlphaChannel();
  QImage Img = Source.convertToFormat(Alpha ? QImage::Format_ARGB32 : QImage::Format_RGB888);
  Dest.FreeImage();
  if (!Dest.Allocate(Img.width(), Img.height(), ie24RGB)) return false;
  for (int y = 0; y < Img.height(); ++y) {
    uint8_t* d = Dest.GetScanLine(y);
    if (Alpha) {
      const auto* s = reinterpret_cast<const QRgb*>(Img.constScanLine(y));
      uint8_t* a = Dest.AlphaChannel()->GetScanLine(y);
      for (int x = 0; x < Img.width(); ++x, d += 3) {
        d[0] = (uint8_t)qBlue(s[x]);
        d[1] = (uint8_t)qGreen(s[x]);
        d[2] = (uint8_t)qRed(s[x]);
        a[x] = (uint8_t)qAlpha(s[x]);
      }
    } else {
      const uint8_t* s = Img.constScanLine(y);
      for (int x = 0; x < Img.width(); ++x, d += 3, s += 3) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
      }
    }
  }
  if (Alpha) Dest.AlphaChannel()->Full = false;
  return true;
}
