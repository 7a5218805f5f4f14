// The bitmap as a Qt image: every pixel format against the per-pixel
// conversion it replaces, the shrink for display against box means, and the
// view's picture that reads the bitmap's own rows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QWidget>

#include <cstring>
#include <functional>

#include "derorirview.h"
#include "iebitmap.h"
#include "iebitmapqt.h"

namespace {

// The conversion as it was: the bitmap converted to 24-bit colour, each
// pixel swapped into RGB888, the alpha channel (when not opaque) put in
// pixel by pixel.
QImage Reference(const TIEBitmap& B) {
  TIEBitmap Rgb;
  Rgb.Allocate(1, 1, ie24RGB);
  Rgb.CopyAndConvertFormat(B);
  QImage Img(Rgb.Width(), Rgb.Height(), QImage::Format_ARGB32);
  const TIEBitmap* A = B.GetAlphaChannel();
  const bool UseAlpha = A != nullptr && !A->Full;
  for (int y = 0; y < Rgb.Height(); ++y)
    for (int x = 0; x < Rgb.Width(); ++x) {
      const uint8_t* s = Rgb.Scanline(y) + 3 * x;
      Img.setPixel(x, y, qRgba(s[2], s[1], s[0], UseAlpha ? A->Scanline(y)[x] : 255));
    }
  return Img;
}

uint32_t Next(uint32_t& R) { return R = R * 1664525u + 1013904223u; }

// Bytes of every row from a fixed random sequence; float samples in 0..1.
void Fill(TIEBitmap& B, uint32_t Seed) {
  uint32_t R = Seed;
  for (int y = 0; y < B.Height(); ++y) {
    uint8_t* Row = B.Scanline(y);
    if (B.PixelFormat() == ie32f) {
      for (int x = 0; x < B.Width(); ++x) {
        const float v = float(Next(R) >> 8) / float(1 << 24);
        std::memcpy(Row + 4 * x, &v, 4);
      }
    } else {
      for (int i = 0; i < (B.Width() * B.BitCount() + 7) / 8; ++i) Row[i] = uint8_t(Next(R) >> 24);
    }
  }
  TRGB Pal[256];
  for (TRGB& C : Pal) C = IECreateRGB(uint8_t(Next(R) >> 24), uint8_t(Next(R) >> 24), uint8_t(Next(R) >> 24));
  B.SetPalette(Pal, 256);
}

void AddAlpha(TIEBitmap& B, uint32_t Seed) {
  uint32_t R = Seed;
  TIEBitmap* A = B.AlphaChannel();
  for (int y = 0; y < A->Height(); ++y)
    for (int x = 0; x < A->Width(); ++x) A->Scanline(y)[x] = uint8_t(Next(R) >> 24);
  A->Full = false;
}

}  // namespace

TEST(IEBitmapToQImage, EveryFormatGivesThePixelsOfThePerPixelConversion) {
  struct TRow {
    TIEPixelFormat Format;
    bool Alpha;
    bool Wraps;  // shown from the bitmap's own rows
  };
  const TRow Rows[] = {
      {ie1g, false, false},    {ie8p, false, false},     {ie8g, false, true},      {ie8g, true, false},
      {ie16g, false, false},   {ie24RGB, false, true},   {ie24RGB, true, false},   {ie32RGB, false, true},
      {ie32RGB, true, false},  {ieCMYK, false, false},   {ie48RGB, false, false},  {ie48RGB, true, false},
      {ie32f, false, false},   {ieCIELab, false, false},
  };
  for (const TRow& Row : Rows) {
    // Odd sizes: rows end in padding.
    for (const QSize Size : {QSize(1, 1), QSize(13, 7)}) {
      SCOPED_TRACE(testing::Message() << "format " << Row.Format << (Row.Alpha ? " with alpha " : " ")
                                      << Size.width() << "x" << Size.height());
      TIEBitmap B(Size.width(), Size.height(), Row.Format);
      Fill(B, 17u + uint32_t(Row.Format));
      if (Row.Alpha) AddAlpha(B, 99u);
      const QImage Want = Reference(B), Got = IEBitmapToQImage(B);
      ASSERT_EQ(Got.size(), Want.size());
      EXPECT_EQ(Got.hasAlphaChannel(), Row.Alpha);
      EXPECT_EQ(Got.convertToFormat(QImage::Format_ARGB32), Want);
      const QImage Wrap = IEBitmapWrap(B);
      EXPECT_EQ(!Wrap.isNull(), Row.Wraps);
      if (Row.Wraps) {
        EXPECT_EQ(Wrap.constBits(), B.Bits());
        EXPECT_EQ(Wrap.convertToFormat(QImage::Format_ARGB32), Want);
      }
    }
  }
  // An alpha channel with nothing transparent is no alpha.
  TIEBitmap Opaque(3, 2, ie24RGB);
  Fill(Opaque, 5);
  Opaque.AlphaChannel();
  EXPECT_FALSE(IEBitmapToQImage(Opaque).hasAlphaChannel());
  EXPECT_FALSE(IEBitmapWrap(Opaque).isNull());
  EXPECT_TRUE(IEBitmapToQImage(TIEBitmap()).isNull());
  EXPECT_TRUE(IEBitmapWrap(TIEBitmap()).isNull());
}

TEST(IEShrinkToQImage, EachPixelIsTheMeanOrTheCentreOfItsSourceBox) {
  struct TRow {
    TIEPixelFormat Format;
    QSize From, To;
  };
  const TRow Rows[] = {
      {ie24RGB, {8, 6}, {4, 3}},  {ie24RGB, {13, 7}, {5, 3}}, {ie24RGB, {9, 9}, {1, 1}},
      {ie32RGB, {10, 5}, {3, 2}}, {ie8g, {11, 6}, {4, 5}},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(testing::Message() << "format " << Row.Format << " " << Row.From.width() << "x"
                                    << Row.From.height() << " to " << Row.To.width() << "x" << Row.To.height());
    TIEBitmap B(Row.From.width(), Row.From.height(), Row.Format);
    Fill(B, 3u + uint32_t(Row.From.width()));
    const QImage Src = Reference(B);
    QImage Box(Row.To, QImage::Format_RGB32), Near(Row.To, QImage::Format_RGB32);
    ASSERT_TRUE(IEShrinkToQImage(B, Box, false));
    ASSERT_TRUE(IEShrinkToQImage(B, Near, true));
    const int W = Row.From.width(), H = Row.From.height(), TW = Row.To.width(), TH = Row.To.height();
    for (int ty = 0; ty < TH; ++ty)
      for (int tx = 0; tx < TW; ++tx) {
        int Sum[3] = {0, 0, 0}, n = 0;
        for (int y = ty * H / TH; y < (ty + 1) * H / TH; ++y)
          for (int x = tx * W / TW; x < (tx + 1) * W / TW; ++x, ++n) {
            const QRgb p = Src.pixel(x, y);
            Sum[0] += qRed(p);
            Sum[1] += qGreen(p);
            Sum[2] += qBlue(p);
          }
        EXPECT_EQ(Box.pixel(tx, ty), qRgb((Sum[0] + n / 2) / n, (Sum[1] + n / 2) / n, (Sum[2] + n / 2) / n))
            << tx << "," << ty;
        EXPECT_EQ(Near.pixel(tx, ty), Src.pixel((2 * tx + 1) * W / (2 * TW), (2 * ty + 1) * H / (2 * TH)));
      }
  }
  // Only wrappable bitmaps, only smaller targets.
  TIEBitmap Grey16(8, 8, ie16g), Rgb(8, 8, ie24RGB);
  QImage T(4, 4, QImage::Format_RGB32), Big(9, 4, QImage::Format_RGB32);
  EXPECT_FALSE(IEShrinkToQImage(Grey16, T, false));
  EXPECT_FALSE(IEShrinkToQImage(Rgb, Big, false));
}

// The view's picture reads the bitmap's rows; it never outlives them: a
// bitmap given another block shows that block, and the clipboard gets a
// copy of its own.
TEST(TDerorIrView, PictureReadsTheBitmapAndFollowsItsMemory) {
  QWidget Parent;
  auto* V = new TDerorIrView(&Parent);
  V->resize(200, 100);
  TIEBitmap& B = V->IEBitmap();
  B.Allocate(40, 30, ie24RGB);
  B.Fill(0x20);
  V->ImageChanged();
  EXPECT_EQ(V->DisplayedImage().constBits(), B.Bits());
  EXPECT_EQ(V->DisplayedImage().pixel(5, 5), qRgb(0x20, 0x20, 0x20));
  // A new block without ImageChanged (a load in progress).
  B.Allocate(20, 10, ie24RGB);
  B.Fill(0x60);
  EXPECT_EQ(V->DisplayedImage().size(), QSize(20, 10));
  EXPECT_EQ(V->DisplayedImage().pixel(1, 1), qRgb(0x60, 0x60, 0x60));
  V->grab();
  V->CopyToClipboard();
  B.Fill(0x90);
  const QImage Copied = QApplication::clipboard()->image();
  EXPECT_EQ(Copied.pixel(1, 1), qRgb(0x60, 0x60, 0x60));
  B.FreeImage();
  V->grab();
  EXPECT_TRUE(V->DisplayedImage().isNull());
}

// A picture larger than the view is drawn fitted from one shrink: the
// drawn pixels are the box means of the bitmap.
TEST(TDerorIrView, FittedPictureIsDrawnFromItsShrink) {
  QWidget Parent;
  auto* V = new TDerorIrView(&Parent);
  V->resize(100, 50);
  V->AutoShrink = true;
  V->ZoomFilter = rfTriangle;
  TIEBitmap& B = V->IEBitmap();
  B.Allocate(400, 200, ie24RGB);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 400; ++x) {
      uint8_t* p = B.Scanline(y) + 3 * x;
      p[0] = p[1] = p[2] = (x + y) % 2 ? 200 : 0;  // a checker: its mean is 100
    }
  V->NewImage();
  const QImage Shot = V->grab().toImage();
  EXPECT_EQ(Shot.pixel(50, 25), qRgb(100, 100, 100));
  EXPECT_EQ(Shot.pixel(1, 1), qRgb(100, 100, 100));
}
