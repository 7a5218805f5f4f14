// Text, search, web links, page editing, saving, attachments and forms,
// checked against pdftotext and qpdf.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "testsupport.h"

using namespace pdfengine_test;

namespace {

// The tests below depend on this text in detail: character indexes and the 20-unit line spacing,
// the five spellings around "apple", and the three links. Changing a line means changing the
// expected values too.
const char* kTextPs = R"(%!PS
/Helvetica findfont 14 scalefont setfont
72 720 moveto (The quick brown fox jumps over the lazy dog.) show
72 700 moveto (apple Apple pineapple apple, APPLES) show
72 680 moveto (Visit https://example.com/path?q=1 and www.example.org today.) show
72 660 moveto (Write to info@example.net for more.) show
showpage
)";

// Owns a document and its first page for one test. A failed load leaves the pointers null instead
// of throwing, so tests assert d.page before use. Copying it would close the same handles twice.
// The tests declare it after their TempDir, so it is destroyed first and the file is closed by
// then.
struct Doc {
  const Engine* e;
  FPDF_DOCUMENT doc = nullptr;
  FPDF_PAGE page = nullptr;
  Doc(const Engine* en, const std::string& path, const char* pw = nullptr) : e(en) {
    doc = e->FPDF_LoadDocument(path.c_str(), pw);
    if (doc) page = e->FPDF_LoadPage(doc, 0);
  }
  ~Doc() {
    // The page belongs to the document, so it is closed first. Text pages opened on it must
    // already have been closed by the test.
    if (page) e->FPDF_ClosePage(page);
    if (doc) e->FPDF_CloseDocument(doc);
  }
};

TEST(PdfEngineText, TextMatchesPdftotext) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string path = tmp.file("text.pdf");
  PsToPdf(kTextPs, path);
  Doc d(e, path);
  ASSERT_TRUE(d.page);
  std::u16string text = PageText(e, d.page);
  // -raw makes pdftotext keep the order of the content stream instead of rebuilding the layout.
  auto ref = lmrtest::RunToolOk("pdftotext", {"-raw", path, "-"});
  EXPECT_EQ(Words(ToUtf8(text)), Words(ref.out));
  // Lines end in a generated CR LF; GetText never writes past Count + 1.
  EXPECT_NE(text.find(u"dog.\r\napple"), std::u16string::npos);
  FPDF_TEXTPAGE tp = e->FPDFText_LoadPage(d.page);
  unsigned short buf[6];
  // The filler shows how far the engine writes. Three characters plus the terminating zero return
  // 4 and fill indexes 0 to 3, so index 4 must still hold 0xBEEF.
  std::fill(std::begin(buf), std::end(buf), 0xBEEF);
  EXPECT_EQ(e->FPDFText_GetText(tp, 0, 3, buf), 4);
  EXPECT_EQ(std::u16string(buf, buf + 3), u"The");
  EXPECT_EQ(buf[3], 0);
  EXPECT_EQ(buf[4], 0xBEEF);
  // Asking for more than there is gives what there is.
  int n = e->FPDFText_CountChars(tp);
  std::vector<unsigned short> all(size_t(n) + 20);
  // Only 4 characters remain from n - 4, so 20 requested yield 4 plus the terminator, which is 5.
  EXPECT_EQ(e->FPDFText_GetText(tp, n - 4, 20, all.data()), 5);
  // The character under a character's box centre is that character.
  double l, r, b, t;
  // Index 4 is the "q" of "The quick": T, h, e and the space take 0 to 3. The box comes back as
  // left, right, bottom, top, and its centre is fed back to the position lookup below, where a
  // point near the page corner gives -1.
  ASSERT_TRUE(e->FPDFText_GetCharBox(tp, 4, &l, &r, &b, &t));
  EXPECT_EQ(e->FPDFText_GetUnicode(tp, 4), unsigned('q'));
  EXPECT_GT(t, 700);  // PDF user space: y grows upwards, first line near 720
  EXPECT_EQ(e->FPDFText_GetCharIndexAtPos(tp, (l + r) / 2, (b + t) / 2, 1, 1), 4);
  EXPECT_EQ(e->FPDFText_GetCharIndexAtPos(tp, 5, 5, 1, 1), -1);
  // Bounded text of the first line.
  int len = e->FPDFText_GetBoundedText(tp, 0, 740, 600, 712, nullptr, 0);
  // Without a buffer the call returns the length without a terminator, so one unit is added here;
  // with a buffer the returned count includes it. The box from y 740 down to 712 takes in the line
  // at 720 and leaves out the one at 700.
  std::vector<unsigned short> line(size_t(len) + 1);
  EXPECT_EQ(e->FPDFText_GetBoundedText(tp, 0, 740, 600, 712, line.data(), len + 1), len + 1);
  EXPECT_EQ(ToUtf8(std::u16string(line.begin(), line.end() - 1)), "The quick brown fox jumps over the lazy dog.");
  EXPECT_EQ(e->FPDFText_CountRects(tp, 0, 10), 1);
  e->FPDFText_ClosePage(tp);
}

TEST(PdfEngineText, SearchCounts) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string path = tmp.file("text.pdf");
  PsToPdf(kTextPs, path);
  Doc d(e, path);
  ASSERT_TRUE(d.page);
  FPDF_TEXTPAGE tp = e->FPDFText_LoadPage(d.page);
  // The line reads "apple Apple pineapple apple, APPLES". Ignoring case, all five words hold
  // "apple". Matching case leaves the two plain ones and "pineapple", so 3; whole words drop
  // "pineapple" and "APPLES", also 3; both flags together leave 2.
  struct Case { unsigned long flags; int count; } cases[] = {
      {0, 5}, {FPDF_MATCHCASE, 3}, {FPDF_MATCHWHOLEWORD, 3}, {FPDF_MATCHCASE | FPDF_MATCHWHOLEWORD, 2}};
  std::u16string what = u"apple";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The engine takes UTF-16 as 16-bit units, so the char16_t string is passed by cast. The
    // search starts at index 0 here, and at -1, the end of the text, for the backward pass below.
    FPDF_SCHHANDLE s = e->FPDFText_FindStart(tp, reinterpret_cast<FPDF_WIDESTRING>(what.c_str()), c.flags, 0);
    ASSERT_TRUE(s);
    int found = 0, last = -1;
    while (e->FPDFText_FindNext(s)) {
      ++found;
      // Positions must strictly grow, so no match is reported twice. Starting last at -1 lets a
      // match at index 0 pass.
      EXPECT_GT(e->FPDFText_GetSchResultIndex(s), last);
      last = e->FPDFText_GetSchResultIndex(s);
      // This is the length of the current match in characters, not the number of matches: "apple"
      // has 5, also inside "pineapple".
      EXPECT_EQ(e->FPDFText_GetSchCount(s), 5);
    }
    EXPECT_EQ(found, c.count);
    // Back from the end finds the same matches.
    int back = 0;
    FPDF_SCHHANDLE r = e->FPDFText_FindStart(tp, reinterpret_cast<FPDF_WIDESTRING>(what.c_str()), c.flags, -1);
    while (e->FPDFText_FindPrev(r)) ++back;
    EXPECT_EQ(back, c.count);
    e->FPDFText_FindClose(r);
    e->FPDFText_FindClose(s);
  }
  // Both search handles are closed in the loop, before the text page they were started on.
  e->FPDFText_ClosePage(tp);
}

TEST(PdfEngineText, WebLinks) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string path = tmp.file("text.pdf");
  PsToPdf(kTextPs, path);
  Doc d(e, path);
  ASSERT_TRUE(d.page);
  FPDF_TEXTPAGE tp = e->FPDFText_LoadPage(d.page);
  FPDF_PAGELINK links = e->FPDFLink_LoadWebLinks(tp);
  ASSERT_TRUE(links);
  std::vector<std::string> urls;
  for (int i = 0; i < e->FPDFLink_CountWebLinks(links); ++i) {
    // The first call, without a buffer, returns the size in 16-bit units including the terminator.
    // The buffer is made exactly that long, and the terminator is cut off again when the string is
    // built.
    int n = e->FPDFLink_GetURL(links, i, nullptr, 0);
    std::vector<unsigned short> buf(static_cast<size_t>(n), 0);
    EXPECT_EQ(e->FPDFLink_GetURL(links, i, buf.data(), n), n);
    urls.push_back(ToUtf8(std::u16string(buf.begin(), buf.end() - 1)));
    ASSERT_EQ(e->FPDFLink_CountRects(links, i), 1);
    double l, t, r, b;
    // The order here is left, top, right, bottom, unlike FPDFText_GetCharBox. The values are in
    // user space with y upwards, so top is greater than bottom, and the lines at 680 and 660 lie
    // above 600.
    ASSERT_TRUE(e->FPDFLink_GetRect(links, i, 0, &l, &t, &r, &b));
    EXPECT_LT(l, r);
    EXPECT_GT(t, b);
    EXPECT_GT(b, 600);
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"https://example.com/path?q=1", "http://www.example.org",
                                            "mailto:info@example.net"}));
  e->FPDFLink_CloseWebLinks(links);
  e->FPDFText_ClosePage(tp);
}

std::string SaveToFile(const Engine* e, FPDF_DOCUMENT d, const std::string& path, FPDF_DWORD flags = 0) {
  FileWriter w;
  // The copy is collected in memory and written to disk afterwards. The check isn't fatal: after a
  // failed save the file holds whatever bytes had arrived, and the path is still returned.
  EXPECT_TRUE(e->FPDF_SaveAsCopy(d, &w, flags));
  lmrtest::WriteFileBytes(path, w.bytes);
  return path;
}

std::string QpdfOut(const std::vector<std::string>& args) { return lmrtest::RunToolOk("qpdf", args).out; }

TEST(PdfEngineEdit, PageEditsAgreeWithQpdf) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string three = tmp.file("three.pdf");
  PsToPdf("%!PS\n/Helvetica findfont 20 scalefont setfont\n"
          "72 700 moveto (One) show showpage 72 700 moveto (Two) show showpage 72 700 moveto (Three) show showpage\n",
          three);
  FPDF_DOCUMENT d = e->FPDF_LoadDocument(three.c_str(), nullptr);
  // The same file is opened twice, so the import source stays unedited and its pages 1 to 3 remain
  // One, Two, Three whatever happens to d.
  FPDF_DOCUMENT src = e->FPDF_LoadDocument(three.c_str(), nullptr);
  ASSERT_TRUE(d && src);
  // Inserted at index 1, the page stands between One and Two.
  FPDF_PAGE added = e->FPDFPage_New(d, 1, 200, 100);
  ASSERT_TRUE(added);
  EXPECT_FLOAT_EQ(e->FPDF_GetPageWidthF(added), 200);
  // Rotation counts quarter turns, so 1 means 90 degrees. The reported width then becomes the
  // unrotated height, 100, and pdfinfo must show 90 in the saved file.
  e->FPDFPage_SetRotation(added, 1);
  EXPECT_EQ(e->FPDFPage_GetRotation(added), 1);
  EXPECT_FLOAT_EQ(e->FPDF_GetPageWidthF(added), 100);
  e->FPDF_ClosePage(added);
  e->FPDFPage_Delete(d, 0);                                   // One goes
  EXPECT_EQ(e->FPDF_GetPageCount(d), 3);                      // new, Two, Three
  // Import is all or nothing: "2-x" begins with a valid page, yet the count must stay 3. The range
  // "4" names a page the three-page source lacks.
  EXPECT_FALSE(e->FPDF_ImportPages(d, src, "2-x", 0));       // a bad range imports nothing
  EXPECT_FALSE(e->FPDF_ImportPages(d, src, "4", 0));
  EXPECT_EQ(e->FPDF_GetPageCount(d), 3);
  // The range counts pages from 1 and keeps the order it is written in, so Three comes before One.
  // The insertion index counts from 0.
  EXPECT_TRUE(e->FPDF_ImportPages(d, src, "3,1", 1));         // new, Three, One, Two, Three
  EXPECT_EQ(e->FPDF_GetPageCount(d), 5);
  std::string out = SaveToFile(e, d, tmp.file("edited.pdf"));
  EXPECT_EQ(QpdfOut({"--show-npages", out}), "5\n");
  lmrtest::RunToolOk("qpdf", {"--check", out});
  auto text = lmrtest::RunToolOk("pdftotext", {"-raw", out, "-"}).out;
  // The inserted page is blank, so the five pages give only four words.
  EXPECT_EQ(Words(text), (std::vector<std::string>{"Three", "One", "Two", "Three"}));
  auto info = lmrtest::RunToolOk("pdfinfo", {"-f", "1", "-l", "1", out}).out;
  // Cuts out the value between "rot:" and the end of its line; the 4 is the length of "rot:".
  size_t rot = info.find("rot:");
  ASSERT_NE(rot, std::string::npos) << info;
  EXPECT_EQ(Words(info.substr(rot + 4, info.find('\n', rot) - rot - 4)), std::vector<std::string>{"90"});
  e->FPDF_CloseDocument(src);
  e->FPDF_CloseDocument(d);

  // A new document with two pages, saved with a chosen version.
  FPDF_DOCUMENT nd = e->FPDF_CreateNewDocument();
  e->FPDF_ClosePage(e->FPDFPage_New(nd, 0, 612, 792));
  // An index of -5 is accepted and still adds a page, so qpdf counts 2. The handle returned by
  // FPDFPage_New is closed at once, while the page stays in the document.
  e->FPDF_ClosePage(e->FPDFPage_New(nd, -5, 300, 300));
  FileWriter w;
  ASSERT_TRUE(e->FPDF_SaveWithVersion(nd, &w, 0, 15));
  EXPECT_EQ(w.bytes.substr(0, 8), "%PDF-1.5");
  lmrtest::WriteFileBytes(tmp.file("new.pdf"), w.bytes);
  EXPECT_EQ(QpdfOut({"--show-npages", tmp.file("new.pdf")}), "2\n");
  e->FPDF_CloseDocument(nd);
}

TEST(PdfEngineEdit, SaveChecksEveryWriteAndRemovesSecurity) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string plain = tmp.file("plain.pdf");
  PsToPdf("%!PS\n/Helvetica findfont 20 scalefont setfont 72 700 moveto (Secret) show showpage\n", plain);
  std::string enc = tmp.file("enc.pdf");
  lmrtest::RunToolOk("qpdf", {"--encrypt", "usr", "own", "256", "--", plain, enc});
  FPDF_DOCUMENT d = e->FPDF_LoadDocument(enc.c_str(), "usr");
  ASSERT_TRUE(d);
  // A complete save comes first, because its number of write calls sets the points of failure
  // below.
  FileWriter whole;
  ASSERT_TRUE(e->FPDF_SaveAsCopy(d, &whole, FPDF_REMOVE_SECURITY));
  // With 40 calls these are 0, 20 and 39, aimed at the first, a middle and the last write. A save
  // that ignored the result of a late write would still report success and fail here.
  for (long failAfter : {0L, whole.calls / 2, whole.calls - 1}) {
    FileWriter w;
    w.failAfter = failAfter;
    EXPECT_FALSE(e->FPDF_SaveAsCopy(d, &w, FPDF_REMOVE_SECURITY)) << failAfter;
  }
  // A writer without a callback must make the save return false instead of calling through the
  // null pointer.
  FPDF_FILEWRITE noCallback{1, nullptr};
  EXPECT_FALSE(e->FPDF_SaveAsCopy(d, &noCallback, 0));
  std::string out = SaveToFile(e, d, tmp.file("open.pdf"), FPDF_REMOVE_SECURITY);
  auto check = lmrtest::RunToolOk("qpdf", {"--check", out}).out;
  EXPECT_NE(check.find("File is not encrypted"), std::string::npos) << check;
  std::string kept = SaveToFile(e, d, tmp.file("kept.pdf"), FPDF_NO_INCREMENTAL);
  // For this option the exit code is the answer, not a sign of success, so RunTool is used and not
  // RunToolOk. The copy saved without FPDF_REMOVE_SECURITY has to stay encrypted.
  EXPECT_NE(lmrtest::RunTool("qpdf", {"--requires-password", kept}).exitCode, 0 + 2);  // 2: not encrypted
  e->FPDF_CloseDocument(d);
}

std::u16string Name(const Engine* e, FPDF_ATTACHMENT a) {
  // The length is in bytes and includes the two-byte terminator: "notes.txt" gives 20 bytes, 10
  // units, and 9 characters once the last unit is dropped. It needs a valid handle, since an empty
  // buffer would have no last unit to drop.
  unsigned long n = e->FPDFAttachment_GetName(a, nullptr, 0);
  std::vector<unsigned short> buf(n / 2);
  e->FPDFAttachment_GetName(a, buf.data(), n);
  return std::u16string(buf.begin(), buf.end() - 1);
}

TEST(PdfEngineEdit, AttachmentsAgreeWithQpdf) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string pdf = OnePage("");
  // The engine reads from the caller's buffer while the document is open, so pdf must outlive d.
  FPDF_DOCUMENT d = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(e->FPDFDoc_GetAttachmentCount(d), 0);
  // A stored name is a file name, never a path.
  struct Add { std::u16string name; std::u16string stored; std::string content; } adds[] = {
      {u"notes.txt", u"notes.txt", "hello attachments"},
      {u"../../etc/passwd", u"passwd", "not a path"},
      {u"C:\\temp\\w\u00e4hrung.bin", u"w\u00e4hrung.bin", std::string("\0\1\2\3", 4)},
  };
  for (const Add& a : adds) {
    FPDF_ATTACHMENT h = e->FPDFDoc_AddAttachment(d, reinterpret_cast<FPDF_WIDESTRING>(a.name.c_str()));
    ASSERT_TRUE(h);
    // Both kinds of separator count: "../../etc/passwd" is stored as "passwd", and the name with
    // backslashes keeps only what follows the last one.
    EXPECT_EQ(Name(e, h), a.stored);
    // The size is passed explicitly, so the third content, which begins with a zero byte, is
    // stored with all its 4 bytes.
    ASSERT_TRUE(e->FPDFAttachment_SetFile(h, d, a.content.data(), a.content.size()));
    EXPECT_TRUE(e->FPDFAttachment_HasKey(h, "CheckSum"));
  }
  // ".." and "dir/" leave no usable file name, so the engine returns null and adds nothing.
  // Together with the duplicate below, these refusals must leave the count at 3.
  for (const char16_t* bad : {u"..", u"dir/", u""})
    EXPECT_EQ(e->FPDFDoc_AddAttachment(d, reinterpret_cast<FPDF_WIDESTRING>(bad)), nullptr);
  EXPECT_EQ(e->FPDFDoc_AddAttachment(d, reinterpret_cast<FPDF_WIDESTRING>(u"notes.txt")), nullptr);  // exists
  ASSERT_EQ(e->FPDFDoc_GetAttachmentCount(d), 3);
  std::string out = SaveToFile(e, d, tmp.file("att.pdf"));
  lmrtest::RunToolOk("qpdf", {"--check", out});
  std::string list = QpdfOut({"--list-attachments", out});
  for (const char* n : {"notes.txt", "passwd", "w\xC3\xA4hrung.bin"}) EXPECT_NE(list.find(n), std::string::npos) << list;
  // qpdf looks attachments up by their key in the name tree, so the key too must be the shortened
  // name.
  EXPECT_EQ(QpdfOut({"--show-attachment=passwd", out}), "not a path");
  e->FPDF_CloseDocument(d);

  // Read back through the engine, then delete one.
  FPDF_DOCUMENT r = e->FPDF_LoadDocument(out.c_str(), nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(e->FPDFDoc_GetAttachmentCount(r), 3);
  // The order of attachments in the saved file isn't assumed. The loop looks for the binary one by
  // name, and this flag proves that its content was really compared.
  bool sawBinary = false;
  for (int i = 0; i < 3; ++i) {
    FPDF_ATTACHMENT h = e->FPDFDoc_GetAttachment(r, i);
    unsigned long len = 0;
    // The first call only asks for the length; the second fills a string of that size.
    ASSERT_TRUE(e->FPDFAttachment_GetFile(h, nullptr, 0, &len));
    std::string content(len, '\0');
    ASSERT_TRUE(e->FPDFAttachment_GetFile(h, content.data(), len, &len));
    if (Name(e, h) == u"w\u00e4hrung.bin") {
      EXPECT_EQ(content, std::string("\0\1\2\3", 4));
      sawBinary = true;
    }
  }
  EXPECT_TRUE(sawBinary);
  EXPECT_EQ(e->FPDFDoc_GetAttachment(r, 3), nullptr);
  EXPECT_TRUE(e->FPDFDoc_DeleteAttachment(r, 0));
  EXPECT_FALSE(e->FPDFDoc_DeleteAttachment(r, 5));
  EXPECT_EQ(e->FPDFDoc_GetAttachmentCount(r), 2);
  std::string out2 = SaveToFile(e, r, tmp.file("att2.pdf"));
  // The listing takes the same number of words for each attachment, so removing one of three
  // leaves two thirds: 9 words become 6.
  EXPECT_EQ(Words(QpdfOut({"--list-attachments", out2})).size(), Words(list).size() * 2 / 3);
  e->FPDF_CloseDocument(r);
}

// A form with a text field and a check box.
std::string FormPdf() {
  // The on state is a black square from 4 to 16 in a 20 x 20 box; the off state draws nothing. The
  // drawing test later looks for dark pixels in the middle of this square.
  std::string on = StreamObj("/Type /XObject /Subtype /Form /BBox [0 0 20 20]", "0 0 0 rg 4 4 12 12 re f");
  std::string off = StreamObj("/Type /XObject /Subtype /Form /BBox [0 0 20 20]", "");
  // A string's place in the list is its object number: the fields are 4 and 5, the appearances 6
  // and 7, the font 8. Inserting an object in between would shift the references written in the
  // others.
  return BuildPdf({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R 5 0 R] /DA (/Helv 12 Tf 0 g) "
      "/DR << /Font << /Helv 8 0 R >> >> >> >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Annots [4 0 R 5 0 R] >>",
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Rect [50 150 250 170] /F 4 /DA (/Helv 12 Tf 0 g) >>",
      "<< /Type /Annot /Subtype /Widget /FT /Btn /T (agree) /Rect [50 100 70 120] /F 4 /V /Off /AS /Off "
      "/AP << /N << /Yes 6 0 R /Off 7 0 R >> >> >>",
      on, off, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"});
}

// Deriving from the C struct lets a callback cast its self pointer back to this type and reach the
// counters without globals. The object must live as long as the form environment that was given
// its address.
struct FormInfo : FPDF_FORMFILLINFO {
  int changes = 0, invalidates = 0;
  std::u16string focusText;
  bool focused = false;
};

TEST(PdfEngineForm, TypingAndTogglingAreSaved) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string pdf = FormPdf();
  FPDF_DOCUMENT d = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(e->FPDF_GetFormType(d), FORMTYPE_ACRO_FORM);
  // The braces zero the inherited C struct, so callbacks that aren't set below are null.
  FormInfo info{};
  info.version = 1;
  info.FFI_OnChange = [](FPDF_FORMFILLINFO* self) { static_cast<FormInfo*>(self)->changes++; };
  info.FFI_Invalidate = [](FPDF_FORMFILLINFO* self, FPDF_PAGE, double, double, double, double) {
    static_cast<FormInfo*>(self)->invalidates++;
  };
  info.FFI_SetTextFieldFocus = [](FPDF_FORMFILLINFO* self, FPDF_WIDESTRING v, FPDF_DWORD n, FPDF_BOOL focus) {
    auto* fi = static_cast<FormInfo*>(self);
    // The text comes with its length n, so exactly n units are copied into the string, which stays
    // valid after the callback returns.
    fi->focusText.assign(v, v + n);
    fi->focused = focus;
  };
  FPDF_FORMHANDLE form = e->FPDFDOC_InitFormFillEnvironment(d, &info);
  ASSERT_TRUE(form);
  FPDF_PAGE page = e->FPDF_LoadPage(d, 0);
  // Tells the form environment about the page before events arrive; FORM_OnBeforeClosePage is its
  // counterpart and must run while the page is still open.
  e->FORM_OnAfterLoadPage(page, form);
  // The points are in user space: (100, 160) lies in the text field's rectangle [50 150 250 170],
  // (60, 110) in the check box's [50 100 70 120]. -1 means that no field is there.
  EXPECT_EQ(e->FPDFPage_HasFormFieldAtPoint(form, page, 100, 160), FPDF_FORMFIELD_TEXTFIELD);
  EXPECT_EQ(e->FPDFPage_HasFormFieldAtPoint(form, page, 60, 110), FPDF_FORMFIELD_CHECKBOX);
  EXPECT_EQ(e->FPDFPage_HasFormFieldAtPoint(form, page, 10, 10), -1);

  EXPECT_TRUE(e->FORM_OnLButtonDown(form, page, 0, 100, 160));
  EXPECT_TRUE(info.focused);
  for (char c : std::string("Hix")) EXPECT_TRUE(e->FORM_OnChar(form, page, c, 0));
  EXPECT_TRUE(e->FORM_OnChar(form, page, 0x08, 0));  // backspace
  EXPECT_TRUE(e->FORM_CanUndo(form, page));
  unsigned short buf[16] = {};
  // The result is in bytes: "Hi" and its terminator are 3 units, so 6.
  EXPECT_EQ(e->FORM_GetFocusedText(form, page, buf, sizeof buf), 6u);
  EXPECT_EQ(std::u16string(buf, buf + 2), u"Hi");
  EXPECT_TRUE(e->FORM_SelectAllText(form, page));
  std::u16string replacement = u"Zo\u00eb";
  e->FORM_ReplaceSelection(form, page, reinterpret_cast<FPDF_WIDESTRING>(replacement.c_str()));
  EXPECT_TRUE(e->FORM_Undo(form, page));   // back to "Hi"
  // Leaving the field fires the focus callback once more, now with focus false and the final text.
  // That text is "Hi", which shows that the undone replacement was not committed.
  EXPECT_TRUE(e->FORM_ForceToKillFocus(form));
  EXPECT_FALSE(info.focused);
  EXPECT_EQ(info.focusText, u"Hi");
  // The check box toggles on a click.
  EXPECT_TRUE(e->FORM_OnLButtonDown(form, page, 0, 60, 110));
  EXPECT_TRUE(e->FORM_OnLButtonUp(form, page, 0, 60, 110));
  // Three characters, the backspace, the replacement, the undo and the toggle make seven edits.
  // Only a lower bound is checked, so the exact number of notifications is left open.
  EXPECT_GE(info.changes, 5);
  EXPECT_GE(info.invalidates, 5);

  // The field's new appearance is drawn by FFLDraw, not by the page render.
  e->FPDF_SetFormFieldHighlightColor(form, 0, 0xFF0000);
  // Full opacity makes the highlight pure red, so the green channel can be expected to be exactly
  // 0.
  e->FPDF_SetFormFieldHighlightAlpha(form, 255);
  FPDF_BITMAP bm = e->FPDFBitmap_Create(300, 200, 0);
  e->FPDFBitmap_FillRect(bm, 0, 0, 300, 200, 0xFFFFFFFF);
  e->FPDF_RenderPageBitmap(bm, page, 0, 0, 300, 200, 0, FPDF_ANNOT);
  const uint8_t* px = static_cast<const uint8_t*>(e->FPDFBitmap_GetBuffer(bm));
  int stride = e->FPDFBitmap_GetStride(bm);
  // Bitmap rows run downwards with 4 bytes per pixel, blue first, so index 1 is green and 2 is
  // red. Row 35 is user-space y 200 - 35 = 165, inside the text field, and column 240 lies far to
  // the right of the short text.
  auto at = [&](int x, int y) { return px + size_t(y) * size_t(stride) + size_t(x) * 4; };
  EXPECT_EQ(at(240, 35)[2], 0xFF);  // no highlight yet (red channel 255, others white)
  EXPECT_EQ(at(240, 35)[1], 0xFF);
  e->FPDF_FFLDraw(form, bm, page, 0, 0, 300, 200, 0, FPDF_ANNOT);
  EXPECT_EQ(at(240, 35)[1], 0);      // highlighted red inside the text field
  EXPECT_LT(at(60, 90)[0], 60);      // the check box's on state is drawn dark
  e->FPDFBitmap_Destroy(bm);

  e->FORM_OnBeforeClosePage(page, form);
  e->FPDF_ClosePage(page);
  // The form's values are saved while its environment still exists; the environment is then closed
  // before the document it was created for.
  std::string out = SaveToFile(e, d, tmp.file("filled.pdf"));
  e->FPDFDOC_ExitFormFillEnvironment(form);
  e->FPDF_CloseDocument(d);
  lmrtest::RunToolOk("qpdf", {"--check", out});
  std::string json = QpdfOut({"--json", "--json-key=acroform", out});
  EXPECT_NE(json.find("\"value\": \"u:Hi\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"value\": \"/Yes\""), std::string::npos) << json;
}

TEST(PdfEngineForm, FlattenMovesAppearancesIntoTheContent) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  lmrtest::TempDir tmp;
  std::string pdf = FormPdf();
  // The check box is on; flattening draws it as page content.
  std::string on = pdf;
  // Both strings are 16 characters long, so the replacement moves nothing and the file's byte
  // offsets stay right.
  on.replace(on.find("/V /Off /AS /Off"), 16, "/V /Yes /AS /Yes");
  FPDF_DOCUMENT d = e->FPDF_LoadMemDocument64(on.data(), on.size(), nullptr);
  ASSERT_TRUE(d);
  FPDF_PAGE page = e->FPDF_LoadPage(d, 0);
  EXPECT_EQ(e->FPDFPage_Flatten(page, 0), FLATTEN_SUCCESS);
  // The lookup also works without a form handle. After flattening there is no widget left at the
  // check box, so it returns -1.
  EXPECT_EQ(e->FPDFPage_HasFormFieldAtPoint(nullptr, page, 60, 110), -1);
  Rgb r = Render(e, page, 300, 200, 0, 0);
  // Row 90, column 60 is user-space (60, 110), the middle of the check box. It is dark although no
  // form drawing is done, so the square is now page content.
  EXPECT_LT(r.px[(90 * 300 + 60) * 3], 60);
  EXPECT_EQ(e->FPDFPage_Flatten(page, 0), FLATTEN_NOTHINGTODO);
  e->FPDF_ClosePage(page);
  std::string out = SaveToFile(e, d, tmp.file("flat.pdf"));
  lmrtest::RunToolOk("qpdf", {"--check", out});
  e->FPDF_CloseDocument(d);
}

}  // namespace

namespace {

TEST(PdfEngineEdit, ThumbnailAndUnsupportedFeatures) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  // A 2 x 1 thumbnail: red, blue.
  std::string thumb = StreamObj("/Width 2 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 8",
                                std::string("\xFF\x00\x00\x00\x00\xFF", 6));
  std::string pdf = BuildPdf({"<< /Type /Catalog /Pages 2 0 R /Collection << /Type /Collection >> >>",
                              "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Thumb 4 0 R /Annots [5 0 R] >>",
                              thumb, "<< /Type /Annot /Subtype /3D /Rect [0 0 10 10] >>"});
  // The handler stays registered with the engine after this test, so the structure and the list it
  // fills are static. That also lets the lambda use the list without a capture, as a C function
  // pointer requires.
  static std::vector<int> reported;
  static UNSUPPORT_INFO info{1, [](UNSUPPORT_INFO*, int type) { reported.push_back(type); }};
  // The handler has to be set before loading, since the reports arrive during the loads: the
  // collection from the document, then the 3D annotation from the page.
  ASSERT_TRUE(e->FSDK_SetUnSpObjProcessHandler(&info));
  FPDF_DOCUMENT d = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  ASSERT_TRUE(d);
  FPDF_PAGE page = e->FPDF_LoadPage(d, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(reported, (std::vector<int>{FPDF_UNSP_DOC_PORTABLECOLLECTION, FPDF_UNSP_ANNOT_3DANNOT}));
  // The function is looked up by name in the loaded engine library. Taking its type from the
  // header declaration keeps the cast in step with the real signature.
  auto getThumb = reinterpret_cast<decltype(&FPDFPage_GetThumbnailAsBitmap)>(dlsym(e->handle, "FPDFPage_GetThumbnailAsBitmap"));
  FPDF_BITMAP bm = getThumb(page);
  ASSERT_TRUE(bm);
  EXPECT_EQ(e->FPDFBitmap_GetWidth(bm), 2);
  EXPECT_EQ(e->FPDFBitmap_GetHeight(bm), 1);
  const uint8_t* px = static_cast<const uint8_t*>(e->FPDFBitmap_GetBuffer(bm));
  // Pixels are stored blue, green, red, then a fourth byte of 255. The source's red FF 00 00
  // therefore reads 0, 0, 255, 255, and its blue reads 255, 0, 0, 255.
  EXPECT_EQ(std::vector<int>(px, px + 8), (std::vector<int>{0, 0, 255, 255, 255, 0, 0, 255}));
  e->FPDFBitmap_Destroy(bm);
  e->FPDF_ClosePage(page);
  e->FPDF_CloseDocument(d);
}

// Keys: Tab walks the page's fields, space toggles a check box, arrows and
// Delete edit a text field.
TEST(PdfEngineForm, Keys) {
  const Engine* e = E();
  ASSERT_TRUE(e);
  std::string pdf = FormPdf();
  FPDF_DOCUMENT d = e->FPDF_LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  FPDF_FORMFILLINFO info{};
  info.version = 2;
  FPDF_FORMHANDLE form = e->FPDFDOC_InitFormFillEnvironment(d, &info);
  ASSERT_TRUE(form);
  FPDF_PAGE page = e->FPDF_LoadPage(d, 0);
  ASSERT_TRUE(e->FORM_OnLButtonDown(form, page, 0, 100, 160));
  for (char c : std::string("abcd")) e->FORM_OnChar(form, page, c, 0);
  // Typing leaves the caret behind "d". Home and Right put it between "a" and "b", so Delete takes
  // the "b" and the caret then stands before "c".
  EXPECT_TRUE(e->FORM_OnKeyDown(form, page, 0x24, 0));   // Home
  EXPECT_TRUE(e->FORM_OnKeyDown(form, page, 0x27, 0));   // Right
  EXPECT_TRUE(e->FORM_OnKeyDown(form, page, 0x2E, 0));   // Delete: "acd"
  EXPECT_TRUE(e->FORM_OnKeyDown(form, page, 0x27, 1));   // Shift+Right selects "c"
  // A typed character replaces the selection, so "c" becomes "X" and the rest of the text stays.
  e->FORM_OnChar(form, page, 'X', 0);                    // "aXd"
  unsigned short buf[8] = {};
  e->FORM_GetFocusedText(form, page, buf, sizeof buf);
  EXPECT_EQ(std::u16string(buf, buf + 3), u"aXd");
  // Tab also takes the focus from the text field, which commits "aXd"; no explicit call to drop
  // the focus is needed before saving. The space that follows goes to the check box.
  EXPECT_TRUE(e->FORM_OnKeyDown(form, page, 0x09, 0));   // Tab to the check box
  EXPECT_TRUE(e->FORM_OnChar(form, page, ' ', 0));
  e->FPDF_ClosePage(page);
  e->FPDFDOC_ExitFormFillEnvironment(form);
  lmrtest::TempDir tmp;
  // The save comes after the form environment has been closed, so both values must already be in
  // the document itself.
  std::string out = SaveToFile(e, d, tmp.file("keys.pdf"));
  e->FPDF_CloseDocument(d);
  std::string json = QpdfOut({"--json", "--json-key=acroform", out});
  EXPECT_NE(json.find("\"value\": \"u:aXd\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"value\": \"/Yes\""), std::string::npos) << json;
}

}  // namespace
