/*
 * Holds DICOM elements as a list of tags, each with a raw value and child lists of its own, which
 * makes a tree. AddTag and SetTagString build a tag and hand it to InsertTag, which settles its
 * place and what happens to others of the same group and element. The dictionary decides which
 * type SetTagString gives a tag; GetTagString goes by the type stored in the tag. Copying and
 * streaming walk the tree recursively and fill the lists directly, so they keep the order and
 * duplicates they find. Stored values carry one zero byte past DataLen, which is neither counted
 * nor saved.
 */
#include "codecs/special/ieDicomTags.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"

namespace {

// Indexed by the numeric value of TIEDicomTagType, so the order here must match the first 28
// enumerators.
const char* const kTypeNames[28] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS",
                                    "LO", "LT", "OB", "OF", "OW", "PN", "SH", "SL", "SQ", "SS",
                                    "ST", "TM", "UI", "UL", "UN", "UR", "US", "UT"};

// The data dictionary, sorted by (group, element). It holds the elements the
// library itself reads and writes (file meta information, image pixel
// description, VOI and modality LUT, frame timing, patient and study
// identification, sequences and delimiters); the complete standard and
// manufacturer dictionary is added with the DICOM reader and writer.
const TIEDicomDictEntry kDictionary[] = {
    {0x0000, 0x0000, dvUL}, {0x0002, 0x0000, dvUL}, {0x0002, 0x0001, dvOB},
    {0x0002, 0x0002, dvUI}, {0x0002, 0x0003, dvUI}, {0x0002, 0x0010, dvUI},
    {0x0002, 0x0012, dvUI}, {0x0002, 0x0013, dvSH}, {0x0002, 0x0016, dvAE},
    {0x0008, 0x0000, dvUL}, {0x0008, 0x0005, dvCS}, {0x0008, 0x0008, dvCS},
    {0x0008, 0x0016, dvUI}, {0x0008, 0x0018, dvUI}, {0x0008, 0x0020, dvDA},
    {0x0008, 0x0030, dvTM}, {0x0008, 0x0060, dvCS}, {0x0008, 0x0070, dvLO},
    {0x0008, 0x2144, dvIS}, {0x0010, 0x0000, dvUL}, {0x0010, 0x0010, dvPN},
    {0x0010, 0x0020, dvLO}, {0x0010, 0x0030, dvDA}, {0x0010, 0x0040, dvCS},
    {0x0018, 0x0000, dvUL}, {0x0018, 0x0040, dvIS}, {0x0018, 0x1063, dvDS},
    {0x0020, 0x0000, dvUL}, {0x0020, 0x000D, dvUI}, {0x0020, 0x000E, dvUI},
    {0x0020, 0x0013, dvIS}, {0x0028, 0x0000, dvUL}, {0x0028, 0x0002, dvUS},
    {0x0028, 0x0004, dvCS}, {0x0028, 0x0006, dvUS}, {0x0028, 0x0008, dvIS},
    {0x0028, 0x0009, dvAT}, {0x0028, 0x0010, dvUS}, {0x0028, 0x0011, dvUS},
    {0x0028, 0x0030, dvDS}, {0x0028, 0x0100, dvUS}, {0x0028, 0x0101, dvUS},
    {0x0028, 0x0102, dvUS}, {0x0028, 0x0103, dvUS}, {0x0028, 0x0106, dvUSorSS},
    {0x0028, 0x0107, dvUSorSS}, {0x0028, 0x1050, dvDS}, {0x0028, 0x1051, dvDS},
    {0x0028, 0x1052, dvDS}, {0x0028, 0x1053, dvDS}, {0x0028, 0x1101, dvUSorSS},
    {0x0028, 0x1102, dvUSorSS}, {0x0028, 0x1103, dvUSorSS}, {0x0028, 0x1201, dvOW},
    {0x0028, 0x1202, dvOW}, {0x0028, 0x1203, dvOW}, {0x0028, 0x1221, dvOW},
    {0x0028, 0x2110, dvCS}, {0x0028, 0x3006, dvOW}, {0x0028, 0x3110, dvSQ},
    {0x0040, 0xA730, dvSQ}, {0x5200, 0x9229, dvSQ}, {0x7FE0, 0x0010, dvOW},
    {0xFFFA, 0xFFFA, dvSQ}, {0xFFFC, 0xFFFC, dvOB}, {0xFFFE, 0xE000, dvUnknown},
    {0xFFFE, 0xE00D, dvUnknown}, {0xFFFE, 0xE0DD, dvUnknown},
};
constexpr int kDictionaryCount = (int)(sizeof(kDictionary) / sizeof(kDictionary[0]));

// The group decides first and the element only breaks ties: (0008,2144) comes before (0010,0000).
// The dictionary must be sorted by this same order for its binary search to work.
bool TagLess(uint16_t g1, uint16_t e1, uint16_t g2, uint16_t e2) {
  return g1 < g2 || (g1 == g2 && e1 < e2);
}

std::string Hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", (unsigned)v);
  return b;
}

// Fixed-point text with six decimals for values of up to 18 integer digits;
// larger values in scientific form with 18 significant digits, so the text
// always fits and is never cut.
const char* FixedText(double v, char* buf, size_t size) {
  // NaN fails every comparison, so it is let through by name to the fixed form; an infinity takes
  // the scientific branch. Below 1e18 the text needs at most a sign, 18 digits, the point and six
  // decimals, 26 characters, well within the caller's 64.
  if (std::fabs(v) < 1e18 || std::isnan(v))
    std::snprintf(buf, size, "%.6f", v);
  else
    std::snprintf(buf, size, "%.17E", v);
  return buf;
}

// Nested sequences deeper than this are refused when loading a stream.
constexpr int kMaxNesting = 64;

[[noreturn]] void BadStream() { throw EIEException("Invalid DICOM tag list in parameter stream"); }

// Bytes left in the stream. ReadList holds counts and lengths against this before it allocates for
// them.
int64_t Remaining(TStream& s) { return s.Size() - s.Position(); }

}  // namespace

// ---- value representations -------------------------------------------------------

std::string DicomTagTypeToName(TIEDicomTagType Value) {
  if ((int)Value < 28) return kTypeNames[(int)Value];
  if (Value == dvUSorSS) return "SS";
  return "??";
}

// The match is exact, case included, and anything else gives dvUnknown. The combined type dvUSorSS
// has no entry in the name table, so no name leads back to it.
TIEDicomTagType DicomTagTypeFromName(const std::string& Name) {
  for (int i = 0; i < 28; ++i)
    if (Name == kTypeNames[i]) return (TIEDicomTagType)i;
  return dvUnknown;
}

bool DicomIsTextType(TIEDicomTagType v) {
  switch (v) {
    case dvAE: case dvAS: case dvCS: case dvDA: case dvDS: case dvDT: case dvIS: case dvLO:
    case dvLT: case dvPN: case dvSH: case dvST: case dvTM: case dvUI: case dvUT:
      return true;
    default:
      return false;
  }
}

bool DicomIsNumericType(TIEDicomTagType v) {
  switch (v) {
    case dvFD: case dvFL: case dvSL: case dvSS: case dvUL: case dvUS: case dvUSorSS:
      return true;
    default:
      return false;
  }
}

bool DicomIsLongFormType(TIEDicomTagType v) {
  switch (v) {
    case dvOB: case dvOF: case dvOW: case dvSQ: case dvUN: case dvUT:
      return true;
    default:
      return false;
  }
}

int DicomElementSize(TIEDicomTagType v) {
  switch (v) {
    case dvSS: case dvUS: return 2;
    case dvFL: case dvSL: case dvUL: return 4;
    case dvFD: return 8;
    default: return 1;
  }
}

// Binary search, so a new dictionary entry has to go in at its sorted place or it and its
// neighbours may not be found. The result points into the static table and is not to be freed;
// nullptr means the tag is not listed.
const TIEDicomDictEntry* DicomDictionaryLookup(uint16_t Group, uint16_t Element) {
  int lo = 0, hi = kDictionaryCount - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const TIEDicomDictEntry& e = kDictionary[mid];
    if (e.Group == Group && e.Element == Element) return &e;
    if (TagLess(e.Group, e.Element, Group, Element))
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

// ---- TIEDicomTags ---------------------------------------------------------------------

int TIEDicomTags::InsertTag(std::unique_ptr<TIEDicomTag> Tag, bool Replace) {
  const uint16_t g = Tag->Group, e = Tag->Element;
  TIEDicomTag* r = Tag.get();
  // An unsorted list keeps p at the end and appends. A sorted one stops at the first tag not below
  // the new one: with (0008,0060), (0010,0010), (0028,0010) in the list, (0010,0020) stops at
  // index 2 and goes in before (0028,0010).
  size_t p = fTags.size();
  if (fSorted) {
    for (size_t i = 0; i < fTags.size(); ++i) {
      const TIEDicomTag& t = *fTags[i];
      if ((t.Group == g && t.Element >= e) || t.Group > g) {
        p = i;
        break;
      }
    }
  }
  // This test must come first, because the next branch reads fTags[p].
  if (p == fTags.size()) {
    fTags.push_back(std::move(Tag));
  } else if (fTags[p]->Group == g && fTags[p]->Element == e) {
    // Replacing destroys the old tag in its slot. Otherwise the new tag goes directly behind the
    // first one with its number, so IndexOf still finds the earlier tag.
    if (Replace)
      fTags[p] = std::move(Tag);
    else
      fTags.insert(fTags.begin() + (ptrdiff_t)p + 1, std::move(Tag));
  } else {
    fTags.insert(fTags.begin() + (ptrdiff_t)p, std::move(Tag));
  }
  // Removes the remaining tags of the same number. In an unsorted list this is the whole
  // replacement: the old tag goes and the new one stays at the end, not at the old position.
  if (Replace) {
    fTags.erase(std::remove_if(fTags.begin(), fTags.end(),
                               [&](const std::unique_ptr<TIEDicomTag>& t) {
                                 // Tag has been moved from by now; r still points at the same
                                 // object, since moving a unique_ptr does not move what it owns.
                                 return t.get() != r && t->Group == g && t->Element == e;
                               }),
                fTags.end());
  }
  // The erase may have shifted the new tag, so its index is looked up again instead of taken from
  // p.
  for (size_t i = 0; i < fTags.size(); ++i)
    if (fTags[i].get() == r) return (int)i;
  return -1;
}

int TIEDicomTags::AddTag(uint16_t Group, uint16_t Element, TIEDicomTagType DataType,
                         const void* Data, int32_t DataLen,
                         std::vector<std::unique_ptr<TIEDicomTags>> Children) {
  auto t = std::make_unique<TIEDicomTag>();
  t->Group = Group;
  t->Element = Element;
  t->DataType = DataType;
  // A null pointer or a negative length leaves the tag without a value. The bytes are copied as
  // given, with no padding to even length and no check against the dictionary.
  if (Data != nullptr && DataLen >= 0) {
    const uint8_t* p = static_cast<const uint8_t*>(Data);
    t->Data.assign(p, p + DataLen);
    t->Data.push_back(0);
    t->DataLen = DataLen;
  }
  t->Children = std::move(Children);
  return InsertTag(std::move(t), false);
}

int TIEDicomTags::IndexOf(uint16_t Group, uint16_t Element) const {
  for (size_t i = 0; i < fTags.size(); ++i)
    if (fTags[i]->Group == Group && fTags[i]->Element == Element) return (int)i;
  return -1;
}

PIEDicomTag TIEDicomTags::GetTag(int Index) {
  if (Index < 0 || Index >= Count()) return nullptr;
  return fTags[(size_t)Index].get();
}

const TIEDicomTag* TIEDicomTags::GetTag(int Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return fTags[(size_t)Index].get();
}

// Gives the value as text. A number shows only its first value, so a US element of four bytes
// gives the first two; a value too short for its type gives an empty string, as does a bad index.
std::string TIEDicomTags::GetTagString(int Index) const {
  const TIEDicomTag* t = GetTag(Index);
  if (t == nullptr || !t->HasValue() || t->DataLen <= 0) return "";
  const uint8_t* d = t->Data.data();
  const int32_t n = t->DataLen;
  char buf[64];
  switch (t->DataType) {
    case dvAT:
    case dvSL:
    case dvUL:
      if (n < 4) return "";
      return std::to_string((int32_t)IEGetLE32(d));
    case dvFD: {
      if (n < 8) return "";
      double v;
      std::memcpy(&v, d, 8);
      return FixedText(v, buf, sizeof buf);
    }
    case dvFL: {
      if (n < 4) return "";
      float v;
      std::memcpy(&v, d, 4);
      return FixedText(v, buf, sizeof buf);
    }
    case dvSS:
      // The cast keeps the sign: the bytes FF FF read as -1 here, but as 65535 under dvUS.
      if (n < 2) return "";
      return std::to_string((int16_t)IEGetLE16(d));
    case dvUS:
    case dvUSorSS:  // taken as unsigned: implicit-VR files mostly carry US here
      if (n < 2) return "";
      return std::to_string(IEGetLE16(d));
    default: {
      // Text ends at the first zero byte, which drops the zero padding of a UI value. Padding
      // spaces stay in the result.
      const uint8_t* z = static_cast<const uint8_t*>(std::memchr(d, 0, (size_t)n));
      return std::string(reinterpret_cast<const char*>(d), z ? (size_t)(z - d) : (size_t)n);
    }
  }
}

void TIEDicomTags::SetTagString(uint16_t Group, uint16_t Element, const std::string& Value,
                                bool ReplaceIfExist) {
  const TIEDicomDictEntry* de = DicomDictionaryLookup(Group, Element);
  // A tag the dictionary does not list is taken as CS and so accepts text; a listed one must have
  // a text type, or the call throws before the list is touched.
  TIEDicomTagType type = de ? de->VR : dvCS;
  if (!DicomIsTextType(type))
    throw EIEException("Tag " + Hex4(Group) + "," + Hex4(Element) + " cannot be a string");
  std::string v = Value;
  const char pad = type == dvUI ? '\0' : ' ';
  // DICOM values have even length, and UI is padded with a zero where other text takes a space.
  // "ABC" becomes "ABC " with DataLen 4 and five bytes in Data; an empty value becomes two padding
  // characters.
  if (v.empty()) v.assign(2, pad);
  if (v.size() % 2 != 0) v.push_back(pad);
  // Leaves room for the terminating zero, so DataLen and the stored size both fit in an int32_t.
  if (v.size() > (size_t)INT32_MAX - 1) throw EIEException("Tag value too long");
  auto t = std::make_unique<TIEDicomTag>();
  t->Group = Group;
  t->Element = Element;
  t->DataType = type;
  t->Data.assign(v.begin(), v.end());
  t->Data.push_back(0);
  t->DataLen = (int32_t)v.size();
  InsertTag(std::move(t), ReplaceIfExist);
}

void TIEDicomTags::DeleteTag(int Index) {
  if (Index < 0 || Index >= Count()) return;
  fTags.erase(fTags.begin() + Index);
}

// A deep copy: each child list is built anew through Assign, which calls back here for its tags,
// so the copy shares nothing with Source.
std::unique_ptr<TIEDicomTag> TIEDicomTags::CopyTag(const TIEDicomTag& Source) {
  auto t = std::make_unique<TIEDicomTag>();
  t->Group = Source.Group;
  t->Element = Source.Element;
  t->DataType = Source.DataType;
  t->Data = Source.Data;
  t->DataLen = Source.DataLen;
  for (const auto& c : Source.Children) {
    auto list = std::make_unique<TIEDicomTags>();
    list->Assign(*c);
    t->Children.push_back(std::move(list));
  }
  return t;
}

void TIEDicomTags::Assign(const TIEDicomTags& Source) {
  // Without this, assigning a list to itself would clear the tags it is about to copy.
  if (&Source == this) return;
  Clear();
  fTags.reserve(Source.fTags.size());
  for (const auto& t : Source.fTags) fTags.push_back(CopyTag(*t));
}

// Writes a version byte and a tag count, then for each tag a 32-byte record, the value, a child
// count and the child lists in this same format. An empty list takes 5 bytes; one tag with a
// two-byte value and no children adds 32 + 2 + 4 = 38.
void TIEDicomTags::SaveToStream(TStream& Stream) const {
  const uint8_t version = 3;
  Stream.WriteBuffer(&version, 1);
  uint8_t n[4];
  IEPutLE32(n, (uint32_t)fTags.size());
  Stream.WriteBuffer(n, 4);
  for (const auto& t : fTags) {
    uint8_t rec[32] = {};
    IEPutLE16(rec, t->Group);
    IEPutLE16(rec + 2, t->Element);
    // The enumerator's number goes into the stream, so renumbering TIEDicomTagType would change
    // the meaning of data already saved.
    rec[4] = (uint8_t)t->DataType;
    // A missing value and one of length zero are written alike and cannot be told apart after
    // loading.
    const int32_t len = t->HasValue() ? t->DataLen : 0;
    IEPutLE32(rec + 16, (uint32_t)len);
    Stream.WriteBuffer(rec, 32);
    if (len > 0) Stream.WriteBuffer(t->Data.data(), len);
    IEPutLE32(n, (uint32_t)t->Children.size());
    Stream.WriteBuffer(n, 4);
    for (const auto& c : t->Children) c->SaveToStream(Stream);
  }
}

void TIEDicomTags::ReadList(TStream& Stream, int Depth,
                            std::vector<std::unique_ptr<TIEDicomTag>>& Out) {
  if (Depth > kMaxNesting) BadStream();
  uint8_t version = 0;
  if (Stream.Read(&version, 1) != 1) BadStream();
  // Version 0 stands for an empty list and has no count after it.
  if (version == 0) return;
  uint8_t b[32];
  if (Stream.Read(b, 4) != 4) BadStream();
  const int32_t count = (int32_t)IEGetLE32(b);
  if (count <= 0) return;
  // Each tag takes at least its 32-byte record, so a count the rest of the stream cannot hold is
  // refused before the loop. With 100 bytes left, at most 3 tags pass.
  if ((int64_t)count > Remaining(Stream) / 32) BadStream();
  for (int32_t i = 0; i < count; ++i) {
    if (Stream.Read(b, 32) != 32) BadStream();
    auto t = std::make_unique<TIEDicomTag>();
    t->Group = IEGetLE16(b);
    t->Element = IEGetLE16(b + 2);
    // Type numbers beyond dvUnknown are read as dvUnknown, so the cast does not yield a value past
    // it.
    t->DataType = b[4] <= (uint8_t)dvUnknown ? (TIEDicomTagType)b[4] : dvUnknown;
    const int32_t len = (int32_t)IEGetLE32(b + 16);
    if (len > 0) {
      if ((int64_t)len > Remaining(Stream)) BadStream();
      t->Data.resize((size_t)len + 1);
      if (Stream.Read(t->Data.data(), len) != len) BadStream();
      t->Data[(size_t)len] = 0;
      t->DataLen = len;
    }
    // The child count depends on the version: version 1 has none, version 2 a single byte, version
    // 3 and up four bytes.
    int64_t children = 0;
    if (version == 2) {
      uint8_t c;
      if (Stream.Read(&c, 1) != 1) BadStream();
      children = c;
    } else if (version >= 3) {
      if (Stream.Read(b, 4) != 4) BadStream();
      children = (int32_t)IEGetLE32(b);
    }
    // A child list takes at least its version byte, so there cannot be more lists than bytes left.
    if (children < 0 || children > Remaining(Stream)) BadStream();
    for (int64_t k = 0; k < children; ++k) {
      auto list = std::make_unique<TIEDicomTags>();
      // Each child list reads its own version byte, and the depth passed down bounds the recursion
      // on nested input.
      ReadList(Stream, Depth + 1, list->fTags);
      t->Children.push_back(std::move(list));
    }
    Out.push_back(std::move(t));
  }
}

void TIEDicomTags::LoadFromStream(TStream& Stream) {
  // Reading goes into a local list first, so a stream that fails halfway throws with this list
  // unchanged. The tags read are then appended to those already present, in stream order and
  // without InsertTag.
  std::vector<std::unique_ptr<TIEDicomTag>> read;
  ReadList(Stream, 0, read);
  for (auto& t : read) fTags.push_back(std::move(t));
}
