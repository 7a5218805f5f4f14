// The DICOM descriptor (codecs/ieformatdesc.h).
#include "codecs/ieformatdesc.h"
#include "codecs/dicom/iedicomread.h"

namespace {

// Describes the DICOM format in one constant table entry and adapts its read request to
// ReadDicomStream. Problems are reported through R.Progress, so the adapter returns 0 even after a
// failed read; IEDicomFormats hands the table out as a span.
int32_t ReadDICOM(TIEFormatRead& R) {
  ReadDicomStream(R.Stream, R.Params, R.Bitmap, R.Progress, R.Preview);
  return 0;
}

constexpr TIEFormatDescriptor kDicomFormats[] = {
    {.FileType = ftDICOM, .Name = "DICOM", .FullName = "DICOM Medical Image", .Extensions = "DICOM;DCM;DIC;V2",
     .SaveMasks = "*.DCM;*.DIC;*.DICOM;*.V2", .Readable = true, .Writable = true, .ListOrder = 100,
     .DetectOrder = 305, .Detect = IEDetectWith<&IsDicomStream, ftDICOM>,
     .Signatures = {{128, "DICM", 4}}, .SignatureLoads = true, .HasReader = IEAlways,
     .Read = ReadDICOM, .MultiPage = true, .NoDefaultDPI = true, .NoAdjustDPI = true},
};

}  // namespace

std::span<const TIEFormatDescriptor> IEDicomFormats() { return kDicomFormats; }
