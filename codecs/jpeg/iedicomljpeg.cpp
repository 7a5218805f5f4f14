// Lossless JPEG decoder for DICOM frames (ITU-T T.81, process 14 with
// Huffman coding, annex H).
#include "codecs/jpeg/iedicomljpeg.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "record/ieprogress.h"
#include "record/ielimits.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/bytereader.h"

namespace {

// Marker bytes (after FF).
constexpr uint8_t kSOF3 = 0xC3, kDHT = 0xC4, kSOS = 0xDA, kDRI = 0xDD, kEOI = 0xD9;
constexpr uint8_t kRST0 = 0xD0, kRST7 = 0xD7;
constexpr int kMaxComponents = 3;
// Three components of 9 bits (when the caller asks for it): a reversible
// colour transform of 8-bit RGB that one video encoder's lossless JPEG
// uses, Y = (R + 2G + B) >> 2, Cb = B - G + 256, Cr = R - G + 256, undone
// exactly.
constexpr int kRctPrecision = 9;

bool IsFrameMarker(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != kDHT && m != 0xC8 && m != 0xCC; }

// One Huffman table in the decoding form of T.81 F.2.2.3, plus a lookup of
// the codes up to 8 bits.
struct THuffTable {
  bool Defined = false;
  std::array<int32_t, 18> MaxCode{};  // largest code of each length, -1 when none
  std::array<int32_t, 17> ValPtr{};
  std::array<int32_t, 17> MinCode{};
  std::array<uint8_t, 256> Values{};
  int MaxSymbol = 0;  // a symbol above 16 is no difference category
  // For the next 8 bits: code length (0: longer than 8) and symbol.
  std::array<uint8_t, 256> FastLen{};
  std::array<uint8_t, 256> FastSym{};
};

// Builds the table from the 16 counts and the symbols (at most 256); false
// for a table whose counts overfill the code space. Symbols above 16 are
// kept in MaxSymbol: they are refused when a scan uses the table.
bool BuildTable(THuffTable& T, const uint8_t* Counts, const uint8_t* Symbols, int Total) {
  T = THuffTable();
  for (int i = 0; i < Total; ++i) {
    T.MaxSymbol = std::max<int>(T.MaxSymbol, Symbols[i]);
    T.Values[(size_t)i] = Symbols[i];
  }
  int32_t code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    const int n = Counts[len - 1];
    T.ValPtr[(size_t)len] = k;
    T.MinCode[(size_t)len] = code;
    if (n == 0) {
      T.MaxCode[(size_t)len] = -1;
    } else {
      // Canonical codes of this length run from code to code + n - 1; they
      // must fit in len bits (the all-ones code stays reserved).
      if (code + n > (1 << len)) return false;
      for (int j = 0; j < n; ++j, ++k) {
        const int32_t c = code + j;
        if (len <= 8) {
          const int shift = 8 - len;
          for (int f = 0; f < (1 << shift); ++f) {
            T.FastLen[(size_t)((c << shift) | f)] = (uint8_t)len;
            T.FastSym[(size_t)((c << shift) | f)] = T.Values[(size_t)k];
          }
        }
      }
      code += n;
      T.MaxCode[(size_t)len] = code - 1;
    }
    code <<= 1;
  }
  T.MaxCode[17] = INT32_MAX;
  T.Defined = true;
  return true;
}

// Bits of entropy-coded data: stuffed zero bytes removed; a marker stops the
// supply (zeros are delivered past it) until Restart moves over an RSTn.
class TBitReader {
public:
  TBitReader(const uint8_t* Data, int64_t Pos, int64_t End) : fData(Data), fPos(Pos), fEnd(End) {}

  uint32_t Peek(int n) {
    Fill();
    return (uint32_t)(fBuf >> (fBits - n)) & ((1u << n) - 1);
  }
  void Drop(int n) {
    fBits -= n;
    if (fBits < fPadBits) {
      fStarved = true;
      fPadBits = fBits;
    }
  }
  uint32_t Get(int n) {
    if (n == 0) return 0;
    const uint32_t v = Peek(n);
    Drop(n);
    return v;
  }
  // True when the data ran out before this point (bits were made up).
  bool Starved() const { return fStarved; }

  // Discards the bits left in the current byte and moves past the next RSTn
  // marker; false when none follows.
  bool Restart() {
    fBits = 0;
    fPadBits = 0;
    fBuf = 0;
    fMarker = false;
    for (int64_t p = fPos; p + 1 < fEnd; ++p)
      if (fData[p] == 0xFF && fData[p + 1] >= kRST0 && fData[p + 1] <= kRST7) {
        fPos = p + 2;
        return true;
      }
    return false;
  }

private:
  void Fill() {
    while (fBits <= 56) {
      uint8_t b = 0;
      if (!fMarker && fPos < fEnd) {
        b = fData[fPos];
        if (b == 0xFF) {
          const uint8_t next = fPos + 1 < fEnd ? fData[fPos + 1] : kEOI;
          if (next == 0x00) {
            fPos += 2;
          } else {
            fMarker = true;  // stays at the marker for Restart
            b = 0;
            fPadBits += 8;
          }
        } else {
          ++fPos;
        }
      } else {
        fPadBits += 8;
      }
      fBuf = (fBuf << 8) | b;
      fBits += 8;
    }
  }

  const uint8_t* fData;
  int64_t fPos, fEnd;
  uint64_t fBuf = 0;
  int fBits = 0;
  int fPadBits = 0;  // made-up zero bits at the bottom of fBuf
  bool fMarker = false;
  bool fStarved = false;
};

int DecodeSymbol(TBitReader& R, const THuffTable& T) {
  const uint32_t look = R.Peek(8);
  if (T.FastLen[look] != 0) {
    R.Drop(T.FastLen[look]);
    return T.FastSym[look];
  }
  int32_t code = (int32_t)R.Get(8);
  int len = 8;
  while (len < 16) {
    ++len;
    code = (code << 1) | (int32_t)R.Get(1);
    if (T.MaxCode[(size_t)len] >= 0 && code <= T.MaxCode[(size_t)len])
      return T.Values[(size_t)(T.ValPtr[(size_t)len] + code - T.MinCode[(size_t)len])];
  }
  return -1;  // no code of up to 16 bits matches
}

// The difference of category S (T.81 H.1.2.2; 16 is 32768 without extra bits).
int32_t Difference(TBitReader& R, int S) {
  if (S == 0) return 0;
  if (S == 16) return 32768;
  const int32_t v = (int32_t)R.Get(S);
  return v < (1 << (S - 1)) ? v - ((1 << S) - 1) : v;
}

struct TFrame {
  int Precision = 0, Width = 0, Height = 0, Components = 0;
  int Predictor = 0, PointTransform = 0, Restart = 0;
  std::array<int, kMaxComponents> ComponentId{};
  std::array<int, kMaxComponents> TableOf{};  // DC table index per component, scan order
  std::array<THuffTable, 4> Tables;
  bool Subsampled = false;  // an interleaved component of sampling factors other than 1 x 1
  std::array<int, kMaxComponents> HFactor{}, VFactor{};  // in frame order
  int64_t ScanStart = -1;
};

// Parses the marker segments up to the scan; false with a reason.
bool ParseHeaders(const uint8_t* d, int64_t n, TFrame& F, TProgressRec& Pr) {
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return IEFail(Pr, "DICOM: lossless JPEG frame does not start with a JPEG start-of-image marker");
  bool sof = false;
  int64_t p = 2;
  while (p + 4 <= n) {
    if (d[p] != 0xFF) { ++p; continue; }
    const uint8_t m = d[p + 1];
    if (m == 0xFF) { ++p; continue; }
    if (m == 0x00 || m == 0x01 || (m >= kRST0 && m <= kRST7)) { p += 2; continue; }
    const int L = IEGetBE16(d + p + 2);
    if (L < 2 || p + 2 + L > n)
      return IEFailF(Pr, "DICOM: lossless JPEG segment FF%02X of length %d runs past the %lld bytes of the frame", m, L, (long long)n);
    TIEByteReader r(d + p + 4, L - 2);
    if (IsFrameMarker(m)) {
      if (m != kSOF3) return IEFailF(Pr, "DICOM: frame is coded with JPEG process FF%02X, not as lossless JPEG", m);
      F.Precision = r.U8();
      F.Height = r.U16BE();
      F.Width = r.U16BE();
      F.Components = r.U8();
      if (r.Failed() || F.Components < 1 || F.Components > kMaxComponents)
        return IEFailF(Pr, "DICOM: lossless JPEG frame header with %d components is not supported", F.Components);
      for (int c = 0; c < F.Components; ++c) {
        F.ComponentId[(size_t)c] = r.U8();
        const int factors = r.U8();
        F.HFactor[(size_t)c] = factors >> 4;
        F.VFactor[(size_t)c] = factors & 0x0F;
        if (factors != 0x11 && F.Components > 1) F.Subsampled = true;
        r.Skip(1);
      }
      if (r.Failed()) return IEFail(Pr, "DICOM: lossless JPEG frame header is short");
      sof = true;
    } else if (m == kDHT) {
      while (r.Remaining() > 0) {
        const uint8_t tcth = r.U8();
        const uint8_t* counts = r.Span(16);
        if (counts == nullptr) return IEFail(Pr, "DICOM: lossless JPEG Huffman table is short");
        int total = 0;
        for (int i = 0; i < 16; ++i) total += counts[i];
        const uint8_t* syms = r.Span((size_t)total);
        if ((tcth >> 4) > 1 || (tcth & 0x0F) > 3)
          return IEFailF(Pr, "DICOM: lossless JPEG Huffman table of class %d and number %d (class 0 or 1, number 0 to 3)", tcth >> 4, tcth & 0x0F);
        if (total > 256)
          return IEFailF(Pr, "DICOM: lossless JPEG Huffman table %d holds %d codes (at most 256)", tcth & 0x0F, total);
        if (syms == nullptr)
          return IEFailF(Pr, "DICOM: lossless JPEG Huffman table %d of %d codes runs past its segment", tcth & 0x0F, total);
        // Tables of class 1 (AC) serve no lossless scan, but some writers
        // store them: their codes are checked and they are passed over.
        THuffTable ac;
        if (!BuildTable((tcth >> 4) == 0 ? F.Tables[tcth & 3] : ac, counts, syms, total))
          return IEFailF(Pr, "DICOM: lossless JPEG Huffman table %d holds more codes of some length than the code space has room for", tcth & 0x0F);
      }
    } else if (m == kDRI) {
      F.Restart = r.U16BE();
    } else if (m == kSOS) {
      if (!sof) return IEFail(Pr, "DICOM: lossless JPEG scan comes before its frame header");
      const int ns = r.U8();
      if (ns != F.Components) return IEFailF(Pr, "DICOM: lossless JPEG scan of %d components in a frame of %d (non-interleaved scans are not supported)", ns, F.Components);
      for (int c = 0; c < ns; ++c) {
        const int id = r.U8();
        const int td = r.U8() >> 4;
        int idx = -1;
        for (int k = 0; k < F.Components; ++k)
          if (F.ComponentId[(size_t)k] == id) idx = k;
        if (idx < 0 || td > 3) return IEFailF(Pr, "DICOM: lossless JPEG scan names component %d that the frame does not have", id);
        F.TableOf[(size_t)idx] = td;
      }
      F.Predictor = r.U8();
      r.Skip(1);
      F.PointTransform = r.U8() & 0x0F;
      if (r.Failed()) return IEFail(Pr, "DICOM: lossless JPEG scan header is short");
      F.ScanStart = p + 2 + L;
      return true;
    }
    p += 2 + L;
  }
  if (!sof) return IEFail(Pr, "DICOM: the frame holds no lossless JPEG frame header");
  return IEFail(Pr, "DICOM: lossless JPEG frame has no scan");
}

bool CheckFrame(const TFrame& F, int Width, int Height, int Samples, bool JpegFile, TProgressRec& Pr) {
  if (F.Width != Width || F.Height != Height || F.Components != Samples)
    return IEFailF(Pr, "DICOM: lossless JPEG frame of %d x %d x %d does not match the data set's %d x %d x %d",
                   F.Width, F.Height, F.Components, Width, Height, Samples);
  if (F.Precision < 2 || F.Precision > 16 || (Samples > 1 && F.Precision > (JpegFile ? kRctPrecision : 8)))
    return IEFailF(Pr, "DICOM: lossless JPEG precision %d with %d components is not supported", F.Precision, Samples);
  if (F.Predictor < 1 || F.Predictor > 7)
    return IEFailF(Pr, "DICOM: lossless JPEG predictor %d is outside 1..7", F.Predictor);
  if (F.Subsampled) {
    if (!JpegFile || Samples != 3)
      return IEFail(Pr, "DICOM: lossless JPEG frame of subsampled components is not supported (sampling factors other than 1 x 1)");
    for (int c = 0; c < Samples; ++c)
      if (F.HFactor[(size_t)c] < 1 || F.HFactor[(size_t)c] > 4 || F.VFactor[(size_t)c] < 1 || F.VFactor[(size_t)c] > 4)
        return IEFailF(Pr, "DICOM: lossless JPEG component %d has sampling factors %d x %d (1 to 4 each)", c,
                       F.HFactor[(size_t)c], F.VFactor[(size_t)c]);
    if (F.Precision != 8)
      return IEFailF(Pr, "DICOM: lossless JPEG YCbCr of %d bits is not supported (8)", F.Precision);
    if (F.Restart > 0)
      return IEFail(Pr, "DICOM: lossless JPEG restart intervals in a frame of subsampled components are not supported");
  }
  if (F.PointTransform >= F.Precision)
    return IEFailF(Pr, "DICOM: lossless JPEG point transform %d is not below the precision %d", F.PointTransform, F.Precision);
  for (int c = 0; c < Samples; ++c) {
    const THuffTable& T = F.Tables[(size_t)F.TableOf[(size_t)c]];
    if (!T.Defined)
      return IEFailF(Pr, "DICOM: lossless JPEG scan uses Huffman table %d, which is not defined", F.TableOf[(size_t)c]);
    if (T.MaxSymbol > 16)
      return IEFailF(Pr, "DICOM: lossless JPEG scan uses Huffman table %d, which names difference category %d (at most 16)", F.TableOf[(size_t)c], T.MaxSymbol);
  }
  return true;
}

int32_t Predict(int Sel, int32_t Ra, int32_t Rb, int32_t Rc) {
  switch (Sel) {
    case 1: return Ra;
    case 2: return Rb;
    case 3: return Rc;
    case 4: return Ra + Rb - Rc;
    case 5: return Ra + ((Rb - Rc) >> 1);
    case 6: return Rb + ((Ra - Rc) >> 1);
    default: return (Ra + Rb) >> 1;
  }
}

// Reports Done of Total rows when the percentage moves; false when aborted.
bool RowsProgress(TProgressRec& Pr, int64_t Done, int64_t Total, int& LastPer) {
  const int per = (int)(Done * 100 / Total);
  if (per == LastPer) return true;
  LastPer = per;
  return Pr.DoProgress(per);
}

// The end of a scan decoded whole: a warning when its data ran out.
bool ScanEnd(const TBitReader& R, TProgressRec& Pr) {
  if (R.Starved()) IEWarnEnd(Pr, "DICOM: lossless JPEG scan data end before the last sample");
  return true;
}

// Decodes the scan into Out (Height rows of Width x Components samples, the
// values before the point transform). False with a reason for a code that
// no table holds.
bool DecodeScan(const uint8_t* d, int64_t n, const TFrame& F, std::vector<uint16_t>& Out, TProgressRec& Pr) {
  const int W = F.Width, H = F.Height, C = F.Components;
  const int32_t mask = (int32_t)((1u << F.Precision) - 1);
  const int32_t initial = 1 << (F.Precision - F.PointTransform - 1);
  const int64_t rowLen = (int64_t)W * C;
  TBitReader R(d, F.ScanStart, n);
  int64_t mcusLeft = F.Restart;  // MCUs (pixels) before the next restart
  bool firstLine = true;         // the row where the current interval began
  int64_t intervalStartRow = 0;
  int lastPer = -1;
  for (int y = 0; y < H; ++y) {
    uint16_t* row = Out.data() + (size_t)y * (size_t)rowLen;
    const uint16_t* above = y > 0 ? row - rowLen : nullptr;
    if (y != intervalStartRow) firstLine = false;
    for (int x = 0; x < W; ++x) {
      bool restartHere = false;
      if (F.Restart > 0 && mcusLeft == 0) {
        if (!R.Restart()) return IEFailF(Pr, "DICOM: lossless JPEG restart marker missing at row %d", y);
        mcusLeft = F.Restart;
        restartHere = true;
        firstLine = true;
        intervalStartRow = y;
      }
      for (int c = 0; c < C; ++c) {
        const int s = DecodeSymbol(R, F.Tables[(size_t)F.TableOf[(size_t)c]]);
        if (s < 0) return IEFailF(Pr, "DICOM: lossless JPEG data hold a code that Huffman table %d does not define (row %d)", F.TableOf[(size_t)c], y);
        const int32_t diff = Difference(R, s);
        int32_t pred;
        const size_t i = (size_t)x * (size_t)C + (size_t)c;
        if ((y == 0 && x == 0) || restartHere)
          pred = initial;
        else if (firstLine)
          pred = x > 0 ? row[i - (size_t)C] : above[i];  // a restart mid-row continues on the next row's start
        else if (x == 0)
          pred = above[i];
        else
          pred = Predict(F.Predictor, row[i - (size_t)C], above[i], above[i - (size_t)C]);
        row[i] = (uint16_t)((pred + diff) & mask);
      }
      if (F.Restart > 0) --mcusLeft;
    }
    if (!RowsProgress(Pr, y + 1, H, lastPer)) return false;
  }
  return ScanEnd(R, Pr);
}

// The scan of interleaved components of Hc x Vc samples per MCU (T.81
// A.2.3), each into its own plane of whole MCUs (PlaneW[c] samples wide),
// predicted within its plane. False with a reason for a code that no table
// holds.
bool DecodeMcus(const uint8_t* d, int64_t n, const TFrame& F, std::array<std::vector<uint16_t>, kMaxComponents>& Planes,
                std::array<int, kMaxComponents>& PlaneW, TProgressRec& Pr) {
  const int C = F.Components;
  int hmax = 1, vmax = 1;
  for (int c = 0; c < C; ++c) {
    hmax = std::max(hmax, F.HFactor[(size_t)c]);
    vmax = std::max(vmax, F.VFactor[(size_t)c]);
  }
  const int mx = (F.Width + hmax - 1) / hmax, my = (F.Height + vmax - 1) / vmax;
  for (int c = 0; c < C; ++c) {
    PlaneW[(size_t)c] = mx * F.HFactor[(size_t)c];
    Planes[(size_t)c].assign((size_t)PlaneW[(size_t)c] * (size_t)(my * F.VFactor[(size_t)c]), 0);
  }
  const int32_t mask = (int32_t)((1u << F.Precision) - 1);
  const int32_t initial = 1 << (F.Precision - F.PointTransform - 1);
  TBitReader R(d, F.ScanStart, n);
  int lastPer = -1;
  for (int my0 = 0; my0 < my; ++my0) {
    for (int mx0 = 0; mx0 < mx; ++mx0)
      for (int c = 0; c < C; ++c) {
        const int hc = F.HFactor[(size_t)c], vc = F.VFactor[(size_t)c], pw = PlaneW[(size_t)c];
        const THuffTable& T = F.Tables[(size_t)F.TableOf[(size_t)c]];
        for (int v = 0; v < vc; ++v)
          for (int h = 0; h < hc; ++h) {
            const int y = my0 * vc + v, x = mx0 * hc + h;
            uint16_t* row = Planes[(size_t)c].data() + (size_t)y * (size_t)pw;
            const int s = DecodeSymbol(R, T);
            if (s < 0)
              return IEFailF(Pr, "DICOM: lossless JPEG data hold a code that Huffman table %d does not define (row %d)",
                             F.TableOf[(size_t)c], my0 * vmax);
            const int32_t diff = Difference(R, s);
            int32_t pred;
            if (y == 0)
              pred = x == 0 ? initial : row[x - 1];
            else if (x == 0)
              pred = row[x - pw];
            else
              pred = Predict(F.Predictor, row[x - 1], row[x - pw], row[x - pw - 1]);
            row[x] = (uint16_t)((pred + diff) & mask);
          }
      }
    if (!RowsProgress(Pr, my0 + 1, my, lastPer)) return false;
  }
  return ScanEnd(R, Pr);
}

// The planes of DecodeMcus, YCbCr, as RGB: each sample of a component
// covers the Hmax / Hc x Vmax / Vc pixels it stands for.
void StoreYcc(const TFrame& F, const std::array<std::vector<uint16_t>, kMaxComponents>& Planes,
              const std::array<int, kMaxComponents>& PlaneW, TIEBitmap& Bitmap) {
  int hmax = 1, vmax = 1;
  for (int c = 0; c < 3; ++c) {
    hmax = std::max(hmax, F.HFactor[(size_t)c]);
    vmax = std::max(vmax, F.VFactor[(size_t)c]);
  }
  const int pt = F.PointTransform;
  for (int y = 0; y < F.Height; ++y) {
    const uint16_t* rows[3];
    for (int c = 0; c < 3; ++c)
      rows[c] = Planes[(size_t)c].data() + (size_t)(y * F.VFactor[(size_t)c] / vmax) * (size_t)PlaneW[(size_t)c];
    uint8_t* dst = Bitmap.GetScanLine(y);
    for (int x = 0; x < F.Width; ++x) {
      int v[3];
      for (int c = 0; c < 3; ++c) v[c] = rows[c][x * F.HFactor[(size_t)c] / hmax] << pt;
      const TRGB rgb = IEYCbCrToRGB(v[0], v[1], v[2]);
      std::memcpy(dst + 3 * x, &rgb, 3);
    }
  }
}

}  // namespace

bool DecodeLosslessJpeg(const uint8_t* Data, int64_t Length, int Width, int Height, int Samples,
                        TIEBitmap& Bitmap, TProgressRec& Progress, bool JpegFile) {
  TFrame F;
  if (!ParseHeaders(Data, Length, F, Progress)) return false;
  if (!CheckFrame(F, Width, Height, Samples, JpegFile, Progress)) return false;
  if (F.Subsampled) {
    std::array<std::vector<uint16_t>, kMaxComponents> planes;
    std::array<int, kMaxComponents> planeW{};
    if (!Bitmap.Allocate(Width, Height, ie24RGB)) return IEFail(Progress, "DICOM: not enough memory for the frame");
    if (!DecodeMcus(Data, Length, F, planes, planeW, Progress)) return false;
    StoreYcc(F, planes, planeW, Bitmap);
    return true;
  }
  const TIEPixelFormat pf = Samples == 3 ? ie24RGB : (F.Precision <= 8 ? ie8g : ie16g);
  std::vector<uint16_t> samples;
  samples.resize((size_t)Width * (size_t)Height * (size_t)Samples);
  if (!Bitmap.Allocate(Width, Height, pf)) return IEFail(Progress, "DICOM: not enough memory for the frame");
  if (!DecodeScan(Data, Length, F, samples, Progress)) return false;
  const int pt = F.PointTransform;
  for (int y = 0; y < Height; ++y) {
    const uint16_t* s = samples.data() + (size_t)y * (size_t)Width * (size_t)Samples;
    uint8_t* dst = Bitmap.GetScanLine(y);
    if (pf == ie16g) {
      uint16_t* d16 = reinterpret_cast<uint16_t*>(dst);
      for (int x = 0; x < Width; ++x) d16[x] = (uint16_t)(s[x] << pt);
    } else if (pf == ie8g) {
      for (int x = 0; x < Width; ++x) dst[x] = (uint8_t)(s[x] << pt);
    } else if (F.Precision == kRctPrecision) {
      for (int x = 0; x < Width; ++x) {
        const int32_t y0 = s[3 * x] << pt, cb = s[3 * x + 1] << pt, cr = s[3 * x + 2] << pt;
        const int32_t g = y0 - ((cb + cr - 512) >> 2);
        dst[3 * x + 2] = (uint8_t)std::clamp(cr + g - 256, 0, 255);
        dst[3 * x + 1] = (uint8_t)std::clamp(g, 0, 255);
        dst[3 * x] = (uint8_t)std::clamp(cb + g - 256, 0, 255);
      }
    } else {
      for (int x = 0; x < Width; ++x) {  // R, G, B samples into b, g, r bytes
        dst[3 * x + 2] = (uint8_t)(s[3 * x] << pt);
        dst[3 * x + 1] = (uint8_t)(s[3 * x + 1] << pt);
        dst[3 * x] = (uint8_t)(s[3 * x + 2] << pt);
      }
    }
  }
  return true;
}
