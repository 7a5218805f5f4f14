// The small types the codecs' signatures share, apart from the codec table
// (record/iecodecs.h) so that a codec's header names them without pulling in
// the table: a change of the table then rebuilds only the files that use it.
#pragma once

#include <memory>

class TIEBitmap;
class TIOParams;
class TIEMask;

// A transparency mask handed back by a reader: the caller copies it into the
// bitmap's alpha channel and frees it (here: the unique_ptr does).
using TIEMaskPtr = std::unique_ptr<TIEMask>;

// One image handed to a writer of several pictures (the ICO and DICOM
// writers): a bitmap and its own parameters (neither owned).
struct TIEImageHolder {
  TIEBitmap* Bitmap = nullptr;
  TIOParams* Params = nullptr;
};
