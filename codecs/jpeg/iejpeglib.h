// The JPEG coding interface of the codecs and its implementation over the
// codec library.
//
// TIEGenericJPEG is the step-by-step decompression, compression, saved-marker
// and lossless-transform interface the JPEG reader, writer and transform run
// through; TIELibJPEG forwards each step to the codec library's objects.
// One TIELibJPEG serves one read, write or transform on one thread.
//
// Failures: the first allocating step (Decomp_AllocDecompStruct,
// CreateErrorManager, Comp_AllocCompStruct) raises EIEJpegException when the
// codec library is missing or of another version; every library call that
// fails raises EOleException (record/ieiolib.h) with the library's message.
// The callers decide what survives.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "record/ieiolib.h"
#include "platform/codeclib/ielibintf.h"

class TStream;

class TIEGenericJPEG {
public:
  virtual ~TIEGenericJPEG() = default;

  // ---- decompression ----
  virtual void Decomp_AllocDecompStruct() = 0;
  virtual void Decomp_FreeDecompStruct() = 0;
  virtual void CreateErrorManager(std::atomic<bool>* aborting) = 0;
  virtual void FreeErrorManager() = 0;
  virtual void Decomp_SetErrorManager() = 0;
  virtual void DisableAbortings() = 0;
  virtual int32_t GetNumWarnings() = 0;
  virtual int32_t GetErrMsgCode() = 0;
  virtual void Decomp_CreateDecompress() = 0;
  virtual void Decomp_DestroyDecompress() = 0;
  virtual void Decomp_SetupReadStream(TStream& stream, std::atomic<bool>* aborting) = 0;
  virtual void Decomp_CleanupReadStream() = 0;
  // True for a header with an image, false for a tables-only datastream.
  virtual bool Decomp_ReadHeader(bool requireImage) = 0;
  virtual void Decomp_SaveMarkers(int32_t markerCode, uint32_t lengthLimit) = 0;
  virtual void Decomp_StartDecompress() = 0;
  virtual int32_t Decomp_GetOutputWidth() = 0;
  virtual int32_t Decomp_GetOutputHeight() = 0;
  virtual int32_t Decomp_GetOutputComponents() = 0;
  virtual int32_t Decomp_GetOutputScanline() = 0;
  virtual uint32_t Decomp_ReadScanlines(uint8_t** scanlines, uint32_t max_lines) = 0;
  virtual void Decomp_FinishDecompress() = 0;
  virtual void Decomp_SetOutColorSpace(IEJ_COLOR_SPACE colorSpace) = 0;
  virtual IEJ_COLOR_SPACE Decomp_GetOutColorSpace() = 0;
  virtual IEJ_COLOR_SPACE Decomp_GetJpegColorSpace() = 0;
  virtual void Decomp_SetDCTMethod(IEJ_DCT_METHOD DCTMethod) = 0;
  virtual uint8_t Decomp_GetDensityUnit() = 0;
  virtual uint16_t Decomp_GetXDensity() = 0;
  virtual uint16_t Decomp_GetYDensity() = 0;
  virtual bool Decomp_GetProgressiveMode() = 0;
  virtual uint32_t Decomp_GetImageWidth() = 0;
  virtual uint32_t Decomp_GetImageHeight() = 0;
  virtual void Decomp_SetScale(uint32_t num, uint32_t den) = 0;
  // ---- saved markers ----
  virtual void Decomp_GetMarkerList() = 0;
  virtual uint8_t GetMarkerID() = 0;
  virtual const uint8_t* GetMarkerData() = 0;
  virtual uint32_t GetMarkerLength() = 0;
  virtual void GetMarkerNext() = 0;
  virtual bool HasMarkers() = 0;
  // ---- compression ----
  virtual void Comp_AllocCompStruct() = 0;
  virtual void Comp_FreeCompStruct() = 0;
  virtual void Comp_SetErrorManager() = 0;
  virtual void Comp_CreateCompress() = 0;
  virtual void Comp_DestroyCompress() = 0;
  virtual void Comp_SetupWriteStream(TStream& stream, std::atomic<bool>* aborting) = 0;
  virtual void Comp_CleanupWriteStream() = 0;
  virtual void Comp_SetImageWidth(int32_t imageWidth) = 0;
  virtual void Comp_SetImageHeight(int32_t imageHeight) = 0;
  virtual void Comp_SetInputComponents(int32_t inputComponents) = 0;
  virtual void Comp_SetInColorSpace(IEJ_COLOR_SPACE colorSpace) = 0;
  virtual void Comp_SetColorSpace(IEJ_COLOR_SPACE colorSpace) = 0;
  virtual void Comp_SetDefaults() = 0;
  virtual void Comp_SetDensityUnit(uint8_t densityUnit) = 0;
  virtual void Comp_SetXDensity(uint16_t XDensity) = 0;
  virtual void Comp_SetYDensity(uint16_t YDensity) = 0;
  virtual void Comp_SetDCTMethod(IEJ_DCT_METHOD DCTMethod) = 0;
  virtual void Comp_SetOptimizeCoding(bool optimizeCoding) = 0;
  virtual void Comp_SetSmoothingFactor(int32_t smoothingFactor) = 0;
  virtual void Comp_SetQuality(int32_t quality, bool baseline) = 0;
  virtual void Comp_SetSampleFactor(int32_t componentIndex, int32_t H, int32_t V) = 0;
  virtual void Comp_SetWriteJFIFHeader(bool writeJFIFHeader) = 0;
  virtual void Comp_SimpleProgression() = 0;
  virtual void Comp_StartCompress(bool writeAllTables) = 0;
  virtual void Comp_WriteMarker(int32_t markerID, const void* markerPtr, uint32_t markerLength) = 0;
  virtual uint32_t Comp_GetNextScanlineIndex() = 0;
  virtual uint32_t Comp_WriteScanlines(uint8_t** scanlines, uint32_t maxLines) = 0;
  virtual void Comp_FinishCompress() = 0;
  // ---- lossless transforms ----
  virtual void JCopyMarkersSetup(int32_t option) = 0;
  virtual void CreateTransformOption(int32_t transform, bool trim, bool forceGrayscale, uint32_t xoffs,
                                     uint32_t yoffs, uint32_t newWidth, uint32_t newHeight) = 0;
  virtual void FreeTransformOption() = 0;
  virtual void JTransformRequestWorkspace() = 0;
  virtual void* ReadCoefficients() = 0;
  virtual void CopyCritialParameters() = 0;
  virtual void* JTransformAdjustParameters(void* sourceCoefArrays) = 0;
  virtual void WriteCoefficients(void* destCoefArrays) = 0;
  virtual void JCopyMarkersExecute(int32_t copyOption) = 0;
  virtual void JTransformExecuteTransformation(void* sourceCoefArrays) = 0;
};

class TIELibJPEG final : public TIEGenericJPEG {
public:
  void Decomp_AllocDecompStruct() override;
  void Decomp_FreeDecompStruct() override { dinfo.Reset(); }
  void CreateErrorManager(std::atomic<bool>* aborting) override;
  void FreeErrorManager() override { jerr.Reset(); }
  void Decomp_SetErrorManager() override;
  void DisableAbortings() override {}
  int32_t GetNumWarnings() override;
  int32_t GetErrMsgCode() override;
  void Decomp_CreateDecompress() override;
  void Decomp_DestroyDecompress() override;
  void Decomp_SetupReadStream(TStream& stream, std::atomic<bool>* aborting) override;
  void Decomp_CleanupReadStream() override {}
  bool Decomp_ReadHeader(bool requireImage) override;
  void Decomp_SaveMarkers(int32_t markerCode, uint32_t lengthLimit) override;
  void Decomp_StartDecompress() override;
  int32_t Decomp_GetOutputWidth() override;
  int32_t Decomp_GetOutputHeight() override;
  int32_t Decomp_GetOutputComponents() override;
  int32_t Decomp_GetOutputScanline() override;
  uint32_t Decomp_ReadScanlines(uint8_t** scanlines, uint32_t max_lines) override;
  void Decomp_FinishDecompress() override;
  void Decomp_SetOutColorSpace(IEJ_COLOR_SPACE colorSpace) override;
  IEJ_COLOR_SPACE Decomp_GetOutColorSpace() override;
  IEJ_COLOR_SPACE Decomp_GetJpegColorSpace() override;
  void Decomp_SetDCTMethod(IEJ_DCT_METHOD DCTMethod) override;
  uint8_t Decomp_GetDensityUnit() override;
  uint16_t Decomp_GetXDensity() override;
  uint16_t Decomp_GetYDensity() override;
  bool Decomp_GetProgressiveMode() override;
  uint32_t Decomp_GetImageWidth() override;
  uint32_t Decomp_GetImageHeight() override;
  void Decomp_SetScale(uint32_t num, uint32_t den) override;
  void Decomp_GetMarkerList() override;
  uint8_t GetMarkerID() override;
  const uint8_t* GetMarkerData() override;
  uint32_t GetMarkerLength() override;
  void GetMarkerNext() override;
  bool HasMarkers() override { return static_cast<bool>(markers); }
  void Comp_AllocCompStruct() override;
  void Comp_FreeCompStruct() override { cinfo.Reset(); }
  void Comp_SetErrorManager() override;
  void Comp_CreateCompress() override;
  void Comp_DestroyCompress() override;
  void Comp_SetupWriteStream(TStream& stream, std::atomic<bool>* aborting) override;
  void Comp_CleanupWriteStream() override {}
  void Comp_SetImageWidth(int32_t imageWidth) override;
  void Comp_SetImageHeight(int32_t imageHeight) override;
  void Comp_SetInputComponents(int32_t inputComponents) override;
  void Comp_SetInColorSpace(IEJ_COLOR_SPACE colorSpace) override;
  void Comp_SetColorSpace(IEJ_COLOR_SPACE colorSpace) override;
  void Comp_SetDefaults() override;
  void Comp_SetDensityUnit(uint8_t densityUnit) override;
  void Comp_SetXDensity(uint16_t XDensity) override;
  void Comp_SetYDensity(uint16_t YDensity) override;
  void Comp_SetDCTMethod(IEJ_DCT_METHOD DCTMethod) override;
  void Comp_SetOptimizeCoding(bool optimizeCoding) override;
  void Comp_SetSmoothingFactor(int32_t smoothingFactor) override;
  void Comp_SetQuality(int32_t quality, bool baseline) override;
  void Comp_SetSampleFactor(int32_t componentIndex, int32_t H, int32_t V) override;
  void Comp_SetWriteJFIFHeader(bool writeJFIFHeader) override;
  void Comp_SimpleProgression() override;
  void Comp_StartCompress(bool writeAllTables) override;
  void Comp_WriteMarker(int32_t markerID, const void* markerPtr, uint32_t markerLength) override;
  uint32_t Comp_GetNextScanlineIndex() override;
  uint32_t Comp_WriteScanlines(uint8_t** scanlines, uint32_t maxLines) override;
  void Comp_FinishCompress() override;
  void JCopyMarkersSetup(int32_t option) override;
  void CreateTransformOption(int32_t transform, bool trim, bool forceGrayscale, uint32_t xoffs, uint32_t yoffs,
                             uint32_t newWidth, uint32_t newHeight) override;
  void FreeTransformOption() override { transformoption.Reset(); }
  void JTransformRequestWorkspace() override;
  void* ReadCoefficients() override;
  void CopyCritialParameters() override;
  void* JTransformAdjustParameters(void* sourceCoefArrays) override;
  void WriteCoefficients(void* destCoefArrays) override;
  void JCopyMarkersExecute(int32_t copyOption) override;
  void JTransformExecuteTransformation(void* sourceCoefArrays) override;

  // Beyond the generic interface: a compression into Stream begun (the
  // compressor, its error manager and the destination) and ended after the
  // last row (each released).
  void Comp_Open(TStream& stream, std::atomic<bool>* aborting);
  void Comp_Close();
  // The limits of a decompression (whole-image
  // memory, scans) and the text of the error manager's first warning.
  void Decomp_SetLimits(int64_t maxMemory, int32_t maxScans);
  // Whole-image coefficient arrays in one huge-page block each (the codec
  // library's UseWholeImageBlocks), for the decompressor and, when made,
  // the compressor; after both are created, before the header is read.
  void UseWholeImageBlocks();
  // A component's plane of coefficient arrays read after UseWholeImageBlocks;
  // false when the library cannot give it.
  bool CoefficientPlane(void* coefArrays, int32_t component, TIEJpegCoefPlane& plane);
  std::string GetFirstWarning();
  int32_t Decomp_GetNumComponents();

private:
  // The factory, after the availability check (raises EIEJpegException).
  TIELib& Lib();
  TIEComPtr<TIELibJPEGCoefUtil> CoefUtil();

  TIEComPtr<TIELib> fLib;
  TIEComPtr<TIELibJPEGDecompressor> dinfo;
  TIEComPtr<TIELibJPEGErrorManager> jerr;
  TIEComPtr<TIELibJPEGMarker> markers;
  TIEComPtr<TIELibJPEGCompressor> cinfo;
  TIEComPtr<TIELibJPEGTransform> transformoption;
};
