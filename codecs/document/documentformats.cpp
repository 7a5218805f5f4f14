// The descriptors of PostScript, SVG and the layer and vector object files
// (codecs/ieformatdesc.h).
#include "codecs/document/ielayerfile.h"
#include "codecs/document/ievectorfile.h"
#include "codecs/ieformatdesc.h"

namespace {

// Describes five document formats as constant rows that callers reach through one accessor. The
// three readable formats pair a DetectOrder with a detector bound to their own file type;
// PostScript and SVG are write-only here and set neither. DetectOrder is independent of row order:
// layers, at 370, falls between vector objects at 365 and vector advanced at 375. Each extension
// appears twice, bare in Extensions and as a mask in SaveMasks, so a change must touch both.
constexpr TIEFormatDescriptor kDocumentFormats[] = {
    {.FileType = ftPS, .Name = "PostScript", .FullName = "PostScript", .Extensions = "PS;EPS",
     .SaveMasks = "*.PS;*.EPS", .Writable = true, .ListOrder = 180, .MultiPage = true},
    {.FileType = ftIEV, .Name = "vector objects", .FullName = "Vector Objects File", .Extensions = "IEV",
     .SaveMasks = "*.IEV", .Readable = true, .Writable = true, .ListOrder = 230, .DetectOrder = 365,
     .Detect = IEDetectWith<&IsVectorObjectsStream, ftIEV>},
    {.FileType = ftALL, .Name = "vector advanced", .FullName = "Vector Advanced File", .Extensions = "ALL",
     .SaveMasks = "*.ALL", .Readable = true, .Writable = true, .ListOrder = 240, .DetectOrder = 375,
     .Detect = IEDetectWith<&IsVectorAdvancedStream, ftALL>},
    {.FileType = ftLayers, .Name = "layers", .FullName = "DerorIr Layers", .Extensions = "IEN;DERORIR;LYR",
     .SaveMasks = "*.IEN;*.DERORIR;*.LYR", .Readable = true, .Writable = true, .ListOrder = 250,
     .DetectOrder = 370, .Detect = IEDetectWith<&IsLayersStream, ftLayers>},
    {.FileType = ftSVG, .Name = "SVG", .FullName = "Scalable Vector Graphics", .Extensions = "SVG",
     .SaveMasks = "*.SVG", .Writable = true, .ListOrder = 270},
};

}  // namespace

// The span views the static table without copying it, so it stays valid after the call, and its
// length follows the array when a row is added.
std::span<const TIEFormatDescriptor> IEDocumentFormats() { return kDocumentFormats; }
