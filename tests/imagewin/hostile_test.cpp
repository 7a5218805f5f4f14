// Hostile and broken files in the windows, driven with the keys a user
// presses: the image window steps through a folder of them in every view
// mode and the main window's preview through the thumbnails. Every file is
// reached, a file that cannot be loaded shows the failure picture with its
// reason and names it in the status line, no box interrupts, and the
// program goes on. Missing libraries are named with their folder.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QStandardItemModel>
#include <QTest>

#include <filesystem>
#include <map>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fImage.h"
#include "iebitmapqt.h"
#include "front/deroririo.h"
#include "record/ieiolib.h"
#include "front/ieregistry.h"
#include "imagewin_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string Text(const QLabel* L) { return StdStr(L->text()); }

std::string Le16(unsigned V) { return {char(V & 0xFF), char(V >> 8)}; }
std::string Le32(uint32_t V) { return Le16(V & 0xFFFF) + Le16(V >> 16); }

// A DDS header whose pixel format is the four-character code 'ZZZZ'.
std::string UnknownCodeDds() {
  std::string H = "DDS " + Le32(124) + Le32(0x1007) + Le32(8) + Le32(8) + Le32(0) + Le32(0) + Le32(0);
  H += std::string(44, '\0');
  H += Le32(32) + Le32(4) + "ZZZZ" + std::string(20, '\0');
  H += Le32(0x1000) + std::string(16, '\0');
  return H + std::string(64, '\0');
}

// A BMP header claiming 60000 x 60000 pixels over 64 bytes.
std::string HugeBmp() {
  std::string H = "BM" + Le32(54 + 64) + Le32(0) + Le32(54);
  H += Le32(40) + Le32(60000) + Le32(60000) + Le16(1) + Le16(24) + Le32(0) + Le32(0) + Le32(2835) + Le32(2835) +
       Le32(0) + Le32(0);
  return H + std::string(64, '\0');
}

// What a reason must not be: empty, or a text that names no cause.
bool Generic(const std::string& Reason) {
  return Reason.empty() || Reason.find("WIC Loading Error") != std::string::npos || Reason == "unknown exception";
}

// Whether Picture holds error.png, centred across its width.
bool HoldsErrorPicture(const TIEBitmap& Picture, const std::string& ErrorPng) {
  const QImage Shown = IEBitmapToQImage(Picture).convertToFormat(QImage::Format_RGB888);
  const QImage Mark = QImage(QStr(ErrorPng)).convertToFormat(QImage::Format_ARGB32);
  if (Mark.isNull() || Shown.width() < Mark.width()) return false;
  const int X = (Shown.width() - Mark.width()) / 2;
  for (int Y = 0; Y + Mark.height() <= Shown.height(); ++Y) {
    bool Same = true;
    for (int y = 0; y < Mark.height() && Same; ++y)
      for (int x = 0; x < Mark.width() && Same; ++x) {
        const QRgb M = Mark.pixel(x, y);
        if (qAlpha(M) == 255) Same = (Shown.pixel(X + x, Y + y) & 0xFFFFFF) == (M & 0xFFFFFF);
      }
    if (Same) return true;
  }
  return false;
}

}  // namespace

class THostileFilesTest : public TImageWinTest {
protected:
  // What a file of the folder is expected to give.
  enum TKind { kGood, kBroken, kEither };
  struct TRow {
    TKind Kind;
    std::string Names;  // a word the reason of a broken file names ("": any reason)
  };

  // The folder: two good images first and last, broken files made here and
  // the loader's fuzz regressions that have a picture's name.
  void MakeFolder() {
    auto Tool = [](const std::vector<std::string>& Args) { lmrtest::RunToolOk("/usr/bin/convert", Args); };
    Tool({"-size", "40x30", "gradient:red-blue", "BMP3:" + File("a-first.bmp")});
    Tool({"-size", "30x20", "gradient:lime-blue", "BMP3:" + File("z-last.bmp")});
    Rows["a-first.bmp"] = Rows["z-last.bmp"] = {kGood, ""};
    // A JPEG cut in its headers, before any scan.
    Tool({"-size", "64x48", "gradient:red-blue", File("full.jpg")});
    std::vector<uint8_t> Jpeg = lmrtest::ReadFileBytes(File("full.jpg"));
    Jpeg.resize(150);
    lmrtest::WriteFileBytes(File("d-cut.jpg"), Jpeg);
    fs::remove(File("full.jpg"));
    // A TIFF whose first directory lies far past the end.
    Tool({"-size", "32x32", "xc:red", "-compress", "none", File("e-bad-ifd.tif")});
    std::vector<uint8_t> Tiff = lmrtest::ReadFileBytes(File("e-bad-ifd.tif"));
    for (int i = 0; i < 4; ++i) Tiff[4 + i] = uint8_t(0x7FFFFF00u >> (8 * i));
    lmrtest::WriteFileBytes(File("e-bad-ifd.tif"), Tiff);
    const std::pair<const char*, std::string> Made[] = {
        {"b-tiny16.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16)},
        {"c-unknown-code.dds", UnknownCodeDds()},
        {"f-huge.bmp", HugeBmp()},
        {"g-empty.gif", ""},
    };
    for (const auto& [Name, Bytes] : Made) lmrtest::WriteFileBytes(File(Name), Bytes);
    Rows["b-tiny16.png"] = {kBroken, "PNG"};
    Rows["c-unknown-code.dds"] = {kBroken, "DDS"};
    Rows["d-cut.jpg"] = {kBroken, "JPEG"};
    Rows["e-bad-ifd.tif"] = {kBroken, ""};
    Rows["f-huge.bmp"] = {kBroken, "BMP"};
    Rows["g-empty.gif"] = {kBroken, ""};
    const fs::path Finds = lmrtest::SourceDir() + "/fuzz/regressions/fuzz_load";
    if (!fs::is_directory(Finds)) return;
    for (const auto& E : fs::directory_iterator(Finds)) {
      const std::string Name = E.path().filename().string();
      if (!E.is_regular_file() || !IsReadableExtension(Name, false) || Rows.count(Name)) continue;
      fs::copy_file(E.path(), File(Name));
      Rows[Name] = {kEither, ""};
    }
  }

  std::string ErrorPng() const { return Prog() + "error.png"; }

  // The started main window showing the folder with Name selected (with
  // the settings written before, else the toolbar shown).
  TfMainLMR& OpenFolderAt(const std::string& Name) {
    // Unreadable files stay listed (they are what is stepped through).
    if (!fs::exists(IniName())) WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\nRemoveCorrupted=0\n");
    Start();
    Show();
    Main->sFilename = File(Name);
    Main->Load2();
    EXPECT_TRUE(Main->iefmvMain->WaitAllLoaded(60000));
    Main->iSelected = Main->iefmvMain->ImageIndexOf(File(Name));
    Main->iefmvMain->SetSelectedImage(Main->iSelected);
    return *Main;
  }

  // The status panel of a failed preview load and its hint.
  QLabel* FailurePanel() const { return Main->findChild<QLabel*>(QStringLiteral("sStatusBar1Panel0")); }

  // Checks what the window shows for File against its row: Line is the
  // status line, Picture what the view holds.
  void CheckShown(const std::string& Line, const TIEBitmap& Picture, const std::string& Where) {
    SCOPED_TRACE(Where + ": " + Line);
    const std::string Name = fs::path(Main->sFilename).filename().string();
    ASSERT_TRUE(Rows.count(Name)) << Name;
    const TRow& R = Rows[Name];
    const bool Failed = Line.rfind(Name + ": ", 0) == 0;
    if (R.Kind == kGood) {
      EXPECT_EQ(Line.rfind(Name + " (", 0), 0u);
    }
    if (R.Kind == kBroken) {
      EXPECT_TRUE(Failed);
    }
    if (!Failed) return;
    const std::string Reason = Line.substr(Name.size() + 2);
    EXPECT_FALSE(Generic(Reason));
    EXPECT_NE(Reason.find(R.Names), std::string::npos);
    EXPECT_TRUE(HoldsErrorPicture(Picture, ErrorPng()));
    ++Failures;
  }

  // The window's view modes that can be chosen.
  static std::vector<int> Modes(TfImage& W) {
    std::vector<int> R;
    auto* Model = qobject_cast<QStandardItemModel*>(W.scbMode->model());
    for (int i = 0; i < W.scbMode->count(); ++i)
      if (!Model || Model->item(i)->isEnabled()) R.push_back(i);
    return R;
  }

  // Chooses view mode Index with the keys of the mode box.
  static void ChooseMode(TfImage& W, int Index) {
    W.scbMode->setFocus();
    QTest::keyClick(W.scbMode, Qt::Key_Home);
    for (int i = 0; i < Index; ++i) QTest::keyClick(W.scbMode, Qt::Key_Down);
    W.ievMain->setFocus();
  }

  std::map<std::string, TRow> Rows;
  int Failures = 0;
};

TEST_F(THostileFilesTest, ImageWindowStepsThroughEveryFileInEveryViewMode) {
  MakeFolder();
  TfMainLMR& M = OpenFolderAt("a-first.bmp");
  const int Count = M.iefmvMain->ImageCount();
  ASSERT_EQ(Count, (int)Rows.size());
  const size_t BoxesBefore = Boxes.size();
  std::vector<int> Seen;
  InWindow([&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    for (int Mode : Modes(W)) {
      ChooseMode(W, Mode);
      ASSERT_EQ(W.scbMode->currentIndex(), Mode);
      QTest::keyClick(W.ievMain, Qt::Key_Home, Qt::ControlModifier);
      for (int i = 0; i < Count; ++i) {
        ASSERT_EQ(M.iSelected, i) << "mode " << Mode + 1;
        CheckShown(Text(W.slblFileInfo), W.ievMain->IEBitmap(), "mode " + std::to_string(Mode + 1));
        QTest::keyClick(W.ievMain, Qt::Key_Right);
      }
      // The last file stays: there is nothing after it.
      EXPECT_EQ(M.iSelected, Count - 1);
      EXPECT_EQ(fs::path(M.sFilename).filename(), "z-last.bmp");
      Seen.push_back(Mode);
    }
  });
  EXPECT_EQ(Seen.size(), 5u);
  EXPECT_GE(Failures, 6 * (int)Seen.size());
  EXPECT_EQ(Boxes.size(), BoxesBefore);
}

TEST_F(THostileFilesTest, PreviewStepsThroughTheThumbnails) {
  MakeFolder();
  TfMainLMR& M = OpenFolderAt("a-first.bmp");
  const int Count = M.iefmvMain->ImageCount();
  ASSERT_EQ(Count, (int)Rows.size());
  const size_t BoxesBefore = Boxes.size();
  QApplication::setActiveWindow(&M);
  M.iefmvMain->setFocus();
  QTest::keyClick(M.iefmvMain, Qt::Key_Home);
  for (int i = 0; i < Count; ++i) {
    ASSERT_EQ(M.iSelected, i);
    // The panel's text may be cut; its hint holds the whole line.
    const std::string Name = fs::path(M.sFilename).filename().string();
    const std::string Panel = Text(FailurePanel());
    if (Rows[Name].Kind == kGood) {
      EXPECT_TRUE(Panel.empty()) << Panel;
    }
    if (Rows[Name].Kind == kBroken) {
      EXPECT_FALSE(Panel.empty()) << Name;
    }
    if (!Panel.empty()) CheckShown(StdStr(FailurePanel()->toolTip()), M.ievPreview->IEBitmap(), "preview");
    QTest::keyClick(M.iefmvMain, Qt::Key_Right);
  }
  EXPECT_EQ(fs::path(M.sFilename).filename(), "z-last.bmp");
  EXPECT_GE(Failures, 6);
  EXPECT_EQ(Boxes.size(), BoxesBefore);
}

// Without the codec library a JPEG fails with a reason that names the
// library and the folder it was looked for in; no box interrupts.
TEST_F(THostileFilesTest, MissingCodecLibraryIsNamedWithItsFolder) {
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "40x30", "gradient:red-blue", File("a.jpg")});
  fs::remove(Prog() + IELibFileName);
  IELibUnload();
  TfMainLMR& M = OpenFolderAt("a.jpg");
  const size_t BoxesBefore = Boxes.size();
  M.iMode = 4;
  InWindow([&](TfImage& W) {
    const std::string Line = Text(W.slblFileInfo);
    EXPECT_EQ(Line.rfind("a.jpg: " + Key("MsgLoadFailed") + " (JPEG: ", 0), 0u) << Line;
    EXPECT_NE(Line.find("librudiz64.so is neither in " + Prog() + " nor on the system's library path"),
              std::string::npos)
        << Line;
    EXPECT_TRUE(HoldsErrorPicture(W.ievMain->IEBitmap(), ErrorPng()));
  });
  EXPECT_EQ(Boxes.size(), BoxesBefore);
}

// Without the PDF engine a PDF names the engine and its folder, in the PDF
// display mode and to a load that detects the type.
TEST_F(THostileFilesTest, MissingPdfEngineIsNamedWithItsFolder) {
  lmrtest::WriteFileBytes(File("a.pdf"), std::string("%PDF-1.4\n%%EOF\n"));
  ASSERT_FALSE(fs::exists(Prog() + "libdudav64.so"));
  const std::string Missing =
      "PDF: A required library file (libdudav64.so) was not found in " + Prog() + "; PDF documents cannot be opened";
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\nRemoveCorrupted=0\nDisplay=2\n");
  TfMainLMR& M = OpenFolderAt("a.pdf");
  ASSERT_EQ(M.iefmvMain->ImageCount(), 1);
  EXPECT_EQ(StdStr(FailurePanel()->toolTip()), "a.pdf: " + Missing);
  InWindow([&](TfImage& W) {
    EXPECT_EQ(Text(W.slblFileInfo), "a.pdf: " + Key("MsgLoadFailed") + " (" + Missing + ")  (1 / 1 )");
    EXPECT_TRUE(HoldsErrorPicture(W.ievMain->IEBitmap(), ErrorPng()));
  });
  TIEBitmap Bitmap;
  TDerorIrIO IO(&Bitmap);
  EXPECT_FALSE(IO.LoadFromFile(File("a.pdf"), true));
  EXPECT_EQ(IO.LastError(), Missing);
}
