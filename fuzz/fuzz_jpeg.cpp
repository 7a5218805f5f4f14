// The JPEG codec on arbitrary bytes: the reader through the codec library
// (full and parameters-only reads, the 12-bit decoder), JPEG-compressed TIFF
// pages and the segment routines. The codec library is taken from the build's program folder, and
// chosen as the JPEG engine, as the program's main window chooses it.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "codecs/jpeg/jpegfilt.h"
#include "codecs/tiff/tiffilt.h"
#include "record/ieiolib.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "rtlexcept.h"
#include "rtlstreams.h"

namespace {

template <class F>
void Quietly(F&& Call) {
  try {
    Call();
  } catch (const Exception&) {
  }
}

void Read(const uint8_t* Data, size_t Size, bool Preview, bool TwelveBit) {
  TIEMemStream S(Data, int64_t(Size));
  TIEBitmap B;
  TIOParams P;
  std::atomic<bool> Aborting{false};
  TProgressRec Pr = TProgressRec::Silent(&Aborting);
  Quietly([&] {
    if (TwelveBit)
      ReadJpeg12Stream(S, B, P, Pr, true);
    else
      ReadJpegStream(S, B, P, Pr, {.Preview = Preview});
  });
}

void ReadTiff(const uint8_t* Data, size_t Size) {
  TIEMemStream S(Data, int64_t(Size));
  TIEBitmap B;
  TIOParams P;
  std::atomic<bool> Aborting{false};
  TProgressRec Pr = TProgressRec::Silent(&Aborting);
  int32_t Pages = 0;
  TIEMaskPtr Mask;
  Quietly([&] { ReadTiffStream(&B, S, Pages, P, Pr, false, Mask, true, false, false, false); });
}

void Segments(const uint8_t* Data, size_t Size) {
  TIEMemStream S(Data, int64_t(Size));
  std::atomic<bool> Aborting{false};
  TProgressRec Pr = TProgressRec::Silent(&Aborting);
  TIOParams P;
  std::vector<int32_t> Q;
  Quietly([&] {
    FindJpegSoi(S, true);
    JpegStreamLength(S);
    JpegFirstScanOffset(S);
    JpegReadIccChunks(S, P);
    JpegReadDqtQualities(S, Q);
  });
  P.IPTC_Info.AddStringItem(2, 5, "fuzz");
  Quietly([&] {
    TIEMemStream In(Data, int64_t(Size));
    TMemoryStream Out;
    JpegReplaceIptc(In, Out, P.IPTC_Info, Pr);
  });
  Quietly([&] {
    TIEMemStream In(Data, int64_t(Size));
    TMemoryStream Out;
    JpegReplaceExif(In, Out, P, Pr);
  });
}

}  // namespace

extern "C" void LmrFuzzTargetInit() {
  IESetProgramFolder(LMR_FUZZ_PROGRAM_DIR);
  IEGetGlobalSettings().SetJPEGEngine(ieenDLL);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Read(Data, Size, false, false);
  Read(Data, Size, true, false);
  Read(Data, Size, false, true);
  if (Size >= 2 && (Data[0] == 'I' || Data[0] == 'M')) ReadTiff(Data, Size);
  Segments(Data, Size);
  return 0;
}
