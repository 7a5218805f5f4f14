// The DICOM codec has no entries in the codec table (codecs/iecodecreg.h):
// its descriptor and the front call it directly.
#include "codecs/iecodecreg.h"
#include "record/iecodecs.h"

void IERegisterDicomCodecs(TIECodecTable&) {}
