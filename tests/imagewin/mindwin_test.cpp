// The image window's container adds and its keep-in-mind panel: numbering
// of container lines, the list and its thumbnails, the hand-over to the
// delete container, the MindList.txt export and its opening, the copy and
// move dialog, device items and video mode.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <filesystem>

#include "derorirmview.h"
#include "derorirview.h"
#include "fMulti.h"
#include "imagewin_fixture.h"
#include "stringlist.h"
#include "uicontrols.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lines(const TStringList& L) {
  std::vector<std::string> R;
  for (int i = 0; i < L.Count(); ++i) R.push_back(L.Strings(i));
  return R;
}

}  // namespace

TEST_F(TImageWinTest, ContainerAddsTakeFreeNumbersAndVideoModeTakesTheVideoFile) {
  TfMainLMR& M = StartWith({{20, 10}, {12, 12}});
  M.slContDelete->Add("1=/old/one.jpg");  // numbered from 1, as read from the settings
  M.iMode = 4;
  InWindow([&](TfImage& W) {
    EXPECT_TRUE(W.actAddToEMailContainer->isEnabled());
    for (int i = 0; i < 3; ++i) W.actAddToEMailContainer->trigger();
    W.actAddToDeleteContainer->trigger();
    W.actAddToUploadContainer->trigger();
    // The video player has no image: the current video file is taken.
    M.scbDisplay->setCurrentIndex(1);
    M.sFilename = File("clip.mp4");
    W.actAddToUploadContainer->trigger();
    W.actKeepInMind->trigger();
    EXPECT_EQ(W.iemvMind->GetImageFileName(0), File("clip.mp4"));
    M.scbDisplay->setCurrentIndex(0);
  });
  const std::string A = File("a.bmp");
  EXPECT_EQ(Lines(*M.slContMail), (std::vector<std::string>{"0=" + A, "1=" + A, "2=" + A}));
  EXPECT_EQ(Lines(*M.slContDelete), (std::vector<std::string>{"1=/old/one.jpg", "2=" + A}));
  EXPECT_EQ(Lines(*M.slContUpload), (std::vector<std::string>{"0=" + A, "1=" + File("clip.mp4")}));
  EXPECT_TRUE(M.bContMail && M.bContDelete && M.bContUpload);
  EXPECT_EQ(StdStr(M.sgbContMail->title()), Key("MsgContMail") + " - 3");
}

TEST_F(TImageWinTest, KeepInMindListGoesIntoTheDeleteContainerInListOrder) {
  TfMainLMR& M = StartWith({{20, 10}, {12, 12}, {8, 8}});
  lmrtest::WriteFileBytes(File("broken.png"), std::string("not an image"));
  M.iMode = 4;
  InWindow([&](TfImage& W) {
    EXPECT_FALSE(W.spnMind->isVisibleTo(&W));
    W.actKeepInMindShow->trigger();
    EXPECT_TRUE(W.spnMind->isVisibleTo(&W));
    EXPECT_TRUE(W.actKeepInMindShow->isChecked());
    EXPECT_TRUE(W.sbbtnMindlist->isChecked());
    EXPECT_EQ(W.spnMind->width(), 212);
    EXPECT_EQ(W.scbAction->currentIndex(), 0);
    EXPECT_EQ(W.scbAction->count(), 4);

    // Empty list: an error box and nothing else.
    size_t N = Boxes.size();
    W.actMindDoIt->trigger();
    ASSERT_EQ(Boxes.size(), N + 1);
    EXPECT_EQ(Boxes.back().Text, Key("MsgMindEmpty"));

    W.actKeepInMind->trigger();  // a.bmp
    W.actNext->trigger();
    W.actKeepInMind->trigger();  // b.bmp
    W.actKeepInMind->trigger();  // b.bmp again: the same file may be listed twice
    W.iemvMind->AppendImage(File("broken.png"));
    ASSERT_TRUE(W.iemvMind->WaitAllLoaded(5000));
    EXPECT_EQ(W.iemvMind->ImageCount(), 4);
    EXPECT_FALSE(W.iemvMind->ImageThumbnail(0).isNull());
    EXPECT_TRUE(W.iemvMind->ImageThumbnail(3).isNull());  // the unknown-format mark
    EXPECT_EQ(StdStr(W.iemvMind->BottomText(1)), "b.bmp");
    EXPECT_FALSE(W.iemvMind->TopText(1).isEmpty());

    // Selecting an entry previews it; removing the selection keeps the order.
    W.iemvMind->SetSelectedImage(0);
    EXPECT_EQ(W.ievMindPreview->IEBitmap().Width(), 20);
    W.iemvMind->SetSelectedImage(3);
    W.actMindRemoveSelected->trigger();
    EXPECT_EQ(W.iemvMind->FileNames(), (std::vector<std::string>{File("a.bmp"), File("b.bmp"), File("b.bmp")}));

    W.scbAction->setCurrentIndex(2);
    W.sckbMindRemove->setChecked(true);
    W.actMindDoIt->trigger();
    EXPECT_EQ(W.iemvMind->ImageCount(), 0);
    EXPECT_TRUE(W.ievMindPreview->IsEmpty2());
    W.actKeepInMindShow->trigger();
    EXPECT_FALSE(W.spnMind->isVisibleTo(&W));
    EXPECT_FALSE(W.sbbtnMindlist->isChecked());
  });
  EXPECT_EQ(Lines(*M.slContDelete),
            (std::vector<std::string>{"0=" + File("a.bmp"), "1=" + File("b.bmp"), "2=" + File("b.bmp")}));
  EXPECT_EQ(StdStr(M.sgbContDelete->title()), Key("MsgContDelete") + " - 3");
  EXPECT_TRUE(M.bContDelete);
}

TEST_F(TImageWinTest, KeepInMindExportWritesMindListAndOpensIt) {
  TfMainLMR& M = StartWith({{20, 10}});
  const std::string Odd = File("Bild ä #1.bmp");
  std::filesystem::copy_file(File("a.bmp"), Odd);
  // The text file goes to the desktop's opener, as every document does.
  std::vector<std::string> Opened;
  M.ShellOpen = [&](const std::string& Target) {
    Opened.push_back(Target);
    return true;
  };
  InWindow([&](TfImage& W) {
    W.actKeepInMindShow->trigger();
    W.actKeepInMind->trigger();
    W.iemvMind->AppendImage(Odd);
    W.actKeepInMind->trigger();
    W.scbAction->setCurrentIndex(3);
    const size_t N = Boxes.size();
    W.actMindDoIt->trigger();
    EXPECT_EQ(Boxes.size(), N);
    EXPECT_EQ(W.iemvMind->ImageCount(), 3);  // not ticked: the list stays
  });
  const std::string List = M.sPathTemp + "MindList.txt";
  ASSERT_EQ(Opened, std::vector<std::string>{List});
  const std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(List);
  EXPECT_EQ(std::string(Bytes.begin(), Bytes.end()),
            File("a.bmp") + "\r\n" + Odd + "\r\n" + File("a.bmp") + "\r\n");  // UTF-8, no BOM
}

// Copy and move hand the list, in list order, to the copy and move dialog
// (kinds 2 and 3); a ticked box empties the list also after a cancel.
TEST_F(TImageWinTest, KeepInMindCopyAndMoveOpenTheCopyMoveDialog) {
  StartWith({{20, 10}, {12, 12}});
  InWindow([&](TfImage& W) {
    W.actKeepInMindShow->trigger();
    W.actKeepInMind->trigger();
    W.actNext->trigger();
    W.actKeepInMind->trigger();
    for (int Action : {0, 1}) {
      int Kind = -1;
      std::vector<std::string> Items;
      WhenModal<TfMulti>([&](TfMulti& D) {
        Kind = D.iKind;
        Items = D.Items();
        D.reject();
      });
      W.scbAction->setCurrentIndex(Action);
      W.sckbMindRemove->setChecked(Action == 1);
      W.actMindDoIt->trigger();
      EXPECT_EQ(Kind, Action + 2);
      EXPECT_EQ(Items, (std::vector<std::string>{File("a.bmp"), File("b.bmp")}));
    }
    EXPECT_EQ(W.iemvMind->ImageCount(), 0);
  });
}

TEST_F(TImageWinTest, KeepInMindMoveShowsTheNewPositionAndTotal) {
  TfMainLMR& M = StartWith({{20, 10}, {21, 10}, {22, 10}, {23, 10}}, 3);
  lmrtest::TempDir Target;
  auto Press = [](TfImage& W, const char* Name) {
    auto* B = W.findChild<QAbstractButton*>(QString::fromLatin1(Name));
    ASSERT_NE(B, nullptr) << Name;
    QTest::mouseClick(B, Qt::LeftButton);
  };
  // Moves what is kept in mind into the target folder through the dialog.
  auto Move = [&](TfImage& W) {
    W.scbAction->setCurrentIndex(1);
    WhenModal<TfMulti>([&](TfMulti& D) {
      D.sedtFolder->setText(QStr(Target.path()));
      QTest::mouseClick(D.sbbtnDoIt, Qt::LeftButton);
    });
    Press(W, "sbtnMindDoIt");
  };
  InWindow([&](TfImage& W) {
    Press(W, "sbbtnMindlist");
    // b and c go while d stays shown: d is now the second of two.
    Press(W, "sbbtnPrior");
    W.actKeepInMind->trigger();
    Press(W, "sbbtnPrior");
    W.actKeepInMind->trigger();
    Press(W, "sbbtnLast");
    EXPECT_TRUE(W.slblFileInfo->text().endsWith(QStringLiteral("4 / 4 )"))) << StdStr(W.slblFileInfo->text());
    Move(W);
    EXPECT_TRUE(fs::exists(Target.file("b.bmp")) && fs::exists(Target.file("c.bmp")));
    EXPECT_EQ(M.sFilename, File("d.bmp"));
    EXPECT_TRUE(W.slblFileInfo->text().startsWith(QStringLiteral("d.bmp")));
    EXPECT_TRUE(W.slblFileInfo->text().endsWith(QStringLiteral("2 / 2 )"))) << StdStr(W.slblFileInfo->text());
    EXPECT_EQ(M.iSelected, 1);
    // The shown file goes: the last one left is shown.
    W.actMindEmptyList->trigger();
    W.actKeepInMind->trigger();
    Move(W);
    EXPECT_EQ(M.sFilename, File("a.bmp"));
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 20);
    EXPECT_TRUE(W.slblFileInfo->text().endsWith(QStringLiteral("1 / 1 )"))) << StdStr(W.slblFileInfo->text());
    // The last one goes: nothing is shown and nothing can be stepped to.
    W.actMindEmptyList->trigger();
    W.actKeepInMind->trigger();
    Move(W);
    EXPECT_TRUE(M.sFilename.empty());
    EXPECT_TRUE(W.slblFileInfo->text().isEmpty());
    EXPECT_FALSE(W.actNext->isEnabled());
  });
}

TEST_F(TImageWinTest, DeviceItemsCannotBeKeptInMindOrEncrypted) {
  TfMainLMR& M = StartWith({{20, 10}});
  M.bDevices = true;
  InWindow([&](TfImage& W) {
    EXPECT_FALSE(W.actKeepInMind->isEnabled());
    EXPECT_FALSE(W.actEncrypt->isEnabled());
    EXPECT_FALSE(W.actAddToEMailContainer->isEnabled());
    EXPECT_TRUE(W.actKeepInMindShow->isEnabled());
  });
  M.bDevices = false;
}

