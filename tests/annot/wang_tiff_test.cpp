// Imaging annotation marks through TIFF files: a page written by another
// program is read into marks, and our writer puts the tag back byte for
// byte, or the edited marks when they changed (checked with tiffdump).
#include <gtest/gtest.h>

#include "front/deroririo.h"
#include "record/ioparams.h"
#include "wang_helpers.h"

using namespace wangt;

// Carries the tag through whole TIFF files: Pillow writes a page with tag 32932, TDerorIrIO loads
// it, and tiffdump shows what each save put into the file. The marks live in the parameters of the
// IO object between load and save. The unchanged save must come before the edit, since adding a
// mark gives up the original bytes.
TEST(WangTiff, TagBytesSurviveALoadAndSaveAndEditsAreWritten) {
  lmrtest::TempDir D;
  const std::string Tag = D.file("tag.bin"), In = D.file("in.tif");
  lmrtest::WriteFileBytes(Tag, AllTypes());
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c",
                      "import sys\nfrom PIL import Image, TiffImagePlugin\n"
                      "ifd = TiffImagePlugin.ImageFileDirectory_v2()\n"
                      "ifd[32932] = open(sys.argv[1], 'rb').read()\nifd.tagtype[32932] = 1\n"
                      "Image.new('RGB', (16, 12), (200, 10, 10)).save(sys.argv[2], tiffinfo=ifd)\n",
                      Tag, In});
  // Checks the input file first, so that a failure further down points at our reader and not at
  // the Python step.
  ASSERT_EQ(TiffdumpBytes(In, 32932), AllTypes());

  TIEBitmap B;
  TDerorIrIO IO(&B);
  ASSERT_TRUE(IO.LoadFromFile(In));
  // The IfExists form can return null, so it shows whether loading itself made the list.
  const TIEImagingAnnot* Read = IO.Params().ImagingAnnotIfExists();
  ASSERT_NE(Read, nullptr);
  TIEImagingAnnot Direct;
  ExpectSameMarks(*Read, Load(Direct, AllTypes()));

  const std::string Same = D.file("same.tif");
  IO.SaveToFile(Same);
  EXPECT_EQ(TiffdumpBytes(Same, 32932), AllTypes());

  auto Rect = std::make_unique<TIEImagingObject>();
  Rect->attrib = Attrib(6, 1, 1, 5, 5);
  IO.Params().ImagingAnnot().AddObject(std::move(Rect));
  const std::string Edited = D.file("edited.tif");
  IO.SaveToFile(Edited);
  const std::vector<uint8_t> Written = TiffdumpBytes(Edited, 32932);
  EXPECT_EQ(Written, IO.Params().ImagingAnnot().SaveToStandardBuffer());
  TIEBitmap B2;
  TDerorIrIO IO2(&B2);
  // A second IO object with its own parameters, so the marks can only come from the file.
  ASSERT_TRUE(IO2.LoadFromFile(Edited));
  ASSERT_NE(IO2.Params().ImagingAnnotIfExists(), nullptr);
  ExpectSameMarks(*IO2.Params().ImagingAnnotIfExists(), IO.Params().ImagingAnnot());
}

TEST(WangTiff, APageWithoutMarksHasNoTag) {
  lmrtest::TempDir D;
  TIEBitmap B(8, 8, ie24RGB);
  TDerorIrIO IO(&B);
  IO.Params().ImagingAnnot();  // made, but empty
  IO.SaveToFile(D.file("plain.tif"));
  EXPECT_TRUE(TiffdumpBytes(D.file("plain.tif"), 32932).empty());
}
