// A parameter stream from the input, read with and without the magic check;
// a stream that was read is written again (the writer must take whatever the
// reader accepted).
#include <cstddef>
#include <cstdint>

#include "record/ioparams.h"
#include "platform/rtl/rtlexcept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  for (bool Check : {true, false}) {
    TIOParams P;
    TIEMemStream S(Data, (int64_t)Size);
    try {
      P.LoadFromStream(S, Check);
    } catch (const EIEException&) {
      continue;
    }
    TMemoryStream Out;
    P.SaveToStream(Out);
  }
  return 0;
}
