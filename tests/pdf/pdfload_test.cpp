// PDF loading through the real engine: the page-loading table, the front's
// loads, metadata, encryption, damaged files and pixels against poppler.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

#include <zlib.h>

#include "codecs/pdf/iepdf.h"
#include "record/ioparams.h"
#include "codecs/pdf/pdfiumlib.h"
#include "front/deroririo.h"
#include "front/derorirmio.h"
#include "front/iecounts.h"
#include "record/ielimits.h"
#include "record/iefiletypes.h"
#include "iemultibitmap.h"
#include "pdftestutil.h"
#include "testsupport.h"

using namespace pdftest;

namespace {

class PdfLoad : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(IsPdfiumAvailable(true, true)); }
  lmrtest::TempDir fDir;
};

TFileStream Open(const std::string& F) { return TFileStream(F, fmOpenRead | fmShareDenyWrite); }

// The sizes and resolutions of the page-loading rules.
TEST_F(PdfLoad, RenderSizesFollowTheFitRules) {
  const std::string F = MakePdfFromPs(fDir.path(), "sizes.pdf",
                                      "<< /PageSize [595 842] >> setpagedevice showpage\n"
                                      "<< /PageSize [600 400] >> setpagedevice showpage\n"
                                      "<< /PageSize [595 842] >> setpagedevice showpage\n");
  struct TRow {
    int Page, W, H;
    TIEPdfPageRotation Rot;
    int BW, BH, OW, OH, Dpi;
  } Rows[] = {
      {0, 1000, 1000, ieprNormal, 707, 1000, 595, 842, 86},
      {0, -1, -1, ieprNormal, 595, 842, 595, 842, 72},
      {1, 300, 300, iepr90Clockwise, 200, 300, 600, 400, 36},
      {1, 300, 0, ieprNormal, 600, 400, 600, 400, 72},
  };
  for (const TRow& R : Rows) {
    TFileStream S = Open(F);
    TIEBitmap B;
    TIOParams P;
    int OW = 0, OH = 0, DX = 0, DY = 0;
    EXPECT_EQ(RenderPdfStreamPage(&B, &P, S, R.Page, R.W, R.H, "", OW, OH, DX, DY, R.Rot, 0xFFFFFF, -1), 3);
    EXPECT_EQ(B.Width(), R.BW) << R.Page << " " << R.W;
    EXPECT_EQ(B.Height(), R.BH) << R.Page << " " << R.W;
    EXPECT_EQ(OW, R.OW);
    EXPECT_EQ(OH, R.OH);
    EXPECT_EQ(DX, R.Dpi);
    EXPECT_EQ(DY, R.Dpi);
  }
  // Past the end: the count, nothing drawn, the outputs as they were.
  TFileStream S = Open(F);
  TIEBitmap B;
  int OW = -7, OH = -7, DX = -7, DY = -7;
  EXPECT_EQ(RenderPdfStreamPage(&B, nullptr, S, 5, -1, -1, "", OW, OH, DX, DY, ieprNormal, 0xFFFFFF, -1), 3);
  EXPECT_TRUE(B.IsEmpty());
  EXPECT_EQ(OW, -7);
  EXPECT_EQ(DY, -7);
}

// The page is drawn straight into the bitmap's rows: the page colour in
// every pixel the page leaves empty, blue first in each pixel, what is
// drawn where the page puts it, and the row padding (a width of 3 bytes a
// pixel that is no multiple of 4) zero.
TEST_F(PdfLoad, PageColourAndDrawingLandInTheBitmapRows) {
  const std::string F = MakePdfFromPs(fDir.path(), "colour.pdf",
                                      "<< /PageSize [101 50] >> setpagedevice 0 0 0 setrgbcolor 0 0 10 50 rectfill "
                                      "showpage\n");
  TFileStream S = Open(F);
  TIEBitmap B;
  int OW = 0, OH = 0, DX = 0, DY = 0;
  ASSERT_EQ(RenderPdfStreamPage(&B, nullptr, S, 0, -1, -1, "", OW, OH, DX, DY, ieprNormal, 0x336699, -1), 1);
  ASSERT_EQ(B.Width(), 101);
  ASSERT_EQ(B.Height(), 50);
  ASSERT_GT(B.RowLen(), 101 * 3);
  for (int y = 0; y < B.Height(); ++y) {
    const uint8_t* Row = B.GetScanLine(y);
    for (int x = 0; x < B.Width(); ++x) {
      const uint8_t* P = Row + 3 * x;
      const std::vector<uint8_t> Want = x < 10 ? std::vector<uint8_t>{0, 0, 0} : std::vector<uint8_t>{0x33, 0x66, 0x99};
      ASSERT_EQ(std::vector<uint8_t>(P, P + 3), Want) << x << "," << y;
    }
    for (int i = 101 * 3; i < B.RowLen(); ++i) ASSERT_EQ(Row[i], 0) << i << "," << y;
  }
}

TEST_F(PdfLoad, ContentTestAndFlags) {
  struct {
    std::string Bytes;
    bool Pdf;
  } Rows[] = {{"%PDF-1.7\n", true}, {" %PDF-1.7\n", false}, {"%PDF", false}, {"%PDF-", true}, {"", false}};
  for (const auto& R : Rows) {
    TMemoryStream S;
    S.Write(R.Bytes.data(), (int64_t)R.Bytes.size());
    S.SetPosition(0);
    EXPECT_EQ(IsPdfStream(S), R.Pdf) << R.Bytes;
    EXPECT_EQ(S.Position(), 0);
  }
  EXPECT_EQ(PdfRenderFlags(kIEPdfDefaultOptions), 0x03);
  EXPECT_EQ(PdfRenderFlags(iepoNoSmoothing | iepoPrinting | iepoGrayScale), 0x7808);
}

TEST_F(PdfLoad, FrontLoadsPagesWithCountAndMetadata) {
  const std::string F = MakePdf(fDir.path(), "three.pdf");
  const lmrtest::ToolResult Info = lmrtest::RunToolOk("pdfinfo", {F});
  TIEBitmap B;
  TDerorIrIO IO(&B);
  IO.Params().SetImageIndex(1);
  ASSERT_TRUE(IO.LoadFromFilePDF(F, -1, -1, "")) << IO.LastError();
  TIOParams& P = IO.Params();
  EXPECT_EQ(P.ImageCount(), 3);
  EXPECT_EQ(P.FileType, ftPDF);
  EXPECT_EQ(P.FileName, F);
  EXPECT_EQ(B.Width(), 595);
  EXPECT_EQ(B.Height(), 842);
  EXPECT_EQ(P.DpiX(), 72);
  EXPECT_EQ(P.PDF_Title, "Test title");
  EXPECT_EQ(P.PDF_Author, "Test author");
  EXPECT_NE(Info.out.find("Producer:"), std::string::npos);
  EXPECT_NE(Info.out.find(P.PDF_Producer), std::string::npos) << P.PDF_Producer;
  EXPECT_NE(Info.out.find("PDF version:     " + P.PDF_FileVersion + "\n"), std::string::npos) << P.PDF_FileVersion;
  // Page 2 (blue block) against poppler at the same size.
  const TDiff D = Compare(FromBitmap(B), Poppler(F, 2, {"-r", "72"}));
  EXPECT_LE(D.Mean, 2.0);
  EXPECT_LT(D.Far, 0.01);

  // A page past the end fails with its reason.
  P.SetImageIndex(7);
  EXPECT_FALSE(IO.LoadFromFilePDF(F, -1, -1, ""));
  EXPECT_NE(IO.LastError().find("page 8 does not exist (the document has 3 pages)"), std::string::npos)
      << IO.LastError();
  // The parameters-only read: page size in points, 72 dots per inch.
  TDerorIrIO IO2;
  ASSERT_TRUE(IO2.ParamsFromFile(F, false));
  EXPECT_EQ(IO2.Params().Width(), 595);
  EXPECT_EQ(IO2.Params().ImageCount(), 3);
  EXPECT_EQ(CountPdfFilePages(F, ""), 3);
}

TEST_F(PdfLoad, PageAt150DpiMatchesPoppler) {
  const std::string F = MakePdf(fDir.path(), "p.pdf", 1);
  TIEBitmap B;
  TDerorIrIO IO(&B);
  ASSERT_TRUE(IO.LoadFromFilePDF(F, 1240, 1754, "")) << IO.LastError();
  EXPECT_EQ(B.Height(), 1754);
  const TDiff D = Compare(FromBitmap(B), Poppler(F, 1, {"-scale-to-x", std::to_string(B.Width()), "-scale-to-y",
                                                        std::to_string(B.Height())}));
  EXPECT_LE(D.Mean, 2.0);
  EXPECT_LT(D.Far, 0.01);
}

// Encryption of every kind, passwords right, wrong, empty and non-ASCII.
TEST_F(PdfLoad, EncryptedDocuments) {
  const std::string Plain = MakePdf(fDir.path(), "plain.pdf", 2);
  const std::string U = "us\xC3\xBC" "r";  // "usür"
  struct TKind {
    const char* Bits;
    std::vector<std::string> Global, Encrypt;
  } Kinds[] = {{"40", {"--allow-weak-crypto"}, {}}, {"128", {}, {"--use-aes=y"}}, {"256", {}, {}}};
  for (const TKind& K : Kinds) {
    const std::string F = fDir.file(std::string("enc") + K.Bits + ".pdf");
    std::vector<std::string> A = K.Global;
    A.insert(A.end(), {"--encrypt", U, "owner", K.Bits});
    A.insert(A.end(), K.Encrypt.begin(), K.Encrypt.end());
    A.insert(A.end(), {"--", Plain, F});
    lmrtest::RunToolOk("qpdf", A);
    struct {
      std::string Password;
      bool Opens;
    } Rows[] = {{U, true}, {"owner", true}, {"wrong", false}, {"", false}};
    for (const auto& R : Rows) {
      TIEBitmap B;
      TDerorIrIO IO(&B);
      EXPECT_EQ(IO.LoadFromFilePDF(F, -1, -1, R.Password), R.Opens) << K.Bits << " " << R.Password;
      if (!R.Opens) {
        EXPECT_NE(IO.LastError().find("Invalid password"), std::string::npos) << IO.LastError();
      }
      if (R.Opens) {
        EXPECT_EQ(IO.Params().ImageCount(), 2);
      }
    }
  }
}

// Damaged input fails with a reason, quickly.
TEST_F(PdfLoad, DamagedInputFailsWithReason) {
  const std::string Good = MakePdf(fDir.path(), "good.pdf", 1);
  const std::vector<uint8_t> G = lmrtest::ReadFileBytes(Good);
  std::string Loop = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                     "2 0 obj<</Type/Pages/Kids[2 0 R]/Count 1>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  std::string Huge = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                     "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 2000000000>>endobj\n"
                     "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  std::string Zero = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                     "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                     "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 0 0]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  struct {
    std::string Name, Bytes, Reason;
  } Rows[] = {
      {"empty", "", "PDF: "},
      {"header only", "%PDF-1.7\n", "PDF: "},
      {"truncated", std::string(G.begin(), G.begin() + G.size() / 3), "PDF: "},
      {"page-tree loop", Loop, "PDF: "},
      {"huge count", Huge, "PDF: "},
      {"0x0 page", Zero, "PDF: "},
  };
  for (const auto& R : Rows) {
    const std::string F = fDir.file("bad.pdf");
    lmrtest::WriteFileBytes(F, R.Bytes);
    TIEBitmap B;
    TDerorIrIO IO(&B);
    const auto T0 = std::chrono::steady_clock::now();
    const bool Ok = IO.LoadFromFilePDF(F, -1, -1, "");
    const double Secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
    EXPECT_LT(Secs, 10.0) << R.Name;
    // What poppler renders may load; otherwise a reason names the format.
    if (!Ok) {
      EXPECT_NE(IO.LastError().find(R.Reason), std::string::npos) << R.Name << ": " << IO.LastError();
    } else {
      EXPECT_FALSE(B.IsEmpty()) << R.Name;
    }
  }
}

// A one-page PDF drawing image object 5, from hand-built objects with exact
// offsets; PrevLoop: a second cross-reference section, newest, without
// /Root, whose /Prev leads to the first, whose /Prev leads back. The page's
// content: the drawing of the image, or Content stored under ContentDict.
std::string ImagePdf(const std::string& ImageDict, const std::string& ImageData, bool PrevLoop = false,
                     const std::string& ContentDict = "",
                     const std::string& Content = "q 100 0 0 100 0 0 cm /Im0 Do Q") {
  const std::vector<std::string> Objs = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /XObject << /Im0 5 0 R >> >> "
      "/Contents 4 0 R >>",
      "<< " + ContentDict + " /Length " + std::to_string(Content.size()) + " >>\nstream\n" + Content + "\nendstream",
      "<< /Type /XObject /Subtype /Image " + ImageDict + " /Length " + std::to_string(ImageData.size()) +
          " >>\nstream\n" + ImageData + "\nendstream"};
  std::string S = "%PDF-1.4\n";
  std::vector<size_t> Offsets;
  for (size_t i = 0; i < Objs.size(); ++i) {
    Offsets.push_back(S.size());
    S += std::to_string(i + 1) + " 0 obj\n" + Objs[i] + "\nendobj\n";
  }
  const size_t First = S.size();
  S += "xref\n0 6\n0000000000 65535 f \n";
  char Line[32];
  for (size_t Off : Offsets) {
    snprintf(Line, sizeof Line, "%010zu 00000 n \n", Off);
    S += Line;
  }
  if (!PrevLoop) return S + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(First) + "\n%%EOF\n";
  const std::string Second = "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 6 /Prev " + std::to_string(First) +
                             " >>\n";
  const size_t SecondAt = S.size() + std::string("trailer\n<< /Size 6 /Root 1 0 R /Prev 0000000000 >>\n").size();
  snprintf(Line, sizeof Line, "%010zu", SecondAt);
  return S + "trailer\n<< /Size 6 /Root 1 0 R /Prev " + Line + " >>\n" + Second + "startxref\n" +
         std::to_string(SecondAt) + "\n%%EOF\n";
}

// A baseline JPEG of 64 x 48 pixels from cjpeg, as bytes.
std::string Jpeg(const std::string& Dir) {
  std::string Ppm = "P6\n64 48\n255\n";
  for (int i = 0; i < 64 * 48; ++i) Ppm += {char(i % 64 * 4), char(i / 64 * 5), char(90)};
  lmrtest::WriteFileBytes(Dir + "/in.ppm", Ppm);
  lmrtest::RunToolOk("cjpeg", {"-outfile", Dir + "/in.jpg", Dir + "/in.ppm"});
  const std::vector<uint8_t> J = lmrtest::ReadFileBytes(Dir + "/in.jpg");
  return std::string(J.begin(), J.end());
}

// What the engine reports reaches the load: a decoder's warning and a
// repair as warnings, an image past the limits record's ratio left out with
// a warning (the record handed down: lifted, the image is drawn), and
// cross-reference data that lead to no page as the reason.
TEST_F(PdfLoad, EngineReportsReachTheLoad) {
  const std::string J = Jpeg(fDir.path());
  const size_t Dqt = J.find("\xFF\xDB");
  const size_t Sof = J.find("\xFF\xC0");
  ASSERT_NE(Dqt, std::string::npos);
  ASSERT_NE(Sof, std::string::npos);
  const std::string Junk = J.substr(0, Dqt) + std::string(6, '\0') + J.substr(Dqt);
  std::string Huge = J;  // the frame header says 6000 x 6000
  Huge.replace(Sof + 5, 4, std::string("\x17\x70\x17\x70", 4));
  std::string NoObjects = ImagePdf("/Width 1 /Height 1", "x", true);
  const size_t Xref = NoObjects.find("xref");
  NoObjects.replace(9, Xref - 9, std::string(Xref - 9, ' '));
  const std::string Rgb = "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode";
  // Page content of two Deflate layers over 40 MB of spaces (a few hundred
  // stored bytes), and the image's drawing under one layer.
  auto Deflate = [](const std::string& In) {
    std::string Out(compressBound(uLong(In.size())), '\0');
    uLongf N = uLongf(Out.size());
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(Out.data()), &N, reinterpret_cast<const Bytef*>(In.data()),
                        uLong(In.size()), 9),
              Z_OK);
    Out.resize(N);
    return Out;
  };
  const std::string Spaces = Deflate(Deflate(std::string(40 << 20, ' ') + "q 100 0 0 100 0 0 cm /Im0 Do Q"));
  const std::string Draw = Deflate("q 100 0 0 100 0 0 cm /Im0 Do Q");
  struct {
    const char* Name;
    std::string Bytes;
    bool Lifted, Loads;
    std::string Text;  // in a warning, or in the reason
  } Rows[] = {
      {"junk in the JPEG", ImagePdf("/Width 64 /Height 48 " + Rgb, Junk), false, true,
       "PDF: jpeg: Corrupt JPEG data: 6 extraneous bytes before marker 0xdb"},
      {"trailer loop", ImagePdf("/Width 64 /Height 48 " + Rgb, J, true), false, true,
       "the file is damaged; its objects were read one by one and 1 page was found"},
      {"trailer loop without objects", NoObjects, false, false,
       "PDF: the cross-reference data is broken and no page could be recovered"},
      {"image past the ratio", ImagePdf("/Width 6000 /Height 6000 " + Rgb, Huge), false, true,
       "an image claims 6000 x 6000 pixels (103 MB) from"},
      {"image past the ratio, limits lifted", ImagePdf("/Width 6000 /Height 6000 " + Rgb, Huge), true, true, ""},
      // Content streams are operators: one coded as an image is not read,
      // and one decoding beyond what its stored bytes could hold is cut
      // and the page refused (not shown cut).
      {"content coded as a JPEG", ImagePdf("/Width 64 /Height 48 " + Rgb, J, false, "/Filter /DCTDecode", Huge),
       false, false, "PDF: page 1: a content stream is coded as an image (DCTDecode)"},
      {"content behind Deflate coded as a JPEG",
       ImagePdf("/Width 64 /Height 48 " + Rgb, J, false, "/Filter [/FlateDecode /DCTDecode]", Deflate(Huge)), false,
       false, "a content stream is coded as an image (DCTDecode)"},
      {"content of 40 MB from two Deflate layers",
       ImagePdf("/Width 64 /Height 48 " + Rgb, J, false, "/Filter [/FlateDecode /FlateDecode]", Spaces), false, false,
       "PDF: page 1: a content stream decodes to more than 16777216 bytes from " + std::to_string(Spaces.size()) +
           " stored bytes"},
      {"content of 40 MB from two Deflate layers, limits lifted",
       ImagePdf("/Width 64 /Height 48 " + Rgb, J, false, "/Filter [/FlateDecode /FlateDecode]", Spaces), true, true,
       ""},
      {"content under Deflate", ImagePdf("/Width 64 /Height 48 " + Rgb, J, false, "/Filter /FlateDecode", Draw),
       false, true, ""},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    const std::string F = fDir.file("reports.pdf");
    lmrtest::WriteFileBytes(F, R.Bytes);
    IELimits().Enabled = !R.Lifted;
    TIEBitmap B;
    TDerorIrIO IO(&B);
    const bool Ok = IO.LoadFromFilePDF(F, -1, -1, "");
    IELimits().Enabled = true;
    ASSERT_EQ(Ok, R.Loads) << IO.LastError();
    std::string Warnings;
    for (const std::string& W : IO.LastWarnings()) Warnings += W + "\n";
    const std::string Reports = Warnings + IO.LastError();
    if (!R.Text.empty()) {
      EXPECT_NE(Reports.find(R.Text), std::string::npos) << Reports;
    }
    if (R.Lifted) {
      EXPECT_EQ(Warnings.find("an image claims"), std::string::npos) << Warnings;
    }
    if (R.Loads) {
      EXPECT_EQ(IO.Params().ImageCount(), 1);
    }
  }
}

TEST_F(PdfLoad, MultiImageRowGivesOnePerPage) {
  const std::string F = MakePdf(fDir.path(), "three.pdf");
  TDerorIrMIO M;
  ASSERT_TRUE(M.LoadFromFile(F, 0)) << M.LastError();
  ASSERT_EQ(M.IEMBitmap()->Count(), 3);
  for (int i = 0; i < 3; ++i) {
    TIOParams& P = *M.GetParams(i);
    EXPECT_EQ(P.FileType, ftPDF);
    EXPECT_EQ(P.Width(), 595);
    EXPECT_EQ(P.DpiX(), 72);
    EXPECT_EQ(P.ImageCount(), 3);
    EXPECT_EQ(P.PDF_Title, "Test title");
  }
}

// Paging through a file opens its document once; a replaced file is opened
// anew, and a document left alone is closed.
TEST_F(PdfLoad, PagingThroughAFileOpensItOnce) {
  const std::string F = MakePdf(fDir.path(), "book.pdf", 3);
  auto Age = [](const std::string& Path) {
    const timespec Old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Old, 0), 0);
  };
  Age(F);
  PdfKeepDocumentForTests(60000, nullptr);
  int64_t Opens0 = 0, Opens = 0;
  PdfKeepDocumentForTests(-1, &Opens0);
  auto Load = [&](int Page, int WantCount) {
    TIEBitmap B;
    TDerorIrIO IO(&B);
    IO.Params().SetImageIndex(Page);
    ASSERT_TRUE(IO.LoadFromFilePDF(F, -1, -1, "")) << IO.LastError();
    EXPECT_EQ(IO.Params().ImageCount(), WantCount);
    EXPECT_GT(B.Width(), 0);
  };
  for (int Page : {0, 1, 2, 1}) Load(Page, 3);
  PdfKeepDocumentForTests(-1, &Opens);
  EXPECT_EQ(Opens - Opens0, 1);
  // Replaced by another file under the same name: its own pages.
  const std::string Two = MakePdf(fDir.path(), "two.pdf", 2);
  Age(Two);
  ASSERT_EQ(std::rename(Two.c_str(), F.c_str()), 0);
  Load(1, 2);
  PdfKeepDocumentForTests(-1, &Opens);
  EXPECT_EQ(Opens - Opens0, 2);
  // A file written a moment ago is never kept: it may change again within
  // the clock's step.
  const std::string Fresh = MakePdf(fDir.path(), "fresh.pdf", 2);
  for (int i = 0; i < 2; ++i) {
    TIEBitmap B;
    TDerorIrIO IO(&B);
    ASSERT_TRUE(IO.LoadFromFilePDF(Fresh, -1, -1, ""));
  }
  PdfKeepDocumentForTests(-1, &Opens);
  EXPECT_EQ(Opens - Opens0, 2);
  // Left alone, the document is closed: the next page opens it again.
  PdfKeepDocumentForTests(0, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  PdfKeepDocumentForTests(2000, nullptr);
  Load(0, 2);
  PdfKeepDocumentForTests(-1, &Opens);
  EXPECT_EQ(Opens - Opens0, 3);
}

}  // namespace
