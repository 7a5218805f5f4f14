// The codec folders' entries of the codec table (record/iecodecs.h).
//
// Each folder of codecs/ has one registration routine, in its <folder>reg.cpp:
// it sets the folder's entries of the table, and the defaults of the layers
// below that the folder's codecs serve (LZW routines, colour reductions, the
// icon reader, the imaging component's limits). No codec registers itself:
// the front calls every routine once at start-up (front/iecodecsetup.cpp),
// then installs its own hooks over them.
#pragma once

struct TIECodecTable;

void IERegisterTiffCodecs(TIECodecTable& Table);      // TIFF, TIFF EXIF injection
void IERegisterJpegCodecs(TIECodecTable& Table);      // JPEG
void IERegisterRewriteCodecs(TIECodecTable& Table);   // the merge of EXIF changes into a block
void IERegisterRasterCodecs(TIECodecTable& Table);    // BMP, GIF, PNG
void IERegisterDicomCodecs(TIECodecTable& Table);     // none: DICOM is called directly
void IERegisterMetafileCodecs(TIECodecTable& Table);  // none: metafiles are called directly
void IERegisterDocumentCodecs(TIECodecTable& Table);  // the counts of layer and vector object files
void IERegisterPsdCodecs(TIECodecTable& Table);       // none: PSD is called directly
void IERegisterJpeg2000Codecs(TIECodecTable& Table);  // JPEG 2000
void IERegisterCameraCodecs(TIECodecTable& Table);    // none: camera RAW and CRW are called directly
void IERegisterWicCodecs(TIECodecTable& Table);       // the system imaging component
void IERegisterPdfCodecs(TIECodecTable& Table);
