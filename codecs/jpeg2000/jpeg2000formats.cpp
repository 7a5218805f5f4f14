// The JPEG 2000 descriptors, file and code stream (codecs/ieformatdesc.h).
#include "codecs/ieformatdesc.h"
#include "codecs/jpeg2000/iej2k.h"
#include "record/ioparams.h"

namespace {

// The colour space value picks the name, so the order of the list has to match the values of
// J2000_ColorSpace.
std::string DetailJ2000(const TIOParams& P) {
  static const char* const kColorSpace[] = {"Gray Scale", "RGB", "YCbCr"};
  return IEPickName(kColorSpace, P.J2000_ColorSpace);
}

// Both entries share the preview page and DetailJ2000. What tells them apart on detection is the
// content test bound into Detect, paired with the file type it stands for.
constexpr TIEFormatDescriptor kJpeg2000Formats[] = {
    {.FileType = ftJP2, .Name = "JPEG 2000", .FullName = "JPEG2000", .Extensions = "JP2", .SaveMasks = "*.JP2",
     .DialogPage = PreviewParamsBit(ppJ2000), .Readable = true, .Writable = true, .ListOrder = 160,
     .Alias = {"JPEG2000 Extended", "JPF"}, .DetectOrder = 330, .Detect = IEDetectWith<&IsJp2Stream, ftJP2>,
     .Detail = DetailJ2000},
    {.FileType = ftJ2K, .Name = "JPEG 2000 code stream", .FullName = "JPEG2000 Code Stream",
     .Extensions = "J2K;JPC;J2C", .SaveMasks = "*.J2K;*.JPC;*.J2C", .DialogPage = PreviewParamsBit(ppJ2000),
     .Readable = true, .Writable = true, .ListOrder = 170,
     .DetectOrder = 335, .Detect = IEDetectWith<&IsJ2kStream, ftJ2K>, .Detail = DetailJ2000},
};

}  // namespace

// The span views the constexpr table above, which lives as long as the program, so callers may
// keep it.
std::span<const TIEFormatDescriptor> IEJpeg2000Formats() { return kJpeg2000Formats; }
