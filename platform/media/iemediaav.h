// Inside the media layer: the FFmpeg functions the loader took from the
// libraries, for the layer's own files. Nothing outside platform/media
// includes this header.
#pragma once

#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

// The functions taken from the libraries. The structures are read through
// the headers, so only libraries of the headers' major versions are opened.
struct TIEMediaAV {
  decltype(&avformat_open_input) open_input;
  decltype(&avformat_find_stream_info) find_stream_info;
  decltype(&av_find_best_stream) find_best_stream;
  decltype(&avformat_close_input) close_input;
  decltype(&av_read_frame) read_frame;
  decltype(&avcodec_find_decoder) find_decoder;
  decltype(&avcodec_alloc_context3) alloc_context3;
  decltype(&avcodec_parameters_to_context) parameters_to_context;
  decltype(&avcodec_open2) open2;
  decltype(&avcodec_free_context) free_context;
  decltype(&avcodec_send_packet) send_packet;
  decltype(&avcodec_receive_frame) receive_frame;
  decltype(&av_packet_alloc) packet_alloc;
  decltype(&av_packet_free) packet_free;
  decltype(&av_packet_unref) packet_unref;
  decltype(&av_packet_ref) packet_ref;
  decltype(&av_frame_alloc) frame_alloc;
  decltype(&av_frame_free) frame_free;
  decltype(&av_strerror) strerror;
  decltype(&av_log_set_level) log_set_level;
  decltype(&av_dict_set) dict_set;
  decltype(&av_dict_free) dict_free;
  decltype(&av_log_set_callback) log_set_callback;
  decltype(&sws_getContext) sws_get;
  decltype(&sws_scale) sws_scale_;
  decltype(&sws_freeContext) sws_free;
  // Seeking, encoding and muxing (frames of media files, AVI writing).
  decltype(&av_seek_frame) seek_frame;
  decltype(&avcodec_flush_buffers) flush_buffers;
  decltype(&avcodec_find_encoder) find_encoder;
  decltype(&avcodec_send_frame) send_frame;
  decltype(&avcodec_receive_packet) receive_packet;
  decltype(&avcodec_parameters_from_context) parameters_from_context;
  decltype(&avcodec_parameters_copy) parameters_copy;
  decltype(&avcodec_find_best_pix_fmt_of_list) best_pix_fmt;
  decltype(&av_codec_iterate) codec_iterate;
  decltype(&av_codec_is_encoder) codec_is_encoder;
  decltype(&av_packet_rescale_ts) packet_rescale_ts;
  decltype(&avformat_get_riff_video_tags) riff_video_tags;
  decltype(&av_codec_get_id) codec_get_id;
  decltype(&av_codec_get_tag) codec_get_tag;
  decltype(&avformat_alloc_output_context2) alloc_output_context2;
  decltype(&avformat_new_stream) new_stream;
  decltype(&avformat_write_header) write_header;
  decltype(&av_interleaved_write_frame) interleaved_write_frame;
  decltype(&av_write_trailer) write_trailer;
  decltype(&avformat_free_context) free_format_context;
  decltype(&avio_alloc_context) avio_alloc;
  decltype(&avio_context_free) avio_free;
  decltype(&av_malloc) malloc_;
  decltype(&av_free) free_;
  decltype(&av_frame_get_buffer) frame_get_buffer;
  decltype(&av_frame_make_writable) frame_make_writable;
  decltype(&av_frame_move_ref) frame_move_ref;
  decltype(&av_frame_unref) frame_unref;
  decltype(&avio_flush) avio_flush_;
  decltype(&av_get_pix_fmt_name) pix_fmt_name;
  decltype(&sws_getCachedContext) sws_cached;
};

// The table; valid once IEMediaLoadLibraries succeeded.
const TIEMediaAV& IEMediaAV();

// Opens FileName for reading under the protocol and demuxer whitelists;
// an MP4/QuickTime file whose sample tables reach past its end is refused
// first (AVERROR_INVALIDDATA, the reason as the last logged error).
int IEMediaOpenInput(AVFormatContext** Fmt, const std::string& FileName);
// Reads the streams' information; the frames it decodes are held to the
// media limits' pixel bound.
int IEMediaFindStreamInfo(AVFormatContext* Fmt);

// A library error code as text, with the library's last logged error on
// this thread when there is one.
std::string IEMediaErrorText(int Code);
// Forgets the last logged error of this thread.
void IEMediaClearLog();

// Why a frame of W x H pixels is refused under the media limits ("" when it
// is not), and the decoders' pixel bound for them (0: none).
std::string IEMediaFrameRefusal(int64_t W, int64_t H);
int64_t IEMediaMaxPixels();

// The libraries' warnings and errors about one reader's file, in place of
// the terminal they would go to: "mjpeg: EOI missing, emulating". A message
// the libraries give in pieces ("Packet corrupt (...)", then ".") is one
// line. Safe from any thread (a decoder logs from its own threads).
//
// Each of the libraries' lines carries the tag in effect when it was said:
// the reader's number (0 and up) of the packet being read or decoded, or
// one of the values below. A line is pending until the reader gives it to
// the frame its packet made (or drops it); Take returns our own lines and
// the lines given, each once, at most kMaxLines of them.
class TIEMediaLog {
public:
  static constexpr size_t kMaxLines = 20;
  // Said of no packet in particular (the file, a seek).
  static constexpr int64_t kNoPacket = -1;
  // Said while the next packet was read, before it was numbered.
  static constexpr int64_t kReading = -2;
  // Said of a packet that made no picture: it goes with the next frame.
  static constexpr int64_t kOrphan = -3;

  // A line of our own, given at once; DataEnded: it says that the data end
  // early (the file is cut inside a frame or before the stream's end),
  // where the libraries' lines and other lines of ours say anything else.
  void Add(const std::string& Line, bool DataEnded = false);
  // A line of our own about the packet Tag, pending as the libraries' are.
  void Add(const std::string& Line, bool DataEnded, int64_t Tag);
  // A piece of a message of the libraries' context Source, named Item
  // ("" none), a demuxer or not (AtEnd: a demuxer that had read to the end
  // of the file when it said it): a line ends with a newline or with a
  // piece of another context.
  void AddPiece(const void* Source, const std::string& Item, const std::string& Piece, bool Demuxer = false,
                bool AtEnd = false);
  // The tag of the libraries' lines from now on (kNoPacket at first).
  void SetTag(int64_t Tag);
  // The pending lines tagged From are tagged To.
  void Retag(int64_t From, int64_t To);
  // Gives the pending lines tagged Tag, together with those of no packet,
  // of packets that made no picture, and of packets tagged 0 to Before - 1
  // (sent so long before that their pictures would have come out).
  void Give(int64_t Tag, int64_t Before);
  // Gives every pending line.
  void GiveAll();
  // Drops the pending lines tagged Tag (a frame passed over unshown), the
  // demuxer's only or all but the demuxer's, or every pending line (the
  // decoder starts again and says it again).
  enum class TWhose { All, Demuxer, Others };
  void Drop(int64_t Tag, TWhose Whose = TWhose::All);
  void DropPending();
  // Our lines and the lines given since the last call, in order, and for
  // each whether it says that the data end early; they are then gone (the
  // pending lines stay).
  std::vector<std::string> Take(std::vector<bool>* DataEnded = nullptr);
  // Forgets everything.
  void Clear();
  struct TLine {
    std::string Text;
    bool Ended = false, Own = false, Given = false, Demuxer = false;
    // A demuxer's line said when it had read to the end of the file.
    bool AtEnd = false;
    int64_t Tag = kNoPacket;
  };
  using TSaved = std::vector<TLine>;
  // A copy of the pending lines.
  TSaved Pending();
  // Everything kept so far, set aside while a trial decode logs, and put
  // back (the trial's lines dropped).
  TSaved SetAside();
  void PutBack(TSaved Saved);
  // The libraries' lines of Saved, pending again (ours are left out).
  void Pend(const TSaved& Saved);

private:
  // Lines kept at most, pending ones included.
  static constexpr size_t kMaxKept = 4 * kMaxLines;
  std::mutex fLock;
  std::vector<TLine> fLines;
  int64_t fTag = kNoPacket;
  const void* fPartSource = nullptr;
  int64_t fPartTag = kNoPacket;
  bool fPartDemuxer = false, fPartAtEnd = false;
  std::string fPartItem, fPart;
  void Keep(const std::string& Line, bool DataEnded, bool Own, int64_t Tag, bool Demuxer = false,
            bool AtEnd = false);
  void EndLine();
};

// While one lives, what the libraries log on this thread goes to Log, and
// so does what a decoder whose opaque field points at Log logs on any
// thread. Scopes nest; other messages go nowhere (the last error of each
// thread is still kept for IEMediaErrorText).
class TIEMediaLogScope {
public:
  explicit TIEMediaLogScope(TIEMediaLog& Log);
  ~TIEMediaLogScope();
  TIEMediaLogScope(const TIEMediaLogScope&) = delete;
  TIEMediaLogScope& operator=(const TIEMediaLogScope&) = delete;

private:
  TIEMediaLog* fSaved;
};
