// TIEResourceExtractor: the resources of a Windows module (program or
// library file) read as data: its resource types, the names of each type,
// the bytes of a resource, and the icon and cursor groups (a group resource,
// type 14 or 12, lists the single icons or cursors, type 3 or 1, that make
// one icon or cursor in several sizes).
//
// Identifier texts: a numbered type or name n is "INTRESOURCE:n"; a named
// one is its name (UTF-8 of its Windows-1252 text). The standard numbered
// types also have a friendly name ("Icon", "RCData", "GroupIcon" ...), which
// IndexOfType and GetBuffer by texts accept in place of the number.
//
// The module is read once, at construction (platform/rsrc/peresources.h:
// PE32 and PE32+ modules, never loaded or run); the lists never change and
// the buffers handed out stay valid until the extractor is destroyed. A file
// that cannot be read as a module gives an invalid extractor, which answers
// as an empty module (counts 0, texts empty, buffers null with length 0,
// IndexOfType -1) and says why in Reason().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/rsrc/peresources.h"

// The prefix of numbered identifiers' texts.
inline constexpr const char* kIEIntResourcePrefix = "INTRESOURCE:";

// A resource (FrameIndex < 0) or one frame of a group (FrameIndex >= 0).
class TIEResourceBookmark {
public:
  int32_t m_TypeIndex = 0;
  int32_t m_NameIndex = 0;
  int32_t m_FrameIndex = -1;
};

class TIEResourceExtractor {
public:
  // Reads the module Filename (the process-wide limits record bounds it).
  explicit TIEResourceExtractor(const std::string& Filename);
  // The extractor of a module already read.
  explicit TIEResourceExtractor(TPEResourceSection Section);
  TIEResourceExtractor(const TIEResourceExtractor&) = delete;
  TIEResourceExtractor& operator=(const TIEResourceExtractor&) = delete;

  bool IsValid() const { return fSection.Valid(); }
  // Why the module could not be read ("" when valid).
  const std::string& Reason() const { return fSection.Reason(); }

  int TypesCount() const { return int(fTypes.size()); }
  // The type's identifier text ("" for an index out of range).
  std::string GetTypes(int TypeIndex) const;
  // The standard type's friendly name, else the identifier text.
  std::string GetFriendlyTypes(int TypeIndex) const;
  int GetNamesCount(int TypeIndex) const;
  std::string GetNames(int TypeIndex, int NameIndex) const;
  // The type whose identifier text is TypeName (letter case ignored), else
  // the first whose friendly name is TypeName; -1 when there is none.
  int IndexOfType(const std::string& TypeName) const;

  // The bytes of a resource (read-only) and their count in BufferLength;
  // null and 0 when it is not there or cannot be read.
  const uint8_t* GetBuffer(int TypeIndex, int NameIndex, int32_t& BufferLength) const;
  // By texts: the type as IndexOfType finds it, the name by its identifier
  // text (letter case ignored).
  const uint8_t* GetBuffer(const std::string& TypeStr, const std::string& NameStr, int32_t& BufferLength) const;
  // The bookmarked resource, or the bookmarked frame of a group.
  const uint8_t* GetBuffer(const TIEResourceBookmark& ResourceBookmark, int32_t& BufferLength) const;
  // A new bookmark, owned by the extractor.
  TIEResourceBookmark* GetResourceBookmark(int TypeIndex, int NameIndex, int FrameIndex);

  // The type is the icon group or cursor group type (14 or 12).
  bool GetIsGroup(int TypeIndex) const;
  // The type is the single icon or cursor type (3 or 1), whose resources
  // groups refer to.
  bool GetIsGrouped(int TypeIndex) const;
  // The entries of a group: the header's count, at most as many as its
  // bytes hold; 0 for a header of another kind and for other types.
  int GetGroupCountFrames(int TypeIndex, int NameIndex) const;
  // One entry's size (an icon's 0 stands for 256; a cursor's height counts
  // both masks and is halved) and bit count; 0 outside the group's entries.
  int GetGroupFrameWidth(int TypeIndex, int NameIndex, int FrameIndex) const;
  int GetGroupFrameHeight(int TypeIndex, int NameIndex, int FrameIndex) const;
  int GetGroupFrameDepth(int TypeIndex, int NameIndex, int FrameIndex) const;
  // "INTRESOURCE:" + the identifier of the icon or cursor the entry refers
  // to; "" outside the group's entries.
  std::string GetGroupFrameName(int TypeIndex, int NameIndex, int FrameIndex) const;
  // For a single icon or cursor: the group type, the first group and its
  // entry that refer to it. When no group does, GroupIndex ends at the group
  // type's name count and GroupFrameIndex at the last group's entry count.
  // Other types leave the three outputs as they were.
  void GetGroupAndFrame(int TypeIndex, int NameIndex, int& GroupTypeIndex, int& GroupIndex,
                        int& GroupFrameIndex) const;
  // The bytes of the icon or cursor an entry of a group refers to.
  const uint8_t* GetFrameBuffer(int TypeIndex, int NameIndex, int FrameIndex, int32_t& BufferLength) const;

private:
  struct TGroupEntry;
  const TPEResourceType* TypeAt(int TypeIndex) const;
  const TPEResource* ResourceAt(int TypeIndex, int NameIndex) const;
  int TypeNumber(int TypeIndex) const;
  int IndexOfNumberedType(uint16_t Number) const;
  int IndexOfName(int TypeIndex, const std::string& NameStr) const;
  bool GroupEntry(int TypeIndex, int NameIndex, int FrameIndex, TGroupEntry& Entry) const;

  TPEResourceSection fSection;
  std::vector<std::string> fTypes;
  std::vector<std::vector<std::string>> fNames;
  // Per type: the first name index of each name text in capitals, so that
  // a group's frames are found without a walk over every icon.
  std::vector<std::unordered_map<std::string, int>> fNameIndex;
  std::vector<std::unique_ptr<TIEResourceBookmark>> fBookmarks;
};

// The bytes of resource Name of type Type of the module (texts as above)
// into Data, for TDerorIrIO::LoadFromResource; false when it is not there,
// with Reason set when the file cannot be read as a module at all (why not).
bool IEExtractModuleResource(const std::string& ModulePath, const std::string& Type, const std::string& Name,
                             std::vector<uint8_t>& Data, std::string& Reason);
