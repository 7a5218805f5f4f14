// The size at which a page's images are decoded.
//
// MuPDF decodes an image at a power-of-two fraction of its size when it is
// drawn smaller (a JPEG by the decoder's own scaling, other codings by
// averaging), but it takes a fraction only while the image stays at least
// two pixels larger than the area it covers. A photo drawn at exactly half
// or a quarter of its size (a 300-dpi scan at 150 dpi, a 4000-pixel photo
// on a 2000-pixel page) misses the fraction by those two pixels: it is
// decoded in full and scaled down afterwards, which costs several times the
// decode at the size drawn. The link wraps fz_get_pixmap_from_image (called
// from the draw device) so that the fraction is taken whenever the decoded
// image still covers the area pixel for pixel; the image is then drawn as
// decoded, or scaled by a pixel or so. Nothing else changes: an image drawn
// larger than any fraction is decoded as before.
#include "engine.h"

#include <cmath>

extern "C" {

fz_pixmap* __real_fz_get_pixmap_from_image(fz_context* ctx, fz_image* image, const fz_irect* subarea, fz_matrix* ctm,
                                           int* w, int* h);

namespace {

// The pixel size of the image's sides under Ctm, as MuPDF measures them.
int SideLength(float X, float Y) {
  const float L = std::sqrt(X * X + Y * Y);
  return std::isfinite(L) && L < 1e9f ? int(L) : -1;
}

// The subsampling MuPDF chooses for an image of Iw x Ih drawn into Dw x Dh
// pixels (Slack 2), or the one that keeps it at least that size (Slack 0).
int Factor(int Iw, int Ih, int Dw, int Dh, int Slack) {
  int L = 0;
  while (L < 6 && (Iw >> (L + 1)) >= Dw + Slack && (Ih >> (L + 1)) >= Dh + Slack) ++L;
  return L;
}

}  // namespace

__attribute__((visibility("hidden"))) fz_pixmap* __wrap_fz_get_pixmap_from_image(fz_context* ctx, fz_image* image,
                                                                                 const fz_irect* subarea,
                                                                                 fz_matrix* ctm, int* w, int* h) {
  if (!image || !ctm || image->scalable || image->decoded || image->w <= 0 || image->h <= 0)
    return __real_fz_get_pixmap_from_image(ctx, image, subarea, ctm, w, h);
  int Dw = SideLength(ctm->a, ctm->b), Dh = SideLength(ctm->c, ctm->d);
  if (Dw > image->w) Dw = image->w;
  if (Dh > image->h) Dh = image->h;
  // Small images decode fast at any size; a degenerate matrix is MuPDF's.
  const float Det = ctm->a * ctm->d - ctm->b * ctm->c;
  if (Dw < 16 || Dh < 16 || !(std::fabs(Det) > 1e-6f))
    return __real_fz_get_pixmap_from_image(ctx, image, subarea, ctm, w, h);
  const int Theirs = Factor(image->w, image->h, Dw, Dh, 2), Ours = Factor(image->w, image->h, Dw, Dh, 0);
  if (Ours <= Theirs) return __real_fz_get_pixmap_from_image(ctx, image, subarea, ctm, w, h);
  // MuPDF is handed the image's matrix shrunk along the image's own axes so
  // that its measure asks for two pixels less than the fraction gives; it
  // then decodes at that fraction. What it hands back is put in terms of
  // the caller's matrix again: the matrix it returns maps the part decoded,
  // which it gives as a step before the matrix it was handed.
  const int Tw = (image->w >> Ours) - 2, Th = (image->h >> Ours) - 2;
  const float Sx = (float(Tw) + 0.5f) / std::sqrt(ctm->a * ctm->a + ctm->b * ctm->b);
  const float Sy = (float(Th) + 0.5f) / std::sqrt(ctm->c * ctm->c + ctm->d * ctm->d);
  const fz_matrix Given = *ctm;
  fz_matrix Shrunk = fz_pre_scale(Given, Sx, Sy);
  const fz_matrix Handed = Shrunk;
  int W2 = 0, H2 = 0;
  fz_pixmap* Pix = __real_fz_get_pixmap_from_image(ctx, image, subarea, &Shrunk, &W2, &H2);
  // Shrunk is now Part x Handed: Part x Given = Shrunk x Handed^-1 x Given.
  *ctm = fz_concat(fz_concat(Shrunk, fz_invert_matrix(Handed)), Given);
  if (w) *w = int(std::lround(W2 / Sx));
  if (h) *h = int(std::lround(H2 / Sy));
  return Pix;
}

}  // extern "C"
