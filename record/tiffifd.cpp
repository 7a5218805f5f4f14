// TIFF directory reader and tag reader.
#include "record/tiffifd.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_set>

#include "record/tifftags.h"
#include "record/ielimits.h"
#include "platform/rtl/bytereader.h"

// Walks the chain of TIFF directories in a stream, loads the entry table of one page and decodes
// tag values from it. OpenTiffPageReader parses the header and hands the first offset to ReadIFD,
// which counts pages and fills one of two tables, classic or BigTIFF. The accessors look up an
// entry with FindTAG and decode its value either from the entry itself or from the stream, so the
// stream must outlive the reader. Long chains are remembered in a process-wide cache under a lock.
// TIETIFTagsReader wraps this in lookups by tag number.
int TiffFieldTypeSize(int DataType) {
  static constexpr int kSizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1, 1, 8, 8, 8};
  // A size of 0 means the type is unknown. Callers test for it before dividing by the size or
  // reading an element, and then give zeros or nothing.
  return (DataType >= 0 && DataType <= 18) ? kSizes[DataType] : 0;
}

// Gives the number of bytes to read for one strip or tile, where Rest is what the stream still
// holds. Uncompressed data need Expected bytes whatever Count says, even when that exceeds Rest.
// For coded data a Count that fits in Rest is taken as it stands, and otherwise a generous bound
// is used.
int64_t TiffChunkBytes(int Compression, int64_t Count, int64_t Expected, int64_t Rows, int64_t Rest) {
  constexpr int64_t kCodedGrowth = 16, kRowCodes = 8, kStripCodes = 256;
  Rest = std::max<int64_t>(Rest, 0);
  if (Compression == TiffCompression::None) return Expected;
  if (Count > 0 && Count <= Rest) return Count;
  // The two tests keep the products below from overflowing. With Expected 1000 and Rows 10 the
  // bound is 16000 + 80 + 256 = 16336 bytes, which is then capped by Rest.
  const int64_t bound = Expected > (INT64_MAX - 4096) / 32 || Rows > INT64_MAX / 32
                            ? INT64_MAX
                            : Expected * kCodedGrowth + Rows * kRowCodes + kStripCodes;
  return std::min(Rest, bound);
}

// Finds how many image rows chunk Index covers and its decoded size in bytes. Both results stay 0
// for a bad grid or an index past the last chunk, so 0 means there is no such chunk.
void TiffChunkRows(const TTiffChunkGrid& G, int64_t Index, int64_t& Rows, int64_t& Expected) {
  Rows = Expected = 0;
  if (G.Width <= 0 || G.Height <= 0 || Index < 0 || G.Width > INT32_MAX || G.Height > INT32_MAX) return;
  const int64_t samples = G.Planar ? 1 : std::max<int64_t>(G.SamplesPerPixel, 1);
  const int64_t bits = std::clamp<int64_t>(G.BitsPerSample, 1, 0xFFFF) * std::min<int64_t>(samples, 0xFFFF);
  const auto factor = [](int64_t f) { return f == 1 || f == 2 || f == 4; };
  const bool units = !G.Planar && G.SamplesPerPixel == 3 && G.BitsPerSample == 8 && factor(G.SubsamplingH) &&
                     factor(G.SubsamplingV) && G.SubsamplingH * G.SubsamplingV > 1;
  const int64_t h = units ? G.SubsamplingH : 1, v = units ? G.SubsamplingV : 1;
  // Bytes of Rows rows of W pixels: rows of units when subsampled.
  const auto RowsBytes = [bits, units, h, v](int64_t W, int64_t Rows) {
    // Each row is padded to a whole byte. In the subsampled case a unit holds h * v luma bytes and
    // two chroma bytes: 5 pixels by 3 rows at 2x2 make 3 units across and 2 down, 3 * 6 * 2 = 36
    // bytes.
    if (!units) return (W * bits + 7) / 8 * Rows;
    return (W + h - 1) / h * (h * v + 2) * ((Rows + v - 1) / v);
  };
  const int64_t planes = G.Planar ? std::clamp<int64_t>(G.SamplesPerPixel, 1, 0xFFFF) : 1;
  if (G.Tiled) {
    if (G.TileWidth <= 0 || G.TileLength <= 0 || G.TileWidth > INT32_MAX || G.TileLength > INT32_MAX) return;
    const int64_t across = (G.Width + G.TileWidth - 1) / G.TileWidth;
    const int64_t down = (G.Height + G.TileLength - 1) / G.TileLength;
    if (Index >= across * down * planes) return;
    // The modulo drops the plane, since planes follow one another with the same grid. For a 100 x
    // 100 image in 64 x 64 tiles, index 3 lies in tile row 1, so y is 64 and Rows is 36. Expected
    // still uses the full tile width, because tiles are padded on the right.
    const int64_t y = (Index % (across * down)) / across * G.TileLength;
    Rows = std::min(G.TileLength, G.Height - y);
    Expected = RowsBytes(G.TileWidth, Rows);
    return;
  }
  // A missing or oversized RowsPerStrip means one strip for the whole height. With Height 100 and
  // 32 rows per strip there are 4 strips, and the last starts at row 96 and has 4 rows.
  const int64_t rps = G.RowsPerStrip <= 0 || G.RowsPerStrip >= G.Height ? G.Height : G.RowsPerStrip;
  const int64_t strips = (G.Height + rps - 1) / rps;
  if (Index >= strips * planes) return;
  const int64_t y = Index % strips * rps;
  Rows = std::min(rps, G.Height - y);
  Expected = RowsBytes(G.Width, Rows);
}

namespace {

// The value of one element from its bytes in the file's byte order,
// zero-extended to 64 bits. A RATIONAL keeps its numerator in the low half.
int64_t ElementOfSize(const uint8_t* p, int size, bool BigEndian) {
  switch (size) {
    case 1: return p[0];
    case 2: return IEGet16(p, BigEndian);
    case 4: return (int64_t)IEGet32(p, BigEndian);
    default: return (int64_t)IEGet64(p, BigEndian);
  }
}

// Rationals are read as two 32-bit halves because one 64-bit read of big-endian data would swap
// them. The bytes of 1/2 must give 1 in the low half and 2 in the high half, which is where
// ReadRational and ReadURational look.
int64_t DecodeElement(const uint8_t* p, uint16_t DataType, bool BigEndian) {
  const int size = TiffFieldTypeSize(DataType);
  if (size == 8 && (DataType == ttRational || DataType == ttSRational))
    return (int64_t)(uint64_t(IEGet32(p, BigEndian)) | (uint64_t(IEGet32(p + 4, BigEndian)) << 32));
  return size == 0 ? 0 : ElementOfSize(p, size, BigEndian);
}

// Offsets come from the file and can be near the 64-bit limits, so sums with StreamBase go through
// here. On false, r must not be used as a position.
bool AddOk(int64_t a, int64_t b, int64_t& r) { return !__builtin_add_overflow(a, b, &r); }

// ---- Cache of directory chains ----
// Loading page N of a long multi-page file walks the chain each time to count
// the pages; the walk's result (offsets of the non-empty directories) is kept
// for a few recent streams so that stepping through the pages costs one
// directory read per page. A chain is recognised by the stream's size, base,
// byte order, layout, first offset and a hash of the first directory's bytes;
// the target directory is re-read from the stream on every hit and its next
// pointer compared with the cached chain.
struct TChainKey {
  int64_t Size = 0, Base = 0, First = 0;
  bool Big = false, LE = true;
  // Stays 0 when the first directory is empty or not wholly in the stream. ReadIFD then neither
  // looks in the cache nor stores into it.
  uint64_t Hash = 0;
  bool operator==(const TChainKey&) const = default;
};
struct TChain {
  TChainKey Key;
  std::vector<int64_t> Offsets;  // non-empty directories, in chain order
  std::vector<int64_t> Nexts;    // next pointer of each of them
};
constexpr size_t kChainCacheSize = 8;
constexpr size_t kChainCacheMinPages = 4;
// Guards gChains, which all readers in the process share. FindChain copies the chain out under the
// lock, so a caller works on its own copy while other threads reorder or evict entries.
std::mutex gChainLock;
std::list<TChain> gChains;

bool FindChain(const TChainKey& Key, TChain& Out) {
  std::lock_guard<std::mutex> lock(gChainLock);
  for (auto it = gChains.begin(); it != gChains.end(); ++it)
    if (it->Key == Key) {
      // The list is kept with the most recently used chain first, and StoreChain evicts from the
      // back. Splicing moves the node without copying its vectors.
      gChains.splice(gChains.begin(), gChains, it);
      Out = gChains.front();
      return true;
    }
  return false;
}

// An entry with the same key is replaced, not doubled. This matters when a later directory changed
// while the first one did not: the key is the same, and the stale chain has to go.
void StoreChain(TChain&& Chain) {
  std::lock_guard<std::mutex> lock(gChainLock);
  for (auto it = gChains.begin(); it != gChains.end(); ++it)
    if (it->Key == Chain.Key) {
      gChains.erase(it);
      break;
    }
  gChains.push_front(std::move(Chain));
  while (gChains.size() > kChainCacheSize) gChains.pop_back();
}

uint64_t Fnv1a(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

}  // namespace

// ---- TIETIFFIFDReader ----

void TIETIFFIFDReader::Clear() {
  // NumTags is not reset here. Callers set it themselves so that it agrees with the table.
  fIFD.clear();
  fIFD.shrink_to_fit();
  fBigIFD.clear();
  fBigIFD.shrink_to_fit();
  fTagBits.reset();
}

// The tables are copied but the stream pointer is shared, so the stream has to outlive both
// readers. NumTags falls to 0 when the source has no table loaded.
void TIETIFFIFDReader::Assign(const TIETIFFIFDReader& Source) {
  Clear();
  LittleEndian = Source.LittleEndian;
  Stream = Source.Stream;
  NumTags = Source.NumTags;
  StreamBase = Source.StreamBase;
  IsBigTIFF = Source.IsBigTIFF;
  DataPosSize = Source.DataPosSize;
  fIFD = Source.fIFD;
  fBigIFD = Source.fBigIFD;
  fTagBits = Source.fTagBits;
  if (!HasTable()) NumTags = 0;
}

int64_t TIETIFFIFDReader::StreamSize() const { return Stream != nullptr ? Stream->Size() : 0; }

// The buffer is zeroed first, so whatever lies past the end of the stream reads as 0 and the
// caller gets no error. Asking for 10 bytes with 4 left gives those 4 and then six zeros. The call
// moves the stream position.
void TIETIFFIFDReader::ReadAt(int64_t Pos, void* Buffer, int64_t Count) const {
  if (Count <= 0) return;
  std::memset(Buffer, 0, (size_t)Count);
  if (Stream == nullptr || Pos < 0) return;
  int64_t size = Stream->Size();
  if (Pos >= size) return;
  Count = std::min(Count, size - Pos);
  Stream->Seek(Pos, soBeginning);
  Stream->Read(Buffer, Count);
}

// Fills exactly one of the two tables, and the accessors tell the layouts apart by which one is
// not empty. Count sizes the allocation, so the caller must first have limited it to what the
// stream can hold, as ReadIFD does.
void TIETIFFIFDReader::LoadTable(int64_t Pos, int64_t Count) {
  const bool big = IsBigTIFF, be = !LittleEndian;
  const int64_t entSize = big ? 20 : 12;
  std::vector<uint8_t> raw((size_t)(Count * entSize));
  ReadAt(Pos, raw.data(), (int64_t)raw.size());
  NumTags = (int32_t)Count;
  if (big)
    fBigIFD.assign((size_t)Count, TBigTIFFTAG{});
  else
    fIFD.assign((size_t)Count, TTIFFTAG{});
  fTagBits.reset();
  for (int64_t i = 0; i < Count; ++i) {
    const uint8_t* e = raw.data() + i * entSize;
    const uint16_t tag = IEGet16(e, be), type = IEGet16(e + 2, be);
    // A 256-bit filter on the low byte of the tag. A clear bit proves the tag is absent, while a
    // set bit may belong to another tag, so FindTAG still has to search.
    fTagBits[tag & 255] = true;
    const int size = TiffFieldTypeSize(type);
    if (big) {
      const int64_t num = (int64_t)IEGet64(e + 4, be);
      const bool inLine = size == 0 || num <= 0 || num <= 8 / size;
      fBigIFD[(size_t)i] = {tag, type, num, (int64_t)(inLine ? IEGetLE64(e + 12) : IEGet64(e + 12, be))};
    } else {
      const int32_t num = (int32_t)IEGet32(e + 4, be);
      // A value that fits in the field is kept as raw bytes by a little-endian load, whatever the
      // file's order, and InlineBytes undoes it with a little-endian store. A big-endian SHORT 5
      // stands as 00 05 00 00, and swapping all four bytes would move it to the wrong end. Only a
      // real offset is converted. The BigTIFF branch does the same with 8 bytes.
      const bool inLine = size == 0 || num <= 0 || num <= 4 / size;
      fIFD[(size_t)i] = {tag, type, num, inLine ? IEGetLE32(e + 8) : IEGet32(e + 8, be)};
    }
  }
}

// Loads page ImageIndex and sets ImageCount to the number of pages found. The walk goes on after
// the wanted page because the total is needed too. An index out of range returns false but still
// yields the count.
bool TIETIFFIFDReader::ReadIFD(int32_t ImageIndex, int64_t Offset, int32_t& ImageCount) {
  Clear();
  NumTags = 0;
  ImageCount = 0;
  ChainEnd = TTiffChainEnd::Complete;
  ChainEndOffset = 0;
  if (Stream == nullptr) return false;
  const bool big = IsBigTIFF;
  const bool be = !LittleEndian;
  const int64_t entSize = big ? 20 : 12;
  const int64_t cntSize = big ? 8 : 2;
  const int64_t nextSize = big ? 8 : 4;
  const int64_t headerSize = big ? 16 : 8;
  const int64_t size = Stream->Size();

  // The entry count of the directory at relative offset Cur (its absolute
  // position in Abs); -1 when the count is not inside the stream or not a
  // count.
  auto readCount = [&](int64_t Cur, int64_t& Abs) -> int64_t {
    // Comparing with size - cntSize avoids adding to an offset that may be huge. A BigTIFF count
    // with its top bit set turns negative and is refused below.
    if (!AddOk(StreamBase, Cur, Abs) || Abs < 0 || Abs > size - cntSize) return -1;
    uint8_t b[8] = {};
    ReadAt(Abs, b, cntSize);
    const int64_t count = big ? (int64_t)IEGet64(b, be) : (int64_t)IEGet16(b, be);
    return count < 0 ? -1 : count;
  };
  // The entries of a directory at Abs that the stream holds, a cut entry
  // counted.
  auto entriesInStream = [&](int64_t Abs, int64_t Count) {
    // Rounds up so that a partly present entry counts. With 30 bytes left and 12-byte entries this
    // gives 3, and ReadAt fills the missing bytes of the third with zeros.
    return std::min(Count, (size - Abs - cntSize + entSize - 1) / entSize);
  };
  auto readNext = [&](int64_t Pos) -> int64_t {
    uint8_t b[8] = {};
    ReadAt(Pos, b, nextSize);
    return big ? (int64_t)IEGet64(b, be) : (int64_t)IEGet32(b, be);
  };
  // A next offset the walk may follow; otherwise the walk ends and says why.
  std::unordered_set<int64_t> visited;
  const TIELimits& limits = IELimits();
  // A zero offset is the normal end and leaves ChainEnd at Complete. The frame limit counts
  // visited directories, empty ones included, so a long run of empty directories is bounded as
  // well. The visited set ends a chain that points back into itself, which would otherwise never
  // finish.
  auto follow = [&](int64_t Next) -> bool {
    int64_t abs = 0;
    if (Next == 0) return false;
    ChainEndOffset = Next;
    if (limits.Enabled && (int64_t)visited.size() >= limits.MaxFrames) {
      ChainEnd = TTiffChainEnd::TooLong;
      return false;
    }
    if (!visited.insert(Next).second) {
      ChainEnd = TTiffChainEnd::Loop;
      return false;
    }
    if (Next < headerSize || !AddOk(StreamBase, Next, abs) || abs >= size) {
      ChainEnd = TTiffChainEnd::OutOfFile;
      return false;
    }
    return true;
  };

  // Fingerprint of the first directory for the chain cache.
  TChainKey key;
  key.Size = size;
  key.Base = StreamBase;
  key.First = Offset;
  key.Big = big;
  key.LE = LittleEndian;
  {
    int64_t abs = 0;
    int64_t count = readCount(Offset, abs);
    // Dividing the space left, instead of multiplying count, keeps a huge BigTIFF count from
    // overflowing. The hash takes in the count, the entries and the next pointer.
    if (count > 0 && count <= (size - abs - cntSize - nextSize) / entSize) {
      std::vector<uint8_t> raw((size_t)(cntSize + count * entSize + nextSize));
      ReadAt(abs, raw.data(), (int64_t)raw.size());
      key.Hash = Fnv1a(raw.data(), raw.size());
    }
  }
  TChain cached;
  if (key.Hash != 0 && FindChain(key, cached)) {
    ImageCount = (int32_t)cached.Offsets.size();
    if (ImageIndex < 0 || ImageIndex >= ImageCount) return false;
    int64_t abs = 0;
    const int64_t cur = cached.Offsets[(size_t)ImageIndex];
    const int64_t count = readCount(cur, abs);
    // A hit is used only if the target directory is still whole and its next pointer matches the
    // cached one. Otherwise the full walk below starts over.
    if (count > 0 && count <= (size - abs - cntSize - nextSize) / entSize &&
        readNext(abs + cntSize + count * entSize) == cached.Nexts[(size_t)ImageIndex]) {
      LoadTable(abs + cntSize, count);
      return true;
    }
    // The stream no longer matches: walk it again.
    ImageCount = 0;
  }

  TChain chain;
  chain.Key = key;
  int64_t cur = Offset;
  // The first offset counts as visited, so a next pointer back to it ends the walk as a loop.
  visited.insert(cur);
  while (true) {
    int64_t abs = 0;
    const int64_t count = readCount(cur, abs);
    if (count < 0) {
      ChainEnd = TTiffChainEnd::OutOfFile;
      ChainEndOffset = cur;
      break;
    }
    const int64_t held = entriesInStream(abs, count);
    // The order of the tests matters: once held equals count, count is bounded by the stream size
    // and the product cannot overflow. The second test catches a directory whose entries are
    // present but whose next pointer is not.
    if (held < count || abs + cntSize + count * entSize > size - nextSize) {
      // The last directory, cut short: a page when it holds an entry.
      ChainEnd = TTiffChainEnd::CutShort;
      ChainEndOffset = cur;
      if (held > 0) {
        if (ImageCount == ImageIndex) LoadTable(abs + cntSize, held);
        ImageCount += 1;
      }
      break;
    }
    const int64_t next = readNext(abs + cntSize + count * entSize);
    // An empty directory is skipped, not counted.
    if (count > 0) {
      if (ImageCount == ImageIndex) LoadTable(abs + cntSize, count);
      chain.Offsets.push_back(cur);
      chain.Nexts.push_back(next);
      ImageCount += 1;
    }
    if (!follow(next)) break;
    cur = next;
  }
  // A chain cut short is not stored, because its last page may be counted in ImageCount but is
  // missing from Offsets, and a later hit would report one page too few.
  if (key.Hash != 0 && chain.Offsets.size() >= kChainCacheMinPages && ChainEnd != TTiffChainEnd::CutShort)
    StoreChain(std::move(chain));
  return HasTable();
}

// Returns the count as the file gives it, which may be negative or far beyond the stream, so
// callers check it before allocating. A bad index or an empty table gives 0, as in the other
// accessors.
int64_t TIETIFFIFDReader::GetDataNum(int tagIndex) const {
  if (!ValidIndex(tagIndex) || !HasTable()) return 0;
  return !fBigIFD.empty() ? fBigIFD[(size_t)tagIndex].DataNum : fIFD[(size_t)tagIndex].DataNum;
}

uint16_t TIETIFFIFDReader::GetDataType(int tagIndex) const {
  if (!ValidIndex(tagIndex) || !HasTable()) return 0;
  return !fBigIFD.empty() ? fBigIFD[(size_t)tagIndex].DataType : fIFD[(size_t)tagIndex].DataType;
}

uint16_t TIETIFFIFDReader::GetTagId(int tagIndex) const {
  if (!ValidIndex(tagIndex) || !HasTable()) return 0;
  return !fBigIFD.empty() ? fBigIFD[(size_t)tagIndex].IdTag : fIFD[(size_t)tagIndex].IdTag;
}

// Returns the whole value with each number turned to little-endian, or nothing when the type is
// unknown or the data do not lie wholly inside the stream. Unlike GetItem it does not pad missing
// data with zeros.
std::vector<uint8_t> TIETIFFIFDReader::ReadValueLE(int tagIndex) const {
  std::vector<uint8_t> out;
  const uint16_t type = GetDataType(tagIndex);
  const int sz = TiffFieldTypeSize(type);
  const int64_t len = GetDataLengthInBytes(tagIndex);
  if (sz == 0 || len <= 0 || len > StreamSize()) return out;
  out.resize((size_t)len);
  if (len > DataPosSize) {
    int64_t pos = 0;
    if (!AddOk(StreamBase, GetDataPos(tagIndex), pos) || pos < 0 || pos > StreamSize() - len) return {};
    ReadAt(pos, out.data(), len);
  } else {
    uint8_t held[8];
    InlineBytes(tagIndex, held);  // the file's bytes as they stand
    std::memcpy(out.data(), held, (size_t)len);
  }
  // A rational is two 32-bit numbers; every other type one number of its size.
  const size_t unit = (type == ttRational || type == ttSRational) ? 4 : (size_t)sz;
  // Swapping by unit keeps a rational's numerator ahead of its denominator: big-endian 00 00 00 01
  // 00 00 00 02 becomes 01 00 00 00 02 00 00 00.
  if (!LittleEndian && unit > 1)
    for (size_t i = 0; i + unit <= out.size(); i += unit) std::reverse(out.begin() + i, out.begin() + i + unit);
  return out;
}

// This is an offset only when the value is longer than DataPosSize. For shorter values it holds
// the value's own bytes, so compare GetDataLengthInBytes first.
int64_t TIETIFFIFDReader::GetDataPos(int tagIndex) const {
  if (!ValidIndex(tagIndex) || !HasTable()) return 0;
  return !fBigIFD.empty() ? fBigIFD[(size_t)tagIndex].DataPos : (int64_t)fIFD[(size_t)tagIndex].DataPos;
}

int64_t TIETIFFIFDReader::GetDataLengthInBytes(int tagIndex) const {
  int64_t n = GetDataNum(tagIndex);
  if (n <= 0) return 0;
  int sz = TiffFieldTypeSize(GetDataType(tagIndex));
  // Elements are at most 8 bytes, so this test rules out overflow. The saturated result then fails
  // the comparisons with the stream size.
  if (n > std::numeric_limits<int64_t>::max() / 8) return std::numeric_limits<int64_t>::max();
  return n * sz;
}

int64_t TIETIFFIFDReader::GetDataNumInStream(int tagIndex) const {
  const int64_t n = GetDataNum(tagIndex);
  const int sz = TiffFieldTypeSize(GetDataType(tagIndex));
  if (n <= 0 || sz == 0) return 0;
  if (GetDataLengthInBytes(tagIndex) <= DataPosSize) return n;
  int64_t pos = 0;
  if (!AddOk(StreamBase, GetDataPos(tagIndex), pos) || pos < 0) return 0;
  // Counts whole elements only. Ten LONGs at position 100 of a 120-byte stream give 20 / 4 = 5.
  return std::min(n, std::max<int64_t>(StreamSize() - pos, 0) / sz);
}

// Reads one element, with a seek and a read for each call when the data are out of line.
// ReadArrayIntegers and LowBytes fetch such data in one block instead. An index out of range gives
// 0, the same as a stored zero.
int64_t TIETIFFIFDReader::GetItem(int tagIndex, int64_t dataIndex) const {
  if (!ValidIndex(tagIndex) || !HasTable()) return 0;
  int64_t num = GetDataNum(tagIndex);
  if (dataIndex < 0 || dataIndex >= num) return 0;
  uint16_t type = GetDataType(tagIndex);
  int sz = TiffFieldTypeSize(type);
  if (sz == 0) return 0;
  uint8_t b[8] = {};
  if (GetDataLengthInBytes(tagIndex) > DataPosSize) {
    int64_t pos = 0;
    if (!AddOk(StreamBase, GetDataPos(tagIndex), pos) || !AddOk(pos, dataIndex * sz, pos)) return 0;
    ReadAt(pos, b, sz);
  } else {
    uint8_t held[8];
    InlineBytes(tagIndex, held);
    std::memcpy(b, held + dataIndex * sz, (size_t)sz);
  }
  return DecodeElement(b, type, !LittleEndian);
}

void TIETIFFIFDReader::InlineBytes(int t, uint8_t* Out) const {
  std::memset(Out, 0, 8);
  if (!fBigIFD.empty())
    IEPutLE64(Out, (uint64_t)fBigIFD[(size_t)t].DataPos);
  else
    IEPutLE32(Out, fIFD[(size_t)t].DataPos);
}

// Searches from the start without relying on sorted entries, so the first of several entries with
// the same tag wins.
int TIETIFFIFDReader::FindTAG(uint16_t tagID) const {
  if (!fTagBits[tagID & 255]) return -1;
  if (!fBigIFD.empty()) {
    for (size_t i = 0; i < fBigIFD.size(); ++i)
      if (fBigIFD[i].IdTag == tagID) return (int)i;
  } else {
    for (size_t i = 0; i < fIFD.size(); ++i)
      if (fIFD[i].IdTag == tagID) return (int)i;
  }
  return -1;
}

// The default applies only when the tag is absent, and an index past the end gives 0. Rationals
// are cut toward zero, so 7/2 gives 3.
int64_t TIETIFFIFDReader::ReadInteger(uint16_t tagID, int64_t idx, int64_t def) const {
  int t = FindTAG(tagID);
  if (t < 0) return def;
  if (GetDataType(t) == ttRational) {
    double r = ReadRational(tagID, (int)idx, 0);
    // Converting a double outside the 64-bit range is undefined, so it is tested first. Written as
    // a negation, the test also rejects NaN.
    if (!(r > -9.2e18 && r < 9.2e18)) return 0;
    return (int64_t)r;
  }
  return GetItem(t, idx);
}

double TIETIFFIFDReader::ReadRational(uint16_t tagID, int idx, double defaultValue) const {
  int t = FindTAG(tagID);
  if (t < 0) return defaultValue;
  // RATIONAL is two unsigned 32-bit numbers: a chromaticity of 0.3127 is
  // often stored over a denominator above 2^31.
  if (GetDataType(t) == ttRational) return ReadURational(tagID, idx, defaultValue);
  // A plain integer tag works here too: SHORT 72 has a zero high half, the denominator becomes 1
  // and the result is 72.0. A stored 5/0 likewise gives 5.0 and not infinity.
  uint64_t v = (uint64_t)GetItem(t, idx);
  int32_t num = (int32_t)(uint32_t)v;
  int32_t den = (int32_t)(uint32_t)(v >> 32);
  if (den == 0) den = 1;
  return (double)num / (double)den;
}

double TIETIFFIFDReader::ReadURational(uint16_t tagID, int idx, double defaultValue) const {
  int t = FindTAG(tagID);
  if (t < 0) return defaultValue;
  uint64_t v = (uint64_t)GetItem(t, idx);
  uint32_t num = (uint32_t)v;
  uint32_t den = (uint32_t)(v >> 32);
  if (den == 0) den = 1;
  return (double)num / (double)den;
}

// Returns the number of elements read, or 0 when the tag is absent or refused. Elements past the
// end of the stream come out as 0 but are still counted.
int TIETIFFIFDReader::ReadArrayIntegers(std::vector<int64_t>& ar, uint16_t tagID) const {
  int t = FindTAG(tagID);
  if (t < 0) return 0;
  int64_t num = GetDataNum(t);
  uint16_t type = GetDataType(t);
  int sz = TiffFieldTypeSize(type);
  int64_t len = GetDataLengthInBytes(t);
  // A count the stream cannot hold is refused before anything is allocated.
  if (num <= 0 || sz == 0 || len > StreamSize() || num > std::numeric_limits<int32_t>::max()) return 0;
  ar.assign((size_t)num, 0);
  if (len > DataPosSize) {
    std::vector<uint8_t> raw((size_t)len);
    int64_t pos = 0;
    if (!AddOk(StreamBase, GetDataPos(t), pos)) return 0;
    ReadAt(pos, raw.data(), len);
    for (int64_t i = 0; i < num; ++i) ar[(size_t)i] = DecodeElement(raw.data() + i * sz, type, !LittleEndian);
  } else {
    for (int64_t i = 0; i < num; ++i) ar[(size_t)i] = GetItem(t, i);
  }
  return (int)num;
}

std::vector<uint8_t> TIETIFFIFDReader::ReadRawData(uint16_t tagID) const {
  std::vector<uint8_t> r;
  int t = FindTAG(tagID);
  if (t < 0) return r;
  int64_t num = GetDataNum(t);
  if (num <= 0 || num >= StreamSize()) return r;
  int64_t pos = 0;
  if (!AddOk(StreamBase, GetDataPos(t), pos)) return r;
  r.resize((size_t)num);
  ReadAt(pos, r.data(), num);
  return r;
}

std::vector<uint8_t> TIETIFFIFDReader::ReadRawDataAsArrayOfByte(uint16_t tagID) const { return ReadRawData(tagID); }

// The low bytes of the first Count elements of entry t, read in one block when
// the data are out of line.
std::string TIETIFFIFDReader::LowBytes(int t, int64_t Count) const {
  // Count sizes the string directly, so callers must have checked it against the stream size and
  // the entry's own count.
  std::string s((size_t)Count, '\0');
  const uint16_t type = GetDataType(t);
  const int sz = TiffFieldTypeSize(type);
  if (sz == 0) return s;
  if (GetDataLengthInBytes(t) > DataPosSize) {
    int64_t pos = 0;
    if (!AddOk(StreamBase, GetDataPos(t), pos)) return s;
    // Only the elements the stream holds are read; the others stay 0.
    const int64_t inStream = std::clamp<int64_t>(StreamSize() - pos, 0, Count * sz);
    // Rounds up to take in a cut element. With 2-byte elements, Count 10 and 7 bytes left, 4
    // elements are read and the missing byte of the fourth is 0.
    const int64_t n = std::min<int64_t>(Count, (inStream + sz - 1) / sz);
    std::vector<uint8_t> raw((size_t)(n * sz));
    ReadAt(pos, raw.data(), (int64_t)raw.size());
    for (int64_t i = 0; i < n; ++i)
      s[(size_t)i] = (char)(uint8_t)DecodeElement(raw.data() + i * sz, type, !LittleEndian);
  } else {
    for (int64_t i = 0; i < Count; ++i) s[(size_t)i] = (char)(uint8_t)GetItem(t, i);
  }
  return s;
}

std::string TIETIFFIFDReader::ReadString(uint16_t tagID, bool truncToEZ) const {
  std::string s;
  int t = FindTAG(tagID);
  if (t < 0) return s;
  int64_t num = GetDataNum(t);
  if (num <= 0 || num >= StreamSize()) return s;
  s = LowBytes(t, num);
  // Without truncToEZ the string keeps its full count, closing NUL included, so its length can
  // exceed the visible text.
  if (truncToEZ) {
    size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
  }
  return s;
}

std::u16string TIETIFFIFDReader::ReadWideString(uint16_t tagID) const {
  std::u16string s;
  int t = FindTAG(tagID);
  if (t < 0) return s;
  int64_t num = GetDataNum(t);
  if (num <= 0 || num >= StreamSize()) return s;
  // The last two bytes are taken as the terminator and dropped, so a count of 10 gives 4
  // characters. The pairs are joined low byte first whatever the file's byte order.
  int64_t chars = (num - 2) / 2;
  if (chars <= 0) return s;
  const std::string b = LowBytes(t, 2 * chars);
  s.resize((size_t)chars);
  for (int64_t i = 0; i < chars; ++i)
    s[(size_t)i] = (char16_t)((uint8_t)b[(size_t)(2 * i)] + 256 * (uint8_t)b[(size_t)(2 * i + 1)]);
  return s;
}

// ---- page opening and tag reader ----

bool OpenTiffPageReader(TStream& Stream, int32_t& PageCount, int32_t PageIndex, TIETIFFIFDReader& Reader) {
  PageCount = 0;
  Reader.Clear();
  Reader.NumTags = 0;
  Reader.Stream = &Stream;
  Reader.StreamBase = 0;
  Reader.IsBigTIFF = false;
  Reader.DataPosSize = 4;
  uint8_t h[8] = {};
  // The header is read from the current position, while StreamBase 0 makes directory offsets count
  // from the start of the stream. The caller should therefore have the stream at its beginning.
  if (Stream.Read(h, 8) != 8) return false;
  // Both order marks are a repeated byte, so they can be read before the byte order is known.
  const uint16_t order = IEGetLE16(h);
  if (order != TiffHeader::LittleEndian && order != TiffHeader::BigEndian) return false;
  Reader.LittleEndian = order == TiffHeader::LittleEndian;
  const uint32_t off = IEGet32(h + 4, !Reader.LittleEndian);
  if (off == 0) return false;
  return Reader.ReadIFD(PageIndex, off, PageCount);
}

std::unique_ptr<TIETIFTagsReader> TIETIFTagsReader::CreateFromFile(const std::string& FileName, int32_t ImageIndex) {
  std::unique_ptr<TIETIFTagsReader> r(new TIETIFTagsReader());
  r->fFileStream = std::make_unique<TFileStream>(FileName, fmOpenRead | fmShareDenyWrite);
  // The reader owns the file stream through fFileStream, and fStream merely points at it. In
  // CreateFromStream the stream stays the caller's and must outlive the reader.
  r->fStream = r->fFileStream.get();
  r->LoadFromStream(ImageIndex);
  return r;
}

std::unique_ptr<TIETIFTagsReader> TIETIFTagsReader::CreateFromStream(TStream& Stream, int32_t ImageIndex) {
  std::unique_ptr<TIETIFTagsReader> r(new TIETIFTagsReader());
  r->fStream = &Stream;
  r->LoadFromStream(ImageIndex);
  return r;
}

std::unique_ptr<TIETIFTagsReader> TIETIFTagsReader::CreateFromIFD(TIETIFTagsReader& tagReader, int32_t IFDTag) {
  std::unique_ptr<TIETIFTagsReader> r(new TIETIFTagsReader());
  r->fStream = tagReader.fStream;
  r->fIFD.Stream = tagReader.fStream;
  // A subdirectory has no header of its own, so the byte order comes from the parent. When the tag
  // is absent its value reads as 0, no directory is loaded and lookups find nothing.
  r->fIFD.LittleEndian = tagReader.fIFD.LittleEndian;
  r->fIFD.StreamBase = 0;
  int64_t off = tagReader.GetInteger(IFDTag);
  if (off > 0) r->fIFD.ReadIFD(0, off, r->fNumi);
  return r;
}

TIETIFTagsReader::~TIETIFTagsReader() = default;

// The result is not passed on: after a failed load the reader exists but holds no tags, and
// TagExists returns false.
void TIETIFTagsReader::LoadFromStream(int32_t ImageIndex) { OpenTiffPageReader(*fStream, fNumi, ImageIndex, fIFD); }

bool TIETIFTagsReader::TagExists(int Tag) const { return fIFD.FindTAG((uint16_t)Tag) >= 0; }
int32_t TIETIFTagsReader::TagLength(int Tag) const {
  int t = fIFD.FindTAG((uint16_t)Tag);
  if (t < 0) return 0;
  int64_t n = fIFD.GetDataLengthInBytes(t);
  // Capped at the 32-bit maximum, so a huge count in the file does not wrap to a negative length.
  return (int32_t)std::min<int64_t>(n, std::numeric_limits<int32_t>::max());
}
// A missing tag and a stored 0 both give 0, so use TagExists to tell them apart.
int64_t TIETIFTagsReader::GetInteger(int Tag) const { return fIFD.ReadInteger((uint16_t)Tag, 0, 0); }
int32_t TIETIFTagsReader::GetIntegerIndexed(int Tag, int index) const {
  // Keeps the low 32 bits only, so a LONG of 4294967295 comes back as -1. GetInteger returns the
  // full value of the first element.
  return (int32_t)fIFD.ReadInteger((uint16_t)Tag, index, 0);
}
double TIETIFTagsReader::GetRational(int Tag, double defaultValue) const {
  return fIFD.ReadRational((uint16_t)Tag, 0, defaultValue);
}
double TIETIFTagsReader::GetRationalIndexed(int Tag, int index, double defVal) const {
  return fIFD.ReadRational((uint16_t)Tag, index, defVal);
}
int TIETIFTagsReader::GetIntegerArray(int Tag, std::vector<int64_t>& ar) const {
  return fIFD.ReadArrayIntegers(ar, (uint16_t)Tag);
}
std::vector<uint8_t> TIETIFTagsReader::GetRawData(int Tag) const { return fIFD.ReadRawData((uint16_t)Tag); }
std::string TIETIFTagsReader::GetString(int Tag) const { return fIFD.ReadString((uint16_t)Tag, false); }
std::string TIETIFTagsReader::GetMiniString(int Tag) const { return fIFD.ReadString((uint16_t)Tag, false); }
