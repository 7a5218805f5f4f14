// GIF files: reader (one frame at a time), writer (one frame), frame
// insertion and deletion, and the looping application extension.
//
// The reader returns a frame in its stored form, at its own size, with its
// place on the logical screen in GIF_XPos/GIF_YPos; composing frames is the
// front's work (imageio/iegifcompose.h), which uses the scan below to walk a
// file once instead of once per frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "imageio/iecodecs.h"
#include "imageio/params/ioparams.h"
#include "rtlstreams.h"

// Decodes frame GIF_ImageIndex into Bitmap and fills the GIF fields of
// IOParams; FrameCount receives the number of frames. Preview: parameters
// only. A frame with a transparent colour used by some pixel hands its
// transparency back in AlphaMask (unless IgnoreAlpha). Failures set the
// progress record's aborting flag.
void ReadGifStream(TStream& Stream, TIEBitmap& Bitmap, int32_t& FrameCount, TIOParams& IOParams, TProgressRec& Progress,
                   bool Preview, TIEMaskPtr& AlphaMask, bool IgnoreAlpha);

// Writes Bitmap as a complete one-frame GIF at the stream's position.
void WriteGifStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);

// Inserts Bitmap as frame GIF_ImageIndex into the GIF that begins at the
// stream's position and rewrites the stream from there. Returns the frame
// count of the rewritten stream, or 0 (aborting flag set, stream unchanged)
// when the stream is not a GIF or the index cannot be honoured.
int32_t InsertGifStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);
// The same on a file, replaced atomically.
int32_t InsertGifFile(const std::string& FileName, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);

// Copies the file without frame FrameIndex (version "89a"); with Save the
// copy replaces the file atomically. Returns the number of frames kept, so
// FrameIndex -1 without Save counts the frames. 0 for a file that is not a
// GIF (left untouched). Raises when the file cannot be read.
int32_t GifDeleteFrame(const std::string& FileName, int32_t FrameIndex, bool Save);

// Rewrites the file with version "89a", a logical screen of at least
// MinWidth x MinHeight and a "NETSCAPE2.0" looping extension with LoopCount
// (0 = endless) right after the global table, replacing one found there.
// A file that is not a GIF is left untouched.
void GifWriteLoopExtension(const std::string& FileName, uint16_t LoopCount, int32_t MinWidth, int32_t MinHeight);

// ---------------------------------------------------------------------------
// One pass over a GIF stream, for readers of several frames.

struct TGifFrameRec {
  int64_t DescPos = 0;    // position of the descriptor's 0x2C byte
  int64_t DataPos = 0;    // position of the LZW code-size byte
  int64_t DataEnd = 0;    // position after the last byte of its data read
  int64_t DataBytes = 0;  // bytes in the data sub-blocks
  uint16_t Left = 0, Top = 0, Width = 0, Height = 0;
  uint8_t Packed = 0;   // descriptor's packed byte
  bool HasGCE = false;  // a graphic control extension belongs to it
  uint8_t GCEPacked = 0;
  uint16_t Delay = 0;
  uint8_t TranspIndex = 0;
  std::vector<TRGB> LocalTable;
  uint8_t Descriptor[9] = {};  // the descriptor's bytes after 0x2C
};

struct TGifScan {
  std::string Version;  // first six header bytes
  uint16_t WinWidth = 0, WinHeight = 0;
  uint8_t ScreenPacked = 0, BackgroundIndex = 0, Ratio = 0;
  std::vector<TRGB> GlobalTable;
  std::vector<TGifFrameRec> Frames;
  std::vector<std::string> Comments;  // one per sub-block (not beginning with 0), UTF-8
};

// Scans the GIF at the stream's position. False when it is not a GIF (the
// first three bytes) or holds nothing after its header.
bool GifScanStream(TStream& Stream, TGifScan& Scan);
// Sets the header fields of IOParams from a scan (version, screen, ratio,
// background, default resolution, samples per pixel); comments are added
// when AddComments.
void GifApplyScanParams(const TGifScan& Scan, TIOParams& IOParams, bool AddComments);
// A frame larger than this many pixels must be backed by enough LZW data to
// produce it: a code has at least 3 bits and yields at most 4096 pixels.
constexpr int64_t kGifFreePixels = int64_t(1) << 24;
// The pixels the frame's data can set: width x height when the reader
// accepts the frame's size, else 0 (the frame fails to decode).
int64_t GifFramePlausiblePixels(const TGifFrameRec& Frame);
// True when the stream still holds frame Index's descriptor where the scan
// found it (a scan kept from an earlier read of the same stream).
bool GifScanFrameMatches(TStream& Stream, const TGifScan& Scan, int Index);
// ReadGifStream's work after the scan: header fields, frame GIF_ImageIndex,
// FrameCount and the image count.
void GifReadFromScan(TStream& Stream, const TGifScan& Scan, TIEBitmap& Bitmap, int32_t& FrameCount,
                     TIOParams& IOParams, TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask,
                     bool IgnoreAlpha);
// Decodes frame Index of a scanned stream into Bitmap (as ReadGifStream does
// for its frame): sets the frame's fields of IOParams and the colour map.
// Preview: fields only. Returns false (aborting flag set) on failure.
bool GifReadScannedFrame(TStream& Stream, const TGifScan& Scan, int Index, TIEBitmap& Bitmap, TIOParams& IOParams,
                         TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask, bool IgnoreAlpha);
