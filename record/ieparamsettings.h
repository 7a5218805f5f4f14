// The image library's global settings that the parameter records read: the
// default resolution, the thumbnail size and the TIOParamDefaults record that
// SetDefaultParams and OptimizeLoadingParams take their defaults from.
#pragma once

#include <cstdint>

#include "record/ioparamtypes.h"

struct TIOParamDefaults {
  bool EnableAdjustOrientation = false;
  bool RAW_AutoAdjustColors = false;
  bool RAW_HalfSize = false;
  bool RAW_GetEmbeddedJpeg = false;
  int32_t RAW_EmbeddedJpegMinWidth = 800;
  int32_t RAW_EmbeddedJpegMinHeight = 800;
  TIERAWEmbeddedJpegLoading RAW_EmbeddedJpegLoading = ierlDefault;
  TIERAWInterpolation RAW_Interpolation = ieRAWInterpolationLinear;
  bool RAW_QuickInterpolate = true;
  bool RAW_UseAutoWB = false;
  bool RAW_UseCameraWB = false;
  TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISLOW;
  int32_t JPEG_Quality = 80;
  TIOJPEGScale JPEG_Scale = ioJPEG_FULLSIZE;
  bool PSD_LoadLayers = false;
  TIEDicomRange DICOM_Range = iedrAdjust;
};

struct TIEParamsGlobalSettings {
  int32_t DefaultDPIX = 300;
  int32_t DefaultDPIY = 300;
  int32_t ThumbnailSize = 250;
  TIOParamDefaults IOParamDefaults;
};

// The process-wide settings object (created on first use). Like the image
// library's other global settings it is written at start-up and by the
// options dialogs on the main thread, and only read by loads.
TIEParamsGlobalSettings& IEParamsGlobalSettings();
