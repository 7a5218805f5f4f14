// PCX reader and writer and the DCX container, against PIL, netpbm
// (ppmtopcx, pcxtoppm) and ImageMagick.
#include <gtest/gtest.h>

#include <cstring>

#include "codecs/raster/pcxfilter.h"
#include "codectest.h"
#include "record/ieparamsettings.h"
#include "record/ioparams.h"

using namespace codectest;
using rastertest::PilDecode;
using rastertest::PilDecodeOne;
using rastertest::SamePicture;

namespace {

// Holds one load from end to end. Params is input as well as result: a test may set the image
// index in it before reading a DCX and read the index and page count back from it afterwards.
struct TPcx {
  TIEBitmap Bitmap;
  TIOParams Params;
  TOutcome Out;
};

// The outcome is stored, not asserted, so tests of broken files can look at the reason or the
// warnings. Out.Ok has to be checked before Bitmap and Params mean anything.
void LoadPcx(const std::vector<uint8_t>& Data, TPcx& L, bool Preview = false) {
  L.Out =
      ReadBytes(Data, [&](TStream& s, TProgressRec& p) { ReadPcxStream(s, L.Bitmap, L.Params, s.Size(), p, Preview); });
}

// Returns a value, so it can't use the ASSERT macros, which need a void function. After a failed
// load it records the failure and still converts whatever Bitmap holds, and the caller's
// comparison then runs on that.
TRgba LoadRgba(const std::string& File) {
  TPcx L;
  LoadPcx(lmrtest::ReadFileBytes(File), L);
  EXPECT_TRUE(L.Out.Ok) << File << ": " << L.Out.Reason;
  return Rgba(L.Bitmap);
}

// A 128-byte header; Palette16 gives entries 0 and 1 black and white.
std::vector<uint8_t> Header(uint8_t Bits, uint8_t Planes, uint16_t W, uint16_t H, uint16_t BytesPerLine,
                            uint8_t Encoding = 1, uint16_t DpiX = 72, uint16_t DpiY = 72) {
  // The zero fill leaves Xmin and Ymin (bytes 4 to 7) at 0 and entry 0 of the palette (bytes 16 to
  // 18) black.
  std::vector<uint8_t> h(128, 0);
  h[0] = 10;
  h[1] = 5;
  h[2] = Encoding;
  h[3] = Bits;
  // The format stores the last coordinate, not the size, low byte first: a width of 300 gives Xmax
  // 299, bytes 0x2B and 0x01. W and H must be at least 1, as 0 would wrap to 65535.
  h[8] = uint8_t(W - 1), h[9] = uint8_t((W - 1) >> 8);
  h[10] = uint8_t(H - 1), h[11] = uint8_t((H - 1) >> 8);
  h[12] = uint8_t(DpiX), h[13] = uint8_t(DpiX >> 8);
  h[14] = uint8_t(DpiY), h[15] = uint8_t(DpiY >> 8);
  h[19] = h[20] = h[21] = 255;
  h[65] = Planes;
  // Taken from the caller and not worked out from W, so that a test can give a line that is too
  // short for its row.
  h[66] = uint8_t(BytesPerLine), h[67] = uint8_t(BytesPerLine >> 8);
  return h;
}

// P is the parameter set and the lambda's p the progress record; the two names differ only in
// case.
std::vector<uint8_t> WritePcx(TIEBitmap& B, TIOParams& P, TOutcome* Out = nullptr) {
  return WriteBytes([&](TStream& s, TProgressRec& p) { WritePcxStream(s, B, P, p); }, Out);
}

// Source pictures written by PIL as PPM: 37 x 23 with many colours, with 16
// colours, with 4 and with 2.
void MakeSources(lmrtest::TempDir& Dir) {
  // The script below opens many.ppm, so it has to be written first.
  Gradient(Dir.file("many.ppm"));
  // Leaves c16.ppm, c4.ppm and c2.ppm in Dir. Converting back to RGB gives the tools full-colour
  // pixels to work from, with no palette in the file.
  Python(
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1] + '/many.ppm')\n"
      "for n in [16, 4, 2]: im.quantize(n).convert('RGB').save('%s/c%d.ppm' % (sys.argv[1], n))\n",
      {Dir.path()});
}

}  // namespace

TEST(PcxRead, CorpusAgainstPil) {
  const std::string File = lmrtest::CorpusPath("pillow/pil184.pcx");
  EXPECT_TRUE(SamePicture(LoadRgba(File), PilDecodeOne(File)));
}

TEST(PcxRead, FilesOfNetpbmAndImageMagick) {
  // Every decoded layout as ppmtopcx and ImageMagick write it, against
  // pcxtoppm's reading of the same file.
  lmrtest::TempDir Dir;
  MakeSources(Dir);
  // Name becomes the file name, Tool[0] is the program and the rest of Tool its arguments. Bits
  // and Planes are what header bytes 3 and 65 must hold, which proves that the tool really wrote
  // the layout the row is meant to cover. Bits 0 leaves the depth unchecked.
  struct TRow {
    const char* Name;
    std::vector<std::string> Tool;
    uint8_t Bits, Planes;
  };
  BlockCrossing(Dir.file("big.ppm"));
  const std::vector<TRow> Rows = {
      {"big", {"ppmtopcx", "-24bit", Dir.file("big.ppm")}, 8, 3},
      {"planes4", {"ppmtopcx", Dir.file("c16.ppm")}, 1, 4},
      {"packed4", {"ppmtopcx", "-packed", Dir.file("c16.ppm")}, 4, 1},
      {"pal8", {"ppmtopcx", "-8bit", Dir.file("c16.ppm")}, 8, 1},
      {"rgb24", {"ppmtopcx", "-24bit", Dir.file("many.ppm")}, 8, 3},
      // A 1-bit image reads black and white (its two colours go to ColorMap),
      // as PIL reads it.
      {"bw", {"ppmtopcx", Dir.file("c2.ppm")}, 1, 1},
      {"im-rgb", {kConvert, Dir.file("many.ppm"), "PCX:" + Dir.file("im-rgb.pcx")}, 8, 3},
      {"im-pal", {kConvert, Dir.file("c16.ppm"), "-type", "Palette", "PCX:" + Dir.file("im-pal.pcx")}, 0, 1},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    const std::string File = Dir.file(std::string(Row.Name) + ".pcx");
    std::vector<std::string> Args(Row.Tool.begin() + 1, Row.Tool.end());
    const auto r = lmrtest::RunToolOk(Row.Tool[0], Args);
    // ppmtopcx writes the picture to its standard output, which is saved here; ImageMagick has
    // already written the file named in its arguments.
    if (Row.Tool[0] != kConvert) lmrtest::WriteFileBytes(File, r.out);
    const auto Data = lmrtest::ReadFileBytes(File);
    // Stops before header bytes are indexed in a file that is too short to have them.
    ASSERT_GE(Data.size(), 128u);
    if (Row.Bits) {
      EXPECT_EQ(Data[3], Row.Bits);
    }
    EXPECT_EQ(Data[65], Row.Planes);
    // pcxtoppm would show a 1-bit file in its header palette colours, while the reader under test
    // gives black and white, so PIL is the reference for that layout.
    const bool OneBit = Row.Bits == 1 && Row.Planes == 1;
    EXPECT_TRUE(SamePicture(LoadRgba(File), OneBit ? PilDecodeOne(File) : NetpbmDecode("pcxtoppm", File, Dir)));
  }
}

TEST(PcxRead, LayoutRules) {
  // 1 bit x 4 planes reads as 4 bits with 16 colours; a resolution equal to
  // the width gives the default resolution; a run at the end of one plane
  // line continues at the start of the next.
  lmrtest::TempDir Dir;
  MakeSources(Dir);
  const auto r = lmrtest::RunToolOk("ppmtopcx", {Dir.file("c16.ppm")});
  TPcx L;
  LoadPcx(Bytes(r.out), L);
  ASSERT_TRUE(L.Out.Ok);
  // Four planes of one bit are reported as one sample of four bits, hence 16 map entries, not as
  // four samples.
  EXPECT_EQ(L.Params.BitsPerSample, 4);
  EXPECT_EQ(L.Params.SamplesPerPixel, 1);
  EXPECT_EQ(L.Params.ColorMapCount(), 16);

  // The picture is 2 pixels wide, so 2 is the "resolution equals width" case and 0 the "no
  // resolution" case. The vertical value of 150 is plausible by itself, yet both axes must fall
  // back to the defaults together.
  for (uint16_t Dpi : {uint16_t(2), uint16_t(0)}) {
    std::vector<uint8_t> f = Header(8, 3, 2, 1, 2, 1, Dpi, 150);
    // Planes are 2 bytes per line. 0xC3 repeats 0x10 three times: both red bytes and the first
    // green one. 0x20 stands for itself as the second green byte, and 0xC2 gives 0x30 to both blue
    // bytes. The pixels are thus (10, 10, 30) and (10, 20, 30) in hex.
    f.insert(f.end(), {0xC3, 0x10, 0x20, 0xC2, 0x30});
    TPcx R;
    LoadPcx(f, R);
    ASSERT_TRUE(R.Out.Ok) << R.Out.Reason;
    EXPECT_EQ(R.Params.DpiX(), IEParamsGlobalSettings().DefaultDPIX);
    EXPECT_EQ(R.Params.DpiY(), IEParamsGlobalSettings().DefaultDPIY);
    EXPECT_EQ(R.Bitmap.GetPixelRGB(0, 0), IECreateRGB(0x10, 0x10, 0x30));
    EXPECT_EQ(R.Bitmap.GetPixelRGB(1, 0), IECreateRGB(0x10, 0x20, 0x30));
  }
  // 96 differs from the width of 2, so both resolutions are kept as they stand. The load is a
  // preview, and the parameters must be filled in all the same.
  std::vector<uint8_t> f = Header(8, 3, 2, 1, 2, 1, 96, 150);
  f.insert(f.end(), {1, 2, 3, 4, 5, 6});
  TPcx R;
  LoadPcx(f, R, true);
  EXPECT_EQ(R.Params.DpiX(), 96);
  EXPECT_EQ(R.Params.DpiY(), 150);
  EXPECT_EQ(R.Params.Width(), 2);
  EXPECT_EQ(R.Params.PCX_Version, 5);
}

TEST(PcxRead, BrokenFiles) {
  lmrtest::TempDir Dir;
  MakeSources(Dir);
  // Takes the header by value, so appending data leaves the caller's header as it was.
  auto With = [](std::vector<uint8_t> h, std::vector<uint8_t> d) {
    Append(h, d);
    return h;
  };
  std::vector<uint8_t> NotTen = Header(8, 1, 4, 4, 4);
  NotTen[0] = 11;
  std::vector<uint8_t> Inverted = Header(8, 1, 4, 4, 4);
  Inverted[4] = 9;  // Xmin 9 > Xmax 3
  // Rows with Ok false must be refused. Rows with Ok true are damaged but still load, and Expect
  // is then the text of the complaint that goes with the picture.
  struct TRow {
    const char* Why;
    std::vector<uint8_t> Data;
    bool Ok;
    const char* Expect;
  };
  // The short-data rows follow from the byte counts. At 4 x 4 with 3 planes a row takes 12 bytes,
  // and 0xC5 supplies 5, so the data end in row 1. At 2 x 2 a row takes 6: 0xC8 is a run of 8 and
  // spills 2 bytes into row 2, while 0xC6 fills row 1 exactly and 0xC9 then brings 9 bytes for the
  // last 6, which is 3 too many.
  const std::vector<TRow> Rows = {
      {"shorter than a header", std::vector<uint8_t>(60, 10), false, "less than the 128-byte header"},
      {"manufacturer 11", NotTen, false, "manufacturer byte 11"},
      {"encoding 2", Header(8, 1, 4, 4, 4, 2), false, "encoding 2 is not supported"},
      {"16 bits", Header(16, 1, 4, 4, 8), false, "16 bits per pixel and plane"},
      {"Xmax below Xmin", Inverted, false, "holds no pixels"},
      {"3 planes of 1 bit", Header(1, 3, 8, 1, 2), false, "3 planes of 1 bits are not supported"},
      {"1 plane of 2 bits", Bytes(lmrtest::RunToolOk("ppmtopcx", {"-packed", Dir.file("c4.ppm")}).out), false,
       "1 planes of 2 bits are not supported"},
      {"4 planes of 8 bits", Header(8, 4, 8, 1, 8), false, "4 planes of 8 bits"},
      {"line too short for the row", Header(8, 1, 10, 1, 4), false, "4 bytes per plane line cannot hold 10 pixels"},
      {"huge image from a few bytes", With(Header(8, 3, 65535, 65535, 65535), {0xFF, 0xFF}), false,
       "header claims 65535 x 65535"},
      {"data cut short", With(Header(8, 3, 4, 4, 4), {0xC5, 9}), true, "image data end in row 1 of 4"},
      {"run byte without its value", With(Header(8, 3, 1, 1, 2), {0xC9}), true, "image data end in row 1 of 1"},
      {"no room for the 256-colour palette", With(Header(8, 1, 2, 2, 2, 0), {1, 2, 3, 4}), true,
       "no room for the 256-colour palette"},
      // Rows of 3 planes of 2 bytes: runs end with their row (they may run
      // on from one plane into the next).
      {"a run reaching into the next row", With(Header(8, 3, 2, 2, 2), {0xC8, 7, 0xC4, 7}), true,
       "a run reaches past the end of row 1 of 2 into the next row"},
      {"a run past the picture's end", With(Header(8, 3, 2, 2, 2), {0xC6, 7, 0xC9, 7}), true,
       "run-length data run 3 bytes past the picture's end (row 2 of 2)"},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    TPcx L;
    LoadPcx(Row.Data, L);
    ExpectOutcome(L.Out, Row.Ok, Row.Expect);
  }
  // The counterpart of the last rows above: runs that stop exactly at the row's 6 bytes give no
  // warning. In the second stream the run of 4 covers two planes and the run of 2 the third, so
  // crossing a plane boundary is no fault either.
  for (const std::vector<uint8_t>& Runs : {std::vector<uint8_t>{0xC6, 7, 0xC6, 8},
                                           std::vector<uint8_t>{0xC4, 7, 0xC2, 8, 0xC6, 9}}) {
    TPcx L;
    LoadPcx(With(Header(8, 3, 2, 2, 2), Runs), L);
    // A failed load may have no warnings, so the message tests for that before it takes
    // Warnings[0].
    EXPECT_TRUE(L.Out.Ok && L.Out.Warnings.empty()) << (L.Out.Warnings.empty() ? L.Out.Reason : L.Out.Warnings[0]);
  }
}

// The 256-colour palette follows its marker (12) right after the image data;
// files that carry more after it, or whose palette is not 769 bytes from the
// end, keep their colours, and a palette without its marker is said.
TEST(PcxRead, PaletteAtItsMarker) {
  lmrtest::TempDir Dir;
  Gradient(Dir.file("many.png"));
  Python("import sys\n"
         "from PIL import Image\n"
         "Image.open(sys.argv[1] + '/many.png').quantize(200).save(sys.argv[1] + '/p8.pcx')\n",
         {Dir.path()});
  const std::vector<uint8_t> Whole = lmrtest::ReadFileBytes(Dir.file("p8.pcx"));
  // 769 is the marker plus 256 entries of 3 bytes. The cases below change the file relative to
  // this spot, so the test stops if the marker isn't there.
  ASSERT_EQ(Whole[Whole.size() - 769], 12);
  const TRgba Expected = PilDecodeOne(Dir.file("p8.pcx"));
  std::vector<uint8_t> Padded = Whole;  // as serial transfers pad a file
  // The marker now lies 769 + 128 = 897 bytes from the end, so a reader that looks only at the
  // fixed distance would miss it.
  Padded.insert(Padded.end(), 128, 0x1A);
  std::vector<uint8_t> NoMarker = Whole;
  // Just the marker byte is lost. The colours still fill the last 768 bytes, which is why the same
  // picture is expected, with a warning.
  NoMarker[NoMarker.size() - 769] = 0;
  const std::string Moved = lmrtest::FixturePath("raster/pcx-palette-marker-moved.pcx");
  struct TRow {
    const char* Why;
    std::vector<uint8_t> Data;
    TRgba Expected;
    const char* Warning;  // nullptr: none
  };
  const TRow Rows[] = {
      {"palette 769 bytes from the end", Whole, Expected, nullptr},
      {"128 bytes of 0x1A after the palette", Padded, Expected, nullptr},
      {"marker after the data, zeros after the palette", lmrtest::ReadFileBytes(Moved), MagickDecode(Moved, Dir),
       nullptr},
      {"no marker anywhere: the last 768 bytes, said", NoMarker, Expected, "has no marker (12)"},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    TPcx L;
    LoadPcx(Row.Data, L);
    ASSERT_TRUE(L.Out.Ok) << L.Out.Reason;
    EXPECT_TRUE(SamePicture(Rgba(L.Bitmap), Row.Expected));
    // The message's front() is evaluated only when the expectation fails, and the list then has at
    // least one entry.
    if (Row.Warning == nullptr)
      EXPECT_TRUE(L.Out.Warnings.empty()) << L.Out.Warnings.front();
    else
      EXPECT_TRUE(L.Out.Warned(Row.Warning));
  }
}

TEST(PcxWrite, RunLengthLines) {
  struct TRow {
    std::vector<uint8_t> Line;
    std::vector<uint8_t> Want;
  };
  // A run byte is 0xC0 plus the count, so 63 is the longest run (0xFF). Of 64 nines one is left
  // over and can stand alone. A left-over 0xD0 can't, since a reader would take it for a run byte,
  // so any value from 0xC0 up is written as a run of one behind 0xC1.
  const std::vector<TRow> Rows = {
      {{7, 7, 7, 1}, {0xC3, 7, 1}},
      {{0xC0, 0xFF, 5}, {0xC1, 0xC0, 0xC1, 0xFF, 5}},
      {std::vector<uint8_t>(64, 9), {0xFF, 9, 9}},
      {std::vector<uint8_t>(64, 0xD0), {0xFF, 0xD0, 0xC1, 0xD0}},
      {std::vector<uint8_t>(126, 3), {0xFF, 3, 0xFF, 3}},
  };
  for (const auto& Row : Rows) {
    std::vector<uint8_t> Out;
    PcxEncodeRleLine(Row.Line.data(), int(Row.Line.size()), Out);
    EXPECT_EQ(Out, Row.Want);
  }
}

TEST(PcxWrite, ReadByNetpbmAndPil) {
  // Every kind, run-length coded and not, odd widths, against the source.
  // pcxtoppm reads the run-length files and ImageMagick the others, both
  // with the two colours of a 1-bit image from the header palette; PIL reads
  // the run-length files but the 4-bit packed form and, like our reader,
  // shows 1-bit images black and white. ImageMagick inverts 1-bit PCX files
  // (netpbm's too), so uncompressed 1-bit lines are checked byte by byte.
  lmrtest::TempDir Dir;
  TIEBitmap Src16, Many, Two;
  Picture(Src16, 37, 9, 16);
  NoisePicture(Many, 33, 7, 3);
  Picture(Two, 35, 5, 2);
  // Mono has the picture of Two but is already in 1-bit format, so the 1-bit writer is tried from
  // both kinds of source.
  TIEBitmap Mono;
  Mono.Assign(Two);
  Mono.SetPixelFormat(ie1g);
  // Bps and Spp are what the parameters ask for; Bits and Planes are what must then stand in the
  // header. Pil is false where PIL can't read the result.
  struct TRow {
    const char* Name;
    TIEBitmap* B;
    int Bps, Spp;
    uint8_t Bits, Planes;
    bool Pil;
  };
  const std::vector<TRow> Rows = {
      {"k1-two-colours", &Two, 1, 1, 1, 1, true}, {"k1-mono", &Mono, 1, 1, 1, 1, true},
      {"k4", &Src16, 4, 1, 4, 1, false},          {"k8", &Src16, 8, 1, 8, 1, true},
      {"k24", &Many, 8, 3, 8, 3, true},
  };
  for (const auto& Row : Rows)
    for (auto Coding : {ioPCX_RLE, ioPCX_UNCOMPRESSED}) {
      SCOPED_TRACE(std::string(Row.Name) + (Coding == ioPCX_RLE ? " rle" : " raw"));
      TIOParams P;
      P.BitsPerSample = Row.Bps;
      P.SamplesPerPixel = Row.Spp;
      P.PCX_Compression = Coding;
      P.SetDpiX(123);
      const auto Data = WritePcx(*Row.B, P);
      ASSERT_GT(Data.size(), 128u);
      EXPECT_EQ(Data[2], Coding == ioPCX_RLE ? 1 : 0);
      EXPECT_EQ(Data[3], Row.Bits);
      EXPECT_EQ(Data[65], Row.Planes);
      EXPECT_EQ(IEGetLE16(&Data[12]), 123);
      // Odd widths make this count: 33 pixels of 8 bits need 33 bytes and must be padded to at
      // least 34, and 35 pixels of 1 bit need 5 and must get at least 6.
      EXPECT_EQ(IEGetLE16(&Data[66]) % 2, 0) << "bytes per line are even";
      EXPECT_EQ(IEGetLE16(&Data[68]), Row.Planes == 3 ? 0 : 1);
      // The coding is part of the name, so the two files of one row don't overwrite each other.
      const std::string File = Dir.file(std::string(Row.Name) + std::to_string(int(Coding)) + ".pcx");
      lmrtest::WriteFileBytes(File, Data);
      // Colours is the source as it is and Shown is what a reader that ignores the header palette
      // gives. The two differ only for 1-bit rows.
      const TRgba Colours = rastertest::FromBitmap(*Row.B);
      TRgba Shown = Colours;
      // Red alone decides: 0 or 3 turns black and any other value white. It is read before the
      // chained assignment overwrites it, and the fourth byte of the pixel, alpha, stays as it
      // was.
      if (Row.Bits == 1)  // the darker colour black, the other white
        for (size_t i = 0; i < Shown.Px.size(); i += 4)
          Shown.Px[i] = Shown.Px[i + 1] = Shown.Px[i + 2] = Shown.Px[i] == 3 || Shown.Px[i] == 0 ? 0 : 255;
      const bool Rle = Coding == ioPCX_RLE;
      if (Rle) {
        EXPECT_TRUE(SamePicture(NetpbmDecode("pcxtoppm", File, Dir), Colours));
      } else if (Row.Bits != 1) {
        EXPECT_TRUE(SamePicture(MagickDecode(File, Dir), Colours));
      } else {
        const size_t Line = IEGetLE16(&Data[66]);
        // Nothing may follow the rows of an uncompressed 1-bit file: 5 rows of 6 bytes would make
        // 128 + 30 = 158 bytes. Stopping on a mismatch also keeps the bit checks below inside the
        // data.
        ASSERT_EQ(Data.size(), 128 + Line * Shown.H);
        for (int y = 0; y < Shown.H; ++y)
          for (int x = 0; x < Shown.W; ++x)
            EXPECT_EQ(IEGetBit(&Data[128 + Line * y], x), Shown.At(x, y)[0] == 255) << x << "," << y;
      }
      if (Row.Pil && Rle) {
        EXPECT_TRUE(SamePicture(PilDecodeOne(File), Shown));
      }
      // The reader under test gets both codings of each layout, also those that the outside tools
      // were not asked to read.
      EXPECT_TRUE(SamePicture(LoadRgba(File), Shown));
    }
}

TEST(PcxWrite, Failures) {
  TIEBitmap Src;
  Picture(Src, 8, 8, 3);
  TIOParams P;
  // The depth is refused from the parameters alone, before the header goes out, so the stream must
  // still be empty.
  P.BitsPerSample = 16;
  P.SamplesPerPixel = 1;
  TOutcome Out;
  const auto Data = WritePcx(Src, P, &Out);
  EXPECT_FALSE(Out.Ok);
  EXPECT_TRUE(Data.empty()) << "nothing is written for a layout PCX cannot store";
  EXPECT_NE(Out.Reason.find("16 bits per sample with 1 samples per pixel cannot be stored"), std::string::npos);

  TIOParams P8;
  P8.BitsPerSample = 8;
  P8.SamplesPerPixel = 1;
  // The 128-byte header and the 769-byte palette alone exceed 200 bytes, so the write can't fit
  // however well the rows pack. The writer is called directly because WritePcx offers no way to
  // choose the stream.
  TShortStream Full(200);
  rastertest::TSilentProgress Pr;
  WritePcxStream(Full, Src, P8, Pr.Rec);
  EXPECT_TRUE(Pr.Aborting);
  EXPECT_NE(Pr.Rec.Reason.find("PCX: the target took"), std::string::npos) << Pr.Rec.Reason;
}

// ---------------------------------------------------------------------------
// DCX

namespace {

// Writes B as page Index into the DCX held in Dcx (empty: a new file);
// Dcx receives the stream's bytes afterwards.
TOutcome InsertPage(std::vector<uint8_t>& Dcx, TIEBitmap& B, int Index) {
  TMemoryStream s;
  s.Write(Dcx.data(), int64_t(Dcx.size()));
  // Writing the old bytes leaves the position behind them, while the DCX has to be presented from
  // its start.
  s.SetPosition(0);
  TIOParams P;
  P.SetImageIndex(Index);
  rastertest::TSilentProgress Pr;
  WriteDcxStream(s, B, P, Pr.Rec);
  // Copied back after a failure too. The test of refused writes relies on this to see whether the
  // stream was changed.
  Dcx = s.Bytes();
  return OutcomeOf(Pr);
}

// A DCX of Pages one-colour pages, written page by page.
std::vector<uint8_t> MakeDcx(int Pages) {
  std::vector<uint8_t> Dcx;
  for (int i = 0; i < Pages; ++i) {
    TIEBitmap B;
    // The width of 5 + i serves as the page's mark: three pages are 5, 6 and 7 wide, and
    // PageWidths can tell their order from that.
    Picture(B, 5 + i, 3, 1, i);
    const TOutcome Out = InsertPage(Dcx, B, i);
    EXPECT_TRUE(Out.Ok) << Out.Reason;
  }
  return Dcx;
}

// Width of each page, read through the DCX reader.
std::vector<int> PageWidths(const std::vector<uint8_t>& Dcx) {
  std::vector<int> W;
  TIEMemStream s(Dcx.data(), int64_t(Dcx.size()));
  const int n = DcxImageCount(s);
  for (int i = 0; i < n; ++i) {
    TIEBitmap B;
    TIOParams P;
    P.SetImageIndex(i);
    rastertest::TSilentProgress Pr;
    // The page before left the position somewhere in the file, and the table is at the start.
    s.SetPosition(0);
    ReadDcxStream(s, B, P, Pr.Rec, false);
    EXPECT_FALSE(Pr.Aborting) << Pr.Rec.Reason;
    // The total is reported with whichever page is loaded, not just with the first.
    EXPECT_EQ(P.ImageCount(), n);
    W.push_back(B.Width());
  }
  return W;
}

}  // namespace

TEST(Dcx, CorpusAndImageMagick) {
  const std::string Hopper = lmrtest::CorpusPath("pillow/hopper.dcx");
  TPcx L;
  L.Out = ReadBytes(lmrtest::ReadFileBytes(Hopper),
                    [&](TStream& s, TProgressRec& p) { ReadDcxStream(s, L.Bitmap, L.Params, p, false); });
  ASSERT_TRUE(L.Out.Ok) << L.Out.Reason;
  EXPECT_TRUE(SamePicture(Rgba(L.Bitmap), PilDecodeOne(Hopper)));
  EXPECT_EQ(L.Params.ImageCount(), 1);

  lmrtest::TempDir Dir;
  MakeSources(Dir);
  const std::string File = Dir.file("three.dcx");
  // The pages come in the order of the arguments, so c16.ppm is the last one, index 2, which the
  // clamped load below must return.
  lmrtest::RunToolOk(kConvert, {Dir.file("c2.ppm"), Dir.file("many.ppm"), Dir.file("c16.ppm"), "DCX:" + File});
  const auto Data = lmrtest::ReadFileBytes(File);
  TIEMemStream s(Data.data(), int64_t(Data.size()));
  EXPECT_TRUE(IsDcxStream(s));
  EXPECT_EQ(DcxImageCount(s), 3);
  TPcx Page;
  Page.Params.SetImageIndex(7);  // past the last page: the last page, stored back
  Page.Out =
      ReadBytes(Data, [&](TStream& st, TProgressRec& p) { ReadDcxStream(st, Page.Bitmap, Page.Params, p, false); });
  ASSERT_TRUE(Page.Out.Ok);
  EXPECT_EQ(Page.Params.DCX_ImageIndex(), 2);
  EXPECT_EQ(Page.Params.ImageCount(), 3);
  EXPECT_TRUE(SamePicture(Rgba(Page.Bitmap), PilDecodeOne(Dir.file("c16.ppm"))));
}

TEST(Dcx, PageInsertion) {
  // Page 0 into an empty stream: magic, offsets 12 and 0, the image at 12.
  const auto One = MakeDcx(1);
  ASSERT_GE(One.size(), 12u + 128);
  // The magic number is stored low byte first, as B1 68 DE 3A; the hand-made tables in the tests
  // below start with these bytes.
  EXPECT_EQ(IEGetLE32(&One[0]), 987654321u);
  // 12 is 4 bytes of magic, 4 for the single offset and 4 for the zero that ends the table. The
  // byte at 12 is then the 10 that opens a PCX header.
  EXPECT_EQ(IEGetLE32(&One[4]), 12u);
  EXPECT_EQ(IEGetLE32(&One[8]), 0u);
  EXPECT_EQ(One[12], 10);
  // A new file is that one-page DCX whatever index a former load left.
  TIEBitmap B;
  // The same picture as page 0 of MakeDcx, so the two files can be compared byte for byte.
  Picture(B, 5, 3, 1);
  std::vector<uint8_t> New;
  ASSERT_TRUE(InsertPage(New, B, 3).Ok);
  EXPECT_EQ(New, One);

  // Index 1 into a three-page file moves the old pages 1 and 2 to 2 and 3.
  auto Dcx = MakeDcx(3);
  EXPECT_EQ(PageWidths(Dcx), (std::vector<int>{5, 6, 7}));
  // A width of 20 can't be confused with the 5, 6 and 7 of the old pages.
  Picture(B, 20, 2, 2);
  const TOutcome Out = InsertPage(Dcx, B, 1);
  ASSERT_TRUE(Out.Ok) << Out.Reason;
  EXPECT_EQ(PageWidths(Dcx), (std::vector<int>{5, 20, 6, 7}));
}

TEST(Dcx, RefusedWritesLeaveTheStreamUntouched) {
  const auto Three = MakeDcx(3);
  std::vector<uint8_t> Full = {0xB1, 0x68, 0xDE, 0x3A};  // 1024 pages, all at one PCX
  // The table takes 4 bytes of magic, 1024 offsets and the closing zero, 4 + 4096 + 4 = 4104
  // bytes. 4 * 1025 + 4 is that same 4104, so all pages point at the first byte after the table.
  for (int i = 0; i < 1024; ++i) Le32(Full, 4 * 1025 + 4);
  Le32(Full, 0);
  // A three-page table is 4 + 3 * 4 + 4 = 20 bytes long, so the images of Three start at byte 20.
  Append(Full, std::vector<uint8_t>(Three.begin() + 20, Three.end()));
  TIEBitmap B;
  Picture(B, 4, 4, 2);
  TIEBitmap Empty;
  struct TRow {
    const char* Why;
    std::vector<uint8_t> Data;
    int Index;
    TIEBitmap* Bitmap;
    const char* Expect;
  };
  // With three pages index 3 is still valid and appends, so 4 is the first index refused. The last
  // row passes the index and table checks and fails while the page itself is written; even then no
  // byte of the old file may have changed.
  const std::vector<TRow> Rows = {
      {"index past the pages", Three, 4, &B, "page index 4 is outside 0..3"},
      {"negative index", Three, -1, &B, "page index -1"},
      {"not a DCX", Bytes("this is some other file"), 0, &B, "not a DCX file"},
      {"a 1025th page", Full, 0, &B, "already holds 1024 pages"},
      {"a page that fails to write", Three, 1, &Empty, "PCX: image of 0 x 0 pixels"},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    std::vector<uint8_t> Data = Row.Data;
    // Data is a copy that InsertPage replaces with the stream's bytes, and Row.Data stays as the
    // reference for the comparison.
    ExpectOutcome(InsertPage(Data, *Row.Bitmap, Row.Index), false, Row.Expect);
    EXPECT_EQ(Data, Row.Data);
  }
}

TEST(Dcx, ContentTestAndBrokenTables) {
  const auto Two = MakeDcx(2);
  std::vector<uint8_t> Outside = Two;
  // Offsets start at byte 4, so bytes 8 and 9 are the low half of the second one, which becomes at
  // least 65535. Page 1 keeps its good offset.
  Outside[8] = 0xFF, Outside[9] = 0xFF;  // page 2 far beyond the end
  // One whole offset (8) is followed by two stray bytes, too few for another offset or for the
  // closing zero. The count is therefore 1.
  std::vector<uint8_t> Cut = {0xB1, 0x68, 0xDE, 0x3A, 8, 0, 0, 0, 0xAA, 0xBB};  // table without its end
  std::vector<uint8_t> NoPages = {0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0};
  struct TRow {
    const char* Why;
    std::vector<uint8_t> Data;
    bool IsDcx;
    int Count;
    const char* Reason;
  };
  // Count and IsDcx are independent: counting reads offsets up to a zero or the end and looks at
  // neither the magic nor the targets. The GIF text has 15 bytes, of which 11 follow the first
  // four, and that makes two whole offsets.
  const std::vector<TRow> Rows = {
      {"two pages", Two, true, 2, ""},
      {"offset outside the file", Outside, false, 2, "page 2 starts at offset"},
      {"table cut short", Cut, false, 1, "runs past the end of the file"},
      {"no pages", NoPages, true, 0, "lists no pages"},
      {"another file", Bytes("GIF89a and more"), false, 2, "not a DCX file"},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    TIEMemStream s(Row.Data.data(), int64_t(Row.Data.size()));
    EXPECT_EQ(IsDcxStream(s), Row.IsDcx);
    EXPECT_EQ(DcxImageCount(s), Row.Count);
    // Both calls must put the position back, since a caller probing the content goes on to read
    // from the same place.
    EXPECT_EQ(s.Position(), 0);
    TPcx L;
    L.Out = ReadBytes(Row.Data, [&](TStream& st, TProgressRec& p) { ReadDcxStream(st, L.Bitmap, L.Params, p, false); });
    // A row without a reason text has to load; the others have to fail with their text in the
    // reason. A valid table that lists no pages passes the content test and still can't be read.
    EXPECT_EQ(L.Out.Ok, *Row.Reason == 0);
    if (*Row.Reason) {
      EXPECT_NE(L.Out.Reason.find(Row.Reason), std::string::npos) << L.Out.Reason;
    }
  }
}
