// TDerorIrIO: loading. The entry points (LoadFromFile, LoadFromStream,
// buffers, resources, text, desktop thumbnails, parameters-only reads, page
// steps) and the per-format load frame.
//
// One record per readable type says what differs between the formats (the
// codec call, the stream header, the resolution steps, the parameters-only
// read, or the hook of the component that loads the type); one frame runs
// every codec call, and one guard ends every run: it keeps the reason of a
// failure and reports completion exactly once, also when the codec raises.
// The per-format entry points are thin calls into the frame.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>

#include "codecs/ieformatdesc.h"
#include "codecs/raster/iebmpraw.h"
#include "codecs/rewrite/jpegxform_parts.h"
#include "record/iebufstreams.h"
#include "record/ioparams.h"
#include "front/deroririo.h"
#include "front/deroririo_finish.h"
#include "front/iecodecloads.h"
#include "front/iedesktopthumb.h"
#include "front/ieframecodecs.h"
#include "front/iegifcompose.h"
#include "front/ieregistry.h"
#include "front/ieresource.h"
#include "record/iecodecs.h"
#include "record/ieengines.h"
#include "record/ieexif.h"
#include "record/iesettings.h"
#include "platform/rtl/bytereader.h"
#include "sysutils.h"

namespace {

constexpr int32_t kWhite = 0xFFFFFF;

// What sets a record apart from the plain frame.
enum TLoadFlags : uint32_t {
  lfPages = 1u << 0,              // TIFF, GIF: the entries answer the page count (-1 on failure)
  lfTakesFormat = 1u << 1,        // the entries take the file type to decode (system imaging)
  lfNoDefaultDPI = 1u << 2,       // no default resolution after the read
  lfNoAdjustDPI = 1u << 3,        // no AdjustDPI even with AutoAdjustDPI
  lfReaderSetsType = 1u << 4,     // the reader sets FileType (the frame sets FileName only)
  lfFinishOnOpenError = 1u << 5,  // completion is reported also when the file cannot be opened
  lfStreamUnchecked = 1u << 6,    // the stream form does not check the target first
  lfKeepModified = 1u << 7,       // no ResetModified after the read
  lfNameBeforeRead = 1u << 8,     // FileName and FileType are set before the read (external formats)
  lfIndexed = 1u << 9,            // multi-page: the reader reads page ImageIndex and tells ImageCount
};

}  // namespace

// The arguments the dispatch hands to the loads of other components.
struct TDerorIrIO::TLoadRequest {
  int Width = -1, Height = -1;  // scaled-import size (PDF pages, metafiles)
  std::string Password;         // PDF
  bool Append = false;          // layer files
  bool WithAlpha = false;       // metafiles
  int32_t BackgroundFill = kIEColorNone;
  bool MaintainAR = true;

  // The request of LoadFromFile and LoadFromStream: metafiles get the
  // global default background (transparent when it is "no colour").
  static TLoadRequest Dispatch(int Width, int Height) {
    TLoadRequest R;
    R.Width = Width;
    R.Height = Height;
    R.BackgroundFill = IELoadHooks().DefEMFBackgroundColor;
    R.WithAlpha = R.BackgroundFill == kIEColorNone;
    return R;
  }
};

// One run of the frame.
struct TDerorIrIO::TLoadCall {
  TDerorIrIO& IO;
  const TLoadFormat& Format;
  TStream& Source;               // the stream given, or the opened file
  const std::string& FileName;   // empty for the stream form
  bool FileForm;
  int FileFormat;                // system imaging: the type to decode (0: detect); external: the registry type
  TProgressRec& Progress;
  TStream* Stream = nullptr;     // what the codec reads: Source, or a buffered reader over it
  TIEMaskPtr Mask{};             // alpha mask handed back by the reader
  int64_t BlockSize = 0;         // behind a length header: bytes of the format's data
  int64_t DataEnd = -1;          // after a stream header: where the data end
  bool HeaderRead = false;       // a stream header was read
  bool Composed = false;         // GIF: the frame composition reads in place of the codec

  TIEBitmap& Bitmap() { return *IO.GetIEBitmap(); }
  TIOParams& Params() { return IO.Params(); }
};

// The parameters-only read of one format (Preview).
struct TParamsCall {
  TDerorIrIO& IO;
  TStream& Stream;   // buffered
  TIEBitmap& Bitmap; // the target, or a scratch bitmap the size goes to
  TIOParams& Params;
  TProgressRec& Progress;
  bool FromFile;
  int Format;
};

struct TDerorIrIO::TLoadFormat {
  int FileType;
  const char* Name;  // the format in failure reasons
  uint32_t Flags;
  // Whether the codec (or component) is installed.
  bool (*Installed)();
  // Frame formats: the codec call; answers the page or frame count.
  int32_t (*Read)(TLoadCall& Call);
  // The parameters-only read; false when its reader is not installed.
  bool (*ReadParams)(TParamsCall& Call);
  // The 12-byte header of the stream form; false refuses the stream.
  bool (*StreamHeader)(TLoadCall& Call) = nullptr;
  // GIF: whether the frame composition reads in place of steps 5 to 8
  // (alpha removal, read, default resolution, mask).
  bool (*Composes)() = nullptr;
  // Formats of other components: the whole load.
  bool (*Hook)(TDerorIrIO& IO, TStream& Stream, const std::string& FileName, const TLoadRequest& Request) = nullptr;
  // Buffered reader in front of the codec (bytes; 0: none).
  int32_t FileBuffer = 0;
  int32_t StreamBuffer = 0;
  // External formats: the registry entry's read procedure.
  TIEReadImageStream External = nullptr;
  // Formats read through their descriptor (codecs/ieformatdesc.h).
  const TIEFormatDescriptor* Desc = nullptr;
};

namespace {

using TLoadFormat = TDerorIrIO::TLoadFormat;
using TLoadCall = TDerorIrIO::TLoadCall;
using TLoadRequest = TDerorIrIO::TLoadRequest;

// ---- stream headers ----

// The 12-byte header the stream savers write in front of TIFF, PCX and JPEG
// data: a magic text (the first five bytes up to a zero byte; the format's
// descriptor names it, TIEFormatDescriptor::StreamHeader), three bytes of
// padding and the data length (32-bit little endian).
struct TStreamHeader {
  int64_t Start = 0;
  std::string Magic;
  bool Complete = false;  // all 12 bytes are there
  int64_t Length = 0;
};

TStreamHeader ReadStreamHeader(TStream& Stream) {
  TStreamHeader H;
  H.Start = Stream.Position();
  TIEByteReader R = TIEByteReader::FromStream(Stream, 12);
  const size_t MagicBytes = std::min<size_t>(R.Remaining(), 5);
  const uint8_t* Magic = R.Span(MagicBytes);
  for (size_t i = 0; i < MagicBytes && Magic[i] != 0; i++) H.Magic += char(Magic[i]);
  H.Complete = R.Seek(8) && R.Remaining() == 4;
  if (H.Complete) H.Length = int32_t(R.U32LE());
  return H;
}

// The header's length must fit in what follows it.
bool HeaderLengthFits(TLoadCall& C, const TStreamHeader& H) {
  if (!H.Complete) return IEFailF(C.Progress, "%s: the 12-byte stream header is cut short", C.Format.Name);
  const int64_t Follow = C.Source.Size() - (H.Start + 12);
  if (H.Length >= 0 && H.Length <= Follow) return true;
  return IEFailF(C.Progress, "%s: the stream header claims %lld bytes of data, but %lld follow", C.Format.Name,
                 (long long)H.Length, (long long)std::max<int64_t>(Follow, 0));
}

bool TiffStreamHeader(TLoadCall& C) {
  if (C.FileForm || !C.IO.StreamHeaders) return true;
  const char* Magic = FormatDescriptor(ftTIFF)->StreamHeader;
  TStreamHeader H = ReadStreamHeader(C.Source);
  if (!H.Complete || H.Magic != Magic)
    return IEFailF(C.Progress, "TIFF: StreamHeaders is on, but the stream does not begin with a \"%s\" header", Magic);
  if (!HeaderLengthFits(C, H)) return false;
  C.HeaderRead = true;
  C.DataEnd = H.Start + 12 + H.Length;
  return true;
}

// The header of a descriptor's format (PCX): its magic ("PCX2") gives the
// length; the older 4-byte header (the magic's first three letters and one
// more byte) none, the data run to the end of the stream.
bool LengthStreamHeader(TLoadCall& C) {
  C.BlockSize = C.Source.Size();
  if (C.FileForm || !C.IO.StreamHeaders) return true;
  const char* Magic = C.Format.Desc->StreamHeader;
  TStreamHeader H = ReadStreamHeader(C.Source);
  if (H.Magic.compare(0, 3, Magic, 3) != 0 || H.Magic.size() < 3)
    return IEFailF(C.Progress, "%s: StreamHeaders is on, but the stream does not begin with a \"%.3s\" header",
                   C.Format.Name, Magic);
  if (H.Magic == Magic) {
    if (!HeaderLengthFits(C, H)) return false;
    C.HeaderRead = true;
    C.BlockSize = H.Length;
    C.DataEnd = H.Start + 12 + H.Length;
  } else {
    C.Source.SetPosition(H.Start + 4);
  }
  return true;
}

// Probed on every stream: without the "JFIF" magic the stream is plain JPEG
// data from where it stands.
bool JpegStreamHeader(TLoadCall& C) {
  if (C.FileForm) return true;
  TStreamHeader H = ReadStreamHeader(C.Source);
  if (!H.Complete || H.Magic != FormatDescriptor(ftJPEG)->StreamHeader) {
    C.Source.SetPosition(H.Start);
    return true;
  }
  if (!HeaderLengthFits(C, H)) return false;
  C.HeaderRead = true;
  C.DataEnd = H.Start + 12 + H.Length;
  return true;
}

// ---- codec calls of the frame ----

// The codec table's and the front's codec record's types, for naming their
// entries.
using CT = TIECodecTable;
using FC = TIEFrameCodecs;

// The record an entry belongs to: the codec table, or the front's own codec
// record (front/ieframecodecs.h).
template <typename T>
struct TEntryOf;
template <typename Record, typename Fn>
struct TEntryOf<Fn Record::*> {
  using TRecord = Record;
};
template <auto Entry>
auto& RecordOf() {
  if constexpr (std::is_same_v<typename TEntryOf<decltype(Entry)>::TRecord, TIECodecTable>)
    return IECodecs;
  else
    return IEFrameCodecs();
}

template <auto Entry>
bool Has() {
  return RecordOf<Entry>().*Entry != nullptr;
}

int32_t ReadTIFF(TLoadCall& C) {
  int32_t Pages = 0;
  // Behind a stream header the TIFF offsets count from the buffered
  // stream's start; otherwise from where the TIFF data begin.
  IECodecs.ReadTiffStream(&C.Bitmap(), *C.Stream, Pages, C.Params(), C.Progress, false, C.Mask,
                          !C.HeaderRead, false, false, false, false);
  return Pages;
}

// The front's frame composition (iegifcompose.h) reads every GIF load.
bool GifComposes() { return true; }
bool GifInstalled() { return true; }

int32_t ReadGIF(TLoadCall& C) { return IEComposeGifFrame(C.IO, *C.Stream, C.FileName, C.Progress); }

// The bytes of the JPEG at the stream's position up to its first scan: the
// segments that hold a multi-picture index. The position is kept.
std::vector<uint8_t> JpegHeadBytes(TStream& S) {
  const int64_t At = S.Position();
  std::vector<uint8_t> J;
  uint8_t b[4];
  if (S.Read(b, 2) == 2 && b[0] == 0xFF && b[1] == 0xD8) {
    J.assign(b, b + 2);
    constexpr uint8_t kSOS = 0xDA, kEOI = 0xD9;
    while (S.Read(b, 4) == 4 && b[0] == 0xFF && b[1] != kSOS && b[1] != kEOI) {
      const size_t Len = size_t(b[2]) << 8 | b[3], Pos = J.size();
      if (Len < 2) break;
      J.resize(Pos + 2 + Len);
      std::memcpy(&J[Pos], b, 4);
      if (S.Read(&J[Pos + 4], int64_t(Len) - 2) != int64_t(Len) - 2) {
        J.resize(Pos);
        break;
      }
    }
  }
  S.SetPosition(At);
  return J;
}

// The pictures of a multi-picture index whose data begin inside the file
// (of Size bytes, the JPEG at Start): the first, and those after it up to
// the first the file does not reach. A file cut before the pictures its
// index lists leaves a warning that its data end early.
int32_t MpfPicturesInFile(const TMpfIndex& Mpf, int64_t Start, int64_t Size, TProgressRec& Progress) {
  const size_t Listed = std::min<size_t>(Mpf.Entries.size(), INT32_MAX);
  auto at = [&](size_t i) { return Start + int64_t(Mpf.Base) + int64_t(Mpf.Entries[i].Offset); };
  size_t n = 1;
  while (n < Listed && Mpf.Entries[n].Offset != 0 && at(n) < Size) ++n;
  if (n < Listed)
    IEWarnEndF(Progress,
               "JPEG: the multi-picture index lists %zu pictures, the %lld-byte file holds the data of %zu; picture "
               "%zu would lie at offset %lld",
               Listed, (long long)Size, n, n + 1, (long long)at(n));
  return int32_t(n);
}

// A multi-picture file (MPO) holds the pictures its index lists, the first
// being the JPEG itself, as far as their data are in the file: picture
// ImageIndex is read from where the index puts it.
int32_t ReadJPEG(TLoadCall& C) {
  TIOParams& P = C.Params();
  const int Asked = std::max(P.ImageIndex(), 0);
  const int64_t Start = C.Stream->Position();
  TMpfIndex Mpf;
  std::string Why;
  const bool Multi = JpegReadMpfIndex(JpegHeadBytes(*C.Stream), Mpf, Why) && Mpf.Entries.size() > 1;
  const int32_t Count = Multi ? MpfPicturesInFile(Mpf, Start, C.Stream->Size(), C.Progress) : 1;
  if (Asked >= Count) return Count;
  if (Asked > 0) C.Stream->SetPosition(Start + int64_t(Mpf.Base) + int64_t(Mpf.Entries[size_t(Asked)].Offset));
  IECodecs.ReadJpegStream(*C.Stream, C.Bitmap(), P, C.Progress, {.NativeFormat = P.NativePixelFormat});
  P.SetImageCount(Count);
  return Count;
}

// A format read through its descriptor.
int32_t ReadDescribed(TLoadCall& C) {
  TIEFormatRead R{*C.Stream, C.Bitmap(), C.Params(), C.Progress, false, C.BlockSize, C.Mask};
  return C.Format.Desc->Read(R);
}

// The component's background goes to the reader and comes back from the file.
int32_t ReadPNG(TLoadCall& C) {
  TIOParams& P = C.Params();
  P.PNG_Background = TColor2TRGB(C.IO.GetBackground());
  IECodecs.ReadPngStream(*C.Stream, C.Bitmap(), P, C.Progress, false);
  C.IO.SetBackground(TRGB2TColor(P.PNG_Background));
  return 0;
}

// The plain reader form (Stream, Bitmap, IOParams, Progress, Preview).
template <auto Entry>
int32_t ReadPlain(TLoadCall& C) {
  (RecordOf<Entry>().*Entry)(*C.Stream, C.Bitmap(), C.Params(), C.Progress, false);
  return 0;
}

int32_t ReadBMPRAW(TLoadCall& C) {
  ReadBmpRawStream(*C.Stream, C.Bitmap(), C.Params(), C.Progress);
  return 0;
}

int32_t ReadCRW(TLoadCall& C) {
  if (!IEFrameCodecs().LoadJpegFromCrw(C.Bitmap(), *C.Stream))
    IEFail(C.Progress, "camera RAW: the file holds no embedded JPEG that could be read");
  return 0;
}

int32_t ReadExternal(TLoadCall& C) {
  C.Format.External(*C.Stream, C.Bitmap(), C.Params(), C.Progress, false);
  return 0;
}

std::string FormatName(int FileType);

// Why data the component could not read are not the file its name or type
// claims (DDS, HEIF, AVIF, WebP, HD Photo): the signature that format's
// files carry and the bytes found in its place; empty when the signature is
// there (the component's own reason then says what is wrong) or nothing is
// claimed.
std::string ClaimedSignatureReason(TStream& S, int64_t Pos, const std::string& FileName, int Format) {
  struct TSig {
    int64_t At;
    const char* Bytes;
    size_t Len;
  };
  struct TClaim {
    const char* Name;
    const char* Extensions;
    int Type;
    std::vector<TSig> Sigs;
  };
  static const TClaim kClaims[] = {
      {"DDS", "*.dds", ftDDS, {{0, "DDS ", 4}}},
      {"AVIF", "*.avif;*.avifs", 0, {{4, "ftyp", 4}}},
      {"HEIF", "*.heic;*.heif;*.heics;*.heifs;*.avcs", ftHEIF, {{4, "ftyp", 4}}},
      {"WebP", "*.webp", ftWEBP, {{0, "RIFF", 4}, {8, "WEBP", 4}}},
      {"HD Photo", "*.jxr;*.wdp;*.hdp", ftHDP, {{0, "II\xBC", 3}}},
  };
  const std::string Ext = ExtractFileExt(FileName);
  const TClaim* Claim = nullptr;
  for (const TClaim& K : kClaims)
    if (!Ext.empty() ? IsExtensionInList(Ext, K.Extensions) : K.Type != 0 && K.Type == Format) Claim = &K;
  if (Claim == nullptr) return {};
  uint8_t Head[16] = {};
  int64_t Got = 0;
  try {
    S.SetPosition(Pos);
    Got = std::max<int64_t>(0, S.Read(Head, sizeof Head));
    S.SetPosition(Pos);
  } catch (const std::exception&) {
    return {};
  }
  const std::string By = Ext.empty() ? "type" : "extension";
  for (const TSig& G : Claim->Sigs) {
    if (Got >= G.At + int64_t(G.Len) && std::memcmp(Head + G.At, G.Bytes, G.Len) == 0) continue;
    std::string Want, Found;
    for (size_t i = 0; i < G.Len; ++i) {
      const uint8_t B = uint8_t(G.Bytes[i]);
      Want += B >= 0x20 && B < 0x7F ? std::string(1, char(B)) : IEFormat("\\x%02X", B);
      if (G.At + int64_t(i) < Got) Found += IEFormat("%s%02X", Found.empty() ? "" : " ", Head[G.At + i]);
    }
    const char* A = Claim->Name[0] == 'A' ? "an" : "a";
    if (Got < G.At + int64_t(G.Len))
      return IEFormat("%s: the file's %s names %s %s file, but it holds only %lld bytes, too few for the signature "
                      "\"%s\" at byte %lld; damaged or cut",
                      Claim->Name, By.c_str(), A, Claim->Name, (long long)Got, Want.c_str(), (long long)G.At);
    return IEFormat("%s: the file's %s names %s %s file, but bytes %lld-%lld are %s, not its signature \"%s\"; "
                    "damaged or not %s %s file",
                    Claim->Name, By.c_str(), A, Claim->Name, (long long)G.At, (long long)(G.At + G.Len - 1),
                    Found.c_str(), Want.c_str(), A, Claim->Name);
  }
  return {};
}

// The system imaging component: the metadata of TIFF and JPEG come from our
// own readers first, the pixels from the component; the image is turned
// upright by its orientation code.
int32_t ReadWIC(TLoadCall& C) {
  TDerorIrIO& IO = C.IO;
  TIOParams& P = C.Params();
  TStream& S = *C.Stream;
  const int Format = C.FileFormat != 0 ? C.FileFormat : DetectStreamFormat(S);
  const bool JpegBySystem = IEGetGlobalSettings().ActiveJPEGEngine() == ieenWIC;
  if (Format == ftTIFF || (Format == ftJPEG && !JpegBySystem)) {
    const int64_t Pos = S.Position();
    IO.ReadParamsOnly("", &S, Format, false);
    S.SetPosition(Pos);
    // The metadata read is an extra: the image read decides the outcome.
    IO.SetAborting(false);
  }
  const int64_t Start = S.Position();
  IECodecs.ReadWicStream(S, 0, &C.Bitmap(), P, C.Progress, false);
  // A component that failed said why: the load fails with that reason, as
  // every reader's does (raising here ended the windows on a damaged file);
  // data without the signature of the format the file claims say that.
  if (C.Progress.IsAborting()) {
    if (std::string Why = ClaimedSignatureReason(S, Start, C.FileName, C.FileFormat); !Why.empty())
      C.Progress.Reason = Why;
    return 0;
  }
  if (C.Bitmap().IsEmpty())
    throw EIEException(std::string("WIC Loading Error: the imaging component gave no image of the ") +
                       FormatName(Format) + " data and no reason");
  // WebP and HD Photo carry EXIF orientation like JPEG and take the JPEG
  // flag; HEIF pixels come upright from the component (orientation 1).
  if (((P.FileType == ftJPEG || P.FileType == ftWEBP || P.FileType == ftHDP) && P.JPEG_EnableAdjustOrientation) ||
      (P.FileType == ftTIFF && P.TIFF_EnableAdjustOrientation)) {
    ApplyExifOrientation(C.Bitmap(), P.EXIF_Orientation());
    P.SetEXIF_Orientation(1);
  }
  return 0;
}

// ---- loads of other components ----

bool HookPDF(TDerorIrIO& IO, TStream& S, const std::string& FileName, const TLoadRequest& R) {
  return LoadPdfIntoComponent(IO, S, FileName, R.Width, R.Height, R.Password);
}
bool HookPSD(TDerorIrIO& IO, TStream& S, const std::string& FileName, const TLoadRequest&) {
  return LoadPsdIntoComponent(IO, S, FileName);
}
bool HookIEN(TDerorIrIO& IO, TStream& S, const std::string& FileName, const TLoadRequest& R) {
  return IELayersLoad(IO, S, FileName, R.Append);
}
template <int Type>
bool HookVector(TDerorIrIO& IO, TStream& S, const std::string& FileName, const TLoadRequest&) {
  return IELoadHooks().LoadVector(IO, S, FileName, Type);
}
bool HookMetafile(TDerorIrIO& IO, TStream& S, const std::string& FileName, const TLoadRequest& R) {
  return IEMetafileImportHook(IO, S, FileName, R.Width, R.Height, R.WithAlpha, R.BackgroundFill, R.MaintainAR);
}

template <auto Hook>
bool HookInstalled() {
  return IELoadHooks().*Hook != nullptr;
}
// The loads the front does itself (PDF, layer files, metafiles) are always
// there; the PSD row is there while the front's codec record has the PSD
// reader that psdload.cpp reads with.
bool FrontLoads() { return true; }

// ---- parameters-only reads ----

// Calls the codec entry when it is installed; answers whether it is.
template <auto Entry, typename... A>
bool CallCodec(A&&... Args) {
  auto Fn = RecordOf<Entry>().*Entry;
  if (Fn == nullptr) return false;
  Fn(std::forward<A>(Args)...);
  return true;
}

bool ParamsTIFF(TParamsCall& C) {
  int32_t Pages = 0;
  TIEMaskPtr Mask;
  return CallCodec<&CT::ReadTiffStream>(&C.Bitmap, C.Stream, Pages, C.Params, C.Progress, true, Mask, true, true,
                                        false, false, false);
}
bool ParamsGIF(TParamsCall& C) {
  int32_t Frames = 0;
  TIEMaskPtr Mask;
  return CallCodec<&FC::ReadGifStream>(C.Stream, C.Bitmap, Frames, C.Params, C.Progress, true, Mask, true);
}
bool ParamsJPEG(TParamsCall& C) {
  return CallCodec<&CT::ReadJpegStream>(C.Stream, C.Bitmap, C.Params, C.Progress,
                                        TJpegReadOptions{.Preview = true, .NativeFormat = C.Params.NativePixelFormat});
}
// A format read through its descriptor: the whole stream is its data.
bool ParamsDescribed(TParamsCall& C) {
  const TIEFormatDescriptor* D = FormatDescriptor(C.Format);
  if (!D->HasReader()) return false;
  TIEMaskPtr Mask;
  TIEFormatRead R{C.Stream, C.Bitmap, C.Params, C.Progress, true, C.Stream.Size(), Mask};
  D->Read(R);
  return true;
}
template <auto Entry>
bool ParamsPlain(TParamsCall& C) {
  return CallCodec<Entry>(C.Stream, C.Bitmap, C.Params, C.Progress, true);
}
bool ParamsPSD(TParamsCall& C) {
  return CallCodec<&FC::ReadPsdStream>(C.Stream, nullptr, C.Params, C.Progress, false, nullptr);
}
// From a file into the target with Preview; from a stream no image, only
// metadata and the frame count.
bool ParamsWIC(TParamsCall& C) {
  if (C.FromFile)
    return CallCodec<&CT::ReadWicStream>(C.Stream, 0, &C.Bitmap, C.Params, C.Progress, true);
  return CallCodec<&CT::ReadWicStream>(C.Stream, 0, nullptr, C.Params, C.Progress, false);
}
// Only when the PDF engine can be loaded; a missing engine raises nothing here.
bool ParamsPDF(TParamsCall& C) {
  const bool Engine = IECodecs.IsPdfiumAvailable != nullptr && IECodecs.IsPdfiumAvailable(false, true);
  if (!Engine) return false;
  IEPdfReadParams(C.IO, C.Stream, C.Progress);
  return true;
}
bool ParamsMetafile(TParamsCall& C) {
  IEMetafileReadParamsHook(C.IO, C.Stream, C.Format, C.Progress);
  return true;
}
bool ParamsIEN(TParamsCall& C) {
  IELayersReadParams(C.IO, C.Stream, C.Progress);
  return true;
}

// ---- the records ----

constexpr TLoadFormat WicFormat(int FileType, const char* Name) {
  return {.FileType = FileType,
          .Name = Name,
          .Flags = lfTakesFormat | lfReaderSetsType | lfStreamUnchecked | lfIndexed,
          .Installed = Has<&CT::ReadWicStream>,
          .Read = ReadWIC,
          .ReadParams = ParamsWIC};
}

constexpr TLoadFormat HookedFormat(int FileType, const char* Name, bool (*Installed)(),
                                   bool (*Hook)(TDerorIrIO&, TStream&, const std::string&, const TLoadRequest&),
                                   bool (*ReadParams)(TParamsCall&)) {
  return {.FileType = FileType, .Name = Name, .Flags = 0, .Installed = Installed, .Read = nullptr,
          .ReadParams = ReadParams, .Hook = Hook};
}

// The formats the front reads itself (the page counts of TIFF and GIF, the
// multi-picture JPEG, the view's background for PNG, JPEG 2000's completion
// report also when the file cannot be opened, raw bitmaps without a
// parameters-only read, the system imaging component and the loads of other
// components); the others are read through their descriptors
// (DescribedFormats).
const TLoadFormat kLoadFormats[] = {
    {.FileType = ftTIFF, .Name = "TIFF", .Flags = lfPages | lfIndexed, .Installed = Has<&CT::ReadTiffStream>,
     .Read = ReadTIFF, .ReadParams = ParamsTIFF, .StreamHeader = TiffStreamHeader, .FileBuffer = 65536,
     .StreamBuffer = 8192},
    {.FileType = ftGIF, .Name = "GIF", .Flags = lfPages | lfIndexed, .Installed = GifInstalled, .Read = ReadGIF,
     .ReadParams = ParamsGIF, .Composes = GifComposes},
    {.FileType = ftJPEG, .Name = "JPEG", .Flags = lfIndexed, .Installed = Has<&CT::ReadJpegStream>, .Read = ReadJPEG,
     .ReadParams = ParamsJPEG, .StreamHeader = JpegStreamHeader, .FileBuffer = 65536},
    {.FileType = ftPNG, .Name = "PNG", .Flags = 0, .Installed = Has<&CT::ReadPngStream>, .Read = ReadPNG,
     .ReadParams = ParamsPlain<&CT::ReadPngStream>, .FileBuffer = 65536},
    {.FileType = ftJP2, .Name = "JPEG 2000", .Flags = lfFinishOnOpenError, .Installed = Has<&CT::ReadJ2000Stream>,
     .Read = ReadPlain<&CT::ReadJ2000Stream>, .ReadParams = ParamsPlain<&CT::ReadJ2000Stream>},
    {.FileType = ftJ2K, .Name = "JPEG 2000 code stream", .Flags = lfFinishOnOpenError,
     .Installed = Has<&CT::ReadJ2000Stream>, .Read = ReadPlain<&CT::ReadJ2000Stream>,
     .ReadParams = ParamsPlain<&CT::ReadJ2000Stream>},
    {.FileType = ftBMPRAW, .Name = "raw bitmap", .Flags = lfNoDefaultDPI | lfNoAdjustDPI,
     .Installed = IEAlways, .Read = ReadBMPRAW, .ReadParams = nullptr},
    WicFormat(ftHDP, "HD Photo"),
    WicFormat(ftDDS, "DDS"),
    WicFormat(ftHEIF, "HEIF"),
    WicFormat(ftWEBP, "WebP"),
    WicFormat(ftWIC, "system imaging"),
    HookedFormat(ftPDF, "PDF", FrontLoads, HookPDF, ParamsPDF),
    HookedFormat(ftPDFPluginRead, "PDF", FrontLoads, HookPDF, nullptr),
    HookedFormat(ftPDFPlugin, "PDF", FrontLoads, HookPDF, nullptr),
    HookedFormat(ftPSD, "PSD", Has<&FC::ReadPsdStream>, HookPSD, ParamsPSD),
    HookedFormat(ftLayers, "layers", FrontLoads, HookIEN, ParamsIEN),
    HookedFormat(ftIEV, "vector objects", HookInstalled<&TIELoadHooks::LoadVector>, HookVector<ftIEV>, nullptr),
    HookedFormat(ftALL, "vector advanced", HookInstalled<&TIELoadHooks::LoadVector>, HookVector<ftALL>, nullptr),
    HookedFormat(ftWMF, "WMF", FrontLoads, HookMetafile, ParamsMetafile),
    HookedFormat(ftEMF, "EMF", FrontLoads, HookMetafile, ParamsMetafile),
};

// The embedded JPEG of a camera file (LoadJpegFromFileCRW only): no
// resolution steps, no ResetModified.
const TLoadFormat kCrwFormat = {.FileType = ftRAW,
                                .Name = "camera RAW",
                                .Flags = lfNoDefaultDPI | lfNoAdjustDPI | lfKeepModified,
                                .Installed = Has<&FC::LoadJpegFromCrw>,
                                .Read = ReadCRW,
                                .ReadParams = nullptr};

// Formats of the registry that are not built in: the entry's read procedure,
// with FileName and FileType set before the read.
const TLoadFormat kExternalFormat = {.FileType = 0,
                                     .Name = "",
                                     .Flags = lfNameBeforeRead,
                                     .Installed = nullptr,
                                     .Read = ReadExternal,
                                     .ReadParams = nullptr};

// The rows of the formats a descriptor reads (TIEFormatDescriptor::Read).
const std::vector<TLoadFormat>& DescribedFormats() {
  static const std::vector<TLoadFormat> Rows = [] {
    std::vector<TLoadFormat> R;
    for (const TIEFormatDescriptor* D : IEFormatDescriptors()) {
      if (D->Read == nullptr) continue;
      const uint32_t Flags = (D->MultiPage ? uint32_t(lfIndexed) : 0u) |      //
                             (D->NoDefaultDPI ? uint32_t(lfNoDefaultDPI) : 0u) |  //
                             (D->NoAdjustDPI ? uint32_t(lfNoAdjustDPI) : 0u);
      R.push_back({.FileType = D->FileType,
                   .Name = D->Name,
                   .Flags = Flags,
                   .Installed = D->HasReader,
                   .Read = ReadDescribed,
                   .ReadParams = ParamsDescribed,
                   .StreamHeader = D->StreamHeader != nullptr ? LengthStreamHeader : nullptr,
                   .FileBuffer = D->FileBuffer,
                   .Desc = D});
    }
    return R;
  }();
  return Rows;
}

const TLoadFormat* LoadFormatOf(int FileType) {
  for (const TLoadFormat& F : kLoadFormats)
    if (F.FileType == FileType) return &F;
  for (const TLoadFormat& F : DescribedFormats())
    if (F.FileType == FileType) return &F;
  return nullptr;
}

// The record of a type the entries name by constant: every such type has
// one, so a missing record is a fault of the tables, said as such.
const TLoadFormat& Record(int FileType) {
  const TLoadFormat* F = LoadFormatOf(FileType);
  if (F == nullptr) throw EIEException("the load table has no row for file type " + std::to_string(FileType));
  return *F;
}

// The record of the system imaging load that decodes FileFormat.
const TLoadFormat& WicRecord(int FileFormat) {
  const TLoadFormat* F = LoadFormatOf(FileFormat);
  return F != nullptr && F->Read == ReadWIC ? *F : Record(ftWIC);
}

// A format's name in reasons: its record's, else the registry's.
std::string FormatName(int FileType) {
  if (const TLoadFormat* F = LoadFormatOf(FileType)) return F->Name;
  if (TIEFileFormatInfo* Info = GetFormatInfo(FileType)) return Info->FullName;
  return "file type " + std::to_string(FileType);
}

// The results of the entries: the Boolean forms are true also when handed
// off; the page forms answer -1 then.
bool Loaded(int Result) { return Result != -1; }
int Pages(int Result) { return Result < 0 ? -1 : Result; }

}  // namespace

// ---------------------------------------------------------------------------
// The frame

int TDerorIrIO::LoadStreamEntry(TStream& Stream, const TLoadFormat& F, int FileFormat) {
  if (!(F.Flags & lfStreamUnchecked)) CheckBitmap();
  if (NeedsHandOff()) {
    const TIEIOMethodTypes Kind = (F.Flags & lfPages)         ? ieLoadSaveStreamRetInt
                                  : (F.Flags & lfTakesFormat) ? ieLoadSaveStreamFTRetBool
                                                              : ieLoadSaveStreamRetBool;
    StartIOThread(Kind, [this, &Stream, &F, FileFormat] { LoadStreamEntry(Stream, F, FileFormat); });
    return kLoadHandedOff;
  }
  return RunLoadFrame(&Stream, "", F, FileFormat);
}

int TDerorIrIO::LoadFileEntry(const std::string& FileName, const TLoadFormat& F, int FileFormat) {
  CheckBitmap();
  if (NeedsHandOff()) {
    const TIEIOMethodTypes Kind = (F.Flags & lfPages)         ? ieLoadSaveFileRetInt
                                  : (F.Flags & lfTakesFormat) ? ieLoadSaveFileFTRetBool
                                                              : ieLoadSaveFileRetBool;
    // The caller has no outcome to retry on: the worker tries the type the
    // content names after its own failure, so whoever waits for the worker
    // waits for the load that counts.
    const int RetryType = fRetryByContentType;
    StartIOThread(Kind, [this, FileName, &F, FileFormat, RetryType] {
      if (!Loaded(LoadFileEntry(FileName, F, FileFormat)) && RetryType != 0) RetryByContent(FileName, RetryType);
    });
    return kLoadHandedOff;
  }
  return RunLoadFrame(nullptr, FileName, F, FileFormat);
}

namespace {

// Opens FileName for a load (read, deny write). A file that is not there
// leaves "file not found: NAME" as the reason; the open error passes on.
std::unique_ptr<TFileStream> OpenToLoad(const std::string& FileName, TDerorIrIO::TFinishGuard& Done) {
  try {
    return std::make_unique<TFileStream>(FileName, fmOpenRead | fmShareDenyWrite);
  } catch (const EFOpenError&) {
    if (!FileExists(FileName)) Done.Fail("file not found: " + FileName, false);
    throw;
  }
}

// A page past the file's last fails the load, naming the page asked and the
// count: readers show their last page then (GIF, DCX, DICOM) or nothing
// (TIFF), which a user took for the page asked or for an empty file.
void RefusePageOutside(TLoadCall& C, int Asked, int Count) {
  TIOParams& P = C.Params();
  if (Asked < 0 || Count <= 0 || Asked < Count) return;
  P.SetImageIndex(Asked);  // a reader that showed its last page stored that index
  C.Progress.Reason.clear();  // the page is the cause, whatever the reader made of it
  IEFailF(C.Progress, "%s: page %d (index %d) was asked, but the file holds %d page%s", C.Format.Name, Asked + 1,
          Asked, Count, Count == 1 ? "" : "s");
}

// Steps 5 to 8 around the codec call: the buffered reader in front of the
// codec, the codec (or the reason why there is none), and the position after
// the data of a stream header.
int32_t ReadThrough(TLoadCall& C) {
  const TLoadFormat& F = C.Format;
  int32_t Count = 0;
  {
    const int32_t Size = C.FileForm ? F.FileBuffer : F.StreamBuffer;
    std::unique_ptr<TIEBufferedReadStream> Buffered;
    if (Size > 0)
      Buffered = std::make_unique<TIEBufferedReadStream>(C.Source, Size, IEGetGlobalSettings().UseRelativeStreams);
    C.Stream = Buffered ? Buffered.get() : &C.Source;
    if (F.Installed != nullptr && !F.Installed())
      IEFailF(C.Progress, "%s: no reader is available", F.Name);
    else
      Count = F.Read(C);
    C.Stream = nullptr;
  }
  if (C.DataEnd >= 0) C.Source.SetPosition(C.DataEnd);
  return Count;
}

}  // namespace

int TDerorIrIO::RunLoadFrame(TStream* Stream, const std::string& FileName, const TLoadFormat& F, int FileFormat) {
  TProgressRec Progress = MakeProgressRec();
  const bool FileForm = Stream == nullptr;
  TFinishGuard Done(*this, Progress, F.Name, TFinishGuard::fkLoad, !FileForm || (F.Flags & lfFinishOnOpenError));
  return Done.Run([&] {
    std::unique_ptr<TFileStream> File;
    if (FileForm) {
      // Aborting stays set when the file cannot be opened.
      fAborting = true;
      File = OpenToLoad(FileName, Done);
      Done.SetReport(true);
      Stream = File.get();
    }
    TLoadCall Call{*this, F, *Stream, FileName, FileForm, FileFormat, Progress};
    return LoadFrameBody(Call);
  });
}

int TDerorIrIO::LoadFrameBody(TLoadCall& C) {
  const TLoadFormat& F = C.Format;
  fAborting = false;
  if (!PrepareBitmap()) {
    IEFailF(C.Progress, "%s: the target holds no image to load into", F.Name);
    return -1;
  }
  SetProgressTask(ietLoading);
  if (F.StreamHeader != nullptr && !F.StreamHeader(C)) return -1;
  TIOParams& P = Params();
  P.ResetInfo();
  if (F.Flags & lfNameBeforeRead) {
    P.FileName = C.FileName;
    P.FileType = F.FileType;
  }
  C.Composed = F.Composes != nullptr && F.Composes();
  if (!C.Composed) fIEBitmap->RemoveAlphaChannel(false, kWhite);
  const int Asked = P.ImageIndex();
  // A count after the read is then this file's, not the last one's.
  if (F.Flags & lfIndexed) P.SetImageCount(0);
  const int32_t Count = ReadThrough(C);
  if (F.Flags & lfIndexed) RefusePageOutside(C, Asked, std::max(Count, P.ImageCount()));
  if (!C.Composed) {
    if (!(F.Flags & lfNoDefaultDPI)) ApplyDefaultDPI();
    if (C.Mask) {
      fIEBitmap->CopyFromTIEMask(*C.Mask);
      C.Mask.reset();
    }
  }
  if (AutoAdjustDPI && !(F.Flags & lfNoAdjustDPI)) AdjustDPI();
  // Written after the read, also when it failed.
  P.FileName = C.FileName;
  // Only the files whose rows a Save proves are noted (no system call for
  // the others' loads).
  const bool Provable = F.FileType == ftJPEG || F.FileType == ftTIFF || F.FileType == ftRAW;
  NoteLoadedSource(C.FileForm && !fAborting && Provable ? C.FileName : std::string());
  if (!(F.Flags & lfReaderSetsType)) P.FileType = F.FileType;
  Update();
  if (!(F.Flags & lfKeepModified)) ResetModified(false);
  return fAborting ? -1 : Count;
}

// ---------------------------------------------------------------------------
// Per-format entry points

int TDerorIrIO::LoadFromStreamTIFF(TStream& Stream) { return Pages(LoadStreamEntry(Stream, Record(ftTIFF), 0)); }
int TDerorIrIO::LoadFromFileTIFF(const std::string& FileName) { return Pages(LoadFileEntry(FileName, Record(ftTIFF), 0)); }
int TDerorIrIO::LoadFromStreamGIF(TStream& Stream) { return Pages(LoadStreamEntry(Stream, Record(ftGIF), 0)); }
int TDerorIrIO::LoadFromFileGIF(const std::string& FileName) { return Pages(LoadFileEntry(FileName, Record(ftGIF), 0)); }
bool TDerorIrIO::LoadFromStreamJpeg(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftJPEG), 0)); }
bool TDerorIrIO::LoadFromFileJpeg(const std::string& FileName) { return Loaded(LoadFileEntry(FileName, Record(ftJPEG), 0)); }
bool TDerorIrIO::LoadFromStreamPCX(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftPCX), 0)); }
bool TDerorIrIO::LoadFromFilePCX(const std::string& FileName) { return Loaded(LoadFileEntry(FileName, Record(ftPCX), 0)); }
bool TDerorIrIO::LoadFromStreamBMP(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftBMP), 0)); }
bool TDerorIrIO::LoadFromFileBMP(const std::string& FileName) { return Loaded(LoadFileEntry(FileName, Record(ftBMP), 0)); }
bool TDerorIrIO::LoadFromStreamICO(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftICO), 0)); }
bool TDerorIrIO::LoadFromFileICO(const std::string& FileName) { return Loaded(LoadFileEntry(FileName, Record(ftICO), 0)); }
bool TDerorIrIO::LoadFromStreamCUR(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftCUR), 0)); }
bool TDerorIrIO::LoadFromFileCUR(const std::string& FileName) { return Loaded(LoadFileEntry(FileName, Record(ftCUR), 0)); }
bool TDerorIrIO::LoadFromStreamPNG(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftPNG), 0)); }
bool TDerorIrIO::LoadFromFilePNG(const std::string& FileName) { return Loaded(LoadFileEntry(FileName, Record(ftPNG), 0)); }
bool TDerorIrIO::LoadFromStreamTGA(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftTGA), 0)); }
bool TDerorIrIO::LoadFromFileTGA(const std::string& FileName) { return Loaded(LoadFileEntry(FileName, Record(ftTGA), 0)); }
bool TDerorIrIO::LoadFromStreamPXM(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftPXM), 0)); }
bool TDerorIrIO::LoadFromFilePXM(const std::string& FileName) { return Loaded(LoadFileEntry(FileName, Record(ftPXM), 0)); }
bool TDerorIrIO::LoadFromStreamJP2(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftJP2), 0)); }
bool TDerorIrIO::LoadFromFileJP2(const std::string& FileName) { return Loaded(LoadFileEntry(FileName, Record(ftJP2), 0)); }
bool TDerorIrIO::LoadFromStreamJ2K(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftJ2K), 0)); }
bool TDerorIrIO::LoadFromFileJ2K(const std::string& FileName) { return Loaded(LoadFileEntry(FileName, Record(ftJ2K), 0)); }
bool TDerorIrIO::LoadFromStreamWBMP(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftWBMP), 0)); }
bool TDerorIrIO::LoadFromFileWBMP(const std::string& FileName) { return Loaded(LoadFileEntry(FileName, Record(ftWBMP), 0)); }
bool TDerorIrIO::LoadFromStreamDCX(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftDCX), 0)); }
bool TDerorIrIO::LoadFromFileDCX(const std::string& FileName) { return Loaded(LoadFileEntry(FileName, Record(ftDCX), 0)); }
bool TDerorIrIO::LoadFromStreamRAW(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftRAW), 0)); }
bool TDerorIrIO::LoadFromFileRAW(const std::string& FileName) { return Loaded(LoadFileEntry(FileName, Record(ftRAW), 0)); }
bool TDerorIrIO::LoadFromStreamBMPRAW(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftBMPRAW), 0)); }
bool TDerorIrIO::LoadFromFileBMPRAW(const std::string& FileName) {
  return Loaded(LoadFileEntry(FileName, Record(ftBMPRAW), 0));
}
bool TDerorIrIO::LoadFromStreamDICOM(TStream& Stream) { return Loaded(LoadStreamEntry(Stream, Record(ftDICOM), 0)); }
bool TDerorIrIO::LoadFromFileDICOM(const std::string& FileName) {
  return Loaded(LoadFileEntry(FileName, Record(ftDICOM), 0));
}
bool TDerorIrIO::LoadFromStreamWIC(TStream& Stream, int FileFormat) {
  return Loaded(LoadStreamEntry(Stream, WicRecord(FileFormat), FileFormat));
}
bool TDerorIrIO::LoadFromFileWIC(const std::string& FileName, int FileFormat) {
  return Loaded(LoadFileEntry(FileName, WicRecord(FileFormat), FileFormat));
}
bool TDerorIrIO::LoadFromStreamHDP(TStream& Stream) { return LoadFromStreamWIC(Stream, ftHDP); }
bool TDerorIrIO::LoadFromFileHDP(const std::string& FileName) { return LoadFromFileWIC(FileName, ftHDP); }

// No target check, no hand-off; an empty name returns false with nothing else.
bool TDerorIrIO::LoadJpegFromFileCRW(const std::string& FileName) {
  if (FileName.empty()) return false;
  return Loaded(RunLoadFrame(nullptr, FileName, kCrwFormat, 0));
}

// ---------------------------------------------------------------------------
// Loads of other components (document pages, layers, vectors, metafiles).
// They never hand off; the component reports its own completion.

bool TDerorIrIO::LoadHooked(const TLoadFormat& F, TStream* Stream, const std::string& FileName,
                            const TLoadRequest& Request) {
  if (!F.Installed()) return FailEarly(std::string(F.Name) + ": no reader is available", true);
  return RunOtherComponent(F.Name, [&] {
    if (Stream != nullptr) return F.Hook(*this, *Stream, FileName, Request);
    fAborting = true;
    if (!FileExists(FileName)) SetLastResult("file not found: " + FileName, {});
    TFileStream File(FileName, fmOpenRead | fmShareDenyWrite);
    return F.Hook(*this, File, FileName, Request);
  });
}

namespace {
TLoadRequest PdfRequest(int Width, int Height, const std::string& Password) {
  TLoadRequest R;
  R.Width = Width;
  R.Height = Height;
  R.Password = Password;
  return R;
}
TLoadRequest LayerRequest(bool Append) {
  TLoadRequest R;
  R.Append = Append;
  return R;
}
TLoadRequest MetafileRequest(int Width, int Height, bool WithAlpha, int32_t BackgroundFill, bool MaintainAR) {
  TLoadRequest R;
  R.Width = Width;
  R.Height = Height;
  R.WithAlpha = WithAlpha;
  R.BackgroundFill = BackgroundFill;
  R.MaintainAR = MaintainAR;
  return R;
}
}  // namespace

bool TDerorIrIO::LoadFromStreamPDF(TStream& Stream, int Width, int Height, const std::string& Password) {
  return LoadHooked(Record(ftPDF), &Stream, "", PdfRequest(Width, Height, Password));
}

bool TDerorIrIO::LoadFromFilePDF(const std::string& FileName, int Width, int Height, const std::string& Password) {
  return LoadHooked(Record(ftPDF), nullptr, FileName, PdfRequest(Width, Height, Password));
}

bool TDerorIrIO::LoadFromStreamPSD(TStream& Stream) { return LoadHooked(Record(ftPSD), &Stream, "", TLoadRequest()); }

bool TDerorIrIO::LoadFromFilePSD(const std::string& FileName) {
  return LoadHooked(Record(ftPSD), nullptr, FileName, TLoadRequest());
}

bool TDerorIrIO::LoadFromStreamIEN(TStream& Stream, bool Append) {
  return LoadHooked(Record(ftLayers), &Stream, "", LayerRequest(Append));
}

bool TDerorIrIO::LoadFromFileIEN(const std::string& FileName, bool Append) {
  return LoadHooked(Record(ftLayers), nullptr, FileName, LayerRequest(Append));
}

bool TDerorIrIO::ImportMetafile(const std::string& FileName, int Width, int Height, bool WithAlpha,
                                int32_t BackgroundFill, bool MaintainAR) {
  return LoadHooked(Record(ftWMF), nullptr, FileName,
                    MetafileRequest(Width, Height, WithAlpha, BackgroundFill, MaintainAR));
}

bool TDerorIrIO::ImportMetafile(TStream& Stream, int Width, int Height, bool WithAlpha, int32_t BackgroundFill,
                                bool MaintainAR) {
  return LoadHooked(Record(ftWMF), &Stream, "", MetafileRequest(Width, Height, WithAlpha, BackgroundFill, MaintainAR));
}

bool TDerorIrIO::LoadFromURL(const std::string& URL) {
  auto H = IELoadHooks().LoadFromURL;
  if (H == nullptr) return FailEarly("URL loading is not available (" + URL + ")", true);
  return RunOtherComponent(URL, [&] { return H(*this, URL); });
}

std::string TDerorIrIO::ProxyAddress() const { return IEGetGlobalSettings().ProxyAddress(); }
void TDerorIrIO::SetProxyAddress(const std::string& Value) { IEGetGlobalSettings().SetProxyAddress(Value); }
std::string TDerorIrIO::ProxyUser() const { return IEGetGlobalSettings().ProxyUser(); }
void TDerorIrIO::SetProxyUser(const std::string& Value) { IEGetGlobalSettings().SetProxyUser(Value); }
std::string TDerorIrIO::ProxyPassword() const { return IEGetGlobalSettings().ProxyPassword(); }
void TDerorIrIO::SetProxyPassword(const std::string& Value) { IEGetGlobalSettings().SetProxyPassword(Value); }

// ---------------------------------------------------------------------------
// LoadFromFile and LoadFromStream: the type decides the record.

bool TDerorIrIO::LoadRegistered(const TLoadFormat& F, TStream* Stream, const std::string& FileName,
                                const TLoadRequest& Request) {
  if (F.Hook != nullptr) return LoadHooked(F, Stream, FileName, Request);
  const int FileFormat = (F.Flags & lfTakesFormat) ? F.FileType : 0;
  // The page forms answer the outcome by the abort flag, also when the load
  // went to a worker: then the outcome of the load before it, read before
  // the hand-off (the worker may already have reset the flag).
  const bool Before = !Aborting();
  const int Result = Stream != nullptr ? LoadStreamEntry(*Stream, F, FileFormat) : LoadFileEntry(FileName, F, FileFormat);
  if (!(F.Flags & lfPages)) return Loaded(Result);
  return Result == kLoadHandedOff ? Before : !Aborting();
}

bool TDerorIrIO::LoadExternal(const TIEFileFormatInfo& Info, TStream* Stream, const std::string& FileName) {
  TLoadFormat F = kExternalFormat;
  F.FileType = Info.FileType;
  F.Name = Info.FullName.c_str();
  F.External = Info.ReadFunction;
  return Loaded(RunLoadFrame(Stream, FileName, F, 0));
}

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsURL(const std::string& Name) {
  for (const char* Scheme : {"http://", "https://", "ftp://"})
    if (Name.size() >= std::strlen(Scheme) && SameText(Name.substr(0, std::strlen(Scheme)), Scheme)) return true;
  return false;
}

bool ExtensionInList(const std::string& FileName, const char* List) {
  std::string E = LowerCase(ExtractFileExt(FileName));
  if (E.size() < 2) return false;
  return (LowerCase(List) + ";").find(E + ";") != std::string::npos;
}

// Restores AsyncMode when a load ends, also through an exception.
class TAsyncModeGuard {
public:
  explicit TAsyncModeGuard(TDerorIrIO& IO) : fIO(IO), fSaved(IO.AsyncMode()) {}
  ~TAsyncModeGuard() { fIO.SetAsyncMode(fSaved); }

private:
  TDerorIrIO& fIO;
  bool fSaved;
};

// "PDF: " and the PDF engine's reason for a file that begins as a PDF while
// the engine cannot be loaded (detection places a PDF only while it can);
// "" otherwise.
std::string PdfWithoutEngine(const std::string& FileName) {
  char Head[5] = {};
  try {
    TFileStream S(FileName, fmOpenRead | fmShareDenyNone);
    if (S.Read(Head, sizeof Head) != sizeof Head) return {};
  } catch (const std::exception&) {
    return {};
  }
  if (std::memcmp(Head, "%PDF-", sizeof Head) != 0) return {};
  if (IECodecs.IsPdfiumAvailable == nullptr) return "PDF: the PDF engine is not part of this program";
  try {
    IECodecs.IsPdfiumAvailable(true, true);
  } catch (const std::exception& E) {
    return std::string("PDF: ") + E.what();
  }
  return {};
}

// The format whose signature the file begins with, for the formats whose
// signature sends such a file to their reader (the signature table,
// front/ieregistry.h); 0 for any other content.
int SignatureFormat(const std::string& FileName) {
  uint8_t H[132] = {};
  int64_t Got = 0;
  try {
    TFileStream S(FileName, fmOpenRead | fmShareDenyNone);
    Got = S.Read(H, sizeof H);
  } catch (const std::exception&) {
    return 0;
  }
  return IESignatureFormat(H, Got);
}

// Why a named file has no type.
std::string NoTypeReason(const std::string& FileName) {
  if (!FileExists(FileName)) return "file not found: " + FileName;
  const std::string Pdf = PdfWithoutEngine(FileName);
  return Pdf.empty() ? "format not recognised" : Pdf;
}

}  // namespace

bool TDerorIrIO::LoadFromFile(const std::string& FileName, int FileFormat) {
  if (fIEBitmap == nullptr && fDerorIrView == nullptr) return false;
  TIOParams& P0 = Params();
  int ScaledW = -1, ScaledH = -1;
  if (P0.AutoScaleImport) {
    if (P0.LoadToWidth > 0) ScaledW = P0.LoadToWidth;
    if (P0.LoadToHeight > 0) ScaledH = P0.LoadToHeight;
  }
  if (FileName.empty()) return FailEarly("no file name given", true);
  if (IsURL(FileName)) return LoadFromURL(FileName);
  if (FileFormat == 0) {
    FileFormat = DetectFileFormat(FileName, 0);
    // A file that begins with a format's signature but fails its content
    // test (a cut or damaged file) goes to that format's reader, which says
    // what is wrong, rather than being "not recognised".
    if (FileFormat == 0) FileFormat = SignatureFormat(FileName);
    if (FileFormat == 0) return FailEarly(NoTypeReason(FileName), true);
  }
  if (FileFormat != ftLayers) CheckBitmap();
  TIOParams& P = Params();
  if (FileFormat == ftAVI) {
    auto H = IELoadHooks().LoadAVIFrame;
    if (H == nullptr) return FailEarly("AVI: no reader is available", true);
    if (!RunOtherComponent("AVI", [&] { return H(*this, FileName, P.ImageIndex()); })) {
      fAborting = true;
      DoFinishWork();
      return false;
    }
    P.FileName = FileName;
    P.FileType = ftAVI;
    return true;
  }
  if (WicFastLoading && (FileFormat == ftPNG || (FileFormat == ftJPEG && P.JPEG_Scale == ioJPEG_FULLSIZE)))
    return LoadFromFileWIC(FileName, FileFormat);
  if (FileFormat == ftSVG) {
    if (GetFormatInfo(ftSVGPlugin) != nullptr)
      FileFormat = ftSVGPlugin;
    else if (GetFormatInfo(ftSVGPluginOld) != nullptr)
      FileFormat = ftSVGPluginOld;
  }
  TIEFileFormatInfo* Info = GetFormatInfo(FileFormat);
  if (Info == nullptr && ExtensionInList(FileName, "*.MPE;*.MPG;*.MPEG;*.WMV")) {
    auto H = IELoadHooks().LoadMediaFrame;
    const char* Media = SameText(ExtractFileExt(FileName), ".wmv") ? "WMV" : "MPEG";
    if (H == nullptr) return FailEarly(std::string(Media) + ": no reader is available", false);
    if (!RunOtherComponent(Media, [&] { return H(*this, FileName, P.ImageIndex()); })) {
      fAborting = true;
      return false;
    }
    P.FileName = FileName;
    P.FileType = SameText(ExtractFileExt(FileName), ".wmv") ? ftWMV : ftMPEG;
    return true;
  }
  if (Info == nullptr) return FailEarly("file type " + std::to_string(FileFormat) + " is not known", true);

  TAsyncModeGuard AsyncGuard(*this);
  if (fDerorIrView != nullptr && fDerorIrView->IsDerorIrView() && fDerorIrView->AsyncLoading() &&
      fDerorIrView->GetLayersCurrent() == 0) {
    WaitThreads(true);
    SetAsyncMode(true);
  }

  if (Info->FileType == ftPDF && HasActivePDFViewer()) return LoadFromFilePDF(FileName, -1, -1, "");
  if (Info->InternalFormat)
    if (const TLoadFormat* F = LoadFormatOf(Info->FileType))
      return LoadRegistered(*F, nullptr, FileName, TLoadRequest::Dispatch(ScaledW, ScaledH));

  // Any other entry: the write-only ones and external formats.
  fAborting = true;
  P.ResetInfo();
  P.FileName = "";
  P.FileType = 0;
  if (Info->ReadFunction == nullptr) return FailEarly(FormatName(Info->FileType) + ": no reader is available", true);
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveFileFTRetBool, [this, FileName, FileFormat, RetryType = fRetryByContentType] {
      if (!LoadFromFile(FileName, FileFormat) && RetryType != 0) RetryByContent(FileName, RetryType);
    });
    return false;
  }
  return LoadExternal(*Info, nullptr, FileName);
}

namespace {

// Content of no type the tests know keeps the reason of the reader its
// extension named: a damaged file of that format, as a rule, or a video
// (MPEG has no signature that detection knows).
bool ContentNamesAnother(const std::string& FileName, int Type, int Detected) {
  return Detected != Type && !(Detected == 0 && Type != 0 && FileExists(FileName));
}

}  // namespace

// Runs on the worker of every handed-off load by extension, the page
// formats' too: their caller reads no outcome it could retry on.
void TDerorIrIO::RetryByContent(const std::string& FileName, int Type) {
  const int Detected = DetectFileFormat(FileName, 0);
  if (!ContentNamesAnother(FileName, Type, Detected)) return;
  // Only a format the frame reads itself is loaded on this worker; the
  // loads of other components (PDF viewer, video, vector files) keep the
  // first load's failure, as before.
  const TLoadFormat* F = LoadFormatOf(Detected);
  if (F == nullptr || F->Hook != nullptr) return;
  LoadFromFile(FileName, Detected);
}

bool TDerorIrIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  fAborting = true;
  if (IsURL(FileName)) return LoadFromURL(FileName);
  int Type = SameText(ExtractFileExt(FileName), ".avi") ? ftAVI : FileTypeFromFileName(FileName);
  bool Result = false;
  const uint64_t Started = fThreadsStarted;
  if (Type != 0) {
    struct TRetryScope {
      int& Value;
      const int Before = Value;
      ~TRetryScope() { Value = Before; }
    } Scope{fRetryByContentType};
    fRetryByContentType = bCheckUnknown ? Type : 0;
    Result = LoadFromFile(FileName, Type);
  }
  // A first load handed to a worker has no outcome yet: the worker itself
  // tries the content's type after a failure (RetryByContent), so the two
  // loads never write the same image at the same time and WaitThreads
  // returns after the second.
  const bool HandedOff = fThreadsStarted != Started;
  bool SecondLoad = false;
  if (bCheckUnknown && !Result && !HandedOff) {
    int Detected = DetectFileFormat(FileName, 0);
    if (ContentNamesAnother(FileName, Type, Detected)) {
      SecondLoad = true;
      Result = LoadFromFile(FileName, Detected);
    }
  }
  if (Type == 0 && !SecondLoad) {
    if (const int Signed = bCheckUnknown ? SignatureFormat(FileName) : 0)
      Result = LoadFromFile(FileName, Signed);
    else
      FailEarly(NoTypeReason(FileName), true);
  }
  return Result;
}

bool TDerorIrIO::LoadFromFileAuto(const std::string& FileName) {
  return LoadFromFile(FileName, static_cast<int>(DetectFileFormat(FileName, 2)));
}

bool TDerorIrIO::LoadFromFileFormat(const std::string& FileName, int FileFormat) {
  if (FileFormat == 0) return FailEarly("no file type given", false);
  fAborting = true;
  return LoadFromFile(FileName, FileFormat);
}

bool TDerorIrIO::LoadFromStream(TStream& Stream, int FileFormat) {
  TIOParams& P0 = Params();
  int ScaledW = P0.LoadToWidth > 0 ? P0.LoadToWidth : -1;
  int ScaledH = P0.LoadToHeight > 0 ? P0.LoadToHeight : -1;
  if (FileFormat == 0) {
    int64_t Pos = Stream.Position();
    FileFormat = DetectStreamFormat(Stream);
    Stream.SetPosition(Pos);
  }
  if (FileFormat != ftLayers) CheckBitmap();
  TIOParams& P = Params();
  if (WicFastLoading && (FileFormat == ftPNG || (FileFormat == ftJPEG && P.JPEG_Scale == ioJPEG_FULLSIZE)))
    return LoadFromStreamWIC(Stream, FileFormat);
  TIEFileFormatInfo* Info = GetFormatInfo(FileFormat);
  if (Info == nullptr)
    return FailEarly(FileFormat == 0 ? "format not recognised" : "file type " + std::to_string(FileFormat) + " is not known",
                    false);
  if (Info->FileType == ftPDF && HasActivePDFViewer()) return LoadFromStreamPDF(Stream, ScaledW, ScaledH, "");
  if (Info->InternalFormat) {
    if (const TLoadFormat* F = LoadFormatOf(Info->FileType))
      return LoadRegistered(*F, &Stream, "", TLoadRequest::Dispatch(ScaledW, ScaledH));
    // The write-only entries have no stream loader.
    return FailEarly(FormatName(Info->FileType) + ": no reader is available", false);
  }
  // Entry of an external format.
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStreamFTRetBool, [this, &Stream, FileFormat] { LoadFromStream(Stream, FileFormat); });
    return true;
  }
  P.ResetInfo();
  P.FileName = "";
  P.FileType = 0;
  if (Info->ReadFunction == nullptr) return FailEarly(FormatName(Info->FileType) + ": no reader is available", true);
  return LoadExternal(*Info, &Stream, "");
}

bool TDerorIrIO::LoadFromStreamFormat(TStream& Stream, int FileFormat) { return LoadFromStream(Stream, FileFormat); }

// ---------------------------------------------------------------------------
// Parameters-only reads

namespace {

// The codec library's "missing or outdated" message names the version it
// expects; parameters-only reads swallow exactly that failure.
bool IsCodecLibraryMissing(const std::exception& E) {
  return std::string(E.what()).find("6.0.0.0") != std::string::npos;
}

}  // namespace

bool TDerorIrIO::ReadParamsOnly(const std::string& FileName, TStream* Stream, int Format, bool Finish) {
  TIOParams& P = Params();
  TProgressRec Pr = MakeSilentProgressRec();
  // Completion only at a normal end; an exception passes without it. A read
  // inside another load (Finish false) leaves that load's result alone.
  std::optional<TFinishGuard> Done;
  if (Finish) Done.emplace(*this, Pr, "", TFinishGuard::fkParams, false);
  auto Fail = [&](const std::string& Reason, bool WithFormat) {
    if (Done) Done->Fail(Reason, WithFormat);
    return false;
  };
  auto Body = [&]() -> bool {
    if (Format == 0) {
      try {
        if (Stream != nullptr) {
          const int64_t Pos = Stream->Position();
          Format = DetectStreamFormat(*Stream);
          Stream->SetPosition(Pos);
        } else {
          Format = DetectFileFormat(FileName, 2);
        }
      } catch (...) {
        Format = 0;
      }
    }
    if (Format == 0) {
      P.FileType = 0;
      return Fail(Stream == nullptr ? NoTypeReason(FileName) : "format not recognised", false);
    }
    if (Done) Done->SetFormat(FormatName(Format));
    P.FileType = Format;
    P.ResetInfo();
    fAborting = true;
    std::unique_ptr<TFileStream> File;
    if (Stream == nullptr) {
      if (!FileExists(FileName)) Fail("file not found: " + FileName, false);
      File = std::make_unique<TFileStream>(FileName, fmOpenRead | fmShareDenyWrite);
    }
    TStream& Source = Stream != nullptr ? *Stream : *File;
    bool Read = true, LibraryMissing = false;
    try {
      TIEBufferedReadStream S(Source, 8192, IEGetGlobalSettings().UseRelativeStreams);
      fAborting = false;
      // Readers in preview mode need a bitmap to report the size into.
      TIEBitmap Scratch;
      TIEBitmap& Bmp = fIEBitmap != nullptr ? *fIEBitmap : Scratch;
      TParamsCall Call{*this, S, Bmp, P, Pr, Stream == nullptr, Format};
      const TLoadFormat* F = LoadFormatOf(Format);
      if (F != nullptr && F->ReadParams != nullptr) {
        Read = F->ReadParams(Call);
      } else {
        TIEFileFormatInfo* Info = GetFormatInfo(Format);
        Read = Info != nullptr && Info->ReadFunction != nullptr;
        if (Read) Info->ReadFunction(S, Bmp, P, Pr, true);
      }
    } catch (const Exception& E) {
      if (!IsCodecLibraryMissing(E)) throw;
      P.FileType = 0;
      LibraryMissing = true;
      Fail(E.Message, true);
    }
    if (Stream == nullptr) P.FileName = FileName;
    if (LibraryMissing) return false;
    if (!Read) return Fail("no reader is available", true);
    if (fAborting) {
      P.FileType = 0;
      return Fail("the parameters could not be read", true);
    }
    return true;
  };
  const bool Result = Done ? Done->Run(Body) : Body();
  if (Done) Done->SetReport(true);
  return Result;
}

bool TDerorIrIO::ParamsFromFile(const std::string& FileName, int Format) {
  return ReadParamsOnly(FileName, nullptr, Format, true);
}

bool TDerorIrIO::ParamsFromFile(const std::string& FileName, bool bUseExtension) {
  return ReadParamsOnly(FileName, nullptr, bUseExtension ? FileTypeFromFileName(FileName) : 0, true);
}

bool TDerorIrIO::ParamsFromFileFormat(const std::string& FileName, int Format) {
  return ReadParamsOnly(FileName, nullptr, Format, true);
}

bool TDerorIrIO::ParamsFromStream(TStream& Stream, int Format) { return ReadParamsOnly("", &Stream, Format, true); }

bool TDerorIrIO::ParamsFromStreamFormat(TStream& Stream, int Format) {
  return ReadParamsOnly("", &Stream, Format, true);
}

bool TDerorIrIO::ParamsFromBuffer(const void* Buffer, int32_t BufferSize, int Format) {
  if (Buffer == nullptr || BufferSize <= 0) return FailEarly("no data to read", false);
  TIEMemStream Stream(Buffer, BufferSize);
  return ParamsFromStream(Stream, Format);
}

// ---------------------------------------------------------------------------

bool IEReaderInstalled(int FileType) {
  if (const TLoadFormat* F = LoadFormatOf(FileType)) return F->Installed();
  TIEFileFormatInfo* Info = GetFormatInfo(FileType);
  return Info != nullptr && !Info->InternalFormat && Info->ReadFunction != nullptr;
}

// ---------------------------------------------------------------------------
// Buffers, resources, text and desktop thumbnails

bool TDerorIrIO::LoadFromOwnedStream(std::shared_ptr<TStream> Stream, int Format, bool Resource) {
  // In asynchronous mode the worker outlives this call: it gets the stream
  // (and the resource flag) for itself, so nothing it reads belongs to a
  // caller that has already returned.
  if (NeedsHandOff()) {
    StartIOThread(ieLoadSaveStreamFTRetBool, [this, Stream, Format, Resource] {
      if (Resource) Params().IsResource = true;
      try {
        LoadFromStream(*Stream, Format);
      } catch (...) {
        if (Resource) Params().IsResource = false;
        throw;
      }
      if (Resource) Params().IsResource = false;
    });
    return true;
  }
  if (Resource) Params().IsResource = true;
  bool Result;
  try {
    Result = LoadFromStream(*Stream, Format);
  } catch (...) {
    if (Resource) Params().IsResource = false;
    throw;
  }
  if (Resource) Params().IsResource = false;
  return Result;
}

void TDerorIrIO::LoadFromBuffer(const void* Buffer, int32_t BufferSize, int Format) {
  if (Buffer == nullptr || BufferSize <= 0) {
    FailEarly("no data to load", false);
    return;
  }
  if (NeedsHandOff()) {
    // The caller keeps (and may free) its buffer: the worker reads a copy.
    auto Copy = std::make_shared<TMemoryStream>();
    Copy->WriteBuffer(Buffer, BufferSize);
    Copy->SetPosition(0);
    LoadFromOwnedStream(Copy, Format, false);
    return;
  }
  TIEMemStream Stream(Buffer, BufferSize);
  LoadFromStream(Stream, Format);
}

void TDerorIrIO::LoadFromResource(const std::string& ModulePath, const std::string& ResourceType,
                                  const std::string& ResourceName, int Format) {
  std::vector<uint8_t> Data;
  std::string NotAModule;
  if (!IEExtractModuleResource(ModulePath, ResourceType, ResourceName, Data, NotAModule) || Data.empty()) {
    FailEarly("resource " + ResourceName + " of type " + ResourceType +
                  (NotAModule.empty() ? " not found in " + ModulePath : " cannot be read: " + NotAModule),
              false);
    return;
  }
  auto Stream = std::make_shared<TMemoryStream>();
  Stream->Bytes() = std::move(Data);
  Stream->SetPosition(0);
  LoadFromOwnedStream(Stream, Format, true);
}

void TDerorIrIO::LoadFromText(const std::string& FileName, TIETextFormat TextFormat) {
  CheckBitmap();
  fAborting = true;
  TFileStream Stream(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromText(Stream, TextFormat);
}

void TDerorIrIO::LoadFromText(TStream& Stream, TIETextFormat TextFormat) {
  CheckBitmap();
  if (TextFormat != ietfBase64) throw EIEException("Unsupported text format");
  int64_t Remaining = Stream.Size() - Stream.Position();
  std::string Text(static_cast<size_t>(std::max<int64_t>(Remaining, 0)), '\0');
  if (!Text.empty()) Text.resize(static_cast<size_t>(Stream.Read(Text.data(), static_cast<int64_t>(Text.size()))));
  // Standard alphabet, four characters for three bytes. Line breaks and
  // blanks (as a text editor or a line-wrapping writer leaves them) are
  // skipped; padding or any other character ends the data.
  auto Decoded = std::make_shared<TMemoryStream>();
  std::vector<uint8_t>& Out = Decoded->Bytes();
  Out.reserve(Text.size() / 4 * 3 + 3);
  uint32_t Acc = 0;
  int Bits = 0;
  for (char c : Text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    int v = Base64Value(c);
    if (v < 0) break;
    Acc = (Acc << 6) | static_cast<uint32_t>(v);
    Bits += 6;
    if (Bits >= 8) {
      Bits -= 8;
      Out.push_back(static_cast<uint8_t>((Acc >> Bits) & 0xFF));
    }
  }
  Decoded->SetPosition(0);
  LoadFromOwnedStream(Decoded, 0, false);
}

bool TDerorIrIO::LoadThumbnailFromExplorer(const std::string& FileName, int DesiredWidth, int DesiredHeight) {
  if (fIEBitmap == nullptr && fDerorIrView == nullptr) return false;
  CheckBitmap();
  fAborting = false;
  TProgressRec Progress = MakeProgressRec();
  TFinishGuard Done(*this, Progress, "desktop thumbnail", TFinishGuard::fkLoad);
  return Done.Run([&] {
    if (FileName.empty()) return IEFail(Progress, "no file name given");
    std::string Why;
    if (!IELoadDesktopThumbnail(*fIEBitmap, FileName, DesiredWidth, DesiredHeight, Why))
      return IEFail(Progress, Why);
    TIOParams& P = Params();
    P.ResetInfo();
    P.FileName = FileName;
    int Type = DetectFileFormat(FileName, 0);
    if (Type == 0) {
      if (ExtensionInList(FileName, "*.WMV"))
        Type = ftWMV;
      else if (ExtensionInList(FileName, "*.MPE;*.MPG;*.MPEG"))
        Type = ftMPEG;
    }
    P.FileType = Type;
    Update();
    ResetModified(false);
    return !fAborting;
  });
}

// ---------------------------------------------------------------------------
// Multi-page navigation

int TDerorIrIO::Seek(TIEIOSeekDestination Destination, const std::string& FileName) {
  struct TSeekingGuard {
    bool& Flag;
    explicit TSeekingGuard(bool& F) : Flag(F) { Flag = true; }
    ~TSeekingGuard() { Flag = false; }
  } Guard(fSeeking);
  TIOParams& P = Params();
  int Index = SeekIndex(Destination);
  std::string File = FileName.empty() ? P.FileName : FileName;
  if (fDerorIrView != nullptr && fDerorIrView->IsDerorIrView() && fDerorIrView->HasImageSeekHandler())
    fDerorIrView->DoImageSeek(Destination, File, Index);
  if (!FileName.empty() || !HasActivePDFViewer()) {
    if (FileName.empty() && Index == P.ImageIndex()) return Index;
    P.SetImageIndex(Index);
    if (!LoadFromFile(File, true)) Index = -1;
  } else {
    fDerorIrView->SetPdfViewerPageIndex(Index);
  }
  return Index;
}

int TDerorIrIO::Seek(TIEIOSeekDestination Destination, TStream& Stream, int FileFormat) {
  TIOParams& P = Params();
  int Index = SeekIndex(Destination);
  if (fDerorIrView != nullptr && fDerorIrView->IsDerorIrView() && fDerorIrView->HasImageSeekHandler())
    fDerorIrView->DoImageSeek(Destination, "", Index);
  P.SetImageIndex(Index);
  if (!LoadFromStream(Stream, FileFormat)) Index = -1;
  return Index;
}

int TDerorIrIO::SeekIndex(TIEIOSeekDestination Destination) {
  TIOParams& P = Params();
  int Current = P.ImageIndex();
  // A file without pages keeps page 0 (never -1) for "next" and "last".
  int Last = std::max(0, P.ImageCount() - 1);
  switch (Destination) {
    case ieioSeekFirst: return 0;
    case ieioSeekPrior: return std::max(0, Current - 1);
    case ieioSeekNext: return std::min(Last, Current + 1);
    case ieioSeekLast: return Last;
  }
  return Current;
}

// ---------------------------------------------------------------------------
// TIOParams::Read: a temporary component without owner takes a copy of the
// record, reads the parameters only and hands them back. An exception of the
// read passes to the caller (the record then keeps its old values).

bool IEParamsReadThroughIO(TIOParams& Record, const std::string* FileName, const bool* bUseExtension,
                           TStream* Stream, const void* Buffer, int32_t BufferSize, int Format) {
  TDerorIrIO IO;
  IO.Params().Assign(Record);
  bool Result;
  if (FileName != nullptr && bUseExtension != nullptr)
    Result = IO.ParamsFromFile(*FileName, *bUseExtension);
  else if (FileName != nullptr)
    Result = IO.ParamsFromFile(*FileName, Format);
  else if (Stream != nullptr)
    Result = IO.ParamsFromStream(*Stream, Format);
  else
    Result = IO.ParamsFromBuffer(Buffer, BufferSize, Format);
  Record.Assign(IO.Params());
  return Result;
}
