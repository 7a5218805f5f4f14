// The descriptors of the formats the system imaging component reads and
// writes (codecs/ieformatdesc.h). The entries other than HD Photo's are
// asked last, and only while the settings' list of its types is not "-".
#include "codecs/ieformatdesc.h"
#include "codecs/wic/iewic.h"
#include "record/iesettings.h"

namespace {


template <int32_t Type>
int32_t DetectByComponent(TIEDetectHead& H) {
  if (IEGetGlobalSettings().GetWICFileTypes() == "-" || IECodecs.IsWicFormatStream == nullptr) return 0;
  H.Stream.SetPosition(H.Pos);
  const bool r = IECodecs.IsWicFormatStream(H.Stream, Type);
  H.Stream.SetPosition(H.Pos);
  return r ? Type : 0;
}

constexpr TIEFormatDescriptor kWicFormats[] = {
    {.FileType = ftHDP, .Name = "HD Photo", .FullName = "Microsoft HD Photo", .Extensions = "WDP;HDP;JXR",
     .SaveMasks = "*.WDP;*.JXR;*.HDP", .Readable = true, .Writable = true, .SystemImaging = true, .ListOrder = 260,
     .DetectOrder = 200, .Detect = IEDetectWith<&IsHdPhotoStream, ftHDP>, .MultiPage = true},
    {.FileType = ftDDS, .Name = "DDS", .FullName = "DirectDraw Surface", .Extensions = "DDS", .SaveMasks = "*.DDS",
     .Readable = true, .Writable = true, .SystemImaging = true, .ListOrder = 280, .DetectOrder = 800,
     .Detect = DetectByComponent<ftDDS>, .MultiPage = true},
    {.FileType = ftHEIF, .Name = "HEIF", .FullName = "High Efficiency Image File",
     .Extensions = "HEIC;HEIF;HEICS;AVCS;HEIFS;AVIF;AVIFS", .SaveMasks = "*.HEIC;*.HEIF;*.HEICS;*.AVCS;*.HEIFS",
     .Readable = true, .SystemImaging = true, .ListOrder = 290, .DetectOrder = 810,
     .Detect = DetectByComponent<ftHEIF>, .MultiPage = true},
    {.FileType = ftWEBP, .Name = "WebP", .FullName = "WebP", .Extensions = "WEBP", .SaveMasks = "*.WEBP",
     .Readable = true, .SystemImaging = true, .ListOrder = 300, .DetectOrder = 820,
     .Detect = DetectByComponent<ftWEBP>, .MultiPage = true},
    // The extensions follow the settings' list (IEWicExtensions).
    {.FileType = ftWIC, .Name = "system imaging", .FullName = "Other Windows Images", .Readable = true,
     .SystemImaging = true, .ListOrder = 310, .DetectOrder = 830, .Detect = DetectByComponent<ftWIC>,
     .MultiPage = true},
};

}  // namespace

std::span<const TIEFormatDescriptor> IEWicFormats() { return kWicFormats; }
