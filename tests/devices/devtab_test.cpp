// The main window's devices tab, driven with the mouse and keys: a fake MTP
// phone served through the libmtp function table, and the mounted-folder
// backend over a temporary volume.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <fstream>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "fakemtp.h"
#include "iebitmapqt.h"
#include "front/ieregistry.h"
#include "record/ioparams.h"
#include "fMulti.h"
#include "mainwin_fixture.h"
#include "platform/devices/mountdevices.h"
#include "platform/devices/portabledevices.h"

namespace fs = std::filesystem;

namespace {

// A JPEG of one colour, made by ImageMagick.
std::string Jpeg(const lmrtest::TempDir& T, const std::string& Colour, int W, int H) {
  const std::string F = T.file(Colour + std::to_string(W) + ".jpg");
  lmrtest::RunToolOk("convert", {"-size", std::to_string(W) + "x" + std::to_string(H), "xc:" + Colour, F});
  const auto B = lmrtest::ReadFileBytes(F);
  return std::string(B.begin(), B.end());
}

QStringList Captions(const TfMainLMR& M, const QListWidget* L) {
  QStringList Out;
  for (int i = 0; i < L->count(); ++i) Out << M.DeviceLineCaption(L, i).first;
  return Out;
}

QStringList ThumbCaptions(const TfMainLMR& M) {
  QStringList Out;
  for (int i = 0; i < M.iefmvMain->ImageCount(); ++i) Out << M.iefmvMain->ItemTexts(i).back();
  return Out;
}

// The colour in the middle of a picture.
QColor Middle(const QImage& I) { return I.pixelColor(I.width() / 2, I.height() / 2); }

bool Reddish(const QColor& C) { return C.red() > 200 && C.green() < 60 && C.blue() < 60; }
bool Bluish(const QColor& C) { return C.blue() > 200 && C.red() < 60 && C.green() < 60; }

class TDevTabTest : public TMainWinTest {
protected:
  void SetUp() override {
    TMainWinTest::SetUp();
    // The fake's tables are made before the process-wide backends, so that
    // they outlive the connections those keep until the program ends.
    NewFakeMtpApi();
    fSaved = IEPortableDeviceBackends();
    FakeMtp.Reset();
  }
  void TearDown() override {
    TMainWinTest::TearDown();
    IEPortableDeviceBackends() = fSaved;
    FakeMtp.Reset();
  }
  void UseFakeMtp() { IEPortableDeviceBackends() = {IEMtpBackend(NewFakeMtpApi())}; }

  // A phone whose storage holds a folder, three listed images (one of a
  // type no reader takes), a video and a text file.
  TFakeDevice& Phone() {
    TFakeDevice& D = FakeMtp.Devices.emplace_back();
    DCIM = D.Add(0, "DCIM", true);
    Camera = D.Add(DCIM, "Camera", true);
    D.Add(Camera, "deep.jpg", false, Jpeg(fTmp, "white", 30, 20), Jpeg(fTmp, "white", 16, 12));
    ContentA = Jpeg(fTmp, "blue", 320, 240);
    ThumbA = Jpeg(fTmp, "red", 160, 120);
    D.Add(0, "IMG_A.JPG", false, ContentA, ThumbA);
    ContentB = Jpeg(fTmp, "lime", 300, 200);
    ThumbB = Jpeg(fTmp, "red", 150, 100);
    D.Add(0, "IMG_B.JPG", false, ContentB, ThumbB);
    D.Add(0, "notes.txt", false, "text");
    D.Add(0, "odd.ras", false, "no reader");
    D.Add(0, "clip.mp4", false, "not really a video");
    return D;
  }

  TfMainLMR& Open(const std::string& Skin = "Canvas dark (internal)") {
    if (!fs::exists(Prog() + "librudiz64.so")) InstallCodecLibrary();
    WriteIni(std::string(kInstalledIni) + "[GENERAL]\nRelease=310\nLanguage=EN\nDisplay=0\nLastFolder=" +
             fTmp.path() + "/\nLoadLastFolder=0\nSkinName=" + Skin + "\n");
    TfMainLMR& M = Start();
    Show();
    return M;
  }

  void ClickTab(TfMainLMR& M, int Index) {
    QTabBar* Bar = M.spcMain->tabBar();
    QTest::mouseClick(Bar, Qt::LeftButton, {}, Bar->tabRect(Index).center());
    QApplication::processEvents();
    ASSERT_EQ(M.spcMain->currentIndex(), Index);
  }
  static void ClickLine(QListWidget* L, int Row, bool Double = false) {
    ASSERT_LT(Row, L->count());
    const QPoint P = L->visualItemRect(L->item(Row)).center();
    QTest::mouseClick(L->viewport(), Qt::LeftButton, {}, P);
    if (Double) QTest::mouseDClick(L->viewport(), Qt::LeftButton, {}, P);
    QApplication::processEvents();
  }
  static void WaitThumbs(TfMainLMR& M) {
    ASSERT_TRUE(M.iefmvMain->WaitAllLoaded(20000));
    QApplication::processEvents();
  }
  // Chooses display mode Index with the keys, as a user does.
  static void ChooseMode(TfMainLMR& M, int Index) {
    M.scbDisplay->setFocus();
    while (M.scbDisplay->currentIndex() != Index)
      QTest::keyClick(M.scbDisplay, M.scbDisplay->currentIndex() < Index ? Qt::Key_Down : Qt::Key_Up);
    QApplication::processEvents();
  }
  // Chooses the phone and opens its storage.
  void OpenStorage(TfMainLMR& M) {
    ClickTab(M, 1);
    ASSERT_EQ(M.slbDevices->count(), 1);
    ClickLine(M.slbDevices, 0);
    ClickLine(M.slbObjectsFolder, 0, true);
    WaitThumbs(M);
  }

  lmrtest::TempDir fTmp;
  uint32_t DCIM = 0, Camera = 0;
  std::string ContentA, ThumbA, ContentB, ThumbB;

private:
  std::vector<std::shared_ptr<TIEDeviceBackend>> fSaved;
};

// Without a device the tab is empty and everything that needs an item is
// off; the containers and the local-file commands are off while the tab is
// active and come back as they were, and the folder tab lists its folder
// again (its last folder kept for the settings).
TEST_F(TDevTabTest, EnteringWithoutDeviceAndLeavingAgain) {
  UseFakeMtp();
  fs::create_directories(fTmp.file("local"));
  lmrtest::WriteFileBytes(fTmp.file("local/a.jpg"), Jpeg(fTmp, "blue", 40, 30));
  TfMainLMR& M = Open();
  M.sFilename = fTmp.file("local/a.jpg");
  M.Load2();
  WaitThumbs(M);
  const std::string LastFolder = M.sFolderPath;
  ASSERT_EQ(M.iefmvMain->ImageCount(), 1);
  const std::vector<QAction*> Off = {M.actAddToEMailContainer, M.actAddToUploadContainer, M.actAddToDeleteContainer,
                                     M.actJLLRotateLeft,       M.actJLLFlipVert,          M.actImgEditor,
                                     M.actPrint,               M.actGPS};
  std::vector<bool> Before;
  for (QAction* A : Off) Before.push_back(A->isEnabled());
  ASSERT_TRUE(M.spcMain->isTabEnabled(1));

  ClickTab(M, 1);
  EXPECT_TRUE(M.bDevices);
  EXPECT_EQ(M.slbDevices->count(), 0);
  EXPECT_EQ(M.iefmvMain->ImageCount(), 0);
  EXPECT_FALSE(M.sbbtnOpenRoot->isEnabled());
  EXPECT_FALSE(M.sbbtnOpenParent->isEnabled());
  for (QGroupBox* B : {M.sgbContMail, M.sgbContUpload, M.sgbContDelete}) EXPECT_FALSE(B->isEnabled());
  for (QAction* A : Off) EXPECT_FALSE(A->isEnabled()) << A->objectName().toStdString();
  // A mode change inside the tab does not turn the lossless commands on.
  ChooseMode(M, 1);
  ChooseMode(M, 0);
  EXPECT_FALSE(M.actJLLRotateLeft->isEnabled());

  ClickTab(M, 0);
  EXPECT_FALSE(M.bDevices);
  for (QGroupBox* B : {M.sgbContMail, M.sgbContUpload, M.sgbContDelete}) EXPECT_TRUE(B->isEnabled());
  for (size_t i = 0; i < Off.size(); ++i) EXPECT_EQ(Off[i]->isEnabled(), Before[i]) << i;
  WaitThumbs(M);
  EXPECT_EQ(M.iefmvMain->ImageCount(), 1);
  EXPECT_EQ(M.sFolderPath, LastFolder);
}

// Choosing the phone lists its storage; opening it lists its folder and the
// images of the mask as thumbnails, in device order, each from the device's
// own thumbnail; the parent and root buttons go back with the counts set.
TEST_F(TDevTabTest, PhoneFoldersFilesAndThumbnails) {
  UseFakeMtp();
  TFakeDevice& D = Phone();
  TFakeDevice& Held = FakeMtp.Devices.emplace_back();
  Held.DevNum = 6;
  Held.Busy = true;  // held by another program
  TFakeDevice& Locked = FakeMtp.Devices.emplace_back();
  Locked.DevNum = 7;
  Locked.Storages.clear();  // a locked phone shows no storage: empty, not listed
  ASSERT_FALSE(IsReadableExtension("odd.ras", false));
  TfMainLMR& M = Open();
  ClickTab(M, 1);
  ASSERT_EQ(M.slbDevices->count(), 1);
  EXPECT_EQ(M.DeviceLineCaption(M.slbDevices, 0), std::pair(QStringLiteral("Fake Phone"), 1));
  ClickLine(M.slbDevices, 0);
  EXPECT_EQ(Captions(M, M.slbObjectsFolder), QStringList{"Internal storage"});
  EXPECT_EQ(M.iefmvMain->ImageCount(), 0);
  EXPECT_EQ(M.StatusPanelText(2), "0 / 0");
  EXPECT_EQ(M.iSelected, -1);
  EXPECT_FALSE(M.sbbtnOpenRoot->isEnabled());
  EXPECT_EQ(M.sedtCurrentFolder->text(), "Fake Phone");

  ClickLine(M.slbObjectsFolder, 0, true);
  WaitThumbs(M);
  EXPECT_EQ(Captions(M, M.slbObjectsFolder), QStringList{"DCIM"});
  EXPECT_EQ(ThumbCaptions(M), (QStringList{"IMG_A.JPG", "IMG_B.JPG", "odd.ras"}));
  EXPECT_EQ(M.StatusPanelText(2), "1 / 3");
  EXPECT_EQ(M.iMultiCount, 2);
  EXPECT_EQ(M.iMultiCount2, 3);
  EXPECT_TRUE(M.sbbtnOpenRoot->isEnabled());
  EXPECT_TRUE(M.sbbtnOpenParent->isEnabled());
  EXPECT_EQ(M.sedtCurrentFolder->text(), "Internal storage");
  // The thumbnails are the device's (red); only the preview of the first
  // item took the content (blue), and the unreadable type a stock icon.
  EXPECT_TRUE(Reddish(Middle(M.iefmvMain->ImageThumbnail(0))));
  EXPECT_TRUE(Reddish(Middle(M.iefmvMain->ImageThumbnail(1))));
  EXPECT_FALSE(M.iefmvMain->ImageThumbnail(2).isNull());
  EXPECT_EQ(D.ThumbBytes, (int64_t)(ThumbA.size() + ThumbB.size()));
  EXPECT_EQ(D.ContentBytes, (int64_t)ContentA.size());
  EXPECT_TRUE(Bluish(Middle(IEBitmapToQImage(M.ievPreview->IEBitmap()))));
  EXPECT_EQ(D.MostInFlight.load(), 1);
  // Another sort order and the refresh command keep the device's items in
  // device order.
  M.scbSort->setFocus();
  QTest::keyClick(M.scbSort, Qt::Key_Down);
  ASSERT_NE(M.iefmvMain->SortOrder(), iesbFilename);
  QTest::mouseClick(M.sbbtnRefresh, Qt::LeftButton);
  WaitThumbs(M);
  EXPECT_EQ(ThumbCaptions(M), (QStringList{"IMG_A.JPG", "IMG_B.JPG", "odd.ras"}));
  EXPECT_EQ(M.StatusPanelText(2), "1 / 3");

  ClickLine(M.slbObjectsFolder, 0, true);
  ClickLine(M.slbObjectsFolder, 0, true);
  WaitThumbs(M);
  EXPECT_EQ(M.sedtCurrentFolder->text(), "Camera");
  EXPECT_EQ(ThumbCaptions(M), QStringList{"deep.jpg"});
  EXPECT_EQ(M.StatusPanelText(2), "1 / 1");

  QTest::mouseClick(M.sbbtnOpenParent, Qt::LeftButton);
  QTest::mouseClick(M.sbbtnOpenParent, Qt::LeftButton);
  WaitThumbs(M);
  EXPECT_EQ(M.sedtCurrentFolder->text(), "Internal storage");
  EXPECT_EQ(M.StatusPanelText(2), "1 / 3");
  EXPECT_EQ(M.iMultiCount, 2);
  EXPECT_EQ(M.iSelected, 0);

  QTest::mouseClick(M.sbbtnOpenRoot, Qt::LeftButton);
  EXPECT_EQ(Captions(M, M.slbObjectsFolder), QStringList{"Internal storage"});
  EXPECT_EQ(M.iefmvMain->ImageCount(), 0);
  EXPECT_EQ(M.StatusPanelText(2), "0 / 0");
  EXPECT_FALSE(M.sbbtnOpenRoot->isEnabled());
  EXPECT_FALSE(M.sbbtnOpenParent->isEnabled());
}

// A display mode chosen while a device folder is shown lists that folder
// again with the new mask, also when a subfolder line is chosen; a video
// previews from a local copy made once and removed at exit.
TEST_F(TDevTabTest, ModeChangeRereadsTheShownFolder) {
  for (bool ChooseSubfolder : {false, true}) {
    SCOPED_TRACE(ChooseSubfolder);
    UseFakeMtp();
    TFakeDevice& D = Phone();
    TfMainLMR& M = Open();
    OpenStorage(M);
    if (ChooseSubfolder) ClickLine(M.slbObjectsFolder, 0);
    const int64_t Before = D.ContentBytes;
    ChooseMode(M, 1);
    WaitThumbs(M);
    EXPECT_EQ(M.sedtCurrentFolder->text(), "Internal storage");
    EXPECT_EQ(Captions(M, M.slbObjectsFolder), QStringList{"DCIM"});
    EXPECT_EQ(ThumbCaptions(M), QStringList{"clip.mp4"});
    EXPECT_EQ(M.StatusPanelText(2), "1 / 1");
    // The preview copied the video once; choosing it again reuses the copy.
    const std::string Local = M.sFilename;
    ASSERT_TRUE(Local.rfind(M.sPathTempDevices, 0) == 0) << Local;
    EXPECT_EQ(lmrtest::ReadFileBytes(Local).size(), 18u);
    EXPECT_EQ(D.ContentBytes - Before, 18);
    M.iefmvMainImageSelect(0);
    EXPECT_EQ(M.sFilename, Local);
    EXPECT_EQ(D.ContentBytes - Before, 18);
    Close();
    EXPECT_FALSE(fs::exists(Local));
    EXPECT_TRUE(fs::exists(M.sPathTempDevices));
    Main.reset();
    FakeMtp.Reset();
  }
}

// The current file of a device item comes from its image ID; the preview
// loads it from the copied stream, with no local name; Save As proposes the
// name in the last folder and keeps the device list.
TEST_F(TDevTabTest, CurrentItemPreviewAndSaveAs) {
  UseFakeMtp();
  Phone();
  TfMainLMR& M = Open();
  OpenStorage(M);
  if (!M.actImageInfo->isChecked()) M.actImageInfo->trigger();
  ClickLine(M.slbObjectsFolder, 0);  // a folder line: no file to show
  const QPoint P = M.iefmvMain->visualItemRect(M.iefmvMain->item(1)).center();
  QTest::mouseClick(M.iefmvMain->viewport(), Qt::LeftButton, {}, P);
  QApplication::processEvents();
  EXPECT_EQ(M.iSelected, 1);
  EXPECT_EQ(M.sFilename, "IMG_B.JPG");
  const QColor C = Middle(IEBitmapToQImage(M.ievPreview->IEBitmap()));
  EXPECT_TRUE(C.green() > 200 && C.red() < 60 && C.blue() < 60) << C.name().toStdString();
  EXPECT_EQ(M.ievPreview->IOParams().OriginalWidth, 300);
  EXPECT_TRUE(M.ievPreview->IOParams().FileName.empty());
  const QStringList Info = M.slblInfo->text().split(QLatin1Char('\n'));
  EXPECT_EQ(Info.value(0), "IMG_B.JPG");
  EXPECT_EQ(Info.value(2), "300 x 200");
  EXPECT_TRUE(M.DeviceObjectOfItem(7).ID.empty());
  EXPECT_EQ(M.DeviceObjectOfItem(1).Filename, "IMG_B.JPG");

  std::string Proposed;
  M.SaveDialogRunner = [&](const std::string& Name) {
    Proposed = Name;
    return fTmp.file("saved.png");
  };
  QTest::keyClick(M.iefmvMain, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
  QApplication::processEvents();
  EXPECT_EQ(Proposed, fTmp.path() + "/IMG_B.JPG");
  EXPECT_TRUE(fs::exists(fTmp.file("saved.png")));
  EXPECT_EQ(M.iefmvMain->ImageCount(), 3);
  EXPECT_EQ(M.sFilename, "IMG_B.JPG");
  EXPECT_TRUE(M.bDevices);
}

// A device taken away empties the lists and thumbnails through the change
// seam; while a modal window is up the change waits for it to close.
TEST_F(TDevTabTest, RemovalEmptiesTheTabAfterAnyModalWindow) {
  UseFakeMtp();
  TFakeDevice& D = Phone();
  TfMainLMR& M = Open();
  OpenStorage(M);
  ASSERT_EQ(M.iefmvMain->ImageCount(), 3);
  QDialog Modal(&M);
  Modal.setWindowModality(Qt::ApplicationModal);
  Modal.show();
  QApplication::processEvents();
  D.Attached = false;
  M.NoteDeviceChange();
  QTest::qWait(1500);
  EXPECT_EQ(M.slbDevices->count(), 1);
  EXPECT_EQ(M.iefmvMain->ImageCount(), 3);
  Modal.close();
  QTRY_COMPARE_WITH_TIMEOUT(M.slbDevices->count(), 0, 5000);
  EXPECT_EQ(M.slbObjectsFolder->count(), 0);
  EXPECT_EQ(M.slbObjectsFile->count(), 0);
  EXPECT_EQ(M.iefmvMain->ImageCount(), 0);
  EXPECT_EQ(M.StatusPanelText(2), "0 / 0");
  EXPECT_FALSE(M.sbbtnOpenParent->isEnabled());
}

// The mounted-folder backend over a temporary volume runs the same paths:
// the root's own images as thumbnails, a mode change at the root, a folder
// and its parent.
// The card folder Card under the volume root Media, listed as the one
// mounted disk volume of the devices tab.
void MountCard(lmrtest::TempDir& Tmp, const std::string& Media, const std::string& Card) {
  std::ofstream(Tmp.file("mountinfo")) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                       << "98 22 8:17 / " << Card << " rw,nosuid - vfat /dev/sdb1 rw\n";
  TIEMountSources S;
  S.MountInfo = Tmp.file("mountinfo");
  S.VolumeRoots = {Media};
  IEPortableDeviceBackends() = {std::make_shared<TIEMountBackend>(S)};
}

TEST_F(TDevTabTest, MountedVolume) {
  const std::string Media = fTmp.file("media/user/");
  const std::string Card = Media + "CARD";
  fs::create_directories(Card + "/Pictures");
  lmrtest::WriteFileBytes(Card + "/a.jpg", Jpeg(fTmp, "blue", 64, 48));
  lmrtest::WriteFileBytes(Card + "/b.jpg", Jpeg(fTmp, "red", 64, 48));
  lmrtest::WriteFileBytes(Card + "/doc.pdf", "%PDF-1.4\n");
  lmrtest::WriteFileBytes(Card + "/Pictures/c.jpg", Jpeg(fTmp, "lime", 64, 48));
  MountCard(fTmp, Media, Card);
  TfMainLMR& M = Open();
  ClickTab(M, 1);
  ASSERT_EQ(M.slbDevices->count(), 1);
  EXPECT_EQ(M.DeviceLineCaption(M.slbDevices, 0).second, 0);  // a disk volume
  ClickLine(M.slbDevices, 0);
  WaitThumbs(M);
  EXPECT_EQ(Captions(M, M.slbObjectsFolder), QStringList{"Pictures"});
  EXPECT_EQ(ThumbCaptions(M), (QStringList{"a.jpg", "b.jpg"}));
  EXPECT_EQ(M.StatusPanelText(2), "1 / 2");
  EXPECT_TRUE(Bluish(Middle(M.iefmvMain->ImageThumbnail(0))));

  ChooseMode(M, 2);
  WaitThumbs(M);
  EXPECT_EQ(ThumbCaptions(M), QStringList{"doc.pdf"});
  EXPECT_EQ(Captions(M, M.slbObjectsFolder), QStringList{"Pictures"});
  ChooseMode(M, 0);
  WaitThumbs(M);

  ClickLine(M.slbObjectsFolder, 0, true);
  WaitThumbs(M);
  EXPECT_EQ(ThumbCaptions(M), QStringList{"c.jpg"});
  EXPECT_EQ(M.sedtCurrentFolder->text(), "Pictures");
  QTest::mouseClick(M.sbbtnOpenParent, Qt::LeftButton);
  WaitThumbs(M);
  EXPECT_EQ(ThumbCaptions(M), (QStringList{"a.jpg", "b.jpg"}));
  EXPECT_EQ(M.StatusPanelText(2), "1 / 2");
}

// A file whose name is not valid UTF-8 (Latin-1 from an old camera) reaches
// the preview and the information like any other.
TEST_F(TDevTabTest, FileNameThatIsNotUtf8ShowsInThePreview) {
  const std::string Media = fTmp.file("media/user/");
  const std::string Card = Media + "CARD";
  fs::create_directories(Card);
  lmrtest::WriteFileBytes(Card + "/gr\xfcn.jpg", Jpeg(fTmp, "lime", 64, 48));
  MountCard(fTmp, Media, Card);
  TfMainLMR& M = Open();
  if (!M.actImageInfo->isChecked()) M.actImageInfo->trigger();
  ClickTab(M, 1);
  ClickLine(M.slbDevices, 0);
  WaitThumbs(M);
  ASSERT_EQ(M.iefmvMain->ImageCount(), 1);
  const QPoint P = M.iefmvMain->visualItemRect(M.iefmvMain->item(0)).center();
  QTest::mouseClick(M.iefmvMain->viewport(), Qt::LeftButton, {}, P);
  QApplication::processEvents();
  const QColor C = Middle(IEBitmapToQImage(M.ievPreview->IEBitmap()));
  EXPECT_TRUE(C.green() > 200 && C.red() < 60 && C.blue() < 60) << C.name().toStdString();
  EXPECT_EQ(M.ievPreview->IOParams().OriginalWidth, 64);
  EXPECT_EQ(M.slblInfo->text().split(QLatin1Char('\n')).value(2), "64 x 48");
}

// In both skins every line of the device lists shows its glyph and name
// beside it; with LMR_LOOK_SHOTS and a display the tab is photographed.
TEST_F(TDevTabTest, ListLinesDrawGlyphAndNameInBothSkins) {
  for (const char* Skin : {"Canvas dark (internal)", "Canvas light (internal)"}) {
    SCOPED_TRACE(Skin);
    UseFakeMtp();
    Phone();
    TfMainLMR& M = Open(Skin);
    OpenStorage(M);
    ClickLine(M.slbObjectsFolder, 0);
    for (QListWidget* L : {M.slbDevices, M.slbObjectsFolder}) {
      const QRect R = L->visualItemRect(L->item(0));
      EXPECT_EQ(R.height(), 20);
      const QImage Shot = L->viewport()->grab(R).toImage();
      const QRgb Ground = Shot.pixel(Shot.width() - 1, Shot.height() / 2);
      // The strongest difference of lightness from the line's ground.
      const auto Contrast = [&](int X0, int X1) {
        int Most = 0;
        for (int x = X0; x < X1; ++x)
          for (int y = 0; y < Shot.height(); ++y)
            Most = std::max(Most, std::abs(qGray(Shot.pixel(x, y)) - qGray(Ground)));
        return Most;
      };
      EXPECT_GT(Contrast(2, 18), 40) << "glyph";
      // The chosen line's name reads on its ground.
      EXPECT_GT(Contrast(24, 60), 100) << "name";
    }
    if (const char* Out = std::getenv("LMR_LOOK_SHOTS"); Out && std::getenv("DISPLAY")) {
      fs::create_directories(Out);
      M.raise();
      M.activateWindow();
      QTest::qWait(1500);
      lmrtest::RunToolOk("import", {"-window", "root", std::string(Out) + "/devtab-" + std::string(Skin).substr(7, 4) + ".png"});
    }
    Main.reset();
    FakeMtp.Reset();
  }
}

}  // namespace

// A copy from a device that stops says why in words the box can put in the
// user's language: a taken name names the existing file, a device object
// that went away gives the copy error with the device's own reason.
TEST_F(TDevTabTest, DeviceCopyFailuresCarryTheirLanguageKey) {
  const std::string Media = fTmp.file("media/user/");
  const std::string Card = Media + "CARD";
  fs::create_directories(Card);
  lmrtest::WriteFileBytes(Card + "/a.jpg", Jpeg(fTmp, "blue", 64, 48));
  lmrtest::WriteFileBytes(Card + "/b.jpg", Jpeg(fTmp, "red", 64, 48));
  MountCard(fTmp, Media, Card);
  TIEPortableDevices P;
  ASSERT_TRUE(P.RefreshDevices());
  ASSERT_EQ(P.DeviceCount(), 1);
  const std::string Dev = P.Devices(0).ID;
  ASSERT_TRUE(P.NavigateToFolderID(Dev, ""));
  std::vector<TIEWPDObject> Objects;
  for (int i = 0; i < P.ObjectCount(); ++i)
    if (P.Objects(i).ObjectType != iewFolder) Objects.push_back(P.Objects(i));
  ASSERT_EQ(Objects.size(), 2u);

  lmrtest::TempDir Target;
  lmrtest::WriteFileBytes(Target.file("a.jpg"), std::string("mine"));
  TMultiRunResult R = MultiTransferDeviceObjects(P, Dev, Objects, Target.path(), false, nullptr);
  EXPECT_EQ(R.ReasonKey, "MsgMultiNameTaken");
  EXPECT_EQ(R.Detail, Target.file("a.jpg"));
  EXPECT_EQ(lmrtest::ReadFileBytes(Target.file("a.jpg")), std::vector<uint8_t>({'m', 'i', 'n', 'e'}));

  fs::remove(Target.file("a.jpg"));
  fs::remove(Card + "/a.jpg");
  R = MultiTransferDeviceObjects(P, Dev, Objects, Target.path(), true, nullptr);
  EXPECT_EQ(R.FailedFile, "a.jpg");
  EXPECT_EQ(R.ReasonKey, "MsgMultiMoveError");
  EXPECT_FALSE(R.Detail.empty());
  EXPECT_TRUE(fs::exists(Card + "/b.jpg")) << "nothing after the failure is moved";
}
