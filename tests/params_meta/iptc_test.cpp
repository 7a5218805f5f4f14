/*
 * Builds IPTC lists in memory, writes them in the standard buffer and stream forms, reads them
 * back and compares the items field by field. Byte-exact expectations pin down the record layout:
 * a 0x1C marker, record number, dataset, big-endian length and data, with one zero byte appended
 * when the total is odd. Handmade Photoshop blocks and damaged buffers exercise the loader on
 * input that the list's own writer would not produce. The last test swaps JPEG files with exiftool
 * in both directions, so reader and writer cannot merely agree on a shared mistake.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "record/iemarkers.h"
#include "metahelpers.h"
#include "testsupport.h"

using metatest::Bytes;

namespace {

struct Item { int rec, ds; std::string data; };

// Copies each item's data by pointer and length rather than as a C string, because item data may
// hold zero bytes, such as the two-byte record version 00 04.
std::vector<Item> Items(const TIEIPTCInfoList& l) {
  std::vector<Item> out;
  for (int i = 0; i < l.Count(); ++i)
    out.push_back({l.GetRecordNumber(i), l.GetDataSet(i),
                   std::string((const char*)l.GetItemData(i), l.GetItemLength(i))});
  return out;
}

// The size check is an ASSERT, so on a mismatch this helper returns before indexing past the
// shorter list. It ends only the helper; the calling test goes on. Order matters, since items are
// compared position by position.
void ExpectItems(const TIEIPTCInfoList& l, const std::vector<Item>& want, const char* why = "") {
  const auto got = Items(l);
  ASSERT_EQ(got.size(), want.size()) << why;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].rec, want[i].rec) << why << " item " << i;
    EXPECT_EQ(got[i].ds, want[i].ds) << why << " item " << i;
    EXPECT_EQ(got[i].data, want[i].data) << why << " item " << i;
  }
}

// The first byte is widened to unsigned before the shift by 24, since a promoted int would have
// its sign bit hit by values from 0x80 up. Example: 00 00 1C 20 gives 7200.
uint32_t BE32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// A Photoshop resource block: header text, then the given resources.
struct Resource { uint16_t id; std::string name; std::vector<uint8_t> data; };
// The length 14 takes in the literal's closing zero, so the first resource starts at offset 14.
// With an empty name its id is at 18, the name at 20, the size at 22 to 25 and the data at 26;
// tests below patch bytes by these offsets.
std::vector<uint8_t> PhotoshopBlock(const std::vector<Resource>& res) {
  std::vector<uint8_t> b = Bytes(std::string("Photoshop 3.0", 14));
  for (const auto& r : res) {
    b.insert(b.end(), {'8', 'B', 'I', 'M', uint8_t(r.id >> 8), uint8_t(r.id)});
    std::vector<uint8_t> name = {uint8_t(r.name.size())};
    name.insert(name.end(), r.name.begin(), r.name.end());
    // The padding counts the length byte too: an empty name takes 2 bytes, and "iptc" takes 1 + 4
    // + 1 = 6.
    if (name.size() % 2) name.push_back(0);
    b.insert(b.end(), name.begin(), name.end());
    const uint32_t n = (uint32_t)r.data.size();
    b.insert(b.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    b.insert(b.end(), r.data.begin(), r.data.end());
    // The pad byte follows the data but is not counted in the size field, so a reader must round
    // odd sizes up to reach the next resource.
    if (n % 2) b.push_back(0);
  }
  return b;
}

}  // namespace

TEST(IptcList, StandardBufferRoundTripWithAndWithoutHeader) {
  TIEIPTCInfoList l;
  // The explicit length 2 is needed because the text starts with a zero byte and would otherwise
  // be taken as empty.
  l.AddStringItem(2, 0, std::string("\0\x04", 2));  // record version: the prefix's, not an item
  l.AddStringItem(2, 25, "harbour");
  l.AddStringItem(2, 25, "dawn");
  l.AddStringItem(2, 120, "A boat");
  l.AddStringItem(2, 105, "");                      // empty: never written
  const std::vector<Item> written = {{2, 25, "harbour"}, {2, 25, "dawn"}, {2, 120, "A boat"}};

  const auto withHeader = l.SaveToStandardBuffer(true);
  ASSERT_GE(withHeader.size(), 26u);
  // The 22 bytes compared are the 14-byte text with its zero, "8BIM", the id 0x0404 and an empty
  // padded name. The size field follows at offset 22.
  EXPECT_EQ(0, std::memcmp(withHeader.data(), "Photoshop 3.0\0" "8BIM\x04\x04\0\0", 22));
  // Each record costs 5 header bytes plus its data: 12 + 9 + 11 = 32, giving a buffer of 26 + 32 =
  // 58 bytes. The sum has no share for the 2:0 item or the empty one, so with the header neither
  // is written.
  const uint32_t records = (5 + 7) + (5 + 4) + (5 + 6);
  EXPECT_EQ(BE32(withHeader.data() + 22), records);
  EXPECT_EQ(withHeader.size() % 2, 0u);
  EXPECT_EQ(withHeader.size(), 26 + records + (records % 2));

  const auto plain = l.SaveToStandardBuffer(false);
  EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + 7),
            (std::vector<uint8_t>{0x1C, 2, 0, 0, 2, 0, 4}));

  for (const auto* buf : {&withHeader, &plain}) {
    TIEIPTCInfoList back;
    EXPECT_TRUE(back.LoadFromStandardBuffer(buf->data(), (int32_t)buf->size()));
    EXPECT_FALSE(back.UserChanged());
    if (buf == &plain) {
      // The record-version prefix is read back as dataset 2:0.
      ASSERT_GE(back.Count(), 1);
      EXPECT_EQ(back.GetDataSet(0), 0);
      // Dropping the version item lets both forms be compared with the same expected list.
      back.DeleteItem(0);
    }
    ExpectItems(back, written, buf == &plain ? "plain" : "header");
  }
}

TEST(IptcList, EmptyAndSkippedItemsGiveTheBarePrefix) {
  TIEIPTCInfoList none;
  // A list without items gives no bytes at all, while a list whose only item is empty still gives
  // the 26-byte header with a size of zero, or the bare version record.
  EXPECT_TRUE(none.SaveToStandardBuffer(true).empty());
  TIEIPTCInfoList l;
  l.AddStringItem(2, 5, "");
  // The version record takes 7 bytes, so one zero is added to make 8.
  EXPECT_EQ(l.SaveToStandardBuffer(false), (std::vector<uint8_t>{0x1C, 2, 0, 0, 2, 0, 2, 0}));
  const auto h = l.SaveToStandardBuffer(true);
  ASSERT_EQ(h.size(), 26u);
  EXPECT_EQ(BE32(h.data() + 22), 0u);
}

// The records' own version is kept where it stands: a file's version 4 (or
// 0) is not rewritten to 2, record 1 stays first, and a version written
// after the other records stays after them. Without one, version 2 comes
// before the first application record.
TEST(IptcList, OwnVersionKeptInPlace) {
  const std::string V4("\0\x04", 2);
  TIEIPTCInfoList l;
  l.AddStringItem(1, 90, "\x1b%G");
  l.AddStringItem(2, 0, V4);
  l.AddStringItem(2, 120, "A");
  // The three records take 8 + 7 + 6 = 21 bytes, hence the closing zero. The two buffers below
  // total 16 and 24 bytes and get none.
  EXPECT_EQ(l.SaveToStandardBuffer(false),
            (std::vector<uint8_t>{0x1C, 1, 90, 0, 3, 0x1B, '%', 'G', 0x1C, 2, 0, 0, 2, 0, 4, 0x1C, 2, 120, 0, 1, 'A', 0}));
  TIEIPTCInfoList last;
  last.AddStringItem(2, 90, "Town");
  last.AddStringItem(2, 0, V4);
  EXPECT_EQ(last.SaveToStandardBuffer(false),
            (std::vector<uint8_t>{0x1C, 2, 90, 0, 4, 'T', 'o', 'w', 'n', 0x1C, 2, 0, 0, 2, 0, 4}));
  TIEIPTCInfoList none;
  none.AddStringItem(1, 90, "\x1b%G");
  none.AddStringItem(2, 90, "Town");
  // Record 1 stays in front, and the supplied version 2 record lands between it and the first item
  // of record 2.
  EXPECT_EQ(none.SaveToStandardBuffer(false),
            (std::vector<uint8_t>{0x1C, 1, 90, 0, 3, 0x1B, '%', 'G', 0x1C, 2, 0, 0, 2, 0, 2, 0x1C, 2, 90, 0, 4, 'T', 'o',
                                  'w', 'n'}));
}

TEST(IptcList, ExtendedLengthAndOddPadding) {
  TIEIPTCInfoList l;
  // The length 40001 does not fit the 15 bits of a plain length field, whose top bit marks the
  // extended form.
  const std::string caption(40001, 'c');
  l.AddStringItem(2, 120, caption);
  const auto buf = l.SaveToStandardBuffer(false);
  // The parts are the 7-byte version record, a 9-byte extended header and the caption: 40017
  // bytes, rounded up to 40018.
  ASSERT_EQ(buf.size(), 7u + 9 + 40001 + 1) << "odd total gains one zero byte";
  // 0x80 0x04 says that four length bytes follow, and 00 00 9C 41 is 40001.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 7, buf.begin() + 16),
            (std::vector<uint8_t>{0x1C, 2, 120, 0x80, 0x04, 0, 0, 0x9C, 0x41}));
  EXPECT_EQ(buf.back(), 0);
  TIEIPTCInfoList back;
  ASSERT_TRUE(back.LoadFromStandardBuffer(buf.data(), (int32_t)buf.size()));
  // The supplied version comes back as an item of its own, while the closing zero byte yields
  // none.
  ExpectItems(back, {{2, 0, std::string("\0\x02", 2)}, {2, 120, caption}});
}

// The IPTC resource is found by walking the resource headers: its size field
// may hold a 0x1C byte (sizes 7168..7423), other resources and names precede it.
TEST(IptcList, PhotoshopResourcesAreWalkedByTheirHeaders) {
  // The first three sizes are 0x1C00, 0x1C20 and 0x1CFF, so a scan for the record marker would
  // stop inside the size field. Size 100 has no such byte and serves as the ordinary case.
  for (size_t size : {size_t(7168), size_t(7200), size_t(7423), size_t(100)}) {
    // One caption record filling the resource exactly.
    TIEIPTCInfoList src;
    src.AddStringItem(2, 120, std::string(size - 5, 'k'));
    auto records = src.SaveToStandardBuffer(false);
    records.erase(records.begin(), records.begin() + 7);  // drop the version prefix
    // Cuts off the writer's pad byte where there is one. For size 7168 the buffer had 7 + 7168 =
    // 7175 bytes plus a zero, which leaves 7169 after the erase.
    records.resize(size);
    const std::vector<Item> want = {{2, 120, std::string(size - 5, 'k')}};

    const auto own = src.SaveToStandardBuffer(true);
    TIEIPTCInfoList a;
    EXPECT_TRUE(a.LoadFromStandardBuffer(own.data(), (int32_t)own.size()));
    ExpectItems(a, want, "own header");

    // The neighbours are filled with 0x1C, so a loader that searched for the marker would start in
    // the wrong resource. The name "iptc" shifts the size field by four bytes compared with an
    // empty name.
    const auto block = PhotoshopBlock({{0x03ED, "", std::vector<uint8_t>(16, 0x1C)},
                                       {0x0404, "iptc", records},
                                       {0x0409, "", std::vector<uint8_t>(3, 0x1C)}});
    TIEIPTCInfoList b;
    EXPECT_TRUE(b.LoadFromStandardBuffer(block.data(), (int32_t)block.size()));
    ExpectItems(b, want, "after another resource, with a name");
  }
}

TEST(IptcList, MalformedBuffersKeepWhatFits) {
  struct Case { const char* why; std::vector<uint8_t> buf; std::vector<Item> want; };
  const std::vector<uint8_t> good = {0x1C, 2, 25, 0, 3, 'o', 'n', 'e'};
  // Puts a damaged tail after one complete record, so a case shows both that the tail is dropped
  // and that the record before it survives.
  auto with = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> b = good;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // In the case with the resource size beyond the end, offset 25 is the low byte of the size
  // field: it claims 127 bytes where 7 are present, and the record is still read. The case without
  // an IPTC resource holds a well-formed record under another id, which must not be picked up.
  const std::vector<Case> cases = {
      {"record beyond the end", with({0x1C, 2, 25, 0, 9, 'x'}), {{2, 25, "one"}}},
      {"header cut short", with({0x1C, 2, 25, 0}), {{2, 25, "one"}}},
      {"empty record whose data would start at the end", with({0x1C, 2, 25, 0, 0}), {{2, 25, "one"}}},
      {"lying extended length", with({0x1C, 2, 120, 0x80, 4, 0x7F, 0xFF, 0xFF, 0xFF, 'x'}), {{2, 25, "one"}}},
      {"most negative extended length", with({0x1C, 2, 120, 0x80, 4, 0x80, 0, 0, 0, 'x'}), {{2, 25, "one"}}},
      {"extended length cut short", with({0x1C, 2, 120, 0x80, 4, 0}), {{2, 25, "one"}}},
      {"leading bytes skipped", [&] { std::vector<uint8_t> b = {0, 0, 0x1C}; b.insert(b.end(), good.begin(), good.end()); return b; }(), {{2, 25, "one"}}},
      {"photoshop block without IPTC", PhotoshopBlock({{0x03ED, "", {0x1C, 2, 25, 0, 1, 'x'}}}), {}},
      {"photoshop block, resource size beyond the end",
       [] { auto b = PhotoshopBlock({{0x0404, "", {0x1C, 2, 25, 0, 2, 'a', 'b'}}}); b[25] = 0x7F; return b; }(),
       {{2, 25, "ab"}}},
      {"photoshop text alone", Bytes("Photoshop 3.0"), {}},
      {"a resource of another signature before the IPTC resource",
       [] {
         auto b = PhotoshopBlock({{0x03ED, "", {1, 2, 3, 4}}, {0x0404, "", {0x1C, 2, 25, 0, 2, 'a', 'b'}}});
         // Offset 14 is the first resource's signature. Only those four bytes change, so its id,
         // name and size still lead to the next resource.
         std::memcpy(b.data() + 14, "MeSa", 4);
         return b;
       }(),
       {{2, 25, "ab"}}},
      {"a damaged resource before the IPTC resource",
       [] {
         auto b = PhotoshopBlock({{0x03ED, "", {0x1C, 0x1C, 0x1C, 0x1C}}, {0x0404, "", {0x1C, 2, 25, 0, 2, 'a', 'b'}}});
         // Offset 22 is the high byte of the size, which becomes 0x7F000004. Stepping over the
         // resource by that size would miss the IPTC resource behind it.
         b[14 + 8] = 0x7F;  // size of the first resource far beyond the end
         return b;
       }(),
       {{2, 25, "ab"}}},
  };
  for (const auto& c : cases) {
    TIEIPTCInfoList l;
    // The load must return true exactly when the case expects items, so damage alone does not make
    // it fail.
    EXPECT_EQ(l.LoadFromStandardBuffer(c.buf.data(), (int32_t)c.buf.size()), !c.want.empty()) << c.why;
    ExpectItems(l, c.want, c.why);
  }
  TIEIPTCInfoList l;
  EXPECT_FALSE(l.LoadFromStandardBuffer(good.data(), 0));
  EXPECT_TRUE(l.UserChanged()) << "an empty buffer leaves the list marked changed";
}

TEST(IptcList, TextsFollowTheCodedCharacterSet) {
  TIEIPTCInfoList l;
  // The literal is split before the "e" because a hex escape takes in every hex digit that follows
  // it.
  l.AddStringItem(2, 120, "Gr\xFC\xDF" "e");  // Windows-1252 bytes
  EXPECT_EQ(l.GetStrings(0), "Gr\xC3\xBC\xC3\x9F" "e");
  // Text is passed in as UTF-8 and stored in the item's character set: the three bytes E2 82 AC
  // become the single byte 0x80.
  l.SetStrings(0, "\xE2\x82\xAC 5");         // the euro sign
  EXPECT_EQ(std::string((const char*)l.GetItemData(0), l.GetItemLength(0)), "\x80 5");
  // The getters answer an index outside the list with an empty text, a null pointer or zero;
  // SetStrings and DeleteItem throw EListError for one, as a later test checks.
  EXPECT_EQ(l.GetStrings(-1), "");
  EXPECT_EQ(l.GetStrings(1), "");
  EXPECT_EQ(l.GetItemData(1), nullptr);
  EXPECT_EQ(l.GetItemLength(-1), 0);

  // With dataset 1:90 = ESC % G the item data are UTF-8.
  TIEIPTCInfoList u;
  // This item takes index 0, so the caption below is item 1.
  u.AddStringItem(1, 90, "\x1B%G");
  u.AddStringItem(2, 120, "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_TRUE(u.IsUTF8());
  EXPECT_EQ(u.GetStrings(1), "Gr\xC3\xBC\xC3\x9F" "e");
  u.SetStrings(1, "\xE2\x82\xAC 5");
  EXPECT_EQ(std::string((const char*)u.GetItemData(1), u.GetItemLength(1)), "\xE2\x82\xAC 5");
}

TEST(IptcList, StreamRecordRoundTripAndLyingStreams) {
  TIEIPTCInfoList l;
  l.AddStringItem(2, 25, "k1");
  l.AddBufferItem(3, 7, "\0\1\2", 3);
  TMemoryStream s;
  l.SaveToStream(s);
  // The stream has 8 leading bytes, then 12 bytes of record number, dataset and length ahead of
  // each item's data: 8 + 14 + 15 = 37.
  EXPECT_EQ(s.Size(), 8 + (12 + 2) + (12 + 3));
  s.SetPosition(0);
  TIEIPTCInfoList back;
  back.LoadFromStream(s);
  // A stream load leaves the list marked changed, unlike a successful load from a standard buffer.
  EXPECT_TRUE(back.UserChanged());
  ExpectItems(back, {{2, 25, "k1"}, {3, 7, std::string("\0\1\2", 3)}});
  EXPECT_EQ(s.Position(), s.Size());

  // Fields are little-endian 32-bit values: four zero bytes, the item count, then record, dataset
  // and length for an item. The third stream claims 9 data bytes but holds one.
  const std::vector<std::vector<uint8_t>> bad = {
      {0, 0, 0, 0, 1, 0, 0, 0},                                              // item missing
      {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F},                                  // huge count
      {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 9, 0, 0, 0, 'a'},    // data cut short
      {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},  // negative
  };
  for (const auto& b : bad) {
    TIEIPTCInfoList x;
    x.AddStringItem(2, 25, "old");
    TIEMemStream m(b.data(), (int64_t)b.size());
    EXPECT_THROW(x.LoadFromStream(m), EIEException);
    // The old item is gone as well, so after a failed load the list is empty rather than stale or
    // half filled.
    EXPECT_EQ(x.Count(), 0);
  }
}

TEST(IptcList, ChangeTrackingAndCopies) {
  TIEIPTCInfoList l;
  EXPECT_FALSE(l.UserChanged());
  l.AddStringItem(2, 25, "a");
  EXPECT_TRUE(l.UserChanged());
  // Saved with the header, the buffer carries no version record, so the keyword is item 0 again
  // after the load. The plain form would put dataset 2:0 there and upset the index checks below.
  const auto buf = l.SaveToStandardBuffer(true);
  l.LoadFromStandardBuffer(buf.data(), (int32_t)buf.size());
  EXPECT_FALSE(l.UserChanged());
  TIEIPTCInfoList c;
  c.Assign(l);
  // Assign marks the copy as changed even though its source is not.
  EXPECT_TRUE(c.UserChanged());
  c.SetDataSet(0, 26);
  EXPECT_EQ(l.GetDataSet(0), 25) << "deep copy";
  l.InsertStringItem(0, 2, 5, "title");
  EXPECT_EQ(l.IndexOf(2, 5), 0);
  EXPECT_EQ(l.IndexOf(2, 99), -1);
  EXPECT_THROW(l.DeleteItem(5), EListError);
  EXPECT_THROW(l.SetStrings(-1, "x"), EListError);
}

// Keywords written by an independent tool are read from the APP13 segment,
// and a buffer made here is read back by that tool.
TEST(IptcList, KeywordsInteroperateWithExiftool) {
  lmrtest::TempDir dir;
  const std::string jpg = dir.file("a.jpg");
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c", "from PIL import Image; Image.new('RGB',(8,8)).save('" + jpg + "')"});
  const std::string plainCopy = dir.file("plain.jpg");
  // The copy is taken before exiftool edits the first file, so the segment inserted later is not
  // mixed with IPTC data from that edit.
  lmrtest::WriteFileBytes(plainCopy, lmrtest::ReadFileBytes(jpg));
  // The caption length 7300 is 0x1C84, which puts a 0x1C byte in the record's own length field.
  lmrtest::RunToolOk("exiftool", {"-q", "-m", "-overwrite_original", "-IPTC:Keywords=harbour",
                                  "-IPTC:Keywords=dawn", "-IPTC:Caption-Abstract=" + std::string(7300, 'w'),
                                  jpg});
  TIEIPTCInfoList l;
  for (const auto& [code, payload] : metatest::JpegSegments(lmrtest::ReadFileBytes(jpg)))
    if (code == JPEG_APP13) l.LoadFromStandardBuffer(payload.data(), (int32_t)payload.size());
  std::vector<std::string> keywords;
  for (int i = 0; i < l.Count(); ++i)
    if (l.GetRecordNumber(i) == 2 && l.GetDataSet(i) == 25) keywords.push_back(l.GetStrings(i));
  EXPECT_EQ(keywords, (std::vector<std::string>{"harbour", "dawn"}));
  const int cap = l.IndexOf(2, 120);
  // This must hold before the next line, because an index of -1 would make GetItemLength return 0
  // and hide the real cause.
  ASSERT_GE(cap, 0);
  EXPECT_EQ(l.GetItemLength(cap), 7300);

  TIEIPTCInfoList mine;
  mine.AddStringItem(2, 25, "north");
  mine.AddStringItem(2, 25, "quay");
  // 40000 bytes need the extended length form, so exiftool's answer also checks that header. With
  // the other records and the 26-byte header the payload is 40054 bytes, which still fits one JPEG
  // segment.
  mine.AddStringItem(2, 120, std::string(40000, 'z'));
  const std::string out = dir.file("b.jpg");
  lmrtest::WriteFileBytes(out, metatest::InsertSegment(lmrtest::ReadFileBytes(plainCopy), JPEG_APP13,
                                                       mine.SaveToStandardBuffer(true)));
  EXPECT_EQ(lmrtest::RunToolOk("exiftool", {"-s3", "-sep", ",", "-IPTC:Keywords", out}).out, "north,quay\n");
  EXPECT_EQ(lmrtest::RunToolOk("exiftool", {"-s3", "-IPTC:Caption-Abstract", out}).out,
            std::string(40000, 'z') + "\n");
}
