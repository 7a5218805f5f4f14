// Inserts a small page into the input taken as an existing TIFF (the page
// chain of a user's file is walked before anything is written), then reads
// every page of the result with its metadata. The insertion point comes from
// the input's last byte.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "codecs/tiff/tiffilt.h"
#include "codecs/tiff/tiffilt_write.h"
#include "record/ioparams.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 24)) return 0;
  static TIEBitmap page(5, 3, ie24RGB);
  TMemoryStream s;
  if (Size > 0) s.WriteBuffer(Data, (int64_t)Size);
  s.SetPosition(0);
  TIOParams p;
  p.SetTIFF_ImageIndex(Size > 0 ? (int)(Data[Size - 1] % 5) - 1 : 0);
  p.TIFF_Compression = ioTIFF_LZW;
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  const int32_t pages = WriteTiffStream(s, true, &page, p, progress);
  for (int32_t i = 0; i < pages && i < 8 && !aborting.load(); ++i) {
    TIOParams q;
    q.SetTIFF_ImageIndex(i);
    TIEBitmap b;
    TIEMaskPtr mask;
    std::atomic<bool> failed{false};
    TProgressRec r = TProgressRec::Silent(&failed);
    int32_t count = 0;
    s.SetPosition(0);
    try {
      ReadTiffStream(&b, s, count, q, r, false, mask, true, false, false, false);
    } catch (const Exception&) {
    }
  }
  return 0;
}
