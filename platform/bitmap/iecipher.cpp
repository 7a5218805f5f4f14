#include "iecipher.h"

#include <algorithm>
#include <cstring>

#include "bytereader.h"
#include "codepage.h"
#include "iebitmap.h"

TIERandomGenerator::TIERandomGenerator(int32_t Seed) {
  // Shifts on the unsigned value: a negative seed must not overflow.
  const uint32_t S = (uint32_t)Seed;
  x = S ^ 123456789u;
  y = (S << 8) ^ 362436069u;
  z = (S << 16) ^ 521288629u;
  w = (S << 24) ^ 88675123u;
}

TIERandomGenerator::TIERandomGenerator(const std::string& Seed) {
  for (unsigned char c : Seed) {
    x ^= c;
    y ^= (uint32_t)c << 8;
    z ^= (uint32_t)c << 16;
    w ^= (uint32_t)c << 24;
  }
}

uint32_t TIERandomGenerator::NextDWORD() {
  const uint32_t t = x ^ (x << 11);
  x = y;
  y = z;
  z = w;
  w = w ^ (w >> 19) ^ t ^ (t >> 8);
  return w;
}

uint64_t TIERandomGenerator::NextINT64() {
  const uint64_t High = NextDWORD();
  return High << 32 | NextDWORD();
}

TIEKey128 PasskeyToKey128(const std::string& Passkey) {
  uint32_t k0 = 0, k1 = 0, k2 = 0, k3 = 0;
  for (unsigned char c : Passkey) {
    k0 = k0 * 8199u + c;
    k1 = k1 * 16399u + c;
    k2 = k2 * 32799u + c;
    k3 = k3 * 65599u + c;
  }
  TIEKey128 Key{};
  IEPutLE32(Key.data(), k0);
  IEPutLE32(Key.data() + 4, k1);
  IEPutLE32(Key.data() + 8, k2);
  IEPutLE32(Key.data() + 12, k3);
  return Key;
}

std::string CipherPasskeyBytes(const std::string& Utf8Text) {
  return IsAnsiRepresentable(Utf8Text) ? Utf8ToAnsi(Utf8Text) : Utf8Text;
}

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr uint32_t kDecryptSum = 0xC6EF3720u;  // 32 x kDelta mod 2^32

// The round of this cipher. Stored images depend on exactly this grouping:
// ((v << 4) + ka) XOR v, plus sum, XOR (v >> 5), plus kb. The textbook round
// XORs three sums instead and cannot read these images.
inline uint32_t TeaRound(uint32_t v, uint32_t ka, uint32_t kb, uint32_t sum) {
  uint32_t t = (v << 4) + ka;
  t ^= v;
  t += sum;
  t ^= v >> 5;
  return t + kb;
}

struct TKeyWords {
  uint32_t k0, k1, k2, k3;
};

inline TKeyWords WordsOf(const uint8_t* Key) {
  return {IEGetLE32(Key), IEGetLE32(Key + 4), IEGetLE32(Key + 8), IEGetLE32(Key + 12)};
}

inline void EncryptWords(uint8_t* Block, const TKeyWords& K) {
  uint32_t A = IEGetLE32(Block), B = IEGetLE32(Block + 4), sum = 0;
  for (int i = 0; i < 32; ++i) {
    sum += kDelta;
    A += TeaRound(B, K.k0, K.k1, sum);
    B += TeaRound(A, K.k2, K.k3, sum);
  }
  IEPutLE32(Block, A);
  IEPutLE32(Block + 4, B);
}

inline void DecryptWords(uint8_t* Block, const TKeyWords& K) {
  uint32_t A = IEGetLE32(Block), B = IEGetLE32(Block + 4), sum = kDecryptSum;
  for (int i = 0; i < 32; ++i) {
    B -= TeaRound(A, K.k2, K.k3, sum);
    A -= TeaRound(B, K.k0, K.k1, sum);
    sum -= kDelta;
  }
  IEPutLE32(Block, A);
  IEPutLE32(Block + 4, B);
}

// The next block's key: four draws, in drawing order k0, k1, k2, k3.
inline TKeyWords DrawKey(TIERandomGenerator& G) {
  TKeyWords K;
  K.k0 = G.NextDWORD();
  K.k1 = G.NextDWORD();
  K.k2 = G.NextDWORD();
  K.k3 = G.NextDWORD();
  return K;
}

// Blocks are independent of each other (their keys are drawn in block
// order before any of them is ciphered), so a row is ciphered kLanes blocks
// at a time: the rounds run over arrays of words, which the compiler turns
// into vector operations. The arithmetic per block is exactly that of
// EncryptWords / DecryptWords.
constexpr int kLanes = 16;

struct TBatch {
  uint32_t A[kLanes], B[kLanes], K0[kLanes], K1[kLanes], K2[kLanes], K3[kLanes];
};

template <bool Decrypting> void CipherBatch(TBatch& T) {
  if (!Decrypting) {
    uint32_t sum = 0;
    for (int i = 0; i < 32; ++i) {
      sum += kDelta;
      for (int j = 0; j < kLanes; ++j) T.A[j] += TeaRound(T.B[j], T.K0[j], T.K1[j], sum);
      for (int j = 0; j < kLanes; ++j) T.B[j] += TeaRound(T.A[j], T.K2[j], T.K3[j], sum);
    }
  } else {
    uint32_t sum = kDecryptSum;
    for (int i = 0; i < 32; ++i) {
      for (int j = 0; j < kLanes; ++j) T.B[j] -= TeaRound(T.A[j], T.K2[j], T.K3[j], sum);
      for (int j = 0; j < kLanes; ++j) T.A[j] -= TeaRound(T.B[j], T.K0[j], T.K1[j], sum);
      sum -= kDelta;
    }
  }
}

// Runs the block function over every full 8-byte block of every row, top row
// first, left to right (NextKey gives each block's key in that order), and
// XORs each row's short tail with the first key bytes (the same in both
// directions).
template <bool Decrypting, class TNextKey>
void CipherRows(TIEBitmap& Bitmap, const TIEKey128& Key, const TIECipherProgress& OnProgress, void* Sender,
                TNextKey&& NextKey) {
  if (Bitmap.IsEmpty()) return;
  const int Height = Bitmap.Height();
  // The bytes that hold pixels; the row's alignment padding stays as it is.
  const size_t L = ((size_t)Bitmap.Width() * (size_t)Bitmap.BitCount() + 7) / 8;
  const size_t Blocks = L / 8, Full = Blocks * 8;
  TBatch T{};
  for (int r = 0; r < Height; ++r) {
    uint8_t* Row = Bitmap.GetScanLine(r);
    for (size_t First = 0; First < Blocks; First += kLanes) {
      const int n = (int)std::min<size_t>(kLanes, Blocks - First);
      uint8_t* p = Row + First * 8;
      for (int j = 0; j < n; ++j) {
        T.A[j] = IEGetLE32(p + 8 * j);
        T.B[j] = IEGetLE32(p + 8 * j + 4);
        const TKeyWords K = NextKey();
        T.K0[j] = K.k0, T.K1[j] = K.k1, T.K2[j] = K.k2, T.K3[j] = K.k3;
      }
      CipherBatch<Decrypting>(T);  // lanes beyond n carry stale words and are not stored
      for (int j = 0; j < n; ++j) {
        IEPutLE32(p + 8 * j, T.A[j]);
        IEPutLE32(p + 8 * j + 4, T.B[j]);
      }
    }
    for (size_t p = Full; p < L; ++p) Row[p] ^= Key[p - Full];
    if (OnProgress) OnProgress(Sender, (int)((int64_t)r * 100 / Height));
  }
}

}  // namespace

void TeaEncryptBlock(const uint8_t* Source, uint8_t* Destination, const uint8_t* Key) {
  uint8_t Buf[8];
  std::memcpy(Buf, Source, 8);
  EncryptWords(Buf, WordsOf(Key));
  std::memcpy(Destination, Buf, 8);
}

void TeaDecryptBlock(const uint8_t* Source, uint8_t* Destination, const uint8_t* Key) {
  uint8_t Buf[8];
  std::memcpy(Buf, Source, 8);
  DecryptWords(Buf, WordsOf(Key));
  std::memcpy(Destination, Buf, 8);
}

namespace {

template <bool Decrypting>
void BitmapTEA(TIEBitmap& Bitmap, const TIEKey128& Key, const TIECipherProgress& OnProgress, void* Sender) {
  const TKeyWords K = WordsOf(Key.data());
  CipherRows<Decrypting>(Bitmap, Key, OnProgress, Sender, [&] { return K; });
}

// ieeaTEA2: the stream is seeded with the key's words and runs on from row
// to row; each full block draws its own four words, short tails draw none.
template <bool Decrypting>
void BitmapTEA2(TIEBitmap& Bitmap, const TIEKey128& Key, const TIECipherProgress& OnProgress, void* Sender) {
  const TKeyWords K = WordsOf(Key.data());
  TIERandomGenerator G(K.k0, K.k1, K.k2, K.k3);
  CipherRows<Decrypting>(Bitmap, Key, OnProgress, Sender, [&] { return DrawKey(G); });
}

}  // namespace

void EncryptBitmapTEA(TIEBitmap& Bitmap, const TIEKey128& Key, const TIECipherProgress& OnProgress, void* Sender) {
  BitmapTEA<false>(Bitmap, Key, OnProgress, Sender);
}
void DecryptBitmapTEA(TIEBitmap& Bitmap, const TIEKey128& Key, const TIECipherProgress& OnProgress, void* Sender) {
  BitmapTEA<true>(Bitmap, Key, OnProgress, Sender);
}
void EncryptBitmapTEA2(TIEBitmap& Bitmap, const TIEKey128& Key, const TIECipherProgress& OnProgress, void* Sender) {
  BitmapTEA2<false>(Bitmap, Key, OnProgress, Sender);
}
void DecryptBitmapTEA2(TIEBitmap& Bitmap, const TIEKey128& Key, const TIECipherProgress& OnProgress, void* Sender) {
  BitmapTEA2<true>(Bitmap, Key, OnProgress, Sender);
}
