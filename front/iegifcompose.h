// GIF frame composition: frame N of an animated GIF as it looks during
// playback, drawn from frames 0..N onto a composite with each frame's
// position, transparency and disposal method.
//
// The composition is installed as the load hook ComposeGifFrame of
// TDerorIrIO (deroririo.h), which the GIF load calls in place of the plain
// frame read. A load of the next frame continues from the composite kept in
// the component (fMergedGif...) when stepping with Seek through a file, and
// for every load from the same stream, so that loading all frames in turn
// decodes each frame once. The walk over the file's blocks is kept for the
// last GIF read (raw loads use it too).
#pragma once

#include <string>

#include "iebitmap.h"

class TDerorIrIO;
class TStream;
class TIOParams;
struct TGifScan;
struct TProgressRec;

// Reads frame ImageIndex of the GIF at the stream's position into IO's
// target, composed with the frames before it (or alone with GIF_RAWLoad).
// Returns the frame count; failures set the progress record's aborting flag.
int IEComposeGifFrame(TDerorIrIO& IO, TStream& Stream, const std::string& FileName, TProgressRec& Progress);

// Forgets the kept scan of the last GIF read (tests; files changed in place).
void IEClearGifScanCache();

// ---------------------------------------------------------------------------
// The composition step, shared by the single-image load above and the
// multi-image loader (every frame of a file, one pass).

// The part of the composite a frame is drawn over, kept for its "restore
// previous" disposal. Between saving and restoring only that frame is drawn,
// so its rectangle is all that needs to come back.
struct TIEGifSavedRect {
  TIEBitmap Pixels;  // ie24RGB with alpha
  int X = 0, Y = 0;
  bool Valid = false;
  void Save(TIEBitmap& Composite, int x, int y, int w, int h);
  void Restore(TIEBitmap& Composite) const;
};

// The state carried from frame to frame.
struct TIEGifComposition {
  int ScreenWidth = 0, ScreenHeight = 0;  // the planned screen (frames may still widen it)
  bool Started = false;                   // the composite has been allocated
  int PrevAction = 0;                     // the previous frame's disposal (TIEGIFAction)
  int PrevRect[4] = {0, 0, 0, 0};         // x, y, width, height of the previous frame
  TIEGifSavedRect Saved;
};

// Plans the screen of a multi-frame GIF: the logical screen as the header
// gives it, unless the limits record refuses that size without frames to
// justify it (then the frames' bounding box, checked against their data).
// Stored: the canvases kept at once (every frame, for a container that
// holds them all), weighed together against the frames' data. False (with
// the reason) when the file cannot paint its canvas that many times.
bool IEGifPlanCanvas(const TGifScan& Scan, TIEGifComposition& Plan, TProgressRec& Progress, int64_t Stored = 1);

// Composes Frame, read with P, onto Composite: the previous frame's disposal
// first (a "restore previous" frame's copy is taken only after it, so a
// restored picture never shows the frame before it), then Frame's
// rectangle is saved when its own disposal will restore it, then Frame is
// drawn at (GIF_XPos, GIF_YPos) with its transparency and the composite's
// alpha becomes the larger of both. The first frame allocates Composite at
// the screen size filled with the background and alpha 0; a frame larger
// than the screen widens it. P then describes the whole screen
// (GIF_Action ioGIF_DrawBackground, GIF_XPos and GIF_YPos 0). False (with
// the reason) when the composite cannot be allocated.
bool IEGifComposeFrame(TIEBitmap& Composite, TIEGifComposition& C, TIEBitmap& Frame, TIOParams& P,
                       TProgressRec& Progress);
