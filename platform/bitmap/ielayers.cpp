#include "ielayers.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "iebitmapint.h"

// ---------------------------------------------------------------------------
// TIELayer

void TIELayer::SetDefaults() {
  PosX = PosY = 0;
  Opacity = 1.0;
  Visible = true;
  Operation = ielNormal;
  IsMask = false;
  MaskDefault = 0;
  Cropped = false;
  Locked = false;
  ResampleFilter = rfNone;
  UseResampleFilter = false;
  fWidth = fHeight = 0;
}

void TIELayer::AssignProperties(const TIELayer& Source) {
  PosX = Source.PosX;
  PosY = Source.PosY;
  Name = Source.Name;
  Opacity = Source.Opacity;
  Visible = Source.Visible;
  Operation = Source.Operation;
  IsMask = Source.IsMask;
  MaskDefault = Source.MaskDefault;
  Cropped = Source.Cropped;
  Locked = Source.Locked;
  ResampleFilter = Source.ResampleFilter;
  UseResampleFilter = Source.UseResampleFilter;
  fWidth = Source.fWidth;
  fHeight = Source.fHeight;
}

// ---------------------------------------------------------------------------
// TIEImageLayer

TIEImageLayer::TIEImageLayer() : fOwned(std::make_unique<TIEBitmap>()), fBitmap(fOwned.get()) {}

TIEImageLayer::TIEImageLayer(TIEBitmap& Borrowed) : fBitmap(&Borrowed) {}

void TIEImageLayer::Assign(const TIEImageLayer& Source) {
  if (&Source == this) return;
  fBitmap->Assign(*Source.fBitmap);
  AssignProperties(Source);
}

void TIEImageLayer::Swap(TIEImageLayer& Other) {
  if (&Other == this) return;
  // The bitmap objects stay with their layers (a borrowed one belongs to a
  // view); only their contents move.
  TIEBitmap Tmp;
  TIEBitmapAccess::Take(Tmp, *fBitmap);
  TIEBitmapAccess::Take(*fBitmap, *Other.fBitmap);
  TIEBitmapAccess::Take(*Other.fBitmap, Tmp);
  std::swap(fBitmap->ColorProfile, Other.fBitmap->ColorProfile);
  std::swap(fBitmap->BlackValue, Other.fBitmap->BlackValue);
  std::swap(fBitmap->WhiteValue, Other.fBitmap->WhiteValue);
  TIEImageLayer Props;
  Props.AssignProperties(*this);
  AssignProperties(Other);
  Other.AssignProperties(Props);
}

// ---------------------------------------------------------------------------
// TIELayerList

TIELayer& TIELayerList::Append(std::unique_ptr<TIELayer> Layer) {
  fItems.push_back(std::move(Layer));
  return *fItems.back();
}

TIEImageLayer& TIELayerList::AppendImageLayer() {
  auto L = std::make_unique<TIEImageLayer>();
  TIEImageLayer& R = *L;
  fItems.push_back(std::move(L));
  return R;
}

TIELayer& TIELayerList::Insert(int Index, std::unique_ptr<TIELayer> Layer) {
  Index = std::clamp(Index, 0, Count());
  auto It = fItems.insert(fItems.begin() + Index, std::move(Layer));
  return **It;
}

void TIELayerList::Delete(int Index) {
  if (Index < 0 || Index >= Count()) throw std::out_of_range("TIELayerList::Delete");
  fItems.erase(fItems.begin() + Index);
}

std::unique_ptr<TIELayer> TIELayerList::Extract(int Index) {
  if (Index < 0 || Index >= Count()) throw std::out_of_range("TIELayerList::Extract");
  std::unique_ptr<TIELayer> L = std::move(fItems[size_t(Index)]);
  fItems.erase(fItems.begin() + Index);
  return L;
}

void TIELayerList::LayersClear() {
  if (fItems.empty()) return;
  fItems.resize(1);
  fItems[0]->SetDefaults();
}

// ---------------------------------------------------------------------------
// Blending

namespace {

double Dodge(double b, double s) {
  if (b <= 0) return 0;
  if (s >= 1) return 1;
  return std::min(1.0, b / (1 - s));
}
double Burn(double b, double s) {
  if (b >= 1) return 1;
  if (s <= 0) return 0;
  return 1 - std::min(1.0, (1 - b) / s);
}
double HardLight(double b, double s) {
  return s <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
}
double SoftLight(double b, double s) {
  if (s <= 0.5) return b - (1 - 2 * s) * b * (1 - b);
  const double d = b <= 0.25 ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
  return b + (2 * s - 1) * (d - b);
}

// One channel of the separable operations, values 0..1.
double BlendChannel(TIERenderOperation Op, double b, double s) {
  switch (Op) {
    case ielAdd: return std::min(1.0, b + s);
    case ielSub: return std::fabs(b - s);
    case ielDiv: return s <= 0 ? (b <= 0 ? 0 : 1) : std::min(1.0, b / s);
    case ielMul: return b * s;
    case ielMAX: return std::max(b, s);
    case ielMIN: return std::min(b, s);
    case ielScreen: return b + s - b * s;
    case ielExclusion: return b + s - 2 * b * s;
    case ielOverlay: return HardLight(s, b);
    case ielHardLight: return HardLight(b, s);
    case ielSoftLight:
    case ielXFader: return SoftLight(b, s);
    case ielColorEdge: return Dodge(b, s);
    case ielColorBurn: return Burn(b, s);
    case ielGlow: return s <= 0.5 ? Burn(b, 2 * s) : Dodge(b, 2 * (s - 0.5));
    case ielEat: return s <= 0.5 ? std::min(b, 2 * s) : std::max(b, 2 * s - 1);
    case ielStamp: return std::clamp(b + 2 * s - 1, 0.0, 1.0);
    default: return s;
  }
}

struct TRgbD {
  double r, g, b;
};
double Lum(TRgbD c) { return 0.3 * c.r + 0.59 * c.g + 0.11 * c.b; }
TRgbD ClipColor(TRgbD c) {
  const double l = Lum(c);
  const double n = std::min({c.r, c.g, c.b}), x = std::max({c.r, c.g, c.b});
  auto Fix = [&](double v) {
    if (n < 0 && l - n > 1e-12) v = l + (v - l) * l / (l - n);
    if (x > 1 && x - l > 1e-12) v = l + (v - l) * (1 - l) / (x - l);
    return std::clamp(v, 0.0, 1.0);
  };
  return {Fix(c.r), Fix(c.g), Fix(c.b)};
}
TRgbD SetLum(TRgbD c, double l) {
  const double d = l - Lum(c);
  return ClipColor({c.r + d, c.g + d, c.b + d});
}
double Sat(TRgbD c) { return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}); }
TRgbD SetSat(TRgbD c, double s) {
  double* v[3] = {&c.r, &c.g, &c.b};
  std::sort(v, v + 3, [](double* a, double* b) { return *a < *b; });
  if (*v[2] > *v[0]) {
    *v[1] = (*v[1] - *v[0]) * s / (*v[2] - *v[0]);
    *v[2] = s;
  } else {
    *v[1] = *v[2] = 0;
  }
  *v[0] = 0;
  return c;
}

uint8_t To8(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }
TRgbD ToD(TRGB c) { return {c.r / 255.0, c.g / 255.0, c.b / 255.0}; }

}  // namespace

TRGB IEBlendColors(TIERenderOperation Op, TRGB Below, TRGB Over) {
  const TRgbD b = ToD(Below), s = ToD(Over);
  TRgbD r;
  switch (Op) {
    case ielHue: r = SetLum(SetSat(s, Sat(b)), Lum(b)); break;
    case ielSaturation: r = SetLum(SetSat(b, Sat(s)), Lum(b)); break;
    case ielColor: r = SetLum(s, Lum(b)); break;
    case ielLuminosity: r = SetLum(b, Lum(s)); break;
    default: r = {BlendChannel(Op, b.r, s.r), BlendChannel(Op, b.g, s.g), BlendChannel(Op, b.b, s.b)};
  }
  return IECreateRGB(To8(r.r), To8(r.g), To8(r.b));
}

// ---------------------------------------------------------------------------
// Drawing

namespace {

// Layer content at its displayed size in ie24RGB with its alpha channel:
// the layer's own bitmap when it already is, else a copy kept in Holder.
const TIEBitmap& DrawableBitmap(TIEImageLayer& L, TIEBitmap& Holder) {
  const TIEBitmap& B = L.Bitmap();
  const bool Sized = L.Width() == B.Width() && L.Height() == B.Height();
  if (Sized && B.PixelFormat() == ie24RGB) return B;
  Holder.Assign(B);
  if (Holder.PixelFormat() != ie24RGB) Holder.SetPixelFormat(ie24RGB);
  if (!Sized && L.Width() > 0 && L.Height() > 0)
    Holder.Resample(L.Width(), L.Height(), L.UseResampleFilter ? L.ResampleFilter : rfNone);
  return Holder;
}

// The 8-bit value of Mask at document position (X, Y); its default value
// outside it.
uint8_t MaskValue(const TIEImageLayer& Mask, int X, int Y) {
  const TIEBitmap& M = Mask.Bitmap();
  const int64_t mx = int64_t(X) - Mask.PosX, my = int64_t(Y) - Mask.PosY;
  if (mx < 0 || my < 0 || mx >= M.Width() || my >= M.Height()) return Mask.MaskDefault;
  if (M.PixelFormat() == ie8g) return M.GetScanLine(int(my))[mx];
  return IEGrayValue(M.GetPixelRGB(int(mx), int(my)));
}

// Composes one layer over Dest (ie24RGB with alpha).
void DrawLayer(TIEBitmap& Dest, TIEImageLayer& L, const TIEImageLayer* Mask) {
  TIEBitmap Holder;
  const TIEBitmap& Src = DrawableBitmap(L, Holder);
  if (Src.IsEmpty()) return;
  const TIEBitmap* SrcA = Src.GetAlphaChannel();
  TIEBitmap& DstA = *Dest.AlphaChannel();
  const int64_t x0 = std::max<int64_t>(0, L.PosX), y0 = std::max<int64_t>(0, L.PosY);
  const int64_t x1 = std::min<int64_t>(Dest.Width(), int64_t(L.PosX) + Src.Width());
  const int64_t y1 = std::min<int64_t>(Dest.Height(), int64_t(L.PosY) + Src.Height());
  const double Opacity = std::clamp(L.Opacity, 0.0, 1.0);
  for (int64_t y = y0; y < y1; ++y) {
    const int sy = int(y - L.PosY);
    const uint8_t* s = Src.GetScanLine(sy);
    const uint8_t* sa = SrcA ? SrcA->GetScanLine(sy) : nullptr;
    uint8_t* d = Dest.GetScanLine(int(y));
    uint8_t* da = DstA.GetScanLine(int(y));
    for (int64_t x = x0; x < x1; ++x) {
      const int sx = int(x - L.PosX);
      double a = Opacity * (sa ? sa[sx] / 255.0 : 1.0);
      if (Mask != nullptr) a *= MaskValue(*Mask, int(x), int(y)) / 255.0;
      if (a <= 0) continue;
      const TRGB Over{s[sx * 3], s[sx * 3 + 1], s[sx * 3 + 2]};
      uint8_t* dp = d + x * 3;
      const TRGB Below{dp[0], dp[1], dp[2]};
      const double Ab = da[x] / 255.0;
      const TRGB Mixed = L.Operation == ielNormal ? Over : IEBlendColors(L.Operation, Below, Over);
      const double Ao = a + Ab * (1 - a);
      auto Channel = [&](uint8_t cb, uint8_t cs, uint8_t cm) {
        const double v = (a * (1 - Ab) * cs + a * Ab * cm + (1 - a) * Ab * cb) / Ao;
        return uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
      };
      dp[0] = Channel(Below.b, Over.b, Mixed.b);
      dp[1] = Channel(Below.g, Over.g, Mixed.g);
      dp[2] = Channel(Below.r, Over.r, Mixed.r);
      da[x] = uint8_t(std::lround(std::clamp(Ao, 0.0, 1.0) * 255.0));
    }
  }
}

TIEImageLayer* Drawable(const TIELayerList& Layers, int i, std::unique_ptr<TIEImageLayer>& Holder) {
  return IEDrawableLayer(const_cast<TIELayerList&>(Layers)[i], Holder);
}

}  // namespace

TIEImageLayer* IEDrawableLayer(TIELayer& Layer, std::unique_ptr<TIEImageLayer>& Holder) {
  if (TIEImageLayer* I = Layer.AsImageLayer()) return I;
  Holder = Layer.ToImageLayer();
  return Holder.get();
}

void LayersDrawTo(const TIELayerList& Layers, TIEBitmap& Dest) {
  if (Layers.IsEmpty()) {
    Dest.FreeImage();
    return;
  }
  const int W = Layers[0].Width(), H = Layers[0].Height();
  TIEBitmap Out;
  if (!Out.Allocate(W, H, ie24RGB)) throw EOutOfMemory("Cannot allocate the merged image");
  Out.AlphaChannel()->Fill(0);
  Out.AlphaChannel()->Full = false;
  for (int i = 0; i < Layers.Count(); ++i) {
    const TIELayer& L = Layers[i];
    if (L.IsMask || !L.Visible) continue;
    std::unique_ptr<TIEImageLayer> Holder, MaskHolder;
    TIEImageLayer* Img = Drawable(Layers, i, Holder);
    if (Img == nullptr) continue;
    const TIEImageLayer* Mask = nullptr;
    if (i + 1 < Layers.Count() && Layers[i + 1].IsMask) Mask = Drawable(Layers, i + 1, MaskHolder);
    DrawLayer(Out, *Img, Mask);
  }
  Out.AlphaChannel()->SyncFull();
  Dest.Assign(Out);
}

void LayersMergeAll(TIELayerList& Layers) {
  if (Layers.IsEmpty()) return;
  TIEImageLayer* Base = Layers.ImageLayer(0);
  if (Base == nullptr) throw EIEException("The background layer holds no image");
  TIEBitmap Merged;
  LayersDrawTo(Layers, Merged);
  while (Layers.Count() > 1) Layers.Delete(Layers.Count() - 1);
  Base->Bitmap().Assign(Merged);
  Base->SetDefaults();
}
