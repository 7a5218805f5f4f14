// iebench: times the image library's hot paths and prints one line per case.
//
//   iebench [--repeat N] [--size WxH] [--photo WxH] [--jpeg WxH] [--frames N] [--only TEXT] [--folder DIR]
//           [FILE...]
//
// Cases:
// - every format the registry lists as writable: encode of a generated image
//   (SaveToStream) and decode of the result (LoadFromStream), when a codec
//   for it is installed; JPEG also decoded at 1/2, 1/4 and 1/8;
// - content detection of each encoded image;
// - lossless JPEG rotation of the encoded JPEG, when the codec offers it;
// - each FILE: full load (LoadFromFile) and parameters-only read;
// - --folder DIR: thumbnails of every file of the folder (160 x 120).
// On a generated photo-like image of --photo WxH (default 4000x3000):
// - the colour quantizer: building the palette in each mode (neural net at
//   the automatic and at the highest quality, box splitting, exact colours of
//   a posterised copy) and mapping every pixel to it;
// - TIFF decode against libtiff on the same bytes, written by libtiff with
//   LZW + horizontal predictor, Deflate + horizontal predictor, PackBits
//   (16 rows a strip) and, for a 1-bit page of the same size, Group 4 in one
//   strip: libtiff's own full decode (TIFFReadEncodedStrip over all strips)
//   and LoadFromStream, with the ratio ours / libtiff;
// - PackBits on a real photo: a camera's JPEG of the corpus tiled over
//   6000x4000 and written by libtiff (a photo's many short runs, where the
//   generated photo gives long literal runs), decoded on one pinned core
//   against libtiff in this process and, whole process, against tiffcp -c
//   none;
// - TIFF encode against libtiff: the same image and compressions (Deflate
//   without predictor) written by libtiff and by SaveToStream, with the ratio;
// - GIF decode against giflib: the GIF written by our encoder, read by
//   giflib line by line into palette indices and by LoadFromStream (24-bit
//   as for display, and palette indices with NativePixelFormat, which is
//   what giflib hands out), with the ratio.
// Every case against a library in this process runs under two allocation
// policies, printed as two pairs of lines (see Paired): "decode only" (or
// "encode only"), both sides working into the output they kept from their
// previous run, and "with allocation", both sides allocating their output
// afresh in every run through the same allocator.
// - distinct colours of the photo (IECalcImageNumColors, the information
//   tree's count) against identify -format %k on the same pixels as PPM,
//   with the ratio;
// - JPEG against TurboJPEG on a photo-like image of --jpeg WxH (default
//   6000x4000, 24 megapixels): decode in full and at 1/8 of TurboJPEG's file
//   at quality 90, and encode at quality 90, with the ratio ours / turbojpeg.
// Whole processes ("process ..."): iedump against djpeg (the generated
// photo and a camera's photo of --jpeg WxH, on one core), tifftopnm,
// pngtopam, bmptopnm and dwebp (each side writing the picture to /dev/null)
// and tiff2rgba (both writing it into tmpfs) on the same files, and on a 1x1
// PNG for start-up, each side a fresh process per run.
// PNG against libpng: decode of a 24-bit RGB 6000x4000 file (level 6,
// adaptive filters), a 12-MP interlaced RGBA file and a 48-bit file, each by
// libpng alone (into blue, green, red rows as the library asks for them) and
// by LoadFromStream, with the ratio, and by pngtopam and convert on the same
// file; encode of the 24-bit image at PNG_Compression 5 against libpng with
// the same level and filter.
// Animated GIF of 480x360 (first frame full, then a moving 120x90 patch),
// written by giflib with N/5 and N frames (--frames N, default 500): every
// frame loaded in turn by Seek on the file, by GIF_ImageIndex on a stream
// (composed, and with GIF_RAWLoad), and giflib's DGifSlurp of all frames;
// the time per frame is shown too.
// Multi-image component: "mio gif N frames" and "mio tiff N pages" load
// every frame of an N-frame GIF and of an N-page TIFF (--frames N) through
// TDerorIrMIO, against "convert -coalesce" and tiff2rgba, with the ratio;
// the TIFF also against libtiff in this process, and, written by PIL, cold
// (the file dropped from the page cache before every run).
// PSD against ImageMagick: decode of a 24-MP RGB PackBits document and of a
// 50-layer document (merged image alone, and with the layers), against
// `convert x.psd[0] pam:-`; encode of the 24-MP image against convert.
// The image window stepping through 50 such photos in view mode 1 (the
// loading parameters of a 1920x1080 view), against djpeg -scale 1/2 on the
// same files, with the time per image; only with --only "image window".
// GPS tagging: a position written into 40 copies of a camera-sized JPEG
// (a corpus camera photo scaled to 24 megapixels with seeded noise, about
// 7 MB, with that camera's EXIF block and maker note and the usual exposure
// rows), on tmpfs, by one
// iedump --gps process (the library's EXIF injection, the check of the new
// file against the old and the atomic replace of every file), against one
// exiftool -overwrite_original process over 40 other copies, and one
// process per file on each side; the position read back with exiftool from
// a file of each side before the runs and from every file after them.
// Lossless turn: one iedump --lossless rotate90 process on a 24-megapixel
// JPEG (synthetic, and camera-like with its EXIF block) against jpegtran
// -copy all -trim -rotate 90, both pinned to one core, both turned pictures
// checked equal (djpeg) before the timing.
// View thumbnails: the folder view (TDerorIrFolderMView at its own 120 x 100,
// its loader and pool, in an offscreen Qt application) filling the
// thumbnails of a folder of 40 generated 24-MP JPEGs without EXIF
// thumbnails, against vipsthumbnail --size 120x100 over the same files (the
// view decodes in its pool of up to four threads, vipsthumbnail one file
// after the other, as each runs for a user); both run as child processes on
// files dropped from the page cache, with wall time, peak memory and the
// ratio, and the thumbnails compared (sizes within a pixel, pixels as
// means of 2 x 2 cells within 16 and 2.0 on average); only with --only
// "view thumbnails".
// --only TEXT runs only the cases whose name holds TEXT (for profiling).
// The time shown is the median of the repetitions, in milliseconds, with the
// fastest run's; a ratio is given of the medians ("wall"), of the fastest
// runs ("min") and of the median CPU times ("cpu"). The decoders' output is
// compared with the reference once, outside the timing; a difference is
// reported as a failed case. The animated GIF steps (no
// ratio) allocate their 480x360 frames on both sides with malloc.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <png.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "multitransfer.h"
#include "record/iefiletypes.h"
#include "record/ieiolib.h"
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <atomic>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include <QApplication>
#include <QTimer>
#include <sys/resource.h>

#include <libheif/heif.h>
#include <webp/decode.h>

#include "codecs/pdf/iepdf.h"
#include "codecs/dicom/iedicomread.h"
#include "codecs/coders/neurquant.h"
#include "platform/imaging/ddscodec.h"
#include "platform/imaging/jxrcodec.h"
#include "platform/rtl/bytereader.h"
#include "ieviewsinit.h"
#include "platform/rtl/rtlworkers.h"
#include "codecs/dicom/iedicomread.h"
#include "codecs/tiff/tiffilt.h"
#include "iebenchref.h"
#include "iedumpcore.h"
#include "platform/media/ffplayer.h"
#include "iebitmap.h"
#include "ienumcolors.h"
#include "front/deroririo.h"
#include "front/derorirmio.h"
#include "record/iecodecs.h"
#include "front/iecounts.h"
#include "front/ieregistry.h"
#include "front/jpegxformfile.h"
#include "record/iesettings.h"
#include "front/iethumbload.h"
#include "record/ieicc.h"
#include "record/ioparams.h"
#include "front/video/ievideoio.h"
#include "platform/devices/mountdevices.h"
#include "platform/devices/portabledevices.h"
#include "platform/media/iemedia.h"
#include "platform/net/ftpclient.h"
#include "views/derorirfoldermview.h"
#include "views/ieflow.h"
#include "views/ieimagelist.h"
#include "platform/net/sftpclient.h"
#include "rtlstreams.h"
#include "sysutils.h"

// The photo as a binary PPM (defined with the colour count case).
bool WritePpm(const TIEBitmap& Photo, const std::string& Path);

namespace {

int gRepeat = 5;
bool gTiny = false;  // --tiny: every case on small inputs (a check of the cases, not of speed)
std::string gOnly;  // --only: run the cases whose name holds this text
std::vector<std::string> gOnlyAny;  // its texts between "|": any of them selects a case

// A size or count of a case: V, or Small with --tiny.
int Tiny(int V, int Small) { return gTiny ? Small : V; }

// Whether a case whose name begins with Prefix (and goes on with any of
// Rest) can be selected by --only; groups skip their set-up otherwise. A
// --only text that begins with one of those names selects it too (a case
// name with its allocation policy behind it).
bool Selected(const std::string& Prefix, std::initializer_list<const char*> Rest = {""}) {
  if (gOnly.empty()) return true;
  for (const std::string& Only : gOnlyAny)
    for (const char* R : Rest)
      if ((Prefix + R).find(Only) != std::string::npos || Only.rfind(Prefix + R, 0) == 0) return true;
  return false;
}

// Whether --only selects the case Name.
bool OnlyName(const std::string& Name) {
  if (gOnly.empty()) return true;
  for (const std::string& Only : gOnlyAny)
    if (Name.find(Only) != std::string::npos) return true;
  return false;
}

// Children started by this program so far (every tool run, child process
// and shell): a run that started one is a process side.
int gSpawned = 0;

// What one case measured: the median wall-clock time, the median CPU time
// (user + system of this process and of its ended children), its kind
// (process: it ran programs of its own; library: it worked in this
// process) and its threads (in this process: those that ran during a run;
// for a process side the count the case states).
struct TRunFigures {
  std::string Name;
  double WallMs = -1, CpuMs = -1;
  double MinMs = -1;  // the fastest run's wall-clock time
  bool Process = false;
  int Threads = 1;
  int Cores = 0;  // > 0: the side ran pinned to this many cores
};
std::vector<TRunFigures> gRuns;  // every case run so far, in order

// What a case line shows besides its median.
struct TCaseExtra {
  std::string Note;      // reason printed when the case cannot run
  double RefMs = -1;     // median of the reference case: the ratio is shown
  std::string RefName;   // the reference's name in the ratio
  int Units = 0;         // > 0: the time per unit is shown too
  std::string UnitName;  // "frame"
  int Repeat = 0;        // > 0: repetitions of this case in place of --repeat
  std::function<void()> Before;  // untimed, before every run (a file dropped from the page cache)
  // The verdict of the check that this side's output is the reference's,
  // made outside the timing: "ok", or what differs (a case with a ratio
  // prints FAIL and no ratio then); empty when nothing was compared.
  std::string Check;
  int Threads = 0;       // > 0: the threads of a process side (its programs')
  int Cores = 0;         // > 0: the side runs pinned to this many cores (taskset)
  int RunsPerRepeat = 0; // > 0: this many runs a repetition (cases of a few ms, whose median needs many)
  // Set: the check made after the last run, untimed, on what the runs
  // wrote (in place of Check).
  std::function<std::string()> Verdict;
};

// Repeat runs of a case that handles Units units (UnitName: "file"), the
// time per unit shown too.
TCaseExtra Batch(int Repeat, int Units, const std::string& UnitName) {
  TCaseExtra E;
  E.Repeat = Repeat;
  E.Units = Units;
  E.UnitName = UnitName;
  return E;
}

// CPU time of this process and of its ended children so far, in ms; System:
// the part of it spent in the kernel.
double CpuMsSoFar(double* System = nullptr) {
  rusage Self{}, Children{};
  getrusage(RUSAGE_SELF, &Self);
  getrusage(RUSAGE_CHILDREN, &Children);
  auto Ms = [](const timeval& T) { return double(T.tv_sec) * 1e3 + double(T.tv_usec) / 1e3; };
  if (System != nullptr) *System = Ms(Self.ru_stime) + Ms(Children.ru_stime);
  return Ms(Self.ru_utime) + Ms(Self.ru_stime) + Ms(Children.ru_utime) + Ms(Children.ru_stime);
}

// The time every thread of this process has run so far, in ns, by thread.
std::map<long, uint64_t> ThreadRunTimes() {
  std::map<long, uint64_t> Out;
  if (DIR* D = opendir("/proc/self/task")) {
    while (dirent* E = readdir(D)) {
      if (E->d_name[0] == '.') continue;
      std::ifstream F(std::string("/proc/self/task/") + E->d_name + "/schedstat");
      uint64_t Ns = 0;
      if (F >> Ns) Out[std::strtol(E->d_name, nullptr, 10)] = Ns;
    }
    closedir(D);
  }
  return Out;
}

// The threads that ran at least 5% of the run's CPU time between two
// readings (at least the calling one). Threads started and joined within the
// run are gone from the second reading: the CPU time over the wall-clock
// time (WallMs) counts them then.
int ThreadsThatRan(const std::map<long, uint64_t>& Before, const std::map<long, uint64_t>& After, double CpuMs,
                   double WallMs) {
  const uint64_t Least = uint64_t(std::max(0.02, CpuMs * 0.05) * 1e6);
  int N = 0;
  for (const auto& [Tid, Ns] : After) {
    auto It = Before.find(Tid);
    const uint64_t Ran = Ns - (It == Before.end() ? 0 : It->second);
    if (Ran >= Least) N++;
  }
  // The CPU clock counts in microseconds: over a run of a few of them the
  // quotient says nothing of the threads.
  if (WallMs >= 2) N = std::max(N, int(std::ceil(CpuMs / WallMs - 0.2)));
  return std::max(N, 1);
}

std::string SideText(const TRunFigures& R) {
  std::string T = std::string(R.Process ? "process" : "library") + " " + std::to_string(R.Threads) +
                  (R.Threads == 1 ? " thread" : " threads");
  if (R.Cores > 0) T += " on " + std::to_string(R.Cores) + (R.Cores == 1 ? " core" : " cores");
  return T;
}

// The threads ImageMagick's tools run on (OpenMP, one a processor of the
// mask they start with, which they inherit from this program).
int MagickThreads() {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  if (sched_getaffinity(0, sizeof Set, &Set) == 0 && CPU_COUNT(&Set) > 0) return CPU_COUNT(&Set);
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

// The reference's figures: the latest case whose median was RefMs.
const TRunFigures* RefRun(double RefMs) {
  for (auto It = gRuns.rbegin(); It != gRuns.rend(); ++It)
    if (It->WallMs == RefMs) return &*It;
  return nullptr;
}

// One side of a case: its runs and their figures. First() runs the
// untimed warm-up (timed when the case runs once only), Timed() one timed
// run, Print() the line.
struct TSide {
  const std::string& Name;
  const std::function<bool()>& Body;
  const TCaseExtra& Extra;
  // System: the kernel's part of each run's CPU time (a process side
  // prints its median: the pages a fresh picture takes are cleared there).
  std::vector<double> Ms, Cpu, System;
  int Threads = 1;
  bool Process = false;
  TSide(const std::string& N, const std::function<bool()>& B, const TCaseExtra& E) : Name(N), Body(B), Extra(E) {}

  // The repetitions of the case.
  static int RepeatOf(const TCaseExtra& Extra) {
    return (Extra.Repeat > 0 ? std::min(Extra.Repeat, gRepeat) : gRepeat) * std::max(Extra.RunsPerRepeat, 1);
  }
  // Whether the first run is timed: a case run once only (a slow one), as is
  // every case of a --tiny run (a check that the cases work).
  static bool FirstTimed(const TCaseExtra& Extra) {
    const int Repeat = RepeatOf(Extra);
    return (Repeat == 1 && Extra.Repeat == 1) || (gTiny && Repeat == 1);
  }

  bool First() {
    if (Extra.Before) Extra.Before();
    const int Spawned0 = gSpawned;
    const auto Tasks0 = ThreadRunTimes();
    double System0 = 0;
    const double Cpu0 = CpuMsSoFar(&System0);
    auto Start = std::chrono::steady_clock::now();
    if (!Body()) {
      std::printf("%-40s not available%s%s\n", Name.c_str(), Extra.Note.empty() ? "" : ": ", Extra.Note.c_str());
      std::fflush(stdout);
      return false;
    }
    if (FirstTimed(Extra)) {
      Ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count());
      double System1 = 0;
      Cpu.push_back(CpuMsSoFar(&System1) - Cpu0);
      System.push_back(System1 - System0);
      Threads = std::max(Threads, ThreadsThatRan(Tasks0, ThreadRunTimes(), Cpu.back(), Ms.back()));
      Process = Process || gSpawned != Spawned0;
    }
    return true;
  }

  void Timed(int i) {
    if (Extra.Before) Extra.Before();
    const int Spawned0 = gSpawned;
    const auto Tasks0 = ThreadRunTimes();
    double S0 = 0, S1 = 0;
    const double C0 = CpuMsSoFar(&S0);
    auto T0 = std::chrono::steady_clock::now();
    if (!Body()) throw Exception("the case stopped working on repetition " + std::to_string(i + 1));
    auto T1 = std::chrono::steady_clock::now();
    const double C1 = CpuMsSoFar(&S1);
    System.push_back(S1 - S0);
    Ms.push_back(std::chrono::duration<double, std::milli>(T1 - T0).count());
    Threads = std::max(Threads, ThreadsThatRan(Tasks0, ThreadRunTimes(), C1 - C0, Ms.back()));
    Cpu.push_back(C1 - C0);
    Process = Process || gSpawned != Spawned0;
  }

  double Print(double RefMs) {
    const int Repeat = RepeatOf(Extra);
    const std::string Check = RefMs > 0 && Extra.Verdict ? Extra.Verdict() : Extra.Check;
    std::sort(Ms.begin(), Ms.end());
    std::sort(Cpu.begin(), Cpu.end());
    std::sort(System.begin(), System.end());
    TRunFigures Run;
    Run.Name = Name;
    Run.WallMs = Ms[Ms.size() / 2];
    Run.MinMs = Ms.front();
    Run.CpuMs = Cpu[Cpu.size() / 2];
    Run.Process = Process;
    // A process side pinned to fewer cores than the threads its programs
    // would start on the machine starts one a core of its mask.
    Run.Threads = Run.Process ? std::max(Extra.Cores > 0 ? std::min(Extra.Threads, Extra.Cores) : Extra.Threads, 1) : Threads;
    Run.Cores = Extra.Cores;
    gRuns.push_back(Run);
    const double Median = Run.WallMs;
    std::string More;
    char Buf[256];
    if (Extra.Units > 0) {
      std::snprintf(Buf, sizeof Buf, "  %.4f ms per %s", Median / Extra.Units, Extra.UnitName.c_str());
      More += Buf;
    }
    if (RefMs > 0) {
      const TRunFigures* Ref = RefRun(RefMs);
      More += "  vs " + Extra.RefName + " (" + (Ref != nullptr ? SideText(*Ref) : std::string("timed apart")) + "):";
      if (!Check.empty() && Check != "ok") {
        More += " FAIL: " + Check;
      } else if (Ref != nullptr && Ref->Process != Run.Process) {
        // A fresh process a run against work in this process measures the
        // start-up of one side: no ratio.
        More += std::string(" no ratio (") + (Run.Process ? "a process against a library" : "a library against a process") +
                ")" + (Check.empty() ? ", output unchecked" : ", check ok");
      } else {
        std::snprintf(Buf, sizeof Buf, " ours/%s %.2f wall", Extra.RefName.c_str(), Median / RefMs);
        More += Buf;
        if (Ref != nullptr && Ref->MinMs > 0) {
          std::snprintf(Buf, sizeof Buf, ", %.2f min", Run.MinMs / Ref->MinMs);
          More += Buf;
        }
        if (Ref != nullptr && Ref->CpuMs > 0 && Run.CpuMs > 0) {
          std::snprintf(Buf, sizeof Buf, ", %.2f cpu", Run.CpuMs / Ref->CpuMs);
          More += Buf;
        } else {
          More += ", cpu n/a";
        }
        More += Check.empty() ? ", output unchecked" : ", check ok";
      }
    }
    std::string Kernel;
    if (Run.Process && !System.empty()) {
      std::snprintf(Buf, sizeof Buf, " (system %.1f)", System[System.size() / 2]);
      Kernel = Buf;
    }
    std::printf("%-40s %12.4f ms  (median of %d, min %.4f ms, cpu %.4f ms%s, %s)%s\n", Name.c_str(), Median, Repeat,
                Run.MinMs, Run.CpuMs, Kernel.c_str(), SideText(Run).c_str(), More.c_str());
    std::fflush(stdout);
    return Median;
  }
};

void PrintFailure(const std::string& Name, const char* Why) {
  std::printf("%-40s failed: %s\n", Name.c_str(), Why);
  std::fflush(stdout);
}

// Runs Body the case's repetitions (after one untimed warm-up) and prints
// the median of the wall-clock and of the CPU time, the side's kind and
// threads, and, against a reference (RefMs), the reference's, both ratios
// and the check's verdict; returns the wall-clock median (-1 when the case
// did not run). Body answers false when the case cannot run; the reason is
// printed instead.
double Case(const std::string& Name, const std::function<bool()>& Body, const TCaseExtra& Extra) {
  if (!OnlyName(Name)) return -1;
  try {
    TSide S(Name, Body, Extra);
    if (!S.First()) return -1;
    for (int i = int(S.Ms.size()); i < TSide::RepeatOf(Extra); i++) S.Timed(i);
    return S.Print(Extra.RefMs);
  } catch (const Exception& E) {
    PrintFailure(Name, E.Message.c_str());
  } catch (const std::exception& E) {
    PrintFailure(Name, E.what());
  }
  return -1;
}

// A reference and our side timed in turns (reference, ours, reference,
// ours, ... after one untimed warm-up run of each, where the case warms), so
// that a change of load on a shared machine falls on both sides alike; the
// medians are taken per side. Both lines are printed as Case prints them,
// ours with its ratio to the reference (OursExtra.RefMs is not read: the
// reference's median is). The repetitions are the reference's. Either
// name selected by --only runs both. Returns both medians (-1: not run).
std::pair<double, double> CasePair(const std::string& RefName, const std::function<bool()>& RefBody,
                                   const TCaseExtra& RefExtra, const std::string& OursName,
                                   const std::function<bool()>& OursBody, const TCaseExtra& OursExtra) {
  std::pair<double, double> Out{-1, -1};
  if (!OnlyName(RefName) && !OnlyName(OursName)) return Out;
  const std::string* Current = &RefName;
  try {
    TSide Ref(RefName, RefBody, RefExtra);
    TSide Ours(OursName, OursBody, OursExtra);
    if (!Ref.First()) return Out;
    Current = &OursName;
    // Ours warms after the reference: a case whose body holds state made
    // by the reference's first run (a check's pixels) sees it.
    if (!Ours.First()) {
      Current = &RefName;
      for (int i = int(Ref.Ms.size()); i < TSide::RepeatOf(RefExtra); i++) Ref.Timed(i);
      Out.first = Ref.Print(-1);
      return Out;
    }
    const int Repeat = TSide::RepeatOf(RefExtra);
    for (int i = int(Ref.Ms.size()); i < Repeat; i++) {
      Current = &RefName;
      Ref.Timed(i);
      Current = &OursName;
      Ours.Timed(i);
    }
    Current = &RefName;
    Out.first = Ref.Print(-1);
    Current = &OursName;
    Out.second = Ours.Print(Out.first);
  } catch (const Exception& E) {
    PrintFailure(*Current, E.Message.c_str());
  } catch (const std::exception& E) {
    PrintFailure(*Current, E.what());
  }
  return Out;
}

double Case(const std::string& Name, const std::function<bool()>& Body, const std::string& Note = "") {
  TCaseExtra Extra;
  Extra.Note = Note;
  return Case(Name, Body, Extra);
}

// A line for a check that failed outside the timing.
void Failed(const std::string& Name, const std::string& Why) {
  std::printf("%-40s FAIL: %s\n", Name.c_str(), Why.c_str());
  std::fflush(stdout);
}

// Minor page faults of this process and its ended children so far (a
// reader may decode in a child process).
long MinorFaults() {
  rusage Self{}, Children{};
  getrusage(RUSAGE_SELF, &Self);
  getrusage(RUSAGE_CHILDREN, &Children);
  return Self.ru_minflt + Children.ru_minflt;
}

// A case against a reference library in this process, run under both
// allocation policies, each printed with its ratio:
// - "WORK only" (decode only, encode only): each side works into the output
//   it kept from its previous run (a bitmap keeps its pixels while the size
//   and format stay; the reference keeps its TOutBuffer or vector);
// - "with allocation": each side allocates its output afresh in every run,
//   through the same allocator (the reference's TOutBuffer allocates as a
//   bitmap does; encoders grow a vector on both sides).
// First-touch page faults of a fresh 72 MB output cost more than decoding
// into it on a loaded machine: mixed policies measured the faults. Ref and
// Ours take Kept (true: the "only" policy). The faults of one "only" run of
// each side follow, which show that nothing was allocated afresh. The
// caller has compared both sides' output before (the lines say "check ok").
// Returns the reference's median of the "only" policy.
double Paired(const std::string& Name, const std::string& RefName, const char* Work,
              const std::function<bool(bool Kept)>& Ref, const std::function<bool(bool Kept)>& Ours) {
  double RefOnly = -1;
  for (bool Kept : {true, false}) {
    const std::string Policy = Kept ? std::string(", ") + Work + " only" : ", with allocation";
    TCaseExtra Extra;
    Extra.Check = "ok";
    Extra.RefName = RefName;
    const auto [RefMs, OursMs] = CasePair(Name + " " + RefName + Policy, [&] { return Ref(Kept); }, TCaseExtra(),
                                          Name + " ours" + Policy, [&] { return Ours(Kept); }, Extra);
    if (Kept) RefOnly = RefMs;
    if (!Kept || RefMs <= 0 || OursMs <= 0) continue;
    const long F0 = MinorFaults();
    const bool Ok = Ref(true);
    const long F1 = MinorFaults();
    const bool OursOk = Ours(true);
    const long F2 = MinorFaults();
    if (Ok && OursOk)
      std::printf("%-40s page faults a run, %s only: %s %ld, ours %ld\n", "", Work, RefName.c_str(), F1 - F0, F2 - F1);
  }
  return RefOnly;
}

// Stream emptied for the next run of an encoder; it keeps its memory.
TMemoryStream& EmptiedStream(TMemoryStream& S) {
  S.SetSize(0);
  S.SetPosition(0);
  return S;
}

// A photo-like test image: smooth gradients with some texture.
void MakeImage(TIEBitmap& B, int W, int H) {
  B.Allocate(W, H, ie24RGB);
  for (int y = 0; y < H; y++) {
    uint8_t* Row = B.GetScanLine(y);
    for (int x = 0; x < W; x++) {
      double t = std::sin(x * 0.05) * std::cos(y * 0.03);
      Row[3 * x] = uint8_t((x * 255) / std::max(1, W - 1));
      Row[3 * x + 1] = uint8_t((y * 255) / std::max(1, H - 1));
      Row[3 * x + 2] = uint8_t(127.5 + 127.5 * t);
    }
  }
}

std::string TypeName(int FileType) {
  TIEFileFormatInfo* Info = GetFormatInfo(FileType);
  std::string N = Info != nullptr ? Info->SuitableExtension() : "";
  return N.empty() ? "type " + std::to_string(FileType) : N;
}

void CodecCases(int W, int H) {
  TIEBitmap Source;
  MakeImage(Source, W, H);
  std::vector<int> Types;
  for (const auto& Info : IEGetGlobalSettings().FileFormats)
    if (Info != nullptr && Info->WriteFunction != nullptr && !Info->Extensions.empty()) Types.push_back(Info->FileType);

  std::string Size = std::to_string(W) + "x" + std::to_string(H);
  for (int T : Types) {
    if (T == ftLayers) continue;  // layer files are written from a view's layers
    const std::string Name = TypeName(T);
    TMemoryStream Encoded;
    bool Saved = false;
    Case(Name + " encode " + Size, [&] {
      TIEBitmap B;
      B.Assign(Source);
      TDerorIrIO IO(&B);
      Encoded.Clear();
      IO.SaveToStream(Encoded, T);
      Saved = !IO.Aborting() && Encoded.Size() > 0;
      return Saved;
    }, "no codec writes it");
    if (!Saved) continue;

    Case(Name + " decode " + Size, [&] {
      TIEBitmap B;
      TDerorIrIO IO(&B);
      Encoded.SetPosition(0);
      return IO.LoadFromStream(Encoded, T) && !IO.Aborting();
    }, "no codec reads it");

    Case(Name + " detect", [&] {
      Encoded.SetPosition(0);
      return DetectStreamFormat(Encoded) != 0;
    }, "not recognised by content");

    if (T == ftJPEG) {
      const std::pair<TIOJPEGScale, const char*> Scales[] = {
          {ioJPEG_HALF, "1/2"}, {ioJPEG_QUARTER, "1/4"}, {ioJPEG_EIGHTH, "1/8"}};
      for (auto [Scale, Label] : Scales) {
        Case(Name + " decode " + Size + " at " + Label, [&, Scale = Scale] {
          TIEBitmap B;
          TDerorIrIO IO(&B);
          IO.Params().JPEG_Scale = Scale;
          Encoded.SetPosition(0);
          return IO.LoadFromStream(Encoded, T) && !IO.Aborting();
        });
      }
      std::string Tmp = "/tmp/iebench-" + std::to_string(::getpid()) + ".jpg";
      Case("jpeg lossless rotate 90 " + Size, [&] {
        Encoded.SaveToFile(Tmp);
        return JpegRotateFileLossless(Tmp, 90, false, nullptr, nullptr);
      }, "no lossless transform installed");
      DeleteFile(Tmp);
    }
  }
}

void FileCases(const std::string& FileName) {
  Case("load " + ExtractFileName(FileName), [&] {
    TIEBitmap B;
    TDerorIrIO IO(&B);
    return IO.LoadFromFile(FileName, true) && !IO.Aborting();
  }, "the file does not load");
  Case("params " + ExtractFileName(FileName), [&] {
    TDerorIrIO IO;
    return IO.ParamsFromFile(FileName, false) && !IO.Aborting();
  }, "the file's parameters do not load");
}

void FolderCase(const std::string& Folder) {
  std::vector<std::string> Files;
  if (DIR* D = opendir(Folder.c_str())) {
    while (dirent* E = readdir(D)) {
      std::string F = IncludeTrailingPathDelimiter(Folder) + E->d_name;
      if (FileExists(F)) Files.push_back(F);
    }
    closedir(D);
  }
  std::sort(Files.begin(), Files.end());
  int Loaded = 0;
  Case("thumbnails of " + std::to_string(Files.size()) + " files", [&] {
    Loaded = 0;
    for (const std::string& F : Files) {
      try {
        TMemoryStream S;
        S.LoadFromFile(F);
        TIEBitmap B;
        if (LoadScaledImageFromStream(B, S, 0, 160, 120, true, nullptr)) Loaded++;
      } catch (const Exception&) {
      }
    }
    return !Files.empty();
  }, "the folder holds no file");
  if (!Files.empty()) std::printf("%-40s %d of %zu loaded\n", "", Loaded, Files.size());
}

// ---------------------------------------------------------------------------
// Cases on a large photo-like image

uint32_t NextRandom(uint32_t& State) {
  State ^= State << 13;
  State ^= State >> 17;
  State ^= State << 5;
  return State;
}

// A photo-like image: smooth fields of colour, soft-edged objects of other
// colours and a little sensor noise, so that it has hundreds of thousands of
// colours and compresses about as a photo does.
void MakePhoto(TIEBitmap& B, int W, int H) {
  B.Allocate(W, H, ie24RGB);
  constexpr double kTwoPi = 6.283185307179586;
  std::vector<float> FX[3], FY[3];
  for (int c = 0; c < 3; c++) {
    FX[c].resize(size_t(W));
    FY[c].resize(size_t(H));
    for (int x = 0; x < W; x++) {
      const double u = double(x) / W;
      FX[c][size_t(x)] = float(55 * std::sin(kTwoPi * (1.3 + 0.4 * c) * u + c) + 18 * std::sin(kTwoPi * 9.0 * u + 2 * c));
    }
    for (int y = 0; y < H; y++) {
      const double v = double(y) / H;
      FY[c][size_t(y)] = float(45 * std::cos(kTwoPi * (0.9 + 0.3 * c) * v + 1) + 14 * std::sin(kTwoPi * 7.0 * v + c));
    }
  }
  struct TDisc {
    double X, Y, R;
    int Add[3];
  };
  uint32_t Rnd = 0x9E3779B9u;
  std::vector<TDisc> Discs;
  const double Min = std::min(W, H);
  for (int i = 0; i < 14; i++) {
    TDisc D;
    D.X = NextRandom(Rnd) % uint32_t(W);
    D.Y = NextRandom(Rnd) % uint32_t(H);
    D.R = Min * (0.03 + (NextRandom(Rnd) % 100) / 1000.0);
    for (int& a : D.Add) a = int(NextRandom(Rnd) % 121) - 60;
    Discs.push_back(D);
  }
  std::vector<int> Extra(size_t(W) * 3);
  for (int y = 0; y < H; y++) {
    std::fill(Extra.begin(), Extra.end(), 0);
    for (const TDisc& D : Discs) {
      const double dy = y - D.Y;
      if (std::abs(dy) >= D.R) continue;
      const double Half = std::sqrt(D.R * D.R - dy * dy);
      const int x0 = std::max(0, int(D.X - Half)), x1 = std::min(W - 1, int(D.X + Half));
      // Shaded: brighter towards the middle of the disc.
      for (int x = x0; x <= x1; x++) {
        const double dx = x - D.X;
        const double Shade = 1.0 - 0.5 * (dx * dx + dy * dy) / (D.R * D.R);
        for (int c = 0; c < 3; c++) Extra[size_t(x) * 3 + size_t(c)] += int(D.Add[c] * Shade);
      }
    }
    uint8_t* Row = B.GetScanLine(y);
    for (int x = 0; x < W; x++) {
      const uint32_t r = NextRandom(Rnd);
      for (int c = 0; c < 3; c++) {
        const int Noise = int((r >> (c * 8)) & 7) + int((r >> (c * 8 + 3)) & 7) - 7;
        const int v = 128 + int(FX[c][size_t(x)] + FY[c][size_t(y)]) + Extra[size_t(x) * 3 + size_t(c)] + Noise;
        // ie24RGB holds blue, green, red.
        Row[3 * x + (2 - c)] = uint8_t(std::clamp(v, 0, 255));
      }
    }
  }
}

// A page of text for the bilevel cases: rows of words made of random 5 x 7
// glyphs, a few rules, and margins. Rows of (W + 7) / 8 bytes, most
// significant bit first, 1 = black.
std::vector<uint8_t> MakeTextPage(int W, int H) {
  const int RowBytes = (W + 7) / 8;
  std::vector<uint8_t> Bits(size_t(RowBytes) * size_t(H), 0);
  auto Black = [&](int x, int y) { Bits[size_t(y) * RowBytes + size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7)); };
  uint32_t Rnd = 0x1234567u;
  const int LineH = std::max(8, H / 110);
  const int Cell = std::max(1, LineH * 3 / 28);  // a glyph is 5 x 7 cells
  const int GlyphW = 6 * Cell;
  const int Left = W / 12, Right = W - W / 12;
  for (int Top = H / 14; Top + LineH <= H - H / 14; Top += LineH + LineH / 2) {
    if (NextRandom(Rnd) % 23 == 0) {  // a rule across the page
      for (int y = Top + LineH / 2; y < Top + LineH / 2 + std::max(1, Cell / 2); y++)
        for (int x = Left; x < Right; x++) Black(x, y);
      continue;
    }
    int x = Left;
    while (x + GlyphW <= Right) {
      const int Letters = 2 + int(NextRandom(Rnd) % 8);
      for (int l = 0; l < Letters && x + GlyphW <= Right; l++, x += GlyphW) {
        const uint32_t Glyph = NextRandom(Rnd);
        for (int gy = 0; gy < 7; gy++)
          for (int gx = 0; gx < 5; gx++) {
            if (((Glyph >> ((gy * 5 + gx) % 32)) & 1) == 0) continue;
            for (int py = 0; py < Cell; py++)
              for (int px = 0; px < Cell; px++) Black(x + gx * Cell + px, Top + gy * Cell + py);
          }
      }
      x += GlyphW;  // the space between words
    }
  }
  return Bits;
}

// R, G, B bytes of an image of any pixel format.
std::vector<uint8_t> ToRGBBytes(const TIEBitmap& Source) {
  const TIEBitmap* B = &Source;
  TIEBitmap Copy;
  if (Source.PixelFormat() != ie24RGB) {
    Copy.Assign(Source);
    Copy.SetPixelFormat(ie24RGB);
    B = &Copy;
  }
  const int W = B->Width(), H = B->Height();
  std::vector<uint8_t> Out(size_t(W) * size_t(H) * 3);
  for (int y = 0; y < H; y++) {
    const uint8_t* Row = B->GetScanLine(y);
    uint8_t* D = Out.data() + size_t(y) * size_t(W) * 3;
    for (int x = 0; x < W; x++) {
      D[3 * x] = Row[3 * x + 2];
      D[3 * x + 1] = Row[3 * x + 1];
      D[3 * x + 2] = Row[3 * x];
    }
  }
  return Out;
}

// Compares a decoded image with reference R, G, B bytes; Why tells the first
// difference.
bool SameAsRGB(const TIEBitmap& Ours, int W, int H, const uint8_t* Ref, size_t RefSize, std::string& Why);

bool SameAsRGB(const TIEBitmap& Ours, int W, int H, const std::vector<uint8_t>& Ref, std::string& Why) {
  return SameAsRGB(Ours, W, H, Ref.data(), Ref.size(), Why);
}

bool SameAsRGB(const TIEBitmap& Ours, int W, int H, const uint8_t* Ref, size_t RefSize, std::string& Why) {
  if (Ours.Width() != W || Ours.Height() != H) {
    Why = "size " + std::to_string(Ours.Width()) + "x" + std::to_string(Ours.Height()) + ", the reference has " +
          std::to_string(W) + "x" + std::to_string(H);
    return false;
  }
  const std::vector<uint8_t> Mine = ToRGBBytes(Ours);
  for (size_t i = 0; i < Mine.size() && i < RefSize; i++)
    if (Mine[i] != Ref[i]) {
      const size_t Pixel = i / 3;
      Why = "pixel (" + std::to_string(Pixel % size_t(W)) + ", " + std::to_string(Pixel / size_t(W)) +
            ") differs from the reference";
      return false;
    }
  if (Mine.size() != RefSize) {
    Why = "the reference holds " + std::to_string(RefSize) + " bytes, ours " + std::to_string(Mine.size());
    return false;
  }
  return true;
}

std::string SizeText(int W, int H) { return std::to_string(W) + "x" + std::to_string(H); }

// Peak signal-to-noise ratio of N samples against the source's, in dB
// (999 when they are equal).
double Psnr(const uint8_t* A, const uint8_t* Source, size_t N) {
  double Sum = 0;
  for (size_t i = 0; i < N; i++) Sum += double(int(A[i]) - int(Source[i])) * double(int(A[i]) - int(Source[i]));
  return Sum == 0 ? 999 : 10 * std::log10(255.0 * 255.0 * double(N) / Sum);
}

// The check of a lossy encoder: both files decoded by the same decoder
// (Ours and Ref, R, G, B bytes) must be as close to the source as each
// other, within Db decibels; "ok" or what differs.
std::string LossyCheck(const std::vector<uint8_t>& Ours, const std::vector<uint8_t>& Ref,
                       const std::vector<uint8_t>& Source, double Db) {
  if (Ours.size() != Source.size() || Ref.size() != Source.size()) return "a decoded file has another size";
  const double O = Psnr(Ours.data(), Source.data(), Source.size()), R = Psnr(Ref.data(), Source.data(), Source.size());
  char Buf[160];
  std::snprintf(Buf, sizeof Buf, "ours decodes to %.2f dB of the source, the reference's file to %.2f dB", O, R);
  return std::abs(O - R) <= Db ? "ok" : Buf;
}

std::string MegaBytes(size_t Bytes) {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.2f MB", double(Bytes) / 1e6);
  return Buf;
}

// The line under an encoder pair with both sides' output sizes (in bytes:
// the tiny inputs of a check run give files of a few kilobytes), and ours
// as a share of the reference's.
void PrintSizes(const std::string& What, const std::string& RefName, int64_t RefBytes, int64_t OursBytes) {
  std::printf("%-40s %s: %s %lld bytes, ours %lld bytes (%.3f)\n", "", What.c_str(), RefName.c_str(),
              static_cast<long long>(RefBytes), static_cast<long long>(OursBytes),
              RefBytes > 0 ? double(OursBytes) / double(RefBytes) : 0.0);
}

// Process-wide colour reduction settings, put back when the case ends.
struct TReductionSettingsGuard {
  TIEColorReductionSettings Saved = IEColorReductionSettings();
  ~TReductionSettingsGuard() { IEColorReductionSettings() = Saved; }
};

void QuantizerCases(const TIEBitmap& Photo) {
  const int W = Photo.Width(), H = Photo.Height();
  const std::string Size = SizeText(W, H);
  // The same picture with 6 levels a channel: 216 colours, so the quantizer
  // keeps its exact colours.
  TIEBitmap Poster;
  Poster.Assign(Photo);
  for (int y = 0; y < H; y++) {
    uint8_t* Row = Poster.GetScanLine(y);
    for (int i = 0; i < 3 * W; i++) Row[i] = uint8_t((Row[i] * 6 / 256) * 51);
  }
  struct TMode {
    const char* Label;
    int Algorithm, Quality;
    const TIEBitmap* Source;
  };
  const TMode Modes[] = {
      {"neural net", 0, -1, &Photo},
      {"neural net q100", 0, 100, &Photo},
      {"box splitting", 1, -1, &Photo},
      {"exact colours", -1, -1, &Poster},
  };
  std::vector<uint8_t> Indices(size_t(W) * size_t(H));
  for (const TMode& M : Modes) {
    TReductionSettingsGuard Guard;
    IEColorReductionSettings().ColorReductionAlgorithm = M.Algorithm;
    IEColorReductionSettings().ColorReductionQuality = M.Quality;
    const bool Exact = M.Source == &Poster;
    auto Built = [&](const TIEQuantizer& Q) {
      return Exact ? Q.IsExactColors() : Q.HasReduction() && Q.Method() == M.Algorithm;
    };
    const std::string Name = std::string("quantize ") + M.Label;
    if (!Selected(Name, {" build ", " map "}) && !Selected(Size)) continue;
    TCaseExtra BuildExtra;
    BuildExtra.Note = "the quantizer chose another mode";
    // The neural net over every pixel takes seconds at 12 MP: timed once.
    if (M.Quality == 100) BuildExtra.Repeat = 1;
    Case(Name + " build " + Size, [&] {
      TRGB Palette[256];
      TIEQuantizer Q(*M.Source, Palette, 256);
      return Built(Q);
    }, BuildExtra);
    TRGB Palette[256];
    TIEQuantizer Q(*M.Source, Palette, 256);
    if (!Built(Q)) continue;
    Case(Name + " map " + Size, [&] {
      for (int y = 0; y < H; y++)
        Q.MapRow(reinterpret_cast<const TRGB*>(M.Source->GetScanLine(y)), Indices.data() + size_t(y) * size_t(W), W);
      return true;
    });
  }
}

// TIFF decode against libtiff: the photo written by libtiff with 16 rows a
// strip (the text page for Group 4), decoded from memory. libtiff reads every
// strip with TIFFReadEncodedStrip into one buffer, samples as stored (RGB),
// on one thread; ours loads through the TIFF front into a 24-bit bitmap,
// whose pixels are BGR in memory, so ours also turns every pixel around, and
// decodes the strips of such a large page on the reader's strip threads
// (the file's line says how many; Group 4 pages stay on one). "Decode only":
// both sides decode into the output they kept from the run before; "with
// allocation": both make a new output every run.
void TiffCases(const TIEBitmap& Photo) {
  const int W = Photo.Width(), H = Photo.Height();
  const std::string Size = SizeText(W, H);
  const std::vector<uint8_t> RGB = ToRGBBytes(Photo);
  struct TKind {
    const char* Label;
    int Compression, Predictor;
  };
  const TKind Kinds[] = {
      {"lzw+pred", iebenchref::kTiffLZW, 2},
      {"deflate+pred", iebenchref::kTiffDeflate, 2},
      {"packbits", iebenchref::kTiffPackBits, 1},
      {"g4", iebenchref::kTiffG4, 1},
  };
  std::vector<uint8_t> Page, PageRGB;
  for (const TKind& K : Kinds) {
    const bool Bilevel = K.Compression == iebenchref::kTiffG4;
    const std::string Name = std::string("tiff ") + K.Label + " decode " + Size;
    if (!Selected(Name, {" libtiff", " ours"})) continue;
    std::vector<uint8_t> File;
    std::string Error;
    bool Written;
    if (Bilevel) {
      Page = MakeTextPage(W, H);
      Written = iebenchref::WriteTiffG4(Page.data(), W, H, File, Error);
    } else {
      Written = iebenchref::WriteTiffRGB(RGB.data(), W, H, K.Compression, K.Predictor, 16, File, Error);
    }
    if (!Written) {
      Failed(Name, "libtiff cannot write it: " + Error);
      continue;
    }
    // Our decode must give libtiff's pixels before its speed means anything.
    iebenchref::TTiffPixels Ref;
    if (!iebenchref::DecodeTiff(File, Ref, Error)) {
      Failed(Name + " libtiff", Error);
      continue;
    }
    if (!Bilevel && (Ref.Size != int64_t(RGB.size()) || !std::equal(RGB.begin(), RGB.end(), Ref.Data.Data()))) {
      Failed(Name + " libtiff", "libtiff's decode differs from the image written");
      continue;
    }
    if (Bilevel) {
      PageRGB.assign(size_t(W) * size_t(H) * 3, 255);
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          if (Ref.Data.Data()[size_t(y) * size_t(Ref.RowBytes) + size_t(x >> 3)] & (0x80 >> (x & 7)))
            std::fill_n(PageRGB.begin() + (size_t(y) * size_t(W) + size_t(x)) * 3, 3, 0);
    }
    {
      TIEBitmap B;
      TDerorIrIO IO(&B);
      TIEMemStream S(File.data(), int64_t(File.size()));
      std::string Why;
      if (!IO.LoadFromStream(S, ftTIFF) || IO.Aborting()) {
        Failed(Name + " ours", "LoadFromStream failed");
        continue;
      }
      if (!SameAsRGB(B, W, H, Bilevel ? PageRGB : RGB, Why)) {
        Failed(Name + " ours", Why);
        continue;
      }
    }
    iebenchref::TTiffPixels KeptRef;
    TIEBitmap KeptOurs;
    const double RefOnly = Paired(Name, "libtiff", "decode", [&](bool Kept) {
      iebenchref::TTiffPixels Fresh;
      std::string E;
      if (!iebenchref::DecodeTiff(File, Kept ? KeptRef : Fresh, E)) throw Exception(E);
      return true;
    }, [&](bool Kept) {
      TIEBitmap Fresh;
      TDerorIrIO IO(Kept ? &KeptOurs : &Fresh);
      TIEMemStream S(File.data(), int64_t(File.size()));
      return IO.LoadFromStream(S, ftTIFF) && !IO.Aborting();
    });
    const int Threads = Bilevel ? 1 : TiffStripThreads(int64_t(W) * H, (H + 15) / 16);
    std::printf("%-40s %s, %s, ours on %d thread%s\n", "", (std::string(K.Label) + " file").c_str(),
                MegaBytes(File.size()).c_str(), Threads, Threads == 1 ? "" : "s");
    // libtiff decodes on one thread: ours on one too (the figure a target
    // on a shared machine counts), in turns with libtiff again.
    if (Threads > 1 && RefOnly > 0) {
      TCaseExtra One;
      One.RefName = "libtiff";
      One.Check = "ok";
      SetTiffStripThreads(1);
      CasePair(Name + " libtiff, 1-thread pair, decode only", [&] {
        std::string E;
        if (!iebenchref::DecodeTiff(File, KeptRef, E)) throw Exception(E);
        return true;
      }, TCaseExtra(), Name + " ours 1 thread, decode only", [&] {
        TDerorIrIO IO(&KeptOurs);
        TIEMemStream S(File.data(), int64_t(File.size()));
        return IO.LoadFromStream(S, ftTIFF) && !IO.Aborting();
      }, One);
      SetTiffStripThreads(0);
    }
  }
}

// A real camera photo of the corpus (a 640 x 480 JPEG, first image of an
// MPO file): LMR_CORPUS_DIR, or the shared corpus beside the sources.
std::string CameraPhoto() {
  const char* Corpus = std::getenv("LMR_CORPUS_DIR");
  return (Corpus != nullptr ? std::string(Corpus) : std::string(LMR_SOURCE_DIR) + "/../shared/corpus") +
         "/pillow/frozenpond.mpo";
}

// A camera-sized JPEG at Path: the camera photo scaled to W x H with seeded
// sensor noise (about 7 MB at quality 92 for 24 megapixels, 4:2:0) with that
// camera's whole EXIF block, maker note included, and the exposure rows of
// a camera. False when convert or exiftool failed.
bool RunQuiet(const std::vector<std::string>& Args);
bool MakeCameraJpeg(const std::string& Path, int W, int H) {
  const std::string Camera = CameraPhoto();
  return RunQuiet({"/usr/bin/convert", Camera + "[0]", "-resize", std::to_string(W) + "x" + std::to_string(H) + "!",
                   "-seed", "7", "-attenuate", "0.4", "+noise", "Gaussian", "-quality", "92", "-sampling-factor",
                   "2x2", Path}) &&
         RunQuiet({"exiftool", "-q", "-overwrite_original", "-TagsFromFile", Camera, "-all:all", "-MakerNotes",
                   "-ExposureTime=1/125", "-FNumber=2.8", "-ISO=200", "-FocalLength=35", "-ExposureProgram=2",
                   "-MeteringMode=5", "-Flash=16", "-WhiteBalance=0", "-LensModel=Lens 35mm F2.8",
                   "-Artist=Photographer", "-Copyright=Photographer", Path});
}

// The command that pins a process pair to one core: the first processor of
// this program's mask, so that "taskset -c N iebench" chooses a quiet core
// on a shared machine.
std::vector<std::string> OneCorePin() {
  cpu_set_t Mask;
  CPU_ZERO(&Mask);
  int Cpu = 0;
  if (sched_getaffinity(0, sizeof Mask, &Mask) == 0)
    while (Cpu < CPU_SETSIZE - 1 && !CPU_ISSET(Cpu, &Mask)) ++Cpu;
  return {"taskset", "-c", std::to_string(Cpu)};
}

// Pins the calling thread to the processor it runs on, until it goes: a
// pair of one-thread decodes in this process on one core, as taskset pins
// a process.
struct TPinToOneCore {
  cpu_set_t Saved;
  bool Pinned = false;
  TPinToOneCore() {
    CPU_ZERO(&Saved);
    const int Cpu = sched_getcpu();
    if (Cpu < 0 || sched_getaffinity(0, sizeof Saved, &Saved) != 0) return;
    cpu_set_t One;
    CPU_ZERO(&One);
    CPU_SET(Cpu, &One);
    Pinned = sched_setaffinity(0, sizeof One, &One) == 0;
  }
  ~TPinToOneCore() {
    if (Pinned) sched_setaffinity(0, sizeof Saved, &Saved);
  }
  TPinToOneCore(const TPinToOneCore&) = delete;
  TPinToOneCore& operator=(const TPinToOneCore&) = delete;
};

// TIFF encode against libtiff: the photo (and the text page for Group 4)
// written by libtiff with 16 rows a strip, as in the decode cases, and by
// the front's TIFF saving with our writer's own strips. Our file must decode
// in libtiff to the image before its time counts.
void TiffEncodeCases(const TIEBitmap& Photo) {
  const int W = Photo.Width(), H = Photo.Height();
  const std::string Size = SizeText(W, H);
  const std::vector<uint8_t> RGB = ToRGBBytes(Photo);
  const std::vector<uint8_t> Page = MakeTextPage(W, H);
  TIEBitmap Bilevel(W, H, ie1g);
  for (int y = 0; y < H; y++)
    for (int i = 0; i < (W + 7) / 8; i++)
      Bilevel.GetScanLine(y)[i] = uint8_t(~Page[size_t(y) * size_t((W + 7) / 8) + size_t(i)]);
  struct TKind {
    const char* Label;
    int Compression, Predictor;
    TIOTIFFCompression Ours;
  };
  const TKind Kinds[] = {
      {"lzw+pred", iebenchref::kTiffLZW, 2, ioTIFF_LZW},
      {"deflate", iebenchref::kTiffDeflate, 1, ioTIFF_ZIP},
      {"packbits", iebenchref::kTiffPackBits, 1, ioTIFF_PACKBITS},
      {"g4", iebenchref::kTiffG4, 1, ioTIFF_G4FAX},
  };
  for (const TKind& K : Kinds) {
    const bool G4 = K.Compression == iebenchref::kTiffG4;
    const std::string Name = std::string("tiff ") + K.Label + " encode " + Size;
    if (!Selected(Name, {" libtiff", " ours"})) continue;
    // Saving leaves the image as it is; one copy serves every run.
    TIEBitmap Source;
    Source.Assign(G4 ? Bilevel : Photo);
    auto Ours = [&](TMemoryStream& S) {
      TDerorIrIO IO(&Source);
      IO.Params().TIFF_Compression = K.Ours;
      IO.SaveToStream(S, ftTIFF);
      return !IO.Aborting();
    };
    TMemoryStream Written;
    iebenchref::TTiffPixels Ref;
    std::string Error;
    if (!Ours(Written)) {
      Failed(Name + " ours", "SaveToStream failed");
      continue;
    }
    const std::vector<uint8_t> File(Written.Memory(), Written.Memory() + Written.Size());
    if (!iebenchref::DecodeTiff(File, Ref, Error)) {
      Failed(Name + " ours", "libtiff cannot read it: " + Error);
      continue;
    }
    const std::vector<uint8_t>& Want = G4 ? Page : RGB;
    if (Ref.Size != int64_t(Want.size()) || !std::equal(Want.begin(), Want.end(), Ref.Data.Data())) {
      Failed(Name + " ours", "libtiff's decode differs from the image written");
      continue;
    }
    std::vector<uint8_t> KeptRef;
    if (!(G4 ? iebenchref::WriteTiffG4(Page.data(), W, H, KeptRef, Error)
             : iebenchref::WriteTiffRGB(RGB.data(), W, H, K.Compression, K.Predictor, 16, KeptRef, Error))) {
      Failed(Name + " libtiff", Error);
      continue;
    }
    const int64_t RefBytes = int64_t(KeptRef.size());
    TMemoryStream KeptOurs;
    Paired(Name, "libtiff", "encode", [&](bool Kept) {
      std::vector<uint8_t> Fresh;
      std::string E;
      return G4 ? iebenchref::WriteTiffG4(Page.data(), W, H, Kept ? KeptRef : Fresh, E)
                : iebenchref::WriteTiffRGB(RGB.data(), W, H, K.Compression, K.Predictor, 16, Kept ? KeptRef : Fresh, E);
    }, [&](bool Kept) {
      TMemoryStream Fresh;
      return Ours(Kept ? EmptiedStream(KeptOurs) : Fresh);
    });
    PrintSizes(std::string(K.Label) + " file", "libtiff", RefBytes, int64_t(File.size()));
  }
}

void GifDecodeCases(const TIEBitmap& Photo) {
  const int W = Photo.Width(), H = Photo.Height();
  const std::string Name = "gif decode " + SizeText(W, H);
  if (!Selected(Name, {" giflib", " ours"})) return;
  TMemoryStream Encoded;
  {
    TIEBitmap B;
    B.Assign(Photo);
    TDerorIrIO IO(&B);
    IO.SaveToStream(Encoded, ftGIF);
    if (IO.Aborting() || Encoded.Size() <= 0) {
      Failed(Name, "our encoder does not write it");
      return;
    }
  }
  const uint8_t* Data = Encoded.Memory();
  const size_t Size = size_t(Encoded.Size());
  std::vector<uint8_t> RefRGB;
  std::string Error;
  iebenchref::TOutBuffer KeptRef;
  int RefW = 0, RefH = 0;
  if (!iebenchref::DecodeGifFrame(Data, Size, KeptRef, RefW, RefH, Error, &RefRGB)) {
    Failed(Name + " giflib", Error);
    return;
  }
  {
    TIEBitmap B;
    TDerorIrIO IO(&B);
    TIEMemStream S(Data, int64_t(Size));
    std::string Why;
    if (!IO.LoadFromStream(S, ftGIF) || IO.Aborting()) {
      Failed(Name + " ours", "LoadFromStream failed");
      return;
    }
    if (!SameAsRGB(B, W, H, RefRGB, Why)) {
      Failed(Name + " ours", Why);
      return;
    }
  }
  // giflib decodes the frame line by line into palette indices. Ours as
  // loaded for display (24-bit), and with NativePixelFormat (palette
  // indices, as giflib hands them out).
  TIEBitmap KeptOurs[2];
  for (bool Native : {false, true}) {
    Paired(Native ? Name + " ie8p" : Name, "giflib", "decode", [&](bool Kept) {
      iebenchref::TOutBuffer Fresh;
      int FW = 0, FH = 0;
      std::string E;
      if (!iebenchref::DecodeGifFrame(Data, Size, Kept ? KeptRef : Fresh, FW, FH, E)) throw Exception(E);
      return true;
    }, [&](bool Kept) {
      TIEBitmap Fresh;
      TIEBitmap& B = Kept ? KeptOurs[Native] : Fresh;
      TDerorIrIO IO(&B);
      IO.Params().NativePixelFormat = Native;
      TIEMemStream S(Data, int64_t(Size));
      return IO.LoadFromStream(S, ftGIF) && !IO.Aborting() && (!Native || B.PixelFormat() == ie8p);
    });
  }
  std::printf("%-40s gif file, %s\n", "", MegaBytes(Size).c_str());
}

// JPEG against TurboJPEG on the same bytes: a photo written by TurboJPEG at
// quality 90 (4:2:0, as cjpeg writes it) decoded in full and at 1/8, and the
// photo encoded at quality 90 by both. Our decodes must give TurboJPEG's
// pixels (the same library with the same settings) before their speed
// means anything.
void JpegCases(int W, int H) {
  const std::string Size = SizeText(W, H);
  const std::string Enc = "jpeg encode q90 " + Size;
  if (!Selected("jpeg decode " + Size, {" turbojpeg", " ours", " at 1/8 turbojpeg", " at 1/8 ours"}) &&
      !Selected(Enc, {" turbojpeg", " ours"}))
    return;
  TIEBitmap Photo;
  MakePhoto(Photo, W, H);
  const std::vector<uint8_t> RGB = ToRGBBytes(Photo);
  std::vector<uint8_t> File;
  std::string Error;
  if (!iebenchref::EncodeJpegTurbo(RGB.data(), W, H, 90, File, Error)) {
    Failed("jpeg " + Size, "TurboJPEG cannot write it: " + Error);
    return;
  }
  for (int D : {1, 8}) {
    const std::string Name = "jpeg decode " + Size + (D == 1 ? "" : " at 1/8");
    if (!Selected(Name, {" turbojpeg", " ours"})) continue;
    const TIOJPEGScale Scale = D == 1 ? ioJPEG_FULLSIZE : ioJPEG_EIGHTH;
    auto Ours = [&](TIEBitmap& B) {
      TDerorIrIO IO(&B);
      IO.Params().JPEG_Scale = Scale;
      TIEMemStream S(File.data(), int64_t(File.size()));
      return IO.LoadFromStream(S, ftJPEG) && !IO.Aborting();
    };
    iebenchref::TOutBuffer KeptRef;
    int RW = 0, RH = 0;
    if (!iebenchref::DecodeJpegTurbo(File.data(), File.size(), D, KeptRef, RW, RH, Error)) {
      Failed(Name + " turbojpeg", Error);
      continue;
    }
    TIEBitmap KeptOurs;
    std::string Why;
    if (!Ours(KeptOurs) || !SameAsRGB(KeptOurs, RW, RH, KeptRef.Data(), KeptRef.Size(), Why)) {
      Failed(Name + " ours", Why.empty() ? "LoadFromStream failed" : Why);
      continue;
    }
    Paired(Name, "turbojpeg", "decode", [&](bool Kept) {
      iebenchref::TOutBuffer Fresh;
      int PW = 0, PH = 0;
      std::string E;
      if (!iebenchref::DecodeJpegTurbo(File.data(), File.size(), D, Kept ? KeptRef : Fresh, PW, PH, E))
        throw Exception(E);
      return true;
    }, [&](bool Kept) {
      TIEBitmap Fresh;
      return Ours(Kept ? KeptOurs : Fresh);
    });
  }
  // TurboJPEG writes into a block of its worst-case size (it does not grow
  // it); ours grows its memory stream. Both code with cjpeg's settings (the
  // accurate DCT, the writer's default): both files decoded by TurboJPEG
  // must give the same pixels, and their sizes differ by the headers only.
  if (!Selected(Enc, {" turbojpeg", " ours"})) return;
  int64_t OursBytes = 0;
  {
    TDerorIrIO IO(&Photo);
    IO.Params().JPEG_Quality = 90;
    TMemoryStream Mine;
    IO.SaveToStream(Mine, ftJPEG);
    iebenchref::TOutBuffer A, B;
    int AW = 0, AH = 0, BW = 0, BH = 0;
    std::string E;
    const bool Ok = !IO.Aborting() &&
                    iebenchref::DecodeJpegTurbo(Mine.Memory(), size_t(Mine.Size()), 1, A, AW, AH, E) &&
                    iebenchref::DecodeJpegTurbo(File.data(), File.size(), 1, B, BW, BH, E);
    const bool Same = Ok && AW == BW && AH == BH && A.Size() == B.Size() &&
                      std::memcmp(A.Data(), B.Data(), A.Size()) == 0;
    const std::string Check =
        !Ok ? "a file does not decode: " + E
        : Same ? "ok"
               : "the files decode to other pixels (ours " +
                     std::to_string(Psnr(A.Data(), RGB.data(), std::min(A.Size(), RGB.size()))) +
                     " dB of the source, the reference's " +
                     std::to_string(Psnr(B.Data(), RGB.data(), std::min(B.Size(), RGB.size()))) + " dB)";
    if (Check != "ok") return Failed(Enc + " ours", Check);
    OursBytes = Mine.Size();
  }
  iebenchref::TOutBuffer KeptFile;
  TMemoryStream KeptStream;
  Paired(Enc, "turbojpeg", "encode", [&](bool Kept) {
    iebenchref::TOutBuffer Fresh;
    size_t Length = 0;
    std::string E;
    if (!iebenchref::EncodeJpegTurbo(RGB.data(), W, H, 90, Kept ? KeptFile : Fresh, Length, E)) throw Exception(E);
    return Length > 0;
  }, [&](bool Kept) {
    TDerorIrIO IO(&Photo);
    IO.Params().JPEG_Quality = 90;
    TMemoryStream Fresh;
    TMemoryStream& Out = Kept ? EmptiedStream(KeptStream) : Fresh;
    IO.SaveToStream(Out, ftJPEG);
    return !IO.Aborting() && Out.Size() > 0;
  });
  PrintSizes("jpeg file", "turbojpeg", int64_t(File.size()), OursBytes);
}

bool RunQuiet(const std::vector<std::string>& Args);
bool ImagingReadFile(const std::string& Path, TIEBitmap* Into = nullptr);

// ---------------------------------------------------------------------------
// PNG against libpng

// Runs a program with its standard output into Path (created or emptied)
// and its errors discarded; true on exit status 0.
bool RunToFile(const std::vector<std::string>& Args, const std::string& Path) {
  std::vector<char*> Argv;
  for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 1, Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t Pid = 0;
  const int Started = posix_spawnp(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  gSpawned++;
  posix_spawn_file_actions_destroy(&Actions);
  int Status = 0;
  return Started == 0 && waitpid(Pid, &Status, 0) == Pid && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

// Runs a program with its output discarded; true on exit status 0.
bool RunQuiet(const std::vector<std::string>& Args) { return RunToFile(Args, "/dev/null"); }

// The pixels of a binary PGM (P5), PPM (P6) or PAM (P7, depth 1 to 4) as
// R, G, B samples scaled to 0..255 (grey repeated, alpha left out), or of
// any other file the library reads (a BMP); false when it cannot be read.
bool ReadImageRgb(const std::string& Path, int& W, int& H, std::vector<uint8_t>& Rgb) {
  TMemoryStream M;
  try {
    M.LoadFromFile(Path);
  } catch (const Exception&) {
    return false;
  }
  const std::string Text(reinterpret_cast<const char*>(M.Memory()), size_t(M.Size()));
  if (Text.size() < 2 || Text[0] != 'P' || (Text[1] != '5' && Text[1] != '6' && Text[1] != '7')) {
    TIEBitmap B;
    TDerorIrIO IO(&B);
    if (!IO.LoadFromFile(Path) || B.IsEmpty()) return false;
    W = B.Width(), H = B.Height();
    Rgb = ToRGBBytes(B);
    return true;
  }
  // The header's words, past white space and "#" comments.
  size_t At = 2;
  auto Word = [&] {
    for (;;) {
      while (At < Text.size() && std::isspace(static_cast<unsigned char>(Text[At]))) At++;
      if (At >= Text.size() || Text[At] != '#') break;
      while (At < Text.size() && Text[At] != '\n') At++;
    }
    const size_t From = At;
    while (At < Text.size() && !std::isspace(static_cast<unsigned char>(Text[At]))) At++;
    return Text.substr(From, At - From);
  };
  auto Number = [&] {
    int V = 0;
    return TryStrToInt(Word(), V) ? V : -1;
  };
  int MaxVal = 0, Depth = Text[1] == '5' ? 1 : 3;
  W = H = 0;
  if (Text[1] != '7') {
    W = Number(), H = Number(), MaxVal = Number();
  } else {
    for (std::string Key = Word(); !Key.empty() && Key != "ENDHDR"; Key = Word()) {
      if (Key == "TUPLTYPE") {
        Word();
        continue;
      }
      const int V = Number();
      if (Key == "WIDTH") W = V;
      if (Key == "HEIGHT") H = V;
      if (Key == "DEPTH") Depth = V;
      if (Key == "MAXVAL") MaxVal = V;
    }
  }
  At++;  // the one white space character after the header
  const size_t Bytes = MaxVal > 255 ? 2 : 1;
  const size_t Pixels = size_t(std::max(W, 0)) * size_t(std::max(H, 0));
  if (At > Text.size() || MaxVal < 1 || MaxVal > 65535 || Depth < 1 || Depth > 4 || Pixels == 0 ||
      Text.size() - At < Pixels * size_t(Depth) * Bytes)
    return false;
  const uint8_t* P = reinterpret_cast<const uint8_t*>(Text.data()) + At;
  Rgb.resize(Pixels * 3);
  const int Colour = Depth >= 3 ? 3 : 1;
  for (size_t i = 0; i < Pixels; i++)
    for (int c = 0; c < 3; c++) {
      const uint8_t* S = P + (i * size_t(Depth) + size_t(Colour == 3 ? c : 0)) * Bytes;
      const int V = Bytes == 2 ? S[0] << 8 | S[1] : S[0];
      Rgb[i * 3 + size_t(c)] = uint8_t((V * 255 + MaxVal / 2) / MaxVal);
    }
  return true;
}

// "ok" when two images of R, G, B bytes are alike: the same size (within
// SizeSlack pixels: the part both hold is compared), no sample more than
// MaxDiff apart and the mean difference at most MeanDiff, compared pixel by
// pixel or, Block > 1, as the means of Block x Block cells (two
// rasterizers' smoothing differs); else what differs.
std::string CompareRgb(int AW, int AH, const std::vector<uint8_t>& A, int BW, int BH, const std::vector<uint8_t>& B,
                       int MaxDiff, double MeanDiff, int SizeSlack, int Block) {
  if (std::abs(AW - BW) > SizeSlack || std::abs(AH - BH) > SizeSlack || AW <= 0 || AH <= 0 ||
      A.size() != size_t(AW) * size_t(AH) * 3 || B.size() != size_t(BW) * size_t(BH) * 3)
    return "size " + SizeText(AW, AH) + ", the reference's " + SizeText(BW, BH);
  if (Block > 1) {
    // The means of Block x Block cells of the part both hold.
    const int W = std::min(AW, BW), H = std::min(AH, BH), CW = (W + Block - 1) / Block, CH = (H + Block - 1) / Block;
    auto Means = [&](const std::vector<uint8_t>& Px, int PW) {
      std::vector<double> Sum(size_t(CW) * size_t(CH) * 3, 0), N(size_t(CW) * size_t(CH), 0);
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
          const size_t C = size_t(y / Block) * size_t(CW) + size_t(x / Block);
          N[C]++;
          for (int c = 0; c < 3; c++) Sum[C * 3 + size_t(c)] += Px[(size_t(y) * size_t(PW) + size_t(x)) * 3 + size_t(c)];
        }
      std::vector<uint8_t> Out(Sum.size());
      for (size_t i = 0; i < Sum.size(); i++) Out[i] = uint8_t(std::lround(Sum[i] / N[i / 3]));
      return Out;
    };
    return CompareRgb(CW, CH, Means(A, AW), CW, CH, Means(B, BW), MaxDiff, MeanDiff, 0, 1);
  }
  const int W = std::min(AW, BW), H = std::min(AH, BH);
  int Most = 0;
  size_t At = 0;
  double Sum = 0;
  for (int y = 0; y < H; y++)
    for (size_t i = 0; i < size_t(W) * 3; i++) {
      const int D = std::abs(int(A[size_t(y) * size_t(AW) * 3 + i]) - int(B[size_t(y) * size_t(BW) * 3 + i]));
      Sum += D;
      if (D > Most) Most = D, At = size_t(y) * size_t(W) + i / 3;
    }
  AW = W;
  const double Mean = Sum / (double(W) * double(H) * 3);
  if (Most <= MaxDiff && Mean <= MeanDiff) return "ok";
  char Buf[200];
  std::snprintf(Buf, sizeof Buf, "samples differ by up to %d (pixel %zu, %zu), %.3f on average; allowed %d, %.3f", Most,
                At % size_t(std::max(AW, 1)), At / size_t(std::max(AW, 1)), Mean, MaxDiff, MeanDiff);
  return Buf;
}

std::string ProgramFolder() {
  char Buf[4096];
  const ssize_t N = readlink("/proc/self/exe", Buf, sizeof Buf - 1);
  return N > 0 ? ExtractFilePath(std::string(Buf, size_t(N))) : "./";
}

// A whole file's bytes (none when it cannot be read).
std::vector<uint8_t> FileBytes(const std::string& Path) {
  std::vector<uint8_t> Data;
  if (FILE* F = std::fopen(Path.c_str(), "rb")) {
    uint8_t Buf[65536];
    for (size_t N; (N = std::fread(Buf, 1, sizeof Buf, F)) > 0;) Data.insert(Data.end(), Buf, Buf + N);
    std::fclose(F);
  }
  return Data;
}

// Where a process side writes the output it cannot leave out: tmpfs when
// there is one.
std::string ScratchFile(const std::string& Name) {
  return (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp")) + "/iebench-" +
         std::to_string(getpid()) + "-" + Name;
}

// A whole-process pair: iedump (next to this program) against a tool, each
// a fresh process every run, reading the same file from the page cache and
// writing its picture to the same place (/dev/null, or an uncompressed
// image in tmpfs): a side that writes nothing would skip the work the other
// pays for. Before any timing, the pixels iedump writes as PAM must
// be the tool's (RefPixels writes them to RefImage, or to its standard
// output when RefImage is empty) within the codec's tolerance.
struct TProcessPair {
  std::string Name, RefName;
  std::vector<std::string> Ref;        // the timed tool (standard output to /dev/null)
  std::vector<std::string> Ours;       // iedump's input and options; OursOut follows
  std::string OursOut;                 // the image iedump writes in every run ("": /dev/null)
  std::vector<std::string> RefPixels;  // the tool writing its pixels for the check
  std::string RefImage;                // where RefPixels writes them ("": its standard output)
  int MaxDiff = 0;                     // the largest difference of a sample allowed
  double MeanDiff = 0;                 // the largest mean difference allowed
  int SizeSlack = 0;                   // sides may differ by this many pixels (compared where both are)
  int Block = 1;                       // > 1: compared as means of Block x Block cells
  int RefThreads = 1, OursThreads = 1;
  std::vector<std::string> Pin;        // before both timed commands (OneCorePin)
  // This program pins itself to the core it runs on for the pair, so both
  // sides run there without a launcher (taskset) in their times.
  bool PinSelf = false;
  int Repeat = 5;
  int RunsPerRepeat = 0;               // see TCaseExtra
  // iedump timed once more with --null (the same load, no PAM written), for
  // information: the difference is the pass that reads the whole picture
  // back to write it.
  bool WithoutOutput = false;
  // Each side's peak resident memory printed on a line of its own.
  bool Peak = false;
};

// iedump's command: Launcher, iedump, the input, Out, the options.
std::vector<std::string> IEDumpCommand(const std::vector<std::string>& Launcher, const std::vector<std::string>& Args,
                                       const std::string& Out) {
  std::vector<std::string> C = Launcher;
  C.push_back(ProgramFolder() + "iedump");
  C.push_back(Args.empty() ? std::string() : Args[0]);
  C.push_back(Out);
  if (!Args.empty()) C.insert(C.end(), Args.begin() + 1, Args.end());
  return C;
}

// The check of a pair, in three steps: the tool writes its pixels
// (RefRun), iedump writes its PAM (OursRun), then the two are compared
// (Verdict: "ok" or what differs).
struct TPairCheck {
  const TProcessPair& P;
  const std::string Pam = ScratchFile("ours.pam"), Peer = ScratchFile("peer.img");
  std::string Failure;  // set by a run that gave no pixels
  explicit TPairCheck(const TProcessPair& Pair) : P(Pair) {}
  ~TPairCheck() {
    unlink(Pam.c_str());
    unlink(Peer.c_str());
    if (!P.RefImage.empty()) unlink(P.RefImage.c_str());
  }
  bool RefRun() {
    if (P.RefImage.empty() ? RunToFile(P.RefPixels, Peer) : RunQuiet(P.RefPixels)) return true;
    Failure = "unavailable: " + P.RefPixels[0] + " gave no pixels (not installed, or it cannot read the file)";
    return false;
  }
  bool OursRun() {
    if (RunQuiet(IEDumpCommand(P.Pin, P.Ours, Pam))) return true;
    Failure = "iedump gave no pixels";
    return false;
  }
  std::string Verdict() {
    if (!Failure.empty()) return Failure;
    int OW = 0, OH = 0, RW = 0, RH = 0;
    std::vector<uint8_t> Mine, Theirs;
    if (!ReadImageRgb(P.RefImage.empty() ? Peer : P.RefImage, RW, RH, Theirs))
      return "unavailable: " + P.RefPixels[0] + " gave no pixels (not installed, or it cannot read the file)";
    if (!ReadImageRgb(Pam, OW, OH, Mine)) return "iedump gave no pixels";
    return CompareRgb(OW, OH, Mine, RW, RH, Theirs, P.MaxDiff, P.MeanDiff, P.SizeSlack, P.Block);
  }
};

std::string CheckProcessPair(const TProcessPair& P) {
  TPairCheck C(P);
  if (C.RefRun()) C.OursRun();
  return C.Verdict();
}

// A --tiny run (a check of the cases, not of speed) times the check's own
// runs: each side runs once, writing the pixels that are then compared
// before the line is printed.
void TinyProcessPair(const TProcessPair& P) {
  TPairCheck C(P);
  TCaseExtra RefExtra;
  RefExtra.Threads = P.RefThreads;
  RefExtra.Cores = P.Pin.empty() && !P.PinSelf ? 0 : 1;
  RefExtra.Note = "not installed, or it cannot read the file";
  TCaseExtra Extra;
  Extra.RefName = P.RefName;
  Extra.Threads = P.OursThreads;
  Extra.Cores = RefExtra.Cores;
  Extra.Check = "not compared";
  // The verdict is read when the line is printed, after this run.
  CasePair(P.Name + " " + P.RefName, [&] { return C.RefRun(); }, RefExtra, P.Name + " iedump", [&] {
    if (!C.OursRun()) throw Exception(C.Verdict());
    Extra.Check = C.Verdict();
    return true;
  }, Extra);
}

void ProcessPair(const TProcessPair& P) {
  if (!Selected(P.Name, {(" " + P.RefName).c_str(), " iedump"})) return;
  std::optional<TPinToOneCore> Pinned;
  if (P.PinSelf) Pinned.emplace();
  if (gTiny && gRepeat == 1) return TinyProcessPair(P);
  const std::string Check = CheckProcessPair(P);
  if (Check.rfind("unavailable: ", 0) == 0) {
    std::printf("%-40s not available: %s\n", (P.Name + " " + P.RefName).c_str(), Check.c_str() + 13);
    return;
  }
  if (Check != "ok") return Failed(P.Name + " iedump", Check);
  const std::vector<std::string> Ours = IEDumpCommand(P.Pin, P.Ours, P.OursOut.empty() ? "/dev/null" : P.OursOut);
  std::vector<std::string> Ref = P.Pin;
  Ref.insert(Ref.end(), P.Ref.begin(), P.Ref.end());
  TCaseExtra RefExtra;
  RefExtra.Repeat = P.Repeat;
  RefExtra.RunsPerRepeat = P.RunsPerRepeat;
  RefExtra.Threads = P.RefThreads;
  RefExtra.Cores = P.Pin.empty() && !(P.PinSelf && Pinned->Pinned) ? 0 : 1;
  TCaseExtra Extra = RefExtra;
  Extra.RefName = P.RefName;
  Extra.Check = Check;
  Extra.Threads = P.OursThreads;
  CasePair(P.Name + " " + P.RefName, [&] { return RunQuiet(Ref); }, RefExtra, P.Name + " iedump",
           [&] { return RunQuiet(Ours); }, Extra);
  // The peak of a process this program starts counts this program's own
  // memory (the child shares it until it starts its program): each side
  // runs once more under /usr/bin/time, which starts it from a small
  // process and writes its peak.
  auto PeakKB = [](const std::vector<std::string>& Args) {
    const std::string Out = ScratchFile("peak.txt");
    std::vector<std::string> Timed = {"/usr/bin/time", "-f", "%M", "-o", Out};
    Timed.insert(Timed.end(), Args.begin(), Args.end());
    long Kb = 0;
    if (RunQuiet(Timed))
      if (std::FILE* F = std::fopen(Out.c_str(), "r")) {
        if (std::fscanf(F, "%ld", &Kb) != 1) Kb = 0;
        std::fclose(F);
      }
    unlink(Out.c_str());
    return Kb;
  };
  const long RefPeak = P.Peak ? PeakKB(Ref) : 0, OursPeak = P.Peak ? PeakKB(Ours) : 0;
  if (P.Peak && RefPeak > 0 && OursPeak > 0)
    std::printf("%-40s peak memory: %s %.1f MB, iedump %.1f MB, ours/%s %.2f\n", (P.Name + " peak").c_str(),
                P.RefName.c_str(), RefPeak / 1024.0, OursPeak / 1024.0, P.RefName.c_str(), double(OursPeak) / double(RefPeak));
  if (P.WithoutOutput) {
    const std::vector<std::string> Null = IEDumpCommand(P.Pin, P.Ours, "--null");
    Case(P.Name + " iedump --null, no PAM (information)", [&] { return RunQuiet(Null); }, RefExtra);
  }
  // The output is removed when it is a file (tmpfs ones too, /dev/shm/...),
  // never a device such as /dev/null.
  struct stat St {};
  if (!P.OursOut.empty() && lstat(P.OursOut.c_str(), &St) == 0 && S_ISREG(St.st_mode)) unlink(P.OursOut.c_str());
  if (!P.RefImage.empty()) unlink(P.RefImage.c_str());
}


// The image window stepping through a folder in view mode 1: 50 photos of
// W x H (24 megapixels by default, TurboJPEG quality 90) loaded one after
// the other with the loading parameters of a 1920 x 1080 view, against
// TurboJPEG in this process at 1/2 (what a 1920 x 1080 view needs of such a
// photo) on the same files; djpeg -scale 1/2 for information.
void ImageWindowStepCase(int W, int H) {
  const std::string Name = "image window mode 1 step " + SizeText(W, H);
  // Heavy (it writes and reads 50 large photos several times): run only
  // when asked for by name.
  if (gOnly.empty() || !Selected(Name, {" djpeg", " turbojpeg", " ours"})) return;
  TIEBitmap Photo;
  MakePhoto(Photo, W, H);
  std::vector<uint8_t> File;
  std::string Error;
  if (!iebenchref::EncodeJpegTurbo(ToRGBBytes(Photo).data(), W, H, 90, File, Error)) {
    Failed(Name, "TurboJPEG cannot write it: " + Error);
    return;
  }
  char Tmpl[] = "/tmp/iebench-step-XXXXXX";
  if (!mkdtemp(Tmpl)) {
    Failed(Name, "no temporary folder");
    return;
  }
  const std::string Dir = Tmpl;
  constexpr int Count = 50;
  std::vector<std::string> Names;
  for (int i = 0; i < Count; i++) {
    Names.push_back(Dir + "/photo" + std::to_string(i) + ".jpg");
    FILE* F = std::fopen(Names.back().c_str(), "wb");
    if (!F || std::fwrite(File.data(), 1, File.size(), F) != File.size()) {
      if (F) std::fclose(F);
      Failed(Name, "cannot write " + Names.back());
      return;
    }
    std::fclose(F);
  }
  auto Ours = [&](const std::string& N, TIEBitmap& B) {
    TDerorIrIO IO(&B);
    IO.Params().OptimizeLoadingParams(1920, 1080, false);
    return IO.LoadFromFile(N, true) && !IO.Aborting() && B.Width() * 2 <= W + 1;
  };
  // The reference: TurboJPEG in this process, reading each file and
  // decoding it at 1/2 into a block of its own, as ours loads into a new
  // bitmap. Our picture of the first file must be its pixels.
  auto Turbo = [&](const std::string& N, iebenchref::TOutBuffer& Out, int& TW, int& TH) {
    TMemoryStream M;
    M.LoadFromFile(N);
    std::string E;
    return iebenchref::DecodeJpegTurbo(static_cast<const uint8_t*>(M.Memory()), size_t(M.Size()), 2, Out, TW, TH, E);
  };
  TIEBitmap First;
  iebenchref::TOutBuffer FirstRef;
  int TW = 0, TH = 0;
  std::string Why;
  if (!Turbo(Names[0], FirstRef, TW, TH)) {
    Failed(Name + " turbojpeg", "TurboJPEG cannot read its own file");
  } else if (!Ours(Names[0], First)) {
    Failed(Name + " ours", "the photo did not load at half size or less");
  } else if (!SameAsRGB(First, TW, TH, FirstRef.Data(), FirstRef.Size(), Why)) {
    Failed(Name + " ours", Why);
  } else {
    TCaseExtra Extra;
    Extra.Units = Count;
    Extra.UnitName = "image";
    Extra.Repeat = 3;
    Extra.Note = "djpeg is not installed (libjpeg-turbo-progs)";
    // A fresh djpeg process per file, for information only.
    Case(Name + " djpeg (information)", [&] {
      for (const std::string& N : Names)
        if (!RunQuiet({"djpeg", "-scale", "1/2", "-outfile", "/dev/null", N})) return false;
      return true;
    }, Extra);
    Extra.Note.clear();
    TCaseExtra Mine = Extra;
    Mine.RefName = "turbojpeg";
    Mine.Check = "ok";
    CasePair(Name + " turbojpeg", [&] {
      for (const std::string& N : Names) {
        iebenchref::TOutBuffer Out;
        int OW = 0, OH = 0;
        if (!Turbo(N, Out, OW, OH)) return false;
      }
      return true;
    }, Extra, Name + " ours", [&] {
      for (const std::string& N : Names) {
        TIEBitmap B;
        if (!Ours(N, B)) return false;
      }
      return true;
    }, Mine);
  }
  for (const std::string& N : Names) std::remove(N.c_str());
  rmdir(Dir.c_str());
}

// Our decode must give libpng's rows (blue, green, red and alpha) first.
bool SameAsPngRows(const TIEBitmap& B, const iebenchref::TPngPixels& Ref, std::string& Why) {
  if (B.Width() != Ref.Width || B.Height() != Ref.Height) {
    Why = "size differs from libpng's";
    return false;
  }
  const TIEBitmap* A = B.GetAlphaChannel();
  if ((Ref.Channels == 4) != (A != nullptr)) {
    Why = "alpha channel differs from libpng's";
    return false;
  }
  for (int y = 0; y < B.Height(); y++) {
    const uint8_t* R = Ref.Data.Data() + size_t(y) * Ref.RowBytes;
    const uint8_t* Row = B.GetScanLine(y);
    for (int x = 0; x < B.Width(); x++, R += Ref.Channels)
      if (Row[3 * x] != R[0] || Row[3 * x + 1] != R[1] || Row[3 * x + 2] != R[2] ||
          (A != nullptr && A->GetScanLine(y)[x] != R[3])) {
        Why = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") differs from libpng's";
        return false;
      }
  }
  return true;
}

// ---------------------------------------------------------------------------
// DICOM against the dcmtk tools (made at run time with dump2dcm, dcmcjpeg
// and dcmcrle): decode of a lossless 16-bit frame, an RLE frame and a
// windowed CT frame, each against the dcmtk program doing the same; and
// stepping through a 200-frame file (the time per frame stays flat).

// A 12-bit CT-like file of Frames frames W x W, converted by Tool when given.
std::string MakeDicomFile(const std::string& Dir, const std::string& Name, int W, int Frames,
                          const std::vector<std::string>& Tool) {
  std::vector<uint8_t> Px(size_t(W) * W * 2 * Frames);
  for (size_t i = 0; i < Px.size() / 2; i++) {
    const size_t x = i % W, y = (i / W) % W;
    const int v = int(2048 + 1500 * std::sin(x * 0.01) * std::cos(y * 0.013)) + int((i * 2654435761u >> 28) & 7);
    Px[2 * i] = uint8_t(v), Px[2 * i + 1] = uint8_t(v >> 8);
  }
  const std::string Raw = Dir + "/" + Name + ".raw", Dump = Dir + "/" + Name + ".dump";
  const std::string Base = Dir + "/" + Name + ".base.dcm", Out = Dir + "/" + Name + ".dcm";
  FILE* F = std::fopen(Raw.c_str(), "wb");
  if (F == nullptr) return "";
  std::fwrite(Px.data(), 1, Px.size(), F);
  std::fclose(F);
  F = std::fopen(Dump.c_str(), "w");
  if (F == nullptr) return "";
  std::fprintf(F, "(0002,0010) UI =LittleEndianExplicit\n(0008,0016) UI =CTImageStorage\n(0008,0018) UI [1.2.3]\n"
               "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [%d]\n(0028,0010) US %d\n"
               "(0028,0011) US %d\n(0028,0100) US 16\n(0028,0101) US 12\n(0028,0102) US 11\n(0028,0103) US 0\n"
               "(0028,1052) DS [-1024]\n(0028,1053) DS [1]\n(7fe0,0010) OW =%s\n", Frames, W, W, Raw.c_str());
  std::fclose(F);
  if (!RunQuiet({"dump2dcm", Dump, Base})) return "";
  if (Tool.empty()) return Base;
  std::vector<std::string> Args = Tool;
  Args.push_back(Base);
  Args.push_back(Out);
  return RunQuiet(Args) ? Out : "";
}

bool ReadDicomFile(const std::string& Path, int Index) {
  TFileStream S(Path, fmOpenRead);
  TIEBitmap B;
  TIOParams P;
  P.SetImageIndex(Index);
  std::atomic<bool> Aborting{false};
  TProgressRec Pr = TProgressRec::Silent(&Aborting);
  ReadDicomStream(S, P, B, Pr, false);
  return !Aborting && B.Width() > 0;
}

void DicomCases() {
  char Dir[] = "/tmp/iebench-dicom-XXXXXX";
  if (mkdtemp(Dir) == nullptr) return;
  TCaseExtra Tool;
  Tool.Repeat = 3;
  Tool.Note = "the dcmtk tools are not installed";
  struct TRow {
    std::string Name;
    std::vector<std::string> Convert;
    std::vector<std::string> Peer;  // the file and an output name follow
  };
  const int Width = Tiny(2048, 64);
  const std::string Side = std::to_string(Width) + "^2";
  const std::vector<TRow> Rows = {
      {"DICOM lossless 16-bit " + Side, {"dcmcjpeg", "+e1"}, {"dcmdjpeg"}},
      {"DICOM RLE 16-bit " + Side, {"dcmcrle"}, {"dcmdrle"}},
      {"DICOM windowed CT " + Side, {}, {"dcm2pnm", "+Wm"}},
  };
  // Both sides whole processes writing the pixels into tmpfs: the dcmtk
  // program (dcmdjpeg and dcmdrle an uncompressed file, dcm2pnm a PGM) and
  // iedump (a PAM). iedump's pixels must be dcm2pnm's of the uncompressed
  // file with its minimum-maximum window (within 1 in 8 bits), as ours
  // windows a CT frame; our reader alone in this process for information.
  for (const TRow& R : Rows) {
    const std::string Stem = "f" + std::to_string(&R - Rows.data());
    const std::string File = MakeDicomFile(Dir, Stem, Width, 1, R.Convert);
    if (File.empty()) {
      Failed(R.Name, "fixture could not be made with the dcmtk tools");
      continue;
    }
    TProcessPair P;
    P.Name = R.Name;
    P.RefName = R.Peer[0];
    P.Ref = R.Peer;
    P.Ref.push_back(File);
    P.Ref.push_back(ScratchFile(R.Peer[0] == "dcm2pnm" ? "peer.pgm" : "peer.dcm"));
    P.Ours = {File};
    P.OursOut = ScratchFile("dicom.pam");
    P.RefImage = ScratchFile("dicom-check.pgm");
    P.RefPixels = {"dcm2pnm", "+Wm", std::string(Dir) + "/" + Stem + ".base.dcm", P.RefImage};
    P.MaxDiff = 1;
    P.MeanDiff = 0.6;
    P.Repeat = 3;
    ProcessPair(P);
    unlink(P.Ref.back().c_str());
    Case(R.Name + " ours in process (information)", [&] { return ReadDicomFile(File, 0); }, Tool);
  }
  for (int Frames : {Tiny(20, 3), Tiny(200, 6)}) {
    const std::string File = MakeDicomFile(Dir, "m" + std::to_string(Frames), Tiny(256, 32), Frames, {"dcmcrle"});
    if (File.empty()) continue;
    TCaseExtra Extra;
    Extra.Units = Frames;
    Extra.UnitName = "frame";
    Extra.Repeat = 3;
    Case("DICOM RLE 256^2 step " + std::to_string(Frames) + " frames", [&] {
      TFileStream S(File, fmOpenRead);
      std::atomic<bool> Aborting{false};
      TProgressRec Pr = TProgressRec::Silent(&Aborting);
      TDicomReadContext C(S, Pr);
      C.ReadHeader();
      TIOParams P;
      C.ReadTags(P);
      for (int i = 0; i < Frames && !Aborting; i++) {
        TIEBitmap B;
        P.SetImageIndex(i);
        C.GetImage(&B, P, false, nullptr);
      }
      return !Aborting.load();
    }, Extra);
  }
  RunQuiet({"rm", "-rf", Dir});
}

// Decode of File by libpng alone and by LoadFromStream, with the ratio, and
// the command-line decoders on the same file.
void PngDecodeCase(const std::string& Name, const std::vector<uint8_t>& File) {
  iebenchref::TPngPixels Ref;
  std::string Error;
  if (!iebenchref::DecodePng(File, Ref, Error)) {
    Failed(Name + " libpng", Error);
    return;
  }
  {
    TIEBitmap B;
    TDerorIrIO IO(&B);
    TIEMemStream S(File.data(), int64_t(File.size()));
    std::string Why;
    if (!IO.LoadFromStream(S, ftPNG) || IO.Aborting()) {
      Failed(Name + " ours", "LoadFromStream failed");
      return;
    }
    if (!SameAsPngRows(B, Ref, Why)) {
      Failed(Name + " ours", Why);
      return;
    }
  }
  TIEBitmap KeptOurs;
  Paired(Name, "libpng", "decode", [&](bool Kept) {
    iebenchref::TPngPixels Fresh;
    std::string E;
    if (!iebenchref::DecodePng(File, Kept ? Ref : Fresh, E)) throw Exception(E);
    return true;
  }, [&](bool Kept) {
    TIEBitmap Fresh;
    TDerorIrIO IO(Kept ? &KeptOurs : &Fresh);
    TIEMemStream S(File.data(), int64_t(File.size()));
    return IO.LoadFromStream(S, ftPNG) && !IO.Aborting();
  });
  char Path[] = "/tmp/iebench-png-XXXXXX";
  const int Fd = mkstemp(Path);
  if (Fd < 0 || write(Fd, File.data(), File.size()) != ssize_t(File.size())) {
    if (Fd >= 0) close(Fd);
    return;
  }
  close(Fd);
  TCaseExtra Tool;
  Tool.Repeat = 3;
  Tool.Note = "the program is not installed";
  Case(Name + " pngtopam", [&] { return RunQuiet({"pngtopam", Path}); }, Tool);
  TCaseExtra Magick = Tool;
  Magick.Threads = MagickThreads();
  Case(Name + " convert pam:-", [&] { return RunQuiet({"/usr/bin/convert", Path, "pam:-"}); }, Magick);
  unlink(Path);
  std::printf("%-40s png file, %s\n", "", MegaBytes(File.size()).c_str());
}

// A photo-like image as rows in PNG order: R, G, B (and alpha), 8 or 16 bits
// a sample (big-endian).
std::vector<uint8_t> PngRows(const TIEBitmap& Photo, bool Alpha, bool Sixteen) {
  const std::vector<uint8_t> RGB = ToRGBBytes(Photo);
  const size_t Pixels = size_t(Photo.Width()) * size_t(Photo.Height());
  const size_t Channels = Alpha ? 4 : 3, Bytes = Sixteen ? 2 : 1;
  std::vector<uint8_t> Rows(Pixels * Channels * Bytes);
  for (size_t i = 0; i < Pixels; i++)
    for (size_t c = 0; c < Channels; c++) {
      const size_t x = i % size_t(Photo.Width());
      const uint8_t v = c < 3 ? RGB[3 * i + c] : uint8_t(x * 255 / size_t(Photo.Width()));
      uint8_t* D = &Rows[(i * Channels + c) * Bytes];
      D[0] = v;
      if (Sixteen) D[1] = uint8_t((v * 7 + i) & 255);
    }
  return Rows;
}

// Save and load of parameter records as the multi-image containers keep
// them (one stream per image), each with EXIF, an XMP packet and an ICC
// profile, at two counts: the time per record must not grow with the count.
void ParamsStreamCases() {
  if (!Selected("params stream")) return;
  auto Fill = [](TIOParams& P, int i) {
    P.FileName = "/photos/img" + std::to_string(i) + ".jpg";
    P.EXIF_HasEXIFData = true;
    P.EXIF_Make = "Maker";
    P.EXIF_Model = "Model " + std::to_string(i);
    P.SetEXIF_FNumber(2.8);
    P.SetEXIF_GPSLatitude(48.5 + i * 1e-4);
    P.SetEXIF_GPSLongitude(2.25);
    P.SetXMP_Info("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                  "<rdf:Description><dc:title>t</dc:title></rdf:Description></rdf:RDF></x:xmpmeta>");
    P.InputICCProfile().Assign_sRGBProfile();
  };
  double PerRecord[2] = {0, 0};
  int k = 0;
  for (int Count : {Tiny(100, 10), Tiny(1000, 100)}) {
    std::vector<std::unique_ptr<TIOParams>> Records;
    for (int i = 0; i < Count; i++) {
      Records.push_back(std::make_unique<TIOParams>());
      Fill(*Records.back(), i);
    }
    TCaseExtra Extra;
    Extra.Units = Count;
    Extra.UnitName = "record";
    Extra.Repeat = 3;
    TMemoryStream Saved;
    const double SaveMs = Case("params stream save " + std::to_string(Count), [&] {
      // Emptied, not freed: the case times the records, not the growth of
      // the memory stream.
      Saved.SetSize(0);
      Saved.SetPosition(0);
      for (auto& R : Records) R->SaveToStream(Saved);
      return Saved.Size() > 0;
    }, Extra);
    const double LoadMs = Case("params stream load " + std::to_string(Count), [&] {
      Saved.SetPosition(0);
      TIOParams Back;
      for (int i = 0; i < Count; i++) Back.LoadFromStream(Saved, true);
      return Saved.Position() == Saved.Size() && Back.FileName == Records.back()->FileName;
    }, Extra);
    const double Ms = SaveMs + LoadMs;
    PerRecord[k++] = Ms / Count;
  }
  if (PerRecord[0] > 0 && PerRecord[1] > 0)
    std::printf("%-40s %12.2f  (time per record at 1000 over at 100; 1.0 is linear)\n", "params stream linearity",
                PerRecord[1] / PerRecord[0]);
}

void PngCases() {
  struct TKind {
    const char* Label;
    int W, H;
    bool Alpha, Interlaced, Sixteen;
  };
  const TKind Kinds[] = {
      {"24-bit", Tiny(6000, 60), Tiny(4000, 40), false, false, false},
      {"32-bit interlaced", Tiny(4000, 40), Tiny(3000, 30), true, true, false},
      {"48-bit", Tiny(4000, 40), Tiny(3000, 30), false, false, true},
  };
  for (const TKind& K : Kinds) {
    const std::string Name = std::string("png ") + K.Label + " decode " + SizeText(K.W, K.H);
    if (!Selected(Name, {" libpng", " ours", " pngtopam", " convert pam:-"})) continue;
    TIEBitmap Photo;
    MakePhoto(Photo, K.W, K.H);
    const std::vector<uint8_t> Rows = PngRows(Photo, K.Alpha, K.Sixteen);
    std::vector<uint8_t> File;
    std::string Error;
    if (!iebenchref::WritePng(Rows.data(), K.W, K.H, K.Alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                              K.Sixteen ? 16 : 8, K.Interlaced, 6, PNG_ALL_FILTERS, false, File, Error)) {
      Failed(Name, Error);
      continue;
    }
    PngDecodeCase(Name, File);
  }
  // Encode at PNG_Compression 5 and the default filter (none), as libpng
  // with the same level and filter from the same blue, green, red rows.
  const std::string Name = "png encode " + SizeText(Tiny(6000, 60), Tiny(4000, 40)) + " level 5";
  if (!Selected(Name, {" libpng", " ours"})) return;
  TIEBitmap Photo;
  MakePhoto(Photo, Tiny(6000, 60), Tiny(4000, 40));
  std::vector<uint8_t> Bgr(size_t(Photo.Width()) * size_t(Photo.Height()) * 3);
  for (int y = 0; y < Photo.Height(); y++)
    std::copy_n(Photo.GetScanLine(y), size_t(Photo.Width()) * 3, Bgr.begin() + ptrdiff_t(size_t(y) * size_t(Photo.Width()) * 3));
  // Both files decoded by libpng must give the photo's pixels.
  int64_t Sizes[2] = {0, 0};  // ours, libpng's
  {
    TMemoryStream Mine;
    TDerorIrIO IO(&Photo);
    IO.Params().PNG_Compression = 5;
    IO.SaveToStream(Mine, ftPNG);
    std::string E;
    for (int Side = 0; Side < 2; Side++) {
      std::vector<uint8_t> F;
      if (Side == 0) F.assign(Mine.Memory(), Mine.Memory() + Mine.Size());
      else if (!iebenchref::WritePng(Bgr.data(), Photo.Width(), Photo.Height(), PNG_COLOR_TYPE_RGB, 8, false, 5,
                                     PNG_FILTER_NONE, true, F, E))
        return Failed(Name + " libpng", E);
      Sizes[Side] = int64_t(F.size());
      iebenchref::TPngPixels Px;
      bool Same = iebenchref::DecodePng(F, Px, E) && Px.Width == Photo.Width() && Px.Height == Photo.Height();
      for (int y = 0; Same && y < Photo.Height(); y++)
        Same = std::equal(Px.Data.Data() + size_t(y) * Px.RowBytes,
                          Px.Data.Data() + size_t(y) * Px.RowBytes + size_t(Photo.Width()) * 3, Photo.GetScanLine(y));
      if (!Same) return Failed(Name + (Side == 0 ? " ours" : " libpng"), "libpng's decode differs from the photo " + E);
    }
  }
  std::vector<uint8_t> KeptRef;
  TMemoryStream KeptOurs;
  Paired(Name, "libpng", "encode", [&](bool Kept) {
    std::vector<uint8_t> Fresh;
    std::string E;
    if (!iebenchref::WritePng(Bgr.data(), Photo.Width(), Photo.Height(), PNG_COLOR_TYPE_RGB, 8, false, 5,
                              PNG_FILTER_NONE, true, Kept ? KeptRef : Fresh, E))
      throw Exception(E);
    return true;
  }, [&](bool Kept) {
    TMemoryStream Fresh;
    TMemoryStream& Out = Kept ? EmptiedStream(KeptOurs) : Fresh;
    TDerorIrIO IO(&Photo);
    IO.Params().PNG_Compression = 5;
    IO.SaveToStream(Out, ftPNG);
    return !IO.Aborting() && Out.Size() > 0;
  });
  PrintSizes("png file", "libpng", Sizes[1], Sizes[0]);
}

// Every frame of an animated GIF loaded in turn.
void AnimatedGifCases(int MaxFrames) {
  const int W = 480, H = 360;
  std::vector<int> Counts = {std::max(1, MaxFrames / 5), MaxFrames};
  Counts.erase(std::unique(Counts.begin(), Counts.end()), Counts.end());
  for (int N : Counts) {
    const std::string Prefix = "gif " + std::to_string(N) + " frames ";
    if (!Selected(Prefix, {"Seek next, file", "GIF_ImageIndex, stream, raw", "giflib DGifSlurp"})) continue;
    std::vector<uint8_t> File;
    std::string Error;
    if (!iebenchref::WriteAnimatedGif(W, H, N, File, Error)) {
      Failed(Prefix + "written by giflib", Error);
      continue;
    }
    const std::string Tmp = "/tmp/iebench-" + std::to_string(::getpid()) + "-" + std::to_string(N) + ".gif";
    {
      TFileStream F(Tmp, fmCreate);
      F.WriteBuffer(File.data(), int64_t(File.size()));
    }
    TCaseExtra Extra;
    Extra.Units = N;
    Extra.UnitName = "frame";

    // The way a viewer steps: Seek to the next frame of the file.
    TIEBitmap Last;
    Case(Prefix + "Seek next, file", [&] {
      TIEBitmap B;
      TDerorIrIO IO(&B);
      if (!IO.LoadFromFile(Tmp, true) || IO.Aborting() || IO.Params().ImageCount() != N) return false;
      for (int i = 1; i < N; i++)
        if (IO.Seek(ieioSeekNext, Tmp) != i) throw Exception("Seek did not reach frame " + std::to_string(i));
      Last.Assign(B);
      return true;
    }, Extra);

    // GIF_ImageIndex set for each frame, loaded from a stream.
    TIEMemStream S(File.data(), int64_t(File.size()));
    for (bool Raw : {false, true}) {
      TIEBitmap LastOfStream;
      TCaseExtra StreamExtra = Extra;
      Case(Prefix + (Raw ? "GIF_ImageIndex, stream, raw" : "GIF_ImageIndex, stream"), [&] {
        TIEBitmap B;
        TDerorIrIO IO(&B);
        IO.Params().GIF_RAWLoad = Raw;
        for (int i = 0; i < N; i++) {
          IO.Params().SetGIF_ImageIndex(i);
          S.SetPosition(0);
          if (!IO.LoadFromStream(S, ftGIF) || IO.Aborting()) throw Exception("frame " + std::to_string(i) + " failed");
        }
        LastOfStream.Assign(B);
        return true;
      }, StreamExtra);
      // Stepping through the file composes the same last frame as loading it at once.
      std::string Why;
      if (!Raw && Last.Width() > 0 && !SameAsRGB(Last, LastOfStream.Width(), LastOfStream.Height(), ToRGBBytes(LastOfStream), Why))
        Failed(Prefix + "Seek next, file", "last frame differs from the stream's: " + Why);
    }

    Case(Prefix + "giflib DGifSlurp", [&] {
      int Got = 0;
      std::string E;
      if (!iebenchref::SlurpGif(File.data(), File.size(), Got, E)) throw Exception(E);
      if (Got != N) throw Exception("giflib found " + std::to_string(Got) + " frames");
      return true;
    }, Extra);
    DeleteFile(Tmp);
  }
}

// Drops Path from the page cache (after flushing what is written), so that
// its next read comes from the disk, as after a restart or once other files
// pushed it out.
// Gives the memory this process freed back to the system, so that the next
// run of either side gets its frames from fresh pages, as a first load
// does: otherwise a side that finds the previous run's freed blocks in the
// heap skips the page faults the other pays (a 500-frame load holds 260 MB,
// and a fault costs much on a virtual machine), and the ratio measures the
// allocator's state rather than the decoders.
void ReleaseFreedMemory() { malloc_trim(0); }

void DropFromCache(const std::string& Path) {
  const int Fd = ::open(Path.c_str(), O_RDONLY);
  if (Fd < 0) return;
  fdatasync(Fd);
  posix_fadvise(Fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(Fd);
}

// Every page of the TIFF at Path: through TDerorIrMIO, against libtiff in
// this process decoding every strip of each page (TIFFReadEncodedStrip)
// into a block of its own kept until the run ends, as the container keeps
// its pages (both with allocation, through the same allocator), and, for
// information only (a process against this process: no ratio), tiff2rgba,
// which also writes every page uncompressed (into tmpfs where there is
// one: it cannot leave its output out). Every side gets a warm-up run and
// the median of three, each run on fresh memory (ReleaseFreedMemory). Cold:
// the file is dropped from the page cache before every run of each side.
// Every page we hold must give libtiff's pixels first.
void MioTiffCases(const std::string& Name, const std::string& Path, int Frames, bool Cold = false) {
  const std::string Label = Cold ? Name + " cold" : Name;
  std::vector<iebenchref::TTiffPixels> Pages;
  int Count = 0;
  std::string Error;
  TDerorIrMIO Check;
  if (!iebenchref::DecodeTiffPages(Path, Pages, Count, Error) || Count != Frames)
    return Failed(Label + " libtiff", Error.empty() ? "libtiff found " + std::to_string(Count) + " pages" : Error);
  if (!Check.LoadFromFile(Path, ftTIFF) || Check.IEMBitmap()->Count() != Frames)
    return Failed(Label + " ours", "the pages did not load: " + Check.LastError());
  for (int i = 0; i < Frames; i++) {
    TIEBitmap Mine;
    Check.IEMBitmap()->CopyToIEBitmap(i, Mine);
    const iebenchref::TTiffPixels& P = Pages[size_t(i)];
    std::string Why;
    if (P.RowBytes != int64_t(P.Width) * 3)
      return Failed(Label + " libtiff", "page " + std::to_string(i) + " is not 8-bit RGB");
    if (!SameAsRGB(Mine, P.Width, P.Height, P.Data.Data(), size_t(P.Size), Why))
      return Failed(Label + " ours", "page " + std::to_string(i) + ": " + Why);
  }
  const std::string Out = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/iebench-mio-") +
                          std::to_string(::getpid()) + "-rgba.tif";
  TCaseExtra Ref;
  Ref.Repeat = 3;
  Ref.Before = [&] {
    ReleaseFreedMemory();
    if (Cold) DropFromCache(Path);
  };
  TCaseExtra Extra = Ref;
  Extra.Units = Frames;
  Extra.UnitName = "page";
  Extra.Check = "ok";
  Case(Label + " tiff2rgba (information)", [&] { return RunQuiet({"tiff2rgba", "-c", "none", Path, Out}); }, Ref);
  DeleteFile(Out);
  Extra.RefName = "libtiff";
  CasePair(Label + " libtiff strips, with allocation", [&] {
    std::vector<iebenchref::TTiffPixels> Fresh;
    int N = 0;
    std::string E;
    return iebenchref::DecodeTiffPages(Path, Fresh, N, E) && N == Frames;
  }, Ref, Label + " ours, with allocation", [&] {
    TDerorIrMIO M;
    if (!M.LoadFromFile(Path, ftTIFF)) throw Exception(M.LastError());
    return M.IEMBitmap()->Count() == Frames;
  }, Extra);
}

// ---- Multi-image component: every frame of a 500-frame GIF and of a
// 500-page TIFF loaded into a container through TDerorIrMIO, against
// "convert -coalesce" (every frame composed) and libtiff's tiff2rgba (every
// page decoded) on the same file, with the ratio. Both loads must stay
// linear in the file's length.
void MioCases(int Frames) {
  const int W = 480, H = 360;
  const std::string Pid = std::to_string(::getpid());
  const std::string GifName = "mio gif " + std::to_string(Frames) + " frames";
  if (Selected(GifName, {"", " convert -coalesce"})) {
    std::vector<uint8_t> File;
    std::string Error;
    if (!iebenchref::WriteAnimatedGif(W, H, Frames, File, Error)) {
      Failed(GifName, Error);
    } else {
      const std::string Tmp = "/tmp/iebench-mio-" + Pid + ".gif";
      {
        TFileStream F(Tmp, fmCreate);
        F.WriteBuffer(File.data(), int64_t(File.size()));
      }
      // giflib in this process composes every frame into a block of its
      // own with its alpha plane, as the container keeps its frames (a
      // 24-bit bitmap and its alpha channel); convert -coalesce (a
      // process) for information. Every frame of ours must be giflib's; each
      // run of either side on fresh memory (ReleaseFreedMemory).
      std::vector<iebenchref::TOutBuffer> RefFrames;
      int Count = 0, CW = 0, CH = 0;
      std::string Why;
      TDerorIrMIO Check;
      if (!iebenchref::CoalesceGif(File.data(), File.size(), RefFrames, Count, CW, CH, Error) || Count != Frames) {
        Failed(GifName + " giflib", Error.empty() ? "giflib found " + std::to_string(Count) + " frames" : Error);
      } else if (!Check.LoadFromFile(Tmp, ftGIF) || Check.IEMBitmap()->Count() != Frames) {
        Failed(GifName + " ours", "the frames did not load: " + Check.LastError());
      } else {
        // Every frame held after the load, composed, must be giflib's, its
        // alpha channel too (none: opaque).
        int Differs = -1;
        const size_t Rgb = size_t(CW) * size_t(CH) * 3;
        for (int i = 0; i < Frames && Differs < 0; i++) {
          TIEBitmap Mine;
          Check.IEMBitmap()->CopyToIEBitmap(i, Mine);
          const iebenchref::TOutBuffer& R = RefFrames[size_t(i)];
          if (!SameAsRGB(Mine, CW, CH, R.Data(), Rgb, Why)) Differs = i;
          const TIEBitmap* A = Mine.GetAlphaChannel();
          for (int y = 0; y < CH && Differs < 0; y++) {
            const uint8_t* Mask = A != nullptr ? A->GetScanLine(y) : nullptr;
            const uint8_t* Ref = R.Data() + Rgb + size_t(y) * size_t(CW);
            for (int x = 0; x < CW && Differs < 0; x++)
              if ((Mask != nullptr ? Mask[x] : 255) != Ref[x]) {
                Differs = i;
                Why = "alpha differs at " + std::to_string(x) + "," + std::to_string(y);
              }
          }
        }
        if (Differs >= 0) {
          Failed(GifName + " ours", "frame " + std::to_string(Differs) + ": " + Why);
        } else {
          TCaseExtra Ref;
          Ref.Repeat = 3;
          Ref.Before = ReleaseFreedMemory;
          Ref.Threads = MagickThreads();
          Case(GifName + " convert -coalesce (information)", [&] {
            return RunQuiet({"/usr/bin/convert", Tmp, "-coalesce", "null:"});
          }, Ref);
          TCaseExtra Extra;
          Extra.Repeat = 3;
          Extra.Before = ReleaseFreedMemory;
          Extra.Check = "ok";
          Extra.RefName = "giflib";
          Extra.Units = Frames;
          Extra.UnitName = "frame";
          CasePair(GifName + " giflib coalesce, with allocation", [&] {
            std::vector<iebenchref::TOutBuffer> Fresh;
            int N = 0, FW = 0, FH = 0;
            std::string E;
            return iebenchref::CoalesceGif(File.data(), File.size(), Fresh, N, FW, FH, E) && N == Frames;
          }, Ref, GifName, [&] {
            TDerorIrMIO M;
            if (!M.LoadFromFile(Tmp, ftGIF)) throw Exception(M.LastError());
            return M.IEMBitmap()->Count() == Frames;
          }, Extra);
        }
      }
      DeleteFile(Tmp);
    }
  }
  const std::string TiffName = "mio tiff " + std::to_string(Frames) + " pages";
  if (Selected(TiffName, {"", " tiff2rgba", " libtiff", " ours", " cold"})) {
    // The pages: a gradient with a patch that moves from page to page, LZW.
    TDerorIrMIO Writer;
    TIEBitmap Page;
    MakeImage(Page, W, H);
    for (int i = 0; i < Frames; i++) {
      const int At = Writer.IEMBitmap()->AppendImage();
      Page.FillRect((i * 7) % (W - 40), (i * 5) % (H - 30), (i * 7) % (W - 40) + 39, (i * 5) % (H - 30) + 29,
                    int32_t(i * 0x010203));
      Writer.IEMBitmap()->SetImage(At, Page);
      Writer.GetParams(At)->TIFF_Compression = ioTIFF_LZW;
    }
    const std::string Tmp = "/tmp/iebench-mio-" + Pid + ".tif";
    Writer.SaveToFile(Tmp, ftTIFF, false);
    if (Writer.Aborting())
      Failed(TiffName, "the pages could not be written: " + Writer.LastError());
    else
      MioTiffCases(TiffName, Tmp, Frames);
    DeleteFile(Tmp);
    // The file a user meets: written by PIL (uncompressed strips), loaded
    // cold, as when it is opened for the first time since it was written.
    const std::string Pil = "/tmp/iebench-mio-" + Pid + "-pil.tif";
    const std::string Make =
        "import sys\nfrom PIL import Image, ImageDraw\n"
        "base = Image.linear_gradient('L').resize((480, 360)).convert('RGB')\nfr = []\n"
        "for i in range(int(sys.argv[2])):\n"
        "    im = base.copy(); ImageDraw.Draw(im).rectangle([i % 440, i % 330, i % 440 + 39, i % 330 + 29], "
        "fill=(i % 256, 255 - i % 256, 99))\n"
        "    fr.append(im)\n"
        "fr[0].save(sys.argv[1], save_all=True, append_images=fr[1:])\n";
    if (RunQuiet({"/usr/bin/python3", "-c", Make, Pil, std::to_string(Frames)}))
      MioTiffCases(TiffName + " PIL", Pil, Frames, true);
    else
      Failed(TiffName + " PIL", "PIL could not write the file (python3-pil)");
    DeleteFile(Pil);
  }
}

// The start-up row's floor: startfloor (next to this program), a C program
// that loads the codec library from the program folder as the image library
// does on a first PNG and decodes the file with libpng straight, against the
// same pngtopam runs. What iedump takes above it is the image library's and
// the C++ program's own start. Its PAM must be iedump's, byte for byte.
void StartFloor(const TProcessPair& P, const std::string& Png) {
  const std::string Floor = ProgramFolder() + "startfloor", Library = ProgramFolder() + IELibFileName;
  const std::string Name = P.Name + " floor C, codec library load and libpng";
  if (!OnlyName(Name) && !OnlyName(Name + " " + P.RefName)) return;
  if (access(Floor.c_str(), X_OK) != 0) {
    std::printf("%-40s not available: no %s\n", Name.c_str(), Floor.c_str());
    return;
  }
  const std::string Mine = ScratchFile("floor.pam"), Ours = ScratchFile("ours.pam");
  std::string Check = "ok";
  if (!RunQuiet({Floor, Library, Png, Mine}) || !RunQuiet(IEDumpCommand({}, P.Ours, Ours)))
    Check = "startfloor or iedump cannot read " + Png;
  else if (const std::vector<uint8_t> Pam = FileBytes(Mine); Pam.empty() || Pam != FileBytes(Ours))
    Check = "startfloor's PAM is not iedump's";
  unlink(Mine.c_str());
  unlink(Ours.c_str());
  TPinToOneCore Pin;
  TCaseExtra RefExtra;
  const bool Once = gTiny && gRepeat == 1;  // a check of the row, not a timing
  RefExtra.Repeat = Once ? 1 : P.Repeat;
  RefExtra.RunsPerRepeat = Once ? 1 : P.RunsPerRepeat;
  RefExtra.Cores = Pin.Pinned ? 1 : 0;
  RefExtra.Threads = 1;
  TCaseExtra Extra = RefExtra;
  Extra.RefName = P.RefName;
  Extra.Check = Check;
  Extra.Note = "startfloor cannot load " + Library + " or read " + Png;
  CasePair(Name + " " + P.RefName, [&] { return RunQuiet(P.Ref); }, RefExtra, Name,
           [&] { return RunQuiet({Floor, Library, Png, "/dev/null"}); }, Extra);
}

// ---- whole processes: iedump against the command-line decoders ----
// Each run starts a fresh process on both sides, reading the same file from
// the page cache, and both write the whole picture to the same place:
// /dev/null (iedump a PAM; djpeg -ppm, in full and at 1/8, the same IDCT;
// tifftopnm, pngtopam, bmptopnm (a 24-bit BMP the library wrote) and dwebp
// -ppm a PNM), or tmpfs for tiff2rgba, which writes a TIFF file (iedump its
// PAM beside it). The 1x1 PNG measures start-up. iedump holds the
// whole image, as the program does; the peers stream rows through a small
// buffer, so two costs fall on our side only: the kernel clears every page
// it hands out (72 MB for 6000x4000: a few ms of system time on huge pages
// that are at hand; a virtual machine whose host takes freed memory back in
// 2 MB blocks first has to get such a page back, up to some 300 ms in one
// run of twenty), and the PAM is written from the picture read back from
// memory, where a peer writes each band while it is in the cache (some 7 to
// 10 ms). Each process line prints its system time, where the clearing
// shows, and the full-size JPEG rows time iedump --null too (the same load
// without the PAM), whose difference is the pass that reads the picture
// back. Before any timing, iedump's PAM must hold the pixels the peer's PNM
// holds.

// Sync: flushed to the disk too (a cold-cache case drops only clean pages).
bool WriteTemp(const std::string& Path, const std::vector<uint8_t>& Data, bool Sync = false);

void ProcessCases(int PhotoW, int PhotoH, int JpegW, int JpegH) {
  if (!Selected("process ")) return;
  TIEBitmap Photo;
  MakePhoto(Photo, PhotoW, PhotoH);
  char Tmpl[] = "/tmp/iebench-process-XXXXXX";
  if (!mkdtemp(Tmpl)) return Failed("process", "no temporary folder");
  const std::string Dir = Tmpl;
  const std::string Jpg = Dir + "/big.jpg", Tif = Dir + "/photo.tif", Png = Dir + "/photo.png",
                    Webp = Dir + "/photo.webp", One = Dir + "/one.png", Bmp = Dir + "/photo.bmp";
  const std::string Shm = ScratchFile("rgba.tif");
  const std::string Size = SizeText(Photo.Width(), Photo.Height()), Big = SizeText(JpegW, JpegH);
  {
    TIEBitmap BigPhoto;
    MakePhoto(BigPhoto, JpegW, JpegH);
    const std::vector<uint8_t> RGB = ToRGBBytes(Photo);
    const uint8_t Red[3] = {255, 0, 0};
    std::vector<uint8_t> F;
    std::string E;
    if (!(iebenchref::EncodeJpegTurbo(ToRGBBytes(BigPhoto).data(), JpegW, JpegH, 90, F, E) && WriteTemp(Jpg, F) &&
          iebenchref::WriteTiffRGB(RGB.data(), Photo.Width(), Photo.Height(), iebenchref::kTiffLZW, 2, 16, F, E) &&
          WriteTemp(Tif, F) &&
          iebenchref::WritePng(RGB.data(), Photo.Width(), Photo.Height(), PNG_COLOR_TYPE_RGB, 8, false, 6,
                               PNG_ALL_FILTERS, false, F, E) &&
          WriteTemp(Png, F) && iebenchref::WritePng(Red, 1, 1, PNG_COLOR_TYPE_RGB, 8, false, 6, PNG_ALL_FILTERS, false, F, E) &&
          WriteTemp(One, F) && RunQuiet({"cwebp", "-quiet", "-q", "80", Png, "-o", Webp}))) {
      RunQuiet({"rm", "-rf", Dir});
      return Failed("process", "the files could not be made: " + E);
    }
    TDerorIrIO Saver(&Photo);
    Saver.SaveToFileBMP(Bmp);
    if (Saver.Aborting()) {
      RunQuiet({"rm", "-rf", Dir});
      return Failed("process", "the BMP could not be written: " + Saver.LastError());
    }
  }
  // iedump decodes the strips of a large TIFF page on several threads; the
  // same pair pinned to one core (taskset, on both sides) gives the figure
  // a target counts.
  const int StripThreads = TiffStripThreads(int64_t(Photo.Width()) * Photo.Height(), (Photo.Height() + 15) / 16);
  using TArgs = std::vector<std::string>;
  auto Row = [](const std::string& Name, const std::string& RefName, const TArgs& Ref, const TArgs& Ours,
                const std::string& OursOut, const TArgs& RefPixels, int OursThreads = 1, const TArgs& Pin = {}) {
    TProcessPair P;
    P.Name = Name;
    P.RefName = RefName;
    P.Ref = Ref;
    P.Ours = Ours;
    P.OursOut = OursOut;
    P.RefPixels = RefPixels;
    P.OursThreads = OursThreads;
    P.Pin = Pin;
    return P;
  };
  const TArgs OneCore = OneCorePin();
  std::vector<TProcessPair> Rows = {
      // Both write the whole picture to /dev/null (djpeg a PPM, iedump a
      // PAM), with the same IDCT (slow integer) and upsampling (fancy), on
      // one core (libjpeg decodes on one thread either way).
      Row("process jpeg " + Big + " one core", "djpeg",
          {"djpeg", "-ppm", "-dct", "int", "-outfile", "/dev/null", Jpg}, {Jpg}, "/dev/null", {"djpeg", "-ppm", Jpg}, 1,
          OneCore),
      Row("process jpeg " + Big + " at 1/8", "djpeg",
          {"djpeg", "-ppm", "-dct", "int", "-scale", "1/8", "-outfile", "/dev/null", Jpg}, {Jpg, "--scale", "8"},
          "/dev/null", {"djpeg", "-scale", "1/8", "-ppm", Jpg}),
      Row("process tiff lzw+pred " + Size, "tifftopnm", {"tifftopnm", Tif}, {Tif}, "", {"tifftopnm", Tif},
          StripThreads),
      // Pinned, iedump's worker pool counts the one processor of its mask:
      // it decodes on one thread.
      Row("process tiff lzw+pred " + Size + " one core", "tifftopnm", {"tifftopnm", Tif}, {Tif}, "",
          {"tifftopnm", Tif}, 1, OneCore),
      Row("process tiff lzw+pred " + Size, "tiff2rgba", {"tiff2rgba", "-c", "none", Tif, Shm}, {Tif}, Shm + ".pam",
          {"tifftopnm", Tif}, StripThreads),
      Row("process png " + Size, "pngtopam", {"pngtopam", Png}, {Png}, "", {"pngtopam", Png}),
      Row("process bmp " + Size, "bmptopnm", {"bmptopnm", "-quiet", Bmp}, {Bmp}, "", {"bmptopnm", "-quiet", Bmp}),
      Row("process webp " + Size, "dwebp", {"dwebp", Webp, "-ppm", "-o", "/dev/null"}, {Webp}, "",
          {"dwebp", Webp, "-ppm", "-o", "-"}),
  };
  // The full-size JPEG rows also time iedump without its PAM (see
  // TProcessPair::WithoutOutput).
  Rows.front().WithoutOutput = true;
  // A camera's photo of the same size (MakeCameraJpeg: sensor noise, its
  // EXIF block and maker note), as a user opens one.
  const std::string CameraRow = "process jpeg camera photo " + Big + " one core";
  if (Selected(CameraRow, {" djpeg", " iedump"})) {
    const std::string Camera = Dir + "/camera.jpg";
    if (MakeCameraJpeg(Camera, JpegW, JpegH)) {
      Rows.push_back(Row(CameraRow, "djpeg", {"djpeg", "-ppm", "-dct", "int", "-outfile", "/dev/null", Camera},
                         {Camera}, "/dev/null", {"djpeg", "-ppm", Camera}, 1, OneCore));
      Rows.back().WithoutOutput = true;
    } else
      Failed(CameraRow, "no camera-sized photo (convert, exiftool, " + CameraPhoto() + ")");
  }
  for (const TProcessPair& R : Rows) ProcessPair(R);
  // Start-up: a 1 x 1 PNG, both sides writing their picture (a PNM, a PAM)
  // to /dev/null, on the one core this program pins itself to (no launcher
  // in the times), 20 runs a repetition; the fastest run is printed too.
  // /bin/true on the same core is the floor every process pays.
  {
    TProcessPair P = Row("process png 1x1 start-up one core", "pngtopam", {"pngtopam", One}, {One}, "",
                         {"pngtopam", One});
    P.PinSelf = true;
    P.RunsPerRepeat = 20;
    ProcessPair(P);
    if (Selected(P.Name, {" pngtopam", " iedump"}) && !(gTiny && gRepeat == 1)) {
      TPinToOneCore Pin;
      TCaseExtra Floor;
      Floor.RunsPerRepeat = P.RunsPerRepeat;
      Floor.Cores = Pin.Pinned ? 1 : 0;
      Case(P.Name + " floor /bin/true", [] { return RunQuiet({"/bin/true"}); }, Floor);
    }
    StartFloor(P, One);
  }
  unlink(Shm.c_str());
  RunQuiet({"rm", "-rf", Dir});
}

// PackBits on a real photo. The generated photo above codes as long literal
// runs, where a decoder is close to a plain copy; a camera's photo codes as
// many short runs, where the work per run counts. The camera photo of the
// corpus decoded by TurboJPEG and tiled over W x H (the runs its pixels
// give, a few more at the seams), written by libtiff in PackBits with 16
// rows a strip; its runs are counted and printed. Both decodes must give
// the tiled pixels. Then:
// - decode only, in this process, on one thread pinned to one core on both
//   sides: libtiff's TIFFReadEncodedStrip over all strips, LoadFromStream,
//   and a copy of the decoded bytes for information; then both from the
//   file (TIFFOpen, LoadFromFile), where the file's bytes come to the
//   decoders;
// - whole processes pinned to one core (taskset): tiffcp -c none against
//   iedump, both writing the uncompressed picture into tmpfs (a TIFF, a
//   PAM); iedump's PAM must hold tifftopnm's pixels. Both decode the strips
//   where they lie in a mapping of the file (iedump's view of it,
//   TFileStream::View, safe against the file being cut meanwhile); tiffcp
//   writes each strip from the cache, iedump decodes into the whole picture
//   (its pages cleared) and reads it back for the PAM, as ProcessCases says.
void TiffRealPhotoCases(int W, int H) {
  const std::string Size = SizeText(W, H);
  const std::string Name = "tiff packbits real photo decode " + Size;
  const std::string Proc = "process tiff packbits real photo " + Size + " one core";
  const bool InProcess = Selected(Name, {" libtiff", " ours"});
  if (!InProcess && !Selected(Proc, {" tiffcp -c none", " iedump"})) return;
  std::string Error;
  iebenchref::TOutBuffer Small;
  int SW = 0, SH = 0;
  {
    TMemoryStream Jpeg;
    try {
      Jpeg.LoadFromFile(CameraPhoto());
    } catch (const Exception&) {
      return Failed(Name, "no camera photo at " + CameraPhoto());
    }
    if (!iebenchref::DecodeJpegTurbo(Jpeg.Memory(), size_t(Jpeg.Size()), 1, Small, SW, SH, Error))
      return Failed(Name, "TurboJPEG cannot read " + CameraPhoto() + ": " + Error);
  }
  std::vector<uint8_t> RGB(size_t(W) * size_t(H) * 3);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x += SW)
      std::memcpy(&RGB[(size_t(y) * size_t(W) + size_t(x)) * 3], Small.Data() + size_t(y % SH) * size_t(SW) * 3,
                  size_t(std::min(SW, W - x)) * 3);
  std::vector<uint8_t> File;
  iebenchref::TPackBitsRuns Runs;
  if (!iebenchref::WriteTiffRGB(RGB.data(), W, H, iebenchref::kTiffPackBits, 1, 16, File, Error) ||
      !iebenchref::CountPackBitsRuns(File, Runs, Error))
    return Failed(Name, "libtiff cannot write it: " + Error);
  std::printf("%-40s packbits file, %s, %d strips: %lld literal runs (%.1f bytes on average), %lld repeat runs "
              "(%.1f)\n", "", MegaBytes(File.size()).c_str(), Runs.Strips, static_cast<long long>(Runs.Literal),
              double(Runs.LiteralBytes) / double(std::max<int64_t>(Runs.Literal, 1)),
              static_cast<long long>(Runs.Repeat),
              double(Runs.RepeatBytes) / double(std::max<int64_t>(Runs.Repeat, 1)));
  iebenchref::TTiffPixels KeptRef;
  TIEBitmap KeptOurs;
  auto Ours = [&] {
    TDerorIrIO IO(&KeptOurs);
    TIEMemStream S(File.data(), int64_t(File.size()));
    return IO.LoadFromStream(S, ftTIFF) && !IO.Aborting();
  };
  std::string Why;
  if (!iebenchref::DecodeTiff(File, KeptRef, Error) || KeptRef.Size != int64_t(RGB.size()) ||
      !std::equal(RGB.begin(), RGB.end(), KeptRef.Data.Data()))
    return Failed(Name + " libtiff", "libtiff's decode differs from the image written " + Error);
  if (!Ours() || !SameAsRGB(KeptOurs, W, H, RGB, Why)) return Failed(Name + " ours", Why.empty() ? "LoadFromStream failed" : Why);
  char Dir[] = "/tmp/iebench-packbits-XXXXXX";
  if (mkdtemp(Dir) == nullptr) return Failed(Proc, "no temporary folder");
  const std::string Tif = std::string(Dir) + "/photo.tif", Copy = ScratchFile("packbits-copy.tif");
  const bool Written = WriteTemp(Tif, File);
  auto OursFromFile = [&] {
    TDerorIrIO IO(&KeptOurs);
    return IO.LoadFromFile(Tif, ftTIFF) && !IO.Aborting();
  };
  if (InProcess) {
    TPinToOneCore Pin;
    SetTiffStripThreads(1);
    TCaseExtra Ref;
    Ref.Cores = Pin.Pinned ? 1 : 0;
    TCaseExtra Mine = Ref;
    Mine.RefName = "libtiff";
    Mine.Check = "ok";
    CasePair(Name + " libtiff, decode only", [&] {
      if (!iebenchref::DecodeTiff(File, KeptRef, Error)) throw Exception(Error);
      return true;
    }, Ref, Name + " ours, decode only", Ours, Mine);
    {
      // The floor both sides stand on: the decoded bytes copied once.
      std::vector<uint8_t> Pixels(RGB.size());
      Case(Name + " memcpy of the pixels (information)", [&] {
        std::memcpy(Pixels.data(), RGB.data(), RGB.size());
        return true;
      }, Ref);
    }
    if (!Written)
      Failed(Name + " from the file", "the file could not be written to " + Tif);
    else if (!iebenchref::DecodeTiffFile(Tif, KeptRef, Error) ||
             !std::equal(RGB.begin(), RGB.end(), KeptRef.Data.Data()))
      Failed(Name + " libtiff from the file", "libtiff's decode differs from the image written " + Error);
    else if (!OursFromFile() || !SameAsRGB(KeptOurs, W, H, RGB, Why))
      Failed(Name + " ours from the file", Why.empty() ? "LoadFromFile failed" : Why);
    else
      CasePair(Name + " libtiff from the file, decode only", [&] {
        if (!iebenchref::DecodeTiffFile(Tif, KeptRef, Error)) throw Exception(Error);
        return true;
      }, Ref, Name + " ours from the file, decode only", OursFromFile, Mine);
    SetTiffStripThreads(0);
  }
  if (Written) {
    TProcessPair P;
    P.Name = Proc;
    P.RefName = "tiffcp -c none";
    P.Ref = {"tiffcp", "-c", "none", Tif, Copy};
    P.Ours = {Tif};
    P.OursOut = ScratchFile("packbits.pam");
    P.RefPixels = {"tifftopnm", Tif};
    P.Pin = OneCorePin();
    // The load alone too: what the PAM pass over the picture costs.
    P.WithoutOutput = true;
    ProcessPair(P);
  } else {
    Failed(Proc, "the file could not be written to " + Tif);
  }
  unlink(Copy.c_str());
  unlink(Tif.c_str());
  rmdir(Dir);
}

// ---------------------------------------------------------------------------
// System imaging component: HD Photo against JxrDecApp (which also writes a
// BMP), DDS BC1/BC3/BC7 against `convert x.dds pam:-` (output to /dev/null),
// on a 12-megapixel picture written to a temporary folder.

void DdsJxrCases() {
  using namespace lmr::imaging;
  const uint32_t W = uint32_t(Tiny(4000, 64)), H = uint32_t(Tiny(3000, 48));
  const std::string Size = SizeText(int(W), int(H));
  if (!Selected("hdphoto " + Size, {" JxrDecApp", " iedump", " codec"}) && !Selected("dds " + Size, {" bc1", " bc3", " bc7"}))
    return;
  TRawFrame F;
  F.Width = W;
  F.Height = H;
  F.Format = TRawFormat::BGR24;
  F.Stride = size_t(W) * 3;
  F.Pixels.resize(F.Stride * H);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* P = &F.Pixels[y * F.Stride + x * 3];
      P[0] = uint8_t((x * 7 + y * 3) ^ (y >> 3));
      P[1] = uint8_t(128 + 100 * std::sin(x * 0.01) * std::cos(y * 0.013));
      P[2] = uint8_t((x + y) / 28);
    }
  char Dir[] = "/tmp/iebench-ddsjxr-XXXXXX";
  if (!mkdtemp(Dir)) return;
  const std::string D = Dir;
  auto Save = [](const std::string& Name, const std::vector<uint8_t>& B) {
    FILE* Fp = std::fopen(Name.c_str(), "wb");
    if (!Fp) return false;
    bool Ok = std::fwrite(B.data(), 1, B.size(), Fp) == B.size();
    return std::fclose(Fp) == 0 && Ok;
  };
  std::string Reason;
  std::vector<uint8_t> Jxr;
  TJxrEncodeOptions O;
  O.Quality = 0.9f;
  if (JxrEncode(F, O, Jxr, Reason) && Save(D + "/x.jxr", Jxr)) {
    // JxrDecApp cannot leave its output out: it writes the BMP into memory
    // (/dev/shm) where there is such a folder. Ours: the codec alone (from
    // the bytes in memory) and the whole reader from the file into a bitmap.
    // Both decode in one thread, ours in a child process by design.
    // Both as whole processes writing an uncompressed image into tmpfs
    // (JxrDecApp a BMP, iedump a PAM), the same pixels; the codec alone in
    // this process for information.
    const std::string Out = ScratchFile("jxr.bmp");
    TProcessPair P;
    P.Name = "hdphoto " + Size;
    P.RefName = "JxrDecApp";
    P.Ref = {"JxrDecApp", "-i", D + "/x.jxr", "-o", Out};
    P.Ours = {D + "/x.jxr"};
    P.OursOut = ScratchFile("jxr.pam");
    P.RefPixels = P.Ref;
    P.RefImage = Out;
    ProcessPair(P);
    TCaseExtra Ref;
    Ref.Repeat = 5;
    Case("hdphoto " + Size + " codec alone (information)", [&] {
      TRawFrame Pixels;
      return JxrDecodeFrame(Jxr.data(), Jxr.size(), 0, Pixels, Reason);
    }, Ref);
    DeleteFile(Out);
  } else {
    Failed("hdphoto " + Size, Reason);
  }
  std::vector<uint8_t> Bc1, Bc3, Bc7;
  DdsEncode(F, Bc1, Reason);
  TRawFrame A = F;
  A.Format = TRawFormat::BGRA32;
  A.Stride = size_t(W) * 4;
  A.Pixels.assign(A.Stride * H, 200);
  for (size_t i = 0, j = 0; i < F.Pixels.size(); i += 3, j += 4) std::memcpy(&A.Pixels[j], &F.Pixels[i], 3);
  DdsEncode(A, Bc3, Reason);
  // BC7: random blocks of every mode behind a DX10 header.
  Bc7.assign(148, 0);
  std::memcpy(Bc7.data(), "DDS ", 4);
  const uint32_t Hdr[] = {124, 0x1007, H, W, 0, 0, 1};
  for (int i = 0; i < 7; ++i) IEPutLE32(&Bc7[4 + 4 * i], Hdr[i]);
  IEPutLE32(&Bc7[76], 32);
  IEPutLE32(&Bc7[80], 4);
  std::memcpy(&Bc7[84], "DX10", 4);
  IEPutLE32(&Bc7[108], 0x1000);
  IEPutLE32(&Bc7[128], 98);
  IEPutLE32(&Bc7[132], 3);
  IEPutLE32(&Bc7[140], 1);
  uint32_t Seed = 1;
  for (size_t i = 0; i < size_t(W / 4) * (H / 4) * 16; ++i) {
    Seed = Seed * 1103515245u + 12345u;
    Bc7.push_back(uint8_t(Seed >> 16));
    if (i % 16 == 0 && Bc7.back() == 0) Bc7.back() = 0x40;
  }
  // Each file: iedump against convert pam:- (both whole processes, output
  // discarded; convert's pixels within 3 of ours, the rounding of the block
  // colours), and our codec alone in this process for information.
  for (auto& [Name, File] : {std::pair<const char*, std::vector<uint8_t>*>{"bc1", &Bc1}, {"bc3", &Bc3}, {"bc7", &Bc7}}) {
    const std::string Path = D + "/x-" + Name + ".dds";
    if (File->empty() || !Save(Path, *File)) continue;
    TProcessPair P;
    P.Name = "dds " + Size + " " + Name;
    P.RefName = "convert pam:-";
    P.Ref = {"/usr/bin/convert", Path, "pam:-"};
    P.Ours = {Path};
    P.RefPixels = P.Ref;
    P.MaxDiff = 3;
    P.MeanDiff = 0.5;
    P.RefThreads = MagickThreads();
    P.Repeat = 3;
    ProcessPair(P);
    TCaseExtra Ref;
    Ref.Repeat = 3;
    Case("dds " + Size + " " + Name + " codec alone (information)", [&, File = File] {
      TRawFrame Out;
      return DdsDecodeFrame(File->data(), File->size(), 0, Out, Reason);
    }, Ref);
  }
  RunQuiet({"rm", "-rf", D});
}

// ---- camera RAW and JPEG 2000 ----
// JPEG 2000 against opj_compress / opj_decompress on the same file (lossless,
// lossy, reduced three times) and camera RAW development of a DNG against
// dcraw_emu with the same options, each tool's run with its file I/O.

// A DNG of W x H 16-bit samples of an RGGB colour filter array.
std::vector<uint8_t> MakeDng(int W, int H) {
  std::vector<uint8_t> F(8);
  std::memcpy(F.data(), "II*\0", 4);
  auto Put16 = [&F](uint16_t V) { F.push_back(uint8_t(V)), F.push_back(uint8_t(V >> 8)); };
  auto Put32 = [&F](uint32_t V) { for (int i = 0; i < 4; i++) F.push_back(uint8_t(V >> (8 * i))); };
  const uint32_t RawPos = 8;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      const int c = (y & 1) * 2 + (x & 1);
      Put16(uint16_t((c == 0 ? 2600 : c == 3 ? 900 : 1700) + ((x * 37 + y * 53) % 900)));
    }
  const uint32_t Extra = uint32_t(F.size());
  const char Model[] = "Morva Cam 1\0\0";
  F.insert(F.end(), Model, Model + 14);
  const uint32_t MatrixPos = uint32_t(F.size());
  for (int i = 0; i < 9; i++) Put32(i % 4 == 0 ? 10000 : 0), Put32(i % 4 == 0 ? 10000 : 1);
  const uint32_t NeutralPos = uint32_t(F.size());
  for (uint32_t v : {1u, 2u, 1u, 1u, 2u, 3u}) Put32(v);
  const uint32_t Ifd = uint32_t(F.size());
  struct TTag {
    uint16_t Tag, Type;
    uint32_t Count, Value;
  } Tags[] = {{254, 4, 1, 0},       {256, 4, 1, uint32_t(W)}, {257, 4, 1, uint32_t(H)}, {258, 3, 1, 16},
              {259, 3, 1, 1},       {262, 3, 1, 32803},       {271, 2, 6, Extra},       {272, 2, 6, Extra + 6},
              {273, 4, 1, RawPos},  {277, 3, 1, 1},           {278, 4, 1, uint32_t(H)},
              {279, 4, 1, uint32_t(W) * uint32_t(H) * 2},      {284, 3, 1, 1},           {33421, 3, 2, 2 | (2 << 16)},
              {33422, 1, 4, 0x02010100}, {50706, 1, 4, 0x00000401}, {50708, 2, 12, Extra},
              {50717, 3, 1, 4095},  {50721, 10, 9, MatrixPos},  {50728, 5, 3, NeutralPos}};
  Put16(uint16_t(sizeof(Tags) / sizeof(Tags[0])));
  for (const TTag& T : Tags) Put16(T.Tag), Put16(T.Type), Put32(T.Count), Put32(T.Value);
  Put32(0);
  std::memcpy(F.data() + 4, &Ifd, 4);
  return F;
}

bool WriteTemp(const std::string& Path, const std::vector<uint8_t>& Data, bool Sync) {
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (Fd < 0) return false;
  const bool Ok = ::write(Fd, Data.data(), Data.size()) == ssize_t(Data.size()) && (!Sync || ::fsync(Fd) == 0);
  ::close(Fd);
  return Ok;
}

// Count copies of a W x H photo as a TurboJPEG file at quality 90 (no EXIF
// block, so no EXIF thumbnail), named Prefix + index + ".jpg", flushed to
// the disk so that a cold case can drop them from the cache, appended to
// Files; "" on success, else why not.
std::string WritePhotoJpegs(int W, int H, int Count, const std::string& Prefix, std::vector<std::string>& Files) {
  std::vector<uint8_t> Jpeg;
  std::string Error;
  {
    TIEBitmap Photo;
    MakePhoto(Photo, W, H);
    if (!iebenchref::EncodeJpegTurbo(ToRGBBytes(Photo).data(), W, H, 90, Jpeg, Error))
      return "TurboJPEG cannot write the photo: " + Error;
  }
  for (int i = 0; i < Count; i++) {
    Files.push_back(Prefix + std::to_string(i) + ".jpg");
    if (!WriteTemp(Files.back(), Jpeg, true)) return "cannot write " + Files.back();
  }
  return "";
}

// 100 DNGs with a JPEG preview (written by the camera tests' DNG writer,
// one file copied under 100 names), each one's preview at 1/8 scale: ours
// through the embedded-preview path, against LibRaw's preview extraction
// and TurboJPEG's scaled decode in this process (what simple_dcraw -e then
// djpeg -scale 1/8 do, two processes a file, shown for information).
void RawPreviewCases() {
  const int Count = Tiny(100, 3), RawW = Tiny(2000, 200), RawH = Tiny(1500, 150), PreviewW = Tiny(1600, 160),
            PreviewH = Tiny(1200, 120);
  const std::string Name = "raw " + std::to_string(Count) + " DNG previews";
  if (!Selected(Name, {" simple_dcraw+djpeg", " libraw+turbojpeg", " ours"})) return;
  char Dir[] = "/tmp/iebench-dngprev-XXXXXX";
  if (!mkdtemp(Dir)) return;
  const std::string D = Dir;
  std::vector<std::string> Files;
  const std::string First = D + "/p000.dng";
  if (!RunQuiet({"/usr/bin/python3", std::string(LMR_SOURCE_DIR) + "/tests/camera/mkdng.py", First,
                 std::to_string(RawW), std::to_string(RawH), "1", std::to_string(PreviewW),
                 std::to_string(PreviewH)})) {
    Failed(Name, "the DNG writer of the tests did not run");
  } else {
    TMemoryStream Bytes;
    Bytes.LoadFromFile(First);
    for (int i = 0; i < Count; i++) {
      char N[32];
      std::snprintf(N, sizeof N, "/p%03d.dng", i);
      Files.push_back(D + N);
      if (i > 0) Bytes.SaveToFile(Files.back());
    }
    TCaseExtra Tool = Batch(3, Count, "file");
    Tool.Note = "simple_dcraw or djpeg is not installed";
    auto Preview = [&](const std::string& F, TIEBitmap& B) {
      TDerorIrIO IO(&B);
      TIOParams& P = IO.Params();
      P.RAW_GetEmbeddedJpeg = true;
      P.RAW_EmbeddedJpegLoading = ierlScaled;
      P.RAW_EmbeddedJpegMinWidth = PreviewW / 8;
      P.RAW_EmbeddedJpegMinHeight = PreviewH / 8;
      return IO.LoadFromFile(F, ftRAW) && !IO.Aborting() && B.Width() == PreviewW / 8;
    };
    // Our preview of the first file must be djpeg's of the extracted one,
    // and the in-process reference's too.
    const std::string Scaled = ScratchFile("preview.ppm");
    TIEBitmap Mine;
    int PW = 0, PH = 0;
    std::vector<uint8_t> Px;
    std::string Check =
        !RunQuiet({"simple_dcraw", "-e", Files[0]}) ||
                !RunToFile({"djpeg", "-scale", "1/8", "-ppm", Files[0] + ".thumb.jpg"}, Scaled) ||
                !ReadImageRgb(Scaled, PW, PH, Px)
            ? "simple_dcraw or djpeg gave no preview"
        : !Preview(Files[0], Mine) ? "ours gave no preview"
                                   : CompareRgb(Mine.Width(), Mine.Height(), ToRGBBytes(Mine), PW, PH, Px, 0, 0, 0, 1);
    unlink(Scaled.c_str());
    std::string RefError;
    auto Reference = [&](const std::string& F, iebenchref::TOutBuffer& Out) {
      int RW = 0, RH = 0;
      return iebenchref::RawPreview(F, 8, Out, RW, RH, RefError) && RW == PreviewW / 8;
    };
    if (Check == "ok") {
      iebenchref::TOutBuffer RefPx;
      int RW = 0, RH = 0;
      Check = !iebenchref::RawPreview(Files[0], 8, RefPx, RW, RH, RefError)
                  ? RefError
                  : CompareRgb(Mine.Width(), Mine.Height(), ToRGBBytes(Mine), RW, RH,
                               std::vector<uint8_t>(RefPx.Data(), RefPx.Data() + RefPx.Size()), 0, 0, 0, 1);
    }
    if (Check != "ok") {
      Failed(Name + " ours", Check);
    } else {
      Case(Name + " simple_dcraw+djpeg (information)", [&] {
        for (const std::string& F : Files)
          if (!RunQuiet({"simple_dcraw", "-e", F}) || !RunQuiet({"djpeg", "-scale", "1/8", F + ".thumb.jpg"}))
            return false;
        return true;
      }, Tool);
      const TCaseExtra Lib = Batch(3, Count, "file");
      TCaseExtra Extra = Lib;
      Extra.RefName = "libraw+turbojpeg";
      Extra.Check = Check;
      // Both read every file from the disk cache and make a new picture.
      CasePair(Name + " libraw+turbojpeg", [&] {
        for (const std::string& F : Files) {
          iebenchref::TOutBuffer Out;
          if (!Reference(F, Out)) throw Exception(RefError);
        }
        return true;
      }, Lib, Name + " ours", [&] {
        for (const std::string& F : Files) {
          TIEBitmap B;
          if (!Preview(F, B)) return false;
        }
        return true;
      }, Extra);
    }
  }
  for (const std::string& F : Files) {
    unlink(F.c_str());
    unlink((F + ".thumb.jpg").c_str());
  }
  unlink(First.c_str());
  rmdir(Dir);
}

void CameraCases(int W, int H) {
  const std::string Size = std::to_string(W) + "x" + std::to_string(H);
  const std::string Base = "/tmp/iebench-" + std::to_string(::getpid());
  TCaseExtra Tool;
  Tool.Repeat = 3;
  Tool.Note = "the program is not installed";
  if (Selected("jpeg2000")) {
    TIEBitmap Photo;
    MakePhoto(Photo, W, H);
    struct TKind {
      const char* Name;
      double Rate;
      int Reduce;
      std::vector<std::string> Opj;
    } Kinds[] = {{"lossless", 1.0, 0, {}}, {"lossy 1:20", 0.05, 0, {"-r", "20", "-I"}}, {"lossless reduce 3", 1.0, 3, {}}};
    // The reference encoder reads the same pixels from a PPM.
    std::string Ppm = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
    const std::vector<uint8_t> RGB = ToRGBBytes(Photo);
    std::vector<uint8_t> PpmBytes(Ppm.begin(), Ppm.end());
    PpmBytes.insert(PpmBytes.end(), RGB.begin(), RGB.end());
    WriteTemp(Base + ".ppm", PpmBytes);
    // The reference's file (as opj_compress writes it) is what both
    // decoders read; each side's output and every file decoded for a check
    // go to tmpfs.
    const std::string Ours = ScratchFile("ours.j2k"), Theirs = ScratchFile("peer.j2k"),
                      Back = ScratchFile("back.ppm");
    auto Decoded = [&](const std::string& J2k, int Reduce, int& DW, int& DH, std::vector<uint8_t>& Px) {
      return RunQuiet({"opj_decompress", "-i", J2k, "-o", Back, "-r", std::to_string(Reduce)}) &&
             ReadImageRgb(Back, DW, DH, Px);
    };
    for (const TKind& K : Kinds) {
      const std::string Name = std::string("jpeg2000 ") + K.Name + " " + Size;
      std::vector<std::string> Compress = {"opj_compress", "-i", Base + ".ppm", "-o", Theirs};
      Compress.insert(Compress.end(), K.Opj.begin(), K.Opj.end());
      if (!RunQuiet(Compress)) {
        Failed(Name + " opj_compress", "opj_compress cannot write the file (libopenjp2-tools)");
        continue;
      }
      int RW = 0, RH = 0, OW = 0, OH = 0;
      std::vector<uint8_t> RefPx, OursPx;
      if (K.Reduce == 0 && Selected(Name + " encode")) {
        // Encode, library against library in this process: ours through the
        // front's writer, the reference libopenjp2 itself with the same
        // settings (rate, one layer, order, transform, resolution levels;
        // one tile on both sides at these sizes). Both codestreams are
        // decoded by libopenjp2; lossless must give the photo, lossy be as
        // close to it as the reference's (PSNR within 0.5 dB), and both must
        // hold the same number of resolution levels.
        const bool Lossless = K.Rate >= 1.0;
        // The writer's levels: 6, fewer where the smaller side is too short.
        int Levels = 6;
        while (Levels > 1 && (1 << (Levels - 1)) > std::max(1, std::min(W, H))) --Levels;
        std::vector<uint8_t> RefCoded;
        std::string RefError;
        auto EncodeReference = [&] { return iebenchref::EncodeJ2k(RGB.data(), W, H, K.Rate, Levels, RefCoded, RefError); };
        TMemoryStream Coded;
        auto EncodeInProcess = [&] {
          TIOParams P;
          P.J2000_Rate = K.Rate;
          std::atomic<bool> Abort{false};
          TProgressRec Pr = TProgressRec::Silent(&Abort);
          Coded.Clear();
          IECodecs.WriteJ2000Stream(Coded, Photo, P, Pr, 1);
          return !Abort.load() && Coded.Size() > 0;
        };
        const bool Made = EncodeInProcess();
        auto DecodedHere = [&](const uint8_t* Data, size_t Size, int& DW, int& DH, std::vector<uint8_t>& Px) {
          iebenchref::TOutBuffer Out;
          std::string E;
          if (!iebenchref::DecodeJ2k(Data, Size, 0, Out, DW, DH, E)) return false;
          Px.assign(Out.Data(), Out.Data() + Out.Size());
          return true;
        };
        std::string Check;
        const int OursLevels = Made ? iebenchref::J2kResolutions(Coded.Memory(), size_t(Coded.Size())) : -1;
        if (!Made || !DecodedHere(Coded.Memory(), size_t(Coded.Size()), OW, OH, OursPx))
          Check = "our codestream does not decode in libopenjp2";
        else if (!EncodeReference()) Check = "libopenjp2 cannot code the photo: " + RefError;
        else if (!DecodedHere(RefCoded.data(), RefCoded.size(), RW, RH, RefPx))
          Check = "libopenjp2's codestream does not decode";
        else if (OursLevels != Levels || iebenchref::J2kResolutions(RefCoded.data(), RefCoded.size()) != Levels)
          Check = "resolution levels differ: ours " + std::to_string(OursLevels) + ", asked " + std::to_string(Levels);
        else if (Lossless) Check = CompareRgb(OW, OH, OursPx, W, H, RGB, 0, 0, 0, 1);
        else Check = LossyCheck(OursPx, RefPx, RGB, 0.5);
        if (Lossless && Check == "ok") Check = CompareRgb(RW, RH, RefPx, W, H, RGB, 0, 0, 0, 1);
        if (Check != "ok") {
          Failed(Name + " encode ours", Check);
        } else {
          std::printf("%-40s %d resolution levels on both sides; %s %zu bytes, ours %lld\n", "", Levels,
                      "libopenjp2", RefCoded.size(), static_cast<long long>(Coded.Size()));
          TCaseExtra Ref = Tool;
          Ref.Note.clear();
          TCaseExtra Extra = Ref;
          Extra.RefName = "libopenjp2";
          Extra.Check = Check;
          CasePair(Name + " encode libopenjp2", EncodeReference, Ref, Name + " encode ours", EncodeInProcess, Extra);
        }
      }
      if (!Selected(Name + " decode")) continue;
      if (K.Reduce == 0) {
        TProcessPair P;
        P.Name = Name + " decode";
        P.RefName = "opj_decompress";
        P.Ref = {"opj_decompress", "-i", Theirs, "-o", Back, "-r", "0"};
        P.Ours = {Theirs};
        P.OursOut = ScratchFile("j2k.pam");
        P.RefPixels = P.Ref;
        P.RefImage = Back;
        P.MaxDiff = K.Rate >= 1.0 ? 0 : 1;
        P.MeanDiff = K.Rate >= 1.0 ? 0 : 0.05;
        P.Repeat = 3;
        ProcessPair(P);
        continue;
      }
      // Reduced: library against library in this process, libopenjp2 at
      // the same reduction (cp_reduce) on one thread, as ours decodes; each
      // run into fresh memory on both sides. Ours must give its pixels.
      std::vector<uint8_t> File;
      {
        TMemoryStream M;
        M.LoadFromFile(Theirs);
        File.assign(M.Memory(), M.Memory() + M.Size());
      }
      auto DecodeInProcess = [&](TIEBitmap& B) {
        TIOParams P;
        P.J2000_Reduce = K.Reduce;
        std::atomic<bool> Abort{false};
        TProgressRec Pr = TProgressRec::Silent(&Abort);
        TIEMemStream S(File.data(), int64_t(File.size()));
        IECodecs.ReadJ2000Stream(S, B, P, Pr, false);
        return !Abort.load() && B.Width() > 0;
      };
      std::string RefError;
      auto DecodeReference = [&](iebenchref::TOutBuffer& Out, int& DW, int& DH) {
        return iebenchref::DecodeJ2k(File.data(), File.size(), K.Reduce, Out, DW, DH, RefError);
      };
      TIEBitmap Mine;
      iebenchref::TOutBuffer RefOut;
      std::string Check =
          !DecodeReference(RefOut, RW, RH) ? "libopenjp2 cannot reduce the file: " + RefError
          : !DecodeInProcess(Mine)          ? "our decode failed"
                                   : CompareRgb(Mine.Width(), Mine.Height(), ToRGBBytes(Mine), RW, RH,
                                                std::vector<uint8_t>(RefOut.Data(), RefOut.Data() + RefOut.Size()), 0,
                                                0, 0, 1);
      // opj_decompress -r must agree with the library it is built on.
      if (Check == "ok" && Decoded(Theirs, K.Reduce, OW, OH, OursPx))
        Check = CompareRgb(OW, OH, OursPx, RW, RH,
                           std::vector<uint8_t>(RefOut.Data(), RefOut.Data() + RefOut.Size()), 0, 0, 0, 1);
      if (Check != "ok") {
        Failed(Name + " decode ours", Check);
        continue;
      }
      TCaseExtra Ref = Tool;
      Ref.Note.clear();
      TCaseExtra Dec = Ref;
      Dec.RefName = "libopenjp2";
      Dec.Check = Check;
      CasePair(Name + " decode libopenjp2, with allocation", [&] {
        iebenchref::TOutBuffer Fresh;
        int DW = 0, DH = 0;
        if (!DecodeReference(Fresh, DW, DH)) throw Exception(RefError);
        return true;
      }, Ref, Name + " decode ours, with allocation", [&] {
        TIEBitmap B;
        return DecodeInProcess(B);
      }, Dec);
    }
    for (const std::string& F : {Ours, Theirs, Back}) unlink(F.c_str());
    unlink((Base + ".ppm").c_str());
    unlink((Base + ".j2k").c_str());
    unlink((Base + "-out.ppm").c_str());
  }
  const std::string Name = "raw develop " + Size;
  const std::string IdName = "raw identify " + Size;
  if (Selected(Name, {" dcraw_emu", " ours"}) || Selected(IdName, {" raw-identify", " ours"})) {
    const std::vector<uint8_t> Dng = MakeDng(W, H);
    const std::string Path = Base + ".dng";
    if (!WriteTemp(Path, Dng)) return;
    // Both sides read the file and keep the developed image in memory:
    // dcraw_emu writes its PPM to a discarded standard output. Both run the
    // same libraw release built with OpenMP, on the default thread count;
    // ours develops in this process (no switch of iedump sets these
    // options): no ratio. Ours must give dcraw_emu's pixels (within 2).
    auto Develop = [&](TIEBitmap& B) {
      TDerorIrIO IO(&B);
      TIOParams& P = IO.Params();
      P.RAW_UseCameraWB = true;
      P.RAW_QuickInterpolate = true;
      P.RAW_Interpolation = ieRAWInterpolationLinear;
      P.RAW_GetEmbeddedJpeg = false;
      P.RAW_AutoAdjustColors = false;
      return IO.LoadFromFile(Path, ftRAW) && !IO.Aborting() && B.Width() == W;
    };
    const std::vector<std::string> Emu = {"dcraw_emu", "-w", "-q", "0", "-Z", "-", Path};
    if (Selected(Name, {" dcraw_emu", " ours"})) {
      const std::string Peer = ScratchFile("raw.ppm");
      TIEBitmap Mine;
      int RW = 0, RH = 0;
      std::vector<uint8_t> Px;
      const std::string Check = !RunToFile(Emu, Peer) || !ReadImageRgb(Peer, RW, RH, Px) ? "dcraw_emu gave no pixels"
                                : !Develop(Mine) ? "our development failed"
                                                 : CompareRgb(Mine.Width(), Mine.Height(), ToRGBBytes(Mine), RW, RH,
                                                              Px, 2, 0.5, 0, 1);
      unlink(Peer.c_str());
      // In this process, library against library: LibRaw itself with
      // dcraw_emu's options (camera white balance, linear interpolation,
      // 8 bits, automatic brightness), on its own threads as ours. Ours must
      // give its pixels within 2 levels (mean 0.5): both run LibRaw's
      // demosaic; ours turns the 16-bit result into 8 bits with its own
      // brightness and gamma table, which may round a level apart.
      iebenchref::TOutBuffer RefPx;
      int LW = 0, LH = 0;
      std::string RefError;
      std::string LibCheck = Check;
      if (LibCheck == "ok") {
        if (!iebenchref::DevelopRaw(Dng.data(), Dng.size(), RefPx, LW, LH, RefError))
          LibCheck = RefError;
        else
          LibCheck = CompareRgb(Mine.Width(), Mine.Height(), ToRGBBytes(Mine), LW, LH,
                                std::vector<uint8_t>(RefPx.Data(), RefPx.Data() + RefPx.Size()), 2, 0.5, 0, 1);
      }
      if (LibCheck != "ok") {
        Failed(Name + " ours", LibCheck);
      } else {
        TCaseExtra Ref = Tool;
        Ref.Threads = MagickThreads();  // LibRaw's OpenMP too
        Case(Name + " dcraw_emu (information)", [&] { return RunQuiet(Emu); }, Ref);
        TCaseExtra Lib = Tool;
        Lib.Note.clear();
        TCaseExtra Extra = Lib;
        Extra.RefName = "libraw";
        Extra.Check = LibCheck;
        CasePair(Name + " libraw, with allocation", [&] {
          iebenchref::TOutBuffer Fresh;
          int FW = 0, FH = 0;
          std::string E;
          if (!iebenchref::DevelopRaw(Dng.data(), Dng.size(), Fresh, FW, FH, E)) throw Exception(E);
          return true;
        }, Lib, Name + " ours", [&] {
          TIEBitmap B;
          return Develop(B);
        }, Extra);
      }
    }
    // The size all find: raw-identify prints it (a process, for
    // information); LibRaw opening the file in this process is the pair.
    if (Selected(IdName, {" raw-identify", " libraw", " ours"})) {
      const std::string Said = ScratchFile("identify.txt");
      std::string Text;
      if (RunToFile({"raw-identify", "-v", Path}, Said)) {
        TMemoryStream M;
        M.LoadFromFile(Said);
        Text.assign(reinterpret_cast<const char*>(M.Memory()), size_t(M.Size()));
      }
      unlink(Said.c_str());
      TDerorIrIO IO;
      const bool Ours = IO.ParamsFromFile(Path, ftRAW) && !IO.Aborting() && IO.Params().Width() == W &&
                        IO.Params().Height() == H;
      const std::string Size = std::to_string(W) + "x" + std::to_string(H);
      const bool Theirs = Text.find(std::to_string(W) + "x" + std::to_string(H)) != std::string::npos ||
                          Text.find(std::to_string(W) + " x " + std::to_string(H)) != std::string::npos;
      std::string RefError;
      auto Identify = [&] {
        int LW = 0, LH = 0;
        return iebenchref::IdentifyRaw(Path, LW, LH, RefError) && LW == W && LH == H;
      };
      const bool Lib = Identify();
      if (!Ours || !Theirs || !Lib) {
        Failed(IdName + " ours", std::string(!Ours ? "ours" : !Theirs ? "raw-identify" : "LibRaw") +
                                     " does not find the size " + Size + (RefError.empty() ? "" : ": " + RefError));
      } else {
        Case(IdName + " raw-identify (information)", [&] { return RunQuiet({"raw-identify", Path}); }, Tool);
        TCaseExtra Id;
        Id.RefName = "libraw";
        Id.Check = "ok";
        CasePair(IdName + " libraw", [&] {
          if (!Identify()) throw Exception(RefError.empty() ? "LibRaw found another size" : RefError);
          return true;
        }, TCaseExtra(), IdName + " ours", [&] {
          TDerorIrIO I;
          return I.ParamsFromFile(Path, ftRAW) && !I.Aborting() && I.Params().Width() == W;
        }, Id);
      }
    }
    unlink(Path.c_str());
  }
  RawPreviewCases();
}

// ---------------------------------------------------------------------------
// Viewer: the thumbnail view's pool and the main window's preview against the
// command-line tools on the same files (--viewer N: N 12-megapixel JPEGs).

void ViewerCases(int Count) {
  if (Count <= 0) return;
  const std::string Dir = "/tmp/iebench-viewer-" + std::to_string(::getpid());
  ::mkdir(Dir.c_str(), 0700);
  std::string Error;
  std::vector<std::string> Files;
  {
    TIEBitmap Photo;
    MakePhoto(Photo, 4000, 3000);
    std::vector<uint8_t> Jpeg;
    if (!iebenchref::EncodeJpegTurbo(ToRGBBytes(Photo).data(), 4000, 3000, 90, Jpeg, Error)) {
      Failed("viewer", Error);
      return;
    }
    for (int i = 0; i < Count; i++) {
      Files.push_back(Dir + "/p" + std::to_string(i) + ".jpg");
      TMemoryStream M;
      M.Write(Jpeg.data(), int64_t(Jpeg.size()));
      M.SaveToFile(Files.back());
    }
  }
  // As the thumbnail view's jobs: one TDerorIrIO per file at thumbnail size,
  // no system fast path, on a pool of (usable processors - 1, at most 4)
  // threads.
  const unsigned HW = (unsigned)IEWorkerThreads();
  const int Threads = (int)std::clamp(HW > 1 ? HW - 1 : 1u, 1u, 4u);
  TCaseExtra Extra;
  const std::string Out = Dir + "/out";
  ::mkdir(Out.c_str(), 0700);
  std::vector<std::string> Vips{"vipsthumbnail", "--size", "160", "-o", Out + "/%s.jpg"};
  Vips.insert(Vips.end(), Files.begin(), Files.end());
  // Ours keeps the pictures it would draw (the sizes of the last run are
  // checked: a picture as wide as vips' thumbnail or wider, in the photo's
  // shape, as the view then fits it); vips writes 160 x 120 files.
  std::vector<std::pair<int, int>> Sizes(Files.size());
  auto OursRun = [&] {
    std::atomic<int> Next{0}, Bad{0};
    std::vector<std::thread> Pool;
    for (int t = 0; t < Threads; t++)
      Pool.emplace_back([&] {
        for (int i; (i = Next++) < (int)Files.size();) {
          TIEBitmap B;
          TDerorIrIO IO(&B);
          IO.WicFastLoading = false;
          TFileStream S(Files[(size_t)i], fmOpenRead | fmShareDenyNone);
          if (!LoadStreamForDisplay(IO, S, 0, 160, 160, false, -1) || B.IsEmpty()) ++Bad;
          Sizes[size_t(i)] = {B.Width(), B.Height()};
        }
      });
    for (auto& T : Pool) T.join();
    return Bad == 0;
  };
  std::string Check = RunQuiet(Vips) ? "ok" : "vipsthumbnail failed";
  if (Check == "ok" && !OursRun()) Check = "ours failed to load a file";
  for (size_t i = 0; i < Files.size() && Check == "ok"; i++) {
    TIEBitmap Unused;
    TDerorIrIO IO(&Unused);
    const std::string Thumb = Out + "/" + ExtractFileName(Files[i]);
    if (!IO.ParamsFromFile(Thumb, ftJPEG) || IO.Params().Width() != 160 || IO.Params().Height() != 120)
      Check = "vipsthumbnail's " + Thumb + " is not 160 x 120";
    else if (Sizes[i].first < 160 || std::abs(Sizes[i].first * 3 - Sizes[i].second * 4) > 4)
      Check = "ours " + std::to_string(Sizes[i].first) + " x " + std::to_string(Sizes[i].second) +
              " does not fill 160 x 120 in the photo's shape";
  }
  if (Check != "ok") {
    Failed("viewer thumbnails " + std::to_string(Count) + " x 12MP ours", Check);
  } else {
    std::printf("%-40s vips 160 x 120, ours %d x %d (then fitted by the view)\n", "", Sizes[0].first,
                Sizes[0].second);
    TCaseExtra VipsExtra;
    VipsExtra.Note = "vipsthumbnail is missing (libvips-tools)";
    Extra.RefName = "vipsthumbnail";
    Extra.Check = Check;
    Extra.RefMs = Case("viewer thumbnails " + std::to_string(Count) + " x 12MP vipsthumbnail",
                       [&] { return RunQuiet(Vips); }, VipsExtra);
    Case("viewer thumbnails " + std::to_string(Count) + " x 12MP ours", OursRun, Extra);
  }

  // The preview: a 24-megapixel JPEG at half size.
  {
    TIEBitmap Photo;
    MakePhoto(Photo, 6000, 4000);
    std::vector<uint8_t> Jpeg;
    if (iebenchref::EncodeJpegTurbo(ToRGBBytes(Photo).data(), 6000, 4000, 90, Jpeg, Error)) {
      const std::string F = Dir + "/big.jpg";
      TMemoryStream M;
      M.Write(Jpeg.data(), int64_t(Jpeg.size()));
      M.SaveToFile(F);
      TIEBitmap Shown;
      auto OursLoad = [&](TIEBitmap& B) {
        TDerorIrIO IO(&B);
        IO.Params().OptimizeLoadingParams(0, 0, true);
        IO.WicFastLoading = false;
        IO.Params().JPEG_Scale = ioJPEG_HALF;
        return IO.LoadFromFileAuto(F) && !IO.Aborting() && B.Width() == 3000;
      };
      // Ours must give djpeg's half-size pixels (the same IDCT scaling).
      const std::string Half = ScratchFile("half.ppm");
      int DW = 0, DH = 0;
      std::vector<uint8_t> DPx;
      const std::string Check =
          !RunQuiet({"djpeg", "-scale", "1/2", "-outfile", Half, F}) || !ReadImageRgb(Half, DW, DH, DPx)
              ? "djpeg gave no pixels"
          : !OursLoad(Shown) ? "ours failed"
                             : CompareRgb(Shown.Width(), Shown.Height(), ToRGBBytes(Shown), DW, DH, DPx, 2, 0.1, 0, 1);
      unlink(Half.c_str());
      if (Check != "ok") {
        Failed("viewer preview 24MP ours", Check);
      } else {
        TCaseExtra P;
        P.RefMs = Case("viewer preview 24MP djpeg -scale 1/2", [&] {
          return RunQuiet({"djpeg", "-scale", "1/2", "-outfile", "/dev/null", F});
        }, std::string("djpeg is missing (libjpeg-turbo-progs)"));
        P.RefName = "djpeg";
        P.Check = Check;
        Case("viewer preview 24MP ours", [&] {
          TIEBitmap B;
          return OursLoad(B);
        }, P);
      }
    }
  }
  for (const std::string& F : Files) DeleteFile(F);
  RunQuiet({"rm", "-rf", Dir});
}

// ---------------------------------------------------------------------------
// View thumbnails: the folder view filling a folder's thumbnails against
// vipsthumbnail. Both do the same work on the same files: every file read
// from the disk and decoded into a picture fitted into 120 x 100; vips writes
// its thumbnails as JPEG files, the view keeps the pictures it draws.

// Wall time and peak resident memory of one child process.
struct TChildRun {
  bool Ok = false;
  double Ms = 0;
  double PeakMB = 0;
  std::string Output;  // what the child wrote to its pipe
};

// Drops Files from the page cache (they were flushed when written), so that
// the next run reads them from the disk.
void DropFromCache(const std::vector<std::string>& Files) {
  for (const std::string& F : Files) {
    const int Fd = ::open(F.c_str(), O_RDONLY);
    if (Fd < 0) continue;
    ::posix_fadvise(Fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(Fd);
  }
}

// Runs Body in a forked child (its result is the exit status; it may write
// to the pipe it is given) and measures it from the fork to its end; the
// peak is the child's own maximum resident set.
TChildRun RunChild(const std::function<int(int)>& Body) {
  TChildRun R;
  int Pipe[2];
  if (::pipe(Pipe) != 0) return R;
  std::fflush(stdout);
  const auto T0 = std::chrono::steady_clock::now();
  const pid_t Pid = ::fork();
  gSpawned++;
  if (Pid == 0) {
    ::close(Pipe[0]);
    ::_exit(Body(Pipe[1]));
  }
  ::close(Pipe[1]);
  if (Pid < 0) {
    ::close(Pipe[0]);
    return R;
  }
  char Buf[4096];
  for (ssize_t N; (N = ::read(Pipe[0], Buf, sizeof Buf)) > 0;) R.Output.append(Buf, size_t(N));
  ::close(Pipe[0]);
  int Status = 0;
  struct rusage Usage {};
  if (::wait4(Pid, &Status, 0, &Usage) != Pid) return R;
  R.Ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - T0).count();
  R.PeakMB = Usage.ru_maxrss / 1024.0;
  R.Ok = WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
  return R;
}

// The child that runs vipsthumbnail with Args, its output to /dev/null.
int ExecQuiet(const std::vector<std::string>& Args) {
  const int Null = ::open("/dev/null", O_WRONLY);
  if (Null >= 0) {
    ::dup2(Null, 1);
    ::dup2(Null, 2);
  }
  std::vector<char*> Argv;
  for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  ::execvp(Argv[0], Argv.data());
  return 127;
}

// The child that shows the folder in a thumbnail view as the main window
// does, waits until every thumbnail is in and writes "name width height"
// for each to Fd. With Fill, that fills the view with items without a file
// instead and answers their names by image ID. With SaveDir (a run for the
// check, not timed), each thumbnail is saved there too as a PNG named after
// its file less the extension, as vipsthumbnail names its output.
using TViewFill = std::function<std::vector<std::string>(TDerorIrFolderMView& View)>;
int ViewChild(const std::string& Folder, int Count, int Fd, const TViewFill& Fill = {},
              const std::string& SaveDir = "") {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string Runtime = Folder + "/../xdg";
  ::mkdir(Runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", Runtime.c_str(), 0);
  int Argc = 1;
  char Arg0[] = "iebench";
  char* Argv[] = {Arg0, nullptr};
  QApplication App(Argc, Argv);
  TDerorIrFolderMView View;
  View.resize(1000, 700);
  View.show();
  QObject::connect(&View, &TDerorIrFolderMView::AllDisplayed, &App, &QCoreApplication::quit);
  QTimer::singleShot(600000, &App, &QCoreApplication::quit);  // a view that never finishes
  std::vector<std::string> Names;
  if (Fill)
    Names = Fill(View);
  else
    View.SetFolder(Folder);
  App.exec();
  std::string Out;
  for (int i = 0; i < View.ImageCount(); i++) {
    const QImage T = View.ImageThumbnail(i);
    const int ID = View.ImageID(i);
    const std::string Name = ID >= 0 && ID < (int)Names.size() ? Names[(size_t)ID] : ExtractFileName(View.ImageFileName(i));
    Out += Name + " " + std::to_string(T.width()) + " " + std::to_string(T.height()) + "\n";
    if (!SaveDir.empty() && !T.save(QString::fromStdString(SaveDir + "/" + ChangeFileExt(Name, ".png")), "PNG")) return 1;
  }
  if (::write(Fd, Out.data(), Out.size()) != ssize_t(Out.size())) return 1;
  return View.AllLoaded() && View.ImageCount() == Count ? 0 : 1;
}

// Thumbnail sizes by file name from the lines "name width height".
std::map<std::string, std::pair<int, int>> ParseSizes(const std::string& Text) {
  std::map<std::string, std::pair<int, int>> M;
  std::istringstream In(Text);
  std::string Name;
  int W = 0, H = 0;
  while (In >> Name >> W >> H) M[Name] = {W, H};
  return M;
}

// The median wall time and the largest peak of Runs cold runs of Body after
// one untimed warm-up; false when a run failed.
bool ColdRuns(const std::vector<std::string>& Files, int Runs, const std::function<int(int)>& Body, double& Ms,
              double& PeakMB, std::string& Output) {
  std::vector<double> Times;
  PeakMB = 0;
  for (int i = 0; i <= Runs; i++) {
    DropFromCache(Files);
    const TChildRun R = RunChild(Body);
    if (!R.Ok) return false;
    Output = R.Output;
    if (i == 0) continue;
    Times.push_back(R.Ms);
    PeakMB = std::max(PeakMB, R.PeakMB);
  }
  std::sort(Times.begin(), Times.end());
  Ms = Times[Times.size() / 2];
  return true;
}

// Cold runs of two sides in turns (A, B, A, B, ... after one untimed
// warm-up of each), so that a change of load falls on both alike; the
// medians and largest peaks per side. A side whose warm-up failed is not
// run again (its Ok stays false).
struct TColdSide {
  bool Ok = false;
  double Ms = 0, PeakMB = 0;
  std::string Output;
};
void ColdRunsInTurns(const std::vector<std::string>& Files, int Runs, const std::function<int(int)>& A,
                     const std::function<int(int)>& B, TColdSide& SA, TColdSide& SB) {
  std::vector<double> TA, TB;
  SA = SB = TColdSide();
  SA.Ok = SB.Ok = true;
  for (int i = 0; i <= Runs; i++) {
    for (int Side = 0; Side < 2; Side++) {
      TColdSide& S = Side == 0 ? SA : SB;
      if (!S.Ok) continue;
      DropFromCache(Files);
      const TChildRun R = RunChild(Side == 0 ? A : B);
      if (!R.Ok) {
        S.Ok = false;
        continue;
      }
      S.Output = R.Output;
      if (i == 0) continue;
      (Side == 0 ? TA : TB).push_back(R.Ms);
      S.PeakMB = std::max(S.PeakMB, R.PeakMB);
    }
  }
  std::sort(TA.begin(), TA.end());
  std::sort(TB.begin(), TB.end());
  if (SA.Ok && !TA.empty()) SA.Ms = TA[TA.size() / 2];
  if (SB.Ok && !TB.empty()) SB.Ms = TB[TB.size() / 2];
}

void ViewThumbnailCases() {
  constexpr int Count = 40, W = 6000, H = 4000;
  constexpr int kThumbMaxDiff = 16;
  constexpr double kThumbMeanDiff = 2.0;
  const std::string Name = "view thumbnails " + std::to_string(Count) + " x 24MP";
  // Heavy (a gigabyte of photos read several times): run only when asked for
  // by name.
  if (gOnly.empty() || !Selected(Name, {" vipsthumbnail", " ours"})) return;
  char Tmpl[] = "/tmp/iebench-thumbs-XXXXXX";
  if (!mkdtemp(Tmpl)) return Failed(Name, "no temporary folder");
  const std::string Dir = Tmpl, Photos = Dir + "/photos", VipsOut = Dir + "/vips";
  ::mkdir(Photos.c_str(), 0700);
  ::mkdir(VipsOut.c_str(), 0700);
  std::vector<std::string> Files;
  if (const std::string Why = WritePhotoJpegs(W, H, Count, Photos + "/p", Files); !Why.empty())
    return Failed(Name, Why);
  constexpr int Runs = 3;
  // vips writes PNG: its pixels are compared with ours, without a second
  // lossy coding between.
  std::vector<std::string> Vips{"vipsthumbnail", "--size", "120x100", "-o", VipsOut + "/%s.png"};
  Vips.insert(Vips.end(), Files.begin(), Files.end());
  // Both are child processes (vips its program, ours a forked child that
  // runs the view), each on cold files, in turns.
  TColdSide VipsRun, OursRun;
  ColdRunsInTurns(Files, Runs, [&](int) { return ExecQuiet(Vips); },
                  [&](int Fd) { return ViewChild(Photos, Count, Fd); }, VipsRun, OursRun);
  const bool HaveVips = VipsRun.Ok;
  const std::string OursSizes = OursRun.Output;
  if (HaveVips)
    std::printf("%-40s %12.4f ms  (median of %d, cold, process)  peak %.1f MB\n", (Name + " vipsthumbnail").c_str(),
                VipsRun.Ms, Runs, VipsRun.PeakMB);
  else
    std::printf("%-40s not available: vipsthumbnail is missing (libvips-tools)\n", (Name + " vipsthumbnail").c_str());
  // The same pictures: each of our thumbnails as large as vips' within a
  // pixel, and its pixels vips' within the tolerance of two resamplers
  // (checked before the ratio is printed, on the thumbnails of one more
  // run that saves them).
  std::string Check = OursRun.Ok ? "" : "the view did not show every thumbnail";
  const std::string OursOut = Dir + "/ours";
  ::mkdir(OursOut.c_str(), 0700);
  if (Check.empty() && HaveVips && !RunChild([&](int Fd) { return ViewChild(Photos, Count, Fd, {}, OursOut); }).Ok)
    Check = "the view's thumbnails could not be saved";
  if (Check.empty() && HaveVips) {
    const auto Ours = ParseSizes(OursSizes);
    for (const std::string& F : Files) {
      const std::string Base = ExtractFileName(F), Png = ChangeFileExt(Base, ".png");
      TIEBitmap Unused;
      TDerorIrIO IO(&Unused);
      const auto It = Ours.find(Base);
      if (!IO.ParamsFromFile(VipsOut + "/" + Png, ftPNG) || It == Ours.end() ||
          std::abs(It->second.first - IO.Params().Width()) > 1 ||
          std::abs(It->second.second - IO.Params().Height()) > 1) {
        Check = Base + ": ours " + (It == Ours.end() ? std::string("missing") :
                std::to_string(It->second.first) + " x " + std::to_string(It->second.second)) + ", vips " +
                std::to_string(IO.Params().Width()) + " x " + std::to_string(IO.Params().Height());
        break;
      }
      // Means of 2 x 2 cells: the two resamplers weigh a photo's pixels
      // differently, a wrong or shifted picture differs by far more.
      int OW = 0, OH = 0, VW = 0, VH = 0;
      std::vector<uint8_t> Mine, Theirs;
      if (!ReadImageRgb(OursOut + "/" + Png, OW, OH, Mine) || !ReadImageRgb(VipsOut + "/" + Png, VW, VH, Theirs)) {
        Check = Base + ": a thumbnail could not be read back";
        break;
      }
      if (const std::string Why = CompareRgb(OW, OH, Mine, VW, VH, Theirs, kThumbMaxDiff, kThumbMeanDiff, 1, 2);
          Why != "ok") {
        Check = Base + ": " + Why;
        break;
      }
    }
    if (Check.empty())
      std::printf("%-40s the size of vipsthumbnail's (%d x %d) within a pixel, all %d; the pixels within %d, %.1f on "
                  "average (means of 2 x 2 cells)\n", (Name + " sizes").c_str(), Ours.begin()->second.first,
                  Ours.begin()->second.second, Count, kThumbMaxDiff, kThumbMeanDiff);
  }
  if (!Check.empty()) {
    Failed(Name + " ours", Check);
  } else {
    char More[160] = "";
    if (HaveVips)
      std::snprintf(More, sizeof More, "  vs vipsthumbnail (process): ours/vipsthumbnail %.2f wall, cpu n/a, peak %.2f, check ok",
                    OursRun.Ms / VipsRun.Ms, OursRun.PeakMB / VipsRun.PeakMB);
    std::printf("%-40s %12.4f ms  (median of %d, cold, process)  peak %.1f MB%s\n", (Name + " ours").c_str(),
                OursRun.Ms, Runs, OursRun.PeakMB, More);
  }
  RunQuiet({"rm", "-rf", Dir});
}

// ---- the system imaging component ----
// 12-MP HEIC, WebP and JPEG files (from the photo: heif-enc -q 80, cwebp
// -q 80, TurboJPEG quality 90) read from the file by ReadWicStream against
// the same library reading the file and decoding it in this process (what
// heif-convert and dwebp do before writing their output), and against the
// tools writing PPM to /dev/null; ours is checked against the library's
// pixels first. WebP runs under both allocation policies (see Paired).
// HEIC with allocation only, and not through the same allocator: libheif
// takes no caller's block and allocates its planes itself in every run, as
// ours allocates a bitmap. A 200-frame WebP (480x360, a moving patch) loaded through
// TDerorIrMIO against PIL opening it and iterating its frames (timed inside
// Python). Every side decodes in one thread.
double ImagingLibCase(const std::string& Name, const std::function<bool()>& Body) {
  TCaseExtra E;
  E.Repeat = 5;
  return Case(Name, Body, E);
}

// The file read by the imaging component's reader into a bitmap.
bool ImagingReadFile(const std::string& Path, TIEBitmap* Into) {
  TIEBitmap Own;
  TIEBitmap& B = Into != nullptr ? *Into : Own;
  TIOParams P;
  std::atomic<bool> Ab{false};
  TProgressRec Pr = TProgressRec::Silent(&Ab);
  TFileStream File(Path, fmOpenRead | fmShareDenyWrite);
  IECodecs.ReadWicStream(File, 0, &B, P, Pr, false);
  return !Ab && !B.IsEmpty();
}

// Ours from the file, after a check that it gives the reference's pixels
// (R, G, B bytes of Width x Height) outside the timing, in turns with the
// reference's library case (RefCase, RefBody).
void ImagingOursCase(const std::string& Name, const std::string& Path, const std::string& RefCase,
                     const std::function<bool()>& RefBody, const char* RefName, int Width, int Height,
                     const std::vector<uint8_t>& Ref) {
  TIEBitmap Check;
  std::string Why;
  if (!ImagingReadFile(Path, &Check)) return Failed(Name, "the reader failed");
  if (Ref.empty() || !SameAsRGB(Check, Width, Height, Ref, Why))
    return Failed(Name, Ref.empty() ? "the reference gave no pixels" : Why);
  TCaseExtra RefExtra;
  RefExtra.Repeat = 5;
  TCaseExtra E = RefExtra;
  E.RefName = RefName;
  E.Check = "ok";
  CasePair(RefCase, RefBody, RefExtra, Name, [&] { return ImagingReadFile(Path); }, E);
}

void ImagingCases(const TIEBitmap& Photo) {
  if (!Selected("imaging", {" heic", " webp", " jpeg", " mio"}) || IECodecs.ReadWicStream == nullptr) return;
  char Tmpl[] = "/tmp/iebench-imaging-XXXXXX";
  if (!mkdtemp(Tmpl)) return Failed("imaging", "no temporary folder");
  const std::string Dir = Tmpl;
  const std::string Ppm = Dir + "/photo.ppm", Png = Dir + "/photo.png";
  if (!WritePpm(Photo, Ppm) || !RunQuiet({"/usr/bin/convert", Ppm, Png})) return Failed("imaging", "no source image");
  const std::string Heic = Dir + "/photo.heic", Webp = Dir + "/photo.webp", Jpeg = Dir + "/photo.jpg";
  const std::string Size = SizeText(Photo.Width(), Photo.Height());
  // Both sides read the file in every repetition and decode in one thread
  // (libheif and libwebp with their defaults, as their tools run them); the
  // library's decode keeps the pixels it gives, as its tools do before
  // writing them.
  if (Selected("imaging heic") && RunQuiet({"heif-enc", "-q", "80", "-o", Heic, Png})) {
    std::vector<uint8_t> Ref;
    auto Decode = [&](bool Keep) {
      heif_context* Ctx = heif_context_alloc();
      heif_image_handle* H = nullptr;
      heif_image* Img = nullptr;
      bool Ok = heif_context_read_from_file(Ctx, Heic.c_str(), nullptr).code == 0 &&
                heif_context_get_primary_image_handle(Ctx, &H).code == 0 &&
                heif_decode_image(H, &Img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code == 0;
      int Stride = 0;
      const uint8_t* P = Ok ? heif_image_get_plane_readonly(Img, heif_channel_interleaved, &Stride) : nullptr;
      if (Keep && P != nullptr)
        for (int y = 0; y < Photo.Height(); ++y)
          Ref.insert(Ref.end(), P + size_t(y) * Stride, P + size_t(y) * Stride + size_t(Photo.Width()) * 3);
      if (Img) heif_image_release(Img);
      if (H) heif_image_handle_release(H);
      heif_context_free(Ctx);
      return Ok && P != nullptr;
    };
    if (!Decode(true))
      Failed("imaging heic " + Size + " libheif", "libheif cannot read the file");
    else
      ImagingOursCase("imaging heic " + Size + " ours", Heic, "imaging heic " + Size + " libheif",
                      [&] { return Decode(false); }, "libheif", Photo.Width(), Photo.Height(), Ref);
  }
  if (Selected("imaging webp") && RunQuiet({"cwebp", "-quiet", "-q", "80", Png, "-o", Webp})) {
    // libwebp decodes into a block of ours (WebPDecodeRGBInto), kept or
    // allocated afresh as our bitmap is.
    const size_t Bytes = size_t(Photo.Width()) * size_t(Photo.Height()) * 3;
    iebenchref::TOutBuffer KeptRef;
    TIEBitmap KeptOurs;
    auto Decode = [&](iebenchref::TOutBuffer& Out) {
      TMemoryStream M;
      M.LoadFromFile(Webp);
      uint8_t* Rgb = Out.Reserve(Bytes);
      return Rgb != nullptr && WebPDecodeRGBInto(M.Memory(), size_t(M.Size()), Rgb, Bytes, Photo.Width() * 3) != nullptr;
    };
    ImagingLibCase("imaging webp " + Size + " dwebp", [&] { return RunQuiet({"dwebp", Webp, "-ppm", "-o", "/dev/null"}); });
    std::string Why;
    if (!Decode(KeptRef) || !ImagingReadFile(Webp, &KeptOurs) ||
        !SameAsRGB(KeptOurs, Photo.Width(), Photo.Height(), KeptRef.Data(), KeptRef.Size(), Why)) {
      Failed("imaging webp " + Size + " ours", Why.empty() ? "a decoder failed" : Why);
    } else {
      Paired("imaging webp " + Size, "libwebp", "decode", [&](bool Kept) {
        iebenchref::TOutBuffer Fresh;
        return Decode(Kept ? KeptRef : Fresh);
      }, [&](bool Kept) { return ImagingReadFile(Webp, Kept ? &KeptOurs : nullptr); });
    }
  }
  if (Selected("imaging jpeg")) {
    std::vector<uint8_t> File;
    std::string Error;
    if (iebenchref::EncodeJpegTurbo(ToRGBBytes(Photo).data(), Photo.Width(), Photo.Height(), 90, File, Error)) {
      TMemoryStream M;
      M.WriteBuffer(File.data(), int64_t(File.size()));
      M.SaveToFile(Jpeg);
      // TurboJPEG in this process reading the file, as ours does.
      iebenchref::TOutBuffer Pixels;
      auto Decode = [&](iebenchref::TOutBuffer& Out) {
        TMemoryStream F;
        F.LoadFromFile(Jpeg);
        int JW = 0, JH = 0;
        std::string E;
        return iebenchref::DecodeJpegTurbo(F.Memory(), size_t(F.Size()), 1, Out, JW, JH, E);
      };
      if (!Decode(Pixels)) {
        Failed("imaging jpeg " + Size + " turbojpeg", "TurboJPEG cannot read the file");
      } else {
        ImagingOursCase("imaging jpeg " + Size + " ours", Jpeg, "imaging jpeg " + Size + " turbojpeg, with allocation",
                        [&] {
                          iebenchref::TOutBuffer Fresh;
                          return Decode(Fresh);
                        },
                        "turbojpeg", Photo.Width(), Photo.Height(),
                        std::vector<uint8_t>(Pixels.Data(), Pixels.Data() + Pixels.Size()));
      }
    }
  }
  if (Selected("imaging mio")) {
    const std::string Anim = Dir + "/anim.webp";
    const std::string Make =
        "import sys\nfrom PIL import Image, ImageDraw\n"
        "base = Image.radial_gradient('L').resize((480, 360)).convert('RGB')\nfr = []\n"
        "for i in range(int(sys.argv[2])):\n"
        "    im = base.copy(); ImageDraw.Draw(im).rectangle([i * 2, i, i * 2 + 120, i + 90], fill=(i, 255 - i, 99))\n"
        "    fr.append(im)\n"
        "fr[0].save(sys.argv[1], save_all=True, append_images=fr[1:], duration=40, quality=80)\n";
    // PIL keeps its last frame as PPM for the check.
    const std::string Iterate =
        "import sys, time\nfrom PIL import Image\nt = []\n"
        "for r in range(5):\n"
        "    t0 = time.perf_counter(); im = Image.open(sys.argv[1])\n"
        "    for i in range(im.n_frames): im.seek(i); im.load()\n"
        "    t.append((time.perf_counter() - t0) * 1000)\n"
        "im.convert('RGB').save(sys.argv[2])\n"
        "print(sorted(t)[2])\n";
    const int AnimFrames = Tiny(200, 5);
    const std::string Label = "imaging mio webp " + std::to_string(AnimFrames) + " frames";
    const std::string LastPpm = Dir + "/last.ppm";
    if (RunQuiet({"/usr/bin/python3", "-c", Make, Anim, std::to_string(AnimFrames)})) {
      double PilMs = -1;
      setenv("LMR_ITER", Iterate.c_str(), 1);
      gSpawned++;
      if (FILE* Q = popen(("/usr/bin/python3 -c \"$LMR_ITER\" " + Anim + " " + LastPpm).c_str(), "r")) {
        if (std::fscanf(Q, "%lf", &PilMs) != 1) PilMs = -1;
        pclose(Q);
      }
      std::printf("%-40s %12.4f ms  (median of 5, inside Python: library 1 thread)\n", (Label + " PIL").c_str(),
                  PilMs);
      TRunFigures Pil;
      Pil.Name = Label + " PIL";
      Pil.WallMs = PilMs;  // its CPU time is not measured inside Python
      gRuns.push_back(Pil);
      // Our last frame must be PIL's (the same libwebp underneath).
      TDerorIrMIO Check;
      int LW = 0, LH = 0;
      std::vector<uint8_t> Last;
      std::string Verdict = "PIL gave no last frame";
      if (!Check.LoadFromFile(Anim, 0) || Check.IEMBitmap()->Count() != AnimFrames) {
        Verdict = "ours did not load " + std::to_string(AnimFrames) + " frames";
      } else if (ReadImageRgb(LastPpm, LW, LH, Last)) {
        TIEBitmap Mine;
        Check.IEMBitmap()->CopyToIEBitmap(AnimFrames - 1, Mine);
        Verdict = CompareRgb(Mine.Width(), Mine.Height(), ToRGBBytes(Mine), LW, LH, Last, 2, 0.1, 0, 1);
      }
      if (Verdict != "ok") {
        Failed(Label + " ours", Verdict);
      } else {
        TCaseExtra E;
        E.RefMs = PilMs;
        E.RefName = "PIL";
        E.Repeat = 5;
        E.Units = AnimFrames;
        E.UnitName = "frame";
        E.Check = Verdict;
        Case(Label + " ours", [&] {
          TDerorIrMIO Mio;
          return Mio.LoadFromFile(Anim, 0) && Mio.IEMBitmap()->Count() == AnimFrames;
        }, E);
      }
    }
  }
  RunQuiet({"rm", "-rf", Dir});
}

int Usage() {
  std::fprintf(stderr,
               "usage: iebench [--repeat N] [--size WxH] [--photo WxH] [--jpeg WxH] [--frames N] [--only TEXT] "
               "[--camera WxH] [--cipher WxH] [--folder DIR] [--viewer N] [FILE...]\n");
  return 2;
}

bool ParseSize(const std::string& S, int& W, int& H) {
  size_t X = S.find('x');
  return X != std::string::npos && TryStrToInt(S.substr(0, X), W) && TryStrToInt(S.substr(X + 1), H) && W >= 1 &&
         H >= 1 && W <= 30000 && H <= 30000;
}

}  // namespace

// Distinct colours of the photo (IECalcImageNumColors) against a plain
// count in this process (one bit for each of the 2^24 colours, set while
// the pixels are read), with the ratio; identify -format %k (a process:
// for information, its time includes reading the PPM) must count the same.
void NumColorsCase(const TIEBitmap& Photo) {
  const std::string Name = "colour count " + std::to_string(Photo.Width()) + "x" + std::to_string(Photo.Height());
  if (!Selected(Name)) return;
  const std::vector<uint8_t> RGB = ToRGBBytes(Photo);
  auto Plain = [&] {
    std::vector<uint64_t> Seen(size_t(1) << 18, 0);
    int64_t N = 0;
    for (size_t i = 0; i + 2 < RGB.size(); i += 3) {
      const uint32_t C = uint32_t(RGB[i]) << 16 | uint32_t(RGB[i + 1]) << 8 | RGB[i + 2];
      uint64_t& Word = Seen[C >> 6];
      const uint64_t Bit = uint64_t(1) << (C & 63);
      N += (Word & Bit) == 0;
      Word |= Bit;
    }
    return N;
  };
  char Path[] = "/tmp/iebench-colours-XXXXXX";
  const int Fd = mkstemp(Path);
  if (Fd < 0) return;
  const std::string Head = "P6\n" + std::to_string(Photo.Width()) + " " + std::to_string(Photo.Height()) + "\n255\n";
  const bool Ok = write(Fd, Head.data(), Head.size()) == ssize_t(Head.size()) &&
                  write(Fd, RGB.data(), RGB.size()) == ssize_t(RGB.size());
  close(Fd);
  const std::string Counted = std::string(Path) + ".txt";
  std::string Theirs;
  if (Ok && RunToFile({"/usr/bin/identify", "-format", "%k", Path}, Counted)) {
    TMemoryStream M;
    M.LoadFromFile(Counted);
    Theirs.assign(reinterpret_cast<const char*>(M.Memory()), size_t(M.Size()));
  }
  unlink(Counted.c_str());
  const int64_t Ours = IECalcImageNumColors(Photo), Want = Plain();
  if (!Ok || Theirs.empty()) {
    Failed(Name + " identify %k", "identify did not count the colours");
  } else if (Ours != Want || std::to_string(Want) != Theirs) {
    Failed(Name + " ours", "ours counts " + std::to_string(Ours) + " colours, the plain count " +
                               std::to_string(Want) + ", identify " + Theirs);
  } else {
    TCaseExtra Tool;
    Tool.Repeat = 3;
    Case(Name + " identify %k (information)", [&] { return RunQuiet({"/usr/bin/identify", "-format", "%k", Path}); },
         Tool);
    TCaseExtra Extra;
    Extra.Check = "ok";
    Extra.RefName = "bitset";
    CasePair(Name + " plain bitset count", [&] { return Plain() > 0; }, TCaseExtra(), Name + " ours",
             [&] { return IECalcImageNumColors(Photo) > 0; }, Extra);
  }
  unlink(Path);
}

// ---------------------------------------------------------------------------
// PSD against ImageMagick: decode of a 24-MP RGB document (PackBits, written
// by convert) and of a 50-layer document, our load against
// `convert x.psd[0] pam:-`; encode of the 24-MP image, our SaveToStream
// against convert writing the same image (from a PPM) as PSD.

// Writes Photo as a binary PPM at Path.
bool WritePpm(const TIEBitmap& Photo, const std::string& Path) {
  const std::vector<uint8_t> RGB = ToRGBBytes(Photo);
  FILE* F = std::fopen(Path.c_str(), "wb");
  if (F == nullptr) return false;
  std::fprintf(F, "P6\n%d %d\n255\n", Photo.Width(), Photo.Height());
  const bool Ok = std::fwrite(RGB.data(), 1, RGB.size(), F) == RGB.size();
  return std::fclose(F) == 0 && Ok;
}

// The merged image: iedump against convert, both whole processes with
// their output discarded, convert's pixels within 1 of ours. With the
// layers (iedump has no switch for them): ours in this process, for
// information.
void PsdDecodeCase(const std::string& Name, const std::string& Path, bool Layers) {
  if (!Selected(Name, {" convert pam:-", " iedump", " ours"})) return;
  TMemoryStream File;
  File.LoadFromFile(Path);
  if (!Layers) {
    TProcessPair P;
    P.Name = Name;
    P.RefName = "convert pam:-";
    P.Ref = {"/usr/bin/convert", Path + "[0]", "pam:-"};
    P.Ours = {Path};
    P.RefPixels = P.Ref;
    P.MaxDiff = 1;
    P.MeanDiff = 0.1;
    P.RefThreads = MagickThreads();
    P.Repeat = 3;
    ProcessPair(P);
  } else {
    TCaseExtra Extra;
    Extra.Repeat = 3;
    Case(Name + " ours in process (information)", [&] {
      TIEBitmap B;
      TDerorIrIO IO(&B);
      IO.Params().PSD_LoadLayers = Layers;
      File.SetPosition(0);
      return IO.LoadFromStream(File, ftPSD) && !IO.Aborting() && !B.IsEmpty();
    }, Extra);
  }
  std::printf("%-40s psd file, %s\n", "", MegaBytes(size_t(File.Size())).c_str());
}

// The encode of the photo as PSD: iedump --save against convert, both whole
// processes reading the same PPM and writing the PSD into tmpfs; both files
// decoded by convert must give the photo's pixels.
void PsdEncodeCase(const std::string& Name, const std::string& Ppm) {
  const std::string Mine = ScratchFile("ours.psd"), Theirs = ScratchFile("peer.psd");
  const std::vector<std::string> Ref = {"/usr/bin/convert", Ppm, "-compress", "RLE", Theirs};
  const std::vector<std::string> Ours = {ProgramFolder() + "iedump", "--save", Mine, Ppm};
  int SW = 0, SH = 0;
  std::vector<uint8_t> Source;
  std::string Check = "ok";
  if (!ReadImageRgb(Ppm, SW, SH, Source)) Check = "the photo cannot be read back";
  for (const std::string& Side : {Mine, Theirs}) {
    if (Check != "ok") break;
    if (!RunQuiet(Side == Mine ? Ours : Ref)) {
      Check = Side == Mine ? "iedump --save failed" : "convert could not write the PSD";
      break;
    }
    const std::string Back = ScratchFile("back.ppm");
    int W = 0, H = 0;
    std::vector<uint8_t> Px;
    if (!RunQuiet({"/usr/bin/convert", Side + "[0]", Back}) || !ReadImageRgb(Back, W, H, Px))
      Check = "convert cannot read " + Side;
    else
      Check = CompareRgb(W, H, Px, SW, SH, Source, 0, 0, 0, 1);
    if (Check != "ok") Check = (Side == Mine ? "ours: " : "convert's: ") + Check;
    unlink(Back.c_str());
  }
  if (Check != "ok") {
    Failed(Name + " iedump --save", Check);
  } else {
    PrintSizes("psd file", "convert", FileSizeOf(Theirs), FileSizeOf(Mine));
    TCaseExtra Extra;
    Extra.Repeat = 3;
    Extra.Threads = MagickThreads();
    TCaseExtra Mine = Extra;
    Mine.RefName = "convert";
    Mine.Check = Check;
    Mine.Threads = 1;
    CasePair(Name + " convert", [&] { return RunQuiet(Ref); }, Extra, Name + " iedump --save",
             [&] { return RunQuiet(Ours); }, Mine);
  }
  unlink(Mine.c_str());
  unlink(Theirs.c_str());
}

// "" when the first image of the PDF at Pdf, as pdfimages decodes it (a
// PBM: 1 = black, rows padded to bytes), holds the pixels of Page (libtiff's
// decode of a bilevel TIFF); else what differs. Dir takes the PBM.
std::string PdfImageDiffers(const std::string& Pdf, const iebenchref::TTiffPixels& Page, const std::string& Dir) {
  const std::string Root = Dir + "/img";
  if (!RunQuiet({"pdfimages", "-f", "1", "-l", "1", Pdf, Root})) return "pdfimages cannot read " + Pdf;
  std::ifstream F(Root + "-000.pbm", std::ios::binary);
  std::string Magic;
  int W = 0, H = 0;
  F >> Magic >> W >> H;
  F.get();
  if (!F || Magic != "P4" || W != Page.Width || H != Page.Height)
    return "the image is not a " + std::to_string(Page.Width) + "x" + std::to_string(Page.Height) + " bitmap";
  const size_t RowBytes = size_t(W + 7) / 8;
  const uint8_t Last = uint8_t(0xFF00u >> (((W - 1) & 7) + 1));  // the row's pixels in its last byte
  const uint8_t Flip = Page.Photometric == 1 ? 0xFF : 0x00;     // a min-is-black page has 1 = white
  std::vector<uint8_t> Row(RowBytes);
  for (int y = 0; y < H; ++y) {
    if (!F.read(reinterpret_cast<char*>(Row.data()), std::streamsize(RowBytes))) return "the image is cut short";
    const uint8_t* Want = Page.Data.Data() + size_t(y) * size_t(Page.RowBytes);
    for (size_t i = 0; i < RowBytes; ++i) {
      const uint8_t Mask = i + 1 == RowBytes ? Last : 0xFF;
      if (((Row[i] ^ Want[i] ^ Flip) & Mask) != 0) return "row " + std::to_string(y) + " differs";
    }
  }
  return "";
}

// One G4 page put on a one-page PDF, Source (a G4 TIFF) to Out:
// - the reference decodes the page with libtiff and codes it again with
//   libtiff's G4 encoder, as ours does with its own codec (iebenchref's
//   TiffG4ToPdf, its file written as ours writes one);
// - tiff2pdf, for information: it copies the coded strip of a one-strip
//   page as it stands (no decode, no encode), less work than ours does, and
//   codes a page of several strips again.
// Then both PDFs' images are checked against the page libtiff decodes.
void G4PdfCases(const std::string& Name, const std::string& Source, const std::string& Out, const std::string& Dir,
                const std::function<bool()>& Ours) {
  const std::string RefOut = Dir + "/ref.pdf";
  iebenchref::TTiffPixels Page;
  std::string Error;
  if (!iebenchref::TiffG4ToPdf(Source, RefOut, 595, 842, Page, Error))
    return Failed(Name + " libtiff decode+encode", Error);
  if (!Ours()) return Failed(Name + " ours", "the PDF could not be written");
  for (const std::string& Pdf : {RefOut, Out}) {
    const std::string Why = PdfImageDiffers(Pdf, Page, Dir);
    if (!Why.empty()) return Failed(Name + " pixels", Pdf + ": " + Why);
  }
  std::printf("%-40s both PDFs hold the page libtiff decodes\n", "");
  PrintSizes("pdf file", "libtiff", FileSizeOf(RefOut), FileSizeOf(Out));
  TCaseExtra Ref;
  Ref.Check = "ok";
  Ref.RefName = "libtiff";
  const double OursMs = CasePair(Name + " libtiff decode+encode", [&] {
    iebenchref::TTiffPixels Fresh;  // a fresh page every run, as ours loads into a new bitmap
    return iebenchref::TiffG4ToPdf(Source, RefOut, 595, 842, Fresh, Error);
  }, TCaseExtra(), Name + " ours", Ours, Ref).second;
  // A process against this process: no ratio.
  const double ToolMs =
      Case(Name + " tiff2pdf (information)", [&] { return RunQuiet({"tiff2pdf", "-o", Dir + "/tool.pdf", Source}); });
  if (ToolMs > 0 && OursMs > 0)
    std::printf("%-40s tiff2pdf %s\n", "",
                Page.Strips == 1 ? "copies the one coded strip (no decode, no encode)"
                                 : "decodes the strips and codes the page again");
}

// PostScript with run-length coded colour, whole process on both sides, from
// the same PPM: `pnmtops -rle` (72 dpi, no turn, in the corner of a paper
// the picture's size) against
// `iedump --save x.ps` (our writer's default for a colour page). Ghostscript
// draws each file at the resolution that gives one device pixel per image
// pixel (ours fits the picture to the paper, from the top left corner),
// and both pictures must be the source's pixels.
std::string PsPixelsDiffer(const std::string& Ps, const std::string& Dir, int W, int H, bool Ours,
                           const std::vector<uint8_t>& Source) {
  std::string Res = "72", Device = SizeText(W, H);
  if (Ours) {
    // As the writer places it: scaled to fit the paper, rounded to points.
    const TIOParams Defaults;
    const double PW = Defaults.PS_PaperWidth, PH = Defaults.PS_PaperHeight, S = std::min(PW / W, PH / H);
    const double PtW = std::max(1.0, std::min(PW, std::nearbyint(W * S)));
    const double PtH = std::max(1.0, std::min(PH, std::nearbyint(H * S)));
    const double XRes = 72.0 * W / PtW, YRes = 72.0 * H / PtH;
    char Buf[64];
    std::snprintf(Buf, sizeof Buf, "%.6fx%.6f", XRes, YRes);
    Res = Buf;
    Device = SizeText(int(std::lround(PW * XRes / 72.0)), int(std::ceil(PH * YRes / 72.0 - 1e-6)));
  }
  const std::string Png = Dir + "/gs.ppm";
  if (!RunQuiet({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ppmraw", "-r" + Res, "-g" + Device,
                 "-sOutputFile=" + Png, Ps}))
    return "gs cannot draw " + Ps;
  int GW = 0, GH = 0;
  std::vector<uint8_t> Drawn;
  if (!ReadImageRgb(Png, GW, GH, Drawn) || GW < W || GH < H) return "gs drew no page of " + SizeText(W, H);
  std::vector<uint8_t> Picture(size_t(W) * size_t(H) * 3);
  for (int y = 0; y < H; ++y)
    std::memcpy(&Picture[size_t(y) * size_t(W) * 3], &Drawn[size_t(y) * size_t(GW) * 3], size_t(W) * 3);
  unlink(Png.c_str());
  const std::string Verdict = CompareRgb(W, H, Picture, W, H, Source, 0, 0, 0, 1);
  return Verdict == "ok" ? "" : Verdict;
}

void PsCases(const std::string& Ps, const std::string& Ppm, const std::string& OutPs, const std::string& D) {
  if (!Selected(Ps, {" pnmtops", " iedump"})) return;
  const std::string Theirs = D + "/theirs.ps";
  int W = 0, H = 0;
  std::vector<uint8_t> Source;
  const bool Read = ReadImageRgb(Ppm, W, H, Source);
  // A paper a little larger than the picture, so that pnmtops does not
  // shrink it (its default paper is 8.5 x 11 inches).
  char Paper[96];
  std::snprintf(Paper, sizeof Paper, " -width %.4f -height %.4f ", (W + 1) / 72.0, (H + 1) / 72.0);
  const std::string Tool =
      "pnmtops -rle -noturn -nocenter -dpi 72" + std::string(Paper) + "'" + Ppm + "' > '" + Theirs + "' 2>/dev/null";
  auto RefRun = [&] {
    gSpawned++;
    return std::system(Tool.c_str()) == 0;
  };
  const std::vector<std::string> Ours = {ProgramFolder() + "iedump", "--save", OutPs, Ppm};
  std::string Check;
  if (!Read) {
    Check = "the photo cannot be read back";
  } else if (!RefRun()) {
    std::printf("%-40s not available: pnmtops is not installed\n", (Ps + " pnmtops").c_str());
    return;
  } else if (!RunQuiet(Ours)) {
    Check = "iedump --save failed";
  } else if (access("/usr/bin/gs", X_OK) != 0) {
    std::printf("%-40s not available: gs (ghostscript) is not installed to check the pictures\n", Ps.c_str());
    return;
  } else {
    for (const bool Mine : {false, true}) {
      const std::string Why = PsPixelsDiffer(Mine ? OutPs : Theirs, D, W, H, Mine, Source);
      if (!Why.empty()) {
        Check = std::string(Mine ? "ours: " : "pnmtops's: ") + Why;
        break;
      }
    }
  }
  if (!Check.empty()) return Failed(Ps + " iedump --save", Check);
  std::printf("%-40s gs draws the source's pixels from both files\n", "");
  PrintSizes("ps file", "pnmtops", FileSizeOf(Theirs), FileSizeOf(OutPs));
  TCaseExtra Extra;
  Extra.RefName = "pnmtops";
  Extra.Check = "ok";
  CasePair(Ps + " pnmtops", RefRun, TCaseExtra(), Ps + " iedump --save", [&] { return RunQuiet(Ours); }, Extra);
}

// PDF and PostScript output of one page (each side reads its source file
// and writes the document). ImageMagick's policy on Debian forbids writing
// PDF and PostScript, so the references are libtiff in process (bilevel G4,
// see G4PdfCases), cjpeg followed by img2pdf (JPEG q90; img2pdf copies the JPEG data) and
// netpbm's pnmtops -rle (PostScript), and img2pdf alone for the copy.
// Sizes follow --photo: the default 4000x3000 gives a bilevel page of A4 at
// 600 DPI (4960x7020) and a 12-megapixel photo.
void DocumentCases(int PhotoW, int PhotoH) {
  const int BiW = int(PhotoW * 1.24), BiH = int(PhotoH * 2.34);
  const std::string Size = std::to_string(PhotoW) + "x" + std::to_string(PhotoH);
  const std::string G4 = "pdf g4 " + std::to_string(BiW) + "x" + std::to_string(BiH), Jpg = "pdf jpeg q90 " + Size,
                    Ps = "ps rle " + Size;
  const std::initializer_list<const char*> G4Sides = {" libtiff decode+encode", " ours", " tiff2pdf"};
  const int DenseW = Tiny(6000, 60), DenseH = Tiny(4000, 40);
  const std::string DenseName = "pdf g4 dense " + SizeText(DenseW, DenseH);
  if (!Selected(G4, G4Sides) && !Selected(G4 + " img2pdf") && !Selected(DenseName, G4Sides) &&
      !Selected(Jpg, {" cjpeg+img2pdf", " libpng+turbojpeg", " ours"}) &&
      !Selected(Ps, {" pnmtops", " iedump"}))
    return;
  char DirBuf[] = "/tmp/iebench-doc-XXXXXX";
  if (mkdtemp(DirBuf) == nullptr) return;
  const std::string D = DirBuf, Tif = D + "/a.tif", Png = D + "/p.png", Ppm = D + "/p.ppm", Out = D + "/out.pdf",
                    OutPs = D + "/out.ps", Dense = D + "/dense.tif";
  {
    // Bilevel A4 at 600 DPI: lines of "text" blocks.
    TIEBitmap Bi;
    Bi.Allocate(BiW, BiH, ie1g);
    for (int y = 0; y < Bi.Height(); ++y) {
      uint8_t* p = Bi.GetScanLine(y);
      const bool Line = (y / 40) % 2 == 0 && y > BiH / 20 && y < BiH - BiH / 20;
      for (int x = 0; x < Bi.RowLen(); ++x)
        p[x] = Line && x > 40 && x < 580 && ((x * 7 + y / 3) % 11) < 4 ? uint8_t(0x5A ^ (y & 0x0F)) : 0xFF;
    }
    TDerorIrIO IO(&Bi);
    IO.Params().TIFF_Compression = ioTIFF_G4FAX;
    IO.SaveToFile(Tif, ftTIFF);
    TIEBitmap Photo;
    MakePhoto(Photo, PhotoW, PhotoH);
    TDerorIrIO PIO(&Photo);
    PIO.SaveToFile(Png, ftPNG);
    PIO.SaveToFile(Ppm, ftPXM);
    // A detail-dense bilevel page: a 24-megapixel photograph dithered to
    // black and white, one strip, as a scanner writes it.
    TIEBitmap Dots;
    MakePhoto(Dots, DenseW, DenseH);
    TIEBitmap DenseBi;
    DenseBi.Allocate(DenseW, DenseH, ie1g);
    for (int y = 0; y < DenseH; ++y) {
      const uint8_t* src = Dots.GetScanLine(y);
      uint8_t* dst = DenseBi.GetScanLine(y);
      for (int x = 0; x < DenseW; ++x) {
        // Ordered 4x4 dither of the green channel.
        static const int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
        const bool White = src[x * 3 + 1] * 16 / 256 > kBayer[y & 3][x & 3];
        if (White) dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
        else dst[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      }
    }
    TDerorIrIO DIO(&DenseBi);
    DIO.Params().TIFF_Compression = ioTIFF_G4FAX;
    DIO.Params().TIFF_StripCount = 1;
    DIO.SaveToFile(Dense, ftTIFF);
  }
  auto Ours = [&](const std::string& Source, const std::string& Target, int Type, auto Setup) {
    return [=]() {
      TIEBitmap B;
      TDerorIrIO IO(&B);
      if (!IO.LoadFromFile(Source)) return false;
      Setup(IO.Params());
      IO.SaveToFile(Target, Type);
      return !IO.Aborting();
    };
  };
  auto G4Setup = [](TIOParams& P) {
    P.PDF_Compression = ioPDF_G4FAX;
    P.PDF_PaperWidth = 595;  // A4
    P.PDF_PaperHeight = 842;
  };
  G4PdfCases(G4, Tif, Out, D, Ours(Tif, Out, ftPDF, G4Setup));
  Case(G4 + " img2pdf", [&] { return RunQuiet({"img2pdf", Tif, "-o", Out}); }, "img2pdf is not installed");
  G4PdfCases(DenseName, Dense, Out, D, Ours(Dense, Out, ftPDF, G4Setup));
  TCaseExtra Ref;
  Ref.RefName = "libpng+turbojpeg";
  // In this process, as ours: the PNG read, coded at quality 90 and put on
  // an A4 page; the tools' processes are shown for information.
  std::string JpegRefError;
  auto JpegRef = [&] { return iebenchref::PngToJpegPdf(Png, Out, 90, 595, 842, JpegRefError); };
  auto JpegTools = [&] {
    return RunQuiet({"cjpeg", "-quality", "90", "-outfile", D + "/q90.jpg", Ppm}) &&
           RunQuiet({"img2pdf", D + "/q90.jpg", "-o", D + "/tools.pdf"});
  };
  auto JpegOurs = Ours(Png, Out, ftPDF, [](TIOParams& P) {
    P.PDF_Compression = ioPDF_JPEG;
    P.JPEG_Quality = 90;
  });
  // The JPEG image of each PDF (pdfimages -j copies it out), decoded by
  // TurboJPEG, must be as close to the photo as the other's (0.5 dB).
  auto PdfJpeg = [&](std::vector<uint8_t>& Rgb) {
    const std::string Root = D + "/jpegimg";
    TMemoryStream M;
    if (!RunQuiet({"pdfimages", "-j", "-f", "1", "-l", "1", Out, Root})) return false;
    M.LoadFromFile(Root + "-000.jpg");
    iebenchref::TOutBuffer B;
    int JW = 0, JH = 0;
    std::string E;
    if (!iebenchref::DecodeJpegTurbo(M.Memory(), size_t(M.Size()), 1, B, JW, JH, E)) return false;
    Rgb.assign(B.Data(), B.Data() + B.Size());
    return true;
  };
  std::vector<uint8_t> JpegRefPx, JpegOursPx, PhotoPx;
  int PhW = 0, PhH = 0;
  std::string JpegCheck = "ok";
  if (!Selected(Jpg, {" cjpeg+img2pdf", " libpng+turbojpeg", " ours"})) {
  } else if (!JpegRef() || !PdfJpeg(JpegRefPx)) {
    Failed(Jpg + " libpng+turbojpeg", JpegRefError.empty() ? "pdfimages is not installed" : JpegRefError);
  } else if (const int64_t RefBytes = FileSizeOf(Out);
             !JpegOurs() || !PdfJpeg(JpegOursPx) || !ReadImageRgb(Ppm, PhW, PhH, PhotoPx) ||
             (JpegCheck = LossyCheck(JpegOursPx, JpegRefPx, PhotoPx, 0.5)) != "ok") {
    Failed(Jpg + " ours", JpegCheck == "ok" ? "our PDF holds no JPEG image of the photo" : JpegCheck);
  } else {
    PrintSizes("pdf file", "libpng+turbojpeg", RefBytes, FileSizeOf(Out));
    Case(Jpg + " cjpeg+img2pdf (information)", JpegTools, "cjpeg or img2pdf is not installed");
    Ref.Check = JpegCheck;
    CasePair(Jpg + " libpng+turbojpeg", JpegRef, TCaseExtra(), Jpg + " ours", JpegOurs, Ref);
    Ref.Check.clear();
  }
  PsCases(Ps, Ppm, OutPs, D);
  RunQuiet({"rm", "-rf", D});
}

void PsdCases() {
  const int PW = Tiny(6000, 60), PH = Tiny(4000, 40);
  const std::string Name = "psd 24-bit " + SizeText(PW, PH);
  const bool Photo24 =
      Selected(Name, {" decode convert pam:-", " decode iedump", " encode convert", " encode iedump --save"});
  const bool Layered50 = Selected("psd 50 layers");
  if (!Photo24 && !Layered50) return;
  char Dir[] = "/tmp/iebench-psd-XXXXXX";
  if (mkdtemp(Dir) == nullptr) return;
  const std::string D = Dir, Ppm = D + "/photo.ppm", Psd = D + "/photo.psd", Layered = D + "/layers.psd";
  TIEBitmap Photo;
  if (Photo24) MakePhoto(Photo, PW, PH);
  if (!Photo24) {
  } else if (!WritePpm(Photo, Ppm) || !RunQuiet({"/usr/bin/convert", Ppm, "-compress", "RLE", Psd})) {
    Failed(Name, "convert could not write the PSD");
  } else {
    PsdDecodeCase(Name + " decode", Psd, false);
    if (Selected(Name + " encode", {" convert", " iedump --save"})) PsdEncodeCase(Name + " encode", Ppm);
  }
  // 50 layers of 600 x 400 at places over a 3000 x 2000 canvas.
  std::vector<std::string> Args = {"/usr/bin/convert", "-size", gTiny ? "300x200" : "3000x2000", "xc:#808080"};
  TIEBitmap Tile;
  MakePhoto(Tile, Tiny(600, 60), Tiny(400, 40));
  const std::string TilePpm = D + "/tile.ppm";
  if (Layered50 && WritePpm(Tile, TilePpm)) {
    for (int i = 0; i < 50; i++)
      for (const std::string& A : {std::string("("), TilePpm, std::string("-repage"),
                                   "+" + std::to_string(i % 10 * Tiny(240, 24)) + "+" + std::to_string(i / 10 * Tiny(320, 32)),
                                   std::string(")")})
        Args.push_back(A);
    Args.push_back(Layered);
    if (RunQuiet(Args)) {
      PsdDecodeCase("psd 50 layers decode", Layered, false);
      PsdDecodeCase("psd 50 layers decode with layers", Layered, true);
    } else {
      Failed("psd 50 layers", "convert could not write the PSD");
    }
  }
  for (const std::string& F : {Ppm, Psd, Layered, TilePpm, D + "/out.psd"}) unlink(F.c_str());
  rmdir(Dir);
}

// ---- upload: the FTP and SFTP clients against curl -T and OpenSSH's sftp ----
// bench/uploadbench.sh starts the servers on loopback and passes them in
// LMR_BENCH_FTP and LMR_BENCH_SFTP ("host port user password folder", the
// folder being the login folder on this machine), the client key and the
// known-hosts file for sftp in LMR_BENCH_SFTP_KEY and LMR_BENCH_KNOWN_HOSTS,
// and the file to send in LMR_BENCH_UPLOAD_FILE. Each run connects, logs in
// and sends the whole file, as the peers do.
namespace {

std::vector<std::string> BenchWords(const char* Name) {
  std::vector<std::string> R;
  const char* V = std::getenv(Name);
  for (std::string W; V && *V; ++V) {
    if (*V != ' ') W += *V;
    if ((*V == ' ' || !V[1]) && !W.empty()) R.push_back(W), W.clear();
  }
  return R;
}

void UploadCases() {
  if (!Selected("upload")) return;
  const char* File = std::getenv("LMR_BENCH_UPLOAD_FILE");
  const std::vector<std::string> Ftp = BenchWords("LMR_BENCH_FTP"), Sftp = BenchWords("LMR_BENCH_SFTP");
  if (!File || Ftp.size() != 5 || Sftp.size() != 5) {
    Case("upload", [] { return false; }, "run bench/uploadbench.sh, which starts the servers");
    return;
  }
  const std::string Size = std::to_string(FileSizeOf(File) >> 20) + " MB";
  TCaseExtra Extra;
  Extra.Repeat = 3;
  Extra.RefName = "curl";
  // After the runs: both sides' uploads in the server's folder (Folder) are
  // the file, byte for byte.
  std::string Folder;
  Extra.Verdict = [&]() -> std::string {
    for (const char* N : {"/bench-peer.bin", "/bench-ours.bin"})
      if (!RunQuiet({"cmp", "-s", File, Folder + N})) return Folder + N + " is not the file sent";
    return "ok";
  };
  Folder = Ftp[4];
  Extra.RefMs = Case("upload FTP " + Size + " curl -T", [&] {
    unlink((Ftp[4] + "/bench-peer.bin").c_str());
    return RunQuiet({"curl", "-s", "-S", "--user", Ftp[2] + ":" + Ftp[3], "-T", File,
                     "ftp://" + Ftp[0] + ":" + Ftp[1] + "/bench-peer.bin"});
  }, Extra);
  Case("upload FTP " + Size + " ours", [&] {
    unlink((Ftp[4] + "/bench-ours.bin").c_str());
    TFtpClient C;
    C.HostName = Ftp[0];
    C.Port = std::stoi(Ftp[1]);
    C.UserName = Ftp[2];
    C.Password = Ftp[3];
    std::vector<std::string> Names;
    return C.Connect(Names) == TNetStep::Ok && C.UploadFile(File, "bench-ours.bin") &&
           FileSizeOf(Ftp[4] + "/bench-ours.bin") == FileSizeOf(File);
  }, Extra);
  const std::string Batch = Sftp[4] + "/../bench-sftp.batch";
  std::FILE* B = std::fopen(Batch.c_str(), "w");
  if (B) std::fprintf(B, "put \"%s\" bench-peer.bin\n", File), std::fclose(B);
  Extra.RefName = "sftp";
  Extra.RefMs = -1;
  Folder = Sftp[4];
  Extra.RefMs = Case("upload SFTP " + Size + " sftp", [&] {
    unlink((Sftp[4] + "/bench-peer.bin").c_str());
    const char* Key = std::getenv("LMR_BENCH_SFTP_KEY");
    const char* Known = std::getenv("LMR_BENCH_KNOWN_HOSTS");
    return B && Key && Known &&
           RunQuiet({"sftp", "-q", "-b", Batch, "-P", Sftp[1], "-i", Key, "-o", std::string("UserKnownHostsFile=") + Known,
                     "-o", "BatchMode=yes", Sftp[2] + "@" + Sftp[0]});
  }, Extra);
  Case("upload SFTP " + Size + " ours", [&] {
    unlink((Sftp[4] + "/bench-ours.bin").c_str());
    TSftpClient C;
    C.HostName = Sftp[0];
    C.Port = std::stoi(Sftp[1]);
    C.UserName = Sftp[2];
    C.Password = Sftp[3];
    if (const char* Known = std::getenv("LMR_BENCH_KNOWN_HOSTS")) C.KnownHostsFile = Known;
    std::vector<std::string> Names;
    return C.Connect() == TNetStep::Ok && C.InitSftp() && C.ListLoginFolder(Names) &&
           C.UploadFile(File, C.LoginFolder() + "/bench-ours.bin") &&
           FileSizeOf(Sftp[4] + "/bench-ours.bin") == FileSizeOf(File);
  }, Extra);
  unlink(Batch.c_str());
  for (const auto* F : {&Ftp, &Sftp})
    for (const char* N : {"/bench-peer.bin", "/bench-ours.bin"}) unlink(((*F)[4] + N).c_str());
}

}  // namespace

// Copy of 1,000 small files (2 KB) into a new folder by the copy and move
// dialog's routine against a plain copy of each file in this process
// (std::filesystem::copy_file and the modification time, what cp -p does;
// one cp of the same files is shown for information).
void MultiCopyCases() {
  const int Count = Tiny(1000, 50);
  const std::string Name = "copy " + std::to_string(Count) + " small files";
  if (!Selected(Name, {" cp", " copy_file", " ours"})) return;
  char Dir[] = "/tmp/iebench-multi-XXXXXX";
  if (mkdtemp(Dir) == nullptr) return;
  std::vector<std::string> Files;
  const std::string Payload(2048, 'x');
  for (int i = 0; i < Count; ++i) {
    Files.push_back(std::string(Dir) + "/src" + std::to_string(i) + ".jpg");
    if (FILE* F = std::fopen(Files.back().c_str(), "wb")) {
      std::fwrite(Payload.data(), 1, Payload.size(), F);
      std::fclose(F);
    }
  }
  int Run = 0;
  auto Target = [&] { return std::string(Dir) + "/t" + std::to_string(++Run); };
  // Ours must copy every file whole first.
  TCaseExtra Extra;
  {
    const std::string T = Target();
    Extra.Check = MultiTransferFiles(Files, T, false).Failed() ? "the copy failed" : "ok";
    for (size_t i = 0; i < Files.size() && Extra.Check == "ok"; i += 97) {
      TMemoryStream M;
      M.LoadFromFile(T + "/src" + std::to_string(i) + ".jpg");
      if (std::string(reinterpret_cast<const char*>(M.Memory()), size_t(M.Size())) != Payload)
        Extra.Check = "src" + std::to_string(i) + ".jpg was not copied whole";
    }
    if (Extra.Check != "ok") {
      Failed(Name + " ours", Extra.Check);
      RunQuiet({"rm", "-rf", Dir});
      return;
    }
  }
  Case(Name + " cp (information)", [&] {
    std::vector<std::string> Args{"cp"};
    Args.insert(Args.end(), Files.begin(), Files.end());
    const std::string T = Target();
    mkdir(T.c_str(), 0755);
    Args.push_back(T);
    return RunQuiet(Args);
  });
  // The same files as ours makes: the bytes and the modification time
  // (ours also copies through a temporary name and renames, so that a
  // failed copy leaves no partial file).
  auto PlainCopy = [&](const std::string& T) {
    std::error_code E;
    if (!std::filesystem::create_directory(T, E)) return false;
    for (const std::string& F : Files) {
      const std::string To = T + F.substr(F.rfind('/'));
      if (!std::filesystem::copy_file(F, To, E)) return false;
      const auto Time = std::filesystem::last_write_time(F, E);
      if (E) return false;
      std::filesystem::last_write_time(To, Time, E);
      if (E) return false;
    }
    return true;
  };
  {
    const std::string T = Target();
    const std::string Last = "/src" + std::to_string(Count - 1) + ".jpg";
    std::error_code E;
    if (!PlainCopy(T) || FileSizeOf(T + Last) != int64_t(Payload.size()) ||
        std::filesystem::last_write_time(T + Last, E) != std::filesystem::last_write_time(Files.back(), E) ||
        std::filesystem::last_write_time(std::string(Dir) + "/t1" + Last, E) !=
            std::filesystem::last_write_time(Files.back(), E)) {
      Failed(Name + " copy_file", "the copies differ (bytes or modification time)");
      RunQuiet({"rm", "-rf", Dir});
      return;
    }
  }
  Extra.RefName = "copy_file";
  CasePair(Name + " copy_file", [&] { return PlainCopy(Target()); }, TCaseExtra(), Name + " ours",
           [&] { return !MultiTransferFiles(Files, Target(), false).Failed(); }, Extra);
  RunQuiet({"rm", "-rf", Dir});
}

// See the top of the file. A lossless turn of a W x H JPEG by one iedump
// --lossless rotate90 process (the turn, the read-back of the new file and
// the atomic replace) against jpegtran -copy all -trim -rotate 90 writing a
// file, both pinned to one core, on tmpfs: a synthetic photo (TurboJPEG,
// quality 90) and a camera-like one (MakeCameraJpeg: 4:2:0, its EXIF block
// and maker note). Before the timing both turn the same file once and their
// pictures (djpeg) must be the same bytes. Repeated runs turn iedump's file
// again (the same work each time); jpegtran turns the source each time.
void LosslessTurnCases(int W, int H) {
  const std::string Base = "lossless rotate 90 " + SizeText(W, H);
  if (!Selected(Base, {" jpegtran", " iedump", " camera"})) return;
  char Dir[] = "/dev/shm/iebench-turn-XXXXXX";
  if (mkdtemp(Dir) == nullptr) return Failed(Base, "no folder on /dev/shm");
  const std::string D = Dir;
  struct TSource {
    std::string Name, File;
  };
  std::vector<TSource> Sources;
  {
    TIEBitmap Photo;
    MakePhoto(Photo, W, H);
    std::vector<uint8_t> Jpeg;
    std::string Error;
    if (iebenchref::EncodeJpegTurbo(ToRGBBytes(Photo).data(), W, H, 90, Jpeg, Error) &&
        WriteTemp(D + "/synthetic.jpg", Jpeg))
      Sources.push_back({Base + " synthetic", D + "/synthetic.jpg"});
    else
      Failed(Base + " synthetic", "TurboJPEG cannot write it: " + Error);
  }
  if (MakeCameraJpeg(D + "/camera.jpg", W, H))
    Sources.push_back({Base + " camera photo", D + "/camera.jpg"});
  else
    Failed(Base + " camera photo", "no camera-sized photo (convert, exiftool, " + CameraPhoto() + ")");
  const std::vector<std::string> Pin = OneCorePin();
  for (const TSource& S : Sources) {
    const std::string Ours = D + "/ours.jpg", Theirs = D + "/theirs.jpg";
    std::vector<std::string> Ref = Pin, Mine = Pin;
    Ref.insert(Ref.end(), {"jpegtran", "-copy", "all", "-trim", "-rotate", "90", "-outfile", Theirs, S.File});
    Mine.insert(Mine.end(), {ProgramFolder() + "iedump", "--lossless", "rotate90", Ours});
    // Both pictures of one turn of the same file, decoded by djpeg.
    std::string Check = "ok";
    if (!RunQuiet({"cp", S.File, Ours}) || !RunQuiet(Ref)) Check = "unavailable";
    else if (!RunQuiet(Mine)) Check = "iedump refused the turn";
    else if (!RunToFile({"djpeg", "-ppm", Ours}, D + "/ours.ppm") || !RunToFile({"djpeg", "-ppm", Theirs}, D + "/theirs.ppm"))
      Check = "djpeg cannot read a turned file";
    else if (FileBytes(D + "/ours.ppm") != FileBytes(D + "/theirs.ppm"))
      Check = "the turned pictures differ";
    unlink((D + "/ours.ppm").c_str());
    unlink((D + "/theirs.ppm").c_str());
    if (Check == "unavailable") {
      std::printf("%-40s not available: jpegtran\n", (S.Name + " jpegtran").c_str());
      continue;
    }
    if (Check != "ok") {
      Failed(S.Name + " iedump", Check);
      continue;
    }
    std::printf("%-40s %12.1f MB\n", (S.Name + " file").c_str(), double(FileSizeOf(S.File)) / 1e6);
    TCaseExtra RefExtra;
    RefExtra.Repeat = 5;
    RefExtra.Cores = 1;
    TCaseExtra Extra = RefExtra;
    Extra.RefName = "jpegtran";
    Extra.Check = Check;
    CasePair(S.Name + " jpegtran", [&] { return RunQuiet(Ref); }, RefExtra, S.Name + " iedump",
             [&] { return RunQuiet(Mine); }, Extra);
  }
  RunQuiet({"rm", "-rf", D});
}

// See the top of the file. Repeated runs tag the same files again: the
// same work each time, for both sides.
void GpsCases(int W, int H) {
  // 40 photos of 24 megapixels, as a camera makes them; a quick run with a
  // small --photo size tags 4 of that size.
  const bool Full = int64_t(W) * H >= 1000000;
  const int kFiles = Full ? 40 : gTiny ? 2 : 4;
  const std::string Name = "gps into " + std::to_string(kFiles) + " camera jpegs";
  if (!Selected(Name, {" exiftool", " ours"})) return;
  char Dir[] = "/dev/shm/iebench-gps-XXXXXX";
  if (mkdtemp(Dir) == nullptr) return Failed(Name, "no folder on /dev/shm");
  const std::string Master = std::string(Dir) + "/master.jpg";
  if (!MakeCameraJpeg(Master, Full ? 6000 : W, Full ? 4000 : H)) {
    RunQuiet({"rm", "-rf", Dir});
    return Failed(Name, "no camera-sized photo (convert, exiftool, " + CameraPhoto() + ")");
  }
  std::printf("%-40s %12.1f MB\n", (Name + " file").c_str(), double(FileSizeOf(Master)) / 1e6);
  std::vector<std::string> Theirs{"exiftool", "-q", "-overwrite_original", "-GPSLatitude=48.8584",
                                  "-GPSLatitudeRef=N", "-GPSLongitude=2.2945", "-GPSLongitudeRef=E"};
  std::vector<std::string> Ours{ProgramFolder() + "iedump", "--gps", "48.8584", "2.2945"};
  for (int i = 0; i < kFiles; ++i) {
    const std::string A = std::string(Dir) + "/a" + std::to_string(i) + ".jpg";
    const std::string B = std::string(Dir) + "/b" + std::to_string(i) + ".jpg";
    if (!RunQuiet({"cp", Master, A}) || !RunQuiet({"cp", Master, B})) {
      RunQuiet({"rm", "-rf", Dir});
      return Failed(Name, "no copies");
    }
    Theirs.push_back(A);
    Ours.push_back(B);
  }
  // Both write the same position, read back by exiftool: checked on the
  // first file of each side before the timing.
  auto Position = [&](const std::string& F) {
    const std::string Out = std::string(Dir) + "/pos.txt";
    RunToFile({"exiftool", "-n", "-s3", "-GPSPosition", F}, Out);
    std::FILE* P = std::fopen(Out.c_str(), "r");
    double La = 0, Lo = 0;
    if (P != nullptr) {
      if (std::fscanf(P, "%lf %lf", &La, &Lo) != 2) La = Lo = 0;
      std::fclose(P);
    }
    return std::make_pair(La, Lo);
  };
  std::vector<std::string> TheirsOne(Theirs.begin(), Theirs.begin() + 8), OursOne(Ours.begin(), Ours.begin() + 5);
  const bool Ran = RunQuiet(TheirsOne) && RunQuiet(OursOne);
  const auto T = Position(Theirs[7]), O = Position(Ours[4]);
  if (!Ran || std::fabs(T.first - 48.8584) > 1e-5 || std::fabs(T.second - 2.2945) > 1e-5 ||
      std::fabs(O.first - T.first) > 1e-6 || std::fabs(O.second - T.second) > 1e-6) {
    Failed(Name, "the two positions differ (exiftool reads " + std::to_string(T.first) + ", " +
                     std::to_string(T.second) + " and " + std::to_string(O.first) + ", " + std::to_string(O.second) +
                     ")");
    RunQuiet({"rm", "-rf", Dir});
    return;
  }
  // Both are programs started for the batch, as a user runs them.
  const TCaseExtra Extra = Batch(3, kFiles, "file");
  TCaseExtra Mine = Extra;
  Mine.RefName = "exiftool";
  Mine.Check = "ok";
  CasePair(Name + " exiftool", [&] { return RunQuiet(Theirs); }, Extra, Name + " ours", [&] { return RunQuiet(Ours); },
           Mine);
  // One process per file, as a photo is tagged from a file manager.
  auto EachFile = [&](const std::vector<std::string>& Batch, size_t Fixed) {
    for (size_t i = Fixed; i < Batch.size(); ++i) {
      std::vector<std::string> One(Batch.begin(), Batch.begin() + ptrdiff_t(Fixed));
      One.push_back(Batch[i]);
      if (!RunQuiet(One)) return false;
    }
    return true;
  };
  CasePair(Name + " one process per file exiftool", [&] { return EachFile(Theirs, 7); }, Extra,
           Name + " one process per file ours", [&] { return EachFile(Ours, 4); }, Mine);
  // Every file of both sides read back by exiftool after the runs: the
  // position asked for in each.
  auto AllTagged = [&](const std::vector<std::string>& Batch, size_t Fixed) {
    std::vector<std::string> Args{"exiftool", "-T", "-n", "-GPSPosition"};
    Args.insert(Args.end(), Batch.begin() + ptrdiff_t(Fixed), Batch.end());
    const std::string Out = std::string(Dir) + "/all.txt";
    size_t Good = 0;
    if (RunToFile(Args, Out))
      if (std::FILE* P = std::fopen(Out.c_str(), "r")) {
        double La = 0, Lo = 0;
        while (std::fscanf(P, "%lf %lf", &La, &Lo) == 2)
          if (std::fabs(La - 48.8584) <= 1e-5 && std::fabs(Lo - 2.2945) <= 1e-5) ++Good;
        std::fclose(P);
      }
    return Good == Batch.size() - Fixed;
  };
  if (!AllTagged(Theirs, 7) || !AllTagged(Ours, 4))
    Failed(Name + " read back", "exiftool does not read the position back from every file of both sides");
  else
    std::printf("%-40s %zu + %zu files read back by exiftool: the same position\n", (Name + " read back").c_str(),
                Theirs.size() - 7, Ours.size() - 4);
  RunQuiet({"rm", "-rf", Dir});
}

// Image cipher (the image window's Encrypt and Decrypt, ieeaTEA2) on a
// photo-like 24-bit image of --cipher WxH (6000x4000, 24 megapixels, by
// default), in MB/s of pixel bytes; no peer. Equal numbers of both runs must give back the
// picture, which is checked once after the timing.
#include "derorirproc.h"

void CipherCases(int W, int H) {
  if (!Selected("cipher")) return;
  TIEBitmap Photo;
  MakePhoto(Photo, W, H);
  TIEBitmap Original;
  Original.Assign(Photo);
  TDerorIrProc Proc(&Photo);
  Proc.AutoUndo = false;
  const double MB = (double)W * H * 3 / 1e6;
  for (bool Decrypt : {false, true}) {
    const std::string Name = std::string("cipher ") + (Decrypt ? "decrypt " : "encrypt ") + SizeText(W, H);
    const double Ms = Case(Name, [&] {
      if (Decrypt)
        Proc.Decrypt(std::string("bench password"), ieeaTEA2);
      else
        Proc.Encrypt(std::string("bench password"), ieeaTEA2);
      return true;
    });
    if (Ms > 0) std::printf("%-40s %12.1f MB/s\n", (Name + " speed").c_str(), MB / (Ms / 1000));
  }
  if (gOnly.empty() || (std::string("cipher encrypt") + "cipher decrypt").find(gOnly) != std::string::npos)
    for (int y = 0; y < H; y++)
      if (std::memcmp(Photo.GetScanLine(y), Original.GetScanLine(y), (size_t)W * 3) != 0) {
        Failed("cipher round trip", "row " + std::to_string(y) + " differs after decrypting");
        break;
      }
}

// ---------------------------------------------------------------------------
// PDF pages against poppler

// A PDF from a PostScript program through ghostscript; empty on failure.
std::string MakePdfWithGs(const std::string& Dir, const std::string& Name, const std::string& Ps) {
  const std::string PsFile = Dir + "/" + Name + ".ps", Out = Dir + "/" + Name + ".pdf";
  TFileStream(PsFile, fmCreate).WriteBuffer(Ps.data(), (int64_t)Ps.size());
  return RunQuiet({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-o", Out, PsFile}) ? Out : "";
}

// Pages of text lines and filled shapes, like a report.
std::string PdfPagesPs(int Pages, int Seed) {
  std::string Ps = "<< /PageSize [595 842] >> setpagedevice /Helvetica findfont 9 scalefont setfont\n";
  Ps += "1 1 " + std::to_string(Pages) + " { pop\n";
  Ps += "  " + std::to_string(Seed % 7) + " 7 div 0.4 0.8 setrgbcolor 40 600 515 200 rectfill\n";
  Ps += "  0.2 0.5 0.3 setrgbcolor 300 700 80 0 360 arc fill 0 0 0 setrgbcolor\n";
  Ps += "  0 1 50 { 11 mul 40 exch 40 add moveto (The quick brown fox jumps over the lazy dog 0123456789 "
        "lorem ipsum dolor sit amet) show } for\n";
  Ps += "  showpage } for\n";
  return Ps;
}

// Pages of PDF documents, each side a whole process on the same file and
// page at the same resolution: pdftoppm writing a PPM into tmpfs against
// iedump writing a PAM there (--page, --fit), every run opening the file
// (what a user waits for: open and page). The pages drawn by the two
// engines must be alike (the same size within a pixel, a small mean
// difference: their smoothing of text and edges differs). In this
// process, for information (there is no reference engine to link): the
// first page with the document closed between runs (the open counted),
// and page N of a document kept open, as a user paging through it.
void PdfCases() {
  if (!Selected("PDF ")) return;
  if (IECodecs.IsPdfiumAvailable == nullptr || !IECodecs.IsPdfiumAvailable(false, true)) {
    Case("PDF page 150 dpi ours", [] { return false; }, "the PDF engine is not available");
    return;
  }
  char Dir[] = "/tmp/iebench-pdf-XXXXXX";
  if (mkdtemp(Dir) == nullptr) return;
  const std::string Out = ScratchFile("pdfpeer"), Pam = ScratchFile("pdf.pam");
  // Dpi 0: pdftoppm draws the page into PeerW x PeerH (-scale-to-x,
  // -scale-to-y), the size ours gives the page fitted into FitW x FitH.
  auto Pages = [&](const std::string& Name, const std::string& File, int Page, int Dpi, int FitW, int FitH,
                   const std::vector<std::string>& Pin = {}, int PeerW = 0, int PeerH = 0, int Block = 8) {
    TProcessPair P;
    P.Name = Name;
    P.Pin = Pin;
    P.RefName = "pdftoppm";
    if (Dpi > 0)
      P.Ref = {"pdftoppm", "-r", std::to_string(Dpi)};
    else
      P.Ref = {"pdftoppm", "-scale-to-x", std::to_string(PeerW), "-scale-to-y", std::to_string(PeerH)};
    P.Ref.insert(P.Ref.end(), {"-f", std::to_string(Page), "-l", std::to_string(Page), "-singlefile", File, Out});
    P.Peak = !Pin.empty();
    P.Ours = {File, "--page", std::to_string(Page - 1)};
    if (FitW > 0) P.Ours.insert(P.Ours.end(), {"--fit", std::to_string(FitW) + "x" + std::to_string(FitH)});
    P.OursOut = Pam;
    P.RefPixels = P.Ref;
    P.RefImage = Out + ".ppm";
    P.MaxDiff = 48;
    P.MeanDiff = 3;
    P.SizeSlack = 1;
    P.Block = Block;
    ProcessPair(P);
    unlink((Out + ".ppm").c_str());
  };
  // In this process. A file changed in the last two seconds is never kept
  // open; older files are. Keep false gives the file another (old) time
  // before every run, so that the document kept from the run before is not
  // the file's and every run opens it (the count of opens shows it); Keep
  // true draws from the document kept open.
  // The times count back from one reading of the clock: read again for
  // every run, a second that ends between two runs would give both the
  // same time.
  auto Age = [](const std::string& File, time_t Base, int Seconds) {
    timespec T[2]{};
    T[0].tv_sec = Base - Seconds;
    T[1] = T[0];
    utimensat(AT_FDCWD, File.c_str(), T, 0);
  };
  auto InProcess = [&](const std::string& Name, const std::string& File, int Index, int FitW, int FitH, bool Keep,
                       int Width) {
    TCaseExtra E;
    E.Repeat = 5;
    int Turn = 0, Runs = 0;
    const time_t Base = time(nullptr);
    Age(File, Base, 100);
    if (!Keep) E.Before = [&] { Age(File, Base, 100 + ++Turn); };
    int64_t Opens0 = 0, Opens1 = 0;
    PdfKeepDocumentForTests(-1, &Opens0);
    Case(Name, [&] {
      TIEBitmap B;
      TDerorIrIO IO(&B);
      IO.Params().SetImageIndex(Index);
      Runs++;
      return IO.LoadFromFilePDF(File, FitW, FitH, "") && (Width <= 0 || B.Width() == Width);
    }, E);
    PdfKeepDocumentForTests(-1, &Opens1);
    if (Runs > 0 && (Keep ? Opens1 - Opens0 > 1 : Opens1 - Opens0 < Runs))
      Failed(Name, std::to_string(Opens1 - Opens0) + " opens of the document in " + std::to_string(Runs) + " runs");
  };
  // One page at 150 dots per inch (page 2 of a 3-page report).
  const std::string Report = MakePdfWithGs(Dir, "report", PdfPagesPs(3, 1));
  if (Report.empty()) {
    Failed("PDF page 150 dpi", "ghostscript could not make the fixture");
  } else {
    Pages("PDF page 2 of 3 at 150 dpi", Report, 2, 150, 1240, 1754);
    InProcess("PDF page 2 of 3 at 150 dpi ours in process, open (information)", Report, 1, 1240, 1754, false, 0);
    InProcess("PDF page 2 of 3 at 150 dpi ours in process, kept open (information)", Report, 1, 1240, 1754, true, 0);
  }
  // First pages of 50 documents as thumbnails: 50 processes a side.
  // Five documents of their own, each copied ten times (ghostscript is slow
  // to start; the files are read one by one all the same).
  std::vector<std::string> Docs;
  const int DocCount = gTiny ? 2 : 50;
  for (int i = 0; i < 5 && int(Docs.size()) < DocCount; ++i) {
    const std::string F = MakePdfWithGs(Dir, "doc" + std::to_string(i), PdfPagesPs(2, i));
    if (F.empty()) break;
    for (int k = 0; k < 10 && int(Docs.size()) < DocCount; ++k) {
      const std::string C = std::string(Dir) + "/doc" + std::to_string(i) + "-" + std::to_string(k) + ".pdf";
      if (RunQuiet({"cp", F, C})) Docs.push_back(C);
    }
  }
  const std::string FirstPages = "PDF " + std::to_string(DocCount) + " first pages 160";
  if (int(Docs.size()) == DocCount && Selected(FirstPages)) {
    TProcessPair P;
    P.Name = FirstPages;
    P.RefName = "pdftoppm";
    P.RefPixels = {"pdftoppm", "-scale-to", "160", "-f", "1", "-l", "1", "-singlefile", Docs[0], Out};
    P.RefImage = Out + ".ppm";
    P.Ours = {Docs[0], "--fit", "160x160"};
    P.MaxDiff = 48;
    P.MeanDiff = 3;
    P.SizeSlack = 1;
    P.Block = 4;
    const std::string Check = CheckProcessPair(P);
    if (Check != "ok") {
      Failed(FirstPages + " iedump", Check);
    } else {
      TCaseExtra Extra;
      Extra.Repeat = 3;
      Extra.Units = DocCount;
      Extra.UnitName = "file";
      TCaseExtra Mine = Extra;
      Mine.RefName = "pdftoppm";
      Mine.Check = Check;
      CasePair(FirstPages + " pdftoppm", [&] {
        for (const std::string& F : Docs)
          if (!RunQuiet({"pdftoppm", "-scale-to", "160", "-f", "1", "-l", "1", "-singlefile", F, Out})) return false;
        return true;
      }, Extra, FirstPages + " iedump", [&] {
        for (const std::string& F : Docs)
          if (!RunQuiet(IEDumpCommand({}, {F, "--fit", "160x160"}, Pam))) return false;
        return true;
      }, Mine);
    }
    unlink((Out + ".ppm").c_str());
  }
  // The page count of a document of 1000 pages: both must count them; the
  // times for information (pdfinfo a process, ours in this process).
  const int LongPages = gTiny ? 20 : 1000;
  const std::string Long =
      MakePdfWithGs(Dir, "long", "<< /PageSize [595 842] >> setpagedevice /Helvetica findfont 20 scalefont setfont "
                                 "1 1 " + std::to_string(LongPages) + " { 100 700 moveto 10 string cvs show showpage } for\n");
  const std::string Count = "PDF count " + std::to_string(LongPages) + " pages";
  if (!Long.empty() && Selected(Count)) {
    const std::string Info = ScratchFile("pdfinfo.txt");
    std::string Text;
    if (RunToFile({"pdfinfo", Long}, Info)) {
      TMemoryStream M;
      M.LoadFromFile(Info);
      Text.assign(reinterpret_cast<const char*>(M.Memory()), size_t(M.Size()));
    }
    unlink(Info.c_str());
    const size_t At = Text.find("Pages:");
    const int Theirs = At == std::string::npos ? -1 : std::atoi(Text.c_str() + At + 6);
    const int Ours = CountPdfFilePages(Long, "");
    if (Theirs != LongPages || Ours != LongPages) {
      Failed(Count + " ours", "ours counts " + std::to_string(Ours) + " pages, pdfinfo " + std::to_string(Theirs));
    } else {
      TCaseExtra Tool;
      Tool.Repeat = 5;
      Case(Count + " pdfinfo (information)", [&] { return RunQuiet({"pdfinfo", Long}); }, Tool);
      Case(Count + " ours in process (information)", [&] { return CountPdfFilePages(Long, "") == LongPages; }, Tool);
    }
  }
  // Pages of large documents at 72 dots per inch: the first page of the
  // 1000-page document, and page 100 of a 200-page document of photographs
  // (about 115 MB).
  if (!Long.empty()) {
    const std::string Name = "PDF first page of " + std::to_string(LongPages) + " at 72 dpi";
    Pages(Name, Long, 1, 72, 0, 0);
    InProcess(Name + " ours in process, open (information)", Long, 0, -1, -1, false, 595);
  }
  const int PhotoPages = gTiny ? 6 : 200, PhotoPage = gTiny ? 3 : 100, PhotoSide = gTiny ? 70 : 700;
  const std::string Photos = std::string(Dir) + "/photos.pdf";
  if (RunQuiet({"/usr/bin/python3", "-c",
                "import random,sys\n"
                "from PIL import Image\n"
                "random.seed(9)\n"
                "n,s=int(sys.argv[2]),int(sys.argv[3])\n"
                "img=lambda i: Image.frombytes('RGB',(s,s),random.randbytes(s*s*3))\n"
                "first=img(0)\n"
                "first.save(sys.argv[1],save_all=True,append_images=(img(i) for i in range(1,n)),quality=95)\n",
                Photos, std::to_string(PhotoPages), std::to_string(PhotoSide)})) {
    struct stat St{};
    stat(Photos.c_str(), &St);
    const std::string Name = "PDF page " + std::to_string(PhotoPage) + " of " + std::to_string(PhotoPages) + " (" +
                             std::to_string(St.st_size >> 20) + " MB) at 72 dpi";
    Pages(Name, Photos, PhotoPage, 72, 0, 0);
    InProcess(Name + " ours in process, open (information)", Photos, PhotoPage - 1, -1, -1, false, PhotoSide);
    InProcess(Name + " ours in process, kept open (information)", Photos, PhotoPage - 1, -1, -1, true, PhotoSide);
    std::remove(Photos.c_str());
  } else {
    Failed("PDF page 100 of 200", "python3 with PIL could not make the fixture");
  }
  // Page 31 of 60 photos, each page one photo JPEG as a phone's or a
  // scanner's PDF holds it: the corpus camera photo over an A4 page at 300
  // dpi (2480 x 3508, quality 85) with a little noise, six such photos ten
  // times over (img2pdf copies each JPEG as it is). Drawn at 72 dpi from
  // the scans' PDF (the JPEG drawn at a quarter of its size) and from a PDF
  // of the same JPEGs at 72 dpi, as a camera's files give (drawn 1:1), both
  // sides on one pinned core.
  const int ScanPages = gTiny ? 6 : 60, ScanPage = gTiny ? 3 : 31;
  const std::string Scans = std::string(Dir) + "/scans.pdf", Camera = std::string(Dir) + "/camera.pdf";
  const std::string Of = "PDF page " + std::to_string(ScanPage) + " of " + std::to_string(ScanPages) + " photo ";
  const std::string ScanName = Of + "scans at 72 dpi", CameraName = Of + "pages 1:1 at 72 dpi";
  // The same at the sizes a user looks at a page: a 4:3 photo of 12
  // megapixels at 300 dpi (a 960 x 720 point page), drawn at 150 dpi
  // (2000 x 1500: its JPEG at exactly half its size) and fitted to a
  // 1600 x 1000 window (1333 x 1000), both sides on one pinned core with
  // their peak memory.
  const std::string PhotoOf = "PDF page " + std::to_string(ScanPage) + " of " + std::to_string(ScanPages) + " 4:3 photos ";
  const int PW = gTiny ? 400 : 4000, PH = gTiny ? 300 : 3000, WinW = gTiny ? 160 : 1600, WinH = gTiny ? 100 : 1000;
  const std::string At150 = PhotoOf + "at 150 dpi",
                    AtFit = PhotoOf + "fit " + std::to_string(WinW) + "x" + std::to_string(WinH);
  if (Selected(At150, {" pdftoppm", " iedump"}) || Selected(AtFit, {" pdftoppm", " iedump"})) {
    const std::string Stem = std::string(Dir) + "/photo", Photos43 = std::string(Dir) + "/photos43.pdf";
    std::vector<std::string> Args{"img2pdf"};
    for (int i = 0; i < ScanPages; ++i) Args.push_back(Stem + std::to_string(i % 6) + ".jpg");
    Args.insert(Args.end(), {"-o", Photos43});
    if (!RunQuiet({"/usr/bin/python3", "-c",
                   "import random,sys\n"
                   "from PIL import Image\n"
                   "random.seed(43)\n"
                   "src=Image.open(sys.argv[1]).convert('RGB')\n"
                   "w,h=int(sys.argv[3]),int(sys.argv[4])\n"
                   "for i in range(6):\n"
                   "  im=src.transpose(Image.Transpose.FLIP_LEFT_RIGHT) if i%2 else src\n"
                   "  im=im.resize((w,h),Image.Resampling.BICUBIC)\n"
                   "  im=Image.blend(im,Image.frombytes('RGB',(w,h),random.randbytes(w*h*3)),0.04+0.02*i)\n"
                   "  im.save(sys.argv[2]+str(i)+'.jpg',quality=85,dpi=(300,300))\n",
                   CameraPhoto(), Stem, std::to_string(PW), std::to_string(PH)}) ||
        !RunQuiet(Args)) {
      Failed(At150, "python3 with PIL and img2pdf could not make the fixture from " + CameraPhoto());
    } else {
      const std::vector<std::string> Pin = OneCorePin();
      // 960 x 720 points: 2000 x 1500 at 150 dpi; fitted into 1600 x 1000
      // it is 1333 x 1000.
      // Compared in cells of 16 x 16: pdftoppm samples a photo drawn smaller
      // more coarsely than a decode at the size drawn, which shows in its
      // noise.
      const int FitW = PW * WinH / PH;
      Pages(At150, Photos43, ScanPage, 150, PW / 2, PH / 2, Pin, 0, 0, 16);
      Pages(AtFit, Photos43, ScanPage, 0, WinW, WinH, Pin, FitW, WinH, 16);
    }
    for (int i = 0; i < 6; ++i) std::remove((Stem + std::to_string(i) + ".jpg").c_str());
    std::remove(Photos43.c_str());
  }
  if (Selected(ScanName, {" pdftoppm", " iedump"}) || Selected(CameraName, {" pdftoppm", " iedump"})) {
    const std::string Stem = std::string(Dir) + "/scan";
    std::vector<std::string> Args{"img2pdf"}, Args72{"img2pdf", "-s", "72dpi"};
    for (int i = 0; i < ScanPages; ++i) {
      Args.push_back(Stem + std::to_string(i % 6) + ".jpg");
      Args72.push_back(Args.back());
    }
    Args.insert(Args.end(), {"-o", Scans});
    Args72.insert(Args72.end(), {"-o", Camera});
    if (!RunQuiet({"/usr/bin/python3", "-c",
                   "import random,sys\n"
                   "from PIL import Image\n"
                   "random.seed(31)\n"
                   "src=Image.open(sys.argv[1]).convert('RGB').transpose(Image.Transpose.ROTATE_90)\n"
                   "w,h=int(sys.argv[3]),int(sys.argv[4])\n"
                   "for i in range(6):\n"
                   "  im=src.transpose(Image.Transpose.FLIP_LEFT_RIGHT) if i%2 else src\n"
                   "  im=im.resize((w,h),Image.Resampling.BICUBIC)\n"
                   "  im=Image.blend(im,Image.frombytes('RGB',(w,h),random.randbytes(w*h*3)),0.04+0.02*i)\n"
                   "  im.save(sys.argv[2]+str(i)+'.jpg',quality=85,dpi=(300,300))\n",
                   CameraPhoto(), Stem, gTiny ? "248" : "2480", gTiny ? "351" : "3508"}) ||
        !RunQuiet(Args) || !RunQuiet(Args72)) {
      Failed(ScanName, "python3 with PIL and img2pdf could not make the fixture from " + CameraPhoto());
    } else {
      const std::vector<std::string> Pin = OneCorePin();
      Pages(ScanName, Scans, ScanPage, 72, 0, 0, Pin);
      Pages(CameraName, Camera, ScanPage, 72, 0, 0, Pin);
    }
    for (int i = 0; i < 6; ++i) std::remove((Stem + std::to_string(i) + ".jpg").c_str());
    std::remove(Scans.c_str());
    std::remove(Camera.c_str());
  }
  for (const std::string& F : Docs) std::remove(F.c_str());
  unlink(Pam.c_str());
  RunQuiet({"rm", "-rf", Dir});
}

// ---- module resources ----
#include "front/ieresource.h"

namespace {

// A file's bytes ("" when it cannot be read).
std::string ResourceFileText(const std::string& Path) {
  std::string Text;
  if (std::FILE* F = std::fopen(Path.c_str(), "rb")) {
    char Buf[65536];
    for (size_t Got; (Got = std::fread(Buf, 1, sizeof Buf, F)) > 0;) Text.append(Buf, Got);
    std::fclose(F);
  }
  return Text;
}

}  // namespace

// Every RCDATA resource of a module of 4000 resources of 1 KB, built by the
// MinGW resource compiler and linker, written one after the other to a
// file: wrestool -x --raw against the extractor (the module read, its tree
// walked, each resource found by its type and name texts, as the resource
// hook does). The two files must be the same.
void ResourceCases() {
  const int Count = Tiny(4000, 200);
  const std::string Name = "module resources " + std::to_string(Count) + " x 1 KB";
  if (!Selected(Name, {" wrestool", " ours"})) return;
  char Tmpl[] = "/tmp/iebench-rsrc-XXXXXX";
  if (!mkdtemp(Tmpl)) return Failed(Name, "no temporary folder");
  const std::string Dir = Tmpl, Script = Dir + "/r.rc", Object = Dir + "/r.o", Module = Dir + "/r.dll";
  {
    std::string Rc = "LANGUAGE 9, 1\n";
    for (int i = 1; i <= Count; ++i) {
      Rc += std::to_string(i) + " RCDATA { \"";
      for (int k = 0; k < 1024; ++k) Rc += char('a' + (i + k) % 26);
      Rc += "\" }\n";
    }
    std::FILE* F = std::fopen(Script.c_str(), "wb");
    const bool Written = F != nullptr && std::fwrite(Rc.data(), 1, Rc.size(), F) == Rc.size();
    if (F != nullptr) std::fclose(F);
    if (!Written) return Failed(Name, "cannot write the resource script");
  }
  if (!RunQuiet({"x86_64-w64-mingw32-windres", "--preprocessor=cpp", "-i", Script, "-o", Object}) ||
      !RunQuiet({"x86_64-w64-mingw32-ld", "--dll", "-e", "0", "-o", Module, Object})) {
    RunQuiet({"rm", "-rf", Dir});
    return Failed(Name, "the MinGW resource compiler and linker are missing (binutils-mingw-w64-x86-64)");
  }
  const std::string ToolOut = Dir + "/wrestool.bin", OursOut = Dir + "/ours.bin";
  TCaseExtra Extra;
  Extra.Units = Count;
  Extra.UnitName = "resource";
  Extra.Note = "wrestool is missing (icoutils)";
  auto Wrestool = [&] { return RunToFile({"wrestool", "-x", "--raw", "-t", "10", Module}, ToolOut); };
  auto Ours = [&] {
    TIEResourceExtractor X(Module);
    std::FILE* F = std::fopen(OursOut.c_str(), "wb");
    bool Ok = F != nullptr && X.IsValid();
    for (int i = 1; Ok && i <= Count; ++i) {
      int32_t Length = 0;
      const uint8_t* Data = X.GetBuffer("RCData", "INTRESOURCE:" + std::to_string(i), Length);
      Ok = Data != nullptr && std::fwrite(Data, 1, size_t(Length), F) == size_t(Length);
    }
    if (F != nullptr) Ok = std::fclose(F) == 0 && Ok;
    return Ok;
  };
  // Both must extract the same bytes first.
  if (!Wrestool()) {
    Case(Name + " wrestool", [] { return false; }, Extra);
  } else if (!Ours() || ResourceFileText(ToolOut) != ResourceFileText(OursOut)) {
    Failed(Name + " output", "ours differs from wrestool's");
  } else {
    Extra.RefMs = Case(Name + " wrestool", Wrestool, Extra);
    Extra.RefName = "wrestool";
    Extra.Check = "ok";
    Case(Name + " ours", Ours, Extra);
  }
  RunQuiet({"rm", "-rf", Dir});
}

// ---- image flow ----
// "flow frame": one frame of each flow at 1920x1080 with 25 images of
// 1500x1000 (what the flow loads of a 24-MP photo) at its default settings,
// mid-way between two images, on a clock that moves 40 ms a frame; the
// pictures are prepared in an untimed way there and back, as the first
// moves of a run prepare them. Target: 10 ms a frame. "flow load": the image list filling
// itself from a folder of 25 24-MP JPEGs (TurboJPEG quality 90) at the size
// the horizontal flow draws them in a 1920x1080 view, which decodes them at
// 1/4, against djpeg -scale 1/4 over the same files; our first picture must
// be djpeg's. The list decodes on its worker threads, djpeg one file after
// the other. The load case is heavy: only with --only "flow load".
void FlowCases() {
  const bool Frame = Selected("flow frame 1920x1080 25 images", {" horizontal", " circular"});
  const std::string LoadName = "flow load 25 24MP JPEGs";
  const bool Load = !gOnly.empty() && Selected(LoadName, {" djpeg", " ours"});
  if (!Frame && !Load) return;
  if (QCoreApplication::instance() == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int Argc = 1;
    static char Arg0[] = "iebench";
    static char* Argv[] = {Arg0, nullptr};
    static QApplication App(Argc, Argv);
  }
  if (Frame) {
    TIEBitmap Picture;
    MakePhoto(Picture, 1500, 1000);
    for (bool Horizontal : {true, false}) {
      std::unique_ptr<TIEAnimation> A;
      if (Horizontal)
        A = std::make_unique<TIEHorizontalFlow>();
      else
        A = std::make_unique<TIECircularFlow>();
      int64_t Now = 0;
      A->SetClock([&] { return Now; });
      A->SetupEvents([&](int i, std::string& Text) {
        Text = "photo" + std::to_string(i) + ".jpg";
        return &Picture;
      }, {}, {});
      A->SetImageCount(25);
      A->SetViewSize(1920, 1080);
      A->SetCurrentImage(12);
      TIEBitmap Target(1920, 1080, ie32RGB);
      auto Frame = [&] {
        Now += 40;
        if (A->Position() == A->CurrentImage()) A->SetCurrentImage(A->CurrentImage() == 12 ? 0 : 12);
        Target.Fill(0);
        A->Display(Target);
        return true;
      };
      // Untimed: one way there and back, which turns every image into the
      // shapes it takes on both sides.
      for (int k = 0; k < 60; k++) Frame();
      TCaseExtra E;
      E.Repeat = 50;
      Case(std::string("flow frame 1920x1080 25 images ") + (Horizontal ? "horizontal" : "circular"), Frame, E);
    }
  }
  if (!Load) return;
  constexpr int Count = 25, W = 6000, H = 4000;
  char Tmpl[] = "/tmp/iebench-flow-XXXXXX";
  if (!mkdtemp(Tmpl)) return Failed(LoadName, "no temporary folder");
  const std::string Dir = Tmpl;
  std::vector<std::string> Names;
  if (const std::string Why = WritePhotoJpegs(W, H, Count, Dir + "/photo", Names); !Why.empty())
    return Failed(LoadName, Why);
  const QSizeF Box = TIEHorizontalFlow().LargestImage(1920, 1080);
  TIEImageList List;
  List.SetLoadSize(int(std::ceil(Box.width())), int(std::ceil(Box.height())));
  // The same pixels as djpeg's, outside the timing.
  const std::string Ppm = Dir + "/ref.ppm";
  TIEBitmap Ref;
  TDerorIrIO RefIO(&Ref);
  List.FillFromDirectory(Dir, Count);
  List.WaitForLoads();
  if (!RunToFile({"djpeg", "-scale", "1/4", "-outfile", Ppm, Names[0]}, "/dev/null") || !RefIO.LoadFromFile(Ppm))
    return Failed(LoadName, "djpeg is not installed (libjpeg-turbo-progs)");
  std::remove(Ppm.c_str());
  const TIEBitmap& Ours = *List.GetImage(0);
  if (Ours.Width() != Ref.Width() || Ours.Height() != Ref.Height() || Ours.PixelFormat() != Ref.PixelFormat())
    return Failed(LoadName, "ours is " + SizeText(Ours.Width(), Ours.Height()) + ", djpeg's " +
                                SizeText(Ref.Width(), Ref.Height()));
  int Worst = 0;
  for (int y = 0; y < Ref.Height(); y++)
    for (int x = 0; x < Ref.Width() * 3; x++)
      Worst = std::max(Worst, std::abs(int(Ours.GetScanLine(y)[x]) - int(Ref.GetScanLine(y)[x])));
  std::printf("%-40s ours %s as djpeg's, largest sample difference %d\n", (LoadName + " check").c_str(),
              SizeText(Ours.Width(), Ours.Height()).c_str(), Worst);
  const int Width = Ours.Width();  // the list's pictures go with its next fill
  TCaseExtra Extra;
  Extra.Units = Count;
  Extra.UnitName = "image";
  Extra.Repeat = 3;
  Extra.RefMs = Case(LoadName + " djpeg", [&] {
    for (const std::string& N : Names)
      if (!RunQuiet({"djpeg", "-scale", "1/4", "-outfile", "/dev/null", N})) return false;
    return true;
  }, Extra);
  Extra.RefName = "djpeg";
  Extra.Check = "ok";  // the first picture against djpeg's, above
  Case(LoadName + " ours", [&] {
    List.FillFromDirectory(Dir, Count);
    List.WaitForLoads();
    return List.ImageCount() == Count && List.GetImage(Count - 1)->Width() == Width;
  }, Extra);
  RunQuiet({"rm", "-rf", Dir});
}

// ---- the geo map's tiles ----
#include <QPainter>
#include <filesystem>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include "views/ieslippymap.h"

namespace {

// A loopback port nobody listens on right now.
int GeoFreePort() {
  const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t L = sizeof A;
  int Port = 0;
  if (Fd >= 0 && ::bind(Fd, (sockaddr*)&A, sizeof A) == 0 && ::getsockname(Fd, (sockaddr*)&A, &L) == 0)
    Port = ntohs(A.sin_port);
  if (Fd >= 0) ::close(Fd);
  return Port;
}

bool GeoPortOpen(int Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons((uint16_t)Port);
  const bool Ok = Fd >= 0 && ::connect(Fd, (sockaddr*)&A, sizeof A) == 0;
  if (Fd >= 0) ::close(Fd);
  return Ok;
}

bool GeoWaitIdle(TIESlippyMap& Map) {
  const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Map.Outstanding() > 0 && std::chrono::steady_clock::now() < Until)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  return Map.Outstanding() == 0;
}

}  // namespace

// One view's 40 tiles (zoom 5, an 8 x 5 block of map-like PNG tiles made
// with PIL) from python's threading http.server on loopback: the map with
// an empty cache against curl -Z --parallel-max 2 writing the same 40
// files; the cached files must equal curl's. Then a 1920 x 1080 redraw of
// the cached map with 50 pins onto a screen-format picture (what the map
// view paints), against the 16 ms of one frame at 60 Hz. Only with --only.
void GeoMapCases() {
  const std::string Name = "geo map 40 tiles";
  if (gOnly.empty() || !Selected("geo map", {" 40 tiles curl", " 40 tiles ours", " redraw"})) return;
  char Tmpl[] = "/tmp/iebench-geo-XXXXXX";
  if (!mkdtemp(Tmpl)) return Failed(Name, "no temporary folder");
  const std::string Dir = Tmpl, Www = Dir + "/www", Cache = Dir + "/cache", Peer = Dir + "/curl";
  if (!RunQuiet({"/usr/bin/python3", "-c",
                 "import os,sys\n"
                 "from PIL import Image\n"
                 "for x in range(8):\n"
                 "  for y in range(5):\n"
                 "    d=os.path.join(sys.argv[1],'5',str(x)); os.makedirs(d,exist_ok=True)\n"
                 "    m=Image.effect_mandelbrot((256,256),(-2+x*0.3,-1.2+y*0.4,-1.7+x*0.3,-0.8+y*0.4),60)\n"
                 "    m.convert('RGB').quantize(48).save(os.path.join(d,'%d.png'%y),optimize=True)\n",
                 Www}))
    return Failed(Name, "python3 with PIL could not make the tiles");
  const int Port = GeoFreePort();
  const pid_t Server = ::fork();
  if (Server == 0) {
    const int Null = ::open("/dev/null", O_WRONLY);
    ::dup2(Null, 1);
    ::dup2(Null, 2);
    ::execl("/usr/bin/python3", "/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
            Www.c_str(), std::to_string(Port).c_str(), (char*)nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 100 && !GeoPortOpen(Port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string Base = "http://127.0.0.1:" + std::to_string(Port) + "/";
  std::vector<std::string> Curl{"curl", "-s", "-S", "-f", "-Z", "--parallel-max", "2"};
  for (int x = 0; x < 8; ++x)
    for (int y = 0; y < 5; ++y) {
      const std::string Rel = "5/" + std::to_string(x) + "/" + std::to_string(y) + ".png";
      Curl.insert(Curl.end(), {"--create-dirs", "-o", Peer + "/" + Rel, Base + Rel});
    }
  int Argc = 1;
  char Arg0[] = "iebench";
  char* Argv[] = {Arg0, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::unique_ptr<QApplication> App;
  if (!QCoreApplication::instance()) App = std::make_unique<QApplication>(Argc, Argv);
  // The view's top left corner on the corner of tile 5/0/0.
  const double Lon = -135, Lat = std::atan(std::sinh(M_PI - 2 * M_PI * 640.5 / 8192)) * 180 / M_PI;
  const auto Place = [&](TIESlippyMap& Map, int W, int H) {
    Map.SetZoom(5);
    Map.SetLongitude(Lon);
    Map.SetLatitude(Lat);
    Map.PointPosition = QPoint(W / 2, H / 2);
  };
  // Both sides start from an empty folder; ours removes its cache in this
  // process (a tool started for it would make it a process side).
  auto CurlRun = [&] {
    RunQuiet({"rm", "-rf", Peer});
    return RunQuiet(Curl);
  };
  auto OursRun = [&] {
    std::error_code Ec;
    std::filesystem::remove_all(Cache, Ec);
    TIESlippyMap Map(Base + "{z}/{x}/{y}.png", Cache);
    Place(Map, 2048, 1280);
    TIEBitmap B;
    Map.Render(B, 2048, 1280);
    return GeoWaitIdle(Map) && Map.RequestsSent() == 40;
  };
  // The check before the timing: every cached tile is the file curl got.
  int Same = 0;
  if (CurlRun() && OursRun())
    for (int x = 0; x < 8; ++x)
      for (int y = 0; y < 5; ++y) {
        const std::string Rel = "/5/" + std::to_string(x) + "/" + std::to_string(y) + ".png";
        const std::string Ours = Cache + "/127.0.0.1" + Rel;
        TMemoryStream A, B;
        if (FileSizeOf(Ours) <= 0 || FileSizeOf(Peer + Rel) != FileSizeOf(Ours)) continue;
        A.LoadFromFile(Ours);
        B.LoadFromFile(Peer + Rel);
        Same += std::memcmp(A.Memory(), B.Memory(), size_t(A.Size())) == 0;
      }
  TCaseExtra Extra;
  Extra.RefName = "curl";
  if (Same != 40) {
    Failed(Name + " files", std::to_string(40 - Same) + " of the cached tiles differ from curl's");
  } else {
    Extra.Check = "ok";
    TCaseExtra Ref;
    Extra.RefMs = Case(Name + " curl -Z", CurlRun, Ref);
    Case(Name + " ours", OursRun, Extra);
  }
  {
    TIESlippyMap Map(Base + "{z}/{x}/{y}.png", Cache);
    Place(Map, 1920, 1080);
    TIEBitmap B;
    Map.Render(B, 1920, 1080);
    if (!GeoWaitIdle(Map) || Map.RequestsSent() != 0) Failed("geo map redraw", "the cache did not serve the view");
    QImage Pin(64, 64, QImage::Format_ARGB32_Premultiplied);
    Pin.fill(Qt::transparent);
    {
      QPainter P(&Pin);
      P.setRenderHint(QPainter::Antialiasing);
      P.setBrush(QColor(220, 30, 30));
      P.drawEllipse(QPointF(31.5, 18), 14, 14);
      P.fillRect(30, 30, 3, 34, QColor(70, 70, 70));
    }
    std::vector<QPoint> Pins;
    for (int i = 0; i < 50; ++i) Pins.emplace_back(40 + (i * 397) % 1840, 70 + (i * 211) % 1000);
    QImage Screen(1920, 1080, QImage::Format_RGB32);
    Case("geo map redraw 1920x1080 50 pins (frame 16 ms)", [&] {
      Map.Render(B, 1920, 1080);
      QPainter P(&Screen);
      P.drawImage(0, 0, QImage(B.Bits(), 1920, 1080, B.RowLen(), QImage::Format_BGR888));
      IEDrawPins(P, Screen.rect(), Pin, QPoint(31, 63), Pins);
      return Map.Outstanding() == 0;
    });
  }
  ::kill(Server, SIGTERM);
  ::waitpid(Server, nullptr, 0);
  RunQuiet({"rm", "-rf", Dir});
}

// ---- video frames and AVI writing ----
// A 640 x 360 MPEG-2 file of 500 frames: every frame into a container
// against ffmpeg decoding them to BGR; 20 frames at random against one
// accurate-seek ffmpeg per frame; the 500 frames written as Motion JPEG
// against ffmpeg encoding the same raw frames at the same quantiser. Heavy:
// run only when asked for by name.

// The largest difference of a sample between two BGR frames (256: sizes differ).
int VideoMaxDiff(const TIEBitmap& B, const std::vector<uint8_t>& Bgr) {
  if ((size_t)B.Width() * B.Height() * 3 != Bgr.size()) return 256;
  int Max = 0;
  for (int y = 0; y < B.Height(); ++y)
    for (int x = 0; x < B.Width() * 3; ++x)
      Max = std::max(Max, std::abs(B.Scanline(y)[x] - Bgr[(size_t)y * B.Width() * 3 + x]));
  return Max;
}

void VideoCases() {
  constexpr int Frames = 500, W = 640, H = 360;
  const std::string Name = "mio media";
  if (gOnly.empty() || !Selected(Name, {" 500 frames", " 20 random frames", " write 500 MJPG"})) return;
  std::string Error;
  if (!IEMediaLoadLibraries("", Error)) return Failed(Name, "the video libraries cannot be loaded: " + Error);
  IEInstallVideoHooks("");
  char Tmpl[] = "/tmp/iebench-video-XXXXXX";
  if (!mkdtemp(Tmpl)) return Failed(Name, "no temporary folder");
  const std::string Dir = Tmpl, Mpg = Dir + "/clip.mpg", Raw = Dir + "/clip.bgr";
  if (!RunQuiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=" + std::to_string(W) + "x" + std::to_string(H) + ":rate=25", "-frames:v",
                 std::to_string(Frames), "-c:v", "mpeg2video", "-q:v", "3", Mpg}) ||
      !RunQuiet({"ffmpeg", "-v", "error", "-y", "-i", Mpg, "-f", "rawvideo", "-pix_fmt", "bgr24", Raw}))
    return Failed(Name, "ffmpeg cannot make the clip");
  const std::vector<uint8_t> Reference = FileBytes(Raw);
  const size_t FrameBytes = (size_t)W * H * 3;
  auto RefFrame = [&](int n) {
    return std::vector<uint8_t>(Reference.begin() + (ptrdiff_t)(n * FrameBytes),
                                Reference.begin() + (ptrdiff_t)((n + 1) * FrameBytes));
  };
  if (Reference.size() != FrameBytes * Frames) return Failed(Name, "ffmpeg decoded another number of frames");

  // Every frame.
  TCaseExtra All;
  All.Repeat = 3;
  All.Units = Frames;
  All.UnitName = "frame";
  All.RefName = "ffmpeg";
  All.RefMs = Case(Name + " 500 frames ffmpeg", [&] {
    return RunQuiet({"ffmpeg", "-v", "error", "-i", Mpg, "-f", "rawvideo", "-pix_fmt", "bgr24", "-y", "/dev/null"});
  }, All);
  std::unique_ptr<TDerorIrMIO> Loaded;
  // The verdict of each run's frames, read when the line is printed.
  TCaseExtra AllOurs = All;
  AllOurs.Check = "not compared";
  int Worst = 0;
  Case(Name + " 500 frames ours", [&] {
    Loaded = std::make_unique<TDerorIrMIO>();
    if (!Loaded->LoadFromMediaFile(Mpg) || Loaded->IEMBitmap()->Count() != Frames) return false;
    Worst = 0;
    for (int n : {0, 137, 250, Frames - 1}) {
      TIEBitmap B;
      Loaded->IEMBitmap()->CopyToIEBitmap(n, B);
      Worst = std::max(Worst, VideoMaxDiff(B, RefFrame(n)));
    }
    AllOurs.Check = Worst > 2 ? "frames differ from ffmpeg's by " + std::to_string(Worst) : "ok";
    return true;
  }, AllOurs);
  if (AllOurs.Check == "ok")
    std::printf("%-40s frames as ffmpeg decodes them within %d\n", (Name + " 500 frames check").c_str(), Worst);

  // Frames at random.
  std::vector<int> Picks;
  uint32_t Seed = 12345;
  for (int i = 0; i < 20; ++i) {
    Seed = Seed * 1664525u + 1013904223u;
    Picks.push_back((int)(Seed >> 8) % Frames);
  }
  TCaseExtra Random;
  Random.Repeat = 3;
  Random.Units = 20;
  Random.UnitName = "frame";
  Random.RefName = "ffmpeg -ss";
  Random.RefMs = Case(Name + " 20 random frames ffmpeg -ss", [&] {
    for (int n : Picks) {
      char T[32];
      std::snprintf(T, sizeof T, "%.3f", n / 25.0);
      if (!RunToFile({"ffmpeg", "-v", "error", "-ss", T, "-i", Mpg, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                      "bgr24", "-y", Dir + "/one.bgr"},
                     "/dev/null"))
        return false;
    }
    return true;
  }, Random);
  int RandomWorst = 0;
  TCaseExtra RandomOurs = Random;
  RandomOurs.Check = "not compared";
  Case(Name + " 20 random frames ours", [&] {
    TIEMediaReader R;
    if (!R.Open(Mpg)) return false;
    RandomWorst = 0;
    for (int n : Picks) {
      TIEBitmap B;
      if (!R.ReadFrame(n, B)) return false;
      RandomWorst = std::max(RandomWorst, VideoMaxDiff(B, RefFrame(n)));
    }
    RandomOurs.Check = RandomWorst > 2 ? "frames differ by " + std::to_string(RandomWorst) : "ok";
    return true;
  }, RandomOurs);

  // Writing.
  if (Loaded && Loaded->IEMBitmap()->Count() == Frames) {
    TCaseExtra Write;
    Write.Repeat = 3;
    Write.Units = Frames;
    Write.UnitName = "frame";
    Write.RefName = "ffmpeg";
    const std::string TheirAvi = Dir + "/ffmpeg.avi", OurAvi = Dir + "/ours.avi";
    auto TheirWrite = [&] {
      return RunQuiet({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s",
                       std::to_string(W) + "x" + std::to_string(H), "-r", "25", "-i", Raw, "-c:v", "mjpeg", "-q:v",
                       "2", TheirAvi});
    };
    for (int i = 0; i < Frames; ++i) Loaded->IEMBitmap()->SetImageDelayTime(i, 40);
    auto OurWrite = [&] {
      Loaded->SaveToFileAVI(OurAvi, "MJPG", false, "");
      return !Loaded->Aborting();
    };
    // Before the timing: both files decode to the same frame 250 within a
    // JPEG's rounding.
    TIEMediaReader Ours, Theirs;
    TIEBitmap A, B;
    if (TheirWrite() && OurWrite() && Ours.Open(OurAvi) && Theirs.Open(TheirAvi) && Ours.FrameCount() == Frames &&
        Theirs.FrameCount() == Frames && Ours.ReadFrame(250, A) && Theirs.ReadFrame(250, B)) {
      std::vector<uint8_t> Bb((size_t)W * H * 3);
      for (int y = 0; y < H; ++y) std::memcpy(Bb.data() + (size_t)y * W * 3, B.Scanline(y), (size_t)W * 3);
      const int Diff = VideoMaxDiff(A, Bb);
      std::printf("%-40s 500 frames each; frame 250 differs by at most %d\n", (Name + " write check").c_str(), Diff);
      Write.RefMs = Case(Name + " write 500 MJPG ffmpeg", TheirWrite, Write);
      // Both code the same pixels at a high quality: a few levels of a
      // JPEG's rounding at most.
      Write.Check = Diff <= 8 ? "ok" : "frame 250 differs by " + std::to_string(Diff);
      Case(Name + " write 500 MJPG ours", OurWrite, Write);
    } else {
      Failed(Name + " write 500 MJPG", "the two files do not read back alike");
    }
  }
  RunQuiet({"rm", "-rf", Dir});
}

// Playing a 1080p H.264 clip in real time through the video player: how
// many pictures come late and are skipped (run it on two cores with
// taskset -c 0,1 to see a small machine). Beside it ffmpeg decodes the same
// clip as fast as it can, which shows the headroom; both must count the
// same pictures (shown + skipped = decoded). Heavy: only with --only.
void PlayerCases() {
  const std::string Name = "player 1080p H.264 10 s";
  if (gOnly.empty() || !Selected(Name, {" ffmpeg decode", " ours play"})) return;
  char Tmpl[] = "/tmp/iebench-player-XXXXXX";
  if (!mkdtemp(Tmpl)) return Failed(Name, "no temporary folder");
  const std::string Clip = std::string(Tmpl) + "/clip.mp4";
  if (!RunChild([&](int) {
         return ExecQuiet({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f", "lavfi", "-i",
                           "sine=frequency=1000", "-t", "10", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                           "yuv420p", "-c:a", "aac", Clip});
       }).Ok)
    return Failed(Name, "ffmpeg cannot make the clip (libx264)");
  // ffmpeg's count of the pictures it decodes ("frame=  300").
  const TChildRun Ref = RunChild([&](int Fd) {
    ::dup2(Fd, 2);
    const std::string Args[] = {"ffmpeg", "-nostats", "-stats", "-i", Clip, "-an", "-f", "null", "-"};
    std::vector<char*> Argv;
    for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    ::execvp(Argv[0], Argv.data());
    return 127;
  });
  const size_t At = Ref.Output.rfind("frame=");
  const long Decoded = At == std::string::npos ? -1 : std::atol(Ref.Output.c_str() + At + 6);
  std::printf("%-40s %12.4f ms  (once)  %ld pictures\n", (Name + " ffmpeg decode").c_str(), Ref.Ms, Decoded);
  TFFPlayer Player;
  if (!Player.LoadAVLib("")) return Failed(Name + " ours play", Player.LastErrMsg);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  Player.InitSDL();
  bool End = false;
  Player.OnState = [&](TPlayState S) { End = End || S == psEnd; };
  const auto T0 = std::chrono::steady_clock::now();
  if (!Player.TryOpen(Clip, false)) return Failed(Name + " ours play", Player.LastErrMsg);
  long Shown = 0;
  int64_t Last = -1;
  while (!End && std::chrono::steady_clock::now() - T0 < std::chrono::seconds(30)) {
    Player.DispatchEvents();
    if (auto F = Player.Frame(); F && F->PTS != Last) {
      Last = F->PTS;
      ++Shown;
    }
    // A picture shown for less than a poll is not counted: poll often.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const double Ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - T0).count();
  const long Dropped = (long)Player.DroppedFrames();
  Player.Stop();
  std::printf("%-40s %12.4f ms  (once)  %ld shown, %ld skipped late (%.1f %%)\n", (Name + " ours play").c_str(), Ms,
              Shown, Dropped, Shown + Dropped > 0 ? 100.0 * Dropped / double(Shown + Dropped) : 0.0);
  if (!End) Failed(Name + " ours play", "the clip did not reach its end in 30 s");
  else if (Shown + Dropped != Decoded)
    Failed(Name + " ours play", "shown + skipped = " + std::to_string(Shown + Dropped) + ", ffmpeg decoded " +
                                    std::to_string(Decoded));
  RunQuiet({"rm", "-rf", Tmpl});
}

#include "fResizeRun.h"

// The resize dialog's run (ResizeFiles: load, Lanczos to 50 %, save at
// JPEG quality 90 into another folder) over 100 12-megapixel photos
// (TurboJPEG quality 90) against ImageMagick's convert doing the same per
// file (-filter Lanczos -resize 50% -quality 90), and vipsthumbnail (one
// call, shrink on load, quality 90) for scale. The outputs must agree: the
// same size, and ours within a level on average of convert's. Heavy (over
// a gigabyte written and read): only when asked for by name.
void ResizeDialogCases() {
  constexpr int Count = 100, W = 4000, H = 3000;
  const std::string Name = "resize " + std::to_string(Count) + " x 12MP at 50%";
  if (gOnly.empty() || !Selected(Name, {" convert", " vipsthumbnail", " ours"})) return;
  char Tmpl[] = "/tmp/iebench-resize-XXXXXX";
  if (!mkdtemp(Tmpl)) return Failed(Name, "no temporary folder");
  const std::string Dir = Tmpl, Photos = Dir + "/photos", Theirs = Dir + "/convert", Vips = Dir + "/vips",
                    Ours = Dir + "/ours";
  for (const std::string& D : {Photos, Theirs, Vips, Ours}) ::mkdir(D.c_str(), 0700);
  std::vector<std::string> Files;
  if (const std::string Why = WritePhotoJpegs(W, H, Count, Photos + "/p", Files); !Why.empty())
    return Failed(Name, Why);
  TCaseExtra Extra;
  Extra.Units = Count;
  Extra.UnitName = "image";
  Extra.Repeat = 1;
  Extra.Threads = MagickThreads();  // vipsthumbnail's too: one a core
  Extra.Note = "convert is not installed (imagemagick)";
  Extra.RefMs = Case(Name + " convert", [&] {
    for (const std::string& F : Files)
      if (!RunQuiet({"/usr/bin/convert", F, "-filter", "Lanczos", "-resize", "50%", "-quality", "90",
                     Theirs + "/" + ExtractFileName(F)}))
        return false;
    return true;
  }, Extra);
  TCaseExtra VipsExtra = Extra;
  VipsExtra.RefMs = -1;
  VipsExtra.Note = "vipsthumbnail is not installed (libvips-tools)";
  std::vector<std::string> VipsArgs{"vipsthumbnail", "--size", std::to_string(W / 2) + "x" + std::to_string(H / 2),
                                    "-o", Vips + "/%s.jpg[Q=90]"};
  VipsArgs.insert(VipsArgs.end(), Files.begin(), Files.end());
  const double VipsMs = Case(Name + " vipsthumbnail", [&] { return RunQuiet(VipsArgs); }, VipsExtra);
  Extra.RefName = "convert";
  Extra.Note.clear();
  TResizeChoice Choice;
  Choice.Percent = 50;
  Choice.Folder = Ours;
  int& Quality = IEParamsGlobalSettings().IOParamDefaults.JPEG_Quality;
  const int QualityBefore = Quality;
  Quality = 90;  // what the loads leave in the parameters
  TIEBitmap Bitmap;
  TDerorIrIO IO(&Bitmap);
  TDerorIrProc Proc(&Bitmap);
  Proc.AutoUndo = false;
  std::string Why;
  // The first photo's two results, decoded by the same reader, after the
  // timed run (the verdict of the case's line).
  std::string Agree;
  Extra.Verdict = [&]() -> std::string {
    if (!Why.empty()) return Why;
    TIEBitmap A, B;
    TDerorIrIO IA(&A), IB(&B);
    const std::string First = ExtractFileName(Files.front());
    if (!IA.LoadFromFile(Ours + "/" + First, true) || !IB.LoadFromFile(Theirs + "/" + First, true))
      return "a result cannot be read";
    if (A.Width() != B.Width() || A.Height() != B.Height() || A.PixelFormat() != ie24RGB ||
        B.PixelFormat() != ie24RGB)
      return "the sizes or formats differ";
    double Sum = 0;
    int Worst = 0;
    for (int y = 0; y < A.Height(); ++y)
      for (int x = 0; x < A.Width() * 3; ++x) {
        const int D = std::abs(A.GetScanLine(y)[x] - B.GetScanLine(y)[x]);
        Sum += D;
        Worst = std::max(Worst, D);
      }
    const double Mean = Sum / (double(A.Width()) * A.Height() * 3);
    if (Mean > 1.0) return "mean difference " + std::to_string(Mean) + " levels from convert's";
    char Text[160];
    std::snprintf(Text, sizeof Text, "%d x %d, mean difference %.3f levels from convert's, largest %d", A.Width(),
                  A.Height(), Mean, Worst);
    Agree = Text;
    return "ok";
  };
  Case(Name + " ours", [&] {
    const TResizeFailure F = ResizeFiles(IO, Proc, Files, Choice);
    Why = F.Reason;
    return !F.Failed();
  }, Extra);
  Quality = QualityBefore;
  // vipsthumbnail (a process) and ours (this process) differ in kind: no
  // ratio between them either; its time is for information.
  (void)VipsMs;
  if (!Agree.empty()) std::printf("%-40s %s\n", (Name + " agree").c_str(), Agree.c_str());
  RunQuiet({"rm", "-rf", Dir});
}

// Image addresses and GPS tagging, heavy, run only when named with --only:
// a 200 MB file downloaded from a loopback HTTP server into memory, as an
// image load does, by libcurl's easy interface used directly and by ours,
// in turns in this process; and a position written into 100 EXIF photos
// through the GPS dialog's save, against exiftool on the folder. Each
// pair's outputs are compared.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "app/fGPSWrite.h"
#include "front/ieinject.h"
#include "platform/net/netcommon.h"
#include "platform/net/urldownload.h"

namespace {

bool SendAll(int Fd, const void* Data, size_t Size) {
  const char* P = static_cast<const char*>(Data);
  while (Size > 0) {
    const ssize_t N = ::send(Fd, P, std::min<size_t>(Size, size_t(8) << 20), MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    P += N;
    Size -= size_t(N);
  }
  return true;
}

// The download case's server, a child process of the bench: every request
// on its loopback port gets Body from memory (HTTP/1.1, the length
// announced, the connection closed after it), one connection after
// another, written in large pieces so that it keeps ahead of either side
// (python's http.server, reading a file in 64 KB pieces, was the slower
// end). A child's CPU time is counted once it is waited for, after the
// case: neither side's figures hold it. Returns the port (0: none).
int ServeFromMemory(const std::vector<uint8_t>& Body, pid_t& Child) {
  Child = -1;
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t L = sizeof A;
  if (Fd < 0 || ::bind(Fd, (sockaddr*)&A, sizeof A) != 0 || ::listen(Fd, 8) != 0 ||
      ::getsockname(Fd, (sockaddr*)&A, &L) != 0) {
    if (Fd >= 0) ::close(Fd);
    return 0;
  }
  char Head[200];
  const int HeadSize = std::snprintf(Head, sizeof Head,
                                     "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                     "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                                     Body.size());
  Child = fork();
  if (Child == 0) {
    // System calls only from here on: the bench may have had threads.
    for (;;) {
      const int C = ::accept(Fd, nullptr, nullptr);
      if (C < 0) continue;
      char Request[8192];
      size_t Got = 0;
      bool Whole = false;
      while (!Whole && Got < sizeof Request) {
        const ssize_t N = ::recv(C, Request + Got, sizeof Request - Got, 0);
        if (N <= 0) break;
        Got += size_t(N);
        Whole = memmem(Request, Got, "\r\n\r\n", 4) != nullptr;
      }
      if (Whole && SendAll(C, Head, size_t(HeadSize))) SendAll(C, Body.data(), Body.size());
      ::close(C);
    }
  }
  ::close(Fd);
  return Child > 0 ? ntohs(A.sin_port) : 0;
}

// The reference's sink: the body appended to a memory stream as ours
// appends it, with the room ours takes for an announced length: 16 MB ahead
// of the first piece, all of it once the data outgrow that, advised for
// huge pages.
struct TCurlSink {
  CURL* Curl = nullptr;
  TMemoryStream* Out = nullptr;
  int64_t Expected = -1;  // the announced length (0: none), -1 before the first piece
};

size_t CurlSinkPut(char* Data, size_t Size, size_t Count, void* User) {
  auto& S = *static_cast<TCurlSink*>(User);
  const int64_t N = int64_t(Size * Count);
  if (S.Expected < 0) {
    curl_off_t Length = -1;
    S.Expected = curl_easy_getinfo(S.Curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &Length) == CURLE_OK && Length > 0
                     ? int64_t(Length)
                     : 0;
    if (S.Expected > 0) S.Out->Reserve(std::min<int64_t>(S.Expected, int64_t(16) << 20));
  }
  if (S.Expected > 0 && S.Out->Size() + N > int64_t(S.Out->Bytes().capacity())) S.Out->Reserve(S.Expected);
  return S.Out->Write(Data, N) == N ? size_t(N) : 0;
}

// Url into Out by libcurl's easy interface, a handle per transfer as ours
// takes, with the receive buffer ours asks for; a status other than 200
// fails.
bool CurlEasyGet(const std::string& Url, TMemoryStream& Out) {
  NetGlobalInit();
  CURL* C = curl_easy_init();
  if (C == nullptr) return false;
  TCurlSink Sink{C, &Out};
  curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(C, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, CurlSinkPut);
  curl_easy_setopt(C, CURLOPT_WRITEDATA, &Sink);
  const CURLcode Code = curl_easy_perform(C);
  long Status = 0;
  curl_easy_getinfo(C, CURLINFO_RESPONSE_CODE, &Status);
  curl_easy_cleanup(C);
  return Code == CURLE_OK && Status == 200;
}

}  // namespace

void UrlAndGpsSaveCases(int W, int H) {
  const std::string Get = "url download 200 MB", Gps = "gps save 100 jpegs";
  if (gOnly.empty() || (!Selected(Get, {" libcurl", " ours"}) && !Selected(Gps, {" exiftool", " ours"}))) return;
  char Dir[] = "/dev/shm/iebench-url-XXXXXX";
  if (mkdtemp(Dir) == nullptr) return Failed(Get, "no folder on /dev/shm");
  const std::string D = Dir;
  if (Selected(Get, {" libcurl", " ours"})) {
    std::vector<uint8_t> Data(size_t(200) << 20);
    uint32_t State = 12345;
    for (size_t i = 0; i + 4 <= Data.size(); i += 4) {
      const uint32_t V = NextRandom(State);
      std::memcpy(&Data[i], &V, 4);
    }
    pid_t Server = -1;
    const int Port = ServeFromMemory(Data, Server);
    const std::string Url = "http://127.0.0.1:" + std::to_string(Port) + "/big.bin";
    TMemoryStream Theirs, Ours;
    TCaseExtra Ref, Mine;
    Ref.Repeat = 5;
    Mine.RefName = "libcurl";
    // After the runs: both downloads are the served bytes.
    Mine.Verdict = [&]() -> std::string {
      auto Same = [&](TMemoryStream& M) {
        return M.Size() == (int64_t)Data.size() && std::memcmp(M.Memory(), Data.data(), Data.size()) == 0;
      };
      if (!Same(Theirs)) return "libcurl's download differs from the served file";
      if (!Same(Ours)) return "our download differs from the served file";
      return "ok";
    };
    CasePair(Get + " libcurl", [&] {
      Theirs.Clear();
      return Port > 0 && CurlEasyGet(Url, Theirs);
    }, Ref, Get + " ours", [&] {
      Ours.Clear();
      return Port > 0 && DownloadUrlToStream(Url, Ours).Ok;
    }, Mine);
    if (Server > 0) kill(Server, SIGKILL), waitpid(Server, nullptr, 0);
  }
  if (Selected(Gps, {" exiftool", " ours"})) {
    TIEBitmap Photo;
    MakePhoto(Photo, W, H);
    std::vector<uint8_t> Jpeg;
    std::string Error;
    const std::string Master = D + "/master.jpg";
    const bool Made = iebenchref::EncodeJpegTurbo(ToRGBBytes(Photo).data(), W, H, 90, Jpeg, Error) &&
                      WriteTemp(Master, Jpeg) &&
                      RunQuiet({"exiftool", "-q", "-overwrite_original", "-Make=Maker", "-Model=Model 1",
                                "-DateTimeOriginal=2026:01:02 03:04:05", "-ExposureTime=1/125", "-FNumber=2.8", Master});
    RunQuiet({"mkdir", D + "/theirs", D + "/ours"});
    std::vector<std::string> Ours;
    for (int i = 0; Made && i < 100; ++i) {
      const std::string N = "/p" + std::to_string(i) + ".jpg";
      RunQuiet({"cp", Master, D + "/theirs" + N});
      RunQuiet({"cp", Master, D + "/ours" + N});
      Ours.push_back(D + "/ours" + N);
    }
    TCaseExtra Extra;
    Extra.Repeat = 3;
    Extra.Units = 100;
    Extra.UnitName = "file";
    Extra.RefName = "exiftool";
    Extra.RefMs = Case(Gps + " exiftool", [&] {
      return Made && RunQuiet({"exiftool", "-q", "-overwrite_original", "-GPSLatitude=48.8584", "-GPSLatitudeRef=N",
                               "-GPSLongitude=2.2945", "-GPSLongitudeRef=E", D + "/theirs"});
    }, Extra);
    // After the runs: every file of both sides holds the position.
    TCaseExtra Mine = Extra;
    Mine.Verdict = [&]() -> std::string {
      for (int i = 0; i < 100; ++i) {
        const std::string N = "/p" + std::to_string(i) + ".jpg";
        double La1 = 0, Lo1 = 0, La2 = 0, Lo2 = 0;
        std::string T1, T2;
        if (!ReadGpsFromFile(D + "/theirs" + N, La1, Lo1, T1, T2)) return "exiftool's" + N + " holds no position";
        if (!ReadGpsFromFile(D + "/ours" + N, La2, Lo2, T1, T2)) return "our" + N + " holds no position";
        if (std::fabs(La1 - La2) > 1e-6 || std::fabs(Lo1 - Lo2) > 1e-6 || std::fabs(La2 - 48.8584) > 1e-6 ||
            std::fabs(Lo2 - 2.2945) > 1e-6)
          return "the two positions differ in" + N;
      }
      return "ok";
    };
    Case(Gps + " ours", [&] {
      std::string Why;
      for (const std::string& F : Ours)
        if (GPSWriteToFile(F, 48.8584, 2.2945, Why) != TGPSWriteResult::Written) return false;
      return Made;
    }, Mine);
  }
  RunQuiet({"rm", "-rf", D});
}

// 200 12-megapixel JPEG files copied from a volume through the portable-
// device component (the mounted-volume backend: the folder listed, then
// each object copied to a temporary name beside its target, flushed and
// renamed without replacing) against cp of the same files into an empty
// folder; both on /dev/shm, each run into a fresh folder. The copies are
// compared byte for byte. Heavy: only with --only.
void DeviceCopyCases() {
  constexpr int Count = 200;
  const std::string Name = "device copy " + std::to_string(Count) + " x 12MP";
  if (gOnly.empty() || !Selected(Name, {" cp", " ours"})) return;
  char Dir[] = "/dev/shm/iebench-devices-XXXXXX";
  if (mkdtemp(Dir) == nullptr) return Failed(Name, "no folder on /dev/shm");
  const std::string Media = std::string(Dir) + "/media/user/", Card = Media + "CARD", Photos = Card + "/DCIM";
  const std::string CpOut = std::string(Dir) + "/cp", OursOut = std::string(Dir) + "/ours";
  auto Cleanup = [&] { RunQuiet({"rm", "-rf", Dir}); };
  if (!ForceDirectories(Photos)) return Cleanup(), Failed(Name, "no card folder");
  std::vector<uint8_t> Jpeg;
  {
    TIEBitmap Photo;
    MakePhoto(Photo, 4000, 3000);
    std::string Error;
    if (!iebenchref::EncodeJpegTurbo(ToRGBBytes(Photo).data(), 4000, 3000, 90, Jpeg, Error))
      return Cleanup(), Failed(Name, "TurboJPEG cannot write the photo: " + Error);
  }
  std::vector<std::string> Cp{"cp"};
  for (int i = 0; i < Count; ++i) {
    // Each file its own bytes: the index after the end-of-image marker.
    std::vector<uint8_t> Bytes = Jpeg;
    for (int k = 0; k < 4; ++k) Bytes.push_back(uint8_t(i >> (8 * k)));
    Cp.push_back(Photos + "/IMG_" + std::to_string(1000 + i) + ".JPG");
    if (!WriteTemp(Cp.back(), Bytes)) return Cleanup(), Failed(Name, "cannot write " + Cp.back());
  }
  Cp.push_back(CpOut);
  std::ofstream(std::string(Dir) + "/mountinfo") << "98 22 8:17 / " << Card << " rw - vfat /dev/sdb1 rw\n";
  TIEMountSources Sources;
  Sources.MountInfo = std::string(Dir) + "/mountinfo";
  Sources.VolumeRoots = {Media};
  TIEPortableDevices Devices({std::make_shared<TIEMountBackend>(Sources)});
  auto Fresh = [](const std::string& Out) {
    return [Out] { RunQuiet({"rm", "-rf", Out}); ::mkdir(Out.c_str(), 0755); };
  };
  TCaseExtra Extra;
  Extra.Repeat = 3;
  Extra.Units = Count;
  Extra.UnitName = "file";
  Extra.Before = Fresh(CpOut);
  Extra.RefMs = Case(Name + " cp", [&] { return RunQuiet(Cp); }, Extra);
  Extra.RefName = "cp";
  Extra.Before = Fresh(OursOut);
  // After the runs: every copy of ours is cp's, byte for byte.
  Extra.Verdict = [&]() -> std::string {
    for (size_t i = 1; i + 1 < Cp.size(); ++i) {
      const std::string Base = ExtractFileName(Cp[i]);
      if (!RunQuiet({"cmp", "-s", CpOut + "/" + Base, OursOut + "/" + Base})) return Base + " differs from cp's copy";
    }
    return "ok";
  };
  Case(Name + " ours", [&] {
    if (!Devices.RefreshDevices() || Devices.DeviceCount() != 1) return false;
    const std::string Dev = Devices.Devices(0).ID;
    if (!Devices.NavigateToFolderID(Dev, "DCIM", false, iewkFiles) || Devices.ObjectCount() != Count) return false;
    for (int i = 0; i < Devices.ObjectCount(); ++i) {
      const TIEWPDObject O = Devices.Objects(i);
      if (!Devices.CopyFileFromDevice(Dev, O.ID, OursOut + "/" + O.Filename)) return false;
    }
    return true;
  }, Extra);
  Cleanup();
}

// Metafiles: a drawing of a few thousand records (brushes, pens, polygons,
// ellipses, rectangles, polylines) as EMF and as placeable WMF, rendered at
// 2000 x 1500 by our player and by the command-line converters
// (emf2svg-conv then rsvg-convert; wmf2gd). The outputs must agree on most
// pixels (the converters antialias and place edges differently). Pens are
// 1 unit wide: emf2svg-conv draws wider pens too thin, which would count as
// a disagreement.
std::vector<uint8_t> MakeMetafileDrawing(bool Wmf, int Shapes) {
  std::vector<uint8_t> B;
  auto P32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) B.push_back(uint8_t(v >> (8 * i))); };
  auto P16 = [&](int v) { B.push_back(uint8_t(v)); B.push_back(uint8_t(unsigned(v) >> 8)); };
  auto Emr = [&](uint32_t Type, std::initializer_list<int32_t> W) {
    P32(Type);
    P32(uint32_t(8 + 4 * W.size()));
    for (int32_t w : W) P32(uint32_t(w));
  };
  auto Wmr = [&](int Fn, std::initializer_list<int> W) {  // parameters as stored
    P32(uint32_t(3 + W.size()));
    P16(Fn);
    for (int w : W) P16(w);
  };
  uint32_t Seed = 7;
  auto Rnd = [&](int N) { Seed = Seed * 1103515245u + 12345u; return int((Seed >> 8) % uint32_t(N)); };
  if (Wmf) {
    P32(0x9AC6CDD7); P16(0); P16(0); P16(0); P16(2000); P16(1500); P16(96); P32(0); P16(0);
    P16(1); P16(9); P16(0x300); P32(0); P16(4); P32(16); P16(0);
    Wmr(0x020B, {0, 0});
    Wmr(0x020C, {1500, 2000});
  } else {
    for (int32_t w : {1, 88, 0, 0, 1999, 1499, 0, 0, 52917, 39688, 0x464D4520, 0x10000, 0, 0, 4, 0, 0, 0, 960, 960, 254, 254})
      P32(uint32_t(w));
  }
  for (int i = 0; i < Shapes; ++i) {
    const int Color = Rnd(0x1000000), X = Rnd(1900), Y = Rnd(1400), W = 20 + Rnd(300), H = 20 + Rnd(300);
    const int Slot = i % 2;
    if (Wmf) {
      if (i >= 2) Wmr(0x01F0, {Slot});
      if (i % 2) Wmr(0x02FA, {0, 1, 0, Color & 0xFFFF, Color >> 16});
      else Wmr(0x02FC, {0, Color & 0xFFFF, Color >> 16, 0});
      Wmr(0x012D, {Slot});
      const int Kind = Rnd(3);
      if (Kind == 0) Wmr(0x041B, {Y + H, X + W, Y, X});
      else if (Kind == 1) Wmr(0x0418, {Y + H, X + W, Y, X});
      else Wmr(0x0324, {3, X, Y, X + W, Y, X, Y + H});
    } else {
      if (i >= 2) Emr(40, {Slot + 1});
      if (i % 2) Emr(38, {Slot + 1, 0, 1, 0, Color});
      else Emr(39, {Slot + 1, 0, Color, 0});
      Emr(37, {Slot + 1});
      const int Kind = Rnd(3);
      if (Kind == 0) Emr(43, {X, Y, X + W, Y + H});
      else if (Kind == 1) Emr(42, {X, Y, X + W, Y + H});
      else Emr(3, {0, 0, 0, 0, 3, X, Y, X + W, Y, X, Y + H});
    }
  }
  if (Wmf) {
    Wmr(0, {});
    IEPutLE32(&B[22 + 6], uint32_t((B.size() - 22) / 2));
  } else {
    Emr(14, {0, 16, 20});
    IEPutLE32(&B[48], uint32_t(B.size()));
    IEPutLE32(&B[52], uint32_t(2 + 5 * Shapes));
  }
  return B;
}

// Share of pixels whose channels differ by more than 48 between Ours and a
// PNG the reference wrote.
bool MostlySame(const TIEBitmap& Ours, const std::string& Png, std::string& Why) {
  TIEBitmap Ref;
  TDerorIrIO IO(&Ref);
  if (!IO.LoadFromFile(Png)) return Why = "reference output unreadable", false;
  Ref.RemoveAlphaChannel(true, 0xFFFFFF);
  Ref.SetPixelFormat(ie24RGB);
  if (Ref.Width() != Ours.Width() || Ref.Height() != Ours.Height())
    return Why = "sizes differ: " + SizeText(Ref.Width(), Ref.Height()), false;
  int64_t Differ = 0;
  for (int y = 0; y < Ours.Height(); ++y) {
    const uint8_t* a = Ours.GetScanLine(y);
    const uint8_t* b = Ref.GetScanLine(y);
    for (int x = 0; x < Ours.Width() * 3; x += 3)
      if (std::abs(a[x] - b[x]) > 48 || std::abs(a[x + 1] - b[x + 1]) > 48 || std::abs(a[x + 2] - b[x + 2]) > 48) ++Differ;
  }
  const double Share = double(Differ) / (double(Ours.Width()) * Ours.Height());
  if (Share > 0.05) return Why = std::to_string(int(Share * 100)) + "% of the pixels differ", false;
  return true;
}

void MetafileCases() {
  if (!Selected("metafile ")) return;
  char Tmpl[] = "/tmp/iebench-metafile-XXXXXX";
  if (!mkdtemp(Tmpl)) return Failed("metafile", "no temporary folder");
  const std::string Dir = Tmpl;
  bool Keep = false;
  for (bool Wmf : {false, true}) {
    const std::string Kind = Wmf ? "wmf" : "emf", In = Dir + "/drawing." + Kind;
    // (the check's tolerance needs the full size: lines stay one pixel wide)
    const int Shapes = Tiny(3000, 300), MW = 2000, MH = 1500;
    const std::vector<uint8_t> Data = MakeMetafileDrawing(Wmf, Shapes);
    WriteTemp(In, Data);
    const std::string Name = "metafile " + Kind + " " + std::to_string(Shapes) + " shapes " + SizeText(MW, MH);
    const std::string Png = Dir + "/ref-" + Kind + ".png", Svg = Dir + "/ref.svg";
    TCaseExtra Extra;
    Extra.RefName = Wmf ? "wmf2gd" : "emf2svg+rsvg";
    auto Ref = [&] {
      if (Wmf)
        return RunQuiet({"wmf2gd", "--maxwidth=" + std::to_string(MW), "--maxheight=" + std::to_string(MH), "--maxpect",
                         "-o", Png, In});
      return RunQuiet({"emf2svg-conv", "-i", In, "-o", Svg}) &&
             RunQuiet({"rsvg-convert", "-w", std::to_string(MW), "-o", Png, Svg});
    };
    TIEBitmap Ours;
    auto Import = [&] {
      TDerorIrIO IO(&Ours);
      TIEMemStream S(Data.data(), int64_t(Data.size()));
      return IO.ImportMetafile(S, MW, MH, false, 0xFFFFFF, true);
    };
    // wmf2gd leaves ellipses unfilled and misplaces polygons, so the WMF
    // (the same drawing as the EMF) is checked against the EMF reference;
    // checked before the timing.
    std::string Why;
    const std::string Check = Dir + "/ref-emf.png";
    if (!Ref()) {
      Case(Name + " " + Extra.RefName, [] { return false; }, "the converter is not installed");
      continue;
    }
    if (!Import() || !MostlySame(Ours, Check, Why)) {
      Keep = true;
      Failed(Name + " outputs", Why + " (files kept in " + Dir + ")");
      continue;
    }
    Extra.RefMs = Case(Name + " " + Extra.RefName, Ref);
    Extra.Check = "ok";
    Case(Name + " ours", Import, Extra);
  }
  if (!Keep) RunQuiet({"rm", "-rf", Dir});
}

// Fills View with the JPEGs of the volume's root as the devices tab does.
std::vector<std::string> FillFromVolume(const std::string& Dir, TDerorIrFolderMView& View) {
  TIEMountSources Sources;
  Sources.MountInfo = Dir + "/mountinfo";
  Sources.VolumeRoots = {Dir + "/media/user/"};
  IEPortableDeviceBackends() = {std::make_shared<TIEMountBackend>(Sources)};
  TIEPortableDevices Files;
  std::vector<std::string> Names;
  if (!Files.RefreshDevices() || Files.DeviceCount() != 1) return Names;
  const std::string Dev = Files.Devices(0).ID;
  if (!Files.NavigateToFolderID(Dev, "", false) || !Files.FindFilesOfType("", "*.jpg", 0)) return Names;
  std::vector<std::string> IDs;
  for (int i = 0; i < Files.ObjectCount(); ++i) {
    IDs.push_back(Files.Objects(i).ID);
    Names.push_back(Files.Objects(i).Filename);
  }
  View.OnImageIDRequest = [Dev, IDs](int Line, int W, int H, TIEBitmap& Out) {
    if (Line < 0 || Line >= (int)IDs.size()) return false;
    TIEPortableDevices Device;
    TMemoryStream Stream;
    return Device.CopyStreamFromDevice(Dev, IDs[(size_t)Line], Stream, true) &&
           LoadScaledImageFromStream(Out, Stream, 0, W, H, true, nullptr);
  };
  for (size_t i = 0; i < Names.size(); ++i) View.AppendImageID((int)i, QString::fromStdString(Names[i]));
  return Names;
}

// Thumbnails of a volume's folder in the devices tab against the same folder
// in the folder tab: 200 12-megapixel JPEGs on a mounted-folder device, each
// item's picture asked for by its number, copied with the device thumbnail
// flag (volumes have none: the whole file) and scaled as the main window
// does; against the thumbnail view listing the folder. Cold runs, the
// thumbnail sizes compared. Heavy: only with --only.
void DeviceThumbnailCases() {
  constexpr int Count = 200, W = 4000, H = 3000;
  const std::string Name = "device thumbnails " + std::to_string(Count) + " x 12MP";
  if (gOnly.empty() || !Selected(Name, {" folder tab", " devices tab"})) return;
  char Tmpl[] = "/tmp/iebench-devthumbs-XXXXXX";
  if (!mkdtemp(Tmpl)) return Failed(Name, "no temporary folder");
  const std::string Dir = Tmpl, Card = Dir + "/media/user/CARD";
  if (!ForceDirectories(Card)) return Failed(Name, "no card folder");
  std::vector<std::string> Files;
  if (const std::string Why = WritePhotoJpegs(W, H, Count, Card + "/p", Files); !Why.empty())
    return RunQuiet({"rm", "-rf", Dir}), Failed(Name, Why);
  std::ofstream(Dir + "/mountinfo") << "98 22 8:17 / " << Card << " rw - vfat /dev/sdb1 rw\n";
  constexpr int Runs = 3;
  double FolderMs = 0, FolderPeak = 0, DeviceMs = 0, DevicePeak = 0;
  std::string FolderSizes, DeviceSizes;
  const bool FolderOk =
      ColdRuns(Files, Runs, [&](int Fd) { return ViewChild(Card, Count, Fd); }, FolderMs, FolderPeak, FolderSizes);
  const bool DeviceOk = ColdRuns(
      Files, Runs,
      [&](int Fd) { return ViewChild(Card, Count, Fd, [&](TDerorIrFolderMView& V) { return FillFromVolume(Dir, V); }); },
      DeviceMs, DevicePeak, DeviceSizes);
  if (!FolderOk || !DeviceOk) {
    Failed(Name, std::string(FolderOk ? "the devices tab" : "the folder tab") + " did not show every thumbnail");
  } else {
    std::printf("%-40s %12.4f ms  (median of %d, cold)  peak %.1f MB\n", (Name + " folder tab").c_str(), FolderMs,
                Runs, FolderPeak);
    std::printf("%-40s %12.4f ms  (median of %d, cold)  peak %.1f MB  devices/folder %.2f\n",
                (Name + " devices tab").c_str(), DeviceMs, Runs, DevicePeak, DeviceMs / FolderMs);
    if (ParseSizes(FolderSizes) != ParseSizes(DeviceSizes)) Failed(Name + " sizes", "the two tabs' thumbnails differ");
  }
  RunQuiet({"rm", "-rf", Dir});
}

int main(int argc, char** argv) {
  IEInitialiseViews();
  int W = 1920, H = 1080;
  int PhotoW = 4000, PhotoH = 3000;
  int JpegW = 6000, JpegH = 4000;
  int CameraW = 6000, CameraH = 4000;
  int CipherW = 6000, CipherH = 4000;
  int Frames = 500;
  std::string Folder;
  int Viewer = 0;
  std::vector<std::string> Files;
  for (int i = 1; i < argc; i++) {
    std::string A = argv[i];
    if (A == "--repeat" && i + 1 < argc) {
      if (!TryStrToInt(argv[++i], gRepeat) || gRepeat < 1 || gRepeat > 10000) return Usage();
    } else if (A == "--size" && i + 1 < argc) {
      if (!ParseSize(argv[++i], W, H)) return Usage();
    } else if (A == "--photo" && i + 1 < argc) {
      if (!ParseSize(argv[++i], PhotoW, PhotoH)) return Usage();
    } else if (A == "--jpeg" && i + 1 < argc) {
      if (!ParseSize(argv[++i], JpegW, JpegH)) return Usage();
    } else if (A == "--camera" && i + 1 < argc) {
      if (!ParseSize(argv[++i], CameraW, CameraH)) return Usage();
    } else if (A == "--cipher" && i + 1 < argc) {
      if (!ParseSize(argv[++i], CipherW, CipherH)) return Usage();
    } else if (A == "--frames" && i + 1 < argc) {
      if (!TryStrToInt(argv[++i], Frames) || Frames < 1 || Frames > 65535) return Usage();
    } else if (A == "--tiny") {
      // Small inputs everywhere (the sizes below can still be given after it).
      gTiny = true;
      W = 16, H = 8;
      PhotoW = CameraW = CipherW = JpegW = 64;
      PhotoH = CameraH = CipherH = JpegH = 48;
      Frames = 5;
    } else if (A == "--only" && i + 1 < argc) {
      gOnly = argv[++i];
      std::stringstream Texts(gOnly);
      for (std::string T; std::getline(Texts, T, '|');)
        if (!T.empty()) gOnlyAny.push_back(T);
    } else if (A == "--viewer" && i + 1 < argc) {
      if (!TryStrToInt(argv[++i], Viewer) || Viewer < 1 || Viewer > 10000) return Usage();
    } else if (A == "--folder" && i + 1 < argc) {
      Folder = argv[++i];
    } else if (A.rfind("--", 0) == 0) {
      return Usage();
    } else {
      Files.push_back(A);
    }
  }
  // The threads our side may use: the worker pool counts the processors
  // this process may run on (taskset -c 0 gives 1), not the machine's.
  std::printf("iebench: worker pool of %d thread%s (%d processor%s usable, %u on the machine)\n", IEWorkerThreads(),
              IEWorkerThreads() == 1 ? "" : "s", IEUsableProcessors(), IEUsableProcessors() == 1 ? "" : "s",
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  CodecCases(W, H);
  {
    TIEBitmap Photo;
    MakePhoto(Photo, PhotoW, PhotoH);
    QuantizerCases(Photo);
    TiffCases(Photo);
    TiffEncodeCases(Photo);
    TiffRealPhotoCases(Tiny(6000, 64), Tiny(4000, 48));
    GifDecodeCases(Photo);
    NumColorsCase(Photo);
  }
  {
    TIEBitmap Photo12;
    MakePhoto(Photo12, Tiny(4000, 64), Tiny(3000, 48));
    ImagingCases(Photo12);
  }
  JpegCases(JpegW, JpegH);
  CipherCases(CipherW, CipherH);
  ImageWindowStepCase(JpegW, JpegH);
  AnimatedGifCases(Frames);
  MioCases(Frames);
  ProcessCases(PhotoW, PhotoH, JpegW, JpegH);
  PngCases();
  ParamsStreamCases();
  PsdCases();
  DocumentCases(PhotoW, PhotoH);
  CameraCases(CameraW, CameraH);
  DicomCases();
  MultiCopyCases();
  GpsCases(PhotoW, PhotoH);
  LosslessTurnCases(gTiny ? 320 : 6000, gTiny ? 240 : 4000);
  DdsJxrCases();
  PdfCases();
  for (const std::string& F : Files) FileCases(F);
  if (!Folder.empty()) FolderCase(Folder);
  ViewerCases(Viewer);
  ViewThumbnailCases();
  UploadCases();
  DeviceCopyCases();
  DeviceThumbnailCases();
  UrlAndGpsSaveCases(W, H);
  ResizeDialogCases();
  PlayerCases();
  VideoCases();
  GeoMapCases();
  FlowCases();
  ResourceCases();
  MetafileCases();
  return 0;
}
