// Start-up wiring of the system imaging component's reader and writer into
// the codec entry table.
#include "codecs/wic/iewic.h"
#include "record/iecodecs.h"
#include "record/ielimits.h"
#include "platform/imaging/rawframe.h"
#include "platform/imaging/wicraw.h"

extern "C" {
// Referenced by the link options of lmr_image (codecs/wic/CMakeLists.txt).
extern const int lmr_wic_codecs_anchor;
const int lmr_wic_codecs_anchor = 1;
}

namespace {

struct TWicCodecRegistration {
  TWicCodecRegistration() {
    IECodecs.IsWicAvailable = &IsWicAvailable;
    IECodecs.IsWicFormatStream = &IsWicFormatStream;
    IECodecs.ReadWicStream = &ReadWicStream;
    IECodecs.WriteWicStream = &WriteWicStream;
    IECodecs.WicFileFrameCount = &WicFileFrameCount;
    IECodecs.WicStreamFrameCount = &WicStreamFrameCount;
    // The component stands below the library: it gets the library's limits
    // record and TIFF directory reader handed down.
    lmr::imaging::UseLimits(&IELimits());
    lmr::imaging::SetTiffQueryReaderFactory(&lmr::imaging::MakeLibraryTiffQueryReader);
  }
};

const TWicCodecRegistration Registration;

}  // namespace
