// The objects a parameter record owns, and the multi-image parameter list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "record/ieDicomTags.h"
#include "record/ietagshandler.h"
#include "record/iexBitmaps.h"
#include "record/iedictionary.h"
#include "record/ioparams.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> StreamBytes(TMemoryStream& m) { return m.Bytes(); }

// The cast to unsigned and the shifts write the low byte first on any machine: -5 becomes FB FF FF
// FF.
void PutLE32(std::vector<uint8_t>& v, int32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back((uint8_t)((uint32_t)x >> (8 * i)));
}

// One 32-byte tag record of the tag-list stream.
void PutRecord(std::vector<uint8_t>& v, uint16_t g, uint16_t e, uint8_t type, int32_t len) {
  // The record holds the group at 0, the element at 2, the type at 4 and the length at 16. The
  // bytes not set here stay zero.
  uint8_t r[32] = {};
  r[0] = (uint8_t)g;
  r[1] = (uint8_t)(g >> 8);
  r[2] = (uint8_t)e;
  r[3] = (uint8_t)(e >> 8);
  r[4] = type;
  // Copied in the machine's own byte order, which agrees with the fields above on a little-endian
  // machine.
  std::memcpy(r + 16, &len, 4);
  v.insert(v.end(), r, r + 32);
}

}  // namespace

// ---- DICOM tag list --------------------------------------------------------------------

TEST(DicomTags, SetTagStringPadsByType) {
  TIEDicomTags t;
  struct {
    uint16_t g, e;
    const char* value;
    // A std::string with a given length, because the UID row ends in NUL: built from a plain
    // literal it would stop after five characters and lose the pad.
    std::string stored;
    TIEDicomTagType type;
  } const rows[] = {
      {0x0020, 0x000D, "1.2.3", std::string("1.2.3\0", 6), dvUI},  // UI: NUL
      {0x0010, 0x0010, "Doe", "Doe ", dvPN},                       // others: blank
      {0x0010, 0x0020, "", "  ", dvLO},                            // empty: two pads
      {0x0009, 0x1001, "abc", "abc ", dvCS},                       // unknown tag: CS
  };
  // DataLen counts the pad but not the terminator. "Doe" is stored as four bytes, "Doe" and a
  // blank, and Data[4] must still exist and be zero.
  for (const auto& r : rows) {
    t.SetTagString(r.g, r.e, r.value, true);
    const TIEDicomTag* tag = t.GetTag(r.g, r.e);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->DataType, r.type) << r.value;
    EXPECT_EQ(tag->DataLen, (int32_t)r.stored.size()) << r.value;
    EXPECT_EQ(std::string((const char*)tag->Data.data(), (size_t)tag->DataLen), r.stored);
    EXPECT_EQ(tag->Data[(size_t)tag->DataLen], 0);  // terminated in memory
  }
  // Written out instead of EXPECT_THROW because the message is compared too. FAIL() leaves the
  // test, so the check after the block runs only when the exception came.
  try {
    t.SetTagString(0x0028, 0x0010, "512", true);  // US
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_EQ(e.Message, "Tag 0028,0010 cannot be a string");
  }
  // The refused call must not leave a half-made tag behind.
  EXPECT_EQ(t.IndexOf(0x0028, 0x0010), -1);
}

TEST(DicomTags, InsertionOrderDuplicatesAndReplace) {
  TIEDicomTags t;
  // Added out of order on purpose. The list sorts by group and element, so the 0008 tag, added
  // second, lands at index 0, and the two equal tags take 1 and 2 in the order they were added.
  t.AddTag(0x0010, 0x0010, dvPN, "A ", 2);
  t.AddTag(0x0008, 0x0020, dvDA, "20200101", 8);
  t.AddTag(0x0010, 0x0010, dvPN, "B ", 2);
  // Five bytes are announced but the pointer is null. The tag must be kept with length 0 rather
  // than be filled from the null pointer.
  t.AddTag(0xFFFE, 0xE000, dvUnknown, nullptr, 5);  // no value
  ASSERT_EQ(t.Count(), 4);
  EXPECT_EQ(t.GetTag(0)->Group, 0x0008);
  EXPECT_EQ(t.GetTagString(1), "A ");
  EXPECT_EQ(t.GetTagString(2), "B ");  // the second right after the first
  EXPECT_EQ(t.GetTag(3)->DataLen, 0);
  EXPECT_EQ(t.GetTagString(3), "");
  // Both 0010,0010 entries give way to the one new value, so the count falls from 4 to 3.
  // Replacing just the first would leave "B " in the list.
  t.SetTagString(0x0010, 0x0010, "C", true);
  EXPECT_EQ(t.Count(), 3);
  EXPECT_EQ(t.GetTagString(0x0010, 0x0010), "C ");
  // Absence shows in two ways: an index past the end gives a null tag, while the text of a tag
  // that is not there is simply empty.
  EXPECT_EQ(t.GetTag(7), nullptr);
  EXPECT_EQ(t.GetTagString(0x7777, 0x0001), "");
}

TEST(DicomTags, NumericValuesAsText) {
  TIEDicomTags t;
  // With all bits set the signedness shows. The 32-bit UL prints as "-1", though it is an unsigned
  // type, while the same two bytes FF FF give 65535 as US and -1 as SS.
  const uint32_t all = 0xFFFFFFFFu;
  const double fd = 2.5;
  const uint16_t us = 0xFFFF;
  t.AddTag(0x0028, 0x0000, dvUL, &all, 4);
  t.AddTag(0x0028, 0x0001, dvFD, &fd, 8);
  t.AddTag(0x0028, 0x0002, dvUS, &us, 2);
  t.AddTag(0x0028, 0x0003, dvSS, &us, 2);
  t.AddTag(0x0028, 0x0004, dvUL, &us, 2);  // too short for its type
  EXPECT_EQ(t.GetTagString(0), "-1");
  EXPECT_EQ(t.GetTagString(1), "2.500000");
  EXPECT_EQ(t.GetTagString(2), "65535");
  EXPECT_EQ(t.GetTagString(3), "-1");
  EXPECT_EQ(t.GetTagString(4), "");

  // Values beyond 18 integer digits switch to scientific form: the text
  // is never cut and reads back as the stored value.
  const double big = -1e300, wide = 123456789012345.5;
  const float bigf = 3e38f;
  t.AddTag(0x0028, 0x0005, dvFD, &big, 8);
  t.AddTag(0x0028, 0x0006, dvFL, &bigf, 4);
  t.AddTag(0x0028, 0x0007, dvFD, &wide, 8);
  const std::string s = t.GetTagString(0x0028, 0x0005);
  EXPECT_NE(s.find('E'), std::string::npos) << s;
  EXPECT_EQ(std::strtod(s.c_str(), nullptr), big) << s;
  const std::string f = t.GetTagString(0x0028, 0x0006);
  // Compared with the stored float widened to double, not with the literal 3e38, because the two
  // differ. The text must carry enough digits to give back the float.
  EXPECT_EQ(std::strtod(f.c_str(), nullptr), (double)bigf) << f;
  EXPECT_EQ(t.GetTagString(0x0028, 0x0007), "123456789012345.500000");
}

TEST(DicomTags, StreamRoundTripWithNesting) {
  TIEDicomTags t;
  // Eight characters are already an even length, so no pad is added and the text reads back
  // without a trailing blank.
  t.SetTagString(0x0010, 0x0010, "Doe^John", true);
  std::vector<std::unique_ptr<TIEDicomTags>> items;
  // "first" has five letters and gets a blank, "second" has six and gets none. This is why the
  // texts expected below are "first " and "second".
  for (const char* v : {"first", "second"}) {
    auto item = std::make_unique<TIEDicomTags>();
    item->SetTagString(0x0008, 0x0060, v, true);
    items.push_back(std::move(item));
  }
  // The items are moved in, so from here on the sequence tag owns the nested lists and the local
  // vector must not be used for them.
  t.AddTag(0x0040, 0xA730, dvSQ, nullptr, 0, std::move(items));

  TMemoryStream m;
  t.SaveToStream(m);
  // Writing leaves the position at the end, so the stream has to be rewound before it is read.
  m.SetPosition(0);
  TIEDicomTags back;
  back.SetTagString(0x0008, 0x0020, "x", true);  // loading appends
  back.LoadFromStream(m);
  EXPECT_EQ(m.Position(), m.Size());
  // One tag set before loading plus two from the stream. The earlier tag, of group 0008, stays at
  // index 0, which puts the name at 1 and the sequence at 2.
  ASSERT_EQ(back.Count(), 3);
  EXPECT_EQ(back.GetTagString(1), "Doe^John");
  const TIEDicomTag* sq = back.GetTag(2);
  ASSERT_EQ(sq->Children.size(), 2u);
  EXPECT_EQ(sq->Children[1]->GetTagString(0x0008, 0x0060), "second");

  // Assign is a deep copy in the source's order.
  TIEDicomTags copy;
  copy.Assign(back);
  // The source is emptied before the copy is read, so children shared between the two lists would
  // be found out here.
  back.Clear();
  ASSERT_EQ(copy.Count(), 3);
  EXPECT_EQ(copy.GetTag(2)->Children[0]->GetTagString(0x0008, 0x0060), "first ");

  // Version byte 0: nothing follows, the list stays.
  const uint8_t zero = 0;
  TIEMemStream none(&zero, 1);
  copy.LoadFromStream(none);
  EXPECT_EQ(copy.Count(), 3);
}

TEST(DicomTags, LyingStreamsFailCleanly) {
  // Every stream opens with version byte 3 and a little-endian count, so the reader gets past the
  // start and meets the damage at a different depth in each case.
  std::vector<std::vector<uint8_t>> cases;
  {  // a count far beyond the bytes that follow
    std::vector<uint8_t> v = {3};
    PutLE32(v, 0x7FFFFFFF);
    cases.push_back(v);
  }
  {  // a value length beyond the end
    std::vector<uint8_t> v = {3};
    PutLE32(v, 1);
    PutRecord(v, 0x0010, 0x0010, dvPN, 1 << 30);
    v.insert(v.end(), {'a', 'b'});
    cases.push_back(v);
  }
  {  // a record cut short
    std::vector<uint8_t> v = {3};
    PutLE32(v, 1);
    v.insert(v.end(), 10, 0);
    cases.push_back(v);
  }
  {  // a child count beyond the end
    std::vector<uint8_t> v = {3};
    PutLE32(v, 1);
    // After its own 32 bytes a sequence record is followed by a child count, here a million with
    // nothing behind it.
    PutRecord(v, 0x0040, 0xA730, dvSQ, 0);
    PutLE32(v, 1000000);
    cases.push_back(v);
  }
  {  // sequences nested without end
    std::vector<uint8_t> v;
    // One level takes 1 + 4 + 32 + 4 = 41 bytes and is well formed in itself, so 200 levels make
    // 8200 bytes. The data ends where the next list should begin, so the load has to fail at
    // whatever depth it stops.
    for (int i = 0; i < 200; ++i) {
      v.push_back(3);
      PutLE32(v, 1);
      PutRecord(v, 0x0040, 0xA730, dvSQ, 0);
      PutLE32(v, 1);
    }
    cases.push_back(v);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    TIEDicomTags t;
    // This tag is there before the load. A reader that appended tags as it went could leave a
    // count other than 1 after the exception.
    t.SetTagString(0x0010, 0x0010, "keep", true);
    TIEMemStream s(cases[i].data(), (int64_t)cases[i].size());
    EXPECT_THROW(t.LoadFromStream(s), EIEException) << "case " << i;
    EXPECT_EQ(t.Count(), 1) << "case " << i;
  }
}

// ---- annotation blocks ---------------------------------------------------------------------

TEST(DerorIrAnnot, BufferAndStreamForms) {
  TIEDerorIrAnnot a;
  // Starts as true so that the false found after the second call must have been written by it.
  bool vect = true;
  // Eleven bytes are one short of the twelve-letter signature, so a prefix of it is not enough.
  EXPECT_FALSE(TIEDerorIrAnnot::BufferContainsDerorIrAnnot("IENVIEWANNO", 11, vect));
  EXPECT_TRUE(TIEDerorIrAnnot::BufferContainsDerorIrAnnot("IENVIEWANNOT", 12, vect));
  EXPECT_FALSE(vect);
  EXPECT_FALSE(TIEDerorIrAnnot::BufferContainsDerorIrAnnot("SOMETHINGELSE", 13, vect));
  EXPECT_FALSE(vect);  // left alone

  // The signature alone counts as an empty block, and an empty block saves to no bytes at all, not
  // to a bare signature.
  a.LoadFromBuffer("IENVIEWANNOT", 12);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_FALSE(a.IEVectObjects());
  EXPECT_TRUE(a.SaveToBuffer().empty());

  const std::string tag = "IENVIEWANNOTlayers-bytes";
  // Loading takes the twelve signature bytes off and SaveToBuffer puts them back. Data() therefore
  // holds just "layers-bytes", as the copy below shows.
  a.LoadFromBuffer(tag.data(), (int32_t)tag.size());
  EXPECT_EQ(a.SaveToBuffer(), Bytes(tag));  // the tag's bytes come back unchanged

  TIEDerorIrAnnot copy;
  copy.Assign(a);
  EXPECT_FALSE(copy.IEVectObjects());
  EXPECT_EQ(copy.Data(), Bytes("layers-bytes"));
  // Fifteen bytes are long enough for the signature, so the refusal rests on the content. The old
  // data goes, but the flag that Assign brought over stays false.
  copy.LoadFromBuffer("garbage-garbage", 15);  // unrecognised: empty, kind kept
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_FALSE(copy.IEVectObjects());

  TMemoryStream m;
  // In the stream form an empty block is a zero length of four bytes, unlike the buffer form,
  // which is empty.
  TIEDerorIrAnnot().SaveToStream(m);
  EXPECT_EQ(StreamBytes(m), std::vector<uint8_t>(4, 0));
  m.Clear();
  a.SaveToStream(m);
  m.SetPosition(0);
  TIEDerorIrAnnot back;
  // These bytes also serve the next check: after the refused length the block must be empty, so
  // the old content may not survive a failed load.
  back.LoadFromStream(m);
  EXPECT_EQ(back.Data(), Bytes("layers-bytes"));
  EXPECT_EQ(m.Position(), m.Size());

  // A length the stream cannot hold: refused, block empty.
  std::vector<uint8_t> lying;
  PutLE32(lying, 1000);
  lying.insert(lying.end(), {'x', 'y'});
  TIEMemStream s(lying.data(), (int64_t)lying.size());
  EXPECT_THROW(back.LoadFromStream(s), EIEException);
  EXPECT_TRUE(back.IsEmpty());
  std::vector<uint8_t> negative;
  PutLE32(negative, -5);
  TIEMemStream n(negative.data(), 4);
  EXPECT_THROW(back.LoadFromStream(n), EIEException);
}

TEST(ImagingAnnot, AssignIsDeepAndStreamsCarryNothing) {
  TIEImagingAnnot a;
  auto line = std::make_unique<TIEImagingObject>();
  // uType() answers with the first attribute, so the 3 set here is the one read from the copy.
  line->attrib[0] = 3;
  line->points = {{0, 10}, {20, 0}};
  auto text = std::make_unique<TIEImagingObject>();
  text->attrib[0] = 7;
  text->text = "hello";
  auto pic = std::make_unique<TIEImagingObject>();
  pic->attrib[0] = 1;
  pic->image = std::make_unique<TIEBitmap>(5, 4, ie24RGB);
  a.AddObject(std::move(line));
  a.AddObject(std::move(text));
  a.AddObject(std::move(pic));

  TIEImagingAnnot b;
  // An object of its own lets the test tell replacing from appending: three objects after Assign,
  // not four.
  b.AddObject(std::make_unique<TIEImagingObject>());
  b.Assign(a);
  ASSERT_EQ(b.ObjectsCount(), 3);
  EXPECT_EQ(b.GetObject(0).uType(), 3);
  EXPECT_EQ(b.GetObject(0).points, a.GetObject(0).points);
  EXPECT_EQ(b.GetObject(1).text, "hello");
  // The text is optional. An object that never had one must not come out of the copy with an empty
  // text instead.
  EXPECT_FALSE(b.GetObject(0).text.has_value());
  ASSERT_NE(b.GetObject(2).image, nullptr);
  // The object owns its bitmap, so the copy needs another one; a shared pointer value would dangle
  // once the source is cleared below.
  EXPECT_NE(b.GetObject(2).image.get(), a.GetObject(2).image.get());
  EXPECT_EQ(b.GetObject(2).image->Width(), 5);
  a.Clear();
  EXPECT_EQ(b.ObjectsCount(), 3);

  TMemoryStream m;
  // Saving writes no bytes and loading reads none, so the three objects are still there afterwards
  // and neither call may be used to carry them.
  b.SaveToStream(m);
  EXPECT_EQ(m.Size(), 0);
  b.LoadFromStream(m);
  EXPECT_EQ(b.ObjectsCount(), 3);
}

// ---- maker-note block ---------------------------------------------------------------------

TEST(TagsHandler, AssignCopiesBlockByteOrderAndMakerInfo) {
  TIETagsHandler h;
  // Two entries: 0x0001 SHORT inline, 0x0002 ASCII 6 bytes out of line at 26.
  std::vector<uint8_t> block = {2, 0,                                   // N
                                1, 0, 3, 0, 1, 0, 0, 0, 7, 0, 0, 0,     // tag 1
                                2, 0, 2, 0, 6, 0, 0, 0, 26, 0, 0, 0,    // tag 2
                                'N', 'i', 'k', 'o', 'n', 0};
  // The raw bytes are put in directly, so Update() has to follow before the entries can be asked
  // for.
  h.Data().Bytes() = block;
  h.Update();
  // The block itself is little-endian, so the flag is switched after Update() has read it. False
  // differs from the default, which makes a copy that drops it visible.
  h.SetLittleEndian(false);
  h.SetUnparsedData(Bytes("raw maker note"));
  TIEEXIFMakerNoteDeviceInfo info;
  // The length of 10 keeps the NULs inside the signature: five letters and five more bytes.
  info.signature = std::string("Nikon\0\2\x10\0\0", 10);
  info.base = iemnTIFFHeader;
  info.headerType = iemnTIFF;
  info.byteOrder = ieboFromTIFFHeader;
  h.SetEXIFMakerInfo(info);
  ASSERT_EQ(h.NumTags(), 2);
  // Two count bytes and two entries of twelve bytes each make 26, the place where the six-byte
  // text starts.
  EXPECT_EQ(h.Tag(1).DataPos, 26u);
  EXPECT_TRUE(h.TagExists(2));

  TIETagsHandler c;
  c.Assign(h);
  EXPECT_EQ(c.DataBytes(), block);
  EXPECT_FALSE(c.LittleEndian());
  EXPECT_EQ(c.NumTags(), 2);
  EXPECT_EQ(c.Tag(0), h.Tag(0));
  EXPECT_EQ(c.UnparsedData(), Bytes("raw maker note"));
  EXPECT_EQ(c.EXIFMakerInfo(), info);

  c.Clear();
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_TRUE(c.LittleEndian());
  EXPECT_EQ(c.NumTags(), 0);
  EXPECT_EQ(c.EXIFMakerInfo(), TIEEXIFMakerNoteDeviceInfo());

  // A count larger than the block takes only the entries that are there.
  TIETagsHandler s;
  // The count says 200, but after its two bytes only 14 are left: one whole entry of twelve and
  // two stray bytes, which are ignored.
  s.Data().Bytes() = {200, 0, 1, 0, 3, 0, 1, 0, 0, 0, 7, 0, 0, 0, 9, 9};
  s.Update();
  EXPECT_EQ(s.NumTags(), 1);
}

// ---- metadata dictionary ---------------------------------------------------------------------

TEST(Dictionary, ParseXmlIntoNestedEntries) {
  TIEDictionary d;
  d.Parse(
      "<?xpacket begin=\"\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
      "<!-- comment --><rdf:Description dc:format=\"image/jpeg\">"
      "<dc:subject><rdf:Bag><rdf:li>one</rdf:li><rdf:li>two &amp; &#x33;</rdf:li></rdf:Bag>"
      "</dc:subject><empty/></rdf:Description></x:xmpmeta><?xpacket end=\"w\"?>");
  TIEDictionary* meta = d.GetDictionary("X:XMPMETA");  // keys ignore case
  ASSERT_NE(meta, nullptr);
  TIEDictionary* desc = meta->GetDictionary("rdf:Description");
  ASSERT_NE(desc, nullptr);
  // An attribute is looked up like a child element: both are keys of the element's dictionary.
  EXPECT_EQ(desc->GetString("dc:format"), "image/jpeg");
  // The element is there but has no content, so its empty text is returned and not the default
  // "?".
  EXPECT_EQ(desc->GetString("empty", "?"), "");
  const TIEDictValue* li = desc->GetDictionary("dc:subject")->GetDictionary("rdf:Bag")->Get("rdf:li");
  ASSERT_NE(li, nullptr);
  // Two rdf:li elements under one parent share a key, so the entry turns into a list that keeps
  // their order.
  ASSERT_EQ(li->Kind, TIEDictValue::dvkList);
  ASSERT_EQ(li->List.size(), 2u);
  EXPECT_EQ(li->List[1].Str, "two & 3");

  // Copies are deep.
  TIEDictionary copy;
  copy.Assign(d);
  d.Clear();
  EXPECT_NE(copy.GetDictionary("x:xmpmeta"), nullptr);

  // Malformed or hostile text raises; nesting is bounded.
  for (const std::string& bad : std::vector<std::string>{"<a><b></a>", "<a x=1/>", "<a>", std::string(10000, '<')}) {
    TIEDictionary e;
    // The message shows 20 characters at most, because one of the texts is 10000 long.
    EXPECT_THROW(e.Parse(bad), EIEException) << bad.substr(0, 20);
  }
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<a>";
  TIEDictionary e;
  EXPECT_THROW(e.Parse(deep), EIEException);

  // A long run of ampersands without a closing semicolon is text, read in
  // one pass (a search for the semicolon from every ampersand would not end
  // in reasonable time for a packet of this size).
  TIEDictionary amp;
  // 4 << 20 is 4194304 ampersands; the closing entity adds one more, so the text has 4194305
  // characters, all of them ampersands.
  amp.Parse("<t>" + std::string(4 << 20, '&') + "&amp;</t>");
  const std::string t = amp.GetString("t");
  ASSERT_EQ(t.size(), (size_t(4) << 20) + 1);
  EXPECT_EQ(t.find_first_not_of('&'), std::string::npos);
}

// ---- TIOMultiParams ------------------------------------------------------------------------

TEST(MultiParams, SlotsAreMadeLazilyWithThePreviousCompression) {
  TIOMultiParams m;
  EXPECT_EQ(m.Count(), 0);
  EXPECT_EQ(m.GetParams(0), nullptr);
  m.Allocate(3);
  // Asking for slot 2 makes its record and no other. HasParams only looks, so slots 0 and 1 are
  // still reported empty.
  ASSERT_NE(m.GetParams(2), nullptr);
  EXPECT_FALSE(m.HasParams(0));
  EXPECT_FALSE(m.HasParams(1));
  EXPECT_EQ(m.GetParams(2)->TIFF_Compression, ioTIFF_UNCOMPRESSED);
  EXPECT_EQ(m.GetParams(3), nullptr);
  m.Allocate(1);  // never shrinks
  EXPECT_EQ(m.Count(), 3);

  TIOMultiParams g;
  g.Allocate(1);
  g.GetParams(0)->TIFF_Compression = ioTIFF_G4FAX;
  g.GetParams(0)->PDF_PaperWidth = 100;
  g.GetParams(0)->JPEG_MarkerList.AddMarker(JPEG_COM, "c", 1);
  // Slot 1 gets its record at the GetParams call below, and by then slot 0 is filled. The settings
  // are taken from there, but the marker list starts empty.
  g.Allocate(2);
  EXPECT_EQ(g.GetParams(1)->TIFF_Compression, ioTIFF_G4FAX);
  EXPECT_EQ(g.GetParams(1)->PDF_PaperWidth, 100);  // page options included
  EXPECT_EQ(g.GetParams(1)->JPEG_MarkerList.Count(), 0);

  // DuplicateCompressionInfo: every entry takes entry 0's settings.
  g.GetParams(1)->TIFF_Compression = ioTIFF_LZW;
  g.Allocate(3);
  g.GetParams(0)->JPEG_Quality = 42;
  g.DuplicateCompressionInfo(false);
  for (int k = 1; k < 3; ++k) {
    EXPECT_EQ(g.GetParams(k)->TIFF_Compression, ioTIFF_G4FAX) << k;
    EXPECT_EQ(g.GetParams(k)->JPEG_Quality, 42) << k;
  }
  TIOMultiParams one;
  one.Allocate(1);
  one.GetParams(0)->JPEG_Quality = 7;
  one.DuplicateCompressionInfo(true);
  EXPECT_EQ(one.GetParams(0)->JPEG_Quality, 7);
  TIOMultiParams empty;
  empty.DuplicateCompressionInfo(true);  // nothing to copy from
}

TEST(MultiParams, UpdateExOperations) {
  // The first argument of UpdateEx picks the operation. Here 6 empties the list and 7 makes as
  // many slots as the third argument says, so each use starts afresh.
  auto make = [](TIOMultiParams& m, std::initializer_list<const char*> names) {
    m.UpdateEx(6, 0, 0);
    m.UpdateEx(7, 0, (int)names.size());
    int k = 0;
    for (const char* n : names) m.GetParams(k++)->FileName = n;
  };
  auto names = [](TIOMultiParams& m) {
    std::string s;
    // HasParams is asked first because GetParams would make the missing record, and the test would
    // then change the empty slot it wants to show as "_".
    for (int k = 0; k < m.Count(); ++k) s += m.HasParams(k) ? m.GetParams(k)->FileName : "_";
    return s;
  };
  TIOMultiParams m;
  make(m, {"a", "b", "c", "d"});
  // Operation 5 moves a group: entries 3 and 0, d and a, go in that order before what stood at
  // slot 1. With b and c left over, "abcd" becomes "dabc".
  m.UpdateEx(5, 0, 1, {3, 0});
  EXPECT_EQ(names(m), "dabc");

  m.UpdateEx(1, m.Count(), 0);  // append an empty slot
  EXPECT_EQ(names(m), "dabc_");
  m.UpdateEx(1, 1, 0);
  EXPECT_EQ(names(m), "d_abc_");
  m.UpdateEx(2, 1, 0);
  m.UpdateEx(2, 99, 0);  // beyond the end: nothing
  EXPECT_EQ(names(m), "dabc_");
  m.UpdateEx(3, 0, m.Count() + 5);  // to the end
  EXPECT_EQ(names(m), "abc_d");
  m.UpdateEx(3, 1, 1);   // same place: nothing
  m.UpdateEx(3, -1, 2);  // negative: nothing
  EXPECT_EQ(names(m), "abc_d");
  // Operation 4 swaps two slots, here the first and the last of five, and the empty slot 3 stays
  // where it is.
  m.UpdateEx(4, 0, 4);
  EXPECT_EQ(names(m), "dbc_a");
  // Swap, insert and group move raise on a bad index, while delete and single move above pass over
  // it in silence.
  EXPECT_THROW(m.UpdateEx(4, 0, 9), EListError);
  EXPECT_THROW(m.UpdateEx(1, -1, 0), EListError);
  // A group move to a place beyond the list is refused before any entry is
  // taken out of its slot: no record is lost.
  EXPECT_THROW(m.UpdateEx(5, 0, 99, {0, 1}), EListError);
  EXPECT_EQ(names(m), "dbc_a");
  EXPECT_THROW(m.UpdateEx(5, 0, 0, {7}), EListError);
  EXPECT_EQ(names(m), "dbc_a");
  // An unknown operation number does nothing and raises nothing.
  m.UpdateEx(42, 0, 0);
  EXPECT_EQ(m.Count(), 5);
  m.UpdateEx(6, 0, 0);
  EXPECT_EQ(m.Count(), 0);
}

TEST(MultiParams, AssignCopiesTheSourceSlotsAndKeepsTheRest) {
  TIOMultiParams src, dst;
  src.Allocate(2);
  src.GetParams(0)->FileName = "s0";
  // slot 1 of the source is empty: it is made while being read
  dst.Allocate(4);
  for (int k = 0; k < 4; ++k) dst.GetParams(k)->FileName = "d" + std::to_string(k);
  dst.Assign(src);
  EXPECT_EQ(dst.GetParams(0)->FileName, "s0");
  // The empty source slot still counts: its fresh record replaces "d1" with an empty name. Slots 2
  // and 3 have no counterpart and keep theirs.
  EXPECT_EQ(dst.GetParams(1)->FileName, "");
  EXPECT_TRUE(src.HasParams(1));
  EXPECT_EQ(dst.GetParams(2)->FileName, "d2");
  EXPECT_EQ(dst.GetParams(3)->FileName, "d3");
  EXPECT_NE(dst.GetParams(0), src.GetParams(0));
}
