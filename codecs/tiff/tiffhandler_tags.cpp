// TIETIFFHandler: tag access, tag edits and pages made from images (see
// tiffhandler.h).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/tiff/tiffhandler.h"
#include "codecs/tiff/tiffvalues.h"
#include "record/tifftags.h"
#include "record/ieimageio.h"
#include "record/ioparams.h"
#include "record/iefiletypes.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/rtlstreams.h"

namespace {

// Both halves are read in the given byte order, so p must have 8 readable bytes. A zero
// denominator counts as 1, which keeps the result finite: 72/0 reads as 72. When signed, each half
// is reinterpreted on its own, so 0xFFFFFFFF over 2 gives -0.5.
double RationalAt(const uint8_t* p, bool BE, bool Signed) {
  const uint32_t N = IEGet32(p, BE), D = IEGet32(p + 4, BE);
  if (Signed) {
    const int32_t SD = int32_t(D);
    return double(int32_t(N)) / double(SD == 0 ? 1 : SD);
  }
  return double(N) / double(D == 0 ? 1u : D);
}

}  // namespace

// The bounds check behind the tag accessors: a missing page or an index out of range gives null,
// which each caller turns into its own neutral result. The pointer goes into the page's Entries
// vector, so adding or deleting a tag there can invalidate it.
const TIETIFFEntry* TIETIFFHandler::Entry(int32_t PageIndex, int32_t TagIndex) const {
  const TIETIFFDir* P = Page(PageIndex);
  if (P == nullptr || TagIndex < 0 || size_t(TagIndex) >= P->Entries.size()) return nullptr;
  return &P->Entries[size_t(TagIndex)];
}

// Reuses the const lookup. Casting const away is sound because this overload runs only on a
// non-const handler.
TIETIFFEntry* TIETIFFHandler::Entry(int32_t PageIndex, int32_t TagIndex) {
  return const_cast<TIETIFFEntry*>(static_cast<const TIETIFFHandler*>(this)->Entry(PageIndex, TagIndex));
}

int32_t TIETIFFHandler::GetTagsCount(int32_t PageIndex) const {
  const TIETIFFDir* P = Page(PageIndex);
  return P == nullptr ? 0 : int32_t(P->Entries.size());
}

int32_t TIETIFFHandler::GetTagCode(int32_t PageIndex, int32_t TagIndex) const {
  const TIETIFFEntry* E = Entry(PageIndex, TagIndex);
  // -1 marks a missing tag, since 0 would fit the 16-bit range of codes.
  return E == nullptr ? -1 : E->Code;
}

TIETagType TIETIFFHandler::GetTagType(int32_t PageIndex, int32_t TagIndex) const {
  const TIETIFFEntry* E = Entry(PageIndex, TagIndex);
  return E == nullptr ? ttUnknown : TIETagType(E->Type & 0xFF);
}

int32_t TIETIFFHandler::GetTagLength(int32_t PageIndex, int32_t TagIndex) const {
  const TIETIFFEntry* E = Entry(PageIndex, TagIndex);
  // Count is an unsigned 32-bit number and is capped at INT32_MAX, so a huge count does not come
  // back negative.
  return E == nullptr ? 0 : int32_t(std::min<uint32_t>(E->Count, INT32_MAX));
}

int64_t TIETIFFHandler::GetTagLengthInBytes(int32_t PageIndex, int32_t TagIndex) const {
  const TIETIFFEntry* E = Entry(PageIndex, TagIndex);
  return E == nullptr ? 0 : int64_t(E->Count) * TiffFieldTypeSize(E->Type);
}

// A linear search that gives the first match, so it needs no sorted entries; with duplicate codes
// the later ones are not seen. The index holds only until a tag is deleted or replaced.
int32_t TIETIFFHandler::FindTag(int32_t PageIndex, int32_t TagCode) const {
  const TIETIFFDir* P = Page(PageIndex);
  if (P == nullptr) return -1;
  for (size_t i = 0; i < P->Entries.size(); ++i)
    if (P->Entries[i].Code == TagCode) return int32_t(i);
  return -1;
}

std::string TIETIFFHandler::GetTagDescription(int32_t TagCode) { return TiffTagName(TagCode); }

std::string TIETIFFHandler::GetTagDescription(int32_t PageIndex, int32_t TagIndex) const {
  return GetTagDescription(GetTagCode(PageIndex, TagIndex));
}

// The pointer refers to bytes in the handler's own byte order, so multi-byte values still have to
// be decoded with fBigEndian.
const uint8_t* TIETIFFHandler::GetValueRAW(int32_t PageIndex, int32_t TagIndex, int32_t ArrayIndex) const {
  const TIETIFFEntry* E = Entry(PageIndex, TagIndex);
  const int S = E == nullptr ? 0 : TiffFieldTypeSize(E->Type);
  // Checked against Count and not just the size of Data, because SetValueRAW pads Data to 4 bytes:
  // a single ttShort has room for index 1 but does not own it.
  if (S == 0 || ArrayIndex < 0 || uint32_t(ArrayIndex) >= E->Count) return nullptr;
  const size_t At = size_t(ArrayIndex) * size_t(S);
  // Count may promise more than Data holds, so the whole element must also lie within the bytes
  // present.
  return At + size_t(S) <= E->Data.size() ? E->Data.data() + At : nullptr;
}

// Widens by the stored type: byte 0xFF is 255 as ttByte and -1 as ttSByte. Rational and floating
// types give 0 here and are read by GetFloat; a missing value gives 0 as well, so a caller who
// must tell the two apart has to check the tag first.
int64_t TIETIFFHandler::GetInteger(int32_t PageIndex, int32_t TagIndex, int32_t ArrayIndex) const {
  const uint8_t* p = GetValueRAW(PageIndex, TagIndex, ArrayIndex);
  if (p == nullptr) return 0;
  switch (GetTagType(PageIndex, TagIndex)) {
    case ttByte: case ttAscii: case ttUndefined: return p[0];
    case ttSByte: return int8_t(p[0]);
    case ttShort: return IEGet16(p, fBigEndian);
    case ttSShort: return int16_t(IEGet16(p, fBigEndian));
    case ttLong: case ttLongOffset: return IEGet32(p, fBigEndian);
    case ttSLong: return int32_t(IEGet32(p, fBigEndian));
    default: return 0;
  }
}

// Covers just the rational and floating types; integer types give 0 and belong to GetInteger.
double TIETIFFHandler::GetFloat(int32_t PageIndex, int32_t TagIndex, int32_t ArrayIndex) const {
  const uint8_t* p = GetValueRAW(PageIndex, TagIndex, ArrayIndex);
  if (p == nullptr) return 0;
  switch (GetTagType(PageIndex, TagIndex)) {
    case ttRational: return RationalAt(p, fBigEndian, false);
    case ttSRational: return RationalAt(p, fBigEndian, true);
    case ttFloat: {
      // The bits are put in order as an integer first and then copied into the float, which avoids
      // reading an unaligned or byte-swapped float directly.
      const uint32_t Bits = IEGet32(p, fBigEndian);
      float F;
      std::memcpy(&F, &Bits, 4);
      return F;
    }
    case ttDouble: {
      const uint64_t Bits = IEGet64(p, fBigEndian);
      double D;
      std::memcpy(&D, &Bits, 8);
      return D;
    }
    default: return 0;
  }
}

std::string TIETIFFHandler::GetString(int32_t PageIndex, int32_t TagIndex) const {
  const TIETIFFEntry* E = Entry(PageIndex, TagIndex);
  if (E == nullptr) return {};
  // An entry whose type has no known size is taken as one byte per value, and the length is cut to
  // the bytes present. Trailing zeros then go, so a Count of 4 holding "abc" and its terminator
  // gives "abc".
  size_t N = std::min<uint64_t>(uint64_t(E->Count) * std::max(1, TiffFieldTypeSize(E->Type)), E->Data.size());
  while (N > 0 && E->Data[N - 1] == 0) --N;
  return std::string(E->Data.begin(), E->Data.begin() + ptrdiff_t(N));
}

// Picks the getter by stored type. Text comes back whole, whatever ArrayIndex is. A missing tag
// gives monostate, but a bad ArrayIndex on an existing numeric tag gives 0.
TIETIFFValue TIETIFFHandler::GetValue(int32_t PageIndex, int32_t TagIndex, int32_t ArrayIndex) const {
  switch (GetTagType(PageIndex, TagIndex)) {
    case ttAscii: return GetString(PageIndex, TagIndex);
    case ttRational: case ttSRational: case ttFloat: case ttDouble: return GetFloat(PageIndex, TagIndex, ArrayIndex);
    case ttByte: case ttShort: case ttLong: case ttSByte: case ttUndefined: case ttSShort: case ttSLong:
      return GetInteger(PageIndex, TagIndex, ArrayIndex);
    default: return std::monostate();
  }
}

// DataNum counts values, not bytes, and Buffer must already be in the handler's byte order.
// Everything is checked before the old tag is removed, so a false result leaves the page as it
// was. Tags for offsets and sub-directories are refused, as a flat value cannot carry what they
// refer to.
bool TIETIFFHandler::SetValueRAW(int32_t PageIndex, int32_t TagCode, TIETagType TagType, int32_t DataNum,
                                 const void* Buffer) {
  TIETIFFDir* P = Page(PageIndex);
  const int S = TiffFieldTypeSize(TagType);
  const uint16_t Code = uint16_t(TagCode);
  if (P == nullptr || TagCode < 0 || TagCode > 0xFFFF || TagType < ttByte || TagType > ttLongOffset || DataNum < 0 ||
      (Buffer == nullptr && DataNum > 0) || IsOffsetsTag(Code) || IsSubDirTag(Code))
    return false;
  // The new entry goes to the end, so indexes move: replacing tag 1 of 5 puts it at index 4 and
  // shifts the former 2 to 4 down by one. P stays valid because it points to the page, not to an
  // entry.
  const int32_t Old = FindTag(PageIndex, TagCode);
  if (Old >= 0) DeleteTag(PageIndex, Old);
  TIETIFFEntry E;
  E.Code = Code;
  E.Type = TagType;
  E.Count = uint32_t(DataNum);
  const size_t Len = size_t(DataNum) * size_t(S);
  // Data has at least 4 bytes, zero-filled past the value: one ttShort gives Count 1, two value
  // bytes and two zeros. Readers must therefore go by Count and type, not by the size of Data.
  E.Data.assign(std::max<size_t>(Len, 4), 0);
  if (Len > 0) std::memcpy(E.Data.data(), Buffer, Len);
  P->Entries.push_back(std::move(E));
  return true;
}

// Converts Value to TagType and stores exactly one element, or a whole string for ttAscii; arrays
// go through SetValueRAW. B is filled in the handler's byte order, as SetValueRAW expects, and
// SetValueRAW copies only as many bytes as the type needs.
bool TIETIFFHandler::SetValue(int32_t PageIndex, int32_t TagCode, TIETagType TagType, const TIETIFFValue& Value) {
  const bool BE = fBigEndian;
  // Fractions are cut toward zero. Infinite, NaN or very large doubles become 0, because
  // converting them to an integer would be undefined. Text that does not start with a number also
  // gives 0.
  auto AsInt = [&]() -> int64_t {
    if (const int64_t* I = std::get_if<int64_t>(&Value)) return *I;
    if (const double* D = std::get_if<double>(&Value))
      return std::isfinite(*D) && std::fabs(*D) < 9.2e18 ? int64_t(*D) : 0;
    if (const std::string* S = std::get_if<std::string>(&Value)) return std::atoll(S->c_str());
    return 0;
  };
  auto AsFloat = [&]() -> double {
    if (const double* D = std::get_if<double>(&Value)) return *D;
    if (const int64_t* I = std::get_if<int64_t>(&Value)) return double(*I);
    if (const std::string* S = std::get_if<std::string>(&Value)) return std::atof(S->c_str());
    return 0;
  };
  uint8_t B[8] = {};
  switch (TagType) {
    case ttAscii: {
      std::string S;
      if (const std::string* P = std::get_if<std::string>(&Value)) S = *P;
      else if (const int64_t* I = std::get_if<int64_t>(&Value)) S = std::to_string(*I);
      else if (const double* D = std::get_if<double>(&Value)) S = std::to_string(*D);
      if (S.size() >= UINT32_MAX) return false;
      // The count includes the terminating zero that c_str supplies, so "abc" is stored with Count
      // 4 and an empty string with Count 1.
      return SetValueRAW(PageIndex, TagCode, TagType, int32_t(S.size() + 1), S.c_str());
    }
    case ttByte: case ttSByte: case ttUndefined: B[0] = uint8_t(AsInt()); break;
    case ttShort: case ttSShort: BE ? IEPutBE16(B, uint16_t(AsInt())) : IEPutLE16(B, uint16_t(AsInt())); break;
    case ttLong: case ttSLong: case ttLongOffset:
      BE ? IEPutBE32(B, uint32_t(AsInt())) : IEPutLE32(B, uint32_t(AsInt()));
      break;
    case ttRational: case ttSRational: {
      // The denominator is fixed at 10000: 2.5 is stored as 25000/10000, and decimals past the
      // fourth are cut off. This limits unsigned values to 429496.7295 and signed ones to
      // 214748.3647 either way.
      const double V = AsFloat() * 10000.0;
      const bool Signed = TagType == ttSRational;
      // The numerator must hold the scaled value.
      if (!std::isfinite(V) || (Signed ? std::fabs(V) > 2147483647.0 : (V < 0 || V > 4294967295.0))) return false;
      // A negative double must pass through int32_t, since converting it straight to unsigned is
      // undefined: -1.5 becomes -15000, stored as 0xFFFFC568.
      const uint32_t N = Signed ? uint32_t(int32_t(V)) : uint32_t(V);
      BE ? IEPutBE32(B, N) : IEPutLE32(B, N);
      BE ? IEPutBE32(B + 4, 10000) : IEPutLE32(B + 4, 10000);
      break;
    }
    case ttFloat: {
      const float F = float(AsFloat());
      uint32_t Bits;
      std::memcpy(&Bits, &F, 4);
      BE ? IEPutBE32(B, Bits) : IEPutLE32(B, Bits);
      break;
    }
    case ttDouble: {
      const double D = AsFloat();
      uint64_t Bits;
      std::memcpy(&Bits, &D, 8);
      BE ? IEPutBE64(B, Bits) : IEPutLE64(B, Bits);
      break;
    }
    default: return false;
  }
  return SetValueRAW(PageIndex, TagCode, TagType, 1, B);
}

// Replaces the whole tag on the destination page, sub-directories included, and puts it at the
// end. To keep sub-directory tags that the source lacks, use MergeTag.
void TIETIFFHandler::CopyTag(int32_t SrcPageIndex, int32_t SrcTagIndex, const TIETIFFHandler& Source,
                             int32_t DstPageIndex) {
  const TIETIFFEntry* S = Source.Entry(SrcPageIndex, SrcTagIndex);
  TIETIFFDir* D = Page(DstPageIndex);
  if (S == nullptr || D == nullptr) return;
  TIETIFFEntry Copy = *S;  // before the delete: Source may be this handler
  // Data is held in its handler's byte order, so an entry from a handler of the other order must
  // be converted before it is stored here.
  if (Source.fBigEndian != fBigEndian) ConvertEntry(Copy);
  const int32_t Old = FindTag(DstPageIndex, Copy.Code);
  if (Old >= 0) DeleteTag(DstPageIndex, Old);
  D->Entries.push_back(std::move(Copy));
}

// Lays Src over Dst: matching codes are replaced in place, new ones appended, and tags found only
// in Dst stay. With sub-directories {A=1, B=2} in Dst and {B=3} in Src, the result is {A=1, B=3}.
void TIETIFFHandler::MergeDir(TIETIFFDir& Dst, const TIETIFFDir& Src, bool Convert) const {
  for (const TIETIFFEntry& S : Src.Entries) {
    // Looked up afresh for each source entry, because a push_back may move the vector and
    // invalidate earlier iterators.
    auto It = std::find_if(Dst.Entries.begin(), Dst.Entries.end(), [&](const TIETIFFEntry& D) { return D.Code == S.Code; });
    // Sub-directories are paired by position, which works only when both sides have the same
    // number; otherwise the source entry replaces the whole destination entry.
    if (It != Dst.Entries.end() && !S.SubDirs.empty() && S.SubDirs.size() == It->SubDirs.size()) {
      for (size_t i = 0; i < S.SubDirs.size(); ++i) MergeDir(It->SubDirs[i], S.SubDirs[i], Convert);
      continue;
    }
    TIETIFFEntry Copy = S;
    if (Convert) ConvertEntry(Copy);
    if (It != Dst.Entries.end())
      *It = std::move(Copy);
    else
      Dst.Entries.push_back(std::move(Copy));
  }
}

void TIETIFFHandler::MergeTag(int32_t SrcPageIndex, int32_t SrcTagIndex, const TIETIFFHandler& Source,
                              int32_t DstPageIndex) {
  const TIETIFFEntry* S = Source.Entry(SrcPageIndex, SrcTagIndex);
  TIETIFFDir* D = Page(DstPageIndex);
  if (S == nullptr || D == nullptr) return;
  // Wrapping the tag in a directory of one entry lets MergeDir handle it, so a sub-directory tag
  // is merged tag by tag instead of overwriting its counterpart.
  TIETIFFDir One;
  One.Entries.push_back(*S);  // a copy: Source may be this handler
  MergeDir(*D, One, Source.fBigEndian != fBigEndian);
}

namespace {

// Declared ahead because entries hold directories and directories hold entries, so the two
// comparisons call each other.
bool SameEntry(const TIETIFFEntry& A, const TIETIFFEntry& B);

// Entries are compared position by position, so the same tags in another order count as different.
bool SameDir(const TIETIFFDir& A, const TIETIFFDir& B) {
  if (A.Entries.size() != B.Entries.size() || A.Chain.size() != B.Chain.size()) return false;
  for (size_t i = 0; i < A.Entries.size(); ++i)
    if (!SameEntry(A.Entries[i], B.Entries[i])) return false;
  for (size_t i = 0; i < A.Chain.size(); ++i)
    if (!SameDir(A.Chain[i], B.Chain[i])) return false;
  return true;
}

bool SameEntry(const TIETIFFEntry& A, const TIETIFFEntry& B) {
  // Data is compared as raw bytes, padding included. Both sides must share a byte order, or equal
  // numbers would look changed.
  if (A.Code != B.Code || A.Type != B.Type || A.Count != B.Count || A.Data != B.Data || A.Blocks != B.Blocks ||
      A.SubDirs.size() != B.SubDirs.size())
    return false;
  for (size_t i = 0; i < A.SubDirs.size(); ++i)
    if (!SameDir(A.SubDirs[i], B.SubDirs[i])) return false;
  return true;
}

const TIETIFFEntry* FindCode(const TIETIFFDir& D, uint16_t Code) {
  for (const TIETIFFEntry& E : D.Entries)
    if (E.Code == Code) return &E;
  return nullptr;
}

}  // namespace

// Carries over only what differs between Before and After. With Before {A=1, B=2, C=3}, After
// {A=1, B=5} and Dst {A=9, B=2, C=3, D=7}, Dst becomes {A=9, B=5, D=7}: A did not change, so Dst
// keeps its own value, and D is in neither block.
void TIETIFFHandler::ApplyDirChanges(TIETIFFDir& Dst, const TIETIFFDir& Before, const TIETIFFDir& After,
                                     bool Convert) const {
  for (const TIETIFFEntry& A : After.Entries) {
    const TIETIFFEntry* B = FindCode(Before, A.Code);
    if (B != nullptr && SameEntry(A, *B)) continue;
    auto It = std::find_if(Dst.Entries.begin(), Dst.Entries.end(), [&](const TIETIFFEntry& D) { return D.Code == A.Code; });
    // With one sub-directory on each side the change is applied inside it, so tags that only the
    // destination's sub-directory has survive a change to a neighbouring tag.
    if (It != Dst.Entries.end() && A.SubDirs.size() == 1 && It->SubDirs.size() == 1) {
      static const TIETIFFDir kNone;
      // If Before has no matching sub-directory, an empty one stands in, and every tag of the
      // After sub-directory counts as new.
      ApplyDirChanges(It->SubDirs[0], B != nullptr && B->SubDirs.size() == 1 ? B->SubDirs[0] : kNone, A.SubDirs[0],
                      Convert);
      continue;
    }
    TIETIFFEntry Copy = A;
    if (Convert) ConvertEntry(Copy);
    if (It != Dst.Entries.end())
      *It = std::move(Copy);
    else
      Dst.Entries.push_back(std::move(Copy));
  }
  // Tags that Before has and After lacks were removed, so they leave Dst too, duplicates included.
  // Sub-directories handled by the recursion above do this step at their own level.
  for (const TIETIFFEntry& B : Before.Entries)
    if (FindCode(After, B.Code) == nullptr)
      std::erase_if(Dst.Entries, [&](const TIETIFFEntry& D) { return D.Code == B.Code; });
}

// PageIndex selects the page in both Before and After, DstPageIndex the one changed here. Without
// a Before page, all After tags are written; without an After or destination page, nothing
// happens.
void TIETIFFHandler::ApplyChanges(const TIETIFFHandler& Before, const TIETIFFHandler& After, int32_t PageIndex,
                                  int32_t DstPageIndex) {
  TIETIFFDir* D = Page(DstPageIndex);
  const TIETIFFDir* A = After.Page(PageIndex);
  if (D == nullptr || A == nullptr) return;
  static const TIETIFFDir kNone;
  const TIETIFFDir* B = Before.Page(PageIndex);
  // Convert depends on After alone, since entries are copied only from there; Before just serves
  // for comparison.
  ApplyDirChanges(*D, B != nullptr ? *B : kNone, *A, After.fBigEndian != fBigEndian);
}

// Later tags move down by one, so several deletions by index must run from the highest to the
// lowest.
void TIETIFFHandler::DeleteTag(int32_t PageIndex, int32_t TagIndex) {
  if (Entry(PageIndex, TagIndex) == nullptr) return;
  std::vector<TIETIFFEntry>& L = fPages[size_t(PageIndex)].Entries;
  L.erase(L.begin() + TagIndex);
}

void TIETIFFHandler::ChangeTagCode(int32_t PageIndex, int32_t TagIndex, int32_t NewCode) {
  TIETIFFEntry* E = Entry(PageIndex, TagIndex);
  // Both the old and the new code are checked: the content stays as it is, so a plain value must
  // not end up under an offsets or sub-directory code, nor the reverse. A refused change is
  // silent.
  if (E == nullptr || NewCode < 0 || NewCode > 0xFFFF || IsOffsetsTag(E->Code) || IsSubDirTag(E->Code) ||
      IsOffsetsTag(uint16_t(NewCode)) || IsSubDirTag(uint16_t(NewCode)))
    return;
  E->Code = uint16_t(NewCode);
}

// Writes the tag's content, taken from its blocks, its first sub-directory or its plain value, in
// that order of preference. A missing tag creates no file.
void TIETIFFHandler::SaveTagToFile(int32_t PageIndex, int32_t TagIndex, const std::string& FileName) {
  const TIETIFFEntry* E = Entry(PageIndex, TagIndex);
  if (E == nullptr) return;
  std::vector<uint8_t> Out;
  if (!E->Blocks.empty()) {
    for (const auto& B : E->Blocks) Out.insert(Out.end(), B.begin(), B.end());
  } else if (!E->SubDirs.empty()) {
    // The sub-directory as a TIFF of one page, without the 8-byte header:
    // count, entries, data, then a 0 link (offsets count from the file's
    // start as if the header stood before it).
    TIETIFFHandler One;
    // The sub-directory's values are in this handler's byte order, so the temporary handler must
    // use the same one to write them correctly.
    One.fBigEndian = fBigEndian;
    One.fPages.push_back(E->SubDirs[0]);
    Out = One.WriteBytes(0);
    Out.erase(Out.begin(), Out.begin() + 8);
  } else {
    // Cuts off the padding: one ttShort writes 2 bytes although Data holds 4.
    Out.assign(E->Data.begin(), E->Data.begin() + ptrdiff_t(std::min<uint64_t>(
                                                     uint64_t(E->Count) * TiffFieldTypeSize(E->Type), E->Data.size())));
  }
  // Opened only once Out is complete, so a failure while building it leaves an existing file
  // alone. A tag without content still produces an empty file.
  TFileStream F(FileName, fmCreate);
  if (!Out.empty()) F.WriteBuffer(Out.data(), int64_t(Out.size()));
}

// ---- pages made from images ----

namespace {

// A JPEG source is switched to JPEG compression inside the TIFF; otherwise the compression already
// set in IO's parameters applies. Saving reports failure through Aborting, which is turned into
// Why here.
bool SaveAsOnePageTiff(TIEImageIO& IO, bool FromJpeg, TMemoryStream& Out, std::string& Why) {
  if (FromJpeg) IO.Params().TIFF_Compression = ioTIFF_JPEG;
  IO.SaveToStreamTIFF(Out);
  if (IO.Aborting()) {
    Why = "TIFF: the page could not be made: " + IO.LastError();
    return false;
  }
  // Saving leaves the position at the end, and the page is read next from the current position.
  Out.SetPosition(0);
  return true;
}

}  // namespace

// Goes by way of a decoded image: the stream is loaded, saved as a TIFF in memory, and that TIFF
// is inserted. Exceptions on the way become a failed result rather than reaching the caller.
bool TIETIFFHandler::InsertPageAsStream(TStream& Stream, int32_t PageIndex) {
  try {
    auto IO = IENewImageIO(nullptr);
    const int64_t Start = Stream.Position();
    if (!IO->LoadFromStream(Stream, 0)) return Fail("TIFF: the image to insert cannot be read: " + IO->LastError());
    // The load moves the position, so the caller's stream is put back where it stood.
    Stream.SetPosition(Start);
    const bool FromJpeg = IO->Params().FileType == ftJPEG;
    TMemoryStream Page;
    std::string Why;
    if (!SaveAsOnePageTiff(*IO, FromJpeg, Page, Why)) return Fail(Why);
    return InsertTIFFStream(Page, PageIndex);
  } catch (const Exception& E) {
    return Fail("TIFF: " + E.Message);
  }
}

bool TIETIFFHandler::InsertPageAsFile(const std::string& FileName, int32_t PageIndex) {
  try {
    TFileStream S(FileName, fmOpenRead | fmShareDenyWrite);
    return InsertPageAsStream(S, PageIndex);
  } catch (const Exception& E) {
    // Mainly reached when the file cannot be opened, since InsertPageAsStream already handles the
    // Exceptions of its own work.
    return Fail(E.Message);
  }
}

bool TIETIFFHandler::InsertPageAsImage(TIEImageIO& IO, int32_t PageIndex) {
  try {
    TMemoryStream Page;
    std::string Why;
    // Passing false leaves the compression in the caller's IO parameters untouched, so the page is
    // saved with the caller's setting.
    if (!SaveAsOnePageTiff(IO, false, Page, Why)) return Fail(Why);
    return InsertTIFFStream(Page, PageIndex);
  } catch (const Exception& E) {
    return Fail("TIFF: " + E.Message);
  }
}
