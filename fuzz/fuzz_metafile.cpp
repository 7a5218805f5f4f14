// The metafile player over the input: the header read (with the measuring
// pass of a WMF without window), then the records played onto a small
// canvas, once as the import draws them and once squeezed, so mapping,
// clipping, paths, text and DIB records all run. The drawing code is linked
// in (lmr_draw_linked) rather than opened as a module. An offscreen GUI
// application is made once, so text reaches the font code.
#include <QGuiApplication>
#include <cstdlib>
#include <memory>

#include "codecs/metafile/iemetafile.h"
#include "rtlstreams.h"

// Fontconfig keeps what it loads for a new face name in caches that live
// as long as the process; those are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libfreetype.so\n"; }

extern "C" void LmrFuzzTargetInit() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int Argc = 1;
  static char Name[] = "fuzz_metafile";
  static char* Argv[] = {Name, nullptr};
  static std::unique_ptr<QGuiApplication> App = std::make_unique<QGuiApplication>(Argc, Argv);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemStream Stream(Data, (int64_t)Size);
  const bool Wmf = IsWmfStream(Stream), Emf = IsEmfStream(Stream);
  if (!Wmf && !Emf) return 0;
  const TIEMetafile M(Stream);
  if (M.Width() <= 0 || M.Height() <= 0) return 0;
  TIEDrawSurface Canvas;
  Canvas.Width = 64;
  Canvas.Height = 48;
  Canvas.Pixels.assign(64 * 48, 0);
  std::string Reason;
  M.Draw(Canvas, 0, 0, 64, 48, Reason, nullptr, true);
  M.Draw(Canvas, 10, 5, 3, 40, Reason);
  return 0;
}
