// zlib decompression into a growing buffer; the first four bytes give the
// expected output size, the rest is the compressed stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "record/iebufstreams.h"
#include "rtlexcept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 4 || Size > 0x7FFFFFFF) return 0;
  const int Estimate = (int)((uint32_t)Data[0] | (uint32_t)Data[1] << 8 | (uint32_t)Data[2] << 16 |
                             (uint32_t)Data[3] << 24);
  std::vector<uint8_t> Out;
  int OutBytes = -1;
  try {
    InflateBuffer(Data + 4, (int)(Size - 4), Out, OutBytes, Estimate);
  } catch (const Exception&) {
    return 0;
  }
  if (OutBytes < 0 || (size_t)OutBytes != Out.size()) __builtin_trap();
  return 0;
}
