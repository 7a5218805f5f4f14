// GIF frame composition for the GIF load of TDerorIrIO.
#include "front/iegifcompose.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "codecs/raster/giffilter.h"
#include "front/deroririo.h"
#include "record/ielimits.h"
#include "front/ieview.h"
#include "record/ioparams.h"

namespace {

// ---------------------------------------------------------------------------
// Identity of the GIF being read, for the kept scan and the kept composite.
//
// A named file is known by its name, size and modification time. A stream is
// known by the stream object, its start position and size, and a hash of its
// bytes: all of them for a small stream, else samples: the first kilobyte
// (header, screen, global table), the last 256 bytes and 16 windows of 64
// bytes spread over the rest. Reading a large stream whole to recognise it
// would make loading its frames one after the other quadratic in its length
// again. Every frame decoded from a kept
// scan is checked against its descriptor as well (GetScan), so a stream
// rewritten in place is scanned anew.

uint64_t HashBytes(uint64_t h, const uint8_t* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

// Streams up to this size are hashed whole.
constexpr int64_t kWholeHash = 65536;

std::string StreamKey(TStream& S, int64_t Start, int64_t Size) {
  const int64_t len = std::max<int64_t>(0, Size - Start);
  uint64_t h = 0xCBF29CE484222325ull;
  uint8_t buf[1024];
  auto take = [&](int64_t At, int64_t N) {
    At = std::clamp<int64_t>(At, 0, len);
    N = std::min(N, len - At);
    if (N <= 0) return;
    S.SetPosition(Start + At);
    h = HashBytes(h, buf, std::max<int64_t>(0, S.Read(buf, N)));
  };
  if (len <= kWholeHash) {
    for (int64_t at = 0; at < len; at += int64_t(sizeof(buf))) take(at, int64_t(sizeof(buf)));
  } else {
    take(0, 1024);
    take(len - 256, 256);
    for (int k = 1; k <= 16; ++k) take(len * k / 17, 64);
  }
  S.SetPosition(Start);
  char text[128];
  std::snprintf(text, sizeof(text), "stream %p %" PRId64 " %" PRId64 " %016" PRIx64, static_cast<void*>(&S), Start,
                Size, h);
  return text;
}

std::string SourceKey(TStream& Stream, const std::string& FileName) {
  const int64_t start = Stream.Position();
  const int64_t size = Stream.Size();
  if (!FileName.empty() && start == 0) {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(FileName, ec);
    if (!ec)
      return "file " + FileName + "\n" + std::to_string(size) + " " + std::to_string(time.time_since_epoch().count());
  }
  return StreamKey(Stream, start, size);
}

// The scan of the last GIF read, so that loading its frames one after the
// other does not walk the whole GIF again at every load.
struct TScanCache {
  std::mutex Lock;
  std::string Key;
  std::shared_ptr<const TGifScan> Scan;
};
TScanCache& ScanCache() {
  static TScanCache Cache;
  return Cache;
}

// The scan of the GIF at the stream's position (the position is kept); a
// kept scan is used when the key matches and the frames about to be decoded
// (0 and Index) are still where it found them. Null (with the reason in
// Progress) when the stream cannot be scanned.
std::shared_ptr<const TGifScan> GetScan(TStream& Stream, const std::string& Key, int Index, TProgressRec& Progress) {
  const int64_t start = Stream.Position();
  {
    TScanCache& C = ScanCache();
    std::shared_ptr<const TGifScan> kept;
    {
      std::lock_guard<std::mutex> guard(C.Lock);
      if (C.Scan && C.Key == Key) kept = C.Scan;
    }
    if (kept) {
      const int last = int(kept->Frames.size()) - 1;
      if (GifScanFrameMatches(Stream, *kept, 0) && GifScanFrameMatches(Stream, *kept, std::min(Index, last)))
        return kept;
    }
  }
  auto scan = std::make_shared<TGifScan>();
  const bool ok = GifScanStream(Stream, *scan, Progress);
  Stream.SetPosition(start);
  if (!ok) return nullptr;
  TScanCache& C = ScanCache();
  std::lock_guard<std::mutex> guard(C.Lock);
  C.Key = Key;
  C.Scan = scan;
  return scan;
}

// A frame read through its own silent record: its reason and warnings go to
// the load's record.
void TakeReasons(const TProgressRec& From, TProgressRec& To) {
  if (&From == &To) return;
  if (To.Reason.empty()) To.Reason = From.Reason;
  IEWarnFrom(To, From);
}

// Fills the rectangle (x, y, w, h) of the composite with the colour and its
// alpha with Alpha (clipped).
void FillRectAlpha(TIEBitmap& B, int x, int y, int w, int h, TRGB Color, uint8_t Alpha) {
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  const int x1 = std::min<int64_t>(B.Width(), int64_t(x) + w), y1 = std::min<int64_t>(B.Height(), int64_t(y) + h);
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
  if (Frame.PixelFormat() != ie24RGB) {
    temp = std::make_unique<TIEBitmap>();
    temp->Assign(Frame);
    temp->SetPixelFormat(ie24RGB);
    src = temp.get();
  }
  const TIEBitmap* fa = Frame.GetAlphaChannel();
  TIEBitmap* ca = Composite.AlphaChannel();
  const int x0 = std::max(0, X), y0 = std::max(0, Y);
  const int x1 = std::min<int64_t>(Composite.Width(), int64_t(X) + Frame.Width());
  const int y1 = std::min<int64_t>(Composite.Height(), int64_t(Y) + Frame.Height());
  for (int r = y0; r < y1; ++r) {
    const uint8_t* s = src->GetScanLine(r - Y);
    const uint8_t* sa = fa ? fa->GetScanLine(r - Y) : nullptr;
    uint8_t* d = Composite.GetScanLine(r);
    uint8_t* da = ca->GetScanLine(r);
    for (int c = x0; c < x1; ++c) {
      const uint8_t alpha = sa ? sa[c - X] : 255;
      if (alpha != 0) std::memcpy(d + 3 * c, s + 3 * (c - X), 3);
      da[c] = std::max(da[c], alpha);
    }
  }
  ca->Full = false;
}

void ApplyBackground(TDerorIrIO& IO, const TIOParams& P) {
  IO.SetBackground(TRGB2TColor(P.GIF_FlagTranspColor ? P.GIF_TranspColor : P.GIF_Background));
}

}  // namespace

void IEClearGifScanCache() {
  TScanCache& C = ScanCache();
  std::lock_guard<std::mutex> guard(C.Lock);
  C.Scan.reset();
  C.Key.clear();
}

int IEComposeGifFrame(TDerorIrIO& IO, TStream& Stream, const std::string& FileName, TProgressRec& Progress) {
  TIOParams& P = IO.Params();
  TIEBitmap& Target = *IO.GetIEBitmap();
  Target.RemoveAlphaChannel(false, 0xFFFFFF);
  int32_t frameCount = 0;
  const int targetIdx = P.ImageIndex();

  if (P.GIF_RAWLoad) {
    TIEMaskPtr mask;
    if (Progress.DoProgress(0)) {
      const std::string key = SourceKey(Stream, FileName);
      std::shared_ptr<const TGifScan> scan = GetScan(Stream, key, targetIdx, Progress);
      if (scan) {
        GifWarnScan(*scan, Progress);
        GifReadFromScan(Stream, *scan, Target, frameCount, P, Progress, false, mask, false);
      }
    }
    IO.ApplyDefaultDPI();
    if (mask) Target.CopyFromTIEMask(*mask);
    // The frame alone, shown at its place on the logical screen.
    TIEView* view = IO.GetAttachedDerorIr();
    if (view != nullptr && view->IsDerorIrView() && !Progress.IsAborting())
      view->SetCurrentLayerPos(P.GIF_XPos, P.GIF_YPos);
    ApplyBackground(IO, P);
    return frameCount;
  }

  if (!Progress.DoProgress(0)) return 0;
  const std::string key = SourceKey(Stream, FileName);
  std::shared_ptr<const TGifScan> scan = GetScan(Stream, key, std::max(0, targetIdx), Progress);
  if (!scan) {
    IO.fMergedGifBmp.reset();
    return 0;
  }
  GifApplyScanParams(*scan, P, true);
  GifWarnScan(*scan, Progress);
  frameCount = int32_t(scan->Frames.size());
  P.SetImageCount(frameCount);
  if (frameCount == 0) {
    // Nothing to show: a failed load, not an untouched image.
    IEFail(Progress, "GIF: the file holds no image");
    IO.fMergedGifBmp.reset();
    return 0;
  }
  TIEGifComposition comp;
  if (frameCount > 1 && !IEGifPlanCanvas(*scan, comp, Progress)) {
    IO.fMergedGifBmp.reset();
    return frameCount;
  }
  TProgressRec silent = TProgressRec::Silent(Progress.Aborting);
  TProgressRec& perFrame = targetIdx <= 0 ? Progress : silent;

  // The composite is kept for the next load when it may continue from it:
  // a Seek step through a file, or the next frame of the same stream (loads
  // by GIF_ImageIndex through a stream would otherwise compose frames 0..N
  // again at every load). The key names the file or the stream.
  const bool keepable = frameCount > 1 && (FileName.empty() || IO.Seeking());
  const bool useCache = keepable && IO.fMergedGifBmp && key == IO.fMergedGifName &&
                        targetIdx == IO.fMergedGifIndex + 1 && targetIdx < frameCount;

  // Working state: the composite is the picture on which the next frame is
  // drawn (the previous frame's disposal not yet applied). It is the target
  // itself unless it is to be kept.
  std::unique_ptr<TIEBitmap> owned;
  TIEPixelFormat highest = ieNull;
  int cur = 0;
  if (useCache) {
    owned = std::move(IO.fMergedGifBmp);
    comp.Started = true;
    cur = targetIdx;
    comp.PrevAction = IO.fMergedGifAction;
    std::copy(IO.fMergedGifBG, IO.fMergedGifBG + 4, comp.PrevRect);
    highest = IO.fMergedGifPF;
  } else {
    IO.fMergedGifBmp.reset();
    if (keepable) owned = std::make_unique<TIEBitmap>();
  }
  TIEBitmap& composite = owned ? *owned : Target;

  int lastDrawn = -1;
  for (;;) {
    TIEMaskPtr mask;
    P.SetImageIndex(cur);
    if (frameCount == 1) {
      // A single frame is shown as decoded, straight into the target (the
      // target is untouched when the frame's data cannot start).
      const bool ok = GifReadScannedFrame(Stream, *scan, cur, Target, P, perFrame, false, mask, false);
      TakeReasons(perFrame, Progress);
      if (!ok) {
        Progress.SetAborting();
        break;
      }
      highest = Target.PixelFormat();
      IO.ApplyDefaultDPI();
      if (mask) Target.CopyFromTIEMask(*mask);
    } else {
      TIEBitmap frame;
      const bool ok = GifReadScannedFrame(Stream, *scan, cur, frame, P, perFrame, false, mask, false);
      TakeReasons(perFrame, Progress);
      if (!ok) {
        Progress.SetAborting();
        break;
      }
      if (cur == 0 || frame.PixelFormat() > highest) highest = frame.PixelFormat();
      IO.ApplyDefaultDPI();
      if (mask) {
        frame.CopyFromTIEMask(*mask);
        mask.reset();
      }
      if (!IEGifComposeFrame(composite, comp, frame, P, Progress)) break;
    }
    if (Progress.IsAborting()) break;
    lastDrawn = cur;
    Progress.DoProgress(int(100.0 / frameCount * cur));
    if (Progress.IsAborting()) break;
    const int next = cur + 1;
    if (!(next < frameCount && cur != targetIdx)) break;
    cur = next;
  }

  // The target shows the last composed frame in the highest pixel format of
  // the frames (a single frame is already in place).
  if (frameCount > 1 && lastDrawn >= 0) {
    if (&composite != &Target) Target.Assign(composite);
    if (highest != ieNull && Target.PixelFormat() != highest) Target.SetPixelFormat(highest);
  }

  // Keep what the next load continues from: the composite, with the "restore
  // previous" disposal of the last frame already applied.
  if (keepable && owned && lastDrawn >= 0 && !Progress.IsAborting()) {
    if (comp.PrevAction == ioGIF_RestorePrev && comp.Saved.Valid) {
      comp.Saved.Restore(*owned);
      IO.fMergedGifAction = ioGIF_None;
    } else {
      IO.fMergedGifAction = comp.PrevAction;
    }
    IO.fMergedGifBmp = std::move(owned);
    IO.fMergedGifName = key;
    IO.fMergedGifIndex = lastDrawn;
    std::copy(comp.PrevRect, comp.PrevRect + 4, IO.fMergedGifBG);
    IO.fMergedGifPF = highest;
  } else {
    IO.fMergedGifBmp.reset();
  }
  P.SetImageIndex(targetIdx);
  ApplyBackground(IO, P);
  return frameCount;
}

// ---------------------------------------------------------------------------
// Composition of one frame, shared by the single-image GIF load and the
// multi-image loader.

// ---------------------------------------------------------------------------
// The canvas.
//
// The logical screen is taken from the header as it stands, so that real
// animations compose exactly, unless it is larger than the limits record
// lets any image be without data behind it (its free size, at a byte per
// pixel as the frames' indices). A larger screen must be justified by the
// frames:
// - it is cut to the bounding box of the frames' rectangles (frames whose
//   size the limits refuse do not count): what lies outside would only ever
//   show the background;
// - what remains is checked against the LZW data of all frames like one
//   image, and against the largest bitmap; otherwise the file cannot paint
//   its canvas and the load fails with the record's reason.
// Without this rule a header of a few bytes asks for gigabytes, and every
// frame composed on such a canvas costs seconds.
bool IEGifPlanCanvas(const TGifScan& Scan, TIEGifComposition& Plan, TProgressRec& Progress, int64_t Stored) {
  int64_t boxW = 0, boxH = 0, frameW = 0, frameH = 0, data = 0;
  for (const TGifFrameRec& f : Scan.Frames) {
    std::atomic<bool> refused{false};
    TProgressRec probe = TProgressRec::Silent(&refused);
    if (!GifCheckFrame(f, probe)) continue;
    const TGifDescriptor& d = f.Descriptor;
    boxW = std::max<int64_t>(boxW, int64_t(d.Left) + d.Width);
    boxH = std::max<int64_t>(boxH, int64_t(d.Top) + d.Height);
    frameW = std::max<int64_t>(frameW, d.Width);
    frameH = std::max<int64_t>(frameH, d.Height);
    data += f.DataBytes;
  }
  const TIELimits& L = IELimits();
  int64_t w = Scan.Screen.Width, h = Scan.Screen.Height;
  if (L.Enabled && std::max(w, frameW) * std::max(h, frameH) > L.FreeBytes) {
    w = std::min(w, boxW);
    h = std::min(h, boxH);
    const int64_t canvasW = std::max(w, frameW), canvasH = std::max(h, frameH);
    if (!IECheckImage(Progress, "GIF", canvasW, canvasH, 8, data, TIEDataCoding::LZW) ||
        !IECheckImage(Progress, "GIF", canvasW, canvasH, 32, -1, TIEDataCoding::Any))
      return false;
  }
  // Every stored frame is a canvas of at least a byte a pixel: a canvas the
  // record lets pass without data (a small screen) must not be kept a
  // thousand times over from a few bytes of frames.
  const int64_t canvasW = std::max(w, frameW), canvasH = std::max(h, frameH);
  const double stored = double(canvasW) * double(canvasH) * double(Stored);
  if (L.Enabled && Stored > 1 && stored > double(L.FreeBytes) && stored > double(data) * L.Ratio(TIEDataCoding::LZW))
    return IEFailF(Progress,
                   "GIF: %lld frames of %lld x %lld pixels (%s) from %s of LZW data; probably a corrupt or "
                   "malicious file",
                   (long long)Stored, (long long)canvasW, (long long)canvasH, IEFormatBytes(stored).c_str(),
                   IEFormatBytes(double(data)).c_str());
  Plan.ScreenWidth = int(w);
  Plan.ScreenHeight = int(h);
  return true;
}

// The part of the composite a frame is drawn over, kept for its "restore
// previous" disposal. Between saving and restoring only that frame is drawn,
// so its rectangle is all that needs to come back.
void TIEGifSavedRect::Save(TIEBitmap& Composite, int x, int y, int w, int h) {
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min<int64_t>(Composite.Width(), int64_t(x) + w);
    const int y1 = std::min<int64_t>(Composite.Height(), int64_t(y) + h);
    Valid = true;
    X = x0;
    Y = y0;
    if (x0 >= x1 || y0 >= y1) {
      Pixels.FreeImage();
      return;
    }
    Pixels.Allocate(x1 - x0, y1 - y0, ie24RGB);
    TIEBitmap* sa = Composite.AlphaChannel();
    TIEBitmap* da = Pixels.AlphaChannel();
    for (int r = y0; r < y1; ++r) {
      std::memcpy(Pixels.GetScanLine(r - y0), Composite.GetScanLine(r) + 3 * x0, size_t(x1 - x0) * 3);
      std::memcpy(da->GetScanLine(r - y0), sa->GetScanLine(r) + x0, size_t(x1 - x0));
    }
  }

void TIEGifSavedRect::Restore(TIEBitmap& Composite) const {
    if (!Valid || Pixels.IsEmpty()) return;
    TIEBitmap* da = Composite.AlphaChannel();
    const TIEBitmap* sa = Pixels.GetAlphaChannel();
    for (int r = 0; r < Pixels.Height(); ++r) {
      std::memcpy(Composite.GetScanLine(Y + r) + 3 * X, Pixels.GetScanLine(r), size_t(Pixels.Width()) * 3);
      std::memcpy(da->GetScanLine(Y + r) + X, sa->GetScanLine(r), size_t(Pixels.Width()));
    }
}


bool IEGifComposeFrame(TIEBitmap& Composite, TIEGifComposition& C, TIEBitmap& Frame, TIOParams& P,
                       TProgressRec& Progress) {
  const int canvasW = std::max(C.ScreenWidth, Frame.Width());
  const int canvasH = std::max(C.ScreenHeight, Frame.Height());
  const int action = P.GIF_Action;
  const TRGB bg = P.GIF_Background;
  // The previous frame's disposal comes first ...
  if (C.Started && C.PrevAction == ioGIF_RestorePrev && C.Saved.Valid) {
    C.Saved.Restore(Composite);
  } else if (C.Started && C.PrevAction == ioGIF_DrawBackground) {
    FillRectAlpha(Composite, C.PrevRect[0], C.PrevRect[1], C.PrevRect[2], C.PrevRect[3], bg, 0);
  }
  if (!C.Started) {
    if (!Composite.Allocate(canvasW, canvasH, ie24RGB))
      return IEFailF(Progress, "GIF: not enough memory for a canvas of %d x %d pixels", canvasW, canvasH);
    FillRectAlpha(Composite, 0, 0, canvasW, canvasH, bg, 0);
    C.Started = true;
  }
  if (Composite.PixelFormat() != ie24RGB) Composite.SetPixelFormat(ie24RGB);
  if (Composite.Width() < canvasW || Composite.Height() < canvasH)
    Composite.Resize(std::max(Composite.Width(), canvasW), std::max(Composite.Height(), canvasH), TRGB2TColor(bg),
                     255);
  // A frame placed wholly off the screen (a damaged position: nothing of it
  // would ever show) is moved onto it, said.
  int X = P.GIF_XPos, Y = P.GIF_YPos;
  if (X >= Composite.Width() || Y >= Composite.Height()) {
    const int ToX = X >= Composite.Width() ? std::max(0, Composite.Width() - Frame.Width()) : X;
    const int ToY = Y >= Composite.Height() ? std::max(0, Composite.Height() - Frame.Height()) : Y;
    IEWarnF(Progress, "GIF: frame %d of %d x %d at %d,%d lies outside the %d x %d screen; it is shown at %d,%d",
            P.ImageIndex(), Frame.Width(), Frame.Height(), X, Y, Composite.Width(), Composite.Height(), ToX, ToY);
    X = ToX;
    Y = ToY;
  }
  // ... then the part this frame's own disposal restores ...
  if (action == ioGIF_RestorePrev) C.Saved.Save(Composite, X, Y, Frame.Width(), Frame.Height());
  // ... then the frame.
  DrawFrame(Frame, Composite, X, Y);
  C.PrevRect[0] = X;
  C.PrevRect[1] = Y;
  C.PrevRect[2] = Frame.Width();
  C.PrevRect[3] = Frame.Height();
  C.PrevAction = action;
  // The stored picture covers the whole screen.
  P.GIF_Action = ioGIF_DrawBackground;
  P.GIF_XPos = 0;
  P.GIF_YPos = 0;
  return true;
}
