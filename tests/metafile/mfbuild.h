// Hand-built EMF and WMF bytes for the metafile tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace mftest {

// Builds small EMF and WMF files in memory, with integers written low byte first. Each builder
// writes its header in the constructor, appends records through chainable calls, and returns the
// bytes from Finish, which first adds the closing record. Finish appends to the builder's own
// buffer, so call it once, last.
inline void Put32(std::vector<uint8_t>& B, uint32_t v) {
  for (int i = 0; i < 4; ++i) B.push_back(uint8_t(v >> (8 * i)));
}
inline void Put16(std::vector<uint8_t>& B, uint16_t v) {
  B.push_back(uint8_t(v));
  B.push_back(uint8_t(v >> 8));
}
inline uint32_t F32(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
// Red takes the low byte, so Rgb(255, 0, 0) is 0x0000FF. Keep components within 0..255, or they
// spill into the neighbouring bytes.
inline uint32_t Rgb(int r, int g, int b) { return uint32_t(r) | (uint32_t(g) << 8) | (uint32_t(b) << 16); }

// EMF record types used by the tests.
enum : uint32_t {
  EMR_POLYGON16 = 86, EMR_SETWINDOWEXTEX = 9, EMR_SETMAPMODE = 17, EMR_SETBKMODE = 18, EMR_SETROP2 = 20,
  EMR_SETTEXTCOLOR = 24, EMR_MOVETOEX = 27, EMR_INTERSECTCLIPRECT = 30, EMR_SAVEDC = 33, EMR_RESTOREDC = 34,
  EMR_SETWORLDTRANSFORM = 35, EMR_SELECTOBJECT = 37, EMR_CREATEPEN = 38, EMR_CREATEBRUSHINDIRECT = 39,
  EMR_ELLIPSE = 42, EMR_RECTANGLE = 43, EMR_LINETO = 54, EMR_BEGINPATH = 59, EMR_ENDPATH = 60, EMR_FILLPATH = 62,
  EMR_COMMENT = 70, EMR_STRETCHDIBITS = 81, EMR_EXTCREATEFONTINDIRECTW = 82, EMR_EXTTEXTOUTW = 84,
};
constexpr uint32_t kNullPen = 0x80000008, kNullBrush = 0x80000005;

// An EMF of Frame (0.01 mm; 2645 is 100 px at 96 DPI) on a 96-DPI
// reference device with Handles object slots.
class TEmf {
public:
  explicit TEmf(int32_t FrameR = 2645, int32_t FrameB = 2645, uint32_t Handles = 8) {
    // These 22 words make up the 88 bytes that the second word declares; adding or removing one
    // also shifts the offsets Finish patches.
    for (uint32_t w : {1u, 88u, 0u, 0u, 0u, 0u, 0u, 0u, uint32_t(FrameR), uint32_t(FrameB), 0x464D4520u, 0x10000u, 0u,
                       0u, Handles, 0u, 0u, 0u, 960u, 960u, 254u, 254u})
      Put32(B, w);
    ++Records;
  }
  TEmf& Rec(uint32_t Type, std::initializer_list<uint32_t> Words) { return Rec(Type, std::vector<uint32_t>(Words)); }
  TEmf& Rec(uint32_t Type, const std::vector<uint32_t>& Words) {
    Put32(B, Type);
    // The size counts the type and size words too: Rect's four words give 8 + 16 = 24.
    Put32(B, uint32_t(8 + 4 * Words.size()));
    for (uint32_t w : Words) Put32(B, w);
    ++Records;
    return *this;
  }
  // Counts as one record whatever its length, so pass exactly one whole record, header included.
  TEmf& Raw(const std::vector<uint8_t>& Bytes) {
    B.insert(B.end(), Bytes.begin(), Bytes.end());
    ++Records;
    return *this;
  }
  // A solid brush in slot Ih, selected, and the null pen.
  TEmf& Brush(uint32_t Ih, uint32_t Color) {
    Rec(EMR_CREATEBRUSHINDIRECT, {Ih, 0, Color, 0});
    Rec(EMR_SELECTOBJECT, {Ih});
    return Rec(EMR_SELECTOBJECT, {kNullPen});
  }
  TEmf& Rect(int32_t l, int32_t t, int32_t r, int32_t b) {
    return Rec(EMR_RECTANGLE, {uint32_t(l), uint32_t(t), uint32_t(r), uint32_t(b)});
  }
  std::vector<uint8_t> Finish() {
    Rec(14, {0, 16, 20});
    // Patched after the closing record is appended, so that the size and the count include it.
    IEPut(8 * 4 + 16, uint32_t(B.size()));
    IEPut(8 * 4 + 20, Records);
    return B;
  }

private:
  void IEPut(size_t At, uint32_t v) {
    for (int i = 0; i < 4; ++i) B[At + i] = uint8_t(v >> (8 * i));
  }
  std::vector<uint8_t> B;
  uint32_t Records = 0;
};

// A WMF; Placeable: a box of BoxW × BoxH units at Inch units per inch.
class TWmf {
public:
  explicit TWmf(uint16_t Objects = 4, int BoxW = 0, int BoxH = 0, int Inch = 0, uint16_t Type = 1) {
    // Without a positive Inch, no placeable header is written and BoxW and BoxH are ignored.
    if (Inch > 0) {
      Put32(B, 0x9AC6CDD7);
      Put16(B, 0);
      for (int v : {0, 0, BoxW, BoxH}) Put16(B, uint16_t(v));
      Put16(B, uint16_t(Inch));
      Put32(B, 0);
      Put16(B, 0);
    }
    At = B.size();
    Put16(B, Type);
    Put16(B, 9);
    Put16(B, 0x300);
    Put32(B, 0);
    Put16(B, Objects);
    Put32(B, 0);
    Put16(B, 0);
  }
  TWmf& Rec(uint16_t Fn, std::initializer_list<int> Words) {
    // Sizes count 16-bit words: two for the size, one for Fn, then the arguments, so four
    // arguments give 7.
    Put32(B, uint32_t(3 + Words.size()));
    Put16(B, Fn);
    // Keeps the low 16 bits, so -1 becomes 0xFFFF.
    for (int w : Words) Put16(B, uint16_t(w));
    return *this;
  }
  std::vector<uint8_t> Finish() {
    Rec(0, {});
    return B;
  }

private:
  std::vector<uint8_t> B;
  size_t At = 0;
};

}  // namespace mftest
