// JPEG through the input/output front: files found by extension and by
// content, scaled loads, parameters-only reads and saves by extension.
#include <gtest/gtest.h>

#include "front/deroririo.h"
#include "record/iefiletypes.h"
#include "record/ieiolib.h"
#include "record/iesettings.h"
#include "jpeghelpers.h"

using namespace jpegtest;

namespace {

TEST(JpegFront, LoadsByExtensionAndByContent) {
  lmrtest::TempDir D;
  const std::string F = MakeJpeg(D, "p", 120, 80, {"-progressive"});
  const std::string Odd = D.file("p.dat");
  lmrtest::WriteFileBytes(Odd, lmrtest::ReadFileBytes(F));
  for (const std::string& Name : {F, Odd}) {
    TIEBitmap B;
    TDerorIrIO IO(&B);
    ASSERT_TRUE(IO.LoadFromFile(Name, true)) << Name;
    EXPECT_EQ(IO.Params().FileType, ftJPEG);
    EXPECT_TRUE(SamePicture(FromBitmap(B), Djpeg(F)));
  }
  TIEBitmap B;
  TDerorIrIO IO(&B);
  IO.Params().JPEG_Scale = ioJPEG_QUARTER;
  ASSERT_TRUE(IO.LoadFromFile(F, true));
  EXPECT_TRUE(SamePicture(FromBitmap(B), Djpeg(F, {"-scale", "1/4"})));
  TDerorIrIO Params;
  ASSERT_TRUE(Params.ParamsFromFile(F, false));
  EXPECT_EQ(Params.Params().Width(), 120);
  EXPECT_TRUE(Params.Params().JPEG_Progressive);
}

TEST(JpegFront, SavesByExtension) {
  lmrtest::TempDir D;
  TIEBitmap B;
  FillPicture(B, 64, 48);
  TDerorIrIO IO(&B);
  IO.Params().JPEG_Quality = 60;
  IO.SaveToFile(D.file("s.jpg"));
  ASSERT_FALSE(IO.Aborting());
  EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%m %wx%h %Q", D.file("s.jpg")}).out, "JPEG 64x48 60");
  EXPECT_LE(MaxDiff(Djpeg(D.file("s.jpg")), FromBitmap(B)), 48);
}

// With the codec library chosen and missing, the codec's exception reaches
// the caller once the load has reported its completion.
TEST(JpegFront, MissingLibraryRaisesThroughTheFront) {
  lmrtest::TempDir D, Empty;
  const std::string F = MakeJpeg(D, "m", 8, 8, {});
  IELibUnload();
  IESetProgramFolder(Empty.path());
  IEGetGlobalSettings().SetJPEGEngine(ieenDLL);
  TIEBitmap B;
  TDerorIrIO IO(&B);
  EXPECT_THROW(IO.LoadFromFile(F, false), EIEJpegException);
  IESetProgramFolder("");
  IEGetGlobalSettings().SetJPEGEngine(ieenAuto);
}

}  // namespace
