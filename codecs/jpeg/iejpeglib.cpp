// TIELibJPEG: the JPEG coding steps forwarded to the codec library.
#include "codecs/jpeg/iejpeglib.h"

#include "platform/rtl/rtlexcept.h"

namespace {

// A step on an object that was never made is a programming error of the
// caller; it fails like a library call would.
template <class T>
T& Need(const TIEComPtr<T>& P, const char* What) {
  // The test comes before the dereference, and What names the missing object in the message, so
  // each call site passes its own label.
  if (!P) throw EOleException(std::string(What) + " was not created", IE_E_POINTER);
  return *P.Get();
}

}  // namespace

// Every use expands to a fresh Need call, so a step taken before Decomp_AllocDecompStruct or
// Comp_AllocCompStruct throws instead of going through a null pointer.
#define DINFO Need(dinfo, "JPEG decompressor")
#define CINFO Need(cinfo, "JPEG compressor")

// Fetches the library on first use and keeps it in fLib for later calls. After a failure fLib is
// still empty, so the next call tries again.
TIELib& TIELibJPEG::Lib() {
  if (!fLib) {
    if (!CheckIELibAvailable(false)) IERaiseLibMissing<EIEJpegException>();
    fLib = GetIELib();
    // Passing the availability check does not prove that a library was handed over, so the pointer
    // is tested again before the dereference below.
    if (!fLib) IERaiseLibMissing<EIEJpegException>();
  }
  return *fLib.Get();
}

// ---- decompression ----

void TIELibJPEG::Decomp_AllocDecompStruct() {
  TIELib& L = Lib();
  // IECheck gets the object the call was made on. For creation that is the library, since dinfo is
  // only being filled by this call.
  IECheck(L.CreateJPEGDecompressor(dinfo.Put()), &L);
}

void TIELibJPEG::CreateErrorManager(std::atomic<bool>*) {
  TIELib& L = Lib();
  IECheck(L.CreateJPEGErrorManager(jerr.Put()), &L);
}

void TIELibJPEG::Decomp_SetErrorManager() {
  // Both objects must exist already: a missing decompressor or error manager throws before
  // SetErrorManager is called.
  IECheck(DINFO.SetErrorManager(&Need(jerr, "JPEG error manager")), dinfo);
}

// The count comes from the error manager, not from dinfo, so it serves decompression and
// compression alike.
int32_t TIELibJPEG::GetNumWarnings() {
  int32_t n = 0;
  IECheck(Need(jerr, "JPEG error manager").GetNumWarnings(&n), jerr);
  return n;
}

int32_t TIELibJPEG::GetErrMsgCode() {
  int32_t c = 0;
  IECheck(Need(jerr, "JPEG error manager").GetMsgCode(&c), jerr);
  return c;
}

std::string TIELibJPEG::GetFirstWarning() {
  const char* t = nullptr;
  IECheck(Need(jerr, "JPEG error manager").GetFirstWarning(&t), jerr);
  // The text is copied into the returned string, so callers hold no library pointer; a null text
  // becomes an empty string.
  return t != nullptr ? t : "";
}

void TIELibJPEG::Decomp_CreateDecompress() { IECheck(DINFO.CreateDecompress(), dinfo); }

void TIELibJPEG::Decomp_DestroyDecompress() {
  // The marker reference is dropped before the decompressor is destroyed. dinfo itself stays set,
  // so the DINFO check still passes after this call.
  markers.Reset();
  IECheck(DINFO.DestroyDecompress(), dinfo);
}

void TIELibJPEG::Decomp_SetupReadStream(TStream& stream, std::atomic<bool>*) {
  TIEComPtr<TIELibStream> S = IECreateLibStream(Lib(), stream);
  IECheck(DINFO.SetSource(S.Get(), 65536), dinfo);
}

void TIELibJPEG::Decomp_SetLimits(int64_t maxMemory, int32_t maxScans) {
  IECheck(DINFO.SetLimits(maxMemory, maxScans), dinfo);
}

// Errors throw; false means that the call succeeded with a status other than IEJ_HEADER_OK.
// Booleans go to the library as -1 for true and 0 for false, here and in the setters below.
bool TIELibJPEG::Decomp_ReadHeader(bool requireImage) {
  int32_t r = 0;
  IECheck(DINFO.ReadHeader(requireImage ? -1 : 0, &r), dinfo);
  return r == IEJ_HEADER_OK;
}

void TIELibJPEG::Decomp_SaveMarkers(int32_t markerCode, uint32_t lengthLimit) {
  IECheck(DINFO.SaveMarkers(markerCode, lengthLimit), dinfo);
}

void TIELibJPEG::Decomp_StartDecompress() { IECheck(DINFO.StartDecompress(), dinfo); }

// Defines a getter that zeroes a local, lets the library fill it and returns it. TYPE must be the
// exact type CALL writes, because the address of v is passed: Decomp_GetXDensity hands over a
// uint16_t.
#define LMR_DINFO_GET(NAME, TYPE, CALL) \
  TYPE TIELibJPEG::NAME() {             \
    TYPE v{};                           \
    IECheck(DINFO.CALL(&v), dinfo);     \
    return v;                           \
  }

// Output sizes are signed while the image sizes further down are uint32_t, so comparing the two
// needs a cast.
LMR_DINFO_GET(Decomp_GetOutputWidth, int32_t, GetOutputWidth)
LMR_DINFO_GET(Decomp_GetOutputHeight, int32_t, GetOutputHeight)
LMR_DINFO_GET(Decomp_GetOutputComponents, int32_t, GetOutputComponents)
LMR_DINFO_GET(Decomp_GetOutputScanline, int32_t, GetOutputScanline)
LMR_DINFO_GET(Decomp_GetDensityUnit, uint8_t, GetDensityUnit)
LMR_DINFO_GET(Decomp_GetXDensity, uint16_t, GetXDensity)
LMR_DINFO_GET(Decomp_GetYDensity, uint16_t, GetYDensity)
LMR_DINFO_GET(Decomp_GetImageWidth, uint32_t, GetImageWidth)
LMR_DINFO_GET(Decomp_GetImageHeight, uint32_t, GetImageHeight)
LMR_DINFO_GET(Decomp_GetNumComponents, int32_t, GetNumComponents)

#undef LMR_DINFO_GET

uint32_t TIELibJPEG::Decomp_ReadScanlines(uint8_t** scanlines, uint32_t max_lines) {
  // The result is the number of rows delivered, which may be below max_lines; callers must advance
  // by it, not by what they asked for.
  uint32_t n = 0;
  IECheck(DINFO.ReadScanlines(scanlines, max_lines, &n), dinfo);
  return n;
}

void TIELibJPEG::Decomp_FinishDecompress() { IECheck(DINFO.FinishDecompress(), dinfo); }

void TIELibJPEG::Decomp_SetOutColorSpace(IEJ_COLOR_SPACE colorSpace) {
  IECheck(DINFO.SetOutColorSpace(colorSpace), dinfo);
}

IEJ_COLOR_SPACE TIELibJPEG::Decomp_GetOutColorSpace() {
  int32_t v = 0;
  IECheck(DINFO.GetOutColorSpace(&v), dinfo);
  // The value is cast without a range check, so a number outside the enumeration reaches the
  // caller unchanged.
  return IEJ_COLOR_SPACE(v);
}

IEJ_COLOR_SPACE TIELibJPEG::Decomp_GetJpegColorSpace() {
  int32_t v = 0;
  IECheck(DINFO.GetJpegColorSpace(&v), dinfo);
  return IEJ_COLOR_SPACE(v);
}

void TIELibJPEG::Decomp_SetDCTMethod(IEJ_DCT_METHOD DCTMethod) { IECheck(DINFO.SetDCTMethod(DCTMethod), dinfo); }

bool TIELibJPEG::Decomp_GetProgressiveMode() {
  int32_t v = 0;
  IECheck(DINFO.GetProgressiveMode(&v), dinfo);
  return v != 0;
}

void TIELibJPEG::Decomp_SetScale(uint32_t num, uint32_t den) { IECheck(DINFO.SetScale(num, den), dinfo); }

// ---- saved markers ----

void TIELibJPEG::Decomp_GetMarkerList() { IECheck(DINFO.GetMarkerList(markers.Put()), dinfo); }

// The marker getters read the entry that markers points at now: Decomp_GetMarkerList sets it and
// GetMarkerNext moves it on. With markers empty they throw.
uint8_t TIELibJPEG::GetMarkerID() {
  uint8_t v = 0;
  IECheck(Need(markers, "JPEG marker").GetMarker(&v), markers);
  return v;
}

// The pointer is passed on without a copy and its size comes from GetMarkerLength, so use it
// before markers moves on or is reset.
const uint8_t* TIELibJPEG::GetMarkerData() {
  const uint8_t* v = nullptr;
  IECheck(Need(markers, "JPEG marker").GetData(&v), markers);
  return v;
}

uint32_t TIELibJPEG::GetMarkerLength() {
  uint32_t v = 0;
  IECheck(Need(markers, "JPEG marker").GetLength(&v), markers);
  return v;
}

void TIELibJPEG::GetMarkerNext() {
  // The successor goes into a separate pointer because the current marker must stay alive during
  // its own GetNext call. If that call fails, IECheck throws and markers keeps its place.
  TIEComPtr<TIELibJPEGMarker> Next;
  IECheck(Need(markers, "JPEG marker").GetNext(Next.Put()), markers);
  markers = Next;
}

// ---- compression ----

void TIELibJPEG::Comp_AllocCompStruct() {
  TIELib& L = Lib();
  IECheck(L.CreateJPEGCompressor(cinfo.Put()), &L);
}

void TIELibJPEG::Comp_SetErrorManager() {
  IECheck(CINFO.SetErrorManager(&Need(jerr, "JPEG error manager")), cinfo);
}

// The order matters: both objects must exist before they are joined, and libjpeg wants the error
// manager attached before the compressor is initialised and the destination set after it. If a
// step throws, the objects already made stay in their members.
void TIELibJPEG::Comp_Open(TStream& stream, std::atomic<bool>* aborting) {
  Comp_AllocCompStruct();
  CreateErrorManager(aborting);
  Comp_SetErrorManager();
  Comp_CreateCompress();
  Comp_SetupWriteStream(stream, aborting);
}

// Takes down what Comp_Open built, destroying the compressor while its error manager and stream
// are still there. Without a compressor the first step throws and the rest do not run.
void TIELibJPEG::Comp_Close() {
  Comp_DestroyCompress();
  Comp_CleanupWriteStream();
  FreeErrorManager();
  Comp_FreeCompStruct();
}

void TIELibJPEG::Comp_CreateCompress() { IECheck(CINFO.CreateCompress(), cinfo); }
void TIELibJPEG::Comp_DestroyCompress() { IECheck(CINFO.DestroyCompress(), cinfo); }

void TIELibJPEG::Comp_SetupWriteStream(TStream& stream, std::atomic<bool>*) {
  TIEComPtr<TIELibStream> S = IECreateLibStream(Lib(), stream);
  IECheck(CINFO.SetDestination(S.Get(), 65536), cinfo);
}

void TIELibJPEG::Comp_SetImageWidth(int32_t imageWidth) { IECheck(CINFO.SetImageWidth(imageWidth), cinfo); }
void TIELibJPEG::Comp_SetImageHeight(int32_t imageHeight) { IECheck(CINFO.SetImageHeight(imageHeight), cinfo); }
void TIELibJPEG::Comp_SetInputComponents(int32_t inputComponents) {
  IECheck(CINFO.SetInputComponents(inputComponents), cinfo);
}
void TIELibJPEG::Comp_SetInColorSpace(IEJ_COLOR_SPACE colorSpace) { IECheck(CINFO.SetInColorSpace(colorSpace), cinfo); }
void TIELibJPEG::Comp_SetColorSpace(IEJ_COLOR_SPACE colorSpace) { IECheck(CINFO.SetColorSpace(colorSpace), cinfo); }
// By libjpeg's rules the input colour space must be set before this call, and the call resets
// quality, sampling and similar settings, so those setters belong after it.
void TIELibJPEG::Comp_SetDefaults() { IECheck(CINFO.SetDefaults(), cinfo); }
void TIELibJPEG::Comp_SetDensityUnit(uint8_t densityUnit) { IECheck(CINFO.SetDensityUnit(densityUnit), cinfo); }
void TIELibJPEG::Comp_SetXDensity(uint16_t XDensity) { IECheck(CINFO.SetXDensity(XDensity), cinfo); }
void TIELibJPEG::Comp_SetYDensity(uint16_t YDensity) { IECheck(CINFO.SetYDensity(YDensity), cinfo); }
void TIELibJPEG::Comp_SetDCTMethod(IEJ_DCT_METHOD DCTMethod) { IECheck(CINFO.SetDCTMethod(DCTMethod), cinfo); }
void TIELibJPEG::Comp_SetOptimizeCoding(bool optimizeCoding) {
  IECheck(CINFO.SetOptimizeCoding(optimizeCoding ? -1 : 0), cinfo);
}
void TIELibJPEG::Comp_SetSmoothingFactor(int32_t smoothingFactor) {
  IECheck(CINFO.SetSmoothingFactor(smoothingFactor), cinfo);
}
void TIELibJPEG::Comp_SetQuality(int32_t quality, bool baseline) {
  IECheck(CINFO.SetQuality(quality, baseline ? -1 : 0), cinfo);
}
// Factors are relative to the largest of any component: 2 x 2 for component 0 and 1 x 1 for the
// others stores chroma at half width and half height.
void TIELibJPEG::Comp_SetSampleFactor(int32_t componentIndex, int32_t H, int32_t V) {
  IECheck(CINFO.SetSampleFactor(componentIndex, H, V), cinfo);
}
void TIELibJPEG::Comp_SetWriteJFIFHeader(bool writeJFIFHeader) {
  IECheck(CINFO.SetWriteJFIFHeader(writeJFIFHeader ? -1 : 0), cinfo);
}
void TIELibJPEG::Comp_SimpleProgression() { IECheck(CINFO.SimpleProgression(), cinfo); }
void TIELibJPEG::Comp_StartCompress(bool writeAllTables) { IECheck(CINFO.StartCompress(writeAllTables ? -1 : 0), cinfo); }
// In libjpeg, extra markers go between the start of compression and the first scanline.
void TIELibJPEG::Comp_WriteMarker(int32_t markerID, const void* markerPtr, uint32_t markerLength) {
  IECheck(CINFO.WriteMarker(markerID, markerPtr, markerLength), cinfo);
}

uint32_t TIELibJPEG::Comp_GetNextScanlineIndex() {
  uint32_t v = 0;
  IECheck(CINFO.GetNextScanline(&v), cinfo);
  return v;
}

// Returns the rows accepted, which may be fewer than maxLines; the caller must offer the rest
// again.
uint32_t TIELibJPEG::Comp_WriteScanlines(uint8_t** scanlines, uint32_t maxLines) {
  uint32_t n = 0;
  IECheck(CINFO.WriteScanlines(scanlines, maxLines, &n), cinfo);
  return n;
}

void TIELibJPEG::Comp_FinishCompress() { IECheck(CINFO.FinishCompress(), cinfo); }

// ---- lossless transforms: the coefficient utility is made anew for each
// step and released after it ----

TIEComPtr<TIELibJPEGCoefUtil> TIELibJPEG::CoefUtil() {
  // The caller's local pointer owns the utility, so nothing kept inside it lasts between steps;
  // they share only dinfo, cinfo, transformoption and the coefficient handles.
  TIELib& L = Lib();
  TIEComPtr<TIELibJPEGCoefUtil> U;
  IECheck(L.CreateJPEGCoefUtil(U.Put()), &L);
  return U;
}

// As in jpegtran, this comes before Decomp_ReadHeader, since markers not marked for saving are
// skipped while the header is read.
void TIELibJPEG::JCopyMarkersSetup(int32_t option) {
  TIEComPtr<TIELibJPEGCoefUtil> U = CoefUtil();
  IECheck(U->CopyMarkersSetup(dinfo.Get(), option), U);
}

void TIELibJPEG::CreateTransformOption(int32_t transform, bool trim, bool forceGrayscale, uint32_t xoffs,
                                       uint32_t yoffs, uint32_t newWidth, uint32_t newHeight) {
  TIELib& L = Lib();
  IECheck(L.CreateJPEGTransform(transform, trim ? -1 : 0, forceGrayscale ? -1 : 0, xoffs, yoffs, newWidth, newHeight,
                                transformoption.Put()),
          &L);
}

void TIELibJPEG::JTransformRequestWorkspace() {
  // Follows the header and precedes ReadCoefficients, because libjpeg allots its virtual arrays
  // when the coefficients are read.
  IECheck(Need(transformoption, "JPEG transform").RequestWorkspace(dinfo.Get()), transformoption);
}

void* TIELibJPEG::ReadCoefficients() {
  TIEComPtr<TIELibJPEGCoefUtil> U = CoefUtil();
  void* Coef = nullptr;
  IECheck(U->ReadCoefficients(dinfo.Get(), &Coef), U);
  // The handle outlives U. In libjpeg the arrays belong to the decompressor, so use them before
  // Decomp_DestroyDecompress.
  return Coef;
}

void TIELibJPEG::UseWholeImageBlocks() {
  TIEComPtr<TIELibJPEGCoefUtil> U = CoefUtil();
  IECheck(U->UseWholeImageBlocks(dinfo.Get(), cinfo.Get()), U);
}

bool TIELibJPEG::CoefficientPlane(void* coefArrays, int32_t component, TIEJpegCoefPlane& plane) {
  TIEComPtr<TIELibJPEGCoefUtil> U = CoefUtil();
  // A failing result becomes false here instead of an exception, so plane counts only when the
  // answer is true. Creating the utility can still throw.
  return U->GetCoefficientPlane(dinfo.Get(), coefArrays, component, &plane) >= 0;
}

void TIELibJPEG::CopyCritialParameters() {
  TIEComPtr<TIELibJPEGCoefUtil> U = CoefUtil();
  // Goes before JTransformAdjustParameters, which alters the copied values; in libjpeg it also
  // resets the compressor to defaults.
  IECheck(U->CopyCriticalParameters(dinfo.Get(), cinfo.Get()), U);
}

// The returned arrays are the ones for WriteCoefficients, while JTransformExecuteTransformation
// takes the source arrays again.
void* TIELibJPEG::JTransformAdjustParameters(void* sourceCoefArrays) {
  void* Dest = nullptr;
  IECheck(Need(transformoption, "JPEG transform").AdjustParameters(dinfo.Get(), cinfo.Get(), sourceCoefArrays, &Dest),
          transformoption);
  return Dest;
}

// libjpeg only registers the arrays here and encodes them in Comp_FinishCompress, which is why the
// transformation may run after this call.
void TIELibJPEG::WriteCoefficients(void* destCoefArrays) {
  TIEComPtr<TIELibJPEGCoefUtil> U = CoefUtil();
  IECheck(U->WriteCoefficients(cinfo.Get(), destCoefArrays), U);
}

// Comes after WriteCoefficients, which starts the output that the copied markers are added to.
void TIELibJPEG::JCopyMarkersExecute(int32_t copyOption) {
  TIEComPtr<TIELibJPEGCoefUtil> U = CoefUtil();
  IECheck(U->CopyMarkersExecute(dinfo.Get(), cinfo.Get(), copyOption), U);
}

// Fills the destination arrays, so it must run before Comp_FinishCompress encodes them.
void TIELibJPEG::JTransformExecuteTransformation(void* sourceCoefArrays) {
  IECheck(Need(transformoption, "JPEG transform").Execute(dinfo.Get(), cinfo.Get(), sourceCoefArrays),
          transformoption);
}
