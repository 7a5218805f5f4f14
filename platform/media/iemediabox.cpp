#include "iemediabox.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include <vector>

#include <zlib.h>

#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlstreams.h"
#include "platform/rtl/sysutils.h"

namespace {

constexpr uint32_t Tag(const char (&S)[5]) {
  return (uint32_t(uint8_t(S[0])) << 24) | (uint32_t(uint8_t(S[1])) << 16) | (uint32_t(uint8_t(S[2])) << 8) |
         uint32_t(uint8_t(S[3]));
}

// Boxes whose content is more boxes, as the demuxer reads them: it reads a
// table wherever it meets one inside them, also in a box that claims more
// bytes than its parent holds (cut to the parent's end, so the boxes after
// it fall inside it). A file is walked when any of its top-level boxes is
// one the demuxer's probe takes for a movie, whatever box comes first.
constexpr uint32_t kContainers[] = {Tag("moov"), Tag("trak"), Tag("mdia"), Tag("minf"), Tag("stbl"),
                                    Tag("moof"), Tag("traf"), Tag("dinf"), Tag("edts"), Tag("mvex"),
                                    Tag("tref"), Tag("udta"), Tag("sinf"), Tag("schi")};
constexpr uint32_t kLeading[] = {Tag("ftyp"), Tag("styp"), Tag("moov"), Tag("mdat"), Tag("free"),
                                 Tag("skip"), Tag("wide"), Tag("pnot"), Tag("udta"), Tag("junk"),
                                 Tag("pict"), Tag("uuid"), Tag("prfl"), Tag("ediw")};
// Nesting and boxes walked at most: the tables sit four levels down.
constexpr int kMaxDepth = 8;
constexpr int64_t kMaxBoxes = 100000;
// A compressed movie header (cmov: dcom names the coding, cmvd holds the
// unpacked size and the zlib data) is unpacked to be weighed, up to this
// size and at most as many times its packed bytes as Deflate can give; the
// demuxer unpacks it whole into one buffer of the stated size.
constexpr int64_t kMaxUnpackedHeader = int64_t(32) << 20;
constexpr int64_t kDeflateMostRatio = 1100;

template <size_t N>
bool OneOf(uint32_t Type, const uint32_t (&Set)[N]) {
  return std::find(std::begin(Set), std::end(Set), Type) != std::end(Set);
}

// One table: where its count and entries start after the version and flags,
// and the bytes of an entry (0: a size the table's own fields give).
struct TTableKind {
  uint32_t Type;
  const char* Name;
  int CountAt, EntriesAt, EntryBytes;
};
constexpr TTableKind kTables[] = {
    {Tag("stco"), "chunk offset table", 4, 8, 4},     {Tag("co64"), "chunk offset table", 4, 8, 8},
    {Tag("stss"), "sync sample table", 4, 8, 4},      {Tag("stsc"), "sample-to-chunk table", 4, 8, 12},
    {Tag("stts"), "time-to-sample table", 4, 8, 8},   {Tag("ctts"), "composition offset table", 4, 8, 8},
    {Tag("stsz"), "sample size table", 8, 12, 4},     {Tag("stz2"), "sample size table", 8, 12, 0},
    {Tag("trun"), "track run", 4, 8, 0},
};

std::string TypeText(uint32_t Type) {
  std::string S(4, ' ');
  for (int i = 0; i < 4; ++i) S[size_t(i)] = char(Type >> (24 - 8 * i));
  return S;
}

class TBoxWalker {
public:
  // Size: the bytes of File; SampleRoom: the bytes of the whole file, which
  // every sample needs at least one of (the same, but for an unpacked
  // header).
  TBoxWalker(TStream& File, int64_t Size, int64_t SampleRoom) : F(File), FileSize(Size), Room(SampleRoom) {}
  std::string Refusal;

  // Any top-level box of a kind the demuxer's probe knows, walking the
  // chain of boxes from the start as it does.
  bool IsBoxFile() {
    for (int64_t Pos = 0, N = 0; Pos + 8 <= FileSize && ++N <= kMaxBoxes;) {
      uint8_t H[16];
      if (!Read(Pos, H, 8)) return false;
      if (OneOf(IEGetBE32(H + 4), kLeading)) return true;
      int64_t Size = IEGetBE32(H);
      if (Size == 1) {
        if (!Read(Pos + 8, H + 8, 8) || IEGetBE64(H + 8) > uint64_t(INT64_MAX)) return false;
        Size = int64_t(IEGetBE64(H + 8));
      }
      if (Size < 8 || Size > FileSize - Pos) return false;
      Pos += Size;
    }
    return false;
  }

  void Walk(int64_t Start, int64_t End, int Depth) {
    for (int64_t Pos = Start; Pos + 8 <= End && Refusal.empty() && ++Boxes <= kMaxBoxes;) {
      uint8_t H[16];
      if (!Read(Pos, H, 8)) return;
      const uint32_t Type = IEGetBE32(H + 4);
      int64_t Header = 8, Size = IEGetBE32(H);
      if (Size == 1) {
        if (!Read(Pos + 8, H + 8, 8) || IEGetBE64(H + 8) > uint64_t(INT64_MAX)) return;
        Header = 16;
        Size = int64_t(IEGetBE64(H + 8));
      } else if (Size == 0) {
        Size = End - Pos;
      }
      if (Size < Header) return;  // damaged: the demuxer says so
      const int64_t BoxEnd = Size > End - Pos ? End : Pos + Size;
      if (OneOf(Type, kContainers) && Depth < kMaxDepth)
        Walk(Pos + Header, BoxEnd, Depth + 1);
      else if (Type == Tag("cmov") && Depth < kMaxDepth)
        WalkCompressed(Pos + Header, BoxEnd, Depth + 1);
      else
        CheckTable(Type, Pos + Header);
      Pos = BoxEnd;
    }
  }

private:
  TStream& F;
  int64_t FileSize, Room;
  int64_t Boxes = 0;

  // A compressed movie header in [Start, End): its zlib data unpacked
  // within the bounds above and walked as the demuxer walks it; what cannot
  // be unpacked the demuxer refuses itself.
  void WalkCompressed(int64_t Start, int64_t End, int Depth) {
    bool Zlib = false;
    for (int64_t Pos = Start; Pos + 8 <= End && Refusal.empty();) {
      uint8_t H[12];
      if (!Read(Pos, H, 8)) return;
      const int64_t Size = IEGetBE32(H);
      if (Size < 8 || Size > End - Pos) return;
      const uint32_t Type = IEGetBE32(H + 4);
      if (Type == Tag("dcom")) {
        Zlib = Size >= 12 && Read(Pos + 8, H + 8, 4) && IEGetBE32(H + 8) == Tag("zlib");
      } else if (Type == Tag("cmvd") && Zlib && Size > 12 && Read(Pos + 8, H + 8, 4)) {
        const int64_t Unpacked = IEGetBE32(H + 8), Packed = Size - 12;
        const int64_t Most = std::min(kMaxUnpackedHeader, Packed * kDeflateMostRatio);
        if (Unpacked > Most) {
          Refusal = "MP4: the compressed movie header (cmov) states " + std::to_string(Unpacked) +
                    " bytes unpacked from " + std::to_string(Packed) + " packed bytes; at most " +
                    std::to_string(Most) + " are unpacked to weigh its sample tables";
          return;
        }
        std::vector<uint8_t> In(static_cast<size_t>(Packed)), Out(static_cast<size_t>(Unpacked));
        if (!Read(Pos + 12, In.data(), Packed)) return;
        uLongf OutLen = uLongf(Out.size());
        if (Out.empty() || uncompress(Out.data(), &OutLen, In.data(), uLong(In.size())) != Z_OK) return;
        TIEMemStream M(Out.data(), int64_t(OutLen));
        TBoxWalker Inner(M, int64_t(OutLen), Room);
        Inner.Boxes = Boxes;
        Inner.Walk(0, int64_t(OutLen), Depth);
        Boxes = Inner.Boxes;
        if (!Inner.Refusal.empty()) Refusal = Inner.Refusal + " (in the compressed movie header)";
        return;
      }
      Pos += Size;
    }
  }

  bool Read(int64_t Pos, uint8_t* Buf, int64_t N) {
    if (Pos < 0 || Pos + N > FileSize) return false;
    F.SetPosition(Pos);
    return F.Read(Buf, N) == N;
  }

  // A table at Payload (its version and flags first) whose entries would
  // reach past the end of the file.
  void CheckTable(uint32_t Type, int64_t Payload) {
    const auto Kind = std::find_if(std::begin(kTables), std::end(kTables),
                                   [Type](const TTableKind& K) { return K.Type == Type; });
    uint8_t P[12];
    if (Kind == std::end(kTables) || !Read(Payload, P, 12)) return;
    const uint32_t Flags = IEGetBE32(P) & 0xFFFFFF;
    const uint64_t Count = IEGetBE32(P + Kind->CountAt);
    int64_t At = Payload + Kind->EntriesAt;
    uint64_t Bits = uint64_t(Kind->EntryBytes) * 8;
    if (Type == Tag("stsz") && IEGetBE32(P + 4) != 0) Bits = 0;  // one size for every sample: no table
    if (Type == Tag("stz2")) Bits = P[7];
    if (Type == Tag("trun")) {
      At += ((Flags & 0x1) ? 4 : 0) + ((Flags & 0x4) ? 4 : 0);
      Bits = 32 * uint64_t(std::popcount(Flags & 0xF00));
    }
    const std::string What = "MP4: the " + std::string(Kind->Name) + " (" + TypeText(Type) + ") states ";
    if (Bits == 0) {
      // Samples without entries of their own are still indexed one by one;
      // each holds at least a byte of the file.
      if (Count > uint64_t(Room))
        Refusal = What + std::to_string(Count) + " samples of at least a byte each, more than the " +
                  std::to_string(Room) + " bytes of the file";
      return;
    }
    const uint64_t Need = (Count * Bits + 7) / 8;
    const uint64_t Left = uint64_t(std::max<int64_t>(0, FileSize - At));
    if (Need > Left)
      Refusal = What + std::to_string(Count) + " entries of " + std::to_string(Bits) + " bits, but only " +
                std::to_string(Left) + " bytes of the file follow it";
  }
};

}  // namespace

std::string IEMediaSampleTableRefusal(const std::string& FileName) {
  const int64_t Size = FileSizeOf(FileName);  // regular files only
  if (Size <= 0) return {};
  try {
    TFileStream F(FileName, fmOpenRead);
    TBoxWalker W(F, Size, Size);
    if (!W.IsBoxFile()) return {};
    W.Walk(0, Size, 0);
    return W.Refusal;
  } catch (const Exception&) {
    return {};  // unreadable: the demuxer says why
  }
}
