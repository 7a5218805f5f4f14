// The engine loader against stand-in engines: a complete one, one without a
// required name, one without the optional names, and none at all.
#include <gtest/gtest.h>

#include <filesystem>

#include "codecs/pdf/iepdf.h"
#include "codecs/pdf/pdfiumlib.h"
#include "record/ieiolib.h"
#include "record/iesettings.h"
#include "testsupport.h"

namespace {

class PdfLoader : public ::testing::Test {
protected:
  void SetUp() override {
    UnloadPdfiumLibrary();
    IESetProgramFolder(fDir.path());
  }
  void TearDown() override {
    UnloadPdfiumLibrary();
    IESetProgramFolder("");
  }
  // The stand-in Name becomes the program folder's engine.
  void Install(const std::string& Name) {
    std::filesystem::copy_file(std::string(LMR_PDF_FAKES) + "/" + Name + ".so", fDir.file(PdfiumLibraryFileName),
                               std::filesystem::copy_options::overwrite_existing);
  }
  lmrtest::TempDir fDir;
};

std::string ThrownBy(void (*F)()) {
  try {
    F();
  } catch (const std::exception& E) {
    return E.what();
  }
  return "";
}

TEST_F(PdfLoader, TableHoldsEveryNameInOrder) {
  const auto& T = PdfiumImports();
  ASSERT_EQ(T.size(), 160u);
  EXPECT_STREQ(T.front().Name, "FPDF_InitLibrary");
  EXPECT_STREQ(T.back().Name, "DUDA_TakeRenderRefusal");
  int Optional = 0, Stubbed = 0;
  for (const TPdfImport& I : T) {
    Optional += I.Optional;
    Stubbed += I.Stub;
  }
  EXPECT_EQ(Optional, 9);
  EXPECT_EQ(Stubbed, 5);
}

TEST_F(PdfLoader, MissingFileAnswersFalseAndCallsRaiseNotLoaded) {
  EXPECT_FALSE(LoadPdfiumLibrary(true));
  EXPECT_FALSE(IsPdfiumAvailable(false, true));
  try {
    IsPdfiumAvailable(true, true);
    ADD_FAILURE() << "no exception";
  } catch (const EIEException& E) {
    EXPECT_EQ(E.Message, "A required library file (libdudav64.so) was not found in " + fDir.path() +
                             "/; PDF documents cannot be opened");
  }
  EXPECT_EQ(ThrownBy([] { pdfium::FPDF_GetPageCount(nullptr); }), "PDFium is not loaded");
  EXPECT_NE(IEGetGlobalSettings().DLLLoadingLog().find("DLL not found: " + fDir.file("libdudav64.so")),
            std::string::npos);
  // A document without the engine reports it at its first call.
  EXPECT_EQ(ThrownBy([] {
              TPdfDocument D2;
              TMemoryStream S2;
              S2.Write("%PDF-1.4\n", 9);
              S2.SetPosition(0);
              D2.LoadFromStream(S2, "");
            }),
            "PDFium is not loaded");
}

TEST_F(PdfLoader, MissingRequiredNameUnloadsAndIsRetriedLater) {
  Install("fake_no_loadpage");
  try {
    LoadPdfiumLibrary(true);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message, "Symbol \"FPDF_LoadPage\" was not found in libdudav64.so");
  }
  EXPECT_FALSE(PdfiumLoaded());
  // Every variable is back at the not-loaded stub, also those found before.
  EXPECT_EQ(ThrownBy([] { pdfium::FPDF_GetPageCount(nullptr); }), "PDFium is not loaded");
  EXPECT_FALSE(IsPdfiumAvailable(false, true));
  // A complete engine in its place is loaded by the next call.
  Install("fake_full");
  EXPECT_TRUE(LoadPdfiumLibrary(true));
  EXPECT_TRUE(PdfiumLoaded());
  EXPECT_EQ(pdfium::FPDF_GetPageCount(nullptr), 0);
  EXPECT_TRUE(IsPdfiumAvailable(false, true));
  EXPECT_NE(IEGetGlobalSettings().ActivePlugIns() & iepiPDFium, 0);
}

TEST_F(PdfLoader, MissingOptionalNamesGetTheirStubs) {
  Install("fake_no_optional");
  ASSERT_TRUE(LoadPdfiumLibrary(true));
  EXPECT_EQ(ThrownBy([] { pdfium::FPDF_BStr_Init(nullptr); }), "PDFium function is not supported");
  EXPECT_EQ(ThrownBy([] { pdfium::FPDF_GetRecommendedV8Flags(); }), "PDFium function is not supported");
  EXPECT_EQ(ThrownBy([] { pdfium::FPDF_InitEmbeddedLibraries(""); }), "PDFium function is not supported");
  // The engine's extensions stay null and the binding does without them.
  EXPECT_EQ(pdfium::DUDA_SetLimits, nullptr);
  EXPECT_EQ(pdfium::DUDA_TakeMessages, nullptr);
  EXPECT_EQ(pdfium::DUDA_TakeRenderRefusal, nullptr);
  EXPECT_TRUE(PdfTakeEngineMessages().empty());
  EXPECT_TRUE(PdfTakeRenderRefusal().empty());
  // The required ones are the engine's.
  EXPECT_EQ(pdfium::FPDF_GetLastError(), 0u);
}

}  // namespace
