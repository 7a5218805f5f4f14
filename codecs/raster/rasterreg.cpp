// Start-up wiring of the raster codecs: the codec entry table, the GIF frame
// composition of the GIF load, and the colour reductions of TIEBitmap.
//
// The image library is a static archive; the linker keeps this object
// because the CMake target asks for the anchor symbol below, and with it the
// codec objects it refers to.
#include "codecs/raster/bmpfilt.h"
#include "codecs/raster/giffilter.h"
#include "codecs/raster/giflzw.h"
#include "codecs/raster/ieico.h"
#include "codecs/raster/iebmpraw.h"
#include "codecs/raster/iepnm.h"
#include "codecs/raster/ietgafil.h"
#include "codecs/raster/iewbmp.h"
#include "codecs/raster/neurquant.h"
#include "codecs/raster/pcxfilter.h"
#include "codecs/raster/pngfilt.h"
#include "front/deroririo.h"
#include "record/iecodecs.h"
#include "front/iegifcompose.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "platform/bitmap/ieiconreader.h"

extern "C" {
// Referenced by the link options of lmr_image (codecs/raster/CMakeLists.txt).
extern const int lmr_raster_codecs_anchor;
const int lmr_raster_codecs_anchor = 1;
}

namespace {

// The icon reader handed down to the shell's icon handles.
bool ReadIconToBitmap(TStream& Stream, TIEBitmap& Bitmap, uint8_t PaddedIconMode) {
  std::atomic<bool> Aborting{false};
  TProgressRec Progress = TProgressRec::Silent(&Aborting);
  Bitmap.RemoveAlphaChannel(false);
  TIOParams Params;
  TIEMaskPtr Mask;
  ReadIcoStream(Stream, Bitmap, Params, false, Progress, Mask, false, PaddedIconMode);
  const bool Result = !Aborting.load();
  if (Mask) Bitmap.CopyFromTIEMask(*Mask);
  return Result;
}

struct TRasterCodecsRegistration {
  TRasterCodecsRegistration() {
    IECodecs.ReadBmpStream = &ReadBmpStream;
    IECodecs.WriteBmpStream = &WriteBmpStream;
    IECodecs.ReadGifStream = &ReadGifStream;
    IECodecs.WriteGifStream = &WriteGifStream;
    IECodecs.InsertGifStream = [](TStream& S, TIEBitmap& B, TIOParams& P, TProgressRec& Pr) {
      InsertGifStream(S, B, P, Pr);
    };
    IECodecs.InsertGifFile = &InsertGifFile;
    IECodecs.GifDeleteFrame = &GifDeleteFrame;
    IECodecs.ReadPngStream = &ReadPngStream;
    IECodecs.WritePngStream = &WritePngStream;
    IECodecs.IsPngStream = &IsPngStream;
    IECodecs.GifWriteLoopExtension = [](const std::string& FileName, int32_t LoopCount, int32_t Width, int32_t Height) {
      GifWriteLoopExtension(FileName, uint16_t(LoopCount), Width, Height);
    };
    IECodecs.IsIcoStream = &IsIcoStream;
    IECodecs.IsCurStream = &IsCurStream;
    IECodecs.IcoImageCount = &IcoImageCount;
    IECodecs.CurImageCount = &CurImageCount;
    IECodecs.ReadIcoStream = &ReadIcoStream;
    IECodecs.ReadCurStream = &ReadCurStream;
    IECodecs.WriteIcoStream = &WriteIcoStream;
    IECodecs.WriteMultiIcoStream = &WriteMultiIcoStream;
    IECodecs.IsTgaStream = &IsTgaStream;
    IECodecs.ReadTgaStream = &ReadTgaStream;
    IECodecs.WriteTgaStream = &WriteTgaStream;
    IECodecs.ReadPcxStream = &ReadPcxStream;
    IECodecs.WritePcxStream = &WritePcxStream;
    IECodecs.IsDcxStream = &IsDcxStream;
    IECodecs.DcxImageCount = &DcxImageCount;
    IECodecs.ReadDcxStream = &ReadDcxStream;
    IECodecs.WriteDcxStream = &WriteDcxStream;
    IECodecs.IsPxmStream = &IsPxmStream;
    IECodecs.ReadPxmStream = &ReadPxmStream;
    IECodecs.WritePxmStream = &WritePxmStream;
    IECodecs.ReadWbmpStream = &ReadWbmpStream;
    IECodecs.WriteWbmpStream = &WriteWbmpStream;
    IECodecs.ReadBmpRawStream = &ReadBmpRawStream;
    IECodecs.WriteBmpRawStream = &WriteBmpRawStream;
    IEDefGIF_LZWDecompFunc = &GifLzwDecompress;
    IEDefGIF_LZWCompFunc = &GifLzwCompress;
    IELoadHooks().ComposeGifFrame = &IEComposeGifFrame;
    IESetColorReduction(&IEQuantizerColorReduction);
    IESetBlackWhiteReduction(&IEDitherBlackWhiteReduction);
    IESetIconStreamReader(&ReadIconToBitmap);
  }
};

const TRasterCodecsRegistration Registration;

}  // namespace
