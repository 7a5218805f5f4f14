// The drawing module's table: metafiles played and vector layers drawn with
// QPainter on the caller's pixels.
#include "platform/drawmod/drawmodule.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/bitmap/ielayers.h"
#include "platform/metafile/iemfplayer.h"

namespace {

// The surface's words as an image, without a copy.
QImage SurfaceImage(TIEDrawSurface& S) {
  // The image borrows S.Pixels, so the surface must outlive it and its pixels must not be resized
  // while the image is in use. An opaque surface gets a format whose alpha byte is ignored.
  return QImage(reinterpret_cast<uchar*>(S.Pixels.data()), S.Width, S.Height, qsizetype(S.Width) * 4,
                S.Opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
}

// Premultiplied pixels back to straight ones, as QImage converts them.
void Unpremultiply(TIEDrawSurface& S, const QImage& Image) {
  if (S.Opaque) return;
  // The conversion yields a separate image, so its rows can be copied back over the very pixels
  // Image points at. Red stored as 64 at alpha 128 comes back as about 128.
  const QImage Straight = Image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < S.Height; ++y)
    std::memcpy(S.Row(y), Straight.constScanLine(y), size_t(S.Width) * 4);
}

// The sides are checked before the casts, so a negative width never becomes a huge size_t, and the
// product is taken in size_t.
bool SurfaceFits(const TIEDrawSurface& S, std::string& Reason) {
  if (S.Width >= 1 && S.Height >= 1 && S.Width <= 32767 && S.Height <= 32767 &&
      S.Pixels.size() == size_t(S.Width) * size_t(S.Height))
    return true;
  Reason = "a drawing surface of " + std::to_string(S.Width) + " x " + std::to_string(S.Height) + " pixels (" +
           std::to_string(S.Pixels.size()) + " words) cannot be drawn on: each side 1 to 32767";
  return false;
}

// ---- metafiles ----

struct TDecodeBridge {
  TIEDrawDecodeProc Decode;
  void* Context;
};

bool MetafileInfo(const uint8_t* Data, size_t Size, TIEMetafileInfo& Info, std::string& Reason) {
  try {
    return IEMetafileReadInfo(Data, Size, Info, Reason);
  } catch (const std::exception& E) {
    // Clears whatever was filled in before the exception, so the caller gets no half-read header.
    Info = TIEMetafileInfo();
    Reason = std::string("the metafile's header cannot be read: ") + E.what();
    return false;
  }
}

bool MetafilePlay(const uint8_t* Data, size_t Size, TIEDrawSurface& Surface, double X, double Y, double W, double H,
                  bool Smooth, TIEDrawDecodeProc Decode, void* Context, std::string& Reason, std::string* Skipped) {
  // Must come before SurfaceImage, which takes the sides on faith: a short pixel vector would be
  // painted past its end.
  if (!SurfaceFits(Surface, Reason)) return false;
  try {
    const TDecodeBridge Bridge{Decode, Context};
    TIEDibDecoder Dibs;
    if (Decode != nullptr)
      Dibs = [Bridge](const uint8_t* D, size_t N, QImage& Out) {
        TIEDrawImage I;
        // The callback's success is not enough: the copies below read Width times Height words, so
        // the vector must hold exactly that many.
        if (!Bridge.Decode(Bridge.Context, D, N, I) || I.Width < 1 || I.Height < 1 ||
            I.Pixels.size() != size_t(I.Width) * size_t(I.Height))
          return false;
        Out = QImage(I.Width, I.Height, I.HasAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        // QImage is null when its memory cannot be allocated, and there are no rows to write then.
        if (Out.isNull()) return false;
        for (int y = 0; y < I.Height; ++y)
          std::memcpy(Out.scanLine(y), I.Pixels.data() + size_t(y) * size_t(I.Width), size_t(I.Width) * 4);
        return true;
      };
    QImage Image = SurfaceImage(Surface);
    bool Drawn;
    {
      // The inner scope ends the painter before the pixels are converted, so no drawing is still
      // pending on the image.
      QPainter Painter(&Image);
      if (Smooth) Painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
      Drawn = IEMetafilePlay(Data, Size, Painter, QRectF(X, Y, W, H), Dibs, Reason, Skipped);
    }
    // Done also when playing returned false, so whatever was drawn up to then is left as straight
    // pixels too.
    Unpremultiply(Surface, Image);
    return Drawn;
  } catch (const std::exception& E) {
    Reason = std::string("the metafile cannot be drawn: ") + E.what();
    return false;
  }
}

// ---- vector layers ----

QColor ToQColor(int32_t Color, int Alpha = 255) {
  // Red sits in the low byte: 0x00FF8000 gives red 0, green 128 and blue 255.
  return QColor(Color & 0xFF, (Color >> 8) & 0xFF, (Color >> 16) & 0xFF, std::clamp(Alpha, 0, 255));
}

// The pen of a line: square ends would reach past the points.
QPen LinePen(int32_t Color, int32_t Width, int32_t Transparency) {
  // Transparency is used as the alpha value, so 255 is a solid line and 0 an invisible one.
  QPen Pen(ToQColor(Color, Transparency), std::max(1, Width));
  Pen.setCapStyle(Qt::FlatCap);
  Pen.setJoinStyle(Qt::MiterJoin);
  return Pen;
}

// The centres of two pixels, moved apart by half a pixel each, so that a
// line with flat ends covers both end pixels whole.
std::pair<QPointF, QPointF> EndToEnd(std::pair<double, double> A, std::pair<double, double> B) {
  // From pixel (0, 0) to (3, 0) the centres are (0.5, 0.5) and (3.5, 0.5); half a pixel outwards
  // gives x from 0 to 4, which covers pixels 0 to 3.
  const QPointF a(A.first + 0.5, A.second + 0.5), b(B.first + 0.5, B.second + 0.5);
  const QPointF d = b - a;
  const double Len = std::hypot(d.x(), d.y());
  // Coinciding points have no direction, and Len would divide by zero below.
  if (Len <= 0) return {a, b};
  const QPointF Half = d * (0.5 / Len);
  return {a - Half, b + Half};
}

void PaintShape(const TIEVectorPaint& L, QPainter& P) {
  const double W = L.Width, H = L.Height;
  const bool Border = L.BorderColor != clNone && L.BorderWidth > 0;
  // Capped at half the shorter side so that R never gets a negative size: a border of 6 on 10 x 4
  // becomes 2, and R is 8 x 2 at (1, 1).
  const double b = Border ? std::min<double>(L.BorderWidth, std::min(W, H) / 2) : 0;
  // The outline runs through the middle of the border, so the border's
  // outer edge is the rectangle's.
  const QRectF R(b / 2, b / 2, W - b, H - b);
  P.setPen(Border ? QPen(ToQColor(L.BorderColor), b, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin) : QPen(Qt::NoPen));
  P.setBrush(L.FillColor != clNone ? QBrush(ToQColor(L.FillColor)) : QBrush(Qt::NoBrush));
  switch (L.Shape) {
    case iesEllipse: P.drawEllipse(R); break;
    case iesRoundRect: {
      const double Radius = std::min({20.0, R.width() / 2, R.height() / 2});
      P.drawRoundedRect(R, Radius, Radius);
      break;
    }
    default: P.drawRect(R);
  }
}

void PaintLine(const TIEVectorPaint& L, QPainter& P) {
  if (L.Points.size() != 2) return;
  P.setPen(LinePen(L.LineColor, L.LineWidth, L.LineTransparency));
  const auto [a, b] = EndToEnd(L.Points[0], L.Points[1]);
  P.drawLine(a, b);
}

void PaintPolyline(const TIEVectorPaint& L, QPainter& P) {
  const auto& Pts = L.Points;
  if (Pts.empty()) return;
  QPolygonF Poly;
  for (const auto& p : Pts) Poly << QPointF(p.first + 0.5, p.second + 0.5);
  if (!L.Closed && Poly.size() > 1) {
    // The neighbour is passed first, so the second point returned is the line's end pushed
    // outwards. A closed outline has no free ends and keeps its pixel centres.
    Poly.front() = EndToEnd(Pts[1], Pts[0]).second;
    Poly.back() = EndToEnd(Pts[Pts.size() - 2], Pts.back()).second;
  }
  P.setPen(L.BorderColor != clNone && L.BorderWidth > 0 ? LinePen(L.BorderColor, L.BorderWidth, L.LineTransparency)
                                                        : QPen(Qt::NoPen));
  if (L.Closed) {
    P.setBrush(L.FillColor != clNone ? QBrush(ToQColor(L.FillColor, L.LineTransparency)) : QBrush(Qt::NoBrush));
    P.drawPolygon(Poly);
  } else {
    P.drawPolyline(Poly);
  }
}

void PaintText(const TIEVectorPaint& L, QPainter& P) {
  const double W = L.Width, H = L.Height;
  if (L.FillColor != clNone) P.fillRect(QRectF(0, 0, W, H), ToQColor(L.FillColor));
  double b = 0;
  if (L.BorderColor != clNone && L.BorderWidth > 0) {
    b = std::min<double>(L.BorderWidth, std::min(W, H) / 2);
    P.setPen(QPen(ToQColor(L.BorderColor), b, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    P.setBrush(Qt::NoBrush);
    P.drawRect(QRectF(b / 2, b / 2, W - b, H - b));
  }
  // Qt needs a running QGuiApplication for fonts; without one the background and border are still
  // painted and the text is left out.
  if (QGuiApplication::instance() == nullptr || L.Text.empty()) return;
  QFont F(QString::fromStdString(L.FontName));
  F.setPixelSize(std::max(1, int(std::lround(std::clamp(L.FontPixels, 1.0, 10000.0)))));
  F.setBold(L.Bold);
  F.setItalic(L.Italic);
  F.setUnderline(L.Underline);
  F.setStrikeOut(L.StrikeOut);
  P.setFont(F);
  P.setPen(ToQColor(L.FontColor));
  P.drawText(QRectF(b, b, std::max(0.0, W - 2 * b), std::max(0.0, H - 2 * b)),
             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, QString::fromUtf8(L.Text.data(), int(L.Text.size())));
}

using TPaintProc = void (*)(const TIEVectorPaint&, QPainter&);
// Indexed by the layer's Kind, so the order here has to follow the kind values 0 to 3.
constexpr TPaintProc kPainters[] = {&PaintShape, &PaintLine, &PaintPolyline, &PaintText};

bool PaintVector(const TIEVectorPaint& Layer, double Margin, TIEDrawSurface& Surface, std::string& Reason) {
  if (Layer.Kind < 0 || size_t(Layer.Kind) >= std::size(kPainters)) {
    Reason = "no vector layer kind " + std::to_string(Layer.Kind);
    return false;
  }
  if (!SurfaceFits(Surface, Reason)) return false;
  try {
    QImage Image = SurfaceImage(Surface);
    {
      QPainter P(&Image);
      P.setRenderHint(QPainter::Antialiasing);
      P.setRenderHint(QPainter::TextAntialiasing);
      P.translate(Margin, Margin);
      kPainters[Layer.Kind](Layer, P);
    }
    Unpremultiply(Surface, Image);
    return true;
  } catch (const std::exception& E) {
    Reason = std::string("the layer cannot be drawn: ") + E.what();
    return false;
  }
}

// A constant of static storage, so the pointer handed out by IEDrawModuleTable stays valid as long
// as this code is loaded.
const TIEDrawModule kModule = {kIEDrawModuleVersion, &MetafileInfo, &MetafilePlay, &PaintVector};

}  // namespace

const TIEDrawModule* IEDrawModuleTable() { return &kModule; }
