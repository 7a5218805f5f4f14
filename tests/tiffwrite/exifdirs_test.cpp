// The EXIF directories the TIFF writer makes from few values: no empty EXIF
// directory, and texts that end with their zero byte; checked with libtiff
// and exiftool.
#include <gtest/gtest.h>

#include "tiffwritehelpers.h"

using namespace tiffw;

namespace {

// tiffdump's line for Tag in the file, empty when absent.
std::string DumpLine(const std::string& Path, const std::string& Tag) {
  const std::string Out = lmrtest::RunToolOk("tiffdump", {Path}).out;
  const size_t At = Out.find(Tag);
  return At == std::string::npos ? std::string() : Out.substr(At, Out.find('\n', At) - At);
}

}  // namespace

TEST(TiffWriteExif, FewValuesMakeValidDirectories) {
  struct TRow {
    const char* Name;
    std::function<void(TIOParams&)> Set;
  } Rows[] = {
      {"position only", [](TIOParams& P) { P.SetEXIF_GPSLatitude(-33.865), P.SetEXIF_GPSLongitude(151.2094); }},
      {"main directory only", [](TIOParams& P) { P.EXIF_HasEXIFData = true, P.EXIF_Make = "Acme"; }},
  };
  auto Bmp = Pattern(ie24RGB, 8, 6);
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    const TWritten W = Write(Bmp.get(), [&R](TIOParams& P) {
      P.EXIF_ExifVersion.clear();
      P.EXIF_FlashPixVersion.clear();
      R.Set(P);
    });
    ASSERT_TRUE(W.Ok) << W.Reason;
    lmrtest::TempDir D;
    const std::string F = D.file("few.tif");
    lmrtest::WriteFileBytes(F, W.Bytes);
    ExpectLibtiffClean(F);
    // libtiff refuses a directory without entries: an EXIF pointer must
    // lead to at least one.
    const std::string Exif = DumpLine(F, "34665 (0x8769)");
    if (!Exif.empty()) {
      const size_t Off = std::stoul(Exif.substr(Exif.find('<') + 1));
      ASSERT_LT(Off + 1, W.Bytes.size());
      EXPECT_GT(W.Bytes[Off] | W.Bytes[Off + 1] << 8, 0) << Exif;
    }
    const std::string Validate = lmrtest::RunToolOk("/usr/bin/exiftool", {"-validate", "-warning", "-a", F}).out;
    EXPECT_EQ(Validate.find("zero"), std::string::npos) << Validate;
    EXPECT_EQ(Validate.find("empty"), std::string::npos) << Validate;
  }
}

// Texts of one to five characters: each is stored with its closing zero
// byte (three characters still fit the value field).
TEST(TiffWriteExif, TextsEndWithTheirZeroByte) {
  auto Bmp = Pattern(ie24RGB, 8, 6);
  for (const std::string Text : {"A", "Abc", "Acme", "Acme1"}) {
    SCOPED_TRACE(Text);
    const TWritten W = Write(Bmp.get(), [&Text](TIOParams& P) {
      P.EXIF_HasEXIFData = true;
      P.EXIF_Make = Text;
    });
    ASSERT_TRUE(W.Ok) << W.Reason;
    lmrtest::TempDir D;
    const std::string F = D.file("text.tif");
    lmrtest::WriteFileBytes(F, W.Bytes);
    const std::string Line = DumpLine(F, "Make (271) ASCII (2) " + std::to_string(Text.size() + 1) + "<");
    EXPECT_FALSE(Line.empty()) << lmrtest::RunToolOk("tiffdump", {F}).out;
    EXPECT_NE(Line.find(Text + "\\0>"), std::string::npos) << Line;
  }
}
