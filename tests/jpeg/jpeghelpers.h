// Helpers of the JPEG tests: fixtures made by cjpeg and ImageMagick, djpeg's
// decoding as the reference, and loads and saves through the codec as the
// front calls it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../dicom/dicomhelpers.h"
#include "../raster/rasterhelpers.h"
#include "codecs/jpeg/jpegfilt.h"
#include "record/ioparams.h"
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

// The largest difference of the colour channels of two pictures (256 when
// their sizes differ).
int MaxDiff(const TRgba& A, const TRgba& B);

// A 24-bit test picture of W x H.
void FillPicture(TIEBitmap& B, int W, int H);

// A load through the input/output front (detection by content), as the
// program's windows load a file; Native asks for the native pixel format.
struct TFrontLoad {
  TIEBitmap Bitmap;
  bool Ok = false;
  std::string Error;
  std::string Warnings;  // one per line
  int32_t FileType = 0;
  int32_t BitsPerSample = 0;
};
void LoadThroughFront(const std::string& File, TFrontLoad& L, bool Native = false);

// A native DICOM image of 37 x 23 pixels (edges inside the JPEG blocks) of
// Spp samples (1 grey, 3 RGB) for dicomtest::MakeDicom.
dicomtest::TFixture DicomImage(int Spp, int BitsAllocated, int BitsStored);

// The JPEG datastream of the one frame of a DICOM file with encapsulated
// pixel data (dcmdump +W writes each item: the offset table, then the
// fragment).
std::vector<uint8_t> DicomJpegFrame(const lmrtest::TempDir& Dir, const std::string& Dcm);
// The samples of a DICOM file as dcmdjpeg decodes them (16-bit little-endian
// words when Wide, else bytes).
std::vector<uint32_t> DcmtkDecodedSamples(const lmrtest::TempDir& Dir, const std::string& Dcm, bool Wide);

}  // namespace jpegtest
