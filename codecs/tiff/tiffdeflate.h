// libdeflate for Deflate strips, opened on the first strip that needs it so
// that loads of other files do not pay for it. The members carry the
// functions' own names.
#pragma once

#include <libdeflate.h>

#define LMR_DEFLATE_FUNCTIONS(X)                                                                           \
  X(libdeflate_alloc_decompressor) X(libdeflate_free_decompressor) X(libdeflate_zlib_decompress)           \
  X(libdeflate_alloc_compressor) X(libdeflate_free_compressor) X(libdeflate_zlib_compress_bound)           \
  X(libdeflate_zlib_compress)

struct TTiffDeflate {
#define LMR_DEFLATE_MEMBER(Name) decltype(&::Name) Name = nullptr;
  LMR_DEFLATE_FUNCTIONS(LMR_DEFLATE_MEMBER)
#undef LMR_DEFLATE_MEMBER
};

// The library's functions; null when it cannot be loaded (TiffDeflateWhy()
// says why).
const TTiffDeflate* TiffDeflate();
const char* TiffDeflateWhy();
