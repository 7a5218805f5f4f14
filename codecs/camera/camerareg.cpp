// Start-up wiring of the camera RAW, CRW and JPEG 2000 codecs into the codec
// entry table. Linked because the CMake target asks for the anchor below.
#include "codecs/camera/iecameraraw.h"
#include "codecs/camera/iecrw.h"
#include "codecs/camera/iej2k.h"
#include "record/iecodecs.h"

extern "C" {
// Referenced by the link options of lmr_image (codecs/camera/CMakeLists.txt).
extern const int lmr_camera_codecs_anchor;
const int lmr_camera_codecs_anchor = 1;
}

namespace {

struct TCameraCodecsRegistration {
  TCameraCodecsRegistration() {
    IECodecs.IsJp2Stream = &IsJp2Stream;
    IECodecs.IsJ2kStream = &IsJ2kStream;
    IECodecs.ReadJ2000Stream = &ReadJ2000Stream;
    IECodecs.WriteJ2000Stream = &WriteJ2000Stream;
    IECodecs.IsCameraRawStream = &IsCameraRawStream;
    IECodecs.ReadCameraRawStream = &ReadCameraRawStream;
    IECodecs.LoadJpegFromCrw = &LoadJpegFromCrw;
  }
};

const TCameraCodecsRegistration Registration;

}  // namespace
