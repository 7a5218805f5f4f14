// The PDF descriptor (codecs/ieformatdesc.h).
#include "codecs/ieformatdesc.h"
#include "codecs/pdf/iepdf.h"

namespace {

// Describes PDF as a readable, writable multi-page type whose stream test, IsPdfStream, answers
// false without the engine.
constexpr TIEFormatDescriptor kPdfFormats[] = {
    {.FileType = ftPDF, .Name = "PDF", .FullName = "Adobe PDF", .Extensions = "PDF", .SaveMasks = "*.PDF;*.PDFA;*.EPDF",
     .Readable = true, .Writable = true, .ListOrder = 190,
     .DetectOrder = 710, .Detect = IEDetectWith<&IsPdfStream, ftPDF>, .MultiPage = true},
};

}  // namespace

// The span views static storage.
std::span<const TIEFormatDescriptor> IEPdfFormats() { return kPdfFormats; }
