// Vector files: every object kind read back with its styles, the objects
// drawn against pixels worked out by hand, the view's load and save through
// the front, detection by content, and damaged files of all three kinds.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <thread>

#include "atomicfile.h"
#include "devoduzazevi.h"
#include "fakeview.h"
#include "ienhelpers.h"
#include "front/deroririo.h"
#include "front/ieregistry.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "rtlexcept.h"
#include "testsupport.h"

using ientest::Fill;
using ientest::SameBitmap;

namespace {

// Only the corners are filled in. Kind starts as iekBOX and the callers overwrite it for the other
// kinds; styles a test does not set keep the defaults of TIEVObject.
TIEVObject Box(int L, int T, int R, int B) {
  TIEVObject O;
  O.Kind = iekBOX;
  O.Left = L, O.Top = T, O.Right = R, O.Bottom = B;
  return O;
}

// One object of every kind, each with styles away from the defaults.
TIEVObjects AllKinds() {
  TIEVObjects S;
  // The two resolutions differ, so a reader that swaps them is noticed. The front test below
  // expects DpiX, 150, to arrive in the loading parameters.
  S.DpiX = 150;
  S.DpiY = 120;
  auto& I = S.Items;
  TIEVObject Bm = Box(1, 2, 9, 7);
  Bm.Kind = iekBITMAP;
  Bm.Bitmap = std::make_shared<TIEBitmap>();
  // The bitmap has 5 by 4 pixels while its rectangle spans 8 by 5, so neither size can stand in
  // for the other when the object is read back.
  Fill(*Bm.Bitmap, 5, 4, ie24RGB, 9);
  Fill(*Bm.Bitmap->AlphaChannel(), 5, 4, ie8g, 2);
  I.push_back(Bm);
  TIEVObject Ln = Box(3, 4, 30, 12);
  Ln.Kind = iekLINE;
  // The three colour bytes differ from each other, so a swapped channel changes the value. The
  // same holds for 0xABCDEF further down.
  Ln.Pen = {0x123456, iepsDash, 3};
  Ln.EndShape = ieleArrow;
  Ln.Transparency = 127;
  I.push_back(Ln);
  TIEVObject Pl;
  Pl.Kind = iekPOLYLINE;
  // A polyline carries its shape in Points and its corners stay at their defaults. The x of -2
  // checks that the sign survives the file.
  Pl.Points = {{0, 0}, {10, 5}, {4, 20}, {-2, 7}};
  Pl.PolylineClosed = true;
  Pl.Brush = {0x00FF00, iebsSolid};
  Pl.StartShape = ieleArrow;
  I.push_back(Pl);
  TIEVObject Bx = Box(5, 6, 25, 16);
  // The pen is clear but still has a colour and a width. Both must come back, because
  // ExpectSameObjects compares them whatever the style is.
  Bx.Pen = {0xFF, iepsClear, 1};
  Bx.Brush = {0xABCDEF, iebsSolid};
  Bx.BoxHighlight = true;
  I.push_back(Bx);
  TIEVObject El = Box(40, 2, 10, 30);  // right before left: kept as stored
  El.Kind = iekELLIPSE;
  El.Pen = {0x808080, iepsDot, 2};
  El.Name = "Ellipse \xE2\x82\xAC";
  I.push_back(El);
  // The rectangle is empty, with left equal to right and top equal to bottom. With TextAutoSize
  // the extent comes from the text, which the view test further down relies on for its width.
  TIEVObject Tx = Box(2, 30, 2, 30);
  Tx.Kind = iekTEXT;
  Tx.Text = "Hallo \xC3\xA4";
  Tx.TextAutoSize = true;
  // The half point in 17.5 is lost if the size is stored as a whole number.
  Tx.Font = {"DejaVu Serif", 17.5, true, true, true};
  I.push_back(Tx);
  TIEVObject Mm = Box(3, 40, 60, 70);
  Mm.Kind = iekMEMO;
  Mm.Text = "two\nlines of memo text";
  Mm.Alignment = iejCenter;
  Mm.FontLocked = true;
  Mm.MemoCharsBrush = {0x00FFFF, iebsSolid};
  Mm.MemoBorderStyle = iepsDashDot;
  Mm.Brush = {0xEEEEEE, iebsSolid};
  I.push_back(Mm);
  return S;
}

// Compares field by field, A being the expected list. The ASSERT on the sizes must come before the
// loop, which indexes B.Items with A's count; when it fails, only this helper returns and the
// calling test goes on.
void ExpectSameObjects(const TIEVObjects& A, const TIEVObjects& B) {
  EXPECT_EQ(A.DpiX, B.DpiX);
  EXPECT_EQ(A.DpiY, B.DpiY);
  ASSERT_EQ(A.Items.size(), B.Items.size());
  for (size_t i = 0; i < A.Items.size(); ++i) {
    SCOPED_TRACE(i);
    const TIEVObject &X = A.Items[i], &Y = B.Items[i];
    EXPECT_EQ(X.Kind, Y.Kind);
    // Grouping the values in one vector makes a failure print all four corners at once. The style
    // fields below are grouped for the same reason.
    EXPECT_EQ(std::vector<int>({X.Left, X.Top, X.Right, X.Bottom}), std::vector<int>({Y.Left, Y.Top, Y.Right, Y.Bottom}));
    EXPECT_EQ(std::vector<int>({int(X.Pen.Color), X.Pen.Style, X.Pen.Width, int(X.Brush.Color), X.Brush.Style,
                                X.Transparency, X.Alignment, X.StartShape, X.EndShape, int(X.MemoCharsBrush.Color),
                                X.MemoCharsBrush.Style, X.MemoBorderStyle}),
              std::vector<int>({int(Y.Pen.Color), Y.Pen.Style, Y.Pen.Width, int(Y.Brush.Color), Y.Brush.Style,
                                Y.Transparency, Y.Alignment, Y.StartShape, Y.EndShape, int(Y.MemoCharsBrush.Color),
                                Y.MemoCharsBrush.Style, Y.MemoBorderStyle}));
    EXPECT_EQ(std::vector<bool>({X.Font.Bold, X.Font.Italic, X.Font.Underline, X.TextAutoSize, X.FontLocked,
                                 X.BoxHighlight, X.PolylineClosed}),
              std::vector<bool>({Y.Font.Bold, Y.Font.Italic, Y.Font.Underline, Y.TextAutoSize, Y.FontLocked,
                                 Y.BoxHighlight, Y.PolylineClosed}));
    EXPECT_EQ(X.Font.Name, Y.Font.Name);
    EXPECT_EQ(X.Font.Size, Y.Font.Size);
    EXPECT_EQ(X.Text, Y.Text);
    EXPECT_EQ(X.Name, Y.Name);
    EXPECT_EQ(X.Points, Y.Points);
    // Both pointers must be set or both null before either is dereferenced: the block below tests
    // only X.Bitmap and then also reads Y.Bitmap.
    ASSERT_EQ(X.Bitmap != nullptr, Y.Bitmap != nullptr);
    if (X.Bitmap) {
      EXPECT_TRUE(SameBitmap(*X.Bitmap, *Y.Bitmap));
    }
  }
}

TEST(VectorFiles, EveryObjectKindReadsBackThroughTheFront) {
  lmrtest::TempDir Dir;
  DEvoduZaZevi V;
  Fill(V.IEBitmap(), 70, 80, ie24RGB, 1);
  // L refers to a layer inside V and is read again after the files are loaded, so no layer may be
  // added to or removed from V in between.
  TIEImageLayer& L = V.Layers().AppendImageLayer();
  Fill(L.Bitmap(), 9, 9, ie8g, 4);
  L.PosX = 7;
  // 0.5 is exact in binary, so the value read back can be compared with EXPECT_EQ.
  L.Opacity = 0.5;
  V.Objects() = AllKinds();
  for (const char* Name : {"v.iev", "v.all"}) {
    SCOPED_TRACE(Name);
    TDerorIrIO IO;
    IO.SetAttachedDerorIr(&V);
    // No type is passed; the two rounds differ only in the extension of the name. The .iev round
    // checks objects alone, the .all round also checks the layers.
    IO.SaveToFile(Dir.file(Name));
    ASSERT_FALSE(IO.Aborting()) << IO.LastError();

    DEvoduZaZevi W;
    ASSERT_TRUE(W.IO().LoadFromFile(Dir.file(Name))) << W.IO().LastError();
    ExpectSameObjects(V.Objects(), W.Objects());
    // The objects' resolution became the image's.
    EXPECT_EQ(W.IO().Params().DpiX(), 150);
    if (std::string(Name) == "v.all") {
      // Two layers are the view's own image, index 0, and the appended 9 by 9 one, index 1.
      ASSERT_EQ(W.LayersCount(), 2);
      EXPECT_TRUE(SameBitmap(W.IEBitmap(), V.IEBitmap()));
      EXPECT_TRUE(SameBitmap(W.Layers().ImageLayer(1)->Bitmap(), L.Bitmap()));
      EXPECT_EQ(W.Layers()[1].PosX, 7);
      EXPECT_EQ(W.Layers()[1].Opacity, 0.5);
    }
  }
  // Bitmaps of objects in a file type, and one object alone.
  TMemoryStream S;
  // Two object blocks go into one stream back to back. The first load must stop exactly at the end
  // of its block, or the second load starts in the wrong place and fails.
  IEVObjectsSaveToStream(S, V.Objects(), ftPNG);
  IEVObjectsSaveToStream(S, V.Objects(), -1, 3);
  S.SetPosition(0);
  TIEVObjects Back, One;
  std::atomic<bool> Ab{false};
  TProgressRec P = TProgressRec::Silent(&Ab);
  ASSERT_TRUE(IEVObjectsLoadFromStream(S, Back, false, P)) << P.Reason;
  ASSERT_TRUE(IEVObjectsLoadFromStream(S, One, false, P)) << P.Reason;
  ExpectSameObjects(V.Objects(), Back);
  ASSERT_EQ(One.Items.size(), 1u);
  // The index 3 passed above counts from 0: bitmap, line, polyline, box. The box is the object
  // whose brush is 0xABCDEF.
  EXPECT_EQ(One.Items[0].Brush.Color, 0xABCDEFu);
}

struct TPx {
  int R, G, B, A;
};

// Expects three bytes per pixel in the order blue, green, red, and does not check the format or
// the bounds. A bitmap without an alpha channel counts as opaque, 255.
TPx Pixel(const TIEBitmap& B, int X, int Y) {
  const uint8_t* p = B.GetScanLine(Y) + X * 3;
  const int A = B.HasAlphaChannel() ? B.GetAlphaChannel()->GetScanLine(Y)[X] : 255;
  return {p[2], p[1], p[0], A};
}

// Colours of fully transparent pixels are not compared.
::testing::AssertionResult Near(TPx Got, TPx Want, int Tol = 1) {
  // Both alphas must be 0 to skip the colours. If only one is, the comparison below runs and fails
  // on alpha, so a stray opaque pixel where nothing is wanted is still found.
  if (Want.A == 0 && Got.A == 0) return ::testing::AssertionSuccess();
  if (std::abs(Got.R - Want.R) <= Tol && std::abs(Got.G - Want.G) <= Tol && std::abs(Got.B - Want.B) <= Tol &&
      std::abs(Got.A - Want.A) <= Tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << Got.R << "," << Got.G << "," << Got.B << " a" << Got.A
                                       << ", want " << Want.R << "," << Want.G << "," << Want.B << " a" << Want.A;
}

TEST(VectorFiles, ObjectsDrawTheHandWorkedPixels) {
  TIEVObjects S;
  // Right and bottom lie outside the filled area: this box covers x 2 to 5 and y 3 to 6. That is
  // why the table wants red at (5, 6) and nothing at (6, 6).
  TIEVObject Red = Box(2, 3, 6, 7);
  Red.Pen.Style = iepsClear;
  // Red sits in the low byte of a colour: 0x0000FF is red, 0xFF0000 is blue and 0x00FFFF is
  // yellow.
  Red.Brush = {0x0000FF, iebsSolid};
  S.Items.push_back(Red);
  TIEVObject Frame = Box(10, 2, 16, 8);  // a 1-pixel outline inside its rectangle
  S.Items.push_back(Frame);
  // Unlike a box, a line includes its end point: (9, 10) is blue and (10, 10) is empty.
  TIEVObject Line = Box(0, 10, 9, 10);
  Line.Kind = iekLINE;
  Line.Pen.Color = 0xFF0000;
  S.Items.push_back(Line);
  TIEVObject Half = Box(20, 0, 24, 4);
  Half.Pen.Style = iepsClear;
  Half.Brush = {0x00FF00, iebsSolid};
  Half.Transparency = 128;
  S.Items.push_back(Half);
  // Its right and bottom edges, 40 and 20, are the largest of the list and give the size of the
  // drawn image. The corners of its rectangle stay empty because the curve does not reach them.
  TIEVObject Round = Box(30, 10, 40, 20);
  Round.Kind = iekELLIPSE;
  Round.Pen.Style = iepsClear;
  Round.Brush = {0x00FFFF, iebsSolid};
  S.Items.push_back(Round);
  // Objects are drawn in list order, so the marker comes after the red box it multiplies. It
  // covers x 4 to 7 and y 3 to 4: at (5, 4) both overlap, and (255, 255, 0) times (255, 0, 0) over
  // 255 gives red; at (7, 4) the marker is alone.
  TIEVObject Marker = Box(4, 3, 8, 5);  // yellow highlighter half over the red box
  Marker.Pen.Style = iepsClear;
  Marker.Brush = {0x00FFFF, iebsSolid};
  Marker.BoxHighlight = true;
  S.Items.push_back(Marker);

  TMemoryStream File;
  IEVObjectsSaveToStream(File, S, -1);
  File.SetPosition(0);
  TIEBitmap B;
  TDerorIrIO IO(&B);
  // The target is a plain bitmap, so the load has to draw the objects. No type is given either,
  // and ftIEV has to be found from the content.
  ASSERT_TRUE(IO.LoadFromStream(File)) << IO.LastError();
  EXPECT_EQ(IO.Params().FileType, ftIEV);
  ASSERT_EQ(B.Width(), 40);  // the objects' extent
  ASSERT_EQ(B.Height(), 20);
  const TPx None{255, 255, 255, 0};
  const struct {
    int X, Y;
    TPx Want;
  } Rows[] = {
      {2, 3, {255, 0, 0, 255}},   {5, 6, {255, 0, 0, 255}},   {6, 6, None},  {1, 3, None},
      {10, 2, {0, 0, 0, 255}},    {15, 7, {0, 0, 0, 255}},    {12, 4, None}, {16, 2, None},
      {0, 10, {0, 0, 255, 255}},  {9, 10, {0, 0, 255, 255}},  {10, 10, None}, {0, 11, None},
      {21, 1, {0, 255, 0, 128}},  {24, 1, None},
      {35, 15, {255, 255, 0, 255}}, {30, 10, None}, {39, 19, None},
      {5, 4, {255, 0, 0, 255}},   // yellow times red
      {7, 4, {255, 255, 0, 255}},  // yellow times nothing below: yellow
  };
  for (const auto& Row : Rows) EXPECT_TRUE(Near(Pixel(B, Row.X, Row.Y), Row.Want)) << Row.X << "," << Row.Y;

  // Over an opaque white background the half-transparent green mixes.
  TIEBitmap White;
  // The image is smaller than the objects' extent, so the objects beyond it are cut off. For the
  // green box, red and blue become 255 * (255 - 128) / 255 = 127 while green stays 255.
  White.Allocate(30, 10, ie24RGB);
  White.Fill(255);
  IEVObjectsDrawTo(White, S, true);
  EXPECT_FALSE(White.HasAlphaChannel());
  EXPECT_TRUE(Near(Pixel(White, 21, 1), {127, 255, 127, 255}));
}

// Rows of Bitmap holding a pixel darker than mid grey.
int InkedRows(const TIEBitmap& B) {
  int N = 0;
  for (int y = 0; y < B.Height(); ++y)
    for (int x = 0; x < B.Width(); ++x)
      if (Pixel(B, x, y).G < 128) {
        // Leaving the inner loop after the first dark pixel counts a row once, however many dark
        // pixels it has.
        ++N;
        break;
      }
  return N;
}

TEST(VectorFiles, TextFollowsTheResolution) {
  DEvoduZaZevi V;
  TIEVObject T = Box(4, 4, 200, 200);
  T.Kind = iekTEXT;
  T.Text = "Hg";
  T.Font.Size = 12;
  V.AddNewObject(T);
  int Rows[2];
  for (int i : {0, 1}) {
    // On the view's own thread the new resolution reaches the objects at once, as the next line
    // checks. At 144 DPI the 12 point text should be about twice as tall as at 72.
    V.IO().Params().SetDpiY(i == 0 ? 72 : 144);
    EXPECT_EQ(V.Objects().DpiY, i == 0 ? 72 : 144);
    TIEBitmap B;
    B.Allocate(200, 200, ie24RGB);
    B.Fill(255);
    IEVObjectsDrawTo(B, V.Objects(), false);
    Rows[i] = InkedRows(B);
    // Nothing is drawn outside the text's rectangle.
    for (int x = 0; x < 200; ++x) EXPECT_EQ(Pixel(B, x, 2).G, 255);
  }
  EXPECT_GT(Rows[0], 5);
  // Twice the resolution should give about twice the rows. Asking for only one and a half times
  // leaves room for font hinting and rounding.
  EXPECT_GE(Rows[1], Rows[0] * 3 / 2);
  // Written on a worker thread (a load there), applied on the view's own.
  std::thread([&] { V.IO().Params().SetDpiY(200); }).join();
  // join() has already ended the worker, yet the old value is still there: the change waits in the
  // event queue of the view's thread until processEvents() delivers it. Checking before and after
  // proves that the worker did not write to the objects itself.
  EXPECT_EQ(V.Objects().DpiY, 144);
  QCoreApplication::processEvents();
  EXPECT_EQ(V.Objects().DpiY, 200);
}

TEST(VectorFiles, AVectorViewKeepsTheObjectsAndReportsNoCompletion) {
  TMemoryStream File;
  IEVObjectsSaveToStream(File, AllKinds(), -1);
  DEvoduZaZevi V;
  TDerorIrIO IO;
  IO.SetAttachedDerorIr(&V);
  // Shared by both loads below. It must still be 0 after the vector view's load, so that the 1 at
  // the end can only come from the load into the bitmap.
  int Finished = 0;
  IO.OnFinishWork = [&](void*) { ++Finished; };
  // Saving left the position at the end of the stream. Without going back to 0 there would be
  // nothing to read; the same applies before the second load.
  File.SetPosition(0);
  ASSERT_TRUE(IO.LoadFromStream(File)) << IO.LastError();
  EXPECT_EQ(Finished, 0);
  EXPECT_EQ(V.ObjectsCount(), 7);
  // The objects' extent: the memo's bottom edge, and the text that follows
  // its text reaches beyond the memo's right edge (60).
  EXPECT_GT(V.IEBitmap().Width(), 60);
  EXPECT_EQ(V.IEBitmap().Height(), 70);
  EXPECT_EQ(V.IEBitmap().GetAlphaChannel()->GetScanLine(0)[0], 0);

  TIEBitmap Drawn;
  TDerorIrIO ToBitmap(&Drawn);
  ToBitmap.OnFinishWork = [&](void*) { ++Finished; };
  File.SetPosition(0);
  // Drawn loads also run on worker threads (thumbnails, prefetching).
  bool Loaded = false;
  // Loaded and Finished are plain variables written by the worker. join() makes those writes
  // complete and visible before the checks read them.
  std::thread([&] { Loaded = ToBitmap.LoadFromStream(File); }).join();
  ASSERT_TRUE(Loaded) << ToBitmap.LastError();
  EXPECT_EQ(Finished, 1);
  EXPECT_EQ(Drawn.Width(), V.IEBitmap().Width());
}

TEST(VectorFiles, SavesGoThroughTheAtomicReplace) {
  lmrtest::TempDir Dir;
  const std::string File = Dir.file("keep.iev");
  lmrtest::WriteFileBytes(File, std::string("original"));
  DEvoduZaZevi V;
  V.Objects() = AllKinds();
  TDerorIrIO IO;
  IO.SetAttachedDerorIr(&V);
  // The hook makes the save fail at the rename step, the last moment before the old file would be
  // replaced. The eight bytes written above must then still be there.
  AtomicWriteFaultHook = [](TAtomicWriteStep S) { return S == awsRename; };
  IO.SaveToFile(File);
  // The hook is global, so it is taken out straight after the save and before any check; otherwise
  // the second save and later tests would fail too.
  AtomicWriteFaultHook = nullptr;
  EXPECT_TRUE(IO.Aborting());
  EXPECT_FALSE(IO.LastError().empty());
  EXPECT_EQ(lmrtest::ReadFileBytes(File), std::vector<uint8_t>({'o', 'r', 'i', 'g', 'i', 'n', 'a', 'l'}));
  // The same IO is used again on purpose: the second save must clear the aborting state that the
  // failed one left.
  IO.SaveToFile(File);
  EXPECT_FALSE(IO.Aborting()) << IO.LastError();

  // An image view that is not a vector view cannot save objects.
  TDerorIrView Plain;
  TDerorIrIO PlainIO;
  PlainIO.SetAttachedDerorIr(&Plain);
  EXPECT_THROW(PlainIO.SaveToFile(Dir.file("x.all")), EInvalidCast);
}

// The three files under a name that says nothing, and their damaged forms.
struct TThreeFiles {
  // The same view written three ways: its layers, its objects, and both together. The tests keep
  // references into these strings, so the struct has to outlive their tables.
  std::string Layers, Objects, Vector;
  TThreeFiles() {
    DEvoduZaZevi V;
    Fill(V.IEBitmap(), 20, 10, ie24RGB, 1);
    Fill(V.Layers().AppendImageLayer().Bitmap(), 6, 6, ie24RGB, 2);
    V.Objects() = AllKinds();
    // The length is passed explicitly because the data is binary and a zero byte would otherwise
    // end the string early.
    auto Bytes = [](TMemoryStream& S) { return std::string((const char*)S.Memory(), size_t(S.Size())); };
    TMemoryStream L, O, A;
    V.IO().SaveToStreamIEN(L);
    V.SaveToStreamIEV(O);
    V.SaveToStreamAll(A);
    Layers = Bytes(L), Objects = Bytes(O), Vector = Bytes(A);
  }
};

TEST(VectorFiles, DetectedByContent) {
  lmrtest::TempDir Dir;
  const TThreeFiles F;
  const struct {
    const std::string& Bytes;
    int Type;
  } Rows[] = {{F.Layers, ftLayers}, {F.Objects, ftIEV}, {F.Vector, ftALL}};
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Type);
    const std::string File = Dir.file("data" + std::to_string(Row.Type) + ".dat");
    lmrtest::WriteFileBytes(File, Row.Bytes);
    EXPECT_EQ(DetectFileFormat(File), Row.Type);
    TIEBitmap B;
    TDerorIrIO IO(&B);
    ASSERT_TRUE(IO.LoadFromFile(File)) << IO.LastError();
    EXPECT_EQ(IO.Params().FileType, Row.Type);
    EXPECT_GT(B.Width(), 1);
  }
}

// S is taken by value, so the intact file stays unchanged for the next row. The low byte goes
// first: 7003, or 0x1B5B, is written as 5B 1B 00 00. At + 3 must lie inside S.
std::string PatchU32(std::string S, size_t At, uint32_t V) {
  for (int k = 0; k < 4; ++k) S[At + k] = char(V >> (8 * k));
  return S;
}

TEST(VectorFiles, DamagedFilesSetAborting) {
  const TThreeFiles F;
  // The rows below patch the version at 8 and the object count at 24. From this record's start,
  // the kind is at 0, the record length at 4 and a coordinate at 8.
  const size_t Obj = 28;  // first object record of the objects file
  const struct {
    const char* Why;
    std::string Bytes;
    int Type;
    const char* Reason;
  } Rows[] = {
      {"objects: newer version", PatchU32(F.Objects, 8, 2), ftIEV, "version 2"},
      {"objects: count beyond the limits", PatchU32(F.Objects, 24, 0x7FFFFFFF), ftIEV, "objects"},
      {"objects: unknown kind", PatchU32(F.Objects, Obj, 99), ftIEV, "unknown kind 99"},
      {"objects: a coordinate beyond the limits", PatchU32(F.Objects, Obj + 8, 0x7FFFFFF0), ftIEV, "largest side"},
      {"objects: record longer than the file", PatchU32(F.Objects, Obj + 4, 0xFFFFFF), ftIEV, "ends inside object 1"},
      {"layers: newer version", PatchU32(F.Layers, 8, 7003), ftLayers, "version 7003"},
      {"vector: newer version", PatchU32(F.Vector, 8, 2), ftALL, "version 2"},
      {"vector: layers cut", F.Vector.substr(0, F.Vector.size() / 3), ftALL, "Layers"},
  };
  // The type is passed in, so the loader for that type reads the damaged bytes and detection plays
  // no part. Reason only has to occur somewhere in the message.
  auto Expect = [](TDerorIrIO& IO, const std::string& Bytes, int Type, const char* Reason) {
    TIEMemStream S(Bytes.data(), int64_t(Bytes.size()));
    EXPECT_FALSE(IO.LoadFromStream(S, Type));
    EXPECT_TRUE(IO.Aborting());
    EXPECT_NE(IO.LastError().find(Reason), std::string::npos) << IO.LastError();
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    TIEBitmap B;
    TDerorIrIO IO(&B);
    Expect(IO, Row.Bytes, Row.Type, Row.Reason);
    DEvoduZaZevi V;
    // One object is put in beforehand, so a load that clears the list before it fails would show
    // as a count of 0.
    V.AddNewObject(Box(0, 0, 1, 1));
    TDerorIrIO ViewIO;
    ViewIO.SetAttachedDerorIr(&V);
    Expect(ViewIO, Row.Bytes, Row.Type, Row.Reason);
    EXPECT_EQ(V.ObjectsCount(), 1) << "the view keeps its objects";
  }
  // Every cut of each file fails, also through a view.
  const struct {
    const std::string& Bytes;
    int Type;
  } Files[] = {{F.Layers, ftLayers}, {F.Objects, ftIEV}, {F.Vector, ftALL}};
  for (const auto& File : Files) {
    // In the objects file, 4 and 20 both end before the object count at 24. The last cut removes a
    // single byte, so a loader must notice even the smallest loss at the end.
    for (size_t Cut : {size_t(4), size_t(20), File.Bytes.size() / 2, File.Bytes.size() - 1}) {
      SCOPED_TRACE(std::to_string(File.Type) + " cut at " + std::to_string(Cut));
      const std::string Part = File.Bytes.substr(0, Cut);
      TIEBitmap B;
      TDerorIrIO IO(&B);
      TIEMemStream S(Part.data(), int64_t(Part.size()));
      EXPECT_FALSE(IO.LoadFromStream(S, File.Type));
      EXPECT_TRUE(IO.Aborting());
      DEvoduZaZevi V;
      // The first load has moved the position of S, so the view gets a fresh stream over the same
      // bytes.
      TIEMemStream S2(Part.data(), int64_t(Part.size()));
      EXPECT_FALSE(V.IO().LoadFromStream(S2, File.Type));
      EXPECT_TRUE(V.IO().Aborting());
    }
  }
}

}  // namespace
