#include "iemediareader.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/bitmap/iebitmap.h"
#include "platform/media/iemedia.h"
#include "platform/media/iemediaav.h"

namespace {

// Packets sent after a picture's own before it comes out at most (the
// decoders reorder 16 pictures at most): what was said of packets older
// than that which made no picture goes with the next frame.
constexpr int64_t kMaxReorder = 32;
// Packets read without a picture before the stream counts as undecodable.
constexpr int kMaxPacketsWithoutPicture = 5000;
// Pictures given before the key frame's own after a seek (the leading
// pictures of an open group, which need the group before): more means the
// seek landed elsewhere.
constexpr int kMaxLeadingPictures = 1000;
// DecodeNext and Pull: a seek did not land on the key frame asked for.
constexpr int kSeekMissed = -0x4C4D5253;
// Seek points the index keeps at most: past this every other one is
// dropped (a seek then decodes a little further from an earlier key frame).
constexpr size_t kMaxSeekPoints = size_t(1) << 20;
// Packets the index reads at most: one per byte of the file, and at least
// this many. Each packet holds bytes of its own, so a file whose packets
// outnumber its bytes names the same data again and again.
constexpr int64_t kMinPacketBudget = 4096;
// The last key frame's group, from its packet to the end of the stream, is
// decoded at the open to count the pictures it makes when it holds at most
// this many packets and bytes.
constexpr size_t kMaxTailPackets = 64;
constexpr int64_t kMaxTailBytes = int64_t(32) << 20;

// Packets held by reference.
class TPacketList {
public:
  TPacketList() = default;
  TPacketList(const TPacketList&) = delete;
  TPacketList& operator=(const TPacketList&) = delete;
  ~TPacketList() { Clear(); }
  void Clear() {
    for (AVPacket*& P : fPackets) IEMediaAV().packet_free(&P);
    fPackets.clear();
    fBytes = 0;
  }
  bool Add(const AVPacket& P) {
    AVPacket* Ref = IEMediaAV().packet_alloc();
    if (Ref == nullptr || IEMediaAV().packet_ref(Ref, &P) < 0) {
      IEMediaAV().packet_free(&Ref);
      return false;
    }
    fPackets.push_back(Ref);
    fBytes += P.size;
    return true;
  }
  const std::vector<AVPacket*>& Packets() const { return fPackets; }
  int64_t Bytes() const { return fBytes; }

private:
  std::vector<AVPacket*> fPackets;
  int64_t fBytes = 0;
};

// Whether the demuxer reads a bare elementary stream, whose packets no
// container delimits (the only one the format list opens).
bool BareStream(const AVFormatContext* F) {
  return F->iformat != nullptr && F->iformat->name != nullptr && std::string(F->iformat->name) == "mpegvideo";
}

// Whether the demuxer reads a transport stream, whose video packets need
// not state their length: such a packet ends where the next one starts, the
// last one where the file ends.
bool TransportStream(const AVFormatContext* F) {
  return F->iformat != nullptr && F->iformat->name != nullptr && std::string(F->iformat->name) == "mpegts";
}

}  // namespace

struct TIEMediaReader::TState {
  AVFormatContext* Fmt = nullptr;
  AVCodecContext* Ctx = nullptr;
  AVPacket* Pkt = nullptr;
  AVFrame* Frame = nullptr;
  // The last picture handed out (its number in HeldIdx, -1: none).
  AVFrame* Held = nullptr;
  int64_t HeldIdx = -1;
  SwsContext* Sws = nullptr;
  int Stream = -1;
  AVRational TimeBase{0, 1};
  bool Draining = false;
  // The number of the next picture the decoder gives; -1 after a seek until
  // the key frame's picture comes (its number in KeyPicture, its timestamp
  // in KeyPts). Until then packets before the key frame's (file position
  // WaitPos, -1: found) are dropped unread, and so are the pictures the
  // decoder gives before the key frame's (Leading counts them).
  int64_t Next = 0;
  int64_t WaitPos = -1, KeyPts = AV_NOPTS_VALUE, KeyPicture = 0;
  int Leading = 0;

  // The index: per key frame with a known file position, the number of its
  // picture, its position and its timestamps.
  struct TPoint {
    int64_t Picture, Pos, Pts, Dts;
  };
  bool Indexed = false;
  std::vector<TPoint> Points;
  // The file's size in bytes (-1: unknown).
  int64_t FileBytes = -1;
  // The position and timestamp of the last packet when the end of the file
  // cuts it (-1: none); the cut frame says so itself.
  int64_t CutPos = -1, CutPts = AV_NOPTS_VALUE;
  // The stream's last packet in decoding order (position -1 and no
  // timestamp: unknown), and whether the file ends inside it as far as
  // can be told: its container found it short, a transport stream gave it
  // only at the end of the file (its length unstated, it ends there), or a
  // bare stream's last packet runs to the end of the file. Only a picture
  // of that packet is said to be cut; where the container cannot tell, a
  // damaged one is said to be cut too.
  int64_t EndPos = -1, EndPts = AV_NOPTS_VALUE;
  bool EndsInside = false;
  // What the libraries say about the file (the decoder's opaque field
  // points here), each line tagged by the packet it was said of: the
  // packets sent to the decoder are numbered from 0 (Sent), and a picture
  // is its packet's by file position, else by timestamp.
  TIEMediaLog Log;
  struct TSent {
    int64_t Tag, Pos, Pts;
  };
  std::deque<TSent> Sent;
  int64_t SentCount = 0;
  // The packet that made picture F (null: unknown).
  const TSent* SentOf(const AVFrame* F) const {
    for (auto It = Sent.rbegin(); It != Sent.rend(); ++It)
      if (F->pkt_pos >= 0 ? It->Pos == F->pkt_pos : F->pts != AV_NOPTS_VALUE && It->Pts == F->pts) return &*It;
    return nullptr;
  }
  int64_t TagOf(const AVFrame* F) const {
    const TSent* S = SentOf(F);
    return S != nullptr ? S->Tag : -1;
  }

  void Free() {
    const TIEMediaAV& A = IEMediaAV();
    if (Sws) A.sws_free(Sws);
    if (Frame) A.frame_free(&Frame);
    if (Held) A.frame_free(&Held);
    if (Pkt) A.packet_free(&Pkt);
    if (Ctx) A.free_context(&Ctx);
    if (Fmt) A.close_input(&Fmt);
    Sws = nullptr;
    Stream = -1;
    Sent.clear();
    Draining = false;
    HeldIdx = -1;
    Next = 0;
    WaitPos = -1;
    Leading = 0;
  }
};

TIEMediaReader::TIEMediaReader() : fState(new TState) {}

TIEMediaReader::~TIEMediaReader() { Close(); }

bool TIEMediaReader::IsOpen() const { return fState->Ctx != nullptr; }

bool TIEMediaReader::Indexed() const { return fState->Indexed; }

void TIEMediaReader::Swap(TIEMediaReader& Other) {
  std::swap(fState, Other.fState);
  std::swap(fFileName, Other.fFileName);
  std::swap(fFrameCount, Other.fFrameCount);
  std::swap(fStated, Other.fStated);
  std::swap(fNamed, Other.fNamed);
  std::swap(fCutFrame, Other.fCutFrame);
  std::swap(fCutUnsure, Other.fCutUnsure);
  std::swap(fEstimate, Other.fEstimate);
  std::swap(fAtEnd, Other.fAtEnd);
  std::swap(fRate, Other.fRate);
  std::swap(fWidth, Other.fWidth);
  std::swap(fHeight, Other.fHeight);
  std::swap(fCodedBits, Other.fCodedBits);
  std::swap(fError, Other.fError);
}

void TIEMediaReader::Close() {
  if (IEMediaLibrariesLoaded()) fState->Free();
  fState->Indexed = false;
  fState->Points.clear();
}

bool TIEMediaReader::Fail(const std::string& Reason) {
  fError = Reason;
  return false;
}

std::vector<std::string> TIEMediaReader::TakeWarnings(std::vector<bool>* DataEnded) {
  return fState->Log.Take(DataEnded);
}

namespace {

int64_t CountFromDuration(const AVStream* S, const AVFormatContext* F, double Rate) {
  if (Rate <= 0) return 0;
  double Seconds = 0;
  if (S->duration != AV_NOPTS_VALUE && S->duration > 0)
    Seconds = S->duration * av_q2d(S->time_base);
  else if (F->duration != AV_NOPTS_VALUE && F->duration > 0)
    Seconds = F->duration / (double)AV_TIME_BASE;
  return Seconds > 0 ? std::llround(Seconds * Rate) : 0;
}

}  // namespace

bool TIEMediaReader::Open(const std::string& FileName) {
  Close();
  fError.clear();
  fFrameCount = fStated = fNamed = 0;
  fCutFrame = -1;
  fCutUnsure = false;
  fEstimate = false;
  fRate = 0;
  fWidth = fHeight = fCodedBits = 0;
  if (!IEMediaLibrariesLoaded()) return Fail("the video libraries are not loaded");
  fState->Log.Clear();
  TIEMediaLogScope Scope(fState->Log);
  fFileName = FileName;
  std::error_code Ec;
  const auto Bytes = std::filesystem::file_size(FileName, Ec);
  fState->FileBytes = Ec ? -1 : int64_t(Bytes);
  if (!OpenInput(FileName)) return false;
  if (!BuildIndex()) {
    Close();
    return false;
  }
  if (fState->Indexed && fFrameCount == 0) {
    Close();
    return Fail("the video stream holds no picture");
  }
  // The index read the stream to its end: back to its start. What the
  // libraries said of the packets they read is said again when their
  // frames are read.
  fState->Free();
  if (!OpenInput(FileName)) {
    Close();
    return false;
  }
  fState->Log.DropPending();
  if (fCutUnsure) KeepCutFrameIfItDecodes();
  return true;
}

// The last picture, cut by the end of the file, that the decoder does not
// make alone (a picture predicted from others): decoded in sequence from
// its key frame; when that makes no picture either, it is no frame of the
// video, and the reader says so.
void TIEMediaReader::KeepCutFrameIfItDecodes() {
  TState& St = *fState;
  fCutUnsure = false;
  TIEMediaLog::TSaved Before = St.Log.SetAside();
  TIEBitmap Scratch;
  const bool Made = ReadFrame(fCutFrame, Scratch);
  TIEMediaLog::TSaved Trial = St.Log.SetAside();
  St.Log.PutBack(std::move(Before));
  fError.clear();
  // The reader holds the frame now: what the libraries said of it waits
  // for its read.
  if (Made) St.Log.Pend(Trial);
  if (Made) return;
  fFrameCount = fCutFrame;
  fCutFrame = -1;
  if (!St.Points.empty() && St.Points.back().Picture >= fFrameCount) St.Points.pop_back();
  St.Log.Add("the data of frame " + std::to_string(fFrameCount) +
                 " end early (the file is cut or damaged inside them) and make no picture; the video holds the " +
                 std::to_string(fFrameCount) + " frames before it",
             true);
}

// The file, its best video stream and its decoder; the stream's rate, size
// and stated count. Closes everything on failure.
bool TIEMediaReader::OpenInput(const std::string& FileName) {
  const TIEMediaAV& A = IEMediaAV();
  IEMediaClearLog();
  int R = IEMediaOpenInput(&fState->Fmt, FileName);
  if (R < 0) {
    Close();
    return Fail(IEMediaErrorText(R));
  }
  // The frame size the container's header declares is checked before the
  // probe, which may replace it by the first picture's own.
  for (unsigned i = 0; i < fState->Fmt->nb_streams; ++i) {
    const AVCodecParameters* C = fState->Fmt->streams[i]->codecpar;
    const std::string Refusal =
        C->codec_type == AVMEDIA_TYPE_VIDEO ? IEMediaFrameRefusal(C->width, C->height) : std::string();
    if (!Refusal.empty()) {
      Close();
      return Fail(Refusal + " (declared by the file's header)");
    }
  }
  R = IEMediaFindStreamInfo(fState->Fmt);
  if (R < 0) {
    Close();
    return Fail(IEMediaErrorText(R));
  }
  AVFormatContext* F = fState->Fmt;
  const int Stream = A.find_best_stream(F, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (Stream < 0) {
    Close();
    return Fail("the file holds no video stream");
  }
  fState->Stream = Stream;
  for (unsigned i = 0; i < F->nb_streams; ++i)
    if ((int)i != Stream) F->streams[i]->discard = AVDISCARD_ALL;
  const AVStream* S = F->streams[Stream];
  fState->TimeBase = S->time_base;
  const AVRational Rate = S->avg_frame_rate.num > 0 && S->avg_frame_rate.den > 0 ? S->avg_frame_rate : S->r_frame_rate;
  fRate = Rate.num > 0 && Rate.den > 0 ? av_q2d(Rate) : 0;
  fStated = std::max<int64_t>(0, S->nb_frames);
  fWidth = S->codecpar->width;
  fHeight = S->codecpar->height;
  fCodedBits = S->codecpar->bits_per_coded_sample;
  const std::string Refusal = IEMediaFrameRefusal(fWidth, fHeight);
  if (!Refusal.empty()) {
    Close();
    return Fail(Refusal);
  }
  if (!OpenDecoder()) {
    Close();
    return false;
  }
  return true;
}

bool TIEMediaReader::OpenDecoder() {
  const TIEMediaAV& A = IEMediaAV();
  const AVStream* S = fState->Fmt->streams[fState->Stream];
  const AVCodec* Dec = A.find_decoder(S->codecpar->codec_id);
  if (!Dec) return Fail("no decoder for the video stream");
  fState->Ctx = A.alloc_context3(Dec);
  fState->Pkt = A.packet_alloc();
  fState->Frame = A.frame_alloc();
  fState->Held = A.frame_alloc();
  if (!fState->Ctx || !fState->Pkt || !fState->Frame || !fState->Held) return Fail("out of memory");
  int R = A.parameters_to_context(fState->Ctx, S->codecpar);
  if (R < 0) return Fail(IEMediaErrorText(R));
  if (IEMediaMaxPixels() > 0) fState->Ctx->max_pixels = IEMediaMaxPixels();
  fState->Ctx->opaque = &fState->Log;
  // Slice threads only: a packet is decoded while it is sent, so what the
  // decoder says then is said of that packet's picture. Frame threads
  // decode later pictures while earlier ones are handed out, and their
  // words could not be told apart.
  fState->Ctx->thread_count = 0;
  fState->Ctx->thread_type = FF_THREAD_SLICE;
  fState->Ctx->pkt_timebase = S->time_base;
  R = A.open2(fState->Ctx, Dec, nullptr);
  if (R < 0) {
    A.free_context(&fState->Ctx);
    return Fail(IEMediaErrorText(R));
  }
  return true;
}

namespace {

// Every other seek point, the last one kept.
template <typename T>
void ThinOut(std::vector<T>& Points) {
  size_t Kept = 0;
  for (size_t i = 0; i < Points.size(); ++i)
    if (i % 2 == 0 || i + 1 == Points.size()) Points[Kept++] = Points[i];
  Points.resize(Kept);
}

}  // namespace

// Reads the video stream's packets to the end of what can be read: every
// packet with data is a picture (the demuxers' parsers split streams into
// pictures); a key frame with a known position is a seek point, numbered
// after the leading pictures of its group (those shown before it). A last
// packet that the end of the file cut short (the demuxer flags it corrupt,
// or says so as it meets the end of the file) is a picture only when the
// decoder makes one of it; so are the packets of the last group when the
// reading met signs of damage and the group is short enough to be decoded
// here (CountTail). A stream of more than
// kMaxIndexedPackets packets keeps the container's count. False when the
// packets outnumber the file's bytes (see kMinPacketBudget).
bool TIEMediaReader::BuildIndex() {
  TState& St = *fState;
  const TIEMediaAV& A = IEMediaAV();
  St.Points.clear();
  St.Indexed = false;
  int64_t Count = 0, Leading = 0, KeyPts = AV_NOPTS_VALUE, Packets = 0;
  const int64_t Budget = St.FileBytes < 0 ? INT64_MAX : std::max(kMinPacketBudget, St.FileBytes);
  bool Complete = false;
  // The stream's last packet, whether the demuxer flagged it corrupt, and
  // whether it had read to the end of the file when it gave it.
  TPacketList Last;
  bool LastCorrupt = false, LastAtEof = false, AnyCorrupt = false;
  // The packets from the last seek point on, while they are few enough.
  TPacketList Tail;
  bool TailKept = false;
  for (;;) {
    if (++Packets > Budget)
      return Fail("the file names the same data again and again: more than " + std::to_string(Budget) +
                  " packets read from its " + std::to_string(St.FileBytes) + " bytes");
    // What the demuxer says as the reading ends stays tagged kReading.
    St.Log.SetTag(TIEMediaLog::kReading);
    if (A.read_frame(St.Fmt, St.Pkt) < 0) {
      Complete = true;
      break;
    }
    // The demuxer's words are kept for the file; a parser's are said again
    // when the packet is read for its frame.
    St.Log.Drop(TIEMediaLog::kReading, TIEMediaLog::TWhose::Others);
    St.Log.Retag(TIEMediaLog::kReading, TIEMediaLog::kNoPacket);
    const AVPacket& P = *St.Pkt;
    if (P.stream_index == St.Stream && P.size > 0 && !(P.flags & AV_PKT_FLAG_DISCARD)) {
      if ((P.flags & AV_PKT_FLAG_KEY) && P.pos >= 0) {
        if (!St.Points.empty()) St.Points.back().Picture += Leading;
        if (St.Points.size() >= kMaxSeekPoints) ThinOut(St.Points);
        St.Points.push_back({Count, P.pos, P.pts, P.dts});
        Leading = 0;
        KeyPts = P.pts;
        Tail.Clear();
        TailKept = true;
      } else if (!St.Points.empty() && KeyPts != AV_NOPTS_VALUE && P.pts != AV_NOPTS_VALUE && P.pts < KeyPts) {
        ++Leading;
      }
      ++Count;
      Last.Clear();
      Last.Add(P);
      LastCorrupt = (P.flags & AV_PKT_FLAG_CORRUPT) != 0;
      AnyCorrupt = AnyCorrupt || LastCorrupt;
      LastAtEof = St.Fmt->pb != nullptr && St.Fmt->pb->eof_reached;
      if (TailKept && (Tail.Packets().size() >= kMaxTailPackets || Tail.Bytes() + P.size > kMaxTailBytes ||
                       !Tail.Add(P))) {
        Tail.Clear();
        TailKept = false;
      }
    }
    A.packet_unref(St.Pkt);
    if (Count > kMaxIndexedPackets) break;
  }
  if (!St.Points.empty()) St.Points.back().Picture += Leading;
  St.Log.SetTag(TIEMediaLog::kNoPacket);
  // A packet of the stream the demuxer found short as it met the end of the
  // file (while the probe or the index read it): behind a parser its flag
  // is lost, and the stream's last packet holds the cut data.
  const std::string Short = "Packet corrupt (stream = " + std::to_string(St.Stream) + ",";
  bool ShortAtEnd = false;
  for (const TIEMediaLog::TLine& L : St.Log.Pending())
    if (L.Demuxer && L.AtEnd && L.Text.find(Short) != std::string::npos) ShortAtEnd = true;
  // Signs of damage the reading met: the libraries said something, a
  // packet is flagged, or the container states another count. Only then is
  // the last group decoded to count its pictures: a sound file is not
  // decoded twice at each open (a thumbnail's).
  const bool Suspect = !St.Log.Pending().empty() || AnyCorrupt || (fStated > 0 && fStated != Count);
  SayContainerFaults(Complete, Count);
  const AVPacket* End = Last.Packets().empty() ? nullptr : Last.Packets().back();
  St.EndPos = End != nullptr ? End->pos : -1;
  St.EndPts = End != nullptr ? End->pts : AV_NOPTS_VALUE;
  // The cut picture is kept when it decodes alone; else Open decodes it in
  // sequence, as a player shows it (KeepCutFrameIfItDecodes).
  const bool LastCut = Complete && End != nullptr && (LastCorrupt || ShortAtEnd);
  St.CutPos = -1;
  St.CutPts = AV_NOPTS_VALUE;
  if (LastCut) {
    fCutFrame = Count - 1;
    St.CutPos = End->pos;
    St.CutPts = End->pts;
    fCutUnsure = !DecodesAlone(End);
  }
  St.EndsInside = LastCut || (Complete && End != nullptr && TransportStream(St.Fmt) && LastAtEof) ||
                  (Complete && End != nullptr && BareStream(St.Fmt) && End->pos >= 0 && St.FileBytes >= 0 &&
                   End->pos + End->size >= St.FileBytes);
  if (Complete) {
    St.Indexed = true;
    fFrameCount = fNamed = Count;
    fEstimate = false;
    if (!LastCut && Suspect && TailKept && !St.Points.empty() &&
        std::all_of(Tail.Packets().begin(), Tail.Packets().end(),
                    [](const AVPacket* P) { return P->pts != AV_NOPTS_VALUE; }))
      CountTail(Tail.Packets(), Count);
    return true;
  }
  St.Points.clear();
  const AVStream* S = St.Fmt->streams[St.Stream];
  fEstimate = fStated <= 0;
  fFrameCount = fNamed = fEstimate ? CountFromDuration(S, St.Fmt, fRate) : fStated;
  return true;
}

// The pictures a fresh decoder makes of Packets, from the picture of the
// key frame whose timestamp is KeyPts on (the leading pictures before it
// need the group before); with KeyPts unknown, from the first key picture,
// or every picture when Any. -1 when the decoder cannot be opened. What it
// says is dropped: it says it again when the frames are read.
int64_t TIEMediaReader::TrialPictures(const std::vector<AVPacket*>& Packets, int64_t KeyPts, bool Any) {
  const TIEMediaAV& A = IEMediaAV();
  const AVStream* S = fState->Fmt->streams[fState->Stream];
  const AVCodec* Dec = A.find_decoder(S->codecpar->codec_id);
  AVCodecContext* Ctx = Dec != nullptr ? A.alloc_context3(Dec) : nullptr;
  AVFrame* Frame = A.frame_alloc();
  TIEMediaLog::TSaved Before = fState->Log.SetAside();
  int64_t Pictures = -1;
  if (Ctx != nullptr && Frame != nullptr && A.parameters_to_context(Ctx, S->codecpar) >= 0) {
    if (IEMediaMaxPixels() > 0) Ctx->max_pixels = IEMediaMaxPixels();
    Ctx->thread_count = 0;
    Ctx->thread_type = FF_THREAD_SLICE;
    Ctx->pkt_timebase = S->time_base;
    if (A.open2(Ctx, Dec, nullptr) >= 0) {
      Pictures = 0;
      bool Counting = Any;
      const auto Receive = [&] {
        while (A.receive_frame(Ctx, Frame) == 0) {
          if (!Counting)
            Counting = KeyPts != AV_NOPTS_VALUE ? Frame->pts == KeyPts || Frame->best_effort_timestamp == KeyPts
                                                : Frame->key_frame != 0;
          if (Counting) ++Pictures;
          A.frame_unref(Frame);
        }
      };
      for (const AVPacket* P : Packets) {
        A.send_packet(Ctx, P);
        Receive();
      }
      A.send_packet(Ctx, nullptr);
      Receive();
    }
  }
  if (Frame != nullptr) A.frame_free(&Frame);
  if (Ctx != nullptr) A.free_context(&Ctx);
  fState->Log.PutBack(std::move(Before));
  return Pictures;
}

// The last group (Packets, from the last seek point's packet to the end of
// the stream of Count packets, each with its timestamp, so that the index
// told its leading pictures) decoded: packets that make no picture are no
// frames. When its key picture does not come out either, the count stands
// (the frame reads find where the pictures end).
void TIEMediaReader::CountTail(const std::vector<AVPacket*>& Packets, int64_t Count) {
  const TState::TPoint& Key = fState->Points.back();
  const int64_t Named = Count - Key.Picture;
  const int64_t Made = TrialPictures(Packets, Key.Pts, false);
  if (Made <= 0 || Made >= Named) return;
  fFrameCount = Key.Picture + Made;
  SayFewerPictures();
}

// The stream names more frames than its data make pictures (fNamed, and
// fFrameCount the pictures).
void TIEMediaReader::SayFewerPictures() {
  fState->Log.Add("the video stream names " + std::to_string(fNamed) + " frames, but only " +
                      std::to_string(fFrameCount) + " of them decode to a picture" +
                      (fState->EndsInside ? " (the file is cut inside the data of the last one)"
                                          : " (the data of the others are damaged)"),
                  fState->EndsInside);
}

// What the demuxer said while the file was opened, probed and indexed is
// said of the file, in our words, once: the frames need not show the faults
// of its structure, which a load of any frame has to say. The reads of the
// frames say none of it again. A packet the container marks damaged is
// said of its frame where it is decoded; what the decoders said is said
// again of the frames it is about.
void TIEMediaReader::SayContainerFaults(bool Complete, int64_t Count) {
  TState& St = *fState;
  // The reading met the end of the file inside what it read.
  const bool AtEof = St.Fmt->pb != nullptr && St.Fmt->pb->eof_reached;
  const std::string After = " after " + std::to_string(Count) + (Count == 1 ? " frame (" : " frames (");
  for (const TIEMediaLog::TLine& L : St.Log.Pending()) {
    if (!L.Demuxer || L.Text.find(": Packet corrupt (") != std::string::npos) continue;
    const bool Last = Complete && L.Tag == TIEMediaLog::kReading;
    const bool Ended = (Last && AtEof) || L.Text.find("ended prematurely") != std::string::npos;
    if (Ended)
      St.Log.Add("the file ends before its video stream does," + After + L.Text + ")", true);
    else if (Last)
      St.Log.Add("reading the video stream stopped" + After + L.Text + ")");
    else
      St.Log.Add("the file's container reports a fault (" + L.Text + ")");
  }
  St.Log.DropPending();
}

// Whether the stream's decoder, fresh, makes a picture of Packet alone.
bool TIEMediaReader::DecodesAlone(const AVPacket* Packet) {
  return TrialPictures({const_cast<AVPacket*>(Packet)}, AV_NOPTS_VALUE, true) > 0;
}

// Back to frame 0: the file is opened again, which every container allows
// (a seek to the start is not exact in all of them). The index is kept.
bool TIEMediaReader::Rewind() {
  fState->Free();
  const int64_t Count = fFrameCount, Stated = fStated;
  const bool Estimate = fEstimate;
  if (!OpenInput(fFileName)) return false;
  // The decoder starts again and says again what it said of the frames.
  fState->Log.DropPending();
  fFrameCount = Count;
  fStated = Stated;
  fEstimate = Estimate;
  return true;
}

// The next picture into fState->Frame: 0, AVERROR_EOF at the end of the
// stream, kSeekMissed, or another error.
int TIEMediaReader::DecodeNext() {
  const TIEMediaAV& A = IEMediaAV();
  TState& St = *fState;
  for (int Packets = 0; Packets < kMaxPacketsWithoutPicture;) {
    int R = A.receive_frame(St.Ctx, St.Frame);
    if (R == 0) return 0;
    if (R != AVERROR(EAGAIN)) return R;
    if (St.Draining) return AVERROR_EOF;
    // What the demuxer says while it reads is said of the next packet of
    // the stream.
    St.Log.SetTag(TIEMediaLog::kReading);
    R = A.read_frame(St.Fmt, St.Pkt);
    if (R < 0) {
      // The end of the file (or of what can be read): the decoder gives up
      // the pictures it still holds. What the demuxer said of the end the
      // index said already.
      St.Log.Drop(TIEMediaLog::kReading);
      if (St.WaitPos >= 0) return kSeekMissed;
      St.Draining = true;
      A.send_packet(St.Ctx, nullptr);
      continue;
    }
    if (St.Pkt->stream_index == St.Stream && St.WaitPos >= 0) {
      // After a seek: nothing is decoded before the key frame's packet.
      const bool Found = St.Pkt->pos == St.WaitPos && (St.Pkt->flags & AV_PKT_FLAG_KEY);
      const bool Past = St.Pkt->pos > St.WaitPos;
      if (Found) St.WaitPos = -1;
      if (!Found) {
        St.Log.Drop(TIEMediaLog::kReading);
        A.packet_unref(St.Pkt);
        if (Past) return kSeekMissed;
        continue;
      }
    }
    if (St.Pkt->stream_index == St.Stream) {
      ++Packets;
      // The decoder's words until the next packet is read are said of this
      // one. Its picture comes out within the decoder's reordering delay.
      const int64_t Tag = St.SentCount++;
      St.Sent.push_back({Tag, St.Pkt->pos, St.Pkt->pts});
      if (St.Sent.size() > 256) St.Sent.pop_front();
      // An indexed stream's demuxer said its words of the file already.
      if (St.Indexed) St.Log.Drop(TIEMediaLog::kReading, TIEMediaLog::TWhose::Demuxer);
      St.Log.Retag(TIEMediaLog::kReading, Tag);
      St.Log.SetTag(Tag);
      // The demuxer says this as it reads the packet, but not again when
      // the stream probe read it first.
      if ((St.Pkt->flags & AV_PKT_FLAG_CORRUPT) && St.Pkt->pos != St.CutPos)
        St.Log.Add(std::string("the container marks the frame's data as damaged (") +
                       (St.Fmt->iformat != nullptr ? St.Fmt->iformat->name : "") + ")",
                   false, Tag);
      R = A.send_packet(St.Ctx, St.Pkt);
      // A damaged packet costs its own picture only, as in the players; its
      // words go with the next frame.
      if (R == AVERROR_INVALIDDATA) St.Log.Retag(Tag, TIEMediaLog::kOrphan);
      if (R < 0 && R != AVERROR(EAGAIN) && R != AVERROR_INVALIDDATA) {
        A.packet_unref(St.Pkt);
        return R;
      }
    }
    A.packet_unref(St.Pkt);
  }
  return AVERROR_INVALIDDATA;
}

// Seeks to seek point Point of the index; false when the container cannot
// seek there (then the caller rewinds). Containers whose clock may start
// again within the file (MPEG program and transport streams) and streams
// without timestamps seek by file position, the others by time.
bool TIEMediaReader::SeekTo(size_t Point) {
  TState& St = *fState;
  const TIEMediaAV& A = IEMediaAV();
  const TState::TPoint& P = St.Points[Point];
  const int Flags = St.Fmt->iformat ? St.Fmt->iformat->flags : 0;
  int64_t Ts = P.Dts;
  if (Ts == AV_NOPTS_VALUE || (P.Pts != AV_NOPTS_VALUE && P.Pts < Ts)) Ts = P.Pts;
  const bool ByPosition = (Flags & (AVFMT_TS_DISCONT | AVFMT_NOTIMESTAMPS)) || Ts == AV_NOPTS_VALUE;
  if (ByPosition && (Flags & AVFMT_NO_BYTE_SEEK)) return false;
  const int R = ByPosition ? A.seek_frame(St.Fmt, -1, P.Pos, AVSEEK_FLAG_BYTE)
                           : A.seek_frame(St.Fmt, St.Stream, Ts, AVSEEK_FLAG_BACKWARD);
  if (R < 0) return false;
  A.flush_buffers(St.Ctx);
  St.Log.DropPending();
  St.Sent.clear();
  A.frame_unref(St.Held);
  St.HeldIdx = -1;
  St.Draining = false;
  St.Next = -1;
  St.WaitPos = P.Pos;
  St.KeyPts = P.Pts;
  St.KeyPicture = P.Picture;
  St.Leading = 0;
  return true;
}

// The next picture in presentation order into fState->Frame with its frame
// number: 0, AVERROR_EOF, kSeekMissed, or another error.
int TIEMediaReader::Pull(int64_t& Index) {
  TState& St = *fState;
  const TIEMediaAV& A = IEMediaAV();
  for (;;) {
    const int R = DecodeNext();
    if (R < 0) return R == AVERROR_EOF && St.Next < 0 ? kSeekMissed : R;
    if (St.Next < 0) {
      // After a seek the key frame's picture is the first one counted.
      const AVFrame* F = St.Frame;
      const bool Key = St.KeyPts != AV_NOPTS_VALUE ? F->pts == St.KeyPts || F->best_effort_timestamp == St.KeyPts
                                                   : F->key_frame != 0;
      if (!Key) {
        A.frame_unref(St.Frame);
        if (++St.Leading > kMaxLeadingPictures) return kSeekMissed;
        continue;
      }
      St.Next = St.KeyPicture;
    }
    Index = St.Next++;
    return 0;
  }
}

bool TIEMediaReader::ReadFrame(int64_t Index, TIEBitmap& Bitmap) {
  fError.clear();
  fAtEnd = false;
  if (!IsOpen()) return Fail("no video file is open");
  TIEMediaLogScope Scope(fState->Log);
  // A failed read says whatever the libraries said meanwhile.
  struct TGiveOnFailure {
    TIEMediaReader& R;
    bool Read = false;
    ~TGiveOnFailure() {
      if (!Read) R.fState->Log.GiveAll();
    }
  } Give{*this};
  if (Index < 0 || (!fEstimate && Index >= fFrameCount)) {
    std::string Why = "frame " + std::to_string(Index) + " is outside 0.." + std::to_string(fFrameCount - 1);
    if (Index >= 0 && fStated > fFrameCount)
      Why += ": the stream ends after " + std::to_string(fFrameCount) + " of the " + std::to_string(fStated) +
             " frames the file states";
    return Fail(Why);
  }
  TState& St = *fState;
  const TIEMediaAV& A = IEMediaAV();
  if (Index == St.HeldIdx) {
    GiveWarnings(Index);
    NoteConcealed(Index);
    return Give.Read = Convert(St.Held, Bitmap);
  }
  // Ahead within about two seconds: decode on; else from the last key frame
  // at or before the frame, when that is past the decoder's place.
  const int64_t Near = std::max<int64_t>(25, (int64_t)(2 * fRate));
  const bool Ahead = St.Next >= 0 && Index >= St.Next;
  bool Rewound = false;
  if (!Ahead || Index - St.Next > Near) {
    auto It = std::upper_bound(St.Points.begin(), St.Points.end(), Index,
                               [](int64_t I, const TState::TPoint& P) { return I < P.Picture; });
    const bool HasPoint = It != St.Points.begin() && std::prev(It)->Picture > 0;
    const bool Worth = HasPoint && (!Ahead || std::prev(It)->Picture > St.Next);
    if (Worth && SeekTo((size_t)(std::prev(It) - St.Points.begin()))) {
      // decoding resumes at the key frame
    } else if (!Ahead) {
      if (!Rewind()) return false;
      Rewound = true;
    }
  }
  for (;;) {
    int64_t Got = 0;
    const int R = Pull(Got);
    if (R == kSeekMissed) {
      if (Rewound || !Rewind()) return Fail("frame " + std::to_string(Index) + " cannot be reached");
      Rewound = true;
      continue;
    }
    if (R == AVERROR_EOF) {
      fAtEnd = true;
      // The stream names more frames than its pictures: they end here.
      if (!fEstimate && St.Next >= 0 && St.Next < fFrameCount) {
        fFrameCount = St.Next;
        SayFewerPictures();
      }
      return Fail("the stream ends after " + std::to_string(St.Next) + " pictures, before frame " +
                  std::to_string(Index));
    }
    if (R < 0) return Fail(IEMediaErrorText(R));
    A.frame_unref(St.Held);
    A.frame_move_ref(St.Held, St.Frame);
    St.HeldIdx = Got;
    if (Got == Index) {
      GiveWarnings(Index);
      NoteConcealed(Index);
      return Give.Read = Convert(St.Held, Bitmap);
    }
    // A frame passed over on the way is not shown: nor is what was said of it.
    if (const int64_t Tag = St.TagOf(St.Held); Tag >= 0) St.Log.Drop(Tag);
    if (Got > Index) {
      if (Rewound || !Rewind()) return Fail("frame " + std::to_string(Index) + " cannot be reached");
      Rewound = true;
    }
  }
}

// The held frame Index carries what the libraries said of its packet (and
// of packets that made no picture); the last frame all that is left. The
// picture of the packet the end of the file cuts says so: with B-frames
// that need not be the last frame shown.
void TIEMediaReader::GiveWarnings(int64_t Index) {
  const TState::TSent* S = fState->SentOf(fState->Held);
  if (S == nullptr || (!fEstimate && Index + 1 >= fFrameCount))
    fState->Log.GiveAll();
  else
    fState->Log.Give(S->Tag, S->Tag - kMaxReorder);
  if (HeldIsCut(Index))
    fState->Log.Add("frame " + std::to_string(Index) +
                        ": its data end early (the file is cut or damaged inside them); the picture is incomplete",
                    true);
}

// Whether the held frame Index is the picture of the packet the end of the
// file cuts (by the packet's position when the picture names it).
bool TIEMediaReader::HeldIsCut(int64_t Index) const {
  if (fCutFrame < 0) return false;
  const TState& St = *fState;
  const TState::TSent* S = St.SentOf(St.Held);
  if (S != nullptr && St.CutPos >= 0) return S->Pos == St.CutPos;
  if (S != nullptr && St.CutPts != AV_NOPTS_VALUE) return S->Pts == St.CutPts;
  return Index == fCutFrame;
}

// Whether the held frame Index is the picture of the stream's last packet
// in decoding order: by the packet's position or timestamp, else (neither
// known) when it is shown within the decoder's reordering delay of the end.
bool TIEMediaReader::HeldIsEnd(int64_t Index) const {
  const TState& St = *fState;
  const TState::TSent* S = St.SentOf(St.Held);
  if (S != nullptr && St.EndPos >= 0) return S->Pos == St.EndPos;
  if (S != nullptr && St.EndPts != AV_NOPTS_VALUE) return S->Pts == St.EndPts;
  const int64_t Delay = St.Ctx != nullptr ? std::max(St.Ctx->has_b_frames, 0) : 0;
  return !fEstimate && Index + 1 + Delay >= fFrameCount;
}

// A picture the decoder made with parts it had to guess (its data are
// damaged, or end before the picture does): said in our words, the
// decoder's own lines naming macroblocks only. Its data end early only when
// the file ends inside them: the picture is the last packet's, and the file
// ends inside that packet as far as the container tells. Any other picture,
// the last one of a whole file among them, is damaged.
void TIEMediaReader::NoteConcealed(int64_t Index) {
  const AVFrame* Fr = fState->Held;
  if (HeldIsCut(Index)) return;
  if (Fr->decode_error_flags == 0 && !(Fr->flags & AV_FRAME_FLAG_CORRUPT)) return;
  const bool Ended = fState->EndsInside && HeldIsEnd(Index);
  fState->Log.Add("frame " + std::to_string(Index) +
                      (Ended ? ": its data end early (the file is cut inside them); the decoder guessed the parts it "
                               "lacks, so the picture is incomplete"
                             : " is damaged: the decoder could not decode all of its data and guessed the parts it "
                               "lacks, so the picture is incomplete"),
                  Ended);
}

// The decoded picture into Bitmap: 24-bit, or 1-bit for a 1-bit stream.
bool TIEMediaReader::Convert(const AVFrame* Fr, TIEBitmap& Bitmap) {
  const TIEMediaAV& A = IEMediaAV();
  const int W = Fr->width, H = Fr->height;
  const std::string Refusal = IEMediaFrameRefusal(W, H);
  if (!Refusal.empty()) return Fail(Refusal);
  const bool OneBit = fCodedBits == 1;
  const AVPixelFormat Out = OneBit ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_BGR24;
  fState->Sws = A.sws_cached(fState->Sws, W, H, (AVPixelFormat)Fr->format, W, H, Out, SWS_BICUBIC, nullptr, nullptr,
                             nullptr);
  if (!fState->Sws) return Fail("the frame's pixel format cannot be converted");
  TIEBitmap Gray;
  TIEBitmap& Target = OneBit ? Gray : Bitmap;
  if (!Target.AllocateForOverwrite(W, H, OneBit ? ie8g : ie24RGB)) return Fail("the frame is too large");
  uint8_t* Dst[4] = {Target.Scanline(0), nullptr, nullptr, nullptr};
  int Stride[4] = {H > 1 ? (int)(Target.Scanline(1) - Target.Scanline(0)) : Target.RowLen(), 0, 0, 0};
  A.sws_scale_(fState->Sws, Fr->data, Fr->linesize, 0, H, Dst, Stride);
  if (!OneBit) return true;
  if (!Bitmap.Allocate(W, H, ie1g)) return Fail("the frame is too large");
  for (int y = 0; y < H; ++y) {
    const uint8_t* Src = Gray.Scanline(y);
    uint8_t* Row = Bitmap.Scanline(y);
    for (int x = 0; x < W; ++x)
      if (Src[x] >= 128) Row[x >> 3] |= (uint8_t)(0x80 >> (x & 7));
  }
  return true;
}
