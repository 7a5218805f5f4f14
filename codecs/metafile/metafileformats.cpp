// The metafile descriptors (codecs/ieformatdesc.h).
#include "codecs/ieformatdesc.h"
#include "codecs/metafile/iemetafile.h"

namespace {

// Ties each metafile type to its stream test through IEDetectWith; WMF carries the lower detection
// order (350 against 355), and neither entry sets Writable.
constexpr TIEFormatDescriptor kMetafileFormats[] = {
    {.FileType = ftWMF, .Name = "WMF", .FullName = "Windows Metafile", .Extensions = "WMF", .SaveMasks = "*.WMF",
     .Readable = true, .ListOrder = 110, .DetectOrder = 350, .Detect = IEDetectWith<&IsWmfStream, ftWMF>},
    {.FileType = ftEMF, .Name = "EMF", .FullName = "Enhanced Metafile", .Extensions = "EMF", .SaveMasks = "*.EMF",
     .Readable = true, .ListOrder = 120, .DetectOrder = 355, .Detect = IEDetectWith<&IsEmfStream, ftEMF>},
};

}  // namespace

// The span views a static table, so it may be kept for the program's life.
std::span<const TIEFormatDescriptor> IEMetafileFormats() { return kMetafileFormats; }
