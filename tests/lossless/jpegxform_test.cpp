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
#include <cstring>

#include <filesystem>
#include <set>
#include <sstream>

#include "../jpeg/jpeghelpers.h"
#include "codecs/tiffjpeg/jpegxform.h"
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

// The refresh rebuilds the thumbnail (at most 160 x 160, of the new picture)
// and the EXIF pixel size.
TEST(LosslessTransform, RefreshRebuildsThumbnailAndSize) {
  lmrtest::TempDir D;
  const std::string F = MakeJpeg(D, "big", 320, 192, {});
  lmrtest::RunToolOk("/usr/bin/exiftool", {"-q", "-overwrite_original", "-n", "-Orientation=6",
                                           "-ExifImageWidth=320", "-ExifImageHeight=192", F});
  std::string Why;
  ASSERT_TRUE(JpegRotateFileLossless(F, -90, true, &Why)) << Why;
  EXPECT_EQ(Exif(F, "Orientation"), "1");
  EXPECT_EQ(Exif(F, "ExifImageWidth"), "320");  // 192 x 320 shown upright, turned once more
  EXPECT_EQ(Exif(F, "ExifImageHeight"), "192");
  lmrtest::RunToolOk("/usr/bin/exiftool", {"-q", "-b", "-ThumbnailImage", "-w", D.path() + "/%f_thumb.jpg", F});
  const std::string Size =
      lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%w %h", D.file("big_thumb.jpg")}).out;
  EXPECT_EQ(Size, "160 96");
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
