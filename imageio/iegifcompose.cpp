// GIF frame composition for the GIF load of TDerorIrIO.
#include "imageio/iegifcompose.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "codecs/raster/giffilter.h"
#include "imageio/deroririo.h"

namespace {

// The scan of the last file composed, so that stepping through its frames
// does not walk the whole file again at every step.
struct TScanCache {
  // Held for every read and write of the other fields. A null Scan marks the cache as empty,
  // whatever the remaining fields hold.
  std::mutex Lock;
  std::string Name;
  int64_t Size = -1;
  std::filesystem::file_time_type Time{};
  std::shared_ptr<const TGifScan> Scan;
};
// The function-local static is built on first use, and the language makes that construction
// thread-safe, so the lock inside it exists before anyone takes it.
TScanCache& ScanCache() {
  static TScanCache Cache;
  return Cache;
}

// Returns the cached scan when name, size and write time all match, otherwise scans the stream.
// The shared pointer keeps a scan alive for its user even if another file replaces it in the cache
// meanwhile. Null means the scan failed, and the cache then keeps its former entry.
std::shared_ptr<const TGifScan> GetScan(TStream& Stream, const std::string& FileName) {
  const int64_t start = Stream.Position();
  const int64_t size = Stream.Size();
  std::error_code ec;
  std::filesystem::file_time_type time{};
  // The cache key has no start offset, so only streams that begin at position 0 take part.
  const bool cacheable = !FileName.empty() && start == 0;
  if (cacheable) {
    // With the error_code overload a missing or unreadable file does not throw; ec then bypasses
    // both the lookup and the store.
    time = std::filesystem::last_write_time(FileName, ec);
    if (!ec) {
      TScanCache& C = ScanCache();
      std::lock_guard<std::mutex> guard(C.Lock);
      if (C.Scan && C.Name == FileName && C.Size == size && C.Time == time) return C.Scan;
    }
  }
  auto scan = std::make_shared<TGifScan>();
  const bool ok = GifScanStream(Stream, *scan);
  Stream.SetPosition(start);
  if (!ok) return nullptr;
  if (cacheable && !ec) {
    TScanCache& C = ScanCache();
    std::lock_guard<std::mutex> guard(C.Lock);
    C.Name = FileName;
    C.Size = size;
    // This time was read before the scan, so a file rewritten during the scan shows a newer time
    // on the next call and is scanned again.
    C.Time = time;
    C.Scan = scan;
  }
  return scan;
}

// Fills the rectangle (x, y, w, h) of the composite with the colour and its
// alpha with Alpha (clipped).
void FillRectAlpha(TIEBitmap& B, int x, int y, int w, int h, TRGB Color, uint8_t Alpha) {
  // Clipping example: x = -5 and w = 20 on a bitmap 100 wide give x0 = 0 and x1 = 15. A rectangle
  // that is empty or wholly outside ends at the return below.
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  const int x1 = std::min(B.Width(), x + w), y1 = std::min(B.Height(), y + h);
  if (x0 >= x1 || y0 >= y1) return;
  TIEBitmap* a = B.AlphaChannel();
  for (int r = y0; r < y1; ++r) {
    uint8_t* d = B.GetScanLine(r);
    for (int c = x0; c < x1; ++c) std::memcpy(d + 3 * c, &Color, 3);
    std::memset(a->GetScanLine(r) + x0, Alpha, size_t(x1 - x0));
  }
}

// Draws the frame 1:1 at (X, Y): its opaque pixels replace the composite's,
// and the composite's alpha becomes the larger of both.
void DrawFrame(const TIEBitmap& Frame, TIEBitmap& Composite, int X, int Y) {
  const TIEBitmap* src = &Frame;
  std::unique_ptr<TIEBitmap> temp;
  // The conversion works on a copy, since the caller still needs the frame's own pixel format and
  // size.
  if (Frame.PixelFormat() != ie24RGB) {
    temp = std::make_unique<TIEBitmap>();
    temp->Assign(Frame);
    temp->SetPixelFormat(ie24RGB);
    src = temp.get();
  }
  const TIEBitmap* fa = Frame.GetAlphaChannel();
  TIEBitmap* ca = Composite.AlphaChannel();
  const int x0 = std::max(0, X), y0 = std::max(0, Y);
  const int x1 = std::min(Composite.Width(), X + Frame.Width());
  const int y1 = std::min(Composite.Height(), Y + Frame.Height());
  for (int r = y0; r < y1; ++r) {
    // Subtracting X and Y turns composite coordinates into frame coordinates: with X = -3,
    // composite column 0 reads frame column 3.
    const uint8_t* s = src->GetScanLine(r - Y);
    const uint8_t* sa = fa ? fa->GetScanLine(r - Y) : nullptr;
    uint8_t* d = Composite.GetScanLine(r);
    uint8_t* da = ca->GetScanLine(r);
    for (int c = x0; c < x1; ++c) {
      const uint8_t alpha = sa ? sa[c - X] : 255;
      // There is no blending: any alpha other than 0 copies the whole colour, and 0 leaves the
      // composite's pixel. A frame without an alpha channel counts as 255 throughout.
      if (alpha != 0) std::memcpy(d + 3 * c, s + 3 * (c - X), 3);
      da[c] = std::max(da[c], alpha);
    }
  }
  ca->Full = false;
}

// The transparent colour, when flagged, takes precedence over the GIF background.
void ApplyBackground(TDerorIrIO& IO, const TIOParams& P) {
  IO.SetBackground(TRGB2TColor(P.GIF_FlagTranspColor ? P.GIF_TranspColor : P.GIF_Background));
}

}  // namespace

void IEClearGifScanCache() {
  TScanCache& C = ScanCache();
  std::lock_guard<std::mutex> guard(C.Lock);
  C.Scan.reset();
  C.Name.clear();
  C.Size = -1;
}

// Each frame is drawn on what its predecessors left, so frames 0 up to the requested index are
// composed in turn, unless a seek can continue from the kept composite. Returns the number of
// frames in the file, not the number drawn. An abort inside the loop still returns that number, so
// callers must look at Progress for failure.
int IEComposeGifFrame(TDerorIrIO& IO, TStream& Stream, const std::string& FileName, TProgressRec& Progress) {
  TIOParams& P = IO.Params();
  TIEBitmap& Target = *IO.GetIEBitmap();
  Target.RemoveAlphaChannel(false, 0xFFFFFF);
  int32_t frameCount = 0;

  if (P.GIF_RAWLoad) {
    TIEMaskPtr mask;
    ReadGifStream(Stream, Target, frameCount, P, Progress, false, mask, false);
    IO.ApplyDefaultDPI();
    if (mask) Target.CopyFromTIEMask(*mask);
    ApplyBackground(IO, P);
    return frameCount;
  }

  if (!Progress.DoProgress(0)) return 0;
  std::shared_ptr<const TGifScan> scan = GetScan(Stream, FileName);
  if (!scan) {
    Progress.SetAborting();
    IO.fMergedGifBmp.reset();
    return 0;
  }
  GifApplyScanParams(*scan, P, true);
  frameCount = int32_t(scan->Frames.size());
  P.SetImageCount(frameCount);
  if (frameCount == 0) {
    // Nothing to show: a failed load, not an untouched image.
    Progress.SetAborting();
    IO.fMergedGifBmp.reset();
    return 0;
  }
  // Remembered here because the loop overwrites the image index in P; it is put back at the end.
  const int targetIdx = P.ImageIndex();
  TProgressRec silent = TProgressRec::Silent(Progress.Aborting);
  TProgressRec& perFrame = targetIdx <= 0 ? Progress : silent;

  // Working state: the composite is the picture on which the next frame is
  // drawn (the previous frame's disposal not yet applied).
  TIEBitmap composite;
  std::unique_ptr<TIEBitmap> saved;
  int prevAction = ioGIF_None;
  int prevRect[4] = {0, 0, 0, 0};
  TIEPixelFormat highest = ieNull;
  int cur = 0;

  // Only a single step forward can continue: a composite kept for frame 4 serves frame 5, while
  // frame 4 again or frame 7 starts over at frame 0.
  const bool useCache = IO.Seeking() && IO.fMergedGifBmp && !FileName.empty() && FileName == IO.fMergedGifName &&
                        targetIdx == IO.fMergedGifIndex + 1 && targetIdx < frameCount;
  if (useCache) {
    composite.Assign(*IO.fMergedGifBmp);
    cur = targetIdx;
    prevAction = IO.fMergedGifAction;
    std::copy(IO.fMergedGifBG, IO.fMergedGifBG + 4, prevRect);
    highest = IO.fMergedGifPF;
  } else {
    IO.fMergedGifBmp.reset();
  }

  int lastDrawn = -1;
  for (;;) {
    TIEBitmap frame;
    TIEMaskPtr mask;
    P.SetImageIndex(cur);
    if (!GifReadScannedFrame(Stream, *scan, cur, frame, P, perFrame, false, mask, false)) {
      Progress.SetAborting();
      break;
    }
    if (cur == 0 || frame.PixelFormat() > highest) highest = frame.PixelFormat();
    IO.ApplyDefaultDPI();
    // The canvas covers at least the frame's size: a 100x80 window with a 120x60 frame gives
    // 120x80.
    const int canvasW = std::max<int>(P.GIF_WinWidth, frame.Width());
    const int canvasH = std::max<int>(P.GIF_WinHeight, frame.Height());
    if (mask) {
      frame.CopyFromTIEMask(*mask);
      mask.reset();
    }
    const TIEBitmap* current = &frame;
    // A single-image file skips the composite, so Target receives the frame as it was decoded.
    if (frameCount > 1) {
      const int action = P.GIF_Action;
      const TRGB bg = P.GIF_Background;
      // The previous frame's disposal comes first ...
      if (prevAction == ioGIF_RestorePrev && saved) {
        composite.Assign(*saved);
      } else if (prevAction == ioGIF_DrawBackground && composite.Width() > 0) {
        FillRectAlpha(composite, prevRect[0], prevRect[1], prevRect[2], prevRect[3], bg, 0);
      }
      // Zero width means nothing has been drawn yet; the canvas starts in the background colour
      // with alpha 0.
      if (composite.Width() == 0) {
        if (!composite.Allocate(canvasW, canvasH, ie24RGB)) {
          Progress.SetAborting();
          break;
        }
        FillRectAlpha(composite, 0, 0, canvasW, canvasH, bg, 0);
      }
      if (composite.PixelFormat() != ie24RGB) composite.SetPixelFormat(ie24RGB);
      if (composite.Width() < canvasW || composite.Height() < canvasH)
        composite.Resize(std::max(composite.Width(), canvasW), std::max(composite.Height(), canvasH), TRGB2TColor(bg),
                         255);
      // ... then the copy this frame's own disposal restores ...
      if (action == ioGIF_RestorePrev) {
        if (!saved) saved = std::make_unique<TIEBitmap>();
        saved->Assign(composite);
      }
      // ... then the frame.
      DrawFrame(frame, composite, P.GIF_XPos, P.GIF_YPos);
      prevRect[0] = P.GIF_XPos;
      prevRect[1] = P.GIF_YPos;
      prevRect[2] = frame.Width();
      prevRect[3] = frame.Height();
      prevAction = action;
      // P now describes the delivered picture, a full canvas at 0, 0. The frame's own action and
      // position must therefore be taken before this point.
      P.GIF_Action = ioGIF_DrawBackground;
      P.GIF_XPos = 0;
      P.GIF_YPos = 0;
      current = &composite;
    }
    if (Progress.IsAborting()) break;
    // Target is updated after every frame, so a failure on a later one leaves the last good
    // picture in place.
    Target.Assign(*current);
    // The composite is 24-bit, so the result is brought to the highest format met among the frames
    // read.
    if (Target.PixelFormat() != highest && highest != ieNull) Target.SetPixelFormat(highest);
    lastDrawn = cur;
    // With 8 frames, cur = 3 reports 37.
    Progress.DoProgress(int(100.0 / frameCount * cur));
    if (Progress.IsAborting()) break;
    const int next = cur + 1;
    // An index that is negative or past the end never equals cur, so the loop then runs to the
    // last frame.
    if (!(next < frameCount && cur != targetIdx)) break;
    cur = next;
  }

  // Keep what the next Seek step continues from: the composite, or the copy
  // that the last frame's "restore previous" disposal brings back.
  if (frameCount > 1 && !FileName.empty() && IO.Seeking() && lastDrawn >= 0 && !Progress.IsAborting()) {
    auto keep = std::make_unique<TIEBitmap>();
    if (prevAction == ioGIF_RestorePrev && saved) {
      keep->Assign(*saved);
      // The restore is already carried out in the kept picture, so no disposal remains and the
      // saved copy need not outlive this call.
      IO.fMergedGifAction = ioGIF_None;
    } else {
      keep->Assign(composite);
      // Any other disposal stays pending and is applied, with the rectangle stored below, when the
      // next frame is drawn.
      IO.fMergedGifAction = prevAction;
    }
    IO.fMergedGifBmp = std::move(keep);
    IO.fMergedGifName = FileName;
    IO.fMergedGifIndex = lastDrawn;
    std::copy(prevRect, prevRect + 4, IO.fMergedGifBG);
    IO.fMergedGifPF = highest;
  } else {
    // Without a bitmap the seek test fails, so the stale name and index do no harm.
    IO.fMergedGifBmp.reset();
  }
  P.SetImageIndex(targetIdx);
  ApplyBackground(IO, P);
  return frameCount;
}
