// The module reader and the extractor on modules assembled by hand: broken
// headers, loops and overlaps in the resource tree, data outside the
// section, short and lying groups, names outside Windows-1252, the order of
// entries and the choice of language.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "front/ieresource.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlstreams.h"

namespace {

// Builds small PE modules in memory, reads them back and compares a one-line description of the
// result with a literal. TSection holds a resource tree at offsets the caller picks, Module puts
// the headers in front of it, and Describe loads the bytes through TPEResourceSection and walks
// them with TIEResourceExtractor. The builders check nothing, so false counts, loops and overlaps
// go in as written. Many rows start from the valid module of TwoIcons and change one field, so a
// differing description points at that field.
constexpr uint32_t kSectionAddress = 0x1000;
constexpr uint32_t kSub = 0x80000000u;  // a directory entry's subdirectory flag
// Module's headers end at 0x170 in the larger layout (0x58 + 240 + 40), so a section at 0x200 does
// not overlap them.
constexpr size_t kSectionFileOffset = 0x200;

// A resource section written at fixed offsets.
struct TSection {
  std::vector<uint8_t> B;

  // End is an absolute offset, not an amount to add. New bytes are zero and the section never
  // shrinks, so a later write may patch an earlier one, which is how the rows damage a finished
  // tree.
  void Grow(size_t End) {
    if (B.size() < End) B.resize(End);
  }
  void Put16(size_t At, uint16_t V) {
    Grow(At + 2);
    IEPutLE16(&B[At], V);
  }
  void Put32(size_t At, uint32_t V) {
    Grow(At + 4);
    IEPutLE32(&B[At], V);
  }
  // A directory: the entries (name field, target), of which Named are named.
  void Dir(size_t At, std::vector<std::pair<uint32_t, uint32_t>> Entries, uint16_t Named = 0) {
    // The counts sit at 12 and 14, and entries of 8 bytes follow from 16, so a directory with one
    // entry takes 24 bytes (0x18). Named only splits the count: it neither sorts the entries nor
    // sets the flag that marks a name field as a string offset.
    Put16(At + 12, Named);
    Put16(At + 14, uint16_t(Entries.size() - Named));
    for (size_t i = 0; i < Entries.size(); ++i) {
      Put32(At + 16 + 8 * i, Entries[i].first);
      Put32(At + 20 + 8 * i, Entries[i].second);
    }
  }
  // A data entry for Size bytes at section offset Offset.
  void Leaf(size_t At, uint32_t Offset, uint32_t Size) {
    // Data is addressed relative to the module, while directory targets are offsets within the
    // section. Only the first 8 of the entry's 16 bytes are written, so later content has to grow
    // the section over the rest.
    Put32(At, kSectionAddress + Offset);
    Put32(At + 4, Size);
  }
  void Name(size_t At, const std::u16string& Text) {
    // The length counts UTF-16 units, and no terminator follows the text.
    Put16(At, uint16_t(Text.size()));
    for (size_t i = 0; i < Text.size(); ++i) Put16(At + 2 + 2 * i, Text[i]);
  }
  void Bytes(size_t At, const std::vector<uint8_t>& Data) {
    Grow(At + Data.size());
    std::copy(Data.begin(), Data.end(), B.begin() + ptrdiff_t(At));
  }
};

// A group resource: the header and Entries entries of icons 16, 32 ...
// wide, numbered from 1.
std::vector<uint8_t> Group(uint16_t Reserved, uint16_t Kind, uint16_t Count, int Entries) {
  // Entries alone sets the real size and Count only goes into the header, so the two can disagree:
  // Group(0, 1, 100, 2) is 6 + 2 * 14 = 34 bytes that claim 100 icons.
  std::vector<uint8_t> G(6 + 14 * size_t(Entries));
  IEPutLE16(&G[0], Reserved);
  IEPutLE16(&G[2], Kind);
  IEPutLE16(&G[4], Count);
  for (int i = 0; i < Entries; ++i) {
    uint8_t* e = &G[6 + 14 * size_t(i)];
    // Width and height are one byte each; a 16th entry would give 256 and wrap to 0.
    e[0] = e[1] = uint8_t(16 * (i + 1));
    IEPutLE16(e + 4, 1);
    IEPutLE16(e + 6, 32);
    IEPutLE32(e + 8, 100);
    IEPutLE16(e + 12, uint16_t(i + 1));
  }
  return G;
}

// Icon group 1 (neutral language) with the bytes G: root at 0x00, names at
// 0x18, languages at 0x30, the data entry at 0x48, the bytes at 0x60.
TSection IconGroup(const std::vector<uint8_t>& G) {
  TSection S;
  S.Dir(0x00, {{14, kSub | 0x18}});
  S.Dir(0x18, {{1, kSub | 0x30}});
  S.Dir(0x30, {{0, 0x48}});
  S.Leaf(0x48, 0x60, uint32_t(G.size()));
  S.Bytes(0x60, G);
  return S;
}
// The group's 34 bytes start at 0x60, so the section ends at 0x82. The rows that go just past the
// end depend on this size.
TSection TwoIcons() { return IconGroup(Group(0, 1, 2, 2)); }

// The module's headers around a section.
struct TShape {
  uint16_t Magic = 0x20B;
  uint32_t DirectoryCount = 16;
  uint32_t ResourceAddress = kSectionAddress;
  uint32_t MissingRawBytes = 0;  // the section header claims this many more than the file has
};

std::vector<uint8_t> Module(const TSection& S, const TShape& Shape = {}) {
  std::vector<uint8_t> M(kSectionFileOffset + S.B.size());
  M[0] = 'M';
  M[1] = 'Z';
  IEPutLE32(&M[0x3C], 0x40);
  std::copy_n("PE\0\0", 4, M.begin() + 0x40);
  // The data directories start at 96 in PE32 (magic 0x10B) and at 112 in PE32+. Any other magic,
  // such as 0x107, gets the larger layout.
  const size_t OptionalAt = 0x58, Directories = Shape.Magic == 0x10B ? 96 : 112;
  const uint16_t OptionalSize = uint16_t(Directories + 16 * 8);
  IEPutLE16(&M[0x44], 0x8664);
  IEPutLE16(&M[0x46], 1);
  IEPutLE16(&M[0x54], OptionalSize);
  IEPutLE16(&M[OptionalAt], Shape.Magic);
  // The directory count is the 4 bytes just before the directories. Resources are directory 2,
  // hence the address at + 16 and the size at + 20.
  IEPutLE32(&M[OptionalAt + Directories - 4], Shape.DirectoryCount);
  IEPutLE32(&M[OptionalAt + Directories + 16], Shape.ResourceAddress);
  IEPutLE32(&M[OptionalAt + Directories + 20], uint32_t(S.B.size()));
  uint8_t* Section = &M[OptionalAt + OptionalSize];
  std::copy_n(".rsrc", 5, Section);
  IEPutLE32(Section + 8, uint32_t(S.B.size()));
  IEPutLE32(Section + 12, kSectionAddress);
  // Only the claimed raw size grows with MissingRawBytes; the file still ends with the section's
  // real bytes.
  IEPutLE32(Section + 16, uint32_t(S.B.size()) + Shape.MissingRawBytes);
  IEPutLE32(Section + 20, kSectionFileOffset);
  std::copy(S.B.begin(), S.B.end(), M.begin() + kSectionFileOffset);
  return M;
}

// What the extractor makes of a module, on one line: each type with its
// names, each name with its byte count ("-" when unreadable) and, for
// groups, the frames' sizes.
std::string Describe(const TIEResourceExtractor& X) {
  // An empty result therefore means a valid module without types, not a failure.
  if (!X.IsValid()) return "invalid: " + X.Reason();
  std::string D;
  for (int t = 0; t < X.TypesCount(); ++t) {
    D += (t ? " " : "") + X.GetTypes(t) + "[";
    for (int n = 0; n < X.GetNamesCount(t); ++n) {
      int32_t Length = 0;
      const uint8_t* Data = X.GetBuffer(t, n, Length);
      D += (n ? " " : "") + X.GetNames(t, n) + "=" + (Data ? std::to_string(Length) : "-");
      if (!X.GetIsGroup(t)) continue;
      D += "/";
      for (int f = 0; f <= X.GetGroupCountFrames(t, n); ++f)  // one past the end: 0
        D += std::to_string(X.GetGroupFrameWidth(t, n, f)) + "x" + std::to_string(X.GetGroupFrameHeight(t, n, f)) +
             (f < X.GetGroupCountFrames(t, n) ? "," : "");
    }
    D += "]";
  }
  return D;
}

std::string Describe(const std::vector<uint8_t>& M, const TIELimits& Limits = TIELimits()) {
  TIEMemStream Stream(M.data(), int64_t(M.size()));
  return Describe(TIEResourceExtractor(TPEResourceSection::FromStream(Stream, Limits)));
}

// Overlapping language directories: a name directory of 400 names whose
// language directories start 8 bytes apart in one region, where every
// 8 bytes read as an entry (US English, data far away) and, seen from 12
// bytes before, as the counts of 16 such entries.
TSection Overlapping() {
  TSection S;
  S.Dir(0x00, {{10, kSub | 0x18}});
  std::vector<std::pair<uint32_t, uint32_t>> Names;
  // The region starts right behind the 400 name entries. A directory at Region + 8 * i finds its
  // counts in the second half of slot i + 1 and its 16 entries in slots i + 2 to i + 17. The last
  // one (i = 399) ends with slot 416, so 420 slots hold them all, and 400 * 16 = 6400 entries are
  // reached through 3360 bytes.
  const uint32_t Region = 0x18 + 16 + 8 * 400;
  for (uint32_t i = 0; i < 400; ++i) Names.push_back({i + 1, kSub | (Region + 8 * i)});
  S.Dir(0x18, Names);
  for (uint32_t i = 0; i < 420; ++i) {
    S.Put32(Region + 8 * i, 1033);
    S.Put32(Region + 8 * i + 4, 0x00100000);  // counts 0 named, 16 numbered
  }
  return S;
}

TEST(RsrcHostile, TreesAndGroups) {
  // S is taken by value, so each edit works on its own copy.
  auto Edit = [](TSection S, const std::function<void(TSection&)>& F) {
    F(S);
    return Module(S);
  };
  // Offsets patched in TwoIcons: 0x0E is the root's count of numbered entries; 0x14, 0x2C and 0x44
  // are the targets of the type, name and language entries; 0x48 and 0x4C are the data's address
  // and size. Size 35 is one byte too many, and 0x60 + 0xFFFFFFF0 would wrap in 32 bits to 0x50,
  // which looks like it lies inside the section.
  const struct {
    const char* What;
    std::vector<uint8_t> Bytes;
    std::string Expected;
  } kRows[] = {
      {"two icons", Module(TwoIcons()), "INTRESOURCE:14[INTRESOURCE:1=34/16x16,32x32,0x0]"},
      {"the PE32 layout", Module(TwoIcons(), {.Magic = 0x10B}), "INTRESOURCE:14[INTRESOURCE:1=34/16x16,32x32,0x0]"},
      {"a group under 6 bytes", Module(IconGroup({0, 0, 1, 0})), "INTRESOURCE:14[INTRESOURCE:1=4/0x0]"},
      {"a count beyond the group's bytes", Module(IconGroup(Group(0, 1, 100, 2))),
       "INTRESOURCE:14[INTRESOURCE:1=34/16x16,32x32,0x0]"},
      {"a reserved field not 0", Module(IconGroup(Group(1, 1, 2, 2))), "INTRESOURCE:14[INTRESOURCE:1=34/0x0]"},
      {"an icon group declared as cursors", Module(IconGroup(Group(0, 2, 2, 2))),
       "INTRESOURCE:14[INTRESOURCE:1=34/0x0]"},
      {"a type pointing back at the root", Edit(TwoIcons(), [](TSection& S) { S.Put32(0x14, kSub | 0x00); }),
       "INTRESOURCE:14[]"},
      {"a name pointing at its own directory", Edit(TwoIcons(), [](TSection& S) { S.Put32(0x2C, kSub | 0x18); }),
       "INTRESOURCE:14[INTRESOURCE:1=-/0x0]"},
      {"a language that is a directory", Edit(TwoIcons(), [](TSection& S) { S.Put32(0x44, kSub | 0x48); }),
       "INTRESOURCE:14[INTRESOURCE:1=-/0x0]"},
      {"a data entry beyond the section", Edit(TwoIcons(), [](TSection& S) { S.Put32(0x44, 0x7FFFFFF0); }),
       "INTRESOURCE:14[INTRESOURCE:1=-/0x0]"},
      {"data beyond the section", Edit(TwoIcons(), [](TSection& S) { S.Leaf(0x48, 0x10000, 34); }),
       "INTRESOURCE:14[INTRESOURCE:1=-/0x0]"},
      {"data before the section", Edit(TwoIcons(), [](TSection& S) { S.Put32(0x48, 0x0FF0); }),
       "INTRESOURCE:14[INTRESOURCE:1=-/0x0]"},
      {"a size past the section's end", Edit(TwoIcons(), [](TSection& S) { S.Put32(0x4C, 35); }),
       "INTRESOURCE:14[INTRESOURCE:1=-/0x0]"},
      {"a size near 4 GB", Edit(TwoIcons(), [](TSection& S) { S.Put32(0x4C, 0xFFFFFFF0); }),
       "INTRESOURCE:14[INTRESOURCE:1=-/0x0]"},
      {"more root entries than the section holds", Edit(TwoIcons(), [](TSection& S) { S.Put16(0x0E, 0xFFFF); }),
       ""},
      {"a name string past the section",
       Edit(TwoIcons(), [](TSection& S) {
         S.Dir(0x00, {{kSub | 0x80, kSub | 0x18}}, 1);
         // The length word takes the section's last two bytes, so none of the 0x7FFF units it
         // claims are there. The type is expected to vanish while the module stays valid.
         S.Put16(0x80, 0x7FFF);
       }),
       ""},
      {"names outside Windows-1252", Edit(TwoIcons(), [](TSection& S) {
         S.Dir(0x00, {{kSub | 0x80, kSub | 0x18}}, 1);
         // The text overwrites the second icon's number at 0x80, which does no harm: a type with a
         // name is not listed as a group, so no frames are printed. The last character has no
         // Windows-1252 code and becomes "?".
         S.Name(0x80, u"Caf\u00e9\u20ac\u4e2d");
       }),
       "Caf\u00e9\u20ac?[INTRESOURCE:1=34]"},
      {"named first, numbers ascending, each identifier once", Edit(TSection(), [](TSection& S) {
         // Type 14 and the name B each occur twice with different targets. The expected text keeps
         // the first of each: 14 with its icon group, and B empty although its second directory
         // holds name 7. Named is left at 0, so the counts call all five entries numbered and only
         // the flag in the name field marks B as a string.
         S.Dir(0x00, {{14, kSub | 0x40},
                      {3, kSub | 0x100},
                      {kSub | 0x140, kSub | 0x120},
                      {14, kSub | 0x130},
                      {kSub | 0x140, kSub | 0x150}});
         S.Dir(0x40, {{1, kSub | 0x58}});
         S.Dir(0x58, {{0, 0x70}});
         S.Leaf(0x70, 0xC0, 34);
         S.Bytes(0xC0, Group(0, 1, 2, 2));
         S.Dir(0x100, {});
         S.Dir(0x120, {});
         S.Dir(0x130, {});
         S.Name(0x140, u"B");
         S.Dir(0x150, {{7, kSub | 0x170}});
         S.Dir(0x170, {});
       }),
       "B[] INTRESOURCE:3[] INTRESOURCE:14[INTRESOURCE:1=34/16x16,32x32,0x0]"},
      {"languages: neutral, else US English, else the first", Edit(TSection(), [](TSection& S) {
         S.Dir(0x00, {{10, kSub | 0x18}});
         S.Dir(0x18, {{1, kSub | 0x40}, {2, kSub | 0x60}, {3, kSub | 0x80}});
         S.Dir(0x40, {{1036, 0xA0}, {0, 0xB0}});
         S.Dir(0x60, {{1036, 0xA0}, {1033, 0xC0}});
         S.Dir(0x80, {{1036, 0xA0}, {1031, 0xD0}});
         // The sizes 1 to 4 tell the languages apart in the output: 1036 has 1 byte, neutral 2,
         // 1033 3 and 1031 4. Name 3 yields 1, so the first entry wins there, not the lowest
         // number.
         for (uint32_t i = 0; i < 4; ++i) S.Leaf(0xA0 + 0x10 * i, 0xE0, i + 1);
         // All four entries share the data at 0xE0, and the largest needs 4 bytes inside the
         // section.
         S.Grow(0xE4);
       }),
       "INTRESOURCE:10[INTRESOURCE:1=2 INTRESOURCE:2=3 INTRESOURCE:3=1]"},
      {"overlapping directories", Module(Overlapping()), "invalid: overlapping directories of a corrupt file"},
  };
  for (const auto& R : kRows) {
    const std::string Got = Describe(R.Bytes);
    // For these rows only the text after the 9 characters of "invalid: " has to occur somewhere in
    // the result, so the rest of the reason's wording may change. Other rows must match exactly.
    if (R.Expected.rfind("invalid: ", 0) == 0)
      EXPECT_NE(Got.find(R.Expected.substr(9)), std::string::npos) << R.What << ": " << Got;
    else
      EXPECT_EQ(Got, R.Expected) << R.What;
  }
}

TEST(RsrcHostile, Headers) {
  TIELimits Small;
  // 64 bytes, less than the 130 of the TwoIcons section.
  Small.MaxMetadataBlock = 0x40;
  const struct {
    const char* What;
    std::vector<uint8_t> Bytes;
    TIELimits Limits;
    std::string Expected;
  } kRows[] = {
      {"an unknown optional header", Module(TwoIcons(), {.Magic = 0x107}), {}, "invalid: (magic 0x107)"},
      {"no resource directory entry", Module(TwoIcons(), {.DirectoryCount = 2}), {}, ""},
      {"no resources", Module(TwoIcons(), {.ResourceAddress = 0}), {}, ""},
      {"resources in no section", Module(TwoIcons(), {.ResourceAddress = 0x9000}), {},
       "invalid: (address 0x9000) lies in none of the 1 sections"},
      {"a section past the end of the file", Module(TwoIcons(), {.MissingRawBytes = 1}), {},
       "invalid: runs past the end of the file"},
      {"a section larger than the limit", Module(TwoIcons()), Small, "invalid: exceeds the limit of 64 bytes"},
      {"limits lifted", Module(TwoIcons()), [&] {
         TIELimits L = Small;
         // The small limit stays set, so the row shows that Enabled = false alone lifts it.
         L.Enabled = false;
         return L;
       }(),
       "INTRESOURCE:14[INTRESOURCE:1=34/16x16,32x32,0x0]"},
  };
  for (const auto& R : kRows) {
    const std::string Got = Describe(R.Bytes, R.Limits);
    if (R.Expected.rfind("invalid: ", 0) == 0)
      EXPECT_NE(Got.find(R.Expected.substr(9)), std::string::npos) << R.What << ": " << Got;
    else
      EXPECT_EQ(Got, R.Expected) << R.What;
  }
}

}  // namespace
