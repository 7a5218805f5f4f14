// PCX images and DCX containers of up to 1024 PCX pages.
#pragma once

#include <cstdint>
#include <vector>

#include "iebitmap.h"
#include "rtlstreams.h"

class TIOParams;
struct TProgressRec;

// Reads the PCX image that starts at the stream's position and is Size bytes
// long (Size < 1 or beyond the stream: up to the end of the stream) into
// Bitmap: ie1g for one plane of 1 bit, else ie24RGB. Decoded layouts: one
// plane of 1, 4 or 8 bits, three planes of 8 bits, four planes of 1 bit.
// Fills PCX_Version, the sample layout, size, resolution and ColorMap.
// Preview: parameters only. Failures set the aborting flag with a reason;
// data that end early load what is there with a warning.
void ReadPcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, int64_t Size, TProgressRec& Progress,
                   bool Preview);

// Writes Bitmap as one PCX image at the stream's position: 1 bit when
// BitsPerSample is 1, else BitsPerSample x SamplesPerPixel (SamplesPerPixel
// capped at 3) bits of 4 (16 colours), 8 (256 colours, palette after the
// data) or 24 (three planes). Run-length coded unless PCX_Compression is
// ioPCX_UNCOMPRESSED. Other layouts and short writes fail through the
// aborting flag with a reason.
void WritePcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);

// Appends the run-length code of one line of Count bytes to Out (runs of at
// most 63; a value of 0xC0 or more always as a run).
void PcxEncodeRleLine(const uint8_t* Line, int Count, std::vector<uint8_t>& Out);

// True when the stream's position starts a DCX container (magic 987654321)
// whose page offsets (counted from that position) all lie inside the stream.
// The position is restored.
bool IsDcxStream(TStream& Stream);

// Number of page offsets of the DCX table at the stream's position (the magic
// is not examined). The position is restored.
int32_t DcxImageCount(TStream& Stream);

// Reads page DCX_ImageIndex (clamped to the pages and stored back through
// SetImageIndex) and sets ImageCount to the number of pages.
void ReadDcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool Preview);

// Inserts Bitmap as page DCX_ImageIndex (0..page count; equal to the count
// appends) of the DCX at the stream's position and rewrites the container
// from there; an empty stream becomes a one-page DCX whatever the index. A
// stream that is not a DCX, an index outside the pages, a 1025th page or a
// page that fails to write set the aborting flag with a reason and leave
// the stream untouched.
void WriteDcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);

// Writes a new DCX of Pages pages (1 to 1024) page by page: the first call
// writes the page table at Start, every call puts its page at the end and
// its offset into the table, so writing N pages costs time linear in the
// output. The table lists the pages written so far, also after a failure.
struct TDcxAppender {
  int64_t Start = 0;
  int32_t Pages = 0;    // the number the table has room for
  int32_t Written = 0;  // pages written
  int64_t End = 0;      // where the next page goes
};
// Appends Bitmap as the next page; false (aborting flag set with a reason)
// when nothing was added.
bool DcxAppendPage(TStream& Stream, TDcxAppender& Appender, TIEBitmap& Bitmap, TIOParams& IOParams,
                   TProgressRec& Progress);
