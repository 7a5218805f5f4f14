/*
 * Encodes bitmaps one at a time into an AVI container under a hidden temporary name, weaves in the
 * packets of an optional WAV file, and renames the result over the target once it is complete.
 * Create picks the encoder and sets up the streams, but the encoder opens and the header is
 * written with the first bitmap, since the frame size is settled only then. After that each bitmap
 * is converted, encoded and written, followed by the sound due by its end. Close drains encoder
 * and sound before the trailer. The first error stays in force until the next Create.
 */
#include "ieaviwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/bitmap/iebitmap.h"
#include "platform/media/iemedia.h"
#include "platform/media/iemediaav.h"

namespace {

// A negative value means no bound. The value is shared by the writers of the process and read at
// each write, so changing it also affects a file already open.
std::atomic<int64_t> gFailAfterBytes{-1};

constexpr const char* kRawCode = "DIB ";
constexpr int kIOBufferSize = 1 << 16;
// Quantiser of the codecs that take one ("a good fixed quality" for a
// quality of -1): visually clean, far above their 200 kb/s default.
constexpr int kFixedQuantiser = 2;
// Codecs that honour a fixed quantiser.
constexpr AVCodecID kQuantiserCodecs[] = {AV_CODEC_ID_MJPEG,     AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO,
                                          AV_CODEC_ID_MPEG4,     AV_CODEC_ID_MSMPEG4V2,  AV_CODEC_ID_MSMPEG4V3,
                                          AV_CODEC_ID_H263,      AV_CODEC_ID_H263P,      AV_CODEC_ID_WMV1,
                                          AV_CODEC_ID_WMV2,      AV_CODEC_ID_FLV1,       AV_CODEC_ID_LJPEG};

// Decides whether MakeEncoder sets a fixed quantiser; an encoder outside the table keeps its own
// rate control.
bool TakesQuantiser(AVCodecID Id) {
  for (AVCodecID C : kQuantiserCodecs)
    if (C == Id) return true;
  return false;
}

// Sorts a library error into Create's outcomes; a code not listed here becomes iewUnknownError.
TIEAVIWriteResult ResultOf(int Code) {
  if (Code == AVERROR(ENOMEM)) return iewMemory;
  if (Code == AVERROR(EINVAL) || Code == AVERROR(ENOSYS) || Code == AVERROR_PATCHWELCOME) return iewUnsupported;
  return iewUnknownError;
}

// Packs the first character into the lowest byte, so "MJPG" becomes 0x47504A4D. Code must hold at
// least four characters; Create pads it to that length.
uint32_t TagOf(const std::string& Code) {
  return MKTAG(Code[0], Code[1], Code[2], Code[3]);
}

// The layout AddFrame builds its rows in. PAL8 carries one index byte per pixel and a separate
// table of 256 colours.
AVPixelFormat SourceFormat(TIEAVIFrameKind Kind) {
  switch (Kind) {
    case iefkRGBA: return AV_PIX_FMT_BGRA;
    case iefkPalette: return AV_PIX_FMT_PAL8;
    default: return AV_PIX_FMT_BGR24;
  }
}

// "clip.avi" gives ".", "/clip.avi" gives "/" and "/v/clip.avi" gives "/v", so the result is never
// empty.
std::string FolderOf(const std::string& FileName) {
  const size_t Slash = FileName.find_last_of('/');
  return Slash == std::string::npos ? "." : Slash == 0 ? "/" : FileName.substr(0, Slash);
}

std::string BaseOf(const std::string& FileName) {
  const size_t Slash = FileName.find_last_of('/');
  return Slash == std::string::npos ? FileName : FileName.substr(Slash + 1);
}

}  // namespace

void IEAVIWriterFailAfterBytesForTests(int64_t Bytes) { gFailAfterBytes = Bytes; }

bool IEFloatToFraction(double Value, int& Numerator, int& Denominator) {
  // Written as a negated comparison so that NaN is refused too; the upper bound also refuses
  // infinity.
  if (!(Value > 0) || Value > std::numeric_limits<int>::max()) return false;
  // Continued fraction convergents until the quotient is close enough.
  int64_t H0 = 0, H1 = 1, K0 = 1, K1 = 0;
  // 0.5 runs as follows: the first step has A = 0 and gives 0/1, the remainder turns into X = 2,
  // and the second step gives (2*0+1)/(2*1+0) = 1/2. A whole rate such as 25 ends after one step
  // with 25/1.
  double X = Value;
  for (int i = 0; i < 64; ++i) {
    const double A = std::floor(X);
    const int64_t H2 = (int64_t)A * H1 + H0, K2 = (int64_t)A * K1 + K0;
    // Stops before a term leaves the range of int; the previous convergent is then the answer.
    if (H2 > std::numeric_limits<int>::max() || K2 > std::numeric_limits<int>::max()) break;
    H0 = H1, H1 = H2, K0 = K1, K1 = K2;
    // The test on X - A also keeps the next line from dividing by zero when X is whole.
    if (std::fabs((double)H1 / (double)K1 - Value) <= 5e-9 || X - A < 1e-12) break;
    X = 1.0 / (X - A);
  }
  if (H1 <= 0 || K1 <= 0) return false;
  Numerator = (int)H1;
  Denominator = (int)K1;
  return true;
}

std::vector<TIEAVIEncoder> IEAVIEncoders() {
  std::vector<TIEAVIEncoder> List;
  if (!IEMediaLibrariesLoaded()) return List;
  const TIEMediaAV& A = IEMediaAV();
  const AVCodecTag* Tables[] = {A.riff_video_tags(), nullptr};
  List.push_back({kRawCode, "Uncompressed (DIB)"});
  // Uncompressed video is already listed as "DIB ", so its encoder must not appear again under
  // another code. The list also keeps a codec with several encoders to one entry.
  std::vector<AVCodecID> Seen{AV_CODEC_ID_RAWVIDEO};
  void* It = nullptr;
  while (const AVCodec* C = A.codec_iterate(&It)) {
    if (C->type != AVMEDIA_TYPE_VIDEO || !A.codec_is_encoder(C)) continue;
    if (std::find(Seen.begin(), Seen.end(), C->id) != Seen.end()) continue;
    const unsigned Tag = A.codec_get_tag(Tables, C->id);
    // Without a RIFF tag an AVI has no code to name the codec by.
    if (Tag == 0) continue;
    Seen.push_back(C->id);
    std::string Code(4, ' ');
    // Undoes TagOf: the lowest byte is the first character.
    for (int i = 0; i < 4; ++i) Code[i] = (char)((Tag >> (8 * i)) & 0xFF);
    List.push_back({Code, C->long_name ? C->long_name : C->name});
  }
  return List;
}

// Holds what a file in progress owns. Video and Audio belong to Out and are never freed on their
// own.
struct TIEAVIWriter::TState {
  std::string Target, Temp;
  int Fd = -1;
  int64_t Written = 0;
  bool WriteError = false;
  std::string WriteReason;
  AVIOContext* Pb = nullptr;
  AVFormatContext* Out = nullptr;
  AVStream* Video = nullptr;
  AVCodecContext* Enc = nullptr;
  const AVCodec* Codec = nullptr;
  uint32_t Tag = 0;
  bool Raw = false;
  TIEAVIFrameKind Kind = iefkRGB;
  AVRational Rate{0, 1};
  int ProbeW = 0, ProbeH = 0;
  bool HeaderWritten = false;
  AVFrame* Frame = nullptr;
  AVPacket* Pkt = nullptr;
  SwsContext* Sws = nullptr;
  // The WAV file and its packets.
  AVFormatContext* Wav = nullptr;
  int WavStream = -1;
  AVStream* Audio = nullptr;
  AVPacket* APkt = nullptr;
  bool APending = false, AudioDone = true;

  // Called by the library whenever its buffer is written out. It returns Size or a negative error,
  // never a partial count, so short writes are continued here.
  static int Write(void* Opaque, uint8_t* Buf, int Size) {
    auto* S = static_cast<TState*>(Opaque);
    const int64_t Limit = gFailAfterBytes.load();
    if (Limit >= 0 && S->Written + Size > Limit) return S->Refuse(ENOSPC);
    for (int Done = 0; Done < Size;) {
      const ssize_t N = ::write(S->Fd, Buf + Done, (size_t)(Size - Done));
      // A signal interrupted the call before anything was written; the same bytes are tried again.
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) return S->Refuse(N < 0 ? errno : ENOSPC);
      Done += (int)N;
    }
    S->Written += Size;
    return Size;
  }
  static int64_t Seek(void* Opaque, int64_t Offset, int Whence) {
    auto* S = static_cast<TState*>(Opaque);
    // The library asks for the file's size through the seek callback; the file position must not
    // move for it.
    if (Whence == AVSEEK_SIZE) {
      struct stat St;
      return fstat(S->Fd, &St) == 0 ? (int64_t)St.st_size : AVERROR(errno);
    }
    // AVSEEK_FORCE is a flag added to the origin, which lseek does not know.
    const off_t R = lseek(S->Fd, (off_t)Offset, Whence & ~AVSEEK_FORCE);
    return R < 0 ? AVERROR(errno) : (int64_t)R;
  }
  // Remembers the first system error in words. The muxer hands back just a code, and perhaps in a
  // later call, so callers prefer WriteReason whenever WriteError is set.
  int Refuse(int Errno) {
    if (!WriteError) WriteReason = std::string("writing the file failed: ") + std::strerror(Errno);
    WriteError = true;
    return AVERROR(Errno);
  }

  // Releases whatever exists, so it fits a half-finished Create as well as a finished Close, and a
  // second call finds nothing to do.
  void Free() {
    const TIEMediaAV& A = IEMediaAV();
    if (Sws) A.sws_free(Sws);
    if (Frame) A.frame_free(&Frame);
    if (Pkt) A.packet_free(&Pkt);
    if (APkt) A.packet_free(&APkt);
    if (Enc) A.free_context(&Enc);
    if (Wav) A.close_input(&Wav);
    if (Out) A.free_format_context(Out);
    if (Pb) {
      // The library may have replaced the buffer given to avio_alloc, so the context's current
      // pointer is freed, and avio_free does not free it itself.
      A.free_(Pb->buffer);
      Pb->buffer = nullptr;
      A.avio_free(&Pb);
    }
    Out = nullptr;
    Sws = nullptr;
    Video = Audio = nullptr;
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
    // Temp is empty after a successful rename, so a finished file is not removed here.
    if (!Temp.empty()) ::unlink(Temp.c_str());
    Temp.clear();
    HeaderWritten = false;
  }
};

TIEAVIWriter::TIEAVIWriter() : fState(new TState) {}

TIEAVIWriter::~TIEAVIWriter() { Abandon(); }

// Keeps the first reason, as later errors mostly follow from it. It returns false so that callers
// can fail and return in one statement.
bool TIEAVIWriter::Fail(const std::string& Reason) {
  if (!fFailed) fError = Reason;
  fFailed = true;
  return false;
}

void TIEAVIWriter::Abandon() {
  // Free calls through the table of library functions, which is empty before loading.
  if (IEMediaLibrariesLoaded()) fState->Free();
}

namespace {

// An encoder context for the stream, not yet opened.
AVCodecContext* MakeEncoder(const AVCodec* Codec, AVPixelFormat Source, bool Raw, AVRational Rate, int W, int H) {
  const TIEMediaAV& A = IEMediaAV();
  AVCodecContext* C = A.alloc_context3(Codec);
  if (!C) return nullptr;
  C->width = W;
  C->height = H;
  // The time base is the inverse of the rate, so timestamps count frames: at 25/1 one unit is 1/25
  // second.
  C->time_base = AVRational{Rate.den, Rate.num};
  C->framerate = Rate;
  C->pix_fmt = Source;
  // An encoder that lists its formats gets the one that loses least from Source; alpha counts as a
  // loss only when Source has it. Raw video keeps Source as it is.
  if (!Raw && Codec->pix_fmts) {
    int Loss = 0;
    C->pix_fmt = A.best_pix_fmt(Codec->pix_fmts, Source, Source == AV_PIX_FMT_BGRA, &Loss);
  }
  if (TakesQuantiser(Codec->id)) {
    // The flag makes the encoder use global_quality, which is given in lambda units, hence the
    // factor.
    C->flags |= AV_CODEC_FLAG_QSCALE;
    C->global_quality = kFixedQuantiser * FF_QP2LAMBDA;
  }
  // Zero lets the library choose the number of threads.
  C->thread_count = 0;
  return C;
}

// The encoder of Code ("DIB " is uncompressed), or null.
const AVCodec* EncoderOf(const std::string& Code, uint32_t& Tag, bool& Raw) {
  const TIEMediaAV& A = IEMediaAV();
  Raw = Code == kRawCode;
  if (Raw) {
    // A zero tag leaves the choice to the muxer when the header is written.
    Tag = 0;
    return A.find_encoder(AV_CODEC_ID_RAWVIDEO);
  }
  const AVCodecTag* Tables[] = {A.riff_video_tags(), nullptr};
  Tag = TagOf(Code);
  const AVCodecID Id = A.codec_get_id(Tables, Tag);
  return Id == AV_CODEC_ID_NONE ? nullptr : A.find_encoder(Id);
}

}  // namespace

TIEAVIWriteResult TIEAVIWriter::Create(const std::string& FileName, double Rate, const std::string& FourCC,
                                       const std::string& WavFile, TIEAVIFrameKind Kind, int ProbeWidth,
                                       int ProbeHeight) {
  // Drops a file still in progress, with its temporary file, before the state is reused.
  Abandon();
  fFailed = false;
  fFrames = 0;
  fError.clear();
  if (!IEMediaLibrariesLoaded()) {
    Fail("the video libraries are not loaded");
    return iewUnknownError;
  }
  const TIEMediaAV& A = IEMediaAV();
  TState& S = *fState;
  // A shorter code is padded with blanks, so "DIB" finds "DIB "; a longer one is cut to four
  // characters.
  const std::string Code = (FourCC + "    ").substr(0, 4);
  S.Codec = FourCC.empty() ? nullptr : EncoderOf(Code, S.Tag, S.Raw);
  if (!S.Codec) {
    Fail("no encoder for the code \"" + FourCC + "\"");
    return iewNoCompressor;
  }
  // Only the uncompressed stream carries alpha or palettes as they are.
  S.Kind = S.Raw ? Kind : iefkRGB;
  int Num = 0, Den = 0;
  if (!IEFloatToFraction(Rate, Num, Den)) {
    Fail("the frame rate " + std::to_string(Rate) + " is not usable");
    return iewUnsupported;
  }
  S.Rate = AVRational{Num, Den};
  S.ProbeW = ProbeWidth;
  S.ProbeH = ProbeHeight;
  if (ProbeWidth > 0 && ProbeHeight > 0) {
    // A throwaway context: opening it tests size and format, and Start makes the real one. No file
    // exists yet, so the error returns below need no cleanup.
    AVCodecContext* Probe = MakeEncoder(S.Codec, SourceFormat(S.Kind), S.Raw, S.Rate, ProbeWidth, ProbeHeight);
    if (!Probe) {
      Fail("out of memory");
      return iewMemory;
    }
    IEMediaClearLog();
    const int R = A.open2(Probe, S.Codec, nullptr);
    A.free_context(&Probe);
    if (R < 0) {
      Fail("the encoder refuses the frame: " + IEMediaErrorText(R));
      return ResultOf(R);
    }
  }
  if (!WavFile.empty()) {
    AVDictionary* Options = nullptr;
    A.dict_set(&Options, "protocol_whitelist", "file", 0);
    A.dict_set(&Options, "format_whitelist", "wav", 0);
    const int R = A.open_input(&S.Wav, WavFile.c_str(), nullptr, &Options);
    A.dict_free(&Options);
    // The order matters: S.Wav may be used only after the opening succeeded.
    if (R < 0 || A.find_stream_info(S.Wav, nullptr) < 0 || S.Wav->nb_streams == 0) {
      Fail("the WAV file cannot be read: " + WavFile);
      Abandon();
      return iewUnknownError;
    }
    S.WavStream = 0;
    S.AudioDone = false;
  }
  // The temporary file lies in the target's folder because rename works only within one file
  // system. "/v/clip.avi" starts from "/v/.clip.avi.XXXXXX", and mkstemp replaces the X's in
  // place.
  std::string Pattern = FolderOf(FileName) + "/." + BaseOf(FileName) + ".XXXXXX";
  S.Fd = mkstemp(Pattern.data());
  if (S.Fd < 0) {
    Fail("no file can be created in the folder of " + FileName + ": " + std::strerror(errno));
    Abandon();
    return iewUnknownError;
  }
  // Set only once the file exists, so that Free never unlinks a name this writer did not create.
  S.Temp = Pattern;
  S.Target = FileName;
  S.Written = 0;
  S.WriteError = false;
  uint8_t* Buf = static_cast<uint8_t*>(A.malloc_(kIOBufferSize));
  if (Buf) S.Pb = A.avio_alloc(Buf, kIOBufferSize, 1, &S, nullptr, &TState::Write, &TState::Seek);
  // Without a context nobody has taken over the buffer, so it is freed here.
  if (!S.Pb) A.free_(Buf);
  if (!S.Pb || A.alloc_output_context2(&S.Out, nullptr, "avi", nullptr) < 0 || !S.Out) {
    Fail("out of memory");
    Abandon();
    return iewMemory;
  }
  S.Out->pb = S.Pb;
  S.Pkt = A.packet_alloc();
  S.APkt = A.packet_alloc();
  if (!S.Pkt || !S.APkt) {
    Fail("out of memory");
    Abandon();
    return iewMemory;
  }
  // The video stream comes first; its parameters follow at the first frame.
  S.Video = A.new_stream(S.Out, nullptr);
  if (!S.Video) {
    Fail("out of memory");
    Abandon();
    return iewMemory;
  }
  if (S.Wav) {
    S.Audio = A.new_stream(S.Out, nullptr);
    if (!S.Audio || A.parameters_copy(S.Audio->codecpar, S.Wav->streams[0]->codecpar) < 0) {
      Fail("the WAV file's stream cannot be copied");
      Abandon();
      return iewUnknownError;
    }
    // The tag of the WAV container need not suit AVI; zero lets the muxer choose its own.
    S.Audio->codecpar->codec_tag = 0;
    S.Audio->time_base = S.Wav->streams[0]->time_base;
  }
  return iewOK;
}

// Opens the encoder at the first frame's size and writes the file header.
bool TIEAVIWriter::Start(int Width, int Height) {
  const TIEMediaAV& A = IEMediaAV();
  TState& S = *fState;
  S.Enc = MakeEncoder(S.Codec, SourceFormat(S.Kind), S.Raw, S.Rate, Width, Height);
  if (!S.Enc) return Fail("out of memory");
  IEMediaClearLog();
  int R = A.open2(S.Enc, S.Codec, nullptr);
  if (R < 0) return Fail("the encoder refuses the frame: " + IEMediaErrorText(R));
  // Taken after opening, because the encoder fills in its header data only then.
  A.parameters_from_context(S.Video->codecpar, S.Enc);
  S.Video->codecpar->codec_tag = S.Tag;
  // A wish only: writing the header may change the stream's time base, which is why Encode and
  // WriteAudioUntil rescale timestamps.
  S.Video->time_base = S.Enc->time_base;
  S.Video->avg_frame_rate = S.Rate;
  S.Video->r_frame_rate = S.Rate;
  AVDictionary* Options = nullptr;
  // Uncompressed rows are stored bottom-up, as device-independent bitmaps are.
  A.dict_set(&Options, "flipped_raw_rgb", "1", 0);
  R = A.write_header(S.Out, &Options);
  A.dict_free(&Options);
  if (R < 0) return Fail(S.WriteError ? S.WriteReason : "the file header cannot be written: " + IEMediaErrorText(R));
  S.HeaderWritten = true;
  S.Frame = A.frame_alloc();
  if (!S.Frame) return Fail("out of memory");
  S.Frame->format = S.Enc->pix_fmt;
  S.Frame->width = Width;
  S.Frame->height = Height;
  // The library picks the row alignment, so linesize can exceed the width in bytes.
  if (A.frame_get_buffer(S.Frame, 0) < 0) return Fail("out of memory");
  return true;
}

// Writes the encoder's packets (all of them when Flush).
bool TIEAVIWriter::Encode(bool Flush) {
  const TIEMediaAV& A = IEMediaAV();
  TState& S = *fState;
  // A null frame tells the encoder that no more follow; it then hands out what it still holds.
  if (Flush) A.send_frame(S.Enc, nullptr);
  for (;;) {
    int R = A.receive_packet(S.Enc, S.Pkt);
    // EAGAIN means it wants another frame, EOF that the flush is complete; both are the normal
    // end.
    if (R == AVERROR(EAGAIN) || R == AVERROR_EOF) return true;
    if (R < 0) return Fail("the encoder failed: " + IEMediaErrorText(R));
    A.packet_rescale_ts(S.Pkt, S.Enc->time_base, S.Video->time_base);
    S.Pkt->stream_index = S.Video->index;
    // Takes over the packet's data and leaves S.Pkt blank for the next round.
    R = A.interleaved_write_frame(S.Out, S.Pkt);
    if (R < 0) return Fail(S.WriteError ? S.WriteReason : "a frame cannot be written: " + IEMediaErrorText(R));
  }
}

// Copies the WAV file's packets that start before Seconds.
bool TIEAVIWriter::WriteAudioUntil(double Seconds) {
  const TIEMediaAV& A = IEMediaAV();
  TState& S = *fState;
  while (S.Audio && !S.AudioDone) {
    if (!S.APending) {
      // A read error ends the sound like the end of the file does; the video goes on.
      if (A.read_frame(S.Wav, S.APkt) < 0) {
        S.AudioDone = true;
        break;
      }
      if (S.APkt->stream_index != S.WavStream) {
        A.packet_unref(S.APkt);
        continue;
      }
      S.APending = true;
    }
    const AVRational In = S.Wav->streams[S.WavStream]->time_base;
    // The packet stays in APkt with APending set and is tried first at the next call. One without
    // a timestamp is written at once.
    if (S.APkt->pts != AV_NOPTS_VALUE && S.APkt->pts * av_q2d(In) >= Seconds) break;
    A.packet_rescale_ts(S.APkt, In, S.Audio->time_base);
    S.APkt->stream_index = S.Audio->index;
    // The byte position in the WAV file means nothing in the new file.
    S.APkt->pos = -1;
    const int R = A.interleaved_write_frame(S.Out, S.APkt);
    S.APending = false;
    if (R < 0) return Fail(S.WriteError ? S.WriteReason : "the sound cannot be written: " + IEMediaErrorText(R));
  }
  return true;
}

bool TIEAVIWriter::AddFrame(const TIEBitmap& Bitmap) {
  TState& S = *fState;
  if (!S.Out) return Fail("no AVI file is being written");
  if (fFailed) return false;
  if (Bitmap.IsEmpty()) return Fail("the frame is empty");
  if (!S.HeaderWritten) {
    // An uncompressed stream keeps the first frame's alpha.
    if (S.Raw && S.Kind == iefkRGB && Bitmap.HasAlphaChannel()) S.Kind = iefkRGBA;
    if (!Start(Bitmap.Width(), Bitmap.Height())) return false;
  }
  const TIEMediaAV& A = IEMediaAV();
  const int W = S.Enc->width, H = S.Enc->height;
  // Frames of another size are scaled to the stream's.
  TIEBitmap Scaled;
  const TIEBitmap* Src = &Bitmap;
  if (Bitmap.Width() != W || Bitmap.Height() != H) {
    Scaled.Assign(Bitmap);
    // Palette indices cannot be blended, so such frames are scaled without a filter.
    Scaled.Resample(W, H, Bitmap.PixelFormat() == ie8p ? rfNone : rfTriangle);
    Src = &Scaled;
  }
  // The frame in the source format: rows of BGR, BGRA or palette indices.
  const AVPixelFormat SrcFmt = SourceFormat(S.Kind);
  const int Bpp = SrcFmt == AV_PIX_FMT_BGRA ? 4 : SrcFmt == AV_PIX_FMT_PAL8 ? 1 : 3;
  // Rows are packed without padding, whatever the row length of the bitmap.
  std::vector<uint8_t> Rows((size_t)W * Bpp * H);
  for (int y = 0; y < H; ++y) {
    uint8_t* Row = Rows.data() + (size_t)y * W * Bpp;
    const uint8_t* In = Src->Scanline(y);
    if (Bpp == 4) {
      const TIEBitmap* Alpha = Src->GetAlphaChannel();
      const uint8_t* AIn = Alpha ? Alpha->Scanline(y) : nullptr;
      for (int x = 0; x < W; ++x) {
        std::memcpy(Row + 4 * x, In + 3 * x, 3);
        Row[4 * x + 3] = AIn ? AIn[x] : 255;
      }
    } else {
      std::memcpy(Row, In, (size_t)W * Bpp);
    }
  }
  uint32_t Palette[256] = {};
  if (SrcFmt == AV_PIX_FMT_PAL8)
    for (int i = 0; i < 256; ++i) {
      const TRGB C = Src->Palette()[i];
      // Red 1, green 2, blue 3 become 0x010203.
      Palette[i] = (uint32_t)C.b | (uint32_t)C.g << 8 | (uint32_t)C.r << 16;
    }
  // The encoder may still hold the previous picture's buffer; writing into it would alter that
  // frame.
  if (A.frame_make_writable(S.Frame) < 0) return Fail("out of memory");
  const uint8_t* In[4] = {Rows.data(), SrcFmt == AV_PIX_FMT_PAL8 ? (const uint8_t*)Palette : nullptr, nullptr,
                          nullptr};
  int InStride[4] = {W * Bpp, 0, 0, 0};
  if (S.Raw) {
    // Bottom-up: the last row first.
    for (int y = 0; y < H; ++y)
      std::memcpy(S.Frame->data[0] + (size_t)y * S.Frame->linesize[0], Rows.data() + (size_t)(H - 1 - y) * W * Bpp,
                  (size_t)W * Bpp);
    if (SrcFmt == AV_PIX_FMT_PAL8) std::memcpy(S.Frame->data[1], Palette, sizeof Palette);
  } else {
    // Reuses the converter while sizes and formats stay the same. On a change the old one is
    // freed, so the result must replace S.Sws.
    S.Sws = A.sws_cached(S.Sws, W, H, SrcFmt, W, H, S.Enc->pix_fmt, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                         nullptr, nullptr, nullptr);
    if (!S.Sws) return Fail("the frame cannot be converted for the encoder");
    A.sws_scale_(S.Sws, In, InStride, 0, H, S.Frame->data, S.Frame->linesize);
  }
  S.Frame->pts = fFrames;
  const int R = A.send_frame(S.Enc, S.Frame);
  if (R < 0) return Fail("the encoder refuses the frame: " + IEMediaErrorText(R));
  ++fFrames;
  // fFrames now counts this frame, so the time is its end: after the first frame at 25/1, sound
  // starting before 0.04 s is written.
  return Encode(false) && WriteAudioUntil((double)fFrames * S.Rate.den / S.Rate.num);
}

bool TIEAVIWriter::Close() {
  TState& S = *fState;
  if (!S.Out) return Fail("no AVI file is being written");
  const TIEMediaAV& A = IEMediaAV();
  bool Ok = !fFailed;
  if (Ok && !S.HeaderWritten) {
    // Without frames, a probe size still yields a file with header, sound and trailer but no
    // pictures.
    if (S.ProbeW > 0 && S.ProbeH > 0)
      Ok = Start(S.ProbeW, S.ProbeH);
    else
      Ok = Fail("no frame was written");
  }
  if (Ok) Ok = Encode(true) && WriteAudioUntil(std::numeric_limits<double>::infinity());
  if (Ok) {
    const int R = A.write_trailer(S.Out);
    // The end of the file may still sit in the buffer; its write errors show only after this
    // flush.
    A.avio_flush_(S.Pb);
    if (R < 0 || S.WriteError || S.Pb->error < 0)
      Ok = Fail(S.WriteError ? S.WriteReason : "the file cannot be finished: " + IEMediaErrorText(R));
  }
  if (Ok) {
    // The new file takes the old one's permissions, or the usual ones.
    struct stat Old;
    mode_t Mode;
    if (::stat(S.Target.c_str(), &Old) == 0) {
      Mode = Old.st_mode & 07777;
    } else {
      // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives
      // mode 0644.
      const mode_t Mask = ::umask(0);
      ::umask(Mask);
      Mode = 0666 & ~Mask;
    }
    // mkstemp creates the file for its owner alone, hence the mode. The data is synced before the
    // rename, so the name does not pass to contents not yet written out.
    if (::fchmod(S.Fd, Mode) != 0 || ::fsync(S.Fd) != 0) Ok = Fail(std::string("the file cannot be saved: ") + std::strerror(errno));
  }
  if (Ok) {
    if (::close(S.Fd) != 0) Ok = Fail(std::string("the file cannot be saved: ") + std::strerror(errno));
    // Cleared even when close failed, so that Free does not close the number again.
    S.Fd = -1;
  }
  if (Ok && std::rename(S.Temp.c_str(), S.Target.c_str()) != 0)
    Ok = Fail("the file cannot take its name " + S.Target + ": " + std::strerror(errno));
  // The file now bears the target's name, and Free must not unlink the old one.
  if (Ok) S.Temp.clear();
  S.Free();
  return Ok;
}
