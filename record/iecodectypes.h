// The small types the codecs' signatures share, apart from the codec table
// (record/iecodecs.h) so that a codec's header names them without pulling in
// the table: a change of the table then rebuilds only the files that use it.
#pragma once

#include <cstdint>
#include <memory>

class TIEBitmap;
class TIOParams;
class TIEMask;
class TStream;

// A transparency mask handed back by a reader: the caller copies it into the
// bitmap's alpha channel and frees it (here: the unique_ptr does).
using TIEMaskPtr = std::unique_ptr<TIEMask>;

// One image handed to a writer of several pictures (the ICO and DICOM
// writers): a bitmap and its own parameters (neither owned).
struct TIEImageHolder {
  TIEBitmap* Bitmap = nullptr;
  TIOParams* Params = nullptr;
};

// How ReadJpegStream (codecs/jpeg/jpegfilt.h) reads; the defaults are a
// load's, and a caller names what it does otherwise.
struct TJpegReadOptions {
  // An abbreviated datastream with tables only, read first (TIFF JPEGTables).
  TStream* Tables = nullptr;
  bool Preview = false;       // the parameters only
  bool KeepYCbCr = false;     // YCbCr samples unconverted
  bool ReadMetadata = true;   // IPTC, EXIF, XMP and annotation markers parsed
  bool InvertCMYK = false;    // CMYK samples inverted before they become RGB
  bool ApplyIcc = true;       // the bookkeeping of an applied input profile finished
  bool LoadIcc = true;        // the embedded profile read first
  int32_t MaxRows = -1;       // rows to decode (< 0: all); the bitmap no taller
  // With MaxRows: the frame's rows after them are decoded too and dropped,
  // so that damage in them is said (a tile's rows past the page).
  bool DecodeRowsPastMax = false;
  bool NativeFormat = false;  // the output colour space's pixel format, not 24-bit RGB
};
