// The codec entry table.
#include "record/iecodecs.h"

constinit TIECodecTable IECodecs{};
