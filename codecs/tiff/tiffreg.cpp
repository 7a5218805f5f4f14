// The TIFF codec's entries of the codec table: the TIFF reader and writer,
// TIFF EXIF injection and the EXIF thumbnail's tags (codecs/iecodecreg.h).
#include "codecs/iecodecreg.h"
#include "codecs/tiff/tiffhandler.h"
#include "codecs/tiff/tiffilt.h"
#include "codecs/tiff/tiffilt_write.h"
#include "record/iecodecs.h"

void IERegisterTiffCodecs(TIECodecTable& Table) {
  IERegisterTiffReader(Table);
  Table.WriteTiffStream = &WriteTiffStream;
  Table.InjectTiffExif = &InjectTiffExif;
  Table.ExifThumbnailTags = &ExifThumbnailTags;
}
