// JPEG 2000 reader and writer (JP2 files, file type 13, and bare
// codestreams, file type 14) over the codec library's decoder and encoder.
//
// These are the entry points the front and the DICOM codec reach through
// the codec table (IECodecs.ReadJ2000Stream, IECodecs.WriteJ2000Stream); the
// camera folder's descriptors call the content tests IsJp2Stream and
// IsJ2kStream directly:
//
//   void ReadJ2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
//                        TProgressRec& Progress, bool Preview);
//   void WriteJ2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
//                         TProgressRec& Progress, int32_t Format);  // 0 JP2, 1 codestream
//
// Reading: the image at the stream's position (a DICOM frame on a memory
// stream works as well as a file). Pixel formats: one or two components give
// ie1g (1 bit), ie8g (2 to 8 bits) or ie16g (9 to 16 bits, samples stretched
// to the full 16-bit range); three or four give ie24RGB (up to 8 bits) or
// ie48RGB (9 to 16 bits, stretched); a second or fourth component, or one the
// file marks as alpha, becomes the alpha channel. BitsPerSample is the
// coded precision, SamplesPerPixel the colour components. J2000_Reduce r
// decodes at 1/2^r of the size (clamped to the codestream's levels; -1
// chooses from LoadToWidth/LoadToHeight). Width and Height are the decoded
// size. A cut codestream loads with a warning that says where it is cut,
// how many bytes its cut tile-part lacks, how many tiles were not reached
// and which rows from the top only whole tiles cover (those equal the
// whole file's); tiles not reached stay zero. At a reduced size the cut
// tile-part is left out. A codestream cut inside its main header, or before
// any tile data, fails with that reason.
// Writing: Bitmap as the table of J2000_ColorSpace and BitsPerSample says
// (grey 1, 8, 16 bits; RGB 8 or 16 bits; YCbCr 8 bits, JP2 only); rate,
// quality, progression and subsampling from the J2000_ parameters.
//
// Failures go through the aborting flag with a reason; a missing codec
// library raises EIEJPEG2000Exception.
#pragma once

#include <cstddef>
#include <cstdint>

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

bool IsJp2Stream(TStream& Stream);
bool IsJ2kStream(TStream& Stream);
void ReadJ2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool Preview);
void WriteJ2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, int32_t Format);

// What the structure check found in the main header (SIZ marker).
struct TIEJ2KSize {
  int64_t Width = 0, Height = 0;
  int64_t X0 = 0, Y0 = 0;  // the image's origin on the reference grid
  int32_t Components = 0;
  int32_t Precision = 0;  // of the first component
  bool Signed = false;    // of the first component
  int64_t Tiles = 0;
  int64_t CodestreamBytes = 0;
};

// Checks the structure of the JPEG 2000 data at the stream's position before
// the decoder sees them: the JP2 boxes (each inside the file, up to the
// codestream box) and the codestream's main header (SIZ: sizes, tile grid,
// components, precisions, sampling), against the limits record. False, with
// the reason in Progress, for data the decoder must not be given. The
// position is restored.
bool IEJ2KCheckStructure(TStream& Stream, bool Jp2, TProgressRec& Progress, TIEJ2KSize& Size);

// The number of samples of the span [Origin, Origin + Length) of the
// reference grid at 1/2^Reduce of the size: a reduced image keeps the
// grid's positions that are multiples of 2^Reduce, so an image whose origin
// is not such a multiple can be a sample shorter than half its length.
int64_t IEJ2KReducedSpan(int64_t Origin, int64_t Length, int32_t Reduce);
