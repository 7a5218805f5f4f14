// The 12-bit JPEG decompressor of the codec library (factory slot 38), over
// DCMTK's 12-bit IJG build, in a shared library of its own
// (librudiz64ijg12.so) that librudiz64.so loads on first use: DCMTK pulls in
// a score of libraries, which every program start would otherwise pay for.
//
// That build decodes a whole frame at once into 16-bit samples and exposes
// no header reader, so ReadHeader parses the markers up to the frame header
// itself (size, components, precision, JFIF density, Adobe transform), and
// StartDecompress decodes the frame into a buffer that ReadScanlines then
// hands out row by row. The build's warnings reach its log only; they are
// taken from there into this module's error manager, as libjpeg's own
// manager keeps them for the 8-bit decoder.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djdijg12.h"
#include "dcmtk/oflog/appender.h"
#include "dcmtk/oflog/oflog.h"
#include "dcmtk/oflog/spi/logevent.h"
#include "platform/codeclib/rudiz64int.h"
#include "platform/codeclib/rudiz64modules.h"
#include "platform/rtl/bytereader.h"

namespace rudiz {

namespace {

// What the markers before the first scan tell.
struct TFrame12 {
  int Precision = 0;
  uint32_t Width = 0, Height = 0;
  int Components = 0;
  uint8_t Ids[4] = {};
  bool Progressive = false;
  bool SawJFIF = false;
  uint8_t DensityUnit = 0;
  uint16_t XDensity = 1, YDensity = 1;
  bool SawAdobe = false;
  uint8_t AdobeTransform = 0;
  size_t FrameEnd = 0;  // offset just past the frame header
};

bool IsSof(uint8_t Code) {
  return Code >= 0xC0 && Code <= 0xCF && Code != 0xC4 && Code != 0xC8 && Code != 0xCC;
}

// Parses the markers from SOI to the frame header; "" or the reason.
std::string ParseFrame(const std::vector<uint8_t>& Data, TFrame12& F) {
  TIEByteReader R(Data);
  if (R.U8() != 0xFF || R.U8() != 0xD8) return "no start of image";
  for (;;) {
    uint8_t B = R.U8();
    if (R.Failed()) return "the data end before the frame header";
    if (B != 0xFF) continue;
    uint8_t Code = R.U8();
    while (Code == 0xFF && !R.Failed()) Code = R.U8();  // fill bytes
    if (R.Failed()) return "the data end before the frame header";
    if (Code == 0x00 || Code == 0x01 || (Code >= 0xD0 && Code <= 0xD7)) continue;
    if (Code == 0xD9 || Code == 0xDA) return "no frame header before the first scan";
    uint16_t Len = R.U16BE();
    if (R.Failed() || Len < 2 || R.Remaining() < size_t(Len - 2)) return "a marker segment runs past the end";
    const uint8_t* P = R.Span(Len - 2);
    size_t N = Len - 2;
    if (Code == 0xE0 && N >= 12 && std::memcmp(P, "JFIF\0", 5) == 0) {
      F.SawJFIF = true;
      F.DensityUnit = P[7];
      F.XDensity = IEGetBE16(P + 8);
      F.YDensity = IEGetBE16(P + 10);
    } else if (Code == 0xEE && N >= 12 && std::memcmp(P, "Adobe", 5) == 0) {
      F.SawAdobe = true;
      F.AdobeTransform = P[11];
    } else if (IsSof(Code)) {
      if (N < 6) return "the frame header is too short";
      F.Precision = P[0];
      F.Height = IEGetBE16(P + 1);
      F.Width = IEGetBE16(P + 3);
      F.Components = P[5];
      F.Progressive = Code == 0xC2 || Code == 0xC6 || Code == 0xCA || Code == 0xCE;
      if (F.Components < 1 || F.Components > 4 || F.Components == 2)
        return "unsupported number of components";
      if (N < size_t(6 + 3 * F.Components)) return "the frame header is too short";
      for (int i = 0; i < F.Components; ++i) F.Ids[i] = P[6 + 3 * i];
      if (F.Width == 0 || F.Height == 0) return "the frame header gives no image size";
      F.FrameEnd = R.Position();
      return "";
    }
  }
}

// The colour space of the coded data, by libjpeg's rules.
int32_t GuessColorSpace(const TFrame12& F) {
  switch (F.Components) {
    case 1: return IEJCS_GRAYSCALE;
    case 3:
      if (F.SawJFIF) return IEJCS_YCbCr;
      if (F.SawAdobe) return F.AdobeTransform == 0 ? IEJCS_RGB : IEJCS_YCbCr;
      if (F.Ids[0] == 'R' && F.Ids[1] == 'G' && F.Ids[2] == 'B') return IEJCS_RGB;
      return IEJCS_YCbCr;
    case 4:
      if (F.SawAdobe && F.AdobeTransform == 2) return IEJCS_YCCK;
      return IEJCS_CMYK;
    default: return IEJCS_UNKNOWN;
  }
}

// The scans of the data after the frame header: past it, FF DA stands only
// as a marker (entropy-coded data stuff every FF they hold).
int64_t CountScans(const std::vector<uint8_t>& Data, size_t From) {
  int64_t N = 0;
  for (size_t i = From; i + 1 < Data.size(); ++i)
    if (Data[i] == 0xFF && Data[i + 1] == 0xDA) ++N;
  return N;
}

// 12-bit YCbCr to R, G, B in place (the build converts only when it guesses
// YCbCr itself).
void YccToRgb12(uint16_t* P, size_t Pixels) {
  for (size_t i = 0; i < Pixels; ++i, P += 3) {
    const double Y = P[0], Cb = P[1] - 2048.0, Cr = P[2] - 2048.0;
    const double C[3] = {Y + 1.402 * Cr, Y - 0.344136 * Cb - 0.714136 * Cr, Y + 1.772 * Cb};
    for (int k = 0; k < 3; ++k) P[k] = uint16_t(std::clamp(std::lround(C[k]), 0L, 4095L));
  }
}

// The warnings of the decode running on this thread, while one runs.
thread_local std::vector<std::string>* tWarnings = nullptr;

// The build's log of the JPEG decoder: its warnings go to the decode that
// gave them (tWarnings), never to the terminal.
class TWarningTaker final : public dcmtk::log4cplus::Appender {
public:
  ~TWarningTaker() override { destructorImpl(); }
  void close() override { closed = true; }

protected:
  void append(const dcmtk::log4cplus::spi::InternalLoggingEvent& Event) override {
    if (tWarnings != nullptr) tWarnings->push_back(Event.getMessage().c_str());
  }
};

// The build prints nothing; the JPEG decoder's warnings are taken.
void QuietDcmtkLog() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    OFLogger Decoder = OFLog::getLogger("dcmtk.dcmjpeg");
    Decoder.setAdditivity(false);
    Decoder.setLogLevel(OFLogger::WARN_LOG_LEVEL);
    Decoder.addAppender(dcmtk::log4cplus::SharedAppenderPtr(new TWarningTaker));
  });
}

// Value into *Where, as an interface getter does.
template <class T, class V>
HRESULT Out(T* Where, V Value) {
  if (Where == nullptr) return IE_E_POINTER;
  *Where = T(Value);
  return IE_S_OK;
}

// Whether the data hold the end of image after the frame header: without
// it they end inside the image (the coded data stuff every FF they hold, so
// FF D9 past the frame header is the marker).
bool HasEndOfImage(const std::vector<uint8_t>& Data, size_t From) {
  for (size_t i = From; i + 1 < Data.size(); ++i)
    if (Data[i] == 0xFF && Data[i + 1] == 0xD9) return true;
  return false;
}

}  // namespace

// Counts and keeps the warnings of a 12-bit decode, as the 8-bit error
// manager does libjpeg's.
class TJpeg12ErrorManager final : public TLibObject<TIELibJPEGErrorManager> {
public:
  HRESULT GetNumWarnings(int32_t* Count) override { return Out(Count, std::min<size_t>(fCount, INT32_MAX)); }
  // The build gives no message codes.
  HRESULT GetMsgCode(int32_t* Code) override { return Out(Code, 0); }
  HRESULT GetLastMessage(const char** Text) override { return Out(Text, fLast.c_str()); }
  HRESULT GetFirstWarning(const char** Text) override { return Out(Text, fFirst.c_str()); }
  void Warn(const std::string& Text) {
    if (fCount++ == 0) fFirst = Text;
    fLast = Text;
  }

private:
  size_t fCount = 0;
  std::string fFirst, fLast;
};

class TJpeg12Decompressor final : public TLibObject<TIELibJPEGDecompressor> {
public:
  // The decoder's warnings go to a manager of this module (another is only
  // kept).
  HRESULT SetErrorManager(TIELibJPEGErrorManager* Manager) override {
    fErr = TIEComPtr<TIELibJPEGErrorManager>(Manager);
    fWarnings = ImplOf<TJpeg12ErrorManager>(Manager);
    return IE_S_OK;
  }
  HRESULT CreateDecompress() override {
    fCreated = true;
    return IE_S_OK;
  }
  HRESULT DestroyDecompress() override {
    fCreated = false;
    fStarted = false;
    fData = {};
    fPixels = {};
    fRow = 0;
    return IE_S_OK;
  }
  HRESULT SetSource(TIELibStream* Stream, uint32_t) override {
    if (!fCreated) return NotCreated();
    if (Stream == nullptr || Stream->GetProvider(fProvider.Put()) < 0 || !fProvider)
      return Fail(IE_E_INVALIDARG, "not a stream of this library");
    return IE_S_OK;
  }
  // DCMTK's build takes no limits of its own: StartDecompress checks the
  // memory the frame needs and the number of scans before it decodes.
  HRESULT SetLimits(int64_t MaxMemory, int32_t MaxScans) override {
    fMaxMemory = std::max<int64_t>(MaxMemory, 0);
    fMaxScans = std::max<int32_t>(MaxScans, 0);
    return IE_S_OK;
  }
  HRESULT ReadHeader(int32_t, int32_t* Result) override;
  HRESULT SaveMarkers(int32_t, uint32_t) override {
    return Fail(IE_E_NOTIMPL, "the 12-bit decompressor keeps no markers");
  }
  HRESULT StartDecompress() override;
  HRESULT GetOutputWidth(int32_t* Width) override { return Out(Width, fStarted ? int32_t(fFrame.Width) : 0); }
  HRESULT GetOutputHeight(int32_t* Height) override { return Out(Height, fStarted ? int32_t(fFrame.Height) : 0); }
  HRESULT GetOutputComponents(int32_t* Components) override {
    return Out(Components, fStarted ? fFrame.Components : 0);
  }
  HRESULT GetOutputScanline(int32_t* Row) override { return Out(Row, int32_t(fRow)); }
  HRESULT ReadScanlines(uint8_t** Rows, uint32_t MaxLines, uint32_t* Lines) override;
  HRESULT FinishDecompress() override { return fStarted ? IE_S_OK : NotStarted(); }
  HRESULT SetOutColorSpace(int32_t ColorSpace) override {
    fOutColorSpace = ColorSpace;
    return IE_S_OK;
  }
  HRESULT GetOutColorSpace(int32_t* ColorSpace) override { return Out(ColorSpace, fOutColorSpace); }
  HRESULT GetJpegColorSpace(int32_t* ColorSpace) override { return Out(ColorSpace, fJpegColorSpace); }
  HRESULT SetDCTMethod(int32_t) override { return IE_S_OK; }
  HRESULT GetDensityUnit(uint8_t* Unit) override { return Out(Unit, fFrame.SawJFIF ? fFrame.DensityUnit : 0); }
  HRESULT GetXDensity(uint16_t* Density) override { return Out(Density, fFrame.SawJFIF ? fFrame.XDensity : 1); }
  HRESULT GetYDensity(uint16_t* Density) override { return Out(Density, fFrame.SawJFIF ? fFrame.YDensity : 1); }
  HRESULT GetProgressiveMode(int32_t* Progressive) override { return Out(Progressive, fFrame.Progressive ? -1 : 0); }
  HRESULT GetImageWidth(uint32_t* Width) override { return Out(Width, fFrame.Width); }
  HRESULT GetImageHeight(uint32_t* Height) override { return Out(Height, fFrame.Height); }
  HRESULT SetScale(uint32_t Num, uint32_t Denom) override {
    if (Num != Denom) return Fail(IE_E_INVALIDARG, "the 12-bit decompressor does not scale");
    return IE_S_OK;
  }
  HRESULT GetMarkerList(TIELibJPEGMarker** First) override {
    if (First == nullptr) return IE_E_POINTER;
    *First = nullptr;
    return IE_S_OK;
  }
  HRESULT GetNumComponents(int32_t* Components) override { return Out(Components, fFrame.Components); }
  HRESULT GetDataPrecision(int32_t* Bits) override { return Out(Bits, fFrame.Precision); }

private:
  HRESULT NotCreated() { return Fail(IE_E_UNEXPECTED, "the decompression state is not created"); }
  HRESULT NotStarted() { return Fail(IE_E_UNEXPECTED, "decompression has not started"); }
  HRESULT ReadWholeStream();
  HRESULT CheckLimits(uint64_t PixelBytes);

  void Warn(const std::string& Text) {
    if (fWarnings != nullptr) fWarnings->Warn(Text);
  }

  TIEComPtr<TIELibJPEGErrorManager> fErr;
  TJpeg12ErrorManager* fWarnings = nullptr;  // fErr, when of this module
  TIEComPtr<TIELibStreamProvider> fProvider;
  bool fCreated = false;
  std::vector<uint8_t> fData;
  std::vector<uint16_t> fPixels;
  TFrame12 fFrame;
  int32_t fJpegColorSpace = IEJCS_UNKNOWN;
  int32_t fOutColorSpace = IEJCS_UNKNOWN;
  bool fStarted = false;
  uint32_t fRow = 0;
  int64_t fMaxMemory = 0;  // 0: no limit
  int32_t fMaxScans = 0;   // 0: no limit
};

// The rest of the stream, from its position (the decoder needs the whole
// frame at once).
HRESULT TJpeg12Decompressor::ReadWholeStream() {
  TIELibStreamProvider* P = fProvider.Get();
  int64_t Size = 0, Pos = 0;
  if (P->size(&Size) < 0 || P->tell(&Pos) < 0 || Size < Pos) return Fail(IE_E_FAIL, "the stream has no size");
  const int64_t Count = Size - Pos;
  if (Count > int64_t(UINT32_MAX)) return Fail(IE_E_FAIL, "the data are larger than 4 GB");
  try {
    fData.assign(size_t(Count), 0);
  } catch (...) {
    return Fail(IE_E_OUTOFMEMORY, "no memory for the data");
  }
  int64_t Got = 0;
  size_t Done = 0;
  while (Done < fData.size()) {
    const int64_t Part = int64_t(std::min<size_t>(fData.size() - Done, 1 << 20));
    if (P->silent_read(fData.data() + Done, Part, &Got) < 0 || Got <= 0) break;
    Done += size_t(std::min<int64_t>(Got, Part));
  }
  fData.resize(Done);
  return IE_S_OK;
}

HRESULT TJpeg12Decompressor::ReadHeader(int32_t, int32_t* Result) {
  if (Result == nullptr) return IE_E_POINTER;
  *Result = 0;
  if (!fCreated) return NotCreated();
  if (!fProvider) return Fail(IE_E_UNEXPECTED, "no source stream bound");
  HRESULT hr = ReadWholeStream();
  if (hr < 0) return hr;
  fFrame = TFrame12();
  std::string Why = ParseFrame(fData, fFrame);
  if (!Why.empty()) return Fail(IE_E_FAIL, Why.c_str());
  if (fFrame.Precision != 12) {
    char Text[96];
    std::snprintf(Text, sizeof(Text), "the data have %d-bit samples, not 12-bit", fFrame.Precision);
    return Fail(IE_E_FAIL, Text);
  }
  fJpegColorSpace = GuessColorSpace(fFrame);
  *Result = IEJ_HEADER_OK;
  return IE_S_OK;
}

// The decoded frame, and for a progressive one the coefficients of the whole
// image (about as large), against the memory limit; the scans against the
// scan limit (each scan is a pass over the whole image).
HRESULT TJpeg12Decompressor::CheckLimits(uint64_t PixelBytes) {
  const uint64_t Need = PixelBytes * (fFrame.Progressive ? 2 : 1);
  char Text[160];
  if (fMaxMemory > 0 && Need > uint64_t(fMaxMemory)) {
    std::snprintf(Text, sizeof(Text), "the 12-bit image needs %llu bytes, more than the limit of %lld",
                  (unsigned long long)Need, (long long)fMaxMemory);
    return Fail(IE_E_FAIL, Text);
  }
  if (fMaxScans > 0 && CountScans(fData, fFrame.FrameEnd) > fMaxScans) {
    std::snprintf(Text, sizeof(Text), "more than %d scans (the limit); probably a corrupt or malicious file",
                  int(fMaxScans));
    return Fail(IE_E_FAIL, Text);
  }
  return IE_S_OK;
}

HRESULT TJpeg12Decompressor::StartDecompress() {
  if (!fCreated || fData.empty() || fFrame.Width == 0) return Fail(IE_E_UNEXPECTED, "no header was read");
  const uint64_t Samples = uint64_t(fFrame.Width) * fFrame.Height * uint64_t(fFrame.Components);
  if (Samples * 2 > UINT32_MAX) return Fail(IE_E_FAIL, "the image is too large for the 12-bit decoder");
  if (HRESULT hr = CheckLimits(Samples * 2); hr < 0) return hr;
  try {
    fPixels.assign(size_t(Samples), 0);
  } catch (...) {
    return Fail(IE_E_OUTOFMEMORY, "no memory for the image");
  }
  QuietDcmtkLog();
  // Data that end inside the image are given an end of image, as libjpeg's
  // source does at the end of its data: the rows past the data decode grey,
  // with libjpeg's words for it.
  const bool Ended = !HasEndOfImage(fData, fFrame.FrameEnd);
  if (Ended) {
    Warn("Premature end of JPEG file");
    fData.insert(fData.end(), {0xFF, 0xD9});
  }
  DJCodecParameter Params(ECC_lossyYCbCr, EDC_guess, EUC_never, EPC_colorByPixel);
  DJDecompressIJG12Bit Decoder(Params, fJpegColorSpace == IEJCS_YCbCr);
  std::vector<std::string> Said;
  tWarnings = &Said;
  OFCondition C = Decoder.init();
  if (C.good())
    C = Decoder.decode(fData.data(), Uint32(fData.size()), reinterpret_cast<Uint8*>(fPixels.data()),
                       Uint32(Samples * 2), OFFalse);
  tWarnings = nullptr;
  for (const std::string& W : Said) Warn(W);
  // The decoder suspends for more data where they end inside a marker
  // segment before the coded data.
  if (C.bad() && Ended) return Fail(IE_E_FAIL, "Premature end of JPEG file");
  if (C.bad()) return Fail(IE_E_FAIL, C.text());
  if (fJpegColorSpace == IEJCS_YCbCr && Decoder.getDecompressedColorModel() != EPI_RGB &&
      fOutColorSpace == IEJCS_RGB)
    YccToRgb12(fPixels.data(), size_t(fFrame.Width) * fFrame.Height);
  fData = {};
  fStarted = true;
  fRow = 0;
  return IE_S_OK;
}

HRESULT TJpeg12Decompressor::ReadScanlines(uint8_t** Rows, uint32_t MaxLines, uint32_t* Lines) {
  if (Rows == nullptr || Lines == nullptr) return IE_E_POINTER;
  *Lines = 0;
  if (!fStarted) return NotStarted();
  const size_t RowSamples = size_t(fFrame.Width) * fFrame.Components;
  uint32_t n = 0;
  while (n < MaxLines && fRow < fFrame.Height) {
    std::memcpy(Rows[n], fPixels.data() + size_t(fRow) * RowSamples, RowSamples * 2);
    ++n;
    ++fRow;
  }
  *Lines = n;
  return IE_S_OK;
}

}  // namespace rudiz

RUDIZ64_MODULE_EXPORT const rudiz::TJpeg12Entries* rudiz64_jpeg12_entries() {
  static constexpr rudiz::TJpeg12Entries kEntries = {
      [](TIELibJPEGDecompressor** Out) -> HRESULT {
        if (Out == nullptr) return IE_E_POINTER;
        *Out = nullptr;
        return rudiz::MakeObject<rudiz::TJpeg12Decompressor>(Out);
      },
      [](TIELibJPEGErrorManager** Out) -> HRESULT {
        if (Out == nullptr) return IE_E_POINTER;
        *Out = nullptr;
        return rudiz::MakeObject<rudiz::TJpeg12ErrorManager>(Out);
      }};
  return &kEntries;
}
