// The PostScript writer: Language Level 2 documents after the Document
// Structuring Conventions 3.0, one page per bitmap, each page one image
// scaled to the paper from its top-left corner, the data ASCII85 text over
// run-length, CCITT fax or JPEG coding. Write-only.
//
// A document is open from PsWriteHeader to PsWriteTrailer; each PsAddPage
// appends a page and rewrites the page count of the header in place, so the
// stream must allow seeking and reading back. Errors of the stream and of
// the JPEG writer propagate; the progress record's abort flag does not stop
// a page (the CCITT coders set it when their output is short; the caller
// reads it after the call).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/rtlstreams.h"

class TIOParams;
struct TProgressRec;

// The open document: where the "%%Pages:" line of the header starts and
// where the next page or the trailer goes.
struct TIEPsDocument {
  int64_t PagesPos = 0;
  int64_t EndPos = 0;
};
using TIEPsHandle = std::unique_ptr<TIEPsDocument>;

// Writes the header at the stream's position (title PS_Title, bounding box
// of PS_PaperWidth x PS_PaperHeight points).
TIEPsHandle PsWriteHeader(TStream& Stream, TIOParams& IOParams);
// Appends one page: the bitmap fitted into the paper. ie1g and ie24RGB are
// written as they are; other formats are converted in a copy to ie24RGB
// with their alpha merged onto white. BitsPerSample and SamplesPerPixel of
// IOParams are set to what was written.
void PsAddPage(TIEPsDocument& Handle, TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
               TProgressRec& Progress);
// Writes the trailer and frees the handle; nothing without a handle.
void PsWriteTrailer(TIEPsHandle& Handle, TStream& Stream);
// A one-page document.
void WritePsStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);
