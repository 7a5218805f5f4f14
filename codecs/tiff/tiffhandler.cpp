// TIETIFFHandler: reading, writing and the page list (see tiffhandler.h).
#include "codecs/tiff/tiffhandler.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <set>

#include "record/ietagshandler.h"
#include "codecs/jpeg/jpegfilt.h"
#include "record/tifftags.h"
#include "record/ieprogress.h"
#include "record/ielimits.h"
#include "platform/rtl/atomicfile.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/rtlstreams.h"

namespace {

constexpr uint16_t kClassicVersion = 42;
constexpr uint16_t kBigTiffVersion = 43;
constexpr uint16_t kHdPhotoVersion = 444;
constexpr uint16_t kFreeOffsets = 288;
constexpr uint16_t kFreeByteCounts = 289;
constexpr uint16_t kMakerNote = 37500;
constexpr uint16_t kHdAlphaOffset = 48322;
constexpr uint16_t kHdAlphaByteCount = 48323;
constexpr size_t kEntrySize = 12;

uint32_t Get32(const uint8_t* p, bool BE) { return IEGet32(p, BE); }
uint16_t Get16(const uint8_t* p, bool BE) { return IEGet16(p, BE); }

void Put16(uint8_t* p, uint16_t v, bool BE) { BE ? IEPutBE16(p, v) : IEPutLE16(p, v); }
void Put32(uint8_t* p, uint32_t v, bool BE) { BE ? IEPutBE32(p, v) : IEPutLE32(p, v); }

uint64_t ByteLength(const TIETIFFEntry& E) { return uint64_t(E.Count) * uint64_t(TiffFieldTypeSize(E.Type)); }

// Element i of an integer entry (BYTE, SHORT, LONG, IFD and their signed
// kinds), zero-extended; 0 outside.
uint32_t Element(const TIETIFFEntry& E, uint32_t i, bool BE) {
  const int S = TiffFieldTypeSize(E.Type);
  if (i >= E.Count || (uint64_t(i) + 1) * uint64_t(S) > E.Data.size()) return 0;
  const uint8_t* p = E.Data.data() + size_t(i) * size_t(S);
  switch (S) {
    case 1: return p[0];
    case 2: return Get16(p, BE);
    case 4: return Get32(p, BE);
    default: return 0;
  }
}

const TIETIFFEntry* FindIn(const TIETIFFDir& D, uint16_t Code) {
  for (const TIETIFFEntry& E : D.Entries)
    if (E.Code == Code) return &E;
  return nullptr;
}

// Swaps the bytes of each element of a value whose type has multi-byte
// elements (rationals as two LONGs); bytes, strings and undefined data stay.
void SwapElements(std::vector<uint8_t>& Data, uint16_t Type, uint32_t Count) {
  int S = TiffFieldTypeSize(Type);
  uint64_t N = Count;
  if (Type == ttRational || Type == ttSRational) {
    S = 4;
    N *= 2;
  }
  if (S <= 1) return;
  for (uint64_t i = 0; i < N && (i + 1) * uint64_t(S) <= Data.size(); ++i)
    std::reverse(Data.begin() + ptrdiff_t(i * S), Data.begin() + ptrdiff_t((i + 1) * S));
}

// A maker note is put back at the offset it had when the bytes written
// before it leave room, so every offset inside it stays right whatever its
// layout; the gap is filled with zeros up to this many bytes.
constexpr uint32_t kMaxMakerNoteGap = 64 * 1024;

bool IsTablesTag(uint16_t Code) {
  return Code == TiffTag::JPEGQTables || Code == TiffTag::JPEGDCTables || Code == TiffTag::JPEGACTables;
}

bool DirIsEmpty(const TIETIFFDir& D);

// A sub-directory pointer whose directories hold nothing: readers refuse a
// directory without entries, so such a pointer is not written.
bool PointsToNothing(const TIETIFFEntry& E) {
  return !E.SubDirs.empty() && std::all_of(E.SubDirs.begin(), E.SubDirs.end(), DirIsEmpty);
}

bool DirIsEmpty(const TIETIFFDir& D) {
  return std::all_of(D.Entries.begin(), D.Entries.end(), PointsToNothing) &&
         std::all_of(D.Chain.begin(), D.Chain.end(), DirIsEmpty);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading

class TTiffHandlerReader {
public:
  TTiffHandlerReader(const TIETIFFHandler& H, const uint8_t* Data, size_t Size, bool BigEndian)
      : fH(H), fD(Data), fN(Size), fBE(BigEndian) {
    const TIELimits& L = IELimits();
    fBudget = L.Enabled ? uint64_t(Size) + uint64_t(L.MaxMetadataTotal) : UINT64_MAX;
  }

  bool ReadPages(uint32_t First, std::vector<TIETIFFDir>& Pages) {
    uint32_t Off = First;
    const TIELimits& L = IELimits();
    while (Off != 0) {
      if (L.Enabled && int64_t(Pages.size()) >= L.MaxFrames)
        return Fail(IEFormat("TIFF: more than %lld pages; the page chain is probably damaged",
                             (long long)L.MaxFrames));
      TIETIFFDir Dir;
      uint32_t Next = 0;
      if (!ReadDir(Off, Dir, 1, &Next, true)) return false;
      Pages.push_back(std::move(Dir));
      Off = Next;
    }
    return true;
  }

  const std::string& Reason() const { return fReason; }

private:
  bool Fail(const std::string& Why) {
    if (fReason.empty()) fReason = Why;
    return false;
  }

  // Count bytes at Offset, inside the data and within the budget of bytes
  // held (overlapping values cannot multiply the file's size in memory).
  bool Take(uint64_t Offset, uint64_t Count, std::vector<uint8_t>& Out, const char* What, uint16_t Code) {
    if (Offset > fN || Count > fN - Offset)
      return Fail(IEFormat("TIFF: the %s of tag %u (%llu bytes at offset %llu) lie outside the file of %llu bytes",
                           What, unsigned(Code), (unsigned long long)Count, (unsigned long long)Offset,
                           (unsigned long long)fN));
    if (Count > fBudget - fHeld)
      return Fail(IEFormat("TIFF: the tags claim more than %llu bytes of data; the file is probably damaged",
                           (unsigned long long)fBudget));
    fHeld += Count;
    Out.assign(fD + Offset, fD + Offset + Count);
    return true;
  }

  bool ReadDir(uint32_t Off, TIETIFFDir& Dir, int Depth, uint32_t* Next, bool IsPage) {
    std::atomic<bool> Flag{false};
    TProgressRec Pr = TProgressRec::Silent(&Flag);
    if (!IECheckNesting(Pr, "TIFF", "sub-directories", Depth)) return Fail(Pr.Reason);
    if (!fVisited.insert(Off).second)
      return Fail(IEFormat("TIFF: the directory at offset %u is reached twice (the directories loop)", Off));
    if (Off < 8 || uint64_t(Off) + 2 > fN)
      return Fail(IEFormat("TIFF: a directory offset %u lies outside the file of %llu bytes", Off,
                           (unsigned long long)fN));
    const uint32_t N = Get16(fD + Off, fBE);
    const uint64_t End = uint64_t(Off) + 2 + uint64_t(N) * kEntrySize;
    if (End + (IsPage ? 4 : 0) > fN)
      return Fail(IEFormat("TIFF: the directory at offset %u with %u entries is cut short by the end of the file",
                           Off, N));
    Dir.Entries.reserve(N);
    for (uint32_t i = 0; i < N; ++i) {
      TIETIFFEntry E;
      if (!ReadEntry(fD + Off + 2 + size_t(i) * kEntrySize, E, Depth)) return false;
      // Free-space lists describe the old file's holes; they mean nothing
      // after a rewrite. An entry of no known field type (such as the empty
      // slots some writers leave at a directory's end, tag 0 of type 0)
      // holds nothing a reader can take, and sorted to the front it would
      // stop readers from reading the rest.
      if (E.Code == kFreeOffsets || E.Code == kFreeByteCounts || TiffFieldTypeSize(E.Type) == 0) continue;
      Dir.Entries.push_back(std::move(E));
    }
    // A sub-directory that ends with the file has no next-directory field.
    if (Next != nullptr) *Next = End + 4 <= fN ? Get32(fD + End, fBE) : 0;
    fJpegBlockLength = 0;
    if (IsPage && !OldJpeg(Dir)) return false;
    const bool Loaded = LoadBlocks(Dir);
    fJpegBlockLength = 0;
    if (!Loaded) return false;
    std::stable_sort(Dir.Entries.begin(), Dir.Entries.end(),
                     [](const TIETIFFEntry& A, const TIETIFFEntry& B) { return A.Code < B.Code; });
    return true;
  }

  bool ReadEntry(const uint8_t* P, TIETIFFEntry& E, int Depth) {
    E.Code = Get16(P, fBE);
    E.Type = Get16(P + 2, fBE);
    E.Count = Get32(P + 4, fBE);
    const uint64_t Len = ByteLength(E);
    if (Len > 4) {
      const uint32_t Off = Get32(P + 8, fBE);
      if (!Take(Off, Len, E.Data, "values", E.Code)) return false;
      E.OldOffset = Off;
      if (E.Code == kMakerNote) TakeNoteSpan(E);
    } else {
      E.Data.assign(P + 8, P + 12);
    }
    if (!TIETIFFHandler::IsSubDirTag(E.Code) || (E.Type != ttLong && E.Type != ttLongOffset)) return true;
    E.SubDirs.resize(E.Count);
    // Each sub-image of SubIFDs may link further ones through its
    // next-directory field; the EXIF, GPS and Interoperability directories
    // have no such chain.
    const bool Chains = E.Code == TiffTag::SubIFDs;
    for (uint32_t i = 0; i < E.Count; ++i) {
      uint32_t Next = 0;
      if (!ReadDir(Element(E, i, fBE), E.SubDirs[i], Depth + 1, Chains ? &Next : nullptr, false)) return false;
      if (Chains && !ReadChain(Next, E.SubDirs[i], Depth + 1)) return false;
    }
    std::fill(E.Data.begin(), E.Data.end(), 0);
    return true;
  }

  // The sub-images linked behind Head from offset Next on, into Head.Chain.
  bool ReadChain(uint32_t Next, TIETIFFDir& Head, int Depth) {
    const TIELimits& L = IELimits();
    while (Next != 0) {
      if (L.Enabled && int64_t(Head.Chain.size()) >= L.MaxFrames)
        return Fail(IEFormat("TIFF: more than %lld sub-images chained behind one; the chain is probably damaged",
                             (long long)L.MaxFrames));
      TIETIFFDir Dir;
      uint32_t After = 0;
      if (!ReadDir(Next, Dir, Depth, &After, false)) return false;
      Head.Chain.push_back(std::move(Dir));
      Next = After;
    }
    return true;
  }

  // A maker note that reaches values outside itself keeps the bytes it
  // reaches with it (within the budget of bytes held).
  void TakeNoteSpan(TIETIFFEntry& E) {
    size_t First = 0, End = 0;
    const TIEMakerNoteOffsets Offsets =
        IEMakerNoteReach(fD, fN, size_t(E.OldOffset), E.Data.size(), !fBE, First, End);
    if (Offsets == TIEMakerNoteOffsets::Unknown) {
      // Values too far away for a span travel as copies behind the note.
      std::vector<uint8_t> Carried;
      if (IEMakerNoteCarry(fD, fN, size_t(E.OldOffset), E.Data.size(), !fBE, Carried) ==
              TIEMakerNoteOffsets::Absolute &&
          Carried.size() <= fBudget - fHeld) {
        fHeld += Carried.size();
        E.NoteSpan = std::move(Carried);
        E.NoteInSpan = 0;
        E.NoteSpanOffsets = TIEMakerNoteOffsets::Absolute;
      }
      return;
    }
    if (End - First > fBudget - fHeld) return;
    fHeld += End - First;
    E.NoteSpan.assign(fD + First, fD + End);
    E.NoteInSpan = uint32_t(size_t(E.OldOffset) - First);
    E.NoteSpanOffsets = Offsets;
  }

  // Replaces the offsets of every offsets tag by copies of the blocks they
  // point at, each as long as the page reader takes it (CarriedLength); a
  // byte count that differs from that length is replaced by it, so that the
  // file written says how long each block is. Strips and tiles without
  // byte-count entries are refused.
  bool LoadBlocks(TIETIFFDir& Dir) {
    for (TIETIFFEntry& E : Dir.Entries) {
      uint16_t PartnerCode = 0;
      if (!fH.IsOffsetsTag(E.Code, &PartnerCode) || E.Blocks.size() == E.Count) continue;
      if (IsTablesTag(E.Code)) {
        if (!LoadTables(E)) return false;
        continue;
      }
      if (E.Type != ttShort && E.Type != ttLong && E.Type != ttLongOffset)
        return Fail(IEFormat("TIFF: offsets tag %u has type %u", unsigned(E.Code), unsigned(E.Type)));
      TIETIFFEntry* Partner = nullptr;
      for (TIETIFFEntry& P : Dir.Entries)
        if (P.Code == PartnerCode) Partner = &P;
      const bool Counted = Partner != nullptr && (Partner->Type == ttShort || Partner->Type == ttLong ||
                                                  Partner->Type == ttByte || Partner->Type == ttLongOffset);
      const bool Carried = E.Code == TiffTag::StripOffsets || E.Code == TiffTag::TileOffsets ||
                           E.Code == TiffTag::JPEGInterchangeFormat;
      // Strips and tiles need a count each (0 stands for "unknown"); an
      // interchange block may go without its length.
      if (E.Code != TiffTag::JPEGInterchangeFormat && (!Counted || Partner->Count < E.Count))
        return Fail(IEFormat("TIFF: tag %u holds %u offsets but tag %u has %u byte counts", unsigned(E.Code),
                             E.Count, unsigned(PartnerCode), Partner != nullptr ? Partner->Count : 0));
      std::vector<uint8_t> Lengths(size_t(E.Count) * 4);
      bool Changed = Counted && Partner->Count != E.Count;
      E.Blocks.resize(E.Count);
      for (uint32_t i = 0; i < E.Count; ++i) {
        const uint32_t Off = Element(E, i, fBE);
        const bool Has = Counted && i < Partner->Count;
        const uint32_t Count = Has ? Element(*Partner, i, fBE) : 0;
        // A block may stand at the file's end only when it is empty.
        if (Off > fN || (Off == fN && (!Has || Count != 0)))
          return Fail(IEFormat("TIFF: block %u of tag %u (offset %u) lies outside the file of %llu bytes", i,
                               unsigned(E.Code), Off, (unsigned long long)fN));
        uint64_t Len = Count;
        if (Carried && !CarriedLength(Dir, E.Code, i, Off, Len)) return false;
        Changed = Changed || Len != Count;
        if (!Take(Off, Len, E.Blocks[i], "data blocks", E.Code)) return false;
        Put32(&Lengths[size_t(i) * 4], uint32_t(Len), fBE);
      }
      if (Changed) {
        TIETIFFEntry Counts;
        Counts.Code = PartnerCode;
        Counts.Type = ttLong;
        Counts.Count = E.Count;
        Counts.Data = std::move(Lengths);
        Counts.Data.resize(std::max<size_t>(4, Counts.Data.size()), 0);
        // An interchange block keeps its length unstated when it had none.
        if (Counted) *Partner = std::move(Counts);
      }
      E.Type = ttLong;
      E.Data.assign(std::max<size_t>(4, size_t(E.Count) * 4), 0);
      E.OldOffset = -1;
    }
    return true;
  }

  // The length block Index of offsets tag Code (at Off) is carried by, Len
  // holding its byte count on entry (0 when the file gives none): a strip
  // or tile as the page reader takes it (TiffChunkBytes), but never shorter
  // than a byte count that lies inside the file; a JPEG interchange block by
  // its length when that is inside the file, else by its JPEG stream's
  // markers.
  bool CarriedLength(const TIETIFFDir& Dir, uint16_t Code, uint32_t Index, uint32_t Off, uint64_t& Len) {
    const uint64_t Rest = fN - Off;
    if (Code == TiffTag::JPEGInterchangeFormat) {
      if (Len > 0 && Len <= Rest) return true;
      if (fJpegBlockLength > 0 && fJpegBlockLength <= Rest) {
        Len = fJpegBlockLength;  // chosen by OldJpeg to hold the page's strips
        return true;
      }
      TIEMemStream S(fD + Off, int64_t(Rest));
      const int64_t N = JpegStreamLength(S);
      if (N <= 0 || uint64_t(N) > Rest)
        return Fail(IEFormat("TIFF: the JPEG interchange block at offset %u has no usable length (%llu) and no "
                             "complete JPEG stream",
                             Off, (unsigned long long)Len));
      Len = uint64_t(N);
      return true;
    }
    const auto Value = [&](uint16_t Tag, uint32_t Default) {
      const TIETIFFEntry* T = FindIn(Dir, Tag);
      return T != nullptr && T->Count > 0 ? Element(*T, 0, fBE) : Default;
    };
    TTiffChunkGrid G;
    G.Width = Value(TiffTag::ImageWidth, 0);
    G.Height = Value(TiffTag::ImageLength, 0);
    G.BitsPerSample = Value(TiffTag::BitsPerSample, 1) & 0xFFFF;
    G.SamplesPerPixel = Value(TiffTag::SamplesPerPixel, 1);
    G.RowsPerStrip = Value(TiffTag::RowsPerStrip, 0);
    G.TileWidth = Value(TiffTag::TileWidth, 0);
    G.TileLength = Value(TiffTag::TileLength, 0);
    G.Planar = Value(TiffTag::PlanarConfiguration, TiffPlanar::Chunky) == TiffPlanar::Separate;
    G.Tiled = Code == TiffTag::TileOffsets || (G.TileWidth > 0 && G.TileLength > 0);
    const int Compression = int(Value(TiffTag::Compression, TiffCompression::None));
    // YCbCr not coded as JPEG comes in units of subsampled pixels (2 x 2
    // where the page does not say).
    if (Value(TiffTag::PhotometricInterpretation, 0) == TiffPhotometric::YCbCr &&
        Compression != TiffCompression::Jpeg && Compression != TiffCompression::OldJpeg) {
      const TIETIFFEntry* S = FindIn(Dir, TiffTag::YCbCrSubSampling);
      const auto Factor = [&](uint32_t i) {
        const uint32_t f = S != nullptr && S->Count > i ? Element(*S, i, fBE) : 0;
        return f == 0 ? 2u : f;
      };
      G.SubsamplingH = Factor(0);
      G.SubsamplingV = Factor(1);
    }
    int64_t Rows = 0, Expected = 0;
    TiffChunkRows(G, Index, Rows, Expected);
    const uint64_t Reader = uint64_t(TiffChunkBytes(Compression, int64_t(Len), Expected, Rows, int64_t(Rest)));
    // Uncompressed rows the file lacks are read as zeros; carried, the
    // bytes behind the block in the new file would take their place.
    if (Reader > Rest)
      return Fail(IEFormat("TIFF: block %u of tag %u (%llu bytes at offset %u) lies partly outside the file of "
                           "%llu bytes",
                           Index, unsigned(Code), (unsigned long long)Reader, Off, (unsigned long long)fN));
    if (Len == 0 || Len > Rest || Len < Reader) Len = Reader;
    return true;
  }

  // The tables of an old-style JPEG page (one offset per component): a
  // quantisation table is 64 bytes, a Huffman table 16 code counts and the
  // values they count. Each becomes a block that moves with its offset.
  bool LoadTables(TIETIFFEntry& E) {
    if (E.Type != ttLong && E.Type != ttLongOffset)
      return Fail(IEFormat("TIFF: table offsets tag %u has type %u", unsigned(E.Code), unsigned(E.Type)));
    std::vector<std::vector<uint8_t>> Blocks(E.Count);
    for (uint32_t i = 0; i < E.Count; ++i) {
      const uint32_t Off = Element(E, i, fBE);
      uint64_t Len = 64;
      if (E.Code != TiffTag::JPEGQTables) {
        if (!Take(Off, 16, Blocks[i], "code counts", E.Code)) return false;
        Len = 16;
        for (uint8_t n : Blocks[i]) Len += n;
      }
      if (!Take(Off, Len, Blocks[i], "tables", E.Code)) return false;
    }
    E.Blocks = std::move(Blocks);
    E.Type = ttLong;
    E.Data.assign(std::max<size_t>(4, size_t(E.Count) * 4), 0);
    E.OldOffset = -1;
    return true;
  }

  // Old-style JPEG: when every strip lies inside the interchange block (the
  // strips only point into it), StripOffsets is dropped and remembered as
  // offsets from the block's start; it is made again from the block's new
  // place when written. Strips elsewhere stay blocks of their own.
  bool OldJpeg(TIETIFFDir& Dir) {
    const TIETIFFEntry* S = FindIn(Dir, TiffTag::StripOffsets);
    const TIETIFFEntry* J = FindIn(Dir, TiffTag::JPEGInterchangeFormat);
    if (!IsOldJpeg(Dir) || S == nullptr || J == nullptr || J->Count != 1 || S->Count == 0) return true;
    if (S->Type != ttShort && S->Type != ttLong && S->Type != ttLongOffset) return true;
    const uint32_t At = Element(*J, 0, fBE);
    if (At >= fN) return true;
    const TIETIFFEntry* L = FindIn(Dir, TiffTag::JPEGInterchangeFormatLength);
    uint64_t Len = L != nullptr && L->Count > 0 ? Element(*L, 0, fBE) : 0;
    if (!CarriedLength(Dir, TiffTag::JPEGInterchangeFormat, 0, At, Len)) {
      fReason.clear();  // the block is judged (and refused) when it is loaded
      return true;
    }
    const TIETIFFEntry* C = FindIn(Dir, TiffTag::StripByteCounts);
    // A block whose length the file does not state reaches as far as the
    // strips that start inside it (JPEG data are often padded behind their
    // end marker).
    const bool Stated = L != nullptr && L->Count > 0 && Element(*L, 0, fBE) > 0 && Element(*L, 0, fBE) <= fN - At;
    for (uint32_t i = 0; !Stated && i < S->Count; ++i) {
      const uint64_t Off = Element(*S, i, fBE);
      const uint64_t Count = C != nullptr && i < C->Count ? Element(*C, i, fBE) : 0;
      if (Off >= At && Off < At + Len && Off + Count <= fN) Len = std::max(Len, Off + Count - At);
    }
    if (!Stated) fJpegBlockLength = Len;
    std::vector<uint32_t> Inside;
    for (uint32_t i = 0; i < S->Count; ++i) {
      const uint64_t Off = Element(*S, i, fBE);
      const uint64_t Count = C != nullptr && i < C->Count ? Element(*C, i, fBE) : 0;
      if (Off < At || Off + Count > At + Len) return true;
      Inside.push_back(uint32_t(Off - At));
    }
    Dir.StripsInJpegBlock = std::move(Inside);
    std::erase_if(Dir.Entries, [](const TIETIFFEntry& E) { return E.Code == TiffTag::StripOffsets; });
    return true;
  }

  bool IsOldJpeg(const TIETIFFDir& Dir) const {
    const TIETIFFEntry* C = FindIn(Dir, TiffTag::Compression);
    return C != nullptr && Element(*C, 0, fBE) == TiffCompression::OldJpeg;
  }

  const TIETIFFHandler& fH;
  const uint8_t* fD;
  size_t fN;
  bool fBE;
  uint64_t fHeld = 0, fBudget = 0;
  uint64_t fJpegBlockLength = 0;  // of the page being read, when OldJpeg chose it
  std::set<uint32_t> fVisited;
  std::string fReason;
};

bool TIETIFFHandler::Fail(const std::string& Reason) {
  fReason = Reason;
  return false;
}

bool TIETIFFHandler::ReadFile(const std::string& FileName) {
  FreeData();
  try {
    TFileStream S(FileName, fmOpenRead | fmShareDenyWrite);
    return ReadStream(S);
  } catch (const Exception& E) {
    return Fail(E.Message);
  }
}

namespace {

// The TIFF at the stream's position: its bytes, byte order and version, or a
// reason.
bool LoadTiff(TStream& Stream, std::vector<uint8_t>& Bytes, bool& BigEndian, uint16_t& Version, std::string& Why) {
  const int64_t Start = Stream.Position();
  const int64_t Size = Stream.Size() - Start;
  if (Size < 8) {
    Why = "TIFF: the data are shorter than a TIFF header";
    return false;
  }
  if (Size > int64_t(UINT32_MAX)) {
    Why = "TIFF: files of 4 GB or more are not classic TIFF files and cannot be edited";
    return false;
  }
  Bytes.resize(size_t(Size));
  Stream.ReadBuffer(Bytes.data(), Size);
  if (!((Bytes[0] == 'I' && Bytes[1] == 'I') || (Bytes[0] == 'M' && Bytes[1] == 'M'))) {
    Why = "TIFF: the data do not start with \"II\" or \"MM\"";
    return false;
  }
  BigEndian = Bytes[0] == 'M';
  Version = Get16(Bytes.data() + 2, BigEndian);
  if (Version == kBigTiffVersion) {
    Why = "TIFF: BigTIFF files cannot be edited";
    return false;
  }
  return true;
}

}  // namespace

bool TIETIFFHandler::ReadStream(TStream& Stream) {
  FreeData();
  std::vector<TIETIFFDir> Pages;
  bool BE = false;
  uint16_t Version = kClassicVersion;
  std::string Why;
  try {
    std::vector<uint8_t> Bytes;
    if (!LoadTiff(Stream, Bytes, BE, Version, Why)) return Fail(Why);
    fVersion = Version;  // the offsets tags depend on it
    TTiffHandlerReader R(*this, Bytes.data(), Bytes.size(), BE);
    if (!R.ReadPages(Get32(Bytes.data() + 4, BE), Pages)) {
      fVersion = kClassicVersion;
      return Fail(R.Reason());
    }
  } catch (const Exception& E) {
    fVersion = kClassicVersion;
    return Fail(E.Message);
  } catch (const std::bad_alloc&) {
    fVersion = kClassicVersion;
    return Fail("TIFF: not enough memory to hold the file");
  }
  fBigEndian = BE;
  fPages = std::move(Pages);
  fReason.clear();
  return true;
}

bool TIETIFFHandler::InsertTIFFStream(TStream& Stream, int32_t PageIndex) {
  TIETIFFHandler Other;
  if (!Other.ReadStream(Stream)) return Fail(Other.LastReason());
  if (fPages.empty()) {
    fBigEndian = Other.fBigEndian;
    fVersion = Other.fVersion;
  } else if (Other.fVersion != fVersion && (Other.fVersion == kHdPhotoVersion || fVersion == kHdPhotoVersion)) {
    return Fail("TIFF: HD Photo pages and TIFF pages cannot be mixed");
  }
  const int32_t Count = Other.GetPagesCount();
  int32_t At = PageIndex < 0 || PageIndex > GetPagesCount() ? GetPagesCount() : PageIndex;
  for (int32_t p = 0; p < Count; ++p) InsertPage(At++, Other, p);
  return true;
}

bool TIETIFFHandler::InsertTIFFFile(const std::string& FileName, int32_t PageIndex) {
  try {
    TFileStream S(FileName, fmOpenRead | fmShareDenyWrite);
    return InsertTIFFStream(S, PageIndex);
  } catch (const Exception& E) {
    return Fail(E.Message);
  }
}

TIETIFFDir* TIETIFFHandler::Page(int32_t PageIndex) {
  return PageIndex >= 0 && PageIndex < GetPagesCount() ? &fPages[size_t(PageIndex)] : nullptr;
}

const TIETIFFDir* TIETIFFHandler::Page(int32_t PageIndex) const {
  return PageIndex >= 0 && PageIndex < GetPagesCount() ? &fPages[size_t(PageIndex)] : nullptr;
}

int32_t TIETIFFHandler::InsertPage(int32_t PageIndex) {
  const int32_t At = PageIndex < 0 || PageIndex >= GetPagesCount() ? GetPagesCount() : PageIndex;
  fPages.insert(fPages.begin() + At, TIETIFFDir());
  return At;
}

int32_t TIETIFFHandler::InsertPage(int32_t PageIndex, const TIETIFFHandler& Source, int32_t SourcePage) {
  const TIETIFFDir* Src = Source.Page(SourcePage);
  const int32_t At = InsertPage(PageIndex);
  if (Src == nullptr) return At;
  // A copy first: Source may be this handler, whose page list just moved.
  const TIETIFFDir Copy = *Src;
  fPages[size_t(At)].StripsInJpegBlock = Copy.StripsInJpegBlock;
  for (TIETIFFEntry E : Copy.Entries) {
    if (Source.fBigEndian != fBigEndian) ConvertEntry(E);
    fPages[size_t(At)].Entries.push_back(std::move(E));
  }
  return At;
}

void TIETIFFHandler::DeletePage(int32_t PageIndex) {
  if (Page(PageIndex) != nullptr) fPages.erase(fPages.begin() + PageIndex);
}

void TIETIFFHandler::ExchangePage(int32_t Index1, int32_t Index2) {
  if (Page(Index1) != nullptr && Page(Index2) != nullptr) std::swap(fPages[size_t(Index1)], fPages[size_t(Index2)]);
}

void TIETIFFHandler::MovePage(int32_t CurIndex, int32_t NewIndex) {
  if (Page(CurIndex) == nullptr || Page(NewIndex) == nullptr || CurIndex == NewIndex) return;
  TIETIFFDir D = std::move(fPages[size_t(CurIndex)]);
  fPages.erase(fPages.begin() + CurIndex);
  fPages.insert(fPages.begin() + NewIndex, std::move(D));
}

void TIETIFFHandler::FreeData() {
  fPages.clear();
  fReason.clear();
}

// Element by element into the other byte order (converting to this
// handler's order from the other one: the same swap).
void TIETIFFHandler::ConvertEntry(TIETIFFEntry& E) const {
  if (E.Code != kMakerNote) SwapElements(E.Data, E.Type, E.Count);
  const auto ConvertDir = [this](TIETIFFDir& D, const auto& Self) -> void {
    for (TIETIFFEntry& S : D.Entries) ConvertEntry(S);
    for (TIETIFFDir& C : D.Chain) Self(C, Self);
  };
  for (TIETIFFDir& D : E.SubDirs) ConvertDir(D, ConvertDir);
}

bool TIETIFFHandler::IsOffsetsTag(uint16_t Code, uint16_t* Partner) const {
  uint16_t P = 0;
  switch (Code) {
    case TiffTag::StripOffsets: P = TiffTag::StripByteCounts; break;
    case TiffTag::TileOffsets: P = TiffTag::TileByteCounts; break;
    case TiffTag::JPEGInterchangeFormat: P = TiffTag::JPEGInterchangeFormatLength; break;
    case TiffTag::HdImageOffset: P = fVersion == kHdPhotoVersion ? TiffTag::HdImageByteCount : 0; break;
    case kHdAlphaOffset: P = fVersion == kHdPhotoVersion ? kHdAlphaByteCount : 0; break;
    default: break;
  }
  if (Partner != nullptr) *Partner = P;
  // The old-style JPEG tables have no byte counts: their lengths are in them.
  return P != 0 || IsTablesTag(Code);
}

bool TIETIFFHandler::IsSubDirTag(uint16_t Code) {
  return Code == TiffTag::ExifIFD || Code == TiffTag::GPSIFD || Code == TiffTag::InteroperabilityIFD ||
         Code == TiffTag::SubIFDs;
}

// ---------------------------------------------------------------------------
// Writing

class TTiffHandlerWriter {
public:
  TTiffHandlerWriter(const TIETIFFHandler& H, bool BigEndian) : fH(H), fBE(BigEndian) {}

  std::vector<uint8_t> Write(const std::vector<const TIETIFFDir*>& Pages, uint16_t Version) {
    fOut.assign(8, 0);
    fOut[0] = fOut[1] = fBE ? 'M' : 'I';
    Put16(&fOut[2], Version, fBE);
    size_t Link = 4;
    for (const TIETIFFDir* P : Pages) {
      size_t Next = 0;
      const uint32_t Off = WriteDir(*P, true, &Next);
      Put32(&fOut[Link], Off, fBE);
      Link = Next;
    }
    return std::move(fOut);
  }

private:
  void Pad() {
    if (fOut.size() & 1) fOut.push_back(0);
  }

  uint32_t Here() const {
    if (fOut.size() > UINT32_MAX) throw EIEException("TIFF: the rewritten file would exceed 4 GB");
    return uint32_t(fOut.size());
  }

  uint32_t Append(const std::vector<uint8_t>& Bytes, size_t Count) {
    Pad();
    const uint32_t At = Here();
    fOut.insert(fOut.end(), Bytes.begin(), Bytes.begin() + ptrdiff_t(std::min(Count, Bytes.size())));
    fOut.resize(size_t(At) + Count, 0);
    Here();
    return At;
  }

  // Offsets of one or more elements: inline for one, else an array of LONGs.
  uint32_t OffsetsValue(const std::vector<uint32_t>& Offs) {
    if (Offs.size() == 1) return Offs[0];
    std::vector<uint8_t> A(Offs.size() * 4);
    for (size_t i = 0; i < Offs.size(); ++i) Put32(&A[i * 4], Offs[i], fBE);
    return Append(A, A.size());
  }

  // Writes the directory at an even position, then its data; its offset.
  // Next receives the position of its next-directory field.
  uint32_t WriteDir(const TIETIFFDir& Dir, bool IsPage, size_t* Next) {
    std::vector<const TIETIFFEntry*> List;
    for (const TIETIFFEntry& E : Dir.Entries)
      if (!PointsToNothing(E)) List.push_back(&E);
    TIETIFFEntry Derived;  // StripOffsets of an old-style JPEG page
    if (IsPage && MakeOldJpegStrips(Dir, Derived)) List.push_back(&Derived);
    std::stable_sort(List.begin(), List.end(), [](const TIETIFFEntry* A, const TIETIFFEntry* B) { return A->Code < B->Code; });
    if (List.size() > 0xFFFF) throw EIEException("TIFF: a directory would hold more than 65535 entries");
    Pad();
    const uint32_t At = Here();
    fOut.resize(size_t(At) + 2 + List.size() * kEntrySize + 4, 0);
    Put16(&fOut[At], uint16_t(List.size()), fBE);
    if (Next != nullptr) *Next = size_t(At) + 2 + List.size() * kEntrySize;
    for (size_t i = 0; i < List.size(); ++i) {
      const TIETIFFEntry& E = *List[i];
      uint32_t Count = E.Count;
      uint8_t Field[4] = {0, 0, 0, 0};
      if (&E == &Derived) {
        // Filled in by PatchDerived once the JPEG block has its place.
      } else if (!E.Blocks.empty() || fH.IsOffsetsTag(E.Code)) {
        std::vector<uint32_t> Offs;
        for (const auto& B : E.Blocks) Offs.push_back(Append(B, B.size()));
        Count = uint32_t(Offs.size());
        if (E.Code == TiffTag::JPEGInterchangeFormat && !Offs.empty()) fJpegBlockAt = Offs[0];
        Put32(Field, Offs.empty() ? 0 : OffsetsValue(Offs), fBE);
      } else if (!E.SubDirs.empty()) {
        std::vector<uint32_t> Offs;
        for (const TIETIFFDir& S : E.SubDirs) Offs.push_back(WriteSubImage(S));
        Count = uint32_t(Offs.size());
        Put32(Field, OffsetsValue(Offs), fBE);
      } else if (E.Code == kMakerNote && ByteLength(E) > 4) {
        Put32(Field, PlaceMakerNote(E), fBE);
      } else if (ByteLength(E) > 4) {
        Put32(Field, Append(E.Data, size_t(ByteLength(E))), fBE);
      } else {
        std::memcpy(Field, E.Data.data(), std::min<size_t>(4, E.Data.size()));
      }
      uint8_t* Slot = &fOut[size_t(At) + 2 + i * kEntrySize];
      Put16(Slot, E.Code, fBE);
      Put16(Slot + 2, (&E == &Derived || !E.Blocks.empty()) ? uint16_t(ttLong) : E.Type, fBE);
      Put32(Slot + 4, Count, fBE);
      std::memcpy(Slot + 8, Field, 4);
    }
    // The derived StripOffsets is known only once its block is placed.
    if (IsPage && Derived.Code != 0) PatchDerived(At, List, Derived, Dir);
    return At;
  }

  // A sub-directory and the directories chained behind it, each linked to
  // the next; the first one's offset.
  uint32_t WriteSubImage(const TIETIFFDir& Dir) {
    size_t Next = 0;
    const uint32_t At = WriteDir(Dir, false, &Next);
    for (const TIETIFFDir& C : Dir.Chain) {
      size_t After = 0;
      const uint32_t Off = WriteDir(C, false, &After);
      Put32(&fOut[Next], Off, fBE);
      Next = After;
    }
    return At;
  }

  // A maker note goes back to its old offset when that is still ahead (no
  // offset in it changes); otherwise it is moved and its offsets with it, or
  // the write is refused when they cannot be found.
  uint32_t PlaceMakerNote(const TIETIFFEntry& E) {
    Pad();
    if (!E.NoteSpan.empty() && E.OldOffset >= 0) return PlaceNoteSpan(E);
    const uint64_t Len = ByteLength(E);
    if (E.OldOffset >= Here() && E.OldOffset - Here() <= kMaxMakerNoteGap && (E.OldOffset & 1) == 0) {
      fOut.resize(size_t(E.OldOffset), 0);
      return Append(E.Data, size_t(Len));
    }
    std::vector<uint8_t> Note(E.Data.begin(), E.Data.begin() + ptrdiff_t(std::min<uint64_t>(Len, E.Data.size())));
    std::string Why;
    if (E.OldOffset >= 0 && !IERelocateMakerNote(Note, !fBE, E.OldOffset, Here(), Why))
      throw EIEException("TIFF: " + Why);
    return Append(Note, size_t(Len));
  }

  // A maker note with the values it reaches outside itself: the span goes
  // where the note lands at its old offset when that is still ahead;
  // otherwise at the next even position, its offsets moved with it.
  uint32_t PlaceNoteSpan(const TIETIFFEntry& E) {
    const int64_t OldStart = E.OldOffset - int64_t(E.NoteInSpan);
    if (OldStart >= int64_t(Here()) && OldStart - int64_t(Here()) <= int64_t(kMaxMakerNoteGap) && (OldStart & 1) == 0) {
      fOut.resize(size_t(OldStart), 0);
      Append(E.NoteSpan, E.NoteSpan.size());
      return uint32_t(E.OldOffset);
    }
    std::vector<uint8_t> Span = E.NoteSpan;
    std::string Why;
    if (!IERelocateMakerNoteSpan(Span, E.NoteInSpan, size_t(ByteLength(E)), !fBE, E.NoteSpanOffsets, OldStart,
                                 int64_t(Here()), Why))
      throw EIEException("TIFF: " + Why);
    return Append(Span, Span.size()) + E.NoteInSpan;
  }

  // An old-style JPEG page whose strips were dropped on reading gets a
  // StripOffsets entry (LONG) pointing where they stood inside its block.
  bool MakeOldJpegStrips(const TIETIFFDir& Dir, TIETIFFEntry& Derived) {
    const TIETIFFEntry* J = FindIn(Dir, TiffTag::JPEGInterchangeFormat);
    if (Dir.StripsInJpegBlock.empty() || J == nullptr || J->Blocks.empty() ||
        FindIn(Dir, TiffTag::StripOffsets) != nullptr)
      return false;
    Derived.Code = TiffTag::StripOffsets;
    Derived.Type = ttLong;
    Derived.Count = uint32_t(Dir.StripsInJpegBlock.size());
    return true;
  }

  void PatchDerived(uint32_t At, const std::vector<const TIETIFFEntry*>& List, const TIETIFFEntry& Derived,
                    const TIETIFFDir& Dir) {
    std::vector<uint32_t> Offs;
    for (uint32_t Rel : Dir.StripsInJpegBlock) Offs.push_back(fJpegBlockAt + Rel);
    for (size_t i = 0; i < List.size(); ++i)
      if (List[i] == &Derived) {
        const uint32_t Value = OffsetsValue(Offs);
        Put32(&fOut[size_t(At) + 2 + i * kEntrySize + 8], Value, fBE);
      }
  }

  const TIETIFFHandler& fH;
  bool fBE;
  std::vector<uint8_t> fOut;
  uint32_t fJpegBlockAt = 0;
};

std::vector<uint8_t> TIETIFFHandler::WriteBytes(int32_t Page) {
  std::vector<const TIETIFFDir*> Pages;
  if (Page < 0 || Page >= GetPagesCount())
    for (const TIETIFFDir& D : fPages) Pages.push_back(&D);
  else
    Pages.push_back(&fPages[size_t(Page)]);
  TTiffHandlerWriter W(*this, fBigEndian);
  return W.Write(Pages, fVersion);
}

void TIETIFFHandler::WriteStream(TStream& Stream, int32_t Page) {
  const std::vector<uint8_t> Bytes = WriteBytes(Page);
  Stream.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
}

void TIETIFFHandler::WriteFile(const std::string& FileName, int32_t Page) {
  const std::vector<uint8_t> Bytes = WriteBytes(Page);
  AtomicWriteFile(FileName, Bytes.data(), int64_t(Bytes.size()));
}
