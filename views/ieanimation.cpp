// The image flow's timing, drawing and hit tests.
#include "ieanimation.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPolygonF>
#include <QTransform>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "iebitmap.h"
#include "iebitmapqt.h"

namespace {

// The foot of the view: margin under the scroll bar, its height, the gap
// between bar and text.
constexpr double kFootMargin = 14, kBarHeight = 12, kFootGap = 8, kBarMinSlider = 24;

// If High is below Low the result is High, which is why the callers that clamp to an image count
// raise the upper bound to at least 0.
int Clamp(int Value, int Low, int High) { return std::min(std::max(Value, Low), High); }

QPolygonF Polygon(const TIEAnimationItem& Item) { return QPolygonF({Item.Quad[0], Item.Quad[1], Item.Quad[2], Item.Quad[3]}); }

// The transform that maps a picture of Size onto the four corners of Quad
// (a QPolygonF made from a rectangle has five points, which quadToQuad
// refuses).
bool MapOnto(QSizeF Size, const QPolygonF& Quad, QTransform& T) {
  // The corners run top left, top right, bottom right, bottom left, and Quad must use the same
  // order or the picture comes out turned or mirrored. The result is false when no mapping exists,
  // as for a collapsed quad.
  const QPolygonF From({QPointF(0, 0), QPointF(Size.width(), 0), QPointF(Size.width(), Size.height()),
                        QPointF(0, Size.height())});
  return QTransform::quadToQuad(From, Quad, T);
}

// The picture's bottom part upside down, its alpha fading from Top to
// Bottom (0..255).
QImage MakeReflection(const QImage& Picture, int Top, int Bottom) {
  const int H = std::max(1, int(std::lround(Picture.height() * TIEAnimation::ReflectionPart)));
  // After the flip, row 0 holds the picture's foot, the row that touches the picture when drawn
  // below it.
  QImage R = Picture.copy(0, Picture.height() - H, Picture.width(), H)
                 .mirrored(false, true)
                 .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter P(&R);
  QLinearGradient G(0, 0, 0, H);
  G.setColorAt(0, QColor(0, 0, 0, Top));
  G.setColorAt(1, QColor(0, 0, 0, Bottom));
  // DestinationIn keeps the picture's colours and multiplies its alpha by the gradient's, so the
  // gradient's black never shows.
  P.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  P.fillRect(R.rect(), G);
  return R;
}

// The image to draw: the bitmap's pixels as a Qt image of their own, no
// larger than Box.
QImage Picture(const TIEBitmap& B, QSize Box) {
  // A wrap avoids copying the pixels; if it yields no image, the bitmap is converted instead.
  QImage Src = IEBitmapWrap(B);
  if (Src.isNull()) Src = IEBitmapToQImage(B);
  if (Src.isNull()) return {};
  const QImage::Format F = Src.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
  // Pictures are shrunk but not enlarged here: 4000 x 3000 in a box of 400 x 400 becomes 400 x
  // 300. The minimum of 1 x 1 keeps a very long, thin picture from losing a whole dimension.
  if (Box.width() >= 1 && Box.height() >= 1 && (Src.width() > Box.width() || Src.height() > Box.height())) {
    const QSize Fit = Src.size().scaled(Box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    return Src.scaled(Fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(F);
  }
  QImage R = Src.convertToFormat(F);
  // A conversion to the same format shares the bitmap's rows: copy them.
  return R.constBits() == Src.constBits() ? R.copy() : R;
}

}  // namespace

TIEAnimation::TIEAnimation() = default;

TIEAnimation::~TIEAnimation() = default;

void TIEAnimation::SetupEvents(TGetImageEvent GetImage, TReleaseImageEvent ReleaseImage,
                               TInformationEvent Information) {
  fGetImage = std::move(GetImage);
  fReleaseImage = std::move(ReleaseImage);
  fInformation = std::move(Information);
  // The cached pictures came from the previous callbacks, so they are dropped with them.
  fCache.clear();
  fPosed.clear();
  fDirty = true;
}

void TIEAnimation::SetClock(TClock Clock) {
  // The position is read with the old clock before the swap, since the new one may count from
  // another zero. A move under way starts again from that place with the full duration.
  const double Pos = Position();
  fClock = std::move(Clock);
  fFrom = Pos;
  fStart = Now();
}

int64_t TIEAnimation::Now() const {
  if (fClock) return fClock();
  using namespace std::chrono;
  // The steady clock does not follow changes to the system time, so these cannot make a move jump.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TIEAnimation::SetViewSize(int Width, int Height) {
  fViewWidth = Clamp(Width, 0, 32767);
  fViewHeight = Clamp(Height, 0, 32767);
  // The caches stay: Display clears them when the new size changes the largest picture's box.
  fDirty = true;
}

void TIEAnimation::SetImageCount(int Count) {
  fImageCount = Clamp(Count, 0, 100000);
  fTarget = Clamp(fTarget, 0, std::max(0, fImageCount - 1));
  // With start and target equal, Position gives the target whatever the time, so a new count ends
  // any move at once.
  fFrom = fTarget;
  fCache.clear();
  fPosed.clear();
  fDirty = true;
}

void TIEAnimation::SetDepth(int Value) {
  fDepth = Clamp(Value, 0, 1000);
  // Nothing needs clearing for a new depth, because Posed compares a stored drawing's shape with
  // the wanted one before using it.
  fDirty = true;
}

void TIEAnimation::SetAnimationDuration(int Milliseconds) {
  // Taken under the old duration. Changing fDuration alone would alter the elapsed share and make
  // the flow jump in mid-move.
  const double Pos = Position();
  fDuration = Clamp(Milliseconds, 0, 10000);
  fFrom = Pos;
  fStart = Now();
}

void TIEAnimation::SetShadowAlphaMin(int Value) {
  // The alphas are baked into the cached reflections, so both caches go. A maximum of -1 turns
  // reflections off; a minimum of -1 counts as 0 in Cached.
  fShadowMin = Clamp(Value, -1, 255);
  fCache.clear();
  fPosed.clear();
  fDirty = true;
}

void TIEAnimation::SetShadowAlphaMax(int Value) {
  fShadowMax = Clamp(Value, -1, 255);
  fCache.clear();
  fPosed.clear();
  fDirty = true;
}

void TIEAnimation::SetCurrentImage(int Index) {
  Index = Clamp(Index, 0, std::max(0, fImageCount - 1));
  if (Index == fTarget) return;
  // Position depends on the old target, so it must be read before fTarget changes. A move begun
  // during another one thus continues from the place reached. Choosing the present target again
  // returns earlier, without restarting the move or reporting the text.
  fFrom = Position();
  fTarget = Index;
  fStart = Now();
  fDirty = true;
  if (fInformation) {
    std::string Text;
    ImageAt(Index, &Text);
    fInformation(Text);
  }
}

double TIEAnimation::Position() const {
  const int64_t Elapsed = Now() - fStart;
  if (fDuration <= 0 || Elapsed >= fDuration) return fTarget;
  // The remaining share of the time is cubed, so a move starts fast and slows towards its target.
  // From 2 to 4 with half the time gone, t is 0.5 and the result 2 + 2 * 0.875 = 3.75. A clock
  // that reads before fStart counts as no time elapsed.
  const double t = 1 - double(std::max<int64_t>(Elapsed, 0)) / fDuration;
  return fFrom + (fTarget - fFrom) * (1 - t * t * t);
}

// During a move the last drawn position differs from the target, so this stays true until a frame
// has been drawn at the target itself.
bool TIEAnimation::NeedRedraw() const { return fDirty || fDrawn != fTarget; }

void TIEAnimation::ImageChanged(int Index) {
  fCache.erase(Index);
  // The key is the pair of index and pose, so the image's drawings in all poses go.
  std::erase_if(fPosed, [Index](const auto& E) { return E.first.first == Index; });
  fDirty = true;
}

TIEBitmap* TIEAnimation::ImageAt(int Index, std::string* Text) const {
  if (!fGetImage || Index < 0 || Index >= fImageCount) return nullptr;
  // The callback takes a string by reference, so callers that want no text still need one to pass.
  std::string Ignored;
  return fGetImage(Index, Text ? *Text : Ignored);
}

QSizeF TIEAnimation::FittedSize(int Index, QSizeF Box) const {
  const TIEBitmap* B = ImageAt(Index, nullptr);
  const bool Empty = B == nullptr || B->IsEmpty();
  // A missing or empty image takes a 4:3 shape as its placeholder. Unlike Picture, this also
  // enlarges: 100 x 50 in a box of 400 x 400 gives 400 x 200.
  const double W = Empty ? 4 : B->Width(), H = Empty ? 3 : B->Height();
  const double Scale = std::max(0.0, std::min(Box.width() / W, Box.height() / H));
  return QSizeF(W * Scale, H * Scale);
}

double TIEAnimation::FootHeight() const {
  // These sums must agree with ScrollbarRect and DrawFoot, which place the parts. With the bar and
  // no text the foot is 14 + 12 + 8 = 34 high.
  double H = kFootMargin;
  if (ShowScrollbar) H += kBarHeight + kFootGap;
  if (ShowText) H += QFontMetricsF(QFont()).height() + kFootGap;
  return H;
}

const TIEAnimation::TCached& TIEAnimation::Cached(int Index) {
  auto It = fCache.find(Index);
  if (It != fCache.end()) return It->second;
  // The entry is made before the image is fetched, so an image that is missing is remembered as
  // empty and not fetched here again until its entry is cleared.
  TCached& C = fCache[Index];
  if (TIEBitmap* B = ImageAt(Index, nullptr); B != nullptr && !B->IsEmpty()) {
    // Picture returns pixels of its own, which is what allows the bitmap to be released on the
    // next line while the cache lives on.
    C.Picture = Picture(*B, fCacheBox);
    if (fReleaseImage) fReleaseImage(Index, B);
  }
  C.Empty = C.Picture.isNull();
  if (!C.Empty && fShadowMax >= 0) C.Reflection = MakeReflection(C.Picture, fShadowMax, std::max(fShadowMin, 0));
  return C;
}

// Drawn straight into the bitmap's rows (a wrap of read-only rows would make
// the painter draw into a copy).
void TIEAnimation::Display(TIEBitmap& Target) {
  const TIEPixelFormat F = Target.PixelFormat();
  if (Target.IsEmpty() || (F != ie32RGB && F != ie24RGB)) return;
  QImage Image(Target.Bits(), Target.Width(), Target.Height(), Target.RowLen(),
               F == ie32RGB ? QImage::Format_RGB32 : QImage::Format_BGR888);
  QPainter P(&Image);
  Display(P);
}

void TIEAnimation::Display(QPainter& P) {
  const double Pos = Position();
  // Position and flag are stored before drawing, so a change reported by a callback during the
  // drawing leaves the flow marked for another frame.
  fDrawn = Pos;
  fDirty = false;
  const QSizeF Largest = LargestImage(fViewWidth, fViewHeight);
  // Cached pictures are scaled to this box, rounded up to whole pixels; another box makes them the
  // wrong size, so both caches start afresh.
  const QSize Box(int(std::ceil(std::min(Largest.width(), 32767.0))), int(std::ceil(std::min(Largest.height(), 32767.0))));
  if (Box != fCacheBox) {
    fCache.clear();
    fPosed.clear();
    fCacheBox = Box;
  }
  P.save();
  P.setRenderHint(QPainter::SmoothPixmapTransform, true);
  for (const TIEAnimationItem& Item : Layout(Pos)) DrawItem(P, Item);
  // DrawItem resets the transform too, so the flow is drawn in the device's coordinates whatever
  // the caller had set. The final restore gives the caller's state back.
  P.resetTransform();
  DrawFoot(P);
  P.restore();
}

void TIEAnimation::DrawPicture(QPainter& P, const QPolygonF& Q, const TCached& C) {
  QTransform T;
  const QSizeF S = C.Picture.size();
  if (!MapOnto(S, Q, T)) return;
  const QTransform Base = P.transform();
  // The picture's mapping applies first and the painter's own transform after it, so the same code
  // serves the view and the shifted painter in Posed.
  P.setTransform(T * Base);
  P.drawImage(QPointF(0, 0), C.Picture);
  if (!C.Reflection.isNull()) {
    // The reflection continues the image's side edges below its foot.
    const double r = double(C.Reflection.height()) / S.height();
    // The reflection's top edge is the picture's foot, from Q[3] to Q[2], and each side runs on by
    // the share r of its length: with r 0.3, a side of 100 continues for 30.
    const QPolygonF R({Q[3], Q[2], Q[2] + (Q[2] - Q[1]) * r, Q[3] + (Q[3] - Q[0]) * r});
    if (QTransform TR; MapOnto(C.Reflection.size(), R, TR)) {
      P.setTransform(TR * Base);
      P.drawImage(QPointF(0, 0), C.Reflection);
    }
  }
  // The border is drawn without the picture's mapping, which would distort its line width.
  P.setTransform(Base);
  if (ShowBorder) {
    P.setPen(QPen(QColor(200, 200, 200), 1));
    P.setBrush(Qt::NoBrush);
    P.drawPolygon(Q);
  }
}

static bool SameShape(const QPointF* A, const QPointF* B) {
  // Three offsets from the first corner describe the shape, so two quads that differ just by a
  // shift count as equal.
  for (int k = 0; k < 3; ++k)
    if (std::fabs(A[k].x() - B[k].x()) > 0.01 || std::fabs(A[k].y() - B[k].y()) > 0.01) return false;
  return true;
}

const TIEAnimation::TPosed& TIEAnimation::Posed(const TIEAnimationItem& Item, const TCached& C) {
  const QPointF Shape[3] = {Item.Quad[1] - Item.Quad[0], Item.Quad[2] - Item.Quad[0], Item.Quad[3] - Item.Quad[0]};
  // Drawing a slanted picture is costly, so the result is kept per image and pose and reused while
  // it merely moves. A new entry has a null image, which forces the first drawing.
  TPosed& D = fPosed[{Item.Index, Item.Pose}];
  if (!D.Image.isNull() && D.Border == ShowBorder && SameShape(D.Shape, Shape)) return D;
  const QPolygonF Q = Polygon(Item);
  const double r = C.Reflection.isNull() ? 0 : double(C.Reflection.height()) / C.Picture.height();
  QRectF Box = Q.boundingRect();
  Box = Box.united(QPolygonF({Q[2] + (Q[2] - Q[1]) * r, Q[3] + (Q[3] - Q[0]) * r}).boundingRect());
  // A margin of at least one pixel on each side leaves room for smoothed edges and the border. A
  // box from 10.4 to 50.2 gives a left edge of 9 and a width of 51 - 9 + 2 = 44.
  const QPointF Corner(std::floor(Box.left()) - 1, std::floor(Box.top()) - 1);
  D.Image = QImage(int(std::ceil(Box.right()) - Corner.x()) + 2, int(std::ceil(Box.bottom()) - Corner.y()) + 2,
                   QImage::Format_ARGB32_Premultiplied);
  D.Image.fill(Qt::transparent);
  QPainter P(&D.Image);
  P.setRenderHint(QPainter::SmoothPixmapTransform, true);
  P.translate(-Corner);
  DrawPicture(P, Q, C);
  // Stored relative to the first corner, so DrawItem can place the image wherever the item has
  // moved.
  D.Offset = Corner - Item.Quad[0];
  std::copy(Shape, Shape + 3, D.Shape);
  D.Border = ShowBorder;
  return D;
}

void TIEAnimation::DrawItem(QPainter& P, const TIEAnimationItem& Item) {
  const TCached& C = Cached(Item.Index);
  const QPolygonF Q = Polygon(Item);
  // The clip rectangle is read in the painter's current coordinates, so the reset must come before
  // it.
  P.resetTransform();
  if (!Item.Clip.isEmpty()) P.setClipRect(Item.Clip);
  if (C.Empty) {
    P.setPen(QPen(QColor(128, 128, 128), 1));
    P.setBrush(QColor(24, 24, 24));
    P.drawPolygon(Q);
  } else if (Item.Pose != 0 && !Q.boundingRect().isEmpty()) {
    const TPosed& D = Posed(Item, C);
    const QPointF At = Item.Quad[0] + D.Offset;
    // Whole-pixel placement copies the stored image without smoothing it a second time.
    P.drawImage(QPoint(int(std::lround(At.x())), int(std::lround(At.y()))), D.Image);
  } else {
    DrawPicture(P, Q, C);
  }
  if (!Item.Clip.isEmpty()) P.setClipping(false);
}

void TIEAnimation::DrawFoot(QPainter& P) {
  if (fImageCount <= 0) return;
  const QRectF Bar = ScrollbarRect();
  if (!Bar.isEmpty()) {
    P.setPen(Qt::NoPen);
    P.setBrush(QColor(90, 90, 90));
    P.drawRoundedRect(Bar, kBarHeight / 2, kBarHeight / 2);
    P.setBrush(QColor(200, 200, 200));
    P.drawRoundedRect(ScrollbarSliderRect(), kBarHeight / 2, kBarHeight / 2);
  }
  if (!ShowText) return;
  std::string Text;
  // The caption belongs to the target, so it changes as soon as a move starts, while the slider
  // follows the moving position.
  ImageAt(fTarget, &Text);
  const QFont F;
  const double H = QFontMetricsF(F).height();
  // In a view 600 high with the bar shown, the text ends at 600 - 14 - 20 = 566, the gap of 8
  // above the bar's top at 574.
  const double Bottom = fViewHeight - kFootMargin - (Bar.isEmpty() ? 0 : kBarHeight + kFootGap);
  P.setFont(F);
  P.setPen(FontColor);
  P.drawText(QRectF(0, Bottom - H, fViewWidth, H), Qt::AlignCenter, QString::fromStdString(Text));
}

int TIEAnimation::FindImageAt(int X, int Y) const {
  const std::vector<TIEAnimationItem> L = Layout(Position());
  // Items are drawn in layout order, so searching from the back finds the topmost one first.
  // Reflections lie outside the quad and do not count as hits.
  for (auto It = L.rbegin(); It != L.rend(); ++It)
    if (Polygon(*It).containsPoint(QPointF(X, Y), Qt::OddEvenFill)) return It->Index;
  return -1;
}

QRectF TIEAnimation::ScrollbarRect() const {
  if (!ShowScrollbar || fImageCount <= 0) return {};
  // The bar takes 60 percent of the view but at least 200, and leaves 32 free in total: a view of
  // 1000 gives 600, one of 300 gives 200, one of 200 gives 168.
  const double W = std::max(0.0, std::min(fViewWidth - 32.0, std::max(200.0, fViewWidth * 0.6)));
  return QRectF((fViewWidth - W) / 2, fViewHeight - kFootMargin - kBarHeight, W, kBarHeight);
}

QRectF TIEAnimation::ScrollbarSliderRect() const {
  const QRectF Bar = ScrollbarRect();
  if (Bar.isEmpty()) return {};
  // The slider takes one image's share of the bar, but not less than 24 unless the bar itself is
  // shorter: 100 images on a bar of 600 would give 6, so it is 24.
  const double W = std::max(std::min(kBarMinSlider, Bar.width()), Bar.width() / fImageCount);
  const double Along = fImageCount > 1 ? std::clamp(Position() / (fImageCount - 1), 0.0, 1.0) : 0;
  return QRectF(Bar.left() + (Bar.width() - W) * Along, Bar.top(), W, Bar.height());
}

bool TIEAnimation::IsInsideScrollbar(int X, int Y) const { return ScrollbarRect().contains(QPointF(X, Y)); }

bool TIEAnimation::IsInsideScrollbarSlider(int X, int Y) const {
  return ScrollbarSliderRect().contains(QPointF(X, Y));
}

void TIEAnimation::MoveScrollbarSliderTo(int X) {
  const QRectF Bar = ScrollbarRect(), Slider = ScrollbarSliderRect();
  // The inverse of ScrollbarSliderRect, with the slider's middle at X. For a bar of 600 starting
  // at 200 and 101 images, the slider is 24 and the range 576; X 500 gives 288 / 576 = 0.5, so
  // image 50. With no range to move in, as with a single image, the first image is chosen.
  const double Range = Bar.width() - Slider.width();
  if (fImageCount <= 1 || Range <= 0) return SetCurrentImage(0);
  const double Along = std::clamp((X - Bar.left() - Slider.width() / 2) / Range, 0.0, 1.0);
  SetCurrentImage(int(std::lround(Along * (fImageCount - 1))));
}
