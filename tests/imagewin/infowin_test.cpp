// The image window's information tree as a user meets it: readable rows in
// both skins, nodes expanded by the user showing the current file, a pasted
// image replacing the file's rows, and the stored size of an animated GIF.
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <cmath>
#include <string>

#include "derorirview.h"
#include "fImage.h"
#include "frmMainLMR.h"
#include "imagewin_fixture.h"
#include "skins.h"
#include "uiforms.h"

namespace {

// Relative luminance and contrast ratio as the web accessibility guidelines
// define them; 4.5 is their minimum for text.
double Luminance(const QColor& C) {
  auto Lin = [](double V) { return V <= 0.03928 ? V / 12.92 : std::pow((V + 0.055) / 1.055, 2.4); };
  return 0.2126 * Lin(C.redF()) + 0.7152 * Lin(C.greenF()) + 0.0722 * Lin(C.blueF());
}

double Contrast(const QColor& A, const QColor& B) {
  const double L1 = Luminance(A), L2 = Luminance(B);
  return (std::max(L1, L2) + 0.05) / (std::min(L1, L2) + 0.05);
}

void Click(TfImage& W, const char* Button) {
  auto* B = W.findChild<QToolButton*>(QString::fromLatin1(Button));
  ASSERT_NE(B, nullptr) << Button;
  QTest::mouseClick(B, Qt::LeftButton);
}

std::string Row(QTreeWidget* Tree, int Node, int Row) {
  QTreeWidgetItem* N = Tree->topLevelItem(Node);
  return N != nullptr && Row < N->childCount() ? StdStr(N->child(Row)->text(1)) : "<no row>";
}

// Sets the maker of a JPEG with exiftool.
void SetMake(const std::string& File, const std::string& Make) {
  lmrtest::RunToolOk("exiftool", {"-overwrite_original", "-Make=" + Make, File});
}

}  // namespace

TEST_F(TImageWinTest, InformationRowsAreReadableInBothSkins) {
  for (const char* Skin : {"Canvas dark (internal)", "Canvas light (internal)"}) {
    SCOPED_TRACE(Skin);
    TfMainLMR& M = StartWith({{40, 30}}, 0, std::string("[GENERAL]\nShowToolBar=1\nSkinName=") + Skin + "\n");
    ASSERT_TRUE(M.sSkinManager1->Active());
    const QColor Text = M.sSkinManager1->Palette("pcEditText", Qt::black);
    InWindow([&](TfImage& W) {
      Click(W, "sbbtnImgInfo");
      ASSERT_TRUE(W.advtvImg->isVisible());
      const QImage Shot = W.advtvImg->viewport()->grab().toImage();
      // Every row's background, both plain and alternate, carries the
      // skin's text; sampled at the right end of the label column, where no
      // text is drawn.
      for (int R = 1; R <= 6; ++R) {
        const QRect Rect = W.advtvImg->visualItemRect(W.advtvImg->topLevelItem(0)->child(R - 1));
        const QColor Back = Shot.pixelColor(W.advtvImg->columnWidth(0) - 4, Rect.center().y());
        EXPECT_GE(Contrast(Back, Text), 4.5) << "row " << R << ": " << StdStr(Back.name()) << " under "
                                             << StdStr(Text.name());
      }
    });
    Main.reset();
  }
}

TEST_F(TImageWinTest, InformationNodesShowTheCurrentFileAfterExpandingAndPasting) {
  TfMainLMR& M = StartWith({});
  lmrtest::RunToolOk("/usr/bin/convert", {"rose:", File("a.jpg")});
  lmrtest::RunToolOk("/usr/bin/convert", {"rose:", File("b.jpg")});
  SetMake(File("a.jpg"), "First");
  SetMake(File("b.jpg"), "Second");
  M.sFilename = File("a.jpg");
  M.Load2();
  M.iSelected = 0;
  M.iefmvMain->SetSelectedImage(0);
  QImage Pasted(7, 5, QImage::Format_RGB888);
  Pasted.fill(Qt::blue);
  InWindow([&](TfImage& W) {
    Click(W, "sbbtnImgInfo");
    QTreeWidget* T = W.advtvImg;
    QTreeWidgetItem* Exif = T->topLevelItem(1);
    ASSERT_NE(Exif, nullptr);
    EXPECT_EQ(Row(T, 1, 1), "First");
    // Collapsed with a click on the node and Left, the user steps on and
    // opens the node again with Right: it shows the file now shown.
    QTest::mouseClick(T->viewport(), Qt::LeftButton, {}, T->visualItemRect(Exif).center());
    QTest::keyClick(T, Qt::Key_Left);
    ASSERT_FALSE(Exif->isExpanded());
    Click(W, "sbbtnNext");
    EXPECT_EQ(M.sFilename, File("b.jpg"));
    EXPECT_EQ(Row(T, 1, 1), "First");  // a collapsed node is not filled
    QTest::keyClick(T, Qt::Key_Right);
    ASSERT_TRUE(Exif->isExpanded());
    EXPECT_EQ(Row(T, 1, 1), "Second");
    // A pasted image replaces the file's rows with its own.
    QApplication::clipboard()->setImage(Pasted);
    Click(W, "sbbtnPaste");
    ASSERT_EQ(T->topLevelItem(0)->childCount(), 6);
    EXPECT_EQ(Row(T, 0, 0), Key("MsgImgCLP"));
    EXPECT_EQ(Row(T, 0, 1), "7 x 5");
    EXPECT_EQ(T->topLevelItem(1)->childCount(), 0);
  });
}

TEST_F(TImageWinTest, AnimatedGifShowsThePictureSizeNotItsFirstFrame) {
  TfMainLMR& M = StartWith({});
  // A 5 x 28 first frame at 2,1 on a 40 x 30 picture, then a full frame.
  const std::string Gif = File("anim.gif");
  lmrtest::RunToolOk("/usr/bin/convert", {"-dispose", "none", "-delay", "10", "(", "-size", "5x28", "xc:red",
                                          "-repage", "40x30+2+1", ")", "(", "-size", "40x30", "xc:blue", ")",
                                          "-loop", "0", Gif});
  ASSERT_EQ(lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%g;", Gif}).out, "40x30+2+1;40x30+0+0;");
  M.sFilename = Gif;
  M.Load2();
  M.iSelected = 0;
  M.iefmvMain->SetSelectedImage(0);
  // The main window's information box (F11) says the same.
  if (!M.actImageInfo->isChecked()) QTest::keyClick(&M, Qt::Key_F11);
  ASSERT_TRUE(M.actImageInfo->isChecked());
  EXPECT_TRUE(M.slblInfo->text().contains(QStringLiteral("40 x 30"))) << StdStr(M.slblInfo->text());
  InWindow([&](TfImage& W) {
    Click(W, "sbbtnImgInfo");
    EXPECT_TRUE(W.slblFileInfo->text().startsWith(QStringLiteral("anim.gif (40 x 30,")))
        << StdStr(W.slblFileInfo->text());
    EXPECT_EQ(Row(W.advtvImg, 0, 5), "40 x 30 Pixel");
  });
}

// A single frame is shown alone, as decoded (a 50 x 50 frame of a 75 x 50
// screen): the window said "75 x 50" over the 50 x 50 picture, which iedump
// gives too.
TEST_F(TImageWinTest, SingleFrameGifShowsTheFrameItShows) {
  TfMainLMR& M = StartWith({});
  const std::string Gif = File("single.gif");
  lmrtest::WriteFileBytes(Gif, lmrtest::ReadFileBytes(lmrtest::FixturePath("raster/gif-first-frame-smaller-than-screen.gif")));
  M.sFilename = Gif;
  M.Load2();
  M.iSelected = 0;
  M.iefmvMain->SetSelectedImage(0);
  InWindow([&](TfImage& W) {
    Click(W, "sbbtnImgInfo");
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 50);
    EXPECT_TRUE(W.slblFileInfo->text().startsWith(QStringLiteral("single.gif (50 x 50,")))
        << StdStr(W.slblFileInfo->text());
    EXPECT_EQ(Row(W.advtvImg, 0, 5), "50 x 50 Pixel");
  });
}
