// Scaled loads of images held in streams, for thumbnails.
#include "front/iethumbload.h"

#include <algorithm>
#include <cmath>

#include "front/deroririo.h"
#include "front/ieregistry.h"
#include "record/ioparams.h"

bool LoadStreamForDisplay(TDerorIrIO& IO, TStream& Stream, int32_t FileType, int32_t MaxWidth, int32_t MaxHeight,
                          bool AutoAdjustOrientation, int32_t ImageIndex) {
  try {
    TIOParams& P = IO.Params();
    // P refers to IO's own parameters, so these settings stay in IO after the call.
    P.OptimizeLoadingParams(MaxWidth, MaxHeight, true);
    P.SetEnableAdjustOrientation(AutoAdjustOrientation);
    if (FileType == 0) {
      // Detection may move the stream, so the position is put back for the load to start at the
      // image's first byte.
      int64_t Pos = Stream.Position();
      FileType = DetectStreamFormat(Stream);
      Stream.SetPosition(Pos);
      // Caught by the handler below, so the caller sees false.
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
    // Copied before the load, so the size and orientation settings made in LoadStreamForDisplay
    // override the caller's.
    if (IOParams != nullptr) IO->Params().Assign(*IOParams);
    bool Result;
    // An index of 0 or less is passed on as -1, which leaves the page chosen in the parameters
    // alone.
    if (ImageIndex > 0)
      Result = LoadStreamForDisplay(*IO, Stream, FileType, -1, -1, AutoAdjustOrientation, ImageIndex);
    else
      Result = LoadStreamForDisplay(*IO, Stream, FileType, MaxWidth, MaxHeight, AutoAdjustOrientation, -1);
    // Also reached when the load returned false, because LoadStreamForDisplay turns exceptions
    // into that result; the caller's parameters are overwritten then too.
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
