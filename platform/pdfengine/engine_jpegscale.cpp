// A photo drawn smaller than it is stored, decoded and scaled a few rows at
// a time.
//
// The draw device shows a JPEG drawn smaller than it is in two steps: the
// power-of-two fraction that still covers the area is decoded whole (a
// 4000 x 3000 photo on a 1333 x 1000 page: 2000 x 1500, 9 MB, which the
// store then keeps), and that is scaled into a second pixmap of the drawn
// size before it is painted. Here libjpeg decodes the same fraction row by
// row and each row goes straight through the same filter, with the same
// weights and rounding, into one pixmap of the drawn size: the picture is
// the one the two steps give, and only that pixmap and a few rows beside it
// are held.
//
// Only what the two steps certainly do alike is taken: an opaque fill of
// an 8-bit grey or RGB baseline JPEG, upright and unclipped, scaled down on
// both axes. A file libjpeg reads only with a warning (damaged or cut
// short) is left to MuPDF's own decode, which reports it as before.
#include "engine.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace duda {

thread_local const fz_image* tOpaqueFill = nullptr;

namespace {

// The draw device's filter for scaling down ("simple": a smooth step over
// one destination pixel either side) and its weights in 1/256, one run of
// source pixels for each destination pixel.
struct Taps {
  std::vector<int> first, length, at, weight;
  int longest = 0;
};

float SmoothStep(float x) { return x >= 1 ? 0 : 1 + (2 * x - 3) * x * x; }

// Src pixels onto Dst (Dst < Src), placed at a whole pixel. A weight that
// rounds to nothing is dropped, except the first of a pixel, which keeps
// 1 (so an extreme reduction still sees something); the largest weight
// takes what the rounding left of 256.
Taps MakeTaps(int src, int dst) {
  Taps t;
  const float dstF = float(dst), ratio = float(dst) / float(src), window = float(src) / dstF;
  for (int j = 0; j < dst; ++j) {
    const float centre = (float(j) + 0.5f) * float(src) / dstF - 0.5f;
    const int l = int(std::ceil(centre - window)), r = int(std::floor(centre + window));
    const size_t start = t.weight.size();
    int first = -1;
    for (int i = std::max(l, 0); i <= r && i < src; ++i) {
      const float dist = std::fabs(float(j) + 0.5f - (float(i) + 0.5f) * dstF / float(src));
      const float f = SmoothStep(dist) * ratio;
      int w = int(256 * f + 0.5f);
      if (w == 0) {
        if (first >= 0 || !(f > 0)) continue;
        w = 1;
      }
      if (first < 0) first = i;
      t.weight.resize(start + size_t(i - first), 0);
      t.weight.push_back(w);
    }
    if (first < 0) {
      first = std::clamp(int(std::lround(centre)), 0, src - 1);
      t.weight.push_back(256);
    }
    int sum = 0;
    size_t top = start;
    for (size_t k = start; k < t.weight.size(); ++k) {
      sum += t.weight[k];
      if (t.weight[k] > t.weight[top]) top = k;
    }
    t.weight[top] += 256 - sum;
    const int len = int(t.weight.size() - start);
    t.first.push_back(first);
    t.length.push_back(len);
    t.at.push_back(int(start));
    t.longest = std::max(t.longest, len);
  }
  return t;
}

// One decoded row onto the columns of the drawn size.
template <int N>
void ScaleRow(const unsigned char* src, unsigned char* dst, const Taps& t) {
  const int count = int(t.first.size());
  for (int j = 0; j < count; ++j) {
    const unsigned char* s = src + size_t(t.first[j]) * N;
    const int* w = &t.weight[size_t(t.at[j])];
    int acc[N];
    for (int c = 0; c < N; ++c) acc[c] = 128;
    for (int k = 0, len = t.length[j]; k < len; ++k)
      for (int c = 0; c < N; ++c) acc[c] += s[k * N + c] * w[k];
    for (int c = 0; c < N; ++c) dst[j * N + c] = static_cast<unsigned char>(acc[c] >> 8);
  }
}

// libjpeg's error manager: an error leaves by Jump, a warning is counted.
struct JpegErrors {
  jpeg_error_mgr mgr;  // first: libjpeg hands this member back
  std::jmp_buf jump;
  bool warned;
};

void ErrorExit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); }
void EmitMessage(j_common_ptr c, int level) {
  if (level < 0) reinterpret_cast<JpegErrors*>(c->err)->warned = true;
}
void Quiet(j_common_ptr) {}

// What a decode needs beside libjpeg's state; owned by the caller.
struct Rows {
  Taps across, down;
  int n = 0, srcW = 0, srcH = 0;      // components, the size decoded
  std::vector<unsigned char> decoded;  // one row as libjpeg gives it
  std::vector<unsigned char> ring;     // the rows scaled across that the rows down still need
  std::vector<int> sum;                // one destination row being summed
  std::vector<unsigned char> out;      // that row as bytes
  // Where row Y of the drawn size goes (its Out bytes, Tw x N).
  void (*put)(void* to, int y, const unsigned char* row);
  void* to;
  int tw = 0, th = 0;
};

// The JPEG's header, read under Errors. False on a libjpeg error.
bool ReadHeader(jpeg_decompress_struct* jd, JpegErrors* errors, const unsigned char* data, size_t size) {
  if (setjmp(errors->jump)) return false;
  jpeg_create_decompress(jd);
  jpeg_mem_src(jd, data, static_cast<unsigned long>(size));
  return jpeg_read_header(jd, TRUE) == JPEG_HEADER_OK;
}

// Decodes at 1/Denominator and scales into R's rows, reading every row so that
// a warning anywhere is seen. False on a libjpeg error or a size that is
// not the one planned.
bool DecodeScaled(jpeg_decompress_struct* jd, JpegErrors* errors, int denominator, Rows* r) {
  if (setjmp(errors->jump)) return false;
  jd->scale_num = 1;
  jd->scale_denom = static_cast<unsigned int>(denominator);
  jd->out_color_space = r->n == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_start_decompress(jd);
  if (int(jd->output_width) != r->srcW || int(jd->output_height) != r->srcH || jd->output_components != r->n)
    return false;
  const int height = r->srcH, rowBytes = r->tw * r->n, ringRows = r->down.longest;
  int read = 0;
  for (int y = 0; y < r->th; ++y) {
    const int first = r->down.first[size_t(y)], len = r->down.length[size_t(y)];
    if (first + len > height) return false;
    while (read < first + len) {
      JSAMPROW row = r->decoded.data();
      if (jpeg_read_scanlines(jd, &row, 1) != 1) return false;
      unsigned char* to = &r->ring[size_t(read % ringRows) * size_t(rowBytes)];
      if (r->n == 3) ScaleRow<3>(row, to, r->across);
      else ScaleRow<1>(row, to, r->across);
      ++read;
    }
    std::fill(r->sum.begin(), r->sum.end(), 128);
    const int* w = &r->down.weight[size_t(r->down.at[size_t(y)])];
    for (int k = 0; k < len; ++k) {
      const unsigned char* from = &r->ring[size_t((first + k) % ringRows) * size_t(rowBytes)];
      int* s = r->sum.data();
      for (int x = 0; x < rowBytes; ++x) s[x] += from[x] * w[k];
    }
    for (int x = 0; x < rowBytes; ++x) r->out[size_t(x)] = static_cast<unsigned char>(r->sum[size_t(x)] >> 8);
    r->put(r->to, y, r->out.data());
  }
  while (int(jd->output_scanline) < height) {
    JSAMPROW row = r->decoded.data();
    if (jpeg_read_scanlines(jd, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(jd);
  return true;
}

// Whether the JPEG is decoded as MuPDF decodes it (grey for one
// component; for three YCbCr, as the image's colour transform says unless
// an Adobe marker says otherwise, where libjpeg takes it for YCbCr too: not
// for components named R, G and B) at the planned size.
bool Takes(const jpeg_decompress_struct& jd, const fz_image* image, int colorTransform) {
  if (jd.progressive_mode || int(jd.image_width) != image->w || int(jd.image_height) != image->h ||
      jd.num_components != image->n || jd.data_precision != 8)
    return false;
  if (jd.num_components == 1) return true;
  const bool ycc = jd.saw_Adobe_marker ? jd.Adobe_transform == 1 : colorTransform != 0;
  return ycc && jd.jpeg_color_space == JCS_YCbCr;
}

// A pixmap without alpha, or null when MuPDF refused it (the memory budget).
fz_pixmap* NewPixmap(fz_context* ctx, fz_colorspace* cs, int w, int h) {
  fz_pixmap* volatile pix = nullptr;
  fz_try(ctx) { pix = fz_new_pixmap(ctx, cs, w, h, nullptr, 0); }
  fz_catch(ctx) { pix = nullptr; }
  return pix;
}


// What a decode at the drawn size works from: the JPEG's bytes, the
// fraction decoded (1/D, PW x PH) and the grid-fitted matrix of the area
// (TW x TH whole pixels).
struct Plan {
  fz_compressed_buffer* cb = nullptr;
  int d = 1, pw = 0, ph = 0, tw = 0, th = 0;
  fz_matrix m{};
};

// Whether the image drawn by Ctm is one taken here, and its plan: what the
// draw device would decode at F.ours and then scale down on both sides.
bool PlanFor(fz_context* ctx, const fz_image* image, const DrawnFraction& f, const fz_matrix& ctm, Plan& p) {
  if (f.ours > 3 || image->bpc != 8 || image->imagemask || image->use_colorkey || image->use_decode ||
      image->orientation > 1 || !image->colorspace)
    return false;
  const enum fz_colorspace_type type = fz_colorspace_type(ctx, image->colorspace);
  if (!((type == FZ_COLORSPACE_RGB && image->n == 3) || (type == FZ_COLORSPACE_GRAY && image->n == 1))) return false;
  if (!(ctm.a > 0 && ctm.d > 0 && ctm.b == 0 && ctm.c == 0)) return false;
  p.cb = fz_compressed_image_buffer(ctx, const_cast<fz_image*>(image));
  if (!p.cb || p.cb->params.type != FZ_IMAGE_JPEG || !p.cb->buffer || !p.cb->buffer->data || p.cb->buffer->len < 4)
    return false;
  // The fraction decoded; the draw device scales it only when the area is
  // smaller on both sides, to the area widened to whole pixels.
  p.d = 1 << f.ours;
  p.pw = (image->w + p.d - 1) / p.d;
  p.ph = (image->h + p.d - 1) / p.d;
  if (!(f.w < p.pw && f.h < p.ph)) return false;
  p.m = fz_gridfit_matrix(0, ctm);
  if (!(p.m.a >= 1 && p.m.d >= 1 && p.m.a < float(p.pw) && p.m.d < float(p.ph))) return false;
  p.tw = int(p.m.a);
  p.th = int(p.m.d);
  return true;
}

// Decodes and scales by the plan into Put's rows. False, with nothing
// given to Put or what it was given to be dropped, when libjpeg cannot
// read the JPEG as planned or warns.
bool Decode(const fz_image* image, const Plan& p, void (*put)(void*, int, const unsigned char*), void* to) {
  JpegErrors errors{};
  jpeg_decompress_struct jd{};
  jd.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = ErrorExit;
  errors.mgr.emit_message = EmitMessage;
  errors.mgr.output_message = Quiet;
  struct Destroy {
    jpeg_decompress_struct* jd;
    ~Destroy() { jpeg_destroy_decompress(jd); }
  } destroy{&jd};
  if (!ReadHeader(&jd, &errors, p.cb->buffer->data, p.cb->buffer->len) ||
      !Takes(jd, image, p.cb->params.u.jpeg.color_transform))
    return false;
  Rows r;
  r.n = image->n;
  r.srcW = p.pw;
  r.srcH = p.ph;
  r.tw = p.tw;
  r.th = p.th;
  r.across = MakeTaps(p.pw, p.tw);
  r.down = MakeTaps(p.ph, p.th);
  r.decoded.resize(size_t(p.pw) * size_t(r.n));
  r.ring.resize(size_t(r.down.longest) * size_t(p.tw) * size_t(r.n));
  r.sum.resize(size_t(p.tw) * size_t(r.n));
  r.out.resize(r.sum.size());
  r.put = put;
  r.to = to;
  return DecodeScaled(&jd, &errors, p.d, &r) && !errors.warned;
}

void PutInPixmap(void* to, int y, const unsigned char* row) {
  fz_pixmap* pix = static_cast<fz_pixmap*>(to);
  std::memcpy(pix->samples + size_t(y) * size_t(pix->stride), row, size_t(pix->w) * size_t(pix->n));
}

// A page's pixels where the rows of a planned image go.
struct PageTarget {
  fz_pixmap* page;
  fz_irect clip;  // inside the page
  int x, y;       // where the image's first pixel goes
  int w;          // the image's drawn width: a row's pixels
};

void PutInPage(void* to, int y, const unsigned char* row) {
  const PageTarget* t = static_cast<const PageTarget*>(to);
  const int py = t->y + y;
  if (py < t->clip.y0 || py >= t->clip.y1) return;
  const int x0 = std::max(t->x, t->clip.x0), x1 = std::min(t->x + t->w, t->clip.x1);
  if (x0 >= x1) return;
  std::memcpy(t->page->samples + size_t(py - t->page->y) * size_t(t->page->stride) + size_t(x0 - t->page->x) * 3,
              row + size_t(x0 - t->x) * 3, size_t(x1 - x0) * 3);
}

}  // namespace

fz_pixmap* DecodeJpegAtDrawnSize(fz_context* ctx, fz_image* image, const DrawnFraction& f, const fz_irect* subarea,
                                 fz_matrix* ctm, int* w, int* h) {
  Plan p;
  if (image != tOpaqueFill || !PlanFor(ctx, image, f, *ctm, p)) return nullptr;
  if (subarea && (subarea->x0 > 0 || subarea->y0 > 0 || subarea->x1 < image->w || subarea->y1 < image->h))
    return nullptr;
  fz_pixmap* pix = NewPixmap(ctx, image->colorspace, p.tw, p.th);
  if (!pix) return nullptr;
  pix->x = int(p.m.e);
  pix->y = int(p.m.f);
  if (!Decode(image, p, PutInPixmap, pix)) {
    fz_drop_pixmap(ctx, pix);
    return nullptr;
  }
  *ctm = p.m;
  if (w) *w = p.tw;
  if (h) *h = p.th;
  return pix;
}

bool PaintJpegAtDrawnSize(fz_context* ctx, fz_image* image, const fz_matrix& ctm, fz_pixmap* page,
                          const fz_irect& clip) {
  // An RGB photo onto RGB pixels is copied as it is painted; it lies inside
  // the area drawn, so the draw device would have decoded it whole.
  DrawnFraction f;
  Plan p;
  if (!page || page->n != 3 || page->alpha || page->colorspace != fz_device_rgb(ctx) ||
      image->colorspace != fz_device_rgb(ctx) || !FractionFor(image, ctm, f) || !PlanFor(ctx, image, f, ctm, p))
    return false;
  const fz_irect area = fz_intersect_irect(clip, fz_pixmap_bbox(ctx, page));
  const fz_rect box = fz_transform_rect(fz_unit_rect, ctm);
  if (box.x0 < float(area.x0) || box.y0 < float(area.y0) || box.x1 > float(area.x1) || box.y1 > float(area.y1))
    return false;
  // A JPEG that libjpeg stops on or warns about halfway goes back to the
  // draw device, whose own decode paints the whole area again over the rows
  // painted here (what it cannot read it pads, as it always did).
  PageTarget t{page, area, int(p.m.e), int(p.m.f), p.tw};
  return Decode(image, p, PutInPage, &t);
}

}  // namespace duda
