// The image pack's annotation block: its size limit, its kind after the
// parameter stream, the TIFF tag and the JPEG APP1 segment that carry it
// (checked with tiffdump, exiftool, djpeg and a segment walk of our own in
// Python), and the conversions to and from vector objects.
#include <gtest/gtest.h>

#include "codecs/document/ielayerfile.h"
#include "codecs/document/ievectorfile.h"
#include "devoduzazevi.h"
#include "front/deroririo.h"
#include "record/ioparams.h"
#include "rtlexcept.h"
#include "wang_helpers.h"

using namespace wangt;

namespace {

// Builds a list with one memo object whose text is TextLength bytes long. The size tests rely on
// each extra character adding exactly one byte to the saved stream, so a block of a wanted size
// can be made by choosing the text length.
TIEVObjects Objects(size_t TextLength) {
  TIEVObjects O;
  TIEVObject Box;
  Box.Kind = iekMEMO;
  Box.Right = Box.Bottom = 20;
  Box.Text.assign(TextLength, 'x');
  O.Items.push_back(Box);
  return O;
}

size_t StreamSize(const TIEVObjects& O) {
  TMemoryStream S;
  IEVObjectsSaveToStream(S, O, -1);
  return size_t(S.Size());
}

// A block of the given kind over Data.
void SetBlock(TIEDerorIrAnnot& A, bool Vect, const std::vector<uint8_t>& Data) {
  // The first 12 bytes of a block are its marker, which says whether the data is vector objects or
  // layers. The same choice is made for both ends of the range so that both pointers lie in one
  // array. Data follows unchecked, so a marker can be paired with bytes that do not match it.
  std::vector<uint8_t> B(Vect ? IEDerorIrAnnotVectMarker : IEDerorIrAnnotLayersMarker,
                         (Vect ? IEDerorIrAnnotVectMarker : IEDerorIrAnnotLayersMarker) + 12);
  B.insert(B.end(), Data.begin(), Data.end());
  A.LoadFromBuffer(B.data(), int32_t(B.size()));
}

std::vector<uint8_t> LayersStream(int Layers) {
  TIELayerList L;
  // With Layers at 0 the loop adds nothing and the result is a valid stream that holds no layers,
  // a case the kind test needs.
  for (int i = 0; i < Layers; i++) L.AppendImageLayer().Bitmap().Allocate(3, 3, ie24RGB);
  TMemoryStream S;
  std::atomic<bool> Ab{false};
  TProgressRec P = TProgressRec::Silent(&Ab);
  IELayersSaveToStream(S, L, -1, false, false, "", P);
  return S.Bytes();
}

// The payloads of the JPEG's APP1 segments, walked by Python.
std::vector<std::string> App1Payloads(const std::string& Jpeg) {
  // The walk starts at 2, past the start-of-image marker, and stops at end of image (D9) or start
  // of scan (DA), after which lengths no longer lead from segment to segment. The big-endian
  // length n counts its own two bytes: a 112-byte payload has n = 114, lies at i + 4 up to i + 2 +
  // n, and the next marker starts right there.
  const std::string Out = lmrtest::RunToolOk(lmrtest::kPython,
                                             {"-c",
                                              "import sys\nd = open(sys.argv[1], 'rb').read()\ni = 2\n"
                                              "while i + 4 <= len(d) and d[i] == 0xFF and d[i + 1] not in (0xD9, 0xDA):\n"
                                              "  n = d[i + 2] << 8 | d[i + 3]\n"
                                              "  if d[i + 1] == 0xE1: print(d[i + 4:i + 2 + n].hex())\n"
                                              "  i += 2 + n\n",
                                              Jpeg})
                              .out;
  std::vector<std::string> V;
  // End is set inside the condition, so the loop takes one entry per newline and stops when no
  // further newline is found. Python's print ends each payload with one, so the last payload is
  // taken too.
  for (size_t At = 0, End; (End = Out.find('\n', At)) != std::string::npos; At = End + 1)
    V.push_back(Out.substr(At, End - At));
  return V;
}

// Lower-case digits, high half of the byte first, to match what Python's hex() prints;
// App1Payloads results are compared with this as plain strings.
std::string Hex(const std::vector<uint8_t>& B) {
  static const char* D = "0123456789abcdef";
  std::string S;
  for (uint8_t b : B) S += D[b >> 4], S += D[b & 15];
  return S;
}

}  // namespace

TEST(AnnotBlock, ConvertedDataUpTo65535BytesOnly) {
  // Base is the size of the stream with an empty text, so a text of 65535 - Base bytes fills the
  // data to exactly 65535. The assertion below also keeps that unsigned subtraction from wrapping
  // round.
  const size_t Base = StreamSize(Objects(0));
  ASSERT_LT(Base, 1000u);
  TIEDerorIrAnnot A;
  A.CopyFromVObjects(Objects(65535 - Base));
  EXPECT_EQ(A.Data().size(), 65535u);
  EXPECT_TRUE(A.IEVectObjects());
  EXPECT_EQ(A.ObjectsCount(), 1);
  try {
    // One byte more than the copy that just succeeded must throw. The 12-byte marker does not
    // count towards this limit, which is on the data alone.
    A.CopyFromVObjects(Objects(65536 - Base));
    ADD_FAILURE() << "no exception";
  } catch (const EIEException& E) {
    EXPECT_STREQ(E.what(), "Annotation block too large");
  }
  // The failed copy also drops the data of the earlier successful one, so a caller that catches
  // the exception holds an empty block, not the old one.
  EXPECT_TRUE(A.IsEmpty());
}

TEST(AnnotBlock, KindAfterTheParameterStreamFollowsTheData) {
  // Vect and Count are what is expected after reading back. Only data that yields layers comes
  // back as a layers block; a layers stream without layers and foreign bytes both come back as
  // vector objects with a count of 0.
  struct TRow {
    const char* Data;
    std::vector<uint8_t> Bytes;
    bool Vect;
    int Count;
  } Rows[] = {
      {"layers stream with two layers", LayersStream(2), false, 2},
      {"layers stream without layers", LayersStream(0), true, 0},
      {"vector objects", [] { TMemoryStream S; IEVObjectsSaveToStream(S, Objects(3), -1); return S.Bytes(); }(), true, 1},
      {"foreign bytes", {1, 2, 3, 4, 5}, true, 0},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Data);
    TIEDerorIrAnnot A;
    SetBlock(A, !R.Vect, R.Bytes);  // the other kind first: the stream must set it
    TMemoryStream S;
    A.SaveToStream(S);
    // Saving leaves the position behind the written data, so without the rewind the load would
    // start at the end.
    S.SetPosition(0);
    TIEDerorIrAnnot Back;
    Back.LoadFromStream(S);
    EXPECT_EQ(Back.IEVectObjects(), R.Vect);
    EXPECT_EQ(Back.ObjectsCount(), R.Count);
    // The bytes must survive unchanged even where they could not be understood, as in the last
    // row.
    EXPECT_EQ(Back.Data(), R.Bytes);
  }
}

TEST(AnnotBlock, TiffTagCarriesTheBlockByteForByte) {
  lmrtest::TempDir D;
  TIEBitmap B(8, 6, ie24RGB);
  TDerorIrIO IO(&B);
  IO.Params().DerorIrAnnot.CopyFromVObjects(Objects(40));
  const std::vector<uint8_t> Block = IO.Params().DerorIrAnnot.SaveToBuffer();
  const std::string F = D.file("block.tif"), Plain = D.file("plain.tif");
  IO.SaveToFile(F);
  // SaveToBuffer gives marker and data together, and the tag must hold just that. An outside tool
  // reads it, so a matching mistake in our own writer and reader would not go unnoticed.
  EXPECT_EQ(TiffdumpBytes(F, 40101), Block);
  // The same IO object saves again, so this also shows that an emptied block writes no tag at all,
  // not an empty one.
  IO.Params().DerorIrAnnot.Clear();
  IO.SaveToFile(Plain);
  EXPECT_TRUE(TiffdumpBytes(Plain, 40101).empty());

  EXPECT_TRUE(TIEDerorIrAnnot::TIFFContainsDerorIrAnnot(F, 0));
  EXPECT_FALSE(TIEDerorIrAnnot::TIFFContainsDerorIrAnnot(Plain, 0));
  // The file was saved with one image, so index 1 does not exist. That and a missing file both
  // answer false instead of throwing.
  EXPECT_FALSE(TIEDerorIrAnnot::TIFFContainsDerorIrAnnot(F, 1));
  EXPECT_FALSE(TIEDerorIrAnnot::TIFFContainsDerorIrAnnot(D.file("missing.tif"), 0));
  TMemoryStream S;
  S.Bytes() = lmrtest::ReadFileBytes(F);
  S.SetPosition(0);
  EXPECT_TRUE(TIEDerorIrAnnot::TIFFContainsDerorIrAnnot(S, 0));
  EXPECT_EQ(S.Position(), 0);  // read from, and put back
  TMemoryStream Junk;
  // A little-endian TIFF header whose first directory offset is 0x7FFFFFFF, far past the end of
  // these 8 bytes. The check must answer false and still put the position back.
  Junk.Bytes() = {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F};
  Junk.SetPosition(0);
  EXPECT_FALSE(TIEDerorIrAnnot::TIFFContainsDerorIrAnnot(Junk, 0));
  EXPECT_EQ(Junk.Position(), 0);

  TIEBitmap B2;
  TDerorIrIO IO2(&B2);
  ASSERT_TRUE(IO2.LoadFromFile(F));
  EXPECT_EQ(IO2.Params().DerorIrAnnot.SaveToBuffer(), Block);
}

// The APP1 of a JPEG holds the block; one that a segment cannot hold
// (65533 bytes with its marker) is left out with a warning that names it,
// and the JPEG stays clean.
TEST(AnnotBlock, JpegApp1HoldsTheBlockOrLeavesItOut) {
  lmrtest::TempDir D;
  // The segment length field is 16 bits and counts its own 2 bytes, which leaves 65533 for the
  // block. Less the 12-byte marker, 65521 data bytes still fit and 65522 do not. The 200000 row
  // also shows that a block loaded from a buffer is not held to the 65535 limit of the
  // conversions.
  struct TRow {
    size_t DataBytes;
    bool Written;
  } Rows[] = {{100, true}, {65533 - 12, true}, {65534 - 12, false}, {200000, false}};
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.DataBytes);
    TIEBitmap B(16, 16, ie24RGB);
    TDerorIrIO IO(&B);
    std::vector<uint8_t> Data(R.DataBytes);
    // Stepping by 7 runs through all 256 byte values before it repeats, so zero and 0xFF bytes are
    // in the payload too.
    for (size_t i = 0; i < Data.size(); i++) Data[i] = uint8_t(i * 7);
    SetBlock(IO.Params().DerorIrAnnot, true, Data);
    const std::string F = D.file("a.jpg");
    IO.SaveToFile(F);
    // A block that does not fit is reported as a warning only; the save itself must succeed
    // without an error.
    ASSERT_EQ(IO.LastError(), "");
    const std::vector<std::string> Warnings = IO.LastWarnings();
    // Warnings[0] is evaluated only when the check fails, which means the list is not empty, so
    // the index is valid.
    if (R.Written) EXPECT_TRUE(Warnings.empty()) << Warnings[0];
    else
      EXPECT_EQ(Warnings, std::vector<std::string>{"JPEG: the annotations were not saved: their block of " +
                                                   std::to_string(R.DataBytes + 12) +
                                                   " bytes does not fit in an APP1 segment (at most 65533 bytes)"});
    lmrtest::RunToolOk("djpeg", {"-outfile", D.file("a.ppm"), F});
    const std::vector<std::string> App1 = App1Payloads(F);
    const std::string Want = Hex(IO.Params().DerorIrAnnot.SaveToBuffer());
    // Counting exact matches lets other APP1 segments be present without disturbing the result.
    EXPECT_EQ(std::count(App1.begin(), App1.end(), Want), R.Written ? 1 : 0);
    const std::string V2 = lmrtest::RunToolOk("/usr/bin/exiftool", {"-v2", F}).out;
    // The size exiftool prints leaves out the two length bytes: 100 data bytes and the marker give
    // 112.
    const std::string Line = "JPEG APP1 (" + std::to_string(R.DataBytes + 12) + " bytes)";
    EXPECT_EQ(V2.find(Line) != std::string::npos, R.Written) << V2;

    if (!R.Written) continue;
    TIEBitmap B2;
    TDerorIrIO IO2(&B2);
    ASSERT_TRUE(IO2.LoadFromFile(F));
    EXPECT_EQ(IO2.Params().DerorIrAnnot.Data(), Data);
  }
}

TEST(AnnotBlock, VectorViewConversions) {
  DEvoduZaZevi View;
  TIEVObject Line;
  Line.Kind = iekLINE;
  Line.Right = Line.Bottom = 9;
  View.AddNewObject(Line);
  View.AddNewObject(Line);
  TIEDerorIrAnnot A;
  A.CopyFromDEvoduZaZevi(&View);
  EXPECT_EQ(A.ObjectsCount(), 2);
  // Copying into a view adds to what it already holds, so the two lines already there become four.
  A.CopyToDEvoduZaZevi(&View);
  EXPECT_EQ(View.ObjectsCount(), 4);
  TDerorIrView Plain;
  // A view that is not a vector view is refused, and so is a null source; after both failures the
  // block still has its two objects.
  EXPECT_THROW(A.CopyToDEvoduZaZevi(&Plain), EIEException);
  EXPECT_THROW(A.CopyFromDEvoduZaZevi(nullptr), EIEException);
  EXPECT_EQ(A.ObjectsCount(), 2);
}
