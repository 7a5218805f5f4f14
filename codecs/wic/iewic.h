// The reader and writer of the system imaging component (platform/imaging):
// TIEWICReader decodes frames into a TIEBitmap and fills TIOParams (metadata
// included), TIEWICWriter encodes one frame; the entry points of the codec
// table wrap them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "record/ieprogress.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/imaging/wic.h"

class TStream;
class TIOParams;

// ---- identifier tables ----

// The container format of a file type; the empty identifier for types
// without one.
lmr::imaging::TGuid ContainerFormatOf(int FileType);
// The file type of a decoder class: 0 for the empty identifier, 99 for
// one the table does not know.
int DecoderFileType(const lmr::imaging::TGuid& Clsid);
// The bitmap layout of a component pixel format and whether it carries
// alpha (for 8bppIndexed: when Palette, filled from the frame, reports it);
// ieNull for the formats the table does not know.
TIEPixelFormat WicPixelFormatToIE(const lmr::imaging::TGuid& Format, lmr::imaging::IWICPalette* Palette,
                                  bool& HasAlpha);

// Codec information as the component's two-call text getters give it.
struct TIEWicCodecTexts {
  std::string FriendlyName, Extensions, Version, Author;
  lmr::imaging::TGuid Clsid;
};
bool ReadCodecTexts(lmr::imaging::IWICBitmapCodecInfo& Info, TIEWicCodecTexts& Out);

// Raises EIEException "WIC Failure" when Hr is a failure code.
void CheckWic(lmr::imaging::HRESULT Hr);

namespace lmr::imaging {
// The component's metadata query reader through the library's TIFF
// directory reader (wicmeta.cpp); installed at start-up.
std::shared_ptr<IWICMetadataQueryReader> MakeLibraryTiffQueryReader(std::vector<uint8_t> Block, bool App1);
}  // namespace lmr::imaging

class TIEWICReader {
public:
  TIEWICReader();
  ~TIEWICReader();
  TIEWICReader(const TIEWICReader&) = delete;
  TIEWICReader& operator=(const TIEWICReader&) = delete;

  bool IsAvailable() const;
  bool Open(TStream& Stream, int FileType);
  // Opens the file for reading; raises the file stream's error.
  bool Open(const std::string& FileName, int FileType);
  void Close();
  int FrameCount();
  // Decodes frame FrameIndex into Bitmap (none: only the parameters) and
  // fills IOParams (may be null). Never raises: failures set *Aborting.
  bool GetFrame(int FrameIndex, TIEBitmap* Bitmap, TIOParams* IOParams, std::atomic<bool>* Aborting,
                const TIEProgressEvent& OnProgress);
  int FrameWidth();
  int FrameHeight();
  lmr::imaging::PROPVARIANT QueryMetadata(const std::string& Query);
  bool DecoderInfo(const std::string& FileName, TIEWicCodecTexts& Out);
  bool DecoderInfo(TStream& Stream, TIEWicCodecTexts& Out);
  bool DecoderInfo(int FileType, TIEWicCodecTexts& Out);
  // Fills the TIFF, EXIF, GPS and interoperability fields from the frame's
  // metadata (wicmetadata.cpp).
  void ReadMetadata(lmr::imaging::IWICMetadataQueryReader* QueryReader, TIOParams& IOParams);
  // The content test: whether the decoder picked for the stream belongs to
  // FileType (99: any decoder). Position restored.
  bool IsFormat(TStream& Stream, int FileType);

  // Why the last GetFrame failed.
  const std::string& LastReason() const { return fReason; }
  // What the decoder said of the pixels the last GetFrame gave (data that
  // end early); empty for sound data.
  const std::string& LastWarning() const { return fWarning; }

private:
  void OpenBySignature();
  bool ReadCodecInfo(TIEWicCodecTexts& Out);
  void CopyFrameToBitmap(std::shared_ptr<lmr::imaging::IWICBitmapSource> Source, TIEBitmap& Bitmap, bool Native,
                         TIOParams* IOParams, const TIEProgressEvent& OnProgress);
  bool GetFrameGuarded(int FrameIndex, TIEBitmap* Bitmap, TIOParams* IOParams, const TIEProgressEvent& OnProgress);

  bool fOLEInitialized = false;
  std::shared_ptr<lmr::imaging::IWICImagingFactory> fWICImagingFactory;
  std::shared_ptr<lmr::imaging::IWICBitmapDecoder> fDecoder;
  std::shared_ptr<lmr::imaging::IWICBitmapFrameDecode> fFrame;
  std::shared_ptr<lmr::imaging::IWICMetadataQueryReader> fQueryReader;
  double fDPIX = 0, fDPIY = 0;
  TStream* fStream = nullptr;
  int64_t fStreamBase = 0;
  std::unique_ptr<TStream> fFileStream;
  lmr::imaging::IStream fAdapter;
  std::string fReason;
  std::string fWarning;
};

enum TIEWICTIFFCompressionMethod {
  ieWICTiffCompressionDontCare, ieWICTiffCompressionNone, ieWICTiffCompressionCCITT3, ieWICTiffCompressionCCITT4,
  ieWICTiffCompressionLZW, ieWICTiffCompressionRLE, ieWICTiffCompressionZIP
};

class TIEWICWriter {
public:
  TIEWICWriter();
  ~TIEWICWriter();
  TIEWICWriter(const TIEWICWriter&) = delete;
  TIEWICWriter& operator=(const TIEWICWriter&) = delete;

  bool IsAvailable() const { return fWICImagingFactory != nullptr; }
  bool Open(TStream& Stream, int FileType);
  // FileType 0: by the name's extension. The file is created (overwritten).
  bool Open(const std::string& FileName, int FileType);
  // Encodes one frame. Raises "WIC Failure" when the size, resolution,
  // pixel format or the frame's commit fail.
  void PutFrame(TIEBitmap& Bitmap, TIOParams* IOParams, const TIEProgressEvent& OnProgress);
  // Finishes the file; false when the encoder could not write it.
  bool Close();
  bool EncoderInfo(int FileFormat, TIEWicCodecTexts& Out);

  // A write that failed without raising (no frame encoder, rows or the
  // final commit refused), with its reason.
  bool Failed() const { return fFailed; }
  const std::string& LastReason() const { return fReason; }

private:
  void Fail(const std::string& Why);

  bool fOLEInitialized = false;
  std::shared_ptr<lmr::imaging::IWICImagingFactory> fWICImagingFactory;
  std::shared_ptr<lmr::imaging::IWICBitmapEncoder> fEncoder;
  double fDPIX, fDPIY;
  double fImageQuality = -1;
  double fCompressionQuality = -1;
  bool fLossless = false;
  bool fUseCodecOptions = false;
  int fQuality = 1, fOverlap = 1, fSubsampling = 3;
  int fHorizontalTileSlices = 0, fVerticalTileSlices = 0;
  bool fFrequencyOrder = true;
  TIEWICTIFFCompressionMethod fTIFFCompressionMethod = ieWICTiffCompressionNone;
  TStream* fStream = nullptr;
  int64_t fStreamBase = 0;
  std::unique_ptr<TStream> fFileStream;
  int fFileType = 0;
  lmr::imaging::IStream fAdapter;
  bool fFailed = false;
  std::string fReason;
};

// ---- entry points (the codec table's) ----

bool IsWicAvailable();
bool IsWicFormatStream(TStream& Stream, int32_t FileType);
// Whether the stream holds an HD Photo file: a little-endian TIFF-style
// header whose first directory has the HD Photo image tags. Our own test,
// asked whether or not the component is there; position restored.
bool IsHdPhotoStream(TStream& Stream);
// Never raises; failures set the aborting flag with a reason.
void ReadWicStream(TStream& Stream, int32_t FileType, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   bool Preview);
void WriteWicStream(TStream& Stream, int32_t FileType, TIEBitmap& Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress);
int32_t WicFileFrameCount(const std::string& FileName, int32_t FileType);
int32_t WicStreamFrameCount(TStream& Stream, int32_t FileType);
