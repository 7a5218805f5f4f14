// The DICOM codec and the metafile reader have no entries in the codec table
// (codecs/iecodecreg.h): their descriptors and the front call them directly.
#include "codecs/iecodecreg.h"
#include "record/iecodecs.h"

void IERegisterSpecialCodecs(TIECodecTable&) {}
