// HD Photo over jxrlib.
//
// jxrlib dates from 2017 and is not robust against damaged files (fuzzing
// finds heap overflows and endless loops in its decoder within minutes), so
// the container is checked here first (signature, directory, sizes through
// the limits record, code-stream header against the directory) and the
// decoding itself runs in a short-lived child process with a time and an
// address-space limit: a crash or hang of the library costs that child and
// turns into a failure with a reason. The parent sizes the frame from the
// checked header; the child sends its rows through a pipe.
#include "platform/imaging/jxrcodec.h"

#include <poll.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/rtl/ielimitsrec.h"
#include "platform/imaging/jxrcontainer.h"
#include "platform/rtl/hugepages.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlsyslib.h"

// The library's headers need the definitions its pkg-config file names
// (portable build, no timing code); they are C headers.
#ifndef __ANSI__
#define __ANSI__
#endif
#ifndef DISABLE_PERF_MEASUREMENT
#define DISABLE_PERF_MEASUREMENT
#endif
extern "C" {
#include <JXRGlue.h>
}
#undef min
#undef max

namespace lmr::imaging {

namespace {

using namespace jxr;

// jxrlib is opened on the first HD Photo file decoded or written, in the
// parent (never in the decoding child: opening a library in the child of a
// process with threads could wait forever on a lock another thread held).
#define LMR_JPEGXR_FUNCTIONS(X) X(CreateWS_Memory)
#define LMR_JXRGLUE_FUNCTIONS(X) X(PKImageDecode_Create_WMP) X(PKImageEncode_Create_WMP)
LMR_JPEGXR_FUNCTIONS(IE_SYSTEM_POINTER)
LMR_JXRGLUE_FUNCTIONS(IE_SYSTEM_POINTER)

TIESystemLibrary gJpegxr("libjpegxr.so.0");
TIESystemLibrary gJxrglue("libjxrglue.so.0");

// Opens both libraries once; false with the reason when one is missing.
bool JxrLoaded(std::string& Reason) {
  if (!gJpegxr.Open({LMR_JPEGXR_FUNCTIONS(IE_SYSTEM_SLOT)})) return Reason = "HD Photo: " + gJpegxr.Why(), false;
  if (!gJxrglue.Open({LMR_JXRGLUE_FUNCTIONS(IE_SYSTEM_SLOT)})) return Reason = "HD Photo: " + gJxrglue.Why(), false;
  return true;
}

// ---- Decoding inside the child ----

float HalfToFloat(uint16_t H) {
  int Exp = (H >> 10) & 31, Man = H & 1023;
  float V = Exp == 0 ? std::ldexp(float(Man), -24)
                     : Exp == 31 ? (Man ? 0.0f : INFINITY) : std::ldexp(float(Man | 1024), Exp - 25);
  return (H & 0x8000) ? -V : V;
}

// One sample of a native row as float.
float SampleOf(const TJxrPixelFormat& F, const uint8_t* Px, int Channel) {
  switch (F.Sample) {
    case TJxrSample::U8: return Px[Channel] / 255.0f;
    case TJxrSample::U16: {
      uint16_t V;
      std::memcpy(&V, Px + 2 * Channel, 2);
      return V / 65535.0f;
    }
    case TJxrSample::Half: {
      uint16_t V;
      std::memcpy(&V, Px + 2 * Channel, 2);
      return HalfToFloat(V);
    }
    case TJxrSample::Float: {
      float V;
      std::memcpy(&V, Px + 4 * Channel, 4);
      return std::isnan(V) ? 0.0f : V;
    }
    case TJxrSample::Fixed16: {
      int16_t V;
      std::memcpy(&V, Px + 2 * Channel, 2);
      return V / 8192.0f;
    }
    case TJxrSample::Fixed32: {
      int32_t V;
      std::memcpy(&V, Px + 4 * Channel, 4);
      return float(V) / 16777216.0f;
    }
    case TJxrSample::Rgbe: {
      if (Px[3] == 0) return 0.0f;
      return std::ldexp(float(Px[Channel]), int(Px[3]) - 136);
    }
    default: return 0.0f;
  }
}

// Converts one native row into the output layout.
void ConvertRow(const TJxrPixelFormat& F, const uint8_t* In, uint8_t* Out, uint32_t Width, TRawFormat OutFormat) {
  const size_t Bpp = F.Bits / 8;
  for (uint32_t x = 0; x < Width; ++x, In += Bpp) {
    switch (F.Sample) {
      case TJxrSample::Packed555:
      case TJxrSample::Packed565: {
        uint16_t V;
        std::memcpy(&V, In, 2);
        int R, G, B;
        if (F.Sample == TJxrSample::Packed555) {
          R = (V >> 10) & 31, G = (V >> 5) & 31, B = V & 31;
          G = (G << 3) | (G >> 2);
        } else {
          R = (V >> 11) & 31, G = (V >> 5) & 63, B = V & 31;
          G = (G << 2) | (G >> 4);
        }
        Out[3 * x] = uint8_t((B << 3) | (B >> 2));
        Out[3 * x + 1] = uint8_t(G);
        Out[3 * x + 2] = uint8_t((R << 3) | (R >> 2));
        break;
      }
      case TJxrSample::Packed101010: {
        uint32_t V;
        std::memcpy(&V, In, 4);
        uint16_t C[3] = {uint16_t((V >> 20) & 1023), uint16_t((V >> 10) & 1023), uint16_t(V & 1023)};
        for (int c = 0; c < 3; ++c) {
          uint16_t S = uint16_t((C[c] << 6) | (C[c] >> 4));
          std::memcpy(Out + 6 * x + 2 * c, &S, 2);
        }
        break;
      }
      case TJxrSample::Cmyk8: {
        int K = 255 - In[3];
        Out[3 * x] = uint8_t((255 - In[2]) * K / 255);
        Out[3 * x + 1] = uint8_t((255 - In[1]) * K / 255);
        Out[3 * x + 2] = uint8_t((255 - In[0]) * K / 255);
        break;
      }
      default:
        if (OutFormat == TRawFormat::RGBAFloat) {
          float V[4];
          if (F.Channels == 1) {
            V[0] = V[1] = V[2] = SampleOf(F, In, 0);
            V[3] = 1.0f;
          } else {
            for (int c = 0; c < 3; ++c) V[c] = SampleOf(F, In, c);
            V[3] = F.Alpha ? SampleOf(F, In, 3) : 1.0f;
          }
          std::memcpy(Out + 16 * x, V, 16);
        } else if (OutFormat == TRawFormat::BGR24 || OutFormat == TRawFormat::BGRA32) {
          // 8-bit colour in another order or with padding.
          const int N = OutFormat == TRawFormat::BGRA32 ? 4 : 3;
          uint8_t* D = Out + size_t(N) * x;
          D[0] = In[F.Bgr ? 0 : 2];
          D[1] = In[1];
          D[2] = In[F.Bgr ? 2 : 0];
          if (N == 4) D[3] = In[3];
        }
        break;
    }
  }
}

// Undoes premultiplied alpha of an 8-bit BGRA or 16-bit RGBA row.
void Unpremultiply(uint8_t* Row, uint32_t Width, TRawFormat Format) {
  if (Format == TRawFormat::BGRA32) {
    for (uint32_t x = 0; x < Width; ++x) {
      uint8_t* P = Row + 4 * x;
      if (P[3] == 0 || P[3] == 255) continue;
      for (int c = 0; c < 3; ++c) P[c] = uint8_t(std::min(255, (P[c] * 255 + P[3] / 2) / P[3]));
    }
  } else if (Format == TRawFormat::RGBA64) {
    for (uint32_t x = 0; x < Width; ++x) {
      uint16_t P[4];
      std::memcpy(P, Row + 8 * x, 8);
      if (P[3] == 0 || P[3] == 65535) continue;
      for (int c = 0; c < 3; ++c) P[c] = uint16_t(std::min<uint32_t>(65535, (P[c] * 65535u + P[3] / 2) / P[3]));
      std::memcpy(Row + 8 * x, P, 8);
    }
  } else if (Format == TRawFormat::RGBAFloat) {
    for (uint32_t x = 0; x < Width; ++x) {
      float P[4];
      std::memcpy(P, Row + 16 * x, 16);
      if (P[3] > 0.0f && P[3] != 1.0f)
        for (int c = 0; c < 3; ++c) P[c] /= P[3];
      std::memcpy(Row + 16 * x, P, 16);
    }
  }
}

// Decodes with jxrlib into Out (Stride bytes per row, output layout of
// Info). Runs in the child. Answers 0 or a failure code.
int DecodeWithLibrary(const uint8_t* Data, size_t Size, const TJxrInfo& Info, uint8_t* Out, size_t Stride) {
  struct WMPStream* Stream = nullptr;
  if (CreateWS_Memory(&Stream, const_cast<uint8_t*>(Data), Size) != WMP_errSuccess) return 1;
  PKImageDecode* Dec = nullptr;
  if (PKImageDecode_Create_WMP(&Dec) != WMP_errSuccess) return 1;
  if (Dec->Initialize(Dec, Stream) != WMP_errSuccess) return 2;
  Dec->fStreamOwner = 1;
  I32 W = 0, H = 0;
  Dec->GetSize(Dec, &W, &H);
  if (uint32_t(W) != Info.Width || uint32_t(H) != Info.Height) return 3;
  Dec->WMP.wmiI.cROILeftX = 0;
  Dec->WMP.wmiI.cROITopY = 0;
  Dec->WMP.wmiI.cROIWidth = size_t(W);
  Dec->WMP.wmiI.cROIHeight = size_t(H);
  Dec->WMP.wmiI.cThumbnailWidth = size_t(W);
  Dec->WMP.wmiI.cThumbnailHeight = size_t(H);
  Dec->WMP.wmiI.bSkipFlexbits = 0;
  Dec->WMP.wmiI.oOrientation = O_NONE;
  Dec->WMP.wmiI.cPostProcStrength = 0;
  Dec->WMP.wmiSCP.bVerbose = 0;
  // Alpha comes as a second code stream (planar: the library sets
  // bHasAlpha) or as a plane inside the image's own code stream
  // (interleaved: no flag is set for it); both decode when the pixel format
  // has alpha. Without it the alpha bytes of the rows stay 0: a picture
  // transparent everywhere.
  Dec->WMP.wmiSCP.uAlphaMode = Dec->WMP.bHasAlpha || Info.Format->Alpha ? 2 : 0;
  PKRect Rect = {0, 0, W, H};
  const TJxrPixelFormat& F = *Info.Format;
  const bool Direct = F.Direct;
  const size_t NativeStride = ((size_t(W) * F.Bits + 7) / 8 + 15) & ~size_t(15);
  std::vector<uint8_t> Native;
  uint8_t* Target = Out;
  size_t TargetStride = Stride;
  if (!Direct) {
    Native.resize(NativeStride * size_t(H));
    Target = Native.data();
    TargetStride = NativeStride;
  }
  if (Dec->Copy(Dec, &Rect, Target, U32(TargetStride)) != WMP_errSuccess) return 4;
  if (!Direct)
    for (I32 y = 0; y < H; ++y)
      ConvertRow(F, Native.data() + size_t(y) * NativeStride, Out + size_t(y) * Stride, uint32_t(W), Info.Output);
  if (F.Premultiplied)
    for (I32 y = 0; y < H; ++y) Unpremultiply(Out + size_t(y) * Stride, uint32_t(W), Info.Output);
  Dec->Release(&Dec);
  return 0;
}

const char* ChildFailure(int Code) {
  switch (Code) {
    case 1: return "the decoder could not be set up";
    case 2: return "the decoder rejected the file's header";
    case 3: return "the code stream's size differs from the container's";
    case 4: return "the decoder failed on the image data";
    default: return "the decoder failed";
  }
}

// Reads exactly N bytes from Fd before Deadline; false on end, error or
// time out (TimedOut tells which).
bool ReadFully(int Fd, uint8_t* To, size_t N, std::chrono::steady_clock::time_point Deadline, bool& TimedOut) {
  while (N > 0) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) {
      TimedOut = true;
      return false;
    }
    pollfd P = {Fd, POLLIN, 0};
    int Ready = poll(&P, 1, int(std::min<int64_t>(Left.count(), 1000)));
    if (Ready < 0 && errno != EINTR) return false;
    if (Ready <= 0) continue;
    ssize_t Got = read(Fd, To, N);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) return false;
    To += Got;
    N -= size_t(Got);
  }
  return true;
}

bool WriteFully(int Fd, const uint8_t* From, size_t N) {
  while (N > 0) {
    ssize_t Put = write(Fd, From, N);
    if (Put < 0 && errno == EINTR) continue;
    if (Put <= 0) return false;
    From += Put;
    N -= size_t(Put);
  }
  return true;
}

// The output frame of a checked header: size, layout and stride.
TRawFrame ShapeOf(const TJxrInfo& Info) {
  TRawFrame Shape;
  Shape.Format = Info.Output;
  Shape.Width = Info.Width;
  Shape.Height = Info.Height;
  Shape.Stride = RawRowBytes(Info.Width, Info.Output);
  return Shape;
}

// Memory the child decodes into: written whole by the library, so not
// cleared, and asked for in huge pages (a 36 MB frame faults in 18 pieces
// rather than 9000).
struct TChildRows {
  explicit TChildRows(size_t Bytes) : P(IEAllocHugeBlock(Bytes)) {}
  ~TChildRows() { std::free(P); }
  void* P = nullptr;
};

// Where the parent puts the rows: asked for after the fork (memory touched
// before it would be shared with the child, and every page written would
// first be copied); null when there is no memory.
using TRowsTarget = std::function<uint8_t*(size_t& Stride)>;

// What the library printed in the child: jxrlib writes what it does not
// know ("Unrecognized WMPTag: ...") to the standard output, so the child's
// standard output and error go to a file in memory instead of the program's
// terminal. The first line, for the reason of a failed decode.
class TChildMessages {
public:
  TChildMessages() : fFd(memfd_create("lmr-jxr-messages", MFD_CLOEXEC)) {}
  ~TChildMessages() {
    if (fFd >= 0) close(fFd);
  }
  TChildMessages(const TChildMessages&) = delete;
  TChildMessages& operator=(const TChildMessages&) = delete;
  // In the child: both streams to the file (or nowhere), dropping what the
  // parent's buffers held at the fork.
  void Redirect() const {
    const int To = fFd >= 0 ? fFd : open("/dev/null", O_WRONLY);
    __fpurge(stdout);
    __fpurge(stderr);
    if (To >= 0) {
      dup2(To, STDOUT_FILENO);
      dup2(To, STDERR_FILENO);
    }
  }
  // In the parent, once the child has ended.
  std::string FirstLine() const {
    char Text[200] = {};
    const ssize_t N = fFd >= 0 ? pread(fFd, Text, sizeof Text - 1, 0) : 0;
    std::string Line(Text, size_t(std::max<ssize_t>(N, 0)));
    Line = Line.substr(0, Line.find_first_of("\r\n"));
    for (char& C : Line)
      if (static_cast<unsigned char>(C) < 0x20) C = ' ';
    return Line;
  }

private:
  int fFd;
};

// Runs the decoder in a child process; the child sends a result byte and,
// on success, the pixel rows through a pipe straight into the target's rows.
bool DecodeIsolated(const uint8_t* Data, size_t Size, const TJxrInfo& Info, const TRowsTarget& Target,
                    std::string& Reason) {
  if (!JxrLoaded(Reason)) return false;
  const TRawFrame Shape = ShapeOf(Info);
  const size_t Bytes = Shape.Stride * Shape.Height;
  int Pipe[2];
  if (pipe(Pipe) != 0) {
    Reason = "HD Photo: could not start the decoder process (no pipe)";
    return false;
  }
  // Fewer, larger transfers (the call may fail; the default size works).
  fcntl(Pipe[1], F_SETPIPE_SZ, 1 << 20);
  const TChildMessages Messages;
  pid_t Pid = fork();
  if (Pid == 0) {
    close(Pipe[0]);
    Messages.Redirect();
    // Address space: what the process has now, plus a working budget of a
    // few times the image.
    rlimit Lim;
    if (getrlimit(RLIMIT_AS, &Lim) == 0) {
      long Pages = 0;
      if (FILE* F = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(F, "%ld", &Pages) != 1) Pages = 0;
        std::fclose(F);
      }
      rlim_t Want = rlim_t(Pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20) + rlim_t(Bytes) * 6;
      if (Lim.rlim_max == RLIM_INFINITY || Want < Lim.rlim_max) {
        Lim.rlim_cur = Want;
        setrlimit(RLIMIT_AS, &Lim);
      }
    }
    TChildRows Rows(Bytes);
    uint8_t Code = Rows.P == nullptr ? uint8_t(1)
                                     : uint8_t(DecodeWithLibrary(Data, Size, Info, static_cast<uint8_t*>(Rows.P),
                                                                 Shape.Stride));
    std::fflush(nullptr);  // the library's lines, before the result
    if (WriteFully(Pipe[1], &Code, 1) && Code == 0) WriteFully(Pipe[1], static_cast<uint8_t*>(Rows.P), Bytes);
    _exit(0);
  }
  close(Pipe[1]);
  if (Pid < 0) {
    close(Pipe[0]);
    Reason = "HD Photo: could not start the decoder process";
    return false;
  }
  // A generous time limit: ten seconds plus one per million pixels (the
  // library decodes tens of millions per second).
  const double Seconds = 10.0 + double(Info.Width) * Info.Height / 1e6;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(Seconds * 1000));
  bool TimedOut = false;
  uint8_t C = 0;
  int Code = ReadFully(Pipe[0], &C, 1, Deadline, TimedOut) ? C : -1;
  bool Complete = Code == 0;
  size_t DstStride = 0;
  uint8_t* Dst = Complete ? Target(DstStride) : nullptr;
  if (Complete && Dst == nullptr) {
    Complete = false;
  } else if (Complete && DstStride == Shape.Stride) {
    Complete = ReadFully(Pipe[0], Dst, Bytes, Deadline, TimedOut);
  } else {
    for (uint32_t y = 0; Complete && y < Shape.Height; ++y)
      Complete = ReadFully(Pipe[0], Dst + size_t(y) * DstStride, Shape.Stride, Deadline, TimedOut);
  }
  if (TimedOut) kill(Pid, SIGKILL);
  int Status = 0;
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  close(Pipe[0]);
  if (TimedOut)
    Reason = IEFormat("HD Photo: decoding took longer than %.0f seconds and was stopped (damaged file)", Seconds);
  else if (WIFSIGNALED(Status))
    Reason = IEFormat("HD Photo: the decoder crashed on this file (signal %d; damaged file)", WTERMSIG(Status));
  else if (Code < 0 && WIFEXITED(Status) && WEXITSTATUS(Status) != 0)
    Reason = IEFormat("HD Photo: the decoder crashed on this file (exit status %d; damaged file)", WEXITSTATUS(Status));
  else if (Code < 0)
    Reason = "HD Photo: the decoder stopped without a result (out of memory or damaged file)";
  else if (Code != 0)
    Reason = IEFormat("HD Photo: %s (damaged file)", ChildFailure(Code));
  else if (Dst == nullptr)
    Reason = "HD Photo: not enough memory for the frame";
  else if (!Complete)
    Reason = "HD Photo: the decoder process ended before all pixels arrived (out of memory)";
  const bool Ok = Complete && !TimedOut;
  if (const std::string Said = Messages.FirstLine(); !Ok && !Said.empty()) Reason += " (the decoder said: " + Said + ")";
  return Ok;
}

}  // namespace

bool JxrIsFormat(const uint8_t* Data, size_t Size) {
  return Data != nullptr && Size >= 8 && Data[0] == 'I' && Data[1] == 'I' && Data[2] == 0xBC && Data[3] <= 1;
}

int JxrFrameCount(const uint8_t* Data, size_t Size, std::string& Reason) {
  TJxrInfo Info;
  if (!ParseContainer(Data, Size, Info, Reason)) return -1;
  return 1;
}

namespace {

bool FrameInfo(const uint8_t* Data, size_t Size, int Index, TJxrInfo& Info, std::string& Reason);

bool DecodeFrame(const uint8_t* Data, size_t Size, int Index, TRawFrame& Out, std::string& Reason) {
  TJxrInfo Info;
  if (!FrameInfo(Data, Size, Index, Info, Reason)) return false;
  Out = TRawFrame();
  auto Target = [&](size_t& Stride) -> uint8_t* {
    RawAllocate(Out, Info.Width, Info.Height, Info.Output);
    Stride = Out.Stride;
    return Out.Pixels.data();
  };
  if (!DecodeIsolated(Data, Size, Info, Target, Reason)) {
    Out = TRawFrame();
    return false;
  }
  Out.DpiX = Info.DpiX;
  Out.DpiY = Info.DpiY;
  Out.Metadata = std::move(Info.Metadata);
  return true;
}

bool FrameInfo(const uint8_t* Data, size_t Size, int Index, TJxrInfo& Info, std::string& Reason) {
  if (!ParseContainer(Data, Size, Info, Reason)) return false;
  if (Index == 0) return true;
  Reason = IEFormat("HD Photo: frame %d does not exist (the file holds frame 0)", Index);
  return false;
}

}  // namespace

bool JxrDecodeFrame(const uint8_t* Data, size_t Size, int Index, TRawFrame& Out, std::string& Reason) {
  try {
    return DecodeFrame(Data, Size, Index, Out, Reason);
  } catch (const std::bad_alloc&) {
    Out = TRawFrame();
    Reason = "HD Photo: not enough memory for the frame";
    return false;
  }
}

bool JxrFrameShape(const uint8_t* Data, size_t Size, int Index, TRawFrame& Shape, std::string& Reason) {
  TJxrInfo Info;
  if (!FrameInfo(Data, Size, Index, Info, Reason)) return false;
  Shape = ShapeOf(Info);
  Shape.DpiX = Info.DpiX;
  Shape.DpiY = Info.DpiY;
  Shape.Metadata = std::move(Info.Metadata);
  return true;
}

bool JxrDecodeFrameInto(const uint8_t* Data, size_t Size, int Index, uint8_t* Dst, size_t Stride,
                        std::string& Reason) {
  TJxrInfo Info;
  if (!FrameInfo(Data, Size, Index, Info, Reason)) return false;
  if (Stride < ShapeOf(Info).Stride) {
    Reason = "HD Photo: the rows given are shorter than the frame's";
    return false;
  }
  return DecodeIsolated(Data, Size, Info, [&](size_t& S) { return S = Stride, Dst; }, Reason);
}

// ---- Encoder ----

namespace {

// A growing output stream for the library.
struct TVectorStream {
  WMPStream S;  // first: the library passes &S around
  std::vector<uint8_t>* Buf;
  size_t Pos;
};

TVectorStream* Self(WMPStream* Me) { return reinterpret_cast<TVectorStream*>(Me); }

ERR StreamClose(WMPStream** Me) {
  *Me = nullptr;  // the caller owns the stream object
  return WMP_errSuccess;
}
Bool StreamEOS(WMPStream* Me) { return Self(Me)->Pos >= Self(Me)->Buf->size(); }
ERR StreamRead(WMPStream* Me, void* Pv, size_t Cb) {
  TVectorStream* V = Self(Me);
  if (V->Pos > V->Buf->size() || Cb > V->Buf->size() - V->Pos) return WMP_errBufferOverflow;
  std::memcpy(Pv, V->Buf->data() + V->Pos, Cb);
  V->Pos += Cb;
  return WMP_errSuccess;
}
ERR StreamWrite(WMPStream* Me, const void* Pv, size_t Cb) {
  TVectorStream* V = Self(Me);
  if (V->Pos + Cb > V->Buf->size()) V->Buf->resize(V->Pos + Cb);
  if (Cb) std::memcpy(V->Buf->data() + V->Pos, Pv, Cb);
  V->Pos += Cb;
  return WMP_errSuccess;
}
ERR StreamSetPos(WMPStream* Me, size_t Off) {
  Self(Me)->Pos = Off;
  return WMP_errSuccess;
}
ERR StreamGetPos(WMPStream* Me, size_t* Off) {
  *Off = Self(Me)->Pos;
  return WMP_errSuccess;
}

// The file layout an input layout is written as, and the rows converted
// to it.
struct TEncodePlan {
  const char* Format;
  size_t Bpp;  // bytes per pixel of the rows handed to the library
  bool Alpha;
};

TEncodePlan PlanOf(const TRawFrame& In, bool UseAlpha) {
  bool PaletteAlpha = In.Format == TRawFormat::Indexed8 &&
                      std::any_of(In.Palette.begin(), In.Palette.end(), [](uint32_t C) { return (C >> 24) != 255; });
  switch (In.Format) {
    case TRawFormat::Gray8:
    case TRawFormat::BlackWhite: return {"8bppGray", 1, false};
    case TRawFormat::Gray16: return {"16bppGray", 2, false};
    case TRawFormat::RGB48: return {"48bppRGB", 6, false};
    case TRawFormat::RGBA64: return UseAlpha ? TEncodePlan{"64bppRGBA", 8, true} : TEncodePlan{"48bppRGB", 6, false};
    case TRawFormat::RGBAFloat:
      return UseAlpha ? TEncodePlan{"128bppRGBAFloat", 16, true} : TEncodePlan{"128bppRGBFloat", 16, false};
    case TRawFormat::GrayAlpha8:
    case TRawFormat::BGRA32: return UseAlpha ? TEncodePlan{"32bppBGRA", 4, true} : TEncodePlan{"24bppBGR", 3, false};
    case TRawFormat::Indexed8:
      return UseAlpha && PaletteAlpha ? TEncodePlan{"32bppBGRA", 4, true} : TEncodePlan{"24bppBGR", 3, false};
    default: return {"24bppBGR", 3, false};
  }
}

// Row y of In in the plan's layout.
void EncodeRow(const TRawFrame& In, const TEncodePlan& Plan, uint32_t y, uint8_t* Out) {
  const uint8_t* Row = In.Pixels.data() + size_t(y) * In.Stride;
  const size_t InBpp = RawBytesPerPixel(In.Format);
  if (InBpp == Plan.Bpp && In.Format != TRawFormat::Indexed8 && In.Format != TRawFormat::GrayAlpha8) {
    std::memcpy(Out, Row, size_t(In.Width) * InBpp);
    if (In.Format == TRawFormat::RGBAFloat && !Plan.Alpha)
      for (uint32_t x = 0; x < In.Width; ++x) std::memset(Out + 16 * x + 12, 0, 4);
    return;
  }
  for (uint32_t x = 0; x < In.Width; ++x) {
    uint8_t* D = Out + Plan.Bpp * x;
    switch (In.Format) {
      case TRawFormat::BlackWhite: D[0] = (Row[x / 8] & (0x80 >> (x % 8))) ? 255 : 0; break;
      case TRawFormat::RGBA64: std::memcpy(D, Row + 8 * size_t(x), 6); break;
      case TRawFormat::BGRA32: std::memcpy(D, Row + 4 * size_t(x), 3); break;
      case TRawFormat::GrayAlpha8:
        D[0] = D[1] = D[2] = Row[2 * x];
        if (Plan.Alpha) D[3] = Row[2 * x + 1];
        break;
      case TRawFormat::Indexed8: {
        uint32_t C = Row[x] < In.Palette.size() ? In.Palette[Row[x]] : 0xFF000000u;
        D[0] = uint8_t(C);
        D[1] = uint8_t(C >> 8);
        D[2] = uint8_t(C >> 16);
        if (Plan.Alpha) D[3] = uint8_t(C >> 24);
        break;
      }
      default: break;
    }
  }
}

}  // namespace

static bool EncodeFrame(const TRawFrame& In, const TJxrEncodeOptions& Options, std::vector<uint8_t>& Out,
                        std::string& Reason) {
  if (!RawFrameValid(In, "HD Photo", Reason)) return false;
  if (!RawCheckImage("HD Photo", In.Width, In.Height, 32, -1, TIEDataCoding::Any, Reason)) return false;
  if (!JxrLoaded(Reason)) return false;
  const TEncodePlan Plan = PlanOf(In, Options.UseAlpha);
  const TJxrPixelFormat* Pf = PixelFormatByName(Plan.Format);
  const size_t Stride = (size_t(In.Width) * Plan.Bpp + 15) & ~size_t(15);
  std::vector<uint8_t> Pixels(Stride * In.Height);
  for (uint32_t y = 0; y < In.Height; ++y) EncodeRow(In, Plan, y, Pixels.data() + size_t(y) * Stride);

  const bool Lossless = !(Options.Quality < 1.0f);
  CWMIStrCodecParam P;
  std::memset(&P, 0, sizeof(P));
  P.bVerbose = 0;
  P.bdBitDepth = BD_LONG;
  P.bfBitstreamFormat = Options.FrequencyOrder ? FREQUENCY : SPATIAL;
  P.bProgressiveMode = 1;
  P.sbSubband = SB_ALL;
  P.uAlphaMode = Plan.Alpha ? 2 : 0;
  P.olOverlap = Lossless ? OL_NONE : OL_ONE;
  P.cfColorFormat = (Lossless || Options.Quality >= 0.8f) ? YUV_444 : YUV_420;
  // Quantiser index: 1 is lossless; lower quality, coarser steps.
  float Q = std::clamp(Options.Quality, 0.0f, 1.0f);
  P.uiDefaultQPIndex = Lossless ? 1 : uint8_t(std::clamp(int(std::lround(2 + (1.0f - Q) * 120.0f)), 2, 255));
  P.uiDefaultQPIndexAlpha = P.uiDefaultQPIndex;
  const uint32_t MbCols = (In.Width + 15) / 16, MbRows = (In.Height + 15) / 16;
  uint32_t TilesX = std::min<uint32_t>({Options.HorizontalTileSlices, MbCols - 1, 4095});
  uint32_t TilesY = std::min<uint32_t>({Options.VerticalTileSlices, MbRows - 1, 4095});
  P.cNumOfSliceMinus1V = TilesX;
  for (uint32_t i = 0; i <= TilesX; ++i) P.uiTileX[i] = (i + 1) * MbCols / (TilesX + 1) - i * MbCols / (TilesX + 1);
  P.cNumOfSliceMinus1H = TilesY;
  for (uint32_t i = 0; i <= TilesY; ++i) P.uiTileY[i] = (i + 1) * MbRows / (TilesY + 1) - i * MbRows / (TilesY + 1);

  Out.clear();
  TVectorStream VS;
  std::memset(&VS.S, 0, sizeof(VS.S));
  VS.S.Close = StreamClose;
  VS.S.EOS = StreamEOS;
  VS.S.Read = StreamRead;
  VS.S.Write = StreamWrite;
  VS.S.SetPos = StreamSetPos;
  VS.S.GetPos = StreamGetPos;
  VS.Buf = &Out;
  VS.Pos = 0;
  PKImageEncode* Enc = nullptr;
  if (PKImageEncode_Create_WMP(&Enc) != WMP_errSuccess) {
    Reason = "HD Photo: the encoder could not be created";
    return false;
  }
  PKPixelFormatGUID Guid;
  std::memcpy(&Guid, Pf->Guid, 16);
  ERR E = Enc->Initialize(Enc, &VS.S, &P, sizeof(P));
  if (E == WMP_errSuccess && Plan.Alpha) Enc->WMP.wmiSCP_Alpha.uiDefaultQPIndex = P.uiDefaultQPIndexAlpha;
  if (E == WMP_errSuccess) E = Enc->SetPixelFormat(Enc, Guid);
  if (E == WMP_errSuccess) E = Enc->SetSize(Enc, I32(In.Width), I32(In.Height));
  if (E == WMP_errSuccess)
    E = Enc->SetResolution(Enc, Float(Options.DpiX > 0 ? Options.DpiX : 96.0), Float(Options.DpiY > 0 ? Options.DpiY : 96.0));
  if (E == WMP_errSuccess) E = Enc->WritePixels(Enc, In.Height, Pixels.data(), U32(Stride));
  Enc->Release(&Enc);
  if (E != WMP_errSuccess || Out.empty()) {
    Reason = IEFormat("HD Photo: the encoder failed (code %d) on a %u x %u %s image", int(E), In.Width, In.Height,
                      Plan.Format);
    Out.clear();
    return false;
  }
  return true;
}

bool JxrEncode(const TRawFrame& In, const TJxrEncodeOptions& Options, std::vector<uint8_t>& Out, std::string& Reason) {
  try {
    return EncodeFrame(In, Options, Out, Reason);
  } catch (const std::bad_alloc&) {
    Out.clear();
    Reason = "HD Photo: not enough memory for the file";
    return false;
  }
}

}  // namespace lmr::imaging
