// The front's codec record, bound to the codecs (ieframecodecs.h).
#include "front/ieframecodecs.h"

#include "codecs/camera/iecrw.h"
#include "codecs/psd/iepsd.h"
#include "codecs/raster/giffilter.h"
#include "codecs/tiff/tiffhandler.h"
#include "front/ieinit.h"

TIEFrameCodecs IERealFrameCodecs() {
  return {.ReadGifStream = &ReadGifStream,
          .InsertGifFile = &InsertGifFile,
          .GifDeleteFrame = &GifDeleteFrame,
          .GifWriteLoopExtension =
              [](const std::string& FileName, int32_t LoopCount, int32_t Width, int32_t Height) {
                // The slot takes a 32-bit count and the codec a 16-bit one, hence the wrapper;
                // only the low 16 bits pass.
                GifWriteLoopExtension(FileName, uint16_t(LoopCount), Width, Height);
              },
          .ReadPsdStream = &ReadPsdStream,
          .WritePsdStream = &WritePsdStream,
          .DeleteTiffPage = &DeleteTiffPage,
          .LoadJpegFromCrw = &LoadJpegFromCrw,
          .DescribedWrite = nullptr};
}

// Built on the first call and returned by reference, so an assignment through it changes what
// later callers get.
TIEFrameCodecs& IEFrameCodecs() {
  static TIEFrameCodecs Codecs = IERealFrameCodecs();
  return Codecs;
}

TIEFrameCodecsScope::TIEFrameCodecsScope() : fSaved(IEFrameCodecs()) {
  IEInitialiseImageLibrary();
  fSavedTable = IECodecs;
}

TIEFrameCodecsScope::~TIEFrameCodecsScope() {
  // Whole records are copied back, undoing every entry changed within the scope; nested scopes
  // must therefore end in reverse order.
  IEFrameCodecs() = fSaved;
  IECodecs = fSavedTable;
}
