// The camera RAW, CRW and JPEG 2000 codecs' entries of the codec table
// (codecs/iecodecreg.h).
#include "codecs/iecodecreg.h"
#include "codecs/camera/iecrw.h"
#include "codecs/coders/iej2k.h"
#include "record/iecodecs.h"

void IERegisterCameraCodecs(TIECodecTable& Table) {
  Table.ReadJ2000Stream = &ReadJ2000Stream;
  Table.WriteJ2000Stream = &WriteJ2000Stream;
  Table.LoadJpegFromCrw = &LoadJpegFromCrw;
}
