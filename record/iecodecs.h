// The codec entry table.
//
// The codec table, IECodecs, is the road to a codec for the code that cannot
// include it: the parameter record and the layers below (the EXIF block through
// the TIFF reader and writer, the annotation blocks' BMP pictures and counts),
// and a codec folder that calls a format of another folder (the PSD and
// metafile readers' JPEG, PNG and BMP pictures, the icon reader's PNG images,
// DICOM's JPEG 2000 frames, the readers' and writers' path through the system
// imaging component, the EXIF edits of its writer); and the routines that may
// be missing at run time (the PDF engine, the system imaging component), which
// the front asks here too. A routine with a slot here has no other seam: the
// front's load and save frame and its desktop thumbnails call the TIFF, JPEG,
// PNG and JPEG 2000 readers and writers through these slots as well, so a
// test's stand-in in a slot serves every caller; the BMP descriptor reads and
// writes through the BMP slots, where the load and save tests put their
// stand-in BMP codecs. Everything else above the codecs calls a codec directly:
// every format's descriptor its own folder's routines, and the front its
// codecs, the GIF, PSD and CRW routines and the TIFF page deletion through its
// own record with the codecs bound in (front/ieframecodecs.h; doc/ARCHITECTURE.md,
// "The codec table and direct calls"). Each entry starts out null; each codec folder sets
// its own in its registration routine (codecs/iecodecreg.h), which the image
// library's wiring runs once (IEInitialiseImageLibrary, front/ieinit.h). A
// routine that finds the entry it needs null behaves as if the codec could not
// read the data: a load or save fails through the aborting flag, a content test
// answers false, a counter answers 0.
//
// Reader and writer contract: unless an entry says otherwise, a failure goes
// through the aborting flag of the progress record (*Progress.Aborting set to
// true) and the routine returns normally; the entries that raise are named in
// their comments. Content tests and counters leave the stream position where
// they found it.
//
// Entries are written by the wiring, which has run before any reader or
// worker thread asks for one (std::call_once), and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "record/iecodectypes.h"
#include "record/ieprogress.h"

class TStream;
class TIEBitmap;
class TIOParams;
class TIEMask;

// ---- TIFF and JPEG codecs ----

// ReadTiffStream(Bitmap or null, Stream, out PageCount, IOParams, Progress,
// Preview, out AlphaMask, TranslateBase, IgnoreAlpha, IsExifThumb,
// IsEXIFData, ProvidedHeader). A corrupt Deflate strip raises "Error".
using TReadTiffStream = void (*)(TIEBitmap* Bitmap, TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                                 TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask, bool TranslateBase,
                                 bool IgnoreAlpha, bool IsExifThumb, bool IsEXIFData, bool ProvidedHeader);
// WriteTiffStream(Stream, Insert, Bitmap or null, IOParams, Progress):
// number of pages after the write.
using TWriteTiffStream = int32_t (*)(TStream& Stream, bool Insert, TIEBitmap* Bitmap, TIOParams& IOParams,
                                     TProgressRec& Progress);
// A content test: (Stream) -> bool, position restored (the descriptors'
// tests, codecs/ieformatdesc.h).
using TIsStream = bool (*)(TStream& Stream);
// InjectTiffExif(InputStream or null, OutputStream or null, InputFileName,
// OutputFileName, PageIndex, IOParams): true unless an exception passes.
using TInjectTiffExif = bool (*)(TStream* InputStream, TStream* OutputStream, const std::string& InputFileName,
                                 const std::string& OutputFileName, int32_t PageIndex, TIOParams& IOParams);
// ExifThumbnailTags(Tiff): the thumbnail directory (the second page) of an
// EXIF block reduced, in place, to the tags a JPEG thumbnail of EXIF holds.
using TExifThumbnailTags = void (*)(std::vector<uint8_t>& Tiff);
// MergeExifPayload(Old payload or null, IOParams, out Block, Progress): the
// EXIF APP1 payload that keeps Old's entries and carries the parameters'
// changes into it; false with the reason in Progress.
using TMergeExifPayload = bool (*)(const std::vector<uint8_t>* Old, TIOParams& IOParams, std::vector<uint8_t>& Block,
                                   TProgressRec& Progress);
// ReadJpegStream(Stream, Bitmap, IOParams, Progress, Options): rows decoded.
// A load passes {.Preview = ..., .NativeFormat = NativePixelFormat}. A
// missing codec library raises.
using TReadJpegStream = int32_t (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                                    const TJpegReadOptions& Options);
// The plain writer form: (Stream, Bitmap, IOParams, Progress). Used by
// WriteJpegStream.
using TWriteStream = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);
// JpegReplaceExif(InputStream, OutputStream, IOParams, Progress).
using TJpegReplaceExif = bool (*)(TStream& InputStream, TStream& OutputStream, TIOParams& IOParams,
                                  TProgressRec& Progress);

// ---- common raster codecs ----

// The plain reader form: (Stream, Bitmap, IOParams, Progress, Preview). Used
// by ReadPngStream and ReadJ2000Stream.
using TReadStream = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                             bool Preview);
// ReadBmpStream(Stream, Bitmap, BlockSize (0: rest of the stream), IOParams,
// Progress, Preview, ResourceMode, out AlphaMask, IgnoreAlpha).
using TReadBmpStream = void (*)(TStream& Stream, TIEBitmap& Bitmap, int64_t BlockSize, TIOParams& IOParams,
                                TProgressRec& Progress, bool Preview, bool ResourceMode, TIEMaskPtr& AlphaMask,
                                bool IgnoreAlpha);

// WriteBmpStream(Stream, Bitmap, IOParams, Progress, HandleTransparency).
using TWriteBmpStream = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                                 bool HandleTransparency);

// ---- system-backed, medical, camera and document formats ----

using TIsWicAvailable = bool (*)();
// IsWicFormatStream(Stream, FileType; 99: any decoder).
using TIsWicFormatStream = bool (*)(TStream& Stream, int32_t FileType);
// ReadWicStream(Stream, FileType (0 = any), Bitmap or null, IOParams,
// Progress, Preview). Raises "WIC Failure".
using TReadWicStream = void (*)(TStream& Stream, int32_t FileType, TIEBitmap* Bitmap, TIOParams& IOParams,
                                TProgressRec& Progress, bool Preview);
// WriteWicStream(Stream, FileType, Bitmap, IOParams, Progress).
using TWriteWicStream = void (*)(TStream& Stream, int32_t FileType, TIEBitmap& Bitmap, TIOParams& IOParams,
                                 TProgressRec& Progress);
// WriteJ2000Stream(Stream, Bitmap, IOParams, Progress, Format: 0 JP2 file,
// 1 code stream).
using TWriteJ2000Stream = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                                   int32_t Format);
// IsPdfiumAvailable(RaiseIfMissing, ProgramFolderFirst).
using TIsPdfiumAvailable = bool (*)(bool RaiseIfMissing, bool ProgramFolderFirst);
// LayersStreamCount(Stream): the layer count a layers file's header states;
// VObjectsStreamCount(Stream): the number of objects a vector objects file
// holds. -1 for a stream that does not read as such a file. The annotation
// blocks count their objects with these.
using TStreamObjectCount = int32_t (*)(TStream& Stream);

struct TIECodecTable {
  // TIFF and JPEG
  TReadTiffStream ReadTiffStream = nullptr;
  TWriteTiffStream WriteTiffStream = nullptr;
  TInjectTiffExif InjectTiffExif = nullptr;
  TExifThumbnailTags ExifThumbnailTags = nullptr;
  TMergeExifPayload MergeExifPayload = nullptr;
  TReadJpegStream ReadJpegStream = nullptr;
  TWriteStream WriteJpegStream = nullptr;
  TJpegReplaceExif JpegReplaceExif = nullptr;

  // Common raster: readers
  TReadBmpStream ReadBmpStream = nullptr;
  TReadStream ReadPngStream = nullptr;
  // Common raster: writers
  TWriteBmpStream WriteBmpStream = nullptr;

  // System imaging component
  TIsWicAvailable IsWicAvailable = nullptr;
  TIsWicFormatStream IsWicFormatStream = nullptr;
  TReadWicStream ReadWicStream = nullptr;
  TWriteWicStream WriteWicStream = nullptr;
  // JPEG 2000 and camera files
  TReadStream ReadJ2000Stream = nullptr;
  TWriteJ2000Stream WriteJ2000Stream = nullptr;
  // PDF
  TIsPdfiumAvailable IsPdfiumAvailable = nullptr;

  // Counts of the layer and vector object files (the annotation blocks).
  TStreamObjectCount LayersStreamCount = nullptr;
  TStreamObjectCount VObjectsStreamCount = nullptr;
};

// The process-wide table. Constant-initialised (all null), so it is there,
// empty, whenever the wiring fills it.
extern TIECodecTable IECodecs;
