// Metafile object, content tests and size (the import and merge into the
// component are the front's: front/iemetafileload.cpp).
#include "codecs/metafile/iemetafile.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "record/iecodecs.h"
#include "record/ioparams.h"
#include "record/ieparamsettings.h"
#include "record/iefiletypes.h"
#include "platform/rtl/bytereader.h"

namespace {

// Metafiles larger than this are not read into memory.
constexpr int64_t kMaxMetafileBytes = int64_t(1) << 30;

// A BMP, PNG or JPEG file (by its first bytes) decoded by our codecs. A
// BMP comes out opaque: the bitmaps of blit records copy colour only. PNG
// and JPEG (the compressed bitmaps of EMF+ files) keep their alpha.
bool DecodeImage(void*, const uint8_t* Data, size_t Size, TIEDrawImage& Out) {
  static const uint8_t Png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The size is tested first in each line, so data shorter than a signature is never read past its
  // end.
  const bool IsBmp = Size >= 2 && Data[0] == 'B' && Data[1] == 'M';
  const bool IsPng = Size >= 8 && std::equal(Png, Png + 8, Data);
  const bool IsJpeg = Size >= 3 && Data[0] == 0xFF && Data[1] == 0xD8 && Data[2] == 0xFF;
  TIEMemStream S(Data, int64_t(Size));
  TIEBitmap B;
  TIOParams P;
  // A codec can fail by setting this flag instead of throwing, so it is tested after the read
  // along with an empty bitmap.
  std::atomic<bool> Abort{false};
  TProgressRec Progress = TProgressRec::Silent(&Abort);
  TIEMaskPtr Mask;
  try {
    if (IsBmp && IECodecs.ReadBmpStream != nullptr)
      IECodecs.ReadBmpStream(S, B, 0, P, Progress, false, false, Mask, true);
    else if (IsPng && IECodecs.ReadPngStream != nullptr)
      IECodecs.ReadPngStream(S, B, P, Progress, false);
    else if (IsJpeg && IECodecs.ReadJpegStream != nullptr)
      IECodecs.ReadJpegStream(S, B, P, Progress, {.ReadMetadata = false});
    else
      return false;
    if (Abort.load() || B.IsEmpty()) return false;
    // The row conversion below takes 24-bit BGR rows, so other pixel formats are converted first.
    if (B.PixelFormat() != ie24RGB) B.SetPixelFormat(ie24RGB);
    const TIEBitmap* Alpha = IsBmp ? nullptr : B.GetAlphaChannel();
    // Alpha rows are walked with the image's width and height, so a channel of another size is
    // refused.
    if (Alpha != nullptr && (Alpha->Width() != B.Width() || Alpha->Height() != B.Height())) return false;
    Out.Width = B.Width();
    Out.Height = B.Height();
    Out.HasAlpha = Alpha != nullptr;
    Out.Pixels.resize(size_t(B.Width()) * size_t(B.Height()));
    // Rows are packed without padding: at width 100, row 2 starts at word 200.
    for (int y = 0; y < B.Height(); ++y)
      IEDrawBGRToWords(B.GetScanLine(y), Alpha != nullptr ? Alpha->GetScanLine(y) : nullptr, B.Width(),
                       Out.Pixels.data() + size_t(y) * size_t(B.Width()));
  } catch (...) {
    // The player calls this function as a callback, so an exception from a codec ends here as a
    // plain failure.
    return false;
  }
  return true;
}

}  // namespace

// ---- TIEMetafile ----

TIEMetafile::TIEMetafile(const std::string& FileName) {
  try {
    TFileStream F(FileName, fmOpenRead | fmShareDenyWrite);
    // Tested before the buffer is allocated. Returning here leaves the header's type at 0, which
    // Draw takes as not loaded.
    if (F.Size() > kMaxMetafileBytes) {
      fReason = "metafile larger than 1 GB";
      return;
    }
    fData.resize(size_t(F.Size()));
    // The second resize trims the buffer to the bytes really read; a negative count becomes an
    // empty buffer.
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

// Fills fHeader only once the drawing module has accepted the data. On either early return Type_
// stays 0 and fReason holds the cause, which Draw later hands on.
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
  // The player gets DecodeImage for the compressed or BMP images inside the records; it needs no
  // context, hence the null pointer.
  return Module != nullptr && Module->MetafilePlay(fData.data(), fData.size(), Surface, X, Y, W, H, Smooth,
                                                   &DecodeImage, nullptr, Reason, Skipped);
}

// ---- content tests ----

namespace {

template <bool (*Test)(const uint8_t*, size_t)>
bool TestStream(TStream& Stream, int64_t Count) {
  // The position is saved before the read and put back before the test runs, so the next content
  // test starts at the same place.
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
  // The smaller factor makes both sides fit: 400 × 200 in a 100 × 100 box gives min(0.25, 0.5) =
  // 0.25, so 100 × 50.
  const double F = std::min(double(BoxW) / W, double(BoxH) / H);
  // The lower bound matters for thin images: 1000 × 1 in a 100 × 100 box scales the height to 0.1,
  // which rounds to 0 and is raised to 1.
  OutW = int32_t(std::max<double>(1, std::min<double>(BoxW, std::round(W * F))));
  OutH = int32_t(std::max<double>(1, std::min<double>(BoxH, std::round(H * F))));
}

// Works in three steps: the requested size, then the pixel limit, then the side limit. With no
// usable request the metafile's own size goes into the limits.
void IEMetafileTargetSize(int32_t W0, int32_t H0, int32_t Width, int32_t Height, bool MaintainAR,
                          int64_t MaxPixels, int32_t MaxSide, int32_t& OutW, int32_t& OutH) {
  int64_t W = std::max(W0, 1), H = std::max(H0, 1);
  if (Width > 0 && Height > 0) {
    int32_t FW = Width, FH = Height;
    if (MaintainAR) IEFitSize(int32_t(W), int32_t(H), Width, Height, FW, FH);
    W = FW;
    H = FH;
  } else if (Width < 0 && Height > 0) {
    // W is computed while H still holds the old height: 400 × 300 with Height 150 gives 400 * 150
    // / 300 = 200. The branch below mirrors this.
    W = W * Height / H;
    H = Height;
  } else if (Height < 0 && Width > 0) {
    H = H * Width / W;
    W = Width;
  }
  // The integer divisions above can truncate a side to 0, and the limits are used as divisors or
  // factors below, so all four are raised to at least 1.
  W = std::max<int64_t>(W, 1);
  H = std::max<int64_t>(H, 1);
  MaxPixels = std::max<int64_t>(MaxPixels, 1);
  MaxSide = std::max(MaxSide, 1);
  if (W * H > MaxPixels) {
    // The square root spreads the reduction over both sides: 16000 × 16000 against 64000000 pixels
    // gives F = 2, so 8000 × 8000.
    const double F = std::sqrt(double(W) * double(H) / double(MaxPixels));
    W = std::max<int64_t>(1, int64_t(double(W) / F));
    H = std::max<int64_t>(1, int64_t(double(H) / F));
  }
  if (W > MaxSide || H > MaxSide) {
    // The longer side takes the limit and the other follows, computed before the longer one is
    // overwritten: 20000 × 1000 with limit 16000 becomes 16000 × 800. Neither side grows, so this
    // step adds no pixels.
    if (W >= H) {
      H = std::max<int64_t>(1, H * MaxSide / W);
      W = MaxSide;
    } else {
      W = std::max<int64_t>(1, W * MaxSide / H);
      H = MaxSide;
    }
  }
  // Both sides are now at most MaxSide, so the narrowing to 32 bits loses nothing.
  OutW = int32_t(W);
  OutH = int32_t(H);
}

// Loads the whole rest of the stream to get the size and, unlike the content tests, does not put
// the position back. Both outputs are written even on failure, as 0 when the header could not be
// read.
bool MetafileSize(TStream& Stream, int32_t& Width, int32_t& Height) {
  const TIEMetafile M(Stream);
  Width = M.Width();
  Height = M.Height();
  return Width > 0 && Height > 0;
}
