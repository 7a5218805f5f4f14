// Camera RAW files (file type 20, read only).
//
// ReadCameraRawStream reads the file at the stream through the engine the
// global settings choose for camera RAW: the codec library's RAW processor
// (ieenDLL), the system imaging component through the codec table (ieenWIC),
// or the codec library's legacy engine (ieenLegacy). Whatever the engine, the
// metadata come from the file's TIFF structure or, for Canon CRW files, from
// the CRW heaps; the reader can hand out the embedded preview or the EXIF
// thumbnail in place of developing the RAW data. A file whose RAW data are
// beyond the limits record is still a camera RAW file: its parameters and
// its preview load, its development is refused naming the limit. Bad files,
// a refused development and a user abort fail through the aborting flag
// with a reason; a missing codec library raises EIERAWException.
#pragma once

#include <cstdint>

class TStream;
class TIEBitmap;
class TIOParams;
class TIELibRawProcessor;
struct TProgressRec;

void ReadCameraRawStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                         bool Preview);
// The content test of the active engine; the position is restored.
bool IsCameraRawStream(TStream& Stream);

// What the RAW processor's progress callback works with.
struct TIERawProgressContext {
  TProgressRec* Progress = nullptr;  // event, sender and aborting flag
  TStream* Stream = nullptr;          // the file
  TIOParams* Params = nullptr;
  int32_t Counter = 0;
};
// The RAW processor's progress callback: reports counter / 15 of the way
// (clamped to 0..100) and answers -1 (stop) once the aborting flag is set.
int32_t RawProgressCallback(void* Context, int32_t Stage, int32_t Iteration, int32_t Expected);

// Turns an embedded preview upright by the processor's flip code: 3 half a
// turn; 5 and 6 a quarter turn (counter-clockwise, clockwise) when the image
// is wider than high.
void RotateEmbeddedPreview(TIEBitmap& Bitmap, TIELibRawProcessor& Processor);
