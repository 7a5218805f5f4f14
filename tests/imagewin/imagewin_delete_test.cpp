// Deleting in the image window by keys: the question names the file and says
// it goes for good, and the picture shown next is the one that moved into
// the deleted one's place (the one before it after the last), in every sort
// order of the list, also while unreadable files of the folder are dropped
// from the refreshed list again.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTest>

#include <filesystem>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fImage.h"
#include "imagewin_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string NameOf(const std::string& Path) { return fs::path(Path).filename().string(); }

// Ctrl+Del as the user types it, to the widget of the window with the focus.
void CtrlDel(TfImage& W) {
  QApplication::setActiveWindow(&W);
  QWidget* Focus = QApplication::focusWidget();
  QTest::keyClick(Focus && Focus->window() == &W ? Focus : &W, Qt::Key_Delete, Qt::ControlModifier);
}

}  // namespace

class TImageWinDeleteTest : public TImageWinTest {
protected:
  // Seven pictures of three types and sizes, and two files that cannot be
  // read, which come first by name, by type within their types and by size.
  void MakeFolder() {
    const struct {
      const char* Name;
      int Width;
    } Pictures[] = {{"a.bmp", 30}, {"b.png", 24}, {"c.gif", 36}, {"d.bmp", 12},
                    {"e.png", 40}, {"f.gif", 18}, {"g.png", 28}};
    for (const auto& P : Pictures)
      lmrtest::RunToolOk("/usr/bin/convert", {"-size", std::to_string(P.Width) + "x20", "gradient:red-blue",
                                               std::string(fs::path(P.Name).extension() == ".bmp" ? "BMP3:" : "") +
                                                   File(P.Name)});
    for (const char* Broken : {"0x.png", "0y.bmp"}) lmrtest::WriteFileBytes(File(Broken), "not a picture");
  }

  // The names of the list as the user sees it once every thumbnail is drawn.
  std::vector<std::string> Shown(TfMainLMR& M) {
    EXPECT_TRUE(M.iefmvMain->WaitAllLoaded(20000));
    std::vector<std::string> Names;
    for (int i = 0; i < M.iefmvMain->ImageCount(); ++i) Names.push_back(NameOf(M.iefmvMain->ImageFileName(i)));
    return Names;
  }
};

TEST_F(TImageWinDeleteTest, CtrlDelShowsThePictureThatTookThePlaceInEverySortOrder) {
  MakeFolder();
  WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\n");
  Start();
  Show();
  TfMainLMR& M = *Main;
  M.iMode = 4;
  const struct {
    int Sort;  // the list's sort order: name, type, extension, size
    int At;    // the position opened; -1: the last
  } Cases[] = {{0, 0}, {0, 3}, {0, -1}, {1, 0}, {1, 2}, {1, -1}, {2, 3}, {3, 1}, {3, -1}};
  for (const auto& C : Cases) {
    // Every case starts from the full folder again.
    for (const auto& E : fs::directory_iterator(fImages.path())) fs::remove(E.path());
    MakeFolder();
    M.sFilename = File("a.bmp");
    M.Load2();
    M.scbSort->setCurrentIndex(C.Sort);
    emit M.scbSort->activated(C.Sort);
    std::vector<std::string> Before = Shown(M);
    ASSERT_EQ(Before.size(), 7u);
    const int At = C.At < 0 ? (int)Before.size() - 1 : C.At;
    SCOPED_TRACE("sort " + std::to_string(C.Sort) + ", " + Before[At]);
    M.iSelected = At;
    M.iefmvMain->SetSelectedImage(At);
    InWindow([&](TfImage& W) {
      ASSERT_EQ(NameOf(M.sFilename), Before[At]);
      // Two deletes in a row, each answered Yes.
      for (int Round = 0; Round < 2; ++Round) {
        SCOPED_TRACE("delete " + std::to_string(Round + 1));
        const size_t Place = std::find(Before.begin(), Before.end(), NameOf(M.sFilename)) - Before.begin();
        const std::string Next = Place + 1 < Before.size() ? Before[Place + 1] : Before[Place - 1];
        Boxes.clear();
        CtrlDel(W);
        ASSERT_EQ(Boxes.size(), 1u);
        EXPECT_EQ(Boxes[0].Text, Key("MsgDelete") + "\r\n\r\n" + File(Before[Place]));
        EXPECT_FALSE(fs::exists(File(Before[Place])));
        Before.erase(Before.begin() + (long)Place);
        // At once and once the refreshed list has dropped the unreadable
        // files again: the same picture, at its place in the list.
        for (int Step = 0; Step < 2; ++Step) {
          if (Step == 1) {
            ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(20000));
          }
          EXPECT_EQ(NameOf(M.sFilename), Next) << "step " << Step;
          EXPECT_EQ(NameOf(StdStr(W.windowTitle()).substr(0, Next.size())), Next);
        }
        const size_t NewPlace = std::find(Before.begin(), Before.end(), Next) - Before.begin();
        const std::string Line = StdStr(W.slblFileInfo->text());
        const std::string Position = std::to_string(NewPlace + 1) + " / " + std::to_string(Before.size()) + " )";
        EXPECT_EQ(Line.substr(Line.size() - Position.size()), Position) << Line;
        EXPECT_EQ(Shown(M), Before);
      }
    });
  }
}

// No: nothing is deleted and the picture stays.
TEST_F(TImageWinDeleteTest, NoKeepsTheFileAndThePicture) {
  TfMainLMR& M = StartWith({{10, 10}, {11, 11}}, 0);
  InWindow([&](TfImage& W) {
    Answer = mrNo;
    CtrlDel(W);
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_NE(Boxes[0].Text.find(File("a.bmp")), std::string::npos) << Boxes[0].Text;
    EXPECT_EQ(Boxes[0].DlgType, mtConfirmation);
    EXPECT_TRUE(fs::exists(File("a.bmp")));
    EXPECT_EQ(M.sFilename, File("a.bmp"));
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 10);
  });
}
