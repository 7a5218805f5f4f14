// TIFF writer: parameter normalisation, row formation, strips and their
// coders, the page's tags, the directory and insertion into existing files
// (its codec table entry is set by tiffjpegreg.cpp). The EXIF, GPS and
// Interoperability directories are in tiffilt_exifw.cpp.
#include "codecs/tiff/tiffilt_write.h"
#include "record/ieexifrawdirs.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "codecs/coders/neurquant.h"
#include "record/iebufstreams.h"
#include "codecs/jpeg/iejpeglib.h"
#include "codecs/jpeg/jpegfilt.h"
#include "codecs/coders/tifccitt.h"
#include "codecs/tiff/tiffdeflate.h"
#include "codecs/coders/tifflzw.h"
#include "codecs/tiff/tiffvalues.h"
#include "codecs/tiff/tiffilt.h"
#include "record/tifftags.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/ieicc.h"
#include "record/ieparamsettings.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"

namespace {

// About this many bytes of rows per strip when the caller does not choose.
constexpr int64_t kStripBytes = 524288;
// A Deflate strip is coded whole in one call: smaller strips keep its rows
// and its code in the processor's second-level cache while it is coded.
constexpr int64_t kDeflateStripBytes = 131072;
// Output buffer in front of the stream while the strips are coded.
constexpr int kStripBufferBytes = 65536;

constexpr const char* kFourGB = "TIFF: the file would pass 4 GB, which classic TIFF offsets cannot address";

// How the output rows are formed from the working bitmap.
enum class TRowKind {
  Bilevel,     // ie1g rows, bit 1 = white (inverted for the fax coders)
  Index,       // palette indices of bps bits
  Grey,        // grey levels of bps bits (BlackIsZero)
  RGB,         // 8-bit R, G, B (and A) from ie24RGB
  CMYKFromBGR, // 8-bit inks converted from ie24RGB (and A)
  CMYK,        // 8-bit inks of an ieCMYK bitmap (and A)
  Lab,         // 8-bit CIELab from ie24RGB
  RGB16,       // 16-bit R, G, B (and A) of an ie48RGB bitmap
  Float,       // 32-bit float grey of an ie32f bitmap
};

struct TTIFFWriterContext {
  int32_t Compression = TiffCompression::None;
  int32_t T4Options = 0;
  int32_t FillOrder = 1;
  TIOTIFFPhotometInterpret Photomet = ioTIFF_RGB;
  int32_t Predictor = 1;
  std::unique_ptr<TIEQuantizer> qt;
  std::vector<TRGB> ColorMap = std::vector<TRGB>(256);
  int32_t BitsPerSample = 8;
  int32_t jpegquality = 80;
  TIOJPEGColorspace jpegcolorspace = ioJPEG_YCbCr;
  TIOParams* RefParams = nullptr;
  bool hasalpha = false;

  // The bitmap the rows come from: the caller's or Converted.
  const TIEBitmap* Work = nullptr;
  std::unique_ptr<TIEBitmap> Converted;
  TRowKind Kind = TRowKind::RGB;
  int32_t Samples = 3;       // samples per pixel in the file, alpha included
  int64_t RowBytes = 0;      // bytes of one output row
  bool InvertBits = false;   // bilevel rows go to the fax coders with 1 = black
  std::atomic<bool>* Aborting = nullptr;
};

bool IsAborting(const TTIFFWriterContext& C) { return C.Aborting != nullptr && C.Aborting->load(); }

// ---- parameter normalisation ----

void MakeConverted(TTIFFWriterContext& C, std::unique_ptr<TIEBitmap> B) {
  C.Converted = std::move(B);
  C.Work = C.Converted.get();
}

// A copy of the working bitmap converted to Format.
void ConvertWork(TTIFFWriterContext& C, TIEPixelFormat Format) {
  auto b = std::make_unique<TIEBitmap>();
  if (!b->Allocate(C.Work->Width(), C.Work->Height(), Format))
    throw EOutOfMemory("no memory for a converted copy of the image");
  b->CopyAndConvertFormat(*C.Work);
  MakeConverted(C, std::move(b));
}

// A bilevel copy: an image of exactly two colours keeps them apart (the darker
// black), any other is reduced by the bitmap's conversion.
void MakeBilevelWork(TTIFFWriterContext& C) {
  TRGB colors[2];
  if (auto two = IEMakeTwoColorBitmap(*C.Work, colors)) {
    MakeConverted(C, std::move(two));
    return;
  }
  ConvertWork(C, ie1g);
}

bool AlphaIsOpaque(const TIEBitmap& B) {
  const TIEBitmap* a = B.GetAlphaChannel();
  if (a == nullptr) return true;
  for (int y = 0; y < a->Height(); ++y) {
    const uint8_t* r = a->GetScanLine(y);
    for (int x = 0; x < a->Width(); ++x)
      if (r[x] != 255) return false;
  }
  return true;
}

bool IsJpeg(TIOTIFFCompression c) { return c == ioTIFF_JPEG || c == ioTIFF_OLDJPEG; }
bool IsGreyPh(TIOTIFFPhotometInterpret p) { return p == ioTIFF_WHITEISZERO || p == ioTIFF_BLACKISZERO; }

void MakeQuantizer(TTIFFWriterContext& C, int32_t Bps) {
  const int n = Bps >= 8 ? 256 : 1 << std::max(Bps, 1);
  C.qt = std::make_unique<TIEQuantizer>(*C.Work, C.ColorMap.data(), n);
}

// The rules that fit samples, bits, photometric interpretation and
// compression to the bitmap; the caller's parameters receive the result.
void NormalizeParams(TTIFFWriterContext& C, TIOParams& P) {
  int32_t spp = P.SamplesPerPixel, bps = P.BitsPerSample;
  TIOTIFFPhotometInterpret ph = P.TIFF_PhotometInterpret;
  TIOTIFFCompression comp = P.TIFF_Compression;
  // Formats the rows cannot come from: an alpha byte goes to the alpha
  // channel, Lab pixels become colours (the Lab rows are made from them).
  if (C.Work->PixelFormat() == ie32RGB) {
    auto b = std::make_unique<TIEBitmap>();
    b->Assign(*C.Work);
    b->SynchronizeRGBA(false, true);
    MakeConverted(C, std::move(b));
  } else if (C.Work->PixelFormat() == ieCIELab) {
    ConvertWork(C, ie24RGB);
  }
  // JPEG strips hold 8-bit samples of the colours (the JPEG writer codes
  // any bitmap from its 24-bit copy): 16-bit, float and ink pixels become
  // those colours here, so the tags describe what the strip holds instead
  // of the bitmap's own depth and inks. Inks asked to be coded as inks
  // (JPEG colour space CMYK) stay inks.
  const TIEPixelFormat deep = C.Work->PixelFormat();
  const bool jpegInks = P.TIFF_JPEGColorSpace == ioJPEG_CMYK;
  if (IsJpeg(comp) && (deep == ie48RGB || deep == ie32f || (deep == ieCMYK && !jpegInks))) ConvertWork(C, ie24RGB);
  auto fmt = [&] { return C.Work->PixelFormat(); };
  const bool alphaChannel = C.Work->HasAlphaChannel();

  // Old-style JPEG (Compression 6) is written only for an EXIF thumbnail,
  // whose IFD1 points at a whole JPEG stream as EXIF defines it. A TIFF page
  // asked or loaded that way is written as JPEG (Compression 7): readers
  // disagree on where an old-style page's tables and scan lie, and its tags
  // are not TIFF 6.
  if (comp == ioTIFF_OLDJPEG && !P.TIFF_ExifThumbnail) comp = ioTIFF_JPEG;
  if (IsJpeg(comp)) {
    bps = 8;
    if (spp != 1 && spp != 3) spp = 3;
  }
  if (spp == 1 && bps == 1 && (fmt() == ie1g || fmt() == ie24RGB)) ph = ioTIFF_BLACKISZERO;
  if (fmt() == ie24RGB && spp <= 2 && bps == 8) {
    if (!alphaChannel) {
      ph = ioTIFF_RGBPALETTE;
      spp = 1;
    } else {
      ph = ioTIFF_RGB;
      spp = 4;
      bps = 8;
      comp = ioTIFF_UNCOMPRESSED;
    }
  }
  if (spp == 1 && bps == 1 && IsGreyPh(ph)) {
    if (fmt() != ie1g) MakeBilevelWork(C);
  } else if (fmt() == ie1g) {
    ConvertWork(C, ie24RGB);
  }
  const bool quantizable = fmt() == ie8p || fmt() == ie8g || fmt() == ie16g || fmt() == ie24RGB;
  if (quantizable && ((spp == 1 && ((bps >= 2 && bps <= 8) || bps == 16)) || (bps == 1 && ph == ioTIFF_RGBPALETTE))) {
    MakeQuantizer(C, bps);
    if (C.qt->GrayScale()) {
      ph = ioTIFF_BLACKISZERO;
    } else {
      ph = ioTIFF_RGBPALETTE;
      if (bps == 16) bps = 8;
      if (comp != ioTIFF_LZW && comp != ioTIFF_PACKBITS && comp != ioTIFF_ZIP) comp = ioTIFF_UNCOMPRESSED;
    }
  } else if ((spp == 1 || spp == 4) && fmt() == ie24RGB) {
    spp = 3;
    bps = 24;
    ph = ioTIFF_BLACKISZERO;
  }
  if (ph == ioTIFF_RGBPALETTE && spp > 1) ph = ioTIFF_RGB;
  if (bps > 8 && spp != 1) {
    spp = 3;
    bps = 8;
    ph = ioTIFF_RGB;
  }
  if (IsGreyPh(ph) && bps == 8 && spp == 3) ph = ioTIFF_RGB;
  if (ph == ioTIFF_RGB && spp == 1 && bps == 1) ph = ioTIFF_BLACKISZERO;
  if (ph == ioTIFF_YCBCR && !IsJpeg(comp)) ph = ioTIFF_RGB;
  if (ph == ioTIFF_RGB && spp > 3) spp = 3;
  switch (fmt()) {
    case ie48RGB: spp = 3, bps = 16, ph = ioTIFF_RGB; break;
    case ieCMYK: spp = 4, bps = 8, ph = ioTIFF_CMYK; break;
    case ie32f: spp = 1, bps = 32, ph = ioTIFF_BLACKISZERO; break;
    default: break;
  }
  P.SamplesPerPixel = spp;
  P.BitsPerSample = bps;
  P.TIFF_PhotometInterpret = ph;
  P.TIFF_Compression = comp;
}

// The context's photometric interpretation, compression and options.
void SetCodingChoices(TTIFFWriterContext& C, TIOParams& P) {
  switch (P.TIFF_PhotometInterpret) {
    case ioTIFF_WHITEISZERO:
    case ioTIFF_BLACKISZERO: C.Photomet = ioTIFF_BLACKISZERO; break;
    case ioTIFF_RGBPALETTE: C.Photomet = ioTIFF_RGBPALETTE; break;
    case ioTIFF_CMYK: C.Photomet = ioTIFF_CMYK; break;
    case ioTIFF_CIELAB: C.Photomet = ioTIFF_CIELAB; break;
    default: C.Photomet = ioTIFF_RGB; break;
  }
  C.T4Options = 0;
  C.FillOrder = P.TIFF_FillOrder == 2 ? 2 : 1;
  C.BitsPerSample = P.BitsPerSample;
  const bool fax = P.TIFF_Compression == ioTIFF_CCITT1D || P.TIFF_Compression == ioTIFF_G3FAX1D ||
                   P.TIFF_Compression == ioTIFF_G3FAX2D || P.TIFF_Compression == ioTIFF_G4FAX;
  switch (P.TIFF_Compression) {
    case ioTIFF_CCITT1D: C.Compression = TiffCompression::CcittRle; break;
    case ioTIFF_G3FAX1D: C.Compression = TiffCompression::CcittT4; break;
    case ioTIFF_G3FAX2D: C.Compression = TiffCompression::CcittT4, C.T4Options = 1; break;
    case ioTIFF_G4FAX: C.Compression = TiffCompression::CcittT6; break;
    case ioTIFF_LZW: C.Compression = TiffCompression::Lzw, C.Predictor = 2; break;
    case ioTIFF_OLDJPEG:
    case ioTIFF_JPEG: {
      C.Compression = P.TIFF_Compression == ioTIFF_JPEG ? TiffCompression::Jpeg : TiffCompression::OldJpeg;
      C.jpegquality = P.TIFF_JPEGQuality;
      C.jpegcolorspace = P.TIFF_JPEGColorSpace == ioJPEG_YCbCrK ? ioJPEG_RGB : P.TIFF_JPEGColorSpace;
      switch (C.jpegcolorspace) {
        case ioJPEG_GRAYLEV: C.Photomet = ioTIFF_BLACKISZERO; break;
        case ioJPEG_YCbCr: C.Photomet = ioTIFF_YCBCR; break;
        case ioJPEG_CMYK: C.Photomet = ioTIFF_CMYK; break;
        default: C.Photomet = ioTIFF_RGB; break;
      }
      break;
    }
    case ioTIFF_PACKBITS: C.Compression = TiffCompression::PackBits; break;
    case ioTIFF_ZIP:
    case ioTIFF_DEFLATE: C.Compression = TiffCompression::Deflate; break;
    default: C.Compression = TiffCompression::None; break;
  }
  if (fax) {
    if (C.Work->PixelFormat() == ie1g) {
      C.Photomet = ioTIFF_WHITEISZERO;
      C.InvertBits = true;
    } else {
      // A colour image asked for fax compression is written uncompressed.
      C.Compression = TiffCompression::None;
      C.T4Options = 0;
    }
  }
}

// The row kind, the samples and bits of the file and the alpha and predictor
// choices; tags and rows are both derived from these, so they agree.
void ChooseRowLayout(TTIFFWriterContext& C) {
  const TIEPixelFormat fmt = C.Work->PixelFormat();
  const bool indexed = C.Photomet == ioTIFF_RGBPALETTE;
  const bool grey = C.Photomet == ioTIFF_BLACKISZERO;
  if ((fmt == ie8p || fmt == ie8g || fmt == ie16g) && !indexed && !grey) {
    // One sample per pixel cannot fill colour rows: the rows come from colours.
    ConvertWork(C, ie24RGB);
    return ChooseRowLayout(C);
  }
  int32_t bps = C.BitsPerSample, base = 3;
  switch (C.Work->PixelFormat()) {
    case ie1g: C.Kind = TRowKind::Bilevel, bps = 1, base = 1; break;
    case ie32f: C.Kind = TRowKind::Float, bps = 32, base = 1; break;
    case ieCMYK: C.Kind = TRowKind::CMYK, bps = 8, base = 4; break;
    case ie48RGB: C.Kind = TRowKind::RGB16, bps = 16, base = 3; break;
    default:
      if (indexed || grey) {
        C.Kind = indexed ? TRowKind::Index : TRowKind::Grey;
        base = 1;
        if (bps > 8) bps = indexed ? 8 : 16;
        if (bps < 1) bps = 8;
      } else if (C.Photomet == ioTIFF_CMYK) {
        C.Kind = TRowKind::CMYKFromBGR, bps = 8, base = 4;
      } else if (C.Photomet == ioTIFF_CIELAB) {
        C.Kind = TRowKind::Lab, bps = 8, base = 3;
      } else {
        C.Kind = TRowKind::RGB, bps = 8, base = 3;
      }
      break;
  }
  if (C.Kind == TRowKind::Index && !C.qt) MakeQuantizer(C, bps);
  C.BitsPerSample = bps;
  const bool alphaRows = C.Kind == TRowKind::RGB || C.Kind == TRowKind::CMYKFromBGR || C.Kind == TRowKind::CMYK ||
                         C.Kind == TRowKind::RGB16;
  const bool lossless = C.Compression == TiffCompression::None || C.Compression == TiffCompression::Lzw ||
                        C.Compression == TiffCompression::PackBits || C.Compression == TiffCompression::Deflate;
  C.hasalpha = alphaRows && lossless && !AlphaIsOpaque(*C.Work);
  C.Samples = base + (C.hasalpha ? 1 : 0);
  if (!(C.Compression == TiffCompression::Lzw && C.Kind == TRowKind::RGB && !C.hasalpha)) C.Predictor = 1;
  C.RowBytes = ((int64_t)C.Work->Width() * C.Samples * bps + 7) / 8;
}

uint16_t PhotometricTag(const TTIFFWriterContext& C) {
  switch (C.Kind) {
    case TRowKind::Bilevel: return C.InvertBits ? TiffPhotometric::WhiteIsZero : TiffPhotometric::BlackIsZero;
    case TRowKind::Index: return TiffPhotometric::Palette;
    case TRowKind::Grey:
    case TRowKind::Float: return TiffPhotometric::BlackIsZero;
    case TRowKind::CMYK:
    case TRowKind::CMYKFromBGR: return TiffPhotometric::Separated;
    case TRowKind::Lab: return TiffPhotometric::CieLab;
    default: return C.Photomet == ioTIFF_YCBCR ? TiffPhotometric::YCbCr : TiffPhotometric::Rgb;
  }
}

// ---- rows ----

// Sets the value of Bits bits of pixel X of a packed row, most significant
// bit first (the row starts zeroed).
inline void PutPacked(uint8_t* Row, int64_t X, int32_t Bits, uint32_t Value) {
  const int64_t bit = X * Bits;
  const uint32_t v = Value & ((1u << Bits) - 1);
  // A value never straddles a byte for 1, 2, 4 bits; 3, 5, 6, 7 may.
  for (int32_t i = Bits - 1; i >= 0; --i) {
    const int64_t b = bit + (Bits - 1 - i);
    if ((v >> i) & 1) Row[b >> 3] |= (uint8_t)(0x80 >> (b & 7));
  }
}

// Stores one grey sample of Bits bits (1 to 8 or 16): Level, a value of
// LevelBits (8 or 16) bits, scaled.
inline void PutLevel(uint8_t* Row, int64_t X, int32_t Bits, uint32_t Level, int32_t LevelBits) {
  if (Bits == 16) {
    IEPutLE16(Row + 2 * X, (uint16_t)(LevelBits == 16 ? Level : Level * 257));
  } else if (Bits == 8) {
    Row[X] = (uint8_t)(LevelBits == 16 ? Level >> 8 : Level);
  } else {
    PutPacked(Row, X, Bits, Level >> (LevelBits - Bits));
  }
}

inline void PutIndex(uint8_t* Row, int64_t X, int32_t Bits, uint32_t Index) {
  if (Bits == 16)
    IEPutLE16(Row + 2 * X, (uint16_t)(Index * 257));
  else if (Bits == 8)
    Row[X] = (uint8_t)Index;
  else
    PutPacked(Row, X, Bits, Index);
}

// The row of grey levels or palette indices.
void FormIndexRow(TTIFFWriterContext& C, int Y, uint8_t* Out, std::vector<uint8_t>& Scratch) {
  const TIEBitmap& b = *C.Work;
  const int64_t w = b.Width();
  const int32_t bits = C.BitsPerSample;
  const uint8_t* src = b.GetScanLine(Y);
  const bool grey = C.Kind == TRowKind::Grey;
  switch (b.PixelFormat()) {
    case ie8g:
      for (int64_t x = 0; x < w; ++x) PutLevel(Out, x, bits, src[x], 8);
      break;
    case ie16g:
      for (int64_t x = 0; x < w; ++x) {
        uint16_t v;
        std::memcpy(&v, src + 2 * x, 2);
        PutLevel(Out, x, bits, v, 16);
      }
      break;
    case ie8p: {
      // Grey palettes write the grey of each entry; colour palettes the
      // index, or the nearest of the written entries for an index beyond them.
      const TRGB* pal = b.GetPalette();
      const uint32_t entries = bits >= 8 ? 256 : 1u << bits;
      for (int64_t x = 0; x < w; ++x) {
        if (grey) {
          PutLevel(Out, x, bits, pal[src[x]].r, 8);
        } else {
          uint32_t i = src[x];
          if (i >= entries) i = (uint32_t)C.qt->GetRGBIndex(pal[i]);
          PutIndex(Out, x, bits, i);
        }
      }
      break;
    }
    default: {
      // Grey rows from colours come from a picture the quantizer found
      // grey: the red value is the level (its indices are palette entries).
      const TRGB* rgb = reinterpret_cast<const TRGB*>(src);
      if (grey) {
        for (int64_t x = 0; x < w; ++x) PutLevel(Out, x, bits, rgb[x].r, 8);
        break;
      }
      Scratch.resize((size_t)w);
      C.qt->MapRow(rgb, Scratch.data(), (int)w);
      for (int64_t x = 0; x < w; ++x) PutIndex(Out, x, bits, Scratch[x]);
      break;
    }
  }
}

void FormRow(TTIFFWriterContext& C, int Y, uint8_t* Out, std::vector<uint8_t>& Scratch) {
  const TIEBitmap& b = *C.Work;
  const int64_t w = b.Width();
  const uint8_t* src = b.GetScanLine(Y);
  const uint8_t* alpha = C.hasalpha ? b.GetAlphaChannel()->GetScanLine(Y) : nullptr;
  // Rows of plain RGB are written whole below; the others start cleared.
  if (!(C.Kind == TRowKind::RGB && C.Samples == 3)) std::memset(Out, 0, (size_t)C.RowBytes);
  switch (C.Kind) {
    case TRowKind::Bilevel: {
      const int64_t n = (w + 7) / 8;
      std::memcpy(Out, src, (size_t)n);
      if (C.InvertBits)
        for (int64_t i = 0; i < n; ++i) Out[i] = (uint8_t)~Out[i];
      // Bits past the width stay 0 (white for the fax coders).
      if (w & 7) Out[n - 1] &= (uint8_t)(0xFF << (8 - (w & 7)));
      break;
    }
    case TRowKind::Index:
    case TRowKind::Grey: FormIndexRow(C, Y, Out, Scratch); break;
    case TRowKind::RGB: {
      const int64_t s = C.Samples;
      if (s == 3 && alpha == nullptr)
        IECopySwapRedBlue(src, Out, w);
      else
        for (int64_t x = 0; x < w; ++x) {
          Out[x * s] = src[x * 3 + 2];
          Out[x * s + 1] = src[x * 3 + 1];
          Out[x * s + 2] = src[x * 3];
          if (alpha != nullptr) Out[x * s + 3] = alpha[x];
        }
      if (C.Predictor == 2)
        // Each sample less the same sample of the pixel before, from the
        // row's end so that the ones before are still whole (one run over
        // the row's bytes, which the compiler makes wide).
        for (int64_t i = w * 3 - 1; i >= 3; --i) Out[i] = (uint8_t)(Out[i] - Out[i - 3]);
      break;
    }
    case TRowKind::CMYKFromBGR:
    case TRowKind::CMYK: {
      const uint8_t* inks = src;
      if (C.Kind == TRowKind::CMYKFromBGR) {
        Scratch.resize((size_t)w * 4);
        ConvertScanlineColors(src, iecmsBGR, Scratch.data(), iecmsCMYK, (int32_t)w, C.RefParams);
        inks = Scratch.data();
      }
      const int64_t s = C.Samples;
      // The bitmap stores 255 - ink; the file the ink.
      for (int64_t x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c) Out[x * s + c] = (uint8_t)(255 - inks[x * 4 + c]);
        if (alpha != nullptr) Out[x * s + 4] = alpha[x];
      }
      break;
    }
    case TRowKind::Lab: ConvertScanlineColors(src, iecmsBGR, Out, iecmsCIELab, (int32_t)w, C.RefParams); break;
    case TRowKind::RGB16: {
      const int64_t s = C.Samples;
      for (int64_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          uint16_t v;
          std::memcpy(&v, src + x * 6 + c * 2, 2);
          IEPutLE16(Out + (x * s + c) * 2, v);
        }
        if (alpha != nullptr) IEPutLE16(Out + (x * s + 3) * 2, (uint16_t)(alpha[x] * 257));
      }
      break;
    }
    case TRowKind::Float:
      for (int64_t x = 0; x < w; ++x) {
        uint32_t v;
        std::memcpy(&v, src + 4 * x, 4);
        IEPutLE32(Out + 4 * x, v);
      }
      break;
  }
}

// ---- strip coders ----

// The output as the writer sees it: every call passes to the target, with
// positions counted from Origin (where the TIFF's header lies), so every
// offset written is relative to the TIFF's start also when the target holds
// other bytes before it. A write the target takes short sets the aborting
// flag (also for coders that ignore write results) and is remembered, so the
// failure can say why.
class TWriteTracker : public TStream {
public:
  TWriteTracker(TStream& Target, std::atomic<bool>* Aborting, int64_t Origin)
      : fTarget(Target), fAborting(Aborting), fOrigin(Origin) {}
  int64_t Read(void* Buffer, int64_t Count) override { return fTarget.Read(Buffer, Count); }
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t n = Count > 0 ? fTarget.Write(Buffer, Count) : 0;
    if (n < Count) {
      Short = true;
      if (fAborting != nullptr) *fAborting = true;
    }
    return n;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    return fTarget.Seek(Origin == soBeginning ? Offset + fOrigin : Offset, Origin) - fOrigin;
  }
  int64_t Size() override { return fTarget.Size() - fOrigin; }
  void SetSize(int64_t NewSize) override { fTarget.SetSize(NewSize + fOrigin); }
  bool Short = false;

private:
  TStream& fTarget;
  std::atomic<bool>* fAborting;
  int64_t fOrigin;
};

// One strip's coder: rows in, coded bytes to the stream; Close ends the
// strip's code stream (every strip starts a fresh one).
class TStripCoder {
public:
  TStripCoder(TTIFFWriterContext& C, TStream& Out) : fC(C), fOut(Out) {}
  TStripCoder(const TStripCoder&) = delete;
  TStripCoder& operator=(const TStripCoder&) = delete;

  void Row(const uint8_t* Row) {
    const int32_t w = fC.Work->Width();
    const int32_t n = (int32_t)fC.RowBytes;
    switch (fC.Compression) {
      case TiffCompression::CcittRle: CCITTEncodeRowMH(Row, w, fOut, fC.Aborting, fC.FillOrder); break;
      case TiffCompression::CcittT4:
        if (fC.T4Options & 1)
          CCITTEncodeG3Row2D(Row, w, fOut, fCarried, fCarriedBits, fRef, fC.Aborting, fC.FillOrder);
        else
          CCITTEncodeRow1D(Row, w, fOut, fCarried, fCarriedBits, fC.Aborting, fC.FillOrder, true);
        break;
      case TiffCompression::CcittT6:
        CCITTEncodeG4Row(Row, w, fOut, fCarried, fCarriedBits, fRef, fC.Aborting, fC.FillOrder);
        break;
      case TiffCompression::Lzw: TiffLzwCompress(Row, n, fOut, fLzw); break;
      case TiffCompression::PackBits: PackBitsEncodeRow(Row, n, fOut, fC.Aborting); break;
      case TiffCompression::Deflate:
        // A row formed elsewhere than RowTarget gave is copied in.
        if (Row != RowTarget(nullptr)) std::memcpy(RowTarget(nullptr), Row, (size_t)n);
        fStripLen += (size_t)n;
        break;
      default: IEStreamWriteChecked(fOut, Row, n, fC.Aborting); break;
    }
  }

  // Where the next row is best formed: a Deflate strip's rows are formed in
  // the strip's own buffer, where Row takes them without a copy; the other
  // codings take the row from Fallback.
  uint8_t* RowTarget(uint8_t* Fallback) {
    if (fC.Compression != TiffCompression::Deflate) return Fallback;
    const size_t need = fStripLen + (size_t)fC.RowBytes;
    if (need > fStripCap) {
      const size_t cap = std::max(need, fStripCap * 2);
      // As the row buffer: a few bytes behind the last row.
      std::unique_ptr<uint8_t[]> grown(new uint8_t[cap + 16]);
      if (fStripLen > 0) std::memcpy(grown.get(), fStrip.get(), fStripLen);
      fStrip = std::move(grown);
      fStripCap = cap;
    }
    return fStrip.get() + fStripLen;
  }

  bool Close() {
    const int32_t w = fC.Work->Width();
    switch (fC.Compression) {
      case TiffCompression::CcittT4:
        if (fC.T4Options & 1) {
          CCITTEncodeG3Row2D(nullptr, w, fOut, fCarried, fCarriedBits, fRef, fC.Aborting, fC.FillOrder);
          if (fCarriedBits > 0) {
            // The bits after the last code bit are zero.
            const uint8_t mask = fC.FillOrder == 2 ? (uint8_t)((1u << fCarriedBits) - 1)
                                                   : (uint8_t)(0xFF << (8 - fCarriedBits));
            const uint8_t last = fCarried & mask;
            IEStreamWriteChecked(fOut, &last, 1, fC.Aborting);
          }
        } else {
          CCITTEncodeRow1D(nullptr, 0, fOut, fCarried, fCarriedBits, fC.Aborting, fC.FillOrder, true);
        }
        break;
      case TiffCompression::CcittT6:
        CCITTEncodeG4Row(nullptr, w, fOut, fCarried, fCarriedBits, fRef, fC.Aborting, fC.FillOrder);
        break;
      case TiffCompression::Lzw: TiffLzwCompress(nullptr, 0, fOut, fLzw); break;
      case TiffCompression::Deflate: return Deflate();
      default: break;
    }
    fCarried = 0;
    fCarriedBits = 0;
    fRef.clear();
    return true;
  }

private:
  // The strip's rows as one zlib stream (the compressor made on first use,
  // at the level TIFF_ZIPCompression asks for: 0 fastest, 2 best, else the
  // default).
  bool Deflate() {
    if (!fDeflater) {
      fZ = TiffDeflate();
      if (fZ == nullptr) throw EIEException(std::string("TIFF Deflate: ") + TiffDeflateWhy());
      const int32_t choice = fC.RefParams->TIFF_ZIPCompression;
      fDeflater = {fZ->libdeflate_alloc_compressor(choice == 0 ? 1 : choice == 2 ? 9 : 6),
                   fZ->libdeflate_free_compressor};
      if (!fDeflater) return false;
    }
    fZBuf.resize(fZ->libdeflate_zlib_compress_bound(fDeflater.get(), fStripLen));
    const size_t n =
        fZ->libdeflate_zlib_compress(fDeflater.get(), fStrip.get(), fStripLen, fZBuf.data(), fZBuf.size());
    if (n == 0) return false;
    IEStreamWriteChecked(fOut, fZBuf.data(), (int64_t)n, fC.Aborting);
    fStripLen = 0;
    return true;
  }

  TTIFFWriterContext& fC;
  TStream& fOut;
  uint8_t fCarried = 0;
  int32_t fCarriedBits = 0;
  std::vector<uint8_t> fRef;
  TTiffLzwEncoderPtr fLzw;
  std::unique_ptr<uint8_t[]> fStrip;  // a Deflate strip's rows (not cleared: every byte is formed)
  size_t fStripLen = 0, fStripCap = 0;
  std::vector<uint8_t> fZBuf;
  const TTiffDeflate* fZ = nullptr;
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> fDeflater{nullptr, nullptr};
};

// The strips of the page into Out at its end, then their tables.
bool WriteTiffStrips(TTIFFWriterContext& C, TIETIFFIFDWriter& Dir, TStream& Out, TProgressRec& Progress) {
  const int32_t h = C.Work->Height();
  // Every coding, Deflate too, takes strips of about 512 KB: a strip is coded
  // whole in memory, and a Deflate strip as one zlib stream.
  const int32_t asked = C.RefParams->TIFF_StripCount;
  const int64_t per = C.Compression == TiffCompression::Deflate ? kDeflateStripBytes : kStripBytes;
  const int64_t strips = asked > 0 ? asked : std::max<int64_t>((int64_t)h * C.RowBytes / per, 1);
  const int32_t rowsPerStrip = (int32_t)std::max<int64_t>(h / std::min<int64_t>(strips, h), 1);
  const int64_t count = (h + rowsPerStrip - 1) / rowsPerStrip;
  std::vector<uint32_t> offsets((size_t)count), sizes((size_t)count);
  // Rows of the fax coders must be readable to a 32-bit boundary.
  std::vector<uint8_t> row((size_t)std::max<int64_t>(C.RowBytes, ((int64_t)C.Work->Width() + 31) / 32 * 4) + 4, 0);
  std::vector<uint8_t> scratch;
  {
    TIEBufferedWriteStream buf(Out, kStripBufferBytes);
    TStripCoder coder(C, buf);
    int lastPer = -1;
    int32_t y = 0;
    for (int64_t s = 0; s < count && !IsAborting(C); ++s) {
      const int64_t start = buf.Position();
      const int32_t end = std::min<int32_t>(y + rowsPerStrip, h);
      for (; y < end; ++y) {
        uint8_t* target = coder.RowTarget(row.data());
        FormRow(C, y, target, scratch);
        coder.Row(target);
        const int per = (int)(100.0 * y / h);
        if (per != lastPer) {
          lastPer = per;
          Progress.DoProgress(per);
        }
        if (IsAborting(C)) break;
      }
      if (!coder.Close()) return IEFail(Progress, "TIFF: the Deflate coder could not be made (out of memory)");
      const int64_t stop = buf.Position();
      if (stop > (int64_t)UINT32_MAX) return IEFail(Progress, kFourGB);
      offsets[(size_t)s] = (uint32_t)start;
      sizes[(size_t)s] = (uint32_t)(stop - start);
    }
    buf.Flush();
  }
  if (IsAborting(C)) return false;
  Dir.WriteSingleLong(TiffTag::RowsPerStrip, (uint32_t)rowsPerStrip);
  Dir.WriteMultiLongEx(Out, TiffTag::StripOffsets, offsets.data(), (int32_t)count, C.Aborting);
  Dir.WriteMultiLongEx(Out, TiffTag::StripByteCounts, sizes.data(), (int32_t)count, C.Aborting);
  return true;
}

// The JPEG stream of a CMYK page: the page's own rows (inks, 0 = none),
// coded as four components without any conversion, as TIFF readers decode
// them. The JPEG writer's CMYK is that of stand-alone files, inverted inks,
// which a TIFF page would show as a negative.
void WriteCmykJpegStream(TTIFFWriterContext& C, TStream& Jpeg, TProgressRec& Progress) {
  const int32_t W = C.Work->Width(), H = C.Work->Height();
  TIELibJPEG J;
  J.Comp_Open(Jpeg, Progress.Aborting);
  J.Comp_SetImageWidth(W);
  J.Comp_SetImageHeight(H);
  J.Comp_SetInColorSpace(IEJCS_CMYK);
  J.Comp_SetInputComponents(4);
  J.Comp_SetDefaults();
  J.Comp_SetColorSpace(IEJCS_CMYK);
  J.Comp_SetQuality(C.jpegquality, true);
  J.Comp_StartCompress(true);
  std::vector<uint8_t> Row((size_t)C.RowBytes), Scratch;
  for (int32_t Y = 0; Y < H && !Progress.IsAborting(); ++Y) {
    FormRow(C, Y, Row.data(), Scratch);
    uint8_t* P = Row.data();
    J.Comp_WriteScanlines(&P, 1);
  }
  if (!Progress.IsAborting()) J.Comp_FinishCompress();
  J.Comp_Close();
}

// Strips of Compression 6 (EXIF thumbnails only) and 7: the page is one
// strip of all rows, the complete output of the JPEG writer with fresh
// parameters carrying only the quality and colour space (CMYK pages: the rows
// of the page coded as they are). An old-style thumbnail points at the whole
// JPEG stream (JPEGInterchangeFormat) and at its first scan (the strip).
bool WriteTiffJpegStrip(TTIFFWriterContext& C, TIETIFFIFDWriter& Dir, TStream& Out, TProgressRec& Progress) {
  TMemoryStream Jpeg;
  if (C.Kind == TRowKind::CMYK || C.Kind == TRowKind::CMYKFromBGR) {
    WriteCmykJpegStream(C, Jpeg, Progress);
  } else {
    TIOParams J;
    J.JPEG_Quality = C.jpegquality;
    J.JPEG_ColorSpace = C.jpegcolorspace;
    // The JPEG writer leaves the bitmap as it found it.
    WriteJpegStream(Jpeg, const_cast<TIEBitmap&>(*C.Work), J, Progress);
  }
  if (IsAborting(C)) return false;
  const int64_t P = Out.Position();
  const int64_t Size = Jpeg.Size();
  if (P + Size > (int64_t)UINT32_MAX) return IEFail(Progress, kFourGB);
  IEStreamWriteChecked(Out, Jpeg.Memory(), Size, C.Aborting);
  int64_t Strip = 0;
  if (C.Compression == TiffCompression::OldJpeg) {
    Jpeg.SetPosition(0);
    Strip = JpegFirstScanOffset(Jpeg);
    if (Strip < 0) return IEFail(Progress, "TIFF: the JPEG data of an old-style page have no scan");
    Dir.WriteSingleLong(TiffTag::JPEGInterchangeFormat, (uint32_t)P);
    Dir.WriteSingleLong(TiffTag::JPEGInterchangeFormatLength, (uint32_t)Size);
    Dir.WriteSingleShort(TiffTag::JPEGProc, 1);
    Dir.WriteMultiShort(Out, TiffTag::YCbCrSubSampling, {2, 2}, C.Aborting);
  }
  const uint32_t Offset = (uint32_t)(P + Strip), Count = (uint32_t)(Size - Strip);
  Dir.WriteSingleLong(TiffTag::RowsPerStrip, (uint32_t)C.Work->Height());
  Dir.WriteMultiLongEx(Out, TiffTag::StripOffsets, &Offset, 1, C.Aborting);
  Dir.WriteMultiLongEx(Out, TiffTag::StripByteCounts, &Count, 1, C.Aborting);
  return !IsAborting(C);
}

// ---- the page's tags ----

void WriteImageTags(TTIFFWriterContext& C, TIETIFFIFDWriter& Dir, TStream& Out) {
  const TIEBitmap& b = *C.Work;
  Dir.WriteSingleLong(TiffTag::ImageWidth, (uint32_t)b.Width());
  Dir.WriteSingleLong(TiffTag::ImageLength, (uint32_t)b.Height());
  std::vector<uint16_t> bits((size_t)C.Samples, (uint16_t)C.BitsPerSample);
  Dir.WriteMultiShort(Out, TiffTag::BitsPerSample, bits, C.Aborting);
  if (C.Kind == TRowKind::Float) Dir.WriteSingleShort(TiffTag::SampleFormat, 3);
  Dir.WriteSingleShort(TiffTag::Compression, (uint16_t)C.Compression);
  Dir.WriteSingleShort(TiffTag::PhotometricInterpretation, PhotometricTag(C));
  if (C.Compression == TiffCompression::CcittRle || C.Compression == TiffCompression::CcittT4 ||
      C.Compression == TiffCompression::CcittT6) {  // the fax codings
    Dir.WriteSingleShort(TiffTag::FillOrder, (uint16_t)C.FillOrder);
    Dir.WriteSingleShort(TiffTag::PlanarConfiguration, 1);
    Dir.WriteSingleShort(TiffTag::CleanFaxData, 0);
  }
  Dir.WriteSingleShort(TiffTag::SamplesPerPixel, (uint16_t)C.Samples);
  if (C.hasalpha) Dir.WriteSingleShort(TiffTag::ExtraSamples, TiffExtraSample::UnassociatedAlpha);
  if (C.Predictor == 2) Dir.WriteSingleShort(TiffTag::Predictor, 2);
  // Each fax coding has its own options tag; the other one is unknown to it.
  if (C.Compression == TiffCompression::CcittT4) Dir.WriteSingleLong(TiffTag::T4Options, (uint32_t)C.T4Options);
  if (C.Compression == TiffCompression::CcittT6) Dir.WriteSingleLong(TiffTag::T6Options, 0);
  if (C.Kind == TRowKind::Index) {
    const int32_t n = C.BitsPerSample >= 8 ? 256 : 1 << C.BitsPerSample;
    std::vector<uint16_t> map((size_t)n * 3);
    for (int32_t i = 0; i < n; ++i) {
      map[(size_t)i] = (uint16_t)(C.ColorMap[(size_t)i].r * 257);
      map[(size_t)(n + i)] = (uint16_t)(C.ColorMap[(size_t)i].g * 257);
      map[(size_t)(2 * n + i)] = (uint16_t)(C.ColorMap[(size_t)i].b * 257);
    }
    Dir.WriteMultiShort(Out, TiffTag::ColorMap, map, C.Aborting);
  }
}

void WritePageTags(TIETIFFIFDWriter& Dir, TStream& Out, TIOParams& P, std::atomic<bool>* Aborting) {
  Dir.WriteString(Out, TiffTag::DocumentName, P.TIFF_DocumentName, Aborting);
  Dir.WriteString(Out, TiffTag::PageName, P.TIFF_PageName, Aborting);
  // The exact position as read (3.9 stays 3.9, 0.5 is not 0) while the
  // whole-number one still derives from it; else the whole number set.
  const double f = P.EXIF_ResolutionUnit == TiffResolutionUnit::Centimeter ? 2.54 : 1.0;
  auto position = [f](int32_t Whole, double Exact) {
    return Exact > 0 && IETruncToInt(Exact * f) == Whole ? Exact : (double)Whole;
  };
  const double x = position(P.TIFF_XPos, P.TIFF_XPosition), y = position(P.TIFF_YPos, P.TIFF_YPosition);
  if (x != 0) Dir.WriteSingleRational(Out, TiffTag::XPosition, x, Aborting);
  if (y != 0) Dir.WriteSingleRational(Out, TiffTag::YPosition, y, Aborting);
  Dir.WriteSingleLong(TiffTag::NewSubfileType, (uint32_t)P.TIFF_NewSubfileType);
  if (P.TIFF_PageNumber >= 0 || P.TIFF_PageCount >= 0) {
    auto s = [](int32_t v) { return (uint16_t)std::clamp(v, 0, 65535); };
    Dir.WriteMultiShort(Out, TiffTag::PageNumber, {s(P.TIFF_PageNumber), s(P.TIFF_PageCount)}, Aborting);
  }
}

// The resolution and description of a page without EXIF data (a resolution
// of 0 is none: the default one is written).
void WriteBaselineTags(TIETIFFIFDWriter& Dir, TStream& Out, TIOParams& P, std::atomic<bool>* Aborting) {
  UseStoredEntries(Dir, P, kIERawDirMain);
  Dir.WriteString(Out, TiffTag::ImageDescription, P.TIFF_ImageDescription, Aborting);
  const TIEParamsGlobalSettings& g = IEParamsGlobalSettings();
  // The page's own resolution and unit as read (a setter of the DPI sets
  // them too, in inches), else the DPI.
  const int32_t unit = P.EXIF_ResolutionUnit;
  if (P.EXIF_XResolution() > 0 && P.EXIF_YResolution() > 0 && unit >= 1 && unit <= 3) {
    Dir.WriteSingleRational(Out, TiffTag::XResolution, P.EXIF_XResolution(), Aborting);
    Dir.WriteSingleRational(Out, TiffTag::YResolution, P.EXIF_YResolution(), Aborting);
    Dir.WriteSingleShort(TiffTag::ResolutionUnit, (uint16_t)unit);
  } else {
    Dir.WriteSingleRational(Out, TiffTag::XResolution, P.DpiX() > 0 ? P.DpiX() : g.DefaultDPIX, Aborting);
    Dir.WriteSingleRational(Out, TiffTag::YResolution, P.DpiY() > 0 ? P.DpiY() : g.DefaultDPIY, Aborting);
    Dir.WriteSingleShort(TiffTag::ResolutionUnit, 2);
  }
  WriteOrientationTag(Dir, P);
  // The page's own descriptive rows, which the reader keeps also for a page
  // without EXIF data.
  const std::pair<uint16_t, const std::string*> texts[] = {
      {TiffTag::Make, &P.EXIF_Make},         {TiffTag::Model, &P.EXIF_Model},   {TiffTag::Software, &P.EXIF_Software},
      {TiffTag::DateTime, &P.EXIF_DateTime}, {TiffTag::Artist, &P.EXIF_Artist}, {TiffTag::Copyright, &P.EXIF_Copyright}};
  for (const auto& [tag, text] : texts) Dir.WriteString(Out, tag, *text, Aborting);
  WriteChromaticityTags(Dir, Out, P, Aborting);
}

void WriteMetadataTags(TIETIFFIFDWriter& Dir, TStream& Out, TIOParams& P, std::atomic<bool>* Aborting) {
  WriteTiffIptc(Dir, Out, P, Aborting);
  WriteTiffXmp(Dir, Out, P, Aborting);
  WriteTiffImagingAnnot(Dir, Out, P, Aborting);
  WriteTiffObjectsAnnot(Dir, Out, P, Aborting);
  WriteTiffIccProfile(Dir, Out, P, Aborting);
  Dir.WriteArrayOfByte(Out, TiffTag::Photoshop, ttByte, P.TIFF_PhotoshopImageResources, Aborting);
  Dir.WriteArrayOfByte(Out, TiffTag::ImageSourceData, ttUndefined, P.TIFF_PhotoshopImageSourceData, Aborting);
}

// ---- insertion ----

struct TInsertPoint {
  int64_t LinkPos = 0;   // where the link to change is
  uint32_t Next = 0;     // the directory the new page links to
  int32_t Pages = 0;     // pages after the insertion
};

uint32_t ReadU32At(TStream& S, int64_t Pos) {
  uint8_t b[4] = {};
  S.SetPosition(Pos);
  S.Read(b, 4);
  return IEGetLE32(b);
}

// Walks the page chain of the little-endian classic TIFF at Start and finds
// the link that leads to page Index (or the last link).
bool FindInsertPoint(TStream& S, int64_t Start, int32_t Index, TInsertPoint& At, TProgressRec& Progress) {
  const int64_t size = S.Size();
  uint8_t h[8] = {};
  S.SetPosition(Start);
  if (size - Start < 8 || S.Read(h, 8) != 8)
    return IEFail(Progress, "TIFF: cannot insert a page: the stream holds no TIFF header");
  if (h[0] != 'I' || h[1] != 'I')
    return IEFail(Progress, "TIFF: pages are inserted into little-endian (\"II\") files only; this file is "
                            "big-endian or not a TIFF");
  if (IEGetLE16(h + 2) == 43)
    return IEFail(Progress, "TIFF: pages are inserted into classic TIFF files only; this file is BigTIFF");
  std::unordered_set<uint32_t> visited;
  int64_t link = Start + 4;
  uint32_t next = IEGetLE32(h + 4);
  bool found = false;
  for (int32_t k = 0;; ++k) {
    if (!found && (k == Index || (next == 0 && (k < Index || Index < 0)))) {
      At.LinkPos = link;
      At.Next = next;
      found = true;
    }
    if (next == 0) {
      At.Pages = k + 1;
      return true;
    }
    if (!IECheckCount(Progress, "TIFF", "pages", (int64_t)k + 1)) return false;
    if (next < Start + 8 || (int64_t)next + 2 > size || !visited.insert(next).second)
      return IEFailF(Progress, "TIFF: cannot insert a page: the link of page %d points to %u, %s", k, next,
                     (int64_t)next + 2 > size ? "beyond the end of the file" : "back into the chain or the header");
    S.SetPosition(next);
    uint8_t c[2] = {};
    S.Read(c, 2);
    link = (int64_t)next + 2 + 12 * (int64_t)IEGetLE16(c);
    if (link + 4 > size)
      return IEFailF(Progress, "TIFF: cannot insert a page: directory %d at %u runs past the end of the file", k,
                     next);
    next = ReadU32At(S, link);
  }
}

void PutU32At(TStream& S, int64_t Pos, uint32_t V, std::atomic<bool>* Aborting) {
  uint8_t b[4];
  IEPutLE32(b, V);
  S.SetPosition(Pos);
  IEStreamWriteChecked(S, b, 4, Aborting);
}

// The reason of a write that stopped without one of its own.
bool FailStopped(const TWriteTracker& Out, TProgressRec& Progress) {
  if (Out.Short)
    return IEFail(Progress, "TIFF: the output took fewer bytes than were written (disk full or write error)");
  return IEFail(Progress, "TIFF: writing was stopped");
}

// Origin: where in Target the TIFF starts (its header); every position and
// offset of the page, Known's and NextLink's included, counts from there.
// Known: the insertion point when the caller knows it (a page appended to a
// file it is writing), so the chain is not walked again. NextLink receives
// where the new page's link to the next page lies.
int32_t WritePage(TStream& Target, int64_t Origin, bool Insert, TIEBitmap* Bitmap, TIOParams& P,
                  TProgressRec& Progress, const TInsertPoint* Known = nullptr, int64_t* NextLink = nullptr) {
  TTIFFWriterContext C;
  C.RefParams = &P;
  std::atomic<bool> ownFlag{false};
  C.Aborting = Progress.Aborting != nullptr ? Progress.Aborting : &ownFlag;
  TWriteTracker Stream(Target, C.Aborting, Origin);
  // The interpretation the page was read with (the rules below set the one
  // written into P).
  const TIOTIFFPhotometInterpret readPhotometric = P.TIFF_PhotometInterpret;
  if (Bitmap != nullptr) {
    if (Bitmap->IsEmpty()) return IEFail(Progress, "TIFF: there is no image to write"), 0;
    C.Work = Bitmap;
    NormalizeParams(C, P);
    SetCodingChoices(C, P);
    ChooseRowLayout(C);
    // The row coders count a row's bytes in 32 bits.
    if (C.RowBytes > INT32_MAX / 2)
      return IEFailF(Progress, "TIFF: rows of %lld bytes are more than the writer codes",
                     (long long)C.RowBytes), 0;
  }
  const int64_t start = Stream.Position();
  TInsertPoint at;
  if (Insert) {
    if (Known != nullptr)
      at = *Known;
    else if (!FindInsertPoint(Stream, start, P.TIFF_ImageIndex(), at, Progress))
      return 0;
    Stream.Seek(0, soEnd);
  } else {
    const uint8_t placeholder[8] = {};
    IEStreamWriteChecked(Stream, placeholder, 8, C.Aborting);
  }
  // A new page of tags only puts its directory first and its data after it.
  const bool dataFirst = Insert || Bitmap != nullptr;
  TMemoryStream dataMem;
  TStream& Data = dataFirst ? static_cast<TStream&>(Stream) : dataMem;
  TIETIFFIFDWriter dir;
  std::string why;
  if (P.EXIF_HasEXIFData) {
    WriteExifDirectories(dir, Data, P, C.Aborting, &why, Bitmap != nullptr);
    if (!why.empty()) return IEFail(Progress, why), 0;
    // An image page has a resolution also when the EXIF data hold none.
    const TIEParamsGlobalSettings& g = IEParamsGlobalSettings();
    if (Bitmap != nullptr && P.EXIF_XResolution() == 0)
      dir.WriteSingleRational(Data, TiffTag::XResolution, P.DpiX() > 0 ? P.DpiX() : g.DefaultDPIX, C.Aborting);
    if (Bitmap != nullptr && P.EXIF_YResolution() == 0)
      dir.WriteSingleRational(Data, TiffTag::YResolution, P.DpiY() > 0 ? P.DpiY() : g.DefaultDPIY, C.Aborting);
  } else {
    WriteBaselineTags(dir, Data, P, C.Aborting);
  }
  TYCbCrTagsFor ycbcr = TYCbCrTagsFor::Held;
  if (Bitmap != nullptr) {
    const uint16_t written = PhotometricTag(C);
    ycbcr = written == TiffPhotometric::YCbCr                            ? TYCbCrTagsFor::YCbCrPage
            : TiffPhotometricFromTag(written) == readPhotometric ? TYCbCrTagsFor::SamePage
                                                                 : TYCbCrTagsFor::OtherPage;
  }
  WriteYCbCrTags(dir, Data, P, ycbcr, C.Aborting);
  if (Bitmap != nullptr) {
    WriteImageTags(C, dir, Data);
    const bool jpeg = C.Compression == TiffCompression::Jpeg || C.Compression == TiffCompression::OldJpeg;
    if (!(jpeg ? WriteTiffJpegStrip(C, dir, Data, Progress) : WriteTiffStrips(C, dir, Data, Progress)))
      return FailStopped(Stream, Progress), 0;
    WritePageTags(dir, Data, P, C.Aborting);
  }
  WriteMetadataTags(dir, Data, P, C.Aborting);
  // The page's own entries of no field (GeoTIFF keys, GDAL metadata) hold
  // for the pixels they were read with: the page of that size. A page of
  // another size (cut, resized, turned) or a new page has none.
  const bool pageTags =
      Bitmap != nullptr && Bitmap->Width() == P.TIFF_PageTagsWidth && Bitmap->Height() == P.TIFF_PageTagsHeight;
  if (pageTags) WriteTiffPageRawTags(dir, Data, P, C.Aborting);
  WarnUnwrittenRawTags(Progress, "TIFF", P, pageTags, P.EXIF_HasEXIFData);
  if (IsAborting(C)) return FailStopped(Stream, Progress), 0;

  const int64_t d = StreamAlignWord(Stream, C.Aborting);
  const TIEMakerNoteOffsets noteOffsets =
      P.EXIF_HasEXIFData ? WrittenMakerNoteOffsets(P) : TIEMakerNoteOffsets::Unknown;
  if (!dataFirst && !RelocateTiffDirectory(dir.Items, d + dir.IFDSize(), dataMem, 1, &why, noteOffsets))
    return IEFail(Progress, why.empty() ? std::string(kFourGB) : why), 0;
  if (d + dir.IFDSize() + dataMem.Size() > (int64_t)UINT32_MAX) return IEFail(Progress, kFourGB), 0;
  dir.WriteIFD(Stream, Insert ? at.Next : 0, C.Aborting);
  if (NextLink != nullptr) *NextLink = d + dir.IFDSize() - 4;
  if (!dataFirst) IEStreamWriteChecked(Stream, dataMem.Memory(), dataMem.Size(), C.Aborting);
  const int64_t end = Stream.Position();
  // The page becomes reachable only once it is complete.
  if (Insert) {
    PutU32At(Stream, at.LinkPos, (uint32_t)d, C.Aborting);
  } else {
    uint8_t h[8] = {'I', 'I', 42, 0};
    IEPutLE32(h + 4, (uint32_t)d);
    Stream.SetPosition(start);
    IEStreamWriteChecked(Stream, h, 8, C.Aborting);
  }
  Stream.SetPosition(end);
  if (IsAborting(C)) return FailStopped(Stream, Progress), 0;
  Progress.DoProgress(100);
  return Insert ? at.Pages : 1;
}

}  // namespace

int32_t WriteTiffStream(TStream& Target, bool Insert, TIEBitmap* Bitmap, TIOParams& P, TProgressRec& Progress) {
  // A block that cannot be serialised or memory that cannot be had fails the
  // write like any other failure: through the aborting flag, with a reason.
  try {
    return WritePage(Target, Target.Position(), Insert, Bitmap, P, Progress);
  } catch (const std::exception& e) {
    IEFailF(Progress, "TIFF: the page could not be written (%s)", e.what());
    return 0;
  }
}

int32_t WriteTiffStreamAppend(TStream& Stream, TTiffAppender& Appender, TIEBitmap* Bitmap, TIOParams& P,
                              TProgressRec& Progress) {
  try {
    int64_t link = 0;
    int32_t pages = 0;
    if (Appender.Pages == 0) {
      Stream.SetPosition(Appender.Start);
      pages = WritePage(Stream, Appender.Start, false, Bitmap, P, Progress, nullptr, &link);
    } else {
      TInsertPoint at;
      at.LinkPos = Appender.LastLink;
      at.Next = 0;
      at.Pages = Appender.Pages + 1;
      pages = WritePage(Stream, Appender.Start, true, Bitmap, P, Progress, &at, &link);
    }
    if (pages > 0) {
      Appender.Pages = pages;
      Appender.LastLink = link;
    }
    return pages;
  } catch (const std::exception& e) {
    IEFailF(Progress, "TIFF: the page could not be written (%s)", e.what());
    return 0;
  }
}

// ---- single tags ----

std::vector<uint8_t> IptcRecords(const TIEIPTCInfoList& Iptc) {
  std::vector<uint8_t> B = Iptc.SaveToStandardBuffer(false);
  if (Iptc.UserChanged()) return B;
  for (int i = 0; i < Iptc.Count(); ++i)
    if (Iptc.Item(i).RecordNumber == 2 && Iptc.Item(i).DataSet == 0) return B;
  // The list adds a version (2:00, two bytes) before the first application
  // record of records that had none: taken out again.
  size_t End = 0;
  for (size_t P = 0; P + 5 <= B.size() && B[P] == 0x1C;) {
    size_t Head = 5, Len = IEGetBE16(&B[P + 3]);
    if (Len & 0x8000) {
      const size_t N = Len & 0x7FFF;
      if (N > 4 || P + 5 + N > B.size()) break;
      Len = 0;
      for (size_t k = 0; k < N; ++k) Len = (Len << 8) | B[P + 5 + k];
      Head += N;
    }
    if (P + Head + Len > B.size()) break;
    if (B[P + 1] == 2 && B[P + 2] == 0 && Len == 2) {
      B.erase(B.begin() + ptrdiff_t(P), B.begin() + ptrdiff_t(P + Head + Len));
      continue;
    }
    P += Head + Len;
    End = P;
  }
  B.resize(End);
  if (B.size() % 2 != 0) B.push_back(0);
  return B;
}

void WriteTiffIptc(TIETIFFIFDWriter& Dir, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting) {
  // Records read from a file and not changed are written as they were (no
  // record version added where they had none).
  std::vector<uint8_t> b = IptcRecords(P.IPTC_Info);
  if (b.empty()) return;
  // The tag counts 4-byte units; the last one is padded with zeros.
  b.resize((b.size() + 3) / 4 * 4, 0);
  Dir.WriteBlock(Data, TiffTag::IPTC, ttLong, (int32_t)(b.size() / 4), b.data(), b.size(), Aborting);
}

void WriteTiffXmp(TIETIFFIFDWriter& Dir, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting) {
  const std::string& x = P.XMP_Info();
  Dir.WriteBlock(Data, TiffTag::XMP, ttByte, (int32_t)x.size(), reinterpret_cast<const uint8_t*>(x.data()), x.size(),
                 Aborting);
}

void WriteTiffImagingAnnot(TIETIFFIFDWriter& Dir, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting) {
  if (const TIEImagingAnnot* a = P.ImagingAnnotIfExists())
    Dir.WriteArrayOfByte(Data, TiffTag::ImagingAnnotation, ttByte, a->SaveToStandardBuffer(), Aborting);
}

void WriteTiffObjectsAnnot(TIETIFFIFDWriter& Dir, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting) {
  const int32_t tag = IEGetGlobalSettings().ObjectsTIFFTag;
  if (tag <= 0 || tag > 65535) return;
  Dir.WriteArrayOfByte(Data, (uint16_t)tag, ttByte, P.DerorIrAnnot.SaveToBuffer(), Aborting);
}

void WriteTiffIccProfile(TIETIFFIFDWriter& Dir, TStream& Data, TIOParams& P, std::atomic<bool>* Aborting) {
  const TIEICC* icc = P.InputICCProfileIfExists();
  if (icc == nullptr || !icc->IsValid() || icc->IsApplied()) return;
  Dir.WriteBlock(Data, TiffTag::ICCProfile, ttUndefined, icc->RawLength(), icc->Raw(), (size_t)icc->RawLength(),
                 Aborting);
}

namespace {

// Where the next run of four or more equal bytes starts, from From on (Count
// when there is none). Eight bytes are compared with their neighbours at a
// time: a zero byte of A ^ B is a byte equal to the next, three zeros in a
// row a run of four. A row of a photo has few runs, and its literal bytes are
// passed over without a comparison each.
int32_t PackBitsNextRun(const uint8_t* Row, int32_t From, int32_t Count) {
  int32_t i = From;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    for (; i + 9 <= Count; i += 6) {
      uint64_t a, b;
      std::memcpy(&a, Row + i, 8);
      std::memcpy(&b, Row + i + 1, 8);
      const uint64_t x = a ^ b;
      const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);  // 0x80 in each zero byte
      // Bytes 0 to 5 of the mask are whole; byte 6 and 7 see zeros shifted
      // in and cannot be set, so the next step starts 6 bytes on.
      const uint64_t run = zero & (zero >> 8) & (zero >> 16);
      if (run != 0) return i + std::countr_zero(run) / 8;
    }
  }
  for (; i + 4 <= Count; ++i)
    if (Row[i] == Row[i + 1] && Row[i] == Row[i + 2] && Row[i] == Row[i + 3]) return i;
  return Count;
}

// The length of the run of Row[From] from From on, at most Max bytes.
int32_t PackBitsRunLength(const uint8_t* Row, int32_t From, int32_t Max) {
  int32_t n = 1;
  if constexpr (std::endian::native == std::endian::little) {
    const uint64_t v = uint64_t(Row[From]) * 0x0101010101010101ULL;
    for (; n + 8 <= Max; n += 8) {
      uint64_t w;
      std::memcpy(&w, Row + From + n, 8);
      if (w != v) return n + std::countr_zero(w ^ v) / 8;
    }
  }
  while (n < Max && Row[From + n] == Row[From]) ++n;
  return n;
}

}  // namespace

void PackBitsEncodeRow(const uint8_t* Row, int32_t Count, TStream& Stream, std::atomic<bool>* Aborting) {
  // At most one count byte for every 128 bytes, and one more.
  const auto out = std::make_unique_for_overwrite<uint8_t[]>((size_t)Count + (size_t)Count / 128 + 2);
  uint8_t* o = out.get();
  auto literal = [&](int32_t from, int32_t end) {
    while (from < end) {
      const int32_t n = std::min(end - from, 128);
      *o++ = (uint8_t)(n - 1);
      std::memcpy(o, Row + from, (size_t)n);
      o += n;
      from += n;
    }
  };
  // Runs of four and more bytes are coded as runs (of 128 at most), all
  // else as literals of 128 at most; runs of two and three stay literal.
  int32_t i = 0;
  while (i < Count) {
    const int32_t r = PackBitsNextRun(Row, i, Count);
    literal(i, r);
    if (r == Count) break;
    const int32_t run = PackBitsRunLength(Row, r, std::min(Count - r, 128));
    *o++ = (uint8_t)(1 - run);
    *o++ = Row[r];
    i = r + run;
  }
  IEStreamWriteChecked(Stream, out.get(), (int64_t)(o - out.get()), Aborting);
}
