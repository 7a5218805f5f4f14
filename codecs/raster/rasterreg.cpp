// The raster codecs' entries of the codec table (codecs/iecodecreg.h), the
// GIF LZW routines as the library's defaults, and the colour reductions and
// icon reader of the bitmap layer.
#include "codecs/iecodecreg.h"
#include "codecs/raster/bmpfilt.h"
#include "codecs/raster/giffilter.h"
#include "codecs/raster/giflzw.h"
#include "codecs/raster/ieico.h"
#include "codecs/coders/neurquant.h"
#include "codecs/raster/pngfilt.h"
#include "record/iecodecs.h"
#include "record/iesettings.h"
#include "record/ioparams.h"
#include "platform/bitmap/ieiconreader.h"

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

}  // namespace

void IERegisterRasterCodecs(TIECodecTable& Table) {
  Table.ReadBmpStream = &ReadBmpStream;
  Table.WriteBmpStream = &WriteBmpStream;
  Table.ReadPngStream = &ReadPngStream;
  IEDefGIF_LZWDecompFunc = &GifLzwDecompress;
  IEDefGIF_LZWCompFunc = &GifLzwCompress;
  IESetColorReduction(&IEQuantizerColorReduction);
  IESetBlackWhiteReduction(&IEDitherBlackWhiteReduction);
  IESetIconStreamReader(&ReadIconToBitmap);
}
