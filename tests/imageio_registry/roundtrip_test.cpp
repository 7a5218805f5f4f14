// One walk over the registry with the codecs this program has: every type
// that can be written is written to a file and to a stream, read back and
// compared (pixel-exact for lossless formats, within a tolerance for lossy
// ones), and written into a folder that is not there, which fails with a
// reason and leaves nothing behind. A new writer is covered here without
// editing this test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "iebitmap.h"
#include "front/deroririo.h"
#include "front/ieregistry.h"
#include "record/iefiletypes.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "rtlstreams.h"
#include "sysutils.h"
#include "testsupport.h"

namespace {

// Formats that may change pixel values.
const std::set<int> kLossy = {ftJPEG, ftJP2, ftJ2K, ftHDP, ftDDS, ftHEIF, ftWEBP};
// Largest mean difference per channel a lossy format may leave.
constexpr double kLossyMeanDifference = 8.0;

// 256 colours at most, so palette formats keep them all.
void MakeColourImage(TIEBitmap& B) {
  B.Allocate(40, 30, ie24RGB);
  for (int y = 0; y < B.Height(); y++)
    for (int x = 0; x < B.Width(); x++) {
      uint8_t* P = B.GetScanLine(y) + 3 * x;
      P[0] = uint8_t(((x / 8 + y / 8) % 4) * 85);  // blue
      P[1] = uint8_t((y % 8) * 36);                // green
      P[2] = uint8_t((x % 8) * 36);                // red
    }
}

// Smooth gradients: what lossy formats are made for (sharp palette edges
// would measure the format's ringing, not the round trip).
void MakeSmoothImage(TIEBitmap& B) {
  B.Allocate(40, 30, ie24RGB);
  for (int y = 0; y < B.Height(); y++)
    for (int x = 0; x < B.Width(); x++) {
      uint8_t* P = B.GetScanLine(y) + 3 * x;
      P[0] = uint8_t(60 + 2 * (x + y));
      P[1] = uint8_t(40 + 5 * y);
      P[2] = uint8_t(30 + 4 * x);
    }
}

// Black and white only, so bilevel formats keep it too.
void MakeBilevelImage(TIEBitmap& B) {
  B.Allocate(40, 30, ie24RGB);
  for (int y = 0; y < B.Height(); y++)
    for (int x = 0; x < B.Width(); x++) std::memset(B.GetScanLine(y) + 3 * x, ((x / 3 + y / 5) % 2) * 255, 3);
}

// Mean absolute difference per channel; -1 when the sizes differ.
double MeanDifference(const TIEBitmap& A, const TIEBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height()) return -1;
  double Sum = 0;
  for (int y = 0; y < A.Height(); y++)
    for (int x = 0; x < A.Width(); x++) {
      TRGB a = A.GetPixelRGB(x, y), b = B.GetPixelRGB(x, y);
      Sum += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
    }
  return Sum / (3.0 * A.Width() * A.Height());
}

void ExpectSame(const TIEBitmap& Want, const TIEBitmap& Got, int FileType, const char* Path) {
  const double D = MeanDifference(Want, Got);
  ASSERT_GE(D, 0) << Path << ": read back as " << Got.Width() << " x " << Got.Height();
  if (kLossy.count(FileType))
    EXPECT_LE(D, kLossyMeanDifference) << Path;
  else
    EXPECT_EQ(D, 0) << Path;
}

// Saves Image as FileType through a file and a stream and reads both back.
// Answers false when the format reads back as one bit per pixel (it cannot
// carry colour).
bool RoundTrip(const TIEBitmap& Image, const TIEFileFormatInfo& Info, const std::string& Dir) {
  const std::string Ext = Info.SuitableExtension().empty() ? "bin" : Info.SuitableExtension();
  const std::string File = Dir + "/rt." + Ext;
  TIEBitmap Source;
  Source.Assign(Image);
  TDerorIrIO Out(&Source);
  Out.SaveToFile(File, Info.FileType);
  EXPECT_FALSE(Out.Aborting()) << "file: " << Out.LastError();
  EXPECT_EQ(Out.LastError(), "");
  TMemoryStream Stream;
  Source.Assign(Image);
  Out.SaveToStream(Stream, Info.FileType);
  EXPECT_FALSE(Out.Aborting()) << "stream: " << Out.LastError();
  if (!IEReaderInstalled(Info.FileType)) return true;

  TIEBitmap Back;
  TDerorIrIO In(&Back);
  EXPECT_TRUE(In.LoadFromFile(File, true)) << In.LastError();
  EXPECT_EQ(In.Params().FileType, Info.FileType);
  ExpectSame(Image, Back, Info.FileType, "file");
  const bool Colour = Back.PixelFormat() != ie1g;
  Stream.SetPosition(0);
  EXPECT_TRUE(In.LoadFromStream(Stream, Info.FileType)) << In.LastError();
  ExpectSame(Image, Back, Info.FileType, "stream");
  DeleteFile(File);
  return Colour;
}

TEST(RegistryRoundTrip, EveryWritableFormatComesBackAndAMissingFolderFailsCleanly) {
  lmrtest::TempDir Dir;
  TIEBitmap Colour, Bilevel, Smooth;
  MakeColourImage(Colour);
  MakeBilevelImage(Bilevel);
  MakeSmoothImage(Smooth);
  std::vector<std::string> Covered;
  for (const auto& Entry : IEGetGlobalSettings().FileFormats) {
    const TIEFileFormatInfo& Info = *Entry;
    if (Info.WriteFunction == nullptr || !IEWriterInstalled(Info.FileType)) continue;
    SCOPED_TRACE(Info.FullName);
    Covered.push_back(Info.FullName);
    // Documents are written, not read back here (their own tests read them
    // with other programs); layer files are written from a view's layers.
    const bool Document = Info.FileType == ftPS || Info.FileType == ftPDF || Info.FileType == ftSVG;
    if (Info.FileType == ftLayers) continue;
    if (!Document) {
      if (kLossy.count(Info.FileType))
        RoundTrip(Smooth, Info, Dir.path());
      else if (RoundTrip(Bilevel, Info, Dir.path()))
        RoundTrip(Colour, Info, Dir.path());
    }

    const std::string NoFolder = Dir.file("no-such-folder");
    TIEBitmap Source;
    Source.Assign(Colour);
    TDerorIrIO IO(&Source);
    try {
      IO.SaveToFile(NoFolder + "/x." + Info.SuitableExtension(), Info.FileType);
    } catch (const EFCreateError&) {
      // The file frame passes the creation error on, as it always did.
    }
    EXPECT_TRUE(IO.Aborting());
    EXPECT_EQ(IO.LastError(), "folder not found: " + NoFolder);
    EXPECT_TRUE(std::filesystem::is_empty(Dir.path())) << "nothing is left behind";
  }
  // The codecs of this program write at least the bitmap and GIF formats.
  EXPECT_GE(Covered.size(), 2u) << ::testing::PrintToString(Covered);
}

}  // namespace
