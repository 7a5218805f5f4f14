// The image container of the image library: TIEBitmap (pixel formats, rows,
// palette, alpha channel), the transparency plane TIEMask, the pixel records and
// the row and bitmap routines the codecs share (bits of 1-bit rows, row lengths,
// row conversion, two-colour reduction, YCbCr), rotation, flips and resampling.
//
// Layout: rows are addressed from the top (row 0 is the top row) and each row
// starts on a BitAlignment boundary (32 bits unless changed). Sizes are computed
// in 64 bits; an image that cannot be held is refused (Allocate answers False,
// the other operations raise EOutOfMemory) and nothing is changed.
//
// Thread use: a bitmap belongs to one thread at a time; the global hooks and the
// grey coefficients are set at start-up and only read afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "rtlexcept.h"

class TIEICC;     // colour profile (image parameters layer)
class TIOParams;  // parameters of one image (image parameters layer)

// ---------------------------------------------------------------------------
// Pixel formats and records

// Pixel layouts; the numbers are part of the image library's interface.
enum TIEPixelFormat : int32_t {
  ieNull = 0,    // no image
  ie1g = 1,      // 1 bit per pixel, most significant bit first, 1 = white
  ie8p = 2,      // 8-bit index into the 256-entry palette
  ie8g = 3,      // 8-bit grey
  ie16g = 4,     // 16-bit grey (native byte order)
  ie24RGB = 5,   // bytes blue, green, red
  ie32f = 6,     // 32-bit float grey, 0 (black) to 1 (white)
  ieCMYK = 7,    // bytes cyan, magenta, yellow, black, each 255 - ink
  ie48RGB = 8,   // 16-bit words red, green, blue
  ieCIELab = 9,  // L byte (0..255 for 0..100), signed a and b bytes
  ie32RGB = 10,  // bytes blue, green, red, alpha
};

// A set of pixel formats (the formats a writer accepts).
class TIEPixelFormatSet {
public:
  constexpr TIEPixelFormatSet() = default;
  constexpr TIEPixelFormatSet(std::initializer_list<TIEPixelFormat> Formats) {
    for (TIEPixelFormat f : Formats) fBits |= 1u << static_cast<unsigned>(f);
  }
  constexpr bool Contains(TIEPixelFormat f) const {
    return (static_cast<unsigned>(f) < 32) && (fBits & (1u << static_cast<unsigned>(f))) != 0;
  }
  constexpr bool IsEmpty() const { return fBits == 0; }
  constexpr void Include(TIEPixelFormat f) { fBits |= 1u << static_cast<unsigned>(f); }

private:
  uint32_t fBits = 0;
};

#pragma pack(push, 1)
// A colour as stored in ie24RGB pixels and in palettes: blue, green, red.
struct TRGB {
  uint8_t b = 0, g = 0, r = 0;
  friend bool operator==(const TRGB&, const TRGB&) = default;
};
// An ie32RGB pixel.
struct TRGBA {
  uint8_t b = 0, g = 0, r = 0, a = 0;
  friend bool operator==(const TRGBA&, const TRGBA&) = default;
};
// An ie48RGB pixel: 16-bit red, green, blue.
struct TRGB48 {
  uint16_t r = 0, g = 0, b = 0;
  friend bool operator==(const TRGB48&, const TRGB48&) = default;
};
// An ieCMYK pixel; every byte is 255 minus the ink amount.
struct TCMYK {
  uint8_t c = 0, m = 0, y = 0, k = 0;
  friend bool operator==(const TCMYK&, const TCMYK&) = default;
};
// An ieCIELab pixel: L scaled to 0..255, a and b signed.
struct TCIELab {
  uint8_t l = 0;
  int8_t a = 0, b = 0;
  friend bool operator==(const TCIELab&, const TCIELab&) = default;
};
#pragma pack(pop)
static_assert(sizeof(TRGB) == 3 && sizeof(TRGBA) == 4 && sizeof(TRGB48) == 6 &&
              sizeof(TCMYK) == 4 && sizeof(TCIELab) == 3);

using PRGB = TRGB*;
using PRGBROW = TRGB*;  // points at the first entry of a palette or a row

// Where the pixels of a bitmap live. This container always holds them in memory.
enum TIELocation { ieMemory, ieFile, ieTBitmap };

// Flip directions.
enum TFlipDir { fdNone, fdHorizontal, fdVertical };

// Resampling filters. rfNone takes the nearest pixel; rfFastLinear interpolates
// between the two nearest pixels without widening when shrinking; the others are
// area filters whose support widens with the shrink factor.
enum TResampleFilter { rfNone, rfTriangle, rfBell, rfLanczos3, rfFastLinear };

// Anchor of the old image in a canvas resize.
enum TIEHAlign { iehLeft, iehCenter, iehRight };
enum TIEVAlign { ievTop, ievCenter, ievBottom };

// Bits per pixel and channel count of a pixel format (ieNull: 0 and 0).
int IEBitsPerPixel(TIEPixelFormat Format);
int IEChannelCount(TIEPixelFormat Format);

class TIEMask;

// ---------------------------------------------------------------------------
// TIEBitmap

class TIEBitmap {
public:
  TIEBitmap();
  // Allocates at once; raises EOutOfMemory when the image cannot be held.
  TIEBitmap(int Width, int Height, TIEPixelFormat Format);
  ~TIEBitmap();
  TIEBitmap(const TIEBitmap&) = delete;
  TIEBitmap& operator=(const TIEBitmap&) = delete;

  // --- size, format, memory
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  TIEPixelFormat PixelFormat() const { return fPixelFormat; }
  // Converts the pixels to Format (see the conversion notes below). Raises
  // EOutOfMemory when the converted image cannot be held (nothing changes).
  void SetPixelFormat(TIEPixelFormat Format);
  int BitCount() const { return IEBitsPerPixel(fPixelFormat); }
  int ChannelCount() const { return IEChannelCount(fPixelFormat); }
  // Bytes per row, alignment included.
  int RowLen() const { return fRowLen; }
  // Row alignment in bits: 8, 16 or 32 (default 32). Changing it re-lays the rows.
  int BitAlignment() const { return fBitAlignment; }
  void SetBitAlignment(int Bits);
  TIELocation Location() const { return ieMemory; }

  // Width x Height in Format. Keeps the pixels when size and format are
  // unchanged; otherwise the new pixels are zero. Answers False (bitmap
  // unchanged) for negative or unholdable sizes. ieNull or a zero side makes an
  // empty image. The alpha channel, when present, follows the new size (opaque).
  bool Allocate(int Width, int Height, TIEPixelFormat Format);
  // As Allocate, for a caller that writes every pixel right after: new pixel
  // memory is not cleared first (only the bytes behind each row's last
  // pixel are), which saves a pass over memory that is written anyway.
  bool AllocateForOverwrite(int Width, int Height, TIEPixelFormat Format);
  // Frees the pixels (and the alpha channel unless FreeAlpha is False).
  void FreeImage(bool FreeAlpha = true);
  bool IsEmpty() const { return fWidth == 0 || fHeight == 0 || fPixelFormat == ieNull; }

  // Row Row counted from the top; raises EIEException outside 0..Height-1.
  uint8_t* GetScanLine(int Row);
  const uint8_t* GetScanLine(int Row) const;
  uint8_t* Scanline(int Row) { return GetScanLine(Row); }
  const uint8_t* Scanline(int Row) const { return GetScanLine(Row); }
  // The whole pixel block (Height x RowLen bytes), nullptr when empty.
  uint8_t* Bits() { return fMemory.get(); }
  const uint8_t* Bits() const { return fMemory.get(); }

  // --- palette: 256 entries, always present; used by ie8p
  TRGB* GetPalette() { return fPalette.data(); }
  const TRGB* GetPalette() const { return fPalette.data(); }
  TRGB* Palette() { return fPalette.data(); }
  const TRGB* Palette() const { return fPalette.data(); }
  // Copies Count entries (at most up to entry 255) starting at entry Start.
  void SetPalette(const TRGB* Colors, int Count, int Start = 0);
  // Entries in use (1..256); 256 by default.
  int PaletteUsed() const { return fPaletteUsed; }
  void SetPaletteUsed(int Count);
  // Length of the palette the pixel format uses: 256 for ie8p, else 0.
  int GetPaletteLen() const { return fPixelFormat == ie8p ? 256 : 0; }

  // --- alpha channel: a separate ie8g bitmap of the same size, 255 = opaque
  // Created on first access as an opaque plane (Full True).
  TIEBitmap* AlphaChannel();
  // As AlphaChannel, for a caller that writes every value of a new channel
  // right after (a channel that is there already is given as it is).
  TIEBitmap* AlphaChannelForOverwrite();
  // The alpha channel when there is one, else nullptr (never creates it).
  TIEBitmap* GetAlphaChannel() { return fAlphaChannel.get(); }
  const TIEBitmap* GetAlphaChannel() const { return fAlphaChannel.get(); }
  bool HasAlphaChannel() const { return fAlphaChannel != nullptr; }
  // Removes the alpha channel. With Merge the image is first blended onto
  // BackgroundColor (0x00BBGGRR): ie24RGB, ie32RGB (fourth bytes become 255),
  // ie48RGB and the grey formats keep their format, the others become ie24RGB.
  void RemoveAlphaChannel(bool Merge = false, int32_t BackgroundColor = 0xFFFFFF);
  // AlphaToRGBA False: the fourth bytes of an ie32RGB image go into the alpha
  // channel (with UpdatePixelFormat the image becomes ie24RGB). AlphaToRGBA True:
  // the alpha channel goes into the fourth bytes (with UpdatePixelFormat an
  // ie24RGB image becomes ie32RGB first; without an alpha channel 255 is stored).
  void SynchronizeRGBA(bool AlphaToRGBA, bool UpdatePixelFormat = true);
  // The alpha channel := the mask (8-bit values; 1-bit masks give 0 or 255),
  // resized to the bitmap; Full follows the mask.
  void CopyFromTIEMask(const TIEMask& Mask);
  // Mask := an 8-bit copy of the alpha channel with its Full flag (an opaque
  // plane when the bitmap has no alpha channel).
  void CopyToTIEMask(TIEMask& Mask) const;
  // Crops the image (and alpha) to the bounding box of its non-transparent
  // pixels. No alpha channel or no transparent pixel: nothing happens. A fully
  // transparent image becomes empty.
  void CropAlpha();
  // For the alpha plane itself: True when no pixel is transparent.
  bool Full = true;
  // Recomputes Full (True when every value of this ie8g plane is 255).
  void SyncFull();

  // --- copies
  // Copy of the source: size, format, pixels, palette, alignment, alpha channel.
  void Assign(const TIEBitmap& Source);
  void AssignEx(const TIEBitmap& Source) { Assign(Source); }
  // What Assign gives, without a copy: the pixels, palette, alignment, alpha
  // channel and values move over from Source, which is left empty.
  void MoveFrom(TIEBitmap& Source);
  // This bitmap := Source converted to this bitmap's current pixel format (the
  // source's own format when this one is ieNull); alpha channel copied.
  void CopyAndConvertFormat(const TIEBitmap& Source);
  // Copies a rectangle to Dest at (DstX, DstY), converting pixels when the
  // formats differ; clipped to both bitmaps. With CopyAlpha the alpha values go
  // too (Dest's alpha channel is created when the source has one).
  void CopyRectTo(TIEBitmap& Dest, int SrcX, int SrcY, int DstX, int DstY, int RectWidth,
                  int RectHeight, bool CopyAlpha = false) const;
  // Pushes a copy of the whole bitmap; RestoreState pops it back (alpha included).
  void SaveState();
  void RestoreState();

  // --- whole-image operations
  // Fills every sample with Value in the format's own units (ie1g: 0 or 1;
  // ie8p: index; 8-bit formats 0..255; 16-bit 0..65535; ie32f 0..1).
  void Fill(double Value);
  // Fills the rectangle from (X1, Y1) to (X2, Y2), ends included, with a colour
  // (0x00BBGGRR) converted to the pixel format; clipped to the image.
  void FillRect(int X1, int Y1, int X2, int Y2, int32_t Color);
  // Canvas change: the old pixels keep their place at the anchor, the new area is
  // BackgroundColor (0x00BBGGRR) and, in the alpha channel, AlphaFill.
  // Raises EOutOfMemory when the new size cannot be held (nothing changes).
  void Resize(int NewWidth, int NewHeight, int32_t BackgroundColor = 0, int AlphaFill = 255,
              TIEHAlign HAlign = iehLeft, TIEVAlign VAlign = ievTop);
  // Turns the image by Angle degrees counter-clockwise; Angle must be a
  // multiple of 90 (raises EIEException otherwise). Alpha follows.
  void Rotate(int Angle);
  void Flip(TFlipDir Direction);
  // Scales to NewWidth x NewHeight. ie1g and ie8p images with a filter other
  // than rfNone become ie24RGB. Alpha is resampled with the same filter and
  // weights the colour, so transparent pixels do not bleed into the edges.
  void Resample(int NewWidth, int NewHeight, TResampleFilter Filter);
  // ie32f only: stretches the values to 0..1 (nothing for a flat image).
  void Normalize();
  // True for grey images: ie8p when every used palette entry is grey; ie24RGB,
  // ie32RGB, ie48RGB when every pixel has equal channels (within Tolerance in
  // the format's units); ieCMYK when cyan, magenta and yellow agree; ieCIELab
  // when a and b are within Tolerance of 0; the grey formats always.
  bool IsGrayScale(int Tolerance = 0) const;
  // True when the pixel format is in the set (an empty set allows all);
  // otherwise, with AutoConvert, converts to the first allowed format of the
  // order ie24RGB, ie32RGB, ie48RGB, ie8g, ie16g, ie8p, ie1g, ieCMYK, ieCIELab,
  // ie32f and answers True.
  bool CheckFormat(TIEPixelFormatSet Allowed, bool AutoConvert = true);

  // --- pixel access (convenience, not for inner loops)
  TRGB GetPixelRGB(int X, int Y) const;  // any format, as 8-bit BGR

  // --- state carried for the layers above
  bool Modified = false;
  // Black and white points that map ie16g / ie48RGB samples for display (0 and 0: full range).
  double BlackValue = 0;
  double WhiteValue = 0;
  // The image's colour profile (set by the parameters layer). Copies of the
  // bitmap share it: replace it with a new object rather than change it.
  std::shared_ptr<TIEICC> ColorProfile;
  // A bitmap may carry its own parameters (used when ParamsEnabled).
  bool ParamsEnabled = false;
  std::shared_ptr<TIOParams> Params;

private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };
  using Block = std::unique_ptr<uint8_t, FreeDeleter>;
  static Block AllocBlock(int64_t Bytes, bool Zero = true);
  bool AllocateImpl(int Width, int Height, TIEPixelFormat Format, bool Zero);
  void TakeFrom(TIEBitmap& Other);  // moves pixels, format, alpha out of Other
  void CheckRow(int Row) const;

  int fWidth = 0;
  int fHeight = 0;
  int fRowLen = 0;
  int fBitAlignment = 32;
  TIEPixelFormat fPixelFormat = ieNull;
  Block fMemory;
  std::array<TRGB, 256> fPalette;
  int fPaletteUsed = 256;
  std::unique_ptr<TIEBitmap> fAlphaChannel;
  std::vector<std::unique_ptr<TIEBitmap>> fStates;

  friend struct TIEBitmapAccess;
};

// ---------------------------------------------------------------------------
// TIEMask: a transparency plane of 8 (or 1) bits per pixel, 255 (1) opaque.
// Rows are byte aligned. Full is True when nothing is transparent.

class TIEMask {
public:
  TIEMask() = default;
  TIEMask(const TIEMask&) = delete;
  TIEMask& operator=(const TIEMask&) = delete;

  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int BitsPerPixel() const { return fBitsPerPixel; }
  int RowLen() const { return fRowLen; }
  bool IsEmpty() const { return fWidth == 0 || fHeight == 0; }

  // Width x Height at BitsPerPixel (1 or 8), every pixel Fill (0..255; for 1 bit
  // non-zero is 1). Answers False (mask unchanged) for bad or unholdable sizes.
  bool AllocateBits(int Width, int Height, int BitsPerPixel, int Fill);
  // New size keeping the pixels at the top left; new pixels opaque.
  // Raises EOutOfMemory when the size cannot be held.
  void Resize(int Width, int Height);
  void Fill(int Value);
  void SetPixel(int X, int Y, int Value);  // ignored outside the mask
  int GetPixel(int X, int Y) const;         // 0..255 (1 bit: 0 or 255); 255 outside
  uint8_t* GetScanLine(int Row);            // raises EIEException outside
  const uint8_t* GetScanLine(int Row) const;
  // Recomputes Full.
  void SyncFull();
  void Assign(const TIEMask& Source);

  bool Full = true;

private:
  int fWidth = 0, fHeight = 0, fBitsPerPixel = 8, fRowLen = 0;
  std::vector<uint8_t> fBits;
};

// ---------------------------------------------------------------------------
// Limits

// The largest pixel block (bytes) a bitmap or mask may take: the machine's
// physical memory, at most 1 TiB. Sides are limited to 2^28 pixels besides.
int64_t IEMaxBitmapBytes();
constexpr int IEMaxBitmapSide = 1 << 28;

// ---------------------------------------------------------------------------
// Global colour settings and hooks

// Grey coefficients in percent (21, 71, 8 unless changed).
struct TIEGrayCoefficients {
  int Red = 21, Green = 71, Blue = 8;
};
TIEGrayCoefficients IEGetGrayCoefficients();
void IESetGrayCoefficients(const TIEGrayCoefficients& Coefficients);

// Grey level of a colour: (r*Red + g*Green + b*Blue) div 100, at most 255.
uint8_t IEGrayValue(TRGB Color);

// CMYK rows (ieCMYK layout) to and from BGR rows (ie24RGB layout). The built-in
// formulas serve until a colour-managed conversion is installed; nullptr
// restores the formulas.
using TIECMYKToBGRProc = void (*)(const uint8_t* CMYKRow, uint8_t* BGRRow, int Width);
using TIEBGRToCMYKProc = void (*)(const uint8_t* BGRRow, uint8_t* CMYKRow, int Width);
void IESetCMYKConversion(TIECMYKToBGRProc ToBGR, TIEBGRToCMYKProc FromBGR);
void IECMYKRowToBGR(const uint8_t* CMYKRow, uint8_t* BGRRow, int Width);
void IEBGRRowToCMYK(const uint8_t* BGRRow, uint8_t* CMYKRow, int Width);

// Reduction of an ie24RGB image to a palette (conversion to ie8p) or to black and
// white (conversion to ie1g). Dest is already allocated at the source's size in
// ie8p (resp. ie1g); the procedure fills its pixels (and for ie8p its palette
// and PaletteUsed) and answers True, or answers False to fall back to the
// built-in behaviour: a uniform 3-3-2 palette (nearest entry) for ie8p, a
// threshold at grey 128 for ie1g. nullptr removes an installed procedure.
using TIEReductionProc = bool (*)(const TIEBitmap& Source, TIEBitmap& Dest);
void IESetColorReduction(TIEReductionProc Proc);
void IESetBlackWhiteReduction(TIEReductionProc Proc);

// ---------------------------------------------------------------------------
// Row and pixel routines

// Bytes per row: ((Width*Bits + 31) div 32) * 4 for Align 32, else
// ((Width*Bits + Align - 1) div Align) * (Align div 8). Align 8, 16 or 32.
int64_t IERowLength(int64_t Width, int BitsPerPixel, int Align = 32);

// Bit X of a 1-bit row, most significant bit first.
inline bool IEGetBit(const uint8_t* Row, int X) {
  return (Row[X >> 3] & (0x80 >> (X & 7))) != 0;
}
inline void IESetBit(uint8_t* Row, int X, bool Value) {
  if (Value)
    Row[X >> 3] |= static_cast<uint8_t>(0x80 >> (X & 7));
  else
    Row[X >> 3] &= static_cast<uint8_t>(~(0x80 >> (X & 7)));
}

inline TRGB IECreateRGB(uint8_t r, uint8_t g, uint8_t b) {
  TRGB c;
  c.r = r;
  c.g = g;
  c.b = b;
  return c;
}
// Colour 0x00BBGGRR to TRGB and back.
inline TRGB TColor2TRGB(int32_t Color) {
  return IECreateRGB(Color & 0xFF, (Color >> 8) & 0xFF, (Color >> 16) & 0xFF);
}
inline int32_t TRGB2TColor(TRGB c) { return c.r | (c.g << 8) | (c.b << 16); }

// Inverts every bit of an ie1g bitmap (all rows, padding included).
void IEInvertBitmapBits(TIEBitmap& Bitmap);

// Exchanges the first and third byte of each of Width 3-byte pixels.
void IESwapRedBlue(uint8_t* Row, int Width);
// Width pixels of R, G, B (or B, G, R) samples from Src into Dst with the first
// and third swapped; the rows must not overlap.
void IECopySwapRedBlue(const uint8_t* Src, uint8_t* Dst, int64_t Width);
// Whether the processor has SSSE3 (byte shuffles), asked once.
bool IEHaveSsse3();
// Whether the processor has 512-bit vectors with byte permutations across
// two of them (AVX-512 F, BW and VBMI), asked once. IECopySwapRedBlue uses
// them when it can: it then writes the destination in whole cache lines.
bool IEHaveAvx512Vbmi();

// JFIF YCbCr to RGB, clamped to 0..255.
TRGB IEYCbCrToRGB(int Y, int Cb, int Cr);

// Turns the bitmap by Angle degrees counter-clockwise (a multiple of 90).
void IERotateBitmap(TIEBitmap& Bitmap, int Angle);

// When the image has exactly two colours: a 1-bit copy whose bit 0 is the darker
// colour (by the grey coefficients, rounded; the first met on a tie), with
// Colors[0] the darker and Colors[1] the other. Otherwise nullptr.
std::unique_ptr<TIEBitmap> IEMakeTwoColorBitmap(const TIEBitmap& Source, TRGB Colors[2]);

// Maps colours to palette indices for IEConvertScanline (the colour quantizer
// implements it).
class TIEColorIndexer {
public:
  virtual ~TIEColorIndexer() = default;
  virtual void MapRow(const TRGB* Colors, uint8_t* Indices, int Count) = 0;
};

// Index of the palette entry nearest to Color (squared distance, first on ties).
int IENearestPaletteIndex(const TRGB* Palette, int Count, TRGB Color);

// Converts one row of Width pixels between 1, 4, 8, 24 and 32 bits per pixel.
// Sources of 1, 4 and 8 bits are indices into Palette (a 1-bit row without a
// palette is black 0 / white 1). Destinations of 1, 4 and 8 bits are indices
// from Indexer, else the nearest Palette entry; without either they are grey
// levels (8 bits: the level, 4 bits: its top nibble, 1 bit: level >= 128). 4-bit rows hold the first pixel in the high
// nibble; 32-bit rows are blue, green, red, 255 (read as 24 bits). Unsupported
// depths raise EIEException.
void IEConvertScanline(const uint8_t* Src, int SrcBitCount, uint8_t* Dst, int DstBitCount,
                       int Width, const TRGB* Palette = nullptr, int PaletteCount = 0,
                       TIEColorIndexer* Indexer = nullptr);
