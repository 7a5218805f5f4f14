// TIEBitmap storage, alpha channel, copies and fills; TIEMask; limits, global
// settings and the small row routines.
#include "iebitmap.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "iebitmapint.h"
#include "platform/rtl/hugepages.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// The C library's header spells its results in C's boolean type, which
// clang's C++ does not know by that name.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

// ---------------------------------------------------------------------------
// Limits and layout

// A picture this small fits any machine the program runs on, so the memory
// size (a system call on first use) is asked only for larger ones.
constexpr int64_t kIEBitmapBytesAlwaysAllowed = int64_t(64) << 20;

// Physical memory of the machine, at most 1 TiB, worked out once per process by the static
// initialiser. When the system does not answer, 4 GiB is assumed.
int64_t IEMaxBitmapBytes() {
  static const int64_t limit = [] {
    const int64_t cap = int64_t(1) << 40;
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return int64_t(1) << 32;
    // Compared by division so that the product below cannot overflow.
    if (pages > cap / pageSize) return cap;
    return int64_t(pages) * pageSize;
  }();
  return limit;
}

// Storage bits of one whole pixel, all channels together. ieNull and unknown values give 0, which
// IERowLength turns into a row of 0 bytes.
int IEBitsPerPixel(TIEPixelFormat Format) {
  switch (Format) {
    case ie1g: return 1;
    case ie8p:
    case ie8g: return 8;
    case ie16g: return 16;
    case ie24RGB:
    case ieCIELab: return 24;
    case ie32f:
    case ieCMYK:
    case ie32RGB: return 32;
    case ie48RGB: return 48;
    default: return 0;
  }
}

int IEChannelCount(TIEPixelFormat Format) {
  switch (Format) {
    case ie1g:
    case ie8p:
    case ie8g:
    case ie16g:
    case ie32f: return 1;
    case ie24RGB:
    case ie48RGB:
    case ieCIELab: return 3;
    case ieCMYK:
    case ie32RGB: return 4;
    default: return 0;
  }
}

// Bytes of one row, rounded up to a multiple of Align bits; any alignment other than 8 or 16
// counts as 32. Ten pixels of 24 bits are 240 bits: 30 bytes at 8 or 16, but 32 bytes at 32. The
// sum is done in 64 bits, so the caller has to check that the result fits an int, as ComputeLayout
// does.
int64_t IERowLength(int64_t Width, int BitsPerPixel, int Align) {
  if (Width <= 0 || BitsPerPixel <= 0) return 0;
  if (Align != 8 && Align != 16) Align = 32;
  const int64_t bits = Width * BitsPerPixel;
  if (Align == 32) return ((bits + 31) / 32) * 4;
  return ((bits + Align - 1) / Align) * (Align / 8);
}

namespace iebmp {

// The common gate before a bitmap block is allocated. RowLen and Bytes are written only on
// success, so a caller must not read them after false. A side of 0 is valid and yields 0 bytes.
bool ComputeLayout(int Width, int Height, TIEPixelFormat Format, int Align, int& RowLen,
                   int64_t& Bytes) {
  if (Width < 0 || Height < 0 || Width > IEMaxBitmapSide || Height > IEMaxBitmapSide) return false;
  const int bits = IEBitsPerPixel(Format);
  const int64_t row = IERowLength(Width, bits, Align);
  if (row > std::numeric_limits<int32_t>::max()) return false;
  const int64_t bytes = row * Height;  // both below 2^31: no overflow
  if (bytes > kIEBitmapBytesAlwaysAllowed && bytes > IEMaxBitmapBytes()) return false;
  RowLen = static_cast<int>(row);
  Bytes = bytes;
  return true;
}

}  // namespace iebmp

// ---------------------------------------------------------------------------
// Global settings

namespace {
// Weights in percent; the defaults add up to 100, which matches the division in IEGrayValue.
std::atomic<int> gRedCoef{21}, gGreenCoef{71}, gBlueCoef{8};
// Null selects the built-in formulas in the two row converters below.
std::atomic<TIECMYKToBGRProc> gCMYKToBGR{nullptr};
std::atomic<TIEBGRToCMYKProc> gBGRToCMYK{nullptr};
}  // namespace

std::atomic<TIEReductionProc> gIEColorReduction{nullptr};
std::atomic<TIEReductionProc> gIEBlackWhiteReduction{nullptr};

TIEGrayCoefficients IEGetGrayCoefficients() {
  TIEGrayCoefficients c;
  c.Red = gRedCoef.load(std::memory_order_relaxed);
  c.Green = gGreenCoef.load(std::memory_order_relaxed);
  c.Blue = gBlueCoef.load(std::memory_order_relaxed);
  return c;
}

void IESetGrayCoefficients(const TIEGrayCoefficients& c) {
  // Negative weights would make grey levels wrap; they are taken as 0.
  gRedCoef = std::max(0, c.Red);
  gGreenCoef = std::max(0, c.Green);
  gBlueCoef = std::max(0, c.Blue);
}

uint8_t IEGrayValue(TRGB Color) {
  const TIEGrayCoefficients c = IEGetGrayCoefficients();
  // With the default weights (200, 100, 50) gives (4200 + 7100 + 400) / 100 = 117. Weights adding
  // up to more than 100 can pass 255, hence the clamp, and the 64-bit sum leaves room for large
  // ones.
  const int64_t v = (int64_t(Color.r) * c.Red + int64_t(Color.g) * c.Green + int64_t(Color.b) * c.Blue) / 100;
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

// Installs both directions at once; passing null for one brings its built-in formula back.
void IESetCMYKConversion(TIECMYKToBGRProc ToBGR, TIEBGRToCMYKProc FromBGR) {
  gCMYKToBGR = ToBGR;
  gBGRToCMYK = FromBGR;
}

void IECMYKRowToBGR(const uint8_t* CMYKRow, uint8_t* BGRRow, int Width) {
  // The pointer is loaded once into a local, so the one tested is the one called even if another
  // thread installs a new converter meanwhile.
  if (TIECMYKToBGRProc p = gCMYKToBGR.load()) {
    p(CMYKRow, BGRRow, Width);
    return;
  }
  // Stored bytes are 255 - ink: red = (255 - c)(255 - k) / 255 etc.
  for (int x = 0; x < Width; ++x) {
    const unsigned c = CMYKRow[0], m = CMYKRow[1], y = CMYKRow[2], k = CMYKRow[3];
    // Adding 127 before dividing by 255 rounds to the nearest. With y = 200 and k = 128: (25600 +
    // 127) / 255 = 100.
    BGRRow[0] = static_cast<uint8_t>((y * k + 127) / 255);
    BGRRow[1] = static_cast<uint8_t>((m * k + 127) / 255);
    BGRRow[2] = static_cast<uint8_t>((c * k + 127) / 255);
    CMYKRow += 4;
    BGRRow += 3;
  }
}

void IEBGRRowToCMYK(const uint8_t* BGRRow, uint8_t* CMYKRow, int Width) {
  if (TIEBGRToCMYKProc p = gBGRToCMYK.load()) {
    p(BGRRow, CMYKRow, Width);
    return;
  }
  for (int x = 0; x < Width; ++x) {
    const unsigned b = BGRRow[0], g = BGRRow[1], r = BGRRow[2];
    const unsigned mx = std::max({r, g, b});  // 255 - black ink
    // Black has no largest channel to divide by: it is stored as no coloured ink and full black
    // ink.
    if (mx == 0) {
      CMYKRow[0] = CMYKRow[1] = CMYKRow[2] = 255;
      CMYKRow[3] = 0;
    } else {
      // ink c = (mx - r) * 255 / mx; stored 255 - c = r * 255 / mx
      CMYKRow[0] = static_cast<uint8_t>((r * 255 + mx / 2) / mx);
      // The largest channel goes into k and the others are scaled against it. (r, g, b) = (200,
      // 100, 50) stores c 255, m 128, y 64, k 200, and the built-in reverse formula gives 200,
      // 100, 50 again.
      CMYKRow[1] = static_cast<uint8_t>((g * 255 + mx / 2) / mx);
      CMYKRow[2] = static_cast<uint8_t>((b * 255 + mx / 2) / mx);
      CMYKRow[3] = static_cast<uint8_t>(mx);
    }
    BGRRow += 3;
    CMYKRow += 4;
  }
}

void IESetColorReduction(TIEReductionProc Proc) { gIEColorReduction = Proc; }
void IESetBlackWhiteReduction(TIEReductionProc Proc) { gIEBlackWhiteReduction = Proc; }

// ---------------------------------------------------------------------------
// Small routines

void IEInvertBitmapBits(TIEBitmap& Bitmap) {
  // Other formats are left alone without an error. Rows lie one after another without gaps, so the
  // whole block can be treated as a single run of bytes.
  if (Bitmap.PixelFormat() != ie1g || Bitmap.IsEmpty()) return;
  uint8_t* p = Bitmap.Bits();
  const int64_t n = int64_t(Bitmap.RowLen()) * Bitmap.Height();
  for (int64_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(~p[i]);
}

void IESwapRedBlue(uint8_t* Row, int Width) {
  for (int x = 0; x < Width; ++x, Row += 3) std::swap(Row[0], Row[2]);
}

namespace {

// From and N count pixels, not bytes. From lets the vector version hand over its unfinished tail;
// 0 converts the whole row. The buffers must not overlap.
void CopySwapScalar(const uint8_t* __restrict S, uint8_t* __restrict D, int64_t From, int64_t N) {
  for (int64_t i = From * 3; i < N * 3; i += 3) {
    const uint8_t r = S[i], g = S[i + 1], b = S[i + 2];
    D[i] = b;
    D[i + 1] = g;
    D[i + 2] = r;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Five pixels a step: 16 bytes read and written, the 16th written again by
// the next step, so the loop stops while a whole step still fits.
__attribute__((target("ssse3"))) void CopySwapSsse3(const uint8_t* S, uint8_t* D, int64_t N) {
  // Swaps bytes 0 and 2 of five pixels; the 16th byte passes through unswapped and is wrong until
  // rewritten. The loop condition asks for six pixels, so at least one pixel always remains for
  // the next step or the scalar tail to correct it.
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  int64_t x = 0;
  for (; x + 6 <= N; x += 5) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + x * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(D + x * 3), _mm_shuffle_epi8(v, order));
  }
  CopySwapScalar(S, D, x, N);
}

// The byte of the source each of 64 bytes written takes, for a step whose
// first byte lies at Phase (0, 1, 2) within its pixel, counted from the
// start of that pixel (two vectors of 64 source bytes).
struct TSwapIndices {
  alignas(64) uint8_t At[3][64];
  constexpr TSwapIndices() : At{} {
    for (int ph = 0; ph < 3; ++ph)
      for (int o = 0; o < 64; ++o) {
        // q is the byte's distance from the start of the first pixel and k its channel; q - k is
        // that pixel's start and 2 - k the mirrored channel. Phase 1, byte 0: q = 1, k = 1, index
        // 1, green stays. Phase 1, byte 2: q = 3, k = 0, index 5. The largest index is 65, which
        // is why a second source vector is needed.
        const int q = ph + o, k = q % 3;
        At[ph][o] = uint8_t(q - k + 2 - k);
      }
  }
};
constexpr TSwapIndices kSwapIndices;

#define IE_VBMI_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// B is the offset of the step's first written byte in the row; its remainder by 3 is the phase
// within the pixel.
IE_VBMI_TARGET inline __m512i SwapIndices(int64_t B) { return _mm512_load_si512(kSwapIndices.At[B % 3]); }

// One step with masks: Count bytes written to D from B on, reading only the
// Len bytes of S.
IE_VBMI_TARGET inline void CopySwapVbmiMasked(const uint8_t* S, uint8_t* D, int64_t Len, int64_t B, int64_t Count) {
  // Reading starts at the pixel that contains byte B, because its mirrored channel may lie before
  // B.
  const int64_t from = B - B % 3, avail = Len - from;
  // A shift by 64 is undefined for a 64-bit mask, so full masks are chosen separately here and
  // below.
  const __mmask64 ma = avail >= 64 ? ~__mmask64(0) : (__mmask64(1) << avail) - 1;
  const __mmask64 mb = avail >= 128 ? ~__mmask64(0) : (avail > 64 ? (__mmask64(1) << (avail - 64)) - 1 : 0);
  const __m512i a = _mm512_maskz_loadu_epi8(ma, S + from);
  // When the second vector has nothing to read, the pointer stays at the first one rather than
  // being formed beyond the row.
  const __m512i c = _mm512_maskz_loadu_epi8(mb, S + from + (mb != 0 ? 64 : 0));
  const __mmask64 mw = Count >= 64 ? ~__mmask64(0) : (__mmask64(1) << Count) - 1;
  _mm512_mask_storeu_epi8(D + B, mw, _mm512_permutex2var_epi8(a, SwapIndices(B), c));
}

// 64 bytes written a step with one two-vector byte permutation; the steps
// between the first and the last are aligned to the destination's cache
// lines and read and write whole vectors. The first and last steps read and
// write only bytes inside the rows (masked), so neither row needs padding.
IE_VBMI_TARGET void CopySwapVbmi(const uint8_t* S, uint8_t* D, int64_t N) {
  const int64_t len = N * 3;
  // Bytes up to the next 64-byte boundary of D, or the whole row if it is shorter. A destination
  // 40 bytes past a boundary gets a first step of 24 bytes.
  int64_t b = std::min<int64_t>(int64_t((64 - (reinterpret_cast<uintptr_t>(D) & 63)) & 63), len);
  if (b > 0) CopySwapVbmiMasked(S, D, len, 0, b);
  // Whole steps while both source vectors lie inside the row.
  __m512i i0 = SwapIndices(b), i1 = SwapIndices(b + 64), i2 = SwapIndices(b + 128);
  for (; b + 128 <= len; b += 64) {
    const uint8_t* s = S + (b - b % 3);
    const __m512i a = _mm512_loadu_si512(s), c = _mm512_loadu_si512(s + 64);
    // This store requires an aligned address; the masked first step has brought D + b to a
    // boundary and each step keeps it there.
    _mm512_store_si512(D + b, _mm512_permutex2var_epi8(a, i0, c));
    // 64 leaves remainder 1 by 3, so the phase advances by one each step and repeats after three.
    // Rotating the three loaded tables avoids a division and a load per step.
    const __m512i t = i0;
    i0 = i1, i1 = i2, i2 = t;
  }
  // Up to 127 bytes are left, so this runs at most twice. Count may exceed 64; the masked step
  // then writes a full vector.
  for (; b < len; b += 64) CopySwapVbmiMasked(S, D, len, b, len - b);
}
#endif

}  // namespace

bool IEHaveAvx512Vbmi() {
#if defined(__x86_64__) || defined(__i386__)
  // The C library's record of the processor, read at its start (active:
  // present and enabled by the system). The compiler's own check would add
  // a start-up routine that asks the processor again in every program of
  // the library, which costs a short process more than it saves.
  static const bool have = CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
                           CPU_FEATURE_ACTIVE(AVX512_VBMI);
  return have;
#else
  return false;
#endif
}

bool IEHaveSsse3() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool have = CPU_FEATURE_ACTIVE(SSSE3);
  return have;
#else
  return false;
#endif
}

// Takes the widest version the processor supports; all of them give the same bytes. Width is in
// pixels of three bytes, and Src and Dst must be separate rows; IESwapRedBlue works in place.
void IECopySwapRedBlue(const uint8_t* Src, uint8_t* Dst, int64_t Width) {
#if defined(__x86_64__) || defined(__i386__)
  if (IEHaveAvx512Vbmi()) {
    CopySwapVbmi(Src, Dst, Width);
    return;
  }
  if (IEHaveSsse3()) {
    CopySwapSsse3(Src, Dst, Width);
    return;
  }
#endif
  CopySwapScalar(Src, Dst, 0, Width);
}

// Full-range conversion as JPEG uses it, with both chroma values centred on 128. Rounding comes
// before the clamp: Y 76, Cb 85, Cr 255 gives about 254.05, 0.10 and -0.20, so (254, 0, 0).
TRGB IEYCbCrToRGB(int Y, int Cb, int Cr) {
  const double cb = Cb - 128.0, cr = Cr - 128.0;
  auto clamp = [](double v) -> uint8_t {
    const long r = std::lround(v);
    return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
  };
  return IECreateRGB(clamp(Y + 1.402 * cr), clamp(Y - 0.344136 * cb - 0.714136 * cr),
                     clamp(Y + 1.772 * cb));
}

// Smallest squared distance in RGB; at most 3 * 255 * 255 = 195075, well within int. The strict
// comparison makes the lowest index win among equals, and an exact match ends the search. A Count
// of 0 answers 0, so the result is no proof of a valid entry.
int IENearestPaletteIndex(const TRGB* Palette, int Count, TRGB c) {
  int best = 0;
  int bestDist = std::numeric_limits<int>::max();
  for (int i = 0; i < Count; ++i) {
    const int dr = int(Palette[i].r) - c.r, dg = int(Palette[i].g) - c.g, db = int(Palette[i].b) - c.b;
    const int d = dr * dr + dg * dg + db * db;
    if (d < bestDist) {
      bestDist = d;
      best = i;
      if (d == 0) break;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// TIEBitmap

void TIEBitmap::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

TIEBitmap::Block TIEBitmap::AllocBlock(int64_t Bytes, bool Zero) {
  // An empty block means either no bytes wanted or no memory; callers tell them apart by the byte
  // count, as AllocateImpl does.
  if (Bytes <= 0) return Block();
  // Both calls pair with the std::free in FreeDeleter; memory from new must not be put into a
  // Block.
  auto* p = static_cast<uint8_t*>(Zero ? std::calloc(static_cast<size_t>(Bytes), 1) : std::malloc(size_t(Bytes)));
  if (p != nullptr) IEPrepareBlock(p, size_t(Bytes));
  return Block(p);
}

TIEBitmap::TIEBitmap() {
  // The palette starts as a grey ramp, so an ie8p image without its own palette shows its indices
  // as grey levels.
  for (int i = 0; i < 256; ++i) fPalette[i] = IECreateRGB(i, i, i);
}

TIEBitmap::TIEBitmap(int Width, int Height, TIEPixelFormat Format) : TIEBitmap() {
  if (!Allocate(Width, Height, Format)) throw EOutOfMemory("Cannot allocate the image");
}

TIEBitmap::~TIEBitmap() = default;

void TIEBitmap::CheckRow(int Row) const {
  // The memory test also catches an image that has a height but no bytes, such as one of width 0.
  if (Row < 0 || Row >= fHeight || !fMemory) throw EIEException("Scanline index out of range");
}

uint8_t* TIEBitmap::GetScanLine(int Row) {
  CheckRow(Row);
  // The offset is computed in 64 bits because a large image passes 2 GiB.
  return fMemory.get() + int64_t(Row) * fRowLen;
}

const uint8_t* TIEBitmap::GetScanLine(int Row) const {
  CheckRow(Row);
  return fMemory.get() + int64_t(Row) * fRowLen;
}

bool TIEBitmap::Allocate(int Width, int Height, TIEPixelFormat Format) {
  return AllocateImpl(Width, Height, Format, true);
}

bool TIEBitmap::AllocateForOverwrite(int Width, int Height, TIEPixelFormat Format) {
  return AllocateImpl(Width, Height, Format, false);
}

// Builds everything new first and commits at the end, so that a false answer leaves the image as
// it was. Old and new blocks therefore exist side by side for a moment. ieNull forces the size to
// 0 x 0.
bool TIEBitmap::AllocateImpl(int Width, int Height, TIEPixelFormat Format, bool Zero) {
  if (Format == ieNull) {
    Width = 0;
    Height = 0;
  }
  if (Format < ieNull || Format > ie32RGB) return false;
  // An unchanged size and format returns at once and keeps the present pixels, even for Allocate,
  // which clears only a newly made block.
  if (Width == fWidth && Height == fHeight && Format == fPixelFormat) return true;
  int rowLen = 0;
  int64_t bytes = 0;
  if (!iebmp::ComputeLayout(Width, Height, Format, fBitAlignment, rowLen, bytes)) return false;
  Block mem = AllocBlock(bytes, Zero);
  if (bytes > 0 && !mem) return false;
  if (!Zero) {
    // The caller writes the pixels; the padding behind them stays zero as
    // in a cleared block, so that whole rows compare and hash alike.
    const int64_t used = (int64_t(Width) * IEBitsPerPixel(Format) + 7) / 8;
    if (used < rowLen)
      for (int y = 0; y < Height; ++y) std::memset(mem.get() + int64_t(y) * rowLen + used, 0, size_t(rowLen - used));
  }
  const bool sizeChanged = Width != fWidth || Height != fHeight;
  // The alpha plane has to match the image's size, so a resize replaces it with an opaque one. A
  // change of format alone keeps the plane and its values.
  if (fAlphaChannel && sizeChanged) {
    auto alpha = std::make_unique<TIEBitmap>();
    if (!alpha->Allocate(Width, Height, ie8g)) return false;
    alpha->Fill(255);
    alpha->Full = true;
    fAlphaChannel = std::move(alpha);
  }
  fMemory = std::move(mem);
  fWidth = Width;
  fHeight = Height;
  fRowLen = rowLen;
  fPixelFormat = Format;
  return true;
}

// With FreeAlpha false the alpha plane outlives the pixels and keeps its own size.
void TIEBitmap::FreeImage(bool FreeAlpha) {
  fMemory.reset();
  fWidth = fHeight = fRowLen = 0;
  fPixelFormat = ieNull;
  if (FreeAlpha) fAlphaChannel.reset();
}

void TIEBitmap::SetBitAlignment(int Bits) {
  if (Bits != 8 && Bits != 16) Bits = 32;
  if (Bits == fBitAlignment) return;
  // Without pixels only the setting and the row length change; the next allocation uses them.
  if (!fMemory) {
    fBitAlignment = Bits;
    if (fPixelFormat != ieNull) fRowLen = static_cast<int>(IERowLength(fWidth, BitCount(), Bits));
    return;
  }
  int rowLen = 0;
  int64_t bytes = 0;
  if (!iebmp::ComputeLayout(fWidth, fHeight, fPixelFormat, Bits, rowLen, bytes))
    throw EOutOfMemory("Cannot allocate the image");
  Block mem = AllocBlock(bytes);
  if (!mem) throw EOutOfMemory("Cannot allocate the image");
  // The shorter of the two row lengths still covers all pixel bytes; what differs is padding.
  // Going from 32 to 8 bits with three 24-bit pixels copies 9 of the old 12 bytes per row.
  const int copy = std::min(rowLen, fRowLen);
  for (int y = 0; y < fHeight; ++y)
    std::memcpy(mem.get() + int64_t(y) * rowLen, fMemory.get() + int64_t(y) * fRowLen, copy);
  fMemory = std::move(mem);
  fRowLen = rowLen;
  fBitAlignment = Bits;
}

void TIEBitmap::SetPalette(const TRGB* Colors, int Count, int Start) {
  if (!Colors || Start < 0 || Start > 255 || Count <= 0) return;
  // Entries past the end of the table are dropped: Start 250 with Count 10 sets six.
  Count = std::min(Count, 256 - Start);
  std::copy(Colors, Colors + Count, fPalette.begin() + Start);
}

void TIEBitmap::SetPaletteUsed(int Count) { fPaletteUsed = std::clamp(Count, 1, 256); }

// Moves pixels, layout, palette and alpha out of o and leaves it as an empty ieNull image. This
// image's former block and alpha plane are released. BlackValue, WhiteValue, ColorProfile and
// Modified are not touched: CropAlpha and Resize rely on that to keep them, while Assign, MoveFrom
// and RestoreState carry over those they need afterwards.
void TIEBitmap::TakeFrom(TIEBitmap& o) {
  fMemory = std::move(o.fMemory);
  fWidth = o.fWidth;
  fHeight = o.fHeight;
  fRowLen = o.fRowLen;
  fBitAlignment = o.fBitAlignment;
  fPixelFormat = o.fPixelFormat;
  fPalette = o.fPalette;
  fPaletteUsed = o.fPaletteUsed;
  fAlphaChannel = std::move(o.fAlphaChannel);
  Full = o.Full;
  o.fWidth = o.fHeight = o.fRowLen = 0;
  o.fPixelFormat = ieNull;
}

// --- alpha

TIEBitmap* TIEBitmap::AlphaChannel() {
  if (!fAlphaChannel) {
    auto alpha = std::make_unique<TIEBitmap>();
    if (!alpha->Allocate(fWidth, fHeight, ie8g)) throw EOutOfMemory("Cannot allocate the alpha channel");
    alpha->Fill(255);
    // Fill does not maintain Full on a bitmap, so it is set by hand.
    alpha->Full = true;
    fAlphaChannel = std::move(alpha);
  }
  return fAlphaChannel.get();
}

// A plane made here holds undefined values until the caller has written every pixel, and its Full
// flag says nothing until SyncFull. An existing plane is returned with its contents.
TIEBitmap* TIEBitmap::AlphaChannelForOverwrite() {
  if (!fAlphaChannel) {
    auto alpha = std::make_unique<TIEBitmap>();
    if (!alpha->AllocateForOverwrite(fWidth, fHeight, ie8g)) throw EOutOfMemory("Cannot allocate the alpha channel");
    fAlphaChannel = std::move(alpha);
  }
  return fAlphaChannel.get();
}

// Recomputes the flag that says every alpha value is 255. It has to be called after direct writes
// to an alpha plane. The scan stops at the first other value, so only an opaque plane costs a full
// pass. Formats other than ie8g simply get true.
void TIEBitmap::SyncFull() {
  Full = true;
  if (fPixelFormat != ie8g || !fMemory) return;
  for (int y = 0; y < fHeight && Full; ++y) {
    const uint8_t* p = GetScanLine(y);
    for (int x = 0; x < fWidth; ++x)
      if (p[x] != 255) {
        Full = false;
        break;
      }
  }
}

void TIEBitmap::RemoveAlphaChannel(bool Merge, int32_t BackgroundColor) {
  if (!fAlphaChannel) return;
  // Merge blends the pixels over the background before the plane goes; without it the colours stay
  // exactly as stored. Formats that cannot be blended sample by sample, such as palette indices,
  // become 24-bit first.
  if (Merge && !IsEmpty()) {
    switch (fPixelFormat) {
      case ie24RGB: case ie32RGB: case ie48RGB: case ie8g: case ie16g: case ie32f: break;
      default: SetPixelFormat(ie24RGB); break;
    }
    const TRGB bg = TColor2TRGB(BackgroundColor);
    const unsigned bgGray = IEGrayValue(bg);
    const TIEBitmap& alpha = *fAlphaChannel;
    for (int y = 0; y < fHeight; ++y) {
      uint8_t* p = GetScanLine(y);
      const uint8_t* a = alpha.GetScanLine(y);
      for (int x = 0; x < fWidth; ++x) {
        const unsigned av = a[x], inv = 255 - av;
        switch (fPixelFormat) {
          case ie24RGB:
          case ie32RGB: {
            const int n = fPixelFormat == ie24RGB ? 3 : 4;
            uint8_t* q = p + x * n;
            // Weighted mean rounded to the nearest: a sample of 200 with alpha 128 over black
            // gives (25600 + 127) / 255 = 100.
            q[0] = static_cast<uint8_t>((q[0] * av + bg.b * inv + 127) / 255);
            q[1] = static_cast<uint8_t>((q[1] * av + bg.g * inv + 127) / 255);
            q[2] = static_cast<uint8_t>((q[2] * av + bg.r * inv + 127) / 255);
            if (n == 4) q[3] = 255;
            break;
          }
          case ie48RGB: {
            uint16_t* q = reinterpret_cast<uint16_t*>(p) + x * 3;
            // Multiplying by 257 spreads 0..255 over 0..65535 exactly, since 255 * 257 = 65535.
            const unsigned bgc[3] = {bg.r * 257u, bg.g * 257u, bg.b * 257u};
            for (int c = 0; c < 3; ++c)
              q[c] = static_cast<uint16_t>((uint64_t(q[c]) * av + uint64_t(bgc[c]) * inv + 127) / 255);
            break;
          }
          case ie8g: p[x] = static_cast<uint8_t>((p[x] * av + bgGray * inv + 127) / 255); break;
          case ie16g: {
            uint16_t* q = reinterpret_cast<uint16_t*>(p) + x;
            *q = static_cast<uint16_t>((uint64_t(*q) * av + uint64_t(bgGray) * 257 * inv + 127) / 255);
            break;
          }
          case ie32f: {
            // Float samples take the background on a scale of 0 to 1, hence the division of its
            // grey level by 255.
            float* q = reinterpret_cast<float*>(p) + x;
            *q = (*q * av + bgGray / 255.0f * inv) / 255.0f;
            break;
          }
          default: break;
        }
      }
    }
  }
  fAlphaChannel.reset();
}

// Copies alpha between the separate plane and the fourth byte of ie32RGB pixels, in the direction
// AlphaToRGBA names. UpdatePixelFormat also lets the format follow: 24-bit becomes 32-bit on the
// way in, 32-bit becomes 24-bit on the way out. Formats that do not fit the direction are left
// unchanged.
void TIEBitmap::SynchronizeRGBA(bool AlphaToRGBA, bool UpdatePixelFormat) {
  if (AlphaToRGBA) {
    if (fPixelFormat != ie32RGB) {
      if (!UpdatePixelFormat || fPixelFormat != ie24RGB) return;
      SetPixelFormat(ie32RGB);  // takes the alpha channel into the fourth bytes
      return;
    }
    const TIEBitmap* alpha = fAlphaChannel.get();
    for (int y = 0; y < fHeight; ++y) {
      uint8_t* p = GetScanLine(y);
      const uint8_t* a = alpha ? alpha->GetScanLine(y) : nullptr;
      // Without an alpha plane the pixels are marked opaque.
      for (int x = 0; x < fWidth; ++x) p[x * 4 + 3] = a ? a[x] : 255;
    }
    return;
  }
  if (fPixelFormat != ie32RGB) return;
  TIEBitmap* alpha = AlphaChannel();
  for (int y = 0; y < fHeight; ++y) {
    const uint8_t* p = GetScanLine(y);
    uint8_t* a = alpha->GetScanLine(y);
    for (int x = 0; x < fWidth; ++x) a[x] = p[x * 4 + 3];
  }
  alpha->SyncFull();
  // Comes last, because the 24-bit format has no fourth byte left to read the alpha from.
  if (UpdatePixelFormat) SetPixelFormat(ie24RGB);
}

void TIEBitmap::CopyFromTIEMask(const TIEMask& Mask) {
  TIEBitmap* alpha = AlphaChannel();
  // Pixels outside a smaller mask stay opaque; a larger mask is cut at the image's edges.
  alpha->Fill(255);
  const int w = std::min(fWidth, Mask.Width()), h = std::min(fHeight, Mask.Height());
  for (int y = 0; y < h; ++y) {
    uint8_t* d = alpha->GetScanLine(y);
    if (Mask.BitsPerPixel() == 8) {
      std::memcpy(d, Mask.GetScanLine(y), w);
    } else {
      const uint8_t* s = Mask.GetScanLine(y);
      // One-bit masks are widened: a set bit becomes 255, a clear one 0.
      for (int x = 0; x < w; ++x) d[x] = IEGetBit(s, x) ? 255 : 0;
    }
  }
  alpha->Full = Mask.Full;
}

void TIEBitmap::CopyToTIEMask(TIEMask& Mask) const {
  // The mask is made in 8 bits and filled with 255, so an image without alpha needs no further
  // work to give a full mask.
  if (!Mask.AllocateBits(fWidth, fHeight, 8, 255)) throw EOutOfMemory("Cannot allocate the mask");
  if (fAlphaChannel) {
    for (int y = 0; y < fHeight; ++y) std::memcpy(Mask.GetScanLine(y), fAlphaChannel->GetScanLine(y), fWidth);
    Mask.Full = fAlphaChannel->Full;
  } else {
    Mask.Full = true;
  }
}

void TIEBitmap::CropAlpha() {
  if (!fAlphaChannel || IsEmpty()) return;
  // The box starts inverted; x2 still at -1 after the scan means that no pixel has an alpha above
  // 0.
  int x1 = fWidth, y1 = fHeight, x2 = -1, y2 = -1;
  for (int y = 0; y < fHeight; ++y) {
    const uint8_t* a = fAlphaChannel->GetScanLine(y);
    for (int x = 0; x < fWidth; ++x)
      if (a[x] != 0) {
        x1 = std::min(x1, x);
        x2 = std::max(x2, x);
        y1 = std::min(y1, y);
        y2 = std::max(y2, y);
      }
  }
  if (x2 < 0) {  // nothing visible
    FreeImage(true);
    return;
  }
  // Both ends of the box are inclusive: visible columns 3 to 6 give a width of 4.
  const int w = x2 - x1 + 1, h = y2 - y1 + 1;
  if (w == fWidth && h == fHeight) return;
  TIEBitmap t;
  t.fBitAlignment = fBitAlignment;
  if (!t.Allocate(w, h, fPixelFormat)) throw EOutOfMemory("Cannot allocate the image");
  // Set before the copy so that the cropped image keeps its colours when it replaces this one.
  t.fPalette = fPalette;
  t.fPaletteUsed = fPaletteUsed;
  CopyRectTo(t, x1, y1, 0, 0, w, h, true);
  // Cropping may have cut away every transparent pixel, so the flag is computed afresh.
  t.fAlphaChannel->SyncFull();
  TakeFrom(t);
}

// --- copies

void TIEBitmap::Assign(const TIEBitmap& Source) {
  // Copies into a temporary and then takes it over, so that running out of memory leaves this
  // image intact. Modified and the saved states are not copied.
  if (&Source == this) return;
  TIEBitmap t;
  // Must precede the allocation: equal alignment gives equal row lengths, which the single memcpy
  // of the whole block depends on.
  t.fBitAlignment = Source.fBitAlignment;
  // Every byte is copied over right after: no clearing first.
  if (!t.AllocateForOverwrite(Source.fWidth, Source.fHeight, Source.fPixelFormat))
    throw EOutOfMemory("Cannot allocate the image");
  if (Source.fMemory && t.fMemory)
    std::memcpy(t.fMemory.get(), Source.fMemory.get(), size_t(int64_t(Source.fRowLen) * Source.fHeight));
  t.fPalette = Source.fPalette;
  t.fPaletteUsed = Source.fPaletteUsed;
  t.Full = Source.Full;
  if (Source.fAlphaChannel) {
    t.fAlphaChannel = std::make_unique<TIEBitmap>();
    t.fAlphaChannel->Assign(*Source.fAlphaChannel);
  }
  TakeFrom(t);
  BlackValue = Source.BlackValue;
  WhiteValue = Source.WhiteValue;
  ColorProfile = Source.ColorProfile;
}

// Hands the pixels over without copying them; Source is left empty. Moving an image onto itself is
// skipped, as it would lose the pixels.
void TIEBitmap::MoveFrom(TIEBitmap& Source) {
  if (&Source == this) return;
  TakeFrom(Source);
  BlackValue = Source.BlackValue;
  WhiteValue = Source.WhiteValue;
  ColorProfile = std::move(Source.ColorProfile);
}

void TIEBitmap::CopyRectTo(TIEBitmap& Dest, int SrcX, int SrcY, int DstX, int DstY, int RectWidth,
                           int RectHeight, bool CopyAlpha) const {
  if (&Dest == this || IsEmpty() || Dest.IsEmpty()) return;
  // Clip in 64 bits so that extreme arguments cannot overflow.
  int64_t sx = SrcX, sy = SrcY, dx = DstX, dy = DstY, w = RectWidth, h = RectHeight;
  // A negative start on one side shifts the other side and shortens the rectangle. SrcX -3, DstX 0
  // and width 10 become sx 0, dx 3 and width 7.
  if (sx < 0) { dx -= sx; w += sx; sx = 0; }
  if (sy < 0) { dy -= sy; h += sy; sy = 0; }
  if (dx < 0) { sx -= dx; w += dx; dx = 0; }
  if (dy < 0) { sy -= dy; h += dy; dy = 0; }
  w = std::min({w, int64_t(fWidth) - sx, int64_t(Dest.fWidth) - dx});
  h = std::min({h, int64_t(fHeight) - sy, int64_t(Dest.fHeight) - dy});
  if (w <= 0 || h <= 0) return;
  const int cw = int(w);
  // Equal formats copy samples directly and skip the detour through RGB.
  if (Dest.fPixelFormat == fPixelFormat) {
    for (int64_t y = 0; y < h; ++y)
      iebmp::CopyPixels(fPixelFormat, GetScanLine(int(sy + y)), int(sx), Dest.GetScanLine(int(dy + y)),
                        int(dx), cw);
  } else {
    // One row of scratch space, three 16-bit samples per pixel. Going through 16 bits means each
    // format needs only one conversion in and one out.
    std::vector<uint16_t> tmp(size_t(cw) * 3);
    const TIEBitmap* srcAlpha = fAlphaChannel.get();
    for (int64_t y = 0; y < h; ++y) {
      iebmp::RowToRGB16(fPixelFormat, GetScanLine(int(sy + y)), int(sx), cw, fPalette.data(), tmp.data());
      const uint8_t* a = srcAlpha ? srcAlpha->GetScanLine(int(sy + y)) + sx : nullptr;
      iebmp::RGB16ToRow(Dest.fPixelFormat, tmp.data(), Dest.GetScanLine(int(dy + y)), int(dx), cw,
                        Dest.fPalette.data(), Dest.fPaletteUsed, a);
    }
  }
  if (CopyAlpha && (fAlphaChannel || Dest.fAlphaChannel)) {
    // Creates an opaque plane in Dest when it has none, so the area outside the rectangle stays
    // visible. A source without alpha writes 255 over the rectangle.
    TIEBitmap* da = Dest.AlphaChannel();
    for (int64_t y = 0; y < h; ++y) {
      uint8_t* d = da->GetScanLine(int(dy + y)) + dx;
      if (fAlphaChannel)
        std::memcpy(d, fAlphaChannel->GetScanLine(int(sy + y)) + sx, size_t(cw));
      else
        std::memset(d, 255, size_t(cw));
    }
    // Full is only cleared here, never set: the rest of Dest may hold transparent pixels.
    // CropAlpha and Resize call SyncFull afterwards for the exact answer.
    if (fAlphaChannel && !fAlphaChannel->Full) da->Full = false;
  }
}

// Pushes a full copy on a stack that RestoreState empties from the end, last saved first. Modified
// is set separately because Assign leaves it out. The stack has no limit, so every call holds
// another whole image until it is restored.
void TIEBitmap::SaveState() {
  auto copy = std::make_unique<TIEBitmap>();
  copy->Assign(*this);
  copy->Modified = Modified;
  fStates.push_back(std::move(copy));
}

void TIEBitmap::RestoreState() {
  if (fStates.empty()) return;
  // Taken off the stack before use, so each state can be restored once.
  std::unique_ptr<TIEBitmap> s = std::move(fStates.back());
  fStates.pop_back();
  TakeFrom(*s);
  Modified = s->Modified;
  BlackValue = s->BlackValue;
  WhiteValue = s->WhiteValue;
  ColorProfile = s->ColorProfile;
}

// --- fills

void TIEBitmap::Fill(double Value) {
  if (!fMemory) return;
  const int64_t total = int64_t(fRowLen) * fHeight;
  uint8_t* mem = fMemory.get();
  // NaN has no place in the range, and std::clamp would pass it through, so it counts as the lower
  // bound.
  auto clamp = [&](double lo, double hi) {
    if (std::isnan(Value)) return lo;
    return std::clamp(Value, lo, hi);
  };
  switch (fPixelFormat) {
    // A bit is set from 0.5 upwards. The one-byte formats below take Value as the raw byte for
    // every channel, which for ie8p is a palette index.
    case ie1g: std::memset(mem, clamp(0, 1) >= 0.5 ? 0xFF : 0x00, size_t(total)); break;
    case ie8p: case ie8g: case ie24RGB: case ieCMYK: case ie32RGB:
      std::memset(mem, int(std::lround(clamp(0, 255))), size_t(total));
      break;
    case ieCIELab: {
      // L from Value, a and b are signed samples: clamp into their own range
      const uint8_t l = uint8_t(std::lround(clamp(0, 255)));
      // A Value of 200 gives L 200 but a and b 127, the most a signed sample can hold.
      const int8_t ab = int8_t(std::lround(std::clamp(std::isnan(Value) ? 0.0 : Value, -128.0, 127.0)));
      for (int y = 0; y < fHeight; ++y) {
        uint8_t* p = GetScanLine(y);
        for (int x = 0; x < fWidth; ++x) {
          p[x * 3] = l;
          p[x * 3 + 1] = p[x * 3 + 2] = uint8_t(ab);
        }
      }
      break;
    }
    case ie16g: case ie48RGB: {
      const uint16_t v = uint16_t(std::lround(clamp(0, 65535)));
      const int n = fPixelFormat == ie16g ? 1 : 3;
      for (int y = 0; y < fHeight; ++y) std::fill_n(reinterpret_cast<uint16_t*>(GetScanLine(y)), fWidth * n, v);
      break;
    }
    case ie32f: {
      // Float images take Value as it is, without a clamp to 0..1.
      const float v = std::isnan(Value) ? 0.0f : float(Value);
      for (int y = 0; y < fHeight; ++y) std::fill_n(reinterpret_cast<float*>(GetScanLine(y)), fWidth, v);
      break;
    }
    default: break;
  }
}

// Both corners are included and may come in any order: (2, 2) to (4, 4) fills nine pixels. The
// parts outside the image are cut off, and a separate alpha plane is not changed.
void TIEBitmap::FillRect(int X1, int Y1, int X2, int Y2, int32_t Color) {
  if (IsEmpty()) return;
  if (X1 > X2) std::swap(X1, X2);
  if (Y1 > Y2) std::swap(Y1, Y2);
  X1 = std::max(X1, 0);
  Y1 = std::max(Y1, 0);
  X2 = std::min(X2, fWidth - 1);
  Y2 = std::min(Y2, fHeight - 1);
  if (X1 > X2 || Y1 > Y2) return;
  const TRGB c = TColor2TRGB(Color);
  const uint16_t px[3] = {iebmp::To16(c.r), iebmp::To16(c.g), iebmp::To16(c.b)};
  // one pixel in the target format, then replicated along the first row
  uint8_t* first = GetScanLine(Y1);
  static const uint8_t opaque = 255;
  iebmp::RGB16ToRow(fPixelFormat, px, first, X1, 1, fPalette.data(), fPaletteUsed, &opaque);
  // The colour is converted once; after that pixels are only copied, first along the row and then
  // row by row, so a nearest-colour search runs no more than once.
  for (int x = X1 + 1; x <= X2; ++x) iebmp::CopyPixels(fPixelFormat, first, X1, first, x, 1);
  for (int y = Y1 + 1; y <= Y2; ++y) iebmp::CopyPixels(fPixelFormat, first, X1, GetScanLine(y), X1, X2 - X1 + 1);
}

void TIEBitmap::Resize(int NewWidth, int NewHeight, int32_t BackgroundColor, int AlphaFill, TIEHAlign HAlign,
                       TIEVAlign VAlign) {
  if (NewWidth == fWidth && NewHeight == fHeight) return;
  if (NewWidth < 0 || NewHeight < 0) throw EIEException("Invalid image size");
  // An image without a format becomes 24-bit, so that the new area can take a colour.
  const TIEPixelFormat fmt = fPixelFormat == ieNull ? ie24RGB : fPixelFormat;
  TIEBitmap t;
  t.fBitAlignment = fBitAlignment;
  if (!t.Allocate(NewWidth, NewHeight, fmt)) throw EOutOfMemory("Cannot allocate the image");
  t.fPalette = fPalette;
  t.fPaletteUsed = fPaletteUsed;
  // The palette is copied before this point because the background is matched against it.
  if (fmt == ie8p)
    t.Fill(IENearestPaletteIndex(fPalette.data(), fPaletteUsed, TColor2TRGB(BackgroundColor)));
  else
    t.FillRect(0, 0, NewWidth - 1, NewHeight - 1, BackgroundColor);
  auto offset = [](int oldSize, int newSize, int align) -> int64_t {
    if (align == 0) return 0;
    if (align == 1) return (int64_t(newSize) - oldSize) / 2;
    return int64_t(newSize) - oldSize;
  };
  // An enlarged image gets positive offsets, a cut one negative. Centred, a width going from 10 to
  // 15 shifts by 2, and from 10 to 5 by -2, which drops two columns at the left. Negative offsets
  // become source positions in the copy below.
  const int64_t ox = offset(fWidth, NewWidth, HAlign), oy = offset(fHeight, NewHeight, VAlign);
  if (fAlphaChannel) {
    TIEBitmap* a = t.AlphaChannel();
    // The new area gets AlphaFill; the copy then puts the old alpha back over the old picture
    // area. Images without an alpha plane ignore AlphaFill.
    a->Fill(std::clamp(AlphaFill, 0, 255));
    a->Full = AlphaFill >= 255 && fAlphaChannel->Full;
  }
  if (!IsEmpty() && !t.IsEmpty()) {
    // CopyRectTo clips; offsets are within +-2^28 so they fit in int
    if (ox >= 0)
      CopyRectTo(t, 0, oy >= 0 ? 0 : int(-oy), int(ox), oy >= 0 ? int(oy) : 0, fWidth, fHeight, true);
    else
      CopyRectTo(t, int(-ox), oy >= 0 ? 0 : int(-oy), 0, oy >= 0 ? int(oy) : 0, fWidth, fHeight, true);
  }
  if (t.fAlphaChannel) t.fAlphaChannel->SyncFull();
  TakeFrom(t);
}

void TIEBitmap::Normalize() {
  if (fPixelFormat != ie32f || IsEmpty()) return;
  // Infinities and NaN are kept out of the range; one infinite sample would otherwise squeeze all
  // others to a single value.
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (int y = 0; y < fHeight; ++y) {
    const float* p = reinterpret_cast<const float*>(GetScanLine(y));
    for (int x = 0; x < fWidth; ++x)
      if (std::isfinite(p[x])) {
        lo = std::min(lo, p[x]);
        hi = std::max(hi, p[x]);
      }
  }
  // A flat image, or one without a finite sample, has no range to stretch and is left as it is.
  if (!(hi > lo)) return;
  const double scale = 1.0 / (double(hi) - lo);
  // Maps the smallest sample to 0 and the largest to 1: in a range of 2 to 6 a sample of 3 becomes
  // 0.25. Infinities end at 0 or 1 through the clamp, and NaN becomes 0.
  for (int y = 0; y < fHeight; ++y) {
    float* p = reinterpret_cast<float*>(GetScanLine(y));
    for (int x = 0; x < fWidth; ++x) {
      if (std::isnan(p[x])) p[x] = 0;
      else p[x] = float(std::clamp((double(p[x]) - lo) * scale, 0.0, 1.0));
    }
  }
}

// ---------------------------------------------------------------------------
// TIEMask

bool TIEMask::AllocateBits(int Width, int Height, int BitsPerPixel, int FillValue) {
  if (BitsPerPixel != 1 && BitsPerPixel != 8) return false;
  if (Width < 0 || Height < 0 || Width > IEMaxBitmapSide || Height > IEMaxBitmapSide) return false;
  // Mask rows are aligned to whole bytes only: ten one-bit pixels take 2 bytes.
  const int64_t row = IERowLength(Width, BitsPerPixel, 8);
  const int64_t bytes = row * Height;
  if (bytes > kIEBitmapBytesAlwaysAllowed && bytes > IEMaxBitmapBytes()) return false;
  // The new bits are built aside and swapped in only once the memory is there, so a false answer
  // leaves the old mask usable.
  std::vector<uint8_t> bits;
  try {
    bits.resize(size_t(bytes));
  } catch (const std::bad_alloc&) {
    return false;
  }
  fBits.swap(bits);
  fWidth = Width;
  fHeight = Height;
  fBitsPerPixel = BitsPerPixel;
  fRowLen = int(row);
  // Must follow the new BitsPerPixel, since Fill picks its byte pattern by it. It also sets Full.
  Fill(FillValue);
  return true;
}

// Keeps the top left part in place and fills any new area with 255, so a full mask stays full.
// Full is carried over, not recomputed, and may stay false after the zeros have been cut away.
void TIEMask::Resize(int Width, int Height) {
  if (Width == fWidth && Height == fHeight) return;
  TIEMask t;
  if (!t.AllocateBits(Width, Height, fBitsPerPixel, 255)) throw EOutOfMemory("Cannot allocate the mask");
  const int w = std::min(Width, fWidth), h = std::min(Height, fHeight);
  for (int y = 0; y < h; ++y) {
    if (fBitsPerPixel == 8)
      std::memcpy(t.GetScanLine(y), GetScanLine(y), size_t(w));
    else
      for (int x = 0; x < w; ++x) t.SetPixel(x, y, GetPixel(x, y));
  }
  t.Full = Full;
  fBits.swap(t.fBits);
  fWidth = t.fWidth;
  fHeight = t.fHeight;
  fRowLen = t.fRowLen;
}

void TIEMask::Fill(int Value) {
  if (fBitsPerPixel == 1)
    std::fill(fBits.begin(), fBits.end(), Value ? 0xFF : 0x00);
  else
    std::fill(fBits.begin(), fBits.end(), uint8_t(std::clamp(Value, 0, 255)));
  // A one-bit mask is full for any value except 0, an 8-bit mask only from 255 upwards.
  Full = fBitsPerPixel == 1 ? Value != 0 : Value >= 255;
}

// Positions outside the mask are ignored. Full is not updated, as that would need a scan for every
// pixel; SyncFull does it once after a series of changes.
void TIEMask::SetPixel(int X, int Y, int Value) {
  if (X < 0 || Y < 0 || X >= fWidth || Y >= fHeight) return;
  uint8_t* row = fBits.data() + size_t(Y) * fRowLen;
  if (fBitsPerPixel == 1)
    IESetBit(row, X, Value != 0);
  else
    row[X] = uint8_t(std::clamp(Value, 0, 255));
}

int TIEMask::GetPixel(int X, int Y) const {
  // Outside the mask counts as 255, the same value that Resize gives to new area.
  if (X < 0 || Y < 0 || X >= fWidth || Y >= fHeight) return 255;
  const uint8_t* row = fBits.data() + size_t(Y) * fRowLen;
  if (fBitsPerPixel == 1) return IEGetBit(row, X) ? 255 : 0;
  return row[X];
}

uint8_t* TIEMask::GetScanLine(int Row) {
  if (Row < 0 || Row >= fHeight || fBits.empty()) throw EIEException("Scanline index out of range");
  return fBits.data() + size_t(Row) * fRowLen;
}

const uint8_t* TIEMask::GetScanLine(int Row) const {
  if (Row < 0 || Row >= fHeight || fBits.empty()) throw EIEException("Scanline index out of range");
  return fBits.data() + size_t(Row) * fRowLen;
}

// Goes through GetPixel so that both depths read as 0..255 and the padding bits of one-bit rows do
// not count.
void TIEMask::SyncFull() {
  Full = true;
  for (int y = 0; y < fHeight && Full; ++y)
    for (int x = 0; x < fWidth; ++x)
      if (GetPixel(x, y) != 255) {
        Full = false;
        break;
      }
}

// Bits and layout fields have to travel together, since GetPixel and GetScanLine compute their
// offsets from fRowLen and fBitsPerPixel.
void TIEMask::Assign(const TIEMask& Source) {
  if (&Source == this) return;
  fBits = Source.fBits;
  fWidth = Source.fWidth;
  fHeight = Source.fHeight;
  fBitsPerPixel = Source.fBitsPerPixel;
  fRowLen = Source.fRowLen;
  Full = Source.Full;
}
