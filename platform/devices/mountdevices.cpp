/*
 * Serves mounted folders as devices using plain file system calls. Scan builds the device list
 * from the mount table and the virtual file system's folder; Enumerate remembers the mount folders
 * it found under fLock, and MountOf checks a device ID against them before a call touches the
 * disk. From there an object ID is split into parts and opened folder by folder relative to a
 * descriptor, so List, Stat, Read, CopyToFile and Delete share one way of staying inside the
 * mount. Apart from the remembered folders no state is kept between calls, and no descriptor
 * outlives the call that opened it.
 */
#include "mountdevices.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/rtl/sysutils.h"

namespace {

// A descriptor closed when it goes out of scope.
class TFd {
public:
  explicit TFd(int Fd = -1) : fFd(Fd) {}
  ~TFd() {
    if (fFd >= 0) ::close(fFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  // Swapping hands the old descriptor to Other, whose destructor closes it. OpenParentBeneath
  // relies on this: after each step down, Next holds the folder above and closes it at the end of
  // the iteration.
  TFd& operator=(TFd&& Other) noexcept {
    std::swap(fFd, Other.fFd);
    return *this;
  }
  int Get() const { return fFd; }
  // The caller owns the descriptor from here on; the destructor then sees -1 and closes nothing.
  int Release() { return std::exchange(fFd, -1); }

private:
  int fFd;
};

// Reads errno, so it has to run before another system call can overwrite the reason of the
// failure.
std::string SystemText(const std::string& What) { return What + ": " + std::strerror(errno); }

// The parts of an object ID; false when one of them would leave the mount
// or is not a name ("", ".", "..", a leading "/").
bool SplitObjectID(const std::string& ID, std::vector<std::string>& Parts) {
  // "DCIM/a.jpg" gives {"DCIM", "a.jpg"}. "" succeeds with no parts and means the root, while
  // "DCIM/" fails because an empty part follows the slash.
  Parts.clear();
  if (ID.empty()) return true;
  size_t Start = 0;
  while (true) {
    const size_t Slash = ID.find('/', Start);
    std::string Part = ID.substr(Start, Slash == std::string::npos ? std::string::npos : Slash - Start);
    // A NUL byte is refused because the system calls take C strings and would see the name cut off
    // there.
    if (Part.empty() || Part == "." || Part == ".." || Part.find('\0') != std::string::npos) return false;
    Parts.push_back(std::move(Part));
    if (Slash == std::string::npos) return true;
    Start = Slash + 1;
  }
}

// Opens the folder holding the last part of ID beneath Root, refusing every
// symbolic link on the way; Last is that part ("" for the root itself, and
// the result is then Root).
int OpenParentBeneath(const std::string& Root, const std::string& ID, std::string& Last, std::string& Error) {
  std::vector<std::string> Parts;
  if (!SplitObjectID(ID, Parts)) {
    Error = "\"" + ID + "\" is not an object of this device";
    errno = EINVAL;
    return -1;
  }
  TFd Dir(::open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Dir.Get() < 0) {
    Error = SystemText("cannot open \"" + Root + "\"");
    return -1;
  }
  Last = Parts.empty() ? std::string() : Parts.back();
  // O_NOFOLLOW guards only the last component of a path, so each folder is opened by itself,
  // relative to the one before. For "DCIM/100/a.jpg" the loop opens "DCIM" and "100" and leaves
  // "a.jpg" to the caller. Writing i + 1 < size instead of i < size - 1 keeps an empty list from
  // wrapping around.
  for (size_t i = 0; i + 1 < Parts.size(); ++i) {
    TFd Next(::openat(Dir.Get(), Parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (Next.Get() < 0) {
      Error = SystemText("cannot open \"" + ID + "\"");
      return -1;
    }
    Dir = std::move(Next);
  }
  return Dir.Release();
}

// Opens the object ID itself beneath Root with Flags, never through a link.
int OpenBeneath(const std::string& Root, const std::string& ID, int Flags, std::string& Error) {
  std::string Last;
  TFd Parent(OpenParentBeneath(Root, ID, Last, Error));
  if (Parent.Get() < 0) return -1;
  // The root has no name to open inside a parent, so the descriptor already held is the result,
  // but only when a folder was asked for. Release keeps Parent from closing it on return.
  if (Last.empty()) {
    if (Flags & O_DIRECTORY) return Parent.Release();
    Error = "the device's root is a folder";
    return -1;
  }
  const int Fd = ::openat(Parent.Get(), Last.c_str(), Flags | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0) Error = SystemText("cannot open \"" + ID + "\"");
  return Fd;
}

void FillRecord(TIEWPDObject& O, const std::string& ID, const std::string& Folder, const std::string& Name,
                const struct stat& St) {
  // The ID keeps the raw name from the disk while Filename is the cleaned one. An object whose
  // name is not valid UTF-8 can therefore still be opened by its ID.
  O.ID = ID;
  O.Filename = IEDeviceFileName(Name);
  O.FriendlyName = O.Filename;
  O.Path = Folder;
  O.ObjectType = S_ISDIR(St.st_mode) ? iewFolder : iewFile;
  O.IsHidden = !Name.empty() && Name[0] == '.';
  O.DateModified = IEUnixToDateTime(St.st_mtim.tv_sec);
  // The system keeps no creation date the backend can rely on.
  O.DateCreated = O.DateModified;
  O.SizeBytes = S_ISREG(St.st_mode) ? (uint64_t)St.st_size : 0;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// A mount table field with its octal escapes ("\040" for a blank) undone.
std::string Unescape(const std::string& S) {
  std::string Out;
  for (size_t i = 0; i < S.size(); ++i) {
    // "\040" becomes (0 << 6) | (4 << 3) | 0 = 32, a blank. A backslash without three octal digits
    // after it is copied as it stands.
    if (S[i] == '\\' && i + 3 < S.size() && IsOctal(S[i + 1]) && IsOctal(S[i + 2]) && IsOctal(S[i + 3])) {
      Out += (char)(((S[i + 1] - '0') << 6) | ((S[i + 2] - '0') << 3) | (S[i + 3] - '0'));
      i += 3;
    } else {
      Out += S[i];
    }
  }
  return Out;
}

// "%20" and the like of a virtual file system name undone.
std::string PercentDecode(const std::string& S) {
  std::string Out;
  for (size_t i = 0; i < S.size(); ++i) {
    // "%41" becomes the character 0x41, "A". Both digits are checked first because std::stoi
    // throws on text that is no number.
    if (S[i] == '%' && i + 2 < S.size() && std::isxdigit((unsigned char)S[i + 1]) &&
        std::isxdigit((unsigned char)S[i + 2])) {
      Out += (char)std::stoi(S.substr(i + 1, 2), nullptr, 16);
      i += 2;
    } else {
      Out += S[i];
    }
  }
  return Out;
}

// Name must contain "host=", which Scan checks before calling. "mtp:host=My_Phone" yields the
// friendly name "My Phone"; the ID keeps the undecoded folder name, since that is what gets
// opened.
TIEPortableDevice GvfsDevice(const std::string& Dir, const std::string& Name) {
  TIEPortableDevice D;
  const bool Camera = Name.rfind("gphoto2:", 0) == 0;
  std::string Host = PercentDecode(Name.substr(Name.find("host=") + 5));
  std::replace(Host.begin(), Host.end(), '_', ' ');
  D.ID = "vol:" + Dir + Name;
  D.FriendlyName = IEDeviceFileName(Host);
  D.Description = Camera ? "Camera" : "Media device";
  D.DeviceType = Camera ? iewdtCamera : iewdtPhone;
  return D;
}

}  // namespace

TIEMountSources TIEMountSources::System() {
  TIEMountSources S;
  std::string User;
  struct passwd Pw, *Found = nullptr;
  char Buf[4096];
  // The strings in Pw point into Buf, so the name is copied to User. When the lookup fails,
  // VolumeRoots stays empty and no volume is listed.
  if (::getpwuid_r(::geteuid(), &Pw, Buf, sizeof Buf, &Found) == 0 && Found) User = Found->pw_name;
  if (!User.empty()) S.VolumeRoots = {"/media/" + User + "/", "/run/media/" + User + "/"};
  if (const char* Run = std::getenv("XDG_RUNTIME_DIR"); Run && *Run)
    S.GvfsDir = IncludeTrailingPathDelimiter(Run) + "gvfs/";
  return S;
}

// Appends to Devices, so callers pass an empty list. It reads only fSources and needs no lock. An
// unreadable mount table is the one failure; it is reported before anything is added.
bool TIEMountBackend::Scan(std::vector<TIEPortableDevice>& Devices, std::string& Error) {
  std::ifstream In(fSources.MountInfo);
  if (!In) {
    Error = "cannot read the mount table \"" + fSources.MountInfo + "\"";
    return false;
  }
  std::string Line;
  while (std::getline(In, Line)) {
    std::istringstream Fields(Line);
    std::string Id, ParentId, DevNo, Root, MountPoint;
    // The mount point is the fifth field of a mountinfo line; the fields after it are not needed.
    // Lines with fewer fields are skipped.
    if (!(Fields >> Id >> ParentId >> DevNo >> Root >> MountPoint)) continue;
    MountPoint = Unescape(MountPoint);
    for (const auto& VolumeRoot : fSources.VolumeRoots) {
      // The mount must lie below the root, not be the root itself. The trailing "/" of the root
      // keeps "/media/user2/CARD" from matching "/media/user/".
      if (MountPoint.size() <= VolumeRoot.size() || MountPoint.rfind(VolumeRoot, 0) != 0) continue;
      TIEPortableDevice D;
      D.ID = "vol:" + MountPoint;
      D.FriendlyName = IEDeviceFileName(MountPoint);
      D.Description = "Removable volume";
      D.DeviceType = iewdtVolume;
      D.IsDrive = true;
      // A volume mounted twice (a bind mount) is listed once.
      if (std::none_of(Devices.begin(), Devices.end(), [&](auto& E) { return E.ID == D.ID; }))
        Devices.push_back(std::move(D));
    }
  }
  if (fSources.GvfsDir.empty()) return true;
  std::unique_ptr<DIR, int (*)(DIR*)> Dir(::opendir(fSources.GvfsDir.c_str()), ::closedir);
  // Without a virtual file system folder there are simply no phones or cameras from it; the
  // volumes found so far still count.
  if (!Dir) return true;
  std::vector<std::string> Names;
  while (dirent* E = ::readdir(Dir.get())) {
    const std::string Name = E->d_name;
    if ((Name.rfind("mtp:", 0) == 0 || Name.rfind("gphoto2:", 0) == 0) && Name.find("host=") != std::string::npos)
      Names.push_back(Name);
  }
  // readdir gives no fixed order. Sorting keeps the text SetKey builds from changing while the
  // same devices are mounted.
  std::sort(Names.begin(), Names.end());
  for (const auto& Name : Names) Devices.push_back(GvfsDevice(IncludeTrailingPathDelimiter(fSources.GvfsDir), Name));
  return true;
}

bool TIEMountBackend::Enumerate(std::vector<TIEPortableDevice>& Devices, std::string& Error) {
  Devices.clear();
  if (!Scan(Devices, Error)) return false;
  // The lock is taken only after the scan, so MountOf in other threads does not wait for the disk.
  // After a failed scan the roots of the last good enumeration remain.
  std::lock_guard<std::mutex> Hold(fLock);
  fKnownRoots.clear();
  for (const auto& D : Devices) fKnownRoots.push_back(D.ID.substr(4));
  return true;
}

std::string TIEMountBackend::SetKey() {
  std::vector<TIEPortableDevice> Devices;
  std::string Error, Key;
  // The error text serves as the key, so a source that starts or stops failing changes the key as
  // well.
  if (!Scan(Devices, Error)) return Error;
  for (const auto& D : Devices) Key += D.ID + "\n";
  return Key;
}

bool TIEMountBackend::MountOf(const std::string& DeviceID, std::string& Root, std::string& Error) {
  // Cuts off "vol:". The std::min keeps substr from throwing on an ID shorter than four
  // characters.
  Root = DeviceID.substr(std::min(DeviceID.size(), (size_t)4));
  {
    std::lock_guard<std::mutex> Hold(fLock);
    if (std::find(fKnownRoots.begin(), fKnownRoots.end(), Root) != fKnownRoots.end()) return true;
  }
  // Not among the last enumeration's: only a device that is mounted now is
  // a device (a made-up "vol:/etc" is not).
  std::vector<TIEPortableDevice> Now;
  if (Scan(Now, Error) && std::any_of(Now.begin(), Now.end(), [&](auto& D) { return D.ID == DeviceID; })) return true;
  Error = "the device \"" + DeviceID + "\" is not connected";
  return false;
}

bool TIEMountBackend::List(const std::string& DeviceID, const std::string& FolderID,
                           std::vector<TIEWPDObject>& Objects, std::string& Error) {
  Objects.clear();
  std::string Root;
  if (!MountOf(DeviceID, Root, Error)) return false;
  const int Fd = OpenBeneath(Root, FolderID, O_RDONLY | O_DIRECTORY, Error);
  if (Fd < 0) return false;
  // From here on Dir owns Fd and closedir closes it. Fd itself stays usable for the fstatat calls
  // below while Dir lives.
  std::unique_ptr<DIR, int (*)(DIR*)> Dir(::fdopendir(Fd), ::closedir);
  if (!Dir) {
    ::close(Fd);
    Error = SystemText("cannot read \"" + FolderID + "\"");
    return false;
  }
  while (dirent* E = ::readdir(Dir.get())) {
    const std::string Name = E->d_name;
    struct stat St;
    // An entry that vanished since readdir fails in fstatat and is left out rather than failing
    // the whole listing.
    if (Name == "." || Name == ".." || ::fstatat(Fd, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links (which may point out of the mount) and special files are no objects.
    if (!S_ISREG(St.st_mode) && !S_ISDIR(St.st_mode)) continue;
    TIEWPDObject O;
    FillRecord(O, FolderID.empty() ? Name : FolderID + "/" + Name, FolderID, Name, St);
    if (!O.Filename.empty()) Objects.push_back(std::move(O));
  }
  // All IDs share the prefix FolderID, so this orders the objects by the bytes of their names.
  std::sort(Objects.begin(), Objects.end(), [](auto& A, auto& B) { return A.ID < B.ID; });
  return true;
}

bool TIEMountBackend::Stat(const std::string& DeviceID, const std::string& ObjectID, TIEWPDObject& Object,
                           std::string& Error) {
  std::string Root, Last;
  if (!MountOf(DeviceID, Root, Error)) return false;
  TFd Parent(OpenParentBeneath(Root, ObjectID, Last, Error));
  if (Parent.Get() < 0) return false;
  struct stat St;
  // For the root, Parent is the root folder itself and "." names it.
  if (::fstatat(Parent.Get(), Last.empty() ? "." : Last.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) {
    Error = SystemText("cannot find \"" + ObjectID + "\"");
    return false;
  }
  if (!S_ISREG(St.st_mode) && !S_ISDIR(St.st_mode)) {
    Error = "\"" + ObjectID + "\" is neither a file nor a folder";
    return false;
  }
  const size_t Slash = ObjectID.find_last_of('/');
  FillRecord(Object, ObjectID, Slash == std::string::npos ? "" : ObjectID.substr(0, Slash),
             Last.empty() ? IEDeviceFileName(Root) : Last, St);
  return true;
}

// Works on the text alone: "DCIM/100/a.jpg" gives "DCIM/100", and both "DCIM" and "" give "". The
// device need not be connected.
bool TIEMountBackend::Parent(const std::string& DeviceID, const std::string& ObjectID, std::string& ParentID,
                             std::string& Error) {
  std::vector<std::string> Parts;
  if (!SplitObjectID(ObjectID, Parts)) {
    Error = "\"" + ObjectID + "\" is not an object of this device";
    return false;
  }
  const size_t Slash = ObjectID.find_last_of('/');
  ParentID = Slash == std::string::npos ? "" : ObjectID.substr(0, Slash);
  return true;
}

bool TIEMountBackend::Read(const std::string& DeviceID, const std::string& ObjectID, const TIEDeviceSink& Sink,
                           std::string& Error) {
  std::string Root;
  if (!MountOf(DeviceID, Root, Error)) return false;
  TFd File(OpenBeneath(Root, ObjectID, O_RDONLY, Error));
  if (File.Get() < 0) return false;
  ::posix_fadvise(File.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<uint8_t> Buffer(1 << 20);
  while (true) {
    const ssize_t N = ::read(File.Get(), Buffer.data(), Buffer.size());
    // A signal interrupted the read before any byte arrived; trying again loses nothing.
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) {
      Error = SystemText("cannot read \"" + ObjectID + "\"");
      return false;
    }
    // End of file. An empty file gets here without Sink ever being called.
    if (N == 0) return true;
    if (!Sink(Buffer.data(), (size_t)N)) {
      Error = "the copy of \"" + ObjectID + "\" was stopped";
      return false;
    }
  }
}

bool TIEMountBackend::CopyToFile(const std::string& DeviceID, const std::string& ObjectID, uint64_t Size, int Fd,
                                 std::string& Error) {
  std::string Root;
  if (!MountOf(DeviceID, Root, Error)) return false;
  TFd File(OpenBeneath(Root, ObjectID, O_RDONLY, Error));
  if (File.Get() < 0) return false;
  const int64_t Done = IECopyFileBytes(File.Get(), Fd, Size);
  if (Done < 0) return IEDeviceFail(Error, SystemText("cannot copy \"" + ObjectID + "\""));
  if ((uint64_t)Done != Size) return IEDeviceFail(Error, "\"" + ObjectID + "\" is shorter than its size");
  char More;
  ssize_t N;
  // Exactly Size bytes are copied by now, so one more read must find the end. With Size 10, a file
  // of 10 bytes answers 0 here, while one that has grown to 12 answers 1 and fails. This relies on
  // the copy having moved File's own read position.
  while ((N = ::read(File.Get(), &More, 1)) < 0 && errno == EINTR) {
  }
  if (N < 0) return IEDeviceFail(Error, SystemText("cannot read \"" + ObjectID + "\""));
  if (N > 0) return IEDeviceFail(Error, "\"" + ObjectID + "\" is longer than its size");
  return true;
}

bool TIEMountBackend::Delete(const std::string& DeviceID, const std::string& ObjectID, std::string& Error) {
  std::string Root, Last;
  if (!MountOf(DeviceID, Root, Error)) return false;
  TFd Parent(OpenParentBeneath(Root, ObjectID, Last, Error));
  if (Parent.Get() < 0) return false;
  struct stat St;
  // Last is empty only for the root; without this check there would be no name to pass to
  // unlinkat.
  if (Last.empty()) {
    Error = "the device's root cannot be deleted";
    return false;
  }
  // AT_REMOVEDIR makes unlinkat act like rmdir, which refuses a folder that still has entries.
  // That keeps the interface's promise to delete only empty folders.
  if (::fstatat(Parent.Get(), Last.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::unlinkat(Parent.Get(), Last.c_str(), S_ISDIR(St.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    Error = SystemText("cannot delete \"" + ObjectID + "\"");
    return false;
  }
  return true;
}
