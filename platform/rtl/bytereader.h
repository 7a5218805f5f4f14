// Byte-order helpers and the bounded byte reader every parser uses.
//
// The helpers assemble values from bytes (never type punning), so they are
// correct on any host and free of alignment traps. TIEByteReader reads from a
// buffer it does not own, or from a window of a stream that it copies once;
// every read first asks Need(n): a read beyond the data sets a sticky failed
// state and yields zeros, so a parser checks Failed() once after a group of
// fields instead of reasoning about each read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/rtl/rtlstreams.h"

// ---- Byte order on raw bytes ----
inline uint16_t IEGetLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint16_t IEGetBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t IEGetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t IEGetBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t IEGetLE64(const uint8_t* p) { return uint64_t(IEGetLE32(p)) | (uint64_t(IEGetLE32(p + 4)) << 32); }
inline uint64_t IEGetBE64(const uint8_t* p) { return (uint64_t(IEGetBE32(p)) << 32) | uint64_t(IEGetBE32(p + 4)); }
// Little-endian unless BigEndian.
inline uint16_t IEGet16(const uint8_t* p, bool BigEndian) { return BigEndian ? IEGetBE16(p) : IEGetLE16(p); }
inline uint32_t IEGet32(const uint8_t* p, bool BigEndian) { return BigEndian ? IEGetBE32(p) : IEGetLE32(p); }
inline uint64_t IEGet64(const uint8_t* p, bool BigEndian) { return BigEndian ? IEGetBE64(p) : IEGetLE64(p); }

inline void IEPutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void IEPutBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void IEPutLE32(uint8_t* p, uint32_t v) {
  IEPutLE16(p, uint16_t(v));
  IEPutLE16(p + 2, uint16_t(v >> 16));
}
inline void IEPutBE32(uint8_t* p, uint32_t v) {
  IEPutBE16(p, uint16_t(v >> 16));
  IEPutBE16(p + 2, uint16_t(v));
}
inline void IEPutLE64(uint8_t* p, uint64_t v) {
  IEPutLE32(p, uint32_t(v));
  IEPutLE32(p + 4, uint32_t(v >> 32));
}
inline void IEPutBE64(uint8_t* p, uint64_t v) {
  IEPutBE32(p, uint32_t(v >> 32));
  IEPutBE32(p + 4, uint32_t(v));
}

// ---- TIEByteReader ----
class TIEByteReader {
public:
  // Reads Size bytes at Data (not owned: the caller keeps them alive).
  TIEByteReader(const uint8_t* Data, size_t Size) : fData(Data), fSize(Size) {}
  explicit TIEByteReader(const std::vector<uint8_t>& Data) : TIEByteReader(Data.data(), Data.size()) {}
  // Copies at most Count bytes from the stream's current position (fewer
  // when the stream ends first; Count < 0: the rest of the stream) and reads
  // those. The stream is left after what was copied.
  static TIEByteReader FromStream(TStream& Stream, int64_t Count) {
    TIEByteReader R(nullptr, 0);
    int64_t Left = Stream.Size() - Stream.Position();
    if (Left < 0) Left = 0;
    if (Count < 0 || Count > Left) Count = Left;
    R.fOwned.resize(size_t(Count));
    int64_t Got = Count > 0 ? Stream.Read(R.fOwned.data(), Count) : 0;
    R.fOwned.resize(size_t(Got > 0 ? Got : 0));
    R.fData = R.fOwned.data();
    R.fSize = R.fOwned.size();
    return R;
  }
  TIEByteReader(TIEByteReader&& Other) noexcept { *this = std::move(Other); }
  // A moved vector keeps its buffer, so fData stays valid for owned data.
  TIEByteReader& operator=(TIEByteReader&& Other) noexcept {
    fOwned = std::move(Other.fOwned);
    fData = Other.fData;
    fSize = Other.fSize;
    fPos = Other.fPos;
    fFailed = Other.fFailed;
    Other.fData = nullptr;
    Other.fSize = Other.fPos = 0;
    return *this;
  }
  TIEByteReader(const TIEByteReader&) = delete;
  TIEByteReader& operator=(const TIEByteReader&) = delete;

  // True when N more bytes are there; otherwise sets the failed state.
  bool Need(size_t N) {
    if (fFailed || N > fSize - fPos) {
      fFailed = true;
      return false;
    }
    return true;
  }
  uint8_t U8() { return Need(1) ? fData[fPos++] : 0; }
  uint16_t U16LE() { return Take<uint16_t>(2, IEGetLE16); }
  uint16_t U16BE() { return Take<uint16_t>(2, IEGetBE16); }
  uint32_t U32LE() { return Take<uint32_t>(4, IEGetLE32); }
  uint32_t U32BE() { return Take<uint32_t>(4, IEGetBE32); }
  uint64_t U64LE() { return Take<uint64_t>(8, IEGetLE64); }
  uint64_t U64BE() { return Take<uint64_t>(8, IEGetBE64); }
  int16_t S16LE() { return int16_t(U16LE()); }
  int32_t S32LE() { return int32_t(U32LE()); }
  int16_t S16BE() { return int16_t(U16BE()); }
  int32_t S32BE() { return int32_t(U32BE()); }
  uint16_t U16(bool BigEndian) { return BigEndian ? U16BE() : U16LE(); }
  uint32_t U32(bool BigEndian) { return BigEndian ? U32BE() : U32LE(); }
  uint64_t U64(bool BigEndian) { return BigEndian ? U64BE() : U64LE(); }
  // Copies N bytes to Dest (zeros when they are not there).
  bool Bytes(void* Dest, size_t N) {
    if (!Need(N)) {
      if (N > 0) std::memset(Dest, 0, N);
      return false;
    }
    if (N > 0) std::memcpy(Dest, fData + fPos, N);
    fPos += N;
    return true;
  }
  // A pointer to the next N bytes, advancing past them; null when they are
  // not there.
  const uint8_t* Span(size_t N) {
    if (!Need(N)) return nullptr;
    const uint8_t* p = fData + fPos;
    fPos += N;
    return p;
  }
  bool Skip(size_t N) {
    if (!Need(N)) return false;
    fPos += N;
    return true;
  }
  // Moves to an absolute offset within the data (failed when beyond it).
  bool Seek(size_t Pos) {
    if (fFailed || Pos > fSize) {
      fFailed = true;
      return false;
    }
    fPos = Pos;
    return true;
  }
  size_t Remaining() const { return fSize - fPos; }
  size_t Position() const { return fPos; }
  size_t Size() const { return fSize; }
  const uint8_t* Data() const { return fData; }
  bool Failed() const { return fFailed; }
  bool Ok() const { return !fFailed; }

private:
  template <typename T, typename F>
  T Take(size_t N, F Get) {
    if (!Need(N)) return 0;
    T v = Get(fData + fPos);
    fPos += N;
    return v;
  }

  std::vector<uint8_t> fOwned;
  const uint8_t* fData = nullptr;
  size_t fSize = 0;
  size_t fPos = 0;
  bool fFailed = false;
};
