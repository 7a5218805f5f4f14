// The camera RAW and CRW codecs have no entries in the codec table
// (codecs/iecodecreg.h): their descriptor and the front call them directly.
#include "codecs/iecodecreg.h"
#include "record/iecodecs.h"

void IERegisterCameraCodecs(TIECodecTable&) {}
