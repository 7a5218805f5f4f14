// The PSD reader against PIL and ImageMagick, and on hand-built documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include <zlib.h>

#include "record/ielimits.h"
#include "psdtest.h"

using namespace psdtest;
using codectest::ExpectOutcome;
using rastertest::FromBitmap;
using rastertest::PilDecodeOne;
using rastertest::SamePicture;

namespace {

// Checks the PSD reader against three kinds of input: sample files compared with PIL, files made
// on the spot by ImageMagick, and documents assembled field by field from THeader, TLayerSpec and
// Resource. ReadPsd fills a TRead with the bitmap, the layers, the parameters and the outcome, and
// its third argument asks for layers. Magick and Samples bring the reference and our native pixels
// into one sample order so that they compare byte for byte. Damaged input must end either in a
// failure with a reason or in a readable picture with a warning.
constexpr const char* kConvert = "/usr/bin/convert";

std::vector<uint8_t> FileBytes(const std::string& F) { return lmrtest::ReadFileBytes(F); }

// Exact comparison, alpha values included.
::testing::AssertionResult SameRgba(const TRgba& A, const TRgba& B, int Tolerance = 0) {
  // The sizes are compared first because the loop below indexes both pixel arrays by the length of
  // the first.
  if (A.W != B.W || A.H != B.H)
    return ::testing::AssertionFailure() << "size " << A.W << "x" << A.H << " vs " << B.W << "x" << B.H;
  // Four bytes per pixel, so byte 9 is reported as pixel 2, channel 1. The subtraction is made in
  // int and cannot wrap.
  for (size_t i = 0; i < A.Px.size(); ++i)
    if (std::abs(A.Px[i] - B.Px[i]) > Tolerance)
      return ::testing::AssertionFailure() << "byte " << i << " (pixel " << i / 4 << ", channel " << i % 4
                                           << "): " << int(A.Px[i]) << " vs " << int(B.Px[i]);
  return ::testing::AssertionSuccess();
}

// ImageMagick's frame Index of File as samples of Map ("rgba", "gray",
// "cmyk", "rgb") at Depth bits.
std::vector<uint8_t> Magick(const std::string& File, int Index, const std::string& Map, int Depth) {
  // Frame 0 is the merged image and layer i is frame i + 1. The samples come through standard
  // output without a header, high byte first at 16 bits.
  auto r = lmrtest::RunToolOk(kConvert, {File + "[" + std::to_string(Index) + "]", "-endian", "MSB", "-depth", std::to_string(Depth),
                                         Map + ":-"});
  return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

// Our native pixels as the same samples (16-bit big-endian).
std::vector<uint8_t> Samples(const TIEBitmap& B) {
  std::vector<uint8_t> v;
  for (int y = 0; y < B.Height(); ++y) {
    const uint8_t* s = B.GetScanLine(y);
    for (int x = 0; x < B.Width(); ++x) switch (B.PixelFormat()) {
        case ie8g: v.push_back(s[x]); break;
        // Our rows hold blue, green, red; they are turned round to match the "rgb" map.
        case ie24RGB: v.insert(v.end(), {s[x * 3 + 2], s[x * 3 + 1], s[x * 3]}); break;
        case ieCMYK:
          // Our bytes are 255 minus the ink, as in the file.
          for (int c = 0; c < 4; ++c) v.push_back(uint8_t(255 - s[x * 4 + c]));
          break;
        case ie16g:
        case ie48RGB: {
          const int n = B.PixelFormat() == ie16g ? 1 : 3;
          for (int c = 0; c < n; ++c) {
            uint16_t w;
            // Copied with memcpy so that no aligned 16-bit access is needed. The high byte is then
            // pushed first, to match the MSB output of Magick.
            std::memcpy(&w, s + (x * n + c) * 2, 2);
            v.push_back(uint8_t(w >> 8));
            v.push_back(uint8_t(w));
          }
          break;
        }
        // Reports the format but adds no samples, so a caller that compares sizes fails as well.
        default: ADD_FAILURE() << "format " << B.PixelFormat();
      }
  }
  return v;
}

}  // namespace

// ---- real files ----

TEST(PsdRead, PillowFilesMatchPil) {
  for (const char* Name : {"hopper.psd", "hopper_merged.psd", "rgba.psd"}) {
    SCOPED_TRACE(Name);
    const std::string F = lmrtest::CorpusPath(std::string("pillow/") + Name);
    TRead R;
    ReadPsd(FileBytes(F), R, false, false);
    ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
    EXPECT_TRUE(SameRgba(FromBitmap(R.Bitmap), PilDecodeOne(F)));
  }
}

TEST(PsdRead, HopperLayersMatchPil) {
  const std::string F = lmrtest::CorpusPath("pillow/hopper.psd");
  TRead R;
  ReadPsd(FileBytes(F), R, true, false);
  ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
  // The script prints one line per layer: left, top, right, bottom, then the name.
  auto Info = lmrtest::RunToolOk(lmrtest::kPython,
                                 {"-c",
                                  "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                                  "for l in im.layers: print(*l[2], l[0].decode('latin-1') if isinstance(l[0], bytes) else l[0])\n",
                                  F});
  std::istringstream In(Info.out);
  int i = 0;
  std::string Name;
  int x0, y0, x1, y1;
  // The name is read to the end of the line because it may contain spaces; std::ws drops the blank
  // after the last number.
  while (In >> x0 >> y0 >> x1 >> y1 && std::getline(In >> std::ws, Name)) {
    SCOPED_TRACE(Name);
    // Stops before a layer is fetched that our reader did not deliver.
    ASSERT_LT(i, R.Layers.Count());
    TIEImageLayer& L = *R.Layers.ImageLayer(i);
    EXPECT_EQ(L.Name, Name);
    EXPECT_EQ(L.PosX, x0);
    EXPECT_EQ(L.PosY, y0);
    EXPECT_EQ(L.Bitmap().Width(), x1 - x0);
    EXPECT_EQ(L.Bitmap().Height(), y1 - y0);
    // Pixels against ImageMagick (PIL misplaces the channels of the second
    // layer of this file).
    TRgba Ref{L.Bitmap().Width(), L.Bitmap().Height(), Magick(F, i + 1, "rgba", 8)};
    EXPECT_TRUE(SamePicture(FromBitmap(L.Bitmap()), Ref));
    ++i;
  }
  // Guards against an empty listing from PIL, with which the loop would compare nothing and pass.
  EXPECT_EQ(i, 2);
  EXPECT_EQ(R.Layers.Count(), 2);
}

// A document with one layer has it read even when layers are not asked for; hopper.psd, with two,
// leaves the list empty.
TEST(PsdRead, SingleLayerReadEvenWithoutAskingForLayers) {
  TRead R;
  ReadPsd(FileBytes(lmrtest::CorpusPath("pillow/rgba.psd")), R, false);
  ASSERT_TRUE(R.Out.Ok);
  EXPECT_TRUE(R.Params.PSD_HasPremultipliedAlpha);  // negative layer count
  EXPECT_EQ(R.Layers.Count(), 1);
  TRead Two;
  ReadPsd(FileBytes(lmrtest::CorpusPath("pillow/hopper.psd")), Two, false);
  EXPECT_EQ(Two.Layers.Count(), 0);
}

// ImageMagick's files of each colour mode and depth, compared natively.
TEST(PsdRead, MagickFilesMatchMagick) {
  struct TRow {
    const char* Name;
    std::vector<std::string> Args;
    TIEPixelFormat Format;
    const char* Map;
    int Depth;
  };
  // The file extension makes ImageMagick choose PSD or PSB. raw.psd repeats the first row with
  // compression turned off, so that rows stored as they are get read too.
  const std::vector<TRow> Rows = {
      {"rgb8.psd", {"-size", "61x37", "plasma:fractal", "-depth", "8"}, ie24RGB, "rgb", 8},
      {"raw.psd", {"-size", "61x37", "plasma:fractal", "-depth", "8", "-compress", "None"}, ie24RGB, "rgb", 8},
      {"rgb16.psd", {"-size", "61x37", "gradient:red-blue", "-depth", "16"}, ie48RGB, "rgb", 16},
      {"g8.psd", {"-size", "61x37", "gradient:", "-colorspace", "Gray", "-depth", "8"}, ie8g, "gray", 8},
      {"g16.psd", {"-size", "61x37", "gradient:", "-colorspace", "Gray", "-depth", "16"}, ie16g, "gray", 16},
      {"cmyk.psd", {"-size", "61x37", "plasma:fractal", "-colorspace", "CMYK", "-depth", "8"}, ieCMYK, "cmyk", 8},
      {"big.psb", {"-size", "61x37", "plasma:fractal", "-depth", "8"}, ie24RGB, "rgb", 8},
  };
  lmrtest::TempDir Dir;
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    const std::string F = Dir.file(Row.Name);
    std::vector<std::string> A = Row.Args;
    A.push_back(F);
    lmrtest::RunToolOk(kConvert, A);
    TRead R;
    ReadPsd(FileBytes(F), R);
    ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
    EXPECT_EQ(R.Bitmap.PixelFormat(), Row.Format);
    // ImageMagick does not read back its own 16-bit grey documents as
    // written; its gradient source is the reference there.
    std::vector<uint8_t> Ref;
    // The source can be generated again because a gradient comes out the same each time. This
    // would not work for the plasma rows, whose picture is random, so those are read back from the
    // file itself.
    if (Row.Format == ie16g) {
      const std::string Src = lmrtest::RunToolOk(kConvert, {"-size", "61x37", "gradient:", "-colorspace", "Gray",
                                                            "-depth", "16", "-endian", "MSB", "gray:-"})
                                  .out;
      Ref.assign(Src.begin(), Src.end());
    } else {
      Ref = Magick(F, 0, Row.Map, Row.Depth);
    }
    const std::vector<uint8_t> Ours = Samples(R.Bitmap);
    // std::mismatch below walks Ref by the length of Ours, so a shorter reference would be read
    // past its end.
    ASSERT_EQ(Ours.size(), Ref.size());
    const auto Diff = std::mismatch(Ours.begin(), Ours.end(), Ref.begin());
    // The message reads through both iterators, which is allowed because it is built only when
    // they stopped before the end.
    EXPECT_TRUE(Diff.first == Ours.end()) << "first difference at byte " << (Diff.first - Ours.begin()) << ": "
                                          << int(*Diff.first) << " vs " << int(*Diff.second);
  }
}

TEST(PsdRead, MagickLayersWithOffsetsAndPartialAlpha) {
  lmrtest::TempDir Dir;
  const std::string F = Dir.file("layers.psd");
  // The first image is the 64 x 48 canvas; the two in brackets get their offsets through -repage.
  // An alpha of 0.5 is 127.5 of 255, stored as 128, which the last check of this test looks for.
  lmrtest::RunToolOk(kConvert, {"-size", "64x48", "xc:#3080c0", "(", "-size", "20x10", "xc:rgba(255,0,0,0.5)", "-repage",
                                "+5+7", ")", "(", "-size", "30x20", "plasma:fractal", "-repage", "+30+20", ")",
                                "-depth", "8", F});
  TRead R;
  ReadPsd(FileBytes(F), R, true, false);
  ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
  // The white background became the merged image; two layers remain.
  ASSERT_EQ(R.Layers.Count(), 2);
  const int Pos[2][2] = {{5, 7}, {30, 20}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    TIEImageLayer& L = *R.Layers.ImageLayer(i);
    EXPECT_EQ(L.PosX, Pos[i][0]);
    EXPECT_EQ(L.PosY, Pos[i][1]);
    TRgba Ref{L.Bitmap().Width(), L.Bitmap().Height(), Magick(F, i + 1, "rgba", 8)};
    EXPECT_TRUE(SameRgba(FromBitmap(L.Bitmap()), Ref));
  }
  EXPECT_EQ(R.Layers.ImageLayer(0)->Bitmap().AlphaChannel()->GetScanLine(0)[0], 128);
}

// ---- hand-built documents ----

TEST(PsdRead, BrokenInput) {
  // With Ok false, Reason is part of the failure text; with Ok true, reading goes on and Reason is
  // part of a warning.
  struct TRow {
    const char* Why;
    std::vector<uint8_t> Data;
    bool Ok;
    const char* Reason;
  };
  auto Doc = [](THeader H, std::vector<uint8_t> M = {}) {
    // Fills in as many bytes as the header announces, so that the altered header field is the one
    // thing wrong. The cast comes first so that the product is made in size_t.
    if (M.empty()) M = RawMerged(std::vector<uint8_t>(size_t(H.Rows) * H.Columns * H.Channels, 7));
    return Document(H, M);
  };
  // A default THeader describes 3 channels of 2 rows and 3 columns at 8 bits, 18 bytes in all. The
  // variants below change just the fields named.
  THeader V3, C25, D24, M10, Rows0, Huge, D2;
  V3.Version = 3;
  C25.Channels = 25;
  D24.Depth = 24;
  M10.Mode = 10;
  Rows0.Rows = 0;
  // Announces 900000 * 900000 pixels in 3 channels, about 2.4 * 10^12 bytes, in a file that
  // supplies 3.
  Huge.Rows = Huge.Columns = 900000;
  D2.Depth = 2;
  D2.Mode = 5;
  THeader Rle;
  TBytes ShortTable;
  ShortTable.U16(1).U16(3);  // 6 entries announced, one given
  std::vector<uint8_t> Truncated = Doc(THeader());
  // Of the 18 sample bytes 8 remain: the two rows of the first channel and 2 bytes of the next.
  // What is there can still be shown, so a warning is expected and not a failure.
  Truncated.resize(Truncated.size() - 10);
  TLayerSpec Liar;
  Liar.Bottom = Liar.Right = 1;
  Liar.Chans = {RawChan(0, {1})};
  std::vector<uint8_t> LyingCount = LayerSection({Liar}).B;
  // Skips two 4-byte lengths, the 2-byte layer count and the 16-byte rectangle. The high byte of
  // the channel count becomes 0xFF, which makes 0xFF01 = 65281 channels.
  LyingCount[8 + 2 + 16] = 0xFF;  // channel count 0xFF01
  TLayerSpec Absurd;
  // The width is 4000000000, more than a signed 32-bit integer holds, so a plain int subtraction
  // would overflow.
  Absurd.Top = -2000000000, Absurd.Left = -2000000000, Absurd.Bottom = 2000000000, Absurd.Right = 2000000000;
  Absurd.Chans = {RawChan(0, {1, 2, 3})};
  // A packed merged image of 3 planes of 2 rows of 3 bytes: each row a run
  // of 3 but the first, given.
  auto Packed = [](const std::vector<uint8_t>& First) {
    TBytes M;
    M.U16(1).U16(unsigned(First.size()));
    // The row table comes before the data: the length of the given row, then 2 for each of the
    // other five, whose 0xFE 9 unpacks to 257 - 254 = 3 bytes.
    for (int i = 1; i < 6; ++i) M.U16(2);
    M.Put(First);
    for (int i = 1; i < 6; ++i) M.U8(0xFE).U8(9);
    return Document(THeader(), M.B);
  };
  auto Xmp = [](const std::string& Packet) {
    return Document(THeader(), RawMerged(std::vector<uint8_t>(18, 7)),
                    Resource(1060, std::vector<uint8_t>(Packet.begin(), Packet.end())).B);
  };
  // In the packed cases 0xFD asks for 257 - 253 = 4 bytes in a row of 3, the pair 1, 2 after a
  // full row is a packet with no place left, and 1, 9, 9 delivers two bytes of three.
  const std::vector<TRow> Rows = {
      {"a packed row whose run reaches past it", Packed({0xFD, 9}), true,
       "PSD: packed row 1 of 2 of a channel does not decode to its 3 bytes"},
      {"a packed row with bytes over", Packed({0xFE, 9, 1, 2}), true, "packed row 1 of 2"},
      {"a packed row that ends early", Packed({1, 9, 9}), true, "packed row 1 of 2"},
      {"an XMP packet whose end tag does not match",
       Xmp("<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta><a>1</b></x:xmpmeta>"), true,
       "PSD: the XMP packet is not well-formed XML (an end tag that does not match its start tag at byte 65 of "
       "81); its metadata may be incomplete"},
      {"a layer of absurd size", Document(THeader(), RawMerged({}), {}, LayerSection({Absurd}).B), false,
       "PSD: "},
      {"version 3", Doc(V3), false, "header is not"},
      {"25 channels", Doc(C25), false, "header is not"},
      {"depth 24", Doc(D24), false, "header is not"},
      {"mode 10", Doc(M10), false, "header is not"},
      {"no rows", Doc(Rows0, RawMerged({})), false, "at least one row"},
      {"huge image from a tiny file", Doc(Huge, RawMerged({1, 2, 3})), false, "PSD"},
      {"depth 2 decodes nothing", Doc(D2, RawMerged({1, 2, 3})), false, "neither a merged image nor a layer"},
      {"row table longer than the file", Document(Rle, ShortTable.B), false, "row-length table"},
      {"channel count beyond the section", Document(THeader(), RawMerged({}), {}, LyingCount), false,
       "more than its section holds"},
      {"merged rows cut short", Truncated, true, "end early"},
      {"empty", {}, false, "header is not"},
      // A fuzzing find: a layer mask of 4 GB whose channel claims more data
      // than the file holds.
      {"mask larger than the file",
       lmrtest::ReadFileBytes(lmrtest::SourceDir() + "/fuzz/corpus/psd/mask-larger-than-file.psd"), false, "PSD"},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    TRead R;
    // Layers are asked for so that the damaged layer records are really parsed.
    ReadPsd(Row.Data, R, true);
    ExpectOutcome(R.Out, Row.Ok, Row.Reason);
  }
  // The counterpart of the table: the same builders with sound input must give no warning. Bytes
  // of 128 after a full row do nothing, so they are no damage either.
  for (const auto& Whole : {Packed({0xFE, 9}), Packed({0xFE, 9, 128, 128}), Xmp("<x:xmpmeta><a>1</a></x:xmpmeta>")}) {
    TRead R;
    ReadPsd(Whole, R, true);
    EXPECT_TRUE(R.Out.Ok && R.Out.Warnings.empty()) << (R.Out.Warnings.empty() ? R.Out.Reason : R.Out.Warnings[0]);
  }
}

TEST(PsdRead, ContentTest) {
  const auto Good = Document(THeader(), RawMerged(std::vector<uint8_t>(18, 1)));
  TIEMemStream S(Good.data(), int64_t(Good.size()));
  // The content test must leave the stream where it found it, because a reader that follows starts
  // from there.
  S.SetPosition(0);
  EXPECT_TRUE(IsPsdStream(S));
  EXPECT_EQ(S.Position(), 0);
  THeader D2;
  D2.Depth = 2;
  D2.Mode = 5;
  const auto Odd = Document(D2, {});
  TIEMemStream S2(Odd.data(), int64_t(Odd.size()));
  EXPECT_TRUE(IsPsdStream(S2));  // passes the test, decodes nothing
}

TEST(PsdRead, ColourModesDecodeAsTabled) {
  // Bitmap mode: 1 = black in the file.
  {
    THeader H{1, 1, 1, 8, 1, 0};
    TRead R;
    ReadPsd(Document(H, RawMerged({0x0F})), R);
    ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
    EXPECT_EQ(R.Bitmap.PixelFormat(), ie1g);
    // Our 1-bit rows use 1 for white, so the file's 0x0F comes back inverted as 0xF0.
    EXPECT_EQ(R.Bitmap.GetScanLine(0)[0], 0xF0);
  }
  // Lab: 128 taken from a and b.
  {
    THeader H{1, 3, 1, 1, 8, 9};
    TRead R;
    // The file stores a and b with 128 added: 148 becomes 20 and 98 becomes -30, read through
    // int8_t below.
    ReadPsd(Document(H, RawMerged({200, 128 + 20, 128 - 30})), R);
    ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
    ASSERT_EQ(R.Bitmap.PixelFormat(), ieCIELab);
    const uint8_t* p = R.Bitmap.GetScanLine(0);
    EXPECT_EQ(p[0], 200);
    EXPECT_EQ(int8_t(p[1]), 20);
    EXPECT_EQ(int8_t(p[2]), -30);
  }
  // 32-bit float RGB through the display gamma; NaN and out-of-range clamp.
  {
    THeader H{1, 3, 1, 4, 32, 3};
    TBytes Px;
    const float Vals[4] = {1.0f, 0.5f, std::nanf(""), 2.0f};
    for (int c = 0; c < 3; ++c)
      for (float f : Vals) {
        uint32_t u;
        // Takes the bit pattern of the float, which U32 then stores in the file's byte order; a
        // numeric conversion would lose the fraction.
        std::memcpy(&u, &f, 4);
        Px.U32(u);
      }
    TRead R;
    ReadPsd(Document(H, RawMerged(Px.B)), R);
    ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
    ASSERT_EQ(R.Bitmap.PixelFormat(), ie48RGB);
    // Three samples per pixel, so w[0], w[3], w[6] and w[9] are the first samples of the four
    // pixels, in the order of Vals.
    const uint16_t* w = reinterpret_cast<const uint16_t*>(R.Bitmap.GetScanLine(0));
    EXPECT_EQ(w[0], 65535);
    // 0.5 raised to 256/563 is about 0.73, so the sample is near 47800; the cast drops the
    // fraction.
    EXPECT_EQ(w[3], uint16_t(65535.0 * std::pow(0.5, 256.0 / 563.0)));
    EXPECT_EQ(w[6], 0);
    EXPECT_EQ(w[9], 65535);
  }
  // Indexed without a colour map: a grey ramp; 1047 gives transparency.
  {
    THeader H{1, 1, 1, 3, 8, 2};
    TBytes Tr;
    // Names palette index 5 as transparent. Just the first pixel uses it, so alpha is 0 there and
    // 255 for indexes 9 and 200.
    Tr.U16(5);
    TRead R;
    ReadPsd(Document(H, RawMerged({5, 9, 200}), Resource(1047, Tr.B).B), R);
    ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
    ASSERT_EQ(R.Bitmap.PixelFormat(), ie8p);
    EXPECT_EQ(R.Bitmap.GetPalette()[200], IECreateRGB(200, 200, 200));
    const uint8_t* a = R.Bitmap.AlphaChannel()->GetScanLine(0);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], 255);
    EXPECT_EQ(a[2], 255);
  }
}

// Extra channels of the merged image are saved selections, unless the
// layer count is negative: then the first one is the merged picture's
// transparency. A flattened picture with a selection showed 94 % transparent.
TEST(PsdRead, ExtraChannelsAreAlphaOnlyWhenTheLayerCountSaysSo) {
  // The flattened RGB document with its "Selection 1" channel, against
  // ImageMagick: opaque, every colour as stored.
  const std::string Flat = lmrtest::FixturePath("psd/psd-flattened-saved-selection-not-alpha.psd");
  {
    TRead R;
    ReadPsd(lmrtest::ReadFileBytes(Flat), R);
    ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
    EXPECT_FALSE(R.Bitmap.HasAlphaChannel());
    // The vectors are compared whole, so a colour blended with the wrongly taken selection would
    // show.
    EXPECT_EQ(Samples(R.Bitmap), Magick(Flat, 0, "rgb", 8));
  }
  // Hand-built 2 x 1 documents: channel values 10, 20 / 30, 40 / ... and an
  // extra channel 0, 255.
  struct TRow {
    const char* Why;
    int Mode, Channels;
    int CountSign;  // 0: no layer section
    bool Alpha;
  };
  const TRow Rows[] = {
      {"RGB, no layers, one extra channel", 3, 4, 0, false},
      {"RGB, positive layer count, one extra channel", 3, 4, 1, false},
      {"RGB, negative layer count: the first extra channel is alpha", 3, 4, -1, true},
      {"RGB, negative layer count, two extra channels", 3, 5, -1, true},
      {"Multichannel of three (cyan, magenta, yellow)", 7, 3, 0, false},
      {"grey, no layers, one extra channel", 1, 2, 0, false},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    THeader H{1, Row.Channels, 1, 2, 8, Row.Mode};
    std::vector<uint8_t> Planes;
    // The index of the plane that gets 0, 255. For RGB it is the first extra channel; in the
    // multichannel row it is the second of the three inks, which must not be taken for alpha
    // either.
    const int Colour = Row.Mode == 3 ? 3 : 1;
    for (int c = 0; c < Row.Channels; ++c) {
      // Plane c holds 10 + 20c and 20 + 20c: 10, 20, then 30, 40, then 50, 60. With two extra
      // channels the fifth plane holds 90, 100, so alpha taken from the wrong one would be
      // noticed.
      if (c == Colour) Planes.insert(Planes.end(), {0, 255});
      else Planes.insert(Planes.end(), {uint8_t(10 + 20 * c), uint8_t(20 + 20 * c)});
    }
    TLayerSpec L;
    L.Bottom = 1, L.Right = 2;
    for (int c = 0; c < Colour; ++c) L.Chans.push_back(RawChan(c, {uint8_t(10 + 20 * c), uint8_t(20 + 20 * c)}));
    const TBytes Layers = Row.CountSign == 0 ? TBytes() : LayerSection({L}, false, Row.CountSign);
    TRead R;
    ReadPsd(Document(H, RawMerged(Planes), {}, Layers.B), R);
    ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
    // The right-hand pixel: red is the second value of plane 0 (20) and blue that of plane 2 (60).
    const TRGB P = R.Bitmap.GetPixelRGB(1, 0);
    EXPECT_EQ(P.r, 20);
    if (Row.Mode == 3) {
      EXPECT_EQ(P.b, 60);
    }
    // A channel that exists but is marked full counts as no transparency.
    EXPECT_EQ(R.Bitmap.HasAlphaChannel() && !R.Bitmap.GetAlphaChannel()->Full, Row.Alpha);
    if (Row.Alpha) {
      EXPECT_EQ(R.Bitmap.GetAlphaChannel()->GetScanLine(0)[0], 0);
      EXPECT_EQ(R.Bitmap.GetAlphaChannel()->GetScanLine(0)[1], 255);
    }
  }
}

TEST(PsdRead, ResourcesBehindNamedOnesAndShortOnes) {
  TBytes Res;
  TBytes Dpi;
  // Resolutions are 16.16 fixed-point numbers. 72.5 is stored with its half, and the reader is
  // expected to report 72, without the fraction.
  Dpi.U32(uint32_t(72.5 * 65536)).U16(1).U16(1).U32(150u << 16).U16(1).U16(1);
  // The name moves the start of the data, and three data bytes need a padding byte. If either is
  // miscounted, the resources after it are not found.
  Res.Put(Resource(4000, {1, 2, 3}, "named").B);  // a named resource first
  Res.Put(Resource(1047, {1}).B);                  // too short: ignored
  // Two bytes end before the flag for a merged image, which follows a 4-byte version. The resource
  // must therefore not clear PSD_HasMergedImage, checked at the end.
  Res.Put(Resource(1057, {0, 0}).B);               // too short: ignored
  Res.Put(Resource(1005, Dpi.B).B);
  Res.Put(Resource(1060, {'<', 'x', '/', '>'}).B);
  TRead R;
  ReadPsd(Document(THeader(), RawMerged(std::vector<uint8_t>(18, 3)), Res.B), R);
  ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
  EXPECT_EQ(R.Params.DpiX(), 72);
  EXPECT_EQ(R.Params.DpiY(), 150);
  EXPECT_EQ(R.Params.XMP_Info(), "<x/>");
  EXPECT_TRUE(R.Params.PSD_HasMergedImage);
}

TEST(PsdRead, LayerChannelsStartAtTheirRecordedLength) {
  // A ZIP channel, an unknown ID and a deep mask before and after the colour
  // channels: each is found where its length says.
  THeader H{1, 3, 2, 2, 8, 3};
  TLayerSpec L;
  L.Top = 0, L.Left = 0, L.Bottom = 2, L.Right = 2;
  L.Name = "zip";
  const std::vector<uint8_t> Red = {10, 20, 30, 40};
  // compress needs a buffer for the worst case and puts the real size into ZLen. The vector is
  // then cut to it so that the channel's recorded length is exact.
  uLongf ZLen = compressBound(4);
  std::vector<uint8_t> Z(ZLen);
  compress(Z.data(), &ZLen, Red.data(), 4);
  Z.resize(ZLen);
  TBytes ZipChan;
  // 2 is the compression code for ZIP, placed before the data.
  ZipChan.U16(2).Put(Z);
  // The channel with ID -3 has 5 bytes where a 2 x 2 plane takes 4, so a reader that stepped by
  // rows and columns instead of the recorded length would misread green, blue and alpha.
  L.Chans = {{0, ZipChan.B}, RawChan(-3, {9, 9, 9, 9, 9}), RawChan(1, {50, 60, 70, 80}), RawChan(2, {1, 2, 3, 4}),
             RawChan(-1, {255, 0, 255, 0})};
  TRead R;
  ReadPsd(Document(H, RawMerged(std::vector<uint8_t>(12, 0)), {}, LayerSection({L}).B), R, true);
  ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
  ASSERT_EQ(R.Layers.Count(), 1);
  TIEBitmap& B = R.Layers.ImageLayer(0)->Bitmap();
  // The first pixel of the second row is the third value of each plane: 30, 70 and 3, kept as
  // blue, green, red.
  const uint8_t* p = B.GetScanLine(1);
  EXPECT_EQ(p[2], 30);  // red
  EXPECT_EQ(p[1], 70);  // green
  EXPECT_EQ(p[0], 3);   // blue
  EXPECT_EQ(B.AlphaChannel()->GetScanLine(1)[1], 0);
}

TEST(PsdRead, MasksAtEightBitsAndAtDocumentDepth) {
  for (bool Deep : {false, true}) {
    SCOPED_TRACE(Deep);
    THeader H{1, 1, 2, 2, 16, 1};
    TLayerSpec L;
    L.Bottom = L.Right = 2;
    L.HasMask = true;
    // A 2 x 2 mask starting at (1, 1), so it reaches past the 2 x 2 document. Its position must be
    // kept and its rows not cut.
    L.MTop = 1, L.MLeft = 1, L.MBottom = 3, L.MRight = 3;
    const std::vector<uint8_t> Mask8 = {0, 64, 128, 255};
    std::vector<uint8_t> Mask = Mask8;
    if (Deep) {
      Mask.clear();
      // The 8-bit value is the high byte, and the low byte is made different on purpose: 64 is
      // followed by 0x40 ^ 0x55 = 21, which would appear if the wrong byte were kept.
      for (uint8_t v : Mask8) Mask.insert(Mask.end(), {v, uint8_t(v ^ 0x55)});
    }
    L.Chans = {RawChan(0, {1, 0, 2, 0, 3, 0, 4, 0}), RawChan(-2, Mask)};
    TRead R;
    ReadPsd(Document(H, RawMerged(std::vector<uint8_t>(8, 0)), {}, LayerSection({L}).B), R, true);
    ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
    // The mask is delivered as a layer entry of its own, after the layer it belongs to.
    ASSERT_EQ(R.Layers.Count(), 2);
    TIEImageLayer& M = *R.Layers.ImageLayer(1);
    EXPECT_TRUE(M.IsMask);
    EXPECT_EQ(M.PosX, 1);
    EXPECT_EQ(M.Bitmap().GetScanLine(0)[1], 64);
    EXPECT_EQ(M.Bitmap().GetScanLine(1)[1], 255);
  }
}

TEST(PsdRead, LayerRectanglesAndCounts) {
  THeader H{1, 3, 2, 2, 8, 3};
  TLayerSpec Empty;  // bottom above top: an empty layer
  // Its height is 1 - 5 = -4. The layer is left out of the list, but its channel must still be
  // stepped over for the next layer to read correctly.
  Empty.Top = 5, Empty.Bottom = 1, Empty.Right = 2;
  Empty.Chans = {RawChan(0, {})};
  TLayerSpec Good;
  Good.Bottom = 1, Good.Right = 1;
  Good.Key = "mul ";
  Good.Opacity = 128;
  // This flag bit marks a hidden layer, hence the check that Visible is false.
  Good.Flags = 2;
  Good.Name = "good";
  Good.Chans = {RawChan(0, {9}), RawChan(1, {8}), RawChan(2, {7})};
  TRead R;
  ReadPsd(Document(H, RawMerged(std::vector<uint8_t>(12, 0)), {}, LayerSection({Empty, Good}).B), R, true);
  ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
  ASSERT_EQ(R.Layers.Count(), 1);
  TIEImageLayer& L = *R.Layers.ImageLayer(0);
  EXPECT_EQ(L.Name, "good");
  EXPECT_EQ(L.Operation, ielMul);
  EXPECT_NEAR(L.Opacity, 128 / 255.0, 1e-9);
  EXPECT_FALSE(L.Visible);
  // A layer info length of 0: no layers, the merged image reads.
  TBytes NoInfo;
  // The section is 8 bytes long: a layer info length of 0 and a global mask length of 0. The
  // merged image is found only if the section is stepped over by its own length.
  NoInfo.U32(8).U32(0).U32(0);
  TRead R2;
  ReadPsd(Document(H, RawMerged(std::vector<uint8_t>(12, 5)), {}, NoInfo.B), R2, true);
  ASSERT_TRUE(R2.Out.Ok) << R2.Out.Reason;
  EXPECT_EQ(R2.Layers.Count(), 0);
  EXPECT_EQ(R2.Bitmap.GetScanLine(0)[0], 5);
}

TEST(PsdRead, NoMergedImageReadsLayersAndSelectLayerPicksOne) {
  THeader H{2, 3, 2, 2, 8, 3};  // a PSB
  TBytes Ver;
  // The zero byte after the version says that the file has no real merged image, although the
  // document still carries 12 bytes of 255 for one.
  Ver.U32(1).U8(0).U32(0).U32(0).U32(1);
  TLayerSpec A, B;
  A.Bottom = A.Right = B.Bottom = B.Right = 1;
  A.Name = "a";
  B.Name = "b";
  A.Chans = {RawChan(0, {1}), RawChan(1, {2}), RawChan(2, {3})};
  B.Chans = {RawChan(0, {4}), RawChan(1, {5}), RawChan(2, {6})};
  const auto Doc = Document(H, RawMerged(std::vector<uint8_t>(12, 255)), Resource(1057, Ver.B).B,
                            LayerSection({A, B}, true).B);
  TRead R;
  // Layers are not asked for, yet both are expected, since nothing else in the file gives a
  // picture.
  ReadPsd(Doc, R, false);
  ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
  EXPECT_FALSE(R.Params.PSD_HasMergedImage);
  EXPECT_EQ(R.Layers.Count(), 2);
  TRead S;
  // Set before the read, because the reader takes its wishes from the same parameters it fills in.
  S.Params.PSD_SelectLayer = "b";
  ReadPsd(Doc, S, true);
  ASSERT_TRUE(S.Out.Ok) << S.Out.Reason;
  ASSERT_EQ(S.Layers.Count(), 1);
  EXPECT_EQ(S.Layers[0].Name, "b");
  EXPECT_TRUE(S.Bitmap.IsEmpty());
}

TEST(PsdRead, PackBitsRows) {
  struct TRow {
    std::vector<uint8_t> Packed;
    size_t Width;
    std::vector<uint8_t> Expect;
    bool Whole;  // the packets fill the row exactly
  };
  // A first byte n up to 127 copies the next n + 1 bytes, and one above 128 repeats the next byte
  // 257 - n times: 0xFE gives 3 copies and 0x81 gives 128.
  const std::vector<TRow> Rows = {
      {{2, 1, 2, 3}, 3, {1, 2, 3}, true},
      {{0xFE, 7}, 3, {7, 7, 7}, true},
      {{128, 0xFF, 9}, 2, {9, 9}, true},          // 128 is skipped
      {{0xFE, 7, 128, 128}, 3, {7, 7, 7}, true},  // also after the row
      {{0x81, 5}, 4, {5, 5, 5, 5}, false},        // a run of 128 cut at the row's end
      {{4, 1, 2, 3, 4, 5}, 3, {1, 2, 3}, false},  // a literal cut at the row's end
      {{10, 1, 2}, 4, {1, 2, 0, 0}, false},       // a literal longer than the stored bytes
      {{0xFD}, 3, {0, 0, 0}, false},              // a run without its byte
      {{0xFF, 6}, 3, {6, 6, 0}, false},           // packets that end before the row
      {{0xFE, 7, 0}, 3, {7, 7, 7}, false},        // a packet after the full row
  };
  for (const TRow& R : Rows) {
    // Cleared beforehand, so places the packets do not reach show as 0, as in 1, 2, 0, 0.
    std::vector<uint8_t> Out(R.Width, 0);
    // Starts as the opposite of the expected value, so the check fails if the decoder does not set
    // it.
    bool Whole = !R.Whole;
    PackBitsDecodeRow(R.Packed.data(), R.Packed.size(), Out.data(), Out.size(), &Whole);
    EXPECT_EQ(Out, R.Expect);
    EXPECT_EQ(Whole, R.Whole) << int(R.Packed[0]);
  }
}

// Layers that are not read (two or more, not asked for) are still looked
// at: a record whose channel cannot hold its layer's rows is said, and the
// merged image is shown as it is.
TEST(PsdRead, DamagedLayersNotReadAreSaid) {
  TLayerSpec A, B;
  A.Bottom = 1, A.Right = 3;
  A.Chans = {RawChan(0, {1, 2, 3})};
  B = A;
  auto Doc = [](const TLayerSpec& First, const TLayerSpec& Second) {
    return Document(THeader(), RawMerged(std::vector<uint8_t>(18, 7)), {}, LayerSection({First, Second}).B);
  };
  // A raw channel needs 2 bytes for its compression code and 1000 * 1 for the pixels, 1002 in all,
  // but holds 2 + 3 = 5.
  TLayerSpec Wide = B;  // a damaged right edge: 1000 pixels from 3 bytes
  Wide.Right = 1000;
  TLayerSpec Packed = B;  // a row table for 40 rows in 6 bytes
  // The least a packed channel can take is 2 bytes of code, 40 table entries of 2 bytes and 40
  // rows of at least 2 bytes: 2 + 80 + 80 = 162.
  Packed.Bottom = 40;
  Packed.Chans = {{0, {0, 1, 0, 2, 0xFE, 9}}};
  struct TRow {
    const char* Why;
    std::vector<uint8_t> Data;
    const char* Warning;  // "" for none
  };
  const std::vector<TRow> Rows = {
      {"whole layers", Doc(A, B), ""},
      {"a raw channel too short for its layer", Doc(A, Wide),
       "PSD: layer 2 of 2 cannot be read (its channel 1 holds 5 bytes, fewer than the 1002 its 1000 x 1 pixels "
       "take); the layers are damaged, the merged image is shown"},
      {"a packed channel too short for its layer", Doc(Packed, B),
       "PSD: layer 1 of 2 cannot be read (its channel 1 holds 6 bytes, fewer than the 162 its 3 x 40 pixels take)"},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    TRead R;
    ReadPsd(Row.Data, R);
    ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
    EXPECT_TRUE(R.Layers.IsEmpty());
    // The last pixel of the merged image, which must come through untouched by the damage in the
    // layers.
    EXPECT_EQ(R.Bitmap.GetPixelRGB(2, 1), IECreateRGB(7, 7, 7));
    // The streamed message is evaluated only when the check fails, so Warnings[0] is not read from
    // an empty list.
    if (*Row.Warning == 0)
      EXPECT_TRUE(R.Out.Warnings.empty()) << R.Out.Warnings[0];
    else
      EXPECT_TRUE(R.Out.Warned(Row.Warning)) << (R.Out.Warnings.empty() ? "no warning" : R.Out.Warnings[0]);
  }
}
