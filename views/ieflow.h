// The two kinds of image flow.
//
// TIEHorizontalFlow: the images in a row. The current image stands in the
// middle, facing the viewer, at CurrentImageZoom; the others stand at
// ImagesZoom on both sides, HorizontalDistance pixels apart, turned by
// RotateAngle degrees towards the middle, their inner edges farther away
// (Depth: how strongly the far edge shrinks). Every image is fitted into a
// box of ImagesHorizontalPercentage of the view's width and
// ImagesVerticalPercentage of its height; all stand on one floor line.
//
// TIECircularFlow: the images on an ellipse seen from above, VisibleImages
// places around it, the current image in front at CurrentImageZoom and the
// image behind at ImagesZoom. Every image is fitted into a square of
// ImagesSizePercentage of the view's height; Depth tilts the ellipse (0: a
// line) and EllipseAngle turns it in the view's plane.
#pragma once

#include "ieanimation.h"

class TIEHorizontalFlow : public TIEAnimation {
public:
  int HorizontalDistance() const { return fDistance; }
  void SetHorizontalDistance(int Pixels);  // 0..2000
  int ImagesHorizontalPercentage() const { return fHorizPerc; }
  void SetImagesHorizontalPercentage(int Value);  // 1..100
  int ImagesVerticalPercentage() const { return fVertPerc; }
  void SetImagesVerticalPercentage(int Value);  // 1..100
  int RotateAngle() const { return fAngle; }
  void SetRotateAngle(int Degrees);  // -80..80
  double ImagesZoom() const { return fZoom; }
  void SetImagesZoom(double Value);  // 0.01..5
  double CurrentImageZoom() const { return fCurrentZoom; }
  void SetCurrentImageZoom(double Value);  // 0.01..5

  QSizeF LargestImage(int Width, int Height) const override;

protected:
  std::vector<TIEAnimationItem> Layout(double Pos) const override;

private:
  QSizeF Box(int Width, int Height) const;
  int fDistance = 80, fHorizPerc = 40, fVertPerc = 80, fAngle = 40;
  double fZoom = 0.7, fCurrentZoom = 1;
};

class TIECircularFlow : public TIEAnimation {
public:
  int ImagesSizePercentage() const { return fSizePerc; }
  void SetImagesSizePercentage(int Value);  // 1..100
  double ImagesZoom() const { return fZoom; }
  void SetImagesZoom(double Value);  // 0.01..5
  double CurrentImageZoom() const { return fCurrentZoom; }
  void SetCurrentImageZoom(double Value);  // 0.01..5
  int VisibleImages() const { return fVisible; }
  void SetVisibleImages(int Count);  // 1..100
  int EllipseAngle() const { return fEllipseAngle; }
  void SetEllipseAngle(int Degrees);  // -360..360

  QSizeF LargestImage(int Width, int Height) const override;

protected:
  std::vector<TIEAnimationItem> Layout(double Pos) const override;

private:
  int fSizePerc = 40, fVisible = 15, fEllipseAngle = 0;
  double fZoom = 0.2, fCurrentZoom = 1;
};
