// Programs that link the drawing code in (the windows, which load the GUI
// libraries anyway, and the fuzz targets) use it in place of the module file.
#include "platform/drawmod/drawmodule.h"

void IEUseLinkedDrawModule() { IESetDrawModule(IEDrawModuleTable()); }
