// Pages made of a view's layers, and text wrapped into a rectangle.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "codecs/document/iepdfbuilder.h"
#include "codecs/document/ietextmeasure.h"
#include "record/ieprogress.h"
#include "record/ioparams.h"
#include "platform/bitmap/ielayers.h"

namespace {

// The vector kinds drawn with the drawing operations, at (OffX, OffY) from
// their positions; borders lie inside the rectangle as on screen, lines run
// through the centres of their pixels.
struct TPdfVectorLayers {
  TIEPDFBuilder& B;
  double OffX, OffY;

  // Opacity and the 0 to 255 transparency multiply, each clamped first: opacity 0.5 with
  // transparency 51 gives 0.5 * 51 / 255 = 0.1.
  double Alpha(const TIELayer& L, int32_t Transparency = 255) const {
    return std::clamp(L.Opacity, 0.0, 1.0) * std::clamp(Transparency, 0, 255) / 255.0;
  }
  void Box(const TIELayer& L, TIEShape Shape, int32_t BorderColor, int32_t BorderWidth, int32_t FillColor) {
    const bool Border = BorderColor != clNone && BorderWidth > 0;
    // The border is capped at half the shorter side, so that insetting by b / 2 cannot turn the
    // rectangle inside out. For a 10 x 6 layer with border 4, b is 3 and the path runs from 1.5 to
    // 8.5 across and 1.5 to 4.5 down; the stroke, centred on that path, then reaches exactly the
    // layer's edges.
    const double b = Border ? std::min<double>(BorderWidth, std::min(L.Width(), L.Height()) / 2.0) : 0;
    const double x = L.PosX + OffX, y = L.PosY + OffY;
    if (!Border && FillColor == clNone) return;
    B.AddShape(x + b / 2, y + b / 2, x + L.Width() - b / 2, y + L.Height() - b / 2, Shape, 0,
               Border ? BorderColor : clNone, b, Alpha(L), FillColor != clNone, FillColor, Alpha(L));
  }
  std::vector<TDPoint> Centres(const std::vector<TIELayerPoint>& Points) const {
    std::vector<TDPoint> R;
    for (const TIELayerPoint& p : Points) R.push_back({p.X + 0.5 + OffX, p.Y + 0.5 + OffY});
    return R;
  }
  // An open path's ends moved out by half a pixel, so that flat ends cover
  // the end pixels as on screen.
  static void Lengthen(std::vector<TDPoint>& P) {
    auto Out = [](TDPoint& End, const TDPoint& Next) {
      // Two coinciding points give no direction, so the end stays put and the division by zero is
      // avoided.
      const double dx = End.X - Next.X, dy = End.Y - Next.Y, Len = std::hypot(dx, dy);
      if (Len > 0) End = {End.X + dx * 0.5 / Len, End.Y + dy * 0.5 / Len};
    };
    if (P.size() < 2) return;
    // A horizontal line through the centres 0.5 and 4.5 becomes 0 to 5. With only two points the
    // second call sees the first end already moved, which changes the distance but not the
    // direction.
    Out(P.front(), P[1]);
    Out(P.back(), P[P.size() - 2]);
  }
  void Draw(const TIEShapeLayer& L) { Box(L, L.Shape, L.BorderColor, L.BorderWidth, L.FillColor); }
  void Draw(const TIELineLayer& L) {
    std::vector<TDPoint> P = Centres({L.StartPoint(), L.EndPoint()});
    Lengthen(P);
    B.AddLinePath(P, L.LineColor, std::max(1, L.LineWidth), Alpha(L, L.LineTransparency), iepdfButtCaps, false,
                  clNone, 0);
  }
  void Draw(const TIEPolylineLayer& L) {
    std::vector<TDPoint> P = Centres(L.Points());
    if (P.empty()) return;
    // An open path is not filled, even when the layer has a fill colour.
    const bool Filled = L.Closed && L.FillColor != clNone;
    if (!L.Closed) Lengthen(P);
    const double A = Alpha(L, L.LineTransparency);
    B.AddLinePath(P, L.BorderWidth > 0 ? L.BorderColor : clNone, std::max(1, L.BorderWidth), A, iepdfButtCaps,
                  Filled, L.FillColor, A, L.Closed);
  }
  void Draw(const TIETextLayer& L) {
    // The box goes first because later operations paint over earlier ones.
    Box(L, iesRectangle, L.BorderColor, L.BorderWidth, L.FillColor);
    const int b = L.BorderColor != clNone ? std::max(0, L.BorderWidth) : 0;
    const int32_t x = int32_t(std::lround(L.PosX + OffX)), y = int32_t(std::lround(L.PosY + OffY));
    TIEPDFFont F;
    F.Name = L.FontName;
    F.Bold = L.Bold;
    F.Italic = L.Italic;
    F.Color = L.FontColor;
    B.AddText(TRect{x + b, y + b, x + L.Width() - b, y + L.Height() - b}, L.Text, L.FontPixels(), F, 0, Alpha(L));
  }
  // False for a layer that is not of a vector kind.
  bool Add(const TIELayer& L) {
    if (auto* S = dynamic_cast<const TIEShapeLayer*>(&L)) Draw(*S);
    else if (auto* Li = dynamic_cast<const TIELineLayer*>(&L)) Draw(*Li);
    else if (auto* P = dynamic_cast<const TIEPolylineLayer*>(&L)) Draw(*P);
    else if (auto* T = dynamic_cast<const TIETextLayer*>(&L)) Draw(*T);
    else return false;
    // A false result sends the caller on to the bitmap route.
    return true;
  }
};

}  // namespace

int TIEPDFBuilder::AddPageWithLayers(TIELayerList& Layers, TIOParams& IOParams) {
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  return AddPageWithLayers(Layers, IOParams, Progress);
}

int TIEPDFBuilder::AddPageWithLayers(TIELayerList& Layers, TIOParams& IOParams, TProgressRec& Progress) {
  // The extent of what is drawn, for a page without a paper size.
  int64_t X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  // The first drawn layer sets the extent outright; otherwise the zero start values would pull the
  // origin into it.
  bool Any = false;
  for (int i = 0; i < Layers.Count(); ++i) {
    const TIELayer& L = Layers[i];
    if (!L.Visible || L.IsMask) continue;
    const int64_t x = L.PosX, y = L.PosY, r = x + L.Width(), b = y + L.Height();
    X1 = Any ? std::min(X1, x) : x, Y1 = Any ? std::min(Y1, y) : y;
    X2 = Any ? std::max(X2, r) : r, Y2 = Any ? std::max(Y2, b) : b;
    Any = true;
  }
  double OffsetX = 0, OffsetY = 0;
  int W = IOParams.PDF_PaperWidth, H = IOParams.PDF_PaperHeight;
  // One missing side is enough to take both from the extent. With layers from x = -20 to 180 and a
  // margin of 10, W is 220 and OffsetX is 30, so the leftmost layer lands at 10. With a given
  // paper size the offsets stay 0.
  if (W < 1 || H < 1) {
    const int64_t M = std::max(0, IOParams.PDF_PageMargin);
    W = int(std::clamp<int64_t>(X2 - X1 + 2 * M, 1, 14400));
    H = int(std::clamp<int64_t>(Y2 - Y1 + 2 * M, 1, 14400));
    OffsetX = double(M - X1);
    OffsetY = double(M - Y1);
  }
  // This must come before the drawing below, which goes to the current page.
  const int Page = AddPage(W, H);
  const int Count = Layers.Count();
  for (int i = 0; i < Count; ++i) {
    TIELayer& L = Layers[i];
    if (!L.Visible || L.IsMask) continue;
    // Dividing by Count + 1 keeps the value below 100: four layers report 0, 20, 40 and 60.
    Progress.DoProgress(int(std::lround(i * 100.0 / (Count + 1))));
    if (L.Operation == ielNormal && TPdfVectorLayers{*this, OffsetX, OffsetY}.Add(L)) continue;
    // Declared inside the loop so that a layer it owns lives until AddImage has used the bitmap.
    std::unique_ptr<TIEImageLayer> Drawn;
    TIEImageLayer* IL = IEDrawableLayer(L, Drawn);
    if (IL == nullptr || IL->Bitmap().Width() < 1 || IL->Bitmap().Height() < 1) continue;
    AddImage(L.PosX + OffsetX, L.PosY + OffsetY, L.Width(), L.Height(), IL->Bitmap(), 0,
             std::clamp(L.Opacity, 0.0, 1.0), IOParams, Progress);
  }
  return Page;
}

void TIEPDFBuilder::AddText(const TRect& Rect, const std::string& Text, double FontSize, const TIEPDFFont& Font,
                            double Rotation, double Opacity) {
  double y = Rect.Top;
  // Used only to detect blank lines; the line itself is drawn with its leading spaces.
  auto Trim = [](const std::string& S) {
    const size_t a = S.find_first_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : S.substr(a);
  };
  TIEWordWrapper W;
  W.Measure = [&](const std::string& S) { return IEMeasureText(Font.Name, Font.Bold, Font.Italic, FontSize, S); };
  // The comparison is strict: in a rectangle 100 wide, a line measuring exactly 100 does not fit.
  W.Fits = [&](double Width) { return Rect.Left + Width < Rect.Right; };
  W.Emit = [&](const std::string& Line, double LineHeight) {
    // With top 0, bottom 30 and line height 12, lines start at 0 and 12; the third would end at 36
    // and is refused.
    if (y + LineHeight > Rect.Bottom && Rotation == 0) return false;
    if (!Trim(Line).empty()) AddText(Rect.Left, y, Line, FontSize, Font, Rotation, Opacity);
    // Blank lines advance y too, so empty paragraphs keep their height.
    y += LineHeight;
    return true;
  };
  W.Run(Text);
}
