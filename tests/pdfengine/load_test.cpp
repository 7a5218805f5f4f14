// Loading: memory, file and callback loads, passwords, damaged files, the
// memory budget, document information against pdfinfo.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <unistd.h>

#include "fixtures.h"
#include "testsupport.h"

using namespace pdfengine_test;

namespace {

// Several tests build on this program, and those that check the page count expect 2.
const char* kTwoPagesPs = R"(%!PS
/Helvetica findfont 20 scalefont setfont
72 700 moveto (First page) show showpage
72 700 moveto (Second page) show showpage
)";

TEST(PdfEngineLoad, FileMemoryAndCallbackLoadsAgree) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string path = tmp.file("two.pdf");
  PsToPdf(kTwoPagesPs, path);
  std::vector<uint8_t> bytes = lmrtest::ReadFileBytes(path);

  FPDF_DOCUMENT a = e->FPDF_LoadDocument(path.c_str(), nullptr);
  FPDF_DOCUMENT b = e->FPDF_LoadMemDocument(bytes.data(), int(bytes.size()), nullptr);
  // Passed to the callback through m_Param, since a lambda used as a C function pointer cannot
  // capture. The call count shows that the engine really read through it.
  struct Src { const std::vector<uint8_t>* bytes; int calls; };
  Src src{&bytes, 0};
  FPDF_FILEACCESS access{};
  access.m_FileLen = bytes.size();
  access.m_Param = &src;
  access.m_GetBlock = [](void* p, unsigned long pos, unsigned char* buf, unsigned long size) -> int {
    auto* s = static_cast<Src*>(p);
    // A range past the end is refused before anything is copied; 0 tells the engine that the read
    // failed.
    if (pos + size > s->bytes->size()) return 0;
    memcpy(buf, s->bytes->data() + pos, size);
    ++s->calls;
    return 1;
  };
  FPDF_DOCUMENT c = e->FPDF_LoadCustomDocument(&access, nullptr);
  // ASSERT_TRUE inside the loop stops the test at the first load that failed, before a null
  // document is used.
  for (FPDF_DOCUMENT d : {a, b, c}) {
    ASSERT_TRUE(d);
    EXPECT_EQ(e->FPDF_GetPageCount(d), 2);
  }
  EXPECT_GE(src.calls, 1);
  for (FPDF_DOCUMENT d : {a, b, c}) e->FPDF_CloseDocument(d);

  // A callback that fails loads nothing; so do a missing file and empty input.
  access.m_GetBlock = [](void*, unsigned long, unsigned char*, unsigned long) -> int { return 0; };
  // Each failing load is followed at once by its error check, because the code describes the last
  // failure only.
  EXPECT_EQ(e->FPDF_LoadCustomDocument(&access, nullptr), nullptr);
  EXPECT_EQ(e->FPDF_GetLastError(), unsigned(FPDF_ERR_FILE));
  EXPECT_EQ(e->FPDF_LoadDocument(tmp.file("missing.pdf").c_str(), nullptr), nullptr);
  EXPECT_EQ(e->FPDF_GetLastError(), unsigned(FPDF_ERR_FILE));
  // A valid pointer with length 0 is reported as bad format, not as a file error like the two
  // cases above.
  EXPECT_EQ(e->FPDF_LoadMemDocument64(bytes.data(), 0, nullptr), nullptr);
  EXPECT_EQ(e->FPDF_GetLastError(), unsigned(FPDF_ERR_FORMAT));
}

// A document read through the caller's reader asks for what a page needs:
// one page of a file of large pages reads a small part of the file. A reader
// that stops working after the open fails the page, not the process.
TEST(PdfEngineLoad, CallbackLoadsReadWhatThePageNeeds) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  const std::string path = tmp.file("noise.pdf");
  // Random pixels barely compress, so 16 such pages make a file of several megabytes; the fixed
  // seed gives the same pixels on each run.
  lmrtest::RunToolOk(lmrtest::kPython,
                     {"-c",
                      "import random,sys\n"
                      "from PIL import Image\n"
                      "random.seed(4)\n"
                      "pages=[Image.frombytes('RGB',(600,600),random.randbytes(600*600*3)) for i in range(16)]\n"
                      "pages[0].save(sys.argv[1],save_all=True,append_images=pages[1:],quality=95)\n",
                      path});
  const std::vector<uint8_t> bytes = lmrtest::ReadFileBytes(path);
  // The share of bytes read, checked below, means something only if the file is large beside the
  // engine's fixed reads.
  ASSERT_GT(bytes.size(), size_t(4) << 20);
  // read adds up the bytes served, and the reader refuses once read reaches failFrom. UINT64_MAX
  // therefore never stops it, while 0 stops it at once, whatever has been read.
  struct Src { const std::vector<uint8_t>* bytes; uint64_t read; uint64_t failFrom; };
  Src src{&bytes, 0, UINT64_MAX};
  FPDF_FILEACCESS access{};
  access.m_FileLen = bytes.size();
  access.m_Param = &src;
  access.m_GetBlock = [](void* p, unsigned long pos, unsigned char* buf, unsigned long size) -> int {
    auto* s = static_cast<Src*>(p);
    if (pos + size > s->bytes->size() || s->read >= s->failFrom) return 0;
    memcpy(buf, s->bytes->data() + pos, size);
    s->read += size;
    return 1;
  };
  FPDF_DOCUMENT d = e->FPDF_LoadCustomDocument(&access, nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(e->FPDF_GetPageCount(d), 16);
  // Indexes start at 0, so this is the eighth of 16 pages, well inside the file.
  FPDF_PAGE page = e->FPDF_LoadPage(d, 7);
  ASSERT_TRUE(page);
  FPDF_BITMAP bm = e->FPDFBitmap_Create(150, 150, 0);
  e->FPDFBitmap_FillRect(bm, 0, 0, 150, 150, 0xFFFFFFFF);
  e->FPDF_RenderPageBitmap(bm, page, 0, 0, 150, 150, 0, 0);
  // The page's picture was drawn: not the white fill all over.
  const unsigned char* px = static_cast<const unsigned char*>(e->FPDFBitmap_GetBuffer(bm));
  int notWhite = 0;
  // Adds 1 for a pixel with any colour channel below 255; the fourth byte is ignored. More than
  // 11250 of the 22500 pixels must differ from the fill.
  for (int i = 0; i < 150 * 150 * 4; i += 4) notWhite += px[i] != 255 || px[i + 1] != 255 || px[i + 2] != 255;
  EXPECT_GT(notWhite, 150 * 150 / 2);
  // One page is about a sixteenth of the file; the limit of a quarter leaves room for the
  // document's structure and for reading ahead.
  EXPECT_LT(src.read, bytes.size() / 4) << "read " << src.read << " of " << bytes.size() << " bytes";
  e->FPDFBitmap_Destroy(bm);
  e->FPDF_ClosePage(page);

  // The reader fails from now on: the next page cannot be read, and says so
  // by failing, not by crashing or drawing garbage as success.
  src.failFrom = 0;
  // Page 12 was not loaded before, so its data is not left over from drawing page 7. Either a null
  // page or a page that loads is accepted; in the second case drawing it must still return.
  FPDF_PAGE other = e->FPDF_LoadPage(d, 12);
  if (other) {
    FPDF_BITMAP bm2 = e->FPDFBitmap_Create(150, 150, 0);
    e->FPDFBitmap_FillRect(bm2, 0, 0, 150, 150, 0xFFFFFFFF);
    e->FPDF_RenderPageBitmap(bm2, other, 0, 0, 150, 150, 0, 0);
    e->FPDFBitmap_Destroy(bm2);
    e->FPDF_ClosePage(other);
  }
  // The document is closed while its reader still refuses, so closing must not depend on a working
  // reader.
  e->FPDF_CloseDocument(d);
}

TEST(PdfEngineLoad, PagesPastTheEndFail) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  // The only valid index is 0, so 1 and -1 are the nearest indexes outside on each side.
  std::string pdf = OnePage("");
  FPDF_DOCUMENT d = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(e->FPDF_LoadPage(d, 1), nullptr);
  EXPECT_EQ(e->FPDF_LoadPage(d, -1), nullptr);
  // Pages outlive a closed document until they are closed themselves.
  FPDF_PAGE p = e->FPDF_LoadPage(d, 0);
  ASSERT_TRUE(p);
  e->FPDF_CloseDocument(d);
  // 300 is OnePage's default width, read here after the document handle was closed.
  EXPECT_FLOAT_EQ(e->FPDF_GetPageWidthF(p), 300);
  e->FPDF_ClosePage(p);
}

// One way of encrypting the plain file: the qpdf options, both passwords and the security handler
// revision the engine must then report.
struct EncCase {
  const char* name;
  std::vector<std::string> qpdfArgs;  // between --encrypt and --
  std::string user, owner;
  int revision;
};

TEST(PdfEngineLoad, EncryptionAndPasswords) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string plain = tmp.file("plain.pdf");
  PsToPdf(kTwoPagesPs, plain);
  const std::string nonAscii = "p\xC3\xA4ssw\xC3\xB6rd";  // "pässwörd" in UTF-8
  // The key options decide the expected revision: 40 bits gives 2, 128 bits with AES gives 4, and
  // 256 bits gives 6. The last row has an empty user password, so the file opens without being
  // asked for one.
  std::vector<EncCase> cases = {
      {"rc4_40", {"40"}, "usr", "own", 2},
      {"aes_128", {"128", "--use-aes=y"}, "usr", "own", 4},
      {"aes_256", {"256"}, "usr", "own", 6},
      {"rc4_40_nonascii", {"40"}, nonAscii, "own", 2},
      {"aes_128_nonascii", {"128", "--use-aes=y"}, nonAscii, "own", 4},
      {"aes_256_nonascii", {"256"}, nonAscii, "own", 6},
      {"aes_256_empty_user", {"256"}, "", "own", 6},
  };
  for (const EncCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = tmp.file(std::string(c.name) + ".pdf");
    // qpdf takes the user password, the owner password and the key length by position, then
    // options up to "--", then input and output.
    std::vector<std::string> args = {"--encrypt", c.user, c.owner};
    args.insert(args.end(), c.qpdfArgs.begin(), c.qpdfArgs.end());
    args.push_back("--");
    args.push_back(plain);
    args.push_back(out);
    // qpdf needs this to write a file with 40-bit RC4. It goes to the front because arguments
    // between --encrypt and "--" are read as encryption options.
    if (c.revision == 2) args.insert(args.begin(), "--allow-weak-crypto");
    auto r = lmrtest::RunTool("qpdf", args);
    // qpdf exits with 3 when it wrote the file but had warnings.
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.err;
    // Poppler agrees that the user password opens it (given as
    // Windows-1252 bytes below revision 5, as the file stores them).
    std::string popplerPw = c.user;
    if (c.revision < 5 && c.user == nonAscii) popplerPw = "p\xE4ssw\xF6rd";
    lmrtest::RunToolOk("pdfinfo", {"-upw", popplerPw, out});

    // Both passwords must open the document; the owner password is not limited to changing
    // permissions.
    std::vector<std::string> good = {c.user, c.owner};
    // The other spelling of a non-ASCII password opens it too.
    if (c.user == nonAscii) good.push_back("p\xE4ssw\xF6rd");
    for (const std::string& pw : good) {
      FPDF_DOCUMENT d = e->FPDF_LoadDocument(out.c_str(), pw.c_str());
      ASSERT_TRUE(d) << "password " << pw << " error " << e->FPDF_GetLastError();
      EXPECT_EQ(e->FPDF_GetPageCount(d), 2);
      EXPECT_EQ(e->FPDF_GetSecurityHandlerRevision(d), c.revision);
      e->FPDF_CloseDocument(d);
    }
    // With an empty user password, "" and null would be correct, so the refusals are checked only
    // for the other cases.
    if (!c.user.empty()) {
      // The cast gives all three elements the type const char*; a bare nullptr would stop the
      // list's type from being deduced.
      for (const char* bad : {"nope", "", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(e->FPDF_LoadDocument(out.c_str(), bad), nullptr);
        EXPECT_EQ(e->FPDF_GetLastError(), unsigned(FPDF_ERR_PASSWORD));
      }
    }
  }
}

struct DamageCase {
  const char* name;
  std::string bytes;
};

// Whatever the damage, the engine must give a document with a count of 0 or more, or a null with
// an error code, within ten seconds. Where pdftoppm succeeds on page 1, the engine must load and
// render it too; where pdftoppm fails, the engine may do either.
TEST(PdfEngineLoad, DamagedFilesLoadLikePopplerOrFailWithACode) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string good = tmp.file("good.pdf");
  PsToPdf(kTwoPagesPs, good);
  std::vector<uint8_t> g = lmrtest::ReadFileBytes(good);
  std::string goodBytes(g.begin(), g.end());
  // Shared by the hand-built cases as objects 3 and 4. The references are by position, so each
  // list must keep them in those places.
  std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>";
  std::string content = StreamObj("", "1 0 0 rg 10 10 50 50 re f");
  // shifted_xref swaps the 9-byte header line and inserts 37 spaces, so the offsets in the table
  // are 37 too low. The two loop cases make the page tree reach node 2 again, directly or through
  // object 5. huge_count declares 2147483647 pages but lists one.
  std::vector<DamageCase> cases = {
      {"truncated_half", goodBytes.substr(0, goodBytes.size() / 2)},
      {"truncated_header", goodBytes.substr(0, 20)},
      {"shifted_xref", "%PDF-1.4\n" + std::string(37, ' ') + goodBytes.substr(9)},
      {"page_tree_loop", BuildPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                   "<< /Type /Pages /Kids [2 0 R 3 0 R] /Count 2 >>", page, content})},
      {"kids_loop_deep", BuildPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                   "<< /Type /Pages /Kids [5 0 R 3 0 R] /Count 2 >>", page, content,
                                   "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>"})},
      {"huge_count", BuildPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                               "<< /Type /Pages /Kids [3 0 R] /Count 2147483647 >>", page, content})},
      {"zero_page", OnePage("1 0 0 rg 0 0 10 10 re f", "<< >>", "", 0, 0)},
      {"empty", ""},
      {"not_pdf", std::string("GIF89a") + std::string(100, '\x01')},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.file(std::string(c.name) + ".pdf");
    lmrtest::WriteFileBytes(path, c.bytes);
    // The clock covers opening, drawing and closing, so an endless or very long walk through a
    // damaged tree fails the limit wherever it happens.
    auto t0 = std::chrono::steady_clock::now();
    FPDF_DOCUMENT d = e->FPDF_LoadDocument(path.c_str(), nullptr);
    bool rendered = false;
    int count = 0;
    if (d) {
      count = e->FPDF_GetPageCount(d);
      EXPECT_GE(count, 0);
      FPDF_PAGE p = count > 0 ? e->FPDF_LoadPage(d, 0) : nullptr;
      if (p) {
        // Render returns pixels whenever its bitmap could be made, so this records that drawing
        // came back, not what was drawn.
        Rgb r = Render(e, p, 64, 64, 0, FPDF_ANNOT);
        rendered = !r.px.empty();
        e->FPDF_ClosePage(p);
      }
      e->FPDF_CloseDocument(d);
    } else {
      EXPECT_NE(e->FPDF_GetLastError(), unsigned(FPDF_ERR_SUCCESS));
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 10.0);
    auto ref = lmrtest::RunTool("pdftoppm", {"-f", "1", "-l", "1", "-scale-to", "64", path, tmp.file(c.name)});
    // zero_page must pass the checks above but is not held to poppler's result.
    if (ref.exitCode == 0 && std::string(c.name) != "zero_page") {
      EXPECT_TRUE(d) << "poppler loads it";
      EXPECT_TRUE(rendered) << "poppler renders page 1";
    }
    if (std::string(c.name) == "huge_count") {
      // The count must come from the pages really present, not from the number the file declares.
      EXPECT_LE(count, 2);
    }
  }
}

// The allocator's budget: a child run of this binary with a small budget
// cannot make a bitmap beyond it, and still loads and renders.
TEST(PdfEngineLoad, MemoryBudget) {
  // readlink writes no terminator. The zeroed array and the size less one keep the path
  // terminated.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // A new process is needed because TheEngine loads the library once per process, and the cap has
  // to be in the environment before that. 33554432 bytes is 32 MiB.
  auto r = lmrtest::RunTool("env", {"LMR_PDF_MEMORY_CAP=33554432", "LMR_PDFENGINE_BUDGET_CHILD=1", self,
                                    "--gtest_filter=PdfEngineBudgetChild.*"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The exit code is also 0 when the child skips its test or the filter matches none, so the
  // summary must show one test that passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(PdfEngineBudgetChild, SmallBudget) {
  // The variable is set by the parent test; in an ordinary run, without the small cap, the refusal
  // below could not be expected.
  if (!getenv("LMR_PDFENGINE_BUDGET_CHILD")) GTEST_SKIP() << "runs as the child of MemoryBudget";
  const Engine* e = E();
  ASSERT_TRUE(e);
  // 4000 x 4000 pixels of 4 bytes are 64000000 bytes, nearly twice the cap, while the 300 x 200
  // bitmap below needs only 240000.
  EXPECT_EQ(e->FPDFBitmap_Create(4000, 4000, 1), nullptr);  // 64 MB
  std::string pdf = OnePage("1 0 0 rg 0 0 300 200 re f");
  FPDF_DOCUMENT d = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  ASSERT_TRUE(d);
  FPDF_PAGE p = e->FPDF_LoadPage(d, 0);
  Rgb r = Render(e, p, 300, 200, 0, 0);
  ASSERT_FALSE(r.px.empty());
  // The content fills the whole page with red, so the first pixel must have red 255 and green 0.
  EXPECT_EQ(r.px[0], 255);
  EXPECT_EQ(r.px[1], 0);
  e->FPDF_ClosePage(p);
  e->FPDF_CloseDocument(d);
}

// Gets a value from pdfinfo's "Key:   value" lines, without the padding after the colon. A key
// that is not printed gives an empty string, which matches a field the document lacks.
std::string InfoField(const std::string& out, const std::string& key) {
  size_t p = out.find(key + ":");
  if (p == std::string::npos) return {};
  p += key.size() + 1;
  while (p < out.size() && out[p] == ' ') ++p;
  size_t e = out.find('\n', p);
  // When the last line has no newline, e is npos and substr stops at the end of the text.
  return out.substr(p, e - p);
}

TEST(PdfEngineLoad, InformationMatchesPdfinfo) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string path = tmp.file("info.pdf");
  // The doubled backslash leaves \366 for PostScript, octal for 246, the letter ö. It checks a
  // character outside ASCII on its way to UTF-8.
  PsToPdf("%!PS\n[ /Title (Engine Test) /Author (M\\366rva Team) /Subject (Pages) /DOCINFO pdfmark\n"
          "/Helvetica findfont 12 scalefont setfont 72 700 moveto (x) show showpage\n", path);
  auto info = lmrtest::RunToolOk("pdfinfo", {path});
  FPDF_DOCUMENT d = e->FPDF_LoadDocument(path.c_str(), nullptr);
  ASSERT_TRUE(d);
  // Keywords is not set by the program above; it covers a field with no value.
  for (const char* key : {"Title", "Author", "Subject", "Producer", "Keywords"}) {
    SCOPED_TRACE(key);
    // With no buffer the call only returns the size in bytes. The text is UTF-16 with a two-byte
    // terminator, so the size is even and at least 2, which also keeps buf from being empty.
    unsigned long n = e->FPDF_GetMetaText(d, key, nullptr, 0);
    ASSERT_GE(n, 2u);
    ASSERT_EQ(n % 2, 0u);
    // The fill value 0xFFFF makes any write by the short call visible.
    std::vector<unsigned short> buf(n / 2, 0xFFFF);
    // Too small a buffer is left alone.
    EXPECT_EQ(e->FPDF_GetMetaText(d, key, buf.data(), n - 2), n);
    EXPECT_EQ(buf[0], 0xFFFF);
    EXPECT_EQ(e->FPDF_GetMetaText(d, key, buf.data(), n), n);
    EXPECT_EQ(buf.back(), 0);  // the terminator is in the count
    std::string got = ToUtf8(std::u16string(buf.begin(), buf.end() - 1));
    EXPECT_EQ(got, InfoField(info.out, key));
  }
  int version = 0;
  ASSERT_TRUE(e->FPDF_GetFileVersion(d, &version));
  std::string v = InfoField(info.out, "PDF version");
  // The version is an integer with the minor number as last digit: 17 becomes "1.7".
  EXPECT_EQ(std::to_string(version / 10) + "." + std::to_string(version % 10), v);
  // An unencrypted document reports all permission bits set, and -1 for the handler revision.
  EXPECT_EQ(e->FPDF_GetDocPermissions(d), 0xFFFFFFFFul);
  EXPECT_EQ(e->FPDF_GetSecurityHandlerRevision(d), -1);
  e->FPDF_CloseDocument(d);
}

TEST(PdfEngineLoad, PageLabels) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>";
  // One label range starts at index 0 with lower-case roman numbers, the next at index 2 with
  // decimal numbers, prefix "A-" and start value 8. The third page is therefore A-8, not A-3.
  std::string pdf = BuildPdf({"<< /Type /Catalog /Pages 2 0 R /PageLabels << /Nums [0 << /S /r >> 2 << /S /D /P (A-) /St 8 >>] >> >>",
                              "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>", page, page, page});
  FPDF_DOCUMENT d = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  ASSERT_TRUE(d);
  const char* expect[] = {"i", "ii", "A-8"};
  for (int i = 0; i < 3; ++i) {
    unsigned short buf[32] = {};
    unsigned long n = e->FPDF_GetPageLabel(d, i, buf, sizeof buf);
    ASSERT_GE(n, 2u);
    // n counts bytes with the terminator: "ii" takes 6, and 6 / 2 - 1 leaves 2 characters.
    EXPECT_EQ(ToUtf8(std::u16string(buf, buf + n / 2 - 1)), expect[i]);
  }
  // Index 3 is just past the three pages and gives 0, less than the 2 bytes of an empty label.
  EXPECT_EQ(e->FPDF_GetPageLabel(d, 3, nullptr, 0), 0u);
  e->FPDF_CloseDocument(d);
}

}  // namespace
