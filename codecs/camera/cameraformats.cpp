// The camera RAW descriptor (codecs/ieformatdesc.h).
#include "codecs/camera/iecameraraw.h"
#include "codecs/ieformatdesc.h"
#include "record/ioparams.h"

namespace {

// The camera's name without surrounding blanks and control characters; a
// name longer than 15 characters is left out, as the stored name may be
// garbage.
std::string DetailRAW(const TIOParams& P) {
  const std::string& Name = P.RAW_Camera;
  if (Name.size() > 15) return {};
  size_t a = 0, b = Name.size();
  while (a < b && (unsigned char)Name[a] <= ' ') ++a;
  while (b > a && (unsigned char)Name[b - 1] <= ' ') --b;
  return Name.substr(a, b - a);
}

const char kCameraMasks[] =
    "*.CRW;*.CR2;*.CR3;*.DNG;*.NEF;*.RAW;*.RAF;*.X3F;*.ORF;*.SRF;*.MRW;*.DCR;*.BAY;*.PEF;*.SR2;*.ARW;*.KDC;*.MEF;"
    "*.3FR;*.K25;*.ERF;*.CAM;*.CS1;*.DC2;*.DCS;*.FFF;*.MDC;*.MOS;*.NRW;*.PTX;*.PXN;*.RDC;*.RW2;*.RWL;*.IIQ;*.SRW";

constexpr TIEFormatDescriptor kCameraFormats[] = {
    {.FileType = ftRAW, .Name = "camera RAW", .FullName = "Camera Raw Image", .ExtensionMasks = kCameraMasks,
     .SaveMasks = kCameraMasks, .Readable = true, .ListOrder = 210, .DetectOrder = 700,
     .Detect = IEDetectWith<&IsCameraRawStream, ftRAW>, .HasReader = IEAlways,
     .Read = IEReadWith<&ReadCameraRawStream>, .FileBuffer = 65536, .Detail = DetailRAW},
};

}  // namespace

std::span<const TIEFormatDescriptor> IECameraFormats() { return kCameraFormats; }
