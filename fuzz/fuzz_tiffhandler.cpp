// The TIFF page and tag editor on untrusted input: a file it accepts must be
// written back as a file it accepts again with the same pages, and page
// deletion must either rewrite the stream or leave it as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/tiff/tiffhandler.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 22)) return 0;
  TIEMemStream In(Data, int64_t(Size));
  TIETIFFHandler H;
  if (H.ReadStream(In)) {
    for (int32_t p = 0; p < H.GetPagesCount() && p < 4; ++p)
      for (int32_t t = 0; t < H.GetTagsCount(p) && t < 64; ++t) {
        (void)H.GetValue(p, t, 0);
        (void)H.GetString(p, t);
        (void)H.GetTagDescription(p, t);
      }
    std::vector<uint8_t> Out;
    try {
      Out = H.WriteBytes();
    } catch (const EIEException&) {
      return 0;  // too large for a classic TIFF: refused, nothing written
    }
    TIEMemStream Again(Out.data(), int64_t(Out.size()));
    TIETIFFHandler Back;
    if (!Back.ReadStream(Again) || Back.GetPagesCount() != H.GetPagesCount()) std::abort();
  }
  TMemoryStream M;
  if (Size > 0) M.WriteBuffer(Data, int64_t(Size));
  M.SetPosition(0);
  try {
    DeleteTiffPage(M, Size > 0 ? Data[Size - 1] % 3 : 0);
  } catch (const EIEException&) {
    if (M.Size() != int64_t(Size)) std::abort();  // a refused rewrite leaves the stream alone
  }
  return 0;
}
