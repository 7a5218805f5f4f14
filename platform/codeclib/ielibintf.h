// The binary interface of the codec library librudiz64.so.
//
// The program and the library share nothing but this header: the library is
// loaded at run time (record/ieiolib.h), hands out its factory through the
// export iev_IELib_create, and every object it makes is a reference-counted
// interface whose methods sit at fixed positions of its virtual table (the
// slot numbers in the comments; the callers rely on them, so a method is
// never moved, only appended). Every method but AddRef and Release returns a
// 32-bit status: negative is a failure, whose text the object then gives
// through GetErrorText; results come back through out parameters; flags
// cross as -1 (true) and 0 (false).
//
// Interfaces have no virtual destructor (it would take vtable slots); an
// object frees itself when Release drops its count to 0.
//
// No C++ exception crosses this interface in either direction: the library
// catches everything in its methods, the program's stream provider reports
// stream failures as short reads.
#pragma once

#include <cstddef>
#include <cstdint>

using HRESULT = int32_t;

constexpr HRESULT IE_S_OK = 0;
constexpr HRESULT IE_S_FALSE = 1;
constexpr HRESULT IE_E_NOTIMPL = int32_t(0x80004001u);
constexpr HRESULT IE_E_NOINTERFACE = int32_t(0x80004002u);
constexpr HRESULT IE_E_POINTER = int32_t(0x80004003u);
constexpr HRESULT IE_E_FAIL = int32_t(0x80004005u);
constexpr HRESULT IE_E_UNEXPECTED = int32_t(0x8000FFFFu);
constexpr HRESULT IE_E_OUTOFMEMORY = int32_t(0x8007000Eu);
constexpr HRESULT IE_E_INVALIDARG = int32_t(0x80070057u);

inline bool IESucceeded(HRESULT hr) { return hr >= 0; }

struct TIEGUID {
  uint32_t D1;
  uint16_t D2, D3;
  uint8_t D4[8];
  friend bool operator==(const TIEGUID&, const TIEGUID&) = default;
};

// The version both the library file (its ELF note) and the library itself
// (the information object) report.
constexpr const char* IELibVersion = "6.0.0.0";
// Name and type of the ELF note that carries the file version: four 32-bit
// little-endian numbers major, minor, release, build.
constexpr const char* IELibNoteName = "RUDIZ64";
constexpr uint32_t IELibNoteType = 1;
// The factory export: fills *Lib with a new reference.
constexpr const char* IELibCreateExport = "iev_IELib_create";
// The library's modules, files of their own that it loads from its own folder
// on the first call that needs them (12-bit JPEG, camera RAW, JPEG 2000): a
// program folder holds them beside the library. Without one, only the calls
// that need it fail, saying which file could not be loaded and why.
constexpr const char* IELibModuleFileNames[] = {"librudiz64ijg12.so", "librudiz64raw.so", "librudiz64j2k.so"};

// ---- base interfaces ----

class IIEUnknown {
public:
  virtual HRESULT QueryInterface(const TIEGUID& IID, void** Obj) = 0;  // 0
  virtual uint32_t AddRef() = 0;                                        // 1
  virtual uint32_t Release() = 0;                                       // 2
protected:
  ~IIEUnknown() = default;
};

// The library's base interface: every library object says why its last
// call failed.
class TIELibObject : public IIEUnknown {
public:
  // The text of the last failure of this object ("" when none); valid until
  // the next call on the object.
  virtual HRESULT GetErrorText(const char** Text) = 0;  // 3
  // The library's code of that failure (libjpeg's message code), 0 when none.
  virtual HRESULT GetErrorCode(int32_t* Code) = 0;      // 4
  virtual HRESULT ClearError() = 0;                      // 5
protected:
  ~TIELibObject() = default;
};

// An object whose slots 6 to 11 hold calls this program never makes (other
// kinds of information, the legacy engine's other calls); its own calls
// start at slot 12. The library answers them IE_E_NOTIMPL.
class TIELibObjectFrom12 : public TIELibObject {
public:
  virtual HRESULT Unused6() = 0;
  virtual HRESULT Unused7() = 0;
  virtual HRESULT Unused8() = 0;
  virtual HRESULT Unused9() = 0;
  virtual HRESULT Unused10() = 0;
  virtual HRESULT Unused11() = 0;
protected:
  ~TIELibObjectFrom12() = default;
};

// ---- implemented by the program ----

// A stream the library reads and writes through (record/ieiolib.h:
// TIEVCLStreamProvider). Counts travel as 64-bit values of which the
// library uses only the low 32 bits.
class TIELibStreamProvider : public IIEUnknown {
public:
  virtual HRESULT size(int64_t* Size) = 0;                                        // 3
  // Origin 0 from the start, 1 from the position, 2 from the end; another
  // origin does nothing.
  virtual HRESULT seek(int64_t Offset, int32_t Origin) = 0;                       // 4
  virtual HRESULT tell(int64_t* Position) = 0;                                    // 5
  // Bytes read, 0 when reading failed.
  virtual HRESULT silent_read(void* Buffer, int64_t Count, int64_t* Read) = 0;    // 6
  // Bytes written, 0 when writing failed.
  virtual HRESULT silent_write(const void* Buffer, int64_t Count, int64_t* Written) = 0;  // 7
  // The next byte 0..255, or -1 at the end or on failure.
  virtual HRESULT silent_getc(int32_t* Value) = 0;                                // 8
  // -1 when the position is the size, else 0.
  virtual HRESULT eof(int32_t* Eof) = 0;                                          // 9
protected:
  ~TIELibStreamProvider() = default;
};

// ---- made by the library ----

// A library stream bound to a provider (factory slot 14).
class TIELibStream : public TIELibObject {
public:
  // The provider it reads and writes through (a new reference).
  virtual HRESULT GetProvider(TIELibStreamProvider** Provider) = 0;  // 6
protected:
  ~TIELibStream() = default;
};

// Information about the library (factory slot 7, kind 1).
class TIELibInfo : public TIELibObjectFrom12 {
public:
  // The library's version, an 8-bit zero-terminated text.
  virtual HRESULT GetVersion(const char** Version) = 0;  // 12
protected:
  ~TIELibInfo() = default;
};

// JPEG colour spaces and DCT methods as they cross the interface.
enum IEJ_COLOR_SPACE : int32_t {
  IEJCS_UNKNOWN = 0,
  IEJCS_GRAYSCALE = 1,
  IEJCS_RGB = 2,
  IEJCS_YCbCr = 3,
  IEJCS_CMYK = 4,
  IEJCS_YCCK = 5,
  // Compressor input only: colour rows in the program's bitmap order (B, G,
  // R), which the library converts (and weighs for grey) as such.
  IEJCS_BGR = 6,
};
enum IEJ_DCT_METHOD : int32_t { IEJDCT_ISLOW = 0, IEJDCT_IFAST = 1, IEJDCT_FLOAT = 2 };

// Results of ReadHeader.
constexpr int32_t IEJ_HEADER_OK = 1;
constexpr int32_t IEJ_HEADER_TABLES_ONLY = 2;

// One error manager serves a decompressor and a compressor (a lossless
// transform attaches it to both). Decoding errors end the failing call with
// IE_E_FAIL and the library's message; warnings are counted and decoding
// goes on.
class TIELibJPEGErrorManager : public TIELibObject {
public:
  virtual HRESULT GetNumWarnings(int32_t* Count) = 0;       // 6
  // Code of the last message (warning or error).
  virtual HRESULT GetMsgCode(int32_t* Code) = 0;            // 7
  // Text of the last message ("" when none).
  virtual HRESULT GetLastMessage(const char** Text) = 0;    // 8
  // Text of the first warning ("" when none): the cause, where later
  // warnings are often its consequences.
  virtual HRESULT GetFirstWarning(const char** Text) = 0;   // 9
protected:
  ~TIELibJPEGErrorManager() = default;
};

// A saved marker of a decompressor; its data live as long as the
// decompression state (until DestroyDecompress).
class TIELibJPEGMarker : public TIELibObject {
public:
  virtual HRESULT GetMarker(uint8_t* Code) = 0;              // 6
  virtual HRESULT GetData(const uint8_t** Data) = 0;         // 7
  virtual HRESULT GetLength(uint32_t* Length) = 0;           // 8
  // The next saved marker, null after the last.
  virtual HRESULT GetNext(TIELibJPEGMarker** Next) = 0;      // 9
protected:
  ~TIELibJPEGMarker() = default;
};

// The decompressor (factory slot 16 for 8-bit samples, 38 for 12-bit
// samples). Output rows of the 8-bit decompressor: grey 1 byte, RGB from RGB
// data R, G, B, RGB from YCbCr data B, G, R (the program's bitmap order),
// YCbCr Y, Cb, Cr, CMYK the stored C, M, Y, K bytes. The 12-bit decompressor
// gives 16-bit samples (values 0..4095, native byte order): grey, R, G, B, or
// C, M, Y, K; it neither scales nor keeps markers.
class TIELibJPEGDecompressor : public TIELibObject {
public:
  virtual HRESULT SetErrorManager(TIELibJPEGErrorManager* Manager) = 0;     // 6
  virtual HRESULT CreateDecompress() = 0;                                    // 7
  virtual HRESULT DestroyDecompress() = 0;                                   // 8
  // Reads from Stream through a buffer of BufferSize bytes.
  virtual HRESULT SetSource(TIELibStream* Stream, uint32_t BufferSize) = 0;  // 9
  // Memory for whole-image buffers (progressive and multi-scan data) at most
  // MaxMemory bytes (0: no limit); at most MaxScans scans (0: no limit).
  virtual HRESULT SetLimits(int64_t MaxMemory, int32_t MaxScans) = 0;        // 10
  // Result IEJ_HEADER_OK or IEJ_HEADER_TABLES_ONLY.
  virtual HRESULT ReadHeader(int32_t RequireImage, int32_t* Result) = 0;     // 11
  virtual HRESULT SaveMarkers(int32_t Code, uint32_t LengthLimit) = 0;      // 12
  virtual HRESULT StartDecompress() = 0;                                     // 13
  virtual HRESULT GetOutputWidth(int32_t* Width) = 0;                        // 14
  virtual HRESULT GetOutputHeight(int32_t* Height) = 0;                      // 15
  virtual HRESULT GetOutputComponents(int32_t* Components) = 0;              // 16
  virtual HRESULT GetOutputScanline(int32_t* Row) = 0;                       // 17
  virtual HRESULT ReadScanlines(uint8_t** Rows, uint32_t MaxLines, uint32_t* Lines) = 0;  // 18
  virtual HRESULT FinishDecompress() = 0;                                    // 19
  virtual HRESULT SetOutColorSpace(int32_t ColorSpace) = 0;                  // 20
  virtual HRESULT GetOutColorSpace(int32_t* ColorSpace) = 0;                 // 21
  virtual HRESULT GetJpegColorSpace(int32_t* ColorSpace) = 0;                // 22
  virtual HRESULT SetDCTMethod(int32_t Method) = 0;                          // 23
  virtual HRESULT GetDensityUnit(uint8_t* Unit) = 0;                         // 24
  virtual HRESULT GetXDensity(uint16_t* Density) = 0;                        // 25
  virtual HRESULT GetYDensity(uint16_t* Density) = 0;                        // 26
  virtual HRESULT GetProgressiveMode(int32_t* Progressive) = 0;              // 27
  virtual HRESULT GetImageWidth(uint32_t* Width) = 0;                        // 28
  virtual HRESULT GetImageHeight(uint32_t* Height) = 0;                      // 29
  virtual HRESULT SetScale(uint32_t Num, uint32_t Denom) = 0;                // 30
  // The first saved marker, null when none was saved.
  virtual HRESULT GetMarkerList(TIELibJPEGMarker** First) = 0;               // 31
  virtual HRESULT GetNumComponents(int32_t* Components) = 0;                 // 32
  // Sample precision of the coded data (8 or 12).
  virtual HRESULT GetDataPrecision(int32_t* Bits) = 0;                       // 33
protected:
  ~TIELibJPEGDecompressor() = default;
};

// The compressor (factory slot 17). Input rows: RGB as R, G, B (IEJCS_BGR:
// B, G, R); CMYK as the C, M, Y, K bytes to store; grey 1 byte.
class TIELibJPEGCompressor : public TIELibObject {
public:
  virtual HRESULT SetErrorManager(TIELibJPEGErrorManager* Manager) = 0;        // 6
  virtual HRESULT CreateCompress() = 0;                                         // 7
  virtual HRESULT DestroyCompress() = 0;                                        // 8
  virtual HRESULT SetDestination(TIELibStream* Stream, uint32_t BufferSize) = 0;  // 9
  virtual HRESULT SetImageWidth(int32_t Width) = 0;                             // 10
  virtual HRESULT SetImageHeight(int32_t Height) = 0;                           // 11
  virtual HRESULT SetInputComponents(int32_t Components) = 0;                   // 12
  virtual HRESULT SetInColorSpace(int32_t ColorSpace) = 0;                      // 13
  virtual HRESULT SetColorSpace(int32_t ColorSpace) = 0;                        // 14
  virtual HRESULT SetDefaults() = 0;                                            // 15
  virtual HRESULT SetDensityUnit(uint8_t Unit) = 0;                             // 16
  virtual HRESULT SetXDensity(uint16_t Density) = 0;                            // 17
  virtual HRESULT SetYDensity(uint16_t Density) = 0;                            // 18
  virtual HRESULT SetDCTMethod(int32_t Method) = 0;                             // 19
  virtual HRESULT SetOptimizeCoding(int32_t Optimize) = 0;                      // 20
  virtual HRESULT SetSmoothingFactor(int32_t Factor) = 0;                       // 21
  virtual HRESULT SetQuality(int32_t Quality, int32_t Baseline) = 0;            // 22
  virtual HRESULT SetSampleFactor(int32_t Component, int32_t H, int32_t V) = 0; // 23
  virtual HRESULT SetWriteJFIFHeader(int32_t Write) = 0;                        // 24
  virtual HRESULT SimpleProgression() = 0;                                      // 25
  virtual HRESULT StartCompress(int32_t WriteAllTables) = 0;                    // 26
  virtual HRESULT WriteMarker(int32_t Code, const void* Data, uint32_t Length) = 0;  // 27
  virtual HRESULT GetNextScanline(uint32_t* Row) = 0;                           // 28
  virtual HRESULT WriteScanlines(uint8_t** Rows, uint32_t MaxLines, uint32_t* Lines) = 0;  // 29
  virtual HRESULT FinishCompress() = 0;                                         // 30
protected:
  ~TIELibJPEGCompressor() = default;
};

// Lossless transform settings (factory slot 18). Transform codes: 1 none,
// 2 flip horizontally, 3 flip vertically, 4 transpose, 5 transverse,
// 6 rotate 90 clockwise, 7 rotate 180, 8 rotate 270 clockwise.
// Coefficient arrays are opaque handles owned by the decompressor.
class TIELibJPEGTransform : public TIELibObject {
public:
  virtual HRESULT RequestWorkspace(TIELibJPEGDecompressor* Source) = 0;  // 6
  virtual HRESULT AdjustParameters(TIELibJPEGDecompressor* Source, TIELibJPEGCompressor* Dest, void* SourceCoef,
                                   void** DestCoef) = 0;                  // 7
  virtual HRESULT Execute(TIELibJPEGDecompressor* Source, TIELibJPEGCompressor* Dest, void* SourceCoef) = 0;  // 8
protected:
  ~TIELibJPEGTransform() = default;
};

// One component's quantized DCT coefficients as a whole-image plane: block
// (x, y) is the 64 coefficients (natural order) at Blocks + y * RowStride +
// x * 64; Quant the component's quantization table (natural order).
struct TIEJpegCoefPlane {
  const int16_t* Blocks = nullptr;
  int64_t RowStride = 0;  // coefficients from one block row to the next
  uint32_t WidthBlocks = 0, HeightBlocks = 0;
  int32_t HSamp = 1, VSamp = 1, MaxHSamp = 1, MaxVSamp = 1;
  uint16_t Quant[64] = {};
};

// Coefficient and marker utility (factory slot 19). Marker copy options:
// 0 none, 1 comments, 2 all extra markers (APPn and COM).
class TIELibJPEGCoefUtil : public TIELibObject {
public:
  virtual HRESULT CopyMarkersSetup(TIELibJPEGDecompressor* Source, int32_t Option) = 0;  // 6
  virtual HRESULT ReadCoefficients(TIELibJPEGDecompressor* Source, void** Coef) = 0;     // 7
  virtual HRESULT CopyCriticalParameters(TIELibJPEGDecompressor* Source, TIELibJPEGCompressor* Dest) = 0;  // 8
  virtual HRESULT WriteCoefficients(TIELibJPEGCompressor* Dest, void* Coef) = 0;         // 9
  virtual HRESULT CopyMarkersExecute(TIELibJPEGDecompressor* Source, TIELibJPEGCompressor* Dest,
                                     int32_t Option) = 0;                                // 10
  // The whole-image coefficient arrays Source makes from now on (those it
  // reads and those a transform requests of it) are single blocks on huge
  // pages: a large image's arrays cost a few page faults, not one per 4 KB,
  // and GetCoefficientPlane can hand them out. Dest (may be null) is the
  // compressor that writes them. Call after CreateDecompress (and
  // CreateCompress), before ReadHeader.
  virtual HRESULT UseWholeImageBlocks(TIELibJPEGDecompressor* Source, TIELibJPEGCompressor* Dest) = 0;  // 11
  // Component's plane of the arrays Coef (ReadCoefficients of a Source set
  // up by UseWholeImageBlocks); valid until the arrays are freed.
  virtual HRESULT GetCoefficientPlane(TIELibJPEGDecompressor* Source, void* Coef, int32_t Component,
                                      TIEJpegCoefPlane* Plane) = 0;                      // 12
protected:
  ~TIELibJPEGCoefUtil() = default;
};

// The camera RAW and JPEG 2000 objects (platform/codeclib/ielibcamera.h).
class TIELibRawArgs;
class TIELibRawResult;
class TIELibRawProcessor;
class TIELibJP2KDecoder;
class TIELibJP2KEncoder;
class TIELibJP2KImage;
// Progress of a legacy run: percent 0..100; answers -1 to go on, 0 to stop.
using TIERawLegacyProgressProc = int32_t (*)(void* Context, int32_t Percent);

// The PNG objects of the factory (platform/codeclib/ielibpng.h).
class TIELibPNGDecompressor;
class TIELibPNGCompressor;
class TIELibPNGTextList;
using TIEPNGMessageProc = void (*)(void* Handle, const char* Message);

// The factory (export iev_IELib_create).
class TIELib : public TIELibObject {
public:
  virtual HRESULT Unused6() = 0;                                                         // 6
  // Kind 1: the information object.
  virtual HRESULT CreateInfo(int32_t Kind, TIELibInfo** Info) = 0;                       // 7
  virtual HRESULT Unused8() = 0;                                                         // 8
  virtual HRESULT Unused9() = 0;                                                         // 9
  virtual HRESULT Unused10() = 0;                                                        // 10
  virtual HRESULT Unused11() = 0;                                                        // 11
  virtual HRESULT CreateRawArgs(TIELibRawArgs** Args) = 0;                               // 12
  virtual HRESULT Unused13() = 0;                                                        // 13
  virtual HRESULT CreateStream(TIELibStreamProvider* Provider, TIELibStream** Stream) = 0;  // 14
  virtual HRESULT CreateJPEGErrorManager(TIELibJPEGErrorManager** Manager) = 0;         // 15
  virtual HRESULT CreateJPEGDecompressor(TIELibJPEGDecompressor** Decompressor) = 0;    // 16
  virtual HRESULT CreateJPEGCompressor(TIELibJPEGCompressor** Compressor) = 0;          // 17
  virtual HRESULT CreateJPEGTransform(int32_t Transform, int32_t Trim, int32_t ForceGrayscale, uint32_t XOffset,
                                      uint32_t YOffset, uint32_t NewWidth, uint32_t NewHeight,
                                      TIELibJPEGTransform** Options) = 0;                // 18
  virtual HRESULT CreateJPEGCoefUtil(TIELibJPEGCoefUtil** Util) = 0;                    // 19
  virtual HRESULT CreatePNGDecompressor(void* ErrorPtr, TIEPNGMessageProc ErrorFn, TIEPNGMessageProc WarningFn,
                                        TIELibPNGDecompressor** Decompressor) = 0;       // 20
  // The program's I/O and error pointers of the PNG coder behind Handle (the
  // handle the PNG callbacks receive).
  virtual HRESULT GetPNGIOPtr(void* Handle, void** IOPtr) = 0;                           // 21
  virtual HRESULT GetPNGErrorPtr(void* Handle, void** ErrorPtr) = 0;                     // 22
  virtual HRESULT PNGSigCmp(const void* Bytes, int32_t Start, int32_t Count, int32_t* Result) = 0;  // 23
  virtual HRESULT CreatePNGTextList(int32_t Count, TIELibPNGTextList** List) = 0;        // 24
  virtual HRESULT CreatePNGCompressor(void* ErrorPtr, TIEPNGMessageProc ErrorFn, TIEPNGMessageProc WarningFn,
                                      TIELibPNGCompressor** Compressor) = 0;             // 25
  virtual HRESULT J2KNativeStart() = 0;                                                  // 26
  virtual HRESULT J2KNativeEnd() = 0;                                                    // 27
  virtual HRESULT J2KCall28(void* Arg1, void* Arg2, void** Result) = 0;                  // 28
  virtual HRESULT J2KCall29(void* Arg1, void* Arg2, void** Result) = 0;                  // 29
  virtual HRESULT J2KCall30(void* Arg1, void* Arg2, void** Result) = 0;                  // 30
  virtual HRESULT J2KCall31(void* Arg1, void* Arg2, void** Result) = 0;                  // 31
  // The legacy engine: runs the arguments over the file of Stream, from its
  // position on, read as the engine goes (the progress callback may be
  // null). The result holds on to the stream: it must stay alive while the
  // result is used.
  virtual HRESULT RunLegacyRaw(TIELibStream* Stream, TIELibRawArgs* Args, TIERawLegacyProgressProc Progress,
                               void* Context, TIELibRawResult** Result) = 0;              // 32
  virtual HRESULT CreateRawProcessor(TIELibRawProcessor** Processor) = 0;                // 33
  virtual HRESULT CreateJ2KDecoder(TIELibJP2KDecoder** Decoder) = 0;                     // 34
  virtual HRESULT CreateJ2KEncoder(TIELibJP2KEncoder** Encoder) = 0;                     // 35
  // An image to encode: colour code (IEJ2K_CS_*), bits per component (1, 8,
  // 16), alpha, chroma subsampling flags and tile size; flags -1 / 0.
  virtual HRESULT CreateJ2KImage(int32_t Width, int32_t Height, int32_t ColorCode, int32_t Bits, int32_t Alpha,
                                 int32_t SubSampleH, int32_t SubSampleV, int32_t TileWidth, int32_t TileHeight,
                                 TIELibJP2KImage** Image) = 0;                           // 36
  virtual HRESULT CreateJPEG12ErrorManager(TIELibJPEGErrorManager** Manager) = 0;       // 37
  virtual HRESULT CreateJPEG12Decompressor(TIELibJPEGDecompressor** Decompressor) = 0;  // 38
protected:
  ~TIELib() = default;
};

// iev_IELib_create(&Lib): a new factory reference in *Lib.
using TIELibCreateProc = HRESULT (*)(TIELib** Lib);

// ---- interface identifiers ----
constexpr TIEGUID IID_IIEUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr TIEGUID IID_TIELibObject = {0x5E1A0000, 0x6D4C, 0x4A52, {0x9C, 0x01, 0, 0, 0, 0, 0, 0x01}};
constexpr TIEGUID IID_TIELibStreamProvider = {0x5E1A0000, 0x6D4C, 0x4A52, {0x9C, 0x01, 0, 0, 0, 0, 0, 0x02}};

// ---- a reference-counted pointer to an interface ----
template <class T>
class TIEComPtr {
public:
  TIEComPtr() = default;
  TIEComPtr(std::nullptr_t) {}
  // Takes a new reference to P.
  explicit TIEComPtr(T* P) : fP(P) {
    if (fP) fP->AddRef();
  }
  TIEComPtr(const TIEComPtr& O) : TIEComPtr(O.fP) {}
  TIEComPtr(TIEComPtr&& O) noexcept : fP(O.fP) { O.fP = nullptr; }
  ~TIEComPtr() { Reset(); }
  TIEComPtr& operator=(const TIEComPtr& O) {
    TIEComPtr(O).Swap(*this);
    return *this;
  }
  TIEComPtr& operator=(TIEComPtr&& O) noexcept {
    TIEComPtr(static_cast<TIEComPtr&&>(O)).Swap(*this);
    return *this;
  }
  // Releases the reference (nothing when null).
  void Reset() {
    T* P = fP;
    fP = nullptr;
    if (P) P->Release();
  }
  // The address to hand to a call that fills a new reference in; releases
  // the old one first.
  T** Put() {
    Reset();
    return &fP;
  }
  T* Get() const { return fP; }
  T* operator->() const { return fP; }
  explicit operator bool() const { return fP != nullptr; }
  void Swap(TIEComPtr& O) noexcept {
    T* t = fP;
    fP = O.fP;
    O.fP = t;
  }

private:
  T* fP = nullptr;
};
