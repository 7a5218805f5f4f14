// PNG reader and writer and their adapters over the codec library.
//
// Two engines code PNG: the codec library (librudiz64.so, through the read
// adapter TIEGenericPngR / TIELibPngR and the write adapter TIEGenericPngW /
// TIELibPngW) and the system's imaging component, reached through the codec
// table (ReadWicStream, WriteWicStream, IsWicFormatStream); the global
// setting ActivePNGEngine chooses. While the imaging component is not part
// of the program, its branch fails cleanly with a reason.
//
// Errors: no C++ exception crosses the codec library. The callbacks handed to
// it record what happened and return; the library ends the call with a
// negative status, and the adapter raises EOleException from it. The reader
// decides by TIEPNGErrorInfo::Severity whether such an end fails the load.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "record/ieiolib.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/codeclib/ielibpng.h"
#include "platform/rtl/rtlexcept.h"

class TStream;
class TIOParams;
struct TProgressRec;

// ---- reading ----

enum TIEPNGErrorSeverity : uint8_t { pngesError = 0, pngesWarning = 1 };

// The error pointer of a read: the caller's aborting flag and how an end of
// the library call is to be taken.
struct TIEPNGErrorInfo {
  std::atomic<bool>* Aborting = nullptr;
  TIEPNGErrorSeverity Severity = pngesError;
  std::string Damage;  // the library's first word of a damaged chunk it skipped
};
using PIEPNGErrorInfo = TIEPNGErrorInfo*;

// The whole PNG read interface.
class TIEGenericPngR {
public:
  virtual ~TIEGenericPngR() = default;
  virtual void Decomp_destroy() = 0;                                                          // 0
  // Checks the library (raises EIEPNGException when it is missing) and makes
  // a decoder; false when the decoder is not valid.
  virtual bool Decomp_create(void* errorPtr, TIEPNGMessageProc errorFunc, TIEPNGMessageProc warnFunc) = 0;  // 1
  virtual void Decomp_setReadFunction(void* ioPtr, TIEPNGReadProc readDataFunction) = 0;     // 2
  virtual void Decomp_readInfo() = 0;                                                         // 3
  virtual uint32_t Decomp_getIHDR(uint32_t& width, uint32_t& height, int32_t& bitDepth, int32_t& colorType,
                                  int32_t& interlaceType, int32_t& compressionType, int32_t& filterType) = 0;  // 4
  virtual uint32_t Decomp_getText() = 0;                                                      // 5
  virtual TRGB Decomp_getBackground(TRGB defaultValue) = 0;                                   // 6
  virtual void Decomp_setExpand() = 0;                                                        // 7
  virtual void Decomp_setStrip16() = 0;                                                       // 8
  virtual void Decomp_setPacking() = 0;                                                       // 9
  virtual void Decomp_setGrayToRGB() = 0;                                                     // 10
  virtual void Decomp_setBGR() = 0;                                                           // 11
  virtual void Decomp_setSwap() = 0;                                                          // 12
  virtual void Decomp_setTRNStoAlpha() = 0;                                                   // 13
  virtual int32_t Decomp_setInterlaceHandling() = 0;                                          // 14
  virtual void Decomp_readUpdateInfo() = 0;                                                   // 15
  virtual uint32_t Decomp_getXPixelsPerMeter() = 0;                                           // 16
  virtual uint32_t Decomp_getYPixelsPerMeter() = 0;                                           // 17
  virtual uint32_t Decomp_getPalette(int32_t& numPalette) = 0;                                // 18
  virtual TRGB getPalette() = 0;                                                              // 19
  virtual void getPaletteNext() = 0;                                                          // 20
  virtual uint8_t Decomp_getInterlaceType() = 0;                                              // 21
  virtual uint8_t Decomp_getChannels() = 0;                                                   // 22
  // Reads numRows rows; an end of the call is swallowed when the error
  // info's Severity is pngesWarning and passed on when it is pngesError.
  virtual void Decomp_readRows(uint8_t** row, uint8_t** displayRow, uint32_t numRows, PIEPNGErrorInfo errorInfo) = 0;  // 23
  virtual void Decomp_readEnd() = 0;                                                          // 24
  virtual uint32_t Decomp_getTRNS(const uint8_t** trans, int32_t& numTrans) = 0;              // 25
  // 0 when the bytes match the PNG signature; -1 when the library is not
  // available.
  virtual int32_t sigCmp(const void* sig, uint32_t start, uint32_t numToCheck) = 0;          // 26
  // Key and text of the current text chunk, as the program's (UTF-8) text:
  // tEXt and zTXt are Latin-1, taken through the Windows-1252 conversion;
  // iTXt is UTF-8 already.
  virtual std::string getTextKey() = 0;                                                       // 27
  virtual std::string getTextText() = 0;                                                      // 28
  virtual void getTextNext() = 0;                                                             // 29
};

class TIELibPngR final : public TIEGenericPngR {
public:
  void Decomp_destroy() override;
  bool Decomp_create(void* errorPtr, TIEPNGMessageProc errorFunc, TIEPNGMessageProc warnFunc) override;
  void Decomp_setReadFunction(void* ioPtr, TIEPNGReadProc readDataFunction) override;
  void Decomp_readInfo() override;
  uint32_t Decomp_getIHDR(uint32_t& width, uint32_t& height, int32_t& bitDepth, int32_t& colorType,
                          int32_t& interlaceType, int32_t& compressionType, int32_t& filterType) override;
  uint32_t Decomp_getText() override;
  TRGB Decomp_getBackground(TRGB defaultValue) override;
  void Decomp_setExpand() override;
  void Decomp_setStrip16() override;
  void Decomp_setPacking() override;
  void Decomp_setGrayToRGB() override;
  void Decomp_setBGR() override;
  void Decomp_setSwap() override;
  void Decomp_setTRNStoAlpha() override;
  int32_t Decomp_setInterlaceHandling() override;
  void Decomp_readUpdateInfo() override;
  uint32_t Decomp_getXPixelsPerMeter() override;
  uint32_t Decomp_getYPixelsPerMeter() override;
  uint32_t Decomp_getPalette(int32_t& numPalette) override;
  TRGB getPalette() override;
  void getPaletteNext() override;
  uint8_t Decomp_getInterlaceType() override;
  uint8_t Decomp_getChannels() override;
  void Decomp_readRows(uint8_t** row, uint8_t** displayRow, uint32_t numRows, PIEPNGErrorInfo errorInfo) override;
  void Decomp_readEnd() override;
  uint32_t Decomp_getTRNS(const uint8_t** trans, int32_t& numTrans) override;
  int32_t sigCmp(const void* sig, uint32_t start, uint32_t numToCheck) override;
  std::string getTextKey() override;
  std::string getTextText() override;
  void getTextNext() override;

  // Beyond the generic interface: the limits of the read (record/ielimits.h)
  // and the bytes of one output row.
  void Decomp_setLimits(uint32_t maxWidth, uint32_t maxHeight, uint32_t maxChunks, uint64_t maxChunkBytes,
                        uint64_t maxTotalBytes);
  uint64_t Decomp_getRowBytes();

private:
  TIELibPNGDecompressor& Decomp();

  TIEComPtr<TIELib> fLib;
  TIEComPtr<TIELibPNGDecompressor> decomp;
  TIEComPtr<TIELibPNGText> textPtr;
  const uint8_t* palette = nullptr;  // current 3-byte entry of the library's palette
  const uint8_t* paletteEnd = nullptr;
};

// Reads the PNG at Stream's position into Bitmap (with its alpha channel)
// and fills the PNG, size, resolution and palette fields of IOParams.
// Preview: parameters only, the bitmap is not touched. A bad file fails
// through the aborting flag with a reason (the rows read so far stay); a
// missing or outdated codec library raises EIEPNGException.
void ReadPngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool Preview);
// Whether Stream holds a PNG file (first four signature bytes); the
// position is left unchanged.
bool IsPngStream(TStream& Stream);

// The callbacks of a read (the handle is the decoder's; see ielibpng.h).
size_t PngReadData(void* handle, uint8_t* buffer, size_t length);
void PngReadError(void* handle, const char* message);
void PngReadWarning(void* handle, const char* message);

// ---- writing ----

// The whole PNG write interface.
class TIEGenericPngW {
public:
  virtual ~TIEGenericPngW() = default;
  virtual void Comp_destroy() = 0;                                                            // 0
  virtual bool Comp_create(void* errorPtr, TIEPNGMessageProc errorFunc, TIEPNGMessageProc warnFunc) = 0;  // 1
  virtual void Comp_setWriteFunction(void* ioPtr, TIEPNGWriteProc writeFunc, TIEPNGFlushProc flushFunc) = 0;  // 2
  virtual void setPalette(const uint8_t* inPalette, int32_t numPalette) = 0;                 // 3
  virtual void setTRNS(const uint8_t* trans, int32_t numTrans) = 0;                          // 4
  virtual void setIHDR(uint32_t width, uint32_t height, int32_t bitDepth, int32_t colorType, int32_t interlaceType,
                       int32_t compressionType, int32_t filterType) = 0;                      // 5
  virtual void setPHYS(uint32_t resX, uint32_t resY, int32_t unitType) = 0;                  // 6
  virtual void setFilter(int32_t method, int32_t filters) = 0;                               // 7
  virtual void setBackground(TRGB colorValue, uint8_t colorIndex) = 0;                       // 8
  virtual void setCompressionLevel(int32_t level) = 0;                                       // 9
  virtual void setBGR() = 0;                                                                  // 10
  virtual void Comp_writeInfo() = 0;                                                          // 11
  virtual int32_t Comp_setInterlaceHandling() = 0;                                            // 12
  virtual void Comp_writeRows(uint8_t** row, uint32_t numRows) = 0;                           // 13
  virtual void Comp_writeEnd() = 0;                                                           // 14
  virtual void Comp_setText() = 0;                                                            // 15
  virtual void createTextList(int32_t size) = 0;                                              // 16
  // Key and text are the program's (UTF-8) texts: stored as tEXt in
  // Windows-1252 when both fit it, else as iTXt in UTF-8 (compression -1
  // asks for uncompressed text).
  virtual void textListSet(int32_t index, int32_t compression, const std::string& key, const std::string& text) = 0;  // 17
  virtual void destroyTextList() = 0;                                                         // 18
};

class TIELibPngW final : public TIEGenericPngW {
public:
  void Comp_destroy() override;
  bool Comp_create(void* errorPtr, TIEPNGMessageProc errorFunc, TIEPNGMessageProc warnFunc) override;
  void Comp_setWriteFunction(void* ioPtr, TIEPNGWriteProc writeFunc, TIEPNGFlushProc flushFunc) override;
  void setPalette(const uint8_t* inPalette, int32_t numPalette) override;
  void setTRNS(const uint8_t* trans, int32_t numTrans) override;
  void setIHDR(uint32_t width, uint32_t height, int32_t bitDepth, int32_t colorType, int32_t interlaceType,
               int32_t compressionType, int32_t filterType) override;
  void setPHYS(uint32_t resX, uint32_t resY, int32_t unitType) override;
  void setFilter(int32_t method, int32_t filters) override;
  void setBackground(TRGB colorValue, uint8_t colorIndex) override;
  void setCompressionLevel(int32_t level) override;
  void setBGR() override;
  void Comp_writeInfo() override;
  int32_t Comp_setInterlaceHandling() override;
  void Comp_writeRows(uint8_t** row, uint32_t numRows) override;
  void Comp_writeEnd() override;
  void Comp_setText() override;
  void createTextList(int32_t size) override;
  void textListSet(int32_t index, int32_t compression, const std::string& key, const std::string& text) override;
  void destroyTextList() override;

private:
  TIELibPNGCompressor& Comp();

  TIEComPtr<TIELib> fLib;
  TIEComPtr<TIELibPNGCompressor> comp;
  TIEComPtr<TIELibPNGTextList> textList;
};

// The I/O pointer of a write: the output stream and the caller's aborting
// flag.
struct PngWriteContext {
  TStream* Stream = nullptr;
  std::atomic<bool>* Aborting = nullptr;
};

// Writes Bitmap as a complete PNG file at Stream's position with the PNG
// settings of IOParams; AlphaMask (or null) gives the transparency. An
// empty bitmap, a short write and a user abort fail through the aborting
// flag; a missing codec library raises EIEPNGException, an encoder failure
// EInvalidGraphic "Error on creating PNG". BitsPerSample in IOParams is
// normalised (see the writer); the bitmap is left as it was.
void WritePngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    TIEMask* AlphaMask);

void PngWriteData(void* handle, const uint8_t* data, size_t length);
void PngWriteFlush(void* handle);
void PngWriteError(void* handle, const char* message);
void PngWriteWarning(void* handle, const char* message);

// The codec library's factory, after the availability check; raises
// EIEPNGException when the library is missing or of another version.
TIELib& PngLib(TIEComPtr<TIELib>& Holder);
