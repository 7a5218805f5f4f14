// Imaging annotation marks to and from the vector objects of the vector
// view: the mapping on the object list, and the view-taking forms.
#include <gtest/gtest.h>

#include "devoduzazevi.h"
#include "front/deroririo.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "rtlexcept.h"
#include "wang_helpers.h"

using namespace wangt;

namespace {

// Converts marks to vector objects and back, mostly without files or a view, and checks the raw
// attribute bytes as well as the object fields. A mark stores its bounds and keeps its points as
// offsets from the top-left corner, while an object has absolute coordinates, so both directions
// shift by that corner. Colours are three bytes, blue first, in the record and 0x00BBGGRR in an
// object. Some values are narrowed on the way, such as transparency and wide extents. The text
// encoding is a global setting that must be the same for writing and reading.
std::unique_ptr<TIEImagingObject> Mark(const TAttrib& A) {
  auto M = std::make_unique<TIEImagingObject>();
  M->attrib = A;
  return M;
}

// The corners are stored as given, not sorted, so Left may exceed Right and Top may exceed Bottom;
// the line tests depend on that.
TIEVObject Object(TIEVObjectKind Kind, int32_t L, int32_t T, int32_t R, int32_t B) {
  TIEVObject O;
  O.Kind = Kind;
  O.Left = L, O.Top = T, O.Right = R, O.Bottom = B;
  return O;
}

}  // namespace

// A line keeps its direction both ways: from the bottom-left to the
// top-right corner of its bounds is (0, height) to (width, 0).
TEST(WangVObjects, LinesKeepTheirDirection) {
  TIEVObjects In;
  TIEVObject L = Object(iekLINE, 10, 50, 50, 20);
  L.Pen = {0x0000FF, iepsSolid, 4};
  In.Items.push_back(L);
  TIEImagingAnnot A;
  A.CopyFromVObjects(In);
  ASSERT_EQ(A.ObjectsCount(), 1);
  const TIEImagingObject& M = A.GetObject(0);
  EXPECT_EQ(M.uType(), 3);
  // The bounds start at (10, 20), so the start (10, 50) becomes (0, 30) and the end (50, 20)
  // becomes (40, 0). The sorted bounds alone could not tell which diagonal was meant.
  EXPECT_EQ(M.points, (std::vector<TIEImagingPoint>{{0, 30}, {40, 0}}));
  const int32_t Bounds[4] = {10, 20, 50, 50};
  for (int i = 0; i < 4; i++) EXPECT_EQ(Get32(M.attrib.data() + aBounds + 4 * i), Bounds[i]);
  EXPECT_EQ(M.attrib[aColor1 + 2], 0xFF);  // red, stored blue-green-red
  EXPECT_EQ(Get32(M.attrib.data() + aLine), 4);
  EXPECT_EQ(Get32(M.attrib.data() + aVisible), -1);
  EXPECT_EQ(Get32(M.attrib.data() + aRes4), 1046591);

  TIEVObjects Back;
  A.CopyToVObjects(Back);
  ASSERT_EQ(Back.Items.size(), 1u);
  const TIEVObject& O = Back.Items[0];
  EXPECT_EQ(O.Kind, iekLINE);
  // The offsets are added to the corner again: 20 + 30 = 50 for the start, 20 + 0 = 20 for the
  // end.
  EXPECT_EQ((std::vector<int32_t>{O.Left, O.Top, O.Right, O.Bottom}), (std::vector<int32_t>{10, 50, 50, 20}));
  EXPECT_EQ(O.Pen.Color, 0x0000FFu);
  EXPECT_EQ(O.Pen.Width, 4);
  EXPECT_EQ(O.Transparency, 255);
}

TEST(WangVObjects, HighlightingFollowsTransparencyAndBoxHighlight) {
  // Lines are highlighted below a transparency of 200, so 199 and 200 sit on either side of the
  // limit. A box goes by BoxHighlight alone, which is why a transparency of 10 has no effect on
  // it.
  struct TRow {
    TIEVObject O;
    int32_t Highlight;
  } Rows[] = {
      {[] { auto O = Object(iekLINE, 0, 0, 5, 5); O.Transparency = 199; return O; }(), -1},
      {[] { auto O = Object(iekLINE, 0, 0, 5, 5); O.Transparency = 200; return O; }(), 0},
      {[] { auto O = Object(iekBOX, 0, 0, 5, 5); O.BoxHighlight = true; return O; }(), -1},
      {[] { auto O = Object(iekBOX, 0, 0, 5, 5); O.Transparency = 10; return O; }(), 0},
  };
  for (const TRow& R : Rows) {
    TIEVObjects In;
    In.Items.push_back(R.O);
    TIEImagingAnnot A;
    A.CopyFromVObjects(In);
    ASSERT_EQ(A.ObjectsCount(), 1);
    EXPECT_EQ(Get32(A.GetObject(0).attrib.data() + aHigh), R.Highlight) << R.O.Kind;
    TIEVObjects Back;
    A.CopyToVObjects(Back);
    ASSERT_EQ(Back.Items.size(), 1u);
    if (R.O.Kind == iekBOX) {
      EXPECT_EQ(Back.Items[0].BoxHighlight, R.Highlight != 0);
    } else {
      // The mark keeps only a yes or no, so 199 comes back as 127 and 200 as 255.
      EXPECT_EQ(Back.Items[0].Transparency, R.Highlight ? 127 : 255);
    }
  }
}

TEST(WangVObjects, MarksBecomeObjects) {
  TIEImagingAnnot A;
  TAttrib Hollow = Attrib(5, 1, 2, 30, 40);
  SetBgr(Hollow, aColor1, 0x11, 0x22, 0x33);
  Put32(Hollow.data() + aLine, 6);
  // Any nonzero value should count here; our writer stores -1, this mark holds 1.
  Put32(Hollow.data() + aHigh, 1);
  A.AddObject(Mark(Hollow));
  TAttrib Filled = Attrib(6, 1, 2, 30, 40);
  SetBgr(Filled, aColor1, 0, 0xFF, 0xFF);
  A.AddObject(Mark(Filled));
  TAttrib Typed = Attrib(7, 0, 0, 100, 30);
  SetBgr(Typed, aColor1, 0xFF, 0, 0);
  Put32(Typed.data() + aFontH, -90);  // 12 pixels: 9 points at 96 dpi
  Put32(Typed.data() + aWeight, 700);
  Typed[aItalic] = 1;
  // Copies 12 characters without a terminating zero, so the end of the name depends on what Attrib
  // left behind them.
  std::memcpy(Typed.data() + aFace, "DejaVu Serif", 12);
  auto T = Mark(Typed);
  T->text = "one\r\ntwo";
  A.AddObject(std::move(T));
  TAttrib Note = Attrib(10, 0, 0, 100, 30);
  SetBgr(Note, aColor1, 0, 0xFF, 0xFF);
  SetBgr(Note, aColor2, 0, 0, 0x80);
  A.AddObject(Mark(Note));  // no text: an empty memo
  auto Free = Mark(Attrib(4, 100, 200, 120, 220));
  Free->points = {{0, 0}, {20, 5}, {10, 20}};
  A.AddObject(std::move(Free));
  auto Pic = Mark(Attrib(1, 3, 3, 13, 13));
  Pic->image = std::make_unique<TIEBitmap>(4, 4, ie24RGB);
  A.AddObject(std::move(Pic));
  // Three types that have no vector counterpart; with the two marks below that lack their data, 5
  // of the 11 marks give no object.
  for (int32_t None : {2, 12, 99}) A.AddObject(Mark(Attrib(None, 0, 0, 5, 5)));
  A.AddObject(Mark(Attrib(1, 0, 0, 5, 5)));  // a picture mark without picture
  A.AddObject(Mark(Attrib(3, 0, 0, 5, 5)));  // a line without points

  TIEVObjects O;
  A.CopyToVObjects(O);
  // Skipped marks leave no gaps, so the six objects follow the order in which their marks were
  // added. The test must stop on a wrong count, as the references below index the list.
  ASSERT_EQ(O.Items.size(), 6u);
  const TIEVObject &H = O.Items[0], &F = O.Items[1], &Tx = O.Items[2], &N = O.Items[3], &P = O.Items[4];
  EXPECT_EQ(H.Kind, iekBOX);
  EXPECT_EQ(H.Pen.Color, 0x00112233u);
  EXPECT_EQ(H.Pen.Width, 6);
  EXPECT_EQ(H.Brush.Style, iebsClear);
  EXPECT_TRUE(H.BoxHighlight);
  EXPECT_EQ(F.Kind, iekBOX);
  EXPECT_EQ(F.Pen.Style, iepsClear);
  EXPECT_EQ(F.Brush.Style, iebsSolid);
  EXPECT_EQ(F.Brush.Color, 0x0000FFFFu);
  EXPECT_EQ(F.MemoCharsBrush.Style, iebsSolid);
  EXPECT_FALSE(F.BoxHighlight);
  EXPECT_EQ(Tx.Kind, iekMEMO);
  EXPECT_EQ(Tx.Text, "one\ntwo");
  EXPECT_EQ(Tx.Pen.Color, 0x00FF0000u);
  EXPECT_EQ(Tx.Brush.Style, iebsClear);
  EXPECT_EQ(Tx.MemoBorderStyle, iepsClear);
  EXPECT_DOUBLE_EQ(Tx.Font.Size, 9.0);
  EXPECT_EQ(Tx.Font.Name, "DejaVu Serif");
  EXPECT_TRUE(Tx.Font.Bold);
  EXPECT_TRUE(Tx.Font.Italic);
  EXPECT_TRUE(Tx.FontLocked);
  EXPECT_EQ(Tx.Alignment, iejLeft);
  EXPECT_EQ(N.Kind, iekMEMO);
  // A note takes its text colour from the second colour and its fill from the first, unlike typed
  // text, whose first colour is the text.
  EXPECT_EQ(N.Pen.Color, 0x00000080u);  // dark red
  EXPECT_EQ(N.Brush.Style, iebsSolid);
  EXPECT_EQ(N.Brush.Color, 0x0000FFFFu);
  EXPECT_EQ(N.Text, "");
  EXPECT_EQ(P.Kind, iekPOLYLINE);
  // Offsets plus the corner (100, 200): the second point (20, 5) becomes (120, 205).
  EXPECT_EQ(P.Points, (std::vector<TIEVPoint>{{100, 200}, {120, 205}, {110, 220}}));
  EXPECT_EQ(O.Items[5].Kind, iekBITMAP);
  ASSERT_NE(O.Items[5].Bitmap, nullptr);
  EXPECT_EQ(O.Items[5].Bitmap->Width(), 4);
}

TEST(WangVObjects, TextsAndFontsBecomeMarks) {
  TIEVObjects In;
  TIEVObject Memo = Object(iekMEMO, 0, 0, 80, 40);
  // Mixes both line ends on purpose: the lone line feed must gain a carriage return, and the
  // existing pair must not gain a second one.
  Memo.Text = "a\nb\r\nc";
  Memo.Pen.Color = 0x000000FF;
  Memo.Font.Size = 9;  // 12 pixels at 96 dpi
  Memo.Font.Underline = true;
  In.Items.push_back(Memo);
  // Differs from the first memo only in its solid brush, and that alone turns type 7 into type 10.
  TIEVObject Boxed = Memo;
  Boxed.Brush = {0x00FFFF00, iebsSolid};
  In.Items.push_back(Boxed);
  TIEVObject Auto = Object(iekTEXT, 10, 10, 50, 30);
  Auto.TextAutoSize = true;
  Auto.Font.Size = 18;  // 24 pixels
  Auto.Text = "\xC3\xA9t\xC3\xA9";
  In.Items.push_back(Auto);
  In.Items.push_back(Object(iekELLIPSE, 0, 0, 9, 9));  // no mark

  TIEImagingAnnot A;
  A.CopyFromVObjects(In);
  ASSERT_EQ(A.ObjectsCount(), 3);
  const TIEImagingObject &M = A.GetObject(0), &N = A.GetObject(1), &T = A.GetObject(2);
  EXPECT_EQ(M.uType(), 7);
  EXPECT_EQ(M.text, "a\r\nb\r\nc");
  // 9 points are 9 * 96 / 72 = 12 pixels, and 12 * 7.5 = 90, stored as a negative height.
  EXPECT_EQ(Get32(M.attrib.data() + aFontH), -90);
  EXPECT_EQ(Get32(M.attrib.data() + aWeight), 400);
  EXPECT_EQ(M.attrib[aUnder], 1);
  EXPECT_EQ(M.attrib[aColor1 + 2], 0xFF);
  EXPECT_EQ(N.uType(), 10);
  EXPECT_EQ(N.attrib[aColor1], 0xFF);      // fill, blue
  EXPECT_EQ(N.attrib[aColor2 + 2], 0xFF);  // text, red
  EXPECT_EQ(T.uType(), 7);
  EXPECT_EQ(Get32(T.attrib.data() + aFontH), -180);
  EXPECT_EQ(Get32(T.attrib.data() + aBounds + 8), 50 + 24);  // grows by the font height
  EXPECT_EQ(T.text, "\xC3\xA9t\xC3\xA9");

  // Stays off for both directions, because the single byte E9 is not valid UTF-8 and has to be
  // read under the setting it was written with. It is turned on again before the ASSERT, which
  // could leave the test early.
  IEGetGlobalSettings().UTF8EncodeImagingAnnot = false;
  TIEImagingAnnot Ansi;
  Ansi.CopyFromVObjects(In);
  TIEVObjects Back;
  Ansi.CopyToVObjects(Back);
  IEGetGlobalSettings().UTF8EncodeImagingAnnot = true;
  EXPECT_EQ(Ansi.GetObject(2).text, "\xE9t\xE9");
  ASSERT_EQ(Back.Items.size(), 3u);
  EXPECT_EQ(Back.Items[2].Text, "\xC3\xA9t\xC3\xA9");
  EXPECT_DOUBLE_EQ(Back.Items[2].Font.Size, 18.0);
}

TEST(WangVObjects, ViewTargets) {
  TIEImagingAnnot Marks;
  Marks.AddObject(Mark(Attrib(6, 0, 0, 5, 5)));
  DEvoduZaZevi Vector;
  Marks.CopyToDEvoduZaZevi(&Vector);
  EXPECT_EQ(Vector.ObjectsCount(), 1);

  // Without a target: the view attached to the parameters' component.
  TIEBitmap B(8, 8, ie24RGB);
  TDerorIrIO IO(&B);
  // Vector is declared before IO and so outlives it, which keeps the attached pointer valid.
  IO.SetAttachedDerorIr(&Vector);
  TIEImagingAnnot& Owned = IO.Params().ImagingAnnot();
  Owned.CopyFromDEvoduZaZevi(nullptr);
  ASSERT_EQ(Owned.ObjectsCount(), 1);
  EXPECT_EQ(Owned.GetObject(0).uType(), 6);
  Owned.CopyToDEvoduZaZevi(nullptr);
  // Copying to a view adds to what it holds: the one object from before plus one from the list.
  EXPECT_EQ(Vector.ObjectsCount(), 2);

  // Another view, or none at all: refused, the list as it was.
  TDerorIrView Plain;
  // Marks belongs to no component, so a null target has no attached view to fall back on. The
  // casts give both entries the same type, which the list in braces needs.
  for (TIEView* Target : {static_cast<TIEView*>(&Plain), static_cast<TIEView*>(nullptr)}) {
    try {
      Marks.CopyFromDEvoduZaZevi(Target);
      ADD_FAILURE() << "no exception";
    } catch (const EIEException& E) {
      EXPECT_STREQ(E.what(), "Target not a DEvoduZaZevi");
    }
    // The refusal has to come before the old marks are cleared.
    EXPECT_EQ(Marks.ObjectsCount(), 1);
  }
}

// Objects whose extent is wider than a mark's int32 offsets: the offsets
// are held to that range.
TEST(WangVObjects, ExtentsBeyondInt32AreHeld) {
  TIEVObjects In;
  In.Items.push_back(Object(iekLINE, 25, 0, INT32_MIN + 15, 10));
  TIEVObject Poly = Object(iekPOLYLINE, 0, 0, 0, 0);
  Poly.Points = {{INT32_MAX, 0}, {INT32_MIN, 5}};
  In.Items.push_back(Poly);
  TIEImagingAnnot A;
  A.CopyFromVObjects(In);
  ASSERT_EQ(A.ObjectsCount(), 2);
  // The offset would be 25 - (INT32_MIN + 15) = 2147483658, which is 11 above INT32_MAX.
  EXPECT_EQ(A.GetObject(0).points[0].x, INT32_MAX);
  EXPECT_EQ(A.GetObject(1).points[0].x, INT32_MAX);
  // The corner comes from the points and not from the object's zero rectangle, so the leftmost
  // point has offset 0.
  EXPECT_EQ(A.GetObject(1).points[1].x, 0);
}
