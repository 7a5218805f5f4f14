// Start-up wiring of the lossless JPEG transforms, the TIFF page deletion,
// the TIFF EXIF injection and the merge of EXIF changes into a JPEG's own
// block: their entries in the codec table.
//
// The image library is a static archive; the linker keeps this object because
// the CMake target asks for the anchor symbol below.
#include "codecs/tiffjpeg/jpegmetamerge.h"
#include "codecs/tiffjpeg/jpegxform.h"
#include "codecs/tiffjpeg/tiffhandler.h"
#include "record/iecodecs.h"

extern "C" {
// Referenced by the link options of lmr_image (codecs/tiffjpeg/CMakeLists.txt).
extern const int lmr_lossless_anchor;
const int lmr_lossless_anchor = 1;
}

namespace {

struct TLosslessRegistration {
  TLosslessRegistration() {
    IECodecs.JpegRotateFileLossless = [](const std::string& FileName, int32_t Angle, bool UpdateExif,
                                         std::string* Reason, std::vector<std::string>* Warnings) {
      return JpegRotateFileLossless(FileName, Angle, UpdateExif, Reason, Warnings);
    };
    IECodecs.JpegFlipFileLossless = [](const std::string& FileName, bool Vertical, bool UpdateExif,
                                       std::string* Reason, std::vector<std::string>* Warnings) {
      return JpegFlipFileLossless(FileName, Vertical ? fdVertical : fdHorizontal, UpdateExif, Reason, Warnings);
    };
    IECodecs.DeleteTiffPage = &DeleteTiffPage;
    IECodecs.InjectTiffExif = &InjectTiffExif;
    IECodecs.ExifThumbnailTags = &ExifThumbnailTags;
    IECodecs.MergeExifPayload = &MergeExifPayload;
  }
};

const TLosslessRegistration Registration;

}  // namespace
