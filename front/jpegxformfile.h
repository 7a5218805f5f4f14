// Lossless JPEG transforms of whole files: the stream transform of the JPEG
// codec (codecs/rewrite/jpegxform.h) run through the front's rewrite frame
// (front/ieinject.h), which checks the result and replaces the file
// atomically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/rewrite/jpegxform.h"

// From one file into another; the destination is replaced atomically (it may
// name the source). False, with the destination as it was, on any failure.
bool JpegTransformFile(const std::string& SourceFileName, const std::string& DestFileName, int32_t Transform,
                       bool ForceGrayscale, int32_t CopyOption, const TIECropRect& CropRect, bool RefreshExif,
                       std::string* Reason = nullptr, std::vector<std::string>* Warnings = nullptr);

// In place. A read-only file (no write bit in its mode, or not writable by
// this process) is refused unless AllowReadOnly; then its mode is kept.
bool JpegTransformFileInPlace(const std::string& FileName, int32_t Transform, bool ForceGrayscale,
                              int32_t CopyOption, const TIECropRect& CropRect, bool RefreshExif, bool AllowReadOnly,
                              std::string* Reason = nullptr, std::vector<std::string>* Warnings = nullptr);

// Angle in degrees, positive anticlockwise: 90 and -270 give code 8, -90 and
// 270 code 6, 180 and -180 code 7. Any other angle: false, file untouched.
bool JpegRotateFileLossless(const std::string& FileName, int32_t Angle, bool RefreshExif,
                            std::string* Reason = nullptr, std::vector<std::string>* Warnings = nullptr);

// fdVertical turns the picture upside down (code 3); any other direction
// mirrors it left to right (code 2).
bool JpegFlipFileLossless(const std::string& FileName, TFlipDir Direction, bool RefreshExif,
                          std::string* Reason = nullptr, std::vector<std::string>* Warnings = nullptr);
