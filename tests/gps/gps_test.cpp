// The GPS tagging dialog, offscreen, driven by keys and clicks: what a paste
// accepts, what Save and Save and Next write (checked with exiftool and
// tiffinfo), and the files it must leave byte-identical.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

#include "derorirfoldermview.h"
#include "derorirmview.h"
#include "fGPS.h"
#include "iefoldertree.h"
#include "mainwin_fixture.h"

namespace fs = std::filesystem;
using lmrtest::ReadFileBytes;
using lmrtest::RunTool;
using lmrtest::RunToolOk;

namespace {

class TGPSTest : public TMainWinTest {
protected:
  void Jpeg(const std::string& Name, const std::vector<std::string>& Tags = {}) {
    RunToolOk("/usr/bin/convert", {"-size", "45x30", "gradient:red-blue", "-quality", "90", Files.file(Name)});
    Tag(Name, Tags);
  }
  void Tag(const std::string& Name, std::vector<std::string> Tags) {
    Tags.insert(Tags.begin(), {"-q", "-overwrite_original", "-Make=Acme", "-Model=Cam 1", "-Artist=Me"});
    Tags.push_back(Files.file(Name));
    RunToolOk("exiftool", Tags);
  }
  // The main window on Files with Names selected in this order.
  TfMainLMR& Select(const std::vector<std::string>& Names) {
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nLanguage=EN\nMapBrowser=https://map.example/\n");
    InstallCodecLibrary();
    TfMainLMR& M = Start();
    Show();
    M.IEFolderTree1->SetFolder(Files.path());
    // Files that cannot be read leave the list once their thumbnails fail.
    EXPECT_TRUE(M.iefmvMain->WaitAllLoaded(20000));
    M.iefmvMain->DeselectNone();
    for (const std::string& N : Names) M.iefmvMain->SelectImage(M.iefmvMain->ImageIndexOf(Files.file(N)), true);
    EXPECT_EQ(M.iefmvMain->MultiSelectedImagesCount(), (int)Names.size());
    return M;
  }
  static void Paste(TfGPS& D, const std::string& Text) {
    QApplication::clipboard()->setText(QString::fromStdString(Text));
    QTest::keyClick(&D, Qt::Key_V, Qt::ControlModifier);
  }
  static void Click(QPushButton* B) { QTest::mouseClick(B, Qt::LeftButton); }
  static void ClickRow(TfGPS& D, int Row) {
    QListWidgetItem* It = D.iemvGPS->item(Row);
    D.iemvGPS->scrollToItem(It);
    QTest::mouseClick(D.iemvGPS->viewport(), Qt::LeftButton, {}, D.iemvGPS->visualItemRect(It).center());
  }
  static std::string Text(const QLineEdit* E) { return E->text().toStdString(); }
  std::string Exif(const std::string& Name) {
    return RunToolOk("exiftool", {"-a", "-G1", "-s", Files.file(Name)}).out;
  }
  std::string Warnings(const std::string& Name) {
    return RunTool("exiftool", {"-validate", "-warning", "-a", "-s", Files.file(Name)}).out;
  }
  lmrtest::TempDir Files;
};

// The rows of an exiftool listing that are not in Before (and the reverse).
std::set<std::string> Changed(const std::string& Before, const std::string& After) {
  auto Lines = [](const std::string& T) {
    std::set<std::string> S;
    std::istringstream In(T);
    for (std::string L; std::getline(In, L);) S.insert(L);
    return S;
  };
  const std::set<std::string> B = Lines(Before), A = Lines(After);
  std::set<std::string> R;
  for (const auto& L : A)
    if (!B.count(L)) R.insert(L);
  for (const auto& L : B)
    if (!A.count(L)) R.insert(L);
  return R;
}

// A changed row that a position written in place may change: the GPS
// directory's, the positions exiftool composes from it, the file's size and
// times, and where a rewritten TIFF file keeps its strips.
bool GpsOrFileRow(const std::string& Row) {
  for (const char* Prefix : {"[GPS]", "[System]        File", "[Composite]     GPS"})
    if (Row.rfind(Prefix, 0) == 0) return true;
  return Row.find("] StripOffsets ") != std::string::npos || Row.find("]          StripOffsets ") != std::string::npos;
}

TEST_F(TGPSTest, PasteTable) {
  Jpeg("a.jpg");
  TfMainLMR& M = Select({"a.jpg"});
  TfGPS D(M);
  D.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&D));
  EXPECT_EQ(D.windowTitle().toStdString(), "MORVA Lumora - GPS tagging");
  EXPECT_EQ(D.slblRow->text().toStdString(), "1 / 1");
  // Nothing pasted yet: nothing to save; the boxes take no typing.
  EXPECT_FALSE(D.sbbtnSave->isEnabled());
  EXPECT_FALSE(D.sbbtnSaveAndNext->isEnabled());
  QTest::keyClicks(D.sedtGPSLatitude, "12.5");
  EXPECT_EQ(Text(D.sedtGPSLatitude), "");
  const struct {
    const char* Clipboard;
    bool Taken;
    double Lat, Lon;
    const char *LatText, *LonText;
  } Rows[] = {
      {"48.8584, 2.2945", true, 48.8584, 2.2945, "48.8584", "2.2945"},
      {" \t-33.8688 ,151.2093\r\n", true, -33.8688, 151.2093, "-33.8688", "151.2093"},
      {"48,8584, 2,2945", false, 0, 0, nullptr, nullptr},  // decimal commas: the second part is "8584, 2,2945"
      {"48.8584 2.2945", false, 0, 0, nullptr, nullptr},
      {"N48.8584, E2.2945", false, 0, 0, nullptr, nullptr},
      {"48.8584N, 2.2945E", false, 0, 0, nullptr, nullptr},
      {"91, 0", false, 0, 0, nullptr, nullptr},
      {"-91, 0", false, 0, 0, nullptr, nullptr},
      {"0, 180.5", false, 0, 0, nullptr, nullptr},
      {"90, -180", true, 90, -180, "90", "-180"},
      {"nan, 0", false, 0, 0, nullptr, nullptr},
      {"0, inf", false, 0, 0, nullptr, nullptr},
      {"0x10, 5", false, 0, 0, nullptr, nullptr},
      {"1e999, 5", false, 0, 0, nullptr, nullptr},
      {", 5", false, 0, 0, nullptr, nullptr},
      {"1e1, +2E-1", true, 10, 0.2, "1e1", "+2E-1"},
      {".5, -7.", true, 0.5, -7, ".5", "-7."},
  };
  double Lat = 0, Lon = 0;
  std::string LatText, LonText;
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Clipboard);
    Paste(D, R.Clipboard);
    if (R.Taken) {
      Lat = R.Lat, Lon = R.Lon, LatText = R.LatText, LonText = R.LonText;
      EXPECT_TRUE(D.sbbtnSave->isEnabled());
    }
    EXPECT_EQ(D.nTmp1, Lat);
    EXPECT_EQ(D.nTmp2, Lon);
    EXPECT_EQ(Text(D.sedtGPSLatitude), LatText);
    EXPECT_EQ(Text(D.sedtGPSLongitude), LonText);
  }
  EXPECT_TRUE(Boxes.empty());
}

// Save and Next through every kind of file, with one paste.
TEST_F(TGPSTest, SaveAndNextWritesOnlyTheGpsRows) {
  Jpeg("a.jpg", {"-DateTimeOriginal=2020:01:02 03:04:05"});
  Jpeg("b.jpg", {"-GPSLatitude=10.5", "-GPSLatitudeRef=S", "-GPSLongitude=20.25", "-GPSLongitudeRef=W"});
  RunToolOk("/usr/bin/convert", {"-size", "20x10", "xc:red", "-size", "20x10", "xc:blue", "-depth", "8",
                                 "-density", "72", Files.file("two.tif")});
  Tag("two.tif", {});
  RunToolOk("/usr/bin/convert", {"-size", "20x10", "xc:green", Files.file("c.png")});
  Jpeg("ro.jpg");
  fs::permissions(Files.file("ro.jpg"), fs::perms::owner_read | fs::perms::group_read);
  Jpeg("bad.jpg");
  Jpeg("last.jpg");
  const std::vector<std::string> Names{"a.jpg", "b.jpg", "two.tif", "c.png", "ro.jpg", "bad.jpg", "last.jpg"};
  TfMainLMR& M = Select(Names);
  // A file that turned unreadable after it was listed.
  lmrtest::WriteFileBytes(Files.file("bad.jpg"), std::string("\xFF\xD8\xFF\xE1\x00\x02not a picture", 20));
  // What exiftool says of a copy it tags itself is what it may say of ours.
  std::map<std::string, std::string> Before, Valid, Pages;
  std::map<std::string, std::vector<uint8_t>> Bytes;
  for (const std::string& N : Names) {
    Before[N] = Exif(N);
    Bytes[N] = ReadFileBytes(Files.file(N));
    fs::copy_file(Files.file(N), Files.file("ref-" + N));
    RunTool("exiftool", {"-q", "-overwrite_original", "-GPSLatitude=48.8584", "-GPSLatitudeRef=N",
                         "-GPSLongitude=2.2945", "-GPSLongitudeRef=E", "-GPSVersionID=2 2 0 0", Files.file("ref-" + N)});
    Valid[N] = Warnings("ref-" + N);
    fs::remove(Files.file("ref-" + N));
  }
  for (const char* Page : {"[0]", "[1]"}) Pages["two.tif"] += RunToolOk("/usr/bin/convert", {Files.file("two.tif") + Page, "ppm:-"}).out;
  TfGPS D(M);
  D.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&D));
  Paste(D, "48.8584, 2.2945");
  // Each written file moves on; the edits then show the next file's position.
  Click(D.sbbtnSaveAndNext);
  EXPECT_EQ(D.iRow, 1);
  EXPECT_EQ(Text(D.sedtGPSLatitude), "10\xC2\xB0 30' 0\" S");
  Click(D.sbbtnSaveAndNext);
  Click(D.sbbtnSaveAndNext);
  EXPECT_EQ(D.iRow, 3);
  EXPECT_EQ(D.slblRow->text().toStdString(), "4 / 7");
  EXPECT_TRUE(Boxes.empty());
  // A PNG is not written: the information, and the image stays current.
  Click(D.sbbtnSaveAndNext);
  EXPECT_EQ(D.iRow, 3);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, "The position was not saved into this file.");
  EXPECT_EQ(Boxes[0].DlgType, mtInformation);
  // A read-only file: the error box with the reason.
  ClickRow(D, 4);
  EXPECT_EQ(D.iRow, 4);
  Click(D.sbbtnSave);
  ASSERT_EQ(Boxes.size(), 2u);
  EXPECT_EQ(Boxes[1].DlgType, mtError);
  EXPECT_EQ(Boxes[1].Text.rfind("The position was not saved into this file.\r\n", 0), 0u) << Boxes[1].Text;
  EXPECT_GT(Boxes[1].Text.size(), 50u) << Boxes[1].Text;
  // A file that cannot be read: the information.
  ClickRow(D, 5);
  QTest::keyClick(&D, Qt::Key_S, Qt::ControlModifier);
  ASSERT_EQ(Boxes.size(), 3u);
  EXPECT_EQ(Boxes[2].DlgType, mtInformation);
  // Save and Next on the last image stays there, showing what it holds now.
  ClickRow(D, 6);
  QTest::keyClick(&D, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(D.iRow, 6);
  EXPECT_EQ(D.iemvGPS->SelectedImage(), 6);
  EXPECT_EQ(D.slblRow->text().toStdString(), "7 / 7");
  EXPECT_EQ(Text(D.sedtGPSLatitude), "48\xC2\xB0 51' 30.24\" N");
  EXPECT_EQ(Boxes.size(), 3u);

  for (const std::string N : {"c.png", "ro.jpg", "bad.jpg"}) EXPECT_TRUE(ReadFileBytes(Files.file(N)) == Bytes[N]) << N;
  for (const std::string N : {"a.jpg", "b.jpg", "two.tif", "last.jpg"}) {
    SCOPED_TRACE(N);
    const std::string Out =
        RunToolOk("exiftool", {"-n", "-s3", "-GPSLatitude", "-GPSLatitudeRef", "-GPSLongitude", "-GPSLongitudeRef",
                               "-GPSVersionID", Files.file(N)})
            .out;
    std::istringstream In(Out);
    double Lat = 0, Lon = 0;
    std::string LatRef, LonRef, Version;
    In >> Lat >> LatRef >> Lon >> LonRef;
    std::getline(In >> std::ws, Version);
    EXPECT_NEAR(Lat, 48.8584, 1e-6) << Out;
    EXPECT_NEAR(Lon, 2.2945, 1e-6) << Out;
    EXPECT_EQ(LatRef + LonRef, "NE");
    // A file's own GPS version stays (exiftool writes 2.3); the others get 2.2.
    EXPECT_EQ(Version, N == "b.jpg" ? "2 3 0 0" : "2 2 0 0");
    for (const std::string& Row : Changed(Before[N], Exif(N))) EXPECT_TRUE(GpsOrFileRow(Row)) << Row;
    EXPECT_EQ(Warnings(N), Valid[N]);
  }
  // The TIFF file's pixels are as they were (its strips may move) and libtiff
  // reads both pages cleanly.
  std::string PagesAfter;
  for (const char* Page : {"[0]", "[1]"}) PagesAfter += RunToolOk("/usr/bin/convert", {Files.file("two.tif") + Page, "ppm:-"}).out;
  EXPECT_TRUE(PagesAfter == Pages["two.tif"]);
  const lmrtest::ToolResult T = RunTool("tiffinfo", {"-D", Files.file("two.tif")});
  EXPECT_EQ(T.exitCode, 0);
  EXPECT_EQ(T.err, "");
  EXPECT_EQ(RunToolOk("exiftool", {"-s3", "-IFD1:PageNumber", Files.file("two.tif")}).out, "1 2\n");
}

TEST_F(TGPSTest, OpenedFromTheMainWindowOnceAndTheBrowser) {
  Jpeg("a.jpg");
  Jpeg("b.jpg");
  TfMainLMR& M = Select({});
  // No selection: the information, no dialog.
  EXPECT_TRUE(M.actGPS->isEnabled());
  M.actGPS->trigger();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, "Please select at least one image first.");
  M.iefmvMain->SelectImage(M.iefmvMain->ImageIndexOf(Files.file("b.jpg")), true);
  M.iefmvMain->SelectImage(M.iefmvMain->ImageIndexOf(Files.file("a.jpg")), true);
  std::vector<std::string> Opened;
  bool Fails = false;
  M.ShellOpen = [&](const std::string& Target) {
    Opened.push_back(Target);
    return !Fails;
  };
  int Count = -1;
  std::string First;
  // The modal dialog lists the selection in its order; the browser button
  // opens the map page, and a browser that cannot start gives the error box.
  // This runs once the dialog's loop runs (its first activation is over).
  QTimer Poll;
  Poll.setInterval(20);
  QObject::connect(&Poll, &QTimer::timeout, [&] {
    if (fGPS == nullptr || fGPS->bStart || !fGPS->isVisible()) return;
    Poll.stop();
    TfGPS& D = *fGPS;
    Count = D.iemvGPS->ImageCount();
    First = D.iemvGPS->GetImageFileName(0);
    Click(D.sbbtnBrowser);
    Fails = true;
    Click(D.sbbtnBrowser);
    Click(D.sbbtnClose);
  });
  Poll.start();
  M.actGPS->trigger();
  EXPECT_EQ(fGPS, nullptr);
  EXPECT_EQ(Count, 2);
  EXPECT_EQ(First, Files.file("b.jpg"));
  EXPECT_EQ(Opened, (std::vector<std::string>{"https://map.example/", "https://map.example/"}));
  ASSERT_EQ(Boxes.size(), 2u);
  EXPECT_EQ(Boxes[1].Text, "An error occurred!\r\nhttps://map.example/");
  EXPECT_EQ(Boxes[1].DlgType, mtError);
}

}  // namespace
