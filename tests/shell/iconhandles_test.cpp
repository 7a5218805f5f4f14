// Icon handles into bitmaps and the desktop's file icons (offscreen, with the
// Adwaita icon theme).
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "../raster/rasterhelpers.h"
#include "codecs/raster/ieico.h"
#include "platform/shell/ieiconhandles.h"

using namespace rastertest;

namespace {

// What a desktop's platform theme sets up, which the offscreen platform
// does not: the freedesktop icon folders and the theme's name.
class ShellIcons : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << "/usr/share/icons");
    QIcon::setThemeName("Adwaita");
  }
};

// A W x H picture: opaque red inside the Pw x Ph rectangle at the top left,
// alpha Outside elsewhere (blue there).
QIcon Picture(int W, int H, int Pw, int Ph, int Outside) {
  QImage img(W, H, QImage::Format_ARGB32);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      img.setPixel(x, y, x < Pw && y < Ph ? qRgba(255, 0, 0, 255) : qRgba(0, 0, 255, Outside));
  return QIcon(QPixmap::fromImage(img));
}

bool HasTransparency(TIEBitmap& B) {
  if (!B.HasAlphaChannel()) return false;
  B.GetAlphaChannel()->SyncFull();
  return !B.GetAlphaChannel()->Full;
}

}  // namespace

TEST_F(ShellIcons, FilesFolderAndDocumentsGiveIconsWithAlpha) {
  lmrtest::TempDir dir;
  lmrtest::WriteFileBytes(dir.file("notes.txt"), std::string("some text\n"));
  lmrtest::WriteFileBytes(dir.file("paper.pdf"), std::string("%PDF-1.4\n1 0 obj\n<<>>\nendobj\n%%EOF\n"));
  std::filesystem::create_directory(dir.file("folder"));
  std::set<std::string> names;
  for (const char* f : {"notes.txt", "paper.pdf", "folder"}) {
    SCOPED_TRACE(f);
    const QIcon icon = GetFileShellIcon(dir.file(f));
    ASSERT_FALSE(icon.isNull());
    names.insert(icon.name().toStdString());
    TIEBitmap b;
    ASSERT_TRUE(LoadFileShellIcon(dir.file(f), b));
    EXPECT_GE(b.Width(), 48);
    EXPECT_LE(b.Width(), 256);
    EXPECT_TRUE(HasTransparency(b));
  }
  EXPECT_EQ(names.size(), 3u) << "each kind of file has its own icon";
}

TEST_F(ShellIcons, AlphaIsKeptAndOpaqueIconsHaveNone) {
  TIEBitmap soft, opaque;
  ASSERT_TRUE(IconHandleToBitmap(Picture(48, 48, 20, 30, 90), soft, ieicoPaddedKeep));
  ASSERT_EQ(soft.Width(), 48);
  ASSERT_TRUE(soft.HasAlphaChannel());
  EXPECT_EQ(soft.GetAlphaChannel()->GetScanLine(40)[40], 90);
  EXPECT_EQ(soft.GetAlphaChannel()->GetScanLine(0)[0], 255);
  EXPECT_EQ(soft.GetPixelRGB(40, 40), IECreateRGB(0, 0, 255));
  EXPECT_EQ(soft.GetPixelRGB(5, 5), IECreateRGB(255, 0, 0));
  ASSERT_TRUE(IconHandleToBitmap(Picture(32, 32, 32, 32, 255), opaque, ieicoPaddedKeep));
  EXPECT_FALSE(opaque.HasAlphaChannel());
  // A null icon writes nothing, so the reader fails.
  TIEBitmap none;
  EXPECT_FALSE(IconHandleToBitmap(QIcon(), none, ieicoPaddedKeep));
}

TEST_F(ShellIcons, PaddedPictureRefusedOrCropped) {
  // A 48-pixel picture on a 256 canvas.
  const QIcon icon = Picture(256, 256, 48, 48, 0);
  TIEBitmap kept, refused, cropped;
  EXPECT_TRUE(IconHandleToBitmap(icon, kept, ieicoPaddedKeep));
  EXPECT_EQ(kept.Width(), 256);
  EXPECT_FALSE(IconHandleToBitmap(icon, refused, ieicoPaddedRefuse));
  ASSERT_TRUE(IconHandleToBitmap(icon, cropped, ieicoPaddedCrop));
  EXPECT_EQ(cropped.Width(), 48);
  EXPECT_EQ(cropped.Height(), 48);
  EXPECT_EQ(cropped.GetPixelRGB(47, 47), IECreateRGB(255, 0, 0));
  EXPECT_FALSE(HasTransparency(cropped));
}

TEST_F(ShellIcons, StreamIsAnIconFileOthersRead) {
  // The stream of a 256-pixel icon (scaled down from 300) is a valid icon
  // file: icotool lists it and PIL decodes it as we do.
  lmrtest::TempDir dir;
  TMemoryStream s;
  ASSERT_TRUE(IconHandleToStream(s, Picture(300, 300, 100, 60, 0)));
  const std::string path = dir.file("h.ico");
  lmrtest::WriteFileBytes(path, s.Bytes());
  const auto list = lmrtest::RunToolOk("icotool", {"-l", path});
  EXPECT_NE(list.out.find("--width=256 --height=256 --bit-depth=32"), std::string::npos) << list.out;
  TIEBitmap b;
  ASSERT_TRUE(IconHandleToBitmap(Picture(300, 300, 100, 60, 0), b, ieicoPaddedKeep));
  EXPECT_TRUE(SamePicture(FromBitmap(b), PilDecodeOne(path)));
}
