// MD5 as RFC 1321 describes it: 64-byte blocks of 16 little-endian words,
// four rounds of sixteen steps each, the length in bits appended after the
// padding.
#include "platform/rtl/md5.h"

namespace {

// Indexed by the step number i in AddBlock, so the order of the entries is part of the algorithm.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// The left rotations of each round's four steps.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// N comes from kShift, which holds 4 to 23, so neither shift reaches 32, which is undefined for a
// 32-bit value.
uint32_t RotateLeft(uint32_t X, int N) { return (X << N) | (X >> (32 - N)); }

void AddBlock(uint32_t State[4], const uint8_t* Block) {
  uint32_t M[16];
  // The words are built from single bytes, so neither the host's byte order nor the alignment of
  // Block matters: bytes 01 02 03 04 give 0x04030201.
  for (int i = 0; i < 16; ++i)
    M[i] = uint32_t(Block[4 * i]) | uint32_t(Block[4 * i + 1]) << 8 | uint32_t(Block[4 * i + 2]) << 16 |
           uint32_t(Block[4 * i + 3]) << 24;
  uint32_t A = State[0], B = State[1], C = State[2], D = State[3];
  for (int i = 0; i < 64; ++i) {
    const int Round = i / 16;
    uint32_t F;
    int Word;
    switch (Round) {
      case 0: F = (B & C) | (~B & D); Word = i; break;
      case 1: F = (D & B) | (~D & C); Word = (5 * i + 1) % 16; break;
      case 2: F = B ^ C ^ D; Word = (3 * i + 5) % 16; break;
      default: F = C ^ (B | ~D); Word = (7 * i) % 16; break;
    }
    // Next is computed from the four old values before they move along, and the sums wrap modulo
    // 2^32. Step 17, for instance, is in round 1, takes word (5 * 17 + 1) % 16 = 6 and rotates by
    // 9.
    const uint32_t Next = B + RotateLeft(A + F + kSine[i] + M[Word], kShift[Round][i % 4]);
    A = D;
    D = C;
    C = B;
    B = Next;
  }
  // Adding to the incoming state chains the blocks, so they must be passed in order.
  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
}

}  // namespace

std::array<uint8_t, 16> IEMd5(const void* Data, size_t Size) {
  uint32_t State[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* Bytes = static_cast<const uint8_t*>(Data);
  size_t Done = 0;
  for (; Size - Done >= 64; Done += 64) AddBlock(State, Bytes + Done);
  // The rest, the 0x80 byte, zeros up to 56 bytes of the last block and the
  // length in bits (modulo 2^64, little-endian): one or two blocks.
  uint8_t Tail[128] = {};
  const size_t Rest = Size - Done;
  for (size_t i = 0; i < Rest; ++i) Tail[i] = Bytes[Done + i];
  Tail[Rest] = 0x80;
  // After 55 leftover bytes the 0x80 byte and the 8 length bytes just fill 64; 56 would need 65,
  // hence the second block.
  const size_t TailSize = Rest < 56 ? 64 : 128;
  const uint64_t Bits = uint64_t(Size) * 8;
  for (int i = 0; i < 8; ++i) Tail[TailSize - 8 + i] = uint8_t(Bits >> (8 * i));
  for (size_t At = 0; At < TailSize; At += 64) AddBlock(State, Tail + At);
  std::array<uint8_t, 16> Digest;
  // Low byte first: Digest[5] is bits 8 to 15 of State[1].
  for (int i = 0; i < 16; ++i) Digest[i] = uint8_t(State[i / 4] >> (8 * (i % 4)));
  return Digest;
}

std::string IEMd5Hex(std::string_view Text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string Hex;
  for (uint8_t Byte : IEMd5(Text.data(), Text.size())) {
    Hex += kDigits[Byte >> 4];
    Hex += kDigits[Byte & 15];
  }
  return Hex;
}
