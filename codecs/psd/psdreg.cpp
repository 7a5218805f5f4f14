// The PSD codec's entries of the codec table (codecs/iecodecreg.h).
#include "codecs/iecodecreg.h"
#include "codecs/psd/iepsd.h"
#include "record/iecodecs.h"

void IERegisterPsdCodecs(TIECodecTable& Table) {
  Table.ReadPsdStream = &ReadPsdStream;
  Table.WritePsdStream = &WritePsdStream;
}
