// Start-up wiring of the PSD codec: the codec entry table, the component's
// PSD load and the writer's source of layers.
#include "codecs/psd/iepsd.h"
#include "front/deroririo.h"
#include "record/iecodecs.h"

extern "C" {
// Referenced by the link options of lmr_image (codecs/psd/CMakeLists.txt).
extern const int lmr_psd_codecs_anchor;
const int lmr_psd_codecs_anchor = 1;
}

namespace {

struct TPsdCodecRegistration {
  TPsdCodecRegistration() {
    IECodecs.IsPsdStream = &IsPsdStream;
    IECodecs.ReadPsdStream = &ReadPsdStream;
    IECodecs.WritePsdStream = &WritePsdStream;
    IELoadHooks().LoadPSD = &LoadPsdIntoComponent;
    TDerorIrIO::SaveHooks().PsdFromView = &PsdFromView;
  }
};

const TPsdCodecRegistration Registration;

}  // namespace
