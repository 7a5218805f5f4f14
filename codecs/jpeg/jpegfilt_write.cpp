// JPEG writer: WriteJpegStream through TIELibJPEG.
#include <algorithm>
#include <memory>
#include <vector>

#include "codecs/jpeg/iejpeglib.h"
#include "codecs/jpeg/jpegfilt.h"
#include "record/iecodecs.h"
#include "record/ieiolib.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/iefiletypes.h"
#include "record/ieicc.h"
#include "record/ieparamsettings.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"

namespace {

// How a JPEG_ColorSpace is written: rows handed in, colour space coded.
struct TWriteMapping {
  int32_t Components;
  IEJ_COLOR_SPACE In;
  IEJ_COLOR_SPACE Coded;
};

// Colour rows go to the library in the bitmap's own order (blue, green,
// red), which it converts as such: no copy, and grey weighs the channels
// right.
TWriteMapping WriteMapping(TIOJPEGColorspace Cs) {
  switch (Cs) {
    case ioJPEG_RGB: return {3, IEJCS_BGR, IEJCS_RGB};
    case ioJPEG_GRAYLEV: return {3, IEJCS_BGR, IEJCS_GRAYSCALE};
    case ioJPEG_CMYK: return {4, IEJCS_CMYK, IEJCS_CMYK};
    case ioJPEG_YCbCrK: return {4, IEJCS_CMYK, IEJCS_YCCK};
    default: return {3, IEJCS_BGR, IEJCS_YCbCr};
  }
}

// A JFIF density: the record's resolution, else the default; values beyond
// the 16-bit field are held at its largest value rather than cut.
uint16_t Density(int32_t Dpi, int32_t Default) {
  const int32_t D = Dpi > 0 ? Dpi : Default;
  return uint16_t(std::clamp<int32_t>(D, 1, 65535));
}

// The JFIF density: an EXIF resolution without a unit is the pixels' aspect
// ratio and stays one (the DPI then is only the display default); anything
// else is the record's resolution in dots per inch.
// A file read with a JFIF header keeps its density where it still says what
// the record does: an aspect ratio (unit 0) while an EXIF block carries the
// resolution, and dots per centimetre while the DPI is the one they give.
void SetDensity(TIELibJPEG& J, const TIOParams& P) {
  constexpr int32_t kExifUnitNone = 1;
  const int32_t FX = P.JPEG_JfifXDensity, FY = P.JPEG_JfifYDensity;
  const bool FileDensity = FX > 0 && FY > 0 && FX <= 65535 && FY <= 65535;
  if (FileDensity && ((P.JPEG_JfifUnit == 0 && P.EXIF_HasEXIFData) ||
                      (P.JPEG_JfifUnit == 2 && P.DpiX() == int32_t(FX * 2.54) && P.DpiY() == int32_t(FY * 2.54)))) {
    J.Comp_SetDensityUnit(uint8_t(P.JPEG_JfifUnit));
    J.Comp_SetXDensity(uint16_t(FX));
    J.Comp_SetYDensity(uint16_t(FY));
    return;
  }
  const double X = P.EXIF_XResolution(), Y = P.EXIF_YResolution();
  if (P.EXIF_ResolutionUnit == kExifUnitNone && X > 0 && Y > 0) {
    J.Comp_SetDensityUnit(0);
    J.Comp_SetXDensity(Density(IERoundToInt(X), 1));
    J.Comp_SetYDensity(Density(IERoundToInt(Y), 1));
    return;
  }
  J.Comp_SetDensityUnit(1);
  J.Comp_SetXDensity(Density(P.DpiX(), IEParamsGlobalSettings().DefaultDPIX));
  J.Comp_SetYDensity(Density(P.DpiY(), IEParamsGlobalSettings().DefaultDPIY));
}

// Undoes what the writer did to the caller's bitmap, also when a library
// call raises.
struct TBitmapRestore {
  TIEBitmap& Bitmap;
  bool AlphaRemoved = false;
  ~TBitmapRestore() {
    if (AlphaRemoved) Bitmap.RestoreState();
  }
};

void SetParameters(TIELibJPEG& J, const TIEBitmap& Src, TIOParams& P, const TWriteMapping& M) {
  J.Comp_SetImageWidth(Src.Width());
  J.Comp_SetImageHeight(Src.Height());
  J.Comp_SetInColorSpace(M.In);
  J.Comp_SetInputComponents(M.Components);
  J.Comp_SetDefaults();
  J.Comp_SetColorSpace(M.Coded);
  SetDensity(J, P);
  J.Comp_SetDCTMethod(IEJ_DCT_METHOD(P.JPEG_DCTMethod));
  J.Comp_SetOptimizeCoding(P.JPEG_OptimalHuffman);
  J.Comp_SetSmoothingFactor(P.JPEG_Smooth);
  J.Comp_SetQuality(P.JPEG_Quality, true);
  if (P.JPEG_ColorSpace == ioJPEG_YCbCr) {
    switch (P.JPEG_CromaSubsampling) {
      case ioJPEG_MEDIUM: J.Comp_SetSampleFactor(0, 2, 1); break;
      case ioJPEG_HIGH: J.Comp_SetSampleFactor(0, 2, 2); break;
      default: J.Comp_SetSampleFactor(0, 1, 1); break;
    }
    J.Comp_SetSampleFactor(1, 1, 1);
    J.Comp_SetSampleFactor(2, 1, 1);
  }
  if (P.JPEG_ColorSpace == ioJPEG_CMYK) J.Comp_SetWriteJFIFHeader(true);
  if (P.JPEG_Progressive) J.Comp_SimpleProgression();
}

// The markers of the record after the library's header: the input profile
// in APP2 chunks when it was not applied, then the list in sorted order
// without APP14 (the library writes its own Adobe marker) and without an MP
// index (APP2 "MPF"): this writer makes one picture, and an index read from
// a multi-picture file would point at pictures the new file does not hold.
void WriteMarkers(TIELibJPEG& J, TIOParams& P) {
  const TIEICC* In = P.InputICCProfileIfExists();
  if (In != nullptr && In->IsValid() && !In->IsApplied()) JpegBuildIccMarkers(P);
  TIEMarkerList& M = P.JPEG_MarkerList;
  M.Sort();
  for (int i = 0; i < M.Count(); ++i) {
    if (M.GetMarkerType(i) == 0xEE) continue;
    if (M.GetMarkerType(i) == 0xE2 && JpegIsMpfPayload(M.GetMarkerData(i), size_t(M.GetMarkerLength(i)))) continue;
    J.Comp_WriteMarker(M.GetMarkerType(i), M.GetMarkerData(i), uint32_t(M.GetMarkerLength(i)));
  }
}

// Rows go one at a time: CMYK through the colour conversion, colour rows as
// they stand in the bitmap.
void WriteRows(TIELibJPEG& J, TIEBitmap& Src, const TWriteMapping& M, TProgressRec& Progress) {
  const int32_t W = Src.Width(), H = Src.Height();
  std::vector<uint8_t> Buffer(M.In == IEJCS_CMYK ? size_t(W) * 4 : 0);
  int Last = -1;
  int32_t Row = 0;
  while (int32_t(J.Comp_GetNextScanlineIndex()) < H && Row < H) {
    uint8_t* P = Src.Scanline(Row);
    if (M.In == IEJCS_CMYK) {
      ConvertScanlineColors(P, iecmsBGR, Buffer.data(), iecmsCMYK, W, nullptr);
      P = Buffer.data();
    }
    Row += int32_t(J.Comp_WriteScanlines(&P, 1));
    const int Per = int(int64_t(Row) * 100 / H);
    if (Per != Last) {
      Last = Per;
      if (!Progress.DoProgress(Per)) return;
    } else if (Progress.IsAborting()) {
      return;
    }
  }
}

}  // namespace

void WriteJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  if (Bitmap.Width() == 0 || Bitmap.Height() == 0) {
    IEFail(Progress, "JPEG: the image is empty; nothing to write");
    return;
  }
  if (IEGetGlobalSettings().ActiveJPEGEngine() == ieenWIC) {
    if (IECodecs.WriteWicStream == nullptr) {
      IEFail(Progress, "JPEG: the engine chosen for JPEG is the system imaging component, which this program lacks");
      return;
    }
    IECodecs.WriteWicStream(Stream, ftJPEG, Bitmap, IOParams, Progress);
    return;
  }
  TIELibJPEG J;
  J.Comp_Open(Stream, Progress.Aborting);
  TBitmapRestore Restore{Bitmap};
  if (Bitmap.HasAlphaChannel()) {
    Bitmap.SaveState();
    Restore.AlphaRemoved = true;
    Bitmap.RemoveAlphaChannel(true, 0xFFFFFF);
  }
  std::unique_ptr<TIEBitmap> Copy;
  TIEBitmap* Src = &Bitmap;
  if (Bitmap.PixelFormat() != ie24RGB) {
    Copy = std::make_unique<TIEBitmap>();
    Copy->Allocate(1, 1, ie24RGB);
    Copy->CopyAndConvertFormat(Bitmap);
    Src = Copy.get();
  }
  if (Progress.IsAborting()) return;
  const TWriteMapping M = WriteMapping(IOParams.JPEG_ColorSpace);
  SetParameters(J, *Src, IOParams, M);
  J.Comp_StartCompress(true);
  WriteMarkers(J, IOParams);
  WriteRows(J, *Src, M, Progress);
  if (!Progress.IsAborting()) J.Comp_FinishCompress();
  J.Comp_Close();
}
