// What a Save between JPEG and TIFF carries of a camera file's rows: every
// row as the file stored it (its type, count and bytes: a blank text, a
// fraction in the camera's own terms, a private or padding row), IPTC
// records as they were, a TIFF page's own rows into a JPEG's EXIF block;
// and what it cannot carry it says.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "../jpeg/jpeghelpers.h"
#include "codecs/rewrite/rewritecheck.h"
#include "front/deroririo.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/bytereader.h"

using namespace jpegtest;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

std::string ExifTool(const std::vector<std::string>& Args) {
  return lmrtest::RunToolOk("/usr/bin/exiftool", Args).out;
}

// ---- hand-made EXIF structures (little-endian) ----

struct TRow {
  uint16_t Tag = 0, Type = 0;
  uint32_t Count = 0;
  Bytes Value;                 // the value bytes (inline when at most 4)
  std::vector<TRow> Sub;       // a sub-directory this row points at (LONG)
};

Bytes Le32(uint32_t V) { return {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)}; }
Bytes Le16(uint16_t V) { return {uint8_t(V), uint8_t(V >> 8)}; }
TRow Ascii(uint16_t Tag, const std::string& S) {
  Bytes V(S.begin(), S.end());
  V.push_back(0);
  return {Tag, 2, uint32_t(V.size()), V, {}};
}
TRow Rationals(uint16_t Tag, uint16_t Type, std::initializer_list<std::pair<uint32_t, uint32_t>> F) {
  Bytes V;
  for (const auto& [N, D] : F) {
    const Bytes A = Le32(N), B = Le32(D);
    V.insert(V.end(), A.begin(), A.end());
    V.insert(V.end(), B.begin(), B.end());
  }
  return {Tag, Type, uint32_t(F.size()), V, {}};
}
TRow Short(uint16_t Tag, uint16_t V) { return {Tag, 3, 1, Le16(V), {}}; }
TRow Dir(uint16_t Tag, std::vector<TRow> Rows) { return {Tag, 4, 1, {}, std::move(Rows)}; }

class TTiffMaker {
public:
  Bytes Build(const std::vector<TRow>& Ifd0) {
    fOut = {'I', 'I', 42, 0, 8, 0, 0, 0};
    WriteDir(Ifd0);
    return fOut;
  }

private:
  uint32_t WriteDir(std::vector<TRow> D) {
    std::sort(D.begin(), D.end(), [](const TRow& A, const TRow& B) { return A.Tag < B.Tag; });
    if (fOut.size() & 1) fOut.push_back(0);
    const size_t At = fOut.size();
    fOut.resize(At + 2 + 12 * D.size() + 4, 0);
    IEPutLE16(&fOut[At], uint16_t(D.size()));
    for (size_t i = 0; i < D.size(); ++i) {
      const size_t Slot = At + 2 + 12 * i;
      IEPutLE16(&fOut[Slot], D[i].Tag);
      IEPutLE16(&fOut[Slot + 2], D[i].Type);
      IEPutLE32(&fOut[Slot + 4], D[i].Count);
      uint32_t Field = 0;
      if (!D[i].Sub.empty()) {
        Field = WriteDir(D[i].Sub);
      } else if (D[i].Value.size() > 4) {
        if (fOut.size() & 1) fOut.push_back(0);
        Field = uint32_t(fOut.size());
        fOut.insert(fOut.end(), D[i].Value.begin(), D[i].Value.end());
      } else {
        Bytes F = D[i].Value;
        F.resize(4, 0);
        Field = IEGetLE32(F.data());
      }
      IEPutLE32(&fOut[Slot + 8], Field);
    }
    return uint32_t(At);
  }
  Bytes fOut;
};

// A cjpeg picture with Segments (marker, payload) right after its SOI.
std::string JpegWith(const lmrtest::TempDir& D, const std::string& Name,
                     const std::vector<std::pair<uint8_t, Bytes>>& Segments) {
  const std::string Plain = MakeJpeg(D, Name + "-plain.jpg", 48, 32, {});
  Bytes B = lmrtest::ReadFileBytes(Plain), Out(B.begin(), B.begin() + 2);
  for (const auto& [Marker, Payload] : Segments) {
    const size_t Len = Payload.size() + 2;
    Out.insert(Out.end(), {0xFF, Marker, uint8_t(Len >> 8), uint8_t(Len)});
    Out.insert(Out.end(), Payload.begin(), Payload.end());
  }
  Out.insert(Out.end(), B.begin() + 2, B.end());
  const std::string F = D.file(Name + ".jpg");
  lmrtest::WriteFileBytes(F, Out);
  return F;
}

Bytes ExifPayload(const std::vector<TRow>& Ifd0) {
  Bytes P{'E', 'x', 'i', 'f', 0, 0};
  const Bytes T = TTiffMaker().Build(Ifd0);
  P.insert(P.end(), T.begin(), T.end());
  return P;
}

// ---- reading the rows back as stored ----

struct TStored {
  uint16_t Type = 0;
  uint32_t Count = 0;
  Bytes Value;  // each element little-endian
  bool operator==(const TStored&) const = default;
};

int TypeSize(uint16_t T) {
  static const int kSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return T < std::size(kSize) ? kSize[T] : 0;
}

// The rows of IFD0 and of its EXIF and GPS directories ("IFD0:270",
// "ExifIFD:37377", "GPS:2"), of a TIFF file or of a JPEG's EXIF block.
std::map<std::string, TStored> StoredRows(const std::string& File) {
  const Bytes F = lmrtest::ReadFileBytes(File);
  size_t T = 0;
  if (F.size() > 4 && F[0] == 0xFF && F[1] == 0xD8) {
    T = std::string::npos;
    for (size_t p = 2; p + 10 < F.size() && F[p] == 0xFF && F[p + 1] != 0xDA;) {
      if (F[p + 1] == 0xE1 && std::memcmp(&F[p + 4], "Exif\0\0", 6) == 0) {
        T = p + 10;
        break;
      }
      p += 2 + IEGetBE16(&F[p + 2]);
    }
    if (T == std::string::npos) return {};
  }
  const bool BE = F[T] == 'M';
  std::map<std::string, TStored> Rows;
  const std::function<void(uint32_t, const std::string&, int)> Walk = [&](uint32_t Off, const std::string& Name,
                                                                        int Depth) {
    if (Depth > 3 || T + Off + 2 > F.size()) return;
    const uint16_t N = IEGet16(&F[T + Off], BE);
    for (uint16_t i = 0; i < N && T + Off + 2 + 12 * (i + 1) <= F.size(); ++i) {
      const uint8_t* E = &F[T + Off + 2 + 12 * i];
      const uint16_t Tag = IEGet16(E, BE), Type = IEGet16(E + 2, BE);
      const uint32_t Count = IEGet32(E + 4, BE);
      const int Unit = TypeSize(Type) == 8 && Type != 12 ? 4 : TypeSize(Type);
      const size_t Len = size_t(TypeSize(Type)) * Count;
      const uint8_t* V = Len <= 4 ? E + 8 : &F[0] + T + IEGet32(E + 8, BE);
      if (Unit == 0 || (Len > 4 && T + IEGet32(E + 8, BE) + Len > F.size())) continue;
      TStored S{Type, Count, Bytes(V, V + Len)};
      if (BE)
        for (size_t k = 0; k + size_t(Unit) <= Len; k += size_t(Unit)) std::reverse(&S.Value[k], &S.Value[k] + Unit);
      Rows[Name + ":" + std::to_string(Tag)] = S;
      if (Name == "IFD0" && Tag == 34665) Walk(IEGet32(E + 8, BE), "ExifIFD", Depth + 1);
      if (Name == "IFD0" && Tag == 34853 && (Type == 4 || Type == 13)) Walk(IEGet32(E + 8, BE), "GPS", Depth + 1);
    }
  };
  Walk(IEGet32(&F[T + 4], BE), "IFD0", 0);
  return Rows;
}

std::string Show(const TStored& S) {
  std::string R = "type " + std::to_string(S.Type) + " count " + std::to_string(S.Count) + ":";
  for (size_t i = 0; i < S.Value.size() && i < 40; ++i) R += IEFormat(" %02X", unsigned(S.Value[i]));
  return R;
}

struct TSaved {
  bool Ok = false;
  std::string Why;
  std::vector<std::string> Warnings;
};

TSaved SaveAs(const std::string& Source, const std::string& Target) {
  TIEBitmap B;
  TDerorIrIO IO(&B);
  TSaved S;
  if (!IO.LoadFromFile(Source, true) || IO.Aborting()) {
    S.Why = "load: " + IO.LastError();
    return S;
  }
  IO.SaveToFile(Target);
  S.Ok = !IO.Aborting();
  S.Why = IO.LastError();
  S.Warnings = IO.LastWarnings();
  return S;
}

std::string Joined(const std::vector<std::string>& L) {
  std::string S;
  for (const std::string& W : L) S += W + "\n";
  return S;
}

// A phone-like camera JPEG whose rows no writer stores in the terms this
// library's writer would: a padding row and a private row in IFD0, an
// empty description, the shutter speed in millionths, the GPS minutes in
// hundredths and the seconds of the time stamp over 2^18.
std::string CameraLikeJpeg(const lmrtest::TempDir& D) {
  std::vector<TRow> Ifd0 = {
      Ascii(271, "Phone maker"), Ascii(272, "Phone 7"), {270, 2, 1, {0}, {}}, Short(274, 1),
      Rationals(282, 5, {{72, 1}}), Rationals(283, 5, {{72, 1}}), Short(296, 2), Short(531, 1),
      {0xEA1C, 7, 2060, Bytes(2060, 0), {}}, {0xB123, 4, 2, {1, 0, 0, 0, 2, 0, 0, 0}, {}},
      Dir(34665, {{36864, 7, 4, {'0', '2', '3', '2'}, {}}, Rationals(33434, 5, {{10, 1250}}),
                  Rationals(37377, 10, {{6643856, 1000000}}), Rationals(37378, 5, {{4970854, 1000000}}),
                  {40960, 7, 4, {'0', '1', '0', '0'}, {}}, {37121, 7, 4, {1, 2, 3, 0}, {}}, Short(40961, 1),
                  {0xEA1C, 7, 16, Bytes(16, 0), {}}}),
      Dir(34853, {{0, 1, 4, {2, 3, 0, 0}, {}}, {1, 2, 2, {'N', 0}, {}},
                  Rationals(2, 5, {{59, 1}, {5617, 100}, {0, 1}}), {3, 2, 2, {'E', 0}, {}},
                  Rationals(4, 5, {{10, 1}, {4512, 100}, {0, 1}}),
                  Rationals(7, 5, {{12, 1}, {59, 1}, {5946999, 262144}}), Ascii(29, "2020:05:06")})};
  return JpegWith(D, "camera-like", {{0xE1, ExifPayload(Ifd0)}});
}

}  // namespace

// A Save as TIFF of a camera photo goes through and carries each row as the
// camera stored it: PrintIM and padding in IFD0, a description of zeros or
// an empty one, GPS minutes in hundredths, the shutter speed in millionths.
// The TIFF saved again (as TIFF, as JPEG) keeps the same bytes.
TEST(SaveCarry, CameraRowsTravelAsStored) {
  lmrtest::TempDir D;
  struct TCase {
    const char* Name;
    std::string Source;
    std::vector<std::string> Rows;  // the rows that must come back as stored
  };
  const TCase Cases[] = {
      {"PrintIM in IFD0", lmrtest::FixturePath("lossless/printim.jpg"), {"IFD0:50341", "IFD0:271", "ExifIFD:33434"}},
      {"description of 32 zeros", lmrtest::FixturePath("lossless/blank-description.jpg"), {"IFD0:270"}},
      {"GPS minutes in hundredths", lmrtest::FixturePath("lossless/gps-decimal-minutes.jpg"), {"GPS:2", "GPS:4"}},
      {"a camera's blank user comment", lmrtest::CorpusPath("pillow/flower.jpg"), {"ExifIFD:37510"}},
      {"padding, private row, empty description, fractions in the camera's terms", CameraLikeJpeg(D),
       {"IFD0:59932", "IFD0:45347", "IFD0:270", "ExifIFD:59932", "ExifIFD:37377", "ExifIFD:37378", "ExifIFD:33434",
        "GPS:2", "GPS:4", "GPS:7"}},
  };
  int n = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto Before = StoredRows(C.Source);
    const std::string Tif = D.file("s" + std::to_string(n) + ".tif"), Again = D.file("a" + std::to_string(n) + ".tif"),
                      Jpg = D.file("j" + std::to_string(n++) + ".jpg");
    const TSaved S = SaveAs(C.Source, Tif);
    ASSERT_TRUE(S.Ok) << S.Why;
    // The TIFF saved as TIFF and as JPEG carries them on.
    ASSERT_TRUE(SaveAs(Tif, Again).Ok);
    ASSERT_TRUE(SaveAs(Tif, Jpg).Ok);
    for (const std::string& File : {Tif, Again, Jpg}) {
      const auto After = StoredRows(File);
      for (const std::string& R : C.Rows) {
        ASSERT_TRUE(Before.count(R)) << R << " is not in the source";
        ASSERT_TRUE(After.count(R)) << R << " is lost in " << fs::path(File).filename();
        EXPECT_EQ(Show(After.at(R)), Show(Before.at(R))) << R << " in " << fs::path(File).filename();
      }
    }
  }
}

// IPTC records without a record version are written into a TIFF as they
// are: no ApplicationRecordVersion appears, the records read the same.
TEST(SaveCarry, IptcRecordsWithoutVersionAsTheyAre) {
  lmrtest::TempDir D;
  const Bytes Records{0x1C, 2, 25, 0, 4, 'r', 'o', 'o', 'f', 0x1C, 2, 120, 0, 7, 'C', 'a', 'p', 't', 'i', 'o', 'n'};
  Bytes Ps{'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0, '8', 'B', 'I', 'M', 4, 4, 0, 0};
  const Bytes Size = {0, 0, 0, uint8_t(Records.size())};
  Ps.insert(Ps.end(), Size.begin(), Size.end());
  Ps.insert(Ps.end(), Records.begin(), Records.end());
  Ps.push_back(0);  // the resource padded to even
  const std::string Src = JpegWith(D, "iptc", {{0xE1, ExifPayload({Ascii(271, "Maker"), Short(274, 1)})}, {0xED, Ps}});
  const std::string Tif = D.file("iptc.tif");
  const TSaved S = SaveAs(Src, Tif);
  ASSERT_TRUE(S.Ok) << S.Why;
  const std::string Iptc = ExifTool({"-a", "-G1", "-s", "-IPTC:all", Tif});
  EXPECT_EQ(Iptc, ExifTool({"-a", "-G1", "-s", "-IPTC:all", Src}));
  EXPECT_EQ(Iptc.find("ApplicationRecordVersion"), std::string::npos) << Iptc;
  const auto Rows = StoredRows(Tif);
  ASSERT_TRUE(Rows.count("IFD0:33723"));
  Bytes Written = Rows.at("IFD0:33723").Value;
  while (!Written.empty() && Written.back() == 0) Written.pop_back();
  EXPECT_EQ(Written, Records);
}

// A TIFF page without EXIF data saved as JPEG: its maker, model,
// description, date, software and artist go into the JPEG's EXIF IFD0 with
// the rows EXIF requires, so exiftool's validation finds nothing; no
// warning says they were left out.
TEST(SaveCarry, TiffPageRowsIntoTheJpegExif) {
  lmrtest::TempDir D;
  const std::string Tif = D.file("page.tif");
  std::vector<TRow> Page = {Short(256, 8), Short(257, 4), Short(258, 8), Short(259, 1), Short(262, 1),
                            {273, 4, 1, {}, {}}, Short(277, 1), Short(278, 4), {279, 4, 1, Le32(32), {}},
                            Rationals(282, 5, {{300, 1}}), Rationals(283, 5, {{300, 1}}), Short(296, 2),
                            Ascii(270, "A page described"), Ascii(271, "Scanner maker"), Ascii(272, "Scanner 9"),
                            Ascii(305, "Scan tool 2.1"), Ascii(306, "2021:02:03 04:05:06"), Ascii(315, "A. Person")};
  Bytes B = TTiffMaker().Build(Page);
  // The strip after the directory.
  const uint32_t StripAt = uint32_t(B.size());
  B.resize(B.size() + 32, 0x80);
  for (size_t i = 0, N = IEGetLE16(&B[8]); i < N; ++i)
    if (IEGetLE16(&B[10 + 12 * i]) == 273) IEPutLE32(&B[10 + 12 * i + 8], StripAt);
  lmrtest::WriteFileBytes(Tif, B);
  const std::string Jpg = D.file("page.jpg");
  const TSaved S = SaveAs(Tif, Jpg);
  ASSERT_TRUE(S.Ok) << S.Why;
  EXPECT_EQ(Joined(S.Warnings).find("left out"), std::string::npos) << Joined(S.Warnings);
  const auto Before = StoredRows(Tif), After = StoredRows(Jpg);
  for (const char* R : {"IFD0:270", "IFD0:271", "IFD0:272", "IFD0:305", "IFD0:306", "IFD0:315"}) {
    ASSERT_TRUE(After.count(R)) << R << " is lost";
    EXPECT_EQ(Show(After.at(R)), Show(Before.at(R))) << R;
  }
  for (const char* R : {"IFD0:531", "ExifIFD:36864", "ExifIFD:40960", "ExifIFD:37121"})
    EXPECT_TRUE(After.count(R)) << R << " (required by EXIF) is missing";
  const std::string Validate = lmrtest::RunTool("/usr/bin/exiftool", {"-validate", "-warning", "-a", Jpg}).out;
  EXPECT_EQ(Validate.find("Warning"), std::string::npos) << Validate;
}

// The rows of a JPEG's compressed data (component order, bits per pixel,
// pixel size) stay out of a TIFF page, which EXIF does not allow them in,
// and come back with a Save as JPEG; a TIFF page's EXIF directory saved as
// JPEG gains the rows a JPEG's EXIF must hold where it had none, its colour
// space uncalibrated beside a profile of other colours than sRGB's. Each
// file written passes exiftool's validation.
TEST(SaveCarry, RowsOfTheTargetFormat) {
  lmrtest::TempDir D;
  const Bytes Version{'0', '2', '3', '1'}, Components{1, 2, 3, 0};
  const std::string Jpeg = JpegWith(
      D, "camera", {{0xE1, ExifPayload({Ascii(271, "Maker"), Short(274, 1), Rationals(282, 5, {{72, 1}}),
                                        Rationals(283, 5, {{72, 1}}), Short(296, 2), Short(531, 1),
                                        Dir(34665, {{36864, 7, 4, Version, {}}, {37121, 7, 4, Components, {}},
                                                    Rationals(37122, 5, {{4, 1}}), {40960, 7, 4, {'0', '1', '0', '0'}, {}},
                                                    Short(40961, 1), {40962, 4, 1, Le32(48), {}},
                                                    {40963, 4, 1, Le32(32), {}}, Rationals(33434, 5, {{1, 60}})})})}});
  const auto Clean = [](const std::string& File) {
    const std::string V = lmrtest::RunTool("/usr/bin/exiftool", {"-validate", "-warning", "-a", File}).out;
    EXPECT_EQ(V.find("Warning"), std::string::npos) << File << "\n" << V;
  };
  const auto Has = [](const std::map<std::string, TStored>& Rows, const std::string& R) { return Rows.count(R) > 0; };

  // JPEG to TIFF and back.
  const std::string Tif = D.file("camera.tif"), Back = D.file("back.jpg");
  TSaved S = SaveAs(Jpeg, Tif);
  ASSERT_TRUE(S.Ok) << S.Why;
  auto Rows = StoredRows(Tif);
  for (const char* R : {"ExifIFD:37121", "ExifIFD:37122", "ExifIFD:40962", "ExifIFD:40963"})
    EXPECT_FALSE(Has(Rows, R)) << R << " is written into a TIFF page";
  for (const char* R : {"ExifIFD:36864", "ExifIFD:40960", "ExifIFD:40961", "ExifIFD:33434", "IFD0:271"})
    EXPECT_TRUE(Has(Rows, R)) << R << " is lost";
  Clean(Tif);
  S = SaveAs(Tif, Back);
  ASSERT_TRUE(S.Ok) << S.Why;
  Rows = StoredRows(Back);
  ASSERT_TRUE(Has(Rows, "ExifIFD:37121") && Has(Rows, "ExifIFD:40962"));
  EXPECT_EQ(Rows.at("ExifIFD:37121").Value, Components);
  EXPECT_EQ(Rows.at("ExifIFD:40962").Value, Le32(48));
  EXPECT_EQ(Rows.at("ExifIFD:36864").Value, Version) << "the file's version is kept";
  Clean(Back);

  // A TIFF page whose EXIF directory holds an exposure time alone, with and
  // without a profile of other colours.
  const Bytes Adobe = lmrtest::ReadFileBytes("/usr/share/color/icc/compatibleWithAdobeRGB1998.icc");
  ASSERT_FALSE(Adobe.empty());
  struct TCase {
    const char* Name;
    bool Profile;
    uint16_t ColorSpace;
  };
  for (const TCase& C : {TCase{"sRGB", false, 1}, TCase{"a profile of other colours", true, 0xFFFF}}) {
    SCOPED_TRACE(C.Name);
    std::vector<TRow> Page = {Short(256, 8), Short(257, 4), Short(258, 8), Short(259, 1), Short(262, 1),
                              {273, 4, 1, {}, {}}, Short(277, 1), Short(278, 4), {279, 4, 1, Le32(32), {}},
                              Rationals(282, 5, {{300, 1}}), Rationals(283, 5, {{300, 1}}), Short(296, 2),
                              Ascii(271, "Scanner maker"), Dir(34665, {Rationals(33434, 5, {{1, 125}})})};
    if (C.Profile) Page.push_back({34675, 7, uint32_t(Adobe.size()), Adobe, {}});
    Bytes B = TTiffMaker().Build(Page);
    const uint32_t StripAt = uint32_t(B.size());
    B.resize(B.size() + 32, 0x80);
    for (size_t i = 0, N = IEGetLE16(&B[8]); i < N; ++i)
      if (IEGetLE16(&B[10 + 12 * i]) == 273) IEPutLE32(&B[10 + 12 * i + 8], StripAt);
    const std::string Page1 = D.file(std::string("page-") + (C.Profile ? "icc" : "srgb") + ".tif");
    lmrtest::WriteFileBytes(Page1, B);
    const std::string Out = Page1 + ".jpg";
    S = SaveAs(Page1, Out);
    ASSERT_TRUE(S.Ok) << S.Why;
    Rows = StoredRows(Out);
    for (const char* R : {"IFD0:531", "ExifIFD:36864", "ExifIFD:37121", "ExifIFD:40960", "ExifIFD:40961",
                          "ExifIFD:40962", "ExifIFD:40963", "ExifIFD:33434"})
      ASSERT_TRUE(Has(Rows, R)) << R << " is missing";
    EXPECT_EQ(Rows.at("ExifIFD:40961").Value, Le16(C.ColorSpace));
    EXPECT_EQ(Rows.at("ExifIFD:40962").Value, Le32(8));
    Clean(Out);
  }

  // An EXIF directory made by an edit of a JPEG that has none, beside a
  // profile of other colours: uncalibrated too.
  Bytes Icc{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  Icc.insert(Icc.end(), Adobe.begin(), Adobe.end());
  const std::string Edited = JpegWith(D, "icc", {{0xE2, Icc}});
  TDerorIrIO IO;
  ASSERT_TRUE(IO.ParamsFromFile(Edited, false)) << IO.LastError();
  IO.Params().EXIF_HasEXIFData = true;
  IO.Params().EXIF_DateTimeOriginal = "2021:02:03 04:05:06";
  ASSERT_TRUE(IO.InjectJpegEXIF(Edited)) << IO.LastError();
  Rows = StoredRows(Edited);
  ASSERT_TRUE(Has(Rows, "ExifIFD:40961") && Has(Rows, "ExifIFD:36867"));
  EXPECT_EQ(Rows.at("ExifIFD:40961").Value, Le16(0xFFFF));
}

// A JPEG whose XMP continues in extension segments: a Save as TIFF, which
// holds the main packet only, says that the extension was left out.
TEST(SaveCarry, ExtendedXmpLeftOutIsSaid) {
  lmrtest::TempDir D;
  const std::string Guid = "0123456789ABCDEF0123456789ABCDEF";
  const std::string Main = "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') +
                           "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                           "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
                           "xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmpNote:HasExtendedXMP='" +
                           Guid + "'/></rdf:RDF></x:xmpmeta>";
  const std::string Packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                             "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
                             "xmlns:dc='http://purl.org/dc/elements/1.1/' dc:source='depth map'/></rdf:RDF></x:xmpmeta>";
  std::string Ext = "http://ns.adobe.com/xmp/extension/" + std::string(1, '\0') + Guid;
  const Bytes Len = {uint8_t(Packet.size() >> 24), uint8_t(Packet.size() >> 16), uint8_t(Packet.size() >> 8),
                     uint8_t(Packet.size())};
  Ext.append(Len.begin(), Len.end());
  Ext.append(4, '\0');  // offset 0
  Ext += Packet;
  const std::string Src = JpegWith(D, "extxmp", {{0xE1, Bytes(Main.begin(), Main.end())},
                                                 {0xE1, Bytes(Ext.begin(), Ext.end())}});
  const TSaved S = SaveAs(Src, D.file("extxmp.tif"));
  ASSERT_TRUE(S.Ok) << S.Why;
  EXPECT_NE(Joined(S.Warnings).find("extended XMP (" + std::to_string(Ext.size() - 35) + " bytes in 1 APP1"),
            std::string::npos)
      << Joined(S.Warnings);
  // A Save as JPEG keeps the segment, and says nothing.
  const TSaved J = SaveAs(Src, D.file("extxmp.jpg"));
  ASSERT_TRUE(J.Ok) << J.Why;
  EXPECT_EQ(Joined(J.Warnings).find("extended XMP"), std::string::npos) << Joined(J.Warnings);
}

// A JFIF header's thumbnail (uncoded samples of the old picture) is not
// written by a Save into either target; the Save says so, with its size,
// and a file without one draws no such word.
TEST(SaveCarry, JfifThumbnailLeftOutIsSaid) {
  lmrtest::TempDir D;
  Bytes Jfif = {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 20, 10};
  for (int i = 0; i < 20 * 10 * 3; ++i) Jfif.push_back(uint8_t(i * 7));
  const std::string Src = JpegWith(D, "jfifthumb", {{0xE0, Jfif}});
  const std::string Plain = JpegWith(D, "nothumb", {});
  for (const char* Ext : {"jpg", "tif"}) {
    const TSaved S = SaveAs(Src, D.file(std::string("out.") + Ext));
    ASSERT_TRUE(S.Ok) << Ext << ": " << S.Why;
    EXPECT_NE(Joined(S.Warnings).find("the 20 x 10 thumbnail of the JFIF header was not written"), std::string::npos)
        << Ext << ": " << Joined(S.Warnings);
    const TSaved P = SaveAs(Plain, D.file(std::string("plain.") + Ext));
    ASSERT_TRUE(P.Ok) << Ext << ": " << P.Why;
    EXPECT_EQ(Joined(P.Warnings).find("JFIF"), std::string::npos) << Ext << ": " << Joined(P.Warnings);
  }
}

// Geotagging a JPEG whose GPS pointer is stored as a text: the damaged row
// is replaced by a GPS directory holding the position, a warning says so,
// and no row is read from the bytes the text held (no version 0.0.0.0, no
// time stamp 00:00:00).
TEST(SaveCarry, GeotagReplacesADamagedGpsPointer) {
  lmrtest::TempDir D;
  const std::string F = JpegWith(
      D, "gps-pointer-string", {{0xE1, ExifPayload({Ascii(271, "Maker"), Short(274, 1), {34853, 2, 4, {'a', 'b', 'c', 0}, {}}})}});
  TDerorIrIO IO;
  ASSERT_TRUE(IO.ParamsFromFile(F, false)) << IO.LastError();
  IO.Params().SetEXIF_GPSLatitude(48.8584);
  IO.Params().SetEXIF_GPSLongitude(2.2945);
  ASSERT_TRUE(IO.InjectJpegEXIF(F)) << IO.LastError();
  EXPECT_NE(Joined(IO.LastWarnings()).find("GPS directory pointer is damaged (type 2"), std::string::npos)
      << Joined(IO.LastWarnings());
  const std::string Gps = ExifTool({"-a", "-G1", "-s", "-n", "-GPS:all", F});
  EXPECT_NE(Gps.find("GPSLatitude                     : 48.8584"), std::string::npos) << Gps;
  EXPECT_NE(Gps.find("GPSLongitude                    : 2.2945"), std::string::npos) << Gps;
  EXPECT_EQ(Gps.find("GPSTimeStamp"), std::string::npos) << Gps;
  EXPECT_EQ(Gps.find("0 0 0 0"), std::string::npos) << Gps;
  const std::string Validate = lmrtest::RunTool("/usr/bin/exiftool", {"-validate", "-warning", "-a", F}).out;
  EXPECT_EQ(Validate.find("Wrong format"), std::string::npos) << Validate;
}

// A row a Save would lose is named in the refusal with what keeps it: the
// writer made to drop PrintIM (through the test seam) from a JPEG's Save as
// TIFF.
TEST(SaveCarry, RefusalNamesTheRowAndWhatKeepsIt) {
  lmrtest::TempDir D;
  IERewriteDamageHook = [](std::vector<uint8_t>& B) {
    // The new TIFF's IFD0 (little-endian): PrintIM renamed, so it is gone.
    const uint32_t Ifd = IEGetLE32(&B[4]);
    for (uint16_t i = 0, N = IEGetLE16(&B[Ifd]); i < N; ++i)
      if (IEGetLE16(&B[Ifd + 2 + 12 * i]) == 50341) IEPutLE16(&B[Ifd + 2 + 12 * i], 50342);
  };
  const TSaved S = SaveAs(lmrtest::FixturePath("lossless/printim.jpg"), D.file("o.tif"));
  IERewriteDamageHook = nullptr;
  EXPECT_FALSE(S.Ok);
  EXPECT_NE(S.Why.find("would drop PrintIM (50341) of "), std::string::npos) << S.Why;
  EXPECT_NE(S.Why.find("a Save as JPEG keeps it"), std::string::npos) << S.Why;
  EXPECT_FALSE(fs::exists(D.file("o.tif")));
}
