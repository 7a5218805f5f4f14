// The TIFF reader: one page of a classic or BigTIFF stream into a TIEBitmap
// and its TIOParams; the TIFF content tests and the page count.
//
// ReadTiffStream is the only entry of the reader. It reads as: header, page
// directory and its sub-directories, image-structure tags, parameters, the
// checks (a page it cannot decode, the limits record) before anything is
// allocated, then one decoder per pixel layout. Failures set the abort flag
// of the progress record with their reason (IEFail); lenient paths that still
// load leave a warning (IEWarn). Exceptions pass only from a corrupt Deflate
// strip (EZDecompressionError "Error"). The strip and tile walk, the row
// decompression and the pixel decoding live in tiffilt_read.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "record/tiffifd.h"
#include "record/iecodectypes.h"
#include "record/ieprogress.h"
#include "platform/bitmap/iebitmap.h"

class TIOParams;
struct TIECodecTable;

// The classic header record a caller may provide in place of the stream's.
struct TTIFFHeader {
  uint16_t Id;
  uint16_t Ver;
  uint32_t PosIFD;
};

// The pixel layouts the decoders convert (tiffilt_read.cpp), by
// photometric interpretation, samples and bits. The page set-up picks the
// page's layout before it allocates; a page without one is refused with a
// reason.
enum class TTiffLayout : uint8_t {
  None,
  // Chunky rows (all samples of a pixel together).
  Rgb8,           // RGB (or palette indices read as RGB), 3 or 4 samples of 8 bits; RGB of 2 or 4 bits
  RgbExtra8,      // RGB with extra samples, 8 bits (associated alpha divided out)
  Rgb16,          // RGB, 3 samples of 16 bits
  RgbFloat,       // RGB, 3 samples of 32-bit floating point
  Rgba16,         // RGB and one extra sample of 16 bits
  Rgb555,         // RGB in one 16-bit sample
  Palette1,       // 1-bit palette indices
  PaletteAlpha8,  // 8-bit palette index and an 8-bit extra sample (alpha when the page says so)
  Palette,        // palette indices of up to 8 bits
  Grey,           // 1 grey sample of 2, 4, 7 or 8 bits
  GreyExtra8,     // grey and extra samples of 8 bits (the first is alpha)
  Grey16,         // grey samples of 16 bits (the first is used)
  Grey12,         // BlackIsZero, 1 sample of 12 bits
  GreyFloat,      // BlackIsZero, 1 sample of 32-bit floating point
  Bilevel,        // 1 grey sample of 1 bit
  Cmyk8,          // 4 inks of 8 bits
  CmykExtra8,     // 4 inks and extra samples of 8 bits
  Cmyk16,         // 4 inks of 16 bits
  Lab8,           // CIELab, 3 samples of 8 bits
  YCbCrUnits,     // YCbCr, 8 bits, data units of h x v luma samples and their chroma pair (YCbCrSubSampling h x v,
                  // 1, 2 or 4 each way); a row of units holds v rows
  // Planar strips (one plane per sample).
  PlanesRgb8,     // RGB planes of 8 bits, and an alpha plane
  PlanesRgb16,    // RGB planes of 16 bits, and an alpha plane
  PlanesCmyk8,    // ink planes of 8 bits
  PlanesGrey8,    // grey plane and an alpha plane of 8 bits
  PlanesYCbCr8,   // YCbCr planes of 8 bits, not subsampled
};

// YCbCr samples of 8 bits to RGB as libtiff's RGBA interface converts them:
// ReferenceBlackWhite maps the codes to their range, YCbCrCoefficients weigh
// the primaries, in its 16-bit fixed point (tables of every code, each
// conversion truncated where libtiff truncates it).
class TTiffYCbCrToRgb {
public:
  // RefBlackWhite: Y black and white, Cb and Cr at 0 and full (each offset
  // by 128); Luma: the red, green and blue coefficients. False, and the
  // defaults taken, for values libtiff refuses (not numbers, no green).
  bool Init(const float RefBlackWhite[6], const float Luma[3]);
  // Whether Init takes the values, without making the tables.
  static bool Valid(const float RefBlackWhite[6], const float Luma[3]);
  void ToBgr(uint8_t Y, uint8_t Cb, uint8_t Cr, uint8_t* Bgr) const {
    const int32_t y = fY[Y];
    Bgr[2] = Clamp(y + fCrR[Cr]);
    Bgr[1] = Clamp(y + (int32_t)((fCbG[Cb] + fCrG[Cr]) >> 16));
    Bgr[0] = Clamp(y + fCbB[Cb]);
  }

private:
  static uint8_t Clamp(int32_t V) { return (uint8_t)(V < 0 ? 0 : V > 255 ? 255 : V); }
  int32_t fY[256] = {}, fCrR[256] = {}, fCbB[256] = {};
  int64_t fCrG[256] = {}, fCbG[256] = {};
};

// What the decoding of strips and tiles keeps besides the bitmap: the
// page's own, and one for each thread of a parallel strip decode.
struct TTiffChunkScratch {
  std::vector<uint8_t> Inflate;   // an inflated strip (its memory reused)
  std::vector<uint8_t> Row;       // a strip's row buffer (its memory reused)
  bool WarnedShortChunk = false;  // a strip or tile whose data ended before its last row was reported
  std::string Damage;             // the first strip or tile that corrupt data changed, reported: why
};

class TTIFFReaderContext {
public:
  TTIFFReaderContext() = default;
  TTIFFReaderContext(const TTIFFReaderContext&) = delete;
  TTIFFReaderContext& operator=(const TTIFFReaderContext&) = delete;

  int32_t ImageWidth = 0, ImageHeight = 0;
  int32_t SamplesPerPixel = 1, BitsPerSample = 1, RowsPerStrip = 0, TileWidth = -1, TileLength = -1;
  uint16_t PhotometricInterpretation = 2, PlanarConfiguration = 1, Orientation = 1, Compression = 1,
           SampleFormat = 1;
  std::vector<int64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  std::vector<TRGB> ColorMap;
  int32_t Predictor = 1;
  std::vector<uint8_t> JPEGTables;
  int32_t T4Options = 0, T6Options = 0, FillOrder = 1;
  std::string Software;
  int32_t YCbCrSubSampling[2] = {2, 2};
  // YCbCr pages: ReferenceBlackWhite and YCbCrCoefficients (libtiff's
  // defaults when the page has none), whether either differs from the
  // defaults, and the conversion they make.
  float ReferenceBlackWhite[6] = {0, 255, 128, 255, 128, 255};
  float YCbCrCoefficients[3] = {0.299f, 0.587f, 0.114f};
  bool YCbCrScaled = false;
  TTiffYCbCrToRgb YCbCr;
  int32_t JPEGProc = 0, JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0, JPEGRestartInterval = 0;
  // Offsets of the old-style JPEG tables of each sample (at most 7).
  int32_t JPEGQTables[7] = {}, JPEGDCTables[7] = {}, JPEGACTables[7] = {};
  bool LittleEndian = true;
  TIOParams* RefParams = nullptr;
  TIEMask* AlphaChannel = nullptr;
  bool IgnoreAlpha = false;
  int32_t ExtraSamples = 0;
  int32_t ExtraSamplesCount = 0;
  int32_t ExtraSamplesVal[10] = {};
  TIETIFFIFDReader MainIFD, ExifIFD, GpsIFD, InteropIFD;
  // The stream and the base that every offset is added to.
  TStream* Stream = nullptr;
  // The bytes of Stream when it lies wholly in memory (null otherwise),
  // found once per stream rather than once per strip or tile.
  mutable const TStream* MemoryOf = nullptr;
  mutable const uint8_t* Memory = nullptr;
  // Kept from strip to strip (their memory is reused).
  std::vector<uint8_t> StripBuffer;
  TTiffChunkScratch Scratch;
  // Colour map lookups of the pixel decoding, made once per page: the entry
  // of every 8-bit index, and the pixels of every byte of packed 1-, 2- or
  // 4-bit indices (PackedPaletteBits of them a sample).
  std::vector<TRGB> PaletteLookup;
  std::vector<uint8_t> PackedPaletteLookup;
  int32_t PackedPaletteBits = 0;
  // The page's pixel layout (TiffPageLayout).
  TTiffLayout Layout = TTiffLayout::None;
  // JPEG pages: the rows of samples of the chunk being decoded, and the JPEG
  // reader's parameters for the page's chunks (made at the first).
  std::vector<uint8_t> JpegRows;
  std::shared_ptr<TIOParams> JpegParams;
  // A chunk whose JPEG frame claims more rows than it holds was reported.
  bool WarnedTallJpegFrame = false;

  void ReadStream(TIEBitmap* Bitmap, TStream& AStream, int32_t& PageCount, TIOParams& IOParams,
                  TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask, bool TranslateBase, bool IgnoreAlphaArg,
                  bool IsExifThumb, bool IsEXIFData, const TTIFFHeader* ProvidedHeader);

  int64_t Base() const { return MainIFD.StreamBase; }
  int32_t StripCount() const { return (int32_t)StripOffsets.size(); }
  int32_t TileCount() const { return (int32_t)TileOffsets.size(); }
};

// Reads and checks the header at the stream's position (or takes Provided).
// Why, when given, receives the reason of a refusal.
bool ReadTiffHeader(TStream& Stream, const TTIFFHeader* Provided, bool& LittleEndian, bool& IsBigTIFF,
                    int32_t& OffsetSize, int64_t& FirstOffset, std::string* Why = nullptr);

void ReadTiffStream(TIEBitmap* Bitmap, TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                    TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask, bool TranslateBase, bool IgnoreAlpha,
                    bool IsExifThumb, bool IsEXIFData, const TTIFFHeader* ProvidedHeader = nullptr);
// The same in the shape of the codec table's entry (TReadTiffStream, whose
// last flag says whether a header was provided: none is, here).
void ReadTiffStreamEntry(TIEBitmap* Bitmap, TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                         TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask, bool TranslateBase,
                         bool IgnoreAlpha, bool IsExifThumb, bool IsEXIFData, bool ProvidedHeader);

// Content tests (position restored) and the page count.
int32_t TiffImageCount(TStream& Stream);
bool IsTiffStream(TStream& Stream);
bool IsTiffCameraRawStream(TStream& Stream);

// Stores the reader in the codec table, and the
// TIFF LZW routines as the library's defaults (the folder's registration,
// tiffjpegreg.cpp); harmless to call again.
void IERegisterTiffReader(TIECodecTable& Table);

// ---- strips, tiles, rows (tiffilt_read.cpp) ----

// Bytes of one decoded row of Width pixels before sample expansion; of
// subsampled YCbCr, of one row of data units (TiffUnitRows rows).
int64_t TiffRowLength(const TTIFFReaderContext& Ctx, int64_t Width, bool Planar);
// Rows of the page one decoded row holds: v of subsampled YCbCr, else 1.
int32_t TiffUnitRows(const TTIFFReaderContext& Ctx, bool Planar);
// Bytes that Rows rows of Width pixels decode to (a strip or tile: the last
// row of data units whole).
int64_t TiffRowsBytes(const TTIFFReaderContext& Ctx, int64_t Width, int64_t Rows, bool Planar);
// The layout the decoders use for the page as the context describes it
// (after the set-up's photometric adjustments), or None.
TTiffLayout TiffPageLayout(const TTIFFReaderContext& Ctx);
// Whether Compression is decoded by the row decompressor (JPEG pages go to
// the JPEG codec instead).
bool TiffRowCodecKnown(int Compression);

// The strips of the page into Bitmap. A large chunky page of independent
// strips (uncompressed, PackBits, LZW, Deflate) is decoded on several
// threads, each strip whole by one of them into its own rows; the calling
// thread reads the strips' data and reports progress, warnings and the
// first failure in strip order, and rows after a failing strip keep what
// they held, as on one thread.
void ReadTiffStrips(TTIFFReaderContext& Ctx, TIEBitmap& Bitmap, TProgressRec& Progress);
// Threads for the strips of large pages: 0 (the default) lets the reader
// choose from the machine's, 1 keeps every page on the calling thread, N
// uses up to N. For tests and benchmarks; process-wide.
void SetTiffStripThreads(int Threads);
// The threads the strips of a chunky page of Pixels pixels in Strips strips
// are decoded on (1: the calling thread alone).
int TiffStripThreads(int64_t Pixels, int64_t Strips);
void ReadTiffTiles(TTIFFReaderContext& Ctx, TIEBitmap& Bitmap, TProgressRec& Progress);
// Whether the chunks the readers above decoded where they lie came from a
// view of a file (TFileStream::View) that was cut short meanwhile.
bool TiffStreamCut(const TTIFFReaderContext& Ctx);
// ---- JPEG data (tiffilt_jpeg.cpp) ----

// Old-style JPEG pages (Compression 6 or a JPEGInterchangeFormat pointer):
// the page's JPEG stream (rebuilt from the TIFF tables, tags 519 to 521, when
// it has none) read by the JPEG reader into Bitmap.
void ReadOldJpegImage(TTIFFReaderContext& Ctx, TIEBitmap& Bitmap, TProgressRec& Progress);
// The JPEG stream of a Compression 7 strip or tile (Planar: of one sample
// plane), read with the page's JPEGTables first, as Rows rows of Width
// pixels of interleaved 8-bit samples (one for a plane) in Out, for the
// pixel decoding to take as uncompressed rows: the components as coded, but
// YCbCr of a chunky page, which comes as RGB. Rows the stream does not hold
// are zero. Returns the rows decoded, or -1 when the stream fails or its
// frame does not fit the strip or tile (the reason recorded).
int32_t DecodeTiffJpegChunk(TTIFFReaderContext& Ctx, const uint8_t* Data, int64_t DataSize, int32_t Width,
                            int32_t Rows, int32_t FirstRow, bool Planar, std::vector<uint8_t>& Out,
                            TProgressRec& Progress);
// Undoes the predictor of a decoded row of Pixels pixels in place.
void UndoTiffPredictor(const TTIFFReaderContext& Ctx, uint8_t* Row, int64_t Pixels, bool OneSample);
