#include "record/iebufstreams.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <zlib.h>

#include "platform/rtl/bytereader.h"

// ---- Byte order ----

uint16_t EndianSwap16(uint16_t Value, bool Swap) {
  return Swap ? (uint16_t)((Value >> 8) | (Value << 8)) : Value;
}

uint32_t EndianSwap32(uint32_t Value, bool Swap) {
  if (!Swap) return Value;
  return (Value >> 24) | ((Value >> 8) & 0x0000FF00u) | ((Value << 8) & 0x00FF0000u) | (Value << 24);
}

uint64_t EndianSwap64(uint64_t Value, bool Swap) {
  if (!Swap) return Value;
  return ((uint64_t)EndianSwap32((uint32_t)Value, true) << 32) | EndianSwap32((uint32_t)(Value >> 32), true);
}

// Little-endian value of the first N bytes the stream delivers; bytes it does
// not deliver stay 0.
static uint64_t ReadLittleEndian(TStream& Stream, int N) {
  uint8_t b[8] = {};
  Stream.Read(b, N);
  return IEGetLE64(b);
}

uint16_t StreamReadUInt16(TStream& Stream, bool Swap) {
  return EndianSwap16((uint16_t)ReadLittleEndian(Stream, 2), Swap);
}

uint32_t StreamReadUInt32(TStream& Stream, bool Swap) {
  return EndianSwap32((uint32_t)ReadLittleEndian(Stream, 4), Swap);
}

int64_t StreamReadInt64(TStream& Stream, bool Swap) {
  return (int64_t)EndianSwap64(ReadLittleEndian(Stream, 8), Swap);
}

int64_t IEStreamWriteChecked(TStream& Stream, const void* Buffer, int64_t Count,
                             std::atomic<bool>* Aborting) {
  if (Count <= 0) return 0;
  int64_t n = Stream.Write(Buffer, Count);
  if (n < Count && Aborting) *Aborting = true;
  return n;
}

int64_t StreamAlignWord(TStream& Stream, std::atomic<bool>* Aborting) {
  int64_t pos = Stream.Position();
  if (pos & 1) {
    const uint8_t zero = 0;
    IEStreamWriteChecked(Stream, &zero, 1, Aborting);
    pos = Stream.Position();
  }
  return pos;
}

void StreamWriteLine(TStream& Stream, const std::string& S) {
  if (!S.empty()) Stream.Write(S.data(), (int64_t)S.size());
  static const uint8_t crlf[2] = {13, 10};
  Stream.Write(crlf, 2);
}

void StreamWriteByte(TStream& Stream, uint8_t B) { Stream.Write(&B, 1); }

// ---- TIEBufferedReadStream ----

TIEBufferedReadStream::TIEBufferedReadStream(TStream& InputStream, int BufferSize,
                                             bool UseRelativePosition)
    : fStream(&InputStream) {
  int64_t pos = InputStream.Position();
  fRelativePosition = UseRelativePosition ? pos : 0;
  fSize = InputStream.Size();
  fPosition = pos;
  fOverPosition = false;
  SetBufferSize(BufferSize);
  FillBuffer();
}

TIEBufferedReadStream::~TIEBufferedReadStream() {
  try {
    fStream->SetPosition(fPosition);
  } catch (...) {
    // A destructor cannot report; the input keeps whatever position it has.
  }
}

void TIEBufferedReadStream::SetBufferSize(int Value) {
  fBufferSize = std::max(Value, 0);
  fMemory = std::make_unique_for_overwrite<uint8_t[]>((size_t)fBufferSize);
  fPositionBuf = 0;
  fBufferFilled = 0;
}

void TIEBufferedReadStream::FillBuffer() {
  if (fBufferSize <= 0) return;
  fStream->SetPosition(fPosition);
  int64_t want = std::min<int64_t>(fBufferSize, std::max<int64_t>(fSize - fPosition, 0));
  int64_t got = want > 0 ? fStream->Read(fMemory.get(), want) : 0;
  // Only what the input really delivered may be handed out later.
  fBufferFilled = (int)std::clamp<int64_t>(got, 0, want);
  fPositionBuf = 0;
}

int64_t TIEBufferedReadStream::Read(void* Buffer, int64_t Count) {
  if (fBufferSize == 0) return fStream->Read(Buffer, Count);
  fOverPosition = false;
  if (Count > fSize - fPosition) {
    Count = fSize - fPosition;
    fOverPosition = true;
  }
  auto* dest = static_cast<uint8_t*>(Buffer);
  if (Count == 1) {
    if (fPositionBuf >= fBufferFilled) {
      FillBuffer();
      if (fBufferFilled == 0) {  // the input delivered less than its size promised
        fOverPosition = true;
        return 0;
      }
    }
    *dest = fMemory[(size_t)fPositionBuf];
    ++fPositionBuf;
    ++fPosition;
    return 1;
  }
  if (Count < 1) return 0;
  int64_t total = 0;
  for (;;) {
    int64_t n = std::min<int64_t>(Count, fBufferFilled - fPositionBuf);
    if (n > 0) {
      std::memcpy(dest, fMemory.get() + fPositionBuf, (size_t)n);
      fPositionBuf += (int)n;
      fPosition += n;
      dest += n;
      total += n;
      Count -= n;
    }
    if (Count == 0) return total;
    // A read of a buffer's size or more goes straight to the target: copying
    // it through the buffer a piece at a time costs a call of the input (a
    // system call for a file) per piece.
    if (Count >= fBufferSize) {
      fStream->SetPosition(fPosition);
      const int64_t got = std::clamp<int64_t>(fStream->Read(dest, Count), 0, Count);
      fPosition += got;
      total += got;
      fPositionBuf = 0;
      fBufferFilled = 0;
      if (got < Count) fOverPosition = true;
      return total;
    }
    FillBuffer();
    if (fBufferFilled == 0) {  // cut: the input ended early
      fOverPosition = true;
      return total;
    }
  }
}

const uint8_t* TIEBufferedReadStream::InputMemory() const {
  const uint8_t* m = nullptr;
  if (const auto* ms = dynamic_cast<const TIEMemStream*>(fStream))
    m = ms->Memory();
  else if (const auto* ms = dynamic_cast<const TMemoryStream*>(fStream))
    m = ms->Memory();
  else if (auto* fs = dynamic_cast<TFileStream*>(fStream))
    // Only a view of the bytes this stream took the input's size of.
    m = fs->View() != nullptr && fs->ViewSize() == fSize ? fs->View() : nullptr;
  return m == nullptr ? nullptr : m + fRelativePosition;
}

bool TIEBufferedReadStream::InputCut() const {
  const auto* fs = dynamic_cast<const TFileStream*>(fStream);
  return fs != nullptr && fs->ViewCut();
}

int64_t TIEBufferedReadStream::Write(const void*, int64_t) {
  throw EIEException("TIEBufferedReadStream cannot write!");
}

// a + b, saturated instead of overflowing.
static int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t TIEBufferedReadStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (fBufferSize == 0) return fStream->Seek(Offset, Origin);
  fOverPosition = false;
  int64_t p;
  switch (Origin) {
    case soBeginning: p = SatAdd(Offset, fRelativePosition); break;
    case soCurrent: p = SatAdd(fPosition, Offset); break;
    default: {
      // Both signs count back from the end.
      int64_t back = Offset == INT64_MIN ? INT64_MAX : (Offset < 0 ? -Offset : Offset);
      p = fSize - back;
      break;
    }
  }
  if (p < 0) p = 0;
  if (p >= fSize) {
    p = fSize;
    fOverPosition = true;
  }
  int64_t q = p + fPositionBuf - fPosition;
  if (q >= 0 && q < fBufferSize) {
    fPositionBuf = (int)q;
  } else {
    // The buffer is filled by the next read, if one comes: a reader that
    // takes large blocks from where it seeks (or reads the input in place)
    // copies nothing through it.
    fPositionBuf = 0;
    fBufferFilled = 0;
  }
  fPosition = p;
  return fPosition - fRelativePosition;
}

int64_t TIEBufferedReadStream::Size() {
  if (fBufferSize == 0) return fStream->Size();
  // What the default (seek to the end and back) would leave behind, without
  // touching the buffer.
  fOverPosition = fPosition >= fSize;
  return fSize - fRelativePosition;
}

// ---- TIEBufferedWriteStream ----

TIEBufferedWriteStream::TIEBufferedWriteStream(TStream& InputStream, int BufferSize)
    : fStream(&InputStream), fBufferSize(std::max(BufferSize, 1)) {
  fMemory = std::make_unique_for_overwrite<uint8_t[]>((size_t)fBufferSize);
}

TIEBufferedWriteStream::~TIEBufferedWriteStream() {
  try {
    Flush();
  } catch (...) {
    // A destructor cannot report; callers that care call Flush first.
  }
}

int64_t TIEBufferedWriteStream::Read(void*, int64_t) {
  throw EIEException("TIEBufferedWriteStream cannot read!");
}

int64_t TIEBufferedWriteStream::FlushBuffer() {
  int64_t want = fBufferPos;
  fBufferPos = 0;
  if (want == 0) return 0;
  int64_t got = fStream->Write(fMemory.get(), want);
  if (got < want) fFailed = true;
  return std::clamp<int64_t>(got, 0, want);
}

bool TIEBufferedWriteStream::Flush() {
  FlushBuffer();
  return !fFailed;
}

int64_t TIEBufferedWriteStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0 || fFailed) return 0;
  auto* src = static_cast<const uint8_t*>(Buffer);
  const int64_t given = Count;
  int64_t older = fBufferPos;   // buffered bytes of earlier calls
  int64_t acceptedOfCall = 0;   // bytes of this call the target took
  while (Count > 0) {
    // A buffer's worth or more with nothing buffered goes to the target as
    // it is, without a copy through the buffer.
    if (fBufferPos == 0 && Count >= fBufferSize) {
      const int64_t got = fStream->Write(src, Count);
      if (got < Count) {
        fFailed = true;
        return acceptedOfCall + std::clamp<int64_t>(got, 0, Count);
      }
      return given;
    }
    int64_t n = std::min<int64_t>(Count, fBufferSize - fBufferPos);
    std::memcpy(fMemory.get() + fBufferPos, src, (size_t)n);
    fBufferPos += (int)n;
    src += n;
    Count -= n;
    if (fBufferPos == fBufferSize) {
      int64_t flushed = fBufferPos;
      int64_t accepted = FlushBuffer();
      if (fFailed) return acceptedOfCall + std::max<int64_t>(accepted - older, 0);
      acceptedOfCall += flushed - older;
      older = 0;
    }
  }
  return given;
}

int64_t TIEBufferedWriteStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  FlushBuffer();
  return fStream->Seek(Offset, Origin);
}

// ---- zlib ----

int CheckInflateResult(int Code) {
  if (Code < 0) throw EZDecompressionError("Error");
  return Code;
}

namespace {
// Deflate cannot expand data by more than about 1032:1, so no real stream
// needs more than this; estimates above it are not believed.
int64_t MaxInflatedSize(int InBytes) {
  return std::min<int64_t>((int64_t)InBytes * 1032 + 1024, INT_MAX);
}
}  // namespace

void InflateBuffer(const void* InBuf, int InBytes, std::vector<uint8_t>& OutBuf, int& OutBytes,
                   int OutEstimate) {
  // The output goes straight into OutBuf, whose capacity a caller that
  // inflates strip after strip keeps from call to call: with a known size no
  // allocation and no copy is made.
  OutBuf.clear();
  OutBytes = 0;
  if (InBytes < 0 || !InBuf) InBytes = 0;
  const int64_t step = ((int64_t)InBytes + 255) & ~(int64_t)255;
  const int64_t limit = MaxInflatedSize(InBytes);
  // A little room beyond a known size lets zlib see the stream's end in the
  // same call instead of asking for more room.
  int64_t capacity =
      OutEstimate > 0 ? std::min<int64_t>((int64_t)OutEstimate + 64, limit) : std::min(step, limit);
  auto grow = [&OutBuf](int64_t size) {
    try {
      OutBuf.resize((size_t)std::max<int64_t>(size, 1));
    } catch (const std::bad_alloc&) {
      throw EOutOfMemory("Out of memory");
    } catch (const std::length_error&) {
      throw EOutOfMemory("Out of memory");
    }
  };
  grow(capacity);

  z_stream zs{};
  zs.next_in = (Bytef*)InBuf;
  zs.avail_in = (uInt)InBytes;
  zs.next_out = OutBuf.data();
  zs.avail_out = (uInt)capacity;
  CheckInflateResult(inflateInit(&zs));
  try {
    for (;;) {
      int r = inflate(&zs, Z_NO_FLUSH);
      if (r == Z_STREAM_END || r == Z_NEED_DICT || r == Z_DATA_ERROR || r == Z_MEM_ERROR) break;
      CheckInflateResult(r);
      // More output room: grow geometrically (at least by the input size
      // rounded up to 256) so that long outputs are not copied over and over.
      int64_t produced = (int64_t)zs.total_out;
      if (capacity >= limit) throw EZDecompressionError("Error");
      int64_t grown = std::min(limit, std::max(capacity + std::max<int64_t>(step, 256), capacity * 2));
      grow(grown);
      capacity = grown;
      zs.next_out = OutBuf.data() + produced;
      zs.avail_out = (uInt)(capacity - produced);
    }
  } catch (...) {
    inflateEnd(&zs);
    OutBuf.clear();
    throw;
  }
  int64_t produced = (int64_t)zs.total_out;
  int endResult = inflateEnd(&zs);
  OutBuf.resize((size_t)produced);
  CheckInflateResult(endResult);
  OutBytes = (int)produced;
}
