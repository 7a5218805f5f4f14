// JPEG reader: ReadJpegStream (8-bit samples through TIELibJPEG; 12-bit
// and lossless datastreams through the decoders that read them) and
// ReadJpeg12Stream (12-bit samples, for DICOM).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/jpeg/iedicomljpeg.h"
#include "codecs/jpeg/iejpeglib.h"
#include "codecs/jpeg/jpegfilt.h"
#include "record/iecodecs.h"
#include "record/ieiolib.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/iethumbbox.h"
#include "record/ieexif.h"
#include "record/iefiletypes.h"
#include "record/ieicc.h"
#include "record/iemarkers.h"
#include "record/ioparams.h"
#include "platform/bitmap/iebitmap.h"

namespace {

constexpr uint8_t kSOF3 = 0xC3;  // frame header of the lossless process

// ---- small services ----

// Reports a percentage when it changed; false when the work is to stop.
class TRowProgress {
public:
  TRowProgress(TProgressRec& Progress, int32_t Rows) : fProgress(Progress), fRows(std::max(Rows, 1)) {}
  bool Step(int32_t Done) {
    const int Per = int(int64_t(Done) * 100 / fRows);
    if (Per == fLast) return !fProgress.IsAborting();
    fLast = Per;
    return fProgress.DoProgress(Per);
  }

private:
  TProgressRec& fProgress;
  int32_t fRows;
  int fLast = -1;
};


// The image fitted into a box keeping its aspect ratio.
void FitSize(int32_t W, int32_t H, int32_t BoxW, int32_t BoxH, int32_t& FitW, int32_t& FitH) {
  const double F = std::min(double(BoxW) / W, double(BoxH) / H);
  FitW = std::max<int32_t>(1, std::min<int32_t>(BoxW, int32_t(std::lround(W * F))));
  FitH = std::max<int32_t>(1, std::min<int32_t>(BoxH, int32_t(std::lround(H * F))));
}

int32_t ScaleDenominator(const TIOParams& P, int32_t W, int32_t H) {
  switch (P.JPEG_Scale) {
    case ioJPEG_HALF: return 2;
    case ioJPEG_QUARTER: return 4;
    case ioJPEG_EIGHTH: return 8;
    case ioJPEG_AUTOCALC:
      // An image shown turned by a quarter is fitted into the box the other
      // way round.
      if (P.JPEG_EnableAdjustOrientation && P.EXIF_Orientation() >= 5 && P.EXIF_Orientation() <= 8)
        return JpegAutoScaleDenominator(W, H, P.LoadToHeight, P.LoadToWidth);
      return JpegAutoScaleDenominator(W, H, P.LoadToWidth, P.LoadToHeight);
    default: return 1;
  }
}

// The resolution of a JFIF density; false for unit 0, which gives only the
// pixels' aspect ratio: that is kept as a resolution without a unit (as EXIF
// holds one), so a save writes it back as it was, and the DPI stays.
bool DpiFromDensity(uint8_t Unit, uint16_t X, uint16_t Y, TIOParams& P) {
  constexpr int32_t kExifUnitNone = 1;
  if (Unit == 0 && X > 0 && Y > 0) {
    const int32_t DpiX = P.DpiX(), DpiY = P.DpiY();
    P.SetEXIF_XResolution(X);
    P.SetEXIF_YResolution(Y);
    P.EXIF_ResolutionUnit = kExifUnitNone;
    P.SetDpiKeepingExif(DpiX, DpiY);
    return false;
  }
  if (Unit == 1) {
    P.SetDpiX(X);
    P.SetDpiY(Y);
    return true;
  }
  if (Unit == 2) {
    P.SetDpiX(int32_t(X * 2.54));
    P.SetDpiY(int32_t(Y * 2.54));
    return true;
  }
  return false;
}

// What a JPEG colour space becomes: parameters and output colour space.
struct TColorMapping {
  TIOJPEGColorspace Param;
  int32_t Samples;
  IEJ_COLOR_SPACE Output;
};

bool MapColorSpace(IEJ_COLOR_SPACE Cs, bool KeepYCbCr, TColorMapping& M) {
  switch (Cs) {
    case IEJCS_GRAYSCALE: M = {ioJPEG_GRAYLEV, 1, IEJCS_GRAYSCALE}; return true;
    case IEJCS_RGB: M = {ioJPEG_RGB, 3, IEJCS_RGB}; return true;
    case IEJCS_YCbCr: M = {ioJPEG_YCbCr, 3, KeepYCbCr ? IEJCS_YCbCr : IEJCS_RGB}; return true;
    case IEJCS_CMYK: M = {ioJPEG_CMYK, 4, IEJCS_CMYK}; return true;
    case IEJCS_YCCK: M = {ioJPEG_YCbCrK, 4, IEJCS_CMYK}; return true;
    default: return false;
  }
}

// ---- the read ----

// The decoder's warnings in the reader's words: the first (the cause, where
// later ones are often its consequences) with their count, of the kind that
// fails a download without a length when it says that the data end early.
// SourceEnded: the source ran out under the decoder; a first warning of
// another fault (stray bytes before a marker) then does not hide the cut,
// which is said too.
void SayJpegWarnings(TProgressRec& Progress, int32_t Count, const std::string& First, bool SourceEnded) {
  const std::string Text = "JPEG: " + First + IEFormat(" (%d warning%s)", int(Count), Count == 1 ? "" : "s");
  if (JpegWarningEndsData(First)) {
    IEWarnEnd(Progress, Text);
    return;
  }
  IEWarn(Progress, Text);
  if (SourceEnded) IEWarnEnd(Progress, "JPEG: the file ends before the image's data do (Premature end of JPEG file)");
}

// The datastream as libjpeg's source reads it, noting whether the source
// asked for more after the last byte: it then hands libjpeg an end of image
// and the image's data ended early, whatever warning libjpeg gave first.
class TSourceEndWatch : public TStream {
public:
  explicit TSourceEndWatch(TStream& Data) : fData(Data) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t Got = fData.Read(Buffer, Count);
    if (Count > 0 && Got <= 0) fAskedPastEnd = true;
    return Got;
  }
  int64_t Write(const void* Buffer, int64_t Count) override { return fData.Write(Buffer, Count); }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return fData.Seek(Offset, Origin); }
  int64_t Size() override { return fData.Size(); }
  void SetSize(int64_t NewSize) override { fData.SetSize(NewSize); }
  bool AskedPastEnd() const { return fAskedPastEnd; }

private:
  TStream& fData;
  bool fAskedPastEnd = false;
};

struct TJpegReadArgs {
  TStream& Stream;
  TIEBitmap& Bitmap;
  TIOParams& P;
  TProgressRec& Progress;
  TJpegReadOptions O;
};

class TJpegReader {
public:
  explicit TJpegReader(TJpegReadArgs& A) : A(A), P(A.P), Source(A.Stream) {}
  int32_t Read();

private:
  bool OpenAndReadHeader();
  void TakeResolution();
  void TakeMarkers();
  void TakeMetadata();
  bool TakeExif(const uint8_t* Data, int32_t Length);
  void TakeInteropProfile();
  bool SetUpOutput();
  int64_t ScanBytes(int64_t Enough);
  bool Decode();
  bool Straight() const;
  void FinishRow(uint8_t* Row, bool InPlace);
  int32_t DecodeRows(int32_t First, int32_t Count);
  void CleanUp();

  TJpegReadArgs& A;
  TIOParams& P;
  TIELibJPEG J;
  TSourceEndWatch Source;
  int64_t Start = 0;
  bool JfifDpi = false;
  bool UseCms = false;
  bool TurnImage = false;
  IEJ_COLOR_SPACE JpegCs = IEJCS_UNKNOWN;
  TColorMapping Map{};
  std::vector<uint8_t> RowBuffer;
  int32_t OutW = 0, OutH = 0;
  int32_t Rows = 0;
  int32_t MaxRows = 0;
  bool PastMaxFailed = false;  // the decoder gave up in the rows past MaxRows
};

bool TJpegReader::OpenAndReadHeader() {
  J.Decomp_AllocDecompStruct();
  J.CreateErrorManager(A.Progress.Aborting);
  J.Decomp_SetErrorManager();
  J.Decomp_CreateDecompress();
  if (A.Progress.IsAborting()) return false;
  // The tables stream and the header are guarded: a corrupt datastream fails
  // the read, it does not raise.
  return IEJpegGuarded(A.Progress, [&] {
    const TIELimits& L = IELimits();
    J.Decomp_SetLimits(L.Enabled ? L.MaxPixelBytes : 0, L.Enabled ? L.MaxScans : 0);
    if (A.O.Tables != nullptr && A.O.Tables != &A.Stream && !A.O.Preview) {
      J.Decomp_SetupReadStream(*A.O.Tables, A.Progress.Aborting);
      J.Decomp_ReadHeader(false);
    }
    J.Decomp_SetupReadStream(Source, A.Progress.Aborting);
    J.Decomp_SaveMarkers(JPEG_COM, 65535);
    for (int m = 0; m < 16; ++m) J.Decomp_SaveMarkers(JPEG_APP0 + m, 65535);
    J.Decomp_ReadHeader(true);
  });
}

void TJpegReader::TakeResolution() {
  JfifDpi = DpiFromDensity(J.Decomp_GetDensityUnit(), J.Decomp_GetXDensity(), J.Decomp_GetYDensity(), P);
}

// Every saved marker in stream order, but the first APP0 (the JFIF header
// the writer makes anew).
void TJpegReader::TakeMarkers() {
  P.JPEG_MarkerList.Clear();
  P.JPEG_JfifUnit = -1;
  P.JPEG_JfifXDensity = P.JPEG_JfifYDensity = 0;
  int64_t Total = 0;
  bool FirstApp0 = true;
  for (J.Decomp_GetMarkerList(); J.HasMarkers(); J.GetMarkerNext()) {
    const uint8_t Code = J.GetMarkerID();
    const uint32_t Len = std::min<uint32_t>(J.GetMarkerLength(), IEMaxMarkerPayload);
    if (Code == JPEG_APP0 && FirstApp0) {
      FirstApp0 = false;
      // The JFIF density as the file states it, for a save to write back.
      const uint8_t* D = J.GetMarkerData();
      if (Len >= 12 && D != nullptr && std::memcmp(D, "JFIF\0", 5) == 0) {
        P.JPEG_JfifUnit = D[7];
        P.JPEG_JfifXDensity = (D[8] << 8) | D[9];
        P.JPEG_JfifYDensity = (D[10] << 8) | D[11];
      }
      continue;
    }
    if (!IECheckMetadata(A.Progress, "JPEG", "marker", Len, Total)) return;
    P.JPEG_MarkerList.AddMarker(Code, J.GetMarkerData(), int32_t(Len));
  }
}

// The EXIF block of an APP1 marker. Its resolution gives the DPI when the
// JFIF header gave none (unit 0, or 1 x 1); a JFIF resolution wins
// otherwise. Either way the EXIF resolution and unit stay as the block holds
// them, so a rewrite finds them unchanged.
bool TJpegReader::TakeExif(const uint8_t* Data, int32_t Length) {
  const int32_t DpiX = P.DpiX(), DpiY = P.DpiY();
  if (!ReadExifBlock(Data, Length, P, true)) return false;
  const double Scale = P.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
  if ((!JfifDpi || (DpiX == 1 && DpiY == 1)) && P.EXIF_XResolution() > 0 && P.EXIF_YResolution() > 0)
    P.SetDpiKeepingExif(IETruncToInt(P.EXIF_XResolution() * Scale), IETruncToInt(P.EXIF_YResolution() * Scale));
  else
    P.SetDpiKeepingExif(DpiX, DpiY);
  TurnImage = P.JPEG_EnableAdjustOrientation && !A.O.Preview;
  return true;
}

// IPTC, EXIF, XMP and annotation blocks from the saved markers: the first
// of each kind that its parser accepts. A bad block costs only its own
// fields.
void TJpegReader::TakeMetadata() {
  TIEMarkerList& M = P.JPEG_MarkerList;
  auto Walk = [&](uint8_t Code, auto&& Take) {
    for (int i = 0; i < M.Count(); ++i) {
      if (M.GetMarkerType(i) != Code) continue;
      try {
        if (Take(M.GetMarkerData(i), M.GetMarkerLength(i))) return;
      } catch (const Exception&) {
      }
    }
  };
  Walk(JPEG_APP13, [&](const uint8_t* D, int32_t L) {
    if (P.IPTC_Info.LoadFromStandardBuffer(D, L)) return true;
    // A Photoshop segment without IPTC records (other resources only) is no
    // change of the records: a save keeps the segment as it was.
    P.IPTC_Info.Clear();
    P.IPTC_Info.SetUserChanged(false);
    return false;
  });
  Walk(JPEG_APP1, [&](const uint8_t* D, int32_t L) { return TakeExif(D, L); });
  Walk(JPEG_APP1, [&](const uint8_t* D, int32_t L) {
    std::string Xmp;
    if (!ReadXmpBlock(D, L, Xmp)) return false;
    P.SetXMP_Info(Xmp);
    if (const std::string Fault = IEXmpPacketFault(Xmp); !Fault.empty())
      IEWarnF(A.Progress, "JPEG: the XMP packet is not well-formed XML (%s); its metadata may be incomplete",
              Fault.c_str());
    return true;
  });
  Walk(JPEG_APP1, [&](const uint8_t* D, int32_t L) {
    bool Vect = false;
    if (!TIEDerorIrAnnot::BufferContainsDerorIrAnnot(D, L, Vect)) return false;
    P.DerorIrAnnot.LoadFromBuffer(D, L);
    return true;
  });
}

// An EXIF interoperability index "R03" marks Adobe RGB data.
void TJpegReader::TakeInteropProfile() {
  const TIEEXIFInteroperabilityIndexUsage U = IEGetGlobalSettings().EXIFInteroperabilityIndexUsage;
  if (P.EXIF_InteropIndex == "R03" && P.InputICCProfileIfExists() == nullptr &&
      (U == ieiiApplyOnly || U == ieiiApplyAndReset))
    P.InputICCProfile().Assign_AdobeRGB1998();
}

bool TJpegReader::SetUpOutput() {
  P.SetImageCount(1);
  P.BitsPerSample = 8;
  JpegCs = J.Decomp_GetJpegColorSpace();
  if (!MapColorSpace(JpegCs, A.O.KeepYCbCr, Map)) {
    IEFailF(A.Progress, "JPEG: colour space %d with %d components is not supported", int(JpegCs),
            int(J.Decomp_GetNumComponents()));
    return false;
  }
  J.Decomp_SetOutColorSpace(Map.Output);
  P.JPEG_ColorSpace = Map.Param;
  P.SamplesPerPixel = Map.Samples;
  J.Decomp_SetDCTMethod(IEJ_DCT_METHOD(P.JPEG_DCTMethod));
  P.FreeColorMap();
  P.JPEG_Progressive = J.Decomp_GetProgressiveMode();
  P.OriginalWidth = int32_t(std::min<uint32_t>(J.Decomp_GetImageWidth(), INT32_MAX));
  P.OriginalHeight = int32_t(std::min<uint32_t>(J.Decomp_GetImageHeight(), INT32_MAX));
  const int32_t D = ScaleDenominator(P, P.OriginalWidth, P.OriginalHeight);
  J.Decomp_SetScale(1, uint32_t(D));
  P.JPEG_Scale_Used = D;
  return true;
}

TIEPixelFormat NativePixelFormat(IEJ_COLOR_SPACE Out) {
  switch (Out) {
    case IEJCS_GRAYSCALE: return ie8g;
    case IEJCS_CMYK: return ieCMYK;
    default: return ie24RGB;
  }
}

// Whether decoded rows go straight into the bitmap's rows (no conversion).
// CMYK rows to be inverted (inks stored as they are, in TIFF files) go
// through the buffer also into an ieCMYK bitmap, which holds 255 - ink.
bool TJpegReader::Straight() const {
  const TIEPixelFormat F = A.Bitmap.PixelFormat();
  return (Map.Output == IEJCS_GRAYSCALE && F == ie8g) || (Map.Output == IEJCS_RGB && !UseCms) ||
         Map.Output == IEJCS_YCbCr || (Map.Output == IEJCS_CMYK && F == ieCMYK && !A.O.InvertCMYK);
}

// One decoded row (in the buffer, or already in place) finished into the
// bitmap row as the output colour space and the pixel format need.
void TJpegReader::FinishRow(uint8_t* Row, bool InPlace) {
  switch (Map.Output) {
    case IEJCS_GRAYSCALE:
      if (!InPlace)
        for (int32_t x = OutW - 1; x >= 0; --x) Row[x * 3] = Row[x * 3 + 1] = Row[x * 3 + 2] = RowBuffer[x];
      break;
    case IEJCS_RGB:
      if (UseCms)
        ConvertScanlineColors(RowBuffer.data(), JpegCs == IEJCS_RGB ? iecmsRGB : iecmsBGR, Row, iecmsBGR, OutW, &P);
      else if (JpegCs == IEJCS_RGB)
        IESwapRedBlue(Row, OutW);
      break;
    case IEJCS_CMYK:
      if (!InPlace) {
        if (A.O.InvertCMYK)
          for (size_t i = 0; i < size_t(OutW) * 4; ++i) RowBuffer[i] = uint8_t(255 - RowBuffer[i]);
        if (A.Bitmap.PixelFormat() == ieCMYK)
          std::memcpy(Row, RowBuffer.data(), size_t(OutW) * 4);
        else
          ConvertScanlineColors(RowBuffer.data(), iecmsCMYK, Row, iecmsBGR, OutW, &P);
      }
      break;
    default: break;
  }
}

// Decodes up to Count rows from bitmap row First on: straight ones in one
// call into the bitmap's rows, converted ones one at a time through the
// buffer. Returns the rows decoded.
int32_t TJpegReader::DecodeRows(int32_t First, int32_t Count) {
  constexpr int32_t kBatch = 16;
  const bool InPlace = Straight();
  uint8_t* Targets[kBatch];
  const int32_t N = InPlace ? std::min(Count, kBatch) : 1;
  for (int32_t i = 0; i < N; ++i) Targets[i] = InPlace ? A.Bitmap.Scanline(First + i) : RowBuffer.data();
  const int32_t Got = int32_t(J.Decomp_ReadScanlines(Targets, uint32_t(N)));
  if (A.Progress.IsAborting()) return 0;
  for (int32_t i = 0; i < Got; ++i) FinishRow(A.Bitmap.Scanline(First + i), InPlace);
  return Got;
}

// The coded image data of the datastream (JpegScanDataLength), counted up to
// Enough: -1 (not counted) when Enough is 0. The stream's position, where
// libjpeg's source reads on, is kept.
int64_t TJpegReader::ScanBytes(int64_t Enough) {
  if (Enough <= 0) return -1;
  const int64_t Pos = A.Stream.Position();
  A.Stream.SetPosition(Start);
  const int64_t N = JpegScanDataLength(A.Stream, Enough);
  A.Stream.SetPosition(Pos);
  return N;
}

bool TJpegReader::Decode() {
  // A caller that asks for the first rows only (a strip of a TIFF page,
  // whose frame may claim more) gets a bitmap of those rows, checked as such.
  const int32_t Wanted = A.O.MaxRows < 0 ? P.OriginalHeight : std::min(P.OriginalHeight, A.O.MaxRows);
  const int64_t Bits = IEBitsPerPixel(A.O.NativeFormat ? NativePixelFormat(Map.Output) : ie24RGB);
  // The data are walked only as far as the check needs them: a photo's
  // scan would otherwise be read twice, here and by the decoder.
  const int64_t Enough = IELimitDataEnough(IELimits(), P.OriginalWidth, Wanted, Bits, TIEDataCoding::Lossy);
  if (!IECheckImage(A.Progress, "JPEG", P.OriginalWidth, Wanted, Bits, ScanBytes(Enough), TIEDataCoding::Lossy))
    return false;
  if (!IEJpegGuarded(A.Progress, [&] { J.Decomp_StartDecompress(); })) return false;
  OutW = J.Decomp_GetOutputWidth();
  OutH = J.Decomp_GetOutputHeight();
  P.SetWidth(OutW);
  P.SetHeight(OutH);
  const TIEPixelFormat Format = A.O.NativeFormat ? NativePixelFormat(Map.Output) : ie24RGB;
  if (!IEJpegGuarded(A.Progress, [&] { RowBuffer.assign(size_t(OutW) * 4, 0); })) return false;
  const int32_t Height = A.O.MaxRows < 0 ? OutH : std::min(OutH, A.O.MaxRows);
  if (!A.Bitmap.Allocate(OutW, Height, Format)) {
    IEFailF(A.Progress, "JPEG: no memory for an image of %d x %d pixels", int(OutW), int(Height));
    return false;
  }
  MaxRows = A.O.MaxRows < 0 ? A.Bitmap.Height() : A.O.MaxRows;
  TRowProgress Progress(A.Progress, OutH);
  IEJpegGuarded(A.Progress, [&] {
    while (J.Decomp_GetOutputScanline() < OutH && Rows < MaxRows && Rows < A.Bitmap.Height()) {
      const int32_t Got = DecodeRows(Rows, std::min(MaxRows, A.Bitmap.Height()) - Rows);
      if (Got <= 0) break;
      Rows += Got;
      if (!Progress.Step(Rows)) break;
    }
  });
  if (Rows < MaxRows) {
    if (!A.Progress.IsAborting()) IEFailF(A.Progress, "JPEG: decoding stopped after %d of %d rows", int(Rows), int(MaxRows));
    A.Progress.SetAborting();
  } else if (A.O.DecodeRowsPastMax) {
    // The rows asked for are whole: the decoder giving up after them is said,
    // and the datastream is not finished.
    try {
      uint8_t* Dropped = RowBuffer.data();
      while (J.Decomp_GetOutputScanline() < OutH && J.Decomp_ReadScanlines(&Dropped, 1) == 1) {
      }
    } catch (const Exception& E) {
      PastMaxFailed = true;
      IEWarnF(A.Progress, "JPEG: %s (in the rows after the %d decoded)", E.Message.c_str(), int(Rows));
    }
  }
  return true;
}

void TJpegReader::CleanUp() {
  TIEICC* In = const_cast<TIEICC*>(P.InputICCProfileIfExists());
  if (A.O.ApplyIcc && UseCms && In != nullptr && In->IsTransforming()) {
    In->FreeTransform();
    P.JPEG_MarkerList.DeleteIccChunks();
    if (IEGetGlobalSettings().EXIFInteroperabilityIndexUsage == ieiiApplyAndReset) {
      P.EXIF_InteropIndex.clear();
      P.EXIF_InteropVersion.clear();
    }
  } else if (In != nullptr && !A.O.Preview) {
    auto Copy = std::make_shared<TIEICC>();
    Copy->Assign(*In);
    A.Bitmap.ColorProfile = std::move(Copy);
  }
  if (!A.Progress.IsAborting() && !A.O.Preview && !PastMaxFailed) {
    J.DisableAbortings();
    IEJpegGuarded(A.Progress, [&] { J.Decomp_FinishDecompress(); });
  }
  J.Decomp_DestroyDecompress();
  if (const int32_t W = J.GetNumWarnings(); W != 0) {
    P.JPEG_WarningTot = W;
    P.JPEG_WarningCode = J.GetErrMsgCode();
    SayJpegWarnings(A.Progress, W, J.GetFirstWarning(), Source.AskedPastEnd());
  }
  if (TurnImage) {
    ApplyExifOrientation(A.Bitmap, P.EXIF_Orientation());
    P.SetEXIF_Orientation(1);
  }
  J.Decomp_CleanupReadStream();
  J.FreeErrorManager();
  J.Decomp_FreeDecompStruct();
}

int32_t TJpegReader::Read() {
  P.JPEG_WarningTot = 0;
  P.JPEG_WarningCode = 0;
  Start = FindJpegSoi(A.Stream, true);
  if (Start < 0) {
    IEFail(A.Progress, "JPEG: no start of image (FF D8 FF) within the first 150 bytes; not a JPEG file");
    return 0;
  }
  A.Stream.SetPosition(Start);
  if (A.O.LoadIcc) JpegReadIccChunks(A.Stream, P);
  const bool HeaderRead = OpenAndReadHeader();
  if (HeaderRead) {
    TakeResolution();
    TakeMarkers();
    if (A.O.ReadMetadata && P.GetMetaData) TakeMetadata();
    TakeInteropProfile();
    UseCms = P.InputICCProfileIfExists() != nullptr && IEColorSettings().EnableCMS.load();
    if (!A.Progress.IsAborting() && IEJpegGuarded(A.Progress, [&] { SetUpOutput(); }) && !A.Progress.IsAborting()) {
      if (A.O.Preview) {
        P.SetWidth(P.OriginalWidth);
        P.SetHeight(P.OriginalHeight);
      } else {
        Decode();
      }
    }
  }
  CleanUp();
  return Rows;
}

// Whether the EXIF thumbnail is big enough for the load: with an automatic
// scale and a load-to box it must cover the image fitted into that box (a
// 160 x 120 thumbnail blown up to a larger box looks worse than the image
// decoded at a reduced scale); without a box any thumbnail serves.
bool ExifThumbnailServes(const TIOParams& P, const TIEBitmap& Thumb) {
  if (P.JPEG_Scale != ioJPEG_AUTOCALC) return true;
  return ThumbnailCoversBox(Thumb.Width(), Thumb.Height(), P.OriginalWidth, P.OriginalHeight, P.LoadToWidth,
                            P.LoadToHeight);
}

// EXIF-thumbnail mode: the EXIF thumbnail (read upright) when the file has
// one that serves the load, else the image decoded at the largest reduction
// that still covers the load-to box, or a 300 x 300 box at full-size scale
// (or, at a requested reduction, as requested).
int32_t ReadExifThumbnail(TJpegReadArgs& A) {
  TIOParams& P = A.P;
  const int64_t Start = A.Stream.Position();
  if (P.EXIF_Bitmap) P.EXIF_Bitmap->FreeImage();
  P.SetJPEG_GetExifThumbnail(false);
  // Setting the size sets the load-to box too (the parameters-only pass
  // sets the full size): the box is put back after each such step, or the
  // image read below would decode at full size.
  const int32_t W = P.Width(), H = P.Height();
  const int32_t BoxW = P.LoadToWidth, BoxH = P.LoadToHeight;
  auto RestoreBox = [&] {
    P.LoadToWidth = BoxW;
    P.LoadToHeight = BoxH;
  };
  TJpegReadArgs Meta = A;
  Meta.O.Preview = true;
  Meta.O.ReadMetadata = true;
  Meta.O.LoadIcc = false;
  Meta.O.MaxRows = -1;
  TJpegReader(Meta).Read();
  A.Stream.SetPosition(Start);
  P.SetJPEG_GetExifThumbnail(true);
  RestoreBox();
  if (P.EXIF_Bitmap && !P.EXIF_Bitmap->IsEmpty() && ExifThumbnailServes(P, *P.EXIF_Bitmap)) {
    A.Bitmap.AssignEx(*P.EXIF_Bitmap);
    return 0;
  }
  TJpegReadArgs Image = A;
  Image.O.Preview = false;
  Image.O.ReadMetadata = true;
  Image.O.LoadIcc = false;
  Image.O.MaxRows = -1;
  if (P.JPEG_Scale == ioJPEG_FULLSIZE) {
    P.SetWidth(300);
    P.SetHeight(300);
    P.JPEG_Scale = ioJPEG_AUTOCALC;
    P.SetJPEG_GetExifThumbnail(false);
    TJpegReader(Image).Read();
    P.JPEG_Scale = ioJPEG_FULLSIZE;
    P.SetWidth(W);
    P.SetHeight(H);
    RestoreBox();
    P.SetJPEG_GetExifThumbnail(true);
    return 0;
  }
  P.SetWidth(W);
  P.SetHeight(H);
  RestoreBox();
  P.OriginalWidth = W;
  P.OriginalHeight = H;
  return TJpegReader(A).Read();
}

}  // namespace

int32_t JpegAutoScaleDenominator(int32_t Width, int32_t Height, int32_t BoxW, int32_t BoxH) {
  if (BoxW <= 0 || BoxH <= 0 || Width <= 0 || Height <= 0) return 1;
  int32_t FitW = 0, FitH = 0;
  FitSize(Width, Height, BoxW, BoxH, FitW, FitH);
  for (int32_t D : {8, 4, 2, 1})
    if (Width / D >= FitW && Height / D >= FitH) return D;
  return 1;
}

// ---------------------------------------------------------------------------
// 12-bit samples (DCMTK's 12-bit build in the codec library)

namespace {

// The library objects of one 12-bit read.
struct TJpeg12Objects {
  TIEComPtr<TIELibJPEGErrorManager> Err;
  TIEComPtr<TIELibJPEGDecompressor> Dec;
  template <class T>
  T Get(HRESULT (TIELibJPEGDecompressor::*Getter)(T*)) {
    T V{};
    IECheck((Dec.Get()->*Getter)(&V), Dec);
    return V;
  }
};

// How the samples of a 12-bit read land in the bitmap.
struct TJpeg12Output {
  bool Native;   // ie16g, ie48RGB or ieCMYK; else ie24RGB
  bool Stretch;  // native samples stretched to 16 bits (a picture), else as stored (DICOM windows them)
  bool Preview;  // parameters only
};

// Sample V of Bits bits scaled to ToBits bits, rounded (values above the
// largest of Bits count as the largest).
inline uint16_t Rescale(uint32_t V, int Bits, int ToBits) {
  const uint32_t Max = (1u << Bits) - 1, ToMax = (1u << ToBits) - 1;
  return uint16_t((std::min(V, Max) * ToMax + Max / 2) / Max);
}

inline uint8_t To8(uint16_t V) { return uint8_t(Rescale(V, 12, 8)); }

// One decoded row (16-bit samples in Src) into the bitmap row.
void Store12Row(const uint16_t* Src, uint8_t* Row, TIEPixelFormat Format, IEJ_COLOR_SPACE Out, int32_t W,
                bool Stretch, std::vector<uint8_t>& Cmyk, TIOParams& P) {
  switch (Format) {
    case ie16g:
    case ie48RGB: {
      const size_t N = size_t(W) * (Format == ie16g ? 1 : 3);
      if (!Stretch) {
        std::memcpy(Row, Src, N * 2);
        return;
      }
      for (size_t i = 0; i < N; ++i) {
        const uint16_t V = Rescale(Src[i], 12, 16);
        std::memcpy(Row + 2 * i, &V, 2);
      }
      return;
    }
    case ieCMYK:
      for (size_t i = 0; i < size_t(W) * 4; ++i) Row[i] = To8(Src[i]);
      return;
    default: break;
  }
  for (int32_t x = 0; x < W; ++x) {
    uint8_t* d = Row + size_t(x) * 3;
    if (Out == IEJCS_GRAYSCALE) {
      d[0] = d[1] = d[2] = To8(Src[x]);
    } else if (Out == IEJCS_RGB) {
      d[0] = To8(Src[x * 3 + 2]);
      d[1] = To8(Src[x * 3 + 1]);
      d[2] = To8(Src[x * 3]);
    }
  }
  if (Out == IEJCS_CMYK) {
    for (size_t i = 0; i < size_t(W) * 4; ++i) Cmyk[i] = To8(Src[i]);
    ConvertScanlineColors(Cmyk.data(), iecmsCMYK, Row, iecmsBGR, W, &P);
  }
}

TIEPixelFormat Native12Format(IEJ_COLOR_SPACE Out) {
  switch (Out) {
    case IEJCS_GRAYSCALE: return ie16g;
    case IEJCS_CMYK: return ieCMYK;
    default: return ie48RGB;
  }
}

// Reads the header into the parameters; false (Progress failed) when the
// decoder refuses it.
bool Header12(TJpeg12Objects& O, TIOParams& P, TProgressRec& Progress, TColorMapping& Map) {
  return IEJpegGuarded(Progress, [&] {
    int32_t Header = 0;
    IECheck(O.Dec->ReadHeader(-1, &Header), O.Dec);
    DpiFromDensity(O.Get(&TIELibJPEGDecompressor::GetDensityUnit), O.Get(&TIELibJPEGDecompressor::GetXDensity),
                   O.Get(&TIELibJPEGDecompressor::GetYDensity), P);
    P.SetImageCount(1);
    P.BitsPerSample = 12;
    const auto Cs = IEJ_COLOR_SPACE(O.Get(&TIELibJPEGDecompressor::GetJpegColorSpace));
    if (!MapColorSpace(Cs, false, Map)) throw Exception(IEFormat("colour space %d is not supported", int(Cs)));
    IECheck(O.Dec->SetOutColorSpace(Map.Output), O.Dec);
    P.JPEG_ColorSpace = Map.Param;
    P.SamplesPerPixel = Map.Samples;
    P.FreeColorMap();
    P.JPEG_Progressive = O.Get(&TIELibJPEGDecompressor::GetProgressiveMode) != 0;
    P.JPEG_Scale_Used = 1;
    P.OriginalWidth = int32_t(std::min<uint32_t>(O.Get(&TIELibJPEGDecompressor::GetImageWidth), INT32_MAX));
    P.OriginalHeight = int32_t(std::min<uint32_t>(O.Get(&TIELibJPEGDecompressor::GetImageHeight), INT32_MAX));
  });
}

// Decodes the frame whose header was read; the rows stored.
int32_t Pixels12(TJpeg12Objects& O, TIEBitmap& Bitmap, TIOParams& P, TProgressRec& Progress, TIEPixelFormat Format,
                 IEJ_COLOR_SPACE Out, bool Stretch) {
  int32_t W = 0, H = 0, Rows = 0;
  std::vector<uint16_t> Buffer;
  std::vector<uint8_t> Cmyk;
  if (!IEJpegGuarded(Progress, [&] {
        IECheck(O.Dec->StartDecompress(), O.Dec);
        W = O.Get(&TIELibJPEGDecompressor::GetOutputWidth);
        H = O.Get(&TIELibJPEGDecompressor::GetOutputHeight);
        Buffer.assign(size_t(W) * 4, 0);
        Cmyk.assign(size_t(W) * 4, 0);
      }))
    return 0;
  P.SetWidth(W);
  P.SetHeight(H);
  if (!Bitmap.Allocate(W, H, Format)) {
    IEFailF(Progress, "JPEG: no memory for an image of %d x %d pixels", int(W), int(H));
    return 0;
  }
  TRowProgress Steps(Progress, H);
  IEJpegGuarded(Progress, [&] {
    while (Rows < H) {
      uint8_t* Target = reinterpret_cast<uint8_t*>(Buffer.data());
      uint32_t Got = 0;
      IECheck(O.Dec->ReadScanlines(&Target, 1, &Got), O.Dec);
      if (Got != 1) break;
      Store12Row(Buffer.data(), Bitmap.Scanline(Rows), Format, Out, W, Stretch, Cmyk, P);
      ++Rows;
      if (!Steps.Step(Rows)) break;
    }
  });
  if (Rows < H) {
    if (!Progress.IsAborting()) IEFailF(Progress, "JPEG: decoding stopped after %d of %d rows", int(Rows), int(H));
    Progress.SetAborting();
  } else {
    IEJpegGuarded(Progress, [&] { IECheck(O.Dec->FinishDecompress(), O.Dec); });
  }
  return Rows;
}

int32_t Decode12(TJpeg12Objects& O, int64_t DataBytes, TIEBitmap& Bitmap, TIOParams& P, TProgressRec& Progress,
                 const TJpeg12Output& Output) {
  TColorMapping Map{};
  if (!Header12(O, P, Progress, Map)) return 0;
  if (Output.Preview) {
    P.SetWidth(P.OriginalWidth);
    P.SetHeight(P.OriginalHeight);
    return 0;
  }
  const TIEPixelFormat Format = Output.Native ? Native12Format(Map.Output) : ie24RGB;
  // The decoder holds the frame as 16-bit samples beside the bitmap.
  if (!IECheckImage(Progress, "JPEG", P.OriginalWidth, P.OriginalHeight, IEBitsPerPixel(Format) + 16 * Map.Samples,
                    DataBytes, TIEDataCoding::Lossy))
    return 0;
  return Pixels12(O, Bitmap, P, Progress, Format, Map.Output, Output.Stretch);
}

// The 12-bit read of the datastream at Start.
int32_t ReadJpeg12(TStream& Stream, int64_t Start, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   const TJpeg12Output& Output) {
  Stream.SetPosition(Start);
  const int64_t DataBytes = JpegScanDataLength(Stream);
  if (!CheckIELibAvailable(false)) IERaiseLibMissing<EIEJpegException>();
  TIEComPtr<TIELib> Lib = GetIELib();
  if (!Lib) IERaiseLibMissing<EIEJpegException>();
  TJpeg12Objects O;
  IECheck(Lib->CreateJPEG12Decompressor(O.Dec.Put()), Lib);
  IECheck(Lib->CreateJPEG12ErrorManager(O.Err.Put()), Lib);
  IECheck(O.Dec->SetErrorManager(O.Err.Get()), O.Dec);
  IECheck(O.Dec->CreateDecompress(), O.Dec);
  const TIELimits& L = IELimits();
  IECheck(O.Dec->SetLimits(L.Enabled ? L.MaxPixelBytes : 0, L.Enabled ? L.MaxScans : 0), O.Dec);
  IECheck(O.Dec->SetSource(IECreateLibStream(*Lib.Get(), Stream).Get(), 65536), O.Dec);
  const int32_t Rows = Decode12(O, DataBytes, Bitmap, IOParams, Progress, Output);
  O.Dec->DestroyDecompress();
  int32_t Warnings = 0, Code = 0;
  const char* First = nullptr;
  if (O.Err->GetNumWarnings(&Warnings) >= 0 && Warnings != 0 && O.Err->GetMsgCode(&Code) >= 0) {
    IOParams.JPEG_WarningTot = Warnings;
    IOParams.JPEG_WarningCode = Code;
    // The decoder gives an end of image where the data end, and says so
    // first.
    if (O.Err->GetFirstWarning(&First) >= 0 && First != nullptr)
      SayJpegWarnings(Progress, Warnings, First, false);
  }
  return Rows;
}

}  // namespace

int32_t ReadJpeg12Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                         bool NativeFormat) {
  IOParams.JPEG_WarningTot = 0;
  IOParams.JPEG_WarningCode = 0;
  const int64_t Start = FindJpegSoi(Stream, true);
  if (Start < 0) {
    IEFail(Progress, "JPEG: no start of image (FF D8 FF) within the first 150 bytes; not a JPEG file");
    return 0;
  }
  return ReadJpeg12(Stream, Start, Bitmap, IOParams, Progress, {NativeFormat, false, false});
}

// ---------------------------------------------------------------------------
// Lossless JPEG (SOF3), through the DICOM reader's lossless decoder

namespace {

// The decoder's texts name the DICOM reader it was written for; a JPEG
// file's reason names JPEG.
std::string AsJpegText(const std::string& Text) {
  static const std::string From = "DICOM: ";
  return Text.compare(0, From.size(), From) == 0 ? "JPEG: " + Text.substr(From.size()) : Text;
}

TIEPixelFormat LosslessFormat(const TJpegFrameHeader& F, bool Native) {
  if (F.Components == 3 || !Native) return ie24RGB;
  return F.Precision <= 8 ? ie8g : ie16g;
}

// The decoder's bitmap (samples as stored: ie8g, ie16g or ie24RGB) into
// Bitmap of Format, samples scaled from the frame's precision.
void StoreLossless(const TIEBitmap& Work, int Precision, TIEBitmap& Bitmap, TIEPixelFormat Format) {
  const int W = Work.Width();
  for (int y = 0; y < Work.Height(); ++y) {
    const uint8_t* S = Work.Scanline(y);
    uint8_t* D = Bitmap.Scanline(y);
    if (Work.PixelFormat() == ie16g) {
      for (int x = 0; x < W; ++x) {
        uint16_t V = 0;
        std::memcpy(&V, S + 2 * x, 2);
        if (Format == ie16g) {
          V = Rescale(V, Precision, 16);
          std::memcpy(D + 2 * x, &V, 2);
        } else {
          D[3 * x] = D[3 * x + 1] = D[3 * x + 2] = uint8_t(Rescale(V, Precision, 8));
        }
      }
    } else if (Work.PixelFormat() == ie8g && Format == ie24RGB) {
      for (int x = 0; x < W; ++x) D[3 * x] = D[3 * x + 1] = D[3 * x + 2] = uint8_t(Rescale(S[x], Precision, 8));
    } else {
      for (int i = 0; i < W * (Format == ie8g ? 1 : 3); ++i) D[i] = uint8_t(Rescale(S[i], Precision, 8));
    }
  }
}

// Three components of 9 bits hold 8-bit RGB through a reversible colour
// transform, which the decoder undoes.
int LosslessPrecision(const TJpegFrameHeader& F) { return F.Components == 3 && F.Precision == 9 ? 8 : F.Precision; }

// The frame header's parameters; false (Progress failed) for a layout the
// decoder does not read.
bool LosslessParams(const TJpegFrameHeader& F, TIOParams& P, TProgressRec& Progress) {
  P.SetImageCount(1);
  P.BitsPerSample = LosslessPrecision(F);
  P.SamplesPerPixel = F.Components;
  P.JPEG_ColorSpace = F.Components == 1 ? ioJPEG_GRAYLEV : ioJPEG_RGB;
  P.FreeColorMap();
  P.JPEG_Progressive = false;
  P.JPEG_Scale_Used = 1;
  P.OriginalWidth = F.Width;
  P.OriginalHeight = F.Height;
  P.SetWidth(F.Width);
  P.SetHeight(F.Height);
  if (F.Components != 1 && F.Components != 3)
    return IEFailF(Progress, "JPEG: lossless data with %d components are not supported (1 or 3)", int(F.Components));
  if (F.Components == 3 && F.Precision > 9)
    return IEFailF(Progress, "JPEG: lossless colour data of %d bits are not supported (at most 8, or 9 for a "
                             "reversible colour transform)", int(F.Precision));
  return true;
}

// The datastream at Start (the frame header F read) decoded by the lossless
// decoder; the rows decoded.
int32_t ReadLossless(TJpegReadArgs& A, int64_t Start, const TJpegFrameHeader& F) {
  TIOParams& P = A.P;
  P.JPEG_WarningTot = 0;
  P.JPEG_WarningCode = 0;
  if (!LosslessParams(F, P, A.Progress) || A.O.Preview) return 0;
  A.Stream.SetPosition(Start);
  const TIEPixelFormat Format = LosslessFormat(F, A.O.NativeFormat);
  // The decoder holds 16-bit samples and its own bitmap beside ours. A
  // Huffman code spends at least one bit on a sample, well inside the
  // run-length ratio.
  if (!IECheckImage(A.Progress, "JPEG", F.Width, F.Height, IEBitsPerPixel(Format) + 32 * F.Components,
                    JpegScanDataLength(A.Stream), TIEDataCoding::RLE))
    return 0;
  std::vector<uint8_t> Data;
  TIEBitmap Work;
  TProgressRec Sub(A.Progress.OnProgress, A.Progress.Sender, A.Progress.Aborting);
  bool Done = false;
  IEJpegGuarded(A.Progress, [&] {
    Data.resize(size_t(A.Stream.Size() - Start));
    Data.resize(size_t(std::max<int64_t>(A.Stream.Read(Data.data(), int64_t(Data.size())), 0)));
    Done = DecodeLosslessJpeg(Data.data(), int64_t(Data.size()), F.Width, F.Height, F.Components, Work, Sub, true);
  });
  for (size_t i = 0; i < Sub.Warnings.size(); ++i) {
    const std::string W = AsJpegText(Sub.Warnings[i]);
    if (i < Sub.WarningKinds.size() && Sub.WarningKinds[i] == TIEWarnKind::DataEnded)
      IEWarnEnd(A.Progress, W);
    else
      IEWarn(A.Progress, W);
  }
  if (!Sub.Reason.empty()) IEFail(A.Progress, AsJpegText(Sub.Reason));
  if (!Done || A.Progress.IsAborting()) return 0;
  if (!A.Bitmap.AllocateForOverwrite(F.Width, F.Height, Format)) {
    IEFailF(A.Progress, "JPEG: no memory for an image of %d x %d pixels", int(F.Width), int(F.Height));
    return 0;
  }
  StoreLossless(Work, LosslessPrecision(F), A.Bitmap, Format);
  return F.Height;
}

// The position of the datastream's start, its frame header in F; -1 when
// either is missing. The position is left unchanged.
int64_t FrameOf(TStream& Stream, TJpegFrameHeader& F) {
  const int64_t Pos = Stream.Position();
  const int64_t Start = FindJpegSoi(Stream, true);
  if (Start < 0) return -1;
  Stream.SetPosition(Start);
  const bool Found = JpegReadFrameHeader(Stream, F);
  Stream.SetPosition(Pos);
  return Found ? Start : -1;
}

}  // namespace

int32_t ReadJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                       const TJpegReadOptions& O) {
  if (IEGetGlobalSettings().ActiveJPEGEngine() == ieenWIC) {
    if (IECodecs.ReadWicStream == nullptr) {
      IEFail(Progress, "JPEG: the engine chosen for JPEG is the system imaging component, which this program lacks");
      return 0;
    }
    IECodecs.ReadWicStream(Stream, ftJPEG, &Bitmap, IOParams, Progress, O.Preview);
    return 0;
  }
  if (!CheckIELibAvailable(false)) IERaiseLibMissing<EIEJpegException>();
  TJpegReadArgs A{Stream, Bitmap, IOParams, Progress, O};
  // A whole datastream (not a TIFF strip with its tables apart) of a process
  // libjpeg's 8-bit build refuses goes to the decoder that reads it.
  if (O.Tables == nullptr && O.MaxRows < 0) {
    TJpegFrameHeader F;
    const int64_t Start = FrameOf(Stream, F);
    if (Start >= 0 && F.Code == kSOF3) return ReadLossless(A, Start, F);
    if (Start >= 0 && F.Precision == 12) {
      IOParams.JPEG_WarningTot = 0;
      IOParams.JPEG_WarningCode = 0;
      return ReadJpeg12(Stream, Start, Bitmap, IOParams, Progress, {O.NativeFormat, true, O.Preview});
    }
  }
  if (IOParams.JPEG_GetExifThumbnail()) return ReadExifThumbnail(A);
  return TJpegReader(A).Read();
}


bool JpegWarningEndsData(const std::string& Warning) {
  return Warning.find("Premature end of JPEG file") != std::string::npos;
}
