// Large blocks on huge pages, middling ones faulted in at once. A fresh
// block is zero pages that the first write faults in one by one; for a 36 MB
// image or file that costs more than decoding or reading it (9000 faults of
// 4 KB against 18 of 2 MB), and a page of a PDF drawn at 72 dpi pays some
// 370 faults for its 1.5 MB. Header only, so the codec library can use it
// without the run-time library.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The size from which a block is worth asking huge pages for.
constexpr size_t kIEHugePageBlock = size_t(4) << 20;

// Gives the kernel Advice for the whole pages inside Block. Only advice:
// where the kernel does not follow it the block stays as it is.
inline void IEAdviseWholePages(void* Block, size_t Bytes, int Advice) {
  const uintptr_t Page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t Begin = (reinterpret_cast<uintptr_t>(Block) + Page - 1) & ~(Page - 1);
  const uintptr_t End = (reinterpret_cast<uintptr_t>(Block) + Bytes) & ~(Page - 1);
  if (End > Begin) madvise(reinterpret_cast<void*>(Begin), End - Begin, Advice);
}

// Asks the kernel for huge pages for the whole pages inside Block.
inline void IEAdviseHugePages(void* Block, size_t Bytes) { IEAdviseWholePages(Block, Bytes, MADV_HUGEPAGE); }

// The size from which a block about to be written is faulted in by one call
// (below the huge-page size).
constexpr size_t kIEPrefaultBlock = size_t(256) << 10;

// Readies a block of Bytes that is about to be written: huge pages for a
// large one; a smaller fresh one has its pages made present, writable, in
// one call, where each 4 KB page would otherwise cost a fault on its first
// write (the kernel clears them either way, and the block stays small
// enough for the cleared pages to be in the cache when the writes come). A
// block the heap gave back used has its pages already (its middle page
// tells): walking them all again would cost more than the call saves. The
// contents stay as they are.
inline void IEPrepareBlock(void* Block, size_t Bytes) {
  if (Bytes >= kIEHugePageBlock) {
    IEAdviseHugePages(Block, Bytes);
  } else if (Bytes >= kIEPrefaultBlock) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t Page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t Middle = (reinterpret_cast<uintptr_t>(Block) + Bytes / 2) & ~(Page - 1);
    unsigned char Present = 0;
    if (mincore(reinterpret_cast<void*>(Middle), Page, &Present) == 0 && (Present & 1) != 0) return;
    IEAdviseWholePages(Block, Bytes, MADV_POPULATE_WRITE);
#endif
  }
}

// An uncleared block of at least Bytes, aligned to and rounded up to 2 MB
// and advised for huge pages; freed with std::free. Null without memory.
inline void* IEAllocHugeBlock(size_t Bytes) {
  constexpr size_t Huge = size_t(2) << 20;
  const size_t Rounded = (Bytes + Huge - 1) / Huge * Huge;
  if (Rounded == 0) return nullptr;
  void* P = std::aligned_alloc(Huge, Rounded);
  if (P != nullptr) madvise(P, Rounded, MADV_HUGEPAGE);
  return P;
}
