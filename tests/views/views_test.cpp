// The views: bitmap conversion, the single-image view loading through its
// I/O component, the folder view's listing, order and thumbnails, and the
// folder tree driving its view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <QElapsedTimer>
#include <QDateTime>
#include <QDropEvent>
#include <QLocale>
#include <QMimeData>
#include <QSignalSpy>
#include <QUrl>

#include <filesystem>
#include <fstream>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "iebitmap.h"
#include "iebitmapqt.h"
#include "iefiledragdrop.h"
#include "iefoldertree.h"
#include "record/ioparams.h"
#include "uiforms.h"
#include "front/deroririo.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using lmrtest::TempDir;

namespace {

// Builds a whole uncompressed 24-bit BMP in memory: a 14-byte file header, a 40-byte info header,
// then Row * H pixel bytes all set to 0x40. The length follows from W and H alone, which lets the
// tests below predict an order by file size; Bmp(2, 2) is 54 + 8 * 2 = 70 bytes.
std::string Bmp(int W, int H) {
  // BMP rows are padded to a multiple of four bytes: a width of 5 gives 15 colour bytes and a row
  // of 16, a width of 1 gives 3 and a row of 4.
  int Row = (W * 3 + 3) & ~3;
  std::string B("BM", 2);
  // Both lambdas append the low byte first, as BMP wants it on every host, so the order of the
  // calls below is the layout of the file.
  auto Put32 = [&](uint32_t V) { for (int i = 0; i < 4; ++i) B += char((V >> (8 * i)) & 0xFF); };
  auto Put16 = [&](uint16_t V) { B += char(V & 0xFF); B += char(V >> 8); };
  // File header: the total length, a reserved zero and the offset of the pixels, which is 54
  // because no palette follows the headers.
  Put32(54 + Row * H); Put32(0); Put32(54);
  // Info header: its own length, the picture's size, one plane, 24 bits, no compression, the pixel
  // bytes, and a resolution in pixels per metre. A positive height means the rows are stored from
  // the bottom up.
  Put32(40); Put32(W); Put32(H); Put16(1); Put16(24); Put32(0); Put32(Row * H); Put32(2835); Put32(2835); Put32(0); Put32(0);
  B += std::string((size_t)(Row * H), '\x40');
  return B;
}

// The temporary stream is closed at the end of the statement, so the bytes are on file before the
// next line reads them. An existing file is replaced; the folder must already be there.
void Write(const std::string& Name, const std::string& Bytes) { std::ofstream(Name, std::ios::binary) << Bytes; }

// Runs the event loop until Done holds or five seconds have passed. It doesn't report a timeout,
// so the caller has to assert the state it waited for.
void WaitFor(const std::function<bool()>& Done) {
  QElapsedTimer T;
  T.start();
  while (!Done() && T.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

TEST(IEBitmapToQImage, ConvertsColoursAndAlpha) {
  TIEBitmap B(2, 1, ie24RGB);
  // The bitmap keeps blue first while qRgb takes red first, so unequal channel values are needed
  // to show a swap.
  uint8_t* P = B.Scanline(0);
  P[0] = 0x10; P[1] = 0x20; P[2] = 0x30;  // blue, green, red
  P[3] = 0xFF; P[4] = 0x00; P[5] = 0x00;
  QImage I = IEBitmapToQImage(B);
  EXPECT_EQ(I.pixel(0, 0), qRgb(0x30, 0x20, 0x10));
  EXPECT_EQ(I.pixel(1, 0), qRgb(0, 0, 0xFF));
  B.AlphaChannel()->Scanline(0)[1] = 0x40;
  // The alpha value above goes straight into the scanline's memory, so the test clears Full itself
  // before it converts again.
  B.GetAlphaChannel()->Full = false;
  EXPECT_EQ(qAlpha(IEBitmapToQImage(B).pixel(1, 0)), 0x40);
  TIEBitmap G(1, 1, ie8g);
  G.Scanline(0)[0] = 0x80;
  EXPECT_EQ(IEBitmapToQImage(G).pixel(0, 0), qRgb(0x80, 0x80, 0x80));
  // A bitmap without pixels has to become a null image, not one of some default size.
  EXPECT_TRUE(IEBitmapToQImage(TIEBitmap()).isNull());
}

TEST(TDerorIrView, LoadsThroughItsIOComponent) {
  TempDir D;
  Write(D.file("a.bmp"), Bmp(5, 3));
  QWidget Parent;
  // Parent owns the view and deletes it at the end of the test, so there is no delete here.
  auto* V = new TDerorIrView(&Parent);
  EXPECT_TRUE(V->IsEmpty2());
  EXPECT_TRUE(V->IO().LoadFromFileAuto(D.file("a.bmp")));
  EXPECT_EQ(V->IEBitmap().Width(), 5);
  EXPECT_EQ(V->IOParams().OriginalHeight, 3);
  // grab() renders the widget without showing it, so the paint code runs with a picture loaded and
  // needs no visible window.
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
  // The spy has to exist before SetFolder, or a signal sent early would be missed and the wait
  // below would run to its limit.
  QSignalSpy Done(&V, &TDerorIrFolderMView::AllDisplayed);
  V.SetExclusionMask("pdf");  // as the images mode does
  // The trailing slash is given on purpose: Folder() must return the path without it.
  V.SetFolder(D.path() + "/");
  EXPECT_EQ(V.Folder(), D.path());
  // A.bmp, b.bmp and broken.bmp. The broken file still counts because the listing goes by name and
  // its content is found unreadable only when the thumbnail is loaded. c.mkv is missing although
  // only pdf is excluded, so the default file types leave it out.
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
  // By size the files are 12, 70 and 102 bytes: the broken text, then 54 + 8 * 2, then 54 + 24 *
  // 2.
  EXPECT_EQ(V.ImageFileName(0), D.file("broken.bmp"));
  EXPECT_EQ(V.ImageFileName(1), D.file("b.bmp"));
  EXPECT_EQ(V.ImageFileName(2), D.file("A.bmp"));

  // With custom types the mask decides what is listed, so the pdf exclusion is lifted first to let
  // both files in. Setting it again shows that an exclusion wins over the mask. The counts are
  // read without running the event loop, so each setter must have listed the folder by the time it
  // returns.
  V.SetFileTypes(iefCustom);
  V.SetExclusionMask("");
  V.SetFileTypesMask("mkv,pdf");
  EXPECT_EQ(V.ImageCount(), 2);
  V.SetExclusionMask("pdf");
  ASSERT_EQ(V.ImageCount(), 1);
  EXPECT_EQ(V.ImageFileName(0), D.file("c.mkv"));
}

TEST(TDerorIrFolderMView, UnreadableFileLeavesOrStaysWithThePictureOffered) {
  TempDir D;
  Write(D.file("broken.bmp"), "BMnot really");
  Write(D.file("good.bmp"), Bmp(2, 2));
  struct {
    unsigned Options;
    bool Picture;      // OnWrongImage offers one
    int Count;         // listed after loading
    int Asked;         // OnWrongImage asked for this index (-1: never)
    QSize Thumb;       // of broken.bmp when listed
  } const Rows[] = {
      {ieixRemoveCorrupted, true, 1, -1, {}},  // left out, whatever is offered
      {0, true, 2, 0, {3, 3}},
      {0, false, 2, 0, {0, 0}},  // no picture: an empty thumbnail
  };
  for (const auto& R : Rows) {
    // The trace number tells the rows apart: its last digit is 1 when a picture is offered and 0
    // when not.
    SCOPED_TRACE(R.Options * 10 + R.Picture);
    TDerorIrFolderMView V;
    // Set before SetFolder, because listing the folder is what starts the loading that consults
    // it.
    V.IOOptionsEx = R.Options;
    int Asked = -1;
    // The return value says whether B now holds a picture to use. Asked stays at -1 when the view
    // removes the file without calling this.
    V.OnWrongImage = [&](TIEBitmap& B, int Index) {
      Asked = Index;
      return R.Picture && B.Allocate(3, 3, ie24RGB);
    };
    V.SetFolder(D.path());
    ASSERT_TRUE(V.WaitAllLoaded(10000));
    EXPECT_EQ(V.ImageCount(), R.Count);
    EXPECT_EQ(Asked, R.Asked);
    // good.bmp is last in either case: at index 0 when broken.bmp was removed, at index 1 when it
    // stayed.
    EXPECT_EQ(V.ImageFileName(R.Count - 1), D.file("good.bmp"));
    // Index 0 is broken.bmp only while both files are listed. The first row's Thumb is therefore
    // never compared.
    if (R.Count == 2) {
      EXPECT_EQ(V.ImageThumbnail(0).size(), R.Thumb);
    }
  }
}

// Items without a file: the caption is the name text, the picture comes
// from the request (off the GUI thread), and one that cannot be had stays
// without a picture even when corrupted files are removed.
TEST(TDerorIrFolderMView, ImageIDItemsAskForTheirPicture) {
  TDerorIrFolderMView V;
  V.IOOptionsEx = ieixRemoveCorrupted;
  bool OffGui = true;
  V.OnWrongImage = [](TIEBitmap&, int) {
    ADD_FAILURE() << "an item without a file is not a broken file";
    return false;
  };
  V.OnImageIDRequest = [&](int ID, int MaxW, int MaxH, TIEBitmap& Out) {
    // Accumulated with &&, so a single request on the GUI thread makes the result false for good.
    OffGui = OffGui && QThread::currentThread() != qApp->thread();
    // Item 7 is refused. Item 3 answers with twice the width allowed, 100 for a limit of 50, to
    // show that the view itself scales the picture down.
    return ID != 7 && Out.Allocate(ID == 3 ? 2 * MaxW : 10, 10, ie24RGB);
  };
  V.ThumbWidth = 50;
  V.ThumbHeight = 40;
  EXPECT_EQ(V.AppendImageID(3, "IMG_0003.JPG"), 0);
  EXPECT_EQ(V.AppendImageID(7, "clip.mov"), 1);
  ASSERT_TRUE(V.WaitAllLoaded(10000));
  // Both items remain although item 7 has no picture and ieixRemoveCorrupted is set.
  ASSERT_EQ(V.ImageCount(), 2);
  EXPECT_TRUE(OffGui);
  EXPECT_EQ(V.ImageID(0), 3);
  EXPECT_EQ(V.ImageID(1), 7);
  // An index past the end gives -1 instead of failing.
  EXPECT_EQ(V.ImageID(2), -1);
  EXPECT_EQ(V.ImageFileName(0), "");
  EXPECT_EQ(V.ItemTexts(0)[2], "IMG_0003.JPG");
  EXPECT_EQ(V.ImageThumbnail(0).width(), 50);  // kept at thumbnail size
  EXPECT_TRUE(V.ImageThumbnail(1).isNull());
  V.ClearImages();
  EXPECT_EQ(V.ImageCount(), 0);
}

// Locks nest: two LockUpdate calls need two UnlockUpdate calls. The folder set in between is
// remembered, the first unlock still lists nothing, and the second lists the one file.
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
  // One call moves the tree and the attached view together and must signal exactly once. The tree
  // reports its folder with a trailing slash, the view without.
  ASSERT_TRUE(Tree.SetFolder(D.file("sub/deeper")));
  EXPECT_EQ(Tree.Folder(), D.file("sub/deeper") + "/");
  EXPECT_EQ(View.Folder(), D.file("sub/deeper"));
  EXPECT_EQ(View.ImageCount(), 1);
  EXPECT_EQ(Changed.count(), 1);
  // A folder that does not exist is refused, and the selection stays where it was.
  EXPECT_FALSE(Tree.SetFolder(D.file("nothing-here")));
  EXPECT_EQ(Tree.Folder(), D.file("sub/deeper") + "/");
}

namespace {

// Names of the listed files, in order.
std::vector<std::string> Listed(const TDerorIrFolderMView& V) {
  std::vector<std::string> R;
  // Only the file name is kept, so expected lists need not contain the temporary folder's path.
  for (int i = 0; i < V.ImageCount(); ++i) R.push_back(fs::path(V.ImageFileName(i)).filename().string());
  return R;
}

// Sets the modification time through the touch tool, which reads When as local time. Call it after
// Write, since writing the file again would set the time to now.
void Touch(const std::string& Name, const char* When) { lmrtest::RunToolOk("touch", {"-d", When, Name}); }

}  // namespace

TEST(TDerorIrFolderMView, SortOrders) {
  TempDir D;
  // Sizes and times chosen so each order differs from the others.
  Write(D.file("img10.bmp"), Bmp(4, 4));
  // The three files are 102, 58 and 70 bytes long. img1.gif holds BMP bytes, which does not matter
  // here: the test looks at names, sizes and dates and never waits for thumbnails.
  Write(D.file("Img2.bmp"), Bmp(1, 1));
  Write(D.file("img1.gif"), Bmp(2, 2));
  Touch(D.file("img10.bmp"), "2020-01-01 10:00");
  Touch(D.file("Img2.bmp"), "2022-01-01 10:00");
  Touch(D.file("img1.gif"), "2021-01-01 10:00");
  TDerorIrFolderMView V;
  V.SetFileTypes(iefCustom);
  V.SetFileTypesMask("bmp,gif");
  V.SetFolder(D.path());
  struct {
    TIESortBy Sort;
    std::vector<std::string> Order;
  } const Rows[] = {
      // Names compare by number and without case.
      {iesbFilename, {"img1.gif", "Img2.bmp", "img10.bmp"}},
      {iesbFileExtension, {"Img2.bmp", "img10.bmp", "img1.gif"}},
      {iesbFileSize, {"Img2.bmp", "img1.gif", "img10.bmp"}},
      {iesbEditDate, {"img10.bmp", "img1.gif", "Img2.bmp"}},
  };
  // Each order is read back right after it is set. Files with equal extensions fall back to the
  // name order, so Img2.bmp comes before img10.bmp.
  for (const auto& R : Rows) {
    V.SetSortOrder(R.Sort);
    EXPECT_EQ(Listed(V), R.Order) << R.Sort;
  }
  // Creation date: the birth time where the file system keeps one, else the
  // modification time; either way every file has one and the order is total.
  V.SetSortOrder(iesbCreateDate);
  ASSERT_EQ(V.ImageCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_GT(V.ImageCreateDate(i), 0);
  EXPECT_LE(V.ImageCreateDate(0), V.ImageCreateDate(1));
  EXPECT_EQ(V.ImageEditDate(0) > 0, true);
}

TEST(TDerorIrFolderMView, AccessorsAreTotalAndSelectionKeepsItsOrder) {
  TempDir D;
  for (const char* N : {"a.bmp", "b.bmp", "c.bmp"}) Write(D.file(N), Bmp(2, 2));
  TDerorIrFolderMView V;
  TDerorIrFolderMView Empty;
  // V gets its folder only after this loop, so both views are still empty and an index is out of
  // range whether negative, zero or positive.
  for (TDerorIrFolderMView* W : {&V, &Empty}) {
    for (int I : {-1, 0, 3}) {
      if (W == &V && I == 0) continue;
      EXPECT_EQ(W->ImageFileName(I), "");
      // -1 keeps "no such item" apart from a file of zero bytes.
      EXPECT_EQ(W->ImageFileSize(I), -1);
      EXPECT_EQ(W->ImageParams(I), nullptr);
      W->SetSelectedImage(I);
      EXPECT_EQ(W->MultiSelectedImagesCount(), 0);
    }
  }
  V.SetFolder(D.path());
  ASSERT_TRUE(V.WaitAllLoaded(10000));
  // The selection is kept in the order it was made, not by index: 2, 0, 1. Taking 0 out closes the
  // gap and leaves 2, 1.
  V.SelectImage(2, true);
  V.SelectImage(0, true);
  V.SelectImage(1, true);
  EXPECT_EQ(V.MultiSelectedImages(), (std::vector<int>{2, 0, 1}));
  V.SelectImage(0, false);
  EXPECT_EQ(V.MultiSelectedImages(), (std::vector<int>{2, 1}));
  // Selecting -1 clears the whole selection.
  V.SetSelectedImage(-1);
  EXPECT_EQ(V.MultiSelectedImagesCount(), 0);
  // Each item keeps what was read with its thumbnail.
  ASSERT_NE(V.ImageParams(1), nullptr);
  EXPECT_EQ(V.ImageParams(1)->OriginalWidth, 2);
}

TEST(TDerorIrFolderMView, LayoutTexts) {
  TempDir D;
  // The name has two dots to show that only the last extension is dropped, leaving "photo.one".
  Write(D.file("photo.one.bmp"), Bmp(6, 4));
  Touch(D.file("photo.one.bmp"), "2021-06-15 14:37:00");
  TDerorIrFolderMView V;
  V.SetFolder(D.path());
  ASSERT_TRUE(V.WaitAllLoaded(10000));
  // The expected date is formatted with the same locale and local time zone, so the test does not
  // depend on the machine's settings.
  std::string Edit = StdStr(QLocale().toString(QDateTime(QDate(2021, 6, 15), QTime(14, 37)), QLocale::ShortFormat));
  struct {
    TIEMStyle Style;
    TIEMDefaultText Top, Info, Bottom;
    std::vector<std::string> Texts;
    int Block;
    bool Bold;
  } const Rows[] = {
      {iemsFlat, iedtNone, iedtNone, iedtFilename, {"", "", "photo.one.bmp"}, 120, false},
      {iemsFlatAndWide, iedtFilenameNoExt, iedtFileEditDateTime, iedtImageDimAndSize,
       {"photo.one", Edit, "6 x 4  "}, 180, true},
      {iemsColumns, iedtFilenameNoExt, iedtFileEditDateTime, iedtImageDimAndSize, {"photo.one", Edit, "6 x 4  "}, -1,
       false},
  };
  for (const auto& R : Rows) {
    // The style changes after loading, and the texts must follow without listing the folder again.
    V.SetStyle(R.Style, R.Top, R.Info, R.Bottom);
    std::vector<QString> T = V.ItemTexts(0);
    ASSERT_EQ(T.size(), 3u);
    EXPECT_EQ(StdStr(T[0]), R.Texts[0]);
    EXPECT_EQ(StdStr(T[1]), R.Texts[1]);
    // The size part follows the dimensions.
    EXPECT_EQ(StdStr(T[2]).substr(0, R.Texts[2].size()), R.Texts[2]);
    EXPECT_EQ(V.TextBlockWidth(), R.Block);
    EXPECT_EQ(V.TopTextBold(), R.Bold);
  }
  EXPECT_EQ(V.ColumnWidths(), (std::vector<int>{250, 150, 150}));
  // An index past the end still gives a vector of at least three texts; callers may read slot 2
  // without checking.
  EXPECT_TRUE(V.ItemTexts(1)[2].isEmpty());
}

TEST(TDerorIrFolderMView, AllDisplayedOncePerListingAndRewrittenFilesAreRedrawn) {
  TempDir D;
  for (int i = 0; i < 12; ++i) Write(D.file("f" + std::to_string(i) + ".bmp"), Bmp(8, 4));
  Write(D.file("broken.bmp"), "BMnot really");
  TDerorIrFolderMView V;
  // Without the remove option the broken file stays, so 12 good files and one broken one make 13.
  V.IOOptionsEx = 0;
  std::vector<int> Wrong;
  V.OnWrongImage = [&](TIEBitmap& B, int Index) {
    Wrong.push_back(Index);
    return B.Allocate(5, 5, ie24RGB);
  };
  QSignalSpy Changed(&V, &TDerorIrFolderMView::FolderChanged);
  QSignalSpy Done(&V, &TDerorIrFolderMView::AllDisplayed);
  V.SetFolder(D.path());
  ASSERT_TRUE(V.WaitAllLoaded(10000));
  // Signals still queued when loading ends are delivered here, so the counts below are final. The
  // same pair of calls follows each later listing.
  QApplication::processEvents();
  EXPECT_EQ(Done.count(), 1);
  EXPECT_EQ(Changed.count(), 1);
  EXPECT_EQ(V.ImageCount(), 13);
  EXPECT_EQ(Wrong.size(), 1u);
  EXPECT_EQ(V.ImageThumbnail(0).size(), QSize(5, 5));  // broken.bmp comes first
  EXPECT_EQ(V.ImageThumbnail(1).size(), QSize(8, 4));

  // Refresh: all-displayed again, no folder change; a rewritten file (new
  // size) is decoded again instead of coming from the cache.
  Write(D.file("f0.bmp"), Bmp(4, 8));
  // Both versions of f0.bmp are 150 bytes long (54 + 24 * 4 and 54 + 12 * 8), so the file length
  // alone cannot tell them apart. The 4 x 8 thumbnail below proves the new content was decoded.
  V.RefreshFileList();
  ASSERT_TRUE(V.WaitAllLoaded(10000));
  QApplication::processEvents();
  EXPECT_EQ(Done.count(), 2);
  EXPECT_EQ(Changed.count(), 1);
  EXPECT_EQ(V.ImageThumbnail(1).size(), QSize(4, 8));

  // A change of the file types lists again and says the folder changed.
  V.SetExclusionMask("gif");
  ASSERT_TRUE(V.WaitAllLoaded(10000));
  QApplication::processEvents();
  EXPECT_EQ(Changed.count(), 2);
  EXPECT_EQ(Done.count(), 3);

  // An empty listing is displayed at once, once.
  TempDir E;
  V.SetFolder(E.path());
  ASSERT_TRUE(V.WaitAllLoaded(10000));
  QApplication::processEvents();
  EXPECT_EQ(Done.count(), 4);
}

TEST(TIEFileDragDrop, DragCarriesNamesAndIndexesAndDropsGiveNames) {
  std::unique_ptr<QMimeData> Data(
      TIEFileDragDrop::MakeDragData({"/tmp/a b.jpg", "", "/tmp/c.png"}, {4, 7}, IEThumbIndexMimeType));
  ASSERT_TRUE(Data->hasUrls());
  ASSERT_EQ(Data->urls().size(), 2);  // the empty name is left out
  // The space in the name has to survive being turned into a URL and back.
  EXPECT_EQ(Data->urls()[0].toLocalFile(), QStringLiteral("/tmp/a b.jpg"));
  EXPECT_TRUE(Data->hasFormat(QStringLiteral("text/uri-list")));
  // The indexes travel as decimal numbers, each ended by a line feed. They are independent of the
  // names: three names were given with two indexes, and both indexes are carried.
  EXPECT_EQ(Data->data(QString::fromLatin1(IEThumbIndexMimeType)), QByteArray("4\n7\n"));

  TIEFileDragDrop DD;
  QWidget Target;
  DD.SetTarget(&Target);
  std::vector<std::string> Got;
  DD.OnFileDrop = [&](const std::vector<std::string>& F) { Got = F; };
  Qt::DropActions Seen;
  // Stands in for the real drag loop, which would wait for a mouse. It sends the enter and drop
  // events to the target itself, so a drag is over when InitiateDragging returns.
  DD.DragRunner = [&](QWidget*, QMimeData* M) {
    // Set first, so a test can tell from Seen whether a drag was started at all.
    Seen = Qt::CopyAction;
    // The runner owns the data and frees it on return; the events only point to it.
    std::unique_ptr<QMimeData> Own(M);
    QDragEnterEvent Enter(QPoint(1, 1), Qt::CopyAction, M, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&Target, &Enter);
    QDropEvent Drop(QPointF(1, 1), Qt::CopyAction, M, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&Target, &Drop);
    return Qt::CopyAction;
  };
  // Inactive: nothing is taken.
  DD.InitiateDragging(&Target, {"/tmp/x.jpg"});
  EXPECT_TRUE(Got.empty());
  DD.ActivateDropping(true);
  DD.InitiateDragging(&Target, {"/tmp/x.jpg", "/tmp/y.jpg"});
  EXPECT_EQ(Got, (std::vector<std::string>{"/tmp/x.jpg", "/tmp/y.jpg"}));
  // Only empty names: no drag at all.
  Seen = {};
  DD.InitiateDragging(&Target, {""});
  EXPECT_EQ(Seen, Qt::DropActions{});
}

TEST(TIEFolderTree, TopIsTheListOfDisksAndRootKeepsItsDelimiter) {
  TIEFolderTree Tree;
  TDerorIrFolderMView View;
  Tree.SetAttachedMView(&View);
  // A new tree starts at the list of disks, before any folder is set.
  EXPECT_EQ(Tree.Folder(), IEListOfDisks);
  // The list of disks is the one visible top node, "/" its first disk.
  QAbstractItemModel* M = Tree.model();
  ASSERT_EQ(M->rowCount(), 1);
  const QModelIndex Top = M->index(0, 0);
  EXPECT_TRUE(Tree.isExpanded(Top));
  ASSERT_GE(M->rowCount(Top), 1);
  EXPECT_EQ(M->index(0, 0, Top).data().toString(), "/");
  Tree.SetTopCaption("Rechner");
  // The caption is read through the index taken before, so the node was renamed in place and not
  // replaced.
  EXPECT_EQ(Top.data().toString(), "Rechner");
  ASSERT_TRUE(Tree.SetFolder("/"));
  EXPECT_EQ(Tree.Folder(), "/");
  EXPECT_EQ(View.Folder(), "/");
  ASSERT_TRUE(Tree.SetFolder(IEListOfDisks));
  EXPECT_EQ(Tree.Folder(), IEListOfDisks);
  // The list of disks is no real folder, so the attached view is emptied.
  EXPECT_EQ(View.Folder(), "");
  EXPECT_EQ(View.ImageCount(), 0);
  EXPECT_EQ(Tree.currentIndex(), Top);
}

TEST(TIEFolderTree, ListOfDisksTakesMountedBlockDevices) {
  TempDir D;
  for (const char* Sub : {"usb", "data"}) fs::create_directories(D.file(Sub));
  // A plain file that serves as a mount point below; it must not be listed, because only a folder
  // can be opened in the tree.
  Write(D.file("hosts"), "x");
  const std::vector<TIEMountedVolume> Mounts = {
      {"/", "/dev/vda", ""},                           // the root is always first
      {D.file("usb"), "/dev/sdb1", "USB STICK"},       // labelled
      {D.file("data"), "/dev/nvme0n1p3", ""},          // unlabelled: its folder
      {D.file("data"), "/dev/nvme0n1p3", ""},          // mounted twice: once
      {"/snap/core/1", "/dev/loop3", ""},              // a loop device
      {"/dev/shm", "tmpfs", ""},                       // no device
      {D.file("hosts"), "/dev/vda", ""},               // a file mounted over a file
      {D.file("missing"), "/dev/sdc1", ""},            // gone meanwhile
  };
  const auto Disks = IEListOfDisksFrom(Mounts);
  // Eight mounts leave three entries. data comes before usb although it was given later, so the
  // order is not that of the input. A labelled volume shows its label with the folder in brackets.
  std::vector<std::pair<std::string, std::string>> Want = {
      {"/", "/"}, {D.file("data"), D.file("data")}, {D.file("usb"), "USB STICK (" + D.file("usb") + ")"}};
  EXPECT_EQ(Disks, Want);
}

// Folders appear in natural order, follow the disk while they are listed,
// and a hidden folder is reached by name though the listing leaves it out.
TEST(TIEFolderTree, FoldersFollowTheDiskAndHiddenOnesCanBeOpened) {
  TempDir D;
  for (const char* Sub : {"b10", "B2", "a", ".hidden/inner"}) fs::create_directories(D.file(Sub));
  Write(D.file("a/file.bmp"), Bmp(1, 1));
  TIEFolderTree Tree;
  ASSERT_TRUE(Tree.SetFolder(D.file("a")));
  const QModelIndex Parent = Tree.currentIndex().parent();
  auto Names = [&] {
    std::vector<std::string> R;
    for (int r = 0; r < Tree.model()->rowCount(Parent); ++r)
      R.push_back(Tree.model()->index(r, 0, Parent).data().toString().toStdString());
    return R;
  };
  // Natural order without regard to case: comparing bytes would put B2 first, and comparing digit
  // by digit would put b10 before B2.
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "B2", "b10"}));
  fs::create_directories(D.file("a1"));
  fs::remove(D.file("B2"));
  QElapsedTimer T;
  T.start();
  // Changes on disk arrive through the event loop, so it is run until the list is right or ten
  // seconds have passed.
  while (Names() != std::vector<std::string>{"a", "a1", "b10"} && T.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "a1", "b10"}));
  EXPECT_EQ(Tree.Folder(), D.file("a") + "/");
  // The refresh command reads the node again also without a watcher event.
  Tree.expand(Tree.currentIndex());
  // The folder holds only file.bmp, and files are not nodes of the tree.
  EXPECT_EQ(Tree.model()->rowCount(Tree.currentIndex()), 0);
  fs::create_directories(D.file("a/child"));
  Tree.UpdateNode();
  EXPECT_EQ(Tree.model()->rowCount(Tree.currentIndex()), 1);
  ASSERT_TRUE(Tree.SetFolder(D.file(".hidden/inner")));
  EXPECT_EQ(Tree.Folder(), D.file(".hidden/inner") + "/");
  // The path exists but is a file, so it is refused like a missing folder and the selection stays.
  EXPECT_FALSE(Tree.SetFolder(D.file("a/file.bmp")));
  EXPECT_EQ(Tree.Folder(), D.file(".hidden/inner") + "/");
}
