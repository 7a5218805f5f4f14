// iedump: its PAM writer (checked against netpbm's reader), its command line
// and a whole run on a file of the test format.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "iebitmap.h"
#include "iedumpcore.h"
#include "rtlstreams.h"
#include "save_fixture.h"
#include "sysutils.h"
#include "testsupport.h"

using lmrtest::ReadFileBytes;
using lmrtest::RunToolOk;
using lmrtest::TempDir;
using lmrtest::WriteFileBytes;

namespace savetest {
namespace {

std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The PNM netpbm makes of our PAM (alpha dropped) must equal the PNM built
// here from the pixels' definition: pixel (x, y) of MakeImage is red x,
// green y, blue x + y.
TEST_F(SaveTest, PamMatchesNetpbm) {
  const int W = 5, H = 3;
  struct Row {
    TIEPixelFormat Format;
    std::string Expected;
  };
  std::string Rgb = "P6\n5 3\n255\n", Grey = "P5\n5 3\n255\n", Rgb16 = "P6\n5 3\n65535\n";
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      Rgb += {char(x), char(y), char(x + y)};
      Rgb16 += {char(x), char(x), char(y), char(y), char(x + y), char(x + y)};  // 8 to 16 bits: v * 257
    }
  TIEBitmap G8;
  MakeImage(G8, W, H, ie8g);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      uint8_t g = G8.GetScanLine(y)[x];
      Grey += char(g);
    }
  // 1 bit: columns alternate white and black; PBM writes 1 for black.
  std::string Pbm = "P4\n5 3\n";
  for (int y = 0; y < H; y++) Pbm += char(0x50);  // 0 1 0 1 0 (black at odd columns)

  std::vector<std::pair<TIEPixelFormat, std::string>> Rows = {{ie24RGB, Rgb}, {ie8g, Grey}, {ie48RGB, Rgb16}, {ie1g, Pbm}};
  TempDir Dir;
  for (auto& [Format, Expected] : Rows) {
    SCOPED_TRACE(Format);
    TIEBitmap B;
    if (Format == ie1g) {
      B.Allocate(W, H, ie1g);
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) IESetBit(B.GetScanLine(y), x, x % 2 == 0);  // 1 = white
    } else {
      MakeImage(B, W, H, Format);
    }
    TMemoryStream S;
    IEWritePAM(B, S);
    S.SaveToFile(Dir.file("a.pam"));
    EXPECT_EQ(RunToolOk("pamtopnm", {Dir.file("a.pam")}).out, Expected);
  }
  // 8-bit colour and grey: a small picture goes out through the buffer with
  // its header, a large one in blocks of whole rows (grey rows without
  // padding in one write, others gathered), several blocks here.
  for (auto [BW, BH] : {std::pair{8, 2}, std::pair{1000, 200}}) {
    SCOPED_TRACE(std::to_string(BW) + " x " + std::to_string(BH));
    std::string Head = std::to_string(BW) + " " + std::to_string(BH) + "\n255\n";
    std::string Colour = "P6\n" + Head, Gray = "P5\n" + Head;
    TIEBitmap C, G;
    MakeImage(C, BW, BH, ie24RGB);
    MakeImage(G, BW, BH, ie8g);
    for (int y = 0; y < BH; y++) {
      for (int x = 0; x < BW; x++) Colour += {char(x), char(y), char(x + y)};
      Gray.append(reinterpret_cast<const char*>(G.GetScanLine(y)), size_t(BW));
    }
    for (auto [Bitmap, Expected] : {std::pair{&C, &Colour}, std::pair{&G, &Gray}}) {
      TMemoryStream S;
      IEWritePAM(*Bitmap, S);
      S.SaveToFile(Dir.file("b.pam"));
      EXPECT_EQ(RunToolOk("pamtopnm", {Dir.file("b.pam")}).out, *Expected);
    }
  }
  // 16-bit grey keeps its full range.
  TIEBitmap G16;
  G16.Allocate(1, 1, ie16g);
  reinterpret_cast<uint16_t*>(G16.GetScanLine(0))[0] = 0x1234;
  TMemoryStream S;
  IEWritePAM(G16, S);
  S.SaveToFile(Dir.file("g.pam"));
  EXPECT_EQ(RunToolOk("pamtopnm", {Dir.file("g.pam")}).out, std::string("P5\n1 1\n65535\n\x12\x34", 15));

  // Palette pixels go out as their colours; float grey as 16 bits, out of
  // range and NaN held to the ends.
  TIEBitmap P8;
  P8.Allocate(3, 2, ie8p);
  P8.GetPalette()[1] = IECreateRGB(10, 20, 30);
  P8.GetPalette()[200] = IECreateRGB(250, 5, 128);
  for (int x = 0; x < 3; x++) {
    P8.GetScanLine(0)[x] = uint8_t(x == 1 ? 200 : 1);
    P8.GetScanLine(1)[x] = uint8_t(x == 2 ? 200 : 1);
  }
  TMemoryStream SP;
  IEWritePAM(P8, SP);
  SP.SaveToFile(Dir.file("p.pam"));
  const std::string A = "\x0a\x14\x1e", Bc = "\xfa\x05\x80";
  EXPECT_EQ(RunToolOk("pamtopnm", {Dir.file("p.pam")}).out, "P6\n3 2\n255\n" + A + Bc + A + A + A + Bc);
  TIEBitmap F;
  F.Allocate(4, 1, ie32f);
  const float Values[4] = {0.5f, 2.0f, -1.0f, std::nanf("")};
  std::memcpy(F.GetScanLine(0), Values, sizeof Values);
  TMemoryStream SF;
  IEWritePAM(F, SF);
  SF.SaveToFile(Dir.file("f.pam"));
  EXPECT_EQ(RunToolOk("pamtopnm", {Dir.file("f.pam")}).out,
            std::string("P5\n4 1\n65535\n\x80\x00\xff\xff\x00\x00\x00\x00", 21));
}

TEST_F(SaveTest, PamAlphaTupleTypes) {
  TempDir Dir;
  TIEBitmap B;
  MakeImage(B, 2, 1);
  B.AlphaChannel()->GetScanLine(0)[1] = 7;
  TMemoryStream S;
  IEWritePAM(B, S);
  S.SaveToFile(Dir.file("a.pam"));
  EXPECT_NE(RunToolOk("pamfile", {Dir.file("a.pam")}).out.find("RGB_ALPHA"), std::string::npos);
  std::string All = Str(ReadFileBytes(Dir.file("a.pam")));
  EXPECT_EQ(All.substr(All.size() - 8), std::string("\x00\x00\x00\xFF\x01\x00\x01\x07", 8));

  TIEBitmap G;
  G.Allocate(1, 1, ie16g);
  G.AlphaChannel()->GetScanLine(0)[0] = 0x80;
  TMemoryStream S2;
  IEWritePAM(G, S2);
  std::string Text(S2.Memory(), S2.Memory() + S2.Size());
  EXPECT_NE(Text.find("TUPLTYPE GRAYSCALE_ALPHA\n"), std::string::npos);
  EXPECT_EQ(Text.substr(Text.size() - 2), std::string("\x80\x80", 2)) << "8-bit alpha scaled to 16 bits";

  TIEBitmap Empty;
  TMemoryStream S3;
  EXPECT_THROW(IEWritePAM(Empty, S3), EIEException);
}

TEST_F(SaveTest, IEDumpCommandLine) {
  struct Row {
    std::vector<std::string> Args;
    bool Ok;
  } Rows[] = {
      {{"in", "out.pam"}, true},
      {{"in", "out.pam", "--page", "2", "--scale", "4", "--params"}, true},
      {{"--save", "out.png", "in"}, true},
      {{}, false},
      {{"in"}, false},
      {{"in", "out", "extra"}, false},
      {{"in", "out.pam", "--scale", "3"}, false},
      {{"in", "out.pam", "--page"}, false},
      {{"in", "out.pam", "--page", "-1"}, false},
      {{"in", "out.pam", "--bogus"}, false},
      {{"--save", "out.png", "in", "--params"}, false},
      {{"in", "--null", "--page", "1"}, true},
      {{"in", "out.pam", "--null"}, false},
      {{"--save", "out.png", "in", "--null"}, false},
      {{"in", "out.pam", "--fit", "640x480"}, true},
      {{"in", "out.pam", "--fit", "640"}, false},
      {{"in", "out.pam", "--fit", "640x480", "--scale", "2"}, false},
  };
  for (const Row& R : Rows) {
    TIEDumpArgs A;
    std::string Error;
    EXPECT_EQ(IEDumpParseArgs(R.Args, A, Error), R.Ok) << ::testing::PrintToString(R.Args) << " " << Error;
  }
  TIEDumpArgs A;
  std::string Error;
  ASSERT_TRUE(IEDumpParseArgs({"--save", "out.png", "in"}, A, Error));
  EXPECT_EQ(A.Input, "in");
  EXPECT_EQ(A.Output, "out.png");
  ASSERT_TRUE(IEDumpParseArgs({"in", "o.pam", "--scale", "8", "--page", "3"}, A, Error));
  EXPECT_EQ(A.Scale, 8);
  EXPECT_EQ(A.Page, 3);

  std::ostringstream Out, Err;
  EXPECT_EQ(IEDumpRun({"in"}, Out, Err), 2);
  EXPECT_NE(Err.str().find("usage"), std::string::npos);
}

// A whole run on a file of the test format (read and written through the
// PNG slot of the codec table).
TEST_F(SaveTest, IEDumpRunOnTestFormat) {
  TempDir Dir;
  TIEBitmap B;
  MakeImage(B, 6, 4);
  WriteFileBytes(Dir.file("in.png"), Encode(B));

  std::ostringstream Out, Err;
  ASSERT_EQ(IEDumpRun({Dir.file("in.png"), Dir.file("out.pam"), "--params"}, Out, Err), 0) << Err.str();
  TMemoryStream Want;
  IEWritePAM(B, Want);
  EXPECT_EQ(ReadFileBytes(Dir.file("out.pam")), std::vector<uint8_t>(Want.Memory(), Want.Memory() + Want.Size()));
  EXPECT_NE(Out.str().find("\nWidth=6\n"), std::string::npos);
  EXPECT_NE(Out.str().find("\nFileType=8\n"), std::string::npos);

  ASSERT_EQ(IEDumpRun({"--save", Dir.file("copy.png"), Dir.file("in.png")}, Out, Err), 0) << Err.str();
  EXPECT_EQ(ReadFileBytes(Dir.file("copy.png")), Encode(B));

  // --null loads and writes nothing; a file that does not load still fails.
  auto Entries = [&] {
    auto It = std::filesystem::directory_iterator(Dir.path());
    return std::distance(It, std::filesystem::directory_iterator());
  };
  const auto Before = Entries();
  ASSERT_EQ(IEDumpRun({Dir.file("in.png"), "--null"}, Out, Err), 0) << Err.str();
  EXPECT_EQ(Entries(), Before);

  // Failures print the library's reason: a file no reader recognises, a
  // file whose reader refuses it, a missing file, a save that fails.
  struct Row {
    const char* Why;
    std::string Content;
    const char* Reason;
  } Rows[] = {
      // The extension names the format: its reader says why, rather than
      // "format not recognised".
      {"content of no known format", "not an image", ": TW: not a TW file\n"},
      {"the reader's own reason", std::string("TW\x01\0\0\0\x01\0\0\0\x08", 11), ": TW: only 24-bit images are read\n"},
  };
  for (const Row& R : Rows) {
    WriteFileBytes(Dir.file("bad.png"), R.Content);
    std::ostringstream E;
    EXPECT_EQ(IEDumpRun({Dir.file("bad.png"), Dir.file("x.pam")}, Out, E), 1) << R.Why;
    EXPECT_EQ(E.str(), "iedump: " + Dir.file("bad.png") + R.Reason) << R.Why;
    std::ostringstream N;
    EXPECT_EQ(IEDumpRun({Dir.file("bad.png"), "--null"}, Out, N), 1) << R.Why;
    EXPECT_EQ(N.str(), E.str()) << R.Why;
  }
  std::ostringstream E2, E3;
  EXPECT_EQ(IEDumpRun({Dir.file("missing.png"), Dir.file("x.pam")}, Out, E2), 1);
  EXPECT_FALSE(FileExists(Dir.file("x.pam")));
  Log().Mode = wmAbort;
  EXPECT_EQ(IEDumpRun({"--save", Dir.file("copy.png"), Dir.file("in.png")}, Out, E3), 1);
  EXPECT_EQ(E3.str(), "iedump: " + Dir.file("copy.png") + ": PNG: the image could not be written\n");
  EXPECT_EQ(ReadFileBytes(Dir.file("copy.png")), Encode(B)) << "the earlier copy is untouched";
  // A device that takes no byte: the rows wait in a buffer, and its refusal
  // is the run's failure all the same.
  std::ostringstream E5;
  EXPECT_EQ(IEDumpRun({Dir.file("in.png"), "/dev/full"}, Out, E5), 1);
  EXPECT_NE(E5.str().find("/dev/full"), std::string::npos) << E5.str();

  // A lenient read that loads what is there: success, with the warning.
  std::vector<uint8_t> Short = Encode(B);
  Short.resize(Short.size() - 3 * 6);  // the last row missing
  WriteFileBytes(Dir.file("short.png"), Short);
  std::ostringstream E4;
  EXPECT_EQ(IEDumpRun({Dir.file("short.png"), Dir.file("s.pam")}, Out, E4), 0);
  EXPECT_EQ(E4.str(), "iedump: warning: TW: the pixel data end at row 3 of 4\n");
}

}  // namespace
}  // namespace savetest

namespace savetest {
namespace {

// The PAM body (after ENDHDR) of a PAM file.
std::string PamBody(const std::string& Pam) {
  size_t At = Pam.find("ENDHDR\n");
  return At == std::string::npos ? "" : Pam.substr(At + 7);
}

// The program as a user runs it, on files written by python3-pil: the
// pixels, a page of a multi-page TIFF, saving by extension (a multi-page
// file not over itself), and the exit status of a failed load.
TEST(IEDumpProgram, RealFiles) {
  TempDir Dir;
  const std::string Script =
      "import sys\n"
      "from PIL import Image\n"
      "d = sys.argv[1]\n"
      "im = Image.new('RGB', (7, 5))\n"
      "for y in range(5):\n"
      "  for x in range(7): im.putpixel((x, y), (x * 30, y * 50, (x + y) * 10))\n"
      "im.save(d + '/t.bmp')\n"
      "a = Image.new('RGB', (4, 3), (10, 20, 30)); b = Image.new('RGB', (4, 3), (200, 100, 50))\n"
      "a.save(d + '/m.tif', save_all=True, append_images=[b])\n";
  RunToolOk(lmrtest::kPython, {"-c", Script, Dir.path()});

  auto R = RunToolOk(LMR_IEDUMP_PROGRAM, {Dir.file("t.bmp"), Dir.file("t.pam"), "--params"});
  std::string Pam = Str(ReadFileBytes(Dir.file("t.pam")));
  EXPECT_EQ(Pam.substr(0, 3), "P7\n");
  EXPECT_NE(Pam.find("TUPLTYPE RGB\n"), std::string::npos);
  std::string Want;
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 7; x++) Want += {char(x * 30), char(y * 50), char((x + y) * 10)};
  EXPECT_EQ(PamBody(Pam), Want);
  EXPECT_NE(R.out.find("\nWidth=7\n"), std::string::npos);
  // A pipe or a device is written as it stands: the same PAM through
  // standard output; /dev/null stays the device (a file would be replaced
  // through a temporary one, which a device cannot be).
  EXPECT_EQ(RunToolOk(LMR_IEDUMP_PROGRAM, {Dir.file("t.bmp"), "/dev/stdout"}).out, Pam);
  RunToolOk(LMR_IEDUMP_PROGRAM, {Dir.file("t.bmp"), "/dev/null"});
  struct stat Null {};
  EXPECT_TRUE(::stat("/dev/null", &Null) == 0 && S_ISCHR(Null.st_mode));

  RunToolOk(LMR_IEDUMP_PROGRAM, {Dir.file("m.tif"), Dir.file("m.pam"), "--page", "1"});
  std::string Page;
  for (int i = 0; i < 12; i++) Page += {char(200), char(100), char(50)};
  EXPECT_EQ(PamBody(Str(ReadFileBytes(Dir.file("m.pam")))), Page);

  // A save writes the page loaded. Over the multi-page file itself it would
  // drop the other pages: refused, as the image window refuses it, the file
  // byte-identical; under another name it says which page it holds.
  const std::vector<uint8_t> Multi = ReadFileBytes(Dir.file("m.tif"));
  auto Over = lmrtest::RunTool(LMR_IEDUMP_PROGRAM, {"--save", Dir.file("m.tif"), Dir.file("m.tif")});
  EXPECT_EQ(Over.exitCode, 1);
  EXPECT_NE(Over.err.find("the file holds 2 pages and a save writes page 1 alone"), std::string::npos) << Over.err;
  EXPECT_EQ(ReadFileBytes(Dir.file("m.tif")), Multi);
  auto Other = RunToolOk(LMR_IEDUMP_PROGRAM, {"--save", Dir.file("one.tif"), Dir.file("m.tif")});
  EXPECT_EQ(Other.err, "iedump: " + Dir.file("one.tif") + ": holds page 1 of the 2 of " + Dir.file("m.tif") + "\n");
  EXPECT_EQ(RunToolOk("tiffinfo", {Dir.file("one.tif")}).out.find("TIFF Directory at offset", 30), std::string::npos);
  // A multi-picture JPEG the same: over itself refused, the file
  // byte-identical; under another name its first picture alone, without the
  // MP index that would list pictures the new file lacks, and a warning.
  const std::string Mpo = Dir.file("two.mpo");
  std::filesystem::copy_file(lmrtest::FixturePath("lossless/two-images.mpo"), Mpo);
  std::filesystem::permissions(Mpo, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  const std::vector<uint8_t> MpoBytes = ReadFileBytes(Mpo);
  auto MpoOver = lmrtest::RunTool(LMR_IEDUMP_PROGRAM, {"--save", Mpo, Mpo});
  EXPECT_EQ(MpoOver.exitCode, 1);
  EXPECT_NE(MpoOver.err.find("the file holds 2 pages and a save writes page 1 alone"), std::string::npos)
      << MpoOver.err;
  EXPECT_EQ(ReadFileBytes(Mpo), MpoBytes);
  // The same file with a colour profile, whose segments the JPEG writer
  // makes anew (they used to take the MP index out of the count with them).
  const std::string IccMpo = Dir.file("icc.mpo");
  std::filesystem::copy_file(Mpo, IccMpo);
  RunToolOk("exiftool", {"-q", "-overwrite_original", "-ICC_Profile<=/usr/share/color/icc/compatibleWithAdobeRGB1998.icc",
                         IccMpo});
  for (const auto& [Name, Source] : {std::pair<const char*, std::string>{"first.jpg", Mpo}, {"first.tif", Mpo},
                                     {"icc.jpg", IccMpo}}) {
    auto Saved = RunToolOk(LMR_IEDUMP_PROGRAM, {"--save", Dir.file(Name), Source});
    EXPECT_NE(Saved.err.find("iedump: warning: "), std::string::npos) << Saved.err;
    EXPECT_NE(Saved.err.find("picture 1 of the 2 of " + Source + " was saved alone, without its MP index"),
              std::string::npos)
        << Saved.err;
    const std::string Rows = RunToolOk("exiftool", {"-a", "-G1", "-s", "-validate", Dir.file(Name)}).out;
    EXPECT_EQ(Rows.find("MPF"), std::string::npos) << Rows;
    EXPECT_EQ(Rows.find("MPImage"), std::string::npos) << Rows;
  }

  RunToolOk(LMR_IEDUMP_PROGRAM, {"--save", Dir.file("copy.bmp"), Dir.file("t.bmp")});
  auto Check = RunToolOk(lmrtest::kPython,
                         {"-c",
                          "import sys\nfrom PIL import Image\n"
                          "a = Image.open(sys.argv[1]).convert('RGB'); b = Image.open(sys.argv[2]).convert('RGB')\n"
                          "print(list(a.getdata()) == list(b.getdata()))\n",
                          Dir.file("copy.bmp"), Dir.file("t.bmp")});
  EXPECT_EQ(Check.out, "True\n");

  WriteFileBytes(Dir.file("bad.bmp"), std::string("BM but not a bitmap at all"));
  auto Bad = lmrtest::RunTool(LMR_IEDUMP_PROGRAM, {Dir.file("bad.bmp"), Dir.file("bad.pam")});
  EXPECT_EQ(Bad.exitCode, 1);
  // The bitmap reader's reason, or the front's when the reader gives none
  // (after any warning the reader gave on the way).
  EXPECT_NE(("\n" + Bad.err).find("\niedump: " + Dir.file("bad.bmp") + ": BMP: "), std::string::npos) << Bad.err;
  EXPECT_FALSE(FileExists(Dir.file("bad.pam")));
  EXPECT_EQ(lmrtest::RunTool(LMR_IEDUMP_PROGRAM, {"--scale", "3", "a", "b"}).exitCode, 2);

  // --fit loads as the image window does for a display of that size: a
  // JPEG through DCT scaling (the largest reduction that still covers the
  // box), as djpeg scales it; it was ignored (the whole picture).
  RunToolOk("/usr/bin/convert", {"-size", "1600x1200", "plasma:fractal", "-seed", "3", Dir.file("big.jpg")});
  RunToolOk(LMR_IEDUMP_PROGRAM, {Dir.file("big.jpg"), Dir.file("fit.pam"), "--fit", "300x220"});
  const std::string Fit = Str(ReadFileBytes(Dir.file("fit.pam")));
  EXPECT_NE(Fit.find("WIDTH 400\nHEIGHT 300\n"), std::string::npos) << Fit.substr(0, 40);
  const std::string Djpeg = RunToolOk("djpeg", {"-scale", "1/4", Dir.file("big.jpg")}).out;
  ASSERT_GE(Djpeg.size(), size_t(400 * 300 * 3));
  EXPECT_EQ(PamBody(Fit), Djpeg.substr(Djpeg.size() - 400 * 300 * 3));
}

// Damaged files of known formats are refused by their format's reader, in
// its words, whether the extension or only the signature names the format;
// a bare device-independent bitmap saved as .dib loads as the bitmap.
TEST(IEDumpProgram, DamagedFilesNameTheirFormat) {
  TempDir Dir;
  const std::string Script =
      "import sys\n"
      "from PIL import Image\n"
      "d = sys.argv[1]\n"
      "im = Image.new('RGB', (40, 30), (10, 200, 30))\n"
      "im.save(d + '/full.tif')\n"
      "im.save(d + '/t.tga')\n"
      "im.save(d + '/t.bmp')\n";
  RunToolOk(lmrtest::kPython, {"-c", Script, Dir.path()});
  // The first directory's offset pointed past the end, as in a file cut
  // before its directory.
  std::string Tiff = Str(ReadFileBytes(Dir.file("full.tif")));
  ASSERT_EQ(Tiff.substr(0, 4), std::string("II*\0", 4));
  const uint32_t Ifd = uint32_t(Tiff.size()) + 100;
  for (int i = 0; i < 4; ++i) Tiff[4 + i] = char((Ifd >> (8 * i)) & 0xFF);
  WriteFileBytes(Dir.file("cut.tif"), Tiff);
  WriteFileBytes(Dir.file("cut.bin"), Tiff);
  std::string Tga = Str(ReadFileBytes(Dir.file("t.tga")));
  Tga[14] = Tga[15] = 0;  // height 0
  WriteFileBytes(Dir.file("flat.tga"), Tga);
  const std::string Bmp = Str(ReadFileBytes(Dir.file("t.bmp")));
  WriteFileBytes(Dir.file("bare.dib"), Bmp.substr(14));

  const std::string Beyond = ": TIFF: first directory offset " + std::to_string(Ifd) + " lies beyond the end of the " +
                             std::to_string(Tiff.size()) + "-byte file\n";
  const std::pair<const char*, std::string> Rows[] = {
      {"cut.tif", Beyond},
      {"cut.bin", Beyond},
      {"flat.tga", ": TGA: image size 40 x 0 is not valid (both sides must be at least 1)\n"},
  };
  for (const auto& [Name, Reason] : Rows) {
    auto R = lmrtest::RunTool(LMR_IEDUMP_PROGRAM, {Dir.file(Name), Dir.file("x.pam")});
    EXPECT_EQ(R.exitCode, 1) << Name;
    EXPECT_EQ(R.err, "iedump: " + Dir.file(Name) + Reason) << Name;
  }
  RunToolOk(LMR_IEDUMP_PROGRAM, {Dir.file("bare.dib"), Dir.file("dib.pam")});
  RunToolOk(LMR_IEDUMP_PROGRAM, {Dir.file("t.bmp"), Dir.file("bmp.pam")});
  EXPECT_EQ(ReadFileBytes(Dir.file("dib.pam")), ReadFileBytes(Dir.file("bmp.pam")));
}

// A save converts as the image window's Save As does: a JPEG whose EXIF
// orientation turns or mirrors it is written upright, as ImageMagick's
// -auto-orient gives it, with no orientation left in the PNG (a viewer
// would otherwise show the stored, sideways picture). The PAM keeps the
// stored pixels.
TEST(IEDumpProgram, SaveWritesTheOrientedPicture) {
  TempDir Dir;
  // Four quadrants of their own colour, so every turn and mirror differs.
  RunToolOk("/usr/bin/convert", {"-size", "48x32", "xc:red", "-fill", "blue", "-draw", "rectangle 24,0 47,15", "-fill",
                                 "lime", "-draw", "rectangle 0,16 23,31", "-fill", "yellow", "-draw",
                                 "rectangle 24,16 47,31", "-quality", "95", Dir.file("q.jpg")});
  const std::string Compare =
      "import sys\nfrom PIL import Image\n"
      "a = Image.open(sys.argv[1]).convert('RGB'); b = Image.open(sys.argv[2]).convert('RGB')\n"
      "d = max(max(abs(p - q) for p, q in zip(x, y)) for x, y in zip(a.getdata(), b.getdata())) "
      "if a.size == b.size else -1\n"
      "print(a.size, d)\n";
  for (int Orientation : {1, 3, 5, 6, 7, 8}) {
    SCOPED_TRACE(Orientation);
    const std::string Src = Dir.file("o" + std::to_string(Orientation) + ".jpg"), Png = Dir.file("saved.png"),
                      Ref = Dir.file("ref.png");
    std::filesystem::copy_file(Dir.file("q.jpg"), Src, std::filesystem::copy_options::overwrite_existing);
    RunToolOk("exiftool", {"-q", "-overwrite_original", "-n", "-Orientation=" + std::to_string(Orientation), Src});
    RunToolOk(LMR_IEDUMP_PROGRAM, {"--save", Png, Src});
    RunToolOk("/usr/bin/convert", {Src, "-auto-orient", Ref});
    const std::string Size = Orientation >= 5 ? "(32, 48)" : "(48, 32)";
    // Same decoder family on both sides: within a few levels.
    const std::string Diff = RunToolOk(lmrtest::kPython, {"-c", Compare, Png, Ref}).out;
    EXPECT_EQ(Diff.rfind(Size + " ", 0), 0u) << Diff;
    EXPECT_LE(std::stoi(Diff.substr(Size.size() + 1)), 6) << Diff;
    EXPECT_EQ(RunToolOk("exiftool", {"-s3", "-n", "-Orientation", Png}).out, "") << Orientation;
    // The PAM is the stored picture.
    RunToolOk(LMR_IEDUMP_PROGRAM, {Src, Dir.file("stored.pam")});
    EXPECT_NE(Str(ReadFileBytes(Dir.file("stored.pam"))).find("WIDTH 48\nHEIGHT 32\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace savetest

namespace savetest {
namespace {

// iebench runs every case it knows once on tiny inputs and a folder. Every
// case against a reference compares both sides' output before it times
// them: none may fail its check, and every line with a ratio says the
// check passed, both sides' kind and threads, and the wall-clock and CPU
// ratios. Its timings are not checked.
TEST(IEBenchProgram, RunsEveryCase) {
  TempDir Dir;
  RunToolOk(lmrtest::kPython, {"-c",
                               "import sys\nfrom PIL import Image\n"
                               "Image.new('RGB', (9, 7), (1, 2, 3)).save(sys.argv[1] + '/a.bmp')\n",
                               Dir.path()});
  WriteFileBytes(Dir.file("junk.bin"), std::string("nothing"));
  auto R = RunToolOk(LMR_IEBENCH_PROGRAM, {"--tiny", "--repeat", "1", "--folder", Dir.path(), Dir.file("a.bmp")});
  EXPECT_NE(R.out.find("bmp encode 16x8"), std::string::npos) << R.out;
  EXPECT_NE(R.out.find("load a.bmp"), std::string::npos);
  EXPECT_NE(R.out.find("thumbnails of 2 files"), std::string::npos);
  EXPECT_EQ(R.out.find("FAIL"), std::string::npos) << R.out;
  EXPECT_EQ(R.out.find("failed"), std::string::npos) << R.out;
  EXPECT_EQ(R.out.find("chose another mode"), std::string::npos) << R.out;
  // The cases against references ran (a tool that is not installed would
  // print "not available" in place of the line).
  for (const char* Line : {"quantize neural net map 64x48", "quantize exact colours map 64x48",
                           "tiff lzw+pred decode 64x48 ours", "tiff g4 decode 64x48 ours",
                           "tiff packbits real photo decode 64x48 ours, decode only",
                           "process tiff packbits real photo 64x48 one core iedump",
                           "gif decode 64x48 ours", "gif 5 frames Seek next, file", "colour count 64x48 ours",
                           "imaging jpeg 64x48 ours", "jpeg encode q90 64x48 ours", "png encode 60x40 level 5 ours",
                           "mio gif 5 frames ", "mio tiff 5 pages ours", "process tiff lzw+pred 64x48 one core iedump",
                           "process jpeg 64x48 one core iedump", "process jpeg camera photo 64x48 one core iedump",
                           "process bmp 64x48 iedump", "process png 1x1 start-up one core floor C, codec library load",
                           "dds 64x48 bc1 iedump", "hdphoto 64x48 iedump", "psd 24-bit 60x40 decode iedump",
                           "psd 24-bit 60x40 encode iedump --save", "pdf jpeg q90 64x48 ours",
                           "jpeg2000 lossless 64x48 decode iedump", "jpeg2000 lossy 1:20 64x48 encode ours",
                           "raw develop 64x48 ours", "DICOM RLE 16-bit 64^2 iedump", "PDF page 2 of 3 at 150 dpi iedump",
                           "PDF first page of 20 at 72 dpi iedump",
                           "PDF page 3 of 6 4:3 photos at 150 dpi iedump", "PDF page 3 of 6 4:3 photos fit 160x100 iedump", "ps rle 64x48 iedump --save",
                           "cipher encrypt 64x48",
                           "cipher decrypt 64x48 speed", "gps into 2 camera jpegs ours"})
    EXPECT_NE(R.out.find(Line), std::string::npos) << Line << "\n" << R.out;
  // Every line with a ratio: the check's verdict, both sides' kind and
  // threads, both ratios; a process is never set against a library.
  std::istringstream Lines(R.out);
  int Ratios = 0;
  for (std::string L; std::getline(Lines, L);) {
    const size_t Vs = L.find("  vs ");
    if (Vs == std::string::npos) continue;
    SCOPED_TRACE(L);
    EXPECT_TRUE(L.find(", process ") != std::string::npos || L.find(", library ") != std::string::npos);
    EXPECT_TRUE(L.find("(process ", Vs) != std::string::npos || L.find("(library ", Vs) != std::string::npos ||
                L.find("(timed apart)", Vs) != std::string::npos);
    EXPECT_NE(L.find(" thread", Vs), std::string::npos);
    // A pair pinned to one core says so on both sides.
    if (L.find(" one core ") != std::string::npos) {
      EXPECT_NE(L.find(" on 1 core)"), std::string::npos);
      EXPECT_NE(L.find(" on 1 core):", Vs), std::string::npos);
    }
    if (L.find("no ratio (", Vs) != std::string::npos) continue;
    Ratios++;
    EXPECT_NE(L.find(" wall, ", Vs), std::string::npos);
    EXPECT_TRUE(L.find(" cpu, check ok") != std::string::npos || L.find("cpu n/a, check ok") != std::string::npos);
  }
  EXPECT_GT(Ratios, 40);
  // The start-up floor is our own program: it runs and writes iedump's PAM.
  {
    const std::string Floor = "process png 1x1 start-up one core floor C, codec library load and libpng  ";
    const size_t At = R.out.find(Floor);
    ASSERT_NE(At, std::string::npos) << R.out;
    EXPECT_NE(R.out.substr(At, R.out.find('\n', At) - At).find("check ok"), std::string::npos) << R.out;
  }
  // Cases whose tools are processes pair ours with the same work in this
  // process, with a ratio.
  for (const char* Name :
       {"raw identify 64x48 ours", "raw 3 DNG previews ours", "copy 50 small files ours", "pdf jpeg q90 64x48 ours"}) {
    const size_t At = R.out.find(Name);
    ASSERT_NE(At, std::string::npos) << Name << "\n" << R.out;
    const std::string L = R.out.substr(At, R.out.find('\n', At) - At);
    EXPECT_NE(L.find(" wall, "), std::string::npos) << L;
  }
  // Encoders print both sides' output sizes.
  for (const char* Line : {"lzw+pred file: libtiff ", "png file: libpng ", "jpeg file: turbojpeg ", "psd file: convert ",
                           "ps file: pnmtops "})
    EXPECT_NE(R.out.find(Line), std::string::npos) << Line;
  // The header names the worker threads our side may use: one under a
  // one-processor mask.
  EXPECT_EQ(R.out.rfind("iebench: worker pool of ", 0), 0u) << R.out.substr(0, 200);
  const auto One = RunToolOk("taskset", {"-c", "0", LMR_IEBENCH_PROGRAM, "--only", "no such case"});
  EXPECT_EQ(One.out.rfind("iebench: worker pool of 1 thread (1 processor usable", 0), 0u) << One.out;
  EXPECT_EQ(lmrtest::RunTool(LMR_IEBENCH_PROGRAM, {"--size", "0x5"}).exitCode, 2);
  EXPECT_EQ(lmrtest::RunTool(LMR_IEBENCH_PROGRAM, {"--frames", "0"}).exitCode, 2);
}

}  // namespace
}  // namespace savetest
