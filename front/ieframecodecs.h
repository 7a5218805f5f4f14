// The codec routines the front's load and save frame, counts and page edits
// call for TIFF, JPEG, PNG, JPEG 2000, GIF, PSD and the CRW preview, bound to
// the codecs themselves (the front includes them; the codec table's slots of
// some of the same routines serve the layers below the front and the other
// codec folders, record/iecodecs.h), and a stand-in for the writers of the
// formats a descriptor writes, which a program leaves null.
//
// This record is the front's one test seam: a test that must drive the frame
// with a stand-in codec (a reader that fails, a writer that fails after writing
// part of its data, a page container for the GIF and TIFF page edits) replaces
// an entry and restores the record afterwards (TIEFrameCodecsScope); a null
// codec entry stands for a codec that is not there, and the front then fails
// with the reason it gives for a missing codec. A program never writes it.
// Entries are read by the front's workers, so a test changes them only while no
// load or save runs.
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
  TReadTiffStream ReadTiffStream;
  TWriteTiffStream WriteTiffStream;
  TReadJpegStream ReadJpegStream;
  TWriteStream WriteJpegStream;
  TReadStream ReadPngStream;
  TReadStream ReadJ2000Stream;
  TWriteJ2000Stream WriteJ2000Stream;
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

// Restores the record on leaving a test's scope.
class TIEFrameCodecsScope {
public:
  TIEFrameCodecsScope() : fSaved(IEFrameCodecs()) {}
  ~TIEFrameCodecsScope() { IEFrameCodecs() = fSaved; }
  TIEFrameCodecsScope(const TIEFrameCodecsScope&) = delete;
  TIEFrameCodecsScope& operator=(const TIEFrameCodecsScope&) = delete;

private:
  TIEFrameCodecs fSaved;
};
