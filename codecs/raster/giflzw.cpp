// GIF LZW decoder and encoder.
#include "codecs/raster/giflzw.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Where decoded bytes go: rows in order, or the four GIF interlace passes.
class TRowWalker {
 public:
  TRowWalker(uint8_t* Data, int32_t Height, int32_t Width, bool Interlaced)
      : fData(Data), fHeight(Height), fWidth(Width), fInterlaced(Interlaced) {}

  inline void Put(uint8_t v) {
    if (fRow < fHeight) fData[int64_t(fRow) * fWidth + fCol] = v;
    if (++fCol == fWidth) {
      fCol = 0;
      NextRow();
    }
  }

 private:
  void NextRow() {
    if (!fInterlaced) {
      if (fRow < fHeight) ++fRow;
      return;
    }
    fRow += fStep;
    while (fRow >= fHeight && fPass < 4) {
      ++fPass;
      switch (fPass) {
        case 1:
          fRow = 4;
          fStep = 8;
          break;
        case 2:
          fRow = 2;
          fStep = 4;
          break;
        case 3:
          fRow = 1;
          fStep = 2;
          break;
        default:
          fRow = 0;
          fStep = 1;
          break;
      }
    }
    if (fRow > fHeight) fRow = fHeight;
  }

  uint8_t* fData;
  int32_t fHeight, fWidth;
  bool fInterlaced;
  int32_t fRow = 0, fCol = 0, fPass = 0, fStep = 8;
};

// Bit reader over the collected bytes, least significant bit first. A code
// is read when its bits are buffered or at least one byte is left unread
// (bits past the last byte read as 0); bits are never made up beyond that,
// so the reader always runs dry.
class TBitReader {
 public:
  TBitReader(const uint8_t* Data, size_t Size) : fData(Data), fSize(Size) {}
  // True while unread bytes remain (bits still buffered count as read bytes).
  bool BytesLeft() const { return fPos < fSize; }
  void Restart() {
    fPos = 0;
    fBits = 0;
    fAcc = 0;
  }
  // Reads Width bits; answers false when the collected bits are used up.
  bool Read(int Width, int& Code) {
    if (fBits < Width && fPos >= fSize) return false;
    while (fBits < Width) {
      const uint32_t b = fPos < fSize ? fData[fPos] : 0;
      if (fPos < fSize) ++fPos;
      fAcc |= b << fBits;
      fBits += 8;
    }
    Code = int(fAcc & ((1u << Width) - 1));
    fAcc >>= Width;
    fBits -= Width;
    return true;
  }

 private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
  uint32_t fAcc = 0;
  int fBits = 0;
};

}  // namespace

void GifLzwDecompress(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, uint8_t* FData,
                      bool rawDecompress) {
  if (Height < 1 || Width < 1 || FData == nullptr) return;
  const int64_t P0 = Stream.Position();
  int s = 8;
  if (!rawDecompress) {
    uint8_t b;
    if (Stream.Read(&b, 1) != 1) {
      Stream.SetPosition(P0);
      return;
    }
    s = b;
  }
  if (s < 2 || s > 9) {
    Stream.SetPosition(P0);
    return;
  }

  // Collect the data.
  std::vector<uint8_t> data;
  if (rawDecompress) {
    const int64_t left = std::max<int64_t>(0, Stream.Size() - Stream.Position());
    data.resize(size_t(left));
    data.resize(size_t(std::max<int64_t>(0, Stream.Read(data.data(), left))));
  } else {
    const int64_t remaining = std::max<int64_t>(0, Stream.Size() - Stream.Position());
    data.reserve(size_t(std::min<int64_t>(remaining, int64_t(1) << 24)));
    uint8_t len;
    uint8_t block[255];
    while (Stream.Read(&len, 1) == 1 && len != 0) {
      const int64_t got = Stream.Read(block, len);
      if (got > 0) data.insert(data.end(), block, block + got);
      if (got < len) break;
    }
  }
  if (data.empty()) return;

  const int clear = 1 << s;
  const int endCode = clear + 1;
  uint16_t prefix[4096];
  uint8_t suffix[4096];
  uint8_t first[4096];
  uint8_t stack[4097];
  for (int i = 0; i < clear && i < 4096; ++i) {
    prefix[i] = 0;
    suffix[i] = uint8_t(i);
    first[i] = uint8_t(i);
  }

  TBitReader bits(data.data(), data.size());
  TRowWalker out(FData, Height, Width, Interlaced);
  int width = s + 1;
  int next = endCode + 1;
  int limit = 1 << width;
  int prev = 0;
  int code = 0;

  // A stream that does not begin with a clear code decodes as if it did.
  if (!bits.Read(width, code)) return;
  if (code != clear) bits.Restart();
  bool clearPending = true;

  auto emit = [&](int c) {
    int n = 0;
    while (c >= clear && n < 4096) {
      stack[n++] = suffix[c];
      c = prefix[c];
    }
    stack[n++] = uint8_t(c);
    while (n > 0) out.Put(stack[--n]);
  };
  auto add = [&](int pre, uint8_t suf) {
    prefix[next] = uint16_t(pre);
    suffix[next] = suf;
    first[next] = first[pre];
    ++next;
    if (next >= limit && width < 12) {
      limit <<= 1;
      ++width;
    }
  };

  for (;;) {
    if (clearPending) {
      width = s + 1;
      next = endCode + 1;
      limit = 1 << width;
      do {
        if (!bits.Read(width, code)) return;
      } while (code == clear);
      if (code == endCode) {
        if (bits.BytesLeft()) Stream.SetPosition(P0);
        return;
      }
      if (code >= next) code = 0;
      out.Put(uint8_t(code));
      prev = code;
      clearPending = false;
      continue;
    }
    if (!bits.Read(width, code)) return;
    if (code == endCode) return;
    if (code == clear) {
      clearPending = true;
      continue;
    }
    if (code < next) {
      emit(code);
      if (next <= 4095) add(prev, first[code]);
      prev = code;
    } else if (code == next) {
      add(prev, first[prev]);
      emit(code);
      prev = code;
    } else {
      Stream.SetPosition(P0);
      return;
    }
  }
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
