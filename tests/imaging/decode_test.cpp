// Decoding through the imaging component against the reference tools of
// the same libraries (exact where the library is shared): heif-convert,
// dwebp, djpeg, PIL.
#include <chrono>

#include "imagingtest.h"

#include "front/derorirmio.h"
#include "record/iefiletypes.h"
#include "platform/rtl/bytereader.h"

using namespace imagingtest;
using lmrtest::RunToolOk;
using lmrtest::TempDir;

namespace {

TRgba PilOf(const std::string& File, int Frame = 0) { return rastertest::PilDecodeOne(File, Frame); }

struct THeifCase {
  const char* Name;
  const char* Mode;
  std::vector<std::string> Args;
  const char* Ext;
  bool Alpha;
};

TEST(ImagingDecode, HeifAndAvifMatchHeifConvert) {
  const THeifCase cases[] = {
      {"heic lossy", "RGB", {"-q", "60"}, "heic", false},
      {"heic lossless", "RGB", {"-L", "-p", "chroma=444"}, "heic", false},
      {"heic alpha", "RGBA", {"-q", "80"}, "heic", true},
      {"heic 10 bit", "RGB16", {"-q", "70", "-b", "10"}, "heic", false},
      {"avif lossy", "RGB", {"-A", "-q", "60"}, "avif", false},
  };
  TempDir dir;
  for (const THeifCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string src = dir.file(std::string(c.Name) + ".png");
    if (std::string(c.Mode) == "RGB16")
      RunToolOk(codectest::kConvert, {"-size", "66x44", "gradient:#102030-#f0e0a0", "-depth", "16", src});
    else
      MakePicture(src, c.Mode, 66, 44);
    const std::string enc = dir.file(std::string(c.Name) + "." + c.Ext);
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-o", enc, src});
    RunToolOk("heif-enc", args);
    const std::string ref = dir.file(std::string(c.Name) + "-ref.png");
    RunToolOk("heif-convert", {"--quiet", enc, ref});
    auto r = ReadWic(enc);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->P.FileType, ftHEIF);
    EXPECT_EQ(r->B.PixelFormat(), ie24RGB);
    EXPECT_EQ(r->B.HasAlphaChannel(), c.Alpha);
    EXPECT_EQ(r->P.WIC_CodecInfo.Author, "libheif");
    EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), PilOf(ref), c.Alpha));
    if (std::string(c.Mode) == "RGB16") {
      // Native: 48-bit samples, their high bytes the 8-bit picture.
      auto n = ReadWic(enc, true);
      ASSERT_TRUE(n->Ok) << n->Reason;
      EXPECT_EQ(n->B.PixelFormat(), ie48RGB);
      EXPECT_EQ(n->P.BitsPerSample, 16);
    }
  }
}

TEST(ImagingDecode, CorpusAvifIsTurnedUprightAndReportsOrientationOne) {
  TempDir dir;
  for (const char* f : {"rot0mir0", "rot1mir0", "rot2mir0", "rot3mir0", "transparency"}) {
    SCOPED_TRACE(f);
    const std::string file = lmrtest::CorpusPath(std::string("pillow/avif/") + f + ".avif");
    const std::string ref = dir.file(std::string(f) + ".png");
    RunToolOk("heif-convert", {"--quiet", file, ref});
    auto r = ReadWic(file);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->P.FileType, ftHEIF);
    EXPECT_EQ(r->P.EXIF_Orientation(), 1);
    EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), PilOf(ref)));
  }
}

TEST(ImagingDecode, WebpStillImagesMatchDwebp) {
  TempDir dir;
  const struct {
    const char* Name;
    const char* Mode;
    std::vector<std::string> Args;
  } cases[] = {{"lossy", "RGB", {"-q", "70"}},
               {"lossless", "RGB", {"-lossless"}},
               {"alpha", "RGBA", {"-q", "70"}},
               {"alpha lossless", "RGBA", {"-lossless", "-exact"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string src = dir.file(std::string(c.Name) + ".png");
    MakePicture(src, c.Mode);
    const std::string webp = dir.file(std::string(c.Name) + ".webp");
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-quiet", src, "-o", webp});
    RunToolOk("cwebp", args);
    const std::string pam = dir.file(std::string(c.Name) + ".pam");
    RunToolOk("dwebp", {"-quiet", webp, "-pam", "-o", pam});
    auto r = ReadWic(webp);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->P.FileType, ftWEBP);
    const bool alpha = std::string(c.Mode) == "RGBA";
    EXPECT_EQ(r->B.HasAlphaChannel(), alpha);
    TRgba ours = Rgba(r->B), ref = ReadPam(pam);
    if (alpha) {
      // The alpha values themselves, not only opaque/transparent.
      for (size_t i = 3; i < ours.Px.size(); i += 4) ASSERT_EQ(ours.Px[i], ref.Px[i]) << i / 4;
    }
    EXPECT_TRUE(rastertest::SamePicture(ours, ref, alpha));
  }
}

// A still image whose damaged coded data run on past their chunk (into the
// EXIF chunk after it): shown as the library decodes the whole file, with a
// warning; the whole file says nothing.
TEST(ImagingDecode, WebpStillWhoseCodedDataRunPastTheirChunkIsSaid) {
  TempDir dir;
  std::vector<uint8_t> Data = lmrtest::ReadFileBytes(lmrtest::CorpusPath("pillow/flower.webp"));
  auto Whole = ReadWicBytes(Data);
  ASSERT_TRUE(Whole->Ok) << Whole->Reason;
  EXPECT_TRUE(Whole->Warnings.empty()) << Whole->Warnings[0];
  Data[3465] ^= 1;  // a bit of the first partition's coded data
  const std::string F = dir.file("damaged.webp"), Pam = dir.file("damaged.pam");
  lmrtest::WriteFileBytes(F, Data);
  RunToolOk("dwebp", {"-quiet", F, "-pam", "-o", Pam});
  auto r = ReadWicBytes(Data);
  ASSERT_TRUE(r->Ok) << r->Reason;
  ASSERT_EQ(r->Warnings.size(), 1u);
  EXPECT_EQ(r->Warnings[0], "WebP: the coded image runs past the end of its chunk (damaged data); the picture is "
                            "decoded with the bytes after it and is likely wrong");
  EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), ReadPam(Pam)));
}

TEST(ImagingDecode, WebpAnimationFramesAreComposedCanvases) {
  TempDir dir;
  std::vector<std::string> args = {"-loop", "0"};
  for (int i = 0; i < 4; ++i) {
    const std::string f = dir.file("f" + std::to_string(i) + ".png");
    codectest::Python(
        "import sys\nfrom PIL import Image, ImageDraw\n"
        "i = int(sys.argv[2])\n"
        "im = Image.new('RGBA', (40, 30), (0, 0, 0, 0))\n"
        "ImageDraw.Draw(im).rectangle([i * 8, i * 5, i * 8 + 12, i * 5 + 10], fill=(200, 40 * i, 90, 255))\n"
        "im.save(sys.argv[1])\n",
        {f, std::to_string(i)});
    args.insert(args.end(), {"-d", "80", i % 2 ? "-lossy" : "-lossless", f});
  }
  const std::string anim = dir.file("anim.webp");
  args.insert(args.end(), {"-o", anim});
  RunToolOk("img2webp", args);
  EXPECT_EQ(WicFileFrameCount(anim, 0), 4);
  for (int i : {0, 1, 2, 3, 1}) {
    SCOPED_TRACE(i);
    auto r = ReadWic(anim, false, i);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->P.ImageCount(), 4);
    EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), PilOf(anim, i)));
  }
  // A frame beyond the count fails with a reason.
  auto r = ReadWic(anim, false, 4);
  EXPECT_FALSE(r->Ok);
  EXPECT_NE(r->Reason.find("frame 4"), std::string::npos) << r->Reason;
}

TEST(ImagingDecode, CorpusWebpAnimationMatchesPil) {
  const std::string anim = lmrtest::CorpusPath("pillow/iss634.webp");
  ASSERT_EQ(WicFileFrameCount(anim, 0), 42);
  for (int i : {0, 7, 41}) {
    auto r = ReadWic(anim, false, i);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), PilOf(anim, i))) << "frame " << i;
  }
}

// Frames of every disposal and blending kind, partial alpha, lossy and
// lossless, some covering the canvas (the library's key frames, copied
// rather than blended): each composed canvas matches the library's
// compositor as PIL gives it, alpha values included, also when frames are
// asked for out of order.
TEST(ImagingDecode, WebpAnimationComposesAsTheLibraryDoes) {
  TempDir dir;
  const struct {
    int W, H, X, Y;
    bool DisposeToBackground, Blend, Lossless, Alpha;
  } frames[] = {
      {120, 90, 0, 0, false, false, true, true},    // the first frame: a key frame
      {40, 30, 10, 10, true, true, true, true},     // disposed afterwards
      {50, 40, 20, 16, false, true, false, true},   // blended outside the disposed rectangle only
      {120, 90, 0, 0, true, true, true, true},      // covers the canvas but blends: no key frame
      {30, 30, 60, 40, true, true, true, true},     // after a full disposed frame: a key frame
      {64, 50, 50, 30, true, true, false, true},    // after a disposed key frame: a key frame
      {20, 20, 0, 0, false, true, true, true},      // the same again, outside the disposed rectangle
      {40, 40, 8, 8, true, false, true, true},      // no blending
      {120, 90, 0, 0, false, true, false, false},   // opaque and full: a key frame
      {24, 24, 90, 60, false, true, true, true},
  };
  std::vector<std::string> args;
  int i = 0;
  for (const auto& f : frames) {
    const std::string png = dir.file("f" + std::to_string(i) + ".png"), webp = dir.file("f" + std::to_string(i) + ".webp");
    codectest::Python("import sys, random\nfrom PIL import Image\n"
                      "w, h, i, alpha = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == '1'\n"
                      "r = random.Random(i)\n"
                      "levels = [0, 1, 40, 128, 200, 254, 255] if alpha else [255]\n"
                      "im = Image.new('RGBA', (w, h))\n"
                      "im.putdata([(r.randrange(256), (x * 5 + i * 40) % 256, (y * 7) % 256, r.choice(levels))"
                      " for y in range(h) for x in range(w)])\n"
                      "im.save(sys.argv[1])\n",
                      {png, std::to_string(f.W), std::to_string(f.H), std::to_string(i), f.Alpha ? "1" : "0"});
    RunToolOk("cwebp", {"-quiet", f.Lossless ? "-lossless" : "-q", f.Lossless ? "-exact" : "80", png, "-o", webp});
    args.insert(args.end(), {"-frame", webp,
                             "+50+" + std::to_string(f.X) + "+" + std::to_string(f.Y) + "+" +
                                 (f.DisposeToBackground ? "1" : "0") + (f.Blend ? "+b" : "-b")});
    ++i;
  }
  const std::string anim = dir.file("anim.webp");
  args.insert(args.end(), {"-o", anim});
  RunToolOk("webpmux", args);
  for (int k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 2, 6}) {
    SCOPED_TRACE(k);
    auto r = ReadWic(anim, false, k);
    ASSERT_TRUE(r->Ok) << r->Reason;
    const TRgba ours = Rgba(r->B), pil = PilOf(anim, k);
    ASSERT_TRUE(rastertest::SamePicture(ours, pil));
    for (size_t p = 3; p < ours.Px.size(); p += 4) ASSERT_EQ(ours.Px[p], pil.Px[p]) << "alpha of pixel " << p / 4;
  }
}

// A WebP file built by hand: a canvas, frames (each a VP8L stream of a
// cwebp file) at their offsets, and an XMP chunk of padding.
struct TWebpBuild {
  struct TFrame {
    uint32_t X, Y, W, H;
    const std::vector<uint8_t>* Vp8l;
  };
  static void Put24(std::vector<uint8_t>& B, uint32_t V) {
    for (int k = 0; k < 3; ++k) B.push_back(uint8_t(V >> (8 * k)));
  }
  static void Chunk(std::vector<uint8_t>& Out, const char* Tag, const std::vector<uint8_t>& Payload) {
    Out.insert(Out.end(), Tag, Tag + 4);
    for (int k = 0; k < 4; ++k) Out.push_back(uint8_t(Payload.size() >> (8 * k)));
    Out.insert(Out.end(), Payload.begin(), Payload.end());
    if (Payload.size() & 1) Out.push_back(0);
  }
  // The VP8L stream of a lossless cwebp file of the simple format.
  static std::vector<uint8_t> Vp8lOf(const std::string& File) {
    const std::vector<uint8_t> b = lmrtest::ReadFileBytes(File);
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "VP8L");
    return std::vector<uint8_t>(b.begin() + 20, b.begin() + 20 + IEGetLE32(&b[16]));
  }
  static std::vector<uint8_t> Make(uint32_t W, uint32_t H, const std::vector<TFrame>& Frames, size_t Padding) {
    std::vector<uint8_t> body = {'W', 'E', 'B', 'P'}, p = {uint8_t(Padding ? 0x06 : 0x02), 0, 0, 0};
    Put24(p, W - 1);
    Put24(p, H - 1);
    Chunk(body, "VP8X", p);
    Chunk(body, "ANIM", {255, 255, 255, 255, 0, 0});
    for (const TFrame& f : Frames) {
      std::vector<uint8_t> a;
      Put24(a, f.X / 2);
      Put24(a, f.Y / 2);
      Put24(a, f.W - 1);
      Put24(a, f.H - 1);
      Put24(a, 100);
      a.push_back(0);
      Chunk(a, "VP8L", *f.Vp8l);
      Chunk(body, "ANMF", a);
    }
    if (Padding) Chunk(body, "XMP ", std::vector<uint8_t>(Padding, ' '));
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
    IEPutLE32(&file[4], uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
  }
};

// The canvas, and all frames together, are weighed against the frames'
// coded data, not against the file's size (which metadata padding fills):
// a 16382 x 16382 canvas of two 2 x 2 frames behind 130 KB of XMP fails at
// once, in the single-image and the multi-image load; so do 40 flat frames
// each covering a 3000 x 3000 canvas from 400 bytes. Small frames on a
// large canvas load, composed as the library does.
TEST(ImagingDecode, WebpCanvasIsWeighedAgainstTheFramesData) {
  TempDir dir;
  const std::string two = dir.file("two.png"), flat = dir.file("flat.png"), noise = dir.file("noise.png");
  RunToolOk(codectest::kConvert, {"-size", "2x2", "xc:red", two});
  RunToolOk(codectest::kConvert, {"-size", "3000x3000", "xc:#336699", flat});
  codectest::Python("import sys, random\nfrom PIL import Image\nr = random.Random(5)\n"
                    "Image.frombytes('RGBA', (64, 48), bytes(r.randrange(256) for _ in range(64 * 48 * 4)))"
                    ".save(sys.argv[1])\n",
                    {noise});
  for (const std::string& f : {two, flat, noise}) RunToolOk("cwebp", {"-quiet", "-lossless", "-exact", f, "-o", f + ".webp"});
  const std::vector<uint8_t> v2 = TWebpBuild::Vp8lOf(two + ".webp"), vflat = TWebpBuild::Vp8lOf(flat + ".webp"),
                             vnoise = TWebpBuild::Vp8lOf(noise + ".webp");
  std::vector<TWebpBuild::TFrame> slides(40, TWebpBuild::TFrame{0, 0, 3000, 3000, &vflat});
  const struct {
    const char* Name;
    std::vector<uint8_t> File;
    const char* Reason;  // null: loads
  } rows[] = {
      {"huge canvas, padding", TWebpBuild::Make(16382, 16382, {{16380, 16380, 2, 2, &v2}, {0, 0, 2, 2, &v2}}, 130000),
       "WebP: header claims 16382 x 16382 pixels"},
      {"forty full flat frames", TWebpBuild::Make(3000, 3000, slides, 0), "WebP: 40 frames decode to"},
      {"small frames on a large canvas",
       TWebpBuild::Make(2600, 1800, {{2536, 1752, 64, 48, &vnoise}, {100, 200, 64, 48, &vnoise}}, 0), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string f = dir.file("x.webp");
    lmrtest::WriteFileBytes(f, row.File);
    const auto start = std::chrono::steady_clock::now();
    auto r = ReadWic(f, false, 1);
    TDerorIrMIO m;
    const bool multi = m.LoadFromFile(f, ftWEBP);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (row.Reason != nullptr) {
      EXPECT_FALSE(r->Ok);
      EXPECT_NE(r->Reason.find(row.Reason), std::string::npos) << r->Reason;
      EXPECT_FALSE(multi);
      EXPECT_NE(m.LastError().find(row.Reason), std::string::npos) << m.LastError();
      EXPECT_LT(seconds, 2.0);
      continue;
    }
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_TRUE(multi) << m.LastError();
    EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), PilOf(f, 1)));
  }
}

TEST(ImagingDecode, JpegMatchesDjpeg) {
  TempDir dir;
  const std::string png = dir.file("p.png");
  MakePicture(png, "RGB", 123, 77);
  for (const char* q : {"50", "95"}) {
    const std::string jpg = dir.file(std::string("p") + q + ".jpg");
    RunToolOk(codectest::kConvert, {png, "-quality", q, jpg});
    const std::string ppm = dir.file(std::string("p") + q + ".ppm");
    RunToolOk("djpeg", {"-outfile", ppm, jpg});
    auto r = ReadWic(jpg);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->P.FileType, ftJPEG);
    EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), PilOf(ppm)));
  }
  // Grey: ie24RGB converted, ie8g native.
  const std::string gray = dir.file("g.jpg");
  RunToolOk(codectest::kConvert, {png, "-colorspace", "Gray", gray});
  EXPECT_EQ(ReadWic(gray)->B.PixelFormat(), ie24RGB);
  EXPECT_EQ(ReadWic(gray, true)->B.PixelFormat(), ie8g);
}

// The JPEG and PNG decoders weigh a header's size against the coded image
// data (the scans, the IDAT chunks), not the file's size: segments or
// chunks of padding in front of a tiny image stream do not make room for a
// large picture. A flat picture of the same kind still loads.
TEST(ImagingDecode, JpegAndPngSizesAreWeighedAgainstTheirImageData) {
  TempDir dir;
  const std::string small = dir.file("s.jpg"), flat = dir.file("flat.png");
  MakePicture(dir.file("s.png"), "RGB", 16, 16);
  RunToolOk(codectest::kConvert, {dir.file("s.png"), "-quality", "90", small});
  RunToolOk(codectest::kConvert, {"-size", "3000x3000", "xc:gray40", "-depth", "8", "-type", "Grayscale", flat});
  // The 16 x 16 JPEG claiming 8000 x 8000, with two APP15 segments of
  // padding in front of its frame header.
  std::vector<uint8_t> jpeg = lmrtest::ReadFileBytes(small), pad;
  for (int k = 0; k < 2; ++k) {
    const uint8_t seg[4] = {0xFF, 0xEF, 0xFF, 0xF0};
    pad.insert(pad.end(), seg, seg + 4);
    pad.resize(pad.size() + 0xFFEE, 0);
  }
  jpeg.insert(jpeg.begin() + 2, pad.begin(), pad.end());
  for (size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      IEPutBE16(&jpeg[i + 5], 8000);
      IEPutBE16(&jpeg[i + 7], 8000);
      break;
    }
  lmrtest::WriteFileBytes(dir.file("padded.jpg"), jpeg);
  // A PNG claiming 20000 x 20000 grey pixels from 100 zero bytes, behind
  // 200 KB of text.
  codectest::Python("import sys, struct, zlib\n"
                    "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
                    "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 20000, 20000, 8, 0, 0, 0, 0))\n"
                    "png += chunk(b'tEXt', b'Comment\\0' + b' ' * 200000)\n"
                    "png += chunk(b'IDAT', zlib.compress(bytes(100))) + chunk(b'IEND', b'')\n"
                    "open(sys.argv[1], 'wb').write(png)\n",
                    {dir.file("padded.png")});
  // A text chunk claiming 1.6 GB in a file of a few hundred bytes (a fuzz
  // find: libpng allocated the length before it found the file short).
  codectest::Python("import sys, struct, zlib\n"
                    "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
                    "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 16, 16, 8, 0, 0, 0, 0))\n"
                    "png += struct.pack('>I', 1701117963) + b'tEXtArtist\\0' + bytes(200)\n"
                    "open(sys.argv[1], 'wb').write(png)\n",
                    {dir.file("longtext.png")});
  const struct {
    const char* Name;
    std::string File;
    int Type;
    const char* Reason;  // null: loads as PIL decodes it
  } rows[] = {
      {"JPEG: padding before a small scan", dir.file("padded.jpg"), ftJPEG, "JPEG: header claims 8000 x 8000 pixels"},
      {"PNG: text before a small IDAT", dir.file("padded.png"), ftPNG, "PNG: header claims 20000 x 20000 pixels"},
      {"PNG: a flat 3000 x 3000 grey picture", flat, ftPNG, nullptr},
      {"PNG: a text chunk longer than the file", dir.file("longtext.png"), ftPNG,
       "PNG: the tEXt chunk at byte 33 declares 1701117963 bytes, the file holds 207 more"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    auto r = ReadWic(row.File, false, 0, row.Type);
    if (row.Reason != nullptr) {
      EXPECT_FALSE(r->Ok);
      EXPECT_NE(r->Reason.find(row.Reason), std::string::npos) << r->Reason;
      continue;
    }
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), PilOf(row.File)));
  }
}

TEST(ImagingDecode, PngMatchesPilInEveryLayout) {
  TempDir dir;
  const struct {
    const char* Name;
    std::string Script;
    TIEPixelFormat Converted, Native;
    bool Alpha;
  } cases[] = {
      {"rgb", "im = base", ie24RGB, ie24RGB, false},
      {"rgba", "im = base.convert('RGBA'); im.putalpha(Image.linear_gradient('L').resize(base.size))", ie24RGB,
       ie32RGB, true},
      {"palette alpha", "im = base.quantize(16); im.info['transparency'] = bytes([0, 128] + [255] * 14)", ie24RGB,
       ie24RGB, true},
      {"gray", "im = base.convert('L')", ie24RGB, ie8g, false},
      {"gray16", "im = base.convert('L').point(lambda v: v * 257, 'I')", ie24RGB, ie16g, false},
      {"gray alpha", "im = base.convert('LA')", ie24RGB, ie32RGB, true},
      {"bilevel", "im = base.convert('1')", ie1g, ie1g, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string f = dir.file(std::string(c.Name) + ".png");
    codectest::Python(
        "import sys\nfrom PIL import Image\n"
        "base = Image.radial_gradient('L').resize((61, 37)).convert('RGB')\n" +
            c.Script + "\nim.save(sys.argv[1])\n",
        {f});
    auto r = ReadWic(f);
    ASSERT_TRUE(r->Ok) << r->Reason;
    EXPECT_EQ(r->B.PixelFormat(), c.Converted);
    EXPECT_EQ(r->B.HasAlphaChannel(), c.Alpha);
    const bool deep = c.Native == ie16g;
    // PIL clips 16-bit grey when it makes RGBA: there the native samples are
    // compared with the 8-bit picture (each written as v * 257).
    if (!deep) { EXPECT_TRUE(rastertest::SamePicture(Rgba(r->B), PilOf(f), c.Alpha)); }
    auto n = ReadWic(f, true);
    ASSERT_TRUE(n->Ok) << n->Reason;
    EXPECT_EQ(n->B.PixelFormat(), c.Native);
    EXPECT_EQ(n->B.HasAlphaChannel(), c.Alpha);
    if (deep) {
      for (int y = 0; y < n->B.Height(); ++y)
        for (int x = 0; x < n->B.Width(); ++x)
          ASSERT_EQ(reinterpret_cast<const uint16_t*>(n->B.GetScanLine(y))[x], r->B.GetScanLine(y)[3 * x] * 257);
    }
  }
}

}  // namespace
