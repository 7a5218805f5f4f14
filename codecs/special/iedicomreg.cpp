// Start-up wiring of the DICOM codec: its entries in the codec table.
//
// The image library is a static archive; the linker keeps this object
// because the CMake target asks for the anchor symbol below, and with it the
// reader and writer it refers to.
#include "codecs/special/iedicomread.h"
#include "codecs/special/iedicomwrite.h"
#include "record/iecodecs.h"

extern "C" {
// Referenced by the link options of lmr_image (codecs/special/CMakeLists.txt).
extern const int lmr_dicom_codec_anchor;
const int lmr_dicom_codec_anchor = 1;
}

namespace {

struct TDicomCodecRegistration {
  TDicomCodecRegistration() {
    IECodecs.IsDicomStream = &IsDicomStream;
    IECodecs.ReadDicomStream = &ReadDicomStream;
    IECodecs.DicomImageCount = &DicomImageCount;
    IECodecs.DicomFileImageCount = &DicomFileImageCount;
    IECodecs.DicomWriteBegin = &DicomWriteBegin;
    IECodecs.DicomWriteImage = &DicomWriteImage;
    IECodecs.DicomWriteEnd = &DicomWriteEnd;
    IECodecs.DicomReplaceTags = &DicomReplaceTags;
  }
};

const TDicomCodecRegistration Registration;

}  // namespace
