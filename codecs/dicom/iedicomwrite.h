// DICOM writer (DICOM files in explicit VR, native or encapsulated pixel
// data of one or more frames), tag replacement around the unchanged encoded
// image of an existing file, and the injection of a tag list into a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/iecodectypes.h"
#include "record/ieprogress.h"
#include "platform/bitmap/iebitmap.h"

class TStream;
class TIEDicomTags;

// Writes the preamble, "DICM" and the data set of Params.DICOM_Tags; with
// UpdateTags the image description, transfer syntax and identifying
// elements are brought in line with what is written first. FrameCount is the
// number of frames DicomWriteImage will append (0: tags only). Raises
// EIEException for settings that cannot be written (before writing).
void* DicomWriteBegin(TStream& Stream, TIOParams& Params, int32_t FrameCount, TProgressRec& Progress, bool UpdateTags);
// Appends one frame: Bitmap encoded by the transfer syntax, or, with
// ImageStream, that stream's whole content as the frame's encoded data.
void DicomWriteImage(void* State, TIEBitmap& Bitmap, TStream* ImageStream);
// Closes the pixel data, patches the lengths and frees the state (null:
// nothing).
void DicomWriteEnd(void* State);

// Rewrites the DICOM data of InputStream into OutputStream with Tags (the
// input's own list when null) around the input's unchanged pixel data
// element. False for an unreadable input; raises EIEException for a
// multi-frame input, unreadable image content, and a file without image
// whose list lacks the Content Sequence. Nothing is written on failure.
bool DicomReplaceTags(TStream& InputStream, TIEDicomTags* Tags, TStream& OutputStream);

// The tag list of Params (when it holds at least two tags) injected into a
// DICOM file: the input is read whole, the output replaced atomically (the
// names may be equal); on failure the output is untouched. An empty input
// raises EIEException "Read Error".
bool InjectDICOMTags(const std::string& InputFileName, const std::string& OutputFileName, TIOParams& Params);
bool InjectDICOMTags(const std::string& FileName, TIOParams& Params);
bool InjectDICOMTags(TStream& InputStream, TStream& OutputStream, TIOParams& Params);

// Frames written one at a time as the frames of one data set: the first
// frame's parameters describe the file (its bits, samples and size are set
// from the bitmap), and FrameCount frames are announced (0: tags only). Raises
// EIEException "DICOM saving: unsupported pixel format", "DICOM saving: Frame
// sizes do not match" or "DICOM saving: Frame pixel formats do not match"
// before a frame is written. The data set is ended by End, or by the
// destructor after a failure, with the frames written so far.
class TDicomFrameWriter {
public:
  TDicomFrameWriter(TStream& Stream, int32_t FrameCount, TProgressRec& Progress)
      : fStream(Stream), fCount(FrameCount), fProgress(Progress) {}
  ~TDicomFrameWriter();
  TDicomFrameWriter(const TDicomFrameWriter&) = delete;
  TDicomFrameWriter& operator=(const TDicomFrameWriter&) = delete;
  // Frame Index (its ImageIndex is set).
  void Frame(TIEBitmap& Bitmap, TIOParams& Params, int32_t Index);
  void End();

private:
  TStream& fStream;
  int32_t fCount;
  TProgressRec& fProgress;
  void* fState = nullptr;
  int fWidth = 0, fHeight = 0;
  TIEPixelFormat fFirst = ieNull;
};

// All images as the frames of one file (TDicomFrameWriter over the list).
void DicomWriteFrames(TStream& Stream, const std::vector<TIEImageHolder>& Frames, TProgressRec& Progress);
