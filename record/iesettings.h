// The image library's process-wide settings (TIEDerorIrGlobalSettings).
//
// One object per process, created on first use by IEGetGlobalSettings();
// its construction builds the format registry (IESetFormatRegistryBuilder).
// Whether the imaging component's rows are present depends on
// IECodecs.IsWicAvailable at that moment: start-up code that registers it later calls InitFormatRegistry
// again before any worker thread runs. Fields are set at start-up and read
// afterwards; WICFileTypes, which the saver changes for a moment, is guarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "record/ietagshandler.h"
#include "record/ieengines.h"

class TIEFileFormatInfo;
class TStream;

// The GIF LZW routines (TGIFLZWDecompFunc, TGIFLZWCompFunc) as defaults of the
// image library: the GIF codec stores its routines here at start-up, and other
// codecs that need them (old-style TIFF LZW strips) call them through these
// hooks, so no codec depends on the link order of another. Null while the GIF
// codec is not part of the program.
using TGIFLZWDecompFunc = void (*)(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced,
                                   uint8_t* FData, bool rawDecompress);
using TGIFLZWCompFunc = void (*)(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced,
                                 const uint8_t* FData, int32_t BitsPerPixel);
inline constinit TGIFLZWDecompFunc IEDefGIF_LZWDecompFunc = nullptr;
inline constinit TGIFLZWCompFunc IEDefGIF_LZWCompFunc = nullptr;

// The TIFF LZW routines (TiffLzwDecompress, TiffLzwCompress of
// codecs/coders/tifflzw.h) as defaults of the image library: the TIFF codec
// stores them here at start-up for other codecs that code LZW rows (PDF
// images); the TIFF codec itself calls its routines directly. Null while the
// TIFF codec is not part of the program.
struct TTiffLzwDecoder;
struct TTiffLzwEncoder;
struct TTiffLzwDecoderDeleter;
struct TTiffLzwEncoderDeleter;
using TTIFFLZWDecompFunc = const uint8_t* (*)(const uint8_t* Data, int32_t DataLen, int32_t RowsPerStrip,
                                              int32_t RowLen,
                                              std::unique_ptr<TTiffLzwDecoder, TTiffLzwDecoderDeleter>& State,
                                              int32_t FillOrder);
using TTIFFLZWCompFunc = void (*)(const uint8_t* Row, int32_t RowLen, TStream& Stream,
                                  std::unique_ptr<TTiffLzwEncoder, TTiffLzwEncoderDeleter>& State);
inline constinit TTIFFLZWDecompFunc IEDefTIFF_LZWDecompFunc = nullptr;
inline constinit TTIFFLZWCompFunc IEDefTIFF_LZWCompFunc = nullptr;

class TIEDerorIrGlobalSettings {
public:
  TIEDerorIrGlobalSettings();
  ~TIEDerorIrGlobalSettings();
  TIEDerorIrGlobalSettings(const TIEDerorIrGlobalSettings&) = delete;
  TIEDerorIrGlobalSettings& operator=(const TIEDerorIrGlobalSettings&) = delete;

  // The format registry, in registry order; owns its entries. Filled by
  // InitFormatRegistry, emptied by FreeFormatRegistry (ieregistry.h).
  std::vector<std::unique_ptr<TIEFileFormatInfo>> FileFormats;

  // ";"-separated masks ("*.ext") served by the system imaging component as
  // file type 99; "-" switches the imaging-component tests of detection off.
  std::string GetWICFileTypes() const;
  void SetWICFileTypes(const std::string& Value);

  // DefaultDPIX, DefaultDPIY, ThumbnailSize and IOParamDefaults live with
  // the parameters: IEParamsGlobalSettings() (record/ieparamsettings.h).
  // Buffered readers count positions from the stream position at creation.
  bool UseRelativeStreams = false;
  int32_t BufferedReadStreamSize = 1024;
  // How much image (bytes, 4 per sample) the JPEG 2000 coder is asked to hold
  // at once; larger images go in slices or tiles. 0 or less: no bound.
  int64_t JPEG2000SliceMemoryThreshold = 300000000;
  // Savers align the parameters' bit depth with the bitmap before writing.
  bool AutoSetBitDepth = true;
  // Percent weights of red, green and blue in a grey value. They live in the
  // bitmap layer (IEGetGrayCoefficients), which every grey conversion reads;
  // these read and write them there.
  int32_t RedToGrayCoef() const { return IEGetGrayCoefficients().Red; }
  int32_t GreenToGrayCoef() const { return IEGetGrayCoefficients().Green; }
  int32_t BlueToGrayCoef() const { return IEGetGrayCoefficients().Blue; }
  void SetRedToGrayCoef(int32_t Value) { SetGrayWeight(&TIEGrayCoefficients::Red, Value); }
  void SetGreenToGrayCoef(int32_t Value) { SetGrayWeight(&TIEGrayCoefficients::Green, Value); }
  void SetBlueToGrayCoef(int32_t Value) { SetGrayWeight(&TIEGrayCoefficients::Blue, Value); }
  // The vector component (types 25 and 27) is in use; when not, the save
  // dialog filter does not offer its formats.
  bool UsingVectorComponent = false;
  // How EXIF maker notes are read and written. The program sets it from its
  // MakerNotes setting; the library keeps notes it cannot decode as raw bytes.
  TIEEXIFMakerNotesHandling EXIFMakerNotesHandling = iemhDecodeOrMaintainRaw;
  // The TIFF tag that carries the image pack's annotation block.
  int32_t ObjectsTIFFTag = 40101;
  // Screen resolution written into the rotation record of imaging
  // annotation marks.
  int32_t SystemDPIX = 96;
  int32_t SystemDPIY = 96;
  // Texts of imaging annotation marks are UTF-8 when converted to and from
  // the pack's objects and layers; false: Windows-1252.
  bool UTF8EncodeImagingAnnot = true;
  // Filter of the resampling that squares pixels (filtered form).
  TResampleFilter DefaultResampleFilter = rfFastLinear;
  // Proxy for every URL load of the program ("" : direct connections). Any
  // thread may read them while another sets them.
  std::string ProxyAddress() const { return ProxyField(&TProxy::Address); }
  std::string ProxyUser() const { return ProxyField(&TProxy::User); }
  std::string ProxyPassword() const { return ProxyField(&TProxy::Password); }
  void SetProxyAddress(const std::string& Value) { SetProxyField(&TProxy::Address, Value); }
  void SetProxyUser(const std::string& Value) { SetProxyField(&TProxy::User, Value); }
  void SetProxyPassword(const std::string& Value) { SetProxyField(&TProxy::Password, Value); }

  // ---- optional libraries and coding engines (ieiolib.cpp) ----
  // Loads the requested libraries that are not active yet (the empty set:
  // all); ExeFolder looks in the program folder only. Answers the active
  // set; a library that cannot be loaded is not reported here.
  TIEPlugIns RegisterPlugIns(TIEPlugIns PlugIns, bool ExeFolder);
  TIEPlugIns ActivePlugIns() const { return fActivePlugIns.load(); }
  void AddActivePlugIns(TIEPlugIns PlugIns) { fActivePlugIns.fetch_or(PlugIns); }
  // The chosen engine of a format; setting it makes the next Active... call
  // resolve again.
  TIEImagingEngine Engine(TIEEngineFormat Format) const { return TIEImagingEngine(fEngines[Format].Chosen.load()); }
  void SetEngine(TIEEngineFormat Format, TIEImagingEngine Value);
  TIEImagingEngine JPEGEngine() const { return Engine(ieefJPEG); }
  TIEImagingEngine PNGEngine() const { return Engine(ieefPNG); }
  TIEImagingEngine JPEG2000Engine() const { return Engine(ieefJPEG2000); }
  TIEImagingEngine CameraRawEngine() const { return Engine(ieefCameraRaw); }
  void SetJPEGEngine(TIEImagingEngine Value) { SetEngine(ieefJPEG, Value); }
  void SetPNGEngine(TIEImagingEngine Value) { SetEngine(ieefPNG, Value); }
  void SetJPEG2000Engine(TIEImagingEngine Value) { SetEngine(ieefJPEG2000, Value); }
  void SetCameraRawEngine(TIEImagingEngine Value) { SetEngine(ieefCameraRaw, Value); }
  // All four choices (camera RAW, JPEG, PNG, JPEG 2000).
  void SetImagingEngines(TIEImagingEngine Value);
  // The engine that serves a format (Recheck: resolve from the choice again).
  TIEImagingEngine ActiveEngine(TIEEngineFormat Format, bool Recheck);
  TIEImagingEngine ActiveJPEGEngine(bool Recheck = false) { return ActiveEngine(ieefJPEG, Recheck); }
  TIEImagingEngine ActivePNGEngine(bool Recheck = false) { return ActiveEngine(ieefPNG, Recheck); }
  TIEImagingEngine ActiveJPEG2000Engine(bool Recheck = false) { return ActiveEngine(ieefJPEG2000, Recheck); }
  TIEImagingEngine ActiveCameraRawEngine(bool Recheck = false) { return ActiveEngine(ieefCameraRaw, Recheck); }
  // The operating-system code; this program runs on no listed system.
  TIEOpSys OpSys = ieosUnknown;
  TIEEXIFInteroperabilityIndexUsage EXIFInteroperabilityIndexUsage = ieiiApplyOnly;
  // The library loading log (IEAddToDLLLoadingLog appends to it).
  std::string DLLLoadingLog() const;
  void AddToDLLLoadingLog(const std::string& Line);
  void ClearDLLLoadingLog();

private:
  static void SetGrayWeight(int TIEGrayCoefficients::*Weight, int32_t Value) {
    TIEGrayCoefficients C = IEGetGrayCoefficients();
    C.*Weight = Value;
    IESetGrayCoefficients(C);
  }
  mutable std::mutex fWICLock;
  std::string fWICFileTypes;
  std::atomic<TIEPlugIns> fActivePlugIns{0};
  struct TEngineChoice {
    std::atomic<uint8_t> Chosen{ieenAuto};
    std::atomic<uint8_t> Active{ieenAuto};
  };
  TEngineChoice fEngines[ieefCount];
  mutable std::mutex fLogLock;
  std::string fDLLLoadingLog;
  struct TProxy {
    std::string Address, User, Password;
  };
  mutable std::mutex fProxyLock;
  TProxy fProxy;
  std::string ProxyField(std::string TProxy::*Field) const {
    std::lock_guard<std::mutex> Lock(fProxyLock);
    return fProxy.*Field;
  }
  void SetProxyField(std::string TProxy::*Field, const std::string& Value) {
    std::lock_guard<std::mutex> Lock(fProxyLock);
    fProxy.*Field = Value;
  }
};

// The process-wide settings object.
TIEDerorIrGlobalSettings& IEGetGlobalSettings();

// The format registry is built by the front (front/ieregistry.cpp), which
// hands its builder down at start-up (front/iecodecsetup.cpp): the settings
// run it when they are made, and the hand-over runs it on settings made
// before it with an empty registry.
using TIEFormatRegistryBuilder = void (*)(TIEDerorIrGlobalSettings& Settings);
void IESetFormatRegistryBuilder(TIEFormatRegistryBuilder Builder);

// Words of the library's own table: the parameter texts' and the dialog
// filters'.
constexpr int IEW_Colors = 57;
constexpr int IEW_Pixels = 142;
constexpr int IEW_AllImages = 133;
constexpr int IEW_AllVideos = 134;
constexpr int IEW_AllFiles = 135;
// The text of word Index in the message language (record/
// ieuserlocale.h; words without a German text stay English); empty for an
// index the table does not hold.
std::string IEGetWord(int Index);
