/*
 * Builds PDF documents through the builder and checks them at two levels: the exact text in the
 * saved bytes, and what external tools such as qpdf, pdfimages and Ghostscript read back from the
 * file. Most tests draw a generated bitmap, save the document to memory and then cut out the
 * operators of the first page or compare decoded pixels with the source. Conversions to plain RGB
 * happen on a copy, so the source bitmap can serve several comparisons. The memory test is
 * different: it saves in a forked child and receives one number through a pipe, so that its peak
 * is measured in a process of its own.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "codecs/document/iepdfbuilder.h"
#include "record/ioparams.h"
#include "record/iesettings.h"
#include "platform/rtl/rtlexcept.h"
#include "dochelpers.h"
#include "testsupport.h"

namespace {

// Returns the whole document as bytes, ready for text searches. Saving does not use the builder
// up: one test below saves the same builder twice and searches both results.
std::string Save(TIEPDFBuilder& b, const std::string& Title = "", double Date = 0) {
  TMemoryStream s;
  b.SaveToStream(s, Title, "", "", "", "", "", Date);
  return std::string(s.Memory(), s.Memory() + s.Size());
}

// The content stream of page 1 (object 4) of a document.
std::string FirstContent(const std::string& Pdf) {
  const size_t at = Pdf.find("4 0 obj\n");
  // The 7 is the length of "stream\n". The result keeps the line break with which the operators
  // begin, so expected texts start with "\nq".
  const size_t from = Pdf.find("stream\n", at) + 7;
  return Pdf.substr(from, Pdf.find("\nendstream", from) - from);
}

// Draws in 24 bits first and converts afterwards, so every format starts from the same picture:
// blocks of 3 by 5 pixels that alternate, plus a dark diagonal. The alpha ramp divides by W - 1,
// so W must be at least 2 when Alpha is set.
void Pattern(TIEBitmap& b, int W, int H, TIEPixelFormat Format, bool Alpha = false) {
  b.Allocate(W, H, ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // Samples lie in the order blue, green, red, which is why Rgb below reads them backwards.
      uint8_t* p = b.GetScanLine(y) + x * 3;
      const bool dark = ((x / 3 + y / 5) % 2 == 0) || x == y;
      p[0] = dark ? 10 : (uint8_t)(x * 7);
      p[1] = dark ? 20 : (uint8_t)(y * 11);
      p[2] = dark ? 30 : 240;
    }
  if (Format != ie24RGB) b.SetPixelFormat(Format);
  if (Alpha) {
    // The ramp is the same in every row: with W = 37, column 0 gets 0, column 18 gets 18 * 255 /
    // 36 = 127 and column 36 gets 255.
    TIEBitmap* a = b.AlphaChannel();
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) a->GetScanLine(y)[x] = (uint8_t)(x * 255 / (W - 1));
  }
}


// Gives the pixels as R, G, B triples from the top row down. OnWhite merges the alpha channel onto
// white, as a rendered page shows it; without it the alpha is dropped and the colours stay as they
// are, as in a PDF that keeps its soft mask apart. The alpha has to go before the format
// conversion.
std::vector<uint8_t> Rgb(const TIEBitmap& Src, bool OnWhite) {
  TIEBitmap c;
  c.Assign(Src);
  if (c.HasAlphaChannel()) {
    if (OnWhite)
      c.RemoveAlphaChannel(true, 0xFFFFFF);
    else
      c.RemoveAlphaChannel(false);
  }
  c.SetPixelFormat(ie24RGB);
  std::vector<uint8_t> out;
  for (int y = 0; y < c.Height(); ++y)
    for (int x = 0; x < c.Width(); ++x) {
      const uint8_t* p = c.GetScanLine(y) + x * 3;
      out.insert(out.end(), {p[2], p[1], p[0]});
    }
  return out;
}


}  // namespace

TEST(PdfBuilder, EmptyDocumentAndCrossReferences) {
  TIEPDFBuilder b;
  const std::string pdf = Save(b);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(pdf.rfind("%PDF-1.4\n%\xC8\xD2\xF0\xFE\n1 0 obj\n<< /Type /Catalog\n/Pages 4 0 R\n>>", 0), 0u);
  EXPECT_NE(pdf.find("<< /Type /Pages\n/Kids []\n/Count 0\n>>"), std::string::npos);
  // Size counts the four objects and the free entry 0 of the cross-reference table.
  EXPECT_NE(pdf.find("<< /Size 5\n/Root 1 0 R\n/Info 3 0 R\n/ID [<"), std::string::npos);
  // Every entry is 20 bytes and points at its object's "obj" line.
  const size_t x = pdf.find("xref\n0 5\n");
  ASSERT_NE(x, std::string::npos);
  EXPECT_NE(pdf.find("startxref\n" + std::to_string(x) + "\n%%EOF\n"), std::string::npos);
  for (int n = 1; n <= 4; ++n) {
    // "xref\n0 5\n" takes 9 bytes, and entry n follows after n entries of 20 bytes; starting at n
    // = 1 skips the free entry. The first 10 characters are the offset, the other 10 the
    // generation and the line end.
    const std::string entry = pdf.substr(x + 9 + 20 * n, 20);
    EXPECT_EQ(entry.substr(10), " 00000 n \n");
    // Eight characters cover "1 0 obj\n", which holds while object numbers have a single digit.
    EXPECT_EQ(pdf.substr(std::stoul(entry.substr(0, 10)), 8), std::to_string(n) + " 0 obj\n");
  }
}

TEST(PdfBuilder, PagePlacementTable) {
  struct Row {
    int PaperW, PaperH, Margin, BmpW, BmpH;
    TIOPDFImageOptions Options;
    std::string MediaBox, Placement;
  };
  // The first cm moves to the image's centre, counted from the bottom of the page; the second
  // scales. Without a paper size the page is the bitmap plus both margins: 300 + 2 * 10 = 320. On
  // 595 x 842, a 1000 x 500 bitmap becomes 595 x 297.5, written as 298, and sits at the top: 842 -
  // 298 / 2 = 693. Centred, it lies at 842 / 2 = 421. With shrink-only a 100 x 100 bitmap keeps
  // its size, so its centre is at 50 and 842 - 50 = 792; otherwise it grows to 595 x 595.
  const Row rows[] = {
      {0, 0, 10, 300, 200, {}, "[0 0 320 220 ]", "1. 0. 0. 1. 160 110 cm\n300 0. 0. 200 0. 0. cm"},
      {595, 842, 0, 1000, 500, {}, "[0 0 595 842 ]", "1. 0. 0. 1. 297.50 693 cm\n595 0. 0. 298 0. 0. cm"},
      {595, 842, 0, 1000, 500, {iepioCentered}, "[0 0 595 842 ]", "1. 0. 0. 1. 297.50 421 cm\n595 0. 0. 298 0. 0. cm"},
      {595, 842, 0, 100, 100, {iepioShrinkOnly}, "[0 0 595 842 ]", "1. 0. 0. 1. 50 792 cm\n100 0. 0. 100 0. 0. cm"},
      {595, 842, 0, 100, 100, {}, "[0 0 595 842 ]", "1. 0. 0. 1. 297.50 544.50 cm\n595 0. 0. 595 0. 0. cm"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.MediaBox + " " + std::to_string(r.BmpW));
    TIOParams p;
    p.PDF_PaperWidth = r.PaperW;
    p.PDF_PaperHeight = r.PaperH;
    p.PDF_PageMargin = r.Margin;
    p.PDF_ImageOptions = r.Options;
    p.PDF_Compression = ioPDF_UNCOMPRESSED;
    TIEBitmap bmp;
    Pattern(bmp, r.BmpW, r.BmpH, ie24RGB);
    TIEPDFBuilder b;
    EXPECT_EQ(b.AddPageWithImage(bmp, p), 0);
    const std::string pdf = Save(b);
    EXPECT_NE(pdf.find("/MediaBox " + r.MediaBox), std::string::npos);
    // The whole content is compared, so an extra operator fails too. A PDF image fills the unit
    // square, and the shift by -0.50 puts the middle of that square on the origin before scaling
    // and moving apply.
    EXPECT_EQ(FirstContent(pdf), "\nq\n" + r.Placement + "\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ");
  }
}

TEST(PdfBuilder, ImageSizesRotationAndSharedStates) {
  TIEBitmap bmp;
  Pattern(bmp, 200, 100, ie24RGB);
  TIEPDFBuilder b;
  b.AddPage(595, 842);
  // A size of -1 follows from the other side and the bitmap's 2:1 shape: width 50 gives height 25,
  // height 30 gives width 60. Width 0 with height -1 gives the bitmap's own size.
  b.AddImage(0, 0, 0, -1, bmp, 0, 0.5, ioPDF_UNCOMPRESSED);    // 200 x 100
  b.AddImage(0, 0, 50, -1, bmp, 90, 0.5, ioPDF_UNCOMPRESSED);  // 50 x 25
  b.AddImage(0, 0, -1, 30, bmp, 0, 1, ioPDF_UNCOMPRESSED);     // 60 x 30
  const std::string c = FirstContent(Save(b));
  EXPECT_NE(c.find("\n200 0. 0. 100 0. 0. cm"), std::string::npos);
  // The rotated image turns about its centre, at x = 50 / 2 = 25 and y = 842 - 25 / 2 = 829.50.
  // The middle matrix is cosine 0 and sine 1 of 90 degrees.
  EXPECT_NE(c.find("\n1. 0. 0. 1. 25 829.50 cm\n0.00 1.00 -1.00 0.00 0 0 cm\n50 0. 0. 25 0. 0. cm"),
            std::string::npos);
  EXPECT_NE(c.find("\n60 0. 0. 30 0. 0. cm"), std::string::npos);
  // The search starts behind the second image, so it sees only the third one. Scaling lines end in
  // "0. 0. cm" and cannot be taken for a rotation, which ends in "0 0 cm".
  EXPECT_EQ(c.find(" 0 0 cm", c.find("/lm1 Do")), std::string::npos) << "no rotation without an angle";
  const std::string pdf = Save(b);
  size_t defs = 0;
  // Two images use opacity 0.5, but the state must be defined once. Its name carries the opacity
  // in 255ths, cut to a whole number: 0.5 * 255 = 127.5 gives 127.
  for (size_t at = 0; (at = pdf.find("/GSF127 << /ca 0.50", at)) != std::string::npos; ++at) ++defs;
  EXPECT_EQ(defs, 1u);
}

// Every coding and layout: qpdf finds nothing to complain about, the stored
// image and the rendered page show the source.
TEST(PdfBuilder, CodingsReadBackByOtherTools) {
  struct Row {
    TIEPixelFormat Format;
    bool Alpha;
    TIOPDFCompression Compression;
    // Selects both the picture and the error bounds. Bilevel JPEG rows count as lossless because
    // the builder replaces that coding, as checked after the page is added.
    bool Lossless;
    bool SystemJpeg = false;  // JPEG through the system imaging component
  };
  const Row rows[] = {
      {ie1g, false, ioPDF_UNCOMPRESSED, true}, {ie1g, false, ioPDF_RLE, true}, {ie1g, false, ioPDF_G4FAX, true},
      {ie1g, false, ioPDF_G3FAX2D, true},      {ie1g, false, ioPDF_LZW, true}, {ie1g, false, ioPDF_JPEG, true},
      {ie24RGB, false, ioPDF_UNCOMPRESSED, true}, {ie24RGB, false, ioPDF_LZW, true},
      {ie24RGB, false, ioPDF_JPEG, false},     {ie24RGB, false, ioPDF_JPEG, false, true},
      {ie24RGB, true, ioPDF_LZW, true},        {ie8g, false, ioPDF_RLE, true},
      {ie48RGB, false, ioPDF_UNCOMPRESSED, true},
  };
  lmrtest::TempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string((int)r.Format) + "/" + std::to_string((int)r.Compression) + (r.Alpha ? " alpha" : "") +
                 (r.SystemJpeg ? " system JPEG engine" : ""));
    TIEBitmap bmp;
    Pattern(bmp, 37, 23, r.Format, r.Alpha);
    // The samples are written as three bytes per pixel, so a lossy row must use ie24RGB. The
    // largest values are 216, 198 and 200, so none wraps round and makes a hard edge.
    if (!r.Lossless)  // lossy coding: a smooth picture
      for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x) {
          uint8_t* px = bmp.GetScanLine(y) + x * 3;
          px[0] = (uint8_t)(x * 6);
          px[1] = (uint8_t)(y * 9);
          px[2] = (uint8_t)(200 - x * 2);
        }
    TIOParams p;
    // A paper width of 0 and no margin give the page the bitmap's size, so the rendering further
    // down can be compared pixel by pixel.
    p.PDF_PaperWidth = 0;
    p.PDF_PageMargin = 0;
    p.PDF_Compression = r.Compression;
    TIEPDFBuilder b;
    TIEDerorIrGlobalSettings& g = IEGetGlobalSettings();
    // The engine is a process-wide setting. It is put back right after the call, and since
    // EXPECT_NO_THROW catches an exception, that happens on failure too.
    const TIEImagingEngine engine = g.JPEGEngine();
    if (r.SystemJpeg) g.SetJPEGEngine(ieenWIC);
    // The system engine's coder reads its file back to put the EXIF data
    // in; the page's image data are a stream that cannot be read.
    EXPECT_NO_THROW(b.AddPageWithImage(bmp, p));
    g.SetJPEGEngine(engine);
    if (r.Format == ie1g && r.Compression == ioPDF_JPEG) {
      // The call changes the caller's parameters: a bilevel image asked for as JPEG is reported
      // back as G3FAX2D.
      EXPECT_EQ(p.PDF_Compression, ioPDF_G3FAX2D);
    }
    const std::string f = dir.file("x.pdf");
    // Written after other bytes: offsets count from "%PDF-".
    TMemoryStream s;
    // The four bytes are cut off again before the file is written. Offsets counted from the start
    // of the stream would then all be 4 too high, and qpdf would complain.
    s.WriteBuffer("junk", 4);
    b.SaveToStream(s, "", "", "", "", "", "", 0);
    lmrtest::WriteFileBytes(f, std::string(s.Memory() + 4, s.Memory() + s.Size()));
    const auto check = lmrtest::RunTool("qpdf", {"--check", f});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;

    // The stored image equals the source (exactly when lossless).
    lmrtest::RunToolOk("pdfimages", {"-png", f, dir.file("img")});
    lmrtest::RunToolOk("convert", {dir.file("img-000.png"), "-depth", "8", "ppm:" + dir.file("img.ppm")});
    int w = 0, h = 0;
    const std::vector<uint8_t> stored = doctest::Ppm(dir.file("img.ppm"), w, h);
    ASSERT_EQ(w, 37);
    ASSERT_EQ(h, 23);
    EXPECT_LE(doctest::MeanError(stored, Rgb(bmp, false)), r.Lossless ? 0.0 : 8.0);
    if (r.Alpha) {  // the soft mask is the alpha channel
      // The mask comes out as the second image of the file. Converted to PPM it has three equal
      // samples per pixel, so the loop reads each third byte, and only in the first row.
      lmrtest::RunToolOk("convert", {dir.file("img-001.png"), "-depth", "8", "ppm:" + dir.file("mask.ppm")});
      const std::vector<uint8_t> mask = doctest::Ppm(dir.file("mask.ppm"), w, h);
      ASSERT_EQ(mask.size(), (size_t)37 * 23 * 3);
      for (int x = 0; x < 37; ++x) EXPECT_EQ(mask[(size_t)x * 3], x * 255 / 36);
    }
    // Rendered on white, the page shows it (the renderers resample a little).
    lmrtest::RunToolOk("gs", {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ppmraw", "-r72",
                              "-sOutputFile=" + dir.file("gs.ppm"), f});
    // At 72 dpi one pixel is one point, so the 37 point page gives 37 columns. This comparison
    // uses the bitmap merged onto white, since the soft mask takes effect here.
    const std::vector<uint8_t> shown = doctest::Ppm(dir.file("gs.ppm"), w, h);
    ASSERT_EQ(w, 37);
    EXPECT_LE(doctest::MeanError(shown, Rgb(bmp, true)), r.Lossless ? 3.0 : 10.0);
  }
}

namespace {

// A field of /proc/self/status in kilobytes (-1 when absent).
int64_t StatusKb(const std::string& Field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(Field + ":", 0) == 0) return std::stoll(line.substr(Field.size() + 1));
  return -1;
}

// In a child process: a large picture saved as a PDF page with the coding;
// the growth of the peak resident memory over what it was with the picture
// in memory, in megabytes (-1 when the save failed, -2 when the peak
// cannot be reset here).
int64_t SaveGrowthMb(TIOPDFCompression Coding, const std::string& File) {
  // The child does all the work and sends one 8-byte number through the pipe, which holds that
  // much without a reader. The parent can therefore read first and collect the child afterwards.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // This value is sent if anything below throws.
    int64_t grown = -1;
    try {
      // The samples take 6000 * 4000 * 3 = 72,000,000 bytes, about 68.7 MB. They are filled before
      // the measurement starts, so they are part of the base.
      TIEBitmap b(6000, 4000, ie24RGB);
      // Noise: no coding makes it much smaller than the samples.
      uint32_t v = 1;
      for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width() * 3; ++x) b.GetScanLine(y)[x] = (uint8_t)((v = v * 1664525u + 1013904223u) >> 24);
      // On Linux, writing 5 here sets the peak back to the present resident size. The temporary
      // stream closes at the end of the statement, so the write is done before the values are
      // read.
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
      const int64_t base = StatusKb("VmRSS");
      // After a working reset the peak lies near the present size. More than 8192 kB above it
      // means the old peak is still there, and the growth would say nothing.
      if (StatusKb("VmHWM") > base + 8192) {
        grown = -2;
      } else {
        TIOParams p;
        p.PDF_PaperWidth = 0;
        p.PDF_Compression = Coding;
        TIEPDFBuilder builder;
        builder.AddPageWithImage(b, p);
        builder.SaveToFile(File, "", "", "", "", "", "", 0);
        grown = (StatusKb("VmHWM") - base) / 1024;
      }
    } catch (...) {
    }
    (void)!write(fds[1], &grown, sizeof grown);
    // Leaves without running exit handlers or static destructors, so the forked copy of the test
    // program does not go on or flush inherited buffers.
    _exit(0);
  }
  // The parent must close its own write end. Otherwise a child that dies before writing would
  // leave the read below waiting for ever instead of getting end of file.
  close(fds[1]);
  int64_t grown = -1;
  if (read(fds[0], &grown, sizeof grown) != (ssize_t)sizeof grown) grown = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return grown;
}

}  // namespace

// A large picture reaches the file as it is coded, row by row: the page
// costs little memory beyond the picture's own, whatever the coding.
TEST(PdfBuilder, LargeImagesAreCodedStraightToTheFile) {
  lmrtest::TempDir dir;
  for (TIOPDFCompression coding : {ioPDF_UNCOMPRESSED, ioPDF_LZW, ioPDF_JPEG}) {
    const std::string f = dir.file("big.pdf");
    const int64_t grown = SaveGrowthMb(coding, f);
    if (grown == -2) GTEST_SKIP() << "the peak resident memory cannot be reset on this system";
    // Must come before the upper bound, since a failed save gives -1 and would pass as less than
    // 64.
    ASSERT_GE(grown, 0) << "coding " << (int)coding << ": the save failed";
    // The picture is 69 MB: a copy of its samples or of its coded stream
    // in memory passes the bound.
    EXPECT_LT(grown, 64) << "coding " << (int)coding << " grew " << grown << " MB";
    const auto check = lmrtest::RunTool("qpdf", {"--check", f});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  }
}

TEST(PdfBuilder, InformationTextsAndErrors) {
  TIEPDFBuilder b;
  TIEBitmap bmp;
  Pattern(bmp, 4, 4, ie24RGB);
  // AddPageWithImage may change its parameters and needs an object it can bind to; the
  // dereferenced temporary is one and lives until the end of the statement.
  b.AddPageWithImage(bmp, *std::make_unique<TIOParams>());
  lmrtest::TempDir dir;
  const std::string f = dir.file("t.pdf");
  // UTF-8 text with characters that need escaping in a PDF string, an accented letter, the euro
  // sign and two Japanese characters, which no single-byte Western encoding holds.
  const std::string title = "(a)\\b caf\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC";
  // The date counts days, with the time as the fraction: day 45000 is 15 March 2023 and .5 is
  // noon.
  b.SaveToFile(f, title, "Me", "", "", "", "", 45000.5);
  const auto json = lmrtest::RunToolOk("qpdf", {"--json", f});
  // qpdf gives the decoded text, whatever the encoding chosen.
  EXPECT_NE(json.out.find("u:(a)\\\\b caf\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("D:20230315120000"), std::string::npos) << "date of 45000.5";
  EXPECT_NE(json.out.find("u:Me"), std::string::npos);
  EXPECT_EQ(json.out.find("/Subject"), std::string::npos) << "empty texts give no entries";

  TIEBitmap empty;
  TIEPDFBuilder e;
  TIOParams p;
  EXPECT_THROW(e.AddPageWithImage(empty, p), EIEException);
  EXPECT_THROW(e.AddImage(0, 0, 0, 0, bmp, 0, 1, ioPDF_LZW), EIEException) << "no page to draw on";
}

TEST(PdfBuilder, TextAndVectorDrawing) {
  struct FontRow {
    const char* Name;
    bool Bold, Italic;
    const char* Base;
  };
  // Known families map to the standard PDF fonts with their style suffix, an unknown one falls
  // back to Helvetica, and Symbol ignores bold and italic.
  const FontRow fonts[] = {{"Courier New", false, true, "Courier-Oblique"},
                           {"Times New Roman", true, false, "Times-Bold"},
                           {"Tahoma", false, false, "Helvetica"},
                           {"Symbol", true, true, "Symbol"},
                           {"Arial", true, true, "Helvetica-BoldOblique"}};
  for (const FontRow& f : fonts) {
    TIEPDFFont font;
    font.Name = f.Name;
    font.Bold = f.Bold;
    font.Italic = f.Italic;
    EXPECT_EQ(TIEPDFBuilder::BaseFontOf(font), f.Base) << f.Name;
  }

  TIEPDFBuilder b;
  b.AddPage(300, 200);
  b.AddText(10, 10, "caf\xC3\xA9 \xE2\x82\xAC 5", 12, "Times-Roman", 0, 0, 1, 0, 1, iepdfFillText, 1);
  // The expected origin of the turned text is x = 10 and y = 200 - 40 - 12 = 148: page height less
  // the distance from the top and the font size.
  b.AddText(10, 40, "zweite Zeile", 12, "Times-Roman", 90, 0, 1, 0, 1, iepdfFillText, 1);
  b.AddText(10, 70, "unbekannt", 12, "Arial", 0, 0, 1, 0, 1, iepdfFillText, 1);
  // Heights are given from the top and written from the bottom: 2, 40 and 10 become 198, 160 and
  // 190 on the 200 point page. The fill 0x0000FF is written as "1 0 0 rg", so red is the low byte
  // of a colour.
  b.AddLinePath(std::vector<TDPoint>{{1, 2}, {30, 40}, {50, 10}}, clNone, 2, 1, iepdfRoundCaps, true, 0x0000FF, 1);
  b.AddLinePath(std::vector<TDPoint>{}, 0, 1, 1, iepdfButtCaps, false, clNone, 1);
  EXPECT_TRUE(b.AddShape(100, 100, 150, 130, iesEllipse, 0, 0, 1, 1, false, clNone, 1));
  EXPECT_TRUE(b.AddShape(160, 100, 200, 130, iesRoundRect, 30, 0xFF0000, 1, 1, true, 0x00FF00, 0.5));
  // An unknown shape is refused through the return value, not by an exception.
  EXPECT_FALSE(b.AddShape(0, 0, 10, 10, (TIEShape)99, 0, 0, 1, 1, false, clNone, 1));
  lmrtest::TempDir dir;
  const std::string f = dir.file("d.pdf");
  const std::string pdf = Save(b);
  lmrtest::WriteFileBytes(f, pdf);
  const std::string c = FirstContent(pdf);

  // One font entry for two texts; an unknown name shows with Helvetica.
  size_t times = 0;
  for (size_t at = 0; (at = pdf.find("/BaseFont /Times-Roman", at)) != std::string::npos; ++at) ++times;
  EXPECT_EQ(times, 1u);
  EXPECT_NE(pdf.find("/F1 << /Type /Font\n/Subtype /Type1\n/BaseFont /Helvetica"), std::string::npos);
  EXPECT_NE(c.find("\n1. 0. 0. 1. 10 148 cm\n0.00 1.00 -1.00 0.00 0 0 cm"), std::string::npos);
  EXPECT_NE(c.find("\n1 1 1 RG\n/GSS0 gs\n2 w\n1 198 m 30 160 l 50 190 l \n1 J\n1 0 0 rg"), std::string::npos)
      << "no outline colour: the outline is transparent";
  EXPECT_NE(c.find("\n1 w\n0 J\nS\nQ"), std::string::npos) << "an empty path writes no path";
  // The ellipse starts at the middle of its left edge: x = 100 and y = 200 - (100 + 130) / 2 = 85.
  const size_t ellipse = c.find("\n100 85 m");
  ASSERT_NE(ellipse, std::string::npos);
  // Cut at the closing Q, so that the curves of the rounded rectangle drawn next are not counted.
  const std::string e = c.substr(ellipse, c.find("\nQ", ellipse) - ellipse);
  size_t curves = 0;
  for (size_t at = 0; (at = e.find(" c\n", at)) != std::string::npos; ++at) ++curves;
  EXPECT_EQ(curves, 4u);
  EXPECT_EQ(e.find(" J"), std::string::npos);

  const auto check = lmrtest::RunTool("qpdf", {"--check", f});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  const auto text = lmrtest::RunToolOk("pdftotext", {f, "-"});
  EXPECT_NE(text.out.find("caf\xC3\xA9 \xE2\x82\xAC 5"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("unbekannt"), std::string::npos);
}
