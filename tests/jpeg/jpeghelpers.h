// Helpers of the JPEG tests: fixtures made by cjpeg and ImageMagick, djpeg's
// decoding as the reference, and loads and saves through the codec as the
// front calls it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../raster/rasterhelpers.h"
#include "codecs/tiffjpeg/jpegfilt.h"
#include "imageio/params/ioparams.h"
#include "platform/rtl/rtlstreams.h"

namespace jpegtest {

using rastertest::FromBitmap;
using rastertest::SamePicture;
using rastertest::TRgba;
using rastertest::TSilentProgress;

// A P5 or P6 picture (maxval 255) as RGBA.
TRgba PnmToRgba(const std::string& Data);

// djpeg's decoding of File with the extra arguments (e.g. "-scale", "1/2").
TRgba Djpeg(const std::string& File, const std::vector<std::string>& Args = {});

// A photo-like test picture, written as binary PPM (or PGM with Grey).
void WritePicture(const std::string& Path, int W, int H, bool Grey = false);

// cjpeg of a test picture of W x H with the extra arguments; the file name.
std::string MakeJpeg(const lmrtest::TempDir& Dir, const std::string& Name, int W, int H,
                     const std::vector<std::string>& Args, bool Grey = false);

// A read through ReadJpegStream as the front's normal load calls it.
struct TJpegLoad {
  TIEBitmap Bitmap;
  TIOParams Params;
  TSilentProgress Progress;
  int32_t Rows = 0;
  bool Ok() const { return !Progress.Aborting; }
  const std::string& Reason() const { return Progress.Rec.Reason; }
  std::string Warnings() const;
};

// Options beyond the front's defaults.
struct TLoadOptions {
  TIOJPEGScale Scale = ioJPEG_FULLSIZE;
  bool Native = false;
  bool Preview = false;
  int32_t MaxRows = -1;
  TStream* Tables = nullptr;
};

void LoadJpeg(const std::vector<uint8_t>& Bytes, TJpegLoad& L, const TLoadOptions& O = {});
void LoadJpegFile(const std::string& File, TJpegLoad& L, const TLoadOptions& O = {});

// Writes B with P through WriteJpegStream; the bytes (empty when it failed).
std::vector<uint8_t> SaveJpeg(TIEBitmap& B, TIOParams& P, std::string* Reason = nullptr);

// A 24-bit test picture of W x H.
void FillPicture(TIEBitmap& B, int W, int H);

}  // namespace jpegtest
