// The limits the program hands down (DUDA_SetLimits), and the check of the
// images of a document against them.
//
// MuPDF decodes an image at the size its dictionary declares, whatever the
// data behind it: a 700-byte file whose JPEG image says 60000 x 60000
// pixels costs seconds of decoding zero blocks. MuPDF has no setting for
// that, so the link wraps the one constructor every PDF image with
// compressed data goes through (fz_new_image_from_compressed_buffer, called
// from MuPDF's PDF image loader): an image whose decoded size exceeds what
// its data could describe under the limits record's ratio for its coding
// is refused there, as the program's own readers refuse such a header. MuPDF
// then leaves that image out and draws the rest of the page.
#include "engine.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace duda {

namespace {

// The limits record's defaults, until the program sets its own.
std::atomic<int64_t> gMaxObjects{int64_t(1) << 20};

struct ImageLimits {
  int64_t freeBytes = int64_t(16) << 20;
  double uncompressed = 4.0, rle = 260.0, lzw = 5000.0, deflate = 1100.0, fax = 9000.0, lossy = 2000.0;
};
std::mutex gImageLock;
ImageLimits gImage;

ImageLimits CurrentImageLimits() {
  std::lock_guard<std::mutex> g(gImageLock);
  return gImage;
}

// The ratio of an image coding, and its name for the message.
double RatioOf(const ImageLimits& l, int type, const char** name) {
  switch (type) {
    case FZ_IMAGE_RAW: *name = "uncompressed"; return l.uncompressed;
    case FZ_IMAGE_RLD: *name = "run-length"; return l.rle;
    case FZ_IMAGE_LZW: *name = "LZW"; return l.lzw;
    case FZ_IMAGE_FLATE: *name = "Deflate"; return l.deflate;
    case FZ_IMAGE_FAX:
    case FZ_IMAGE_JBIG2: *name = "fax"; return l.fax;
    case FZ_IMAGE_JPEG:
    case FZ_IMAGE_JPX:
    case FZ_IMAGE_JXR: *name = "compressed"; return l.lossy;
    default: break;
  }
  // Another coding: the loosest ratio (none when any check is off).
  *name = "compressed";
  double loosest = 0;
  for (double r : {l.uncompressed, l.rle, l.lzw, l.deflate, l.fax, l.lossy}) {
    if (r <= 0) return 0;
    loosest = r > loosest ? r : loosest;
  }
  return loosest;
}

}  // namespace

int64_t MaxObjects() { return gMaxObjects.load(); }

// One object a byte beyond a floor: far more than real files hold (a header,
// a value and "endobj" take a dozen bytes), and a table of some 40 bytes an
// entry stays within a small multiple of the file's size.
int MaxScannedObjectNumber(int64_t size) {
  constexpr int64_t kFloor = 65536;
  const int64_t n = kFloor + (size > 0 ? size : 0);
  return n < PDF_MAX_OBJECT_NUMBER ? int(n) : PDF_MAX_OBJECT_NUMBER;
}

}  // namespace duda

using namespace duda;

extern "C" {

fz_image* __real_fz_new_image_from_compressed_buffer(fz_context* ctx, int w, int h, int bpc, fz_colorspace* cs,
                                                     int xres, int yres, int interpolate, int imagemask,
                                                     float* decode, int* colorkey, fz_compressed_buffer* buffer,
                                                     fz_image* mask);

// Ownership of Buffer passes in: a refused image drops it.
__attribute__((visibility("hidden"))) fz_image* __wrap_fz_new_image_from_compressed_buffer(
    fz_context* ctx, int w, int h, int bpc, fz_colorspace* cs, int xres, int yres, int interpolate, int imagemask,
    float* decode, int* colorkey, fz_compressed_buffer* buffer, fz_image* mask) {
  ImageLimits l = CurrentImageLimits();
  const char* coding = "";
  double ratio = buffer ? RatioOf(l, buffer->params.type, &coding) : 0;
  if (ratio > 0 && w > 0 && h > 0 && bpc > 0) {
    int n = imagemask || !cs ? 1 : fz_colorspace_n(ctx, cs);
    double bytes = double((int64_t(w) * n * bpc + 7) / 8) * double(h);
    unsigned char* data = nullptr;
    size_t len = buffer->buffer ? fz_buffer_storage(ctx, buffer->buffer, &data) : 0;
    if (bytes > double(l.freeBytes) && bytes > double(len) * ratio) {
      fz_drop_compressed_buffer(ctx, buffer);
      fz_throw(ctx, FZ_ERROR_GENERIC,
               "an image claims %d x %d pixels (%.0f MB) from %zu bytes of %s data; it is left out (probably a "
               "corrupt or hostile file)",
               w, h, bytes / 1048576.0, len, coding);
    }
  }
  return __real_fz_new_image_from_compressed_buffer(ctx, w, h, bpc, cs, xres, yres, interpolate, imagemask, decode,
                                                    colorkey, buffer, mask);
}

void __real_pdf_ensure_solid_xref(fz_context* ctx, pdf_document* doc, int num);

// MuPDF's repair makes its table solid up to the largest object number its
// scan met, before it looks at a single entry: a number beyond what the file
// could hold ends the repair instead (the salvage then leaves that object
// out).
__attribute__((visibility("hidden"))) void __wrap_pdf_ensure_solid_xref(fz_context* ctx, pdf_document* doc, int num) {
  if (doc && doc->repair_in_progress) {
    const int64_t size = doc->file_size;
    const int most = MaxScannedObjectNumber(size);
    if (num > most) {
      char why[160];  // formatted here: MuPDF's formatter printed "%lld" as text
      snprintf(why, sizeof why, "object number %d is beyond what a file of %lld bytes holds (at most %d); the repair stops",
               num, (long long)size, most);
      fz_throw(ctx, FZ_ERROR_GENERIC, "%s", why);
    }
  }
  __real_pdf_ensure_solid_xref(ctx, doc, num);
}

pdf_obj* __real_pdf_parse_ind_obj(fz_context* ctx, pdf_document* doc, fz_stream* f, int* num, int* gen,
                                  int64_t* stm_ofs, int* try_repair);

// The objects a cross-reference stream declares (/Size, and each /Index
// range's end): MuPDF makes a table entry for every one of them before it
// reads the stream, so a 600-byte file declaring 8 million cost 350 MB. A
// count beyond what the file could hold fails the stream, and MuPDF repairs
// the file from its objects instead. Once a repair was tried, the streams
// are objects like others (the repair reads its trailer from them).
__attribute__((visibility("hidden"))) pdf_obj* __wrap_pdf_parse_ind_obj(fz_context* ctx, pdf_document* doc,
                                                                       fz_stream* f, int* num, int* gen,
                                                                       int64_t* stm_ofs, int* try_repair) {
  pdf_obj* obj = __real_pdf_parse_ind_obj(ctx, doc, f, num, gen, stm_ofs, try_repair);
  if (!doc || doc->repair_attempted || doc->file_size <= 0 || !pdf_name_eq(ctx, pdf_dict_get(ctx, obj, PDF_NAME(Type)), PDF_NAME(XRef)))
    return obj;
  const int most = MaxScannedObjectNumber(doc->file_size);
  int64_t declared = pdf_dict_get_int(ctx, obj, PDF_NAME(Size));
  pdf_obj* index = pdf_dict_get(ctx, obj, PDF_NAME(Index));
  for (int i = 0; i + 1 < pdf_array_len(ctx, index); i += 2) {
    const int64_t end = int64_t(pdf_array_get_int(ctx, index, i)) + pdf_array_get_int(ctx, index, i + 1);
    declared = end > declared ? end : declared;
  }
  if (declared > most) {
    pdf_drop_obj(ctx, obj);
    char why[192];  // formatted here: MuPDF's formatter printed "%lld" as text
    snprintf(why, sizeof why,
             "the cross-reference stream declares %lld objects, more than a file of %lld bytes holds (at most %d)",
             (long long)declared, (long long)doc->file_size, most);
    fz_throw(ctx, FZ_ERROR_GENERIC, "%s", why);
  }
  return obj;
}

}  // extern "C"

DUDA_API void DUDA_SetLimits(const DUDA_LIMITS* limits) {
  if (!limits || limits->version < 1) return;
  if (limits->memoryCap > 0) SetMemoryCap(limits->memoryCap);
  if (limits->maxObjects > 0) gMaxObjects = limits->maxObjects;
  std::lock_guard<std::mutex> g(gImageLock);
  gImage.freeBytes = limits->freeBytes;
  gImage.uncompressed = limits->ratioUncompressed;
  gImage.rle = limits->ratioRLE;
  gImage.lzw = limits->ratioLZW;
  gImage.deflate = limits->ratioDeflate;
  gImage.fax = limits->ratioFax;
  gImage.lossy = limits->ratioLossy;
}
