// TGA reader and writer.
#include "codecs/raster/ietgafil.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "codecs/coders/ierasterio.h"
#include "codecs/coders/neurquant.h"
#include "record/ielimits.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"

namespace {

constexpr size_t kHeaderSize = 18;
constexpr size_t kFooterSize = 26;
constexpr size_t kExtensionSize = 495;
constexpr char kSignature[] = "TRUEVISION-XFILE.";
constexpr int kMaxSide = 65535;

// Image types.
enum : uint8_t {
  tgaMapped = 1,
  tgaTrueColor = 2,
  tgaGray = 3,
  tgaRleMapped = 9,
  tgaRleTrueColor = 10,
  tgaRleGray = 11
};
// Descriptor bits.
constexpr uint8_t kDescRightToLeft = 0x10;
constexpr uint8_t kDescTopDown = 0x20;

// Fields of the extension area (offsets within its 495 bytes).
namespace ext {
constexpr size_t Size = 0, Author = 2, DateTime = 367, JobName = 379, KeyColor = 470, AspectNum = 474,
                 AspectDen = 476, GammaNum = 478, GammaDen = 480, ColorCorrection = 482, PostageStamp = 486,
                 ScanLines = 490, Attributes = 494;
constexpr size_t TextField = 41;  // author and job name, zero included
}  // namespace ext
// Fields of the footer.
namespace foot {
constexpr size_t ExtensionOffset = 0, DeveloperOffset = 4, Signature = 8;
}
// Attributes type 3: the alpha bytes are real alpha.
constexpr uint8_t kAttributesAlpha = 3;

struct TTgaHeader {
  uint8_t IdLength = 0, ColorMapType = 0, ImageType = 0;
  uint16_t MapFirst = 0, MapLength = 0;
  uint8_t MapEntrySize = 0;
  uint16_t XOrigin = 0, YOrigin = 0, Width = 0, Height = 0;
  uint8_t Depth = 0, Descriptor = 0;

  bool Rle() const { return ImageType >= tgaRleMapped; }
  bool Gray() const { return ImageType == tgaGray || ImageType == tgaRleGray; }
  // 16-bit grey pixels are a grey byte and an alpha byte.
  bool GrayAlpha() const { return Gray() && Depth == 16; }
  int MapEntryBytes() const { return (MapEntrySize + 7) / 8; }
  // Bytes of the colour map in the file.
  size_t MapBytes() const { return ColorMapType == 1 ? size_t(MapLength) * size_t(MapEntryBytes()) : 0; }
};

bool ValidImageType(uint8_t t) {
  return t == tgaMapped || t == tgaTrueColor || t == tgaGray || t == tgaRleMapped || t == tgaRleTrueColor ||
         t == tgaRleGray;
}
bool ValidDepth(uint8_t d) { return d == 1 || d == 4 || d == 8 || d == 16 || d == 24 || d == 32; }

TTgaHeader ParseHeader(TIEByteReader& R) {
  TTgaHeader H;
  H.IdLength = R.U8();
  H.ColorMapType = R.U8();
  H.ImageType = R.U8();
  H.MapFirst = R.U16LE();
  H.MapLength = R.U16LE();
  H.MapEntrySize = R.U8();
  H.XOrigin = R.U16LE();
  H.YOrigin = R.U16LE();
  H.Width = R.U16LE();
  H.Height = R.U16LE();
  H.Depth = R.U8();
  H.Descriptor = R.U8();
  return H;
}

// Text of a fixed field up to its first zero byte.
std::string FieldText(const uint8_t* p, size_t n) {
  const void* z = std::memchr(p, 0, n);
  return std::string(reinterpret_cast<const char*>(p), z ? size_t(static_cast<const uint8_t*>(z) - p) : n);
}

// A 15/16-bit colour word: red in bits 10..14, green 5..9, blue 0..4, each
// taken times 8 (31 gives 248).
TRGB Color16(uint16_t v) {
  return IECreateRGB(uint8_t(((v >> 10) & 31) * 8), uint8_t(((v >> 5) & 31) * 8), uint8_t((v & 31) * 8));
}

const std::chrono::sys_days kDateEpoch{std::chrono::year{1899} / std::chrono::December / std::chrono::day{30}};

// The extension's date and time as a TDateTime; false for a date the
// calendar rejects or fields out of range.
bool EncodeTgaDate(const uint16_t F[6], TDateTime& Out) {
  const int Month = F[0], Day = F[1], Year = F[2], Hour = F[3], Minute = F[4], Second = F[5];
  if (Month == 0 || Day == 0 || Year == 0 || Year >= 2500 || Month >= 13 || Day >= 32 || Hour >= 24 || Minute >= 60 ||
      Second >= 60)
    return false;
  using namespace std::chrono;
  const year_month_day Ymd{year{Year}, month{unsigned(Month)}, day{unsigned(Day)}};
  if (!Ymd.ok()) return false;
  Out = double((sys_days(Ymd) - kDateEpoch).count()) + (Hour * 3600 + Minute * 60 + Second) / 86400.0;
  return true;
}

// A TDateTime as month, day, year, hour, minute, second; all zero when the
// value is not a date the 16-bit fields can hold.
void DecodeTgaDate(TDateTime Value, uint16_t F[6]) {
  std::fill(F, F + 6, uint16_t(0));
  // Days of 1 January 1 and 31 December 9999.
  if (!(Value >= -693593.0 && Value < 2958466.0)) return;
  using namespace std::chrono;
  const double Whole = std::floor(Value);
  const year_month_day Ymd{kDateEpoch + days{int64_t(Whole)}};
  const int64_t Secs = std::min<int64_t>(std::llround((Value - Whole) * 86400.0), 86399);
  F[0] = uint16_t(unsigned(Ymd.month()));
  F[1] = uint16_t(unsigned(Ymd.day()));
  F[2] = uint16_t(int(Ymd.year()));
  F[3] = uint16_t(Secs / 3600);
  F[4] = uint16_t(Secs / 60 % 60);
  F[5] = uint16_t(Secs % 60);
}

// ---------------------------------------------------------------------------
// Reader

// The work state of one read.
struct TTgaRead {
  TTgaHeader H;
  TRGB Palette[256];
  uint8_t PaletteAlpha[256];
  bool PaletteHasAlpha = false;
  bool HasMap = false;
  // The first pixel index outside the file's colour map (-1 for none).
  mutable int BadIndex = -1;
  int64_t Start = 0;      // stream position of the TGA data
  int64_t TailStart = 0;  // the footer, or the end of the data; from Start
  int64_t ExtOffset = 0;  // the extension area read, 0 when none; from Start
  int64_t DataStart = 0;  // the pixel data and the end of their room; from Start
  int64_t DataLimit = 0;
  bool HasFooter = false;
  // Offsets (from Start) of the parts the footer and the extension area
  // name: the developer directory, the colour-correction table, the postage
  // stamp and the scan-line table (0 for none).
  int64_t PartOffsets[4] = {};
};

// The 3-3-2 colour cube every palette starts from.
void DefaultPalette(TTgaRead& T) {
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 4; ++k)
        T.Palette[32 * i + 4 * j + k] = IECreateRGB(uint8_t(28 + 32 * i), uint8_t(28 + 32 * j), uint8_t(60 + 64 * k));
  std::fill(std::begin(T.PaletteAlpha), std::end(T.PaletteAlpha), uint8_t(255));
}

// Footer and extension area: fills the extension's fields into IOParams and
// notes where they lie. Avail: bytes from Start to the end of the stream.
void ReadTail(TStream& Stream, TTgaRead& T, int64_t Avail, TIOParams& IOParams, TProgressRec& Progress) {
  IOParams.TGA_Author.clear();
  IOParams.TGA_ImageName.clear();
  IOParams.TGA_Date = TIEDateToday();
  IOParams.TGA_Background = IECreateRGB(0, 0, 0);
  IOParams.TGA_AspectRatio = 1.0;
  IOParams.TGA_Gamma = 2.2;
  T.TailStart = Avail;
  if (Avail < int64_t(kHeaderSize + kFooterSize)) return;
  Stream.SetPosition(T.Start + Avail - int64_t(kFooterSize));
  TIEByteReader F = TIEByteReader::FromStream(Stream, kFooterSize);
  const uint8_t* f = F.Span(kFooterSize);
  if (f == nullptr || FieldText(f + foot::Signature, kFooterSize - foot::Signature) != kSignature) return;
  T.TailStart = Avail - int64_t(kFooterSize);
  T.HasFooter = true;
  T.PartOffsets[0] = IEGetLE32(f + foot::DeveloperOffset);
  const int64_t ExtOffset = IEGetLE32(f + foot::ExtensionOffset);
  if (ExtOffset == 0) return;
  if (ExtOffset < int64_t(kHeaderSize) || ExtOffset + int64_t(kExtensionSize) > T.TailStart) {
    IEWarnF(Progress, "TGA: extension area at offset %lld lies outside the file's %lld bytes; its fields are ignored",
            (long long)ExtOffset, (long long)Avail);
    return;
  }
  T.ExtOffset = ExtOffset;
  Stream.SetPosition(T.Start + ExtOffset);
  TIEByteReader E = TIEByteReader::FromStream(Stream, kExtensionSize);
  const uint8_t* e = E.Span(kExtensionSize);
  if (e == nullptr) return;
  IOParams.TGA_Author = FieldText(e + ext::Author, ext::TextField);
  uint16_t Date[6];
  for (int i = 0; i < 6; ++i) Date[i] = IEGetLE16(e + ext::DateTime + 2 * i);
  if (TDateTime Stamp = 0; EncodeTgaDate(Date, Stamp)) IOParams.TGA_Date = Stamp;
  IOParams.TGA_ImageName = FieldText(e + ext::JobName, ext::TextField);
  IOParams.TGA_Background = IECreateRGB(e[ext::KeyColor + 1], e[ext::KeyColor + 2], e[ext::KeyColor + 3]);
  const uint16_t AN = IEGetLE16(e + ext::AspectNum), AD = IEGetLE16(e + ext::AspectDen);
  const uint16_t GN = IEGetLE16(e + ext::GammaNum), GD = IEGetLE16(e + ext::GammaDen);
  if (AN != 0 && AD != 0) IOParams.TGA_AspectRatio = double(AN) / AD;
  if (GN != 0 && GD != 0) IOParams.TGA_Gamma = double(GN) / GD;
  T.PartOffsets[1] = IEGetLE32(e + ext::ColorCorrection);
  T.PartOffsets[2] = IEGetLE32(e + ext::PostageStamp);
  T.PartOffsets[3] = IEGetLE32(e + ext::ScanLines);
}

// Where the pixel data of a file with the footer must end: at the first part
// after them that the footer or the extension area names, or the footer.
int64_t PixelDataLimit(const TTgaRead& T, int64_t DataStart) {
  int64_t Limit = T.TailStart;
  if (T.ExtOffset >= DataStart) Limit = std::min(Limit, T.ExtOffset);
  for (int64_t At : T.PartOffsets)
    if (At >= DataStart) Limit = std::min(Limit, At);
  return Limit;
}

// The colour map: entries from MapFirst on; entries past 255 are consumed
// and dropped. False when the map is cut short.
bool ReadColorMap(TIEByteReader& R, TTgaRead& T, TProgressRec& Progress) {
  const TTgaHeader& H = T.H;
  const int Size = H.MapEntrySize;
  const size_t Bytes = H.MapBytes();
  if (!R.Need(Bytes))
    return IEFailF(Progress, "TGA: colour map of %u entries needs %zu bytes, the file has %zu left; probably truncated",
                   unsigned(H.MapLength), Bytes, R.Remaining());
  const bool Known = Size == 15 || Size == 16 || Size == 24 || Size == 32;
  const uint8_t* m = R.Span(Bytes);
  if (!Known)
    IEWarnF(Progress, "TGA: colour-map entries of %d bits are not supported; the default palette is used", Size);
  for (int i = 0; Known && i < H.MapLength; ++i, m += H.MapEntryBytes()) {
    const int Index = H.MapFirst + i;
    if (Index > 255) break;
    if (Size <= 16) {
      T.Palette[Index] = Color16(IEGetLE16(m));
    } else {
      T.Palette[Index] = IECreateRGB(m[2], m[1], m[0]);
      if (Size == 32) {
        T.PaletteAlpha[Index] = m[3];
        T.PaletteHasAlpha = true;
      }
    }
  }
  return true;
}

// Expands Count units of Unit bytes from run-length packets into Out. A packet
// that reaches past the row carries its rest (a run with its value) into
// the next row. False when the data end first; the rest of Out is zero.
struct TTgaRun {
  int Left = 0;
  bool Repeat = false;
  uint8_t Value[4] = {};
};
// N copies of a pixel of Unit bytes.
void FillRun(uint8_t* d, const uint8_t* v, int n, int Unit) {
  switch (Unit) {
    case 1: std::memset(d, v[0], size_t(n)); break;
    case 2:
      for (int k = 0; k < n; ++k, d += 2) d[0] = v[0], d[1] = v[1];
      break;
    case 3:
      for (int k = 0; k < n; ++k, d += 3) d[0] = v[0], d[1] = v[1], d[2] = v[2];
      break;
    default:
      for (int k = 0; k < n; ++k, d += 4) d[0] = v[0], d[1] = v[1], d[2] = v[2], d[3] = v[3];
  }
}

bool ReadRleRow(TIEBlockReader& R, TTgaRun& Run, uint8_t* Out, int Count, int Unit) {
  int Done = 0;
  while (Done < Count) {
    if (Run.Left == 0) {
      const int h = R.Get();
      if (h < 0) break;
      Run.Left = (h & 0x7F) + 1;
      Run.Repeat = (h & 0x80) != 0;
      if (Run.Repeat && R.Read(Run.Value, size_t(Unit)) < size_t(Unit)) break;
    }
    const int n = std::min(Run.Left, Count - Done);
    uint8_t* d = Out + size_t(Done) * Unit;
    if (!Run.Repeat) {
      const size_t Got = R.Read(d, size_t(n) * Unit) / size_t(Unit);
      Done += int(Got);
      Run.Left -= int(Got);
      if (Got < size_t(n)) break;
      continue;
    }
    FillRun(d, Run.Value, n, Unit);
    Done += n;
    Run.Left -= n;
  }
  if (Done == Count) return true;
  std::memset(Out + size_t(Done) * Unit, 0, size_t(Count - Done) * Unit);
  return false;
}

// The bytes of an uncompressed row into Buf; false (the rest zero) when the
// data end first.
bool ReadRawRow(TIEBlockReader& R, uint8_t* Buf, size_t Bytes) {
  const size_t Got = R.Read(Buf, Bytes);
  std::memset(Buf + Got, 0, Bytes - Got);
  return Got == Bytes;
}

// Notes the first index of a colour-mapped row that the file's map does not
// hold (such pixels show the default palette's colour).
void NoteMapIndices(const TTgaRead& T, const uint8_t* Raw, int Width) {
  if (!T.HasMap || T.BadIndex >= 0 || (T.H.Depth != 4 && T.H.Depth != 8)) return;
  const int First = T.H.MapFirst, End = First + T.H.MapLength;
  for (int x = 0; x < Width; ++x) {
    const int i = T.H.Depth == 8 ? Raw[x] : (x & 1) ? (Raw[x / 2] & 15) : (Raw[x / 2] >> 4);
    if (i < First || i >= End) {
      T.BadIndex = i;
      return;
    }
  }
}

// One row of file pixels (Raw) to the bitmap's row and the alpha row (null
// when no mask is made). 24-bit rows need no conversion and do not come here.
void ConvertRow(const TTgaRead& T, const uint8_t* Raw, uint8_t* Out, uint8_t* Alpha, int Width) {
  TRGB* o = reinterpret_cast<TRGB*>(Out);
  NoteMapIndices(T, Raw, Width);
  switch (T.H.Depth) {
    case 1:
      std::memcpy(Out, Raw, size_t(Width + 7) / 8);
      break;
    case 4:
      for (int x = 0; x < Width; ++x) {
        const uint8_t i = (x & 1) ? (Raw[x / 2] & 15) : (Raw[x / 2] >> 4);
        o[x] = T.Palette[i];
        if (Alpha && T.PaletteHasAlpha) Alpha[x] = T.PaletteAlpha[i];
      }
      break;
    case 8:
      for (int x = 0; x < Width; ++x) o[x] = T.Palette[Raw[x]];
      if (Alpha && T.PaletteHasAlpha)
        for (int x = 0; x < Width; ++x) Alpha[x] = T.PaletteAlpha[Raw[x]];
      break;
    case 16:
      if (T.H.GrayAlpha()) {
        for (int x = 0; x < Width; ++x) o[x] = IECreateRGB(Raw[2 * x], Raw[2 * x], Raw[2 * x]);
        if (Alpha)
          for (int x = 0; x < Width; ++x) Alpha[x] = Raw[2 * x + 1];
      } else {
        for (int x = 0; x < Width; ++x) o[x] = Color16(IEGetLE16(Raw + 2 * x));
      }
      break;
    case 32:
      for (int x = 0; x < Width; ++x) o[x] = IECreateRGB(Raw[4 * x + 2], Raw[4 * x + 1], Raw[4 * x]);
      if (Alpha)
        for (int x = 0; x < Width; ++x) Alpha[x] = Raw[4 * x + 3];
      break;
  }
}

// Mirrors a decoded row (right-to-left files): 3-byte pixels or bits, and
// the alpha row.
void MirrorRow(uint8_t* Out, uint8_t* Alpha, int Width, bool OneBit) {
  if (OneBit) {
    for (int a = 0, b = Width - 1; a < b; ++a, --b) {
      const bool va = IEGetBit(Out, a), vb = IEGetBit(Out, b);
      IESetBit(Out, a, vb);
      IESetBit(Out, b, va);
    }
  } else {
    TRGB* p = reinterpret_cast<TRGB*>(Out);
    std::reverse(p, p + Width);
  }
  if (Alpha) std::reverse(Alpha, Alpha + Width);
}

// Parameters from the header (step done also for a parameters-only read).
void SetHeaderParams(const TTgaRead& T, TIOParams& IOParams) {
  const TTgaHeader& H = T.H;
  IOParams.TGA_XPos = H.XOrigin;
  IOParams.TGA_YPos = H.YOrigin;
  IOParams.TGA_Compressed = H.Rle();
  IOParams.TGA_GrayLevel = !T.HasMap && H.Depth == 8;
  if (T.HasMap) {
    IOParams.SetColorMap(T.Palette, std::min<int>(H.MapLength, 256));
  } else {
    IOParams.FreeColorMap();
  }
  IESetImageParams(IOParams, H.Width, H.Height);
  switch (H.Depth) {
    case 1: IOParams.BitsPerSample = 1, IOParams.SamplesPerPixel = 1; break;
    case 8: IOParams.BitsPerSample = 8, IOParams.SamplesPerPixel = 1; break;
    case 16:
      if (H.GrayAlpha())
        IOParams.BitsPerSample = 8, IOParams.SamplesPerPixel = 2;
      else
        IOParams.BitsPerSample = 5, IOParams.SamplesPerPixel = 3;
      break;
    case 24: IOParams.BitsPerSample = 8, IOParams.SamplesPerPixel = 3; break;
    case 32: IOParams.BitsPerSample = 8, IOParams.SamplesPerPixel = 4; break;
    default: break;
  }
}

// Decodes every row from the pixel data. Rows past the end of the data stay
// zero, with a warning.
void DecodeRows(TTgaRead& T, TIEBlockReader& R, TIEBitmap& Bitmap, TIEMask* Mask, TProgressRec& Progress) {
  const TTgaHeader& H = T.H;
  const int W = H.Width, Ht = H.Height;
  const bool Packed = H.Depth < 8;
  const int Unit = Packed ? 1 : H.Depth / 8;
  const int Units = Packed ? (W * H.Depth + 7) / 8 : W;
  const size_t RowBytes = size_t(Units) * Unit;
  std::vector<uint8_t> Buf(RowBytes);
  TTgaRun Run;
  bool Short = false;
  int Last = -1;
  for (int r = 0; r < Ht && !Short; ++r) {
    const int y = (H.Descriptor & kDescTopDown) ? r : Ht - 1 - r;
    uint8_t* Alpha = Mask ? Mask->GetScanLine(y) : nullptr;
    uint8_t* Out = Bitmap.GetScanLine(y);
    // 24-bit pixels are the bitmap's own layout: decoded in place.
    uint8_t* Raw = H.Depth == 24 ? Out : Buf.data();
    Short = H.Rle() ? !ReadRleRow(R, Run, Raw, Units, Unit) : !ReadRawRow(R, Raw, RowBytes);
    if (Raw != Out) ConvertRow(T, Raw, Out, Alpha, W);
    if (H.Descriptor & kDescRightToLeft) MirrorRow(Out, Alpha, W, H.Depth == 1);
    if (Short)
      IEWarnEndF(Progress, "TGA: pixel data end in row %d of %d; the rest of the image stays black", r + 1, Ht);
    if (!IEProgressIfChanged(Progress, IEPercent(r + 1, Ht), Last)) return;
  }
  if (T.BadIndex >= 0)
    IEWarnF(Progress, "TGA: colour index %d lies outside the colour map's %u entries from %u; such pixels are not the "
            "file's colours", T.BadIndex, unsigned(H.MapLength), unsigned(H.MapFirst));
  if (Short) return;
  // A packet that the last pixel does not end was cut from a longer
  // picture, or the packets before it are damaged: the pixels are shifted.
  if (Run.Left > 0)
    IEWarnF(Progress, "TGA: run-length data run %d pixel%s past the picture's end (a packet in row %d of %d); the "
            "pixels are likely shifted", Run.Left, Run.Left == 1 ? "" : "s", Ht, Ht);
  // In a file with the footer the pixel data reach up to the next part the
  // footer names: data left over mean damaged packets or bytes put in.
  const int64_t Unused = T.HasFooter ? T.DataLimit - T.DataStart - R.Consumed() : 0;
  if (Run.Left == 0 && Unused > 0)
    IEWarnF(Progress, "TGA: the picture takes %lld bytes of pixel data, %lld bytes fewer than the file holds before "
            "its next part; the pixel data are likely damaged", (long long)R.Consumed(), (long long)Unused);
}

// The header, image ID and colour map at T.Start: fills the work state and
// the header's parameters; false (with the reason) when they cannot be read.
bool ReadHeaderAndMap(TStream& Stream, TTgaRead& T, TIOParams& IOParams, TProgressRec& Progress) {
  Stream.SetPosition(T.Start);
  TIEByteReader HR = TIEByteReader::FromStream(Stream, kHeaderSize);
  T.H = ParseHeader(HR);
  const TTgaHeader& H = T.H;
  if (HR.Failed()) {
    IEFailF(Progress, "TGA: the file has %zu bytes, less than the 18-byte header", HR.Size());
    return false;
  }
  IOParams.TGA_XPos = H.XOrigin;
  IOParams.TGA_YPos = H.YOrigin;
  if (!ValidImageType(H.ImageType)) {
    IEFailF(Progress, "TGA: image type %u is not supported (1, 2, 3, 9, 10 or 11 expected)", unsigned(H.ImageType));
    return false;
  }
  if (!ValidDepth(H.Depth)) {
    IEFailF(Progress, "TGA: pixel depth %u is not supported (1, 4, 8, 16, 24 or 32 expected)", unsigned(H.Depth));
    return false;
  }

  // Image ID and colour map.
  TIEByteReader MR = TIEByteReader::FromStream(Stream, int64_t(H.IdLength + H.MapBytes()));
  if (!MR.Need(H.IdLength)) {
    IEFailF(Progress, "TGA: image ID of %u bytes runs past the end of the file", unsigned(H.IdLength));
    return false;
  }
  IOParams.TGA_Descriptor.resize(H.IdLength);
  MR.Bytes(IOParams.TGA_Descriptor.data(), H.IdLength);
  DefaultPalette(T);
  T.HasMap = H.ColorMapType == 1;
  if (T.HasMap && !ReadColorMap(MR, T, Progress)) return false;
  if (!T.HasMap && H.Depth == 8)
    for (int i = 0; i < 256; ++i) T.Palette[i] = IECreateRGB(uint8_t(i), uint8_t(i), uint8_t(i));
  if (!T.HasMap && H.Depth == 1) {
    T.Palette[0] = IECreateRGB(0, 0, 0);
    T.Palette[1] = IECreateRGB(255, 255, 255);
  }
  SetHeaderParams(T, IOParams);
  return true;
}

bool HasNonZero(const TIEMask& Mask) {
  for (int y = 0; y < Mask.Height(); ++y) {
    const uint8_t* p = Mask.GetScanLine(y);
    if (std::any_of(p, p + Mask.Width(), [](uint8_t v) { return v != 0; })) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Writer

// What the writer stores and from which bitmap.
struct TTgaWrite {
  int Depth = 24;
  bool Rle = false;
  bool Gray8 = false;  // 8 bits as grey levels, no colour map
  const TIEBitmap* Src = nullptr;
  std::unique_ptr<TIEBitmap> Holder;
  std::vector<TRGB> Palette;  // 16 or 256 entries for depths 4 and 8
  std::unique_ptr<TIEQuantizer> Quantizer;
  const TIEMask* Mask = nullptr;
};

// Chooses the output depth and prepares the source rows it needs.
void ChooseOutput(TTgaWrite& O, TIEBitmap& Bitmap, TIOParams& P, TIEMask* AlphaMask) {
  O.Src = &Bitmap;
  O.Rle = P.TGA_Compressed;
  const bool OneSample = P.SamplesPerPixel == 1;
  if (OneSample && P.BitsPerSample == 1) {
    O.Depth = 1;
    if (Bitmap.PixelFormat() != ie1g) {
      TRGB Two[2];
      O.Holder = IEMakeTwoColorBitmap(Bitmap, Two);
      O.Src = O.Holder ? O.Holder.get() : &IEBitmapAs(Bitmap, ie1g, O.Holder);
    }
    P.TGA_Compressed = O.Rle = false;
    return;
  }
  O.Src = &IEBitmapAs(Bitmap, ie24RGB, O.Holder);
  if (OneSample && (P.BitsPerSample == 4 || P.BitsPerSample == 8)) {
    O.Depth = P.BitsPerSample;
    O.Gray8 = O.Depth == 8 && P.TGA_GrayLevel;
    if (!O.Gray8) {
      O.Palette.assign(size_t(1) << O.Depth, TRGB{});
      O.Quantizer = std::make_unique<TIEQuantizer>(*O.Src, O.Palette.data(), int(O.Palette.size()));
      P.SetColorMap(O.Palette.data(), int32_t(O.Palette.size()));
    }
    if (O.Depth == 4) P.TGA_Compressed = O.Rle = false;
    return;
  }
  if (AlphaMask != nullptr && AlphaMask->Width() == Bitmap.Width() && AlphaMask->Height() == Bitmap.Height()) {
    O.Depth = 32;
    O.Mask = AlphaMask;
    P.TGA_Compressed = O.Rle = false;
  }
}

std::vector<uint8_t> BuildHeader(const TTgaWrite& O, const TIOParams& P, const std::string& Id, int W, int H) {
  const bool Mapped = !O.Palette.empty();
  uint8_t Type = tgaTrueColor;
  if (O.Depth == 1 || O.Gray8) Type = tgaGray;
  if (Mapped) Type = tgaMapped;
  if (O.Rle) Type = uint8_t(Type + 8);
  std::vector<uint8_t> h(kHeaderSize, 0);
  h[0] = uint8_t(Id.size() + 1);
  h[1] = Mapped ? 1 : 0;
  h[2] = Type;
  IEPutLE16(&h[5], Mapped ? uint16_t(O.Palette.size()) : 0);
  h[7] = Mapped ? 24 : 0;
  IEPutLE16(&h[8], uint16_t(P.TGA_XPos));
  IEPutLE16(&h[10], uint16_t(P.TGA_YPos));
  IEPutLE16(&h[12], uint16_t(W));
  IEPutLE16(&h[14], uint16_t(H));
  h[16] = uint8_t(O.Depth);
  h[17] = uint8_t(kDescTopDown | (O.Depth == 32 ? 8 : 0));
  return h;
}

// One source row in the output depth, into Out (sized for the widest form).
size_t OutputRow(const TTgaWrite& O, int y, uint8_t* Out, uint8_t* Indices) {
  const int W = O.Src->Width();
  const uint8_t* s = O.Src->GetScanLine(y);
  const TRGB* c = reinterpret_cast<const TRGB*>(s);
  switch (O.Depth) {
    case 1:
      std::memcpy(Out, s, size_t(W + 7) / 8);
      return size_t(W + 7) / 8;
    case 4:
      O.Quantizer->MapRow(c, Indices, W);
      std::memset(Out, 0, size_t(W + 1) / 2);
      for (int x = 0; x < W; ++x) Out[x / 2] |= uint8_t((x & 1) ? Indices[x] : Indices[x] << 4);
      return size_t(W + 1) / 2;
    case 8:
      if (O.Gray8)
        for (int x = 0; x < W; ++x) Out[x] = IEGrayValue(c[x]);
      else
        O.Quantizer->MapRow(c, Out, W);
      return size_t(W);
    case 32: {
      const uint8_t* a = O.Mask->GetScanLine(y);
      for (int x = 0; x < W; ++x) {
        std::memcpy(Out + 4 * x, &c[x], 3);
        Out[4 * x + 3] = a[x];
      }
      return size_t(W) * 4;
    }
    default:
      std::memcpy(Out, s, size_t(W) * 3);
      return size_t(W) * 3;
  }
}

// A 16-bit ratio for a value: numerator and denominator, the denominator
// 10000 unless the value needs a smaller one to fit; 0/0 for values that
// are not positive numbers.
void RatioFields(double Value, uint8_t* At) {
  uint32_t Den = 10000;
  while (Den > 1 && !(Value * Den <= 65535.0)) Den /= 10;
  double Num = Value * Den;
  if (!(Num >= 0)) Num = 0;
  Num = std::min(Num, 65535.0);
  IEPutLE16(At, uint16_t(Num));
  IEPutLE16(At + 2, Num >= 1 ? uint16_t(Den) : 0);
}

// Copies at most Max bytes of a text into a zeroed field.
void PutText(uint8_t* At, const std::string& S, size_t Max) { std::memcpy(At, S.data(), std::min(S.size(), Max)); }

std::vector<uint8_t> BuildExtension(const TIOParams& P, bool Alpha) {
  std::vector<uint8_t> e(kExtensionSize, 0);
  IEPutLE16(&e[ext::Size], uint16_t(kExtensionSize));
  PutText(&e[ext::Author], P.TGA_Author, ext::TextField - 1);
  uint16_t Date[6];
  DecodeTgaDate(P.TGA_Date, Date);
  for (int i = 0; i < 6; ++i) IEPutLE16(&e[ext::DateTime + 2 * i], Date[i]);
  PutText(&e[ext::JobName], P.TGA_ImageName, ext::TextField - 1);
  e[ext::KeyColor + 1] = P.TGA_Background.r;
  e[ext::KeyColor + 2] = P.TGA_Background.g;
  e[ext::KeyColor + 3] = P.TGA_Background.b;
  RatioFields(P.TGA_AspectRatio, &e[ext::AspectNum]);
  RatioFields(P.TGA_Gamma, &e[ext::GammaNum]);
  e[ext::Attributes] = Alpha ? kAttributesAlpha : 0;
  return e;
}

void WriteRows(TTgaWrite& O, TIECheckedWriter& Out, TProgressRec& Progress) {
  const int W = O.Src->Width(), H = O.Src->Height();
  std::vector<uint8_t> Row(size_t(W) * 4 + 8), Indices(static_cast<size_t>(W)), Packets;
  const int PixelBytes = O.Depth == 24 ? 3 : 1;
  int Last = -1;
  for (int y = 0; y < H && !Out.Failed(); ++y) {
    const size_t n = OutputRow(O, y, Row.data(), Indices.data());
    if (O.Rle) {
      Packets.clear();
      TgaEncodeRleRow(Row.data(), W, PixelBytes, Packets);
      Out.Put(Packets.data(), int64_t(Packets.size()));
    } else {
      Out.Put(Row.data(), int64_t(n));
    }
    if (!IEProgressIfChanged(Progress, IEPercent(y + 1, H), Last)) return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

bool IsTgaStream(TStream& Stream) {
  const int64_t Pos = Stream.Position();
  TIEByteReader R = TIEByteReader::FromStream(Stream, kHeaderSize);
  Stream.SetPosition(Pos);
  const TTgaHeader H = ParseHeader(R);
  return R.Ok() && H.ColorMapType < 2 && ValidImageType(H.ImageType) && H.Width != 0 && H.Height != 0 &&
         ValidDepth(H.Depth);
}

void ReadTgaStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool Preview,
                   TIEMaskPtr& AlphaMask, bool IgnoreAlpha) {
  auto T = std::make_unique<TTgaRead>();
  T->Start = Stream.Position();
  const int64_t Avail = std::max<int64_t>(0, Stream.Size() - T->Start);
  ReadTail(Stream, *T, Avail, IOParams, Progress);

  if (!ReadHeaderAndMap(Stream, *T, IOParams, Progress)) return;
  const TTgaHeader& H = T->H;

  const bool WantAlpha = !IgnoreAlpha && (H.Depth == 32 || H.GrayAlpha() ||
                                          (T->HasMap && H.MapEntrySize == 32 && (H.Depth == 4 || H.Depth == 8)));
  // Pixel data run to the extension area or the footer, never into them.
  const int64_t DataStart = int64_t(kHeaderSize + H.IdLength + H.MapBytes());
  const int64_t DataEnd = T->ExtOffset >= DataStart ? T->ExtOffset : T->TailStart;
  const int64_t DataBytes = std::max<int64_t>(0, DataEnd - DataStart);
  T->DataStart = DataStart;
  T->DataLimit = std::max(DataStart, std::min(DataEnd, PixelDataLimit(*T, DataStart)));
  const TIEDataCoding Coding = H.Rle() ? TIEDataCoding::RLE : TIEDataCoding::Uncompressed;
  const int OutBits = (H.Depth == 1 ? 1 : 24) + (WantAlpha ? 8 : 0);
  if (!IECheckImage(Progress, "TGA", H.Width, H.Height, H.Depth, DataBytes, Coding) ||
      !IECheckImage(Progress, "TGA", H.Width, H.Height, OutBits, -1, Coding))
    return;
  if (Preview) return;

  if (!Bitmap.Allocate(H.Width, H.Height, H.Depth == 1 ? ie1g : ie24RGB)) {
    IEFailF(Progress, "TGA: no memory for an image of %u x %u pixels", unsigned(H.Width), unsigned(H.Height));
    return;
  }
  if (WantAlpha) {
    if (!AlphaMask) AlphaMask = std::make_unique<TIEMask>();
    if (!AlphaMask->AllocateBits(H.Width, H.Height, 8, 255)) {
      IEFailF(Progress, "TGA: no memory for the alpha plane of %u x %u pixels", unsigned(H.Width), unsigned(H.Height));
      return;
    }
  }
  Stream.SetPosition(T->Start + DataStart);
  TIEBlockReader R(Stream, DataBytes);
  DecodeRows(*T, R, Bitmap, WantAlpha ? AlphaMask.get() : nullptr, Progress);
  if (WantAlpha) {
    if (HasNonZero(*AlphaMask))
      AlphaMask->SyncFull();
    else
      AlphaMask.reset();
  }
}

void TgaEncodeRleRow(const uint8_t* Pixels, int Count, int PixelBytes, std::vector<uint8_t>& Out) {
  const size_t B = size_t(PixelBytes);
  auto Same = [&](int a, int b) { return std::memcmp(Pixels + a * B, Pixels + b * B, B) == 0; };
  int i = 0;
  while (i < Count) {
    int Run = 1;
    while (i + Run < Count && Run < 128 && Same(i, i + Run)) ++Run;
    if (Run >= 2) {
      Out.push_back(uint8_t(0x80 | (Run - 1)));
      Out.insert(Out.end(), Pixels + i * B, Pixels + (i + 1) * B);
      i += Run;
      continue;
    }
    // Raw pixels while the next one differs, at most 127; the row's last
    // pixel joins a collection that stops at it.
    int k = i, n = 0;
    while (k + 1 < Count && n < 127 && !Same(k, k + 1)) {
      ++n;
      ++k;
    }
    if (k == Count - 1) ++n;
    Out.push_back(uint8_t(n - 1));
    Out.insert(Out.end(), Pixels + i * B, Pixels + (i + n) * B);
    i += n;
  }
}

void WriteTgaStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    TIEMask* AlphaMask) {
  const TIEPixelFormat Format = Bitmap.PixelFormat();
  if (Format != ie24RGB && Format != ie1g) {
    IEFailF(Progress, "TGA: pixel format %s cannot be written (ie24RGB or ie1g expected)", IEPixelFormatName(Format));
    return;
  }
  if (Bitmap.Width() < 1 || Bitmap.Height() < 1 || Bitmap.Width() > kMaxSide || Bitmap.Height() > kMaxSide) {
    IEFailF(Progress, "TGA: image of %d x %d pixels cannot be stored (sides 1 to 65535)", Bitmap.Width(),
            Bitmap.Height());
    return;
  }
  const int64_t Start = Stream.Position();
  TTgaWrite O;
  ChooseOutput(O, Bitmap, IOParams, AlphaMask);
  // The ID field holds at most 255 bytes, its terminating zero included.
  const std::string Id = IOParams.TGA_Descriptor.substr(0, 254);
  TIECheckedWriter Out(Stream, Progress, "TGA");
  Out.Put(BuildHeader(O, IOParams, Id, Bitmap.Width(), Bitmap.Height()).data(), kHeaderSize);
  Out.Put(Id.data(), int64_t(Id.size()));
  Out.PutByte(0);
  for (const TRGB& c : O.Palette) Out.Put(&c, 3);
  WriteRows(O, Out, Progress);
  if (Out.Failed() || Progress.IsAborting()) return;

  // The footer's offset is 32 bits: an image whose data end beyond that
  // gets no extension area.
  const int64_t ExtOffset = Out.Position() - Start;
  const bool WithExtension = ExtOffset <= int64_t(UINT32_MAX);
  if (WithExtension) Out.Put(BuildExtension(IOParams, O.Depth == 32).data(), kExtensionSize);
  uint8_t Footer[kFooterSize] = {};
  IEPutLE32(Footer + foot::ExtensionOffset, WithExtension ? uint32_t(ExtOffset) : 0);
  std::memcpy(Footer + foot::Signature, kSignature, sizeof kSignature);
  Out.Put(Footer, kFooterSize);
}
