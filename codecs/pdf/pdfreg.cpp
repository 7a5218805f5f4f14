// The PDF engine's entries of the codec table (codecs/iecodecreg.h).
#include "codecs/iecodecreg.h"
#include "codecs/pdf/iepdf.h"
#include "record/iecodecs.h"

void IERegisterPdfCodecs(TIECodecTable& Table) {
  Table.IsPdfiumAvailable = &IsPdfiumAvailable;
}
