// The codec routines only the front calls, for GIF, PSD, the TIFF page
// deletion and the CRW preview, bound to the codecs themselves (the front
// includes them), and a stand-in for the writers of the formats a descriptor
// writes, which a program leaves null. The TIFF, JPEG, PNG and JPEG 2000
// readers and writers, which the layers below the front and other codec
// folders call too, the front calls through their slots of the codec table
// (record/iecodecs.h): each routine has one seam, so a stand-in put there
// serves every caller.
//
// A test that must drive the frame with a stand-in codec (a reader that fails,
// a writer that fails after writing part of its data, a page container for the
// GIF and TIFF page edits) replaces an entry of this record or of the codec
// table and restores both afterwards (TIEFrameCodecsScope); a null codec entry
// stands for a codec that is not there, and the front then fails with the
// reason it gives for a missing codec. A program never writes this record.
// Entries are read by the front's workers, so a test changes them only while
// no load or save runs.
#pragma once

#include <cstdint>
#include <string>

#include "codecs/ieformatdesc.h"
#include "record/iecodecs.h"

class TStream;
class TIEBitmap;
class TIOParams;
class TIELayerList;

// ReadGifStream(Stream, Bitmap, out FrameCount, IOParams, Progress, Preview,
// out AlphaMask, IgnoreTransparency).
using TReadGifStream = void (*)(TStream& Stream, TIEBitmap& Bitmap, int32_t& FrameCount, TIOParams& IOParams,
                                TProgressRec& Progress, bool Preview, TIEMaskPtr& AlphaMask,
                                bool IgnoreTransparency);
// InsertGifFile(FileName, Bitmap, IOParams, Progress): frames after the
// insertion; 0 for a file that does not begin with "GIF".
using TInsertGifFile = int32_t (*)(const std::string& FileName, TIEBitmap& Bitmap, TIOParams& IOParams,
                                   TProgressRec& Progress);
// GifDeleteFrame(FileName, FrameIndex, WriteFile): frames copied; index -1
// without writing counts the frames. Raises when the file cannot be read.
using TGifDeleteFrame = int32_t (*)(const std::string& FileName, int32_t FrameIndex, bool WriteFile);
// GifWriteLoopExtension(FileName, LoopCount, Width, Height).
using TGifWriteLoopExtension = void (*)(const std::string& FileName, int32_t LoopCount, int32_t Width,
                                        int32_t Height);
// ReadPsdStream(Stream, Bitmap or null, IOParams, Progress, LoadLayers,
// LayerList or null).
using TReadPsdStream = void (*)(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                                bool LoadLayers, TIELayerList* LayerList);
// WritePsdStream(Stream, IOParams, Progress, MergedBitmap, Layers).
using TWritePsdStream = void (*)(TStream& Stream, TIOParams& IOParams, TProgressRec& Progress, TIEBitmap& MergedBitmap,
                                 TIELayerList* Layers);
// DeleteTiffPage(Stream opened read/write, PageIndex): pages kept.
using TDeleteTiffPage = int32_t (*)(TStream& Stream, int32_t PageIndex);
// LoadJpegFromCrw(Bitmap, Stream).
using TLoadJpegFromCrw = bool (*)(TIEBitmap& Bitmap, TStream& Stream);
// A stand-in for the writers of the formats a descriptor writes
// (codecs/ieformatdesc.h): asked first with the format's type, it answers
// false to leave the write to the descriptor's own writer.
using TIEDescribedWrite = bool (*)(int32_t FileType, TIEFormatWrite& Write);

struct TIEFrameCodecs {
  TReadGifStream ReadGifStream;
  TInsertGifFile InsertGifFile;
  TGifDeleteFrame GifDeleteFrame;
  TGifWriteLoopExtension GifWriteLoopExtension;
  TReadPsdStream ReadPsdStream;
  TWritePsdStream WritePsdStream;
  TDeleteTiffPage DeleteTiffPage;
  TLoadJpegFromCrw LoadJpegFromCrw;
  TIEDescribedWrite DescribedWrite;  // null: the descriptors' own writers
};

// The codecs themselves.
TIEFrameCodecs IERealFrameCodecs();
// The record the front calls through (the codecs themselves until a test
// changes it).
TIEFrameCodecs& IEFrameCodecs();

// Restores the record and the codec table on leaving a test's scope. The
// table is filled (IEInitialiseImageLibrary) before it is kept, so that the
// restore cannot empty it.
class TIEFrameCodecsScope {
public:
  TIEFrameCodecsScope();
  ~TIEFrameCodecsScope();
  TIEFrameCodecsScope(const TIEFrameCodecsScope&) = delete;
  TIEFrameCodecsScope& operator=(const TIEFrameCodecsScope&) = delete;

private:
  TIEFrameCodecs fSaved;
  TIECodecTable fSavedTable;
};
