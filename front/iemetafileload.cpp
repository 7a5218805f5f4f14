// Metafiles into the component: TDerorIrIO's import and merge, and the load
// hooks of the front that read a metafile's picture and parameters.
#include <algorithm>
#include <cmath>
#include <string>

#include "codecs/metafile/iemetafile.h"
#include "front/deroririo.h"
#include "front/deroririo_finish.h"
#include "front/iecodecloads.h"
#include "platform/metafile/mfinfo.h"
#include "record/ielimits.h"
#include "record/ieparamsettings.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"

namespace {

constexpr int32_t kMergeMaxSide = 16000;

// A surface of W × H words, each Fill; false with the reason when the
// memory is not there.
bool MakeSurface(TIEDrawSurface& S, int32_t W, int32_t H, bool Opaque, uint32_t Fill, std::string& Reason) {
  if (S.Make(W, H, Opaque, Fill)) return true;
  Reason = "no memory for " + std::to_string(W) + " x " + std::to_string(H) + " pixels";
  return false;
}

// A metafile drawn at its own frame is weighed against its records, as a
// raster reader weighs its size against its data: a frame whose canvas is
// beyond the limits record's free size and beyond what the file's bytes
// could describe under its loosest ratio is drawn smaller, at the largest
// size of its aspect within that bound (a 117-byte WMF measured 7680 x 7680
// pixels, 478 MB). Answers the warning, or "" when W x H stands.
std::string WeighFrame(const TIEMetafile& M, int32_t& W, int32_t& H) {
  const TIELimits& L = IELimits();
  if (!L.Enabled) return {};
  const double Bytes = 4.0 * double(W) * double(H);  // the canvas: one word a pixel
  const double Most = std::max(double(L.FreeBytes), double(M.Header().Size) * L.Ratio(TIEDataCoding::Any));
  if (Bytes <= Most) return {};
  const double F = std::sqrt(Most / Bytes);
  const int32_t W0 = W, H0 = H;
  W = std::max<int32_t>(1, int32_t(double(W) * F));
  H = std::max<int32_t>(1, int32_t(double(H) * F));
  return IEFormat("its frame of %d x %d pixels is more than its %u bytes of records warrant (at most %s of canvas); "
                  "drawn at %d x %d",
                  W0, H0, unsigned(M.Header().Size), IEFormatBytes(Most).c_str(), W, H);
}

// 0x00BBGGRR as an opaque 0xAARRGGBB word.
uint32_t OpaqueWord(int32_t C) { return 0xFF000000u | uint32_t(C & 0xFF) << 16 | uint32_t(C & 0xFF00) | uint32_t(C >> 16 & 0xFF); }

}  // namespace

// ---- import ----

bool TDerorIrIO::ImportMetafile(const TIEMetafile& M, int Width, int Height, bool WithAlpha, int32_t BackgroundFill,
                                bool MaintainAR) {
  std::string Reason;
  const bool Done = IEImportMetafile(*this, M, Width, Height, WithAlpha, BackgroundFill, MaintainAR, Reason);
  if (!Done) SetLoadReason(Reason);
  return Done;
}

bool IEImportMetafile(TDerorIrIO& IO, const TIEMetafile& M, int32_t Width, int32_t Height, bool WithAlpha,
                      int32_t BackgroundFill, bool MaintainAR, std::string& Reason, std::string* Skipped,
                      bool* DataEnded) {
  IO.SetAborting(false);
  if (M.Width() <= 0 || M.Height() <= 0) {
    Reason = M.Reason().empty() ? "the metafile has no size" : M.Reason();
    IO.SetAborting(true);
    return false;
  }
  if ((Width == 0 && Height == 0) || !IO.PrepareBitmap()) {
    Reason = "nothing to import into";
    return false;
  }
  if (BackgroundFill == kIEColorNone) BackgroundFill = IELoadHooks().DefEMFBackgroundColor;
  if (BackgroundFill == kIEColorNone) BackgroundFill = IO.GetBackground();
  TIOParams& P = IO.Params();
  P.ResetInfo();
  int32_t W, H;
  // The drawing module draws on at most 32767 pixels a side.
  IEMetafileTargetSize(M.Width(), M.Height(), Width, Height, MaintainAR, MaxImageEMFMatrixSize,
                       std::min(fMaxImageEMFSize, 32767), W, H);
  // A size the caller asked for stands; the frame's own is weighed.
  std::string Weighed;
  if (Width <= 0 && Height <= 0) Weighed = WeighFrame(M, W, H);
  if (IEDrawModule(&Reason) == nullptr) {
    IO.SetAborting(true);
    return false;
  }
  // Drawn on a transparent canvas, so alpha is exactly what the drawing
  // covered (antialiased edges partly); without alpha the background shows.
  TIEDrawSurface Canvas;
  const uint32_t Fill = WithAlpha ? 0u : OpaqueWord(BackgroundFill);
  if (!MakeSurface(Canvas, W, H, false, Fill, Reason)) {
    IO.SetAborting(true);
    return false;
  }
  // A damaged record stops the drawing: what the records before it drew is
  // kept and the damage reported, as a cut raster file keeps the rows it has.
  std::string Stopped;
  if (!M.Draw(Canvas, 0, 0, W, H, Stopped, Skipped, true) && Skipped != nullptr) {
    *Skipped += (Skipped->empty() ? "" : "; ") + Stopped + ": the records before it are drawn, the rest is not";
    if (DataEnded != nullptr) *DataEnded = Stopped.rfind(kIEMetafileEnds, 0) == 0;
  }
  if (!Weighed.empty() && Skipped != nullptr) *Skipped = Weighed + (Skipped->empty() ? "" : "; ") + *Skipped;
  // The pixels into the bitmap as ie24RGB, the alpha into its alpha
  // channel when WithAlpha (else none).
  TIEBitmap& Bitmap = *IO.GetIEBitmap();
  Bitmap.Allocate(W, H, ie24RGB);
  Bitmap.RemoveAlphaChannel();
  TIEBitmap* Alpha = WithAlpha ? Bitmap.AlphaChannel() : nullptr;
  for (int y = 0; y < H; ++y)
    IEDrawWordsToBGR(Canvas.Row(y), W, Bitmap.GetScanLine(y), Alpha != nullptr ? Alpha->GetScanLine(y) : nullptr);
  // The plane was made opaque and written row by row: its Full flag tells
  // the views and the writers whether to use it.
  if (Alpha != nullptr) Alpha->SyncFull();
  P.FileName.clear();
  P.FileType = M.IsWmf() ? ftWMF : ftEMF;
  P.BitsPerSample = 8;
  P.SamplesPerPixel = 3;
  P.SetWidth(W);
  P.SetHeight(H);
  P.OriginalWidth = W;
  P.OriginalHeight = H;
  P.SetImageCount(1);
  P.SetDpiKeepingExif(IEParamsGlobalSettings().DefaultDPIX, IEParamsGlobalSettings().DefaultDPIY);
  P.FreeColorMap();
  IO.Update();
  IO.ResetModified(false);
  return true;
}

bool IEMergeMetafile(TDerorIrIO& IO, const std::string& FileName, int32_t X, int32_t Y, int32_t Width,
                     int32_t Height, std::string& Reason) {
  IO.SetAborting(false);
  if (Width == 0 || Height == 0 || !IO.PrepareBitmap()) {
    Reason = "nothing to merge into";
    return false;
  }
  const TIEMetafile M(FileName);
  const int64_t MW = M.Width(), MH = M.Height();
  if (MW <= 0 || MH <= 0) {
    Reason = M.Reason().empty() ? "the metafile has no size" : M.Reason();
    IO.SetAborting(true);
    return false;
  }
  int64_t W = Width, H = Height;
  if (Width < 0 && Height < 0) {
    W = MW;
    H = MH;
  } else if (Width < 0) {
    W = Height * MW / MH;
  } else if (Height < 0) {
    H = Width * MH / MW;
  }
  if (W <= 0 || H <= 0) {
    Reason = "the metafile's size comes out as zero";
    IO.SetAborting(true);
    return false;
  }
  if (W > kMergeMaxSide || H > kMergeMaxSide) {
    if (W >= H) {
      H = std::max<int64_t>(1, H * kMergeMaxSide / W);
      W = kMergeMaxSide;
    } else {
      W = std::max<int64_t>(1, W * kMergeMaxSide / H);
      H = kMergeMaxSide;
    }
  }
  TIEBitmap& B = *IO.GetIEBitmap();
  if (B.PixelFormat() != ie24RGB) B.SetPixelFormat(ie24RGB);
  // Only the part of the drawing that lies on the image is made.
  const int64_t Left = std::max<int64_t>(X, 0), Top = std::max<int64_t>(Y, 0);
  const int64_t Right = std::min<int64_t>(int64_t(X) + W, B.Width()), Bottom = std::min<int64_t>(int64_t(Y) + H, B.Height());
  if (Left >= Right || Top >= Bottom) {
    IO.Update();
    return true;
  }
  const int AreaLeft = int(Left), AreaTop = int(Top), AreaW = int(Right - Left), AreaH = int(Bottom - Top);
  TIEDrawSurface Part;
  if (!MakeSurface(Part, AreaW, AreaH, true, 0, Reason)) return false;
  for (int y = 0; y < AreaH; ++y)
    IEDrawBGRToWords(B.GetScanLine(AreaTop + y) + size_t(AreaLeft) * 3, nullptr, AreaW, Part.Row(y));
  const bool Drawn = M.Draw(Part, double(X) - AreaLeft, double(Y) - AreaTop, double(W), double(H), Reason);
  for (int y = 0; y < AreaH; ++y)
    IEDrawWordsToBGR(Part.Row(y), AreaW, B.GetScanLine(AreaTop + y) + size_t(AreaLeft) * 3, nullptr);
  IO.Update();
  return Drawn;
}

void TDerorIrIO::MergeMetafile(const std::string& FileName, int x, int y, int Width, int Height) {
  TProgressRec Progress = MakeProgressRec();
  TFinishGuard Done(*this, Progress, "Metafile", TFinishGuard::fkSave);
  Done.Run([&] {
    std::string Reason;
    if (!IEMergeMetafile(*this, FileName, x, y, Width, Height, Reason)) Done.Fail(Reason);
  });
}

// ---- the component's hooks ----

bool IEMetafileImportHook(TDerorIrIO& IO, TStream& Stream, const std::string& FileName, int Width, int Height, bool WithAlpha,
                int32_t BackgroundFill, bool MaintainAR) {
  TProgressRec Progress = IO.MakeProgressRec();
  TDerorIrIO::TFinishGuard Done(IO, Progress, "Metafile", TDerorIrIO::TFinishGuard::fkLoad);
  return Done.Run([&] {
    const TIEMetafile M(Stream);
    std::string Reason, Skipped;
    bool Ended = false;
    if (!IEImportMetafile(IO, M, Width, Height, WithAlpha, BackgroundFill, MaintainAR, Reason, &Skipped, &Ended)) {
      Done.Fail(Reason);
      return false;
    }
    // A file cut before its end record says that its data end early.
    if (Ended)
      IEWarnEnd(Progress, "Metafile: " + Skipped);
    else if (!Skipped.empty())
      IEWarn(Progress, "Metafile: " + Skipped);
    IO.Params().FileName = FileName;
    return !IO.Aborting();
  });
}

void IEMetafileReadParamsHook(TDerorIrIO& IO, TStream& Stream, int FileType, TProgressRec& Progress) {
  const TIEMetafile M(Stream);
  if (M.Width() <= 0 || M.Height() <= 0) {
    IEFail(Progress, "Metafile: " + (M.Reason().empty() ? std::string("no size") : M.Reason()));
    return;
  }
  TIOParams& P = IO.Params();
  P.FileName.clear();
  P.FileType = M.IsWmf() ? ftWMF : ftEMF;
  P.BitsPerSample = 8;
  P.SamplesPerPixel = 3;
  P.SetWidth(M.Width());
  P.SetHeight(M.Height());
  P.OriginalWidth = M.Width();
  P.OriginalHeight = M.Height();
  P.SetDpiKeepingExif(IEParamsGlobalSettings().DefaultDPIX, IEParamsGlobalSettings().DefaultDPIY);
  P.FreeColorMap();
}
