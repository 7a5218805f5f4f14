// The check that proves a rewrite or a Save against its source: the input is
// the source (a JPEG or a classic or BigTIFF file, whatever its state), the
// new file is the same bytes with one byte changed (where and to what comes
// from the input's last two bytes). Every kind of check walks both files.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/rewrite/rewritecheck.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3 || Size > (1u << 22)) return 0;
  std::vector<uint8_t> Changed(Data, Data + Size - 2);
  Changed[size_t(Data[Size - 2]) * 131 % Changed.size()] ^= Data[Size - 1];
  const TIERewriteCheck Checks[] = {TIERewriteCheck::Gps(), TIERewriteCheck::Exif(), TIERewriteCheck::Iptc(),
                                    TIERewriteCheck::Save(0, false), TIERewriteCheck::Save(1, true),
                                    TIERewriteCheck::PageEdit({0}, {})};
  for (const TIERewriteCheck& C : Checks) {
    TMemoryStream Old, New;
    Old.WriteBuffer(Data, int64_t(Size - 2));
    New.WriteBuffer(Changed.data(), int64_t(Changed.size()));
    std::vector<std::string> Warnings;
    try {
      (void)IECheckRewriteStreams(Old, New, C, &Warnings);
    } catch (const Exception&) {
    }
  }
  return 0;
}
