// Metadata injection into existing JPEG and TIFF files and GPS reading,
// checked with exiftool, jpegtran and libtiff's tools on files tagged at run
// time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

#include "../jpeg/jpeghelpers.h"
#include "imageio/deroririo.h"
#include "imageio/ieinject.h"
#include "platform/rtl/atomicfile.h"

using namespace jpegtest;
namespace fs = std::filesystem;

namespace {

std::string Tool(const std::string& Program, const std::vector<std::string>& Args) {
  return lmrtest::RunToolOk(Program, Args).out;
}

std::string ExifTool(const std::vector<std::string>& Args) { return Tool("/usr/bin/exiftool", Args); }

// The tag rows of exiftool -a -G1 -s, without the file system's rows.
std::set<std::string> TagRows(const std::string& File) {
  std::set<std::string> Rows;
  std::istringstream In(ExifTool({"-a", "-G1", "-s", "-x", "FileName", "-x", "Directory", File}));
  for (std::string L; std::getline(In, L);)
    if (L.rfind("[System]", 0) != 0 && L.rfind("[ExifTool]", 0) != 0) Rows.insert(L);
  return Rows;
}

// Rows only one of the sets has, minus those a GPS write may change.
std::vector<std::string> UnexpectedChanges(const std::set<std::string>& A, const std::set<std::string>& B) {
  std::vector<std::string> D;
  auto Allowed = [](const std::string& R) {
    return R.find("GPS") != std::string::npos || R.find("ThumbnailOffset") != std::string::npos ||
           R.find("ThumbnailLength") != std::string::npos || R.rfind("[File]", 0) == 0 ||
           R.rfind("[Composite]", 0) == 0;
  };
  for (const auto& R : A)
    if (!B.count(R) && !Allowed(R)) D.push_back("- " + R);
  for (const auto& R : B)
    if (!A.count(R) && !Allowed(R)) D.push_back("+ " + R);
  return D;
}

std::vector<uint8_t> WithoutApp0(const std::vector<uint8_t>& J) {
  if (J.size() < 6 || J[2] != 0xFF || J[3] != 0xE0) return J;
  const size_t Len = size_t(J[4]) << 8 | J[5];
  std::vector<uint8_t> R(J.begin(), J.begin() + 2);
  R.insert(R.end(), J.begin() + 4 + ptrdiff_t(Len), J.end());
  return R;
}

struct TPlace {
  double Lat, Lon;
};
const TPlace kPlaces[] = {{48.858222, 2.2945}, {-33.856784, 151.215297}, {40.689247, -74.044502},
                          {-22.951916, -43.210487}};

// Tags GPS positions in every JPEG layout through the parameters, as the GPS
// dialog does, and checks the files with exiftool and jpegtran.
TEST(InjectJpeg, GpsIntoEveryLayout) {
  lmrtest::TempDir D;
  const std::string Base = MakeJpeg(D, "base", 64, 48, {});
  struct {
    const char* Name;
    std::function<void(const std::string&)> Make;
  } Layouts[] = {
      {"app0", [](const std::string&) {}},
      {"app1 only", [](const std::string& F) {
         ExifTool({"-q", "-overwrite_original", "-JFIF:all=", "-Make=Cam", "-Model=One", F});
       }},
      {"neither", [](const std::string& F) { lmrtest::WriteFileBytes(F, WithoutApp0(lmrtest::ReadFileBytes(F))); }},
      {"comment", [](const std::string& F) { ExifTool({"-q", "-overwrite_original", "-Comment=a remark", F}); }},
      {"rich app13", [](const std::string& F) {
         ExifTool({"-q", "-overwrite_original", "-IPTC:ObjectName=title", "-Photoshop:CopyrightFlag=True",
                   "-Photoshop:URL=http://example.org", F});
       }},
      {"after eoi", [](const std::string& F) {
         std::vector<uint8_t> B = lmrtest::ReadFileBytes(F);
         const std::string T = "TRAILING DATA";
         B.insert(B.end(), T.begin(), T.end());
         lmrtest::WriteFileBytes(F, B);
       }},
      {"orientation 6", [](const std::string& F) {
         ExifTool({"-q", "-overwrite_original", "-n", "-Orientation=6", "-Make=Cam", "-Artist=Someone",
                   "-ExposureTime=0.01", F});
       }},
  };
  int n = 0;
  for (auto& L : Layouts) {
    const std::string F = D.file(std::string("f") + std::to_string(n) + ".jpg");
    fs::copy_file(Base, F);
    L.Make(F);
    const std::string Before = D.file("before.jpg");
    fs::copy_file(F, Before, fs::copy_options::overwrite_existing);
    const TPlace& P = kPlaces[n++ % 4];
    TDerorIrIO IO;
    ASSERT_TRUE(IO.ParamsFromFile(F, false)) << L.Name << ": " << IO.LastError();
    IO.Params().SetEXIF_GPSLatitude(P.Lat);
    IO.Params().SetEXIF_GPSLongitude(P.Lon);
    ASSERT_TRUE(IO.InjectJpegEXIF(F)) << L.Name << ": " << IO.LastError();
    std::istringstream Pos(ExifTool({"-n", "-s3", "-GPSPosition", F}));
    double Lat = 0, Lon = 0;
    Pos >> Lat >> Lon;
    EXPECT_NEAR(Lat, P.Lat, 1e-5) << L.Name;
    EXPECT_NEAR(Lon, P.Lon, 1e-5) << L.Name;
    double RLat = 0, RLon = 0;
    std::string TLat, TLon;
    EXPECT_TRUE(ReadGpsFromFile(F, RLat, RLon, TLat, TLon)) << L.Name;
    EXPECT_NEAR(RLat, P.Lat, 1e-5);
    EXPECT_NEAR(RLon, P.Lon, 1e-5);
    EXPECT_FALSE(TLat.empty());
    // The image data are untouched, no metadata but GPS changed, and
    // exiftool finds nothing new to complain about.
    const std::string A = D.file("a.jpg"), B = D.file("b.jpg");
    Tool("jpegtran", {"-copy", "none", "-outfile", A, Before});
    Tool("jpegtran", {"-copy", "none", "-outfile", B, F});
    EXPECT_EQ(lmrtest::ReadFileBytes(A), lmrtest::ReadFileBytes(B)) << L.Name;
    // A file without EXIF gets a complete block (the tags every EXIF block
    // must hold); one with EXIF changes only in its GPS rows.
    const std::set<std::string> RowsBefore = TagRows(Before);
    const bool HadExif = std::any_of(RowsBefore.begin(), RowsBefore.end(),
                                     [](const std::string& R) { return R.rfind("[IFD0]", 0) == 0; });
    std::vector<std::string> Changed = UnexpectedChanges(RowsBefore, TagRows(F));
    if (!HadExif)
      std::erase_if(Changed, [](const std::string& R) { return R.rfind("+ [IFD0]", 0) == 0 || R.rfind("+ [ExifIFD]", 0) == 0; });
    EXPECT_TRUE(Changed.empty()) << L.Name << ":\n" << ::testing::PrintToString(Changed);
    auto Validate = [](const std::string& File) {
      std::set<std::string> W;
      std::istringstream In(ExifTool({"-validate", "-warning", "-a", "-s3", File}));
      for (std::string Line; std::getline(In, Line);)
        if (Line.find("Warning") == std::string::npos && Line.find("GPS") == std::string::npos) W.insert(Line);
      return W;
    };
    EXPECT_EQ(Validate(F), Validate(Before)) << L.Name;
    if (std::string(L.Name) == "after eoi") {
      const std::vector<uint8_t> Out = lmrtest::ReadFileBytes(F);
      EXPECT_EQ(std::string(Out.end() - 13, Out.end()), "TRAILING DATA");
    }
  }
}

// The IPTC resource is replaced; the other Photoshop resources stay.
TEST(InjectJpeg, IptcKeepsOtherResources) {
  lmrtest::TempDir D;
  const std::string F = MakeJpeg(D, "iptc", 32, 32, {});
  ExifTool({"-q", "-overwrite_original", "-IPTC:ObjectName=old", "-Photoshop:CopyrightFlag=True", F});
  TDerorIrIO IO;
  ASSERT_TRUE(IO.ParamsFromFile(F, false));
  TIEIPTCInfoList& L = IO.Params().IPTC_Info;
  const int i = L.IndexOf(2, 5);
  ASSERT_GE(i, 0);
  L.SetStrings(i, "new title");
  L.AddStringItem(2, 25, "keyword");
  ASSERT_TRUE(IO.InjectJpegIPTC(F)) << IO.LastError();
  EXPECT_EQ(ExifTool({"-s3", "-IPTC:ObjectName", "-IPTC:Keywords", "-Photoshop:CopyrightFlag", F}),
            "new title\nkeyword\nTrue\n");
  EXPECT_EQ(ExifTool({"-validate", "-warning", "-a", "-s3", F}).find("Digest"), std::string::npos);
}

// Injection failures leave the file byte-identical with its mode and no
// temporary file, and say why.
TEST(InjectJpeg, FailuresLeaveTheFileAlone) {
  lmrtest::TempDir D;
  const std::string Good = MakeJpeg(D, "good", 32, 32, {});
  const std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(Good);
  std::vector<uint8_t> BadMarker = Bytes;
  BadMarker.insert(BadMarker.begin() + 2, {0xFF, 0x05});  // a marker no segment rewrite accepts
  struct {
    const char* Name;
    std::vector<uint8_t> Content;
    mode_t Mode;
    bool HugeExif;
    bool FaultyRename;
    const char* Reason;
  } Rows[] = {
      {"not a JPEG", {'P', '6', '\n', '1'}, 0640, false, false, "JPEG"},
      {"bad marker", BadMarker, 0640, false, false, "JPEG"},
      {"over-long EXIF block", Bytes, 0640, true, false, "does not fit one segment"},
      {"read-only", Bytes, 0440, false, false, "read-only"},
      {"rename refused", Bytes, 0640, false, true, ""},
  };
  for (auto& R : Rows) {
    lmrtest::TempDir Dir;
    const std::string F = Dir.file("x.jpg");
    lmrtest::WriteFileBytes(F, R.Content);
    ::chmod(F.c_str(), R.Mode);
    TDerorIrIO IO;
    IO.Params().SetEXIF_GPSLatitude(10);
    if (R.HugeExif) IO.Params().EXIF_UserComment = std::string(70000, 'x');
    if (R.FaultyRename) AtomicWriteFaultHook = [](TAtomicWriteStep S) { return S == awsRename; };
    EXPECT_FALSE(IO.InjectJpegEXIF(F)) << R.Name;
    AtomicWriteFaultHook = nullptr;
    EXPECT_FALSE(IO.LastError().empty()) << R.Name;
    EXPECT_NE(IO.LastError().find(R.Reason), std::string::npos) << R.Name << ": " << IO.LastError();
    EXPECT_EQ(lmrtest::ReadFileBytes(F), R.Content) << R.Name;
    struct stat St;
    ::stat(F.c_str(), &St);
    EXPECT_EQ(St.st_mode & 0777, R.Mode) << R.Name;
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir.path()), fs::directory_iterator()), 1) << R.Name;
  }
}

// A file the process may not grow (a write limit in a child) fails cleanly.
TEST(InjectJpeg, WriteLimitInChild) {
  lmrtest::TempDir D;
  const std::string F = MakeJpeg(D, "limit", 64, 64, {});
  const std::vector<uint8_t> Before = lmrtest::ReadFileBytes(F);
  auto Child = [&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit L;
    L.rlim_cur = L.rlim_max = 512;
    setrlimit(RLIMIT_FSIZE, &L);
    TDerorIrIO IO;
    IO.Params().SetEXIF_GPSLatitude(10);
    const bool Ok = IO.InjectJpegEXIF(F);
    std::exit(Ok ? 1 : (IO.LastError().empty() ? 2 : 0));
  };
  EXPECT_EXIT(Child(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(lmrtest::ReadFileBytes(F), Before);
  EXPECT_EQ(std::distance(fs::directory_iterator(D.path()), fs::directory_iterator()), 2);  // the .ppm and the .jpg
}

// TIFF injection: GPS into page 0 of every kind of TIFF (the byte order of
// a big-endian file kept, its new tags converted), pixels untouched.
TEST(InjectTiff, GpsIntoEveryKind) {
  lmrtest::TempDir D;
  struct {
    const char* Name;
    std::vector<std::string> Tiffcp;
    bool WithExif;
  } Kinds[] = {{"plain", {}, false},       {"bigendian", {"-B"}, false}, {"tiled", {"-t"}, false},
               {"jpeg", {"-c", "jpeg"}, false}, {"exif", {}, true},       {"bigendian exif", {"-B"}, true}};
  int n = 0;
  for (auto& K : Kinds) {
    const std::string Ppm0 = D.file("p0.ppm"), Ppm1 = D.file("p1.ppm");
    WritePicture(Ppm0, 40, 30);
    WritePicture(Ppm1, 24, 20);
    const std::string Plain = D.file("plain.tif"), F = D.file("k" + std::to_string(n) + ".tif");
    Tool("/usr/bin/convert", {Ppm0, Ppm1, "-compress", "none", Plain});
    std::vector<std::string> A = K.Tiffcp;
    A.insert(A.end(), {Plain, F});
    Tool("tiffcp", A);
    if (K.WithExif)
      ExifTool({"-q", "-overwrite_original", "-Make=Cam", "-ExposureTime=1/125", "-ImageUniqueID=abc", F});
    const std::string Before = D.file("before.tif");
    fs::copy_file(F, Before, fs::copy_options::overwrite_existing);
    const TPlace& P = kPlaces[n++ % 4];
    TDerorIrIO IO;
    ASSERT_TRUE(IO.ParamsFromFile(F, false)) << K.Name;
    IO.Params().SetEXIF_GPSLatitude(P.Lat);
    IO.Params().SetEXIF_GPSLongitude(P.Lon);
    ASSERT_TRUE(IO.InjectTIFFEXIF(F, 0)) << K.Name << ": " << IO.LastError();
    std::istringstream Pos(ExifTool({"-n", "-s3", "-GPSPosition", F}));
    double Lat = 0, Lon = 0;
    Pos >> Lat >> Lon;
    EXPECT_NEAR(Lat, P.Lat, 1e-5) << K.Name;
    EXPECT_NEAR(Lon, P.Lon, 1e-5) << K.Name;
    EXPECT_EQ(lmrtest::ReadFileBytes(F)[0], lmrtest::ReadFileBytes(Before)[0]) << K.Name;
    const lmrtest::ToolResult Info = lmrtest::RunTool("tiffinfo", {"-D", F});
    EXPECT_EQ(Info.exitCode, 0) << K.Name << Info.err;
    EXPECT_EQ(Info.err.find("Error"), std::string::npos) << K.Name << Info.err;
    for (int p = 0; p < 2; ++p) {
      auto Px = [&](const std::string& File) {
        return PnmToRgba(Tool("/usr/bin/convert", {File + "[" + std::to_string(p) + "]", "-depth", "8", "ppm:-"}));
      };
      EXPECT_TRUE(SamePicture(Px(F), Px(Before))) << K.Name << " page " << p;
    }
    if (K.WithExif) {
      EXPECT_EQ(ExifTool({"-s3", "-Make", "-ImageUniqueID", F}), "Cam\nabc\n") << K.Name;
    }
  }
}

TEST(InjectTiff, FailuresLeaveTheFileAlone) {
  lmrtest::TempDir D;
  const std::string Ppm = D.file("p.ppm"), Tif = D.file("one.tif");
  WritePicture(Ppm, 16, 16);
  Tool("/usr/bin/convert", {Ppm, "-compress", "none", Tif});
  const std::vector<uint8_t> Good = lmrtest::ReadFileBytes(Tif);
  std::vector<uint8_t> Cut(Good.begin(), Good.begin() + 100);
  struct {
    const char* Name;
    std::vector<uint8_t> Content;
    int Page;
    const char* Reason;
  } Rows[] = {
      {"not TIFF", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, 0, "\"II\" or \"MM\""},
      {"missing page", Good, 3, "page 3 does not exist"},
      {"cut short", Cut, 0, "TIFF:"},
  };
  for (auto& R : Rows) {
    const std::string F = D.file("t.tif");
    lmrtest::WriteFileBytes(F, R.Content);
    TDerorIrIO IO;
    IO.Params().SetEXIF_GPSLatitude(10);
    EXPECT_FALSE(IO.InjectTIFFEXIF(F, R.Page)) << R.Name;
    EXPECT_NE(IO.LastError().find(R.Reason), std::string::npos) << R.Name << ": " << IO.LastError();
    EXPECT_EQ(lmrtest::ReadFileBytes(F), R.Content) << R.Name;
  }
}

TEST(GpsReading, Cases) {
  lmrtest::TempDir D;
  const std::string Zero = MakeJpeg(D, "zero", 16, 16, {});
  ExifTool({"-q", "-overwrite_original", "-GPSLatitude=0", "-GPSLongitude=0", "-GPSLatitudeRef=N",
            "-GPSLongitudeRef=E", Zero});
  const std::string Png = D.file("pos.png");
  Tool("/usr/bin/convert", {Zero, Png});
  const std::string Renamed = D.file("pos.jpeg");
  fs::copy_file(Zero, Renamed);
  ExifTool({"-q", "-overwrite_original", "-GPSLatitude=12.5", "-GPSLatitudeRef=S", "-GPSLongitude=1", "-GPSLongitudeRef=W",
            Renamed});
  std::string A, B;
  EXPECT_FALSE(ReadGpsTextFromFile(Zero, A, B));           // 0, 0 is no position
  EXPECT_FALSE(ReadGpsTextFromFile(Png, A, B));            // not a format with EXIF
  EXPECT_FALSE(ReadGpsTextFromFile(D.file("none.jpg"), A, B));  // cannot be read
  double Lat = 0, Lon = 0;
  EXPECT_TRUE(ReadGpsFromFile(Renamed, Lat, Lon, A, B));
  EXPECT_DOUBLE_EQ(Lat, -12.5);
  EXPECT_DOUBLE_EQ(Lon, -1);
  EXPECT_FALSE(A.empty());
  EXPECT_FALSE(B.empty());
  for (const char* Yes : {"a.JPG", "b.tif", "c.Nef", "d.hdp", "/x.y/e.jfif"}) EXPECT_TRUE(HasExifCapableExtension(Yes)) << Yes;
  for (const char* No : {"a.png", "b", "c.", "d.jp", "e.tiff.bak", ".j"}) EXPECT_FALSE(HasExifCapableExtension(No)) << No;
}

}  // namespace
