// The video reader (platform/media: TIEMediaReader over the FFmpeg
// libraries, loaded at run time from the system as the program loads them)
// on the bytes of one input, handed over as a file in memory: open, the
// frame count, and the frames a viewer asks for (the first, the second, the
// last, one past the end). The limits are the record's defaults, as the
// program hands them down.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "iebitmap.h"
#include "iemedia.h"
#include "iemediareader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string Error;
  // Without the libraries every input would be refused at once: no use.
  if (!IEMediaLoadLibraries("", Error)) __builtin_trap();
  IEMediaSetLimits(TIEMediaLimits());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const int Fd = memfd_create("lmr-fuzz-media", MFD_CLOEXEC);
  if (Fd < 0) __builtin_trap();
  for (size_t Done = 0; Done < Size;) {
    const ssize_t N = write(Fd, Data + Done, Size - Done);
    if (N <= 0) __builtin_trap();
    Done += size_t(N);
  }
  {
    TIEMediaReader Reader;
    if (Reader.Open("/proc/self/fd/" + std::to_string(Fd))) {
      TIEBitmap Frame;
      const int64_t Count = Reader.FrameCount();
      for (int64_t Index : {int64_t(0), int64_t(1), Count - 1, Count})
        if (Index >= 0) Reader.ReadFrame(Index, Frame);
    }
  }
  close(Fd);
  return 0;
}
