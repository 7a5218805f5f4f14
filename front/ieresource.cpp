/*
 * Turns the resource section of a Windows module into index-based and text-based lookups, and
 * resolves icon and cursor groups to the single images they refer to. The constructor copies the
 * section's type and name identifiers into parallel lists, so one pair of type and name indexes
 * addresses both the texts and the section's own records. Lookups by text first become indexes,
 * and a failed search gives -1, which the bounds checks further down turn into a null buffer.
 * Group queries decode the group's bytes afresh on every call, then find the single image through
 * its identifier text.
 */
#include "front/ieresource.h"

#include <algorithm>
#include <utility>

#include "record/ielimits.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/sysutils.h"

namespace {

// The standard numbered types that have a friendly name.
struct TFriendlyType {
  uint16_t Number;
  const char* Name;
};
// Numbers without a row here, such as 13 or 15, fall back to their identifier text in
// GetFriendlyTypes.
constexpr TFriendlyType kFriendlyTypes[] = {
    {1, "Cursor"},        {2, "Bitmap"},       {3, "Icon"},         {4, "Menu"},        {5, "Dialog"},
    {6, "String"},        {7, "FontDir"},      {8, "Font"},         {9, "Accelerator"}, {10, "RCData"},
    {11, "MessageTable"}, {12, "GroupCursor"}, {14, "GroupIcon"},   {16, "Version"},    {17, "DlgInclude"},
    {19, "PlugPlay"},     {20, "VXD"},         {21, "AniCursor"},   {22, "AniIcon"},    {23, "HTML"},
    {24, "Manifest"},
};

constexpr uint16_t kTypeCursor = 1, kTypeIcon = 3, kTypeGroupCursor = 12, kTypeGroupIcon = 14;

// Group resources: a header (reserved 0, kind 1 for icons or 2 for
// cursors, entry count), then one entry per single icon or cursor.
constexpr size_t kGroupHeaderSize = 6;
// Both layouts fill 14 bytes: an icon entry is 1+1+1+1+2+2+4+2, a cursor entry 2+2+2+2+4+2.
constexpr size_t kGroupEntrySize = 14;
constexpr uint16_t kGroupKindIcon = 1, kGroupKindCursor = 2;
// The icon entry's size bytes store 256 as 0.
constexpr int kIconSideOfZero = 256;

// GetGroupFrameName builds the same prefix and number for a frame's identifier; the two forms must
// stay equal, or frames no longer match their single icons and cursors.
std::string IdText(const TPEResourceId& Id) {
  return Id.Named ? Id.Name : kIEIntResourcePrefix + std::to_string(Id.Number);
}

// The group kind a type's resources must declare: icon groups 1, cursor
// groups 2, other types 0.
uint16_t GroupKindOf(int TypeNumber) {
  if (TypeNumber == kTypeGroupIcon) return kGroupKindIcon;
  if (TypeNumber == kTypeGroupCursor) return kGroupKindCursor;
  return 0;
}

}  // namespace

// One entry of a group, as its kind stores it.
struct TIEResourceExtractor::TGroupEntry {
  // Sizes are stored after decoding: an icon's zero is already 256 and a cursor's height already
  // halved.
  int Width = 0;
  int Height = 0;
  int Depth = 0;
  uint16_t Id = 0;
};

TIEResourceExtractor::TIEResourceExtractor(const std::string& Filename)
    : TIEResourceExtractor(TPEResourceSection::FromFile(Filename, IELimits())) {}

// The three lists get one element per section type, in section order. TypeAt and ResourceAt rely
// on this when one index serves both the section and the lists.
TIEResourceExtractor::TIEResourceExtractor(TPEResourceSection Section) : fSection(std::move(Section)) {
  for (const TPEResourceType& T : fSection.Types()) {
    fTypes.push_back(IdText(T.Id));
    std::vector<std::string> Names;
    std::unordered_map<std::string, int> Index;
    for (const TPEResource& R : T.Names) {
      Names.push_back(IdText(R.Id));
      // emplace leaves an existing key alone, so of names that are equal in capitals the first
      // index stays. The position is the new size less one: the third name gets index 2.
      Index.emplace(UpperCase(Names.back()), int(Names.size()) - 1);
    }
    fNames.push_back(std::move(Names));
    fNameIndex.push_back(std::move(Index));
  }
}

// ---- Types and names ----

const TPEResourceType* TIEResourceExtractor::TypeAt(int TypeIndex) const {
  if (TypeIndex < 0 || TypeIndex >= TypesCount()) return nullptr;
  return &fSection.Types()[size_t(TypeIndex)];
}

const TPEResource* TIEResourceExtractor::ResourceAt(int TypeIndex, int NameIndex) const {
  const TPEResourceType* T = TypeAt(TypeIndex);
  if (T == nullptr || NameIndex < 0 || size_t(NameIndex) >= T->Names.size()) return nullptr;
  return &T->Names[size_t(NameIndex)];
}

// The type's number; -1 for a named type or an index out of range.
int TIEResourceExtractor::TypeNumber(int TypeIndex) const {
  const TPEResourceType* T = TypeAt(TypeIndex);
  // Since -1 equals no 16-bit number, callers can compare the result with type constants without a
  // separate range check.
  return T == nullptr || T->Id.Named ? -1 : T->Id.Number;
}

int TIEResourceExtractor::IndexOfNumberedType(uint16_t Number) const {
  for (int i = 0; i < TypesCount(); ++i)
    if (TypeNumber(i) == Number) return i;
  return -1;
}

std::string TIEResourceExtractor::GetTypes(int TypeIndex) const {
  return TypeAt(TypeIndex) != nullptr ? fTypes[size_t(TypeIndex)] : std::string();
}

std::string TIEResourceExtractor::GetFriendlyTypes(int TypeIndex) const {
  const int Number = TypeNumber(TypeIndex);
  for (const TFriendlyType& F : kFriendlyTypes)
    if (F.Number == Number) return F.Name;
  return GetTypes(TypeIndex);
}

int TIEResourceExtractor::GetNamesCount(int TypeIndex) const {
  const TPEResourceType* T = TypeAt(TypeIndex);
  return T != nullptr ? int(T->Names.size()) : 0;
}

std::string TIEResourceExtractor::GetNames(int TypeIndex, int NameIndex) const {
  return ResourceAt(TypeIndex, NameIndex) != nullptr ? fNames[size_t(TypeIndex)][size_t(NameIndex)] : std::string();
}

int TIEResourceExtractor::IndexOfType(const std::string& TypeName) const {
  // Identifier texts are tried for all types before any friendly name, so a type actually named
  // "Icon" wins over numbered type 3. The second pass compares exactly: "icon" does not find type
  // 3 by its friendly name.
  for (int i = 0; i < TypesCount(); ++i)
    if (SameText(fTypes[size_t(i)], TypeName)) return i;
  for (int i = 0; i < TypesCount(); ++i)
    if (GetFriendlyTypes(i) == TypeName) return i;
  return -1;
}

int TIEResourceExtractor::IndexOfName(int TypeIndex, const std::string& NameStr) const {
  // Also takes the -1 of a failed type search, which would otherwise index fNameIndex out of
  // range.
  if (TypeAt(TypeIndex) == nullptr) return -1;
  const auto& Index = fNameIndex[size_t(TypeIndex)];
  const auto Found = Index.find(UpperCase(NameStr));
  return Found != Index.end() ? Found->second : -1;
}

// ---- Buffers ----

const uint8_t* TIEResourceExtractor::GetBuffer(int TypeIndex, int NameIndex, int32_t& BufferLength) const {
  // Set before the lookup, so a null result comes with length 0.
  BufferLength = 0;
  const TPEResource* R = ResourceAt(TypeIndex, NameIndex);
  const uint8_t* Data = R != nullptr ? fSection.Data(*R) : nullptr;
  if (Data != nullptr) BufferLength = int32_t(R->Size);
  return Data;
}

const uint8_t* TIEResourceExtractor::GetBuffer(const std::string& TypeStr, const std::string& NameStr,
                                               int32_t& BufferLength) const {
  const int TypeIndex = IndexOfType(TypeStr);
  return GetBuffer(TypeIndex, IndexOfName(TypeIndex, NameStr), BufferLength);
}

const uint8_t* TIEResourceExtractor::GetBuffer(const TIEResourceBookmark& ResourceBookmark,
                                               int32_t& BufferLength) const {
  const TIEResourceBookmark& B = ResourceBookmark;
  if (B.m_FrameIndex < 0) return GetBuffer(B.m_TypeIndex, B.m_NameIndex, BufferLength);
  return GetFrameBuffer(B.m_TypeIndex, B.m_NameIndex, B.m_FrameIndex, BufferLength);
}

TIEResourceBookmark* TIEResourceExtractor::GetResourceBookmark(int TypeIndex, int NameIndex, int FrameIndex) {
  auto B = std::make_unique<TIEResourceBookmark>();
  B->m_TypeIndex = TypeIndex;
  B->m_NameIndex = NameIndex;
  B->m_FrameIndex = FrameIndex;
  // The list holds pointers, so a bookmark's address survives the list's growth. The indexes are
  // stored unchecked; GetBuffer checks them when the bookmark is used.
  fBookmarks.push_back(std::move(B));
  return fBookmarks.back().get();
}

// ---- Groups ----

bool TIEResourceExtractor::GetIsGroup(int TypeIndex) const { return GroupKindOf(TypeNumber(TypeIndex)) != 0; }

bool TIEResourceExtractor::GetIsGrouped(int TypeIndex) const {
  const int Number = TypeNumber(TypeIndex);
  return Number == kTypeIcon || Number == kTypeCursor;
}

int TIEResourceExtractor::GetGroupCountFrames(int TypeIndex, int NameIndex) const {
  const uint16_t Kind = GroupKindOf(TypeNumber(TypeIndex));
  int32_t Length = 0;
  const uint8_t* Data = GetBuffer(TypeIndex, NameIndex, Length);
  if (Kind == 0 || Data == nullptr || size_t(Length) < kGroupHeaderSize) return 0;
  TIEByteReader R(Data, size_t(Length));
  // The declarators are evaluated left to right, so each read takes the next two bytes of the
  // header.
  const uint16_t Reserved = R.U16LE(), DeclaredKind = R.U16LE(), Count = R.U16LE();
  if (Reserved != 0 || DeclaredKind != Kind) return 0;
  // A declared count beyond the data is cut to the whole entries present: 40 bytes with a count of
  // 5 give (40 - 6) / 14 = 2.
  return int(std::min<size_t>(Count, (size_t(Length) - kGroupHeaderSize) / kGroupEntrySize));
}

bool TIEResourceExtractor::GroupEntry(int TypeIndex, int NameIndex, int FrameIndex, TGroupEntry& Entry) const {
  // This check also rules out other types, missing data and short headers, so below it Data is not
  // null and the whole entry lies inside the buffer.
  if (FrameIndex < 0 || FrameIndex >= GetGroupCountFrames(TypeIndex, NameIndex)) return false;
  int32_t Length = 0;
  const uint8_t* Data = GetBuffer(TypeIndex, NameIndex, Length);
  TIEByteReader R(Data, size_t(Length));
  // Frame 2 starts at 6 + 2 * 14 = 34.
  R.Seek(kGroupHeaderSize + size_t(FrameIndex) * kGroupEntrySize);
  if (GroupKindOf(TypeNumber(TypeIndex)) == kGroupKindIcon) {
    const uint8_t Width = R.U8(), Height = R.U8();
    Entry.Width = Width != 0 ? Width : kIconSideOfZero;
    Entry.Height = Height != 0 ? Height : kIconSideOfZero;
    R.Skip(4);  // colour count, reserved, planes
  } else {
    Entry.Width = R.U16LE();
    // A stored height of 64 means a cursor 32 high.
    Entry.Height = R.U16LE() / 2;
    R.Skip(2);  // planes
  }
  Entry.Depth = R.U16LE();
  R.Skip(4);  // bytes in the resource
  Entry.Id = R.U16LE();
  return R.Ok();
}

int TIEResourceExtractor::GetGroupFrameWidth(int TypeIndex, int NameIndex, int FrameIndex) const {
  TGroupEntry E;
  return GroupEntry(TypeIndex, NameIndex, FrameIndex, E) ? E.Width : 0;
}

int TIEResourceExtractor::GetGroupFrameHeight(int TypeIndex, int NameIndex, int FrameIndex) const {
  TGroupEntry E;
  return GroupEntry(TypeIndex, NameIndex, FrameIndex, E) ? E.Height : 0;
}

int TIEResourceExtractor::GetGroupFrameDepth(int TypeIndex, int NameIndex, int FrameIndex) const {
  TGroupEntry E;
  return GroupEntry(TypeIndex, NameIndex, FrameIndex, E) ? E.Depth : 0;
}

std::string TIEResourceExtractor::GetGroupFrameName(int TypeIndex, int NameIndex, int FrameIndex) const {
  TGroupEntry E;
  return GroupEntry(TypeIndex, NameIndex, FrameIndex, E) ? kIEIntResourcePrefix + std::to_string(E.Id)
                                                         : std::string();
}

const uint8_t* TIEResourceExtractor::GetFrameBuffer(int TypeIndex, int NameIndex, int FrameIndex,
                                                    int32_t& BufferLength) const {
  BufferLength = 0;
  const std::string Name = GetGroupFrameName(TypeIndex, NameIndex, FrameIndex);
  if (Name.empty()) return nullptr;
  // A name that is not empty proves the type is a group, so whatever is not an icon group is a
  // cursor group.
  const bool Icon = GroupKindOf(TypeNumber(TypeIndex)) == kGroupKindIcon;
  // Without such a single type this is -1, which passes through IndexOfName and GetBuffer to a
  // null result.
  const int SingleType = IndexOfNumberedType(Icon ? kTypeIcon : kTypeCursor);
  return GetBuffer(SingleType, IndexOfName(SingleType, Name), BufferLength);
}

void TIEResourceExtractor::GetGroupAndFrame(int TypeIndex, int NameIndex, int& GroupTypeIndex, int& GroupIndex,
                                            int& GroupFrameIndex) const {
  const int Number = TypeNumber(TypeIndex);
  if (!GetIsGrouped(TypeIndex)) return;
  GroupTypeIndex = IndexOfNumberedType(Number == kTypeIcon ? kTypeGroupIcon : kTypeGroupCursor);
  const std::string Name = GetNames(TypeIndex, NameIndex);
  // When the module has no matching group type, GroupTypeIndex is -1 and the count 0, so both
  // other outputs end at 0.
  const int Groups = GetNamesCount(GroupTypeIndex);
  GroupFrameIndex = 0;
  // The outputs themselves are the loop counters, so returning at a match leaves them on the group
  // and entry found.
  for (GroupIndex = 0; GroupIndex < Groups; ++GroupIndex) {
    const int Frames = GetGroupCountFrames(GroupTypeIndex, GroupIndex);
    for (GroupFrameIndex = 0; GroupFrameIndex < Frames; ++GroupFrameIndex)
      if (GetGroupFrameName(GroupTypeIndex, GroupIndex, GroupFrameIndex) == Name) return;
  }
}

bool IEExtractModuleResource(const std::string& ModulePath, const std::string& Type, const std::string& Name,
                             std::vector<uint8_t>& Data, std::string& Reason) {
  TIEResourceExtractor Extractor(ModulePath);
  Reason = Extractor.Reason();
  int32_t Length = 0;
  const uint8_t* Bytes = Extractor.GetBuffer(Type, Name, Length);
  if (Bytes == nullptr) return false;
  // The bytes belong to the local extractor and must be copied before it is destroyed on return.
  // On failure Data keeps its former content.
  Data.assign(Bytes, Bytes + Length);
  return true;
}
