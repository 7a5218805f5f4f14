// The image cipher: scrambles the pixel bytes of a bitmap with a 128-bit key
// and restores them with the same key. Only pixel bytes change: size, pixel
// format and palette stay, and nothing marks an image as enciphered, so
// whoever deciphers must know the password and the algorithm.
//
// The arithmetic is fixed for good: images enciphered by any release must
// stay readable. In particular the round function is NOT the one of the
// published block cipher of this family (see TeaRound in iecipher.cpp), and
// the per-block keys of ieeaTEA2 come from an xorshift128 stream seeded with
// the key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

class TIEBitmap;

enum TIEEncryptionAlgorithm : int32_t {
  ieeaTEA = 0,   // one key for every block
  ieeaTEA2 = 1,  // a fresh key for every block, drawn from TIERandomGenerator
};

// 16 key bytes; read as four little-endian words k0..k3.
using TIEKey128 = std::array<uint8_t, 16>;

// Marsaglia's xorshift128 (shifts 11, 19, 8); x, y, z, w is the whole state.
class TIERandomGenerator {
public:
  uint32_t x = 123456789, y = 362436069, z = 521288629, w = 88675123;

  TIERandomGenerator() = default;
  // The state taken unchanged.
  TIERandomGenerator(uint32_t Seed1, uint32_t Seed2, uint32_t Seed3, uint32_t Seed4)
      : x(Seed1), y(Seed2), z(Seed3), w(Seed4) {}
  // The default seeds mixed with one integer.
  explicit TIERandomGenerator(int32_t Seed);
  // The default seeds mixed with every byte of Seed.
  explicit TIERandomGenerator(const std::string& Seed);

  uint32_t NextDWORD();
  // Two draws: the first gives the high word, the second the low word.
  uint64_t NextINT64();
};

// The key of a password given as 8-bit text (its bytes as they stand).
TIEKey128 PasskeyToKey128(const std::string& Passkey);

// The password bytes of a UTF-8 text as the image window hands them to the
// cipher: Windows-1252 when every character exists there, else the UTF-8
// bytes themselves (a lossy conversion would give many passwords one key).
std::string CipherPasskeyBytes(const std::string& Utf8Text);

// One 8-byte block; Source and Destination may be the same buffer.
void TeaEncryptBlock(const uint8_t* Source, uint8_t* Destination, const uint8_t* Key);
void TeaDecryptBlock(const uint8_t* Source, uint8_t* Destination, const uint8_t* Key);

// Called after each row with the row index's share of the height (0..99).
using TIECipherProgress = std::function<void(void* Sender, int Percent)>;

// The row ciphers: every row's first ceil(width x bits per pixel / 8) bytes
// in 8-byte blocks, a shorter tail XORed with the key's first bytes. The
// padding after those bytes is never touched.
void EncryptBitmapTEA(TIEBitmap& Bitmap, const TIEKey128& Key, const TIECipherProgress& OnProgress = {},
                      void* Sender = nullptr);
void DecryptBitmapTEA(TIEBitmap& Bitmap, const TIEKey128& Key, const TIECipherProgress& OnProgress = {},
                      void* Sender = nullptr);
void EncryptBitmapTEA2(TIEBitmap& Bitmap, const TIEKey128& Key, const TIECipherProgress& OnProgress = {},
                       void* Sender = nullptr);
void DecryptBitmapTEA2(TIEBitmap& Bitmap, const TIEKey128& Key, const TIECipherProgress& OnProgress = {},
                       void* Sender = nullptr);
