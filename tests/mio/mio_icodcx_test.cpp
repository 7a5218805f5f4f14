// Icons, cursors and DCX files as multi-image files: every image of an icon
// or cursor and every DCX page loads as an image of its own, and a save
// writes every image. Pictures are compared with what icoutils (icons,
// cursors) and ImageMagick (DCX) decode.
#include <gtest/gtest.h>

#include <algorithm>

#include "record/iefiletypes.h"
#include "miohelpers.h"
#include "rtlstreams.h"
#include "record/ioparams.h"

namespace {

using namespace miot;

// Pixels of B that differ from W: alpha, and the colour where a pixel shows.
int PixelsDiffering(const TIEBitmap& B, const TPam& W) {
  if (B.Width() != W.Width || B.Height() != W.Height) return W.Width * W.Height;
  const TIEBitmap* alpha = B.GetAlphaChannel();
  int wrong = 0;
  for (int y = 0; y < W.Height; ++y)
    for (int x = 0; x < W.Width; ++x) {
      const int wa = W.Depth == 4 ? W.At(x, y, 3) : 255;
      const int oa = alpha ? alpha->GetScanLine(y)[x] : 255;
      const TRGB o = B.GetPixelRGB(x, y);
      const bool same =
          wa == oa && (wa == 0 || (o.r == W.At(x, y, 0) && o.g == W.At(x, y, 1) && o.b == W.At(x, y, 2)));
      wrong += same ? 0 : 1;
    }
  return wrong;
}

// Every image of an icon or cursor file as icotool extracts it, in
// directory order, decoded to RGBA by ImageMagick.
std::vector<TPam> IcotoolImages(const std::string& Path) {
  lmrtest::TempDir dir;
  lmrtest::RunToolOk("icotool", {"-x", "-o", dir.path(), Path});
  std::vector<std::string> pngs;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) pngs.push_back(e.path().string());
  // Names are BASE_INDEX_WxHxD.png: order by the index.
  auto index = [](const std::string& p) {
    const std::string n = std::filesystem::path(p).stem().string();
    const size_t cut = n.rfind('_');
    return std::atoi(n.substr(n.rfind('_', cut - 1) + 1).c_str());
  };
  std::sort(pngs.begin(), pngs.end(), [&](auto& a, auto& b) { return index(a) < index(b); });
  std::vector<TPam> out;
  for (const std::string& png : pngs) {
    lmrtest::RunToolOk("/usr/bin/convert", {png, "-depth", "8", "-alpha", "on", "PAM:" + dir.file("x.pam")});
    out.push_back(ReadPam(dir.file("x.pam")));
  }
  return out;
}

// Every page of a file as ImageMagick decodes it.
std::vector<TPam> ConvertPages(const std::string& Path) {
  lmrtest::TempDir dir;
  lmrtest::RunToolOk("/usr/bin/convert", {Path, "-depth", "8", "-alpha", "on", "PAM:" + dir.file("p-%04d.pam")});
  return ReadPamSeries(dir, "p");
}

void ExpectImages(TDerorIrMIO& M, const std::vector<TPam>& Want, int FileType) {
  ASSERT_EQ(M.IEMBitmap()->Count(), int(Want.size()));
  for (int i = 0; i < int(Want.size()); ++i) {
    TIEBitmap b;
    M.CopyImageTo(i, b);
    EXPECT_EQ(PixelsDiffering(b, Want[size_t(i)]), 0) << "image " << i << " of " << Want[size_t(i)].Width << "x"
                                                       << Want[size_t(i)].Height;
    EXPECT_EQ(M.GetParams(i)->FileType, FileType);
    EXPECT_EQ(M.GetParams(i)->ImageIndex(), i);
  }
}

// A cursor of two sizes by icotool: a 16 x 16 arrow with transparent
// pixels and a 32 x 32 colour picture, hot spot (3, 5).
std::string TwoSizeCursor(const lmrtest::TempDir& Dir) {
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "16x16", "xc:none", "-fill", "#c02020", "-draw",
                                          "polygon 0,0 12,6 0,12", Dir.file("c16.png")});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "32x32", "xc:#20a0f0", "-fill", "#ffff00", "-draw",
                                          "rectangle 4,4 20,12", "-alpha", "on", Dir.file("c32.png")});
  lmrtest::RunToolOk("icotool", {"-c", "--cursor", "-X", "3", "-Y", "5", "-o", Dir.file("two.cur"),
                                 Dir.file("c16.png"), Dir.file("c32.png")});
  return Dir.file("two.cur");
}

// Two DCX pages by ImageMagick: a palette page of 21 colours and a
// two-colour page.
std::string TwoPageDcx(const lmrtest::TempDir& Dir) {
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "30x20", "gradient:#ff0000-#0000ff", "-colors", "200", "-type",
                                          "Palette", "-size", "17x9", "xc:#40c080", "-fill", "#ffff00", "-draw",
                                          "rectangle 2,2 8,5", "-alpha", "off", Dir.file("two.dcx")});
  return Dir.file("two.dcx");
}

TEST(MioIcons, EveryImageOfAnIconCursorOrDcxLoads) {
  lmrtest::TempDir dir;
  struct Row {
    std::string File;
    int FileType;
    std::vector<TPam> (*Reference)(const std::string&);
  } const rows[] = {
      // Two 1-bit sizes in red and blue (the image reader made them black).
      {lmrtest::FixturePath("mio/E05-two-size.ico"), ftICO, IcotoolImages},
      {TwoSizeCursor(dir), ftCUR, IcotoolImages},
      {TwoPageDcx(dir), ftDCX, ConvertPages},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.File);
    const std::vector<TPam> want = r.Reference(r.File);
    ASSERT_EQ(want.size(), 2u);
    TDerorIrMIO m;
    ASSERT_TRUE(m.LoadFromFile(r.File, 0)) << m.LastError();
    ExpectImages(m, want, r.FileType);
    // A stream by its content.
    TMemoryStream s;
    s.LoadFromFile(r.File);
    TDerorIrMIO ms;
    ASSERT_TRUE(ms.LoadFromStream(s, 0)) << ms.LastError();
    ExpectImages(ms, want, r.FileType);
    if (r.FileType == ftCUR) {
      EXPECT_EQ(m.GetParams(1)->CUR_XHotSpot, 3);
      EXPECT_EQ(m.GetParams(1)->CUR_YHotSpot, 5);
    }
  }
}

// An icon whose entries all name one image's data is refused before any
// image is decoded: thousands of such entries in a small file would decode
// that image thousands of times.
TEST(MioIcons, EntriesSharingDataAreRefused) {
  std::vector<uint8_t> b = lmrtest::ReadFileBytes(lmrtest::FixturePath("mio/E05-two-size.ico"));
  // Entry 2 (bytes 22..37) gets entry 1's data size and offset.
  std::copy(b.begin() + 6 + 8, b.begin() + 6 + 16, b.begin() + 22 + 8);
  TIEMemStream s(b.data(), int64_t(b.size()));
  TDerorIrMIO m;
  EXPECT_FALSE(m.LoadFromStream(s, ftICO));
  EXPECT_EQ(m.IEMBitmap()->Count(), 0);
  EXPECT_NE(m.LastError().find("ICO: images 0 and 1 share their data"), std::string::npos) << m.LastError();
}

// Four images of their own sizes and kinds: two colours, binary
// transparency, soft transparency, and 48-bit colours (more than a palette
// holds).
void FourImages(TIEMultiBitmap& C) {
  TIEBitmap two, holes, soft, deep;
  Solid(two, 16, 16, 0xe0, 0x10, 0x10);
  for (int y = 4; y < 12; ++y)
    for (int x = 2; x < 9; ++x) reinterpret_cast<TRGB*>(two.GetScanLine(y))[x] = IECreateRGB(0x10, 0x10, 0xe0);
  Solid(holes, 32, 32, 0x30, 0xc0, 0x30);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) holes.AlphaChannel()->GetScanLine(y)[x] = (x + y) % 5 == 0 ? 0 : 255;
  Solid(soft, 48, 40, 0xf0, 0xa0, 0x20);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 48; ++x) soft.AlphaChannel()->GetScanLine(y)[x] = uint8_t(x * 5 + 1);
  deep.Allocate(24, 20, ie24RGB);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 24; ++x)
      reinterpret_cast<TRGB*>(deep.GetScanLine(y))[x] = IECreateRGB(uint8_t(x * 10), uint8_t(y * 12), uint8_t(x * y));
  deep.SetPixelFormat(ie48RGB);
  for (TIEBitmap* b : {&two, &holes, &soft, &deep}) C.SetImage(C.AppendImage(), *b);
}

// Pictures of the container, as RGBA PAM, for comparing a reload.
std::vector<TPam> AsPam(TIEMultiBitmap& C) {
  std::vector<TPam> out;
  for (int i = 0; i < C.Count(); ++i) {
    TIEBitmap b;
    C.CopyToIEBitmap(i, b);
    TPam p;
    p.Width = b.Width(), p.Height = b.Height(), p.Depth = 4;
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) {
        const TRGB c = b.GetPixelRGB(x, y);
        const uint8_t a = b.HasAlphaChannel() ? b.GetAlphaChannel()->GetScanLine(y)[x] : 255;
        p.Data.insert(p.Data.end(), {c.r, c.g, c.b, a});
      }
    out.push_back(std::move(p));
  }
  return out;
}

TEST(MioIcons, IconAndDcxSavesWriteEveryImage) {
  lmrtest::TempDir dir;
  TDerorIrMIO made;
  FourImages(*made.IEMBitmap());
  const std::vector<TPam> madePictures = AsPam(*made.IEMBitmap());
  // A loaded icon saved again: its red and blue sizes stay red and blue.
  TDerorIrMIO loaded;
  ASSERT_TRUE(loaded.LoadFromFile(lmrtest::FixturePath("mio/E05-two-size.ico"), 0)) << loaded.LastError();
  const std::vector<TPam> loadedPictures = IcotoolImages(lmrtest::FixturePath("mio/E05-two-size.ico"));
  // DCX pages hold no transparency: they are compared as opaque pictures.
  TDerorIrMIO pages;
  FourImages(*pages.IEMBitmap());
  for (int i = 0; i < 4; ++i) {
    TIEBitmap b;
    pages.IEMBitmap()->CopyToIEBitmap(i, b);
    b.RemoveAlphaChannel(false);
    pages.IEMBitmap()->SetImage(i, b);
  }
  const std::vector<TPam> pagePictures = AsPam(*pages.IEMBitmap());
  struct Row {
    TDerorIrMIO* Source;
    const std::vector<TPam>* Want;
    const char* Name;
    int FileType;
  } const rows[] = {
      {&made, &madePictures, "made.ico", ftICO},
      {&loaded, &loadedPictures, "loaded.ico", ftICO},
      {&pages, &pagePictures, "pages.dcx", ftDCX},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    const std::string file = dir.file(r.Name);
    // Every image of the source against the independent tool's pictures.
    auto ExpectSourceImages = [&r](const std::vector<TPam>& Theirs, const char* What) {
      ASSERT_EQ(Theirs.size(), r.Want->size());
      for (size_t i = 0; i < Theirs.size(); ++i) {
        TIEBitmap b;
        r.Source->CopyImageTo(int(i), b);
        EXPECT_EQ(PixelsDiffering(b, Theirs[i]), 0) << What << i;
      }
    };
    r.Source->SaveToFile(file, 0, false);
    ASSERT_FALSE(r.Source->Aborting()) << r.Source->LastError();
    // The independent tools see every image at its size and in its colours.
    if (r.FileType == ftICO) {
      const std::string list = lmrtest::RunToolOk("icotool", {"-l", file}).out;
      EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), long(r.Want->size())) << list;
      ExpectSourceImages(IcotoolImages(file), "icotool, image ");
    } else {
      std::string sizes;
      for (const TPam& p : *r.Want) sizes += std::to_string(p.Width) + "x" + std::to_string(p.Height) + "\n";
      EXPECT_EQ(lmrtest::RunToolOk("/usr/bin/identify", {"-format", "%wx%h\n", file}).out, sizes);
      ExpectSourceImages(ConvertPages(file), "ImageMagick, page ");
    }
    // Our own reload gives the images saved.
    TDerorIrMIO back;
    ASSERT_TRUE(back.LoadFromFile(file, 0)) << back.LastError();
    ExpectImages(back, *r.Want, r.FileType);
  }
}

// Cursor files are read, not written: a save names the format and leaves
// no file.
TEST(MioIcons, CursorSaveIsRefusedByName) {
  lmrtest::TempDir dir;
  TDerorIrMIO m;
  FourImages(*m.IEMBitmap());
  m.SaveToFile(dir.file("three.cur"), 0, false);
  EXPECT_TRUE(m.Aborting());
  EXPECT_NE(m.LastError().find("Windows Cursor"), std::string::npos) << m.LastError();
  EXPECT_FALSE(FileExists(dir.file("three.cur")));
}

}  // namespace
