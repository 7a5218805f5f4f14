// The JPEG 2000 codec's entries of the codec table (codecs/iecodecreg.h); the
// camera RAW and CRW codecs are called directly.
#include "codecs/iecodecreg.h"
#include "codecs/coders/iej2k.h"
#include "record/iecodecs.h"

void IERegisterCameraCodecs(TIECodecTable& Table) {
  Table.ReadJ2000Stream = &ReadJ2000Stream;
  Table.WriteJ2000Stream = &WriteJ2000Stream;
}
