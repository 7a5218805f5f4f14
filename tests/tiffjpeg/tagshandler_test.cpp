// The maker-note tag block: reading the makers' framings, typed access,
// writing back byte for byte, the limits of a parse, and the relocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "record/ietagshandler.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlstreams.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A note built field by field in one byte order.
struct TNote {
  bool LE = true;
  Bytes B = {};
  TNote& Raw(const std::string& s) {
    B.insert(B.end(), s.begin(), s.end());
    return *this;
  }
  TNote& U16(uint16_t v) {
    uint8_t t[2];
    LE ? IEPutLE16(t, v) : IEPutBE16(t, v);
    B.insert(B.end(), t, t + 2);
    return *this;
  }
  TNote& U32(uint32_t v) {
    uint8_t t[4];
    LE ? IEPutLE32(t, v) : IEPutBE32(t, v);
    B.insert(B.end(), t, t + 4);
    return *this;
  }
  TNote& Entry(uint16_t Tag, uint16_t Type, uint32_t Num, uint32_t Pos) { return U16(Tag).U16(Type).U32(Num).U32(Pos); }
  // An entry whose 4 value bytes are given as they stand in the file.
  TNote& EntryInline(uint16_t Tag, uint16_t Type, uint32_t Num, const std::string& Four) {
    U16(Tag).U16(Type).U32(Num);
    return Raw(Four);
  }
};

// The stream holds Pad bytes of 0xEE, then the note, then 8 bytes more.
TMemoryStream StreamWith(const Bytes& Note, size_t Pad) {
  TMemoryStream s;
  s.Bytes().assign(Pad, 0xEE);
  s.Bytes().insert(s.Bytes().end(), Note.begin(), Note.end());
  s.Bytes().insert(s.Bytes().end(), 8, 0xEE);
  s.SetPosition(int64_t(Pad));
  return s;
}

Bytes Written(TIETagsHandler& H, size_t At, int64_t ExifSegmentPos = 0) {
  TMemoryStream out;
  out.Bytes().assign(At, 0);
  out.SetPosition(int64_t(At));
  const int32_t n = H.WriteToStream(out, ExifSegmentPos);
  EXPECT_EQ(out.Position(), int64_t(At) + n);
  return Bytes(out.Bytes().begin() + int64_t(At), out.Bytes().end());
}

// Nikon type 3: signature, an embedded big-endian TIFF header, offsets from
// that header.
Bytes NikonNote() {
  TNote n{false};
  n.Raw(std::string("Nikon\0\x02\x10\0\0", 10)).Raw("MM").U16(42).U32(8);
  n.U16(3);
  n.EntryInline(0x0001, 7, 4, "0210");
  n.Entry(0x0004, 2, 8, 8 + 2 + 36 + 4);  // from the header: right after the directory
  n.EntryInline(0x0005, 3, 1, std::string("\x01\x02\0\0", 4));
  n.U32(0);
  n.Raw(std::string("FINE   \0", 8));
  return n.B;
}

// A plain directory (the default row) whose offsets count from the TIFF
// header at stream position 0.
Bytes CanonNote(size_t At, bool LE) {
  TNote n{LE};
  const uint32_t values = uint32_t(At + 2 + 24 + 4);
  n.U16(2);
  n.Entry(0x0001, 3, 4, values);       // 8 bytes of SHORTs
  n.Entry(0x0006, 2, 20, values + 8);  // a 20-byte text
  n.U32(0);
  n.U16(10).U16(20).U16(30).U16(40);
  n.Raw(std::string("Canon EOS 5D\0\0\0\0\0\0\0\0", 20));
  return n.B;
}

TEST(TagsHandler, NikonNoteReadsThroughItsOwnHeaderAndWritesBackIdentical) {
  const Bytes note = NikonNote();
  TMemoryStream s = StreamWith(note, 100);
  TIETagsHandler h;
  ASSERT_TRUE(h.ReadFromStream(s, int32_t(note.size()), true, 0, true));
  EXPECT_FALSE(h.LittleEndian());
  EXPECT_EQ(h.EXIFMakerInfo().headerType, iemnTIFF);
  EXPECT_EQ(h.UnparsedData(), note);
  EXPECT_EQ(h.GetString(0x0004), std::string("FINE   \0", 8));
  EXPECT_EQ(h.GetRawData(0x0001), Bytes({'0', '2', '1', '0'}));
  EXPECT_EQ(h.GetInteger(0x0005), 0x0102) << "an inline SHORT of a big-endian note";
  EXPECT_EQ(h.TagLength(0x0004), 8);
  EXPECT_EQ(h.GetDataType(0x0004), 2);
  EXPECT_FALSE(h.TagExists(0x0099));
  EXPECT_EQ(h.GetInteger(0x0099), 0);
  // Offsets count from the note's own header, so any place will do.
  EXPECT_EQ(Written(h, 0), note);
  EXPECT_EQ(Written(h, 4000, 77), note);

  TIETagsHandler c;
  c.Assign(h);
  EXPECT_FALSE(c.LittleEndian());
  EXPECT_EQ(Written(c, 10), note);
}

TEST(TagsHandler, PlainNotesKeepTheirByteOrderAndMoveWithTheirPlace) {
  for (bool le : {true, false}) {
    SCOPED_TRACE(le ? "little-endian" : "big-endian");
    const size_t at = 300;
    const Bytes note = CanonNote(at, le);
    TMemoryStream s = StreamWith(note, at);
    TIETagsHandler h;
    ASSERT_TRUE(h.ReadFromStream(s, int32_t(note.size()), le, 0, true));
    EXPECT_EQ(h.LittleEndian(), le);
    EXPECT_EQ(h.EXIFMakerInfo(), IEMakerNoteRow(0));
    EXPECT_EQ(h.GetIntegerIndexed(0x0001, 2), 30);
    EXPECT_EQ(h.GetString(0x0006).substr(0, 12), "Canon EOS 5D");
    std::vector<int64_t> a;
    EXPECT_EQ(h.GetIntegerArray(0x0001, a), 4);
    EXPECT_EQ(a, (std::vector<int64_t>{10, 20, 30, 40}));
    // Written where it was read, it is the same note; elsewhere only its
    // value offsets change.
    EXPECT_EQ(Written(h, at), note);
    EXPECT_EQ(Written(h, at + 1000, 1000), note) << "the enclosing TIFF moved with the note";
    EXPECT_EQ(Written(h, 0), CanonNote(0, le));
  }
}

TEST(TagsHandler, FujifilmNoteIsLittleEndianFromItsOffsetField) {
  TNote n{true};
  n.Raw("FUJIFILM").U32(12);
  n.U16(1).Entry(0x1000, 2, 8, 12 + 2 + 12 + 4).U32(0).Raw(std::string("NORMAL \0", 8));
  TMemoryStream s = StreamWith(n.B, 40);
  TIETagsHandler h;
  // The EXIF data around it are big-endian; the note is not.
  ASSERT_TRUE(h.ReadFromStream(s, int32_t(n.B.size()), false, 0, true));
  EXPECT_TRUE(h.LittleEndian());
  EXPECT_EQ(h.GetString(0x1000), std::string("NORMAL \0", 8));
  EXPECT_EQ(Written(h, 7), n.B);
}

TEST(TagsHandler, ParseLimits) {
  struct TCase {
    const char* Why;
    Bytes Note;
    bool Parsed;
    int Tags;
  };
  auto entries = [](uint16_t count, size_t present) {
    TNote n{true};
    n.U16(count);
    for (size_t i = 0; i < present; ++i) n.Entry(uint16_t(i + 1), 3, 1, 7);
    n.U32(0);
    return n.B;
  };
  TNote outside{true};
  outside.U16(2).Entry(1, 2, 30, 5000).Entry(2, 3, 1, 9).U32(0);
  TNote fuji{true};
  fuji.Raw("FUJIFILM").U32(0x7FFFFFF0).U16(0);
  const TCase cases[] = {
      {"one byte is no note", {7}, false, 0},
      {"257 entries are not a maker note", entries(257, 257), false, 0},
      {"256 entries with their bytes are", entries(256, 256), true, 256},
      {"a count the bytes cannot hold", entries(40, 3), false, 0},
      {"a directory beyond the note's end", fuji.B, false, 0},
      {"a value outside the note keeps its entry with count 0", outside.B, true, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Why);
    TMemoryStream s = StreamWith(c.Note, 0);
    TIETagsHandler h;
    EXPECT_EQ(h.ReadFromStream(s, int32_t(c.Note.size()), true, 0, true), c.Parsed);
    EXPECT_EQ(h.NumTags(), c.Tags);
    if (!c.Parsed) {
      EXPECT_TRUE(h.IsEmpty()) << "cleared on failure";
    }
  }
  TMemoryStream s = StreamWith(outside.B, 0);
  TIETagsHandler h;
  ASSERT_TRUE(h.ReadFromStream(s, int32_t(outside.B.size()), true, 0, true));
  EXPECT_EQ(h.Tag(0).DataNum, 0u);
  EXPECT_EQ(h.GetString(1), "");
  EXPECT_EQ(h.GetInteger(2), 9);

  // Without ClearOnFail the raw bytes stay.
  const Bytes bad = entries(300, 0);
  TMemoryStream b = StreamWith(bad, 0);
  EXPECT_FALSE(h.ReadFromStream(b, int32_t(bad.size()), true, 0, false));
  EXPECT_EQ(h.UnparsedData(), bad);
  EXPECT_EQ(h.NumTags(), 0);
}

TEST(TagsHandler, OversizedNoteIsNotWritten) {
  TNote n{true};
  n.U16(1).Entry(1, 7, 70000, 18).U32(0);
  n.B.resize(n.B.size() + 70000, 'x');
  TMemoryStream s = StreamWith(n.B, 0);
  TIETagsHandler h;
  ASSERT_TRUE(h.ReadFromStream(s, int32_t(n.B.size()), true, 0, true));
  TMemoryStream out;
  out.Bytes().assign(5, 1);
  out.SetPosition(5);
  EXPECT_EQ(h.WriteToStream(out, 0), 0);
  EXPECT_EQ(out.Position(), 5);
  EXPECT_EQ(out.Size(), 5) << "nothing written";
}

// A stream that takes no more than Capacity bytes.
class TFullStream : public TMemoryStream {
public:
  int64_t Capacity = 0;
  int64_t Write(const void* Buffer, int64_t Count) override {
    return TMemoryStream::Write(Buffer, std::min(Count, std::max<int64_t>(Capacity - Position(), 0)));
  }
};

TEST(TagsHandler, ShortWriteReachesTheAbortingFlag) {
  const Bytes note = NikonNote();
  TMemoryStream s = StreamWith(note, 0);
  TIETagsHandler h;
  ASSERT_TRUE(h.ReadFromStream(s, int32_t(note.size()), true, 0, true));
  TFullStream out;
  out.Capacity = 20;
  std::atomic<bool> aborting{false};
  EXPECT_EQ(h.WriteToStream(out, 0, &aborting), 0);
  EXPECT_TRUE(aborting.load());
}

TEST(TagsHandler, RelocatorMovesOnlyOffsetsFromTheEnclosingHeader) {
  // A plain note: the 8-byte and 20-byte values move, an inline SHORT not.
  TNote n{false};
  n.U16(3).Entry(1, 3, 4, 1000).Entry(6, 2, 20, 1008).EntryInline(7, 3, 1, std::string("\0\x05\0\0", 4)).U32(0);
  TMemoryStream s = StreamWith(n.B, 64);
  TIETagsHandlerRelocator r(s, 64, 500, false);
  EXPECT_EQ(r.Relocate(), 2);
  const uint8_t* d = s.Bytes().data() + 64 + 2;
  EXPECT_EQ(IEGetBE32(d + 8), 1500u);
  EXPECT_EQ(IEGetBE32(d + 12 + 8), 1508u);
  EXPECT_EQ(IEGetBE16(d + 24 + 8), 5);

  // A note whose offsets count from its own header stays as it is.
  const Bytes nikon = NikonNote();
  TMemoryStream t = StreamWith(nikon, 64);
  const Bytes before = t.Bytes();
  TIETagsHandlerRelocator rn(t, 64, 500, true);
  EXPECT_EQ(rn.Relocate(), 0);
  EXPECT_EQ(t.Bytes(), before);
}

// Raw notes written elsewhere keep pointing at their values.
TEST(TagsHandler, RawNotesMoveTheirOffsetsWithThem) {
  const size_t at = 300;
  const Bytes plain = CanonNote(at, true);
  TMemoryStream s = StreamWith(plain, at);
  TIETagsHandler h;
  h.ReadFromStreamUnparse(s, int32_t(plain.size()), true, 0);
  TMemoryStream out;
  out.Bytes().assign(1000, 0);
  out.SetPosition(1000);
  EXPECT_EQ(h.WriteUnparsedToStream(out, 0), int32_t(plain.size()));
  EXPECT_EQ(out.Position(), int64_t(1000 + plain.size()));
  EXPECT_EQ(Bytes(out.Bytes().begin() + 1000, out.Bytes().end()), CanonNote(1000, true));

  // Offsets from the note's own header need no change; an unknown origin
  // writes the bytes as they are.
  const Bytes nikon = NikonNote();
  TMemoryStream n = StreamWith(nikon, 64);
  h.ReadFromStreamUnparse(n, int32_t(nikon.size()), true, 0);
  TMemoryStream o2;
  EXPECT_EQ(h.WriteUnparsedToStream(o2, 0), int32_t(nikon.size()));
  EXPECT_EQ(o2.Bytes(), nikon);
  TMemoryStream p = StreamWith(plain, at);
  h.ReadFromStreamUnparse(p, int32_t(plain.size()));
  TMemoryStream o3;
  h.WriteUnparsedToStream(o3, 0);
  EXPECT_EQ(o3.Bytes(), plain);
}

TEST(TagsHandler, MakerRecognition) {
  struct TCase {
    std::string Bytes;
    int Row;
  };
  const TCase cases[] = {
      {std::string("Nikon\0\x02\x10\0\0MM", 12), 3},
      {std::string("Nikon\0\x01\0", 8), 6},
      {std::string("Nikon\0\x02\x11\0\0", 10), 11},
      {std::string("OLYMP\0\x02\0xx", 10), 10},
      {std::string("SONY DSC \0\0\0", 12), 2},
      {"FUJIFILM", 8},
      {std::string("\x05\0\x01\0", 4), 0},
      {"Nik", 3},  // a note shorter than the signature matches what it has
  };
  for (const TCase& c : cases)
    EXPECT_EQ(IEFindMakerNoteRow((const uint8_t*)c.Bytes.data(), c.Bytes.size()), c.Row) << c.Bytes;
}

}  // namespace
