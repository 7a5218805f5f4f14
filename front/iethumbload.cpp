// Scaled loads of images held in streams, for thumbnails.
#include "front/iethumbload.h"

#include <algorithm>
#include <cmath>

#include "front/deroririo.h"
#include "front/ieregistry.h"

bool LoadStreamForDisplay(TDerorIrIO& IO, TStream& Stream, int32_t FileType, int32_t MaxWidth, int32_t MaxHeight,
                          bool AutoAdjustOrientation, int32_t ImageIndex) {
  try {
    TIOParams& P = IO.Params();
    P.OptimizeLoadingParams(MaxWidth, MaxHeight, true);
    P.SetEnableAdjustOrientation(AutoAdjustOrientation);
    if (FileType == 0) {
      int64_t Pos = Stream.Position();
      FileType = DetectStreamFormat(Stream);
      Stream.SetPosition(Pos);
      if (FileType == 0) throw EIEException("Unknown File Type");
    }
    if (ImageIndex != -1) P.SetImageIndex(ImageIndex);
    return IO.LoadFromStream(Stream, FileType);
  } catch (...) {
    return false;
  }
}

bool LoadScaledImageFromStream(TIEBitmap& Bitmap, TStream& Stream, int32_t FileType, int32_t MaxWidth,
                               int32_t MaxHeight, bool AutoAdjustOrientation, TIOParams* IOParams,
                               int32_t ImageIndex) {
  try {
    if (FileType == 0) {
      int64_t Pos = Stream.Position();
      FileType = DetectStreamFormat(Stream);
      Stream.SetPosition(Pos);
    }
    auto IO = TDerorIrIO::CreateFromBitmap(Bitmap);
    IO->WicFastLoading = true;
    if (IOParams != nullptr) IO->Params().Assign(*IOParams);
    bool Result;
    if (ImageIndex > 0)
      Result = LoadStreamForDisplay(*IO, Stream, FileType, -1, -1, AutoAdjustOrientation, ImageIndex);
    else
      Result = LoadStreamForDisplay(*IO, Stream, FileType, MaxWidth, MaxHeight, AutoAdjustOrientation, -1);
    if (IOParams != nullptr) IOParams->Assign(IO->Params());
    return Result;
  } catch (...) {
    return false;
  }
}

bool LoadScaledImageFromStream(TIEBitmap& Bitmap, TStream& Stream, int32_t FileType, int32_t MaxWidth,
                               int32_t MaxHeight, bool AutoAdjustOrientation, TIOParams* IOParams) {
  return LoadScaledImageFromStream(Bitmap, Stream, FileType, MaxWidth, MaxHeight, AutoAdjustOrientation, IOParams, 0);
}

bool ThumbnailCoversBox(int32_t PicW, int32_t PicH, int32_t ImageW, int32_t ImageH, int32_t BoxW, int32_t BoxH) {
  if (ImageW <= 0 || ImageH <= 0 || BoxW <= 0 || BoxH <= 0) return true;
  if ((PicW >= PicH) != (ImageW >= ImageH)) std::swap(ImageW, ImageH);
  const double F = std::min({double(BoxW) / ImageW, double(BoxH) / ImageH, 1.0});
  const int64_t FitW = std::max<int64_t>(1, std::llround(ImageW * F));
  const int64_t FitH = std::max<int64_t>(1, std::llround(ImageH * F));
  return int64_t(PicW) + 1 >= FitW && int64_t(PicH) + 1 >= FitH;
}
