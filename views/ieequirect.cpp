/*
 * Renders a flat perspective view from a panorama whose columns are longitudes and rows latitudes.
 * The constructor keeps its own ie24RGB copy of the source, and Render reads the camera fields
 * afresh on each call. Each target pixel becomes a ray, the ray a longitude and latitude, and
 * those a source position that is sampled by nearest pixel or by blending four.
 */
#include "ieequirect.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;

}  // namespace

TIEEquirectangularRenderer::TIEEquirectangularRenderer(const TIEBitmap& Source) {
  // An empty source leaves fSource empty, and Render then fills the target with 0.
  if (Source.IsEmpty()) return;
  fSource.Allocate(1, 1, ie24RGB);
  fSource.CopyAndConvertFormat(Source);
}

void TIEEquirectangularRenderer::Render(TIEBitmap& Target, int Width, int Height) {
  if (Width <= 0 || Height <= 0) return;
  if (Target.Width() != Width || Target.Height() != Height || Target.PixelFormat() != ie24RGB)
    Target.Allocate(Width, Height, ie24RGB);
  const int SW = fSource.Width(), SH = fSource.Height();
  if (SW <= 0 || SH <= 0) {
    Target.Fill(0);
    return;
  }
  const double Heading = std::isfinite(m_cam_heading) ? std::fmod(m_cam_heading, 360.0) * kRad : 0;
  const double Pitch = std::isfinite(m_cam_pitch) ? std::clamp(m_cam_pitch, 0.0, 180.0) : 90.0;
  // Pitch 90 is level, 0 looks straight down and 180 straight up.
  const double Elev = (Pitch - 90.0) * kRad;
  // The limits keep the tangent finite and above 0; 90 degrees gives T = 1.
  const double Fov = std::isfinite(m_cam_fov) ? std::clamp(m_cam_fov, 1.0, 179.0) : 90.0;
  const double T = std::tan(Fov * kRad / 2);
  const double sh = std::sin(Heading), ch = std::cos(Heading), se = std::sin(Elev), ce = std::cos(Elev);
  // Camera frame: forward, right and up vectors in world space (y up,
  // heading 0 looks along +z).
  const double F[3] = {sh * ce, se, ch * ce};
  const double R[3] = {ch, 0, -sh};
  const double U[3] = {-sh * se, ce, -ch * se};
  const bool High = m_quality == ierqHigh;
  auto Src = [&](int x, int y) { return fSource.Scanline(y) + (size_t)x * 3; };
  for (int y = 0; y < Height; ++y) {
    uint8_t* d = Target.GetScanLine(y);
    // The field of view is horizontal; Height / Width keeps pixels square. At 800 x 400 and 90
    // degrees, u spans -1 to 1 and v 0.5 to -0.5.
    const double v = (1.0 - 2.0 * (y + 0.5) / Height) * T * Height / Width;
    for (int x = 0; x < Width; ++x, d += 3) {
      const double u = (2.0 * (x + 0.5) / Width - 1.0) * T;
      const double dx = F[0] + u * R[0] + v * U[0];
      const double dy = F[1] + u * R[1] + v * U[1];
      const double dz = F[2] + u * R[2] + v * U[2];
      const double Lon = std::atan2(dx, dz);
      const double Lat = std::atan2(dy, std::sqrt(dx * dx + dz * dz));
      // Pixel centres lie at halves, hence the - 0.5: with SW 4000, longitude 0 gives 1999.5,
      // midway between columns 1999 and 2000.
      double sx = (Lon / (2 * kPi) + 0.5) * SW - 0.5;
      double sy = (0.5 - Lat / kPi) * SH - 0.5;
      if (!High) {
        int ix = (int)std::floor(sx + 0.5) % SW;
        if (ix < 0) ix += SW;
        const int iy = std::clamp((int)std::floor(sy + 0.5), 0, SH - 1);
        const uint8_t* s = Src(ix, iy);
        d[0] = s[0], d[1] = s[1], d[2] = s[2];
        continue;
      }
      const double fx0 = std::floor(sx), fy0 = std::floor(sy);
      const double fx = sx - fx0, fy = sy - fy0;
      // Columns wrap round: sx = -0.5 blends the last column with the first, so no seam shows.
      // Rows are clamped, repeating the edge row at the poles.
      int x0 = (int)fx0 % SW;
      if (x0 < 0) x0 += SW;
      const int x1 = (x0 + 1) % SW;
      const int y0 = std::clamp((int)fy0, 0, SH - 1), y1 = std::clamp((int)fy0 + 1, 0, SH - 1);
      const uint8_t *a = Src(x0, y0), *b = Src(x1, y0), *c = Src(x0, y1), *e = Src(x1, y1);
      for (int k = 0; k < 3; ++k) {
        const double Top = a[k] + (b[k] - a[k]) * fx, Bottom = c[k] + (e[k] - c[k]) * fx;
        d[k] = (uint8_t)std::lround(std::clamp(Top + (Bottom - Top) * fy, 0.0, 255.0));
      }
    }
  }
}
