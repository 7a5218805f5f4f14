/*
 * Checks the JPEG marker list and the helpers that recognise EXIF blocks and build, find, read and
 * validate XMP packets. The list tests cover sorting, size limits, editing and the binary stream
 * form, including streams whose counts or lengths do not match their data. The XMP tests go from
 * the block layout, through transfer to and from a parameter object, to the exact fault text for
 * packets that are not well-formed. Python's expat parser and exiftool act as outside judges, so
 * those tests need both tools to run.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "record/iemarkers.h"
#include "record/ioparams.h"
#include "metahelpers.h"
#include "testsupport.h"

using metatest::Bytes;

namespace {

// The length 12 includes the identifier's closing zero, which puts the sequence number at offset
// 12 and the total at 13. The ten filler bytes repeat the sequence number, so chunks differ in
// content too.
std::vector<uint8_t> IccChunk(uint8_t seq, uint8_t total) {
  std::vector<uint8_t> p = Bytes(std::string("ICC_PROFILE", 12));
  p.push_back(seq);
  p.push_back(total);
  p.insert(p.end(), 10, seq);
  return p;
}

void Add(TIEMarkerList& l, uint8_t code, const std::vector<uint8_t>& p) {
  l.AddMarker(code, p.data(), (int32_t)p.size());
}

// Returns a copy, so the result does not depend on the list's storage once the call is over.
std::vector<uint8_t> Payload(const TIEMarkerList& l, int i) {
  const uint8_t* d = l.GetMarkerData(i);
  return std::vector<uint8_t>(d, d + l.GetMarkerLength(i));
}

}  // namespace

TEST(MarkerList, SortOrdersCodesIccChunksAndExifAndKeepsEqualMarkersInOrder) {
  TIEMarkerList l;
  const auto xmp = BuildXmpBlock("<x/>");
  // The explicit length keeps the two zero bytes and the "MM" after them; a plain literal would
  // end at "Exif".
  const auto exif = Bytes(std::string("Exif\0\0MM", 8));
  Add(l, JPEG_COM, Bytes("comment 0"));
  Add(l, JPEG_APP2, IccChunk(3, 3));
  Add(l, JPEG_APP13, Bytes("Photoshop 3.0"));
  Add(l, JPEG_APP1, xmp);
  Add(l, JPEG_APP2, IccChunk(1, 3));
  // Many equal markers: an unstable sort would shuffle them.
  for (int i = 1; i < 12; ++i) Add(l, JPEG_COM, Bytes("comment " + std::to_string(i)));
  // Shares the APP2 code with the ICC chunks but has another identifier. It is added after two of
  // them, so only the sort can bring it in front.
  Add(l, JPEG_APP2, Bytes(std::string("FPXR\0other", 10)));
  Add(l, JPEG_APP1, exif);
  Add(l, JPEG_APP2, IccChunk(2, 3));
  Add(l, JPEG_APP0, Bytes("JFIF"));
  l.Sort();

  // The 20 markers are 12 comments, 3 ICC chunks and one each of APP0, EXIF, XMP, the other APP2
  // and APP13.
  ASSERT_EQ(l.Count(), 20);
  // The index runs through the whole list, each block of checks starting where the one before
  // ended, so a marker out of place also upsets the checks after it.
  int i = 0;
  EXPECT_EQ(l.GetMarkerType(i), JPEG_APP0); ++i;
  EXPECT_EQ(Payload(l, i), exif) << "EXIF becomes the first APP1"; ++i;
  EXPECT_EQ(Payload(l, i), xmp); ++i;
  EXPECT_EQ(Payload(l, i), Bytes(std::string("FPXR\0other", 10))) << "a non-ICC APP2 comes before the chunks"; ++i;
  for (uint8_t seq = 1; seq <= 3; ++seq, ++i) {
    ASSERT_EQ(l.GetMarkerType(i), JPEG_APP2);
    // Offset 12 is the chunk's sequence number. The chunks went in as 3, 1, 2 and must come out as
    // 1, 2, 3.
    EXPECT_EQ(l.GetMarkerData(i)[12], seq);
  }
  EXPECT_EQ(l.GetMarkerType(i), JPEG_APP13); ++i;
  for (int c = 0; c < 12; ++c, ++i) {
    ASSERT_EQ(l.GetMarkerType(i), JPEG_COM);
    EXPECT_EQ(Payload(l, i), Bytes("comment " + std::to_string(c)));
  }
}

TEST(MarkerList, PayloadsBeyondOneSegmentAreRefused) {
  TIEMarkerList l;
  // One byte above the limit. The same buffer is used again below with the length given as the
  // limit itself, so both sides of the boundary are tested.
  std::vector<uint8_t> big(IEMaxMarkerPayload + 1, 7);
  EXPECT_THROW(l.AddMarker(JPEG_APP1, big.data(), (int32_t)big.size()), EIEException);
  // InsertMarker takes the data before the marker code, while AddMarker takes the code first.
  EXPECT_THROW(l.InsertMarker(0, big.data(), JPEG_APP1, (int32_t)big.size()), EIEException);
  // A refused call must not leave an empty or partial marker behind. This also makes the next
  // AddMarker return index 0.
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.AddMarker(JPEG_APP1, big.data(), IEMaxMarkerPayload), 0);
  EXPECT_EQ(l.GetMarkerLength(0), IEMaxMarkerPayload);
  EXPECT_THROW(l.SetMarker(0, JPEG_APP2, big.data(), (int32_t)big.size()), EIEException);
  EXPECT_EQ(l.GetMarkerType(0), JPEG_APP1) << "a refused SetMarker leaves the marker";
  // A negative length is refused with the same exception as one that is too large.
  EXPECT_THROW(l.SetMarker(0, JPEG_APP2, big.data(), -1), EIEException);
}

TEST(MarkerList, EditingOperationsAndIndexErrors) {
  TIEMarkerList l;
  Add(l, JPEG_APP1, Bytes("a"));
  Add(l, JPEG_APP2, IccChunk(1, 1));
  Add(l, JPEG_COM, Bytes("c"));
  Add(l, JPEG_APP1, Bytes("d"));
  // The list is now APP1, APP13, APP2, COM, APP1: five markers, with the new one at index 1.
  l.InsertMarker(1, "xy", JPEG_APP13, 2);
  EXPECT_EQ(l.IndexOf(JPEG_APP13), 1);
  EXPECT_EQ(l.IndexOf(0xEF), -1);
  EXPECT_EQ(std::string((const char*)l.GetMarkerData(1), 2), "xy");
  TMemoryStream& s = l.GetMarkerStream(1);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Size(), 2);

  TIEMarkerList copy;
  copy.Assign(l);
  // Removes both APP1 markers, the first and the last, leaving three. The copy must keep all five.
  l.DeleteMarkerInstances(JPEG_APP1);
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(copy.Count(), 5) << "Assign makes a deep copy";
  // Assigning null is ignored rather than taken as a request to clear the list.
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Count(), 5);

  l.ClearExcept({JPEG_APP2});
  ASSERT_EQ(l.Count(), 1);
  EXPECT_EQ(l.GetMarkerType(0), JPEG_APP2);
  // With one marker left, -1 and 1 are the nearest indexes outside the list on either side.
  for (int bad : {-1, 1}) {
    EXPECT_THROW(l.GetMarkerData(bad), EListError);
    EXPECT_THROW(l.GetMarkerLength(bad), EListError);
    EXPECT_THROW(l.DeleteMarker(bad), EListError);
  }
  // Index 3 lies past the end of a one-marker list; the insertion fails instead of being moved to
  // the end.
  EXPECT_THROW(l.InsertMarker(3, "x", JPEG_COM, 1), EListError);
  l.Clear();
  EXPECT_TRUE(l.IsEmpty());
}

TEST(MarkerList, StreamRecordRoundTripsWithItsLayout) {
  TIEMarkerList l;
  Add(l, JPEG_COM, Bytes("hi"));
  // An empty payload is a valid marker. It is written as its code and a zero length, and must be
  // counted again on loading.
  Add(l, JPEG_APP2, {});
  TMemoryStream s;
  l.SaveToStream(s);
  // The layout is one zero byte, a 32-bit little-endian count, then for each marker its code, a
  // 32-bit little-endian length and the payload: 5 + 7 + 5 = 17 bytes.
  const std::vector<uint8_t> expected = {0, 2, 0, 0, 0, 0xFE, 2, 0, 0, 0, 'h', 'i', 0xE2, 0, 0, 0, 0};
  EXPECT_EQ(s.Bytes(), expected);

  s.SetPosition(0);
  TIEMarkerList back;
  // The load replaces what the list held, so this marker must not show up in the count of 2.
  Add(back, JPEG_APP0, Bytes("old"));
  back.LoadFromStream(s);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.GetMarkerType(0), JPEG_COM);
  EXPECT_EQ(Payload(back, 0), Bytes("hi"));
  EXPECT_EQ(back.GetMarkerLength(1), 0);
  EXPECT_EQ(s.Position(), s.Size()) << "the record is consumed exactly";
}

TEST(MarkerList, TruncatedOrLyingStreamFailsCleanly) {
  struct Case { const char* why; std::vector<uint8_t> bytes; };
  // The first byte of the non-empty streams is the leading zero of the layout, followed by the
  // count. A count of 65535 with a single marker present must end in an exception, as must the
  // length 0x7FFFFFFF with one byte behind it.
  const Case cases[] = {
      {"empty", {}},
      {"count cut short", {0, 1, 0}},
      {"count beyond the data", {0, 0xFF, 0xFF, 0, 0, 0xFE, 1, 0, 0, 0, 'x'}},
      {"negative count", {0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"payload cut short", {0, 1, 0, 0, 0, 0xFE, 5, 0, 0, 0, 'a', 'b'}},
      {"negative length", {0, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
      {"huge length", {0, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}},
  };
  for (const auto& c : cases) {
    TIEMarkerList l;
    Add(l, JPEG_COM, Bytes("kept?"));
    TIEMemStream s(c.bytes.data(), (int64_t)c.bytes.size());
    EXPECT_THROW(l.LoadFromStream(s), EIEException) << c.why;
    // Although the list held a marker before, a failed load leaves it empty, without the old
    // marker or any read before the fault.
    EXPECT_EQ(l.Count(), 0) << c.why;
  }
  // A payload longer than a segment can hold is not taken from a stream either.
  std::vector<uint8_t> big = {0, 1, 0, 0, 0, 0xE1, 0xFE, 0xFF, 0, 0};
  // The length field FE FF 00 00 is 65534, one more than the 65533 bytes a segment can carry, as
  // its 16-bit length counts its own two bytes. All the bytes are really supplied, so the refusal
  // comes from the limit and not from a short stream.
  big.resize(big.size() + 65534, 0);
  TIEMemStream s(big.data(), (int64_t)big.size());
  TIEMarkerList l;
  EXPECT_THROW(l.LoadFromStream(s), EIEException);
}

TEST(ExifBlock, Recognition) {
  struct Case { std::string data; bool exif; };
  // The four letters must stand at the very start and in this case. They may end the data or be
  // followed by a zero byte, but not by another character, so "Exif1" is refused.
  const Case cases[] = {
      {std::string("Exif\0\0MM\0*", 10), true},
      {"Exif", true},
      {std::string("Exif\0", 5), true},
      {"Exi", false},
      {std::string("Exif1\0", 6), false},
      {std::string("EXIF\0\0", 6), false},
      {std::string("\0Exif", 5), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsExifBlock(c.data.data(), (int32_t)c.data.size()), c.exif) << c.data;
  EXPECT_FALSE(IsExifBlock(nullptr, 0));
}

TEST(Xmp, BuildFindAndRead) {
  const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\xC3\xA9</x:xmpmeta>";
  const auto block = BuildXmpBlock(packet);
  // The 29 bytes are the 28-character identifier and a zero byte; the packet follows with no
  // terminator of its own.
  ASSERT_EQ(block.size(), 29 + packet.size());
  EXPECT_EQ(std::string((const char*)block.data(), 28), IEXmpNamespace);
  EXPECT_EQ(block[28], 0);
  EXPECT_EQ(FindXmpPacket(block.data(), (int32_t)block.size()), 29);
  std::string read;
  EXPECT_TRUE(ReadXmpBlock(block.data(), (int32_t)block.size(), read));
  EXPECT_EQ(read, packet);

  // 29 bytes (identifier and zero only) are too short; no zero byte: none.
  EXPECT_EQ(FindXmpPacket(block.data(), 29), -1);
  std::vector<uint8_t> noZero(block.begin(), block.begin() + 28);
  // The padding brings the block to 38 bytes, so it is long enough and the missing zero alone must
  // cause the refusal.
  noZero.insert(noZero.end(), 10, 'x');
  EXPECT_EQ(FindXmpPacket(noZero.data(), (int32_t)noZero.size()), -1);
  const auto exif = Bytes(std::string("Exif\0\0", 6) + std::string(40, 'x'));
  EXPECT_EQ(FindXmpPacket(exif.data(), (int32_t)exif.size()), -1);
  // The preset text shows that a failed read leaves the output argument as it was.
  read = "unchanged";
  EXPECT_FALSE(ReadXmpBlock(exif.data(), (int32_t)exif.size(), read));
  EXPECT_EQ(read, "unchanged");
}

TEST(Xmp, ParametersCarryThePacket) {
  TIOParams params;
  const auto block = BuildXmpBlock("<x:xmpmeta/>");
  EXPECT_TRUE(ReadXmpBlock(block.data(), (int32_t)block.size(), params));
  EXPECT_EQ(params.XMP_Info(), "<x:xmpmeta/>");
  EXPECT_EQ(BuildXmpBlock(params), block);
  // Cutting the block to 29 bytes leaves no packet. The parameters must keep the one read before
  // instead of being emptied.
  EXPECT_FALSE(ReadXmpBlock(block.data(), 29, params));
  EXPECT_EQ(params.XMP_Info(), "<x:xmpmeta/>");
}

// The first fault of a packet that is not well-formed XML, with its offset;
// the same verdict as an independent XML parser (Python's expat), except
// for the zero bytes some writers end a packet with and for UTF-16, which
// are let be.
TEST(Xmp, PacketsThatAreNotWellFormedAreNamed) {
  // The dc prefix is never declared here, which the expat check accepts because its parser is
  // created without namespace handling. The CDATA section, comment, references and spaces around
  // "=" are forms that must not be reported as faults.
  const std::string Whole =
      "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n<x:xmpmeta xmlns:x='adobe:ns:meta/'>"
      "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about=''>"
      "<dc:title>caf\xC3\xA9 &#233; &lt;&amp; \xF0\x9F\x8C\x8A</dc:title><a b = \"1\"/><!-- note -->"
      "<c><![CDATA[<not a tag>]]></c></rdf:Description></rdf:RDF></x:xmpmeta>\n   \n<?xpacket end='w'?>";
  // AsExpat is false for rows where the verdict is meant to differ from expat's; those rows are
  // checked against the fault text only.
  struct TRow {
    std::string Packet;
    const char* Fault;  // "" for a well-formed packet
    bool AsExpat = true;
  };
  // Offsets count from zero and name the place of the fault: in "<a>1</b>" the end tag opens at
  // byte 4. A construct left open is reported where its content begins or where the packet ends,
  // so the unclosed comment gives byte 7, just after its "<!--", and the unclosed attribute value
  // gives 9 of 9. Literals are split after a hex escape where the next letter would be read as a
  // hex digit.
  const std::vector<TRow> Rows = {
      {Whole, ""},
      {"\xEF\xBB\xBF<!DOCTYPE a><a/>\n<!-- after -->", ""},
      {Whole + std::string(3, '\0'), "", false},
      {std::string("\xFF\xFE<\0a\0/\0>\0", 8), "", false},
      {"<a>1</b>", "an end tag that does not match its start tag at byte 4 of 8"},
      {"<a>1</a>x", "content after the root element at byte 8 of 9"},
      {"x<a/>", "text before the root element at byte 0 of 5"},
      {"<a/><b/>", "content after the root element at byte 4 of 8"},
      {std::string("<a>1</a>\0x", 10), "bytes after the zero bytes that end the packet at byte 9 of 10"},
      {"<a b='1'c='2'/>", "an attribute not set off by white space at byte 8 of 15"},
      {"<a b=1/>", "an attribute value without quotes at byte 5 of 8"},
      {"<a b='<'/>", "a '<' in an attribute value at byte 6 of 10"},
      {"<a b='1/>", "an attribute value without its end at byte 9 of 9"},
      {"<a>\x01</a>", "a control character at byte 3 of 8"},
      {"<a>\xC3(</a>", "bytes that are not UTF-8 at byte 3 of 9"},
      {"<a\xFF" "b='1'/>", "bytes that are not UTF-8 at byte 2 of 10"},
      {std::string("<a\0b='1'/>", 10), "a control character at byte 2 of 10"},
      {"<a>\xC0\x80</a>", "bytes that are not UTF-8 at byte 3 of 9"},
      {"<a>\xED\xA0\x80</a>", "bytes that are not UTF-8 at byte 3 of 10"},
      {"<a>&nbsp;</a>", "an unknown entity at byte 3 of 13"},
      {"<a>&#1;</a>", "a bad character reference at byte 3 of 11"},
      {"<a>& b</a>", "an '&' that starts no reference at byte 3 of 10"},
      {"<a><1/></a>", "a bad name at byte 4 of 11"},
      {"<a>1", "an element without its end tag at byte 4 of 4"},
      {"<a><!-- x </a>", "a comment without its end at byte 7 of 14"},
      {"", "no element at byte 0 of 0"},
  };
  lmrtest::TempDir Dir;
  std::vector<std::string> Checked;
  for (size_t i = 0; i < Rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(IEXmpPacketFault(Rows[i].Packet), Rows[i].Fault);
    if (!Rows[i].AsExpat) continue;
    // The row number keeps file names distinct, and files are listed in row order, which the
    // comparison of outputs relies on.
    Checked.push_back(Dir.file("p" + std::to_string(i) + ".xml"));
    lmrtest::WriteFileBytes(Checked.back(), std::vector<uint8_t>(Rows[i].Packet.begin(), Rows[i].Packet.end()));
  }
  // One Python process checks all the files and prints one line for each. They are opened in
  // binary mode, so expat sees the raw bytes and judges the encoding itself.
  std::vector<std::string> Args = {"-c",
                                   "import sys, xml.parsers.expat\n"
                                   "for f in sys.argv[1:]:\n"
                                   "    p = xml.parsers.expat.ParserCreate()\n"
                                   "    try:\n"
                                   "        p.Parse(open(f, 'rb').read(), True); print('ok')\n"
                                   "    except xml.parsers.expat.ExpatError:\n"
                                   "        print('bad')\n"};
  Args.insert(Args.end(), Checked.begin(), Checked.end());
  const std::string Said = lmrtest::RunToolOk(lmrtest::kPython, Args).out;
  // Built over the same rows in the same order as the files, so the outputs can be compared as
  // whole texts. An empty fault text means "ok"; its first character being zero is the test.
  std::string Want;
  for (const TRow& Row : Rows)
    if (Row.AsExpat) Want += *Row.Fault ? "bad\n" : "ok\n";
  EXPECT_EQ(Said, Want);
}

// A packet written into a JPEG by an independent tool is found and read, and
// a block built here is read back by that tool.
TEST(Xmp, InteroperatesWithExiftool) {
  lmrtest::TempDir dir;
  const std::string jpg = dir.file("a.jpg");
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c", "from PIL import Image; Image.new('RGB',(8,8),(9,99,199)).save('" + jpg + "')"});
  lmrtest::RunToolOk("exiftool", {"-q", "-overwrite_original", "-XMP-dc:Title=Harbour at dawn", jpg});
  // Without this flag the test would pass if no segment held a packet, since the check inside the
  // loop would never run.
  bool found = false;
  for (const auto& [code, payload] : metatest::JpegSegments(lmrtest::ReadFileBytes(jpg))) {
    std::string xmp;
    // The marker code alone is not enough, because EXIF data uses APP1 too; ReadXmpBlock returns
    // false for a block without the XMP identifier.
    if (code == JPEG_APP1 && ReadXmpBlock(payload.data(), (int32_t)payload.size(), xmp)) {
      found = true;
      EXPECT_NE(xmp.find("Harbour at dawn"), std::string::npos);
    }
  }
  EXPECT_TRUE(found);

  // The dc prefix is declared here because exiftool has to resolve the creator property by its
  // namespace.
  const std::string packet =
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
      "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
      "<dc:creator><rdf:Seq><rdf:li>Mira Test</rdf:li></rdf:Seq></dc:creator>"
      "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
  const std::string plain = dir.file("b.jpg");
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c", "from PIL import Image; Image.new('RGB',(8,8)).save('" + plain + "')"});
  const std::string out = dir.file("c.jpg");
  lmrtest::WriteFileBytes(out, metatest::InsertSegment(lmrtest::ReadFileBytes(plain), JPEG_APP1,
                                                       BuildXmpBlock(packet)));
  // The option -s3 prints the bare value without a tag name, so the output is just the name and a
  // line end.
  const auto r = lmrtest::RunToolOk("exiftool", {"-s3", "-XMP-dc:Creator", out});
  EXPECT_EQ(r.out, "Mira Test\n");
}
