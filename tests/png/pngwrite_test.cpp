// PNG writer: the settings table checked with pngcheck and decoded by PIL,
// every pixel format through the save frame, texts, failures.
#include <gtest/gtest.h>

#include <functional>

#include "codecs/raster/pngfilt.h"
#include "front/deroririo.h"
#include "record/ioparams.h"
#include "pnghelpers.h"
#include "platform/rtl/rtlstreams.h"

using namespace pngtest;
using rastertest::TRgba;

namespace {

bool Contains(const std::string& S, const std::string& Part) { return S.find(Part) != std::string::npos; }

// A colourful test picture (few colours, so a palette holds them exactly).
void Colourful(TIEBitmap& B, int W = 40, int H = 30) {
  // At 40 x 30 there are 8 x 6 blocks of 5 x 5 pixels, half of them split once by the blue term,
  // which makes 72 colours, well under 256. Blue wraps: at x = 39, y = 29 it is 6 * 50 = 300,
  // stored as 44. A change to these steps must keep the count within a palette.
  B.Allocate(W, H, ie24RGB);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      TRGB* p = reinterpret_cast<TRGB*>(B.GetScanLine(y)) + x;
      *p = IECreateRGB(uint8_t((x / 5) * 30), uint8_t((y / 5) * 40), uint8_t(((x + y) / 10) * 50));
    }
}

// Sets pixels for ie8g and ie24RGB; another format would be allocated with its rows left unset
// here.
void GreyRamp(TIEBitmap& B, TIEPixelFormat F, int W = 256, int H = 4) {
  B.Allocate(W, H, F);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      uint8_t* r = B.GetScanLine(y);
      // At width 256 each row holds all 256 levels, shifted by 7 per row: row 1 starts at 7 and
      // wraps to 0 at x = 249.
      const uint8_t v = uint8_t((x + y * 7) & 255);
      if (F == ie8g) r[x] = v;
      if (F == ie24RGB) r[3 * x] = r[3 * x + 1] = r[3 * x + 2] = v;
    }
}

// Alpha: a transparent left column band, a half-transparent middle band.
void PartialAlpha(TIEBitmap& B) {
  // The loops take their bounds from B, so the picture must be allocated before this is called.
  TIEBitmap* A = B.AlphaChannel();
  for (int y = 0; y < B.Height(); y++)
    for (int x = 0; x < B.Width(); x++) A->GetScanLine(y)[x] = x < 5 ? 0 : x < 10 ? 128 : 255;
  // The rows were filled directly, so the flag that calls the channel wholly opaque has to be
  // cleared by hand. The settings table relies on the difference: a channel left opaque is
  // expected to give a file without alpha.
  A->Full = false;
}

struct TWritten {
  Bytes Data;
  // The progress record is given this flag's address, so the TWritten must outlive the write.
  // Write replaces Data and Reason on reuse but does not itself reset the flag.
  std::atomic<bool> Aborting{false};
  std::string Reason;
};

// WritePngStream with the bitmap's alpha channel as mask, as the save frame
// hands it.
void Write(TIEBitmap& B, TIOParams& P, TWritten& Out, TProgressRec* Progress = nullptr) {
  TMemoryStream S;
  // Stays null for a bitmap without alpha, and the writer then gets a null mask. Declared at this
  // level so that the mask lives until WritePngStream returns.
  std::unique_ptr<TIEMask> Mask;
  if (B.HasAlphaChannel()) {
    Mask = std::make_unique<TIEMask>();
    B.CopyToTIEMask(*Mask);
  }
  TProgressRec Own = TProgressRec::Silent(&Out.Aborting);
  // With a caller's record, Out.Aborting changes only if that record was built on the same flag,
  // as InterlacedProgress does.
  TProgressRec& Pr = Progress != nullptr ? *Progress : Own;
  WritePngStream(S, B, P, Pr, Mask.get());
  Out.Reason = Pr.Reason;
  // The bytes are copied out because the memory stream ends with this function.
  Out.Data.assign(S.Memory(), S.Memory() + S.Size());
}

// Overwrites w.png on each call and leaves it there for the decoders. It uses EXPECT because a
// function that returns a value cannot hold gtest's ASSERT macros; a rejected file is reported and
// the report still comes back.
std::string PngCheck(const lmrtest::TempDir& Dir, const Bytes& Data, const char* Options = "-vv") {
  lmrtest::WriteFileBytes(Dir.file("w.png"), Data);
  const auto R = lmrtest::RunTool("pngcheck", {Options, Dir.file("w.png")});
  EXPECT_EQ(R.exitCode, 0) << R.out;
  return R.out;
}

// The writer's settings, each file checked by pngcheck and decoded by PIL.
TEST(PngWrite, SettingsTable) {
  struct TRow {
    const char* Name;
    std::function<void(TIEBitmap&, TIOParams&)> Setup;
    std::vector<std::string> Check;  // substrings of pngcheck -vv
    bool SamePixels;                 // PIL's RGBA equals the bitmap's (transparent colours aside)
  };
  const TRow Rows[] = {
      {"RGB", [](TIEBitmap& B, TIOParams&) { Colourful(B); }, {"24-bit RGB, non-interlaced"}, true},
      {"RGB with alpha",
       [](TIEBitmap& B, TIOParams&) {
         Colourful(B);
         PartialAlpha(B);
       },
       {"32-bit RGB+alpha"}, true},
      {"RGB with opaque alpha channel",
       [](TIEBitmap& B, TIOParams&) {
         Colourful(B);
         // Asking for the channel is enough to create it. It stays opaque, so the expected file is
         // plain 24-bit RGB.
         B.AlphaChannel();
       },
       {"24-bit RGB, non"}, true},
      {"palette from colour",
       [](TIEBitmap& B, TIOParams& P) {
         Colourful(B);
         // One sample per pixel on a coloured picture means a palette. The file is expected to
         // carry 256 entries although the picture has 72 colours.
         P.SamplesPerPixel = 1;
       },
       {"8-bit palette", "256 palette entries"}, true},
      {"grey from grey RGB",
       [](TIEBitmap& B, TIOParams& P) {
         GreyRamp(B, ie24RGB);
         // The same setting as in the palette row, but red, green and blue are equal in each
         // pixel, so a greyscale file is expected instead.
         P.SamplesPerPixel = 1;
       },
       {"8-bit grayscale"}, true},
      {"BitsPerSample 4 is 8",
       [](TIEBitmap& B, TIOParams& P) {
         GreyRamp(B, ie24RGB);
         P.SamplesPerPixel = 1;
         // The ramp has 256 levels, so the pixel comparison would fail if the writer really went
         // down to 4 bits.
         P.BitsPerSample = 4;
       },
       {"8-bit grayscale"}, true},
      {"BitsPerSample 12 is 16",
       [](TIEBitmap& B, TIOParams& P) {
         GreyRamp(B, ie8g);
         P.SamplesPerPixel = 1;
         P.BitsPerSample = 12;
       },
       {"16-bit grayscale"}, true},
      {"two colours at 1 bit",
       [](TIEBitmap& B, TIOParams& P) {
         // One pixel in three is yellow and the rest are dark blue. A 1-bit greyscale file can
         // show just black and white, which is why this row skips the pixel comparison.
         B.Allocate(20, 10, ie24RGB);
         for (int y = 0; y < 10; y++)
           for (int x = 0; x < 20; x++)
             reinterpret_cast<TRGB*>(B.GetScanLine(y))[x] = (x + y) % 3 ? IECreateRGB(0, 0, 90) : IECreateRGB(250, 250, 0);
         P.SamplesPerPixel = 1;
         P.BitsPerSample = 1;
       },
       {"1-bit grayscale"}, false},
      {"300 dpi, Paeth only",
       [](TIEBitmap& B, TIOParams& P) {
         Colourful(B);
         // 300 dots per inch divided by 0.0254 metres per inch is 11811.02, stored as 11811. The
         // second expected text is pngcheck's filter count: 30 of the 30 rows.
         P.SetDpiX(300);
         P.SetDpiY(300);
         P.PNG_Filter = ioPNG_FILTER_PAETH;
       },
       {"11811x11811 pixels/meter", "(30 out of 30)"}, true},
      {"three keys, two values",
       [](TIEBitmap& B, TIOParams& P) {
         Colourful(B);
         for (const char* K : {"Title", "Author", "Extra"}) P.PNG_TextKeys.Add(K);
         P.PNG_TextValues.Add("A title");
         P.PNG_TextValues.Add("Somebody");
       },
       {"tEXt at", "keyword: Title", "keyword: Author"}, true},
      {"interlaced",
       [](TIEBitmap& B, TIOParams& P) {
         Colourful(B);
         P.PNG_Interlaced = true;
       },
       {"24-bit RGB, interlaced"}, true},
      {"background of RGB",
       [](TIEBitmap& B, TIOParams& P) {
         Colourful(B);
         // The background chunk stores 16-bit samples even for an 8-bit picture, so 10, 20 and 30
         // appear as 0x000a, 0x0014 and 0x001e.
         P.PNG_Background = IECreateRGB(10, 20, 30);
       },
       {"red = 0x000a, green = 0x0014, blue = 0x001e"}, true},
  };
  lmrtest::TempDir Dir;
  for (const TRow& Row : Rows) {
    // A new bitmap and new parameters for each row, so that no setting or alpha channel leaks into
    // the next one.
    TIEBitmap B;
    TIOParams P;
    Row.Setup(B, P);
    TWritten W;
    Write(B, P, W);
    ASSERT_FALSE(W.Aborting.load()) << Row.Name << ": " << W.Reason;
    // This also puts the row's file on disk as w.png, which the PIL step below decodes.
    const std::string Check = PngCheck(Dir, W.Data);
    for (const auto& C : Row.Check) EXPECT_TRUE(Contains(Check, C)) << Row.Name << " lacks " << C << ":\n" << Check;
    if (!Row.SamePixels) continue;
    const TRgba Pil = PilDecodeRgba({Dir.file("w.png")})[Dir.file("w.png")];
    EXPECT_TRUE(rastertest::SamePicture(rastertest::FromBitmap(B), Pil, true)) << Row.Name;
  }
}

// Three text chunks only where both a key and a value exist.
TEST(PngWrite, TextCount) {
  TIEBitmap B;
  TIOParams P;
  Colourful(B);
  for (const char* K : {"A", "B", "C"}) P.PNG_TextKeys.Add(K);
  for (const char* V : {"1", "2"}) P.PNG_TextValues.Add(V);
  TWritten W;
  Write(B, P, W);
  lmrtest::TempDir Dir;
  const std::string Check = PngCheck(Dir, W.Data, "-v");
  size_t n = 0;
  // The search resumes one character past the last hit, so each listed chunk counts once. Key C
  // has no value, which leaves two.
  for (size_t at = Check.find("chunk tEXt"); at != std::string::npos; at = Check.find("chunk tEXt", at + 1)) n++;
  EXPECT_EQ(n, 2u) << Check;
}

// Texts round trip: Windows-1252 texts as tEXt, others as iTXt in UTF-8.
TEST(PngWrite, TextsRoundTrip) {
  TIEBitmap B;
  TIOParams P;
  Colourful(B, 4, 4);
  // The strings are UTF-8 in memory. The euro sign exists in Windows-1252 but not in Latin-1, so
  // the first text also covers a character in which the two sets differ.
  const std::vector<std::pair<std::string, std::string>> Texts = {
      {"Title", "Caf\xC3\xA9 \xE2\x82\xAC 5"},                   // é and the euro sign: Windows-1252
      {"Comment", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},       // Japanese
      {"Description", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD"}};  // Greek
  for (const auto& [K, V] : Texts) {
    P.PNG_TextKeys.Add(K);
    P.PNG_TextValues.Add(V);
  }
  TWritten W;
  Write(B, P, W);
  lmrtest::TempDir Dir;
  const std::string Check = PngCheck(Dir, W.Data, "-v");
  EXPECT_TRUE(Contains(Check, "chunk tEXt")) << Check;
  EXPECT_TRUE(Contains(Check, "chunk iTXt")) << Check;
  TIEBitmap R;
  TDerorIrIO IO(&R);
  ASSERT_TRUE(IO.LoadFromFile(Dir.file("w.png")));
  // An ASSERT, since the loop below indexes three entries and must not run on a shorter list. The
  // texts are expected back in the order they were added.
  ASSERT_EQ(IO.Params().PNG_TextKeys.Count(), 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(IO.Params().PNG_TextKeys[i], Texts[size_t(i)].first);
    EXPECT_EQ(IO.Params().PNG_TextValues[i], Texts[size_t(i)].second);
  }
  // PIL reads the Japanese text independently of our reader. Writing to stdout.buffer avoids the
  // console's encoding and an added line end, so the bytes compare exactly.
  const std::string Out =
      Pil("im = Image.open(sys.argv[1])\nsys.stdout.buffer.write(im.text['Comment'].encode('utf-8'))\n",
          {Dir.file("w.png")});
  EXPECT_EQ(Out, Texts[1].second);
}

// Grey samples: 16-bit grey is written whole, 8-bit levels at depth 16 are
// widened (white is 65535).
TEST(PngWrite, SixteenBitGrey) {
  lmrtest::TempDir Dir;
  const std::string Script = "im = Image.open(sys.argv[1]); print(im.mode, list(im.getdata())[:3])\n";
  TIEBitmap B;
  TIOParams P;
  B.Allocate(3, 1, ie16g);
  const uint16_t Samples[3] = {0x1234, 0xFFFF, 0x0001};
  for (int x = 0; x < 3; x++) {
    // The bitmap keeps a sample low byte first, while PNG stores the high byte first. A missing
    // swap would turn 0x1234 (4660) into 0x3412 (13330).
    B.GetScanLine(0)[2 * x] = uint8_t(Samples[x]);
    B.GetScanLine(0)[2 * x + 1] = uint8_t(Samples[x] >> 8);
  }
  P.SamplesPerPixel = 1;
  P.BitsPerSample = 16;
  TWritten W;
  Write(B, P, W);
  lmrtest::WriteFileBytes(Dir.file("a.png"), W.Data);
  EXPECT_EQ(Pil(Script, {Dir.file("a.png")}), "I [4660, 65535, 1]\n");
  TIEBitmap G;
  G.Allocate(3, 1, ie8g);
  G.GetScanLine(0)[0] = 255, G.GetScanLine(0)[1] = 0, G.GetScanLine(0)[2] = 0x12;
  // P still asks for 16 bits, so the 8-bit levels are widened by 257: 0x12 is 18, and 18 * 257 =
  // 4626.
  Write(G, P, W);
  lmrtest::WriteFileBytes(Dir.file("b.png"), W.Data);
  EXPECT_EQ(Pil(Script, {Dir.file("b.png")}), "I [65535, 0, 4626]\n");
}

// 16-bit colour (an ie48RGB bitmap, as a 16-bit TIFF loads): written with
// 16 bits per sample, each sample whole, read back by ImageMagick; alpha
// from the 8-bit channel widened (128 -> 32896). Asked for 8 bits, the
// same bitmap gives 8-bit RGB.
TEST(PngWrite, SixteenBitColour) {
  lmrtest::TempDir Dir;
  TIEBitmap B;
  B.Allocate(3, 2, ie48RGB);
  const TRGB48 Px[6] = {{0x1234, 0xABCD, 0x0001}, {0xFFFF, 0x0000, 0x8001}, {0x00FF, 0xFF00, 0x7F80},
                        {0x0102, 0x0304, 0x0506}, {0xFEDC, 0xBA98, 0x7654}, {0x3210, 0x0F0F, 0xF0F0}};
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 3; x++) reinterpret_cast<TRGB48*>(B.GetScanLine(y))[x] = Px[3 * y + x];
  // ImageMagick's 16-bit samples, big-endian, red first.
  auto Samples = [&](const Bytes& Data, const char* Map) {
    lmrtest::WriteFileBytes(Dir.file("w.png"), Data);
    // The conversion reads the w.png just written and leaves headerless samples in w.raw, so their
    // order depends only on Map and the endian option.
    lmrtest::RunToolOk("/usr/bin/convert", {Dir.file("w.png"), "-depth", "16", "-endian", "MSB",
                                            std::string(Map) + ":" + Dir.file("w.raw")});
    const Bytes Raw = lmrtest::ReadFileBytes(Dir.file("w.raw"));
    std::vector<uint16_t> V;
    for (size_t i = 0; i + 1 < Raw.size(); i += 2) V.push_back(uint16_t(Raw[i] << 8 | Raw[i + 1]));
    return V;
  };
  std::vector<uint16_t> Rgb, Rgba;
  const uint16_t Alpha[3] = {0, 32896, 65535};  // by column
  // The expected values come from the named fields of Px, in red, green, blue order, whatever the
  // order in the bitmap's memory. Alpha repeats by column, hence i % 3.
  for (int i = 0; i < 6; i++) {
    Rgb.insert(Rgb.end(), {Px[i].r, Px[i].g, Px[i].b});
    Rgba.insert(Rgba.end(), {Px[i].r, Px[i].g, Px[i].b, Alpha[i % 3]});
  }
  TIOParams P;
  P.SamplesPerPixel = 3;
  P.BitsPerSample = 16;
  TWritten W;
  Write(B, P, W);
  ASSERT_FALSE(W.Aborting.load()) << W.Reason;
  EXPECT_TRUE(Contains(PngCheck(Dir, W.Data), "48-bit RGB"));
  EXPECT_EQ(Samples(W.Data, "rgb"), Rgb);
  TIEBitmap* A = B.AlphaChannel();
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 3; x++) A->GetScanLine(y)[x] = x == 0 ? 0 : x == 1 ? 128 : 255;
  // Alpha is added after the first write, so one bitmap serves both the 48-bit and the 64-bit
  // case.
  A->Full = false;
  P.SamplesPerPixel = 4;
  Write(B, P, W);
  ASSERT_FALSE(W.Aborting.load()) << W.Reason;
  EXPECT_TRUE(Contains(PngCheck(Dir, W.Data), "64-bit RGB+alpha"));
  EXPECT_EQ(Samples(W.Data, "rgba"), Rgba);
  // Without this the mask would still go to the writer in the 8-bit case, which expects three
  // channels.
  B.RemoveAlphaChannel();
  P.SamplesPerPixel = 3;
  P.BitsPerSample = 8;
  Write(B, P, W);
  EXPECT_TRUE(Contains(PngCheck(Dir, W.Data), "24-bit RGB"));
  std::vector<uint16_t> Rounded;
  // Rounds to the nearest 8-bit level, then widens it as ImageMagick's 16-bit output does: 4660
  // gives (4660 + 128) / 257 = 18, and 18 * 257 = 4626. The sum is made in int, so 65535 does not
  // wrap.
  for (uint16_t v : Rgb) Rounded.push_back(uint16_t((v + 128) / 257 * 257));
  EXPECT_EQ(Samples(W.Data, "rgb"), Rounded);
}

// Transparent palettes: entry 0 is the background and the only transparent
// one; every pixel with alpha below 255 becomes transparent; the opaque
// ones keep their colour (grey levels too; 255 folds into 254).
TEST(PngWrite, TransparentPalettes) {
  lmrtest::TempDir Dir;
  struct TRow {
    const char* Name;
    TIEPixelFormat Format;
  } Rows[] = {{"from RGB", ie24RGB}, {"from grey", ie8g}, {"from palette", ie8p}};
  for (const auto& Row : Rows) {
    TIEBitmap B;
    TIOParams P;
    if (Row.Format == ie8g)
      GreyRamp(B, ie8g);
    else
      Colourful(B);
    // The palette bitmap is converted from the coloured one, whose 72 colours fit.
    if (Row.Format == ie8p) B.SetPixelFormat(ie8p);
    PartialAlpha(B);
    P.SamplesPerPixel = 1;
    P.PNG_Background = IECreateRGB(1, 2, 3);
    TWritten W;
    Write(B, P, W);
    ASSERT_FALSE(W.Aborting.load()) << Row.Name << ": " << W.Reason;
    const std::string Check = PngCheck(Dir, W.Data);
    EXPECT_TRUE(Contains(Check, "8-bit palette")) << Row.Name << Check;
    EXPECT_TRUE(Contains(Check, "1 transparency entry")) << Row.Name << Check;
    const std::string Pal0 = Pil("im = Image.open(sys.argv[1]); print(im.getpalette()[:3])\n", {Dir.file("w.png")});
    EXPECT_EQ(Pal0, "[1, 2, 3]\n") << Row.Name;
    const TRgba Pil = PilDecodeRgba({Dir.file("w.png")})[Dir.file("w.png")];
    ASSERT_EQ(Pil.W, B.Width());
    for (int y = 0; y < B.Height(); y++)
      for (int x = 0; x < B.Width(); x++) {
        const uint8_t* p = Pil.At(x, y);
        // Half-transparent pixels (128) count as transparent here, as the single transparent entry
        // has no room for levels between.
        const bool Opaque = B.GetAlphaChannel()->GetScanLine(y)[x] == 255;
        ASSERT_EQ(p[3], Opaque ? 255 : 0) << Row.Name << " at " << x << "," << y;
        // A transparent pixel shows the background entry, so its own colour is gone and cannot be
        // compared.
        if (!Opaque) continue;
        TRGB c = B.GetPixelRGB(x, y);
        // 255 opaque entries cannot hold 256 greys: the ramp keeps black and
        // white, and level 127 takes the entry of 126.
        if (Row.Format == ie8g && c.r == 127) c = IECreateRGB(126, 126, 126);
        ASSERT_EQ(IECreateRGB(p[0], p[1], p[2]), c) << Row.Name << " at " << x << "," << y;
      }
  }
}

// Every pixel format through the save frame gives a file PIL decodes to the
// bitmap's colours.
TEST(PngWrite, EveryPixelFormatThroughTheSaveFrame) {
  lmrtest::TempDir Dir;
  for (TIEPixelFormat F : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB}) {
    TIEBitmap B;
    Colourful(B, 24, 16);
    // The grey formats pass through ie8g first, so the coloured picture has lost its colour before
    // the final conversion.
    if (F == ie8g || F == ie16g || F == ie32f) B.SetPixelFormat(ie8g);
    B.SetPixelFormat(F);
    // Taken after the conversion to F, so any loss in that step is not blamed on the writer.
    const TRgba Ours = rastertest::FromBitmap(B);
    TDerorIrIO IO(&B);
    const std::string File = Dir.file("f" + std::to_string(int(F)) + ".png");
    IO.SaveToFile(File);
    ASSERT_FALSE(IO.Aborting()) << "format " << int(F);
    const auto R = lmrtest::RunTool("pngcheck", {File});
    EXPECT_EQ(R.exitCode, 0) << "format " << int(F) << ": " << R.out;
    const TRgba Pil = PilDecodeRgba({File})[File];
    EXPECT_TRUE(rastertest::SamePicture(Ours, Pil, false, 1)) << "format " << int(F);
  }
}

// An interlaced file: every row once per pass, progress reaching 100 at the
// end of the last pass only.
TEST(PngWrite, InterlacedProgress) {
  TIEBitmap B;
  TIOParams P;
  Colourful(B, 16, 50);
  P.PNG_Interlaced = true;
  std::vector<int> Seen;
  TWritten W;
  // Built on W.Aborting, so the flag checked below is the one the writer uses.
  TProgressRec Pr([&](void*, int per) { Seen.push_back(per); }, nullptr, &W.Aborting);
  Write(B, P, W, &Pr);
  ASSERT_FALSE(W.Aborting.load());
  ASSERT_FALSE(Seen.empty());
  EXPECT_EQ(Seen.back(), 100);
  // PNG interlacing has seven passes; a percentage that started again in each would reach 100
  // several times.
  EXPECT_EQ(std::count(Seen.begin(), Seen.end(), 100), 1);
}

// A stream that takes only so many bytes.
class TShortStream : public TMemoryStream {
public:
  explicit TShortStream(int64_t Room) : fRoom(Room) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    // With Room 100 and 90 bytes stored, a write of 30 stores 10 and returns 10. The inner max
    // keeps the count from going negative.
    const int64_t n = std::min(Count, std::max<int64_t>(0, fRoom - Size()));
    return TMemoryStream::Write(Buffer, n);
  }

private:
  int64_t fRoom;
};

TEST(PngWrite, FailuresAreClean) {
  // An empty bitmap: nothing is written.
  {
    TIEBitmap B;
    TIOParams P;
    TWritten W;
    Write(B, P, W);
    EXPECT_TRUE(W.Aborting.load());
    EXPECT_TRUE(W.Data.empty());
    EXPECT_TRUE(Contains(W.Reason, "PNG: the image is empty")) << W.Reason;
  }
  // A full output stream sets the aborting flag.
  {
    TIEBitmap B;
    TIOParams P;
    Colourful(B, 200, 200);
    // The PNG signature and header chunk take 33 bytes, so the stream fills up after writing has
    // begun.
    TShortStream S(100);
    std::atomic<bool> Abort{false};
    TProgressRec Pr = TProgressRec::Silent(&Abort);
    WritePngStream(S, B, P, Pr, nullptr);
    EXPECT_TRUE(Abort.load());
  }
}

}  // namespace
