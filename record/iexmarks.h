// The fixed layout of an annotation mark: its type numbers and the field
// offsets of its 164-byte attribute record, shared by the mark reader and
// writer and by the conversions between marks and view layers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/rtl/bytereader.h"

namespace iemarks {

// Mark types (the record's first field).
constexpr int32_t kMarkImage = 1;
constexpr int32_t kMarkLine = 3;
constexpr int32_t kMarkFreehand = 4;
constexpr int32_t kMarkHollowRect = 5;
constexpr int32_t kMarkFilledRect = 6;
constexpr int32_t kMarkTypedText = 7;
constexpr int32_t kMarkTextStamp = 9;
constexpr int32_t kMarkNote = 10;

inline bool IsTextMark(int32_t T) { return T >= kMarkTypedText && T <= kMarkNote; }
inline bool IsPointsMark(int32_t T) { return T == kMarkLine || T == kMarkFreehand; }

// Offsets in the attribute record.
namespace Attr {
constexpr size_t Type = 0;
constexpr size_t Bounds = 4;  // left, top, right, bottom
constexpr size_t Color1 = 20, Color2 = 24, Highlighting = 28, LineSize = 36;
constexpr size_t FontHeight = 48, FontWeight = 64, FontItalic = 68, FontUnderline = 69, FontStrikeOut = 70;
constexpr size_t FaceName = 76, FaceNameLen = 32, Visible = 116, Reserved4 = 120;
}  // namespace Attr

// Font heights of marks (negative for a character height) are stored at
// 7.5 times the pixel height: kMarkFontScale per kMarkFontScaleDiv.
constexpr int64_t kMarkFontScale = 7500;
constexpr int64_t kMarkFontScaleDiv = 1000;
inline int64_t MarkFontPixels(int32_t LfHeight) { return -(int64_t(LfHeight) * kMarkFontScaleDiv / kMarkFontScale); }

inline int32_t ClampToInt32(int64_t V) {
  return (int32_t)std::clamp<int64_t>(V, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

// An int32 field of an attribute record (of N bytes), little-endian.
template <size_t N>
inline int32_t AttrInt(const std::array<uint8_t, N>& A, size_t Off) {
  return (int32_t)IEGetLE32(A.data() + Off);
}
template <size_t N>
inline void SetAttrInt(std::array<uint8_t, N>& A, size_t Off, int32_t V) {
  IEPutLE32(A.data() + Off, (uint32_t)V);
}

// What marks made here carry in two fields of no meaning to drawing.
constexpr int32_t kSystemMarkVisible = -1;
constexpr uint32_t kSystemMarkReserved4 = 1046591;

}  // namespace iemarks
