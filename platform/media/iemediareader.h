// TIEMediaReader: single frames of a video file (AVI, MPEG, WMV and the
// other video containers), through the media loader's libraries.
//
// Frame n is the picture shown at n frame periods after the first one (by
// its timestamp): for a stream without gaps the n-th picture in
// presentation order; inside a gap (a dropped frame) the picture before it
// is shown again. A stream without timestamps is counted picture by
// picture. Frames asked for in order are
// decoded one after the other without seeking; a frame behind the decoder or
// far ahead of it is reached by a seek to a key frame before it, and decoding
// from there. Frames come out as ie24RGB, or ie1g for a 1-bit stream.
//
// One object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TIEBitmap;
struct AVFrame;

class TIEMediaReader {
public:
  TIEMediaReader();
  ~TIEMediaReader();
  TIEMediaReader(const TIEMediaReader&) = delete;
  TIEMediaReader& operator=(const TIEMediaReader&) = delete;

  // Opens the best video stream of FileName and its decoder. False with
  // LastError when the libraries are not loaded, the file cannot be opened,
  // holds no video stream, or its frame exceeds the media limits.
  bool Open(const std::string& FileName);
  void Close();
  bool IsOpen() const;

  // The stream's frame count: its own count when the container states one,
  // else its duration times its average frame rate; 0 when neither is known.
  int64_t FrameCount() const { return fFrameCount; }
  // Whether the count comes from the duration (an estimate: the stream may
  // hold a frame more or less). Frames past it are then read until the
  // stream ends.
  bool CountIsEstimate() const { return fEstimate; }
  // Whether the last failed ReadFrame met the end of the stream.
  bool AtEnd() const { return fAtEnd; }
  // Frames per second (the average rate, else the base rate); 0 unknown.
  double FrameRate() const { return fRate; }
  // Milliseconds a frame is shown: 1000 / FrameRate, 100 when the rate is 0.
  double FrameDelay() const { return fRate > 0 ? 1000.0 / fRate : 100.0; }
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  // Bits per pixel the container declares for the coded frames (0 unknown).
  int CodedBitCount() const { return fCodedBits; }

  // Decodes frame Index into Bitmap. False with LastError for an index
  // outside 0..FrameCount()-1 (any index >= 0 when the count is unknown and
  // the stream ends first), or a frame that cannot be decoded.
  bool ReadFrame(int64_t Index, TIEBitmap& Bitmap);

  std::string LastError() const { return fError; }

private:
  struct TState;
  std::unique_ptr<TState> fState;
  std::string fFileName;
  int64_t fFrameCount = 0;
  bool fEstimate = false, fAtEnd = false;
  double fRate = 0;
  int fWidth = 0, fHeight = 0, fCodedBits = 0;
  std::string fError;
  bool Fail(const std::string& Reason);
  bool OpenDecoder();
  bool Rewind();
  bool SeekBefore(int64_t Index, int Attempt);
  int DecodeNext();
  int Pull(int64_t& Index);
  bool Convert(const AVFrame* Frame, TIEBitmap& Bitmap);
};
