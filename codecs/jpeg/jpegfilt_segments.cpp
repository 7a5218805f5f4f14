// JPEG segment routines: finding the start, measuring the length, ICC
// chunks, replacing the IPTC and EXIF blocks, and the quality estimate.
//
// Every walk reads the datastream through one block reader and follows one
// marker rule: after 0xFF comes the marker code, further 0xFF bytes before it
// are fill bytes (T.81 B.1.1.2); 0x00 (a stuffed 0xFF in entropy-coded
// data), 0x01 and 0xD0-0xD8 stand alone; 0xD9 ends the image; every other
// code from 0xC0 up starts a segment whose 16-bit big-endian length counts
// itself; codes 0x02-0xBF are reserved (a bad marker for the copying walks).
// A segment length below 2 is malformed and ends a walk, so no walk can loop.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "record/iebufstreams.h"
#include "codecs/jpeg/jpegfilt.h"
#include "record/ielimits.h"
#include "record/ieexif.h"
#include "record/ieicc.h"
#include "record/iemarkers.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"

namespace {

constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA, kDQT = 0xDB, kDHT = 0xC4, kAPP14 = 0xEE;

enum class TMarkKind { Standalone, Segment, Eoi, Reserved };

TMarkKind KindOf(uint8_t Code) {
  if (Code == 0x00 || Code == 0x01 || (Code >= 0xD0 && Code <= kSOI)) return TMarkKind::Standalone;
  if (Code == kEOI) return TMarkKind::Eoi;
  if (Code >= 0xC0) return TMarkKind::Segment;
  return TMarkKind::Reserved;
}

bool IsApp(uint8_t Code) { return Code >= JPEG_APP0 && Code <= 0xEF; }
// A start-of-frame code (not DHT, JPG or DAC, which share the range).
bool IsSof(uint8_t Code) { return Code >= 0xC0 && Code <= 0xCF && Code != kDHT && Code != 0xC8 && Code != 0xCC; }
// The segments of the frame and its tables and scans, which the metadata
// blocks precede.
bool IsFrameSegment(uint8_t Code) { return Code >= 0xC0 && Code <= 0xDF; }

// Reads a stream from its current position in blocks. Positions are
// absolute stream positions. The block is no larger than the data (a tile
// of a JPEG-compressed TIFF page is walked several times per load).
class TJpegBlockReader {
public:
  explicit TJpegBlockReader(TStream& S)
      : fS(S), fBuf(size_t(std::clamp<int64_t>(S.Size() - S.Position(), 16, 65536))), fStart(S.Position()),
        fSize(S.Size()) {}

  int64_t Position() const { return fStart + int64_t(fPos); }
  // The byte I places ahead, -1 beyond the data.
  int Peek(size_t I) { return Ensure(I + 1) ? fBuf[fPos + I] : -1; }
  int Get() {
    if (!Ensure(1)) return -1;
    return fBuf[fPos++];
  }
  bool Read(void* Dest, size_t N) {
    auto* D = static_cast<uint8_t*>(Dest);
    while (N > 0) {
      if (!Ensure(1)) return false;
      const size_t Take = std::min(N, fLen - fPos);
      std::memcpy(D, fBuf.data() + fPos, Take);
      fPos += Take;
      D += Take;
      N -= Take;
    }
    return true;
  }
  // Passes N bytes on to Out (null: drops them); false when the data end first.
  bool Pass(int64_t N, TStream* Out) {
    while (N > 0) {
      if (!Ensure(1)) return false;
      const size_t Take = size_t(std::min<int64_t>(N, int64_t(fLen - fPos)));
      if (Out != nullptr) Out->Write(fBuf.data() + fPos, int64_t(Take));
      fPos += Take;
      N -= int64_t(Take);
    }
    return true;
  }
  // Passes the bytes before the next 0xFF on to Out (null: drops them) and
  // stops at it; false when the data end first.
  bool PassToMarker(TStream* Out) {
    for (;;) {
      if (!Ensure(1)) return false;
      const uint8_t* From = fBuf.data() + fPos;
      const auto* FF = static_cast<const uint8_t*>(std::memchr(From, 0xFF, fLen - fPos));
      const size_t Take = FF != nullptr ? size_t(FF - From) : fLen - fPos;
      if (Out != nullptr && Take > 0) Out->Write(From, int64_t(Take));
      fPos += Take;
      if (FF != nullptr) return true;
    }
  }
  // After a 0xFF: the marker code, fill bytes passed on to Out; -1 at the end.
  int Code(TStream* Out) {
    int C = Get();
    while (C == 0xFF) {
      if (Out != nullptr) Out->Write("\xFF", 1);
      C = Get();
    }
    return C;
  }
  // A segment's length field (counting itself), 0 at the end of the data.
  int32_t Length() {
    uint8_t B[2];
    return Read(B, 2) ? IEGetBE16(B) : 0;
  }

private:
  // At least N bytes (N at most the buffer's size) ahead of the position.
  bool Ensure(size_t N) {
    if (fLen - fPos >= N) return true;
    std::memmove(fBuf.data(), fBuf.data() + fPos, fLen - fPos);
    fStart += int64_t(fPos);
    fLen -= fPos;
    fPos = 0;
    while (fLen < N && fStart + int64_t(fLen) < fSize) {
      const int64_t Got = fS.Read(fBuf.data() + fLen, int64_t(fBuf.size() - fLen));
      if (Got <= 0) break;
      fLen += size_t(Got);
    }
    return fLen >= N;
  }

  TStream& fS;
  std::vector<uint8_t> fBuf;
  size_t fPos = 0, fLen = 0;
  int64_t fStart;  // absolute position of fBuf[0]
  int64_t fSize;
};

// Sets the stream back to where it was when the walk began.
struct TPositionKeeper {
  TStream& S;
  int64_t P;
  explicit TPositionKeeper(TStream& Stream) : S(Stream), P(Stream.Position()) {}
  ~TPositionKeeper() {
    try {
      S.SetPosition(P);
    } catch (...) {
    }
  }
};

// Walks the segments up to EOI (or the end of the data), skipping each one
// that Take(Code, R) does not take; Take stands on the segment's length field
// and answers true to end the walk. The walk also ends at the first marker
// at or after the position Until.
template <class F>
void SkimSegments(TJpegBlockReader& R, F&& Take, int64_t Until = INT64_MAX) {
  while (R.Position() < Until && R.PassToMarker(nullptr)) {
    R.Get();
    const int C = R.Code(nullptr);
    if (C < 0 || C == kEOI) return;
    if (KindOf(uint8_t(C)) != TMarkKind::Segment) continue;
    if (Take(uint8_t(C), R)) return;
    const int32_t Len = R.Length();
    if (Len < 2 || !R.Pass(Len - 2, nullptr)) return;
  }
}

// ---- the copying walk shared by the two replacers ----

// What a replacer does at an APPn segment and before the frame segments;
// its new block (segment code BlockCode) is written at most once.
class TBlockReplacer {
public:
  TBlockReplacer(uint8_t BlockCode, std::vector<uint8_t> Block) : fCode(BlockCode), fBlock(std::move(Block)) {}
  virtual ~TBlockReplacer() = default;
  // At an APPn segment (the reader stands on its length field): copy, drop
  // or insert. Answers false when the data end inside it.
  virtual bool AtApp(uint8_t Code, TJpegBlockReader& R, TStream& Out) = 0;
  // Before a segment that is not APPn or COM (DQT, SOF, DHT, SOS, ...).
  virtual void BeforeFrameSegment(uint8_t Code, TStream& Out) = 0;
  bool Done() const { return fDone; }

protected:
  // Writes the block (nothing for an empty one) unless it was written.
  void Emit(TStream& Out);

private:
  uint8_t fCode;
  std::vector<uint8_t> fBlock;
  bool fDone = false;
};

bool CopySegment(uint8_t Code, TJpegBlockReader& R, TStream& Out) {
  const int32_t Len = R.Length();
  if (Len < 2) return false;
  const uint8_t Head[4] = {0xFF, Code, uint8_t(Len >> 8), uint8_t(Len)};
  Out.Write(Head, 4);
  return R.Pass(Len - 2, &Out);
}

bool DropSegment(TJpegBlockReader& R) {
  const int32_t Len = R.Length();
  return Len >= 2 && R.Pass(Len - 2, nullptr);
}

void TBlockReplacer::Emit(TStream& Out) {
  if (fDone) return;
  fDone = true;
  if (fBlock.empty()) return;
  const uint16_t Len = uint16_t(fBlock.size() + 2);
  const uint8_t Head[4] = {0xFF, fCode, uint8_t(Len >> 8), uint8_t(Len)};
  Out.Write(Head, 4);
  Out.Write(fBlock.data(), int64_t(fBlock.size()));
}

// Copies the whole datastream, letting the replacer act at its places; true
// when the copy reached its end without a bad marker, the replacer did its
// step and every byte was written.
bool CopyWithReplacer(TStream& Source, TStream& Dest, TBlockReplacer& Rep, TProgressRec& Progress) {
  const int64_t Start = Source.Position();
  const int64_t Span = std::max<int64_t>(Source.Size() - Start, 1);
  TJpegBlockReader R(Source);
  TIEBufferedWriteStream Out(Dest, 65536);
  bool Bad = false;
  int Last = -1;
  while (R.PassToMarker(&Out)) {
    R.Get();
    const int C = R.Code(&Out);
    if (C < 0) {
      Out.Write("\xFF", 1);
      break;
    }
    const uint8_t Code = uint8_t(C);
    const TMarkKind K = KindOf(Code);
    if (K == TMarkKind::Reserved) {
      Bad = true;
      break;
    }
    if (K == TMarkKind::Standalone) {
      const uint8_t M[2] = {0xFF, Code};
      Out.Write(M, 2);
    } else if (K == TMarkKind::Eoi) {
      Out.Write("\xFF\xD9", 2);
      R.Pass(INT64_MAX, &Out);
      break;
    } else {
      bool Ok;
      if (IsApp(Code)) {
        Ok = Rep.AtApp(Code, R, Out);
      } else {
        if (IsFrameSegment(Code)) Rep.BeforeFrameSegment(Code, Out);
        Ok = CopySegment(Code, R, Out);
      }
      if (!Ok) {
        Bad = true;
        break;
      }
    }
    const int Per = int(double(R.Position() - Start) * 100.0 / double(Span));
    if (Per != Last) {
      Last = Per;
      Progress.DoProgress(Per);
    }
  }
  const bool Written = Out.Flush();
  return !Bad && Rep.Done() && Written;
}

class TIptcReplacer final : public TBlockReplacer {
public:
  explicit TIptcReplacer(std::vector<uint8_t> Block) : TBlockReplacer(JPEG_APP13, std::move(Block)) {}
  bool AtApp(uint8_t Code, TJpegBlockReader& R, TStream& Out) override {
    if (Code == JPEG_APP13) {
      if (!DropSegment(R)) return false;
      Emit(Out);
      return true;
    }
    if (!CopySegment(Code, R, Out)) return false;
    // After the leading run of APP0-APP12 (or right before an APP13).
    const int N0 = R.Peek(0), N1 = R.Peek(1);
    if (Code <= 0xEC && !(N0 == 0xFF && N1 >= JPEG_APP0 && N1 <= JPEG_APP13)) Emit(Out);
    return true;
  }
  void BeforeFrameSegment(uint8_t Code, TStream& Out) override {
    if (Code == kDQT) Emit(Out);
  }
};

class TExifReplacer final : public TBlockReplacer {
public:
  explicit TExifReplacer(std::vector<uint8_t> Block) : TBlockReplacer(JPEG_APP1, std::move(Block)) {}
  bool AtApp(uint8_t Code, TJpegBlockReader& R, TStream& Out) override {
    if (Code == JPEG_APP1) {
      const bool Exif = R.Peek(2) == 'E' && R.Peek(3) == 'x' && R.Peek(4) == 'i' && R.Peek(5) == 'f';
      if (!(Exif ? DropSegment(R) : CopySegment(Code, R, Out))) return false;
      Emit(Out);
      return true;
    }
    if (!CopySegment(Code, R, Out)) return false;
    if (Code == JPEG_APP0) Emit(Out);
    return true;
  }
  // A file with neither APP0 nor APP1 gets the block before its frame.
  void BeforeFrameSegment(uint8_t, TStream& Out) override { Emit(Out); }
};

// ---- quality estimate ----

// The standard tables of T.81 Annex K (K.1 luminance, K.2 chrominance) in
// natural order, and the zigzag order in which DQT segments store values.
constexpr uint8_t kStdLuminance[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kStdChrominance[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
constexpr uint8_t kZigzagToNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The quality a table (in stored zigzag order) was scaled for, against the
// standard table of its index.
int32_t TableQuality(const uint16_t* Values, const uint8_t* Reference) {
  double Sum = 0;
  bool AllOnes = true;
  for (int k = 0; k < 64; ++k) {
    Sum += double(Values[k]) * 100.0 / double(Reference[kZigzagToNatural[k]]);
    AllOnes = AllOnes && Values[k] == 1;
  }
  const double Average = Sum / 64.0;
  const double Q = AllOnes ? 100.0 : Average <= 100.0 ? (200.0 - Average) / 2.0 : 5000.0 / Average;
  return int32_t(std::nearbyint(Q));
}

void ReadDqtSegment(TJpegBlockReader& R, std::vector<int32_t>& Q) {
  int32_t Left = R.Length() - 2;
  while (Left > 0 && Q.size() < 15) {
    const int PqTq = R.Get();
    if (PqTq < 0) return;
    --Left;
    const int Bytes = (PqTq >> 4) != 0 ? 2 : 1;
    if (Left < 64 * Bytes) return;
    uint8_t Raw[128];
    if (!R.Read(Raw, size_t(64 * Bytes))) return;
    Left -= 64 * Bytes;
    uint16_t Values[64];
    for (int k = 0; k < 64; ++k) Values[k] = Bytes == 2 ? IEGetBE16(Raw + 2 * k) : Raw[k];
    const int Index = PqTq & 0x0F;
    if (Index == 0) Q.push_back(TableQuality(Values, kStdLuminance));
    if (Index == 1) Q.push_back(TableQuality(Values, kStdChrominance));
  }
}

}  // namespace

// ---------------------------------------------------------------------------

int64_t FindJpegSoi(TStream& Stream, bool Search) {
  int64_t P = 0;
  {
    TPositionKeeper Keep(Stream);
    P = Keep.P;
    const int Positions = Search ? 150 : 1;
    uint8_t Buf[152];
    const int64_t Got = Stream.Read(Buf, Positions + 2);
    // After a start of image the bytes of an APPn segment are skipped: an
    // EXIF thumbnail there starts with FF D8 FF of its own, which is not
    // the file's (whose start of image may be followed by junk).
    bool AfterSoi = false;
    for (int64_t i = 0; i + 2 < Got; ++i) {
      if (Buf[i] != 0xFF) continue;
      if (Buf[i + 1] == kSOI && Buf[i + 2] == 0xFF) return Search ? P + i : 0;
      AfterSoi = AfterSoi || Buf[i + 1] == kSOI;
      if (AfterSoi && Buf[i + 1] >= JPEG_APP0 && Buf[i + 1] <= JPEG_APP0 + 15 && i + 3 < Got)
        i += 1 + IEGetBE16(Buf + i + 2);
    }
    if (Got < 2 || Buf[0] != 0xFF || Buf[1] != kSOI) return -1;
  }
  // SOI followed by junk: libjpeg skips junk before a marker (with a
  // warning), so a stream whose walk from SOI reaches a frame header is a
  // damaged JPEG that decodes.
  TJpegFrameHeader F;
  return JpegReadFrameHeader(Stream, F) ? (Search ? P : 0) : -1;
}

bool JpegReadFrameHeader(TStream& Stream, TJpegFrameHeader& F) {
  TPositionKeeper Keep(Stream);
  F = TJpegFrameHeader();
  TJpegBlockReader R(Stream);
  SkimSegments(R, [&](uint8_t Code, TJpegBlockReader& Seg) {
    if (Code == kSOS) return true;
    if (!IsSof(Code)) return false;
    // Length (2), precision (1), height (2), width (2), components (1).
    uint8_t H[8];
    if (!Seg.Read(H, sizeof(H))) return true;
    F.Code = Code;
    F.Precision = H[2];
    F.Height = IEGetBE16(H + 3);
    F.Width = IEGetBE16(H + 5);
    F.Components = H[7];
    return true;
  });
  return F.Code != 0;
}

int64_t JpegScanDataLength(TStream& Stream, int64_t Enough) {
  const int64_t Scan = JpegFirstScanOffset(Stream);
  if (Scan < 0) return 0;
  TPositionKeeper Keep(Stream);
  TJpegBlockReader R(Stream);
  const int64_t From = Keep.P + Scan, Until = Enough > INT64_MAX - From ? INT64_MAX : From + Enough;
  SkimSegments(R, [](uint8_t, TJpegBlockReader&) { return false; }, Until);
  return std::max<int64_t>(R.Position() - From, 0);
}

int32_t JpegStreamLength(TStream& Stream) {
  TPositionKeeper Keep(Stream);
  TJpegBlockReader R(Stream);
  SkimSegments(R, [](uint8_t, TJpegBlockReader&) { return false; });
  return int32_t(std::min<int64_t>(R.Position() - Keep.P, INT32_MAX));
}

int64_t JpegFirstScanOffset(TStream& Stream) {
  TPositionKeeper Keep(Stream);
  TJpegBlockReader R(Stream);
  int64_t Found = -1;
  SkimSegments(R, [&](uint8_t Code, TJpegBlockReader& Seg) {
    if (Code != kSOS) return false;
    Found = Seg.Position() - 2 - Keep.P;
    return true;
  });
  return Found;
}

void JpegReadIccChunks(TStream& Stream, TIOParams& IOParams) {
  TPositionKeeper Keep(Stream);
  std::vector<std::vector<uint8_t>> Chunks;
  int Seen = 0;
  try {
    TJpegBlockReader R(Stream);
    while (R.PassToMarker(nullptr)) {
      R.Get();
      const int C = R.Code(nullptr);
      if (C < 0) break;
      const uint8_t Code = uint8_t(C);
      const TMarkKind K = KindOf(Code);
      if (K == TMarkKind::Standalone || K == TMarkKind::Reserved) continue;
      if (K == TMarkKind::Eoi || IsSof(Code)) break;
      const int32_t Len = R.Length();
      if (Len < 2) break;
      if (Code != JPEG_APP2 || Len < 16) {
        if (!R.Pass(Len - 2, nullptr)) break;
        continue;
      }
      std::vector<uint8_t> Data(size_t(Len - 2));
      if (!R.Read(Data.data(), Data.size())) break;
      if (std::memcmp(Data.data(), "ICC_PROFILE\0", 12) != 0) continue;
      // The sequence number counts from 1 (0 lands on the last slot).
      const uint8_t Index = uint8_t(Data[12] - 1);
      const int Count = Data[13];
      if (Chunks.size() <= Index) Chunks.resize(size_t(Index) + 1);
      Chunks[Index].assign(Data.begin() + 14, Data.end());
      if (++Seen == Count) break;
    }
  } catch (const Exception&) {
    // What was gathered is still loaded.
  }
  size_t Total = 0;
  for (const auto& Ch : Chunks) Total += Ch.size();
  if (Total == 0) return;
  std::vector<uint8_t> Profile;
  Profile.reserve(Total);
  for (const auto& Ch : Chunks) Profile.insert(Profile.end(), Ch.begin(), Ch.end());
  IOParams.InputICCProfile().LoadFromBuffer(Profile.data(), int32_t(Profile.size()));
}

void JpegBuildIccMarkers(TIOParams& IOParams) {
  constexpr size_t kChunk = 32000;
  TIEMarkerList& M = IOParams.JPEG_MarkerList;
  M.DeleteIccChunks();
  const TIEICC& Profile = IOParams.InputICCProfile();
  const size_t N = size_t(std::max<int32_t>(Profile.RawLength(), 0));
  const size_t Count = (N + kChunk - 1) / kChunk;
  // A sequence number is one byte: a larger profile cannot be stored.
  if (Count == 0 || Count > 255) return;
  std::vector<uint8_t> Buf(kChunk + 14);
  std::memcpy(Buf.data(), "ICC_PROFILE\0", 12);
  for (size_t i = 0; i < Count; ++i) {
    const size_t Take = std::min(kChunk, N - i * kChunk);
    Buf[12] = uint8_t(i + 1);
    Buf[13] = uint8_t(Count);
    std::memcpy(Buf.data() + 14, Profile.Raw() + i * kChunk, Take);
    M.AddMarker(JPEG_APP2, Buf.data(), int32_t(Take + 14));
  }
}

bool JpegJfifThumbnail(const uint8_t* B, size_t N, uint32_t& W, uint32_t& H, const uint8_t*& Pixels) {
  // Only the segments before the first scan are read; 14 bytes: "JFIF\0",
  // version, units, densities, the thumbnail's width and height.
  size_t p = 2;
  if (N < 4 || B[0] != 0xFF || B[1] != 0xD8) return false;
  while (p + 4 <= N && B[p] == 0xFF) {
    const uint8_t M = B[p + 1];
    if (M == 0xFF) {
      ++p;
      continue;
    }
    if (M == kSOS || M == kEOI) return false;
    const size_t Len = IEGetBE16(B + p + 2);
    if (Len < 2 || p + 2 + Len > N) return false;
    if (M == JPEG_APP0 && Len >= 2 + 14 && std::memcmp(B + p + 4, "JFIF\0", 5) == 0) {
      W = B[p + 4 + 12];
      H = B[p + 4 + 13];
      Pixels = B + p + 4 + 14;
      return W > 0 && H > 0 && 14 + 3 * size_t(W) * H <= Len - 2;
    }
    p += 2 + Len;
  }
  return false;
}

bool JpegIsMpfPayload(const uint8_t* Payload, size_t Length) {
  return Payload != nullptr && Length >= 4 && std::memcmp(Payload, "MPF\0", 4) == 0;
}

bool JpegReplaceIptc(TStream& SourceStream, TStream& DestStream, const TIEIPTCInfoList& Iptc,
                     TProgressRec& Progress) {
  std::vector<uint8_t> Block = Iptc.SaveToStandardBuffer(true);
  if (Block.size() > size_t(IEMaxMarkerPayload)) {
    IEFailF(Progress, "JPEG: the IPTC block of %zu bytes does not fit one segment (at most %d)", Block.size(),
            int(IEMaxMarkerPayload));
    return false;
  }
  TIptcReplacer Rep(std::move(Block));
  return CopyWithReplacer(SourceStream, DestStream, Rep, Progress);
}

bool JpegReplaceExif(TStream& SourceStream, TStream& DestStream, TIOParams& IOParams, TProgressRec& Progress) {
  std::vector<uint8_t> Block;
  if (IOParams.EXIF_HasEXIFData) {
    std::string Why;
    if (!BuildExifBlock(IOParams, Block, true, &Why)) {
      IEFail(Progress, "JPEG: the EXIF block cannot be built: " + Why);
      return false;
    }
    if (Block.size() > size_t(IEMaxMarkerPayload)) {
      IEFailF(Progress, "JPEG: the EXIF block of %zu bytes does not fit one segment (at most %d)", Block.size(),
              int(IEMaxMarkerPayload));
      return false;
    }
  }
  TExifReplacer Rep(std::move(Block));
  return CopyWithReplacer(SourceStream, DestStream, Rep, Progress);
}

int32_t JpegReadDqtQualities(TStream& Stream, std::vector<int32_t>& Qualities) {
  Qualities.clear();
  TJpegBlockReader R(Stream);
  SkimSegments(R, [&](uint8_t Code, TJpegBlockReader& Seg) {
    if (Code != kDQT) return false;
    ReadDqtSegment(Seg, Qualities);
    return true;
  });
  return int32_t(Qualities.size());
}

// ---- rewrites with a finished payload (metadata merged by the injectors) ----

bool JpegReplaceIptcBlock(TStream& SourceStream, TStream& DestStream, std::vector<uint8_t> Block,
                          TProgressRec& Progress) {
  if (Block.size() > size_t(IEMaxMarkerPayload))
    return IEFailF(Progress, "JPEG: the Photoshop block of %zu bytes does not fit one segment (at most %d)",
                   Block.size(), int(IEMaxMarkerPayload));
  TIptcReplacer Rep(std::move(Block));
  return CopyWithReplacer(SourceStream, DestStream, Rep, Progress);
}

bool JpegReplaceExifBlock(TStream& SourceStream, TStream& DestStream, std::vector<uint8_t> Block,
                          TProgressRec& Progress) {
  if (Block.size() > size_t(IEMaxMarkerPayload))
    return IEFailF(Progress, "JPEG: the EXIF block of %zu bytes does not fit one segment (at most %d)",
                   Block.size(), int(IEMaxMarkerPayload));
  TExifReplacer Rep(std::move(Block));
  return CopyWithReplacer(SourceStream, DestStream, Rep, Progress);
}
