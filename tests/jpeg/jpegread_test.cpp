// JPEG reader against djpeg (the same library with the same settings: the
// pixels must be identical), PIL for CMYK, and hand-made broken files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "record/ielimits.h"
#include "record/ieiolib.h"
#include "record/ieexif.h"
#include "record/ieicc.h"
#include "jpeghelpers.h"

using namespace jpegtest;

namespace {

// Decoded by us (24-bit, at a scale) and by djpeg at the same scale.
struct TDecodeCase {
  const char* Name;
  int W, H;
  std::vector<std::string> CjpegArgs;
  bool Grey;
};

const TDecodeCase kDecodeCases[] = {
    // Baseline YCbCr with the three usual samplings.
    {"420", 203, 117, {"-quality", "85"}, false},
    {"422", 203, 117, {"-sample", "2x1"}, false},
    {"444", 96, 64, {"-sample", "1x1"}, false},
    // Progressive, optimised tables, restart markers every row and every MCU.
    {"progressive", 203, 117, {"-progressive"}, false},
    {"optimize", 120, 90, {"-optimize"}, false},
    {"restart rows", 203, 117, {"-restart", "1"}, false},
    {"restart blocks", 101, 77, {"-restart", "1B"}, false},
    // Grey, and RGB coded as RGB (no colour transform).
    {"grey", 150, 99, {}, true},
    {"rgb", 75, 50, {"-rgb"}, false},
    // Arithmetic coding.
    {"arithmetic", 64, 48, {"-arithmetic"}, false},
};

class JpegDecode : public ::testing::TestWithParam<TDecodeCase> {};

TEST_P(JpegDecode, MatchesDjpegAtEveryScale) {
  const TDecodeCase& C = GetParam();
  lmrtest::TempDir D;
  const std::string File = MakeJpeg(D, "f", C.W, C.H, C.CjpegArgs, C.Grey);
  const std::pair<TIOJPEGScale, const char*> Scales[] = {
      {ioJPEG_FULLSIZE, "1/1"}, {ioJPEG_HALF, "1/2"}, {ioJPEG_QUARTER, "1/4"}, {ioJPEG_EIGHTH, "1/8"}};
  for (const auto& [Scale, Text] : Scales) {
    TJpegLoad L;
    LoadJpegFile(File, L, {.Scale = Scale});
    ASSERT_TRUE(L.Ok()) << Text << ": " << L.Reason();
    EXPECT_TRUE(SamePicture(FromBitmap(L.Bitmap), Djpeg(File, {"-scale", Text}))) << C.Name << " at " << Text;
    EXPECT_EQ(L.Params.JPEG_Scale_Used, Scale == ioJPEG_FULLSIZE ? 1 : Scale == ioJPEG_HALF ? 2 : Scale == ioJPEG_QUARTER ? 4 : 8);
    EXPECT_EQ(L.Params.OriginalWidth, C.W);
    EXPECT_EQ(L.Params.Width(), L.Bitmap.Width());
  }
}

INSTANTIATE_TEST_SUITE_P(Files, JpegDecode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& I) {
                           std::string N = I.param.Name;
                           std::replace(N.begin(), N.end(), ' ', '_');
                           return N;
                         });

TEST(JpegRead, ParametersTellTheCodedData) {
  lmrtest::TempDir D;
  struct {
    std::vector<std::string> Args;
    bool Grey;
    TIOJPEGColorspace Cs;
    int Spp;
    bool Progressive;
  } Rows[] = {
      {{}, false, ioJPEG_YCbCr, 3, false},
      {{"-progressive"}, false, ioJPEG_YCbCr, 3, true},
      {{}, true, ioJPEG_GRAYLEV, 1, false},
      {{"-rgb"}, false, ioJPEG_RGB, 3, false},
  };
  for (auto& R : Rows) {
    const std::string F = MakeJpeg(D, "p", 40, 30, R.Args, R.Grey);
    TJpegLoad L;
    LoadJpegFile(F, L, {.Preview = true});
    ASSERT_TRUE(L.Ok()) << L.Reason();
    EXPECT_EQ(L.Params.JPEG_ColorSpace, R.Cs);
    EXPECT_EQ(L.Params.SamplesPerPixel, R.Spp);
    EXPECT_EQ(L.Params.JPEG_Progressive, R.Progressive);
    EXPECT_EQ(L.Params.BitsPerSample, 8);
    EXPECT_EQ(L.Params.Width(), 40);
    EXPECT_EQ(L.Params.Height(), 30);
    EXPECT_TRUE(L.Bitmap.IsEmpty()) << "a parameters-only read leaves the bitmap alone";
  }
}

TEST(JpegRead, NativeFormatKeepsGreyAndCmyk) {
  lmrtest::TempDir D;
  const std::string Grey = MakeJpeg(D, "g", 33, 21, {}, true);
  TJpegLoad L;
  LoadJpegFile(Grey, L, {.Native = true});
  ASSERT_TRUE(L.Ok()) << L.Reason();
  EXPECT_EQ(L.Bitmap.PixelFormat(), ie8g);
  EXPECT_TRUE(SamePicture(FromBitmap(L.Bitmap), Djpeg(Grey)));
}

// PIL's CMYK samples of a JPEG file (ink values).
std::string PilCmyk(const std::string& File) {
  const std::string Script =
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
      "sys.stdout.write(im.mode + '\\n')\nsys.stdout.buffer.write(im.tobytes())\n";
  const std::string Out = lmrtest::RunToolOk(lmrtest::kPython, {"-c", Script, File}).out;
  EXPECT_EQ(Out.substr(0, 5), "CMYK\n");
  return Out.size() > 5 ? Out.substr(5) : std::string();
}

// Four-component files: YCCK as ImageMagick writes it (Adobe APP14,
// inverted samples), CMYK and YCCK as our writer writes them. PIL gives the
// ink values, our ieCMYK bitmap holds 255 - ink; into 24 bits the stored
// bytes are converted as they are, not inverted first.
TEST(JpegRead, CmykAndYcckAgainstPil) {
  lmrtest::TempDir D;
  WritePicture(D.file("src.ppm"), 64, 40);
  lmrtest::RunToolOk("/usr/bin/convert", {D.file("src.ppm"), "-colorspace", "CMYK", "-quality", "90", D.file("im.jpg")});
  TIEBitmap Src;
  FillPicture(Src, 64, 40);
  for (TIOJPEGColorspace Cs : {ioJPEG_CMYK, ioJPEG_YCbCrK}) {
    TIOParams P;
    P.JPEG_ColorSpace = Cs;
    lmrtest::WriteFileBytes(D.file(Cs == ioJPEG_CMYK ? "cmyk.jpg" : "ycck.jpg"), SaveJpeg(Src, P));
  }
  struct {
    const char* File;
    TIOJPEGColorspace Cs;
  } Rows[] = {{"im.jpg", ioJPEG_YCbCrK}, {"cmyk.jpg", ioJPEG_CMYK}, {"ycck.jpg", ioJPEG_YCbCrK}};
  for (auto& R : Rows) {
    const std::string Ink = PilCmyk(D.file(R.File));
    TJpegLoad N, L;
    LoadJpegFile(D.file(R.File), N, {.Native = true});
    LoadJpegFile(D.file(R.File), L);
    ASSERT_TRUE(N.Ok() && L.Ok()) << R.File << ": " << N.Reason() << L.Reason();
    EXPECT_EQ(int(N.Params.JPEG_ColorSpace), int(R.Cs)) << R.File;
    ASSERT_EQ(N.Bitmap.PixelFormat(), ieCMYK);
    ASSERT_EQ(Ink.size(), size_t(64 * 40 * 4));
    int Diff = 0;
    std::vector<uint8_t> Bgr(64 * 3);
    for (int y = 0; y < 40; ++y) {
      const uint8_t* Row = N.Bitmap.Scanline(y);
      for (int x = 0; x < 64 * 4; ++x) Diff = std::max(Diff, std::abs((255 - uint8_t(Ink[y * 256 + x])) - Row[x]));
      CmykRowToBgr(Row, Bgr.data(), 64);
      EXPECT_EQ(std::memcmp(Bgr.data(), L.Bitmap.Scanline(y), Bgr.size()), 0) << R.File << " row " << y;
    }
    EXPECT_EQ(Diff, 0) << R.File;
  }
}

// The datastream with the identifier of the k-th component of its frame
// header replaced by Ids[k], and the scan headers' references with them.
std::vector<uint8_t> WithComponentIds(std::vector<uint8_t> J, const std::vector<uint8_t>& Ids) {
  std::vector<uint8_t> Old;  // the frame's identifiers as they were
  for (size_t i = 2; i + 10 < J.size(); ++i) {
    if (J[i] != 0xFF) continue;
    const bool Sof = J[i + 1] == 0xC0 || J[i + 1] == 0xC2, Sos = J[i + 1] == 0xDA;
    if (!Sof && !Sos) continue;
    const size_t N = J[i + (Sof ? 9 : 4)], First = i + (Sof ? 10 : 5), Step = Sof ? 3 : 2;
    for (size_t k = 0; k < N && First + k * Step < J.size(); ++k) {
      uint8_t& Id = J[First + k * Step];
      const size_t Index = Sof ? k : size_t(std::find(Old.begin(), Old.end(), Id) - Old.begin());
      if (Sof) Old.push_back(Id);
      if (Index < Ids.size()) Id = Ids[Index];
    }
  }
  EXPECT_EQ(Old.size(), Ids.size());
  return J;
}

// Frame components that repeat an identifier (the scans name them by it;
// libjpeg maps them as it can, and so do djpeg and PIL, which agree): the
// picture as djpeg decodes it (exactly: the same library) and as PIL does
// (within 1 per sample), four-component files by their inks as PIL gives
// them (exactly; their colours come from the built-in CMYK profile here).
TEST(JpegRead, RepeatedComponentIdsAsDjpegAndPil) {
  lmrtest::TempDir D;
  WritePicture(D.file("src.ppm"), 96, 64);
  lmrtest::RunToolOk("/usr/bin/convert", {D.file("src.ppm"), "-colorspace", "CMYK", "-quality", "90", D.file("im.jpg")});
  lmrtest::RunToolOk(lmrtest::kPython, {"-c",
                                        "import sys\nfrom PIL import Image\n"
                                        "Image.open(sys.argv[1]).convert('CMYK').save(sys.argv[2], quality=90)\n",
                                        D.file("src.ppm"), D.file("pil.jpg")});
  const std::vector<uint8_t> Ycck = lmrtest::ReadFileBytes(D.file("im.jpg"));
  const std::vector<uint8_t> Cmyk = lmrtest::ReadFileBytes(D.file("pil.jpg"));
  const std::vector<uint8_t> Ycc = lmrtest::ReadFileBytes(MakeJpeg(D, "ycc", 96, 64, {}));
  const std::vector<uint8_t> Prog = lmrtest::ReadFileBytes(MakeJpeg(D, "prog", 96, 64, {"-progressive"}));
  struct {
    const char* Why;
    std::vector<uint8_t> Bytes;
    bool Inks;  // four components: compared by their inks
  } Rows[] = {
      {"YCbCr, every component 1", WithComponentIds(Ycc, {1, 1, 1}), false},
      {"YCbCr, components 1 2 2", WithComponentIds(Ycc, {1, 2, 2}), false},
      {"YCbCr, components 0 0 0", WithComponentIds(Ycc, {0, 0, 0}), false},
      {"progressive YCbCr, components 2 2 2", WithComponentIds(Prog, {2, 2, 2}), false},
      {"YCCK by ImageMagick, every component 1", WithComponentIds(Ycck, {1, 1, 1, 1}), true},
      {"CMYK by PIL, components 1 1 2 2", WithComponentIds(Cmyk, {1, 1, 2, 2}), true},
  };
  for (auto& R : Rows) {
    SCOPED_TRACE(R.Why);
    const std::string F = D.file("repeated.jpg");
    lmrtest::WriteFileBytes(F, R.Bytes);
    TJpegLoad L;
    LoadJpegFile(F, L, {.Native = R.Inks});
    ASSERT_TRUE(L.Ok()) << L.Reason();
    if (!R.Inks) {
      const TRgba Ours = FromBitmap(L.Bitmap);
      EXPECT_EQ(MaxDiff(Ours, Djpeg(F)), 0);
      EXPECT_LE(MaxDiff(Ours, rastertest::PilDecodeOne(F)), 1);
      continue;
    }
    const std::string Ink = PilCmyk(F);
    ASSERT_EQ(L.Bitmap.PixelFormat(), ieCMYK);
    ASSERT_EQ(Ink.size(), size_t(96 * 64 * 4));
    int Diff = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 96 * 4; ++x)
        Diff = std::max(Diff, std::abs((255 - uint8_t(Ink[y * 96 * 4 + x])) - L.Bitmap.Scanline(y)[x]));
    EXPECT_EQ(Diff, 0);
  }
}

// A small grey JPEG (with its tables), for hand-broken variants.
std::vector<uint8_t> TinyJpeg(lmrtest::TempDir& D) {
  return lmrtest::ReadFileBytes(MakeJpeg(D, "tiny", 8, 8, {}, true));
}

// Position of the first marker Code in a JPEG.
size_t MarkerAt(const std::vector<uint8_t>& J, uint8_t Code) {
  for (size_t i = 2; i + 1 < J.size(); ++i)
    if (J[i] == 0xFF && J[i + 1] == Code) return i;
  return std::string::npos;
}

// A file cut short loads what is there, with libjpeg's warning; djpeg does
// the same with the same library.
TEST(JpegRead, TruncatedFilesLoadWithAWarning) {
  lmrtest::TempDir D;
  for (const std::vector<std::string>& Args : {std::vector<std::string>{}, {"-progressive"}}) {
    const std::string F = MakeJpeg(D, "t", 160, 120, Args);
    std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(F);
    // Cut inside the entropy-coded data of the first scan.
    const size_t Sos = MarkerAt(Bytes, 0xDA);
    ASSERT_NE(Sos, std::string::npos);
    Bytes.resize(std::min(Bytes.size() / 2, Sos + 60));
    lmrtest::WriteFileBytes(D.file("cut.jpg"), Bytes);
    TJpegLoad L;
    LoadJpeg(Bytes, L);
    ASSERT_TRUE(L.Ok()) << L.Reason();
    EXPECT_GT(L.Params.JPEG_WarningTot, 0);
    EXPECT_NE(L.Warnings().find("Premature end of JPEG file"), std::string::npos) << L.Warnings();
    EXPECT_EQ(L.Rows, 120);
    EXPECT_TRUE(SamePicture(FromBitmap(L.Bitmap), Djpeg(D.file("cut.jpg"))));
  }
}

TEST(JpegRead, BrokenFilesFailWithTheirReason) {
  lmrtest::TempDir D;
  const std::vector<uint8_t> Good = TinyJpeg(D);
  const size_t Sof = MarkerAt(Good, 0xC0);
  ASSERT_NE(Sof, std::string::npos);
  auto With = [&](size_t At, std::vector<uint8_t> Bytes) {
    std::vector<uint8_t> J = Good;
    std::copy(Bytes.begin(), Bytes.end(), J.begin() + long(At));
    return J;
  };
  auto Huge = Good;
  // SOF: length(2) precision(1) height(2) width(2)
  Huge[Sof + 5] = 0xFD;
  Huge[Sof + 6] = 0xE8;
  Huge[Sof + 7] = 0xFD;
  Huge[Sof + 8] = 0xE8;
  // 12000 x 12000 grey: the size is checked against the scan data, not
  // against metadata before the frame or bytes after the end of the image
  // (which a hostile file fills to pass the size-to-data rule).
  auto Big = Good;
  const uint8_t Size12000[4] = {0x2E, 0xE0, 0x2E, 0xE0};
  std::copy_n(Size12000, 4, Big.begin() + long(Sof + 5));
  std::vector<uint8_t> Commented(Big.begin(), Big.begin() + 2);
  for (int i = 0; i < 4; ++i) {
    const uint8_t Com[4] = {0xFF, 0xFE, 0xFF, 0xFF};
    Commented.insert(Commented.end(), Com, Com + 4);
    Commented.insert(Commented.end(), 65533, 0);
  }
  Commented.insert(Commented.end(), Big.begin() + 2, Big.end());
  std::vector<uint8_t> Appended = Big;
  Appended.resize(Big.size() + 300000, 0);
  struct {
    const char* Why;
    std::vector<uint8_t> Bytes;
    const char* Reason;
  } Rows[] = {
      {"no JPEG at all", {'G', 'I', 'F', '8', '9', 'a'}, "no start of image"},
      {"nothing after the start", {0xFF, 0xD8, 0xFF}, "JPEG: "},
      {"zero width", With(Sof + 7, {0, 0}), "Empty JPEG image"},
      {"16-bit lossy samples", With(Sof + 4, {16}), "Unsupported JPEG data precision 16"},
      {"65000 x 65000 from a few hundred bytes", Huge, "JPEG: header claims 65000 x 65000 pixels"},
      {"12000 x 12000 behind 256 KB of comments", Commented, "JPEG: header claims 12000 x 12000 pixels"},
      {"12000 x 12000 with 300 KB after its end", Appended, "JPEG: header claims 12000 x 12000 pixels"},
      {"SOS before the frame", With(Sof, {0xFF, 0xDA}), "JPEG: "},
  };
  for (auto& R : Rows) {
    TJpegLoad L;
    LoadJpeg(R.Bytes, L);
    EXPECT_FALSE(L.Ok()) << R.Why;
    EXPECT_NE(L.Reason().find(R.Reason), std::string::npos) << R.Why << ": " << L.Reason();
  }
}

TEST(JpegRead, ScanLimitStopsManyScanFiles) {
  lmrtest::TempDir D;
  const std::string F = MakeJpeg(D, "s", 64, 64, {"-progressive"});
  const int32_t Saved = IELimits().MaxScans;
  IELimits().MaxScans = 3;
  TJpegLoad L;
  LoadJpegFile(F, L);
  IELimits().MaxScans = Saved;
  EXPECT_FALSE(L.Ok());
  EXPECT_NE(L.Reason().find("more than 3 scans"), std::string::npos) << L.Reason();
}

TEST(JpegRead, StartIsFoundWithin150Bytes) {
  lmrtest::TempDir D;
  const std::vector<uint8_t> J = TinyJpeg(D);
  for (size_t Pad : {size_t(0), size_t(149), size_t(150)}) {
    std::vector<uint8_t> B(Pad, 0x20);
    B.insert(B.end(), J.begin(), J.end());
    TIEMemStream S(B.data(), int64_t(B.size()));
    EXPECT_EQ(FindJpegSoi(S, true), Pad < 150 ? int64_t(Pad) : -1) << Pad;
    EXPECT_EQ(S.Position(), 0);
    EXPECT_EQ(FindJpegSoi(S, false), Pad == 0 ? 0 : -1);
    TJpegLoad L;
    LoadJpeg(B, L);
    EXPECT_EQ(L.Ok(), Pad < 150) << Pad << ": " << L.Reason();
  }
}

TEST(JpegRead, AutomaticScale) {
  struct {
    int W, H, BoxW, BoxH, D;
  } Rows[] = {
      {4000, 3000, 500, 500, 8},  // 500 x 375 still covers the fit of 500 x 375
      {4000, 3000, 600, 600, 4},  // fit 600 x 450; 500 x 375 is too small
      {4000, 3000, 1000, 1000, 4},
      {4000, 3000, 0, 600, 1},    // no box: full size
      {100, 100, 4000, 4000, 1},  // enlarging fit
  };
  for (auto& R : Rows) EXPECT_EQ(JpegAutoScaleDenominator(R.W, R.H, R.BoxW, R.BoxH), R.D) << R.BoxW;
}

// JFIF densities: per inch, per centimetre (x 2.54, truncated) and unit 0,
// which is an aspect ratio and leaves the resolution alone.
TEST(JpegRead, ResolutionFromJfifDensity) {
  lmrtest::TempDir D;
  struct {
    const char* Unit;
    const char* Density;
    int Dpi;
  } Rows[] = {{"inches", "300", 300}, {"cm", "72", 182}};
  for (auto& R : Rows) {
    const std::string F = MakeJpeg(D, "d", 16, 16, {});
    lmrtest::RunToolOk("/usr/bin/exiftool", {"-q", "-overwrite_original", std::string("-JFIF:ResolutionUnit=") + R.Unit,
                                             std::string("-JFIF:XResolution=") + R.Density,
                                             std::string("-JFIF:YResolution=") + R.Density, F});
    TJpegLoad L;
    LoadJpegFile(F, L, {.Preview = true});
    EXPECT_EQ(L.Params.DpiX(), R.Dpi) << R.Unit;
    EXPECT_EQ(L.Params.DpiY(), R.Dpi) << R.Unit;
  }
  // cjpeg's own JFIF header: unit 0, aspect 1:1.
  const std::string F = MakeJpeg(D, "a", 16, 16, {});
  TJpegLoad L;
  L.Params.SetDpiX(123);
  L.Params.SetDpiY(123);
  LoadJpegFile(F, L, {.Preview = true});
  EXPECT_EQ(L.Params.DpiX(), 123);
}

// Markers in stream order without the first APP0; a second APP0 is kept.
TEST(JpegRead, MarkerListKeepsEveryMarkerButTheFirstApp0) {
  lmrtest::TempDir D;
  std::vector<uint8_t> J = TinyJpeg(D);
  // After the JFIF APP0 (at 2): COM "hi", APP0 "XX", APP5 "abc".
  const size_t After = 2 + 2 + ((J[4] << 8) | J[5]);
  const std::vector<uint8_t> Extra = {0xFF, 0xFE, 0, 4, 'h', 'i', 0xFF, 0xE0, 0, 4, 'X', 'X',
                                      0xFF, 0xE5, 0, 5, 'a', 'b', 'c'};
  J.insert(J.begin() + long(After), Extra.begin(), Extra.end());
  TJpegLoad L;
  LoadJpeg(J, L);
  ASSERT_TRUE(L.Ok()) << L.Reason();
  const TIEMarkerList& M = L.Params.JPEG_MarkerList;
  ASSERT_EQ(M.Count(), 3);
  EXPECT_EQ(M.GetMarkerType(0), 0xFE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(M.GetMarkerData(0)), 2), "hi");
  EXPECT_EQ(M.GetMarkerType(1), 0xE0);
  EXPECT_EQ(M.GetMarkerType(2), 0xE5);
  EXPECT_EQ(M.GetMarkerLength(2), 3);
}

TEST(JpegRead, IccProfileIptcAndXmpAreRead) {
  lmrtest::TempDir D;
  const std::string F = MakeJpeg(D, "m", 32, 32, {});
  const std::string Icc = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
  lmrtest::RunToolOk("/usr/bin/exiftool", {"-q", "-overwrite_original", "-ICC_Profile<=" + Icc,
                                           "-IPTC:ObjectName=Lumora test", "-XMP-dc:Title=Xmp title", F});
  TJpegLoad L;
  LoadJpegFile(F, L);
  ASSERT_TRUE(L.Ok()) << L.Reason();
  const std::vector<uint8_t> Want = lmrtest::ReadFileBytes(Icc);
  ASSERT_NE(L.Params.InputICCProfileIfExists(), nullptr);
  const TIEICC& P = *L.Params.InputICCProfileIfExists();
  ASSERT_EQ(size_t(P.RawLength()), Want.size());
  EXPECT_EQ(std::memcmp(P.Raw(), Want.data(), Want.size()), 0);
  EXPECT_EQ(L.Params.ReadIPTCField(2, 5), "Lumora test");
  EXPECT_NE(L.Params.XMP_Info().find("Xmp title"), std::string::npos);
}

// Progress stops the rows; the rows already there stay.
TEST(JpegRead, AbortStopsTheRows) {
  lmrtest::TempDir D;
  const std::string F = MakeJpeg(D, "a", 64, 200, {});
  TJpegLoad L;
  L.Progress.Rec.OnProgress = [&](void*, int Per) {
    if (Per >= 50) L.Progress.Aborting = true;
  };
  LoadJpegFile(F, L);
  EXPECT_FALSE(L.Ok());
  EXPECT_GE(L.Rows, 100);
  EXPECT_LT(L.Rows, 200);
  EXPECT_TRUE(L.Reason().empty()) << "a user abort needs no reason: " << L.Reason();
}

// EXIF-thumbnail mode on a file without a thumbnail: the image at the
// largest reduction that covers 300 x 300.
TEST(JpegRead, ExifThumbnailModeWithoutThumbnail) {
  lmrtest::TempDir D;
  const std::string F = D.file("big.jpg");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "4000x3000", "gradient:red-blue", "-quality", "50", F});
  TJpegLoad L;
  L.Params.SetJPEG_GetExifThumbnail(true);
  LoadJpegFile(F, L);
  ASSERT_TRUE(L.Ok()) << L.Reason();
  EXPECT_EQ(L.Bitmap.Width(), 500);
  EXPECT_EQ(L.Bitmap.Height(), 375);
  EXPECT_EQ(L.Params.JPEG_Scale, ioJPEG_FULLSIZE);
  EXPECT_TRUE(L.Params.JPEG_GetExifThumbnail());
}

}  // namespace

namespace {

// EXIF resolution counts when JFIF gives none (unit 0, or 1 x 1 per inch).
TEST(JpegRead, ResolutionFromExif) {
  lmrtest::TempDir D;
  struct {
    const char* Unit;
    const char* JfifRes;
    int Want;
  } Rows[] = {{"inches", "1", 200}, {"inches", "72", 72}, {nullptr, nullptr, 200}};
  for (auto& R : Rows) {
    const std::string F = MakeJpeg(D, "x", 16, 16, {});
    std::vector<std::string> A = {"-q", "-overwrite_original", "-EXIF:XResolution=200", "-EXIF:YResolution=200",
                                  "-EXIF:ResolutionUnit=inches"};
    if (R.Unit != nullptr) {
      A.push_back(std::string("-JFIF:ResolutionUnit=") + R.Unit);
      A.push_back(std::string("-JFIF:XResolution=") + R.JfifRes);
      A.push_back(std::string("-JFIF:YResolution=") + R.JfifRes);
    }
    A.push_back(F);
    lmrtest::RunToolOk("/usr/bin/exiftool", A);
    TJpegLoad L;
    LoadJpegFile(F, L, {.Preview = true});
    ASSERT_TRUE(L.Ok()) << L.Reason();
    EXPECT_EQ(L.Params.DpiX(), R.Want) << (R.JfifRes ? R.JfifRes : "unit 0");
  }
}

// Orientation 6 turns the image when asked, and the record then says 1; a
// parameters-only read never turns.
TEST(JpegRead, ExifOrientationTurnsTheImage) {
  lmrtest::TempDir D;
  const std::string F = MakeJpeg(D, "o", 40, 24, {});
  lmrtest::RunToolOk("/usr/bin/exiftool", {"-q", "-overwrite_original", "-n", "-EXIF:Orientation=6", F});
  TJpegLoad L;
  L.Params.SetEnableAdjustOrientation(true);
  LoadJpegFile(F, L);
  ASSERT_TRUE(L.Ok()) << L.Reason();
  EXPECT_EQ(L.Bitmap.Width(), 24);
  EXPECT_EQ(L.Bitmap.Height(), 40);
  EXPECT_EQ(L.Params.EXIF_Orientation(), 1);
  TIEBitmap Upright;
  Upright.Assign(L.Bitmap);
  TJpegLoad Plain;
  LoadJpegFile(F, Plain);
  ApplyExifOrientation(Plain.Bitmap, 6);
  EXPECT_TRUE(SamePicture(FromBitmap(Upright), FromBitmap(Plain.Bitmap)));
  TJpegLoad P;
  P.Params.SetEnableAdjustOrientation(true);
  LoadJpegFile(F, P, {.Preview = true});
  EXPECT_EQ(P.Params.EXIF_Orientation(), 6);
}

TEST(JpegRead, ExifThumbnailModeWithThumbnail) {
  lmrtest::TempDir D;
  const std::string F = MakeJpeg(D, "big", 640, 480, {});
  const std::string T = MakeJpeg(D, "thumb", 160, 120, {});
  lmrtest::RunToolOk("/usr/bin/exiftool", {"-q", "-overwrite_original", "-ThumbnailImage<=" + T, F});
  TJpegLoad L;
  L.Params.SetJPEG_GetExifThumbnail(true);
  LoadJpegFile(F, L);
  ASSERT_TRUE(L.Ok()) << L.Reason();
  EXPECT_EQ(L.Bitmap.Width(), 160);
  EXPECT_EQ(L.Bitmap.Height(), 120);
  EXPECT_TRUE(SamePicture(FromBitmap(L.Bitmap), Djpeg(T), true, 0));
}

}  // namespace
