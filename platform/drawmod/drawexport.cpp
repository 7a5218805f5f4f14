// The one export of liblmrdraw.so.
#include "platform/drawmod/drawmodule.h"

extern "C" __attribute__((visibility("default"))) const TIEDrawModule* lmr_draw_module() { return IEDrawModuleTable(); }
