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

}  // namespace

void IERegisterPdfCodecs(TIECodecTable& Table) {
  Table.IsPdfiumAvailable = &IsPdfiumAvailable;
  Table.PdfDocumentPageCount = &PdfDocumentPageCount;
}
