// Tag bytes of imaging annotation marks assembled by hand, field by field,
// so that the tests read data our writer did not make.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/iexBitmaps.h"
#include "testsupport.h"

namespace wangt {

using TAttrib = std::array<uint8_t, IEImagingMarkAttribSize>;

inline void Put32(uint8_t* p, int32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(uint32_t(v) >> (8 * i));
}
inline int32_t Get32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Attribute offsets: type, bounds, colours, highlighting, line size, font
// height, weight, italic, face name, visible.
enum : size_t { aType = 0, aBounds = 4, aColor1 = 20, aColor2 = 24, aHigh = 28, aLine = 36, aFontH = 48 };
enum : size_t { aWeight = 64, aItalic = 68, aUnder = 69, aFace = 76, aVisible = 116, aRes4 = 120 };

// A mark's attributes; colours as the file stores them (blue, green, red).
inline TAttrib Attrib(int32_t Type, int32_t L, int32_t T, int32_t R, int32_t B) {
  TAttrib A{};
  Put32(A.data() + aType, Type);
  const int32_t Bounds[4] = {L, T, R, B};
  for (int i = 0; i < 4; i++) Put32(A.data() + aBounds + 4 * i, Bounds[i]);
  return A;
}
inline void SetBgr(TAttrib& A, size_t Off, uint8_t Blue, uint8_t Green, uint8_t Red) {
  A[Off] = Blue, A[Off + 1] = Green, A[Off + 2] = Red, A[Off + 3] = 0;
}

class TTagBytes {
public:
  std::vector<uint8_t> B;
  explicit TTagBytes(int32_t Format = 1) : fFormat(Format) { I32(0).I32(Format); }
  TTagBytes& I32(int32_t v) {
    const size_t At = B.size();
    B.resize(At + 4);
    Put32(B.data() + At, v);
    return *this;
  }
  TTagBytes& Raw(const void* p, size_t n) {
    const uint8_t* c = static_cast<const uint8_t*>(p);
    B.insert(B.end(), c, c + n);
    return *this;
  }
  TTagBytes& Raw(const std::vector<uint8_t>& v) { return Raw(v.data(), v.size()); }
  TTagBytes& Attr(const TAttrib& A) { return I32(5).I32(IEImagingMarkAttribSize).Raw(A.data(), A.size()); }
  // A named block (type 2 or 6) with its data; a DeclaredLength overrides
  // the length field.
  TTagBytes& Named(int32_t Type, const std::string& Name, const std::vector<uint8_t>& Data,
                   std::optional<int32_t> DeclaredLength = std::nullopt) {
    char N[8] = {};
    std::memcpy(N, Name.data(), std::min<size_t>(Name.size(), 8));
    I32(Type).I32(12).Raw(N, 8).I32(DeclaredLength.value_or(int32_t(Data.size())));
    if (fFormat == 0) I32(0);
    return Raw(Data);
  }
  TTagBytes& Text(const std::string& Name, const std::string& S) {
    std::vector<uint8_t> D(S.begin(), S.end());
    D.push_back(0);
    return Named(6, Name, D);
  }

private:
  int32_t fFormat;
};

inline std::vector<uint8_t> Ints(std::initializer_list<int32_t> V) {
  std::vector<uint8_t> D(V.size() * 4);
  size_t i = 0;
  for (int32_t v : V) Put32(D.data() + 4 * i++, v);
  return D;
}
inline std::vector<uint8_t> PointsData(std::initializer_list<int32_t> XY) {
  const int32_t N = int32_t(XY.size() / 2);
  std::vector<uint8_t> D = Ints({N, N});
  std::vector<uint8_t> P = Ints(XY);
  D.insert(D.end(), P.begin(), P.end());
  return D;
}
inline std::vector<uint8_t> TextData(const std::string& S, int32_t Scale = 7500) {
  std::vector<uint8_t> D = Ints({0, 1000, Scale, int32_t(S.size())});
  D.insert(D.end(), S.begin(), S.end());
  D.push_back(0);
  return D;
}
// A 2 x 2 24-bit packed DIB: rows bottom-up, each padded to 4 bytes. Top
// row red, green; bottom row blue, white.
inline std::vector<uint8_t> Dib2x2() {
  std::vector<uint8_t> D = Ints({40, 2, 2});
  const uint8_t PlanesBits[4] = {1, 0, 24, 0};
  D.insert(D.end(), PlanesBits, PlanesBits + 4);
  std::vector<uint8_t> Rest = Ints({0, 16, 7874, 7874, 0, 0});
  D.insert(D.end(), Rest.begin(), Rest.end());
  const uint8_t Rows[16] = {255, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0};
  D.insert(D.end(), Rows, Rows + 16);
  return D;
}

inline const std::vector<uint8_t> kZero = {'0', 0};

// One mark of every type the format knows, plus an unknown type (attributes
// only) and a type-0 mark (not kept), as another program writes them: file
// name blocks, rotation records, a text at half the default scale.
inline std::vector<uint8_t> AllTypes() {
  TTagBytes T;
  T.Named(2, "OiGroup", kZero).Named(2, "OiIndex", {'1', 0});
  TAttrib Img = Attrib(1, 10, 20, 12, 22);
  T.Attr(Img).Named(6, "OiAnoDat", Ints({1, 1000, 96, 96, 96, 96, 0, 0, 0, 0, 0, 0, 0, 0})).Named(6, "OiDIB", Dib2x2());
  T.Attr(Attrib(2, 0, 0, 5, 5)).Named(6, "OiAnoDat", Ints({1, 1000, 96, 96, 96, 96, 0, 0, 0, 0, 0, 0, 0, 0}));
  T.Text("OiFilNam", "/some/where.tif");
  TAttrib Line = Attrib(3, 100, 50, 140, 80);
  SetBgr(Line, aColor1, 0, 0, 255);
  Put32(Line.data() + aLine, 3);
  T.Attr(Line).Named(6, "OiAnoDat", PointsData({0, 30, 40, 0}));
  T.Attr(Attrib(4, 5, 5, 25, 15)).Named(6, "OiAnoDat", PointsData({0, 0, 10, 10, 20, 0}));
  T.Attr(Attrib(5, 1, 2, 3, 4)).Attr(Attrib(6, 5, 6, 7, 8));
  TAttrib Typed = Attrib(7, 0, 0, 100, 20);
  Put32(Typed.data() + aFontH, -90);
  T.Attr(Typed).Named(6, "OiAnText", TextData("typed"));
  TAttrib Half = Attrib(8, 0, 0, 100, 20);
  Put32(Half.data() + aFontH, -90);
  T.Attr(Half).Named(6, "OiAnText", TextData("from file", 3750));
  TAttrib Stamp = Attrib(9, 0, 0, 100, 20);
  Put32(Stamp.data() + aFontH, -90);
  T.Attr(Stamp);  // no text block: no text, the height as it is
  T.Attr(Attrib(10, 0, 0, 100, 40)).Named(6, "OiAnText", TextData("note\r\nline two"));
  T.Attr(Attrib(12, 0, 0, 9, 9)).Named(6, "OiAnoDat", Ints({1, 1000, 96, 96, 96, 96, 0, 0, 0, 0, 0, 0, 0, 0}));
  T.Attr(Attrib(99, 1, 1, 2, 2)).Attr(Attrib(0, 0, 0, 1, 1)).Named(6, "OiGroup", kZero);
  return T.B;
}

// Marks equal in attributes, points, text and picture pixels.
inline void ExpectSameMarks(const TIEImagingAnnot& A, const TIEImagingAnnot& B) {
  ASSERT_EQ(A.ObjectsCount(), B.ObjectsCount());
  for (int i = 0; i < A.ObjectsCount(); i++) {
    SCOPED_TRACE(i);
    const TIEImagingObject &X = A.GetObject(i), &Y = B.GetObject(i);
    EXPECT_EQ(X.attrib, Y.attrib);
    EXPECT_EQ(X.points, Y.points);
    EXPECT_EQ(X.text, Y.text);
    ASSERT_EQ(X.image == nullptr, Y.image == nullptr);
    if (!X.image) continue;
    ASSERT_EQ(X.image->Width(), Y.image->Width());
    ASSERT_EQ(X.image->Height(), Y.image->Height());
    TIEBitmap P, Q;
    P.Assign(*X.image), Q.Assign(*Y.image);
    P.SetPixelFormat(ie24RGB), Q.SetPixelFormat(ie24RGB);
    for (int r = 0; r < P.Height(); r++)
      EXPECT_EQ(0, std::memcmp(P.GetScanLine(r), Q.GetScanLine(r), size_t(P.Width()) * 3)) << "row " << r;
  }
}

inline TIEImagingAnnot& Load(TIEImagingAnnot& A, const std::vector<uint8_t>& B) {
  A.LoadFromStandardBuffer(B.data(), int32_t(B.size()));
  return A;
}

// The bytes of Tag as tiffdump lists them, empty when the tag is absent.
inline std::vector<uint8_t> TiffdumpBytes(const std::string& Path, int Tag) {
  const std::string Out = lmrtest::RunToolOk("tiffdump", {"-m", "10000000", Path}).out;
  const size_t At = Out.find(std::to_string(Tag) + " (0x");
  std::vector<uint8_t> V;
  if (At == std::string::npos) return V;
  const size_t Open = Out.find('<', At), Close = Out.find('>', At);
  const char* p = Out.c_str() + Open + 1;
  const char* End = Out.c_str() + Close;
  while (p < End) {
    char* Next = nullptr;
    V.push_back(uint8_t(std::strtoul(p, &Next, 0)));
    if (Next == p) break;
    p = Next;
  }
  return V;
}

}  // namespace wangt
