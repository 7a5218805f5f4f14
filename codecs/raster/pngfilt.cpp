// PNG reader: ReadPngStream, IsPngStream, the read adapter TIELibPngR and the
// read callbacks.
#include "codecs/raster/pngfilt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "record/iecodecs.h"
#include "record/ielimits.h"
#include "record/iesettings.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/rtlstreams.h"

// ---------------------------------------------------------------------------
// The codec library's factory

TIELib& PngLib(TIEComPtr<TIELib>& Holder) {
  if (!Holder) {
    if (!CheckIELibAvailable(false)) IERaiseLibMissing<EIEPNGException>();
    Holder = GetIELib();
    if (!Holder) IERaiseLibMissing<EIEPNGException>();
  }
  return *Holder.Get();
}

// ---------------------------------------------------------------------------
// TIELibPngR

TIELibPNGDecompressor& TIELibPngR::Decomp() {
  if (!decomp) throw EOleException("the PNG decoder was not created", IE_E_POINTER);
  return *decomp.Get();
}

void TIELibPngR::Decomp_destroy() {
  textPtr.Reset();
  palette = paletteEnd = nullptr;
  decomp.Reset();
}

bool TIELibPngR::Decomp_create(void* errorPtr, TIEPNGMessageProc errorFunc, TIEPNGMessageProc warnFunc) {
  TIELib& L = PngLib(fLib);
  IECheck(L.CreatePNGDecompressor(errorPtr, errorFunc, warnFunc, decomp.Put()), &L);
  int32_t Valid = 0;
  IECheck(Decomp().IsValid(&Valid), decomp);
  if (Valid == 0) decomp.Reset();
  return Valid != 0;
}

void TIELibPngR::Decomp_setReadFunction(void* ioPtr, TIEPNGReadProc readDataFunction) {
  IECheck(Decomp().SetReadFunction(ioPtr, readDataFunction), decomp);
}

void TIELibPngR::Decomp_setLimits(uint32_t maxWidth, uint32_t maxHeight, uint32_t maxChunks, uint64_t maxChunkBytes,
                                  uint64_t maxTotalBytes) {
  IECheck(Decomp().SetLimits(maxWidth, maxHeight, maxChunks, maxChunkBytes, maxTotalBytes), decomp);
}

void TIELibPngR::Decomp_readInfo() { IECheck(Decomp().ReadInfo(), decomp); }

uint32_t TIELibPngR::Decomp_getIHDR(uint32_t& width, uint32_t& height, int32_t& bitDepth, int32_t& colorType,
                                    int32_t& interlaceType, int32_t& compressionType, int32_t& filterType) {
  IECheck(Decomp().GetIHDR(&width, &height, &bitDepth, &colorType, &interlaceType, &compressionType, &filterType),
          decomp);
  return 1;
}

uint32_t TIELibPngR::Decomp_getText() {
  uint32_t n = 0;
  IECheck(Decomp().GetText(&n, textPtr.Put()), decomp);
  return textPtr ? n : 0;
}

TRGB TIELibPngR::Decomp_getBackground(TRGB defaultValue) {
  int32_t Present = 0;
  uint8_t r = 0, g = 0, b = 0;
  IECheck(Decomp().GetBackground(&Present, &r, &g, &b), decomp);
  return Present != 0 ? IECreateRGB(r, g, b) : defaultValue;
}

#define LMR_PNGR_REQUEST(NAME, CALL) \
  void TIELibPngR::NAME() { IECheck(Decomp().CALL(), decomp); }
LMR_PNGR_REQUEST(Decomp_setExpand, SetExpand)
LMR_PNGR_REQUEST(Decomp_setStrip16, SetStrip16)
LMR_PNGR_REQUEST(Decomp_setPacking, SetPacking)
LMR_PNGR_REQUEST(Decomp_setGrayToRGB, SetGrayToRGB)
LMR_PNGR_REQUEST(Decomp_setBGR, SetBGR)
LMR_PNGR_REQUEST(Decomp_setSwap, SetSwap)
LMR_PNGR_REQUEST(Decomp_setTRNStoAlpha, SetTRNSToAlpha)
LMR_PNGR_REQUEST(Decomp_readUpdateInfo, ReadUpdateInfo)
LMR_PNGR_REQUEST(Decomp_readEnd, ReadEnd)
#undef LMR_PNGR_REQUEST

#define LMR_PNGR_GET(NAME, TYPE, CALL) \
  TYPE TIELibPngR::NAME() {            \
    TYPE v{};                          \
    IECheck(Decomp().CALL(&v), decomp); \
    return v;                          \
  }
LMR_PNGR_GET(Decomp_setInterlaceHandling, int32_t, SetInterlaceHandling)
LMR_PNGR_GET(Decomp_getXPixelsPerMeter, uint32_t, GetXPixelsPerMeter)
LMR_PNGR_GET(Decomp_getYPixelsPerMeter, uint32_t, GetYPixelsPerMeter)
LMR_PNGR_GET(Decomp_getInterlaceType, uint8_t, GetInterlaceType)
LMR_PNGR_GET(Decomp_getChannels, uint8_t, GetChannels)
LMR_PNGR_GET(Decomp_getRowBytes, uint64_t, GetRowBytes)
#undef LMR_PNGR_GET

uint32_t TIELibPngR::Decomp_getPalette(int32_t& numPalette) {
  const uint8_t* p = nullptr;
  numPalette = 0;
  IECheck(Decomp().GetPalette(&p, &numPalette), decomp);
  if (p == nullptr || numPalette <= 0) numPalette = 0;
  palette = numPalette > 0 ? p : nullptr;
  paletteEnd = numPalette > 0 ? p + 3 * size_t(numPalette) : nullptr;
  return uint32_t(numPalette);
}

// Past the last entry the colour is black: nothing is read outside the
// library's palette.
TRGB TIELibPngR::getPalette() {
  if (palette == nullptr || palette >= paletteEnd) return TRGB{};
  return IECreateRGB(palette[0], palette[1], palette[2]);
}

void TIELibPngR::getPaletteNext() {
  if (palette != nullptr && palette < paletteEnd) palette += 3;
}

void TIELibPngR::Decomp_readRows(uint8_t** row, uint8_t** displayRow, uint32_t numRows, PIEPNGErrorInfo errorInfo) {
  try {
    IECheck(Decomp().ReadRows(row, displayRow, numRows), decomp);
  } catch (const Exception&) {
    if (errorInfo != nullptr && errorInfo->Severity == pngesWarning) return;
    throw;
  }
}

uint32_t TIELibPngR::Decomp_getTRNS(const uint8_t** trans, int32_t& numTrans) {
  const uint8_t* t = nullptr;
  numTrans = 0;
  IECheck(Decomp().GetTRNS(&t, &numTrans), decomp);
  if (numTrans <= 0) numTrans = 0;
  if (trans != nullptr) *trans = numTrans > 0 ? t : nullptr;
  return uint32_t(numTrans);
}

int32_t TIELibPngR::sigCmp(const void* sig, uint32_t start, uint32_t numToCheck) {
  if (!CheckIELibAvailable(false)) return -1;
  TIEComPtr<TIELib> L = GetIELib();
  int32_t r = -1;
  if (!L || L->PNGSigCmp(sig, int32_t(std::min<uint32_t>(start, 8)), int32_t(std::min<uint32_t>(numToCheck, 8)), &r) < 0)
    return -1;
  return r;
}

std::string TIELibPngR::getTextKey() {
  if (!textPtr) return {};
  const char* k = nullptr;
  IECheck(textPtr->GetKey(&k), textPtr);
  return AnsiToUtf8(k != nullptr ? k : "");
}

std::string TIELibPngR::getTextText() {
  if (!textPtr) return {};
  const char* t = nullptr;
  int32_t Compression = IEPNG_TEXT_NONE;
  IECheck(textPtr->GetText(&t), textPtr);
  IECheck(textPtr->GetCompression(&Compression), textPtr);
  std::string Text = t != nullptr ? t : "";
  // iTXt is UTF-8; one that is not valid UTF-8 is taken as the Latin-1 of
  // the other text chunks rather than handed on broken.
  const bool Utf8 = Compression >= IEPNG_ITXT_NONE && IsValidUtf8(Text);
  return Utf8 ? Text : AnsiToUtf8(Text);
}

void TIELibPngR::getTextNext() {
  if (!textPtr) return;
  TIEComPtr<TIELibPNGText> Next;
  IECheck(textPtr->GetNext(Next.Put()), textPtr);
  textPtr = std::move(Next);
}

// ---------------------------------------------------------------------------
// Callbacks of a read

namespace {

template <class T>
T* ProgramPointer(void* handle, bool Io) {
  TIEComPtr<TIELib> L = GetIELib();
  void* p = nullptr;
  if (!L || (Io ? L->GetPNGIOPtr(handle, &p) : L->GetPNGErrorPtr(handle, &p)) < 0) return nullptr;
  return static_cast<T*>(p);
}

}  // namespace

size_t PngReadData(void* handle, uint8_t* buffer, size_t length) {
  TStream* S = ProgramPointer<TStream>(handle, true);
  if (S == nullptr) return 0;
  try {
    size_t Got = 0;
    while (Got < length) {
      const int64_t n = S->Read(buffer + Got, int64_t(length - Got));
      if (n <= 0) break;
      Got += size_t(n);
    }
    return Got;
  } catch (...) {
    return 0;
  }
}

void PngReadError(void* handle, const char* message) {
  TIEPNGErrorInfo* E = ProgramPointer<TIEPNGErrorInfo>(handle, false);
  if (E == nullptr) return;
  if (message != nullptr && std::strcmp(message, "Extra compressed data") == 0) {
    E->Severity = pngesWarning;
    return;
  }
  E->Severity = pngesError;
  if (E->Aborting != nullptr) E->Aborting->store(true);
}

// The library skips an ancillary chunk whose CRC is wrong with a warning
// ("iCCP: CRC error"): kept to be said.
void PngReadWarning(void* handle, const char* message) {
  TIEPNGErrorInfo* E = ProgramPointer<TIEPNGErrorInfo>(handle, false);
  if (E == nullptr || message == nullptr || !E->Damage.empty()) return;
  if (std::strstr(message, "CRC error") != nullptr) E->Damage = message;
}

// ---------------------------------------------------------------------------
// The read

namespace {

constexpr int32_t kPngGray = 0, kPngRGB = 2, kPngPalette = 3, kPngGrayAlpha = 4, kPngRGBA = 6;

// Reports a percentage when it changed; false when the work is to stop.
class TPngProgress {
public:
  TPngProgress(TProgressRec& Progress, int64_t Total) : fProgress(Progress), fTotal(std::max<int64_t>(Total, 1)) {}
  void NewPass() { fLast = -1; }
  bool Step() {
    ++fDone;
    const int Per = int(std::min<int64_t>(fDone * 100 / fTotal, 100));
    if (Per == fLast) return !fProgress.IsAborting();
    fLast = Per;
    return fProgress.DoProgress(Per);
  }

private:
  TProgressRec& fProgress;
  int64_t fTotal;
  int64_t fDone = 0;
  int fLast = -1;
};

// Blue, green, red, alpha pixels to blue, green, red and a separate alpha.
void SplitRGBA(const uint8_t* __restrict Src, uint8_t* __restrict D, uint8_t* __restrict A, uint32_t Width) {
  for (uint32_t x = 0; x < Width; x++) {
    D[3 * x] = Src[4 * x];
    D[3 * x + 1] = Src[4 * x + 1];
    D[3 * x + 2] = Src[4 * x + 2];
    A[x] = Src[4 * x + 3];
  }
}

// Adam7: the first row and column of each pass and the steps between them.
constexpr int32_t kAdam7Passes = 7;
constexpr uint32_t kAdam7Row0[7] = {0, 0, 4, 0, 2, 0, 1}, kAdam7RowStep[7] = {8, 8, 8, 4, 4, 2, 2};
constexpr uint32_t kAdam7Col0[7] = {0, 4, 0, 2, 0, 1, 0}, kAdam7ColStep[7] = {8, 8, 4, 4, 2, 2, 1};

uint32_t Adam7Count(uint32_t Size, uint32_t First, uint32_t Step) { return Size > First ? (Size - First + Step - 1) / Step : 0; }

struct TPngHeader {
  uint32_t Width = 0, Height = 0;
  int32_t BitDepth = 0, ColorType = 0, Interlace = 0, Compression = 0, Filter = 0;
};

class TPngReader {
public:
  TPngReader(TStream& Stream, TIEBitmap& Bitmap, TIOParams& P, TProgressRec& Progress, bool Preview)
      : S(Stream), B(Bitmap), P(P), Progress(Progress), Preview(Preview) {
    Err.Aborting = Progress.Aborting;
    Err.Severity = pngesError;
  }
  void Read();

private:
  void ReadAll();
  void ReadHeader();
  void ReadTexts();
  void RequestTransformations();
  void TakeParameters();
  void TakeResolution();
  void TakePalette();
  bool AllocateBitmap();
  bool ReadRows();
  bool ReadPass(uint8_t* AlphaBuf, uint8_t* PackedBuf, uint64_t RowBytes, TPngProgress& Prog);
  bool ReadScattered(uint64_t RowBytes);
  void CopyRGBA(const uint8_t* Src, int Row);
  void ExpandBits(const uint8_t* Src, int Row);
  void ApplyNativeTransparency();
  void Ended(const std::string& Message);

  TStream& S;
  TIEBitmap& B;
  TIOParams& P;
  TProgressRec& Progress;
  bool Preview;
  TIEPNGErrorInfo Err;
  TIELibPngR Png;
  TPngHeader H;
  bool Native = false;
  bool HasTrns = false;
  // 1-bit samples with a transparency chunk: expanded to 8 bits with alpha
  // like the deeper layouts (the packed 1-bit layouts have no alpha).
  bool ExpandOneBit = false;
  bool Scatter = false;
  int32_t Passes = 1;
  uint8_t Channels = 0;
  int64_t DataBytes = -1;
  std::vector<uint8_t> Trans;  // native palette: transparency of each index
};

void TPngReader::Read() {
  try {
    if (!Png.Decomp_create(&Err, PngReadError, PngReadWarning)) {
      IEFail(Progress, "PNG: the codec library could not make a decoder");
      return;
    }
    ReadAll();
    if (!Err.Damage.empty() && !(Progress.Aborting != nullptr && Progress.Aborting->load()))
      IEWarn(Progress, "PNG: " + Err.Damage + "; the chunk is skipped");
  } catch (const EIEPNGException&) {
    throw;
  } catch (const Exception& E) {
    Ended(E.Message);
  } catch (const std::bad_alloc&) {
    Err.Severity = pngesError;
    Ended("not enough memory");
  }
}

// The library ended a call: an error fails the load (the rows read so far
// stay); once every row is in, a missing or damaged tail is only a warning.
void TPngReader::Ended(const std::string& Message) {
  if (Err.Severity == pngesError) {
    IEFail(Progress, "PNG: " + Message);
    return;
  }
  if (Progress.Aborting != nullptr) Progress.Aborting->store(false);
  IEWarn(Progress, "PNG: " + Message + " after the image data; the image is complete");
}

// The bytes of image data (IDAT chunks, as far as the stream holds them) of
// the PNG at the stream's position: what the image is decoded from. Text
// and other chunks would let a few bytes of image data claim the size that
// megabytes of data may decode to. The position is kept.
int64_t ImageDataBytes(TStream& S) {
  constexpr uint32_t kIdat = 0x49444154, kIend = 0x49454E44;
  constexpr int64_t kSignature = 8, kChunkHeader = 8, kChunkCrc = 4;
  const int64_t Start = S.Position(), End = S.Size();
  int64_t Sum = 0;
  uint8_t H[kChunkHeader];
  for (int64_t Pos = Start + kSignature; Pos + kChunkHeader <= End;) {
    S.SetPosition(Pos);
    if (S.Read(H, kChunkHeader) != kChunkHeader) break;
    const int64_t Length = IEGetBE32(H), Type = IEGetBE32(H + 4);
    if (Type == kIdat) Sum += std::min(Length, End - Pos - kChunkHeader);
    if (Type == kIend) break;
    Pos += kChunkHeader + Length + kChunkCrc;
  }
  S.SetPosition(Start);
  return Sum;
}

void TPngReader::ReadAll() {
  DataBytes = ImageDataBytes(S);
  Png.Decomp_setReadFunction(&S, PngReadData);
  const TIELimits& L = IELimits();
  // The decoder's own blocks are the metadata chunks and a few rows (a row
  // of the widest image allowed fits a metadata block).
  if (L.Enabled) {
    const uint32_t Side = uint32_t(std::min<int64_t>(L.MaxSide, INT32_MAX));
    Png.Decomp_setLimits(Side, Side, uint32_t(std::clamp<int32_t>(L.MaxChunks, 1, INT32_MAX)),
                         uint64_t(std::max<int64_t>(L.MaxMetadataBlock, 0)),
                         uint64_t(std::max<int64_t>(L.MaxMetadataTotal, 0)));
  }
  Png.Decomp_readInfo();
  ReadHeader();
  ReadTexts();
  P.PNG_Background = Png.Decomp_getBackground(P.PNG_Background);
  RequestTransformations();
  // An interlaced image with alpha is read pass by pass, each pass's pixels
  // put in place in the bitmap and its alpha channel: no whole image of
  // rows besides them.
  Scatter = !Preview && H.Interlace != 0 && !Native && (H.BitDepth > 1 || ExpandOneBit) &&
            (H.ColorType == kPngRGBA || H.ColorType == kPngGrayAlpha || HasTrns);
  Passes = Scatter ? kAdam7Passes : Png.Decomp_setInterlaceHandling();
  Png.Decomp_readUpdateInfo();
  TakeParameters();
  TakeResolution();
  TakePalette();
  P.PNG_Interlaced = Png.Decomp_getInterlaceType() != 0;
  if (Preview) return;
  if (!AllocateBitmap()) return;
  const bool Complete = ReadRows();
  ApplyNativeTransparency();
  if (!Complete) return;
  Err.Severity = pngesWarning;
  Png.Decomp_readEnd();
}

void TPngReader::ReadHeader() {
  Png.Decomp_getIHDR(H.Width, H.Height, H.BitDepth, H.ColorType, H.Interlace, H.Compression, H.Filter);
  Native = P.NativePixelFormat && (H.BitDepth == 8 || H.BitDepth == 16) &&
           (H.ColorType == kPngGray || H.ColorType == kPngPalette);
  const uint8_t* t = nullptr;
  int32_t nt = 0;
  HasTrns = Png.Decomp_getTRNS(&t, nt) > 0;
  ExpandOneBit = H.BitDepth == 1 && HasTrns;
}

// Texts before the image data, key and text at the same index.
void TPngReader::ReadTexts() {
  const uint32_t n = Png.Decomp_getText();
  P.PNG_TextKeys.Clear();
  P.PNG_TextValues.Clear();
  for (uint32_t i = 0; i < n; i++) {
    P.PNG_TextKeys.Add(Png.getTextKey());
    P.PNG_TextValues.Add(Png.getTextText());
    Png.getTextNext();
  }
}

// Native mode keeps grey and palette samples; otherwise every layout but 1-bit
// without transparency becomes blue, green, red bytes (and alpha).
void TPngReader::RequestTransformations() {
  const int32_t D = H.BitDepth, C = H.ColorType;
  if (Native) {
    if (D == 16) Png.Decomp_setSwap();
    return;
  }
  const bool Expand = D > 1 || ExpandOneBit;
  if (!Expand) return;
  if (C == kPngPalette && D <= 8) Png.Decomp_setExpand();
  if (C == kPngGray && D < 8) Png.Decomp_setExpand();
  if (D == 16) Png.Decomp_setStrip16();
  if (D < 8) Png.Decomp_setPacking();
  if (C == kPngGray || C == kPngGrayAlpha) Png.Decomp_setGrayToRGB();
  Png.Decomp_setBGR();
  Png.Decomp_setTRNStoAlpha();
}

void TPngReader::TakeParameters() {
  P.SetImageCount(1);
  P.SetWidth(int32_t(H.Width));
  P.OriginalWidth = int32_t(H.Width);
  P.SetHeight(int32_t(H.Height));
  P.OriginalHeight = int32_t(H.Height);
  P.BitsPerSample = H.BitDepth;
  switch (H.ColorType) {
    case kPngGray: P.SamplesPerPixel = 1; break;
    case kPngRGB: P.SamplesPerPixel = 3; break;
    case kPngPalette:
      P.SamplesPerPixel = 1;
      P.BitsPerSample = 8;
      break;
    case kPngGrayAlpha: P.SamplesPerPixel = 2; break;
    case kPngRGBA: P.SamplesPerPixel = 4; break;
    default: break;
  }
}

// Pixels per metre to dots per inch, halves to even (2835 gives 72).
void TPngReader::TakeResolution() {
  const int32_t X = IERoundToInt(double(Png.Decomp_getXPixelsPerMeter()) / 100 * 2.54);
  const int32_t Y = IERoundToInt(double(Png.Decomp_getYPixelsPerMeter()) / 100 * 2.54);
  P.SetDpiX(X != 0 ? X : IEParamsGlobalSettings().DefaultDPIX);
  P.SetDpiY(Y != 0 ? Y : IEParamsGlobalSettings().DefaultDPIY);
}

void TPngReader::TakePalette() {
  P.FreeColorMap();
  if (H.ColorType != kPngPalette) return;
  int32_t n = 0;
  Png.Decomp_getPalette(n);
  std::vector<TRGB> Map(size_t(std::clamp(n, 0, 256)));
  for (TRGB& c : Map) {
    c = Png.getPalette();
    Png.getPaletteNext();
  }
  P.SetColorMap(Map.data(), int32_t(Map.size()));
  if (!Native) return;
  const uint8_t* t = nullptr;
  int32_t nt = 0;
  Png.Decomp_getTRNS(&t, nt);
  if (t != nullptr && nt > 0) Trans.assign(t, t + std::min(nt, 256));
}

bool TPngReader::AllocateBitmap() {
  Channels = Png.Decomp_getChannels();
  TIEPixelFormat F = ie24RGB;
  if (H.BitDepth == 1 && H.ColorType != kPngPalette && !ExpandOneBit)
    F = ie1g;
  else if (Native && H.ColorType == kPngPalette)
    F = ie8p;
  else if (Native)
    F = H.BitDepth == 8 ? ie8g : ie16g;
  const bool Alpha = Channels == 4;
  // An interlaced image with alpha keeps a whole image of rows besides the
  // bitmap and its alpha channel.
  const int64_t Bits = IEBitsPerPixel(F) + (Alpha ? 8 : 0) + (Alpha && Passes > 1 && !Scatter ? 32 : 0);
  if (!IECheckImage(Progress, "PNG", H.Width, H.Height, Bits, DataBytes, TIEDataCoding::Deflate)) return false;
  if (!B.Allocate(int(H.Width), int(H.Height), F))
    return IEFailF(Progress, "PNG: not enough memory for %u x %u pixels", H.Width, H.Height);
  if (F == ie8p) {
    B.SetPaletteUsed(256);
    if (P.ColorMapCount() > 0) B.SetPalette(P.ColorMap(), P.ColorMapCount());
  }
  if (Alpha) B.AlphaChannel()->Full = false;
  return true;
}

bool TPngReader::ReadRows() {
  const uint64_t RowBytes = Png.Decomp_getRowBytes();
  const bool Alpha = Channels == 4;
  const bool Packed = H.BitDepth == 1 && H.ColorType == kPngPalette && !ExpandOneBit;
  // The library's rows must be what the bitmap (or the buffer) expects.
  const uint64_t Want = Alpha ? uint64_t(H.Width) * 4 : Packed ? (uint64_t(H.Width) + 7) / 8 : uint64_t(B.RowLen());
  if (Alpha || Packed ? RowBytes != Want : RowBytes > Want)
    return IEFailF(Progress, "PNG: rows of %llu bytes do not fit the %llu bytes of the bitmap's rows",
                   (unsigned long long)RowBytes, (unsigned long long)Want);
  if (Scatter) return Alpha ? ReadScattered(RowBytes) : IEFail(Progress, "PNG: an interlaced image without its alpha");
  // One row, or every row of an interlaced image, whose passes accumulate.
  const uint64_t BufRows = (Alpha || Packed) ? (Passes > 1 ? H.Height : 1) : 0;
  // Zeroed (a cut file leaves pixels unwritten); calloc has fresh pages from
  // the system zeroed already.
  std::unique_ptr<uint8_t, void (*)(void*)> Buf(nullptr, std::free);
  if (BufRows > 0) {
    Buf.reset(static_cast<uint8_t*>(std::calloc(size_t(BufRows), size_t(RowBytes))));
    if (!Buf) return IEFail(Progress, "PNG: not enough memory for the row buffer");
  }
  // The rows of an interlaced image reach the bitmap once, after the last
  // pass or when the read stops early (the rows read so far stay).
  struct TFlush {
    TPngReader& R;
    uint8_t* Buf;
    uint64_t RowBytes;
    bool Alpha;
    ~TFlush() {
      for (uint32_t k = 0; Buf != nullptr && k < R.H.Height; k++)
        Alpha ? R.CopyRGBA(Buf + k * RowBytes, int(k)) : R.ExpandBits(Buf + k * RowBytes, int(k));
    }
  } Flush{*this, Passes > 1 ? Buf.get() : nullptr, RowBytes, Alpha};
  TPngProgress Prog(Progress, int64_t(H.Height) * Passes);
  for (int32_t Pass = 0; Pass < Passes; Pass++) {
    Prog.NewPass();
    if (!ReadPass(Alpha ? Buf.get() : nullptr, Packed ? Buf.get() : nullptr, RowBytes, Prog)) return false;
    if (Progress.IsAborting()) return false;
  }
  return true;
}

// The reduced rows of each Adam7 pass (passes without pixels are skipped, as
// the decoder skips them), spread into the bitmap and its alpha channel.
bool TPngReader::ReadScattered(uint64_t RowBytes) {
  std::vector<uint8_t> Row(size_t(RowBytes), 0);
  int64_t Total = 0;
  for (int p = 0; p < kAdam7Passes; p++)
    if (Adam7Count(H.Width, kAdam7Col0[p], kAdam7ColStep[p]) > 0)
      Total += Adam7Count(H.Height, kAdam7Row0[p], kAdam7RowStep[p]);
  TPngProgress Prog(Progress, Total);
  TIEBitmap* A = B.AlphaChannel();
  for (int p = 0; p < kAdam7Passes; p++) {
    const uint32_t Cols = Adam7Count(H.Width, kAdam7Col0[p], kAdam7ColStep[p]);
    const uint32_t Rows = Adam7Count(H.Height, kAdam7Row0[p], kAdam7RowStep[p]);
    if (Cols == 0) continue;
    Prog.NewPass();
    for (uint32_t r = 0; r < Rows; r++) {
      uint8_t* Buf = Row.data();
      Png.Decomp_readRows(&Buf, nullptr, 1, &Err);
      const int y = int(kAdam7Row0[p] + r * kAdam7RowStep[p]);
      uint8_t* D = B.GetScanLine(y);
      uint8_t* Al = A->GetScanLine(y);
      const uint8_t* S = Row.data();
      for (uint32_t i = 0, x = kAdam7Col0[p]; i < Cols; i++, x += kAdam7ColStep[p], S += 4) {
        D[3 * x] = S[0];
        D[3 * x + 1] = S[1];
        D[3 * x + 2] = S[2];
        Al[x] = S[3];
      }
      if (!Prog.Step()) return false;
    }
    if (Progress.IsAborting()) return false;
  }
  return true;
}

bool TPngReader::ReadPass(uint8_t* AlphaBuf, uint8_t* PackedBuf, uint64_t RowBytes, TPngProgress& Prog) {
  const bool Whole = Passes > 1;
  for (uint32_t k = 0; k < H.Height; k++) {
    uint8_t* Buf = AlphaBuf != nullptr ? AlphaBuf : PackedBuf;
    uint8_t* Row = Buf != nullptr ? Buf + (Whole ? k * RowBytes : 0) : B.GetScanLine(int(k));
    Png.Decomp_readRows(&Row, nullptr, 1, &Err);
    if (AlphaBuf != nullptr && !Whole) CopyRGBA(Row, int(k));
    if (PackedBuf != nullptr && !Whole) ExpandBits(Row, int(k));
    if (!Prog.Step()) return false;
  }
  return true;
}

void TPngReader::CopyRGBA(const uint8_t* Src, int Row) {
  SplitRGBA(Src, B.GetScanLine(Row), B.AlphaChannel()->GetScanLine(Row), H.Width);
}

// A 1-bit palette row: bit 1 takes entry 1, bit 0 entry 0; an index without
// an entry (a palette of one colour) takes entry 0.
void TPngReader::ExpandBits(const uint8_t* Src, int Row) {
  const TRGB* Map = P.ColorMap();
  const int32_t n = P.ColorMapCount();
  const TRGB C0 = n > 0 ? Map[0] : TRGB{};
  const TRGB C1 = n > 1 ? Map[1] : C0;
  TRGB* D = reinterpret_cast<TRGB*>(B.GetScanLine(Row));
  for (uint32_t x = 0; x < H.Width; x++) D[x] = IEGetBit(Src, int(x)) ? C1 : C0;
}

// Native palette images: the alpha of each index from the transparency
// chunk (255 past its end).
void TPngReader::ApplyNativeTransparency() {
  if (Trans.empty() || B.PixelFormat() != ie8p) return;
  uint8_t Table[256];
  std::fill(std::begin(Table), std::end(Table), uint8_t(255));
  std::copy(Trans.begin(), Trans.end(), Table);
  TIEBitmap* A = B.AlphaChannel();
  A->Full = false;
  for (uint32_t y = 0; y < H.Height; y++) {
    const uint8_t* Src = B.GetScanLine(int(y));
    uint8_t* D = A->GetScanLine(int(y));
    for (uint32_t x = 0; x < H.Width; x++) D[x] = Table[Src[x]];
  }
}

bool SystemEngine() { return IEGetGlobalSettings().ActivePNGEngine() == ieenWIC; }

}  // namespace

void ReadPngStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool Preview) {
  if (SystemEngine()) {
    if (IECodecs.ReadWicStream == nullptr) {
      IEFail(Progress, "PNG: the system imaging component, chosen as PNG engine, is not part of this program");
      return;
    }
    IECodecs.ReadWicStream(Stream, ftPNG, &Bitmap, IOParams, Progress, Preview);
    return;
  }
  if (!CheckIELibAvailable(false)) IERaiseLibMissing<EIEPNGException>();
  TPngReader(Stream, Bitmap, IOParams, Progress, Preview).Read();
}

bool IsPngStream(TStream& Stream) {
  if (IEGetGlobalSettings().ActivePNGEngine() != ieenDLL)
    return IECodecs.IsWicFormatStream != nullptr && IECodecs.IsWicFormatStream(Stream, ftPNG);
  uint8_t Sig[8] = {};
  const int64_t Got = std::max<int64_t>(0, Stream.Read(Sig, 8));
  Stream.Seek(-Got, soCurrent);
  if (Got < 8) return false;
  TIELibPngR Png;
  return Png.sigCmp(Sig, 0, 4) == 0;
}
