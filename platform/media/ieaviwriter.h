// TIEAVIWriter: writes an AVI file frame by frame through the media
// loader's libraries.
//
// The codec is named by its four-character code, looked up in the RIFF tag
// table ("DIB " is uncompressed: 24-bit, 32-bit with alpha, or 8-bit with a
// palette per frame). The stream's frame size is the first frame's; later
// frames of another size are scaled to it. A WAV file given at creation is
// copied into the file as its audio stream, interleaved with the frames.
//
// The file is written under a temporary name in the target folder and takes
// the target's name at Close, only when every write succeeded; otherwise the
// temporary file is removed and a file already at the target stays as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TIEBitmap;

// Outcomes of Create, in the order of the front's AVI creation results.
enum TIEAVIWriteResult { iewOK = 0, iewNoCompressor, iewMemory, iewUnsupported, iewUnknownError };

// How frames are stored: 24-bit, 32-bit with alpha (uncompressed only; the
// alpha goes to the fourth byte), or 8-bit with a palette per frame
// (uncompressed only). Other codecs get the frame in their nearest format.
enum TIEAVIFrameKind { iefkRGB, iefkRGBA, iefkPalette };

// An encoder that can write AVI streams: its code and a readable name.
struct TIEAVIEncoder {
  std::string FourCC;
  std::string Name;
};
// The encoders present in the loaded libraries that an AVI can carry, "DIB "
// first. Empty while the libraries are not loaded.
std::vector<TIEAVIEncoder> IEAVIEncoders();

// The largest rational within 5e-9 of Value with a denominator below 2^31:
// Numerator / Denominator. False for a value that is not positive.
bool IEFloatToFraction(double Value, int& Numerator, int& Denominator);

// Tests: the file writes fail (as on a full disk) once this many bytes were
// written in total; -1 writes normally.
void IEAVIWriterFailAfterBytesForTests(int64_t Bytes);

class TIEAVIWriter {
public:
  TIEAVIWriter();
  ~TIEAVIWriter();
  TIEAVIWriter(const TIEAVIWriter&) = delete;
  TIEAVIWriter& operator=(const TIEAVIWriter&) = delete;

  // Prepares FileName at Rate frames per second with the codec FourCC.
  // ProbeWidth x ProbeHeight (when above 0) is offered to the encoder now,
  // so that a size or format it refuses is reported here. WavFile, when not
  // empty, is opened now. Anything but iewOK leaves nothing behind, with
  // the reason in LastError.
  TIEAVIWriteResult Create(const std::string& FileName, double Rate, const std::string& FourCC,
                           const std::string& WavFile, TIEAVIFrameKind Kind, int ProbeWidth, int ProbeHeight);
  // Appends Bitmap (ie24RGB, ie8p with its palette, or any format with an
  // alpha channel for iefkRGBA; others are converted by the caller) as the
  // next frame. False with LastError; a failed frame fails the file.
  bool AddFrame(const TIEBitmap& Bitmap);
  // Finishes the file and gives it its name. False (the target untouched,
  // the temporary file removed) when any step failed or nothing was created.
  bool Close();
  // Drops the file being written (the target untouched).
  void Abandon();

  bool Failed() const { return fFailed; }
  int64_t FramesWritten() const { return fFrames; }
  std::string LastError() const { return fError; }

private:
  struct TState;
  std::unique_ptr<TState> fState;
  bool fFailed = false;
  int64_t fFrames = 0;
  std::string fError;
  bool Fail(const std::string& Reason);
  bool Start(int Width, int Height);
  bool Encode(bool Flush);
  bool WriteAudioUntil(double Seconds);
};
