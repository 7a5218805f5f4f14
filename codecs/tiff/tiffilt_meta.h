// The TIFF reader's metadata: what a page carries besides its pixels (the
// EXIF values of the page directory and of the EXIF, GPS and
// Interoperability directories, the user comment, the maker note, IPTC, XMP,
// the Photoshop blocks, the two annotation tags and the ICC profile) copied
// into the caller's TIOParams. JPEG and camera files get their EXIF fields
// through the same code, since their EXIF blocks are read as TIFF.
//
// Nothing here fails the load: an absent tag gives the field's absent value,
// and a block that is damaged, too large for the limits record or refused by
// its parser leaves its field empty with a warning in the progress record.
#pragma once

#include <string>

class TTIFFReaderContext;
class TIOParams;
struct TProgressRec;

// Called once per page by the reader after the image-structure tags, with
// the page, EXIF, GPS and Interoperability directories loaded in Ctx. IPTC
// and XMP are read only with GetMetaData.
// Page: the main directory is a TIFF page (not the IFD0 of an EXIF block),
// whose entries without a field are kept as page entries (TIEExifRawDir::Page).
void ReadTiffMetadata(TTIFFReaderContext& Ctx, TIOParams& P, TProgressRec& Progress, bool Page);
