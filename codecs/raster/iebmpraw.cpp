// Raw pixel data reader and writer.
#include "codecs/raster/iebmpraw.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codecs/coders/ierasterio.h"
#include "record/ielimits.h"
#include "record/ieprogress.h"
#include "record/ioparams.h"

namespace {

// Digits of one text value; a longer run of digits starts the next value.
constexpr int kMaxDigits = 34;
// Characters of one real number in text.
constexpr int kMaxRealChars = 64;

// How the samples of the bitmap lie in the data.
struct TRawLayout {
  TIEPixelFormat Format = ieNull;
  int W = 0, H = 0;
  int Channels = 1;
  int SampleBytes = 1;  // 2 for ie16g and ie48RGB, 4 for ie32f
  bool Planar = false;  // one plane per channel (ie24RGB, ieCMYK, ie48RGB only)
  bool Rgb = true;      // BMPRAW_ChannelOrder coRGB
  TIOBMPRAWDataFormat Data = dfBinary;
  int64_t RowSize = 0;       // bytes of an interleaved row in the data
  int64_t PlaneRowSize = 0;  // bytes of a plane row in the data
  int64_t PixelBytes = 0;    // bytes of a row's pixels in the bitmap
  int64_t Header = 0;        // bytes skipped before the data when reading

  bool Text() const { return Data != dfBinary; }
  // Interleaved RGB data hold the bitmap's first and third sample exchanged.
  bool SwapEnds() const { return (Format == ie24RGB && Rgb) || (Format == ie48RGB && !Rgb); }
};

// Row bytes for Width pixels of Bits bits aligned to Align bits.
int64_t AlignedRow(int64_t Width, int Bits, int Align) { return (Width * Bits + Align - 1) / Align * (Align / 8); }

bool MakeLayout(const TIEBitmap& B, const TIOParams& P, TRawLayout& L, TProgressRec& Progress) {
  const TIEPixelFormat F = B.PixelFormat();
  if (B.IsEmpty())
    return IEFail(Progress, "BMPRAW: the bitmap has no size or pixel format; raw data carry neither, so they are set "
                            "before a raw read");
  if (F == ieCIELab || F == ie32RGB)
    return IEFailF(Progress, "BMPRAW: pixel format %s has no raw layout", IEPixelFormatName(F));
  const int Align = P.BMPRAW_RowAlign;
  if (Align <= 0 || Align % 8 != 0)
    return IEFailF(Progress, "BMPRAW: row alignment of %d bits is not valid (a positive multiple of 8 expected)",
                   Align);
  if (P.BMPRAW_HeaderSize < 0)
    return IEFailF(Progress, "BMPRAW: header size of %d bytes is not valid", int(P.BMPRAW_HeaderSize));
  L.Format = F;
  L.W = B.Width();
  L.H = B.Height();
  L.Channels = B.ChannelCount();
  L.SampleBytes = (F == ie16g || F == ie48RGB) ? 2 : F == ie32f ? 4 : 1;
  L.Planar = P.BMPRAW_Planes == plPlanar && (F == ie24RGB || F == ieCMYK || F == ie48RGB);
  L.Rgb = P.BMPRAW_ChannelOrder == coRGB;
  L.Data = P.BMPRAW_DataFormat;
  L.RowSize = AlignedRow(L.W, B.BitCount(), Align);
  L.PlaneRowSize = AlignedRow(L.W, 8 * L.SampleBytes, Align);
  L.PixelBytes = (int64_t(L.W) * B.BitCount() + 7) / 8;
  L.Header = P.BMPRAW_HeaderSize;
  return true;
}

// The bitmap channel of data plane c (writing order; reading stores plane c
// in channel c and exchanges the ends afterwards).
int PlaneChannel(const TRawLayout& L, int c) { return L.SwapEnds() ? L.Channels - 1 - c : c; }

// Exchanges the first and third sample of every pixel of a row.
void SwapRowEnds(const TRawLayout& L, uint8_t* Row) {
  if (L.Format == ie24RGB) {
    IESwapRedBlue(Row, L.W);
    return;
  }
  for (int x = 0; x < L.W; ++x) {
    uint8_t* p = Row + 6 * x;
    std::swap(p[0], p[4]);
    std::swap(p[1], p[5]);
  }
}

// A sample value of text: an integer (bytes and words keep its low bits) or,
// for ie32f, a real number.
struct TSample {
  uint64_t Int = 0;
  double Real = 0;
};

void StoreSample(const TRawLayout& L, uint8_t* Row, size_t i, const TSample& v) {
  switch (L.SampleBytes) {
    case 1: Row[i] = uint8_t(v.Int); break;
    case 2: {
      const uint16_t w = uint16_t(v.Int);
      std::memcpy(Row + 2 * i, &w, 2);
      break;
    }
    default: {
      const float f = float(v.Real);
      std::memcpy(Row + 4 * i, &f, 4);
    }
  }
}

TSample LoadSample(const TRawLayout& L, const uint8_t* Row, size_t i) {
  TSample v;
  if (L.SampleBytes == 1) {
    v.Int = Row[i];
  } else if (L.SampleBytes == 2) {
    uint16_t w;
    std::memcpy(&w, Row + 2 * i, 2);
    v.Int = w;
  } else {
    float f;
    std::memcpy(&f, Row + 4 * i, 4);
    v.Real = f;
  }
  return v;
}

// ---------------------------------------------------------------------------
// Text values

inline bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
inline int HexDigit(uint8_t c) { return IsDigit(c) ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1; }
inline bool IsRealChar(uint8_t c) { return IsDigit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'; }

// Values of decimal or hexadecimal text. At the end of the data every value
// is 0, and Short tells that a value was asked for there.
class TRawText {
public:
  explicit TRawText(TIEBlockReader& Data) : R(Data) {}

  // Up to 34 decimal digits after any other bytes; the byte after them is
  // consumed. A value beyond 64 bits gives 0.
  uint64_t Decimal() {
    int c = SkipUntil([](int b) { return IsDigit(uint8_t(b)); });
    uint64_t v = 0;
    bool Over = false;
    for (int n = 0; c >= 0 && IsDigit(uint8_t(c)) && n < kMaxDigits; c = R.Get(), ++n) {
      const uint64_t d = uint64_t(c - '0');
      Over = Over || v > (UINT64_MAX - d) / 10;
      v = v * 10 + d;
    }
    return Over ? 0 : v;
  }

  // Up to 34 upper-case hexadecimal digits, summed in 32 bits.
  uint32_t Hex() {
    int c = SkipUntil([](int b) { return HexDigit(uint8_t(b)) >= 0; });
    uint32_t v = 0;
    for (int n = 0; c >= 0 && HexDigit(uint8_t(c)) >= 0 && n < kMaxDigits; c = R.Get(), ++n)
      v = v * 16u + uint32_t(HexDigit(uint8_t(c)));
    return v;
  }

  // A real number written with an optional sign, a point and an exponent.
  double Real() {
    char Buf[kMaxRealChars];
    int n = 0;
    int c = SkipUntil([](int b) { return IsRealChar(uint8_t(b)); });
    for (; c >= 0 && IsRealChar(uint8_t(c)) && n < kMaxRealChars; c = R.Get()) Buf[n++] = char(c);
    const char* b = Buf;
    if (n > 0 && *b == '+') ++b;
    double v = 0;
    std::from_chars(b, Buf + n, v);
    return std::isfinite(v) ? v : 0;
  }

  TSample Next(const TRawLayout& L) {
    TSample v;
    if (L.SampleBytes == 4)
      v.Real = Real();
    else
      v.Int = L.Data == dfTextHex ? Hex() : Decimal();
    return v;
  }

  bool Short() const { return fShort; }

private:
  // Passes over bytes until one that Starts a value; that byte taken, or -1
  // at the end of the data.
  template <typename F>
  int SkipUntil(F Starts) {
    int c;
    while ((c = R.Get()) >= 0 && !Starts(c)) {
    }
    fShort = fShort || c < 0;
    return c;
  }

  TIEBlockReader& R;
  bool fShort = false;
};

// Appends one sample as a text line.
void PutSampleText(const TRawLayout& L, const TSample& v, std::string& Out) {
  char Buf[64];
  if (L.SampleBytes == 4) {
    const double r = std::isfinite(v.Real) ? v.Real : 0.0;
    const auto Res = std::to_chars(Buf, Buf + sizeof Buf, float(r));
    Out.append(Buf, Res.ptr);
  } else if (L.Data == dfTextHex) {
    Out.append(Buf, size_t(std::snprintf(Buf, sizeof Buf, "%04X", unsigned(v.Int))));
  } else {
    const auto Res = std::to_chars(Buf, Buf + sizeof Buf, v.Int);
    Out.append(Buf, Res.ptr);
  }
  Out.push_back('\n');
}

// ---------------------------------------------------------------------------
// Reader

// Interleaved rows; false when the data ended first.
bool ReadInterleaved(const TRawLayout& L, TIEBlockReader& R, TIEBitmap& B, TProgressRec& Progress) {
  const int64_t Count = std::min<int64_t>(B.RowLen(), L.RowSize);
  int Last = -1;
  for (int y = 0; y < L.H; ++y) {
    uint8_t* Row = B.GetScanLine(y);
    if (R.Read(Row, size_t(Count)) < size_t(Count)) return false;
    R.Skip(L.RowSize - B.RowLen());
    IEProgressIfChanged(Progress, IEPercent(y + 1, L.H), Last);
  }
  return true;
}

bool ReadInterleavedText(const TRawLayout& L, TRawText& T, TIEBitmap& B, TProgressRec& Progress) {
  int Last = -1;
  for (int y = 0; y < L.H; ++y) {
    uint8_t* Row = B.GetScanLine(y);
    for (int x = 0; x < L.W; ++x) {
      if (L.Format == ie1g) {
        IESetBit(Row, x, T.Next(L).Int != 0);
        continue;
      }
      for (int c = 0; c < L.Channels; ++c) StoreSample(L, Row, size_t(x) * L.Channels + c, T.Next(L));
    }
    IEProgressIfChanged(Progress, IEPercent(y + 1, L.H), Last);
  }
  return !T.Short();
}

// Plane rows; false when the data ended first.
bool ReadPlanar(const TRawLayout& L, TIEBlockReader& R, TRawText* T, TIEBitmap& B, TProgressRec& Progress) {
  const size_t PlaneBytes = size_t(L.W) * L.SampleBytes;
  std::vector<uint8_t> Plane(PlaneBytes, 0);
  for (int c = 0; c < L.Channels; ++c) {
    Progress.DoProgress(IEPercent(c, L.Channels));
    for (int y = 0; y < L.H; ++y) {
      if (T != nullptr) {
        for (int x = 0; x < L.W; ++x) StoreSample(L, Plane.data(), size_t(x), T->Next(L));
      } else if (R.Read(Plane.data(), PlaneBytes) < PlaneBytes ||
                 R.Skip(L.PlaneRowSize - int64_t(PlaneBytes)) < L.PlaneRowSize - int64_t(PlaneBytes)) {
        return false;
      }
      uint8_t* Row = B.GetScanLine(y);
      for (int x = 0; x < L.W; ++x)
        std::memcpy(Row + (size_t(x) * L.Channels + c) * L.SampleBytes, Plane.data() + size_t(x) * L.SampleBytes,
                    size_t(L.SampleBytes));
    }
  }
  Progress.DoProgress(100);
  return T == nullptr || !T->Short();
}

// ---------------------------------------------------------------------------
// Writer

// Row y as the data hold it (pixel bytes, ends exchanged, zero padding).
void DataRow(const TRawLayout& L, const TIEBitmap& B, int y, uint8_t* Row) {
  std::memcpy(Row, B.GetScanLine(y), size_t(L.PixelBytes));
  if (L.SwapEnds()) SwapRowEnds(L, Row);
}

void WriteInterleaved(const TRawLayout& L, const TIEBitmap& B, TIECheckedWriter& Out, TProgressRec& Progress) {
  // Only the pixel bytes are held: a wide alignment pads with zeros as it
  // writes.
  std::vector<uint8_t> Row(size_t(L.PixelBytes), 0);
  std::string Text;
  int Last = -1;
  for (int y = 0; y < L.H && !Out.Failed(); ++y) {
    DataRow(L, B, y, Row.data());
    if (!L.Text()) {
      Out.Put(Row.data(), L.PixelBytes);
      Out.PutZeros(L.RowSize - L.PixelBytes);
    } else {
      Text.clear();
      for (int x = 0; x < L.W; ++x) {
        if (L.Format == ie1g) {
          TSample v;
          v.Int = IEGetBit(Row.data(), x) ? 1 : 0;
          PutSampleText(L, v, Text);
          continue;
        }
        for (int c = 0; c < L.Channels; ++c)
          PutSampleText(L, LoadSample(L, Row.data(), size_t(x) * L.Channels + c), Text);
      }
      Out.PutText(Text);
    }
    IEProgressIfChanged(Progress, IEPercent(y + 1, L.H), Last);
  }
}

void WritePlanar(const TRawLayout& L, const TIEBitmap& B, TIECheckedWriter& Out, TProgressRec& Progress) {
  const size_t PlaneBytes = size_t(L.W) * L.SampleBytes;
  std::vector<uint8_t> Plane(PlaneBytes, 0);
  std::string Text;
  for (int p = 0; p < L.Channels && !Out.Failed(); ++p) {
    Progress.DoProgress(IEPercent(p, L.Channels));
    const int c = PlaneChannel(L, p);
    for (int y = 0; y < L.H && !Out.Failed(); ++y) {
      const uint8_t* Row = B.GetScanLine(y);
      for (int x = 0; x < L.W; ++x)
        std::memcpy(Plane.data() + size_t(x) * L.SampleBytes, Row + (size_t(x) * L.Channels + c) * L.SampleBytes,
                    size_t(L.SampleBytes));
      if (!L.Text()) {
        Out.Put(Plane.data(), int64_t(PlaneBytes));
        Out.PutZeros(L.PlaneRowSize - int64_t(PlaneBytes));
        continue;
      }
      Text.clear();
      for (int x = 0; x < L.W; ++x) PutSampleText(L, LoadSample(L, Plane.data(), size_t(x)), Text);
      Out.PutText(Text);
    }
  }
  Progress.DoProgress(100);
}

}  // namespace

// ---------------------------------------------------------------------------

void ReadBmpRawStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  TRawLayout L;
  if (!MakeLayout(Bitmap, IOParams, L, Progress)) return;
  if (L.Text() && L.Data == dfTextHex && L.SampleBytes == 4) throw EIEException("Format unsupported");
  // The bitmap is the caller's; the record still bounds what it may be.
  if (!IECheckImage(Progress, "BMPRAW", L.W, L.H, Bitmap.BitCount(), -1, TIEDataCoding::Uncompressed)) return;
  const int64_t Start = Stream.Position();
  const int64_t Needed =
      L.Text() ? -1 : L.Header + (L.Planar ? L.PlaneRowSize * L.Channels : L.RowSize) * int64_t(L.H);
  TIEBlockReader R(Stream, Needed);
  R.Skip(L.Header);
  TRawText T(R);
  bool Complete = true;
  if (L.Planar)
    Complete = ReadPlanar(L, R, L.Text() ? &T : nullptr, Bitmap, Progress);
  else if (L.Text())
    Complete = ReadInterleavedText(L, T, Bitmap, Progress);
  else
    Complete = ReadInterleaved(L, R, Bitmap, Progress);
  if (L.SwapEnds())
    for (int y = 0; y < L.H; ++y) SwapRowEnds(L, Bitmap.GetScanLine(y));
  if (!Complete)
    IEWarnEnd(Progress, L.Text() ? "BMPRAW: the text ends before the last sample; the samples after it are 0"
                                 : "BMPRAW: the data end before the last row; the rest of the bitmap is unchanged");
  Stream.SetPosition(Start + R.Consumed());
}

void WriteBmpRawStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  TRawLayout L;
  if (!MakeLayout(Bitmap, IOParams, L, Progress)) return;
  TIECheckedWriter Out(Stream, Progress, "BMPRAW");
  if (L.Planar)
    WritePlanar(L, Bitmap, Out, Progress);
  else
    WriteInterleaved(L, Bitmap, Out, Progress);
}
