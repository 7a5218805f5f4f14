// The TIFF descriptor (codecs/ieformatdesc.h). Its loads and saves are rows
// of the front's own (page counts, the metadata a Save carries).
#include "codecs/ieformatdesc.h"
#include "codecs/tiff/tiffilt.h"
#include "record/ioparams.h"

namespace {

// A TIFF that is not a camera's TIFF; with the camera signatures in its
// header a camera file.
int32_t DetectTIFF(TIEDetectHead& H) {
  const bool Raw = H.RawSignature();
  if (H.Test(&IsTiffStream) && !H.Test(&IsTiffCameraRawStream)) return Raw ? ftRAW : ftTIFF;
  return 0;
}

std::string DetailTIFF(const TIOParams& P) {
  static const char* const kCompression[] = {"Uncompressed", "Huffman", "Group 3 Fax", "Group 3 Fax 2D",
                                             "Group 4 Fax", "LZW", "Jpeg v5", "Jpeg", "PackBits RLE", "ZIP",
                                             "Deflate"};
  return IEPickName(kCompression, P.TIFF_Compression);
}

constexpr TIEFormatDescriptor kTiffFormats[] = {
    {.FileType = ftTIFF, .Name = "TIFF", .FullName = "TIFF Image", .Extensions = "TIFF;TIF;FAX;G3N;G3F;XIF",
     .SaveMasks = "*.TIF;*.TIFF;*.FAX;*.G3F;*.G3N", .DialogPage = PreviewParamsBit(ppTIFF), .Readable = true,
     .Writable = true, .ListOrder = 10, .DetectOrder = 210, .Detect = DetectTIFF,
     .Signatures = {{0, "II*\0", 4}, {0, "MM\0*", 4}, {0, "II+\0", 4}, {0, "MM\0+", 4}}, .SignatureLoads = true,
     .StreamHeader = "TIFF", .MultiPage = true, .Detail = DetailTIFF},
};

}  // namespace

std::span<const TIEFormatDescriptor> IETiffFormats() { return kTiffFormats; }
