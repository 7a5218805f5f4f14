// TIEDicomTags: the data elements of one DICOM data set, a list of tag
// records, each with its value bytes and, for a sequence, one nested list per
// item. Each TIOParams owns one as DICOM_Tags (made on first use).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/rtlstreams.h"

// Value representation (stored as one byte).
enum TIEDicomTagType : uint8_t {
  dvAE, dvAS, dvAT, dvCS, dvDA, dvDS, dvDT, dvFD, dvFL, dvIS, dvLO, dvLT, dvOB, dvOF, dvOW,
  dvPN, dvSH, dvSL, dvSQ, dvSS, dvST, dvTM, dvUI, dvUL, dvUN, dvUR, dvUS, dvUT, dvUSorSS,
  dvUnknown
};

std::string DicomTagTypeToName(TIEDicomTagType Value);
TIEDicomTagType DicomTagTypeFromName(const std::string& Name);
bool DicomIsTextType(TIEDicomTagType Value);
bool DicomIsNumericType(TIEDicomTagType Value);
bool DicomIsLongFormType(TIEDicomTagType Value);
int DicomElementSize(TIEDicomTagType Value);
// Reverses the byte order of each value item of a value of the type (the
// tag list keeps little-endian values; big-endian data sets store the other
// order). Types without multi-byte items are left alone.
void DicomSwapValue(TIEDicomTagType Type, uint8_t* Data, int64_t Length);
// The text without leading and trailing blanks and control characters.
std::string DicomTrim(const std::string& Text);

// One entry of the data dictionary.
struct TIEDicomDictEntry {
  uint16_t Group;
  uint16_t Element;
  TIEDicomTagType VR;
};
// The entry for the tag, or null when the dictionary does not know it.
const TIEDicomDictEntry* DicomDictionaryLookup(uint16_t Group, uint16_t Element);

class TIEDicomTags;

// One data element.
struct TIEDicomTag {
  uint16_t Group = 0;
  uint16_t Element = 0;
  TIEDicomTagType DataType = dvUnknown;
  // The value bytes followed by one zero byte, or empty when the record has
  // no value.
  std::vector<uint8_t> Data;
  int32_t DataLen = 0;
  // One nested list per sequence item; empty when none.
  std::vector<std::unique_ptr<TIEDicomTags>> Children;

  bool HasValue() const { return !Data.empty(); }
};
using PIEDicomTag = TIEDicomTag*;

class TIEDicomTags {
public:
  TIEDicomTags() = default;
  ~TIEDicomTags() = default;
  TIEDicomTags(const TIEDicomTags&) = delete;
  TIEDicomTags& operator=(const TIEDicomTags&) = delete;

  void Clear() { fTags.clear(); }
  int Count() const { return (int)fTags.size(); }

  // While sorted (the default) records are kept in ascending (group,
  // element) order; an unsorted list keeps insertion order.
  bool Sorted() const { return fSorted; }
  void SetSorted(bool Value) { fSorted = Value; }

  // Adds a record (duplicates kept) with DataLen bytes of Data (no value
  // when DataLen is negative or Data is null) and the given nested lists;
  // returns its index.
  int AddTag(uint16_t Group, uint16_t Element, TIEDicomTagType DataType, const void* Data,
             int32_t DataLen, std::vector<std::unique_ptr<TIEDicomTags>> Children = {});
  int IndexOf(uint16_t Group, uint16_t Element) const;
  PIEDicomTag GetTag(int Index);
  const TIEDicomTag* GetTag(int Index) const;
  PIEDicomTag GetTag(uint16_t Group, uint16_t Element) { return GetTag(IndexOf(Group, Element)); }
  const TIEDicomTag* GetTag(uint16_t Group, uint16_t Element) const {
    return GetTag(IndexOf(Group, Element));
  }

  // The value as 8-bit text; empty when absent or without value.
  std::string GetTagString(int Index) const;
  std::string GetTagString(uint16_t Group, uint16_t Element) const {
    return GetTagString(IndexOf(Group, Element));
  }
  // Adds or (with ReplaceIfExist) replaces the tag with Value padded to an
  // even, non-zero length (UI with zero bytes, others with spaces). The type
  // comes from the dictionary (CS when unknown); a type that is not a text
  // type raises EIEException "Tag %s,%s cannot be a string".
  void SetTagString(uint16_t Group, uint16_t Element, const std::string& Value, bool ReplaceIfExist);

  // The record's nested lists (one per sequence item), or null when the tag
  // is absent or has none.
  std::vector<std::unique_ptr<TIEDicomTags>>* GetTagChildren(int Index);
  std::vector<std::unique_ptr<TIEDicomTags>>* GetTagChildren(uint16_t Group, uint16_t Element) {
    return GetTagChildren(IndexOf(Group, Element));
  }
  // The first value of an FD, FL, SL, SS, UL or US record; Default for an
  // absent tag, a record without value and every other type.
  double GetTagNumeric(int Index, double Default) const;
  double GetTagNumeric(uint16_t Group, uint16_t Element, double Default) const {
    return GetTagNumeric(IndexOf(Group, Element), Default);
  }
  // Stores Value in the dictionary's numeric type (FD when the tag is
  // unknown; US or SS by the sign for a US-or-SS tag), truncated toward zero
  // for the integer types. Any other type raises EIEException "Tag %s,%s
  // cannot be a number".
  void SetTagNumeric(uint16_t Group, uint16_t Element, double Value, bool ReplaceIfExist);
  // Stores Length bytes as OB, padded to even with one zero byte. A
  // dictionary type other than OB raises "Tag %s,%s cannot be a byte string".
  void SetTagByteBuffer(uint16_t Group, uint16_t Element, const void* Buffer, int32_t Length,
                        bool ReplaceIfExist);

  void DeleteTag(int Index);
  // Removes the first instance, or every instance with DeleteAllInstances.
  void DeleteTag(uint16_t Group, uint16_t Element, bool DeleteAllInstances);
  // Removes every top-level record of the group.
  void DeleteGroup(uint16_t Group);
  // A deep copy of the source's record replaces every instance of that tag
  // here; a source record without value removes the tag here; a source
  // without the tag leaves this list unchanged.
  void CopyTag(const TIEDicomTags& SourceTags, int Index);
  void CopyTag(const TIEDicomTags& SourceTags, uint16_t Group, uint16_t Element) {
    CopyTag(SourceTags, SourceTags.IndexOf(Group, Element));
  }
  // Depth-first search in pre-order from StartFrom (this list when null):
  // the list holding the first record with the tag, with Index its position
  // there; null and Index -1 when there is none.
  TIEDicomTags* FindNestedTag(uint16_t Group, uint16_t Element, int& Index,
                              TIEDicomTags* StartFrom = nullptr);
  // Numeric dictionary types become 0, text types AnonymizeStr, any other
  // type removes the first instance; nothing when the tag is absent here or
  // unknown to the dictionary.
  void AnonymizeTag(uint16_t Group, uint16_t Element, const std::string& AnonymizeStr);
  // Clear, then deep copies of Source's records in Source's order.
  void Assign(const TIEDicomTags& Source);

  // The tag-list stream: version byte 3, int32 count, per record its 32-byte
  // record, value, int32 child count and nested lists. Loading appends to the
  // list; a version byte 0 leaves it unchanged. A count, length or nesting
  // that the stream cannot hold raises EIEException and appends nothing.
  void SaveToStream(TStream& Stream) const;
  void LoadFromStream(TStream& Stream);

private:
  int InsertTag(std::unique_ptr<TIEDicomTag> Tag, bool Replace);
  static std::unique_ptr<TIEDicomTag> CloneTag(const TIEDicomTag& Source);
  TIEDicomTags* FindNested(uint16_t Group, uint16_t Element, int& Index, int Depth);
  void ReadList(TStream& Stream, int Depth, std::vector<std::unique_ptr<TIEDicomTag>>& Out);

  std::vector<std::unique_ptr<TIEDicomTag>> fTags;
  bool fSorted = true;
};
