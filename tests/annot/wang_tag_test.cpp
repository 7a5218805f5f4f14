// Imaging annotation marks: reading hand-built tag bytes, writing them, and
// reading damaged bytes without reading past them.
#include <gtest/gtest.h>

#include <functional>

#include "codecs/document/ievectorfile.h"
#include "record/iesettings.h"
#include "wang_helpers.h"

using namespace wangt;


// Builds tag bytes by hand or takes them from AllTypes, loads them into a TIEImagingAnnot and
// compares the marks, or the bytes saved again, with what went in. An attribute block starts a
// mark, and the named blocks behind it supply its text, points or picture. A list that was loaded
// and not touched saves the bytes it came from, while a changed list is written anew, so the tests
// keep loading, changing and saving apart. The screen resolution is a global setting, and the test
// that alters it also puts it back.
TEST(WangTag, EmptyListAndTheHollowRectangle) {
  TIEImagingAnnot A;
  EXPECT_TRUE(A.SaveToStandardBuffer().empty());

  auto R = std::make_unique<TIEImagingObject>();
  R->attrib = Attrib(5, 10, 10, 60, 40);
  A.AddObject(std::move(R));
  TTagBytes E;
  E.Named(2, "OiGroup", kZero).Named(2, "OiIndex", {'1', 0}).Attr(Attrib(5, 10, 10, 60, 40));
  E.Named(6, "OiGroup", kZero).Named(6, "OiIndex", {'0', 0});
  const std::vector<uint8_t> B = A.SaveToStandardBuffer();
  EXPECT_EQ(B.size(), 268u);
  EXPECT_EQ(B, E.B);
}

// Marks keep the order of the tag, so an index below stands for a type: index 2 is type 3, index 6
// is type 7, index 11 is type 99.
TEST(WangTag, MarksOfEveryTypeReadAndWriteBack) {
  TIEImagingAnnot A;
  Load(A, AllTypes());
  ASSERT_EQ(A.ObjectsCount(), 12);  // the type-0 mark is not kept
  const int32_t Types[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 99};
  for (int i = 0; i < 12; i++) EXPECT_EQ(A.GetObject(i).uType(), Types[i]);

  const TIEImagingObject& Img = A.GetObject(0);
  ASSERT_NE(Img.image, nullptr);
  ASSERT_EQ(Img.image->Width(), 2);
  // The four pixels all differ, so swapped rows or a reversed channel order would show. Only 2 * 3
  // = 6 bytes of a row are compared, which leaves out any padding behind them.
  const uint8_t* Top = Img.image->GetScanLine(0);
  const uint8_t* Bottom = Img.image->GetScanLine(1);
  EXPECT_EQ(std::vector<uint8_t>(Top, Top + 6), (std::vector<uint8_t>{0, 0, 255, 0, 255, 0}));
  EXPECT_EQ(std::vector<uint8_t>(Bottom, Bottom + 6), (std::vector<uint8_t>{255, 0, 0, 255, 255, 255}));
  EXPECT_EQ(A.GetObject(2).points, (std::vector<TIEImagingPoint>{{0, 30}, {40, 0}}));
  EXPECT_EQ(A.GetObject(3).pointsLen(), 3);
  EXPECT_TRUE(A.GetObject(1).points.empty());
  EXPECT_EQ(A.GetObject(6).text, "typed");
  EXPECT_EQ(A.GetObject(7).text, "from file");
  // A mark without a text block has no text at all, which is not the same as an empty one.
  EXPECT_FALSE(A.GetObject(8).text.has_value());
  EXPECT_EQ(A.GetObject(9).text, "note\r\nline two");
  // Heights: at the default scale as stored; at half of it doubled; without
  // a text block untouched.
  EXPECT_EQ(Get32(A.GetObject(6).attrib.data() + aFontH), -90);
  EXPECT_EQ(Get32(A.GetObject(7).attrib.data() + aFontH), -180);
  EXPECT_EQ(Get32(A.GetObject(8).attrib.data() + aFontH), -90);

  // Written by our writer (an edited list) and read again: the same marks.
  TIEImagingAnnot Edited;
  Edited.Assign(A);
  Edited.GetObject(0);  // a writable access counts as a change
  const std::vector<uint8_t> Ours = Edited.SaveToStandardBuffer();
  // Different bytes show that the list was really written anew and not echoed, so the comparison
  // below tests the writer as well as the reader.
  EXPECT_NE(Ours, AllTypes());
  TIEImagingAnnot Back;
  ExpectSameMarks(Load(Back, Ours), A);
}

// The height sits in the attribute record but its scale in the text block, so a height can be
// adjusted only once the text block behind it has been read.
TEST(WangTag, FontHeightsRescaleIn64Bits) {
  struct TRow {
    int32_t Height, Scale, Expected;
  } Rows[] = {
      {-90, 7500, -90},   {-90, 0, -90},  // 0 counts as the default scale
      {-75, 3750, -150},  {-7, 10000, 0}, // truncation toward zero
      {100, -7500, -97},  {INT32_MIN, 1, INT32_MIN},  {INT32_MAX, 1, INT32_MAX},
  };
  // The expected values agree with a rescale through whole pixels, cut toward zero at both steps:
  // height * 1000 / scale, then pixels * 7500 / 1000. 100 at -7500 gives -13 pixels and then -97,
  // and -7 at 10000 gives 0 pixels. The extreme heights at scale 1 leave the int32 range and are
  // held at its ends.
  for (const TRow& R : Rows) {
    SCOPED_TRACE(std::to_string(R.Height) + " at " + std::to_string(R.Scale));
    TAttrib T = Attrib(7, 0, 0, 10, 10);
    Put32(T.data() + aFontH, R.Height);
    TTagBytes B;
    B.Attr(T).Named(6, "OiAnText", TextData("x", R.Scale));
    TIEImagingAnnot A;
    ASSERT_EQ(Load(A, B.B).ObjectsCount(), 1);
    EXPECT_EQ(Get32(A.GetObject(0).attrib.data() + aFontH), R.Expected);
  }
}

// Damaged bytes: reading stops inside the buffer (the sanitizers watch every
// read) and keeps what the rows say.
TEST(WangTag, DamagedBytesAreReadWithinTheirBounds) {
  // A type 3 mark needs points before it can become an object, so the rows can use it without any
  // vector line resulting.
  const TAttrib Line = Attrib(3, 0, 0, 10, 10);
  const TAttrib Text = Attrib(7, 0, 0, 10, 10);
  // Damage inside a named block can cost a mark its text, points or picture, but the mark stays.
  // Where a block's size cannot be followed, reading ends, so the attribute block behind it adds
  // nothing and the count is 1, not 2. The block of size 170 holds a record of 164 bytes and 6
  // bytes that look like the start of another block; they must be skipped for the second mark to
  // be found.
  struct TRow {
    const char* Why;
    // In the row with the skipped unknown block, its 8 bytes hold 5 and 164, the same as a real
    // attribute header. A reader that stepped into the block would take them for one.
    std::vector<uint8_t> Bytes;
    int Marks;
    std::function<void(const TIEImagingAnnot&)> Check;
  } Rows[] = {
      {"header only", TTagBytes().B, 0, nullptr},
      {"shorter than the header", {0, 0, 0, 0, 1}, 0, nullptr},
      {"attributes cut short", [&] { auto B = TTagBytes().Attr(Line).B; B.resize(B.size() - 60); return B; }(), 0,
       nullptr},
      {"attribute block declared smaller than a record",
       TTagBytes().I32(5).I32(100).Raw(Line.data(), Line.size()).B, 0, nullptr},
      {"attribute block larger than a record: the rest is skipped",
       TTagBytes().I32(5).I32(170).Raw(Line.data(), Line.size()).Raw("\x02\x00\x00\x00\x0c\x00", 6).Attr(Text).B, 2,
       nullptr},
      {"text length past the buffer",
       TTagBytes().Attr(Text).Named(6, "OiAnText", TextData("hello"), 1 << 30).B, 1,
       [](const TIEImagingAnnot& A) { EXPECT_FALSE(A.GetObject(0).text); }},
      {"negative data length", TTagBytes().Attr(Text).Named(6, "OiAnText", {}, -4).Attr(Line).B, 1, nullptr},
      {"negative block size", TTagBytes().Attr(Text).I32(9).I32(-8).Attr(Line).B, 1, nullptr},
      {"unknown block skipped by its size", TTagBytes().I32(9).I32(8).I32(5).I32(164).Attr(Text).B, 1,
       [](const TIEImagingAnnot& A) { EXPECT_EQ(A.GetObject(0).uType(), 7); }},
      {"unknown block larger than the buffer", TTagBytes().Attr(Text).I32(9).I32(1 << 30).Attr(Line).B, 1, nullptr},
      {"point count larger than its data",
       TTagBytes().Attr(Line).Named(6, "OiAnoDat", [] { auto D = PointsData({0, 0, 5, 5}); Put32(D.data() + 4, 1000); return D; }()).B,
       1, [](const TIEImagingAnnot& A) { EXPECT_TRUE(A.GetObject(0).points.empty()); }},
      {"negative point count",
       TTagBytes().Attr(Line).Named(6, "OiAnoDat", [] { auto D = PointsData({0, 0, 5, 5}); Put32(D.data() + 4, -1); return D; }()).B,
       1, [](const TIEImagingAnnot& A) { EXPECT_TRUE(A.GetObject(0).points.empty()); }},
      {"line with one point", TTagBytes().Attr(Line).Named(6, "OiAnoDat", PointsData({3, 3})).B, 1,
       [](const TIEImagingAnnot& A) { EXPECT_TRUE(A.GetObject(0).points.empty()); }},
      {"freehand line without points", TTagBytes().Attr(Attrib(4, 0, 0, 9, 9)).Named(6, "OiAnoDat", PointsData({})).B,
       1, [](const TIEImagingAnnot& A) { EXPECT_TRUE(A.GetObject(0).points.empty()); }},
      {"text block shorter than its header", TTagBytes().Attr(Text).Named(6, "OiAnText", Ints({0, 1000, 1})).B, 1,
       [](const TIEImagingAnnot& A) { EXPECT_FALSE(A.GetObject(0).text); }},
      {"text without its zero byte",
       TTagBytes().Attr(Text).Named(6, "OiAnText", [] { auto D = TextData("abc"); D.pop_back(); return D; }()).B, 1,
       [](const TIEImagingAnnot& A) { EXPECT_EQ(A.GetObject(0).text, "abc"); }},
      {"picture that does not decode", TTagBytes().Attr(Attrib(1, 0, 0, 9, 9)).Named(6, "OiDIB", Ints({40, 1 << 30, 1 << 30})).B,
       1, [](const TIEImagingAnnot& A) { EXPECT_EQ(A.GetObject(0).image, nullptr); }},
      {"format word 0: four more bytes after each length",
       TTagBytes(0).Attr(Text).Named(6, "OiAnText", TextData("wide")).B, 1,
       [](const TIEImagingAnnot& A) { EXPECT_EQ(A.GetObject(0).text, "wide"); }},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Why);
    // An exact-size copy, so that a read past the end is one past the heap
    // block the sanitizer guards.
    auto Exact = std::make_unique<uint8_t[]>(R.Bytes.size());
    std::memcpy(Exact.get(), R.Bytes.data(), R.Bytes.size());
    TIEImagingAnnot A;
    A.LoadFromStandardBuffer(Exact.get(), int32_t(R.Bytes.size()));
    // A wrong count has to end the test here, because the checks below index mark 0.
    ASSERT_EQ(A.ObjectsCount(), R.Marks);
    // A row given nullptr holds an empty function, and calling that would throw.
    if (R.Check) R.Check(A);
    TIEVObjects O;
    A.CopyToVObjects(O);  // marks without the data they need give no object
    // No row leaves a type 3 or type 4 mark with usable points, so neither kind of object may
    // appear.
    for (const TIEVObject& V : O.Items) EXPECT_TRUE(V.Kind != iekLINE && V.Kind != iekPOLYLINE);
  }
}

TEST(WangTag, AnUnchangedListWritesItsTagBytesBack) {
  const std::vector<uint8_t> Tag = AllTypes();
  TIEImagingAnnot A;
  // AllTypes contains a mark that loading drops, so equal bytes can only come from a kept copy of
  // the tag, not from writing the marks again.
  EXPECT_EQ(Load(A, Tag).SaveToStandardBuffer(), Tag);
  TIEImagingAnnot Copy;
  // Assign has to carry the kept bytes along with the marks, or the copy would be written anew.
  Copy.Assign(A);
  EXPECT_EQ(Copy.SaveToStandardBuffer(), Tag);

  // Every change through the interface: the marks are written anew.
  struct TRow {
    const char* Change;
    std::function<void(TIEImagingAnnot&)> Do;
  } Rows[] = {
      {"add", [](TIEImagingAnnot& X) {
         // The new mark is empty, so it gets a type 5 record to survive the trip; 12 loaded marks
         // become 13.
         X.AddObject(std::make_unique<TIEImagingObject>());
         X.GetObject(X.ObjectsCount() - 1).attrib = Attrib(5, 0, 0, 3, 3);
       }},
      {"writable access", [](TIEImagingAnnot& X) { X.GetObject(2).points[0].x = 7; }},
      {"clear", [](TIEImagingAnnot& X) { X.Clear(); }},
      {"assign other marks", [](TIEImagingAnnot& X) { X.Assign(TIEImagingAnnot()); }},
      {"from vector objects", [](TIEImagingAnnot& X) { X.CopyFromVObjects(TIEVObjects()); }},
      {"a second load appends", [&Tag](TIEImagingAnnot& X) { Load(X, Tag); }},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Change);
    // A fresh list for each row, so that one change cannot hide that another goes unnoticed.
    TIEImagingAnnot X;
    Load(X, Tag);
    R.Do(X);
    const std::vector<uint8_t> Out = X.SaveToStandardBuffer();
    EXPECT_NE(Out, Tag);
    TIEImagingAnnot Back;
    Load(Back, Out);
    // Clearing and the two empty sources leave no marks. The output is then an empty buffer, which
    // has to load as an empty list.
    EXPECT_EQ(Back.ObjectsCount(), X.ObjectsCount());
  }
}

TEST(WangTag, PictureMarkWithoutPictureIsWrittenWithoutPictureBlock) {
  IEGetGlobalSettings().SystemDPIX = 120;
  TIEImagingAnnot A;
  auto M = std::make_unique<TIEImagingObject>();
  M->attrib = Attrib(1, 0, 0, 8, 8);
  A.AddObject(std::move(M));
  const std::vector<uint8_t> B = A.SaveToStandardBuffer();
  // Put back right after saving and before the first ASSERT, since a failed one leaves the test
  // and later tests would run with 120.
  IEGetGlobalSettings().SystemDPIX = 96;
  // Built from a range, so the zero bytes in the tag do not end the string and find can search
  // past them.
  const std::string S(B.begin(), B.end());
  EXPECT_EQ(S.find("OiDIB"), std::string::npos);
  // The rotation record: 1, 1000, then the screen resolution.
  const size_t At = S.find("OiAnoDat");
  ASSERT_NE(At, std::string::npos);
  EXPECT_EQ(Get32(B.data() + At + 8), 56);
  // Counted from the 8-byte name: the data length is at 8, the data starts at 12 with 1, 1000
  // follows at 16, and the resolution is at 20.
  EXPECT_EQ(Get32(B.data() + At + 20), 120);
  TIEImagingAnnot Back;
  ASSERT_EQ(Load(Back, B).ObjectsCount(), 1);
  EXPECT_EQ(Back.GetObject(0).image, nullptr);
}

// Pictures are written as device-independent bitmaps: 1-bit, 8-bit and
// 24-bit ones as they are, others as 24-bit colour; the pixels come back.
TEST(WangTag, PicturesOfEveryPixelFormatComeBack) {
  struct TRow {
    TIEPixelFormat Format;
    bool Stays24;  // read back as 24-bit colour
  } Rows[] = {{ie1g, false}, {ie8g, false}, {ie8p, false}, {ie24RGB, true}, {ie16g, true}, {ie48RGB, true},
              {ieCMYK, true}, {ie32RGB, true}};
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Format);
    auto Pic = std::make_unique<TIEBitmap>(5, 3, R.Format);
    for (int y = 0; y < 3; y++) {
      uint8_t* Row = Pic->GetScanLine(y);
      // Rounded up to whole bytes: five pixels take (5 + 7) / 8 = 1 byte at 1 bit and (120 + 7) /
      // 8 = 15 at 24 bits.
      const int Bytes = (5 * Pic->BitCount() + 7) / 8;
      // The cast wraps at 256, so row 2 starts with 37 * 14 + 11 = 529, stored as 17. Neighbouring
      // rows start differently, which would expose a flipped picture at 8 bits and more.
      for (int i = 0; i < Bytes; i++) Row[i] = uint8_t(37 * (y * 7 + i) + 11);
    }
    TIEImagingAnnot A;
    auto M = std::make_unique<TIEImagingObject>();
    M->attrib = Attrib(1, 0, 0, 5, 3);
    M->image = std::move(Pic);
    A.AddObject(std::move(M));
    TIEImagingAnnot Back;
    ASSERT_EQ(Load(Back, A.SaveToStandardBuffer()).ObjectsCount(), 1);
    ASSERT_NE(Back.GetObject(0).image, nullptr);
    const TIEPixelFormat Read = Back.GetObject(0).image->PixelFormat();
    // For the formats not widened, this asks only that the result is not 24-bit colour; it does
    // not pin the exact format.
    EXPECT_TRUE(R.Stays24 ? Read == ie24RGB : Read != ie24RGB) << Read;
    // Nothing else in this loop looks at the pixels, so the comparison of their values rests on
    // this call.
    ExpectSameMarks(Back, A);
  }
}
