// libjpeg, opened on first use. The library's JPEG code calls libjpeg
// through the entries below, which pass each call on to the libjpeg the
// library opens when it makes its first JPEG object (JpegLibOpen, from the
// factory), so that a program that reads a PNG or a camera file does not
// load libjpeg: its mapping and relocations are a good part of a short
// run. The factory makes no JPEG object when it cannot be opened and says
// why, so an entry is only ever called with the library open.
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "platform/codeclib/rudiz64jpeg.h"

#ifndef RUDIZ64_JPEG_LIBRARY
#define RUDIZ64_JPEG_LIBRARY "libjpeg.so.62"
#endif

// Return type, name, parameters, arguments of every libjpeg entry the
// library calls.
#define RUDIZ64_JPEG_ENTRIES(X)                                                                                   \
  X(void, jpeg_CreateCompress, (j_compress_ptr c, int v, size_t s), (c, v, s))                                    \
  X(void, jpeg_CreateDecompress, (j_decompress_ptr c, int v, size_t s), (c, v, s))                                \
  X(void, jpeg_abort_decompress, (j_decompress_ptr c), (c))                                                       \
  X(void, jpeg_copy_critical_parameters, (j_decompress_ptr s, j_compress_ptr d), (s, d))                          \
  X(void, jpeg_destroy_compress, (j_compress_ptr c), (c))                                                         \
  X(void, jpeg_destroy_decompress, (j_decompress_ptr c), (c))                                                     \
  X(void, jpeg_finish_compress, (j_compress_ptr c), (c))                                                          \
  X(boolean, jpeg_finish_decompress, (j_decompress_ptr c), (c))                                                   \
  X(jvirt_barray_ptr*, jpeg_read_coefficients, (j_decompress_ptr c), (c))                                         \
  X(int, jpeg_read_header, (j_decompress_ptr c, boolean r), (c, r))                                               \
  X(JDIMENSION, jpeg_read_scanlines, (j_decompress_ptr c, JSAMPARRAY s, JDIMENSION n), (c, s, n))                 \
  X(boolean, jpeg_resync_to_restart, (j_decompress_ptr c, int d), (c, d))                                         \
  X(void, jpeg_save_markers, (j_decompress_ptr c, int m, unsigned int l), (c, m, l))                              \
  X(void, jpeg_set_colorspace, (j_compress_ptr c, J_COLOR_SPACE s), (c, s))                                       \
  X(void, jpeg_set_defaults, (j_compress_ptr c), (c))                                                             \
  X(void, jpeg_set_quality, (j_compress_ptr c, int q, boolean b), (c, q, b))                                      \
  X(void, jpeg_simple_progression, (j_compress_ptr c), (c))                                                       \
  X(void, jpeg_start_compress, (j_compress_ptr c, boolean w), (c, w))                                             \
  X(boolean, jpeg_start_decompress, (j_decompress_ptr c), (c))                                                    \
  X(struct jpeg_error_mgr*, jpeg_std_error, (struct jpeg_error_mgr * e), (e))                                     \
  X(void, jpeg_write_coefficients, (j_compress_ptr c, jvirt_barray_ptr * a), (c, a))                              \
  X(void, jpeg_write_marker, (j_compress_ptr c, int m, const JOCTET* d, unsigned int l), (c, m, d, l))            \
  X(JDIMENSION, jpeg_write_scanlines, (j_compress_ptr c, JSAMPARRAY s, JDIMENSION n), (c, s, n))

namespace rudiz {
namespace {

struct TJpegLib {
  std::once_flag Once;
  bool Open = false;
  std::string Error;
#define RUDIZ64_JPEG_POINTER(Ret, Name, Params, Args) Ret(*Name) Params = nullptr;
  RUDIZ64_JPEG_ENTRIES(RUDIZ64_JPEG_POINTER)
#undef RUDIZ64_JPEG_POINTER
};

TJpegLib& Lib() {
  static TJpegLib L;
  return L;
}

// Opens libjpeg and takes every entry from it; the reason in Error when it
// cannot. The handle is kept until the process ends.
void OpenLib(TJpegLib& L) {
  void* H = dlopen(RUDIZ64_JPEG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (H == nullptr) {
    const char* Why = dlerror();
    L.Error = std::string("libjpeg cannot be loaded: ") + (Why != nullptr ? Why : RUDIZ64_JPEG_LIBRARY);
    return;
  }
#define RUDIZ64_JPEG_LOOKUP(Ret, Name, Params, Args)                                                \
  L.Name = reinterpret_cast<Ret(*) Params>(dlsym(H, #Name));                                        \
  if (L.Name == nullptr) {                                                                          \
    L.Error = std::string("libjpeg cannot be used: " RUDIZ64_JPEG_LIBRARY " has no entry ") + #Name; \
    return;                                                                                         \
  }
  RUDIZ64_JPEG_ENTRIES(RUDIZ64_JPEG_LOOKUP)
#undef RUDIZ64_JPEG_LOOKUP
  L.Open = true;
}

}  // namespace

bool JpegLibOpen(std::string& Why) {
  TJpegLib& L = Lib();
  std::call_once(L.Once, [&L] { OpenLib(L); });
  if (!L.Open) Why = L.Error;
  return L.Open;
}

}  // namespace rudiz

extern "C" {
#define RUDIZ64_JPEG_FORWARD(Ret, Name, Params, Args) \
  Ret Name Params { return rudiz::Lib().Name Args; }
RUDIZ64_JPEG_ENTRIES(RUDIZ64_JPEG_FORWARD)
#undef RUDIZ64_JPEG_FORWARD
}
