// Lossless JPEG transforms of whole files.
#include "front/jpegxformfile.h"

#include "front/ieinject.h"
#include "record/ielimits.h"
#include "platform/rtl/rtlstreams.h"

namespace {

// One lossless transform from Source into Dest through the rewrite check.
bool TransformThroughCheck(const std::string& Source, const std::string& Dest, int32_t Transform,
                           bool ForceGrayscale, int32_t CopyOption, const TIECropRect& CropRect, bool RefreshExif,
                           bool AllowReadOnly, std::string* Reason, std::vector<std::string>* Warnings) {
  TIERewriteOptions O;
  O.AllowReadOnly = AllowReadOnly;
  // With ForceGrayscale the check is given transform 0, while JpegTransformStream below still
  // receives the real Transform.
  O.Check = TIERewriteCheck::LosslessJpeg(ForceGrayscale ? 0 : Transform, CopyOption);
  // Notes are gathered locally and handed over only on success. After a failure the caller's
  // vector is emptied, so it shows neither partial notes nor those of an earlier call.
  std::vector<std::string> Notes;
  const bool Ok = IERewriteFile(
      Source, Dest,
      [&](TStream& In, TStream& Out, std::string& Why) {
        return JpegTransformStream(In, Out, Transform, ForceGrayscale, CopyOption, CropRect, RefreshExif, &Why,
                                   &Notes);
      },
      O, Reason);
  if (Warnings != nullptr) *Warnings = Ok ? Notes : std::vector<std::string>();
  return Ok;
}

}  // namespace

// Source and destination are named separately; the in-place variant below passes one name for
// both.
bool JpegTransformFile(const std::string& SourceFileName, const std::string& DestFileName, int32_t Transform,
                       bool ForceGrayscale, int32_t CopyOption, const TIECropRect& CropRect, bool RefreshExif,
                       std::string* Reason, std::vector<std::string>* Warnings) {
  // A new destination may replace a read-only one, as creating it would.
  return TransformThroughCheck(SourceFileName, DestFileName, Transform, ForceGrayscale, CopyOption, CropRect,
                               RefreshExif, true, Reason, Warnings);
}

// Here the file being replaced is the source itself, so the caller decides whether a read-only one
// may be overwritten.
bool JpegTransformFileInPlace(const std::string& FileName, int32_t Transform, bool ForceGrayscale,
                              int32_t CopyOption, const TIECropRect& CropRect, bool RefreshExif, bool AllowReadOnly,
                              std::string* Reason, std::vector<std::string>* Warnings) {
  return TransformThroughCheck(FileName, FileName, Transform, ForceGrayscale, CopyOption, CropRect, RefreshExif,
                               AllowReadOnly, Reason, Warnings);
}

bool JpegRotateFileLossless(const std::string& FileName, int32_t Angle, bool RefreshExif, std::string* Reason,
                            std::vector<std::string>* Warnings) {
  int32_t Code;
  // Each case pairs two names for the same turn, such as 90 and -270. Angles are not reduced: 0,
  // 360 and 450 are refused with a reason, before the file is touched.
  switch (Angle) {
    case 90: case -270: Code = 8; break;
    case -90: case 270: Code = 6; break;
    case 180: case -180: Code = 7; break;
    default:
      if (Reason != nullptr) *Reason = IEFormat("JPEG: a lossless rotation by %d degrees is not possible", int(Angle));
      return false;
  }
  // Uses a default crop rectangle, no greyscale and copy option 2, and does not allow read-only
  // files.
  return JpegTransformFileInPlace(FileName, Code, false, 2, TIECropRect(), RefreshExif, false, Reason, Warnings);
}

// Any direction other than fdVertical gives code 2. The remaining arguments match those of
// JpegRotateFileLossless, including the refusal of read-only files.
bool JpegFlipFileLossless(const std::string& FileName, TFlipDir Direction, bool RefreshExif, std::string* Reason,
                          std::vector<std::string>* Warnings) {
  return JpegTransformFileInPlace(FileName, Direction == fdVertical ? 3 : 2, false, 2, TIECropRect(), RefreshExif,
                                  false, Reason, Warnings);
}
