// Programs that link the drawing code in (the windows, which load the GUI
// libraries anyway, and the fuzz targets) use it in place of the module file.
#include "platform/drawmod/drawmodule.h"

extern "C" {
// Referenced by the link options of lmr_draw_linked (CMakeLists.txt).
extern const int lmr_draw_linked_anchor;
const int lmr_draw_linked_anchor = 1;
}

namespace {

struct TLinkedDrawModule {
  TLinkedDrawModule() { IESetDrawModule(IEDrawModuleTable()); }
};

const TLinkedDrawModule Registration;

}  // namespace
