// Start-up wiring of the PDF engine: the codec entry table, the component's
// PDF loads and the single PDF saver's viewer path.
#include "codecs/pdf/iepdf.h"
#include "front/deroririo.h"
#include "record/iecodecs.h"
#include "front/ieview.h"

extern "C" {
// Referenced by the link options of lmr_image (codecs/pdf/CMakeLists.txt).
extern const int lmr_pdf_codecs_anchor;
const int lmr_pdf_codecs_anchor = 1;
}

namespace {

int32_t PdfDocumentPageCount(TStream& Stream, const std::string& Password) {
  TPdfDocument D;
  D.LoadFromStream(Stream, Password);
  return D.PageCount();
}

int32_t RenderStreamPage(TIEBitmap* Bitmap, TIOParams& IOParams, TStream& Stream, int32_t PageIndex, int32_t Width,
                         int32_t Height, const std::string& Password, int32_t& OutWidth, int32_t& OutHeight,
                         int32_t& OutDpiX, int32_t& OutDpiY, bool, int32_t PageColor, int32_t LastOption) {
  return RenderPdfStreamPage(Bitmap, &IOParams, Stream, PageIndex, Width, Height, Password, OutWidth, OutHeight,
                             OutDpiX, OutDpiY, ieprNormal, PageColor, LastOption);
}

void ReadParamsPDF(TDerorIrIO& IO, TStream& Stream, TProgressRec& Progress) {
  LoadPdfPage(IO, Stream, -1, -1, "", true, Progress);
}

// The attached view's active PDF viewer writes its document (every page).
bool SaveViewerPdf(TDerorIrIO& IO, TStream& Stream) {
  TIEView* V = IO.GetAttachedDerorIr();
  if (V == nullptr || !IO.HasActivePDFViewer()) return false;
  TIEPdfViewerInteraction* Viewer = V->PdfViewer();
  if (Viewer == nullptr || !Viewer->Active() || !Viewer->Document().Active()) return false;
  Viewer->SaveToStream(Stream);
  return true;
}

struct TPdfCodecRegistration {
  TPdfCodecRegistration() {
    IECodecs.IsPdfiumAvailable = &IsPdfiumAvailable;
    IECodecs.IsPdfStream = &IsPdfStream;
    IECodecs.PdfDocumentPageCount = &PdfDocumentPageCount;
    IECodecs.RenderPdfStreamPage = &RenderStreamPage;
    IELoadHooks().LoadPDF = &LoadPdfIntoComponent;
    IELoadHooks().ReadParamsPDF = &ReadParamsPDF;
    TDerorIrIO::SaveHooks().SaveViewerPdf = &SaveViewerPdf;
  }
};

const TPdfCodecRegistration Registration;

}  // namespace
