// The drawing module's table, for the shared module's export and for
// programs that link the drawing code in (IESetDrawModule).
#pragma once

#include "platform/bitmap/iedrawmodule.h"

const TIEDrawModule* IEDrawModuleTable();

// Puts the drawing code linked into the program in place of the module file
// (drawlinked.cpp, library lmr_draw_linked): the windows, which load the GUI
// libraries anyway, and the fuzz targets call it at start-up.
void IEUseLinkedDrawModule();
