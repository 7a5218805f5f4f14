// The JPEG descriptor (codecs/ieformatdesc.h). Its loads and saves are rows
// of the front's own (multi-picture JPEG, the metadata a Save carries).
#include "codecs/ieformatdesc.h"
#include "codecs/jpeg/jpegfilt.h"
#include "record/ioparams.h"

#include <cstring>

namespace {

// Whether the head begins as a container of its own: a TIFF header, an
// ISO media or QuickTime box, a Matroska or RIFF file. Such a file keeps its
// type when it is damaged, and the JPEG data it carries (a tile, a strip, a
// video's frame) are no JPEG file.
bool ContainerHead(TIEDetectHead& H) {
  if (!H.Header(12, 12)) return false;
  const uint8_t* B = H.Bytes;
  for (const char* Tiff : {"II*\0", "MM\0*", "II+\0", "MM\0+"})
    if (std::memcmp(B, Tiff, 4) == 0) return true;
  for (const char* Box : {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot"})
    if (std::memcmp(B + 4, Box, 4) == 0) return true;
  return std::memcmp(B, "\x1A\x45\xDF\xA3", 4) == 0 || std::memcmp(B, "RIFF", 4) == 0;
}

// A start of image within the first 150 bytes, unless the head carries a
// camera signature or begins as another container.
int32_t DetectJPEG(TIEDetectHead& H) {
  if (H.RawSignature() || ContainerHead(H)) return 0;
  H.Stream.SetPosition(H.Pos);
  const int64_t Soi = FindJpegSoi(H.Stream, true);
  H.Stream.SetPosition(H.Pos);
  return Soi != -1 ? ftJPEG : 0;
}

std::string DetailJPEG(const TIOParams& P) {
  static const char* const kColorSpace[] = {nullptr, "Gray Scale", "YCbCr", "CMYK", "YCbCrK"};
  return IEPickName(kColorSpace, P.JPEG_ColorSpace);
}

constexpr TIEFormatDescriptor kJpegFormats[] = {
    {.FileType = ftJPEG, .Name = "JPEG", .FullName = "JPEG Image", .Extensions = "JPEG;JPG;JPE;JIF;JFIF",
     .SaveMasks = "*.JPG;*.JPEG;*.JPE;*.JIF;*.JFIF", .DialogPage = PreviewParamsBit(ppJPEG), .Readable = true,
     .Writable = true, .ListOrder = 30, .Alias = {"Multi-Picture JPEG", "MPO"}, .DetectOrder = 500,
     .Detect = DetectJPEG, .Signatures = {{0, "\xFF\xD8\xFF", 3}}, .SignatureLoads = true, .StreamHeader = "JFIF",
     .Detail = DetailJPEG},
};

}  // namespace

std::span<const TIEFormatDescriptor> IEJpegFormats() { return kJpegFormats; }
