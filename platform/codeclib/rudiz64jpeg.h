// Inside the codec library: the library stream, the JPEG error manager, the
// 8-bit decompressor and compressor over libjpeg(-turbo).
//
// The error-handling rule: libjpeg reports a fatal error by calling the
// error manager's error_exit, which longjmps back to the setjmp of RunJpeg
// (a short frame that holds no C++ object); the method that made the call
// then fails with the library's message. No C++ exception and no exit()
// ever happens inside libjpeg.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "platform/codeclib/rudiz64int.h"

namespace rudiz {

// Opens libjpeg on the first call (rudiz64jpeglib.cpp); false, with the
// reason in Why, when it cannot be. The factory asks before it makes any
// object that calls libjpeg.
bool JpegLibOpen(std::string& Why);

// ---- the library stream (factory slot 14) ----
class TStreamImpl final : public TLibObject<TIELibStream> {
public:
  explicit TStreamImpl(TIELibStreamProvider* Provider) : fProvider(Provider) {}
  TIELibStreamProvider* Provider() const { return fProvider.Get(); }
  HRESULT GetProvider(TIELibStreamProvider** Provider) override {
    if (Provider == nullptr) return IE_E_POINTER;
    *Provider = fProvider.Get();
    if (*Provider != nullptr) (*Provider)->AddRef();
    return IE_S_OK;
  }

private:
  TIEComPtr<TIELibStreamProvider> fProvider;
};

// ---- error manager ----
struct TJpegErrorState {
  jpeg_error_mgr Pub;  // first: libjpeg's pointer to Pub is a pointer to this
  jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX + 160];       // the last message (warning or error)
  char FirstWarning[JMSG_LENGTH_MAX + 160];  // the first warning
};

// The decompressor's progress hook, which enforces the scan limit.
struct TJpegScanLimit {
  jpeg_progress_mgr Pub;  // first
  int32_t MaxScans;       // 0: no limit
};

class TJpegErrorManager final : public TLibObject<TIELibJPEGErrorManager> {
public:
  TJpegErrorManager();
  HRESULT GetNumWarnings(int32_t* Count) override;
  HRESULT GetMsgCode(int32_t* Code) override;
  HRESULT GetLastMessage(const char** Text) override;
  HRESULT GetFirstWarning(const char** Text) override;
  TJpegErrorState& State() { return fState; }

private:
  TJpegErrorState fState;
};

// Fails the libjpeg call in progress with a text of our own (libjpeg's
// message table has no entry for the library's limits).
[[noreturn]] void JpegFailWith(j_common_ptr Info, const char* Text);

// Runs Call, a lambda around libjpeg calls, with fatal errors coming back
// here: the result is IE_S_OK, or IE_E_FAIL when libjpeg gave up (the
// message is then in State.Message). Call must keep no object with a
// destructor alive across the libjpeg calls.
template <class F>
HRESULT RunJpeg(TJpegErrorState* State, F&& Call) {
  if (State == nullptr) return IE_E_UNEXPECTED;
  if (setjmp(State->Jump) != 0) return IE_E_FAIL;
  Call();
  return IE_S_OK;
}

// ---- source and destination managers over a library stream ----
struct TJpegSource {
  jpeg_source_mgr Pub;  // first
  TIELibStreamProvider* Provider = nullptr;
  std::vector<JOCTET> Buffer;
  bool StartOfFile = true;
};
struct TJpegDest {
  jpeg_destination_mgr Pub;  // first
  TIELibStreamProvider* Provider = nullptr;
  std::vector<JOCTET> Buffer;
};

// Common part of the decompressor and compressor: the attached error
// manager and the call frame.
template <class I>
class TJpegCoder : public TLibObject<I> {
public:
  // The attached error manager's state (for the transform objects).
  TJpegErrorState* ErrorState() { return fErr ? &fErr->State() : nullptr; }

protected:
  // Runs Call with the attached error manager; keeps libjpeg's message as
  // this object's error on failure.
  template <class F>
  HRESULT Run(F&& Call) {
    if (!fErr) return this->Fail(IE_E_UNEXPECTED, "no error manager attached");
    HRESULT hr = RunJpeg(&fErr->State(), static_cast<F&&>(Call));
    if (hr < 0) return this->Fail(hr, fErr->State().Message, fErr->State().Pub.msg_code);
    return hr;
  }
  HRESULT Attach(TIELibJPEGErrorManager* Manager) {
    TJpegErrorManager* E = ImplOf<TJpegErrorManager>(Manager);
    if (E == nullptr) return this->Fail(IE_E_INVALIDARG, "not an error manager of this library");
    fErr = TIEComPtr<TJpegErrorManager>(E);
    return IE_S_OK;
  }
  TIEComPtr<TJpegErrorManager> fErr;
  bool fCreated = false;
};

// ---- decompressor (factory slot 16) ----
class TJpegDecompressor final : public TJpegCoder<TIELibJPEGDecompressor> {
public:
  TJpegDecompressor();
  ~TJpegDecompressor() override;
  HRESULT SetErrorManager(TIELibJPEGErrorManager* Manager) override;
  HRESULT CreateDecompress() override;
  HRESULT DestroyDecompress() override;
  HRESULT SetSource(TIELibStream* Stream, uint32_t BufferSize) override;
  HRESULT SetLimits(int64_t MaxMemory, int32_t MaxScans) override;
  HRESULT ReadHeader(int32_t RequireImage, int32_t* Result) override;
  HRESULT SaveMarkers(int32_t Code, uint32_t LengthLimit) override;
  HRESULT StartDecompress() override;
  HRESULT GetOutputWidth(int32_t* Width) override;
  HRESULT GetOutputHeight(int32_t* Height) override;
  HRESULT GetOutputComponents(int32_t* Components) override;
  HRESULT GetOutputScanline(int32_t* Row) override;
  HRESULT ReadScanlines(uint8_t** Rows, uint32_t MaxLines, uint32_t* Lines) override;
  HRESULT FinishDecompress() override;
  HRESULT SetOutColorSpace(int32_t ColorSpace) override;
  HRESULT GetOutColorSpace(int32_t* ColorSpace) override;
  HRESULT GetJpegColorSpace(int32_t* ColorSpace) override;
  HRESULT SetDCTMethod(int32_t Method) override;
  HRESULT GetDensityUnit(uint8_t* Unit) override;
  HRESULT GetXDensity(uint16_t* Density) override;
  HRESULT GetYDensity(uint16_t* Density) override;
  HRESULT GetProgressiveMode(int32_t* Progressive) override;
  HRESULT GetImageWidth(uint32_t* Width) override;
  HRESULT GetImageHeight(uint32_t* Height) override;
  HRESULT SetScale(uint32_t Num, uint32_t Denom) override;
  HRESULT GetMarkerList(TIELibJPEGMarker** First) override;
  HRESULT GetNumComponents(int32_t* Components) override;
  HRESULT GetDataPrecision(int32_t* Bits) override;

  // For the transform objects of this library: the libjpeg state, when made.
  jpeg_decompress_struct* Info() { return fCreated ? &fInfo : nullptr; }
  // Changes whenever the state is made, read anew or destroyed; a saved
  // marker of an older state points at freed memory.
  uint32_t Generation() const { return fGeneration; }

private:
  HRESULT NeedCreated();
  jpeg_decompress_struct fInfo{};
  TJpegScanLimit fScanLimit{};
  uint32_t fGeneration = 0;
  TJpegSource fSource;
  TIEComPtr<TStreamImpl> fStream;
  int32_t fOutColorSpace = IEJCS_UNKNOWN;  // as set (IEJ_COLOR_SPACE)
  int64_t fMaxMemory = 0;
  int32_t fMaxScans = 0;
};

// ---- compressor (factory slot 17) ----
class TJpegCompressor final : public TJpegCoder<TIELibJPEGCompressor> {
public:
  TJpegCompressor();
  ~TJpegCompressor() override;
  HRESULT SetErrorManager(TIELibJPEGErrorManager* Manager) override;
  HRESULT CreateCompress() override;
  HRESULT DestroyCompress() override;
  HRESULT SetDestination(TIELibStream* Stream, uint32_t BufferSize) override;
  HRESULT SetImageWidth(int32_t Width) override;
  HRESULT SetImageHeight(int32_t Height) override;
  HRESULT SetInputComponents(int32_t Components) override;
  HRESULT SetInColorSpace(int32_t ColorSpace) override;
  HRESULT SetColorSpace(int32_t ColorSpace) override;
  HRESULT SetDefaults() override;
  HRESULT SetDensityUnit(uint8_t Unit) override;
  HRESULT SetXDensity(uint16_t Density) override;
  HRESULT SetYDensity(uint16_t Density) override;
  HRESULT SetDCTMethod(int32_t Method) override;
  HRESULT SetOptimizeCoding(int32_t Optimize) override;
  HRESULT SetSmoothingFactor(int32_t Factor) override;
  HRESULT SetQuality(int32_t Quality, int32_t Baseline) override;
  HRESULT SetSampleFactor(int32_t Component, int32_t H, int32_t V) override;
  HRESULT SetWriteJFIFHeader(int32_t Write) override;
  HRESULT SimpleProgression() override;
  HRESULT StartCompress(int32_t WriteAllTables) override;
  HRESULT WriteMarker(int32_t Code, const void* Data, uint32_t Length) override;
  HRESULT GetNextScanline(uint32_t* Row) override;
  HRESULT WriteScanlines(uint8_t** Rows, uint32_t MaxLines, uint32_t* Lines) override;
  HRESULT FinishCompress() override;

  jpeg_compress_struct* Info() { return fCreated ? &fInfo : nullptr; }

private:
  HRESULT NeedCreated();
  jpeg_compress_struct fInfo{};
  TJpegDest fDest;
  TIEComPtr<TStreamImpl> fStream;
};

// libjpeg's colour space of an IEJ_COLOR_SPACE value (JCS_UNKNOWN outside
// the table) and back.
J_COLOR_SPACE ToJcs(int32_t ColorSpace);
int32_t FromJcs(J_COLOR_SPACE ColorSpace);

}  // namespace rudiz
