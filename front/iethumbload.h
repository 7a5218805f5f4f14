// Decoding an image held in a stream for display, as small and as fast as the
// display size allows (embedded thumbnails, reduced decoding scales, the
// system imaging component for JPEG and PNG). Never raises: any failure
// gives false.
#pragma once

#include <cstdint>

#include "record/iethumbbox.h"  // ThumbnailCoversBox

class TStream;
class TIEBitmap;
class TIOParams;
class TDerorIrIO;

// Decodes Stream (FileType 0: detected) into Bitmap, tuned for MaxWidth x
// MaxHeight. IOParams, when given, is used for the load and receives the
// parameters of the loaded image. ImageIndex above 0 loads that frame at full
// size whatever the maximum size says.
bool LoadScaledImageFromStream(TIEBitmap& Bitmap, TStream& Stream, int32_t FileType, int32_t MaxWidth,
                               int32_t MaxHeight, bool AutoAdjustOrientation, TIOParams* IOParams);
bool LoadScaledImageFromStream(TIEBitmap& Bitmap, TStream& Stream, int32_t FileType, int32_t MaxWidth,
                               int32_t MaxHeight, bool AutoAdjustOrientation, TIOParams* IOParams,
                               int32_t ImageIndex);

// Loads Stream through IO for display within MaxWidth x MaxHeight (-1: full
// size); ImageIndex -1 keeps the parameters' page.
bool LoadStreamForDisplay(TDerorIrIO& IO, TStream& Stream, int32_t FileType, int32_t MaxWidth, int32_t MaxHeight,
                          bool AutoAdjustOrientation, int32_t ImageIndex);
