// The PNG objects of the codec library librudiz64.so: decoder, text entries,
// text list and encoder, as the program sees them (see ielibintf.h for the
// rules every library interface follows).
//
// Callbacks: the program hands the library plain functions. Each receives
// the coder's handle first; the factory's GetPNGIOPtr / GetPNGErrorPtr turn
// the handle back into the pointers the program registered. A callback never
// raises: the read function answers how many bytes it delivered, the error
// function records the message and returns. The library then ends the call
// in progress (a short read ends it without calling the error function) and
// the method answers a negative status with the library's message. A coder
// that failed this way refuses every later call but Release.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/codeclib/ielibintf.h"

// Reads up to Length bytes into Buffer; answers the bytes delivered.
using TIEPNGReadProc = size_t (*)(void* Handle, uint8_t* Buffer, size_t Length);
// Writes Length bytes of Data.
using TIEPNGWriteProc = void (*)(void* Handle, const uint8_t* Data, size_t Length);
using TIEPNGFlushProc = void (*)(void* Handle);

// Compression values of a text entry.
constexpr int32_t IEPNG_TEXT_NONE = -1;      // tEXt (Latin-1)
constexpr int32_t IEPNG_TEXT_ZTXT = 0;       // zTXt (Latin-1)
constexpr int32_t IEPNG_ITXT_NONE = 1;       // iTXt (UTF-8)
constexpr int32_t IEPNG_ITXT_ZTXT = 2;       // compressed iTXt (UTF-8)

// One text chunk of a decoded file; lives as long as its decoder.
class TIELibPNGText : public TIELibObject {
public:
  virtual HRESULT GetKey(const char** Key) = 0;            // 6
  virtual HRESULT GetText(const char** Text) = 0;          // 7
  // The next text chunk, null after the last.
  virtual HRESULT GetNext(TIELibPNGText** Next) = 0;       // 8
  // IEPNG_TEXT_NONE .. IEPNG_ITXT_ZTXT.
  virtual HRESULT GetCompression(int32_t* Compression) = 0;  // 9
protected:
  ~TIELibPNGText() = default;
};

// The decoder (factory slot 20). Header values and transformation requests
// are those of the PNG format; rows come out as the requests make them.
class TIELibPNGDecompressor : public TIELibObject {
public:
  // -1 when the decoder was made (the format library accepted the version).
  virtual HRESULT IsValid(int32_t* Valid) = 0;                                              // 6
  virtual HRESULT SetReadFunction(void* IOPtr, TIEPNGReadProc ReadFn) = 0;                   // 7
  // Largest width and height, number of ancillary chunks kept, bytes of one
  // chunk or other block and bytes of all blocks the decoder holds at once
  // (0: no limit), enforced while the file is read. A chunk beyond the bounds
  // is skipped; a block the image itself needs fails the read.
  virtual HRESULT SetLimits(uint32_t MaxWidth, uint32_t MaxHeight, uint32_t MaxChunks, uint64_t MaxChunkBytes,
                            uint64_t MaxTotalBytes) = 0;  // 8
  virtual HRESULT ReadInfo() = 0;                                                            // 9
  virtual HRESULT GetIHDR(uint32_t* Width, uint32_t* Height, int32_t* BitDepth, int32_t* ColorType,
                          int32_t* InterlaceType, int32_t* CompressionType, int32_t* FilterType) = 0;  // 10
  // Text chunks read so far and the first of them (null when none).
  virtual HRESULT GetText(uint32_t* Count, TIELibPNGText** First) = 0;                       // 11
  // The background colour as 8-bit red, green, blue; Present 0 when the file
  // has none (or names a palette entry it does not have).
  virtual HRESULT GetBackground(int32_t* Present, uint8_t* Red, uint8_t* Green, uint8_t* Blue) = 0;  // 12
  virtual HRESULT SetExpand() = 0;                                                           // 13
  virtual HRESULT SetStrip16() = 0;                                                          // 14
  virtual HRESULT SetPacking() = 0;                                                          // 15
  virtual HRESULT SetGrayToRGB() = 0;                                                        // 16
  virtual HRESULT SetBGR() = 0;                                                              // 17
  virtual HRESULT SetSwap() = 0;                                                             // 18
  virtual HRESULT SetTRNSToAlpha() = 0;                                                      // 19
  virtual HRESULT SetInterlaceHandling(int32_t* Passes) = 0;                                 // 20
  virtual HRESULT ReadUpdateInfo() = 0;                                                      // 21
  virtual HRESULT GetXPixelsPerMeter(uint32_t* Value) = 0;                                   // 22
  virtual HRESULT GetYPixelsPerMeter(uint32_t* Value) = 0;                                   // 23
  // Palette entries (3 bytes red, green, blue each); null and 0 when none.
  virtual HRESULT GetPalette(const uint8_t** Palette, int32_t* Count) = 0;                   // 24
  virtual HRESULT GetInterlaceType(uint8_t* Interlace) = 0;                                  // 25
  virtual HRESULT GetChannels(uint8_t* Channels) = 0;                                        // 26
  // Bytes of one output row after the transformations.
  virtual HRESULT GetRowBytes(uint64_t* RowBytes) = 0;                                       // 27
  virtual HRESULT ReadRows(uint8_t** Rows, uint8_t** DisplayRows, uint32_t NumRows) = 0;     // 28
  virtual HRESULT ReadEnd() = 0;                                                             // 29
  // Transparency entries of a palette image (null and 0 when none); for a
  // grey or colour image null, and 1 when it has a transparent colour.
  virtual HRESULT GetTRNS(const uint8_t** Trans, int32_t* Count) = 0;                        // 30
protected:
  ~TIELibPNGDecompressor() = default;
};

// Text entries to write (factory slot 24).
class TIELibPNGTextList : public TIELibObject {
public:
  // Entry Index (0..Count-1): compression IEPNG_TEXT_NONE .. IEPNG_ITXT_ZTXT,
  // key (Latin-1, 1 to 79 bytes) and text (Latin-1, or UTF-8 for iTXt).
  // An entry left empty or given an empty key writes no chunk.
  virtual HRESULT Set(int32_t Index, int32_t Compression, const char* Key, const char* Text) = 0;  // 6
protected:
  ~TIELibPNGTextList() = default;
};

// The encoder (factory slot 25). Header, palette, transparency, resolution,
// background and texts may be given in any order before WriteInfo.
class TIELibPNGCompressor : public TIELibObject {
public:
  virtual HRESULT IsValid(int32_t* Valid) = 0;                                               // 6
  virtual HRESULT SetWriteFunction(void* IOPtr, TIEPNGWriteProc WriteFn, TIEPNGFlushProc FlushFn) = 0;  // 7
  // Count entries of 3 bytes red, green, blue (1..256).
  virtual HRESULT SetPalette(const uint8_t* Palette, int32_t Count) = 0;                     // 8
  virtual HRESULT SetTRNS(const uint8_t* Trans, int32_t Count) = 0;                          // 9
  virtual HRESULT SetIHDR(uint32_t Width, uint32_t Height, int32_t BitDepth, int32_t ColorType,
                          int32_t InterlaceType, int32_t CompressionType, int32_t FilterType) = 0;  // 10
  virtual HRESULT SetPHYS(uint32_t ResX, uint32_t ResY, int32_t UnitType) = 0;               // 11
  virtual HRESULT SetFilter(int32_t Method, int32_t Filters) = 0;                            // 12
  // Palette images store Index; grey images store Index as the grey level
  // of an 8-bit sample (scaled to the bit depth); colour images store red,
  // green and blue.
  virtual HRESULT SetBackground(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t Index) = 0;  // 13
  // Deflate level 0..9 (others are clamped).
  virtual HRESULT SetCompressionLevel(int32_t Level) = 0;                                    // 14
  virtual HRESULT SetBGR() = 0;                                                              // 15
  virtual HRESULT SetText(TIELibPNGTextList* List) = 0;                                      // 16
  virtual HRESULT WriteInfo() = 0;                                                           // 17
  virtual HRESULT SetInterlaceHandling(int32_t* Passes) = 0;                                 // 18
  virtual HRESULT WriteRows(uint8_t** Rows, uint32_t NumRows) = 0;                           // 19
  virtual HRESULT WriteEnd() = 0;                                                            // 20
protected:
  ~TIELibPNGCompressor() = default;
};
