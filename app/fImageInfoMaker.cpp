// The maker-note node of the information tree: Canon and Nikon notes,
// decoded from the tag block the EXIF reader keeps as EXIF_MakerNote.
#include <QTreeWidget>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fImageInfo.h"
#include "fImageInfoInt.h"
#include "record/ietagshandler.h"
#include "record/tiffifd.h"
#include "record/ioparams.h"
#include "platform/rtl/sysutils.h"

namespace imageinfo {
namespace {

constexpr int kCanon = 1, kNikon = 2;
constexpr int kCanonRows = 31, kNikonRows = 11;

// One coded value: the code and its text, a language key or (Fixed) the text itself.
struct TCode {
  uint16_t Code;
  std::string Text;
  bool Fixed = false;
};

enum TRowKind : uint8_t {
  rkCoded,    // a listed code gives its text, any other the number
  rkTenths,   // 0 gives the text of Codes[0], v gives v / 10 + " s"
  rkBits,     // the last listed bit that is set gives its text, none set nothing
  rkFocal,    // "min - max" focal length from elements 24, 23 and the unit 25
  rkDecimal,  // the 16-bit element as a number
  rkText,     // the tag as text
  rkNumber,   // the tag's first value as a number
};

struct TCanonRow {
  TRowKind Kind;
  uint16_t Tag;
  int Index;
  std::vector<TCode> Codes;
};

// Codes First..First+Count-1 with the keys Prefix1..PrefixCount.
std::vector<TCode> Series(const char* Prefix, int Count, uint16_t First = 0) {
  std::vector<TCode> r;
  for (int i = 0; i < Count; ++i) r.push_back({uint16_t(First + i), Prefix + std::to_string(i + 1)});
  return r;
}

const std::vector<TCanonRow>& CanonRows() {
  static const std::vector<TCanonRow> rows = [] {
    const std::vector<TCode> lowNormalHigh = {{65535, "MsgMNTag10_1"}, {0, "MsgMNTag10_2"}, {1, "MsgMNTag10_3"}};
    std::vector<TCanonRow> r = {
        {rkCoded, 1, 1, {{1, "MsgMNTag1_1"}, {2, "MsgMNTag1_2"}}},
        {rkTenths, 1, 2, {{0, "MsgMNTag2_1"}}},
        {rkCoded, 1, 3, {{2, "MsgMNTag3_1"}, {3, "MsgMNTag3_2"}, {5, "MsgMNTag3_3"}}},
        {rkCoded, 1, 4, {}},
        {rkCoded, 1, 5, {{0, "MsgMNTag5_1"}, {1, "MsgMNTag5_2"}}},
        {rkCoded, 1, 7, {}},
        {rkCoded, 1, 8, {}},
        {rkCoded, 1, 11, {}},
        {rkCoded, 1, 12, {}},
        {rkCoded, 1, 13, lowNormalHigh},
        {rkCoded, 1, 14, lowNormalHigh},
        {rkCoded, 1, 15, lowNormalHigh},
        {rkCoded, 1, 16,
         {{15, "Auto", true}, {16, "50", true}, {17, "100", true}, {18, "200", true}, {19, "400", true}}},
        {rkCoded, 1, 17, {{3, "MsgMNTag14_1"}, {4, "MsgMNTag14_2"}, {5, "MsgMNTag14_3"}}},
        {rkCoded, 1, 18, {{0, "MsgMNTag15_1"}, {1, "MsgMNTag15_2"}, {3, "MsgMNTag15_3"}, {8, "MsgMNTag15_4"}}},
        {rkCoded, 1, 19, {}},
        {rkCoded, 1, 20, {}},
        {rkFocal, 1, 25, {}},
        {rkCoded, 1, 28, {{0, "MsgMNTag19_1"}, {1, "MsgMNTag19_2"}}},
        {rkBits, 1, 29,
         {{0x4000, "MsgMNTag20_1"}, {0x2000, "MsgMNTag20_2"}, {0x0800, "MsgMNTag20_3"}, {0x0080, "MsgMNTag20_4"},
          {0x0010, "MsgMNTag20_5"}}},
        {rkCoded, 1, 32, {{0, "MsgMNTag21_1"}, {1, "MsgMNTag21_2"}}},
        {rkCoded, 4, 7, {}},
        {rkDecimal, 4, 9, {}},
        {rkBits, 4, 14, {{4, "MsgMNTag24_1"}, {2, "MsgMNTag24_2"}, {1, "MsgMNTag24_3"}}},
        {rkCoded, 4, 15,
         {{0, "0 EV", true},      {12, "0.33 EV", true},    {16, "0.50 EV", true},    {20, "0.67 EV", true},
          {32, "1 EV", true},     {44, "1.33 EV", true},    {48, "1.50 EV", true},    {52, "1.67 EV", true},
          {64, "2 EV", true},     {65472, "-2 EV", true},   {65484, "-1.67 EV", true}, {65488, "-1.50 EV", true},
          {65492, "-1.33 EV", true}, {65504, "-1 EV", true}, {65516, "-0.67 EV", true}, {65520, "-0.50 EV", true},
          {65524, "-0.33 EV", true}}},
        {rkDecimal, 4, 19, {}},
        {rkText, 6, 0, {}},
        {rkText, 7, 0, {}},
        {rkNumber, 8, 0, {}},
        {rkText, 9, 0, {}},
        {rkNumber, 12, 0, {}},
    };
    r[3].Codes = Series("MsgMNTag4_", 7);
    r[3].Codes.push_back({16, "MsgMNTag4_8"});
    r[5].Codes = Series("MsgMNTag6_", 7);
    r[6].Codes = Series("MsgMNTag7_", 3);
    r[7].Codes = Series("MsgMNTag8_", 12);
    r[8].Codes = Series("MsgMNTag9_", 3);
    r[15].Codes = Series("MsgMNTag16_", 5, 0x3000);
    r[16].Codes = Series("MsgMNTag17_", 6);
    r[21].Codes = Series("MsgMNTag22_", 7);
    return r;
  }();
  return rows;
}

const uint16_t kNikonTags[kNikonRows] = {3, 4, 5, 6, 7, 8, 15, 128, 130, 133, 134};

// Element Index of a Canon array tag (1 or 4): a 16-bit number.
uint16_t Element16(const TIETagsHandler& N, uint16_t Tag, int Index) {
  return uint16_t(N.GetIntegerIndexed(Tag, Index) & 0xFFFF);
}

// A tag's text as shown: the bytes up to the first NUL, as UTF-8, trimmed.
std::string TagText(const TIETagsHandler& N, uint16_t Tag) {
  const std::string s = N.GetString(Tag);
  return Trim(Text8(s.substr(0, s.find('\0'))));
}

// The first value of a number tag; unsigned types as unsigned (serial and
// file numbers go beyond 2^31).
std::string TagNumber(const TIETagsHandler& N, uint16_t Tag) {
  const int32_t v = N.GetInteger(Tag);
  switch (N.GetDataType(Tag)) {
    case ttSByte:
    case ttSShort:
    case ttSLong: return IntToStr(v);
    default: return IntToStr(int64_t(uint32_t(v)));
  }
}

// A Nikon value: texts as text; number tags (the rational focus distance
// and digital zoom) as their numbers, each element in turn.
std::string NikonValue(const TIETagsHandler& N, uint16_t Tag) {
  switch (N.GetDataType(Tag)) {
    case ttByte:
    case ttAscii:
    case ttUndefined: return TagText(N, Tag);
    case ttRational:
    case ttSRational: {
      std::vector<int64_t> all;
      const int n = N.GetIntegerArray(Tag, all);
      std::string s;
      for (int i = 0; i < n; ++i) s += (i > 0 ? " " : "") + FloatText(N.GetRationalIndexed(Tag, i, 0));
      return s;
    }
    default: {
      std::vector<int64_t> all;
      const int n = N.GetIntegerArray(Tag, all);
      std::string s;
      for (int i = 0; i < n; ++i) s += (i > 0 ? " " : "") + IntToStr(all[(size_t)i]);
      return s;
    }
  }
}

std::string CodeText(const TCode& C, const TInfoTexts& T) { return C.Fixed ? C.Text : T.Msg(C.Text); }

std::string CanonValue(const TCanonRow& R, const TIETagsHandler& N, const TInfoTexts& T) {
  switch (R.Kind) {
    case rkCoded: {
      const uint16_t v = Element16(N, R.Tag, R.Index);
      for (const TCode& c : R.Codes)
        if (c.Code == v) return CodeText(c, T);
      return IntToStr(v);
    }
    case rkTenths: {
      const uint16_t v = Element16(N, R.Tag, R.Index);
      return v == 0 ? CodeText(R.Codes[0], T) : FloatText(v / 10.0) + " s";
    }
    case rkBits: {
      const uint16_t v = Element16(N, R.Tag, R.Index);
      std::string s;
      for (const TCode& c : R.Codes)
        if ((v & c.Code) != 0) s = CodeText(c, T);
      return s;
    }
    case rkFocal: {
      const uint16_t unit = Element16(N, 1, 25);
      if (unit == 0) return {};
      return FloatText(double(Element16(N, 1, 24)) / unit) + " - " + FloatText(double(Element16(N, 1, 23)) / unit);
    }
    case rkDecimal: return IntToStr(Element16(N, R.Tag, R.Index));
    case rkText: return TagText(N, R.Tag);
    case rkNumber: return TagNumber(N, R.Tag);
  }
  return {};
}

// Removes root node 2 when the tree has it.
void RemoveMakerNode(QTreeWidget& Tree) {
  if (Tree.topLevelItemCount() >= 3) delete Tree.takeTopLevelItem(2);
}

}  // namespace

void ShowMakerNotes(QTreeWidget& Tree, const TImageInfoSource& Src, const TInfoTexts& T) {
  if (!Src.bMakerNotes) {
    RemoveMakerNode(Tree);
    Tree.setProperty(kPropMakerNotes, -1);
    return;
  }
  const TIOParams& P = *Src.Params;
  const int old = ImageInfoMakerNotes(Tree);
  const std::string key = LowerCase(Trim(P.EXIF_Make.substr(0, 5)));
  int kind = -1;
  const TStringList& makers = T.Makers();
  if (!key.empty()) {
    const int line = makers.IndexOfName(key);
    if (line >= 0) kind = StrToIntDef(makers.ValueFromIndex(line), -1);
  }
  Tree.setProperty(kPropMakerNotes, kind);
  if (kind != kCanon && kind != kNikon) {
    RemoveMakerNode(Tree);
    return;
  }
  TIETagsHandler& note = const_cast<TIOParams&>(P).EXIF_MakerNote;
  const bool hasData = note.DataSize() > 0;
  // A file of the maker without a maker note has nothing to show under the
  // node: an empty node would only suggest notes that are not there.
  if (!hasData) {
    RemoveMakerNode(Tree);
    Tree.setProperty(kPropMakerNotes, -1);
    return;
  }
  QTreeWidgetItem* node = Tree.topLevelItem(2);
  // Built anew when the maker changes.
  if (old != kind || node == nullptr) {
    RemoveMakerNode(Tree);
    node = new QTreeWidgetItem(&Tree);
    node->setText(0, QString::fromStdString(T.Msg(kind == kCanon ? "MsgImInfoNode2Canon" : "MsgImInfoNode2Nikon")));
    TStringList labels;
    T.Section(kind == kCanon ? "CANONMAKERNOTES" : "NIKONMAKERNOTES", labels);
    // A short section labels fewer rows; the value pass fills only those.
    const int n = std::min(labels.Count(), kind == kCanon ? kCanonRows : kNikonRows);
    for (int i = 0; i < n; ++i) (new QTreeWidgetItem(node))->setText(0, QString::fromStdString(labels.ValueFromIndex(i)));
    node->setExpanded(true);
  }
  if (kind == kCanon) {
    const std::vector<TCanonRow>& rows = CanonRows();
    for (int i = 0; i < (int)rows.size(); ++i) SetRow(node, i, CanonValue(rows[(size_t)i], note, T));
  } else {
    for (int i = 0; i < kNikonRows; ++i) SetRow(node, i, NikonValue(note, kNikonTags[i]));
  }
}

}  // namespace imageinfo
