// Geometry of a bitmap: rotation by quarter turns, flips and resampling.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "iebitmap.h"
#include "iebitmapint.h"
#include "platform/rtl/rtlworkers.h"

namespace {

// --- quarter turns -----------------------------------------------------------

// Destination position of source pixel (x, y) for a turn of Quarter quarters
// counter-clockwise of a W x H image.
inline void TurnPos(int Quarter, int W, int H, int x, int y, int& dx, int& dy) {
  switch (Quarter) {
    case 1: dx = y; dy = W - 1 - x; break;          // 90 counter-clockwise
    case 2: dx = W - 1 - x; dy = H - 1 - y; break;  // 180
    default: dx = H - 1 - y; dy = x; break;         // 270 counter-clockwise
  }
}

template <int N>
void TurnBytes(const TIEBitmap& Src, TIEBitmap& Dst, int Quarter) {
  const int W = Src.Width(), H = Src.Height();
  const size_t srcRow = size_t(Src.RowLen()), dstRow = size_t(Dst.RowLen());
  const uint8_t* sBase = Src.Bits();
  uint8_t* dBase = Dst.Bits();
  if (Quarter == 2) {
    for (int y = 0; y < H; ++y) {
      const uint8_t* s = sBase + y * srcRow;
      uint8_t* d = dBase + (H - 1 - y) * dstRow + size_t(W - 1) * N;
      for (int x = 0; x < W; ++x, s += N, d -= N) std::memcpy(d, s, N);
    }
    return;
  }
  // Square tiles keep the rows read and the rows written in cache. Each
  // destination row of a tile is written left to right from one source column.
  constexpr int kTile = 64;
  for (int ty = 0; ty < H; ty += kTile)
    for (int tx = 0; tx < W; tx += kTile) {
      const int ey = std::min(H, ty + kTile), ex = std::min(W, tx + kTile);
      for (int x = tx; x < ex; ++x) {
        const uint8_t* s = sBase + ty * srcRow + size_t(x) * N;
        if (Quarter == 1) {  // source (x, y) -> (y, W - 1 - x)
          uint8_t* d = dBase + (W - 1 - x) * dstRow + size_t(ty) * N;
          for (int y = ty; y < ey; ++y, s += srcRow, d += N) std::memcpy(d, s, N);
        } else {  // source (x, y) -> (H - 1 - y, x)
          uint8_t* d = dBase + x * dstRow + size_t(H - 1 - ty) * N;
          for (int y = ty; y < ey; ++y, s += srcRow, d -= N) std::memcpy(d, s, N);
        }
      }
    }
}

void TurnBits(const TIEBitmap& Src, TIEBitmap& Dst, int Quarter) {
  const int W = Src.Width(), H = Src.Height();
  for (int y = 0; y < H; ++y) {
    const uint8_t* s = Src.GetScanLine(y);
    for (int x = 0; x < W; ++x) {
      int dx, dy;
      TurnPos(Quarter, W, H, x, y, dx, dy);
      IESetBit(Dst.GetScanLine(dy), dx, IEGetBit(s, x));
    }
  }
}

void Turn(const TIEBitmap& Src, TIEBitmap& Dst, int Quarter) {
  switch (IEBitsPerPixel(Src.PixelFormat())) {
    case 1: TurnBits(Src, Dst, Quarter); break;
    case 8: TurnBytes<1>(Src, Dst, Quarter); break;
    case 16: TurnBytes<2>(Src, Dst, Quarter); break;
    case 24: TurnBytes<3>(Src, Dst, Quarter); break;
    case 32: TurnBytes<4>(Src, Dst, Quarter); break;
    case 48: TurnBytes<6>(Src, Dst, Quarter); break;
    default: break;
  }
}

// --- resampling ----------------------------------------------------------------

double FilterSupport(TResampleFilter f) {
  switch (f) {
    case rfBell: return 1.5;
    case rfLanczos3: return 3.0;
    default: return 1.0;  // triangle, fast linear
  }
}

double Sinc(double x) {
  if (x == 0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}

double FilterValue(TResampleFilter f, double x) {
  x = std::fabs(x);
  switch (f) {
    case rfBell:
      if (x < 0.5) return 0.75 - x * x;
      if (x < 1.5) return 0.5 * (x - 1.5) * (x - 1.5);
      return 0.0;
    case rfLanczos3: return x < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0;
    default: return x < 1.0 ? 1.0 - x : 0.0;
  }
}

// Precomputed weights of one direction: destination i takes source pixels
// First[i] .. First[i] + Count[i] - 1 with weights W[i * Max ...].
struct TContrib {
  std::vector<int> First, Count;
  std::vector<float> W;
  int Max = 0;
};

TContrib MakeContrib(int SrcSize, int DstSize, TResampleFilter Filter) {
  TContrib c;
  const double scale = double(DstSize) / SrcSize;
  const bool widen = scale < 1.0 && Filter != rfFastLinear;
  const double fscale = widen ? scale : 1.0;
  const double support = FilterSupport(Filter) / fscale;
  // No destination pixel can take more than every source pixel; without this
  // bound a strong shrink would size the weight table (and the row ring) by
  // the filter's width instead of by the image.
  c.Max = int(std::min<double>(std::ceil(support * 2) + 2, SrcSize));
  c.First.resize(DstSize);
  c.Count.resize(DstSize);
  c.W.assign(size_t(DstSize) * c.Max, 0.0f);
  std::vector<double> w(c.Max);
  for (int i = 0; i < DstSize; ++i) {
    const double center = (i + 0.5) / scale - 0.5;
    int left = int(std::ceil(center - support)), right = int(std::floor(center + support));
    left = std::max(left, 0);
    right = std::min(right, SrcSize - 1);
    if (right - left + 1 > c.Max) right = left + c.Max - 1;
    double sum = 0;
    int n = 0;
    for (int j = left; j <= right; ++j) {
      w[n] = FilterValue(Filter, (center - j) * fscale);
      sum += w[n++];
    }
    if (n == 0 || std::fabs(sum) < 1e-12) {  // nothing inside: nearest pixel
      left = std::clamp(int(std::lround(center)), 0, SrcSize - 1);
      n = 1;
      w[0] = sum = 1.0;
    }
    c.First[i] = left;
    c.Count[i] = n;
    for (int k = 0; k < n; ++k) c.W[size_t(i) * c.Max + k] = float(w[k] / sum);
  }
  return c;
}

enum class TSample { U8, U16, F32 };

struct TLayout {
  TSample Sample = TSample::U8;
  int Channels = 0;       // samples per pixel in the bitmap
  bool SignedAB = false;  // ieCIELab: channels 1 and 2 are signed bytes
};

TLayout LayoutOf(TIEPixelFormat f) {
  TLayout l;
  l.Channels = IEChannelCount(f);
  if (f == ie16g || f == ie48RGB) l.Sample = TSample::U16;
  if (f == ie32f) l.Sample = TSample::F32;
  l.SignedAB = f == ieCIELab;
  return l;
}

// Small offset added to alpha when it weights the colour, so that the colour of
// a fully transparent neighbourhood is kept while transparent pixels next to
// opaque ones contribute nothing visible.
constexpr float kAlphaBias = 0.01f;

void LoadRow(const TLayout& L, const uint8_t* Row, const uint8_t* Alpha, int W, float* Out) {
  const int nc = L.Channels, stride = nc + (Alpha ? 1 : 0);
  switch (L.Sample) {
    case TSample::U8:
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < nc; ++c) Out[size_t(x) * stride + c] = Row[size_t(x) * nc + c];
      if (L.SignedAB)  // signed a and b to offset form, so that 0 is the darkest value
        for (int x = 0; x < W; ++x)
          for (int c = 1; c < 3; ++c) Out[size_t(x) * stride + c] = float(Row[size_t(x) * nc + c] ^ 0x80);
      break;
    case TSample::U16:
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < nc; ++c) {
          uint16_t v;
          std::memcpy(&v, Row + (size_t(x) * nc + c) * 2, 2);
          Out[size_t(x) * stride + c] = v;
        }
      break;
    case TSample::F32:
      for (int x = 0; x < W; ++x) std::memcpy(&Out[size_t(x) * stride], Row + size_t(x) * 4, 4);
      break;
  }
  if (Alpha)
    for (int x = 0; x < W; ++x) {
      float* o = Out + size_t(x) * stride;
      const float a = Alpha[x] + kAlphaBias;
      for (int c = 0; c < nc; ++c) o[c] *= a;
      o[nc] = a;
    }
}

void StoreRow(const TLayout& L, const float* In, bool Weighted, int W, uint8_t* Row, uint8_t* Alpha) {
  const int nc = L.Channels, stride = nc + (Weighted ? 1 : 0);
  for (int x = 0; x < W; ++x) {
    const float* s = In + size_t(x) * stride;
    float div = 1.0f;
    if (Weighted) {
      const float a = s[nc];
      const float av = a - kAlphaBias;
      Alpha[x] = static_cast<uint8_t>(av <= 0 ? 0 : av >= 255 ? 255 : std::lround(av));
      div = a > kAlphaBias * 0.5f ? 1.0f / a : 0.0f;
    }
    for (int c = 0; c < nc; ++c) {
      const float v = s[c] * div;
      switch (L.Sample) {
        case TSample::U8: {
          uint8_t b = static_cast<uint8_t>(!(v > 0) ? 0 : v >= 255 ? 255 : std::lround(v));
          if (L.SignedAB && c > 0) b ^= 0x80;
          Row[size_t(x) * nc + c] = b;
          break;
        }
        case TSample::U16: {
          const uint16_t u = static_cast<uint16_t>(!(v > 0) ? 0 : v >= 65535 ? 65535 : std::lround(v));
          std::memcpy(Row + (size_t(x) * nc + c) * 2, &u, 2);
          break;
        }
        default: std::memcpy(Row + size_t(x) * 4, &v, 4); break;
      }
    }
  }
}

// One row through the horizontal weights; S samples per pixel.
template <int S>
void Horizontal(const TContrib& cx, const float* line, int dw, float* dst) {
  for (int x = 0; x < dw; ++x) {
    const float* w = cx.W.data() + size_t(x) * cx.Max;
    const float* s = line + size_t(cx.First[x]) * S;
    float acc[S] = {};
    const int n = cx.Count[x];
    for (int k = 0; k < n; ++k, s += S)
      for (int c = 0; c < S; ++c) acc[c] += w[k] * s[c];
    for (int c = 0; c < S; ++c) dst[size_t(x) * S + c] = acc[c];
  }
}

// Keeps a row of the first pass inside the sample range, as if the first
// pass had been stored as an image: the overshoot of a ringing filter past
// black or white at hard edges does not feed the second pass. Resamplers that
// store their intermediate image work so, and their results are what users
// compare with. Weighted rows are limited in the colour each pixel shows and
// in its alpha. Float samples have no range and stay.
void ClampRow(const TLayout& L, bool Weighted, float* Row, int W) {
  if (L.Sample == TSample::F32) return;
  const float Max = L.Sample == TSample::U16 ? 65535.0f : 255.0f;
  const int nc = L.Channels;
  if (!Weighted) {
    for (size_t i = 0, n = size_t(W) * nc; i < n; ++i) Row[i] = std::clamp(Row[i], 0.0f, Max);
    return;
  }
  for (int x = 0; x < W; ++x) {
    float* s = Row + size_t(x) * (nc + 1);
    const float a = s[nc];
    const float Kept = std::clamp(a - kAlphaBias, 0.0f, 255.0f) + kAlphaBias;
    const float div = a > kAlphaBias * 0.5f ? 1.0f / a : 0.0f;
    for (int c = 0; c < nc; ++c) s[c] = std::clamp(s[c] * div, 0.0f, Max) * Kept;
    s[nc] = Kept;
  }
}

void HorizontalRow(const TContrib& cx, int Stride, const float* Line, int dw, float* Dst) {
  switch (Stride) {
    case 1: Horizontal<1>(cx, Line, dw, Dst); break;
    case 2: Horizontal<2>(cx, Line, dw, Dst); break;
    case 3: Horizontal<3>(cx, Line, dw, Dst); break;
    case 4: Horizontal<4>(cx, Line, dw, Dst); break;
    default: Horizontal<5>(cx, Line, dw, Dst); break;
  }
}

// Rows of one pass kept in a ring that holds one vertical window, so that
// each row is made once while the output rows that need it are computed.
// A strong vertical shrink makes the window tall; when the ring would grow
// beyond kRingBudget floats it holds one row and rows are made again for
// each output row instead (more work, bounded memory).
class TRowRing {
public:
  TRowRing(int Window, size_t Len) : fLen(Len) {
    constexpr size_t kRingBudget = size_t(16) << 20;
    fSize = size_t(Window) * Len <= kRingBudget ? Window : 1;
    fData.resize(size_t(fSize) * Len);
    fRow.assign(size_t(fSize), -1);
  }
  // Row y, made by Make(y, Row) unless the ring holds it. With a ring of one
  // row the pointer is good until the next call.
  template <class TMake> const float* Get(int y, TMake&& Make) {
    const int Slot = y % fSize;
    float* d = fData.data() + size_t(Slot) * fLen;
    if (fRow[size_t(Slot)] != y) {
      Make(y, d);
      fRow[size_t(Slot)] = y;
    }
    return d;
  }

private:
  size_t fLen;
  int fSize = 1;
  std::vector<float> fData;
  std::vector<int> fRow;
};

// Output row y of the vertical weights over the rows Row(sy) gives.
template <class TRow>
void VerticalRow(const TContrib& cy, int y, size_t Len, TRow&& Row, float* Out) {
  const float* w = cy.W.data() + size_t(y) * cy.Max;
  std::fill(Out, Out + Len, 0.0f);
  for (int k = 0; k < cy.Count[y]; ++k) {
    const float* r = Row(cy.First[y] + k);
    const float wk = w[k];
    for (size_t i = 0; i < Len; ++i) Out[i] += wk * r[i];
  }
}

// Output rows First .. Last - 1 through two separable passes. The pass that
// grows its side relatively more runs first (the vertical one on a tie), the
// order of the reference resamplers; with the first pass clamped (ClampRow)
// the order shows at hard edges.
void ResampleBand(const TIEBitmap& Src, TIEBitmap& Dst, const TLayout& L, bool Weighted, const TContrib& cx,
                  const TContrib& cy, int First, int Last) {
  const int sw = Src.Width(), sh = Src.Height(), dw = Dst.Width(), dh = Dst.Height();
  const int stride = L.Channels + (Weighted ? 1 : 0);
  const TIEBitmap* srcAlpha = Weighted ? Src.GetAlphaChannel() : nullptr;
  TIEBitmap* dstAlpha = Weighted ? Dst.GetAlphaChannel() : nullptr;
  auto load = [&](int sy, float* Row) {
    LoadRow(L, Src.GetScanLine(sy), srcAlpha ? srcAlpha->GetScanLine(sy) : nullptr, sw, Row);
  };
  auto store = [&](int y, const float* Row) {
    StoreRow(L, Row, Weighted, dw, Dst.GetScanLine(y), dstAlpha ? dstAlpha->GetScanLine(y) : nullptr);
  };
  const size_t srcLen = size_t(sw) * stride, dstLen = size_t(dw) * stride;
  std::vector<float> out(dstLen);
  if (int64_t(dw) * sh > int64_t(dh) * sw) {  // horizontal first
    std::vector<float> line(srcLen);
    TRowRing ring(cy.Max, dstLen);
    auto filtered = [&](int sy, float* Row) {
      load(sy, line.data());
      HorizontalRow(cx, stride, line.data(), dw, Row);
      ClampRow(L, Weighted, Row, dw);
    };
    for (int y = First; y < Last; ++y) {
      VerticalRow(cy, y, dstLen, [&](int sy) { return ring.Get(sy, filtered); }, out.data());
      store(y, out.data());
    }
    return;
  }
  std::vector<float> column(srcLen);
  TRowRing ring(cy.Max, srcLen);
  for (int y = First; y < Last; ++y) {
    VerticalRow(cy, y, srcLen, [&](int sy) { return ring.Get(sy, load); }, column.data());
    ClampRow(L, Weighted, column.data(), sw);
    HorizontalRow(cx, stride, column.data(), dw, out.data());
    store(y, out.data());
  }
}

// Large images are shared among threads by bands of output rows; each row
// is computed the same way in any band, so the result does not depend on
// the number of threads.
void ResampleFiltered(const TIEBitmap& Src, TIEBitmap& Dst, TResampleFilter Filter, bool Weighted) {
  const TLayout L = LayoutOf(Src.PixelFormat());
  const TContrib cx = MakeContrib(Src.Width(), Dst.Width(), Filter), cy = MakeContrib(Src.Height(), Dst.Height(), Filter);
  if (Weighted) Dst.AlphaChannel();  // made here, not by the bands at once
  const int dh = Dst.Height();
  constexpr int64_t kSamplesPerThread = int64_t(1) << 20;
  const int64_t Work = std::max<int64_t>(int64_t(Src.Width()) * Src.Height(), int64_t(Dst.Width()) * dh);
  const int Threads = int(std::clamp<int64_t>(std::min<int64_t>(Work / kSamplesPerThread, dh / 8), 1,
                                              IEWorkerThreads()));
  if (Threads == 1) return ResampleBand(Src, Dst, L, Weighted, cx, cy, 0, dh);
  std::vector<std::thread> Bands;
  std::vector<std::exception_ptr> Errors(static_cast<size_t>(Threads));
  for (int t = 0; t < Threads; ++t)
    Bands.emplace_back([&, t] {
      try {
        ResampleBand(Src, Dst, L, Weighted, cx, cy, int(int64_t(dh) * t / Threads), int(int64_t(dh) * (t + 1) / Threads));
      } catch (...) {
        Errors[size_t(t)] = std::current_exception();
      }
    });
  for (std::thread& B : Bands) B.join();
  for (const std::exception_ptr& E : Errors)
    if (E) std::rethrow_exception(E);
}

template <int N>
void NearestBytes(const TIEBitmap& Src, TIEBitmap& Dst, const std::vector<int>& xs, const std::vector<int>& ys) {
  for (int y = 0; y < Dst.Height(); ++y) {
    const uint8_t* s = Src.GetScanLine(ys[y]);
    uint8_t* d = Dst.GetScanLine(y);
    for (int x = 0; x < Dst.Width(); ++x) std::memcpy(d + size_t(x) * N, s + size_t(xs[x]) * N, N);
  }
}

void ResampleNearest(const TIEBitmap& Src, TIEBitmap& Dst) {
  auto map = [](int src, int dst) {
    std::vector<int> m(dst);
    for (int i = 0; i < dst; ++i) m[i] = std::min(src - 1, int((int64_t(2 * i + 1) * src) / (2 * int64_t(dst))));
    return m;
  };
  const std::vector<int> xs = map(Src.Width(), Dst.Width()), ys = map(Src.Height(), Dst.Height());
  switch (IEBitsPerPixel(Src.PixelFormat())) {
    case 1:
      for (int y = 0; y < Dst.Height(); ++y) {
        const uint8_t* s = Src.GetScanLine(ys[y]);
        uint8_t* d = Dst.GetScanLine(y);
        for (int x = 0; x < Dst.Width(); ++x) IESetBit(d, x, IEGetBit(s, xs[x]));
      }
      break;
    case 8: NearestBytes<1>(Src, Dst, xs, ys); break;
    case 16: NearestBytes<2>(Src, Dst, xs, ys); break;
    case 24: NearestBytes<3>(Src, Dst, xs, ys); break;
    case 32: NearestBytes<4>(Src, Dst, xs, ys); break;
    case 48: NearestBytes<6>(Src, Dst, xs, ys); break;
    default: break;
  }
  if (const TIEBitmap* a = Src.GetAlphaChannel()) {
    TIEBitmap* da = Dst.AlphaChannel();
    NearestBytes<1>(*a, *da, xs, ys);
    da->Full = a->Full;
  }
}

}  // namespace

void TIEBitmap::Rotate(int Angle) {
  if (Angle % 90 != 0) throw EIEException("Rotation angle must be a multiple of 90 degrees");
  const int quarter = ((Angle / 90) % 4 + 4) % 4;
  if (quarter == 0 || IsEmpty()) return;
  const int w = quarter == 2 ? fWidth : fHeight, h = quarter == 2 ? fHeight : fWidth;
  TIEBitmap t;
  t.fBitAlignment = fBitAlignment;
  if (!t.Allocate(w, h, fPixelFormat)) throw EOutOfMemory("Cannot allocate the image");
  t.fPalette = fPalette;
  t.fPaletteUsed = fPaletteUsed;
  t.Full = Full;
  Turn(*this, t, quarter);
  if (fAlphaChannel) {
    auto a = std::make_unique<TIEBitmap>();
    if (!a->Allocate(w, h, ie8g)) throw EOutOfMemory("Cannot allocate the alpha channel");
    Turn(*fAlphaChannel, *a, quarter);
    a->Full = fAlphaChannel->Full;
    t.fAlphaChannel = std::move(a);
  }
  TakeFrom(t);
}

void IERotateBitmap(TIEBitmap& Bitmap, int Angle) { Bitmap.Rotate(Angle); }

void TIEBitmap::Flip(TFlipDir Direction) {
  if (IsEmpty() || Direction == fdNone) return;
  if (Direction == fdVertical) {
    std::vector<uint8_t> tmp(static_cast<size_t>(fRowLen));
    for (int y = 0, z = fHeight - 1; y < z; ++y, --z) {
      uint8_t* a = GetScanLine(y);
      uint8_t* b = GetScanLine(z);
      std::memcpy(tmp.data(), a, tmp.size());
      std::memcpy(a, b, tmp.size());
      std::memcpy(b, tmp.data(), tmp.size());
    }
  } else {
    const int bits = BitCount();
    for (int y = 0; y < fHeight; ++y) {
      uint8_t* r = GetScanLine(y);
      if (bits == 1) {
        for (int x = 0, z = fWidth - 1; x < z; ++x, --z) {
          const bool a = IEGetBit(r, x), b = IEGetBit(r, z);
          IESetBit(r, x, b);
          IESetBit(r, z, a);
        }
      } else {
        const int n = bits / 8;
        uint8_t tmp[8];
        for (int x = 0, z = fWidth - 1; x < z; ++x, --z) {
          std::memcpy(tmp, r + size_t(x) * n, n);
          std::memcpy(r + size_t(x) * n, r + size_t(z) * n, n);
          std::memcpy(r + size_t(z) * n, tmp, n);
        }
      }
    }
  }
  if (fAlphaChannel) fAlphaChannel->Flip(Direction);
}

void TIEBitmap::Resample(int NewWidth, int NewHeight, TResampleFilter Filter) {
  if (NewWidth <= 0 || NewHeight <= 0) throw EIEException("Invalid image size");
  if (IsEmpty() || (NewWidth == fWidth && NewHeight == fHeight)) return;
  const TIEBitmap* src = this;
  TIEBitmap converted;
  if (Filter != rfNone && (fPixelFormat == ie1g || fPixelFormat == ie8p)) {
    converted.Assign(*this);
    converted.SetPixelFormat(ie24RGB);
    src = &converted;
  }
  TIEBitmap t;
  t.fBitAlignment = fBitAlignment;
  if (!t.Allocate(NewWidth, NewHeight, src->fPixelFormat)) throw EOutOfMemory("Cannot allocate the image");
  t.fPalette = fPalette;
  t.fPaletteUsed = fPaletteUsed;
  t.Full = Full;
  if (Filter == rfNone) {
    ResampleNearest(*src, t);
  } else {
    const TIEBitmap* a = src->GetAlphaChannel();
    const bool weighted = a && !a->Full;
    ResampleFiltered(*src, t, Filter, weighted);
    if (a && !weighted) {
      t.AlphaChannel();  // opaque plane of the new size
    } else if (weighted) {
      t.fAlphaChannel->SyncFull();
    }
  }
  TakeFrom(t);
}
