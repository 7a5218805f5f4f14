// PCX reader and writer, DCX container.
#include "codecs/raster/pcxfilter.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "codecs/coders/ierasterio.h"
#include "codecs/coders/neurquant.h"
#include "record/ielimits.h"
#include "record/ieprogress.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"

namespace {

constexpr int64_t kHeaderSize = 128;
constexpr uint8_t kManufacturer = 10;
constexpr int64_t kPaletteSize = 768;  // 256 x red, green, blue after the data
constexpr uint8_t kPaletteMarker = 12;
// The writer leaves Xmin and Ymin at 0, so the largest side is stored as 65535, the highest 16-bit
// value.
constexpr int kMaxSide = 65536;  // Xmax and Ymax are 16-bit

// Header fields (offsets in the 128 bytes).
namespace hdr {
constexpr size_t Manufacturer = 0, Version = 1, Encoding = 2, BitsPerPixel = 3, XMin = 4, YMin = 6, XMax = 8,
                 YMax = 10, HDpi = 12, VDpi = 14, Palette16 = 16, Planes = 65, BytesPerLine = 66, PaletteInfo = 68;
}

struct TPcxHeader {
  uint8_t Manufacturer = 0, Version = 0, Encoding = 0, BitsPerPixel = 0, Planes = 0;
  uint16_t XMin = 0, YMin = 0, XMax = 0, YMax = 0, HDpi = 0, VDpi = 0, BytesPerLine = 0;
  TRGB Palette16[16];

  // Both window edges belong to the image, so 0..639 is 640 pixels wide. The 64-bit sum lets an
  // Xmax below Xmin come out as zero or less instead of wrapping, and CheckHeader relies on that.
  int64_t Width() const { return int64_t(XMax) - XMin + 1; }
  int64_t Height() const { return int64_t(YMax) - YMin + 1; }
};

// Copies the fields without judging them; h must point to all 128 bytes. Multi-byte fields are
// little-endian. CheckHeader has to accept the result before its sizes are used for decoding.
TPcxHeader ParseHeader(const uint8_t* h) {
  TPcxHeader H;
  H.Manufacturer = h[hdr::Manufacturer];
  H.Version = h[hdr::Version];
  H.Encoding = h[hdr::Encoding];
  H.BitsPerPixel = h[hdr::BitsPerPixel];
  H.XMin = IEGetLE16(h + hdr::XMin);
  H.YMin = IEGetLE16(h + hdr::YMin);
  H.XMax = IEGetLE16(h + hdr::XMax);
  H.YMax = IEGetLE16(h + hdr::YMax);
  H.HDpi = IEGetLE16(h + hdr::HDpi);
  H.VDpi = IEGetLE16(h + hdr::VDpi);
  for (int i = 0; i < 16; ++i) {
    const uint8_t* c = h + hdr::Palette16 + 3 * i;
    H.Palette16[i] = IECreateRGB(c[0], c[1], c[2]);
  }
  H.Planes = h[hdr::Planes];
  H.BytesPerLine = IEGetLE16(h + hdr::BytesPerLine);
  return H;
}

// The layouts with a decoding rule.
bool DecodableLayout(int Planes, int Bits) {
  // DecodeRow picks its branch from these same combinations and treats whatever is left over as 1
  // plane of 1 bit, so a layout added here needs a branch there too.
  return (Planes == 1 && (Bits == 1 || Bits == 4 || Bits == 8)) || (Planes == 3 && Bits == 8) ||
         (Planes == 4 && Bits == 1);
}

// Checks a parsed header; false (with the reason) when it cannot be read.
bool CheckHeader(const TPcxHeader& H, TProgressRec& Progress) {
  if (H.Manufacturer != kManufacturer)
    return IEFailF(Progress, "PCX: manufacturer byte %u is not 10; not a PCX image", unsigned(H.Manufacturer));
  if (H.Encoding > 1)
    return IEFailF(Progress, "PCX: encoding %u is not supported (0 or 1 expected)", unsigned(H.Encoding));
  if (H.BitsPerPixel > 8)
    return IEFailF(Progress, "PCX: %u bits per pixel and plane is more than 8", unsigned(H.BitsPerPixel));
  // This comes before the line length test below, which a zero or negative width would pass.
  if (H.Width() < 1 || H.Height() < 1)
    return IEFailF(Progress, "PCX: window %u..%u x %u..%u holds no pixels (Xmax below Xmin or Ymax below Ymin)",
                   unsigned(H.XMin), unsigned(H.XMax), unsigned(H.YMin), unsigned(H.YMax));
  if (!DecodableLayout(H.Planes, H.BitsPerPixel))
    return IEFailF(Progress,
                   "PCX: %u planes of %u bits are not supported (1 plane of 1, 4 or 8 bits, 3 planes of 8 bits, "
                   "4 planes of 1 bit)",
                   unsigned(H.Planes), unsigned(H.BitsPerPixel));
  // DecodeRow reads Width pixels from each plane line without further bounds checks, so the line
  // must be long enough here. For example, 5 pixels of 4 bits need 20 bits, so 3 bytes pass and 2
  // do not.
  if (int64_t(H.BytesPerLine) * 8 < H.Width() * H.BitsPerPixel)
    return IEFailF(Progress, "PCX: %u bytes per plane line cannot hold %lld pixels of %u bits",
                   unsigned(H.BytesPerLine), (long long)H.Width(), unsigned(H.BitsPerPixel));
  return true;
}

// Lines of the image data, with a run carried from one line to the next.
class TPcxLines {
public:
  // Only a reference to Data is kept, so the block reader must outlive this object.
  TPcxLines(TIEBlockReader& Data, bool Rle) : fData(Data), fRle(Rle) {}
  // Fills N bytes; false when the data end first (the rest is zero).
  bool Line(uint8_t* Out, int N);
  // Bytes of the last run not yet given out: a run that reaches past the
  // line just filled.
  int RunLeft() const { return fRunLeft; }

private:
  TIEBlockReader& fData;
  bool fRle;
  // Run state that survives between calls to Line: bytes still owed from the last run, and below
  // it the value they repeat.
  int fRunLeft = 0;
  uint8_t fRunValue = 0;
};

bool TPcxLines::Line(uint8_t* Out, int N) {
  // Each turn of the loop either hands out part of a pending run, copies a stretch of literals, or
  // reads the next run's count and value. It ends when N bytes are filled or the data run out.
  int i = 0;
  if (!fRle) {
    i = int(fData.Read(Out, size_t(N)));
  } else {
    while (i < N) {
      if (fRunLeft > 0) {
        // Only what fits in this line is taken. With 10 bytes owed and 4 free, 4 are written and 6
        // wait for the next call.
        const int n = std::min(fRunLeft, N - i);
        std::memset(Out + i, fRunValue, size_t(n));
        i += n;
        fRunLeft -= n;
        continue;
      }
      // Literal bytes straight from the block, up to the next run byte.
      const size_t Avail = fData.Available();
      if (Avail == 0) break;
      const uint8_t* p = fData.Here();
      const size_t Lim = std::min(Avail, size_t(N - i));
      size_t k = 0;
      while (k < Lim && p[k] < 0xC0) ++k;
      std::memcpy(Out + i, p, k);
      i += int(k);
      fData.Advance(k);
      // No run byte was met: either the line is full or the block is used up. The loop condition
      // and the next Available call tell which.
      if (k == Lim) continue;
      // A run: its count, then the value (perhaps in the next block).
      const int Count = p[k] & 0x3F;
      // A count byte of 0xC5 followed by 0x07 stands for five bytes of 7. A count of 0, byte 0xC0,
      // uses up its value byte too but yields nothing.
      fData.Advance(1);
      const int Value = fData.Get();
      // A count whose value is missing is dropped, and the line ends as short.
      if (Value < 0) break;
      fRunLeft = Count;
      fRunValue = uint8_t(Value);
    }
  }
  if (i == N) return true;
  // Clears the rest so that the caller does not see bytes left over from the previous row in its
  // reused buffer.
  std::memset(Out + i, 0, size_t(N - i));
  return false;
}

// Decodes one row of the bitmap from its plane lines.
void DecodeRow(const TPcxHeader& H, TPcxLines& Lines, const TRGB* Palette256, uint8_t* Lines4, uint8_t* Out,
               bool& Short) {
  // Lines4 must hold Planes * BytesPerLine bytes. Out is a row of TRGB pixels, except for 1 plane
  // of 1 bit, where it is a packed 1-bit row.
  const int W = int(H.Width());
  const int BPL = H.BytesPerLine;
  // The plane lines of a row follow one another in the data. Line is called for each plane even
  // after one came up short, so the whole buffer is defined. Short is only ever set here, not
  // cleared.
  for (int p = 0; p < H.Planes; ++p) Short |= !Lines.Line(Lines4 + size_t(p) * BPL, BPL);
  TRGB* o = reinterpret_cast<TRGB*>(Out);
  if (H.Planes == 3) {
    const uint8_t *r = Lines4, *g = Lines4 + BPL, *b = Lines4 + 2 * BPL;
    for (int x = 0; x < W; ++x) o[x] = IECreateRGB(r[x], g[x], b[x]);
  } else if (H.Planes == 4) {
    for (int x = 0; x < W; ++x) {
      int Index = 0;
      // Plane 0 supplies bit 0 of the index and plane 3 supplies bit 3. A pixel set in planes 0
      // and 2 gets index 1 + 4 = 5.
      for (int p = 0; p < 4; ++p) Index |= int(IEGetBit(Lines4 + size_t(p) * BPL, x)) << p;
      o[x] = H.Palette16[Index];
    }
  } else if (H.BitsPerPixel == 8) {
    for (int x = 0; x < W; ++x) o[x] = Palette256[Lines4[x]];
  } else if (H.BitsPerPixel == 4) {
    // The left pixel of each pair sits in the high four bits: byte 0x3A gives index 3, then index
    // 10.
    for (int x = 0; x < W; ++x) o[x] = H.Palette16[(x & 1) ? (Lines4[x / 2] & 15) : (Lines4[x / 2] >> 4)];
  } else {
    // Only the bytes that hold pixels are copied, because BytesPerLine may be larger than the
    // bitmap's row.
    std::memcpy(Out, Lines4, size_t(W + 7) / 8);
  }
}

// Offset of the end of the image data (the bytes that decode to every plane
// line), or -1 when the file ends first.
int64_t PcxDataEnd(TStream& Stream, int64_t S0, int64_t Size, const TPcxHeader& H) {
  // Total counts decoded bytes, including the padding of each line. Without run-length coding it
  // is also the stored size, so the end follows from arithmetic alone.
  const int64_t Total = H.Height() * H.Planes * int64_t(H.BytesPerLine);
  int64_t End = kHeaderSize + Total;
  if (H.Encoding == 1) {
    Stream.SetPosition(S0 + kHeaderSize);
    TIEBlockReader Data(Stream, Size - kHeaderSize);
    int64_t Decoded = 0;
    while (Decoded < Total) {
      const int C = Data.Get();
      if (C < 0) return -1;
      // The counting must follow the same rules as TPcxLines::Line: a run takes two stored bytes
      // and adds its count, which may be 0, and any other byte adds 1. A last run may overshoot
      // Total; its value byte still counts as image data.
      if (C >= 0xC0) {
        if (Data.Get() < 0) return -1;
        Decoded += C & 0x3F;
      } else {
        ++Decoded;
      }
    }
    End = kHeaderSize + Data.Consumed();
  }
  return End <= Size ? End : -1;
}

// Offset (from the image's start) of the 256-colour palette's marker, which
// 768 bytes of palette follow: right after the image data, where writers put
// it (also in a file padded after its palette, as serial transfers pad), or
// else 769 bytes before the end; -1 when neither place holds the marker.
int64_t FindPaletteMarker(TStream& Stream, int64_t S0, int64_t Size, const TPcxHeader& H) {
  // True only when the marker and all 768 palette bytes after it lie inside the image. Both this
  // test and PcxDataEnd move the stream, so the caller has to set the position again afterwards.
  auto MarkerAt = [&](int64_t At) {
    if (At < kHeaderSize || At + 1 + kPaletteSize > Size) return false;
    Stream.SetPosition(S0 + At);
    uint8_t B = 0;
    return Stream.Read(&B, 1) == 1 && B == kPaletteMarker;
  };
  const int64_t Written = Size - kPaletteSize - 1;
  const int64_t End = PcxDataEnd(Stream, S0, Size, H);
  if (End >= 0 && MarkerAt(End)) return End;
  return MarkerAt(Written) ? Written : -1;
}

void SetPcxParams(const TPcxHeader& H, const TRGB* Palette256, TIOParams& IOParams) {
  IESetImageParams(IOParams, int32_t(H.Width()), int32_t(H.Height()));
  int32_t DpiX = H.HDpi, DpiY = H.VDpi;
  // Some writers store the image size or nothing as resolution.
  if (DpiX == 0 || DpiY == 0 || DpiX == H.Width() || DpiX == H.Height()) {
    DpiX = IOParams.DpiX();
    DpiY = IOParams.DpiY();
  }
  IOParams.SetDpiX(DpiX);
  IOParams.SetDpiY(DpiY);
  IOParams.BitsPerSample = H.BitsPerPixel;
  IOParams.SamplesPerPixel = H.Planes;
  IOParams.PCX_Version = H.Version;
  if (H.Planes == 1 && H.BitsPerPixel == 8) {
    IOParams.SetColorMap(Palette256, 256);
  } else if (H.Planes == 4) {
    IOParams.SetColorMap(H.Palette16, 16);
    // Four 1-bit planes are reported as one 4-bit sample. Writing with these parameters then
    // selects the 4-bit layout, whereas 1 bit per sample would make WritePcxStream reduce the
    // image to two colours.
    IOParams.BitsPerSample = 4;
    IOParams.SamplesPerPixel = 1;
  } else if (H.Planes == 1) {
    // Gives 2 entries for 1-bit images and 16 for 4-bit ones.
    IOParams.SetColorMap(H.Palette16, 1 << H.BitsPerPixel);
  } else {
    // A colour map left from an image loaded earlier must not stay attached to a 24-bit one.
    IOParams.FreeColorMap();
  }
}

// ---------------------------------------------------------------------------
// Writer

struct TPcxWrite {
  // Bits per stored pixel: 1, 4, 8 or 24. WritePcxStream sets it before PrepareWrite, and the
  // other fields are derived from it.
  int Kind = 0;
  int Bits = 0, Planes = 0, BytesPerLine = 0;
  // Points either to the caller's bitmap or to the converted copy that Holder owns, so it is valid
  // only while both exist.
  const TIEBitmap* Src = nullptr;
  std::unique_ptr<TIEBitmap> Holder;
  TRGB Palette16[16] = {};
  std::vector<TRGB> Palette256;
  std::unique_ptr<TIEQuantizer> Quantizer;
};

// Chooses the stored layout and prepares the rows and palettes it needs.
void PrepareWrite(TPcxWrite& O, TIEBitmap& Bitmap) {
  const int W = Bitmap.Width();
  if (O.Kind == 1) {
    O.Bits = O.Planes = 1;
    O.BytesPerLine = (W + 7) / 8;
    // Default palette of a 1-bit image: entry 0 stays black and entry 1 becomes white.
    O.Palette16[1] = IECreateRGB(255, 255, 255);
    O.Src = &Bitmap;
    if (Bitmap.PixelFormat() != ie1g) {
      TRGB Two[2];
      // The image's own two colours are tried first and go into the palette. When that yields no
      // bitmap, the image is reduced to ie1g and the black and white entries stay.
      O.Holder = IEMakeTwoColorBitmap(Bitmap, Two);
      if (O.Holder) {
        O.Palette16[0] = Two[0];
        O.Palette16[1] = Two[1];
        O.Src = O.Holder.get();
      } else {
        O.Src = &IEBitmapAs(Bitmap, ie1g, O.Holder);
      }
    }
  } else {
    // The quantizer and RowLines work on TRGB pixels, so the other kinds all start from a 24-bit
    // source.
    O.Src = &IEBitmapAs(Bitmap, ie24RGB, O.Holder);
    O.Bits = O.Kind == 4 ? 4 : 8;
    O.Planes = O.Kind == 24 ? 3 : 1;
    O.BytesPerLine = O.Kind == 4 ? (W + 1) / 2 : W;
    if (O.Kind == 4) O.Quantizer = std::make_unique<TIEQuantizer>(*O.Src, O.Palette16, 16);
    if (O.Kind == 8) {
      // The palette gets its full 256 entries before the quantizer receives the pointer, and
      // WritePcxStream later stores all 256 whatever number of colours the image uses.
      O.Palette256.assign(256, TRGB{});
      O.Quantizer = std::make_unique<TIEQuantizer>(*O.Src, O.Palette256.data(), 256);
    }
  }
  // Line lengths are rounded up to an even count. At 5 pixels of 4 bits, (5 + 1) / 2 = 3 bytes
  // become 4.
  O.BytesPerLine += O.BytesPerLine & 1;
}

void BuildHeader(const TPcxWrite& O, const TIOParams& P, int W, int H, uint8_t* h) {
  // Clearing the block also sets Xmin and Ymin to 0, which is why Xmax and Ymax below are simply
  // the size less 1.
  std::memset(h, 0, kHeaderSize);
  h[hdr::Manufacturer] = kManufacturer;
  h[hdr::Version] = uint8_t(P.PCX_Version);
  // This must agree with the flag WritePcxStream passes to WriteRows, or the rows would be decoded
  // by the wrong rule.
  h[hdr::Encoding] = P.PCX_Compression == ioPCX_UNCOMPRESSED ? 0 : 1;
  h[hdr::BitsPerPixel] = uint8_t(O.Bits);
  IEPutLE16(h + hdr::XMax, uint16_t(W - 1));
  IEPutLE16(h + hdr::YMax, uint16_t(H - 1));
  // Values outside 16 bits are limited instead of wrapping, so 70000 is stored as 65535.
  IEPutLE16(h + hdr::HDpi, uint16_t(std::clamp(P.DpiX(), 0, 65535)));
  IEPutLE16(h + hdr::VDpi, uint16_t(std::clamp(P.DpiY(), 0, 65535)));
  // The header has room for 16 colours only; the 256-colour palette is written after the image
  // data.
  if (O.Kind == 1 || O.Kind == 4)
    for (int i = 0; i < 16; ++i) {
      uint8_t* c = h + hdr::Palette16 + 3 * i;
      c[0] = O.Palette16[i].r;
      c[1] = O.Palette16[i].g;
      c[2] = O.Palette16[i].b;
    }
  h[hdr::Planes] = uint8_t(O.Planes);
  IEPutLE16(h + hdr::BytesPerLine, uint16_t(O.BytesPerLine));
  IEPutLE16(h + hdr::PaletteInfo, O.Kind == 24 ? 0 : 1);
}

// The plane lines of row y, each BytesPerLine bytes (zero after the line's
// own bytes); Own receives the count of the line's own bytes.
void RowLines(const TPcxWrite& O, int y, uint8_t* Lines, uint8_t* Indices, int& Own) {
  const int W = O.Src->Width(), BPL = O.BytesPerLine;
  const uint8_t* s = O.Src->GetScanLine(y);
  const TRGB* c = reinterpret_cast<const TRGB*>(s);
  // The 4-bit case below combines pixels with OR and needs zeroed bytes, and the padding byte of
  // each line must be zero as well.
  std::memset(Lines, 0, size_t(BPL) * O.Planes);
  switch (O.Kind) {
    case 1:
      Own = (W + 7) / 8;
      std::memcpy(Lines, s, size_t(Own));
      break;
    case 4:
      Own = (W + 1) / 2;
      O.Quantizer->MapRow(c, Indices, W);
      // Two indices share a byte with the left one on top: 3 and 10 become 0x3A.
      for (int x = 0; x < W; ++x) Lines[x / 2] |= uint8_t((x & 1) ? Indices[x] : Indices[x] << 4);
      break;
    case 8:
      Own = W;
      // One index fills one byte, so the quantizer writes into the line directly and Indices stays
      // unused.
      O.Quantizer->MapRow(c, Lines, W);
      break;
    default:
      Own = W;
      for (int x = 0; x < W; ++x) {
        // The planes lie BPL bytes apart, not W, so that padding at the end of one plane is kept
        // clear of the next.
        Lines[x] = c[x].r;
        Lines[BPL + x] = c[x].g;
        Lines[2 * BPL + x] = c[x].b;
      }
  }
}

void WriteRows(const TPcxWrite& O, bool Rle, TIECheckedWriter& Out, TProgressRec& Progress) {
  const int W = O.Src->Width(), H = O.Src->Height(), BPL = O.BytesPerLine;
  std::vector<uint8_t> Lines(size_t(BPL) * O.Planes), Indices(static_cast<size_t>(W)), Packets;
  int Last = -1;
  for (int y = 0; y < H && !Out.Failed(); ++y) {
    // A false result ends the writing between two rows, leaving the image data incomplete.
    if (!IEProgressIfChanged(Progress, IEPercent(y, H), Last)) return;
    int Own = 0;
    RowLines(O, y, Lines.data(), Indices.data(), Own);
    if (!Rle) {
      Out.Put(Lines.data(), int64_t(Lines.size()));
      continue;
    }
    Packets.clear();
    // Each plane line is encoded on its own, so no run crosses a plane or a row. ReadPcxStream
    // warns about runs that do cross into the next row.
    for (int p = 0; p < O.Planes; ++p) {
      PcxEncodeRleLine(Lines.data() + size_t(p) * BPL, Own, Packets);
      // A line of an odd count fills the even line length with a literal 0.
      if (Own < BPL) Packets.push_back(0);
    }
    Out.Put(Packets.data(), int64_t(Packets.size()));
  }
}

// ---------------------------------------------------------------------------
// DCX

constexpr uint32_t kDcxMagic = 987654321;
constexpr int kDcxMaxPages = 1024;

// Reads the page table at the stream's position (restored afterwards).
// CheckAll: the magic must match and every offset lie inside the stream;
// otherwise the offsets are only counted. Reason: why the check failed.
bool LoadDcxTable(TStream& Stream, bool CheckAll, std::vector<int64_t>& Offsets, std::string& Reason) {
  const int64_t Pos = Stream.Position();
  const int64_t Avail = std::max<int64_t>(0, Stream.Size() - Pos);
  // Room for the magic and 1024 offsets. The ending 0 of a full table is not needed, since the
  // loop below stops at that count.
  TIEByteReader R = TIEByteReader::FromStream(Stream, 4 * (kDcxMaxPages + 1));
  // Restored before anything is checked, so every return below leaves the stream where it was.
  Stream.SetPosition(Pos);
  const uint32_t Magic = R.U32LE();
  if (CheckAll && (R.Failed() || Magic != kDcxMagic)) {
    Reason = IEFormat("DCX: magic number %u is not 987654321; not a DCX file", unsigned(Magic));
    return false;
  }
  Offsets.clear();
  while (int(Offsets.size()) < kDcxMaxPages) {
    const uint32_t Offset = R.U32LE();
    if (R.Failed()) {
      Reason = IEFormat("DCX: the page table runs past the end of the file after %zu pages", Offsets.size());
      return !CheckAll;
    }
    if (Offset == 0) break;
    // Offsets count from the start of the table, not of the stream, and so are compared with the
    // bytes from there on.
    if (CheckAll && Offset >= Avail) {
      Reason = IEFormat("DCX: page %zu starts at offset %u, beyond the file's %lld bytes", Offsets.size() + 1,
                        unsigned(Offset), (long long)Avail);
      return false;
    }
    Offsets.push_back(Offset);
  }
  return true;
}

// Bytes of page Index: up to the next larger page offset, or to End.
int64_t DcxPageSize(const std::vector<int64_t>& Offsets, size_t Index, int64_t End) {
  // The table need not be in ascending order, so the nearest larger offset is searched. With
  // offsets 12, 500 and 300 and an end of 900, the pages hold 288, 400 and 200 bytes. Entries with
  // equal offsets get the same size, not zero.
  int64_t Next = End;
  for (int64_t o : Offsets)
    if (o > Offsets[Index] && o < Next) Next = o;
  return Next - Offsets[Index];
}

// Builds the container with the new page at Index into Mem; false when the
// page failed to write (the reason is in the record).
bool BuildDcx(TStream& Stream, int64_t Base, const std::vector<int64_t>& Old, int Index, TIEBitmap& Bitmap,
              TIOParams& IOParams, TProgressRec& Progress, TMemoryStream& Mem) {
  const int Count = int(Old.size());
  const int64_t End = Stream.Size() - Base;
  // The magic, the offsets of Count + 1 pages and the ending 0.
  std::vector<uint8_t> Table(4 + 4 * size_t(Count + 2), 0);
  IEPutLE32(Table.data(), kDcxMagic);
  // The table is written with zero offsets to reserve its space; the real ones are filled in once
  // all the pages are placed. For 2 old pages it takes 4 + 4 * 4 = 20 bytes.
  Mem.Write(Table.data(), int64_t(Table.size()));
  std::vector<int64_t> Offsets;
  std::vector<uint8_t> Page;
  // One turn more than there are old pages, so that Index equal to Count puts the new page last.
  // For a smaller Index the new page goes in before the old page of that number, and no old page
  // is replaced.
  for (int p = 0; p <= Count; ++p) {
    if (p == Index) {
      Offsets.push_back(Mem.Position());
      WritePcxStream(Mem, Bitmap, IOParams, Progress);
      if (Progress.IsAborting()) return false;
    }
    if (p == Count) break;
    Offsets.push_back(Mem.Position());
    // Old pages are copied as stored bytes, without decoding, so they lose no quality and keep
    // their layout.
    Page.resize(size_t(DcxPageSize(Old, size_t(p), End)));
    Stream.SetPosition(Base + Old[size_t(p)]);
    Stream.ReadBuffer(Page.data(), int64_t(Page.size()));
    Mem.Write(Page.data(), int64_t(Page.size()));
  }
  // The buffer's address is taken after the last write, when it no longer grows. Mem starts with
  // the magic, so its positions are already offsets from the container's start.
  for (size_t i = 0; i < Offsets.size(); ++i) IEPutLE32(Mem.Memory() + 4 + 4 * i, uint32_t(Offsets[i]));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

void ReadPcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, int64_t Size, TProgressRec& Progress,
                   bool Preview) {
  const int64_t S0 = Stream.Position();
  const int64_t Avail = std::max<int64_t>(0, Stream.Size() - S0);
  // A size of zero or less, or one beyond the stream's end, means everything from the current
  // position on.
  if (Size < 1 || Size > Avail) Size = Avail;
  TIEByteReader HR = TIEByteReader::FromStream(Stream, std::min(Size, kHeaderSize));
  const uint8_t* h = HR.Span(kHeaderSize);
  if (h == nullptr) {
    IEFailF(Progress, "PCX: the image holds %lld bytes, less than the 128-byte header", (long long)Size);
    return;
  }
  const TPcxHeader H = ParseHeader(h);
  if (!CheckHeader(H, Progress)) return;

  // The 256-colour palette follows its marker after the image data; the
  // data end before it.
  int64_t DataBytes = Size - kHeaderSize;
  TRGB Palette256[256];
  // Grey levels stand in when no palette can be read; a palette that is found overwrites them.
  for (int i = 0; i < 256; ++i) Palette256[i] = IECreateRGB(uint8_t(i), uint8_t(i), uint8_t(i));
  if (H.Planes == 1 && H.BitsPerPixel == 8) {
    // The marker and its palette take 769 bytes; with fewer left after the header there is no
    // place to look.
    if (DataBytes >= kPaletteSize + 1) {
      int64_t Marker = FindPaletteMarker(Stream, S0, Size, H);
      if (Marker < 0) {
        Marker = Size - kPaletteSize - 1;
        IEWarnF(Progress,
                "PCX: the 256-colour palette has no marker (12) after the image data nor %lld bytes before the "
                "end; the last %lld bytes are taken as the palette",
                (long long)(kPaletteSize + 1), (long long)kPaletteSize);
      }
      // The data are cut off at the marker, so that damaged runs cannot take palette bytes for
      // pixels.
      DataBytes = Marker - kHeaderSize;
      Stream.SetPosition(S0 + Marker + 1);
      TIEByteReader PR = TIEByteReader::FromStream(Stream, kPaletteSize);
      const uint8_t* pal = PR.Span(kPaletteSize);
      for (int i = 0; pal != nullptr && i < 256; ++i)
        Palette256[i] = IECreateRGB(pal[3 * i], pal[3 * i + 1], pal[3 * i + 2]);
    } else {
      IEWarnEnd(Progress, "PCX: no room for the 256-colour palette after the image data; grey levels are shown");
    }
  }
  SetPcxParams(H, Palette256, IOParams);

  const TIEDataCoding Coding = H.Encoding == 1 ? TIEDataCoding::RLE : TIEDataCoding::Uncompressed;
  const bool OneBit = H.Planes == 1 && H.BitsPerPixel == 1;
  // The first call compares the stored bits per pixel with the data at hand. The second concerns
  // the bitmap to be allocated, where every layout but the 1-bit one grows to 24 bits per pixel.
  if (!IECheckImage(Progress, "PCX", H.Width(), H.Height(), int64_t(H.Planes) * H.BitsPerPixel, DataBytes, Coding) ||
      !IECheckImage(Progress, "PCX", H.Width(), H.Height(), OneBit ? 1 : 24, -1, Coding))
    return;
  if (Preview) return;

  const int W = int(H.Width()), Ht = int(H.Height());
  if (!Bitmap.Allocate(W, Ht, OneBit ? ie1g : ie24RGB)) {
    IEFailF(Progress, "PCX: no memory for an image of %d x %d pixels", W, Ht);
    return;
  }
  // The palette search has moved the stream, so the image data are addressed from the image's
  // start again.
  Stream.SetPosition(S0 + kHeaderSize);
  TIEBlockReader Data(Stream, DataBytes);
  TPcxLines Lines(Data, H.Encoding == 1);
  std::vector<uint8_t> PlaneLines(size_t(H.BytesPerLine) * H.Planes);
  bool Short = false;
  // Crossed keeps the first row whose last run spilled into the next, so that one warning is given
  // and not one for each row.
  int Last = -1, Crossed = -1;
  for (int y = 0; y < Ht && !Short; ++y) {
    if (!IEProgressIfChanged(Progress, IEPercent(y, Ht), Last)) return;
    DecodeRow(H, Lines, Palette256, PlaneLines.data(), Bitmap.GetScanLine(y), Short);
    if (Short)
      IEWarnEndF(Progress, "PCX: image data end in row %d of %d; the rest of the image stays black", y + 1, Ht);
    else if (Crossed < 0 && y + 1 < Ht && Lines.RunLeft() > 0)
      Crossed = y;
  }
  // The early end has already been reported, so the warnings about damaged runs are left out.
  if (Short) return;
  // Every row's runs end with the row: a run carried into the next row, or
  // past the last one, comes from damaged data, and the rows after it are
  // shifted (they are decoded as one stream, as some readers do).
  if (Crossed >= 0)
    IEWarnF(Progress, "PCX: a run reaches past the end of row %d of %d into the next row; the rows after it are "
            "likely shifted", Crossed + 1, Ht);
  if (Lines.RunLeft() > 0)
    IEWarnF(Progress, "PCX: run-length data run %d byte%s past the picture's end (row %d of %d); the image data are "
            "likely damaged", Lines.RunLeft(), Lines.RunLeft() == 1 ? "" : "s", Ht, Ht);
}

void PcxEncodeRleLine(const uint8_t* Line, int Count, std::vector<uint8_t>& Out) {
  // Equal bytes are gathered into runs of at most 63, the most a 6-bit count can hold: 100 equal
  // bytes become a run of 63 and one of 37. A Count of 0 adds nothing.
  int i = 0;
  while (i < Count) {
    const uint8_t v = Line[i];
    int Run = 1;
    while (i + Run < Count && Run < 63 && Line[i + Run] == v) ++Run;
    // A single byte below 0xC0 is stored as it is. From 0xC0 on it would be read as a count, so it
    // gets a run of 1: 0xC8 becomes 0xC1 0xC8, while 5 5 5 becomes 0xC3 0x05.
    if (Run > 1 || v >= 0xC0) Out.push_back(uint8_t(0xC0 | Run));
    Out.push_back(v);
    i += Run;
  }
}

void WritePcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  const int W = Bitmap.Width(), H = Bitmap.Height();
  if (Bitmap.IsEmpty() || W > kMaxSide || H > kMaxSide) {
    IEFailF(Progress, "PCX: image of %d x %d pixels cannot be stored (sides 1 to 65536)", W, H);
    return;
  }
  // PCX rows here carry no fourth sample, so 4 x 8 bits are stored as 3 x 8. The caller's
  // parameters are changed too.
  if (IOParams.SamplesPerPixel > 3) IOParams.SamplesPerPixel = 3;
  TPcxWrite O;
  // One bit per sample selects the 1-bit layout whatever the number of samples. Otherwise the
  // product decides: 8 x 3 gives 24, while 8 x 2 gives 16 and is refused below.
  O.Kind = IOParams.BitsPerSample == 1 ? 1 : IOParams.BitsPerSample * IOParams.SamplesPerPixel;
  if (O.Kind != 1 && O.Kind != 4 && O.Kind != 8 && O.Kind != 24) {
    IEFailF(Progress, "PCX: %d bits per sample with %d samples per pixel cannot be stored (1, 4, 8 or 8 x 3 bits)",
            IOParams.BitsPerSample, IOParams.SamplesPerPixel);
    return;
  }
  PrepareWrite(O, Bitmap);
  uint8_t Header[kHeaderSize];
  BuildHeader(O, IOParams, W, H, Header);
  TIECheckedWriter Out(Stream, Progress, "PCX");
  Out.Put(Header, kHeaderSize);
  WriteRows(O, IOParams.PCX_Compression != ioPCX_UNCOMPRESSED, Out, Progress);
  // Only 8-bit images have a palette behind the data. It follows the last row directly, the first
  // place FindPaletteMarker looks.
  if (O.Kind != 8 || Progress.IsAborting()) return;
  uint8_t Pal[1 + kPaletteSize];
  Pal[0] = kPaletteMarker;
  for (int i = 0; i < 256; ++i) {
    Pal[1 + 3 * i] = O.Palette256[size_t(i)].r;
    Pal[2 + 3 * i] = O.Palette256[size_t(i)].g;
    Pal[3 + 3 * i] = O.Palette256[size_t(i)].b;
  }
  Out.Put(Pal, sizeof Pal);
}

bool IsDcxStream(TStream& Stream) {
  std::vector<int64_t> Offsets;
  std::string Reason;
  // A table with the right magic and no pages passes here, though ReadDcxStream refuses to load
  // from it.
  return LoadDcxTable(Stream, true, Offsets, Reason);
}

int32_t DcxImageCount(TStream& Stream) {
  std::vector<int64_t> Offsets;
  std::string Reason;
  // With checks off, the magic is not compared and a cut-off table still gives the offsets read so
  // far. The count therefore means something only for a stream known to be DCX.
  LoadDcxTable(Stream, false, Offsets, Reason);
  return int32_t(Offsets.size());
}

void ReadDcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool Preview) {
  const int64_t Base = Stream.Position();
  std::vector<int64_t> Offsets;
  std::string Reason;
  if (!LoadDcxTable(Stream, true, Offsets, Reason)) {
    IEFail(Progress, Reason);
    return;
  }
  if (Offsets.empty()) {
    IEFail(Progress, "DCX: the page table lists no pages");
    return;
  }
  const int Count = int(Offsets.size());
  // An index out of range selects the nearest page, so 7 in a file of 3 pages loads page 2, and
  // the index used is stored back.
  const int Index = std::clamp(IOParams.DCX_ImageIndex(), 0, Count - 1);
  IOParams.SetImageIndex(Index);
  Stream.SetPosition(Base + Offsets[size_t(Index)]);
  ReadPcxStream(Stream, Bitmap, IOParams, DcxPageSize(Offsets, size_t(Index), Stream.Size() - Base), Progress,
                Preview);
  // Set after the page is read and also when that read failed, so the caller learns the page count
  // either way.
  IOParams.SetImageCount(Count);
}

void WriteDcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  const int64_t Base = Stream.Position();
  const int64_t OldSize = Stream.Size() - Base;
  std::vector<int64_t> Old;
  std::string Reason;
  if (OldSize > 0 && !LoadDcxTable(Stream, true, Old, Reason)) {
    IEFail(Progress, Reason);
    return;
  }
  const int Count = int(Old.size());
  // An empty stream always becomes a one-page DCX (a new file), whatever
  // page index a former load left in the parameters.
  const int Index = OldSize > 0 ? IOParams.DCX_ImageIndex() : 0;
  // Index equal to Count is allowed and appends; a smaller one inserts before that page.
  if (Index < 0 || Index > Count) {
    IEFailF(Progress, "DCX: page index %d is outside 0..%d (the file has %d pages)", Index, Count, Count);
    return;
  }
  if (Count >= kDcxMaxPages) {
    IEFailF(Progress, "DCX: the file already holds %d pages, the most a DCX file can list", kDcxMaxPages);
    return;
  }
  TMemoryStream Mem;
  // The new container is completed in memory first, because the old pages are still read from the
  // stream it will overwrite. If a page fails, the stream's contents are untouched.
  if (!BuildDcx(Stream, Base, Old, Index, Bitmap, IOParams, Progress, Mem)) {
    Stream.SetPosition(Base);
    return;
  }
  Stream.SetPosition(Base);
  TIECheckedWriter Out(Stream, Progress, "DCX");
  if (!Out.Put(Mem.Memory(), Mem.Size()) || !Out.Flush()) return;
  // The result can be smaller than the old file, since bytes that belong to no page, such as spare
  // room after the old table, are not copied. The leftover tail is cut off.
  if (OldSize > Mem.Size()) {
    try {
      Stream.SetSize(Base + Mem.Size());
    } catch (const Exception& E) {
      IEFailF(Progress, "DCX: the rewritten file could not be shortened: %s", E.Message.c_str());
    }
  }
}

bool DcxAppendPage(TStream& Stream, TDcxAppender& Appender, TIEBitmap& Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress) {
  if (Appender.Pages < 1 || Appender.Pages > kDcxMaxPages)
    return IEFailF(Progress, "DCX: %d pages were asked; a DCX file lists 1 to %d", Appender.Pages, kDcxMaxPages);
  if (Appender.Written >= Appender.Pages)
    return IEFailF(Progress, "DCX: page %d is beyond the %d pages the table was made for", Appender.Written + 1,
                   Appender.Pages);
  // The magic, one offset per page and the ending 0.
  const int64_t TableSize = 4 + 4 * (int64_t(Appender.Pages) + 1);
  // The first call reserves a table for all the pages, 4 + 4 * 4 = 20 bytes for three. Its offsets
  // start as 0, which ends a page table, so a file left unfinished lists just the pages completed
  // so far.
  if (Appender.Written == 0) {
    std::vector<uint8_t> Table(size_t(TableSize), 0);
    IEPutLE32(Table.data(), kDcxMagic);
    Stream.SetPosition(Appender.Start);
    TIECheckedWriter Out(Stream, Progress, "DCX");
    if (!Out.Put(Table.data(), TableSize) || !Out.Flush()) return false;
    Appender.End = Appender.Start + TableSize;
  }
  const int64_t PageAt = Appender.End;
  if (PageAt - Appender.Start > int64_t(UINT32_MAX))
    return IEFailF(Progress, "DCX: page %d would start beyond the 4 GB an offset can give", Appender.Written + 1);
  // The page is written before its table entry. If it fails, the entry stays 0 and Written and End
  // are unchanged, so a further call starts at the same place.
  Stream.SetPosition(PageAt);
  WritePcxStream(Stream, Bitmap, IOParams, Progress);
  if (Progress.IsAborting()) return false;
  const int64_t End = Stream.Position();
  uint8_t Offset[4];
  IEPutLE32(Offset, uint32_t(PageAt - Appender.Start));
  // Entry 0 lies right after the 4 bytes of the magic, and each entry takes 4 bytes.
  Stream.SetPosition(Appender.Start + 4 + 4 * int64_t(Appender.Written));
  TIECheckedWriter Out(Stream, Progress, "DCX");
  if (!Out.Put(Offset, 4) || !Out.Flush()) return false;
  // The stream is left behind the new page, not inside the table, and End tells the next call
  // where to go on.
  Stream.SetPosition(End);
  Appender.End = End;
  ++Appender.Written;
  return true;
}
