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

#include <algorithm>
#include <cmath>
#include <cstring>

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

// Shrunk x Handed^-1 x Given in double, as MuPDF's row-vector matrices
// (a b 0 / c d 0 / e f 1); Given itself when MuPDF left the matrix as it
// was handed (the whole image decoded).
fz_matrix Unshrunk(const fz_matrix& Shrunk, const fz_matrix& Handed, const fz_matrix& Given) {
  if (std::memcmp(&Shrunk, &Handed, sizeof Shrunk) == 0) return Given;
  struct M {
    double a, b, c, d, e, f;
  };
  auto Mul = [](const M& L, const M& R) {
    return M{L.a * R.a + L.b * R.c, L.a * R.b + L.b * R.d, L.c * R.a + L.d * R.c,
             L.c * R.b + L.d * R.d, L.e * R.a + L.f * R.c + R.e, L.e * R.b + L.f * R.d + R.f};
  };
  const M H{Handed.a, Handed.b, Handed.c, Handed.d, Handed.e, Handed.f};
  const double Det = H.a * H.d - H.b * H.c;
  const M Inv{H.d / Det, -H.b / Det, -H.c / Det, H.a / Det, (H.c * H.f - H.d * H.e) / Det,
              (H.b * H.e - H.a * H.f) / Det};
  const M R = Mul(Mul(M{Shrunk.a, Shrunk.b, Shrunk.c, Shrunk.d, Shrunk.e, Shrunk.f}, Inv),
                  M{Given.a, Given.b, Given.c, Given.d, Given.e, Given.f});
  return fz_make_matrix(float(R.a), float(R.b), float(R.c), float(R.d), float(R.e), float(R.f));
}

}  // namespace

}  // extern "C"

namespace duda {

bool FractionFor(const fz_image* image, const fz_matrix& ctm, DrawnFraction& f) {
  if (!image || image->scalable || image->decoded || image->w <= 0 || image->h <= 0) return false;
  f.w = std::min(SideLength(ctm.a, ctm.b), image->w);
  f.h = std::min(SideLength(ctm.c, ctm.d), image->h);
  // Small images decode fast at any size; a degenerate matrix is MuPDF's.
  const float Det = ctm.a * ctm.d - ctm.b * ctm.c;
  if (f.w < 16 || f.h < 16 || !(std::fabs(Det) > 1e-6f)) return false;
  f.theirs = Factor(image->w, image->h, f.w, f.h, 2);
  f.ours = Factor(image->w, image->h, f.w, f.h, 0);
  return true;
}

}  // namespace duda

extern "C" {

__attribute__((visibility("hidden"))) fz_pixmap* __wrap_fz_get_pixmap_from_image(fz_context* ctx, fz_image* image,
                                                                                 const fz_irect* subarea,
                                                                                 fz_matrix* ctm, int* w, int* h) {
  duda::DrawnFraction F;
  if (!ctm || !duda::FractionFor(image, *ctm, F)) return __real_fz_get_pixmap_from_image(ctx, image, subarea, ctm, w, h);
  const int Theirs = F.theirs, Ours = F.ours;
  if (fz_pixmap* Drawn = duda::DecodeJpegAtDrawnSize(ctx, image, F, subarea, ctm, w, h)) return Drawn;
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
  // Shrunk is now Part x Handed: Part x Given = Shrunk x Handed^-1 x Given,
  // worked out in double: in float the whole image came back a few
  // millionths of a pixel off the caller's size, and MuPDF then resamples
  // a picture drawn pixel for pixel (a quarter of a pixel's blur).
  *ctm = Unshrunk(Shrunk, Handed, Given);
  // The size drawn is the one MuPDF gives for the caller's matrix (it
  // truncates, as here). The draw device scales the image when that is
  // less than the decoded size: worked back from the shrunk size it came a
  // pixel short (1999 for a 2000-pixel image drawn 2000 wide), and a photo
  // drawn pixel for pixel went through the scaler into a second pixmap of
  // its size.
  if (w) *w = SideLength(Given.a, Given.b);
  if (h) *h = SideLength(Given.c, Given.d);
  return Pix;
}

}  // extern "C"
