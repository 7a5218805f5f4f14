// The portable-device component over both backends: the libmtp backend
// served by the fake device model, and the mounted-volume backend over a
// temporary folder. The shared cases run on both.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fakemtp.h"
#include "platform/devices/mountdevices.h"
#include "platform/devices/portabledevices.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using lmrtest::TempDir;

namespace {

// Returns the bytes as a string, so that a test can compare a whole file with a literal, zero
// bytes included.
std::string ReadAll(const std::string& Path) {
  auto B = lmrtest::ReadFileBytes(Path);
  return std::string(B.begin(), B.end());
}

// Directory iteration has no fixed order, so the names are sorted by byte: capitals come before
// small letters. It lists one level only, and a folder that does not exist throws rather than
// giving an empty list.
std::vector<std::string> FolderNames(const std::string& Dir) {
  std::vector<std::string> Out;
  for (auto& E : fs::directory_iterator(Dir)) Out.push_back(E.path().filename().string());
  std::sort(Out.begin(), Out.end());
  return Out;
}

// Keeps the order of the component's own list. Cases that do not care about the order sort the
// result themselves.
std::vector<std::string> Filenames(const TIEPortableDevices& P) {
  std::vector<std::string> Out;
  for (int i = 0; i < P.ObjectCount(); ++i) Out.push_back(P.Objects(i).Filename);
  return Out;
}

// One device with a top folder that objects go into.
class TWorld {
public:
  virtual ~TWorld() = default;
  // Can be called more than once in a test: two components built from two calls stand for two
  // users of the same devices.
  virtual std::vector<std::shared_ptr<TIEDeviceBackend>> Backends() = 0;
  // The folder the test's objects start in.
  virtual std::string Top() = 0;
  // Both Add functions return the new object's ID in the form the component takes, and Parent must
  // be an ID from the same world. The object is put straight into the model or the folder, not
  // through the component.
  virtual std::string AddFolder(const std::string& Parent, const std::string& Name) = 0;
  virtual std::string AddFile(const std::string& Parent, const std::string& Name, const std::string& Content) = 0;
  // Looks at the world itself and not at the component's list, so a case can check what a delete
  // or a copy really did.
  virtual bool Exists(const std::string& ID) = 0;
};

// The device model is the global FakeMtp, which the constructor and the destructor both reset.
// Only one such world can therefore be in use at a time. Object IDs are the storage number, a
// slash and the item number.
class TMtpWorld : public TWorld {
public:
  TMtpWorld() : fApi(NewFakeMtpApi()) {
    FakeMtp.Reset();
    FakeMtp.Devices.emplace_back();
  }
  ~TMtpWorld() override { FakeMtp.Reset(); }
  // Looks up the front device at each call instead of keeping a reference, so the world still
  // works after a test resets the model and adds a new device.
  TFakeDevice& Device() { return FakeMtp.Devices.front(); }
  std::vector<std::shared_ptr<TIEDeviceBackend>> Backends() override { return {IEMtpBackend(fApi)}; }
  std::string Top() override { return "65537"; }
  std::string AddFolder(const std::string& Parent, const std::string& Name) override {
    // The result always names the storage, also for nested folders: an item numbered 12 is
    // "65537/12" whatever its parent is. The parent goes only into the model, as an item number.
    return "65537/" + std::to_string(Device().Add(Item(Parent), Name, true));
  }
  std::string AddFile(const std::string& Parent, const std::string& Name, const std::string& Content) override {
    return "65537/" + std::to_string(Device().Add(Item(Parent), Name, false, Content));
  }
  bool Exists(const std::string& ID) override { return Device().Find(Item(ID)) != nullptr; }
  // The ID must belong to an object that exists, because the result of Find is dereferenced at
  // once. Tests use the reference to change the declared size or the thumbnail after adding the
  // file.
  TFakeObject& Object(const std::string& ID) { return *Device().Find(Item(ID)); }

private:
  // "65537/12" gives 12. An ID without a slash, such as the storage "65537", gives 0, which stands
  // for the top of the storage when passed as a parent.
  static uint32_t Item(const std::string& ID) {
    const size_t Slash = ID.find('/');
    return Slash == std::string::npos ? 0 : (uint32_t)std::stoul(ID.substr(Slash + 1));
  }
  const TIEMtpApi& fApi;
};

// Nothing is really mounted: the card is a plain folder, and a mount table written by the
// constructor says that a volume is mounted there. Object IDs are paths relative to the card, such
// as "DCIM/100A".
class TMountWorld : public TWorld {
public:
  TMountWorld() {
    fMedia = fTmp.file("media/user/");
    fCard = fMedia + "MY CARD";
    fs::create_directories(fCard);
    // The mount table writes a space in a path as the octal escape \040, so the backend has to
    // decode it before the path matches the folder "MY CARD". The first entry is an ordinary root
    // file system, which must not be counted as a device. The stream is a temporary, so the file
    // is closed and complete at the end of this statement.
    std::ofstream(fTmp.file("mountinfo"))
        << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        << "98 22 8:17 / " << fTmp.file("media/user/MY\\040CARD") << " rw,nosuid - vfat /dev/sdb1 rw\n";
  }
  // Points the mount table and the volume root into the temporary folder, so that the card is
  // found there. The other fields keep their defaults; the desktop-mount test sets GvfsDir on the
  // returned copy.
  TIEMountSources Sources() {
    TIEMountSources S;
    S.MountInfo = fTmp.file("mountinfo");
    S.VolumeRoots = {fMedia};
    return S;
  }
  std::vector<std::shared_ptr<TIEDeviceBackend>> Backends() override {
    return {std::make_shared<TIEMountBackend>(Sources())};
  }
  // The card itself is the root. The MTP world has a storage level between the root and the first
  // folders, so shared cases must not count the steps up.
  std::string Top() override { return ""; }
  std::string AddFolder(const std::string& Parent, const std::string& Name) override {
    const std::string ID = Join(Parent, Name);
    fs::create_directories(fCard + "/" + ID);
    return ID;
  }
  std::string AddFile(const std::string& Parent, const std::string& Name, const std::string& Content) override {
    const std::string ID = Join(Parent, Name);
    lmrtest::WriteFileBytes(fCard + "/" + ID, Content);
    return ID;
  }
  // The status of the link itself is asked for, so a symbolic link counts as existing even when
  // its target is gone.
  bool Exists(const std::string& ID) override { return fs::exists(fs::symlink_status(fCard + "/" + ID)); }
  const std::string& Card() const { return fCard; }
  TempDir& Tmp() { return fTmp; }

private:
  // An empty parent gives "DCIM" and not "/DCIM", because IDs are relative and a leading slash
  // would make an absolute path.
  static std::string Join(const std::string& Parent, const std::string& Name) {
    return Parent.empty() ? Name : Parent + "/" + Name;
  }
  TempDir fTmp;
  std::string fMedia, fCard;
};

// A world with the tree most cases use.
struct TTree {
  // These are object IDs, not names: on MTP they hold numbers, on the card they hold relative
  // paths.
  std::string DCIM, A, B, Sub, A1, ANotes, B1, Deep, Bad;
  // Each folder is made before its contents, because the contents need its ID. The two files named
  // IMG_0001.JPG differ in size and bytes, so a copy that replaced the other would show. The 10000
  // bytes of A1 are also what the in-memory limit is tested against.
  explicit TTree(TWorld& W) {
    DCIM = W.AddFolder(W.Top(), "DCIM");
    A = W.AddFolder(DCIM, "100A");
    B = W.AddFolder(DCIM, "100B");
    A1 = W.AddFile(A, "IMG_0001.JPG", std::string(10000, 'a'));
    ANotes = W.AddFile(A, "notes.txt", "text");
    B1 = W.AddFile(B, "IMG_0001.JPG", std::string(9000, 'b'));
    Sub = W.AddFolder(B, "sub");
    Deep = W.AddFile(Sub, "deep.jpg", "deep");
    // The bytes FF and FE can never occur in UTF-8. The component is expected to show each as the
    // replacement character U+FFFD, while the ID must still lead to the object.
    Bad = W.AddFile(A, "bad\xff\xfe.jpg", "invalid name");
  }
};

class DeviceWorlds : public ::testing::TestWithParam<const char*> {
protected:
  // The tree has to exist before the devices are listed and the cases run. A failed assertion here
  // keeps the test body from running, so the cases can rely on exactly one device whose ID is in
  // Dev.
  void SetUp() override {
    // The parameter is a C string. Wrapping it in std::string compares the text, where a plain
    // comparison would compare pointers.
    if (std::string(GetParam()) == "mtp")
      World = std::make_unique<TMtpWorld>();
    else
      World = std::make_unique<TMountWorld>();
    Tree = std::make_unique<TTree>(*World);
    P = std::make_unique<TIEPortableDevices>(World->Backends());
    ASSERT_TRUE(P->RefreshDevices()) << P->LastError();
    ASSERT_EQ(P->DeviceCount(), 1);
    Dev = P->Devices(0).ID;
  }
  // Members are destroyed in reverse order, so P goes before World. The component is thus gone
  // before the MTP world resets the global model or the card's folder object goes away.
  std::unique_ptr<TWorld> World;
  std::unique_ptr<TTree> Tree;
  std::unique_ptr<TIEPortableDevices> P;
  std::string Dev;
  TempDir Target;
};

TEST_P(DeviceWorlds, NavigatesFoldersAndFindsFilesByMaskAndDepth) {
  EXPECT_FALSE(P->Devices(0).FriendlyName.empty());
  ASSERT_TRUE(P->NavigateToFolderID(Dev, Tree->DCIM)) << P->LastError();
  EXPECT_EQ(Filenames(*P), (std::vector<std::string>{"100A", "100B"}));
  EXPECT_TRUE(P->ObjectIsFolder(0));
  // ObjectIsFolder takes an index or an ID. Folder B is in the current list; A1 lies one level
  // deeper.
  EXPECT_TRUE(P->ObjectIsFolder(Tree->B));
  EXPECT_FALSE(P->ObjectIsFolder(Tree->A1));
  EXPECT_EQ(P->LookupObjectFriendlyName(Dev, Tree->B), "100B");
  // Out of range gives nothing.
  EXPECT_EQ(P->Objects(-1).ID, "");
  // The list holds two folders, so index 2 is the first one past its end.
  EXPECT_EQ(P->Objects(2).ID, "");
  EXPECT_FALSE(P->ObjectIsFolder(5));

  // 100A holds three files: IMG_0001.JPG, notes.txt and the one with the invalid name.
  ASSERT_TRUE(P->NavigateToFolderID(Dev, Tree->A, false, iewkFiles));
  EXPECT_EQ(P->ObjectCount(), 3);
  // Depth counts the levels below the start folder. From DCIM, 0 finds nothing because only
  // folders lie there, 1 reaches 100A and 100B, and 2 also reaches sub with deep.jpg. Masks ignore
  // case, and equal names from different folders are all kept.
  struct {
    std::string Folder, Mask;
    int Depth;
    std::vector<std::string> Expected;
  } Rows[] = {
      {Tree->A, "*.jpg;*.png", 0, {"IMG_0001.JPG", "bad\xEF\xBF\xBD\xEF\xBF\xBD.jpg"}},
      {Tree->A, "*.txt", 0, {"notes.txt"}},
      {Tree->DCIM, "*.jpg", 0, {}},
      {Tree->DCIM, "*.JPG", 1, {"IMG_0001.JPG", "bad\xEF\xBF\xBD\xEF\xBF\xBD.jpg", "IMG_0001.JPG"}},
      {Tree->DCIM, "*.jpg", 2, {"IMG_0001.JPG", "bad\xEF\xBF\xBD\xEF\xBF\xBD.jpg", "IMG_0001.JPG", "deep.jpg"}},
  };
  for (auto& R : Rows) {
    ASSERT_TRUE(P->FindFilesOfType(R.Folder, R.Mask, R.Depth)) << P->LastError();
    auto Got = Filenames(*P);
    // Both sides are sorted because the order in which a search meets the files is not part of the
    // check.
    std::sort(Got.begin(), Got.end());
    std::sort(R.Expected.begin(), R.Expected.end());
    EXPECT_EQ(Got, R.Expected) << R.Mask << " depth " << R.Depth;
    // A search fills the object list but must not move the active folder, even when it started
    // from DCIM.
    EXPECT_EQ(P->ActiveFolderID(), Tree->A);
  }

  // Up to the top and on to the root, where the way up ends.
  ASSERT_TRUE(P->NavigateToFolderID(Dev, Tree->A));
  ASSERT_TRUE(P->NavigateToParent()) << P->LastError();
  EXPECT_EQ(P->ActiveFolderID(), Tree->DCIM);
  ASSERT_TRUE(P->NavigateToParent());
  // On MTP this is the storage, one step below the root; on the card it is already the root "".
  // The loop below covers both.
  EXPECT_EQ(P->ActiveFolderID(), World->Top());
  while (P->CanNavigateToParent()) ASSERT_TRUE(P->NavigateToParent());
  EXPECT_EQ(P->ActiveFolderID(), "");
  EXPECT_TRUE(P->ObjectIsFolder(0)) << "a storage or a top folder";
  // At the root the call reports failure instead of succeeding without a move.
  EXPECT_FALSE(P->NavigateToParent());
  EXPECT_FALSE(P->NavigateToFolderID(Dev, Tree->A1)) << "a file is no folder";
}

TEST_P(DeviceWorlds, CopiesNeverReplaceAndLeaveNoPartialFile) {
  ASSERT_TRUE(P->NavigateToFolderID(Dev, Tree->A, false, iewkFiles));
  // The name is taken from the listing, since that cleaned-up form is what a caller would use to
  // build the destination path.
  const std::string Bad = P->Objects(P->ObjectIDToIndex(Tree->Bad)).Filename;
  lmrtest::WriteFileBytes(Target.file("keep.jpg"), std::string("mine"));
  // The rows run in order on one target folder: the second needs the file that the first one
  // wrote. An empty Content means that there is no destination file to compare.
  struct {
    const char* What;
    std::string Object, Destination;
    bool Ok;
    std::string Content;  // of Destination afterwards
  } Rows[] = {
      {"a new file", Tree->A1, Target.file("IMG_0001.JPG"), true, std::string(10000, 'a')},
      {"the same name from another folder", Tree->B1, Target.file("IMG_0001.JPG"), false, std::string(10000, 'a')},
      {"a user's file", Tree->A1, Target.file("keep.jpg"), false, "mine"},
      {"a name that was not UTF-8", Tree->Bad, Target.file(Bad), true, "invalid name"},
      {"no file name", Tree->A1, Target.path() + "/..", false, ""},
      {"a folder", Tree->A, Target.file("A"), false, ""},
  };
  for (auto& R : Rows) {
    EXPECT_EQ(P->CopyFileFromDevice(Dev, R.Object, R.Destination), R.Ok) << R.What << ": " << P->LastError();
    if (!R.Content.empty()) {
      lmrtest::WriteFileBytes(Target.file("expected"), R.Content);
      EXPECT_EQ(lmrtest::RunTool("cmp", {Target.file("expected"), R.Destination}).exitCode, 0) << R.What;
      // Removed again, so that the listing at the end shows only what the copies and the test's
      // own keep.jpg left behind.
      fs::remove(Target.file("expected"));
    }
    if (!R.Ok) {
      EXPECT_FALSE(P->LastError().empty()) << R.What;
    }
  }
  EXPECT_NE(Bad.find("\xEF\xBF\xBD"), std::string::npos);
  // The exact list also catches temporary or partial files left under other names by the refused
  // copies.
  EXPECT_EQ(FolderNames(Target.path()), (std::vector<std::string>{"IMG_0001.JPG", Bad, "keep.jpg"}));
  EXPECT_TRUE(World->Exists(Tree->A1) && World->Exists(Tree->B1));
}

TEST_P(DeviceWorlds, InMemoryCopiesAreBoundedAndStartAtZero) {
  // The stream starts with old content, so the size of 0 after the refused copy shows that a
  // failure empties it instead of leaving stale bytes.
  TMemoryStream S;
  S.Write("old", 3);
  // One byte less than the 10000 of A1. The limit is inclusive: the same copy must pass once it is
  // raised to 10000.
  P->Limits.MaxInMemoryCopy = 9999;
  EXPECT_FALSE(P->CopyStreamFromDevice(Dev, Tree->A1, S, false));
  EXPECT_EQ(S.Size(), 0);
  EXPECT_NE(P->LastError().find("larger"), std::string::npos) << P->LastError();
  P->Limits.MaxInMemoryCopy = 10000;
  // No device thumbnail here: the whole content.
  ASSERT_TRUE(P->CopyStreamFromDevice(Dev, Tree->A1, S, true)) << P->LastError();
  EXPECT_EQ(S.Size(), 10000);
  // The stream is left at its start, so a caller can read it without seeking first.
  EXPECT_EQ(S.Position(), 0);
  EXPECT_FALSE(P->CopyStreamFromDevice(Dev, Tree->A, S, false)) << "a folder has no content";
}

TEST_P(DeviceWorlds, DeletesRecurseOnlyWhenAsked) {
  std::string Text;
  // Makes B the listed folder, so the later check of ObjectIDToIndex can show that a deleted
  // object also leaves the current list.
  ASSERT_TRUE(P->NavigateToFolderID(Dev, Tree->B));
  // A negative result means failure, with the reason in Text; 0 means success. B is not empty, so
  // without recursion the delete must fail and leave its contents untouched.
  EXPECT_LT(P->DeleteFromDevice(Dev, Tree->B, false, Text), 0);
  EXPECT_FALSE(Text.empty());
  EXPECT_TRUE(World->Exists(Tree->Deep) && World->Exists(Tree->B1));
  // An empty ID stands for the root of the device, which is refused even with recursion.
  EXPECT_LT(P->DeleteFromDevice(Dev, "", true, Text), 0) << "the root";
  EXPECT_EQ(P->DeleteFromDevice(Dev, Tree->B1, false, Text), 0) << Text;
  EXPECT_FALSE(World->Exists(Tree->B1));
  EXPECT_EQ(P->ObjectIDToIndex(Tree->B1), -1);
  // B1 is already gone, but sub and deep.jpg remain, so recursion has to go down two levels. 100A
  // next to it must stay.
  EXPECT_EQ(P->DeleteFromDevice(Dev, Tree->B, true, Text), 0) << Text;
  EXPECT_FALSE(World->Exists(Tree->B) || World->Exists(Tree->Deep) || World->Exists(Tree->Sub));
  EXPECT_TRUE(World->Exists(Tree->A1));
}

// SetUp takes any parameter other than "mtp" as the mounted card, so a further backend needs its
// own branch there as well as a name here.
INSTANTIATE_TEST_SUITE_P(Backends, DeviceWorlds, ::testing::Values("mtp", "mount"));

// ---- MTP only ----

class MtpDevice : public ::testing::Test {
protected:
  TMtpWorld W;
  TempDir Target;
  TFakeDevice& D() { return W.Device(); }
};

TEST_F(MtpDevice, NamesFromTheDeviceBecomeOneSafeComponent) {
  const std::string Dotted = W.AddFile(W.Top(), "../x.jpg", "x");
  W.AddFile(W.Top(), "a/b.jpg", "b");
  W.AddFile(W.Top(), "..", "dots");
  W.AddFile(W.Top(), ".", "dot");
  W.AddFile(W.Top(), "", "empty");
  TIEPortableDevices P(W.Backends());
  ASSERT_TRUE(P.RefreshDevices());
  const std::string Dev = P.Devices(0).ID;
  ASSERT_TRUE(P.NavigateToFolderID(Dev, W.Top()));
  // Only the part after the last slash is kept: "../x.jpg" becomes "x.jpg" and "a/b.jpg" becomes
  // "b.jpg". The names "..", "." and "" leave nothing usable, so those objects are not listed.
  EXPECT_EQ(Filenames(P), (std::vector<std::string>{"x.jpg", "b.jpg"}));
  // The copy goes one level below Target, so a name that still held ".." would put the file beside
  // this folder, where the last check would see it.
  const std::string Sub = Target.file("in");
  fs::create_directory(Sub);
  ASSERT_TRUE(P.CopyFileFromDevice(Dev, Dotted, Sub + "/" + P.Objects(0).Filename));
  EXPECT_EQ(ReadAll(Sub + "/x.jpg"), "x");
  EXPECT_EQ(FolderNames(Target.path()), (std::vector<std::string>{"in"}));
}

TEST_F(MtpDevice, FailedTransfersLeaveNoFileAndDeleteNothing) {
  // Longer than both cut-off points, 8192 and 4096, so those faults strike in the middle of the
  // transfer. It also lies between the two false sizes, 10000 and 30000.
  const std::string Big(20000, 'z');
  struct {
    const char* What;
    // Runs after the devices are listed and before the copy. It changes either the object or,
    // through D(), the current front device.
    std::function<void(TFakeObject&)> Setup;
    bool Ok;
  } Rows[] = {
      {"a disconnect mid-copy", [&](TFakeObject&) { D().DisconnectAfter = 8192; }, false},
      {"a failure after some bytes", [&](TFakeObject&) { D().FailAfter = 4096; }, false},
      {"more bytes than the size", [](TFakeObject& O) { O.DeclaredSize = 10000; }, false},
      {"fewer bytes than the size", [](TFakeObject& O) { O.DeclaredSize = 30000; }, false},
      {"a failing delete after the copy", [&](TFakeObject&) { D().FailDelete = true; }, false},
      {"a clean move", [](TFakeObject&) {}, true},
  };
  // Each row gets its own device number, 10, 11 and so on, so it cannot be taken for the device of
  // an earlier row, whose connection might still be kept.
  uint8_t DevNum = 10;
  for (auto& R : Rows) {
    // A device plugged in afresh for each row.
    FakeMtp.Reset();
    FakeMtp.Devices.emplace_back();
    D().DevNum = DevNum++;
    TIEPortableDevices P(W.Backends());
    const std::string ID = W.AddFile(W.Top(), "IMG.JPG", Big);
    ASSERT_TRUE(P.RefreshDevices());
    R.Setup(W.Object(ID));
    const std::string Dest = Target.file("IMG.JPG");
    // The last argument asks for a move: the object is deleted from the device once the copy is
    // complete.
    EXPECT_EQ(P.CopyFileFromDevice(P.Devices(0).ID, ID, Dest, false, true), R.Ok) << R.What;
    // When only the delete fails, the call reports failure but the complete copy stays on disk.
    // That row is recognised by the word "delete" in its What text, so rewording it changes what
    // is expected.
    const bool CopyOnDisk = std::string(R.What).find("delete") != std::string::npos || R.Ok;
    EXPECT_EQ(FolderNames(Target.path()).size(), CopyOnDisk ? 1u : 0u) << R.What << ": " << P.LastError();
    if (CopyOnDisk) {
      EXPECT_TRUE(ReadAll(Dest) == Big) << R.What;
    }
    EXPECT_EQ(D().Deletes, R.Ok ? 1 : 0) << R.What;
    if (!R.Ok) {
      EXPECT_FALSE(P.LastError().empty()) << R.What;
    }
    // Copies never replace a file, so a leftover would make the next row fail for the wrong
    // reason. Removing a file that is not there is no error.
    fs::remove(Dest);
  }
}

TEST_F(MtpDevice, LyingSizeCannotGrowAnInMemoryCopy) {
  const std::string ID = W.AddFile(W.Top(), "IMG.JPG", std::string(50000, 'q'));
  // The declared 10 bytes pass the limit of 100, so a check made before the transfer cannot refuse
  // this object. Only counting the bytes as they arrive can stop the 50000 that follow.
  W.Object(ID).DeclaredSize = 10;
  TIEPortableDevices P(W.Backends());
  ASSERT_TRUE(P.RefreshDevices());
  P.Limits.MaxInMemoryCopy = 100;
  TMemoryStream S;
  EXPECT_FALSE(P.CopyStreamFromDevice(P.Devices(0).ID, ID, S));
  EXPECT_EQ(S.Size(), 0);
  EXPECT_LE(D().ContentBytes, 4096) << "the transfer stops at the first chunk past the size";
}

TEST_F(MtpDevice, ThumbnailsMoveOnlyThumbnailBytes) {
  const std::string WithThumb = W.AddFile(W.Top(), "IMG.JPG", std::string(50000, 'c'));
  W.Object(WithThumb).Thumb = "THUMB";
  const std::string Without = W.AddFile(W.Top(), "RAW.JPG", "content");
  TIEPortableDevices P(W.Backends());
  ASSERT_TRUE(P.RefreshDevices());
  TMemoryStream S;
  ASSERT_TRUE(P.CopyStreamFromDevice(P.Devices(0).ID, WithThumb, S, true));
  EXPECT_EQ(std::string(S.Memory(), S.Memory() + S.Size()), "THUMB");
  // Checked before the second copy, which has no thumbnail and falls back to the 7 bytes of
  // content. The 5 thumbnail bytes are the length of "THUMB".
  EXPECT_EQ(D().ContentBytes, 0);
  EXPECT_EQ(D().ThumbBytes, 5);
  ASSERT_TRUE(P.CopyStreamFromDevice(P.Devices(0).ID, Without, S, true));
  EXPECT_EQ(std::string(S.Memory(), S.Memory() + S.Size()), "content");
}

TEST_F(MtpDevice, OneConnectionPerDeviceSharedAndKeptAcrossRefreshes) {
  // With a file on it the first device has content, so HideEmptyDevices below has no reason to
  // drop it.
  W.AddFile(W.Top(), "IMG.JPG", "x");
  FakeMtp.Devices.emplace_back();  // held by another program
  FakeMtp.Devices.back().DevNum = 6;
  FakeMtp.Devices.back().Busy = true;
  FakeMtp.Devices.emplace_back();  // a locked phone: no storage
  FakeMtp.Devices.back().DevNum = 7;
  FakeMtp.Devices.back().Storages.clear();
  TIEPortableDevices Folder(W.Backends()), File(W.Backends());
  ASSERT_TRUE(Folder.RefreshDevices());
  EXPECT_EQ(Folder.DeviceCount(), 2) << "the busy device is not listed";
  File.HideEmptyDevices = true;
  ASSERT_TRUE(File.RefreshDevices());
  ASSERT_EQ(File.DeviceCount(), 1) << "the locked phone is empty";
  EXPECT_EQ(File.Devices(0).FriendlyName, "Fake Phone");
  ASSERT_TRUE(Folder.RefreshDevices());
  // Three refreshes through two components have run by now, yet each device that could be opened
  // was opened once. Device 2 counts too, although File hides it.
  EXPECT_EQ(FakeMtp.Devices[0].Opens, 1);
  EXPECT_EQ(FakeMtp.Devices[2].Opens, 1);
  ASSERT_TRUE(File.NavigateToFolderID(File.Devices(0).ID, ""));
  EXPECT_EQ(Filenames(File), (std::vector<std::string>{"Internal storage"}));
  // Unplugged: released at the next enumeration, and gone from the list.
  FakeMtp.Devices[0].Attached = false;
  ASSERT_TRUE(Folder.RefreshDevices());
  EXPECT_EQ(FakeMtp.Devices[0].Releases, 1);
  // File has not been refreshed since the device went away, so its old list still supplies the ID.
  // Folder no longer knows that ID, and navigating with it through File must fail too.
  EXPECT_EQ(Folder.DeviceIDToIndex(File.Devices(0).ID), -1);
  EXPECT_FALSE(File.NavigateToFolderID(File.Devices(0).ID, W.Top()));
}

// A device whose storages' properties cannot be read (libmtp answers 1 and
// lists their IDs) shows its storages under their numbers and their files.
TEST_F(MtpDevice, StoragesKnownByTheirIdsOnlyAreListed) {
  W.AddFile(W.Top(), "IMG.JPG", "x");
  FakeMtp.Devices[0].StorageIdsOnly = true;
  TIEPortableDevices File(W.Backends());
  File.HideEmptyDevices = true;
  ASSERT_TRUE(File.RefreshDevices());
  ASSERT_EQ(File.DeviceCount(), 1);
  ASSERT_TRUE(File.NavigateToFolderID(File.Devices(0).ID, ""));
  // Without a readable description the name is built from the storage number, here 65537.
  EXPECT_EQ(Filenames(File), (std::vector<std::string>{"Storage 65537"}));
}

TEST_F(MtpDevice, TwoObjectsOnTwoThreadsTakeTurnsOnTheDevice) {
  const std::string ID = W.AddFile(W.Top(), "IMG.JPG", std::string(200000, 'p'));
  TIEPortableDevices Folder(W.Backends()), File(W.Backends());
  ASSERT_TRUE(Folder.RefreshDevices() && File.RefreshDevices());
  const std::string Dev = Folder.Devices(0).ID;
  // One flag for each thread, so neither writes what the other uses. They are read only after both
  // joins.
  bool Ok[2] = {true, true};
  auto Copies = [&](TIEPortableDevices& P, bool& AllOk) {
    for (int i = 0; i < 20; ++i) {
      TMemoryStream S;
      // After the first failure the && skips the remaining copies, so the flag stays false and the
      // loop ends quickly.
      AllOk = AllOk && P.CopyStreamFromDevice(Dev, ID, S) && S.Size() == 200000;
    }
  };
  // std::thread copies its arguments, so std::ref is needed to pass the component and the flag
  // themselves.
  std::thread A(Copies, std::ref(Folder), std::ref(Ok[0])), B(Copies, std::ref(File), std::ref(Ok[1]));
  A.join();
  B.join();
  EXPECT_TRUE(Ok[0] && Ok[1]);
  // At most one transfer was running on the device at any moment, although both components were
  // copying from two threads.
  EXPECT_EQ(D().MostInFlight, 1);
  EXPECT_EQ(D().Opens, 1);
}

TEST(MtpLibrary, NoDeviceGivesAnEmptyList) {
  // Uses the library's API and not the fake, so the count of 0 holds only on a machine with no MTP
  // device attached. Finding nothing must count as success, not as an error.
  TIEPortableDevices P({IEMtpBackend(IEMtpLibraryApi())});
  EXPECT_TRUE(P.RefreshDevices()) << P.LastError();
  EXPECT_EQ(P.DeviceCount(), 0);
}

// ---- mounted volumes only ----

TEST(MountedVolumes, ObjectIDsNeverLeaveTheMount) {
  TMountWorld W;
  lmrtest::WriteFileBytes(W.Tmp().file("secret.jpg"), std::string("secret"));
  fs::create_directory(W.Tmp().file("outdir"));
  W.AddFolder("", "DCIM");
  W.AddFile("DCIM", "IMG.JPG", "img");
  // Both links lead to real targets outside the card, so following them would work in the file
  // system. The component must leave them out of its lists and refuse their IDs.
  fs::create_symlink(W.Tmp().file("secret.jpg"), W.Card() + "/DCIM/link.jpg");
  fs::create_symlink(W.Tmp().file("outdir"), W.Card() + "/outlink");
  TIEPortableDevices P(W.Backends());
  ASSERT_TRUE(P.RefreshDevices());
  ASSERT_EQ(P.DeviceCount(), 1);
  const std::string Dev = P.Devices(0).ID;
  EXPECT_EQ(P.Devices(0).FriendlyName, "MY CARD");
  EXPECT_TRUE(P.Devices(0).IsDrive);
  ASSERT_TRUE(P.NavigateToFolderID(Dev, "DCIM"));
  EXPECT_EQ(Filenames(P), (std::vector<std::string>{"IMG.JPG"})) << "links are no objects";
  TempDir Target;
  TMemoryStream S;
  // Besides paths with "..", an absolute path and links, the list has "DCIM//IMG.JPG" and
  // "./DCIM", which the file system would resolve to objects on the card. They are refused as
  // well: only the plain form of a path is an ID.
  for (const std::string ID : {"../secret.jpg", "DCIM/../../secret.jpg", "/etc/passwd", "DCIM//IMG.JPG", "./DCIM",
                               "DCIM/link.jpg", "outlink/x", "DCIM/IMG.JPG/.."}) {
    EXPECT_FALSE(P.CopyStreamFromDevice(Dev, ID, S)) << ID;
    EXPECT_FALSE(P.CopyFileFromDevice(Dev, ID, Target.file("out"))) << ID;
    EXPECT_FALSE(P.NavigateToFolderID(Dev, ID)) << ID;
    std::string Text;
    EXPECT_LT(P.DeleteFromDevice(Dev, ID, true, Text), 0) << ID;
  }
  EXPECT_TRUE(fs::exists(W.Tmp().file("secret.jpg")));
  // The link must survive too: a delete through its ID may remove neither the link nor its target.
  EXPECT_TRUE(fs::exists(fs::symlink_status(W.Card() + "/DCIM/link.jpg")));
  EXPECT_TRUE(fs::is_empty(Target.path()));
  // A folder that is not a mounted volume is no device.
  EXPECT_FALSE(P.NavigateToFolderID("vol:" + W.Tmp().path(), ""));
  // This path begins with that of the mounted card but means the folder above it, so comparing
  // only the beginning of the path would let it through.
  EXPECT_FALSE(P.NavigateToFolderID("vol:" + W.Card() + "/..", ""));
}

TEST(MountedVolumes, DirectCopiesHoldTheContentToItsSize) {
  TMountWorld W;
  W.AddFile("", "IMG.JPG", "12345678");
  // The backend is called directly, so that the test can choose the size that the copy is told to
  // expect.
  auto B = std::make_shared<TIEMountBackend>(W.Sources());
  std::vector<TIEPortableDevice> Devices;
  std::string Error;
  ASSERT_TRUE(B->Enumerate(Devices, Error));
  TempDir Target;
  // A file that changed between its listing and its copy.
  for (uint64_t Size : {7u, 9u, 8u}) {
    // The caller opens and closes the descriptor, and the backend only gets it to write to.
    // O_TRUNC clears what the previous round wrote.
    const int Fd = ::open(Target.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(B->CopyToFile(Devices[0].ID, "IMG.JPG", Size, Fd, Error), Size == 8) << Size << ": " << Error;
    ::close(Fd);
  }
  EXPECT_EQ(ReadAll(Target.file("out")), "12345678");
}

TEST(MountedVolumes, DesktopMountsOfPhonesAndCamerasAreDevices) {
  TMountWorld W;
  const std::string Gvfs = W.Tmp().file("gvfs/");
  // The expected name comes from the part after "host=": %20 is decoded and underscores become
  // spaces, which gives "Maker Phone X 123". The storage folder inside keeps this mount from
  // counting as empty.
  fs::create_directories(Gvfs + "mtp:host=Maker_Phone%20X_123/Internal storage");
  fs::create_directories(Gvfs + "gphoto2:host=Cam");
  // A network share in the same folder is no portable device and must not appear in either count.
  fs::create_directories(Gvfs + "smb-share:server=nas,share=photos");
  TIEMountSources S = W.Sources();
  S.GvfsDir = Gvfs;
  TIEPortableDevices P({std::make_shared<TIEMountBackend>(S)});
  P.HideEmptyDevices = true;
  ASSERT_TRUE(P.RefreshDevices());
  ASSERT_EQ(P.DeviceCount(), 1) << "the card and the camera are empty";
  EXPECT_EQ(P.Devices(0).FriendlyName, "Maker Phone X 123");
  EXPECT_FALSE(P.Devices(0).IsDrive);
  P.HideEmptyDevices = false;
  ASSERT_TRUE(P.RefreshDevices());
  // The card, the camera and the phone, in that order, which the indexes 1 and 2 below rely on.
  EXPECT_EQ(P.DeviceCount(), 3);
  EXPECT_EQ(P.LookupDeviceFriendlyName(P.Devices(1).ID), "Cam");
  ASSERT_TRUE(P.NavigateToFolderID(P.Devices(2).ID, ""));
  EXPECT_EQ(Filenames(P), (std::vector<std::string>{"Internal storage"}));
}

}  // namespace
