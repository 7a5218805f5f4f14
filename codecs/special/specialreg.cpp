// The DICOM codec's and the metafile reader's entries of the codec table
// (codecs/iecodecreg.h).
#include "codecs/iecodecreg.h"
#include "codecs/special/iedicomread.h"
#include "codecs/special/iedicomwrite.h"
#include "codecs/special/iemetafile.h"
#include "record/iecodecs.h"

void IERegisterSpecialCodecs(TIECodecTable& Table) {
  Table.IsDicomStream = &IsDicomStream;
  Table.ReadDicomStream = &ReadDicomStream;
  Table.DicomFileImageCount = &DicomFileImageCount;
  Table.DicomWriteBegin = &DicomWriteBegin;
  Table.DicomWriteImage = &DicomWriteImage;
  Table.DicomWriteEnd = &DicomWriteEnd;
  Table.DicomReplaceTags = &DicomReplaceTags;
  Table.IsWmfStream = &IsWmfStream;
  Table.IsEmfStream = &IsEmfStream;
}
