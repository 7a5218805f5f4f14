// The placement of the images in the horizontal and the circular flow.
#include "ieflow.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

int Clamp(int Value, int Low, int High) { return std::min(std::max(Value, Low), High); }
double ClampZoom(double Value) { return std::isfinite(Value) ? std::clamp(Value, 0.01, 5.0) : 1.0; }
double Radians(double Degrees) { return Degrees * std::numbers::pi / 180; }

// Orders items by their distance key, the largest (farthest) first; equal
// keys keep the order of their indexes.
std::vector<TIEAnimationItem> Sorted(std::vector<std::pair<double, TIEAnimationItem>> Keyed) {
  std::stable_sort(Keyed.begin(), Keyed.end(), [](const auto& A, const auto& B) { return A.first > B.first; });
  std::vector<TIEAnimationItem> R;
  R.reserve(Keyed.size());
  for (auto& K : Keyed) R.push_back(K.second);
  return R;
}

// The images on each side of the middle are covered towards the middle by
// the nearer ones (drawn after them): each is drawn only beyond the outer
// edge of everything nearer.
void ClipCovered(std::vector<std::pair<double, TIEAnimationItem>>& Keyed, double W, double H) {
  for (auto& [Distance, Item] : Keyed) {
    const double Mid = (Item.Quad[0].x() + Item.Quad[1].x()) / 2;
    const bool Right = Mid > W / 2;
    double Edge = Right ? -1e9 : 1e9;
    for (const auto& [D, Other] : Keyed) {
      if (D >= Distance) continue;
      for (const QPointF& P : Other.Quad) Edge = Right ? std::max(Edge, P.x()) : std::min(Edge, P.x());
    }
    if (std::fabs(Edge) < 1e9)
      Item.Clip = Right ? QRectF(Edge, 0, std::max(0.0, W - Edge), H) : QRectF(0, 0, std::max(0.0, Edge), H);
  }
}

}  // namespace

// ---- horizontal ----

void TIEHorizontalFlow::SetHorizontalDistance(int Pixels) {
  fDistance = Clamp(Pixels, 0, 2000);
  Invalidate();
}

void TIEHorizontalFlow::SetImagesHorizontalPercentage(int Value) {
  fHorizPerc = Clamp(Value, 1, 100);
  Invalidate();
}

void TIEHorizontalFlow::SetImagesVerticalPercentage(int Value) {
  fVertPerc = Clamp(Value, 1, 100);
  Invalidate();
}

// Up to 80 degrees: at 90 an image would stand edge-on, a line.
void TIEHorizontalFlow::SetRotateAngle(int Degrees) {
  fAngle = Clamp(Degrees, -80, 80);
  Invalidate();
}

void TIEHorizontalFlow::SetImagesZoom(double Value) {
  fZoom = ClampZoom(Value);
  Invalidate();
}

void TIEHorizontalFlow::SetCurrentImageZoom(double Value) {
  fCurrentZoom = ClampZoom(Value);
  Invalidate();
}

QSizeF TIEHorizontalFlow::Box(int Width, int Height) const {
  return QSizeF(Width * fHorizPerc / 100.0, Height * fVertPerc / 100.0);
}

QSizeF TIEHorizontalFlow::LargestImage(int Width, int Height) const {
  return Box(Width, Height) * std::max(fZoom, fCurrentZoom);
}

// An image at distance d from the position stands, for |d| up to 1, on its
// way from the middle to the first place beside it (zoom and angle
// following); farther ones keep that zoom and angle and stand
// HorizontalDistance apart. The far edge of a turned image shrinks by
// 1 / (1 + z * Depth / 1000), z its distance behind the near edge in
// image widths (0..1), so no setting divides by 0.
std::vector<TIEAnimationItem> TIEHorizontalFlow::Layout(double Pos) const {
  const int n = ImageCount();
  if (n == 0) return {};
  const double W = ViewWidth(), H = ViewHeight();
  const QSizeF B = Box(ViewWidth(), ViewHeight());
  // The box and the reflection under it, in the middle of the free height.
  const double Free = std::max(0.0, H - FootHeight());
  const double Tall = B.height() * fCurrentZoom, Mirror = ShadowAlphaMax() >= 0 ? Tall * ReflectionPart : 0;
  const double Floor = std::clamp((Free - Tall - Mirror) / 2 + Tall, std::min(Tall, Free), Free);
  const double MaxAngle = Radians(fAngle);
  const double Gap = (B.width() * fCurrentZoom + B.width() * fZoom * std::cos(MaxAngle)) / 2;
  const double Reach = 2 + W / 2 / std::max(1, fDistance);
  const int First = std::max(0, int(std::floor(Pos - Reach))), Last = std::min(n - 1, int(std::ceil(Pos + Reach)));
  std::vector<std::pair<double, TIEAnimationItem>> Keyed;
  for (int i = First; i <= Last; ++i) {
    const double d = i - Pos, a = std::fabs(d), s = d < 0 ? -1 : 1, t = std::min(a, 1.0);
    const double Zoom = fCurrentZoom + (fZoom - fCurrentZoom) * t;
    const double Phi = MaxAngle * t * s, Sin = std::sin(Phi), Cos = std::cos(Phi);
    const QSizeF S = FittedSize(i, B) * Zoom;
    const double w = S.width(), h = S.height();
    const double Cx = W / 2 + s * (t * Gap + std::max(0.0, a - 1) * fDistance);
    TIEAnimationItem Item;
    Item.Index = i;
    for (int Side = 0; Side < 2; ++Side) {
      const double x = Side == 0 ? -w / 2 : w / 2;
      const double z = w > 0 ? (-x * Sin + w / 2 * std::fabs(Sin)) / w : 0;
      const double p = 1 / (1 + z * Depth() / 1000.0);
      const double X = Cx + x * Cos * p, Mid = Floor - h / 2;
      Item.Quad[Side == 0 ? 0 : 1] = QPointF(X, Mid - h / 2 * p);
      Item.Quad[Side == 0 ? 3 : 2] = QPointF(X, Mid + h / 2 * p);
    }
    // Beyond the first place beside the middle every image has one shape
    // per side.
    if (a >= 1) Item.Pose = int(s);
    Keyed.push_back({a, Item});
  }
  ClipCovered(Keyed, W, H);
  return Sorted(std::move(Keyed));
}

// ---- circular ----

void TIECircularFlow::SetImagesSizePercentage(int Value) {
  fSizePerc = Clamp(Value, 1, 100);
  Invalidate();
}

void TIECircularFlow::SetImagesZoom(double Value) {
  fZoom = ClampZoom(Value);
  Invalidate();
}

void TIECircularFlow::SetCurrentImageZoom(double Value) {
  fCurrentZoom = ClampZoom(Value);
  Invalidate();
}

void TIECircularFlow::SetVisibleImages(int Count) {
  fVisible = Clamp(Count, 1, 100);
  Invalidate();
}

void TIECircularFlow::SetEllipseAngle(int Degrees) {
  fEllipseAngle = Clamp(Degrees, -360, 360);
  Invalidate();
}

QSizeF TIECircularFlow::LargestImage(int, int Height) const {
  const double S = Height * fSizePerc / 100.0 * std::max(fZoom, fCurrentZoom);
  return QSizeF(S, S);
}

// Image i stands at angle (i - Pos) * 360 / VisibleImages from the front of
// the ellipse; only the images within half a turn of the front are shown.
// Its foot is on the ellipse, its zoom goes from CurrentImageZoom in front
// to ImagesZoom at the back with the cosine of that angle.
std::vector<TIEAnimationItem> TIECircularFlow::Layout(double Pos) const {
  const int n = ImageCount();
  if (n == 0) return {};
  const double W = ViewWidth(), H = ViewHeight();
  const double S = H * fSizePerc / 100.0;
  const QSizeF B(S, S);
  const double Step = 2 * std::numbers::pi / fVisible, Half = fVisible / 2.0;
  const double Rx = std::max(0.0, (W - S * std::max(fZoom, fCurrentZoom)) / 2), Ry = Rx * Depth() / 2000.0;
  const double Free = std::max(0.0, H - FootHeight());
  const double Top = std::min(Ry - S * fCurrentZoom, -Ry - S * fZoom);
  const double Cy = Free / 2 - (Top + Ry) / 2;
  const double Turn = Radians(fEllipseAngle), TurnSin = std::sin(Turn), TurnCos = std::cos(Turn);
  const int First = std::max(0, int(std::ceil(Pos - Half))), Last = std::min(n - 1, int(std::floor(Pos + Half)));
  std::vector<std::pair<double, TIEAnimationItem>> Keyed;
  for (int i = First; i <= Last; ++i) {
    const double Phi = (i - Pos) * Step, Front = std::cos(Phi);
    const double Zoom = fZoom + (fCurrentZoom - fZoom) * (1 + Front) / 2;
    const QSizeF Size = FittedSize(i, B) * Zoom;
    const double Ex = Rx * std::sin(Phi), Ey = Ry * Front;
    const QPointF Foot(W / 2 + Ex * TurnCos - Ey * TurnSin, Cy + Ex * TurnSin + Ey * TurnCos);
    const double L = Foot.x() - Size.width() / 2, R = Foot.x() + Size.width() / 2, T = Foot.y() - Size.height();
    TIEAnimationItem Item;
    Item.Index = i;
    Item.Quad[0] = QPointF(L, T);
    Item.Quad[1] = QPointF(R, T);
    Item.Quad[2] = QPointF(R, Foot.y());
    Item.Quad[3] = QPointF(L, Foot.y());
    Keyed.push_back({-Front, Item});
  }
  return Sorted(std::move(Keyed));
}
