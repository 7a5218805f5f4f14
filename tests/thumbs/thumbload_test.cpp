// Thumbnail loads as the folder view makes them (LoadStreamForDisplay on a
// file stream at the view's 120 x 100): every format gives a picture that
// covers the box, decoded at the reduced scale its reader offers (JPEG DCT
// scaling, JPEG 2000 reduction, a RAW file's preview, a PDF page rendered
// for the box), and an EXIF thumbnail serves only when it covers the box.
// Fixtures come from PIL, exiftool, opj_compress, heif-enc, ImageMagick,
// ghostscript and the camera tests' DNG writer, made once per run.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "front/deroririo.h"
#include "front/iethumbload.h"
#include "record/ioparams.h"
#include "iebitmap.h"
#include "rtlstreams.h"
#include "testsupport.h"

namespace {

constexpr int kBoxW = 120, kBoxH = 100;  // the folder view's thumbnail size

// The fixtures, written once into a folder of the run. The main images are
// grey-blue gradients; the EXIF and PSD thumbnails are solid red, so a load
// shows which of the two it returned.
class Fixtures {
public:
  static Fixtures& Get() {
    static Fixtures F;
    return F;
  }
  std::string Path(const std::string& Name) const { return Dir.file(Name); }

private:
  Fixtures() {
    const std::string Py = R"(
import sys
from PIL import Image
d = sys.argv[1]
def grad(w, h):
    im = Image.new('RGB', (w, h))
    im.putdata([(x * 255 // w, y * 255 // h, 160) for y in range(h) for x in range(w)])
    return im
big = grad(1600, 1200)
big.save(d + '/plain.jpg', quality=90)
big.save(d + '/exif.jpg', quality=90)
big.save(d + '/turned.jpg', quality=90)
big.save(d + '/turned-exif.jpg', quality=90)
big.save(d + '/progressive.jpg', quality=90, progressive=True)
big.save(d + '/image.png')
big.save(d + '/image.tif', compression='tiff_lzw')
big.save(d + '/image.ppm')
grad(2400, 400).save(d + '/wide.ppm')
Image.new('RGB', (160, 120), (255, 0, 0)).save(d + '/thumb.jpg', quality=90)
Image.new('RGB', (64, 48), (255, 0, 0)).save(d + '/thumb64.jpg', quality=90)
)";
    lmrtest::RunToolOk(lmrtest::kPython, {"-c", Py, Dir.path()});
    const std::string Thumb = "-ThumbnailImage<=" + Path("thumb.jpg");
    lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original", Thumb, Path("exif.jpg"), Path("turned-exif.jpg")});
    lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original", "-Orientation#=6", Path("turned.jpg"),
                                    Path("turned-exif.jpg")});
    for (const char* Size : {"", "64"}) {
      const std::string Psd = Path(std::string("thumb") + (*Size ? Size : "160") + ".psd");
      lmrtest::RunToolOk("/usr/bin/convert", {Path("image.png"), Psd});
      lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original",
                                      "-PhotoshopThumbnail<=" + Path(std::string("thumb") + Size + ".jpg"), Psd});
    }
    lmrtest::RunToolOk("opj_compress", {"-i", Path("image.ppm"), "-o", Path("image.jp2")});
    lmrtest::RunToolOk("opj_compress", {"-i", Path("wide.ppm"), "-o", Path("wide.jp2")});
    lmrtest::RunToolOk("heif-enc", {"-q", "70", "-t", "160", "-o", Path("thumb160.heic"), Path("image.png")});
    lmrtest::RunToolOk("heif-enc", {"-q", "70", "-t", "64", "-o", Path("thumb64.heic"), Path("image.png")});
    // A 1024 x 768 DNG whose JPEG preview is 640 x 480.
    lmrtest::RunToolOk(lmrtest::kPython, {lmrtest::SourceDir() + "/tests/camera/mkdng.py", Path("camera.dng"), "64",
                                          "48", "1", "640", "480"});
    lmrtest::RunToolOk("gs", {"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-sPAPERSIZE=a4",
                              "-o", Path("page.pdf"), "-c", "0 0 1 setrgbcolor 100 100 300 500 rectfill showpage"});
  }
  lmrtest::TempDir Dir;
};

// One thumbnail load of a file, as the view's job makes it.
struct TThumb {
  bool Ok = false;
  TIEBitmap Bitmap;
  TIOParams Params;
};

void LoadThumb(const std::string& File, int BoxW, int BoxH, bool Orient, TThumb& T) {
  auto IO = TDerorIrIO::CreateFromBitmap(T.Bitmap);
  IO->WicFastLoading = false;
  TFileStream S(File, fmOpenRead | fmShareDenyNone);
  T.Ok = LoadStreamForDisplay(*IO, S, 0, BoxW, BoxH, Orient, -1) && !IO->Aborting() && !T.Bitmap.IsEmpty();
  T.Params.Assign(IO->Params());
}

// Red, green and blue of a pixel.
struct TRgb {
  int R, G, B;
};
TRgb Pixel(const TIEBitmap& B, int X, int Y) {
  const TRGB P = B.GetPixelRGB(X, Y);
  return {P.r, P.g, P.b};
}

// What a row expects of the loaded picture besides covering the box.
enum TPath {
  kDctEighth,   // JPEG decoded at 1/8 (JPEG_Scale_Used 8)
  kExifThumb,   // the red EXIF thumbnail
  kReduced,     // fewer pixels than the image has, none of them from an EXIF thumbnail
  kPreview,     // a RAW file's 640 x 480 preview (its RAW data is 64 x 48)
  kFullDecode,  // the format has no reduced decode: the whole image
};

struct TRow {
  const char* File;
  int ImageW, ImageH;  // the picture's size upright
  bool Orient;         // orientation adjusted
  TPath Path;
  int W, H;            // the picture's size when the scale is known (0: not)
  const char* Why;
};

const TRow kRows[] = {
    {"plain.jpg", 1600, 1200, false, kDctEighth, 200, 150, "no EXIF thumbnail: DCT scaling, not a full decode"},
    {"exif.jpg", 1600, 1200, false, kExifThumb, 160, 120, "a 160 x 120 EXIF thumbnail covers 120 x 90"},
    {"turned.jpg", 1200, 1600, true, kDctEighth, 150, 200, "orientation 6: decoded scaled, then turned"},
    {"turned-exif.jpg", 1200, 1600, true, kExifThumb, 120, 160, "the EXIF thumbnail, upright as the image"},
    {"progressive.jpg", 1600, 1200, false, kDctEighth, 200, 150, "progressive JPEG scales too"},
    {"image.jp2", 1600, 1200, false, kReduced, 200, 150, "JPEG 2000 resolution reduction"},
    {"wide.jp2", 2400, 400, false, kReduced, 150, 25, "fit 120 x 20: the smallest halving that covers it"},
    {"camera.dng", 640, 480, false, kPreview, 0, 0, "the RAW file's preview, not a development"},
    {"page.pdf", 595, 842, false, kReduced, 0, 0, "the page rendered for the box, not at 150 dpi"},
    {"thumb160.heic", 1600, 1200, false, kReduced, 160, 120, "the HEIF file's 160 x 120 thumbnail"},
    {"thumb64.heic", 1600, 1200, false, kFullDecode, 1600, 1200, "a 64 x 48 thumbnail does not cover 120 x 90"},
    {"thumb160.psd", 1600, 1200, false, kExifThumb, 160, 120, "the PSD file's 160 x 120 thumbnail"},
    {"thumb64.psd", 1600, 1200, false, kFullDecode, 1600, 1200, "a 64 x 48 thumbnail does not cover 120 x 90"},
    {"image.png", 1600, 1200, false, kFullDecode, 1600, 1200, "PNG has no reduced decode"},
    {"image.tif", 1600, 1200, false, kFullDecode, 1600, 1200, "a strip TIFF has no reduced decode"},
};

TEST(ThumbLoad, EveryFormatCoversTheBoxAtItsReducedScale) {
  for (const TRow& R : kRows) {
    SCOPED_TRACE(std::string(R.File) + ": " + R.Why);
    TThumb T;
    LoadThumb(Fixtures::Get().Path(R.File), kBoxW, kBoxH, R.Orient, T);
    ASSERT_TRUE(T.Ok);
    const int W = T.Bitmap.Width(), H = T.Bitmap.Height();
    EXPECT_TRUE(ThumbnailCoversBox(W, H, R.ImageW, R.ImageH, kBoxW, kBoxH)) << W << " x " << H;
    // Upright: the longer side of the picture lies as the image's does.
    EXPECT_EQ(W >= H, R.ImageW >= R.ImageH) << W << " x " << H;
    if (R.W > 0) {
      EXPECT_EQ(W, R.W);
      EXPECT_EQ(H, R.H);
    }
    const TRgb Mid = Pixel(T.Bitmap, W / 2, H / 2);
    const bool Red = Mid.R > 200 && Mid.G < 60 && Mid.B < 60;
    switch (R.Path) {
      case kDctEighth:
        EXPECT_EQ(T.Params.JPEG_Scale_Used, 8);
        EXPECT_FALSE(Red);
        break;
      case kExifThumb:
        EXPECT_TRUE(Red) << Mid.R << "," << Mid.G << "," << Mid.B;
        break;
      case kReduced:
        EXPECT_LE(int64_t(W) * H * 4, int64_t(R.ImageW) * R.ImageH) << W << " x " << H;
        EXPECT_FALSE(Red);
        break;
      case kPreview:
        EXPECT_GT(W, 64);
        EXPECT_LE(W, 640);
        break;
      case kFullDecode:
        break;
    }
  }
}

// A load for a box the EXIF thumbnail does not cover decodes the image at
// the scale that covers it instead of handing out the small thumbnail.
TEST(ThumbLoad, SmallExifThumbnailIsNotBlownUpForALargerBox) {
  struct TCase {
    int BoxW, BoxH;
    bool Thumb;  // the EXIF thumbnail expected
    int W, H;
  };
  const TCase Cases[] = {
      {120, 100, true, 160, 120},   // fit 120 x 90: covered
      {160, 120, true, 160, 120},   // fit 160 x 120: covered exactly
      {400, 300, false, 400, 300},  // fit 400 x 300: 1/4
      {300, 300, false, 400, 300},  // fit 300 x 225: 1/4 covers it, 1/8 does not
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::to_string(C.BoxW) + " x " + std::to_string(C.BoxH));
    TIEBitmap B;
    auto IO = TDerorIrIO::CreateFromBitmap(B);
    TIOParams& P = IO->Params();
    P.OptimizeLoadingParams(C.BoxW, C.BoxH, true);
    P.SetJPEG_GetExifThumbnail(true);  // asked for whatever the box
    ASSERT_TRUE(IO->LoadFromFile(Fixtures::Get().Path("exif.jpg"), false));
    EXPECT_EQ(B.Width(), C.W);
    EXPECT_EQ(B.Height(), C.H);
    const TRgb Mid = Pixel(B, B.Width() / 2, B.Height() / 2);
    EXPECT_EQ(Mid.R > 200 && Mid.G < 60, C.Thumb);
  }
}

// An image shown turned by a quarter is fitted into the box upright: a
// 1600 x 1200 photo with orientation 6 in a 400 x 1200 box needs 400 x 533
// upright, which 1/4 (300 x 400) does not cover.
TEST(ThumbLoad, TurnedJpegIsScaledForTheBoxUpright) {
  TThumb T;
  LoadThumb(Fixtures::Get().Path("turned.jpg"), 400, 1200, true, T);
  ASSERT_TRUE(T.Ok);
  EXPECT_EQ(T.Params.JPEG_Scale_Used, 2);
  EXPECT_EQ(T.Bitmap.Width(), 600);
  EXPECT_EQ(T.Bitmap.Height(), 800);
}

TEST(ThumbLoad, CoverRule) {
  struct TCase {
    int PicW, PicH, ImageW, ImageH, BoxW, BoxH;
    bool Covers;
  };
  const TCase Cases[] = {
      {750, 500, 6000, 4000, 120, 100, true},   // 1/8 of a 24-MP photo
      {160, 120, 6000, 4000, 120, 100, true},   // EXIF thumbnail, fit 120 x 80
      {160, 120, 6000, 4000, 300, 300, false},  // fit 300 x 200
      {119, 79, 6000, 4000, 120, 100, true},    // a pixel of rounding
      {118, 80, 6000, 4000, 120, 100, false},
      {60, 90, 4000, 6000, 120, 100, false},    // fit 67 x 100
      {120, 160, 6000, 4000, 120, 100, true},   // shown upright: the upright image fits 75 x 100
      {100, 80, 100, 80, 120, 100, true},       // an image smaller than the box: itself
      {50, 40, 100, 80, 120, 100, false},
      {10, 10, 0, 0, 120, 100, true},           // size unknown: nothing to compare
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(ThumbnailCoversBox(C.PicW, C.PicH, C.ImageW, C.ImageH, C.BoxW, C.BoxH), C.Covers)
        << C.PicW << "x" << C.PicH << " of " << C.ImageW << "x" << C.ImageH << " in " << C.BoxW << "x" << C.BoxH;
}

}  // namespace
