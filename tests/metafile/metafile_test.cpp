// Metafile player and import: renders of hand-built and generated records
// checked against hand-computed pixels, header sizes, hostile records, the
// content tests, the import's size rules, alpha and the merge.
#include <gtest/gtest.h>

#include <QImage>
#include <functional>

#include "codecs/metafile/iemetafile.h"
#include "front/deroririo.h"
#include "record/iefiletypes.h"
#include "mfbuild.h"
#include "record/ioparams.h"
#include "platform/rtl/rtlstreams.h"
#include "platform/rtl/sysutils.h"
#include "tests/support/testsupport.h"

extern "C" {
#include <uemf.h>
#include <uwmf.h>
}

using namespace mftest;

namespace {

// The stream is local and gone when this returns, so a caller can use the object only because its
// constructor has already read what it needs.
TIEMetafile Open(const std::vector<uint8_t>& Data) {
  TIEMemStream S(Data.data(), int64_t(Data.size()));
  return TIEMetafile(S);
}

// Plays Data onto a white W × H canvas.
QImage Render(const std::vector<uint8_t>& Data, int W, int H, std::string* Reason = nullptr, bool* Ok = nullptr) {
  // The canvas starts as opaque white, so a pixel that no record touches reads back white and a
  // probe can tell drawn from empty.
  TIEDrawSurface S;
  S.Width = W;
  S.Height = H;
  S.Opaque = true;
  S.Pixels.assign(size_t(W) * size_t(H), 0xFFFFFFFF);
  const TIEMetafile M = Open(Data);
  std::string Why;
  const bool Drawn = M.Draw(S, 0, 0, W, H, Why);
  if (Reason != nullptr) *Reason = Why;
  // A caller that passes Ok judges the result itself, as the tests of broken records do. Without
  // Ok a failed draw is reported here, with the reason as the message.
  if (Ok != nullptr) *Ok = Drawn;
  else EXPECT_TRUE(Drawn) << Why;
  // The QImage made here only borrows the surface's pixels, W * 4 bytes a row. The copy gives it
  // memory of its own, since the surface dies on return.
  return QImage(reinterpret_cast<const uchar*>(S.Pixels.data()), W, H, W * 4, QImage::Format_RGB32).copy();
}

// One pixel and the colour expected there, as 0xRRGGBB without alpha.
struct TProbe {
  int X, Y;
  QRgb Color;
};

void ExpectProbes(const QImage& Img, const std::vector<TProbe>& Probes, const std::string& Name) {
  // The top byte is masked off on both sides: an RGB32 image reports alpha 255, while the expected
  // constants carry 0 there.
  for (const auto& P : Probes)
    EXPECT_EQ(Img.pixel(P.X, P.Y) & 0xFFFFFF, P.Color & 0xFFFFFF)
        << Name << " at " << P.X << "," << P.Y << ": " << std::hex << Img.pixel(P.X, P.Y);
}

constexpr QRgb kRed = 0xFF0000, kWhite = 0xFFFFFF, kBlue = 0x0000FF, kCyan = 0x00FFFF, kBlack = 0;

// Turns a negative number into its two's complement word: U(-1) is 0xFFFFFFFF. A bare -1 in a
// braced list of uint32_t would be a narrowing error and not compile.
uint32_t U(int v) { return uint32_t(v); }

// A 2 × 2 24-bit DIB, bottom-up: bottom row blue, red; top row green,
// white (rows of 8 bytes, BGR).
std::vector<uint32_t> Dib2x2() {
  // The bottom row is FF 00 00 (blue), 00 00 FF (red) and two padding bytes, which read as
  // little-endian words give 0x000000FF and 0x0000FF00. The top row packs the same way into
  // 0xFF00FF00 and 0x0000FFFF.
  return {40, 2, 2, 1 | (24u << 16), 0, 16, 0, 0, 0, 0, 0x000000FFu, 0x0000FF00u, 0xFF00FF00u, 0x0000FFFFu};
}

}  // namespace

// Each row draws on a 100 × 100 frame (one logical unit a pixel) and is
// checked at pixels well inside or outside what it draws.
TEST(MetafilePlay, EmfDrawingTable) {
  // A row's Build adds its records to a fresh metafile, so no brush, clip or mode carries over
  // from one row to the next.
  struct TCase {
    const char* Name;
    std::function<void(TEmf&)> Build;
    std::vector<TProbe> Probes;
  };
  const std::vector<TCase> Cases = {
      {"rectangle", [](TEmf& E) { E.Brush(1, Rgb(255, 0, 0)).Rect(10, 10, 60, 40); },
       {{20, 20, kRed}, {59, 39, kRed}, {61, 20, kWhite}, {20, 41, kWhite}}},
      {"ellipse keeps its corners empty",
       [](TEmf& E) { E.Brush(1, Rgb(0, 0, 255)).Rec(EMR_ELLIPSE, {10, 10, 90, 90}); },
       {{50, 50, kBlue}, {15, 50, kBlue}, {14, 14, kWhite}, {85, 85, kWhite}}},
      {"xor drawing mode",
       [](TEmf& E) {
         E.Brush(1, Rgb(255, 0, 0)).Rect(0, 0, 100, 100);
         // Mode 7 is R2_XORPEN, which combines the brush with what is already there: red FF0000
         // xor white FFFFFF gives 00FFFF, the cyan probed on the right half. The left half keeps
         // the plain red.
         E.Brush(2, Rgb(255, 255, 255)).Rec(EMR_SETROP2, {7}).Rect(50, 0, 100, 100);
       },
       {{20, 50, kRed}, {70, 50, kCyan}}},
      {"clip rectangle",
       [](TEmf& E) { E.Rec(EMR_INTERSECTCLIPRECT, {0, 0, 30, 100}).Brush(1, Rgb(255, 0, 0)).Rect(10, 10, 60, 60); },
       {{20, 20, kRed}, {40, 20, kWhite}}},
      {"RestoreDC brings back the brush and the clip",
       [](TEmf& E) {
         E.Brush(1, Rgb(0, 0, 255)).Rec(EMR_SAVEDC, {});
         E.Brush(2, Rgb(255, 0, 0)).Rec(EMR_INTERSECTCLIPRECT, {0, 0, 10, 10});
         // -1 restores the most recently saved state. The rectangle lies wholly outside the 10 ×
         // 10 clip set after the save, so a clip left in place would leave the probe white, and a
         // brush left in place would make it red.
         E.Rec(EMR_RESTOREDC, {U(-1)}).Rect(20, 20, 80, 80);
       },
       {{50, 50, kBlue}}},
      {"world transform scales",
       [](TEmf& E) {
         // The matrix gives x' = 2x + 10 and y' = 2y, so the square at 10..20 lands on x 30..50, y
         // 20..40. The probe at (25, 25) would turn red if the shift were lost, as the square
         // would then start at x 20.
         E.Rec(EMR_SETWORLDTRANSFORM, {F32(2), 0, 0, F32(2), F32(10), 0});
         E.Brush(1, Rgb(255, 0, 0)).Rect(10, 10, 20, 20);
       },
       {{35, 25, kRed}, {25, 25, kWhite}, {55, 35, kWhite}}},
      {"anisotropic window maps 10 units to the frame",
       [](TEmf& E) {
         // Mode 8 is MM_ANISOTROPIC and record 11 sets the viewport extent. Ten window units cover
         // 100 pixels, so the square at 5..10 fills 50..100. The mode comes first because the
         // extents only count in a mode that lets them be set.
         E.Rec(EMR_SETMAPMODE, {8}).Rec(EMR_SETWINDOWEXTEX, {10, 10}).Rec(11, {100, 100});
         E.Brush(1, Rgb(255, 0, 0)).Rect(5, 5, 10, 10);
       },
       {{75, 75, kRed}, {45, 45, kWhite}}},
      {"path filled",
       [](TEmf& E) {
         // Between the begin and end of a path the rectangle is only collected, not painted. The
         // fill record afterwards paints it with the brush selected at that time.
         E.Brush(1, Rgb(255, 0, 0)).Rec(EMR_BEGINPATH, {}).Rect(20, 20, 40, 40).Rec(EMR_ENDPATH, {});
         E.Rec(EMR_FILLPATH, {0, 0, 0, 0});
       },
       {{30, 30, kRed}, {50, 30, kWhite}}},
      {"polygon16",
       [](TEmf& E) {
         // Four words of bounds and the count come first, then one word a point with x in the low
         // half and y in the high half: (10, 10), (90, 10), (10, 90). The slanted side runs along
         // x + y = 100, so (20, 20) is inside and (80, 80) outside.
         E.Brush(1, Rgb(255, 0, 0)).Rec(EMR_POLYGON16, {0, 0, 0, 0, 3, 10 | (10u << 16), 90 | (10u << 16), 10 | (90u << 16)});
       },
       {{20, 20, kRed}, {80, 80, kWhite}}},
      {"a 3-unit pen is 3 pixels wide",
       [](TEmf& E) {
         // The words are the object slot, the style (0 is solid), the width as a point of which x
         // counts, and the colour. The probes skip the rows at the very edge of the line, where
         // rounding could go either way.
         E.Rec(EMR_CREATEPEN, {1, 0, 3, 0, Rgb(0, 0, 0)}).Rec(EMR_SELECTOBJECT, {1});
         E.Rec(EMR_MOVETOEX, {10, 50}).Rec(EMR_LINETO, {90, 50});
       },
       {{50, 49, kBlack}, {50, 50, kBlack}, {50, 46, kWhite}, {50, 54, kWhite}}},
      {"bottom-up DIB stretched into four quadrants",
       [](TEmf& E) {
         // The offsets count from the start of the record: 8 bytes of type and size plus these 18
         // words make 80, where the bitmap header begins, and its 40 bytes put the pixels at 120.
         // Two source pixels stretched over 80 make quadrants of 40 × 40.
         std::vector<uint32_t> W = {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 80, 40, 120, 16, 0, 0x00CC0020, 80, 80};
         for (uint32_t d : Dib2x2()) W.push_back(d);
         E.Rec(EMR_STRETCHDIBITS, W);
       },
       {{10, 10, 0x00FF00}, {70, 10, kWhite}, {10, 70, kBlue}, {70, 70, kRed}}},
  };
  for (const auto& C : Cases) {
    TEmf E;
    C.Build(E);
    ExpectProbes(Render(E.Finish(), 100, 100), C.Probes, C.Name);
  }
}

// Text goes through the font named in the record and keeps the recorded
// advances: a glyph sits at each advance, nothing between.
TEST(MetafilePlay, TextKeepsItsAdvances) {
  TEmf E;
  // Slot 1, then a height of -40, where the minus sign asks for the height of the characters and
  // not of the whole cell, and weight 700, which is bold.
  std::vector<uint32_t> Font = {1, U(-40), 0, 0, 0, 700, 0, 0};
  const char16_t Face[] = u"DejaVu Sans";
  // The face name is a fixed field of 32 UTF-16 units, packed two to a word with the first in the
  // low half. The tests against 11, the length of the name, keep the index inside Face and fill
  // the remaining units with zeros.
  for (int i = 0; i < 16; ++i) Font.push_back(uint32_t(i * 2 < 11 ? Face[i * 2] : 0) | (uint32_t(i * 2 + 1 < 11 ? Face[i * 2 + 1] : 0) << 16));
  E.Rec(EMR_EXTCREATEFONTINDIRECTW, Font).Rec(EMR_SELECTOBJECT, {1}).Rec(EMR_SETBKMODE, {1});
  E.Rec(EMR_SETTEXTCOLOR, {Rgb(0, 0, 0)});
  // Reference (10, 70) on the baseline; "II" with advances 60: string at
  // 76, advances at 80.
  E.Rec(22, {24});
  // The string offset is 8 bytes of type and size plus 17 words, 76 in all. Two characters take 4
  // bytes, which puts the advances at 80.
  E.Rec(EMR_EXTTEXTOUTW, {0, 0, 0, 0, 1, F32(1), F32(1), 10, 70, 2, 76, 0, 0, 0, 0, 0, 80, 'I' | ('I' << 16), 60, 60});
  const QImage Img = Render(E.Finish(), 100, 100);
  // Looks for a clearly dark pixel in the columns x0 up to but not including x1, in the rows above
  // the baseline at 70. The threshold of 100 leaves out the faint pixels of smoothed edges.
  auto DarkIn = [&](int x0, int x1) {
    for (int x = x0; x < x1; ++x)
      for (int y = 30; y < 70; ++y)
        if (qGray(Img.pixel(x, y)) < 100) return true;
    return false;
  };
  EXPECT_TRUE(DarkIn(8, 30));
  // The second letter starts at 10 + 60 = 70. Set with the font's own narrower advance it would
  // follow the first directly, and the columns from 66 on would stay empty.
  EXPECT_FALSE(DarkIn(30, 66));
  EXPECT_TRUE(DarkIn(66, 90));
}

// Hostile and broken records stop the drawing with a reason.
TEST(MetafilePlay, BadRecordsStopWithAReason) {
  // Reason is a part of the expected message, not the whole, so wording around it may change
  // without breaking a row.
  struct TCase {
    const char* Name;
    std::function<std::vector<uint8_t>()> Make;
    const char* Reason;
  };
  const std::vector<TCase> Cases = {
      {"truncated in a record",
       [] {
         auto B = TEmf().Brush(1, Rgb(255, 0, 0)).Rect(0, 0, 50, 50).Finish();
         // The end record takes 20 bytes, so cutting 30 removes it and ends the data 10 bytes
         // short of the rectangle's end.
         B.resize(B.size() - 30);
         return B;
       },
       "the file ends inside the record at offset"},
      {"record size past the end",
       [] {
         TEmf E;
         // A rectangle record (type 43) whose size bytes F0 FF 00 00 read as 65520. It directly
         // follows the 88-byte header, which is the offset the message names.
         E.Raw({43, 0, 0, 0, 0xF0, 0xFF, 0, 0});
         return E.Finish();
       },
       "the file ends inside the record at offset 88 (of 65520 bytes)"},
      {"record size not a whole number of words",
       [] {
         TEmf E;
         // The size of 10 matches the bytes that are there, so the refusal comes from 10 not being
         // a multiple of 4 and not from the end of the data.
         E.Raw({43, 0, 0, 0, 10, 0, 0, 0, 0, 0});
         return E.Finish();
       },
       "bad size"},
      {"object index outside the table", [] { return TEmf(2645, 2645, 2).Rec(EMR_SELECTOBJECT, {7}).Finish(); },
       "does not exist"},
      {"brush made in a slot beyond the table",
       [] { return TEmf(2645, 2645, 2).Rec(EMR_CREATEBRUSHINDIRECT, {9, 0, 0, 0}).Finish(); }, "outside the table"},
      {"RestoreDC without SaveDC", [] { return TEmf().Rec(EMR_RESTOREDC, {U(-1)}).Finish(); }, "RestoreDC"},
      {"SaveDC without end",
       [] {
         TEmf E;
         // Each save keeps another copy of the drawing state, so a file could otherwise make the
         // player pile them up without end. 1100 goes beyond the depth it accepts.
         for (int i = 0; i < 1100; ++i) E.Rec(EMR_SAVEDC, {});
         return E.Finish();
       },
       "nested deeper"},
      {"point count larger than the record",
       [] { return TEmf().Rec(EMR_POLYGON16, {0, 0, 0, 0, 0x40000000, 0}).Finish(); }, "point count"},
      {"DIB whose bits are shorter than its header says",
       [] {
         std::vector<uint32_t> W = {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 80, 40, 120, 16, 0, 0x00CC0020, 80, 80};
         auto D = Dib2x2();
         // A row of 2000 pixels at 24 bits is 6000 bytes, and two rows need 12000, while the
         // record gives only 16 bytes of pixels.
         D[1] = 2000;  // width
         for (uint32_t d : D) W.push_back(d);
         return TEmf().Rec(EMR_STRETCHDIBITS, W).Finish();
       },
       "shorter than its header"},
      {"text longer than its record",
       [] {
         // 5000 characters of two bytes would need 10000 bytes from offset 76 on, where this
         // record has no string data at all.
         return TEmf().Rec(EMR_EXTTEXTOUTW, {0, 0, 0, 0, 1, 0, 0, 0, 0, 5000, 76, 0, 0, 0, 0, 0, 0}).Finish();
       },
       "text longer"},
      {"no end record",
       [] {
         auto B = TEmf().Finish();
         // Drops exactly the end record, so the data stop on a record boundary. That gives a
         // different message from a cut inside a record.
         B.resize(B.size() - 20);
         return B;
       },
       "the file ends without the EMF end record"},
      {"WMF object table full",
       [] {
         return TWmf(1)
             .Rec(0x02FC, {0, 0, 0, 0})
             .Rec(0x02FC, {0, 0, 0, 0})
             .Rec(0x020C, {100, 100})
             .Rec(0x041B, {50, 50, 0, 0})
             .Finish();
       },
       "more objects"},
  };
  for (const auto& C : Cases) {
    std::string Reason;
    bool Ok = true;
    // Passing Ok keeps Render from reporting the failure that is wanted here. Ok starts as true,
    // so the check cannot pass on its initial value.
    Render(C.Make(), 100, 100, &Reason, &Ok);
    EXPECT_FALSE(Ok) << C.Name;
    EXPECT_NE(Reason.find(C.Reason), std::string::npos) << C.Name << ": " << Reason;
  }
}

// W0 × H0 by kind: EMF frame, placeable box by its units per inch, a plain
// WMF's window extent, else what it draws.
TEST(MetafileInfo, SizeTable) {
  // Builds an EMF comment record that carries an EMF+ header. The sizes nest: 16 bytes of data
  // plus 12 of record head give 28, the 4-byte signature \"EMF+\" makes 32, and the comment's own
  // 12 bytes make 44. Bit 0 of Flags marks a dual file, which holds plain EMF records as well.
  auto PlusComment = [](uint16_t Flags) {
    std::vector<uint8_t> B;
    for (uint32_t w : {uint32_t(EMR_COMMENT), 44u, 32u, 0x2B464D45u}) Put32(B, w);
    Put16(B, 0x4001);
    Put16(B, Flags);
    for (uint32_t w : {28u, 16u, 0xDBC01002u, 1u, 96u, 96u}) Put32(B, w);
    return B;
  };
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Data;
    uint32_t Type;
    int W, H;
  };
  // Frames count in 0.01 mm at 96 DPI: 2645 * 96 / 2540 rounds to 100. A placeable box of 2880 at
  // 1440 units an inch is 2 inches, so 192 pixels. WMF parameters put y before x: {40, 120} is 120
  // wide and 40 high, and {70, 90, 10, 20} is a rectangle from (20, 10) to (90, 70), so 70 × 60.
  const std::vector<TCase> Cases = {
      {"EMF frame", TEmf(2645, 1323).Rect(0, 0, 10, 10).Finish(), 3, 100, 50},
      {"EMF+ dual", TEmf().Raw(PlusComment(1)).Finish(), 5, 100, 100},
      {"EMF+ only", TEmf().Raw(PlusComment(0)).Finish(), 4, 100, 100},
      {"placeable WMF at 1440 units per inch", TWmf(4, 2880, 720, 1440).Finish(), 2, 192, 48},
      {"placeable WMF at 300 units per inch", TWmf(4, 300, 150, 300).Finish(), 2, 96, 48},
      {"WMF window extent", TWmf().Rec(0x020C, {40, 120}).Rec(0x041B, {500, 500, 0, 0}).Finish(), 1, 120, 40},
      {"WMF drawn extent", TWmf().Rec(0x041B, {70, 90, 10, 20}).Finish(), 1, 70, 60},
  };
  for (const auto& C : Cases) {
    const TIEMetafile M = Open(C.Data);
    EXPECT_EQ(M.Header().Type_, C.Type) << C.Name << ": " << M.Reason();
    EXPECT_EQ(M.Width(), C.W) << C.Name;
    EXPECT_EQ(M.Height(), C.H) << C.Name;
  }
  const TIEMetafile Plus = Open(TEmf().Raw(PlusComment(1)).Finish());
  EXPECT_TRUE(Plus.IsEmfPlus() && Plus.IsEmfPlusDual() && !Plus.IsWmf() && !Plus.IsEmf());

  // EMF+ records only: opened and drawn from those records.
  std::string Reason;
  bool Drawn = false;
  Render(TEmf().Raw(PlusComment(0)).Finish(), 10, 10, &Reason, &Drawn);
  EXPECT_TRUE(Drawn) << Reason;
}

// Refused data do not throw: the object is still made, with type 0, no width and a reason. Callers
// must therefore look at the size or type before they draw.
TEST(MetafileInfo, RefusedData) {
  const std::vector<std::pair<std::vector<uint8_t>, const char*>> Cases = {
      {TWmf(4, 0, 0, 0, 2).Rec(0x020C, {10, 10}).Finish(), "disk type"},
      {TEmf(0, 0).Finish(), "frame is empty"},
      {TWmf(4, 100, 100, 0).Finish(), "no size"},
      {{1, 0, 0, 0}, "too short"},
  };
  for (const auto& [Data, Why] : Cases) {
    const TIEMetafile M = Open(Data);
    EXPECT_EQ(M.Width(), 0) << Why;
    EXPECT_EQ(M.Header().Type_, 0u) << Why;
    EXPECT_NE(M.Reason().find(Why), std::string::npos) << M.Reason();
  }
}

// The number beside each file is the expected answer: 9 for a WMF, 10 for an EMF, 0 for neither.
// Both tests run on the same stream and must leave it at its start, or the second would look at
// the wrong bytes.
TEST(MetafileInfo, ContentTests) {
  std::vector<uint8_t> Emf = TEmf().Finish();
  std::vector<uint8_t> NotEmf = Emf;
  // An EMF opens with its header record, whose type is 1. Changing that one byte must be enough to
  // have the file turned down.
  NotEmf[0] = 2;
  const std::vector<std::pair<std::vector<uint8_t>, int>> Cases = {
      {Emf, 10},
      {NotEmf, 0},
      {TWmf(4, 100, 100, 96).Finish(), 9},
      {TWmf().Finish(), 9},
      {TWmf(4, 0, 0, 0, 2).Finish(), 0},
      {std::vector<uint8_t>(30, 1), 0},
  };
  for (size_t i = 0; i < Cases.size(); ++i) {
    const auto& Data = Cases[i].first;
    TIEMemStream S(Data.data(), int64_t(Data.size()));
    S.Seek(0, soBeginning);
    const bool IsWmf = IsWmfStream(S), IsEmf = IsEmfStream(S);
    EXPECT_EQ(S.Position(), 0) << i;
    EXPECT_EQ(IsWmf, Cases[i].second == 9) << i;
    EXPECT_EQ(IsEmf, Cases[i].second == 10) << i;
  }
}

// A side of -1 is worked out from the other one, 400 × 200 at height 300 giving 600 × 300, and a
// side of 0 falls back to the metafile's own size. With the aspect kept, two given sides act as a
// box to fit into. The pixel and side limits come last and shrink the result.
TEST(MetafileImport, TargetSizeTable) {
  struct TCase {
    int32_t W0, H0, Width, Height;
    bool AR;
    int64_t MaxPixels;
    int32_t MaxSide, W, H;
  };
  const TCase Cases[] = {
      {400, 200, -1, 300, true, 64000000, 16000, 600, 300},
      {400, 200, 300, 300, true, 64000000, 16000, 300, 150},
      {400, 200, 300, 300, false, 64000000, 16000, 300, 300},
      {400, 200, 0, 300, true, 64000000, 16000, 400, 200},
      {400, 200, 300, -1, true, 64000000, 16000, 300, 150},
      {4000, 2000, -1, -1, true, 2000000, 16000, 2000, 1000},   // pixel limit, both sides evenly
      {40000, 100, -1, -1, true, 1LL << 40, 16000, 16000, 40},  // side limit
      {1, 100000, -1, -1, true, 1LL << 40, 16000, 1, 16000},    // sides stay at least 1
      {2000000000, 2000000000, -1, -1, true, 64000000, 16000, 8000, 8000},  // 64-bit products
      {400, 200, -1, 2000000000, true, 64000000, 16000, 11313, 5656},
  };
  for (const auto& C : Cases) {
    int32_t W = 0, H = 0;
    IEMetafileTargetSize(C.W0, C.H0, C.Width, C.Height, C.AR, C.MaxPixels, C.MaxSide, W, H);
    EXPECT_EQ(W, C.W) << C.W0 << "x" << C.H0 << " to " << C.Width << "x" << C.Height;
    EXPECT_EQ(H, C.H) << C.W0 << "x" << C.H0 << " to " << C.Width << "x" << C.Height;
  }
}

namespace {

// Returns the full path. A second call with the same name writes over the first file, and the file
// lasts no longer than Dir.
std::string WriteTemp(const lmrtest::TempDir& Dir, const std::string& Name, const std::vector<uint8_t>& Data) {
  lmrtest::WriteFileBytes(Dir.file(Name), Data);
  return Dir.file(Name);
}

// 400 × 200: a red square at 50..150 and a (255, 254, 253) one at 250..350.
std::vector<uint8_t> TwoSquares() {
  // The frame is in 0.01 mm: 10583 * 96 / 2540 is 400 pixels and 5292 gives 200, so one unit of
  // the rectangles is one pixel.
  return TEmf(10583, 5292)
      .Brush(1, Rgb(255, 0, 0))
      .Rect(50, 50, 150, 150)
      .Brush(2, Rgb(255, 254, 253))
      .Rect(250, 50, 350, 150)
      .Finish();
}

}  // namespace

// Through the component: the type is detected, the size follows the
// request, alpha is 0 exactly where nothing was drawn, and the parameters
// describe the result.
TEST(MetafileImport, LoadThroughTheComponent) {
  lmrtest::TempDir Dir;
  const std::string File = WriteTemp(Dir, "squares.emf", TwoSquares());
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  ASSERT_TRUE(IO.LoadFromFile(File)) << IO.LastError();
  EXPECT_EQ(IO.Params().FileType, ftEMF);
  ASSERT_EQ(Target.Width(), 400);
  ASSERT_EQ(Target.Height(), 200);
  ASSERT_TRUE(Target.HasAlphaChannel());
  auto Alpha = [&](int x, int y) { return Target.AlphaChannel()->GetScanLine(y)[x]; };
  auto Rgb3 = [&](int x, int y) {
    // Rows hold three bytes a pixel in the order blue, green, red. They are put together as
    // 0xRRGGBB to compare with the constants.
    const uint8_t* p = Target.GetScanLine(y) + 3 * x;
    return (p[2] << 16) | (p[1] << 8) | p[0];
  };
  EXPECT_EQ(Alpha(100, 100), 255);
  EXPECT_EQ(Rgb3(100, 100), 0xFF0000);
  EXPECT_EQ(Alpha(300, 100), 255);  // the old key colour stays opaque
  EXPECT_EQ(Rgb3(300, 100), 0xFFFEFD);
  EXPECT_EQ(Alpha(10, 10), 0);
  EXPECT_EQ(Alpha(200, 100), 0);

  // The width follows from the height, 400 * 300 / 200 = 600. Without transparency the green fills
  // what the records leave empty. At 1.5 times the size the red square covers 75..225, so (150,
  // 150) is inside it.
  ASSERT_TRUE(IO.ImportMetafile(File, -1, 300, false, 0x00FF00, true)) << IO.LastError();
  EXPECT_EQ(Target.Width(), 600);
  EXPECT_EQ(Target.Height(), 300);
  EXPECT_FALSE(Target.HasAlphaChannel());
  EXPECT_EQ(Rgb3(10, 10), 0x00FF00);
  EXPECT_EQ(Rgb3(150, 150), 0xFF0000);

  // A second component on its own bitmap, so that the 400 × 200 must come from the file and not
  // from the 600 × 300 import above.
  TIEBitmap Other;
  TDerorIrIO Params(&Other);
  ASSERT_TRUE(Params.ParamsFromFile(File, ftEMF)) << Params.LastError();
  EXPECT_EQ(Params.Params().Width(), 400);
  EXPECT_EQ(Params.Params().Height(), 200);
}

// Records the player does not draw are named in the load's warnings, with
// how often they came; a file it draws whole has none.
TEST(MetafileImport, RecordsNotDrawnAreNamed) {
  lmrtest::TempDir Dir;
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  ASSERT_TRUE(IO.LoadFromFile(WriteTemp(Dir, "whole.emf", TwoSquares()))) << IO.LastError();
  EXPECT_TRUE(IO.LastWarnings().empty());
  // Two gradient fills (type 118) and one record of an unknown type.
  const std::vector<uint8_t> Gaps = TEmf(10583, 5292)
                                        .Brush(1, Rgb(255, 0, 0))
                                        .Rec(118, {0, 0, 0, 0, 0, 0, 0})
                                        .Rect(50, 50, 150, 150)
                                        .Rec(118, {0, 0, 0, 0, 0, 0, 0})
                                        .Rec(200, {})
                                        .Finish();
  ASSERT_TRUE(IO.LoadFromFile(WriteTemp(Dir, "gaps.emf", Gaps))) << IO.LastError();
  // Three skipped records give a single warning, so a file with thousands of them cannot flood the
  // list. A type met once is listed without a count.
  ASSERT_EQ(IO.LastWarnings().size(), 1u);
  EXPECT_EQ(IO.LastWarnings()[0], "Metafile: records not drawn: EMF type 118 (2 times), 200");
  const uint8_t* Red = Target.GetScanLine(100) + 3 * 100;
  EXPECT_EQ(Red[2], 255);  // the rest is drawn
}

// A cut file keeps what the records before the cut drew, with a warning
// that its data end early (a download without a length fails on it); a
// header that cannot be read refuses the file with its reason.
TEST(MetafileImport, BrokenFilesFailWithTheirReason) {
  lmrtest::TempDir Dir;
  auto Cut = TwoSquares();
  // The end record is 20 bytes and the rectangle 24, so removing 40 leaves the first 4 bytes of
  // the rectangle's record. It therefore starts at the new size less 4, the offset expected in the
  // warning.
  Cut.resize(Cut.size() - 40);  // in the second square's record
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  ASSERT_TRUE(IO.LoadFromFile(WriteTemp(Dir, "cut.emf", Cut))) << IO.LastError();
  ASSERT_EQ(IO.LastWarnings().size(), 1u);
  EXPECT_EQ(IO.LastWarnings()[0], "Metafile: the file ends inside the record at offset " +
                                      std::to_string(Cut.size() - 4) + ": the records before it are drawn, the rest is not");
  EXPECT_EQ(IO.LastWarningKinds(), std::vector<TIEWarnKind>{TIEWarnKind::DataEnded});
  EXPECT_EQ(Target.AlphaChannel()->GetScanLine(100)[100], 255);
  EXPECT_EQ(Target.AlphaChannel()->GetScanLine(100)[300], 0);
  // Cut after a whole record, before the end record.
  auto Short = TwoSquares();
  Short.resize(Short.size() - 20);
  TDerorIrIO Whole(&Target);
  ASSERT_TRUE(Whole.LoadFromFile(WriteTemp(Dir, "short.emf", Short))) << Whole.LastError();
  ASSERT_EQ(Whole.LastWarnings().size(), 1u);
  EXPECT_NE(Whole.LastWarnings()[0].find("the file ends"), std::string::npos) << Whole.LastWarnings()[0];
  EXPECT_EQ(Whole.LastWarningKinds(), std::vector<TIEWarnKind>{TIEWarnKind::DataEnded});
  EXPECT_FALSE(IO.ImportMetafile(WriteTemp(Dir, "disk.wmf", TWmf(4, 0, 0, 0, 2).Finish()), -1, -1, false, 0, true));
  EXPECT_NE(IO.LastError().find("disk type"), std::string::npos) << IO.LastError();
}

// A frame far beyond what the records could draw is weighed against them
// as raster sizes are against their data: drawn at the largest size of its
// aspect whose canvas is within the limits record's free size, with a
// warning; a size the caller asks for stands.
TEST(MetafileImport, FramesAreWeighedAgainstTheirRecords) {
  lmrtest::TempDir Dir;
  // 1999 x 16000 pixels at 96 DPI (0.01 mm units), one square.
  const std::vector<uint8_t> Tall = TEmf(52890, 423334).Brush(1, Rgb(255, 0, 0)).Rect(0, 0, 100, 100).Finish();
  // A canvas takes 4 bytes a pixel, and 2048 × 2048 × 4 is exactly 16 MB. For the tall frame 723 ×
  // 5794 × 4 is 16756248 bytes, just under that. Rows with an empty Warning must come out at their
  // size without being weighed down.
  struct {
    std::string File;
    int32_t Width, Height;  // asked for (-1: the frame's)
    int32_t W, H;
    std::string Warning;
  } const Rows[] = {
      {lmrtest::CorpusPath("../finds/wmf-117-bytes-7680-squared.wmf"), -1, -1, 2048, 2048,
       "Metafile: its frame of 7680 x 7680 pixels is more than its 117 bytes of records warrant (at most 16.0 MB of "
       "canvas); drawn at 2048 x 2048"},
      {WriteTemp(Dir, "tall.emf", Tall), -1, -1, 723, 5794,
       "Metafile: its frame of 1999 x 16000 pixels is more than its " + std::to_string(Tall.size()) +
           " bytes of records warrant"},
      {WriteTemp(Dir, "tall.emf", Tall), 100, 800, 100, 800, ""},
      {WriteTemp(Dir, "squares.emf", TwoSquares()), -1, -1, 400, 200, ""},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.File);
    TIEBitmap Target;
    TDerorIrIO IO(&Target);
    ASSERT_TRUE(IO.ImportMetafile(R.File, R.Width, R.Height, true, 0, true)) << IO.LastError();
    EXPECT_EQ(Target.Width(), R.W);
    EXPECT_EQ(Target.Height(), R.H);
    // LoadFromFile takes no size, so the rows that ask for one end here. The others must give the
    // same width on this path too.
    if (R.Width > 0) continue;
    ASSERT_TRUE(IO.LoadFromFile(R.File)) << IO.LastError();
    EXPECT_EQ(Target.Width(), R.W);
    std::string Warnings;
    for (const std::string& W : IO.LastWarnings()) Warnings += W + "\n";
    // Only the warning about the frame is ruled out here; another one may be present without
    // failing the row.
    if (R.Warning.empty())
      EXPECT_EQ(Warnings.find("warrant"), std::string::npos) << Warnings;
    else
      EXPECT_NE(Warnings.find(R.Warning), std::string::npos) << Warnings;
  }
}

// The merge draws over the image, clipped to it, at most 16000 per side.
TEST(MetafileImport, MergeClipsAndLimitsItsSize) {
  lmrtest::TempDir Dir;
  // 100 × 50 with its lower right quarter red.
  const std::string File =
      WriteTemp(Dir, "quarter.emf", TEmf(2645, 1323).Brush(1, Rgb(255, 0, 0)).Rect(50, 25, 100, 50).Finish());
  TIEBitmap Target;
  Target.Allocate(50, 50, ie24RGB);
  Target.Fill(255);
  TDerorIrIO IO(&Target);
  auto Red = [&](int x, int y) {
    const uint8_t* p = Target.GetScanLine(y) + 3 * x;
    return p[2] == 255 && p[1] == 0 && p[0] == 0;
  };
  // At 16000 × 8000 the quarter starts at (8000, 4000): image (10, 10).
  IO.MergeMetafile(File, -7990, -3990, 20000, 10000);
  // The merge reports through LastError, so an empty text is the sign of success.
  EXPECT_EQ(IO.LastError(), "");
  EXPECT_TRUE(Red(30, 30));
  EXPECT_FALSE(Red(5, 5));
  EXPECT_FALSE(Red(30, 5));
  // Hanging over the edge: drawn where it meets the image only.
  Target.Fill(255);
  // The red quarter covers x 50..100 and y 25..50 of the metafile. Moved by (-20, 20) it lies at x
  // 30..80, y 45..70, of which the 50 × 50 image shows only x 30..49, y 45..49.
  IO.MergeMetafile(File, -20, 20, 100, 50);
  EXPECT_TRUE(Red(40, 49));
  EXPECT_FALSE(Red(40, 30));
  IO.MergeMetafile(Dir.file("missing.emf"), 0, 0, 10, 10);
  EXPECT_NE(IO.LastError(), "");
}

// The drawing form: a metafile object drawn at its own size when one side
// asked for is 0, nothing when both are.
TEST(MetafileImport, FromAMetafileObject) {
  const TIEMetafile M = Open(TwoSquares());
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  ASSERT_TRUE(IO.ImportMetafile(M, 0, 300, false, 0xFFFFFF, true)) << IO.LastError();
  EXPECT_EQ(Target.Width(), 400);
  EXPECT_EQ(Target.Height(), 200);
  EXPECT_FALSE(IO.ImportMetafile(M, 0, 0, false, 0xFFFFFF, true));
  const auto Data = TwoSquares();
  TIEMemStream S(Data.data(), int64_t(Data.size()));
  // The same import from a stream: width 200 is half of 400, so the height left open becomes 100.
  ASSERT_TRUE(IO.ImportMetafile(S, 200, -1, false, 0xFFFFFF, true)) << IO.LastError();
  EXPECT_EQ(Target.Height(), 100);
}

// Files made by an independent generator play as expected.
TEST(MetafileGenerated, EmfAndWmfFromTheGenerator) {
  lmrtest::TempDir Dir;
  const std::string EmfName = Dir.file("gen.emf"), WmfName = Dir.file("gen.wmf");
  {
    EMFTRACK* Et = nullptr;
    EMFHANDLES* Eht = nullptr;
    ASSERT_EQ(emf_start(EmfName.c_str(), 100000, 25000, &Et), 0);
    ASSERT_EQ(emf_htable_create(128, 128, &Eht), 0);
    // 5291 * 96 / 2540 rounds to 200 and 2645 to 100. The device given below, 960 pixels over 254
    // mm, is 96 DPI as well, so a unit in the records is a pixel.
    const U_RECTL Frame = {0, 0, 5291, 2645};  // 200 × 100 px
    emf_append((PU_ENHMETARECORD)U_EMRHEADER_set({0, 0, 199, 99}, Frame, nullptr, 0, nullptr, {960, 960},
                                                 {254, 254}, 0),
               Et, 1);
    uint32_t Brush = 0, Pen = 0;
    // The call fills in Brush with the handle it takes from the table, so it must come before the
    // select that uses it. The closing 1 of each append lets the library free the record once it
    // is stored.
    emf_append((PU_ENHMETARECORD)createbrushindirect_set(&Brush, Eht, logbrush_set(U_BS_SOLID, U_RGB(0, 0, 255), 0)),
               Et, 1);
    emf_append((PU_ENHMETARECORD)selectobject_set(Brush, Eht), Et, 1);
    emf_append((PU_ENHMETARECORD)createpen_set(&Pen, Eht, logpen_set(U_PS_SOLID, {5, 5}, U_RGB(255, 0, 0))), Et, 1);
    emf_append((PU_ENHMETARECORD)selectobject_set(Pen, Eht), Et, 1);
    emf_append((PU_ENHMETARECORD)U_EMRELLIPSE_set({20, 10, 180, 90}), Et, 1);
    emf_append((PU_ENHMETARECORD)U_EMREOF_set(0, nullptr, Et), Et, 1);
    // Finishing writes the file out, so it has to come after the end record and before the track
    // is freed.
    ASSERT_EQ(emf_finish(Et, Eht), 0);
    emf_free(&Et);
    emf_htable_free(&Eht);
  }
  {
    WMFTRACK* Wt = nullptr;
    WMFHANDLES* Wht = nullptr;
    ASSERT_EQ(wmf_start(WmfName.c_str(), 100000, 25000, &Wt), 0);
    ASSERT_EQ(wmf_htable_create(128, 128, &Wht), 0);
    U_PAIRF* Size = U_PAIRF_set(2.0f, 1.0f);  // inches
    wmf_header_append((U_METARECORD*)U_WMRHEADER_set(Size, 1440), Wt, 1);
    // The header record only reads the size, and the append frees the record but not this pair, so
    // it is freed by hand.
    free(Size);
    wmf_append((U_METARECORD*)U_WMRSETWINDOWORG_set(point16_set(0, 0)), Wt, 1);
    wmf_append((U_METARECORD*)U_WMRSETWINDOWEXT_set(point16_set(2880, 1440)), Wt, 1);
    uint32_t Brush = 0;
    wmf_append((U_METARECORD*)wcreatebrushindirect_set(&Brush, Wht, U_WLOGBRUSH_set(U_BS_SOLID, U_RGB(0, 0, 255), 0)),
               Wt, 1);
    wmf_append((U_METARECORD*)wselectobject_set(Brush, Wht), Wt, 1);
    // The lower right quarter of the 2880 × 1440 window. At 192 × 96 pixels that is x 96..192, y
    // 48..96, so (150, 70) is inside and (150, 20) above it.
    wmf_append((U_METARECORD*)U_WMRRECTANGLE_set(U_RECT16_set(point16_set(1440, 720), point16_set(2880, 1440))), Wt, 1);
    wmf_append((U_METARECORD*)U_WMREOF_set(), Wt, 1);
    ASSERT_EQ(wmf_finish(Wt), 0);
    wmf_free(&Wt);
    wmf_htable_free(&Wht);
  }
  const TIEMetafile Emf(EmfName);
  EXPECT_EQ(Emf.Header().Type_, 3u);
  EXPECT_EQ(Emf.Width(), 200);
  EXPECT_EQ(Emf.Height(), 100);
  const QImage E = Render(lmrtest::ReadFileBytes(EmfName), 200, 100);
  // The ellipse's top edge is at y 10 and the pen is 5 wide, so the outline covers about 7.5 to
  // 12.5: row 11 is red and row 6 still white.
  ExpectProbes(E, {{100, 50, kBlue}, {100, 11, kRed}, {5, 5, kWhite}, {100, 6, kWhite}}, "generated EMF");

  const TIEMetafile Wmf(WmfName);
  EXPECT_EQ(Wmf.Header().Type_, 2u) << Wmf.Reason();
  EXPECT_EQ(Wmf.Width(), 192);
  EXPECT_EQ(Wmf.Height(), 96);
  const QImage W = Render(lmrtest::ReadFileBytes(WmfName), 192, 96);
  ExpectProbes(W, {{150, 70, kBlue}, {50, 20, kWhite}, {150, 20, kWhite}}, "generated WMF");
}

// The drawing module is opened only to draw: the image program does not
// link the GUI libraries, draws a metafile through the module from the
// program folder, and without the module refuses the metafile with a reason
// that names it while other images still load.
TEST(DrawingModule, OpenedFromTheProgramFolderOnlyToDraw) {
  // The dynamic section lists the libraries the loader would bring in at program start, so a
  // direct link to Qt would show up here.
  const std::string Needed = lmrtest::RunToolOk("readelf", {"-d", LMR_IEDUMP_PROGRAM}).out;
  EXPECT_EQ(Needed.find("libQt6"), std::string::npos) << Needed;

  lmrtest::TempDir Dir;
  const std::string Emf = WriteTemp(Dir, "squares.emf", TwoSquares());
  TIEBitmap Small;
  Small.Allocate(3, 2, ie24RGB);
  TDerorIrIO Writer(&Small);
  // This plain bitmap is the control for the last check: it must load where the metafile cannot.
  Writer.SaveToFile(Dir.file("small.bmp"));
  ASSERT_TRUE(FileExists(Dir.file("small.bmp")));

  // Sets the program folder for the child process alone, leaving this test's own environment
  // untouched. RunTool is used since one of the runs is meant to fail and its exit code is
  // checked.
  const auto Run = [&](const std::string& Folder, const std::string& File) {
    return lmrtest::RunTool("env", {"LMR_PROGRAM_DIR=" + Folder, LMR_IEDUMP_PROGRAM, File, Dir.file("out.pam")});
  };
  const auto Drawn = Run(LMR_BUILT_PROGRAM_DIR, Emf);
  ASSERT_EQ(Drawn.exitCode, 0) << Drawn.err;
  const std::vector<uint8_t> Pam = lmrtest::ReadFileBytes(Dir.file("out.pam"));
  // Comparing the start of the PAM header is enough to show that the metafile was drawn at its own
  // size of 400 × 200.
  const std::string Head = "P7\nWIDTH 400\nHEIGHT 200\n";
  ASSERT_GT(Pam.size(), Head.size());
  EXPECT_EQ(std::string(Pam.begin(), Pam.begin() + Head.size()), Head);

  // An existing folder without the module, so the failure comes from the module being absent and
  // not from a bad path.
  ForceDirectories(Dir.file("empty"));
  const auto Missing = Run(Dir.file("empty"), Emf);
  EXPECT_EQ(Missing.exitCode, 1);
  EXPECT_NE(Missing.err.find("liblmrdraw.so"), std::string::npos) << Missing.err;
  EXPECT_EQ(Run(Dir.file("empty"), Dir.file("small.bmp")).exitCode, 0);
}
