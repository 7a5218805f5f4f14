// Hand-built EMF+ records for the metafile tests: records and objects
// gathered into the comment records of an EMF (mfbuild.h).
#pragma once

#include "mfbuild.h"

namespace mftest {

constexpr uint32_t kPlusVersion = 0xDBC01002;
// Record types used by the tests.
enum : uint16_t {
  EmfPlusHeader = 0x4001, EmfPlusEndOfFile = 0x4002, EmfPlusComment = 0x4003, EmfPlusGetDC = 0x4004,
  EmfPlusObject = 0x4008, EmfPlusFillRects = 0x400A, EmfPlusDrawRects = 0x400B, EmfPlusFillPolygon = 0x400C,
  EmfPlusFillEllipse = 0x400E, EmfPlusFillPath = 0x4014, EmfPlusFillClosedCurve = 0x4016, EmfPlusDrawPath = 0x4015, EmfPlusDrawImage = 0x401A,
  EmfPlusDrawImagePoints = 0x401B, EmfPlusSave = 0x4025, EmfPlusRestore = 0x4026, EmfPlusTranslateWorld = 0x402D,
  EmfPlusScaleWorld = 0x402E, EmfPlusSetPageTransform = 0x4030, EmfPlusSetClipRect = 0x4032,
  EmfPlusSetClipRegion = 0x4034, EmfPlusDrawDriverString = 0x4036,
};
// Object types of the object record.
enum : int { PlusBrush = 1, PlusPen = 2, PlusPath = 3, PlusRegion = 4, PlusImage = 5 };
// Record flags: the brush field is a colour; rectangles and points are
// 16-bit; transforms are appended.
constexpr uint16_t kColor = 0x8000, kShort = 0x4000, kAppend = 0x2000;

inline std::vector<uint32_t> RectF(float x, float y, float w, float h) { return {F32(x), F32(y), F32(w), F32(h)}; }
inline std::vector<uint32_t> Cat(std::vector<uint32_t> A, const std::vector<uint32_t>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

class TPlus {
public:
  // Starts with the EMF+ header (Dual: the file also holds EMF records).
  explicit TPlus(bool Dual = false) { Rec(EmfPlusHeader, Dual ? 1 : 0, {kPlusVersion, 1, 96, 96}); }

  TPlus& Rec(uint16_t Type, uint16_t Flags, const std::vector<uint32_t>& Words) {
    std::vector<uint8_t> Data;
    for (uint32_t w : Words) Put32(Data, w);
    return Bytes(Type, Flags, Data);
  }
  TPlus& Bytes(uint16_t Type, uint16_t Flags, std::vector<uint8_t> Data) {
    while (Data.size() % 4 != 0) Data.push_back(0);
    Put16(fB, Type);
    Put16(fB, Flags);
    Put32(fB, uint32_t(12 + Data.size()));
    Put32(fB, uint32_t(Data.size()));
    fB.insert(fB.end(), Data.begin(), Data.end());
    return *this;
  }
  TPlus& Object(int Id, int Kind, const std::vector<uint32_t>& Words) {
    return Rec(EmfPlusObject, uint16_t((Kind << 8) | Id), Words);
  }
  TPlus& SolidBrush(int Id, uint32_t Argb) { return Object(Id, PlusBrush, {kPlusVersion, 0, Argb}); }
  // A pen of Width world units and one colour.
  TPlus& Pen(int Id, float Width, uint32_t Argb) {
    return Object(Id, PlusPen, {kPlusVersion, 0, 0, 0, F32(Width), kPlusVersion, 0, Argb});
  }

  // The records so far as one comment record; the builder starts empty.
  std::vector<uint8_t> Comment() {
    std::vector<uint8_t> C;
    for (uint32_t w : {uint32_t(EMR_COMMENT), uint32_t(16 + fB.size()), uint32_t(4 + fB.size()), 0x2B464D45u})
      Put32(C, w);
    C.insert(C.end(), fB.begin(), fB.end());
    fB.clear();
    return C;
  }
  // A 100 × 100 EMF of these records and the EMF+ end record.
  std::vector<uint8_t> Finish() {
    Rec(EmfPlusEndOfFile, 0, {});
    return TEmf().Raw(Comment()).Finish();
  }

private:
  std::vector<uint8_t> fB;
};

}  // namespace mftest
