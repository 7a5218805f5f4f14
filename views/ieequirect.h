// TIEEquirectangularRenderer: shows an equirectangular (360 x 180 degree)
// image as the view of a camera inside the sphere. Installed as a view's
// virtual bitmap provider. The heading turns about the vertical axis and
// wraps (0 looks at the centre column of the source); the pitch runs from 0
// (straight down) over 90 (the horizon, the starting position) to 180
// (straight up). ierqLow samples the nearest source pixel, ierqHigh
// interpolates bilinearly.
#pragma once

#include "derorirview.h"
#include "iebitmap.h"

enum TIERenderQuality { ierqLow, ierqHigh };

class TIEEquirectangularRenderer : public TIEVirtualBitmapProvider {
public:
  // Takes a 24-bit copy of Source.
  explicit TIEEquirectangularRenderer(const TIEBitmap& Source);

  double m_cam_heading = 0;  // degrees, any value
  double m_cam_pitch = 90;   // degrees, 0 .. 180
  double m_cam_fov = 90;     // horizontal field of view in degrees
  TIERenderQuality m_quality = ierqLow;

  void Render(TIEBitmap& Target, int Width, int Height) override;

private:
  TIEBitmap fSource;
};
