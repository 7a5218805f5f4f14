// Loads the input through the content detection of TDerorIrIO, then reads
// its parameters only. Every codec registered in the image library is reached.
#include <cstddef>
#include <cstdint>

#include "front/deroririo.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  {
    TDerorIrIO IO;
    TIEMemStream Stream(Data, (int64_t)Size);
    try {
      IO.LoadFromStream(Stream);
    } catch (const Exception&) {
    }
  }
  {
    TDerorIrIO IO;
    TIEMemStream Stream(Data, (int64_t)Size);
    try {
      IO.ParamsFromStream(Stream, 0);
    } catch (const Exception&) {
    }
  }
  return 0;
}
