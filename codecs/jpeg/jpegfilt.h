// JPEG reader, writer and segment routines over the codec library.
//
// Decoding and encoding go through TIELibJPEG (iejpeglib.h), which forwards
// each step to the codec library's objects; the segment routines work on the
// marker segments of a JPEG datastream without decoding it.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "record/iecodectypes.h"
#include "record/ieprogress.h"
#include "record/ielimits.h"
#include "platform/rtl/rtlexcept.h"

class TIEBitmap;
class TIOParams;
class TIEIPTCInfoList;
class TStream;

// Runs Step; an exception of the codec library or a lack of memory fails
// Progress ("JPEG: " and the message, or NoMemory) instead of passing on. A
// work already stopped keeps its first reason (a user abort needs none).
template <class F>
bool IEJpegGuarded(TProgressRec& Progress, F&& Step, const char* NoMemory = "not enough memory") {
  try {
    Step();
    return true;
  } catch (const Exception& E) {
    if (!Progress.IsAborting()) IEFail(Progress, "JPEG: " + E.Message);
  } catch (const std::bad_alloc&) {
    if (!Progress.IsAborting()) IEFail(Progress, std::string("JPEG: ") + NoMemory);
  }
  return false;
}

// ---- reading ----

// Decodes the JPEG at Stream's position (or, in EXIF-thumbnail mode, its
// EXIF thumbnail) into Bitmap and fills the JPEG, size, resolution, colour
// and metadata fields of IOParams, as Options say (record/iecodectypes.h:
// the defaults are a load's). Returns the rows decoded. Failures go through
// the aborting flag with a reason; a missing codec library (engine: the
// library) raises EIEJpegException.
int32_t ReadJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                       const TJpegReadOptions& Options = {});

// Decodes JPEG data with 12-bit samples (DICOM): NativeFormat gives ie16g,
// ie48RGB or ieCMYK bitmaps with the 12-bit values, else ie24RGB. Returns
// the rows decoded. A missing codec library raises EIEJpegException.
int32_t ReadJpeg12Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                         bool NativeFormat);

// The reduction 1, 2, 4 or 8 of an automatic scale: the largest that still
// covers the image fitted into the box BoxW x BoxH (1 for an empty box).
int32_t JpegAutoScaleDenominator(int32_t Width, int32_t Height, int32_t BoxW, int32_t BoxH);

// ---- writing ----

// Encodes Bitmap at Stream's position with the JPEG settings and markers of
// IOParams. Failures go through the aborting flag; a missing codec library
// raises EIEJpegException, a library failure passes to the caller after the
// clean-up. The bitmap is left as it was.
void WriteJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);

// ---- segments ----

// With Search, the absolute position of the first FF D8 FF among the 150
// positions from the current one, else -1; without Search, 0 when FF D8 FF
// stands at the current position, else -1. Failing that, a stream that
// starts with FF D8 and whose walk from there (junk skipped as libjpeg skips
// it) reaches a frame header counts as found at the current position. The
// position is left unchanged.
int64_t FindJpegSoi(TStream& Stream, bool Search);
// What the frame header (the first SOFn segment) tells.
struct TJpegFrameHeader {
  uint8_t Code = 0;  // SOFn marker code (0xC3: lossless); 0 when there is none
  int32_t Precision = 0;
  int32_t Width = 0, Height = 0;
  int32_t Components = 0;
};
// The frame header of the datastream at the current position, found by
// walking the segments up to the first scan; false when none comes before
// it or the data end inside it. The position is left unchanged.
bool JpegReadFrameHeader(TStream& Stream, TJpegFrameHeader& F);
// Bytes of the coded image data: from the first scan to the end of the
// first EOI marker (or of the data); 0 without a scan. Metadata before the
// scan and data appended after the image do not count. The position is
// left unchanged. Enough: the walk may stop once it has counted that many
// (it then answers Enough or a few bytes more), for a caller that needs to
// know only whether there are that many.
int64_t JpegScanDataLength(TStream& Stream, int64_t Enough = INT64_MAX);
// Bytes from the current position to the end of the first EOI marker (or of
// the data). The position is left unchanged.
int32_t JpegStreamLength(TStream& Stream);
// Offset of the first SOS marker from the current position (the start of
// the first scan), found by walking the segments; -1 when there is none. The
// position is left unchanged.
int64_t JpegFirstScanOffset(TStream& Stream);
// Loads the ICC profile held in the APP2 chunks before the frame header into
// IOParams.InputICCProfile (nothing when there are none). The position is
// left unchanged.
void JpegReadIccChunks(TStream& Stream, TIOParams& IOParams);
// Replaces the APP2 markers of IOParams.JPEG_MarkerList by the input profile
// in chunks.
void JpegBuildIccMarkers(TIOParams& IOParams);
// Whether the payload of an APP2 segment (after its length field) is an MP
// header ("MPF\0").
bool JpegIsMpfPayload(const uint8_t* Payload, size_t Length);
// Whether a decoder's warning says that the JPEG data ran out: the source
// hands the decoder an end-of-image marker with it, so the file is cut. Any
// other warning (stray bytes before a marker, a damaged segment) a whole
// file can carry.
bool JpegWarningEndsData(const std::string& Warning);

// The thumbnail of the first JFIF header (APP0 "JFIF") of a JPEG datastream
// (B, N bytes from its SOI): its width, height and the 3 x W x H RGB bytes at
// Pixels. False when the header holds none or its size does not fit the
// segment.
bool JpegJfifThumbnail(const uint8_t* B, size_t N, uint32_t& W, uint32_t& H, const uint8_t*& Pixels);
// Copies the JPEG of SourceStream to DestStream with its IPTC block (APP13)
// replaced by Iptc (removed when Iptc is empty). True when the copy reached
// its end without a bad marker and the block found its place; a block too
// large for one segment fails before anything is written.
bool JpegReplaceIptc(TStream& SourceStream, TStream& DestStream, const TIEIPTCInfoList& Iptc,
                     TProgressRec& Progress);
// The same for the EXIF block (APP1) built from IOParams (removed when
// IOParams has no EXIF data).
bool JpegReplaceExif(TStream& SourceStream, TStream& DestStream, TIOParams& IOParams, TProgressRec& Progress);
// The two rewrites above with a finished payload: Block (with its
// "Photoshop 3.0" or "Exif" header) goes where the IPTC or EXIF block would;
// an empty Block removes those segments. A block larger than one segment
// fails before anything is written.
bool JpegReplaceIptcBlock(TStream& SourceStream, TStream& DestStream, std::vector<uint8_t> Block,
                          TProgressRec& Progress);
bool JpegReplaceExifBlock(TStream& SourceStream, TStream& DestStream, std::vector<uint8_t> Block,
                          TProgressRec& Progress);
// Quality estimates (1..100) of the tables of the first DQT segment, at most
// 15; the count.
int32_t JpegReadDqtQualities(TStream& Stream, std::vector<int32_t>& Qualities);
