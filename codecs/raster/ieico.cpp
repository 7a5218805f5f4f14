// ICO and CUR content tests, image counts and readers.
#include "codecs/raster/ieico.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/raster/bmpfilt.h"
#include "platform/bitmap/ieicofmt.h"
#include "record/ielimits.h"
#include "record/ieparamsettings.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "record/iecodecs.h"

using namespace ieico;

namespace {

// Content tests refuse streams of this many bytes or fewer (a header and
// one entry leave no room for an image).
constexpr int64_t kMinIconStream = 22;
// A 32-bit image of 256 rows, in a file whose directory gives no sizes,
// whose lowest visible pixel lies above this row (counted from the top) is a
// small picture padded to 256 x 256.
constexpr int kPaddedRowLimit = 66;

// ---- content tests ----

// The image count of a file of type Type at the stream's position whose
// directory is plausible, else -1. Position restored.
int32_t ProbeDirectory(TStream& Stream, uint16_t Type) {
  const int64_t Start = Stream.Position();
  int32_t Result = -1;
  if (Stream.Size() - Start > kMinIconStream) {
    TIEByteReader R = TIEByteReader::FromStream(Stream, kIcoHeaderSize);
    const TIcoHeader H = ParseIcoHeader(R);
    if (R.Ok() && H.Reserved == 0 && H.Type == Type && H.Count != 0) {
      TIEByteReader D = TIEByteReader::FromStream(Stream, int64_t(H.Count) * kIcoEntrySize);
      bool Ok = true;
      for (uint32_t i = 0; i < H.Count && Ok; ++i) {
        const TIcoEntry E = ParseIcoEntry(D);
        // An image must start after the directory entry that names it.
        const uint64_t After = uint64_t(kIcoHeaderSize) + uint64_t(i + 1) * kIcoEntrySize;
        Ok = D.Ok() && E.Reserved == 0 && E.DataSize != 0 && E.DataOffset >= After;
      }
      if (Ok) Result = H.Count;
    }
  }
  Stream.SetPosition(Start);
  return Result;
}

// ---- one image read ----

struct TIconRead {
  TIconRead(TStream& AStream, TIEBitmap& ABitmap, TIOParams& AParams, TProgressRec& AProgress, TIEMaskPtr& AMask,
            bool ACursor, bool APreview, bool AIgnoreAlpha)
      : Stream(AStream), Bitmap(ABitmap), Params(AParams), Progress(AProgress), Mask(AMask), Cursor(ACursor),
        Preview(APreview), IgnoreAlpha(AIgnoreAlpha), Fmt(ACursor ? "CUR" : "ICO") {}

  TStream& Stream;
  TIEBitmap& Bitmap;
  TIOParams& Params;
  TProgressRec& Progress;
  TIEMaskPtr& Mask;
  bool Cursor;
  bool Preview;
  bool IgnoreAlpha;
  const char* Fmt;  // "ICO" or "CUR", the prefix of every reason
  int64_t Start = 0;
  int32_t Index = 0;
  int32_t Count = 1;
  TIcoEntry Entry;
  bool DirectoryGivesSizes = false;
  TDibHeader Dib;
  int Bits = 0;
  int W = 0, H = 0;
  TRGB Map[256] = {};  // the colour table; indices past it are black
  bool Padded = false;
  bool EntryCut = false;  // the directory's size of the image runs past the end
};

int32_t BitsForColorCount(uint32_t Colors) {
  int32_t n = 0;
  while ((uint32_t(1) << n) < Colors) ++n;
  return n;
}

// ICO_Sizes and ICO_BitCount from the first 16 entries of the directory.
void StoreDirectorySizes(TIconRead& C, TIEByteReader& Dir) {
  TIOParams& P = C.Params;
  P.ICO_Sizes = TIOICOSizes();
  const int32_t n = std::min<int32_t>(C.Count, int32_t(P.ICO_Sizes.size()));
  for (int32_t i = 0; i < n; ++i) {
    const TIcoEntry E = ParseIcoEntry(Dir);
    if (Dir.Failed()) break;
    if (E.Width != 0) C.DirectoryGivesSizes = true;
    P.ICO_Sizes[i].cx = E.Width != 0 ? E.Width : 256;
    P.ICO_Sizes[i].cy = E.Height != 0 ? E.Height : 256;
    P.ICO_BitCount[i] = E.BitsOrHotY != 0 ? E.BitsOrHotY : E.ColorCount == 0 ? 24 : BitsForColorCount(E.ColorCount);
  }
}

void WarnCut(TIconRead& C, int32_t i, const TIcoEntry& E) {
  IEWarnEndF(C.Progress, "%s: the image data end early: image %d of %d takes %u bytes from offset %u, the file holds %lld",
          C.Fmt, i, C.Count, E.DataSize, E.DataOffset, (long long)(C.Stream.Size() - C.Start));
}

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// What is wrong with the chunks of a PNG image of Size bytes at At (its
// signature read): a chunk past the image's end, a checksum that does not
// match, no end chunk; "" when they are whole.
std::string PngChunkFault(TStream& S, int64_t At, int64_t Size) {
  std::vector<uint8_t> D(size_t(std::max<int64_t>(0, Size)));
  S.SetPosition(At);
  if (S.Read(D.data(), int64_t(D.size())) != int64_t(D.size())) return "its data cannot be read";
  size_t p = sizeof kPngSignature;
  while (p + 12 <= D.size()) {
    const uint32_t Len = IEGetBE32(&D[p]);
    const std::string Type(reinterpret_cast<const char*>(&D[p + 4]), 4);
    if (Len > D.size() - p - 12) return IEFormat("its chunk at byte %zu runs past the image's end", p);
    const uint32_t Sum = IEGetBE32(&D[p + 8 + Len]);
    if (uint32_t(crc32(0, &D[p + 4], uInt(Len + 4))) != Sum)
      return IEFormat("the checksum of its chunk at byte %zu does not match", p);
    if (Type == "IEND") return std::string();
    p += 12 + size_t(Len);
  }
  return "it ends without its end chunk";
}

// The images of the directory other than the one read: an image that begins
// with neither a bitmap header nor the PNG signature, or (in a whole read) a
// PNG image whose chunks are damaged, shows a damaged file; the first is
// said. Answers whether one was found.
bool WarnDamagedEntry(TIconRead& C, int32_t i, const TIcoEntry& E) {
  const int64_t At = C.Start + int64_t(E.DataOffset);
  uint8_t Head[8] = {};
  C.Stream.SetPosition(At);
  if (C.Stream.Read(Head, 8) != 8) return false;
  if (std::memcmp(Head, kPngSignature, 8) == 0) {
    if (C.Preview) return false;
    const std::string Fault = PngChunkFault(C.Stream, At, E.DataSize);
    if (Fault.empty()) return false;
    IEWarnF(C.Progress, "%s: image %d of %d (PNG) is damaged: %s", C.Fmt, i, C.Count, Fault.c_str());
    return true;
  }
  const uint32_t HeaderSize = IEGetLE32(Head);
  if (HeaderSize >= kDibHeaderSize && HeaderSize <= 124) return false;
  IEWarnF(C.Progress, "%s: image %d of %d begins with neither a bitmap header nor the PNG signature (bytes %02X %02X "
          "%02X %02X at offset %u); the file is damaged", C.Fmt, i, C.Count, Head[0], Head[1], Head[2], Head[3],
          E.DataOffset);
  return true;
}

// Header and directory of a file (not resource form): selects the entry of
// the image index and moves to its data.
bool ReadDirectory(TIconRead& C) {
  TIEByteReader R = TIEByteReader::FromStream(C.Stream, kIcoHeaderSize);
  const TIcoHeader Hd = ParseIcoHeader(R);
  if (R.Failed())
    return IEFailF(C.Progress, "%s: the stream ends within the %lld-byte file header", C.Fmt,
                   (long long)kIcoHeaderSize);
  C.Count = Hd.Count;
  if (C.Index < 0 || C.Index >= C.Count)
    return IEFailF(C.Progress, "%s: image index %d is outside the directory of %d images", C.Fmt, C.Index, C.Count);
  C.Params.SetImageCount(C.Count);
  TIEByteReader Dir = TIEByteReader::FromStream(C.Stream, int64_t(C.Count) * kIcoEntrySize);
  if (!C.Cursor) StoreDirectorySizes(C, Dir);
  if (Dir.Seek(size_t(C.Index) * kIcoEntrySize)) C.Entry = ParseIcoEntry(Dir);
  if (Dir.Failed())
    return IEFailF(C.Progress, "%s: the directory is cut off at entry %d of %d; probably a truncated file", C.Fmt,
                   C.Index, C.Count);
  if (C.Cursor) {
    C.Params.CUR_XHotSpot = C.Entry.PlanesOrHotX;
    C.Params.CUR_YHotSpot = C.Entry.BitsOrHotY;
  }
  const int64_t Size = C.Stream.Size();
  // An image of the directory whose data run past the end: the file was cut
  // (the image read says it when its rows are read).
  C.EntryCut = C.Start + int64_t(C.Entry.DataOffset) + int64_t(C.Entry.DataSize) > Size;
  for (int32_t i = 0; i < C.Count && Dir.Seek(size_t(i) * kIcoEntrySize); ++i) {
    const TIcoEntry E = ParseIcoEntry(Dir);
    if (Dir.Failed()) break;
    if (i == C.Index) continue;
    if (C.Start + int64_t(E.DataOffset) + int64_t(E.DataSize) > Size) {
      WarnCut(C, i, E);
      break;
    }
    if (WarnDamagedEntry(C, i, E)) break;
  }
  if (C.Start + int64_t(C.Entry.DataOffset) + kDibHeaderSize >= Size)
    return IEFailF(C.Progress,
                   "%s: image %d starts at offset %u, but the stream holds only %lld bytes; probably a truncated "
                   "file",
                   C.Fmt, C.Index, C.Entry.DataOffset, (long long)(Size - C.Start));
  C.Stream.SetPosition(C.Start + C.Entry.DataOffset);
  return true;
}

// The resource form of a cursor begins with its hot spot.
bool ReadResourceHotSpot(TIconRead& C) {
  TIEByteReader R = TIEByteReader::FromStream(C.Stream, 4);
  C.Params.CUR_XHotSpot = R.U16LE();
  C.Params.CUR_YHotSpot = R.U16LE();
  if (R.Failed()) return IEFailF(C.Progress, "%s: the stream ends within the hot spot of the cursor resource", C.Fmt);
  return true;
}

// An image stored as PNG goes to the PNG reader (decoded in full, even for a
// parameters-only read: the PNG reader has no cheaper path for a stream
// inside another file).
void ReadPngImage(TIconRead& C) {
  C.Params.ICO_Format = ieifPNG;
  if (IECodecs.ReadPngStream == nullptr) {
    IEFailF(C.Progress, "%s: image %d is stored as PNG, and no PNG reader is available", C.Fmt, C.Index);
    return;
  }
  IECodecs.ReadPngStream(C.Stream, C.Bitmap, C.Params, C.Progress, false);
  C.Params.SetImageCount(C.Count);
  C.Params.ICO_Format = ieifPNG;  // the PNG reader resets the parameters
}

void StoreResolution(TIOParams& P, const TDibHeader& D) {
  const TIEParamsGlobalSettings& G = IEParamsGlobalSettings();
  P.SetDpiX(D.XPelsPerMeter < 1 ? G.DefaultDPIX : IERoundToInt(D.XPelsPerMeter / 100.0 * 2.54));
  P.SetDpiY(D.YPelsPerMeter < 1 ? G.DefaultDPIY : IERoundToInt(D.YPelsPerMeter / 100.0 * 2.54));
}

// Bits per pixel, BitsPerSample and SamplesPerPixel.
bool ChooseDepth(TIconRead& C) {
  C.Bits = C.Dib.BitCount;
  if (C.Bits == 0 && !C.Cursor) C.Bits = C.Entry.BitsOrHotY;
  if (C.Bits == 0) {
    if (C.Entry.ColorCount == 0)
      return IEFailF(C.Progress, "%s: image %d gives neither its bits per pixel nor its colour count", C.Fmt,
                     C.Index);
    C.Bits = BitsForColorCount(C.Entry.ColorCount);
  }
  TIOParams& P = C.Params;
  if (C.Cursor) {
    P.BitsPerSample = C.Bits;
    P.SamplesPerPixel = 1;
  } else if (C.Bits <= 8) {
    P.BitsPerSample = C.Bits;
    P.SamplesPerPixel = 1;
  } else {
    P.BitsPerSample = 8;
    P.SamplesPerPixel = C.Bits == 32 ? 4 : 3;
  }
  return true;
}

// Whether the image's data after its header holds a W x H image: its
// colour rows and its AND rows.
bool HoldsRows(const TIconRead& C, int64_t W, int64_t H) {
  const int64_t Table = C.Bits <= 8 ? int64_t(4) << C.Bits : 0;
  int64_t Left = std::max<int64_t>(0, C.Stream.Size() - C.Stream.Position());
  if (!C.Params.IsResource && C.Entry.DataSize >= C.Dib.Size)
    Left = std::min<int64_t>(Left, int64_t(C.Entry.DataSize) - C.Dib.Size);
  return Left - Table >= (IERowLength(W, C.Bits) + IERowLength(W, 1)) * H;
}

// The image size: the directory's when it agrees with the bitmap header,
// else the header's (whose height counts the XOR and the AND rows). A
// directory that repeats the header's doubled height is taken for the
// header's when the data holds only the rows of half that height, as other
// readers do.
void ChooseSize(TIconRead& C) {
  const int64_t HW = C.Dib.Width, HH = C.Dib.Height;
  const int EW = C.Entry.Width, EH = C.Entry.Height;
  if (C.Cursor) {
    C.W = EW != 0 ? EW : 256;
    C.H = EH != 0 ? EH : 256;
    if (C.Params.IsResource) {
      C.W = int(HW);
      C.H = int(HH / 2);
    }
    return;
  }
  const bool UseEntry = EW != 0 && EH != 0 && (EW == HW || HW < 256) && (EH == HH || HH < 256) &&
                        !(EW != HW && HW != 0 && HW < 2048 && HH < 2048);
  if (UseEntry && !(EH == HH && HH >= 2 && !HoldsRows(C, EW, EH) && HoldsRows(C, EW, HH >> 1))) {
    C.W = EW;
    C.H = EH;
    // The header's height counts the colour and the mask rows; some writers
    // give the image's height there, which the data then show.
    if (HW == 0 || HH == 0 || HW != EW || (HH != 2 * EH && HH != EH))
      IEWarnF(C.Progress, "%s: the bitmap header of image %d gives %lld x %lld; the directory's %d x %d is used", C.Fmt,
              C.Index, (long long)HW, (long long)(HH / 2), EW, EH);
  } else {
    C.W = int(HW);
    C.H = int(HH >> 1);
  }
}

// Resource form of an icon: the bitmap header alone gives the size.
void TakeResourceSizes(TIconRead& C) {
  C.Params.SetImageIndex(0);
  C.Params.ICO_Sizes[0].cx = C.Dib.Width;
  C.Params.ICO_Sizes[0].cy = C.Dib.Height / 2;
  C.Entry.Width = uint8_t(C.Dib.Width & 0xFF);
  C.Entry.Height = uint8_t((C.Dib.Height / 2) & 0xFF);
  C.DirectoryGivesSizes = true;
}

// The colour table of 8 bits or less into Map and ColorMap. Icons hold
// 2^bits entries; cursors as many as the entry's colour count says.
bool ReadColorTable(TIconRead& C) {
  C.Params.FreeColorMap();
  int64_t n = 0;
  if (C.Cursor) {
    // 0 means 2^bits colours (none past 8 bits), 255 means 256.
    if (C.Entry.ColorCount == 0)
      n = C.Bits <= 8 ? int64_t(1) << C.Bits : 0;
    else
      n = C.Entry.ColorCount == 255 ? 256 : C.Entry.ColorCount;
  } else if (C.Bits <= 8) {
    n = int64_t(1) << C.Bits;
  }
  if (n == 0) return true;
  TIEByteReader R = TIEByteReader::FromStream(C.Stream, n * 4);
  if (!R.Need(size_t(n) * 4))
    return IEFailF(C.Progress, "%s: the stream ends within the colour table of image %d (%lld entries)", C.Fmt,
                   C.Index, (long long)n);
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* e = R.Span(4);
    C.Map[i] = IECreateRGB(e[2], e[1], e[0]);
  }
  C.Params.SetColorMap(C.Map, int32_t(n));
  return true;
}

bool SupportedDepth(int Bits) { return Bits == 1 || Bits == 4 || Bits == 8 || Bits == 24 || Bits == 32; }

// A 1-bit table of black and white (in either order) fits an ie1g bitmap;
// other colours need a colour bitmap.
bool BlackAndWhiteTable(const TIconRead& C) {
  const TRGB White = IECreateRGB(255, 255, 255), Black = IECreateRGB(0, 0, 0);
  if (C.Params.ColorMapCount() < 2) return true;
  return (C.Map[0] == Black && C.Map[1] == White) || (C.Map[0] == White && C.Map[1] == Black);
}

TIEPixelFormat TargetFormat(const TIconRead& C) {
  if (C.Bits == 1) return BlackAndWhiteTable(C) ? ie1g : ie24RGB;
  if ((C.Bits == 4 || C.Bits == 8) && !C.Cursor && C.Params.NativePixelFormat) return ie8p;
  return ie24RGB;
}

// Checks the size against the limits and allocates the bitmap (and the mask
// unless IgnoreAlpha).
bool AllocateTargets(TIconRead& C) {
  const TIEPixelFormat PF = TargetFormat(C);
  const int64_t DecodedBits = IEBitsPerPixel(PF) + (C.IgnoreAlpha ? 0 : 8);
  const int64_t Data = std::max<int64_t>(0, C.Stream.Size() - C.Stream.Position());
  if (!IECheckImage(C.Progress, C.Fmt, C.W, C.H, DecodedBits, Data, TIEDataCoding::Uncompressed)) return false;
  if (!C.Bitmap.Allocate(C.W, C.H, PF))
    return IEFailF(C.Progress, "%s: not enough memory for an image of %d x %d pixels", C.Fmt, C.W, C.H);
  if (PF == ie8p) {
    C.Bitmap.SetPalette(C.Map, 256);
    C.Bitmap.SetPaletteUsed(1 << C.Bits);
  }
  if (C.IgnoreAlpha) return true;
  if (!C.Mask) C.Mask = std::make_unique<TIEMask>();
  if (!C.Mask->AllocateBits(C.W, C.H, 8, 255))
    return IEFailF(C.Progress, "%s: not enough memory for the mask of %d x %d pixels", C.Fmt, C.W, C.H);
  C.Mask->Full = false;
  return true;
}

// ---- pixel decoding ----

// The XOR and AND blocks of the image as read. Only the bytes the stream
// holds are kept (plus one row, so a cut row reads as far as it goes); rows
// past them read as zeros.
struct TIconData {
  std::vector<uint8_t> Bytes;
  std::vector<uint8_t> Zeros;  // one row of either block
  int64_t XorRowLen = 0, AndRowLen = 0;
  int64_t XorBytes = 0, AndBytes = 0;
  int64_t Got = 0;
  const uint8_t* At(int64_t Offset, int64_t Len) const {
    return Offset + Len <= int64_t(Bytes.size()) ? Bytes.data() + Offset : Zeros.data();
  }
  const uint8_t* XorRow(int r) const { return At(r * XorRowLen, XorRowLen); }
  const uint8_t* AndRow(int r) const { return At(XorBytes + r * AndRowLen, AndRowLen); }
  bool HaveAnd() const { return Got >= XorBytes + AndBytes; }
};

TIconData ReadIconData(TIconRead& C) {
  TIconData D;
  D.XorRowLen = IERowLength(C.W, C.Bits);
  D.AndRowLen = IERowLength(C.W, 1);
  D.XorBytes = D.XorRowLen * C.H;
  D.AndBytes = D.AndRowLen * C.H;
  D.Zeros.assign(size_t(std::max(D.XorRowLen, D.AndRowLen)), 0);
  const int64_t Need = D.XorBytes + D.AndBytes;
  const int64_t Present = std::clamp<int64_t>(C.Stream.Size() - C.Stream.Position(), 0, Need);
  D.Bytes.assign(size_t(std::min<int64_t>(Need, Present + int64_t(D.Zeros.size()))), 0);
  D.Got = std::max<int64_t>(0, C.Stream.Read(D.Bytes.data(), Present));
  if (D.Got < D.XorBytes)
    IEWarnEndF(C.Progress, "%s: image %d ends after %lld of its %lld bytes of pixels; the rest is left blank",
               C.Fmt, C.Index, (long long)D.Got, (long long)D.XorBytes);
  else if (!D.HaveAnd())
    IEWarnEndF(C.Progress, "%s: image %d lacks its transparency mask (%lld of %lld bytes); it is read as opaque",
               C.Fmt, C.Index, (long long)(D.Got - D.XorBytes), (long long)D.AndBytes);
  else if (C.EntryCut)
    WarnCut(C, C.Index, C.Entry);
  return D;
}

// Mask 0 where the AND bit is 1 (transparent), 255 elsewhere.
void MaskFromAnd(TIconRead& C, const TIconData& D) {
  if (!C.Mask) return;
  for (int r = 0; r < C.H; ++r) {
    const uint8_t* a = D.AndRow(r);
    uint8_t* m = C.Mask->GetScanLine(C.H - 1 - r);
    for (int x = 0; x < C.W; ++x) m[x] = IEGetBit(a, x) ? 0 : 255;
  }
}

TRGB Background(const TIconRead& C) { return C.Cursor ? C.Params.CUR_Background : C.Params.ICO_Background; }

void Decode1(TIconRead& C, const TIconData& D) {
  const int64_t n = std::min<int64_t>(D.XorRowLen, C.Bitmap.RowLen());
  for (int r = 0; r < C.H; ++r) std::memcpy(C.Bitmap.GetScanLine(C.H - 1 - r), D.XorRow(r), size_t(n));
  // The bitmap holds 1 for white: a table of white then black is stored
  // the other way round.
  const TRGB White = IECreateRGB(255, 255, 255), Black = IECreateRGB(0, 0, 0);
  if (C.Params.ColorMapCount() == 2 && C.Map[0] == White && C.Map[1] == Black) IEInvertBitmapBits(C.Bitmap);
  MaskFromAnd(C, D);
  // A transparent pixel is drawn as the screen exclusive-or its colour: on
  // a white background black ones become white and white ones black.
  if (!(Background(C) == White)) return;
  for (int r = 0; r < C.H; ++r) {
    const uint8_t* a = D.AndRow(r);
    uint8_t* p = C.Bitmap.GetScanLine(C.H - 1 - r);
    for (int x = 0; x < C.W; ++x)
      if (IEGetBit(a, x)) IESetBit(p, x, !IEGetBit(p, x));
  }
}

void DecodePalette(TIconRead& C, const TIconData& D) {
  MaskFromAnd(C, D);
  const TRGB Bg = Background(C);
  const bool Native = C.Bitmap.PixelFormat() == ie8p;
  for (int r = 0; r < C.H; ++r) {
    const uint8_t* s = D.XorRow(r);
    const uint8_t* a = D.AndRow(r);
    uint8_t* d = C.Bitmap.GetScanLine(C.H - 1 - r);
    for (int x = 0; x < C.W; ++x) {
      const uint8_t Idx = C.Bits == 8   ? s[x]
                          : C.Bits == 1 ? uint8_t(IEGetBit(s, x) ? 1 : 0)
                                        : ((x & 1) ? (s[x >> 1] & 0x0F) : (s[x >> 1] >> 4));
      if (Native)
        d[x] = Idx;
      else
        std::memcpy(d + 3 * x, IEGetBit(a, x) ? &Bg : &C.Map[Idx], 3);
    }
  }
}

void Decode24(TIconRead& C, const TIconData& D) {
  for (int r = 0; r < C.H; ++r) std::memcpy(C.Bitmap.GetScanLine(C.H - 1 - r), D.XorRow(r), size_t(C.W) * 3);
  if (D.HaveAnd()) MaskFromAnd(C, D);
}

void Decode32(TIconRead& C, const TIconData& D) {
  bool AnyAlpha = false;
  for (int r = 0; r < C.H; ++r) {
    const int Row = C.H - 1 - r;
    const uint8_t* s = D.XorRow(r);
    uint8_t* d = C.Bitmap.GetScanLine(Row);
    uint8_t* m = C.Mask ? C.Mask->GetScanLine(Row) : nullptr;
    for (int x = 0; x < C.W; ++x, s += 4) {
      std::memcpy(d + 3 * x, s, 3);
      if (m) m[x] = s[3];
      if (s[3] != 0 && !AnyAlpha) {
        AnyAlpha = true;
        C.Padded = !C.Cursor && !C.DirectoryGivesSizes && C.H == 256 && Row < kPaddedRowLimit;
      }
    }
  }
  // Old 32-bit icons leave the fourth bytes 0 and keep transparency in the
  // AND mask.
  if (!AnyAlpha && D.HaveAnd()) MaskFromAnd(C, D);
}

void DecodePixels(TIconRead& C) {
  const TIconData D = ReadIconData(C);
  switch (C.Bits) {
    case 1: C.Bitmap.PixelFormat() == ie1g ? Decode1(C, D) : DecodePalette(C, D); break;
    case 4:
    case 8: DecodePalette(C, D); break;
    case 24: Decode24(C, D); break;
    default: Decode32(C, D); break;
  }
}

// A padded picture: refused, or cropped with its mask.
void HandlePadded(TIconRead& C, uint8_t Mode) {
  if (!C.Padded || Mode == ieicoPaddedKeep) return;
  if (Mode == ieicoPaddedRefuse) {
    IEFailF(C.Progress, "%s: image %d is a small picture padded to 256 x 256", C.Fmt, C.Index);
    return;
  }
  if (!C.Mask) return;
  C.Bitmap.CopyFromTIEMask(*C.Mask);
  C.Bitmap.CropAlpha();
  // The caller copies the mask into the alpha channel: hand back the cropped one.
  C.Bitmap.CopyToTIEMask(*C.Mask);
}

// The colour table follows the bitmap header, whose size is its first
// field: the 40 bytes parsed, or a later version's 52 to 124 (colour masks,
// colour space) whose extra fields the icon does not need. A smaller header
// has another layout.
bool SkipRestOfDibHeader(TIconRead& C, int64_t HeaderAt) {
  if (C.Dib.Size < kDibHeaderSize)
    return IEFailF(C.Progress, "%s: image %d has a bitmap header of %u bytes; headers of %lld bytes or more are read",
                   C.Fmt, C.Index, C.Dib.Size, (long long)kDibHeaderSize);
  if (HeaderAt + int64_t(C.Dib.Size) > C.Stream.Size())
    return IEFailF(C.Progress, "%s: the stream ends within the %u-byte bitmap header of image %d", C.Fmt, C.Dib.Size,
                   C.Index);
  C.Stream.SetPosition(HeaderAt + int64_t(C.Dib.Size));
  return true;
}

// Bitmap header fields icons do not use: a compression (icon bitmaps are
// uncompressed) and a colour count past what the depth holds.
void WarnUnusedDibFields(TIconRead& C) {
  const TDibHeader& D = C.Dib;
  if (D.Compression != 0)
    IEWarnF(C.Progress, "%s: image %d gives compression %u, which icons do not use; it is read as uncompressed", C.Fmt,
            C.Index, D.Compression);
  const int Bits = D.BitCount != 0 ? D.BitCount : C.Entry.BitsOrHotY;
  const uint32_t Most = Bits >= 1 && Bits <= 8 ? uint32_t(1) << Bits : 0;
  if (D.ClrUsed > Most && D.ClrUsed > 256u)
    IEWarnF(C.Progress, "%s: image %d gives a palette of %u entries, at most %u are used", C.Fmt, C.Index, D.ClrUsed,
            Most);
}

void ReadIconImage(TIconRead& C, uint8_t PaddedMode) {
  C.Start = C.Stream.Position();
  C.Index = C.Cursor ? C.Params.CUR_ImageIndex() : C.Params.ICO_ImageIndex();
  if (C.Params.IsResource) {
    if (C.Cursor && !ReadResourceHotSpot(C)) return;
  } else if (!ReadDirectory(C)) {
    return;
  }
  const int64_t HeaderAt = C.Stream.Position();
  TIEByteReader R = TIEByteReader::FromStream(C.Stream, kDibHeaderSize);
  if (!C.Cursor && R.Size() >= sizeof(kPngSignature) &&
      std::memcmp(R.Data(), kPngSignature, sizeof(kPngSignature)) == 0) {
    C.Stream.SetPosition(HeaderAt);
    ReadPngImage(C);
    return;
  }
  C.Dib = ParseDibHeader(R);
  if (R.Failed())
    return (void)IEFailF(C.Progress, "%s: the stream ends within the %lld-byte bitmap header of image %d", C.Fmt,
                         (long long)kDibHeaderSize, C.Index);
  if (!SkipRestOfDibHeader(C, HeaderAt)) return;
  if (!C.Cursor) C.Params.ICO_Format = ieifICO;
  WarnUnusedDibFields(C);
  if (C.Dib.Width < 0 || C.Dib.Height < 0)
    return (void)IEFailF(C.Progress, "%s: bitmap header of image %d gives a negative size (%d x %d)", C.Fmt, C.Index,
                         C.Dib.Width, C.Dib.Height);
  if (C.Params.IsResource && !C.Cursor) TakeResourceSizes(C);
  StoreResolution(C.Params, C.Dib);
  if (!ChooseDepth(C)) return;
  ChooseSize(C);
  if (!ReadColorTable(C)) return;
  TIOParams& P = C.Params;
  P.SetWidth(C.W);
  P.SetHeight(C.H);
  P.OriginalWidth = C.W;
  P.OriginalHeight = C.H;
  if (C.Preview) return;
  if (!SupportedDepth(C.Bits)) {
    if (P.NativePixelFormat && !C.Cursor) throw EIEException("Unsupported pixel format");
    return (void)IEFailF(C.Progress, "%s: image %d has %d bits per pixel; 1, 4, 8, 24 and 32 are supported", C.Fmt,
                         C.Index, C.Bits);
  }
  if (!AllocateTargets(C)) return;
  DecodePixels(C);
  if (C.Mask) {
    C.Mask->SyncFull();
    // An opaque icon needs no mask; a cursor always hands its mask back.
    if (C.Mask->Full && !C.Cursor) C.Mask.reset();
  }
  HandlePadded(C, PaddedMode);
}

}  // namespace

bool IsIcoStream(TStream& Stream) { return ProbeDirectory(Stream, kIcoTypeIcon) >= 0; }

int32_t CurImageCount(TStream& Stream) { return ProbeDirectory(Stream, kIcoTypeCursor); }

bool IsCurStream(TStream& Stream) { return CurImageCount(Stream) >= 0; }

bool IcoImagesApart(TStream& Stream, std::string& Reason) {
  const int64_t Start = Stream.Position();
  TIEByteReader R = TIEByteReader::FromStream(Stream, kIcoHeaderSize);
  if (R.Need(2) && R.Data()[0] == 'B' && R.Data()[1] == 'M') {
    Stream.SetPosition(Start);
    return true;
  }
  const TIcoHeader H = ParseIcoHeader(R);
  TIEByteReader D = TIEByteReader::FromStream(Stream, int64_t(H.Count) * kIcoEntrySize);
  Stream.SetPosition(Start);
  struct TRange {
    uint64_t From, To;
    int Entry;
  };
  std::vector<TRange> Ranges;
  for (int i = 0; i < H.Count; ++i) {
    const TIcoEntry E = ParseIcoEntry(D);
    if (D.Failed()) break;
    Ranges.push_back({E.DataOffset, uint64_t(E.DataOffset) + E.DataSize, i});
  }
  if (R.Failed() || D.Failed()) {
    Reason = IEFormat("the directory of %d images is cut off; probably a truncated file", int(H.Count));
    return false;
  }
  std::sort(Ranges.begin(), Ranges.end(), [](const TRange& a, const TRange& b) { return a.From < b.From; });
  for (size_t i = 1; i < Ranges.size(); ++i)
    if (Ranges[i].From < Ranges[i - 1].To) {
      Reason = IEFormat("images %d and %d share their data; probably a crafted file",
                        std::min(Ranges[i - 1].Entry, Ranges[i].Entry), std::max(Ranges[i - 1].Entry, Ranges[i].Entry));
      return false;
    }
  return true;
}

int32_t IcoImageCount(TStream& Stream) {
  const int64_t Start = Stream.Position();
  TIEByteReader R = TIEByteReader::FromStream(Stream, kIcoHeaderSize);
  Stream.SetPosition(Start);
  if (!R.Need(kIcoHeaderSize)) return 0;
  // The icon reader hands a bitmap file to the bitmap reader: one image.
  if (R.Data()[0] == 'B' && R.Data()[1] == 'M') return 1;
  return ParseIcoHeader(R).Count;
}

void ReadIcoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, bool Preview, TProgressRec& Progress,
                   TIEMaskPtr& AlphaMask, bool IgnoreAlpha, uint8_t PaddedIconMode) {
  if (!IOParams.IsResource) {
    const int64_t Start = Stream.Position();
    uint8_t Magic[2] = {0, 0};
    const int64_t Got = Stream.Read(Magic, 2);
    Stream.SetPosition(Start);
    if (Got == 2 && Magic[0] == 'B' && Magic[1] == 'M') {
      ReadBmpStream(Stream, Bitmap, Stream.Size() - Start, IOParams, Progress, Preview, false, AlphaMask,
                    IgnoreAlpha);
      return;
    }
  }
  TIconRead C(Stream, Bitmap, IOParams, Progress, AlphaMask, false, Preview, IgnoreAlpha);
  ReadIconImage(C, PaddedIconMode);
}

void ReadCurStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, bool Preview, TProgressRec& Progress,
                   TIEMaskPtr& AlphaMask, bool IgnoreAlpha) {
  TIconRead C(Stream, Bitmap, IOParams, Progress, AlphaMask, true, Preview, IgnoreAlpha);
  ReadIconImage(C, ieicoPaddedKeep);
}
