// TIFF LZW codec.
#include "codecs/coders/tifflzw.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "record/iesettings.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlstreams.h"

namespace {
constexpr int kClear = 256;
constexpr int kEOI = 257;
constexpr int kFirstFree = 258;
constexpr int kTableSize = 4097;

uint8_t Reverse8(uint8_t v) {
  v = (uint8_t)((v & 0xF0) >> 4 | (v & 0x0F) << 4);
  v = (uint8_t)((v & 0xCC) >> 2 | (v & 0x33) << 2);
  v = (uint8_t)((v & 0xAA) >> 1 | (v & 0x55) << 1);
  return v;
}
}  // namespace

struct TTiffLzwDecoder {
  // The strip is decoded into one stream, Out, whose rows are handed out in
  // place. Every table entry is a run of bytes that lies in Out already:
  // the previous code's string followed by the first byte of the current
  // one, which is where that string was written, one byte longer. So a code
  // is decoded by copying Len[c] bytes from Off[c], with no prefix chains.
  // Out starts with the string of every one-byte code (byte b at b) and of
  // every "bb" (at kPairs + 2b): a stream without a leading Clear makes that
  // its first entry, the only one not found in the output.
  static constexpr int64_t kPairs = 256;
  static constexpr int64_t kPrefix = kPairs + 512;
  // A string starts before the row's end and is at most kTableSize bytes;
  // a short one is copied as 16 bytes.
  static constexpr int64_t kSlack = kTableSize + 16;
  // Rows of a strip taller than this are decoded in a window of it: the
  // entries' strings are moved to its front when a row no longer fits.
  static constexpr int64_t kWindow = int64_t(1) << 20;
  std::unique_ptr<uint8_t[]> Out;
  int64_t Cap = 0;
  int64_t Whole = 0;     // Out's size for the whole strip, the most it grows to unasked
  int64_t Held = 0;      // end of the decoded stream in Out
  int64_t RowStart = 0;  // start of the next row in Out
  std::vector<uint8_t> Short;  // a row the codes do not fill, completed with zero bytes
  const uint8_t* Input = nullptr;
  int64_t InputLen = 0;
  int32_t RowLen = 0;
  int64_t BitPos = 0;
  int Width = 9;
  int NextFree = kFirstFree;
  uint32_t Off[kTableSize];
  uint16_t Len[kTableSize];
  // The previous code's string, which the next entry extends; PrevLen 0
  // when there is none (after a code beyond the table at the start).
  int64_t PrevOff = 0;
  int32_t PrevLen = 0;
  bool Started = false;  // a code was read
  bool Error = false;
  bool Ended = false;
  TTiffLzwDamage Damage = TTiffLzwDamage::None;  // the first cause of a short row
  int32_t FillOrder = 1;
  // Old-style strips: the whole strip decoded at once.
  bool OldStyle = false;
  std::vector<uint8_t> OldRows;
  int32_t OldRowCount = 0;
  int32_t OldNext = 0;

  bool Init(int32_t Rows) {
    Whole = kPrefix + (int64_t)std::max(Rows, 1) * RowLen + RowLen + kSlack;
    Cap = kPrefix + std::min<int64_t>((int64_t)std::max(Rows, 1) * RowLen, kWindow) + RowLen + kSlack;
    Out.reset(new (std::nothrow) uint8_t[(size_t)Cap]);
    if (!Out) return false;
    for (int b = 0; b < 256; ++b) {
      Out[b] = (uint8_t)b;
      Out[kPairs + 2 * b] = Out[kPairs + 2 * b + 1] = (uint8_t)b;
      Off[b] = (uint32_t)b;
      Len[b] = 1;
    }
    Held = RowStart = kPrefix;
    return true;
  }
  // Next code, or -1 when the data cannot hold it.
  int ReadCode(int64_t& Pos, int W) const {
    if (Pos + W > InputLen * 8) return -1;
    int64_t b = Pos >> 3;
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t v = (b + i < InputLen) ? Input[b + i] : 0;
      if (FillOrder == 2) v = Reverse8(v);
      w = (w << 8) | v;
    }
    const int code = (int)((w << (Pos & 7)) >> (32 - W));
    Pos += W;
    return code;
  }
  // Makes room in Out for the next row and the string that may end past it.
  // When at least half of the decoded bytes are no longer referred to (by
  // the table or the previous code), the live ones move to the front,
  // their offsets with them; otherwise Out doubles (up to the whole
  // strip). Either way each decoded byte is moved a bounded number of
  // times: a table that lives across the strip (a sparse page coded without
  // a clear) keeps the strip's start alive, and moving or growing by one
  // row each time made the decoding quadratic in the strip's size.
  bool RoomForRow() {
    if (RowStart + RowLen + kSlack <= Cap) return true;
    int64_t live = RowStart;
    if (PrevLen > 0) live = std::min(live, PrevOff);
    for (int k = kFirstFree; k < NextFree; ++k)
      if (Off[k] >= kPrefix) live = std::min<int64_t>(live, Off[k]);
    const int64_t shift = live - kPrefix;
    if (shift > 0 && 2 * shift >= Held - kPrefix) {
      std::memmove(Out.get() + kPrefix, Out.get() + live, (size_t)(Held - live));
      for (int k = kFirstFree; k < NextFree; ++k)
        if (Off[k] >= kPrefix) Off[k] = (uint32_t)(Off[k] - shift);
      PrevOff -= shift;
      RowStart -= shift;
      Held -= shift;
    }
    const int64_t need = RowStart + RowLen + kSlack;
    if (need <= Cap) return true;
    const int64_t size =
        std::min<int64_t>(std::max(need, need <= Whole ? std::min(2 * Cap, Whole) : 2 * Cap), UINT32_MAX);
    if (need > size) return false;
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[(size_t)size]);
    if (!grown) return false;
    std::memcpy(grown.get(), Out.get(), (size_t)Held);
    Out = std::move(grown);
    Cap = size;
    return true;
  }
  // Copies the N bytes at Src of Out to Dst (Src + N <= Dst); short strings
  // as one 16-byte move, whose bytes past N are written over later.
  static void CopyString(uint8_t* __restrict OutBuf, int64_t Dst, int64_t Src, int64_t N) {
    if (N <= 16) {
      uint8_t t[16];
      std::memcpy(t, OutBuf + Src, 16);
      std::memcpy(OutBuf + Dst, t, 16);
    } else {
      std::memcpy(OutBuf + Dst, OutBuf + Src, (size_t)N);
    }
  }
  // Decodes codes until the row at RowStart is whole or the codes stop (the
  // data end, EOI, a code beyond the table); false on corrupt data.
  bool DecodeRow() {
    uint8_t* const out = Out.get();
    const int64_t rowEnd = RowStart + RowLen;
    const uint8_t* const input = Input;
    const int64_t fastEnd = FillOrder != 2 ? (InputLen - 4) * 8 : -1;
    int64_t held = Held, bitPos = BitPos, prevOff = PrevOff;
    int32_t prevLen = PrevLen;
    int width = Width, nextFree = NextFree;
    bool ok = true;
    // Adds the entry of the N bytes at Where; false when the table is full.
    auto add = [&](int64_t Where, int32_t N) {
      if (nextFree >= kTableSize) return false;
      Off[nextFree] = (uint32_t)Where;
      Len[nextFree] = (uint16_t)N;
      if (++nextFree == (1 << width) - 1 && width < 12) ++width;
      return true;
    };
    // Appends the string of code C, which becomes the previous string.
    auto put = [&](int C) {
      const int32_t n = Len[C];
      CopyString(out, held, Off[C], n);
      prevOff = held;
      prevLen = n;
      held += n;
    };
    while (held < rowEnd && !Ended) {
      int c;
      if (bitPos <= fastEnd) {
        c = (int)((IEGetBE32(input + (bitPos >> 3)) << (bitPos & 7)) >> (32 - width));
        bitPos += width;
      } else {
        c = ReadCode(bitPos, width);
        if (c < 0) {
          Ended = true;
          break;
        }
      }
      // The common code: one in the table, after one that it extends.
      if (c < nextFree && (c & ~1) != kClear && prevLen > 0) {
        if (!add(prevOff, prevLen + 1)) {
          ok = false;
          break;
        }
        put(c);
        continue;
      }
      const bool first = !Started;
      Started = true;
      if (c == kClear) {
        nextFree = kFirstFree;
        width = 9;
        int c2 = ReadCode(bitPos, width);
        while (c2 == kClear) c2 = ReadCode(bitPos, width);
        if (c2 < 0 || c2 == kEOI) {
          Ended = true;
          break;
        }
        if (c2 >= nextFree) {
          ok = false;
          break;
        }
        put(c2);  // below 258: a single byte
      } else if (c == kEOI) {
        Ended = true;
        break;
      } else if (c < nextFree) {
        // No previous string: the first code of a stream without Clear is
        // its own predecessor (a byte b makes the entry "bb"); after a
        // code beyond the table nothing is added.
        if (first && c < 256 && !add(kPairs + 2 * c, 2)) {
          ok = false;
          break;
        }
        put(c);
      } else if (c == nextFree) {
        // KwKwK: the previous string and its own first byte, which is not
        // written yet where the entry's last byte is.
        if (prevLen == 0 || !add(prevOff, prevLen + 1)) {
          ok = false;
          break;
        }
        CopyString(out, held, prevOff, prevLen);
        out[held + prevLen] = out[prevOff];
        prevOff = held;
        prevLen += 1;
        held += prevLen;
      } else {
        // A code beyond the table ends the row; at the start of the stream
        // it leaves no previous string.
        if (first) prevLen = 0;
        if (Damage == TTiffLzwDamage::None) Damage = TTiffLzwDamage::BadCode;
        break;
      }
    }
    Held = held;
    BitPos = bitPos;
    PrevOff = prevOff;
    PrevLen = prevLen;
    Width = width;
    NextFree = nextFree;
    if (!ok) Error = true;
    return ok;
  }
  // The next row, or null on corrupt data.
  const uint8_t* NextRow() {
    if (!RoomForRow()) {
      Error = true;
      return nullptr;
    }
    if (!DecodeRow()) return nullptr;
    const int64_t start = RowStart;
    if (Held - start >= RowLen) {
      RowStart = start + RowLen;
      return Out.get() + start;
    }
    // A short row: what was decoded, then zero bytes; the next row starts
    // after it.
    if (Damage == TTiffLzwDamage::None) Damage = TTiffLzwDamage::DataEnded;
    Short.resize((size_t)RowLen);
    const int64_t got = Held - start;
    std::memcpy(Short.data(), Out.get() + start, (size_t)got);
    std::memset(Short.data() + got, 0, (size_t)(RowLen - got));
    RowStart = Held;
    return Short.data();
  }
};

struct TTiffLzwEncoder {
  TStream* Stream = nullptr;
  int Width = 9;
  int MaxCode = 511;
  int FreeCode = kFirstFree;
  bool ClearFlag = false;
  bool Started = false;
  uint32_t Prefix = 0;
  // Coded bits not yet whole bytes: the low AccBits bits of Acc (fewer
  // than 8 between codes).
  uint64_t Acc = 0;
  int AccBits = 0;
  // Whole bytes wait in Out for the stream; a code stores 8 bytes at a
  // time, so Out has 8 bytes past its size.
  static constexpr int kOutSize = 8192;
  int OutLen = 0;
  uint8_t Out[kOutSize + 8];
  // Open-addressed table of (byte, prefix) pairs, one word an entry: the
  // pair in the top 20 bits, its code in the low 12. A prime size well above
  // the 4096 codes keeps the probe chains short; the primary slot spreads
  // the byte over the high bits so that pairs with the same prefix part.
  // Free slots hold all ones, which no pair has (codes end at 4093).
  static constexpr int kHashSize = 9001;
  static constexpr uint32_t kFree = ~0u;
  uint32_t Tab[kHashSize];

  void ClearTable() { std::fill(std::begin(Tab), std::end(Tab), kFree); }
  void Flush() {
    if (OutLen > 0) Stream->Write(Out, OutLen);
    OutLen = 0;
  }
  void WriteCode(uint32_t code) {
    Acc = Acc << Width | code;
    AccBits += Width;
    const uint64_t bytes = __builtin_bswap64(Acc << (64 - AccBits));
    std::memcpy(Out + OutLen, &bytes, 8);
    OutLen += AccBits >> 3;
    AccBits &= 7;
    if (OutLen >= kOutSize) Flush();
    if (ClearFlag) {
      Width = 9;
      MaxCode = 511;
      ClearFlag = false;
    } else if (FreeCode > MaxCode - 1 && Width < 12) {
      ++Width;
      MaxCode = (1 << Width) - 1;
    }
  }
  void Encode(const uint8_t* Row, int32_t RowLen) {
    int32_t i = 0;
    if (!Started) {
      if (RowLen <= 0) return;
      ClearTable();
      WriteCode(kClear);
      Prefix = Row[0];
      Started = true;
      i = 1;
    }
    uint32_t prefix = Prefix;
    for (; i < RowLen; ++i) {
      const uint32_t b = Row[i];
      const uint32_t pair = (b << 12 | prefix) << 12;
      int idx = (int)((b << 5) ^ prefix);
      uint32_t e = Tab[idx];
      if ((e & ~0xFFFu) == pair) {
        prefix = e & 0xFFF;
        continue;
      }
      if (e != kFree) {
        const int step = idx == 0 ? 1 : kHashSize - idx;
        do {
          idx -= step;
          if (idx < 0) idx += kHashSize;
          e = Tab[idx];
        } while (e != kFree && (e & ~0xFFFu) != pair);
        if (e != kFree) {
          prefix = e & 0xFFF;
          continue;
        }
      }
      WriteCode(prefix);
      prefix = b;
      if (FreeCode >= 4094) {
        ClearTable();
        FreeCode = kFirstFree;
        ClearFlag = true;
        WriteCode(kClear);
      } else {
        Tab[idx] = pair | (uint32_t)FreeCode++;
      }
    }
    Prefix = prefix;
  }
  void Close() {
    if (Started) {
      WriteCode(Prefix);
      WriteCode(kEOI);
      if (AccBits > 0) {
        Out[OutLen++] = (uint8_t)(Acc << (8 - AccBits));
        AccBits = 0;
      }
    }
    Flush();
  }
};

void TTiffLzwDecoderDeleter::operator()(TTiffLzwDecoder* p) const { delete p; }
void TTiffLzwEncoderDeleter::operator()(TTiffLzwEncoder* p) const { delete p; }

const uint8_t* TiffLzwDecompress(const uint8_t* Data, int32_t DataLen, int32_t RowsPerStrip, int32_t RowLen,
                                 TTiffLzwDecoderPtr& State, int32_t FillOrder) {
  if (State && Data == nullptr) {
    State.reset();
    return nullptr;
  }
  if (Data == nullptr || RowLen <= 0) return nullptr;
  if (!State) {
    TTiffLzwDecoderPtr s(new TTiffLzwDecoder());
    s->Input = Data;
    s->InputLen = std::max(DataLen, 0);
    s->RowLen = RowLen;
    s->FillOrder = FillOrder;
    if (s->InputLen >= 2 && Data[0] == 0 && (Data[1] & 1) != 0) {
      s->OldStyle = true;
      TGIFLZWDecompFunc gif = IEDefGIF_LZWDecompFunc;
      int32_t rows = std::max(RowsPerStrip, 1);
      if (gif == nullptr) return nullptr;
      try {
        s->OldRows.assign((size_t)rows * (size_t)RowLen, 0);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      s->OldRowCount = rows;
      TIEMemStream ms(Data, s->InputLen);
      gif(ms, rows, RowLen, false, s->OldRows.data(), true);
      s->Short.assign((size_t)RowLen, 0);
    } else if (!s->Init(RowsPerStrip)) {
      return nullptr;
    }
    State = std::move(s);
  }
  TTiffLzwDecoder& s = *State;
  if (s.OldStyle) {
    if (s.OldNext < s.OldRowCount)
      return s.OldRows.data() + (size_t)s.OldNext++ * (size_t)s.RowLen;
    return s.Short.data();  // rows past the strip read as zero
  }
  if (s.Error) return nullptr;
  return s.NextRow();
}

TTiffLzwDamage TiffLzwDamage(const TTiffLzwDecoderPtr& State) {
  return State && !State->OldStyle ? State->Damage : TTiffLzwDamage::None;
}

void TiffLzwCompress(const uint8_t* Row, int32_t RowLen, TStream& Stream, TTiffLzwEncoderPtr& State) {
  if (!State) {
    if (Row == nullptr) return;
    State.reset(new TTiffLzwEncoder);  // the table is filled when the stream starts
  }
  State->Stream = &Stream;
  if (Row == nullptr) {
    State->Close();
    State.reset();
    return;
  }
  State->Encode(Row, RowLen);
}
