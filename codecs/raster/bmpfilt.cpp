// BMP reader and writer.
//
// The reader goes header records -> parameters -> limits -> one row decoder
// per layout. Every failure leaves its reason in the progress record; data
// that ends early still loads (what is missing stays empty) and leaves a
// warning.
#include "codecs/raster/bmpfilt.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/raster/iepalette.h"
#include "codecs/coders/neurquant.h"
#include "record/iebufstreams.h"
#include "record/ielimits.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"

namespace {

// ---------------------------------------------------------------------------
// On-disk structures (all values little-endian)

constexpr uint16_t kBmpType = 0x4D42;  // "BM"
constexpr uint32_t kBmpFileHeaderSize = 14;

// Info header sizes. The first field of every info header is its size, which
// names the variant.
constexpr uint32_t kBmpCoreHeaderSize = 12;      // OS/2 1.x: 16-bit sides, no compression field
constexpr uint32_t kBmpOs2ShortHeaderSize = 16;  // OS/2 2.x cut after the bit count (the rest reads as 0)
constexpr uint32_t kBmpInfoHeaderSize = 40;      // Windows 3: the layout every longer header begins with
constexpr uint32_t kBmpV2HeaderSize = 52;        // + red, green and blue masks
constexpr uint32_t kBmpV3HeaderSize = 56;        // + alpha mask
constexpr uint32_t kBmpOs2HeaderSize = 64;       // OS/2 2.x: its fields after the 40 bytes are not masks
constexpr uint32_t kBmpV4HeaderSize = 108;       // + colour space, end points and gamma
constexpr uint32_t kBmpV5HeaderSize = 124;       // + rendering intent and profile
// Bytes of a header of another size that are decoded (the rest is skipped).
constexpr uint32_t kBmpLargestHeader = kBmpV5HeaderSize;

// Compression codes.
constexpr uint32_t kBmpRgb = 0;             // none
constexpr uint32_t kBmpRle8 = 1;            // 8-bit run-length coding
constexpr uint32_t kBmpRle4 = 2;            // 4-bit run-length coding
constexpr uint32_t kBmpBitFields = 3;       // none, with colour masks (OS/2 1-bit files: Huffman)
constexpr uint32_t kBmpJpeg = 4;            // an embedded JPEG (OS/2 24-bit files: RLE24)
constexpr uint32_t kBmpPng = 5;             // an embedded PNG
constexpr uint32_t kBmpAlphaBitFields = 6;  // none, with colour and alpha masks

// Colour-table entries: blue, green, red after the core header, plus a
// reserved byte after the others.
constexpr int kBmpCoreEntrySize = 3;
constexpr int kBmpEntrySize = 4;
constexpr int kBmpMaxColors = 256;
// Bit-field masks that follow a header without its own: red, green, blue
// (16-bit images) and alpha (32-bit images).
constexpr int kBmpMaskBytes16 = 12;
constexpr int kBmpMaskBytes32 = 16;

// RLE: a command starting with this byte is an escape; its second byte says
// which.
constexpr uint8_t kRleEscape = 0;
constexpr uint8_t kRleEndOfLine = 0;
constexpr uint8_t kRleEndOfBitmap = 1;
constexpr uint8_t kRleDelta = 2;  // followed by a column and a row offset
// Escape bytes of 3 and more start an absolute run of that many pixels.

// The file header (absent in resource mode).
struct TBmpFileHeader {
  uint16_t Type = kBmpType;  // "BM"
  uint32_t FileSize = 0;     // bytes of the whole file (0 or wrong in some files)
  uint16_t Reserved1 = 0;
  uint16_t Reserved2 = 0;
  uint32_t PixelOffset = 0;  // pixel data, from the start of this header (0: right after the tables)

  void Read(TIEByteReader& R) {
    Type = R.U16LE();
    FileSize = R.U32LE();
    Reserved1 = R.U16LE();
    Reserved2 = R.U16LE();
    PixelOffset = R.U32LE();
  }
  // Writes the kBmpFileHeaderSize bytes at p.
  void Write(uint8_t* p) const {
    IEPutLE16(p, Type);
    IEPutLE32(p + 2, FileSize);
    IEPutLE16(p + 6, Reserved1);
    IEPutLE16(p + 8, Reserved2);
    IEPutLE32(p + 10, PixelOffset);
  }
};

// The info header: every variant decoded into the fields of the 40-byte
// layout, plus the masks of the headers that hold them.
struct TBmpInfoHeader {
  uint32_t Size = kBmpInfoHeaderSize;  // bytes on disk; names the variant
  int32_t Width = 0;                   // core header: 16 bits unsigned
  int32_t Height = 0;                  // core header: 16 bits unsigned; else negative = top row first
  uint16_t Planes = 1;                 // always 1
  uint16_t BitCount = 0;               // bits per pixel
  uint32_t Compression = kBmpRgb;      // kBmp... codes; the core header has none
  uint32_t ImageSize = 0;              // bytes of pixel data (0 allowed without compression)
  int32_t XPelsPerMeter = 0;           // resolution, pixels per metre
  int32_t YPelsPerMeter = 0;
  uint32_t ColorsUsed = 0;             // colour-table entries; 0 means 2^BitCount
  uint32_t ColorsImportant = 0;        // not used
  uint32_t Masks[4] = {};              // red, green, blue, alpha (see HoldsMasks)

  bool IsCore() const { return Size == kBmpCoreHeaderSize; }
  // Headers of 52 bytes and more hold the red, green and blue masks, from 56
  // bytes the alpha mask too; the OS/2 2.x header has other fields there.
  bool HoldsMasks() const { return Size >= kBmpV2HeaderSize && Size != kBmpOs2HeaderSize; }

  // Decodes a header from R, which holds its first min(Size, 124) bytes;
  // fields past the bytes of a short header read as 0.
  void Read(TIEByteReader& R) {
    Size = R.U32LE();
    if (IsCore()) {
      Width = R.U16LE();
      Height = R.U16LE();
      Planes = R.U16LE();
      BitCount = R.U16LE();
      return;
    }
    Width = R.S32LE();
    Height = R.S32LE();
    Planes = R.U16LE();
    BitCount = R.U16LE();
    Compression = R.U32LE();
    ImageSize = R.U32LE();
    XPelsPerMeter = R.S32LE();
    YPelsPerMeter = R.S32LE();
    ColorsUsed = R.U32LE();
    ColorsImportant = R.U32LE();
    if (HoldsMasks()) {
      for (int i = 0; i < 3; ++i) Masks[i] = R.U32LE();
      if (Size >= kBmpV3HeaderSize) Masks[3] = R.U32LE();
    }
  }
  // Writes the core header, or the 40-byte layout followed by zeros up to
  // Size, at p (Size bytes).
  void Write(uint8_t* p) const {
    std::memset(p, 0, Size);
    IEPutLE32(p, Size);
    if (IsCore()) {
      IEPutLE16(p + 4, uint16_t(Width));
      IEPutLE16(p + 6, uint16_t(Height));
      IEPutLE16(p + 8, Planes);
      IEPutLE16(p + 10, BitCount);
      return;
    }
    IEPutLE32(p + 4, uint32_t(Width));
    IEPutLE32(p + 8, uint32_t(Height));
    IEPutLE16(p + 12, Planes);
    IEPutLE16(p + 14, BitCount);
    IEPutLE32(p + 16, Compression);
    IEPutLE32(p + 20, ImageSize);
    IEPutLE32(p + 24, uint32_t(XPelsPerMeter));
    IEPutLE32(p + 28, uint32_t(YPelsPerMeter));
    IEPutLE32(p + 32, ColorsUsed);
    IEPutLE32(p + 36, ColorsImportant);
  }
};

const char* CompressionName(uint32_t Compression) {
  switch (Compression) {
    case kBmpRgb: return "none";
    case kBmpRle8: return "RLE8";
    case kBmpRle4: return "RLE4";
    case kBmpBitFields: return "bit fields, or OS/2 Huffman";
    case kBmpJpeg: return "embedded JPEG, or OS/2 RLE24";
    case kBmpPng: return "embedded PNG";
    case kBmpAlphaBitFields: return "alpha bit fields";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------
// Small helpers

// Reports a percentage only when it changed; false when aborted.
bool ProgressIfChanged(TProgressRec& Progress, int Per, int& Last) {
  if (Per != Last) {
    Last = Per;
    return Progress.DoProgress(Per);
  }
  return !Progress.IsAborting();
}

// Number of consecutive set bits from the lowest set bit.
int MaskWidth(uint32_t m) {
  if (m == 0) return 0;
  int low = 0;
  while (((m >> low) & 1) == 0) ++low;
  int w = 0;
  while (low + w < 32 && ((m >> (low + w)) & 1) != 0) ++w;
  return w;
}
int LowestBit(uint32_t m) {
  if (m == 0) return 0;
  int low = 0;
  while (((m >> low) & 1) == 0) ++low;
  return low;
}

// Bytes the stream still holds after its position.
int64_t Remaining(TStream& s) { return std::max<int64_t>(0, s.Size() - s.Position()); }

// ---------------------------------------------------------------------------
// The headers and what they say about the pixels

struct TBmpImage {
  int64_t Start = 0;  // position of the file header (of the info header in resource mode)
  TBmpFileHeader File;
  TBmpInfoHeader Info;
  uint32_t Masks[4] = {};  // bit-field masks in effect (compression 3)
  std::vector<TRGB> ColorMap;
  int Width = 0, Height = 0;
  bool TopDown = false;
  int Bits = 0;
  int64_t RowLen = 0;  // stored bytes per row

  // The bitmap row of the r-th stored row.
  int RowOf(int r) const { return TopDown ? r : Height - 1 - r; }
  bool IsRle() const {
    return (Bits == 8 && Info.Compression == kBmpRle8) || (Bits == 4 && Info.Compression == kBmpRle4);
  }
};

// Whether the stream begins with a bare info header of a known size (the
// clipboard's device-independent bitmap, often saved as .dib): no "BM" file
// header in front.
bool BeginsWithInfoHeader(TStream& Stream) {
  const int64_t At = Stream.Position();
  uint8_t b[4] = {};
  const int64_t Got = Stream.Read(b, 4);
  Stream.SetPosition(At);
  if (Got != 4) return false;
  switch (IEGetLE32(b)) {
    case 12: case 40: case 52: case 56: case 64: case 108: case 124: return true;
    default: return false;
  }
}

// Reads the file header (or makes the one of resource mode, also for a bare
// info header). BlockSize takes the file size when it was unknown.
bool ReadFileHeader(TStream& Stream, bool ResourceMode, int64_t& BlockSize, TBmpImage& Img, TProgressRec& Progress) {
  if (ResourceMode || BeginsWithInfoHeader(Stream)) {
    Img.File.FileSize = uint32_t(std::min<int64_t>(Stream.Size(), UINT32_MAX));
  } else {
    const int64_t Length = Stream.Size() - Stream.Position();
    TIEByteReader R = TIEByteReader::FromStream(Stream, kBmpFileHeaderSize);
    if (R.Size() < kBmpFileHeaderSize)
      return IEFailF(Progress, "BMP: the data end after %zu bytes, inside the %u-byte file header", R.Size(),
                     kBmpFileHeaderSize);
    Img.File.Read(R);
    // A file whose length differs from its header's had bytes cut, added or
    // moved: its rows may be shifted. (Inside a container the block decides.)
    if (BlockSize < 1 && Img.File.Type == kBmpType && Img.File.FileSize != 0 && Img.File.FileSize != Length)
      IEWarnF(Progress, "BMP: the file is %lld bytes, its header says %u; the pixel rows may be shifted or cut",
              (long long)Length, unsigned(Img.File.FileSize));
  }
  if (Img.File.FileSize != 0 && BlockSize < 1) BlockSize = Img.File.FileSize;
  if (Img.File.Type != kBmpType)
    return IEFailF(Progress, "BMP: not a bitmap file (it begins with 0x%02X 0x%02X, not \"BM\")", Img.File.Type & 0xFF,
                   Img.File.Type >> 8);
  return true;
}

// Reads the info header by its size and skips what is not decoded of it.
bool ReadInfoHeader(TStream& Stream, TBmpImage& Img, TProgressRec& Progress) {
  uint8_t sizeBytes[4];
  if (Stream.Read(sizeBytes, 4) != 4)
    return IEFail(Progress, "BMP: the data end before the info header; probably a truncated file");
  const uint32_t size = IEGetLE32(sizeBytes);
  if (int64_t(size) > Remaining(Stream) + 4)
    return IEFailF(Progress, "BMP: info header of %u bytes is longer than the %lld bytes left in the file", size,
                   (long long)(Remaining(Stream) + 4));
  if (size < kBmpOs2ShortHeaderSize && size != kBmpCoreHeaderSize)
    return IEFailF(Progress, "BMP: info header size %u is not valid (12, or 16 and more); probably a corrupt file",
                   size);
  Stream.Seek(-4, soCurrent);
  const uint32_t kept = std::min(size, kBmpLargestHeader);
  TIEByteReader R = TIEByteReader::FromStream(Stream, kept);
  Img.Info.Read(R);
  if (size > kept) Stream.Seek(int64_t(size) - kept, soCurrent);
  return true;
}

// Whether a 32-bit bit-field image whose header holds no masks stores an
// alpha mask after the three colour masks (AfterColours: the position past
// them). Most such files hold only the three: the pixel offset of the file
// header tells; a bare info header has none, and there a fourth mask is taken
// only when the data are longer than the rows by exactly its four bytes
// (otherwise it would be the first pixel, and the rows would end 4 bytes
// short).
bool FourthMaskStored(const TBmpImage& Img, int64_t AfterColours, int64_t BlockEnd) {
  if (Img.File.PixelOffset != 0) return Img.Start + int64_t(Img.File.PixelOffset) > AfterColours;
  // In unsigned arithmetic: the sides are not yet checked against the limits.
  const uint64_t rows = uint64_t(std::abs(int64_t(Img.Info.Height))) * uint64_t(std::max<int64_t>(0, Img.Info.Width)) * 4;
  return BlockEnd - AfterColours >= 4 && uint64_t(BlockEnd - AfterColours) - 4 == rows;
}

// Whether the pixels are laid out by masks: colour masks, or colour and
// alpha masks (which always hold all four).
bool HasBitFields(uint32_t Compression) {
  return Compression == kBmpBitFields || Compression == kBmpAlphaBitFields;
}

// The masks of bit-field images: from the header, or from the bytes after a
// header without its own (BlockEnd: where the image's data end). Without bit
// fields they stay 0.
void ReadMasks(TStream& Stream, TBmpImage& Img, int64_t BlockEnd) {
  if (!HasBitFields(Img.Info.Compression)) return;
  if (Img.Info.HoldsMasks()) {
    std::copy(Img.Info.Masks, Img.Info.Masks + 4, Img.Masks);
    return;
  }
  const bool withAlpha = Img.Info.Compression == kBmpAlphaBitFields;
  const int bytes = withAlpha || Img.Info.BitCount == 32 ? kBmpMaskBytes32
                    : Img.Info.BitCount == 16            ? kBmpMaskBytes16
                                                         : 0;
  const int64_t afterColours = Stream.Position() + kBmpMaskBytes16;
  TIEByteReader R = TIEByteReader::FromStream(Stream, bytes);
  for (int i = 0; i < bytes / 4; ++i) Img.Masks[i] = R.U32LE();
  if (bytes == kBmpMaskBytes32 && !withAlpha && !FourthMaskStored(Img, afterColours, BlockEnd)) {
    Img.Masks[3] = 0;
    Stream.SetPosition(afterColours);
  }
}

// The colour table after the header and masks. Images of more than 8 bits
// have none.
void ReadColorTable(TStream& Stream, TBmpImage& Img, TProgressRec& Progress) {
  const TBmpInfoHeader& H = Img.Info;
  if (H.BitCount > 8) return;
  int64_t n = H.IsCore() || H.ColorsUsed > uint32_t(kBmpMaxColors) ? 0 : H.ColorsUsed;
  if (n == 0) n = int64_t(1) << H.BitCount;
  if (!H.IsCore() && H.ColorsUsed > uint32_t(kBmpMaxColors))
    IEWarnF(Progress, "BMP: palette of %u entries, at most %d are used; the first %lld are read", unsigned(H.ColorsUsed),
            kBmpMaxColors, (long long)n);
  const int entry = H.IsCore() ? kBmpCoreEntrySize : kBmpEntrySize;
  TIEByteReader R = TIEByteReader::FromStream(Stream, n * entry);
  if (R.Size() < size_t(n * entry))
    IEWarnEndF(Progress, "BMP: the colour table of %lld entries is cut short by the end of the data", (long long)n);
  Img.ColorMap.resize(size_t(n));
  for (TRGB& c : Img.ColorMap) {
    c.b = R.U8();
    c.g = R.U8();
    c.r = R.U8();
    if (entry == kBmpEntrySize) R.Skip(1);
  }
}

// The sides and row order. A negative width or a height that has no positive
// value is refused.
bool TakeDimensions(TBmpImage& Img, TProgressRec& Progress) {
  const int64_t w = Img.Info.Width;
  int64_t h = Img.Info.Height;
  if (w < 0)
    return IEFailF(Progress, "BMP: width %lld is negative; probably a corrupt header", (long long)w);
  if (h == INT32_MIN)
    return IEFailF(Progress, "BMP: height %lld is not valid; probably a corrupt header", (long long)h);
  Img.TopDown = h < 0;
  if (h < 0) h = -h;
  Img.Width = int(w);
  Img.Height = int(h);
  Img.Bits = Img.Info.BitCount;
  Img.RowLen = IERowLength(w, std::max(Img.Bits, 1));
  return true;
}

TIOBMPVersion VersionOfHeader(uint32_t Size) {
  switch (Size) {
    case kBmpCoreHeaderSize: return ioBMP_BMOS2V1;
    case kBmpInfoHeaderSize: return ioBMP_BM3;
    case kBmpOs2HeaderSize: return ioBMP_BMOS2V2;
    case kBmpV4HeaderSize: return ioBMP_V4;
    case kBmpV5HeaderSize: return ioBMP_V5;
  }
  return ioBMP_BM;
}

// Resolution in pixels per metre to dots per inch, halves to even; 0 gives
// the default.
int32_t DpiOf(int32_t PelsPerMeter, int32_t Default) {
  const int32_t dpi = IERoundToInt(PelsPerMeter / 100.0 * 2.54);
  return dpi == 0 ? Default : dpi;
}

void SetParams(const TBmpImage& Img, TIOParams& P) {
  const TBmpInfoHeader& H = Img.Info;
  P.BMP_Version = VersionOfHeader(H.Size);
  const TIEParamsGlobalSettings& G = IEParamsGlobalSettings();
  P.SetDpiX(H.IsCore() ? G.DefaultDPIX : DpiOf(H.XPelsPerMeter, G.DefaultDPIX));
  P.SetDpiY(H.IsCore() ? G.DefaultDPIY : DpiOf(H.YPelsPerMeter, G.DefaultDPIY));
  if (!Img.ColorMap.empty()) P.SetColorMap(Img.ColorMap.data(), int32_t(Img.ColorMap.size()));
  P.SetWidth(Img.Width);
  P.SetHeight(Img.Height);
  P.OriginalWidth = Img.Width;
  P.OriginalHeight = Img.Height;
  P.SetImageCount(1);
  if (H.Compression == kBmpRgb || HasBitFields(H.Compression))
    P.BMP_Compression = ioBMP_UNCOMPRESSED;
  else if (H.Compression == kBmpRle8 || H.Compression == kBmpRle4)
    P.BMP_Compression = ioBMP_RLE;
  // Sample layout (other bit counts leave it unchanged).
  struct TLayout {
    int Bits, BitsPerSample, SamplesPerPixel;
  };
  static const TLayout kLayouts[] = {{1, 1, 1}, {4, 4, 1}, {8, 8, 1}, {16, 5, 3}, {24, 8, 3}, {32, 8, 4}};
  for (const TLayout& L : kLayouts)
    if (L.Bits == Img.Bits) {
      P.BitsPerSample = L.BitsPerSample;
      P.SamplesPerPixel = L.SamplesPerPixel;
    }
}

// Whether the decoder has a row decoder for the bit count and compression:
// others would give an empty picture reported as a success.
bool CheckDecodable(const TBmpImage& Img, TProgressRec& Progress) {
  const uint32_t c = Img.Info.Compression;
  if (c > kBmpAlphaBitFields) return IEFailF(Progress, "BMP: compression %u is not supported", c);
  if (c == kBmpJpeg || c == kBmpPng)
    return IEFailF(Progress, "BMP: compression %u (%s) is not supported", c, CompressionName(c));
  const int b = Img.Bits;
  if (b != 1 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32)
    return IEFailF(Progress, "BMP: bit count %d is not supported (1, 4, 8, 16, 24 or 32)", b);
  const bool rle = c == kBmpRle8 || c == kBmpRle4;
  const bool ok = b <= 8 ? (c == kBmpRgb || Img.IsRle()) : !rle;
  if (!ok)
    return IEFailF(Progress, "BMP: compression %u (%s) is not supported for a %d-bit image", c,
                   CompressionName(c), b);
  return true;
}

// ---------------------------------------------------------------------------
// Row decoders

// Whether a 16-bit image is grey: a mask of all ones.
bool IsGrey16(const uint32_t Masks[3]) {
  return MaskWidth(Masks[0]) == 32 || MaskWidth(Masks[1]) == 32 || MaskWidth(Masks[2]) == 32;
}

// The masks of a 16-bit image: the header's with bit fields, else 5-5-5.
void Masks16(const TBmpImage& Img, uint32_t Masks[3]) {
  const bool fields = HasBitFields(Img.Info.Compression);
  Masks[0] = fields ? Img.Masks[0] : 0x7C00;
  Masks[1] = fields ? Img.Masks[1] : 0x03E0;
  Masks[2] = fields ? Img.Masks[2] : 0x001F;
}

// The lenient path of short pixel data: stored row FirstShort (from 0) was
// the first one cut short.
void WarnShortRows(TProgressRec& Progress, int FirstShort, int Height) {
  IEWarnEndF(Progress, "BMP: the pixel data end in stored row %d of %d; the rest of the image stays empty",
             FirstShort + 1, Height);
}

// Reads the stored rows in file order, each into a buffer of the row length
// (plus slack) that Decode(row, bitmap row) turns into pixels. Bytes past the
// end of the data read as 0 and leave a warning.
template <typename F>
void ReadRows(TStream& Stream, const TBmpImage& Img, TProgressRec& Progress, F Decode) {
  std::vector<uint8_t> row(size_t(Img.RowLen) + 32, 0);
  const double step = 100.0 / Img.Height;
  int last = -1, firstShort = -1;
  for (int r = 0; r < Img.Height; ++r) {
    if (!ProgressIfChanged(Progress, int(step * r), last)) return;
    const int64_t got = std::max<int64_t>(0, Stream.Read(row.data(), Img.RowLen));
    if (got < Img.RowLen) {
      std::memset(row.data() + got, 0, size_t(Img.RowLen - got));
      if (firstShort < 0) firstShort = r;
    }
    Decode(row.data(), Img.RowOf(r));
  }
  if (firstShort >= 0) WarnShortRows(Progress, firstShort, Img.Height);
}

// Layouts whose stored rows are bitmap rows (1, 8 with the native format and
// 24 bits): each row is read straight into the bitmap.
void ReadRowsDirect(TStream& Stream, const TBmpImage& Img, TIEBitmap& Bitmap, TProgressRec& Progress) {
  const int64_t n = std::min<int64_t>(Img.RowLen, Bitmap.RowLen());
  const double step = 100.0 / Img.Height;
  int last = -1, firstShort = -1;
  for (int r = 0; r < Img.Height; ++r) {
    if (!ProgressIfChanged(Progress, int(step * r), last)) return;
    uint8_t* d = Bitmap.GetScanLine(Img.RowOf(r));
    const int64_t got = std::max<int64_t>(0, Stream.Read(d, n));
    if (got < n) {
      std::memset(d + got, 0, size_t(n - got));
      if (firstShort < 0) firstShort = r;
    }
    if (Img.RowLen > n) Stream.Seek(Img.RowLen - n, soCurrent);
  }
  if (firstShort >= 0) WarnShortRows(Progress, firstShort, Img.Height);
}

// 4 and 8 bits: one index per pixel into the palette bitmap, or its colour.
// Returns the largest index.
uint8_t DecodeIndexRows(TStream& Stream, const TBmpImage& Img, TIEBitmap& Bitmap, const TIEPaletteLut& Lut,
                        TProgressRec& Progress) {
  const bool native = Bitmap.PixelFormat() == ie8p;
  const int w = Img.Width;
  std::vector<uint8_t> unpacked(Img.Bits < 8 ? size_t(w) : 0);
  uint8_t top = 0;
  ReadRows(Stream, Img, Progress, [&](const uint8_t* s, int row) {
    if (Img.Bits == 4) {
      for (int x = 0; x < w; ++x) unpacked[x] = (x & 1) ? (s[x >> 1] & 0x0F) : (s[x >> 1] >> 4);
      s = unpacked.data();
    } else if (Img.Bits == 1) {
      for (int x = 0; x < w; ++x) unpacked[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
      s = unpacked.data();
    }
    uint8_t* d = Bitmap.GetScanLine(row);
    if (w > 0) top = std::max(top, *std::max_element(s, s + w));
    if (native)
      std::memcpy(d, s, size_t(w));
    else
      Lut.ExpandRow(s, w, d);
  });
  return top;
}

// One bit field of a pixel as 8 bits: a field of 8 bits as it is, a wider
// one scaled to 0..255 (rounded), a narrower one moved to the top of the
// byte (5-bit white is 248, as the 16-bit layouts have always read).
struct TBitField {
  uint32_t Mask = 0;
  int Low = 0, Width = 0;
  uint64_t Max = 0;
  explicit TBitField(uint32_t M) : Mask(M), Low(LowestBit(M)), Width(MaskWidth(M)), Max((uint64_t(1) << Width) - 1) {}
  uint8_t operator()(uint32_t V) const {
    const uint64_t f = ((V & Mask) >> Low) & Max;
    return uint8_t(Width > 8 ? (f * 255 + Max / 2) / Max : f << (8 - Width));
  }
};

// 16 bits: colour masks, or grey values when a mask is all ones.
void Decode16Rows(TStream& Stream, const TBmpImage& Img, TIEBitmap& Bitmap, TProgressRec& Progress) {
  uint32_t m[3];
  Masks16(Img, m);
  const bool grey = IsGrey16(m);
  const TBitField r(m[0]), g(m[1]), b(m[2]);
  const bool greyOut = Bitmap.PixelFormat() == ie16g;
  const int w = Img.Width;
  ReadRows(Stream, Img, Progress, [&](const uint8_t* s, int row) {
    uint8_t* d = Bitmap.GetScanLine(row);
    for (int x = 0; x < w; ++x) {
      const uint16_t v = IEGetLE16(s + 2 * x);
      if (greyOut) {
        std::memcpy(d + 2 * x, &v, 2);  // ie16g samples are in host order
      } else if (grey) {
        d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = uint8_t(v >> 8);
      } else {
        d[3 * x + 2] = r(v);
        d[3 * x + 1] = g(v);
        d[3 * x] = b(v);
      }
    }
  });
}

// 32 bits: colour masks and, unless IgnoreAlpha, the alpha values into the
// mask, which is freed again when the image carries no transparency.
bool Decode32Rows(TStream& Stream, const TBmpImage& Img, TIEBitmap& Bitmap, TIEMaskPtr& AlphaMask, bool IgnoreAlpha,
                  TProgressRec& Progress) {
  uint32_t m[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  if (HasBitFields(Img.Info.Compression)) std::copy(Img.Masks, Img.Masks + 4, m);
  const TBitField f[4] = {TBitField(m[0]), TBitField(m[1]), TBitField(m[2]), TBitField(m[3])};
  if (!IgnoreAlpha) {
    if (!AlphaMask) AlphaMask = std::make_unique<TIEMask>();
    if (!AlphaMask->AllocateBits(Img.Width, Img.Height, 8, 255)) {
      AlphaMask.reset();
      return IEFailF(Progress, "BMP: not enough memory for the alpha mask of %d x %d pixels", Img.Width, Img.Height);
    }
  }
  bool allZero = true;
  const int w = Img.Width;
  ReadRows(Stream, Img, Progress, [&](const uint8_t* s, int row) {
    uint8_t* d = Bitmap.GetScanLine(row);
    uint8_t* a = IgnoreAlpha ? nullptr : AlphaMask->GetScanLine(row);
    for (int x = 0; x < w; ++x) {
      const uint32_t v = IEGetLE32(s + 4 * x);
      d[3 * x + 2] = f[0](v);
      d[3 * x + 1] = f[1](v);
      d[3 * x] = f[2](v);
      if (a) {
        a[x] = f[3](v);
        allZero = allZero && a[x] == 0;
      }
    }
  });
  if (!IgnoreAlpha) {
    AlphaMask->SyncFull();
    if (allZero || AlphaMask->Full) AlphaMask.reset();
  }
  return true;
}

// Where RLE pixels go: a position in stored-row order; pixels outside the
// image are dropped.
class TRleCanvas {
public:
  TRleCanvas(TIEBitmap& Bitmap, const TBmpImage& Img, const TIEPaletteLut& Lut)
      : fBitmap(Bitmap), fLut(Lut), fNative(Bitmap.PixelFormat() == ie8p), fTopDown(Img.TopDown),
        fWidth(Img.Width), fHeight(Img.Height) {
    Locate();
  }
  int Row() const { return fRow; }
  bool Done() const { return fRow >= fHeight; }
  bool PastEdge() const { return fPastEdge; }
  // Pixels that end-of-line, delta and end-of-bitmap codes moved over.
  int64_t Skipped() const { return fSkipped; }

  // Count pixels alternating the two indices (equal for RLE8).
  // The largest index stored.
  uint8_t TopIndex() const { return fTop; }

  void Run(int Count, uint8_t First, uint8_t Second) {
    const int n = std::min(Count, fWidth - fX);
    if (n > 0) fTop = std::max({fTop, First, n > 1 ? Second : First});
    if (n < Count) fPastEdge = true;
    if (fLine != nullptr && n > 0) {
      if (First == Second && fNative) {
        std::memset(fLine + fX, First, size_t(n));
      } else if (First == Second) {
        fLut.FillRun(First, n, fLine + 3 * fX);
      } else {
        for (int k = 0; k < n; ++k) Store(fX + k, (k & 1) ? Second : First);
      }
    }
    fX += n;
  }
  void Put(uint8_t Index) {
    if (fX >= fWidth) {
      fPastEdge = true;
      return;
    }
    if (fLine != nullptr) Store(fX, Index);
    fTop = std::max(fTop, Index);
    ++fX;
  }
  void EndOfLine() {
    if (fRow < fHeight) fSkipped += fWidth - fX;
    ++fRow;
    fX = 0;
    Locate();
  }
  // Moves Dx columns right (at most to the edge) and Dy rows on.
  void Delta(int Dx, int Dy) {
    const int64_t From = Position();
    fX = std::min(fX + Dx, fWidth);
    fRow = int(std::min<int64_t>(int64_t(fRow) + Dy, fHeight));
    if (fRow >= fHeight) fX = 0;
    fSkipped += std::max<int64_t>(0, Position() - From);
    Locate();
  }
  // An end of bitmap before the last pixel leaves the rest.
  void EndOfBitmap() { fSkipped += std::max<int64_t>(0, int64_t(fWidth) * fHeight - Position()); }

private:
  int64_t Position() const { return int64_t(fRow) * fWidth + std::min(fX, fWidth); }
  void Locate() { fLine = fRow < fHeight ? fBitmap.GetScanLine(fTopDown ? fRow : fHeight - 1 - fRow) : nullptr; }
  void Store(int X, uint8_t Index) {
    if (fNative)
      fLine[X] = Index;
    else
      std::memcpy(fLine + 3 * X, &fLut.Entry[Index], 3);
  }

  TIEBitmap& fBitmap;
  const TIEPaletteLut& fLut;
  bool fNative, fTopDown;
  int fWidth, fHeight;
  int fX = 0, fRow = 0;
  uint8_t* fLine = nullptr;
  bool fPastEdge = false;
  int64_t fSkipped = 0;
  uint8_t fTop = 0;
};

// Decodes a whole RLE4 or RLE8 block. Pixels beyond the right edge are
// dropped (for RLE8 too: writing them over the row's last pixel would
// corrupt it).
void DecodeRle(const uint8_t* Data, size_t Len, TRleCanvas& C, TProgressRec& Progress, bool Rle4, int Width,
               int Height) {
  const double step = 100.0 / Height;
  int last = -1;
  bool ended = false;  // an end of bitmap, or every row done
  size_t i = 0;
  while (i + 1 < Len && !ended) {
    const uint8_t n = Data[i], c = Data[i + 1];
    i += 2;
    if (n != kRleEscape) {
      C.Run(n, Rle4 ? uint8_t(c >> 4) : c, Rle4 ? uint8_t(c & 0x0F) : c);
    } else if (c == kRleEndOfLine) {
      C.EndOfLine();
      ended = C.Done();
      if (!ended && !ProgressIfChanged(Progress, int(step * C.Row()), last)) return;
    } else if (c == kRleEndOfBitmap) {
      C.EndOfBitmap();
      ended = true;
    } else if (c == kRleDelta) {
      if (i + 1 >= Len) break;
      C.Delta(Data[i], Data[i + 1]);
      i += 2;
      ended = C.Done();
    } else {
      // An absolute run of c indices, padded to a 16-bit boundary.
      const size_t bytes = Rle4 ? (size_t(c) + 1) / 2 : c;
      for (int j = 0; j < c; ++j) {
        const size_t at = i + (Rle4 ? size_t(j) / 2 : size_t(j));
        const uint8_t b = at < Len ? Data[at] : 0;
        C.Put(Rle4 ? ((j & 1) ? (b & 0x0F) : (b >> 4)) : b);
      }
      i += bytes + (bytes & 1);
    }
  }
  if (C.PastEdge()) IEWarn(Progress, "BMP: RLE runs go past the right edge of the image; the extra pixels are dropped");
  if (C.Skipped() > 0)
    IEWarnF(Progress,
            "BMP: the RLE codes skip %lld of the %lld pixels (delta, end-of-line or end-of-bitmap codes), which the "
            "file leaves undefined; they are left blank",
            (long long)C.Skipped(), (long long)int64_t(Width) * Height);
  if (!ended)
    IEWarnEndF(Progress,
               "BMP: the RLE data end in stored row %d of %d without an end-of-bitmap code; the rest stays empty",
               std::min(C.Row() + 1, Height), Height);
}

// Whether a 1-bit image is black and white: its table holds black and white
// (in either order), or too few entries to say otherwise.
bool BlackAndWhiteTable(const TBmpImage& Img) {
  if (Img.ColorMap.size() < 2) return true;
  const TRGB Black = IECreateRGB(0, 0, 0), White = IECreateRGB(255, 255, 255);
  return (Img.ColorMap[0] == Black && Img.ColorMap[1] == White) ||
         (Img.ColorMap[0] == White && Img.ColorMap[1] == Black);
}

// The pixel format of the bitmap for the layout. A 1-bit image of two other
// colours keeps them (palette or 24 bits).
TIEPixelFormat PixelFormatOf(const TBmpImage& Img, bool Native) {
  if (Img.Bits == 1 && BlackAndWhiteTable(Img)) return ie1g;
  if (Img.Bits == 1) return Native ? ie8p : ie24RGB;
  if ((Img.Bits == 4 || Img.Bits == 8) && Native) return ie8p;
  if (Img.Bits == 16 && Native) {
    uint32_t m[3];
    Masks16(Img, m);
    if (IsGrey16(m)) return ie16g;
  }
  return ie24RGB;
}

// The limits of the record: the pixel data the file holds against what the
// header claims (at the stored bit count), then the bitmap (and alpha mask)
// the decoder fills.
bool CheckLimits(const TBmpImage& Img, TIEPixelFormat Format, bool WithAlpha, int64_t DataBytes,
                 TProgressRec& Progress) {
  const TIEDataCoding coding = Img.IsRle() ? TIEDataCoding::RLE : TIEDataCoding::Uncompressed;
  const int64_t bitmapBits = IEBitsPerPixel(Format) + (WithAlpha ? 8 : 0);
  return IECheckImage(Progress, "BMP", Img.Width, Img.Height, Img.Bits, DataBytes, coding) &&
         IECheckImage(Progress, "BMP", Img.Width, Img.Height, bitmapBits, -1, TIEDataCoding::Any);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader

void ReadBmpStream(TStream& Stream, TIEBitmap& Bitmap, int64_t BlockSize, TIOParams& IOParams, TProgressRec& Progress,
                   bool Preview, bool ResourceMode, TIEMaskPtr& AlphaMask, bool IgnoreAlpha) {
  TBmpImage Img;
  Img.Start = Stream.Position();
  ResourceMode = ResourceMode || IOParams.IsResource;
  if (!ReadFileHeader(Stream, ResourceMode, BlockSize, Img, Progress)) return;
  if (!ReadInfoHeader(Stream, Img, Progress)) return;
  IOParams.FreeColorMap();
  ReadMasks(Stream, Img, BlockSize > 0 ? std::min(Img.Start + BlockSize, Stream.Size()) : Stream.Size());
  ReadColorTable(Stream, Img, Progress);
  if (!TakeDimensions(Img, Progress)) return;
  SetParams(Img, IOParams);

  if (Img.File.PixelOffset != 0 && Img.Start + int64_t(Img.File.PixelOffset) != Stream.Position())
    Stream.SetPosition(Img.Start + int64_t(Img.File.PixelOffset));
  // The RLE block: the header's data size, or what the block size leaves.
  int64_t rleLen = Img.Info.ImageSize;
  if (BlockSize > 0) rleLen = BlockSize - (Stream.Position() - Img.Start);
  rleLen = std::clamp<int64_t>(rleLen, 0, Remaining(Stream));

  if (Preview) return;
  if (Img.Width == 0 || Img.Height == 0) {
    IEWarnF(Progress, "BMP: the image is %d x %d pixels; nothing to decode", Img.Width, Img.Height);
    return;
  }
  if (!CheckDecodable(Img, Progress)) return;
  const TIEPixelFormat pf = PixelFormatOf(Img, IOParams.NativePixelFormat);
  const bool withAlpha = Img.Bits == 32 && !IgnoreAlpha;
  if (!CheckLimits(Img, pf, withAlpha, Img.IsRle() ? rleLen : Remaining(Stream), Progress)) return;
  if (!Bitmap.Allocate(Img.Width, Img.Height, pf)) {
    IEFailF(Progress, "BMP: not enough memory for an image of %d x %d pixels", Img.Width, Img.Height);
    return;
  }

  // Indices past the file's table are black.
  TRGB palette[kBmpMaxColors] = {};
  std::copy_n(Img.ColorMap.begin(), std::min<size_t>(Img.ColorMap.size(), kBmpMaxColors), palette);
  TIEPaletteLut lut;
  lut.Set(palette, kBmpMaxColors);
  if (pf == ie8p) {
    Bitmap.SetPalette(palette, kBmpMaxColors);
    Bitmap.SetPaletteUsed(Img.Bits == 1 ? 2 : Img.Bits == 4 ? 16 : 256);
  }
  // The largest colour index of 4- and 8-bit pixels.
  uint8_t top = 0;
  if (Img.IsRle()) {
    TIEByteReader block = TIEByteReader::FromStream(Stream, rleLen);
    TRleCanvas canvas(Bitmap, Img, lut);
    DecodeRle(block.Data(), block.Size(), canvas, Progress, Img.Bits == 4, Img.Width, Img.Height);
    top = canvas.TopIndex();
  } else if ((Img.Bits == 1 && pf == ie1g) || Img.Bits == 24 || (Img.Bits == 8 && pf == ie8p)) {
    ReadRowsDirect(Stream, Img, Bitmap, Progress);
    // A white/black table: bits inverted, so that bit 1 means white.
    if (Img.Bits == 1 && Img.ColorMap.size() == 2 && Img.ColorMap[0] == IECreateRGB(255, 255, 255) &&
        Img.ColorMap[1] == IECreateRGB(0, 0, 0))
      IEInvertBitmapBits(Bitmap);
    if (Img.Bits == 8)
      for (int y = 0; y < Img.Height && Img.ColorMap.size() < size_t(kBmpMaxColors); ++y) {
        const uint8_t* Row = Bitmap.GetScanLine(y);
        top = std::max(top, *std::max_element(Row, Row + Img.Width));
      }
  } else if (Img.Bits <= 8) {
    top = DecodeIndexRows(Stream, Img, Bitmap, lut, Progress);
  } else if (Img.Bits == 16) {
    Decode16Rows(Stream, Img, Bitmap, Progress);
  } else {
    Decode32Rows(Stream, Img, Bitmap, AlphaMask, IgnoreAlpha, Progress);
  }
  // Indices past a colour table that holds fewer colours than the pixels
  // can name (a damaged table size or damaged pixels).
  if (Img.Bits >= 4 && Img.Bits <= 8 && !Img.ColorMap.empty() && top >= Img.ColorMap.size())
    IEWarnF(Progress, "BMP: pixels use colour index %d, past the %zu colours of the table; they are shown black",
            int(top), Img.ColorMap.size());
}

// ---------------------------------------------------------------------------
// RLE encoders

namespace {

int EncodeRleRow(const uint8_t* px, int width, uint8_t* out, bool rle4) {
  int o = 0;
  int pos = 0, start = 0;
  auto val = [&](int i) { return rle4 ? uint8_t(px[i] & 0x0F) : px[i]; };
  auto emitLiterals = [&]() {
    while (pos - start > 0) {
      const int k = std::min(pos - start, 255);
      if (k == 1) {
        out[o++] = 1;
        out[o++] = rle4 ? uint8_t(val(start) << 4) : val(start);
      } else if (k == 2) {
        if (rle4) {
          out[o++] = 2;
          out[o++] = uint8_t((val(start) << 4) | val(start + 1));
        } else {
          out[o++] = 1;
          out[o++] = val(start);
          out[o++] = 1;
          out[o++] = val(start + 1);
        }
      } else {
        out[o++] = kRleEscape;
        out[o++] = uint8_t(k);
        if (rle4) {
          const int bytes = (k + 1) / 2;
          for (int j = 0; j < bytes; ++j) {
            const uint8_t hi = val(start + 2 * j);
            const uint8_t lo = (2 * j + 1 < k) ? val(start + 2 * j + 1) : 0;
            out[o++] = uint8_t((hi << 4) | lo);
          }
          if (bytes & 1) out[o++] = 0;
        } else {
          for (int j = 0; j < k; ++j) out[o++] = val(start + j);
          if (k & 1) out[o++] = 0;
        }
      }
      start += k;
    }
  };
  while (pos < width) {
    if (pos - start > 255) emitLiterals();
    if (pos + 1 < width && val(pos) == val(pos + 1)) {
      emitLiterals();
      int i = pos + 2;
      while (i < width && val(i) == val(pos) && i - pos < 255) ++i;
      out[o++] = uint8_t(i - pos);
      out[o++] = rle4 ? uint8_t(val(pos) * 17) : val(pos);
      start = pos = i;
    } else {
      ++pos;
    }
  }
  emitLiterals();
  out[o++] = kRleEscape;
  out[o++] = kRleEndOfLine;
  return o;
}

}  // namespace

int EncodeBmpRle8Row(const uint8_t* Indices, int Width, uint8_t* Out) {
  return EncodeRleRow(Indices, Width, Out, false);
}
int EncodeBmpRle4Row(const uint8_t* Indices, int Width, uint8_t* Out) {
  return EncodeRleRow(Indices, Width, Out, true);
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// Restores a bitmap whose alpha channel was blended away for the write.
struct TStateGuard {
  TIEBitmap* B = nullptr;
  ~TStateGuard() {
    if (B) B->RestoreState();
  }
};

}  // namespace

void WriteBmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool SaveAlpha) {
  TStateGuard guard;
  if (Bitmap.HasAlphaChannel() && !SaveAlpha) {
    Bitmap.SaveState();
    guard.B = &Bitmap;
    Bitmap.RemoveAlphaChannel(true, 0xFFFFFF);
  }
  std::atomic<bool>* ab = Progress.Aborting;
  const int64_t start = Stream.Position();
  const int w = Bitmap.Width(), h = Bitmap.Height();
  int bits;
  if (IOParams.BitsPerSample == 1 || IOParams.BitsPerSample == 4)
    bits = IOParams.BitsPerSample;
  else if (IOParams.SamplesPerPixel == 1)
    bits = 8;
  else
    bits = Bitmap.HasAlphaChannel() ? 32 : 24;
  const TIOBMPVersion ver = IOParams.BMP_Version;
  const bool os2v1 = ver == ioBMP_BMOS2V1;
  if (Bitmap.IsEmpty() || (os2v1 && (w > 65535 || h > 65535))) {
    Progress.SetAborting();
    return;
  }
  const bool rle = IOParams.BMP_Compression == ioBMP_RLE;

  TBmpFileHeader fileHeader;
  uint8_t fh[kBmpFileHeaderSize];
  fileHeader.Write(fh);
  IEStreamWriteChecked(Stream, fh, kBmpFileHeaderSize, ab);
  // The bit count and data size are filled in at the end.
  TBmpInfoHeader info;
  info.Size = os2v1 ? kBmpCoreHeaderSize : (ver == ioBMP_BMOS2V2 ? kBmpOs2HeaderSize : kBmpInfoHeaderSize);
  info.Width = w;
  info.Height = h;
  if (!os2v1) {
    if (rle && bits == 4) info.Compression = kBmpRle4;
    if (rle && bits == 8) info.Compression = kBmpRle8;
    info.XPelsPerMeter = IERoundToInt(IOParams.DpiX() / 2.54 * 100);
    info.YPelsPerMeter = IERoundToInt(IOParams.DpiY() / 2.54 * 100);
    info.ColorsUsed = bits <= 8 ? (1u << bits) : 0u;
    info.ColorsImportant = uint32_t(uint64_t(1) << (bits % 32));
  }
  uint8_t ih[kBmpOs2HeaderSize];
  info.Write(ih);
  const int64_t infoPos = Stream.Position();
  IEStreamWriteChecked(Stream, ih, info.Size, ab);

  const double step = 100.0 / h;
  int last = -1;
  const int64_t rowLen = IERowLength(w, bits);
  int64_t pixStart = 0;
  std::unique_ptr<TIEBitmap> temp;

  if (bits == 4 || bits == 8) {
    const TIEBitmap* src = &Bitmap;
    const TIEPixelFormat pf = Bitmap.PixelFormat();
    bool direct = pf == ie24RGB || pf == ie8p || (bits == 8 && pf == ie8g);
    if (direct && bits == 4 && pf == ie8p) {
      // Indices above 15 do not fit a nibble: reduce the colours instead.
      for (int y = 0; y < h && direct; ++y) {
        const uint8_t* p = Bitmap.GetScanLine(y);
        for (int x = 0; x < w; ++x)
          if (p[x] > 15) {
            direct = false;
            break;
          }
      }
    }
    if (!direct) {
      temp = std::make_unique<TIEBitmap>();
      temp->Assign(Bitmap);
      temp->SetPixelFormat(ie24RGB);
      src = temp.get();
    }
    const int ncol = 1 << bits;
    std::vector<TRGB> cmap(ncol);
    TIEQuantizer q(*src, cmap.data(), ncol);
    IOParams.SetColorMap(cmap.data(), ncol);
    std::vector<uint8_t> pal(size_t(ncol) * 4, 0);
    const int entry = os2v1 ? kBmpCoreEntrySize : kBmpEntrySize;
    for (int i = 0; i < ncol; ++i) {
      pal[size_t(i) * entry] = cmap[i].b;
      pal[size_t(i) * entry + 1] = cmap[i].g;
      pal[size_t(i) * entry + 2] = cmap[i].r;
    }
    IEStreamWriteChecked(Stream, pal.data(), int64_t(ncol) * entry, ab);
    pixStart = Stream.Position();
    const bool useRle = rle && !os2v1;
    std::vector<uint8_t> idx(static_cast<size_t>(w), 0);
    std::vector<uint8_t> buf(std::max<size_t>(size_t(w), size_t(rowLen)) + 16, 0);
    std::vector<uint8_t> rleBuf(useRle ? size_t(w) * 10 + 16 : 0);
    const bool byteRows = src->PixelFormat() == ie8p || src->PixelFormat() == ie8g;
    for (int r = 0; r < h; ++r) {
      if (!ProgressIfChanged(Progress, int(step * r), last)) break;
      const uint8_t* s = src->GetScanLine(h - 1 - r);
      if (byteRows)
        std::memcpy(idx.data(), s, size_t(w));
      else
        q.MapRow(reinterpret_cast<const TRGB*>(s), idx.data(), w);
      if (useRle) {
        const int n =
            bits == 8 ? EncodeBmpRle8Row(idx.data(), w, rleBuf.data()) : EncodeBmpRle4Row(idx.data(), w, rleBuf.data());
        IEStreamWriteChecked(Stream, rleBuf.data(), n, ab);
      } else {
        std::fill(buf.begin(), buf.end(), 0);
        if (bits == 8) {
          std::memcpy(buf.data(), idx.data(), size_t(w));
        } else {
          for (int x = 0; x < w; ++x) {
            const uint8_t v = idx[x] & 0x0F;
            buf[x >> 1] |= (x & 1) ? v : uint8_t(v << 4);
          }
        }
        IEStreamWriteChecked(Stream, buf.data(), rowLen, ab);
      }
    }
    if (rle) {
      const uint8_t eob[2] = {kRleEscape, kRleEndOfBitmap};
      IEStreamWriteChecked(Stream, eob, 2, ab);
    }
  } else if (bits == 1) {
    const TIEBitmap* src = &Bitmap;
    TRGB colors[2] = {IECreateRGB(0, 0, 0), IECreateRGB(255, 255, 255)};
    if (Bitmap.PixelFormat() != ie1g) {
      TRGB two[2];
      temp = IEMakeTwoColorBitmap(Bitmap, two);
      if (temp) {
        colors[0] = two[0];
        colors[1] = two[1];
      } else {
        temp = std::make_unique<TIEBitmap>();
        temp->Assign(Bitmap);
        temp->SetPixelFormat(ie1g);
      }
      src = temp.get();
    }
    IOParams.SetColorMap(colors, 2);
    uint8_t pal[8];
    std::memset(pal, 0, sizeof(pal));
    const int entry = os2v1 ? kBmpCoreEntrySize : kBmpEntrySize;
    for (int i = 0; i < 2; ++i) {
      pal[i * entry] = colors[i].b;
      pal[i * entry + 1] = colors[i].g;
      pal[i * entry + 2] = colors[i].r;
    }
    IEStreamWriteChecked(Stream, pal, 2 * entry, ab);
    pixStart = Stream.Position();
    std::vector<uint8_t> buf(size_t(rowLen), 0);
    const int64_t n = std::min<int64_t>(rowLen, src->RowLen());
    for (int r = 0; r < h; ++r) {
      if (!ProgressIfChanged(Progress, int(step * r), last)) break;
      std::memcpy(buf.data(), src->GetScanLine(h - 1 - r), size_t(n));
      // Bits after the last pixel are written as 0.
      if (w % 8) buf[w / 8] &= uint8_t(0xFF << (8 - w % 8));
      for (int64_t i = (w + 7) / 8; i < rowLen; ++i) buf[i] = 0;
      IEStreamWriteChecked(Stream, buf.data(), rowLen, ab);
    }
  } else {
    const TIEBitmap* src = &Bitmap;
    if (Bitmap.PixelFormat() != ie24RGB) {
      temp = std::make_unique<TIEBitmap>();
      temp->Assign(Bitmap);
      temp->SetPixelFormat(ie24RGB);
      src = temp.get();
    }
    pixStart = Stream.Position();
    std::vector<uint8_t> buf(size_t(rowLen), 0);
    const TIEBitmap* alpha = bits == 32 ? Bitmap.GetAlphaChannel() : nullptr;
    for (int r = 0; r < h; ++r) {
      if (!ProgressIfChanged(Progress, int(step * r), last)) break;
      const uint8_t* s = src->GetScanLine(h - 1 - r);
      if (bits == 24) {
        std::memcpy(buf.data(), s, size_t(w) * 3);
      } else {
        const uint8_t* a = alpha ? alpha->GetScanLine(h - 1 - r) : nullptr;
        for (int x = 0; x < w; ++x) {
          std::memcpy(&buf[4 * size_t(x)], s + 3 * x, 3);
          buf[4 * size_t(x) + 3] = a ? a[x] : 255;
        }
      }
      IEStreamWriteChecked(Stream, buf.data(), rowLen, ab);
    }
  }

  if (!Progress.IsAborting()) {
    const int64_t end = Stream.Position();
    fileHeader.FileSize = uint32_t(end - start);
    fileHeader.PixelOffset = uint32_t(pixStart - start);
    fileHeader.Write(fh);
    Stream.SetPosition(start);
    IEStreamWriteChecked(Stream, fh, kBmpFileHeaderSize, ab);
    info.BitCount = uint16_t(bits);
    if (!os2v1) info.ImageSize = uint32_t(end - pixStart);
    info.Write(ih);
    Stream.SetPosition(infoPos);
    IEStreamWriteChecked(Stream, ih, info.Size, ab);
    Stream.SetPosition(end);
  }
}
