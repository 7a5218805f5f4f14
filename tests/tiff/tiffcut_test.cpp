// TIFF files cut short: every strip or tile whose bytes end before its
// count, and every value that lies past the end, leaves a warning that the
// data end early (a download without a length fails on it); a colour map
// that is not in the file refuses the page.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "codecs/coders/tifflzw.h"
#include "testsupport.h"
#include "tiffhelpers.h"

using namespace tifftest;

namespace {

uint32_t Le32(const std::vector<uint8_t>& B, size_t At) {
  return uint32_t(B[At]) | uint32_t(B[At + 1]) << 8 | uint32_t(B[At + 2]) << 16 | uint32_t(B[At + 3]) << 24;
}

// The classic little-endian TIFF bytes with the byte count of their last
// strip or tile raised past the end of the file (SHORT counts: to their
// most, which lies past it in these files): its bytes end before its count,
// as when the file is cut inside them.
std::vector<uint8_t> LastChunkPastTheEnd(std::vector<uint8_t> B) {
  const uint32_t Ifd = Le32(B, 4);
  const uint16_t N = uint16_t(B[Ifd] | B[Ifd + 1] << 8);
  for (uint16_t i = 0; i < N; ++i) {
    const size_t E = Ifd + 2 + size_t(i) * 12;
    const uint16_t Tag = uint16_t(B[E] | B[E + 1] << 8), Type = uint16_t(B[E + 2] | B[E + 3] << 8);
    if ((Tag != 279 && Tag != 325) || (Type != 3 && Type != 4)) continue;
    const uint32_t Count = Le32(B, E + 4), Size = Type == 4 ? 4 : 2;
    const size_t At = Count * Size <= 4 ? E + 8 + (Count - 1) * Size : Le32(B, E + 8) + size_t(Count - 1) * Size;
    const uint32_t V = Type == 4 ? Le32(B, At) + uint32_t(B.size()) : 0xFFFF;
    for (uint32_t k = 0; k < Size; ++k) B[At + k] = uint8_t(V >> (8 * k));
  }
  return B;
}

}  // namespace

// Each coding, in strips and in tiles, whose last strip or tile has fewer
// bytes in the file than its count, loads with a warning of the kind "data
// ended early" (a download without a length fails on it), never as a whole
// picture in silence; the whole file loads without one. A page without a
// compression cut for real (its directory first) says so too.
TEST(TiffCut, EveryCodingSaysThatItsDataEndEarly) {
  const struct {
    const char* Name;
    std::vector<std::string> Args;
  } Rows[] = {
      {"none", {"-compress", "none"}},
      {"packbits", {"-compress", "rle"}},
      {"lzw", {"-compress", "lzw"}},
      {"zip", {"-compress", "zip"}},
      {"jpeg", {"-compress", "jpeg", "-quality", "90"}},
      {"group4", {"-monochrome", "-compress", "group4"}},
      {"lzw-strips-of-8", {"-compress", "lzw", "-define", "tiff:rows-per-strip=8"}},
      {"lzw-planes", {"-compress", "lzw", "-interlace", "plane"}},
      {"lzw-tiles", {"-compress", "lzw", "-define", "tiff:tile-geometry=32x32"}},
      {"jpeg-tiles", {"-compress", "jpeg", "-define", "tiff:tile-geometry=32x32"}},
  };
  lmrtest::TempDir D;
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    std::vector<std::string> Args = {"-size", "96x96", "plasma:fractal", "-seed", "3"};
    Args.insert(Args.end(), R.Args.begin(), R.Args.end());
    Args.push_back("TIFF:" + D.file(std::string(R.Name) + ".tif"));
    lmrtest::RunToolOk("/usr/bin/convert", Args);
    const std::vector<uint8_t> Whole = lmrtest::ReadFileBytes(D.file(std::string(R.Name) + ".tif"));
    ASSERT_EQ(Whole[0], 'I');
    TLoaded W;
    LoadBytes(Whole, W);
    ASSERT_TRUE(W.Ok) << W.Reason;
    EXPECT_EQ(W.EndWarning(), "");
    TLoaded L;
    LoadBytes(LastChunkPastTheEnd(Whole), L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    EXPECT_NE(L.EndWarning().find("TIFF: the file ends inside the data of "), std::string::npos)
        << (L.Warnings.empty() ? std::string("no warning") : L.Warnings.front());
  }
  const std::vector<uint8_t> Grey = MakeGreyTiff(40, 30);
  for (const size_t Keep : {Grey.size() / 2, Grey.size() - 1}) {
    TLoaded L;
    LoadBytes(std::vector<uint8_t>(Grey.begin(), Grey.begin() + long(Keep)), L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    EXPECT_NE(L.EndWarning(), "");
  }
}

// A palette page whose colour map lies after its pixels: cut before the
// map (or inside it), the page is refused, as zeros would give every colour
// wrong; any other value past the end (here the page's description) only
// warns that the data end early.
TEST(TiffCut, ColourMapPastTheEndRefusesThePage) {
  auto Page = [](bool Palette) {
    const int W = 8, H = 4;
    TTiffBuilder b;
    const uint16_t n = 10;
    const uint32_t pixels = 8 + 2 + n * 12 + 4;
    const uint32_t text = pixels + W * H, map = text + 16;
    b.BeginIFD(n);
    b.Entry(256, 3, 1, W);
    b.Entry(257, 3, 1, H);
    b.Entry(258, 3, 1, 8);
    b.Entry(259, 3, 1, 1);
    b.Entry(262, 3, 1, Palette ? 3 : 1);
    b.Entry(270, 2, 16, text);
    b.Entry(273, 4, 1, pixels);
    b.Entry(278, 3, 1, H);
    b.Entry(279, 4, 1, W * H);
    b.Entry(320, 3, 3 * 256, map);
    b.U32(0);
    for (int i = 0; i < W * H; ++i) b.U8(uint8_t(i % 4));
    for (char c : std::string("fifteen letters")) b.U8(uint8_t(c));
    b.U8(0);
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 256; ++i) b.U16(uint16_t(i == 1 && c == 0 ? 0xFFFF : i == 2 && c == 2 ? 0xFFFF : 0));
    return b.Bytes;
  };
  const std::vector<uint8_t> Whole = Page(true);
  TLoaded W;
  LoadBytes(Whole, W);
  ASSERT_TRUE(W.Ok) << W.Reason;
  EXPECT_TRUE(W.Warnings.empty()) << W.Warnings.front();
  EXPECT_EQ(W.Bitmap.GetPixelRGB(1, 0).r, 255);
  const size_t MapAt = Whole.size() - 3 * 256 * 2;
  for (const size_t Keep : {MapAt, MapAt + 700}) {
    SCOPED_TRACE(Keep);
    TLoaded L;
    LoadBytes(std::vector<uint8_t>(Whole.begin(), Whole.begin() + long(Keep)), L);
    EXPECT_FALSE(L.Ok);
    EXPECT_NE(L.Reason.find("TIFF: the colour map (1536 bytes at offset " + std::to_string(MapAt) +
                            ") lies past the end of the " + std::to_string(Keep) + "-byte file"),
              std::string::npos)
        << L.Reason;
  }
  // A grey page with the same tags: its colour map is no part of its
  // picture, so values past the end only warn.
  std::vector<uint8_t> Grey = Page(false);
  Grey.resize(Grey.size() - 3 * 256 * 2 - 8);
  TLoaded T;
  LoadBytes(Grey, T);
  ASSERT_TRUE(T.Ok) << T.Reason;
  EXPECT_NE(T.EndWarning().find("TIFF: the value of tag 270 (16 bytes at offset"), std::string::npos)
      << T.EndWarning();
}

// The file of the bug report: an LZW page cut at half (its rows from 126 on
// were black with no word).
TEST(TiffCut, ReportedFiles) {
  TLoaded Lzw;
  LoadBytes(lmrtest::ReadFileBytes(lmrtest::FixturePath("tiff/fcut-t-lzw.tif")), Lzw);
  ASSERT_TRUE(Lzw.Ok) << Lzw.Reason;
  EXPECT_NE(Lzw.EndWarning().find("TIFF: the file ends inside the data of strip 0: 119682 of its 239629 bytes"),
            std::string::npos)
      << Lzw.EndWarning();
}

// Compressed data that are damaged but decode in part: the page loads with
// a warning that names the coding and the strip, never as a whole picture
// in silence. Codes that stop before the last row are data that end early.
namespace {

// A grey page of one strip, W x H samples of Bits bits, its data as given.
std::vector<uint8_t> OneStripPage(uint16_t Compression, const std::vector<uint8_t>& Data, int W, int H, int Bits) {
  TTiffBuilder b;
  const uint16_t n = 8;
  const uint32_t at = 8 + 2 + n * 12 + 4;
  b.BeginIFD(n);
  b.Entry(256, 3, 1, W);
  b.Entry(257, 3, 1, H);
  b.Entry(258, 3, 1, Bits);
  b.Entry(259, 3, 1, Compression);
  b.Entry(262, 3, 1, 1);
  b.Entry(273, 4, 1, at);
  b.Entry(278, 3, 1, H);
  b.Entry(279, 4, 1, uint32_t(Data.size()));
  b.U32(0);
  for (uint8_t v : Data) b.U8(v);
  return b.Bytes;
}

}  // namespace

TEST(TiffCut, DamagedCompressedDataWarn) {
  const int W = 4, H = 2;
  auto Page = [](uint16_t Compression, const std::vector<uint8_t>& Data) {
    return OneStripPage(Compression, Data, W, H, 8);
  };
  // Eight grey bytes in zlib's coding; the sound stream, then one whose
  // checksum fails (its last byte changed).
  std::vector<uint8_t> Zip(64);
  uLongf ZipLen = Zip.size();
  const uint8_t Grey[W * H] = {10, 20, 30, 40, 50, 60, 70, 80};
  ASSERT_EQ(compress(Zip.data(), &ZipLen, Grey, sizeof Grey), Z_OK);
  Zip.resize(ZipLen);
  std::vector<uint8_t> BadSum = Zip;
  BadSum.back() ^= 0x5A;
  const struct {
    const char* Name;
    uint16_t Compression;
    std::vector<uint8_t> Data;
    const char* Warning;  // "" none
    bool Ended;           // of the kind "data ended early"
  } Rows[] = {
      {"sound deflate", 8, Zip, "", false},
      {"deflate checksum", 8, BadSum, "TIFF: corrupt Deflate data (incorrect data check) in the strip at row 0", false},
      // Clear, 'A', then code 300 of a table that ends at 258.
      {"lzw code beyond the table", 5, {0x80, 0x10, 0x65, 0x80},
       "TIFF: corrupt LZW data (a code beyond the table) in the strip at row 0", false},
      // Clear, 'A', EOI: one byte of eight.
      {"lzw ended", 5, {0x80, 0x10, 0x60, 0x20}, "TIFF: the data of the strip at row 0 end before its last row", true},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    TLoaded L;
    LoadBytes(Page(R.Compression, R.Data), L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    if (*R.Warning == 0) {
      EXPECT_TRUE(L.Warnings.empty()) << L.Warnings.front();
      EXPECT_EQ(L.Bitmap.GetPixelRGB(3, 1).r, 80);
      continue;
    }
    ASSERT_EQ(L.Warnings.size(), 1u);
    EXPECT_EQ(L.Warnings[0].rfind(R.Warning, 0), 0u) << L.Warnings[0];
    EXPECT_EQ(L.EndWarning().empty(), !R.Ended);
  }
}

// Fax data whose codes are damaged warn with what is wrong and in which row;
// fax data that end before the last row are short data.
TEST(TiffCut, DamagedFaxDataWarn) {
  const struct {
    const char* Name;
    uint16_t Compression;
    std::vector<uint8_t> Data;
    const char* Warning;  // "" none
    bool Ended;
  } Rows[] = {
      // Two-dimensional rows of 8 pixels: V0, V0.
      {"sound group 4", 4, {0xC0}, "", false},
      // V0, then VR1, whose change lies one past the width.
      {"group 4 past the width", 4, {0xB0},
       "TIFF: corrupt CCITT Group 4 data (row 2 of the strip: codes that reach past its width or back before a "
       "change, 8 pixels) in the strip at row 0",
       false},
      // V0, then nothing.
      {"group 4 ended", 4, {0x80}, "TIFF: the data of the strip at row 0 end before its last row", true},
      // One-dimensional rows: white 8 (10011), then white 2 (0111), black 3
      // (10) and an EOL inside the row.
      {"group 3 early end of line", 3, {0x9B, 0xC0, 0x02},
       "TIFF: corrupt CCITT Group 3 data (row 2 of the strip: an end of line before its width, 8 pixels) in the "
       "strip at row 0",
       false},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    TLoaded L;
    LoadBytes(OneStripPage(R.Compression, R.Data, 8, 2, 1), L);
    ASSERT_TRUE(L.Ok) << L.Reason;
    if (*R.Warning == 0) {
      EXPECT_TRUE(L.Warnings.empty()) << L.Warnings.front();
      continue;
    }
    ASSERT_EQ(L.Warnings.size(), 1u);
    EXPECT_EQ(L.Warnings[0].rfind(R.Warning, 0), 0u) << L.Warnings[0];
    EXPECT_EQ(L.EndWarning().empty(), !R.Ended);
  }
}

// An RGB page whose bits per sample lie after its pixels, cut before them:
// refused with the cut named (their zeros once gave "0 bits per sample").
TEST(TiffCut, BitsPerSamplePastTheEndRefusesThePage) {
  const int W = 2, H = 2;
  TTiffBuilder b;
  const uint16_t n = 8;
  const uint32_t pixels = 8 + 2 + n * 12 + 4, bits = pixels + W * H * 3;
  b.BeginIFD(n);
  b.Entry(256, 3, 1, W);
  b.Entry(257, 3, 1, H);
  b.Entry(258, 3, 3, bits);
  b.Entry(259, 3, 1, 1);
  b.Entry(262, 3, 1, 2);
  b.Entry(273, 4, 1, pixels);
  b.Entry(277, 3, 1, 3);
  b.Entry(279, 4, 1, W * H * 3);
  b.U32(0);
  for (int i = 0; i < W * H * 3; ++i) b.U8(uint8_t(40 * i));
  for (int c = 0; c < 3; ++c) b.U16(8);
  TLoaded Whole;
  LoadBytes(b.Bytes, Whole);
  ASSERT_TRUE(Whole.Ok) << Whole.Reason;
  EXPECT_TRUE(Whole.Warnings.empty()) << Whole.Warnings.front();
  TLoaded Cut;
  LoadBytes(std::vector<uint8_t>(b.Bytes.begin(), b.Bytes.begin() + bits), Cut);
  EXPECT_FALSE(Cut.Ok);
  EXPECT_NE(Cut.Reason.find("TIFF: the bits per sample (6 bytes at offset " + std::to_string(bits) +
                            ") lie past the end of the " + std::to_string(bits) + "-byte file"),
            std::string::npos)
      << Cut.Reason;
}

namespace {

// An entry of a hand-made directory: its value as stored (four bytes or
// fewer in the entry, more after the page's data).
struct TRawEntry {
  uint16_t Tag, Type;
  uint32_t Count;
  std::vector<uint8_t> Value;
};

std::vector<uint8_t> Le(uint32_t V, int Bytes) {
  std::vector<uint8_t> B;
  for (int i = 0; i < Bytes; ++i) B.push_back(uint8_t(V >> (8 * i)));
  return B;
}

// A grey page of W x H whose pixels are Data: one strip, or (TileL > 0) one
// tile of W x TileL; Extra entries join the page's own, in tag order.
std::vector<uint8_t> GreyPage(int W, int H, uint16_t Compression, const std::vector<uint8_t>& Data, int TileL,
                              std::vector<TRawEntry> Extra = {}) {
  std::vector<TRawEntry> E = {{256, 3, 1, Le(W, 2)}, {257, 3, 1, Le(H, 2)}, {258, 3, 1, Le(8, 2)},
                              {259, 3, 1, Le(Compression, 2)}, {262, 3, 1, Le(1, 2)}};
  const bool Tiled = TileL > 0;
  E.push_back({uint16_t(Tiled ? 324 : 273), 4, 1, {}});  // the data's offset, set below
  E.push_back({uint16_t(Tiled ? 325 : 279), 4, 1, Le(uint32_t(Data.size()), 4)});
  if (Tiled) E.push_back({322, 3, 1, Le(W, 2)}), E.push_back({323, 3, 1, Le(TileL, 2)});
  E.insert(E.end(), Extra.begin(), Extra.end());
  std::sort(E.begin(), E.end(), [](const TRawEntry& A, const TRawEntry& B) { return A.Tag < B.Tag; });
  const uint32_t DataAt = uint32_t(8 + 2 + 12 * E.size() + 4);
  uint32_t Next = DataAt + uint32_t(Data.size());
  std::vector<uint8_t> Out = {'I', 'I', 42, 0, 8, 0, 0, 0}, After;
  auto Put = [&Out](const std::vector<uint8_t>& B) { Out.insert(Out.end(), B.begin(), B.end()); };
  Put(Le(uint32_t(E.size()), 2));
  for (TRawEntry& X : E) {
    if (X.Tag == 273 || X.Tag == 324) X.Value = Le(DataAt, 4);
    Put(Le(X.Tag, 2)), Put(Le(X.Type, 2)), Put(Le(X.Count, 4));
    if (X.Value.size() <= 4) {
      X.Value.resize(4, 0);
      Put(X.Value);
    } else {
      Put(Le(Next, 4));
      After.insert(After.end(), X.Value.begin(), X.Value.end());
      Next += uint32_t(X.Value.size());
    }
  }
  Put(Le(0, 4));
  Put(Data);
  Put(After);
  return Out;
}

std::vector<uint8_t> Bytes(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }

}  // namespace

// Damage a page's rows do not show is said all the same, in the reader's
// words: coded data of a tile's rows past the end of the page that end
// early or fail their checksum, bytes before a JPEG tile's data, an
// Orientation that cannot be read as stored, a damaged XMP packet (kept as
// stored). Sound files of each kind load without a word; the page's rows
// are whole in every row of the table.
TEST(TiffCut, DamageThePageDoesNotShowIsSaid) {
  const int W = 16, H = 4, TileL = 16;
  std::vector<uint8_t> Tile(W * TileL);
  for (size_t i = 0; i < Tile.size(); ++i) Tile[i] = uint8_t(i * 7 % 251);
  // LZW of the whole tile, and of its first eight rows only.
  auto Lzw = [&Tile](int Rows) {
    TMemoryStream Out;
    TTiffLzwEncoderPtr Enc;
    for (int y = 0; y < Rows; ++y) TiffLzwCompress(Tile.data() + y * W, W, Out, Enc);
    TiffLzwCompress(nullptr, 0, Out, Enc);
    return std::vector<uint8_t>(Out.Memory(), Out.Memory() + Out.Size());
  };
  std::vector<uint8_t> Zip(Tile.size() + 64);
  uLongf ZipLen = Zip.size();
  ASSERT_EQ(compress(Zip.data(), &ZipLen, Tile.data(), Tile.size()), Z_OK);
  Zip.resize(ZipLen);
  std::vector<uint8_t> BadSum = Zip;
  BadSum.back() ^= 0x5A;
  lmrtest::TempDir D;
  lmrtest::RunToolOk("/usr/bin/convert",
                     {"-size", "16x16", "gradient:", "-colorspace", "gray", "-quality", "90", D.file("t.jpg")});
  const std::vector<uint8_t> Jpeg = lmrtest::ReadFileBytes(D.file("t.jpg"));
  std::vector<uint8_t> JunkJpeg = {1, 2, 3, 4, 5};
  JunkJpeg.insert(JunkJpeg.end(), Jpeg.begin(), Jpeg.end());
  const std::string Xmp = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
                          "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                          "rdf:about=''/></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
  auto XmpEntry = [](std::vector<uint8_t> B) { return TRawEntry{700, 1, uint32_t(B.size()), std::move(B)}; };
  std::string XmpNul = Xmp, XmpFF = Xmp;
  XmpNul[60] = '\0';
  XmpFF[60] = '\xFF';
  std::vector<uint8_t> XmpEnded = Bytes(Xmp);
  XmpEnded.push_back(0);  // a writer's terminator
  const struct {
    const char* Name;
    uint16_t Compression;
    std::vector<uint8_t> Data;
    std::vector<TRawEntry> Extra;
    const char* Warning;  // "" none
  } Rows[] = {
      {"sound lzw tile", 5, Lzw(TileL), {}, ""},
      {"lzw tile ending in rows past the page", 5, Lzw(8), {},
       "TIFF: LZW data that end early in the rows of the tile at row 0 past the end of the page; the page's rows "
       "are whole"},
      {"sound deflate tile", 8, Zip, {}, ""},
      {"deflate tile failing its checksum", 8, BadSum, {},
       "TIFF: corrupt Deflate data (incorrect data check) in the rows of the tile at row 0 past the end of the page"},
      {"sound jpeg tile", 7, Jpeg, {}, ""},
      {"jpeg tile after stray bytes", 7, JunkJpeg, {},
       "TIFF: the JPEG data of the tile at row 0 start after 5 bytes that are no JPEG; they were skipped"},
      {"orientation of type short", 5, Lzw(TileL), {{274, 3, 1, Le(1, 2)}}, ""},
      {"orientation of type 259", 5, Lzw(TileL), {{274, 259, 1, Le(1, 2)}},
       "TIFF: the Orientation of the page (tag 274) is stored as type 259, not as an integer; it is ignored"},
      {"orientation 9", 5, Lzw(TileL), {{274, 3, 1, Le(9, 2)}},
       "TIFF: the Orientation of the page (tag 274) is 9, not one of 1 to 8; it is ignored"},
      {"sound xmp", 5, Lzw(TileL), {XmpEntry(XmpEnded)}, ""},
      {"xmp with a nul", 5, Lzw(TileL), {XmpEntry(Bytes(XmpNul))},
       "TIFF: the XMP packet of the page (223 bytes) is damaged (a control character at byte 60 of 223); it "
       "is kept as stored"},
      {"xmp with a byte that is no utf-8", 5, Lzw(TileL), {XmpEntry(Bytes(XmpFF))},
       "TIFF: the XMP packet of the page (223 bytes) is damaged (bytes that are not UTF-8 at byte 60 of 223)"},
      {"xmp cut", 5, Lzw(TileL), {XmpEntry(Bytes(Xmp.substr(0, Xmp.find("</rdf:RDF>"))))},
       "TIFF: the XMP packet of the page (182 bytes) is damaged (an element without its end tag at byte 182 of 182)"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    TLoaded L;
    TIOParams P;
    LoadBytes(GreyPage(W, H, R.Compression, R.Data, TileL, R.Extra), L, 0, false, true, -1, &P);
    ASSERT_TRUE(L.Ok) << L.Reason;
    ASSERT_EQ(L.Bitmap.Height(), H);
    if (R.Compression != 7) {
      EXPECT_EQ(L.Bitmap.GetPixelRGB(5, 3).r, Tile[3 * W + 5]);
    }
    if (*R.Warning == 0) {
      EXPECT_TRUE(L.Warnings.empty()) << L.Warnings.front();
      continue;
    }
    ASSERT_EQ(L.Warnings.size(), 1u);
    EXPECT_EQ(L.Warnings[0].rfind(R.Warning, 0), 0u) << L.Warnings[0];
    EXPECT_EQ(L.EndWarning(), "");
    if (R.Extra.empty() || R.Extra[0].Tag != 700) continue;
    EXPECT_EQ(P.XMP_Info(), std::string(R.Extra[0].Value.begin(), R.Extra[0].Value.end()));
  }
}
