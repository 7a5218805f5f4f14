/*
 * Checks PostScript output from the inside out: first the two byte encoders, then the structure of
 * whole documents, and last the pages as Ghostscript renders them. Encoded data are compared with
 * known texts or decoded again by a small decoder kept here. Documents are made either in one call
 * or as header, pages and trailer, where one handle carries the state between the calls. Rendered
 * pages are compared with the source bitmap after its alpha has been merged onto white.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "codecs/document/iepsencode.h"
#include "codecs/document/iepswriter.h"
#include "record/ieprogress.h"
#include "record/ioparams.h"
#include "dochelpers.h"
#include "testsupport.h"

namespace {

// The RunLengthDecode filter.
std::vector<uint8_t> RunLengthDecode(const std::vector<uint8_t>& In) {
  std::vector<uint8_t> out;
  size_t i = 0;
  // Stops on the end byte 128 without consuming it, which is why the check after the loop expects
  // i + 1 to be the size.
  while (i < In.size() && In[i] != 128) {
    const int n = In[i++];
    // Below 128, n + 1 bytes follow as they are; above it, the next byte is repeated 257 - n
    // times. So 2 copies three bytes, and 185 gives 72 copies.
    if (n < 128) {
      out.insert(out.end(), In.begin() + i, In.begin() + i + n + 1);
      i += n + 1;
    } else {
      out.insert(out.end(), 257 - n, In[i++]);
    }
  }
  EXPECT_EQ(i + 1, In.size()) << "the end-of-data byte ends the block";
  return out;
}

std::string Ascii85(const std::vector<uint8_t>& In) {
  std::string s;
  IEASCII85Encode(In.data(), In.size(), s);
  return s;
}

// A bitmap with a pattern that every coder must keep: stripes, a gradient,
// single pixels.
void Pattern(TIEBitmap& b, int W, int H, TIEPixelFormat Format) {
  // Drawn in 24 bits, with blue first, and converted at the end, so that every format derives from
  // the same picture.
  b.Allocate(W, H, ie24RGB);
  for (int y = 0; y < H; ++y) {
    uint8_t* r = b.GetScanLine(y);
    for (int x = 0; x < W; ++x) {
      const bool dark = ((x / 3 + y / 5) % 2 == 0) || x == y;
      r[x * 3 + 0] = dark ? 20 : (uint8_t)(x * 7);
      r[x * 3 + 1] = dark ? 30 : (uint8_t)(y * 11);
      r[x * 3 + 2] = dark ? 40 : 250;
    }
  }
  if (Format != ie24RGB) b.SetPixelFormat(Format);
}

// Writes a document of one page. P is not const because the writer stores the bit depth and the
// samples per pixel of the page in it.
std::string Write(const TIEBitmap& B, TIOParams& P) {
  TMemoryStream s;
  // The progress record is given the address of this flag, so the flag is declared first and
  // outlives it.
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  WritePsStream(s, B, P, progress);
  return std::string(s.Memory(), s.Memory() + s.Size());
}


// What the page should show: the bitmap as RGB, alpha merged onto white.
std::vector<uint8_t> ExpectedRgb(const TIEBitmap& B) {
  // Works on a copy. The alpha is merged before the conversion to 24 bits, and the samples are
  // turned from blue-first to red-first to match a PPM file.
  TIEBitmap c;
  c.Assign(B);
  if (c.HasAlphaChannel()) c.RemoveAlphaChannel(true, 0xFFFFFF);
  c.SetPixelFormat(ie24RGB);
  std::vector<uint8_t> out;
  for (int y = 0; y < c.Height(); ++y) {
    const uint8_t* r = c.GetScanLine(y);
    for (int x = 0; x < c.Width(); ++x) out.insert(out.end(), {r[x * 3 + 2], r[x * 3 + 1], r[x * 3]});
  }
  return out;
}

}  // namespace

TEST(PsEncodings, Ascii85AndRunLength) {
  // Four zero bytes shorten to "z". The value 1 has the base-85 digits 0 0 0 0 1, written from "!"
  // upwards, hence four "!" and a quote. A single byte gives two characters: 255 padded with zeros
  // starts with the digits 81 81, and 33 + 81 = 114 is "r".
  EXPECT_EQ(Ascii85({0, 0, 0, 0}), "z~>\r\n");
  EXPECT_EQ(Ascii85({0, 0, 0, 1}), "!!!!\"~>\r\n");
  EXPECT_EQ(Ascii85({255}), "rr~>\r\n");
  EXPECT_EQ(Ascii85({}), "~>\r\n");
  // Data lines of a long block are 75 to 79 characters long.
  std::vector<uint8_t> many(1000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = (uint8_t)(i * 37 + 1);
  std::string text = Ascii85(many);
  size_t start = 0, lines = 0;
  for (size_t e; (e = text.find("\r\n", start)) != std::string::npos; start = e + 2, ++lines) {
    const std::string line = text.substr(start, e - start);
    // The last line holds the end mark and whatever is left, so the length limits do not apply to
    // it.
    if (line.size() >= 2 && line.substr(line.size() - 2) == "~>") break;
    EXPECT_GE(line.size(), 75u);
    EXPECT_LE(line.size(), 79u);
  }
  EXPECT_GT(lines, 10u);

  // Covers empty input, a single byte, no runs, a run in the middle, neighbouring runs and a run
  // longer than the 128 bytes that one code can hold.
  const std::vector<std::vector<uint8_t>> cases = {
      {}, {7}, {1, 1}, {1, 2, 3}, {1, 2, 2, 2, 3}, {5, 5, 5, 5, 6, 7, 7}, std::vector<uint8_t>(300, 9), many};
  for (const auto& c : cases) {
    std::vector<uint8_t> coded;
    IERunLengthEncode(c.data(), c.size(), coded);
    EXPECT_EQ(RunLengthDecode(coded), c) << c.size();
  }
  std::vector<uint8_t> coded;
  const std::vector<uint8_t> run(200, 4);
  IERunLengthEncode(run.data(), run.size(), coded);
  // The length byte of a run is 257 less its length: 257 - 128 = 129 and 257 - 72 = 185. The final
  // 128 ends the data.
  EXPECT_EQ(coded, (std::vector<uint8_t>{129, 4, 185, 4, 128})) << "runs of 128 and 72";
}

TEST(PsWriter, HeaderPagesAndPlacement) {
  TIOParams p;
  p.PS_PaperWidth = 595;
  p.PS_PaperHeight = 842;
  // The line break has to become a blank, since it would otherwise end the title comment in the
  // header.
  p.PS_Title = "Zwei\nZeilen";
  p.PS_Compression = ioPS_RLE;
  TIEBitmap b;
  Pattern(b, 1000, 500, ie24RGB);
  const std::string one = Write(b, p);
  EXPECT_EQ(one.rfind("%!PS-Adobe-3.0\r\n%%Creator: DerorIr\r\n%%Title: Zwei Zeilen\r\n", 0), 0u);
  // The blanks behind the page count reserve room, so that a larger number can replace it without
  // moving the bytes that follow.
  EXPECT_NE(one.find("\r\n%%Pages: 1     \r\n%%BoundingBox: 0 0 594 841\r\n%%EndComments\r\n%%Page: 1 1\r\n"),
            std::string::npos);
  // The origin moves to the top left corner, and the negative height makes rows run downwards. The
  // width fills the 595 point paper and the height follows: 595 * 500 / 1000 = 297.5, written as
  // 298.
  EXPECT_NE(one.find("0 842 translate\r\n595 -298 scale\r\n1000 500 8\r\n[ 1000 0 0 500 0 0 ]\r\n"),
            std::string::npos);
  EXPECT_EQ(one.substr(one.size() - 18), "%%Trailer\r\n%%EOF\r\n");
  // Three blocks per row of a colour page.
  size_t blocks = 0;
  for (size_t at = 0; (at = one.find("~>", at)) != std::string::npos; ++at) ++blocks;
  // Each row is coded once per colour channel and every block ends in "~>", which makes 1500 end
  // marks.
  EXPECT_EQ(blocks, 3u * 500);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);

  // Three pages: the header's count follows, the pages are numbered.
  TMemoryStream s;
  std::atomic<bool> aborting{false};
  TProgressRec progress = TProgressRec::Silent(&aborting);
  // The header comes first, then the pages through the same handle, then the trailer, which sets
  // the handle to null. A second trailer call with the null handle is allowed.
  TIEPsHandle h = PsWriteHeader(s, p);
  TIEBitmap small;
  Pattern(small, 20, 10, ie1g);
  for (int i = 0; i < 3; ++i) PsAddPage(*h, s, small, p, progress);
  PsWriteTrailer(h, s);
  EXPECT_EQ(h, nullptr);
  PsWriteTrailer(h, s);  // nothing without a handle
  const std::string three(s.Memory(), s.Memory() + s.Size());
  EXPECT_NE(three.find("%%Pages: 3     \r\n"), std::string::npos);
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(three.find("%%Page: " + std::to_string(i) + " " + std::to_string(i) + "\r\n"), std::string::npos);
  EXPECT_NE(three.find("20 10 1\r\n"), std::string::npos) << "a bilevel page has 1 bit";
  // The parameters now describe the bilevel pages, no longer the colour page written before.
  EXPECT_EQ(p.BitsPerSample, 1);

  // Every %%BeginData count covers the operator line and the data up to %%EndData.
  const std::regex begin("%%BeginData: +([0-9]+) ASCII Bytes\r\n");
  int checked = 0;
  for (std::sregex_iterator it(three.begin(), three.end(), begin), end; it != end; ++it, ++checked) {
    // Counting starts right behind the %%BeginData line, so the number excludes that line and its
    // line end.
    const size_t from = (size_t)(it->position() + it->length());
    const size_t to = three.find("%%EndData", from);
    EXPECT_EQ(std::to_string(to - from), (*it)[1].str());
  }
  // Without this count the loop would also pass if the pattern matched nothing.
  EXPECT_EQ(checked, 3);

  lmrtest::TempDir dir;
  lmrtest::WriteFileBytes(dir.file("three.ps"), three);
  lmrtest::RunToolOk("ps2pdf", {dir.file("three.ps"), dir.file("three.pdf")});
  const auto info = lmrtest::RunToolOk("pdfinfo", {dir.file("three.pdf")});
  EXPECT_TRUE(std::regex_search(info.out, std::regex("Pages: +3\n"))) << info.out;
}

// Each coding rendered by the PostScript interpreter at one pixel per point
// on a paper of the image's size: the lossless ones show the image exactly.
TEST(PsWriter, InterpreterShowsEveryCoding) {
  struct Row {
    TIEPixelFormat Format;
    TIOPSCompression Compression;
    bool Alpha;
    // 0 asks for identical pixels; a larger value is the bound for the mean error and also selects
    // the smooth picture.
    int Tolerance;
  };
  // Colour with G4FAX and bilevel with JPEG are expected to match exactly too, so asking for a
  // coding that does not suit the format must not cost any quality.
  const Row rows[] = {
      {ie24RGB, ioPS_RLE, false, 0},     {ie24RGB, ioPS_G4FAX, false, 0}, {ie24RGB, ioPS_JPEG, false, 4},
      {ie1g, ioPS_RLE, false, 0},        {ie1g, ioPS_G4FAX, false, 0},    {ie1g, ioPS_G3FAX2D, false, 0},
      {ie1g, ioPS_JPEG, false, 0},       {ie8g, ioPS_RLE, false, 0},      {ie24RGB, ioPS_RLE, true, 0},
  };
  lmrtest::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string((int)row.Format) + "/" + std::to_string((int)row.Compression) +
                 (row.Alpha ? " alpha" : ""));
    TIEBitmap b;
    Pattern(b, 37, 23, row.Format);
    if (row.Tolerance > 0)  // lossy: a smooth picture
      for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
          uint8_t* px = b.GetScanLine(y) + x * 3;
          px[0] = (uint8_t)(x * 6);
          px[1] = (uint8_t)(y * 9);
          px[2] = (uint8_t)(200 - x * 2);
        }
    if (row.Alpha) {
      // Only 0 and 255 are used, so merging needs no rounding and an exact match stays possible:
      // columns 0 to 9 turn white, the others keep their colour.
      TIEBitmap* a = b.AlphaChannel();
      for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) a->GetScanLine(y)[x] = (uint8_t)(x < 10 ? 0 : 255);
    }
    TIOParams p;
    // Paper of the bitmap's size means one point per pixel. Together with 72 dpi and the fixed
    // media size below, the rendering has exactly the source's dimensions.
    p.PS_PaperWidth = b.Width();
    p.PS_PaperHeight = b.Height();
    p.PS_Compression = row.Compression;
    const std::string ps = dir.file("page.ps"), ppm = dir.file("page.ppm");
    lmrtest::WriteFileBytes(ps, Write(b, p));
    lmrtest::RunToolOk("gs", {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ppmraw", "-r72",
                              "-dDEVICEWIDTHPOINTS=" + std::to_string(b.Width()),
                              "-dDEVICEHEIGHTPOINTS=" + std::to_string(b.Height()), "-dFIXEDMEDIA",
                              "-sOutputFile=" + ppm, ps});
    int w = 0, h = 0;
    const std::vector<uint8_t> got = doctest::Ppm(ppm, w, h);
    ASSERT_EQ(w, b.Width());
    ASSERT_EQ(h, b.Height());
    const std::vector<uint8_t> want = ExpectedRgb(b);
    // Has to hold before the loop, which indexes both arrays with the same counter.
    ASSERT_EQ(got.size(), want.size());
    // Lossless codings match exactly; JPEG by its mean error (the pattern's
    // sharp colour edges are its worst case).
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      // The bytes are widened to int before the subtraction, so a negative difference does not
      // wrap round.
      worst = std::max(worst, std::abs(got[i] - want[i]));
      sum += std::abs(got[i] - want[i]);
    }
    if (row.Tolerance == 0)
      EXPECT_EQ(worst, 0);
    else
      EXPECT_LE(sum / got.size(), row.Tolerance);
  }
}
