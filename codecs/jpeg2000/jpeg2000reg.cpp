// The JPEG 2000 codec's entries of the codec table (codecs/iecodecreg.h).
#include "codecs/iecodecreg.h"
#include "codecs/jpeg2000/iej2k.h"
#include "record/iecodecs.h"

void IERegisterJpeg2000Codecs(TIECodecTable& Table) {
  Table.ReadJ2000Stream = &ReadJ2000Stream;
  Table.WriteJ2000Stream = &WriteJ2000Stream;
}
