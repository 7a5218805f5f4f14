// Device items in the image window and in the copy and move dialog, on a
// main window set up as its devices tab leaves it: the fake phone's folder
// listed in the file list and shown as thumbnails. The windows are driven by
// keys and clicks.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <map>

#include "derorirview.h"
#include "fMulti.h"
#include "fakemtp.h"
#include "imagewin_fixture.h"
#include "platform/devices/mtpdevices.h"
#include "portabledevices.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& Path) {
  const auto B = lmrtest::ReadFileBytes(Path);
  return std::string(B.begin(), B.end());
}

std::vector<std::string> FolderNames(const std::string& Dir) {
  std::vector<std::string> Out;
  for (auto& E : fs::directory_iterator(Dir)) Out.push_back(E.path().filename().string());
  std::sort(Out.begin(), Out.end());
  return Out;
}

// A JPEG of W x H pixels as made by an independent tool.
std::string Jpeg(int W, int H) {
  lmrtest::TempDir T;
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", std::to_string(W) + "x" + std::to_string(H), "gradient:red-blue",
                                          "JPEG:" + T.file("p.jpg")});
  return ReadAll(T.file("p.jpg"));
}

class TDevImgTest : public TImageWinTest {
public:
  void SetUp() override {
    FakeMtp.Reset();
    FakeMtp.Devices.emplace_back();
    fBackends = {IEMtpBackend(NewFakeMtpApi())};
    TImageWinTest::SetUp();
  }
  void TearDown() override {
    TImageWinTest::TearDown();
    FakeMtp.Reset();
  }

  TFakeDevice& Phone() { return FakeMtp.Devices.front(); }
  // A folder on the phone's storage (Parent 0: its root).
  uint32_t Folder(const std::string& Name, uint32_t Parent = 0) { return Phone().Add(Parent, Name, true); }
  uint32_t File(uint32_t Parent, const std::string& Name, const std::string& Content) {
    return Phone().Add(Parent, Name, false, Content);
  }
  static std::string ID(uint32_t Item) { return "65537/" + std::to_string(Item); }

  // The main window with the phone's folder listed as the devices tab lists
  // it: the file list holds the files of the mask found Depth levels down
  // (Mask "": every object of the folder, subfolders too, in device order),
  // the thumbnails are built from it and the phone is the chosen device.
  TfMainLMR& ShowPhoneFolder(uint32_t Item, const std::string& Mask = "*.jpg", int Depth = 0) {
    if (!Main) {
      WriteIni(std::string(kInstalledIni) + "[GENERAL]\nShowToolBar=1\n");
      Start();
      Show();
      Main->sFolderPath = fImages.path() + "/";  // the folder tab's last folder
    }
    TfMainLMR& M = *Main;
    M.fPortableDevicesFolder = std::make_unique<TIEPortableDevices>(fBackends);
    M.fPortableDevicesFile = std::make_unique<TIEPortableDevices>(fBackends);
    EXPECT_TRUE(M.fPortableDevicesFolder->RefreshDevices());
    EXPECT_TRUE(M.fPortableDevicesFile->RefreshDevices());
    Dev = M.fPortableDevicesFolder->Devices(0).ID;
    M.slbDevices->clear();
    TfMainLMR::AddListLineID(M.slbDevices, Dev);
    M.slbDevices->setCurrentRow(0);
    const std::string F = Item ? ID(Item) : "";
    EXPECT_TRUE(M.fPortableDevicesFolder->NavigateToFolderID(Dev, F));
    EXPECT_TRUE(M.fPortableDevicesFile->NavigateToFolderID(Dev, F));
    if (!Mask.empty()) {
      EXPECT_TRUE(M.fPortableDevicesFile->FindFilesOfType(F, Mask, Depth));
    }
    M.slbObjectsFile->clear();
    for (int i = 0; i < M.fPortableDevicesFile->ObjectCount(); ++i)
      TfMainLMR::AddListLineID(M.slbObjectsFile, M.fPortableDevicesFile->Objects(i).ID);
    M.bDevices = true;
    M.UpdateThumbnailPreview();
    M.SetMultiCounts();
    QApplication::processEvents();
    Boxes.clear();
    return M;
  }

  QPoint ItemCentre(int Index) const {
    return Main->iefmvMain->visualItemRect(Main->iefmvMain->item(Index)).center();
  }
  // Opens the image window on thumbnail Index by a double-click on it and
  // runs Body inside the window.
  void InDeviceWindow(int Index, const std::function<void(TfImage&)>& Body) {
    InWindow(Body, [&] { QTest::mouseDClick(Main->iefmvMain->viewport(), Qt::LeftButton, {}, ItemCentre(Index)); });
  }
  // Selects the thumbnails by Ctrl+clicks, in this order.
  void Select(const std::vector<int>& Items) {
    QTest::mouseClick(Main->iefmvMain->viewport(), Qt::LeftButton, {}, ItemCentre(Items.front()));
    for (size_t i = 1; i < Items.size(); ++i)
      QTest::mouseClick(Main->iefmvMain->viewport(), Qt::LeftButton, Qt::ControlModifier, ItemCentre(Items[i]));
    QApplication::processEvents();
    ASSERT_EQ(Main->iefmvMain->MultiSelectedImages(), Items);
  }
  // The copy (Move false) or move command on the selection: the target
  // folder typed, the button clicked; the dialog closes itself.
  void CopyOrMove(bool Move, const std::string& Target) {
    bool Ran = false;
    WhenModal<TfMulti>([&](TfMulti& D) {
      QTest::keyClicks(D.sedtFolder, QStr(Target));
      QTest::mouseClick(D.sbbtnDoIt, Qt::LeftButton);
      Gauge = {D.sggMulti->value(), D.sggMulti->maximum()};
      Counter = StdStr(D.slblProgress->text());
      Ran = true;
    });
    (Move ? Main->actMoveSelected : Main->actCopySelected)->trigger();
    EXPECT_TRUE(Ran);
  }
  // Each thumbnail's caption, and that line i of the file list holds object
  // i of the file object.
  std::vector<std::string> Thumbnails() {
    TfMainLMR& M = *Main;
    EXPECT_EQ(M.slbObjectsFile->count(), M.fPortableDevicesFile->ObjectCount());
    for (int i = 0; i < M.slbObjectsFile->count(); ++i)
      EXPECT_EQ(TfMainLMR::ListLineID(M.slbObjectsFile, i), M.fPortableDevicesFile->Objects(i).ID) << i;
    std::vector<std::string> Out;
    for (int i = 0; i < M.iefmvMain->ImageCount(); ++i)
      Out.push_back(M.fPortableDevicesFile->Objects(M.iefmvMain->ImageID(i)).Filename);
    return Out;
  }

  std::vector<std::shared_ptr<TIEDeviceBackend>> fBackends;
  std::string Dev;
  std::pair<int, int> Gauge;
  std::string Counter;
  lmrtest::TempDir fTarget;
};

// The item is read from the phone into memory and shown; the line names the
// object; what needs a file of this computer is off, Save As proposes the
// name in the last folder and keeps the phone's list.
TEST_F(TDevImgTest, ImageWindowShowsADeviceItem) {
  const uint32_t DCIM = Folder("DCIM");
  Folder("sub", DCIM);  // a folder line first: thumbnail i is not line i
  const std::string Small = Jpeg(20, 10), Large = Jpeg(40, 30);
  File(DCIM, "IMG_0001.JPG", Large);
  File(DCIM, "IMG_0002.JPG", Small);
  TfMainLMR& M = ShowPhoneFolder(DCIM, "");
  ASSERT_EQ(Thumbnails(), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}));
  M.iMode = 4;
  const QString KB = QLocale().toString(Small.size() / 1024.0, 'f', 3);
  InDeviceWindow(1, [&](TfImage& W) {
    QApplication::setActiveWindow(&W);
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 20);
    EXPECT_EQ(W.ievMain->IEBitmap().Height(), 10);
    EXPECT_EQ(M.sFilename, "IMG_0002.JPG");
    const std::string Line = StdStr(W.slblFileInfo->text());
    EXPECT_EQ(Line.rfind("IMG_0002.JPG (" + StdStr(KB) + " KByte,  ", 0), 0u) << Line;
    EXPECT_EQ(Line.substr(Line.size() - 8), " 2 / 2 )") << Line;
    for (QAction* A : {W.actSave, W.actFlipVert, W.actFlipHorz, W.actRotateLeft, W.actRotateRight,
                       W.actRemoveRedEyes, W.actPanorama, W.actLoadFolder, W.actAddToEMailContainer,
                       W.actAddToUploadContainer, W.actAddToDeleteContainer, W.actDelete})
      EXPECT_FALSE(A->isEnabled()) << StdStr(A->objectName());
    EXPECT_FALSE(W.sbtnJLL->isEnabled());
    EXPECT_TRUE(W.actSaveAs->isEnabled());
    // Ctrl+Del leaves the phone alone.
    W.ievMain->setFocus();
    QTest::keyClick(W.ievMain, Qt::Key_Delete, Qt::ControlModifier);
    EXPECT_EQ(Phone().Deletes, 0);
    EXPECT_TRUE(Boxes.empty());

    // Modes on a device item: 4 gives Save As, never Save.
    W.scbMode->setFocus();
    QTest::keyClick(W.scbMode, Qt::Key_Up);
    EXPECT_EQ(M.iMode, 3);
    EXPECT_FALSE(W.actSaveAs->isEnabled());
    QTest::keyClick(W.scbMode, Qt::Key_Down);
    EXPECT_EQ(M.iMode, 4);
    EXPECT_TRUE(W.actSaveAs->isEnabled());
    EXPECT_FALSE(W.actSave->isEnabled());

    // A step to the first item reads that object.
    W.ievMain->setFocus();
    QTest::keyClick(W.ievMain, Qt::Key_Left);
    EXPECT_EQ(W.ievMain->IEBitmap().Width(), 40);
    EXPECT_EQ(M.sFilename, "IMG_0001.JPG");
    EXPECT_EQ(StdStr(W.slblFileInfo->text()).rfind("IMG_0001.JPG (", 0), 0u);

    std::string Proposed;
    WhenModal<QFileDialog>([&](QFileDialog& D) {
      Proposed = StdStr(D.selectedFiles().value(0));
      QMetaObject::invokeMethod(&D, "accept");
    });
    QTest::keyClick(W.ievMain, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(Proposed, fImages.file("IMG_0001.JPG"));
    EXPECT_TRUE(M.bDevices);
    EXPECT_EQ(M.sFilename, "IMG_0001.JPG");

    // The copy in memory is bounded by the limits record.
    M.fPortableDevicesFile->Limits.MaxInMemoryCopy = 100;
    QApplication::setActiveWindow(&W);
    W.ievMain->setFocus();
    QTest::keyClick(W.ievMain, Qt::Key_Right);
    const std::string Refused = StdStr(W.slblFileInfo->text());
    EXPECT_EQ(Refused.rfind("IMG_0002.JPG (", 0), 0u) << Refused;
    EXPECT_NE(Refused.find("a copy in memory may take"), std::string::npos) << Refused;
  });
  EXPECT_TRUE(Boxes.empty()) << Boxes.front().Text;
  const auto Size = lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%m %wx%h", fImages.file("IMG_0001.JPG")});
  EXPECT_EQ(Size.out, "JPEG 40x30");
  // The phone's list stays in the main window.
  EXPECT_EQ(Thumbnails(), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}));
}

// A device video is played from a copy in TempDevices/: made once per
// object (two objects of one name get two copies), made again when the
// copy there is not complete, and removed at exit although no video library
// was loaded.
TEST_F(TDevImgTest, DeviceVideosAreCopiedOnceAndRemovedAtExit) {
  const uint32_t DCIM = Folder("DCIM"), A = Folder("100A", DCIM), B = Folder("100B", DCIM);
  const std::string First(5000, 'a'), Second(3000, 'b');
  File(A, "clip.mp4", First);
  File(B, "clip.mp4", Second);
  TfMainLMR& M = ShowPhoneFolder(DCIM, "*.mp4", 1);
  ASSERT_EQ(Thumbnails(), (std::vector<std::string>{"clip.mp4", "clip.mp4"}));
  // The listing ends with a preview of the first file in the images mode
  // it was made in (a read of the object); the bytes counted below are
  // those of the videos mode alone, whenever the last thumbnail came.
  for (int i = 0; i < 1000 && !M.iefmvMain->AllLoaded(); ++i) QTest::qWait(5);
  QApplication::processEvents();
  const int64_t Base = Phone().ContentBytes;
  {
    const QSignalBlocker Quiet(M.scbDisplay);
    M.scbDisplay->setCurrentIndex(1);
  }
  const std::string Temp = M.sPathTempDevices;
  std::vector<std::string> Copies;
  const auto Open = [&](int Index) {
    InDeviceWindow(Index, [&](TfImage& W) {
      Copies.push_back(M.sFilename);
      EXPECT_EQ(fs::path(M.sFilename).filename(), "clip.mp4");
    });
  };
  Open(0);
  Open(1);
  ASSERT_EQ(Copies.size(), 2u);
  EXPECT_NE(Copies[0], Copies[1]);
  for (const std::string& C : Copies) EXPECT_EQ(C.rfind(Temp, 0), 0u) << C;
  EXPECT_EQ(ReadAll(Copies[0]), First);
  EXPECT_EQ(ReadAll(Copies[1]), Second);
  EXPECT_EQ(Phone().ContentBytes - Base, 8000);
  Open(0);
  EXPECT_EQ(Phone().ContentBytes - Base, 8000);  // used again
  lmrtest::WriteFileBytes(Copies[0], First.substr(0, 100));
  Open(0);
  EXPECT_EQ(ReadAll(Copies[0]), First);
  EXPECT_EQ(Phone().ContentBytes - Base, 13000);
  Close();
  EXPECT_TRUE(!fs::exists(Temp) || fs::is_empty(Temp));
}

// Copies from the phone: new files only, named by the object's last name
// component, byte for byte; a failing item ends the run with a box and
// leaves no file; a move deletes nothing that is not safely copied.
TEST_F(TDevImgTest, CopyAndMoveFromThePhone) {
  struct TRow {
    const char* Why;
    std::vector<std::pair<std::string, std::string>> Files;  // in DCIM/100A, or DCIM/100B after a "|"
    bool Move;
    std::function<void(TDevImgTest&)> Fault;
    std::map<std::string, std::string> Expected;  // the target folder afterwards
    const char* Box;                              // part of the box's text; "" for no box
    int LeftOnPhone;
  };
  const std::string X(7000, 'x'), Y(6000, 'y');
  const TRow Rows[] = {
      {"a taken name fails the item; the file stays as it was",
       {{"IMG_0001.JPG", X}}, false,
       [](TDevImgTest& T) { lmrtest::WriteFileBytes(T.fTarget.file("out/IMG_0001.JPG"), std::string("mine")); },
       {{"IMG_0001.JPG", "mine"}}, "exists in the target folder", 1},
      {"one name in two folders: the second copy finds the first",
       {{"IMG_0001.JPG", X}, {"|IMG_0001.JPG", Y}}, false, {},
       {{"IMG_0001.JPG", X}}, "exists in the target folder", 2},
      {"names from the device are made into one component",
       {{"../x.jpg", X}, {"a/b.jpg", Y}, {"..", "dots"}, {"bad\xff\xfe.jpg", "bad"}}, false, {},
       {{"x.jpg", X}, {"b.jpg", Y}, {"bad\xEF\xBF\xBD\xEF\xBF\xBD.jpg", "bad"}}, "", 4},
      {"a disconnect mid-copy leaves no file and deletes nothing",
       {{"IMG_0001.JPG", X}}, true, [](TDevImgTest& T) { T.Phone().DisconnectAfter = 1000; },
       {}, "IMG_0001.JPG", 1},
      {"a size the device states wrongly: nothing is deleted",
       {{"IMG_0001.JPG", X}, {"IMG_0002.JPG", Y}}, true,
       [](TDevImgTest& T) { T.Phone().Objects.back().DeclaredSize = 9000; },
       {{"IMG_0001.JPG", X}}, "IMG_0002.JPG", 1},
      {"a failing delete ends the move; the object stays with its copy",
       {{"IMG_0001.JPG", X}}, true, [](TDevImgTest& T) { T.Phone().FailDelete = true; },
       {{"IMG_0001.JPG", X}}, "IMG_0001.JPG", 1},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Why);
    FakeMtp.Devices.clear();
    FakeMtp.Devices.emplace_back();
    fBackends = {IEMtpBackend(NewFakeMtpApi())};
    for (auto& E : FolderNames(fTarget.path())) fs::remove_all(fTarget.file(E));
    const std::string Out = fTarget.file("out");
    fs::create_directories(Out);
    const uint32_t DCIM = Folder("DCIM"), A = Folder("100A", DCIM), B = Folder("100B", DCIM);
    for (auto& [Name, Content] : R.Files)
      Name[0] == '|' ? File(B, Name.substr(1), Content) : File(A, Name, Content);
    if (R.Fault) R.Fault(*this);
    ShowPhoneFolder(DCIM, "*", 1);
    std::vector<int> All;
    for (int i = 0; i < Main->iefmvMain->ImageCount(); ++i) All.push_back(i);
    Select(All);
    CopyOrMove(R.Move, Out);
    std::map<std::string, std::string> Got;
    for (auto& N : FolderNames(Out)) Got[N] = ReadAll(Out + "/" + N);
    EXPECT_EQ(Got, R.Expected);
    EXPECT_EQ(FolderNames(fTarget.path()), std::vector<std::string>{"out"});  // nothing beside the target
    if (*R.Box) {
      ASSERT_EQ(Boxes.size(), 1u);
      EXPECT_NE(Boxes[0].Text.find(R.Box), std::string::npos) << Boxes[0].Text;
    } else {
      EXPECT_TRUE(Boxes.empty()) << Boxes.front().Text;
    }
    int Left = 0;
    for (const TFakeObject& O : Phone().Objects) Left += !O.Folder;
    EXPECT_EQ(Left, R.LeftOnPhone);
  }
}

// Two moves of three selected items each: every move deletes exactly the
// objects it copied, and the list read again keeps lines and objects in
// step for the next one.
TEST_F(TDevImgTest, MovesDeleteTheObjectsTheyCopied) {
  const uint32_t DCIM = Folder("DCIM");
  std::map<std::string, std::string> Content;
  for (int i = 0; i < 8; ++i) {
    const std::string Name = "f" + std::to_string(i) + ".jpg";
    Content[Name] = std::string(1000 + 100 * i, char('a' + i));
    File(DCIM, Name, Content[Name]);
  }
  ShowPhoneFolder(DCIM);
  Select({1, 3, 6});
  CopyOrMove(true, fTarget.path());
  EXPECT_EQ(Counter, "3 / 3");
  EXPECT_EQ(Gauge, std::make_pair(6, 6));
  EXPECT_EQ(Thumbnails(), (std::vector<std::string>{"f0.jpg", "f2.jpg", "f4.jpg", "f5.jpg", "f7.jpg"}));
  EXPECT_EQ(Main->iMultiCount, 4);
  Select({0, 2, 4});
  CopyOrMove(true, fTarget.path());
  EXPECT_EQ(Thumbnails(), (std::vector<std::string>{"f2.jpg", "f5.jpg"}));
  std::vector<std::string> OnPhone;
  for (const TFakeObject& O : Phone().Objects)
    if (!O.Folder) OnPhone.push_back(O.Name);
  EXPECT_EQ(OnPhone, (std::vector<std::string>{"f2.jpg", "f5.jpg"}));
  EXPECT_EQ(FolderNames(fTarget.path()),
            (std::vector<std::string>{"f0.jpg", "f1.jpg", "f3.jpg", "f4.jpg", "f6.jpg", "f7.jpg"}));
  lmrtest::TempDir Reference;
  for (const std::string& N : FolderNames(fTarget.path())) {
    lmrtest::WriteFileBytes(Reference.file(N), Content[N]);
    lmrtest::RunToolOk("/usr/bin/cmp", {Reference.file(N), fTarget.file(N)});
  }
  EXPECT_TRUE(Boxes.empty());
}

}  // namespace
