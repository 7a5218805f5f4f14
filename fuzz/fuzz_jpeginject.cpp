// EXIF and IPTC merged into an untrusted JPEG: the file's own EXIF block and
// Photoshop resources are parsed and rewritten; nothing may crash, hang or
// allocate beyond the input's size.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "codecs/rewrite/jpegmetamerge.h"
#include "record/ieprogress.h"
#include "record/ioparams.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 20)) return 0;
  TIOParams P;
  P.SetEXIF_GPSLatitude(12.5);
  P.EXIF_Artist = "fuzz";
  P.IPTC_Info.AddStringItem(2, 5, "title");
  for (int Pass = 0; Pass < 2; ++Pass) {
    TIEMemStream In(Data, int64_t(Size));
    TMemoryStream Out;
    std::atomic<bool> Aborting{false};
    TProgressRec Progress = TProgressRec::Silent(&Aborting);
    try {
      if (Pass == 0)
        JpegMergeExif(In, Out, P, Progress);
      else
        JpegMergeIptc(In, Out, P.IPTC_Info, Progress);
    } catch (const Exception&) {
    }
  }
  return 0;
}
