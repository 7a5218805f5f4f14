// TGA reader and writer, against PIL, ImageMagick and netpbm's tgatoppm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "codecs/raster/ietgafil.h"
#include "codectest.h"
#include "record/ioparams.h"

using namespace codectest;
using rastertest::PilDecode;
using rastertest::PilDecodeOne;
using rastertest::SamePicture;

namespace {

// What one load leaves behind. Tests declare a new one for each load, so no picture, parameter or
// mask of an earlier file can satisfy a check. Mask is null when the reader found no usable alpha.
struct TTga {
  TIEBitmap Bitmap;
  TIOParams Params;
  TIEMaskPtr Mask;
  TOutcome Out;
};

// Stores the outcome instead of asserting it, because the broken-file tests expect some loads to
// fail. The lambda captures L by reference, so the bitmap, parameters and mask are filled while
// ReadBytes runs and before Out is assigned.
void LoadTga(const std::vector<uint8_t>& Data, TTga& L, bool Preview = false) {
  L.Out = ReadBytes(Data, [&](TStream& s, TProgressRec& p) {
    ReadTgaStream(s, L.Bitmap, L.Params, p, Preview, L.Mask, false);
  });
}

// For files that must load. It uses EXPECT rather than ASSERT because an ASSERT needs a void
// function; after a failed load it therefore goes on and returns whatever the bitmap holds, and
// the caller's comparison is reported as well.
TRgba LoadRgba(const std::string& File, TOutcome* Out = nullptr) {
  TTga L;
  LoadTga(lmrtest::ReadFileBytes(File), L);
  EXPECT_TRUE(L.Out.Ok) << File << ": " << L.Out.Reason;
  if (Out) *Out = L.Out;
  return Rgba(L.Bitmap, L.Mask.get());
}

// Builds the 18 bytes in file order: 3 single bytes, 5 for the colour map, 8 for origin and size,
// then depth and descriptor. Multi-byte fields are little-endian. IdLength sets the length byte
// alone; no ID bytes are added, which is how a test gets an image ID that runs past the end.
std::vector<uint8_t> Header(uint8_t MapType, uint8_t Type, uint16_t MapFirst, uint16_t MapLength, uint8_t Entry,
                            uint16_t W, uint16_t H, uint8_t Depth, uint8_t Descriptor, uint8_t IdLength = 0) {
  std::vector<uint8_t> h = {IdLength, MapType, Type};
  Le16(h, MapFirst);
  Le16(h, MapLength);
  h.push_back(Entry);
  // The x and y origin of the picture, both 0.
  Le16(h, 0);
  Le16(h, 0);
  Le16(h, W);
  Le16(h, H);
  h.push_back(Depth);
  h.push_back(Descriptor);
  return h;
}

// P is taken by non-const reference because the writer changes it: a request for run-length coding
// that the form does not allow is cleared there. Use a new TIOParams, or expect altered values,
// when writing twice.
std::vector<uint8_t> WriteTga(TIEBitmap& B, TIOParams& P, TIEMask* Mask = nullptr, TOutcome* Out = nullptr) {
  return WriteBytes([&](TStream& s, TProgressRec& p) { WriteTgaStream(s, B, P, p, Mask); }, Out);
}

TRGB Px(const TIEBitmap& B, int x, int y) { return B.GetPixelRGB(x, y); }

}  // namespace

TEST(TgaRead, CorpusAgainstPil) {
  // The colour-mapped file with 16-bit map entries (the second) differs from
  // PIL by the 5-bit scaling: 31 reads as 248 here (times 8), 255 in PIL.
  std::vector<std::string> Files;
  // p_16.tga must stay second, since the comparison below picks its tolerance by index 1.
  for (const char* f : {"rgb32rle.tga", "p_16.tga"}) Files.push_back(lmrtest::CorpusPath(std::string("pillow/") + f));
  for (const char* Kind : {"l", "p", "rgba"})
    for (const char* Origin : {"bl", "tl"})
      for (const char* Coding : {"raw", "rle"})
        Files.push_back(lmrtest::CorpusPath(std::string("pillow/tga/common/200x32_") + Kind + "_" + Origin + "_" +
                                            Coding + ".tga"));
  for (const char* f : {"1x1_l_bl_raw", "1x1_l_bl_rle", "1x1_l_tl_raw", "1x1_l_tl_rle"})
    Files.push_back(lmrtest::CorpusPath(std::string("pillow/tga/common/") + f + ".tga"));
  // One call decodes the whole list and returns the pictures keyed by path, so the list has to be
  // complete here.
  const auto Ref = PilDecode(Files);
  for (size_t i = 0; i < Files.size(); ++i) {
    SCOPED_TRACE(Files[i]);
    // Must come before Ref.at, which throws on a path that PIL gave no picture for.
    ASSERT_EQ(Ref.count(Files[i]), 1u);
    // The tolerance of 7 is the gap at full intensity, 255 - 248; smaller 5-bit values differ
    // less, for example 16 gives 128 against about 132.
    EXPECT_TRUE(SamePicture(LoadRgba(Files[i]), Ref.at(Files[i]), true, i == 1 ? 7 : 0));
  }
}

TEST(TgaRead, FilesOfPilAndImageMagick) {
  // Every depth, both codings and both row orders as two other writers make
  // them, compared with PIL's decoding of the same file.
  lmrtest::TempDir Dir;
  Gradient(Dir.file("src.png"), "RGBA");
  // The file names carry mode, coding as 0 or 1, and orientation as -1 or 1. The loops below
  // rebuild the same names, so a change to the pattern or to the mode list has to be made in both
  // places.
  Python(
      "import sys\n"
      "from PIL import Image\n"
      "d = sys.argv[1]\n"
      "im = Image.open(d + '/src.png')\n"
      "for mode in ['RGB', 'RGBA', 'L', 'LA', 'P', '1']:\n"
      "    m = im.convert(mode)\n"
      "    for rle in [False, True]:\n"
      "        for o in [-1, 1]:\n"
      "            if mode == '1' and rle: continue\n"
      "            m.save('%s/pil_%s_%d_%d.tga' % (d, mode, rle, o), compression='tga_rle' if rle else None, "
      "orientation=o)\n",
      {Dir.path()});
  std::vector<std::string> Files;
  for (const char* Mode : {"RGB", "RGBA", "L", "LA", "P"})
    for (int Rle : {0, 1})
      for (int O : {-1, 1})
        Files.push_back(
            Dir.file(std::string("pil_") + Mode + "_" + std::to_string(Rle) + "_" + std::to_string(O) + ".tga"));
  // The script skips run-length coding for mode '1', so its two files are listed by hand instead
  // of in the loop above.
  Files.push_back(Dir.file("pil_1_0_-1.tga"));
  Files.push_back(Dir.file("pil_1_0_1.tga"));
  BlockCrossing(Dir.file("big.png"));
  for (const char* Coding : {"RLE", "None"}) {
    Files.push_back(Dir.file(std::string("big-") + Coding + ".tga"));
    // Files.back() is the output name pushed just before, so the push has to come first.
    lmrtest::RunToolOk(kConvert, {Dir.file("big.png"), "-compress", Coding, Files.back()});
  }
  const std::string Src = Dir.file("src.png");
  const std::vector<std::vector<std::string>> Im = {{"-compress", "RLE"},
                                                    {"-compress", "None"},
                                                    {"-alpha", "off", "-compress", "RLE"},
                                                    {"-type", "Palette", "-compress", "RLE"},
                                                    {"-type", "Grayscale", "-alpha", "off"},
                                                    {"-type", "Palette", "-alpha", "off"}};
  // Each command is the source, the options and then the output name: convert applies the options
  // in order to the image already read.
  for (size_t i = 0; i < Im.size(); ++i) {
    std::vector<std::string> a = {Src};
    a.insert(a.end(), Im[i].begin(), Im[i].end());
    Files.push_back(Dir.file("im" + std::to_string(i) + ".tga"));
    a.push_back(Files.back());
    lmrtest::RunToolOk(kConvert, a);
  }
  // Runs after the last writer, because PIL can decode only files that already exist.
  const auto Ref = PilDecode(Files);
  for (const auto& f : Files) {
    SCOPED_TRACE(f);
    ASSERT_EQ(Ref.count(f), 1u) << "PIL cannot read it";
    EXPECT_TRUE(SamePicture(LoadRgba(f), Ref.at(f)));
  }
}

TEST(TgaRead, RightToLeftRowsAreMirrored) {
  // Descriptor bit 4 stores each row right to left; bit 5 alone decides the
  // row order. The same picture stored mirrored (with and without bit 5)
  // reads as the plain file does.
  lmrtest::TempDir Dir;
  // All 36 pixels differ, since x * 20 and y * 50 stay below 256 and tell column and row apart. A
  // row or column put in the wrong place therefore shows up in the comparison.
  Python(
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.new('RGBA', (9, 4))\n"
      "im.putdata([(x * 20, y * 50, x * y, 255 - x * 9) for y in range(4) for x in range(9)])\n"
      "im.save(sys.argv[1] + '/a.tga')\n",
      {Dir.path()});
  const auto Plain = lmrtest::ReadFileBytes(Dir.file("a.tga"));
  const TRgba Want = LoadRgba(Dir.file("a.tga"));
  // The low four bits hold 8, the number of alpha bits. 0x18 adds bit 4 (right to left) with rows
  // bottom-up; 0x38 adds bit 5 as well, so rows run top-down.
  for (uint8_t Desc : {uint8_t(0x18), uint8_t(0x38)}) {
    SCOPED_TRACE(int(Desc));
    std::vector<uint8_t> f = Header(0, 2, 0, 0, 0, 9, 4, 32, Desc);
    // For 0x18, r = 0 is picture row 3, which is stored row 0 of the plain file; for 0x38, r = 0
    // is picture row 0, stored row 3.
    for (int r = 0; r < 4; ++r) {
      const int y = (Desc & 0x20) ? r : 3 - r;  // rows as stored
      const int StoredRow = 3 - y;              // the plain file is bottom-up
      // Copies whole 4-byte pixels from the last column to the first, so the order of pixels is
      // reversed but not the bytes within one. The 18 skips the plain file's header, which has no
      // image ID after it.
      for (int x = 8; x >= 0; --x)
        f.insert(f.end(), Plain.begin() + 18 + (StoredRow * 9 + x) * 4,
                 Plain.begin() + 18 + (StoredRow * 9 + x) * 4 + 4);
    }
    TTga L;
    LoadTga(f, L);
    ASSERT_TRUE(L.Out.Ok) << L.Out.Reason;
    EXPECT_TRUE(SamePicture(Rgba(L.Bitmap, L.Mask.get()), Want));
  }
}

TEST(TgaRead, PixelRules) {
  // A 16-bit word 0x7FFF is white 248; a 16-entry colour map leaves index 16
  // at the default cube colour; 8 bits without a map are grey; alpha that
  // is 0 everywhere is no alpha.
  {
    // The word holds 5 bits for each colour, all set: 31 * 8 = 248. BitsPerSample reports those 5
    // bits, not the 8 of the bitmap.
    std::vector<uint8_t> f = Header(0, 2, 0, 0, 0, 1, 1, 16, 0);
    Le16(f, 0x7FFF);
    TTga L;
    LoadTga(f, L);
    ASSERT_TRUE(L.Out.Ok);
    EXPECT_EQ(Px(L.Bitmap, 0, 0), IECreateRGB(248, 248, 248));
    EXPECT_EQ(L.Params.BitsPerSample, 5);
  }
  {
    // Map entry i is the grey (i, i, i), so a pixel shows which entry it was given. Index 15 is
    // the last one in the file and index 16 the first that the file does not define.
    std::vector<uint8_t> f = Header(1, 1, 0, 16, 24, 2, 1, 8, 0);
    for (int i = 0; i < 16; ++i) f.insert(f.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
    f.insert(f.end(), {uint8_t(15), uint8_t(16)});
    TTga L;
    LoadTga(f, L);
    ASSERT_TRUE(L.Out.Ok);
    EXPECT_EQ(Px(L.Bitmap, 0, 0), IECreateRGB(15, 15, 15));
    EXPECT_EQ(Px(L.Bitmap, 1, 0), IECreateRGB(28, 156, 60));
    EXPECT_EQ(L.Params.ColorMapCount(), 16);
    EXPECT_FALSE(L.Params.TGA_GrayLevel);
  }
  {
    // Type 1 promises a colour map but the map type is 0. The bytes are then taken as grey levels
    // and TGA_GrayLevel is set, although the image type is not a grey one.
    std::vector<uint8_t> f = Header(0, 1, 0, 0, 0, 2, 1, 8, 0);
    f.insert(f.end(), {uint8_t(7), uint8_t(200)});
    TTga L;
    LoadTga(f, L);
    ASSERT_TRUE(L.Out.Ok);
    EXPECT_EQ(Px(L.Bitmap, 1, 0), IECreateRGB(200, 200, 200));
    EXPECT_TRUE(L.Params.TGA_GrayLevel);
  }
  {
    // Descriptor 8 declares eight alpha bits, yet the fourth byte of both pixels is 0. Taken
    // literally the picture would be invisible, so no mask is made. Pixels are stored blue, green,
    // red: 4, 5, 6 reads back as (6, 5, 4).
    std::vector<uint8_t> f = Header(0, 2, 0, 0, 0, 2, 1, 32, 8);
    f.insert(f.end(), {1, 2, 3, 0, 4, 5, 6, 0});
    TTga L;
    LoadTga(f, L);
    ASSERT_TRUE(L.Out.Ok);
    EXPECT_EQ(L.Mask, nullptr);
    EXPECT_EQ(Px(L.Bitmap, 1, 0), IECreateRGB(6, 5, 4));
  }
}

TEST(TgaRead, RunCarriedIntoTheNextRowKeepsItsValue) {
  // One run packet of 6 pixels covers two rows of 3 (no warning: files of
  // the first version of the format run packets across rows), a raw packet
  // of 4 covers the last row and one pixel past it, which is said.
  std::vector<uint8_t> f = Header(0, 11, 0, 0, 0, 3, 3, 8, 0x20);
  // The low seven bits of a packet byte are the count less one, and the top bit marks a run: 0x85
  // is a run of 6, 0x03 a raw packet of 4. That makes 10 pixels for a picture of 9.
  f.insert(f.end(), {0x85, 77, 0x03, 1, 2, 3, 4});
  TTga L;
  LoadTga(f, L);
  ASSERT_TRUE(L.Out.Ok);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(Px(L.Bitmap, x, y).g, 77) << x << "," << y;
  EXPECT_EQ(Px(L.Bitmap, 2, 2).g, 3);
  // Exactly one warning: the overrun at the end counts, the run that crosses from row 1 into row 2
  // does not.
  ASSERT_EQ(L.Out.Warnings.size(), 1u);
  EXPECT_TRUE(L.Out.Warned("run-length data run 1 pixel past the picture's end (a packet in row 3 of 3)"));
  // Drops the surplus pixel and lowers the raw packet's count to match. With the last byte gone
  // the packet byte is fourth from the end, and 0x02 means 3 pixels, so the packets give exactly
  // 9.
  f.pop_back();
  f[f.size() - 4] = 0x02;
  TTga Whole;
  LoadTga(f, Whole);
  EXPECT_TRUE(Whole.Out.Ok && Whole.Out.Warnings.empty()) << Whole.Out.Warnings.size();
}

TEST(TgaRead, PixelDataMustFillTheirRoomBeforeTheFooter) {
  // A 2 x 1 picture with the footer (and perhaps a developer area or an
  // extension after the pixels, which the footer names): pixel data that
  // end before the next part mean damaged packets or bytes put in.
  auto File = [](uint8_t Type, std::vector<uint8_t> Pixels, size_t Gap, bool Developer, bool Extension) {
    // The parts are appended in the order pixels, gap, developer area, extension, footer. Each
    // offset is taken as f.size() just before its part is added, so the order of these statements
    // matters; offset 0 in the footer means the part is absent.
    std::vector<uint8_t> f = Header(0, Type, 0, 0, 0, 2, 1, 8, 0x20);
    Append(f, Pixels);
    f.resize(f.size() + Gap, 0x55);
    const uint32_t Dev = Developer ? uint32_t(f.size()) : 0;
    // A directory of one tag: the count 1, tag number 0x8010, then a zero offset and a zero size,
    // 12 bytes in all.
    if (Developer) f.insert(f.end(), {1, 0, 0x10, 0x80, 0, 0, 0, 0, 0, 0, 0, 0});
    const uint32_t Ext = Extension ? uint32_t(f.size()) : 0;
    if (Extension) {
      std::vector<uint8_t> e(495, 0);
      // The extension begins with its own length, 0x01EF = 495.
      e[0] = 0xEF, e[1] = 1;
      Append(f, e);
    }
    // The footer is 26 bytes: the extension offset first, then the developer offset, the 17
    // characters of the signature and a zero byte.
    Le32(f, Ext);
    Le32(f, Dev);
    for (char c : std::string("TRUEVISION-XFILE.")) f.push_back(uint8_t(c));
    f.push_back(0);
    return f;
  };
  struct TRow {
    const char* Why;
    std::vector<uint8_t> Data;
    const char* Warning;  // "" for none
  };
  // The room ends at whichever part follows the pixels. In the last row both parts exist and the
  // developer area comes first, so its offset decides, and the one byte of gap is reported.
  const std::vector<TRow> Rows = {
      {"raw pixels fill their room", File(3, {1, 2}, 0, false, false), ""},
      {"run-length pixels fill their room", File(11, {0x81, 9}, 0, false, true), ""},
      {"a developer area after the pixels", File(3, {1, 2}, 0, true, true), ""},
      {"bytes put in before the footer", File(3, {1, 2}, 3, false, false),
       "the picture takes 2 bytes of pixel data, 3 bytes fewer than the file holds before its next part"},
      {"bytes put in before the extension", File(11, {0x81, 9}, 5, false, true), "5 bytes fewer"},
      {"bytes put in before the developer area", File(3, {1, 2}, 1, true, true), "1 bytes fewer"},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    TTga L;
    LoadTga(Row.Data, L);
    ASSERT_TRUE(L.Out.Ok) << L.Out.Reason;
    // The text after << is evaluated only when the check fails, so Warnings[0] is read only where
    // a warning exists.
    if (*Row.Warning == 0)
      EXPECT_TRUE(L.Out.Warnings.empty()) << L.Out.Warnings[0];
    else
      EXPECT_TRUE(L.Out.Warned(Row.Warning)) << (L.Out.Warnings.empty() ? "no warning" : L.Out.Warnings[0]);
  }
}

TEST(TgaRead, Extension) {
  // Author, date, job name, key colour (0, red, green, blue), aspect ratio
  // and gamma; a date the calendar rejects keeps today.
  auto File = [](uint16_t Month, uint16_t Day) {
    std::vector<uint8_t> f = Header(0, 2, 0, 0, 0, 1, 1, 24, 0);
    f.insert(f.end(), {9, 9, 9});
    std::vector<uint8_t> e(495, 0);
    e[0] = 0xEF, e[1] = 1;
    std::memcpy(&e[2], "Ann", 3);
    const uint16_t Date[6] = {Month, Day, 2021, 13, 14, 15};
    // Month, day, year, hour, minute and second as six little-endian words from offset 367 to 378.
    for (int i = 0; i < 6; ++i) e[367 + 2 * i] = uint8_t(Date[i]), e[368 + 2 * i] = uint8_t(Date[i] >> 8);
    std::memcpy(&e[379], "Job", 3);
    // The key colour field starts at 470, which stays 0; red, green and blue follow it.
    e[471] = 10, e[472] = 20, e[473] = 30;
    // Two ratios, each a numerator word and a denominator word: 3 / 2 = 1.5 for the aspect and 22
    // / 10 = 2.2 for gamma. The high bytes stay 0.
    e[474] = 3, e[476] = 2, e[478] = 22, e[480] = 10;
    const uint32_t Offset = uint32_t(f.size());
    Append(f, e);
    Le32(f, Offset);
    Le32(f, 0);
    const std::string Sig = "TRUEVISION-XFILE.";
    f.insert(f.end(), Sig.begin(), Sig.end());
    f.push_back(0);
    return f;
  };
  TTga L;
  LoadTga(File(3, 4), L);
  ASSERT_TRUE(L.Out.Ok);
  EXPECT_EQ(L.Params.TGA_Author, "Ann");
  EXPECT_EQ(L.Params.TGA_ImageName, "Job");
  EXPECT_EQ(L.Params.TGA_Background, IECreateRGB(10, 20, 30));
  EXPECT_DOUBLE_EQ(L.Params.TGA_AspectRatio, 1.5);
  EXPECT_DOUBLE_EQ(L.Params.TGA_Gamma, 2.2);
  // 4 March 2021 is day 44259 after 30 December 1899.
  EXPECT_NEAR(L.Params.TGA_Date, 44259 + (13 * 3600 + 14 * 60 + 15) / 86400.0, 1e-9);
  // 30 February passes a simple range check on month and day, so this date needs a real calendar
  // check.
  TTga Feb;
  LoadTga(File(2, 30), Feb);
  EXPECT_DOUBLE_EQ(Feb.Params.TGA_Date, IEToday());
}

TEST(TgaRead, BrokenFiles) {
  // Appends n filler bytes of 0x40. In run-length data such a byte opens a raw packet of 65
  // pixels, so a few of them leave the packet unfinished.
  auto Pixels = [](std::vector<uint8_t> h, size_t n) {
    h.resize(h.size() + n, 0x40);
    return h;
  };
  // Entries 250 to 269 at 3 bytes each make 60 bytes. The pixel follows directly, so the reader
  // must step over the 14 entries above 255 to reach it.
  std::vector<uint8_t> LongMap = Header(1, 1, 250, 20, 24, 1, 1, 8, 0);
  LongMap.resize(LongMap.size() + 60, 0);
  LongMap.push_back(250);
  // The file is 18 + 3 + 26 = 47 bytes long, far short of the offset its footer names. The pixels
  // are intact, so this costs a warning and not the picture.
  std::vector<uint8_t> FarExtension = Pixels(Header(0, 2, 0, 0, 0, 1, 1, 24, 0), 3);
  Le32(FarExtension, 1000000);
  Le32(FarExtension, 0);
  for (char c : std::string("TRUEVISION-XFILE.")) FarExtension.push_back(uint8_t(c));
  FarExtension.push_back(0);
  // Two entries, then a pixel with index 1, the last valid one, and a pixel with index 6.
  std::vector<uint8_t> ShortMap = Header(1, 1, 0, 2, 24, 2, 1, 8, 0);
  ShortMap.resize(ShortMap.size() + 6, 0);
  ShortMap.push_back(1);
  ShortMap.push_back(6);
  struct TRow {
    const char* Why;
    std::vector<uint8_t> Data;
    bool Ok;
    const char* Expect;  // reason, or warning for a file that loads
  };
  // Rows with false are refused because the header or map cannot be used; damage further on still
  // gives a picture and a warning. For "pixel data cut short" a row takes 4 * 3 = 12 bytes, so 20
  // bytes fill row 1 and end in row 2.
  const std::vector<TRow> Rows = {
      {"shorter than a header", {0, 0, 2, 0, 0}, false, "less than the 18-byte header"},
      {"image type 5", Header(0, 5, 0, 0, 0, 1, 1, 24, 0), false, "image type 5 is not supported"},
      {"pixel depth 7", Header(0, 2, 0, 0, 0, 1, 1, 7, 0), false, "pixel depth 7 is not supported"},
      {"image ID past the end", Header(0, 2, 0, 0, 0, 1, 1, 24, 0, 200), false, "image ID of 200 bytes"},
      {"colour map cut short", Pixels(Header(1, 1, 0, 256, 24, 1, 1, 8, 0), 100), false, "colour map of 256 entries"},
      {"huge image from a few bytes", Pixels(Header(0, 2, 0, 0, 0, 65535, 65535, 24, 0), 100), false,
       "header claims 65535 x 65535"},
      {"huge run-length image from a few bytes", Pixels(Header(0, 10, 0, 0, 0, 65535, 65535, 32, 0), 100), false,
       "header claims 65535 x 65535"},
      {"zero width", Pixels(Header(0, 2, 0, 0, 0, 0, 5, 24, 0), 100), false, "image size 0 x 5"},
      {"pixel data cut short", Pixels(Header(0, 2, 0, 0, 0, 4, 4, 24, 0), 20), true, "pixel data end in row 2 of 4"},
      {"run-length data cut short", Pixels(Header(0, 10, 0, 0, 0, 4, 4, 24, 0), 2), true, "pixel data end in row 1"},
      {"extension offset outside the file", FarExtension, true, "extension area at offset 1000000"},
      {"map entries past 255 are consumed", LongMap, true, ""},
      {"pixel index past the colour map", ShortMap, true, "colour index 6 lies outside the colour map's 2 entries"},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Why);
    TTga L;
    LoadTga(Row.Data, L);
    ExpectOutcome(L.Out, Row.Ok, Row.Expect);
  }
  // The long map: entries 250..255 are stored, the rest consumed, and the
  // pixel after the map is index 250.
  TTga L;
  LoadTga(LongMap, L);
  EXPECT_EQ(Px(L.Bitmap, 0, 0), IECreateRGB(0, 0, 0));
  // The count is the 20 that the header states, not the 6 entries that fit the palette.
  EXPECT_EQ(L.Params.ColorMapCount(), 20);
}

TEST(TgaRead, ContentTest) {
  const std::vector<std::pair<std::vector<uint8_t>, bool>> Rows = {
      {Header(0, 2, 0, 0, 0, 1, 1, 24, 0), true},
      {Header(1, 9, 0, 2, 24, 1, 1, 8, 0), true},
      {Bytes("P6\n12 12\n255\n.........."), false},  // second byte is no colour-map type
      {Header(0, 2, 0, 0, 0, 0, 1, 24, 0), false},
      {Header(0, 4, 0, 0, 0, 1, 1, 24, 0), false},
      {Header(0, 2, 0, 0, 0, 1, 1, 15, 0), false},
      {{0, 0, 2}, false},
  };
  for (const auto& [Data, Want] : Rows) {
    TIEMemStream s(Data.data(), int64_t(Data.size()));
    // Puts the stream at its start, which the position check below relies on. The test for content
    // has to leave the position there too, so that a reader can start from the same place
    // afterwards.
    s.SetPosition(0);
    EXPECT_EQ(IsTgaStream(s), Want);
    EXPECT_EQ(s.Position(), 0);
  }
}

TEST(TgaWrite, RunLengthPackets) {
  struct TRow {
    std::vector<uint8_t> Pixels;
    std::vector<uint8_t> Want;
  };
  std::vector<uint8_t> Distinct130(130), Distinct128(128);
  for (int i = 0; i < 130; ++i) Distinct130[i] = uint8_t(i);
  for (int i = 0; i < 128; ++i) Distinct128[i] = uint8_t(i);
  // 130 different pixels break into raw packets of 127 and 3 (0x7E and 0x02), while 128 still fit
  // into a single packet, 0x7F.
  std::vector<uint8_t> Want130 = {0x7E};
  Want130.insert(Want130.end(), Distinct130.begin(), Distinct130.begin() + 127);
  Want130.insert(Want130.end(), {0x02, 127, 128, 129});
  std::vector<uint8_t> Want128 = {0x7F};
  Append(Want128, Distinct128);
  // Two equal pixels are already coded as a run: {1, 2, 2} becomes a raw packet of 1 and a run of
  // 2. A run holds at most 128, so 130 equal pixels give 0xFF and then 0x81 for the other 2.
  const std::vector<TRow> Rows = {
      {{5, 5, 5, 7, 8}, {0x82, 5, 0x01, 7, 8}},
      {{1, 2, 2}, {0x00, 1, 0x81, 2}},
      {{9}, {0x00, 9}},
      {std::vector<uint8_t>(130, 4), {0xFF, 4, 0x81, 4}},
      {Distinct130, Want130},
      {Distinct128, Want128},
  };
  for (const auto& Row : Rows) {
    std::vector<uint8_t> Out;
    TgaEncodeRleRow(Row.Pixels.data(), int(Row.Pixels.size()), 1, Out);
    EXPECT_EQ(Out, Row.Want);
  }
  // Counts are in pixels and whole pixels are compared: the third differs from the others in its
  // last byte alone and so ends the run at 2.
  const uint8_t Rgb[] = {1, 2, 3, 1, 2, 3, 1, 2, 4};
  std::vector<uint8_t> Out;
  TgaEncodeRleRow(Rgb, 3, 3, Out);
  EXPECT_EQ(Out, (std::vector<uint8_t>{0x81, 1, 2, 3, 0x00, 1, 2, 4}));
}

TEST(TgaWrite, ReadByPilAndNetpbm) {
  // Each stored form, read back by PIL and by tgatoppm (which knows neither
  // 1-bit nor 4-bit files), against the source picture.
  lmrtest::TempDir Dir;
  TIEBitmap Src;
  Picture(Src, 45, 17, 12);
  TIEBitmap Noise;
  NoisePicture(Noise, 31, 9, 5);
  TIEBitmap Two;
  Picture(Two, 29, 7, 2);
  TIEMask Alpha;
  Alpha.AllocateBits(45, 17, 8, 255);
  // The alpha changes along rows and down columns, so a mirrored or flipped mask does not match.
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 45; ++x) Alpha.SetPixel(x, y, (x * 17 + y * 3) % 256);
  struct TRow {
    const char* Name;
    TIEBitmap* B;
    int Bps, Spp;
    bool Rle, Gray, WithAlpha, Netpbm;
    uint8_t ImageType, Depth;
  };
  // "rgba" and "bw" ask for run-length coding but expect the uncompressed types 2 and 3: the
  // writer stores these forms raw.
  const std::vector<TRow> Rows = {
      {"rgb-rle", &Noise, 8, 3, true, false, false, true, 10, 24},
      {"rgb-raw", &Src, 8, 3, false, false, false, true, 2, 24},
      {"rgba", &Src, 8, 3, true, false, true, true, 2, 32},
      {"pal8-rle", &Src, 8, 1, true, false, false, true, 9, 8},
      {"pal8-raw", &Src, 8, 1, false, false, false, true, 1, 8},
      {"gray8-rle", &Src, 8, 1, true, true, false, true, 11, 8},
      {"bw", &Two, 1, 1, true, false, false, false, 3, 1},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    TIOParams P;
    P.BitsPerSample = Row.Bps;
    P.SamplesPerPixel = Row.Spp;
    P.TGA_Compressed = Row.Rle;
    P.TGA_GrayLevel = Row.Gray;
    const auto Data = WriteTga(*Row.B, P, Row.WithAlpha ? &Alpha : nullptr);
    ASSERT_GE(Data.size(), 18u);
    EXPECT_EQ(Data[2], Row.ImageType);
    EXPECT_EQ(Data[16], Row.Depth);
    EXPECT_EQ(Data[1], Row.ImageType == 1 || Row.ImageType == 9 ? 1 : 0);
    const std::string File = Dir.file(std::string(Row.Name) + ".tga");
    lmrtest::WriteFileBytes(File, Data);
    // The expected picture is worked out from the source bitmap, not from the file, and then
    // changed the way each stored form changes it: alpha added, colours turned to grey, or two
    // colours turned to black and white.
    TRgba Want = rastertest::FromBitmap(*Row.B);
    if (Row.WithAlpha)
      for (int y = 0; y < Want.H; ++y)
        for (int x = 0; x < Want.W; ++x) Want.Px[(size_t(y) * Want.W + x) * 4 + 3] = uint8_t(Alpha.GetPixel(x, y));
    if (Row.Gray)
      for (size_t i = 0; i < Want.Px.size(); i += 4)
        Want.Px[i] = Want.Px[i + 1] = Want.Px[i + 2] =
            IEGrayValue(IECreateRGB(Want.Px[i], Want.Px[i + 1], Want.Px[i + 2]));
    if (Row.Depth == 1)  // the darker colour black, the other white
      for (size_t i = 0; i < Want.Px.size(); i += 4) {
        // Red 3 marks the darker of the two colours in the source picture.
        const uint8_t v = Want.Px[i] == 3 ? 0 : 255;
        Want.Px[i] = Want.Px[i + 1] = Want.Px[i + 2] = v;
      }
    const TRgba Pil = PilDecodeOne(File);
    // Compares alpha on its own first, so that a fault there is reported with its byte position;
    // without alpha the loop body does not run.
    for (size_t i = 0; Row.WithAlpha && i < Pil.Px.size(); i += 4)
      ASSERT_EQ(Pil.Px[i + 3], Want.Px[i + 3]) << "alpha at byte " << i;
    EXPECT_TRUE(SamePicture(Pil, Want, Row.WithAlpha));
    if (Row.Netpbm) {
      // A PPM carries no alpha, so the copy is made opaque and Want keeps its alpha for the check
      // with our own reader.
      TRgba Want3 = Want;
      for (size_t i = 3; i < Want3.Px.size(); i += 4) Want3.Px[i] = 255;
      EXPECT_TRUE(SamePicture(NetpbmDecode("tgatoppm", File, Dir), Want3, false));
    }
    // Our own reader takes it back too.
    EXPECT_TRUE(SamePicture(LoadRgba(File), Want, Row.WithAlpha));
  }
}

TEST(TgaWrite, FourBitsReadBack) {
  // 4-bit files (16 colours, two pixels a byte, odd width) are not run-length
  // coded and read back exactly.
  TIEBitmap Src;
  // A row of 13 pixels takes 7 bytes, with half of the last one unused.
  Picture(Src, 13, 5, 16);
  TIOParams P;
  P.BitsPerSample = 4;
  P.SamplesPerPixel = 1;
  P.TGA_Compressed = true;
  const auto Data = WriteTga(Src, P);
  // The writer reports the coding it really used by clearing the flag in P.
  EXPECT_FALSE(P.TGA_Compressed);
  EXPECT_EQ(P.ColorMapCount(), 16);
  EXPECT_EQ(Data[2], 1);
  EXPECT_EQ(Data[16], 4);
  TTga L;
  LoadTga(Data, L);
  ASSERT_TRUE(L.Out.Ok) << L.Out.Reason;
  EXPECT_TRUE(SamePicture(Rgba(L.Bitmap), rastertest::FromBitmap(Src)));
}

TEST(TgaWrite, ExtensionAndFooter) {
  TIEBitmap Src;
  Picture(Src, 3, 2, 3);
  TIOParams P;
  P.TGA_AspectRatio = 1.0;
  P.TGA_Gamma = 2.2;
  // Longer than the field, which holds 40 characters and a zero; the read-back below expects the
  // text cut to 40.
  P.TGA_Author = std::string(60, 'a');
  P.TGA_ImageName = "Night";
  P.TGA_Descriptor = "made here";
  P.TGA_Background = IECreateRGB(1, 2, 3);
  P.TGA_Date = 44259.5;
  P.TGA_XPos = 7;
  const auto Data = WriteTga(Src, P);
  ASSERT_GE(Data.size(), 18u + 495 + 26);
  // The last 18 bytes without the final zero.
  const std::string Sig(Data.end() - 18, Data.end() - 1);
  EXPECT_EQ(Sig, "TRUEVISION-XFILE.");
  // The footer starts 26 bytes before the end, with the extension's offset as its first field. The
  // extension must lie directly before the footer, so the offset plus 495 + 26 is the file size.
  const size_t Ext = IEGetLE32(&Data[Data.size() - 26]);
  ASSERT_EQ(Ext + 495 + 26, Data.size());
  const uint8_t* e = &Data[Ext];
  EXPECT_EQ(IEGetLE16(e), 495);
  // Ratios are written over 10000: 1.0 as 10000 / 10000 and 2.2 as 22000 / 10000.
  EXPECT_EQ(IEGetLE16(e + 474), 10000);
  EXPECT_EQ(IEGetLE16(e + 476), 10000);
  EXPECT_EQ(IEGetLE16(e + 478), 22000);
  EXPECT_EQ(IEGetLE16(e + 480), 10000);
  EXPECT_EQ(std::vector<uint8_t>(e + 470, e + 474), (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(e[2 + 40], 0) << "the author field keeps its terminating zero";
  TTga L;
  LoadTga(Data, L);
  ASSERT_TRUE(L.Out.Ok);
  EXPECT_EQ(L.Params.TGA_Author, std::string(40, 'a'));
  EXPECT_EQ(L.Params.TGA_ImageName, "Night");
  // Unlike the author and the job name, the descriptor comes back with its terminating zero as
  // part of the string.
  EXPECT_EQ(L.Params.TGA_Descriptor, std::string("made here") + '\0');
  EXPECT_EQ(L.Params.TGA_Background, IECreateRGB(1, 2, 3));
  EXPECT_DOUBLE_EQ(L.Params.TGA_AspectRatio, 1.0);
  EXPECT_DOUBLE_EQ(L.Params.TGA_Gamma, 2.2);
  EXPECT_NEAR(L.Params.TGA_Date, 44259.5, 1e-9);
  EXPECT_EQ(L.Params.TGA_XPos, 7);
  // Ratios beyond the 16-bit numerator take a smaller denominator.
  P.TGA_Gamma = 10.0;
  // 10.0 over 10000 would need a numerator of 100000, above the 65535 a word can hold. The check
  // below compares the quotient, so the writer is free to choose any pair that gives 10.
  const auto Big = WriteTga(Src, P);
  const uint8_t* e2 = &Big[IEGetLE32(&Big[Big.size() - 26])];
  EXPECT_DOUBLE_EQ(double(IEGetLE16(e2 + 478)) / IEGetLE16(e2 + 480), 10.0);
}

TEST(TgaWrite, Failures) {
  TIEBitmap Gray(4, 4, ie8g);
  TIOParams P;
  TOutcome Out;
  WriteTga(Gray, P, nullptr, &Out);
  EXPECT_FALSE(Out.Ok);
  EXPECT_NE(Out.Reason.find("pixel format ie8g cannot be written"), std::string::npos) << Out.Reason;

  TIEBitmap Src;
  Picture(Src, 40, 40, 5);
  // WriteTgaStream is called directly here, since the test needs its own stream and has to look at
  // the progress record afterwards: a write cut short must set Aborting and leave a reason.
  TShortStream Full(100);
  rastertest::TSilentProgress Pr;
  WriteTgaStream(Full, Src, P, Pr.Rec, nullptr);
  EXPECT_TRUE(Pr.Aborting);
  EXPECT_NE(Pr.Rec.Reason.find("TGA: the target took"), std::string::npos) << Pr.Rec.Reason;
}
