#include "dmImg24.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QString>

#include <algorithm>
#include <utility>

TdmImg24Icons* dmImg24Icons = nullptr;

namespace {

QColor gBackground;

// The glyphs of the set drawn white with a light outline, made for dark
// buttons: navigation, pages, media keys, refresh, zoom to fit, power.
constexpr int kLightGlyphs[] = {0,   9,   10,  11,  12,  13,  14,  47,  53,  152, 168, 169, 170, 171,
                                172, 173, 174, 212, 214, 215, 216, 218, 219, 222, 223, 224, 225};

// How much of its colour a disabled icon keeps.
constexpr double kDisabledOpacity = 0.35;

bool LightBackground() {
  const QColor C = gBackground.isValid() ? gBackground : QGuiApplication::palette().color(QPalette::Button);
  return C.lightness() >= 128;
}

// Dark glyph of a light one: each channel mirrored, alpha kept.
void Darken(QImage& Img) { Img.invertPixels(QImage::InvertRgb); }

// A grey, faded copy: clearly apart from the enabled icon on light and dark
// backgrounds alike.
void Fade(QImage& Img) {
  for (int y = 0; y < Img.height(); ++y) {
    auto* Row = reinterpret_cast<QRgb*>(Img.scanLine(y));
    for (int x = 0; x < Img.width(); ++x) {
      const int Grey = qGray(Row[x]);
      Row[x] = qRgba(Grey, Grey, Grey, (int)(qAlpha(Row[x]) * kDisabledOpacity));
    }
  }
}

class TSkinIconEngine : public QIconEngine {
public:
  TSkinIconEngine(QImage Source, bool LightGlyph) : fSource(std::move(Source)), fLightGlyph(LightGlyph) {}

  QPixmap pixmap(const QSize& Size, QIcon::Mode Mode, QIcon::State) override {
    if (fSource.isNull() || Size.isEmpty()) return {};
    QImage Img = fSource.size() == Size ? fSource
                                        : fSource.scaled(Size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    Img = Img.convertToFormat(QImage::Format_ARGB32);
    if (fLightGlyph && LightBackground()) Darken(Img);
    if (Mode == QIcon::Disabled) Fade(Img);
    return QPixmap::fromImage(Img);
  }
  void paint(QPainter* Painter, const QRect& Rect, QIcon::Mode Mode, QIcon::State State) override {
    Painter->drawPixmap(Rect, pixmap(Rect.size(), Mode, State));
  }
  QSize actualSize(const QSize& Size, QIcon::Mode, QIcon::State) override {
    return fSource.size().boundedTo(Size);
  }
  QIconEngine* clone() const override { return new TSkinIconEngine(fSource, fLightGlyph); }
  QString key() const override { return QStringLiteral("TSkinIconEngine"); }
  bool isNull() override { return fSource.isNull(); }

private:
  QImage fSource;
  bool fLightGlyph;
};

}  // namespace

TdmImg24Icons::TdmImg24Icons(QObject* Owner) : QObject(Owner) {
  Q_INIT_RESOURCE(dmImg24);
  imgl24.reserve(IconCount);
  for (int i = 0; i < IconCount; ++i) {
    QImage Source(QStringLiteral(":/dmImg24/%1.png").arg(i, 3, 10, QLatin1Char('0')));
    imgl24.emplace_back(new TSkinIconEngine(std::move(Source), IsLightGlyph(i)));
  }
}

QIcon TdmImg24Icons::Icon(int Index) const {
  return Index >= 0 && Index < (int)imgl24.size() ? imgl24[(size_t)Index] : QIcon();
}

void TdmImg24Icons::SetBackground(const QColor& Colour) { gBackground = Colour; }

bool TdmImg24Icons::IsLightGlyph(int Index) {
  return std::find(std::begin(kLightGlyphs), std::end(kLightGlyphs), Index) != std::end(kLightGlyphs);
}
