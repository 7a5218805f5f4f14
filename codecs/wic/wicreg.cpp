// The system imaging component's reader and writer in the codec table
// (codecs/iecodecreg.h), and the library's limits record and TIFF directory
// reader handed down to the component.
#include "codecs/iecodecreg.h"
#include "codecs/wic/iewic.h"
#include "record/iecodecs.h"
#include "record/ielimits.h"
#include "platform/imaging/rawframe.h"
#include "platform/imaging/wicraw.h"

void IERegisterWicCodecs(TIECodecTable& Table) {
  Table.IsWicAvailable = &IsWicAvailable;
  Table.IsWicFormatStream = &IsWicFormatStream;
  Table.ReadWicStream = &ReadWicStream;
  Table.WriteWicStream = &WriteWicStream;
  // The component stands below the library: it gets the library's limits
  // record and TIFF directory reader handed down.
  lmr::imaging::UseLimits(&IELimits());
  lmr::imaging::SetTiffQueryReaderFactory(&lmr::imaging::MakeLibraryTiffQueryReader);
}
