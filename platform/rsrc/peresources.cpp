#include "platform/rsrc/peresources.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "platform/rtl/bytereader.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/sysutils.h"

namespace {

// ---- On-disk layout (all little-endian) ----

constexpr uint8_t kDosSignature[2] = {'M', 'Z'};
constexpr uint8_t kElfSignature[4] = {0x7F, 'E', 'L', 'F'};
// The DOS header's last field: the offset of the PE signature.
constexpr size_t kNewHeaderOffsetAt = 0x3C;
constexpr size_t kDosHeaderSize = 0x40;
constexpr uint8_t kPESignature[4] = {'P', 'E', 0, 0};

// File header after the signature: machine, section count, time stamp,
// symbol table offset and count, optional header size, characteristics.
struct TFileHeader {
  static constexpr size_t Size = 20;
  uint16_t SectionCount = 0;
  uint16_t OptionalSize = 0;
};

// The two optional header layouts; the data directories (relative address
// and size, 8 bytes each) follow their count.
struct TOptionalLayout {
  uint16_t Magic;
  const char* Name;
  size_t DirectoryCountAt;
};
constexpr TOptionalLayout kOptionalLayouts[] = {{0x10B, "PE32", 92}, {0x20B, "PE32+", 108}};
constexpr size_t kDataDirectorySize = 8;
constexpr uint32_t kResourceDirectoryIndex = 2;

struct TSectionHeader {
  static constexpr size_t Size = 40;
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t RawSize = 0;
  uint32_t RawOffset = 0;
};

// Resource directory: characteristics, time stamp, major and minor version,
// then the counts of named and numbered entries, then the entries (name or
// number, target). A target with the high bit set is a subdirectory, else a
// data entry: relative address, size, code page, reserved.
constexpr size_t kDirectoryCountsAt = 12;
constexpr size_t kDirectoryHeaderSize = 16;
constexpr size_t kDirectoryEntrySize = 8;
constexpr size_t kDataEntrySize = 16;
constexpr uint32_t kHighBit = 0x80000000u;

constexpr uint16_t kLanguageNeutral = 0;
constexpr uint16_t kLanguageUSEnglish = 1033;

// ---- Identifiers ----

// A name as the 8-bit interface gives it: the UTF-16 text up to a NUL in
// Windows-1252, then as UTF-8 inside the program.
std::string NameFromUtf16(const uint8_t* p, size_t Chars) {
  std::u16string W;
  for (size_t i = 0; i < Chars; ++i) {
    char16_t c = char16_t(IEGetLE16(p + 2 * i));
    if (c == 0) break;
    W += c;
  }
  return AnsiToUtf8(Utf8ToAnsi(Utf16ToUtf8(W)));
}

// Named entries first in their order, then numbered ones ascending; of
// several entries with one identifier the first is kept. A module may list
// millions of entries: no step here compares each with every other.
template <typename T, typename IdOf>
void OrderAndDeduplicate(std::vector<T>& Items, IdOf Id) {
  auto FirstNumbered = std::stable_partition(Items.begin(), Items.end(), [&](const T& e) { return Id(e).Named; });
  std::stable_sort(FirstNumbered, Items.end(), [&](const T& a, const T& b) { return Id(a).Number < Id(b).Number; });
  std::set<std::string> Names;
  std::vector<T> Kept;
  for (T& e : Items) {
    const TPEResourceId& I = Id(e);
    const bool Repeated = I.Named ? !Names.insert(I.Name).second
                                  : !Kept.empty() && !Id(Kept.back()).Named && Id(Kept.back()).Number == I.Number;
    if (!Repeated) Kept.push_back(std::move(e));
  }
  Items = std::move(Kept);
}

// ---- The tree ----

// Walks the three levels of the tree in the section copy. Every directory
// is entered at most once, so a loop or a shared subtree is cut; and the
// directories, entries and names read are charged against a budget of about
// what the section can hold, so overlapping tables of a corrupt file cannot
// multiply the work.
class TTreeWalker {
public:
  TTreeWalker(const std::vector<uint8_t>& Bytes, uint32_t SectionAddress)
      : fReader(Bytes), fSectionAddress(SectionAddress), fBudget(2 * Bytes.size() + 4096) {}

  // The types under the root directory at Root; false when the budget ran out.
  bool Walk(uint32_t Root, std::vector<TPEResourceType>& Types) {
    for (TEntry& T : ReadDirectory(Root)) {
      if (!T.Subdirectory) continue;
      TPEResourceType Type{std::move(T.Id), {}};
      for (TEntry& N : ReadDirectory(T.Target)) {
        if (!N.Subdirectory) continue;
        TPEResource R;
        R.Id = std::move(N.Id);
        ChooseLeaf(ReadDirectory(N.Target), R);
        Type.Names.push_back(std::move(R));
      }
      OrderAndDeduplicate(Type.Names, [](const TPEResource& r) -> const TPEResourceId& { return r.Id; });
      Types.push_back(std::move(Type));
    }
    OrderAndDeduplicate(Types, [](const TPEResourceType& t) -> const TPEResourceId& { return t.Id; });
    return !fOverBudget;
  }

private:
  struct TEntry {
    TPEResourceId Id;
    uint32_t Target = 0;
    bool Subdirectory = false;
  };

  bool Charge(size_t Bytes) {
    if (Bytes > fBudget) fOverBudget = true;
    if (fOverBudget) return false;
    fBudget -= Bytes;
    return true;
  }

  // The entries of the directory at Offset; none when it was entered
  // before, does not fit in the section or the budget ran out.
  std::vector<TEntry> ReadDirectory(uint32_t Offset) {
    std::vector<TEntry> Entries;
    if (!fVisited.insert(Offset).second) return Entries;
    TIEByteReader R(fReader.Data(), fReader.Size());
    R.Seek(size_t(Offset) + kDirectoryCountsAt);
    const size_t Named = R.U16LE();
    const size_t Count = Named + R.U16LE();
    if (R.Failed() || !R.Need(Count * kDirectoryEntrySize)) return Entries;
    if (!Charge(kDirectoryHeaderSize + Count * kDirectoryEntrySize)) return Entries;
    for (size_t i = 0; i < Count; ++i) {
      const uint32_t NameField = R.U32LE(), Target = R.U32LE();
      TEntry E;
      E.Subdirectory = (Target & kHighBit) != 0;
      E.Target = Target & ~kHighBit;
      if (!ReadId(NameField, E.Id)) continue;
      Entries.push_back(std::move(E));
    }
    return Entries;
  }

  // A number below 65536, or a name: a 16-bit length and the UTF-16 text.
  bool ReadId(uint32_t NameField, TPEResourceId& Id) {
    if ((NameField & kHighBit) == 0) {
      if (NameField > 0xFFFF) return false;
      Id.Number = uint16_t(NameField);
      return true;
    }
    TIEByteReader R(fReader.Data(), fReader.Size());
    R.Seek(NameField & ~kHighBit);
    const size_t Chars = R.U16LE();
    const uint8_t* Text = R.Span(2 * Chars);
    if (Text == nullptr || !Charge(2 + 2 * Chars)) return false;
    Id.Named = true;
    Id.Name = NameFromUtf16(Text, Chars);
    return true;
  }

  // The leaf of the language to keep: neutral, else US English, else the
  // first; its data entry must lie in the section, and its bytes too.
  void ChooseLeaf(const std::vector<TEntry>& Languages, TPEResource& R) {
    const TEntry* Chosen = nullptr;
    for (uint16_t Wanted : {kLanguageNeutral, kLanguageUSEnglish})
      for (const TEntry& L : Languages)
        if (!Chosen && !L.Subdirectory && !L.Id.Named && L.Id.Number == Wanted) Chosen = &L;
    for (const TEntry& L : Languages)
      if (!Chosen && !L.Subdirectory) Chosen = &L;
    if (!Chosen) return;
    R.Language = Chosen->Id.Named ? 0 : Chosen->Id.Number;
    TIEByteReader D(fReader.Data(), fReader.Size());
    D.Seek(Chosen->Target);
    if (!D.Need(kDataEntrySize)) return;
    const uint32_t Address = D.U32LE(), Size = D.U32LE();
    if (Address < fSectionAddress || Size > uint32_t(std::numeric_limits<int32_t>::max())) return;
    const uint64_t Offset = uint64_t(Address) - fSectionAddress;
    if (Offset + Size > fReader.Size()) return;
    R.Readable = true;
    R.Offset = uint32_t(Offset);
    R.Size = Size;
  }

  TIEByteReader fReader;
  uint32_t fSectionAddress;
  size_t fBudget;
  bool fOverBudget = false;
  std::set<uint32_t> fVisited;
};

}  // namespace

// ---- The module's headers ----

// Reads the headers that lead to the resource section, copies the section
// and walks its tree into Out; a failure leaves Out invalid with the reason.
class TPEModuleReader {
public:
  TPEModuleReader(TStream& Stream, const TIELimits& Limits, TPEResourceSection& Out)
      : fStream(Stream), fLimits(Limits), fOut(Out), fFileSize(uint64_t(std::max<int64_t>(Stream.Size(), 0))) {}

  void Read() {
    uint64_t FileHeaderAt = 0;
    TFileHeader File;
    uint32_t Address = 0, Size = 0;
    if (!ReadSignatures(FileHeaderAt) || !ReadFileHeader(FileHeaderAt, File) ||
        !ReadResourceDirectory(FileHeaderAt + TFileHeader::Size, File, Address, Size))
      return;
    fOut.fValid = true;
    if (Address == 0) return;  // a module without resources
    TSectionHeader Section;
    if (!FindSection(FileHeaderAt + TFileHeader::Size + File.OptionalSize, File.SectionCount, Address, Section) ||
        !ReadSection(Section))
      return;
    TTreeWalker Walker(fOut.fBytes, Section.VirtualAddress);
    if (!Walker.Walk(Address - Section.VirtualAddress, fOut.fTypes))
      Fail(IEFormat("the resource tree describes more entries than its section of %s can hold; "
                    "overlapping directories of a corrupt file",
                    IEFormatBytes(double(fOut.fBytes.size())).c_str()));
  }

private:
  bool Fail(const std::string& Reason) {
    fOut = TPEResourceSection();
    fOut.fReason = Reason;
    return false;
  }

  // Count bytes at Offset, or a failed reader when the file ends first.
  TIEByteReader At(uint64_t Offset, size_t Count) {
    if (Offset > fFileSize) return TIEByteReader(nullptr, 0);
    fStream.SetPosition(int64_t(Offset));
    return TIEByteReader::FromStream(fStream, int64_t(Count));
  }

  bool ReadSignatures(uint64_t& FileHeaderAt) {
    TIEByteReader Dos = At(0, kDosHeaderSize);
    auto StartsWith = [&](const uint8_t* Signature, size_t Size) {
      return Dos.Size() >= Size && std::memcmp(Dos.Data(), Signature, Size) == 0;
    };
    if (StartsWith(kElfSignature, sizeof kElfSignature))
      return Fail("not a Windows module: an ELF file (a Linux or Unix program or library)");
    if (!StartsWith(kDosSignature, sizeof kDosSignature))
      return Fail("not a Windows module: no MZ signature at the start");
    Dos.Seek(kNewHeaderOffsetAt);
    const uint32_t NewHeaderAt = Dos.U32LE();
    if (Dos.Failed()) return Fail("not a Windows module: the file ends within the DOS header");
    TIEByteReader Sig = At(NewHeaderAt, sizeof kPESignature);
    const uint8_t* PE = Sig.Span(sizeof kPESignature);
    if (PE == nullptr || std::memcmp(PE, kPESignature, sizeof kPESignature) != 0)
      return Fail(IEFormat("not a Windows module: no PE signature at offset %u (a DOS program, or a corrupt file)",
                           NewHeaderAt));
    FileHeaderAt = uint64_t(NewHeaderAt) + sizeof kPESignature;
    return true;
  }

  bool ReadFileHeader(uint64_t Offset, TFileHeader& File) {
    TIEByteReader R = At(Offset, TFileHeader::Size);
    R.Skip(2);
    File.SectionCount = R.U16LE();
    R.Skip(12);
    File.OptionalSize = R.U16LE();
    if (R.Failed()) return Fail("the file ends within the PE file header");
    return true;
  }

  // The resource table's relative address and size (0 when the module has
  // none) from the optional header at Offset.
  bool ReadResourceDirectory(uint64_t Offset, const TFileHeader& File, uint32_t& Address, uint32_t& Size) {
    TIEByteReader R = At(Offset, File.OptionalSize);
    if (R.Size() < File.OptionalSize) return Fail("the file ends within the PE optional header");
    const uint16_t Magic = R.U16LE();
    const TOptionalLayout* Layout = nullptr;
    for (const TOptionalLayout& L : kOptionalLayouts)
      if (L.Magic == Magic) Layout = &L;
    if (Layout == nullptr)
      return Fail(R.Failed() ? std::string("the PE optional header is missing")
                             : IEFormat("unknown PE optional header (magic 0x%X)", Magic));
    fOut.fLayout = Layout->Name;
    R.Seek(Layout->DirectoryCountAt);
    const uint32_t Declared = R.U32LE();
    if (R.Failed())
      return Fail(IEFormat("the %s optional header of %u bytes is too short", Layout->Name, File.OptionalSize));
    const uint32_t Count = std::min<uint32_t>(Declared, uint32_t(R.Remaining() / kDataDirectorySize));
    if (Count <= kResourceDirectoryIndex) return true;
    R.Skip(kResourceDirectoryIndex * kDataDirectorySize);
    Address = R.U32LE();
    Size = R.U32LE();
    return true;
  }

  // The section that holds the relative address Address.
  bool FindSection(uint64_t TableAt, uint16_t Count, uint32_t Address, TSectionHeader& Found) {
    TIEByteReader R = At(TableAt, size_t(Count) * TSectionHeader::Size);
    if (R.Size() < size_t(Count) * TSectionHeader::Size)
      return Fail(IEFormat("the file ends within the table of %u sections", Count));
    for (uint16_t i = 0; i < Count; ++i) {
      TSectionHeader S;
      R.Skip(8);
      S.VirtualSize = R.U32LE();
      S.VirtualAddress = R.U32LE();
      S.RawSize = R.U32LE();
      S.RawOffset = R.U32LE();
      R.Skip(16);
      const uint64_t Extent = std::max(S.VirtualSize, S.RawSize);
      if (Address >= S.VirtualAddress && Address - S.VirtualAddress < Extent) {
        Found = S;
        return true;
      }
    }
    return Fail(IEFormat("the resource table (address 0x%X) lies in none of the %u sections", Address, Count));
  }

  bool ReadSection(const TSectionHeader& S) {
    int64_t Total = 0;
    const std::string Limit = IELimitMetadata(fLimits, "PE", "resource section", S.RawSize, Total);
    if (!Limit.empty()) return Fail(Limit);
    if (uint64_t(S.RawOffset) + S.RawSize > fFileSize)
      return Fail(IEFormat("the resource section (%u bytes at offset %u) runs past the end of the file (%s)",
                           S.RawSize, S.RawOffset, IEFormatBytes(double(fFileSize)).c_str()));
    fStream.SetPosition(S.RawOffset);
    fOut.fBytes.resize(S.RawSize);
    if (S.RawSize > 0 && fStream.Read(fOut.fBytes.data(), S.RawSize) != int64_t(S.RawSize))
      return Fail("the resource section could not be read");
    return true;
  }

  TStream& fStream;
  const TIELimits& fLimits;
  TPEResourceSection& fOut;
  uint64_t fFileSize;
};

// ---- TPEResourceSection ----

TPEResourceSection TPEResourceSection::FromStream(TStream& Stream, const TIELimits& Limits) {
  TPEResourceSection Out;
  TPEModuleReader(Stream, Limits, Out).Read();
  return Out;
}

TPEResourceSection TPEResourceSection::FromFile(const std::string& FileName, const TIELimits& Limits) {
  TPEResourceSection Out;
  // A device or a pipe would block or never end: only regular files.
  if (!FileExists(FileName)) {
    Out.fReason = FileName + ": not a file (missing, a folder or a device)";
    return Out;
  }
  try {
    TFileStream Stream(FileName, fmOpenRead | fmShareDenyWrite);
    Out = FromStream(Stream, Limits);
  } catch (const Exception& E) {
    Out = TPEResourceSection();
    Out.fReason = E.Message;
    return Out;
  }
  if (!Out.fValid) Out.fReason = FileName + ": " + Out.fReason;
  return Out;
}

const uint8_t* TPEResourceSection::Data(const TPEResource& R) const {
  if (!R.Readable || uint64_t(R.Offset) + R.Size > fBytes.size()) return nullptr;
  return fBytes.data() + R.Offset;
}
