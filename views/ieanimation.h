// TIEAnimation: an animated image flow drawn into a bitmap. It shows
// ImageCount images, one of them the current image, and moves between two
// current images over AnimationDuration milliseconds of its clock (0: a jump).
// The images come from the image event (which keeps them); an empty image is
// drawn as a frame. Below the images it can draw a reflection (alpha
// ShadowAlphaMax at the image's foot fading to ShadowAlphaMin; a negative
// maximum draws none), the current image's text and a scroll bar with one
// slider position per image.
//
// The kinds of flow (ieflow.h) place the images; this class times, draws
// and hit-tests what they place. Every setter clamps its value to the range
// it names, so no setting divides by 0 or folds a picture inside out.
#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QPainter;
class TIEBitmap;

// One image as a flow places it: its corners on the view (top left, top
// right, bottom right, bottom left), in drawing order (the farthest first).
// Items of the same nonzero Pose have one shape, only moved sideways: the
// image is turned into that shape once and then copied. Clip, when not
// empty, is the part of the view where the item can be seen at all (nearer
// items cover the rest).
struct TIEAnimationItem {
  int Index = 0;
  QPointF Quad[4];
  int Pose = 0;
  QRectF Clip;
};

class TIEAnimation {
public:
  // Answers the image at Index (null or empty: drawn as a frame) and sets
  // Text to its caption.
  using TGetImageEvent = std::function<TIEBitmap*(int Index, std::string& Text)>;
  // Called when the flow no longer needs the image it was given at Index.
  using TReleaseImageEvent = std::function<void(int Index, TIEBitmap* Image)>;
  // Told the text of each new current image (for a status line).
  using TInformationEvent = std::function<void(const std::string& Info)>;
  // Milliseconds of a monotonic clock.
  using TClock = std::function<int64_t()>;

  TIEAnimation();
  virtual ~TIEAnimation();
  TIEAnimation(const TIEAnimation&) = delete;
  TIEAnimation& operator=(const TIEAnimation&) = delete;

  void SetupEvents(TGetImageEvent GetImage, TReleaseImageEvent ReleaseImage, TInformationEvent Information);
  // The clock that times transitions (tests give their own); empty: the
  // system's monotonic clock.
  void SetClock(TClock Clock);

  // ---- settings (each clamped to its range) ----
  int ViewWidth() const { return fViewWidth; }
  int ViewHeight() const { return fViewHeight; }
  void SetViewSize(int Width, int Height);  // 0..32767 each
  int ImageCount() const { return fImageCount; }
  void SetImageCount(int Count);  // 0..100000; the current image follows
  bool ShowBorder = false, ShowText = true, ShowScrollbar = true;
  int Depth() const { return fDepth; }
  void SetDepth(int Value);  // 0..1000: 0 flat
  int AnimationDuration() const { return fDuration; }
  void SetAnimationDuration(int Milliseconds);  // 0..10000
  int ShadowAlphaMin() const { return fShadowMin; }
  int ShadowAlphaMax() const { return fShadowMax; }
  void SetShadowAlphaMin(int Value);  // -1..255
  void SetShadowAlphaMax(int Value);  // -1..255
  QColor FontColor = Qt::white;

  // ---- the current image ----
  int CurrentImage() const { return fTarget; }
  // Clamped to the first and last image (0 without images); a change starts
  // a transition from where the flow is now.
  void SetCurrentImage(int Index);
  // Where the flow is on its way to the current image: an image index,
  // between two indexes during a transition.
  double Position() const;

  // ---- drawing ----
  // Whether a Display would draw something new: a transition runs, or a
  // setting or an image changed since the last Display.
  bool NeedRedraw() const;
  // Asks for a redraw (after a change the flow cannot see).
  void Invalidate() { fDirty = true; }
  // The image at Index changed (it arrived, or went): drawn anew.
  void ImageChanged(int Index);
  // Draws the flow over Target (ie32RGB or ie24RGB; anything else is left
  // alone). The view size is the caller's (SetViewSize), not Target's.
  void Display(TIEBitmap& Target);
  void Display(QPainter& Painter);

  // ---- hit tests, in view pixels ----
  // The image drawn on top at (X, Y), -1 when none is there.
  int FindImageAt(int X, int Y) const;
  bool IsInsideScrollbar(int X, int Y) const;
  bool IsInsideScrollbarSlider(int X, int Y) const;
  // The current image becomes the one whose slider position is nearest X.
  void MoveScrollbarSliderTo(int X);
  QRectF ScrollbarRect() const;
  QRectF ScrollbarSliderRect() const;

  // The images where the flow places them at Position, farthest first.
  std::vector<TIEAnimationItem> Items() const { return Layout(Position()); }
  // The largest size any image is drawn at in a view of Width x Height with
  // the present settings: loading images larger than this gains nothing.
  virtual QSizeF LargestImage(int Width, int Height) const = 0;
  // The reflection's height as a part of its image's.
  static constexpr double ReflectionPart = 0.35;

protected:
  // The kind's placement of the images at position Pos, farthest first.
  virtual std::vector<TIEAnimationItem> Layout(double Pos) const = 0;
  // The size of image Index fitted into Box (an empty image: a 4:3 frame).
  QSizeF FittedSize(int Index, QSizeF Box) const;
  // The height kept free at the foot of the view for the text and the bar.
  double FootHeight() const;
  int64_t Now() const;

private:
  struct TCached {
    QImage Picture, Reflection;
    bool Empty = true;
  };
  // An image turned into the shape of a pose, with its reflection and
  // border, on a transparent ground; drawn with its top left at the item's
  // first corner + Offset.
  struct TPosed {
    QImage Image;
    QPointF Offset, Shape[3];  // Shape: corners 1..3 less corner 0
    bool Border = false;
  };
  const TPosed& Posed(const TIEAnimationItem& Item, const TCached& C);
  void DrawPicture(QPainter& P, const QPolygonF& Q, const TCached& C);
  TIEBitmap* ImageAt(int Index, std::string* Text) const;
  const TCached& Cached(int Index);
  void DrawItem(QPainter& P, const TIEAnimationItem& Item);
  void DrawFoot(QPainter& P);

  TGetImageEvent fGetImage;
  TReleaseImageEvent fReleaseImage;
  TInformationEvent fInformation;
  TClock fClock;
  int fViewWidth = 0, fViewHeight = 0, fImageCount = 0, fDepth = 500, fDuration = 800, fShadowMin = 0,
      fShadowMax = 40;
  int fTarget = 0;
  double fFrom = 0, fDrawn = -1;
  int64_t fStart = 0;
  bool fDirty = true;
  std::map<int, TCached> fCache;
  std::map<std::pair<int, int>, TPosed> fPosed;
  QSize fCacheBox;
};
