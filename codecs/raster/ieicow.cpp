// ICO writers: one bitmap at several sizes (WriteIcoStream) and several
// images at their own sizes (WriteMultiIcoStream).
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "codecs/raster/ieico.h"
#include "codecs/raster/pngfilt.h"
#include "platform/bitmap/ieicofmt.h"
#include "codecs/coders/neurquant.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/ioparams.h"

using namespace ieico;

namespace {

// Writes to the stream; a short write fails the progress record once, with
// its reason, and every later write is skipped.
struct TIcoOut {
  TStream& Stream;
  TProgressRec& Progress;
  bool Failed = false;

  bool Put(const void* Data, int64_t Count) {
    if (Failed || Count <= 0) return !Failed;
    const int64_t Got = Stream.Write(Data, Count);
    if (Got < Count) {
      Failed = true;
      IEFailF(Progress, "ICO: the stream took only %lld of %lld bytes; probably a full disk", (long long)Got,
              (long long)Count);
    }
    return !Failed;
  }
};

// What the directory says of one image written.
struct TIcoWritten {
  int Width = 0, Height = 0;
  int Bits = 0;  // bits per pixel of the image
  int64_t Offset = 0, Size = 0;
};

// How the two writers differ in a bitmap record.
struct TIcoStyle {
  // Palettes of images quantized here reserve index 0 (black) for pixels
  // whose alpha is below 255 (WriteIcoStream); otherwise every pixel gets
  // the quantizer's index.
  bool ReserveTransparentIndex;
  // The header's pixel-data size of a 24-bit image: 0, or the XOR rows.
  bool Size24IsXorRows;
};
constexpr TIcoStyle kSingleStyle{true, false};
constexpr TIcoStyle kMultiStyle{false, true};

struct TBitsAndSamples {
  int Bits, Samples;
};

// A directory bit count as bits per sample and samples per pixel.
TBitsAndSamples FromBitCount(int32_t BitCount) {
  switch (BitCount) {
    case 1: return {1, 1};
    case 4: return {4, 1};
    case 8: return {8, 1};
    case 32: return {8, 4};
    default: return {8, 3};
  }
}

// The bits per pixel of the bitmap record for a sample layout.
int RecordBits(TBitsAndSamples B) {
  if (B.Bits == 8 && B.Samples == 3) return 24;
  if (B.Bits == 8 && B.Samples == 4) return 32;
  if (B.Bits == 1 && B.Samples == 1) return 1;
  if (B.Bits == 4 && B.Samples == 1) return 4;
  return 8;
}

TIcoEntry DirectoryEntry(const TIcoWritten& W) {
  TIcoEntry E;
  // Sides of 256 and more are stored as 0, which readers take as 256.
  E.Width = W.Width >= 256 ? 0 : uint8_t(W.Width);
  E.Height = W.Height >= 256 ? 0 : uint8_t(W.Height);
  if (W.Bits == 24 || W.Bits == 32) {
    E.PlanesOrHotX = 1;
    E.BitsOrHotY = uint16_t(W.Bits);
  } else {
    E.ColorCount = uint8_t(W.Bits >= 8 ? 255 : std::min(1 << W.Bits, 255));
  }
  E.DataSize = uint32_t(W.Size);
  E.DataOffset = uint32_t(W.Offset);
  return E;
}

// The header with count 0 and room for Count entries.
void BeginFile(TIcoOut& Out, int32_t Count) {
  std::vector<uint8_t> Head(size_t(kIcoHeaderSize + int64_t(Count) * kIcoEntrySize), 0);
  PutIcoHeader(Head.data(), TIcoHeader{0, kIcoTypeIcon, uint16_t(Count)});
  Out.Put(Head.data(), int64_t(Head.size()));
}

// Rewrites the header and the directory with the images written, so that
// after a failure or an abort both list exactly those; returns to the end.
void FinishFile(TIcoOut& Out, int64_t Start, const std::vector<TIcoWritten>& Written) {
  std::vector<uint8_t> Head(size_t(kIcoHeaderSize + int64_t(Written.size()) * kIcoEntrySize), 0);
  PutIcoHeader(Head.data(), TIcoHeader{0, kIcoTypeIcon, uint16_t(Written.size())});
  for (size_t i = 0; i < Written.size(); ++i)
    PutIcoEntry(Head.data() + kIcoHeaderSize + i * kIcoEntrySize, DirectoryEntry(Written[i]));
  const int64_t End = Out.Stream.Position();
  Out.Stream.SetPosition(Start);
  // The header is rewritten even after a failed write, as far as the stream takes it.
  const bool WasFailed = Out.Failed;
  Out.Failed = false;
  Out.Put(Head.data(), int64_t(Head.size()));
  Out.Failed = Out.Failed || WasFailed;
  Out.Stream.SetPosition(End);
}

// The fourth bytes of an ie32RGB image become its alpha channel.
void TakeRGBAAlpha(TIEBitmap& B) {
  if (B.PixelFormat() == ie32RGB) B.SynchronizeRGBA(false, true);
}

// Whether an ie8p image uses indices beyond 15.
bool UsesHighIndices(const TIEBitmap& B) {
  for (int y = 0; y < B.Height(); ++y) {
    const uint8_t* p = B.GetScanLine(y);
    for (int x = 0; x < B.Width(); ++x)
      if (p[x] > 15) return true;
  }
  return false;
}

// Whether an alpha plane holds a value other than 0 and 255.
bool HasPartialAlpha(const TIEBitmap& Alpha) {
  for (int y = 0; y < Alpha.Height(); ++y) {
    const uint8_t* a = Alpha.GetScanLine(y);
    for (int x = 0; x < Alpha.Width(); ++x)
      if (a[x] != 0 && a[x] != 255) return true;
  }
  return false;
}

// Brings the working bitmap to the pixel format its record is coded from:
// ie1g for 1 bit, ie8p (its own palette) or ie24RGB (a palette built here)
// for 4 and 8 bits, ie24RGB for 24 and 32 bits.
void BringToRecordFormat(TIEBitmap& B, int Bits) {
  TakeRGBAAlpha(B);
  if (Bits == 1) {
    B.SetPixelFormat(ie1g);
    return;
  }
  // A palette image keeps its palette unless 4 bits cannot hold its indices.
  const bool KeepPalette = B.PixelFormat() == ie8p && (Bits == 8 || (Bits == 4 && !UsesHighIndices(B)));
  if (!KeepPalette) B.SetPixelFormat(ie24RGB);
}

// Palette indices of the rows of an image quantized here.
class TIconIndexer {
 public:
  TIconIndexer(const TIEBitmap& B, int Bits, const TIcoStyle& Style, TIOParams& P, TRGB* Table)
      : fReserve(Style.ReserveTransparentIndex) {
    const int TableSize = 1 << Bits;
    std::vector<TRGB> Map(static_cast<size_t>(TableSize));
    const int Colors = fReserve ? TableSize - 1 : TableSize;
    fQuantizer = std::make_unique<TIEQuantizer>(B, Map.data(), Colors);
    P.SetColorMap(Map.data(), TableSize);
    const int First = fReserve ? 1 : 0;
    for (int i = 0; i < Colors; ++i) Table[First + i] = Map[size_t(i)];
  }
  // Indices of bitmap row Y (Alpha: its alpha row or null).
  void Row(const TIEBitmap& B, int Y, const uint8_t* Alpha, uint8_t* Out) const {
    const int W = B.Width();
    fQuantizer->MapRow(reinterpret_cast<const TRGB*>(B.GetScanLine(Y)), Out, W);
    if (!fReserve) return;
    for (int x = 0; x < W; ++x) Out[x] = (Alpha != nullptr && Alpha[x] < 255) ? 0 : uint8_t(Out[x] + 1);
  }

 private:
  bool fReserve;
  std::unique_ptr<TIEQuantizer> fQuantizer;
};

// The XOR row of bitmap row Y in the record's layout.
struct TXorCoder {
  const TIEBitmap& B;
  int Bits;
  const TIconIndexer* Indexer;  // 4 and 8 bits from ie24RGB
  std::vector<uint8_t> Indices;

  void Row(int Y, uint8_t* Out) {
    const int W = B.Width();
    const uint8_t* s = B.GetScanLine(Y);
    const TIEBitmap* A = B.GetAlphaChannel();
    const uint8_t* a = A != nullptr ? A->GetScanLine(Y) : nullptr;
    switch (Bits) {
      case 1:
        std::memcpy(Out, s, size_t(W + 7) / 8);
        // A pixel the AND mask makes transparent must be black, else it
        // would be drawn inverted.
        if (a != nullptr)
          for (int x = 0; x < W; ++x)
            if (a[x] < 255) IESetBit(Out, x, false);
        break;
      case 24:
        std::memcpy(Out, s, size_t(W) * 3);
        if (a != nullptr)
          for (int x = 0; x < W; ++x)
            if (a[x] < 255) std::memset(Out + 3 * x, 0, 3);
        break;
      case 32:
        for (int x = 0; x < W; ++x) {
          std::memcpy(Out + 4 * x, s + 3 * x, 3);
          Out[4 * x + 3] = a != nullptr ? a[x] : 255;
        }
        break;
      default: {
        const uint8_t* Idx = s;
        if (Indexer != nullptr) {
          Indices.resize(size_t(W));
          Indexer->Row(B, Y, a, Indices.data());
          Idx = Indices.data();
        }
        if (Bits == 8) {
          std::memcpy(Out, Idx, size_t(W));
        } else {
          // Two pixels a byte, the first in the high nibble; an odd width
          // leaves the last low nibble 0.
          for (int x = 0; x < W; ++x) Out[x >> 1] |= (x & 1) ? (Idx[x] & 0x0F) : uint8_t(Idx[x] << 4);
        }
        break;
      }
    }
  }
};

// The AND row of bitmap row Y: 1 where alpha is below 255.
void AndRow(const TIEBitmap& B, int Y, uint8_t* Out) {
  const TIEBitmap* A = B.GetAlphaChannel();
  if (A == nullptr) return;
  const uint8_t* a = A->GetScanLine(Y);
  for (int x = 0; x < B.Width(); ++x)
    if (a[x] < 255) IESetBit(Out, x, true);
}

// One bitmap record: header, colour table, XOR rows, AND rows.
bool WriteBitmapRecord(TIcoOut& Out, TIEBitmap& B, TIOParams& P, int Bits, const TIcoStyle& Style, int Index) {
  const int W = B.Width(), H = B.Height();
  const int64_t XorRowLen = IERowLength(W, Bits), AndRowLen = IERowLength(W, 1);
  const int64_t Total = kDibHeaderSize + 4 * 256 + (XorRowLen + AndRowLen) * H;
  if (int64_t(H) * 2 > std::numeric_limits<int32_t>::max() || Total > std::numeric_limits<uint32_t>::max())
    return IEFailF(Out.Progress, "ICO: image %d of %d x %d pixels is too large for an icon file", Index, W, H);
  TDibHeader D;
  D.Size = uint32_t(kDibHeaderSize);
  D.Width = W;
  D.Height = 2 * H;
  D.Planes = 1;
  D.BitCount = uint16_t(Bits);
  if (Bits <= 8)
    D.ImageSize = uint32_t(H * XorRowLen + (int64_t(W) * H) / 8);
  else if (Bits == 24 && Style.Size24IsXorRows)
    D.ImageSize = uint32_t(H * XorRowLen);
  D.XPelsPerMeter = IERoundToInt(P.DpiX() / 2.54 * 100);
  D.YPelsPerMeter = IERoundToInt(P.DpiY() / 2.54 * 100);
  uint8_t Head[kDibHeaderSize];
  PutDibHeader(Head, D);
  if (!Out.Put(Head, kDibHeaderSize)) return false;

  std::unique_ptr<TIconIndexer> Indexer;
  if (Bits <= 8) {
    const int TableSize = 1 << Bits;
    std::vector<TRGB> Table(static_cast<size_t>(TableSize));
    if (Bits == 1) {
      Table[1] = IECreateRGB(255, 255, 255);
    } else if (B.PixelFormat() == ie8p) {
      std::copy(B.GetPalette(), B.GetPalette() + TableSize, Table.begin());
    } else {
      Indexer = std::make_unique<TIconIndexer>(B, Bits, Style, P, Table.data());
    }
    std::vector<uint8_t> Bytes(size_t(TableSize) * 4, 0);
    for (int i = 0; i < TableSize; ++i) {
      Bytes[4 * i] = Table[i].b;
      Bytes[4 * i + 1] = Table[i].g;
      Bytes[4 * i + 2] = Table[i].r;
    }
    if (!Out.Put(Bytes.data(), int64_t(Bytes.size()))) return false;
  }

  TXorCoder Coder{B, Bits, Indexer.get(), {}};
  std::vector<uint8_t> Row(size_t(std::max(XorRowLen, AndRowLen)));
  for (int y = H - 1; y >= 0; --y) {
    std::fill(Row.begin(), Row.end(), 0);
    Coder.Row(y, Row.data());
    if (!Out.Put(Row.data(), XorRowLen)) return false;
  }
  for (int y = H - 1; y >= 0; --y) {
    std::fill(Row.begin(), Row.end(), 0);
    AndRow(B, y, Row.data());
    if (!Out.Put(Row.data(), AndRowLen)) return false;
  }
  return true;
}

// A PNG image, with the layout given.
bool WritePngImage(TIcoOut& Out, TIEBitmap& B, TIOParams& P, TBitsAndSamples Layout) {
  TIOParams PngParams;
  PngParams.Assign(P);
  PngParams.BitsPerSample = Layout.Bits;
  PngParams.SamplesPerPixel = Layout.Samples;
  TIEMask Mask;
  if (B.HasAlphaChannel()) B.CopyToTIEMask(Mask);
  WritePngStream(Out.Stream, B, PngParams, Out.Progress, B.HasAlphaChannel() ? &Mask : nullptr);
  return !Out.Progress.IsAborting();
}

// The loop both writers share: Write(i, Offset, Written) writes image i
// and fills its directory record; false stops the loop.
template <typename F>
void WriteImages(TStream& Stream, TProgressRec& Progress, int32_t Count, F&& Write) {
  TIcoOut Out{Stream, Progress};
  if (Count > 0xFFFF) {
    IEFailF(Progress, "ICO: %d images do not fit an icon directory (at most 65535)", Count);
    return;
  }
  Count = std::max(Count, 0);
  const int64_t Start = Stream.Position();
  BeginFile(Out, Count);
  std::vector<TIcoWritten> Written;
  const double Step = Count > 0 ? 100.0 / Count : 0.0;
  for (int32_t i = 0; i < Count && !Out.Failed; ++i) {
    if (!Progress.DoProgress(int(Step * i))) break;
    TIcoWritten W;
    W.Offset = Stream.Position() - Start;
    if (!Write(Out, i, W)) break;
    W.Size = Stream.Position() - Start - W.Offset;
    Written.push_back(W);
  }
  FinishFile(Out, Start, Written);
}

}  // namespace

void WriteIcoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIOICOSize* Sizes, const int32_t* BitCounts, int32_t Count) {
  IOParams.FreeColorMap();
  if (Bitmap.PixelFormat() == ie1g) {
    IOParams.BitsPerSample = 1;
    IOParams.SamplesPerPixel = 1;
  }
  const TResampleFilter Filter = IEGetGlobalSettings().DefaultResampleFilter;
  WriteImages(Stream, Progress, Count, [&](TIcoOut& Out, int32_t i, TIcoWritten& W) {
    W.Width = Sizes[i].cx;
    W.Height = Sizes[i].cy;
    if (W.Width < 1 || W.Height < 1)
      return IEFailF(Progress, "ICO: size %d x %d of image %d is not valid", W.Width, W.Height, i);
    if (!IECheckImage(Progress, "ICO", W.Width, W.Height, 32, -1, TIEDataCoding::Any)) return false;
    TIEBitmap Work;
    Work.AssignEx(Bitmap);
    if (Work.Width() != W.Width || Work.Height() != W.Height)
      Work.Resample(W.Width, W.Height, Work.PixelFormat() == ie1g ? rfNone : Filter);
    const TBitsAndSamples Layout =
        BitCounts[i] == 0 ? TBitsAndSamples{IOParams.BitsPerSample, IOParams.SamplesPerPixel}
                          : FromBitCount(BitCounts[i] == 15 ? 24 : BitCounts[i]);
    if (IOParams.ICO_Format == ieifPNG) {
      W.Bits = Layout.Bits * Layout.Samples;
      return WritePngImage(Out, Work, IOParams, Layout);
    }
    W.Bits = RecordBits(Layout);
    BringToRecordFormat(Work, W.Bits);
    return WriteBitmapRecord(Out, Work, IOParams, W.Bits, kSingleStyle, i);
  });
}

void WriteMultiIcoStream(TStream& Stream, const TIEImageHolder* Images, int32_t Count, TProgressRec& Progress) {
  WriteImages(Stream, Progress, Count, [&](TIcoOut& Out, int32_t i, TIcoWritten& W) {
    if (Images[i].Bitmap == nullptr || Images[i].Params == nullptr || Images[i].Bitmap->IsEmpty())
      return IEFailF(Progress, "ICO: image %d is empty", i);
    TIOParams& P = *Images[i].Params;
    TIEBitmap Work;
    Work.AssignEx(*Images[i].Bitmap);
    TakeRGBAAlpha(Work);
    TBitsAndSamples Layout{P.BitsPerSample, P.SamplesPerPixel};
    if (Work.PixelFormat() == ie1g) {
      Layout = {1, 1};
    } else {
      // Formats without a record of their own are coded from ie24RGB.
      if (Work.PixelFormat() != ie8p) Work.SetPixelFormat(ie24RGB);
      const TIEBitmap* A = Work.GetAlphaChannel();
      if (Work.PixelFormat() == ie24RGB && A != nullptr && HasPartialAlpha(*A)) Layout = {8, 4};
    }
    P.FreeColorMap();
    W.Width = Work.Width();
    W.Height = Work.Height();
    // Either side of 256 or more marks both as 0.
    if (W.Width >= 256 || W.Height >= 256) W.Width = W.Height = 256;
    W.Bits = RecordBits(Layout);
    BringToRecordFormat(Work, W.Bits);
    return WriteBitmapRecord(Out, Work, P, W.Bits, kMultiStyle, i);
  });
}
