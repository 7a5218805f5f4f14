// The TIFF writer's page structure: strips, a page inserted into an existing
// file (by the writer and through the front, whose edits replace the file
// only on success), refusals with their reasons, short writes and aborts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tiffwritehelpers.h"

#include "record/tiffifd.h"
#include "front/deroririo.h"
#include "front/derorirmio.h"
#include "record/iefiletypes.h"
#include "platform/rtl/bytereader.h"

namespace {

using namespace tiffw;

// Tags of page Page: the directory reader over the bytes.
struct TPage {
  std::vector<uint8_t> Bytes;
  TIEMemStream S;
  TIETIFFIFDReader R;
  int32_t Pages = 0;
  bool Ok;
  TPage(const std::vector<uint8_t>& B, int32_t Page)
      : Bytes(B), S(Bytes.data(), (int64_t)Bytes.size()), Ok(OpenTiffPageReader(S, Pages, Page, R)) {}
  int64_t Tag(uint16_t T, int I = 0) const { return R.ReadInteger(T, I, -1); }
  bool Has(uint16_t T) const { return R.FindTAG(T) >= 0; }
};

// A solid ie24RGB image.
std::unique_ptr<TIEBitmap> Solid(int W, int H, TRGB C) {
  auto b = std::make_unique<TIEBitmap>(W, H, ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) std::memcpy(b->GetScanLine(y) + 3 * x, &C, 3);
  return b;
}

// Inserts Bitmap into Bytes (in place) at Index; the result and the reason.
int32_t Insert(std::vector<uint8_t>& Bytes, TIEBitmap& Bitmap, int32_t Index, std::string* Reason = nullptr) {
  TMemoryStream s;
  s.Bytes() = Bytes;
  TIOParams p;
  AlignToFormat(p, Bitmap.PixelFormat());
  p.SetTIFF_ImageIndex(Index);
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  const int32_t n = WriteTiffStream(s, true, &Bitmap, p, progress);
  if (Reason != nullptr) *Reason = progress.Reason;
  if (aborting.load()) return 0;
  Bytes = s.Bytes();
  return n;
}

// The first pixel of every page as PIL sees it ("r,g,b" per page).
std::vector<std::string> PageColours(const std::vector<uint8_t>& Bytes) {
  lmrtest::TempDir dir;
  lmrtest::WriteFileBytes(dir.file("a.tif"), Bytes);
  ExpectLibtiffClean(dir.file("a.tif"));
  lmrtest::ToolResult r = lmrtest::RunToolOk(
      lmrtest::kPython, {"-c",
                         "import sys\nfrom PIL import Image, ImageSequence\n"
                         "for p in ImageSequence.Iterator(Image.open(sys.argv[1])):\n"
                         "  print('%d,%d,%d' % p.convert('RGB').getpixel((0, 0)))\n",
                         dir.file("a.tif")});
  std::vector<std::string> out;
  size_t at = 0, nl;
  while ((nl = r.out.find('\n', at)) != std::string::npos) out.push_back(r.out.substr(at, nl - at)), at = nl + 1;
  return out;
}

TEST(TiffPages, StripCountsAndRowsPerStrip) {
  auto b = Pattern(ie8g, 16, 100);
  struct Row {
    int32_t Asked;
    int64_t RowsPerStrip, Strips;
  } rows[] = {{3, 33, 4}, {1, 100, 1}, {500, 1, 100}, {0, 100, 1}, {-2, 100, 1}};
  for (const Row& r : rows) {
    TWritten w = Write(b.get(), [&](TIOParams& p) { p.TIFF_StripCount = r.Asked; });
    ASSERT_TRUE(w.Ok) << w.Reason;
    TPage pg(w.Bytes, 0);
    EXPECT_EQ(pg.Tag(278), r.RowsPerStrip) << r.Asked;
    std::vector<int64_t> offsets, counts;
    EXPECT_EQ(pg.R.ReadArrayIntegers(offsets, 273), r.Strips);
    EXPECT_EQ(pg.R.ReadArrayIntegers(counts, 279), r.Strips);
    TReadBack back;
    ReadBack(w.Bytes, back);
    ASSERT_TRUE(back.Ok);
    EXPECT_EQ(std::memcmp(back.Bitmap.GetScanLine(99), b->GetScanLine(99), 16), 0);
  }
  // Large images get strips of about 512 KB.
  auto big = Pattern(ie24RGB, 1024, 600);
  TWritten w = Write(big.get());
  TPage pg(w.Bytes, 0);
  EXPECT_EQ(pg.Tag(278), 600 / (1024 * 3 * 600 / 524288));
}

TEST(TiffPages, NormalisationOfAskedCodings) {
  auto rgb = Pattern(ie24RGB, 9, 7);
  auto bw = Pattern(ie1g, 9, 7);
  auto pal = Pattern(ie8p, 9, 7);
  // Colour asked for fax coding: written uncompressed as RGB.
  TWritten w = Write(rgb.get(), [](TIOParams& p) { p.TIFF_Compression = ioTIFF_G4FAX; });
  TPage a(w.Bytes, 0);
  EXPECT_EQ(a.Tag(259), 1);
  EXPECT_EQ(a.Tag(262), 2);
  // Bilevel Group 4: inverted, WhiteIsZero, the fax tags.
  w = Write(bw.get(), [](TIOParams& p) { p.TIFF_Compression = ioTIFF_G4FAX; });
  TPage b(w.Bytes, 0);
  EXPECT_EQ(b.Tag(259), 4);
  EXPECT_EQ(b.Tag(262), 0);
  EXPECT_EQ(b.Tag(266), 1);
  EXPECT_EQ(b.Tag(284), 1);
  EXPECT_EQ(b.Tag(327), 0);
  EXPECT_EQ(b.Tag(293), 0);
  EXPECT_FALSE(b.Has(292));
  // A palette image asked for JPEG is written as an uncompressed palette
  // image; the parameters say so afterwards.
  TIOParams p;
  w = Write(pal.get(), [](TIOParams& q) { q.TIFF_Compression = ioTIFF_JPEG; }, &p);
  ASSERT_TRUE(w.Ok) << w.Reason;
  TPage c(w.Bytes, 0);
  EXPECT_EQ(c.Tag(259), 1);
  EXPECT_EQ(c.Tag(262), 3);
  EXPECT_EQ(p.TIFF_Compression, ioTIFF_UNCOMPRESSED);
  // Grey with LZW: BlackIsZero, no predictor; no page number when both are unset.
  w = Write(Pattern(ie8g, 9, 7).get(), [](TIOParams& q) { q.TIFF_Compression = ioTIFF_LZW; });
  TPage d(w.Bytes, 0);
  EXPECT_EQ(d.Tag(262), 1);
  EXPECT_FALSE(d.Has(317));
  EXPECT_FALSE(d.Has(297));
  // RGB with alpha: four samples, the fourth an unassociated alpha.
  rgb->AlphaChannel()->Fill(128);
  rgb->GetAlphaChannel()->Full = false;
  w = Write(rgb.get());
  TPage e(w.Bytes, 0);
  EXPECT_EQ(e.Tag(277), 4);
  EXPECT_EQ(e.Tag(338), 2);
  // Page tags.
  w = Write(bw.get(), [](TIOParams& q) {
    q.TIFF_PageNumber = 2, q.TIFF_PageCount = 5, q.TIFF_PageName = "two", q.TIFF_DocumentName = "doc";
  });
  TPage f(w.Bytes, 0);
  EXPECT_EQ(f.Tag(297, 0), 2);
  EXPECT_EQ(f.Tag(297, 1), 5);
  EXPECT_EQ(f.R.ReadString(285, true), "two");
  EXPECT_EQ(f.R.ReadString(269, true), "doc");
}

// A smooth picture (JPEG keeps it within a few levels) in Format.
std::unique_ptr<TIEBitmap> Smooth(TIEPixelFormat Format, int W, int H) {
  TIEBitmap rgb(W, H, ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* p = rgb.GetScanLine(y) + 3 * x;
      p[0] = (uint8_t)(40 + 3 * x), p[1] = (uint8_t)(30 + 4 * y), p[2] = (uint8_t)(200 - 2 * x - y);
    }
  auto b = std::make_unique<TIEBitmap>(W, H, Format);
  if (Format == ieCMYK) {
    // Smooth inks (the bitmap's own byte order, as the plain page shows).
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        uint8_t* p = b->GetScanLine(y) + 4 * x;
        p[0] = (uint8_t)(250 - 3 * x), p[1] = (uint8_t)(240 - 4 * y), p[2] = (uint8_t)(120 + 2 * x), p[3] = 230;
      }
    return b;
  }
  b->CopyAndConvertFormat(rgb);
  return b;
}

// JPEG data are 8-bit colour samples whatever the bitmap holds: 16-bit RGB,
// float grey and CMYK pages are tagged as what the strip holds, so libtiff
// reads them without complaint and PIL (over libtiff) decodes them to the
// colours of the same bitmap written uncompressed, within JPEG's loss.
TEST(TiffPages, JpegPagesOfDeepAndInkBitmapsTaggedAsWritten) {
  for (TIEPixelFormat f : {ie24RGB, ie48RGB, ie32f, ieCMYK}) {
    auto b = Smooth(f, 40, 32);
    lmrtest::TempDir dir;
    std::string paths[2];
    for (int jpeg = 0; jpeg < 2; ++jpeg) {
      TWritten w = Write(b.get(), [&](TIOParams& p) { p.TIFF_Compression = jpeg ? ioTIFF_JPEG : ioTIFF_UNCOMPRESSED; });
      ASSERT_TRUE(w.Ok) << w.Reason;
      paths[jpeg] = dir.file(jpeg ? "jpeg.tif" : "plain.tif");
      lmrtest::WriteFileBytes(paths[jpeg], w.Bytes);
      if (jpeg) {
        TPage pg(w.Bytes, 0);
        EXPECT_EQ(pg.Tag(258, 0), 8) << "format " << int(f);
        EXPECT_FALSE(pg.Has(339)) << "format " << int(f);  // no SampleFormat: unsigned integers
      }
    }
    ExpectLibtiffClean(paths[1]);
    // PIL clips float grey to 0..1 on conversion: the float page's colours
    // are its values scaled to 0..255.
    TPil want = PilPixels(paths[0], 0, "RGB");
    const TPil got = PilPixels(paths[1], 0, "RGB");
    if (f == ie32f) {
      want.Bytes.clear();
      for (int y = 0; y < b->Height(); ++y)
        for (int x = 0; x < b->Width(); ++x) {
          float v;
          std::memcpy(&v, b->GetScanLine(y) + 4 * x, 4);
          want.Bytes.append(3, (char)(uint8_t)std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
        }
    }
    ASSERT_EQ(got.Bytes.size(), want.Bytes.size()) << "format " << int(f);
    int64_t sum = 0;
    for (size_t i = 0; i < got.Bytes.size(); ++i) sum += std::abs((uint8_t)got.Bytes[i] - (uint8_t)want.Bytes[i]);
    // Inks become colours by the bitmap's conversion, which weighs black
    // a little differently from PIL's; a page tagged as inks over colour
    // data is off by about 70.
    const double allowed = f == ieCMYK ? 12.0 : 3.0;
    EXPECT_LE(double(sum) / double(got.Bytes.size()), allowed) << "format " << int(f);
  }
}

// JPEG pages are one strip of all rows, the whole JPEG stream.
TEST(TiffPages, JpegCompressionWritesOneStrip) {
  TWritten w = Write(Pattern(ie24RGB, 8, 8).get(), [](TIOParams& p) { p.TIFF_Compression = ioTIFF_JPEG; });
  ASSERT_TRUE(w.Ok) << w.Reason;
  EXPECT_EQ(w.Pages, 1);
  TPage f(w.Bytes, 0);
  EXPECT_EQ(f.Tag(259, 0), 7);
  EXPECT_EQ(f.Tag(278, 0), 8);
  const int64_t Offset = f.Tag(273, 0), Count = f.Tag(279, 0);
  ASSERT_GT(Count, 4);
  ASSERT_LE(Offset + Count, int64_t(w.Bytes.size()));
  EXPECT_EQ(w.Bytes[size_t(Offset)], 0xFF);
  EXPECT_EQ(w.Bytes[size_t(Offset) + 1], 0xD8);
  EXPECT_EQ(w.Bytes[size_t(Offset + Count) - 1], 0xD9);
}

TEST(TiffPages, InsertAtEveryPlace) {
  lmrtest::TempDir dir;
  lmrtest::RunToolOk("/usr/bin/convert",
                     {"-size", "6x4", "xc:#ff0000", "xc:#0000ff", "-compress", "lzw", dir.file("two.tif")});
  const std::vector<uint8_t> two = lmrtest::ReadFileBytes(dir.file("two.tif"));
  auto green = Solid(5, 3, IECreateRGB(0, 255, 0));
  struct Row {
    int32_t Index;
    std::vector<std::string> Colours;
  } rows[] = {
      {0, {"0,255,0", "255,0,0", "0,0,255"}},
      {1, {"255,0,0", "0,255,0", "0,0,255"}},
      {2, {"255,0,0", "0,0,255", "0,255,0"}},
      {7, {"255,0,0", "0,0,255", "0,255,0"}},
      {-1, {"255,0,0", "0,0,255", "0,255,0"}},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> bytes = two;
    EXPECT_EQ(Insert(bytes, *green, r.Index), 3) << r.Index;
    EXPECT_EQ(PageColours(bytes), r.Colours) << r.Index;
    // Twice: the page chain stays sound.
    EXPECT_EQ(Insert(bytes, *green, 0), 4);
    EXPECT_EQ(PageColours(bytes).size(), 4u);
  }
}

// Classic little-endian header followed by one empty-ish directory whose next
// link is Next.
std::vector<uint8_t> ChainTo(uint32_t Next) {
  std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0};
  const uint8_t entry[12] = {0, 1, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0};  // ImageWidth 1
  b.insert(b.end(), entry, entry + 12);
  uint8_t n[4];
  IEPutLE32(n, Next);
  b.insert(b.end(), n, n + 4);
  return b;
}

TEST(TiffPages, InsertRefusesWhatItCannotWalk) {
  lmrtest::TempDir dir;
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "4x4", "xc:red", "-define", "tiff:endian=msb", dir.file("mm.tif")});
  lmrtest::RunToolOk("tiffcp", {"-8", dir.file("mm.tif"), dir.file("big.tif")});
  auto page = Solid(2, 2, IECreateRGB(1, 2, 3));
  struct Row {
    const char* Name;
    std::vector<uint8_t> Bytes;
    const char* Reason;
  } rows[] = {
      {"big-endian", lmrtest::ReadFileBytes(dir.file("mm.tif")), "little-endian (\"II\") files only"},
      {"BigTIFF", lmrtest::ReadFileBytes(dir.file("big.tif")), "classic TIFF files only"},
      {"empty", {}, "holds no TIFF header"},
      {"loop", ChainTo(8), "back into the chain"},
      {"into-header", ChainTo(4), "back into the chain or the header"},
      {"past-end", ChainTo(5000), "beyond the end of the file"},
  };
  for (Row& r : rows) {
    std::vector<uint8_t> bytes = r.Bytes;
    std::string reason;
    EXPECT_EQ(Insert(bytes, *page, 1, &reason), 0) << r.Name;
    EXPECT_NE(reason.find(r.Reason), std::string::npos) << r.Name << ": " << reason;
    EXPECT_EQ(bytes, r.Bytes) << r.Name;
  }
}

TEST(TiffPages, FrontInsertsIntoFilesAndKeepsThemOnFailure) {
  lmrtest::TempDir dir;
  const std::string le = dir.file("le.tif"), mm = dir.file("mm.tif");
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "6x4", "xc:red", le});
  lmrtest::RunToolOk("/usr/bin/convert", {"-size", "6x4", "xc:red", "-define", "tiff:endian=msb", mm});
  auto green = Solid(5, 3, IECreateRGB(0, 255, 0));
  TDerorIrIO io(green.get());
  io.Params().SetImageIndex(0);
  EXPECT_EQ(io.InsertToFileTIFF(le), 2);
  EXPECT_EQ(PageColours(lmrtest::ReadFileBytes(le)), (std::vector<std::string>{"0,255,0", "255,0,0"}));
  const std::vector<uint8_t> before = lmrtest::ReadFileBytes(mm);
  EXPECT_EQ(io.InsertToFileTIFF(mm), 0);
  EXPECT_EQ(lmrtest::ReadFileBytes(mm), before);
}

// A stream that takes only Limit bytes in all.
class TShortStream : public TMemoryStream {
public:
  explicit TShortStream(int64_t Limit) : fLeft(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t n = std::min(Count, fLeft);
    fLeft -= n;
    return n > 0 ? TMemoryStream::Write(Buffer, n) : 0;
  }

private:
  int64_t fLeft;
};

TEST(TiffPages, EveryShortWriteFailsWithItsReason) {
  auto b = Pattern(ie24RGB, 20, 10);
  auto setup = [](TIOParams& p) {
    p.TIFF_Compression = ioTIFF_LZW;
    p.EXIF_HasEXIFData = true;
    p.EXIF_Make = "Maker of cameras";
    p.EXIF_GPSVersionID = "2.2.0.0";
    p.EXIF_GPSLatitudeRef = "N";
    p.SetXMP_Info("<x:xmpmeta/> with some text to make it long");
  };
  for (TIEBitmap* bmp : {b.get(), static_cast<TIEBitmap*>(nullptr)}) {
    const TWritten whole = Write(bmp, setup);
    ASSERT_TRUE(whole.Ok);
    for (int64_t limit = 0; limit < (int64_t)whole.Bytes.size(); limit += 5) {
      TShortStream s(limit);
      TIOParams p;
      if (bmp != nullptr) AlignToFormat(p, ie24RGB);
      setup(p);
      std::atomic<bool> aborting{false};
      TProgressRec progress = TProgressRec::Silent(&aborting);
      EXPECT_EQ(WriteTiffStream(s, false, bmp, p, progress), 0) << limit;
      EXPECT_TRUE(aborting.load()) << limit;
      EXPECT_NE(progress.Reason.find("fewer bytes than were written"), std::string::npos) << limit << progress.Reason;
    }
  }
}

TEST(TiffPages, UserAbortStopsTheRows) {
  auto b = Pattern(ie8g, 64, 200);
  TIOParams p;
  AlignToFormat(p, ie8g);
  std::atomic<bool> aborting{false};
  int calls = 0;
  TProgressRec progress([&](void*, int per) {
    ++calls;
    if (per >= 30) aborting = true;
  }, nullptr, &aborting);
  TMemoryStream s;
  EXPECT_EQ(WriteTiffStream(s, false, b.get(), p, progress), 0);
  EXPECT_EQ(progress.Reason, "TIFF: writing was stopped");
  EXPECT_LT(calls, 40);
}

TEST(TiffPages, TagsOnlyPutTheDirectoryFirst) {
  TWritten w = Write(nullptr, [](TIOParams& q) {
    q.TIFF_ImageDescription = "only tags, no image";
    q.SetDpiX(150);
    q.SetDpiY(75);
  });
  ASSERT_TRUE(w.Ok) << w.Reason;
  EXPECT_EQ(IEGetLE32(w.Bytes.data() + 4), 8u);
  TPage pg(w.Bytes, 0);
  ASSERT_TRUE(pg.Ok);
  EXPECT_EQ(pg.R.ReadString(270, true), "only tags, no image");
  EXPECT_EQ(pg.R.ReadRational(282, 0, 0), 150);
  EXPECT_EQ(pg.R.ReadRational(283, 0, 0), 75);
  EXPECT_FALSE(pg.Has(256));
  // Every out-of-line value lies behind the directory.
  const uint32_t end = 8 + 2 + 12 * (uint32_t)pg.R.NumTags + 4;
  for (int i = 0; i < pg.R.NumTags; ++i) {
    if (pg.R.GetDataLengthInBytes(i) > 4) {
      EXPECT_GE(pg.R.GetDataPos(i), end);
    }
  }
}

// A TIFF saved into a stream that already holds other bytes counts its
// offsets from its own header: libtiff and PIL read the bytes behind the
// prefix as a file, for the single save and the multi-image save, with and
// without JPEG data (whose strip offset is written apart).
TEST(TiffPages, SavedAfterOtherBytesReadsOnItsOwn) {
  const std::string prefix(101, 'x');
  auto first = Pattern(ie24RGB, 37, 21), second = Pattern(ie24RGB, 19, 30, 5);
  struct {
    const char* Name;
    bool Multi;
    TIOTIFFCompression Compression;
  } cases[] = {{"single", false, ioTIFF_LZW}, {"single-jpeg", false, ioTIFF_JPEG}, {"multi", true, ioTIFF_PACKBITS}};
  for (const auto& c : cases) {
    TMemoryStream s;
    s.WriteBuffer(prefix.data(), (int64_t)prefix.size());
    if (c.Multi) {
      TDerorIrMIO m;
      for (TIEBitmap* b : {first.get(), second.get()}) {
        m.IEMBitmap()->AppendImage();
        m.IEMBitmap()->SetImage(m.IEMBitmap()->Count() - 1, *b);
      }
      for (int i = 0; i < 2; ++i) m.GetParams(i)->TIFF_Compression = c.Compression;
      m.SaveToStream(s, ftTIFF, false);
      ASSERT_FALSE(m.Aborting()) << c.Name << ": " << m.LastError();
    } else {
      TDerorIrIO io(first.get());
      io.Params().TIFF_Compression = c.Compression;
      io.SaveToStream(s, ftTIFF);
      ASSERT_FALSE(io.Aborting()) << c.Name << ": " << io.LastError();
    }
    const std::vector<uint8_t>& all = s.Bytes();
    ASSERT_EQ(std::string(all.begin(), all.begin() + 101), prefix) << c.Name;
    lmrtest::TempDir dir;
    const std::string path = dir.file("tail.tif");
    lmrtest::WriteFileBytes(path, std::vector<uint8_t>(all.begin() + 101, all.end()));
    ExpectLibtiffClean(path);
    const TPil p0 = PilPixels(path, 0, "RGB");
    EXPECT_EQ(p0.W, 37) << c.Name;
    if (c.Compression != ioTIFF_JPEG) {
      EXPECT_EQ(p0.Bytes, RgbBytes(*first)) << c.Name;
    }
    if (c.Multi) {
      EXPECT_EQ(PilPixels(path, 1, "RGB").Bytes, RgbBytes(*second)) << c.Name;
    }
  }
}

}  // namespace
