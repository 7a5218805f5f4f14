// Hostile and damaged files: library messages kept off the terminal and
// handed to the caller, deep and broken page trees, damaged copies of a
// document against poppler, broken cross-reference data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>

#include "fixtures.h"
#include "testsupport.h"

using namespace pdfengine_test;

namespace {

// What F wrote to the process's stdout and stderr (both sent into a pipe
// while it runs).
std::string TerminalOutput(const std::function<void()>& f) {
  fflush(stdout);
  fflush(stderr);
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  int out = dup(1), err = dup(2);
  dup2(fds[1], 1);
  dup2(fds[1], 2);
  close(fds[1]);
  f();
  fflush(stdout);
  fflush(stderr);
  dup2(out, 1);
  dup2(err, 2);
  close(out);
  close(err);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(fds[0]);
  return text;
}

// The engine's messages on this thread since the last take.
std::string TakeMessages(const Engine* e) {
  unsigned long n = e->DUDA_TakeMessages(nullptr, 0);
  if (n == 0) return {};
  std::string text(n, '\0');
  EXPECT_EQ(e->DUDA_TakeMessages(text.data(), n), n);
  text.resize(n - 1);
  return text;
}

// The limits record's defaults, as the program hands them down.
DUDA_LIMITS Defaults() { return {1, int64_t(4) << 30, 1 << 20, 16 << 20, 4, 260, 5000, 1100, 9000, 2000}; }

// The engine's page against poppler's at the engine's page size in points.
Diff AgainstPoppler(const Engine* e, FPDF_PAGE page, const std::string& pdf, int index) {
  int w = int(e->FPDF_GetPageWidthF(page) + 0.5f), h = int(e->FPDF_GetPageHeightF(page) + 0.5f);
  return Compare(Render(e, page, w, h, 0, 0), Poppler(pdf, index + 1, w, h));
}

// ---------------------------------------------------------------------------
// Messages

// A JPEG with six junk bytes before its quantisation table: libjpeg decodes
// it with the warning "Corrupt JPEG data: 6 extraneous bytes before marker
// 0xdb", which it prints to stderr unless its error manager is told
// otherwise.
std::string JunkJpegPdf(lmrtest::TempDir& tmp) {
  std::string ppm = "P6\n64 48\n255\n";
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) ppm += {char(x * 4), char(y * 5), char(200)};
  lmrtest::WriteFileBytes(tmp.file("in.ppm"), ppm);
  lmrtest::RunToolOk("cjpeg", {"-outfile", tmp.file("good.jpg"), tmp.file("in.ppm")});
  std::vector<uint8_t> jpg = lmrtest::ReadFileBytes(tmp.file("good.jpg"));
  for (size_t i = 2; i + 1 < jpg.size(); ++i) {
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xDB) {
      jpg.insert(jpg.begin() + long(i), 6, 0x00);
      break;
    }
  }
  lmrtest::WriteFileBytes(tmp.file("junk.jpg"), jpg);
  auto djpeg = lmrtest::RunTool("djpeg", {"-outfile", tmp.file("junk.ppm"), tmp.file("junk.jpg")});
  EXPECT_NE(djpeg.err.find("Corrupt JPEG data: 6 extraneous bytes before marker 0xdb"), std::string::npos)
      << djpeg.err;
  std::string pdf = tmp.file("junk.pdf");
  lmrtest::RunToolOk("img2pdf", {tmp.file("junk.jpg"), "-o", pdf});
  return pdf;
}

TEST(PdfEngineMessages, DecoderWarningsReachTheCallerNotTheTerminal) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string pdf = JunkJpegPdf(tmp);
  TakeMessages(e);
  Diff d;
  int count = -1;
  std::string terminal = TerminalOutput([&] {
    FPDF_DOCUMENT doc = e->FPDF_LoadDocument(pdf.c_str(), nullptr);
    if (!doc) return;
    count = e->FPDF_GetPageCount(doc);
    FPDF_PAGE page = e->FPDF_LoadPage(doc, 0);
    if (page) {
      Rgb got = Render(e, page, 64, 48, 0, 0);
      Rgb ref = Poppler(pdf, 1, 64, 48);
      d = Compare(got, ref);
      e->FPDF_ClosePage(page);
    }
    e->FPDF_CloseDocument(doc);
  });
  EXPECT_EQ(terminal, "");
  EXPECT_EQ(count, 1);
  EXPECT_LE(d.mean, 4.0);  // the picture is there, as poppler draws it
  std::string messages = TakeMessages(e);
  EXPECT_NE(messages.find("Corrupt JPEG data: 6 extraneous bytes before marker 0xdb"), std::string::npos)
      << messages;
  EXPECT_EQ(TakeMessages(e), "");  // taken once

  // A buffer too small is left alone and the messages stay.
  FPDF_DOCUMENT doc = e->FPDF_LoadMemDocument64("%PDF-1.4 junk", 13, nullptr);
  EXPECT_EQ(doc, nullptr);
  unsigned long need = e->DUDA_TakeMessages(nullptr, 0);
  ASSERT_GT(need, 1u);
  std::string small(need - 1, 'x');
  EXPECT_EQ(e->DUDA_TakeMessages(small.data(), need - 1), need);
  EXPECT_EQ(small, std::string(need - 1, 'x'));
  EXPECT_NE(TakeMessages(e), "");
}

// Names and strings of a damaged file are bytes, not text: the messages that
// quote them escape what is not UTF-8 ("unknown colorspace: Devi\xe3eRGB"),
// and keep what is.
TEST(PdfEngineMessages, FileBytesInMessagesAreEscaped) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  const std::string pdf = BuildPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                    "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 50 50] >>",
                                    "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
                                    StreamObj("", "/Devi\xe3" "eRGB cs 0 0 1 sc 0 0 10 10 re f "
                                                  "/Gr\xc3\xbcn cs 0 0 1 sc 0 0 10 10 re f")});
  TakeMessages(e);
  FPDF_DOCUMENT doc = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  ASSERT_NE(doc, nullptr);
  FPDF_PAGE page = e->FPDF_LoadPage(doc, 0);
  ASSERT_NE(page, nullptr);
  Render(e, page, 50, 50, 0, 0);
  e->FPDF_ClosePage(page);
  e->FPDF_CloseDocument(doc);
  const std::string messages = TakeMessages(e);
  EXPECT_NE(messages.find("Devi\\xe3eRGB"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Gr\xc3\xbcn"), std::string::npos) << messages;  // UTF-8 stays as it is
  EXPECT_EQ(messages.find('\xe3'), std::string::npos) << messages;
}

// ---------------------------------------------------------------------------
// Page trees

// A valid tree Depth levels deep: node k holds page k and node k + 1; the
// root gives the media box, the middle node a quarter turn its pages below
// inherit. Loop: the deepest node lists the root among its kids as well.
std::string DeepTree(int depth, bool loop) {
  auto node = [](int k) { return 2 + k; };
  auto page = [depth](int k) { return 2 + depth + k; };
  auto content = [depth](int k) { return 2 + 2 * depth + k; };
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>"};
  for (int k = 0; k < depth; ++k) {
    std::string kids = std::to_string(page(k)) + " 0 R";
    if (k + 1 < depth) kids += " " + std::to_string(node(k + 1)) + " 0 R";
    if (loop && k + 1 == depth) kids += " 2 0 R";
    std::string extra = k == 0 ? " /MediaBox [0 0 200 100]" : " /Parent " + std::to_string(node(k - 1)) + " 0 R";
    if (k == depth / 2) extra += " /Rotate 90";
    objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(depth - k) + extra + " >>");
  }
  for (int k = 0; k < depth; ++k)
    objs.push_back("<< /Type /Page /Parent " + std::to_string(node(k)) + " 0 R /Contents " +
                   std::to_string(content(k)) + " 0 R >>");
  for (int k = 0; k < depth; ++k)
    objs.push_back(StreamObj("", "0 0 1 rg " + std::to_string(4 + k * 180 / depth) + " 10 12 80 re f"));
  return BuildPdf(objs);
}

struct TreeCase {
  const char* name;
  int depth;
  bool loop;
};

TEST(PdfEnginePageTree, DeepTreesOpenEveryPageLikePoppler) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  // 70 levels: valid, and once dropped as too deep; 150: deeper than MuPDF's
  // own page lookup goes; a loop at the bottom makes the tree damaged, and
  // its rebuild must keep what the pages inherit.
  const TreeCase cases[] = {{"deep70", 70, false}, {"deep150", 150, false}, {"deep70_loop", 70, true}};
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.file(std::string(c.name) + ".pdf");
    lmrtest::WriteFileBytes(path, DeepTree(c.depth, c.loop));
    if (!c.loop) lmrtest::RunToolOk("qpdf", {"--check", path});
    auto info = lmrtest::RunToolOk("pdfinfo", {path});
    ASSERT_NE(info.out.find("Pages:           " + std::to_string(c.depth)), std::string::npos) << info.out;
    FPDF_DOCUMENT doc = e->FPDF_LoadDocument(path.c_str(), nullptr);
    ASSERT_TRUE(doc);
    ASSERT_EQ(e->FPDF_GetPageCount(doc), c.depth);
    for (int i : {0, c.depth / 2 - 1, c.depth / 2, c.depth - 1}) {
      SCOPED_TRACE(i);
      FPDF_PAGE page = e->FPDF_LoadPage(doc, i);
      ASSERT_TRUE(page);
      EXPECT_EQ(e->FPDFPage_GetRotation(page), i >= c.depth / 2 ? 1 : 0);
      Diff d = AgainstPoppler(e, page, path, i);
      EXPECT_LE(d.mean, 2.0);
      EXPECT_LT(d.farShare, 0.01);
      e->FPDF_ClosePage(page);
    }
    // A valid tree is a valid file.
    EXPECT_EQ(e->FPDF_DocumentHasValidCrossReferenceTable(doc), 1);
    e->FPDF_CloseDocument(doc);
  }
}

TEST(PdfEnginePageTree, TheObjectBudgetBoundsTheWalk) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  std::string pdf = DeepTree(70, false);
  TakeMessages(e);
  DUDA_LIMITS limits = Defaults();
  limits.maxObjects = 41;
  e->DUDA_SetLimits(&limits);
  FPDF_DOCUMENT doc = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  limits = Defaults();
  e->DUDA_SetLimits(&limits);
  ASSERT_TRUE(doc);
  // Each level costs two nodes (its page and the next level).
  EXPECT_EQ(e->FPDF_GetPageCount(doc), 21);
  EXPECT_NE(TakeMessages(e).find("more than 41 nodes"), std::string::npos);
  e->FPDF_CloseDocument(doc);
}

// ---------------------------------------------------------------------------
// Damaged copies

const char* kFivePagesPs = R"(%!PS
/Helvetica findfont 24 scalefont setfont
1 1 5 { /n exch def
  0.2 n 0.15 mul 0.5 setrgbcolor 50 50 200 300 rectfill
  0 setgray 72 700 moveto (Page ) show n 3 string cvs show
  showpage } for
)";

// Bytes with 20 bytes set to random values (positions and values from the
// seed; the generator's output is fixed by the standard).
std::string Damaged(const std::string& bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out = bytes;
  for (int i = 0; i < 20; ++i) {
    size_t pos = rng() % out.size();
    out[pos] = char(rng() & 0xFF);
  }
  return out;
}

// The writer's dates, document IDs and UUIDs change with every run: their
// digits are set to 0 (same length), so that the damage at fixed positions
// meets the same bytes on every run. In a shape, '#' stands for a decimal
// digit, '%' for a hex digit and '*' for a hex digit or '-'.
std::string FixedRunBytes(std::string s) {
  const std::string kShapes[] = {
      "D:##############",
      "####-##-##T##:##:##",
      "uuid:************************************",
      "<%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%>",
  };
  auto fits = [](char c, char shape) {
    const bool hex = std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (shape == '#') return std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (shape == '%') return hex;
    if (shape == '*') return hex || c == '-';
    return c == shape;
  };
  for (const std::string& shape : kShapes) {
    for (size_t at = 0; at + shape.size() <= s.size(); ++at) {
      size_t i = 0;
      while (i < shape.size() && fits(s[at + i], shape[i])) ++i;
      if (i < shape.size()) continue;
      for (i = 0; i < shape.size(); ++i)
        if (shape[i] == '#' || shape[i] == '%' || (shape[i] == '*' && s[at + i] != '-')) s[at + i] = '0';
      at += shape.size() - 1;
    }
  }
  return s;
}

// Poppler's page sizes in points (pdfinfo), empty when it cannot open the
// file.
std::vector<std::pair<double, double>> PopplerPageSizes(const std::string& path) {
  std::vector<std::pair<double, double>> sizes;
  auto info = lmrtest::RunTool("pdfinfo", {"-f", "1", "-l", "100", path});
  if (info.exitCode != 0) return sizes;
  std::istringstream in(info.out);
  std::string line;
  while (std::getline(in, line)) {
    double w = 0, h = 0;
    int n = 0;
    if (sscanf(line.c_str(), "Page %d size: %lf x %lf", &n, &w, &h) == 3) sizes.emplace_back(w, h);
  }
  return sizes;
}

TEST(PdfEngineRepair, DamagedCopiesOpenLikePoppler) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string good = tmp.file("five.pdf");
  PsToPdf(kFivePagesPs, good);
  std::vector<uint8_t> g = lmrtest::ReadFileBytes(good);
  const std::string goodBytes = FixedRunBytes(std::string(g.begin(), g.end()));
  const auto goodSizes = PopplerPageSizes(good);
  // Ten damaged copies that poppler renders page by page. Before the
  // salvage, seven of them lost pages here or did not open: a dictionary
  // with a damaged key ended MuPDF's repair, or dropped the page it was;
  // damaged object headers, "<<" and /Kids entries lost the rest.
  const unsigned seeds[] = {7, 8, 15, 23, 24, 25, 38, 40, 66, 67};
  int allPages = 0;
  for (unsigned seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string path = tmp.file("damaged" + std::to_string(seed) + ".pdf");
    lmrtest::WriteFileBytes(path, Damaged(goodBytes, seed));
    auto t0 = std::chrono::steady_clock::now();
    FPDF_DOCUMENT doc = e->FPDF_LoadDocument(path.c_str(), nullptr);
    ASSERT_TRUE(doc);
    int count = e->FPDF_GetPageCount(doc);
    auto sizes = PopplerPageSizes(path);
    int popplerPages = int(sizes.size()), drawn = 0;
    for (int i = 0; i < popplerPages; ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      // A quarter of the page in each direction. Poppler draws a page it
      // cannot find as a single pixel: those are not compared.
      int w = int(sizes[size_t(i)].first / 4 + 0.5), h = int(sizes[size_t(i)].second / 4 + 0.5);
      Rgb ref = Poppler(path, i + 1, w, h);
      if (ref.w != w || ref.h != h) continue;
      ++drawn;
      FPDF_PAGE page = i < count ? e->FPDF_LoadPage(doc, i) : nullptr;
      ASSERT_TRUE(page);
      // A key whose '/' was damaged ("\xD5Type/Page/MediaBox [...]"):
      // poppler drops it and pairs the keys after it anew, losing the page's
      // box; the engine reads it as the key it was and keeps the undamaged
      // document's box. Either is taken, and the picture is compared with
      // poppler's of the page in that box.
      std::pair<double, double> size = sizes[size_t(i)];
      if (std::abs(e->FPDF_GetPageWidthF(page) - size.first) > 1 && goodSizes.size() == 5) {
        size = goodSizes[size_t(i)];
        w = int(size.first / 4 + 0.5), h = int(size.second / 4 + 0.5);
        ref = Poppler(good, i + 1, w, h);
      }
      EXPECT_NEAR(e->FPDF_GetPageWidthF(page), size.first, 1);
      EXPECT_NEAR(e->FPDF_GetPageHeightF(page), size.second, 1);
      // Damaged content streams stop at different places in the two
      // decoders: the tolerance is loose.
      Diff d = Compare(Render(e, page, w, h, 0, 0), ref);
      EXPECT_LE(d.mean, 48.0);
      e->FPDF_ClosePage(page);
    }
    if (drawn == popplerPages) {
      EXPECT_EQ(count, popplerPages);
      allPages += count == 5;
    }
    e->FPDF_CloseDocument(doc);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0);
  }
  EXPECT_GE(allPages, 8);
}

}  // namespace

namespace {

// A file found by testing, or made here: the pages the engine must give,
// what it must say, and the size of one page in points (page -1: none).
struct FoundCase {
  const char* name;
  std::string path;
  int pages;
  const char* said;
  int page;
  double w, h;
};

}  // namespace

TEST(PdfEngineRepair, FoundFilesGiveThePagesThereAreOrSayWhatWasLost) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  // Two pages of the three the root counts; the third kid names an object
  // the file does not have.
  const std::string lost = tmp.file("lost.pdf");
  lmrtest::WriteFileBytes(lost, BuildPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                          "<< /Type /Pages /Kids [3 0 R 4 0 R 9 0 R] /Count 3 >>",
                                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>",
                                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>"}));
  const FoundCase cases[] = {
      // 20 damaged bytes, among them the '/' of the fourth page's /Type key
      // ("<<1Type/Page/MediaBox ...") and its /Kids entry ("1v 0 R"):
      // poppler counts 5 pages, and the fourth keeps its A4 box.
      {"fourth page's key and kid damaged", lmrtest::FixturePath("pdfengine/pdf-damaged-5-pages-4-shown.pdf"), 5,
       "its objects were read one by one and 5 pages were found", 3, 595, 842},
      {"a kid that is missing", lost, 2, "the page tree counts 3 pages, so 1 is lost", 1, 300, 200},
      // "5988888 0 obj" in 8 KB: MuPDF's repair made a table for that many
      // objects (240 MB, seconds under the sanitizers) before it looked at one.
      {"object number far beyond the file's size",
       lmrtest::SourceDir() + "/fuzz/regressions/pdfengine/pdf-xref-repair-of-500MB-from-8KB.pdf", 0,
       "object number 5988888 is beyond what a file of 8181 bytes holds (at most 73717)", -1, 0, 0},
      // A cross-reference stream whose /Size and /Index declare 8 million
      // objects: MuPDF made their table (350 MB) before it read the stream.
      // The file is repaired from its objects instead.
      {"cross-reference stream declaring 8 million objects",
       lmrtest::SourceDir() + "/fuzz/regressions/pdfengine/xref-stream-declares-8M-objects-in-536-bytes.pdf", 1,
       "the cross-reference stream declares 8000000 objects, more than a file of 536 bytes holds", 0, 300, 200},
  };
  for (const FoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    TakeMessages(e);
    auto t0 = std::chrono::steady_clock::now();
    FPDF_DOCUMENT doc = e->FPDF_LoadDocument(c.path.c_str(), nullptr);
    const std::string said = TakeMessages(e);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    ASSERT_TRUE(doc);
    EXPECT_EQ(e->FPDF_GetPageCount(doc), c.pages);
    if (c.page < 0) {
      e->FPDF_CloseDocument(doc);
      continue;
    }
    FPDF_PAGE page = e->FPDF_LoadPage(doc, c.page);
    ASSERT_TRUE(page);
    EXPECT_NEAR(e->FPDF_GetPageWidthF(page), c.w, 1);
    EXPECT_NEAR(e->FPDF_GetPageHeightF(page), c.h, 1);
    e->FPDF_ClosePage(page);
    e->FPDF_CloseDocument(doc);
  }
}
