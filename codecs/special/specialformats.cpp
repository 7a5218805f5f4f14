// The DICOM and metafile descriptors (codecs/ieformatdesc.h).
#include "codecs/ieformatdesc.h"
#include "codecs/special/iedicomread.h"
#include "codecs/special/iemetafile.h"

namespace {

// Adapts ReadDicomStream to the form the descriptor's Read expects; the fixed 0 says nothing about
// how the read went.
int32_t ReadDICOM(TIEFormatRead& R) {
  ReadDicomStream(R.Stream, R.Params, R.Bitmap, R.Progress, R.Preview);
  return 0;
}

// Only DICOM sets Read here. The metafile entries serve detection and listing, while their loading
// goes through the hooks iemetafile.cpp installs. Designated initialisers must keep the order in
// which the struct declares its fields.
constexpr TIEFormatDescriptor kSpecialFormats[] = {
    {.FileType = ftDICOM, .Name = "DICOM", .FullName = "DICOM Medical Image", .Extensions = "DICOM;DCM;DIC;V2",
     .SaveMasks = "*.DCM;*.DIC;*.DICOM;*.V2", .Readable = true, .Writable = true, .ListOrder = 100,
     .DetectOrder = 305, .Detect = IEDetectWith<&IsDicomStream, ftDICOM>,
     .Signatures = {{128, "DICM", 4}}, .SignatureLoads = true, .HasReader = IEAlways,
     .Read = ReadDICOM, .MultiPage = true, .NoDefaultDPI = true, .NoAdjustDPI = true},
    {.FileType = ftWMF, .Name = "WMF", .FullName = "Windows Metafile", .Extensions = "WMF", .SaveMasks = "*.WMF",
     .Readable = true, .ListOrder = 110, .DetectOrder = 350, .Detect = IEDetectWith<&IsWmfStream, ftWMF>},
    {.FileType = ftEMF, .Name = "EMF", .FullName = "Enhanced Metafile", .Extensions = "EMF", .SaveMasks = "*.EMF",
     .Readable = true, .ListOrder = 120, .DetectOrder = 355, .Detect = IEDetectWith<&IsEmfStream, ftEMF>},
};

}  // namespace

// The span stays valid for the whole run because the array has static storage.
std::span<const TIEFormatDescriptor> IESpecialFormats() { return kSpecialFormats; }
