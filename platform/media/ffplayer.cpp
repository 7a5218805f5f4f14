// The video player: library loading, the reader, video and audio threads,
// the clock, seeking, and the event queue the owner drains on its thread.
#include "ffplayer.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#include <SDL2/SDL.h>

#include "iemedia.h"
#include "iemediabox.h"

namespace {

// ---- the libraries ----

// Every function the player calls, by library. The structures are read
// through the headers, so each library must have the headers' major version.
#define LMR_PLAYER_AV_FUNCTIONS(X)                                                                        \
  X(avformat_open_input) X(avformat_find_stream_info) X(av_find_best_stream) X(avformat_close_input)      \
  X(av_read_frame) X(avformat_seek_file) X(av_guess_sample_aspect_ratio) X(avformat_version)               \
  X(avcodec_find_decoder) X(avcodec_alloc_context3) X(avcodec_parameters_to_context) X(avcodec_open2)      \
  X(avcodec_free_context) X(avcodec_send_packet) X(avcodec_receive_frame) X(avcodec_flush_buffers)         \
  X(av_packet_alloc) X(av_packet_free) X(av_packet_unref) X(av_packet_move_ref) X(avcodec_version)        \
  X(av_frame_alloc)                                                                                         \
  X(av_frame_free) X(av_frame_unref) X(av_frame_move_ref) X(av_strerror) X(av_dict_set) X(av_dict_free)    \
  X(av_channel_layout_default) X(avutil_version) X(sws_getCachedContext) X(sws_scale) X(sws_freeContext)   \
  X(swscale_version)
#define LMR_PLAYER_SWR_FUNCTIONS(X) X(swr_alloc_set_opts2) X(swr_init) X(swr_convert) X(swr_free) X(swresample_version)
#define LMR_PLAYER_SDL_FUNCTIONS(X)                                                                        \
  X(SDL_SetHint) X(SDL_InitSubSystem) X(SDL_GetNumAudioDevices) X(SDL_GetAudioDeviceName)                 \
  X(SDL_OpenAudioDevice) X(SDL_PauseAudioDevice) X(SDL_CloseAudioDevice) X(SDL_MixAudioFormat)             \
  X(SDL_GetError) X(SDL_GetVersion)

struct TLib {
#define LMR_DECLARE(Name) decltype(&::Name) Name = nullptr;
  LMR_PLAYER_AV_FUNCTIONS(LMR_DECLARE)
  LMR_PLAYER_SWR_FUNCTIONS(LMR_DECLARE)
  LMR_PLAYER_SDL_FUNCTIONS(LMR_DECLARE)
#undef LMR_DECLARE
};

TLib L;
std::mutex gLibLock;
std::atomic<bool> gLibLoaded{false};
bool gSDLReady = false;
std::function<std::vector<std::string>()> gDeviceListForTests;

#define LMR_STR2(x) #x
#define LMR_STR(x) LMR_STR2(x)
constexpr const char* kSwrSoname = "libswresample.so." LMR_STR(LIBSWRESAMPLE_VERSION_MAJOR);
constexpr const char* kSDLSoname = "libSDL2-2.0.so.0";

void* OpenLib(const std::string& Folder, const char* Soname, std::string& Error) {
  void* H = Folder.empty() ? nullptr : dlopen((Folder + Soname).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!H) H = dlopen(Soname, RTLD_NOW | RTLD_LOCAL);
  if (!H) {
    const char* E = dlerror();
    Error = std::string(Soname) + ": " + (E ? E : "not found");
  }
  return H;
}

template <typename T> bool Take(void* Lib, const char* Name, T& Fn, std::string& Error) {
  Fn = reinterpret_cast<T>(Lib ? dlsym(Lib, Name) : IEMediaSymbol(Name));
  if (!Fn) Error = std::string("function ") + Name + " is missing";
  return Fn != nullptr;
}

// The file a function was loaded from, for the reason of a refusal.
std::string FileOf(const void* Fn) {
  Dl_info I{};
  return dladdr(Fn, &I) && I.dli_fname ? I.dli_fname : "?";
}

// Why a library of another major version than the headers' is refused,
// empty when it is the right one.
std::string MajorRefusal(const char* Name, const void* Fn, unsigned Found, unsigned Needed) {
  if (Found == Needed) return {};
  return std::string(Name) + " (" + FileOf(Fn) + ") has major version " + std::to_string(Found) +
         ", the program needs " + std::to_string(Needed);
}

bool LoadLibraries(const std::string& Folder, std::string& Error) {
  if (!IEMediaLoadLibraries(Folder, Error)) return false;
  TLib A;
  bool Ok = true;
#define LMR_TAKE(Name) Ok = Ok && Take(nullptr, #Name, A.Name, Error);
  LMR_PLAYER_AV_FUNCTIONS(LMR_TAKE)
#undef LMR_TAKE
  if (!Ok) return false;
  const std::pair<std::string, bool> Majors[] = {
      {MajorRefusal("libavutil", (void*)A.avutil_version, A.avutil_version() >> 16, LIBAVUTIL_VERSION_MAJOR), true},
      {MajorRefusal("libavcodec", (void*)A.avcodec_version, A.avcodec_version() >> 16, LIBAVCODEC_VERSION_MAJOR), true},
      {MajorRefusal("libavformat", (void*)A.avformat_version, A.avformat_version() >> 16, LIBAVFORMAT_VERSION_MAJOR),
       true},
      {MajorRefusal("libswscale", (void*)A.swscale_version, A.swscale_version() >> 16, LIBSWSCALE_VERSION_MAJOR), true},
  };
  for (const auto& [Refusal, Unused] : Majors)
    if (!Refusal.empty()) {
      Error = Refusal;
      return false;
    }
  void* Swr = OpenLib(Folder, kSwrSoname, Error);
  if (!Swr || !Take(Swr, "swresample_version", A.swresample_version, Error)) return false;
  Error = MajorRefusal(kSwrSoname, (void*)A.swresample_version, A.swresample_version() >> 16,
                       LIBSWRESAMPLE_VERSION_MAJOR);
  if (!Error.empty()) return false;
  void* SDL = OpenLib(Folder, kSDLSoname, Error);
  if (!SDL || !Take(SDL, "SDL_GetVersion", A.SDL_GetVersion, Error)) return false;
  SDL_version V{};
  A.SDL_GetVersion(&V);
  Error = MajorRefusal(kSDLSoname, (void*)A.SDL_GetVersion, V.major, SDL_MAJOR_VERSION);
  if (!Error.empty()) return false;
#define LMR_TAKE(Name) Ok = Ok && Take(Swr, #Name, A.Name, Error);
  LMR_PLAYER_SWR_FUNCTIONS(LMR_TAKE)
#undef LMR_TAKE
#define LMR_TAKE(Name) Ok = Ok && Take(SDL, #Name, A.Name, Error);
  LMR_PLAYER_SDL_FUNCTIONS(LMR_TAKE)
#undef LMR_TAKE
  if (!Ok) return false;
  L = A;
  return true;
}

std::string AVError(int Code) {
  char Buf[256] = {};
  if (L.av_strerror(Code, Buf, sizeof Buf) == 0) return Buf;
  return "error " + std::to_string(Code);
}

int64_t Micro(int64_t Ts, AVRational Tb) {
  return (int64_t)((__int128)Ts * Tb.num * 1000000 / (Tb.den ? Tb.den : 1));
}

using TClock = std::chrono::steady_clock;
int64_t NowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(TClock::now().time_since_epoch()).count();
}

// Queued packets of one stream; a null packet marks the end of the file.
struct TPacket {
  AVPacket* P;
  int Serial;
};

// Decoded sound waiting for the device: 16-bit stereo.
struct TSound {
  int Serial;
  int64_t PTS;  // microseconds from the start, of the first sample
  std::vector<uint8_t> Bytes;
  size_t Used = 0;
};

constexpr size_t kMaxPackets = 1024;         // per queue
constexpr size_t kEnoughPackets = 48;        // per queue, when both streams have this many
constexpr size_t kMaxQueuedBytes = 64 << 20;  // both queues together
constexpr int64_t kSoundAhead = 300000;      // decoded sound kept ahead, microseconds
constexpr int64_t kMaxSeekBack = 16000000;   // the furthest a seek starts before its position

enum TEventKind { evFileOpen, evOpenFailed, evPosition, evState, evFrame };
struct TEvent {
  TEventKind Kind;
  int Generation;
  int Seek;  // the owner's seek requests made before it
  int64_t A = 0;
  int B = 0, C = 0, D = 0, E = 0;
};

}  // namespace

struct TFFPlayer::TImpl {
  TFFPlayer& Owner;
  explicit TImpl(TFFPlayer& O) : Owner(O) {}

  // ---- the file (fixed while the threads run) ----
  AVFormatContext* Fmt = nullptr;
  AVCodecContext *VCtx = nullptr, *ACtx = nullptr;
  int VS = -1, AS = -1;
  // The file's start time, microseconds; a file that states none starts at
  // its first decoded timestamp.
  std::atomic<int64_t> Start{0};
  std::atomic<bool> StartKnown{true};
  int64_t Duration = 0;  // 0 when unstated
  int64_t FrameStep = 0;  // one frame's time from the stream's rate, microseconds
  SDL_AudioDeviceID Device = 0;
  int OutRate = 0;

  // ---- shared state, under Lock ----
  mutable std::mutex Lock;
  std::condition_variable Cv;
  bool Quit = false, PausedFlag = false, AtEnd = false;
  bool SeekReq = false;
  int SeekSerial = 0;  // of the request made last (the player's own repeats too)
  // Of the owner's request made last; a position report made before it is
  // dropped (it would undo the position the owner just went to).
  std::atomic<int> UserSeek{0};
  int64_t SeekBack = 0;  // how far before the position the seek starts
  int ReadSerial = 0;  // of the packets the reader queues
  int64_t SeekTarget = 0;
  int SeekFlags = 0;
  int ShownSerial = -1;  // the serial whose first picture (or sound) is out
  std::deque<TPacket> VQ, AQ;
  size_t QueuedBytes = 0;
  std::deque<TSound> Sound;
  int64_t SoundQueued = 0;  // microseconds of sound in Sound
  bool VideoDone = true, AudioDone = true;  // the stream's end was reached for SeekSerial
  // The clock: at BaseTime the position was BasePTS (frozen while paused).
  int64_t BasePTS = 0, BaseTime = 0;
  int64_t Shown = 0;  // the position of the picture shown last
  std::shared_ptr<const TFFFrame> Picture;
  std::atomic<int> Volume{64};
  std::atomic<int64_t> Dropped{0};

  std::thread Reader, Video, Audio;

  // ---- events, under EvLock ----
  std::mutex EvLock;
  std::vector<TEvent> Events;
  std::atomic<int> Generation{0};

  // ---- events ----
  void Post(TEventKind Kind, int64_t A = 0, int B = 0, int C = 0, int D = 0, int E4 = 0) {
    const TEvent E{Kind, Generation, UserSeek, A, B, C, D, E4};
    bool Wake;
    {
      std::lock_guard<std::mutex> G(EvLock);
      Wake = Events.empty();
      // The newest position and picture stand for the older ones.
      auto Same = std::find_if(Events.begin(), Events.end(), [&](const TEvent& Q) { return Q.Kind == E.Kind; });
      if ((E.Kind == evPosition || E.Kind == evFrame) && Same != Events.end())
        *Same = E;
      else
        Events.push_back(E);
    }
    if (Wake && Owner.OnWake) Owner.OnWake();
  }
  void DropEvents() {
    ++Generation;
    std::lock_guard<std::mutex> G(EvLock);
    Events.clear();
  }

  // ---- the clock (under Lock) ----
  int64_t ClockNow() const { return PausedFlag ? BasePTS : BasePTS + (NowMicro() - BaseTime); }
  void SetClock(int64_t PTS) {
    BasePTS = PTS;
    BaseTime = NowMicro();
  }

  // ---- packets (under Lock) ----
  void FreeQueue(std::deque<TPacket>& Q) {
    for (TPacket& P : Q)
      if (P.P) {
        QueuedBytes -= std::min<size_t>(QueuedBytes, P.P->size);
        L.av_packet_free(&P.P);
      }
    Q.clear();
  }
  bool QueuesFull() const {
    if (VQ.size() >= kMaxPackets || AQ.size() >= kMaxPackets || QueuedBytes >= kMaxQueuedBytes) return true;
    return (VS < 0 || VQ.size() >= kEnoughPackets) && (AS < 0 || AQ.size() >= kEnoughPackets);
  }

  // ---- opening ----
  std::string OpenStream(int Index, AVCodecContext*& Ctx) {
    AVStream* S = Fmt->streams[Index];
    const AVCodec* Dec = L.avcodec_find_decoder(S->codecpar->codec_id);
    if (!Dec) return "no decoder for stream " + std::to_string(Index);
    Ctx = L.avcodec_alloc_context3(Dec);
    if (!Ctx) return "out of memory";
    int R = L.avcodec_parameters_to_context(Ctx, S->codecpar);
    if (R >= 0 && Owner.MaxPixels > 0) Ctx->max_pixels = Owner.MaxPixels;
    // The decoders may use threads of their own (H.264 at 1080p needs them).
    Ctx->thread_count = 0;
    if (R >= 0) R = L.avcodec_open2(Ctx, Dec, nullptr);
    return R < 0 ? AVError(R) : std::string();
  }
  std::string SizeRefusal(int W, int H) const {
    if (Owner.MaxSide > 0 && (W > Owner.MaxSide || H > Owner.MaxSide))
      return "the video frame of " + std::to_string(W) + " x " + std::to_string(H) +
             " pixels exceeds the largest side of " + std::to_string(Owner.MaxSide) + " pixels";
    if (Owner.MaxPixels > 0 && (int64_t)W * H > Owner.MaxPixels)
      return "the video frame of " + std::to_string(W) + " x " + std::to_string(H) + " pixels exceeds the limit of " +
             std::to_string(Owner.MaxPixels) + " pixels";
    return {};
  }
  std::string Open(const std::string& FileName) {
    // Sample tables the file cannot hold are refused before the demuxer
    // allocates them (iemediabox.h).
    if (std::string Why = IEMediaSampleTableRefusal(FileName); !Why.empty()) return Why;
    AVDictionary* Opts = nullptr;
    // The program's video containers from files, as every other open: no
    // playlist, concatenation or script formats.
    L.av_dict_set(&Opts, "protocol_whitelist", IEMediaProtocolWhitelist(), 0);
    L.av_dict_set(&Opts, "format_whitelist", IEMediaFormatWhitelist(), 0);
    int R = L.avformat_open_input(&Fmt, FileName.c_str(), nullptr, &Opts);
    L.av_dict_free(&Opts);
    if (R < 0) return AVError(R);
    R = L.avformat_find_stream_info(Fmt, nullptr);
    if (R < 0) return AVError(R);
    VS = L.av_find_best_stream(Fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AS = L.av_find_best_stream(Fmt, AVMEDIA_TYPE_AUDIO, -1, VS, nullptr, 0);
    if (VS < 0 && AS < 0) return "the file holds neither pictures nor sound";
    if (VS >= 0) {
      const AVCodecParameters* P = Fmt->streams[VS]->codecpar;
      if (std::string Why = SizeRefusal(P->width, P->height); !Why.empty()) return Why;
      if (std::string Why = OpenStream(VS, VCtx); !Why.empty()) return Why;
      const AVRational Rate = Fmt->streams[VS]->avg_frame_rate;
      if (Rate.num > 0 && Rate.den > 0) FrameStep = (int64_t)Rate.den * 1000000 / Rate.num;
    }
    if (AS >= 0 && !OpenStream(AS, ACtx).empty()) {
      // A file whose sound cannot be decoded still shows its pictures.
      L.avcodec_free_context(&ACtx);
      AS = -1;
      if (VS < 0) return "the sound of the file cannot be decoded";
    }
    StartKnown = Fmt->start_time != AV_NOPTS_VALUE;
    Start = StartKnown ? Fmt->start_time : 0;
    Duration = Fmt->duration != AV_NOPTS_VALUE && Fmt->duration > 0 ? Fmt->duration : 0;
    if (AS >= 0 && !OpenDevice()) {
      L.avcodec_free_context(&ACtx);
      AS = -1;
    }
    return {};
  }
  static void FillSound(void* User, Uint8* Stream, int Len) { static_cast<TImpl*>(User)->Fill(Stream, Len); }
  bool OpenDevice() {
    if (!gSDLReady) return false;
    SDL_AudioSpec Want{}, Have{};
    OutRate = std::clamp(ACtx->sample_rate > 0 ? ACtx->sample_rate : 44100, 8000, 192000);
    Want.freq = OutRate;
    Want.format = AUDIO_S16SYS;
    Want.channels = 2;
    Want.samples = 1024;
    Want.callback = &TImpl::FillSound;
    Want.userdata = this;
    // SDL converts to what the device takes; an unknown name falls back to
    // the default device.
    const std::vector<std::string> Names = Owner.AudioDevices();
    const bool Known = std::find(Names.begin(), Names.end(), Owner.AudioDevice) != Names.end();
    if (Known && !Owner.AudioDevice.empty())
      Device = L.SDL_OpenAudioDevice(Owner.AudioDevice.c_str(), 0, &Want, &Have, 0);
    if (!Device) Device = L.SDL_OpenAudioDevice(nullptr, 0, &Want, &Have, 0);
    return Device != 0;
  }

  // ---- the sound device's thread: hands out sound and moves the clock ----
  void Fill(Uint8* Stream, int Len) {
    std::memset(Stream, 0, Len);
    std::unique_lock<std::mutex> G(Lock);
    const int Vol = Volume;
    const int64_t BytesPerSecond = (int64_t)OutRate * 4;
    bool First = true;
    int Done = 0;
    while (Done < Len && !Sound.empty() && !PausedFlag) {
      TSound& S = Sound.front();
      if (S.Serial != SeekSerial) {
        SoundQueued -= (int64_t)(S.Bytes.size() - S.Used) * 1000000 / BytesPerSecond;
        Sound.pop_front();
        continue;
      }
      // The sound leads: the clock is where the sound handed out now is.
      if (First) SetClock(S.PTS + (int64_t)S.Used * 1000000 / BytesPerSecond);
      First = false;
      const int N = (int)std::min<size_t>(Len - Done, S.Bytes.size() - S.Used);
      L.SDL_MixAudioFormat(Stream + Done, S.Bytes.data() + S.Used, AUDIO_S16SYS, N, Vol);
      S.Used += N;
      Done += N;
      SoundQueued -= (int64_t)N * 1000000 / BytesPerSecond;
      if (S.Used == S.Bytes.size()) Sound.pop_front();
    }
    if (Sound.empty() && AudioDone) CheckEnd();
    Cv.notify_all();
  }

  // ---- the end (under Lock): pause on the last picture ----
  void CheckEnd() {
    if (AtEnd || !VideoDone || !(AudioDone && (Sound.empty() || !Device)) || ShownSerial != SeekSerial) return;
    AtEnd = true;
    const int64_t Last = VS >= 0 ? Shown : std::max<int64_t>(0, ClockNow());
    PausedFlag = true;
    SetClock(Last);
    Shown = Last;
    Post(evPosition, Last);
    Post(evState, psEnd);
  }

  // ---- the reader ----
  void DoSeek(std::unique_lock<std::mutex>& G) {
    const int Serial = SeekSerial;
    const int64_t Target = std::max<int64_t>(0, SeekTarget - SeekBack) + Start;
    SeekReq = false;
    G.unlock();
    // The key frame at or before the position; the decoders skip what lies
    // before an exact position.
    int R = L.avformat_seek_file(Fmt, -1, INT64_MIN, Target, Target, 0);
    if (R < 0) R = L.avformat_seek_file(Fmt, -1, INT64_MIN, Target, INT64_MAX, 0);
    G.lock();
    FreeQueue(VQ);
    FreeQueue(AQ);
    ReadSerial = Serial;
    VideoDone = VS < 0;
    AudioDone = AS < 0;
    Cv.notify_all();
  }
  void ReadLoop() {
    AVPacket* Pkt = L.av_packet_alloc();
    bool Eof = false;
    std::unique_lock<std::mutex> G(Lock);
    while (!Quit && Pkt) {
      if (SeekReq) {
        DoSeek(G);
        Eof = false;
        continue;
      }
      if (Eof || QueuesFull()) {
        Cv.wait(G, [&] { return Quit || SeekReq || (!Eof && !QueuesFull()); });
        continue;
      }
      G.unlock();
      const int R = L.av_read_frame(Fmt, Pkt);
      G.lock();
      if (SeekReq || Quit) {
        if (R >= 0) L.av_packet_unref(Pkt);
        continue;
      }
      if (R < 0) {
        // The end (or an unreadable rest): the decoders drain and stop.
        Eof = true;
        if (VS >= 0) VQ.push_back({nullptr, ReadSerial});
        if (AS >= 0) AQ.push_back({nullptr, ReadSerial});
        Cv.notify_all();
        continue;
      }
      std::deque<TPacket>* Q = Pkt->stream_index == VS ? &VQ : Pkt->stream_index == AS ? &AQ : nullptr;
      if (!Q) {
        L.av_packet_unref(Pkt);
        continue;
      }
      AVPacket* Copy = L.av_packet_alloc();
      if (!Copy) break;
      L.av_packet_move_ref(Copy, Pkt);
      QueuedBytes += Copy->size;
      Q->push_back({Copy, ReadSerial});
      Cv.notify_all();
    }
    L.av_packet_free(&Pkt);
  }

  // Takes the next packet of Q for the current request; false on Quit.
  // Serial follows the request the packet belongs to.
  bool NextPacket(std::deque<TPacket>& Q, TPacket& Out) {
    std::unique_lock<std::mutex> G(Lock);
    for (;;) {
      Cv.wait(G, [&] { return Quit || !Q.empty(); });
      if (Quit) return false;
      Out = Q.front();
      Q.pop_front();
      if (Out.P) QueuedBytes -= std::min<size_t>(QueuedBytes, Out.P->size);
      Cv.notify_all();
      if (Out.Serial == SeekSerial) return true;
      if (Out.P) L.av_packet_free(&Out.P);
    }
  }

  // Whether a decoded piece ending at End (microseconds) lies before the
  // exact position of the current request and is skipped.
  bool BeforeTarget(int Serial, int64_t End) const {
    return Serial == SeekSerial && ShownSerial != Serial && (SeekFlags & sfAny) && End <= SeekTarget;
  }

  // ---- the pictures ----
  std::shared_ptr<TFFFrame> Convert(AVFrame* F, SwsContext*& Sws) {
    if (F->width <= 0 || F->height <= 0 || !SizeRefusal(F->width, F->height).empty()) return nullptr;
    auto Out = std::make_shared<TFFFrame>();
    Out->Width = F->width;
    Out->Height = F->height;
    Out->Stride = F->width * 4;
    Out->Pixels.resize((size_t)Out->Stride * F->height);
    Sws = L.sws_getCachedContext(Sws, F->width, F->height, (AVPixelFormat)F->format, F->width, F->height,
                                 AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!Sws) return nullptr;
    uint8_t* Dst[4] = {Out->Pixels.data(), nullptr, nullptr, nullptr};
    int Stride[4] = {Out->Stride, 0, 0, 0};
    L.sws_scale(Sws, F->data, F->linesize, 0, F->height, Dst, Stride);
    AVRational Sar = L.av_guess_sample_aspect_ratio(Fmt, Fmt->streams[VS], F);
    Out->DisplayWidth = Sar.num > 0 && Sar.den > 0 ? (int)std::max<int64_t>(1, (int64_t)F->width * Sar.num / Sar.den)
                                                   : F->width;
    Out->DisplayHeight = F->height;
    return Out;
  }
  // Microseconds from the start for a timestamp of stream Index (NOPTS:
  // Fallback).
  int64_t FromStart(int64_t Ts, int Index, int64_t Fallback) {
    if (Ts == AV_NOPTS_VALUE) return Fallback;
    const int64_t T = Micro(Ts, Fmt->streams[Index]->time_base);
    bool Unknown = false;
    if (StartKnown.compare_exchange_strong(Unknown, true)) Start = T;
    return T - Start;
  }
  int64_t FramePTS(const AVFrame* F, int64_t Fallback) {
    return FromStart(F->best_effort_timestamp != AV_NOPTS_VALUE ? F->best_effort_timestamp : F->pts, VS,
                     Fallback);
  }
  // Shows Pic of Serial when its time comes; false when another request
  // came first.
  bool Present(std::shared_ptr<TFFFrame> Pic, int Serial) {
    std::unique_lock<std::mutex> G(Lock);
    const bool First = ShownSerial != Serial;
    if (!First) {
      for (;;) {
        if (Quit || Serial != SeekSerial) return false;
        const int64_t Wait = Pic->PTS - ClockNow();
        if (!PausedFlag && Wait <= 0) break;
        Cv.wait_for(G, std::chrono::microseconds(PausedFlag ? 20000 : std::min<int64_t>(Wait, 20000)));
      }
    } else {
      // A file without an index (MPEG-TS, elementary streams) may land
      // after an exact position: start again further before it.
      if ((SeekFlags & sfAny) && Pic->PTS > SeekTarget && SeekTarget - SeekBack > 0 && SeekBack < kMaxSeekBack) {
        SeekBack = std::max<int64_t>(1000000, 2 * SeekBack);
        ++SeekSerial;
        SeekReq = true;
        Cv.notify_all();
        return false;
      }
      ShownSerial = Serial;
      // The clock starts at the first picture of a request; the sound, when
      // there is any, takes it over.
      SetClock(Pic->PTS);
      Cv.notify_all();
    }
    Shown = Pic->PTS;
    Picture = std::move(Pic);
    G.unlock();
    Post(evFrame);
    Post(evPosition, Shown);
    return true;
  }
  void VideoLoop() {
    AVFrame* F = L.av_frame_alloc();
    // The last picture decoded but not shown (before an exact position, or
    // late): the end of the file shows it when nothing later was shown.
    AVFrame* Kept = L.av_frame_alloc();
    int64_t KeptPTS = 0;
    SwsContext* Sws = nullptr;
    int Serial = -1;
    int64_t Prev = -FrameStep;  // the last picture's position
    TPacket P{};
    while (F && Kept && NextPacket(VQ, P)) {
      if (P.Serial != Serial) {
        L.avcodec_flush_buffers(VCtx);
        L.av_frame_unref(Kept);
        Serial = P.Serial;
      }
      L.avcodec_send_packet(VCtx, P.P);
      const bool End = P.P == nullptr;
      if (P.P) L.av_packet_free(&P.P);
      while (L.avcodec_receive_frame(VCtx, F) == 0) {
        const int64_t PTS = FramePTS(F, Prev + FrameStep);
        Prev = PTS;
        bool Skip, Late;
        {
          std::lock_guard<std::mutex> G(Lock);
          const int64_t Dur = F->pkt_duration > 0 ? Micro(F->pkt_duration, Fmt->streams[VS]->time_base) : FrameStep;
          Skip = BeforeTarget(Serial, PTS + std::max<int64_t>(Dur, 1));
          // A picture whose successor is due already is not even converted
          // (the sound does not wait for the pictures).
          Late = !Skip && ShownSerial == Serial && !PausedFlag && FrameStep > 0 && ClockNow() - PTS > FrameStep;
        }
        if (Late) ++Dropped;
        if (Skip || Late) {
          L.av_frame_unref(Kept);
          L.av_frame_move_ref(Kept, F);
          KeptPTS = PTS;
          continue;
        }
        ShowFrame(F, PTS, Serial, Sws);
        L.av_frame_unref(F);
      }
      if (End) {
        // The last picture is shown at the end, also when it was late or lay
        // before an exact position beyond the end.
        bool Show;
        {
          std::lock_guard<std::mutex> G(Lock);
          Show = Serial == SeekSerial && (ShownSerial != Serial || KeptPTS > Shown);
        }
        if (Show && Kept->data[0]) ShowFrame(Kept, KeptPTS, Serial, Sws);
        L.av_frame_unref(Kept);
        L.avcodec_flush_buffers(VCtx);
        std::lock_guard<std::mutex> G(Lock);
        if (Serial == SeekSerial) {
          // A seek that found no picture (past the end of a file that cannot
          // seek there) keeps the picture shown; it is done all the same.
          if (ShownSerial != Serial) {
            ShownSerial = Serial;
            Cv.notify_all();
          }
          VideoDone = true;
          CheckEnd();
        }
      }
    }
    L.sws_freeContext(Sws);
    L.av_frame_free(&Kept);
    L.av_frame_free(&F);
  }
  void ShowFrame(AVFrame* F, int64_t PTS, int Serial, SwsContext*& Sws) {
    std::shared_ptr<TFFFrame> Pic = Convert(F, Sws);
    if (!Pic) return;
    Pic->PTS = std::max<int64_t>(0, PTS);
    Present(std::move(Pic), Serial);
  }

  // ---- the sound ----
  void AudioLoop() {
    AVFrame* F = L.av_frame_alloc();
    SwrContext* Swr = nullptr;
    AVChannelLayout Stereo = AV_CHANNEL_LAYOUT_STEREO;
    int InRate = 0, InFormat = -1, InChannels = 0;
    int Serial = -1;
    TPacket P{};
    while (F && NextPacket(AQ, P)) {
      if (P.Serial != Serial) {
        L.avcodec_flush_buffers(ACtx);
        Serial = P.Serial;
      }
      L.avcodec_send_packet(ACtx, P.P);
      const bool End = P.P == nullptr;
      if (P.P) L.av_packet_free(&P.P);
      while (L.avcodec_receive_frame(ACtx, F) == 0) {
        if (F->sample_rate != InRate || F->format != InFormat || F->ch_layout.nb_channels != InChannels || !Swr) {
          L.swr_free(&Swr);
          AVChannelLayout In{};
          L.av_channel_layout_default(&In, F->ch_layout.nb_channels);
          if (F->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) In = F->ch_layout;
          if (L.swr_alloc_set_opts2(&Swr, &Stereo, AV_SAMPLE_FMT_S16, OutRate, &In, (AVSampleFormat)F->format,
                                    F->sample_rate, 0, nullptr) < 0 ||
              L.swr_init(Swr) < 0)
            L.swr_free(&Swr);
          InRate = F->sample_rate;
          InFormat = F->format;
          InChannels = F->ch_layout.nb_channels;
        }
        if (Swr && F->sample_rate > 0) QueueSound(F, Swr, Serial);
        L.av_frame_unref(F);
      }
      if (End) {
        L.avcodec_flush_buffers(ACtx);
        std::lock_guard<std::mutex> G(Lock);
        if (Serial == SeekSerial) {
          AudioDone = true;
          CheckEnd();
        }
      }
    }
    L.swr_free(&Swr);
    L.av_frame_free(&F);
  }
  void QueueSound(AVFrame* F, SwrContext* Swr, int Serial) {
    const int64_t Ts = F->best_effort_timestamp != AV_NOPTS_VALUE ? F->best_effort_timestamp : F->pts;
    const int64_t Len = (int64_t)F->nb_samples * 1000000 / F->sample_rate;
    TSound Out{Serial, Ts == AV_NOPTS_VALUE ? -1 : FromStart(Ts, AS, -1), {}};
    {
      std::unique_lock<std::mutex> G(Lock);
      if (Out.PTS < 0) Out.PTS = Sound.empty() ? ClockNow() : Sound.back().PTS;
      if (BeforeTarget(Serial, Out.PTS + Len) && VS >= 0) return;
    }
    const int Max = (int)((int64_t)F->nb_samples * OutRate / F->sample_rate + 256);
    Out.Bytes.resize((size_t)Max * 4);
    uint8_t* Dst = Out.Bytes.data();
    const int N = L.swr_convert(Swr, &Dst, Max, (const uint8_t**)F->extended_data, F->nb_samples);
    if (N <= 0) return;
    Out.Bytes.resize((size_t)N * 4);
    std::unique_lock<std::mutex> G(Lock);
    if (Serial != SeekSerial) return;
    if (VS < 0 && ShownSerial != Serial) {
      // A file without pictures: its first sound of a request is "shown".
      ShownSerial = Serial;
      SetClock(Out.PTS);
      Shown = Out.PTS;
      Cv.notify_all();
    }
    SoundQueued += (int64_t)Out.Bytes.size() * 1000000 / ((int64_t)OutRate * 4);
    Sound.push_back(std::move(Out));
    Cv.wait(G, [&] { return Quit || Serial != SeekSerial || SoundQueued < kSoundAhead; });
  }

  // A file without pictures reports its position from the clock.
  void TickLoop() {
    std::unique_lock<std::mutex> G(Lock);
    while (!Quit) {
      Cv.wait_for(G, std::chrono::milliseconds(100));
      if (Quit || PausedFlag || ShownSerial != SeekSerial) continue;
      Shown = std::max<int64_t>(0, ClockNow());
      Post(evPosition, Shown);
    }
  }

  void StartThreads() {
    Reader = std::thread([this] { ReadLoop(); });
    if (VS >= 0) Video = std::thread([this] { VideoLoop(); });
    else Video = std::thread([this] { TickLoop(); });
    if (AS >= 0) Audio = std::thread([this] { AudioLoop(); });
  }
  void Close() {
    {
      std::lock_guard<std::mutex> G(Lock);
      Quit = true;
      Cv.notify_all();
    }
    for (std::thread* T : {&Reader, &Video, &Audio})
      if (T->joinable()) T->join();
    // Closing the device waits for its thread to leave Fill.
    if (Device) L.SDL_CloseAudioDevice(Device);
    Device = 0;
    std::lock_guard<std::mutex> G(Lock);
    FreeQueue(VQ);
    FreeQueue(AQ);
    Sound.clear();
    SoundQueued = 0;
    if (VCtx) L.avcodec_free_context(&VCtx);
    if (ACtx) L.avcodec_free_context(&ACtx);
    if (Fmt) L.avformat_close_input(&Fmt);
    VS = AS = -1;
  }
};

TFFPlayer::TFFPlayer() : f(std::make_unique<TImpl>(*this)) {}

TFFPlayer::~TFFPlayer() { Stop(); }

bool TFFPlayer::LoadAVLib(const std::string& Folder) {
  std::lock_guard<std::mutex> G(gLibLock);
  if (gLibLoaded) return true;
  std::string Error;
  if (!LoadLibraries(Folder, Error)) {
    LastErrMsg = Error;
    return false;
  }
  gLibLoaded = true;
  return true;
}

bool TFFPlayer::AVLibLoaded() { return gLibLoaded; }

bool TFFPlayer::InitSDL() {
  std::lock_guard<std::mutex> G(gLibLock);
  if (gSDLReady) return true;
  if (!gLibLoaded) {
    LastErrMsg = "the video libraries are not loaded";
    return false;
  }
  // The program keeps its own handling of SIGINT and SIGTERM.
  L.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (L.SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    LastErrMsg = L.SDL_GetError();
    return false;
  }
  gSDLReady = true;
  return true;
}

std::vector<std::string> TFFPlayer::AudioDevices() const {
  if (gDeviceListForTests) return gDeviceListForTests();
  std::vector<std::string> Out;
  if (!gSDLReady) return Out;
  const int N = L.SDL_GetNumAudioDevices(0);
  for (int i = 0; i < N; ++i)
    if (const char* Name = L.SDL_GetAudioDeviceName(i, 0)) Out.emplace_back(Name);
  return Out;
}

void TFFPlayer::SetAudioDeviceListForTests(std::function<std::vector<std::string>()> List) {
  gDeviceListForTests = std::move(List);
}

void TFFPlayer::DispatchEvents() {
  std::vector<TEvent> Batch;
  {
    std::lock_guard<std::mutex> G(f->EvLock);
    Batch.swap(f->Events);
  }
  for (const TEvent& E : Batch) {
    // A handler that stopped or opened the player drops the rest.
    if (E.Generation != f->Generation) return;
    if (E.Kind == evPosition && E.Seek != f->UserSeek) continue;
    switch (E.Kind) {
      case evFileOpen:
        if (OnFileOpen) OnFileOpen(E.A, E.B, E.C, E.D, E.E);
        break;
      case evOpenFailed:
        if (OnOpenFailed) OnOpenFailed();
        break;
      case evPosition:
        if (OnPosition) OnPosition(E.A);
        break;
      case evState:
        if (OnState) OnState((TPlayState)E.A);
        break;
      case evFrame:
        if (OnFrame) OnFrame();
        break;
    }
  }
}

bool TFFPlayer::TryOpen(const std::string& FileName, bool Paused) {
  Stop();
  LastErrMsg.clear();
  {
    std::lock_guard<std::mutex> G(f->Lock);
    f->Picture.reset();
  }
  std::string Why = gLibLoaded ? f->Open(FileName) : "the video libraries are not loaded";
  if (!Why.empty()) {
    LastErrMsg = Why;
    f->Close();
    f->Post(evOpenFailed);
    return false;
  }
  TImpl& I = *f;
  I.Quit = I.AtEnd = I.SeekReq = false;
  I.PausedFlag = Paused;
  I.SeekSerial = I.ReadSerial = I.UserSeek = 0;
  I.SeekBack = 0;
  I.SeekTarget = 0;
  I.SeekFlags = 0;
  I.ShownSerial = -1;
  I.VideoDone = I.VS < 0;
  I.AudioDone = I.AS < 0;
  I.Shown = 0;
  I.Picture.reset();
  I.Dropped = 0;
  I.SetClock(0);
  int W = 0, H = 0, SW = 0, SH = 0;
  if (I.VS >= 0) {
    AVStream* S = I.Fmt->streams[I.VS];
    W = S->codecpar->width;
    H = S->codecpar->height;
    const AVRational Sar = L.av_guess_sample_aspect_ratio(I.Fmt, S, nullptr);
    SW = Sar.num > 0 && Sar.den > 0 ? (int)std::max<int64_t>(1, (int64_t)W * Sar.num / Sar.den) : W;
    SH = H;
  }
  f->Post(evFileOpen, I.Duration, W, H, SW, SH);
  // The sound device runs from here to the close; while the player is
  // paused its thread hands out silence (Fill). It is never paused under
  // Lock: SDL holds the device's own lock while its thread waits for Lock in
  // Fill, so a pause from a thread holding Lock waited for ever.
  if (I.Device) L.SDL_PauseAudioDevice(I.Device, 0);
  I.StartThreads();
  return true;
}

bool TFFPlayer::Opened() const { return f->Reader.joinable(); }

void TFFPlayer::TogglePause() {
  if (!Opened()) return;
  bool Restart = false;
  {
    std::lock_guard<std::mutex> G(f->Lock);
    if (f->AtEnd && f->PausedFlag) {
      Restart = true;
    } else {
      f->SetClock(f->ClockNow());
      f->PausedFlag = !f->PausedFlag;
      f->Post(evState, f->PausedFlag ? psPause : psPlay);
    }
    f->Cv.notify_all();
  }
  if (!Restart) return;
  Seek(0, sfAny, false);
  std::lock_guard<std::mutex> G(f->Lock);
  f->PausedFlag = false;
  f->SetClock(0);
  f->Post(evState, psPlay);
  f->Cv.notify_all();
}

bool TFFPlayer::Paused() const {
  std::lock_guard<std::mutex> G(f->Lock);
  return f->PausedFlag;
}

void TFFPlayer::Stop() {
  f->DropEvents();
  if (!Opened() && !f->Fmt) return;
  f->Close();
  f->DropEvents();
}

void TFFPlayer::Seek(int64_t Position, int Flags, bool Wait) {
  if (!Opened()) return;
  std::unique_lock<std::mutex> G(f->Lock);
  if (f->Duration > 0) Position = std::min(Position, f->Duration);
  Position = std::max<int64_t>(0, Position);
  f->SeekReq = true;
  f->SeekTarget = Position;
  f->SeekFlags = Flags;
  f->SeekBack = 0;
  ++f->SeekSerial;
  const int Mine = ++f->UserSeek;
  f->AtEnd = false;
  f->Sound.clear();
  f->SoundQueued = 0;
  f->Cv.notify_all();
  if (!Wait) return;
  // A file that cannot seek there still ends the wait through its end.
  f->Cv.wait_for(G, std::chrono::seconds(10), [&] {
    return f->Quit || f->UserSeek != Mine || f->ShownSerial == f->SeekSerial || f->AtEnd;
  });
}

int64_t TFFPlayer::CurrentPTS() const {
  std::lock_guard<std::mutex> G(f->Lock);
  return f->Shown;
}

void TFFPlayer::SetAudioVolume(int Volume) { f->Volume = std::clamp(Volume, 0, SDL_MIX_MAXVOLUME); }

int TFFPlayer::AudioVolume() const { return f->Volume; }

std::shared_ptr<const TFFFrame> TFFPlayer::Frame() const {
  std::lock_guard<std::mutex> G(f->Lock);
  return f->Picture;
}

int64_t TFFPlayer::DroppedFrames() const { return f->Dropped; }
