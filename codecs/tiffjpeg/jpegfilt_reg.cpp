// Start-up wiring of the JPEG codec: its entries in the codec table and the
// engine questions of the front.
//
// The image library is a static archive; the linker keeps this object
// because the CMake target asks for the anchor symbol below, and with it the
// codec objects it refers to.
#include "codecs/tiffjpeg/jpegfilt.h"
#include "front/deroririo.h"
#include "record/iecodecs.h"
#include "record/iesettings.h"

extern "C" {
// Referenced by the link options of lmr_image (codecs/tiffjpeg/CMakeLists.txt).
extern const int lmr_jpeg_codec_anchor;
const int lmr_jpeg_codec_anchor = 1;
}

namespace {

struct TJpegCodecRegistration {
  TJpegCodecRegistration() {
    IECodecs.FindJpegSoi = &FindJpegSoi;
    IECodecs.ReadJpegStream = &ReadJpegStream;
    IECodecs.WriteJpegStream = &WriteJpegStream;
    IECodecs.JpegReadDqtQualities = &JpegReadDqtQualities;
    IECodecs.JpegReplaceExif = &JpegReplaceExif;
    IELoadHooks().JpegEngineIsSystem = [] { return IEGetGlobalSettings().ActiveJPEGEngine() == ieenWIC; };
    TDerorIrIO::SaveHooks().J2000EngineIsDLL = [] { return IEGetGlobalSettings().ActiveJPEG2000Engine() == ieenDLL; };
  }
};

const TJpegCodecRegistration Registration;

}  // namespace
