/*
 * Enumerates, lists, copies and deletes objects on portable devices by passing each call to the
 * backend whose prefix starts the device ID. Listings are gathered in local vectors and replace
 * the object's own lists only once they have succeeded, so a failed call keeps the earlier
 * navigation. Content flows from a backend through ReadObject, which checks its size, into a sink
 * that fills either a stream or a temporary file; a backend may instead write the file itself.
 * Failures pass through Fail, and the public copy and delete calls clear the last error first
 * because the code below them tests whether it is empty.
 */
#include "portabledevices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include "devicebackend.h"
#include "mountdevices.h"
#include "mtpdevices.h"
#include "platform/rtl/sysutils.h"

// ---- shared helpers ----

namespace {

// Length of the valid UTF-8 sequence at S[i], 0 when it is not one.
size_t Utf8SequenceLength(const std::string& S, size_t i) {
  // The caller guarantees i < S.size(), so P[i] exists and Left is at least 1.
  const auto* P = reinterpret_cast<const unsigned char*>(S.data());
  const size_t Left = S.size() - i;
  const unsigned c = P[i];
  if (c < 0x80) return 1;
  size_t N;
  unsigned Min;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms; Min is the
  // smallest code point that needs N bytes.
  if (c >= 0xC2 && c <= 0xDF) N = 2, Min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) N = 3, Min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) N = 4, Min = 0x10000;
  else return 0;
  if (Left < N) return 0;
  // The shift keeps just the payload bits of the lead byte. For C3 A9, N is 2, the mask is 0x1F
  // and Code starts at 3; the second byte adds 0x29, giving 0xE9.
  unsigned Code = c & (0xFF >> (N + 1));
  for (size_t k = 1; k < N; ++k) {
    if ((P[i + k] & 0xC0) != 0x80) return 0;
    Code = (Code << 6) | (P[i + k] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (Code < Min || (Code >= 0xD800 && Code <= 0xDFFF) || Code > 0x10FFFF) return 0;
  return N;
}

// Replaces each byte that starts no valid sequence with U+FFFD, which takes three bytes, so the
// result can be longer than the input.
std::string ValidUtf8(const std::string& S) {
  std::string Out;
  Out.reserve(S.size());
  for (size_t i = 0; i < S.size();) {
    const size_t N = Utf8SequenceLength(S, i);
    if (N == 0) {
      Out += "\xEF\xBF\xBD";
      // Moving on by a single byte keeps valid text after a broken lead byte: C3 followed by "("
      // becomes U+FFFD and "(".
      ++i;
    } else {
      Out.append(S, i, N);
      i += N;
    }
  }
  return Out;
}

// The extensions of a mask ("*.jpg;*.JPEG" -> {".jpg", ".jpeg"}); empty
// when the mask fits every file.
std::vector<std::string> MaskExtensions(const std::string& Mask) {
  std::vector<std::string> Out;
  size_t Start = 0;
  // The <= gives an empty mask, or one ending in ";", a last pass with an empty Item, which adds
  // nothing. Start then becomes size + 1 and the loop ends.
  while (Start <= Mask.size()) {
    size_t End = Mask.find(';', Start);
    if (End == std::string::npos) End = Mask.size();
    std::string Item = Trim(Mask.substr(Start, End - Start));
    // One catch-all item outweighs the others, so extensions already collected from "*.jpg;*" are
    // dropped.
    if (Item == "*" || Item == "*.*") return {};
    if (Item.size() > 1 && Item[0] == '*') Out.push_back(LowerCase(Item.substr(1)));
    Start = End + 1;
  }
  return Out;
}

// Extensions must be lower case with their dot, as MaskExtensions makes them. A name without an
// extension fits only the empty list.
bool FitsMask(const std::string& Filename, const std::vector<std::string>& Extensions) {
  if (Extensions.empty()) return true;
  const std::string Ext = LowerCase(ExtractFileExt(Filename));
  return !Ext.empty() && std::find(Extensions.begin(), Extensions.end(), Ext) != Extensions.end();
}

// Loops because write may accept only part of the data. On failure errno is still that of the
// write, which the caller puts into its message.
bool WriteAll(int Fd, const uint8_t* Data, size_t Size) {
  while (Size > 0) {
    const ssize_t N = ::write(Fd, Data, Size);
    if (N < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too; otherwise the loop could spin without progress.
    if (N <= 0) return false;
    Data += N;
    Size -= (size_t)N;
  }
  return true;
}

// A new, empty file next to Destination under a name nobody uses; -1 when
// none can be made.
int CreateTemporaryBeside(const std::string& Destination, std::string& TempName) {
  // One generator per thread, so that concurrent copies need no lock.
  static thread_local std::mt19937_64 Random{std::random_device{}()};
  const std::string Dir = ExtractFilePath(Destination);
  for (int Try = 0; Try < 20; ++Try) {
    // The file sits in the destination's own folder so that the final rename stays within one file
    // system. Cutting the name to 64 bytes leaves room for the random part and the suffix.
    TempName = Dir + "." + ExtractFileName(Destination).substr(0, 64) + "." + IntToHex(Random(), 12) + ".part";
    // O_EXCL makes the call fail with EEXIST if the name is taken, so an existing file is never
    // opened here.
    const int Fd = ::open(TempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    // Only a taken name is worth another try. Any other error returns -1 at once with errno intact
    // for the caller's message.
    if (Fd >= 0 || errno != EEXIST) return Fd;
  }
  return -1;
}

// Syncs the directory itself, since syncing a file does not guarantee that its new name survives a
// crash. Errors are ignored: the copy is already complete by then.
void FlushFolder(const std::string& Dir) {
  const int Fd = ::open(Dir.empty() ? "." : Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return;
  ::fsync(Fd);
  ::close(Fd);
}

// The record at Index, an empty one when out of range.
template <class T>
T ItemAt(const std::vector<T>& Items, int Index) {
  return Index >= 0 && (size_t)Index < Items.size() ? Items[(size_t)Index] : T{};
}

// Linear search that answers the first match, or -1 when no record has the ID.
template <class T>
int IndexOfID(const std::vector<T>& Items, const std::string& ID) {
  for (size_t i = 0; i < Items.size(); ++i)
    if (Items[i].ID == ID) return (int)i;
  return -1;
}

}  // namespace

// Reduces a device-supplied name to one usable file-name component: "../../a.jpg" gives "a.jpg",
// while "DCIM/", ".." and names holding a NUL give an empty string. A NUL would cut the name short
// in C calls.
std::string IEDeviceFileName(const std::string& Name) {
  const size_t Slash = Name.find_last_of('/');
  std::string Last = ValidUtf8(Slash == std::string::npos ? Name : Name.substr(Slash + 1));
  if (Last.empty() || Last == "." || Last == ".." || Last.find('\0') != std::string::npos) return {};
  return Last;
}

// Adds the zone's offset at that moment, daylight saving included, to get local time, then counts
// days. 25569 is the number of days from 30 December 1899 to 1 January 1970, so 86400 seconds in a
// zone at UTC gives 25570.0. A time that cannot be converted gives 0.
TDateTime IEUnixToDateTime(int64_t Seconds) {
  std::time_t T = (std::time_t)Seconds;
  std::tm Local{};
  if (!localtime_r(&T, &Local)) return 0;
  return ((double)Seconds + (double)Local.tm_gmtoff) / 86400.0 + 25569.0;
}

// ---- the process-wide backends ----

std::vector<std::shared_ptr<TIEDeviceBackend>>& IEPortableDeviceBackends() {
  // Built on the first call. The default constructor copies this vector, so later changes to it
  // reach only objects made afterwards.
  static std::vector<std::shared_ptr<TIEDeviceBackend>> Backends{IEMtpBackend(IEMtpLibraryApi()),
                                                                  std::make_shared<TIEMountBackend>()};
  return Backends;
}

// Joins the backends' own keys, each ended by a newline, so a change in one of them changes the
// whole.
std::string IEPortableDeviceSetKey() {
  std::string Key;
  for (auto& B : IEPortableDeviceBackends()) Key += B->SetKey() + "\n";
  return Key;
}

// ---- TIEPortableDevices ----

TIEPortableDevices::TIEPortableDevices() : fBackends(IEPortableDeviceBackends()) {}

TIEPortableDevices::TIEPortableDevices(std::vector<std::shared_ptr<TIEDeviceBackend>> Backends)
    : fBackends(std::move(Backends)) {}

TIEPortableDevices::~TIEPortableDevices() = default;

// Always answers false, so callers can record a reason and leave in one step, as in "return
// Fail(...)" or "ok || Fail(...)".
bool TIEPortableDevices::Fail(const std::string& Reason) {
  fLastError = Reason;
  return false;
}

// The first backend whose prefix starts the ID wins. The pointer stays owned by fBackends; null
// means the reason is already recorded.
TIEDeviceBackend* TIEPortableDevices::BackendOf(const std::string& DeviceID) {
  for (auto& B : fBackends)
    if (!DeviceID.empty() && DeviceID.rfind(B->Prefix(), 0) == 0) return B.get();
  Fail("unknown device \"" + DeviceID + "\"");
  return nullptr;
}

// Works in local lists, so when every backend fails the previous device list stays. If only some
// fail, the answer is true and LastError still holds their reasons, joined by "; ".
bool TIEPortableDevices::RefreshDevices() {
  std::vector<TIEPortableDevice> All;
  std::string Errors;
  int Failed = 0;
  for (auto& B : fBackends) {
    std::vector<TIEPortableDevice> Found;
    std::string Error;
    if (!B->Enumerate(Found, Error)) {
      ++Failed;
      Errors += (Errors.empty() ? "" : "; ") + Error;
      continue;
    }
    for (auto& D : Found) {
      std::vector<TIEWPDObject> Root;
      std::string Ignored;
      // A device whose root cannot be listed counts as empty here, and the reason is dropped.
      if (HideEmptyDevices && (!B->List(D.ID, "", Root, Ignored) || Root.empty())) continue;
      All.push_back(std::move(D));
    }
  }
  fLastError = Errors;
  if (Failed > 0 && Failed == (int)fBackends.size()) return false;
  fDevices = std::move(All);
  // The active device is gone, so the navigation and object list that belong to it go too.
  if (DeviceIDToIndex(fActiveDevice) < 0) {
    fActiveDevice.clear();
    fActiveFolder.clear();
    fObjects.clear();
  }
  return true;
}

TIEPortableDevice TIEPortableDevices::Devices(int Index) const { return ItemAt(fDevices, Index); }

int TIEPortableDevices::DeviceIDToIndex(const std::string& DeviceID) const { return IndexOfID(fDevices, DeviceID); }

// Walks folders depth first and appends to Out, each folder ahead of its contents. On failure Out
// may hold part of the result, so callers pass a local vector and adopt it only on success.
bool TIEPortableDevices::ListInto(TIEDeviceBackend& B, const std::string& DeviceID, const std::string& FolderID,
                                  int Depth, int MaxDepth, const std::vector<std::string>& Extensions,
                                  TIEWPDObjectKinds Kinds, std::vector<TIEWPDObject>& Out) {
  if (Limits.Enabled && Depth > Limits.MaxNesting)
    return Fail(IEFormat("folders nested deeper than %d levels", (int)Limits.MaxNesting));
  std::vector<TIEWPDObject> Here;
  std::string Error;
  // A device may list a file's (absent) children as an empty folder.
  TIEWPDObject Self;
  // Only the starting folder needs this check; deeper ones were reported as folders by their
  // parent's listing. The root has no object to ask about.
  if (Depth == 0 && !FolderID.empty()) {
    if (!B.Stat(DeviceID, FolderID, Self, Error)) return Fail(Error);
    if (Self.ObjectType != iewFolder) return Fail("\"" + Self.Filename + "\" is not a folder");
  }
  if (!B.List(DeviceID, FolderID, Here, Error)) return Fail(Error);
  for (auto& O : Here) {
    const bool Folder = O.ObjectType == iewFolder;
    // Kinds and the mask decide only what is kept. Folders that are filtered out are still
    // descended into, so a files-only search reaches the files below them.
    const bool Keep = Folder ? (Kinds & iewkFolders) != 0 : (Kinds & iewkFiles) != 0 && FitsMask(O.Filename, Extensions);
    // Copied before the move below, which leaves O.ID unspecified, because the recursion still
    // needs it.
    const std::string ID = O.ID;
    if (Keep) Out.push_back(std::move(O));
    // With MaxDepth 1 the starting folder (depth 0) and its direct subfolders (depth 1) are
    // listed, and nothing deeper.
    if (Folder && Depth < MaxDepth && !ListInto(B, DeviceID, ID, Depth + 1, MaxDepth, Extensions, Kinds, Out))
      return false;
  }
  return true;
}

bool TIEPortableDevices::NavigateToFolderID(const std::string& DeviceID, const std::string& FolderID,
                                            bool IncludeSubFolders, TIEWPDObjectKinds Kinds) {
  TIEDeviceBackend* B = BackendOf(DeviceID);
  if (!B) return false;
  std::vector<TIEWPDObject> Found;
  // INT32_MAX means no depth limit of its own; when limits are enabled, MaxNesting still ends the
  // walk with an error.
  const int MaxDepth = IncludeSubFolders ? INT32_MAX : 0;
  if (!ListInto(*B, DeviceID, FolderID, 0, MaxDepth, {}, Kinds, Found)) return false;
  // State changes only from here on, after the whole listing succeeded.
  fObjects = std::move(Found);
  fActiveDevice = DeviceID;
  fActiveFolder = FolderID;
  fIncludeSubFolders = IncludeSubFolders;
  fKinds = Kinds;
  return true;
}

bool TIEPortableDevices::NavigateToParent() {
  if (!CanNavigateToParent()) return Fail("the active folder has no parent");
  TIEDeviceBackend* B = BackendOf(fActiveDevice);
  if (!B) return false;
  std::string Parent, Error;
  if (!B->Parent(fActiveDevice, fActiveFolder, Parent, Error)) return Fail(Error);
  return NavigateToFolderID(fActiveDevice, Parent, fIncludeSubFolders, fKinds);
}

TIEWPDObject TIEPortableDevices::Objects(int Index) const { return ItemAt(fObjects, Index); }

int TIEPortableDevices::ObjectIDToIndex(const std::string& ObjectID) const { return IndexOfID(fObjects, ObjectID); }

// An index out of range answers false and leaves LastError alone.
bool TIEPortableDevices::ObjectIsFolder(int Index) {
  return Index >= 0 && Index < ObjectCount() && fObjects[(size_t)Index].ObjectType == iewFolder;
}

// The list lookup avoids asking the device. Otherwise false can mean a file as well as a failed
// query.
bool TIEPortableDevices::ObjectIsFolder(const std::string& ObjectID) {
  const int i = ObjectIDToIndex(ObjectID);
  if (i >= 0) return ObjectIsFolder(i);
  TIEDeviceBackend* B = fActiveDevice.empty() ? nullptr : BackendOf(fActiveDevice);
  TIEWPDObject O;
  std::string Error;
  if (!B || !B->Stat(fActiveDevice, ObjectID, O, Error)) return Fail(Error);
  return O.ObjectType == iewFolder;
}

// Leaves fActiveFolder, fKinds and fIncludeSubFolders alone, so NavigateToParent still works from
// the last navigated folder. A negative MaxDepth is treated as 0.
bool TIEPortableDevices::FindFilesOfType(const std::string& FolderID, const std::string& Mask, int MaxDepth) {
  TIEDeviceBackend* B = fActiveDevice.empty() ? nullptr : BackendOf(fActiveDevice);
  if (!B) return Fail("no device is active");
  std::vector<TIEWPDObject> Found;
  if (!ListInto(*B, fActiveDevice, FolderID, 0, std::max(0, MaxDepth), MaskExtensions(Mask), iewkFiles, Found))
    return false;
  fObjects = std::move(Found);
  return true;
}

// Shared by the stream and file copies: feeds the content to Sink in chunks and fails unless the
// total matches the size from Stat. A negative Bound means no limit. Callers clear fLastError
// first, since a non-empty one is taken as the sink's reason.
bool TIEPortableDevices::ReadObject(const std::string& DeviceID, const std::string& ObjectID, bool Thumbnail,
                                    int64_t Bound, const TIEDeviceSink& Sink) {
  TIEDeviceBackend* B = BackendOf(DeviceID);
  if (!B) return false;
  TIEWPDObject O;
  std::string Error;
  if (!B->Stat(DeviceID, ObjectID, O, Error)) return Fail(Error);
  if (O.ObjectType == iewFolder) return Fail("\"" + O.Filename + "\" is a folder");
  if (Thumbnail) {
    std::vector<uint8_t> Data;
    // Without a thumbnail the code falls through to the whole content. Thumbnail bytes are not
    // compared with O.SizeBytes, which describes the full object.
    if (B->Thumbnail(DeviceID, ObjectID, Data, Bound)) return Sink(Data.data(), Data.size()) || Fail(fLastError);
  }
  // Refuses by the announced size, before any content is transferred.
  if (Bound >= 0 && O.SizeBytes > (uint64_t)Bound)
    return Fail("\"" + O.Filename + "\" (" + IEFormatBytes((double)O.SizeBytes) + ") is larger than the " +
                IEFormatBytes((double)Bound) + " a copy in memory may take");
  // The device must deliver exactly the object's size: more is refused as
  // it arrives (a lying size must not grow a buffer or a disk file without
  // end), less is found at the end.
  uint64_t Got = 0;
  bool TooMuch = false;
  const bool Read = B->Read(DeviceID, ObjectID, [&](const uint8_t* Data, size_t Size) {
    // Got never exceeds SizeBytes, so the unsigned subtraction cannot wrap. With a size of 100 and
    // 96 received, a chunk of 4 passes and a chunk of 5 stops the read before reaching the sink.
    if (Size > O.SizeBytes - Got) {
      TooMuch = true;
      return false;
    }
    Got += Size;
    return Sink(Data, Size);
  }, Error);
  // Tested before Read's result, because a refused chunk should be reported as such and not as the
  // backend's general read error.
  if (TooMuch)
    return Fail("the device sent more than the " + IntToStr((int64_t)O.SizeBytes) + " bytes of \"" + O.Filename + "\"");
  // If the sink stopped the transfer, its reason, such as a full disk, is more exact than the
  // backend's.
  if (!Read) return Fail(fLastError.empty() ? Error : fLastError);
  if (Got != O.SizeBytes)
    return Fail("the device sent " + IntToStr((int64_t)Got) + " of the " + IntToStr((int64_t)O.SizeBytes) +
                " bytes of \"" + O.Filename + "\"");
  return true;
}

bool TIEPortableDevices::CopyStreamFromDevice(const std::string& DeviceID, const std::string& ObjectID,
                                              TStream& Stream, bool Thumbnail) {
  fLastError.clear();
  Stream.SetSize(0);
  Stream.SetPosition(0);
  // -1 stands for unlimited, both in ReadObject and in the sink below.
  const int64_t Bound = Limits.Enabled ? Limits.MaxInMemoryCopy : -1;
  int64_t Held = 0;
  const bool Ok = ReadObject(DeviceID, ObjectID, Thumbnail, Bound, [&](const uint8_t* Data, size_t Size) {
    // Counts what has really arrived, which also covers thumbnails, as those skip ReadObject's
    // size check.
    if (Bound >= 0 && (int64_t)Size > Bound - Held)
      return Fail("the object is larger than the " + IEFormatBytes((double)Bound) + " a copy in memory may take");
    Held += (int64_t)Size;
    if (Stream.Write(Data, (int64_t)Size) == (int64_t)Size) return true;
    return Fail("out of memory for the copy");
  });
  // Drops partial content, so a failed copy leaves an empty stream.
  if (!Ok) Stream.SetSize(0);
  Stream.SetPosition(0);
  return Ok;
}

bool TIEPortableDevices::CopyWithinBackend(const std::string& DeviceID, const std::string& ObjectID, int Fd,
                                           bool& Handled) {
  TIEDeviceBackend* B = BackendOf(DeviceID);
  // An unknown device also counts as handled: BackendOf has recorded the reason, and a second
  // attempt through ReadObject could not succeed. Only a backend unable to copy to a file leaves
  // Handled false and sends the caller to ReadObject.
  Handled = B == nullptr || B->CanCopyToFile();
  if (!B || !Handled) return false;
  TIEWPDObject O;
  std::string Error;
  if (!B->Stat(DeviceID, ObjectID, O, Error)) return Fail(Error);
  if (O.ObjectType == iewFolder) return Fail("\"" + O.Filename + "\" is a folder");
  return B->CopyToFile(DeviceID, ObjectID, O.SizeBytes, Fd, Error) || Fail(Error);
}

bool TIEPortableDevices::CopyFileFromDevice(const std::string& DeviceID, const std::string& ObjectID,
                                            const std::string& Destination, bool Thumbnail, bool Move) {
  fLastError.clear();
  const std::string Name = ExtractFileName(Destination);
  if (Name.empty() || Name == "." || Name == "..") return Fail("\"" + Destination + "\" is not a file name");
  struct stat St;
  // lstat does not follow links, so even a dangling symbolic link at Destination counts as
  // existing.
  if (::lstat(Destination.c_str(), &St) == 0) return Fail("\"" + Destination + "\" exists already");
  std::string Temp;
  bool Handled = false;
  const int Fd = CreateTemporaryBeside(Destination, Temp);
  if (Fd < 0) return Fail("Cannot create file \"" + Destination + "\". " + std::strerror(errno));
  // Thumbnails skip the backend's own file copy; Handled then stays false and ReadObject does the
  // work. A handled copy that failed is not tried again.
  bool Ok = !Thumbnail && CopyWithinBackend(DeviceID, ObjectID, Fd, Handled);
  if (!Handled)
    Ok = ReadObject(DeviceID, ObjectID, Thumbnail, -1, [&](const uint8_t* Data, size_t Size) {
      return WriteAll(Fd, Data, Size) || Fail("Cannot write file \"" + Destination + "\". " + std::strerror(errno));
    });
  // Flushed before the rename, so that the final name does not appear on disk ahead of the content
  // after a crash.
  if (Ok && ::fsync(Fd) != 0) Ok = Fail("Cannot write file \"" + Destination + "\". " + std::strerror(errno));
  // close comes first in the condition so that it runs on failure too. Its own error matters only
  // if nothing failed earlier, since some file systems report write errors this late.
  if (::close(Fd) != 0 && Ok) Ok = Fail("Cannot write file \"" + Destination + "\". " + std::strerror(errno));
  // Destination may have appeared since the lstat check; a rename that fails with EEXIST is
  // reported as that case.
  if (Ok && !RenameFile(Temp, Destination))
    Ok = Fail(errno == EEXIST ? "\"" + Destination + "\" exists already"
                              : "Cannot create file \"" + Destination + "\". " + std::strerror(errno));
  if (!Ok) {
    ::unlink(Temp.c_str());
    return false;
  }
  FlushFolder(ExtractFilePath(Destination));
  if (!Move) return true;
  std::string Reason;
  // Reached only after the file has been synced and renamed. Passing false keeps a move from ever
  // deleting recursively, and the reason for a failure is in LastError as well as in Reason.
  return DeleteFromDevice(DeviceID, ObjectID, false, Reason) == 0;
}

// Deletes children before their folder, going down only into subfolders. It stops at the first
// failure, and what was deleted up to then stays deleted.
bool TIEPortableDevices::DeleteTree(TIEDeviceBackend& B, const std::string& DeviceID, const std::string& ObjectID,
                                    int Depth) {
  if (Limits.Enabled && Depth > Limits.MaxNesting)
    return Fail(IEFormat("folders nested deeper than %d levels", (int)Limits.MaxNesting));
  std::vector<TIEWPDObject> Children;
  std::string Error;
  if (!B.List(DeviceID, ObjectID, Children, Error)) return Fail(Error);
  for (const auto& C : Children) {
    // A failed nested call has already recorded its reason, while a failed Delete only fills
    // Error. The empty test on fLastError tells them apart, which relies on DeleteFromDevice
    // having cleared it.
    if (C.ObjectType == iewFolder ? !DeleteTree(B, DeviceID, C.ID, Depth + 1) : !B.Delete(DeviceID, C.ID, Error))
      return fLastError.empty() ? Fail(Error) : false;
  }
  return B.Delete(DeviceID, ObjectID, Error) || Fail(Error);
}

int TIEPortableDevices::DeleteFromDevice(const std::string& DeviceID, const std::string& ObjectID,
                                         bool DeleteSubObjects, std::string& ResultText) {
  fLastError.clear();
  TIEDeviceBackend* B = BackendOf(DeviceID);
  TIEWPDObject O;
  std::string Error;
  // Each step below runs only while Ok holds, so the first failure's reason is kept and all paths
  // reach the ResultText assignment.
  bool Ok = B != nullptr;
  if (Ok && ObjectID.empty()) Ok = Fail("the device's root cannot be deleted");
  if (Ok && !B->Stat(DeviceID, ObjectID, O, Error)) Ok = Fail(Error);
  if (Ok && O.ObjectType == iewFolder && DeleteSubObjects) Ok = DeleteTree(*B, DeviceID, ObjectID, 0);
  else if (Ok && !B->Delete(DeviceID, ObjectID, Error)) Ok = Fail(Error);
  // Empty on success, because fLastError was cleared at the start and only failures set it.
  ResultText = fLastError;
  if (!Ok) return -1;
  const int i = ObjectIDToIndex(ObjectID);
  // Keeps the current list in step without listing again; the indexes of later objects drop by
  // one.
  if (i >= 0) fObjects.erase(fObjects.begin() + i);
  return 0;
}

std::string TIEPortableDevices::LookupObjectFriendlyName(const std::string& DeviceID, const std::string& ObjectID) {
  if (ObjectID.empty()) return {};
  // Object IDs are unique only within a device, so the current list may answer only for the active
  // one.
  if (DeviceID == fActiveDevice) {
    const int i = ObjectIDToIndex(ObjectID);
    if (i >= 0) return fObjects[(size_t)i].FriendlyName;
  }
  TIEDeviceBackend* B = BackendOf(DeviceID);
  TIEWPDObject O;
  std::string Error;
  if (!B || !B->Stat(DeviceID, ObjectID, O, Error)) return {};
  return O.FriendlyName;
}

// Answers from the last RefreshDevices alone, without contacting a device; an ID not in that list
// gives "".
std::string TIEPortableDevices::LookupDeviceFriendlyName(const std::string& DeviceID) const {
  const int i = DeviceIDToIndex(DeviceID);
  return i < 0 ? std::string() : fDevices[(size_t)i].FriendlyName;
}
