#include "platform/imaging/heifitems.h"

#include <algorithm>
#include <map>
#include <vector>

#include "platform/rtl/ielimitsrec.h"
#include "platform/imaging/rawframe.h"
#include "platform/rtl/bytereader.h"

namespace lmr::imaging::heif {

namespace {

constexpr uint32_t Tag(const char (&S)[5]) {
  return (uint32_t(uint8_t(S[0])) << 24) | (uint32_t(uint8_t(S[1])) << 16) | (uint32_t(uint8_t(S[2])) << 8) |
         uint32_t(uint8_t(S[3]));
}
constexpr uint32_t kGrid = Tag("grid"), kOverlay = Tag("iovl"), kIdentity = Tag("iden");

// A box's payload: bytes [Start, End) of the file.
struct TBox {
  uint32_t Type = 0;
  size_t Start = 0, End = 0;
};

// Calls Visit for each box in bytes [Start, End); false when a box header
// is cut, a box runs past End, or Visit answers false.
template <typename F>
bool ForEachBox(const uint8_t* Data, size_t Start, size_t End, F Visit) {
  TIEByteReader R(Data, End);
  R.Seek(Start);
  while (R.Ok() && R.Remaining() > 0) {
    const size_t at = R.Position();
    uint64_t size = R.U32BE();
    TBox b;
    b.Type = R.U32BE();
    if (size == 1) size = R.U64BE();
    else if (size == 0) size = End - at;  // to the end of the container
    if (R.Failed() || size < R.Position() - at || size > End - at) return false;
    b.Start = R.Position();
    b.End = at + size_t(size);
    if (!Visit(b)) return false;
    R.Seek(b.End);
  }
  return R.Ok();
}

// A field of Bytes bytes (0, 4 or 8; 0 reads as 0).
uint64_t ReadSized(TIEByteReader& R, int Bytes) {
  if (Bytes == 4) return R.U32BE();
  if (Bytes == 8) return R.U64BE();
  if (Bytes != 0) R.Need(size_t(-1));  // no such field size: the reader fails
  return 0;
}

struct TItem {
  uint32_t Type = 0;
  bool HaveIspe = false;
  uint32_t IspeWidth = 0, IspeHeight = 0;
  // The first extent (in the file, or in 'idat' for construction method 1)
  // and all extents' bytes that lie in their source.
  bool Located = false;
  uint8_t Method = 0;
  uint64_t Offset = 0, Length = 0;
  int64_t Coded = 0;
  std::vector<uint32_t> Inputs;  // 'dimg' references
  // The coded bytes behind a derived image, once known; the walk's mark.
  enum { Unknown, Walking, Known } State = Unknown;
};

class TItems {
public:
  TItems(const uint8_t* Data, size_t Size, std::string& Reason) : fData(Data), fSize(Size), fReason(Reason) {}

  // Reads the 'meta' box at Meta; false with a reason.
  bool Read(const TBox& Meta) {
    // Item information first: the other boxes refer to its items.
    bool ok = ForEachBox(fData, Meta.Start + 4, Meta.End, [&](const TBox& B) {
      if (B.Type == Tag("idat")) fIdat = B;
      return B.Type != Tag("iinf") || ReadItemInfo(B);
    });
    ok = ok && ForEachBox(fData, Meta.Start + 4, Meta.End, [&](const TBox& B) {
      if (B.Type == Tag("iloc")) return ReadLocations(B);
      if (B.Type == Tag("iref")) return ReadReferences(B);
      if (B.Type == Tag("iprp")) return ReadProperties(B);
      return true;
    });
    if (!ok && fReason.empty()) fReason = "HEIF: the 'meta' box cannot be read (damaged file)";
    return ok;
  }

  bool CheckAll() {
    for (auto& [id, item] : fItems)
      if (!Check(id, item)) return false;
    return true;
  }

private:
  bool ReadItemInfo(const TBox& B) {
    TIEByteReader R(fData, B.End);
    R.Seek(B.Start);
    const uint8_t version = R.U8();
    R.Skip(3);
    const uint32_t count = version == 0 ? R.U16BE() : R.U32BE();
    if (R.Failed() || !RawCheckCount("HEIF", "items", count, fReason)) return false;
    return ForEachBox(fData, R.Position(), B.End, [&](const TBox& E) {
      if (E.Type != Tag("infe")) return true;
      TIEByteReader I(fData, E.End);
      I.Seek(E.Start);
      const uint8_t v = I.U8();
      I.Skip(3);
      if (v < 2) return I.Ok();  // no item type: not an image item
      const uint32_t id = v == 2 ? I.U16BE() : I.U32BE();
      I.U16BE();  // protection index
      const uint32_t type = I.U32BE();
      if (I.Ok()) fItems[id].Type = type;
      return I.Ok();
    });
  }

  bool ReadLocations(const TBox& B) {
    TIEByteReader R(fData, B.End);
    R.Seek(B.Start);
    const uint8_t version = R.U8();
    R.Skip(3);
    const uint8_t sizes = R.U8(), more = R.U8();
    const int offsetSize = sizes >> 4, lengthSize = sizes & 15, baseSize = more >> 4;
    const int indexSize = version == 1 || version == 2 ? more & 15 : 0;
    const uint32_t count = version < 2 ? R.U16BE() : R.U32BE();
    for (uint32_t i = 0; i < count && R.Ok(); ++i) {
      const uint32_t id = version < 2 ? R.U16BE() : R.U32BE();
      const uint8_t method = version == 1 || version == 2 ? uint8_t(R.U16BE() & 15) : 0;
      R.U16BE();  // data reference
      const uint64_t base = ReadSized(R, baseSize);
      const uint16_t extents = R.U16BE();
      auto it = fItems.find(id);
      TItem* item = it == fItems.end() ? nullptr : &it->second;
      if (item != nullptr) item->Method = method, item->Coded = 0;
      // Extents of no bytes each are all alike: one stands for them all.
      const bool empty = offsetSize + lengthSize + indexSize == 0;
      for (uint32_t e = 0; e < (empty ? std::min<uint32_t>(extents, 1) : extents) && R.Ok(); ++e) {
        ReadSized(R, indexSize);
        const uint64_t offset = base + ReadSized(R, offsetSize), length = ReadSized(R, lengthSize);
        if (item != nullptr) AddExtent(*item, offset, length, e == 0);
      }
    }
    return R.Ok();
  }

  // The source an item's data lie in: the file, or the 'idat' box.
  size_t SourceSize(const TItem& Item) const {
    if (Item.Method == 0) return fSize;
    return Item.Method == 1 ? fIdat.End - fIdat.Start : 0;
  }

  void AddExtent(TItem& Item, uint64_t Offset, uint64_t Length, bool First) {
    const uint64_t source = SourceSize(Item);
    const uint64_t inside = Offset >= source ? 0 : Length == 0 ? source - Offset : std::min(Length, source - Offset);
    Item.Coded += int64_t(inside);
    if (!First) return;
    Item.Located = true;
    Item.Offset = Offset;
    Item.Length = Length;
  }

  bool ReadReferences(const TBox& B) {
    TIEByteReader R(fData, B.End);
    R.Seek(B.Start);
    const uint8_t version = R.U8();
    R.Skip(3);
    if (R.Failed()) return false;
    return ForEachBox(fData, R.Position(), B.End, [&](const TBox& Ref) {
      TIEByteReader I(fData, Ref.End);
      I.Seek(Ref.Start);
      const uint32_t from = version == 0 ? I.U16BE() : I.U32BE();
      const uint16_t count = I.U16BE();
      auto it = fItems.find(from);
      for (uint16_t k = 0; k < count && I.Ok(); ++k) {
        const uint32_t to = version == 0 ? I.U16BE() : I.U32BE();
        if (I.Ok() && Ref.Type == Tag("dimg") && it != fItems.end()) it->second.Inputs.push_back(to);
      }
      return I.Ok();
    });
  }

  bool ReadProperties(const TBox& B) {
    std::vector<TBox> properties;
    bool ok = ForEachBox(fData, B.Start, B.End, [&](const TBox& C) {
      if (C.Type == Tag("ipco"))
        return ForEachBox(fData, C.Start, C.End, [&](const TBox& P) {
          properties.push_back(P);
          return true;
        });
      return true;
    });
    return ok && ForEachBox(fData, B.Start, B.End, [&](const TBox& C) {
             return C.Type != Tag("ipma") || ReadAssociations(C, properties);
           });
  }

  bool ReadAssociations(const TBox& B, const std::vector<TBox>& Properties) {
    TIEByteReader R(fData, B.End);
    R.Seek(B.Start);
    const uint8_t version = R.U8();
    R.Skip(2);
    const bool wide = (R.U8() & 1) != 0;  // the low bit of the flags
    const uint32_t count = R.U32BE();
    for (uint32_t i = 0; i < count && R.Ok(); ++i) {
      const uint32_t id = version < 1 ? R.U16BE() : R.U32BE();
      const uint8_t n = R.U8();
      auto it = fItems.find(id);
      for (uint8_t k = 0; k < n && R.Ok(); ++k) {
        const uint32_t index = wide ? R.U16BE() & 0x7FFF : R.U8() & 0x7F;
        if (R.Ok() && it != fItems.end() && index >= 1 && index <= Properties.size())
          ReadSpatialExtent(Properties[index - 1], it->second);
      }
    }
    return R.Ok();
  }

  // An 'ispe' property: the width and height of the item's image.
  void ReadSpatialExtent(const TBox& P, TItem& Item) {
    if (P.Type != Tag("ispe")) return;
    TIEByteReader R(fData, P.End);
    R.Seek(P.Start + 4);
    const uint32_t w = R.U32BE(), h = R.U32BE();
    if (R.Failed()) return;
    Item.HaveIspe = true;
    Item.IspeWidth = w;
    Item.IspeHeight = h;
  }

  static bool Derived(uint32_t Type) { return Type == kGrid || Type == kOverlay || Type == kIdentity; }

  static std::string TypeName(uint32_t Type) {
    std::string s;
    for (int k = 24; k >= 0; k -= 8) {
      const char c = char(Type >> k);
      s.push_back(c >= 32 && c < 127 ? c : '?');
    }
    return s;
  }

  // The coded bytes behind item Id: its own, or for a derived image those
  // of its distinct inputs (a tile used twice is coded once). False with a
  // reason when the inputs lead back to the item or nest deeper than the
  // record allows (Depth counts derived images from 1).
  bool CodedBehind(uint32_t Id, int Depth, int64_t& Out) {
    auto it = fItems.find(Id);
    if (it == fItems.end()) return Out = 0, true;
    TItem& item = it->second;
    if (!Derived(item.Type) || item.State == TItem::Known) return Out = item.Coded, true;
    if (item.State == TItem::Walking) {
      fReason = IEFormat("HEIF: %s item %u is among its own inputs (damaged file)", TypeName(item.Type).c_str(), Id);
      return false;
    }
    const TIELimits& L = Limits();
    if (L.Enabled && Depth > L.MaxNesting) {
      fReason = IEFormat("HEIF: derived images nested more than %d deep (at %s item %u; damaged file)", L.MaxNesting,
                         TypeName(item.Type).c_str(), Id);
      return false;
    }
    item.State = TItem::Walking;
    std::vector<uint32_t> inputs = item.Inputs;
    std::sort(inputs.begin(), inputs.end());
    inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
    int64_t sum = 0;
    for (uint32_t in : inputs) {
      int64_t bytes = 0;
      if (!CodedBehind(in, Depth + 1, bytes)) return false;
      sum += bytes;
    }
    item.Coded = sum;
    item.State = TItem::Known;
    Out = sum;
    return true;
  }

  // The output size in a grid's or an overlay's data.
  bool OutputSize(const TItem& Item, const std::string& What, uint32_t& Width, uint32_t& Height) {
    const size_t source = SourceSize(Item);
    const size_t start = Item.Method == 1 ? fIdat.Start : 0;
    const uint64_t length = Item.Length == 0 ? source - std::min<uint64_t>(Item.Offset, source) : Item.Length;
    const bool inside = Item.Located && Item.Offset < source && length <= source - Item.Offset;
    TIEByteReader R(fData, inside ? start + size_t(Item.Offset + length) : 0);
    R.Seek(start + size_t(Item.Offset));
    R.U8();  // version
    const bool wide = (R.U8() & 1) != 0;
    R.Skip(Item.Type == kGrid ? 2 : 8);  // rows and columns, or the fill colour
    Width = wide ? R.U32BE() : R.U16BE();
    Height = wide ? R.U32BE() : R.U16BE();
    if (R.Ok()) return true;
    fReason = What + ": its data lie outside the file or are too short for the output size (damaged file)";
    return false;
  }

  bool Check(uint32_t Id, TItem& Item) {
    if (!Derived(Item.Type) && !Item.HaveIspe) return true;
    int64_t coded = 0;
    if (!CodedBehind(Id, 1, coded)) return false;
    const std::string what = IEFormat("HEIF: %s item %u", TypeName(Item.Type).c_str(), Id);
    if (Item.HaveIspe &&
        !RawCheckImage(what.c_str(), Item.IspeWidth, Item.IspeHeight, 24, coded, TIEDataCoding::Any, fReason))
      return false;
    if (Item.Type != kGrid && Item.Type != kOverlay) return true;
    uint32_t w = 0, h = 0;
    return OutputSize(Item, what, w, h) && RawCheckImage(what.c_str(), w, h, 24, coded, TIEDataCoding::Any, fReason);
  }

  const uint8_t* fData;
  size_t fSize;
  std::string& fReason;
  TBox fIdat;
  std::map<uint32_t, TItem> fItems;
};

}  // namespace

bool CheckItems(const uint8_t* Data, size_t Size, std::string& Reason) {
  TBox meta;
  ForEachBox(Data, 0, Size, [&](const TBox& B) {
    if (B.Type == Tag("meta")) meta = B;
    return B.Type != Tag("meta");
  });
  if (meta.Type == 0) return true;
  TItems items(Data, Size, Reason);
  return items.Read(meta) && items.CheckAll();
}

}  // namespace lmr::imaging::heif
