// The PSD descriptor (codecs/ieformatdesc.h).
#include "codecs/ieformatdesc.h"
#include "codecs/psd/iepsd.h"

namespace {

// PSD and PSB share one entry because both start with "8BPS" and differ only in the version field
// after it.
constexpr TIEFormatDescriptor kPsdFormats[] = {
    {.FileType = ftPSD, .Name = "PSD", .FullName = "Photoshop PSD", .Extensions = "PSD;PSB", .SaveMasks = "*.PSD;*.PSB",
     .Readable = true, .Writable = true, .ListOrder = 220,
     .DetectOrder = 360, .Detect = IEDetectWith<&IsPsdStream, ftPSD>,
     .Signatures = {{0, "8BPS", 4}}, .SignatureLoads = true},
};

}  // namespace

// The span points into the static table, so it stays valid after return.
std::span<const TIEFormatDescriptor> IEPsdFormats() { return kPsdFormats; }
