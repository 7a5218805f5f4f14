// The main window's display modes, preview, information text, navigation,
// selection, Load2, drops and status panels, over a folder of fixtures made
// at run time by independent tools (ImageMagick, exiftool, tiffcp, ffmpeg,
// djpeg).
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <sstream>
#include <QUrl>

#include <filesystem>
#include <functional>

#include <sys/inotify.h>
#include <unistd.h>
#include <fstream>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "iebitmap.h"
#include "iebitmapqt.h"
#include "uicontrols.h"
#include "iefoldertree.h"
#include "iemedia.h"
#include "front/deroririo.h"
#include "record/ieuserlocale.h"
#include "record/ioparams.h"
#include "langtexts.h"
#include "mainwin_fixture.h"
#include "uiguard.h"

namespace fs = std::filesystem;
using lmrtest::RunToolOk;

namespace {

struct TFixtures {
  lmrtest::TempDir Dir;
  std::string F(const std::string& N) const { return Dir.file(N); }
};

// a.jpg 200x160 with an EXIF date, b.jpg, midnight.jpg (EXIF date at
// midnight), pages.tif (2 pages), broken.jpg, photo.dat (a JPEG under a name
// no mode lists), clip.mp4 (2 s at 25 fps), doc.pdf.
// Made once per test program; the folder goes when the program ends.
const TFixtures& Fixtures() {
  static TFixtures Made;
  static const TFixtures* X = [](TFixtures* T) {
    RunToolOk("convert", {"-size", "200x160", "gradient:red-blue", "-quality", "95", T->F("a.jpg")});
    RunToolOk("exiftool", {"-q", "-overwrite_original", "-DateTimeOriginal=2021:06:15 14:37:52", T->F("a.jpg")});
    RunToolOk("touch", {"-d", "2020-03-04 05:06:07", T->F("a.jpg")});
    RunToolOk("convert", {"-size", "40x30", "xc:green", T->F("b.jpg")});
    RunToolOk("convert", {"-size", "40x30", "xc:white", T->F("midnight.jpg")});
    RunToolOk("exiftool", {"-q", "-overwrite_original", "-DateTimeOriginal=2021:06:15 00:00:00", T->F("midnight.jpg")});
    RunToolOk("convert", {"-size", "30x20", "xc:red", T->F("p1.tif")});
    RunToolOk("convert", {"-size", "30x20", "xc:blue", T->F("p2.tif")});
    RunToolOk("tiffcp", {T->F("p1.tif"), T->F("p2.tif"), T->F("pages.tif")});
    fs::remove(T->F("p1.tif"));
    fs::remove(T->F("p2.tif"));
    std::ofstream(T->F("broken.jpg"), std::ios::binary) << std::string("\xFF\xD8\xFF\xE0 not a picture", 18);
    fs::copy_file(T->F("b.jpg"), T->F("photo.dat"));
    RunToolOk("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=64x48:rate=25", "-pix_fmt",
                         "yuv420p", T->F("clip.mp4")});
    std::ofstream(T->F("doc.pdf"), std::ios::binary) << "%PDF-1.4\n%%EOF\n";
    return T;
  }(&Made);
  return *X;
}

std::vector<std::string> Listed(const TDerorIrFolderMView& V) {
  std::vector<std::string> R;
  for (int i = 0; i < V.ImageCount(); ++i) R.push_back(fs::path(V.ImageFileName(i)).filename().string());
  return R;
}

// Pixels of a binary PPM (P6, maxval 255) as rows of R, G, B.
QImage ReadPpm(const std::string& Bytes) {
  std::istringstream In(Bytes);
  std::string Magic;
  int W = 0, H = 0, Max = 0;
  In >> Magic >> W >> H >> Max;
  In.get();
  QImage Img(W, H, QImage::Format_RGB888);
  for (int y = 0; y < H; ++y) In.read(reinterpret_cast<char*>(Img.scanLine(y)), W * 3);
  return Img;
}

int MaxDiff(const QImage& A, const QImage& B) {
  if (A.size() != B.size()) return 999;
  QImage X = A.convertToFormat(QImage::Format_RGB888), Y = B.convertToFormat(QImage::Format_RGB888);
  int M = 0;
  for (int y = 0; y < X.height(); ++y)
    for (int x = 0; x < X.width() * 3; ++x) M = std::max(M, std::abs(X.constScanLine(y)[x] - Y.constScanLine(y)[x]));
  return M;
}

}  // namespace

class TMainDisplayTest : public TMainWinTest {
protected:
  // A started, shown window with the codec library and error.png, in Mode;
  // unreadable files stay in the list with error.png.
  TfMainLMR& Open(int Mode) {
    if (!fs::exists(Prog() + "librudiz64.so")) InstallCodecLibrary();
    fs::copy_file(lmrtest::SourceDir() + "/data/error.png", Prog() + "error.png", fs::copy_options::overwrite_existing);
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nLanguage=EN\nRemoveCorrupted=0\nDisplay=" +
             std::to_string(Mode) + "\n");
    TfMainLMR& M = Start();
    Show();
    if (!M.actImageInfo->isChecked()) M.actImageInfo->trigger();
    return M;
  }
  // Opens File through Load2 and waits for the thumbnails.
  void Load(TfMainLMR& M, const std::string& File) {
    M.sFilename = File;
    M.Load2();
    ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(20000));
    QApplication::processEvents();
  }
  void Mode(TfMainLMR& M, int Index) {
    M.scbDisplay->setCurrentIndex(Index);
    M.scbDisplayChange();
    ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(20000));
    QApplication::processEvents();
  }
};

TEST_F(TMainDisplayTest, ModesListTheirFilesAndUnreadableOnesShowTheErrorPicture) {
  const TFixtures& X = Fixtures();
  TfMainLMR& M = Open(0);
  // The library's words follow the user's locale.
  EXPECT_EQ(IEGetMsgLanguage(), TIEMsgLanguage::FollowSystem);
  Load(M, X.F("a.jpg"));
  struct {
    int Mode;
    std::vector<std::string> Files;
  } const Rows[] = {
      {0, {"a.jpg", "b.jpg", "broken.jpg", "midnight.jpg", "pages.tif"}},
      {1, {"clip.mp4"}},
      {2, {"doc.pdf"}},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Mode);
    Mode(M, R.Mode);
    EXPECT_EQ(Listed(*M.iefmvMain), R.Files);
    EXPECT_EQ(M.slPDFPW->Count(), 0);
    EXPECT_EQ(M.spnPDFPW->isVisibleTo(&M), R.Mode == 2);
    EXPECT_EQ(M.actRotateRight->isEnabled(), R.Mode != 1);
    EXPECT_EQ(M.iMultiCount2, (int)R.Files.size());
    EXPECT_EQ(M.iMultiCount, (int)R.Files.size() - 1);
  }
  // Without a PDF engine the document is unreadable and shows error.png.
  TIEBitmap Err;
  TDerorIrIO(&Err).LoadFromFile(Prog() + "error.png", true);
  EXPECT_EQ(M.iefmvMain->ImageThumbnail(0).size().width(), std::min(Err.Width(), M.iefmvMain->ThumbWidth));
  Mode(M, 0);
  int Broken = M.iefmvMain->ImageIndexOf(X.F("broken.jpg"));
  ASSERT_GE(Broken, 0);
  EXPECT_FALSE(M.iefmvMain->ImageThumbnail(Broken).isNull());
  EXPECT_EQ(M.iefmvMain->ImageParams(Broken), nullptr);
  ASSERT_NE(M.iefmvMain->ImageParams(0), nullptr);
  EXPECT_EQ(M.iefmvMain->ImageParams(0)->OriginalWidth, 200);
}

TEST_F(TMainDisplayTest, NavigationSelectionAndStatusPanels) {
  const TFixtures& X = Fixtures();
  TfMainLMR& M = Open(0);
  Load(M, X.F("b.jpg"));
  EXPECT_EQ(M.iSelected, 1);
  EXPECT_EQ(M.sFilename, X.F("b.jpg"));
  EXPECT_EQ(M.StatusPanelText(2), QStringLiteral("2 / 5"));
  EXPECT_EQ(M.StatusPanelText(3), QStringLiteral("1"));
  EXPECT_EQ(M.StatusPanelText(4).toStdString(), X.Dir.path() + "/");
  struct {
    QAction* TfMainLMR::*Command;
    int Selected;
    const char* File;
  } const Rows[] = {
      {&TfMainLMR::actLast, 4, "pages.tif"}, {&TfMainLMR::actNext, 4, "pages.tif"},  // stays at the end
      {&TfMainLMR::actPrior, 3, "midnight.jpg"}, {&TfMainLMR::actFirst, 0, "a.jpg"},
      {&TfMainLMR::actPrior, 0, "a.jpg"},  // stays at the start
      {&TfMainLMR::actNext, 1, "b.jpg"},
  };
  for (const auto& R : Rows) {
    (M.*R.Command)->trigger();
    EXPECT_EQ(M.iSelected, R.Selected) << R.File;
    EXPECT_EQ(M.iefmvMain->SelectedImage(), R.Selected);
    EXPECT_EQ(M.sFilename, X.F(R.File));
    EXPECT_EQ(M.ievPreview->IOParams().FileName, X.F(R.File));
    EXPECT_EQ(M.StatusPanelText(2), QStringLiteral("%1 / 5").arg(R.Selected + 1));
  }
  // Inverse selection: of one selected, the other four; the first of them
  // becomes current. With none selected all become selected, iSelected 0;
  // with all selected none remain and iSelected stays.
  M.actInverseSelection->trigger();
  EXPECT_EQ(M.iefmvMain->MultiSelectedImagesCount(), 4);
  EXPECT_EQ(M.iSelected, 0);
  EXPECT_EQ(M.StatusPanelText(3), QStringLiteral("4"));
  M.iefmvMain->DeselectNone();
  M.iSelected = 3;
  M.actInverseSelection->trigger();
  EXPECT_EQ(M.iefmvMain->MultiSelectedImagesCount(), 5);
  EXPECT_EQ(M.iSelected, 0);
  M.iSelected = 2;
  M.actInverseSelection->trigger();
  EXPECT_EQ(M.iefmvMain->MultiSelectedImagesCount(), 0);
  EXPECT_EQ(M.iSelected, 2);
  EXPECT_FALSE(M.sggImg->isVisible());
  M.actSelectAll->trigger();
  EXPECT_EQ(M.StatusPanelText(3), QStringLiteral("5"));

  // Refresh keeps the current item and counts again.
  M.actRefresh->trigger();
  EXPECT_EQ(M.iSelected, 2);
  EXPECT_EQ(M.StatusPanelText(2), QStringLiteral("1 / 5"));

  // An empty folder.
  lmrtest::TempDir Empty;
  fs::create_directories(Empty.file("none"));
  ASSERT_TRUE(M.IEFolderTree1->SetFolder(Empty.file("none")));
  QApplication::processEvents();
  EXPECT_EQ(M.iefmvMain->Folder(), Empty.file("none")) << Listed(*M.iefmvMain).size();
  EXPECT_EQ(M.iSelected, -1);
  EXPECT_EQ(M.iMultiCount, 0);
  EXPECT_EQ(M.iMultiCount2, 0);
  EXPECT_EQ(M.StatusPanelText(2), QStringLiteral("0 / 0"));
  EXPECT_TRUE(M.ievPreview->IsEmpty2());
  M.actNext->trigger();
  M.actLast->trigger();
  EXPECT_TRUE(M.sFilename.empty());
  EXPECT_TRUE(M.ievPreview->IsEmpty2());
}

TEST_F(TMainDisplayTest, Load2OutsideTheModeAndDrops) {
  const TFixtures& X = Fixtures();
  TfMainLMR& M = Open(0);
  // A JPEG under a name the images mode does not list.
  Load(M, X.F("photo.dat"));
  EXPECT_EQ(M.iSelected, -1);
  EXPECT_EQ(M.iefmvMain->ImageIndexOf(X.F("photo.dat")), -1);
  EXPECT_EQ(M.iefmvMain->ImageCount(), 5);
  EXPECT_EQ(M.ievPreview->IEBitmap().Width(), 20);  // JPEG previews are decoded at half size
  EXPECT_EQ(M.IEFolderTree1->Folder(), X.Dir.path() + "/");

  // Dropping three files opens the first only.
  QMimeData* Data = new QMimeData;
  Data->setUrls({QUrl::fromLocalFile(QString::fromStdString(X.F("pages.tif"))),
                 QUrl::fromLocalFile(QString::fromStdString(X.F("a.jpg"))),
                 QUrl::fromLocalFile(QString::fromStdString(X.F("b.jpg")))});
  QDragEnterEvent Enter(QPoint(2, 2), Qt::CopyAction, Data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(M.ievPreview, &Enter);
  QDropEvent Drop(QPointF(2, 2), Qt::CopyAction, Data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(M.ievPreview, &Drop);
  delete Data;
  EXPECT_EQ(M.sFilename, X.F("pages.tif"));
  EXPECT_EQ(M.iSelected, 4);
}

TEST_F(TMainDisplayTest, PagesInfoTextAndPreviewCommands) {
  const TFixtures& X = Fixtures();
  TfMainLMR& M = Open(0);
  Load(M, X.F("pages.tif"));
  std::string P1 = GetLangMessage("MsgImgPage1", M.sLangFile, false),
              P2 = GetLangMessage("MsgImgPage2", M.sLangFile, false);
  EXPECT_TRUE(M.slblPages->isVisibleTo(&M));
  EXPECT_EQ(M.slblPages->text().toStdString(), P1 + " 1 " + P2 + " 2");
  M.actMPNext->trigger();
  EXPECT_EQ(M.iPageNo, 1);
  EXPECT_EQ(M.slblPages->text().toStdString(), P1 + " 2 " + P2 + " 2");
  EXPECT_EQ(M.ievPreview->IOParams().ImageIndex(), 1);
  M.actMPNext->trigger();
  EXPECT_EQ(M.iPageNo, 1);
  M.actMPPrior->trigger();
  EXPECT_EQ(M.iPageNo, 0);

  // Single page: no label, page commands do nothing.
  M.sFilename = X.F("b.jpg");
  M.iefmvMainImageSelect(1);
  EXPECT_FALSE(M.slblPages->isVisibleTo(&M));
  M.actMPNext->trigger();
  EXPECT_EQ(M.iPageNo, 0);

  // Information text: the EXIF date with its seconds; at midnight without a
  // time; in view mode 5 the file's time stamp in its fixed form.
  auto DateLine = [&] { return M.slblInfo->text().split(QLatin1Char('\n')).value(3).toStdString(); };
  M.iefmvMainImageSelect(M.iefmvMain->ImageIndexOf(X.F("a.jpg")));
  EXPECT_EQ(M.slblInfo->text().split(QLatin1Char('\n')).value(2), QStringLiteral("200 x 160"));
  EXPECT_NE(DateLine().find(":37:52"), std::string::npos) << DateLine();
  M.iefmvMainImageSelect(M.iefmvMain->ImageIndexOf(X.F("midnight.jpg")));
  EXPECT_EQ(DateLine().find(':'), std::string::npos) << DateLine();
  M.iMode = 5;
  M.iefmvMainImageSelect(M.iefmvMain->ImageIndexOf(X.F("a.jpg")));
  EXPECT_EQ(DateLine(), "04.03.2020 05:06:07");
  M.iMode = 1;

  // Half-size JPEG preview equals djpeg -scale 1/2.
  QImage Ref = ReadPpm(RunToolOk("djpeg", {"-scale", "1/2", "-ppm", X.F("a.jpg")}).out);
  EXPECT_EQ(M.ievPreview->IEBitmap().Width(), 100);
  EXPECT_LE(MaxDiff(IEBitmapToQImage(M.ievPreview->IEBitmap()), Ref), 2);

  // Rotate, flip, copy, paste: the preview only.
  M.actRotateRight->trigger();
  EXPECT_EQ(M.ievPreview->IEBitmap().Width(), 80);
  QImage Turned = IEBitmapToQImage(M.ievPreview->IEBitmap());
  EXPECT_EQ(Turned.pixel(79, 0), Ref.pixel(0, 0));  // clockwise: top left goes top right
  M.actRotateLeft->trigger();
  M.actFlipHoriz->trigger();
  EXPECT_LE(std::abs(qRed(IEBitmapToQImage(M.ievPreview->IEBitmap()).pixel(0, 0)) - qRed(Ref.pixel(99, 0))), 2);
  M.actFlipVert->trigger();
  M.actCopy->trigger();
  EXPECT_EQ(QApplication::clipboard()->image().size(), QSize(100, 80));
  QApplication::clipboard()->setImage(QImage(7, 5, QImage::Format_RGB888));
  M.actPaste->trigger();
  EXPECT_TRUE(M.sFilename.empty());
  EXPECT_EQ(M.iefmvMain->ImageCount(), 0);
  EXPECT_EQ(M.ievPreview->IEBitmap().Width(), 7);
  EXPECT_TRUE(M.ievPreview->IOParams().FileName.empty());
}

// Texts that describe a file go with it: the page count when the display
// mode changes (chosen with the keys), the information box when a picture is
// pasted (Ctrl+V: the box then describes the picture) and when F5 brings the
// list back after it, the size when the next file fails to load, the page
// count when the folder holds no pictures.
TEST_F(TMainDisplayTest, StaleTextsGoWithTheirFile) {
  const TFixtures& X = Fixtures();
  TfMainLMR& M = Open(0);
  Load(M, X.F("pages.tif"));
  ASSERT_TRUE(M.slblPages->isVisibleTo(&M));
  M.scbDisplay->setFocus();
  QTest::keyClick(M.scbDisplay, Qt::Key_Down);
  ASSERT_EQ(M.scbDisplay->currentIndex(), 1);
  EXPECT_FALSE(M.slblPages->isVisibleTo(&M));
  QTest::keyClick(M.scbDisplay, Qt::Key_Up);
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(20000));

  M.iefmvMainImageSelect(M.iefmvMain->ImageIndexOf(X.F("a.jpg")));
  EXPECT_EQ(M.slblInfo->text().split(QLatin1Char('\n')).value(2), QStringLiteral("200 x 160"));
  M.iefmvMainImageSelect(M.iefmvMain->ImageIndexOf(X.F("broken.jpg")));
  EXPECT_EQ(M.slblInfo->text().split(QLatin1Char('\n')).value(0), QStringLiteral("broken.jpg"));
  EXPECT_FALSE(M.slblInfo->text().contains(QStringLiteral("200 x 160"))) << M.slblInfo->text().toStdString();

  M.iefmvMainImageSelect(M.iefmvMain->ImageIndexOf(X.F("a.jpg")));
  ASSERT_FALSE(M.slblInfo->text().isEmpty());
  QApplication::clipboard()->setImage(QImage(7, 5, QImage::Format_RGB888));
  M.activateWindow();
  M.iefmvMain->setFocus();
  ASSERT_NE(M.StatusPanelText(2), QStringLiteral("0 / 0"));
  QTest::keySequence(&M, QKeySequence(QStringLiteral("Ctrl+V")));
  EXPECT_EQ(M.ievPreview->IEBitmap().Width(), 7);
  // The box describes the pasted picture, not the file shown before; the
  // counters describe the emptied view.
  EXPECT_EQ(M.slblInfo->text(), QString::fromStdString(GetLangMessage("MsgClipboard", M.sLangFile, false)) + QStringLiteral("\n7 x 5"));
  EXPECT_EQ(M.StatusPanelText(2), QStringLiteral("0 / 0"));
  EXPECT_EQ(M.StatusPanelText(3), QStringLiteral("0"));
  EXPECT_EQ(M.iMultiCount2, 0);

  // F5 brings the folder's list back: its first item is shown and described,
  // the pasted picture and its text go.
  QTest::keyClick(M.iefmvMain, Qt::Key_F5);
  ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(20000));
  QApplication::processEvents();
  const int Count = M.iefmvMain->ImageCount();
  ASSERT_GT(Count, 1);
  EXPECT_EQ(M.sFilename, M.iefmvMain->ImageFileName(0));
  EXPECT_EQ(M.ievPreview->IOParams().FileName, M.sFilename);
  EXPECT_EQ(M.slblInfo->text().split(QLatin1Char('\n')).value(0).toStdString(), fs::path(M.sFilename).filename().string());
  EXPECT_EQ(M.StatusPanelText(2), QStringLiteral("1 / %1").arg(Count));

  // A folder without pictures after a file of pages: nothing of it stays.
  Load(M, X.F("pages.tif"));
  ASSERT_TRUE(M.slblPages->isVisibleTo(&M));
  lmrtest::TempDir Empty;
  M.IEFolderTree1->SetFolder(Empty.path() + "/");
  ASSERT_TRUE(QTest::qWaitFor([&] { return M.iefmvMain->Folder() == Empty.path(); }, 5000));
  QApplication::processEvents();
  EXPECT_EQ(M.iefmvMain->ImageCount(), 0);
  EXPECT_TRUE(M.ievPreview->IsEmpty2());
  EXPECT_FALSE(M.slblPages->isVisibleTo(&M));
  EXPECT_TRUE(M.slblInfo->text().isEmpty()) << M.slblInfo->text().toStdString();
  EXPECT_EQ(M.StatusPanelText(2), QStringLiteral("0 / 0"));
}

// Open starts in the folder the user works in, and its list never opens a
// listed file (a file of a special file system can block a read for ever):
// a file whose name tells nothing is watched for being opened.
TEST_F(TMainDisplayTest, OpenStartsInTheFolderAndNeverOpensAListedFile) {
  const TFixtures& X = Fixtures();
  TfMainLMR& M = Open(0);
  Load(M, X.F("a.jpg"));
  lmrtest::TempDir Folder;
  RunToolOk("convert", {"-size", "4x4", "xc:red", "PNG:" + Folder.file("noext")});
  fs::copy_file(X.F("b.jpg"), Folder.file("b.jpg"));
  M.sFolderPath = Folder.path() + "/";
  const int Watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(Watch, 0);
  inotify_add_watch(Watch, Folder.file("noext").c_str(), IN_OPEN);
  bool Seen = false;
  std::function<void()> Poll = [&] {
    auto* D = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!D) return QTimer::singleShot(5, Poll);
    Seen = true;
    EXPECT_EQ(D->directory().absolutePath().toStdString(), Folder.path());
    QTest::qWait(300);
    char Event[4096];
    EXPECT_LE(read(Watch, Event, sizeof Event), 0) << "the file was opened";
    // The name typed as the user types it.
    auto* Name = D->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    EXPECT_NE(Name, nullptr);
    if (Name) QTest::keyClicks(Name, QStringLiteral("b.jpg"));
    QMetaObject::invokeMethod(D, "accept");
  };
  QTimer::singleShot(0, Poll);
  M.actOpen->trigger();
  ::close(Watch);
  EXPECT_TRUE(Seen);
  EXPECT_EQ(M.sFilename, Folder.file("b.jpg"));
}

TEST_F(TMainDisplayTest, VideoPreviewAndMissingLibraries) {
  const TFixtures& X = Fixtures();
  TfMainLMR& M = Open(1);
  Load(M, X.F("clip.mp4"));
  EXPECT_TRUE(Boxes.empty());
  EXPECT_EQ(M.sDuration, "00:00:02");
  EXPECT_EQ(M.sFPS, "25.000");
  EXPECT_EQ(M.sResolution, "64 x 48");
  EXPECT_EQ(M.iSec, 2000000);
  QImage Ref = ReadPpm(RunToolOk("ffmpeg", {"-v", "error", "-i", X.F("clip.mp4"), "-frames:v", "1", "-f", "image2pipe",
                                            "-vcodec", "ppm", "-"})
                           .out);
  EXPECT_LE(MaxDiff(IEBitmapToQImage(M.ievPreview->IEBitmap()), Ref), 12);
  QStringList Info = M.slblInfo->text().split(QLatin1Char('\n'));
  EXPECT_EQ(Info.mid(2), (QStringList{"64 x 48", "00:00:02", "25.000"}));
  // The video's thumbnail is its first frame.
  EXPECT_EQ(M.iefmvMain->ImageThumbnail(0).size(), QSize(64, 48));
  Close();
  Main.reset();

  // Without the libraries: the message, and the mode stays.
  IEMediaForgetLibrariesForTests(true);
  Boxes.clear();
  TfMainLMR& N = Open(1);
  IEMediaForgetLibrariesForTests(false);
  ASSERT_EQ(Boxes.size(), 1u);
  std::string Want = GetLangMessage("MsgErrorFFVCLLoadLib", N.sLangFile, false) + Prog() + "LibAV/";
  EXPECT_NE(Boxes[0].Text.find(Want), std::string::npos) << Boxes[0].Text;
  EXPECT_EQ(N.scbDisplay->currentIndex(), 1);
}

TEST(IEMediaFrameRate, NeverDividesByZero) {
  struct {
    int Num, Den;
    int64_t Frames, Duration;
    double Rate;
  } const Rows[] = {
      {25, 1, 0, 0, 25.0}, {30000, 1001, 0, 0, 30000.0 / 1001}, {25, 0, 50, 2000000, 25.0},
      {0, 0, 50, 2000000, 25.0}, {0, 0, 50, 0, 0.0}, {0, 0, 0, 2000000, 0.0}, {-1, 5, 0, 0, 0.0},
  };
  for (const auto& R : Rows) EXPECT_DOUBLE_EQ(IEMediaFrameRate(R.Num, R.Den, R.Frames, R.Duration), R.Rate);
}

TEST_F(TMainDisplayTest, PdfPasswordsMatchWholeNamesAndExceptionsReachTheMessageService) {
  TfMainLMR& M = Open(2);
  // A password typed for a file is stored with the next load in PDF mode.
  M.sFilename = "/docs/a=b.pdf";
  M.sedtPDFPW->setText(QStringLiteral("x=y"));
  // The file is not there: with the PDF engine present its load raises the
  // open error, after the password was stored.
  try {
    M._LoadImage(true);
  } catch (const EFOpenError&) {
  }
  EXPECT_TRUE(M.sedtPDFPW->text().isEmpty());
  ASSERT_EQ(M.slPDFPW->Count(), 1);
  EXPECT_EQ((*M.slPDFPW)[0], "/docs/a=b.pdf=x=y");
  M.StorePDFPassword("/docs/a", "first");
  M.StorePDFPassword("/docs/a=b.pdf", "second=2");
  struct {
    const char* Name;
    const char* Password;
  } const Rows[] = {
      {"/docs/a=b.pdf", "second=2"}, {"/docs/a", "first"}, {"/docs/a=b", ""}, {"/docs", ""}, {"", ""},
  };
  for (const auto& R : Rows) EXPECT_EQ(M.StoredPDFPassword(R.Name), R.Password) << R.Name;
  EXPECT_EQ(M.slPDFPW->Count(), 2);
  // A mode change forgets them.
  M.scbDisplay->setCurrentIndex(0);
  M.scbDisplayChange();
  EXPECT_EQ(M.slPDFPW->Count(), 0);

  Boxes.clear();
  Guarded(&M, "TfMainLMR.Test", [] { throw Exception("the handler failed"); });
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_NE(Boxes[0].Text.find("the handler failed"), std::string::npos);
}

TEST_F(TMainWinTest, OnlyTheMainMenuHasTheSideLine) {
  TfMainLMR& M = Start();
  M.pmMain->popup(QPoint(0, 0));
  QApplication::processEvents();
  QWidget* Line = M.pmMain->findChild<QWidget*>(QStringLiteral("MenuSideLine"));
  ASSERT_NE(Line, nullptr);
  EXPECT_EQ(M.pmMain->contentsMargins().left(), Line->width());
  EXPECT_EQ(Line->height(), M.pmMain->height());
  // The strip is drawn in the skin's main colour, left of every item.
  const QImage Shot = M.pmMain->grab().toImage();
  const QColor Strip = Shot.pixelColor(2, 2);
  EXPECT_NE(Strip, Shot.pixelColor(M.pmMain->width() - 3, 2));
  for (QAction* A : M.pmMain->actions())
    if (A->isVisible() && !A->isSeparator()) {
      EXPECT_GE(M.pmMain->actionGeometry(A).left(), Line->width());
    }
  std::string Caption;
  bool Use = true;
  QMenu* File = M.pmMain->actions().first()->menu();
  ASSERT_NE(File, nullptr);
  M.sSkinManager1GetMenuExtraLineData(File, Caption, Use);
  EXPECT_FALSE(Use);
  M.sSkinManager1GetMenuExtraLineData(M.pmMain, Caption, Use);
  EXPECT_TRUE(Use);
  EXPECT_EQ(Caption, "Lumora");
  File->popup(QPoint(0, 0));
  QApplication::processEvents();
  EXPECT_EQ(File->findChild<QWidget*>(QStringLiteral("MenuSideLine")), nullptr);
  File->hide();
  M.pmMain->hide();
}
