// JPEG segment routines: IPTC replacement, ICC chunks, the quality estimate
// and the stream length, on files of cjpeg and hand-made segment layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "record/ieicc.h"
#include "record/iemarkers.h"
#include "jpeghelpers.h"

using namespace jpegtest;

namespace {

using TBytes = std::vector<uint8_t>;

// A segment FF Code with Payload.
TBytes Seg(uint8_t Code, const std::string& Payload) {
  // The length field counts its own two bytes but not the FF and the code, so a payload of 5 bytes
  // is stored as 7. It has 16 bits, which limits a payload to 65533 bytes.
  const size_t L = Payload.size() + 2;
  TBytes S = {0xFF, Code, uint8_t(L >> 8), uint8_t(L)};
  S.insert(S.end(), Payload.begin(), Payload.end());
  return S;
}

// A cjpeg file with its JFIF APP0 replaced by Segments (in this order).
TBytes WithSegments(const lmrtest::TempDir& D, const std::vector<TBytes>& Segments) {
  const TBytes J = lmrtest::ReadFileBytes(MakeJpeg(D, "s", 24, 16, {}));
  // The length at bytes 4 and 5 counts from byte 4 itself, so 4 plus the length is where the next
  // marker starts: a 16-byte JFIF APP0 ends at offset 20. This relies on APP0 coming directly
  // after SOI, as cjpeg writes it.
  const size_t After = 4 + ((J[4] << 8) | J[5]);
  TBytes Out = {0xFF, 0xD8};
  for (const auto& S : Segments) Out.insert(Out.end(), S.begin(), S.end());
  Out.insert(Out.end(), J.begin() + long(After), J.end());
  return Out;
}

// The segment codes from SOI up to the first DQT.
std::vector<int> Layout(const TBytes& J) {
  std::vector<int> Codes;
  size_t p = 2;
  // Each segment passed here must carry a length, and no fill bytes are skipped: an extra FF would
  // be taken for a code. The walk also ends at the first byte that is not FF or when fewer than
  // four bytes remain.
  while (p + 4 <= J.size() && J[p] == 0xFF && J[p + 1] != 0xDB) {
    Codes.push_back(J[p + 1]);
    p += 2 + ((J[p + 2] << 8) | J[p + 3]);
  }
  return Codes;
}

// jpegtran -copy none: the image data without metadata.
std::string ImageData(const lmrtest::TempDir& D, const TBytes& J) {
  // Every call overwrites the same file. That is fine for comparing two streams, because the
  // output is returned as a string before the next call writes.
  const std::string F = D.file("data.jpg");
  lmrtest::WriteFileBytes(F, J);
  return lmrtest::RunToolOk("jpegtran", {"-copy", "none", F}).out;
}

// Runs the replacement from memory to memory. The output is returned even when Ok comes back
// false, so callers check Ok themselves.
TBytes ReplaceIptc(const TBytes& J, const TIEIPTCInfoList& Iptc, bool& Ok) {
  TIEMemStream In(J.data(), int64_t(J.size()));
  TMemoryStream Out;
  TSilentProgress Pr;
  Ok = JpegReplaceIptc(In, Out, Iptc, Pr.Rec);
  return Out.Bytes();
}

TEST(JpegSegments, IptcLandsInItsPlace) {
  lmrtest::TempDir D;
  // The explicit length of 14 is needed because the payload contains zero bytes; built from the
  // bare literal, the string would end after "JFIF".
  const TBytes App0 = Seg(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  const TBytes App1 = Seg(0xE1, "http://ns.adobe.com/xap/1.0/");
  const TBytes App2 = Seg(0xE2, "other");
  const TBytes App13 = Seg(0xED, "Photoshop 3.0");
  TIEIPTCInfoList Iptc;
  Iptc.AddStringItem(2, 5, "New title");
  struct {
    const char* Why;
    std::vector<TBytes> Segments;
    std::vector<int> Want;
  } Rows[] = {
      {"after the run of APP0-APP2", {App0, App1, App2}, {0xE0, 0xE1, 0xE2, 0xED}},
      {"in place of the old APP13", {App0, App1, App13, App2}, {0xE0, 0xE1, 0xED, 0xE2}},
      {"before DQT without APPn", {}, {0xED}},
  };
  for (auto& R : Rows) {
    const TBytes In = WithSegments(D, R.Segments);
    bool Ok = false;
    const TBytes Out = ReplaceIptc(In, Iptc, Ok);
    EXPECT_TRUE(Ok) << R.Why;
    EXPECT_EQ(Layout(Out), R.Want) << R.Why;
    // The layout only covers the segments before the first DQT; this comparison shows that tables
    // and scan data came through the rewrite unchanged.
    EXPECT_EQ(ImageData(D, Out), ImageData(D, In)) << R.Why;
    TJpegLoad L;
    LoadJpeg(Out, L);
    EXPECT_EQ(L.Params.ReadIPTCField(2, 5), "New title") << R.Why;
  }
  // An empty list removes every APP13.
  bool Ok = false;
  // One APP13 stands between other segments and one is the last before the tables, so removal must
  // go on after the first hit and leave APP0 and APP2 in order.
  const TBytes Out = ReplaceIptc(WithSegments(D, {App0, App13, App2, App13}), TIEIPTCInfoList(), Ok);
  EXPECT_TRUE(Ok);
  EXPECT_EQ(Layout(Out), (std::vector<int>{0xE0, 0xE2}));
}

// Data after EOI, fill bytes before markers and bad markers.
TEST(JpegSegments, CopyingWalkEdgeCases) {
  lmrtest::TempDir D;
  TIEIPTCInfoList Iptc;
  Iptc.AddStringItem(2, 5, "x");
  TBytes In = WithSegments(D, {Seg(0xE0, "JFIF")});
  In.insert(In.begin() + 2, {0xFF, 0xFF});  // fill bytes before APP0
  // The tail ends in FF 00, which looks like the start of a marker but is none. Bytes after EOI
  // have to be copied as they are and not parsed.
  const TBytes Tail = {'t', 'a', 'i', 'l', 0xFF, 0x00};
  In.insert(In.end(), Tail.begin(), Tail.end());
  bool Ok = false;
  TBytes Out = ReplaceIptc(In, Iptc, Ok);
  EXPECT_TRUE(Ok);
  EXPECT_TRUE(std::equal(Tail.begin(), Tail.end(), Out.end() - long(Tail.size())));
  EXPECT_EQ(ImageData(D, Out), ImageData(D, In));

  TBytes Bad = WithSegments(D, {Seg(0xE0, "JFIF")});
  Bad.insert(Bad.begin() + 2, {0xFF, 0x42});
  ReplaceIptc(Bad, Iptc, Ok);
  EXPECT_FALSE(Ok) << "reserved marker 0x42";

  // Written out by hand because Seg cannot produce it: a length below 2 would not even cover the
  // length field.
  TBytes Short = WithSegments(D, {{0xFF, 0xE3, 0x00, 0x01}});
  ReplaceIptc(Short, Iptc, Ok);
  EXPECT_FALSE(Ok) << "segment length 1";
}

TEST(JpegSegments, OversizedIptcFailsBeforeWriting) {
  lmrtest::TempDir D;
  TIEIPTCInfoList Iptc;
  // 40 items of 2000 bytes make 80000 bytes of text alone, more than the 65533 a single segment
  // can hold.
  for (int i = 0; i < 40; ++i) Iptc.AddStringItem(2, 120, std::string(2000, 'x'));
  const TBytes In = WithSegments(D, {});
  TIEMemStream S(In.data(), int64_t(In.size()));
  TMemoryStream Out;
  TSilentProgress Pr;
  EXPECT_FALSE(JpegReplaceIptc(S, Out, Iptc, Pr.Rec));
  // An empty output shows that the size is checked before even SOI is written, so a failure leaves
  // no half-written file behind.
  EXPECT_EQ(Out.Size(), 0);
  EXPECT_NE(Pr.Rec.Reason.find("does not fit one segment"), std::string::npos) << Pr.Rec.Reason;
}

// A profile of 70000 bytes: three chunks of 32014, 32014 and 6014 bytes
// numbered 1 to 3 of 3, read back whatever their order.
TEST(JpegSegments, IccChunksBuildAndReadBack) {
  lmrtest::TempDir D;
  TBytes Profile(70000);
  // i * 7 alone repeats every 256 bytes, and a chunk carries 32000 = 125 * 256 profile bytes, so
  // the first two chunks would be identical and a wrong order could go unnoticed. The i >> 9 term
  // makes them differ.
  for (size_t i = 0; i < Profile.size(); ++i) Profile[i] = uint8_t(i * 7 + (i >> 9));
  TIOParams P;
  P.InputICCProfile().LoadFromBuffer(Profile.data(), int32_t(Profile.size()));
  // A leftover ICC chunk, numbered 1 of 1. The count of 3 below proves that building the markers
  // removes it; otherwise there would be four.
  P.JPEG_MarkerList.AddMarker(0xE2, "ICC_PROFILE\0\1\1old", 17);
  JpegBuildIccMarkers(P);
  const TIEMarkerList& M = P.JPEG_MarkerList;
  ASSERT_EQ(M.Count(), 3);
  const int32_t Lengths[] = {32014, 32014, 6014};
  std::vector<TBytes> Segments;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(M.GetMarkerLength(i), Lengths[i]);
    // The chunk header is 14 bytes: "ICC_PROFILE" with its zero byte, then the number of the
    // chunk, counted from 1, and the total. Hence 32014 for 32000 profile bytes and 6014 for the
    // last 6000.
    EXPECT_EQ(M.GetMarkerData(i)[12], i + 1);
    EXPECT_EQ(M.GetMarkerData(i)[13], 3);
    Segments.push_back(Seg(0xE2, std::string(reinterpret_cast<const char*>(M.GetMarkerData(i)), size_t(M.GetMarkerLength(i)))));
  }
  // The file now holds chunks 3, 2, 1, so joining them in stream order would give a wrong profile;
  // the reader has to go by their numbers.
  std::swap(Segments[0], Segments[2]);
  const TBytes J = WithSegments(D, Segments);
  TIEMemStream S(J.data(), int64_t(J.size()));
  TIOParams R;
  JpegReadIccChunks(S, R);
  EXPECT_EQ(S.Position(), 0);
  ASSERT_NE(R.InputICCProfileIfExists(), nullptr);
  ASSERT_EQ(R.InputICCProfileIfExists()->RawLength(), 70000);
  EXPECT_EQ(std::memcmp(R.InputICCProfileIfExists()->Raw(), Profile.data(), Profile.size()), 0);
}

// Estimates against cjpeg's scaling of the standard tables (within 1: the
// scaled values are rounded and clamped to 1..255).
TEST(JpegSegments, QualityEstimateOfCjpegFiles) {
  lmrtest::TempDir D;
  for (int Q : {10, 25, 50, 75, 85, 90, 95, 100}) {
    const std::string F = MakeJpeg(D, "q", 16, 16, {"-quality", std::to_string(Q)});
    const TBytes J = lmrtest::ReadFileBytes(F);
    TIEMemStream In(J.data(), int64_t(J.size()));
    std::vector<int32_t> Qs;
    // cjpeg stores each table in a segment of its own: one estimate.
    ASSERT_EQ(JpegReadDqtQualities(In, Qs), 1) << Q;
    EXPECT_NEAR(Qs[0], Q, 1) << "luminance at " << Q;
  }
}

// Hand-made DQT segments: all ones, the standard table, twice the standard
// table (as 16-bit values), and tables 2 and 3, which have no reference.
TEST(JpegSegments, QualityEstimateOfHandTables) {
  // Maps the zigzag position in a DQT segment to the row-by-row index used by Lum. For k = 2 it
  // gives 8, the first value of the second row, so the stored sequence begins 16, 11, 12.
  constexpr uint8_t Natural[64] = {
      0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  constexpr uint8_t Lum[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                               14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                               18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  // The first byte of a table holds the precision in its high four bits (0 for 8-bit, 1 for 16-bit
  // values) and the table index in the low four. So 0x10 is a 16-bit table 0 and 0x02 an 8-bit
  // table 2.
  std::string Ones(1, '\x00'), Std(1, '\x00'), Twice(1, '\x10'), Other(1, '\x02');
  for (int k = 0; k < 64; ++k) {
    Ones += '\x01';
    Std += char(Lum[Natural[k]]);
    // 16-bit values are stored high byte first. The high byte can stay 0 because the largest
    // doubled entry is 2 * 121 = 242.
    Twice += char(0);
    Twice += char(2 * Lum[Natural[k]]);
    Other += char(Lum[Natural[k]]);
  }
  struct {
    const char* Why;
    std::string Payload;
    std::vector<int32_t> Want;
  } Rows[] = {
      {"all ones", Ones, {100}},
      {"standard", Std, {50}},
      {"twice, 16-bit", Twice, {25}},
      {"index 2", Other, {}},
      {"two tables in one segment", Std + Ones, {50, 100}},
  };
  for (auto& R : Rows) {
    TBytes J = {0xFF, 0xD8};
    const TBytes S = Seg(0xDB, R.Payload);
    J.insert(J.end(), S.begin(), S.end());
    const TBytes S2 = Seg(0xDB, Ones);  // a second segment is never looked at
    J.insert(J.end(), S2.begin(), S2.end());
    TIEMemStream In(J.data(), int64_t(J.size()));
    std::vector<int32_t> Qs;
    JpegReadDqtQualities(In, Qs);
    // By cjpeg's scaling, quality 50 is the table at 100 % and quality 25 is 5000 / 25 = 200 %,
    // hence 25 for the doubled table. If the second segment were read, each row would gain a 100,
    // and "index 2" would not stay empty.
    EXPECT_EQ(Qs, R.Want) << R.Why;
  }
}

TEST(JpegSegments, StreamLengthEndsAtEoi) {
  lmrtest::TempDir D;
  // A progressive file has several scans with further segments between them, so the walk must
  // continue past the first scan to find EOI.
  for (const char* Opt : {"-baseline", "-progressive"}) {
    TBytes J = lmrtest::ReadFileBytes(MakeJpeg(D, "l", 40, 30, {Opt}));
    const size_t N = J.size();
    J.insert(J.begin(), {'x', 'y'});
    // A second EOI follows the real one. Searching for the last EOI in the stream would count two
    // bytes too many.
    J.insert(J.end(), {0xFF, 0xD9, 'z', 'z'});
    TIEMemStream S(J.data(), int64_t(J.size()));
    // The image starts behind two foreign bytes. The length is counted from the current position,
    // not from the start of the stream, and the position is put back afterwards.
    S.SetPosition(2);
    EXPECT_EQ(JpegStreamLength(S), int32_t(N)) << Opt;
    EXPECT_EQ(S.Position(), 2);
  }
}

}  // namespace

namespace {

TBytes ReplaceExif(const TBytes& J, TIOParams& P, bool& Ok, std::string* Reason = nullptr) {
  TIEMemStream In(J.data(), int64_t(J.size()));
  TMemoryStream Out;
  TSilentProgress Pr;
  Ok = JpegReplaceExif(In, Out, P, Pr.Rec);
  if (Reason != nullptr) *Reason = Pr.Rec.Reason;
  return Out.Bytes();
}

// The EXIF block lands after the first APP0, in place of the first EXIF APP1
// or after another APP1; without APP0 and APP1 before the frame's segments.
TEST(JpegSegments, ExifLandsInItsPlace) {
  lmrtest::TempDir D;
  const TBytes App0 = Seg(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  // A minimal EXIF block: the identifier, a little-endian TIFF header pointing to offset 8, and a
  // directory there with no entries. It has no orientation or software, so the values exiftool
  // prints below can only come from the new block.
  const TBytes OldExif = Seg(0xE1, std::string("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20));
  const TBytes Xmp = Seg(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>");
  const TBytes App2 = Seg(0xE2, "other");
  TIOParams P;
  P.SetEXIF_Orientation(3);
  P.EXIF_Software = "Lumora test";
  // This flag decides whether a block is written at all; the default parameters at the end of the
  // test leave the file without one.
  P.EXIF_HasEXIFData = true;
  struct {
    const char* Why;
    std::vector<TBytes> Segments;
    std::vector<int> Want;
  } Rows[] = {
      {"after APP0, old EXIF dropped", {App0, OldExif, App2}, {0xE0, 0xE1, 0xE2}},
      {"after the XMP APP1", {Xmp, App2}, {0xE1, 0xE1, 0xE2}},
      {"before the frame without APP0 and APP1", {App2}, {0xE2, 0xE1}},
  };
  for (auto& R : Rows) {
    const TBytes In = WithSegments(D, R.Segments);
    bool Ok = false;
    const TBytes Out = ReplaceExif(In, P, Ok);
    EXPECT_TRUE(Ok) << R.Why;
    EXPECT_EQ(Layout(Out), R.Want) << R.Why;
    EXPECT_EQ(ImageData(D, Out), ImageData(D, In)) << R.Why;
    lmrtest::WriteFileBytes(D.file("e.jpg"), Out);
    // Read back with exiftool rather than our own reader, so an error shared by writer and reader
    // cannot hide. -n prints the orientation as the number 3 instead of text, and -s3 prints bare
    // values, one per line.
    EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/exiftool", {"-s3", "-n", "-EXIF:Orientation", "-EXIF:Software", D.file("e.jpg")}).out,
              "3\nLumora test\n")
        << R.Why;
  }
  // Without EXIF data the old block goes and none comes.
  TIOParams None;
  bool Ok = false;
  EXPECT_EQ(Layout(ReplaceExif(WithSegments(D, {App0, OldExif}), None, Ok)), std::vector<int>{0xE0});
  EXPECT_TRUE(Ok);
}

TEST(JpegSegments, OversizedExifFailsBeforeWriting) {
  lmrtest::TempDir D;
  TIOParams P;
  P.EXIF_HasEXIFData = true;
  P.EXIF_UserComment = std::string(70000, 'c');
  // Starts as true so that the false expected below must have been set by the call.
  bool Ok = true;
  std::string Reason;
  EXPECT_TRUE(ReplaceExif(WithSegments(D, {}), P, Ok, &Reason).empty());
  EXPECT_FALSE(Ok);
  EXPECT_NE(Reason.find("EXIF block"), std::string::npos) << Reason;
}

}  // namespace
