// JPEG 2000 reader and writer (iej2k.h).
#include "codecs/jpeg2000/iej2k.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "record/iebufstreams.h"
#include "record/ieprogress.h"
#include "record/ieiolib.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/iethumbbox.h"
#include "record/ieparamsettings.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/codeclib/ielibcamera.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlexcept.h"
#include "platform/rtl/rtlstreams.h"

namespace {

// Reads and writes JPEG 2000 through a codec library, for both the boxed JP2 form and a bare
// codestream. Reading first walks the boxes and checks the codestream's size marker against the
// limits, then lets the library parse the header, fills the parameters, and decodes the picture in
// horizontal slices straight into the bitmap. The sizes found by that first check are used again
// later for the reduction arithmetic, the memory check and the slice height. Writing converts the
// bitmap where needed, picks a tile size, configures the encoder, then feeds it rows tile by tile
// before finishing. One memory threshold from the global settings governs both the slices and the
// tiles.
constexpr const char* kFmt = "JPEG 2000";
const uint8_t kJp2Signature[12] = {0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
const uint8_t kCodestreamStart[4] = {0xFF, 0x4F, 0xFF, 0x51};
// Largest number of components of a codestream (the format's own bound).
constexpr int32_t kMaxComponents = 16384;
// Top-level boxes looked at before the codestream box.
constexpr int64_t kMaxBoxes = 4096;

// Puts the position back after the look, so signature tests can follow one another on the same
// stream. A short read counts as no match. Count must not exceed the 12 bytes of the local buffer.
bool StartsWith(TStream& Stream, const uint8_t* Bytes, int Count) {
  const int64_t Pos = Stream.Position();
  uint8_t B[12] = {};
  const bool Ok = Stream.Read(B, Count) == Count && std::memcmp(B, Bytes, size_t(Count)) == 0;
  Stream.SetPosition(Pos);
  return Ok;
}

// The availability test and the fetched pointer are checked separately, since either can show that
// the library is missing; both cases raise the same exception type.
TIEComPtr<TIELib> Library() {
  if (!CheckIELibAvailable(false)) IERaiseLibMissing<EIEJPEG2000Exception>();
  TIEComPtr<TIELib> Lib = GetIELib();
  if (!Lib) IERaiseLibMissing<EIEJPEG2000Exception>();
  return Lib;
}

// Falls back to an empty string, not null, for a missing object, a failed call or a null text, so
// the result can go straight into a %s.
const char* ErrorText(TIELibObject* Obj) {
  const char* T = "";
  if (Obj == nullptr || !IESucceeded(Obj->GetErrorText(&T)) || T == nullptr) return "";
  return T;
}

// The samples a component sampled every Step positions has over the grid
// positions From to To - 1.
int64_t SampledSpan(int64_t From, int64_t To, int64_t Step) {
  // This is the difference of two divisions rounded up, which counts the multiples of Step in the
  // range. From 3, To 10, Step 4 gives 3 - 1 = 2, the positions 4 and 8.
  return (To + Step - 1) / Step - (From + Step - 1) / Step;
}

// Checks the SIZ marker segment at the reader's position (after SOC).
bool CheckSiz(TIEByteReader& R, TProgressRec& Progress, TIEJ2KSize& Size) {
  if (R.U16BE() != 0xFF51) return IEFail(Progress, "JPEG 2000: the codestream lacks its size marker after the start");
  const uint16_t Lsiz = R.U16BE();
  R.U16BE();  // capabilities
  const uint32_t Xsiz = R.U32BE(), Ysiz = R.U32BE(), XOsiz = R.U32BE(), YOsiz = R.U32BE();
  const uint32_t XTsiz = R.U32BE(), YTsiz = R.U32BE(), XTOsiz = R.U32BE(), YTOsiz = R.U32BE();
  const uint16_t Csiz = R.U16BE();
  // One test covers the whole run of reads above, before any of the values is used.
  if (R.Failed()) return IEFail(Progress, "JPEG 2000: the size marker is cut short (truncated file?)");
  if (Csiz == 0 || Csiz > kMaxComponents)
    return IEFailF(Progress, "JPEG 2000: %u components declared, allowed are 1 to %d", Csiz, kMaxComponents);
  // The length counts itself and the fixed fields, 38 bytes, plus three bytes per component: three
  // components need 47.
  if (Lsiz != 38 + 3 * uint32_t(Csiz))
    return IEFailF(Progress, "JPEG 2000: size marker length %u does not match its %u components (corrupt header?)",
                   Lsiz, Csiz);
  // Has to precede the subtractions below, which rely on each side holding at least one pixel.
  if (Xsiz <= XOsiz || Ysiz <= YOsiz)
    return IEFailF(Progress, "JPEG 2000: image area %u x %u from origin %u, %u holds no pixels", Xsiz, Ysiz, XOsiz,
                   YOsiz);
  // The tile grid may not start beyond the image origin, and its first tile must reach past that
  // origin. The sums are made in 64 bits because two 32-bit fields can wrap.
  if (XTsiz == 0 || YTsiz == 0 || XTOsiz > XOsiz || YTOsiz > YOsiz || uint64_t(XTOsiz) + XTsiz <= XOsiz ||
      uint64_t(YTOsiz) + YTsiz <= YOsiz)
    return IEFailF(Progress, "JPEG 2000: tile grid %u x %u at %u, %u does not cover the image (corrupt header?)",
                   XTsiz, YTsiz, XTOsiz, YTOsiz);
  Size.Width = int64_t(Xsiz) - XOsiz;
  Size.Height = int64_t(Ysiz) - YOsiz;
  Size.X0 = XOsiz;
  Size.Y0 = YOsiz;
  Size.Components = Csiz;
  // Tiles are counted from the grid's origin, not the image's, and a partial last tile counts as
  // one: an Xsiz of 1000 with XTOsiz 0 and XTsiz 256 gives (1000 + 255) / 256 = 4 columns.
  Size.Tiles = ((int64_t(Xsiz) - XTOsiz + XTsiz - 1) / XTsiz) * ((int64_t(Ysiz) - YTOsiz + YTsiz - 1) / YTsiz);
  // A double, because the declared samples of up to 16384 components can add up to more than a
  // 64-bit integer holds.
  double SampleBytes = 0;  // of every component
  for (uint32_t c = 0; c < Csiz; ++c) {
    const uint8_t S = R.U8(), Dx = R.U8(), Dy = R.U8();
    if (R.Failed()) return IEFail(Progress, "JPEG 2000: the component list is cut short (truncated file?)");
    // The low seven bits hold the depth less one and the top bit the sign, so 0x87 means 8 bits,
    // signed.
    const int Prec = (S & 0x7F) + 1;
    if (Prec > 38) return IEFailF(Progress, "JPEG 2000: component %u has %d bits, allowed are 1 to 38", c, Prec);
    if (Dx == 0 || Dy == 0)
      return IEFailF(Progress, "JPEG 2000: component %u has sampling %u x %u, allowed are 1 to 255", c, Dx, Dy);
    // Size describes the precision and sign of the first component; later components may differ
    // and still pass.
    if (c == 0) {
      Size.Precision = Prec;
      Size.Signed = (S & 0x80) != 0;
    }
    // Samples count in whole bytes, so 12 bits take (12 + 7) / 8 = 2, and each component is
    // counted at its own sampling.
    SampleBytes += double(SampledSpan(XOsiz, Xsiz, Dx)) * double(SampledSpan(YOsiz, Ysiz, Dy)) * ((Prec + 7) / 8);
  }
  if (!IECheckCount(Progress, kFmt, "tiles", Size.Tiles)) return false;
  // The decoder decodes every component, whatever the picture shows of them:
  // the samples the header declares against the codestream's bytes.
  const TIELimits& L = IELimits();
  // The allowance is the larger of a fixed amount and the codestream's size times the lossy ratio,
  // so a small picture passes however well it is compressed.
  if (L.Enabled &&
      SampleBytes > std::max(double(L.FreeBytes), double(Size.CodestreamBytes) * L.Ratio(TIEDataCoding::Lossy)))
    return IEFailF(Progress,
                   "JPEG 2000: the header declares %u components of %lld x %lld samples (%s) in a codestream of %s; "
                   "probably a corrupt or truncated file",
                   Csiz, (long long)Size.Width, (long long)Size.Height, IEFormatBytes(SampleBytes).c_str(),
                   IEFormatBytes(double(Size.CodestreamBytes)).c_str());
  // Every tile-component codes at least one packet byte: a grid beyond the
  // codestream's bytes only makes the decoder allocate for nothing.
  const int64_t Cells = Size.Tiles * Size.Components;
  // Up to 4096 cells pass for any codestream. Beyond that, 5000 tiles of 3 components need at
  // least 15000 bytes.
  if (L.Enabled && Cells > std::max<int64_t>(Size.CodestreamBytes, 4096))
    return IEFailF(Progress,
                   "JPEG 2000: %lld tiles of %d components declared in a codestream of %s (corrupt header?)",
                   (long long)Size.Tiles, Size.Components, IEFormatBytes(double(Size.CodestreamBytes)).c_str());
  return true;
}

// The slice height for H rows of W pixels of C components (32 bits each in
// the decoder) under the bound.
int32_t SliceHeight(int32_t W, int32_t H, int32_t C) {
  // A bound of zero or less turns slicing off. Otherwise the height is divided by 2, 3 and so on
  // until a slice fits: 1000 x 1000 pixels of 3 components take 12,000,000 bytes, and under a
  // bound of 5,000,000 halves still take 6,000,000, so the result is 333 rows.
  const int64_t Bound = IEGetGlobalSettings().JPEG2000SliceMemoryThreshold;
  if (Bound <= 0 || int64_t(W) * H * C * 4 < Bound) return H;
  for (int32_t k = 2; k <= H; ++k) {
    const int32_t h = H / k;
    if (int64_t(W) * h * C * 4 < Bound) return std::max(1, h);
  }
  return 1;  // one row at a time: the smallest slice there is
}

// The enumerator's number itself goes to the library with each row request, so renumbering
// TIEPixelFormat would change what the library is told.
int32_t PixelFormatCode(TIEPixelFormat F) { return int32_t(F); }

}  // namespace

// The origin matters as well as the length: 9 pixels from origin 1 at one halving give 5 - 1 = 4,
// while from origin 0 they give 5. The clamp keeps the shift within a defined range for any
// Reduce.
int64_t IEJ2KReducedSpan(int64_t Origin, int64_t Length, int32_t Reduce) {
  return SampledSpan(Origin, Origin + Length, int64_t(1) << std::clamp(Reduce, 0, 31));
}

bool IsJp2Stream(TStream& Stream) { return StartsWith(Stream, kJp2Signature, 12); }
bool IsJ2kStream(TStream& Stream) { return StartsWith(Stream, kCodestreamStart, 4); }

bool IEJ2KCheckStructure(TStream& Stream, bool Jp2, TProgressRec& Progress, TIEJ2KSize& Size) {
  const int64_t Start = Stream.Position();
  // Puts the stream back at Start on each way out, success or failure. ReadJ2000Stream depends on
  // this, as it hands the same stream to the library right afterwards.
  struct TRestore {
    TStream& S;
    int64_t P;
    ~TRestore() { S.SetPosition(P); }
  } Restore{Stream, Start};
  const int64_t End = Stream.Size();
  // Without boxes, everything from the starting position to the end of the stream counts as
  // codestream.
  int64_t Cs = Start, CsEnd = End;
  if (Jp2) {
    int64_t Pos = Start;
    bool Found = false;
    for (int64_t n = 0; Pos < End && !Found; ++n) {
      if (n >= kMaxBoxes) return IEFailF(Progress, "JPEG 2000: more than %lld boxes before the codestream", (long long)kMaxBoxes);
      Stream.SetPosition(Pos);
      TIEByteReader R = TIEByteReader::FromStream(Stream, 16);
      uint64_t Len = R.U32BE();
      const uint32_t Type = R.U32BE();
      int64_t Header = 8;
      // A length of 1 announces a 64-bit length after the type, which makes the header 16 bytes; a
      // length of 0 means the box runs to the end of the file.
      if (Len == 1) {
        Len = R.U64BE();
        Header = 16;
      } else if (Len == 0) {
        Len = uint64_t(End - Pos);
      }
      if (R.Failed()) return IEFail(Progress, "JPEG 2000: a box header is cut short (truncated file?)");
      // After this test Len is at least the header's size and at most what the file has left. The
      // walk therefore moves forward with each box, and the later casts to int64_t cannot
      // overflow.
      if (Len < uint64_t(Header) || Len > uint64_t(End - Pos)) {
        // A codestream box cut short still holds the rows it has.
        if (Type == 0x6A703263 && Len >= uint64_t(Header)) {
          Len = uint64_t(End - Pos);
        } else {
          char T[5] = {char(Type >> 24), char(Type >> 16), char(Type >> 8), char(Type), 0};
          // Unprintable type bytes become question marks to keep the message readable; a zero byte
          // stays and ends the text early.
          for (char& c : T) if (c != 0 && (c < 32 || c > 126)) c = '?';
          return IEFailF(Progress, "JPEG 2000: box \"%s\" at %lld claims %llu bytes, the file has %lld left", T,
                         (long long)(Pos - Start), (unsigned long long)Len, (long long)(End - Pos));
        }
      }
      if (Type == 0x6A703263) {  // "jp2c"
        Cs = Pos + Header;
        CsEnd = Pos + int64_t(Len);
        Found = true;
      }
      Pos += int64_t(Len);
    }
    if (!Found) return IEFail(Progress, "JPEG 2000: the file has no codestream box");
  }
  // Counts the payload without the box header; the limit checks in CheckSiz measure the declared
  // sizes against this number.
  Size.CodestreamBytes = CsEnd - Cs;
  Stream.SetPosition(Cs);
  // Takes at most 49196 bytes, enough for a size marker with the maximum of 16384 components, and
  // stops at the codestream's end so that bytes of a following box are not read as header.
  TIEByteReader R = TIEByteReader::FromStream(Stream, std::min<int64_t>(CsEnd - Cs, 4 + 2 + 38 + 3 * kMaxComponents));
  // Consumes the start marker, which leaves the reader where CheckSiz expects it.
  if (R.U16BE() != 0xFF4F || R.Failed()) return IEFail(Progress, "JPEG 2000: the codestream does not start with its start marker");
  return CheckSiz(R, Progress, Size);
}

void ReadJ2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool Preview) {
  TIEComPtr<TIELib> Lib = Library();
  int32_t Format;
  if (IsJp2Stream(Stream)) {
    Format = IEJ2K_FORMAT_JP2;
  } else if (IsJ2kStream(Stream)) {
    Format = IEJ2K_FORMAT_J2K;
  } else {
    IEFail(Progress, "JPEG 2000: the data start with neither the JP2 signature nor a codestream");
    return;
  }
  TIEJ2KSize Size;
  // Runs before the decoder is created, so the declared tiles and samples have met the limits
  // before the library parses anything.
  if (!IEJ2KCheckStructure(Stream, Format == IEJ2K_FORMAT_JP2, Progress, Size)) return;

  TIEComPtr<TIELibJP2KDecoder> Dec;
  IECheck(Lib->CreateJ2KDecoder(Dec.Put()), Lib);
  IECheck(Dec->SetOption(2), Dec);
  IECheck(Dec->SetLimits(int32_t(std::min<int64_t>(Size.Tiles, INT32_MAX)), kMaxComponents), Dec);
  TIEComPtr<TIELibStream> LS = IECreateLibStream(*Lib.Get(), Stream);
  IECheck(Dec->SetStream(LS.Get()), Dec);
  TIEJ2KHeader H;
  IECheck(Dec->ReadHeader(Format, &H), Dec);
  // The call can succeed and still report an unusable header, hence a second test after IECheck.
  if (H.Ok == 0) {
    IEFailF(Progress, "JPEG 2000: header not OK: %s", ErrorText(Dec.Get()));
    return;
  }

  IOParams.SetImageCount(1);
  IOParams.BitsPerSample = H.BitsPerSample;
  // Channels includes alpha, which is not counted as a sample: four channels with alpha are
  // recorded as 3.
  IOParams.SamplesPerPixel = H.Channels - (H.HasAlpha != 0 ? 1 : 0);
  IOParams.SetDpiX(IEParamsGlobalSettings().DefaultDPIX);
  IOParams.SetDpiY(IEParamsGlobalSettings().DefaultDPIY);
  IOParams.FreeColorMap();
  IOParams.OriginalWidth = H.Width;
  IOParams.OriginalHeight = H.Height;
  IOParams.J2000_ColorSpace = H.ColorSpace == IEJ2K_CS_GRAY    ? ioJ2000_GRAYLEV
                              : H.ColorSpace == IEJ2K_CS_YCBCR ? ioJ2000_YCbCr
                                                               : ioJ2000_RGB;
  // Reduction: -1 picks the largest halving (at most 5) whose image still
  // covers the image fitted into the load-to box; a load-to size of 0 (or
  // any other negative value) means none.
  int32_t r = IOParams.J2000_Reduce;
  // Each pass tests the next halving, so r stops at the last one that still covers. For 4000 x
  // 3000 from origin 0 and a box of 800 x 600, 1000 x 750 covers and 500 x 375 does not, which
  // gives r = 2 if the file has that many levels.
  if (r == -1) {
    r = 0;
    const int32_t BoxW = IOParams.LoadToWidth, BoxH = IOParams.LoadToHeight;
    if (BoxW > 0 && BoxH > 0)
      while (r < std::min(5, H.Levels) &&
             ThumbnailCoversBox(int32_t(IEJ2KReducedSpan(Size.X0, H.Width, r + 1)),
                                int32_t(IEJ2KReducedSpan(Size.Y0, H.Height, r + 1)), int32_t(H.Width),
                                int32_t(H.Height), BoxW, BoxH))
        ++r;
  }
  // Also bounds a value set by the caller. The inner max keeps the upper limit from falling below
  // the lower one, for which std::clamp is undefined.
  r = std::clamp(r, 0, std::max(0, H.Levels));
  // The decoded size is the codestream's reduced size, as its origin puts it.
  const int32_t W = int32_t(IEJ2KReducedSpan(Size.X0, H.Width, r));
  const int32_t Ht = int32_t(IEJ2KReducedSpan(Size.Y0, H.Height, r));
  IOParams.SetWidth(W);
  IOParams.SetHeight(Ht);
  // A preview ends with the parameters filled and the bitmap untouched; the original size is the
  // full one, Width and Height the reduced one.
  if (Preview) return;

  IECheck(Dec->SetReduce(r), Dec);
  // One or two channels count as grey, which takes in grey with alpha.
  const bool Grey = H.Channels <= 2;
  const TIEPixelFormat PF = Grey ? (H.OutputDepth == 1 ? ie1g : H.OutputDepth == 16 ? ie16g : ie8g)
                                 : (H.OutputDepth == 16 ? ie48RGB : ie24RGB);
  const int64_t Bpp = int64_t(IEBitsPerPixel(PF)) + (H.HasAlpha != 0 ? 8 : 0);
  // Comes before the allocation, so a picture beyond the limits is refused without claiming its
  // memory.
  if (!IECheckImage(Progress, kFmt, W, Ht, Bpp, Size.CodestreamBytes, TIEDataCoding::Lossy)) return;
  if (!Bitmap.Allocate(W, Ht, PF)) {
    IEFailF(Progress, "JPEG 2000: no memory for %d x %d pixels", W, Ht);
    return;
  }
  const int32_t Slice = SliceHeight(W, Ht, std::max<int32_t>(IEChannelCount(PF), Size.Components));
  // The division rounds down and the last slice takes the remaining rows: 1000 rows at 333 make 3
  // slices, the last from row 666 to 999.
  const int32_t Slices = std::max(1, Ht / Slice);
  Progress.per1 = 100.0 / Ht;
  int LastPercent = -1;
  bool HasAlpha = false;
  for (int32_t s = 0; s < Slices && !Progress.IsAborting(); ++s) {
    const int32_t Y0 = s * Slice, Y1 = s == Slices - 1 ? Ht : (s + 1) * Slice;
    TIEComPtr<TIELibJP2KImage> Img;
    IECheck(Dec->DecodeRegion(0, Y0, W, Y1, Img.Put()), Dec);
    if (!Img) {
      IEFailF(Progress, "JPEG 2000: rows %d to %d cannot be decoded: %s", Y0, Y1 - 1, ErrorText(Dec.Get()));
      return;
    }
    int32_t A = 0;
    IECheck(Img->HasAlpha(&A), Img);
    HasAlpha = A != 0;
    for (int32_t y = Y0; y < Y1; ++y) {
      uint8_t* AlphaRow = HasAlpha ? Bitmap.AlphaChannel()->GetScanLine(y) : nullptr;
      // Rows are asked for by their number in the whole picture, not within the slice.
      IECheck(Img->GetRow(y, Bitmap.GetScanLine(y), AlphaRow, PixelFormatCode(PF)), Img);
      const int Percent = int(Progress.per1 * y);
      // Reports once per whole percent instead of once per row. The break leaves this slice; the
      // outer loop ends through its own abort test.
      if (Percent != LastPercent) {
        LastPercent = Percent;
        if (!Progress.DoProgress(Percent)) break;
      }
    }
  }
  const char* Warning = "";
  if (IESucceeded(Dec->GetWarning(&Warning)) && Warning != nullptr && *Warning != 0) {
    // The codec library's own words for a codestream that ends early.
    const std::string W(Warning);
    // The choice depends on the library's exact wording, so a changed text there would turn an
    // early end into an ordinary warning.
    if (W.rfind("the codestream is cut", 0) == 0 || W.find("ends early") != std::string::npos)
      IEWarnEnd(Progress, "JPEG 2000: " + W);
    else
      IEWarn(Progress, "JPEG 2000: " + W);
  }
  // The alpha rows were filled directly through row pointers, so the sync waits until the last
  // slice is done.
  if (HasAlpha && Bitmap.HasAlphaChannel()) Bitmap.AlphaChannel()->SyncFull();
}

void WriteJ2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                      int32_t Format) {
  TIEComPtr<TIELib> Lib = Library();
  // The replacement is made in the caller's IOParams and remains there after the call.
  if (Format == 1 && IOParams.J2000_ColorSpace == ioJ2000_YCbCr) IOParams.J2000_ColorSpace = ioJ2000_RGB;
  if (Bitmap.IsEmpty()) {
    IEFail(Progress, "JPEG 2000: the image is empty");
    return;
  }
  // The bitmap handed to the encoder: the caller's, or a converted copy.
  const TIEPixelFormat PF = Bitmap.PixelFormat();
  const int32_t Bps = IOParams.BitsPerSample;
  TIEPixelFormat Want;
  int32_t Code;
  switch (IOParams.J2000_ColorSpace) {
    case ioJ2000_GRAYLEV:
      Code = IEJ2K_CS_GRAY;
      // A bitmap that is already grey keeps its format whatever Bps says; otherwise Bps decides: 1
      // gives ie1g, 8 gives ie8g, 12 gives ie16g, and more than 16 ends in the error below.
      Want = (PF == ie1g || PF == ie8g || PF == ie16g) ? PF : Bps == 1 ? ie1g : Bps <= 8 ? ie8g : Bps <= 16 ? ie16g : ieNull;
      break;
    case ioJ2000_YCbCr:
      Code = IEJ2K_CS_YCBCR;
      Want = ie24RGB;
      break;
    default:
      Code = IEJ2K_CS_RGB;
      Want = (PF == ie24RGB || PF == ie48RGB) ? PF : Bps <= 8 ? ie24RGB : Bps <= 16 ? ie48RGB : ieNull;
  }
  if (Want == ieNull) {
    IEFailF(Progress, "JPEG 2000: %d bits per sample cannot be written (allowed up to 16)", Bps);
    return;
  }
  std::unique_ptr<TIEBitmap> Converted;
  TIEBitmap* Src = &Bitmap;
  if (Want != PF) {
    Converted = std::make_unique<TIEBitmap>(Bitmap.Width(), Bitmap.Height(), Want);
    Converted->CopyAndConvertFormat(Bitmap);
    // Confirms that the conversion took effect, because the bit depth and channel count below are
    // derived from Want and the copy.
    if (Converted->PixelFormat() != Want || Converted->IsEmpty()) {
      IEFail(Progress, "JPEG 2000: the image cannot be converted for writing");
      return;
    }
    Src = Converted.get();
  }
  const int32_t W = Src->Width(), H = Src->Height();
  // Bits per channel: a 48-bit colour bitmap gives 16.
  const int32_t Bits = Code == IEJ2K_CS_GRAY ? Src->BitCount() : Src->BitCount() / 3;
  // Alpha is taken from the caller's bitmap here and in the row loop, so the converted copy need
  // not carry it.
  const bool Alpha = Bitmap.HasAlphaChannel();
  const int32_t Channels = IEChannelCount(Want) + (Alpha ? 1 : 0);
  // Tiles: the whole image when it fits the bound, else the first n x n
  // split that does, with even sides; never below one pixel.
  int32_t TW = W, TH = H;
  const int64_t Bound = IEGetGlobalSettings().JPEG2000SliceMemoryThreshold;
  // For 1000 x 1000 pixels, 3 channels and a bound of 1,400,000 bytes, n = 2 needs 3,000,000 and n
  // = 3 needs 1,330,668, so the tile is 333 square, then 334 once made even. The 1 x 1 test ends
  // the loop when the bound is too small for any tile.
  if (Bound > 0 && int64_t(W) * H * Channels * 4 >= Bound) {
    for (int32_t n = 2;; ++n) {
      TW = std::max(1, W / n);
      TH = std::max(1, H / n);
      if (int64_t(TW) * TH * Channels * 4 < Bound || (TW == 1 && TH == 1)) break;
    }
    if (TW % 2 != 0) ++TW;
    if (TH % 2 != 0) ++TH;
  }
  TIEComPtr<TIELibJP2KImage> Img;
  // Yes and no go to the library as -1 and 0, here and in SetLossy.
  IECheck(Lib->CreateJ2KImage(W, H, Code, Bits, Alpha ? -1 : 0, IOParams.J2000_SubSamplingH == 2 ? -1 : 0,
                              IOParams.J2000_SubSamplingV == 2 ? -1 : 0, TW, TH, Img.Put()),
          Lib);
  int32_t Valid = 0;
  if (!Img || !IESucceeded(Img->IsValid(&Valid)) || Valid == 0) {
    IEFail(Progress, "JPEG 2000: the encoder's image cannot be made");
    return;
  }
  TIEComPtr<TIELibJP2KEncoder> Enc;
  IECheck(Lib->CreateJ2KEncoder(Enc.Put()), Lib);
  if (IOParams.J2000_Quality != 100) IECheck(Enc->SetQuality(0, IOParams.J2000_Quality), Enc);
  // Turns the kept fraction into a percentage taken away: a rate of 0.25 gives 75 and a rate of 1
  // gives 0.
  IECheck(Enc->SetRate(0, 100 - IOParams.J2000_Rate * 100), Enc);
  if (IOParams.J2000_Rate < 1 || IOParams.J2000_Quality < 100) IECheck(Enc->SetLossy(-1), Enc);
  // Any other ScalableBy value leaves the encoder's own progression order in place.
  if (IOParams.J2000_ScalableBy == ioJ2000_Rate) IECheck(Enc->SetProgression(0), Enc);
  else if (IOParams.J2000_ScalableBy == ioJ2000_Resolution) IECheck(Enc->SetProgression(1), Enc);
  IECheck(Enc->SetImage(Img.Get()), Enc);
  TIEBufferedWriteStream Out(Stream, 8192);
  TIEComPtr<TIELibStream> LS = IECreateLibStream(*Lib.Get(), Out);
  IECheck(Enc->SetStream(LS.Get()), Enc);
  IECheck(Enc->Start(Format == 0 ? IEJ2K_FORMAT_JP2 : IEJ2K_FORMAT_J2K), Enc);
  int32_t Tiles = 0;
  IECheck(Enc->GetTileCount(&Tiles), Enc);
  // Percent per row, based on the nominal tile height. With 4 tiles of 500 rows it is 0.05, so row
  // 100 of the second tile reports 30. The max avoids a division by zero when no tiles are
  // reported.
  const double Step = 100.0 / (double(std::max(1, Tiles)) * TH);
  bool Failed = false;
  for (int32_t t = 0; t < Tiles && !Failed; ++t) {
    int32_t X = 0, Y = 0, TWt = 0, THt = 0;
    IECheck(Enc->GetTile(t, &X, &Y, &TWt, &THt), Enc);
    for (int32_t i = 0; i < THt; ++i) {
      const uint8_t* AlphaRow = Alpha ? Bitmap.AlphaChannel()->GetScanLine(Y + i) : nullptr;
      // The source pointer is the full picture row, and X with TWt tells the library which columns
      // belong to the tile; i counts within the tile, Y + i within the picture.
      IECheck(Img->PutTileRow(i, Src->GetScanLine(Y + i), AlphaRow, X, Y, TWt, THt), Img);
      if (!Progress.DoProgress(int(Step * (double(t) * TH + i)))) break;
    }
    int32_t Ok = 0;
    IECheck(Enc->EncodeTile(t, &Ok), Enc);
    if (Ok == 0) {
      IEFailF(Progress, "JPEG 2000: tile %d cannot be encoded: %s", t, ErrorText(Enc.Get()));
      Failed = true;
    }
  }
  int32_t Ok = 0;
  // Runs after a failed tile too, so one save can report both the tile and the unfinished
  // encoding.
  IECheck(Enc->Finish(&Ok), Enc);
  if (Ok == 0) IEFailF(Progress, "JPEG 2000: the encoding did not finish: %s", ErrorText(Enc.Get()));
}
