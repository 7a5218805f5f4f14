// The image window's step: the neighbours read ahead are shown only for the
// same file unchanged on disk and the same view mode; the title names the
// shown file.
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QTest>

#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "derorirview.h"
#include "front/deroririo.h"
#include "fImage.h"
#include "imagewin_fixture.h"
#include "uiforms.h"

namespace {

void Click(TfImage& W, const char* Button) {
  auto* B = W.findChild<QAbstractButton*>(QString::fromLatin1(Button));
  ASSERT_NE(B, nullptr) << Button;
  QTest::mouseClick(B, Qt::LeftButton);
}

TRGB Centre(TfImage& W) {
  TIEBitmap& B = W.ievMain->IEBitmap();
  return B.GetPixelRGB(B.Width() / 2, B.Height() / 2);
}

// Moves the file's modification time Seconds ahead (a rewrite within the
// file system's time granularity still differs).
void Touch(const std::string& Name, int Seconds) {
  struct stat S;
  ASSERT_EQ(stat(Name.c_str(), &S), 0);
  utimbuf T{S.st_atime, S.st_mtime + Seconds};
  ASSERT_EQ(utime(Name.c_str(), &T), 0);
}

}  // namespace

TEST_F(TImageWinTest, StepShowsTheFileAsItIsOnDiskWhateverWasReadAhead) {
  TfMainLMR& M = StartWith({});
  auto Make = [&](const std::string& Name, const char* Size, const char* Colour) {
    lmrtest::RunToolOk("/usr/bin/convert", {"-size", Size, std::string("xc:") + Colour, "BMP3:" + File(Name)});
  };
  Make("a.bmp", "40x30", "red");
  Make("b.bmp", "40x30", "lime");
  Make("c.bmp", "40x30", "blue");
  M.sFilename = File("a.bmp");
  M.Load2();
  M.iSelected = 0;
  M.iMode = 4;
  InWindow([&](TfImage& W) {
    EXPECT_EQ(StdStr(W.windowTitle()).rfind("a.bmp - ", 0), 0u) << StdStr(W.windowTitle());
    Click(W, "sbbtnNext");
    EXPECT_EQ(Centre(W).g, 255);
    EXPECT_EQ(StdStr(W.windowTitle()).rfind("b.bmp - ", 0), 0u) << StdStr(W.windowTitle());
    // Both neighbours of b are read ahead now; c changes on disk in size.
    Make("c.bmp", "50x20", "yellow");
    Click(W, "sbbtnNext");
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 50);
    EXPECT_EQ(Centre(W).b, 0);
    EXPECT_EQ(Centre(W).r, 255);
    EXPECT_EQ(StdStr(W.slblFileInfo->text()).rfind("c.bmp (50 x 20,", 0), 0u) << StdStr(W.slblFileInfo->text());
    Click(W, "sbbtnPrior");
    EXPECT_EQ(Centre(W).g, 255);
    EXPECT_EQ(Centre(W).r, 0);
    // a is read ahead again; it changes in its pixels only.
    Make("a.bmp", "40x30", "white");
    Touch(File("a.bmp"), 5);
    Click(W, "sbbtnPrior");
    EXPECT_EQ(Centre(W).b, 255) << "a.bmp is white now";
    EXPECT_EQ(StdStr(W.windowTitle()).rfind("a.bmp - ", 0), 0u);
  });
}

// A neighbour read ahead in one view mode is not shown in another: the
// step after a change to the eighth-size mode shows an eighth. (c is no
// higher than b's eighth, so the window's own reload for a taller picture
// does not mend a wrong one.)
TEST_F(TImageWinTest, StepAfterAModeChangeLoadsForTheNewMode) {
  TfMainLMR& M = StartWith({});
  for (const char* N : {"a.jpg", "b.jpg"}) lmrtest::RunToolOk("/usr/bin/convert", {"-size", "64x48", "xc:gray", File(N)});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "16x4", "xc:gray", File("c.jpg")});
  M.sFilename = File("a.jpg");
  M.Load2();
  M.iSelected = 0;
  M.iMode = 4;
  InWindow([&](TfImage& W) {
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 64);
    Click(W, "sbbtnNext");
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 64);
    // A picture read ahead keeps the file it came from, which a Save proves
    // its rows against (it once came without, and a Save proved nothing).
    EXPECT_EQ(W.ievMain->IO().LoadedSourceFile(), File("b.jpg"));
    W.scbMode->setFocus();
    QTest::keyClick(W.scbMode, Qt::Key_Up);
    ASSERT_EQ(M.iMode, 3);
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 8);
    Click(W, "sbbtnNext");
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 2);
    Click(W, "sbbtnPrior");
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 8);
    EXPECT_EQ(StdStr(W.windowTitle()).rfind("b.jpg - ", 0), 0u);
    EXPECT_EQ(W.ievMain->IO().LoadedSourceFile(), File("b.jpg"));
  });
}

// A JPEG cut at 600 of its 1182 bytes loads grey-padded with the reader's
// warning: the line says so, whether the picture was loaded for the step or
// read ahead, and the next whole file's line says nothing of it.
TEST_F(TImageWinTest, ACutFileSaysSoInTheLineLoadedOrReadAhead) {
  TfMainLMR& M = StartWith({});
  for (const char* Name : {"a.bmp", "c.bmp"})
    lmrtest::RunToolOk("/usr/bin/convert", {"-size", "40x30", "xc:red", std::string("BMP3:") + File(Name)});
  std::filesystem::copy_file(lmrtest::FixturePath("imagewin/jpeg-cut-at-600-of-1182.jpg"), File("b.jpg"));
  M.sFilename = File("b.jpg");
  M.Load2();
  M.iSelected = 1;
  const std::string Cut = " )  " + Key("MsgLoadDataEnded") + " (JPEG: Premature end of JPEG file";
  InWindow([&](TfImage& W) {
    auto Line = [&] { return StdStr(W.slblFileInfo->text()); };
    EXPECT_EQ(Line().rfind("b.jpg (", 0), 0u) << Line();
    EXPECT_NE(Line().find(Cut), std::string::npos) << Line();
    EXPECT_EQ(StdStr(W.slblFileInfo->toolTip()), Line());
    Click(W, "sbbtnNext");
    EXPECT_EQ(Line().rfind("c.bmp (", 0), 0u) << Line();
    EXPECT_EQ(Line().substr(Line().size() - 2), " )") << Line();
    // Back to the cut file (kept or read ahead), on to a.bmp and back again.
    for (const char* Button : {"sbbtnPrior", "sbbtnPrior", "sbbtnNext"}) {
      Click(W, Button);
      const bool OnCut = Line().rfind("b.jpg (", 0) == 0;
      EXPECT_EQ(Line().find(Cut) != std::string::npos, OnCut) << Button << ": " << Line();
    }
    EXPECT_EQ(Line().rfind("b.jpg (", 0), 0u) << Line();
  });
}
