/*
 * Carries pixels between TIEBitmap and QImage by lending rows, copying them or shrinking them. One
 * table of layouts decides whether a bitmap's rows can be read as they are; lending and shrinking
 * give up when it has no entry. The full copy tries lending first, then converts to ie24RGB and
 * merges in the alpha channel if there is transparency. The way back produces ie24RGB, with alpha
 * kept in its separate channel. Nothing is remembered between calls.
 */
#include "iebitmapqt.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "iebitmap.h"

namespace {

// How the rows of a pixel format read as a Qt image: the Qt format and, for
// the shrink, the bytes per pixel and where red, green and blue are.
struct TQtLayout {
  TIEPixelFormat Format;
  QImage::Format QtFormat;
  // R, G and B are byte offsets from the pixel's start: 2, 1, 0 puts red in the third byte. For
  // ie8g all three are 0, so the one grey byte serves as red, green and blue.
  int Bytes, R, G, B;
};

// Byte order: ie32RGB rows are blue, green, red, fourth byte, which is
// RGB32's order on a little-endian machine only.
constexpr TQtLayout kLayouts[] = {
    {ie24RGB, QImage::Format_BGR888, 3, 2, 1, 0},
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    {ie32RGB, QImage::Format_RGB32, 4, 2, 1, 0},
#endif
    {ie8g, QImage::Format_Grayscale8, 1, 0, 0, 0},
};

// Having an alpha channel is not enough: one marked Full counts as opaque, so such a bitmap can
// still be wrapped.
bool Transparent(const TIEBitmap& Bitmap) {
  const TIEBitmap* Alpha = Bitmap.GetAlphaChannel();
  return Alpha != nullptr && !Alpha->Full;
}

const TQtLayout* LayoutOf(const TIEBitmap& Bitmap) {
  if (Bitmap.IsEmpty() || Transparent(Bitmap)) return nullptr;
  for (const TQtLayout& L : kLayouts)
    if (L.Format == Bitmap.PixelFormat()) return &L;
  return nullptr;
}

// Colour rows of an ie24RGB bitmap and the alpha channel as ARGB32.
QImage WithAlpha(const TIEBitmap& Rgb, const TIEBitmap& Alpha) {
  QImage Img(Rgb.Width(), Rgb.Height(), QImage::Format_ARGB32);
  if (Img.isNull()) return Img;
  // The alpha channel may be smaller than the colour rows; pixels beyond its width or height
  // become opaque (255).
  const int AW = std::min(Rgb.Width(), Alpha.Width()), AH = std::min(Rgb.Height(), Alpha.Height());
  for (int y = 0; y < Rgb.Height(); ++y) {
    const uint8_t* s = Rgb.Scanline(y);
    const uint8_t* a = y < AH ? Alpha.Scanline(y) : nullptr;
    auto* d = reinterpret_cast<QRgb*>(Img.scanLine(y));
    for (int x = 0; x < Rgb.Width(); ++x, s += 3)
      d[x] = qRgba(s[2], s[1], s[0], a != nullptr && x < AW ? a[x] : 255);
  }
  return Img;
}

// The source range [First[i], First[i + 1]) of each of N target pixels
// along a side of Size source pixels (N <= Size: never empty).
std::vector<int> Spans(int Size, int N) {
  // The extra entry closes the last span at Size. With Size 10 and N 4 the entries are 0, 2, 5, 7,
  // 10, so the spans hold 2, 3, 2 and 3 pixels without gap or overlap.
  std::vector<int> First((size_t)N + 1);
  for (int i = 0; i <= N; ++i) First[(size_t)i] = int(int64_t(i) * Size / N);
  return First;
}

// Source rows are read in memory order, adding to three totals per target column; the totals are
// cleared for each target row, so one row of them is enough.
void ShrinkBox(const TIEBitmap& Src, const TQtLayout& L, QImage& Target) {
  const int TW = Target.width(), TH = Target.height();
  const std::vector<int> Xs = Spans(Src.Width(), TW), Ys = Spans(Src.Height(), TH);
  std::vector<uint32_t> Sum((size_t)TW * 3);
  for (int ty = 0; ty < TH; ++ty) {
    std::fill(Sum.begin(), Sum.end(), 0u);
    for (int sy = Ys[(size_t)ty]; sy < Ys[(size_t)ty + 1]; ++sy) {
      const uint8_t* s = Src.Scanline(sy);
      uint32_t* o = Sum.data();
      for (int tx = 0; tx < TW; ++tx, o += 3) {
        const uint8_t* p = s + (size_t)Xs[(size_t)tx] * L.Bytes;
        const uint8_t* e = s + (size_t)Xs[(size_t)tx + 1] * L.Bytes;
        uint32_t r = 0, g = 0, b = 0;
        for (; p < e; p += L.Bytes) {
          r += p[L.R];
          g += p[L.G];
          b += p[L.B];
        }
        o[0] += r;
        o[1] += g;
        o[2] += b;
      }
    }
    const uint32_t Rows = uint32_t(Ys[(size_t)ty + 1] - Ys[(size_t)ty]);
    auto* d = reinterpret_cast<QRgb*>(Target.scanLine(ty));
    const uint32_t* o = Sum.data();
    for (int tx = 0; tx < TW; ++tx, o += 3) {
      // n is the number of source pixels in the block, at least 1 as no span is empty. Adding n /
      // 2 rounds to nearest: a total of 7 over 4 pixels gives 2, not 1.
      const uint32_t n = Rows * uint32_t(Xs[(size_t)tx + 1] - Xs[(size_t)tx]);
      d[tx] = qRgb(int((o[0] + n / 2) / n), int((o[1] + n / 2) / n), int((o[2] + n / 2) / n));
    }
  }
}

void ShrinkNearest(const TIEBitmap& Src, const TQtLayout& L, QImage& Target) {
  const int TW = Target.width(), TH = Target.height();
  std::vector<size_t> Xs((size_t)TW);
  // Takes the source column under the target pixel's centre, as a byte offset. From 10 columns to
  // 4 it picks 1, 3, 6 and 8; the result stays below the source width.
  for (int tx = 0; tx < TW; ++tx) Xs[(size_t)tx] = size_t((2 * int64_t(tx) + 1) * Src.Width() / (2 * int64_t(TW))) * L.Bytes;
  for (int ty = 0; ty < TH; ++ty) {
    const uint8_t* s = Src.Scanline(int((2 * int64_t(ty) + 1) * Src.Height() / (2 * int64_t(TH))));
    auto* d = reinterpret_cast<QRgb*>(Target.scanLine(ty));
    for (int tx = 0; tx < TW; ++tx) {
      const uint8_t* p = s + Xs[(size_t)tx];
      d[tx] = qRgb(p[L.R], p[L.G], p[L.B]);
    }
  }
}

}  // namespace

QImage IEBitmapWrap(const TIEBitmap& Bitmap) {
  const TQtLayout* L = LayoutOf(Bitmap);
  if (L == nullptr) return {};
  return QImage(Bitmap.Bits(), Bitmap.Width(), Bitmap.Height(), Bitmap.RowLen(), L->QtFormat);
}

QImage IEBitmapToQImage(const TIEBitmap& Bitmap) {
  if (Bitmap.IsEmpty()) return {};
  if (QImage Wrapped = IEBitmapWrap(Bitmap); !Wrapped.isNull()) return Wrapped.copy();
  const TIEBitmap* Rgb = &Bitmap;
  // Declared at this level because Rgb may point to it until the function returns.
  TIEBitmap Converted;
  if (Bitmap.PixelFormat() != ie24RGB) {
    Converted.Allocate(1, 1, ie24RGB);
    Converted.CopyAndConvertFormat(Bitmap);
    Rgb = &Converted;
  }
  // Alpha comes from the original bitmap, so it does not depend on what the conversion does with
  // it.
  if (Transparent(Bitmap)) return WithAlpha(*Rgb, *Bitmap.GetAlphaChannel());
  return IEBitmapWrap(*Rgb).copy();
}

bool IEShrinkToQImage(const TIEBitmap& Bitmap, QImage& Target, bool Nearest) {
  const TQtLayout* L = LayoutOf(Bitmap);
  if (L == nullptr || Target.isNull() || Target.width() > Bitmap.Width() || Target.height() > Bitmap.Height())
    return false;
  // Only Target's size matters on entry: an image of another format is replaced by a new one of
  // that size, which is null if it cannot be allocated.
  if (Target.format() != QImage::Format_RGB32) Target = QImage(Target.size(), QImage::Format_RGB32);
  if (Target.isNull()) return false;
  if (Nearest)
    ShrinkNearest(Bitmap, *L, Target);
  else
    ShrinkBox(Bitmap, *L, Target);
  return true;
}

bool QImageToIEBitmap(const QImage& Source, TIEBitmap& Dest) {
  const bool Alpha = Source.hasAlphaChannel();
  // The conversion makes new pixels before Dest is freed, so Source may even be a wrap of Dest's
  // own rows.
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
  // Without this the channel could count as opaque and its values be ignored, as Transparent does.
  if (Alpha) Dest.AlphaChannel()->Full = false;
  return true;
}
