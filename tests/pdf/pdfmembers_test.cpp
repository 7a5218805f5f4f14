// The viewer's members of the document and its pages: text and search,
// page editing, attachments and form fields, checked with poppler and qpdf.
#include <gtest/gtest.h>

#include <algorithm>

#include "codecs/pdf/iepdf.h"
#include "codecs/pdf/pdfiumlib.h"
#include "pdftestutil.h"
#include "testsupport.h"

using namespace pdftest;

namespace {

// Each test runs on a fresh fixture, so it has an fDir of its own for its generated files. The
// ASSERT in SetUp is fatal: when PDFium can't be loaded, the test body isn't run at all.
class PdfMembers : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(IsPdfiumAvailable(true, true)); }
  lmrtest::TempDir fDir;
};

std::string Trim(std::string S) {
  // Line breaks and form feeds go wherever they stand, because pdftotext ends a page with a form
  // feed and the viewer's text need not. Spaces are dropped at the end only: "Page 1 \n\f" becomes
  // "Page 1".
  S.erase(std::remove_if(S.begin(), S.end(), [](char c) { return c == '\n' || c == '\r' || c == '\f'; }), S.end());
  while (!S.empty() && S.back() == ' ') S.pop_back();
  return S;
}

// qpdf repairs a hand-written file (offsets, cross-reference table).
std::string Repaired(const std::string& Dir, const std::string& Name, const std::string& Body) {
  const std::string Raw = Dir + "/raw-" + Name, Out = Dir + "/" + Name;
  lmrtest::WriteFileBytes(Raw, Body);
  // Exit code 3 is qpdf's success with warnings, which is normal here because the raw body has no
  // cross-reference table. The check isn't fatal, so the path is returned even when the repair
  // failed.
  const lmrtest::ToolResult R = lmrtest::RunTool("qpdf", {Raw, Out});
  EXPECT_TRUE(R.exitCode == 0 || R.exitCode == 3) << R.err;
  return Out;
}

TEST_F(PdfMembers, TextAndSearchAgreeWithPoppler) {
  const std::string F = MakePdf(fDir.path(), "three.pdf");
  TPdfDocument D;
  D.LoadFromFile(F, "");
  for (int i = 0; i < 3; ++i) {
    TPdfPage& P = *D.GetPage(i);
    // GetPage counts from 0 and pdftotext from 1, hence i + 1. The final "-" sends the text to
    // standard output.
    const std::string Poppler =
        lmrtest::RunToolOk("pdftotext", {"-f", std::to_string(i + 1), "-l", std::to_string(i + 1), F, "-"}).out;
    const int n = P.GetCharCount();
    EXPECT_EQ(Trim(P.ReadText(0, n)), Trim(Poppler));
    // Asking for more characters than there are gives those there are.
    EXPECT_EQ(P.ReadText(0, n + 10), P.ReadText(0, n));
    EXPECT_EQ(P.ReadText(0, 0), "");
    // With the second argument false, "page" matches the "Page" that opens the text; with it true,
    // the same search finds nothing. Each BeginFind starts a new search on the page.
    ASSERT_TRUE(P.BeginFind("page", false, false, false));
    int At = -1, Count = -1, Hits = 0;
    while (P.FindNext(At, Count)) ++Hits;
    EXPECT_EQ(Hits, 1);
    ASSERT_TRUE(P.BeginFind("page", true, false, false));
    EXPECT_FALSE(P.FindNext(At, Count));  // "Page" only
    // "Page" stands at index 0 of the text, and At must still read 0 after the searches that ended
    // without a hit.
    EXPECT_EQ(At, 0);
  }
  EXPECT_EQ(D.GetMetaText("Title"), "Test title");
  // The version is ten times the number in the header, so 14 stands for PDF 1.4.
  EXPECT_GT(D.FileVersion(), 10);
}

TEST_F(PdfMembers, RangeErrorsNameTheArgument) {
  const std::vector<uint8_t> Bytes = lmrtest::ReadFileBytes(MakePdf(fDir.path(), "one.pdf", 1));
  TPdfDocument D;
  // In a file of 5000 bytes, Index 5000 is one past the last byte, and Count 5001 from index 0
  // asks for one byte too many. The first row also pins which argument is named when the start
  // itself is out of range.
  struct {
    int64_t Index, Count;
    std::string Text;
  } Rows[] = {
      {(int64_t)Bytes.size(), 1, "Function argument \"Index\" (" + std::to_string(Bytes.size()) + ") out of range"},
      {0, (int64_t)Bytes.size() + 1,
       "Function argument \"Count\" (" + std::to_string(Bytes.size() + 1) + ") out of range"},
  };
  for (const auto& R : Rows) {
    try {
      D.LoadFromBytes(Bytes, R.Index, R.Count, "");
      ADD_FAILURE() << "no exception";
    } catch (const EPdfArgumentOutOfRange& E) {
      EXPECT_EQ(E.Message, R.Text);
    }
  }
  // The same object must load normally after the two failed attempts. The second Close below has
  // to be harmless, and reading metadata from the closed document must throw.
  D.LoadFromBytes(Bytes, "");
  EXPECT_EQ(D.PageCount(), 1);
  D.Close();
  D.Close();
  EXPECT_FALSE(D.Active());
  try {
    D.GetMetaText("Title");
    ADD_FAILURE() << "no exception";
  } catch (const EPdfException& E) {
    EXPECT_EQ(E.Message, "PDF document is not open");
  }
}

TEST_F(PdfMembers, PageEditsAndImportKeepTheSlots) {
  const std::string Four = MakePdf(fDir.path(), "four.pdf", 4), Three = MakePdf(fDir.path(), "three.pdf", 3);
  TPdfDocument D, S;
  D.LoadFromFile(Four, "");
  S.LoadFromFile(Three, "");
  // These pointers are taken before the import, so the comparisons below can tell whether loaded
  // pages keep their objects while their indexes move.
  TPdfPage* P0 = D.GetPage(0);
  TPdfPage* P3 = D.GetPage(3);
  ASSERT_TRUE(D.ImportPages(S, "", 1));
  ASSERT_EQ(D.PageCount(), 7);
  // Three pages went in at index 1. Page 0 stays where it was and old page 3 moves to 3 + 3 = 6,
  // both with their old objects, while the slot of an imported page stays unloaded until it is
  // asked for.
  EXPECT_EQ(D.GetPage(0), P0);
  EXPECT_EQ(D.GetPage(6), P3);
  EXPECT_FALSE(D.IsPageLoaded(1));
  // The new page is appended as the eighth. Deleting page 0 leaves seven and shifts it to index 6,
  // where its size of 200 x 300 is read back at the end.
  ASSERT_NE(D.NewPage(200, 300), nullptr);
  D.DeletePage(0);
  const std::string Out = fDir.file("edited.pdf");
  D.SaveToFile(Out);
  lmrtest::RunToolOk("qpdf", {"--check", Out});
  EXPECT_EQ(lmrtest::RunToolOk("qpdf", {"--show-npages", Out}).out, "7\n");
  TPdfPoint Size;
  ASSERT_TRUE(D.GetPageSize(6, Size));
  EXPECT_EQ(Size.X, 200);
  EXPECT_EQ(Size.Y, 300);
}

TEST_F(PdfMembers, AttachmentsAgainstQpdf) {
  const std::string Plain = MakePdf(fDir.path(), "plain.pdf", 1);
  const std::string Payload = fDir.file("payload.txt");
  lmrtest::WriteFileBytes(Payload, std::string("hello attachment"));
  const std::string F = fDir.file("att.pdf");
  // The stored file name and the key in the name tree differ on purpose: --filename sets only the
  // former, and the key stays "payload.txt".
  lmrtest::RunToolOk("qpdf", {Plain, F, "--add-attachment", Payload, "--filename=../../etc/evil.txt", "--"});
  TPdfDocument D;
  D.LoadFromFile(F, "");
  ASSERT_EQ(D.Attachments().Count(), 1);
  TPdfAttachment A = D.Attachments().GetItem(0);
  // A stored path is never a path here.
  EXPECT_EQ(A.Name(), "evil.txt");
  EXPECT_EQ(A.StoredName(), "../../etc/evil.txt");
  EXPECT_EQ(A.GetContentAsString(), "hello attachment");
  EXPECT_EQ(A.ContentSize(), 16u);
  try {
    D.Attachments().GetItem(5);
    ADD_FAILURE() << "no exception";
  } catch (const EPdfArgumentOutOfRange& E) {
    EXPECT_EQ(E.Message, "Function argument \"Index\" (5) out of range");
  }
  // The attachment is created first and gets its content through the returned object; both steps
  // must precede SaveToFile for qpdf to see the entry.
  TPdfAttachment B = D.Attachments().Add("second.bin");
  B.SetContent(std::string("\x01\x02\x03", 3));
  const std::string Out = fDir.file("att2.pdf");
  D.SaveToFile(Out);
  lmrtest::RunToolOk("qpdf", {"--check", Out});
  const std::string List = lmrtest::RunToolOk("qpdf", {"--list-attachments", Out}).out;
  EXPECT_NE(List.find("second.bin"), std::string::npos) << List;
  // qpdf lists the keys of the name tree: the first one's is its own file's name.
  EXPECT_NE(List.find("payload.txt"), std::string::npos) << List;
}

TEST_F(PdfMembers, FormFieldsTakeMouseAndKeys) {
  // The objects are written without offsets, so the text can be edited freely and Repaired
  // supplies the cross-reference table. Object 4 is both the field and its widget, which is why
  // /Fields and /Annots name it.
  const std::string F = Repaired(fDir.path(), "form.pdf",
                                 "%PDF-1.7\n"
                                 "1 0 obj<</Type/Catalog/Pages 2 0 R/AcroForm<</Fields[4 0 R]/DA(/Helv 12 Tf 0 g)"
                                 "/DR<</Font<</Helv 5 0 R>>>>>>>>endobj\n"
                                 "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                                 "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]/Annots[4 0 R]>>endobj\n"
                                 "4 0 obj<</Type/Annot/Subtype/Widget/FT/Tx/T(name)/Rect[50 80 250 120]/F 4"
                                 "/DA(/Helv 12 Tf 0 g)/P 3 0 R>>endobj\n"
                                 "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
                                 "trailer<</Root 1 0 R>>\n%%EOF\n");
  TPdfDocument D;
  D.LoadFromFile(F, "");
  ASSERT_NE(D.FormHandle(), nullptr);
  TPdfPage& P = *D.GetPage(0);
  // The field covers y 80 to 120 on a page 200 high, so y = 100 lies inside it whether y is
  // counted from the top or the bottom. (10, 10) lies outside either way.
  EXPECT_EQ(P.HasFormFieldAtPoint(100, 100), fftTextField);
  EXPECT_EQ(P.HasFormFieldAtPoint(10, 10), fftUnknown);
  // The click gives the field the focus, and the key presses that follow go to the focused field.
  // Without it the typed text would have no target.
  P.FormEventLButtonDown(pssLeft, 100, 100);
  P.FormEventLButtonUp(0, 100, 100);
  for (char16_t C : std::u16string(u"Mia"))
    P.FormEventKeyPress(C, 0, 0);
  EXPECT_EQ(P.FormGetFocusedText(), "Mia");
  // Losing the focus commits the typed text to the field's value. It has to come before
  // SaveToFile, or the saved form might lack "Mia".
  P.FormEventKillFocus();
  EXPECT_TRUE(D.FormModified());
  const std::string Out = fDir.file("filled.pdf");
  D.SaveToFile(Out);
  const std::string Json = lmrtest::RunToolOk("qpdf", {"--json", "--json-key=acroform", Out}).out;
  // qpdf writes text values as "u:<text>" (JSON version 2) or as they are.
  EXPECT_TRUE(Json.find("\"value\": \"u:Mia\"") != std::string::npos ||
              Json.find("\"value\": \"Mia\"") != std::string::npos)
      << Json;
}

}  // namespace
