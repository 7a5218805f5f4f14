// PNG reader: PngSuite and libpng's set against PIL, native layouts, broken
// and truncated files with their reasons, parameters (texts, resolution,
// background), progress, and the missing codec library.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>

#include "codecs/raster/pngfilt.h"
#include "front/deroririo.h"
#include "record/ieiolib.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "pnghelpers.h"
#include "platform/rtl/rtlstreams.h"

using namespace pngtest;
using rastertest::TRgba;

namespace {

std::vector<std::string> PngFiles(const std::string& Folder) {
  std::vector<std::string> Files;
  if (DIR* D = opendir(Folder.c_str())) {
    while (dirent* E = readdir(D)) {
      const std::string N = E->d_name;
      if (N.size() > 4 && N.substr(N.size() - 4) == ".png") Files.push_back(Folder + "/" + N);
    }
    closedir(D);
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

std::string BaseName(const std::string& F) { return F.substr(F.rfind('/') + 1); }

struct TRead {
  TIEBitmap B;
  TIOParams P;
  rastertest::TSilentProgress Pr;
  bool Ok() const { return !Pr.Aborting.load(); }
};

void ReadBytes(const Bytes& Data, TRead& R, bool Preview = false) {
  TIEMemStream S(Data.data(), int64_t(Data.size()));
  ReadPngStream(S, R.B, R.P, R.Pr.Rec, Preview);
}

void ReadFile(const std::string& File, TRead& R, bool Preview = false) {
  ReadBytes(lmrtest::ReadFileBytes(File), R, Preview);
}

bool Contains(const std::string& S, const std::string& Part) { return S.find(Part) != std::string::npos; }

// Every valid file of both suites loads as PIL decodes it (8-bit RGBA, 16-bit
// samples by their high byte); the 14 broken files fail.
TEST(PngRead, SuitesAgainstPil) {
  std::vector<std::string> Files = PngFiles(lmrtest::CorpusPath("pngsuite/png"));
  for (const auto& F : PngFiles(lmrtest::CorpusPath("pngsuite-libpng"))) Files.push_back(F);
  for (const auto& F : PngFiles(lmrtest::CorpusPath("pngsuite-libpng/interlaced"))) Files.push_back(F);
  ASSERT_GE(Files.size(), 175u + 47u);
  const auto Ref = PilDecodeRgba(Files);
  int Loaded = 0, Broken = 0, PaletteTrns = 0;
  for (const auto& F : Files) {
    const std::string N = BaseName(F);
    TIEBitmap B;
    TDerorIrIO IO(&B);
    const bool Ok = IO.LoadFromFile(F) && !IO.Aborting();
    if (N[0] == 'x' && F.find("pngsuite/png/") != std::string::npos) {
      EXPECT_FALSE(Ok) << N << " is broken and must fail";
      Broken++;
      continue;
    }
    ASSERT_TRUE(Ok) << N;
    ASSERT_EQ(Ref.count(F), 1u) << "PIL cannot decode " << N;
    const TRgba& Pil = Ref.at(F);
    // A 16-bit colour tRNS is matched on whole samples, PIL's RGB mode
    // matches it on the high bytes only: compare colours there.
    const bool Alpha16 = IO.Params().BitsPerSample == 16 && N.rfind("tb", 0) == 0 && N.find("2c16") != std::string::npos;
    const TRgba Ours = rastertest::FromBitmap(B);
    EXPECT_TRUE(rastertest::SamePicture(Ours, Pil, !Alpha16)) << N;
    // A palette with a transparency chunk: every entry's alpha exactly.
    const Bytes Data = lmrtest::ReadFileBytes(F);
    const std::string Trns = "tRNS";
    if (Data.size() > 25 && Data[25] == 3 && std::search(Data.begin(), Data.end(), Trns.begin(), Trns.end()) != Data.end()) {
      for (size_t i = 3; i < Ours.Px.size() && i < Pil.Px.size(); i += 4)
        if (Ours.Px[i] != Pil.Px[i]) {
          ADD_FAILURE() << N << ": alpha " << int(Ours.Px[i]) << " != " << int(Pil.Px[i]) << " at pixel " << i / 4;
          break;
        }
      PaletteTrns++;
    }
    Loaded++;
  }
  EXPECT_EQ(Broken, 14);
  EXPECT_GE(Loaded, 200);
  EXPECT_EQ(PaletteTrns, 11);
}

// NativePixelFormat keeps palette indices with the palette, and 8- and
// 16-bit grey samples, as PIL reads them.
TEST(PngRead, NativeLayoutsAgainstPil) {
  const std::string Dir = lmrtest::CorpusPath("pngsuite/png/");
  const std::string Script =
      "for f in sys.argv[1:]:\n"
      "    im = Image.open(f); im.load()\n"
      "    if im.mode == 'P':\n"
      "        print(im.tobytes().hex(), bytes(im.getpalette()[:30]).hex())\n"
      "    else:\n"
      "        print(','.join(str(v) for v in im.getdata()), '-')\n";
  const std::vector<std::string> Names = {"basn3p08.png", "basi3p08.png", "tbbn3p08.png", "basn0g08.png",
                                          "basn0g16.png", "basi0g16.png"};
  std::vector<std::string> Args;
  for (const auto& N : Names) Args.push_back(Dir + N);
  std::istringstream Out(Pil(Script, Args));
  for (const auto& N : Names) {
    std::string Samples, Palette;
    Out >> Samples >> Palette;
    TIEBitmap B;
    TDerorIrIO IO(&B);
    IO.Params().NativePixelFormat = true;
    ASSERT_TRUE(IO.LoadFromFile(Dir + N)) << N;
    std::string Ours;
    char Hex[8];
    if (B.PixelFormat() == ie8p) {
      for (int y = 0; y < B.Height(); y++)
        for (int x = 0; x < B.Width(); x++) {
          std::snprintf(Hex, sizeof Hex, "%02x", B.GetScanLine(y)[x]);
          Ours += Hex;
        }
      std::string Pal;
      for (int i = 0; i < 10; i++) {
        const TRGB c = B.GetPalette()[i];
        std::snprintf(Hex, sizeof Hex, "%02x%02x%02x", c.r, c.g, c.b);
        Pal += Hex;
      }
      EXPECT_EQ(Pal, Palette) << N;
    } else {
      ASSERT_TRUE(B.PixelFormat() == ie8g || B.PixelFormat() == ie16g) << N;
      for (int y = 0; y < B.Height(); y++)
        for (int x = 0; x < B.Width(); x++) {
          const uint8_t* p = B.GetScanLine(y);
          const int v = B.PixelFormat() == ie8g ? p[x] : p[2 * x] | (p[2 * x + 1] << 8);
          Ours += (Ours.empty() ? "" : ",") + std::to_string(v);
        }
    }
    EXPECT_EQ(Ours, Samples) << N;
  }
}

// Native palette with a 3-entry tRNS: alpha per index, 255 past the table.
TEST(PngRead, NativePaletteTransparency) {
  const Bytes Plte = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
  const Bytes File = MakePng(Ihdr(5, 1, 8, 3), RawRows(1, 5, [](int, int x) { return x; }),
                             {{"PLTE", Plte}, {"tRNS", {0, 100, 200}}});
  TRead R;
  R.P.NativePixelFormat = true;
  ReadBytes(File, R);
  ASSERT_TRUE(R.Ok()) << R.Pr.Rec.Reason;
  ASSERT_EQ(R.B.PixelFormat(), ie8p);
  ASSERT_TRUE(R.B.HasAlphaChannel());
  const uint8_t* A = R.B.GetAlphaChannel()->GetScanLine(0);
  EXPECT_EQ(std::vector<int>(A, A + 5), (std::vector<int>{0, 100, 200, 255, 255}));
  EXPECT_EQ(R.B.PaletteUsed(), 256);
  EXPECT_EQ(R.P.ColorMapCount(), 5);
}

// A 1-bit palette image whose palette has one entry: index 1 takes entry 0.
TEST(PngRead, OneBitPaletteWithOneEntry) {
  const Bytes File = MakePng(Ihdr(8, 1, 1, 3), RawRows(1, 1, [](int, int) { return 0xAA; }), {{"PLTE", {10, 20, 30}}});
  TRead R;
  ReadBytes(File, R);
  ASSERT_TRUE(R.Ok()) << R.Pr.Rec.Reason;
  for (int x = 0; x < 8; x++) EXPECT_EQ(R.B.GetPixelRGB(x, 0), IECreateRGB(10, 20, 30)) << x;
}

// Adam7 image data of a 1-bit image: each pass's reduced rows, filter 0,
// bits packed from the left; Bit(x, y) gives each pixel.
template <class F>
Bytes Adam7OneBitRows(int W, int H, F&& Bit) {
  static const int X0[7] = {0, 4, 0, 2, 0, 1, 0}, DX[7] = {8, 8, 4, 4, 2, 2, 1};
  static const int Y0[7] = {0, 0, 4, 0, 2, 0, 1}, DY[7] = {8, 8, 8, 4, 4, 2, 2};
  Bytes R;
  for (int p = 0; p < 7; p++) {
    const int Cols = W > X0[p] ? (W - X0[p] + DX[p] - 1) / DX[p] : 0;
    if (Cols == 0) continue;
    for (int y = Y0[p]; y < H; y += DY[p]) {
      R.push_back(0);
      Bytes Row(size_t(Cols + 7) / 8, 0);
      for (int i = 0; i < Cols; i++)
        if (Bit(X0[p] + i * DX[p], y)) Row[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
      R.insert(R.end(), Row.begin(), Row.end());
    }
  }
  return R;
}

// 1-bit images with a transparency chunk (palette entries with partial
// alpha, a grey level), plain and interlaced: every channel as PIL gives
// it, alpha exact.
TEST(PngRead, OneBitTransparencyAgainstPil) {
  const int W = 13, H = 11;
  auto Bit = [](int x, int y) { return (x * 3 + y * 5) % 7 < 3; };
  const Bytes Plain = RawRows(H, (W + 7) / 8, [&](int y, int b) {
    int V = 0;
    for (int k = 0; k < 8; k++) V |= (b * 8 + k < W && Bit(b * 8 + k, y)) ? 0x80 >> k : 0;
    return V;
  });
  const Bytes Adam7 = Adam7OneBitRows(W, H, Bit);
  const Bytes Plte = {200, 10, 30, 20, 40, 250};
  struct {
    const char* Name;
    int Color;
    Bytes Trns;
    bool Interlaced;
  } Cases[] = {
      {"palette-two-alphas", 3, {0, 140}, false},
      {"palette-first-entry-only", 3, {90}, false},
      {"palette-interlaced", 3, {140, 0}, true},
      {"grey-level-1", 0, {0, 1}, false},
      {"grey-level-0-interlaced", 0, {0, 0}, true},
  };
  lmrtest::TempDir Dir;
  std::vector<std::string> Files;
  for (const auto& C : Cases) {
    std::vector<std::pair<std::string, Bytes>> Extra;
    if (C.Color == 3) Extra.push_back({"PLTE", Plte});
    Extra.push_back({"tRNS", C.Trns});
    Files.push_back(Dir.file(std::string(C.Name) + ".png"));
    lmrtest::WriteFileBytes(Files.back(), MakePng(Ihdr(W, H, 1, C.Color, C.Interlaced ? 1 : 0),
                                                  C.Interlaced ? Adam7 : Plain, Extra));
  }
  const auto Ref = PilDecodeRgba(Files);
  for (size_t i = 0; i < Files.size(); i++) {
    TRead R;
    ReadFile(Files[i], R);
    ASSERT_TRUE(R.Ok()) << Cases[i].Name << ": " << R.Pr.Rec.Reason;
    ASSERT_TRUE(R.B.HasAlphaChannel()) << Cases[i].Name;
    ASSERT_EQ(Ref.count(Files[i]), 1u) << Cases[i].Name;
    const TRgba Ours = rastertest::FromBitmap(R.B), &Pil = Ref.at(Files[i]);
    EXPECT_EQ(Ours.W, Pil.W) << Cases[i].Name;
    EXPECT_EQ(Ours.Px, Pil.Px) << Cases[i].Name;
  }
}

// Broken and cut files: which guard fired, what stays.
TEST(PngRead, BrokenFilesFailWithTheirReason) {
  rastertest::TRandom Rnd(7);
  const Bytes Rows = RawRows(64, 64 * 3, [&](int, int) { return Rnd.Next() & 255; });
  const Bytes Good = MakePng(Ihdr(64, 64, 8, 2), Rows);
  const size_t IendAt = Good.size() - 12;
  // The decoder reads 8 KB of image data at a time: rows come from them.
  Bytes CutInside(Good.begin(), Good.begin() + 33 + 8 + 9000);
  Bytes CutAfterRows(Good.begin(), Good.begin() + IendAt);
  // The zlib stream holds a row more than the image has.
  Bytes Surplus = {137, 80, 78, 71, 13, 10, 26, 10};
  Chunk(Surplus, "IHDR", Ihdr(64, 63, 8, 2));
  Chunk(Surplus, "IDAT", Deflate(Rows));
  Chunk(Surplus, "IEND", {});
  Bytes Huge = MakePng(Ihdr(60000, 60000, 8, 6), RawRows(1, 4, [](int, int) { return 0; }));
  Bytes Wide = MakePng(Ihdr(3000000, 1, 8, 0), RawRows(1, 4, [](int, int) { return 0; }));
  // A text chunk claiming 1.6 GB in a file of a hundred bytes (a fuzz find:
  // libpng takes the length as a warning and allocated it).
  Bytes HugeText = {137, 80, 78, 71, 13, 10, 26, 10};
  Chunk(HugeText, "IHDR", Ihdr(32, 32, 4, 0));
  Put32(HugeText, 1660944564u);
  for (const char* c = "iTXtSoftware"; *c; c++) HugeText.push_back(uint8_t(*c));
  HugeText.resize(HugeText.size() + 40, 0);
  Bytes BadCrc = Good;
  BadCrc[33 + 8 + 10] ^= 0xFF;  // inside the IDAT data
  // An ICC profile chunk whose CRC does not match: skipped, and said.
  Bytes Profile = {'p', 0, 0, 0x78, 0x9C, 3, 0, 0, 0, 0, 1};
  Bytes BadIccp = MakePng(Ihdr(64, 64, 8, 2), Rows, {{"iCCP", Profile}});
  BadIccp[33 + 8 + 3] ^= 0x10;  // inside the profile's compressed bytes
  // 286 MB of pixels from a few bytes of image data, next to a text chunk of
  // 400 KB: the image data, not the file, are what the size is checked
  // against.
  Bytes Padding = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  Padding.resize(400000, 'x');
  Bytes Padded = MakePng(Ihdr(10000, 10000, 8, 0), RawRows(1, 4, [](int, int) { return 0; }), {{"tEXt", Padding}});
  struct {
    const char* Name;
    const Bytes& Data;
    bool Loads;
    const char* Reason;  // substring of the reason or warning
  } Rows_[] = {
      {"cut inside IDAT", CutInside, false, "ends early"},
      {"cut after the last row", CutAfterRows, true, "image is complete"},
      {"surplus compressed data", Surplus, true, ""},
      {"huge IHDR in a tiny file", Huge, false, "PNG: header claims"},
      {"tiny image data padded by a text chunk", Padded, false, "PNG: header claims 10000 x 10000 pixels (286.1 MB) from 11 bytes of Deflate data"},
      {"wider than the limit", Wide, false, "user limit"},
      {"damaged image data", BadCrc, false, "PNG: IDAT"},
      {"text chunk longer than the file", HugeText, false, "ends early"},
      {"profile chunk with a bad CRC", BadIccp, true, "PNG: iCCP: CRC error; the chunk is skipped"},
  };
  for (const auto& Row : Rows_) {
    TRead R;
    ReadBytes(Row.Data, R);
    EXPECT_EQ(R.Ok(), Row.Loads) << Row.Name << ": " << R.Pr.Rec.Reason;
    std::string All = R.Pr.Rec.Reason;
    for (const auto& W : R.Pr.Rec.Warnings) All += "|" + W;
    EXPECT_TRUE(Contains(All, Row.Reason)) << Row.Name << ": " << All;
    if (&Row.Data == &Huge || &Row.Data == &Padded) {
      EXPECT_TRUE(R.B.IsEmpty()) << "refused before allocating";
    }
  }
  // The rows before the cut stay.
  TRead Cut;
  ReadBytes(CutInside, Cut);
  ASSERT_EQ(Cut.B.Width(), 64);
  EXPECT_EQ(Cut.B.GetPixelRGB(5, 0), IECreateRGB(Rows[1 + 15], Rows[1 + 16], Rows[1 + 17]));
}

// The content test looks at the signature and leaves the position alone.
TEST(PngRead, ContentTest) {
  const Bytes File = MakePng(Ihdr(1, 1, 8, 0), RawRows(1, 1, [](int, int) { return 0; }));
  TIEMemStream S(File.data(), int64_t(File.size()));
  EXPECT_TRUE(IsPngStream(S));
  EXPECT_EQ(S.Position(), 0);
  Bytes Other = File;
  Other[1] = 'Q';
  TIEMemStream O(Other.data(), int64_t(Other.size()));
  EXPECT_FALSE(IsPngStream(O));
  TIEMemStream Short(File.data(), 5);
  EXPECT_FALSE(IsPngStream(Short));
  EXPECT_EQ(Short.Position(), 0);
}

// Texts (tEXt, zTXt, iTXt with Japanese and Greek) as PIL reads them.
TEST(PngRead, TextsAgainstPil) {
  const std::string Dir = lmrtest::CorpusPath("pngsuite/png/");
  for (const char* N : {"ct1n0g04.png", "ctzn0g04.png", "cten0g04.png", "ctfn0g04.png", "ctgn0g04.png", "ctjn0g04.png",
                        "cthn0g04.png"}) {
    const std::string Out = Pil(
        "im = Image.open(sys.argv[1])\n"
        "for k, v in im.text.items(): sys.stdout.buffer.write((k + '\\x01' + v + '\\x02').encode('utf-8'))\n",
        {Dir + N});
    TRead R;
    ReadFile(Dir + N, R, true);
    ASSERT_TRUE(R.Ok()) << N;
    std::string Ours;
    for (int i = 0; i < R.P.PNG_TextKeys.Count(); i++)
      Ours += R.P.PNG_TextKeys[i] + "\x01" + R.P.PNG_TextValues[i] + "\x02";
    // PIL's dictionary keeps one value per key and normalises line ends;
    // each of its entries must be ours.
    size_t Pos = 0;
    while (Pos < Out.size()) {
      const size_t End = Out.find('\x02', Pos);
      std::string Entry = Out.substr(Pos, End - Pos + 1);
      EXPECT_TRUE(Contains(Ours, Entry)) << N << ": " << Entry;
      Pos = End + 1;
    }
    EXPECT_GT(R.P.PNG_TextKeys.Count(), 0) << N;
  }
}

TEST(PngRead, ResolutionAndBackground) {
  const std::string Dir = lmrtest::CorpusPath("pngsuite/png/");
  struct {
    const char* Name;
    int Dpi;
  } Res[] = {{"cdun2c08.png", 25}, {"cdfn2c08.png", 300}, {"basn2c08.png", 300}};
  for (const auto& Row : Res) {
    TRead R;
    ReadFile(Dir + Row.Name, R, true);
    EXPECT_EQ(R.P.DpiX(), Row.Dpi) << Row.Name;
  }
  // pHYs of 2835 and 3780 pixels per metre.
  for (auto [Ppm, Dpi] : {std::pair{2835u, 72}, {3780u, 96}, {11811u, 300}}) {
    Bytes Phys;
    Put32(Phys, Ppm);
    Put32(Phys, Ppm);
    Phys.push_back(1);
    TRead R;
    ReadBytes(MakePng(Ihdr(1, 1, 8, 0), RawRows(1, 1, [](int, int) { return 0; }), {{"pHYs", Phys}}), R, true);
    EXPECT_EQ(R.P.DpiX(), Dpi);
    EXPECT_EQ(R.P.DpiY(), Dpi);
  }
  struct {
    const char* Name;
    TRGB Bg;
  } Bgs[] = {{"bgbn4a08.png", IECreateRGB(0, 0, 0)},   {"bggn4a16.png", IECreateRGB(171, 171, 171)},
             {"bgwn6a08.png", IECreateRGB(255, 255, 255)}, {"bgyn6a16.png", IECreateRGB(255, 255, 0)},
             {"bgai4a08.png", IECreateRGB(1, 2, 3)}};
  for (const auto& Row : Bgs) {
    TRead R;
    R.P.PNG_Background = IECreateRGB(1, 2, 3);
    ReadFile(Dir + Row.Name, R, true);
    EXPECT_EQ(R.P.PNG_Background, Row.Bg) << Row.Name;
  }
}

// Preview fills the parameters and leaves the bitmap alone.
TEST(PngRead, PreviewReadsParametersOnly) {
  TRead R;
  R.B.Allocate(3, 3, ie8g);
  ReadFile(lmrtest::CorpusPath("pngsuite/png/basi3p04.png"), R, true);
  ASSERT_TRUE(R.Ok());
  EXPECT_EQ(R.B.Width(), 3);
  EXPECT_EQ(R.B.PixelFormat(), ie8g);
  EXPECT_EQ(R.P.Width(), 32);
  EXPECT_EQ(R.P.BitsPerSample, 8);
  EXPECT_EQ(R.P.SamplesPerPixel, 1);
  EXPECT_EQ(R.P.ColorMapCount(), 15);
  EXPECT_TRUE(R.P.PNG_Interlaced);
}

// An interlaced RGBA file: seven passes over a whole-image buffer, progress
// up to 100.
TEST(PngRead, InterlacedAlphaWithProgress) {
  const int W = 37, H = 23;
  const Bytes Rows = RawRows(H, W * 4, [](int y, int x) { return (x * 5 + y * 11) & 255; });
  // Adam7 pass layout of the same pixels: let ImageMagick write it.
  lmrtest::TempDir Dir;
  lmrtest::WriteFileBytes(Dir.file("plain.png"), MakePng(Ihdr(W, H, 8, 6), Rows));
  lmrtest::RunToolOk("/usr/bin/convert", {Dir.file("plain.png"), "-interlace", "PNG", Dir.file("adam7.png")});
  std::vector<int> Seen;
  TIEBitmap B;
  TIOParams P;
  std::atomic<bool> Abort{false};
  TProgressRec Pr([&](void*, int per) { Seen.push_back(per); }, nullptr, &Abort);
  const Bytes File = lmrtest::ReadFileBytes(Dir.file("adam7.png"));
  ASSERT_EQ(File[12 + 16], 1) << "ImageMagick wrote no interlaced file";
  TIEMemStream S(File.data(), int64_t(File.size()));
  ReadPngStream(S, B, P, Pr, false);
  ASSERT_FALSE(Abort.load()) << Pr.Reason;
  ASSERT_TRUE(B.HasAlphaChannel());
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      const uint8_t* Src = &Rows[size_t(y) * (W * 4 + 1) + 1 + size_t(x) * 4];
      ASSERT_EQ(B.GetPixelRGB(x, y), IECreateRGB(Src[0], Src[1], Src[2])) << x << "," << y;
      ASSERT_EQ(B.GetAlphaChannel()->GetScanLine(y)[x], Src[3]) << x << "," << y;
    }
  ASSERT_FALSE(Seen.empty());
  EXPECT_EQ(Seen.back(), 100);
  EXPECT_TRUE(std::is_sorted(Seen.begin(), Seen.end()));
}

// Library missing or of another version: the reader raises EIEPNGException
// naming the version, the content test answers false.
TEST(PngRead, MissingOrOutdatedLibrary) {
  lmrtest::TempDir Empty;
  std::vector<std::string> Folders = {Empty.path()};
#ifdef LMR_RUDIZ64_VARIANTS
  Folders.push_back(std::string(LMR_RUDIZ64_VARIANTS) + "/lib6002/");
#endif
  const Bytes File = MakePng(Ihdr(1, 1, 8, 0), RawRows(1, 1, [](int, int) { return 0; }));
  for (const auto& Folder : Folders) {
    IELibUnload();
    IESetProgramFolder(Folder);
    IEGetGlobalSettings().SetPNGEngine(ieenDLL);
    TRead R;
    try {
      ReadBytes(File, R);
      ADD_FAILURE() << Folder << ": no exception";
    } catch (const EIEPNGException& E) {
      EXPECT_TRUE(Contains(E.Message, "6.0.0.0")) << E.Message;
    }
    TIEBitmap B;
    TIOParams P;
    B.Allocate(2, 2, ie24RGB);
    TMemoryStream Out;
    std::atomic<bool> Abort{false};
    TProgressRec Pr = TProgressRec::Silent(&Abort);
    EXPECT_THROW(WritePngStream(Out, B, P, Pr, nullptr), EIEPNGException) << Folder;
    TIEMemStream S(File.data(), int64_t(File.size()));
    EXPECT_FALSE(IsPngStream(S)) << Folder;
    EXPECT_EQ(S.Position(), 0);
  }
  IELibUnload();
  IESetProgramFolder(LMR_TEST_PROGRAM_DIR);
  IEGetGlobalSettings().SetPNGEngine(ieenAuto);
}

}  // namespace
