// Content detection of the format registry.
#include <cstddef>
#include <cstdint>

#include "front/ieregistry.h"
#include "rtlstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemStream Stream(Data, (int64_t)Size);
  DetectStreamFormat(Stream);
  // Detection never raises and leaves the stream where it was.
  if (Stream.Position() != 0) __builtin_trap();
  return 0;
}
