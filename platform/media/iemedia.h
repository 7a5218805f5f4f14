// Video files through the FFmpeg libraries (libavformat, libavcodec,
// libavutil, libswscale), loaded at run time: from the program's LibAV/
// folder first, then the system's libraries of the same major versions as
// the headers the program was built with. Without them every call fails
// cleanly with a reason.
//
// TIEMediaFile opens one file, reports its duration, frame rate and frame
// size, and decodes its first video frame into a 24-bit TIEBitmap. One
// object is used by one thread at a time; separate objects may run on
// separate threads.
#pragma once

#include <cstdint>
#include <string>

class TIEBitmap;

// Loads the libraries (once; later calls answer at once). Folder: the
// program's library folder (ending in "/"), tried before the system's.
// False with the reason in Error when one of them or one of its functions
// is missing.
bool IEMediaLoadLibraries(const std::string& Folder, std::string& Error);
bool IEMediaLibrariesLoaded();
// A function of the loaded libraries (libavutil, libavcodec, libavformat,
// libswscale) by name, for the units that need more of them than this one;
// null while they are not loaded or when none of them has it.
void* IEMediaSymbol(const char* Name);
// Tests: forgets the loaded libraries (they stay mapped) so that the next
// load searches again; with FolderOnly the system's libraries are not tried.
void IEMediaForgetLibrariesForTests(bool FolderOnly);

// Limits handed down from the program's limits record: the largest side of
// a frame and the largest decoded frame (24-bit bytes). A stream that
// declares a larger frame is refused before anything is decoded, and the
// decoders are told the same bound (FFmpeg's max_pixels), so a frame whose
// own header is larger than its stream said is refused before it is
// allocated. Enabled false lifts both. The defaults are the record's.
struct TIEMediaLimits {
  bool Enabled = true;
  int64_t MaxSide = 1 << 20;
  int64_t MaxPixelBytes = int64_t(4) << 30;
};
void IEMediaSetLimits(const TIEMediaLimits& Limits);

// What every open of a video file may use: the "file" protocol alone, and
// only the demuxers of the program's video extensions (3GP, ASF/WMV, AVI,
// AVS, FLV, Matroska/WebM, QuickTime/MP4, MPEG program and elementary
// streams, MPEG-TS, NSV, Ogg, RealMedia, SWF). Playlist, concat, image
// sequence and script demuxers are never reachable: a file that names other
// files is refused, not followed. Both are comma-separated lists in FFmpeg's
// option syntax (protocol_whitelist, format_whitelist).
const char* IEMediaProtocolWhitelist();
const char* IEMediaFormatWhitelist();

// The frame rate from a stream's rate (both parts above 0), else frames over
// duration when both are known, else 0. Never divides by zero.
double IEMediaFrameRate(int Numerator, int Denominator, int64_t Frames, int64_t DurationMicroseconds);

class TIEMediaFile {
public:
  TIEMediaFile();
  ~TIEMediaFile();
  TIEMediaFile(const TIEMediaFile&) = delete;
  TIEMediaFile& operator=(const TIEMediaFile&) = delete;

  // Opens FileName (the format detected from its content) and reads its
  // stream information. False with LastError when it cannot.
  bool LoadFile(const std::string& FileName);
  void CloseFile();

  // Duration in microseconds; HasDuration false when the file states none.
  bool HasDuration() const { return fHasDuration; }
  int64_t Duration() const { return fDuration; }
  double FrameRate() const { return fFPS; }
  int VideoStreamCount() const { return fVideoStreams; }
  int FrameWidth() const { return fWidth; }
  int FrameHeight() const { return fHeight; }

  // Decodes the first frame of the best video stream and copies it into
  // Bitmap (24 bit), shrunk to MaxWidth x MaxHeight keeping the aspect when
  // those are above 0. False with LastError when it cannot.
  bool DecodeFirstFrame(TIEBitmap& Bitmap, int MaxWidth = 0, int MaxHeight = 0);

  std::string LastError() const { return fError; }

private:
  struct TState;
  TState* fState = nullptr;
  bool fHasDuration = false;
  int64_t fDuration = 0;
  double fFPS = 0;
  int fVideoStreams = 0, fWidth = 0, fHeight = 0, fStream = -1;
  std::string fError;
};

// The first frame of FileName within MaxWidth x MaxHeight; false while the
// libraries are not loaded. For thumbnails; safe on any thread.
bool IEMediaFirstFrame(const std::string& FileName, int MaxWidth, int MaxHeight, TIEBitmap& Bitmap);
