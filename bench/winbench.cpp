// winbench: the image window's step, timed as a user meets it. The real main
// window opens the real image window offscreen over a folder of generated
// 24-megapixel JPEG files; each step is the Next or Previous action up to
// the moment the new picture is painted. Every view mode the window offers
// is stepped through; djpeg decoding the same files (in full, and at half
// size) is the yardstick.
//
// With --print it times the main window's print preview instead (Ctrl+P
// over the folder): the time to the first page drawn and the peak memory,
// over 30 camera-sized photos made from a corpus photo with noise.
//
//   winbench [--files N] [--size WxH] [--mode M]
//   winbench --print [--files N] [--size WxH]
//
// --cold-start RUNS times instead the program's cold start: a fresh process
// opens the main window on a folder of 50 photos (1920x1280 unless --files
// and --size say otherwise) and the clock stops when the first thumbnail is
// painted; djpeg -scale 1/8 of one of the files is the yardstick. With
// WINBENCH_LAZY_NET set, the transfer library is left to the first transfer
// (to see what its start costs).
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPrinter>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "derorirfoldermview.h"
#include "derorirview.h"
#include "dmImg24.h"
#include "fImage.h"
#include "frmMainLMR.h"
#include "iebenchref.h"
#include "ieviewsinit.h"
#include "ieprintpreview.h"
#include "record/ieiolib.h"
#include "front/url/ieurlload.h"
#include "uimsgdlg.h"

namespace fs = std::filesystem;

namespace {

// A photo-like picture: smooth colour fields, a pattern that moves with
// Seed (each file differs) and a little noise.
std::vector<uint8_t> Picture(int W, int H, int Seed) {
  std::vector<uint8_t> P(size_t(W) * H * 3);
  uint32_t Rnd = 0x9E3779B9u + uint32_t(Seed) * 7919u;
  for (int y = 0; y < H; ++y) {
    const double v = double(y) / H;
    uint8_t* d = &P[size_t(y) * W * 3];
    for (int x = 0; x < W; ++x, d += 3) {
      const double u = double(x) / W;
      Rnd = Rnd * 1664525u + 1013904223u;
      const int n = int(Rnd >> 29) - 4;
      d[0] = uint8_t(std::clamp(int(128 + 90 * std::sin(6.3 * (u + 0.05 * Seed)) * std::cos(4.1 * v)) + n, 0, 255));
      d[1] = uint8_t(std::clamp(int(128 + 80 * std::cos(5.2 * (v + 0.03 * Seed)) + 30 * std::sin(40 * u)) + n, 0, 255));
      d[2] = uint8_t(std::clamp(int(100 + 100 * u * v + 40 * std::sin(30 * (u + v))) + n, 0, 255));
    }
  }
  return P;
}

bool Run(const std::vector<std::string>& Args) {
  const pid_t Pid = fork();
  if (Pid == 0) {
    std::vector<char*> Argv;
    for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    if (freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
    execvp(Argv[0], Argv.data());
    _exit(127);
  }
  int Status = 0;
  return Pid > 0 && waitpid(Pid, &Status, 0) == Pid && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

// Milliseconds per file of djpeg with Extra options over Files.
double DjpegMs(const std::vector<std::string>& Files, const std::vector<std::string>& Extra) {
  QElapsedTimer T;
  T.start();
  for (const std::string& F : Files) {
    std::vector<std::string> Args{"djpeg"};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    Args.insert(Args.end(), {"-outfile", "/dev/null", F});
    if (!Run(Args)) return -1;
  }
  return double(T.nsecsElapsed()) / 1e6 / double(Files.size());
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V.empty() ? 0 : V[V.size() / 2];
}

double Mean(const std::vector<double>& V) {
  double S = 0;
  for (double x : V) S += x;
  return V.empty() ? 0 : S / double(V.size());
}

// The program folder the window needs: language files, skins, the codec
// library, the settings file.
bool MakeProgramFolder(const std::string& Prog) {
  std::error_code E;
  fs::create_directories(Prog + "Lang", E);
  for (const char* L : {"MorvaLMR_EN.lng", "MorvaLMR_DE.lng"})
    fs::copy_file(std::string(LMR_SOURCE_DIR) + "/data/Lang/" + L, Prog + "Lang/" + L, E);
  fs::copy(std::string(LMR_SOURCE_DIR) + "/data/Skins", Prog + "Skins", fs::copy_options::recursive, E);
  fs::copy_file(std::string(LMR_SOURCE_DIR) + "/data/error.png", Prog + "error.png", E);
  fs::create_directories(Prog + "Temp", E);
  fs::create_directories(Prog + "TempDevices", E);
  fs::copy_file(std::string(LMR_BUILT_PROGRAM_DIR) + "/" + IELibFileName, Prog + IELibFileName, E);
  for (const char* Module : IELibModuleFileNames)
    fs::copy_file(std::string(LMR_BUILT_PROGRAM_DIR) + "/" + Module, Prog + Module, E);
  std::ofstream(Prog + "MORVALMR.ini") << "[LANG]\nDE=Deutsch\nEN=English\n[RTL]\nCount=0\n[GENERAL]\nShowToolBar=1\n";
  return fs::exists(Prog + "Lang/MorvaLMR_EN.lng");
}

struct TSteps {
  std::vector<double> Next, Prior;
};

// Opens the image window on the first file in view mode Mode (1-based) and
// steps to the last file and back; nothing when the mode is not offered.
bool StepMode(TfMainLMR& M, int Mode, int Count, TSteps& Out) {
  M.iMode = Mode;
  M.iSelected = 0;
  M.iefmvMain->SetSelectedImage(0);
  bool Ran = false, Offered = true;
  std::function<void()> Poll;
  Poll = [&] {
    if (!fImage || fImage->bStart || QApplication::activeModalWidget() != fImage) {
      QTimer::singleShot(5, Poll);
      return;
    }
    TfImage& W = *fImage;
    Offered = W.scbMode->count() >= Mode && W.scbMode->currentIndex() == Mode - 1;
    QApplication::processEvents();
    auto Step = [&](QAction* A, std::vector<double>& Into) {
      QElapsedTimer T;
      T.start();
      A->trigger();
      QApplication::processEvents();
      W.ievMain->repaint();
      Into.push_back(double(T.nsecsElapsed()) / 1e6);
    };
    for (int i = 1; Offered && i < Count; ++i) Step(W.actNext, Out.Next);
    for (int i = 1; Offered && i < Count; ++i) Step(W.actPrior, Out.Prior);
    Ran = true;
    W.close();
  };
  QTimer::singleShot(0, Poll);
  M.iefmvMainDblClick();
  return Ran && Offered;
}

// ---- cold start: process start to the first thumbnail of a folder ----

double NowMs() {
  timespec T;
  clock_gettime(CLOCK_MONOTONIC, &T);
  return T.tv_sec * 1e3 + T.tv_nsec / 1e6;
}

// The child of the cold start case: the main window opened on Folder as the
// program opens it; prints the moment (CLOCK_MONOTONIC, ms) the first
// thumbnail of the folder is made and painted, and ends at once.
int ColdStartChild(int argc, char** argv, const std::string& Prog, const std::string& First) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // As app/main.cpp starts: the transfer library first.
  LoadWinInet(std::getenv("WINBENCH_LAZY_NET") == nullptr);
  QApplication App(argc, argv);
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  static TdmImg24Icons Icons;
  dmImg24Icons = &Icons;
  IESetProgramFolder(Prog);
  TScopedMessageDlgHandler Boxes([](const TMessageDlgRequest&) { return mrOk; });
  auto* M = new TfMainLMR(QStringList{QStringLiteral("MorvaLMR")});
  M->show();
  M->sFilename = First;
  M->Load2();
  QTimer Poll;
  QObject::connect(&Poll, &QTimer::timeout, [M] {
    TDerorIrFolderMView& V = *M->iefmvMain;
    for (int i = 0; i < V.ImageCount(); ++i)
      if (!V.ImageThumbnail(i).isNull()) {
        V.repaint();
        std::printf("first %.3f\n", NowMs());
        std::fflush(stdout);
        _exit(0);
      }
  });
  Poll.start(1);
  QTimer::singleShot(120000, [] { _exit(3); });
  return App.exec();
}

// Runs the cold start child N times over Count files of W x H and prints the
// median time from the fork to the first thumbnail, against djpeg decoding
// the first file at 1/8 (a process start and a thumbnail's decode).
int ColdStartCase(const char* Self, int Count, int W, int H, int Runs) {
  char Tmpl[] = "/tmp/winbench-cold-XXXXXX";
  if (!mkdtemp(Tmpl)) return 1;
  const std::string Dir = Tmpl, Prog = Dir + "/prog/", Images = Dir + "/images/";
  fs::create_directories(Images);
  if (!MakeProgramFolder(Prog)) return 1;
  std::vector<std::string> Files;
  for (int i = 0; i < Count; ++i) {
    std::vector<uint8_t> Jpeg;
    std::string Error;
    if (!iebenchref::EncodeJpegTurbo(Picture(W, H, i).data(), W, H, 90, Jpeg, Error)) return 1;
    char Name[32];
    std::snprintf(Name, sizeof Name, "c%02d.jpg", i);
    Files.push_back(Images + Name);
    std::ofstream(Files.back(), std::ios::binary).write(reinterpret_cast<const char*>(Jpeg.data()), (std::streamsize)Jpeg.size());
  }
  std::vector<double> Ours, Ref, Cpu;
  for (int r = 0; r < Runs; ++r) {
    int Pipe[2];
    if (pipe(Pipe) != 0) return 1;
    const double T0 = NowMs();
    const pid_t Pid = fork();
    if (Pid == 0) {
      dup2(Pipe[1], 1);
      close(Pipe[0]);
      if (freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
      execl(Self, Self, "--cold-child", Prog.c_str(), Files[0].c_str(), (char*)nullptr);
      _exit(127);
    }
    close(Pipe[1]);
    std::string Out;
    char Buf[256];
    for (ssize_t n; (n = read(Pipe[0], Buf, sizeof Buf)) > 0;) Out.append(Buf, size_t(n));
    close(Pipe[0]);
    int Status = 0;
    rusage Use{};
    wait4(Pid, &Status, 0, &Use);
    // The child ends at the first thumbnail: its CPU time (all threads,
    // user and system) is what the start cost the machine.
    Cpu.push_back((Use.ru_utime.tv_sec + Use.ru_stime.tv_sec) * 1e3 + (Use.ru_utime.tv_usec + Use.ru_stime.tv_usec) / 1e3);
    double First = 0;
    if (std::sscanf(Out.c_str(), "first %lf", &First) != 1) {
      std::printf("cold start: no thumbnail (exit %d)\n", WIFEXITED(Status) ? WEXITSTATUS(Status) : -1);
      return 1;
    }
    Ours.push_back(First - T0);
    // The yardstick next to each run: the machine's load drifts.
    const double R0 = NowMs();
    if (!Run({"djpeg", "-scale", "1/8", "-outfile", "/dev/null", Files[0]})) return 1;
    Ref.push_back(NowMs() - R0);
  }
  std::printf("cold start, %d files of %dx%d: first thumbnail after median %7.1f ms (min %.1f, max %.1f) of %d runs, "
              "CPU %.1f ms; djpeg -scale 1/8 of one file %.1f ms; %.1f x\n",
              Count, W, H, Median(Ours), *std::min_element(Ours.begin(), Ours.end()),
              *std::max_element(Ours.begin(), Ours.end()), Runs, Median(Cpu), Median(Ref), Median(Ours) / Median(Ref));
  std::error_code E;
  fs::remove_all(Dir, E);
  return 0;
}

// ---- print preview ------------------------------------------------------

// The process's peak resident memory in MB since the last ResetPeakRss.
double PeakRssMb() {
  std::ifstream S("/proc/self/status");
  std::string Line;
  while (std::getline(S, Line))
    if (Line.rfind("VmHWM:", 0) == 0) return std::atof(Line.c_str() + 6) / 1024.0;
  return -1;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Count camera photos of W x H in Images: a corpus photo scaled to that size,
// each file with its own seeded noise (so no two files are the same), at a
// camera's quality.
bool MakePhotos(const std::string& Dir, const std::string& Images, int Count, int W, int H,
                std::vector<std::string>& Files) {
  const char* Corpus = std::getenv("LMR_CORPUS_DIR");
  const std::string Camera =
      (Corpus != nullptr ? std::string(Corpus) : std::string(LMR_SOURCE_DIR) + "/../shared/corpus") +
      "/pillow/frozenpond.mpo";
  const std::string Raw = Dir + "/master.rgb";
  if (!Run({"/usr/bin/convert", Camera + "[0]", "-resize", std::to_string(W) + "x" + std::to_string(H) + "!",
            "-depth", "8", "rgb:" + Raw})) {
    std::fprintf(stderr, "winbench: no photo from %s (convert)\n", Camera.c_str());
    return false;
  }
  std::vector<uint8_t> Master(size_t(W) * H * 3);
  std::ifstream(Raw, std::ios::binary).read(reinterpret_cast<char*>(Master.data()), (std::streamsize)Master.size());
  fs::remove(Raw);
  std::vector<uint8_t> Noisy(Master.size());
  for (int i = 0; i < Count; ++i) {
    uint32_t Rnd = 0x2545F491u + uint32_t(i) * 2654435761u;
    for (size_t k = 0; k < Master.size(); ++k) {
      Rnd = Rnd * 1664525u + 1013904223u;
      Noisy[k] = uint8_t(std::clamp(int(Master[k]) + int(Rnd >> 28) - 8, 0, 255));
    }
    std::vector<uint8_t> Jpeg;
    std::string Error;
    if (!iebenchref::EncodeJpegTurbo(Noisy.data(), W, H, 92, Jpeg, Error)) {
      std::fprintf(stderr, "winbench: %s\n", Error.c_str());
      return false;
    }
    char Name[32];
    std::snprintf(Name, sizeof Name, "photo%02d.jpg", i);
    Files.push_back(Images + Name);
    std::ofstream(Files.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(Jpeg.data()), (std::streamsize)Jpeg.size());
  }
  return true;
}

// Ctrl+P in the main window over the folder of Files: the time until the
// preview's first page is drawn and the peak memory from the key on.
int PrintCase(const std::vector<std::string>& Files) {
  TfMainLMR M(QStringList{QStringLiteral("MorvaLMR")});
  M.resize(1200, 850);
  M.show();
  QApplication::processEvents();
  bool Listed = false;
  QObject::connect(M.iefmvMain, &TDerorIrFolderMView::AllDisplayed, [&] { Listed = true; });
  M.sFilename = Files[0];
  M.Load2();
  QElapsedTimer Wait;
  Wait.start();
  while (!Listed && Wait.elapsed() < 300000) QApplication::processEvents(QEventLoop::AllEvents, 50);
  QApplication::processEvents();
  // The listing's thumbnails are made: the memory counted is the preview's.
  const double Before = PeakRssMb();
  ResetPeakRss();
  double FirstMs = -1, FirstMb = -1;
  QElapsedTimer T;
  std::function<void()> Poll;
  Poll = [&] {
    QWidget* D = QApplication::activeModalWidget();
    if (D == nullptr || D == &M) {
      QTimer::singleShot(1, Poll);
      return;
    }
    D->grab();  // the preview as it is drawn on the screen
    FirstMs = double(T.nsecsElapsed()) / 1e6;
    FirstMb = PeakRssMb();
    std::printf("print preview of %zu files: first page drawn after %.0f ms, peak RSS %.0f MB (%.0f MB before)\n",
                Files.size(), FirstMs, FirstMb, Before);
    // Every page in turn, as the user pages through the job.
    if (auto* P = dynamic_cast<TIEPrintPreviewDialog*>(D)) {
      QWidget* Sight = P->findChild<QScrollArea*>(QStringLiteral("sbxPages"))->viewport();
      QElapsedTimer Pages;
      Pages.start();
      for (int i = 1; i < P->PageCount(); ++i) {
        P->SetCurrentPage(i);
        Sight->grab();
      }
      std::printf("every page shown in turn: %.0f ms per page, %d pages drawn, %d kept, peak RSS %.0f MB\n",
                  double(Pages.nsecsElapsed()) / 1e6 / std::max(1, P->PageCount() - 1), P->PagesDrawn(),
                  P->CachedPages(), PeakRssMb());
    }
    D->close();
  };
  QTimer::singleShot(0, Poll);
  T.start();
  M.actPrint->trigger();
  // Printing itself, to a PDF file at the printer's resolution.
  QPrinter Printer(QPrinter::HighResolution);
  Printer.setOutputFormat(QPrinter::PdfFormat);
  const std::string Pdf = fs::path(Files[0]).parent_path().string() + "/print.pdf";
  Printer.setOutputFileName(QString::fromStdString(Pdf));
  ResetPeakRss();
  T.restart();
  const bool Printed = M.iefmvMain->PrintImages(Printer);
  std::error_code E;
  std::printf("printed to PDF: %.0f ms, %.1f MB, peak RSS %.0f MB\n", double(T.nsecsElapsed()) / 1e6,
              double(fs::file_size(Pdf, E)) / 1e6, PeakRssMb());
  M.close();
  QApplication::processEvents();
  return FirstMs < 0 || !Printed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  IEInitialiseViews();
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("LANG", "C", 1);
  int Count = 20, W = 6000, H = 4000, Only = 0, Cold = 0;
  if (argc == 4 && std::string(argv[1]) == "--cold-child") return ColdStartChild(argc, argv, argv[2], argv[3]);
  bool Print = false, CountGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string A = argv[i];
    if (A == "--files" && i + 1 < argc) {
      Count = std::max(2, std::atoi(argv[++i]));
      CountGiven = true;
    } else if (A == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &W, &H) != 2 || W < 16 || H < 16) return 2;
    } else if (A == "--mode" && i + 1 < argc) {
      Only = std::atoi(argv[++i]);
    } else if (A == "--cold-start" && i + 1 < argc) {
      Cold = std::max(1, std::atoi(argv[++i]));
    } else if (A == "--print") {
      Print = true;
    } else {
      std::fprintf(stderr, "usage: winbench [--files N] [--size WxH] [--mode M] [--cold-start RUNS] | --print [--files N] [--size WxH]\n");
      return 2;
    }
  }
  // The cold start case alone: --files files (50 by default) of --size
  // (1920x1280 by default), each run a fresh process.
  if (Cold > 0) {
    bool Sized = false, Counted = false;
    for (int i = 1; i < argc; ++i) {
      Sized = Sized || std::string(argv[i]) == "--size";
      Counted = Counted || std::string(argv[i]) == "--files";
    }
    return ColdStartCase("/proc/self/exe", Counted ? Count : 50, Sized ? W : 1920, Sized ? H : 1280, Cold);
  }
  QApplication App(argc, argv);
  // The offscreen platform's notes on window hints are not the bench's.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  char Tmpl[] = "/tmp/winbench-XXXXXX";
  if (!mkdtemp(Tmpl)) return 1;
  const std::string Dir = Tmpl, Prog = Dir + "/prog/", Images = Dir + "/images/";
  fs::create_directories(Images);
  if (!MakeProgramFolder(Prog)) {
    std::fprintf(stderr, "winbench: the program folder cannot be made\n");
    return 1;
  }
  std::vector<std::string> Files;
  if (Print) {
    if (!CountGiven) Count = 30;
    static TdmImg24Icons Icons;
    dmImg24Icons = &Icons;
    IESetProgramFolder(Prog);
    TScopedMessageDlgHandler Boxes([](const TMessageDlgRequest&) { return mrOk; });
    int Result = 1;
    if (MakePhotos(Dir, Images, Count, W, H, Files)) {
      std::printf("%d photos of %dx%d\n", Count, W, H);
      std::fflush(stdout);
      Result = PrintCase(Files);
    }
    std::error_code E;
    fs::remove_all(Dir, E);
    return Result;
  }
  for (int i = 0; i < Count; ++i) {
    std::vector<uint8_t> Jpeg;
    std::string Error;
    if (!iebenchref::EncodeJpegTurbo(Picture(W, H, i).data(), W, H, 90, Jpeg, Error)) {
      std::fprintf(stderr, "winbench: %s\n", Error.c_str());
      return 1;
    }
    char Name[32];
    std::snprintf(Name, sizeof Name, "p%02d.jpg", i);
    Files.push_back(Images + Name);
    std::ofstream(Files.back(), std::ios::binary).write(reinterpret_cast<const char*>(Jpeg.data()), (std::streamsize)Jpeg.size());
  }
  std::printf("%d files of %dx%d\n", Count, W, H);

  static TdmImg24Icons Icons;
  dmImg24Icons = &Icons;
  IESetProgramFolder(Prog);
  TScopedMessageDlgHandler Boxes([](const TMessageDlgRequest&) { return mrOk; });
  {
    TfMainLMR M(QStringList{QStringLiteral("MorvaLMR")});
    M.show();
    QApplication::processEvents();
    // The steps are timed once the folder's thumbnails are made: they
    // compete for the same cores while the folder is new.
    bool Listed = false;
    QObject::connect(M.iefmvMain, &TDerorIrFolderMView::AllDisplayed, [&] { Listed = true; });
    M.sFilename = Files[0];
    M.Load2();
    QElapsedTimer Wait;
    Wait.start();
    while (!Listed && Wait.elapsed() < 300000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    // Modes 1 and 4, 5 show the picture from a full decode (mode 1 reduced
    // to the view by the decoder), 2 and 3 from a half and an eighth one.
    const char* Yardstick[] = {"", "full", "half", "half", "full", "full"};
    for (int Mode = 1; Mode <= 5; ++Mode) {
      if (Only != 0 && Mode != Only) continue;
      TSteps S;
      if (!StepMode(M, Mode, Count, S)) {
        std::printf("mode %d: not offered\n", Mode);
        continue;
      }
      // The yardstick is timed next to the steps: the machine's load drifts.
      const bool Full = std::string(Yardstick[Mode]) == "full";
      const double Ref = DjpegMs(Files, Full ? std::vector<std::string>{} : std::vector<std::string>{"-scale", "1/2"});
      std::printf("mode %d djpeg%s: %7.1f ms per file\n", Mode, Full ? "" : " -scale 1/2", Ref);
      for (const auto& [Name, V] : {std::pair{"next", &S.Next}, std::pair{"prior", &S.Prior}})
        std::printf("mode %d %-5s: mean %7.1f ms, median %7.1f ms, max %7.1f ms per step; %.2f x djpeg %s\n", Mode,
                    Name, Mean(*V), Median(*V), *std::max_element(V->begin(), V->end()), Mean(*V) / Ref,
                    Yardstick[Mode]);
    }
    M.close();
    QApplication::processEvents();
  }
  std::error_code E;
  fs::remove_all(Dir, E);
  return 0;
}
