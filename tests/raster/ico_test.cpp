// ICO and CUR readers and writers, against icoutils (icotool) and PIL.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "codecs/raster/ieico.h"
#include "platform/bitmap/ieicofmt.h"
#include "platform/rtl/bytereader.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "rasterhelpers.h"
#include "record/iecodecs.h"

using namespace rastertest;
namespace fs = std::filesystem;

namespace {

// ---- reading ----

struct TIcoLoad {
  TIEBitmap Bitmap;
  TIOParams Params;
  bool Ok = false;
  bool MaskReturned = false;
  std::string Reason;
  std::vector<std::string> Warnings;
};

enum class TKind { Icon, Cursor };

struct TReadOptions {
  TKind Kind = TKind::Icon;
  int Index = 0;
  bool Preview = false;
  bool IgnoreAlpha = false;
  uint8_t Padded = ieicoPaddedKeep;
  bool Native = false;
  bool Resource = false;
};

// Reads as the front does: a returned mask goes into the alpha channel.
void ReadIcon(const std::vector<uint8_t>& Data, TIcoLoad& L, const TReadOptions& O = {}) {
  TIEMemStream s(Data.data(), int64_t(Data.size()));
  TSilentProgress pr;
  TIEMaskPtr mask;
  L.Params.SetImageIndex(O.Index);
  L.Params.NativePixelFormat = O.Native;
  L.Params.IsResource = O.Resource;
  if (O.Kind == TKind::Icon)
    ReadIcoStream(s, L.Bitmap, L.Params, O.Preview, pr.Rec, mask, O.IgnoreAlpha, O.Padded);
  else
    ReadCurStream(s, L.Bitmap, L.Params, O.Preview, pr.Rec, mask, O.IgnoreAlpha);
  L.MaskReturned = mask != nullptr;
  if (mask) L.Bitmap.CopyFromTIEMask(*mask);
  L.Ok = !pr.Aborting;
  L.Reason = pr.Rec.Reason;
  L.Warnings = pr.Rec.Warnings;
}

std::vector<uint8_t> Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
std::vector<uint8_t> Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
void Append(std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { a.insert(a.end(), b.begin(), b.end()); }

// One image of a hand-built file: its directory fields and its data.
struct THandImage {
  uint8_t W = 0, H = 0, Colors = 0, Reserved = 0;
  uint16_t PlanesOrX = 1, BitsOrY = 0;
  std::vector<uint8_t> Data;
};

std::vector<uint8_t> HandFile(uint16_t Type, const std::vector<THandImage>& Images) {
  std::vector<uint8_t> f;
  Append(f, Le16(0));
  Append(f, Le16(Type));
  Append(f, Le16(uint16_t(Images.size())));
  uint32_t offset = uint32_t(6 + 16 * Images.size());
  for (const auto& im : Images) {
    f.insert(f.end(), {im.W, im.H, im.Colors, im.Reserved});
    Append(f, Le16(im.PlanesOrX));
    Append(f, Le16(im.BitsOrY));
    Append(f, Le32(uint32_t(im.Data.size())));
    Append(f, Le32(offset));
    offset += uint32_t(im.Data.size());
  }
  for (const auto& im : Images) Append(f, im.Data);
  return f;
}

// A bitmap image: 40-byte header (height as given, normally twice the
// image's), table, XOR rows, AND rows.
std::vector<uint8_t> HandDib(int32_t W, int32_t H2, uint16_t Bits, const std::vector<uint8_t>& Table,
                             const std::vector<uint8_t>& Xor, const std::vector<uint8_t>& And) {
  std::vector<uint8_t> d;
  for (auto v : {Le32(40), Le32(uint32_t(W)), Le32(uint32_t(H2))}) Append(d, v);
  Append(d, Le16(1));
  Append(d, Le16(Bits));
  for (int i = 0; i < 6; ++i) Append(d, Le32(0));
  Append(d, Table);
  Append(d, Xor);
  Append(d, And);
  return d;
}

std::vector<uint8_t> Table(std::initializer_list<TRGB> Colors) {
  std::vector<uint8_t> t;
  for (const TRGB& c : Colors) t.insert(t.end(), {c.b, c.g, c.r, 0});
  return t;
}

const TRGB kBlack = IECreateRGB(0, 0, 0), kWhite = IECreateRGB(255, 255, 255), kRed = IECreateRGB(255, 0, 0),
           kBlue = IECreateRGB(0, 0, 255);

// A 32-bit image of W x H whose alpha is Alpha(x, y) (rows bottom first as
// stored), colours from the position, AND mask all zero.
template <typename F>
std::vector<uint8_t> Dib32(int W, int H, F Alpha) {
  std::vector<uint8_t> x, a(size_t(IERowLength(W, 1) * H), 0);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) x.insert(x.end(), {uint8_t(c * 7), uint8_t(r * 5), 200, uint8_t(Alpha(c, H - 1 - r))});
  return HandDib(W, 2 * H, 32, {}, x, a);
}

// Count 32-bit pixels of grey 128 with alpha Alpha.
std::vector<uint8_t> Grey32(int Count, uint8_t Alpha) {
  std::vector<uint8_t> v;
  for (int i = 0; i < Count; ++i) v.insert(v.end(), {0x80, 0x80, 0x80, Alpha});
  return v;
}

// ---- independent decoding: icotool extracts, PIL decodes ----

// Every image of File as icotool extracts it (PNG files in directory
// order); empty when icotool refuses any image of the file.
std::vector<std::string> IcotoolExtract(const std::string& File, lmrtest::TempDir& Dir) {
  const std::string stem = fs::path(File).stem().string();
  const std::string out = Dir.file("x_" + stem + "_" + fs::path(File).extension().string().substr(1));
  fs::create_directories(out);
  if (lmrtest::RunTool("icotool", {"-x", "-o", out, File}).exitCode != 0) return {};
  std::vector<std::string> pngs;
  for (int i = 1;; ++i) {
    std::string found;
    for (const auto& e : fs::directory_iterator(out))
      if (e.path().filename().string().starts_with(stem + "_" + std::to_string(i) + "_")) found = e.path().string();
    if (found.empty()) break;
    pngs.push_back(found);
  }
  return pngs;
}

// Every image of an icon file in directory order, decoded by PIL (which
// sorts its entries, so they are matched by their data offsets).
std::vector<TRgba> PilIconFrames(const std::string& File) {
  lmrtest::TempDir dir;
  const std::string script =
      "import sys, struct\n"
      "from PIL import IcoImagePlugin\n"
      "path, out = sys.argv[1], sys.argv[2]\n"
      "data = open(path, 'rb').read()\n"
      "ico = IcoImagePlugin.IcoFile(open(path, 'rb'))\n"
      "for i in range(struct.unpack('<H', data[4:6])[0]):\n"
      "    offset = struct.unpack('<I', data[6 + 16 * i + 12:6 + 16 * i + 16])[0]\n"
      "    j = [e['offset'] for e in ico.entry].index(offset)\n"
      "    ico.frame(j).save('%s/%d.png' % (out, i))\n"
      "    print('%s/%d.png' % (out, i))\n";
  const auto r = lmrtest::RunToolOk(lmrtest::kPython, {"-c", script, File, dir.path()});
  std::vector<std::string> pngs;
  std::stringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) pngs.push_back(line);
  const auto decoded = PilDecode(pngs);
  std::vector<TRgba> frames;
  for (const auto& f : pngs) frames.push_back(decoded.at(f));
  return frames;
}

int IcotoolCount(const std::string& File) {
  const auto r = lmrtest::RunToolOk("icotool", {"-l", File});
  return int(std::count(r.out.begin(), r.out.end(), '\n'));
}

// Alpha exact, colours where the pixel is not fully transparent.
::testing::AssertionResult SameRgba(const TRgba& A, const TRgba& B, int Tolerance = 0) {
  if (A.W != B.W || A.H != B.H)
    return ::testing::AssertionFailure() << "size " << A.W << "x" << A.H << " vs " << B.W << "x" << B.H;
  for (int y = 0; y < A.H; ++y)
    for (int x = 0; x < A.W; ++x) {
      const uint8_t *a = A.At(x, y), *b = B.At(x, y);
      if (a[3] != b[3])
        return ::testing::AssertionFailure() << "alpha at " << x << "," << y << ": " << int(a[3]) << " vs "
                                             << int(b[3]);
      if (a[3] == 0) continue;
      for (int c = 0; c < 3; ++c)
        if (std::abs(a[c] - b[c]) > Tolerance)
          return ::testing::AssertionFailure() << "pixel at " << x << "," << y << " channel " << c << ": "
                                               << int(a[c]) << " vs " << int(b[c]);
    }
  return ::testing::AssertionSuccess();
}

// Source pictures written by PIL: Colors colours in a pattern, every fifth
// pixel transparent (Cut), or an alpha gradient (Gradient).
std::string MakePng(lmrtest::TempDir& Dir, const std::string& Name, int W, int H, int Colors,
                    const std::string& Alpha) {
  const std::string out = Dir.file(Name + ".png");
  const std::string script =
      "import sys, random\n"
      "from PIL import Image\n"
      "out, w, h, n, alpha = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]\n"
      "random.seed(n)\n"
      "cols = [(random.randrange(256), random.randrange(256), random.randrange(256)) for _ in range(n)]\n"
      "if n == 2: cols = [(0, 0, 0), (255, 255, 255)]\n"
      "im = Image.new('RGBA', (w, h))\n"
      "for y in range(h):\n"
      "    for x in range(w):\n"
      "        a = 255\n"
      "        if alpha == 'cut' and (x + y) % 5 == 0: a = 0\n"
      "        if alpha == 'gradient': a = (x * 255) // max(1, w - 1)\n"
      "        im.putpixel((x, y), cols[(x // 3 + y // 2 + x * y) % n] + (a,))\n"
      "im.save(out)\n";
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c", script, out, std::to_string(W), std::to_string(H), std::to_string(Colors), Alpha});
  return out;
}

// ---- writing ----

std::vector<uint8_t> WriteIco(TIEBitmap& B, TIOParams& P, const std::vector<TIOICOSize>& Sizes,
                              const std::vector<int32_t>& Bits, std::string* Reason = nullptr) {
  TMemoryStream s;
  TSilentProgress pr;
  WriteIcoStream(s, B, P, pr.Rec, Sizes.data(), Bits.data(), int32_t(Sizes.size()));
  if (Reason) *Reason = pr.Rec.Reason;
  else EXPECT_FALSE(pr.Aborting) << pr.Rec.Reason;
  return s.Bytes();
}

// A picture with a few colours; alpha 0 on a diagonal band, 128 on another.
void Picture(TIEBitmap& b, int w, int h, int colours, bool alpha) {
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int k = (x / 3 + y / 2) % colours;
      TRGB* row = reinterpret_cast<TRGB*>(b.GetScanLine(y));
      row[x] = IECreateRGB(uint8_t(k * 37), uint8_t(255 - k * 17), uint8_t(k * 91));
    }
  if (!alpha) return;
  TIEBitmap* a = b.AlphaChannel();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) a->GetScanLine(y)[x] = (x + y) % 7 == 0 ? 0 : (x + y) % 7 == 3 ? 128 : 255;
  a->SyncFull();
}

ieico::TIcoEntry EntryOf(const std::vector<uint8_t>& File, int i) {
  TIEByteReader r(File.data() + 6 + 16 * i, 16);
  return ieico::ParseIcoEntry(r);
}

ieico::TDibHeader DibOf(const std::vector<uint8_t>& File, int i) {
  const auto e = EntryOf(File, i);
  TIEByteReader r(File.data() + e.DataOffset, 40);
  return ieico::ParseDibHeader(r);
}

// Checks a file we wrote: icotool lists Count images, and each reads with
// ours as PIL decodes it (icotool misplaces the pixels of 24-bit rows that
// need padding, so PIL is the reference). Returns our loads.
std::vector<std::unique_ptr<TIcoLoad>> CheckWritten(const std::vector<uint8_t>& File, int Count) {
  lmrtest::TempDir dir;
  const std::string path = dir.file("written.ico");
  lmrtest::WriteFileBytes(path, File);
  EXPECT_EQ(IcotoolCount(path), Count);
  const auto pil = PilIconFrames(path);
  EXPECT_EQ(int(pil.size()), Count);
  std::vector<std::unique_ptr<TIcoLoad>> loads;
  for (int i = 0; i < Count && i < int(pil.size()); ++i) {
    loads.push_back(std::make_unique<TIcoLoad>());
    TIcoLoad& L = *loads.back();
    ReadIcon(File, L, {.Index = i});
    EXPECT_TRUE(L.Ok) << "image " << i << ": " << L.Reason;
    EXPECT_TRUE(SameRgba(FromBitmap(L.Bitmap), pil[size_t(i)])) << "image " << i;
  }
  return loads;
}

// A stream that takes at most Limit bytes in all (a full disk).
class TShortStream : public TMemoryStream {
 public:
  explicit TShortStream(int64_t Limit) : fLimit(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t Room = std::max<int64_t>(0, fLimit - Position());
    return TMemoryStream::Write(Buffer, std::min(Count, Room));
  }

 private:
  int64_t fLimit;
};

}  // namespace

// ===========================================================================
// Content tests and counts

TEST(IcoDetect, DirectoryRules) {
  const THandImage img{16, 16, 0, 0, 1, 32, Dib32(16, 16, [](int, int) { return 255; })};
  auto good = HandFile(1, {img});
  auto cursor = HandFile(2, {img, img});
  auto zeroCount = good;
  zeroCount[4] = 0;
  auto reserved = good;
  reserved[6 + 3] = 1;
  auto intoDirectory = good;
  intoDirectory[6 + 12] = 10;  // data offset 10 lies inside the directory
  auto longDirectory = good;
  longDirectory[4] = 0xD0;  // 2000 entries
  longDirectory[5] = 0x07;
  auto emptySize = good;
  std::fill(emptySize.begin() + 6 + 8, emptySize.begin() + 6 + 12, 0);
  struct Row {
    const char* Why;
    std::vector<uint8_t> Data;
    bool Ico;
    int32_t CurCount;
  };
  const Row rows[] = {
      {"a plain icon", good, true, -1},
      {"a cursor of two images", cursor, false, 2},
      {"count 0", zeroCount, false, -1},
      {"a reserved byte of 1", reserved, false, -1},
      {"an image inside the directory", intoDirectory, false, -1},
      {"an image of 0 bytes", emptySize, false, -1},
      {"22 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 22), false, -1},
      {"a directory longer than the stream", longDirectory, false, -1},
  };
  for (const Row& r : rows) {
    TIEMemStream s(r.Data.data(), int64_t(r.Data.size()));
    s.SetPosition(0);
    EXPECT_EQ(IsIcoStream(s), r.Ico) << r.Why;
    EXPECT_EQ(CurImageCount(s), r.CurCount) << r.Why;
    EXPECT_EQ(IsCurStream(s), r.CurCount >= 0) << r.Why;
    EXPECT_EQ(s.Position(), 0) << r.Why;
  }
}

TEST(IcoDetect, ImageCountOfIconsAndBitmaps) {
  // The icon reader reads a bitmap file as one image, so the count of a
  // bitmap file is 1, not a word of its file size.
  std::vector<uint8_t> bmp = {'B', 'M', 0x36, 0x10, 0x07, 0x00};
  bmp.resize(64, 0);
  const THandImage img{16, 16, 0, 0, 1, 32, Dib32(16, 16, [](int, int) { return 255; })};
  auto three = HandFile(1, {img, img, img});
  for (auto& [data, count] : std::vector<std::pair<std::vector<uint8_t>, int>>{{bmp, 1}, {three, 3}, {{0, 0, 1}, 0}}) {
    TIEMemStream s(data.data(), int64_t(data.size()));
    EXPECT_EQ(IcoImageCount(s), count);
    EXPECT_EQ(s.Position(), 0);
  }
}

// ===========================================================================
// Readers against icotool

TEST(IcoRead, FilesAgainstIcotool) {
  // Every image of the corpus icons and cursors and of icotool's own files
  // at each depth (with transparency, and a cursor with a hot spot) decodes
  // as icotool extracts it, alpha exact. Images stored as PNG need the PNG
  // reader; without it they fail with their reason.
  lmrtest::TempDir dir;
  std::vector<std::string> files;
  for (const char* f : {"black_and_white.ico", "hopper.ico", "hopper_mask.ico", "pillow.ico", "python.ico",
                        "deerstalker.cur"})
    files.push_back(lmrtest::CorpusPath(std::string("pillow/") + f));
  struct Gen {
    const char* Name;
    int W, H, Colors;
    const char* Alpha;
    std::vector<std::string> Args;
  };
  const Gen gens[] = {
      {"b1", 16, 16, 2, "cut", {"-b", "1"}},
      {"b4", 13, 11, 15, "cut", {"-b", "4"}},
      {"b8", 32, 32, 200, "cut", {"-b", "8"}},
      {"b24", 48, 48, 1000, "cut", {"-b", "24"}},
      {"b32", 32, 20, 1000, "gradient", {"-b", "32"}},
      {"raw", 24, 24, 1000, "gradient", {"-r"}},
      {"cur8", 32, 32, 100, "cut", {"--cursor", "-X", "5", "-Y", "9", "-b", "8"}},
  };
  for (const Gen& g : gens) {
    const std::string png = MakePng(dir, g.Name, g.W, g.H, g.Colors, g.Alpha);
    const std::string out = dir.file(std::string(g.Name) + (g.Args[0] == "--cursor" ? ".cur" : ".ico"));
    std::vector<std::string> args = {"-c", "-o", out};
    args.insert(args.end(), g.Args.begin(), g.Args.end());
    args.push_back(png);  // also the value of -r
    lmrtest::RunToolOk("icotool", args);
    files.push_back(out);
  }
  // ImageMagick's icons: several sizes at 32 bits, and two colours at 1 bit.
  lmrtest::RunToolOk("/usr/bin/convert", {MakePng(dir, "im", 40, 40, 1000, "gradient"), "-define",
                                          "icon:auto-resize=48,32,16", dir.file("im.ico")});
  lmrtest::RunToolOk("/usr/bin/convert",
                     {MakePng(dir, "im2", 16, 16, 2, "none"), "-colors", "2", "-type", "Palette", dir.file("im2.ico")});
  files.push_back(dir.file("im.ico"));
  files.push_back(dir.file("im2.ico"));
  // First every image as the tools see it, decoded by PIL in one go.
  // icotool refuses files whose directory sizes disagree with the images
  // (hopper_mask.ico, pillow.ico); PIL reads those itself.
  std::vector<std::vector<std::string>> extracted;
  std::vector<std::string> pngs;
  for (const std::string& f : files) {
    extracted.push_back(IcotoolExtract(f, dir));
    pngs.insert(pngs.end(), extracted.back().begin(), extracted.back().end());
  }
  const auto reference = PilDecode(pngs);
  int compared = 0, png = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    const std::string& f = files[k];
    const auto data = lmrtest::ReadFileBytes(f);
    const bool cursor = f.ends_with(".cur");
    const std::vector<TRgba> own = extracted[k].empty() ? PilIconFrames(f) : std::vector<TRgba>();
    const int n = extracted[k].empty() ? int(own.size()) : int(extracted[k].size());
    ASSERT_GE(n, 1) << f;
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(f + " image " + std::to_string(i));
      TIcoLoad L;
      ReadIcon(data, L, {.Kind = cursor ? TKind::Cursor : TKind::Icon, .Index = i});
      if (L.Params.ICO_Format == ieifPNG) ++png;
      if (L.Params.ICO_Format == ieifPNG && IECodecs.ReadPngStream == nullptr) {
        EXPECT_FALSE(L.Ok);
        EXPECT_NE(L.Reason.find("is stored as PNG, and no PNG reader is available"), std::string::npos) << L.Reason;
        continue;
      }
      ASSERT_TRUE(L.Ok) << L.Reason;
      EXPECT_EQ(L.Params.ImageCount(), n);
      const TRgba& want = extracted[k].empty() ? own[size_t(i)] : reference.at(extracted[k][size_t(i)]);
      EXPECT_TRUE(SameRgba(FromBitmap(L.Bitmap), want));
      ++compared;
    }
  }
  EXPECT_GE(compared, 16);
  EXPECT_GE(png, 1);
}

TEST(IcoRead, DirectoryParameters) {
  // Sizes and depths of every entry, the format of the chosen one, and a
  // cursor's hot spot (also from a parameters-only read).
  lmrtest::TempDir dir;
  const std::string a = MakePng(dir, "a", 16, 16, 12, "cut"), b = MakePng(dir, "b", 32, 32, 200, "cut"),
                    c = MakePng(dir, "c", 48, 48, 1000, "gradient");
  const std::string ico = dir.file("multi.ico"), cur = dir.file("hot.cur");
  lmrtest::RunToolOk("icotool", {"-c", "-o", ico, "-b", "4", a, "-b", "8", b, "-b", "32", c});
  lmrtest::RunToolOk("icotool", {"-c", "--cursor", "-X", "11", "-Y", "4", "-b", "32", "-o", cur, c});
  TIcoLoad L;
  ReadIcon(lmrtest::ReadFileBytes(ico), L, {.Index = 2, .Preview = true});
  ASSERT_TRUE(L.Ok) << L.Reason;
  EXPECT_EQ(L.Params.ImageCount(), 3);
  EXPECT_EQ(L.Params.ICO_Sizes[0], (TIOICOSize{16, 16}));
  EXPECT_EQ(L.Params.ICO_Sizes[2], (TIOICOSize{48, 48}));
  EXPECT_EQ(L.Params.ICO_Sizes[3], (TIOICOSize{0, 0}));
  EXPECT_EQ(L.Params.ICO_BitCount[0], 4);
  EXPECT_EQ(L.Params.ICO_BitCount[1], 8);
  EXPECT_EQ(L.Params.ICO_BitCount[2], 32);
  EXPECT_EQ(L.Params.ICO_Format, ieifICO);
  EXPECT_EQ(L.Params.Width(), 48);
  EXPECT_EQ(L.Params.BitsPerSample, 8);
  EXPECT_EQ(L.Params.SamplesPerPixel, 4);
  EXPECT_TRUE(L.Bitmap.IsEmpty());
  TIcoLoad C;
  ReadIcon(lmrtest::ReadFileBytes(cur), C, {.Kind = TKind::Cursor, .Preview = true});
  ASSERT_TRUE(C.Ok) << C.Reason;
  EXPECT_EQ(C.Params.CUR_XHotSpot, 11);
  EXPECT_EQ(C.Params.CUR_YHotSpot, 4);
}

TEST(IcoRead, SizeDepthAndTransparencyRules) {
  // 16 x 16 pixels, 1 bit: AND mask on the left half; XOR bits black left,
  // white right; palette black, white.
  std::vector<uint8_t> x1, a1;
  for (int r = 0; r < 16; ++r) {
    Append(x1, {0x00, 0xFF, 0, 0});
    Append(a1, {0xFF, 0x00, 0, 0});
  }
  const auto oneBit = HandDib(16, 32, 1, Table({kBlack, kWhite}), x1, a1);
  // The same with the palette the other way round: the picture is the same.
  std::vector<uint8_t> x1i;
  for (int r = 0; r < 16; ++r) Append(x1i, {0xFF, 0x00, 0, 0});
  const auto oneBitInv = HandDib(16, 32, 1, Table({kWhite, kBlack}), x1i, a1);
  // A 4-bit image of width 5: pixels 0..4 of each row are indices 1,2,1,2,1;
  // the low nibble after the last pixel holds 15, which must not show.
  std::vector<uint8_t> x4, a4;
  for (int r = 0; r < 3; ++r) {
    Append(x4, {0x12, 0x12, 0x1F, 0});
    Append(a4, {0x08, 0, 0, 0});  // pixel 4 transparent
  }
  std::vector<TRGB> pal(16, kBlack);
  pal[1] = kRed;
  pal[2] = kBlue;
  pal[15] = IECreateRGB(0, 255, 0);
  std::vector<uint8_t> t4;
  for (const TRGB& c : pal) t4.insert(t4.end(), {c.b, c.g, c.r, 0});
  const auto fourBit = HandDib(5, 6, 4, t4, x4, a4);

  struct Row {
    const char* Why;
    THandImage Image;
    int W, H;
    std::vector<std::pair<std::pair<int, int>, std::array<uint8_t, 4>>> Pixels;  // (x, y) -> RGBA
  };
  const Row rows[] = {
      {"1 bit: transparent black pixels take the white background",
       {16, 16, 2, 0, 1, 1, oneBit}, 16, 16, {{{0, 0}, {255, 255, 255, 0}}, {{8, 5}, {255, 255, 255, 255}}}},
      {"1 bit, palette white then black: the same picture",
       {16, 16, 2, 0, 1, 1, oneBitInv}, 16, 16, {{{0, 0}, {255, 255, 255, 0}}, {{8, 5}, {255, 255, 255, 255}}}},
      {"4 bits, odd width: five pixels, background for the transparent one",
       {5, 3, 16, 0, 1, 4, fourBit}, 5, 3,
       {{{0, 0}, {255, 0, 0, 255}}, {{3, 2}, {0, 0, 255, 255}}, {{4, 1}, {255, 255, 255, 0}}}},
      {"directory 32 x 32, header 16 x 32: the header's size",
       {32, 32, 2, 0, 1, 1, oneBit}, 16, 16, {}},
      {"directory 16 x 32 repeating the header's doubled height, rows of 16: 16 x 16",
       {16, 32, 2, 0, 1, 1, oneBit}, 16, 16, {{{0, 0}, {255, 255, 255, 0}}, {{8, 15}, {255, 255, 255, 255}}}},
      {"32-bit with all alpha 0: the AND mask decides",
       {4, 4, 0, 0, 1, 32, HandDib(4, 8, 32, {}, Grey32(16, 0), {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
       4, 4, {{{0, 3}, {128, 128, 128, 0}}, {{1, 3}, {128, 128, 128, 255}}, {{0, 0}, {128, 128, 128, 255}}}},
      {"32-bit with real alpha ignores the AND mask",
       {4, 4, 0, 0, 1, 32, HandDib(4, 8, 32, {}, Grey32(16, 128), std::vector<uint8_t>(16, 0xFF))},
       4, 4, {{{0, 3}, {128, 128, 128, 128}}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Why);
    TIcoLoad L;
    ReadIcon(HandFile(1, {r.Image}), L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    ASSERT_EQ(L.Bitmap.Width(), r.W);
    ASSERT_EQ(L.Bitmap.Height(), r.H);
    const TRgba p = FromBitmap(L.Bitmap);
    for (const auto& [xy, rgba] : r.Pixels) {
      const uint8_t* q = p.At(xy.first, xy.second);
      EXPECT_EQ(std::vector<uint8_t>(q, q + 4), std::vector<uint8_t>(rgba.begin(), rgba.end()))
          << "at " << xy.first << "," << xy.second;
    }
  }
}

// Images whose bitmap header is a later, longer version (124 or 108 bytes,
// as BMP files carry them) read from after the header the header's size
// gives: the same picture as PIL gives. The bitmaps are ImageMagick's BMP
// files (32 bits with alpha and colour masks, 24 bits) turned into icon
// images; the 108-byte form is the 124-byte one without its last 16 bytes.
TEST(IcoRead, LongerBitmapHeadersAgainstPil) {
  lmrtest::TempDir Dir;
  const std::string Bmp32 = Dir.file("a32.bmp"), Bmp24 = Dir.file("a24.bmp");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "7x5", "xc:none", "-fill", "rgba(255,0,0,0.5)", "-draw",
                                          "point 1,1", "-fill", "blue", "-draw", "point 3,2", "-fill", "lime",
                                          "-draw", "line 0,4 6,4", Bmp32});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "7x5", "gradient:red-blue", "-type", "truecolor", Bmp24});
  // A BMP file as an icon image: header of HeaderSize bytes, height
  // doubled, the pixels, an AND mask of zeros.
  auto IconImage = [](const std::vector<uint8_t>& Bmp, uint32_t HeaderSize) {
    TIEByteReader R(Bmp.data(), Bmp.size());
    R.Skip(10);
    const uint32_t Pixels = R.U32LE(), Size = R.U32LE(), W = R.U32LE(), H = R.U32LE();
    EXPECT_EQ(Size, 124u) << "ImageMagick wrote another header";
    std::vector<uint8_t> D(Bmp.begin() + 14, Bmp.begin() + 14 + HeaderSize);
    IEPutLE32(D.data(), HeaderSize);
    IEPutLE32(D.data() + 8, 2 * H);
    D.insert(D.end(), Bmp.begin() + Pixels, Bmp.end());
    D.resize(D.size() + size_t(IERowLength(int(W), 1) * H), 0);
    return THandImage{uint8_t(W), uint8_t(H), 0, 0, 1, uint16_t(IEGetLE16(Bmp.data() + 28)), D};
  };
  for (const std::string& Bmp : {Bmp32, Bmp24})
    for (uint32_t HeaderSize : {124u, 108u}) {
      SCOPED_TRACE(Bmp + " with a " + std::to_string(HeaderSize) + "-byte header");
      const auto File = HandFile(1, {IconImage(lmrtest::ReadFileBytes(Bmp), HeaderSize)});
      const std::string Path = Dir.file("v" + std::to_string(HeaderSize) + ".ico");
      lmrtest::WriteFileBytes(Path, File);
      const auto Pil = PilIconFrames(Path);
      ASSERT_EQ(Pil.size(), 1u);
      TIcoLoad L;
      ReadIcon(File, L);
      ASSERT_TRUE(L.Ok) << L.Reason;
      EXPECT_TRUE(SameRgba(FromBitmap(L.Bitmap), Pil[0]));
    }
  // A header shorter than 40 bytes has another layout; one longer than the
  // data is cut.
  auto Short = HandDib(4, 8, 32, {}, Grey32(16, 255), std::vector<uint8_t>(16, 0));
  IEPutLE32(Short.data(), 12);
  auto Long = Short;
  IEPutLE32(Long.data(), 4000);
  const std::pair<std::vector<uint8_t>, const char*> Broken[] = {
      {Short, "ICO: image 0 has a bitmap header of 12 bytes; headers of 40 bytes or more are read"},
      {Long, "ICO: the stream ends within the 4000-byte bitmap header of image 0"},
  };
  for (const auto& [Dib, Reason] : Broken) {
    TIcoLoad L;
    ReadIcon(HandFile(1, {{4, 4, 0, 0, 1, 32, Dib}}), L);
    EXPECT_FALSE(L.Ok);
    EXPECT_EQ(L.Reason, Reason);
  }
}

TEST(IcoRead, NativePaletteAndResourceForm) {
  std::vector<uint8_t> x8(16 * 2, 3), a8(4 * 2, 0);
  std::vector<uint8_t> t8(256 * 4, 0);
  t8[3 * 4 + 2] = 200;  // entry 3: red 200
  const auto dib = HandDib(16, 4, 8, t8, x8, a8);
  TIcoLoad N;
  ReadIcon(HandFile(1, {{16, 2, 0, 0, 1, 8, dib}}), N, {.Native = true});
  ASSERT_TRUE(N.Ok) << N.Reason;
  EXPECT_EQ(N.Bitmap.PixelFormat(), ie8p);
  EXPECT_EQ(N.Bitmap.GetScanLine(1)[7], 3);
  EXPECT_EQ(N.Bitmap.GetPalette()[3], IECreateRGB(200, 0, 0));
  EXPECT_FALSE(N.Bitmap.HasAlphaChannel());
  // Resource form: the bitmap alone.
  TIcoLoad R;
  ReadIcon(dib, R, {.Resource = true});
  ASSERT_TRUE(R.Ok) << R.Reason;
  EXPECT_EQ(R.Bitmap.Width(), 16);
  EXPECT_EQ(R.Bitmap.Height(), 2);
  EXPECT_EQ(R.Params.ICO_Sizes[0], (TIOICOSize{16, 2}));
  EXPECT_EQ(R.Bitmap.GetPixelRGB(0, 0), IECreateRGB(200, 0, 0));
}

TEST(IcoRead, BitmapFileGoesToTheBitmapReader) {
  TIEBitmap b;
  Picture(b, 7, 5, 4, false);
  TIOParams wp;
  wp.BitsPerSample = 8;
  wp.SamplesPerPixel = 3;
  TMemoryStream s;
  TSilentProgress wpr;
  IECodecs.WriteBmpStream(s, b, wp, wpr.Rec, false);
  TIcoLoad L;
  ReadIcon(s.Bytes(), L);
  ASSERT_TRUE(L.Ok) << L.Reason;
  EXPECT_EQ(L.Params.BMP_Version, ioBMP_BM3);
  EXPECT_TRUE(SameRgba(FromBitmap(L.Bitmap), FromBitmap(b)));
}

TEST(IcoRead, CursorSpecifics) {
  // A 4-bit cursor whose entry says 2 colours: a table of 2 entries, both
  // pixels of each byte, the cursor background for transparent pixels, and
  // black for indices past the table. A cursor always hands back its mask.
  std::vector<uint8_t> x, a;
  for (int r = 0; r < 2; ++r) {
    Append(x, {0x01, 0x50, 0, 0});  // indices 0 1 5 0
    Append(a, {0x10, 0, 0, 0});     // pixel 3 transparent
  }
  TIcoLoad L;
  L.Params.CUR_Background = kBlue;
  ReadIcon(HandFile(2, {{4, 2, 2, 0, 7, 1, HandDib(4, 4, 4, Table({kRed, kWhite}), x, a)}}), L,
           {.Kind = TKind::Cursor});
  ASSERT_TRUE(L.Ok) << L.Reason;
  EXPECT_EQ(L.Params.CUR_XHotSpot, 7);
  EXPECT_EQ(L.Params.ColorMapCount(), 2);
  EXPECT_EQ(L.Bitmap.GetPixelRGB(0, 0), kRed);
  EXPECT_EQ(L.Bitmap.GetPixelRGB(1, 0), kWhite);
  EXPECT_EQ(L.Bitmap.GetPixelRGB(2, 0), kBlack);
  EXPECT_EQ(L.Bitmap.GetPixelRGB(3, 0), kBlue);
  // Opaque cursor: the mask still comes back.
  TIcoLoad O;
  ReadIcon(HandFile(2, {{4, 2, 2, 0, 0, 0, HandDib(4, 4, 4, Table({kRed, kWhite}), x, std::vector<uint8_t>(8, 0))}}),
           O, {.Kind = TKind::Cursor});
  ASSERT_TRUE(O.Ok) << O.Reason;
  EXPECT_TRUE(O.MaskReturned);
}

TEST(IcoRead, PaddedIcons) {
  // A 48 x 48 picture in the top-left corner of a 256 x 256 canvas, with a
  // directory that gives no sizes (bytes 0): kept, refused or cropped.
  const auto dib = Dib32(256, 256, [](int x, int y) { return uint8_t(x < 48 && y < 48 ? 255 : 0); });
  const auto file = HandFile(1, {{0, 0, 0, 0, 1, 32, dib}});
  TIcoLoad K, R, C;
  ReadIcon(file, K);
  EXPECT_TRUE(K.Ok);
  EXPECT_EQ(K.Bitmap.Width(), 256);
  ReadIcon(file, R, {.Padded = ieicoPaddedRefuse});
  EXPECT_FALSE(R.Ok);
  EXPECT_NE(R.Reason.find("padded to 256 x 256"), std::string::npos) << R.Reason;
  ReadIcon(file, C, {.Padded = ieicoPaddedCrop});
  ASSERT_TRUE(C.Ok) << C.Reason;
  EXPECT_EQ(C.Bitmap.Width(), 48);
  EXPECT_EQ(C.Bitmap.Height(), 48);
  EXPECT_FALSE(C.Bitmap.HasAlphaChannel() && !C.Bitmap.GetAlphaChannel()->Full);
  // A picture that fills the canvas is not padded.
  TIcoLoad F;
  ReadIcon(HandFile(1, {{0, 0, 0, 0, 1, 32, Dib32(256, 256, [](int, int) { return uint8_t(255); })}}), F,
           {.Padded = ieicoPaddedRefuse});
  EXPECT_TRUE(F.Ok) << F.Reason;
}

TEST(IcoRead, BrokenInputFailsWithItsReason) {
  const THandImage good{16, 16, 0, 0, 1, 32, Dib32(16, 16, [](int, int) { return 255; })};
  const auto file = HandFile(1, {good});
  auto farOffset = file;
  farOffset[6 + 13] = 0xF0;  // offset 61462
  auto negative = HandFile(1, {{16, 16, 0, 0, 1, 32, HandDib(16, -32, 32, {}, std::vector<uint8_t>(64, 0), {})}});
  auto noDepth = HandFile(1, {{16, 16, 0, 0, 1, 0, HandDib(16, 32, 0, {}, std::vector<uint8_t>(200, 0), {})}});
  auto huge = HandFile(1, {{0, 0, 0, 0, 1, 32, HandDib(60000, 120000, 32, {}, std::vector<uint8_t>(64, 0), {})}});
  auto zero = HandFile(1, {{0, 0, 0, 0, 1, 32, HandDib(0, 32, 32, {}, std::vector<uint8_t>(64, 0), {})}});
  auto sixteen = HandFile(1, {{4, 4, 0, 0, 1, 16, HandDib(4, 8, 16, {}, std::vector<uint8_t>(64, 0), {})}});
  auto cutTable = HandFile(1, {{4, 4, 0, 0, 1, 8, HandDib(4, 8, 8, std::vector<uint8_t>(40, 0), {}, {})}});
  auto pngImage = HandFile(1, {{0, 0, 0, 0, 1, 32, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}}});
  pngImage.resize(pngImage.size() + 60, 0);
  struct Row {
    const char* Why;
    std::vector<uint8_t> Data;
    TReadOptions Options;
    const char* Reason;
  };
  const Row rows[] = {
      {"index past the directory", file, {.Index = 1}, "ICO: image index 1 is outside the directory of 1 images"},
      {"negative index", file, {.Index = -1}, "image index -1 is outside"},
      {"cursor index past the directory", HandFile(2, {good}), {.Kind = TKind::Cursor, .Index = 3},
       "CUR: image index 3 is outside the directory of 1 images"},
      {"header only", std::vector<uint8_t>(file.begin(), file.begin() + 4), {}, "ends within the 6-byte file header"},
      {"directory cut off", std::vector<uint8_t>(file.begin(), file.begin() + 12), {}, "the directory is cut off"},
      {"image beyond the stream", farOffset, {}, "image 0 starts at offset 61462, but the stream holds only"},
      {"cursor image beyond the stream", [&] { auto c = farOffset; c[2] = 2; return c; }(), {.Kind = TKind::Cursor},
       "CUR: image 0 starts at offset 61462"},
      {"negative height", negative, {}, "gives a negative size (16 x -32)"},
      {"no depth and no colour count", noDepth, {}, "gives neither its bits per pixel nor its colour count"},
      {"a header claiming 60000 x 60000 from a tiny file", huge, {}, "ICO: header claims 60000 x 60000 pixels"},
      {"width 0", zero, {}, "image size 0 x 16 is not valid"},
      {"16 bits per pixel", sixteen, {}, "has 16 bits per pixel; 1, 4, 8, 24 and 32 are supported"},
      {"colour table cut", cutTable, {}, "ends within the colour table of image 0"},
      {"resource cursor without its hot spot", {1, 0}, {.Kind = TKind::Cursor, .Resource = true},
       "ends within the hot spot"},
      {"resource icon shorter than its header", std::vector<uint8_t>(30, 0), {.Resource = true},
       "ends within the 40-byte bitmap header"},
  };
  for (const Row& r : rows) {
    TIcoLoad L;
    ReadIcon(r.Data, L, r.Options);
    EXPECT_FALSE(L.Ok) << r.Why;
    EXPECT_NE(L.Reason.find(r.Reason), std::string::npos) << r.Why << ": " << L.Reason;
  }
  if (IECodecs.ReadPngStream == nullptr) {
    TIcoLoad L;
    ReadIcon(pngImage, L);
    EXPECT_EQ(L.Reason, "ICO: image 0 is stored as PNG, and no PNG reader is available");
  }
  // With NativePixelFormat an unsupported depth raises, as the format's
  // contract says.
  TIcoLoad N;
  EXPECT_THROW(ReadIcon(sixteen, N, {.Native = true}), EIEException);
}

TEST(IcoRead, ShortPixelDataLoadsWithAWarning) {
  const auto full = HandFile(1, {{16, 16, 0, 0, 1, 32, Dib32(16, 16, [](int, int) { return 255; })}});
  struct Row {
    const char* Why;
    size_t Cut;
    const char* Warning;
  };
  const Row rows[] = {
      {"pixels cut", full.size() - 16 * 4 * 4 - 64, "ends after"},
      {"AND mask cut", full.size() - 10, "lacks its transparency mask"},
  };
  for (const Row& r : rows) {
    TIcoLoad L;
    ReadIcon(std::vector<uint8_t>(full.begin(), full.begin() + long(r.Cut)), L);
    EXPECT_TRUE(L.Ok) << r.Why << ": " << L.Reason;
    ASSERT_EQ(L.Warnings.size(), 1u) << r.Why;
    EXPECT_NE(L.Warnings[0].find(r.Warning), std::string::npos) << r.Why << ": " << L.Warnings[0];
  }
}

// Damage a reference decoder refuses or warns about, where the picture can
// still be read: it loads as the undamaged file does, with a warning naming
// what is wrong.
TEST(IcoRead, DamagedFieldsLoadWithAWarning) {
  std::vector<uint8_t> Xor(64), And(64, 0);
  for (size_t i = 0; i < Xor.size(); ++i) Xor[i] = uint8_t(i * 37);
  const auto OneBit = HandFile(1, {{16, 16, 2, 0, 1, 1, HandDib(16, 32, 1, Table({kRed, kBlue}), Xor, And)}});
  const auto Two = HandFile(1, {{16, 16, 2, 0, 1, 1, HandDib(16, 32, 1, Table({kRed, kBlue}), Xor, And)},
                                {16, 16, 0, 0, 1, 32, Dib32(16, 16, [](int, int) { return 255; })}});
  constexpr size_t kDib = 22;  // the bitmap header of the first image
  auto Patched = [](std::vector<uint8_t> f, size_t At, uint32_t v) {
    const auto b = Le32(v);
    std::copy(b.begin(), b.end(), f.begin() + long(At));
    return f;
  };
  // A second image stored as PNG (only its chunks are looked at: header and
  // end), whole, with a damaged header chunk, and without its end chunk.
  auto Chunk = [](std::vector<uint8_t>& Png, const char* Type, const std::vector<uint8_t>& Data) {
    std::vector<uint8_t> c = {uint8_t(Data.size() >> 24), uint8_t(Data.size() >> 16), uint8_t(Data.size() >> 8),
                              uint8_t(Data.size())};
    c.insert(c.end(), Type, Type + 4);
    Append(c, Data);
    const uint32_t Sum = uint32_t(crc32(0, c.data() + 4, uInt(c.size() - 4)));
    c.insert(c.end(), {uint8_t(Sum >> 24), uint8_t(Sum >> 16), uint8_t(Sum >> 8), uint8_t(Sum)});
    Append(Png, c);
  };
  std::vector<uint8_t> Png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Chunk(Png, "IHDR", {0, 0, 0, 16, 0, 0, 0, 16, 8, 6, 0, 0, 0});
  const std::vector<uint8_t> NoEnd = Png;
  Chunk(Png, "IEND", {});
  std::vector<uint8_t> BadSum = Png;
  BadSum[8 + 8 + 3] ^= 1;
  auto WithPng = [&](const std::vector<uint8_t>& P) {
    return HandFile(1, {{16, 16, 2, 0, 1, 1, HandDib(16, 32, 1, Table({kRed, kBlue}), Xor, And)},
                        {16, 16, 0, 0, 1, 32, P}});
  };
  const uint32_t Second = IEGetLE32(&Two[6 + 16 + 12]);
  struct Row {
    const char* Why;
    std::vector<uint8_t> Data;
    const char* Warning;
  };
  const Row rows[] = {
      {"compression 127", Patched(OneBit, kDib + 16, 127), "image 0 gives compression 127, which icons do not use"},
      {"palette of 67 M entries", Patched(OneBit, kDib + 32, 67108880),
       "image 0 gives a palette of 67108880 entries, at most 2 are used"},
      {"bitmap header height 0", Patched(OneBit, kDib + 8, 0), "gives 16 x 0; the directory's 16 x 16 is used"},
      {"directory size past the end", Patched(OneBit, 14, 0xFF000128u),
       "the image data end early: image 0 of 1 takes 4278190376 bytes from offset 22, the file holds 198"},
      {"later image cut", std::vector<uint8_t>(Two.begin(), Two.end() - 100),
       "the image data end early: image 1 of 2 takes"},
      {"bitmap header height 48", Patched(OneBit, kDib + 8, 48), "gives 16 x 24; the directory's 16 x 16 is used"},
      {"later image shifted", Patched(Two, Second, 0xFF000000u),
       "image 1 of 2 begins with neither a bitmap header nor the PNG signature (bytes 00 00 00 FF at offset 214)"},
      {"later PNG image damaged", WithPng(BadSum),
       "image 1 of 2 (PNG) is damaged: the checksum of its chunk at byte 8 does not match"},
      {"later PNG image without its end chunk", WithPng(NoEnd),
       "image 1 of 2 (PNG) is damaged: it ends without its end chunk"},
  };
  TIcoLoad Base;
  ReadIcon(OneBit, Base);
  ASSERT_TRUE(Base.Ok) << Base.Reason;
  ASSERT_TRUE(Base.Warnings.empty()) << Base.Warnings[0];
  for (const auto& Whole : {Two, WithPng(Png)}) {
    TIcoLoad L;
    ReadIcon(Whole, L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    EXPECT_TRUE(L.Warnings.empty()) << L.Warnings[0];
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Why);
    TIcoLoad L;
    ReadIcon(r.Data, L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    ASSERT_FALSE(L.Warnings.empty());
    bool Found = false;
    for (const auto& w : L.Warnings) Found = Found || w.find(r.Warning) != std::string::npos;
    EXPECT_TRUE(Found) << L.Warnings[0];
    ASSERT_EQ(L.Bitmap.Width(), 16);
    ASSERT_EQ(L.Bitmap.Height(), 16);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) ASSERT_EQ(L.Bitmap.GetPixelRGB(x, y), Base.Bitmap.GetPixelRGB(x, y)) << x << "," << y;
  }
}

// ===========================================================================
// Writers

TEST(IcoWrite, SizesAndDepthsAsTheDirectorySays) {
  TIEBitmap b;
  Picture(b, 64, 64, 40, true);
  TIOParams p;
  const auto file = WriteIco(b, p, {{16, 16}, {32, 32}, {256, 256}}, {8, 32, 32});
  ASSERT_GE(file.size(), 6u + 48);
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 6), (std::vector<uint8_t>{0, 0, 1, 0, 3, 0}));
  const auto e0 = EntryOf(file, 0), e2 = EntryOf(file, 2);
  EXPECT_EQ(e0.Width, 16);
  EXPECT_EQ(e0.ColorCount, 255);
  EXPECT_EQ(e0.PlanesOrHotX, 0);
  EXPECT_EQ(e0.BitsOrHotY, 0);
  EXPECT_EQ(e2.Width, 0);
  EXPECT_EQ(e2.Height, 0);
  EXPECT_EQ(e2.BitsOrHotY, 32);
  EXPECT_EQ(DibOf(file, 0).BitCount, 8);
  EXPECT_EQ(DibOf(file, 1).Height, 64);
  const auto loads = CheckWritten(file, 3);
  ASSERT_EQ(loads.size(), 3u);
  for (const auto& L : loads) {
    EXPECT_EQ(L->Params.ICO_Sizes[2], (TIOICOSize{256, 256}));
    EXPECT_EQ(L->Params.ICO_BitCount[0], 8);
    EXPECT_EQ(L->Params.ICO_BitCount[1], 32);
  }
  // The 32-bit image keeps the alpha values, the 8-bit one marks every
  // pixel with alpha below 255 transparent through palette index 0.
  TIEBitmap big;
  big.Assign(b);
  big.Resample(256, 256, IEGetGlobalSettings().DefaultResampleFilter);
  EXPECT_TRUE(SameRgba(FromBitmap(loads[2]->Bitmap), FromBitmap(big)));
  const auto e8 = EntryOf(file, 0);
  const uint8_t* pix = file.data() + e8.DataOffset + 40 + 256 * 4;
  TIEBitmap small;
  small.Assign(b);
  small.Resample(16, 16, IEGetGlobalSettings().DefaultResampleFilter);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const bool transparent = small.GetAlphaChannel()->GetScanLine(15 - y)[x] < 255;
      EXPECT_EQ(pix[y * 16 + x] == 0, transparent) << x << "," << y;
      const uint8_t* andRow = pix + 256 + y * 4;
      EXPECT_EQ(IEGetBit(andRow, x), transparent) << x << "," << y;
    }
}

TEST(IcoWrite, DepthChoices) {
  // BitCount 15 and 16 write 24 bits; 0 takes the parameters (1 bit for an
  // ie1g bitmap); pixels that the AND mask makes transparent are black in
  // 1- and 24-bit records, so they draw transparent rather than inverted.
  TIEBitmap rgb;
  Picture(rgb, 20, 20, 5, true);
  TIEBitmap bw;
  bw.Allocate(20, 20, ie1g);
  bw.Fill(1);
  bw.AlphaChannel()->FillRect(0, 0, 4, 19, 0);
  struct Row {
    const char* Why;
    TIEBitmap* Bitmap;
    int32_t BitCount;
    int Bits;
  };
  const Row rows[] = {
      {"15", &rgb, 15, 24},
      {"16", &rgb, 16, 24},
      {"0 with an ie1g bitmap", &bw, 0, 1},
      {"4", &rgb, 4, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Why);
    TIOParams p;
    const auto file = WriteIco(*r.Bitmap, p, {{20, 20}}, {r.BitCount});
    const auto d = DibOf(file, 0);
    EXPECT_EQ(d.BitCount, r.Bits);
    const uint8_t* xorData = file.data() + EntryOf(file, 0).DataOffset + 40 + (r.Bits <= 8 ? 4 << r.Bits : 0);
    const int64_t xorRow = IERowLength(20, r.Bits), andRow = IERowLength(20, 1);
    const uint8_t* andData = xorData + xorRow * 20;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) {
        if (!IEGetBit(andData + y * andRow, x)) continue;
        const uint8_t* row = xorData + y * xorRow;
        int value = 0;
        if (r.Bits == 1) value = IEGetBit(row, x);
        if (r.Bits == 24) value = row[3 * x] | row[3 * x + 1] | row[3 * x + 2];
        if (r.Bits == 4) value = (x & 1) ? row[x / 2] & 15 : row[x / 2] >> 4;
        EXPECT_EQ(value, 0) << "transparent pixel " << x << "," << y;
      }
    TIcoLoad L;
    ReadIcon(file, L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    EXPECT_EQ(L.Bitmap.Width(), 20);
  }
}

TEST(IcoWrite, PaletteImageWithHighIndicesAtFourBits) {
  // An ie8p image using entries above 15 takes the quantizer at 4 bits, so
  // its colours survive instead of wrapping into the first 16 entries.
  TIEBitmap b;
  b.Allocate(16, 16, ie8p);
  std::vector<TRGB> pal(256, kBlack);
  pal[200] = kRed;
  pal[201] = kBlue;
  b.SetPalette(pal.data(), 256);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) b.GetScanLine(y)[x] = x < 8 ? 200 : 201;
  TIOParams p;
  TIcoLoad L;
  ReadIcon(WriteIco(b, p, {{16, 16}}, {4}), L);
  ASSERT_TRUE(L.Ok) << L.Reason;
  EXPECT_EQ(L.Bitmap.GetPixelRGB(2, 3), kRed);
  EXPECT_EQ(L.Bitmap.GetPixelRGB(12, 3), kBlue);
}

TEST(IcoWrite, FailuresAndAbortsLeaveAConsistentDirectory) {
  TIEBitmap b;
  Picture(b, 32, 32, 6, false);
  TIOParams p;
  // No sizes: the header alone.
  EXPECT_EQ(WriteIco(b, p, {}, {}), (std::vector<uint8_t>{0, 0, 1, 0, 0, 0}));
  // A full disk during the second image: the reason, and a header and
  // directory that list the first image only.
  const std::vector<TIOICOSize> sizes = {{16, 16}, {32, 32}, {48, 48}};
  const std::vector<int32_t> bits = {24, 24, 24};
  {
    TShortStream s(6 + 48 + 900 + 500);
    TSilentProgress pr;
    WriteIcoStream(s, b, p, pr.Rec, sizes.data(), bits.data(), 3);
    EXPECT_TRUE(pr.Aborting);
    EXPECT_NE(pr.Rec.Reason.find("ICO: the stream took only"), std::string::npos) << pr.Rec.Reason;
    const auto& f = s.Bytes();
    EXPECT_EQ(f[4], 1);
    EXPECT_EQ(EntryOf(f, 0).Width, 16);
  }
  // A user abort after the first image.
  {
    TMemoryStream s;
    std::atomic<bool> aborting{false};
    TProgressRec pr([&](void*, int per) { if (per > 0) aborting = true; }, nullptr, &aborting);
    WriteIcoStream(s, b, p, pr, sizes.data(), bits.data(), 3);
    EXPECT_EQ(s.Bytes()[4], 1);
    lmrtest::TempDir dir;
    lmrtest::WriteFileBytes(dir.file("a.ico"), s.Bytes());
    EXPECT_EQ(IcotoolCount(dir.file("a.ico")), 1);
  }
  // Sizes that make no image.
  std::string reason;
  WriteIco(b, p, {{0, 16}}, {24}, &reason);
  EXPECT_EQ(reason, "ICO: size 0 x 16 of image 0 is not valid");
}

TEST(IcoWrite, MultiImageFile) {
  // Each image at its own size and depth: 300 x 200 gets directory sides 0;
  // a grey image is coded from 24 bits, not reduced to 1 bit; partial alpha
  // gives 32 bits.
  TIEBitmap wide, grey, soft;
  Picture(wide, 300, 200, 9, false);
  grey.Allocate(10, 10, ie8g);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) grey.GetScanLine(y)[x] = uint8_t(x * 25);
  Picture(soft, 24, 24, 9, true);
  TIOParams pw, pg, ps;
  pg.BitsPerSample = 8;
  pg.SamplesPerPixel = 3;
  const TIEImageHolder images[] = {{&wide, &pw}, {&grey, &pg}, {&soft, &ps}};
  TMemoryStream s;
  TSilentProgress pr;
  WriteMultiIcoStream(s, images, 3, pr.Rec);
  ASSERT_FALSE(pr.Aborting) << pr.Rec.Reason;
  const auto& f = s.Bytes();
  EXPECT_EQ(EntryOf(f, 0).Width, 0);
  EXPECT_EQ(EntryOf(f, 0).Height, 0);
  EXPECT_EQ(DibOf(f, 1).BitCount, 24);
  EXPECT_EQ(DibOf(f, 1).ImageSize, 10u * IERowLength(10, 24));
  EXPECT_EQ(DibOf(f, 2).BitCount, 32);
  const auto loads = CheckWritten(f, 3);
  ASSERT_EQ(loads.size(), 3u);
  const TIEBitmap* sources[] = {&wide, &grey, &soft};
  for (int i = 0; i < 3; ++i) {
    TIEBitmap src;
    src.Assign(*sources[i]);
    src.SetPixelFormat(ie24RGB);
    EXPECT_TRUE(SameRgba(FromBitmap(loads[size_t(i)]->Bitmap), FromBitmap(src))) << "image " << i;
  }
}
