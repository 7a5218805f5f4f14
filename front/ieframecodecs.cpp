// The front's codec record, bound to the codecs (ieframecodecs.h).
#include "front/ieframecodecs.h"

#include "codecs/camera/iecrw.h"
#include "codecs/coders/iej2k.h"
#include "codecs/coders/jpegfilt.h"
#include "codecs/psd/iepsd.h"
#include "codecs/raster/giffilter.h"
#include "codecs/raster/pngfilt.h"
#include "codecs/tiffjpeg/tiffhandler.h"
#include "codecs/tiffjpeg/tiffilt.h"
#include "codecs/tiffjpeg/tiffilt_write.h"

TIEFrameCodecs IERealFrameCodecs() {
  return {.ReadTiffStream = &ReadTiffStreamEntry,
          .WriteTiffStream = &WriteTiffStream,
          .ReadJpegStream = &ReadJpegStream,
          .WriteJpegStream = &WriteJpegStream,
          .ReadPngStream = &ReadPngStream,
          .ReadJ2000Stream = &ReadJ2000Stream,
          .WriteJ2000Stream = &WriteJ2000Stream,
          .ReadGifStream = &ReadGifStream,
          .InsertGifFile = &InsertGifFile,
          .GifDeleteFrame = &GifDeleteFrame,
          .GifWriteLoopExtension =
              [](const std::string& FileName, int32_t LoopCount, int32_t Width, int32_t Height) {
                GifWriteLoopExtension(FileName, uint16_t(LoopCount), Width, Height);
              },
          .ReadPsdStream = &ReadPsdStream,
          .WritePsdStream = &WritePsdStream,
          .DeleteTiffPage = &DeleteTiffPage,
          .LoadJpegFromCrw = &LoadJpegFromCrw,
          .DescribedWrite = nullptr};
}

TIEFrameCodecs& IEFrameCodecs() {
  static TIEFrameCodecs Codecs = IERealFrameCodecs();
  return Codecs;
}
