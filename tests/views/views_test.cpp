// The views: bitmap conversion, the single-image view loading through its
// I/O component, the folder view's listing, order and thumbnails, and the
// folder tree driving its view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <filesystem>
#include <fstream>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "iebitmap.h"
#include "iebitmapqt.h"
#include "iefoldertree.h"
#include "imageio/deroririo.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using lmrtest::TempDir;

namespace {

std::string Bmp(int W, int H) {
  int Row = (W * 3 + 3) & ~3;
  std::string B("BM", 2);
  auto Put32 = [&](uint32_t V) { for (int i = 0; i < 4; ++i) B += char((V >> (8 * i)) & 0xFF); };
  auto Put16 = [&](uint16_t V) { B += char(V & 0xFF); B += char(V >> 8); };
  Put32(54 + Row * H); Put32(0); Put32(54);
  Put32(40); Put32(W); Put32(H); Put16(1); Put16(24); Put32(0); Put32(Row * H); Put32(2835); Put32(2835); Put32(0); Put32(0);
  B += std::string((size_t)(Row * H), '\x40');
  return B;
}

void Write(const std::string& Name, const std::string& Bytes) { std::ofstream(Name, std::ios::binary) << Bytes; }

void WaitFor(const std::function<bool()>& Done) {
  QElapsedTimer T;
  T.start();
  while (!Done() && T.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

TEST(IEBitmapToQImage, ConvertsColoursAndAlpha) {
  TIEBitmap B(2, 1, ie24RGB);
  uint8_t* P = B.Scanline(0);
  P[0] = 0x10; P[1] = 0x20; P[2] = 0x30;  // blue, green, red
  P[3] = 0xFF; P[4] = 0x00; P[5] = 0x00;
  QImage I = IEBitmapToQImage(B);
  EXPECT_EQ(I.pixel(0, 0), qRgb(0x30, 0x20, 0x10));
  EXPECT_EQ(I.pixel(1, 0), qRgb(0, 0, 0xFF));
  B.AlphaChannel()->Scanline(0)[1] = 0x40;
  B.GetAlphaChannel()->Full = false;
  EXPECT_EQ(qAlpha(IEBitmapToQImage(B).pixel(1, 0)), 0x40);
  TIEBitmap G(1, 1, ie8g);
  G.Scanline(0)[0] = 0x80;
  EXPECT_EQ(IEBitmapToQImage(G).pixel(0, 0), qRgb(0x80, 0x80, 0x80));
  EXPECT_TRUE(IEBitmapToQImage(TIEBitmap()).isNull());
}

TEST(TDerorIrView, LoadsThroughItsIOComponent) {
  TempDir D;
  Write(D.file("a.bmp"), Bmp(5, 3));
  QWidget Parent;
  auto* V = new TDerorIrView(&Parent);
  EXPECT_TRUE(V->IsEmpty2());
  EXPECT_TRUE(V->IO().LoadFromFileAuto(D.file("a.bmp")));
  EXPECT_EQ(V->IEBitmap().Width(), 5);
  EXPECT_EQ(V->IOParams().OriginalHeight, 3);
  QImage Shot = V->grab().toImage();
  EXPECT_FALSE(Shot.isNull());
  V->Blank();
  EXPECT_TRUE(V->IsEmpty2());
  EXPECT_FALSE(V->IO().LoadFromFileAuto(D.file("missing.bmp")));
}

TEST(TDerorIrFolderMView, ListsByTypeAndOrderAndLoadsThumbnails) {
  TempDir D;
  Write(D.file("b.bmp"), Bmp(2, 2));
  Write(D.file("A.bmp"), Bmp(8, 2));
  Write(D.file("c.mkv"), "video");
  Write(D.file("d.pdf"), "%PDF");
  Write(D.file("broken.bmp"), "BMnot really");
  TDerorIrFolderMView V;
  QSignalSpy Done(&V, &TDerorIrFolderMView::AllDisplayed);
  V.SetExclusionMask("pdf");  // as the images mode does
  V.SetFolder(D.path() + "/");
  EXPECT_EQ(V.Folder(), D.path());
  ASSERT_EQ(V.ImageCount(), 3);
  EXPECT_EQ(V.ImageFileName(0), D.file("A.bmp"));
  WaitFor([&] { return !Done.isEmpty(); });
  // The unreadable file left the list.
  ASSERT_EQ(V.ImageCount(), 2);
  EXPECT_EQ(V.ImageFileName(1), D.file("b.bmp"));
  EXPECT_FALSE(V.ImageThumbnail(0).isNull());

  // A new order lists the folder again (the broken file is back until its
  // thumbnail is tried).
  V.SetSortOrder(iesbFileSize);
  ASSERT_EQ(V.ImageCount(), 3);
  EXPECT_EQ(V.ImageFileName(0), D.file("broken.bmp"));
  EXPECT_EQ(V.ImageFileName(1), D.file("b.bmp"));
  EXPECT_EQ(V.ImageFileName(2), D.file("A.bmp"));

  V.SetFileTypes(iefCustom);
  V.SetExclusionMask("");
  V.SetFileTypesMask("mkv,pdf");
  EXPECT_EQ(V.ImageCount(), 2);
  V.SetExclusionMask("pdf");
  ASSERT_EQ(V.ImageCount(), 1);
  EXPECT_EQ(V.ImageFileName(0), D.file("c.mkv"));
}

TEST(TDerorIrFolderMView, UnreadableFileGetsThePictureOfferedOrStays) {
  TempDir D;
  Write(D.file("broken.bmp"), "BMnot really");
  TDerorIrFolderMView V;
  int Asked = -1;
  V.OnWrongImage = [&](TIEBitmap& B, int Index) {
    Asked = Index;
    return B.Allocate(3, 3, ie24RGB);
  };
  QSignalSpy Done(&V, &TDerorIrFolderMView::AllDisplayed);
  V.SetFolder(D.path());
  WaitFor([&] { return !Done.isEmpty(); });
  EXPECT_EQ(Asked, 0);
  EXPECT_EQ(V.ImageCount(), 1);
  V.OnWrongImage = nullptr;
  V.IOOptionsEx = 0;
  V.RefreshFileList();
  WaitFor([&] { return V.AllLoaded(); });
  EXPECT_EQ(V.ImageCount(), 1);
}

TEST(TDerorIrFolderMView, LockedChangesApplyOnceAtTheLastUnlock) {
  TempDir D;
  Write(D.file("a.bmp"), Bmp(1, 1));
  TDerorIrFolderMView V;
  V.LockUpdate();
  V.LockUpdate();
  V.SetFolder(D.path());
  EXPECT_EQ(V.ImageCount(), 0);
  V.UnlockUpdate();
  EXPECT_EQ(V.ImageCount(), 0);
  V.UnlockUpdate();
  EXPECT_EQ(V.ImageCount(), 1);
}

TEST(TIEFolderTree, TheAttachedViewFollowsTheSelectedFolder) {
  TempDir D;
  fs::create_directories(D.file("sub/deeper"));
  Write(D.file("sub/deeper/x.bmp"), Bmp(2, 2));
  TIEFolderTree Tree;
  TDerorIrFolderMView View;
  Tree.SetAttachedMView(&View);
  QSignalSpy Changed(&Tree, &TIEFolderTree::FolderChanged);
  ASSERT_TRUE(Tree.SetFolder(D.file("sub/deeper")));
  EXPECT_EQ(Tree.Folder(), D.file("sub/deeper") + "/");
  EXPECT_EQ(View.Folder(), D.file("sub/deeper"));
  EXPECT_EQ(View.ImageCount(), 1);
  EXPECT_EQ(Changed.count(), 1);
  EXPECT_FALSE(Tree.SetFolder(D.file("nothing-here")));
  EXPECT_EQ(Tree.Folder(), D.file("sub/deeper") + "/");
}
