/*
 * Binds FFmpeg at run time and uses it to read a video file's properties and its first picture
 * within set size limits. Loading fills one table of function pointers and then raises a flag;
 * code that calls through the table relies on that flag. The libraries' messages pass through one
 * callback, which keeps the last error per thread and feeds the log of the reader at work, where
 * lines wait under a packet's tag until they are given or dropped. A file is loaded first, then
 * decoded, and its declared sizes are checked before a decoder is opened for the picture.
 */
#include "iemedia.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <iterator>
#include <mutex>
#include <string>


#include "platform/bitmap/iebitmap.h"
#include "platform/media/iemediabox.h"
#include "platform/media/iemediaav.h"

namespace {

using TAV = TIEMediaAV;

// Written under gLoadLock before gLoaded is raised, so a thread that sees the flag also sees the
// complete table.
TAV gAV;
std::atomic<bool> gLoaded{false};
// The libraries' handles, set before gLoaded.
void* gHandles[4] = {};

// The libraries' last error message on this thread: a refused frame says
// why only there. Their messages go nowhere else but to the log of the
// reader at work (TIEMediaLogScope, or a decoder's opaque field).
thread_local std::string tLastLog;
// Set by TIEMediaLogScope and not owned. Threads the library starts itself have none, which is why
// a decoder can carry its log in opaque.
thread_local TIEMediaLog* tLog = nullptr;

// The log a message of context Avcl (of class C) goes to: a decoder's own
// (its opaque field), else this thread's.
TIEMediaLog* LogOf(void* Avcl, const AVClass* C) {
  // Only a codec context has the opaque field, so the class name is tested before the cast.
  // Whoever sets opaque must store a TIEMediaLog there, or leave it null.
  if (C != nullptr && C->class_name != nullptr && std::strcmp(C->class_name, "AVCodecContext") == 0)
    if (auto* Own = static_cast<TIEMediaLog*>(static_cast<AVCodecContext*>(Avcl)->opaque)) return Own;
  return tLog;
}

// Installed as the library's log callback, so it runs on whatever thread the library speaks from.
void KeepLogLine(void* Avcl, int Level, const char* Fmt, va_list Args) try {
  // Higher levels are less severe. A custom callback receives messages of every level, whatever
  // av_log_set_level says, so the choice is made here.
  if (Level > AV_LOG_WARNING) return;
  char Line[512];
  // A longer message is cut to 511 characters. Line keeps its line break, by which AddPiece knows
  // the end of a message.
  vsnprintf(Line, sizeof Line, Fmt, Args);
  std::string S = Line;
  while (!S.empty() && (S.back() == '\n' || S.back() == ' ')) S.pop_back();
  // Before the filters below, so an error of the scaler still reaches IEMediaErrorText though it
  // never enters a log.
  if (Level <= AV_LOG_ERROR && !S.empty()) tLastLog = S;
  // Contexts passed to the log function begin with a pointer to their AVClass.
  const AVClass* C = Avcl != nullptr ? *static_cast<const AVClass* const*>(Avcl) : nullptr;
  // The scaler's words are about our own conversion of a decoded picture
  // (a full-range format it converts as asked), not about the file.
  if (C != nullptr && C->class_name != nullptr && std::strcmp(C->class_name, "SWScaler") == 0) return;
  // So are a decoder's words on the threads we asked of it: a picture of
  // few macroblock rows takes fewer slice threads than the machine's cores.
  if (std::strncmp(Line, "too many threads/slices", 23) == 0) return;
  TIEMediaLog* L = LogOf(Avcl, C);
  if (L == nullptr) return;
  const char* Item = C != nullptr && C->item_name != nullptr ? C->item_name(Avcl) : nullptr;
  const bool Demuxer = C != nullptr && C->class_name != nullptr && std::strcmp(C->class_name, "AVFormatContext") == 0;
  // A demuxer that has read to the end of the file says it of what it read
  // last: a packet the end of the file cut short is one.
  const AVIOContext* Pb = Demuxer ? static_cast<const AVFormatContext*>(Avcl)->pb : nullptr;
  L->AddPiece(Avcl, Item != nullptr ? Item : "", Line, Demuxer, Pb != nullptr && Pb->eof_reached);
} catch (...) {
  // A message that cannot be kept is lost; nothing is thrown through the
  // video libraries.
}

// A library error with its last message ("Invalid argument: Picture size
// 4000x4000 exceeds specified max pixel count ...").
std::string AVErrorWithLog(int Code);

// Limits() hands out a copy, so a caller works with one consistent set even if IEMediaSetLimits
// runs meanwhile.
std::mutex gLimitsLock;
TIEMediaLimits gLimits;

TIEMediaLimits Limits() {
  std::lock_guard<std::mutex> G(gLimitsLock);
  return gLimits;
}

// The decoders' pixel bound (FFmpeg's max_pixels) for the limits: frames
// are converted to 24 bits.
int64_t MaxPixels(const TIEMediaLimits& L) { return L.Enabled ? std::max<int64_t>(1, L.MaxPixelBytes / 3) : 0; }

// Why a frame of W x H pixels is refused, empty when it is not.
std::string FrameRefusal(const TIEMediaLimits& L, int64_t W, int64_t H) {
  // A size that is not known yet is not refused here; the decoder's own bound applies once a frame
  // states it.
  if (!L.Enabled || W <= 0 || H <= 0) return {};
  if (W > L.MaxSide || H > L.MaxSide)
    return "the video frame of " + std::to_string(W) + " x " + std::to_string(H) +
           " pixels exceeds the largest side of " + std::to_string(L.MaxSide) + " pixels";
  // With MaxPixelBytes at 30000000 the bound is 10000000 pixels, so 4000 x 4000 = 16000000 pixels,
  // or 48000000 bytes, is refused if the side limit let it pass.
  if (W * H > MaxPixels(L))
    return "the video frame of " + std::to_string(W) + " x " + std::to_string(H) + " pixels needs " +
           std::to_string(W * H * 3) + " bytes, more than the limit of " + std::to_string(L.MaxPixelBytes);
  return {};
}

// Per-stream decoder options that carry the pixel bound (null without one).
struct TStreamOptions {
  AVDictionary** Dicts = nullptr;
  unsigned Count = 0;
  TStreamOptions(unsigned Streams, const TIEMediaLimits& L) {
    const int64_t Max = MaxPixels(L);
    // Without a bound Dicts stays null, which the library takes as no options.
    if (Max <= 0 || Streams == 0) return;
    // The parentheses set the pointers to null; dict_set creates a dictionary where it finds null.
    Dicts = new AVDictionary*[Streams]();
    // Kept here because finding the stream information can add streams to the file, while the
    // array keeps its length.
    Count = Streams;
    const std::string V = std::to_string(Max);
    for (unsigned i = 0; i < Streams; ++i) gAV.dict_set(&Dicts[i], "max_pixels", V.c_str(), 0);
  }
  ~TStreamOptions() {
    for (unsigned i = 0; i < Count; ++i) gAV.dict_free(&Dicts[i]);
    delete[] Dicts;
  }
  TStreamOptions(const TStreamOptions&) = delete;
  TStreamOptions& operator=(const TStreamOptions&) = delete;
};
// Guards loading and gFolderOnly, so two threads cannot load at once.
std::mutex gLoadLock;
bool gFolderOnly = false;

// Two steps are needed: with one, the library name would end in the text LIBAVUTIL_VERSION_MAJOR
// instead of its number.
#define LMR_STR2(x) #x
#define LMR_STR(x) LMR_STR2(x)

void* OpenLib(const std::string& Folder, const char* Soname, std::string& Error) {
  void* H = nullptr;
  // Folder is put directly before the name, so it must end in "/". RTLD_NOW makes an unresolved
  // symbol fail here rather than at its first call.
  if (!Folder.empty()) H = dlopen((Folder + Soname).c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!H && !gFolderOnly) H = dlopen(Soname, RTLD_NOW | RTLD_GLOBAL);
  if (!H) {
    // Tells of the last attempt, so after a fallback it is the system's error and not the
    // folder's.
    const char* E = dlerror();
    Error = std::string(Soname) + ": " + (E ? E : "not found");
  }
  return H;
}

template <typename T>
bool Take(void* Lib, const char* Name, T& Fn, std::string& Error) {
  // T comes from the table's field and is not checked against the library, so only a library of
  // the major version in the headers fits.
  Fn = reinterpret_cast<T>(dlsym(Lib, Name));
  if (!Fn) Error = std::string("function ") + Name + " is missing";
  return Fn != nullptr;
}

std::string AVError(int Code) {
  char Buf[256] = {};
  // Before the table is filled there is no strerror, and the number alone is given: -22 becomes
  // "error -22".
  if (gAV.strerror && gAV.strerror(Code, Buf, sizeof Buf) == 0) return Buf;
  return "error " + std::to_string(Code);
}

// tLastLog holds the thread's last error, whenever it was said. Clear it before the call whose
// failure is to be explained, or an older message is appended.
std::string AVErrorWithLog(int Code) { return tLastLog.empty() ? AVError(Code) : AVError(Code) + ": " + tLastLog; }

}  // namespace

bool IEMediaLibrariesLoaded() { return gLoaded.load(); }

void* IEMediaSymbol(const char* Name) {
  if (!gLoaded) return nullptr;
  // Searches in loading order and returns the first match.
  for (void* H : gHandles)
    if (void* F = dlsym(H, Name)) return F;
  return nullptr;
}

// LoadFile stores its refusal, so one found under the old limits stays until that file is loaded
// again; DecodeFirstFrame also checks the limits in force at its call.
void IEMediaSetLimits(const TIEMediaLimits& L) {
  std::lock_guard<std::mutex> G(gLimitsLock);
  gLimits = L;
}

void IEMediaForgetLibrariesForTests(bool FolderOnly) {
  std::lock_guard<std::mutex> G(gLoadLock);
  // The libraries stay open and gAV keeps its pointers; only the flag falls, so that the next load
  // runs again.
  gLoaded = false;
  gFolderOnly = FolderOnly;
}

bool IEMediaLoadLibraries(const std::string& Folder, std::string& Error) {
  std::lock_guard<std::mutex> G(gLoadLock);
  if (gLoaded) return true;
  // avutil first: the others need it, and a copy in Folder is then the one
  // they bind to.
  void* Util = OpenLib(Folder, "libavutil.so." LMR_STR(LIBAVUTIL_VERSION_MAJOR), Error);
  if (!Util) return false;
  void* Codec = OpenLib(Folder, "libavcodec.so." LMR_STR(LIBAVCODEC_VERSION_MAJOR), Error);
  if (!Codec) return false;
  void* Format = OpenLib(Folder, "libavformat.so." LMR_STR(LIBAVFORMAT_VERSION_MAJOR), Error);
  if (!Format) return false;
  void* Scale = OpenLib(Folder, "libswscale.so." LMR_STR(LIBSWSCALE_VERSION_MAJOR), Error);
  if (!Scale) return false;
  // Filled locally, so a missing function leaves gAV untouched. The chain stops at the first
  // failure, and Error names that function.
  TAV A{};
  bool Ok = Take(Format, "avformat_open_input", A.open_input, Error) &&
            Take(Format, "avformat_find_stream_info", A.find_stream_info, Error) &&
            Take(Format, "av_find_best_stream", A.find_best_stream, Error) &&
            Take(Format, "avformat_close_input", A.close_input, Error) &&
            Take(Format, "av_read_frame", A.read_frame, Error) &&
            Take(Codec, "avcodec_find_decoder", A.find_decoder, Error) &&
            Take(Codec, "avcodec_alloc_context3", A.alloc_context3, Error) &&
            Take(Codec, "avcodec_parameters_to_context", A.parameters_to_context, Error) &&
            Take(Codec, "avcodec_open2", A.open2, Error) && Take(Codec, "avcodec_free_context", A.free_context, Error) &&
            Take(Codec, "avcodec_send_packet", A.send_packet, Error) &&
            Take(Codec, "avcodec_receive_frame", A.receive_frame, Error) &&
            Take(Codec, "av_packet_alloc", A.packet_alloc, Error) && Take(Codec, "av_packet_free", A.packet_free, Error) &&
            Take(Codec, "av_packet_unref", A.packet_unref, Error) && Take(Codec, "av_packet_ref", A.packet_ref, Error) && Take(Util, "av_frame_alloc", A.frame_alloc, Error) &&
            Take(Util, "av_frame_free", A.frame_free, Error) && Take(Util, "av_strerror", A.strerror, Error) &&
            Take(Util, "av_log_set_level", A.log_set_level, Error) && Take(Util, "av_dict_set", A.dict_set, Error) &&
            Take(Util, "av_dict_free", A.dict_free, Error) &&
            Take(Util, "av_log_set_callback", A.log_set_callback, Error) &&
            Take(Scale, "sws_getContext", A.sws_get, Error) &&
            Take(Scale, "sws_scale", A.sws_scale_, Error) && Take(Scale, "sws_freeContext", A.sws_free, Error) &&
            Take(Scale, "sws_getCachedContext", A.sws_cached, Error) &&
            Take(Format, "av_seek_frame", A.seek_frame, Error) &&
            Take(Codec, "avcodec_flush_buffers", A.flush_buffers, Error) &&
            Take(Codec, "avcodec_find_encoder", A.find_encoder, Error) &&
            Take(Codec, "avcodec_send_frame", A.send_frame, Error) &&
            Take(Codec, "avcodec_receive_packet", A.receive_packet, Error) &&
            Take(Codec, "avcodec_parameters_from_context", A.parameters_from_context, Error) &&
            Take(Codec, "avcodec_parameters_copy", A.parameters_copy, Error) &&
            Take(Codec, "avcodec_find_best_pix_fmt_of_list", A.best_pix_fmt, Error) &&
            Take(Codec, "av_codec_iterate", A.codec_iterate, Error) &&
            Take(Codec, "av_codec_is_encoder", A.codec_is_encoder, Error) &&
            Take(Codec, "av_packet_rescale_ts", A.packet_rescale_ts, Error) &&
            Take(Format, "avformat_get_riff_video_tags", A.riff_video_tags, Error) &&
            Take(Format, "av_codec_get_id", A.codec_get_id, Error) &&
            Take(Format, "av_codec_get_tag", A.codec_get_tag, Error) &&
            Take(Format, "avformat_alloc_output_context2", A.alloc_output_context2, Error) &&
            Take(Format, "avformat_new_stream", A.new_stream, Error) &&
            Take(Format, "avformat_write_header", A.write_header, Error) &&
            Take(Format, "av_interleaved_write_frame", A.interleaved_write_frame, Error) &&
            Take(Format, "av_write_trailer", A.write_trailer, Error) &&
            Take(Format, "avformat_free_context", A.free_format_context, Error) &&
            Take(Format, "avio_alloc_context", A.avio_alloc, Error) &&
            Take(Format, "avio_context_free", A.avio_free, Error) &&
            Take(Util, "av_malloc", A.malloc_, Error) &&
            Take(Util, "av_free", A.free_, Error) &&
            Take(Util, "av_frame_get_buffer", A.frame_get_buffer, Error) &&
            Take(Util, "av_frame_make_writable", A.frame_make_writable, Error) &&
            Take(Util, "av_frame_move_ref", A.frame_move_ref, Error) &&
            Take(Util, "av_frame_unref", A.frame_unref, Error) &&
            Take(Format, "avio_flush", A.avio_flush_, Error) &&
            Take(Util, "av_get_pix_fmt_name", A.pix_fmt_name, Error);
  if (!Ok) return false;
  A.log_set_level(AV_LOG_WARNING);
  // Installed before the flag is raised, so that messages of later calls do not go to the
  // library's default output.
  A.log_set_callback(&KeepLogLine);
  gAV = A;
  void* const Handles[4] = {Util, Codec, Format, Scale};
  std::copy(std::begin(Handles), std::end(Handles), std::begin(gHandles));
  // Last on purpose: other threads may use gAV and gHandles as soon as they see it.
  gLoaded = true;
  return true;
}

const TIEMediaAV& IEMediaAV() { return gAV; }

// The caller holds fLock. A line goes in unless the room for its kind is used up or the same text
// is there already: our own lines are compared by text alone, library lines by text and tag.
void TIEMediaLog::Keep(const std::string& Line, bool DataEnded, bool Own, int64_t Tag, bool Demuxer, bool AtEnd) {
  // Room is left for our own lines, and for what is said as the next
  // packet is read (the demuxer's words at the end of the file), whatever
  // the libraries said before.
  if (fLines.size() >= (Own || Tag == kReading ? kMaxKept : kMaxKept - kMaxLines)) return;
  for (const TLine& L : fLines)
    if (L.Own == Own && (Own || L.Tag == Tag) && L.Text == Line) return;
  TLine L;
  L.Text = Line;
  L.Ended = DataEnded;
  // Our own lines need no release and are ready for Take at once; library lines wait for Give or
  // GiveAll.
  L.Own = L.Given = Own;
  L.Tag = Own ? kNoPacket : Tag;
  L.Demuxer = Demuxer;
  L.AtEnd = AtEnd;
  fLines.push_back(std::move(L));
}

// Turns the collected pieces into one line, with fLock held by the caller. Item "h264" and the
// text " bad data " become "h264: bad data"; blank text leaves no line.
void TIEMediaLog::EndLine() {
  size_t B = 0, E = fPart.size();
  while (B < E && std::isspace((unsigned char)fPart[B])) ++B;
  while (E > B && std::isspace((unsigned char)fPart[E - 1])) --E;
  if (E > B)
    Keep(fPartItem.empty() ? fPart.substr(B, E - B) : fPartItem + ": " + fPart.substr(B, E - B), false, false,
         fPartTag, fPartDemuxer, fPartAtEnd);
  fPart.clear();
  fPartSource = nullptr;
}

// Our own line. A library message still being collected is closed first, so the lines keep the
// order in which they came.
void TIEMediaLog::Add(const std::string& Line, bool DataEnded) {
  std::lock_guard<std::mutex> G(fLock);
  EndLine();
  Keep(Line, DataEnded, true, kNoPacket);
}

// Adds a line as if the libraries had said it of packet Tag: it stays pending until it is given.
void TIEMediaLog::Add(const std::string& Line, bool DataEnded, int64_t Tag) {
  std::lock_guard<std::mutex> G(fLock);
  EndLine();
  Keep(Line, DataEnded, false, Tag);
}

// A message may arrive in several calls. Pieces from one source are joined until a line break
// comes or another source speaks.
void TIEMediaLog::AddPiece(const void* Source, const std::string& Item, const std::string& Piece, bool Demuxer,
                           bool AtEnd) {
  std::lock_guard<std::mutex> G(fLock);
  if (!fPart.empty() && Source != fPartSource) EndLine();
  if (fPart.empty()) {
    fPartSource = Source;
    fPartItem = Item;
    // The first piece fixes the tag, so a message belongs to the packet at work when it began.
    fPartTag = fTag;
    fPartDemuxer = Demuxer;
    fPartAtEnd = AtEnd;
  }
  // A message without its end cannot grow without bound.
  fPart += Piece.substr(0, 512 - std::min<size_t>(fPart.size(), 512));
  // Tests the piece rather than fPart, because a long message has its line break cut off and must
  // end all the same.
  if (!Piece.empty() && Piece.back() == '\n') EndLine();
}

// Sets the tag for messages that begin from now on; one half collected is closed under its old
// tag.
void TIEMediaLog::SetTag(int64_t Tag) {
  std::lock_guard<std::mutex> G(fLock);
  EndLine();
  fTag = Tag;
}

// Moves pending lines to another tag, for when the packet they belong to becomes known later.
// Lines already given keep theirs.
void TIEMediaLog::Retag(int64_t From, int64_t To) {
  std::lock_guard<std::mutex> G(fLock);
  EndLine();
  for (TLine& L : fLines)
    if (!L.Given && L.Tag == From) L.Tag = To;
}

// Releases the lines of Tag, those bound to no packet or marked as orphans, and those of packets
// before Before. Give(7, 5) releases tags 7 and 0 to 4 but leaves 5 and 6 pending. The test
// against 0 keeps other negative marker tags out of the range.
void TIEMediaLog::Give(int64_t Tag, int64_t Before) {
  std::lock_guard<std::mutex> G(fLock);
  EndLine();
  for (TLine& L : fLines)
    if (L.Tag == Tag || L.Tag == kNoPacket || L.Tag == kOrphan || (L.Tag >= 0 && L.Tag < Before)) L.Given = true;
}

void TIEMediaLog::GiveAll() {
  std::lock_guard<std::mutex> G(fLock);
  EndLine();
  for (TLine& L : fLines) L.Given = true;
}

// Forgets pending lines of one tag, on request just the demuxer's or just the others'. Given lines
// stay, since they are already promised to Take.
void TIEMediaLog::Drop(int64_t Tag, TWhose Whose) {
  std::lock_guard<std::mutex> G(fLock);
  EndLine();
  fLines.erase(std::remove_if(fLines.begin(), fLines.end(),
                              [Tag, Whose](const TLine& L) {
                                return !L.Given && L.Tag == Tag &&
                                       (Whose == TWhose::All || L.Demuxer == (Whose == TWhose::Demuxer));
                              }),
               fLines.end());
}

void TIEMediaLog::DropPending() {
  std::lock_guard<std::mutex> G(fLock);
  EndLine();
  fLines.erase(std::remove_if(fLines.begin(), fLines.end(), [](const TLine& L) { return !L.Given; }), fLines.end());
}

// Returns copies; the lines stay in the log.
TIEMediaLog::TSaved TIEMediaLog::Pending() {
  std::lock_guard<std::mutex> G(fLock);
  EndLine();
  TSaved Lines;
  for (const TLine& L : fLines)
    if (!L.Given) Lines.push_back(L);
  return Lines;
}

// Hands over at most kMaxLines different texts; DataEnded, when asked for, gets one entry per text
// in the same order. Pending lines stay for a later call.
std::vector<std::string> TIEMediaLog::Take(std::vector<bool>* DataEnded) {
  std::lock_guard<std::mutex> G(fLock);
  EndLine();
  std::vector<std::string> Lines;
  std::vector<bool> Ended;
  for (TLine& L : fLines)
    if (L.Given && Lines.size() < kMaxLines &&
        std::find(Lines.begin(), Lines.end(), L.Text) == Lines.end()) {
      Lines.push_back(std::move(L.Text));
      Ended.push_back(L.Ended);
    }
  // Also removes given lines that were not handed over, being repeats or beyond kMaxLines, so they
  // do not turn up in the next call.
  fLines.erase(std::remove_if(fLines.begin(), fLines.end(), [](const TLine& L) { return L.Given; }), fLines.end());
  if (DataEnded != nullptr) *DataEnded = std::move(Ended);
  return Lines;
}

// A half-collected message is dropped, not closed, and later messages belong to no packet until
// SetTag.
void TIEMediaLog::Clear() {
  std::lock_guard<std::mutex> G(fLock);
  fLines.clear();
  fPart.clear();
  fPartSource = nullptr;
  fTag = kNoPacket;
}

// Empties the log and returns its lines, given and pending alike, for a later PutBack or Pend. The
// current tag stays in force.
TIEMediaLog::TSaved TIEMediaLog::SetAside() {
  std::lock_guard<std::mutex> G(fLock);
  EndLine();
  TSaved S = std::move(fLines);
  fLines.clear();
  return S;
}

// Adds saved library lines to the present ones. They count as pending again even if they were
// given before, and the limits and the test for repeats in Keep apply anew.
void TIEMediaLog::Pend(const TSaved& Saved) {
  std::lock_guard<std::mutex> G(fLock);
  EndLine();
  for (const TLine& L : Saved)
    if (!L.Own) Keep(L.Text, L.Ended, false, L.Tag, L.Demuxer, L.AtEnd);
}

// Restores a saved state as a whole: lines gathered since, and a message half collected, are lost.
void TIEMediaLog::PutBack(TSaved Saved) {
  std::lock_guard<std::mutex> G(fLock);
  fPart.clear();
  fPartSource = nullptr;
  fLines = std::move(Saved);
}

// Scopes can be nested, as the former log comes back at the end. A scope must end on the thread it
// began on, and Log must outlive it.
TIEMediaLogScope::TIEMediaLogScope(TIEMediaLog& Log) : fSaved(tLog) { tLog = &Log; }

TIEMediaLogScope::~TIEMediaLogScope() { tLog = fSaved; }

std::string IEMediaErrorText(int Code) { return AVErrorWithLog(Code); }

void IEMediaClearLog() { tLastLog.clear(); }

std::string IEMediaFrameRefusal(int64_t W, int64_t H) { return FrameRefusal(Limits(), W, H); }

// 0 means no bound.
int64_t IEMediaMaxPixels() { return MaxPixels(Limits()); }

const char* IEMediaProtocolWhitelist() { return "file"; }

// Names of demuxers, not file endings. A format left out, such as hls, is refused at opening even
// if the library could read it.
const char* IEMediaFormatWhitelist() {
  return "3gp,3g2,asf,avi,avs,flv,matroska,webm,mov,mp4,mpeg,mpegvideo,mpegts,nsv,ogg,rm,swf";
}

int IEMediaOpenInput(AVFormatContext** Fmt, const std::string& FileName) {
  tLastLog.clear();
  // Sample tables that reach past the end of the file are refused before
  // the demuxer allocates them by their stated counts.
  if (std::string Refusal = IEMediaSampleTableRefusal(FileName); !Refusal.empty()) {
    // Stored as the last message, so that IEMediaErrorText gives this reason with the returned
    // code. Fmt is not touched on this path, so the caller must have set it to null.
    tLastLog = std::move(Refusal);
    return AVERROR_INVALIDDATA;
  }
  AVDictionary* Options = nullptr;
  gAV.dict_set(&Options, "protocol_whitelist", IEMediaProtocolWhitelist(), 0);
  gAV.dict_set(&Options, "format_whitelist", IEMediaFormatWhitelist(), 0);
  const int R = gAV.open_input(Fmt, FileName.c_str(), nullptr, &Options);
  gAV.dict_free(&Options);
  return R;
}

int IEMediaFindStreamInfo(AVFormatContext* Fmt) {
  // Without a bound Count is 0 and Dicts null, so the loop below does nothing and the library
  // probes with its defaults.
  TStreamOptions Options(Fmt->nb_streams, Limits());
  // One decoding thread, as the library probes without options: frame
  // threads would change what the probe finds (delays, rates).
  for (unsigned i = 0; i < Options.Count; ++i) gAV.dict_set(&Options.Dicts[i], "threads", "1", 0);
  return gAV.find_stream_info(Fmt, Options.Dicts);
}

// Prefers the stated rate: 2997 and 100 give 29.97. Otherwise it is counted, so 250 frames in
// 10000000 microseconds give 25. 0 means unknown.
double IEMediaFrameRate(int Numerator, int Denominator, int64_t Frames, int64_t DurationMicroseconds) {
  if (Numerator > 0 && Denominator > 0) return (double)Numerator / (double)Denominator;
  if (Frames > 0 && DurationMicroseconds > 0) return (double)Frames / (double)DurationMicroseconds * 1000000.0;
  return 0;
}

struct TIEMediaFile::TState {
  AVFormatContext* Fmt = nullptr;
  std::string Refusal;  // why the video stream's declared frame is not decoded
};

TIEMediaFile::TIEMediaFile() : fState(new TState) {}

TIEMediaFile::~TIEMediaFile() {
  CloseFile();
  delete fState;
}

// Returns every property to its value before loading, so that a failed LoadFile leaves nothing of
// the previous file.
void TIEMediaFile::CloseFile() {
  if (fState->Fmt) gAV.close_input(&fState->Fmt);
  fState->Fmt = nullptr;
  fState->Refusal.clear();
  fHasDuration = false;
  fDuration = 0;
  fFPS = 0;
  fVideoStreams = fWidth = fHeight = 0;
  fStream = -1;
}

bool TIEMediaFile::LoadFile(const std::string& FileName) {
  CloseFile();
  fError.clear();
  if (!gLoaded) {
    fError = "the video libraries are not loaded";
    return false;
  }
  AVFormatContext* F = nullptr;
  int R = IEMediaOpenInput(&F, FileName);
  if (R < 0) {
    fError = AVErrorWithLog(R);
    return false;
  }
  fState->Fmt = F;
  // The sizes the container declares, before anything is decoded; finding
  // the stream information decodes frames too, under the same bound.
  const TIEMediaLimits L = Limits();
  // One oversized video stream is enough. Loading goes on so that the file's properties can still
  // be read; only DecodeFirstFrame refuses.
  for (unsigned i = 0; i < F->nb_streams && fState->Refusal.empty(); ++i)
    if (F->streams[i]->codecpar && F->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
      fState->Refusal = FrameRefusal(L, F->streams[i]->codecpar->width, F->streams[i]->codecpar->height);
  TStreamOptions Options(F->nb_streams, L);
  tLastLog.clear();
  R = gAV.find_stream_info(F, Options.Dicts);
  if (R < 0) {
    fError = AVError(R);
    CloseFile();
    return false;
  }
  // "No duration" is the library's marker value, not a number of units.
  if (F->duration != AV_NOPTS_VALUE && F->duration >= 0) {
    fHasDuration = true;
    fDuration = F->duration;  // AV_TIME_BASE is microseconds
  }
  for (unsigned i = 0; i < F->nb_streams; ++i)
    if (F->streams[i]->codecpar && F->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++fVideoStreams;
  // Negative when there is no video stream. LoadFile succeeds even so, with size and rate at 0.
  fStream = gAV.find_best_stream(F, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (fStream >= 0) {
    AVStream* S = F->streams[fStream];
    // The average rate comes first; the stream's base rate serves when no average is known.
    AVRational Rate = S->avg_frame_rate.num > 0 && S->avg_frame_rate.den > 0 ? S->avg_frame_rate : S->r_frame_rate;
    fFPS = IEMediaFrameRate(Rate.num, Rate.den, S->nb_frames, fHasDuration ? fDuration : 0);
    fWidth = S->codecpar->width;
    fHeight = S->codecpar->height;
  }
  return true;
}

namespace {

// The stream's decoder, bounded by the limits' pixel count.
int OpenDecoder(AVCodecContext* Ctx, const AVCodec* Dec, const AVStream* S, const TIEMediaLimits& L) {
  int R = gAV.parameters_to_context(Ctx, S->codecpar);
  if (R < 0) return R;
  // Set before open2, so that the bound already holds while the decoder opens.
  if (MaxPixels(L) > 0) Ctx->max_pixels = MaxPixels(L);
  return gAV.open2(Ctx, Dec, nullptr);
}

}  // namespace

// Reads on from where the file stands, without seeking, so a second call continues after the
// packets the first one read.
bool TIEMediaFile::DecodeFirstFrame(TIEBitmap& Bitmap, int MaxWidth, int MaxHeight) {
  fError.clear();
  if (!fState->Fmt || fStream < 0) {
    fError = "no video stream";
    return false;
  }
  AVStream* S = fState->Fmt->streams[fStream];
  const AVCodec* Dec = gAV.find_decoder(S->codecpar->codec_id);
  if (!Dec) {
    fError = "no decoder for the video stream";
    return false;
  }
  // The size the stream declares, checked before the decoder allocates
  // anything; the decoder gets the same bound for the size each frame's own
  // header gives.
  const TIEMediaLimits L = Limits();
  fError = fState->Refusal.empty() ? FrameRefusal(L, S->codecpar->width, S->codecpar->height) : fState->Refusal;
  if (!fError.empty()) return false;
  tLastLog.clear();
  AVCodecContext* Ctx = gAV.alloc_context3(Dec);
  AVPacket* Pkt = gAV.packet_alloc();
  AVFrame* Frame = gAV.frame_alloc();
  bool Got = false;
  int R = 0;
  if (!Ctx || !Pkt || !Frame) {
    fError = "out of memory";
  } else if ((R = OpenDecoder(Ctx, Dec, S, L)) < 0) {
    fError = AVError(R);
  } else {
    // Bounded: a stream that yields no picture within this many packets is
    // treated as undecodable rather than read to its end.
    for (int Packets = 0; !Got && Packets < 2000; ++Packets) {
      R = gAV.read_frame(fState->Fmt, Pkt);
      bool Eof = R < 0;
      // Packets of other streams count towards the 2000 as well.
      if (!Eof && Pkt->stream_index != fStream) {
        gAV.packet_unref(Pkt);
        continue;
      }
      // At the end of the file a null packet makes the decoder release pictures it held back; a
      // short file may yield its first picture only here.
      R = gAV.send_packet(Ctx, Eof ? nullptr : Pkt);
      if (!Eof) gAV.packet_unref(Pkt);
      // EAGAIN and EOF are no failures of the data; receive_frame below decides what they mean.
      if (R < 0 && R != AVERROR(EAGAIN) && R != AVERROR_EOF) {
        fError = AVErrorWithLog(R);
        break;
      }
      R = gAV.receive_frame(Ctx, Frame);
      if (R == 0) Got = true;
      else if (R != AVERROR(EAGAIN)) {
        fError = AVErrorWithLog(R);
        break;
      }
      if (Eof && !Got) {
        if (fError.empty()) fError = "the stream holds no picture";
        break;
      }
    }
  }
  bool Ok = false;
  if (Got) {
    int W = Frame->width, H = Frame->height;
    int TW = W, TH = H;
    if (MaxWidth > 0 && MaxHeight > 0 && (W > MaxWidth || H > MaxHeight)) {
      // The smaller ratio keeps the shape: 800 x 400 into 200 x 200 takes min(0.25, 0.5) and gives
      // 200 x 100. Pictures are never enlarged, and a very flat one keeps at least one row.
      double K = std::min((double)MaxWidth / W, (double)MaxHeight / H);
      TW = std::max(1, (int)(W * K));
      TH = std::max(1, (int)(H * K));
    }
    SwsContext* Sws = W > 0 && H > 0 ? gAV.sws_get(W, H, (AVPixelFormat)Frame->format, TW, TH, AV_PIX_FMT_BGR24,
                                                  SWS_BILINEAR, nullptr, nullptr, nullptr)
                                     : nullptr;
    if (!Sws) {
      fError = "the frame cannot be converted";
    } else if (!Bitmap.Allocate(TW, TH, ie24RGB)) {
      fError = "the frame is too large";
    } else {
      // The row step is taken from the bitmap, whatever its row order.
      uint8_t* Dst[4] = {Bitmap.Scanline(0), nullptr, nullptr, nullptr};
      int Stride[4] = {0, 0, 0, 0};
      // The step is negative when rows run upwards in memory. A single row has no neighbour to
      // measure from, so its length serves.
      Stride[0] = TH > 1 ? (int)(Bitmap.Scanline(1) - Bitmap.Scanline(0)) : Bitmap.RowLen();
      gAV.sws_scale_(Sws, Frame->data, Frame->linesize, 0, H, Dst, Stride);
      Ok = true;
      // Fills in what the container did not declare, with the decoded size and not the scaled one.
      if (fWidth <= 0) fWidth = W;
      if (fHeight <= 0) fHeight = H;
    }
    if (Sws) gAV.sws_free(Sws);
  }
  // Failures after the allocations arrive here too, so each object is freed if it was made.
  if (Frame) gAV.frame_free(&Frame);
  if (Pkt) gAV.packet_free(&Pkt);
  if (Ctx) gAV.free_context(&Ctx);
  return Ok;
}

bool IEMediaFirstFrame(const std::string& FileName, int MaxWidth, int MaxHeight, TIEBitmap& Bitmap) {
  if (!gLoaded) return false;
  // Lives for this call only: the file closes on return, and the reason for a failure goes with
  // it.
  TIEMediaFile F;
  return F.LoadFile(FileName) && F.DecodeFirstFrame(Bitmap, MaxWidth, MaxHeight);
}
