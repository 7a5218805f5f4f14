#include "filemap.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// The file systems whose files are mapped: those of local disks, memory and
// images. Network file systems and user-space ones (a phone's or a camera's
// mounted folder among them) stay with read().
constexpr uint32_t kLocalFileSystems[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0xF2F52010,  // f2fs
    0x4D44,      // msdos, vfat
    0x2011BAB0,  // exfat
    0x5346544E,  // ntfs
    0x7366746E,  // ntfs3
    0x2FC12FC1,  // zfs
    0x794C7630,  // overlay
    0x9660,      // iso9660
    0x15013346,  // udf
    0x73717368,  // squashfs
};

bool OnLocalFileSystem(int Handle) {
  struct statfs S;
  if (::fstatfs(Handle, &S) != 0) return false;
  for (uint32_t Type : kLocalFileSystems)
    if (uint32_t(S.f_type) == Type) return true;
  return false;
}

// The views the handler knows. Begin and End are written while the slot is
// taken but not yet live; Seq is odd while the view is live and steps by two
// for each view the slot holds, so that the handler, which cannot lock,
// reads a slot's range and checks that it was one view's all along.
struct TSlot {
  std::atomic<bool> Taken{false};
  std::atomic<uint32_t> Seq{0};
  std::atomic<uintptr_t> Begin{0}, End{0};
  std::atomic<bool> Cut{false};
};
constexpr int kSlots = 64;
TSlot gSlots[kSlots];

std::mutex gInstallLock;
struct sigaction gEarlier;
uintptr_t gPageSize = 4096;  // the system's, taken when the handler is installed

// Turns the rest of the live view that holds At, from At's page on, into
// zero pages, and notes it cut. False when At is in no view (or the pages
// could not be replaced).
bool ZeroRestOfView(uintptr_t At) {
  for (TSlot& S : gSlots) {
    const uint32_t Seq = S.Seq.load(std::memory_order_acquire);
    if ((Seq & 1) == 0) continue;
    const uintptr_t Begin = S.Begin.load(std::memory_order_relaxed), End = S.End.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (S.Seq.load(std::memory_order_relaxed) != Seq || At < Begin || At >= End) continue;
    const uintptr_t Page = At & ~(gPageSize - 1);
    void* P = ::mmap(reinterpret_cast<void*>(Page), End - Page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                     -1, 0);
    if (P == MAP_FAILED) return false;
    S.Cut.store(true);
    return true;
  }
  return false;
}

// A SIGBUS that no view explains goes where it went before this handler
// came: the earlier handler, or the default action (the process ends).
void PassOn(int Sig, siginfo_t* Info, void* Context) {
  const struct sigaction& E = gEarlier;
  if (E.sa_handler != SIG_DFL && E.sa_handler != SIG_IGN) {
    if (E.sa_flags & SA_SIGINFO)
      E.sa_sigaction(Sig, Info, Context);
    else
      E.sa_handler(Sig);
    return;
  }
  // Blocked while this handler runs, the signal raised again ends the
  // process as soon as it returns.
  ::signal(Sig, SIG_DFL);
  ::raise(Sig);
}

void OnBusError(int Sig, siginfo_t* Info, void* Context) {
  const int Saved = errno;
  // Only a fault of this process's own access (si_code > 0), not a signal
  // sent by another process, is a view's.
  const bool Ours = Info != nullptr && Info->si_code > 0 && ZeroRestOfView(reinterpret_cast<uintptr_t>(Info->si_addr));
  errno = Saved;
  if (!Ours) PassOn(Sig, Info, Context);
}

// Puts the handler in place, also again when another was installed over it
// since (that one is then the earlier handler).
bool InstallHandler() {
  std::lock_guard<std::mutex> Lock(gInstallLock);
  gPageSize = uintptr_t(::sysconf(_SC_PAGESIZE));
  struct sigaction Now;
  if (::sigaction(SIGBUS, nullptr, &Now) != 0) return false;
  if ((Now.sa_flags & SA_SIGINFO) && Now.sa_sigaction == OnBusError) return true;
  struct sigaction Act = {};
  Act.sa_sigaction = OnBusError;
  Act.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&Act.sa_mask);
  struct sigaction Earlier;
  if (::sigaction(SIGBUS, &Act, &Earlier) != 0) return false;
  gEarlier = Earlier;
  return true;
}

int TakeSlot(uintptr_t Begin, uintptr_t End) {
  for (int i = 0; i < kSlots; i++) {
    bool Free = false;
    if (!gSlots[i].Taken.compare_exchange_strong(Free, true)) continue;
    TSlot& S = gSlots[i];
    S.Begin.store(Begin, std::memory_order_relaxed);
    S.End.store(End, std::memory_order_relaxed);
    S.Cut.store(false);
    S.Seq.fetch_add(1, std::memory_order_release);
    return i;
  }
  return -1;
}

void ReleaseSlot(int Slot) {
  gSlots[Slot].Seq.fetch_add(1, std::memory_order_release);
  gSlots[Slot].Taken.store(false);
}

}  // namespace

bool TIEFileView::Map(int Handle) {
  if (fData != nullptr) return true;
  struct stat St;
  if (::fstat(Handle, &St) != 0 || !S_ISREG(St.st_mode) || St.st_size < kMinBytes || !OnLocalFileSystem(Handle) ||
      !InstallHandler())
    return false;
  const size_t Bytes = size_t(St.st_size);
  void* P = ::mmap(nullptr, Bytes, PROT_READ, MAP_PRIVATE, Handle, 0);
  if (P == MAP_FAILED) return false;
  const int Slot = TakeSlot(reinterpret_cast<uintptr_t>(P), reinterpret_cast<uintptr_t>(P) + Bytes);
  if (Slot < 0) {
    ::munmap(P, Bytes);
    return false;
  }
  fData = static_cast<const uint8_t*>(P);
  fSize = int64_t(St.st_size);
  fHandle = Handle;
  fSlot = Slot;
  return true;
}

bool TIEFileView::Cut() const {
  if (fData == nullptr) return false;
  struct stat St;
  return gSlots[fSlot].Cut.load() || ::fstat(fHandle, &St) != 0 || St.st_size < fSize;
}

TIEFileView::~TIEFileView() {
  if (fData == nullptr) return;
  ReleaseSlot(fSlot);
  ::munmap(const_cast<uint8_t*>(fData), size_t(fSize));
}
