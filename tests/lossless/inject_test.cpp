// Metadata injection into existing JPEG and TIFF files and GPS reading,
// checked with exiftool, jpegtran and libtiff's tools on files tagged at run
// time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

#include "../jpeg/jpeghelpers.h"
#include "front/deroririo.h"
#include "record/iefiletypes.h"
#include "front/ieinject.h"
#include "front/jpegxformfile.h"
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

// exiftool's validation warnings, less those about GPS tags (exiftool's own
// GPS writes draw them too).
std::set<std::string> Validate(const std::string& File) {
  std::set<std::string> W;
  std::istringstream In(ExifTool({"-validate", "-warning", "-a", "-s3", File}));
  for (std::string Line; std::getline(In, Line);)
    if (Line != "OK" && Line.find("Warning") == std::string::npos && Line.find("GPS") == std::string::npos)
      W.insert(Line);
  return W;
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
    // A file without EXIF gains only the main-directory rows every EXIF
    // block must hold (no EXIF directory, no orientation); one with EXIF
    // changes only in its GPS rows.
    const std::set<std::string> RowsBefore = TagRows(Before);
    const bool HadExif = std::any_of(RowsBefore.begin(), RowsBefore.end(),
                                     [](const std::string& R) { return R.rfind("[IFD0]", 0) == 0; });
    std::vector<std::string> Changed = UnexpectedChanges(RowsBefore, TagRows(F));
    if (!HadExif)
      std::erase_if(Changed, [](const std::string& R) {
        static const char* kRequired[] = {"XResolution ", "YResolution ", "ResolutionUnit ", "YCbCrPositioning "};
        return R.rfind("+ [IFD0]", 0) == 0 && std::any_of(std::begin(kRequired), std::end(kRequired), [&R](const char* N) {
                 return R.find(N) != std::string::npos;
               });
      });
    EXPECT_TRUE(Changed.empty()) << L.Name << ":\n" << ::testing::PrintToString(Changed);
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

// ---- values a rewrite keeps ----

// The rows of exiftool -a -G1 -s -n (values as stored, not as printed) a GPS
// write must keep: all but the file system's, the GPS and composite rows,
// and the offsets of data the rewrite may move.
std::set<std::string> KeptRows(const std::string& File) {
  std::set<std::string> Rows;
  std::istringstream In(ExifTool({"-a", "-G1", "-s", "-n", File}));
  for (std::string L; std::getline(In, L);) {
    const bool Moved = L.find("Offset") != std::string::npos;
    const bool Own = L.rfind("[System]", 0) == 0 || L.rfind("[ExifTool]", 0) == 0 || L.rfind("[GPS]", 0) == 0 ||
                     L.rfind("[Composite]", 0) == 0;
    if (!Moved && !Own) Rows.insert(L);
  }
  return Rows;
}

// The rows of the given groups and tags, e.g. {"[JFIF]", "[IFD0] XResolution"}.
std::set<std::string> Rows(const std::string& File, const std::vector<std::string>& Prefixes) {
  std::set<std::string> R;
  std::istringstream In(ExifTool({"-a", "-G1", "-s", "-n", File}));
  for (std::string L; std::getline(In, L);) {
    std::string Key = L.substr(0, L.find(':'));
    Key.erase(std::unique(Key.begin(), Key.end(), [](char A, char B) { return A == ' ' && B == ' '; }), Key.end());
    for (const std::string& P : Prefixes)
      if (Key.rfind(P, 0) == 0) R.insert(L);
  }
  return R;
}

// The position as exiftool reads the GPS directory's own rows (reference
// letters applied), NaN where a row is missing or not a letter it knows.
std::pair<double, double> GpsRows(const std::string& File) {
  std::istringstream In(ExifTool({"-n", "-s3", "-f", "-GPS:GPSLatitudeRef", "-GPS:GPSLatitude",
                                  "-GPS:GPSLongitudeRef", "-GPS:GPSLongitude", File}));
  std::string LatRef, Lat, LonRef, Lon;
  std::getline(In, LatRef);
  std::getline(In, Lat);
  std::getline(In, LonRef);
  std::getline(In, Lon);
  auto Signed = [](const std::string& Ref, const std::string& V, char Plus, char Minus) {
    if (Ref.size() != 1 || (Ref[0] != Plus && Ref[0] != Minus) || V == "-") return std::nan("");
    return (Ref[0] == Minus ? -1 : 1) * std::stod(V);
  };
  return {Signed(LatRef, Lat, 'N', 'S'), Signed(LonRef, Lon, 'E', 'W')};
}

// The first page decoded by djpeg or ImageMagick.
TRgba Pixels(const std::string& File) {
  if (fs::path(File).extension() == ".jpg") return Djpeg(File);
  return PnmToRgba(Tool("/usr/bin/convert", {File + "[0]", "-depth", "8", "ppm:-"}));
}

void PutLe(std::vector<uint8_t>& B, uint32_t V, int Bytes) {
  for (int i = 0; i < Bytes; ++i) B.push_back(uint8_t(V >> (8 * i)));
}

// A JPEG whose EXIF is a GPS directory with two faults other programs read
// otherwise than ours: the latitude reference typed BYTE (exiftool: 83, no
// hemisphere) and a degrees rational of denominator 0 (exiftool: inf).
std::string DamagedGpsJpeg(const lmrtest::TempDir& D) {
  const std::string F = MakeJpeg(D, "damaged", 32, 32, {});
  std::vector<uint8_t> T = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
  auto Entry = [&](uint16_t Tag, uint16_t Type, uint32_t Count, uint32_t Value) {
    PutLe(T, Tag, 2);
    PutLe(T, Type, 2);
    PutLe(T, Count, 4);
    PutLe(T, Value, 4);
  };
  PutLe(T, 1, 2);
  Entry(0x8825, 4, 1, 26);  // the GPS directory right after this one
  PutLe(T, 0, 4);
  PutLe(T, 3, 2);
  Entry(0, 1, 4, 0x0202);   // version 2.2.0.0
  Entry(1, 1, 2, 'S');      // BYTE, not ASCII
  Entry(2, 5, 3, 26 + 2 + 3 * 12 + 4);
  PutLe(T, 0, 4);
  for (uint32_t V : {33u, 0u, 51u, 1u, 54u, 1u}) PutLe(T, V, 4);
  std::vector<uint8_t> J = lmrtest::ReadFileBytes(F);
  const size_t Len = T.size() + 2;
  std::vector<uint8_t> Seg = {0xFF, 0xE1, uint8_t(Len >> 8), uint8_t(Len)};
  Seg.insert(Seg.end(), T.begin(), T.end());
  J.insert(J.begin() + 2, Seg.begin(), Seg.end());
  lmrtest::WriteFileBytes(F, J);
  return F;
}

// GPS tagging writes the position asked for, with both reference letters,
// and nothing else: every other row exiftool reads keeps its stored value
// (rational resolutions, a unit-less 1:1 resolution, a missing resolution,
// white points), exiftool finds no new fault, the pixels are untouched, and
// the position reads back.
TEST(InjectValues, GpsChangesOnlyThePosition) {
  lmrtest::TempDir D;
  auto Exif = [](const std::string& F, std::vector<std::string> Args) {
    Args.insert(Args.begin(), {"-q", "-overwrite_original"});
    Args.push_back(F);
    ExifTool(Args);
    return F;
  };
  auto Fixture = [&](const char* Name) {
    const std::string F = D.file(Name);
    fs::copy_file(lmrtest::FixturePath(std::string("gps/") + Name), F, fs::copy_options::overwrite_existing);
    fs::permissions(F, fs::perms::owner_write, fs::perm_options::add);
    return F;
  };
  auto Tiff = [&](const std::string& Name, const std::vector<std::string>& Convert) {
    const std::string Ppm = D.file("t.ppm"), F = D.file(Name);
    WritePicture(Ppm, 40, 30);
    std::vector<std::string> A = {Ppm};
    A.insert(A.end(), Convert.begin(), Convert.end());
    A.push_back(F);
    Tool("/usr/bin/convert", A);
    return F;
  };
  const struct {
    const char* Name;
    std::function<std::string()> Make;
    double Lat, Lon;
  } Cases[] = {
      // Resolutions a double does not hold exactly, no JFIF resolution.
      {"rational resolution", [&] {
         return Exif(MakeJpeg(D, "rat", 48, 32, {}),
                     {"-Make=Cam", "-XResolution=43.99999738", "-YResolution=299.999", "-ResolutionUnit=inches"});
       }, 10.5, -20.25},
      // The JFIF header's 72 dpi; the EXIF block has no resolution at all.
      {"no EXIF resolution", [&] {
         const std::string F = Exif(MakeJpeg(D, "nores", 48, 32, {}), {"-Make=Cam"});
         return Exif(F, {"-XResolution=", "-YResolution=", "-ResolutionUnit=", "-JFIF:XResolution=72",
                         "-JFIF:YResolution=72", "-JFIF:ResolutionUnit=inches"});
       }, -1.5, 2.5},
      {"1:1 without unit", [&] { return Fixture("gps-orient6-source.jpg"); }, -33.865, 151.2},
      {"altitude only, north east", [&] { return Fixture("gps_ifd_altitude_only.jpg"); }, 33.865, 151.2},
      {"altitude only, south west", [&] { return Fixture("gps_ifd_altitude_only.jpg"); }, -33.865, -151.2},
      {"damaged GPS directory", [&] { return DamagedGpsJpeg(D); }, -33.865, -151.2},
      {"TIFF in centimetres", [&] {
         return Exif(Tiff("cm.tif", {"-units", "PixelsPerCentimeter", "-density", "118.11"}), {"-Make=Cam"});
       }, 48.8582, 2.2945},
      {"TIFF without EXIF", [&] { return Fixture("plain_rgb_no_exif.tif"); }, -33.865, 151.2},
      {"big-endian TIFF", [&] {
         const std::string F = D.file("be.tif");
         Tool("tiffcp", {"-B", Tiff("le.tif", {"-compress", "none"}), F});
         return Exif(F, {"-Make=Cam", "-XResolution=299.999", "-ExposureTime=1/3", "-FNumber=5.6"});
       }, 40.689247, -74.044502},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string F = C.Make();
    const std::string Before = D.file("before" + fs::path(F).extension().string());
    fs::copy_file(F, Before, fs::copy_options::overwrite_existing);
    TDerorIrIO IO;
    ASSERT_TRUE(IO.ParamsFromFile(F, false)) << IO.LastError();
    const bool IsTiff = IO.Params().FileType == ftTIFF;
    IO.Params().SetEXIF_GPSLatitude(C.Lat);
    IO.Params().SetEXIF_GPSLongitude(C.Lon);
    ASSERT_TRUE(IsTiff ? IO.InjectTIFFEXIF(F, 0) : IO.InjectJpegEXIF(F)) << IO.LastError();

    const auto [Lat, Lon] = GpsRows(F);
    EXPECT_NEAR(Lat, C.Lat, 1e-6);
    EXPECT_NEAR(Lon, C.Lon, 1e-6);
    EXPECT_EQ(KeptRows(F), KeptRows(Before));
    EXPECT_EQ(Validate(F), Validate(Before));
    EXPECT_TRUE(SamePicture(Pixels(F), Pixels(Before)));
    double RLat = 0, RLon = 0;
    std::string TLat, TLon;
    EXPECT_TRUE(ReadGpsFromFile(F, RLat, RLon, TLat, TLon));
    EXPECT_NEAR(RLat, C.Lat, 1e-6);
    EXPECT_NEAR(RLon, C.Lon, 1e-6);
  }
}

// A lossless flip rewrites the EXIF block (orientation, thumbnail): the
// resolution rows stay as stored, a unit-less 1 x 1 included.
TEST(InjectValues, LosslessFlipKeepsTheResolution) {
  lmrtest::TempDir D;
  const std::string Rat = MakeJpeg(D, "rat", 48, 32, {});
  ExifTool({"-q", "-overwrite_original", "-Make=Cam", "-XResolution=43.99999738", "-YResolution=299.999",
            "-ResolutionUnit=inches", Rat});
  const std::string NoUnit = D.file("nounit.jpg");
  fs::copy_file(lmrtest::FixturePath("gps/gps-orient6-source.jpg"), NoUnit);
  fs::permissions(NoUnit, fs::perms::owner_write, fs::perm_options::add);
  const std::vector<std::string> Kept = {"[JFIF]", "[IFD0] XResolution", "[IFD0] YResolution",
                                         "[IFD0] ResolutionUnit"};
  for (const std::string& F : {Rat, NoUnit}) {
    const std::set<std::string> Before = Rows(F, Kept);
    std::string Why;
    ASSERT_TRUE(JpegFlipFileLossless(F, fdHorizontal, true, &Why, nullptr)) << F << ": " << Why;
    EXPECT_EQ(Rows(F, Kept), Before) << F;
  }
}

// Saving a loaded JPEG keeps its resolution (a 1:1 aspect without unit stays
// one, in the JFIF header and the EXIF block) and writes only the GPS rows
// the file had: no destination of 0 degrees appears.
TEST(InjectValues, JpegSaveKeepsResolutionAndGps) {
  lmrtest::TempDir D;
  const std::string Src = lmrtest::FixturePath("gps/gps-orient6-source.jpg"), Out = D.file("o.jpg");
  TDerorIrIO IO;
  ASSERT_TRUE(IO.LoadFromFile(Src)) << IO.LastError();
  IO.SaveToFile(Out);
  ASSERT_FALSE(IO.Aborting()) << IO.LastError();
  const std::vector<std::string> Kept = {"[JFIF]", "[IFD0] XResolution", "[IFD0] YResolution",
                                         "[IFD0] ResolutionUnit", "[GPS]"};
  EXPECT_EQ(Rows(Out, Kept), Rows(Src, Kept));
}

}  // namespace
