// GIF reader, writer and file operations, and the frame composition of the
// GIF load, against PIL, ImageMagick, gifsicle and giflib's giftext.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "atomicfile.h"
#include "codecs/raster/giffilter.h"
#include "codecs/raster/giflzw.h"
#include "front/deroririo.h"
#include "front/iegifcompose.h"
#include "fakeview.h"
#include "front/ieview.h"
#include "rasterhelpers.h"
#include "record/ioparams.h"

using namespace rastertest;
namespace fs = std::filesystem;

namespace {

struct TGifLoad {
  TIEBitmap Bitmap;
  TIOParams Params;
  int32_t Frames = 0;
  bool Ok = false;
  std::string Reason;                 // why the read failed
  std::vector<std::string> Warnings;  // lenient paths taken
};

void ReadGif(const std::vector<uint8_t>& data, TGifLoad& L, int Index = 0, bool Native = false) {
  TIEMemStream s(data.data(), int64_t(data.size()));
  TSilentProgress pr;
  TIEMaskPtr mask;
  L.Params.SetImageIndex(Index);
  L.Params.NativePixelFormat = Native;
  ReadGifStream(s, L.Bitmap, L.Frames, L.Params, pr.Rec, false, mask, false);
  if (mask) L.Bitmap.CopyFromTIEMask(*mask);
  L.Ok = !pr.Aborting;
  L.Reason = pr.Rec.Reason;
  L.Warnings = pr.Rec.Warnings;
}

// Codes packed least significant bit first, as GIF stores them, in
// sub-blocks after the code size.
std::vector<uint8_t> PackCodes(int CodeSize, const std::vector<std::pair<int, int>>& CodesAndWidths) {
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int n = 0;
  for (auto [code, width] : CodesAndWidths) {
    acc |= uint32_t(code) << n;
    n += width;
    for (; n >= 8; n -= 8, acc >>= 8) bytes.push_back(uint8_t(acc));
  }
  if (n > 0) bytes.push_back(uint8_t(acc));
  std::vector<uint8_t> out{uint8_t(CodeSize), uint8_t(bytes.size())};
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.push_back(0);
  return out;
}

// A GIF of one W x H frame with a 4-entry global table and the given image
// data (code size, sub-blocks, terminator), and a trailer.
std::vector<uint8_t> OneFrameGif(int W, int H, const std::vector<uint8_t>& ImageData) {
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a', uint8_t(W), uint8_t(W >> 8), uint8_t(H), uint8_t(H >> 8),
                            0x81, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  g.insert(g.end(), {0x2C, 0, 0, 0, 0, uint8_t(W), uint8_t(W >> 8), uint8_t(H), uint8_t(H >> 8), 0});
  g.insert(g.end(), ImageData.begin(), ImageData.end());
  g.push_back(0x3B);
  return g;
}

std::vector<uint8_t> WriteGif(TIEBitmap& B, TIOParams& P) {
  TMemoryStream s;
  TSilentProgress pr;
  WriteGifStream(s, B, P, pr.Rec);
  EXPECT_FALSE(pr.Aborting);
  return s.Bytes();
}

void Picture(TIEBitmap& b, int w, int h, int colours, int seed = 0) {
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int k = (x / 2 + y / 3 + seed) % colours;
      TRGB* p = reinterpret_cast<TRGB*>(b.GetScanLine(y));
      p[x] = IECreateRGB(uint8_t(k * 53), uint8_t(k * 29 + 7), uint8_t(255 - k * 11));
    }
}

// A GIF animation with offsets, transparency and all disposal methods,
// built by gifsicle from frames ImageMagick draws.
std::string MakeAnimation(lmrtest::TempDir& dir) {
  std::vector<std::string> frames;
  const char* colours[] = {"red", "blue", "lime", "yellow", "magenta"};
  for (int i = 0; i < 5; ++i) {
    const std::string png = dir.file("f" + std::to_string(i) + ".gif");
    lmrtest::RunToolOk("convert", {"-size", std::to_string(10 + 3 * i) + "x" + std::to_string(8 + 2 * i),
                                   "xc:" + std::string(colours[i]), "-fill", "white", "-draw", "point 2,2", "-fill",
                                   "black", "-draw", "rectangle 4,3 6,5", "-transparent", "black", png});
    frames.push_back(png);
  }
  const std::string out = dir.file("anim.gif");
  lmrtest::RunToolOk("gifsicle", {"--logical-screen",
                                  "40x30",
                                  "--background",
                                  "#336699",
                                  "--loopcount=0",
                                  "--disposal=none",
                                  "--position",
                                  "1,1",
                                  frames[0],
                                  "--disposal=background",
                                  "--position",
                                  "5,4",
                                  frames[1],
                                  "--disposal=previous",
                                  "--position",
                                  "12,10",
                                  frames[2],
                                  "--disposal=none",
                                  "--position",
                                  "3,15",
                                  frames[3],
                                  "--disposal=background",
                                  "--position",
                                  "20,2",
                                  frames[4],
                                  "-o",
                                  out});
  return out;
}

// `convert -coalesce` frames as RGBA pictures.
std::vector<TRgba> Coalesced(lmrtest::TempDir& dir, const std::string& gif, int count) {
  const std::string pattern = dir.file("co-%d.png");
  lmrtest::RunToolOk("convert", {gif, "-coalesce", pattern});
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) files.push_back(dir.file("co-" + std::to_string(i) + ".png"));
  auto m = PilDecode(files);
  std::vector<TRgba> out;
  for (const auto& f : files) out.push_back(m[f]);
  return out;
}

}  // namespace

TEST(GifRead, FilesFromPilGifsicleAndTheCorpus) {
  lmrtest::TempDir dir;
  // PIL writes interlaced and non-interlaced frames; gifsicle makes local
  // tables, a comment and a two-colour black/white frame.
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c",
                      "import sys\nfrom PIL import Image\n"
                      "im = Image.new('RGB', (61, 37))\n"
                      "im.putdata([((x*9)%256, (y*7)%256, (x*y)%256) for y in range(37) for x in range(61)])\n"
                      "p = im.convert('P', palette=Image.ADAPTIVE, colors=100)\n"
                      "p.save(sys.argv[1] + '/pil.gif')\n"
                      "p.save(sys.argv[1] + '/pil-i.gif', interlace=1)\n"
                      "p.save(sys.argv[1] + '/pil-t.gif', transparency=3)\n",
                      dir.path()});
  lmrtest::RunToolOk("gifsicle", {"--change-color", "#000000", "#102030", "--comment", "hello there", "--interlace",
                                  dir.file("pil.gif"), "-o", dir.file("sicle.gif")});
  lmrtest::RunToolOk("gifsicle",
                     {"--no-interlace", "--colors", "16", dir.file("pil.gif"), "-o", dir.file("sicle16.gif")});
  // A two-entry black/white table: a 1-bit bitmap, its ninth column kept.
  std::vector<uint8_t> bw = {'G', 'I', 'F', '8', '7',  'a', 9, 0, 2, 0, 0x80, 0, 0, 0, 0,
                             0,   255, 255, 255, 0x2C, 0,   0, 0, 0, 9, 0,    2, 0, 0};
  const uint8_t bwPx[18] = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  GifLzwCompressToBuffer(bw, 2, 9, false, bwPx, 1);
  bw.push_back(0x3B);
  lmrtest::WriteFileBytes(dir.file("bw.gif"), bw);
  std::vector<std::string> files = {dir.file("pil.gif"), dir.file("pil-i.gif"), dir.file("pil-t.gif"),
                                    dir.file("bw.gif"),  dir.file("sicle.gif"), dir.file("sicle16.gif")};
  for (const char* c : {"hopper.gif", "chi.gif", "transparent.gif", "text_mono.gif", "test.colors.gif"})
    files.push_back(lmrtest::CorpusPath(std::string("pillow/") + c));
  const auto pil = PilDecode(files);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    TGifLoad L;
    ReadGif(lmrtest::ReadFileBytes(f), L);
    ASSERT_TRUE(L.Ok);
    ASSERT_EQ(pil.count(f), 1u);
    EXPECT_TRUE(SamePicture(FromBitmap(L.Bitmap), pil.at(f)));
  }
  TGifLoad S;
  ReadGif(lmrtest::ReadFileBytes(dir.file("sicle.gif")), S);
  ASSERT_EQ(S.Params.GIF_Comments.Count(), 1);
  EXPECT_EQ(S.Params.GIF_Comments[0], "hello there");
  EXPECT_TRUE(S.Params.GIF_Interlaced);
  TGifLoad B;
  ReadGif(lmrtest::ReadFileBytes(dir.file("bw.gif")), B);
  EXPECT_EQ(B.Bitmap.PixelFormat(), ie1g);
  EXPECT_EQ(B.Bitmap.Width(), 9);
  EXPECT_TRUE(IEGetBit(B.Bitmap.GetScanLine(0), 8));
  EXPECT_TRUE(IEGetBit(B.Bitmap.GetScanLine(1), 8));
  EXPECT_FALSE(IEGetBit(B.Bitmap.GetScanLine(1), 7));
  TGifLoad N;
  ReadGif(lmrtest::ReadFileBytes(dir.file("pil.gif")), N, 0, true);
  EXPECT_EQ(N.Bitmap.PixelFormat(), ie8p);
}

TEST(GifRead, FramesAndParameters) {
  lmrtest::TempDir dir;
  const std::string anim = MakeAnimation(dir);
  const auto data = lmrtest::ReadFileBytes(anim);
  TGifLoad L;
  ReadGif(data, L, 2);
  ASSERT_TRUE(L.Ok);
  EXPECT_EQ(L.Frames, 5);
  EXPECT_EQ(L.Params.ImageCount(), 5);
  EXPECT_EQ(L.Params.GIF_WinWidth, 42) << "gifsicle widens the screen to the last frame";
  EXPECT_EQ(L.Params.GIF_XPos, 12);
  EXPECT_EQ(L.Params.GIF_YPos, 10);
  EXPECT_EQ(L.Params.GIF_Action, ioGIF_RestorePrev);
  EXPECT_TRUE(L.Params.GIF_FlagTranspColor);
  EXPECT_EQ(L.Bitmap.Width(), 16);
  ASSERT_TRUE(L.Bitmap.HasAlphaChannel());
  EXPECT_EQ(L.Bitmap.GetAlphaChannel()->GetScanLine(4)[5], 0);
  // Past the last frame: nothing decoded, the count still told.
  TGifLoad P;
  P.Bitmap.Allocate(1, 1, ie24RGB);
  ReadGif(data, P, 9);
  EXPECT_EQ(P.Frames, 5);
  EXPECT_EQ(P.Bitmap.Width(), 1);
}

// A one-frame GIF of initial LZW code size CS from a small encoder of the
// test's own in Python: W x H pixels of two colours (black and white) for
// code size 1, of 256 colours otherwise. Widths follow the decoder's table:
// for code size 1 the width grows to 3 bits after the first code (the first
// free code, 4, needs them), as giflib reads such files; a full table is
// cleared, which a wide code size reaches after a few thousand codes.
void MakeCodeSizeGif(const std::string& Out, int W, int H, int Seed, int CS) {
  const std::string Encoder =
      "import sys\n"
      "out, W, H, seed, cs = sys.argv[1], *map(int, sys.argv[2:])\n"
      "if cs == 1:\n"
      "    px = [1 if (x * x + y * seed) % 5 < 2 else 0 for y in range(H) for x in range(W)]\n"
      "    pal = [(0, 0, 0), (255, 255, 255)]\n"
      "else:\n"
      "    px = [(x * x + y * seed) % 23 * 11 % 256 for y in range(H) for x in range(W)]\n"
      "    pal = [(i, 255 - i, i * 7 & 255) for i in range(256)]\n"
      "clear = 1 << cs; end = clear + 1\n"
      "codes = [(clear, cs + 1)]; st = {}\n"
      "def start():\n"
      "    st.update(w=cs + 1, dn=end + 1, j=0, nxt=end + 1, table={(i,): i for i in range(len(pal))})\n"
      "def emit(c):\n"
      "    codes.append((c, st['w']))\n"
      "    if st['j'] > 0 and st['dn'] < 4096: st['dn'] += 1\n"
      "    st['j'] += 1\n"
      "    if st['dn'] >= 1 << st['w'] and st['w'] < 12: st['w'] += 1\n"
      "start(); s = (px[0],)\n"
      "for p in px[1:]:\n"
      "    if s + (p,) in st['table']: s = s + (p,); continue\n"
      "    emit(st['table'][s])\n"
      "    if st['nxt'] < 4096: st['table'][s + (p,)] = st['nxt']; st['nxt'] += 1\n"
      "    else: codes.append((clear, st['w'])); start()\n"
      "    s = (p,)\n"
      "emit(st['table'][s]); codes.append((end, st['w']))\n"
      "acc = n = 0; data = bytearray()\n"
      "for c, w in codes:\n"
      "    acc |= c << n; n += w\n"
      "    while n >= 8: data.append(acc & 255); acc >>= 8; n -= 8\n"
      "if n: data.append(acc)\n"
      "bits = max(1, (len(pal) - 1).bit_length())\n"
      "g = bytearray(b'GIF89a') + bytes([W & 255, W >> 8, H & 255, H >> 8, 0x80 | (bits - 1), 0, 0])\n"
      "for c in pal: g += bytes(c)\n"
      "g += bytes([0x2C, 0, 0, 0, 0, W & 255, W >> 8, H & 255, H >> 8, 0, cs])\n"
      "for i in range(0, len(data), 255): g += bytes([len(data[i:i + 255])]) + data[i:i + 255]\n"
      "open(out, 'wb').write(g + b'\\x00\\x3B')\n";
  lmrtest::RunToolOk(lmrtest::kPython, {"-c", Encoder, Out, std::to_string(W), std::to_string(H),
                                        std::to_string(Seed), std::to_string(CS)});
}

// Code size 1 as giflib's gif2rgb reads it. (ImageMagick reads another
// layout of such files, where the width grows one code later; PIL reads
// neither.)
TEST(GifRead, CodeSizeOneAsGiflibReadsIt) {
  lmrtest::TempDir Dir;
  for (auto [W, H, Seed] : {std::tuple{61, 23, 3}, {1, 1, 1}, {2, 1, 7}, {300, 40, 11}}) {
    SCOPED_TRACE(std::to_string(W) + " x " + std::to_string(H));
    const std::string Gif = Dir.file("cs1.gif"), Rgb = Dir.file("cs1.rgb");
    MakeCodeSizeGif(Gif, W, H, Seed, 1);
    lmrtest::RunToolOk("gif2rgb", {"-1", "-o", Rgb, Gif});
    const auto Ref = lmrtest::ReadFileBytes(Rgb);
    ASSERT_EQ(Ref.size(), size_t(W) * H * 3);
    TGifLoad L;
    ReadGif(lmrtest::ReadFileBytes(Gif), L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    EXPECT_TRUE(L.Warnings.empty()) << L.Warnings[0];
    ASSERT_EQ(L.Bitmap.Width(), W);
    ASSERT_EQ(L.Bitmap.Height(), H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const uint8_t* r = &Ref[(size_t(y) * W + x) * 3];
        ASSERT_EQ(L.Bitmap.GetPixelRGB(x, y), IECreateRGB(r[0], r[1], r[2])) << x << "," << y;
      }
  }
}

// Code sizes 9 to 11, wider than 256 colours need, as PIL and ImageMagick
// read them: codes start 10 to 12 bits wide, and the table, smaller than
// usual, fills and is cleared several times. The corpus file is a real one.
TEST(GifRead, WideCodeSizesAsPilAndImageMagickReadThem) {
  lmrtest::TempDir Dir;
  std::vector<std::string> Files = {lmrtest::CorpusPath("pillow/issue_2811.gif")};
  for (auto [W, H, Seed, CS] : {std::tuple{61, 23, 3, 9}, {300, 40, 11, 10}, {300, 40, 5, 11}, {1, 1, 1, 11}}) {
    Files.push_back(Dir.file("cs" + std::to_string(CS) + "-" + std::to_string(W) + ".gif"));
    MakeCodeSizeGif(Files.back(), W, H, Seed, CS);
  }
  const auto Pil = PilDecode(Files);
  for (const auto& F : Files) {
    SCOPED_TRACE(F);
    TGifLoad L;
    ReadGif(lmrtest::ReadFileBytes(F), L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    EXPECT_TRUE(L.Warnings.empty()) << L.Warnings[0];
    const TRgba Got = FromBitmap(L.Bitmap);
    ASSERT_EQ(Pil.count(F), 1u);
    EXPECT_TRUE(SamePicture(Got, Pil.at(F)));
    lmrtest::RunToolOk("convert", {F, "-depth", "8", Dir.file("im.rgba")});
    const auto Im = lmrtest::ReadFileBytes(Dir.file("im.rgba"));
    EXPECT_TRUE(Im == Got.Px) << "ImageMagick";
  }
}

TEST(GifRead, BrokenInputFailsWithItsReason) {
  TIEBitmap one;
  Picture(one, 20, 10, 5);
  TIOParams wp;
  const auto good = WriteGif(one, wp);
  // Header, 256-entry table, graphic control extension, then the descriptor.
  const size_t at = 13 + 3 * 256 + 8;
  ASSERT_EQ(good[at], 0x2C);
  auto huge = good;  // the frame claims 65535 x 65535 with tiny data
  huge[at + 5] = huge[at + 6] = huge[at + 7] = huge[at + 8] = 0xFF;
  auto badCode = good;
  badCode[at + 10] = 12;  // LZW code size out of range: the first codes would be 13 bits wide
  auto wide = good;  // 65001 pixels wide, with nothing after its data
  wide[at + 5] = uint8_t(65001 & 0xFF);
  wide[at + 6] = uint8_t(65001 >> 8);
  wide[at + 7] = 1;
  wide[at + 8] = 0;
  auto cut = good;
  cut.resize(at + 30);
  // Code size 2: clear 4, end 5; codes of 3 bits.
  const auto beyondTable = OneFrameGif(4, 1, PackCodes(2, {{4, 3}, {1, 3}, {7, 3}, {5, 3}}));
  const auto clearThenEnd = OneFrameGif(4, 1, PackCodes(2, {{4, 3}, {5, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}}));
  // Code sizes 9 and 11: single-byte codes above 255 name no colour, first
  // after the clear code and later.
  const auto index300 = OneFrameGif(4, 1, PackCodes(9, {{512, 10}, {1, 10}, {300, 10}, {513, 10}}));
  const auto index2000 = OneFrameGif(4, 1, PackCodes(11, {{2048, 12}, {2000, 12}, {2049, 12}}));
  const auto noEndCode = OneFrameGif(4, 1, PackCodes(2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {1, 3}}));
  struct Case {
    const char* why;
    std::vector<uint8_t> data;
    int index;
    bool loads;
    const char* reason;  // the failure's reason, or for a load the warning expected (null: none)
  } cases[] = {
      {"empty", {}, 0, false, "not a GIF file (it begins with nothing"},
      {"not GIF", {'G', 'I', 'X', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, 0, false,
       "not a GIF file (it begins with 0x47 0x49 0x58"},
      {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 9), 0, false, "inside the 13-byte header"},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 13), 0, false, "the file holds no image"},
      {"no frames", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, 0, false, "the file holds no image"},
      {"index past the frames", good, 3, false, "frame 3 was asked for, but the file has 1 frame"},
      {"huge frame, little data", huge, 0, false, "GIF: header claims 65535 x 65535 pixels (4.0 GB) from"},
      {"bad code size", badCode, 0, false, "LZW code size 12 is not valid (1 to 11)"},
      {"zero-size frame",
       {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0x44, 0, 0x3B}, 0,
       false, "image size 0 x 0 is not valid"},
      {"wide frame at the end of the file", wide, 0, false, "65001 x 1 pixels is followed by only"},
      // Found by fuzzing: a frame of 16 million pixels with no data at all
      // took 64 MB of frame and canvas (114 MB with a second such frame).
      {"large frame without data",
       {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x06, 0x00, 0x28, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x80, 0x00,
        0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x01, 0x00, 0x2C, 0x00, 0x00, 0x00, 0xF9,
        0xFF, 0xF7, 0xFB, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x30, 0xA7, 0x80, 0x58, 0x00, 0x00, 0x3B},
       0, false, "frame 0 claims 63487 x 251 pixels from 0 bytes of LZW data"},
      {"a code beyond the table", beyondTable, 0, false, "a code beyond the string table"},
      {"clear then end with data left", clearThenEnd, 0, false, "clear code directly followed by the end code"},
      {"index above 255 after a code", index300, 0, false, "the colour index 300, above 255 (LZW code size 9)"},
      {"index above 255 after the clear code", index2000, 0, false,
       "the colour index 2000, above 255 (LZW code size 11)"},
      // Lenient paths: what is there loads, with a warning.
      {"truncated data", cut, 0, true, "the image data of frame 0 end after"},
      {"no end code after the last pixel", noEndCode, 0, true, nullptr},
      {"a good file", good, 0, true, nullptr},
  };
  for (const Case& c : cases) {
    TGifLoad L;
    ReadGif(c.data, L, c.index);
    EXPECT_EQ(L.Ok, c.loads) << c.why << ": " << L.Reason;
    if (!c.loads) {
      EXPECT_NE(L.Reason.find(c.reason), std::string::npos) << c.why << ": " << L.Reason;
    } else if (c.reason != nullptr) {
      std::string All;
      for (const std::string& W : L.Warnings) All += W + "\n";
      EXPECT_NE(All.find(c.reason), std::string::npos) << c.why << ": " << All;
    } else {
      EXPECT_TRUE(L.Warnings.empty()) << c.why << ": " << L.Warnings[0];
    }
  }
  // Truncated data keep what was decoded.
  TGifLoad T;
  ReadGif(cut, T);
  ASSERT_EQ(T.Bitmap.Width(), 20);
  const TRgba got = FromBitmap(T.Bitmap), want = FromBitmap(one);
  EXPECT_TRUE(std::equal(want.Px.begin(), want.Px.begin() + 20 * 4, got.Px.begin())) << "the first row is there";
  // An index past the frames leaves the bitmap as it was and counts them.
  TGifLoad P;
  P.Bitmap.Allocate(1, 1, ie24RGB);
  ReadGif(good, P, 3);
  EXPECT_EQ(P.Frames, 1);
  EXPECT_EQ(P.Bitmap.Width(), 1);
}

TEST(GifWrite, DecodesWithPilAndShowsItsBlocks) {
  lmrtest::TempDir dir;
  // 24-bit with alpha at 8 bits: 255 colours plus the transparent index 255.
  TIEBitmap b;
  Picture(b, 33, 17, 40);
  TIEBitmap* a = b.AlphaChannel();
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 33; ++x) a->GetScanLine(y)[x] = (x + y) % 5 == 0 ? 0 : 255;
  TIOParams p;
  p.GIF_Comments.Add("first line");
  p.GIF_Comments.Add("");
  p.GIF_Comments.Add(std::string(300, 'x'));
  p.GIF_DelayTime = 25;
  p.GIF_Action = ioGIF_RestorePrev;
  p.GIF_Interlaced = true;
  const auto data = WriteGif(b, p);
  EXPECT_TRUE(p.GIF_FlagTranspColor);
  const std::string f = dir.file("w.gif");
  lmrtest::WriteFileBytes(f, data);
  EXPECT_TRUE(SamePicture(PilDecodeOne(f), FromBitmap(b)));
  EXPECT_EQ(data[10], 0xF7) << "a 256-entry global table";
  GifWriteLoopExtension(f, 0, 0, 0);
  const auto text = lmrtest::RunToolOk("giftext", {f}).out;
  EXPECT_NE(text.find("Transparency on: yes"), std::string::npos) << text;
  EXPECT_NE(text.find("Transparent Index: 255"), std::string::npos) << text;
  EXPECT_NE(text.find("DelayTime: 25"), std::string::npos) << text;
  EXPECT_NE(text.find("Disposal Mode: 3"), std::string::npos) << text;
  EXPECT_NE(text.find("Image is Interlaced"), std::string::npos) << text;
  EXPECT_NE(text.find("GIF89 comment"), std::string::npos) << text;
  EXPECT_NE(text.find("GIF89 application block"), std::string::npos) << text;
  EXPECT_NE(lmrtest::RunToolOk("gifsicle", {"--info", f}).out.find("loop forever"), std::string::npos);
  TGifLoad back;
  ReadGif(data, back);
  ASSERT_EQ(back.Params.GIF_Comments.Count(), 3) << "two lines, the long one split in two sub-blocks";
  EXPECT_EQ(back.Params.GIF_Comments[0], "first line");
}

TEST(GifWrite, EveryDepthDecodesWithPil) {
  // Depths 1 to 8, plain and interlaced, with and without an alpha channel:
  // pictures of few enough colours come back from PIL pixel for pixel.
  lmrtest::TempDir dir;
  std::vector<std::string> files;
  std::vector<TRgba> expected;
  for (int depth = 1; depth <= 8; ++depth)
    for (int variant = 0; variant < 2; ++variant) {
      const bool alpha = variant == 1;
      TIEBitmap b;
      Picture(b, 23, 7 + depth, std::max(2, (1 << depth) - 1), depth);
      if (alpha)
        for (int y = 0; y < b.Height(); ++y) b.AlphaChannel()->GetScanLine(y)[(y * 5) % 23] = 0;
      TIOParams p;
      p.BitsPerSample = depth;
      p.GIF_Interlaced = (depth & 1) != 0;
      const std::string f = dir.file("d" + std::to_string(depth) + "-" + std::to_string(variant) + ".gif");
      lmrtest::WriteFileBytes(f, WriteGif(b, p));
      files.push_back(f);
      expected.push_back(FromBitmap(b));
    }
  const auto pil = PilDecode(files);
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(pil.count(files[i]), 1u) << files[i];
    EXPECT_TRUE(SamePicture(pil.at(files[i]), expected[i])) << files[i];
  }
}

TEST(GifWrite, TransparencyComesFromTheAlphaChannel) {
  // 1-bit image with alpha: transparent pixels (not white ones) are transparent.
  TIEBitmap bw(8, 2, ie1g);
  bw.GetScanLine(0)[0] = 0xF0;  // four white pixels
  bw.GetScanLine(1)[0] = 0xF0;
  TIEBitmap* a = bw.AlphaChannel();
  a->GetScanLine(1)[6] = 0;
  TIOParams p;
  p.BitsPerSample = 1;
  const auto d1 = WriteGif(bw, p);
  TGifLoad L1;
  ReadGif(d1, L1);
  ASSERT_TRUE(L1.Ok);
  TRgba got = FromBitmap(L1.Bitmap);
  EXPECT_EQ(got.At(0, 0)[0], 255) << "white stays white";
  EXPECT_EQ(got.At(0, 0)[3], 255) << "and opaque";
  EXPECT_EQ(got.At(6, 1)[3], 0) << "the transparent pixel";
  EXPECT_EQ(got.At(6, 0)[3], 255);

  // ie8p with alpha whose opaque pixels use index 255: they stay opaque.
  TIEBitmap p8(4, 1, ie8p);
  TRGB pal[256] = {};
  for (int i = 0; i < 256; ++i) pal[i] = IECreateRGB(uint8_t(i), uint8_t(255 - i), 3);
  p8.SetPalette(pal, 256);
  const uint8_t px[4] = {255, 1, 2, 255};
  std::memcpy(p8.GetScanLine(0), px, 4);
  p8.AlphaChannel()->GetScanLine(0)[1] = 0;
  TIOParams p2;
  const auto d2 = WriteGif(p8, p2);
  TGifLoad L2;
  ReadGif(d2, L2);
  got = FromBitmap(L2.Bitmap);
  EXPECT_EQ(got.At(0, 0)[3], 255);
  EXPECT_EQ(got.At(0, 0)[0], 255) << "colour of index 255 kept";
  EXPECT_EQ(got.At(3, 0)[3], 255);
  EXPECT_EQ(got.At(1, 0)[3], 0);

  // An ie8p picture written at 4 bits never stores indices past 15.
  TIEBitmap many(40, 1, ie8p);
  many.SetPalette(pal, 256);
  for (int x = 0; x < 40; ++x) many.GetScanLine(0)[x] = uint8_t(x * 6);
  TIOParams p3;
  p3.BitsPerSample = 4;
  const auto d3 = WriteGif(many, p3);
  TGifLoad L3;
  ReadGif(d3, L3, 0, true);
  ASSERT_TRUE(L3.Ok);
  for (int x = 0; x < 40; ++x) ASSERT_LT(L3.Bitmap.GetScanLine(0)[x], 16);
}

namespace {

// The colours of the opaque pixels of a picture.
size_t OpaqueColours(const TRgba& P) {
  std::set<uint32_t> c;
  for (int y = 0; y < P.H; ++y)
    for (int x = 0; x < P.W; ++x) {
      const uint8_t* p = P.At(x, y);
      if (p[3] != 0) c.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  return c.size();
}

// PIL's frames of full tables: each pixel an index of (x * 7 + y * 13 +
// seed) % entries, every entry a colour of its own (grey levels 0..254 for
// a grey table), the transparent entry among them.
constexpr const char* kFullTableGifs =
    "import sys\n"
    "from PIL import Image\n"
    "def frame(seed, transp, entries=256, grey=False):\n"
    "  im = Image.new('P', (48, 32))\n"
    "  pal = []\n"
    "  for i in range(entries):\n"
    "    if grey: pal += [255] * 3 if i == transp else [min(i, 254)] * 3\n"
    "    else: pal += [(i * 37 + seed) % 256, (i * 91 + 13 + seed * 7) % 256, (i * 53 + 101 + seed * 3) % 256]\n"
    "  im.putpalette(pal + [0] * (3 * (256 - entries)))\n"
    "  px = im.load()\n"
    "  for y in range(32):\n"
    "    for x in range(48): px[x, y] = (x * 7 + y * 13 + seed) % entries\n"
    "  return im\n"
    "d = sys.argv[1]\n"
    "frame(0, 255).save(d + '/index255.gif', transparency=255)\n"
    "frame(3, 17).save(d + '/index17.gif', transparency=17)\n"
    "frame(0, 255, grey=True).save(d + '/grey.gif', transparency=255)\n"
    "frame(1, 4, entries=16).save(d + '/depth4.gif', transparency=4)\n"
    "frame(0, 255).save(d + '/two.gif', save_all=True, append_images=[frame(5, 0)], disposal=2, duration=50,\n"
    "                   transparency=255, optimize=False)\n";

}  // namespace

// A frame whose opaque colours fit the table beside the transparent entry
// keeps them exactly, however many there are: colours under transparent
// pixels take no entry. Single frames loaded and saved through the front,
// each frame of a two-frame file, and a frame inserted into a file; read
// back by PIL.
TEST(GifWrite, OpaqueColoursThatFitAreKeptExactly) {
  lmrtest::TempDir dir;
  lmrtest::RunToolOk(lmrtest::kPython, {"-c", kFullTableGifs, dir.path()});
  const struct {
    const char* File;
    int Frame;
    size_t Colours;  // opaque colours of the frame
  } rows[] = {
      {"index255.gif", 0, 255},  // the transparent entry last
      {"index17.gif", 0, 255},   // and in the middle of the table
      {"grey.gif", 0, 255},      // grey levels (the grey-ramp path of the quantizer)
      {"depth4.gif", 0, 15},     // a 16-entry table
      {"two.gif", 0, 255},       // each frame of a multi-frame file
      {"two.gif", 1, 255},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.File) + " frame " + std::to_string(r.Frame));
    TDerorIrIO IO;
    IO.Params().SetImageIndex(r.Frame);
    ASSERT_TRUE(IO.LoadFromFile(dir.file(r.File), true)) << IO.LastError();
    const TRgba loaded = FromBitmap(*IO.GetIEBitmap());
    ASSERT_EQ(OpaqueColours(loaded), r.Colours) << "the fixture";
    const std::string saved = dir.file("saved-" + std::to_string(r.Frame) + "-" + r.File);
    IO.SaveToFile(saved);
    ASSERT_FALSE(IO.Aborting()) << IO.LastError();
    const TRgba back = PilDecodeOne(saved);
    EXPECT_TRUE(SamePicture(back, loaded));
    EXPECT_EQ(OpaqueColours(back), r.Colours);

    // The same frame inserted as the second frame of a file.
    const std::string host = dir.file("host-" + std::to_string(r.Frame) + "-" + r.File);
    TIEBitmap first;
    Picture(first, 48, 32, 3);
    TIOParams hp;
    lmrtest::WriteFileBytes(host, WriteGif(first, hp));
    TIOParams ip;
    ip.Assign(IO.Params());
    ip.SetImageIndex(1);
    TSilentProgress pr;
    ASSERT_EQ(InsertGifFile(host, *IO.GetIEBitmap(), ip, pr.Rec), 2) << pr.Rec.Reason;
    // The frame alone (PIL would compose it over the first one).
    lmrtest::RunToolOk("gifsicle", {"--explode", host, "-o", host + ".frame"});
    const TRgba inserted = PilDecodeOne(host + ".frame.001");
    EXPECT_TRUE(SamePicture(inserted, loaded));
    EXPECT_EQ(OpaqueColours(inserted), r.Colours);
  }

  // A 24-bit picture of 255 colours whose transparent pixels hold 200 other
  // colours: only the opaque ones are written.
  TIEBitmap b(64, 60, ie24RGB);
  TIEBitmap* a = b.AlphaChannel();
  TRandom rnd(7);
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const int k = (x + 64 * y) % 255;
      TRGB& c = reinterpret_cast<TRGB*>(b.GetScanLine(y))[x];
      c = IECreateRGB(uint8_t(k * 53), uint8_t(k * 29 + 7), uint8_t(255 - k * 11));
      if ((x + 2 * y) % 9 == 0) {
        a->GetScanLine(y)[x] = 0;
        c = IECreateRGB(uint8_t(rnd.Next() % 200), 1, 2);
      }
    }
  TIOParams p;
  const std::string f = dir.file("alpha.gif");
  lmrtest::WriteFileBytes(f, WriteGif(b, p));
  const TRgba want = FromBitmap(b);
  ASSERT_EQ(OpaqueColours(want), 255u);
  EXPECT_TRUE(SamePicture(PilDecodeOne(f), want));
}

TEST(GifFile, InsertDeleteAndLoop) {
  lmrtest::TempDir dir;
  const std::string f = dir.file("a.gif");
  TIEBitmap frames[3];
  for (int i = 0; i < 3; ++i) Picture(frames[i], 12, 9, 6, i);
  TIOParams p;
  lmrtest::WriteFileBytes(f, WriteGif(frames[0], p));
  for (int i = 1; i < 3; ++i) {
    p.SetImageIndex(i);
    TSilentProgress pr;
    EXPECT_EQ(InsertGifFile(f, frames[i], p, pr.Rec), i + 1);
    EXPECT_FALSE(pr.Aborting);
  }
  GifWriteLoopExtension(f, 0, 0, 0);
  GifWriteLoopExtension(f, 3, 0, 0);  // replaces the first one
  const auto bytes = lmrtest::ReadFileBytes(f);
  const std::string text(bytes.begin(), bytes.end());
  size_t count = 0;
  for (size_t pos = 0; (pos = text.find("NETSCAPE2.0", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 1u);
  EXPECT_NE(lmrtest::RunToolOk("gifsicle", {"--info", f}).out.find("loop count 3"), std::string::npos);
  EXPECT_EQ(GifDeleteFrame(f, -1, false), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(SamePicture(PilDecodeOne(f, i), FromBitmap(frames[i]))) << "frame " << i;

  // An index that cannot be honoured, or a target that is not a GIF: failure,
  // nothing changed.
  const auto before = lmrtest::ReadFileBytes(f);
  for (int bad : {7, -1}) {
    p.SetImageIndex(bad);
    TSilentProgress pr;
    EXPECT_EQ(InsertGifFile(f, frames[0], p, pr.Rec), 0) << bad;
    EXPECT_TRUE(pr.Aborting);
    EXPECT_NE(pr.Rec.Reason.find("cannot be inserted at index " + std::to_string(bad) + "; the file has 3 frames"),
              std::string::npos)
        << pr.Rec.Reason;
    EXPECT_EQ(lmrtest::ReadFileBytes(f), before);
  }
  // A file cut inside its last frame is not rewritten (the new frame would
  // land inside the cut block's data).
  const std::string damaged = dir.file("cut.gif");
  lmrtest::WriteFileBytes(damaged, std::vector<uint8_t>(before.begin(), before.end() - 20));
  p.SetImageIndex(1);
  TSilentProgress pd;
  EXPECT_EQ(InsertGifFile(damaged, frames[0], p, pd.Rec), 0);
  EXPECT_NE(pd.Rec.Reason.find("a damaged file is not rewritten"), std::string::npos) << pd.Rec.Reason;
  EXPECT_EQ(lmrtest::ReadFileBytes(damaged), std::vector<uint8_t>(before.begin(), before.end() - 20));
  // The reader and the deleter walk the blocks alike: the cut frame counts.
  TGifLoad D;
  ReadGif(lmrtest::ReadFileBytes(damaged), D, 2);
  EXPECT_EQ(D.Frames, 3);
  EXPECT_TRUE(D.Ok) << D.Reason;
  EXPECT_EQ(GifDeleteFrame(damaged, -1, false), 3);
  const std::string txt = dir.file("t.gif");
  lmrtest::WriteFileBytes(txt, std::string("not a gif at all"));
  p.SetImageIndex(0);
  TSilentProgress pr;
  EXPECT_EQ(InsertGifFile(txt, frames[0], p, pr.Rec), 0);
  EXPECT_TRUE(pr.Aborting);
  EXPECT_NE(pr.Rec.Reason.find("not a GIF file"), std::string::npos) << pr.Rec.Reason;
  EXPECT_EQ(GifDeleteFrame(txt, 0, true), 0);
  GifWriteLoopExtension(txt, 0, 0, 0);
  const std::string notGif = "not a gif at all";
  EXPECT_EQ(lmrtest::ReadFileBytes(txt), std::vector<uint8_t>(notGif.begin(), notGif.end()));

  // Insert at 0 (before the first frame), then delete frame 1 keeps 0 and 2.
  p.SetImageIndex(0);
  TSilentProgress pr0;
  EXPECT_EQ(InsertGifFile(f, frames[2], p, pr0.Rec), 4);
  EXPECT_TRUE(SamePicture(PilDecodeOne(f, 0), FromBitmap(frames[2])));
  EXPECT_EQ(GifDeleteFrame(f, 1, true), 3);
  EXPECT_TRUE(SamePicture(PilDecodeOne(f, 1), FromBitmap(frames[1])));
  GifWriteLoopExtension(f, 0, 20, 0);
  EXPECT_EQ(PilDecodeOne(f).W, 20) << "logical screen widened";
}

TEST(GifCompose, MatchesCoalesceAndSeekSteps) {
  IEClearGifScanCache();
  lmrtest::TempDir dir;
  const std::string anim = MakeAnimation(dir);
  const auto expected = Coalesced(dir, anim, 5);
  std::vector<TRgba> direct;
  for (int i = 0; i < 5; ++i) {
    TDerorIrIO IO;
    IO.Params().SetImageIndex(i);
    ASSERT_TRUE(IO.LoadFromFile(anim, true)) << "frame " << i;
    direct.push_back(FromBitmap(*IO.GetIEBitmap()));
    EXPECT_TRUE(SamePicture(direct.back(), expected[i])) << "frame " << i;
    EXPECT_EQ(IO.Params().ImageIndex(), i);
    EXPECT_EQ(IO.Params().ImageCount(), 5);
  }
  // Stepping with Seek gives the same pictures as direct loads.
  TDerorIrIO IO;
  ASSERT_TRUE(IO.LoadFromFile(anim, true));
  for (int i = 1; i < 5; ++i) {
    ASSERT_EQ(IO.Seek(ieioSeekNext), i);
    EXPECT_TRUE(SamePicture(FromBitmap(*IO.GetIEBitmap()), direct[i])) << "step to " << i;
  }
  ASSERT_EQ(IO.Seek(ieioSeekFirst), 0);
  EXPECT_TRUE(SamePicture(FromBitmap(*IO.GetIEBitmap()), direct[0]));

  // The corpus's disposal samples agree with -coalesce too.
  for (const char* name : {"dispose_bgnd.gif", "dispose_none.gif", "dispose_prev.gif"}) {
    const std::string f = lmrtest::CorpusPath(std::string("pillow/") + name);
    lmrtest::TempDir d2;
    TDerorIrIO probe;
    ASSERT_TRUE(probe.LoadFromFile(f, true));
    const int n = probe.Params().ImageCount();
    const auto co = Coalesced(d2, f, n);
    for (int i = 0; i < n; ++i) {
      TDerorIrIO one;
      one.Params().SetImageIndex(i);
      ASSERT_TRUE(one.LoadFromFile(f, true));
      EXPECT_TRUE(SamePicture(FromBitmap(*one.GetIEBitmap()), co[i])) << name << " frame " << i;
    }
  }
}

namespace {

// A single-image view that records where its current layer was put.
class TLayerView : public lmrtest::TFakeView {
public:
  void SetCurrentLayerPos(int X, int Y) override { Pos = {X, Y}; }
  std::pair<int, int> Pos{-1, -1};
};

}  // namespace

TEST(GifCompose, RawLoadAndBackground) {
  lmrtest::TempDir dir;
  const std::string anim = MakeAnimation(dir);
  TDerorIrIO IO;
  IO.Params().GIF_RAWLoad = true;
  IO.Params().SetImageIndex(1);
  ASSERT_TRUE(IO.LoadFromFile(anim, true));
  EXPECT_EQ(IO.GetIEBitmap()->Width(), 13) << "the frame alone";
  EXPECT_EQ(IO.Params().GIF_XPos, 5);
  EXPECT_EQ(IO.GetBackground(), TRGB2TColor(IO.Params().GIF_TranspColor));

  // In a view, the frame's layer goes to the frame's place on the screen;
  // a composed load leaves it alone.
  TLayerView view;
  TDerorIrIO VIO;
  VIO.SetAttachedDerorIr(&view);
  VIO.Params().GIF_RAWLoad = true;
  VIO.Params().SetImageIndex(2);
  ASSERT_TRUE(VIO.LoadFromFile(anim, true));
  EXPECT_EQ(view.Bitmap.Width(), 16);
  EXPECT_EQ(view.Pos, std::make_pair(12, 10));
  view.Pos = {-1, -1};
  VIO.Params().GIF_RAWLoad = false;
  ASSERT_TRUE(VIO.LoadFromFile(anim, true));
  EXPECT_EQ(view.Pos, std::make_pair(-1, -1));
  VIO.SetAttachedDerorIr(nullptr);
}

TEST(GifCompose, SteppingThroughALongAnimation) {
  // 500 small frames with moving positions, every disposal method and
  // transparency, built with our writer and inserter. Stepping with Seek
  // continues from the kept composite; it must show what direct loads show.
  IEClearGifScanCache();
  lmrtest::TempDir dir;
  const std::string f = dir.file("long.gif");
  const int n = 500;
  {
    TMemoryStream s;
    for (int i = 0; i < n; ++i) {
      TIEBitmap b;
      Picture(b, 8 + i % 5, 6 + i % 3, 7, i);
      if (i % 4 == 1) b.AlphaChannel()->GetScanLine(1)[2] = 0;
      TIOParams p;
      p.GIF_XPos = (i * 7) % 50;
      p.GIF_YPos = (i * 3) % 30;
      p.GIF_Action = TIEGIFAction(i % 4);
      p.GIF_Background = IECreateRGB(10, 20, 30);
      p.SetImageIndex(i);
      TSilentProgress pr;
      s.SetPosition(0);
      if (i == 0)
        WriteGifStream(s, b, p, pr.Rec);
      else
        ASSERT_EQ(InsertGifStream(s, b, p, pr.Rec), i + 1);
      ASSERT_FALSE(pr.Aborting);
    }
    s.SaveToFile(f);
  }
  GifWriteLoopExtension(f, 0, 60, 40);
  TDerorIrIO IO;
  ASSERT_TRUE(IO.LoadFromFile(f, true));
  std::vector<TRgba> stepped{FromBitmap(*IO.GetIEBitmap())};
  for (int i = 1; i < n; ++i) {
    ASSERT_EQ(IO.Seek(ieioSeekNext), i);
    stepped.push_back(FromBitmap(*IO.GetIEBitmap()));
  }
  for (int i : {1, 2, 3, 4, 5, 6, 250, 251, 498, 499}) {
    TDerorIrIO one;
    one.Params().SetImageIndex(i);
    ASSERT_TRUE(one.LoadFromFile(f, true));
    EXPECT_TRUE(SamePicture(FromBitmap(*one.GetIEBitmap()), stepped[i])) << "frame " << i;
  }
}

namespace {

// Offsets of a GIF's blocks: each frame's image separator and the byte after
// its data, the global table and the trailer (-1 when none).
struct TGifLayout {
  size_t Table = 0, TableBytes = 0;
  std::vector<size_t> Frames, FrameEnds;
  long Trailer = -1;
};
TGifLayout LayoutOf(const std::vector<uint8_t>& g) {
  TGifLayout L;
  L.Table = 13;
  L.TableBytes = (g[10] & 0x80) ? 3u * (2u << (g[10] & 7)) : 0;
  size_t p = L.Table + L.TableBytes;
  auto skipSubBlocks = [&](size_t q) {
    while (q < g.size() && g[q] != 0) q += g[q] + 1u;
    return q + 1;
  };
  while (p < g.size()) {
    if (g[p] == 0x21) {
      p = skipSubBlocks(p + 2);
    } else if (g[p] == 0x2C) {
      L.Frames.push_back(p);
      size_t q = p + 10;
      if (g[p + 9] & 0x80) q += 3u * (2u << (g[p + 9] & 7));
      p = skipSubBlocks(q + 1);
      L.FrameEnds.push_back(p);
    } else {
      if (g[p] == 0x3B) L.Trailer = long(p);
      break;
    }
  }
  return L;
}

}  // namespace

// Damaged animations load what they hold and say what is missing or was
// mended: a file cut inside a frame or between frames, a global colour table
// whose flag was cleared, frames without any table, a frame placed off the
// screen (each loaded exit 0 and silent before: fewer frames, a black or a
// blank picture).
TEST(GifRead, DamagedAnimationsSayWhatIsMissing) {
  IEClearGifScanCache();
  lmrtest::TempDir dir;
  lmrtest::RunToolOk(lmrtest::kPython, {"-c", "import sys\n"
         "from PIL import Image\n"
         "fr = []\n"
         "for i in range(3):\n"
         "    im = Image.new('P', (20, 10))\n"
         "    im.putpalette([v for c in range(256) for v in ((c * 40) % 256, (c * 90 + i * 50) % 256, (c * 7) % 256)])\n"
         "    im.putdata([(x + y + i) % 6 for y in range(10) for x in range(20)])\n"
         "    fr.append(im)\n"
         "fr[0].save(sys.argv[1], save_all=True, append_images=fr[1:], duration=50, loop=0)\n",
         dir.file("three.gif")});
  const std::vector<uint8_t> Whole = lmrtest::ReadFileBytes(dir.file("three.gif"));
  const TGifLayout L = LayoutOf(Whole);
  ASSERT_EQ(L.Frames.size(), 3u);
  ASSERT_GT(L.TableBytes, 0u);
  ASSERT_EQ(Whole[L.Frames[0] + 9] & 0x80, 0) << "frame 0 uses the global table";

  auto Cut = [](std::vector<uint8_t> g, size_t n) { return g.resize(n), g; };
  std::vector<uint8_t> FlagCleared = Whole;
  FlagCleared[10] &= 0x7F;
  std::vector<uint8_t> NoTable = FlagCleared;  // and the table's bytes gone
  NoTable.erase(NoTable.begin() + long(L.Table), NoTable.begin() + long(L.Table + L.TableBytes));
  std::vector<uint8_t> OffScreen = Whole;  // frame 0's left 32768
  OffScreen[L.Frames[0] + 1] = 0x00, OffScreen[L.Frames[0] + 2] = 0x80;
  std::vector<uint8_t> Tall = Whole;  // frame 0's height 32767, its data 10 rows
  Tall[L.Frames[0] + 7] = 0xFF, Tall[L.Frames[0] + 8] = 0x7F;
  std::vector<uint8_t> NoScreen = Whole;  // a screen 0 pixels wide
  NoScreen[6] = NoScreen[7] = 0;
  std::vector<uint8_t> BadVersion = Whole;  // "GIF89\0"
  BadVersion[5] = 0;

  // PIL's pictures of the whole file, and of the one without a table (grey
  // levels of the indices).
  lmrtest::WriteFileBytes(dir.file("notable.gif"), NoTable);
  const TRgba WholeFirst = PilDecodeOne(dir.file("three.gif"));
  const TRgba Grey = PilDecodeOne(dir.file("notable.gif"));
  struct TRow {
    const char* Why;
    std::vector<uint8_t> Data;
    int Count;            // frames counted
    const TRgba* First;   // the first picture, or null
    const char* Warning;
    bool Ended = false;   // of the kind "data ended early" (a length-less download fails on it)
  };
  const TRow Rows[] = {
      {"cut inside frame 2", Cut(Whole, L.FrameEnds[2] - 5), 3, &WholeFirst, "ends inside frame 2", true},
      {"cut between frames 1 and 2", Cut(Whole, L.FrameEnds[1]), 2, &WholeFirst, "without the trailer"},
      {"cut inside the extension before frame 2", Cut(Whole, L.FrameEnds[1] + 3), 2, &WholeFirst,
       "ends inside a block after frame 1", true},
      {"global table flag cleared", FlagCleared, 3, &WholeFirst, "colour table flag is cleared"},
      {"no colour table at all", NoTable, 3, &Grey, "no colour table"},
      {"frame 0 placed at left 32768", OffScreen, 3, &WholeFirst, "lies outside the 20 x 10 screen"},
      {"frame 0 of height 32767 with data for 10 rows", Tall, 3, &WholeFirst, "kept at the 10 rows"},
      {"a screen 0 pixels wide", NoScreen, 3, &WholeFirst,
       "the screen descriptor gives a screen of 0 x 10 pixels, which holds no picture; the frames are shown at their "
       "own size"},
      {"version 89 and a zero byte", BadVersion, 3, &WholeFirst,
       "the header's version \"89\\x00\" is neither 87a nor 89a"},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    const std::string F = dir.file("damaged.gif");
    lmrtest::WriteFileBytes(F, Row.Data);
    IEClearGifScanCache();
    TDerorIrIO IO;
    ASSERT_TRUE(IO.LoadFromFile(F, true)) << IO.LastError();
    EXPECT_EQ(IO.Params().ImageCount(), Row.Count);
    std::string All;
    for (const std::string& W : IO.LastWarnings()) All += W + "\n";
    EXPECT_NE(All.find(Row.Warning), std::string::npos) << All;
    const auto& Kinds = IO.LastWarningKinds();
    EXPECT_EQ(std::count(Kinds.begin(), Kinds.end(), TIEWarnKind::DataEnded) > 0, Row.Ended) << All;
    if (Row.First) {
      EXPECT_TRUE(SamePicture(FromBitmap(*IO.GetIEBitmap()), *Row.First));
    }
  }
  // The fixture: an 8-frame animation cut at half.
  TDerorIrIO IO;
  ASSERT_TRUE(IO.LoadFromFile(lmrtest::FixturePath("raster/anim8-cut-half.gif"), true));
  EXPECT_EQ(IO.Params().ImageCount(), 4);
  ASSERT_FALSE(IO.LastWarnings().empty());
  EXPECT_NE(IO.LastWarnings().front().find("ends inside frame 3"), std::string::npos) << IO.LastWarnings().front();
  // A whole file says nothing.
  TDerorIrIO Good;
  ASSERT_TRUE(Good.LoadFromFile(dir.file("three.gif"), true));
  EXPECT_TRUE(Good.LastWarnings().empty()) << Good.LastWarnings().front();
  // A version read from a damaged header is not written again; a known one is.
  for (const auto& [Read, Written] : {std::pair<std::string, std::string>{std::string("GIF89\0", 6), "GIF89a"},
                                      {"GIF87a", "GIF87a"}}) {
    TIEBitmap Pic;
    Picture(Pic, 4, 4, 2);
    TIOParams P;
    P.GIF_Version = Read;
    const std::vector<uint8_t> Saved = WriteGif(Pic, P);
    EXPECT_EQ(std::string(Saved.begin(), Saved.begin() + 6), Written);
  }
}

TEST(GifRead, TruncationsAndMutationsNeverCrash) {
  // Prefixes and random byte changes of a small animation and of the
  // corpus's GIF files: each read, frame composition and frame insertion
  // either works or fails through the abort flag, within the sanitizers,
  // without hanging and without large allocations (the frame size check).
  lmrtest::TempDir dir;
  std::vector<std::vector<uint8_t>> seeds = {lmrtest::ReadFileBytes(MakeAnimation(dir))};
  for (const auto& e : fs::directory_iterator(lmrtest::CorpusPath("pillow")))
    if (e.path().extension() == ".gif") seeds.push_back(lmrtest::ReadFileBytes(e.path().string()));
  ASSERT_GE(seeds.size(), 5u);
  TIEBitmap insert;
  Picture(insert, 5, 4, 3);
  auto tryAll = [&](const std::vector<uint8_t>& d, int idx, bool more) {
    TGifLoad L;
    ReadGif(d, L, idx, (idx & 1) != 0);
    if (L.Ok) {
      EXPECT_LE(int64_t(L.Bitmap.Width()) * L.Bitmap.Height(), int64_t(1) << 24);
    }
    if (!more) return;
    TIEMemStream s(d.data(), int64_t(d.size()));
    TDerorIrIO IO;
    IO.Params().SetImageIndex(idx);
    IO.LoadFromStreamGIF(s);
    TMemoryStream m;
    m.Bytes() = d;
    TIOParams p;
    p.SetImageIndex(idx);
    TSilentProgress pr;
    InsertGifStream(m, insert, p, pr.Rec);
  };
  TRandom rnd(99);
  for (const auto& data : seeds) {
    const int mutations = &data == &seeds[0] ? 3000 : 400;
    for (size_t len = 0; len < data.size(); len += 1 + len / 16) {
      const std::vector<uint8_t> cut(data.begin(), data.begin() + len);
      for (int idx : {0, 3}) tryAll(cut, idx, len % 4 == 0);
    }
    for (int i = 0; i < mutations; ++i) {
      auto m = data;
      for (int k = 0; k < 1 + int(rnd.Next() % 4); ++k) {
        // Changes near the start (screen, tables, descriptors) and anywhere.
        const size_t at = (rnd.Next() & 1) ? rnd.Next() % std::min<size_t>(m.size(), 1024) : rnd.Next() % m.size();
        m[at] = uint8_t(rnd.Next());
      }
      tryAll(m, int(rnd.Next() % 5), i % 8 == 0);
    }
  }
}

TEST(GifFile, InPlaceChangesAreAtomic) {
  // Inserting, deleting and the looping extension replace the file in one
  // step: when flushing or renaming the new content fails, each raises and
  // the file keeps every byte, with no temporary file left beside it.
  lmrtest::TempDir dir;
  const std::string f = dir.file("a.gif");
  TIEBitmap b;
  Picture(b, 12, 9, 6);
  TIOParams p;
  lmrtest::WriteFileBytes(f, WriteGif(b, p));
  p.SetImageIndex(1);
  TSilentProgress pr;
  ASSERT_EQ(InsertGifFile(f, b, p, pr.Rec), 2);
  const auto before = lmrtest::ReadFileBytes(f);
  for (TAtomicWriteStep failing : {awsFlush, awsRename}) {
    AtomicWriteFaultHook = [failing](TAtomicWriteStep s) { return s == failing; };
    TSilentProgress pi;
    p.SetImageIndex(0);
    EXPECT_ANY_THROW(InsertGifFile(f, b, p, pi.Rec));
    EXPECT_ANY_THROW(GifDeleteFrame(f, 0, true));
    EXPECT_ANY_THROW(GifWriteLoopExtension(f, 0, 100, 100));
    AtomicWriteFaultHook = nullptr;
    EXPECT_EQ(lmrtest::ReadFileBytes(f), before);
  }
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
}
