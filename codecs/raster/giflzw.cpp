// GIF LZW decoder and encoder.
#include "codecs/raster/giflzw.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr int kLzwMaxBits = 12;
constexpr int kLzwTableSize = 1 << kLzwMaxBits;
// Old-style TIFF strips: 8-bit codes, without sub-blocks.
constexpr int kLzwRawCodeSize = 8;

inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The string table. Entry c is a string of Length[c] bytes whose last block
// of up to 8 bytes (those from the largest multiple of 8 below its length)
// is Tail[c], and whose bytes before that block are the string of
// Prefix[c]. Writing a string takes one step per 8 bytes, instead of one
// dependent load per byte along a chain of single bytes. Entries below the
// clear code are the single bytes.
struct TLzwTable {
  uint8_t Tail[kLzwTableSize][8];
  uint16_t Prefix[kLzwTableSize];
  uint16_t Length[kLzwTableSize];
  uint8_t First[kLzwTableSize];

  // Entry Code := the string of Prev followed by Byte.
  void Add(int Code, int Prev, uint8_t Byte) {
    const int len = Length[Prev];
    if (len % 8 != 0) {
      std::memcpy(Tail[Code], Tail[Prev], 8);
      Tail[Code][len % 8] = Byte;
      Prefix[Code] = Prefix[Prev];
    } else {
      Tail[Code][0] = Byte;
      Prefix[Code] = uint16_t(Prev);
    }
    Length[Code] = uint16_t(len + 1);
    First[Code] = First[Prev];
  }

  // Writes the string of Code at Out. Up to 7 bytes after it are
  // overwritten with bytes of no meaning.
  void Write(int Code, uint8_t* Out) const {
    int k = (Length[Code] - 1) & ~7;
    std::memcpy(Out + k, Tail[Code], 8);
    while (k > 0) {
      k -= 8;
      Code = Prefix[Code];
      std::memcpy(Out + k, Tail[Code], 8);
    }
  }
};

// Slack after a row for the meaningless bytes of TLzwTable::Write.
constexpr int kLzwSlack = 8;

// The row being decoded, and where the rows go: in order or in the four GIF
// interlace passes. Done once every row was handed over.
class TRowCursor {
public:
  TRowCursor(TGifRowSink& Sink, int32_t Height, int32_t Width, bool Interlaced)
      : Width(Width), fSink(Sink), fHeight(Height), fInterlaced(Interlaced), fRow(size_t(Width) + kLzwSlack),
        fText(kLzwTableSize + kLzwSlack) {
    Line = fRow.data();
  }
  // Hands the row over and moves to the next one.
  void NextRow() {
    fSink.RowDone(fY, Line);
    ++RowsDone;
    Col = 0;
    fY += fInterlaced ? fStep : 1;
    while (fInterlaced && fY >= fHeight && fPass < 3) {
      static const int32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      ++fPass;
      fY = kStart[fPass];
      fStep = kStep[fPass];
    }
    Done = fY >= fHeight;
  }
  // Hands over the bytes of a row the decoding stopped in.
  void Stop() {
    if (!Done && Col > 0) fSink.RowPartial(fY, Line, Col);
  }
  // Writes the string of Code. False once every row is done.
  bool Emit(const TLzwTable& T, int Code) {
    const int len = T.Length[Code];
    if (len > Width - Col) return EmitAcross(T, Code, len);
    T.Write(Code, Line + Col);
    Col += len;
    if (Col < Width) return true;
    NextRow();
    return !Done;
  }

  uint8_t* Line;  // the row: Width bytes and the slack
  const int32_t Width;
  int32_t Col = 0;
  int32_t RowsDone = 0;
  bool Done = false;

private:
  // A string that runs past the row's end, handed over piece by piece.
  bool EmitAcross(const TLzwTable& T, int Code, int Len) {
    T.Write(Code, fText.data());
    for (int k = 0; k < Len;) {
      const int n = std::min(Len - k, Width - Col);
      std::memcpy(Line + Col, fText.data() + k, size_t(n));
      Col += n;
      k += n;
      if (Col == Width) {
        NextRow();
        if (Done) return false;
      }
    }
    return true;
  }

  TGifRowSink& fSink;
  int32_t fHeight;
  bool fInterlaced;
  std::vector<uint8_t> fRow;
  std::vector<uint8_t> fText;
  int32_t fY = 0, fPass = 0, fStep = 8;
};

}  // namespace

int GifLzwJoinSubBlocks(uint8_t* Data, size_t& Size) {
  if (Size == 0) return -1;
  const int codeSize = Data[0];
  size_t r = 1, w = 0;
  while (r < Size) {
    const size_t len = Data[r++];
    if (len == 0) break;
    const size_t take = std::min(len, Size - r);
    std::memmove(Data + w, Data + r, take);
    w += take;
    r += take;
  }
  Size = w;
  return codeSize;
}

TGifLzwOutcome GifLzwDecodeRows(const uint8_t* Data, size_t Size, int CodeSize, int32_t Height, int32_t Width,
                                bool Interlaced, TGifRowSink& Sink) {
  TGifLzwOutcome result;
  if (CodeSize < kGifLzwMinCodeSize || CodeSize > kGifLzwMaxCodeSize) {
    result.Result = TGifLzwResult::BadCodeSize;
    return result;
  }
  if (Height < 1 || Width < 1 || Size == 0) return result;
  auto table = std::make_unique<TLzwTable>();
  TLzwTable& T = *table;
  const int clear = 1 << CodeSize;
  const int endCode = clear + 1;
  // The single bytes; codes from 256 to the clear code (code sizes 9 to 11)
  // are refused when they come.
  const int wideLiterals = std::max(0, clear - 256);
  for (int i = 0; i < std::min(clear, 256); ++i) {
    std::memset(T.Tail[i], 0, 8);
    T.Tail[i][0] = uint8_t(i);
    T.Prefix[i] = 0;
    T.Length[i] = 1;
    T.First[i] = uint8_t(i);
  }

  // Bits, least significant first: the low Bits bits of Acc are the next
  // ones (the bits above them are the following bytes of the data, or 0).
  size_t pos = 0;
  uint64_t acc = 0;
  int bits = 0;
  auto refill = [&]() {
    if (pos + 8 <= Size) {
      acc |= LoadLE64(Data + pos) << bits;
      pos += size_t(63 - bits) >> 3;
      bits |= 56;
    } else {
      while (bits <= 56 && pos < Size) {
        acc |= uint64_t(Data[pos++]) << bits;
        bits += 8;
      }
    }
  };

  TRowCursor out(Sink, Height, Width, Interlaced);
  int width = CodeSize + 1;
  int next = endCode + 1;
  int limit = 1 << width;
  int prev = 0;
  bool afterClear = true;
  auto finish = [&](TGifLzwResult R) {
    out.Stop();
    result.Result = R;
    result.RowsDone = out.RowsDone;
    return result;
  };

  // A stream that does not begin with a clear code decodes as if it did.
  refill();
  if (bits < width) return finish(TGifLzwResult::DataEnded);
  if (int(acc & uint64_t(limit - 1)) == clear) {
    acc >>= width;
    bits -= width;
  }

  for (;;) {
    if (bits < width) {
      refill();
      if (bits < width) return finish(TGifLzwResult::DataEnded);
    }
    const int code = int(acc & uint64_t((1u << width) - 1));
    acc >>= width;
    bits -= width;
    if (code == clear) {
      width = CodeSize + 1;
      next = endCode + 1;
      limit = 1 << width;
      afterClear = true;
      continue;
    }
    if (code == endCode) {
      // Right after a clear code the end code must end the data.
      const bool dataLeft = bits + 8 * int64_t(Size - pos) >= 8;
      return finish(afterClear && dataLeft ? TGifLzwResult::ClearThenEnd : TGifLzwResult::EndCode);
    }
    if (unsigned(code - 256) < unsigned(wideLiterals)) {
      result.Code = code;
      return finish(TGifLzwResult::BadIndex);
    }
    if (afterClear) {
      // The first code of a new table: a single byte (other codes as 0).
      prev = code < next ? code : 0;
      afterClear = false;
      if (!out.Emit(T, prev)) return finish(TGifLzwResult::Complete);
      // Code size 1 only: the first free code is already past the width.
      if (next >= limit) {
        limit <<= 1;
        ++width;
      }
      continue;
    }
    if (code > next) {
      result.Code = code;
      return finish(TGifLzwResult::BadCode);
    }
    // A new entry: the previous string and the first byte of this one (of
    // the previous one when the code is the entry being made).
    const bool grows = next < kLzwTableSize;
    if (grows) T.Add(next, prev, code < next ? T.First[code] : T.First[prev]);
    if (!out.Emit(T, code)) return finish(TGifLzwResult::Complete);
    prev = code;
    if (grows && ++next >= limit && width < kLzwMaxBits) {
      limit <<= 1;
      ++width;
    }
  }
}

namespace {

// A sink over a buffer of Height rows of Width bytes.
class TBufferSink : public TGifRowSink {
public:
  TBufferSink(uint8_t* Data, int32_t Width) : fData(Data), fWidth(Width) {}
  void RowDone(int32_t Y, const uint8_t* Row) override { RowPartial(Y, Row, fWidth); }
  void RowPartial(int32_t Y, const uint8_t* Row, int32_t Count) override {
    std::memcpy(fData + int64_t(Y) * fWidth, Row, size_t(Count));
  }

private:
  uint8_t* fData;
  int32_t fWidth;
};

}  // namespace

void GifLzwDecompress(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, uint8_t* FData,
                      bool rawDecompress) {
  if (Height < 1 || Width < 1 || FData == nullptr) return;
  const int64_t P0 = Stream.Position();
  const int64_t left = std::max<int64_t>(0, Stream.Size() - P0);
  std::vector<uint8_t> data;
  int codeSize = kLzwRawCodeSize;
  if (rawDecompress) {
    data.resize(size_t(left));
    data.resize(size_t(std::max<int64_t>(0, Stream.Read(data.data(), left))));
  } else {
    // The code-size byte and the sub-blocks up to the terminator (or the end
    // of the stream), which the stream is left after.
    uint8_t b;
    if (Stream.Read(&b, 1) != 1) {
      Stream.SetPosition(P0);
      return;
    }
    codeSize = b;
    if (codeSize < kGifLzwMinCodeSize || codeSize > kGifLzwMaxCodeSize) {
      Stream.SetPosition(P0);
      return;
    }
    data.reserve(size_t(std::min<int64_t>(left, int64_t(1) << 24)));
    uint8_t len;
    uint8_t block[255];
    while (Stream.Read(&len, 1) == 1 && len != 0) {
      const int64_t got = Stream.Read(block, len);
      if (got > 0) data.insert(data.end(), block, block + got);
      if (got < len) break;
    }
  }
  TBufferSink sink(FData, Width);
  if (GifLzwDecodeRows(data.data(), data.size(), codeSize, Height, Width, Interlaced, sink).Failed())
    Stream.SetPosition(P0);
}

// ---------------------------------------------------------------------------
// Encoder

namespace {

constexpr int kHashSize = 5003;

class TGifEncoder {
 public:
  TGifEncoder(std::vector<uint8_t>& Out) : fOut(Out) {}

  void Encode(int32_t Height, int32_t Width, bool Interlaced, const uint8_t* FData, int32_t BitsPerPixel) {
    fInit = std::max<int32_t>(std::min<int32_t>(BitsPerPixel, 8), 2);
    const uint8_t mask = uint8_t((1u << fInit) - 1);
    fOut.push_back(uint8_t(fInit));
    fNBits = fInit + 1;
    fClear = 1 << fInit;
    fEOF = fClear + 1;
    fFree = fClear + 2;
    fMaxCode = (1 << fNBits) - 1;
    fClearFlag = false;

    // Row order of the pixels.
    std::vector<int32_t> rows;
    rows.reserve(size_t(Height));
    if (Interlaced) {
      static const int starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p)
        for (int32_t r = starts[p]; r < Height; r += steps[p]) rows.push_back(r);
    } else {
      for (int32_t r = 0; r < Height; ++r) rows.push_back(r);
    }

    ClearHash();
    int ent = FData[int64_t(rows[0]) * Width] & mask;
    Output(fClear);
    bool firstPixel = true;
    for (int32_t r : rows) {
      const uint8_t* row = FData + int64_t(r) * Width;
      for (int32_t x = 0; x < Width; ++x) {
        if (firstPixel) {
          firstPixel = false;
          continue;
        }
        const int c = row[x] & mask;
        const int32_t fcode = (int32_t(c) << 12) + ent;
        int i = (c << 4) ^ ent;
        if (fHTab[i] == fcode) {
          ent = fCodeTab[i];
          continue;
        }
        bool found = false;
        if (fHTab[i] >= 0) {
          const int disp = i == 0 ? 1 : kHashSize - i;
          do {
            i -= disp;
            if (i < 0) i += kHashSize;
            if (fHTab[i] == fcode) {
              ent = fCodeTab[i];
              found = true;
              break;
            }
          } while (fHTab[i] > 0);
        }
        if (found) continue;
        Output(ent);
        if (fFree < 4096) {
          fCodeTab[i] = uint16_t(fFree++);
          fHTab[i] = fcode;
        } else {
          ClearHash();
          fFree = fClear + 2;
          fClearFlag = true;
          Output(fClear);
        }
        ent = c;
      }
    }
    Output(ent);
    Output(fEOF);
    fOut.push_back(0);  // block terminator
  }

 private:
  void ClearHash() { std::fill(std::begin(fHTab), std::end(fHTab), -1); }

  void CharOut(uint8_t c) {
    fBlock[fBlockLen++] = c;
    if (fBlockLen >= 254) FlushBlock();
  }
  void FlushBlock() {
    if (fBlockLen == 0) return;
    fOut.push_back(uint8_t(fBlockLen));
    fOut.insert(fOut.end(), fBlock, fBlock + fBlockLen);
    fBlockLen = 0;
  }

  void Output(int code) {
    fAccum &= (fCurBits > 0) ? ((uint32_t(1) << fCurBits) - 1) : 0;
    fAccum |= uint32_t(code) << fCurBits;
    fCurBits += fNBits;
    while (fCurBits >= 8) {
      CharOut(uint8_t(fAccum & 0xFF));
      fAccum >>= 8;
      fCurBits -= 8;
    }
    if (fFree > fMaxCode || fClearFlag) {
      if (fClearFlag) {
        fNBits = fInit + 1;
        fMaxCode = (1 << fNBits) - 1;
        fClearFlag = false;
      } else {
        ++fNBits;
        fMaxCode = fNBits >= 12 ? 4096 : (1 << fNBits) - 1;
        if (fNBits > 12) fNBits = 12;
      }
    }
    if (code == fEOF) {
      while (fCurBits > 0) {
        CharOut(uint8_t(fAccum & 0xFF));
        fAccum >>= 8;
        fCurBits -= 8;
      }
      fCurBits = 0;
      FlushBlock();
    }
  }

  std::vector<uint8_t>& fOut;
  int32_t fHTab[kHashSize];
  uint16_t fCodeTab[kHashSize];
  uint32_t fAccum = 0;
  int fCurBits = 0;
  int fNBits = 0, fMaxCode = 0, fClear = 0, fEOF = 0, fFree = 0, fInit = 0;
  bool fClearFlag = false;
  uint8_t fBlock[256];
  int fBlockLen = 0;
};

}  // namespace

void GifLzwCompressToBuffer(std::vector<uint8_t>& Out, int32_t Height, int32_t Width, bool Interlaced,
                            const uint8_t* FData, int32_t BitsPerPixel) {
  if (Height < 1 || Width < 1 || FData == nullptr) return;
  auto enc = std::make_unique<TGifEncoder>(Out);
  enc->Encode(Height, Width, Interlaced, FData, BitsPerPixel);
}

void GifLzwCompress(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, const uint8_t* FData,
                    int32_t BitsPerPixel) {
  std::vector<uint8_t> out;
  GifLzwCompressToBuffer(out, Height, Width, Interlaced, FData, BitsPerPixel);
  if (!out.empty()) Stream.Write(out.data(), int64_t(out.size()));
}
