// The copy and move dialog on a started main window: the history and the
// favourites in the settings file, the runs by kind, the refused folder, the
// error box of a failing item and the devices tab.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "derorirfoldermview.h"
#include "fMulti.h"
#include "inifiles.h"
#include "langtexts.h"
#include "mainwin_fixture.h"
#include "uiforms.h"

namespace fs = std::filesystem;

namespace {

class TMultiTest : public TMainWinTest {
protected:
  // A started main window showing a folder of three small files.
  TfMainLMR& StartIn(const std::string& Ini = "") {
    WriteIni(std::string(kInstalledIni) + Ini);
    for (const char* N : {"a.bmp", "b.bmp", "c.bmp"})
      lmrtest::RunToolOk("/usr/bin/convert", {"-size", "8x8", "xc:red", std::string("BMP3:") + fImages.file(N)});
    Start();
    Show();
    Main->sFilename = fImages.file("a.bmp");
    Main->Load2();
    Boxes.clear();  // the start-up's own boxes
    return *Main;
  }
  // A dialog of Kind, shown (its first activation ran).
  std::unique_ptr<TfMulti> Dialog(int Kind, std::vector<std::string> Mind = {}) {
    auto D = std::make_unique<TfMulti>(*Main, Kind, std::move(Mind));
    D->show();
    QApplication::processEvents();
    return D;
  }
  static std::vector<std::string> Entries(const QListWidget* L) {
    std::vector<std::string> R;
    for (int i = 0; i < L->count(); ++i) R.push_back(StdStr(L->item(i)->text()));
    return R;
  }
  std::vector<std::string> Section(const char* S) {
    TMemIniFile Ini(IniName());
    TStringList L;
    Ini.ReadSectionValues(S, L);
    return {L.begin(), L.end()};
  }
  std::string Key(const char* K) const { return GetLangMessage(K, Main->sLangFile, false); }

  lmrtest::TempDir fImages, fTarget;
};

TEST_F(TMultiTest, HistoryAndFavouritesRoundTrip) {
  StartIn("[HISTORY]\n7=/h/one\n3=/h/two\n[FAVORITES]\n1=/f/one\n2=/f/one\n");
  auto D = Dialog(2, {fImages.file("a.bmp")});
  EXPECT_EQ(Entries(D->slbHistory), (std::vector<std::string>{"/h/one", "/h/two"}));
  EXPECT_EQ(Entries(D->slbFavorites), (std::vector<std::string>{"/f/one", "/f/one"}));
  EXPECT_EQ(D->slblProgress->text(), QStringLiteral("0 / 1"));
  // The popups' actions without a selection: an error box, nothing changed.
  for (QAction* A : {D->actAddToFavorites, D->actMoveToFavorites, D->actRemove}) {
    Boxes.clear();
    A->trigger();
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_NE(Boxes[0].Text.find("TfMulti.act"), std::string::npos);
    EXPECT_NE(Boxes[0].Text.find(Key("MsgHistToFavNoSelected")), std::string::npos);
  }
  D->slbHistory->setCurrentRow(1);
  D->actMoveToFavorites->trigger();
  D->slbHistory->setCurrentRow(0);
  D->actAddToFavorites->trigger();
  D->slbFavorites->setCurrentRow(0);
  D->actRemove->trigger();
  D->slbFavorites->setCurrentRow(1);
  D->slbFavoritesDblClick();
  EXPECT_EQ(D->sedtFolder->text(), QStringLiteral("/h/two"));
  // A run adds its folder at the top, once.
  D->sedtFolder->setText(QStr(fTarget.path()));
  D->actCopyM->trigger();
  EXPECT_FALSE(D->isVisible());
  EXPECT_TRUE(fs::exists(fTarget.file("a.bmp")));
  EXPECT_EQ(Section("HISTORY"), (std::vector<std::string>{"1=" + fTarget.path(), "2=/h/one"}));
  EXPECT_EQ(Section("FAVORITES"), (std::vector<std::string>{"1=/f/one", "2=/h/two", "3=/h/one"}));

  // A folder already in the history is not added again; an emptied history
  // leaves no section.
  D = Dialog(2, {fImages.file("b.bmp")});
  D->sedtFolder->setText(QStr(fTarget.path()));
  D->actCopyM->trigger();
  EXPECT_EQ(Section("HISTORY"), (std::vector<std::string>{"1=" + fTarget.path(), "2=/h/one"}));
  D = Dialog(2);
  D->actDeleteHistory->trigger();
  D->close();
  EXPECT_FALSE(TMemIniFile(IniName()).SectionExists("HISTORY"));
}

TEST_F(TMultiTest, LastUsedFolder) {
  StartIn("[HISTORY]\n1=/h/one\n");
  auto D = Dialog(0);
  D->sckbLastUsedAsDefault->setChecked(true);
  D->actClose->trigger();
  EXPECT_TRUE(Main->bUseLastFolderAsDefault);
  EXPECT_EQ(Main->sLastUsedFolderMulti, "/h/one");  // empty edit: the first history entry
  D = Dialog(0);
  EXPECT_EQ(D->sedtFolder->text(), QStringLiteral("/h/one"));
  D->sedtFolder->setText(QStringLiteral("/elsewhere"));
  D->close();  // the close box keeps the earlier setting
  EXPECT_EQ(Main->sLastUsedFolderMulti, "/h/one");
}

TEST_F(TMultiTest, KindsTitleAndRun) {
  StartIn();
  struct {
    int Kind;
    const char* Title;
    bool Move;
  } const Kinds[] = {{0, "MsgTitleMulti0", false}, {1, "MsgTitleMulti1", true}, {2, "MsgTitleMulti0", false},
                     {3, "MsgTitleMulti1", true}};
  for (const auto& K : Kinds) {
    SCOPED_TRACE(K.Kind);
    auto D = Dialog(K.Kind, {fImages.file("c.bmp")});
    EXPECT_TRUE(D->windowTitle().endsWith(QStr(" - " + Key(K.Title))));
    EXPECT_EQ(LinkedAction(D->sbbtnDoIt), K.Move ? D->actMoveM : D->actCopyM);
  }
  // Kind 1 moves the selected thumbnails (in selection order) and the
  // thumbnail view follows.
  const int A = Main->iefmvMain->ImageIndexOf(fImages.file("a.bmp"));
  const int B = Main->iefmvMain->ImageIndexOf(fImages.file("b.bmp"));
  Main->iefmvMain->DeselectNone();
  Main->iefmvMain->SelectImage(B, true);
  Main->iefmvMain->SelectImage(A, true);
  auto D = Dialog(1);
  EXPECT_EQ(D->Items(), (std::vector<std::string>{fImages.file("b.bmp"), fImages.file("a.bmp")}));
  D->sedtFolder->setText(QStr(fTarget.file("moved")));
  D->sbbtnDoIt->click();
  EXPECT_EQ(D->LastRun().Done, 2);
  EXPECT_TRUE(fs::exists(fTarget.file("moved/a.bmp")));
  EXPECT_FALSE(fs::exists(fImages.file("a.bmp")));
  EXPECT_EQ(Main->iefmvMain->ImageCount(), 1);
  EXPECT_EQ(D->slblProgress->text(), QStringLiteral("2 / 2"));
}

TEST_F(TMultiTest, RefusedFolderAndFailingItem) {
  StartIn();
  auto D = Dialog(2, {fImages.file("a.bmp"), fImages.file("b.bmp"), fImages.file("c.bmp")});
  for (const char* Folder : {"", "relative/folder"}) {
    Boxes.clear();
    D->sedtFolder->setText(QString::fromUtf8(Folder));
    D->actCopyM->trigger();
    ASSERT_EQ(Boxes.size(), 1u) << Folder;
    EXPECT_EQ(Boxes[0].DlgType, mtError);
    EXPECT_NE(Boxes[0].Text.find(Key("MsgMultiFolder")), std::string::npos);
    EXPECT_TRUE(D->isVisible());  // the user can give a better folder
  }
  EXPECT_FALSE(fs::exists("relative"));
  lmrtest::WriteFileBytes(fTarget.file("b.bmp"), "theirs");
  Boxes.clear();
  D->sedtFolder->setText(QStr(fTarget.path()));
  D->actCopyM->trigger();
  ASSERT_EQ(Boxes.size(), 1u);
  // The box names the file that stopped the run and the one that is there.
  EXPECT_EQ(Boxes[0].Text, "Function: TfMulti.actCopyMExecute\r\nThe copy stopped at this file:\r\n" +
                               fImages.file("b.bmp") +
                               "\r\nA file of this name already exists in the target folder. It was not replaced, and "
                               "this file and the ones after it were not copied or moved. The existing file:\r\n" +
                               fTarget.file("b.bmp"));
  EXPECT_FALSE(D->isVisible());
  EXPECT_TRUE(fs::exists(fTarget.file("a.bmp")));
  EXPECT_FALSE(fs::exists(fTarget.file("c.bmp")));
  EXPECT_EQ(lmrtest::ReadFileBytes(fTarget.file("b.bmp")).size(), 6u);
}

// The same in German, the folder typed and the button clicked: every line
// but the function's name comes from the language file.
TEST_F(TMultiTest, ATakenNameIsNamedInTheUsersLanguage) {
  StartIn("[GENERAL]\nLanguage=DE\n");
  lmrtest::WriteFileBytes(fTarget.file("a.bmp"), "theirs");
  auto D = Dialog(2, {fImages.file("a.bmp")});
  D->sedtFolder->clear();
  QTest::keyClicks(D->sedtFolder, QStr(fTarget.path()));
  QTest::mouseClick(D->sbbtnDoIt, Qt::LeftButton);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Text, Key("MsgFunction") + " TfMulti.actCopyMExecute\r\n" + Key("MsgMultiCopyFailed") + "\r\n" +
                               fImages.file("a.bmp") + "\r\n" + Key("MsgMultiNameTaken") + "\r\n" +
                               fTarget.file("a.bmp"));
  EXPECT_EQ(Key("MsgMultiNameTaken").rfind("Im Zielordner gibt es schon eine Datei dieses Namens.", 0), 0u);
  EXPECT_EQ(lmrtest::ReadFileBytes(fTarget.file("a.bmp")).size(), 6u);
}

// Every other reason in German too: the refused folder, a target that is a
// file or cannot be made, a source gone or not a file, a target folder the
// user may not write into. The system's own text (errno) follows the key's.
TEST_F(TMultiTest, EveryReasonIsNamedInTheUsersLanguage) {
  StartIn("[GENERAL]\nLanguage=DE\n");
  ASSERT_EQ(Key("MsgMultiSourceGone").rfind("Die Datei existiert nicht mehr", 0), 0u);
  const std::string Gone = fImages.file("gone.bmp"), Sub = fImages.file("sub");
  fs::create_directory(Sub);
  const std::string ReadOnly = fTarget.file("readonly");
  fs::create_directory(ReadOnly);
  fs::permissions(ReadOnly, fs::perms::owner_read | fs::perms::owner_exec);
  const bool Root = geteuid() == 0;
  struct {
    const char* Name;
    std::vector<std::string> Sources;
    std::string Folder;
    bool Refused;             // the folder is refused before the run
    std::string FailedFile;   // "" for a refused folder
    const char* ReasonKey;
    std::string Detail;
    bool RootWrites = false;  // root may write anywhere: the row needs another user
  } const Rows[] = {
      {"no folder", {fImages.file("a.bmp")}, "", true, "", "MsgMultiNoFolder", ""},
      {"relative folder", {fImages.file("a.bmp")}, "rel/x", true, "", "MsgMultiFolderRelative", ""},
      {"target is a file", {fImages.file("a.bmp")}, fImages.file("c.bmp"), false, fImages.file("c.bmp"),
       "MsgMultiNotAFolder", ""},
      {"target cannot be made", {fImages.file("a.bmp")}, fImages.file("c.bmp") + "/sub", false,
       fImages.file("c.bmp") + "/sub", "MsgMultiFolderNotMade", std::strerror(ENOTDIR)},
      {"source removed before the copy", {Gone}, fTarget.path(), false, Gone, "MsgMultiSourceGone", ""},
      {"source is a folder", {Sub}, fTarget.path(), false, Sub, "MsgMultiNotAFile", ""},
      {"read-only target folder", {fImages.file("b.bmp")}, ReadOnly, false, fImages.file("b.bmp"),
       "MsgMultiNoWriteTarget", "", true},
  };
  bool Skipped = false;
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    if (R.RootWrites && Root) {
      Skipped = true;
      continue;
    }
    lmrtest::WriteFileBytes(Gone, "x");
    auto D = Dialog(2, R.Sources);
    fs::remove(Gone);  // after the dialog listed it
    D->sedtFolder->setText(QStr(R.Folder));
    Boxes.clear();
    D->actCopyM->trigger();
    ASSERT_EQ(Boxes.size(), 1u);
    const std::string Head = Key("MsgFunction") + " TfMulti.actCopyMExecute\r\n";
    const std::string Reason = Key(R.ReasonKey) + (R.Detail.empty() ? "" : "\r\n" + R.Detail);
    ASSERT_FALSE(Key(R.ReasonKey).empty());
    if (R.Refused)
      EXPECT_EQ(Boxes[0].Text, Head + Key("MsgMultiFolder") + "\r\n" + Reason);
    else
      EXPECT_EQ(Boxes[0].Text, Head + Key("MsgMultiCopyFailed") + "\r\n" + R.FailedFile + "\r\n" + Reason);
    EXPECT_EQ(D->isVisible(), R.Refused);
  }
  EXPECT_FALSE(fs::exists("rel"));
  EXPECT_TRUE(fs::is_empty(ReadOnly));
  fs::permissions(ReadOnly, fs::perms::owner_all);
  if (Skipped) GTEST_SKIP() << "running as root, which writes into a read-only folder: the permission row was left out";
}

// On the devices tab the thumbnails are device objects (their runs are
// tested with the fake phone); the keep-in-mind kinds name local files and
// run as anywhere else.
TEST_F(TMultiTest, DevicesTab) {
  StartIn();
  Main->bDevices = true;
  auto D = Dialog(0);
  EXPECT_TRUE(D->actCopyM->isEnabled());
  D = Dialog(3, {fImages.file("a.bmp")});
  EXPECT_TRUE(D->actMoveM->isEnabled());
  D->sedtFolder->setText(QStr(fTarget.path()));
  D->actMoveM->trigger();
  EXPECT_TRUE(fs::exists(fTarget.file("a.bmp")));
  Main->bDevices = false;
}

}  // namespace
