// The rewrite check lives among the shared coders (codecs/coders/
// rewritecheck.h); this name stays for the includers that still use it.
#pragma once

#include "codecs/coders/rewritecheck.h"
