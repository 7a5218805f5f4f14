// The imaging component's metadata reader over the input as an EXIF block
// (a TIFF structure) in the APP1 segment of a small valid JPEG: the query
// reader's directory walk and every value reader of the metadata read, the
// EXIF thumbnail included.
#include <turbojpeg.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/wic/iewic.h"
#include "record/ioparams.h"
#include "rtlstreams.h"

namespace {
std::vector<uint8_t> gJpeg;
}

extern "C" void LmrFuzzTargetInit() {
  tjhandle tj = tjInitCompress();
  uint8_t px[8 * 8 * 3] = {};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, px, 8, 0, 8, TJPF_RGB, &buf, &size, TJSAMP_444, 50, 0);
  gJpeg.assign(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > 60000 || gJpeg.size() < 2) return 0;
  std::vector<uint8_t> f(gJpeg.begin(), gJpeg.begin() + 2);
  const size_t len = Size + 8;
  f.insert(f.end(), {0xFF, 0xE1, uint8_t(len >> 8), uint8_t(len), 'E', 'x', 'i', 'f', 0, 0});
  f.insert(f.end(), Data, Data + Size);
  f.insert(f.end(), gJpeg.begin() + 2, gJpeg.end());
  TIEMemStream Stream(f.data(), (int64_t)f.size());
  TIEBitmap Bitmap;
  TIOParams Params;
  Params.SetGetThumbnail((Size & 1) != 0);
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  ReadWicStream(Stream, 0, &Bitmap, Params, Progress, false);
  return 0;
}
