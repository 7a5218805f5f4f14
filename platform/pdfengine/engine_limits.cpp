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
//
// Content streams (a page's /Contents, a form, an appearance, a glyph) are
// read a byte at a time by MuPDF's lexer, and nothing bounds what their
// filters decode: a 1.4 KB page whose /Contents was a JPEG claiming 60000 x
// 60000 pixels kept a core busy for minutes, two Deflate layers over 2 GB of
// zeros for 44 s. The link wraps pdf_open_contents_stream: a content stream
// coded as an image is not read at all (content is operators, not pixels),
// and the rest is cut where it decodes to more than its data could describe
// under the loosest ratio of a general-purpose coding. The cut is kept as
// the render's refusal (ContentRefusal), so the page fails with its reason.
#include "engine.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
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

thread_local std::string tContentRefusal;

void RefuseContent(const char* why) {
  if (tContentRefusal.empty()) tContentRefusal = why;
}

// An image coding among the filters of a content stream, or null.
const char* ImageFilterOf(fz_context* ctx, pdf_obj* stm) {
  static const char* const kImage[] = {"DCTDecode", "DCT", "JPXDecode", "JBIG2Decode", "CCITTFaxDecode", "CCF"};
  pdf_obj* f = pdf_dict_get(ctx, stm, PDF_NAME(Filter));
  const int n = pdf_is_array(ctx, f) ? pdf_array_len(ctx, f) : 1;
  for (int i = 0; i < n; ++i) {
    const char* name = pdf_to_name(ctx, pdf_is_array(ctx, f) ? pdf_array_get(ctx, f, i) : f);
    for (const char* k : kImage)
      if (strcmp(name, k) == 0) return k;
  }
  return nullptr;
}

// The stored bytes of a content stream as its dictionary gives them, at
// most the file (a missing or false /Length counts as the whole file).
int64_t StoredBytesOf(fz_context* ctx, pdf_document* doc, pdf_obj* stm) {
  const int64_t file = doc && doc->file_size > 0 ? doc->file_size : 0;
  const int64_t len = pdf_to_int64(ctx, pdf_dict_get(ctx, stm, PDF_NAME(Length)));
  return len > 0 && (file == 0 || len < file) ? len : file;
}

struct BoundedContent {
  fz_stream* chain;
  int64_t left, limit, stored;
};

int NextBoundedContent(fz_context* ctx, fz_stream* stm, size_t max) {
  BoundedContent* s = static_cast<BoundedContent*>(stm->state);
  const size_t n = fz_available(ctx, s->chain, max);
  if (n == 0) return EOF;
  if (int64_t(n) > s->left) {
    char why[256];
    snprintf(why, sizeof why,
             "a content stream decodes to more than %lld bytes from %lld stored bytes; it is cut there and the page "
             "is not shown (probably a corrupt or hostile file)",
             (long long)s->limit, (long long)s->stored);
    RefuseContent(why);
    s->left = 0;
    return EOF;
  }
  s->left -= int64_t(n);
  stm->rp = s->chain->rp;
  stm->wp = stm->rp + n;
  s->chain->rp = stm->wp;
  stm->pos += int64_t(n);
  return *stm->rp++;
}

void DropBoundedContent(fz_context* ctx, void* state) {
  BoundedContent* s = static_cast<BoundedContent*>(state);
  fz_drop_stream(ctx, s->chain);
  fz_free(ctx, s);
}

}  // namespace

void ClearContentRefusal() { tContentRefusal.clear(); }
const std::string& ContentRefusal() { return tContentRefusal; }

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

extern "C" {

fz_stream* __real_pdf_open_contents_stream(fz_context* ctx, pdf_document* doc, pdf_obj* obj);

// A content stream (or the array of a page's /Contents) opened under the
// bound above; one coded as an image opens as an empty stream.
__attribute__((visibility("hidden"))) fz_stream* __wrap_pdf_open_contents_stream(fz_context* ctx, pdf_document* doc,
                                                                                pdf_obj* obj) {
  const int parts = pdf_is_array(ctx, obj) ? pdf_array_len(ctx, obj) : 1;
  int64_t stored = 0;
  for (int i = 0; i < parts; ++i) {
    pdf_obj* part = pdf_is_array(ctx, obj) ? pdf_array_get(ctx, obj, i) : obj;
    if (!pdf_is_stream(ctx, part)) continue;
    if (const char* coding = ImageFilterOf(ctx, part)) {
      char why[192];
      snprintf(why, sizeof why,
               "a content stream is coded as an image (%s), not as drawing operators; it is not read and the page is "
               "not shown",
               coding);
      RefuseContent(why);
      return fz_open_memory(ctx, nullptr, 0);
    }
    stored += StoredBytesOf(ctx, doc, part);
  }
  fz_stream* chain = __real_pdf_open_contents_stream(ctx, doc, obj);
  const ImageLimits l = CurrentImageLimits();
  double ratio = 0;
  for (double r : {l.rle, l.lzw, l.deflate}) {
    if (r <= 0) return chain;  // the checks are off
    ratio = r > ratio ? r : ratio;
  }
  const double most = double(stored) * ratio;
  BoundedContent* volatile s = nullptr;
  fz_try(ctx) {
    s = fz_malloc_struct(ctx, BoundedContent);
    s->chain = chain;
    s->stored = stored;
    s->limit = most > double(l.freeBytes) ? (most < 9.0e18 ? int64_t(most) : INT64_MAX) : l.freeBytes;
    s->left = s->limit;
  }
  fz_catch(ctx) {
    fz_drop_stream(ctx, chain);
    fz_rethrow(ctx);
  }
  return fz_new_stream(ctx, s, NextBoundedContent, DropBoundedContent);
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

// Why the last render on this thread was refused (its content was cut), as
// a NUL-terminated text: the bytes needed (terminator included), 0 when the
// render was not refused. A buffer too small is left alone and the reason
// kept; else it is copied and forgotten.
DUDA_API unsigned long DUDA_TakeRenderRefusal(char* buffer, unsigned long buflen) {
  if (tContentRefusal.empty()) return 0;
  const unsigned long need = static_cast<unsigned long>(tContentRefusal.size() + 1);
  if (!buffer || buflen < need) return need;
  memcpy(buffer, tContentRefusal.c_str(), need);
  tContentRefusal.clear();
  return need;
}
