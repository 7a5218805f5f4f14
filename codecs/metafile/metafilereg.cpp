// The metafile reader has no entries in the codec table (codecs/iecodecreg.h):
// its descriptors and the front call it directly.
#include "codecs/iecodecreg.h"
#include "record/iecodecs.h"

void IERegisterMetafileCodecs(TIECodecTable&) {}
