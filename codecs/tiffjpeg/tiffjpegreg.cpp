// The TIFF and JPEG codecs' entries of the codec table: the TIFF reader and
// writer, TIFF EXIF injection, the EXIF thumbnail's tags and the merge of
// EXIF changes into a block, the JPEG reader and writer and the replacement
// of a JPEG's own EXIF block (codecs/iecodecreg.h).
#include "codecs/iecodecreg.h"
#include "codecs/coders/jpegfilt.h"
#include "codecs/tiffjpeg/jpegmetamerge.h"
#include "codecs/tiffjpeg/tiffhandler.h"
#include "codecs/tiffjpeg/tiffilt.h"
#include "codecs/tiffjpeg/tiffilt_write.h"
#include "record/iecodecs.h"

void IERegisterTiffJpegCodecs(TIECodecTable& Table) {
  IERegisterTiffReader(Table);
  Table.WriteTiffStream = &WriteTiffStream;
  Table.InjectTiffExif = &InjectTiffExif;
  Table.ExifThumbnailTags = &ExifThumbnailTags;
  Table.MergeExifPayload = &MergeExifPayload;
  Table.ReadJpegStream = &ReadJpegStream;
  Table.WriteJpegStream = &WriteJpegStream;
  Table.JpegReplaceExif = &JpegReplaceExif;
}
