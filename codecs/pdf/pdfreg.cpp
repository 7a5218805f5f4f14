// The PDF engine's entries of the codec table (codecs/iecodecreg.h).
#include "codecs/iecodecreg.h"
#include "codecs/pdf/iepdf.h"
#include "record/iecodecs.h"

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

}  // namespace

void IERegisterPdfCodecs(TIECodecTable& Table) {
  Table.IsPdfiumAvailable = &IsPdfiumAvailable;
  Table.IsPdfStream = &IsPdfStream;
  Table.PdfDocumentPageCount = &PdfDocumentPageCount;
  Table.RenderPdfStreamPage = &RenderStreamPage;
}
