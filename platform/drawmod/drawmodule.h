// The drawing module's table, for the shared module's export and for
// programs that link the drawing code in (IESetDrawModule).
#pragma once

#include "platform/bitmap/iedrawmodule.h"

const TIEDrawModule* IEDrawModuleTable();
