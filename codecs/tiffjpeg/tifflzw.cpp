// TIFF LZW codec.
#include "codecs/tiffjpeg/tifflzw.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "imageio/iesettings.h"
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
  // Output: decoded bytes not yet handed out start at Buf[0]; Held counts them.
  std::vector<uint8_t> Buf;
  int64_t Held = 0;
  int64_t Handed = 0;  // bytes of Buf returned as the last row
  const uint8_t* Input = nullptr;
  int64_t InputLen = 0;
  int32_t RowLen = 0;
  int64_t BitPos = 0;
  int Width = 9;
  int Prev = -1;
  int NextFree = kFirstFree;
  // String table as prefix chains: each entry's last byte, its prefix code,
  // its length and its first byte.
  uint16_t Prefix[kTableSize];
  uint8_t Suffix[kTableSize];
  uint8_t First[kTableSize];
  int32_t Len[kTableSize];
  bool Error = false;
  bool Ended = false;
  int32_t FillOrder = 1;
  // Old-style strips: the whole strip decoded at once.
  bool OldStyle = false;
  std::vector<uint8_t> OldRows;
  int32_t OldRowCount = 0;
  int32_t OldNext = 0;

  void ResetTable() {
    NextFree = kFirstFree;
    Width = 9;
  }
  // Next code, or -1 when the data cannot hold it.
  int ReadCode() {
    if (BitPos + Width > InputLen * 8) return -1;
    int64_t b = BitPos >> 3;
    uint32_t w = 0;
    if (FillOrder != 2 && b + 4 <= InputLen) {
      w = IEGetBE32(Input + b);
      int code = (int)((w << (BitPos & 7)) >> (32 - Width));
      BitPos += Width;
      return code;
    }
    for (int i = 0; i < 4; ++i) {
      uint8_t v = (b + i < InputLen) ? Input[b + i] : 0;
      if (FillOrder == 2) v = Reverse8(v);
      w = (w << 8) | v;
    }
    int code = (int)((w << (BitPos & 7)) >> (32 - Width));
    BitPos += Width;
    return code;
  }
  // Writes the string of table code Code (258 or above) at Dst; returns its
  // length. Dst never aliases the table, which lets the walk run from
  // registers.
  int32_t PutString(uint8_t* __restrict Dst, int Code) const {
    const int32_t n = Len[Code];
    uint8_t* p = Dst + n - 1;
    int k = Code;
    while (k >= 256) {
      *p-- = Suffix[k];
      k = Prefix[k];
    }
    *p = (uint8_t)k;
    return n;
  }
  int FirstByte(int code) const { return code < 256 ? code : First[code]; }
  int32_t Length(int code) const { return code < 256 ? 1 : Len[code]; }
  // Adds string(prefix) + byte; false when the table overflows.
  bool Add(int prefix, uint8_t byte) {
    if (NextFree >= kTableSize) {
      Error = true;
      return false;
    }
    Prefix[NextFree] = (uint16_t)prefix;
    Suffix[NextFree] = byte;
    First[NextFree] = (uint8_t)FirstByte(prefix);
    Len[NextFree] = Length(prefix) + 1;
    ++NextFree;
    if (NextFree == 511)
      Width = 10;
    else if (NextFree == 1023)
      Width = 11;
    else if (NextFree == 2047)
      Width = 12;
    return true;
  }
  // Decodes until a row is held; false on corrupt data. The buffer holds
  // RowLen + kTableSize bytes: a row ends within one string of RowLen.
  bool DecodeRow() {
    if (Buf.size() < (size_t)RowLen + kTableSize + 8) Buf.resize((size_t)RowLen + kTableSize + 8);
    // Bytes beyond the previous row start the next one.
    if (Handed > 0) {
      int64_t rest = Held - Handed;
      if (rest > 0) std::memmove(Buf.data(), Buf.data() + Handed, (size_t)rest);
      Held = std::max<int64_t>(rest, 0);
      Handed = 0;
    }
    // Every string starts below RowLen and is shorter than the table, so
    // the buffer holds it.
    uint8_t* __restrict out = Buf.data();
    int64_t held = Held;
    const int64_t rowLen = RowLen;
    const int64_t fastEnd = FillOrder != 2 ? (InputLen - 4) * 8 : -1;
    bool ok = true;
    // The position and code width live in locals here; ReadCode and the
    // table keep theirs in members, synced around each call.
    const uint8_t* const input = Input;
    int64_t bitPos = BitPos;
    int width = Width;
    auto readCode = [&] {
      BitPos = bitPos;
      const int code = ReadCode();
      bitPos = BitPos;
      return code;
    };
    auto add = [&](int prefix, uint8_t byte) {
      const bool added = Add(prefix, byte);
      width = Width;
      return added;
    };
    while (held < rowLen && !Ended) {
      int c;
      if (bitPos <= fastEnd) {
        c = (int)((IEGetBE32(input + (bitPos >> 3)) << (bitPos & 7)) >> (32 - width));
        bitPos += width;
      } else {
        c = readCode();
        if (c < 0) {
          Ended = true;
          break;
        }
      }
      if (c < 256) {
        out[held++] = (uint8_t)c;
        // A stream that does not start with Clear: the first code is its own
        // predecessor.
        const int pv = Prev == -1 ? c : Prev;
        if (pv != kClear && pv != kEOI && pv < NextFree) {
          if (!add(pv, (uint8_t)c)) {
            ok = false;
            break;
          }
        }
        Prev = c;
        continue;
      }
      if (Prev == -1) Prev = c;
      if (c == kClear) {
        ResetTable();
        width = Width;
        int c2 = readCode();
        while (c2 == kClear) c2 = readCode();
        if (c2 < 0 || c2 == kEOI) {
          Ended = true;
          break;
        }
        if (c2 >= NextFree) {
          Error = true;
          ok = false;
          break;
        }
        out[held++] = (uint8_t)c2;  // below 258: a single byte
        Prev = c2;
      } else if (c == kEOI) {
        Ended = true;
        break;
      } else if (c < NextFree) {
        if (Prev < NextFree && Prev != kClear && Prev != kEOI && !add(Prev, First[c])) {
          ok = false;
          break;
        }
        // Add never touches entry c's own fields (c < the index it fills).
        held += PutString(out + held, c);
        Prev = c;
      } else if (c == NextFree) {
        if (Prev >= NextFree || Prev == kClear || Prev == kEOI) {
          Error = true;
          ok = false;
          break;
        }
        if (!add(Prev, (uint8_t)FirstByte(Prev))) {
          ok = false;
          break;
        }
        held += PutString(out + held, c);
        Prev = c;
      } else {
        // A code beyond the table ends the row.
        break;
      }
    }
    BitPos = bitPos;
    Held = held;
    if (!ok) return false;
    if (Held < RowLen) {
      std::memset(Buf.data() + Held, 0, (size_t)(RowLen - Held));
      Held = RowLen;
    }
    Handed = RowLen;
    return true;
  }
};

struct TTiffLzwEncoder {
  TStream* Stream = nullptr;
  int Width = 9;
  int MaxCode = 511;
  int FreeCode = kFirstFree;
  bool ClearFlag = false;
  bool Started = false;
  int Prefix = 0;
  uint8_t Packet[254];
  int PacketLen = 0;
  // Open-addressed table of (byte, prefix) pairs. A prime size well above
  // the 4096 codes keeps the probe chains short; the primary slot spreads
  // the byte over the high bits so that pairs with the same prefix part.
  // Each entry carries the table's generation in its top bits: a clear
  // starts a new generation instead of wiping the table (a photograph
  // clears it every few thousand codes).
  static constexpr int kHashSize = 9001;
  static constexpr uint32_t kLastGeneration = 4095;
  uint32_t HTab[kHashSize];
  uint16_t CodeTab[kHashSize];
  uint32_t Generation = kLastGeneration;
  uint32_t Acc = 0;
  int AccBits = 0;

  void ClearHash() {
    if (++Generation > kLastGeneration) {
      std::fill(std::begin(HTab), std::end(HTab), 0u);
      Generation = 1;
    }
  }
  bool Used(int idx) const { return (HTab[idx] >> 20) == Generation; }
  void FlushPacket() {
    if (PacketLen > 0) Stream->Write(Packet, PacketLen);
    PacketLen = 0;
  }
  void PutByte(uint8_t b) {
    Packet[PacketLen++] = b;
    if (PacketLen == 254) FlushPacket();
  }
  void WriteCode(int code) {
    Acc |= (uint32_t)code << (32 - AccBits - Width);
    AccBits += Width;
    while (AccBits >= 8) {
      PutByte((uint8_t)(Acc >> 24));
      Acc <<= 8;
      AccBits -= 8;
    }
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
      ClearHash();
      WriteCode(kClear);
      Prefix = Row[0];
      Started = true;
      i = 1;
    }
    for (; i < RowLen; ++i) {
      int b = Row[i];
      const uint32_t key = (Generation << 20) | uint32_t(b << 12) | uint32_t(Prefix);
      int idx = (b << 5) ^ Prefix;
      if (HTab[idx] == key) {
        Prefix = CodeTab[idx];
        continue;
      }
      bool found = false;
      if (Used(idx)) {
        int step = idx == 0 ? 1 : kHashSize - idx;
        do {
          idx -= step;
          if (idx < 0) idx += kHashSize;
          if (HTab[idx] == key) {
            Prefix = CodeTab[idx];
            found = true;
            break;
          }
        } while (Used(idx));
      }
      if (found) continue;
      WriteCode(Prefix);
      Prefix = b;
      if (FreeCode >= 4094) {
        ClearHash();
        FreeCode = kFirstFree;
        ClearFlag = true;
        WriteCode(kClear);
      } else {
        HTab[idx] = key;
        CodeTab[idx] = (uint16_t)FreeCode++;
      }
    }
  }
  void Close() {
    if (Started) {
      WriteCode(Prefix);
      WriteCode(kEOI);
      if (AccBits > 0) {
        PutByte((uint8_t)(Acc >> 24));
        Acc = 0;
        AccBits = 0;
      }
    }
    FlushPacket();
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
      s->Buf.assign((size_t)RowLen, 0);
    } else {
      s->Buf.resize((size_t)RowLen + 1);
      for (int i = 0; i < kTableSize; ++i) s->Len[i] = 1;
    }
    State = std::move(s);
  }
  TTiffLzwDecoder& s = *State;
  if (s.OldStyle) {
    if (s.OldNext < s.OldRowCount)
      return s.OldRows.data() + (size_t)s.OldNext++ * (size_t)s.RowLen;
    return s.Buf.data();  // rows past the strip read as zero
  }
  if (s.Error || !s.DecodeRow()) return nullptr;
  return s.Buf.data();
}

void TiffLzwCompress(const uint8_t* Row, int32_t RowLen, TStream& Stream, TTiffLzwEncoderPtr& State) {
  if (!State) {
    if (Row == nullptr) return;
    State.reset(new TTiffLzwEncoder());
  }
  State->Stream = &Stream;
  if (Row == nullptr) {
    State->Close();
    State.reset();
    return;
  }
  State->Encode(Row, RowLen);
}
