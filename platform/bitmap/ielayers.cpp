/*
 * Keeps a stack of image and vector layers, bottom first, and merges it into one 24-bit bitmap
 * with alpha. LayersDrawTo walks up the list, gets an image for each visible layer through
 * IEDrawableLayer and hands it to DrawLayer, with the mask standing right above it if there is
 * one. Vector layers become images in ToImageLayer: Describe copies their fields into a plain
 * record, which the drawing module paints. SaveFields and LoadFields of a kind must keep the same
 * fields in the same order, as the bytes carry no tags.
 */
#include "ielayers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "iebitmapint.h"
#include "iedrawmodule.h"
#include "platform/rtl/bytereader.h"

// ---------------------------------------------------------------------------
// TIELayer

void TIELayer::SetDefaults() {
  // Name and the layer's content are left alone. LayersClear and LayersMergeAll rely on this to
  // put the remaining layer back at the origin, opaque and unmasked, without losing its picture.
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

// Copies the fields common to all kinds, the stored display size included, but no pixels and no
// vector fields. A new common field must be added here too, or Assign, Swap and ToImageLayer will
// drop it.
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

// fOwned stays empty, so the layer never frees Borrowed; the caller must keep that bitmap alive as
// long as the layer.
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
  // A three-step rotation through Tmp. The self test above matters, since a layer would otherwise
  // take its content from itself.
  TIEBitmapAccess::Take(Tmp, *fBitmap);
  TIEBitmapAccess::Take(*fBitmap, *Other.fBitmap);
  TIEBitmapAccess::Take(*Other.fBitmap, Tmp);
  std::swap(fBitmap->ColorProfile, Other.fBitmap->ColorProfile);
  std::swap(fBitmap->BlackValue, Other.fBitmap->BlackValue);
  std::swap(fBitmap->WhiteValue, Other.fBitmap->WhiteValue);
  // Props only carries this layer's properties across the exchange; its own bitmap stays unused.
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
  // The reference is taken before the pointer moves into the list. It names the layer object, not
  // the list slot, so it stays valid when the list grows, until the layer is deleted.
  TIEImageLayer& R = *L;
  fItems.push_back(std::move(L));
  return R;
}

TIELayer& TIELayerList::Insert(int Index, std::unique_ptr<TIELayer> Layer) {
  // An index out of range is moved to the nearest end: -1 inserts at the bottom, anything above
  // Count() appends. Delete and Extract throw instead.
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
  // The pointer is moved out first, so erase removes an empty slot and the layer lives on with the
  // caller.
  std::unique_ptr<TIELayer> L = std::move(fItems[size_t(Index)]);
  fItems.erase(fItems.begin() + Index);
  return L;
}

void TIELayerList::LayersClear() {
  if (fItems.empty()) return;
  // The bottom layer survives with its picture; an empty list was left empty above, so slot 0
  // exists here.
  fItems.resize(1);
  fItems[0]->SetDefaults();
}

// ---------------------------------------------------------------------------
// Blending

namespace {

// b is the colour below, s the colour over it, both 0..1. The test of b comes first: black stays
// black even under s = 1, where the quotient would be 0 / 0.
double Dodge(double b, double s) {
  if (b <= 0) return 0;
  if (s >= 1) return 1;
  return std::min(1.0, b / (1 - s));
}
// The mirror case of Dodge: white below stays white even under s = 0, and the second test keeps
// the division away from zero.
double Burn(double b, double s) {
  if (b >= 1) return 1;
  if (s <= 0) return 0;
  return 1 - std::min(1.0, (1 - b) / s);
}
// The two branches meet at s = 0.5, where both give b. With b = 0.4 and s = 0.75 the result is 1 -
// 2 * 0.6 * 0.25 = 0.7.
double HardLight(double b, double s) {
  return s <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
}
double SoftLight(double b, double s) {
  if (s <= 0.5) return b - (1 - 2 * s) * b * (1 - b);
  // The polynomial and the square root meet at b = 0.25, where both give 0.5, so there is no step
  // in the tones.
  const double d = b <= 0.25 ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
  return b + (2 * s - 1) * (d - b);
}

// One channel of the separable operations, values 0..1.
double BlendChannel(TIERenderOperation Op, double b, double s) {
  // Operations whose formula could leave 0..1 are limited here, in Dodge or in Burn. An operation
  // without a case gives the upper colour, as plain drawing does.
  switch (Op) {
    case ielAdd: return std::min(1.0, b + s);
    case ielSub: return std::fabs(b - s);
    // Division by zero is settled by hand: 0 over 0 gives 0, anything else over 0 gives 1.
    case ielDiv: return s <= 0 ? (b <= 0 ? 0 : 1) : std::min(1.0, b / s);
    case ielMul: return b * s;
    case ielMAX: return std::max(b, s);
    case ielMIN: return std::min(b, s);
    case ielScreen: return b + s - b * s;
    case ielExclusion: return b + s - 2 * b * s;
    // Overlay is hard light with the arguments swapped, so the colour below picks the branch.
    case ielOverlay: return HardLight(s, b);
    case ielHardLight: return HardLight(b, s);
    case ielSoftLight:
    case ielXFader: return SoftLight(b, s);
    case ielColorEdge: return Dodge(b, s);
    case ielColorBurn: return Burn(b, s);
    // Glow, Eat and Stamp each split or shift at s = 0.5, where they leave b unchanged. Glow burns
    // below that point and dodges above it, with s stretched to 0..1 in each half.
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
// Shifts all channels by the same amount, which sets the luminance because the weights in Lum add
// up to 1; ClipColor then repairs channels pushed out of range.
TRgbD SetLum(TRgbD c, double l) {
  const double d = l - Lum(c);
  return ClipColor({c.r + d, c.g + d, c.b + d});
}
double Sat(TRgbD c) { return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}); }
TRgbD SetSat(TRgbD c, double s) {
  // Sorts pointers to the channels, not the values, so the writes below land in the right fields
  // of c. With (0.2, 0.6, 1.0) and s = 0.4 the middle becomes 0.4 * 0.4 / 0.8 = 0.2, the largest
  // 0.4 and the smallest 0.
  double* v[3] = {&c.r, &c.g, &c.b};
  std::sort(v, v + 3, [](double* a, double* b) { return *a < *b; });
  // A grey has no spread to scale and becomes black; SetLum afterwards gives it its brightness.
  if (*v[2] > *v[0]) {
    *v[1] = (*v[1] - *v[0]) * s / (*v[2] - *v[0]);
    *v[2] = s;
  } else {
    *v[1] = *v[2] = 0;
  }
  *v[0] = 0;
  return c;
}

// Rounds to the nearest step, halves upwards: 0.5 is 127.5 and becomes 128.
uint8_t To8(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }
TRgbD ToD(TRGB c) { return {c.r / 255.0, c.g / 255.0, c.b / 255.0}; }

}  // namespace

TRGB IEBlendColors(TIERenderOperation Op, TRGB Below, TRGB Over) {
  const TRgbD b = ToD(Below), s = ToD(Over);
  TRgbD r;
  // The four colour operations mix whole pixels rather than channels. SetSat runs inside SetLum
  // because it changes the luminance, which must be set last. Alpha plays no part here; DrawLayer
  // weighs the result.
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
  // The answer refers either to the layer's own bitmap or to Holder, so both must outlive its use.
  // The layer's bitmap is never changed: conversion and scaling work on the copy.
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
  // Subtracted in 64 bits, so a far-off mask position cannot overflow. A mask at PosX = -5 is read
  // at column 15 for X = 10.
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
  // The part of the layer that lies on Dest. A 100-pixel layer at PosX = -10 on a 50-pixel Dest
  // gives x = 0..49 and source columns 10..59. A layer wholly outside gives an empty range, and
  // the loops do nothing.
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
      // The pixel's coverage is the product of layer opacity, its own alpha and the mask value.
      double a = Opacity * (sa ? sa[sx] / 255.0 : 1.0);
      if (Mask != nullptr) a *= MaskValue(*Mask, int(x), int(y)) / 255.0;
      // Also keeps Ao above zero for the division below, even where Dest is still transparent.
      if (a <= 0) continue;
      const TRGB Over{s[sx * 3], s[sx * 3 + 1], s[sx * 3 + 2]};
      uint8_t* dp = d + x * 3;
      const TRGB Below{dp[0], dp[1], dp[2]};
      const double Ab = da[x] / 255.0;
      const TRGB Mixed = L.Operation == ielNormal ? Over : IEBlendColors(L.Operation, Below, Over);
      const double Ao = a + Ab * (1 - a);
      auto Channel = [&](uint8_t cb, uint8_t cs, uint8_t cm) {
        // Three shares: the upper colour where nothing lies below, the blended colour where both
        // overlap, the lower colour where the layer lets it through. With a = Ab = 0.5 each weighs
        // 0.25 and Ao is 0.75, a plain average. Where Ab is 0 the upper colour comes out
        // unblended.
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

// The cast only gives access to the non-const layer that IEDrawableLayer asks for.
TIEImageLayer* Drawable(const TIELayerList& Layers, int i, std::unique_ptr<TIEImageLayer>& Holder) {
  return IEDrawableLayer(const_cast<TIELayerList&>(Layers)[i], Holder);
}

}  // namespace

// An image layer is answered directly and Holder stays as it was. Other kinds are rendered into
// Holder, so the pointer lives only as long as Holder; it is null when the layer could not be
// rendered.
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
  // The bottom layer's displayed size is the size of the result; parts of other layers beyond it
  // are cut off.
  const int W = Layers[0].Width(), H = Layers[0].Height();
  TIEBitmap Out;
  if (!Out.Allocate(W, H, ie24RGB)) throw EOutOfMemory("Cannot allocate the merged image");
  // Drawing starts from full transparency, so the bottom layer is composed like the others and
  // keeps its own alpha.
  Out.AlphaChannel()->Fill(0);
  Out.AlphaChannel()->Full = false;
  for (int i = 0; i < Layers.Count(); ++i) {
    const TIELayer& L = Layers[i];
    if (L.IsMask || !L.Visible) continue;
    std::unique_ptr<TIEImageLayer> Holder, MaskHolder;
    TIEImageLayer* Img = Drawable(Layers, i, Holder);
    if (Img == nullptr) continue;
    const TIEImageLayer* Mask = nullptr;
    // Masks are skipped as layers of their own and looked up from the layer just below them.
    if (i + 1 < Layers.Count() && Layers[i + 1].IsMask) Mask = Drawable(Layers, i + 1, MaskHolder);
    DrawLayer(Out, *Img, Mask);
  }
  Out.AlphaChannel()->SyncFull();
  // Dest is written only after all layers are drawn, so it may be the bitmap of one of them.
  Dest.Assign(Out);
}

void LayersDrawOver(TIEBitmap& Bitmap, TIELayerList& Layers) {
  if (Layers.IsEmpty() || Bitmap.IsEmpty()) return;
  const bool HadAlpha = Bitmap.HasAlphaChannel();
  TIEBitmap Merged;
  // Bitmap joins the list as a borrowed bottom layer for the time of the drawing. It has to come
  // out again on both paths, or the list would keep a layer pointing at the caller's bitmap.
  Layers.Insert(0, std::make_unique<TIEImageLayer>(Bitmap));
  try {
    LayersDrawTo(Layers, Merged);
  } catch (...) {
    Layers.Delete(0);
    throw;
  }
  Layers.Delete(0);
  Bitmap.Assign(Merged);
  // The merged image brings an alpha channel; a bitmap that had none before gets none.
  if (!HadAlpha) Bitmap.RemoveAlphaChannel();
}

void LayersMergeAll(TIELayerList& Layers) {
  if (Layers.IsEmpty()) return;
  // Checked before anything is drawn or deleted, so the exception leaves the list as it was.
  TIEImageLayer* Base = Layers.ImageLayer(0);
  if (Base == nullptr) throw EIEException("The background layer holds no image");
  TIEBitmap Merged;
  LayersDrawTo(Layers, Merged);
  while (Layers.Count() > 1) Layers.Delete(Layers.Count() - 1);
  Base->Bitmap().Assign(Merged);
  // Position, opacity and the like are already in the merged pixels and would be applied a second
  // time at the next drawing.
  Base->SetDefaults();
}

// ---------------------------------------------------------------------------
// Vector kinds

namespace {

// The fields are read as stored: drawing takes any pen width, transparency
// and font size (an image too large to draw draws nothing); texts and point
// lists are bounded by the bytes that hold them.

// ---- fields (little-endian) ----

void PutI32(std::vector<uint8_t>& O, int32_t V) {
  uint8_t B[4];
  IEPutLE32(B, uint32_t(V));
  O.insert(O.end(), B, B + 4);
}
void PutF64(std::vector<uint8_t>& O, double V) {
  // The bit pattern is copied, not the value converted, so GetF64 restores exactly the same
  // number.
  uint64_t U;
  std::memcpy(&U, &V, 8);
  uint8_t B[8];
  IEPutLE64(B, U);
  O.insert(O.end(), B, B + 8);
}
void PutText(std::vector<uint8_t>& O, const std::string& T) {
  // The length in bytes goes first and no terminator follows: "abc" takes 4 + 3 = 7 bytes.
  PutI32(O, int32_t(T.size()));
  O.insert(O.end(), T.begin(), T.end());
}

double GetF64(TIEByteReader& R) {
  const uint64_t U = R.U64LE();
  double D;
  std::memcpy(&D, &U, 8);
  return D;
}
bool GetText(TIEByteReader& R, std::string& T) {
  const uint32_t N = R.U32LE();
  const uint8_t* D = R.Span(N);
  if (D == nullptr) return false;
  T.assign((const char*)D, N);
  return true;
}
// A point coordinate: finite and within the range a bitmap can have.
bool GetCoord(TIEByteReader& R, double& V) {
  V = GetF64(R);
  return std::isfinite(V) && std::fabs(V) <= 1e9;
}

// Answers false in every case, so a loader can set the reason and fail in one return statement.
bool Cut(std::string& Reason, const char* Kind) {
  Reason = std::string("the ") + Kind + " layer's fields are cut short or out of range";
  return false;
}

// The box of Points (Left, Top) and their size.
void BoxOf(const std::vector<TIELayerPoint>& Points, double& L, double& T, double& W, double& H) {
  double R = 0, B = 0;
  L = T = 0;
  // The first point sets all four edges. Starting from zero would stretch the box to the origin.
  // Without points all results are 0.
  for (size_t i = 0; i < Points.size(); ++i) {
    const TIELayerPoint& p = Points[i];
    L = i == 0 ? p.X : std::min(L, p.X);
    T = i == 0 ? p.Y : std::min(T, p.Y);
    R = i == 0 ? p.X : std::max(R, p.X);
    B = i == 0 ? p.Y : std::max(B, p.Y);
  }
  W = R - L;
  H = B - T;
}

}  // namespace

std::unique_ptr<TIEImageLayer> TIEVectorLayer::ToImageLayer() const {
  // The margin leaves room for what is drawn beyond the box, such as half a thick pen. With an
  // overhang of 4, a box 100 wide needs an image 108 wide. It also gives a flat line, whose box
  // has no height, some rows to be drawn on.
  const int64_t M = Overhang();
  const int64_t W = int64_t(std::max(0, Width())) + 2 * M, H = int64_t(std::max(0, Height())) + 2 * M;
  // The painter draws on images of at most 32767 pixels a side.
  if (W < 1 || H < 1 || W > 32767 || H > 32767) return nullptr;
  const TIEDrawModule* Module = IEDrawModule();
  if (Module == nullptr) return nullptr;
  TIEVectorPaint Fields;
  Fields.Width = Width();
  Fields.Height = Height();
  Describe(Fields);
  TIEDrawSurface Surface;
  std::string Reason;
  if (!Surface.Make(int32_t(W), int32_t(H), false, 0) || !Module->PaintVector(Fields, double(M), Surface, Reason))
    return nullptr;
  auto L = std::make_unique<TIEImageLayer>();
  TIEBitmap& B = L->Bitmap();
  if (!B.Allocate(int(W), int(H), ie24RGB)) return nullptr;
  TIEBitmap& A = *B.AlphaChannel();
  for (int y = 0; y < int(H); ++y) IEDrawWordsToBGR(Surface.Row(y), int32_t(W), B.GetScanLine(y), A.GetScanLine(y));
  A.SyncFull();
  L->AssignProperties(*this);
  // AssignProperties has just copied the size of the box, which lacks the margins; kept, it would
  // make DrawableBitmap shrink the image.
  L->ResetDisplaySize();
  // Moved back by the margin so the box stays in place: PosX = 20 with a margin of 4 puts the
  // image at 16.
  L->PosX = int(std::clamp<int64_t>(int64_t(PosX) - M, INT32_MIN, INT32_MAX));
  L->PosY = int(std::clamp<int64_t>(int64_t(PosY) - M, INT32_MIN, INT32_MAX));
  return L;
}

// ---- shapes ----

void TIEShapeLayer::Describe(TIEVectorPaint& Out) const {
  Out.Kind = ievpShape;
  Out.Shape = Shape;
  Out.BorderColor = BorderColor;
  Out.BorderWidth = BorderWidth;
  Out.FillColor = FillColor;
}

void TIEShapeLayer::SaveFields(std::vector<uint8_t>& Out) const {
  PutI32(Out, Shape);
  PutI32(Out, BorderColor);
  PutI32(Out, BorderWidth);
  PutI32(Out, FillColor);
}

bool TIEShapeLayer::LoadFields(TIEByteReader& R, std::string& Reason) {
  // Read into a local and stored only once it is a known shape, so Shape never holds another
  // value. The other fields are overwritten even when the load fails.
  const int32_t S = R.S32LE();
  BorderColor = R.S32LE();
  BorderWidth = R.S32LE();
  FillColor = R.S32LE();
  if (R.Failed()) return Cut(Reason, "shape");
  if (S != iesEllipse && S != iesRectangle && S != iesRoundRect) {
    Reason = "the shape layer's shape " + std::to_string(S) + " is not an ellipse (0), rectangle (4) or rounded rectangle (5)";
    return false;
  }
  Shape = TIEShape(S);
  return true;
}

// ---- lines ----

void TIELineLayer::SetLine(double X1, double Y1, double X2, double Y2) {
  // The corner is rounded down to whole pixels and the fraction stays in the points. X from 10.6
  // to 3.2 gives PosX = 3, a start at 7.6, an end at 0.2 and a width of 8. Start and end are not
  // swapped.
  const double L = std::floor(std::min(X1, X2)), T = std::floor(std::min(Y1, Y2));
  PosX = int(L);
  PosY = int(T);
  fStart = {X1 - L, Y1 - T};
  fEnd = {X2 - L, Y2 - T};
  SetWidth(int(std::ceil(std::max(X1, X2) - L)));
  SetHeight(int(std::ceil(std::max(Y1, Y2) - T)));
}

// Half the pen width plus two pixels; a width below 1 counts as 1. Width 5 gives 4, width 1 gives
// 2.
int TIELineLayer::Overhang() const { return std::max(1, LineWidth) / 2 + 2; }

void TIELineLayer::Describe(TIEVectorPaint& Out) const {
  Out.Kind = ievpLine;
  Out.LineColor = LineColor;
  Out.LineWidth = LineWidth;
  Out.LineTransparency = LineTransparency;
  Out.Points = {{fStart.X, fStart.Y}, {fEnd.X, fEnd.Y}};
}

void TIELineLayer::SaveFields(std::vector<uint8_t>& Out) const {
  PutI32(Out, LineColor);
  PutI32(Out, LineWidth);
  PutI32(Out, LineTransparency);
  for (double V : {fStart.X, fStart.Y, fEnd.X, fEnd.Y}) PutF64(Out, V);
}

bool TIELineLayer::LoadFields(TIEByteReader& R, std::string& Reason) {
  LineColor = R.S32LE();
  LineWidth = R.S32LE();
  LineTransparency = R.S32LE();
  // Stops at the first bad coordinate; the Failed() test then catches fields that were cut short.
  bool Ok = GetCoord(R, fStart.X) && GetCoord(R, fStart.Y) && GetCoord(R, fEnd.X) && GetCoord(R, fEnd.Y);
  Ok = Ok && !R.Failed();
  return Ok || Cut(Reason, "line");
}

// ---- polylines ----

void TIEPolylineLayer::SetPoints(const std::vector<TIELayerPoint>& BitmapPoints) {
  double L, T, W, H;
  BoxOf(BitmapPoints, L, T, W, H);
  L = std::floor(L);
  T = std::floor(T);
  PosX = int(L);
  PosY = int(T);
  fPoints.clear();
  for (const TIELayerPoint& p : BitmapPoints) fPoints.push_back({p.X - L, p.Y - T});
  double W2, H2, L2, T2;
  // Measured again after the shift: L2 is the fraction left by rounding down, and L2 + W2 is the
  // rightmost point. For X from 3.2 to 10.6 that is 0.2 + 7.4 = 7.6, so the width is 8.
  BoxOf(fPoints, L2, T2, W2, H2);
  SetWidth(int(std::ceil(L2 + W2)));
  SetHeight(int(std::ceil(T2 + H2)));
}

std::vector<TIELayerPoint> TIEPolylineLayer::Points() const {
  std::vector<TIELayerPoint> R;
  // Adds the position that SetPoints took off, so the points follow a layer that was moved.
  for (const TIELayerPoint& p : fPoints) R.push_back({PosX + p.X, PosY + p.Y});
  return R;
}

int TIEPolylineLayer::Overhang() const { return std::max(1, BorderWidth) / 2 + 2; }

void TIEPolylineLayer::Describe(TIEVectorPaint& Out) const {
  Out.Kind = ievpPolyline;
  Out.BorderColor = BorderColor;
  Out.BorderWidth = BorderWidth;
  Out.FillColor = FillColor;
  Out.Closed = Closed;
  Out.LineTransparency = LineTransparency;
  Out.Points.clear();
  for (const TIELayerPoint& p : fPoints) Out.Points.emplace_back(p.X, p.Y);
}

void TIEPolylineLayer::SaveFields(std::vector<uint8_t>& Out) const {
  PutI32(Out, BorderColor);
  PutI32(Out, BorderWidth);
  PutI32(Out, FillColor);
  PutI32(Out, Closed ? 1 : 0);
  PutI32(Out, LineTransparency);
  PutI32(Out, int32_t(fPoints.size()));
  for (const TIELayerPoint& p : fPoints) {
    PutF64(Out, p.X);
    PutF64(Out, p.Y);
  }
}

bool TIEPolylineLayer::LoadFields(TIEByteReader& R, std::string& Reason) {
  BorderColor = R.S32LE();
  BorderWidth = R.S32LE();
  FillColor = R.S32LE();
  Closed = R.S32LE() != 0;
  LineTransparency = R.S32LE();
  // The product below is taken in 64 bits: a count of 0x10000000 times 16 would wrap to 0 in 32
  // bits and pass.
  const uint32_t N = R.U32LE();
  // Each point takes 16 bytes: a count the bytes cannot hold is refused
  // before anything is reserved.
  if (R.Failed() || uint64_t(N) * 16 > R.Remaining())
    return Cut(Reason, "polyline");
  fPoints.assign(N, {});
  for (TIELayerPoint& p : fPoints)
    if (!GetCoord(R, p.X) || !GetCoord(R, p.Y)) return Cut(Reason, "polyline");
  return true;
}

// ---- texts ----

void TIETextLayer::Describe(TIEVectorPaint& Out) const {
  Out.Kind = ievpText;
  Out.Text = Text;
  Out.FontName = FontName;
  Out.FontPixels = FontPixels();
  Out.Bold = Bold;
  Out.Italic = Italic;
  Out.Underline = Underline;
  Out.StrikeOut = StrikeOut;
  Out.FontColor = FontColor;
  Out.FillColor = FillColor;
  Out.BorderColor = BorderColor;
  Out.BorderWidth = BorderWidth;
}

void TIETextLayer::SaveFields(std::vector<uint8_t>& Out) const {
  PutText(Out, Text);
  PutText(Out, FontName);
  PutF64(Out, FontSize);
  // The four styles share one integer, a bit for each: bold and underlined is 1 + 4 = 5.
  // LoadFields tests the same bits and ignores others.
  PutI32(Out, (Bold ? 1 : 0) | (Italic ? 2 : 0) | (Underline ? 4 : 0) | (StrikeOut ? 8 : 0));
  PutI32(Out, FontColor);
  PutI32(Out, FillColor);
  PutI32(Out, BorderColor);
  PutI32(Out, BorderWidth);
}

bool TIETextLayer::LoadFields(TIEByteReader& R, std::string& Reason) {
  if (!GetText(R, Text) || !GetText(R, FontName)) return Cut(Reason, "text");
  FontSize = GetF64(R);
  const int32_t Styles = R.S32LE();
  Bold = Styles & 1;
  Italic = Styles & 2;
  Underline = Styles & 4;
  StrikeOut = Styles & 8;
  FontColor = R.S32LE();
  FillColor = R.S32LE();
  BorderColor = R.S32LE();
  BorderWidth = R.S32LE();
  // One test after the last read covers all the numbers, and a font size that is not finite is
  // refused.
  const bool Ok = !R.Failed() && std::isfinite(FontSize);
  return Ok || Cut(Reason, "text");
}

// Gives an empty layer of the kind, ready for LoadFields. Kinds without vector fields answer null,
// which the caller must check.
std::unique_ptr<TIEVectorLayer> IENewVectorLayer(TIELayerKind Kind) {
  switch (Kind) {
    case ielkShape: return std::make_unique<TIEShapeLayer>();
    case ielkLine: return std::make_unique<TIELineLayer>();
    case ielkPolyline: return std::make_unique<TIEPolylineLayer>();
    case ielkText: return std::make_unique<TIETextLayer>();
    default: return nullptr;
  }
}
