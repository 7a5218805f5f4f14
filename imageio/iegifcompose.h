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

#include "imageio/iecodecs.h"

class TDerorIrIO;
class TStream;

// Reads frame ImageIndex of the GIF at the stream's position into IO's
// target, composed with the frames before it (or alone with GIF_RAWLoad).
// Returns the frame count; failures set the progress record's aborting flag.
int IEComposeGifFrame(TDerorIrIO& IO, TStream& Stream, const std::string& FileName, TProgressRec& Progress);

// Forgets the kept scan of the last GIF read (tests; files changed in place).
void IEClearGifScanCache();
