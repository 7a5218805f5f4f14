// GIF files: reader (one frame at a time), writer (one frame), frame
// insertion and deletion, and the looping application extension.
//
// The reader returns a frame in its stored form, at its own size, with its
// place on the logical screen in GIF_XPos/GIF_YPos; composing frames is the
// front's work (front/iegifcompose.h), which uses the scan below to walk a
// file once instead of once per frame. Scan, insertion, deletion and the
// looping extension walk the blocks with one walker, so they agree on where
// the blocks and the data end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "record/iecodectypes.h"
#include "record/ieprogress.h"
#include "rtlstreams.h"

class TIOParams;

// Decodes frame GIF_ImageIndex into Bitmap and fills the GIF fields of
// IOParams; FrameCount receives the number of frames. Preview: parameters
// only. A frame with a transparent colour used by some pixel hands its
// transparency back in AlphaMask (unless IgnoreAlpha). Failures set the
// progress record's aborting flag with a reason, also a frame index past the
// last frame (the bitmap is then untouched and FrameCount still counts the
// frames); data ending inside the frame load what is there, with a warning.
void ReadGifStream(TStream& Stream, TIEBitmap& Bitmap, int32_t& FrameCount, TIOParams& IOParams, TProgressRec& Progress,
                   bool Preview, TIEMaskPtr& AlphaMask, bool IgnoreAlpha);

// Writes Bitmap as a complete one-frame GIF at the stream's position.
void WriteGifStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);

// Inserts Bitmap as frame GIF_ImageIndex into the GIF that begins at the
// stream's position and rewrites the stream from there. Returns the frame
// count of the rewritten stream, or 0 (aborting flag set with a reason,
// stream unchanged) when the stream is not a GIF, is damaged (a block cut
// short by its end) or the index cannot be honoured.
int32_t InsertGifStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);
// The blocks InsertGifStream puts into a file for Bitmap (graphic control
// extension, descriptor with a local table, image data), appended to Frame.
// False (aborting flag set with a reason) for an image that cannot be
// written.
bool GifEncodeInsertedFrame(TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                            std::vector<uint8_t>& Frame);

// An animated GIF written frame after frame: the first frame is a complete
// GIF (WriteGifStream), every further one goes before the trailer as
// InsertGifStream would put it at the end, without reading the stream again,
// so writing N frames costs time linear in the output. Start: where the GIF
// begins; Frames and TrailerPos are kept by the writer.
struct TGifAppender {
  int64_t Start = 0;
  int32_t Frames = 0;
  int64_t TrailerPos = 0;
};
// Writes Bitmap as the next frame; returns the frame count, or 0 (aborting
// flag set with a reason) when nothing was added.
int32_t GifAppendFrame(TStream& Stream, TGifAppender& Appender, TIEBitmap& Bitmap, TIOParams& IOParams,
                       TProgressRec& Progress);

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
// The blocks of a GIF stream

constexpr uint8_t kGifExtensionIntroducer = 0x21;
constexpr uint8_t kGifImageSeparator = 0x2C;
constexpr uint8_t kGifTrailer = 0x3B;
// Extension labels.
constexpr uint8_t kGifLabelPlainText = 0x01;
constexpr uint8_t kGifLabelGraphicControl = 0xF9;
constexpr uint8_t kGifLabelComment = 0xFE;
constexpr uint8_t kGifLabelApplication = 0xFF;
// "GIF" and the version ("87a" or "89a").
constexpr int kGifSignatureSize = 6;
// The logical screen descriptor after the signature.
constexpr int kGifScreenSize = 7;
constexpr int kGifHeaderSize = kGifSignatureSize + kGifScreenSize;
// The image descriptor after its separator.
constexpr int kGifDescriptorSize = 9;
// The data sub-block of a graphic control extension.
constexpr int kGifGraphicControlSize = 4;
// The largest sub-block.
constexpr int kGifMaxSubBlock = 255;

// The logical screen descriptor.
struct TGifScreen {
  uint16_t Width = 0, Height = 0;
  bool HasGlobalColorTable = false;  // packed bit 7: a global colour table follows
  uint8_t ColorResolution = 0;       // packed bits 4-6: bits per primary colour - 1
  bool SortFlag = false;             // packed bit 3: the table is sorted by importance
  uint8_t GlobalTableSize = 0;       // packed bits 0-2: the table holds 2^(size + 1) entries
  uint8_t BackgroundIndex = 0;       // global table entry of the background
  uint8_t AspectRatio = 0;           // pixel aspect ratio byte

  int TableEntries() const { return 2 << GlobalTableSize; }
  void Decode(const uint8_t* p);  // kGifScreenSize bytes
  void Encode(uint8_t* p) const;
  friend bool operator==(const TGifScreen&, const TGifScreen&) = default;
};

// An image descriptor (the bytes after its separator).
struct TGifDescriptor {
  uint16_t Left = 0, Top = 0, Width = 0, Height = 0;  // the frame's rectangle on the screen
  bool HasLocalColorTable = false;  // packed bit 7: a local colour table follows
  bool Interlaced = false;          // packed bit 6: rows in the four interlace passes
  bool SortFlag = false;            // packed bit 5
  uint8_t LocalTableSize = 0;       // packed bits 0-2: the local table holds 2^(size + 1) entries

  int TableEntries() const { return 2 << LocalTableSize; }
  void Decode(const uint8_t* p);  // kGifDescriptorSize bytes
  void Encode(uint8_t* p) const;
  friend bool operator==(const TGifDescriptor&, const TGifDescriptor&) = default;
};

// A graphic control extension (its data sub-block).
struct TGifGraphicControl {
  uint8_t Disposal = 0;           // packed bits 2-4: what happens to the frame after it (TIEGIFAction)
  bool UserInput = false;         // packed bit 1: wait for the user
  bool HasTransparency = false;   // packed bit 0: TransparentIndex is transparent
  uint16_t Delay = 0;             // hundredths of a second
  uint8_t TransparentIndex = 0;

  void Decode(const uint8_t* p);  // kGifGraphicControlSize bytes
  void Encode(uint8_t* p) const;
};

// ---------------------------------------------------------------------------
// One pass over a GIF stream, for readers of several frames.

struct TGifFrameRec {
  int64_t DescPos = 0;    // position of the descriptor's separator byte
  int64_t DataPos = 0;    // position of the LZW code-size byte
  int64_t DataEnd = 0;    // position after the last byte of its data read
  int64_t DataBytes = 0;  // bytes in the data sub-blocks
  TGifDescriptor Descriptor;
  bool HasControl = false;  // a graphic control extension belongs to it
  TGifGraphicControl Control;
  std::vector<TRGB> LocalTable;
};

struct TGifScan {
  std::string Version;  // first six header bytes
  TGifScreen Screen;
  std::vector<TRGB> GlobalTable;
  std::vector<TGifFrameRec> Frames;
  std::vector<std::string> Comments;  // one per sub-block (not beginning with 0), UTF-8
  // How the blocks end: at the trailer, where the data end between blocks
  // (no trailer), or inside a block (the file cut); CutFrame is the frame
  // the data end inside, or -1.
  enum class TEnd { Trailer, NoTrailer, Cut } End = TEnd::Trailer;
  int CutFrame = -1;
  // The screen's table flag was cleared, but its table followed (and is
  // GlobalTable).
  bool TableFlagCleared = false;
};

// Scans the GIF at the stream's position. False (aborting flag set with a
// reason) when it is not a GIF, holds nothing after its header or declares
// more frames or comments than the limits allow.
bool GifScanStream(TStream& Stream, TGifScan& Scan, TProgressRec& Progress);
// Warns of what the scan found damaged: the file's end inside a block
// (naming the frame it cuts) or without the trailer (frames after it are
// missing), a colour table without its flag, frames without any table.
void GifWarnScan(const TGifScan& Scan, TProgressRec& Progress);
// Whether a signature and version (6 bytes) is "GIF87a" or "GIF89a".
bool GifKnownVersion(const std::string& Version);
// Sets the header fields of IOParams from a scan (version, screen, ratio,
// background, default resolution, samples per pixel); comments are added
// when AddComments.
void GifApplyScanParams(const TGifScan& Scan, TIOParams& IOParams, bool AddComments);
// Whether the limits record lets the frame be decoded (its size against its
// LZW data, and the largest bitmap); otherwise the reason is set.
bool GifCheckFrame(const TGifFrameRec& Frame, TProgressRec& Progress);
// True when the stream still holds frame Index's descriptor where the scan
// found it (a scan kept from an earlier read of the same stream).
bool GifScanFrameMatches(TStream& Stream, const TGifScan& Scan, int Index);
// ReadGifStream's work after the scan: header fields, frame GIF_ImageIndex,
// FrameCount and the image count (what the scan found damaged is the
// caller's to say, once: GifWarnScan).
void GifReadFromScan(TStream& Stream, const TGifScan& Scan, TIEBitmap& Bitmap, int32_t& FrameCount,
                     TIOParams& IOParams, TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask,
                     bool IgnoreAlpha);
// Decodes frame Index of a scanned stream into Bitmap (as ReadGifStream does
// for its frame): sets the frame's fields of IOParams and the colour map.
// Preview: fields only (an index past the last frame reads nothing).
// Returns false (aborting flag set, with a reason) on failure, also for an
// index past the last frame of a full read. The bitmap is untouched unless
// the frame's data start; data that turn corrupt later leave the rows
// decoded before in it.
bool GifReadScannedFrame(TStream& Stream, const TGifScan& Scan, int Index, TIEBitmap& Bitmap, TIOParams& IOParams,
                         TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask, bool IgnoreAlpha);
