// The kinds of kept EXIF entries (TIOParams::EXIF_RawTags) beyond the
// directories TIEExifRawDir names. Only the TIFF reader and writer make and
// read them; every other reader of the list sees directories it does not
// name and passes them by.
//
//   kIERawDirMain: an entry of an EXIF block's IFD0 (a JPEG's) that is no
//     page structure and has no field (PrintIM, a writer's padding): written
//     into the IFD0 of any EXIF block or TIFF page.
//   IEAsStored(Dir): an entry of directory Dir (kIERawDirMain for IFD0) that
//     the record HAS a field for (a fraction, a text), kept as the file
//     stored it: a writer writes these bytes, type and count while the field
//     still holds the value they read as (5617/100 minutes stay 5617/100, a
//     description of 32 zeros stays 32 zeros), and the field otherwise.
#pragma once

#include <cstdint>

#include "record/ioparamtypes.h"

constexpr TIEExifRawDir kIERawDirMain = TIEExifRawDir(4);
constexpr uint8_t kIERawAsStoredBit = 0x10;

constexpr TIEExifRawDir IEAsStored(TIEExifRawDir Dir) { return TIEExifRawDir(uint8_t(Dir) | kIERawAsStoredBit); }
inline bool IEIsAsStored(const TIEExifRawTag& R) { return (uint8_t(R.Dir) & kIERawAsStoredBit) != 0; }
