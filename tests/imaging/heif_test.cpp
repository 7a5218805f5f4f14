// HEIF and AVIF items against the limits record: files built by hand around
// the coded image of a heif-enc file (grids and overlays of one tile,
// thumbnails, alpha images) and the fuzzing find whose grid claims 65524 x 65528 pixels. The
// sound grids decode as heif-convert decodes them; every hostile item fails
// at once with a reason naming the item and its size.
#include <chrono>
#include <cstring>

#include "imagingtest.h"

#include "front/derorirmio.h"
#include "record/ielimits.h"
#include "record/iefiletypes.h"
#include "platform/rtl/bytereader.h"

using namespace imagingtest;
using lmrtest::RunToolOk;
using lmrtest::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& B, uint32_t V) {
  B.push_back(uint8_t(V >> 8));
  B.push_back(uint8_t(V));
}
void Put32(Bytes& B, uint32_t V) {
  Put16(B, V >> 16);
  Put16(B, V & 0xFFFF);
}
void Text(Bytes& B, const char* S) { B.insert(B.end(), S, S + std::strlen(S)); }

Bytes Box(const char* Type, const Bytes& Payload, int FullBoxVersion = -1, uint32_t Flags = 0) {
  Bytes b;
  Put32(b, uint32_t(Payload.size() + 8 + (FullBoxVersion >= 0 ? 4 : 0)));
  Text(b, Type);
  if (FullBoxVersion >= 0) Put32(b, (uint32_t(FullBoxVersion) << 24) | Flags);
  b.insert(b.end(), Payload.begin(), Payload.end());
  return b;
}

Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes b;
  for (const Bytes& p : Parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The coded image of a heif-enc file: its codec configuration box and the
// contents of its media data box (the file's one image).
struct TCoded {
  const char* Brand;
  const char* ItemType;
  Bytes Config, Data;
  uint32_t Width, Height;
};

TCoded CodedOf(const std::string& File, bool Avif, uint32_t W, uint32_t H) {
  const Bytes f = lmrtest::ReadFileBytes(File);
  TCoded c{Avif ? "avif" : "heic", Avif ? "av01" : "hvc1", {}, {}, W, H};
  const char* config = Avif ? "av1C" : "hvcC";
  for (size_t i = 4; i + 4 <= f.size() && c.Config.empty(); ++i)
    if (std::memcmp(&f[i], config, 4) == 0) c.Config.assign(f.begin() + i - 4, f.begin() + i - 4 + IEGetBE32(&f[i - 4]));
  for (size_t at = 0; at + 8 <= f.size();) {
    const uint32_t size = IEGetBE32(&f[at]);
    if (std::memcmp(&f[at + 4], "mdat", 4) == 0) c.Data.assign(f.begin() + at + 8, f.begin() + at + size);
    if (size < 8) break;
    at += size;
  }
  EXPECT_FALSE(c.Config.empty() || c.Data.empty()) << File;
  return c;
}

// Item 1: the tile; item 2 (primary): a grid of Rows x Cols references to
// item 1; item 3, when Extra names a reference type ("thmb", "auxl"): a
// coded image with the tile's data referring to item 2.
struct TGrid {
  uint32_t Rows = 1, Cols = 2;
  uint32_t OutW = 0, OutH = 0;    // the grid data's output size (0: the tiles')
  uint32_t IspeW = 0, IspeH = 0;  // the grid's 'ispe' (0: the output size)
  uint32_t TileW = 0, TileH = 0;  // the tile's 'ispe' (0: its real size)
  const char* Extra = nullptr;
  uint32_t ExtraW = 0, ExtraH = 0;
  bool SelfInput = false;   // the grid lists itself among its tiles
  bool Overlay = false;     // item 2 an overlay ('iovl') of its inputs, all at 0, 0
  size_t GridBytes = 0;     // the grid data cut to this length (0: whole)
};

Bytes Ispe(uint32_t W, uint32_t H) {
  Bytes p;
  Put32(p, W);
  Put32(p, H);
  return Box("ispe", p, 0);
}

Bytes Meta(const TCoded& C, const TGrid& G, const Bytes& GridData, uint32_t DataStart) {
  const bool extra = G.Extra != nullptr;
  Bytes hdlr(4, 0);
  Text(hdlr, "pict");
  hdlr.insert(hdlr.end(), 13, 0);
  Bytes pitm;
  Put16(pitm, 2);
  Bytes iinf;
  Put16(iinf, extra ? 3 : 2);
  // The tile is hidden (flag 1), as writers mark tiles: not an image of
  // its own.
  auto infe = [&](uint32_t Id, const char* Type, uint32_t Flags) {
    Bytes p;
    Put16(p, Id);
    Put16(p, 0);
    Text(p, Type);
    p.push_back(0);
    return Box("infe", p, 2, Flags);
  };
  iinf = Cat({iinf, infe(1, C.ItemType, 1), infe(2, G.Overlay ? "iovl" : "grid", 0)});
  if (extra) iinf = Cat({iinf, infe(3, C.ItemType, 0)});
  Bytes dimg;
  Put16(dimg, 2);
  Put16(dimg, G.Rows * G.Cols);
  for (uint32_t k = 0; k < G.Rows * G.Cols; ++k) Put16(dimg, G.SelfInput && k == 1 ? 2 : 1);
  Bytes iref = Box("dimg", dimg);
  if (extra) {
    Bytes r;
    Put16(r, 3);
    Put16(r, 1);
    Put16(r, 2);
    iref = Cat({iref, Box(G.Extra, r)});
  }
  Bytes auxC;
  Text(auxC, std::strcmp(C.Brand, "avif") == 0 ? "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha" : "urn:mpeg:hevc:2015:auxid:1");
  auxC.push_back(0);
  const uint32_t outW = G.OutW ? G.OutW : C.Width * G.Cols, outH = G.OutH ? G.OutH : C.Height * G.Rows;
  const Bytes ipco = Box("ipco", Cat({C.Config, Ispe(G.TileW ? G.TileW : C.Width, G.TileH ? G.TileH : C.Height),
                                      Ispe(G.IspeW ? G.IspeW : outW, G.IspeH ? G.IspeH : outH),
                                      Ispe(G.ExtraW, G.ExtraH), Box("auxC", auxC, 0)}));
  Bytes ipma;
  Put32(ipma, extra ? 3 : 2);
  for (uint32_t id = 1; id <= (extra ? 3u : 2u); ++id) {
    Put16(ipma, id);
    const Bytes props = id == 1 ? Bytes{0x81, 2} : id == 2 ? Bytes{3} : std::strcmp(G.Extra, "auxl") == 0 ? Bytes{0x81, 4, 5} : Bytes{0x81, 4};
    ipma.push_back(uint8_t(props.size()));
    ipma.insert(ipma.end(), props.begin(), props.end());
  }
  Bytes iloc = {0x44, 0x00};
  Put16(iloc, extra ? 3 : 2);
  auto extent = [&](uint32_t Id, uint32_t Offset, uint32_t Length) {
    Put16(iloc, Id);
    Put16(iloc, 0);
    Put16(iloc, 1);
    Put32(iloc, Offset);
    Put32(iloc, Length);
  };
  extent(1, DataStart, uint32_t(C.Data.size()));
  extent(2, DataStart + uint32_t(C.Data.size()), uint32_t(GridData.size()));
  if (extra) extent(3, DataStart, uint32_t(C.Data.size()));
  return Box("meta", Cat({Box("hdlr", hdlr, 0), Box("pitm", pitm, 0), Box("iinf", iinf, 0), Box("iref", iref, 0),
                          Box("iprp", Cat({ipco, Box("ipma", ipma, 0)})), Box("iloc", iloc, 0)}),
             0);
}

Bytes GridFile(const TCoded& C, const TGrid& G) {
  const uint32_t outW = G.OutW ? G.OutW : C.Width * G.Cols, outH = G.OutH ? G.OutH : C.Height * G.Rows;
  const bool wide = outW > 0xFFFF || outH > 0xFFFF;
  Bytes grid = {0, uint8_t(wide ? 1 : 0), uint8_t(G.Rows - 1), uint8_t(G.Cols - 1)};
  if (G.Overlay) grid = {0, uint8_t(wide ? 1 : 0), 0, 0, 0, 0, 0, 0, 0, 0};  // the fill colour
  if (wide) {
    Put32(grid, outW);
    Put32(grid, outH);
  } else {
    Put16(grid, outW);
    Put16(grid, outH);
  }
  if (G.Overlay) grid.resize(grid.size() + 4 * G.Rows * G.Cols, 0);  // each input at 0, 0
  if (G.GridBytes) grid.resize(G.GridBytes);
  Bytes ftyp;
  Text(ftyp, C.Brand);
  Put32(ftyp, 0);
  Text(ftyp, C.Brand);
  Text(ftyp, "mif1miaf");
  ftyp = Box("ftyp", ftyp);
  const uint32_t start = uint32_t(ftyp.size() + Meta(C, G, grid, 0).size() + 8);
  return Cat({ftyp, Meta(C, G, grid, start), Box("mdat", Cat({C.Data, grid}))});
}

struct THeifRow {
  const char* Name;
  bool Avif;
  TGrid Grid;
  const char* Reason;  // null: decodes as heif-convert does
};

TGrid With(void (*Set)(TGrid&)) {
  TGrid g;
  Set(g);
  return g;
}

}  // namespace

TEST(ImagingHeif, EveryItemIsWeighedBeforeDecoding) {
  TempDir dir;
  const std::string png = dir.file("tile.png");
  MakePicture(png, "RGB", 64, 64);
  RunToolOk("heif-enc", {"-q", "70", "-o", dir.file("tile.heic"), png});
  RunToolOk("heif-enc", {"-A", "-q", "70", "-o", dir.file("tile.avif"), png});
  const TCoded heic = CodedOf(dir.file("tile.heic"), false, 64, 64), avif = CodedOf(dir.file("tile.avif"), true, 64, 64);
  const THeifRow rows[] = {
      {"grid 1 x 2 of one tile", false, TGrid(), nullptr},
      {"AVIF grid 2 x 2 of one tile", true, With([](TGrid& g) { g.Rows = 2; }), nullptr},
      {"overlay of one tile twice", false, With([](TGrid& g) { g.Overlay = true, g.OutW = 64, g.OutH = 64; }), nullptr},
      {"grid data claims 65524 x 65528, its ispe 12 x 8", false,
       With([](TGrid& g) { g.OutW = 65524, g.OutH = 65528, g.IspeW = 12, g.IspeH = 8; }),
       "HEIF: grid item 2: header claims 65524 x 65528 pixels"},
      {"AVIF grid data claims 65524 x 65528", true,
       With([](TGrid& g) { g.OutW = 65524, g.OutH = 65528, g.IspeW = 12, g.IspeH = 8; }),
       "HEIF: grid item 2: header claims 65524 x 65528 pixels"},
      // Within the record, beyond the library's own limit (kept, not raised).
      {"overlay data claims 65524 x 65528", false,
       With([](TGrid& g) { g.Overlay = true, g.OutW = 65524, g.OutH = 65528, g.IspeW = 12, g.IspeH = 8; }),
       "HEIF: iovl item 2: header claims 65524 x 65528 pixels"},
      {"grid data claims 100000 x 9 (32-bit sizes)", false, With([](TGrid& g) { g.OutW = 100000, g.OutH = 9; }),
       "HEIF: Memory allocation error: Security limit exceeded: Image size 100000x9"},
      {"tile claims 40000 x 40000", false, With([](TGrid& g) { g.TileW = g.TileH = 40000; }),
       "HEIF: hvc1 item 1: header claims 40000 x 40000 pixels"},
      {"thumbnail claims 30000 x 20000", false,
       With([](TGrid& g) { g.Extra = "thmb", g.ExtraW = 30000, g.ExtraH = 20000; }),
       "HEIF: hvc1 item 3: header claims 30000 x 20000 pixels"},
      {"AVIF alpha image claims 30000 x 20000", true,
       With([](TGrid& g) { g.Extra = "auxl", g.ExtraW = 30000, g.ExtraH = 20000; }),
       "HEIF: av01 item 3: header claims 30000 x 20000 pixels"},
      {"grid among its own tiles", false, With([](TGrid& g) { g.SelfInput = true; }),
       "HEIF: grid item 2 is among its own inputs"},
      {"grid data cut before the output size", false, With([](TGrid& g) { g.GridBytes = 6; }),
       "HEIF: grid item 2: its data lie outside the file or are too short"},
  };
  for (const THeifRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string f = dir.file(row.Avif ? "g.avif" : "g.heic");
    lmrtest::WriteFileBytes(f, GridFile(row.Avif ? avif : heic, row.Grid));
    const auto start = std::chrono::steady_clock::now();
    auto r = ReadWic(f);
    TDerorIrMIO m;
    const bool multi = m.LoadFromFile(f, ftHEIF);
    if (row.Reason == nullptr) {
      ASSERT_TRUE(r->Ok) << r->Reason;
      EXPECT_TRUE(multi) << m.LastError();
      const std::string ref = dir.file("ref.png");
      RunToolOk("heif-convert", {"--quiet", f, ref});
      const TRgba ours = Rgba(r->B), tool = rastertest::PilDecodeOne(ref);
      EXPECT_EQ(ours.W, row.Grid.OutW ? int(row.Grid.OutW) : 64 * int(row.Grid.Cols));
      EXPECT_TRUE(rastertest::SamePicture(ours, tool, false));
      continue;
    }
    EXPECT_FALSE(r->Ok);
    EXPECT_NE(r->Reason.find(row.Reason), std::string::npos) << r->Reason;
    EXPECT_FALSE(multi);
    EXPECT_NE(m.LastError().find(row.Reason), std::string::npos) << m.LastError();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  }
}

// The fuzzing find (857 bytes): fails in well under two seconds, naming
// the grid's size, where the library's raised limit let it grow until the
// kernel stopped the program.
TEST(ImagingHeif, GridFindFailsAtOnceWithItsSize) {
  const std::string f = lmrtest::FixturePath("imaging/heif-grid-oom.heic");
  const auto start = std::chrono::steady_clock::now();
  auto r = ReadWic(f);
  EXPECT_FALSE(r->Ok);
  EXPECT_NE(r->Reason.find("HEIF: grid item 2: header claims 65524 x 65528 pixels"), std::string::npos) << r->Reason;
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
}

// The record's largest side reaches every item, and libheif's own limit.
TEST(ImagingHeif, TheRecordsLargestSideHolds) {
  TempDir dir;
  const std::string png = dir.file("p.png"), heic = dir.file("p.heic");
  MakePicture(png, "RGB", 150, 40);
  RunToolOk("heif-enc", {"-q", "60", "-o", heic, png});
  const int64_t side = IELimits().MaxSide;
  IELimits().MaxSide = 100;
  auto r = ReadWic(heic);
  IELimits().MaxSide = side;
  EXPECT_FALSE(r->Ok);
  EXPECT_NE(r->Reason.find("exceeds the largest side of 100 pixels"), std::string::npos) << r->Reason;
  EXPECT_TRUE(ReadWic(heic)->Ok);
}

// libheif (and the decoders it brings) is opened by the first HEIF file, not
// at start-up: a PNG read leaves it out of the process, a HEIF read maps it.
TEST(ImagingHeif, LibheifIsOpenedByTheFirstHeifFile) {
  auto Mapped = [] {
    const std::vector<uint8_t> Maps = lmrtest::ReadFileBytes("/proc/self/maps");
    return std::string(Maps.begin(), Maps.end()).find("libheif") != std::string::npos;
  };
  TempDir dir;
  const std::string png = dir.file("p.png"), heic = dir.file("p.heic");
  MakePicture(png, "RGB", 40, 30);
  RunToolOk("heif-enc", {"-q", "60", "-o", heic, png});
  ASSERT_FALSE(Mapped()) << "linked in: every start pays for it";
  EXPECT_TRUE(ReadWic(png)->Ok);
  EXPECT_FALSE(Mapped());
  EXPECT_TRUE(ReadWic(heic)->Ok);
  EXPECT_TRUE(Mapped());
}
