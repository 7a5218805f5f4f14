#include "iemediareader.h"

#include <algorithm>
#include <cmath>

#include "platform/bitmap/iebitmap.h"
#include "platform/media/iemedia.h"
#include "platform/media/iemediaav.h"

namespace {

// A seek lands this many seconds further back on each retry, for streams
// whose key frames are far apart or whose leading frames need an earlier one.
constexpr double kSeekBackoffSeconds[] = {0.0, 1.0, 10.0};
// Packets read without a picture before the stream counts as undecodable.
constexpr int kMaxPacketsWithoutPicture = 5000;
// A picture without a timestamp after a seek: its number is unknown.
constexpr int64_t kNoIndex = INT64_MIN;

}  // namespace

struct TIEMediaReader::TState {
  AVFormatContext* Fmt = nullptr;
  AVCodecContext* Ctx = nullptr;
  AVPacket* Pkt = nullptr;
  AVFrame* Frame = nullptr;
  // The last picture handed out (its number in HeldIdx, -1: none), and one
  // decoded past a gap, to come next (PendingIdx, -1: none).
  AVFrame* Held = nullptr;
  AVFrame* Pending = nullptr;
  int64_t HeldIdx = -1, PendingIdx = -1;
  SwsContext* Sws = nullptr;
  int Stream = -1;
  AVRational TimeBase{0, 1};
  bool Draining = false;
  // Pictures decoded since the file was opened; whether a seek happened
  // since (then frame numbers come from timestamps alone).
  int64_t Decoded = 0;
  bool Seeked = false;
  // Timestamp of frame 0 (stream time base), once frame 0 was decoded.
  int64_t FirstTs = AV_NOPTS_VALUE;

  void Free() {
    const TIEMediaAV& A = IEMediaAV();
    if (Sws) A.sws_free(Sws);
    if (Frame) A.frame_free(&Frame);
    if (Held) A.frame_free(&Held);
    if (Pending) A.frame_free(&Pending);
    if (Pkt) A.packet_free(&Pkt);
    if (Ctx) A.free_context(&Ctx);
    if (Fmt) A.close_input(&Fmt);
    Sws = nullptr;
    Stream = -1;
    Draining = false;
    Decoded = 0;
    Seeked = false;
    HeldIdx = PendingIdx = -1;
  }
  void Forget() {
    const TIEMediaAV& A = IEMediaAV();
    A.frame_unref(Held);
    A.frame_unref(Pending);
    HeldIdx = PendingIdx = -1;
  }
};

TIEMediaReader::TIEMediaReader() : fState(new TState) {}

TIEMediaReader::~TIEMediaReader() { Close(); }

bool TIEMediaReader::IsOpen() const { return fState->Ctx != nullptr; }

void TIEMediaReader::Close() {
  if (IEMediaLibrariesLoaded()) fState->Free();
  fState->FirstTs = AV_NOPTS_VALUE;
}

bool TIEMediaReader::Fail(const std::string& Reason) {
  fError = Reason;
  return false;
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
  fFrameCount = 0;
  fRate = 0;
  fWidth = fHeight = fCodedBits = 0;
  if (!IEMediaLibrariesLoaded()) return Fail("the video libraries are not loaded");
  const TIEMediaAV& A = IEMediaAV();
  fFileName = FileName;
  IEMediaClearLog();
  int R = IEMediaOpenInput(&fState->Fmt, FileName);
  if (R < 0) return Fail(IEMediaErrorText(R));
  R = A.find_stream_info(fState->Fmt, nullptr);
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
  fEstimate = S->nb_frames <= 0;
  fFrameCount = fEstimate ? CountFromDuration(S, F, fRate) : S->nb_frames;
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
  fState->Pending = A.frame_alloc();
  if (!fState->Ctx || !fState->Pkt || !fState->Frame || !fState->Held || !fState->Pending)
    return Fail("out of memory");
  int R = A.parameters_to_context(fState->Ctx, S->codecpar);
  if (R < 0) return Fail(IEMediaErrorText(R));
  if (IEMediaMaxPixels() > 0) fState->Ctx->max_pixels = IEMediaMaxPixels();
  fState->Ctx->thread_count = 0;
  fState->Ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  fState->Ctx->pkt_timebase = S->time_base;
  R = A.open2(fState->Ctx, Dec, nullptr);
  if (R < 0) {
    A.free_context(&fState->Ctx);
    return Fail(IEMediaErrorText(R));
  }
  return true;
}

// Back to frame 0: the file is opened again, which every container allows
// (a seek to the start is not exact in all of them).
bool TIEMediaReader::Rewind() {
  const int64_t FirstTs = fState->FirstTs;
  const std::string Name = fFileName;
  const int64_t Count = fFrameCount;
  const bool Estimate = fEstimate;
  if (!Open(Name)) return false;
  fFrameCount = Count;
  fEstimate = Estimate;
  fState->FirstTs = FirstTs;
  return true;
}

// The next picture into fState->Frame: 0, AVERROR_EOF at the end of the
// stream, or another error.
int TIEMediaReader::DecodeNext() {
  const TIEMediaAV& A = IEMediaAV();
  TState& St = *fState;
  for (int Packets = 0; Packets < kMaxPacketsWithoutPicture; ++Packets) {
    int R = A.receive_frame(St.Ctx, St.Frame);
    if (R == 0) return 0;
    if (R != AVERROR(EAGAIN)) return R;
    if (St.Draining) return AVERROR_EOF;
    R = A.read_frame(St.Fmt, St.Pkt);
    if (R < 0) {
      St.Draining = true;
      A.send_packet(St.Ctx, nullptr);
      continue;
    }
    if (St.Pkt->stream_index == St.Stream) {
      R = A.send_packet(St.Ctx, St.Pkt);
      // A damaged packet costs its own picture only, as in the players.
      if (R < 0 && R != AVERROR(EAGAIN) && R != AVERROR_INVALIDDATA) {
        A.packet_unref(St.Pkt);
        return R;
      }
    }
    A.packet_unref(St.Pkt);
  }
  return AVERROR_INVALIDDATA;
}

// Seeks so that decoding resumes at a key frame before frame Index; false
// when the stream cannot seek by time (then the caller rewinds).
bool TIEMediaReader::SeekBefore(int64_t Index, int Attempt) {
  TState& St = *fState;
  if (St.FirstTs == AV_NOPTS_VALUE || fRate <= 0) return false;
  const double Seconds = Index / fRate - kSeekBackoffSeconds[Attempt];
  const int64_t Target = St.FirstTs + (int64_t)std::floor(Seconds / av_q2d(St.TimeBase));
  const TIEMediaAV& A = IEMediaAV();
  if (A.seek_frame(St.Fmt, St.Stream, std::max<int64_t>(Target, St.FirstTs), AVSEEK_FLAG_BACKWARD) < 0) return false;
  A.flush_buffers(St.Ctx);
  St.Forget();
  St.Draining = false;
  St.Seeked = true;
  return true;
}

// The next picture in presentation order into fState->Frame with its frame
// number (kNoIndex when it has no timestamp after a seek): 0, AVERROR_EOF,
// or another error.
int TIEMediaReader::Pull(int64_t& Index) {
  TState& St = *fState;
  const TIEMediaAV& A = IEMediaAV();
  if (St.PendingIdx >= 0) {
    A.frame_move_ref(St.Frame, St.Pending);
    Index = St.PendingIdx;
    St.PendingIdx = -1;
    return 0;
  }
  const int R = DecodeNext();
  if (R < 0) return R;
  const int64_t Ts = St.Frame->best_effort_timestamp;
  if (!St.Seeked && St.Decoded == 0 && St.FirstTs == AV_NOPTS_VALUE) St.FirstTs = Ts;
  const int64_t Counted = St.Decoded++;
  if (Ts != AV_NOPTS_VALUE && St.FirstTs != AV_NOPTS_VALUE && fRate > 0)
    Index = std::llround((Ts - St.FirstTs) * av_q2d(St.TimeBase) * fRate);
  else
    Index = St.Seeked ? kNoIndex : Counted;
  return 0;
}

bool TIEMediaReader::ReadFrame(int64_t Index, TIEBitmap& Bitmap) {
  fError.clear();
  fAtEnd = false;
  if (!IsOpen()) return Fail("no video file is open");
  if (Index < 0 || (!fEstimate && Index >= fFrameCount))
    return Fail("frame " + std::to_string(Index) + " is outside 0.." + std::to_string(fFrameCount - 1));
  TState& St = *fState;
  const TIEMediaAV& A = IEMediaAV();
  if (Index == St.HeldIdx) return Convert(St.Held, Bitmap);
  // Ahead within about two seconds: decode on; otherwise seek.
  const int64_t Near = std::max<int64_t>(25, (int64_t)(2 * fRate));
  // A seek needs frame 0's timestamp: decode frame 0 first.
  if (St.FirstTs == AV_NOPTS_VALUE && !St.Seeked && St.Decoded == 0 && Index > Near) {
    int64_t First = 0;
    const int R = Pull(First);
    if (R < 0) return Fail(R == AVERROR_EOF ? "the stream holds no picture" : IEMediaErrorText(R));
    A.frame_move_ref(St.Pending, St.Frame);
    St.PendingIdx = First;
  }
  const int64_t At = St.HeldIdx >= 0 ? St.HeldIdx : St.Seeked ? -1 : 0;
  int Attempt = 0;
  bool Rewound = false;
  if (At < 0 || Index < At || Index - At > Near) {
    if (!SeekBefore(Index, Attempt)) {
      if (!Rewind()) return false;
      Rewound = true;
    }
  }
  for (;;) {
    int64_t Got = 0;
    const int R = Pull(Got);
    if (R == AVERROR_EOF) {
      // A gap at the end shows the last picture, as one inside does.
      if (St.HeldIdx >= 0 && St.HeldIdx < Index && !fEstimate) return Convert(St.Held, Bitmap);
      fAtEnd = true;
      return Fail("the stream ends before frame " + std::to_string(Index));
    }
    if (R < 0) return Fail(IEMediaErrorText(R));
    if (Got == kNoIndex) {
      if (Rewound || !Rewind()) return Fail("the stream's frames cannot be told apart");
      Rewound = true;
      continue;
    }
    if (Got <= Index) {
      A.frame_unref(St.Held);
      A.frame_move_ref(St.Held, St.Frame);
      St.HeldIdx = Got;
      if (Got == Index) return Convert(St.Held, Bitmap);
      continue;
    }
    // Past the frame: a gap in the timestamps shows the picture before it;
    // without one, its key frame is further back (seek further, at last
    // from the start).
    if (St.HeldIdx >= 0) {
      A.frame_move_ref(St.Pending, St.Frame);
      St.PendingIdx = Got;
      return Convert(St.Held, Bitmap);
    }
    if (++Attempt < (int)std::size(kSeekBackoffSeconds) && SeekBefore(Index, Attempt)) continue;
    if (Rewound || !Rewind()) return Fail("frame " + std::to_string(Index) + " cannot be reached");
    Rewound = true;
  }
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
