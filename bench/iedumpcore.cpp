#include "iedumpcore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <type_traits>

#include <sys/stat.h>

#include "atomicfile.h"
#include "iebitmap.h"
#include "codecs/rewrite/rewritecheck.h"
#include "front/deroririo.h"
#include "front/ieregistry.h"
#include "front/jpegxformfile.h"
#include "record/iebufstreams.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "rtlstreams.h"
#include "sysutils.h"

namespace {

bool ParseCount(const std::string& S, int& Value) { return TryStrToInt(S, Value) && Value >= 0; }

// ---- PAM ----

struct TPamLayout {
  int Depth;
  int MaxVal;
  const char* TupleType;
};

uint16_t FloatTo16(float V) {
  if (!(V > 0)) return 0;  // also NaN
  if (V >= 1) return 65535;
  return uint16_t(std::lround(V * 65535.0));
}

// ---- parameters ----

template <class T>
struct IsSet : std::false_type {};
template <class E>
struct IsSet<TIESet<E>> : std::true_type {};

template <class T>
void PrintField(TIEDumpOut& Out, const char* Name, const T& V) {
  using std::to_string;
  std::string S;
  if constexpr (std::is_same_v<T, bool>) {
    S = V ? "1" : "0";
  } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    S = to_string((int64_t)V);
  } else if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, TIEDateToday>) {
    char Buf[64];
    std::snprintf(Buf, sizeof Buf, "%.10g", (double)V);
    S = Buf;
  } else if constexpr (std::is_same_v<T, std::string>) {
    S = V;
  } else if constexpr (std::is_same_v<T, TRGB>) {
    S = to_string(int(V.r)) + ',' + to_string(int(V.g)) + ',' + to_string(int(V.b));
  } else if constexpr (IsSet<T>::value) {
    S = to_string(int(V.Bits()));
  } else if constexpr (std::is_same_v<T, TIOICOSizes>) {
    for (size_t i = 0; i < V.size(); i++) S += (i ? "," : "") + to_string(V[i].cx) + 'x' + to_string(V[i].cy);
  } else if constexpr (std::is_same_v<T, TIOICOBitCount>) {
    for (size_t i = 0; i < V.size(); i++) S += (i ? "," : "") + to_string(V[i]);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    S = to_string(V.size()) + " bytes";
  } else {
    return;  // procedure hooks and records that have no one-line form
  }
  Out << Name << '=' << S << '\n';
}

// An image address ("http://", "https://", "ftp://", letter case ignored),
// which the front loads through its URL hook.
bool IsAddress(const std::string& Name) {
  for (const char* Scheme : {"http://", "https://", "ftp://"})
    if (Name.size() >= std::strlen(Scheme) && SameText(Name.substr(0, std::strlen(Scheme)), Scheme)) return true;
  return false;
}

// The extensions the program shows as videos (its preview and image window
// play them, app/sharedroutines.cpp); the front reads only AVI, MPEG and
// WMV files by their type.
bool IsVideoName(const std::string& Name) {
  return IsExtensionInList(ExtractFileExt(Name),
                           "*.3gp2;*.3gpp;*.3gp;*.3g2;*.asf;*.amv;*.avi;*.avs;*.div;*.divx;*.flv;*.f4v;*.mkv;*.mov;"
                           "*.mp4;*.mpeg;*.mpg;*.nsv;*.ogv;*.rm;*.rmvb;*.swf;*.ts;*.vob;*.vro;*.webm;*.wmv");
}

// A video file the front does not know by its content or type: frame Frame
// through the front's media hook, as the program shows it. False (the front's
// reason kept) when it is no such video or no media reader is installed, and
// for an address, whose video the front's URL load has read already.
bool LoadVideoFrame(TDerorIrIO& IO, const std::string& Name, int Frame) {
  auto H = IELoadHooks().LoadMediaFrame;
  if (H == nullptr || IsAddress(Name) || !IsVideoName(Name) || FileTypeFromFileName(Name) != 0 || DetectFileFormat(Name, 0) != 0)
    return false;
  IO.SetLoadReason("");
  IO.SetAborting(false);
  const bool Ok = H(IO, Name, Frame < 0 ? 0 : Frame) && !IO.Aborting();
  if (!Ok && IO.LastError().empty()) IO.SetLoadReason("the video could not be read");
  return Ok;
}

// ---- failures ----

// The reason the component keeps for its last load or save.
std::string Reason(const TDerorIrIO& IO, const char* Otherwise) {
  std::string R = IO.LastError();
  return R.empty() ? Otherwise : R;
}

void PrintWarnings(const TDerorIrIO& IO, TIEDumpOut& Err) {
  for (const std::string& W : IO.LastWarnings()) Err << "iedump: warning: " << W << "\n";
}

}  // namespace

bool IEDumpParseArgs(const std::vector<std::string>& Args, TIEDumpArgs& Out, std::string& Error) {
  Out = TIEDumpArgs();
  std::vector<std::string> Positional;
  for (size_t i = 0; i < Args.size(); i++) {
    const std::string& A = Args[i];
    auto Next = [&](int& Value) {
      if (i + 1 >= Args.size() || !ParseCount(Args[i + 1], Value)) {
        Error = A + " needs a number";
        return false;
      }
      i++;
      return true;
    };
    if (A == "--page") {
      if (!Next(Out.Page)) return false;
    } else if (A == "--scale") {
      if (!Next(Out.Scale)) return false;
      if (Out.Scale != 1 && Out.Scale != 2 && Out.Scale != 4 && Out.Scale != 8) {
        Error = "--scale must be 1, 2, 4 or 8";
        return false;
      }
    } else if (A == "--password") {
      if (i + 1 >= Args.size()) {
        Error = "--password needs a value";
        return false;
      }
      Out.Password = Args[++i];
    } else if (A == "--fit") {
      const size_t x = i + 1 < Args.size() ? Args[i + 1].find('x') : std::string::npos;
      if (x == std::string::npos || !ParseCount(Args[i + 1].substr(0, x), Out.FitWidth) ||
          !ParseCount(Args[i + 1].substr(x + 1), Out.FitHeight) || Out.FitWidth < 1 || Out.FitHeight < 1) {
        Error = "--fit needs a size WxH";
        return false;
      }
      i++;
    } else if (A == "--params") {
      Out.Params = true;
    } else if (A == "--save") {
      Out.Save = true;
    } else if (A == "--null") {
      Out.Null = true;
    } else if (A.size() > 1 && A[0] == '-' && A[1] == '-') {
      Error = "unknown option " + A;
      return false;
    } else {
      Positional.push_back(A);
    }
  }
  if (Out.FitWidth > 0 && Out.Scale != 1) {
    Error = "--fit and --scale do not go together (--fit chooses the JPEG scale)";
    return false;
  }
  if (Out.Null) {
    if (Positional.size() != 1 || Out.Save) {
      Error = "--null takes one file name and no --save";
      return false;
    }
    Out.Input = Positional[0];
    return true;
  }
  if (Positional.size() != 2) {
    Error = "expected two file names";
    return false;
  }
  if (Out.Save) {
    if (Out.Page >= 0 || Out.Scale != 1 || Out.Params) {
      Error = "--save takes no other option";
      return false;
    }
    Out.Output = Positional[0];
    Out.Input = Positional[1];
  } else {
    Out.Input = Positional[0];
    Out.Output = Positional[1];
  }
  return true;
}

namespace {

// 8-bit colour and grey without alpha, the common kinds, after the header:
// grey rows that follow one another without padding go out straight from
// the bitmap in one write; other rows are gathered in blocks of whole rows
// (colour turned from the bitmap's order, blue, green, red, into the
// file's on the way), one write of the target a block. Rows pass through
// the processor once, and the blocks stay in its cache.
void WriteRowsDirect(const TIEBitmap& B, TStream& Stream) {
  const bool Grey = B.PixelFormat() == ie8g;
  const size_t Bytes = size_t(B.Width()) * (Grey ? 1 : 3);
  const int H = B.Height();
  if (Grey && size_t(B.RowLen()) == Bytes) {
    Stream.WriteBuffer(B.GetScanLine(0), int64_t(Bytes) * H);
    return;
  }
  const int BlockRows = int(std::clamp<size_t>((size_t(256) << 10) / Bytes, 1, size_t(H)));
  std::vector<uint8_t> Block(Bytes * size_t(BlockRows));
  for (int y = 0; y < H; y += BlockRows) {
    const int N = std::min(BlockRows, H - y);
    for (int i = 0; i < N; i++) {
      uint8_t* D = Block.data() + Bytes * size_t(i);
      if (Grey)
        std::memcpy(D, B.GetScanLine(y + i), Bytes);
      else
        IECopySwapRedBlue(B.GetScanLine(y + i), D, B.Width());
    }
    Stream.WriteBuffer(Block.data(), int64_t(Bytes) * N);
  }
}

// The buffer a PAM goes out through.
constexpr int kPamBlock = 64 << 10;

// The PAM of B: the header into Buffered, then the rows, into Buffered or,
// for the kinds WriteRowsDirect writes, after it into its target Stream.
void WritePamTo(const TIEBitmap& B, TIEBufferedWriteStream& Buffered, TStream& Stream) {
  const TIEBitmap* Alpha = B.GetAlphaChannel();
  const TIEPixelFormat PF = B.PixelFormat();
  const bool RGBA32 = PF == ie32RGB;
  const bool HasAlpha = Alpha != nullptr || RGBA32;
  const bool Grey = PF == ie1g || PF == ie8g || PF == ie16g || PF == ie32f;
  const bool Wide = PF == ie16g || PF == ie48RGB || PF == ie32f;

  TPamLayout L;
  if (PF == ie1g && !HasAlpha)
    L = {1, 1, "BLACKANDWHITE"};
  else if (Grey)
    L = {HasAlpha ? 2 : 1, Wide ? 65535 : 255, HasAlpha ? "GRAYSCALE_ALPHA" : "GRAYSCALE"};
  else
    L = {HasAlpha ? 4 : 3, Wide ? 65535 : 255, HasAlpha ? "RGB_ALPHA" : "RGB"};

  std::string Header = "P7\nWIDTH " + std::to_string(B.Width()) + "\nHEIGHT " + std::to_string(B.Height()) +
                       "\nDEPTH " + std::to_string(L.Depth) + "\nMAXVAL " + std::to_string(L.MaxVal) +
                       "\nTUPLTYPE " + L.TupleType + "\nENDHDR\n";
  Buffered.WriteBuffer(Header.data(), (int64_t)Header.size());

  // A picture that fits the buffer goes out with its header in one write.
  const int64_t DirectBytes = int64_t(B.Width()) * B.Height() * (PF == ie8g ? 1 : 3);
  if (!HasAlpha && (PF == ie24RGB || PF == ie8g) && DirectBytes > kPamBlock) {
    if (Buffered.Flush()) WriteRowsDirect(B, Stream);
    return;
  }
  // Other kinds a row at a time into one row buffer, a pass over the row for
  // each kind of sample, then into Buffered.
  const int W = B.Width();
  const size_t SampleBytes = L.MaxVal > 255 ? 2 : 1;
  std::vector<uint8_t> Row(size_t(W) * size_t(L.Depth) * SampleBytes);
  uint8_t Pal[256][3] = {};
  if (PF == ie8p)
    for (int i = 0; i < 256 && i < B.GetPaletteLen(); i++) {
      const TRGB C = B.GetPalette()[i];
      Pal[i][0] = C.r;
      Pal[i][1] = C.g;
      Pal[i][2] = C.b;
    }
  const size_t Step = size_t(L.Depth) * SampleBytes;  // bytes a pixel
  for (int y = 0; y < B.Height(); y++) {
    const uint8_t* Src = B.GetScanLine(y);
    uint8_t* D = Row.data();
    auto Put16 = [](uint8_t* P, uint16_t V) {
      P[0] = uint8_t(V >> 8);
      P[1] = uint8_t(V);
    };
    switch (PF) {
      case ie1g:
        for (int x = 0; x < W; x++) D[size_t(x) * Step] = IEGetBit(Src, x) ? (L.MaxVal == 1 ? 1 : 255) : 0;
        break;
      case ie8g:
        for (int x = 0; x < W; x++) D[size_t(x) * Step] = Src[x];
        break;
      case ie16g: {
        const uint16_t* P = reinterpret_cast<const uint16_t*>(Src);
        for (int x = 0; x < W; x++) Put16(D + size_t(x) * Step, P[x]);
        break;
      }
      case ie32f:
        for (int x = 0; x < W; x++) {
          float V;
          std::memcpy(&V, Src + 4 * size_t(x), 4);
          Put16(D + size_t(x) * Step, FloatTo16(V));
        }
        break;
      case ie48RGB: {
        const uint16_t* P = reinterpret_cast<const uint16_t*>(Src);
        for (int x = 0; x < W; x++) {
          uint8_t* O = D + size_t(x) * Step;
          Put16(O, P[3 * size_t(x)]);
          Put16(O + 2, P[3 * size_t(x) + 1]);
          Put16(O + 4, P[3 * size_t(x) + 2]);
        }
        break;
      }
      case ie24RGB:
      case ie32RGB: {
        const size_t In = RGBA32 ? 4 : 3;
        for (int x = 0; x < W; x++) {
          const uint8_t* P = Src + In * size_t(x);
          uint8_t* O = D + size_t(x) * Step;
          O[0] = P[2];
          O[1] = P[1];
          O[2] = P[0];
        }
        break;
      }
      case ie8p:
        for (int x = 0; x < W; x++) std::memcpy(D + size_t(x) * Step, Pal[Src[x]], 3);
        break;
      default:  // CMYK, CIELab
        for (int x = 0; x < W; x++) {
          const TRGB C = B.GetPixelRGB(x, y);
          uint8_t* O = D + size_t(x) * Step;
          O[0] = C.r;
          O[1] = C.g;
          O[2] = C.b;
        }
        break;
    }
    if (HasAlpha) {
      // The alpha sample last in each pixel: the alpha channel's, a 32-bit
      // pixel's fourth byte, as 8 or 16 bits.
      const uint8_t* A = Alpha != nullptr ? Alpha->GetScanLine(y) : Src + 3;
      const size_t AStep = Alpha != nullptr ? 1 : 4;
      uint8_t* O = D + Step - SampleBytes;
      if (SampleBytes == 2)
        for (int x = 0; x < W; x++) O[size_t(x) * Step] = O[size_t(x) * Step + 1] = A[size_t(x) * AStep];
      else
        for (int x = 0; x < W; x++) O[size_t(x) * Step] = A[size_t(x) * AStep];
    }
    Buffered.WriteBuffer(Row.data(), int64_t(Row.size()));
  }
}

}  // namespace

void IEWritePAM(const TIEBitmap& B, TStream& Stream) {
  if (B.IsEmpty()) throw EIEException("The image is empty");
  // The rows go out in blocks of 64 KB or more: a file takes a write for
  // every few dozen rows, not one a row. A small picture takes a buffer of
  // its size (at most 8 bytes a pixel, and the header).
  const int64_t Pixels = int64_t(B.Width()) * B.Height();
  const int Size = Pixels >= kPamBlock ? kPamBlock : int(std::min<int64_t>(256 + Pixels * 8, kPamBlock));
  TIEBufferedWriteStream Buffered(Stream, Size);
  WritePamTo(B, Buffered, Stream);
  if (!Buffered.Flush()) {
    const std::string Why = Stream.WriteFailure();
    throw EWriteError(Why.empty() ? "Stream write error" : Why);
  }
}

void IEPrintParams(const TIOParams& Params, TIEDumpOut& Out) {
  Params.VisitFields([&Out](const TIOParamsFieldInfo& Info, const auto& Value) { PrintField(Out, Info.Name, Value); });
}

// ---- harness commands for changes of existing files ----
//   iedump --lossless OP FILE...   OP: rotate90, rotate180, rotate270 (turns
//                                  clockwise), fliph, flipv; in place, as the
//                                  windows do (flips refresh the EXIF)
//   iedump --gps LAT LON FILE...   the position into each file's EXIF
//   iedump --rewrite-rows          the rows these changes and a Save may
//                                  change unasked, with why (one a line:
//                                  operations, directory, row, reason)
// Exit status 0 when every file was changed, 1 when one failed (its reason on
// stderr), 2 for a command line it does not understand.
namespace {

int EditFiles(const std::vector<std::string>& Files, TIEDumpOut& Err,
              const std::function<bool(const std::string&, std::string&)>& Edit) {
  int Status = 0;
  for (const std::string& F : Files) {
    std::string Why;
    if (Edit(F, Why)) continue;
    Err << "iedump: " << F << ": " << (Why.empty() ? "failed" : Why) << "\n";
    Status = 1;
  }
  return Status;
}

int LosslessCommand(const std::vector<std::string>& Args, TIEDumpOut& Err) {
  struct TOp {
    const char* Name;
    int Angle;
    bool Flip, Vertical;
  };
  static const TOp kOps[] = {{"rotate90", -90, false, false}, {"rotate180", 180, false, false},
                             {"rotate270", 90, false, false}, {"fliph", 0, true, false},
                             {"flipv", 0, true, true}};
  const TOp* Op = nullptr;
  for (const TOp& O : kOps)
    if (Args.size() >= 2 && Args[1] == O.Name) Op = &O;
  if (Op == nullptr || Args.size() < 3) {
    Err << "usage: iedump --lossless rotate90|rotate180|rotate270|fliph|flipv FILE...\n";
    return 2;
  }
  return EditFiles({Args.begin() + 2, Args.end()}, Err, [&](const std::string& F, std::string& Why) {
    std::vector<std::string> Warnings;
    const bool Ok = Op->Flip ? JpegFlipFileLossless(F, Op->Vertical ? fdVertical : fdHorizontal, true, &Why, &Warnings)
                             : JpegRotateFileLossless(F, Op->Angle, false, &Why, &Warnings);
    for (const std::string& W : Warnings) Err << "iedump: warning: " << F << ": " << W << "\n";
    return Ok;
  });
}

int GpsCommand(const std::vector<std::string>& Args, TIEDumpOut& Err) {
  char* End1 = nullptr;
  char* End2 = nullptr;
  const double Lat = Args.size() >= 3 ? std::strtod(Args[1].c_str(), &End1) : 0;
  const double Lon = Args.size() >= 3 ? std::strtod(Args[2].c_str(), &End2) : 0;
  if (Args.size() < 4 || End1 == nullptr || *End1 != 0 || End2 == nullptr || *End2 != 0 || !std::isfinite(Lat) ||
      !std::isfinite(Lon) || std::fabs(Lat) > 90 || std::fabs(Lon) > 180) {
    Err << "usage: iedump --gps LAT LON FILE...   (decimal degrees, south and west negative)\n";
    return 2;
  }
  return EditFiles({Args.begin() + 3, Args.end()}, Err, [&](const std::string& F, std::string& Why) {
    TDerorIrIO IO;
    if (!IO.ParamsFromFile(F, false)) {
      Why = IO.LastError();
      return false;
    }
    const int Type = IO.Params().FileType;
    if (Type != ftTIFF && Type != ftJPEG) {
      const TIEFileFormatInfo* Info = GetFormatInfo(Type);
      Why = "a position is written into JPEG and TIFF files only; this file holds " +
            (Info != nullptr ? Info->FullName : "file type " + std::to_string(Type));
      return false;
    }
    IO.Params().SetEXIF_GPSLatitude(Lat);
    IO.Params().SetEXIF_GPSLongitude(Lon);
    const bool Tiff = Type == ftTIFF;
    const int Page = IO.Params().ImageIndex();
    const bool Ok = Tiff ? IO.InjectTIFFEXIF(F, F, Page, TIERewriteCheck::Gps(Page))
                         : IO.InjectJpegEXIF(F, TIERewriteCheck::Gps());
    if (!Ok) Why = IO.LastError();
    // What the rewrite could not keep as it was (a damaged EXIF block
    // replaced) is said as the lossless turns say it.
    for (const std::string& W : IO.LastWarnings()) Err << "iedump: warning: " << F << ": " << W << "\n";
    return Ok;
  });
}

int RewriteRowsCommand(TIEDumpOut& Out) {
  static const char* const kDirs[] = {"IFD0", "ExifIFD", "GPS", "InteropIFD", "IFD1", "any", "MakerNotes"};
  for (const TIERewriteRow& R : IERewriteRows()) {
    std::string Ops;
    for (const auto& [Bit, Name] : {std::pair{roGps, "gps"}, {roTurn, "turn"}, {roSave, "save"}})
      if (R.Ops & Bit) Ops += (Ops.empty() ? "" : ",") + std::string(Name);
    Out << Ops << "\t" << kDirs[int(R.Row.Dir)] << "\t" << R.Name << "\t" << R.Why << "\n";
  }
  return 0;
}

}  // namespace

int IEDumpRun(const std::vector<std::string>& Args, TIEDumpOut& Out, TIEDumpOut& Err) {
  if (Args.size() == 1 && Args[0] == "--rewrite-rows") return RewriteRowsCommand(Out);
  if (!Args.empty() && Args[0] == "--lossless") return LosslessCommand(Args, Err);
  if (!Args.empty() && Args[0] == "--gps") return GpsCommand(Args, Err);
  TIEDumpArgs A;
  std::string Error;
  if (!IEDumpParseArgs(Args, A, Error)) {
    Err << "iedump: " << Error << "\n"
        << "usage: iedump INPUT OUTPUT.pam|--null [--page N] [--scale N] [--params] [--password PW] [--fit WxH]\n"
        << "       iedump --save OUTPUT INPUT\n";
    return 2;
  }
  TIEBitmap Bitmap;
  TDerorIrIO IO(&Bitmap);
  // The file a failure is about: the input until the save begins.
  const std::string* Subject = &A.Input;
  try {
    TIOParams& P = IO.Params();
    if (A.Page >= 0) P.SetImageIndex(A.Page);
    P.JPEG_Scale = A.Scale == 2 ? ioJPEG_HALF : A.Scale == 4 ? ioJPEG_QUARTER : A.Scale == 8 ? ioJPEG_EIGHTH
                                                                                              : ioJPEG_FULLSIZE;
    // An address goes to the front's URL load, which says why it failed.
    if (!IsAddress(A.Input) && !FileExists(A.Input)) {
      Err << "iedump: " << A.Input << ": no such file\n";
      return 1;
    }
    // Loaded as the image window loads for a display of that size: a JPEG
    // through DCT scaling, camera files at half size or their preview, a
    // JPEG 2000 at a reduced level, PDF pages and metafiles drawn to fit.
    if (A.FitWidth > 0) P.OptimizeLoadingParams(A.FitWidth, A.FitHeight, false);
    // A save converts as the image window's Save As does: the picture is
    // turned upright by its EXIF orientation, which then says 1. The PAM
    // keeps the stored pixels.
    if (A.Save) P.SetEnableAdjustOrientation(true);
    // A PDF page with a password or a size goes through the PDF load itself.
    const bool Pdf = (!A.Password.empty() || A.FitWidth > 0) && DetectFileFormat(A.Input, 0) == ftPDF;
    bool Loaded = (Pdf ? IO.LoadFromFilePDF(A.Input, A.FitWidth, A.FitHeight, A.Password)
                       : IO.LoadFromFile(A.Input, true)) &&
                  !IO.Aborting();
    if (!Loaded && !Pdf) Loaded = LoadVideoFrame(IO, A.Input, A.Page);
    PrintWarnings(IO, Err);
    if (!Loaded || Bitmap.IsEmpty()) {
      Err << "iedump: " << A.Input << ": " << Reason(IO, "the file holds no image") << "\n";
      return 1;
    }
    Subject = &A.Output;
    if (A.Save) {
      // A save writes the one page loaded. The image window saves a file of
      // several pages only under another name and refuses that name being
      // the file itself: a save over it would drop the other pages.
      const int32_t Pages = P.ImageCount(), Page = std::max(P.ImageIndex(), 0) + 1;
      if (Pages > 1 && SameFile(A.Input, A.Output)) {
        Err << "iedump: " << A.Output << ": the file holds " << Pages << " pages and a save writes page " << Page
            << " alone, which would drop the others; it is not saved over itself (save it under another name); "
               "the file was left unchanged\n";
        return 1;
      }
      IO.SaveToFile(A.Output);
      PrintWarnings(IO, Err);
      if (IO.Aborting()) {
        Err << "iedump: " << A.Output << ": " << Reason(IO, "the image could not be saved") << "\n";
        return 1;
      }
      if (Pages > 1)
        Err << "iedump: " << A.Output << ": holds page " << Page << " of the " << Pages << " of " << A.Input << "\n";
      return 0;
    }
    if (!A.Null) {
      // A device or a pipe (/dev/null, /dev/stdout) is written as it is;
      // a file is replaced whole or not at all.
      struct stat St;
      if (::stat(A.Output.c_str(), &St) == 0 && (S_ISCHR(St.st_mode) || S_ISFIFO(St.st_mode))) {
        TFileStream S(A.Output, fmOpenWrite);
        IEWritePAM(Bitmap, S);
      } else {
        AtomicWriteFile(A.Output, [&](TStream& S) { IEWritePAM(Bitmap, S); });
      }
    }
    if (A.Params) IEPrintParams(P, Out);
    return 0;
  } catch (const std::exception& E) {
    // The reason the component kept names the format and the first cause;
    // the exception's text is what is left when it kept none.
    Err << "iedump: " << *Subject << ": " << Reason(IO, E.what()) << "\n";
  }
  return 1;
}
