// Metafile object, content tests, import and merge.
#include "codecs/special/iemetafile.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "front/deroririo.h"
#include "front/deroririo_finish.h"
#include "record/iecodecs.h"
#include "record/ieparamsettings.h"
#include "record/iefiletypes.h"
#include "platform/rtl/bytereader.h"

extern "C" {
// Referenced by the link options of lmr_image (codecs/special/CMakeLists.txt).
extern const int lmr_metafile_anchor;
// A const at namespace scope has internal linkage by default; the extern declaration above is what
// lets the linker find this one by name.
const int lmr_metafile_anchor = 1;
}

namespace {

// Metafiles larger than this are not read into memory.
constexpr int64_t kMaxMetafileBytes = int64_t(1) << 30;
constexpr int32_t kMergeMaxSide = 16000;

// A BMP, PNG or JPEG file (by its first bytes) decoded by our codecs. A
// BMP comes out opaque: the bitmaps of blit records copy colour only. PNG
// and JPEG (the compressed bitmaps of EMF+ files) keep their alpha.
bool DecodeImage(void*, const uint8_t* Data, size_t Size, TIEDrawImage& Out) {
  static const uint8_t Png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const bool IsBmp = Size >= 2 && Data[0] == 'B' && Data[1] == 'M';
  const bool IsPng = Size >= 8 && std::equal(Png, Png + 8, Data);
  const bool IsJpeg = Size >= 3 && Data[0] == 0xFF && Data[1] == 0xD8 && Data[2] == 0xFF;
  TIEMemStream S(Data, int64_t(Size));
  TIEBitmap B;
  TIOParams P;
  // A decoder can stop through this flag instead of an exception, so it is tested together with
  // the empty bitmap once the call returns.
  std::atomic<bool> Abort{false};
  TProgressRec Progress = TProgressRec::Silent(&Abort);
  TIEMaskPtr Mask;
  try {
    if (IsBmp && IECodecs.ReadBmpStream != nullptr)
      IECodecs.ReadBmpStream(S, B, 0, P, Progress, false, false, Mask, true);
    else if (IsPng && IECodecs.ReadPngStream != nullptr)
      IECodecs.ReadPngStream(S, B, P, Progress, false);
    else if (IsJpeg && IECodecs.ReadJpegStream != nullptr)
      IECodecs.ReadJpegStream(S, nullptr, B, P, Progress, false, false, false, false, true, true, -1, false);
    else
      return false;
    if (Abort.load() || B.IsEmpty()) return false;
    if (B.PixelFormat() != ie24RGB) B.SetPixelFormat(ie24RGB);
    const TIEBitmap* Alpha = IsBmp ? nullptr : B.GetAlphaChannel();
    // The alpha rows are read at the colour bitmap's width and height, so a plane of another size
    // could be read out of bounds.
    if (Alpha != nullptr && (Alpha->Width() != B.Width() || Alpha->Height() != B.Height())) return false;
    Out.Width = B.Width();
    Out.Height = B.Height();
    Out.HasAlpha = Alpha != nullptr;
    Out.Pixels.resize(size_t(B.Width()) * size_t(B.Height()));
    for (int y = 0; y < B.Height(); ++y)
      IEDrawBGRToWords(B.GetScanLine(y), Alpha != nullptr ? Alpha->GetScanLine(y) : nullptr, B.Width(),
                       Out.Pixels.data() + size_t(y) * size_t(B.Width()));
  } catch (...) {
    // Nothing thrown by a decoder leaves this callback; the drawing module just gets false for the
    // bitmap.
    return false;
  }
  return true;
}

// A surface of W × H words, each Fill; false with the reason when the
// memory is not there.
bool MakeSurface(TIEDrawSurface& S, int32_t W, int32_t H, bool Opaque, uint32_t Fill, std::string& Reason) {
  if (S.Make(W, H, Opaque, Fill)) return true;
  Reason = "no memory for " + std::to_string(W) + " x " + std::to_string(H) + " pixels";
  return false;
}

// 0x00BBGGRR as an opaque 0xAARRGGBB word.
uint32_t OpaqueWord(int32_t C) { return 0xFF000000u | uint32_t(C & 0xFF) << 16 | uint32_t(C & 0xFF00) | uint32_t(C >> 16 & 0xFF); }

}  // namespace

// ---- TIEMetafile ----

TIEMetafile::TIEMetafile(const std::string& FileName) {
  try {
    TFileStream F(FileName, fmOpenRead | fmShareDenyWrite);
    if (F.Size() > kMaxMetafileBytes) {
      fReason = "metafile larger than 1 GB";
      return;
    }
    fData.resize(size_t(F.Size()));
    // Cuts the buffer to what Read delivered; a negative count becomes 0, which leaves ReadHeader
    // no data to parse.
    fData.resize(size_t(std::max<int64_t>(0, F.Read(fData.data(), int64_t(fData.size())))));
  } catch (const std::exception& E) {
    fReason = E.what();
    return;
  }
  ReadHeader();
}

// Takes the bytes from the stream's position to its end. Unlike the file constructor it catches
// nothing, so an exception raised while reading reaches the caller.
TIEMetafile::TIEMetafile(TStream& Stream) {
  const int64_t Left = Stream.Size() - Stream.Position();
  if (Left > kMaxMetafileBytes) {
    fReason = "metafile larger than 1 GB";
    return;
  }
  TIEByteReader R = TIEByteReader::FromStream(Stream, Left);
  fData.assign(R.Data(), R.Data() + R.Size());
  ReadHeader();
}

// Last step of both constructors once the bytes are in. fHeader is filled only after MetafileInfo
// succeeds; on failure fReason holds the cause and the header keeps its initial values, which Draw
// recognises by Type_ being 0.
void TIEMetafile::ReadHeader() {
  const TIEDrawModule* Module = IEDrawModule(&fReason);
  if (Module == nullptr) return;
  TIEMetafileInfo Info;
  if (!Module->MetafileInfo(fData.data(), fData.size(), Info, fReason)) return;
  fHeader.Type_ = uint32_t(Info.Type);
  fHeader.Size = uint32_t(std::min<size_t>(fData.size(), UINT32_MAX));
  fHeader.DpiX = Info.DpiX;
  fHeader.DpiY = Info.DpiY;
  fHeader.X = Info.X;
  fHeader.Y = Info.Y;
  fHeader.Width = Info.Width;
  fHeader.Height = Info.Height;
}

bool TIEMetafile::Draw(TIEDrawSurface& Surface, double X, double Y, double W, double H, std::string& Reason,
                       std::string* Skipped, bool Smooth) const {
  if (fHeader.Type_ == 0) {
    Reason = fReason;
    return false;
  }
  const TIEDrawModule* Module = IEDrawModule(&Reason);
  return Module != nullptr && Module->MetafilePlay(fData.data(), fData.size(), Surface, X, Y, W, H, Smooth,
                                                   &DecodeImage, nullptr, Reason, Skipped);
}

// ---- content tests ----

namespace {

// Runs Test on the bytes at the current position and puts the position back, so that several tests
// can be tried on one stream in turn.
template <bool (*Test)(const uint8_t*, size_t)>
bool TestStream(TStream& Stream, int64_t Count) {
  const int64_t Pos = Stream.Position();
  TIEByteReader R = TIEByteReader::FromStream(Stream, Count);
  Stream.Seek(Pos, soBeginning);
  return Test(R.Data(), R.Size());
}

}  // namespace

bool IsEmfStream(TStream& Stream) { return TestStream<IEIsEmfData>(Stream, 108); }
bool IsWmfStream(TStream& Stream) { return TestStream<IEIsWmfData>(Stream, 22 + 18); }

// ---- sizes ----

void IEFitSize(int32_t W, int32_t H, int32_t BoxW, int32_t BoxH, int32_t& OutW, int32_t& OutH) {
  if (W <= 0 || H <= 0) {
    OutW = std::max(BoxW, 1);
    OutH = std::max(BoxH, 1);
    return;
  }
  // The smaller ratio makes both sides fit: 400 x 300 in a box of 200 x 200 gives min(0.5, 0.667)
  // = 0.5, so 200 x 150.
  const double F = std::min(double(BoxW) / W, double(BoxH) / H);
  // Both bounds matter: 1000 x 1 in a box of 100 x 100 gives a height of round(0.1) = 0, which is
  // raised to 1.
  OutW = int32_t(std::max<double>(1, std::min<double>(BoxW, std::round(W * F))));
  OutH = int32_t(std::max<double>(1, std::min<double>(BoxH, std::round(H * F))));
}

// Settles the size in three steps: the request, then the pixel limit, then the side limit. A
// negative Width or Height is derived from the other, positive one; in other mixes, such as both
// negative or one of them 0, the metafile's own size is the starting point.
void IEMetafileTargetSize(int32_t W0, int32_t H0, int32_t Width, int32_t Height, bool MaintainAR,
                          int64_t MaxPixels, int32_t MaxSide, int32_t& OutW, int32_t& OutH) {
  int64_t W = std::max(W0, 1), H = std::max(H0, 1);
  if (Width > 0 && Height > 0) {
    int32_t FW = Width, FH = Height;
    if (MaintainAR) IEFitSize(int32_t(W), int32_t(H), Width, Height, FW, FH);
    W = FW;
    H = FH;
  } else if (Width < 0 && Height > 0) {
    W = W * Height / H;
    H = Height;
  } else if (Height < 0 && Width > 0) {
    H = H * Width / W;
    W = Width;
  }
  W = std::max<int64_t>(W, 1);
  H = std::max<int64_t>(H, 1);
  MaxPixels = std::max<int64_t>(MaxPixels, 1);
  MaxSide = std::max(MaxSide, 1);
  // Dividing both sides by the square root of the excess keeps the proportions: 4000 x 2000 with
  // MaxPixels 2000000 is 4 times too many, so F is 2 and the result 2000 x 1000.
  if (W * H > MaxPixels) {
    const double F = std::sqrt(double(W) * double(H) / double(MaxPixels));
    W = std::max<int64_t>(1, int64_t(double(W) / F));
    H = std::max<int64_t>(1, int64_t(double(H) / F));
  }
  if (W > MaxSide || H > MaxSide) {
    // The shorter side is scaled first, while the longer one still has its old value: 40000 x
    // 10000 with MaxSide 32767 gives H = 8191 (8191.75 cut), then W = 32767.
    if (W >= H) {
      H = std::max<int64_t>(1, H * MaxSide / W);
      W = MaxSide;
    } else {
      W = std::max<int64_t>(1, W * MaxSide / H);
      H = MaxSide;
    }
  }
  OutW = int32_t(W);
  OutH = int32_t(H);
}

// ---- import ----

bool TDerorIrIO::ImportMetafile(const TIEMetafile& M, int Width, int Height, bool WithAlpha, int32_t BackgroundFill,
                                bool MaintainAR) {
  std::string Reason;
  const bool Done = IEImportMetafile(*this, M, Width, Height, WithAlpha, BackgroundFill, MaintainAR, Reason);
  if (!Done) SetLoadReason(Reason);
  return Done;
}

bool IEImportMetafile(TDerorIrIO& IO, const TIEMetafile& M, int32_t Width, int32_t Height, bool WithAlpha,
                      int32_t BackgroundFill, bool MaintainAR, std::string& Reason, std::string* Skipped) {
  // Clears what an earlier operation left. Failures below that concern the metafile, the module or
  // memory set the flag again; the one for a missing target does not.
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
  // The colour is looked up in turn: the argument, the hooks' default, then the component's
  // background. With WithAlpha it goes unused.
  if (BackgroundFill == kIEColorNone) BackgroundFill = IELoadHooks().DefEMFBackgroundColor;
  if (BackgroundFill == kIEColorNone) BackgroundFill = IO.GetBackground();
  TIOParams& P = IO.Params();
  P.ResetInfo();
  int32_t W, H;
  // The drawing module draws on at most 32767 pixels a side.
  IEMetafileTargetSize(M.Width(), M.Height(), Width, Height, MaintainAR, MaxImageEMFMatrixSize,
                       std::min(fMaxImageEMFSize, 32767), W, H);
  if (IEDrawModule(&Reason) == nullptr) {
    IO.SetAborting(true);
    return false;
  }
  // Drawn on a transparent canvas, so alpha is exactly what the drawing
  // covered (antialiased edges partly); without alpha the background shows.
  TIEDrawSurface Canvas;
  // OpaqueWord swaps red and blue and sets alpha to 255: 0x00112233 becomes 0xFF332211.
  const uint32_t Fill = WithAlpha ? 0u : OpaqueWord(BackgroundFill);
  if (!MakeSurface(Canvas, W, H, false, Fill, Reason)) {
    IO.SetAborting(true);
    return false;
  }
  // A damaged record stops the drawing: what the records before it drew is
  // kept and the damage reported, as a cut raster file keeps the rows it has.
  std::string Stopped;
  // A failed Draw does not fail the import; Stopped reaches the caller only through Skipped,
  // joined to what Draw already put there.
  if (!M.Draw(Canvas, 0, 0, W, H, Stopped, Skipped, true) && Skipped != nullptr)
    *Skipped += (Skipped->empty() ? "" : "; ") + Stopped + ": the records before it are drawn, the rest is not";
  // The pixels into the bitmap as ie24RGB, the alpha into its alpha
  // channel when WithAlpha (else none).
  TIEBitmap& Bitmap = *IO.GetIEBitmap();
  Bitmap.Allocate(W, H, ie24RGB);
  // The plane of an earlier image goes first, so none survives an import without alpha.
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
  // A failed read shows up as a size that is not positive, with the cause in Reason(), so the size
  // test below covers unreadable files too.
  const TIEMetafile M(FileName);
  const int64_t MW = M.Width(), MH = M.Height();
  if (MW <= 0 || MH <= 0) {
    Reason = M.Reason().empty() ? "the metafile has no size" : M.Reason();
    IO.SetAborting(true);
    return false;
  }
  int64_t W = Width, H = Height;
  // A negative side follows from the other by the metafile's proportions; two negative ones take
  // its own size. Width -1 and Height 100 on 300 x 200 give W = 100 * 300 / 200 = 150.
  if (Width < 0 && Height < 0) {
    W = MW;
    H = MH;
  } else if (Width < 0) {
    W = Height * MW / MH;
  } else if (Height < 0) {
    H = Width * MH / MW;
  }
  // Integer division can reach 0: Width -1 and Height 1 on a 1 x 3 metafile give W = 1 * 1 / 3 =
  // 0.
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
  // The sums are made in 64 bits because X + W can pass the int32_t range. With X = -50, W = 200
  // and an image 100 wide, Left is 0 and Right is min(150, 100) = 100.
  const int64_t Right = std::min<int64_t>(int64_t(X) + W, B.Width()), Bottom = std::min<int64_t>(int64_t(Y) + H, B.Height());
  // A drawing wholly beside the image counts as merged: nothing is drawn and the result is true.
  if (Left >= Right || Top >= Bottom) {
    IO.Update();
    return true;
  }
  const int AreaLeft = int(Left), AreaTop = int(Top), AreaW = int(Right - Left), AreaH = int(Bottom - Top);
  TIEDrawSurface Part;
  if (!MakeSurface(Part, AreaW, AreaH, true, 0, Reason)) return false;
  // The surface starts as a copy of the image's own pixels, so the metafile is drawn over them and
  // not over a blank ground.
  for (int y = 0; y < AreaH; ++y)
    IEDrawBGRToWords(B.GetScanLine(AreaTop + y) + size_t(AreaLeft) * 3, nullptr, AreaW, Part.Row(y));
  // The origin is relative to the area: X = -50 with AreaLeft 0 draws at -50, X = 30 with AreaLeft
  // 30 draws at 0. W and H stay the full size, so clipping does not change the scale.
  const bool Drawn = M.Draw(Part, double(X) - AreaLeft, double(Y) - AreaTop, double(W), double(H), Reason);
  // Copied back even after a failed Draw, so whatever was drawn before the failure stays in the
  // image while the function returns false.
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

namespace {

bool ImportHook(TDerorIrIO& IO, TStream& Stream, const std::string& FileName, int Width, int Height, bool WithAlpha,
                int32_t BackgroundFill, bool MaintainAR) {
  TProgressRec Progress = IO.MakeProgressRec();
  TDerorIrIO::TFinishGuard Done(IO, Progress, "Metafile", TDerorIrIO::TFinishGuard::fkLoad);
  return Done.Run([&] {
    const TIEMetafile M(Stream);
    std::string Reason, Skipped;
    if (!IEImportMetafile(IO, M, Width, Height, WithAlpha, BackgroundFill, MaintainAR, Reason, &Skipped)) {
      Done.Fail(Reason);
      return false;
    }
    if (!Skipped.empty()) IEWarn(Progress, "Metafile: " + Skipped);
    // Must follow the import, which clears FileName.
    IO.Params().FileName = FileName;
    return !IO.Aborting();
  });
}

// Fills the parameters without drawing; the size is the metafile's own, as no target size or limit
// applies here.
void ReadParamsHook(TDerorIrIO& IO, TStream& Stream, int FileType, TProgressRec& Progress) {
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

// Width and Height are written even when the result is false. The stream is read on from its
// position, and nothing here seeks it back.
bool MetafileSize(TStream& Stream, int32_t& Width, int32_t& Height) {
  const TIEMetafile M(Stream);
  Width = M.Width();
  Height = M.Height();
  return Width > 0 && Height > 0;
}

struct TMetafileRegistration {
  TMetafileRegistration() {
    IECodecs.IsWmfStream = &IsWmfStream;
    IECodecs.IsEmfStream = &IsEmfStream;
    IECodecs.MetafileSize = &MetafileSize;
    IELoadHooks().ImportMetafile = &ImportHook;
    IELoadHooks().ReadParamsMetafile = &ReadParamsHook;
  }
};

// Its constructor runs during static initialisation and installs the pointers, so users of the
// codec table and load hooks reach this code without naming it.
const TMetafileRegistration Registration;

}  // namespace
