// Metafile object, content tests, import and merge.
#include "codecs/special/iemetafile.h"

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <atomic>
#include <cmath>

#include "imageio/deroririo.h"
#include "imageio/deroririo_finish.h"
#include "imageio/iecodecs.h"
#include "imageio/params/ieparamsettings.h"
#include "imageio/params/iefiletypes.h"
#include "platform/metafile/iemfplayer.h"
#include "platform/rtl/bytereader.h"

extern "C" {
// Referenced by the link options of lmr_image (codecs/special/CMakeLists.txt).
extern const int lmr_metafile_anchor;
const int lmr_metafile_anchor = 1;
}

namespace {

// Metafiles larger than this are not read into memory.
constexpr int64_t kMaxMetafileBytes = int64_t(1) << 30;
constexpr int32_t kMergeMaxSide = 16000;

// A BMP, PNG or JPEG file (by its first bytes) decoded by our codecs. A
// BMP comes out opaque: the bitmaps of blit records copy colour only. PNG
// and JPEG (the compressed bitmaps of EMF+ files) keep their alpha.
bool DecodeImage(const uint8_t* Data, size_t Size, QImage& Out) {
  static const uint8_t Png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const bool IsBmp = Size >= 2 && Data[0] == 'B' && Data[1] == 'M';
  const bool IsPng = Size >= 8 && std::equal(Png, Png + 8, Data);
  const bool IsJpeg = Size >= 3 && Data[0] == 0xFF && Data[1] == 0xD8 && Data[2] == 0xFF;
  TIEMemStream S(Data, int64_t(Size));
  TIEBitmap B;
  TIOParams P;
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
  } catch (...) {
    return false;
  }
  if (Abort.load() || B.IsEmpty()) return false;
  if (B.PixelFormat() != ie24RGB) B.SetPixelFormat(ie24RGB);
  const TIEBitmap* Alpha = IsBmp ? nullptr : B.GetAlphaChannel();
  if (Alpha != nullptr && (Alpha->Width() != B.Width() || Alpha->Height() != B.Height())) return false;
  Out = QImage(B.Width(), B.Height(), Alpha != nullptr ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (Out.isNull()) return false;
  for (int y = 0; y < B.Height(); ++y) {
    const uint8_t* s = B.GetScanLine(y);
    const uint8_t* a = Alpha != nullptr ? Alpha->GetScanLine(y) : nullptr;
    auto* d = reinterpret_cast<QRgb*>(Out.scanLine(y));
    for (int x = 0; x < B.Width(); ++x, s += 3) d[x] = qRgba(s[2], s[1], s[0], a != nullptr ? a[x] : 255);
  }
  return true;
}

// The image's pixels into Bitmap as ie24RGB, the alpha into its alpha
// channel when WithAlpha (else none).
void ImageToBitmap(const QImage& Image, TIEBitmap& Bitmap, bool WithAlpha) {
  const QImage Src = Image.convertToFormat(QImage::Format_ARGB32);
  Bitmap.Allocate(Src.width(), Src.height(), ie24RGB);
  Bitmap.RemoveAlphaChannel();
  TIEBitmap* Alpha = WithAlpha ? Bitmap.AlphaChannel() : nullptr;
  for (int y = 0; y < Src.height(); ++y) {
    const auto* s = reinterpret_cast<const QRgb*>(Src.constScanLine(y));
    uint8_t* d = Bitmap.GetScanLine(y);
    uint8_t* a = Alpha != nullptr ? Alpha->GetScanLine(y) : nullptr;
    for (int x = 0; x < Src.width(); ++x, d += 3) {
      d[0] = uint8_t(qBlue(s[x]));
      d[1] = uint8_t(qGreen(s[x]));
      d[2] = uint8_t(qRed(s[x]));
      if (a != nullptr) a[x] = uint8_t(qAlpha(s[x]));
    }
  }
}

// 0x00BBGGRR.
QColor TColorToQColor(int32_t C) { return QColor(C & 0xFF, (C >> 8) & 0xFF, (C >> 16) & 0xFF); }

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
    fData.resize(size_t(std::max<int64_t>(0, F.Read(fData.data(), int64_t(fData.size())))));
  } catch (const std::exception& E) {
    fReason = E.what();
    return;
  }
  ReadHeader();
}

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

void TIEMetafile::ReadHeader() {
  TIEMetafileInfo Info;
  if (!IEMetafileReadInfo(fData.data(), fData.size(), Info, fReason)) return;
  fHeader.Type_ = uint32_t(Info.Type);
  fHeader.Size = uint32_t(std::min<size_t>(fData.size(), UINT32_MAX));
  fHeader.DpiX = Info.DpiX;
  fHeader.DpiY = Info.DpiY;
  fHeader.X = Info.X;
  fHeader.Y = Info.Y;
  fHeader.Width = Info.Width;
  fHeader.Height = Info.Height;
}

bool TIEMetafile::Draw(QPainter& Painter, const QRectF& Target, std::string& Reason, std::string* Skipped) const {
  if (fHeader.Type_ == 0) {
    Reason = fReason;
    return false;
  }
  return IEMetafilePlay(fData.data(), fData.size(), Painter, Target, &DecodeImage, Reason, Skipped);
}

// ---- content tests ----

namespace {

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
  const double F = std::min(double(BoxW) / W, double(BoxH) / H);
  OutW = int32_t(std::max<double>(1, std::min<double>(BoxW, std::round(W * F))));
  OutH = int32_t(std::max<double>(1, std::min<double>(BoxH, std::round(H * F))));
}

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
  if (W * H > MaxPixels) {
    const double F = std::sqrt(double(W) * double(H) / double(MaxPixels));
    W = std::max<int64_t>(1, int64_t(double(W) / F));
    H = std::max<int64_t>(1, int64_t(double(H) / F));
  }
  if (W > MaxSide || H > MaxSide) {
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
  IEMetafileTargetSize(M.Width(), M.Height(), Width, Height, MaintainAR, MaxImageEMFMatrixSize, fMaxImageEMFSize, W,
                       H);
  // Drawn on a transparent canvas, so alpha is exactly what the drawing
  // covered (antialiased edges partly); without alpha the background shows.
  QImage Canvas(W, H, QImage::Format_ARGB32_Premultiplied);
  if (Canvas.isNull()) {
    Reason = "no memory for " + std::to_string(W) + " x " + std::to_string(H) + " pixels";
    IO.SetAborting(true);
    return false;
  }
  Canvas.fill(WithAlpha ? QColor(Qt::transparent) : TColorToQColor(BackgroundFill));
  bool Drawn;
  {
    QPainter Painter(&Canvas);
    Painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    Drawn = M.Draw(Painter, QRectF(0, 0, W, H), Reason, Skipped);
  }
  if (!Drawn) {
    IO.SetAborting(true);
    return false;
  }
  ImageToBitmap(Canvas, *IO.GetIEBitmap(), WithAlpha);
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
  const QRect Area(int(Left), int(Top), int(Right - Left), int(Bottom - Top));
  QImage Part(Area.size(), QImage::Format_RGB32);
  for (int y = 0; y < Area.height(); ++y) {
    const uint8_t* s = B.GetScanLine(Area.top() + y) + size_t(Area.left()) * 3;
    auto* d = reinterpret_cast<QRgb*>(Part.scanLine(y));
    for (int x = 0; x < Area.width(); ++x, s += 3) d[x] = qRgb(s[2], s[1], s[0]);
  }
  bool Drawn;
  {
    QPainter Painter(&Part);
    Drawn = M.Draw(Painter, QRectF(double(X) - Area.left(), double(Y) - Area.top(), double(W), double(H)), Reason);
  }
  for (int y = 0; y < Area.height(); ++y) {
    uint8_t* d = B.GetScanLine(Area.top() + y) + size_t(Area.left()) * 3;
    const auto* s = reinterpret_cast<const QRgb*>(Part.constScanLine(y));
    for (int x = 0; x < Area.width(); ++x, d += 3) {
      d[0] = uint8_t(qBlue(s[x]));
      d[1] = uint8_t(qGreen(s[x]));
      d[2] = uint8_t(qRed(s[x]));
    }
  }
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
    IO.Params().FileName = FileName;
    return !IO.Aborting();
  });
}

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

const TMetafileRegistration Registration;

}  // namespace
