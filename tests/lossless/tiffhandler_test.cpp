// The TIFF page and tag editor and page deletion, checked with libtiff's
// tools, ImageMagick and exiftool on files made at run time.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "../jpeg/jpeghelpers.h"
#include "codecs/tiff/tiffhandler.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlstreams.h"

using namespace jpegtest;
namespace fs = std::filesystem;

namespace {

// Little-endian TIFF builder for hand-made structures: entries of one
// directory with values inline or at given offsets.
struct TRawEntry {
  uint16_t Code, Type;
  uint32_t Count, Value;
};

void PutDir(std::vector<uint8_t>& B, uint32_t At, const std::vector<TRawEntry>& L) {
  if (B.size() < At + 2 + L.size() * 12 + 4) B.resize(At + 2 + L.size() * 12 + 4, 0);
  IEPutLE16(&B[At], uint16_t(L.size()));
  for (size_t i = 0; i < L.size(); ++i) {
    uint8_t* p = &B[At + 2 + i * 12];
    IEPutLE16(p, L[i].Code);
    IEPutLE16(p + 2, L[i].Type);
    IEPutLE32(p + 4, L[i].Count);
    if (L[i].Type == 3 && L[i].Count == 1) IEPutLE16(p + 8, uint16_t(L[i].Value)); else IEPutLE32(p + 8, L[i].Value);
  }
}

std::vector<uint8_t> Header() { return {'I', 'I', 42, 0, 8, 0, 0, 0}; }

// A TIFF of Pages pictures of different sizes, through ImageMagick, then
// tiffcp with Args (byte order, tiles, compression) when given.
std::string MakeTiff(const lmrtest::TempDir& D, const std::string& Name, int Pages,
                     const std::vector<std::string>& Args = {}) {
  std::vector<std::string> A;
  for (int p = 0; p < Pages; ++p) {
    const std::string Ppm = D.file(Name + std::to_string(p) + ".ppm");
    WritePicture(Ppm, 40 + 8 * p, 30 + 5 * p);
    A.push_back(Ppm);
  }
  const std::string Plain = D.file(Name + "_plain.tif"), Out = D.file(Name + ".tif");
  A.insert(A.end(), {"-compress", "none", Plain});
  lmrtest::RunToolOk("/usr/bin/convert", A);
  if (Args.empty()) {
    fs::rename(Plain, Out);
  } else {
    std::vector<std::string> T = Args;
    T.insert(T.end(), {Plain, Out});
    lmrtest::RunToolOk("tiffcp", T);
  }
  return Out;
}

TRgba PageOf(const std::string& File, int Page) {
  return PnmToRgba(
      lmrtest::RunToolOk("/usr/bin/convert", {File + "[" + std::to_string(Page) + "]", "-depth", "8", "ppm:-"}).out);
}

int PageCount(const std::string& File) {
  TIETIFFHandler H;
  EXPECT_TRUE(H.ReadFile(File)) << H.LastReason();
  return H.GetPagesCount();
}

// tiffinfo -D reads every directory and strip without a complaint (beyond
// those it has about Source, e.g. libtiff not knowing the Interoperability
// pointer inside an EXIF directory).
::testing::AssertionResult TiffinfoClean(const std::string& File, const std::string& Source = {}) {
  const lmrtest::ToolResult R = lmrtest::RunTool("tiffinfo", {"-D", File});
  const std::string Known = Source.empty() ? std::string() : lmrtest::RunTool("tiffinfo", {"-D", Source}).err;
  if (R.exitCode != 0 || (R.err != Known && (R.err.find("Error") != std::string::npos ||
                                             R.err.find("Warning") != std::string::npos)))
    return ::testing::AssertionFailure() << "tiffinfo: " << R.err;
  return ::testing::AssertionSuccess();
}

std::string Exif(const std::string& File, const std::string& Tag) {
  std::string S = lmrtest::RunToolOk("/usr/bin/exiftool", {"-n", "-s3", "-" + Tag, File}).out;
  while (!S.empty() && S.back() == '\n') S.pop_back();
  return S;
}

struct TFixture {
  const char* Name;
  std::vector<std::string> Tiffcp;
};

const TFixture kFixtures[] = {
    {"plain", {}},
    {"bigendian", {"-B"}},
    {"tiled", {"-t", "-w", "16", "-l", "16"}},
    {"lzw", {"-c", "lzw", "-r", "7"}},
    {"jpeg", {"-c", "jpeg"}},
};

// Read and written back whole, every kind of file keeps its pages' pixels
// and reads cleanly.
TEST(TiffHandler, RoundTripKeepsPixels) {
  lmrtest::TempDir D;
  for (const TFixture& F : kFixtures) {
    const std::string Src = MakeTiff(D, F.Name, 3, F.Tiffcp), Out = D.file(std::string(F.Name) + "_out.tif");
    TIETIFFHandler H;
    ASSERT_TRUE(H.ReadFile(Src)) << F.Name << ": " << H.LastReason();
    EXPECT_EQ(H.GetPagesCount(), 3);
    EXPECT_EQ(H.LittleEndian(), std::string(F.Name) != "bigendian");
    H.WriteFile(Out);
    EXPECT_TRUE(TiffinfoClean(Out)) << F.Name;
    for (int p = 0; p < 3; ++p) EXPECT_TRUE(SamePicture(PageOf(Out, p), PageOf(Src, p))) << F.Name << " page " << p;
    // Writing one page gives a one-page file of that page.
    H.WriteFile(Out, 1);
    EXPECT_EQ(PageCount(Out), 1);
    EXPECT_TRUE(SamePicture(PageOf(Out, 0), PageOf(Src, 1))) << F.Name;
  }
}

// Deleting pages keeps the others' pixels, in order; the count is returned.
TEST(TiffHandler, DeletePages) {
  lmrtest::TempDir D;
  for (const TFixture& F : kFixtures) {
    const std::string Src = MakeTiff(D, F.Name, 3, F.Tiffcp), Work = D.file("work.tif");
    struct {
      std::vector<int32_t> Delete;
      std::vector<int> Kept;
    } Cases[] = {{{0}, {1, 2}}, {{1}, {0, 2}}, {{0, 2}, {1}}, {{2, 7}, {0, 1}}};
    for (const auto& C : Cases) {
      TMemoryStream M;
      M.LoadFromFile(Src);
      M.SetPosition(0);
      EXPECT_EQ(DeleteTiffPages(M, C.Delete), int32_t(C.Kept.size())) << F.Name;
      M.SaveToFile(Work);
      EXPECT_TRUE(TiffinfoClean(Work)) << F.Name;
      for (size_t i = 0; i < C.Kept.size(); ++i)
        EXPECT_TRUE(SamePicture(PageOf(Work, int(i)), PageOf(Src, C.Kept[i]))) << F.Name << " kept " << C.Kept[i];
    }
  }
}

// The only page deleted leaves a bare header with no directory; a stream
// that is not TIFF answers 0 and stays as it was.
TEST(TiffHandler, DeleteOnlyPageAndNonTiff) {
  lmrtest::TempDir D;
  TMemoryStream M;
  M.LoadFromFile(MakeTiff(D, "one", 1));
  M.SetPosition(0);
  EXPECT_EQ(DeleteTiffPage(M, 0), 0);
  ASSERT_EQ(M.Size(), 8);
  EXPECT_EQ(IEGetLE32(M.Memory() + 4), 0u);
  TMemoryStream Other;
  Other.WriteBuffer("GIF89a-not-a-tiff", 17);
  Other.SetPosition(0);
  EXPECT_EQ(DeleteTiffPage(Other, 0), 0);
  EXPECT_EQ(Other.Size(), 17);
}

// EXIF and GPS directories move with their data when a page before them is
// rewritten, and the free-space list is not carried over.
TEST(TiffHandler, SubDirectoriesMoveWithTheirData) {
  lmrtest::TempDir D;
  const std::string Src = MakeTiff(D, "exif", 2);
  lmrtest::RunToolOk("/usr/bin/exiftool", {"-q", "-overwrite_original", "-Make=Maker", "-ExposureTime=1/250",
                                           "-GPSLatitude=48.5", "-GPSLatitudeRef=N", "-InteropIndex=R98", Src});
  TMemoryStream M;
  M.LoadFromFile(Src);
  M.SetPosition(0);
  ASSERT_EQ(DeleteTiffPage(M, 1), 1);
  const std::string Out = D.file("out.tif");
  M.SaveToFile(Out);
  EXPECT_TRUE(TiffinfoClean(Out, Src));
  EXPECT_EQ(Exif(Out, "Make"), "Maker");
  EXPECT_EQ(Exif(Out, "ExposureTime"), "0.004");
  EXPECT_EQ(Exif(Out, "GPSLatitude"), "48.5");
  EXPECT_EQ(Exif(Out, "InteropIndex"), "R98");
  auto Validate = [](const std::string& F) {
    return lmrtest::RunToolOk("/usr/bin/exiftool", {"-validate", "-warning", "-a", "-s3", F}).out;
  };
  EXPECT_EQ(Validate(Out), Validate(Src));
}

// A hand-built page whose SubIFDs hold a reduced image with its own strip:
// the sub-image survives a rewrite.
std::vector<uint8_t> TiffWithSubIfd() {
  std::vector<uint8_t> B = Header();
  auto Dir = [&](uint32_t At, uint32_t W, uint32_t StripAt, uint32_t SubAt) {
    std::vector<TRawEntry> L = {{256, 3, 1, W}, {257, 3, 1, 1}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                                {273, 4, 1, StripAt}, {277, 3, 1, 1}, {278, 3, 1, 1}, {279, 4, 1, W}};
    if (SubAt != 0) L.push_back({330, 4, 1, SubAt});
    PutDir(B, At, L);
  };
  Dir(8, 4, 300, 150);
  Dir(150, 2, 310, 0);
  B.resize(320, 0);
  const uint8_t Main[4] = {10, 20, 30, 40}, Sub[2] = {77, 88};
  std::copy(Main, Main + 4, B.begin() + 300);
  std::copy(Sub, Sub + 2, B.begin() + 310);
  return B;
}

TEST(TiffHandler, SubIfdImagesSurvive) {
  lmrtest::TempDir D;
  const std::vector<uint8_t> Src = TiffWithSubIfd();
  TIEMemStream In(Src.data(), int64_t(Src.size()));
  TIETIFFHandler H;
  ASSERT_TRUE(H.ReadStream(In)) << H.LastReason();
  // Move things about: a page inserted before it, then deleted again.
  H.InsertPage(0);
  H.SetValue(0, 305, ttAscii, std::string("empty page"));
  H.DeletePage(0);
  const std::string Out = D.file("sub.tif");
  H.WriteFile(Out);
  EXPECT_TRUE(TiffinfoClean(Out));
  const std::string Dump = lmrtest::RunToolOk("/usr/bin/exiftool", {"-a", "-G1", "-s", "-SubIFD:ImageWidth", Out}).out;
  EXPECT_NE(Dump.find("ImageWidth"), std::string::npos) << Dump;
  TIETIFFHandler Back;
  ASSERT_TRUE(Back.ReadFile(Out));
  const TIETIFFDir* P = Back.Page(0);
  ASSERT_NE(P, nullptr);
  const int32_t Sub = Back.FindTag(0, 330);
  ASSERT_GE(Sub, 0);
  const TIETIFFEntry& S = P->Entries[size_t(Sub)];
  ASSERT_EQ(S.SubDirs.size(), 1u);
  bool Found = false;
  for (const TIETIFFEntry& E : S.SubDirs[0].Entries)
    if (E.Code == 273) Found = E.Blocks.size() == 1 && E.Blocks[0] == std::vector<uint8_t>{77, 88};
  EXPECT_TRUE(Found);
}

// Tag values as stored and read back.
TEST(TiffHandler, TagValues) {
  TIETIFFHandler H;
  const int32_t P = H.InsertPage(-1);
  ASSERT_TRUE(H.SetValue(P, 282, ttRational, 2.54));
  const int32_t R = H.FindTag(P, 282);
  EXPECT_EQ(IEGetLE32(H.GetValueRAW(P, R, 0)), 25400u);
  EXPECT_EQ(IEGetLE32(H.GetValueRAW(P, R, 0) + 4), 10000u);
  EXPECT_DOUBLE_EQ(H.GetFloat(P, R, 0), 2.54);
  ASSERT_TRUE(H.SetValue(P, 305, ttAscii, std::string("abc")));
  EXPECT_EQ(H.GetTagLengthInBytes(P, H.FindTag(P, 305)), 4);
  ASSERT_TRUE(H.SetValue(P, 305, ttAscii, std::string("abcde")));  // replaces
  EXPECT_EQ(H.GetTagsCount(P), 2);
  EXPECT_EQ(H.GetTagLengthInBytes(P, H.FindTag(P, 305)), 6);
  EXPECT_EQ(H.GetString(P, H.FindTag(P, 305)), "abcde");
  const uint8_t AB[4] = {'A', 'B', 0, 0};
  ASSERT_TRUE(H.SetValueRAW(P, 270, ttAscii, 4, AB));
  EXPECT_EQ(H.GetString(P, H.FindTag(P, 270)), "AB");
  ASSERT_TRUE(H.SetValue(P, 700, ttSShort, int64_t(-5)));
  EXPECT_EQ(H.GetInteger(P, H.FindTag(P, 700), 0), -5);
  EXPECT_EQ(std::get<int64_t>(H.GetValue(P, H.FindTag(P, 700), 0)), -5);
  EXPECT_EQ(TIETIFFHandler::GetTagDescription(305), "Software");
  EXPECT_EQ(TIETIFFHandler::GetTagDescription(999), "Unknown");
  // Refused: a type outside 1..13, a rational that cannot hold the value,
  // offsets and sub-directory tags, pages that do not exist.
  EXPECT_FALSE(H.SetValue(P, 900, TIETagType(14), int64_t(1)));
  EXPECT_FALSE(H.SetValue(P, 283, ttRational, 1e12));
  EXPECT_FALSE(H.SetValue(P, 273, ttLong, int64_t(8)));
  EXPECT_FALSE(H.SetValue(P, 34665, ttLong, int64_t(8)));
  EXPECT_FALSE(H.SetValue(5, 305, ttAscii, std::string("x")));
  EXPECT_EQ(H.GetTagsCount(-1), 0);
  EXPECT_EQ(H.GetTagCode(0, 99), -1);
  EXPECT_EQ(H.GetValueRAW(0, 0, 99), nullptr);
}

TEST(TiffHandler, ChangeTagCodeKeepsStructuralTags) {
  lmrtest::TempDir D;
  TIETIFFHandler H;
  ASSERT_TRUE(H.ReadFile(MakeTiff(D, "codes", 1)));
  const int32_t S = H.FindTag(0, 273);
  H.ChangeTagCode(0, S, 999);
  EXPECT_EQ(H.GetTagCode(0, S), 273);
  const int32_t W = H.FindTag(0, 256);
  H.ChangeTagCode(0, W, 273);  // would make a second offsets tag
  EXPECT_EQ(H.GetTagCode(0, W), 256);
}

// A big-endian file is written back big-endian with sorted directories, and
// pages of the other byte order are converted when inserted.
TEST(TiffHandler, ByteOrders) {
  lmrtest::TempDir D;
  const std::string BE = MakeTiff(D, "be", 1, {"-B"}), LE = MakeTiff(D, "le", 1);
  TIETIFFHandler H;
  ASSERT_TRUE(H.ReadFile(BE));
  ASSERT_TRUE(H.InsertTIFFFile(LE, -1));
  ASSERT_TRUE(H.SetValue(1, 305, ttAscii, std::string("converted")));
  const std::string Out = D.file("mixed.tif");
  H.WriteFile(Out);
  EXPECT_EQ(lmrtest::ReadFileBytes(Out)[0], 'M');
  EXPECT_TRUE(TiffinfoClean(Out));
  EXPECT_TRUE(SamePicture(PageOf(Out, 0), PageOf(BE, 0)));
  EXPECT_TRUE(SamePicture(PageOf(Out, 1), PageOf(LE, 0)));
  const std::string Dump = lmrtest::RunToolOk("tiffdump", {Out}).out;
  EXPECT_NE(Dump.find("converted"), std::string::npos);
}

// Broken files are refused whole, with the guard that fired named.
TEST(TiffHandler, BrokenFilesAreRefused) {
  const std::vector<uint8_t> Good = TiffWithSubIfd();
  auto With = [&](std::function<void(std::vector<uint8_t>&)> Edit) {
    std::vector<uint8_t> B = Good;
    Edit(B);
    return B;
  };
  struct {
    const char* Name;
    std::vector<uint8_t> Bytes;
    const char* Reason;
  } Rows[] = {
      {"not TIFF", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, "\"II\" or \"MM\""},
      {"short", {'I', 'I', 42}, "shorter than a TIFF header"},
      {"BigTIFF", {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}, "BigTIFF"},
      {"first directory outside", With([](auto& B) { IEPutLE32(&B[4], 5000); }), "outside the file"},
      {"page links to itself", With([](auto& B) { IEPutLE32(&B[8 + 2 + 10 * 12], 8); }), "loop"},
      {"sub-directory points back at the page", With([](auto& B) { IEPutLE32(&B[8 + 2 + 9 * 12 + 8], 8); }), "loop"},
      {"strip outside the file", With([](auto& B) { IEPutLE32(&B[8 + 2 + 5 * 12 + 8], 319); }), "outside the file"},
      {"strip without byte counts", With([](auto& B) { IEPutLE16(&B[8 + 2 + 8 * 12], 280); }), "byte counts"},
      {"directory cut short", With([](auto& B) { B.resize(100); }), "cut short"},
      {"value outside the file", With([](auto& B) {
         IEPutLE16(&B[8 + 2 + 2 * 12 + 2], 4);  // BitsPerSample as 2 LONGs at offset 9999
         IEPutLE32(&B[8 + 2 + 2 * 12 + 4], 2);
         IEPutLE32(&B[8 + 2 + 2 * 12 + 8], 9999);
       }), "outside the file"},
  };
  for (auto& R : Rows) {
    TIEMemStream S(R.Bytes.data(), int64_t(R.Bytes.size()));
    TIETIFFHandler H;
    EXPECT_FALSE(H.ReadStream(S)) << R.Name;
    EXPECT_NE(H.LastReason().find(R.Reason), std::string::npos) << R.Name << ": " << H.LastReason();
    EXPECT_EQ(H.GetPagesCount(), 0) << R.Name;
    TMemoryStream M;
    M.WriteBuffer(R.Bytes.data(), int64_t(R.Bytes.size()));
    M.SetPosition(0);
    if (R.Bytes.size() >= 2 && R.Bytes[0] == R.Bytes[1] && (R.Bytes[0] == 'I' || R.Bytes[0] == 'M')) {
      EXPECT_THROW(DeleteTiffPage(M, 0), EIEException) << R.Name;
    }
    EXPECT_EQ(M.Bytes(), R.Bytes) << R.Name;
  }
}

// Sub-directories nested deeper than the limits record allows are refused
// without recursing further.
TEST(TiffHandler, DeepNestingIsBounded) {
  std::vector<uint8_t> B(8, 0);
  B[0] = B[1] = 'I';
  IEPutLE16(&B[2], 42);
  IEPutLE32(&B[4], 8);
  const int Levels = 200;
  for (int i = 0; i < Levels; ++i) {
    const uint32_t At = uint32_t(B.size());
    B.resize(At + 2 + 12 + 4, 0);
    IEPutLE16(&B[At], 1);
    IEPutLE16(&B[At + 2], 34665);
    IEPutLE16(&B[At + 4], 4);
    IEPutLE32(&B[At + 6], 1);
    IEPutLE32(&B[At + 10], At + 18);
  }
  B.resize(B.size() + 6, 0);
  TIEMemStream S(B.data(), int64_t(B.size()));
  TIETIFFHandler H;
  EXPECT_FALSE(H.ReadStream(S));
  EXPECT_NE(H.LastReason().find("nest"), std::string::npos) << H.LastReason();
}

}  // namespace

namespace {

// Every TIFF of the shared corpus that libtiff reads without a complaint is
// accepted whole (BigTIFF aside), and written back it shows the same first
// page.
TEST(TiffHandler, CorpusFilesRoundTrip) {
  const std::string Root = lmrtest::CorpusPath("");
  if (!fs::exists(Root)) GTEST_SKIP() << "no corpus at " << Root;
  lmrtest::TempDir D;
  int Checked = 0;
  for (const auto& E : fs::recursive_directory_iterator(Root)) {
    const std::string F = E.path().string();
    const std::string Ext = E.path().extension().string();
    if (!E.is_regular_file() || (Ext != ".tif" && Ext != ".tiff")) continue;
    const lmrtest::ToolResult Info = lmrtest::RunTool("tiffinfo", {"-D", F});
    if (Info.exitCode != 0 || !Info.err.empty()) continue;
    TIETIFFHandler H;
    if (!H.ReadFile(F)) {
      // BigTIFF is refused by design (it cannot be rewritten as classic TIFF).
      if (H.LastReason().find("BigTIFF") == std::string::npos) ADD_FAILURE() << F << ": " << H.LastReason();
      continue;
    }
    const std::string Out = D.file("out.tif");
    H.WriteFile(Out);
    const lmrtest::ToolResult A = lmrtest::RunTool("/usr/bin/convert", {F + "[0]", "-depth", "8", "ppm:-"});
    if (A.exitCode != 0) continue;
    const lmrtest::ToolResult B = lmrtest::RunTool("/usr/bin/convert", {Out + "[0]", "-depth", "8", "ppm:-"});
    EXPECT_EQ(B.exitCode, 0) << F << ": " << B.err;
    EXPECT_TRUE(A.out == B.out) << F;
    ++Checked;
  }
  EXPECT_GT(Checked, 0);
}

}  // namespace

namespace {

uint32_t TagValue(const std::vector<uint8_t>& T, uint32_t Dir, uint16_t Code) {
  const uint16_t N = IEGetLE16(&T[Dir]);
  for (uint16_t i = 0; i < N; ++i)
    if (IEGetLE16(&T[Dir + 2 + i * 12]) == Code) return IEGetLE32(&T[Dir + 2 + i * 12 + 8]);
  return 0;
}

// An old-style JPEG page whose interchange block holds the scan: written
// with a StripOffsets (LONG) that points at the scan inside the moved block.
TEST(TiffHandler, OldJpegStripsPointIntoTheBlock) {
  lmrtest::TempDir D;
  const std::vector<uint8_t> Jpeg = lmrtest::ReadFileBytes(MakeJpeg(D, "old", 16, 16, {"-grayscale"}));
  size_t Sos = 0;
  while (Sos + 1 < Jpeg.size() && !(Jpeg[Sos] == 0xFF && Jpeg[Sos + 1] == 0xDA)) ++Sos;
  std::vector<uint8_t> B = Header();
  const uint32_t Blob = 200;
  PutDir(B, 8, {{256, 3, 1, 16}, {257, 3, 1, 16}, {258, 3, 1, 8}, {259, 3, 1, 6}, {262, 3, 1, 1},
                {273, 4, 1, uint32_t(Blob + Sos)}, {277, 3, 1, 1}, {279, 4, 1, uint32_t(Jpeg.size() - Sos)},
                {513, 4, 1, Blob}, {514, 4, 1, uint32_t(Jpeg.size())}});
  B.resize(Blob, 0);
  B.insert(B.end(), Jpeg.begin(), Jpeg.end());
  TIEMemStream In(B.data(), int64_t(B.size()));
  TIETIFFHandler H;
  ASSERT_TRUE(H.ReadStream(In)) << H.LastReason();
  H.SetValue(0, 305, ttAscii, std::string("a longer software name that moves the data"));
  const std::vector<uint8_t> Out = H.WriteBytes();
  const uint32_t Dir = IEGetLE32(&Out[4]);
  const uint32_t NewBlob = TagValue(Out, Dir, 513);
  ASSERT_NE(NewBlob, Blob);
  EXPECT_EQ(TagValue(Out, Dir, 273), NewBlob + Sos);
  EXPECT_TRUE(std::equal(Jpeg.begin(), Jpeg.end(), Out.begin() + NewBlob));
}

// Uncompressed YCbCr in subsampled units takes H * V + 2 bytes for each
// H x V pixels, not three bytes a pixel: a strip that ends the file is
// carried whole by its own length (it was refused as lying past the end,
// its length taken for twice what it holds). Absent subsampling is 2 x 2.
TEST(TiffHandler, SubsampledYCbCrStripsAreCarriedByTheirUnits) {
  struct {
    uint16_t H, V;
    bool Tag;
    uint32_t W, Rows, Bytes;  // the strip: units across x unit rows x unit bytes
  } rows[] = {
      {2, 2, true, 10, 7, 5 * 4 * 6},  {4, 2, true, 10, 7, 3 * 4 * 10}, {2, 1, true, 9, 3, 5 * 3 * 4},
      {1, 1, true, 4, 3, 4 * 3 * 3},   {2, 2, false, 8, 8, 4 * 4 * 6},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.H << " x " << r.V << (r.Tag ? "" : " (no tag)"));
    std::vector<uint8_t> B = Header();
    const uint32_t Strip = 200;
    std::vector<TRawEntry> L = {{256, 3, 1, r.W},  {257, 3, 1, r.Rows}, {258, 3, 1, 8},
                                {259, 3, 1, 1},    {262, 3, 1, 6},      {273, 4, 1, Strip},
                                {277, 3, 1, 3},    {278, 3, 1, r.Rows}, {279, 4, 1, r.Bytes}};
    if (r.Tag) L.push_back({530, 3, 2, uint32_t(r.H | (r.V << 16))});
    PutDir(B, 8, L);
    B.resize(Strip, 0);
    for (uint32_t i = 0; i < r.Bytes; ++i) B.push_back(uint8_t(i * 7 + 1));
    TIEMemStream In(B.data(), int64_t(B.size()));
    TIETIFFHandler H;
    ASSERT_TRUE(H.ReadStream(In)) << H.LastReason();
    H.SetValue(0, 305, ttAscii, std::string("a software name that moves the strip"));
    const std::vector<uint8_t> Out = H.WriteBytes();
    const uint32_t Dir = IEGetLE32(&Out[4]);
    const uint32_t At = TagValue(Out, Dir, 273);
    ASSERT_NE(At, Strip);
    EXPECT_EQ(TagValue(Out, Dir, 279), r.Bytes);
    ASSERT_LE(size_t(At) + r.Bytes, Out.size());
    EXPECT_TRUE(std::equal(B.begin() + Strip, B.end(), Out.begin() + At));
  }
}

// A maker note laid out as a directory with absolute offsets into itself
// still finds its values after it moved.
TEST(TiffHandler, MakerNoteOffsetsFollowTheNote) {
  std::vector<uint8_t> B = Header();
  const uint32_t Exif = 100, Note = 200;
  PutDir(B, 8, {{256, 3, 1, 1}, {257, 3, 1, 1}, {258, 3, 1, 8}, {262, 3, 1, 1}, {273, 4, 1, 300}, {279, 4, 1, 1},
                {34665, 4, 1, Exif}});
  PutDir(B, Exif, {{37500, 7, 26, Note}});
  B.resize(Note + 26, 0);
  std::vector<uint8_t> N(26, 0);
  IEPutLE16(&N[0], 1);
  IEPutLE16(&N[2], 1);
  IEPutLE16(&N[4], 2);
  IEPutLE32(&N[6], 8);
  IEPutLE32(&N[10], Note + 18);
  std::memcpy(&N[18], "MAKERNO", 8);
  std::copy(N.begin(), N.end(), B.begin() + Note);
  B.resize(301, 0);
  TIEMemStream In(B.data(), int64_t(B.size()));
  TIETIFFHandler H;
  ASSERT_TRUE(H.ReadStream(In)) << H.LastReason();
  H.InsertPage(0);
  // A page in front moves everything behind it, beyond the note's old place.
  H.SetValue(0, 305, ttAscii, "a page in front " + std::string(400, '.'));
  const std::vector<uint8_t> Out = H.WriteBytes();
  const uint32_t Dir0 = IEGetLE32(&Out[4]);
  const uint32_t Page1 = IEGetLE32(&Out[Dir0 + 2 + 12 * IEGetLE16(&Out[Dir0])]);  // page 0's next link
  const uint32_t NewExif = TagValue(Out, Page1, 34665);
  const uint32_t NewNote = TagValue(Out, NewExif, 37500);
  ASSERT_NE(NewNote, Note);
  const uint32_t Inner = IEGetLE32(&Out[NewNote + 10]);
  EXPECT_EQ(Inner, NewNote + 18);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&Out[Inner]), 7), "MAKERNO");
}

// Pages made from images and tags saved on their own.
TEST(TiffHandler, PagesFromImagesAndTagFiles) {
  lmrtest::TempDir D;
  const std::string Jpeg = MakeJpeg(D, "page", 24, 16, {});
  TIETIFFHandler H;
  ASSERT_TRUE(H.ReadFile(MakeTiff(D, "base", 1)));
  ASSERT_TRUE(H.InsertPageAsFile(Jpeg, 0)) << H.LastReason();
  EXPECT_FALSE(H.InsertPageAsFile(D.file("missing.jpg"), 0));
  ASSERT_EQ(H.GetPagesCount(), 2);
  EXPECT_EQ(H.GetInteger(0, H.FindTag(0, 259), 0), 7);  // a JPEG stays JPEG
  const std::string Out = D.file("withpage.tif");
  H.WriteFile(Out);
  EXPECT_TRUE(TiffinfoClean(Out));
  EXPECT_LE(MaxDiff(PageOf(Out, 0), Djpeg(Jpeg)), 48);  // encoded once more, as JPEG in TIFF
  H.SaveTagToFile(1, H.FindTag(1, 273), D.file("strips.bin"));
  int64_t Total = 0;
  for (int i = 0; i < H.GetTagLength(1, H.FindTag(1, 279)); ++i) Total += H.GetInteger(1, H.FindTag(1, 279), i);
  EXPECT_EQ(int64_t(lmrtest::ReadFileBytes(D.file("strips.bin")).size()), Total);
  H.SaveTagToFile(1, H.FindTag(1, 256), D.file("width.bin"));
  EXPECT_EQ(lmrtest::ReadFileBytes(D.file("width.bin")).size(), 2u);
}

}  // namespace
