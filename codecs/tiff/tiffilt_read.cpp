// TIFF reader: strips, tiles, row decompression, predictors and the
// conversion of decoded rows into the bitmap's pixel format.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif


#include "record/iebufstreams.h"
#include "codecs/coders/tifccitt.h"
#include "codecs/tiff/tiffdeflate.h"
#include "codecs/tiff/tiffilt.h"
#include "codecs/coders/tifflzw.h"
#include "record/tifftags.h"
#include "record/ielimits.h"
#include "record/ieicc.h"
#include "record/ioparams.h"
#include "platform/rtl/rtlworkers.h"

namespace {

constexpr struct TRev8 {
  uint8_t T[256] = {};
  constexpr TRev8() {
    for (int i = 0; i < 256; ++i) {
      uint8_t r = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (1 << b)) r |= (uint8_t)(0x80 >> b);
      T[i] = r;
    }
  }
} kRev8;

// The four 2-bit samples of a byte, one a byte, first sample first.
constexpr struct TUnpack2 {
  uint8_t T[256][4] = {};
  constexpr TUnpack2() {
    for (int i = 0; i < 256; ++i)
      for (int k = 0; k < 4; ++k) T[i][k] = (uint8_t)((i >> (6 - 2 * k)) & 3);
  }
} kUnpack2;

inline uint16_t Ld16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void St16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline uint32_t Ld32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void St32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint64_t Ld64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void St64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

bool IsDeflate(int Compression) {
  return Compression == TiffCompression::AdobeDeflate || Compression == TiffCompression::Deflate;
}
bool IsCcitt(int Compression) {
  return Compression >= TiffCompression::CcittRle && Compression <= TiffCompression::CcittT6;
}

bool UsesPredictor(const TTIFFReaderContext& C) {
  return C.Compression == TiffCompression::Lzw || IsDeflate(C.Compression);
}

bool IsAlphaSample(int ExtraSample) {
  return ExtraSample == TiffExtraSample::AssociatedAlpha || ExtraSample == TiffExtraSample::UnassociatedAlpha;
}

// A colour premultiplied by its alpha, divided back, truncated: alpha 0 and
// full alpha leave the colour as stored; a colour above its alpha (not a
// premultiplied value) is clipped to white.
inline uint8_t Unpremultiply8(uint8_t Colour, uint8_t Alpha) {
  if (Alpha == 0 || Alpha == 255) return Colour;
  return (uint8_t)std::min<unsigned>(255u, Colour * 255u / Alpha);
}
inline uint16_t Unpremultiply16(uint16_t Colour, uint16_t Alpha) {
  if (Alpha == 0 || Alpha == 65535) return Colour;
  return (uint16_t)std::min<uint32_t>(65535u, Colour * 65535u / Alpha);
}

// Decoding state of one strip, tile or plane.
struct TRowState {
  uint8_t* Start = nullptr;   // the strip's bytes
  int64_t Size = 0;
  int64_t Consumed = 0;       // bytes used (uncompressed, PackBits, MH)
  std::vector<uint8_t> RowBuf;
  TTiffLzwDecoderPtr Lzw;
  TCCITTRefLine Ref;          // CCITT reference line
  int64_t BitPos = 0;
  std::vector<uint8_t> Inflated;
  int64_t InflatedLen = 0;    // bytes of Inflated the strip produced
  bool InflateDone = false;
  std::string Damage;         // why corrupt data ended or changed the strip's rows (Deflate, LZW, fax)
  bool DataEnded = false;     // fax data that ran out inside a row
  int64_t RowLen = 0;
  int32_t Width = 0;
  int32_t Rows = 0;           // rows asked of this strip or tile
  int32_t Samples = 1;        // samples per pixel in this row (1 for a plane)
  bool KeepPacked = false;    // samples of 2 and 4 bits are left packed
  bool ReadOnlyRow = false;   // the row is only read after its decoding (no predictor or byte order to undo in place)
  int32_t FillOrder = 1;      // of the data as handed over (planes come bit-reversed already)
  int Codec = TiffCompression::None;  // of the data as handed over (JPEG data come decoded)
};

// Inflates a Deflate strip into Out, up to Need bytes (the rows asked of the
// strip): a stream that holds more is not followed further. Corrupt data end
// the strip with what was produced and zlib's reason in Damage (a checksum
// that fails comes after every byte); data that end before the stream does,
// with rows still missing, raise "Error".
int64_t InflateStrip(const uint8_t* In, int64_t InSize, int64_t Need, std::vector<uint8_t>& Out,
                     std::string& Damage) {
  if (Need <= 0 || InSize <= 0) return 0;
  if ((int64_t)Out.size() < Need) Out.resize((size_t)Need);
  // The common case, a whole and sound stream that fits the rows, goes
  // through the faster one-shot decoder; it answers only when the stream
  // ended cleanly within Need bytes, where its output equals zlib's. Every
  // other case (corrupt data, more data than rows, a cut stream) takes the
  // zlib path below, which keeps the partial-strip rules.
  // Without libdeflate every strip takes the zlib path, with the same rows.
  if (const TTiffDeflate* D = TiffDeflate()) {
    thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> Fast(
        D->libdeflate_alloc_decompressor(), D->libdeflate_free_decompressor);
    size_t produced = 0;
    if (Fast && D->libdeflate_zlib_decompress(Fast.get(), In, (size_t)InSize, Out.data(),
                                              (size_t)std::min<int64_t>(Need, UINT32_MAX),
                                              &produced) == LIBDEFLATE_SUCCESS)
      return (int64_t)produced;
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw EZDecompressionError("Error");
  zs.next_in = const_cast<Bytef*>(In);
  zs.avail_in = (uInt)std::min<int64_t>(InSize, UINT32_MAX);
  zs.next_out = Out.data();
  zs.avail_out = (uInt)std::min<int64_t>(Need, UINT32_MAX);
  int r;
  do {
    r = inflate(&zs, Z_NO_FLUSH);
  } while (r == Z_OK && zs.avail_out > 0);
  const int64_t produced = (int64_t)zs.total_out;
  const bool cut = r == Z_BUF_ERROR && zs.avail_out > 0;
  if (r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_MEM_ERROR)
    Damage = zs.msg != nullptr ? zs.msg : r == Z_NEED_DICT ? "a preset dictionary is asked for" : "corrupt data";
  inflateEnd(&zs);
  if (cut) throw EZDecompressionError("Error");
  return produced;
}

// Codec: the compression of Data (none for rows the JPEG codec made).
void PrepareState(TRowState& S, const TTIFFReaderContext& C, uint8_t* Data, int64_t Size, int32_t Width,
                  int32_t Rows, bool Planar, int Codec) {
  S.Start = Data;
  S.Size = std::max<int64_t>(Size, 0);
  S.Width = Width;
  S.Rows = std::max(Rows, 1);
  S.Samples = Planar ? 1 : std::max(C.SamplesPerPixel, 1);
  S.RowLen = TiffRowLength(C, Width, Planar);
  S.Codec = Codec;
  // Planes come bit-reversed already; rows a codec made have no fill order.
  S.FillOrder = Planar || Codec != C.Compression ? TiffFillOrder::MsbFirst : C.FillOrder;
  // Uncompressed rows of 8 or more bits are used in place: their buffer is
  // made only when the data fall short. PackBits rows are written whole
  // (runs, then zeros to the end of the row) before anything reads them:
  // a buffer kept from the strip before is used as it is.
  if (!(Codec == TiffCompression::None && C.BitsPerSample >= 8)) {
    const size_t need = (size_t)(std::max<int64_t>(2 * S.RowLen, (int64_t)Width * S.Samples) + 16);
    if (Codec != TiffCompression::PackBits)
      S.RowBuf.assign(need, 0);
    else if (S.RowBuf.size() < need)
      S.RowBuf.resize(need);
  }
  if (Codec == TiffCompression::CcittT4 || Codec == TiffCompression::CcittT6) S.Ref.Reset(Width);
}

// Copies N bytes with the bits of each byte reversed (FillOrder 2).
void CopyReversed(uint8_t* Dst, const uint8_t* Src, int64_t N) {
  for (int64_t i = 0; i < N; ++i) Dst[i] = kRev8.T[Src[i]];
}

// The runs of plain PackBits data (fill order 1) from Src into Dst while a
// whole run fits both: at least 129 bytes of data left (a code and a
// literal run of 128) and 128 bytes of row. Every run moves a whole 128
// bytes, a copy or a fill of fixed size kept inline without a branch on the
// run's length; the bytes past the run are written again by the runs that
// follow, or by the caller's careful loop. A photo codes as many short runs
// (a repeat run of two or three bytes between literal runs), where the work
// per run is what counts. Returns the codes' end and moves Dst on.
const uint8_t* UnpackWholeRuns(uint8_t*& Dst, const uint8_t* DstEnd, const uint8_t* Src, const uint8_t* SrcEnd) {
  uint8_t* d = Dst;
  while (SrcEnd - Src >= 129 && DstEnd - d >= 128) {
    const unsigned h = *Src;
    if (h < 128) {
      std::memcpy(d, Src + 1, 128);
      d += h + 1;
      Src += h + 2;
    } else if (h != 128) {
      std::memset(d, Src[1], 128);
      d += 257 - h;
      Src += 2;
    } else {
      ++Src;  // a no-op code
    }
  }
  Dst = d;
  return Src;
}

// One row of PackBits data from S.Consumed into Row (RowLen bytes). Literal
// runs are copied and repeat runs filled whole; a run longer than the rest
// of the row still uses up its bytes. Bytes past the data leave the rest of
// the row 0.
void UnpackBitsRow(uint8_t* Row, int64_t RowLen, TRowState& S, bool Reversed) {
  const uint8_t* src = S.Start;
  const int64_t size = S.Size;
  int64_t c = S.Consumed;
  int64_t i = 0;
  if (!Reversed && c < size) {
    uint8_t* d = Row;
    c = UnpackWholeRuns(d, Row + RowLen, src + c, src + size) - src;
    i = d - Row;
  }
  while (i < RowLen && c < size) {
    const int h = (int8_t)(Reversed ? kRev8.T[src[c]] : src[c]);
    ++c;
    // A run is at most 128 bytes. Where 128 bytes fit in the row (and in the
    // data), a whole 128 are moved, a copy of fixed size the compiler keeps
    // inline: bytes past the run are written again by the runs that follow,
    // or cleared at the end of the row.
    if (h >= 0) {
      const int64_t n = std::min<int64_t>(h + 1, size - c);
      const int64_t w = std::min<int64_t>(n, RowLen - i);
      if (Reversed)
        CopyReversed(Row + i, src + c, w);
      else if (i + 128 <= RowLen && c + 128 <= size)
        std::memcpy(Row + i, src + c, 128);
      else
        std::memcpy(Row + i, src + c, (size_t)w);
      c += n;
      i += n;
    } else if (h != -128) {
      if (c >= size) break;
      const uint8_t v = Reversed ? kRev8.T[src[c]] : src[c];
      ++c;
      const int64_t n = 1 - h;
      if (i + 128 <= RowLen)
        std::memset(Row + i, v, 128);
      else
        std::memset(Row + i, v, (size_t)std::min<int64_t>(n, RowLen - i));
      i += n;
    }
  }
  S.Consumed = c;
  if (i < RowLen) std::memset(Row + i, 0, (size_t)(RowLen - i));
}

#if defined(__x86_64__) || defined(__i386__)
// Width RGB pixels turned into BGR in place, sixteen a step: the step's
// three vectors are all read before any is written, so that no read waits
// on a write it overlaps.
__attribute__((target("ssse3"))) void SwapRedBlueInPlace(uint8_t* Row, int64_t Width) {
  const int8_t z = -128;  // a zero byte
  const __m128i a0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, z);
  const __m128i b0 = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, 1);
  const __m128i a1 = _mm_setr_epi8(z, 15, z, z, z, z, z, z, z, z, z, z, z, z, z, z);
  const __m128i b1 = _mm_setr_epi8(0, z, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, z, 15);
  const __m128i c1 = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, z, z, 0, z);
  const __m128i b2 = _mm_setr_epi8(14, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z);
  const __m128i c2 = _mm_setr_epi8(z, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
  int64_t x = 0;
  for (; x + 16 <= Width; x += 16) {
    __m128i* p = reinterpret_cast<__m128i*>(Row + x * 3);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
    _mm_storeu_si128(p, _mm_or_si128(_mm_shuffle_epi8(a, a0), _mm_shuffle_epi8(b, b0)));
    _mm_storeu_si128(p + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, a1), _mm_shuffle_epi8(b, b1)),
                                         _mm_shuffle_epi8(c, c1)));
    _mm_storeu_si128(p + 2, _mm_or_si128(_mm_shuffle_epi8(b, b2), _mm_shuffle_epi8(c, c2)));
  }
  for (; x < Width; ++x) std::swap(Row[x * 3], Row[x * 3 + 2]);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// Byte permutations of UnpackBitsRowToBgr, for a run that starts at row
// byte I with I % 3 == Phase. Out[Phase][0] gives the 64 bytes of the row in
// BGR from I - 2 on, taken from the 64 row bytes before I (0-63) and the
// run's first 64 (64-127); Out[Phase][1] the next 64, taken from the run's
// 128 bytes. A byte in BGR takes its pixel's byte 2, 1 or 0, never a byte of
// another pixel.
struct TRunSwapIndices {
  alignas(64) uint8_t Out[3][2][64];
  constexpr TRunSwapIndices() : Out{} {
    for (int ph = 0; ph < 3; ++ph)
      for (int half = 0; half < 2; ++half)
        for (int k = 0; k < 64; ++k) {
          const int j = 300 + ph - 2 + k + 64 * half;  // the byte written, with I = 300 + ph
          const int from = j - j % 3 + 2 - j % 3;      // the row byte it takes
          Out[ph][half][k] = uint8_t(from - (300 + ph) + (half == 0 ? 64 : 0));
        }
  }
};
constexpr TRunSwapIndices kRunSwap;

// N % 3 for the phase of a row byte after a run (N at most 2 + 128).
struct TMod3 {
  uint8_t Of[131];
  constexpr TMod3() : Of{} {
    for (int n = 0; n < 131; ++n) Of[n] = uint8_t(n % 3);
  }
};
constexpr TMod3 kMod3;

// The first N bits set (none for N <= 0, all for N >= 64).
inline uint64_t LowBits(int64_t N) { return N >= 64 ? ~0ULL : (1ULL << std::max<int64_t>(N, 0)) - 1; }

// Bytes 0 to 63 in order.
struct TIota64 {
  alignas(64) uint8_t B[64];
  constexpr TIota64() : B{} {
    for (int k = 0; k < 64; ++k) B[k] = uint8_t(k);
  }
};
constexpr TIota64 kIota64;

// The 64 row bytes before the next run, after a run of which N bytes were
// kept, whose first 64 bytes are X (a repeat run's byte throughout; Literal
// is null for it), with Before the 64 before the run: the last 64 kept of a
// literal run that long, 64 of a repeat run's byte, else the run's bytes
// shifted in.
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i BytesBeforeNext(
    const __m512i& Before, const __m512i& X, const uint8_t* Literal, int64_t N) {
  if (N >= 64) return Literal != nullptr ? _mm512_loadu_si512(Literal + N - 64) : X;
  return _mm512_permutex2var_epi8(Before, _mm512_add_epi8(_mm512_load_si512(kIota64.B), _mm512_set1_epi8((char)N)),
                                  X);
}

// One literal run of 128 bytes of UnpackRunsInRows at S, when its code is
// one, its code lies at or before SLast and its bytes are written before
// DEnd: written with the permutations Lo and Hi of its phase.
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline bool Run128(
    const uint8_t*& S, uint8_t*& D, __m512i& Before, const uint8_t* SLast, const uint8_t* DEnd, const __m512i& Lo,
    const __m512i& Hi) {
  if (D >= DEnd || S > SLast || *S != 127) return false;
  const __m512i x = _mm512_loadu_si512(S + 1), y = _mm512_loadu_si512(S + 65);
  _mm512_storeu_si512(D, _mm512_permutex2var_epi8(Before, Lo, x));
  _mm512_storeu_si512(D + 64, _mm512_permutex2var_epi8(x, Hi, y));
  Before = y;
  S += 129;
  D += 128;
  return true;
}

// The runs of UnpackBitsRowsToBgr from A.S on (codes up to SLast), written
// from A.D (two bytes before the run's row byte, of phase A.Phase) on, as
// long as each run lies inside its row (A.RowEnd: two bytes before the
// row's end, in the terms of D; rows of RowLen bytes follow) and ends
// before the rows' end (End, in the same terms), so that the run after it
// writes its last pixel again and nothing is written from End + 2 on.
// Literal runs of 128 bytes, as photos are mostly coded, go three a turn
// through the permutations held in registers, other runs through the
// table, and a row's runs go on into the next row's. A and Before follow
// the runs written.
struct TRunsAt {
  const uint8_t* S;
  uint8_t* D;
  uint8_t* RowEnd;
  int Phase;
};
__attribute__((target("avx512f,avx512bw,avx512vbmi"), noinline)) void UnpackRunsInRows(
    TRunsAt& A, const uint8_t* SLast, const uint8_t* End, int64_t RowLen, __m512i& Before) {
  const uint8_t* s = A.S;
  uint8_t* D = A.D;
  uint8_t* rowEnd = A.RowEnd;
  int phase = A.Phase;
  __m512i before = Before;
  for (;;) {
    if (D == rowEnd) rowEnd += RowLen;
    if (s <= SLast && *s == 127) {
      const uint8_t* dEnd = std::min<const uint8_t*>(rowEnd - 127, End - 128);
      const int p1 = phase == 0 ? 2 : phase - 1, p2 = phase == 2 ? 0 : phase + 1;
      const __m512i lo0 = _mm512_load_si512(kRunSwap.Out[phase][0]), hi0 = _mm512_load_si512(kRunSwap.Out[phase][1]);
      const __m512i lo1 = _mm512_load_si512(kRunSwap.Out[p1][0]), hi1 = _mm512_load_si512(kRunSwap.Out[p1][1]);
      const __m512i lo2 = _mm512_load_si512(kRunSwap.Out[p2][0]), hi2 = _mm512_load_si512(kRunSwap.Out[p2][1]);
      const uint8_t* s0 = s;
      while (Run128(s, D, before, SLast, dEnd, lo0, hi0) && Run128(s, D, before, SLast, dEnd, lo1, hi1) &&
             Run128(s, D, before, SLast, dEnd, lo2, hi2)) {
      }
      phase = kMod3.Of[phase + (s - s0) / 129 % 3 * 2];
      if (D == rowEnd) continue;
    }
    if (s > SLast || D + 128 > End + 2) break;
    const int h = (int8_t)*s;
    int64_t n;
    __m512i x, y;
    const uint8_t* literal = nullptr;
    if (h >= 0) {
      n = h + 1;
      x = _mm512_loadu_si512(s + 1);
      y = _mm512_loadu_si512(s + 65);
      literal = s + 1;
    } else if (h != -128) {
      n = 1 - h;
      x = y = _mm512_set1_epi8((char)s[1]);
    } else {
      ++s;
      continue;
    }
    if (D + n > rowEnd || D + n >= End) break;
    _mm512_storeu_si512(D, _mm512_permutex2var_epi8(before, _mm512_load_si512(kRunSwap.Out[phase][0]), x));
    _mm512_storeu_si512(D + 64, _mm512_permutex2var_epi8(x, _mm512_load_si512(kRunSwap.Out[phase][1]), y));
    before = BytesBeforeNext(before, x, literal, n);
    s += literal != nullptr ? n + 1 : 2;
    D += n;
    phase = kMod3.Of[phase + n];
  }
  A.S = s;
  A.D = D;
  A.RowEnd = rowEnd;
  A.Phase = phase;
  Before = before;
}

// UnpackBitsRow of plain data (fill order 1) for Rows rows of RowLen bytes
// (whole pixels) that follow one another in memory from Dst, their RGB
// pixels written in BGR as the runs are read, without a row in memory
// between: each run (its 128 bytes read as two vectors; a repeat run is its
// byte 128 times) is permuted with the 64 bytes before it, held in a
// register, and written from two bytes before its start. The bytes written
// past a run's end take bytes that are not its own, and are written again
// by the runs that follow, of its row or of the next (a row's last pixel is
// written again from the register by the next row's first run); the first
// run of the first row and the runs that reach the last row's end are
// written with masks, so that nothing outside the Rows x RowLen bytes
// changes. Each row keeps to its own runs: a run reaching past the row's end
// uses up its bytes and the rest is dropped; data used up leave the rest of
// the rows 0. True when a row began with the data already used up.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) bool UnpackBitsRowsToBgr(uint8_t* Dst, int64_t RowLen,
                                                                                  int32_t Rows, TRowState& S) {
  const uint8_t* src = S.Start;
  const int64_t size = S.Size;
  const int64_t total = RowLen * Rows;
  int64_t c = S.Consumed;
  int64_t i = 0;
  int64_t rowEnd = RowLen;
  bool shortData = c >= size;
  int phase = 0;                              // i % 3
  __m512i before = _mm512_setzero_si512();  // bytes i - 64 to i - 1
  while (i < total) {
    if (i == rowEnd) {
      rowEnd += RowLen;
      shortData = shortData || c >= size;
    }
    // Runs that lie inside their rows, away from the first row's start and
    // the last row's end, with their bytes in the data. The run they stop
    // at (inside a row, before the rows' end) is the one decoded below.
    if (i >= 2 && i + 126 <= total && c + 129 <= size) {
      TRunsAt at{src + c, Dst + i - 2, Dst + rowEnd - 2, phase};
      UnpackRunsInRows(at, src + size - 129, Dst + total - 2, RowLen, before);
      c = at.S - src;
      i = at.D - Dst + 2;
      rowEnd = at.RowEnd - Dst + 2;
      phase = at.Phase;
    }
    __m512i x, y;
    int64_t n;
    const uint8_t* literal = nullptr;  // a literal run's bytes
    if (c >= size) {
      x = y = _mm512_setzero_si512();
      n = 128;
    } else {
      const int h = (int8_t)src[c];
      ++c;
      if (h >= 0) {
        n = std::min<int64_t>(h + 1, size - c);
        if (n == 0) continue;
        if (c + 128 <= size) {
          x = _mm512_loadu_si512(src + c);
          y = _mm512_loadu_si512(src + c + 64);
        } else {
          // Near the end of the data only its bytes are read.
          const int64_t left = size - c;
          x = _mm512_maskz_loadu_epi8(LowBits(left), src + c);
          y = _mm512_maskz_loadu_epi8(LowBits(left - 64), src + c + 64);
        }
        literal = src + c;
        c += n;
      } else if (h != -128) {
        if (c >= size) continue;
        x = y = _mm512_set1_epi8((char)src[c]);
        ++c;
        n = 1 - h;
      } else {
        continue;
      }
    }
    const int64_t kept = std::min(n, rowEnd - i);  // the run's bytes inside its row
    const __m512i lo = _mm512_permutex2var_epi8(before, _mm512_load_si512(kRunSwap.Out[phase][0]), x);
    const __m512i hi = _mm512_permutex2var_epi8(x, _mm512_load_si512(kRunSwap.Out[phase][1]), y);
    uint8_t* d = Dst + i - 2;
    if (i >= 2 && i + 128 < total) {
      _mm512_storeu_si512(d, lo);
      _mm512_storeu_si512(d + 64, hi);
    } else {
      // The first row's first run starts its bytes at Dst, a run reaching
      // the last row's end ends them there; such a run of 127 or 128 bytes
      // has one or two bytes past the 128 written, taken from its own bytes.
      const int64_t inside = total - (i - 2);  // bytes of d inside the rows
      const __mmask64 skip = LowBits(2 - i);
      _mm512_mask_storeu_epi8(d, LowBits(inside) & ~skip, lo);
      _mm512_mask_storeu_epi8(d + 64, LowBits(inside - 64), hi);
      if (i + kept == total && i + 126 < total) {
        alignas(64) uint8_t run[128];
        _mm512_store_si512(run, x);
        _mm512_store_si512(run + 64, y);
        for (int64_t j = i + 126; j < total; ++j) Dst[j] = run[j - j % 3 + 2 - j % 3 - i];
      }
    }
    before = BytesBeforeNext(before, x, literal, kept);
    i += kept;
    phase = kMod3.Of[phase + kept];
  }
  S.Consumed = c;
  return shortData;
}
#endif

// A fault of the fax codes of row K of a strip: corrupt data are the strip's
// damage (the first is said), data that run out inside a row short data.
void NoteFaxFault(TRowState& S, int32_t K, TCCITTFault F) {
  if (F == TCCITTFault::None || !S.Damage.empty()) return;
  if (F == TCCITTFault::DataEnded) {
    S.DataEnded = true;
    return;
  }
  const char* What = F == TCCITTFault::BadCode      ? "bits that are no fax code"
                     : F == TCCITTFault::LineLength ? "codes that reach past its width or back before a change"
                                                    : "an end of line before its width";
  S.Damage = IEFormat("corrupt %s data (row %d of the strip: %s, %d pixels)", TiffCompression::Name(S.Codec),
                      int(K) + 1, What, int(S.Width));
}

// Decompresses row K of the strip; Row receives the decoded row (in RowBuf,
// or in the strip for uncompressed data of 8 or more bits). False when the
// data are corrupt.
bool DecompressTiffRow(int32_t K, uint8_t*& Row, TRowState& S, const TTIFFReaderContext& C) {
  const int64_t rowLen = S.RowLen;
  const int bits = C.BitsPerSample;
  const bool reversed = S.FillOrder == TiffFillOrder::LsbFirst;
  Row = S.RowBuf.data();
  switch (S.Codec) {
    case TiffCompression::None: {
      int64_t avail = std::clamp<int64_t>(S.Size - S.Consumed, 0, rowLen);
      if (bits >= 8 && avail == rowLen && !reversed) {
        Row = S.Start + S.Consumed;
      } else {
        if ((int64_t)S.RowBuf.size() < rowLen + 16) S.RowBuf.assign((size_t)(rowLen + 16), 0);
        Row = S.RowBuf.data();
        // FillOrder 2 reverses the bits of every byte, whatever the depth.
        if (avail > 0 && reversed)
          CopyReversed(Row, S.Start + S.Consumed, avail);
        else if (avail > 0)
          std::memcpy(Row, S.Start + S.Consumed, (size_t)avail);
        std::memset(Row + avail, 0, (size_t)(rowLen - avail));
      }
      S.Consumed += rowLen;
      break;
    }
    case TiffCompression::CcittRle: {
      int64_t left = std::clamp<int64_t>(S.Size - S.Consumed, 0, INT32_MAX);
      TCCITTFault Fault = TCCITTFault::None;
      int32_t used = CCITTDecodeRowMH(Row, S.Start + std::min(S.Consumed, S.Size), (int32_t)left, S.Width,
                                      S.FillOrder, &Fault);
      S.Consumed += used;
      NoteFaxFault(S, K, Fault);
      break;
    }
    case TiffCompression::CcittT4: {
      int32_t size = (int32_t)std::min<int64_t>(S.Size, INT32_MAX);
      TCCITTFault Fault = TCCITTFault::None;
      if ((C.T4Options & TiffT4::TwoDimensional) == 0)
        S.BitPos = CCITTDecodeRow1D(Row, S.Start, size, S.Width, S.BitPos, S.FillOrder, &Fault);
      else
        S.BitPos = CCITTDecodeRow2D(Row, S.Start, size, S.Width, S.Ref, S.BitPos, S.FillOrder, true, &Fault);
      NoteFaxFault(S, K, Fault);
      break;
    }
    case TiffCompression::CcittT6: {
      int32_t size = (int32_t)std::min<int64_t>(S.Size, INT32_MAX);
      TCCITTFault Fault = TCCITTFault::None;
      S.BitPos = CCITTDecodeRow2D(Row, S.Start, size, S.Width, S.Ref, S.BitPos, S.FillOrder,
                                  (C.T4Options & TiffT4::FillBits) != 0, &Fault);
      NoteFaxFault(S, K, Fault);
      break;
    }
    case TiffCompression::Lzw: {
      if (rowLen > INT32_MAX) return false;
      const uint8_t* r = TiffLzwDecompress(S.Start, (int32_t)std::min<int64_t>(S.Size, INT32_MAX), S.Rows,
                                           (int32_t)rowLen, S.Lzw, S.FillOrder);
      if (r == nullptr) return false;
      if (S.Damage.empty() && TiffLzwDamage(S.Lzw) == TTiffLzwDamage::BadCode)
        S.Damage = "corrupt LZW data (a code beyond the table)";
      // The decoder's row lies in its output, from which later codes copy:
      // a row to be changed in place is copied first.
      if (S.ReadOnlyRow && bits >= 8)
        Row = const_cast<uint8_t*>(r);
      else
        std::memcpy(Row, r, (size_t)rowLen);
      break;
    }
    case TiffCompression::AdobeDeflate:
    case TiffCompression::Deflate: {
      if (!S.InflateDone) {
        // The strip's decoded size is known: it is inflated once, into a
        // buffer of that size.
        S.InflateDone = true;
        S.InflatedLen = InflateStrip(S.Start, S.Size, rowLen * S.Rows, S.Inflated, S.Damage);
        if (!S.Damage.empty()) S.Damage = "corrupt Deflate data (" + S.Damage + ")";
      }
      int64_t off = (int64_t)K * rowLen;
      int64_t avail = std::clamp<int64_t>(S.InflatedLen - off, 0, rowLen);
      if (avail == rowLen && bits >= 8) {
        Row = S.Inflated.data() + off;  // whole rows are used in place
      } else {
        if (avail > 0) std::memcpy(Row, S.Inflated.data() + off, (size_t)avail);
        std::memset(Row + avail, 0, (size_t)(rowLen - avail));
      }
      break;
    }
    case TiffCompression::PackBits:
      UnpackBitsRow(Row, rowLen, S, reversed);
      break;
    default:
      // The page set-up refuses other compressions; nothing is read.
      std::memset(Row, 0, (size_t)rowLen);
      break;
  }

  // Sample expansion and grey scaling. Rows that the pixel conversion maps
  // straight from their packed bytes stay packed.
  if (bits < 8 && bits != 1 && Row == S.RowBuf.data() && !S.KeepPacked) {
    const int64_t samples = (int64_t)S.Width * S.Samples;
    // Backwards in place: sample s is written at byte s, after every sample
    // stored in bytes up to s has been read.
    if (bits == 4) {
      for (int64_t i = rowLen - 1; i >= 0; --i) {
        uint8_t v = Row[i];
        Row[2 * i + 1] = v & 15;
        Row[2 * i] = v >> 4;
      }
    } else if (bits == 2) {
      for (int64_t i = rowLen - 1; i >= 0; --i) std::memcpy(Row + 4 * i, kUnpack2.T[Row[i]], 4);
    } else {
      for (int64_t s = samples - 1; s >= 0; --s) {
        int64_t bit = s * bits;
        uint32_t w = (uint32_t)Row[bit >> 3] << 8;
        if (((bit & 7) + bits) > 8) w |= Row[(bit >> 3) + 1];
        Row[s] = (uint8_t)((w >> (16 - (bit & 7) - bits)) & ((1u << bits) - 1));
      }
    }
    // Grey samples, and RGB samples of 2 and 4 bits, are scaled to 8 bits.
    const int ph = C.PhotometricInterpretation;
    if (ph <= TiffPhotometric::BlackIsZero || (ph == TiffPhotometric::Rgb && (bits == 2 || bits == 4))) {
      int mul = bits == 4 ? 17 : bits == 2 ? 85 : bits == 7 ? 2 : 1;
      if (mul != 1)
        for (int64_t i = 0; i < samples; ++i) Row[i] = (uint8_t)(Row[i] * mul);
    }
  }
  return true;
}

// Undoes the horizontal predictor of Width RGB pixels of 8 bits and writes
// them to D as BGR, in one pass over the row.
void UndoPredictorToBgr(const uint8_t* Row, uint8_t* D, int32_t Width) {
  uint8_t r = 0, g = 0, b = 0;
  for (int64_t i = 0; i < (int64_t)Width * 3; i += 3) {
    r = (uint8_t)(r + Row[i]);
    g = (uint8_t)(g + Row[i + 1]);
    b = (uint8_t)(b + Row[i + 2]);
    D[i] = b;
    D[i + 1] = g;
    D[i + 2] = r;
  }
}

// Brings big-endian samples of 16, 32 and 64 bits into host order. Rows of
// the floating-point predictor come out of it in host order already.
void FixByteOrder(const TTIFFReaderContext& C, uint8_t* Row, int64_t RowLen) {
  if (C.LittleEndian) return;
  if (C.Predictor == TiffPredictor::FloatingPoint && UsesPredictor(C)) return;
  switch (C.BitsPerSample) {
    case 16:
      for (int64_t i = 0; i + 1 < RowLen; i += 2) std::swap(Row[i], Row[i + 1]);
      break;
    case 32:
      for (int64_t i = 0; i + 3 < RowLen; i += 4) St32(Row + i, __builtin_bswap32(Ld32(Row + i)));
      break;
    case 64:
      for (int64_t i = 0; i + 7 < RowLen; i += 8) St64(Row + i, __builtin_bswap64(Ld64(Row + i)));
      break;
    default:
      break;
  }
}

// ---- alpha mask and conversions ----

void MaskSetup(const TTIFFReaderContext& C, TIEBitmap& Bitmap) {
  if (C.AlphaChannel == nullptr) return;
  if (C.AlphaChannel->Width() != Bitmap.Width() || C.AlphaChannel->Height() != Bitmap.Height())
    C.AlphaChannel->Resize(Bitmap.Width(), Bitmap.Height());
  // Written only when it changes: the threads of a parallel strip decode
  // call this on a mask the calling thread set up already.
  if (C.AlphaChannel->Full) C.AlphaChannel->Full = false;
}

inline void MaskPut(const TTIFFReaderContext& C, int64_t X, int32_t Y, uint8_t V) {
  TIEMask* m = C.AlphaChannel;
  if (m == nullptr || X < 0 || X >= m->Width() || Y < 0 || Y >= m->Height()) return;
  m->GetScanLine(Y)[X] = V;
}

void Conv(const TTIFFReaderContext& C, const void* Src, TIECMSColorSpace SrcFmt, void* Dst, int32_t Width) {
  ConvertScanlineColors(Src, SrcFmt, Dst, iecmsBGR, Width, C.RefParams);
}

inline TRGB MapEntry(const TTIFFReaderContext& C, unsigned Index) {
  return Index < C.ColorMap.size() ? C.ColorMap[Index] : TRGB{};
}

// The colour map entry of every 8-bit index (black past the map's end).
const TRGB* PaletteLookup(TTIFFReaderContext& C) {
  if (C.PaletteLookup.empty()) {
    C.PaletteLookup.resize(256);
    for (unsigned i = 0; i < 256; ++i) C.PaletteLookup[i] = MapEntry(C, i);
  }
  return C.PaletteLookup.data();
}

// For indices of Bits (1, 2 or 4) bits: the 8 / Bits pixels of every byte
// value, 3 bytes each, as MapEntry gives them.
const uint8_t* PackedPaletteLookup(TTIFFReaderContext& C, int Bits) {
  if (C.PackedPaletteBits != Bits) {
    const int per = 8 / Bits;
    const unsigned mask = (1u << Bits) - 1;
    C.PackedPaletteLookup.resize((size_t)256 * per * 3);
    for (unsigned v = 0; v < 256; ++v)
      for (int k = 0; k < per; ++k) {
        TRGB e = MapEntry(C, (v >> (8 - Bits * (k + 1))) & mask);
        std::memcpy(&C.PackedPaletteLookup[((size_t)v * per + k) * 3], &e, 3);
      }
    C.PackedPaletteBits = Bits;
  }
  return C.PackedPaletteLookup.data();
}

// Width pixels of packed Bits-bit indices (the first in the top bits of
// Row[0]) through their colour map into 24-bit pixels.
void MapPackedPalette(TTIFFReaderContext& C, const uint8_t* Row, int Bits, uint8_t* D, int32_t Width) {
  const uint8_t* tab = PackedPaletteLookup(C, Bits);
  const int per = 8 / Bits;
  const size_t entry = (size_t)per * 3;
  const int64_t full = Width / per;
  for (int64_t i = 0; i < full; ++i) std::memcpy(D + i * entry, tab + Row[i] * entry, entry);
  const int rest = Width % per;
  if (rest > 0) std::memcpy(D + full * entry, tab + Row[full] * entry, (size_t)rest * 3);
}

// Rows more of the page (one by default), decoded. The percentage goes out
// when it changes: a row costs far less than a report (a call through the
// loader to the caller's handler, or a message to the window), and a page
// has thousands of rows. The abort flag is read every step. The decoders
// step at most the rows per1 was set for: the percentage stays within 0 to
// 100.
bool StepProgress(TProgressRec& Progress, int32_t Rows = 1) {
  auto percent = [&Progress] {
    const double p = Progress.per1 * Progress.val;
    return p >= 100.0 ? 100 : (int32_t)p;
  };
  const int32_t before = percent();
  Progress.val += Rows;
  const int32_t now = percent();
  return now == before ? !Progress.IsAborting() : Progress.DoProgress(now);
}

// The data of a bilevel strip are used up: the rows left keep the bitmap's
// content.
bool BilevelDataEnded(const TTIFFReaderContext& C, const TRowState& S) {
  if (C.Compression == TiffCompression::CcittT4 || C.Compression == TiffCompression::CcittT6)
    return (S.BitPos >> 3) >= S.Size;
  return S.Consumed >= S.Size;
}

// Data that end before the last row of their strip or tile: the page loads,
// with a warning for the first such strip or tile.
void ShortChunk(const TTIFFReaderContext& C, TTiffChunkScratch& Own, int32_t FirstRow, TProgressRec& Progress) {
  if (Own.WarnedShortChunk) return;
  Own.WarnedShortChunk = true;
  IEWarnEndF(Progress, "TIFF: the data of the %s at row %d end before its last row; the missing rows are left blank",
             C.TileWidth > 0 || C.TileLength > 0 ? "tile" : "strip", FirstRow);
}

// Rows of a strip or tile that corrupt data ended or changed: the page
// loads, with a warning for the first such strip or tile; LZW codes that
// end before the last row are short data.
void DamagedChunk(const TTIFFReaderContext& C, TTiffChunkScratch& Own, const TRowState& S, int32_t FirstRow,
                  TProgressRec& Progress) {
  if (S.Damage.empty() && (S.DataEnded || TiffLzwDamage(S.Lzw) == TTiffLzwDamage::DataEnded)) {
    ShortChunk(C, Own, FirstRow, Progress);
    return;
  }
  if (S.Damage.empty() || !Own.Damage.empty()) return;
  Own.Damage = S.Damage;
  IEWarnF(Progress, "TIFF: %s in the %s at row %d; its rows from there on may be wrong or blank", S.Damage.c_str(),
          C.TileWidth > 0 || C.TileLength > 0 ? "tile" : "strip", FirstRow);
}

// The rows of an edge tile past the page (a tile holds its whole height,
// whatever the page keeps of it) are decoded too and dropped, for LZW and
// Deflate data: damage there (a code beyond the table, codes or a stream
// that end early, a checksum that fails) is said, with the page's rows
// whole. Asked: the rows decoded for the page.
void CheckTileRowsPastThePage(const TTIFFReaderContext& C, TTiffChunkScratch& Own, TRowState& S, int32_t Asked,
                              int32_t FirstRow, TProgressRec& Progress) {
  const int32_t Full = C.TileLength;
  if (C.TileWidth <= 0 || Full <= Asked || Progress.IsAborting() || !S.Damage.empty() || !Own.Damage.empty() ||
      TiffLzwDamage(S.Lzw) != TTiffLzwDamage::None)
    return;
  std::string Damage;
  if (S.Codec == TiffCompression::Lzw && S.Lzw) {
    for (int32_t k = Asked; k < Full && Damage.empty(); ++k)
      if (TiffLzwDecompress(S.Start, (int32_t)std::min<int64_t>(S.Size, INT32_MAX), Full, (int32_t)S.RowLen, S.Lzw,
                            S.FillOrder) == nullptr ||
          TiffLzwDamage(S.Lzw) == TTiffLzwDamage::BadCode)
        Damage = "corrupt LZW data (a code beyond the table)";
    if (Damage.empty() && TiffLzwDamage(S.Lzw) == TTiffLzwDamage::DataEnded) Damage = "LZW data that end early";
  } else if ((S.Codec == TiffCompression::Deflate || S.Codec == TiffCompression::AdobeDeflate) && S.InflateDone) {
    std::vector<uint8_t> Whole;
    try {
      InflateStrip(S.Start, S.Size, S.RowLen * Full, Whole, Damage);
      if (!Damage.empty()) Damage = "corrupt Deflate data (" + Damage + ")";
    } catch (const EZDecompressionError&) {
      Damage = "Deflate data that end early";
    }
  }
  if (Damage.empty()) return;
  Own.Damage = Damage;
  IEWarnF(Progress, "TIFF: %s in the rows of the tile at row %d past the end of the page; the page's rows are whole",
          Damage.c_str(), FirstRow);
}

// A row the decompressor refuses (corrupt LZW codes) ends the page.
void CorruptRow(const TTIFFReaderContext& C, int32_t Row, TProgressRec& Progress) {
  const char* name = TiffCompression::Name(C.Compression);
  IEFailF(Progress, "TIFF: corrupt %s data at row %d", name != nullptr ? name : "compressed", Row);
}

// Whether the chunky layout of the page writes the alpha mask.
bool ChunkyAlpha(const TTIFFReaderContext& C) {
  using L = TTiffLayout;
  if (C.IgnoreAlpha || C.AlphaChannel == nullptr) return false;
  switch (C.Layout) {
    case L::Rgb8: return C.SamplesPerPixel == 4 && C.ExtraSamples > 0;
    case L::RgbExtra8:
      for (int i = 0; i < C.ExtraSamplesCount; ++i)
        if (IsAlphaSample(C.ExtraSamplesVal[i])) return true;
      return false;
    case L::Rgba16: return C.ExtraSamplesCount > 0;
    case L::PaletteAlpha8: return C.ExtraSamplesCount > 0 && IsAlphaSample(C.ExtraSamplesVal[0]);
    // An unspecified extra sample is not alpha, as in the planes.
    case L::GreyExtra8: return C.ExtraSamplesCount > 0 && IsAlphaSample(C.ExtraSamplesVal[0]);
    case L::CmykExtra8: return C.ExtraSamples > 0;
    default: return false;
  }
}

// Subsampled YCbCr (of 24-bit RGB bitmaps): rows of data units, each of h x v
// luma samples (v rows of h) and the chroma pair they share, decoded one
// row of units (v rows of the page) at a time; the units at the right and
// bottom edges are whole in the data and only their part inside the page
// is kept. Data that end before the strip's last unit row leave the rows
// after them as they were, with a warning.
void DecodeYCbCrUnits(TTIFFReaderContext& C, TTiffChunkScratch& Own, TRowState& S, TIEBitmap& Bitmap,
                      int32_t FirstRow, int32_t FirstCol, int32_t DecW, int32_t Rows, int32_t Width,
                      TProgressRec& Progress) {
  const int32_t h = C.YCbCrSubSampling[0], v = C.YCbCrSubSampling[1];
  const int64_t unit = (int64_t)h * v + 2;
  for (int32_t k = 0, u = 0; k < Rows; k += v, ++u) {
    const int32_t y0 = FirstRow + k;
    if (y0 >= Bitmap.Height()) break;
    if ((S.Codec == TiffCompression::PackBits && S.Consumed >= S.Size) ||
        (IsDeflate(S.Codec) && S.InflateDone && (int64_t)u * S.RowLen >= S.InflatedLen)) {
      ShortChunk(C, Own, FirstRow, Progress);
      break;
    }
    uint8_t* row = nullptr;
    if (!DecompressTiffRow(u, row, S, C)) {
      CorruptRow(C, y0, Progress);
      break;
    }
    // The predictor reaches here only for units of one pixel (the page
    // set-up refuses it for subsampled data): the row is plain YCbCr.
    UndoTiffPredictor(C, row, DecW, false);
    for (int32_t j = 0; j < v && k + j < Rows && y0 + j < Bitmap.Height(); ++j) {
      uint8_t* d = Bitmap.GetScanLine(y0 + j) + (int64_t)FirstCol * 3;
      for (int32_t x = 0; x < Width; x += h) {
        const uint8_t* s = row + (int64_t)(x / h) * unit;
        const uint8_t* luma = s + (int64_t)j * h;
        for (int32_t i = 0; i < h && x + i < Width; ++i)
          C.YCbCr.ToBgr(luma[i], s[h * v], s[h * v + 1], d + (int64_t)(x + i) * 3);
      }
      if (!StepProgress(Progress)) return;
    }
  }
}

// Plain RGB goes to BGR in the pixel decoding unless a colour profile may
// apply.
bool PlainRgb(const TTIFFReaderContext& C) {
  return C.Layout == TTiffLayout::Rgb8 && C.SamplesPerPixel == 3 &&
         !IEColorSettings().EnableCMS.load(std::memory_order_relaxed);
}

#if defined(__x86_64__) || defined(__i386__)
// Plain RGB of 8 bits in PackBits, data of Codec in fill order FillOrder as
// handed over: decoded straight into the bitmap's rows.
bool PackBitsRgb8(const TTIFFReaderContext& C, int Codec, int FillOrder) {
  return PlainRgb(C) && C.BitsPerSample == 8 && Codec == TiffCompression::PackBits &&
         FillOrder != TiffFillOrder::LsbFirst;
}

// Rows of PackBits decoded straight into the bitmap a call (some 256 KB),
// so that the abort and the percentage keep close to the rows.
int32_t BgrBlockRows(int64_t RowLen) {
  return (int32_t)std::clamp<int64_t>((int64_t(256) << 10) / std::max<int64_t>(RowLen, 1), 1, 4096);
}
#endif

// What the rows of one chunky strip or tile share: how a decoded row becomes
// pixels of the bitmap (and of its mask).
struct TChunkyRows {
  TTIFFReaderContext& C;
  TIEBitmap& Bitmap;
  TTiffLayout Layout;
  TIEPixelFormat Fmt;
  int Bits, Spp, Ph;
  int32_t FirstCol, Width;
  int64_t RowLen;             // of a decoded row
  bool Alpha;                 // the layout writes the mask
  bool Associated;            // the first extra sample is associated alpha
  bool PackedPalette;         // indices of 2 and 4 bits mapped from their packed bytes
  bool PlainRgb;              // RGB goes to BGR unconverted
  bool PredictToBgr;          // 8-bit RGB rows summed into BGR as the predictor is undone
  const TRGB* Pal = nullptr;  // the colour map of 8-bit indices, for 24-bit bitmaps
  std::vector<uint8_t> Scratch;
};

// Rows of RGB samples (of 5, 8, 16 bits and floating point, with or
// without alpha) into the bitmap's row D.
void ConvertRgbRow(TChunkyRows& R, uint8_t* row, uint8_t* d, int32_t y) {
  using L = TTiffLayout;
  TTIFFReaderContext& C = R.C;
  const TIEPixelFormat fmt = R.Fmt;
  const int spp = R.Spp;
  const int32_t FirstCol = R.FirstCol, Width = R.Width;
  const bool alpha = R.Alpha, associated = R.Associated;
  switch (R.Layout) {
    case L::Rgb8:
      if (spp == 3) {
        if (R.PredictToBgr)
          UndoPredictorToBgr(row, d, Width);
        else if (R.PlainRgb)
          IECopySwapRedBlue(row, d, Width);
        else
          Conv(C, row, iecmsRGB, d, Width);
      } else {
        for (int32_t x = 0; x < Width; ++x) {
          const uint8_t* s = row + (int64_t)x * spp;
          d[x * 3] = s[2];
          d[x * 3 + 1] = s[1];
          d[x * 3 + 2] = s[0];
          if (alpha) MaskPut(C, FirstCol + x, y, s[3]);
        }
      }
      break;
    case L::RgbExtra8:
      for (int32_t x = 0; x < Width; ++x) {
        const uint8_t* s = row + (int64_t)x * spp;
        uint8_t bl = s[2], gr = s[1], rd = s[0];
        for (int e = 0; e < C.ExtraSamplesCount && 3 + e < spp; ++e) {
          const uint8_t a = s[3 + e];
          if (!IsAlphaSample(C.ExtraSamplesVal[e])) continue;
          if (alpha) MaskPut(C, FirstCol + x, y, a);
          if (C.ExtraSamplesVal[e] == TiffExtraSample::AssociatedAlpha) {
            bl = Unpremultiply8(bl, a);
            gr = Unpremultiply8(gr, a);
            rd = Unpremultiply8(rd, a);
          }
        }
        d[x * 3] = bl;
        d[x * 3 + 1] = gr;
        d[x * 3 + 2] = rd;
      }
      break;
    case L::Rgb16:
      if (fmt == ie48RGB)
        std::memcpy(d, row, (size_t)Width * 6);
      else
        Conv(C, row, iecmsRGB48, d, Width);
      break;
    case L::RgbFloat:
      for (int32_t x = 0; x < Width; ++x) {
        for (int c = 0; c < 3; ++c) {
          float f;
          std::memcpy(&f, row + (int64_t)x * 12 + c * 4, 4);
          double v = std::isfinite(f) ? std::clamp((double)f, 0.0, 1.0) : (std::isnan(f) ? 0.0 : (f > 0 ? 1.0 : 0.0));
          double g = std::pow(v, 256.0 / 563.0);
          if (fmt == ie48RGB)
            St16(d + (int64_t)x * 6 + c * 2, (uint16_t)IETruncToInt(g * 65535));
          else
            d[x * 3 + (2 - c)] = (uint8_t)std::clamp(IERoundToInt(g * 255), 0, 255);
        }
      }
      break;
    case L::Rgba16: {
      uint8_t* t = fmt == ie48RGB ? d : R.Scratch.data();
      for (int32_t x = 0; x < Width; ++x) {
        const uint8_t* s = row + (int64_t)x * 8;
        const uint16_t a = Ld16(s + 6);
        for (int c = 0; c < 3; ++c) {
          const uint16_t v = Ld16(s + c * 2);
          St16(t + (int64_t)x * 6 + c * 2, associated ? Unpremultiply16(v, a) : v);
        }
        if (alpha) MaskPut(C, FirstCol + x, y, (uint8_t)(a >> 8));
      }
      if (fmt != ie48RGB) Conv(C, R.Scratch.data(), iecmsRGB48, d, Width);
      break;
    }
    case L::Rgb555:
      for (int32_t x = 0; x < Width; ++x) {
        uint16_t v = Ld16(row + (int64_t)x * 2);
        d[x * 3 + 2] = (uint8_t)(((v >> 10) & 31) * 8);
        d[x * 3 + 1] = (uint8_t)(((v >> 5) & 31) * 8);
        d[x * 3] = (uint8_t)((v & 31) * 8);
      }
      break;
    default:
      break;
  }
}

// Rows of colour map indices (of 1 to 8 bits, with or without alpha).
void ConvertPaletteRow(TChunkyRows& R, uint8_t* row, uint8_t* d, int32_t y) {
  using L = TTiffLayout;
  TTIFFReaderContext& C = R.C;
  const int spp = R.Spp;
  const int32_t FirstCol = R.FirstCol, Width = R.Width;
  const bool alpha = R.Alpha;
  const TRGB* pal = R.Pal;
  switch (R.Layout) {
    case L::Palette1:
      MapPackedPalette(C, row, 1, d, Width);
      break;
    case L::PaletteAlpha8:
      for (int32_t x = 0; x < Width; ++x) {
        std::memcpy(d + (int64_t)x * 3, &pal[row[x * 2]], 3);
        if (alpha) MaskPut(C, FirstCol + x, y, row[x * 2 + 1]);
      }
      break;
    case L::Palette:
      if (R.Fmt == ie8p) {
        for (int32_t x = 0; x < Width; ++x) d[x] = row[(int64_t)x * spp];
      } else if (R.PackedPalette) {
        MapPackedPalette(C, row, R.Bits, d, Width);
      } else {
        for (int32_t x = 0; x < Width; ++x) std::memcpy(d + (int64_t)x * 3, &pal[row[(int64_t)x * spp]], 3);
      }
      break;
    default:
      break;
  }
}

// Rows of grey samples (of 8, 12, 16 bits and floating point, with or
// without alpha).
void ConvertGreyRow(TChunkyRows& R, uint8_t* row, uint8_t* d, int32_t y) {
  using L = TTiffLayout;
  TTIFFReaderContext& C = R.C;
  const TIEPixelFormat fmt = R.Fmt;
  const int spp = R.Spp, ph = R.Ph;
  const int32_t FirstCol = R.FirstCol, Width = R.Width;
  const bool alpha = R.Alpha, associated = R.Associated;
  switch (R.Layout) {
    case L::Grey:
      if (fmt == ie8g) {
        for (int32_t x = 0; x < Width; ++x)
          d[x] = ph == TiffPhotometric::WhiteIsZero ? (uint8_t)(255 - row[x]) : row[x];
      } else {
        for (int32_t x = 0; x < Width; ++x) {
          uint8_t v = ph == TiffPhotometric::WhiteIsZero ? (uint8_t)(255 - row[x]) : row[x];
          d[x * 3] = d[x * 3 + 1] = d[x * 3 + 2] = v;
        }
      }
      break;
    case L::GreyExtra8: {
      std::vector<uint8_t>& scratch = R.Scratch;
      for (int32_t x = 0; x < Width; ++x) {
        const uint8_t* s = row + (int64_t)x * spp;
        if (alpha) MaskPut(C, FirstCol + x, y, s[1]);
        const uint8_t g = associated ? Unpremultiply8(s[0], s[1]) : s[0];
        if (ph == TiffPhotometric::WhiteIsZero) {
          uint8_t v = (uint8_t)(255 - g);
          if (fmt == ie8g)
            d[x] = v;
          else
            d[x * 3] = d[x * 3 + 1] = d[x * 3 + 2] = v;
        } else {
          scratch[(size_t)x] = g;
        }
      }
      if (ph == TiffPhotometric::BlackIsZero) {
        if (fmt == ie8g)
          std::memcpy(d, scratch.data(), (size_t)Width);
        else
          Conv(C, scratch.data(), iecmsGray8, d, Width);
      }
      break;
    }
    case L::Grey16: {
      int shift = C.Software.compare(0, 15, "Look@Molli v1.1") == 0 ? 4 : 8;
      for (int32_t x = 0; x < Width; ++x) {
        uint16_t v = Ld16(row + (int64_t)x * spp * 2);
        if (ph == TiffPhotometric::WhiteIsZero)
          v = (uint16_t)(65535 - v);
        else if (C.SampleFormat == TiffSampleFormat::SignedInt)
          v = (uint16_t)(v + 0x8000);
        if (fmt == ie16g)
          St16(d + (int64_t)x * 2, v);
        else
          d[x * 3] = d[x * 3 + 1] = d[x * 3 + 2] = (uint8_t)(v >> shift);
      }
      break;
    }
    case L::Grey12:
      for (int32_t x = 0; x < Width; ++x) {
        const uint8_t* s = row + (int64_t)(x / 2) * 3;
        uint16_t v = (x & 1) == 0 ? (uint16_t)((s[0] << 4) | (s[1] >> 4)) : (uint16_t)(((s[1] & 15) << 8) | s[2]);
        if (fmt == ie16g)
          St16(d + (int64_t)x * 2, (uint16_t)(v << 4));
        else
          d[x * 3] = d[x * 3 + 1] = d[x * 3 + 2] = (uint8_t)(v >> 4);
      }
      break;
    case L::GreyFloat:
      for (int32_t x = 0; x < Width; ++x) {
        float f;
        std::memcpy(&f, row + (int64_t)x * 4, 4);
        if (!std::isfinite(f)) f = 1.0f;
        std::memcpy(d + (int64_t)x * 4, &f, 4);
      }
      break;
    default:
      break;
  }
}

// A bilevel row into the bitmap's row Dst (1 bit a pixel): black is 1 in
// the bitmap, so the bits are inverted where the data say otherwise.
void ConvertBilevelRow(const TChunkyRows& R, const uint8_t* row, uint8_t* dst) {
  const int ph = R.Ph;
  const int32_t FirstCol = R.FirstCol, Width = R.Width;
  const bool ccitt = IsCcitt(R.C.Compression);
  const bool invert =
      (ph == TiffPhotometric::WhiteIsZero && !ccitt) || (ph == TiffPhotometric::BlackIsZero && ccitt);
  const uint8_t flip = invert ? 0xFF : 0x00;
  if ((FirstCol & 7) == 0) {
    uint8_t* d1 = dst + FirstCol / 8;
    int64_t n = std::min<int64_t>({R.RowLen, ((int64_t)Width + 7) / 8, R.Bitmap.RowLen() - FirstCol / 8});
    if (flip == 0)
      std::memcpy(d1, row, (size_t)n);
    else
      for (int64_t i = 0; i < n; ++i) d1[i] = (uint8_t)(row[i] ^ flip);
  } else {
    // A tile whose width is not a whole number of bytes.
    for (int32_t x = 0; x < Width; ++x) {
      const int64_t c = (int64_t)FirstCol + x;
      const uint8_t m = (uint8_t)(0x80 >> (c & 7));
      if ((((row[x >> 3] ^ flip) >> (7 - (x & 7))) & 1) != 0)
        dst[c >> 3] |= m;
      else
        dst[c >> 3] &= (uint8_t)~m;
    }
  }
}

// Rows of CMYK samples (of 8 and 16 bits, with or without alpha; the data
// hold them inverted) and of CIE L*a*b*.
void ConvertCmykLabRow(TChunkyRows& R, uint8_t* row, uint8_t* d, int32_t y) {
  using L = TTiffLayout;
  TTIFFReaderContext& C = R.C;
  const TIEPixelFormat fmt = R.Fmt;
  const int spp = R.Spp;
  const int32_t FirstCol = R.FirstCol, Width = R.Width;
  const bool alpha = R.Alpha;
  std::vector<uint8_t>& scratch = R.Scratch;
  switch (R.Layout) {
    case L::Cmyk8:
      if (fmt == ieCMYK) {
        for (int64_t i = 0; i < (int64_t)Width * 4; ++i) d[i] = (uint8_t)(255 - row[i]);
      } else {
        for (int64_t i = 0; i < (int64_t)Width * 4; ++i) scratch[(size_t)i] = (uint8_t)(255 - row[i]);
        Conv(C, scratch.data(), iecmsCMYK, d, Width);
      }
      break;
    case L::CmykExtra8:
      for (int32_t x = 0; x < Width; ++x) {
        const uint8_t* s = row + (int64_t)x * spp;
        uint8_t* t = (fmt == ieCMYK ? d : scratch.data()) + (int64_t)x * 4;
        for (int c = 0; c < 4; ++c) t[c] = (uint8_t)(255 - s[c]);
        if (alpha) MaskPut(C, FirstCol + x, y, s[4]);
      }
      if (fmt != ieCMYK) Conv(C, scratch.data(), iecmsCMYK, d, Width);
      break;
    case L::Cmyk16:
      for (int32_t x = 0; x < Width; ++x) {
        uint8_t* t = (fmt == ieCMYK ? d : scratch.data()) + (int64_t)x * 4;
        for (int c = 0; c < 4; ++c) t[c] = (uint8_t)(255 - (Ld16(row + (int64_t)x * 8 + c * 2) >> 8));
      }
      if (fmt != ieCMYK) Conv(C, scratch.data(), iecmsCMYK, d, Width);
      break;
    case L::Lab8:
      Conv(C, row, iecmsCIELab, d, Width);
      break;
    default:
      break;
  }
}

// Decoded row Y (of the bitmap's row Dst, the chunk's part at D) into the
// bitmap, by the page's layout.
void ConvertChunkyRow(TChunkyRows& R, uint8_t* row, uint8_t* dst, uint8_t* d, int32_t y) {
  using L = TTiffLayout;
  switch (R.Layout) {
    case L::Rgb8:
    case L::RgbExtra8:
    case L::Rgb16:
    case L::RgbFloat:
    case L::Rgba16:
    case L::Rgb555:
      ConvertRgbRow(R, row, d, y);
      break;
    case L::Palette1:
    case L::PaletteAlpha8:
    case L::Palette:
      ConvertPaletteRow(R, row, d, y);
      break;
    case L::Grey:
    case L::GreyExtra8:
    case L::Grey16:
    case L::Grey12:
    case L::GreyFloat:
      ConvertGreyRow(R, row, d, y);
      break;
    case L::Bilevel:
      ConvertBilevelRow(R, row, dst);
      break;
    case L::Cmyk8:
    case L::CmykExtra8:
    case L::Cmyk16:
    case L::Lab8:
      ConvertCmykLabRow(R, row, d, y);
      break;
    default:
      break;
  }
}

// Row K of the chunk, at D in the bitmap, decoded from data that were used
// up: every later row of the chunk decodes alike and becomes a copy of it
// (and of its part of the mask, with Alpha).
void RepeatExhaustedRow(const TTIFFReaderContext& C, TIEBitmap& Bitmap, const uint8_t* d, int32_t FirstRow,
                        int32_t FirstCol, int32_t k, int32_t Rows, int32_t Width, int bpp, bool alpha,
                        TProgressRec& Progress) {
  const int32_t y = FirstRow + k;
  const size_t bytes = (size_t)Width * (size_t)bpp;
  const int64_t maskFrom = std::max<int64_t>(FirstCol, 0);
  const int64_t maskTo = alpha ? std::min<int64_t>((int64_t)FirstCol + Width, C.AlphaChannel->Width()) : 0;
  const bool maskRow = alpha && y < C.AlphaChannel->Height() && maskTo > maskFrom;
  for (int32_t k2 = k + 1; k2 < Rows; ++k2) {
    const int32_t y2 = FirstRow + k2;
    if (y2 >= Bitmap.Height()) break;
    std::memcpy(Bitmap.GetScanLine(y2) + (int64_t)FirstCol * bpp, d, bytes);
    if (maskRow && y2 < C.AlphaChannel->Height())
      std::memcpy(C.AlphaChannel->GetScanLine(y2) + maskFrom, C.AlphaChannel->GetScanLine(y) + maskFrom,
                  (size_t)(maskTo - maskFrom));
    if (!StepProgress(Progress)) break;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Plain RGB of 8 bits in PackBits (PackBitsRgb8), rows as wide as the
// chunk's part inside the page, on a processor with 512-bit byte
// permutations or SSSE3: the rows are decoded straight into the bitmap and
// turned there while they are still in the first-level cache, one pass over
// the bitmap's memory, not a decode into the row buffer and a second pass
// that copies it over. With 512-bit byte permutations each run is turned as
// it is read and written to the bitmap in BGR at once, as a plain copy of
// the run would.
void DecodePackBitsRgbRows(TTIFFReaderContext& C, TTiffChunkScratch& Own, TRowState& S, TIEBitmap& Bitmap,
                           int32_t FirstRow, int32_t FirstCol, int32_t Rows, int32_t Width, TProgressRec& Progress) {
  const bool packBitsRuns = IEHaveAvx512Vbmi();
  // Rows that follow one another in the bitmap (a strip, or a tile as wide
  // as the page) go a block of rows a call: a row's last run is written
  // whole into the next row, which writes over it, and the row's last pixel
  // is written again from the register.
  const bool packBitsBlock = packBitsRuns && FirstCol == 0 && (int64_t)Bitmap.RowLen() == S.RowLen;
  const int32_t blockRows = BgrBlockRows(S.RowLen);
  const int bpp = std::max(Bitmap.BitCount() / 8, 1);
  for (int32_t k = 0; k < Rows; ++k) {
    const int32_t y = FirstRow + k;
    if (y >= Bitmap.Height()) break;
    if (packBitsBlock) {
      const int32_t n = std::min({Rows - k, Bitmap.Height() - y, blockRows});
      if (UnpackBitsRowsToBgr(Bitmap.GetScanLine(y), S.RowLen, n, S)) ShortChunk(C, Own, FirstRow, Progress);
      if (!StepProgress(Progress, n)) break;
      k += n - 1;
      continue;
    }
    // PackBits data used up: this row and every later one of the strip
    // decode to zero bytes.
    const bool exhausted = S.Consumed >= S.Size;
    if (exhausted) ShortChunk(C, Own, FirstRow, Progress);
    uint8_t* d = Bitmap.GetScanLine(y) + (int64_t)FirstCol * bpp;
    if (packBitsRuns) {
      UnpackBitsRowsToBgr(d, S.RowLen, 1, S);
    } else {
      UnpackBitsRow(d, S.RowLen, S, false);
      SwapRedBlueInPlace(d, Width);
    }
    if (!StepProgress(Progress)) break;
    if (exhausted) {
      // Plain RGB has no alpha: no mask to copy.
      RepeatExhaustedRow(C, Bitmap, d, FirstRow, FirstCol, k, Rows, Width, bpp, false, Progress);
      break;
    }
  }
}
#endif

// Rows of any coding (uncompressed, PackBits, LZW, Deflate, the fax codings,
// or rows the JPEG codec made) decoded one at a time into the row buffer
// and converted from there by the page's layout.
void DecodeChunkyRows(TTIFFReaderContext& C, TTiffChunkScratch& Own, TRowState& S, TIEBitmap& Bitmap,
                      int32_t FirstRow, int32_t FirstCol, int32_t DecW, int32_t Rows, int32_t Width, bool Plain,
                      bool PredictToBgr, TProgressRec& Progress) {
  using L = TTiffLayout;
  const L layout = C.Layout;
  const TIEPixelFormat fmt = Bitmap.PixelFormat();
  TChunkyRows R{.C = C,
                .Bitmap = Bitmap,
                .Layout = layout,
                .Fmt = fmt,
                .Bits = C.BitsPerSample,
                .Spp = C.SamplesPerPixel,
                .Ph = C.PhotometricInterpretation,
                .FirstCol = FirstCol,
                .Width = Width,
                .RowLen = S.RowLen,
                .Alpha = ChunkyAlpha(C),
                .Associated =
                    C.ExtraSamplesCount > 0 && C.ExtraSamplesVal[0] == TiffExtraSample::AssociatedAlpha,
                .PackedPalette = S.KeepPacked,
                .PlainRgb = Plain,
                .PredictToBgr = PredictToBgr,
                .Pal = nullptr,
                .Scratch = {}};
  if (layout == L::Rgba16 || layout == L::GreyExtra8 || layout == L::Cmyk8 || layout == L::CmykExtra8 ||
      layout == L::Cmyk16)
    R.Scratch.assign((size_t)DecW * 8 + 16, 0);
  const bool alpha = R.Alpha;
  if (alpha) MaskSetup(C, Bitmap);
  if ((layout == L::PaletteAlpha8 || layout == L::Palette) && fmt != ie8p) R.Pal = PaletteLookup(C);
  // Layouts whose conversion writes every pixel of the row from the row's
  // bytes alone (and the mask from them too): rows whose data are exhausted
  // all decode alike, and the first of them is copied to the rest.
  const bool canRepeat = layout == L::Rgb8 || (layout == L::RgbExtra8 && !alpha) || layout == L::Rgb16 ||
                         layout == L::Rgb555 || layout == L::PaletteAlpha8 || layout == L::Palette ||
                         layout == L::Grey || layout == L::GreyExtra8 || layout == L::Grey16 ||
                         layout == L::Cmyk8 || layout == L::Lab8;
  const int bpp = std::max(Bitmap.BitCount() / 8, 1);
  for (int32_t k = 0; k < Rows; ++k) {
    const int32_t y = FirstRow + k;
    if (y >= Bitmap.Height()) break;
    if (layout == L::Bilevel && BilevelDataEnded(C, S)) {
      ShortChunk(C, Own, FirstRow, Progress);
      break;
    }
    // PackBits data used up, or a Deflate strip inflated past its end: this
    // row and every later one of the strip decode to zero bytes.
    const bool exhausted =
        canRepeat && ((S.Codec == TiffCompression::PackBits && S.Consumed >= S.Size) ||
                      (IsDeflate(S.Codec) && S.InflateDone && (int64_t)k * S.RowLen >= S.InflatedLen));
    if (exhausted) ShortChunk(C, Own, FirstRow, Progress);
    uint8_t* dst = Bitmap.GetScanLine(y);
    uint8_t* d = dst + (int64_t)FirstCol * bpp;
    uint8_t* row = nullptr;
    if (!DecompressTiffRow(k, row, S, C)) {
      CorruptRow(C, y, Progress);
      break;
    }
    FixByteOrder(C, row, S.RowLen);
    if (!PredictToBgr) UndoTiffPredictor(C, row, DecW, false);
    if (row != nullptr) ConvertChunkyRow(R, row, dst, d, y);
    if (!StepProgress(Progress)) break;
    if (exhausted) {
      RepeatExhaustedRow(C, Bitmap, d, FirstRow, FirstCol, k, Rows, Width, bpp, alpha, Progress);
      break;
    }
  }
}

// Chunky rows: all samples of a pixel together. Rows of DecW pixels are
// decoded; the first Width of them (the part inside the page) are converted.
// JPEG data are made into rows of samples by the JPEG codec first. Own: the
// calling thread's scratch (the page's, or a strip thread's).
void DecodeTiffPixels(TTIFFReaderContext& C, TTiffChunkScratch& Own, TIEBitmap& Bitmap, int32_t FirstRow,
                      int32_t FirstCol, uint8_t* Data, int64_t DataSize, int32_t DecW, int32_t Rows, int32_t Width,
                      TProgressRec& Progress) {
  if (Rows <= 0 || Width <= 0 || DecW < Width) return;
  int codec = C.Compression;
  if (codec == TiffCompression::Jpeg) {
    const int32_t got = DecodeTiffJpegChunk(C, Data, DataSize, DecW, Rows, FirstRow, false, C.JpegRows, Progress);
    if (got < 0) return;
    if (got < Rows) ShortChunk(C, Own, FirstRow, Progress);
    Rows = got;
    Data = C.JpegRows.data();
    DataSize = (int64_t)C.JpegRows.size();
    codec = TiffCompression::None;
  }
  TRowState S;
  // The row buffer and the inflated strip reuse the scratch's buffers.
  S.RowBuf.swap(Own.Row);
  S.Inflated.swap(Own.Inflate);
  struct TGiveBack {
    std::vector<uint8_t>& A;
    std::vector<uint8_t>& B;
    ~TGiveBack() { A.swap(B); }
  } giveBackRow{S.RowBuf, Own.Row}, giveBack{S.Inflated, Own.Inflate};
  // Subsampled YCbCr is decoded a row of data units (v rows) at a time.
  const int32_t unitRows = TiffUnitRows(C, false);
  PrepareState(S, C, Data, DataSize, DecW, (Rows + unitRows - 1) / unitRows, false, codec);
  const int bits = C.BitsPerSample;
  // Palette indices of 2 and 4 bits go from their packed bytes through a
  // lookup of whole bytes.
  S.KeepPacked = C.Layout == TTiffLayout::Palette && Bitmap.PixelFormat() != ie8p && C.SamplesPerPixel == 1 &&
                 (bits == 4 || bits == 2);
  // Plain RGB rows of 8 bits under the horizontal predictor are summed into
  // BGR.
  const bool plainRgb = PlainRgb(C);
  const bool predictToBgr = plainRgb && bits == 8 && UsesPredictor(C) && C.Predictor == TiffPredictor::Horizontal;
  S.ReadOnlyRow = bits == 8 && (predictToBgr || C.Predictor == TiffPredictor::None);
  if (C.Layout == TTiffLayout::YCbCrUnits)
    DecodeYCbCrUnits(C, Own, S, Bitmap, FirstRow, FirstCol, DecW, Rows, Width, Progress);
#if defined(__x86_64__) || defined(__i386__)
  else if (PackBitsRgb8(C, S.Codec, S.FillOrder) && DecW == Width && (IEHaveAvx512Vbmi() || IEHaveSsse3()))
    DecodePackBitsRgbRows(C, Own, S, Bitmap, FirstRow, FirstCol, Rows, Width, Progress);
#endif
  else
    DecodeChunkyRows(C, Own, S, Bitmap, FirstRow, FirstCol, DecW, Rows, Width, plainRgb, predictToBgr, Progress);
  DamagedChunk(C, Own, S, FirstRow, Progress);
  if (C.Layout != TTiffLayout::YCbCrUnits) CheckTileRowsPastThePage(C, Own, S, Rows, FirstRow, Progress);
}

// The first extra sample of RGB or grey planes is alpha when the page says
// so (an unspecified extra sample is no alpha); its plane is read for the
// mask and for dividing out associated alpha.
bool HasAlphaPlane(const TTIFFReaderContext& C) {
  const int Colours = C.Layout == TTiffLayout::PlanesGrey8                                           ? 1
                      : C.Layout == TTiffLayout::PlanesRgb8 || C.Layout == TTiffLayout::PlanesRgb16 ? 3
                                                                                                      : 0;
  return Colours > 0 && C.SamplesPerPixel > Colours && C.ExtraSamplesCount > 0 &&
         IsAlphaSample(C.ExtraSamplesVal[0]);
}

// The sample planes the page's layout takes (at most 10); the others are
// not read.
int UsedPlanes(const TTIFFReaderContext& C) {
  const int colours = C.Layout == TTiffLayout::PlanesGrey8 ? 1 : C.Layout == TTiffLayout::PlanesCmyk8 ? 4 : 3;
  const int used = HasAlphaPlane(C) ? colours + 1 : colours;
  return std::min({used, C.SamplesPerPixel, 10});
}

// The sample planes of one strip or tile as read: the data of each plane
// the layout takes, and their compression (none once the JPEG codec has
// made their rows).
struct TPlaneChunks {
  std::vector<uint8_t> Data[10];
  int64_t Size[10] = {};
  bool Missing[10] = {};  // the plane's chunk holds no bytes in the file
  bool MissingSaid = false;  // a missing plane of the page was said
  int Codec = TiffCompression::None;
};

// Planar strips and tiles: one buffer per sample plane, rows of DecW
// samples of which the first Width (the part inside the page) go to the
// bitmap at column FirstCol.
void DecodeTiffPlanes(TTIFFReaderContext& C, TIEBitmap& Bitmap, int32_t FirstRow, int32_t FirstCol,
                      TPlaneChunks& Planes, int32_t DecW, int32_t Rows, int32_t Width, TProgressRec& Progress) {
  using L = TTiffLayout;
  const int ph = C.PhotometricInterpretation;
  const TIEPixelFormat fmt = Bitmap.PixelFormat();
  const L layout = C.Layout;
  if (Rows <= 0 || Width <= 0 || DecW < Width) return;
  // An alpha plane without data (said when it was read) is not decoded: the
  // chunk stays opaque and its colours as stored.
  const bool missingAlpha = HasAlphaPlane(C) && Planes.Missing[UsedPlanes(C) - 1];
  const int used = UsedPlanes(C) - (missingAlpha ? 1 : 0);
  const bool alphaPlane = HasAlphaPlane(C) && !missingAlpha;
  const bool associated = alphaPlane && C.ExtraSamplesVal[0] == TiffExtraSample::AssociatedAlpha;
  std::vector<TRowState> st((size_t)used);
  for (int p = 0; p < used; ++p)
    PrepareState(st[(size_t)p], C, Planes.Data[p].data(), Planes.Size[p], DecW, Rows, true, Planes.Codec);
  std::vector<uint8_t> scratch((size_t)DecW * 8 + 16, 0);
  const bool alpha = alphaPlane && !C.IgnoreAlpha && C.AlphaChannel != nullptr;
  if (alpha) MaskSetup(C, Bitmap);
  const int bpp = std::max(Bitmap.BitCount() / 8, 1);
  uint8_t* rows[10] = {};
  for (int32_t k = 0; k < Rows; ++k) {
    const int32_t y = FirstRow + k;
    if (y >= Bitmap.Height()) break;
    bool ok = true;
    for (int p = 0; p < used && ok; ++p) {
      ok = DecompressTiffRow(k, rows[p], st[(size_t)p], C);
      if (ok) {
        FixByteOrder(C, rows[p], st[(size_t)p].RowLen);
        UndoTiffPredictor(C, rows[p], DecW, true);
      }
    }
    if (!ok) {
      CorruptRow(C, y, Progress);
      break;
    }
    uint8_t* d = Bitmap.GetScanLine(y) + (int64_t)FirstCol * bpp;
    switch (layout) {
      case L::PlanesRgb8:
        for (int32_t x = 0; x < Width; ++x) {
          uint8_t r = rows[0][x], g = rows[1][x], b = rows[2][x];
          if (alphaPlane) {
            const uint8_t a = rows[3][x];
            if (alpha) MaskPut(C, FirstCol + x, y, a);
            if (associated) r = Unpremultiply8(r, a), g = Unpremultiply8(g, a), b = Unpremultiply8(b, a);
          }
          d[x * 3] = b;
          d[x * 3 + 1] = g;
          d[x * 3 + 2] = r;
        }
        break;
      case L::PlanesRgb16: {
        uint8_t* t = fmt == ie48RGB ? d : scratch.data();
        for (int32_t x = 0; x < Width; ++x) {
          const uint16_t a = alphaPlane ? Ld16(rows[3] + (int64_t)x * 2) : 0xFFFF;
          if (alpha) MaskPut(C, FirstCol + x, y, (uint8_t)(a >> 8));
          for (int c = 0; c < 3; ++c) {
            const uint16_t v = Ld16(rows[c] + (int64_t)x * 2);
            St16(t + (int64_t)x * 6 + c * 2, associated ? Unpremultiply16(v, a) : v);
          }
        }
        if (fmt != ie48RGB) Conv(C, scratch.data(), iecmsRGB48, d, Width);
        break;
      }
      case L::PlanesYCbCr8:
        for (int32_t x = 0; x < Width; ++x) C.YCbCr.ToBgr(rows[0][x], rows[1][x], rows[2][x], d + (int64_t)x * 3);
        break;
      case L::PlanesCmyk8: {
        uint8_t* t = fmt == ieCMYK ? d : scratch.data();
        for (int32_t x = 0; x < Width; ++x)
          for (int c = 0; c < 4; ++c) t[(int64_t)x * 4 + c] = (uint8_t)(255 - rows[c][x]);
        if (fmt != ieCMYK) Conv(C, scratch.data(), iecmsCMYK, d, Width);
        break;
      }
      case L::PlanesGrey8:
        for (int32_t x = 0; x < Width; ++x) {
          if (alpha) MaskPut(C, FirstCol + x, y, rows[1][x]);
          const uint8_t g = associated ? Unpremultiply8(rows[0][x], rows[1][x]) : rows[0][x];
          const uint8_t v = ph == TiffPhotometric::WhiteIsZero ? (uint8_t)(255 - g) : g;
          if (fmt == ie8g)
            d[x] = v;
          else if (ph == TiffPhotometric::WhiteIsZero)
            d[x * 3] = d[x * 3 + 1] = d[x * 3 + 2] = v;
          else
            scratch[(size_t)x] = v;
        }
        if (ph == TiffPhotometric::BlackIsZero && fmt != ie8g) Conv(C, scratch.data(), iecmsGray8, d, Width);
        break;
      default:
        break;
    }
    if (!StepProgress(Progress)) break;
  }
  for (const TRowState& Plane : st) DamagedChunk(C, C.Scratch, Plane, FirstRow, Progress);
}

// Reads Count bytes at absolute Pos into a buffer of at least MinSize bytes
// (zero-filled beyond what the stream holds); returns the bytes read.
int64_t ReadBlock(TStream& S, int64_t Pos, int64_t Count, int64_t MinSize, std::vector<uint8_t>& Buf) {
  int64_t size = S.Size();
  int64_t avail = (Pos >= 0 && Pos < size) ? std::min(Count, size - Pos) : 0;
  avail = std::max<int64_t>(avail, 0);
  Buf.resize((size_t)std::max<int64_t>({avail, MinSize, 1}));
  if (avail > 0) {
    S.Seek(Pos, soBeginning);
    avail = std::max<int64_t>(S.Read(Buf.data(), avail), 0);
  }
  std::memset(Buf.data() + avail, 0, Buf.size() - (size_t)avail);
  return avail;
}

// The bytes of the context's stream when it is held wholly in memory or a
// view of its file is made (TFileStream::View; TiffStreamCut tells after the
// page whether the file was cut meanwhile); null for any other stream.
const uint8_t* StreamMemory(const TTIFFReaderContext& C) {
  if (C.MemoryOf != C.Stream) {
    const TStream* s = C.Stream;
    C.MemoryOf = s;
    C.Memory = nullptr;
    if (const auto* m = dynamic_cast<const TIEMemStream*>(s))
      C.Memory = m->Memory();
    else if (const auto* m = dynamic_cast<const TMemoryStream*>(s))
      C.Memory = m->Memory();
    else if (const auto* b = dynamic_cast<const TIEBufferedReadStream*>(s))
      C.Memory = b->InputMemory();
    else if (auto* f = dynamic_cast<TFileStream*>(C.Stream))
      C.Memory = f->View() != nullptr && f->ViewSize() == f->Size() ? f->View() : nullptr;
  }
  return C.Memory;
}

}  // namespace

bool TiffStreamCut(const TTIFFReaderContext& C) {
  if (C.Memory == nullptr || C.MemoryOf != C.Stream) return false;
  if (const auto* b = dynamic_cast<const TIEBufferedReadStream*>(C.Stream)) return b->InputCut();
  const auto* f = dynamic_cast<const TFileStream*>(C.Stream);
  return f != nullptr && f->ViewCut();
}

namespace {

// Compressions whose row decoders only read their input (fill order and
// corrupt data included): their chunks may be decoded where they lie in the
// stream. Uncompressed rows are fixed up in place (byte order, predictor)
// and JPEG chunks patched, so they are always copied.
bool ReadsChunkInPlace(int Compression) {
  return Compression == TiffCompression::PackBits || Compression == TiffCompression::Lzw ||
         IsDeflate(Compression) || IsCcitt(Compression);
}

// The Count bytes at Pos of a chunky strip or tile, as ReadBlock gives them:
// in place when the stream lies in memory and the compression allows it
// (Data then points into the stream, which is left where a read would leave
// it), else copied into Buf. Returns the bytes available.
int64_t ChunkData(const TTIFFReaderContext& C, int64_t Pos, int64_t Count, int64_t MinSize,
                  std::vector<uint8_t>& Buf, uint8_t*& Data) {
  TStream& S = *C.Stream;
  const uint8_t* mem = ReadsChunkInPlace(C.Compression) ? StreamMemory(C) : nullptr;
  const int64_t size = S.Size();
  if (mem == nullptr || Pos < 0 || Pos >= size || Count <= 0) {
    const int64_t got = ReadBlock(S, Pos, Count, MinSize, Buf);
    Data = Buf.data();
    return got;
  }
  const int64_t avail = std::min(Count, size - Pos);
  S.Seek(Pos + avail, soBeginning);
  // The decoders of ReadsChunkInPlace never write through Data.
  Data = const_cast<uint8_t*>(mem + Pos);
  return avail;
}

// Absolute position of a strip or tile offset; the stream's size for an
// offset that lies outside it (nothing can be read there).
int64_t ChunkPos(int64_t Base, int64_t Offset, int64_t StreamSize) {
  int64_t pos = 0;
  if (Offset < 0 || __builtin_add_overflow(Base, Offset, &pos) || pos > StreamSize) return StreamSize;
  return pos;
}

// Bytes to read for a strip or tile at Pos whose byte count is Count and
// whose rows decode to Expected bytes (see TiffChunkBytes, which the TIFF
// rewriter carries the chunk by too).
int64_t ChunkBytes(const TTIFFReaderContext& C, int64_t Pos, int64_t Count, int64_t Expected, int64_t Rows,
                   int64_t StreamSize) {
  return TiffChunkBytes(C.Compression, Count, Expected, Rows, StreamSize - Pos);
}

// Reads the chunk of each sample plane the layout takes for strip or tile
// Index of the page (plane p's is chunk Index + p x PerPlane) into Planes:
// Rows rows of DecW samples. JPEG planes are decoded here, so that they
// hand over as uncompressed rows (the JPEG codec takes its data as stored,
// whatever the fill order). False when a plane's chunk is not on the page
// (nothing to decode) or its JPEG data fail (the reason recorded).
bool ReadPlaneChunks(TTIFFReaderContext& C, const std::vector<int64_t>& Offsets, const std::vector<int64_t>& Counts,
                     int64_t Index, int64_t PerPlane, int32_t DecW, int32_t Rows, int32_t FirstRow,
                     TPlaneChunks& Planes, TProgressRec& Progress) {
  TStream& S = *C.Stream;
  const int64_t ssize = S.Size();
  const bool plain = C.Compression == TiffCompression::None, jpeg = C.Compression == TiffCompression::Jpeg;
  const int64_t expected = TiffRowLength(C, DecW, true) * Rows;
  Planes.Codec = jpeg ? TiffCompression::None : C.Compression;
  const int used = UsedPlanes(C);
  // A plane without bytes in the file is said once a page; the planes the
  // layout does not take are only looked at.
  auto SayMissing = [&](int p, int64_t idx, int64_t count, const char* Effect) {
    if (Planes.MissingSaid) return;
    Planes.MissingSaid = true;
    IEWarnF(Progress, "TIFF: sample plane %d of %s %lld has no data (%lld bytes at offset %lld)%s", p + 1,
            C.TileWidth > 0 ? "tile" : "strip", (long long)Index + 1, (long long)count,
            (long long)Offsets[(size_t)idx], Effect);
  };
  for (int p = used; p < std::min(C.SamplesPerPixel, 10); ++p) {
    const int64_t idx = Index + p * PerPlane;
    if (idx < 0 || idx >= (int64_t)Offsets.size()) break;
    const int64_t count = idx < (int64_t)Counts.size() ? Counts[(size_t)idx] : 0;
    if (count <= 0 || ChunkPos(C.Base(), Offsets[(size_t)idx], ssize) >= ssize)
      SayMissing(p, idx, count, "; the sample is not shown");
  }
  for (int p = 0; p < used; ++p) {
    const int64_t idx = Index + p * PerPlane;
    if (idx < 0 || idx >= (int64_t)Offsets.size()) return false;
    std::vector<uint8_t>& buf = Planes.Data[p];
    const int64_t pos = ChunkPos(C.Base(), Offsets[(size_t)idx], ssize);
    const int64_t count = idx < (int64_t)Counts.size() ? Counts[(size_t)idx] : 0;
    Planes.Size[p] = ReadBlock(S, pos, ChunkBytes(C, pos, count, expected, Rows, ssize), plain ? expected : 0, buf);
    Planes.Missing[p] = Planes.Size[p] == 0;
    // A missing alpha plane is not decoded: the chunk stays opaque.
    const bool Alpha = HasAlphaPlane(C) && p == used - 1;
    if (Planes.Missing[p]) SayMissing(p, idx, count, Alpha ? "; the picture is shown opaque" : "");
    if (Planes.Missing[p] && Alpha) continue;
    if (plain) Planes.Size[p] = expected;
    if (jpeg) {
      const int32_t got = DecodeTiffJpegChunk(C, buf.data(), Planes.Size[p], DecW, Rows, FirstRow, true, C.JpegRows,
                                              Progress);
      if (got < 0) return false;
      if (got < Rows) ShortChunk(C, C.Scratch, FirstRow, Progress);
      buf.swap(C.JpegRows);
      Planes.Size[p] = (int64_t)buf.size();
    } else if (C.FillOrder == TiffFillOrder::LsbFirst) {
      // The planes are bit-reversed here, for every compression; their row
      // decoding then reads them in the first fill order.
      CopyReversed(buf.data(), buf.data(), Planes.Size[p]);
    }
  }
  return true;
}

// The data of chunky strip I (Rows rows) as the strip loop reads them, into
// Buf or in place (ChunkData): false when there is nothing to decode.
bool StripData(TTIFFReaderContext& C, int32_t I, int32_t Rows, std::vector<uint8_t>& Buf, uint8_t*& Data,
               int64_t& Size) {
  const int64_t ssize = C.Stream->Size();
  const bool plain = C.Compression == TiffCompression::None;
  const int64_t pos = ChunkPos(C.Base(), C.StripOffsets[(size_t)I], ssize);
  const int64_t expected = TiffRowsBytes(C, C.ImageWidth, Rows, false);
  const int64_t count = I < (int32_t)C.StripByteCounts.size() ? C.StripByteCounts[(size_t)I] : 0;
  const int64_t got = ChunkData(C, pos, ChunkBytes(C, pos, count, expected, Rows, ssize), plain ? expected : 0, Buf,
                                Data);
  Size = plain ? expected : got;
  return got > 0 || plain;
}

// ---- strips decoded on several threads ----

std::atomic<int> gStripThreads{0};

// Strips that decode without the state of the strips before them and
// without shared state of the page: chunky data of the row codecs, colours
// not through a profile (whose transform is made on first use).
bool StripsAreIndependent(const TTIFFReaderContext& C) {
  const int c = C.Compression;
  return C.PlanarConfiguration == TiffPlanar::Chunky && C.TileWidth <= 0 && C.TileLength <= 0 &&
         (c == TiffCompression::None || c == TiffCompression::PackBits || c == TiffCompression::Lzw ||
          IsDeflate(c)) &&
         !IEColorSettings().EnableCMS.load(std::memory_order_relaxed);
}

// The colour map lookups the pixel decoding makes on first use, made before
// the strip threads read them.
void MakePaletteLookups(TTIFFReaderContext& C) {
  using L = TTiffLayout;
  if (C.Layout != L::Palette && C.Layout != L::Palette1 && C.Layout != L::PaletteAlpha8) return;
  PaletteLookup(C);
  const int bits = C.BitsPerSample;
  if (bits == 1 || bits == 2 || bits == 4) PackedPaletteLookup(C, bits);
}

// One strip of a parallel decode: its data, set by the calling thread before
// the strip is handed out, and what its thread's decoding left besides
// pixels, for the calling thread to report in strip order once Done.
struct TStripRun {
  uint8_t* Data = nullptr;
  int64_t Size = 0;
  bool Decode = false;        // the strip has data to decode
  int64_t StreamPos = 0;      // where the stream stood after the strip was read
  int32_t Steps = 0;          // rows reported
  bool Short = false;         // its data ended before its last row
  std::string Damage;         // why corrupt data changed its rows
  bool Failed = false;
  std::string Failure;        // the reason of a failure
  std::exception_ptr Error;   // what reading or decoding it raised
  std::atomic<bool> Done{false};
};

// The state the calling thread shares with the strip threads. Strip J uses
// slot J % Window of Copies (its data when read out of the stream) and of
// Kept (its rows as they were, when a failure may have to put them back);
// the calling thread reads strips at most Window ahead of the strip it
// reports, so a slot is free again when it is reused.
struct TStripShare {
  TTIFFReaderContext& C;
  TIEBitmap& Bitmap;
  std::vector<TStripRun> Runs;
  int32_t Window = 0;
  bool Keep = false;
  std::vector<std::vector<uint8_t>> Copies, Kept;
  std::atomic<int32_t> Next{0};   // the next strip a thread takes
  std::atomic<int32_t> Ready{0};  // strips whose data are set
  std::atomic<bool> Stop{false};
  TStripShare(TTIFFReaderContext& AC, TIEBitmap& ABitmap, int32_t Strips) : C(AC), Bitmap(ABitmap), Runs(Strips) {}
  int32_t Rps() const { return std::max(C.RowsPerStrip, 1); }
  int32_t RowsOf(int32_t J) const { return (int32_t)std::min<int64_t>(Rps(), C.ImageHeight - (int64_t)J * Rps()); }
};

// Copies the bitmap rows (and mask rows) of strip J into its slot of Kept,
// or back from it (Back).
void KeepStripRows(TStripShare& P, int32_t J, bool Back) {
  std::vector<uint8_t>& keep = P.Kept[(size_t)(J % P.Window)];
  TIEMask* mask = ChunkyAlpha(P.C) ? P.C.AlphaChannel : nullptr;
  const int64_t row = P.Bitmap.RowLen(), maskRow = mask != nullptr ? mask->RowLen() : 0;
  const int32_t first = J * P.Rps(), rows = P.RowsOf(J);
  if (!Back) keep.resize((size_t)((row + maskRow) * rows));
  for (int32_t k = 0; k < rows; ++k) {
    uint8_t* d = P.Bitmap.GetScanLine(first + k);
    uint8_t* m = maskRow > 0 ? mask->GetScanLine(first + k) : nullptr;
    uint8_t* s = keep.data() + (row + maskRow) * k;
    if (Back) {
      std::memcpy(d, s, (size_t)row);
      if (m != nullptr) std::memcpy(m, s + row, (size_t)maskRow);
    } else {
      std::memcpy(s, d, (size_t)row);
      if (m != nullptr) std::memcpy(s + row, m, (size_t)maskRow);
    }
  }
}

// Decodes strip J on a strip thread, into its rows, with a progress record
// of its own; nothing it raises leaves here.
void DecodeStripRun(TStripShare& P, int32_t J, TTiffChunkScratch& Own) {
  TStripRun& R = P.Runs[(size_t)J];
  if (!R.Decode) return;
  std::atomic<bool> failed{false};
  TProgressRec progress = TProgressRec::Silent(&failed);
  Own.WarnedShortChunk = false;
  Own.Damage.clear();
  try {
    if (P.Keep) KeepStripRows(P, J, false);
    const int32_t w = P.C.ImageWidth;
    DecodeTiffPixels(P.C, Own, P.Bitmap, J * P.Rps(), 0, R.Data, R.Size, w, P.RowsOf(J), w, progress);
  } catch (...) {
    R.Error = std::current_exception();
  }
  R.Steps = progress.val;
  R.Short = Own.WarnedShortChunk;
  R.Damage = Own.Damage;
  R.Failed = failed.load();
  R.Failure = std::move(progress.Reason);
}

// A strip thread: takes the next strip once its data are set, until none
// is left or the calling thread stops.
void StripThread(TStripShare& P) {
  TTiffChunkScratch own;
  for (int32_t j = P.Next.fetch_add(1); j < (int32_t)P.Runs.size(); j = P.Next.fetch_add(1)) {
    for (int32_t r = P.Ready.load(); r <= j && !P.Stop.load(); r = P.Ready.load()) P.Ready.wait(r);
    if (P.Stop.load()) return;
    DecodeStripRun(P, j, own);
    P.Runs[(size_t)j].Done.store(true);
    P.Runs[(size_t)j].Done.notify_one();
  }
}

// Reports strip J's outcome on the calling thread as the strip loop would:
// its short-data warning, its rows' progress, its failure. False when the
// page ends with it (a failure, an abort).
bool ReportStripRun(TStripShare& P, int32_t J, TProgressRec& Progress) {
  const TStripRun& R = P.Runs[(size_t)J];
  if (R.Decode) {
    if (R.Short) ShortChunk(P.C, P.C.Scratch, J * P.Rps(), Progress);
    if (!R.Damage.empty()) {
      TRowState Said;
      Said.Damage = R.Damage;
      DamagedChunk(P.C, P.C.Scratch, Said, J * P.Rps(), Progress);
    }
    for (int32_t s = 0; s < R.Steps; ++s)
      if (!StepProgress(Progress)) return false;
    if (R.Failed) IEFail(Progress, R.Failure);
  }
  return !R.Error && !Progress.IsAborting();
}

// Reads strip J's data on the calling thread, into its slot of Copies or
// in place, and sets the mask up before the first strip decoded, where that
// strip's decoding would set it up. What this raises is the strip's to
// report, when its turn comes; false then (no strip after it is read).
bool ReadStripRun(TStripShare& P, int32_t J, bool& MaskSetUp) {
  TStripRun& R = P.Runs[(size_t)J];
  try {
    R.Decode = StripData(P.C, J, P.RowsOf(J), P.Copies[(size_t)(J % P.Window)], R.Data, R.Size);
    if (R.Decode && !MaskSetUp && ChunkyAlpha(P.C)) MaskSetup(P.C, P.Bitmap);
    MaskSetUp = MaskSetUp || R.Decode;
  } catch (...) {
    R.Decode = false;
    R.Error = std::current_exception();
  }
  R.StreamPos = P.C.Stream->Position();
  return !R.Error;
}

// Whether the strips' data are read out of the stream (uncompressed data, a
// stream not in memory) rather than used where they lie.
bool StripsCopied(const TTIFFReaderContext& C) {
  return C.Compression == TiffCompression::None || StreamMemory(C) == nullptr;
}

// The memory a strip holds while in flight: its data read out of the
// stream and its rows kept.
int64_t StripFlightBytes(const TStripShare& P) {
  const int64_t rows = P.Rps();
  int64_t bytes = StripsCopied(P.C) ? TiffRowsBytes(P.C, P.C.ImageWidth, rows, false) : 0;
  if (P.Keep)
    bytes += ((int64_t)P.Bitmap.RowLen() + (P.C.AlphaChannel != nullptr ? P.C.AlphaChannel->RowLen() : 0)) * rows;
  return bytes;
}

// The strips in flight hold at most this much memory: the window of strips
// read ahead is four for each thread, or as many as fit, and at least two
// for each thread (fewer threads where two do not fit); every strip when
// they hold none.
constexpr int64_t kStripWindowBytes = int64_t(128) << 20;

// The strip threads, borrowed from the kept workers, stopped and waited for
// when this goes (also when the calling thread leaves by an exception).
struct TStripThreads {
  TStripShare& P;
  TIEWorkerTeam Team;
  void Join() {
    P.Stop.store(true);
    P.Ready.store(INT32_MAX);
    P.Ready.notify_all();
    Team.Wait();
  }
  ~TStripThreads() { Join(); }
};

// The strip loop with Threads threads decoding the strips: the calling
// thread reads the strips' data in order, hands them out, and reports each
// strip when it is done. When the page ends early (a failure, an exception,
// an abort), the strips after it that were decoded already get their old
// rows back where a failure was possible (LZW and Deflate data), and the
// stream is left where the strip loop would have left it. False, with
// nothing done, when the strips in flight would not fit in memory on two
// threads or no worker is idle.
bool ReadStripsOnThreads(TTIFFReaderContext& C, TIEBitmap& Bitmap, TProgressRec& Progress, int32_t Strips,
                         int Threads) {
  TStripShare P(C, Bitmap, Strips);
  P.Keep = C.Compression == TiffCompression::Lzw || IsDeflate(C.Compression);
  const int64_t bytes = StripFlightBytes(P);
  if (bytes > 0) Threads = (int)std::min<int64_t>(Threads, kStripWindowBytes / (2 * bytes));
  if (Threads < 2) return false;
  P.Window = bytes > 0 ? (int32_t)std::min<int64_t>({4 * Threads, kStripWindowBytes / bytes, Strips}) : Strips;
  P.Copies.resize((size_t)P.Window);
  if (P.Keep) P.Kept.resize((size_t)P.Window);
  MakePaletteLookups(C);
  TStripThreads pool{P, {}};
  if (pool.Team.Start(Threads, [&P] { StripThread(P); }) == 0) return false;
  // Strips read by copying are handed out one by one; strips used in place
  // take no time to read and are handed out together.
  const bool copied = StripsCopied(C);
  bool maskSetUp = false, reading = true;
  int32_t read = 0, end = Strips;
  for (int32_t j = 0; j < Strips; ++j) {
    const int32_t from = read;
    for (; reading && read < Strips && read < j + P.Window; ++read) {
      reading = ReadStripRun(P, read, maskSetUp);
      if (copied) P.Ready.store(read + 1), P.Ready.notify_all();
    }
    if (!copied && read > from) P.Ready.store(read), P.Ready.notify_all();
    P.Runs[(size_t)j].Done.wait(false);
    if (!ReportStripRun(P, j, Progress)) {
      end = j;
      break;
    }
  }
  pool.Join();
  if (end == Strips) return true;
  if (P.Keep)
    for (int32_t j = end + 1; j < read; ++j)
      if (P.Runs[(size_t)j].Done.load() && P.Runs[(size_t)j].Decode) KeepStripRows(P, j, true);
  C.Stream->Seek(P.Runs[(size_t)end].StreamPos, soBeginning);
  if (P.Runs[(size_t)end].Error) std::rethrow_exception(P.Runs[(size_t)end].Error);
  return true;
}


#if defined(__x86_64__) || defined(__i386__)
// The strips of a page of plain RGB in PackBits whose data lie in the
// stream's memory, decoded as DecodeTiffPixels decodes such strips (a block
// of rows a call, each run turned to BGR as it is written), with every
// strip's data found first: the decoding of one strip then follows the one
// before with nothing else in between, which keeps the page's memory
// streams going (the strip loop's own work between strips cost some 4 % of
// the decode of a large page of short strips). False, with nothing
// decoded, for any other page.
bool ReadPackBitsStripsInPlace(TTIFFReaderContext& C, TIEBitmap& Bitmap, TProgressRec& Progress, int32_t Strips) {
  const int64_t rowLen = TiffRowLength(C, C.ImageWidth, false);
  if (!PackBitsRgb8(C, C.Compression, C.FillOrder) || !IEHaveAvx512Vbmi() || (int64_t)Bitmap.RowLen() != rowLen ||
      StripsCopied(C))
    return false;
  struct TStripAt {
    uint8_t* Data;
    int64_t Size;
    int32_t Y, Rows;
  };
  std::vector<TStripAt> strips;
  strips.reserve((size_t)Strips);
  const uint8_t* mem = StreamMemory(C);
  const int64_t rps = std::max(C.RowsPerStrip, 1);
  for (int32_t i = 0; i < Strips; ++i) {
    const int64_t y = i * rps;
    const int32_t rows = (int32_t)std::min({rps, (int64_t)C.ImageHeight - y, (int64_t)Bitmap.Height() - y});
    if (rows <= 0) break;
    uint8_t* data = nullptr;
    int64_t size = 0;
    if (!StripData(C, i, rows, C.StripBuffer, data, size)) continue;
    // Data read by copying would not outlive the next strip's.
    if (data == C.StripBuffer.data()) return false;
    strips.push_back({data, size, (int32_t)y, rows});
  }
  const int32_t blockRows = BgrBlockRows(rowLen);
  for (const TStripAt& s : strips) {
    TRowState S;
    S.Start = s.Data;
    S.Size = s.Size;
    for (int32_t k = 0; k < s.Rows; k += blockRows) {
      const int32_t n = std::min(blockRows, s.Rows - k);
      if (UnpackBitsRowsToBgr(Bitmap.GetScanLine(s.Y + k), rowLen, n, S)) ShortChunk(C, C.Scratch, s.Y, Progress);
      if (!StepProgress(Progress, n)) {
        // Where the strip loop would have left the stream.
        C.Stream->Seek(s.Data - mem + s.Size, soBeginning);
        return true;
      }
    }
  }
  return true;
}
#endif

}  // namespace

void SetTiffStripThreads(int Threads) { gStripThreads.store(std::max(Threads, 0)); }

// At least a megapixel and two strips for each thread (as the resampling
// shares its bands), at most the kept workers; fewer than two: one.
int TiffStripThreads(int64_t Pixels, int64_t Strips) {
  constexpr int64_t kPixelsPerThread = int64_t(1) << 20;
  const int forced = gStripThreads.load();
  if (forced == 1) return 1;
  const int64_t most = forced > 1 ? forced : IEWorkerThreads();
  const int64_t threads = std::min({most, Strips / 2, forced > 1 ? most : Pixels / kPixelsPerThread});
  return threads >= 2 ? (int)threads : 1;
}

int64_t TiffRowLength(const TTIFFReaderContext& Ctx, int64_t Width, bool Planar) {
  // Subsampled YCbCr: a data unit of h x v luma samples and two chroma
  // samples for every h pixels across, the last unit whole.
  if (!Planar && Ctx.Layout == TTiffLayout::YCbCrUnits) {
    const int64_t h = Ctx.YCbCrSubSampling[0], v = Ctx.YCbCrSubSampling[1];
    return (Width + h - 1) / h * (h * v + 2);
  }
  int64_t bits = Width * (Planar ? 1 : std::max(Ctx.SamplesPerPixel, 1)) * std::max(Ctx.BitsPerSample, 1);
  return (bits + 7) / 8;
}

int32_t TiffUnitRows(const TTIFFReaderContext& Ctx, bool Planar) {
  return !Planar && Ctx.Layout == TTiffLayout::YCbCrUnits ? Ctx.YCbCrSubSampling[1] : 1;
}

int64_t TiffRowsBytes(const TTIFFReaderContext& Ctx, int64_t Width, int64_t Rows, bool Planar) {
  const int64_t v = TiffUnitRows(Ctx, Planar);
  return TiffRowLength(Ctx, Width, Planar) * ((std::max<int64_t>(Rows, 0) + v - 1) / v);
}

bool TiffRowCodecKnown(int Compression) {
  switch (Compression) {
    case TiffCompression::None:
    case TiffCompression::CcittRle:
    case TiffCompression::CcittT4:
    case TiffCompression::CcittT6:
    case TiffCompression::Lzw:
    case TiffCompression::AdobeDeflate:
    case TiffCompression::Deflate:
    case TiffCompression::PackBits: return true;
    default: return false;
  }
}

TTiffLayout TiffPageLayout(const TTIFFReaderContext& C) {
  using L = TTiffLayout;
  using namespace TiffPhotometric;
  const int bits = C.BitsPerSample, spp = C.SamplesPerPixel;
  // The JPEG codec hands the YCbCr components of a chunky JPEG page over as
  // RGB; each plane of a planar one is a stream of its own, left as coded.
  const int ph = C.Compression == TiffCompression::Jpeg && C.PhotometricInterpretation == YCbCr &&
                         C.PlanarConfiguration == TiffPlanar::Chunky
                     ? Rgb
                     : C.PhotometricInterpretation;
  const bool isFloat = C.SampleFormat == TiffSampleFormat::Float;
  const bool grey = ph == WhiteIsZero || ph == BlackIsZero;
  if (C.PlanarConfiguration == TiffPlanar::Separate) {
    if (ph == Rgb && spp >= 3 && bits == 8) return L::PlanesRgb8;
    if (ph == Rgb && spp >= 3 && bits == 16) return L::PlanesRgb16;
    if (ph == Separated && spp >= 4 && bits == 8) return L::PlanesCmyk8;
    if (grey && spp >= 2 && bits == 8) return L::PlanesGrey8;
    // Subsampled chroma planes are smaller than the luma plane: not read.
    if (ph == YCbCr && spp == 3 && bits == 8 && C.YCbCrSubSampling[0] == 1 && C.YCbCrSubSampling[1] == 1)
      return L::PlanesYCbCr8;
    return L::None;
  }
  const bool associated = C.ExtraSamplesCount > 0 && C.ExtraSamplesVal[0] == TiffExtraSample::AssociatedAlpha;
  if ((ph == Rgb || ph == Palette) && (spp == 3 || (spp == 4 && !(ph == Rgb && associated))) &&
      (bits == 8 || (ph == Rgb && (bits == 2 || bits == 4))))
    return L::Rgb8;
  if (ph == Rgb && spp > 3 && C.ExtraSamplesCount > 0 && bits == 8) return L::RgbExtra8;
  if (ph == Rgb && spp == 3 && bits == 16) return L::Rgb16;
  if (isFloat && ph == Rgb && spp == 3 && bits == 32) return L::RgbFloat;
  if (ph == Rgb && spp == 4 && bits == 16) return L::Rgba16;
  if (ph == Rgb && spp == 1 && bits == 16) return L::Rgb555;
  if (ph == Palette && bits == 1 && spp == 1) return L::Palette1;
  if (ph == Palette && spp == 2 && bits == 8) return L::PaletteAlpha8;
  if (ph == Palette && bits <= 8) return L::Palette;
  if (grey && spp == 1 && (bits == 8 || bits == 4 || bits == 2 || bits == 7)) return L::Grey;
  if (grey && spp > 1 && bits == 8) return L::GreyExtra8;
  if (grey && bits == 16) return L::Grey16;
  if (ph == BlackIsZero && spp == 1 && bits == 12) return L::Grey12;
  if (ph == BlackIsZero && spp == 1 && bits == 32 && isFloat) return L::GreyFloat;
  if (grey && spp == 1 && bits == 1) return L::Bilevel;
  if (ph == Separated && spp == 4 && bits == 8) return L::Cmyk8;
  if (ph == Separated && spp > 4 && bits == 8) return L::CmykExtra8;
  if (ph == Separated && spp == 4 && bits == 16) return L::Cmyk16;
  if (ph == CieLab && spp == 3 && bits == 8) return L::Lab8;
  auto factor = [](int32_t f) { return f == 1 || f == 2 || f == 4; };
  if (ph == YCbCr && spp == 3 && bits == 8 && factor(C.YCbCrSubSampling[0]) && factor(C.YCbCrSubSampling[1]))
    return L::YCbCrUnits;
  return L::None;
}

bool TTiffYCbCrToRgb::Valid(const float RefBlackWhite[6], const float Luma[3]) {
  for (int i = 0; i < 6; ++i)
    if (!(RefBlackWhite[i] > -0x7FFFFF00 && RefBlackWhite[i] < 0x7FFFFF00)) return false;
  return !(std::isnan(Luma[0]) || std::isnan(Luma[1]) || std::isnan(Luma[2]) || Luma[1] == 0.0f);
}

bool TTiffYCbCrToRgb::Init(const float RefBlackWhite[6], const float Luma[3]) {
  if (!Valid(RefBlackWhite, Luma)) return false;
  // libtiff's arithmetic, in its types: float, fixed point of 16 bits.
  auto fix = [](float v) { return (int32_t)((double)(std::clamp(v, 0.0f, 2.0f) * 65536.0f) + 0.5); };
  auto code = [](int32_t c, float black, float white, float range) {
    const float span = white - black != 0 ? white - black : 1.0f;
    const float v = (float)((int64_t)c - (int64_t)black) * range / span;
    return (int32_t)std::clamp(v, -128.0f * 32, 128.0f * 32);
  };
  const float f1 = 2 - 2 * Luma[0], f2 = Luma[0] * f1 / Luma[1];
  const float f3 = 2 - 2 * Luma[2], f4 = Luma[2] * f3 / Luma[1];
  const int64_t d1 = fix(f1), d2 = -fix(f2), d3 = fix(f3), d4 = -fix(f4);
  for (int i = 0; i < 256; ++i) {
    const int32_t cr = code(i - 128, RefBlackWhite[4] - 128.0f, RefBlackWhite[5] - 128.0f, 127);
    const int32_t cb = code(i - 128, RefBlackWhite[2] - 128.0f, RefBlackWhite[3] - 128.0f, 127);
    fCrR[i] = (int32_t)((d1 * cr + 32768) >> 16);
    fCbB[i] = (int32_t)((d3 * cb + 32768) >> 16);
    fCrG[i] = d2 * cr;
    fCbG[i] = d4 * cb + 32768;
    fY[i] = code(i, RefBlackWhite[0], RefBlackWhite[1], 255);
  }
  return true;
}

void UndoTiffPredictor(const TTIFFReaderContext& C, uint8_t* Row, int64_t Pixels, bool OneSample) {
  if (!UsesPredictor(C) || Pixels <= 0) return;
  const int64_t stride = OneSample ? 1 : std::max(C.SamplesPerPixel, 1);
  const int64_t n = Pixels * stride;  // samples in the row
  if (C.Predictor == TiffPredictor::Horizontal) {
    switch (C.BitsPerSample) {
      case 8:
        if (stride == 3) {
          uint8_t a = Row[0], b = Row[1], c = Row[2];
          for (int64_t i = 3; i + 2 < n; i += 3) {
            a = Row[i] = (uint8_t)(Row[i] + a);
            b = Row[i + 1] = (uint8_t)(Row[i + 1] + b);
            c = Row[i + 2] = (uint8_t)(Row[i + 2] + c);
          }
        } else if (stride == 1) {
          uint8_t a = Row[0];
          for (int64_t i = 1; i < n; ++i) a = Row[i] = (uint8_t)(Row[i] + a);
        } else {
          for (int64_t i = stride; i < n; ++i) Row[i] = (uint8_t)(Row[i] + Row[i - stride]);
        }
        break;
      case 16:
        for (int64_t i = stride; i < n; ++i)
          St16(Row + i * 2, (uint16_t)(Ld16(Row + i * 2) + Ld16(Row + (i - stride) * 2)));
        break;
      case 32:
        for (int64_t i = stride; i < n; ++i) St32(Row + i * 4, Ld32(Row + i * 4) + Ld32(Row + (i - stride) * 4));
        break;
      case 64:
        for (int64_t i = stride; i < n; ++i) St64(Row + i * 8, Ld64(Row + i * 8) + Ld64(Row + (i - stride) * 8));
        break;
      default:
        break;
    }
  } else if (C.Predictor == TiffPredictor::FloatingPoint && C.SampleFormat == TiffSampleFormat::Float) {
    const int64_t b = C.BitsPerSample / 8;
    if (b != 2 && b != 4 && b != 8) return;
    const int64_t bytes = n * b;
    for (int64_t i = stride; i < bytes; ++i) Row[i] = (uint8_t)(Row[i] + Row[i - stride]);
    std::vector<uint8_t> tmp((size_t)bytes);
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < b; ++j) tmp[(size_t)(i * b + j)] = Row[(b - 1 - j) * n + i];
    std::memcpy(Row, tmp.data(), (size_t)bytes);
    // The planes hold each sample in the file's byte order.
    if (!C.LittleEndian)
      for (int64_t i = 0; i < n; ++i) std::reverse(Row + i * b, Row + (i + 1) * b);
  }
}

void ReadTiffStrips(TTIFFReaderContext& C, TIEBitmap& Bitmap, TProgressRec& Progress) {
  TStream& S = *C.Stream;
  const int64_t base = C.Base();
  const int64_t ssize = S.Size();
  const bool plain = C.Compression == TiffCompression::None;
  Progress.per1 = 100.0 / std::max(C.ImageHeight, 1);
  Progress.per2 = 100.0 / std::max(C.StripCount(), 1);
  Progress.val = 0;
  const int32_t rps = std::max(C.RowsPerStrip, 1);
  int64_t y = 0;
  std::vector<uint8_t>& buf = C.StripBuffer;
  if (C.PlanarConfiguration == TiffPlanar::Chunky) {
    const int64_t rowLen = TiffRowLength(C, C.ImageWidth, false);
    const int32_t strips = (int32_t)std::min<int64_t>(C.StripCount(), (C.ImageHeight + rps - 1) / rps);
    const int threads = StripsAreIndependent(C) ? TiffStripThreads((int64_t)C.ImageWidth * C.ImageHeight, strips) : 1;
    if (threads > 1 && ReadStripsOnThreads(C, Bitmap, Progress, strips, threads)) return;
#if defined(__x86_64__) || defined(__i386__)
    if (ReadPackBitsStripsInPlace(C, Bitmap, Progress, strips)) return;
#endif
    for (int32_t i = 0; i < C.StripCount() && y < C.ImageHeight; ++i) {
      const int64_t pos = ChunkPos(base, C.StripOffsets[(size_t)i], ssize);
      const int32_t rows = (int32_t)std::min<int64_t>(rps, C.ImageHeight - y);
      if (plain && rps == C.ImageHeight && C.BitsPerSample == 8) {
        // One uncompressed strip for the whole image: one decoded row (of
        // data units: unit rows of the page) at a time.
        const int32_t unit = TiffUnitRows(C, false);
        std::vector<uint8_t> row((size_t)rowLen);
        for (int32_t j = 0; j < rows; j += unit) {
          ReadBlock(S, pos + (int64_t)(j / unit) * rowLen, rowLen, rowLen, row);
          DecodeTiffPixels(C, C.Scratch, Bitmap, (int32_t)(y + j), 0, row.data(), rowLen, C.ImageWidth,
                           std::min(unit, rows - j), C.ImageWidth, Progress);
          if (Progress.IsAborting()) break;
        }
      } else {
        uint8_t* data = nullptr;
        int64_t size = 0;
        if (StripData(C, i, rows, buf, data, size))
          DecodeTiffPixels(C, C.Scratch, Bitmap, (int32_t)y, 0, data, size, C.ImageWidth, rows, C.ImageWidth,
                           Progress);
      }
      y += rps;
      if (Progress.IsAborting()) break;
    }
    return;
  }
  // Separate planes (at most 10, the page set-up checked): strip s of plane
  // p is strip s + p * k.
  const int spp = C.SamplesPerPixel;
  const int32_t k = C.StripCount() / spp;
  if (k == 0) {
    IEFailF(Progress, "TIFF: separate planes of %d samples need %d strips, the page has %d", spp, spp,
            C.StripCount());
    return;
  }
  TPlaneChunks planes;
  for (int32_t s = 0; s < k && y < C.ImageHeight && !Progress.IsAborting(); ++s) {
    const int32_t rows = (int32_t)std::min<int64_t>(rps, C.ImageHeight - y);
    if (ReadPlaneChunks(C, C.StripOffsets, C.StripByteCounts, s, k, C.ImageWidth, rows, (int32_t)y, planes, Progress))
      DecodeTiffPlanes(C, Bitmap, (int32_t)y, 0, planes, C.ImageWidth, rows, C.ImageWidth, Progress);
    y += rps;
  }
}

void ReadTiffTiles(TTIFFReaderContext& C, TIEBitmap& Bitmap, TProgressRec& Progress) {
  TStream& S = *C.Stream;
  const int64_t base = C.Base();
  const int64_t ssize = S.Size();
  const bool plain = C.Compression == TiffCompression::None;
  Progress.per2 = 100.0 / std::max(C.TileCount(), 1);
  Progress.val = 0;
  // Tiles on the right and bottom edges reach past the page: their rows are
  // decoded whole and only the part inside the page is kept, so nothing is
  // allocated beyond the page. The page set-up checked the tile size and
  // the grid of tiles against the limits record.
  const int32_t tw = C.TileWidth, tl = C.TileLength;
  const int64_t W = C.ImageWidth, H = C.ImageHeight;
  const int64_t across = (W + tw - 1) / tw;
  const int64_t down = (H + tl - 1) / tl;
  const bool single = C.RefParams->TIFF_GetTile >= 0;
  // Every tile steps the progress by its rows: a row of tiles steps it by
  // the tile's height once for each tile across (one tile asked for is the
  // whole page, one across).
  Progress.per1 = 100.0 / (double)std::max<int64_t>(H * across, 1);
  int64_t i = single ? C.RefParams->TIFF_GetTile : 0;
  const int64_t last = single ? i + 1 : std::min<int64_t>(C.TileCount(), across * down);
  // Separate planes: tile i of plane p is tile i + p * (tiles of a plane).
  const bool planar = C.PlanarConfiguration == TiffPlanar::Separate;
  TPlaneChunks planes;
  int64_t x = 0, y = 0;
  std::vector<uint8_t>& buf = C.StripBuffer;
  for (; i < last && i < C.TileCount() && y < H; ++i) {
    const int32_t rows = (int32_t)std::min<int64_t>(tl, H - y);
    const int32_t cols = (int32_t)std::min<int64_t>(tw, W - x);
    if (planar) {
      if (ReadPlaneChunks(C, C.TileOffsets, C.TileByteCounts, i, across * down, tw, rows, (int32_t)y, planes,
                          Progress))
        DecodeTiffPlanes(C, Bitmap, (int32_t)y, (int32_t)x, planes, tw, rows, cols, Progress);
    } else {
      const int64_t pos = ChunkPos(base, C.TileOffsets[(size_t)i], ssize);
      const int64_t expected = TiffRowsBytes(C, tw, rows, false);
      int64_t count = i < (int64_t)C.TileByteCounts.size() ? C.TileByteCounts[(size_t)i] : 0;
      int64_t n = ChunkBytes(C, pos, count, expected, rows, ssize);
      uint8_t* data = nullptr;
      int64_t got = ChunkData(C, pos, n, plain ? expected : 0, buf, data);
      if (got > 0 || plain)
        DecodeTiffPixels(C, C.Scratch, Bitmap, (int32_t)y, (int32_t)x, data, plain ? expected : got, tw, rows, cols, Progress);
    }
    if (Progress.IsAborting() || single) break;
    x += tw;
    if (x >= W) {
      x = 0;
      y += tl;
    }
  }
}
