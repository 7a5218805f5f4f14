// The PSD codec's entries of the codec table (codecs/iecodecreg.h): none. The
// PSD descriptor and the front call the reader, writer and content test
// directly.
#include "codecs/iecodecreg.h"

void IERegisterPsdCodecs(TIECodecTable&) {}
