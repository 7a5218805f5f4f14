// PNM reader and writer, against PIL and netpbm.
#include <gtest/gtest.h>

#include <cstring>

#include "codecs/raster/iepnm.h"
#include "codectest.h"
#include "record/ioparams.h"

using namespace codectest;
using rastertest::PilDecode;
using rastertest::PilDecodeOne;
using rastertest::SamePicture;

namespace {

// Holds one read from end to end. Params goes in with NativePixelFormat set and comes back with
// what the header said, while Out keeps the reason and the warnings. Use a fresh one for each
// read, so that nothing of an earlier file can satisfy a check.
struct TPnm {
  TIEBitmap Bitmap;
  TIOParams Params;
  TOutcome Out;
};

// The outcome is stored and not asserted, because the tests of broken files need failed reads too.
// Callers have to look at L.Out before they rely on L.Bitmap.
void LoadPnm(const std::vector<uint8_t>& Data, TPnm& L, bool Preview = false, bool Native = false) {
  L.Params.NativePixelFormat = Native;
  L.Out = ReadBytes(Data, [&](TStream& s, TProgressRec& p) { ReadPxmStream(s, L.Bitmap, L.Params, p, Preview); });
}

TRgba LoadRgba(const std::string& File) {
  TPnm L;
  LoadPnm(lmrtest::ReadFileBytes(File), L);
  // EXPECT and not ASSERT: a function that returns a value cannot use ASSERT. After a failed read
  // the bitmap is still converted, so the picture comparison may report a second failure.
  EXPECT_TRUE(L.Out.Ok) << File << ": " << L.Out.Reason;
  return Rgba(L.Bitmap);
}

// The file brought to maximum 255 by netpbm (rounding) and read by PIL.
TRgba Reference(const std::string& File, lmrtest::TempDir& Dir) {
  const auto r = lmrtest::RunToolOk("pamdepth", {"255", File});
  // The hash of the whole path keeps the references of several files apart within one Dir.
  const std::string Out = Dir.file("ref-" + std::to_string(std::hash<std::string>()(File)) + ".pnm");
  lmrtest::WriteFileBytes(Out, r.out);
  return PilDecodeOne(Out);
}

// Pass Out when the write is expected to fail, so that the test can check the outcome itself.
std::vector<uint8_t> WritePnm(TIEBitmap& B, TIOParams& P, TOutcome* Out = nullptr) {
  return WriteBytes([&](TStream& s, TProgressRec& p) { WritePxmStream(s, B, P, p); }, Out);
}

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

TEST(PnmRead, CorpusAgainstPil) {
  std::vector<std::string> Files;
  for (const char* f : {"hopper.ppm", "hopper_8bit.ppm", "hopper_8bit_plain.ppm", "hopper_8bit.pgm",
                        "hopper_1bit.pbm", "hopper_1bit_plain.pbm", "hopper_webp_bits.ppm"})
    Files.push_back(lmrtest::CorpusPath(std::string("pillow/") + f));
  // One call decodes the whole list, so Python starts once and not once per file.
  const auto Ref = PilDecode(Files);
  for (const auto& f : Files) {
    SCOPED_TRACE(f);
    // PilDecode leaves out files that PIL refuses, and Ref.at would throw on those. Hence ASSERT
    // before the lookup.
    ASSERT_EQ(Ref.count(f), 1u);
    EXPECT_TRUE(SamePicture(LoadRgba(f), Ref.at(f)));
  }
  // 16-bit samples scale to 8 bits (truncating, netpbm rounds).
  lmrtest::TempDir Dir;
  const std::string Wide = lmrtest::CorpusPath("pillow/hopper_16bit.pgm");
  // Tolerance 1 covers truncating against rounding. With maximum 65535, sample 200 becomes 200 *
  // 255 / 65535 = 0.78, which is 0 truncated and 1 rounded.
  EXPECT_TRUE(SamePicture(LoadRgba(Wide), Reference(Wide, Dir), true, 1));
}

TEST(PnmRead, FilesOfNetpbm) {
  // Plain and binary forms of every magic, maxima below 255 and above, as
  // netpbm writes them; a maximum other than 255 scales (to within the
  // rounding netpbm uses).
  lmrtest::TempDir Dir;
  // Both sources must exist before Rows is built, since its initializers already run Make on them.
  Gradient(Dir.file("src.ppm"));
  BlockCrossing(Dir.file("big.ppm"));
  // Runs src.ppm through the commands of Pipe, each one's output being the next one's input,
  // stores the last output as Name and returns its path. In each command the first string is the
  // tool and the rest are its arguments.
  auto Make = [&](const std::string& Name, const std::vector<std::vector<std::string>>& Pipe) {
    std::string In = Text(lmrtest::ReadFileBytes(Dir.file("src.ppm")));
    for (const auto& Cmd : Pipe) {
      std::vector<std::string> Args(Cmd.begin() + 1, Cmd.end());
      In = lmrtest::RunToolOk(Cmd[0], Args, In).out;
    }
    lmrtest::WriteFileBytes(Dir.file(Name), In);
    return Dir.file(Name);
  };
  struct TRow {
    std::string File;
    // A row may be 0 only where scaling to 255 is exact. Maximum 65535 qualifies because the
    // source had 8 bits: grey 100 was stored as 100 * 257 = 25700 and comes back as 100. With
    // maximum 4095, sample 2048 gives 127.53, so 127 here and 128 from netpbm.
    int Tolerance;
  };
  // The row for big-plain.ppm names its input as an argument, so the tool reads big.ppm and not
  // the piped src.ppm.
  const std::vector<TRow> Rows = {
      {Dir.file("big.ppm"), 0},
      {Make("big-plain.ppm", {{"pnmtoplainpnm", Dir.file("big.ppm")}}), 0},
      {Make("p6.ppm", {{"pnmtopnm"}}), 0},
      {Make("p3.ppm", {{"pnmtoplainpnm"}}), 0},
      {Make("p5.pgm", {{"ppmtopgm"}}), 0},
      {Make("p2.pgm", {{"ppmtopgm"}, {"pnmtoplainpnm"}}), 0},
      {Make("p4.pbm", {{"ppmtopgm"}, {"pamditherbw"}, {"pamtopnm"}}), 0},
      {Make("p1.pbm", {{"ppmtopgm"}, {"pamditherbw"}, {"pamtopnm"}, {"pnmtoplainpnm"}}), 0},
      {Make("p6-15.ppm", {{"pnmdepth", "15"}}), 1},
      {Make("p5-15.pgm", {{"ppmtopgm"}, {"pnmdepth", "15"}}), 1},
      {Make("p6-4095.ppm", {{"pnmdepth", "4095"}}), 1},
      {Make("p5-65535.pgm", {{"ppmtopgm"}, {"pnmdepth", "65535"}}), 0},
      {Make("p3-1000.ppm", {{"pnmdepth", "1000"}, {"pnmtoplainpnm"}}), 1},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.File);
    EXPECT_TRUE(SamePicture(LoadRgba(Row.File), Reference(Row.File, Dir), true, Row.Tolerance));
  }
}

TEST(PnmRead, SixteenBitSamplesNative) {
  // With NativePixelFormat a maximum above 255 keeps 16 bits, stretched to
  // 0..65535; colour files give ie48RGB.
  const std::vector<uint8_t> Full = {'P', '5', ' ', '2',  ' ',  '1',  ' ',  '6', '5',
                                     '5', '3', '5', '\n', 0x12, 0x34, 0xFF, 0xFE};
  TPnm L;
  LoadPnm(Full, L, false, true);
  ASSERT_TRUE(L.Out.Ok) << L.Out.Reason;
  ASSERT_EQ(L.Bitmap.PixelFormat(), ie16g);
  // The file holds samples high byte first, while the scan line holds them as native uint16_t.
  // Copying two of them out checks the byte order as well as the values. Maximum 65535 leaves them
  // unscaled.
  uint16_t s[2];
  std::memcpy(s, L.Bitmap.GetScanLine(0), 4);
  EXPECT_EQ(s[0], 0x1234);
  EXPECT_EQ(s[1], 0xFFFE);
  EXPECT_EQ(L.Params.BitsPerSample, 16);

  // The samples are 0x0FFF = 4095, 0x0800 = 2048 and 1. Stretched by 65535 / 4095 and truncated
  // they become 65535, 32775 and 16, red first as in the file.
  std::vector<uint8_t> Rgb = Bytes("P6\n1 1\n4095\n");
  Rgb.insert(Rgb.end(), {0x0F, 0xFF, 0x08, 0x00, 0x00, 0x01});
  TPnm C;
  LoadPnm(Rgb, C, false, true);
  ASSERT_TRUE(C.Out.Ok);
  ASSERT_EQ(C.Bitmap.PixelFormat(), ie48RGB);
  uint16_t c[3];
  std::memcpy(c, C.Bitmap.GetScanLine(0), 6);
  EXPECT_EQ(c[0], 65535);
  EXPECT_EQ(c[1], 2048 * 65535 / 4095);
  EXPECT_EQ(c[2], 65535 / 4095);
  TPnm E;  // without NativePixelFormat: 8 bits, scaled, not the high byte
  LoadPnm(Rgb, E);
  // Scaling gives 255, 127 and 0. Taking the high bytes would give 15, 8 and 0, a nearly black
  // pixel.
  EXPECT_EQ(E.Bitmap.GetPixelRGB(0, 0), IECreateRGB(255, 2048 * 255 / 4095, 0));
}

TEST(PnmRead, HeaderAndSampleRules) {
  struct TRow {
    const char* Why;
    std::string Data;
    int W;
    // Expected colours of row 0, the only row compared; there must be at least W of them.
    std::vector<TRGB> Pixels;
  };
  const TRGB Black = IECreateRGB(0, 0, 0), White = IECreateRGB(255, 255, 255);
  // In bitmaps a 1 is black, and in the binary form the top bit is the leftmost pixel, so 0x80
  // gives one black pixel. Scaling truncates: with maximum 15, sample 5 gives 5 * 255 / 15 = 85.
  // With maximum 10, sample 20 counts as 10 and gives 255, and 5 gives 127.5, cut to 127.
  const std::vector<TRow> Rows = {
      {"plain bitmap", "P1\n4 1\n0 1\n1 0", 4, {White, Black, Black, White}},
      {"plain bitmap without blanks", "P1 4 1 0110", 4, {White, Black, Black, White}},
      {"plain bitmap with a comment", "P1 4 1 01 # 1111\n10", 4, {White, Black, Black, White}},
      {"binary bitmap", std::string("P4 1 1\n") + char(0x80), 1, {Black}},
      {"maximum 15 scales a greymap", std::string("P5 2 1 15\n") + char(15) + char(5), 2,
       {White, IECreateRGB(85, 85, 85)}},
      {"maximum 15 scales a pixmap", std::string("P6 1 1 15\n") + char(15) + char(0) + char(5), 1,
       {IECreateRGB(255, 0, 85)}},
      {"samples above the maximum count as the maximum", "P2 2 1 10 20 5", 2, {White, IECreateRGB(127, 127, 127)}},
      {"huge sample", "P3 1 1 255 99999999999999999999999 0 1", 1, {IECreateRGB(255, 0, 1)}},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    TPnm L;
    LoadPnm(Bytes(Row.Data), L);
    ASSERT_TRUE(L.Out.Ok) << L.Out.Reason;
    ASSERT_EQ(L.Bitmap.Width(), Row.W);
    for (int x = 0; x < Row.W; ++x) EXPECT_EQ(L.Bitmap.GetPixelRGB(x, 0), Row.Pixels[size_t(x)]) << x;
  }
  // A comment between the height and the maximum lands in PXM_Comments,
  // trimmed and without its "#".
  TPnm C;
  LoadPnm(Bytes("P5 2 2\n#   a note  \n# second\n255\nABCD"), C);
  ASSERT_TRUE(C.Out.Ok);
  ASSERT_EQ(C.Params.PXM_Comments.Count(), 2);
  EXPECT_EQ(C.Params.PXM_Comments[0], "a note");
  EXPECT_EQ(C.Params.PXM_Comments[1], "second");
  // ABCD are the four samples of a 2 x 2 picture, so D is the bottom right one. It would be off by
  // a byte if the comments had upset where the samples start.
  EXPECT_EQ(C.Bitmap.GetPixelRGB(1, 1).g, 'D');
  // Comments in Windows-1252 become UTF-8.
  TPnm A;
  // Read as a preview, so this also checks that comments are collected in that mode.
  LoadPnm(Bytes("P5 1 1 # caf\xE9\n255 A"), A, true);
  ASSERT_EQ(A.Params.PXM_Comments.Count(), 1);
  EXPECT_EQ(A.Params.PXM_Comments[0], "caf\xC3\xA9");
}

TEST(PnmRead, BrokenFiles) {
  struct TRow {
    const char* Why;
    std::string Data;
    // False for files the reader must refuse, true for damaged ones it still reads while giving a
    // warning.
    bool Ok;
    const char* Expect;
  };
  // A side that is missing or no number is reported as -1, a missing maximum as 0. Rows in
  // messages count from 1: six bytes at width 4 fill row 1 and end in row 2. Offsets count from 0
  // at the start of the file: in "P5 2 1" the last digit is at 5, so the byte after it is at 6.
  // The literal after \x1A is split because the hex escape would otherwise swallow the digits 255.
  const std::vector<TRow> Rows = {
      {"two bytes", "P6", false, "width -1 and height -1"},
      {"zero width", "P6 0 5 255 abc", false, "width 0 and height 5"},
      {"width not a number", "P5 ab 5 255 x", false, "width -1 and height 5"},
      {"maximum 0", "P5 1 1 0 x", false, "maximum sample value 0 is outside 1..65535"},
      {"no maximum", "P5 1 1", false, "maximum sample value 0"},
      {"maximum 70000", "P6 1 1 70000 xxxxxx", false, "maximum sample value 70000"},
      {"magic P7", "P7 1 1 255 xxx", false, "magic \"P7\" is not one of P1 to P6"},
      {"huge sides", "P6 99999999999999999999 99999999999999999999 255\nxxx", false, "exceeds the largest side"},
      {"huge image from a few bytes", "P6 60000 60000 255\nxxxxxxxx", false, "header claims 60000 x 60000"},
      {"binary rows cut short", "P5 4 4 255\nabcdef", true, "samples end in row 2 of 4"},
      {"text samples cut short", "P2 4 4 255 1 2 3 4 5", true, "samples end in row 2 of 4"},
      {"text sample above the maximum", "P2 2 2 255 1 2 3 89499", true,
       "sample value 89499 in row 2 is above the maximum 255"},
      {"binary sample above the maximum", std::string("P5 2 1 15\n") + char(15) + char(16), true,
       "sample value 16 in row 1 is above the maximum 15"},
      // Bytes that are neither white space, a token nor a comment: passed
      // over as separators, and said.
      {"junk between header tokens", "P5 2 1\x1A" "255\nAB", true,
       "the header holds byte 0x1A at offset 6, where a digit, white space or a comment belongs"},
      {"junk ending the header", std::string("P4 8 1") + char(0) + char(0x80), true,
       "the header holds byte 0x00 at offset 6"},
      {"junk between text samples", "P2 2 1 255 10!20", true,
       "the text samples hold byte 0x21 at offset 13 (row 1), where a digit or white space belongs"},
      {"a letter in a text sample", "P2 2 1 255 10 2w", true, "the text samples hold byte 0x77 at offset 15 (row 1)"},
      {"junk in plain bitmap data", "P1 2 1 0x1", true, "the text samples hold byte 0x78 at offset 8"},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    TPnm L;
    LoadPnm(Bytes(Row.Data), L);
    ExpectOutcome(L.Out, Row.Ok, Row.Expect);
  }
  // Every kind of white space and comments in the header are no junk.
  TPnm L;
  // Covers CR LF, tab, vertical tab and form feed, plus a comment that follows white space
  // directly.
  LoadPnm(Bytes("P2\r\n2\t1\v# note\r\n255\f\r\n1\t2\r\n"), L);
  // The message takes the first warning only if there is one, as an empty list must not be
  // indexed.
  EXPECT_TRUE(L.Out.Ok && L.Out.Warnings.empty()) << (L.Out.Warnings.empty() ? L.Out.Reason : L.Out.Warnings[0]);
}

TEST(PnmRead, ContentTest) {
  struct TRow {
    std::string Data;
    // Quick is passed on to IsPxmStream, Want is the answer expected from it.
    bool Quick, Want;
  };
  const std::vector<TRow> Rows = {
      {"P6 3 2 255\n", true, true},
      {"# lead comment\nP3\n3\n2\n255\n", false, true},
      {"P5\n0 3 2 255\n", false, true},  // a 0 leaves the width unset
      {"P4 5", true, false},
      {"PX 3 2 255", true, false},
      {"P6", true, false},
      {"P9 3 2 255", false, false},
      {"P1 3 x", true, false},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Data);
    const auto d = Bytes(Row.Data);
    TIEMemStream s(d.data(), int64_t(d.size()));
    EXPECT_EQ(IsPxmStream(s, Row.Quick), Row.Want);
    // The test must leave the stream at its start whatever the answer, so that a reader can follow
    // on the same stream.
    EXPECT_EQ(s.Position(), 0);
  }
}

TEST(PnmWrite, FormsReadBack) {
  // Each form's header and rows, read back by PIL (and the 16-bit form by
  // netpbm's pamdepth).
  lmrtest::TempDir Dir;
  TIEBitmap Src;
  Picture(Src, 10, 3, 7);
  TIEBitmap Mono;
  // Mono is converted from a copy, because Src is needed in colour by the later blocks.
  Mono.Assign(Src);
  Mono.SetPixelFormat(ie1g);
  TIEBitmap Wide(2, 1, ie48RGB);
  const uint16_t W48[6] = {0x1234, 0xFFFF, 0, 1, 0x8000, 0x00FF};
  std::memcpy(Wide.GetScanLine(0), W48, 12);

  {
    TIOParams P;
    P.BitsPerSample = 8;
    P.SamplesPerPixel = 1;
    const auto Data = WritePnm(Src, P);
    EXPECT_EQ(Text(Data).substr(0, 12), "P5 10 3 255\n");
    // The header takes 12 bytes, then one byte for each of the 10 x 3 pixels.
    EXPECT_EQ(Data.size(), 12u + 30);
    const std::string File = Dir.file("gray.pgm");
    lmrtest::WriteFileBytes(File, Data);
    TRgba Want = rastertest::FromBitmap(Src);
    // Builds the expected grey picture from the library's own grey formula. The step of 4 leaves
    // alpha alone, and the grey value is worked out before the three channels are overwritten.
    for (size_t i = 0; i < Want.Px.size(); i += 4)
      Want.Px[i] = Want.Px[i + 1] = Want.Px[i + 2] =
          IEGrayValue(IECreateRGB(Want.Px[i], Want.Px[i + 1], Want.Px[i + 2]));
    EXPECT_TRUE(SamePicture(PilDecodeOne(File), Want));
  }
  {
    TIOParams P;
    P.PXM_Comments.Add("first");
    // A line break inside a comment would put "line" outside the "#" and into the header. The
    // writer must turn it into a space, and reading back must still give two comments.
    P.PXM_Comments.Add("second\nline");
    const auto Data = WritePnm(Mono, P);
    const std::string Head = "P4 \n# first\n\n# second line\n10 3\n";
    ASSERT_EQ(Text(Data).substr(0, Head.size()), Head);
    EXPECT_EQ(Data.size(), Head.size() + 2 * 3) << "10 pixels take 2 bytes a row";
    const std::string File = Dir.file("mono.pbm");
    lmrtest::WriteFileBytes(File, Data);
    EXPECT_TRUE(SamePicture(PilDecodeOne(File), rastertest::FromBitmap(Mono)));
    TPnm Back;
    LoadPnm(Data, Back);
    ASSERT_EQ(Back.Params.PXM_Comments.Count(), 2);
    EXPECT_EQ(Back.Params.PXM_Comments[1], "second line");
  }
  {
    TIOParams P;  // 8 bits, 3 samples
    const auto Data = WritePnm(Src, P);
    EXPECT_EQ(Text(Data).substr(0, 12), "P6 10 3 255\n");
    const std::string File = Dir.file("rgb.ppm");
    lmrtest::WriteFileBytes(File, Data);
    EXPECT_TRUE(SamePicture(PilDecodeOne(File), rastertest::FromBitmap(Src)));
  }
  {
    TIOParams P;
    P.BitsPerSample = 16;
    P.SamplesPerPixel = 3;
    const auto Data = WritePnm(Src, P);
    EXPECT_EQ(Text(Data).substr(0, 14), "P6 10 3 65535\n");
    const uint8_t* s = Src.GetScanLine(0);
    // An 8-bit value v widens to v * 257, so 255 becomes 65535. The samples start after the 14
    // bytes of header with red first, whereas the 24-bit scan line has red at index 2.
    EXPECT_EQ(IEGetBE16(&Data[14]), s[2] * 257);
    const std::string File = Dir.file("rgb16.ppm");
    lmrtest::WriteFileBytes(File, Data);
    // No tolerance is needed, since multiples of 257 come back to 8 bits exactly.
    EXPECT_TRUE(SamePicture(Reference(File, Dir), rastertest::FromBitmap(Src)));
  }
  {
    // P keeps its defaults of 8 bits and 3 samples, yet 16 bits are expected: here the format of
    // the bitmap decides.
    TIOParams P;
    const auto Data = WritePnm(Wide, P);
    const std::string Head = "P6 2 1 65535\n";
    ASSERT_EQ(Data.size(), Head.size() + 12);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(IEGetBE16(&Data[Head.size() + 2 * i]), W48[i]);
  }
}

TEST(PnmWrite, ConvertsACopyOrFails) {
  // A 1-bit form asked of a colour bitmap converts a copy; the bitmap
  // itself stays as it was.
  TIEBitmap Src;
  Picture(Src, 9, 2, 2);
  TIOParams P;
  P.BitsPerSample = 1;
  P.SamplesPerPixel = 1;
  const auto Data = WritePnm(Src, P);
  EXPECT_EQ(Text(Data).substr(0, 7), "P4 9 2\n");
  // Nine pixels need two bytes a row, so two rows add 4 bytes to the 7 of the header.
  EXPECT_EQ(Data.size(), 7u + 2 * 2);
  EXPECT_EQ(Src.PixelFormat(), ie24RGB);

  TIEBitmap Gray(3, 3, ie8g);
  TIOParams Q;
  Q.BitsPerSample = 16;
  Q.SamplesPerPixel = 1;
  TOutcome Out;
  // No bytes at all may come out: the combination has to be refused before a header is written.
  EXPECT_TRUE(WritePnm(Gray, Q, &Out).empty());
  EXPECT_FALSE(Out.Ok);
  EXPECT_NE(Out.Reason.find("ie8g bitmap with 16 bits per sample and 1 samples per pixel fits no PNM form"),
            std::string::npos)
      << Out.Reason;
}
