// The program entry: application object, title, icon module, main window,
// message loop.
#include <QApplication>

#include <cfenv>

#include "dmImg24.h"
#include "frmMainLMR.h"
#include "ieviewsinit.h"
#include "front/url/ieurlload.h"
#include "sharedroutines.h"
#include "uiforms.h"

int main(int argc, char* argv[]) {
  // Failed floating-point operations give infinities or NaN, never a trap.
  MaskFPUExceptions();
  // The image library and the views wired up, before any window or thread.
  IEInitialiseViews();
  // The transfer library starts before any thread does and ends after the
  // windows and their loads are gone.
  struct TNetLifetime {
    TNetLifetime() { LoadWinInet(); }
    ~TNetLifetime() { UnloadWinInet(); }
  } Net;
  QApplication App(argc, argv);
  // The desktop entry (data/morvalmr.desktop) that the desktop matches the
  // windows and the task-bar progress with.
  QGuiApplication::setDesktopFileName(QStringLiteral("morvalmr"));
  SetApplicationTitle("MORVA Lumora");
  TdmImg24Icons Icons;
  dmImg24Icons = &Icons;
  TfMainLMR Main(QApplication::arguments());
  Main.show();
  return App.exec();
}
