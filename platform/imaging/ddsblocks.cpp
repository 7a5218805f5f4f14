// 4x4 block decoders (BC1-BC7) and the BC1/BC3 encoders of the DDS codec.
//
// The interpolations of BC1-BC5 use truncating integer division, the
// common decoders' rounding, so decoded files match other readers byte for
// byte; BC6H and BC7 follow the format's exact integer formulas.
#include "platform/imaging/ddsblocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/rtl/bytereader.h"

namespace lmr::imaging::dds {

namespace {

// Which subset each pixel of a block belongs to, two bits per pixel (pixel
// 0 in the low bits), for the 64 two-subset and 64 three-subset shapes that
// BC6H and BC7 share.
static const uint32_t kPartition2[64] = {
0x50505050, 0x40404040, 0x54545454, 0x54505040, 0x50404000, 0x55545450, 0x55545040, 0x54504000, 0x50400000,
0x55555450, 0x55544000, 0x54400000, 0x55555440, 0x55550000, 0x55555500, 0x55000000, 0x55150100, 0x00004054,
0x15010000, 0x00405054, 0x00004050, 0x15050100, 0x05010000, 0x40505054, 0x00404050, 0x05010100, 0x14141414,
0x05141450, 0x01155440, 0x00555500, 0x15014054, 0x05414150, 0x44444444, 0x55005500, 0x11441144, 0x05055050,
0x05500550, 0x11114444, 0x41144114, 0x44111144, 0x15055054, 0x01055040, 0x05041050, 0x05455150, 0x14414114,
0x50050550, 0x41411414, 0x00141400, 0x00041504, 0x00105410, 0x10541000, 0x04150400, 0x50410514, 0x41051450,
0x05415014, 0x14054150, 0x41050514, 0x41505014, 0x40011554, 0x54150140, 0x50505500, 0x00555050, 0x15151010,
0x54540404};
// Here the two bits run from 0 to 2. In shape 0, 0xAA685050, pixel 3 has the bits 01 and pixel 15
// the bits 10, so they lie in the second and third subsets.
static const uint32_t kPartition3[64] = {
0xAA685050, 0x6A5A5040, 0x5A5A4200, 0x5450A0A8, 0xA5A50000, 0xA0A05050, 0x5555A0A0, 0x5A5A5050, 0xAA550000,
0xAA555500, 0xAAAA5500, 0x90909090, 0x94949494, 0xA4A4A4A4, 0xA9A59450, 0x2A0A4250, 0xA5945040, 0x0A425054,
0xA5A5A500, 0x55A0A0A0, 0xA8A85454, 0x6A6A4040, 0xA4A45000, 0x1A1A0500, 0x0050A4A4, 0xAAA59090, 0x14696914,
0x69691400, 0xA08585A0, 0xAA821414, 0x50A4A450, 0x6A5A0200, 0xA9A58000, 0x5090A0A8, 0xA8A09050, 0x24242424,
0x00AA5500, 0x24924924, 0x24499224, 0x50A50A50, 0x500AA550, 0xAAAA4444, 0x66660000, 0xA5A0A5A0, 0x50A050A0,
0x69286928, 0x44AAAA44, 0x66666600, 0xAA444444, 0x54A854A8, 0x95809580, 0x96969600, 0xA85454A8, 0x80959580,
0xAA141414, 0x96960000, 0xAAAA1414, 0xA05050A0, 0xA0A5A5A0, 0x96000000, 0x40804080, 0xA9A8A9A8, 0xAAAAAA44,
0x2A4A5254};

// The pixel whose index is stored one bit shorter, of the second subset of
// two and of the second and third subsets of three (the first subset's is
// pixel 0).
const uint8_t kAnchor2[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8,  2,  2, 8,
                              8,  15, 2,  8,  2,  2,  8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2, 2,
                              2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15};
// Anchors of the second subset; for shape 0 this is pixel 3.
const uint8_t kAnchor3a[64] = {3,  3, 15, 15, 8,  3,  15, 15, 8, 8,  6,  6,  6,  5,  3,  3,  3,  3,  8,  15, 3, 3,
                               6,  10, 5, 8,  8,  6,  8,  5,  15, 15, 8, 15, 3, 5,  6,  10, 8,  15, 15, 3,  15, 5,
                               15, 15, 15, 15, 3, 15, 5,  5,  5,  8,  5, 10, 5,  10, 8,  13, 15, 12, 3,  3};
// Anchors of the third subset; for shape 0 this is pixel 15.
const uint8_t kAnchor3b[64] = {15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8,  15, 3, 15, 8,
                               15, 8,  3,  15, 6,  10, 15, 15, 10, 8,  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8, 15,
                               3,  6,  6,  8,  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8};

// Weights of the second end point in 64ths, by index width. The first and last entries are 0 and
// 64, so both end points can be reproduced exactly.
const int kWeights2[4] = {0, 21, 43, 64};
const int kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
const int kWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

inline const int* WeightsOf(int Bits) { return Bits == 2 ? kWeights2 : Bits == 3 ? kWeights3 : kWeights4; }
// For example, two-subset shape 13 is 0x55550000: pixels 0 to 7 have the bits 00 and pixels 8 to
// 15 the bits 01, which splits the block into an upper and a lower half.
inline int SubsetOf(const uint32_t* Table, int Shape, int Pixel) { return (Table[Shape] >> (2 * Pixel)) & 3; }

// The 128 bits of a block, read from the lowest bit up.
struct TBlockBits {
  // Both halves are loaded little-endian, so bit 0 of the block's first byte is the first one
  // read. Pos counts the bits used so far, and fields must therefore be read in their stored
  // order.
  uint64_t Lo, Hi;
  int Pos = 0;
  explicit TBlockBits(const uint8_t* Block) : Lo(IEGetLE64(Block)), Hi(IEGetLE64(Block + 8)) {}
  // N is 1..16; reads past bit 127 give zeros.
  uint32_t Get(int N) {
    // A field that straddles the halves is joined in the last branch: at Pos 60 with N 6, four
    // bits come from Lo and two from Hi shifted up by 4. That branch has Pos above 48, so its
    // shift by 64 - Pos stays below 64.
    uint64_t V;
    if (Pos >= 128)
      V = 0;
    else if (Pos >= 64)
      V = Hi >> (Pos - 64);
    else if (Pos + N <= 64)
      V = Lo >> Pos;
    else
      V = (Lo >> Pos) | (Hi << (64 - Pos));
    Pos += N;
    return uint32_t(V) & ((1u << N) - 1);
  }
};

// The top bits are repeated at the bottom so that the full range is reached: 31 becomes 248 + 7 =
// 255, 16 becomes 128 + 4 = 132, and 0 stays 0. The bytes are written in the order B, G, R, A.
inline void Expand565(uint16_t V, uint8_t* Bgra) {
  int R = (V >> 11) & 31, G = (V >> 5) & 63, B = V & 31;
  Bgra[0] = uint8_t((B << 3) | (B >> 2));
  Bgra[1] = uint8_t((G << 2) | (G >> 4));
  Bgra[2] = uint8_t((R << 3) | (R >> 2));
  Bgra[3] = 255;
}

// The four colours of a BC1 colour block.
void BC1Palette(uint16_t C0, uint16_t C1, bool FourColour, uint8_t Pal[4][4]) {
  Expand565(C0, Pal[0]);
  Expand565(C1, Pal[1]);
  // The packed words are compared, not the colours they expand to. Without FourColour, C0 <= C1
  // selects three colours, with index 3 as transparent black.
  if (C0 > C1 || FourColour) {
    for (int c = 0; c < 3; ++c) {
      // With 100 and 50 in a channel the two steps are 250 / 3 = 83 and 200 / 3 = 66.
      Pal[2][c] = uint8_t((2 * Pal[0][c] + Pal[1][c]) / 3);
      Pal[3][c] = uint8_t((Pal[0][c] + 2 * Pal[1][c]) / 3);
    }
    Pal[2][3] = Pal[3][3] = 255;
  } else {
    for (int c = 0; c < 3; ++c) Pal[2][c] = uint8_t((Pal[0][c] + Pal[1][c]) / 2);
    Pal[2][3] = 255;
    std::memset(Pal[3], 0, 4);
  }
}

// The eight values of a BC4 channel block.
void BC4Values(int A0, int A1, int Vals[8]) {
  Vals[0] = A0;
  Vals[1] = A1;
  // The order of the end points selects the mode. 70 and 0 give 60, 50, 40, 30, 20, 10 as the
  // steps between; 50 and 100 give 60, 70, 80, 90 and then fixed 0 and 255. Equal end points take
  // the second form.
  if (A0 > A1) {
    for (int i = 1; i < 7; ++i) Vals[i + 1] = ((7 - i) * A0 + i * A1) / 7;
  } else {
    for (int i = 1; i < 5; ++i) Vals[i + 1] = ((5 - i) * A0 + i * A1) / 5;
    Vals[6] = 0;
    Vals[7] = 255;
  }
}

}  // namespace

void DecodeBC1(const uint8_t* Block, uint8_t* Out, bool FourColour) {
  uint8_t Pal[4][4];
  BC1Palette(IEGetLE16(Block), IEGetLE16(Block + 2), FourColour, Pal);
  // Two bits per pixel, pixel 0 in the lowest. All four bytes of the 16 pixels are written, so
  // separately stored alpha has to be decoded after this call.
  uint32_t Idx = IEGetLE32(Block + 4);
  for (int i = 0; i < 16; ++i) std::memcpy(Out + 4 * i, Pal[(Idx >> (2 * i)) & 3], 4);
}

void DecodeBC2Alpha(const uint8_t* Block, uint8_t* Out) {
  uint64_t Bits = IEGetLE64(Block);
  // Multiplying by 17 spreads four bits over the byte: 15 becomes 255 and 8 becomes 136. Just the
  // alpha bytes are written, and the colours stay as they were.
  for (int i = 0; i < 16; ++i) Out[4 * i + 3] = uint8_t(((Bits >> (4 * i)) & 15) * 17);
}

void DecodeBC4Channel(const uint8_t* Block, uint8_t* Out, int Channel, bool Signed) {
  // The 48 index bits follow the two end point bytes, three bits per pixel with pixel 0 lowest.
  uint64_t Bits = uint64_t(IEGetLE16(Block + 2)) | (uint64_t(IEGetLE32(Block + 4)) << 16);
  uint8_t Vals[8];
  if (!Signed) {
    int V[8];
    BC4Values(Block[0], Block[1], V);
    for (int k = 0; k < 8; ++k) Vals[k] = uint8_t(V[k]);
  } else {
    // Signed end points stand for -1..1 (-128 is -1 as well); the values
    // are interpolated there and mapped to 0..255.
    int S0 = std::max(-127, int(int8_t(Block[0]))), S1 = std::max(-127, int(int8_t(Block[1])));
    double V[8] = {double(S0), double(S1)};
    // Compared after the clamp, so -127 and -128 count as equal and take the six-value form.
    if (S0 > S1) {
      for (int i = 1; i < 7; ++i) V[i + 1] = ((7 - i) * S0 + i * S1) / 7.0;
    } else {
      for (int i = 1; i < 5; ++i) V[i + 1] = ((5 - i) * S0 + i * S1) / 5.0;
      V[6] = -127;
      V[7] = 127;
    }
    // Maps -127..127 onto 0..255 with rounding: -127 gives 0, 0 gives 127.5 + 0.5 = 128, and 127
    // gives 255.
    for (int k = 0; k < 8; ++k) Vals[k] = uint8_t(std::floor((V[k] + 127.0) * 255.0 / 254.0 + 0.5));
  }
  // One byte per pixel is written, so two blocks can be decoded into different channels of the
  // same output; the remaining bytes are left to the caller.
  for (int i = 0; i < 16; ++i) Out[4 * i + Channel] = Vals[(Bits >> (3 * i)) & 7];
}

// ---- BC6H ----

namespace {

// One run of bits of a BC6H mode's header: Count bits of end point Field
// (channel * 4 + end point, end points w x y z), stored from bit Shift up.
struct TBC6Seg {
  uint8_t Field, Shift, Count;
};
// The values run channel by channel in steps of four, which lets DecodeBC6H find a channel's end
// points at Ep + 4 * c.
enum : uint8_t { R0, R1, R2, R3, G0, G1, G2, G3, B0, B1, B2, B3 };

struct TBC6Mode {
  // When set, the end points after the first are signed differences from it, DeltaBits wide per
  // channel (R, G, B); otherwise they are stored whole and DeltaBits is not read.
  bool Transformed;
  int Regions;
  int EndPointBits;
  int DeltaBits[3];
  // Has to match the entries listed in Segs, because the shape and the indices are read right
  // after the last one. In mode 0 the segments hold 75 bits; with 2 mode bits, 5 shape bits and 46
  // index bits that makes 128.
  int SegCount;
  TBC6Seg Segs[40];
};

// Header layouts of the fourteen modes; the key is the mode value (two bits
// for the first two modes, five for the others).
const TBC6Mode* BC6ModeOf(int Mode) {
  // An end point can be split over several runs: here bit 4 of G2 comes first in the header and
  // its bits 0 to 3 follow much later.
  static const TBC6Mode M0 = {true, 2, 10, {5, 5, 5}, 19,
                              {{G2, 4, 1}, {B2, 4, 1}, {B3, 4, 1}, {R0, 0, 10}, {G0, 0, 10}, {B0, 0, 10}, {R1, 0, 5},
                               {G3, 4, 1}, {G2, 0, 4}, {G1, 0, 5}, {B3, 0, 1}, {G3, 0, 4}, {B1, 0, 5}, {B3, 1, 1},
                               {B2, 0, 4}, {R2, 0, 5}, {B3, 2, 1}, {R3, 0, 5}, {B3, 3, 1}}};
  static const TBC6Mode M1 = {true, 2, 7, {6, 6, 6}, 23,
                              {{G2, 5, 1}, {G3, 4, 1}, {G3, 5, 1}, {R0, 0, 7}, {B3, 0, 1}, {B3, 1, 1}, {B2, 4, 1},
                               {G0, 0, 7}, {B2, 5, 1}, {B3, 2, 1}, {G2, 4, 1}, {B0, 0, 7}, {B3, 3, 1}, {B3, 5, 1},
                               {B3, 4, 1}, {R1, 0, 6}, {G2, 0, 4}, {G1, 0, 6}, {G3, 0, 4}, {B1, 0, 6}, {B2, 0, 4},
                               {R2, 0, 6}, {R3, 0, 6}}};
  static const TBC6Mode M2 = {true, 2, 11, {5, 4, 4}, 18,
                              {{R0, 0, 10}, {G0, 0, 10}, {B0, 0, 10}, {R1, 0, 5}, {R0, 10, 1}, {G2, 0, 4}, {G1, 0, 4},
                               {G0, 10, 1}, {B3, 0, 1}, {G3, 0, 4}, {B1, 0, 4}, {B0, 10, 1}, {B3, 1, 1}, {B2, 0, 4},
                               {R2, 0, 5}, {B3, 2, 1}, {R3, 0, 5}, {B3, 3, 1}}};
  static const TBC6Mode M6 = {true, 2, 11, {4, 5, 4}, 20,
                              {{R0, 0, 10}, {G0, 0, 10}, {B0, 0, 10}, {R1, 0, 4}, {R0, 10, 1}, {G3, 4, 1}, {G2, 0, 4},
                               {G1, 0, 5}, {G0, 10, 1}, {G3, 0, 4}, {B1, 0, 4}, {B0, 10, 1}, {B3, 1, 1}, {B2, 0, 4},
                               {R2, 0, 4}, {B3, 0, 1}, {B3, 2, 1}, {R3, 0, 4}, {G2, 4, 1}, {B3, 3, 1}}};
  static const TBC6Mode M10 = {true, 2, 11, {4, 4, 5}, 20,
                               {{R0, 0, 10}, {G0, 0, 10}, {B0, 0, 10}, {R1, 0, 4}, {R0, 10, 1}, {B2, 4, 1}, {G2, 0, 4},
                                {G1, 0, 4}, {G0, 10, 1}, {B3, 0, 1}, {G3, 0, 4}, {B1, 0, 5}, {B0, 10, 1}, {B2, 0, 4},
                                {R2, 0, 4}, {B3, 1, 1}, {B3, 2, 1}, {R3, 0, 4}, {B3, 4, 1}, {B3, 3, 1}}};
  static const TBC6Mode M14 = {true, 2, 9, {5, 5, 5}, 19,
                               {{R0, 0, 9}, {B2, 4, 1}, {G0, 0, 9}, {G2, 4, 1}, {B0, 0, 9}, {B3, 4, 1}, {R1, 0, 5},
                                {G3, 4, 1}, {G2, 0, 4}, {G1, 0, 5}, {B3, 0, 1}, {G3, 0, 4}, {B1, 0, 5}, {B3, 1, 1},
                                {B2, 0, 4}, {R2, 0, 5}, {B3, 2, 1}, {R3, 0, 5}, {B3, 3, 1}}};
  static const TBC6Mode M18 = {true, 2, 8, {6, 5, 5}, 19,
                               {{R0, 0, 8}, {G3, 4, 1}, {B2, 4, 1}, {G0, 0, 8}, {B3, 2, 1}, {G2, 4, 1}, {B0, 0, 8},
                                {B3, 3, 1}, {B3, 4, 1}, {R1, 0, 6}, {G2, 0, 4}, {G1, 0, 5}, {B3, 0, 1}, {G3, 0, 4},
                                {B1, 0, 5}, {B3, 1, 1}, {B2, 0, 4}, {R2, 0, 6}, {R3, 0, 6}}};
  static const TBC6Mode M22 = {true, 2, 8, {5, 6, 5}, 21,
                               {{R0, 0, 8}, {B3, 0, 1}, {B2, 4, 1}, {G0, 0, 8}, {G2, 5, 1}, {G2, 4, 1}, {B0, 0, 8},
                                {G3, 5, 1}, {B3, 4, 1}, {R1, 0, 5}, {G3, 4, 1}, {G2, 0, 4}, {G1, 0, 6}, {G3, 0, 4},
                                {B1, 0, 5}, {B3, 1, 1}, {B2, 0, 4}, {R2, 0, 5}, {B3, 2, 1}, {R3, 0, 5}, {B3, 3, 1}}};
  static const TBC6Mode M26 = {true, 2, 8, {5, 5, 6}, 21,
                               {{R0, 0, 8}, {B3, 1, 1}, {B2, 4, 1}, {G0, 0, 8}, {B2, 5, 1}, {G2, 4, 1}, {B0, 0, 8},
                                {B3, 5, 1}, {B3, 4, 1}, {R1, 0, 5}, {G3, 4, 1}, {G2, 0, 4}, {G1, 0, 5}, {B3, 0, 1},
                                {G3, 0, 4}, {B1, 0, 6}, {B2, 0, 4}, {R2, 0, 5}, {B3, 2, 1}, {R3, 0, 5}, {B3, 3, 1}}};
  static const TBC6Mode M30 = {false, 2, 6, {6, 6, 6}, 23,
                               {{R0, 0, 6}, {G3, 4, 1}, {B3, 0, 1}, {B3, 1, 1}, {B2, 4, 1}, {G0, 0, 6}, {G2, 5, 1},
                                {B2, 5, 1}, {B3, 2, 1}, {G2, 4, 1}, {B0, 0, 6}, {G3, 5, 1}, {B3, 3, 1}, {B3, 5, 1},
                                {B3, 4, 1}, {R1, 0, 6}, {G2, 0, 4}, {G1, 0, 6}, {G3, 0, 4}, {B1, 0, 6}, {B2, 0, 4},
                                {R2, 0, 6}, {R3, 0, 6}}};
  // With one region there is no shape: 5 mode bits, 60 end point bits and 63 index bits fill the
  // block.
  static const TBC6Mode M3 = {
      false, 1, 10, {10, 10, 10}, 6, {{R0, 0, 10}, {G0, 0, 10}, {B0, 0, 10}, {R1, 0, 10}, {G1, 0, 10}, {B1, 0, 10}}};
  static const TBC6Mode M7 = {true, 1, 11, {9, 9, 9}, 9,
                              {{R0, 0, 10}, {G0, 0, 10}, {B0, 0, 10}, {R1, 0, 9}, {R0, 10, 1}, {G1, 0, 9}, {G0, 10, 1},
                               {B1, 0, 9}, {B0, 10, 1}}};
  // The high bits of the last two modes are stored in reverse order.
  static const TBC6Mode M11 = {true, 1, 12, {8, 8, 8}, 12,
                               {{R0, 0, 10}, {G0, 0, 10}, {B0, 0, 10}, {R1, 0, 8}, {R0, 11, 1}, {R0, 10, 1}, {G1, 0, 8},
                                {G0, 11, 1}, {G0, 10, 1}, {B1, 0, 8}, {B0, 11, 1}, {B0, 10, 1}}};
  // The first end point has 16 bits and the second is a 4-bit difference. Bits 15 down to 10 come
  // one at a time, hence the single-bit segments.
  static const TBC6Mode M15 = {
      true, 1, 16, {4, 4, 4}, 24,
      {{R0, 0, 10}, {G0, 0, 10}, {B0, 0, 10}, {R1, 0, 4}, {R0, 15, 1}, {R0, 14, 1}, {R0, 13, 1}, {R0, 12, 1},
       {R0, 11, 1}, {R0, 10, 1}, {G1, 0, 4}, {G0, 15, 1}, {G0, 14, 1}, {G0, 13, 1}, {G0, 12, 1}, {G0, 11, 1},
       {G0, 10, 1}, {B1, 0, 4}, {B0, 15, 1}, {B0, 14, 1}, {B0, 13, 1}, {B0, 12, 1}, {B0, 11, 1}, {B0, 10, 1}}};
  switch (Mode) {
    case 0: return &M0;
    case 1: return &M1;
    case 2: return &M2;
    case 6: return &M6;
    case 10: return &M10;
    case 14: return &M14;
    case 18: return &M18;
    case 22: return &M22;
    case 26: return &M26;
    case 30: return &M30;
    case 3: return &M3;
    case 7: return &M7;
    case 11: return &M11;
    case 15: return &M15;
  }
  // Reached for the five-bit values 19, 23, 27 and 31, which have no layout.
  return nullptr;
}

inline int SignExtend(int V, int Bits) {
  int Sign = 1 << (Bits - 1);
  // Higher bits are dropped first, so the flip and subtraction work on the field alone. With 5
  // bits, 31 becomes 15 - 16 = -1, and 15 becomes 31 - 16 = 15.
  V &= (1 << Bits) - 1;
  return (V ^ Sign) - Sign;
}

int BC6Unquantize(int V, int Bits, bool Signed) {
  if (!Signed) {
    // Sixteen-bit end points already span the full range. For narrower ones 0 and the largest
    // value map to the exact ends, and the rest to the middle of their step: 512 in 10 bits
    // becomes 32800.
    if (Bits >= 15) return V;
    if (V == 0) return 0;
    if (V == (1 << Bits) - 1) return 0xFFFF;
    return ((V << 16) + 0x8000) >> Bits;
  }
  if (Bits >= 16) return V;
  bool Neg = V < 0;
  // The magnitude is scaled and the sign put back, so both signs are treated alike. In 10 bits,
  // 511 and -512 reach the limits 0x7FFF and -0x7FFF, and 256 becomes 16416.
  int A = Neg ? -V : V;
  int U;
  if (A == 0)
    U = 0;
  else if (A >= (1 << (Bits - 1)) - 1)
    U = 0x7FFF;
  else
    U = ((A << 15) + 0x4000) >> (Bits - 1);
  return Neg ? -U : U;
}

// A half-precision value as float.
float HalfToFloat(uint16_t H) {
  int Exp = (H >> 10) & 31, Man = H & 1023;
  float V;
  // An exponent of 0 marks zero and the subnormals, which lack the implied leading bit. Otherwise
  // 1024 is added for that bit, and the exponent drops by 15 for the bias and 10 for the fraction:
  // 0x3C00 is 1024 * 2^-10 = 1.
  if (Exp == 0)
    V = std::ldexp(float(Man), -24);
  else if (Exp == 31)
    V = Man ? NAN : INFINITY;
  else
    V = std::ldexp(float(Man | 1024), Exp - 25);
  return (H & 0x8000) ? -V : V;
}

inline uint8_t UnitToByte(float V) {
  if (!(V > 0.0f)) return 0;  // also NaN
  // Brightness above 1 is cut off here, so the high range of the format is not kept in the 8-bit
  // output.
  if (V >= 1.0f) return 255;
  // Truncated, as the common decoders do, so files match them exactly.
  return uint8_t(V * 255.0f);
}

}  // namespace

void DecodeBC6H(const uint8_t* Block, uint8_t* Out, bool Signed) {
  TBlockBits Bits(Block);
  // The values 0 and 1 are complete after two bits. Any other start takes three more bits above
  // them: 2 followed by 1 gives 2 | 4 = mode 6.
  int Mode = int(Bits.Get(2));
  if (Mode > 1) Mode |= int(Bits.Get(3)) << 2;
  const TBC6Mode* M = BC6ModeOf(Mode);
  if (M == nullptr) {
    // Reserved modes decode to black.
    for (int i = 0; i < 16; ++i) {
      Out[4 * i] = Out[4 * i + 1] = Out[4 * i + 2] = 0;
      Out[4 * i + 3] = 255;
    }
    return;
  }
  // Starts at zero because the header's runs are combined with OR.
  int Ep[12] = {};
  for (int s = 0; s < M->SegCount; ++s) {
    const TBC6Seg& Seg = M->Segs[s];
    Ep[Seg.Field] |= int(Bits.Get(Seg.Count)) << Seg.Shift;
  }
  // Stored after the end points, so it can be read just once the whole header has been consumed.
  int Shape = M->Regions == 2 ? int(Bits.Get(5)) : 0;
  int Ends = 2 * M->Regions;
  int Mask = (1 << M->EndPointBits) - 1;
  for (int c = 0; c < 3; ++c) {
    int* E = Ep + 4 * c;
    // The base must have its sign before the differences are added to it.
    if (Signed) E[0] = SignExtend(E[0], M->EndPointBits);
    for (int e = 1; e < Ends; ++e) {
      if (M->Transformed) {
        // The sum wraps within the end point's width: in 10 bits, 1020 + 7 = 1027 becomes 3. The
        // mask also clears the upper bits of a negative sum, so a signed format needs the sign
        // extended again.
        E[e] = (E[0] + SignExtend(E[e], M->DeltaBits[c])) & Mask;
        if (Signed) E[e] = SignExtend(E[e], M->EndPointBits);
      } else if (Signed) {
        E[e] = SignExtend(E[e], M->EndPointBits);
      }
    }
    // A separate pass after the differences are resolved, since these are added to the stored base
    // and not to its widened value.
    for (int e = 0; e < Ends; ++e) E[e] = BC6Unquantize(E[e], M->EndPointBits, Signed);
  }
  int IndexBits = M->Regions == 2 ? 3 : 4;
  const int* W = WeightsOf(IndexBits);
  int Anchor = M->Regions == 2 ? kAnchor2[Shape] : 0;
  for (int i = 0; i < 16; ++i) {
    int Region = M->Regions == 2 ? SubsetOf(kPartition2, Shape, i) : 0;
    // The top bit of an anchor's index is left out and taken as 0. Reading the full width there
    // would shift the indices of all later pixels.
    int N = (i == 0 || (M->Regions == 2 && i == Anchor)) ? IndexBits - 1 : IndexBits;
    int Wt = W[Bits.Get(N)];
    for (int c = 0; c < 3; ++c) {
      int A = Ep[4 * c + 2 * Region], B = Ep[4 * c + 2 * Region + 1];
      int V = ((64 - Wt) * A + Wt * B + 32) >> 6;
      // Scaling by 31/64, or 31/32 when signed, keeps the result among the finite half floats:
      // 0xFFFF and 0x7FFF both end at 0x7BFF, the largest one. A negative value is scaled as a
      // magnitude and gets the sign bit added.
      uint16_t H;
      if (!Signed)
        H = uint16_t((V * 31) >> 6);
      else
        H = V < 0 ? uint16_t(0x8000 | (((-V) * 31) >> 5)) : uint16_t((V * 31) >> 5);
      // Channel 0 is red and goes to byte 2, as the output is B, G, R, A.
      Out[4 * i + 2 - c] = UnitToByte(HalfToFloat(H));
    }
    Out[4 * i + 3] = 255;
  }
}

// ---- BC7 ----

namespace {

// Field widths in bits, with 0 for a field the mode lacks. EndPBits gives each end point its own
// extra low bit, SharedPBits one for both ends of a subset.
struct TBC7Mode {
  int Subsets, PartitionBits, RotationBits, IndexSelBits, ColorBits, AlphaBits, EndPBits, SharedPBits, IndexBits,
      IndexBits2;
};
// Indexed by mode number, and the widths have to add up to 128. Mode 6: 7 mode bits, 42 colour, 14
// alpha, 2 extra and 63 index bits.
const TBC7Mode kBC7Modes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0}};

inline int AnchorOf(int Subsets, int Shape, int Subset) {
  // Returns before any table is read, so blocks with a single subset, whose Shape is 0, need no
  // entry.
  if (Subset == 0) return 0;
  if (Subsets == 2) return kAnchor2[Shape];
  return Subset == 1 ? kAnchor3a[Shape] : kAnchor3b[Shape];
}

}  // namespace

void DecodeBC7(const uint8_t* Block, uint8_t* Out) {
  // The mode is the number of zero bits below the first set one: a first byte of 0x40 is mode 6.
  // The Get below then skips those zeros and the set bit.
  int Mode = 0;
  while (Mode < 8 && !(Block[0] & (1 << Mode))) ++Mode;
  if (Mode == 8) {
    // No mode bit: the format defines the block as transparent black.
    std::memset(Out, 0, 64);
    return;
  }
  const TBC7Mode& M = kBC7Modes[Mode];
  TBlockBits Bits(Block);
  Bits.Get(Mode + 1);
  int Shape = M.PartitionBits ? int(Bits.Get(M.PartitionBits)) : 0;
  int Rotation = M.RotationBits ? int(Bits.Get(M.RotationBits)) : 0;
  int IndexSel = M.IndexSelBits ? int(Bits.Get(M.IndexSelBits)) : 0;
  // End points: [subset * 2 + end][R, G, B, A].
  int Ep[6][4];
  int Ends = 2 * M.Subsets;
  // Stored by channel, all reds first, then greens and blues, so the channel has to be the outer
  // loop.
  for (int c = 0; c < 3; ++c)
    for (int e = 0; e < Ends; ++e) Ep[e][c] = int(Bits.Get(M.ColorBits));
  // Modes without alpha are opaque. Their 255 is left out of the extra bit and the widening below,
  // which both test ABits.
  for (int e = 0; e < Ends; ++e) Ep[e][3] = M.AlphaBits ? int(Bits.Get(M.AlphaBits)) : 255;
  int CBits = M.ColorBits, ABits = M.AlphaBits;
  if (M.EndPBits || M.SharedPBits) {
    int P[6];
    if (M.EndPBits)
      for (int e = 0; e < Ends; ++e) P[e] = int(Bits.Get(1));
    else
      for (int s = 0; s < M.Subsets; ++s) P[2 * s] = P[2 * s + 1] = int(Bits.Get(1));
    // The extra bit becomes the lowest bit of the channels of its end point, and the widths grow
    // by one to match. This has to happen before the widening to 8 bits.
    for (int e = 0; e < Ends; ++e)
      for (int c = 0; c < 4; ++c)
        if (c < 3 || ABits) Ep[e][c] = (Ep[e][c] << 1) | P[e];
    ++CBits;
    if (ABits) ++ABits;
  }
  for (int e = 0; e < Ends; ++e) {
    // Repeats the top bits at the bottom: with 7 bits, 64 becomes 128 | 1 = 129 and 127 becomes
    // 255. The table's widths are 5 to 8 by now, so neither shift is negative, and 8-bit values
    // pass unchanged.
    for (int c = 0; c < 3; ++c) Ep[e][c] = (Ep[e][c] << (8 - CBits)) | (Ep[e][c] >> (2 * CBits - 8));
    if (ABits) Ep[e][3] = (Ep[e][3] << (8 - ABits)) | (Ep[e][3] >> (2 * ABits - 8));
  }
  const uint32_t* Table = M.Subsets == 3 ? kPartition3 : kPartition2;
  int Idx[16], Idx2[16];
  // All first indices are stored before the second set, so both are collected before any pixel is
  // computed.
  for (int i = 0; i < 16; ++i) {
    int Subset = M.Subsets > 1 ? SubsetOf(Table, Shape, i) : 0;
    // Every subset has one anchor with a shorter index, so three subsets save three bits.
    int N = i == AnchorOf(M.Subsets, Shape, Subset) ? M.IndexBits - 1 : M.IndexBits;
    Idx[i] = int(Bits.Get(N));
  }
  // The modes with a second index set have one subset, so pixel 0 is its sole anchor.
  if (M.IndexBits2)
    for (int i = 0; i < 16; ++i) Idx2[i] = int(Bits.Get(i == 0 ? M.IndexBits2 - 1 : M.IndexBits2));
  for (int i = 0; i < 16; ++i) {
    int Subset = M.Subsets > 1 ? SubsetOf(Table, Shape, i) : 0;
    const int* E0 = Ep[2 * Subset];
    const int* E1 = Ep[2 * Subset + 1];
    int Wc, Wa;
    // With one index set, colour and alpha share a weight. With two, the selection bit decides
    // which set drives the colour: in mode 4 it gives the colour 3 bits and alpha 2 in place of
    // the reverse.
    if (!M.IndexBits2) {
      Wc = Wa = WeightsOf(M.IndexBits)[Idx[i]];
    } else if (IndexSel == 0) {
      Wc = WeightsOf(M.IndexBits)[Idx[i]];
      Wa = WeightsOf(M.IndexBits2)[Idx2[i]];
    } else {
      Wc = WeightsOf(M.IndexBits2)[Idx2[i]];
      Wa = WeightsOf(M.IndexBits)[Idx[i]];
    }
    int Px[4];
    for (int c = 0; c < 3; ++c) Px[c] = ((64 - Wc) * E0[c] + Wc * E1[c] + 32) >> 6;
    Px[3] = ((64 - Wa) * E0[3] + Wa * E1[3] + 32) >> 6;
    // Rotation 1, 2 or 3 swaps alpha with red, green or blue. It comes after the interpolation, so
    // the swapped channel has used alpha's end points and weights.
    if (Rotation) std::swap(Px[3], Px[Rotation - 1]);
    Out[4 * i] = uint8_t(Px[2]);
    Out[4 * i + 1] = uint8_t(Px[1]);
    Out[4 * i + 2] = uint8_t(Px[0]);
    Out[4 * i + 3] = uint8_t(Px[3]);
  }
}

// ---- Encoders ----
//
// The colour end points start on the block's principal axis (its extreme
// projections) and are then refined a few times by least squares for the
// indices they produced, keeping the best quantised pair; the result stays
// within a few tenths of a dB of exhaustive cluster fitting on photographs.

namespace {

inline int Clamp(int V, int Lo, int Hi) { return V < Lo ? Lo : V > Hi ? Hi : V; }

inline uint16_t Pack565(const float* Rgb) {
  // Rounded to the nearest step: 128 in red gives 15.56 and so 16. The clamp is needed because end
  // points computed from the axis or by least squares can lie outside 0..255.
  int R = Clamp(int(Rgb[0] * (31.0f / 255.0f) + 0.5f), 0, 31);
  int G = Clamp(int(Rgb[1] * (63.0f / 255.0f) + 0.5f), 0, 63);
  int B = Clamp(int(Rgb[2] * (31.0f / 255.0f) + 0.5f), 0, 31);
  return uint16_t((R << 11) | (G << 5) | B);
}

// Assigns each pixel its nearest palette colour; answers the squared error.
// With C0 == C1 a BC1 block is in three-colour mode, so only index 0 is used.
int AssignColours(const int Px[16][3], uint16_t C0, uint16_t C1, bool FourColour, uint32_t& Indices) {
  uint8_t Pal[4][4];
  BC1Palette(C0, C1, FourColour, Pal);
  // In four-colour mode equal end points make all four entries the same, so trying one of them
  // loses nothing there either.
  int Count = (C0 == C1) ? 1 : 4;
  int Total = 0;
  Indices = 0;
  for (int i = 0; i < 16; ++i) {
    int Best = 0, BestErr = 1 << 30;
    for (int k = 0; k < Count; ++k) {
      // The palette is in the order B, G, R while Px is R, G, B, hence the crossed indices.
      int dr = Px[i][0] - Pal[k][2], dg = Px[i][1] - Pal[k][1], db = Px[i][2] - Pal[k][0];
      int Err = dr * dr + dg * dg + db * db;
      // A tie keeps the lower index.
      if (Err < BestErr) {
        BestErr = Err;
        Best = k;
      }
    }
    Indices |= uint32_t(Best) << (2 * i);
    Total += BestErr;
  }
  return Total;
}

// The colour half of a BC1/BC3 block from 16 B,G,R,A pixels. BC1 needs
// C0 > C1 (four-colour mode without transparency); BC3 decodes four colours
// whatever the order.
void EncodeColour(const uint8_t* Pixels, uint8_t* Block, bool FourColour) {
  int Px[16][3];
  float Mean[3] = {0, 0, 0};
  for (int i = 0; i < 16; ++i) {
    Px[i][0] = Pixels[4 * i + 2];
    Px[i][1] = Pixels[4 * i + 1];
    Px[i][2] = Pixels[4 * i];
    for (int c = 0; c < 3; ++c) Mean[c] += float(Px[i][c]);
  }
  for (float& M : Mean) M /= 16.0f;
  float Cov[6] = {0, 0, 0, 0, 0, 0};  // rr rg rb gg gb bb
  for (int i = 0; i < 16; ++i) {
    float d[3] = {Px[i][0] - Mean[0], Px[i][1] - Mean[1], Px[i][2] - Mean[2]};
    Cov[0] += d[0] * d[0];
    Cov[1] += d[0] * d[1];
    Cov[2] += d[0] * d[2];
    Cov[3] += d[1] * d[1];
    Cov[4] += d[1] * d[2];
    Cov[5] += d[2] * d[2];
  }
  // Power iteration: multiplying by the covariance matrix over and over turns the vector towards
  // the direction in which the colours vary most.
  float Axis[3] = {1, 1, 1};
  for (int It = 0; It < 8; ++It) {
    float N[3] = {Cov[0] * Axis[0] + Cov[1] * Axis[1] + Cov[2] * Axis[2],
                  Cov[1] * Axis[0] + Cov[3] * Axis[1] + Cov[4] * Axis[2],
                  Cov[2] * Axis[0] + Cov[4] * Axis[1] + Cov[5] * Axis[2]};
    float Len = std::max({std::fabs(N[0]), std::fabs(N[1]), std::fabs(N[2])});
    // A block of one colour has no variance. Stopping before the division keeps the last axis,
    // which is never zero, so Len2 below can be divided by.
    if (Len < 1e-6f) break;
    for (int c = 0; c < 3; ++c) Axis[c] = N[c] / Len;
  }
  float MinP = 1e30f, MaxP = -1e30f;
  for (int i = 0; i < 16; ++i) {
    float P = (Px[i][0] - Mean[0]) * Axis[0] + (Px[i][1] - Mean[1]) * Axis[1] + (Px[i][2] - Mean[2]) * Axis[2];
    MinP = std::min(MinP, P);
    MaxP = std::max(MaxP, P);
  }
  float Len2 = Axis[0] * Axis[0] + Axis[1] * Axis[1] + Axis[2] * Axis[2];
  float E0[3], E1[3];
  for (int c = 0; c < 3; ++c) {
    // The axis is scaled to a largest component of 1, not to unit length, so projections are
    // divided by its squared length. With axis (1, 1, 1), an offset of 10 in all channels projects
    // to 30, and 30 / 3 gives back 10.
    E0[c] = Mean[c] + Axis[c] * MaxP / Len2;
    E1[c] = Mean[c] + Axis[c] * MinP / Len2;
  }

  uint16_t BestC0 = 0, BestC1 = 0;
  uint32_t BestIdx = 0;
  int BestErr = 1 << 30;
  auto Try = [&](uint16_t C0, uint16_t C1) {
    // The swap keeps C0 > C1, so index 3 is not the transparent entry. It comes before the indices
    // are assigned, so they need no remapping. Equal words remain equal and use index 0.
    if (!FourColour && C0 < C1) std::swap(C0, C1);
    uint32_t Idx;
    int Err = AssignColours(Px, C0, C1, FourColour, Idx);
    // A pair replaces the best one just when its error is smaller, so refinement cannot make the
    // block worse.
    if (Err < BestErr) {
      BestErr = Err;
      BestC0 = C0;
      BestC1 = C1;
      BestIdx = Idx;
    }
  };
  Try(Pack565(E0), Pack565(E1));
  // Least-squares refinement: index k puts pixel at T[k] of the way from
  // C0 to C1.
  static const float T[4] = {0.0f, 1.0f, 1.0f / 3.0f, 2.0f / 3.0f};
  // An exact block needs no refinement, and one whose end points coincide has no line to fit.
  for (int It = 0; It < 3 && BestErr > 0 && BestC0 != BestC1; ++It) {
    float A = 0, B = 0, C = 0, D[3] = {0, 0, 0}, E[3] = {0, 0, 0};
    for (int i = 0; i < 16; ++i) {
      float t = T[(BestIdx >> (2 * i)) & 3], s = 1.0f - t;
      // Sums for the two normal equations of pixel = s * C0 + t * C1, solved below for both end
      // points per channel.
      A += s * s;
      B += s * t;
      C += t * t;
      for (int c = 0; c < 3; ++c) {
        D[c] += s * float(Px[i][c]);
        E[c] += t * float(Px[i][c]);
      }
    }
    float Det = A * C - B * B;
    // The determinant vanishes when all pixels share one t, and then the two end points are not
    // determined.
    if (std::fabs(Det) < 1e-6f) break;
    float N0[3], N1[3];
    for (int c = 0; c < 3; ++c) {
      N0[c] = (C * D[c] - B * E[c]) / Det;
      N1[c] = (A * E[c] - B * D[c]) / Det;
    }
    uint16_t Old0 = BestC0, Old1 = BestC1;
    Try(Pack565(N0), Pack565(N1));
    // No better pair was found, so another round would start from the same indices and give the
    // same result.
    if (BestC0 == Old0 && BestC1 == Old1) break;
  }
  IEPutLE16(Block, BestC0);
  IEPutLE16(Block + 2, BestC1);
  IEPutLE32(Block + 4, BestIdx);
}

// The alpha half of a BC3 block.
void EncodeAlpha(const uint8_t* Pixels, uint8_t* Block) {
  // InLo and InHi cover just the values strictly between 0 and 255. With none present they stay
  // 255 and 0, and the test InLo <= InHi below fails.
  int A[16], Lo = 255, Hi = 0, InLo = 255, InHi = 0;
  for (int i = 0; i < 16; ++i) {
    A[i] = Pixels[4 * i + 3];
    Lo = std::min(Lo, A[i]);
    Hi = std::max(Hi, A[i]);
    if (A[i] != 0 && A[i] != 255) {
      InLo = std::min(InLo, A[i]);
      InHi = std::max(InHi, A[i]);
    }
  }
  uint64_t BestBits = 0;
  int BestErr = 1 << 30, Best0 = Hi, Best1 = Lo;
  auto Try = [&](int A0, int A1) {
    int Vals[8];
    BC4Values(A0, A1, Vals);
    uint64_t Bits = 0;
    int Err = 0;
    for (int i = 0; i < 16; ++i) {
      // The eight values are all tried, because their order along the scale differs between the
      // two modes.
      int Bk = 0, Be = 1 << 30;
      for (int k = 0; k < 8; ++k) {
        int d = (A[i] - Vals[k]) * (A[i] - Vals[k]);
        if (d < Be) {
          Be = d;
          Bk = k;
        }
      }
      Bits |= uint64_t(Bk) << (3 * i);
      Err += Be;
    }
    if (Err < BestErr) {
      BestErr = Err;
      BestBits = Bits;
      Best0 = A0;
      Best1 = A1;
    }
  };
  // A constant block is exact with index 0 in any mode, so one attempt is enough.
  if (Hi == Lo) {
    Try(Hi, Lo);
  } else {
    // Hi > Lo selects the eight-value form. For alphas 0, 100, 120 and 255 its steps are about 36
    // apart, while the second attempt with 100 and 120 yields 100, 104 up to 120 plus 0 and 255,
    // and fits exactly.
    Try(Hi, Lo);
    // Six-value mode keeps exact 0 and 255 and spends its steps between.
    if ((Lo == 0 || Hi == 255) && InLo <= InHi) Try(InLo, InHi);
  }
  Block[0] = uint8_t(Best0);
  Block[1] = uint8_t(Best1);
  // Writes the 48 index bits lowest byte first, the order DecodeBC4Channel reads them in.
  for (int b = 0; b < 6; ++b) Block[2 + b] = uint8_t(BestBits >> (8 * b));
}

}  // namespace

// Writes 8 bytes. The pixels' alpha is ignored, and the block decodes as opaque.
void EncodeBC1(const uint8_t* Pixels, uint8_t* Block) { EncodeColour(Pixels, Block, false); }

void EncodeBC3(const uint8_t* Pixels, uint8_t* Block) {
  // Writes 16 bytes, the alpha block first and the colour block at offset 8.
  EncodeAlpha(Pixels, Block);
  EncodeColour(Pixels, Block + 8, true);
}

}  // namespace lmr::imaging::dds
