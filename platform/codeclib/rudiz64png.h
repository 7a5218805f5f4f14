// Inside the codec library: the PNG decoder, encoder and text list over
// libpng 1.6, and the factory's PNG services.
//
// The error-handling rule: libpng reports a fatal error through the coder's
// error function, which keeps the message, tells the program's error
// callback, and longjmps back to the setjmp of the coder's call frame (a
// short frame that holds no C++ object). The method then fails with the
// message, and the coder refuses every later call: libpng's state after a
// longjmp is good only for destruction. A short read from the program's read
// callback ends the call the same way without the error callback. Benign
// errors stay warnings, as libpng makes them for readers.
#pragma once

#include <cstdint>

#include "platform/codeclib/ielibpng.h"
#include "platform/codeclib/rudiz64int.h"

namespace rudiz {

HRESULT MakePngDecompressor(void* ErrorPtr, TIEPNGMessageProc ErrorFn, TIEPNGMessageProc WarningFn,
                            TIELibPNGDecompressor** Out);
HRESULT MakePngCompressor(void* ErrorPtr, TIEPNGMessageProc ErrorFn, TIEPNGMessageProc WarningFn,
                          TIELibPNGCompressor** Out);
HRESULT MakePngTextList(int32_t Count, TIELibPNGTextList** Out);
// The program's pointers of the coder behind a callback's handle; null for a
// null handle.
void* PngIOPtrOf(void* Handle);
void* PngErrorPtrOf(void* Handle);
// 0 when Count bytes from Start match the PNG signature (png_sig_cmp).
int32_t PngSigCmp(const void* Bytes, int32_t Start, int32_t Count);

}  // namespace rudiz
