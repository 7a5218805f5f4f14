// The JPEG codec's entries of the codec table: the JPEG reader and writer and
// the replacement of a JPEG's own EXIF block (codecs/iecodecreg.h).
#include "codecs/iecodecreg.h"
#include "codecs/jpeg/jpegfilt.h"
#include "record/iecodecs.h"

void IERegisterJpegCodecs(TIECodecTable& Table) {
  Table.ReadJpegStream = &ReadJpegStream;
  Table.WriteJpegStream = &WriteJpegStream;
  Table.JpegReplaceExif = &JpegReplaceExif;
}
