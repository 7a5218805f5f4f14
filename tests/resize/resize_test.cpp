// The resize dialog on a started main window, driven as a user drives it:
// radio buttons clicked, folder, pattern and sizes typed, Start clicked. The
// results are checked with ImageMagick and exiftool; every failure stops the
// run with a box naming the file and leaves the originals as they were.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "derorirfoldermview.h"
#include "derorirproc.h"
#include "derorirview.h"
#include "fResize.h"
#include "fResizeRun.h"
#include "front/deroririo.h"
#include "langtexts.h"
#include "mainwin_fixture.h"
#include "sysutils.h"
#include "uicontrols.h"
#include "uiforms.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kConvert = "/usr/bin/convert";

// ImageMagick reads the files through standard input: it takes braces in a
// file name for its own syntax.
std::string Bytes(const std::string& File) {
  const std::vector<uint8_t> B = lmrtest::ReadFileBytes(File);
  return std::string(B.begin(), B.end());
}

std::string Size(const std::string& File) {
  return lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%m %wx%h", "-"}, Bytes(File)).out;
}

// Raw red, green and blue bytes of a picture as ImageMagick decodes it,
// after Ops.
std::string Rgb(const std::string& File, const std::vector<std::string>& Ops = {}) {
  std::vector<std::string> Args{"-"};
  Args.insert(Args.end(), Ops.begin(), Ops.end());
  Args.insert(Args.end(), {"-depth", "8", "rgb:-"});
  return lmrtest::RunToolOk(kConvert, Args, Bytes(File)).out;
}

int WorstDifference(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return 256;
  int Worst = 0;
  for (size_t i = 0; i < A.size(); ++i) Worst = std::max(Worst, std::abs((uint8_t)A[i] - (uint8_t)B[i]));
  return Worst;
}

// Every file under Dir (relative names) with its bytes.
std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& Dir) {
  std::map<std::string, std::vector<uint8_t>> R;
  for (const auto& E : fs::recursive_directory_iterator(Dir))
    if (E.is_regular_file()) R[fs::relative(E.path(), Dir).string()] = lmrtest::ReadFileBytes(E.path().string());
  return R;
}

class TResizeTest : public TMainWinTest {
protected:
  void SetUp() override {
    TMainWinTest::SetUp();
    InstallCodecLibrary();
  }
  // A JPEG of W x H made by ImageMagick in the images folder.
  std::string Jpeg(const std::string& Name, int W, int H, int Seed = 7) {
    const std::string F = fImages.file(Name);
    lmrtest::RunToolOk(kConvert, {"-size", std::to_string(W) + "x" + std::to_string(H), "-seed", std::to_string(Seed),
                                  "plasma:fractal", "-quality", "92", "JPG:" + F});
    return F;
  }
  // A main window in Lang showing the images folder, every thumbnail in.
  TfMainLMR& StartIn(const std::string& First, const std::string& Lang = "EN") {
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nLanguage=" + Lang + "\n");
    Start();
    Show();
    Main->iefmvMain->WatchFolderFiles = false;
    Main->sFilename = fImages.file(First);
    Main->Load2();
    Main->iefmvMain->WaitAllLoaded(20000);
    Boxes.clear();
    return *Main;
  }
  // Selects Names in this order, once the listing (after a run's refresh)
  // is in.
  void Select(const std::vector<std::string>& Names) {
    TDerorIrFolderMView* V = Main->iefmvMain;
    V->WaitAllLoaded(20000);
    QApplication::processEvents();
    V->DeselectNone();
    for (const std::string& N : Names) {
      const int I = V->ImageIndexOf(fImages.file(N));
      ASSERT_GE(I, 0) << N;
      V->SelectImage(I, true);
    }
  }
  std::unique_ptr<TfResize> Dialog() {
    auto D = std::make_unique<TfResize>(*Main);
    D->show();
    // As the window manager does for a new dialog: its shortcuts work.
    QApplication::setActiveWindow(D.get());
    QApplication::processEvents();
    return D;
  }
  static void Click(QWidget* W) { QTest::mouseClick(W, Qt::LeftButton, {}, W->rect().center()); }
  // On the round mark: a radio button takes clicks on its mark and text only.
  static void ClickItem(TRadioGroup* G, int Index) {
    QRadioButton* B = G->findChildren<QRadioButton*>().at(Index);
    QTest::mouseClick(B, Qt::LeftButton, {}, QPoint(8, B->height() / 2));
  }
  // Replaces the text of an edit or spin box by typing.
  static void Type(QWidget* W, const std::string& Text) {
    W->setFocus();
    QTest::keyClick(W, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(W, Qt::Key_Delete);
    QTest::keyClicks(W, QStr(Text));
  }
  std::string Key(const char* K) const { return GetLangMessage(K, Main->sLangFile, false); }

  lmrtest::TempDir fImages, fOut;
};

// Each save rule and pattern on a photo whose name has an upper-case
// extension and one whose name holds its extension twice; names only for a
// file without extension, which the thumbnail view does not list.
TEST_F(TResizeTest, ModesAndPatterns) {
  const std::string Beach = Jpeg("Beach.JPG", 160, 120);
  // EXIF, orientation and a colour profile that is not sRGB: all stay, and
  // the pixels are not turned or converted.
  lmrtest::RunToolOk("/usr/bin/exiftool", {"-q", "-overwrite_original", "-Make=Lumora", "-Orientation#=6",
                                           "-ICC_Profile<=/usr/share/color/icc/compatibleWithAdobeRGB1998.icc", Beach});
  Jpeg("a.jpg.b.jpg", 60, 160, 8);
  TfMainLMR& M = StartIn("Beach.JPG");
  const auto Originals = Snapshot(fImages.path());
  const std::string Out = fOut.path();
  const struct {
    int Mode;
    std::string Text;  // folder or pattern, typed
    std::vector<std::string> Expect;  // Beach.JPG, a.jpg.b.jpg, noext
    const char* Format;
  } Rows[] = {
      {1, "{FN}_resize.{EXT}", {"Beach_resize.JPG", "a.b.jpg_resize.jpg", "noext_resize."}, "JPEG"},
      {1, "{fn}-{FN}.png", {"Beach-{FN}.png", "a.b.jpg-{FN}.png", "noext-{FN}.png"}, "PNG"},
      {1, "small_{Fn}.{ext}", {"small_Beach.JPG", "small_a.b.jpg.jpg", "small_noext."}, "JPEG"},
      {0, "  " + Out + "  ", {Out + "/Beach.JPG", Out + "/a.jpg.b.jpg", ""}, "JPEG"},
      {2, "", {"Beach.JPG", "a.jpg.b.jpg", "noext"}, "JPEG"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Text);
    Select({"Beach.JPG", "a.jpg.b.jpg"});
    auto D = Dialog();
    EXPECT_EQ(D->slblProgress->text(), QStringLiteral("0 / 2"));
    Type(D->sspnedtPercent, "50");
    ClickItem(D->srgSave, R.Mode);
    EXPECT_EQ(D->spcSave->currentIndex(), R.Mode);
    if (R.Mode == 0) Type(D->sedtSavePath, R.Text);
    if (R.Mode == 1) Type(D->sedtSaveFN, R.Text);
    if (R.Mode == 1) {
      EXPECT_EQ(D->_BuildTargetName(fImages.file("noext")), fImages.file(R.Expect[2]));
    }
    ASSERT_TRUE(D->actSave->isEnabled());
    Click(D->sbbtnOK);
    EXPECT_TRUE(Boxes.empty()) << (Boxes.empty() ? "" : Boxes[0].Text);
    EXPECT_FALSE(D->isVisible());
    EXPECT_EQ(D->slblProgress->text(), QStringLiteral("2 / 2"));
    const std::string BeachOut = R.Mode == 0 ? R.Expect[0] : fImages.file(R.Expect[0]);
    const std::string TallOut = R.Mode == 0 ? R.Expect[1] : fImages.file(R.Expect[1]);
    EXPECT_EQ(Size(BeachOut), std::string(R.Format) + " 80x60");
    EXPECT_EQ(Size(TallOut), std::string(R.Format) + " 30x80");
    // The pixels are ImageMagick's Lanczos of the same photo, where no JPEG
    // coding adds its own loss.
    if (std::string(R.Format) == "PNG") {
      EXPECT_LE(WorstDifference(Rgb(BeachOut), Rgb(Beach, {"-filter", "Lanczos", "-resize", "80x60!"})), 3);
    }
    const std::string Meta = lmrtest::RunToolOk("/usr/bin/exiftool", {"-s3", "-Make", "-Orientation#",
                                                                       "-ProfileDescription", BeachOut}).out;
    if (std::string(R.Format) == "JPEG") {
      EXPECT_EQ(Meta, "Lumora\n6\nCompatible with Adobe RGB (1998)\n");
    }
    // Nothing else was written; the originals stay unless overwritten.
    auto After = Snapshot(fImages.path());
    for (const std::string& E : {R.Expect[0], R.Expect[1]})
      if (R.Mode == 1) {
        EXPECT_EQ(After.erase(E), 1u) << E;
      }
    if (R.Mode == 2) {
      EXPECT_NE(After, Originals);
      break;
    }
    EXPECT_EQ(After, Originals);
    for (const std::string& E : {R.Expect[0], R.Expect[1]})
      if (R.Mode != 2) fs::remove(R.Mode == 0 ? E : fImages.file(E));
  }
  EXPECT_EQ(Snapshot(Out).size(), 0u);
  EXPECT_TRUE(M.iefmvMain->ImageCount() >= 2);
}

// The fixed size makes the longer side N, also for an upright image; 50 %
// of 101 x 51 is 50 x 26 (halves go to the even side); a file without
// extension is saved in its own format.
TEST_F(TResizeTest, SizesAndAFileWithoutExtension) {
  Jpeg("wide.jpg", 160, 120);
  Jpeg("tall.jpg", 60, 160);
  Jpeg("odd.jpg", 101, 51);
  StartIn("wide.jpg");
  Select({"wide.jpg", "tall.jpg"});
  auto D = Dialog();
  ClickItem(D->srgSize, 1);
  EXPECT_EQ(D->spcSize->currentIndex(), 1);
  Type(D->sspnedtPixel, "80");
  ClickItem(D->srgSave, 1);
  Click(D->sbbtnOK);
  EXPECT_TRUE(Boxes.empty());
  EXPECT_EQ(Size(fImages.file("wide_resize.jpg")), "JPEG 80x60");
  EXPECT_EQ(Size(fImages.file("tall_resize.jpg")), "JPEG 30x80");

  Select({"odd.jpg"});
  D = Dialog();
  Type(D->sspnedtPercent, "50");
  ClickItem(D->srgSave, 1);
  Click(D->sbbtnOK);
  EXPECT_EQ(Size(fImages.file("odd_resize.jpg")), "JPEG 50x26");

  fs::copy_file(fImages.file("odd.jpg"), fImages.file("noext"));
  TDerorIrView View;
  TResizeChoice C;
  C.Percent = 50;
  C.SaveMode = rsvPattern;
  C.Pattern = "{FN}_resize.{EXT}";
  EXPECT_FALSE(ResizeFiles(View.IO(), View.Proc(), {fImages.file("noext")}, C).Failed());
  EXPECT_EQ(Size(fImages.file("noext_resize.")), "JPEG 50x26");
}

// Each failure stops the run with one box that names the file; files after
// it are not touched, the originals stay byte for byte, and the checks before
// the first write leave no file written at all.
TEST_F(TResizeTest, FailuresStopTheRun) {
  Jpeg("good.jpg", 40, 30);
  Jpeg("after.jpg", 40, 30, 9);
  Jpeg("broken.jpg", 40, 30, 10);
  Jpeg("pic.jpg", 40, 30, 11);
  Jpeg("big.jpg", 60, 50, 12);
  lmrtest::RunToolOk(kConvert, {fImages.file("pic.jpg"), fImages.file("pic.png")});
  fs::copy_file(fImages.file("good.jpg"), fImages.file("x.nef"));
  lmrtest::RunToolOk(kConvert, {"-size", "30x20", "xc:red", "xc:blue", fImages.file("pages.tif")});
  fs::create_directories(fImages.file("out"));
  fs::copy_file(fImages.file("good.jpg"), fImages.file("out/good.jpg"));
  ::chmod(fImages.file("out/good.jpg").c_str(), 0444);
  StartIn("good.jpg");
  // A file that changed after it was listed and can no longer be read.
  lmrtest::WriteFileBytes(fImages.file("broken.jpg"), std::string("\xFF\xD8\xFF\xE0 not a JPEG any more"));
  const auto Originals = Snapshot(fImages.path());
  const struct {
    const char* Name;
    std::vector<std::string> Selection;
    int Mode;
    std::string Text;  // folder or pattern
    int Pixels;        // fixed size when above 0
    const char* Key;
    std::string Details;               // the lines after the text: the file, the reason
    std::vector<std::string> Written;  // files the run wrote before it stopped
  } Rows[] = {
      {"a load", {"good.jpg", "broken.jpg", "after.jpg"}, 1, "{FN}_r.{EXT}", 0, "MsgResizeLoadError",
       fImages.file("broken.jpg") + "\r\nJPEG: JPEG datastream contains no image", {"good_r.jpg"}},
      // Found before the first file is written, wherever the file stands.
      {"a raw target", {"good.jpg", "x.nef"}, 2, "", 0, "MsgResizeSaveError",
       fImages.file("x.nef") + "\r\nCamera Raw Image: no writer is available", {}},
      {"a read-only target", {"after.jpg", "good.jpg"}, 0, fImages.file("out"), 0, "MsgResizeReadOnly",
       fImages.file("out/good.jpg"), {}},
      {"two targets alike", {"good.jpg", "after.jpg"}, 1, "same.{EXT}", 0, "MsgResizeTargetTwice",
       fImages.file("same.jpg") + "\r\n" + fImages.file("good.jpg") + "\r\n" + fImages.file("after.jpg"), {}},
      {"a target that is another source", {"pic.jpg", "pic.png"}, 1, "{FN}.png", 0, "MsgResizeTargetIsSource",
       fImages.file("pic.jpg") + "\r\n" + fImages.file("pic.png"), {}},
      {"several pages over themselves", {"good.jpg", "pages.tif"}, 2, "", 0, "MsgResizeMultiPage",
       fImages.file("pages.tif"), {}},
      {"an image below the fixed size", {"big.jpg", "good.jpg"}, 1, "{FN}_r.{EXT}", 45, "MsgResizeError",
       fImages.file("good.jpg") + "\r\n40 x 30", {"big_r.jpg"}},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    Select(R.Selection);
    auto D = Dialog();
    Type(D->sspnedtPercent, "50");
    if (R.Pixels > 0) {
      ClickItem(D->srgSize, 1);
      Type(D->sspnedtPixel, std::to_string(R.Pixels));
    }
    ClickItem(D->srgSave, R.Mode);
    if (R.Mode == 0) Type(D->sedtSavePath, R.Text);
    if (R.Mode == 1) Type(D->sedtSaveFN, R.Text);
    Boxes.clear();
    QTest::keyClick(D.get(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text, Key(R.Key) + "\r\n" + R.Details);
    EXPECT_EQ(Boxes[0].DlgType, mtError);
    EXPECT_FALSE(D->isVisible());
    auto After = Snapshot(fImages.path());
    for (const std::string& W : R.Written) {
      EXPECT_EQ(After.erase(W), 1u) << W;
      fs::remove(fImages.file(W));
    }
    EXPECT_TRUE(After == Originals);
  }
}

// Start follows the save rule's input; the page of each choice shows; the
// folder button takes the browser's folder; Esc closes; both languages.
TEST_F(TResizeTest, EnablingTitleAndLanguages) {
  Jpeg("first.jpg", 64, 48);
  Jpeg("second.jpg", 30, 20, 9);
  for (const char* Lang : {"EN", "DE"}) {
    SCOPED_TRACE(Lang);
    TfMainLMR& M = StartIn("first.jpg", Lang);
    Select({"second.jpg"});
    auto D = Dialog();
    EXPECT_EQ(D->windowTitle().toStdString(), "MORVA Lumora - " + Key("MsgTitleResize"));
    EXPECT_EQ(D->sspnedtPixel->value(), 64);  // the first image's width, selected or not
    EXPECT_EQ(D->slblProgress->text(), QStringLiteral("0 / 1"));
    for (QAction* A : D->actions()) EXPECT_FALSE(A->text().startsWith('_')) << A->objectName().toStdString();
    for (QLabel* L : D->findChildren<QLabel*>()) EXPECT_FALSE(L->text().startsWith('_')) << L->objectName().toStdString();
    for (QRadioButton* B : D->findChildren<QRadioButton*>()) EXPECT_FALSE(B->text().startsWith('_'));
    EXPECT_EQ(D->srgSave->ItemCount(), 3);
    EXPECT_EQ(D->sedtSaveFN->text(), QStringLiteral("{FN}_resize.{EXT}"));
    EXPECT_FALSE(D->actSave->isEnabled());
    // While Start is off on the folder page, the line under the folder says
    // why, in the user's language.
    EXPECT_TRUE(D->slblFolderHint->isVisible());
    EXPECT_EQ(D->slblFolderHint->text().toStdString(), Key("MsgResizeFolderEmpty"));
    const struct {
      const char* Folder;
      bool Enabled;
      const char* Hint;  // key, followed by the folder typed
    } Folders[] = {{"", false, "MsgResizeFolderEmpty"},
                   {"   ", false, "MsgResizeFolderEmpty"},
                   {"/no/such/folder", false, "MsgResizeFolderMissing"},
                   {".", false, "MsgResizeFolderRelative"},
                   {"/tmp", true, nullptr},
                   {"  /tmp  ", true, nullptr}};
    for (const auto& F : Folders) {
      Type(D->sedtSavePath, F.Folder);
      EXPECT_EQ(D->actSave->isEnabled(), F.Enabled) << "'" << F.Folder << "'";
      const std::string Typed = Trim(F.Folder);
      const std::string Want = F.Hint ? Key(F.Hint) + (Typed.empty() ? "" : " " + Typed) : "";
      EXPECT_EQ(D->slblFolderHint->text().toStdString(), Want) << "'" << F.Folder << "'";
    }
    EXPECT_FALSE(Key("MsgResizeFolderMissing").empty());
    ClickItem(D->srgSave, 1);
    EXPECT_TRUE(D->actSave->isEnabled());
    Type(D->sedtSaveFN, "  ");
    EXPECT_FALSE(D->actSave->isEnabled());
    ClickItem(D->srgSave, 2);
    EXPECT_TRUE(D->actSave->isEnabled());
    EXPECT_EQ(D->spcSave->currentWidget(), D->stbsOverwrite);
    ClickItem(D->srgSave, 0);
    EXPECT_TRUE(D->actSave->isEnabled());  // "  /tmp  " is still there
    D->PathDialogRunner = [&](const std::string& Start) {
      EXPECT_EQ(Start, "  /tmp  ");
      return fOut.path();
    };
    Click(D->sbbtnPath);
    EXPECT_EQ(D->sedtSavePath->text().toStdString(), fOut.path());
    QTest::keyClick(D.get(), Qt::Key_Escape);
    EXPECT_FALSE(D->isVisible());
    EXPECT_TRUE(Boxes.empty());
    EXPECT_EQ(Snapshot(fOut.path()).size(), 0u);
    // The main window's command opens the dialog (modal) on the selection.
    EXPECT_TRUE(M.actResize->isEnabled());
    QTimer Answer;
    int Seen = 0;
    QObject::connect(&Answer, &QTimer::timeout, [&] {
      if (fResize == nullptr || !fResize->isVisible()) return;
      ++Seen;
      EXPECT_EQ(fResize->slblProgress->text(), QStringLiteral("0 / 1"));
      Click(fResize->sbbtnCancel);
    });
    Answer.start(20);
    M.actResize->trigger();
    EXPECT_EQ(Seen, 1);
    EXPECT_EQ(fResize, nullptr);
    D.reset();
    Main.reset();
  }
}

}  // namespace

namespace {

// A run on files of other depths and colour kinds than 8-bit RGB: each target
// holds the depth and kind of its source (ImageMagick's reading of both), so
// that an overwrite never lowers a master, and one that cannot is refused.
TEST(ResizeRun, KeepsDepthAndColourKind) {
  lmrtest::TempDir Dir;
  const std::string Src = Dir.file("src"), Out = Dir.file("out");
  std::filesystem::create_directories(Src);
  struct {
    const char* Name;
    std::vector<std::string> Make;  // ImageMagick's arguments before the file
  } Rows[] = {
      {"grey8.png", {"-size", "40x30", "gradient:", "-colorspace", "Gray", "-depth", "8"}},
      {"grey16.png", {"-size", "40x30", "gradient:", "-colorspace", "Gray", "-depth", "16"}},
      {"palette.png", {"-size", "40x30", "xc:red", "-fill", "blue", "-draw", "rectangle 0,0 19,29", "-type",
                       "Palette", "PNG8:"}},
      {"rgb16.tif", {"-size", "40x30", "gradient:red-blue", "-depth", "16"}},
      {"grey8.tif", {"-size", "40x30", "gradient:", "-colorspace", "Gray", "-depth", "8"}},
  };
  std::vector<std::string> Sources;
  for (const auto& R : Rows) {
    std::vector<std::string> Args = R.Make;
    std::string Target = Src + "/" + R.Name;
    if (!Args.empty() && Args.back() == "PNG8:") {
      Args.pop_back();
      Target = "PNG8:" + Target;
    }
    Args.push_back(Target);
    lmrtest::RunToolOk("/usr/bin/convert", Args);
    Sources.push_back(Src + "/" + R.Name);
  }
  auto Kind = [](const std::string& F) {
    return lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%[channels] %z %[type]", F}).out;
  };
  TIEBitmap B;
  TDerorIrIO IO(&B);
  TDerorIrProc Proc(&B);
  TResizeChoice Choice;
  Choice.Percent = 50;
  Choice.SaveMode = rsvFolder;
  Choice.Folder = Out;
  std::filesystem::create_directories(Out);
  const TResizeFailure F = ResizeFiles(IO, Proc, Sources, Choice);
  ASSERT_FALSE(F.Failed()) << F.Key << " " << F.File << " " << F.Reason;
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    const std::string Before = Kind(Src + "/" + R.Name), After = Kind(Out + "/" + R.Name);
    // The palette source may be told "Palette" or "PaletteAlpha"; the kind
    // and depth words must agree.
    EXPECT_EQ(After, Before);
    EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%wx%h", Out + "/" + R.Name}).out, "20x15");
  }
  // 16-bit colour into PNG (a pattern that names the extension): 16 bits
  // kept, the samples the TIFF route writes.
  Choice.SaveMode = rsvPattern;
  Choice.Pattern = "{FN}_16.png";
  const TResizeFailure P = ResizeFiles(IO, Proc, {Src + "/rgb16.tif"}, Choice);
  ASSERT_FALSE(P.Failed()) << P.Key << " " << P.File << " " << P.Reason;
  EXPECT_EQ(Kind(Src + "/rgb16_16.png"), Kind(Src + "/rgb16.tif"));
  auto Samples = [&](const std::string& F) {
    lmrtest::RunToolOk("/usr/bin/convert", {F, "-depth", "16", "-endian", "MSB", "rgb:" + Dir.file("s.raw")});
    return lmrtest::ReadFileBytes(Dir.file("s.raw"));
  };
  EXPECT_EQ(Samples(Src + "/rgb16_16.png"), Samples(Out + "/rgb16.tif"));
  // Files whose reader gives fewer bits per sample than they hold (the PNG
  // reader gives colour with 8, the TIFF reader 16-bit colour with alpha):
  // not written over.
  const struct {
    const char* Name;
    const char* Format;
    std::vector<std::string> Make;
  } Deep[] = {{"rgb16.png", "PNG", {"-size", "40x30", "gradient:red-blue", "-depth", "16"}},
              {"rgba16.tif",
               "TIF",
               {"-size", "40x30", "gradient:red-blue", "-alpha", "set", "-channel", "A", "-evaluate", "set", "50%",
                "+channel", "-depth", "16"}}};
  Choice.SaveMode = rsvOverwrite;
  for (const auto& R : Deep) {
    SCOPED_TRACE(R.Name);
    const std::string File = Src + "/" + R.Name;
    std::vector<std::string> Args = R.Make;
    Args.push_back(File);
    lmrtest::RunToolOk("/usr/bin/convert", Args);
    const std::vector<uint8_t> Master = lmrtest::ReadFileBytes(File);
    const TResizeFailure G = ResizeFiles(IO, Proc, {File}, Choice);
    EXPECT_EQ(G.Key, "MsgResizeSaveError");
    EXPECT_EQ(G.Reason, std::string(R.Format) +
                            ": the file has 16 bits per sample and its picture "
                            "is read with 8; it is left as it was");
    EXPECT_EQ(lmrtest::ReadFileBytes(File), Master);
  }
}

}  // namespace
