// Pages made of a view's layers, and text wrapped into a rectangle.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "codecs/document/iepdfbuilder.h"
#include "codecs/document/ietextmeasure.h"
#include "imageio/params/ioparams.h"
#include "platform/bitmap/ielayers.h"

int TIEPDFBuilder::AddPageWithLayers(TIELayerList& Layers, TIOParams& IOParams) {
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  return AddPageWithLayers(Layers, IOParams, Progress);
}

int TIEPDFBuilder::AddPageWithLayers(TIELayerList& Layers, TIOParams& IOParams, TProgressRec& Progress) {
  // The extent of what is drawn, for a page without a paper size.
  int64_t X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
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
  if (W < 1 || H < 1) {
    const int64_t M = std::max(0, IOParams.PDF_PageMargin);
    W = int(std::clamp<int64_t>(X2 - X1 + 2 * M, 1, 14400));
    H = int(std::clamp<int64_t>(Y2 - Y1 + 2 * M, 1, 14400));
    OffsetX = double(M - X1);
    OffsetY = double(M - Y1);
  }
  const int Page = AddPage(W, H);
  const int Count = Layers.Count();
  for (int i = 0; i < Count; ++i) {
    TIELayer& L = Layers[i];
    if (!L.Visible || L.IsMask) continue;
    Progress.DoProgress(int(std::lround(i * 100.0 / (Count + 1))));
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
  auto Trim = [](const std::string& S) {
    const size_t a = S.find_first_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : S.substr(a);
  };
  TIEWordWrapper W;
  W.Measure = [&](const std::string& S) { return IEMeasureText(Font.Name, Font.Bold, Font.Italic, FontSize, S); };
  W.Fits = [&](double Width) { return Rect.Left + Width < Rect.Right; };
  W.Emit = [&](const std::string& Line, double LineHeight) {
    if (y + LineHeight > Rect.Bottom && Rotation == 0) return false;
    if (!Trim(Line).empty()) AddText(Rect.Left, y, Line, FontSize, Font, Rotation, Opacity);
    y += LineHeight;
    return true;
  };
  W.Run(Text);
}
