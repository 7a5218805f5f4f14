// TIEMediaReader: single frames of a video file (AVI, MPEG, WMV and the
// other video containers), through the media loader's libraries.
//
// Frame n is the n-th picture the decoder gives, in presentation order,
// counted from the start of the stream: what a frame-numbering filter on
// the decoder's output sees, whatever the timestamps say (variable frame
// rates, gaps, files joined end to end whose clocks start again). The open
// reads the video stream's packets once, without decoding them, into an
// index: the picture count and, per key frame, the number of its picture
// and its place in the file. Frames asked for in order are decoded one after
// the other; a frame behind the decoder or far ahead of it is reached from
// the last key frame at or before it (a byte seek in containers whose clock
// may start again, a time seek in the others; the landing is checked against
// the index, and a missed one decodes from the start). At the end of the
// stream the decoder gives up the pictures it still holds. Frames come out
// as ie24RGB, or ie1g for a 1-bit stream.
//
// One object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TIEBitmap;
struct AVFrame;
struct AVPacket;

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
  // The file of the last Open.
  const std::string& FileName() const { return fFileName; }
  // Exchanges everything with Other (an open file, its index and place).
  void Swap(TIEMediaReader& Other);

  // The stream's frame count: its pictures as the index counted them (a
  // last picture whose data the end of the file cuts short counts only
  // when the decoder makes a picture of it; reading it then warns; so do
  // the packets of a last group short enough to be decoded at the open, and
  // a read that meets the end of the pictures sets the count there). When
  // the stream is too long to be indexed (more than kMaxIndexedPackets
  // packets): the container's own count when it states one, else its
  // duration times its average frame rate; 0 when neither is known.
  int64_t FrameCount() const { return fFrameCount; }
  // The frames the stream's packets name: FrameCount() before those that
  // make no picture were left out (as many when the stream was not indexed).
  // Fewer than the count the container states when the file lacks packets.
  int64_t NamedFrameCount() const { return fNamed; }
  // The frame count the container states (0: none), which a cut or
  // damaged file may not hold.
  int64_t StatedFrameCount() const { return fStated; }
  // Whether the count comes from the duration (an estimate: the stream may
  // hold a frame more or less). Frames past it are then read until the
  // stream ends.
  bool CountIsEstimate() const { return fEstimate; }
  // Whether the stream was indexed (else frames are reached by decoding
  // from the start).
  bool Indexed() const;
  // Packets of one stream the open indexes at most.
  static constexpr int64_t kMaxIndexedPackets = int64_t(1) << 22;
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
  // the stream ends first), or a frame that cannot be decoded. When the
  // pictures of a counted stream end before Index, FrameCount() becomes
  // what they are, and a warning says so.
  bool ReadFrame(int64_t Index, TIEBitmap& Bitmap);

  std::string LastError() const { return fError; }
  // What went wrong without failing since the last call: the libraries'
  // warnings and errors about the frames read, each frame with what was
  // said of the packets that made it ("mjpeg: EOI missing, emulating",
  // nothing of which reaches the terminal; the decoder works on one
  // picture at a time, so what it says of a later picture is not said of
  // an earlier one), a frame cut short by the end of the file, and after
  // Open the faults the demuxer found in the file as it was read to its
  // end (a file that ends before its stream does among them). The list is
  // then empty.
  // DataEnded (when given): for each, whether it says that the data end
  // early (the file is cut).
  std::vector<std::string> TakeWarnings(std::vector<bool>* DataEnded = nullptr);

private:
  struct TState;
  std::unique_ptr<TState> fState;
  std::string fFileName;
  int64_t fFrameCount = 0, fStated = 0, fNamed = 0;
  // The last frame when the end of the file cuts a packet short (-1:
  // none); with B-frames the cut packet's picture may be shown earlier.
  int64_t fCutFrame = -1;
  // Whether the cut frame decodes only in sequence (or not at all): Open
  // tells which.
  bool fCutUnsure = false;
  bool fEstimate = false, fAtEnd = false;
  double fRate = 0;
  int fWidth = 0, fHeight = 0, fCodedBits = 0;
  std::string fError;
  bool Fail(const std::string& Reason);
  bool OpenInput(const std::string& FileName);
  bool OpenDecoder();
  bool BuildIndex();
  void SayContainerFaults(bool Complete, int64_t Count);
  bool DecodesAlone(const AVPacket* Packet);
  int64_t TrialPictures(const std::vector<AVPacket*>& Packets, int64_t KeyPts, bool Any);
  void CountTail(const std::vector<AVPacket*>& Packets, int64_t Count);
  void SayFewerPictures();
  bool HeldIsEnd(int64_t Index) const;
  bool Rewind();
  bool SeekTo(size_t Point);
  int DecodeNext();
  int Pull(int64_t& Index);
  bool Convert(const AVFrame* Frame, TIEBitmap& Bitmap);
  void GiveWarnings(int64_t Index);
  bool HeldIsCut(int64_t Index) const;
  void NoteConcealed(int64_t Index);
  void KeepCutFrameIfItDecodes();
};
