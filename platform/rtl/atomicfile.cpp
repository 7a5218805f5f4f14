#include "atomicfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "sysutils.h"

std::function<bool(TAtomicWriteStep)> AtomicWriteFaultHook;

namespace {

// The hex digits after ".tmp" of a temporary name.
constexpr int kTempDigits = 8;

std::string SysError(int err) { return std::strerror(err); }

// A symbolic link is kept: the file it points to is replaced.
std::string ResolveTarget(const std::string& FileName) {
  struct stat st;
  if (::lstat(FileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto p = std::filesystem::canonical(FileName, ec);
    if (!ec) return p.string();
  }
  return FileName;
}

// Creates a new temporary file next to Target; returns its descriptor and name.
int CreateTempFile(const std::string& Target, std::string& TempName) {
  static std::atomic<uint64_t> counter{0};
  std::string dir = ExtractFilePath(Target);
  std::string base = "." + ExtractFileName(Target) + ".tmp";
  uint64_t seed = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count() ^
                  ((uint64_t)::getpid() << 32);
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t v = seed + 0x9E3779B97F4A7C15ull * ++counter;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%0*llx", kTempDigits, (unsigned long long)(v >> 20) & 0xFFFFFFFFull);
    TempName = dir + base + suffix;
    int fd = ::open(TempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool Injected(TAtomicWriteStep Step) { return AtomicWriteFaultHook && AtomicWriteFaultHook(Step); }

}  // namespace

bool IsAtomicTempName(const std::string& FileName) {
  const std::string Name = ExtractFileName(FileName);
  const size_t Tag = Name.rfind(".tmp");
  if (Name.size() < 2 || Name[0] != '.' || Tag == std::string::npos || Tag < 2 ||
      Name.size() != Tag + 4 + kTempDigits)
    return false;
  return std::all_of(Name.begin() + (long)Tag + 4, Name.end(),
                     [](char C) { return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f'); });
}

void AtomicWriteFile(const std::string& FileName, const std::function<void(TStream&)>& Writer) {
  const std::string target = ResolveTarget(FileName);
  struct stat orig;
  bool hadOriginal = ::stat(target.c_str(), &orig) == 0;
  if (hadOriginal && !S_ISREG(orig.st_mode))
    throw EFCreateError("Cannot create file \"" + FileName + "\". " + SysError(EISDIR));

  std::string tempName;
  int fd = CreateTempFile(target, tempName);
  if (fd < 0) throw EFCreateError("Cannot create file \"" + FileName + "\". " + SysError(errno));

  // A reason that already names the file (the stream's own write failure)
  // is not wrapped a second time.
  const std::string prefix = "Cannot write file \"" + FileName + "\". ";
  auto fail = [&](const std::string& Reason) {
    ::unlink(tempName.c_str());
    throw EWriteError(Reason.compare(0, prefix.size(), prefix) == 0 ? Reason : prefix + Reason);
  };

  {
    // Named after the file the user asked for: the temporary name means
    // nothing to a reader of the reason.
    TFileStream stream(fd, FileName);
    try {
      Writer(stream);
    } catch (const Exception& e) {
      fail(e.Message);
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("The writer failed.");
    }
    if (hadOriginal) {
      // Owner first (changing it may clear set-id bits), then the mode. Only
      // a privileged process can hand the file to another owner; otherwise
      // the new file belongs to the writer, as any rewrite would. Both come
      // before the flush, so that they reach the disk with the data.
      if (orig.st_uid != ::geteuid() || orig.st_gid != ::getegid())
        (void)!::fchown(fd, orig.st_uid, orig.st_gid);
      if (::fchmod(fd, orig.st_mode & 07777) != 0) fail(SysError(errno));
    }
    if (Injected(awsFlush)) fail(SysError(EIO));
    try {
      stream.FlushToDisk();
    } catch (const Exception& e) {
      fail(e.Message);
    }
  }  // closes the temporary file

  if (Injected(awsRename)) fail(SysError(EIO));
  if (::rename(tempName.c_str(), target.c_str()) != 0) fail(SysError(errno));

  // Make the rename itself durable.
  std::string dir = ExtractFileDir(target);
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void AtomicWriteFile(const std::string& FileName, const void* Data, int64_t Size) {
  AtomicWriteFile(FileName, [&](TStream& s) {
    if (Size > 0) s.WriteBuffer(Data, Size);
  });
}

bool TryAtomicWriteFile(const std::string& FileName, const std::function<void(TStream&)>& Writer,
                        std::string* Error) {
  try {
    AtomicWriteFile(FileName, Writer);
    return true;
  } catch (const Exception& e) {
    if (Error) *Error = e.Message;
  }
  return false;
}
