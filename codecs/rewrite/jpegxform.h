// Lossless JPEG transforms: turning and mirroring the DCT coefficients of a
// JPEG through the codec library, so no block is quantized again.
//
// One stream core does the work; the other entry points wrap it as a Boolean
// stream call, a file-to-file call and an in-place call. Every change of an
// existing file goes through AtomicWriteFile: the original keeps its name,
// content and mode until the new content is on disk, and is left
// byte-identical on any failure.
//
// Transform codes (the codec library's): 1 none, 2 mirror left to right,
// 3 upside down, 4 transpose, 5 transverse, 6 turn 90 degrees clockwise,
// 7 turn 180 degrees, 8 turn 90 degrees anticlockwise. Edge blocks that
// cannot move losslessly are dropped (as jpegtran -trim does).
//
// EXIF orientation: the result as shown is the request applied to the
// original as shown. With RefreshExif one lossless step applies the file's
// orientation and then the request, the orientation becomes 1 (code 1 keeps
// it), a missing EXIF thumbnail is made (at most 160 x 160) and the EXIF
// pixel size follows the new image. Without it the pixels get the request and
// the orientation tag becomes T o T^-1, so the picture still shows as asked.
// Either way the EXIF thumbnail turns with the pixels (losslessly where its
// size allows, else through its pixels) and keeps its other rows, and the
// EXIF pixel size follows the new image.
//
// What follows the first image's end is carried: the images a multi-picture
// index (APP2 "MPF") lists take the same transform as the first one and the
// index points at their new places and sizes; other data (a camera's
// preview, a trailer) stay byte for byte. An index that points at no image
// fails the transform. Edge rows or columns dropped are reported as
// warnings.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/rewrite/transformcodes.h"
#include "platform/bitmap/iebitmap.h"

class TStream;
struct TProgressRec;

// A crop rectangle with inclusive corners; all zero means no crop. The codec
// library does not crop, so any other rectangle fails the transform.
struct TIECropRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool IsEmpty() const { return Left == 0 && Top == 0 && Right == 0 && Bottom == 0; }
};

// The core: transforms the JPEG found within the first 150 bytes of
// SourceStream's position into DestStream (at its position). Failure: the
// aborting flag of Progress is set with the reason; what DestStream then holds
// is not defined. CopyOption: 0 no extra markers, 1 comments, 2 all APPn and
// comment segments.
void JpegTransformStreamEx(TStream& SourceStream, TStream& DestStream, TProgressRec& Progress, int32_t Transform,
                           bool ForceGrayscale, int32_t CopyOption, const TIECropRect& CropRect, bool RefreshExif);

// The core as a Boolean call; Reason (when given) receives why it failed,
// Warnings (when given) what a success left out (edge rows or columns
// dropped, a thumbnail that could not be turned), one text each.
bool JpegTransformStream(TStream& SourceStream, TStream& DestStream, int32_t Transform, bool ForceGrayscale,
                         int32_t CopyOption, const TIECropRect& CropRect, bool RefreshExif,
                         std::string* Reason = nullptr, std::vector<std::string>* Warnings = nullptr);

// The file-level transforms (through the rewrite frame of the front) are in
// front/jpegxformfile.h.

// The orientation arithmetic (JpegOrientationTransform, JpegComposeTransforms,
// ...) is in codecs/rewrite/transformcodes.h, which the rewrite check shares.
