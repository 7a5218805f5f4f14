// Canon CRW heaps: hand-built files in both byte orders (metadata, maker
// note, smallest and largest embedded JPEG), and heaps that lie: cycles,
// self-parenting, deep nesting, huge sizes, long tables.
#include <gtest/gtest.h>

#include <cstring>

#include "camerahelpers.h"
#include "codecs/camera/iecrw.h"
#include "record/ietagshandler.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/bytereader.h"
#include "tests/support/testsupport.h"

using namespace cameratest;

namespace {

// Registered during static initialisation, so the program folder is set before the first test
// runs; googletest takes ownership of the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TLibraryEnvironment);

// A heap under construction: entries with their data, laid out as data,
// table, table offset.
struct THeap {
  bool BE = false;
  struct TEntry {
    uint16_t Word;
    Bytes Data;
    bool Inline = false;
    // Written into the table in place of the real size and offset when Override is set; this is
    // how a test makes an entry lie. Inline entries ignore them.
    uint32_t SizeOverride = 0, OffsetOverride = 0;
    bool Override = false;
  };
  std::vector<TEntry> Entries;
  // A negative value makes Build write the true number of entries.
  int DeclaredCount = -1;

  void Put16(Bytes& B, uint16_t V) const {
    B.push_back(uint8_t(BE ? V >> 8 : V));
    B.push_back(uint8_t(BE ? V : V >> 8));
  }
  void Put32(Bytes& B, uint32_t V) const {
    for (int i = 0; i < 4; ++i) B.push_back(uint8_t(V >> (BE ? 24 - 8 * i : 8 * i)));
  }
  Bytes U16s(std::initializer_list<uint16_t> Vs) const {
    Bytes B;
    for (uint16_t v : Vs) Put16(B, v);
    return B;
  }
  Bytes U32s(std::initializer_list<uint32_t> Vs) const {
    Bytes B;
    for (uint32_t v : Vs) Put32(B, v);
    return B;
  }
  void Add(uint16_t Id, Bytes Data) { Entries.push_back({Id, std::move(Data)}); }
  // Offsets count from the start of this heap, so a finished heap can be placed as data inside
  // another one unchanged. One entry holding "x" and its zero byte gives 2 data bytes, a table at
  // 2 with a 2-byte count and a 10-byte entry, and the table offset 2 in the last four bytes: 18
  // bytes in all.
  Bytes Build() const {
    Bytes B;
    std::vector<std::pair<uint32_t, uint32_t>> Where;
    for (const TEntry& E : Entries) {
      Where.push_back({uint32_t(E.Data.size()), uint32_t(B.size())});
      if (!E.Inline) B.insert(B.end(), E.Data.begin(), E.Data.end());
    }
    const uint32_t T = uint32_t(B.size());
    Put16(B, uint16_t(DeclaredCount >= 0 ? DeclaredCount : int(Entries.size())));
    for (size_t i = 0; i < Entries.size(); ++i) {
      const TEntry& E = Entries[i];
      Put16(B, E.Inline ? uint16_t(E.Word | 0x4000) : E.Word);
      if (E.Inline) {
        Bytes D = E.Data;
        // Inline data takes the place of size and offset, so it must fill exactly 8 bytes for the
        // entry to stay 10 bytes long.
        D.resize(8);
        B.insert(B.end(), D.begin(), D.end());
      } else {
        Put32(B, E.Override ? E.SizeOverride : Where[i].first);
        Put32(B, E.Override ? E.OffsetOverride : Where[i].second);
      }
    }
    Put32(B, T);
    return B;
  }
  Bytes File() const {
    Bytes F = {uint8_t(BE ? 'M' : 'I'), uint8_t(BE ? 'M' : 'I')};
    // The header length, 2 + 4 + 8 bytes, tells the reader where the root heap begins; the heap
    // then runs to the end of the file.
    Put32(F, 14);
    const char* Sig = "HEAPCCDR";
    F.insert(F.end(), Sig, Sig + 8);
    const Bytes H = Build();
    F.insert(F.end(), H.begin(), H.end());
    return F;
  }
};

Bytes Jpeg(const lmrtest::TempDir& T, int W, int H) {
  const std::string F = T.file("j" + std::to_string(W) + "x" + std::to_string(H) + ".jpg");
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c", "import sys; from PIL import Image; Image.new('RGB', (int(sys.argv[1]), int(sys.argv[2])), "
                            "(200, 30, 40)).save(sys.argv[3], quality=90)",
                      std::to_string(W), std::to_string(H), F});
  return lmrtest::ReadFileBytes(F);
}

Bytes Text(const std::string& S) {
  Bytes B(S.begin(), S.end());
  B.push_back(0);
  return B;
}

// Little-endian whatever the heap's byte order: the MM file below gets the same bytes and expects
// the same values.
Bytes FloatsLE(std::initializer_list<float> Vs) {
  Bytes B;
  for (float f : Vs) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    for (int i = 0; i < 4; ++i) B.push_back(uint8_t(u >> (8 * i)));
  }
  return B;
}

// A camera file in both byte orders: texts, numbers, inline ISO, the
// maker-note block (values little-endian in the block), the smallest JPEG as
// thumbnail and the largest as image; the second of two thumbnails that is
// not smaller in both sides does not win.
TEST(Crw, MetadataAndEmbeddedJpegsInBothByteOrders) {
  lmrtest::TempDir T;
  const Bytes Small = Jpeg(T, 160, 120), Narrow = Jpeg(T, 160, 100), Large = Jpeg(T, 320, 240);
  for (bool BE : {false, true}) {
    THeap Sub;
    Sub.BE = BE;
    Sub.Add(0x2007, Large);
    // Expected back as a focal length of 50, so 1600 counts in units of 1/32.
    Sub.Add(0x1029, Sub.U16s({1, 1600, 0, 0}));
    Bytes Settings;
    // Stored in the heap's byte order but expected little-endian in the maker note, so the MM run
    // shows whether the reader swaps the values.
    for (uint16_t i = 0; i < 46; ++i) Sub.Put16(Settings, uint16_t(0x0100 + i));
    Sub.Add(0x102D, Settings);
    Sub.Add(0x180E, Sub.U32s({1683383445}));  // 2023-05-06 14:30:45
    Sub.Add(0x1810, Sub.U32s({2048, 1360}));
    Sub.Add(0x1818, FloatsLE({0, 7.97f, 4.0f}));
    Sub.Entries.push_back({0x101C, Sub.U16s({200}), true});
    THeap Root;
    Root.BE = BE;
    Root.Add(0x080A, Bytes{'C', 'a', 'n', 'o', 'n', 0, 'E', 'O', 'S', ' ', 'D', '6', '0', 0});
    Root.Add(0x0805, Text("a description"));
    Root.Add(0x080B, Text("Firmware 1.0"));
    Root.Add(0x2008, Small);
    Root.Add(0x2008, Narrow);
    Root.Add(0x300A, Sub.Build());
    const Bytes File = Root.File();

    TIEMemStream S(File.data(), int64_t(File.size()));
    TIOParams P;
    ReadCrwMetadata(S, P);
    // The reader must put the stream back, as LoadJpegFromCrw uses the same one afterwards.
    EXPECT_EQ(S.Position(), 0);
    EXPECT_EQ(P.EXIF_Make, "Canon");
    EXPECT_EQ(P.EXIF_Model, "EOS D60");
    EXPECT_EQ(P.EXIF_ImageDescription, "a description");
    EXPECT_EQ(P.EXIF_Software, "Firmware 1.0");
    EXPECT_EQ(P.GetEXIF_ISOSpeedRatings(0), 200);
    EXPECT_DOUBLE_EQ(P.EXIF_FocalLength, 50.0);
    EXPECT_EQ(P.EXIF_DateTime, "2023:05:06 14:30:45");
    EXPECT_EQ(P.EXIF_ExifImageWidth, 2048);
    EXPECT_EQ(P.EXIF_ExifImageHeight, 1360);
    EXPECT_NEAR(P.EXIF_ShutterSpeedValue, 7.97, 1e-5);
    EXPECT_NEAR(P.EXIF_ApertureValue, 4.0, 1e-6);
    ASSERT_TRUE(P.EXIF_Bitmap);
    EXPECT_EQ(P.EXIF_Bitmap->Width(), 160);
    EXPECT_EQ(P.EXIF_Bitmap->Height(), 120);
    // The maker note: one entry, tag 1, 46 values of type 3, little-endian.
    const Bytes Note(P.EXIF_MakerNote.Data().Memory(), P.EXIF_MakerNote.Data().Memory() + P.EXIF_MakerNote.Data().Size());
    // The count, one 12-byte entry and 46 values of 2 bytes make 106. The values follow the entry
    // directly, at 2 + 12 = 14, and the last one sits at 104.
    ASSERT_EQ(Note.size(), 2u + 12 + 92);
    EXPECT_EQ(IEGetLE16(Note.data()), 1);
    EXPECT_EQ(IEGetLE16(Note.data() + 2), 1);
    EXPECT_EQ(IEGetLE16(Note.data() + 4), 3);
    EXPECT_EQ(IEGetLE32(Note.data() + 6), 46u);
    EXPECT_EQ(IEGetLE32(Note.data() + 10), 14u);
    EXPECT_EQ(IEGetLE16(Note.data() + 14 + 2 * 45), 0x0100 + 45) << (BE ? "MM" : "II");

    TIEBitmap B;
    EXPECT_TRUE(LoadJpegFromCrw(B, S));
    EXPECT_EQ(B.Width(), 320);
    EXPECT_EQ(B.Height(), 240);
  }
}

// Files that are not CRW are left alone.
TEST(Crw, OtherFilesAreLeftAlone) {
  // The TIFF shares the II mark with a CRW file, so the mark alone must not be enough to accept
  // it.
  const Bytes Tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes Jpg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1};
  for (const Bytes& F : {Tiff, Jpg}) {
    TIEMemStream S(F.data(), int64_t(F.size()));
    TIOParams P;
    P.EXIF_Make = "kept";
    ReadCrwMetadata(S, P);
    EXPECT_EQ(P.EXIF_Make, "kept");
    EXPECT_FALSE(P.EXIF_Bitmap && !P.EXIF_Bitmap->IsEmpty());
    TIEBitmap B;
    EXPECT_FALSE(LoadJpegFromCrw(B, S));
    EXPECT_TRUE(B.IsEmpty());
    EXPECT_FALSE(WalkCrwHeaps(S, [](uint16_t, int64_t, uint32_t, int) {}));
  }
}

// Heaps that lie cost only the entries concerned, and the walk ends.
TEST(Crw, LyingHeapsAreBounded) {
  struct TRow {
    const char* Name;
    std::function<Bytes()> Make;
    // Sub-heap entries are followed, not reported, so this counts the text entries reached:
    // Nested(3) has one in the leaf heap and one in each of its three levels, which makes 4.
    int Visits;      // entries visited
    int MaxDepth;
  };
  // Builds from the inside out. The root holds nothing but a sub-heap, so with a limit of 8 heaps,
  // counting the root, the seven below it yield 7 visits.
  auto Nested = [](int Levels) {
    THeap H;
    H.Add(0x0805, Text("leaf"));
    Bytes Inner = H.Build();
    for (int i = 0; i < Levels; ++i) {
      THeap Outer;
      Outer.Add(0x0805, Text("level"));
      Outer.Add(0x300A, Inner);
      Inner = Outer.Build();
    }
    THeap Root;
    Root.Add(0x300A, Inner);
    return Root.File();
  };
  TRow Rows[] = {
      {"300 entries declared, 256 read",
       [] {
         THeap H;
         for (int i = 0; i < 300; ++i) H.Add(0x0805, Text("x"));
         return H.File();
       },
       256, 1},
      {"count beyond the table",
       [] {
         THeap H;
         H.Add(0x0805, Text("x"));
         // A single 10-byte entry fits before the table offset, so reading must stop there rather
         // than trust the count.
         H.DeclaredCount = 60000;
         return H.File();
       },
       1, 1},
      {"sub-heap as large as its parent",
       [] {
         THeap H;
         H.Add(0x0805, Text("x"));
         // The size here is provisional; the loop below replaces it once the length of the
         // finished root heap is known.
         H.Entries.push_back({0x300A, {}, false, 0xFFFF, 0, true});
         return H.File();
       },
       1, 1},
      {"huge entry size",
       [] {
         THeap H;
         // As a signed 32-bit number this size would be -16 and pass a plain upper limit. The
         // entry must be skipped, while "y" after it is still visited.
         H.Entries.push_back({0x0805, Text("x"), false, 0xFFFFFFF0u, 0, true});
         H.Add(0x080B, Text("y"));
         return H.File();
       },
       1, 1},
      {"nesting 20 deep stops at 8", [&] { return Nested(20); }, 7, 8},
      {"nesting 3 deep", [&] { return Nested(3); }, 4, 5},
  };
  for (TRow& R : Rows) {
    Bytes F = R.Make();
    // The self-parenting row points its sub-heap at the whole root heap.
    if (std::string(R.Name).find("as large") != std::string::npos) {
      const uint32_t RootLen = uint32_t(F.size() - 14);
      // The sub-heap was added last, so its 10-byte entry ends just before the final 4-byte table
      // offset. Its size lies 2 bytes in and its offset 6 bytes in, both little-endian because BE
      // is false.
      const size_t Entry = F.size() - 4 - 10;
      IEPutLE32(F.data() + Entry + 2, RootLen);
      // Offset 0 with the full length makes the heap its own child; following it would visit the
      // same text again at each depth and raise the count above 1.
      IEPutLE32(F.data() + Entry + 6, 0);
    }
    TIEMemStream S(F.data(), int64_t(F.size()));
    int Visits = 0, Deepest = 0;
    EXPECT_TRUE(WalkCrwHeaps(S, [&](uint16_t, int64_t, uint32_t, int Depth) {
      ++Visits;
      Deepest = std::max(Deepest, Depth);
    }));
    EXPECT_EQ(Visits, R.Visits) << R.Name;
    EXPECT_LE(Deepest, R.MaxDepth) << R.Name;
    TIOParams P;
    ReadCrwMetadata(S, P);  // must end, whatever the heaps say
  }
}

}  // namespace
