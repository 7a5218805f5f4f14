// DeviceCMYK as other renderers of this interface show it: a device between
// the interpreter and the draw device turns CMYK colours (paths, text, image
// masks, soft-mask backdrops and CMYK images) into RGB with the customary
// 16-corner interpolation of the press colours, in place of the plain
// complement arithmetic the library falls back to without colour profiles.
#include "engine.h"

namespace duda {

// RGB of the 16 corners of the CMYK cube, index c*8 + m*4 + y*2 + k.
static const float kCorner[16][3] = {
    {1, 1, 1},                {0.1373f, 0.1216f, 0.1255f}, {1, 0.9490f, 0},      {0.1098f, 0.1020f, 0},
    {0.9255f, 0, 0.5490f},    {0.1412f, 0, 0},             {0.9294f, 0.1098f, 0.1412f}, {0.1333f, 0, 0},
    {0, 0.6784f, 0.9373f},    {0, 0.0588f, 0.1412f},       {0, 0.6510f, 0.3137f}, {0, 0.0745f, 0},
    {0.1804f, 0.1922f, 0.5725f}, {0, 0, 0.0078f},          {0.2118f, 0.2119f, 0.2235f}, {0, 0, 0}};

static void CmykToRgb(const float* cmyk, float* rgb) {
  float v[4], w[4];
  for (int i = 0; i < 4; ++i) {
    v[i] = cmyk[i] < 0 ? 0 : cmyk[i] > 1 ? 1 : cmyk[i];
    w[i] = 1 - v[i];
  }
  rgb[0] = rgb[1] = rgb[2] = 0;
  for (int corner = 0; corner < 16; ++corner) {
    float x = 1;
    for (int i = 0; i < 4; ++i) x *= (corner >> (3 - i)) & 1 ? v[i] : w[i];
    if (x == 0) continue;
    for (int k = 0; k < 3; ++k) rgb[k] += kCorner[corner][k] * x;
  }
  for (int k = 0; k < 3; ++k) rgb[k] = rgb[k] > 1 ? 1 : rgb[k];
}

struct CmykDevice {
  fz_device super;
  fz_device* target;
  // Where the target draws (null: not known), and how many clips, masks,
  // groups and tiles it has open: only with none is a photo painted there
  // straight, as the draw device would paint it.
  fz_pixmap* page;
  fz_irect clip;
  int open;
  bool plainRgb;  // DeviceRGB is not mapped to another space (an output intent)
};

static fz_device* T(fz_device* dev) { return reinterpret_cast<CmykDevice*>(dev)->target; }
static CmykDevice* D(fz_device* dev) { return reinterpret_cast<CmykDevice*>(dev); }

// Colour in CMYK: converted into Out and the RGB space returned; else as is.
static fz_colorspace* Fix(fz_context* ctx, fz_colorspace* cs, const float* color, float* out, const float** use) {
  *use = color;
  if (!cs || !color || !fz_colorspace_is_cmyk(ctx, cs)) return cs;
  CmykToRgb(color, out);
  *use = out;
  return fz_device_rgb(ctx);
}

static void FillPath(fz_context* ctx, fz_device* dev, const fz_path* p, int eo, fz_matrix m, fz_colorspace* cs,
                     const float* c, float a, fz_color_params cp) {
  float rgb[3];
  const float* u;
  cs = Fix(ctx, cs, c, rgb, &u);
  fz_fill_path(ctx, T(dev), p, eo, m, cs, u, a, cp);
}
static void StrokePath(fz_context* ctx, fz_device* dev, const fz_path* p, const fz_stroke_state* s, fz_matrix m,
                       fz_colorspace* cs, const float* c, float a, fz_color_params cp) {
  float rgb[3];
  const float* u;
  cs = Fix(ctx, cs, c, rgb, &u);
  fz_stroke_path(ctx, T(dev), p, s, m, cs, u, a, cp);
}
static void ClipPath(fz_context* ctx, fz_device* dev, const fz_path* p, int eo, fz_matrix m, fz_rect sc) {
  ++D(dev)->open;
  fz_clip_path(ctx, T(dev), p, eo, m, sc);
}
static void ClipStrokePath(fz_context* ctx, fz_device* dev, const fz_path* p, const fz_stroke_state* s, fz_matrix m,
                           fz_rect sc) {
  ++D(dev)->open;
  fz_clip_stroke_path(ctx, T(dev), p, s, m, sc);
}
static void FillText(fz_context* ctx, fz_device* dev, const fz_text* t, fz_matrix m, fz_colorspace* cs,
                     const float* c, float a, fz_color_params cp) {
  float rgb[3];
  const float* u;
  cs = Fix(ctx, cs, c, rgb, &u);
  fz_fill_text(ctx, T(dev), t, m, cs, u, a, cp);
}
static void StrokeText(fz_context* ctx, fz_device* dev, const fz_text* t, const fz_stroke_state* s, fz_matrix m,
                       fz_colorspace* cs, const float* c, float a, fz_color_params cp) {
  float rgb[3];
  const float* u;
  cs = Fix(ctx, cs, c, rgb, &u);
  fz_stroke_text(ctx, T(dev), t, s, m, cs, u, a, cp);
}
static void ClipText(fz_context* ctx, fz_device* dev, const fz_text* t, fz_matrix m, fz_rect sc) {
  ++D(dev)->open;
  fz_clip_text(ctx, T(dev), t, m, sc);
}
static void ClipStrokeText(fz_context* ctx, fz_device* dev, const fz_text* t, const fz_stroke_state* s, fz_matrix m,
                           fz_rect sc) {
  ++D(dev)->open;
  fz_clip_stroke_text(ctx, T(dev), t, s, m, sc);
}
static void IgnoreText(fz_context* ctx, fz_device* dev, const fz_text* t, fz_matrix m) {
  fz_ignore_text(ctx, T(dev), t, m);
}
static void FillShade(fz_context* ctx, fz_device* dev, fz_shade* s, fz_matrix m, float a, fz_color_params cp) {
  fz_fill_shade(ctx, T(dev), s, m, a, cp);
}

// A CMYK image is decoded at the size it is drawn, converted, and drawn
// as RGB (its alpha kept).
static fz_image* RgbImage(fz_context* ctx, fz_image* img, fz_matrix ctm) {
  fz_matrix m = ctm;
  int w = 0, h = 0;
  fz_pixmap* src = fz_get_pixmap_from_image(ctx, img, nullptr, &m, &w, &h);
  fz_pixmap* dst = nullptr;
  fz_image* out = nullptr;
  fz_var(dst);
  fz_var(out);
  fz_try(ctx) {
    if (!fz_colorspace_is_cmyk(ctx, src->colorspace) || src->n - src->alpha != 4) {
      out = nullptr;
    } else {
      dst = fz_new_pixmap(ctx, fz_device_rgb(ctx), src->w, src->h, nullptr, src->alpha);
      dst->xres = src->xres;
      dst->yres = src->yres;
      for (int y = 0; y < src->h; ++y) {
        const unsigned char* s = src->samples + size_t(y) * size_t(src->stride);
        unsigned char* d = dst->samples + size_t(y) * size_t(dst->stride);
        for (int x = 0; x < src->w; ++x, s += src->n, d += dst->n) {
          float a = src->alpha ? s[4] / 255.0f : 1.0f;
          float cmyk[4], rgb[3];
          for (int k = 0; k < 4; ++k) cmyk[k] = a > 0 ? s[k] / 255.0f / a : 0;
          CmykToRgb(cmyk, rgb);
          for (int k = 0; k < 3; ++k) d[k] = static_cast<unsigned char>(rgb[k] * a * 255.0f + 0.5f);
          if (src->alpha) d[3] = s[4];
        }
      }
      out = fz_new_image_from_pixmap(ctx, dst, img->mask);
    }
  }
  fz_always(ctx) {
    fz_drop_pixmap(ctx, dst);
    fz_drop_pixmap(ctx, src);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return out;
}

static bool IsCmykImage(fz_context* ctx, fz_image* img) {
  fz_colorspace* cs = img->colorspace;
  if (cs && fz_colorspace_type(ctx, cs) == FZ_COLORSPACE_INDEXED) cs = cs->u.indexed.base;
  return cs && fz_colorspace_is_cmyk(ctx, cs);
}

static void FillImage(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix m, float a, fz_color_params cp) {
  if (!IsCmykImage(ctx, img)) {
    // An opaque photo that the draw device would scale down is decoded at
    // the size drawn (engine_jpegscale.cpp): painted straight into the page
    // when nothing is open there, else handed to the draw device so.
    CmykDevice* c = D(dev);
    if (a == 1 && c->page && c->open == 0 && c->plainRgb && cp.op == 0 &&
        !(T(dev)->hints & FZ_DONT_INTERPOLATE_IMAGES) && PaintJpegAtDrawnSize(ctx, img, m, c->page, c->clip))
      return;
    const fz_image* volatile was = tOpaqueFill;
    tOpaqueFill = a == 1 && !(T(dev)->hints & FZ_DONT_INTERPOLATE_IMAGES) ? img : nullptr;
    fz_try(ctx) { fz_fill_image(ctx, T(dev), img, m, a, cp); }
    fz_always(ctx) { tOpaqueFill = was; }
    fz_catch(ctx) { fz_rethrow(ctx); }
    return;
  }
  fz_image* rgb = RgbImage(ctx, img, m);
  fz_try(ctx) { fz_fill_image(ctx, T(dev), rgb ? rgb : img, m, a, cp); }
  fz_always(ctx) { fz_drop_image(ctx, rgb); }
  fz_catch(ctx) { fz_rethrow(ctx); }
}
static void FillImageMask(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix m, fz_colorspace* cs,
                          const float* c, float a, fz_color_params cp) {
  float rgb[3];
  const float* u;
  cs = Fix(ctx, cs, c, rgb, &u);
  fz_fill_image_mask(ctx, T(dev), img, m, cs, u, a, cp);
}
static void ClipImageMask(fz_context* ctx, fz_device* dev, fz_image* img, fz_matrix m, fz_rect sc) {
  ++D(dev)->open;
  fz_clip_image_mask(ctx, T(dev), img, m, sc);
}
static void PopClip(fz_context* ctx, fz_device* dev) {
  --D(dev)->open;
  fz_pop_clip(ctx, T(dev));
}
static void BeginMask(fz_context* ctx, fz_device* dev, fz_rect area, int lum, fz_colorspace* cs, const float* bc,
                      fz_color_params cp) {
  float rgb[3];
  const float* u;
  cs = Fix(ctx, cs, bc, rgb, &u);
  ++D(dev)->open;
  fz_begin_mask(ctx, T(dev), area, lum, cs, u, cp);
}
static void EndMask(fz_context* ctx, fz_device* dev) { fz_end_mask(ctx, T(dev)); }
static void BeginGroup(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace* cs, int iso, int ko, int bm,
                       float a) {
  // Colours arrive here converted already; a CMYK group blends in RGB.
  if (cs && fz_colorspace_is_cmyk(ctx, cs)) cs = fz_device_rgb(ctx);
  ++D(dev)->open;
  fz_begin_group(ctx, T(dev), area, cs, iso, ko, bm, a);
}
static void EndGroup(fz_context* ctx, fz_device* dev) {
  --D(dev)->open;
  fz_end_group(ctx, T(dev));
}
static int BeginTile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xs, float ys, fz_matrix m,
                     int id) {
  ++D(dev)->open;
  return fz_begin_tile_id(ctx, T(dev), area, view, xs, ys, m, id);
}
static void EndTile(fz_context* ctx, fz_device* dev) {
  --D(dev)->open;
  fz_end_tile(ctx, T(dev));
}
static void RenderFlags(fz_context* ctx, fz_device* dev, int set, int clear) {
  fz_render_flags(ctx, T(dev), set, clear);
}
static void SetDefaultColorspaces(fz_context* ctx, fz_device* dev, fz_default_colorspaces* d) {
  D(dev)->plainRgb = !d || fz_default_rgb(ctx, d) == fz_device_rgb(ctx);
  fz_set_default_colorspaces(ctx, T(dev), d);
}
static void BeginLayer(fz_context* ctx, fz_device* dev, const char* name) { fz_begin_layer(ctx, T(dev), name); }
static void EndLayer(fz_context* ctx, fz_device* dev) { fz_end_layer(ctx, T(dev)); }
static void CloseDevice(fz_context* ctx, fz_device* dev) { fz_close_device(ctx, T(dev)); }
static void DropDevice(fz_context* ctx, fz_device* dev) { fz_drop_device(ctx, T(dev)); }

// Takes over Target (dropped with the new device).
fz_device* NewCmykDevice(fz_context* ctx, fz_device* target, fz_pixmap* page, fz_irect clip) {
  CmykDevice* volatile dev = nullptr;
  fz_try(ctx) { dev = fz_new_derived_device(ctx, CmykDevice); }
  fz_catch(ctx) {
    fz_drop_device(ctx, target);
    fz_rethrow(ctx);
  }
  dev->target = target;
  dev->page = page;
  dev->clip = clip;
  dev->open = 0;
  dev->plainRgb = true;
  fz_device* d = &dev->super;
  d->close_device = CloseDevice;
  d->drop_device = DropDevice;
  d->fill_path = FillPath;
  d->stroke_path = StrokePath;
  d->clip_path = ClipPath;
  d->clip_stroke_path = ClipStrokePath;
  d->fill_text = FillText;
  d->stroke_text = StrokeText;
  d->clip_text = ClipText;
  d->clip_stroke_text = ClipStrokeText;
  d->ignore_text = IgnoreText;
  d->fill_shade = FillShade;
  d->fill_image = FillImage;
  d->fill_image_mask = FillImageMask;
  d->clip_image_mask = ClipImageMask;
  d->pop_clip = PopClip;
  d->begin_mask = BeginMask;
  d->end_mask = EndMask;
  d->begin_group = BeginGroup;
  d->end_group = EndGroup;
  d->begin_tile = BeginTile;
  d->end_tile = EndTile;
  d->render_flags = RenderFlags;
  d->set_default_colorspaces = SetDefaultColorspaces;
  d->begin_layer = BeginLayer;
  d->end_layer = EndLayer;
  d->hints = target->hints;
  d->flags = target->flags;
  return d;
}

}  // namespace duda
