// The TIFF reader against libtiff-based decodes of files made by tiffcp,
// ImageMagick and PIL; the corpus; pages, tiles and parameters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "testsupport.h"
#include "tiffhelpers.h"

using namespace tifftest;

namespace {

// Base images, made once per run by independent tools.
class TBaseImages {
public:
  // The first call runs the constructor, so the tools run when a test first asks for a base image;
  // later calls hand out the same object and its directory of files.
  static TBaseImages& Get() {
    static TBaseImages b;
    return b;
  }
  std::string File(const std::string& Name) const { return fDir.file(Name); }
  const lmrtest::TempDir& Dir() const { return fDir; }

private:
  // The order of the steps matters: the Python script writes the plain pages first, and the
  // convert calls then derive others from them, some from earlier results (pal4.tif needs pal.tif,
  // greya_assoc.tif needs greya.tif). A new page has to come after its source. The page is 37 x
  // 23, a multiple of neither 8 nor 16, so packed rows end inside a byte and tiles of 16 x 16 (3
  // across, 2 down) reach past the right and bottom edges.
  TBaseImages() {
    // The pixels come from fixed formulas, so each run has the same pages to compare. At x = 5, y
    // = 5 the colour is (5 * 7 + 5 * 3, 25 + 55, 255 - 25 - 5) = (50, 80, 225). The three channels
    // follow different formulas, so swapped channels or shifted rows show up as differences.
    const char* script = R"PY(
import sys, struct
from PIL import Image
d = sys.argv[1]
W, H = 37, 23
rgb = Image.new('RGB', (W, H))
px = rgb.load()
for y in range(H):
    for x in range(W):
        px[x, y] = ((x * 7 + y * 3) % 256, (x * x + y * 11) % 256, (255 - x * 5 - y) % 256)
rgb.save(d + '/rgb.tif', compression=None)
rgb.convert('L').save(d + '/grey.tif', compression=None)
rgb.convert('L').point(lambda v: 255 if v > 120 else 0).convert('1').save(d + '/bw.tif', compression=None)
rgb.convert('P', palette=Image.ADAPTIVE, colors=200).save(d + '/pal.tif', compression=None)
a = rgb.copy(); a.putalpha(Image.new('L', (W, H)).point(lambda v: 0))
al = a.split()[3].load()
for y in range(H):
    for x in range(W):
        al[x, y] = (x * 13 + y * 17) % 256
a.save(d + '/rgba.tif', compression=None)
rgb.convert('CMYK').save(d + '/cmyk.tif', compression=None)
f = Image.new('F', (W, H)); fp = f.load()
for y in range(H):
    for x in range(W):
        fp[x, y] = (x * 0.731 - y * 0.25) / 7.0
f.save(d + '/float.tif', compression=None)
g16 = Image.new('I;16', (W, H)); gp = g16.load()
for y in range(H):
    for x in range(W):
        gp[x, y] = (x * 1777 + y * 2311) % 65536
g16.save(d + '/grey16.tif', compression=None)
la = rgb.convert('LA'); la.putalpha(a.split()[3]); la.save(d + '/greya.tif', compression=None)
)PY";
    lmrtest::RunToolOk(lmrtest::kPython, {"-c", script, fDir.path()});
    auto im = [&](std::vector<std::string> a) { lmrtest::RunToolOk("convert", a); };
    // 37 pixels of 4 bits fill 18.5 bytes, so each row ends with half a byte of padding that a
    // reader has to skip before the next row.
    im({File("rgb.tif"), "-colorspace", "gray", "-type", "Grayscale", "-depth", "4", "-compress", "none",
        File("grey4.tif")});
    // At 2 bits the row takes 74 bits, which is 10 bytes with 6 bits of padding.
    im({File("rgb.tif"), "-colorspace", "gray", "-type", "Grayscale", "-depth", "2", "-compress", "none",
        File("grey2.tif")});
    // Three samples of 4 bits make 12 bits a pixel: each second pixel starts in the middle of a
    // byte, and a row of 37 takes 55.5 bytes, rounded up to 56.
    im({File("rgb.tif"), "-type", "TrueColor", "-depth", "4", "-compress", "none", File("rgb4.tif")});
    // Widening an 8-bit value v to 16 bits gives v * 257, whose two bytes are equal, so a mix-up
    // of byte order would go unseen. Scaling by 1.3 breaks that for many values: 101 becomes
    // 25957, then about 33744, which is 0x83D0.
    im({File("rgb.tif"), "-evaluate", "multiply", "1.3", "-depth", "16", "-compress", "none", File("rgb16.tif")});
    // Associated alpha means the colours are stored already multiplied by alpha, so the reader has
    // to divide it out again before its pixels can match the references.
    im({File("rgba.tif"), "-define", "tiff:alpha=associated", "-compress", "none", File("assoc.tif")});
    // Plane interlacing makes ImageMagick write each channel as a plane of its own
    // (PlanarConfiguration 2) instead of interleaved pixels.
    im({File("rgba.tif"), "-define", "tiff:alpha=associated", "-interlace", "plane", "-compress", "none",
        File("assoc_planar.tif")});
    im({File("rgba.tif"), "-define", "tiff:alpha=associated", "-depth", "16", "-compress", "none",
        File("assoc16.tif")});
    im({File("rgba.tif"), "-define", "tiff:alpha=associated", "-depth", "16", "-interlace", "plane", "-compress",
        "none", File("assoc16_planar.tif")});
    im({File("greya.tif"), "-define", "tiff:alpha=associated", "-compress", "none", File("greya_assoc.tif")});
    im({File("greya.tif"), "-define", "tiff:alpha=associated", "-interlace", "plane", "-compress", "none",
        File("greya_assoc_planar.tif")});
    im({File("rgb.tif"), "-colorspace", "Lab", "-compress", "none", File("lab.tif")});
    // No scaling here: the samples stay v * 257, so taking the high byte and dividing by 257 both
    // give back v. That lets the case on this page compare at 8 bits with no tolerance.
    im({File("rgba.tif"), "-depth", "16", "-compress", "none", File("rgba16.tif")});
    im({File("pal.tif"), "-colors", "16", "-depth", "4", "-compress", "none", File("pal4.tif")});
    im({File("pal.tif"), "-colors", "4", "-depth", "2", "-type", "Palette", "-compress", "none", File("pal2.tif")});
    im({File("pal.tif"), "-colors", "2", "-depth", "1", "-type", "Palette", "-compress", "none", File("pal1.tif")});
    // As with rgba16.tif, both bytes of a sample are equal, so this page can be compared at 8 bits
    // a channel in mode mCMYK.
    im({File("cmyk.tif"), "-depth", "16", "-compress", "none", File("cmyk16.tif")});
    // In this page a 0 bit means white, so a reader that ignores the photometric tag shows it
    // inverted.
    im({File("bw.tif"), "-define", "quantum:polarity=min-is-white", "-compress", "none", File("bw_white.tif")});
  }
  // As a member it is ready before the constructor's body runs, which already needs its path.
  lmrtest::TempDir fDir;
};

// mRGB8: compared with ImageMagick's decode; mRGB8Pil: with PIL's (PIL
// takes 16-bit palette entries by their high byte, as the format means them);
// mRGBA8Contig: ImageMagick's decode after tiffcp has interleaved the planes
// (both misread planar grey + alpha directly); mRGBA8PilContig: PIL's decode
// (which divides associated alpha out with truncation) after tiffcp has
// interleaved the planes.
enum TMode { mRGB8, mRGB8Pil, mRGBA8, mRGBA8Contig, mRGBA8PilContig, mGrey16, mRGB16, mCMYK, mFloat, mLoads };

// One row of the table below: a base image, the tiffcp options that turn it into the file under
// test, and the way its pixels are checked.
struct TCase {
  const char* Name;
  // A file name inside the directory of TBaseImages, not a path.
  const char* Source;
  std::vector<std::string> TiffcpArgs;  // empty: the source itself
  TMode Mode;
  // Handed to Compare for the RGBA modes only; a value given with another mode has no effect.
  int Tol = 0;  // largest difference of a channel from the reference
};

// The prefix before the colon picks ImageMagick's headerless output, so the result is bare
// samples, row after row: for "rgb" at depth 8 a 37 x 23 page gives 37 * 23 * 3 = 2553 bytes.
// Samples of 16 bits come low byte first, as Compare puts them together. File may end in a page
// selector such as "[4]".
std::vector<uint8_t> ImRaw(const std::string& File, const std::string& Format, int Depth) {
  lmrtest::TempDir d;
  lmrtest::RunToolOk("convert", {File, "-depth", std::to_string(Depth), "-endian", "LSB", Format + ":" + d.file("o")});
  return lmrtest::ReadFileBytes(d.file("o"));
}

// With -c Python sets argv[0] to "-c", so the file is argv[1], the output argv[2] and the page
// argv[3]. Page counts from 0. The conversion to RGB brings grey, bilevel and palette pages to the
// same three bytes a pixel.
std::vector<uint8_t> PilRgb(const std::string& File, int Page = 0) {
  lmrtest::TempDir d;
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c",
                      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nim.seek(int(sys.argv[3]))\n"
                      "open(sys.argv[2], 'wb').write(im.convert('RGB').tobytes())\n",
                      File, d.file("o"), std::to_string(Page)});
  return lmrtest::ReadFileBytes(d.file("o"));
}

std::vector<uint8_t> PilRgba(const std::string& File) {
  lmrtest::TempDir d;
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c",
                      "import sys\nfrom PIL import Image\n"
                      "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\n",
                      File, d.file("o")});
  return lmrtest::ReadFileBytes(d.file("o"));
}

// Mode F writes 32-bit floats in the byte order of the machine, whatever order the TIFF has, so
// Compare can copy them straight into a float.
std::vector<uint8_t> PilFloat(const std::string& File) {
  lmrtest::TempDir d;
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c",
                      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                      "open(sys.argv[2], 'wb').write(im.convert('F').tobytes())\n",
                      File, d.file("o")});
  return lmrtest::ReadFileBytes(d.file("o"));
}

// Compares our bitmap with the reference raw bytes of the mode.
void Compare(const TLoaded& L, const std::vector<uint8_t>& Ref, TMode Mode, const std::string& Name, int Tol = 0) {
  const TIEBitmap& b = L.Bitmap;
  const int W = b.Width(), H = b.Height();
  const bool rgba = Mode == mRGBA8 || Mode == mRGBA8Contig || Mode == mRGBA8PilContig;
  // These are bytes a pixel in the reference, not channels: 2 for one 16-bit grey sample, 6 for
  // three 16-bit samples, 4 for one float.
  int ch = rgba ? 4 : Mode == mCMYK ? 4 : Mode == mGrey16 ? 2 : Mode == mRGB16 ? 6 : Mode == mFloat ? 4 : 3;
  // This also guards the pointer arithmetic below, since a shorter reference would be read past
  // its end. A failed ASSERT leaves only this function; the calling test runs on.
  ASSERT_EQ(Ref.size(), (size_t)W * H * ch) << Name;
  // Counts differing pixels, not channels. Both loops stop at five, so a page that is wrong
  // throughout does not flood the log.
  int bad = 0;
  for (int y = 0; y < H && bad < 5; ++y)
    for (int x = 0; x < W && bad < 5; ++x) {
      // For x = 2, y = 1 on a page 37 wide with 3 bytes a pixel the offset is (37 + 2) * 3 = 117.
      const uint8_t* r = Ref.data() + ((size_t)y * W + x) * ch;
      std::vector<int> got, want;
      switch (Mode) {
        case mRGB8:
        case mRGB8Pil:
        case mRGBA8:
        case mRGBA8Contig:
        case mRGBA8PilContig: {
          TRGB p = b.GetPixelRGB(x, y);
          got = {p.r, p.g, p.b};
          want = {r[0], r[1], r[2]};
          if (rgba) {
            // A load that leaves no mask counts as opaque, so it passes only where the reference
            // alpha is 255 too.
            got.push_back(L.Mask ? L.Mask->GetPixel(x, y) : 255);
            want.push_back(r[3]);
          }
          break;
        }
        case mGrey16: {
          ASSERT_EQ(b.PixelFormat(), ie16g) << Name;
          uint16_t v;
          std::memcpy(&v, b.GetScanLine(y) + x * 2, 2);
          got = {v};
          // The reference is low byte first by ImRaw's -endian option: bytes 0x34, 0x12 make
          // 0x1234.
          want = {r[0] | (r[1] << 8)};
          break;
        }
        case mRGB16: {
          ASSERT_EQ(b.PixelFormat(), ie48RGB) << Name;
          // Read directly from the scan line, because GetPixelRGB gives 8-bit channels and would
          // hide errors in the low bytes. The samples are expected in the order R, G, B, low byte
          // first.
          const uint8_t* s = b.GetScanLine(y) + x * 6;
          for (int c = 0; c < 3; ++c) {
            got.push_back(s[c * 2] | (s[c * 2 + 1] << 8));
            want.push_back(r[c * 2] | (r[c * 2 + 1] << 8));
          }
          break;
        }
        case mCMYK: {
          ASSERT_EQ(b.PixelFormat(), ieCMYK) << Name;
          const uint8_t* s = b.GetScanLine(y) + x * 4;
          for (int c = 0; c < 4; ++c) {
            // The bitmap holds the inks inverted with respect to the reference: no ink is 0 in
            // ImageMagick's bytes and 255 in the scan line.
            got.push_back(255 - s[c]);
            want.push_back(r[c]);
          }
          break;
        }
        case mFloat: {
          ASSERT_EQ(b.PixelFormat(), ie32f) << Name;
          float f, g;
          std::memcpy(&f, b.GetScanLine(y) + x * 4, 4);
          std::memcpy(&g, r, 4);
          // Exact equality is meant: the compressions and the floating-point predictor are
          // lossless, so each value has to come back bit for bit.
          ASSERT_EQ(f, g) << Name << " at " << x << "," << y;
          continue;
        }
        default:
          // mLoads has no reference to compare with.
          return;
      }
      for (size_t c = 0; c < got.size(); ++c)
        if (std::abs(got[c] - want[c]) > Tol) {
          ADD_FAILURE() << Name << " at " << x << "," << y << " channel " << c << ": got " << got[c] << " want "
                        << want[c];
          // One report a pixel: the break leaves the channel loop, and the remaining channels of
          // this pixel are not looked at.
          ++bad;
          break;
        }
    }
}

class TiffDifferential : public testing::TestWithParam<TCase> {};

// Each case makes its file, loads it with our reader and has another tool decode the same file, so
// the reference follows whatever tiffcp really wrote. Compare then checks the two pixel by pixel.
TEST_P(TiffDifferential, PixelsMatchLibtiff) {
  const TCase& c = GetParam();
  TBaseImages& base = TBaseImages::Get();
  lmrtest::TempDir d;
  std::string file = base.File(c.Source);
  // tiffcp takes its options first, then the input, then the output, hence the order of the
  // pushes. Without options the base image itself is the file under test.
  if (!c.TiffcpArgs.empty()) {
    std::vector<std::string> args = c.TiffcpArgs;
    args.push_back(file);
    args.push_back(d.file("v.tif"));
    lmrtest::RunToolOk("tiffcp", args);
    file = d.file("v.tif");
  }
  // These are the modes for which Compare asserts a certain pixel format and reads the scan lines
  // itself. The others go through GetPixelRGB and compare 8-bit colours.
  const bool native = c.Mode == mGrey16 || c.Mode == mRGB16 || c.Mode == mCMYK || c.Mode == mFloat;
  TLoaded L;
  LoadBytes(lmrtest::ReadFileBytes(file), L, 0, native, c.Mode != mFloat);
  ASSERT_TRUE(L.Ok) << c.Name;
  ASSERT_EQ(L.Bitmap.Width(), 37);
  ASSERT_EQ(L.Bitmap.Height(), 23);
  switch (c.Mode) {
    case mRGB8: Compare(L, ImRaw(file, "rgb", 8), c.Mode, c.Name); break;
    case mRGB8Pil: Compare(L, PilRgb(file), c.Mode, c.Name); break;
    case mRGBA8: Compare(L, ImRaw(file, "rgba", 8), c.Mode, c.Name, c.Tol); break;
    case mRGBA8Contig:
      // Only the reference comes from the interleaved copy. L was loaded from the file as it was,
      // so the reader's planar path is still what is tested.
      lmrtest::RunToolOk("tiffcp", {"-p", "contig", file, d.file("contig.tif")});
      Compare(L, ImRaw(d.file("contig.tif"), "rgba", 8), c.Mode, c.Name, c.Tol);
      break;
    case mRGBA8PilContig:
      lmrtest::RunToolOk("tiffcp", {"-p", "contig", file, d.file("contig.tif")});
      Compare(L, PilRgba(d.file("contig.tif")), c.Mode, c.Name, c.Tol);
      break;
    case mGrey16: Compare(L, ImRaw(file, "gray", 16), c.Mode, c.Name); break;
    case mRGB16: Compare(L, ImRaw(file, "rgb", 16), c.Mode, c.Name); break;
    case mCMYK: Compare(L, ImRaw(file, "cmyk", 8), c.Mode, c.Name); break;
    case mFloat: Compare(L, PilFloat(file), c.Mode, c.Name); break;
    // The successful load and the page size, asserted above, are the whole check.
    case mLoads: break;
  }
}

using V = std::vector<std::string>;
// The options are those of tiffcp: -c compression (":2" and ":3" add a predictor), -r rows a
// strip, -t with -w and -l for tiles, -p separate for planes, -B for big-endian, -8 for BigTIFF,
// -f for the bit order. Row counts that do not divide 23 leave a short last strip: -r 7 gives
// strips of 7, 7, 7 and 2 rows, -r 5 ends with one of 3.
const TCase kCases[] = {
    // compressions on RGB, strips
    {"rgb_none", "rgb.tif", {}, mRGB8},
    {"rgb_packbits", "rgb.tif", V{"-c", "packbits", "-r", "5"}, mRGB8},
    {"rgb_lzw", "rgb.tif", V{"-c", "lzw", "-r", "4"}, mRGB8},
    {"rgb_lzw_pred2", "rgb.tif", V{"-c", "lzw:2", "-r", "7"}, mRGB8},
    {"rgb_zip_pred2", "rgb.tif", V{"-c", "zip:2"}, mRGB8},
    {"rgb_zip", "rgb.tif", V{"-c", "zip", "-r", "3"}, mRGB8},
    // layouts and byte orders
    {"rgb_planar_lzw", "rgb.tif", V{"-p", "separate", "-c", "lzw:2", "-r", "5"}, mRGB8},
    {"rgb_planar_none_mm", "rgb.tif", V{"-p", "separate", "-B"}, mRGB8},
    {"rgb_tiles_zip", "rgb.tif", V{"-t", "-w", "16", "-l", "16", "-c", "zip"}, mRGB8},
    {"rgb_tiles_none_mm", "rgb.tif", V{"-t", "-w", "32", "-l", "16", "-B"}, mRGB8},
    // tiles larger than the page: only the part inside the page is kept
    {"rgb_tiles_beyond_page_lzw", "rgb.tif", V{"-t", "-w", "64", "-l", "48", "-c", "lzw:2"}, mRGB8},
    {"bw_tiles_beyond_page_g4", "bw.tif", V{"-t", "-w", "48", "-l", "16", "-c", "g4"}, mRGB8},
    {"rgb_bigtiff_lzw", "rgb.tif", V{"-8", "-c", "lzw:2"}, mRGB8},
    {"rgb_bigtiff_tiles_mm", "rgb.tif", V{"-8", "-B", "-t", "-w", "16", "-l", "16"}, mRGB8},
    {"rgb4_odd_width", "rgb4.tif", {}, mRGB8},
    {"rgb4_lzw", "rgb4.tif", V{"-c", "lzw"}, mRGB8},
    // grey and bilevel
    {"grey_none_mm", "grey.tif", V{"-B"}, mRGB8},
    {"grey_lzw_pred2", "grey.tif", V{"-c", "lzw:2", "-r", "6"}, mRGB8},
    {"grey_packbits_tiles", "grey.tif", V{"-c", "packbits", "-t", "-w", "16", "-l", "16"}, mRGB8},
    {"grey4", "grey4.tif", {}, mRGB8},
    {"grey4_lzw", "grey4.tif", V{"-c", "lzw"}, mRGB8},
    {"grey2", "grey2.tif", {}, mRGB8},
    {"grey2_packbits", "grey2.tif", V{"-c", "packbits"}, mRGB8},
    {"bw_none", "bw.tif", {}, mRGB8},
    {"bw_fill2", "bw.tif", V{"-f", "lsb2msb"}, mRGB8},
    // FillOrder 2 reverses the bits of every byte at every depth.
    {"rgb_fill2", "rgb.tif", V{"-f", "lsb2msb"}, mRGB8},
    {"bw_packbits", "bw.tif", V{"-c", "packbits"}, mRGB8},
    {"bw_lzw", "bw.tif", V{"-c", "lzw"}, mRGB8},
    {"bw_g3_1d", "bw.tif", V{"-c", "g3:1d", "-r", "5"}, mRGB8},
    {"bw_g3_2d", "bw.tif", V{"-c", "g3:2d", "-r", "8"}, mRGB8},
    {"bw_g3_2d_fill", "bw.tif", V{"-c", "g3:2d:fill"}, mRGB8},
    {"bw_g3_fill2", "bw.tif", V{"-c", "g3:2d", "-f", "lsb2msb"}, mRGB8},
    {"bw_g4", "bw.tif", V{"-c", "g4"}, mRGB8},
    {"bw_g4_fill2_mm", "bw.tif", V{"-c", "g4", "-f", "lsb2msb", "-B"}, mRGB8},
    {"bw_g4_tiles", "bw.tif", V{"-c", "g4", "-t", "-w", "16", "-l", "16"}, mRGB8},
    {"bw_white_none", "bw_white.tif", {}, mRGB8},
    {"bw_white_g3_2d", "bw_white.tif", V{"-c", "g3:2d"}, mRGB8},
    // palette, alpha, CMYK, 16-bit, float, Lab
    {"pal_none", "pal.tif", {}, mRGB8Pil},
    {"pal_lzw_mm", "pal.tif", V{"-c", "lzw", "-B"}, mRGB8Pil},
    {"pal_tiles_packbits", "pal.tif", V{"-c", "packbits", "-t", "-w", "16", "-l", "32"}, mRGB8Pil},
    {"rgba_unassoc", "rgba.tif", {}, mRGBA8},
    {"rgba_unassoc_lzw_pred2", "rgba.tif", V{"-c", "lzw:2"}, mRGBA8},
    {"rgba_assoc", "assoc.tif", {}, mRGBA8, 1},
    // Associated alpha divided out of the colours: 8 bits with truncation
    // as PIL does, chunky and planar; 16 bits at 16-bit precision (PIL
    // divides the high bytes only; ImageMagick agrees within 1).
    {"rgba_assoc_pil", "assoc.tif", {}, mRGBA8PilContig},
    {"rgba_assoc_planar", "assoc_planar.tif", {}, mRGBA8PilContig},
    {"rgba_assoc_planar_lzw_mm", "assoc_planar.tif", V{"-c", "lzw:2", "-B", "-r", "1"}, mRGBA8PilContig},
    {"rgba16_assoc", "assoc16.tif", {}, mRGBA8, 1},
    {"rgba16_assoc_planar", "assoc16_planar.tif", {}, mRGBA8, 1},
    {"greya_assoc", "greya_assoc.tif", {}, mRGBA8, 1},
    {"greya_assoc_planar", "greya_assoc_planar.tif", {}, mRGBA8Contig, 1},
    {"rgba16_lzw_pred2", "rgba16.tif", V{"-c", "lzw:2"}, mRGBA8},
    {"greya", "greya.tif", {}, mRGBA8},
    {"greya_planar_mm", "greya.tif", V{"-p", "separate", "-B"}, mRGBA8Contig},
    {"pal4", "pal4.tif", {}, mRGB8Pil},
    {"pal4_packbits_mm", "pal4.tif", V{"-c", "packbits", "-B"}, mRGB8Pil},
    {"pal4_tiles_zip", "pal4.tif", V{"-c", "zip", "-t", "-w", "16", "-l", "16"}, mRGB8Pil},
    {"pal2", "pal2.tif", {}, mRGB8Pil},
    {"pal2_packbits_tiles", "pal2.tif", V{"-c", "packbits", "-t", "-w", "16", "-l", "16"}, mRGB8Pil},
    {"pal2_lzw_fill2", "pal2.tif", V{"-c", "lzw", "-f", "lsb2msb"}, mRGB8Pil},
    {"pal1", "pal1.tif", {}, mRGB8Pil},
    {"pal1_zip_mm", "pal1.tif", V{"-c", "zip", "-B", "-r", "3"}, mRGB8Pil},
    {"cmyk_none", "cmyk.tif", {}, mCMYK},
    {"cmyk_planar_zip", "cmyk.tif", V{"-p", "separate", "-c", "zip"}, mCMYK},
    {"cmyk16_mm_lzw", "cmyk16.tif", V{"-B", "-c", "lzw"}, mCMYK},
    {"grey16_none", "grey16.tif", {}, mGrey16},
    {"grey16_mm_lzw_pred2", "grey16.tif", V{"-B", "-c", "lzw:2"}, mGrey16},
    {"grey16_fill2", "grey16.tif", V{"-f", "lsb2msb"}, mGrey16},
    {"rgb16_fill2_mm", "rgb16.tif", V{"-f", "lsb2msb", "-B"}, mRGB16},
    {"rgb16_none", "rgb16.tif", {}, mRGB16},
    {"rgb16_lzw_pred2", "rgb16.tif", V{"-c", "lzw:2"}, mRGB16},
    {"rgb16_mm_zip_pred2", "rgb16.tif", V{"-B", "-c", "zip:2"}, mRGB16},
    {"float_none", "float.tif", {}, mFloat},
    {"float_zip_pred3", "float.tif", V{"-c", "zip:3"}, mFloat},
    {"float_mm_lzw_pred3", "float.tif", V{"-B", "-c", "lzw:3"}, mFloat},
    {"float_mm_none", "float.tif", V{"-B"}, mFloat},
    {"lab", "lab.tif", {}, mLoads},
};

// The case name becomes part of the test's name, so it has to be unique in the table and consist
// of letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Files, TiffDifferential, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(TiffReader, MultiPageWalkCountsAndLoadsEveryPage) {
  TBaseImages& base = TBaseImages::Get();
  lmrtest::TempDir d;
  // Six pages of different kinds; BigTIFF too.
  for (bool big : {false, true}) {
    V args;
    if (big) args.push_back("-8");
    // The position in this list is the page index used below; page 4 has to stay rgb4.tif, because
    // the choice of the reference decoder depends on it.
    for (const char* f : {"rgb.tif", "grey.tif", "bw.tif", "pal.tif", "rgb4.tif", "grey4.tif"})
      args.push_back(base.File(f));
    args.push_back(d.file("multi.tif"));
    // Given several inputs, tiffcp writes them one after the other as pages of the one output
    // file.
    lmrtest::RunToolOk("tiffcp", args);
    std::vector<uint8_t> bytes = lmrtest::ReadFileBytes(d.file("multi.tif"));
    // Twice in a row, forward and backward: the cached chain and the walk agree.
    for (int pass = 0; pass < 2; ++pass)
      for (int k = 0; k < 6; ++k) {
        // The first pass asks for pages 0 to 5, the second for 5 down to 0.
        int page = pass == 0 ? k : 5 - k;
        TLoaded L;
        LoadBytes(bytes, L, page);
        ASSERT_TRUE(L.Ok) << page;
        EXPECT_EQ(L.PageCount, 6);
        // rgb4 (page 4) is read by ImageMagick, the others by PIL.
        std::vector<uint8_t> ref = page == 4 ? ImRaw(d.file("multi.tif") + "[4]", "rgb", 8)
                                             : PilRgb(d.file("multi.tif"), page);
        // Both decoders deliver three bytes a pixel, so the one mode serves grey, bilevel and
        // palette pages as well.
        Compare(L, ref, mRGB8, "page " + std::to_string(page));
      }
    // A page beyond the chain is no failure; the bitmap stays untouched.
    TLoaded L;
    // Pages count from 0, so index 6 is the first one past the end.
    LoadBytes(bytes, L, 6);
    EXPECT_TRUE(L.Ok);
    EXPECT_EQ(L.PageCount, 6);
    EXPECT_TRUE(L.Bitmap.IsEmpty());
    lmrtest::TempDir probe;
    TIEMemStream s(bytes.data(), (int64_t)bytes.size());
    EXPECT_EQ(TiffImageCount(s), 6);
    // Counting walks the chain of directories but has to leave the stream where it was, so that a
    // caller can load from it afterwards.
    EXPECT_EQ(s.Position(), 0);
  }
}

TEST(TiffReader, SingleTileAndParameters) {
  TBaseImages& base = TBaseImages::Get();
  lmrtest::TempDir d;
  lmrtest::RunToolOk("tiffcp", {"-t", "-w", "16", "-l", "16", base.File("rgb.tif"), d.file("t.tif")});
  std::vector<uint8_t> bytes = lmrtest::ReadFileBytes(d.file("t.tif"));
  TLoaded whole, tile;
  LoadBytes(bytes, whole);
  // The page has 3 tiles across, so index 3 is the first tile of the second row: 3 / 3 = 1 down, 3
  // % 3 = 0 across.
  LoadBytes(bytes, tile, 0, false, true, 3);  // tile 3: second row of tiles, first column
  ASSERT_TRUE(whole.Ok && tile.Ok);
  // A tile loaded alone keeps its full 16 x 16 size, though only 7 of its rows lie inside the page
  // of 23.
  ASSERT_EQ(tile.Bitmap.Width(), 16);
  ASSERT_EQ(tile.Bitmap.Height(), 16);
  for (int y = 0; y < 7; ++y)  // rows 16..22 exist in the page
    for (int x = 0; x < 16; ++x) ASSERT_EQ(tile.Bitmap.GetPixelRGB(x, y), whole.Bitmap.GetPixelRGB(x, 16 + y));

  // Parameters of the page.
  lmrtest::RunToolOk("convert", {base.File("rgb.tif"), "-units", "PixelsPerCentimeter", "-density", "300",
                                 "-compress", "lzw", d.file("r.tif")});
  TIOParams P;
  TLoaded L;
  LoadBytes(lmrtest::ReadFileBytes(d.file("r.tif")), L, 0, false, true, -1, &P);
  ASSERT_TRUE(L.Ok);
  // 300 dots a centimetre times 2.54 make 762 dots an inch.
  EXPECT_EQ(P.Dpi(), 762);
  // The EXIF resolution stays as the page holds it, unit included.
  EXPECT_DOUBLE_EQ(P.EXIF_XResolution(), 300.0);
  // 3 is the centimetre in the TIFF ResolutionUnit tag; 2 would be the inch.
  EXPECT_EQ(P.EXIF_ResolutionUnit, 3);
  EXPECT_EQ(P.TIFF_Compression, ioTIFF_LZW);
  EXPECT_EQ(P.TIFF_ByteOrder, ioLittleEndian);
  EXPECT_EQ(P.Width(), 37);
  EXPECT_EQ(P.SamplesPerPixel, 3);
  EXPECT_EQ(P.BitsPerSample, 8);
}

TEST(TiffReader, SampleSizesAreComparedForTheSamplesOnly) {
  // BitsPerSample with more values than samples (an RGB page with four, as
  // some editors write): only the first SamplesPerPixel values must agree.
  struct TCase {
    std::vector<uint16_t> Bits;
    bool Loads;
  };
  for (const TCase& c : {TCase{{8, 8, 8, 8}, true}, TCase{{8, 8, 8, 16}, true}, TCase{{8, 8, 8, 8, 8, 8}, true},
                         TCase{{8, 16, 8, 8}, false}}) {
    TTiffBuilder b;
    // Has to equal the number of Entry calls below, since the offsets are computed from it.
    const uint16_t n = 9;
    b.BeginIFD(n);
    // The header takes 8 bytes, the entry count 2, nine entries 108 and the link to the next
    // directory 4, so the sizes start at 122. With four of them the pixels start at 130, with six
    // at 134. What is written after the entries has to keep this order.
    const uint32_t bitsAt = 8 + 2 + n * 12 + 4, pixelsAt = bitsAt + 2 * (uint32_t)c.Bits.size();
    b.Entry(256, 3, 1, 2);
    b.Entry(257, 3, 1, 1);
    // The value field of an entry has room for two 16-bit values; with four or more it holds the
    // offset of the array instead.
    b.Entry(258, 3, (uint32_t)c.Bits.size(), bitsAt);
    b.Entry(259, 3, 1, 1);
    b.Entry(262, 3, 1, 2);
    b.Entry(273, 4, 1, pixelsAt);
    b.Entry(277, 3, 1, 3);
    b.Entry(278, 3, 1, 1);
    // One strip of 2 pixels with 3 bytes each.
    b.Entry(279, 4, 1, 6);
    // A next-directory offset of 0 ends the chain: the file has one page.
    b.U32(0);
    for (uint16_t v : c.Bits) b.U16(v);
    for (uint8_t v : {10, 20, 30, 200, 150, 100}) b.U8(v);
    TLoaded L;
    LoadBytes(b.Bytes, L);
    SCOPED_TRACE(c.Bits.size());
    ASSERT_EQ(L.Ok, c.Loads) << L.Reason;
    if (!c.Loads) {
      // In {8, 16, 8, 8} the odd size is the second, within the three samples of the pixel,
      // whereas the 16 in {8, 8, 8, 16} lies beyond them and is ignored.
      EXPECT_NE(L.Reason.find("samples of different sizes (8 and 16 bits)"), std::string::npos) << L.Reason;
      continue;
    }
    // The stored pixel is R = 10, G = 20, B = 30; the initialiser of TRGB takes blue first.
    EXPECT_EQ(L.Bitmap.GetPixelRGB(0, 0), (TRGB{30, 20, 10}));
    EXPECT_EQ(L.Bitmap.GetPixelRGB(1, 0), (TRGB{100, 150, 200}));
  }
}

TEST(TiffReader, CallerMaskComesBackOpaqueAtThePageSize) {
  std::vector<uint8_t> bytes = MakeGreyTiff(9, 5);
  TLoaded L;
  L.Mask = std::make_unique<TIEMask>();
  // The mask handed in is smaller than the page of 9 x 5, so the reader has to give it a new size.
  // Pixel (8, 4), checked below, is the last corner and lies outside the old 2 x 2.
  L.Mask->AllocateBits(2, 2, 8, 0);
  LoadBytes(bytes, L);
  ASSERT_TRUE(L.Ok);
  ASSERT_TRUE(L.Mask);
  EXPECT_EQ(L.Mask->Width(), 9);
  EXPECT_EQ(L.Mask->Height(), 5);
  EXPECT_EQ(L.Mask->GetPixel(8, 4), 255);
}

// Every TIFF of the corpus loads or fails with its reason; those with a
// reference image match it, and bilevel, grey and palette pages without one
// match PIL's decode. The corpus is part of the test set: without it the
// test fails.
TEST(TiffReader, CorpusFilesLoadOrFailCleanly) {
  std::string dir = lmrtest::CorpusPath("pillow");
  ASSERT_TRUE(std::filesystem::exists(dir)) << "no corpus at " << dir;
  std::ifstream manifest(lmrtest::CorpusPath("MANIFEST.tsv"));
  std::string line;
  int checked = 0, compared = 0, comparedWithPil = 0;
  while (std::getline(manifest, line)) {
    std::vector<std::string> f;
    size_t p = 0;
    // Splits at each tab and keeps empty fields, so "a", two tabs and "b" give three fields. The
    // column numbers below rely on that, and an empty f[4] has a meaning of its own: no reference
    // image.
    while (true) {
      size_t t = line.find('\t', p);
      f.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
      if (t == std::string::npos) break;
      p = t + 1;
    }
    // The highest column used is f[8], so shorter lines are skipped along with those of other
    // formats.
    if (f.size() < 9 || (f[1] != "TIFF" && f[1] != "BigTIFF")) continue;
    std::string path = lmrtest::CorpusPath(f[0]);
    std::vector<uint8_t> bytes = lmrtest::ReadFileBytes(path);
    TLoaded L;
    TIOParams params;
    LoadBytes(bytes, L, 0, false, true, -1, &params);
    ++checked;
    if (!L.Ok) {
      // A file may be refused, but not silently.
      EXPECT_FALSE(L.Reason.empty()) << f[0];
      continue;
    }
    if (f[4].empty()) {
      // Turned pages are left out: the tools disagree on them.
      if ((f[8] == "1" || f[8] == "L" || f[8] == "P") && params.TIFF_Orientation() == 1) {
        // Grey and bilevel pages can be compared here too, because PilRgb and GetPixelRGB both
        // give them as RGB.
        Compare(L, PilRgb(path), mRGB8, f[0]);
        ++comparedWithPil;
      }
      continue;
    }
    // rfind with position 0 tests for a prefix. References not marked as exact are left out of the
    // pixel comparison, though the load above has still been checked.
    if (f[5].rfind("exact [", 0) != 0) continue;
    // Exact reference: compare through PIL's decode of the PNG.
    lmrtest::TempDir d;
    lmrtest::RunToolOk(lmrtest::kPython,
                       {"-c",
                        "import sys\nfrom PIL import Image\n"
                        "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGB').tobytes())\n",
                        lmrtest::CorpusPath(f[4]), d.file("o")});
    const std::vector<uint8_t> Ref = lmrtest::ReadFileBytes(d.file("o"));
    if (params.TIFF_Compression == ioTIFF_OLDJPEG || params.TIFF_Compression == ioTIFF_JPEG) {
      // JPEG pages: the reference decoder upsamples chroma its own way, so
      // pixels at sharp colour edges differ; on average the pages agree.
      ASSERT_EQ(Ref.size(), size_t(L.Bitmap.Width()) * size_t(L.Bitmap.Height()) * 3) << f[0];
      double Sum = 0;
      for (int y = 0; y < L.Bitmap.Height(); ++y)
        for (int x = 0; x < L.Bitmap.Width(); ++x) {
          const TRGB p = L.Bitmap.GetPixelRGB(x, y);
          const uint8_t* r = Ref.data() + (size_t(y) * size_t(L.Bitmap.Width()) + size_t(x)) * 3;
          Sum += std::abs(p.r - r[0]) + std::abs(p.g - r[1]) + std::abs(p.b - r[2]);
        }
      // The mean difference over all channel values may be at most 1 of 255. On a 37 x 23 page,
      // for example, the 2553 differences may add up to 2553.
      EXPECT_LE(Sum / double(Ref.size()), 1.0) << f[0];
    } else {
      Compare(L, Ref, mRGB8, f[0]);
    }
    ++compared;
  }
  // These lower bounds catch an empty or unreadable manifest, with which the loop would compare
  // nothing and the test would pass.
  EXPECT_GT(checked, 10);
  EXPECT_GT(compared, 5);
  EXPECT_GT(comparedWithPil, 7);
}

}  // namespace

#include "front/deroririo.h"

namespace {

// The front reaches the reader through the codec table: load by name, page
// selection through the image index, stepping with Seek, detection.
TEST(TiffReader, ThroughTheFront) {
  TBaseImages& base = TBaseImages::Get();
  lmrtest::TempDir d;
  lmrtest::RunToolOk("tiffcp", {"-c", "lzw", base.File("rgb.tif"), base.File("grey.tif"), base.File("bw.tif"),
                                d.file("m.tif")});
  TIEBitmap bmp;
  TDerorIrIO io(&bmp);
  // Has to be set before the load, which takes the page from it; index 1 is the grey page.
  io.Params().SetTIFF_ImageIndex(1);
  ASSERT_TRUE(io.LoadFromFile(d.file("m.tif")));
  EXPECT_EQ(io.Params().ImageCount(), 3);
  EXPECT_EQ(io.Params().TIFF_Compression, ioTIFF_LZW);
  TLoaded ref;
  LoadBytes(lmrtest::ReadFileBytes(d.file("m.tif")), ref, 1);
  // The page loaded through the front is checked at one pixel against the same page loaded by
  // LoadBytes.
  EXPECT_EQ(bmp.GetPixelRGB(5, 5), ref.Bitmap.GetPixelRGB(5, 5));
  // Steps from page 1 to page 2, the bilevel one, which is why the bitmap's format becomes ie1g.
  io.Seek(ieioSeekNext, d.file("m.tif"));
  EXPECT_EQ(io.Params().ImageIndex(), 2);
  EXPECT_EQ(bmp.PixelFormat(), ie1g);

  // Detection from the content, whatever the name says.
  std::filesystem::copy_file(d.file("m.tif"), d.file("m.dat"));
  TIEBitmap b2;
  TDerorIrIO io2(&b2);
  EXPECT_TRUE(io2.LoadFromFileAuto(d.file("m.dat")));
  EXPECT_EQ(b2.Width(), 37);
}

}  // namespace
