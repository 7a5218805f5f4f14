// Lossless JPEG transforms of files: pixels against the decoded source turned
// in memory and against jpegtran, the markers of the source kept, the EXIF
// orientation as shown, and the original left byte-identical on every
// failure.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "../jpeg/jpeghelpers.h"
#include "iedumpcore.h"
#include "front/jpegxformfile.h"
#include "front/deroririo.h"
#include "derorirproc.h"
#include "platform/rtl/atomicfile.h"

using namespace jpegtest;
namespace fs = std::filesystem;

namespace {

struct TOp {
  const char* Name;
  std::vector<std::string> Jpegtran;  // the same operation for jpegtran
  std::vector<std::string> Magick;    // and for ImageMagick on the picture as shown
  int Angle;                          // rotation, or 0 for a flip
  TFlipDir Flip;
};

const TOp kOps[] = {
    {"rotate90", {"-rotate", "90"}, {"-rotate", "90"}, -90, fdNone},
    {"rotate180", {"-rotate", "180"}, {"-rotate", "180"}, 180, fdNone},
    {"rotate270", {"-rotate", "270"}, {"-rotate", "270"}, 90, fdNone},
    {"fliph", {"-flip", "horizontal"}, {"-flop"}, 0, fdHorizontal},
    {"flipv", {"-flip", "vertical"}, {"-flip"}, 0, fdVertical},
};

// Largest channel difference between our turned JPEG and the decoded source
// turned in memory.
constexpr int kTurnTolerance = 4;

bool Apply(const TOp& Op, const std::string& File, bool Refresh, std::string* Why = nullptr) {
  return Op.Angle != 0 ? JpegRotateFileLossless(File, Op.Angle, Refresh, Why)
                       : JpegFlipFileLossless(File, Op.Flip, Refresh, Why);
}

TRgba Magick(const std::string& File, const std::vector<std::string>& Ops) {
  std::vector<std::string> A{File};
  A.insert(A.end(), Ops.begin(), Ops.end());
  A.push_back("ppm:-");
  return PnmToRgba(lmrtest::RunToolOk("/usr/bin/convert", A).out);
}

std::string Exif(const std::string& File, const std::string& Tag) {
  std::string S = lmrtest::RunToolOk("/usr/bin/exiftool", {"-n", "-s3", "-" + Tag, File}).out;
  while (!S.empty() && S.back() == '\n') S.pop_back();
  return S;
}

std::vector<std::string> FilesIn(const std::string& Dir) {
  std::vector<std::string> N;
  for (const auto& E : fs::directory_iterator(Dir)) N.push_back(E.path().filename().string());
  std::sort(N.begin(), N.end());
  return N;
}

// Src turned in memory as Op turns the picture as shown.
TRgba TurnInMemory(const TRgba& Src, const TOp& Op) {
  const bool Transposes = Op.Angle == 90 || Op.Angle == -90;
  TRgba Out;
  Out.W = Transposes ? Src.H : Src.W;
  Out.H = Transposes ? Src.W : Src.H;
  Out.Px.resize(size_t(Out.W) * Out.H * 4);
  for (int y = 0; y < Out.H; ++y)
    for (int x = 0; x < Out.W; ++x) {
      int sx = x, sy = y;
      if (Op.Angle == -90) sx = y, sy = Src.H - 1 - x;           // clockwise
      if (Op.Angle == 90) sx = Src.W - 1 - y, sy = x;            // anticlockwise
      if (Op.Angle == 180) sx = Src.W - 1 - x, sy = Src.H - 1 - y;
      if (Op.Flip == fdHorizontal) sx = Src.W - 1 - x;
      if (Op.Flip == fdVertical) sy = Src.H - 1 - y;
      std::memcpy(&Out.Px[(size_t(y) * Out.W + x) * 4], Src.At(sx, sy), 4);
    }
  return Out;
}

// The top-left W x H of Src.
TRgba CropInMemory(const TRgba& Src, int W, int H) {
  TRgba Out;
  Out.W = W;
  Out.H = H;
  for (int y = 0; y < H; ++y) Out.Px.insert(Out.Px.end(), Src.At(0, y), Src.At(0, y) + size_t(W) * 4);
  return Out;
}

// Every sampling, coding and edge case against the source as djpeg decodes
// it, turned in memory (jpegtran -trim is no reference: below one MCU it
// leaves the picture unturned). A mirrored source edge loses its partial
// MCU; an image smaller than one MCU in a direction that must be mirrored is
// refused with the file byte-identical.
TEST(LosslessTransform, SameAsDecodedPictureTurned) {
  lmrtest::TempDir D;
  struct TFix {
    const char* Name;
    std::vector<std::string> Args;
    bool Grey;
    int McuW, McuH;
  } Fixtures[] = {
      {"420", {}, false, 16, 16},
      {"422", {"-sample", "2x1"}, false, 16, 8},
      {"444", {"-sample", "1x1"}, false, 8, 8},
      {"grey", {}, true, 8, 8},
      {"prog", {"-progressive"}, false, 16, 16},
      {"restart", {"-restart", "1"}, false, 16, 16},
  };
  struct {
    int W, H;
  } Sizes[] = {{64, 48}, {67, 48}, {64, 53}, {67, 53}, {7, 5}, {50, 7}, {16, 7}};
  for (const TFix& F : Fixtures)
    for (const auto& S : Sizes) {
      const std::string Name = std::string(F.Name) + "_" + std::to_string(S.W) + "x" + std::to_string(S.H);
      const std::string Src = MakeJpeg(D, Name, S.W, S.H, F.Args, F.Grey);
      const TRgba Decoded = Djpeg(Src, {"-nosmooth"});
      for (const TOp& Op : kOps) {
        const bool Turns = Op.Angle == 90 || Op.Angle == -90;
        // Which source axes the operation mirrors.
        const bool MirrorX = Op.Angle == 180 || Op.Angle == 90 || Op.Flip == fdHorizontal;
        const bool MirrorY = Op.Angle == 180 || Op.Angle == -90 || Op.Flip == fdVertical;
        const bool Refused = (MirrorX && S.W < F.McuW) || (MirrorY && S.H < F.McuH);
        const int KeptW = MirrorX ? S.W / F.McuW * F.McuW : S.W, KeptH = MirrorY ? S.H / F.McuH * F.McuH : S.H;
        const std::string Ours = D.file("ours.jpg");
        fs::copy_file(Src, Ours, fs::copy_options::overwrite_existing);
        std::string Why;
        const bool Ok = Apply(Op, Ours, false, &Why);
        ASSERT_EQ(Ok, !Refused) << Name << " " << Op.Name << ": " << Why;
        if (Refused) {
          EXPECT_NE(Why.find("cannot be turned losslessly"), std::string::npos) << Why;
          EXPECT_EQ(lmrtest::ReadFileBytes(Ours), lmrtest::ReadFileBytes(Src)) << Name << " " << Op.Name;
          continue;
        }
        const TRgba Got = Djpeg(Ours, {"-nosmooth"});
        EXPECT_EQ(Got.W, Turns ? KeptH : KeptW) << Name << " " << Op.Name;
        EXPECT_EQ(Got.H, Turns ? KeptW : KeptH) << Name << " " << Op.Name;
        // Box upsampling (-nosmooth) is mirror-symmetric; the IDCT's rounding
        // and the colour conversion are not quite, so a few levels may differ.
        EXPECT_TRUE(SamePicture(Got, TurnInMemory(CropInMemory(Decoded, KeptW, KeptH), Op), true, kTurnTolerance))
            << Name << " " << Op.Name;
      }
    }
}

// The segments before the frame header, as marker codes: a turn keeps them as
// the source had them (no JFIF segment appears in a camera file that has only
// EXIF, none disappears from one that has it).
std::vector<int> SegmentsBeforeFrame(const std::string& File) {
  const std::vector<uint8_t> J = lmrtest::ReadFileBytes(File);
  std::vector<int> M;
  for (size_t p = 2; p + 4 <= J.size() && J[p] == 0xFF; p += 2 + size_t(J[p + 2]) * 256 + J[p + 3]) {
    const int Code = J[p + 1];
    const bool Frame = Code >= 0xC0 && Code <= 0xCF && Code != 0xC4 && Code != 0xC8 && Code != 0xCC;
    if (Frame || Code == 0xDA) break;
    if ((Code >= 0xE0 && Code <= 0xEF) || Code == 0xFE) M.push_back(Code);
  }
  return M;
}

TEST(LosslessTransform, MarkersOfTheSourceKept) {
  lmrtest::TempDir D;
  const std::string Jfif = MakeJpeg(D, "jfif", 48, 32, {});
  lmrtest::RunToolOk("/usr/bin/exiftool", {"-q", "-overwrite_original", "-Make=Cam", "-Comment=c", Jfif});
  const std::string ExifOnly = D.file("exifonly.jpg");
  fs::copy_file(Jfif, ExifOnly);
  lmrtest::RunToolOk("/usr/bin/exiftool", {"-q", "-overwrite_original", "-JFIF:all=", ExifOnly});
  ASSERT_EQ(SegmentsBeforeFrame(ExifOnly), (std::vector<int>{0xE1, 0xFE}));
  ASSERT_EQ(SegmentsBeforeFrame(Jfif), (std::vector<int>{0xE0, 0xE1, 0xFE}));
  for (const std::string& Src : {ExifOnly, Jfif})
    for (bool Refresh : {false, true}) {
      fs::copy_file(Src, D.file("t.jpg"), fs::copy_options::overwrite_existing);
      std::string Why;
      ASSERT_TRUE(JpegRotateFileLossless(D.file("t.jpg"), 90, Refresh, &Why)) << Why;
      EXPECT_EQ(SegmentsBeforeFrame(D.file("t.jpg")), SegmentsBeforeFrame(Src)) << Src << " refresh " << Refresh;
      EXPECT_EQ(Exif(D.file("t.jpg"), "Make"), "Cam");
    }
}

// CMYK data (four components, Adobe marker) turn the same way.
TEST(LosslessTransform, CmykAsJpegtran) {
  lmrtest::TempDir D;
  const std::string Ppm = D.file("p.ppm"), Src = D.file("cmyk.jpg");
  WritePicture(Ppm, 40, 24);
  lmrtest::RunToolOk("/usr/bin/convert", {Ppm, "-colorspace", "CMYK", "-quality", "90", Src});
  fs::copy_file(Src, D.file("ours.jpg"));
  std::string Why;
  ASSERT_TRUE(JpegRotateFileLossless(D.file("ours.jpg"), -90, false, &Why)) << Why;
  lmrtest::RunToolOk("jpegtran", {"-trim", "-copy", "all", "-rotate", "90", "-outfile", D.file("ref.jpg"), Src});
  EXPECT_EQ(lmrtest::ReadFileBytes(D.file("ours.jpg")).size() > 0, true);
  EXPECT_TRUE(SamePicture(Magick(D.file("ours.jpg"), {}), Magick(D.file("ref.jpg"), {})));
}

// What we trimmed is exactly what jpegtran -perfect refuses to do without
// trimming: our result keeps the full size only where -perfect succeeds.
TEST(LosslessTransform, TrimsExactlyWherePerfectFails) {
  lmrtest::TempDir D;
  struct {
    int W, H;
  } Sizes[] = {{64, 48}, {67, 48}, {64, 53}};
  for (const auto& S : Sizes) {
    const std::string Src = MakeJpeg(D, "p" + std::to_string(S.W) + "x" + std::to_string(S.H), S.W, S.H, {});
    for (const TOp& Op : kOps) {
      fs::copy_file(Src, D.file("ours.jpg"), fs::copy_options::overwrite_existing);
      ASSERT_TRUE(Apply(Op, D.file("ours.jpg"), false));
      std::vector<std::string> A{"-perfect"};
      A.insert(A.end(), Op.Jpegtran.begin(), Op.Jpegtran.end());
      A.insert(A.end(), {"-outfile", D.file("perfect.jpg"), Src});
      const bool Perfect = lmrtest::RunTool("jpegtran", A).exitCode == 0;
      const TRgba Out = Djpeg(D.file("ours.jpg"));
      const bool Turned = Op.Angle == 90 || Op.Angle == -90;
      const bool FullSize = Out.W * Out.H == S.W * S.H && (Turned ? Out.W == S.H : Out.W == S.W);
      EXPECT_EQ(FullSize, Perfect) << S.W << "x" << S.H << " " << Op.Name;
    }
  }
}

// 8 orientations x 5 operations, with and without the EXIF refresh: the
// result as shown is the operation applied to the original as shown.
TEST(LosslessTransform, OrientationAsShown) {
  lmrtest::TempDir D;
  const std::string Base = MakeJpeg(D, "base", 48, 32, {"-sample", "1x1", "-quality", "95"});
  for (int O = 1; O <= 8; ++O) {
    const std::string Src = D.file("o" + std::to_string(O) + ".jpg");
    fs::copy_file(Base, Src);
    lmrtest::RunToolOk("/usr/bin/exiftool",
                       {"-q", "-overwrite_original", "-n", "-Orientation=" + std::to_string(O), "-Make=Test", Src});
    for (const TOp& Op : kOps) {
      const TRgba Want = Magick(Src, [&] {
        std::vector<std::string> A{"-auto-orient"};
        A.insert(A.end(), Op.Magick.begin(), Op.Magick.end());
        return A;
      }());
      for (bool Refresh : {false, true}) {
        const std::string Ours = D.file("ours.jpg");
        fs::copy_file(Src, Ours, fs::copy_options::overwrite_existing);
        std::string Why;
        ASSERT_TRUE(Apply(Op, Ours, Refresh, &Why)) << Why;
        EXPECT_TRUE(SamePicture(Magick(Ours, {"-auto-orient"}), Want, false, 3))
            << "orientation " << O << " " << Op.Name << (Refresh ? " refresh" : "");
        if (Refresh) {
          EXPECT_EQ(Exif(Ours, "Orientation"), "1") << O << " " << Op.Name;
          EXPECT_EQ(Exif(Ours, "Make"), "Test");
        }
      }
    }
  }
}

// The refresh rebuilds the EXIF pixel size, and adds no thumbnail to a file
// that had none (a thumbnail the file had turns with it, below).
TEST(LosslessTransform, RefreshRebuildsSizeAndAddsNoThumbnail) {
  lmrtest::TempDir D;
  const std::string F = MakeJpeg(D, "big", 320, 192, {});
  lmrtest::RunToolOk("/usr/bin/exiftool", {"-q", "-overwrite_original", "-n", "-Orientation=6",
                                           "-ExifImageWidth=320", "-ExifImageHeight=192", F});
  std::string Why;
  ASSERT_TRUE(JpegRotateFileLossless(F, -90, true, &Why)) << Why;
  EXPECT_EQ(Exif(F, "Orientation"), "1");
  EXPECT_EQ(Exif(F, "ExifImageWidth"), "320");  // 192 x 320 shown upright, turned once more
  EXPECT_EQ(Exif(F, "ExifImageHeight"), "192");
  const std::string Ifd1 = lmrtest::RunToolOk("/usr/bin/exiftool", {"-a", "-G1", "-s", "-IFD1:all", F}).out;
  EXPECT_EQ(Ifd1, "");
}

// Transform code 1 changes neither pixels nor orientation; code arithmetic.
TEST(LosslessTransform, OrientationArithmetic) {
  for (int T = 1; T <= 8; ++T) {
    EXPECT_EQ(JpegComposeTransforms(T, JpegInverseTransform(T)), 1) << T;
    EXPECT_EQ(JpegOrientationTransform(JpegTransformOrientation(T)), T);
  }
  EXPECT_EQ(JpegComposeTransforms(6, 6), 7);  // two right turns
  EXPECT_EQ(JpegComposeTransforms(2, 6), 5);  // mirror, then turn right: transverse
  // An orientation-6 picture turned right without refresh keeps the tag; a
  // flip makes it 8.
  EXPECT_EQ(JpegTransformOrientation(JpegComposeTransforms(JpegComposeTransforms(JpegInverseTransform(6), 6), 6)), 6);
  EXPECT_EQ(JpegTransformOrientation(JpegComposeTransforms(JpegComposeTransforms(2, 6), 2)), 8);
}

// Every failure leaves the file byte-identical, with its mode, and no
// temporary file beside it.
TEST(LosslessTransform, FailuresLeaveTheFileAlone) {
  lmrtest::TempDir D;
  const std::string Good = MakeJpeg(D, "good", 32, 32, {});
  std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(Good);
  std::vector<uint8_t> Truncated(Bytes.begin(), Bytes.begin() + ptrdiff_t(Bytes.size() / 3));
  std::vector<uint8_t> Mangled = Bytes;
  for (size_t i = 20; i < 200 && i < Mangled.size(); ++i) Mangled[i] = 0xFF;
  // 12000 x 12000 declared behind 256 KB of comments: the size is checked
  // against the scan data, not the padding.
  std::vector<uint8_t> Padded = Bytes;
  for (size_t i = 2; i + 8 < Padded.size(); ++i)
    if (Padded[i] == 0xFF && Padded[i + 1] == 0xC0) {
      const uint8_t Size12000[4] = {0x2E, 0xE0, 0x2E, 0xE0};
      std::copy_n(Size12000, 4, Padded.begin() + ptrdiff_t(i + 5));
      break;
    }
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> Com = {0xFF, 0xFE, 0xFF, 0xFF};
    Com.resize(65537, 0);
    Padded.insert(Padded.begin() + 2, Com.begin(), Com.end());
  }
  struct {
    const char* Name;
    std::vector<uint8_t> Content;
    int Angle;
    bool ReadOnly;
    bool FaultyDisk;
    const char* Reason;
  } Rows[] = {
      {"angle 45", Bytes, 45, false, false, "45 degrees"},
      {"angle 360", Bytes, 360, false, false, "360 degrees"},
      {"not a JPEG", {'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8}, 90, false, false, "not a JPEG"},
      {"empty", {}, 90, false, false, "not a JPEG"},
      {"truncated", Truncated, 90, false, false, "JPEG:"},
      {"mangled header", Mangled, 90, false, false, "JPEG:"},
      {"huge size behind comments", Padded, 90, false, false, "JPEG: header claims 12000 x 12000 pixels"},
      {"read-only", Bytes, 90, true, false, "read-only"},
      {"flush fails", Bytes, 90, false, true, ""},
  };
  for (auto& R : Rows) {
    lmrtest::TempDir Dir;
    const std::string F = Dir.file("photo.jpg");
    lmrtest::WriteFileBytes(F, R.Content);
    lmrtest::WriteFileBytes(Dir.file("photo.jpg0"), "someone else's");
    ::chmod(F.c_str(), R.ReadOnly ? 0444 : 0640);
    if (R.FaultyDisk) AtomicWriteFaultHook = [](TAtomicWriteStep S) { return S == awsFlush; };
    std::string Why;
    EXPECT_FALSE(JpegRotateFileLossless(F, R.Angle, true, &Why)) << R.Name;
    AtomicWriteFaultHook = nullptr;
    EXPECT_NE(Why.find(R.Reason), std::string::npos) << R.Name << ": " << Why;
    EXPECT_FALSE(Why.empty()) << R.Name;
    EXPECT_EQ(lmrtest::ReadFileBytes(F), R.Content) << R.Name;
    struct stat St;
    ASSERT_EQ(::stat(F.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, R.ReadOnly ? 0444u : 0640u) << R.Name;
    EXPECT_EQ(FilesIn(Dir.path()), (std::vector<std::string>{"photo.jpg", "photo.jpg0"})) << R.Name;
    EXPECT_EQ(lmrtest::ReadFileBytes(Dir.file("photo.jpg0")).size(), 14u);
  }
}

// A file the decoder reads only with a warning (its scan cut short, stray
// bytes in the data) was turned and written whole, the grey the decoder made
// up for the missing part baked in for good. Every turn refuses it, says the
// file is damaged, and leaves it byte-identical.
TEST(LosslessTransform, DamagedFilesAreNotTurned) {
  lmrtest::TempDir D;
  const std::vector<uint8_t> Whole = lmrtest::ReadFileBytes(MakeJpeg(D, "whole", 64, 48, {}));
  const std::vector<uint8_t> Progressive = lmrtest::ReadFileBytes(MakeJpeg(D, "prog", 64, 48, {"-progressive"}));
  // The scan starts after the last segment before it; cut in its middle.
  const auto ScanStart = [](const std::vector<uint8_t>& J) {
    size_t p = 2;
    while (p + 4 < J.size() && J[p + 1] != 0xDA) p += 2 + size_t(J[p + 2] << 8 | J[p + 3]);
    return p;
  };
  // Halfway through the coded data of the last scan.
  const auto LastScanMiddle = [](const std::vector<uint8_t>& J) {
    size_t Sos = 0;
    for (size_t i = 2; i + 3 < J.size(); ++i)
      if (J[i] == 0xFF && J[i + 1] == 0xDA) Sos = i;
    const size_t Data = Sos + 2 + size_t(J[Sos + 2] << 8 | J[Sos + 3]);
    return (Data + J.size() - 2) / 2;
  };
  const auto Cut = [](const std::vector<uint8_t>& J, size_t N) { return std::vector<uint8_t>(J.begin(), J.begin() + ptrdiff_t(N)); };
  // Four stray bytes before the quantization table: the decoder skips them
  // with a warning.
  std::vector<uint8_t> Stray = Whole;
  for (size_t i = 2; i + 1 < Stray.size(); ++i)
    if (Stray[i] == 0xFF && Stray[i + 1] == 0xDB) {
      Stray.insert(Stray.begin() + ptrdiff_t(i), {0x12, 0x34, 0x56, 0x78});
      break;
    }
  const struct {
    const char* Name;
    std::vector<uint8_t> Content;
  } Rows[] = {
      {"cut at 600 of 1182 bytes", lmrtest::ReadFileBytes(lmrtest::FixturePath("lossless/jpeg-cut-at-600-of-1182.jpg"))},
      {"baseline cut in its scan", Cut(Whole, (ScanStart(Whole) + Whole.size()) / 2)},
      {"baseline without its end marker", Cut(Whole, Whole.size() - 2)},
      {"progressive cut in its last scan", Cut(Progressive, LastScanMiddle(Progressive))},
      {"stray bytes before a table", Stray},
  };
  for (const auto& R : Rows)
    for (const TOp& Op : kOps) {
      SCOPED_TRACE(std::string(R.Name) + ", " + Op.Name);
      const std::string F = D.file("damaged.jpg");
      lmrtest::WriteFileBytes(F, R.Content);
      std::string Why;
      EXPECT_FALSE(Apply(Op, F, Op.Angle == -90, &Why));
      EXPECT_EQ(Why.rfind("JPEG: the file is damaged (", 0), 0u) << Why;
      EXPECT_NE(Why.find("so the file was not turned"), std::string::npos) << Why;
      EXPECT_EQ(lmrtest::ReadFileBytes(F), R.Content);
    }
  // The whole file turns.
  const std::string F = D.file("whole.jpg");
  lmrtest::WriteFileBytes(F, Whole);
  std::string Why;
  EXPECT_TRUE(Apply(kOps[0], F, false, &Why)) << Why;
}

// With AllowReadOnly a read-only file is transformed and keeps its mode; a
// crop rectangle is refused rather than ignored.
TEST(LosslessTransform, ReadOnlyAllowedAndCropRefused) {
  lmrtest::TempDir D;
  const std::string F = MakeJpeg(D, "ro", 32, 16, {});
  ::chmod(F.c_str(), 0444);
  std::string Why;
  ASSERT_TRUE(JpegTransformFileInPlace(F, 6, false, 2, TIECropRect(), false, true, &Why)) << Why;
  struct stat St;
  ::stat(F.c_str(), &St);
  EXPECT_EQ(St.st_mode & 0777, 0444u);
  EXPECT_EQ(Djpeg(F).W, 16);
  ::chmod(F.c_str(), 0644);
  const std::vector<uint8_t> Before = lmrtest::ReadFileBytes(F);
  TIECropRect Crop;
  Crop.Right = 7;
  Crop.Bottom = 7;
  EXPECT_FALSE(JpegTransformFileInPlace(F, 2, false, 2, Crop, false, false, &Why));
  EXPECT_NE(Why.find("crop"), std::string::npos) << Why;
  EXPECT_EQ(lmrtest::ReadFileBytes(F), Before);
}

// The file-to-file form may name the source as destination.
TEST(LosslessTransform, FileToSameFile) {
  lmrtest::TempDir D;
  const std::string F = MakeJpeg(D, "same", 48, 32, {});
  lmrtest::RunToolOk("jpegtran", {"-trim", "-copy", "all", "-rotate", "180", "-outfile", D.file("ref.jpg"), F});
  std::string Why;
  ASSERT_TRUE(JpegTransformFile(F, F, 7, false, 2, TIECropRect(), false, &Why)) << Why;
  EXPECT_TRUE(SamePicture(Djpeg(F), Djpeg(D.file("ref.jpg"))));
}

}  // namespace

namespace {

// A full disk: in a mount namespace of its own, a child puts the photo on a
// tmpfs with room for little more than it, and the transform (whose new
// copy does not fit) must fail with the photo unchanged. Skipped where the
// system refuses the namespace or the mount.
TEST(LosslessTransform, FullDiskLeavesThePhoto) {
  lmrtest::TempDir D;
  const std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(MakeJpeg(D, "full", 256, 256, {"-quality", "95"}));
  const pid_t Pid = ::fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    const std::string Mount = D.file("mnt");
    ::mkdir(Mount.c_str(), 0700);
    const std::string Size = "size=" + std::to_string(Bytes.size() + 8192);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", Mount.c_str(), "tmpfs", 0, Size.c_str()) != 0)
      ::_exit(77);
    const std::string F = Mount + "/photo.jpg";
    FILE* Out = std::fopen(F.c_str(), "wb");
    if (Out == nullptr || std::fwrite(Bytes.data(), 1, Bytes.size(), Out) != Bytes.size() || std::fclose(Out) != 0)
      ::_exit(77);
    std::string Why;
    const bool Ok = JpegRotateFileLossless(F, 180, false, &Why);
    const bool Same = lmrtest::ReadFileBytes(F) == Bytes;
    const bool Alone = FilesIn(Mount) == std::vector<std::string>{"photo.jpg"};
    ::_exit(!Ok && !Why.empty() && Same && Alone ? 0 : 1);
  }
  int Status = 0;
  ::waitpid(Pid, &Status, 0);
  ASSERT_TRUE(WIFEXITED(Status));
  if (WEXITSTATUS(Status) == 77) GTEST_SKIP() << "no mount namespace or tmpfs mount here";
  EXPECT_EQ(WEXITSTATUS(Status), 0);
}

}  // namespace

namespace {

// Every marker travels: the metadata rows exiftool sees are the same after a
// turn (without refresh), apart from the picture's own size.
TEST(LosslessTransform, MetadataTravels) {
  lmrtest::TempDir D;
  const std::string F = MakeJpeg(D, "meta", 64, 32, {});
  lmrtest::RunToolOk("/usr/bin/exiftool",
                     {"-q", "-overwrite_original", "-Make=Cam", "-Artist=Me", "-GPSLatitude=10", "-GPSLatitudeRef=N",
                      "-IPTC:Keywords=k", "-XMP:Title=t", "-Comment=c", "-Photoshop:CopyrightFlag=True", F});
  auto Rows = [](const std::string& File) {
    std::set<std::string> R;
    std::istringstream In(lmrtest::RunToolOk("/usr/bin/exiftool", {"-a", "-G1", "-s", File}).out);
    for (std::string L; std::getline(In, L);)
      if (L.rfind("[System]", 0) != 0 && L.rfind("[File]", 0) != 0 && L.rfind("[Composite]", 0) != 0) R.insert(L);
    return R;
  };
  const std::set<std::string> Before = Rows(F);
  ASSERT_TRUE(JpegRotateFileLossless(F, 90, false));
  EXPECT_EQ(Rows(F), Before);
  EXPECT_EQ(Djpeg(F).W, 32);
}

}  // namespace

namespace {

// ---- what a turn carries besides the first picture ----

// Bytes of a JPEG datastream from its SOI to the end of its EOI.
size_t JpegLength(const std::vector<uint8_t>& J, size_t From = 0) {
  size_t p = From + 2;
  while (p + 4 <= J.size() && J[p] == 0xFF) {
    const int Code = J[p + 1];
    if (Code == 0xD9) return p + 2 - From;
    const size_t Len = size_t(J[p + 2]) * 256 + J[p + 3];
    p += 2 + Len;
    if (Code != 0xDA) continue;
    // Entropy-coded data up to the next marker that is not a stuffed byte
    // or a restart marker.
    while (p + 1 < J.size() && !(J[p] == 0xFF && J[p + 1] != 0 && !(J[p + 1] >= 0xD0 && J[p + 1] <= 0xD7))) ++p;
  }
  return J.size() - From;
}

void Put32(std::vector<uint8_t>& B, uint32_t V, bool BE) {
  for (int i = 0; i < 4; ++i) B.push_back(uint8_t(BE ? V >> (24 - 8 * i) : V >> (8 * i)));
}
void Put16(std::vector<uint8_t>& B, uint16_t V, bool BE) {
  B.push_back(uint8_t(BE ? V >> 8 : V));
  B.push_back(uint8_t(BE ? V : V >> 8));
}

// A multi-picture file made by hand as a phone makes one with a gain map: the
// first JPEG with an APP2 "MPF" index after its leading APPn segments, then
// Gap and the other images, each listed with its offset from the index's
// header and its size.
std::vector<uint8_t> BuildMpo(std::vector<uint8_t> First, const std::vector<std::vector<uint8_t>>& Rest,
                              bool BigEndian, const std::vector<uint8_t>& Gap = {}) {
  size_t At = 2;
  while (At + 4 <= First.size() && First[At] == 0xFF && First[At + 1] >= 0xE0 && First[At + 1] <= 0xEF)
    At += 2 + size_t(First[At + 2]) * 256 + First[At + 3];
  const uint32_t N = uint32_t(Rest.size() + 1);
  std::vector<uint8_t> Tiff = BigEndian ? std::vector<uint8_t>{'M', 'M', 0, 42} : std::vector<uint8_t>{'I', 'I', 42, 0};
  Put32(Tiff, 8, BigEndian);
  Put16(Tiff, 3, BigEndian);
  const uint32_t EntriesAt = 8 + 2 + 3 * 12 + 4;
  Put16(Tiff, 0xB000, BigEndian), Put16(Tiff, 7, BigEndian), Put32(Tiff, 4, BigEndian);
  Tiff.insert(Tiff.end(), {'0', '1', '0', '0'});
  Put16(Tiff, 0xB001, BigEndian), Put16(Tiff, 4, BigEndian), Put32(Tiff, 1, BigEndian), Put32(Tiff, N, BigEndian);
  Put16(Tiff, 0xB002, BigEndian), Put16(Tiff, 7, BigEndian), Put32(Tiff, 16 * N, BigEndian);
  Put32(Tiff, EntriesAt, BigEndian);
  Put32(Tiff, 0, BigEndian);
  const size_t SegLen = 2 + 4 + Tiff.size() + 16 * N;
  const size_t FirstLen = First.size() + 2 + SegLen, Base = At + 8;
  size_t Pos = FirstLen + Gap.size();
  Put32(Tiff, 0x20030000, BigEndian), Put32(Tiff, uint32_t(FirstLen), BigEndian), Put32(Tiff, 0, BigEndian);
  Put32(Tiff, 0, BigEndian);
  for (const auto& R : Rest) {
    Put32(Tiff, 0, BigEndian), Put32(Tiff, uint32_t(R.size()), BigEndian);
    Put32(Tiff, uint32_t(Pos - Base), BigEndian), Put32(Tiff, 0, BigEndian);
    Pos += R.size();
  }
  std::vector<uint8_t> Seg = {0xFF, 0xE2, uint8_t(SegLen >> 8), uint8_t(SegLen), 'M', 'P', 'F', 0};
  Seg.insert(Seg.end(), Tiff.begin(), Tiff.end());
  First.insert(First.begin() + ptrdiff_t(At), Seg.begin(), Seg.end());
  First.insert(First.end(), Gap.begin(), Gap.end());
  for (const auto& R : Rest) First.insert(First.end(), R.begin(), R.end());
  return First;
}

std::vector<uint8_t> Bytes(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }

TRgba DjpegBytes(const lmrtest::TempDir& D, const std::vector<uint8_t>& J) {
  lmrtest::WriteFileBytes(D.file("part.jpg"), J);
  return Djpeg(D.file("part.jpg"), {"-nosmooth"});
}

// Every image a multi-picture index lists is turned with the first and the
// index points at it (exiftool extracts it from the new offsets); data after
// the first image that no index lists stay byte for byte after the new end;
// an index that points at no image refuses the turn with the file as it was.
TEST(LosslessTransform, TrailingImagesAndDataCarried) {
  lmrtest::TempDir D;
  const std::vector<uint8_t> Photo = lmrtest::ReadFileBytes(MakeJpeg(D, "photo", 64, 48, {}));
  const std::vector<uint8_t> Gain = lmrtest::ReadFileBytes(MakeJpeg(D, "gain", 32, 32, {}, true));
  const std::vector<uint8_t> Preview = lmrtest::ReadFileBytes(MakeJpeg(D, "preview", 32, 16, {"-sample", "1x1"}));
  const std::vector<uint8_t> Trailer = Bytes(std::string("\0\0CAMERA-PREVIEW", 16));
  std::vector<uint8_t> PreviewTail = Trailer;
  PreviewTail.insert(PreviewTail.end(), Preview.begin(), Preview.end());
  PreviewTail.insert(PreviewTail.end(), {'T', 'R', 'L', 'R'});
  std::vector<uint8_t> CameraFile = Photo;
  CameraFile.insert(CameraFile.end(), PreviewTail.begin(), PreviewTail.end());
  std::vector<uint8_t> BadIndex = BuildMpo(Photo, {Gain}, false);
  BadIndex.resize(BadIndex.size() - Gain.size() / 2);  // the listed image runs past the end
  struct {
    const char* Name;
    std::vector<uint8_t> File;
    int Listed;                         // images the index lists after the first
    std::vector<uint8_t> KeptTail;      // bytes that must end the file unchanged
    const char* Refusal;                // non-empty: the turn is refused
  } Rows[] = {
      {"two-images.mpo", lmrtest::ReadFileBytes(lmrtest::FixturePath("lossless/two-images.mpo")), 1, {}, ""},
      {"gain map, little-endian index", BuildMpo(Photo, {Gain}, false), 1, {}, ""},
      {"gain map and preview, big-endian index, gap", BuildMpo(Photo, {Gain, Preview}, true, Trailer), 2, {}, ""},
      {"camera preview after the end, no index", CameraFile, 0, PreviewTail, ""},
      {"index past the end", BadIndex, 0, {}, "multi-picture index puts image 2"},
  };
  for (const auto& R : Rows)
    for (const TOp& Op : kOps)
      for (bool Refresh : {false, true}) {
        const std::string What = std::string(R.Name) + " " + Op.Name + (Refresh ? " refresh" : "");
        const std::string F = D.file("mpo.jpg");
        lmrtest::WriteFileBytes(F, R.File);
        std::string Why;
        const bool Ok = Apply(Op, F, Refresh, &Why);
        const std::vector<uint8_t> After = lmrtest::ReadFileBytes(F);
        if (*R.Refusal != 0) {
          EXPECT_FALSE(Ok) << What;
          EXPECT_NE(Why.find(R.Refusal), std::string::npos) << What << ": " << Why;
          EXPECT_EQ(After, R.File) << What;
          continue;
        }
        ASSERT_TRUE(Ok) << What << ": " << Why;
        const size_t FirstLen = JpegLength(After), OldFirstLen = JpegLength(R.File);
        const TRgba OldFirst = DjpegBytes(D, {R.File.begin(), R.File.begin() + ptrdiff_t(OldFirstLen)});
        EXPECT_TRUE(SamePicture(DjpegBytes(D, {After.begin(), After.begin() + ptrdiff_t(FirstLen)}),
                                TurnInMemory(OldFirst, Op), true, kTurnTolerance))
            << What;
        if (!R.KeptTail.empty()) {
          ASSERT_EQ(After.size(), FirstLen + R.KeptTail.size()) << What;
          EXPECT_TRUE(std::equal(R.KeptTail.begin(), R.KeptTail.end(), After.begin() + ptrdiff_t(FirstLen))) << What;
          continue;
        }
        // The index read back by exiftool: the first image's length, and each
        // listed image extracted from its new offset is the old one turned.
        EXPECT_EQ(Exif(F, "MPImage1:MPImageLength"), std::to_string(FirstLen)) << What;
        lmrtest::WriteFileBytes(D.file("before.jpg"), R.File);
        for (int k = 2; k <= R.Listed + 1; ++k) {
          const std::string Tag = "MPImage" + std::to_string(k);
          const std::string OldImage =
              lmrtest::RunToolOk("/usr/bin/exiftool", {"-b", "-" + Tag, D.file("before.jpg")}).out;
          const std::string NewImage = lmrtest::RunToolOk("/usr/bin/exiftool", {"-b", "-" + Tag, F}).out;
          ASSERT_GT(OldImage.size(), 4u) << What << " " << Tag;
          ASSERT_GT(NewImage.size(), 4u) << What << " " << Tag;
          EXPECT_EQ(uint8_t(NewImage[0]), 0xFF) << What << " " << Tag;
          EXPECT_EQ(uint8_t(NewImage[1]), 0xD8) << What << " " << Tag;
          EXPECT_TRUE(SamePicture(DjpegBytes(D, Bytes(NewImage)), TurnInMemory(DjpegBytes(D, Bytes(OldImage)), Op),
                                  true, kTurnTolerance))
              << What << " " << Tag;
        }
        // The bytes between the images (a gap) are kept.
        if (R.Listed == 2) {
          const auto Gap = std::search(After.begin(), After.end(), Trailer.begin(), Trailer.end());
          EXPECT_EQ(Gap - After.begin(), ptrdiff_t(FirstLen)) << What;
        }
      }
}

}  // namespace

namespace {

// The mean absolute difference of the colour channels (256 when the sizes
// differ).
double MeanDiff(const TRgba& A, const TRgba& B) {
  if (A.W != B.W || A.H != B.H || A.Px.empty()) return 256;
  double Sum = 0;
  for (size_t i = 0; i < A.Px.size(); ++i)
    if (i % 4 != 3) Sum += std::abs(int(A.Px[i]) - int(B.Px[i]));
  return Sum / double(A.Px.size() / 4 * 3);
}

// The EXIF thumbnail as djpeg decodes it (Smooth: with its fancy
// upsampling, which does not shift the chroma of an odd width when mirrored).
TRgba ThumbnailOf(const lmrtest::TempDir& D, const std::string& File, bool Smooth) {
  lmrtest::WriteFileBytes(D.file("thumb-out.jpg"),
                          lmrtest::RunToolOk("/usr/bin/exiftool", {"-b", "-ThumbnailImage", File}).out);
  return Djpeg(D.file("thumb-out.jpg"), Smooth ? std::vector<std::string>{} : std::vector<std::string>{"-nosmooth"});
}

// The thumbnail a JFIF header carries (uncompressed RGB) beside an EXIF
// block went with every turn (the compressor writes a bare JFIF header, 14
// bytes): it is turned as the picture is, sample for sample, and exiftool
// reads the same EXIF rows otherwise.
TEST(LosslessTransform, JfifThumbnailTurnsWithThePicture) {
  lmrtest::TempDir D;
  const std::string Src = MakeJpeg(D, "jfif", 96, 64, {});
  constexpr int TW = 120, TH = 133;  // 47,880 bytes of samples, as a camera's header holds
  std::vector<uint8_t> Thumb(size_t(TW) * TH * 3);
  for (int y = 0; y < TH; ++y)
    for (int x = 0; x < TW; ++x) {
      uint8_t* p = &Thumb[(size_t(y) * TW + x) * 3];
      p[0] = uint8_t(x * 2), p[1] = uint8_t(y), p[2] = uint8_t((x * 7 + y * 3) & 0xFF);
    }
  std::vector<uint8_t> J = lmrtest::ReadFileBytes(Src);
  ASSERT_TRUE(J[2] == 0xFF && J[3] == 0xE0);
  const size_t OldLen = size_t(J[4] << 8 | J[5]);
  std::vector<uint8_t> Seg = {0xFF, 0xE0, 0, 0, 'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, TW, TH};
  Seg.insert(Seg.end(), Thumb.begin(), Thumb.end());
  Seg[2] = uint8_t((Seg.size() - 2) >> 8), Seg[3] = uint8_t(Seg.size() - 2);
  J.erase(J.begin() + 2, J.begin() + 2 + 2 + ptrdiff_t(OldLen));
  J.insert(J.begin() + 2, Seg.begin(), Seg.end());
  lmrtest::WriteFileBytes(Src, J);
  lmrtest::RunToolOk("/usr/bin/exiftool", {"-q", "-overwrite_original", "-Make=Cam", "-Orientation#=1", Src});
  // The JFIF header's thumbnail of a file: width, height, samples.
  const auto Jfif = [](const std::string& F, int& W, int& H) {
    const std::vector<uint8_t> B = lmrtest::ReadFileBytes(F);
    W = H = 0;
    if (B.size() < 20 || B[2] != 0xFF || B[3] != 0xE0 || std::memcmp(&B[6], "JFIF", 5) != 0) return std::vector<uint8_t>();
    W = B[18], H = B[19];
    const size_t End = 20 + size_t(W) * H * 3;
    return End <= B.size() ? std::vector<uint8_t>(B.begin() + 20, B.begin() + ptrdiff_t(End)) : std::vector<uint8_t>();
  };
  int W0 = 0, H0 = 0;
  ASSERT_EQ(Jfif(Src, W0, H0), Thumb);
  const std::string ExifBefore = lmrtest::RunToolOk("/usr/bin/exiftool", {"-s", "-EXIF:Make", Src}).out;
  for (const TOp& Op : kOps)
    for (bool Refresh : {false, true}) {
      const std::string What = std::string(Op.Name) + (Refresh ? ", refreshed" : "");
      const std::string F = D.file("t.jpg");
      fs::copy_file(Src, F, fs::copy_options::overwrite_existing);
      std::string Why;
      ASSERT_TRUE(Apply(Op, F, Refresh, &Why)) << What << ": " << Why;
      int W = 0, H = 0;
      const std::vector<uint8_t> Got = Jfif(F, W, H);
      const bool Transposes = Op.Angle == 90 || Op.Angle == -90;
      ASSERT_EQ(W, Transposes ? TH : TW) << What;
      ASSERT_EQ(H, Transposes ? TW : TH) << What;
      // The thumbnail as the picture turns: compare through the picture
      // helpers' turn in memory.
      TRgba T0, T1;
      T0.W = TW, T0.H = TH;
      for (size_t i = 0; i < Thumb.size(); i += 3) T0.Px.insert(T0.Px.end(), {Thumb[i], Thumb[i + 1], Thumb[i + 2], 255});
      T1.W = W, T1.H = H;
      for (size_t i = 0; i < Got.size(); i += 3) T1.Px.insert(T1.Px.end(), {Got[i], Got[i + 1], Got[i + 2], 255});
      EXPECT_TRUE(SamePicture(T1, TurnInMemory(T0, Op), true, 0)) << What;
      EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/exiftool", {"-s", "-EXIF:Make", F}).out, ExifBefore) << What;
    }
}

// The EXIF thumbnail turns with the picture, with and without the refresh:
// losslessly where its size allows (48 x 32 in 4:2:0), else through its
// pixels (45 x 30); its resolution rows (72 dpi) stay, and the EXIF pixel
// size follows the new picture.
TEST(LosslessTransform, ThumbnailTurnsWithThePicture) {
  lmrtest::TempDir D;
  struct {
    int W, H;
    bool Lossless;  // else encoded again: compared by the mean difference
  } Thumbs[] = {{48, 32, true}, {45, 30, false}};
  for (const auto& T : Thumbs) {
    const std::string Thumb = MakeJpeg(D, "thumb", T.W, T.H, {"-quality", "90"});
    const std::string Src = MakeJpeg(D, "landscape", 96, 64, {});
    lmrtest::RunToolOk("/usr/bin/exiftool",
                       {"-q", "-overwrite_original", "-Make=Cam", "-ExifImageWidth=96", "-ExifImageHeight=64",
                        "-ThumbnailImage<=" + Thumb, "-IFD1:XResolution=72", "-IFD1:YResolution=72",
                        "-IFD1:ResolutionUnit=inches", Src});
    const TRgba Before = ThumbnailOf(D, Src, !T.Lossless);
    ASSERT_EQ(Before.W, T.W);
    for (const TOp& Op : kOps)
      for (bool Refresh : {false, true}) {
        const std::string What = std::to_string(T.W) + "x" + std::to_string(T.H) + " " + Op.Name +
                                 (Refresh ? " refresh" : "");
        const std::string F = D.file("t.jpg");
        fs::copy_file(Src, F, fs::copy_options::overwrite_existing);
        std::string Why;
        ASSERT_TRUE(Apply(Op, F, Refresh, &Why)) << What << ": " << Why;
        const TRgba Thumb = ThumbnailOf(D, F, !T.Lossless);
        if (T.Lossless)
          EXPECT_TRUE(SamePicture(Thumb, TurnInMemory(Before, Op), true, kTurnTolerance)) << What;
        else
          EXPECT_LT(MeanDiff(Thumb, TurnInMemory(Before, Op)), 4.0) << What;
        const bool Turns = Op.Angle == 90 || Op.Angle == -90;
        EXPECT_EQ(Exif(F, "ExifImageWidth"), Turns ? "64" : "96") << What;
        EXPECT_EQ(Exif(F, "ExifImageHeight"), Turns ? "96" : "64") << What;
        EXPECT_EQ(Exif(F, "IFD1:XResolution"), "72") << What;
        EXPECT_EQ(Exif(F, "IFD1:YResolution"), "72") << What;
        EXPECT_EQ(Exif(F, "IFD1:ResolutionUnit"), "2") << What;
        EXPECT_EQ(Exif(F, "Make"), "Cam") << What;
        EXPECT_EQ(lmrtest::RunTool("/usr/bin/exiftool", {"-validate", "-warning", "-a", "-s3", F}).out, "OK\n")
            << What;
      }
  }
}

// Edge blocks dropped by a turn are reported as a warning (by the library
// and by iedump), none when the picture is a whole number of blocks.
TEST(LosslessTransform, TrimmedEdgesReported) {
  lmrtest::TempDir D;
  const std::string Odd = MakeJpeg(D, "odd", 67, 53, {});
  const std::string Even = MakeJpeg(D, "even", 64, 48, {});
  struct {
    const char* Op;
    const char* File;
    const char* Warning;  // empty: none
  } Rows[] = {
      {"rotate90", "odd", "5 pixel rows at the bottom edge of the 67 x 53 picture were dropped"},
      {"rotate270", "odd", "3 pixel columns at the right edge of the 67 x 53 picture were dropped"},
      {"rotate180", "odd", "3 pixel columns at the right edge and 5 pixel rows at the bottom edge"},
      {"fliph", "odd", "3 pixel columns at the right edge of the 67 x 53 picture were dropped"},
      {"flipv", "odd", "5 pixel rows at the bottom edge"},
      {"rotate90", "even", ""},
      {"fliph", "even", ""},
  };
  for (const auto& R : Rows) {
    const TOp& Op = *std::find_if(std::begin(kOps), std::end(kOps),
                                  [&](const TOp& O) { return std::string(O.Name) == R.Op; });
    const std::string F = D.file("t.jpg");
    fs::copy_file(std::string(R.File) == "odd" ? Odd : Even, F, fs::copy_options::overwrite_existing);
    std::string Why;
    std::vector<std::string> Warnings;
    ASSERT_TRUE(Op.Angle != 0 ? JpegRotateFileLossless(F, Op.Angle, false, &Why, &Warnings)
                              : JpegFlipFileLossless(F, Op.Flip, false, &Why, &Warnings))
        << Why;
    if (*R.Warning == 0) {
      EXPECT_TRUE(Warnings.empty()) << R.Op << " " << R.File << ": " << (Warnings.empty() ? "" : Warnings[0]);
    } else {
      ASSERT_EQ(Warnings.size(), 1u) << R.Op << " " << R.File;
      EXPECT_NE(Warnings[0].find(R.Warning), std::string::npos) << Warnings[0];
    }
    fs::copy_file(std::string(R.File) == "odd" ? Odd : Even, F, fs::copy_options::overwrite_existing);
    std::ostringstream Out, Err;
    EXPECT_EQ(IEDumpRun({"--lossless", R.Op, F}, Out, Err), 0) << Err.str();
    EXPECT_EQ(Err.str().find("iedump: warning: " + F + ": JPEG: ") != std::string::npos, *R.Warning != 0)
        << R.Op << " " << R.File << ": " << Err.str();
  }
}

// JPEGs smaller than one MCU in a direction (s420_7x5, fx2_50x7, fx2_16x7,
// all 4:2:0): each operation gives the decoded picture turned in memory (its
// partial edge dropped, pixels as jpegtran -trim gives them where jpegtran
// can trim) or is refused with the reason and the file byte-identical, where
// even jpegtran -perfect fails and trimming would leave nothing.
TEST(LosslessTransform, SmallerThanOneMcuFixtures) {
  lmrtest::TempDir D;
  for (const char* Name : {"s420_7x5.jpg", "fx2_50x7.jpg", "fx2_16x7.jpg"}) {
    const std::string Src = lmrtest::FixturePath(std::string("lossless/") + Name);
    const TRgba Decoded = Djpeg(Src, {"-nosmooth"});
    for (const TOp& Op : kOps) {
      const std::string What = std::string(Name) + " " + Op.Name;
      const bool MirrorX = Op.Angle == 180 || Op.Angle == 90 || Op.Flip == fdHorizontal;
      const bool MirrorY = Op.Angle == 180 || Op.Angle == -90 || Op.Flip == fdVertical;
      const bool Refused = (MirrorX && Decoded.W < 16) || (MirrorY && Decoded.H < 16);
      const std::string F = D.file("t.jpg");
      fs::copy_file(Src, F, fs::copy_options::overwrite_existing);
      fs::permissions(F, fs::perms::owner_write, fs::perm_options::add);
      std::string Why;
      const bool Ok = Apply(Op, F, false, &Why);
      ASSERT_EQ(Ok, !Refused) << What << ": " << Why;
      std::vector<std::string> A{"-perfect"};
      A.insert(A.end(), Op.Jpegtran.begin(), Op.Jpegtran.end());
      A.insert(A.end(), {"-outfile", D.file("perfect.jpg"), Src});
      const bool Perfect = lmrtest::RunTool("jpegtran", A).exitCode == 0;
      if (Refused) {
        EXPECT_FALSE(Perfect) << What;
        EXPECT_NE(Why.find("cannot be turned losslessly"), std::string::npos) << What << ": " << Why;
        EXPECT_EQ(lmrtest::ReadFileBytes(F), lmrtest::ReadFileBytes(Src)) << What;
        continue;
      }
      const int KeptW = MirrorX ? Decoded.W / 16 * 16 : Decoded.W, KeptH = MirrorY ? Decoded.H / 16 * 16 : Decoded.H;
      const TRgba Got = Djpeg(F, {"-nosmooth"});
      EXPECT_TRUE(SamePicture(Got, TurnInMemory(CropInMemory(Decoded, KeptW, KeptH), Op), true, kTurnTolerance))
          << What;
      std::vector<std::string> T{"-trim"};
      T.insert(T.end(), Op.Jpegtran.begin(), Op.Jpegtran.end());
      T.insert(T.end(), {"-outfile", D.file("trim.jpg"), Src});
      lmrtest::RunToolOk("jpegtran", T);
      EXPECT_TRUE(SamePicture(Got, Djpeg(D.file("trim.jpg"), {"-nosmooth"}))) << What;
    }
  }
}

// A save after a turn writes the EXIF pixel size of the picture saved: a
// load that turns the picture by its orientation, and a turn of the loaded
// picture.
TEST(LosslessTransform, SaveAfterTurnWritesThePixelSize) {
  lmrtest::TempDir D;
  const std::string Src = MakeJpeg(D, "o6", 96, 64, {});
  lmrtest::RunToolOk("/usr/bin/exiftool", {"-q", "-overwrite_original", "-n", "-Orientation=6", "-Make=Cam",
                                           "-ExifImageWidth=96", "-ExifImageHeight=64", Src});
  for (bool TurnAfterLoad : {false, true}) {
    TIEBitmap B;
    TDerorIrIO IO(&B);
    IO.Params().SetEnableAdjustOrientation(!TurnAfterLoad);
    ASSERT_TRUE(IO.LoadFromFile(Src, true)) << IO.LastError();
    if (TurnAfterLoad) {
      TDerorIrProc(&B).Rotate(-90);
      IO.Params().SetEXIF_Orientation(1);
    }
    const std::string Out = D.file("saved.jpg");
    IO.SaveToFile(Out, 0);
    ASSERT_FALSE(IO.Aborting()) << IO.LastError();
    EXPECT_EQ(Exif(Out, "ExifImageWidth"), "64") << TurnAfterLoad;
    EXPECT_EQ(Exif(Out, "ExifImageHeight"), "96") << TurnAfterLoad;
  }
  // iedump --save turns the picture upright as the image window's Save
  // does: orientation 1 and the turned size.
  std::ostringstream O, E;
  EXPECT_EQ(IEDumpRun({"--save", D.file("dumped.jpg"), Src}, O, E), 0) << E.str();
  EXPECT_EQ(Exif(D.file("dumped.jpg"), "Orientation"), "1");
  EXPECT_EQ(Exif(D.file("dumped.jpg"), "ExifImageWidth"), "64");
  EXPECT_EQ(Exif(D.file("dumped.jpg"), "ExifImageHeight"), "96");
}

}  // namespace
