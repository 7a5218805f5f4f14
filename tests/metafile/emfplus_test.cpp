// EMF+ playback: hand-built EMF+ records drawn against hand-computed
// pixels, records that lie stopped with their reason, the records not drawn
// named in the load's warnings, and dual files kept on their EMF records.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <functional>

#include "codecs/metafile/iemetafile.h"
#include "emfplus_build.h"
#include "front/deroririo.h"
#include "platform/rtl/rtlstreams.h"
#include "tests/support/testsupport.h"

extern "C" {
#include <uemf.h>
#include <upmf.h>
}

using namespace mftest;

namespace {

// Builds small metafiles in memory, plays them onto a white 100 × 100 canvas and checks single
// pixels, the stop reason and the list of records left undrawn. The tables hold functions that
// fill a fresh TPlus or return finished file bytes; Draw turns those bytes into a TDrawn, which
// the loops compare with the row's probes or reason text. Two tests take another route: one writes
// its file to disk and loads it through TDerorIrIO, the other lets libUEMF write the file and
// reads it back. Objects must be recorded before the records that use their ids.
constexpr QRgb kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF, kBlack = 0;

// The result of one playback. Reason explains a drawing that stopped with Ok false, while Skipped
// can be filled when Ok is true, so a test that wants everything drawn has to check both.
struct TDrawn {
  QImage Image;
  bool Ok = false;
  std::string Reason, Skipped;
};

// Plays Data onto a white 100 × 100 canvas.
TDrawn Draw(const std::vector<uint8_t>& Data) {
  TDrawn D;
  TIEDrawSurface Canvas;
  // The canvas, the pixel count, the target rectangle and the 400-byte rows below (100 pixels of 4
  // bytes) must agree; a change of size has to be made in all of them.
  Canvas.Width = Canvas.Height = 100;
  Canvas.Opaque = true;
  Canvas.Pixels.assign(100 * 100, 0xFFFFFFFF);
  TIEMemStream S(Data.data(), int64_t(Data.size()));
  const TIEMetafile M(S);
  D.Ok = M.Draw(Canvas, 0, 0, 100, 100, D.Reason, &D.Skipped);
  // This QImage constructor only wraps the canvas memory, which dies with this function, so copy()
  // is needed to give the result pixels of its own.
  D.Image = QImage(reinterpret_cast<const uchar*>(Canvas.Pixels.data()), 100, 100, 400, QImage::Format_RGB32).copy();
  return D;
}

// One expected pixel. Color has no alpha part, so whoever compares it masks the drawn pixel with
// 0xFFFFFF first.
struct TProbe {
  int X, Y;
  QRgb Color;
};

// Bytes of 32-bit words followed by bytes (a path's points, then its types).
std::vector<uint8_t> WordsThenBytes(const std::vector<uint32_t>& Words, const std::vector<uint8_t>& Bytes) {
  // The result may end off a 4-byte boundary; TPlus::Bytes adds the zero padding when it becomes a
  // record.
  std::vector<uint8_t> B;
  for (uint32_t w : Words) Put32(B, w);
  B.insert(B.end(), Bytes.begin(), Bytes.end());
  return B;
}

std::vector<uint32_t> PointsF(std::initializer_list<std::pair<float, float>> Pts) {
  std::vector<uint32_t> W;
  for (const auto& [x, y] : Pts) W.insert(W.end(), {F32(x), F32(y)});
  return W;
}

// The relative form of a coordinate: 7 bits in one byte, else 15 bits in two.
void PutRelative(std::vector<uint8_t>& B, int v) {
  // One byte holds -64 to 63 with the top bit clear: -40 becomes 0x58. Other values set the top
  // bit and put the high part first: 80 becomes 0x80 0x50. The longer form reaches from -16384 to
  // 16383, and nothing here checks that range.
  if (v >= -64 && v < 64) return B.push_back(uint8_t(v & 0x7F));
  B.push_back(uint8_t(0x80 | ((v >> 8) & 0x7F)));
  B.push_back(uint8_t(v));
}

// An outline with a curved top: up the left side from (10, 90), a Bezier
// curve over to (90, 50) that peaks at y = 20, down to (90, 90), closed.
const std::pair<float, float> kArch[] = {{10, 90}, {10, 50}, {10, 10}, {90, 10}, {90, 50}, {90, 90}};
// One type for each point of kArch: 0 starts the figure, 1 is a line, three 3s are the two control
// points and the end of one Bezier curve, and 0x81 is a line with the closing bit 0x80.
const std::vector<uint8_t> kArchTypes = {0, 1, 3, 3, 3, 0x81};
// The curve's middle lies at y = (50 + 3 × 10 + 3 × 10 + 50) / 8 = 20, so x = 50 is red at 25 and
// still white at 15. A curve drawn as straight lines through its control points would reach y = 10
// and paint the pixel at 15.
const std::vector<TProbe> kArchProbes = {{50, 25, kRed}, {20, 80, kRed}, {50, 15, kWhite}, {5, 50, kWhite}};

// Encodes the same arch in whichever form Flags asks for, so one set of probes serves them all.
// Bit 0x0800 selects relative points, bit 0x1000 run-length types; the flags also go into the
// header, where the player learns how to read what follows.
std::vector<uint8_t> ArchPath(uint32_t Flags) {
  std::vector<uint32_t> Head = {kPlusVersion, 6, Flags};
  std::vector<uint8_t> Pts;
  if (Flags & 0x0800) {
    // Each point is stored as its step from the one before, the first from (0, 0). The arch gives
    // 10, 90, then 0, -40 and so on, and its steps of 90 and 80 exercise the two-byte form beside
    // the one-byte form.
    std::pair<float, float> At{0, 0};
    for (const auto& P : kArch) {
      PutRelative(Pts, int(P.first - At.first));
      PutRelative(Pts, int(P.second - At.second));
      At = P;
    }
  } else {
    for (const auto& P : kArch) {
      Put32(Pts, F32(P.first));
      Put32(Pts, F32(P.second));
    }
  }
  // Run-length types: (count, type) pairs.
  const std::vector<uint8_t> Types =
      (Flags & 0x1000) ? std::vector<uint8_t>{1, 0, 1, 1, 3, 3, 1, 0x81} : kArchTypes;
  // The types follow the points directly, with no padding between them even when relative points
  // end on an odd byte.
  auto B = WordsThenBytes(Head, Pts);
  B.insert(B.end(), Types.begin(), Types.end());
  return B;
}

TPlus& PathObject(TPlus& P, int Id, const std::vector<uint8_t>& Data) {
  // Bytes is used in place of Object because path data need not be whole words. The flags carry
  // the kind in the high byte and the id in the low one: path 4 is 0x0304.
  return P.Bytes(EmfPlusObject, uint16_t((PlusPath << 8) | Id), Data);
}

// A W × H bitmap object of 32-bit ARGB pixels, all Argb; Stride as given.
std::vector<uint32_t> ArgbImage(int W, int H, int Stride, uint32_t Argb, size_t Pixels) {
  // The last header word, 0, marks raw pixels; PngImage writes 1 there for a compressed file.
  // Pixels is separate from W × H so that a test can claim 1000 × 1000 and supply only 4.
  std::vector<uint32_t> Words = {kPlusVersion, 1, uint32_t(W), uint32_t(H), uint32_t(Stride), 0x0026200A, 0};
  Words.insert(Words.end(), Pixels, Argb);
  return Words;
}

// A 4 × 4 PNG made by Qt's own writer: quadrants red, green (top), blue,
// transparent (bottom).
std::vector<uint8_t> QuadrantPng() {
  QImage Img(4, 4, QImage::Format_ARGB32);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      Img.setPixel(x, y, y < 2 ? (x < 2 ? 0xFFFF0000 : 0xFF00FF00) : (x < 2 ? 0xFF0000FF : 0x00000000));
  QByteArray Bytes;
  QBuffer Buf(&Bytes);
  // The buffer has to be open for writing before save can put the PNG into it.
  Buf.open(QIODevice::WriteOnly);
  Img.save(&Buf, "PNG");
  return std::vector<uint8_t>(Bytes.begin(), Bytes.end());
}

TPlus& PngImage(TPlus& P, int Id, const std::vector<uint8_t>& Png) {
  // The stride is 0 because the rows lie inside the PNG, which has its own layout. Padding added
  // by Bytes comes after the PNG's end.
  auto Data = WordsThenBytes({kPlusVersion, 1, 4, 4, 0, 0x0026200A, 1}, Png);
  return P.Bytes(EmfPlusObject, uint16_t((PlusImage << 8) | Id), Data);
}

std::vector<uint32_t> DrawImageData(float SrcW, float SrcH, std::vector<uint32_t> Dest) {
  // The source rectangle starts at (0, 0). Dest is whatever the record type expects next: a
  // rectangle for DrawImage, or a count and three points for DrawImagePoints.
  return Cat(Cat({0xFFFFFFFF, 2}, RectF(0, 0, SrcW, SrcH)), Dest);
}

}  // namespace

// Each row draws on a 100 × 100 frame (a world unit a pixel) and is
// checked at pixels well inside or outside what it draws.
TEST(EmfPlusPlay, DrawingTable) {
  struct TCase {
    const char* Name;
    std::function<void(TPlus&)> Build;
    std::vector<TProbe> Probes;
  };
  // The rectangle covers x 10 to 60 and y 10 to 40. The probes sit 2 pixels either side of its
  // right and bottom edges, which leaves room for smoothed edges.
  const std::vector<TProbe> RectProbes = {{20, 20, kRed}, {58, 38, kRed}, {62, 20, kWhite}, {20, 42, kWhite}};
  const std::vector<TCase> Cases = {
      {"rectangle filled by a solid brush object",
       [](TPlus& P) { P.SolidBrush(0, 0xFFFF0000).Rec(EmfPlusFillRects, 0, Cat({0, 1}, RectF(10, 10, 50, 30))); },
       RectProbes},
      {"16-bit rectangle filled by the record's colour",
       [](TPlus& P) { P.Rec(EmfPlusFillRects, kColor | kShort, {0xFFFF0000, 1, 10 | (10u << 16), 50 | (30u << 16)}); },
       RectProbes},
      {"brush object in two pieces",
       [](TPlus& P) {
         // Flag 0x8000 says more pieces follow, and the first word, 12, is the size of the whole
         // object. This piece brings 4 of those bytes and the next, without flag or size word, the
         // other 8: version, brush type 0 and colour.
         P.Rec(EmfPlusObject, 0x8000 | (PlusBrush << 8) | 3, {12, kPlusVersion});
         P.Rec(EmfPlusObject, (PlusBrush << 8) | 3, {0, 0xFFFF0000});
         P.Rec(EmfPlusFillRects, 0, Cat({3, 1}, RectF(10, 10, 50, 30)));
       },
       RectProbes},
      {"horizontal hatch: a foreground row every 8 pixels",
       [](TPlus& P) {
         // Brush type 1 with style 0, then the black foreground and the green background. Rows
         // whose y divides by 8 are black, so 16 and 24 are lines and 17 to 23 lie between them.
         P.Object(1, PlusBrush, {kPlusVersion, 1, 0, 0xFF000000, 0xFF00FF00});
         P.Rec(EmfPlusFillRects, 0, Cat({1, 1}, RectF(0, 0, 100, 100)));
       },
       {{5, 16, kBlack}, {50, 16, kBlack}, {5, 17, kGreen}, {5, 20, kGreen}, {5, 23, kGreen}, {5, 24, kBlack}}},
      {"rectangle drawn with a pen 3 units wide",
       [](TPlus& P) { P.Pen(2, 3, 0xFF000000).Rec(EmfPlusDrawRects, 2, Cat({1}, RectF(20, 20, 40, 40))); },
       {{19, 50, kBlack}, {21, 50, kBlack}, {50, 59, kBlack}, {50, 61, kBlack}, {17, 50, kWhite}, {23, 50, kWhite},
        {50, 50, kWhite}}},
      {"ellipse keeps its corners empty",
       [](TPlus& P) { P.Rec(EmfPlusFillEllipse, kColor, Cat({0xFF0000FF}, RectF(10, 10, 80, 80))); },
       {{50, 50, kBlue}, {15, 50, kBlue}, {50, 85, kBlue}, {14, 14, kWhite}, {85, 85, kWhite}}},
      {"path with a Bezier curve", [](TPlus& P) { PathObject(P, 4, ArchPath(0)).Rec(EmfPlusFillPath, kColor | 4, {0xFFFF0000}); },
       kArchProbes},
      {"path of relative points with run-length types",
       [](TPlus& P) { PathObject(P, 4, ArchPath(0x0800 | 0x1000)).Rec(EmfPlusFillPath, kColor | 4, {0xFFFF0000}); },
       kArchProbes},
      {"path outlined by a pen",
       [](TPlus& P) { PathObject(P, 4, ArchPath(0)).Pen(5, 3, 0xFFFF0000).Rec(EmfPlusDrawPath, 4, {5}); },
       {{10, 70, kRed}, {90, 70, kRed}, {50, 20, kRed}, {50, 50, kWhite}, {50, 15, kWhite}}},
      {"polygon",
       [](TPlus& P) {
         // The slanted side runs along x + y = 100: (60, 20) adds up to 80 and is inside, (55, 55)
         // adds up to 110 and is outside.
         P.Rec(EmfPlusFillPolygon, kColor, Cat({0xFF0000FF, 3}, PointsF({{10, 10}, {90, 10}, {10, 90}})));
       },
       {{20, 20, kBlue}, {60, 20, kBlue}, {80, 80, kWhite}, {55, 55, kWhite}}},
      {"PNG image drawn into a rectangle, its transparency kept",
       [](TPlus& P) { PngImage(P, 6, QuadrantPng()).Rec(EmfPlusDrawImage, 6, DrawImageData(4, 4, RectF(10, 10, 80, 80))); },
       {{30, 30, kRed}, {70, 30, kGreen}, {30, 70, kBlue}, {70, 70, kWhite}, {5, 5, kWhite}, {95, 50, kWhite}}},
      {"raw ARGB pixels drawn onto three points",
       [](TPlus& P) {
         P.Object(7, PlusImage, ArgbImage(2, 2, 8, 0xFF00FF00, 4));
         // The points are where the image's top left, top right and bottom left corners land, so
         // the 2 × 2 image is stretched over x 20 to 60 and y 20 to 80.
         P.Rec(EmfPlusDrawImagePoints, 7, DrawImageData(2, 2, Cat({3}, PointsF({{20, 20}, {60, 20}, {20, 80}}))));
       },
       {{30, 30, kGreen}, {55, 75, kGreen}, {65, 50, kWhite}, {30, 85, kWhite}}},
      {"translate, then scale before it",
       [](TPlus& P) {
         // Without kAppend the scale acts on coordinates before the translation: x becomes 2x + 10
         // and y becomes 2y + 20, so the 20 × 10 rectangle covers x 10 to 50 and y 20 to 40.
         P.Rec(EmfPlusTranslateWorld, 0, {F32(10), F32(20)}).Rec(EmfPlusScaleWorld, 0, {F32(2), F32(2)});
         P.Rec(EmfPlusFillRects, kColor, Cat({0xFFFF0000, 1}, RectF(0, 0, 20, 10)));
       },
       {{12, 22, kRed}, {48, 38, kRed}, {52, 30, kWhite}, {30, 42, kWhite}, {8, 30, kWhite}}},
      {"translate, then scale after it",
       [](TPlus& P) {
         // With kAppend the scale acts last and doubles the offset too: x becomes 2(x + 10), y
         // becomes 2(y + 20), and the rectangle covers x 20 to 60 and y 40 to 60.
         P.Rec(EmfPlusTranslateWorld, 0, {F32(10), F32(20)}).Rec(EmfPlusScaleWorld, kAppend, {F32(2), F32(2)});
         P.Rec(EmfPlusFillRects, kColor, Cat({0xFFFF0000, 1}, RectF(0, 0, 20, 10)));
       },
       {{22, 42, kRed}, {58, 58, kRed}, {18, 50, kWhite}, {40, 62, kWhite}}},
      {"page in millimetres",
       [](TPlus& P) {
         // Flag value 6 selects millimetres, with a page scale of 1. At 96 dots per inch, 10 mm is
         // 10 / 25.4 × 96 = 37.8 pixels.
         P.Rec(EmfPlusSetPageTransform, 6, {F32(1)});
         P.Rec(EmfPlusFillRects, kColor, Cat({0xFFFF0000, 1}, RectF(0, 0, 10, 10)));  // 37.8 pixels
       },
       {{36, 36, kRed}, {40, 20, kWhite}}},
      {"clip rectangle",
       [](TPlus& P) {
         P.Rec(EmfPlusSetClipRect, 0, RectF(0, 0, 30, 100));
         P.Rec(EmfPlusFillRects, kColor, Cat({0xFFFF0000, 1}, RectF(10, 10, 50, 50)));
       },
       {{20, 20, kRed}, {28, 50, kRed}, {32, 20, kWhite}}},
      {"clip region: everything but a band",
       [](TPlus& P) {
         // Exclude(infinite, rectangle 40..60 wide).
         P.Object(8, PlusRegion, Cat({kPlusVersion, 2, 4, 0x10000003, 0x10000000}, RectF(40, 0, 20, 100)));
         P.Rec(EmfPlusSetClipRegion, 8, {});
         P.Rec(EmfPlusFillRects, kColor, Cat({0xFFFF0000, 1}, RectF(0, 0, 100, 100)));
       },
       {{20, 50, kRed}, {50, 50, kWhite}, {80, 50, kRed}}},
      {"Restore brings back the transform and the clip",
       [](TPlus& P) {
         // Save and Restore are paired by the value 7. Both changes in between must be undone for
         // the probes to pass: the 5 × 5 clip would hide the rectangle, and the translation would
         // move it to x = 60.
         P.Rec(EmfPlusSave, 0, {7}).Rec(EmfPlusSetClipRect, 0, RectF(0, 0, 5, 5));
         P.Rec(EmfPlusTranslateWorld, 0, {F32(50), F32(0)}).Rec(EmfPlusRestore, 0, {7});
         P.Rec(EmfPlusFillRects, kColor, Cat({0xFFFF0000, 1}, RectF(10, 10, 50, 30)));
       },
       RectProbes},
  };
  for (const auto& C : Cases) {
    TPlus P;
    C.Build(P);
    const TDrawn D = Draw(P.Finish());
    EXPECT_TRUE(D.Ok) << C.Name << ": " << D.Reason;
    // A record the player passes over leaves Ok true, so this check is what shows that the row's
    // records were really handled.
    EXPECT_EQ(D.Skipped, "") << C.Name;
    for (const auto& Pr : C.Probes)
      EXPECT_EQ(D.Image.pixel(Pr.X, Pr.Y) & 0xFFFFFF, Pr.Color)
          << C.Name << " at " << Pr.X << "," << Pr.Y << ": " << std::hex << D.Image.pixel(Pr.X, Pr.Y);
  }
}

// Records that lie stop the drawing with a reason that names them.
TEST(EmfPlusPlay, BadRecordsStopWithAReason) {
  struct TCase {
    const char* Name;
    std::function<std::vector<uint8_t>()> Make;
    const char* Reason;
  };
  const std::vector<TCase> Cases = {
      {"record larger than its comment",
       [] {
         auto B = TPlus().Rec(EmfPlusFillRects, kColor, Cat({0xFFFF0000, 1}, RectF(0, 0, 9, 9))).Finish();
         // Offset 132 is 88 bytes of EMF header, 16 of comment header and 28 of EMF+ header
         // record; the size field lies 4 bytes further, after type and flags. The true size is 36,
         // and 0xF0 makes it 240, far beyond the 48 bytes left in the comment.
         B[88 + 16 + 28 + 4] = 0xF0;  // the size of the record after the header
         return B;
       },
       "EMF+ record at offset 132 has a bad size"},
      {"point count beyond its record",
       [] { return TPlus().Rec(EmfPlusFillPolygon, kColor, {0xFF000000, 0x40000000, 0, 0}).Finish(); },
       "EMF+ FillPolygon at offset 132: point count larger than the record"},
      {"rectangle count beyond its record",
       [] { return TPlus().Rec(EmfPlusFillRects, kColor, {0xFF000000, 3, 0, 0, 0, 0}).Finish(); },
       "rectangle count larger than the record"},
      {"object id 64", [] { return TPlus().Object(64, PlusBrush, {kPlusVersion, 0, 0}).Finish(); },
       "EMF+ Object at offset 132: object id 64 outside the table of 64"},
      {"fill with a brush never made",
       [] { return TPlus().Rec(EmfPlusFillRects, 0, Cat({5, 1}, RectF(0, 0, 9, 9))).Finish(); },
       "object 5 is no object, not a brush"},
      {"pen id that is a brush",
       [] { return TPlus().SolidBrush(2, 0).Rec(EmfPlusDrawRects, 2, Cat({1}, RectF(0, 0, 9, 9))).Finish(); },
       "object 2 is a brush, not a pen"},
      {"image header lying about its rows",
       [] { return TPlus().Object(1, PlusImage, ArgbImage(1000, 1000, 4000, 0, 4)).Finish(); },
       "image rows of 4000 bytes outside its object"},
      {"image rows narrower than its width",
       [] { return TPlus().Object(1, PlusImage, ArgbImage(4, 1, 8, 0, 4)).Finish(); }, "image rows of 8 bytes"},
      {"compressed bitmap that is no image",
       [] {
         TPlus P;
         // The object's header is well formed, so the failure has to come from decoding the 40
         // bytes behind it.
         return PngImage(P, 1, std::vector<uint8_t>(40, 0x89)).Finish();
       },
       "compressed bitmap could not be decoded"},
      {"path Bezier curve cut short",
       [] {
         TPlus P;
         // Two points with types 0 and 3: the curve has one point after its start where it needs
         // three.
         return PathObject(P, 1, WordsThenBytes(Cat({kPlusVersion, 2, 0}, PointsF({{0, 0}, {5, 5}})), {0, 3}))
             .Finish();
       },
       "path Bezier curve without its end points"},
      {"object pieces larger than the object",
       [] { return TPlus().Rec(EmfPlusObject, 0x8000 | (PlusBrush << 8), {4, kPlusVersion, 0, 0}).Finish(); },
       "in pieces larger than its size"},
      {"states saved without end",
       [] {
         TPlus P;
         // No state is ever restored, so 1100 saves go past the limit of 1024. Each has its own
         // index.
         for (uint32_t i = 0; i < 1100; ++i) P.Rec(EmfPlusSave, 0, {i});
         return P.Finish();
       },
       "states saved deeper than 1024"},
      {"comment claiming more data than its record",
       [] {
         auto B = TPlus().Finish();
         // Byte 8 of the comment record is the low byte of its data size. The real value is 44
         // (identifier 4, header 28, end record 12); 255 no longer fits the record's own 56 bytes.
         B[88 + 8] = 0xFF;
         return B;
       },
       "claims more data than its record holds"},
      {"file cut inside the EMF+ records",
       [] {
         auto B = TPlus().Rec(EmfPlusFillRects, kColor, Cat({0xFFFF0000, 1}, RectF(0, 0, 9, 9))).Finish();
         // The comment record still states its full 92 bytes, so the player finds the file shorter
         // than the record claims.
         B.erase(B.end() - 40, B.end());
         return B;
       },
       "the file ends inside the record"},
  };
  for (const auto& C : Cases) {
    const TDrawn D = Draw(C.Make());
    EXPECT_FALSE(D.Ok) << C.Name;
    // Reasons are matched as a part of the text, since many rows leave out the record name and
    // offset that may precede it.
    EXPECT_NE(D.Reason.find(C.Reason), std::string::npos) << C.Name << ": " << D.Reason;
  }
}

// A file of EMF+ records only draws its EMF records where a GetDC record
// asks for them; a dual file draws its EMF records and not the EMF+ ones.
TEST(EmfPlusPlay, WhichRecordsPlay) {
  TPlus Only;
  TEmf E;
  // GetDC is the last EMF+ record of this comment, so the EMF brush and rectangle after it are
  // played. Comment() empties the builder, which lets Only supply the next comment without
  // repeating the header.
  E.Raw(Only.Rec(EmfPlusGetDC, 0, {}).Comment()).Brush(1, Rgb(0, 0, 255)).Rect(10, 10, 40, 40);
  // The next EMF+ record ends the stretch opened by GetDC, even though it draws nothing itself.
  // The second rectangle is therefore expected to stay white.
  E.Raw(Only.Rec(EmfPlusComment, 0, {}).Comment()).Rect(60, 60, 90, 90);
  TDrawn D = Draw(E.Finish());
  ASSERT_TRUE(D.Ok) << D.Reason;
  EXPECT_EQ(D.Image.pixel(25, 25) & 0xFFFFFF, kBlue);
  EXPECT_EQ(D.Image.pixel(75, 75) & 0xFFFFFF, kWhite);

  TPlus Dual(true);
  // This fill covers the whole frame, so if the EMF+ side were played too, the pixel at (75, 75)
  // would be red instead of white.
  Dual.Rec(EmfPlusFillRects, kColor, Cat({0xFFFF0000, 1}, RectF(0, 0, 100, 100)));
  D = Draw(TEmf().Raw(Dual.Comment()).Brush(1, Rgb(0, 0, 255)).Rect(10, 10, 40, 40).Finish());
  ASSERT_TRUE(D.Ok) << D.Reason;
  EXPECT_EQ(D.Image.pixel(25, 25) & 0xFFFFFF, kBlue);
  EXPECT_EQ(D.Image.pixel(75, 75) & 0xFFFFFF, kWhite);
}

// The load draws what it can and names the rest, with counts, in its
// warnings.
TEST(EmfPlusPlay, RecordsNotDrawnAreNamed) {
  TPlus P;
  P.Object(1, PlusImage, {kPlusVersion, 2, 1, 0});  // a metafile image
  P.Rec(EmfPlusDrawImage, 1, DrawImageData(1, 1, RectF(0, 0, 10, 10)));
  // The repeated curve record checks the count in the warning, and 0x4077 checks a type the player
  // has no name for, which is reported by its number.
  P.Rec(EmfPlusFillClosedCurve, kColor, {0}).Rec(EmfPlusFillClosedCurve, kColor, {0}).Rec(0x4077, 0, {});
  P.Rec(EmfPlusFillRects, kColor, Cat({0xFFFF0000, 1}, RectF(40, 40, 20, 20)));
  lmrtest::TempDir Dir;
  lmrtest::WriteFileBytes(Dir.file("plus.emf"), P.Finish());
  TIEBitmap Target;
  TDerorIrIO IO(&Target);
  ASSERT_TRUE(IO.LoadFromFile(Dir.file("plus.emf"))) << IO.LastError();
  ASSERT_EQ(IO.LastWarnings().size(), 1u);
  EXPECT_EQ(IO.LastWarnings()[0],
            "Metafile: records not drawn: EMF+ DrawImage of a metafile image, EMF+ FillClosedCurve (2 times), "
            "EMF+ type 0x4077");
  // The bitmap has 3 bytes a pixel in the order blue, green, red, so Px[2] is red and Px[0] is
  // blue. Pixel (50, 50) is the middle of the rectangle drawn after the skipped records.
  const uint8_t* Px = Target.GetScanLine(50) + 3 * 50;
  EXPECT_EQ(Px[2], 255);  // the rest is drawn
  EXPECT_EQ(Px[0], 0);
}

// Dark pixels inside any of Boxes, and outside all of them.
std::pair<int, int> DarkInAndOut(const QImage& Img, const std::vector<QRect>& Boxes) {
  int In = 0, Out = 0;
  for (int y = 0; y < Img.height(); ++y)
    for (int x = 0; x < Img.width(); ++x) {
      // Grey values of 100 and above are ignored, which leaves out the white canvas and the faint
      // edges of smoothed glyphs.
      if (qGray(Img.pixel(x, y)) >= 100) continue;
      bool Inside = false;
      for (const QRect& B : Boxes) Inside = Inside || B.contains(x, y);
      ++(Inside ? In : Out);
    }
  return {In, Out};
}

// Text in a font object, centred in its box by a string format, and
// characters placed one by one; a linear gradient runs from its start
// colour on the left to its end colour.
TEST(EmfPlusPlay, TextAndGradient) {
  TPlus P;
  std::vector<uint32_t> Font = {kPlusVersion, F32(40), 2, 1, 0, 11};  // 40 pixels, bold
  const char16_t Face[] = u"DejaVu Sans";
  // Packs two UTF-16 units into a word, the first in the low half. The name has 11 units, as the
  // header's last word says, so the sixth word holds the final "s" with 0 above it.
  for (int i = 0; i < 12; i += 2) Font.push_back(uint32_t(Face[i]) | (i + 1 < 11 ? uint32_t(Face[i + 1]) << 16 : 0));
  P.Object(1, 6, Font);
  P.Object(2, 7, {kPlusVersion, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // centred both ways
  // The flags give the font's id, 1, and mark the first word as a colour. Then come the format's
  // id, 2, the length of 1 character, the layout box and the text itself.
  P.Rec(0x401C, kColor | 1, Cat({0xFF000000, 2, 1}, Cat(RectF(0, 0, 100, 100), {'I'})));
  const TDrawn Text = Draw(P.Finish());
  ASSERT_TRUE(Text.Ok) << Text.Reason;
  // The box covers x 36 to 63 and y 26 to 73, around the middle of the frame. A letter aligned to
  // the left or the top would leave dark pixels outside it.
  const auto [Dark, DarkAside] = DarkInAndOut(Text.Image, {QRect(36, 26, 28, 48)});
  EXPECT_GT(Dark, 50);
  EXPECT_EQ(DarkAside, 0);

  // "II" on the baseline y = 70 at x = 10 and x = 70, by Unicode values.
  TPlus Q;
  // Q is a file of its own with an empty object table, so the font has to be recorded again.
  Q.Object(1, 6, Font);
  Q.Rec(EmfPlusDrawDriverString, kColor | 1, Cat({0xFF000000, 1, 0, 2, 'I' | ('I' << 16)}, PointsF({{10, 70}, {70, 70}})));
  const TDrawn Chars = Draw(Q.Finish());
  ASSERT_TRUE(Chars.Ok) << Chars.Reason;
  const auto [Placed, Elsewhere] = DarkInAndOut(Chars.Image, {QRect(10, 35, 20, 36), QRect(70, 35, 20, 36)});
  EXPECT_GT(Placed, 100);
  EXPECT_EQ(Elsewhere, 0);

  TPlus G;
  // Brush type 4 with a rectangle 100 wide and 10 high, then the start and end colours. The filled
  // area is 100 high, so the probes at y = 50 also check that the gradient carries on below its
  // own rectangle.
  G.Object(1, PlusBrush, Cat(Cat({kPlusVersion, 4, 0, 4}, RectF(0, 0, 100, 10)), {0xFFFF0000, 0xFF0000FF, 0, 0}));
  G.Rec(EmfPlusFillRects, 0, Cat({1, 1}, RectF(0, 0, 100, 100)));
  const TDrawn Grad = Draw(G.Finish());
  ASSERT_TRUE(Grad.Ok) << Grad.Reason;
  const QColor Left = Grad.Image.pixelColor(2, 50), Mid = Grad.Image.pixelColor(50, 50),
               Right = Grad.Image.pixelColor(97, 50);
  // Pixel 2 has its centre 2.5 % along the gradient: red is about 249 and blue about 6. The limits
  // of 240 and 15 allow for rounding, and pixel 97 mirrors this.
  EXPECT_GT(Left.red(), 240);
  EXPECT_LT(Left.blue(), 15);
  EXPECT_GT(Right.blue(), 240);
  EXPECT_LT(Right.red(), 15);
  EXPECT_NEAR(Mid.red(), 128, 8);
  EXPECT_NEAR(Mid.blue(), 128, 8);
}

// A file of EMF+ records written by an independent generator (libUEMF's
// EMF+ writer): brush and pen objects, a filled and a pen-drawn rectangle,
// an ellipse filled by the record's colour and a scaled rectangle.
TEST(EmfPlusGenerated, RecordsFromTheGenerator) {
  lmrtest::TempDir Dir;
  const std::string Name = Dir.file("gen-plus.emf");
  EMFTRACK* Et = nullptr;
  EMFHANDLES* Eht = nullptr;
  ASSERT_EQ(emf_start(Name.c_str(), 100000, 25000, &Et), 0);
  ASSERT_EQ(emf_htable_create(128, 128, &Eht), 0);
  // The frame is given in hundredths of a millimetre: 960 pixels span 254 mm, so 100 pixels are
  // 26.45 mm, or 2645. The final 1 given to emf_append has it free the record once appended.
  emf_append((PU_ENHMETARECORD)U_EMRHEADER_set({0, 0, 99, 99}, {0, 0, 2645, 2645}, nullptr, 0, nullptr, {960, 960},
                                               {254, 254}, 0),
             Et, 1);
  const uint32_t Version = U_PMF_GRAPHICSVERSIONOBJ_set(U_GV_1_1);
  std::vector<U_PSEUDO_OBJ*> Made;
  // Collects each generator object, nested parts included, so that one loop can free them after
  // the file is written. It returns its argument to allow use inside other calls.
  auto Keep = [&](U_PSEUDO_OBJ* Po) {
    Made.push_back(Po);
    return Po;
  };
  // Each record in a comment of its own, after the comment's identifier.
  auto Write = [&](U_PSEUDO_OBJ* Po) {
    // ASSERT_NE returns from the enclosing function, so the lambda must return void, and a failure
    // leaves the lambda but not the test.
    ASSERT_NE(Keep(Po), nullptr);
    // The same identifier that TPlus::Comment writes as the little-endian word 0x2B464D45.
    std::vector<char> Data = {'E', 'M', 'F', '+'};
    Data.insert(Data.end(), Po->Data, Po->Data + Po->Used);
    emf_append((PU_ENHMETARECORD)U_EMRCOMMENT_set(U_CBDATA(Data.size()), Data.data()), Et, 1);
  };
  auto Solid = [&](uint8_t r, uint8_t g, uint8_t b) {
    return Keep(U_PMF_BRUSH_set(Version, Keep(U_PMF_SOLIDBRUSHDATA_set(Keep(U_PMF_ARGB_set(255, r, g, b))))));
  };
  auto Rects = [&](float x, float y, float w, float h) {
    U_PMF_RECTF R = {x, y, w, h};
    return Keep(U_PMF_RECTFN_set(1, &R));
  };
  Write(U_PMR_HEADER_set(0, 1, Keep(U_PMF_GRAPHICSVERSION_set(U_GV_1_1)), 96, 96));
  // The brush takes id 0 and the pen id 1; the drawing records below refer to them by these
  // numbers.
  Write(U_PMR_OBJECT_PO_set(0, Solid(255, 0, 0)));
  Write(U_PMR_OBJECT_PO_set(1, Keep(U_PMF_PEN_set(Version, Keep(U_PMF_PENDATA_set(U_UT_World, 3, nullptr)),
                                                  Solid(0, 0, 255)))));
  Write(U_PMR_FILLRECTS_set(Keep(U_PMF_4NUM_set(0)), Rects(10, 10, 30, 20)));
  Write(U_PMR_DRAWRECTS_set(1, Rects(60, 10, 30, 30)));
  Write(U_PMR_FILLELLIPSE_set(Keep(U_PMF_ARGB_set(255, 0, 255, 0)), Keep(U_PMF_RECTF4_set(10, 50, 40, 40))));
  // Comes after the first three shapes so that it changes only the last rectangle, which moves
  // from 30..40 to 60..80 on both axes.
  Write(U_PMR_SCALEWORLDTRANSFORM_set(0, 2, 2));
  Write(U_PMR_FILLRECTS_set(Keep(U_PMF_4NUM_set(0)), Rects(30, 30, 10, 10)));
  // Both layers need an end: this one closes the EMF+ records, the EMF end record after it closes
  // the file.
  Write(U_PMR_ENDOFFILE_set());
  emf_append((PU_ENHMETARECORD)U_EMREOF_set(0, nullptr, Et), Et, 1);
  // The file is complete only after emf_finish, so it must come before the handles are freed and
  // the file is read back.
  ASSERT_EQ(emf_finish(Et, Eht), 0);
  emf_free(&Et);
  emf_htable_free(&Eht);
  for (U_PSEUDO_OBJ* Po : Made) U_PO_free(&Po);

  const auto Data = lmrtest::ReadFileBytes(Name);
  const TDrawn D = Draw(Data);
  ASSERT_TRUE(D.Ok) << D.Reason;
  EXPECT_EQ(D.Skipped, "");
  const std::vector<TProbe> Probes = {
      {20, 20, kRed},   {38, 28, kRed},  {42, 20, kWhite},                      // filled rectangle
      {60, 25, kBlue},  {89, 25, kBlue}, {75, 40, kBlue},  {75, 25, kWhite},  // pen-drawn rectangle
      {30, 70, kGreen}, {12, 52, kWhite},                                       // ellipse
      {65, 65, kRed},   {79, 79, kRed},  {58, 70, kWhite}, {82, 70, kWhite},   // 2 × (30, 30, 10, 10)
  };
  for (const auto& Pr : Probes)
    EXPECT_EQ(D.Image.pixel(Pr.X, Pr.Y) & 0xFFFFFF, Pr.Color)
        << Pr.X << "," << Pr.Y << ": " << std::hex << D.Image.pixel(Pr.X, Pr.Y);
}
