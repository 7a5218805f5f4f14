// The PDF engine over the input: load from memory, count pages, render page
// 0 small (annotations and form widgets included), extract its text and web
// links. The engine's memory budget is lowered so that a hungry input shows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dudav64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool Ready = [] {
    setenv("LMR_PDF_MEMORY_CAP", "536870912", 0);
    FPDF_InitLibrary();
    return true;
  }();
  (void)Ready;
  FPDF_DOCUMENT Doc = FPDF_LoadMemDocument64(Data, Size, nullptr);
  if (!Doc) return 0;
  if (FPDF_GetPageCount(Doc) > 0) {
    FPDF_PAGE Page = FPDF_LoadPage(Doc, 0);
    if (Page) {
      FPDF_BITMAP Bitmap = FPDFBitmap_Create(48, 48, 1);
      if (Bitmap) {
        FPDFBitmap_FillRect(Bitmap, 0, 0, 48, 48, 0xFFFFFFFF);
        FPDF_RenderPageBitmap(Bitmap, Page, 0, 0, 48, 48, int(Size % 4), FPDF_ANNOT);
        FPDFBitmap_Destroy(Bitmap);
      }
      FPDF_TEXTPAGE Text = FPDFText_LoadPage(Page);
      if (Text) {
        FPDF_PAGELINK Links = FPDFLink_LoadWebLinks(Text);
        FPDFLink_CloseWebLinks(Links);
        FPDFText_ClosePage(Text);
      }
      FPDF_ClosePage(Page);
    }
  }
  FPDF_CloseDocument(Doc);
  return 0;
}
