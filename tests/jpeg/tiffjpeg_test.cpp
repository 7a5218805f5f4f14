// JPEG-compressed TIFF: pages libtiff writes and reads, as we read them, and
// pages we write, as libtiff reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "codecs/tiff/tiffilt.h"
#include "codecs/tiff/tiffilt_write.h"
#include "front/deroririo.h"
#include "record/iesettings.h"
#include "jpeghelpers.h"

using namespace jpegtest;

namespace {

// libtiff's RGBA decoding of a TIFF page (tiff2rgba writes an
// uncompressed RGBA TIFF; PIL hands its pixels out).
TRgba Tiff2Rgba(const lmrtest::TempDir& D, const std::string& File) {
  const std::string Out = D.file("rgba.tif");
  lmrtest::RunToolOk("tiff2rgba", {"-c", "none", File, Out});
  return rastertest::PilDecodeOne(Out);
}

TEST(TiffJpegWrite, LibtiffReadsOurPages) {
  lmrtest::TempDir D;
  TIEBitmap Src;
  FillPicture(Src, 83, 57);
  struct {
    TIOTIFFCompression Comp;
    TIOJPEGColorspace Cs;
    const char* Photometric;
  } Rows[] = {
      {ioTIFF_JPEG, ioJPEG_YCbCr, "YCbCr"},
      {ioTIFF_JPEG, ioJPEG_RGB, "RGB color"},
      {ioTIFF_JPEG, ioJPEG_GRAYLEV, "min-is-black"},
      {ioTIFF_OLDJPEG, ioJPEG_YCbCr, "YCbCr"},
  };
  for (auto& R : Rows) {
    TIOParams P;
    P.TIFF_Compression = R.Comp;
    P.TIFF_JPEGColorSpace = R.Cs;
    P.TIFF_JPEGQuality = 95;
    TMemoryStream S;
    TSilentProgress Pr;
    ASSERT_EQ(WriteTiffStream(S, false, &Src, P, Pr.Rec), 1) << Pr.Rec.Reason;
    const std::string F = D.file("j.tif");
    lmrtest::WriteFileBytes(F, S.Bytes());
    const std::string Info = lmrtest::RunToolOk("tiffinfo", {F}).out;
    // A page asked for old-style JPEG is written as JPEG (Compression 7).
    EXPECT_NE(Info.find("Compression Scheme: JPEG"), std::string::npos) << Info;
    EXPECT_EQ(P.TIFF_Compression, ioTIFF_JPEG);
    EXPECT_NE(Info.find(std::string("Photometric Interpretation: ") + R.Photometric), std::string::npos) << Info;
    TRgba Want = FromBitmap(Src);
    if (R.Cs == ioJPEG_GRAYLEV)
      for (size_t i = 0; i < Want.Px.size(); i += 4)
        Want.Px[i] = Want.Px[i + 1] = Want.Px[i + 2] =
            uint8_t((Want.Px[i] * 299 + Want.Px[i + 1] * 587 + Want.Px[i + 2] * 114 + 500) / 1000);
    EXPECT_LE(MaxDiff(Tiff2Rgba(D, F), Want), 20) << R.Photometric;
  }
}

// Our reading of a page of a TIFF file, with its alpha mask.
struct TTiffLoad {
  TIEBitmap Bitmap;
  TIEMaskPtr Mask;
  TIOParams Params;
  TSilentProgress Progress;
  bool Ok() const { return !Progress.Aborting; }
  const std::string& Reason() const { return Progress.Rec.Reason; }
};

void LoadTiff(const std::string& File, TTiffLoad& L, int32_t Page = 0, bool Native = false) {
  const std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(File);
  TIEMemStream S(Bytes.data(), int64_t(Bytes.size()));
  int32_t Pages = 0;
  L.Params.SetTIFF_ImageIndex(Page);
  L.Params.NativePixelFormat = Native;
  ReadTiffStream(&L.Bitmap, S, Pages, L.Params, L.Progress.Rec, false, L.Mask, true, false, false, false);
}

// The pages of an uncompressed TIFF file in strips (what tiff2rgba and
// tiffcp -c none -s write) with their samples as stored, read by PIL's
// parsing of the directories.
struct TRawPage {
  int W = 0, H = 0, Spp = 0;
  std::vector<uint8_t> Px;
};

std::vector<TRawPage> RawPages(const std::string& File) {
  const char* Script = R"PY(
import sys
from PIL import Image
im = Image.open(sys.argv[1]); raw = open(sys.argv[1], 'rb').read(); out = sys.stdout.buffer
while True:
    t = im.tag_v2
    data = b''.join(raw[o:o + c] for o, c in zip(t[273], t[279]))
    out.write(b'%d %d %d %d\n' % (im.size[0], im.size[1], t.get(277, 1), len(data)))
    out.write(data)
    try:
        im.seek(im.tell() + 1)
    except EOFError:
        break
)PY";
  const std::string Out = lmrtest::RunToolOk(lmrtest::kPython, {"-c", Script, File}).out;
  std::vector<TRawPage> Pages;
  for (size_t At = 0; At < Out.size();) {
    const size_t Eol = Out.find('\n', At);
    if (Eol == std::string::npos) break;
    TRawPage P;
    size_t N = 0;
    std::sscanf(Out.c_str() + At, "%d %d %d %zu", &P.W, &P.H, &P.Spp, &N);
    P.Px.assign(Out.begin() + long(Eol + 1), Out.begin() + long(std::min(Out.size(), Eol + 1 + N)));
    Pages.push_back(std::move(P));
    At = Eol + 1 + N;
  }
  return Pages;
}

// libtiff's RGBA reading of every page (colours premultiplied by alpha).
std::vector<TRawPage> Tiff2RgbaPages(const lmrtest::TempDir& D, const std::string& File) {
  const std::string Out = D.file("rgba.tif");
  lmrtest::RunToolOk("tiff2rgba", {"-c", "none", File, Out});
  return RawPages(Out);
}

// libtiff's samples of every page (tiffcp decompresses them, then
// interleaves the planes: it cannot do both at once).
std::vector<TRawPage> LibtiffSamples(const lmrtest::TempDir& D, const std::string& File) {
  lmrtest::RunToolOk("tiffcp", {"-c", "none", "-s", File, D.file("plain.tif")});
  lmrtest::RunToolOk("tiffcp", {"-p", "contig", D.file("plain.tif"), D.file("contig.tif")});
  return RawPages(D.file("contig.tif"));
}

// How far our page is from the reference: the mean and the largest
// difference of a sample (256 when the sizes differ).
struct TPageDiff {
  double Mean = 0;
  int Max = 256;
};

// Our page as tiff2rgba gives it: R, G, B premultiplied by alpha (rounded
// as libtiff does) and alpha.
TPageDiff DiffRgba(const TTiffLoad& L, const TRawPage& Ref) {
  TPageDiff R;
  const TIEBitmap& B = L.Bitmap;
  if (Ref.Spp != 4 || B.Width() != Ref.W || B.Height() != Ref.H || Ref.Px.size() != size_t(Ref.W) * Ref.H * 4)
    return R;
  R.Max = 0;
  double Sum = 0;
  for (int y = 0; y < Ref.H; ++y)
    for (int x = 0; x < Ref.W; ++x) {
      const TRGB c = B.GetPixelRGB(x, y);
      const int a = L.Mask ? L.Mask->GetPixel(x, y) : 255;
      const int Ours[4] = {(c.r * a + 127) / 255, (c.g * a + 127) / 255, (c.b * a + 127) / 255, a};
      const uint8_t* Want = Ref.Px.data() + (size_t(y) * size_t(Ref.W) + size_t(x)) * 4;
      for (int k = 0; k < 4; ++k) {
        const int d = std::abs(Ours[k] - Want[k]);
        Sum += d;
        R.Max = std::max(R.Max, d);
      }
    }
  R.Mean = Sum / (4.0 * Ref.W * Ref.H);
  return R;
}

// Our native CMYK page (the bitmap holds 255 - ink) against libtiff's inks.
TPageDiff DiffInks(const TTiffLoad& L, const TRawPage& Ref) {
  TPageDiff R;
  const TIEBitmap& B = L.Bitmap;
  if (Ref.Spp != 4 || B.PixelFormat() != ieCMYK || B.Width() != Ref.W || B.Height() != Ref.H ||
      Ref.Px.size() != size_t(Ref.W) * Ref.H * 4)
    return R;
  R.Max = 0;
  double Sum = 0;
  for (int y = 0; y < Ref.H; ++y)
    for (size_t i = 0; i < size_t(Ref.W) * 4; ++i) {
      const int d = std::abs(255 - B.Scanline(y)[i] - Ref.Px[size_t(y) * size_t(Ref.W) * 4 + i]);
      Sum += d;
      R.Max = std::max(R.Max, d);
    }
  R.Mean = Sum / (4.0 * Ref.W * Ref.H);
  return R;
}

// Mean difference of the R, G, B samples of two pictures of one size.
double MeanRgbDiff(const TRgba& A, const TRgba& B) {
  if (A.W != B.W || A.H != B.H || A.W == 0) return 256;
  double Sum = 0;
  for (size_t i = 0; i < A.Px.size(); i += 4)
    for (size_t c = 0; c < 3; ++c) Sum += std::abs(A.Px[i + c] - B.Px[i + c]);
  return Sum / (3.0 * A.W * A.H);
}

// A CMYK TIFF loaded and saved with JPEG compression through the front
// reads back as the source within JPEG's loss for us, libtiff and PIL.
// Loaded as colours, the page holds those colours (each reader compared
// with our colours of the source); loaded as inks (native pixel formats),
// it holds the inks: libtiff's samples against our inks of the source, PIL
// and we against our own readings of the source. Inks coded as the stand-
// alone JPEG writer codes them (inverted) read as a negative, about 95 off.
TEST(TiffJpegWrite, CmykSourceSavedAsJpegReadsBackWithinJpegLoss) {
  constexpr double kJpegLoss = 4.0;  // mean difference of a sample
  lmrtest::TempDir D;
  // 16-bit inks by ImageMagick, 8-bit inks by PIL.
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "96x64", "gradient:#e03010-#2060f0", "-fill", "#f0e020", "-draw",
                                          "circle 48,32 60,40", "-alpha", "off", "-colorspace", "CMYK", "-depth",
                                          "16", "-compress", "none", D.file("im16.tif")});
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c",
                      "import sys\nfrom PIL import Image\n"
                      "im = Image.new('CMYK', (80, 48))\n"
                      "im.putdata([(3 * x, 200 - 4 * y, 60 + x + y, 40 if x < 40 else 120) for y in range(48)"
                      " for x in range(80)])\n"
                      "im.save(sys.argv[1], compression=None)\n",
                      D.file("pil8.tif")});
  for (const char* Name : {"im16.tif", "pil8.tif"})
    for (const bool Inks : {false, true}) {
      SCOPED_TRACE(std::string(Name) + (Inks ? " as inks" : " as colours"));
      const std::string Src = D.file(Name), Out = D.file(std::string(Inks ? "inks-" : "rgb-") + Name);
      TDerorIrIO IO;
      IO.Params().NativePixelFormat = Inks;
      ASSERT_TRUE(IO.LoadFromFile(Src, true)) << IO.LastError();
      ASSERT_EQ(IO.GetIEBitmap()->PixelFormat(), Inks ? ieCMYK : ie24RGB);
      IO.Params().TIFF_Compression = ioTIFF_JPEG;
      IO.SaveToFile(Out);
      ASSERT_FALSE(IO.Aborting()) << IO.LastError();
      const lmrtest::ToolResult Info = lmrtest::RunToolOk("tiffinfo", {"-D", Out});
      EXPECT_EQ(Info.err, "");
      EXPECT_NE(Info.out.find("Compression Scheme: JPEG"), std::string::npos) << Info.out;
      EXPECT_EQ(Info.out.find("Photometric Interpretation: separated") != std::string::npos, Inks) << Info.out;
      TDerorIrIO Colours, Back;
      ASSERT_TRUE(Colours.LoadFromFile(Src, true));
      ASSERT_TRUE(Back.LoadFromFile(Out, true)) << Back.LastError();
      const TRgba Ours = FromBitmap(*Colours.GetIEBitmap());
      EXPECT_LE(MeanRgbDiff(FromBitmap(*Back.GetIEBitmap()), Ours), kJpegLoss) << "ours";
      if (!Inks) {
        EXPECT_LE(MeanRgbDiff(Tiff2Rgba(D, Out), Ours), kJpegLoss) << "libtiff";
        EXPECT_LE(MeanRgbDiff(rastertest::PilDecodeOne(Out), Ours), kJpegLoss) << "PIL";
        continue;
      }
      TTiffLoad SrcInks;
      LoadTiff(Src, SrcInks, 0, true);
      ASSERT_TRUE(SrcInks.Ok()) << SrcInks.Reason();
      const std::vector<TRawPage> Libtiff = LibtiffSamples(D, Out);
      ASSERT_EQ(Libtiff.size(), 1u);
      EXPECT_LE(DiffInks(SrcInks, Libtiff[0]).Mean, kJpegLoss) << "libtiff";
      EXPECT_LE(MeanRgbDiff(rastertest::PilDecodeOne(Out), rastertest::PilDecodeOne(Src)), kJpegLoss) << "PIL";
    }
}

// How a JPEG page is checked against libtiff.
enum class TJpegCheck {
  Exact,     // tiff2rgba's pixels exactly: both decode with libjpeg
  Mean1,     // old-style JPEG: libtiff upsamples chroma its own way
  Inks,      // CMYK: the inks exactly (the colours come from a profile here)
  Refused,   // libtiff cannot read it either: a failure with a reason
};

// Every page of File loads and matches libtiff as Check says; a page that
// loads with another picture fails.
void CheckAgainstLibtiff(const lmrtest::TempDir& D, const std::string& File, TJpegCheck Check,
                         const std::string& Why) {
  SCOPED_TRACE(Why);
  if (Check == TJpegCheck::Refused) {
    TTiffLoad L;
    LoadTiff(File, L);
    EXPECT_FALSE(L.Ok());
    EXPECT_EQ(L.Reason().rfind("TIFF: ", 0), 0u) << L.Reason();
    return;
  }
  const std::vector<TRawPage> Ref = Check == TJpegCheck::Inks ? LibtiffSamples(D, File) : Tiff2RgbaPages(D, File);
  ASSERT_FALSE(Ref.empty());
  for (size_t Page = 0; Page < Ref.size(); ++Page) {
    TTiffLoad L;
    LoadTiff(File, L, int32_t(Page), Check == TJpegCheck::Inks);
    ASSERT_TRUE(L.Ok()) << "page " << Page << ": " << L.Reason();
    const TPageDiff Diff = Check == TJpegCheck::Inks ? DiffInks(L, Ref[Page]) : DiffRgba(L, Ref[Page]);
    if (Check == TJpegCheck::Mean1)
      EXPECT_LE(Diff.Mean, 1.0) << "page " << Page << ", largest difference " << Diff.Max;
    else
      EXPECT_EQ(Diff.Max, 0) << "page " << Page << ", mean difference " << Diff.Mean;
  }
}

// JPEG pages made by libtiff (tiffcp), PIL and ImageMagick: YCbCr 2 x 2
// with JPEGTables and abbreviated strips, RGB without a colour transform,
// grey, RGB with alpha, CMYK; strips and tiles; separate planes, each plane
// a JPEG stream of its own. Each page decodes as libtiff decodes it.
TEST(TiffJpegRead, LibtiffPagesAsTiff2Rgba) {
  lmrtest::TempDir D;
  WritePicture(D.file("src.ppm"), 150, 101);
  WritePicture(D.file("grey.pgm"), 150, 101, true);
  auto Im = [&](std::vector<std::string> A) { lmrtest::RunToolOk("/usr/bin/convert", A); };
  Im({D.file("src.ppm"), "-compress", "none", D.file("src.tif")});
  Im({D.file("grey.pgm"), "-compress", "none", D.file("grey.tif")});
  Im({D.file("src.ppm"), "-alpha", "set", "-channel", "A", "-fx", "(i+j)/(w+h)", "+channel", "-compress", "none",
      D.file("rgba.tif")});
  Im({D.file("src.ppm"), "-colorspace", "cmyk", "-compress", "none", D.file("cmyk.tif")});
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c",
                      "import sys\nfrom PIL import Image\nd = sys.argv[1]\nim = Image.open(d + '/src.ppm')\n"
                      "im.save(d + '/pil_rgb.tif', compression='jpeg')\n"
                      "im.convert('L').save(d + '/pil_l.tif', compression='jpeg')\n"
                      "im.convert('YCbCr').save(d + '/pil_ycc.tif', compression='jpeg')\n"
                      "im.convert('CMYK').save(d + '/pil_cmyk.tif', compression='jpeg')\n"
                      "im.save(d + '/pil_pages.tif', compression='jpeg', save_all=True,\n"
                      "        append_images=[im.convert('L'), im.transpose(Image.ROTATE_90)])\n",
                      D.path()});
  Im({D.file("src.tif"), "-compress", "jpeg", "-interlace", "plane", D.file("im_planar.tif")});
  Im({D.file("rgba.tif"), "-compress", "jpeg", D.file("im_rgba.tif")});
  using C = TJpegCheck;
  struct {
    const char* Why;
    std::vector<std::string> TiffcpArgs;  // empty: the file as it is
    const char* Source;
    TJpegCheck Check;
  } Rows[] = {
      {"YCbCr strips", {"-c", "jpeg", "-r", "16"}, "src.tif", C::Exact},
      {"YCbCr tiles", {"-c", "jpeg", "-t", "-w", "64", "-l", "32"}, "src.tif", C::Exact},
      {"RGB strips", {"-c", "jpeg:r", "-r", "32"}, "src.tif", C::Exact},
      {"grey strips", {"-c", "jpeg", "-r", "48"}, "grey.tif", C::Exact},
      {"grey tiles", {"-c", "jpeg", "-t", "-w", "32", "-l", "32"}, "grey.tif", C::Exact},
      // Four components without an Adobe marker: libjpeg would take them
      // for CMYK; they are R, G, B and alpha.
      {"RGB and alpha strips", {"-c", "jpeg:r", "-r", "32"}, "rgba.tif", C::Exact},
      {"CMYK strips", {"-c", "jpeg", "-r", "32"}, "cmyk.tif", C::Inks},
      {"planar RGB strips", {"-c", "jpeg:r", "-p", "separate", "-r", "64"}, "src.tif", C::Exact},
      {"planar RGB tiles", {"-c", "jpeg:r", "-p", "separate", "-t", "-w", "64", "-l", "32"}, "src.tif", C::Exact},
      {"planar RGB and alpha strips", {"-c", "jpeg:r", "-p", "separate", "-r", "32"}, "rgba.tif", C::Exact},
      {"planar CMYK strips", {"-c", "jpeg", "-p", "separate", "-r", "32"}, "cmyk.tif", C::Inks},
      // YCbCr in separate planes: tiff2rgba refuses it too.
      {"planar YCbCr strips", {"-c", "jpeg", "-p", "separate", "-r", "32"}, "src.tif", C::Refused},
      {"PIL RGB", {}, "pil_rgb.tif", C::Exact},
      {"PIL grey", {}, "pil_l.tif", C::Exact},
      {"PIL YCbCr", {}, "pil_ycc.tif", C::Exact},
      {"PIL CMYK", {}, "pil_cmyk.tif", C::Inks},
      {"PIL pages", {}, "pil_pages.tif", C::Exact},
      {"ImageMagick planar", {}, "im_planar.tif", C::Exact},
      {"ImageMagick RGB and alpha", {}, "im_rgba.tif", C::Exact},
  };
  for (auto& R : Rows) {
    std::string File = D.file(R.Source);
    if (!R.TiffcpArgs.empty()) {
      std::vector<std::string> A = R.TiffcpArgs;
      A.push_back(File);
      File = D.file(std::string("tiffcp_") + R.Source);
      A.push_back(File);
      lmrtest::RunToolOk("tiffcp", A);
    }
    CheckAgainstLibtiff(D, File, R.Check, R.Why);
  }
  // tiffcp's planar JPEG page that once loaded black.
  CheckAgainstLibtiff(D, lmrtest::FixturePath("tiff/planar_jpeg_rgb_loads_black.tif"), C::Exact, "planar find");
}

// Every JPEG page of the corpus (Pillow's files: 1 x 1 sampling in tiles,
// 2 x 2 in strips, CMYK strips, RGB, a scanner's old-style page) decodes as
// libtiff decodes it; the old-style page also matches its reference picture.
TEST(TiffJpegRead, CorpusFiles) {
  const char* List = R"PY(
import sys, os
from PIL import Image
for root, dirs, files in os.walk(sys.argv[1]):
    for f in sorted(files):
        p = os.path.join(root, f)
        try:
            im = Image.open(p)
            if im.format != 'TIFF':
                continue
            pages = set()
            while True:
                pages.add((im.tag_v2.get(259), im.tag_v2.get(262)))
                im.seek(im.tell() + 1)
        except EOFError:
            pass
        except Exception:
            continue
        for comp, ph in sorted(pages):
            if comp in (6, 7):
                print('%s\t%d\t%d' % (p, comp, ph))
)PY";
  const std::string Found =
      lmrtest::RunToolOk(lmrtest::kPython, {"-c", List, lmrtest::CorpusPath("pillow")}).out;
  lmrtest::TempDir D;
  int Files = 0;
  for (size_t At = 0; At < Found.size();) {
    const size_t Eol = Found.find('\n', At);
    const std::string Line = Found.substr(At, Eol - At);
    At = Eol == std::string::npos ? Found.size() : Eol + 1;
    const size_t T1 = Line.find('\t'), T2 = Line.find('\t', T1 + 1);
    const int Comp = std::stoi(Line.substr(T1 + 1)), Ph = std::stoi(Line.substr(T2 + 1));
    const TJpegCheck Check = Ph == 5 ? TJpegCheck::Inks : Comp == 6 ? TJpegCheck::Mean1 : TJpegCheck::Exact;
    CheckAgainstLibtiff(D, Line.substr(0, T1), Check, Line);
    ++Files;
  }
  EXPECT_GE(Files, 6);
  // libtiff's old-style decoder replicates the chroma samples where libjpeg
  // interpolates them: only pixels at sharp colour edges differ.
  TTiffLoad Old;
  LoadTiff(lmrtest::CorpusPath("pillow/old-style-jpeg-compression.tif"), Old);
  ASSERT_TRUE(Old.Ok()) << Old.Reason();
  const TRgba Ours = FromBitmap(Old.Bitmap);
  const TRgba Ref = rastertest::PilDecodeOne(lmrtest::CorpusPath("pillow/old-style-jpeg-compression.png"));
  ASSERT_EQ(Ours.W, Ref.W);
  ASSERT_EQ(Ours.H, Ref.H);
  size_t Off = 0;
  for (size_t i = 0; i < Ours.Px.size(); ++i) Off += i % 4 != 3 && std::abs(Ours.Px[i] - Ref.Px[i]) > 3;
  EXPECT_LT(double(Off) / double(Ours.Px.size()), 0.005);
}

// Strips that are abbreviated JPEG streams (no tables) decode with the
// tables of the page's JPEGTables read first, as libtiff does.
TEST(TiffJpegRead, AbbreviatedStripsTakeTheTablesOfTheirPage) {
  lmrtest::TempDir D;
  WritePicture(D.file("src.ppm"), 64, 48);
  lmrtest::RunToolOk("/usr/bin/convert", {D.file("src.ppm"), "-compress", "none", D.file("src.tif")});
  lmrtest::RunToolOk("tiffcp", {"-c", "jpeg", "-r", "16", D.file("src.tif"), D.file("j.tif")});
  // The tables are in tag 347 only: no strip defines a quantization table.
  const std::string Where = lmrtest::RunToolOk(lmrtest::kPython,
                                               {"-c",
                                                "import sys\nfrom PIL import Image\n"
                                                "im = Image.open(sys.argv[1]); raw = open(sys.argv[1], 'rb').read()\n"
                                                "t = im.tag_v2\n"
                                                "strips = [raw[o:o + c] for o, c in zip(t[273], t[279])]\n"
                                                "print(b'\\xff\\xdb' in t[347], "
                                                "any(b'\\xff\\xdb' in s for s in strips))\n",
                                                D.file("j.tif")})
                                .out;
  ASSERT_EQ(Where, "True False\n");
  CheckAgainstLibtiff(D, D.file("j.tif"), TJpegCheck::Exact, "tiffcp strips");
}

// With the system imaging component as the JPEG engine (the choice, or
// the automatic one without the codec library), which knows no tables-only
// reading and converts colours as it guesses them: the strips take the
// page's tables all the same, YCbCr and single-component pages decode as
// libtiff decodes them, and pages whose components must stay as coded are
// refused with the reason.
TEST(TiffJpegRead, SystemImagingEngine) {
  TIEDerorIrGlobalSettings& G = IEGetGlobalSettings();
  struct TKeepEngine {
    TIEDerorIrGlobalSettings& G;
    TIEImagingEngine Was;
    ~TKeepEngine() { G.SetJPEGEngine(Was); }
  } Keep{G, G.JPEGEngine()};
  G.SetJPEGEngine(ieenWIC);
  ASSERT_EQ(G.ActiveJPEGEngine(), ieenWIC);
  lmrtest::TempDir D;
  WritePicture(D.file("src.ppm"), 150, 101);
  WritePicture(D.file("grey.pgm"), 150, 101, true);
  lmrtest::RunToolOk("/usr/bin/convert", {D.file("src.ppm"), "-compress", "none", D.file("src.tif")});
  lmrtest::RunToolOk("/usr/bin/convert", {D.file("grey.pgm"), "-compress", "none", D.file("grey.tif")});
  struct {
    const char* Why;
    std::vector<std::string> TiffcpArgs;
    const char* Source;
    TJpegCheck Check;
  } Rows[] = {
      {"YCbCr strips", {"-c", "jpeg", "-r", "16"}, "src.tif", TJpegCheck::Exact},
      {"grey tiles", {"-c", "jpeg", "-t", "-w", "32", "-l", "32"}, "grey.tif", TJpegCheck::Exact},
      {"planar RGB strips", {"-c", "jpeg:r", "-p", "separate", "-r", "64"}, "src.tif", TJpegCheck::Exact},
      {"RGB strips", {"-c", "jpeg:r", "-r", "32"}, "src.tif", TJpegCheck::Refused},
  };
  for (auto& R : Rows) {
    std::vector<std::string> A = R.TiffcpArgs;
    A.push_back(D.file(R.Source));
    A.push_back(D.file("j.tif"));
    lmrtest::RunToolOk("tiffcp", A);
    CheckAgainstLibtiff(D, D.file("j.tif"), R.Check, R.Why);
    if (R.Check == TJpegCheck::Refused) {
      TTiffLoad L;
      LoadTiff(D.file("j.tif"), L);
      EXPECT_NE(L.Reason().find("need the codec library"), std::string::npos) << L.Reason();
    }
  }
}

// Old-style JPEG pages without a JPEG stream of their own: the tables in
// tags 519 to 521, the entropy-coded data of one baseline scan in the strips
// or in a tile.
namespace oldjpeg {

// What such a page keeps of a baseline stream: each component's tables, the
// sampling factors of the first component, the entropy-coded data cut where
// the coder restarted, and the restart interval.
struct TSplitJpeg {
  int W = 0, H = 0, Comps = 0;
  uint8_t Sampling = 0x11;
  std::vector<uint8_t> Q[4], Dc[4], Ac[4];  // by table number
  int Tq[4] = {}, Td[4] = {}, Ta[4] = {};    // tables of each component
  int Restart = 0;
  std::vector<std::vector<uint8_t>> Parts;
};

TSplitJpeg SplitJpeg(const std::vector<uint8_t>& J) {
  TSplitJpeg S;
  size_t i = 2;
  while (i + 4 <= J.size()) {
    const uint8_t Code = J[i + 1];
    const size_t Len = size_t(J[i + 2] << 8 | J[i + 3]), Seg = i + 4, End = i + 2 + Len;
    if (Code == 0xDB)
      for (size_t k = Seg; k + 65 <= End; k += 65) S.Q[J[k] & 3].assign(J.begin() + long(k + 1), J.begin() + long(k + 65));
    if (Code == 0xC4)
      for (size_t k = Seg; k + 17 <= End;) {
        size_t n = 0;
        for (int b = 0; b < 16; ++b) n += J[k + 1 + b];
        (J[k] >> 4 ? S.Ac : S.Dc)[J[k] & 3].assign(J.begin() + long(k + 1), J.begin() + long(k + 17 + n));
        k += 17 + n;
      }
    if (Code == 0xDD) S.Restart = J[Seg] << 8 | J[Seg + 1];
    if (Code == 0xC0) {
      S.H = J[Seg + 1] << 8 | J[Seg + 2];
      S.W = J[Seg + 3] << 8 | J[Seg + 4];
      S.Comps = J[Seg + 5];
      S.Sampling = J[Seg + 7];
      for (int c = 0; c < S.Comps; ++c) S.Tq[c] = J[Seg + 8 + 3 * c];
    }
    if (Code == 0xDA) {
      for (int c = 0; c < S.Comps; ++c) S.Td[c] = J[Seg + 2 + 2 * c] >> 4, S.Ta[c] = J[Seg + 2 + 2 * c] & 15;
      // The scan: its parts end at a restart marker or at EOI.
      S.Parts.emplace_back();
      for (size_t k = End; k + 1 < J.size(); ++k) {
        if (J[k] == 0xFF && J[k + 1] >= 0xD0 && J[k + 1] <= 0xD9) {
          if (J[k + 1] == 0xD9) break;
          S.Parts.emplace_back();
          ++k;
          continue;
        }
        S.Parts.back().push_back(J[k]);
      }
      break;
    }
    i = End;
  }
  return S;
}

// A little-endian TIFF of one page from Entries directory entries (tag,
// type, count, the value's bytes). Data blobs go right after the directory
// (BlobOffset answers where, once every blob is added), values longer than
// four bytes after the blobs.
class TPageBuilder {
public:
  explicit TPageBuilder(size_t Entries) : fCount(Entries) {}
  void Entry(uint16_t Tag, uint16_t Type, uint32_t Count, std::vector<uint8_t> Value) {
    fEntries.push_back({Tag, Type, Count, std::move(Value)});
  }
  void Short(uint16_t Tag, std::vector<uint16_t> V) {
    std::vector<uint8_t> B;
    for (uint16_t x : V) B.push_back(uint8_t(x)), B.push_back(uint8_t(x >> 8));
    Entry(Tag, 3, uint32_t(V.size()), B);
  }
  void Long(uint16_t Tag, std::vector<uint32_t> V) {
    std::vector<uint8_t> B;
    for (uint32_t x : V)
      for (int k = 0; k < 4; ++k) B.push_back(uint8_t(x >> (8 * k)));
    Entry(Tag, 4, uint32_t(V.size()), B);
  }
  // Whole numbers as rationals (n / 1).
  void Rational(uint16_t Tag, std::vector<uint32_t> V) {
    std::vector<uint8_t> B;
    for (uint32_t x : V)
      for (uint32_t w : {x, 1u})
        for (int k = 0; k < 4; ++k) B.push_back(uint8_t(w >> (8 * k)));
    Entry(Tag, 5, uint32_t(V.size()), B);
  }
  size_t AddBlob(std::vector<uint8_t> B) {
    fBlobs.push_back(std::move(B));
    return fBlobs.size() - 1;
  }
  uint32_t BlobOffset(size_t N) const {
    uint32_t At = DataStart();
    for (size_t k = 0; k < N; ++k) At += uint32_t(fBlobs[k].size());
    return At;
  }
  std::vector<uint8_t> Finish() {
    std::sort(fEntries.begin(), fEntries.end(), [](auto& a, auto& b) { return a.Tag < b.Tag; });
    EXPECT_EQ(fEntries.size(), fCount);
    std::vector<uint8_t> F = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto Put16 = [&](uint32_t v) { F.push_back(uint8_t(v)), F.push_back(uint8_t(v >> 8)); };
    auto Put32 = [&](uint32_t v) { Put16(v & 0xFFFF), Put16(v >> 16); };
    Put16(uint32_t(fEntries.size()));
    uint32_t Out = BlobOffset(fBlobs.size());
    for (auto& e : fEntries) {
      Put16(e.Tag), Put16(e.Type), Put32(e.Count);
      if (e.Value.size() <= 4) {
        std::vector<uint8_t> V = e.Value;
        V.resize(4, 0);
        F.insert(F.end(), V.begin(), V.end());
      } else {
        Put32(Out);
        Out += uint32_t(e.Value.size());
      }
    }
    Put32(0);
    for (auto& b : fBlobs) F.insert(F.end(), b.begin(), b.end());
    for (auto& e : fEntries)
      if (e.Value.size() > 4) F.insert(F.end(), e.Value.begin(), e.Value.end());
    return F;
  }

private:
  struct TEntry {
    uint16_t Tag, Type;
    uint32_t Count;
    std::vector<uint8_t> Value;
  };
  uint32_t DataStart() const { return uint32_t(8 + 2 + 12 * fCount + 4); }
  size_t fCount;
  std::vector<TEntry> fEntries;
  std::vector<std::vector<uint8_t>> fBlobs;
};

// The page of W x H of an old-style JPEG TIFF whose tables are tags and
// whose strips (or one tile of TileW x TileH) hold the parts of S, with the
// ReferenceBlackWhite given (none: no such tag).
std::vector<uint8_t> TableCodedTiff(const TSplitJpeg& S, int W, int H, int RowsPerStrip, bool Tile,
                                    int TileW = 0, int TileH = 0, const std::vector<uint32_t>& BlackWhite = {}) {
  TPageBuilder B((Tile ? 19 : 18) + (BlackWhite.empty() ? 0 : 1));
  if (!BlackWhite.empty()) B.Rational(532, BlackWhite);
  // Blobs: the tables of each component, then the parts.
  std::vector<size_t> Q, Dc, Ac, Parts;
  for (int c = 0; c < S.Comps; ++c) {
    Q.push_back(B.AddBlob(S.Q[S.Tq[c]]));
    Dc.push_back(B.AddBlob(S.Dc[S.Td[c]]));
    Ac.push_back(B.AddBlob(S.Ac[S.Ta[c]]));
  }
  for (auto& P : S.Parts) Parts.push_back(B.AddBlob(P));
  auto Offsets = [&](const std::vector<size_t>& N) {
    std::vector<uint32_t> V;
    for (size_t n : N) V.push_back(B.BlobOffset(n));
    return V;
  };
  std::vector<uint32_t> Counts;
  for (auto& P : S.Parts) Counts.push_back(uint32_t(P.size()));
  B.Long(256, {uint32_t(W)});
  B.Long(257, {uint32_t(H)});
  B.Short(258, {8, 8, 8});
  B.Short(259, {6});
  B.Short(262, {6});
  B.Short(277, {3});
  B.Short(284, {1});
  B.Short(512, {1});
  B.Short(515, {uint16_t(S.Restart)});
  B.Long(519, Offsets(Q));
  B.Long(520, Offsets(Dc));
  B.Long(521, Offsets(Ac));
  B.Short(530, {uint16_t(S.Sampling >> 4), uint16_t(S.Sampling & 15)});
  B.Short(296, {2});
  B.Long(254, {0});
  if (Tile) {
    B.Long(322, {uint32_t(TileW)});
    B.Long(323, {uint32_t(TileH)});
    B.Long(324, Offsets(Parts));
    B.Long(325, Counts);
  } else {
    B.Long(278, {uint32_t(RowsPerStrip)});
    B.Long(273, Offsets(Parts));
    B.Long(279, Counts);
  }
  return B.Finish();
}

}  // namespace oldjpeg

// A baseline stream cut at its scan header: the tables go to tags 519 to
// 521, the scan to the strips (split at the restart markers, one strip per
// interval, tag 515 giving the interval) or to one tile of the size the
// stream was coded at. 2 x 2 chroma sampling (YCbCrSubSampling) and 1 x 1
// both decode as djpeg decodes the stream, and as libtiff does within its
// chroma upsampling (a smooth picture: libtiff replicates chroma samples,
// so sharp colour edges would differ a lot).
TEST(TiffJpegRead, OldStyleTablesInTagsAsDjpeg) {
  using namespace oldjpeg;
  lmrtest::TempDir D;
  struct {
    const char* Why;
    std::vector<std::string> Cjpeg;
    bool Tile;
  } Rows[] = {
      {"2 x 2 strips", {"-sample", "2x2", "-restart", "1"}, false},
      {"2 x 2 tile", {"-sample", "2x2"}, true},
      {"1 x 1 strips", {"-sample", "1x1", "-restart", "1"}, false},
      {"2 x 1 tile", {"-sample", "2x1"}, true},
  };
  for (auto& R : Rows) {
    SCOPED_TRACE(R.Why);
    // A tile is coded at its own size and cut to the page.
    const int W = 150, H = 101, TileW = 160, TileH = 112;
    const std::string Ppm = D.file("o.ppm"), Jpg = D.file("o.jpg");
    lmrtest::RunToolOk("/usr/bin/convert", {"-size", std::to_string(R.Tile ? TileW : W) + "x" +
                                                         std::to_string(R.Tile ? TileH : H),
                                            "gradient:#2040c0-#e0a030", "-swirl", "120", Ppm});
    std::vector<std::string> A = R.Cjpeg;
    A.insert(A.end(), {"-outfile", Jpg, Ppm});
    lmrtest::RunToolOk("cjpeg", A);
    const TSplitJpeg S = SplitJpeg(lmrtest::ReadFileBytes(Jpg));
    ASSERT_EQ(S.Comps, 3);
    ASSERT_EQ(S.Parts.size(), R.Tile ? 1u : size_t((H + 8 * (S.Sampling & 15) - 1) / (8 * (S.Sampling & 15))));
    const std::string File = D.file("old.tif");
    lmrtest::WriteFileBytes(File, TableCodedTiff(S, W, H, 8 * (S.Sampling & 15), R.Tile, TileW, TileH));
    TTiffLoad L;
    LoadTiff(File, L);
    ASSERT_TRUE(L.Ok()) << L.Reason();
    TRgba Want = Djpeg(Jpg);
    TRgba Ours = FromBitmap(L.Bitmap);
    ASSERT_EQ(Ours.W, W);
    ASSERT_EQ(Ours.H, H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(Ours.At(x, y)[c], Want.At(x, y)[c]) << x << "," << y;
    CheckAgainstLibtiff(D, File, TJpegCheck::Mean1, R.Why);
  }
}

// The picture of an old-style JPEG page cut from cjpeg's stream of a
// picture of W x H with the arguments (restart every MCU row: one strip
// each), with the ReferenceBlackWhite given.
std::vector<uint8_t> OldStylePage(const lmrtest::TempDir& D, int W, int H, std::vector<std::string> Cjpeg,
                                  const std::vector<uint32_t>& BlackWhite) {
  using namespace oldjpeg;
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", std::to_string(W) + "x" + std::to_string(H),
                                          "gradient:#203080-#e0c0a0", "-swirl", "120", D.file("old.ppm")});
  Cjpeg.insert(Cjpeg.end(), {"-restart", "1", "-outfile", D.file("old.jpg"), D.file("old.ppm")});
  lmrtest::RunToolOk("cjpeg", Cjpeg);
  const TSplitJpeg S = SplitJpeg(lmrtest::ReadFileBytes(D.file("old.jpg")));
  EXPECT_EQ(S.Comps, 3);
  return TableCodedTiff(S, W, H, 8 * (S.Sampling & 15), false, 0, 0, BlackWhite);
}

// tiffcp's planar RGB and alpha page of 162 x 150 in JPEG strips of 64 rows,
// with the frame header of strip Strip (counted over the planes) claiming
// 52502 rows; Plain gets the page as tiffcp wrote it.
std::vector<uint8_t> TallStripPage(const lmrtest::TempDir& D, size_t Strip, std::string& Plain) {
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "162x150", "gradient:#2040c0-#e0a030", "-swirl", "90", "-alpha",
                                          "set", "-channel", "A", "-fx", "(i+j)/(w+h)", "+channel", "-depth", "8",
                                          "-compress", "none", D.file("rgba.tif")});
  Plain = D.file("planar.tif");
  lmrtest::RunToolOk("tiffcp", {"-c", "jpeg:r", "-p", "separate", "-r", "64", D.file("rgba.tif"), Plain});
  std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(Plain);
  // The strips' frame headers in file order (tiffcp writes the strips in
  // order, its tables, without a frame header, after them).
  std::vector<size_t> Sof;
  for (size_t i = 0; i + 8 < Bytes.size(); ++i)
    if (Bytes[i] == 0xFF && Bytes[i + 1] == 0xC0) Sof.push_back(i);
  EXPECT_EQ(Sof.size(), 12u);
  if (Strip >= Sof.size()) return Bytes;
  EXPECT_EQ(Bytes[Sof[Strip] + 7] << 8 | Bytes[Sof[Strip] + 8], 162);
  Bytes[Sof[Strip] + 5] = uint8_t(52502 >> 8);
  Bytes[Sof[Strip] + 6] = uint8_t(52502 & 0xFF);
  return Bytes;
}

// Pages that libtiff reads and we refused or read otherwise, each against
// tiff2rgba: old-style JPEG with a ReferenceBlackWhite of its own, which
// libtiff applies to the decoded YCbCr (ours came out 11 levels brighter
// on average); JPEG strips whose frame header claims more rows than the
// strip holds, which libtiff warns about and decodes for the strip's rows
// (the whole page failed). Only the last strip of a plane is one that
// libtiff decodes so (it refuses the others); ours decodes any, so a
// middle strip is checked against the page as tiffcp wrote it.
TEST(TiffJpegRead, FoundPagesAsTiff2Rgba) {
  lmrtest::TempDir D;
  std::string Plain;
  struct {
    const char* Why;
    std::function<std::vector<uint8_t>()> Make;
    bool AgainstPlain;  // against tiff2rgba of the page as tiffcp wrote it
    TJpegCheck Check;
    const char* Warning;  // expected among the warnings, or null for none
  } Rows[] = {
      {"old-style 2 x 2 with ReferenceBlackWhite 16-235",
       [&] { return OldStylePage(D, 150, 101, {"-sample", "2x2"}, {16, 235, 128, 240, 128, 240}); }, false,
       TJpegCheck::Mean1, nullptr},
      {"old-style 1 x 1 with ReferenceBlackWhite 16-235",
       [&] { return OldStylePage(D, 150, 101, {"-sample", "1x1"}, {16, 235, 128, 240, 128, 240}); }, false,
       TJpegCheck::Mean1, nullptr},
      {"old-style 2 x 1 with a black of 40", [&] {
         return OldStylePage(D, 150, 101, {"-sample", "2x1"}, {40, 255, 128, 255, 128, 255});
       }, false, TJpegCheck::Mean1, nullptr},
      {"last strip of the alpha plane claims 162 x 52502", [&] { return TallStripPage(D, 11, Plain); }, false,
       TJpegCheck::Exact, "claim 162 x 52502 pixels, the strip plane holds at most 64 rows"},
      {"last strip of the red plane claims 162 x 52502", [&] { return TallStripPage(D, 2, Plain); }, false,
       TJpegCheck::Exact, "claim 162 x 52502 pixels"},
      {"middle strip of the green plane claims 162 x 52502", [&] { return TallStripPage(D, 4, Plain); }, true,
       TJpegCheck::Exact, "claim 162 x 52502 pixels"},
  };
  for (auto& R : Rows) {
    SCOPED_TRACE(R.Why);
    const std::string File = D.file("found.tif");
    lmrtest::WriteFileBytes(File, R.Make());
    const std::vector<TRawPage> Ref = Tiff2RgbaPages(D, R.AgainstPlain ? Plain : File);
    ASSERT_EQ(Ref.size(), 1u);
    TTiffLoad L;
    LoadTiff(File, L);
    ASSERT_TRUE(L.Ok()) << L.Reason();
    const TPageDiff Diff = DiffRgba(L, Ref[0]);
    if (R.Check == TJpegCheck::Mean1)
      EXPECT_LE(Diff.Mean, 1.0) << "largest difference " << Diff.Max;
    else
      EXPECT_EQ(Diff.Max, 0) << "mean difference " << Diff.Mean;
    std::string All;
    for (const std::string& W : L.Progress.Rec.Warnings) All += W + "\n";
    if (R.Warning)
      EXPECT_NE(All.find(R.Warning), std::string::npos) << All;
    else
      EXPECT_TRUE(All.empty()) << All;
  }
}

// Our Compression 6 and 7 pages come back through our reader.
TEST(TiffJpegRead, OurPagesReadBack) {
  TIEBitmap Src;
  FillPicture(Src, 70, 45);
  for (TIOTIFFCompression Comp : {ioTIFF_JPEG, ioTIFF_OLDJPEG}) {
    TIOParams P;
    P.TIFF_Compression = Comp;
    P.TIFF_JPEGQuality = 95;
    TMemoryStream S;
    TSilentProgress Pr;
    ASSERT_EQ(WriteTiffStream(S, false, &Src, P, Pr.Rec), 1) << Pr.Rec.Reason;
    lmrtest::TempDir D;
    lmrtest::WriteFileBytes(D.file("o.tif"), S.Bytes());
    TTiffLoad L;
    LoadTiff(D.file("o.tif"), L);
    ASSERT_FALSE(L.Progress.Aborting) << L.Progress.Rec.Reason;
    EXPECT_LE(MaxDiff(FromBitmap(L.Bitmap), FromBitmap(Src)), 20) << int(Comp);
  }
}

// Broken JPEG strips fail with their reason: a frame that does not fit its
// strip, a scan header libjpeg refuses.
TEST(TiffJpegRead, BrokenStrips) {
  lmrtest::TempDir D;
  WritePicture(D.file("src.ppm"), 64, 64);
  lmrtest::RunToolOk("/usr/bin/convert", {D.file("src.ppm"), "-compress", "none", D.file("src.tif")});
  lmrtest::RunToolOk("tiffcp", {"-c", "jpeg", "-r", "64", D.file("src.tif"), D.file("j.tif")});
  std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(D.file("j.tif"));
  // The strip's SOF marker (after the tables of tag 347) becomes a reserved code.
  TTiffLoad Good;
  LoadTiff(D.file("j.tif"), Good);
  ASSERT_FALSE(Good.Progress.Aborting) << Good.Progress.Rec.Reason;
  size_t Sof = 0;
  for (size_t i = 0; i + 1 < Bytes.size(); ++i)
    if (Bytes[i] == 0xFF && Bytes[i + 1] == 0xC0) Sof = i;
  ASSERT_GT(Sof, 0u);
  size_t Sos = 0;
  for (size_t i = Sof; i + 1 < Bytes.size(); ++i)
    if (Bytes[i] == 0xFF && Bytes[i + 1] == 0xDA) {
      Sos = i;
      break;
    }
  ASSERT_GT(Sos, 0u);
  struct {
    size_t At;
    uint8_t Value;  // of the byte at At (and of the next one in the frame header)
    const char* Says;
  } Rows[] = {
      {Sof + 5, 0, "TIFF: the JPEG data of the strip at row 0 are 64 x 0 pixels of 3 components"},
      // Wider than the strip: libjpeg would decode 1000 times the rows' pixels.
      {Sof + 7, 0xFF, "TIFF: the JPEG data of the strip at row 0 are 65535 x 64 pixels"},
      {Sos + 4, 0, "TIFF: the strip at row 0: JPEG: "},  // a scan of no component
  };
  for (auto& R : Rows) {
    std::vector<uint8_t> Bad = Bytes;
    Bad[R.At] = R.Value;
    if (R.At != Sos + 4) Bad[R.At + 1] = R.Value;
    lmrtest::WriteFileBytes(D.file("bad.tif"), Bad);
    TTiffLoad L;
    LoadTiff(D.file("bad.tif"), L);
    EXPECT_TRUE(L.Progress.Aborting);
    EXPECT_EQ(L.Reason().rfind(R.Says, 0), 0u) << L.Reason();
  }
}

}  // namespace
