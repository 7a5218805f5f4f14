// TIEWICReader and the reading entry points of the system imaging
// component: decoder selection, frame copy into the bitmap (native or
// converted layouts, palette alpha, CMYK inversion, progress), codec
// information, frame counts and the content test.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "codecs/jpeg/jpegfilt.h"
#include "codecs/wic/iewic.h"
#include "record/iebufstreams.h"
#include "record/ielimits.h"
#include "record/iethumbbox.h"
#include "record/iefiletypes.h"
#include "record/ieicc.h"
#include "record/ieparamsettings.h"
#include "record/ioparams.h"
#include "record/iesettings.h"
#include "record/tiffifd.h"
#include "record/tifftags.h"
#include "platform/rtl/bytereader.h"
#include "platform/imaging/wicraw.h"
#include "platform/rtl/rtlstreams.h"

using namespace lmr::imaging;
using namespace lmr::imaging::guids;

// ---- tables ----

TGuid ContainerFormatOf(int FileType) {
  // A type without a container of its own, ftWIC for one, gives the null GUID. Open takes that as
  // a request to detect the format by content, while DecoderInfo by type takes it as a failure.
  switch (FileType) {
    case ftTIFF: return ContainerTiff;
    case ftGIF: return ContainerGif;
    case ftJPEG: return ContainerJpeg;
    case ftBMP: return ContainerBmp;
    case ftICO: return ContainerIco;
    case ftCUR: return ContainerCur;
    case ftPNG: return ContainerPng;
    case ftRAW: return ContainerRaw;
    case ftHDP: return ContainerWmp;
    case ftDDS: return ContainerDds;
    case ftHEIF: return ContainerHeif;
    case ftWEBP: return ContainerWebp;
    default: return TGuid();
  }
}

int DecoderFileType(const TGuid& Clsid) {
  // Several decoders may serve one type: HEIF, WebP and RAW have two class ids each, and both must
  // map to the same value or IsFormat would refuse files that one of them opened.
  static const struct {
    const char* Id;
    int Type;
  } kTable[] = {
      {"{6B462062-7CBF-400D-9FDB-813DD10F2778}", ftBMP},  {"{389EA17B-5078-4CDE-B6EF-25C15175C751}", ftPNG},
      {"{C61BFCDF-2E0F-4AAD-A8D7-E06BAFEBCDFE}", ftICO},  {"{9456A480-E88B-43EA-9E73-0B2D9B71B1CA}", ftJPEG},
      {"{381DDA3C-9CE9-4834-A23E-1F98F8FC52BE}", ftGIF},  {"{B54E85D9-FE23-499F-8B88-6ACEA713752B}", ftTIFF},
      {"{A26CEC36-234C-4950-AE16-E34AACE71D0D}", ftHDP},  {"{9053699F-A341-429D-9E90-EE437CF80C73}", ftDDS},
      {"{E9A4A80A-44FE-4DE4-8971-7150B10A5199}", ftHEIF}, {"{86E29874-F020-44C8-9E45-D360CC872BBC}", ftHEIF},
      {"{7693E886-51C9-4070-8419-9F70738EC8FA}", ftWEBP}, {"{C747A836-4884-47B8-8544-002C41BD63D2}", ftWEBP},
      {"{5FDD51E2-A9D0-44CE-8C8D-162BA0C591A0}", ftRAW},  {"{41945702-8302-44A6-9445-AC98E8AFA086}", ftRAW},
      {"{22696B76-881B-48D7-88F0-DC6111FF9F0B}", ftCUR},
  };
  // Tested before the table so that a missing id is 0 and not ftWIC, the answer for a decoder that
  // exists but is not listed.
  if (Clsid.IsNull()) return 0;
  for (const auto& r : kTable)
    if (GuidFromString(r.Id) == Clsid) return r.Type;
  return ftWIC;
}

// ieNull means that the layout has no direct counterpart and has to be converted. HasAlpha is
// written on every path. Palette may be null; an 8-bit indexed frame then counts as having no
// alpha.
TIEPixelFormat WicPixelFormatToIE(const TGuid& F, IWICPalette* Palette, bool& HasAlpha) {
  HasAlpha = false;
  if (F == PF1bppIndexed || F == PFBlackWhite) return ie1g;
  if (F == PF8bppIndexed) {
    bool a = false;
    if (Palette != nullptr && SUCCEEDED(Palette->HasAlpha(&a))) HasAlpha = a;
    return ie8p;
  }
  if (F == PF8bppGray) return ie8g;
  if (F == PF16bppGray) return ie16g;
  if (F == PF24bppBGR) return ie24RGB;
  // The two four-byte orders map differently: BGRA to 24-bit colour and RGBA to 32-bit, both with
  // the alpha flag set.
  if (F == PF32bppBGRA) return HasAlpha = true, ie24RGB;
  if (F == PF32bppRGBA) return HasAlpha = true, ie32RGB;
  if (F == PF48bppRGB) return ie48RGB;
  if (F == PF32bppCMYK) return ieCMYK;
  return ieNull;
}

// The text is the same for every failure. The detail belongs in fReason, which callers fill before
// the throw; GetFrame then keeps it in preference to this message.
void CheckWic(HRESULT Hr) {
  if (FAILED(Hr)) throw EIEException("WIC Failure");
}

// Asks twice: first with no buffer for the length, then for the text. A failed call, a zero length
// or more than 4096 units gives an empty string. Units outside ASCII become '?'.
static std::string TextOf(HRESULT (IWICBitmapCodecInfo::*Get)(uint32_t, char16_t*, uint32_t*),
                          IWICBitmapCodecInfo& I) {
  uint32_t n = 0;
  if (FAILED((I.*Get)(0, nullptr, &n)) || n == 0 || n > 4096) return "";
  std::u16string buf(n, u'\0');
  if (FAILED((I.*Get)(n, buf.data(), &n))) return "";
  std::string s;
  for (char16_t c : buf) {
    if (c == 0) break;
    s.push_back(c < 0x80 ? char(c) : '?');
  }
  return s;
}

// The class id alone decides success, as DecoderFileType depends on it; a codec without an author
// or version text is still accepted.
bool ReadCodecTexts(IWICBitmapCodecInfo& I, TIEWicCodecTexts& Out) {
  Out.FriendlyName = TextOf(&IWICBitmapCodecInfo::GetFriendlyName, I);
  if (FAILED(I.GetCLSID(&Out.Clsid))) return false;
  Out.Extensions = TextOf(&IWICBitmapCodecInfo::GetFileExtensions, I);
  Out.Version = TextOf(&IWICBitmapCodecInfo::GetVersion, I);
  Out.Author = TextOf(&IWICBitmapCodecInfo::GetAuthor, I);
  return true;
}

// ---- availability ----

bool IsWicAvailable() {
  static std::once_flag once;
  static bool available = false;
  // The factory is tried once per process and the answer kept, and call_once makes threads that
  // arrive meanwhile wait for it.
  std::call_once(once, [] {
    const bool ole = SUCCEEDED(OleInitialize(nullptr));
    std::shared_ptr<IWICImagingFactory> f;
    CoCreateInstance(CLSID_WICImagingFactory, nullptr, 1, IID_IWICImagingFactory, &f);
    available = f != nullptr;
    // The factory must be released before OleUninitialize, since a COM object may not be used,
    // even for its release, after its library is shut down.
    f.reset();
    if (ole) OleUninitialize();
  });
  return available;
}

// ---- TIEWICReader ----

TIEWICReader::TIEWICReader() {
  // The result is remembered because each successful OleInitialize, including one that finds OLE
  // already initialised on the thread, needs one matching OleUninitialize. The destructor makes
  // that call.
  fOLEInitialized = SUCCEEDED(OleInitialize(nullptr));
  fDPIX = IEParamsGlobalSettings().DefaultDPIX;
  fDPIY = IEParamsGlobalSettings().DefaultDPIY;
  CoCreateInstance(CLSID_WICImagingFactory, nullptr, 1, IID_IWICImagingFactory, &fWICImagingFactory);
}

// The decoder objects go first, then the factory that made them, and OLE last.
TIEWICReader::~TIEWICReader() {
  Close();
  fWICImagingFactory.reset();
  if (fOLEInitialized) OleUninitialize();
}

bool TIEWICReader::IsAvailable() const { return fWICImagingFactory != nullptr && IsWicAvailable(); }

void TIEWICReader::Close() {
  // Released from the inside out: the query reader and frame come from the decoder, and the
  // decoder reads through the file stream, which therefore goes last.
  fQueryReader.reset();
  fFrame.reset();
  fDecoder.reset();
  fFileStream.reset();
}

// The stream is borrowed and must stay alive while the decoder is in use. Its position at the call
// is taken as the start of the file and kept in fStreamBase for OpenBySignature. On failure
// fReason says why.
bool TIEWICReader::Open(TStream& Stream, int FileType) {
  if (!IsAvailable()) return false;
  fStream = &Stream;
  fStreamBase = Stream.Position();
  fAdapter.Stream = &Stream;
  TGuid container = ContainerFormatOf(FileType);
  // Camera RAW files are recognised by content, not by the RAW container.
  if (FileType == ftRAW) container = TGuid();
  fQueryReader.reset();
  fFrame.reset();
  fDecoder.reset();
  fReason.clear();
  if (container.IsNull()) {
    fWICImagingFactory->CreateDecoderFromStream(&fAdapter, nullptr, WICDecodeMetadataCacheOnLoad, &fDecoder);
  } else {
    fWICImagingFactory->CreateDecoder(container, nullptr, &fDecoder);
    // The result is not tested here, so a decoder that rejects the data still counts as open. The
    // failure then shows in GetFrame or FrameCount, which ask the decoder for its reason.
    if (fDecoder) fDecoder->Initialize(&fAdapter, WICDecodeMetadataCacheOnDemand);
  }
  // Used when the format was to be detected by content; with a named container that container's
  // decoder has already been asked for.
  if (!fDecoder && container.IsNull()) OpenBySignature();
  // A reason set by OpenBySignature names the format and is kept; the general text fills in when
  // there is none.
  if (!fDecoder && fReason.empty())
    fReason = container.IsNull() ? "the imaging component has no decoder for this content"
                                 : IEFormat("the imaging component has no decoder for file type %d", FileType);
  return fDecoder != nullptr;
}

// Content that no decoder took by its test but that begins as one of the
// component's formats (a damaged header of a file whose type came from its
// extension) goes to that format's decoder: it reads the file, or its
// reason (in fReason) names the format and what is wrong.
void TIEWICReader::OpenBySignature() {
  // At is the offset of the signature from the start of the file. A HEIF file begins with a
  // four-byte box size before "ftyp", and a WebP file with "RIFF" and a length before "WEBP",
  // hence 4 and 8.
  static const struct {
    int64_t At;
    const char* Sig;
    size_t Len;
    const char* Name;
    const TGuid* Container;
  } kFormats[] = {{0, "DDS ", 4, "DDS", &ContainerDds},
                  {4, "ftyp", 4, "HEIF", &ContainerHeif},
                  {8, "WEBP", 4, "WebP", &ContainerWebp},
                  {0, "II\xBC", 3, "HD Photo", &ContainerWmp}};
  // Sixteen bytes cover the furthest signature, which ends at 8 + 4 = 12.
  uint8_t head[16] = {};
  int64_t got = 0;
  try {
    fStream->SetPosition(fStreamBase);
    got = fStream->Read(head, sizeof head);
    fStream->SetPosition(fStreamBase);
  } catch (const std::exception&) {
    // With fReason still empty, Open supplies its general message.
    return;
  }
  for (const auto& F : kFormats) {
    // The length test keeps a short stream from matching on the zeros left in head: a file of 10
    // bytes cannot be WebP, which needs 12.
    if (got < F.At + int64_t(F.Len) || std::memcmp(head + F.At, F.Sig, F.Len) != 0) continue;
    std::shared_ptr<IWICBitmapDecoder> d;
    fWICImagingFactory->CreateDecoder(*F.Container, nullptr, &d);
    uint32_t frames = 0;
    // Creating the decoder proves nothing about the data, so it must also initialise and report at
    // least one frame before it is taken.
    const bool ok = d && SUCCEEDED(d->Initialize(&fAdapter, WICDecodeMetadataCacheOnDemand)) &&
                    SUCCEEDED(d->GetFrameCount(&frames)) && frames > 0;
    // The trial has moved the stream; it goes back to the start of the file whether the decoder is
    // kept or not.
    fStream->SetPosition(fStreamBase);
    if (ok) {
      fDecoder = d;
      return;
    }
    // The decoder's own reason is preferred and gets the format name in front unless it already
    // starts with it. The first matching signature settles the outcome, so later entries are not
    // tried.
    const std::string why = d ? d->LastReason() : std::string();
    if (why.empty())
      fReason = IEFormat("%s: the file begins as a %s file, but its decoder does not take it (damaged file)", F.Name,
                         F.Name);
    else
      fReason = why.rfind(F.Name, 0) == 0 ? why : std::string(F.Name) + ": " + why;
    return;
  }
}

bool TIEWICReader::Open(const std::string& FileName, int FileType) {
  // The old decoder must go before fFileStream is replaced, because it may still read from the
  // previous file.
  Close();
  fFileStream = std::make_unique<TFileStream>(FileName, fmOpenRead | fmShareDenyWrite);
  return Open(*fFileStream, FileType);
}

// Gives 0 both when nothing is open and when the decoder fails; in the second case fReason holds
// the decoder's reason. The count is capped so that it fits an int.
int TIEWICReader::FrameCount() {
  if (!IsAvailable() || !fDecoder) return 0;
  uint32_t n = 0;
  if (FAILED(fDecoder->GetFrameCount(&n))) {
    fReason = fDecoder->LastReason();
    return 0;
  }
  return int(std::min<uint32_t>(n, INT32_MAX));
}

int TIEWICReader::FrameWidth() {
  // Stays 0 until GetFrame has selected a frame; the same holds for the height.
  uint32_t w = 0, h = 0;
  if (fFrame) fFrame->GetSize(&w, &h);
  return int(w);
}

int TIEWICReader::FrameHeight() {
  uint32_t w = 0, h = 0;
  if (fFrame) fFrame->GetSize(&w, &h);
  return int(h);
}

PROPVARIANT TIEWICReader::QueryMetadata(const std::string& Query) {
  PROPVARIANT v;
  if (fDecoder && fFrame && fQueryReader) fQueryReader->GetMetadataByName(Query, &v);
  return v;
}

// Codec texts are extra information, so an exception here becomes false and does not fail the read
// that asked for them.
bool TIEWICReader::ReadCodecInfo(TIEWicCodecTexts& Out) {
  if (!fDecoder) return false;
  try {
    std::shared_ptr<IWICBitmapCodecInfo> info;
    fDecoder->GetDecoderInfo(&info);
    return info && ReadCodecTexts(*info, Out);
  } catch (...) {
    return false;
  }
}

bool TIEWICReader::DecoderInfo(TStream& Stream, TIEWicCodecTexts& Out) {
  try {
    if (!IsAvailable()) return false;
    const int64_t pos = Stream.Position();
    fAdapter.Stream = &Stream;
    // The reader's current decoder is replaced, so a file opened before has to be opened again
    // before its frames are read.
    fDecoder.reset();
    fWICImagingFactory->CreateDecoderFromStream(&fAdapter, nullptr, WICDecodeMetadataCacheOnDemand, &fDecoder);
    const bool ok = ReadCodecInfo(Out);
    Stream.SetPosition(pos);
    return ok;
  } catch (...) {
    return false;
  }
}

bool TIEWICReader::DecoderInfo(const std::string& FileName, TIEWicCodecTexts& Out) {
  try {
    TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    return DecoderInfo(f, Out);
  } catch (...) {
    return false;
  }
}

// Creates the decoder by container without giving it data, which is enough to ask for its
// description.
bool TIEWICReader::DecoderInfo(int FileType, TIEWicCodecTexts& Out) {
  try {
    const TGuid c = ContainerFormatOf(FileType);
    if (!IsAvailable() || c.IsNull()) return false;
    fDecoder.reset();
    fWICImagingFactory->CreateDecoder(c, nullptr, &fDecoder);
    return ReadCodecInfo(Out);
  } catch (...) {
    return false;
  }
}

// Lets the component choose a decoder by content and compares that choice with the wanted type.
// Like DecoderInfo it replaces the reader's decoder. The stream position is put back after a
// caught exception too.
bool TIEWICReader::IsFormat(TStream& Stream, int FileType) {
  if (!IsAvailable()) return false;
  const int64_t pos = Stream.Position();
  bool result = false;
  try {
    fAdapter.Stream = &Stream;
    fDecoder.reset();
    fWICImagingFactory->CreateDecoderFromStream(&fAdapter, nullptr, WICDecodeMetadataCacheOnDemand, &fDecoder);
    if (FileType == ftWIC) {
      // For the general type it is enough that some decoder accepts the content.
      result = fDecoder != nullptr;
    } else {
      TIEWicCodecTexts t;
      // PNG data tested for ftWEBP does get a decoder, but its class id maps to ftPNG, so the
      // answer is false.
      result = ReadCodecInfo(t) && DecoderFileType(t.Clsid) == FileType;
    }
  } catch (...) {
    result = false;
  }
  Stream.SetPosition(pos);
  return result;
}

// Chooses a target layout, then takes the first route that fits: BGRA split into colour and alpha,
// CMYK through the library's conversion, a direct copy, or the component's converter row by row.
// The first two return early; the others go on to the palette, CMYK and alpha steps at the end.
// Failures leave as exceptions, with the detail in fReason.
void TIEWICReader::CopyFrameToBitmap(std::shared_ptr<IWICBitmapSource> Source, TIEBitmap& Bitmap, bool Native,
                                     TIOParams* IOParams, const TIEProgressEvent& OnProgress) {
  TGuid srcFormat;
  Source->GetPixelFormat(&srcFormat);
  std::shared_ptr<IWICPalette> palette;
  fWICImagingFactory->CreatePalette(&palette);
  if (srcFormat == PF8bppIndexed || srcFormat == PF1bppIndexed) Source->CopyPalette(palette.get());
  bool hasAlpha = false;
  const TIEPixelFormat mapped = WicPixelFormatToIE(srcFormat, palette.get(), hasAlpha);
  TGuid target = PF24bppBGR;
  TIEPixelFormat pf = ie24RGB;
  if (Native) {
    // Native still changes some layouts: both four-byte orders become BGRA, one-bit indexed frames
    // widen to 8-bit palette pixels, and 8-bit indexed frames become 24-bit colour. Other mapped
    // layouts stay as they are, and unmapped ones use the 24-bit default set above.
    if (srcFormat == PF32bppRGBA || srcFormat == PF32bppBGRA) target = PF32bppBGRA, pf = ie32RGB;
    else if (srcFormat == PF1bppIndexed) target = PF8bppIndexed, pf = ie8p;
    else if (srcFormat == PF8bppIndexed) target = PF24bppBGR, pf = ie24RGB;
    else if (mapped != ieNull) target = srcFormat, pf = mapped;
  } else {
    // Without Native just two layouts escape the 24-bit default: black and white stays at one bit,
    // and RGBA goes to 32 bits.
    if (srcFormat == PFBlackWhite) target = PFBlackWhite, pf = ie1g;
    else if (srcFormat == PF32bppRGBA) target = PF32bppBGRA, pf = ie32RGB;
  }
  // A failing call of the source or converter: its reason, then "WIC Failure".
  auto check = [&](HRESULT Hr) {
    // An earlier, more specific reason is not overwritten.
    if (FAILED(Hr) && fReason.empty()) fReason = Source->LastReason();
    CheckWic(Hr);
  };
  uint32_t w = 0, h = 0;
  check(Source->GetSize(&w, &h));
  std::string why;
  // The size comes from the file, so it is checked before memory is requested for it.
  if (!CheckDecodedSize("imaging component", w, h, IEBitsPerPixel(pf), -1, why)) {
    fReason = why;
    throw EIEException("WIC Failure");
  }
  auto allocate = [&] {
    if (!Bitmap.Allocate(int(w), int(h), pf)) {
      fReason = "out of memory for the frame's pixels";
      throw EIEException("WIC Failure");
    }
  };
  // Limits progress calls to roughly a hundred. A height of 250 gives lround(2.5) = 3, so rows 0,
  // 3, 6 and so on report, row 3 as 300 / 250 = 1 percent. Up to 100 rows, each row reports.
  const int step = h > 100 ? std::max(1, int(std::lround(h / 100.0))) : 1;
  auto rowDone = [&](uint32_t y) {
    if (OnProgress && (h <= 100 || int(y) % step == 0)) OnProgress(nullptr, int(int64_t(y) * 100 / h));
  };
  // BGRA as colour rows and an alpha channel: both written in one pass
  // straight from the decoder, into memory that is not cleared first.
  if (srcFormat == PF32bppBGRA && target == PF24bppBGR) {
    if (!Bitmap.AllocateForOverwrite(int(w), int(h), pf)) {
      fReason = "out of memory for the frame's pixels";
      throw EIEException("WIC Failure");
    }
    TIEBitmap* alpha = Bitmap.AlphaChannelForOverwrite();
    bool opaque = true;
    const HRESULT hr = Source->CopyAllPixelsSplit(Bitmap.GetScanLine(0), size_t(Bitmap.RowLen()),
                                                  alpha->GetScanLine(0), size_t(alpha->RowLen()), &opaque);
    if (hr == S_OK) {
      // The split pass has already seen the alpha values, so its flag is stored here; this route
      // returns before the SyncFull at the end.
      alpha->Full = opaque;
      for (uint32_t y = 0; y < h; ++y) rowDone(y);
      return;
    }
    // A failed decode leaves no half-written frame behind; a source that
    // cannot split goes through the converter below into a cleared bitmap.
    Bitmap.FreeImage();
    // E_NOTIMPL means that the source has no split copy, which is no failure: the code goes on to
    // the converter, and the alpha is read separately afterwards.
    if (hr != E_NOTIMPL) check(hr);
  }
  // CMYK to colour through the library's one CMYK conversion, the one the
  // JPEG reader uses (the built-in profile, or the file's own with colour
  // management on), so both loads of a file show the same picture.
  if (srcFormat == PF32bppCMYK && target == PF24bppBGR) {
    allocate();
    std::vector<uint8_t> row(size_t(w) * 4);
    for (uint32_t y = 0; y < h; ++y) {
      // One row per call, so the buffer needs w * 4 bytes and not a whole CMYK frame.
      WICRect r{0, int32_t(y), int32_t(w), 1};
      check(Source->CopyPixels(&r, w * 4, w * 4, row.data()));
      // The component gives ink amounts, the conversion takes 255 - ink.
      for (uint8_t& v : row) v = uint8_t(255 - v);
      ConvertScanlineColors(row.data(), iecmsCMYK, Bitmap.GetScanLine(int(y)), iecmsBGR, int32_t(w), IOParams);
      rowDone(y);
    }
    return;
  }
  // The frame's own layout: decoded straight into the bitmap's rows.
  bool direct = false;
  if (target == srcFormat) {
    allocate();
    const HRESULT hr = Source->CopyAllPixels(target, Bitmap.GetScanLine(0), size_t(Bitmap.RowLen()));
    // E_NOTIMPL leaves direct false and the converter below does the work; other failures throw.
    if (hr != E_NOTIMPL) check(hr);
    direct = hr == S_OK;
  }
  if (!direct) {
    std::shared_ptr<IWICFormatConverter> conv;
    CheckWic(fWICImagingFactory->CreateFormatConverter(&conv));
    check(conv->Initialize(Source, target, 0, nullptr, 0.0, 0));
    // The size is read again from the converter before the allocation, and allocate sees the new
    // values because it captures w and h by reference.
    check(conv->GetSize(&w, &h));
    allocate();
    const uint32_t rowLen = uint32_t(Bitmap.RowLen());
    for (uint32_t y = 0; y < h; ++y) {
      WICRect r{0, int32_t(y), int32_t(w), 1};
      check(conv->CopyPixels(&r, rowLen, rowLen, Bitmap.GetScanLine(int(y))));
      rowDone(y);
    }
  }
  if (Native && srcFormat == PF1bppIndexed) {
    uint32_t n = 0;
    palette->GetColorCount(&n);
    std::vector<uint32_t> c(n);
    palette->GetColors(n, c.data(), &n);
    std::vector<TRGB> pal(n);
    // The component's colours are 0xAARRGGBB and are taken from the low byte up, so 0xFFFF8000
    // gives 00, 80, FF. The alpha byte is dropped.
    for (uint32_t i = 0; i < n; ++i) pal[i] = TRGB{uint8_t(c[i]), uint8_t(c[i] >> 8), uint8_t(c[i] >> 16)};
    Bitmap.SetPalette(pal.data(), int(n));
    Bitmap.SetPaletteUsed(int(n));
  }
  if (Bitmap.PixelFormat() == ieCMYK)
    for (uint32_t y = 0; y < h; ++y) {
      // Reached for native CMYK frames. The bitmap holds 255 - ink while the component delivers
      // ink, so an ink value of 0 is stored as 255.
      uint8_t* p = Bitmap.GetScanLine(int(y));
      for (uint32_t x = 0; x < w * 4; ++x) p[x] = uint8_t(255 - p[x]);
    }
  if (!hasAlpha) return;
  TIEBitmap* alpha = Bitmap.AlphaChannel();
  if (srcFormat == PF32bppBGRA || srcFormat == PF32bppRGBA) {
    std::vector<uint8_t> row(size_t(w) * 4);
    for (uint32_t y = 0; y < h; ++y) {
      // Decoded into the bitmap already: the fourth bytes are there.
      const uint8_t* p = Bitmap.GetScanLine(int(y));
      // After a conversion the alpha is taken from the source again, one row at a time. It is the
      // fourth byte in both BGRA and RGBA: pixel 2 has it at p[11]. A row that cannot be read is
      // skipped without failing the frame.
      if (!direct) {
        WICRect r{0, int32_t(y), int32_t(w), 1};
        if (FAILED(Source->CopyPixels(&r, w * 4, w * 4, row.data()))) continue;
        p = row.data();
      }
      uint8_t* a = alpha->GetScanLine(int(y));
      for (uint32_t x = 0; x < w; ++x) a[x] = p[4 * x + 3];
    }
    if (Bitmap.PixelFormat() == ie32RGB && !Native) Bitmap.SynchronizeRGBA(false, true);
  } else if (srcFormat == PF8bppIndexed) {
    uint32_t n = 0;
    palette->GetColorCount(&n);
    // Sized for every possible 8-bit index and filled with opaque entries, so a pixel that points
    // past the palette's real colours gets alpha 255. The alpha is the top byte: 0x80FF0000 gives
    // 128.
    std::vector<uint32_t> c(256, 0xFF000000u);
    palette->GetColors(n, c.data(), &n);
    std::vector<uint8_t> idx(w);
    for (uint32_t y = 0; y < h; ++y) {
      WICRect r{0, int32_t(y), int32_t(w), 1};
      if (FAILED(Source->CopyPixels(&r, w, w, idx.data()))) continue;
      uint8_t* a = alpha->GetScanLine(int(y));
      for (uint32_t x = 0; x < w; ++x) a[x] = uint8_t(c[idx[x]] >> 24);
    }
  }
  // Comes after the rows are written so that it sees the finished alpha values.
  Bitmap.AlphaChannel()->SyncFull();
}

// Does the work of GetFrame and reports failure by throwing. Either pointer may be null: without
// Bitmap only the parameters are filled, without IOParams only the pixels, in the native layout.
bool TIEWICReader::GetFrameGuarded(int FrameIndex, TIEBitmap* Bitmap, TIOParams* IOParams,
                                   const TIEProgressEvent& OnProgress) {
  fQueryReader.reset();
  fFrame.reset();
  // Caught before the cast below, which would turn -1 into 4294967295.
  if (FrameIndex < 0) {
    fReason = IEFormat("frame %d does not exist", FrameIndex);
    throw EIEException("WIC Failure");
  }
  const HRESULT hr = fDecoder->GetFrame(uint32_t(FrameIndex), &fFrame);
  if (FAILED(hr)) {
    fReason = fDecoder->LastReason();
    CheckWic(hr);
  }
  fFrame->GetResolution(&fDPIX, &fDPIY);
  fFrame->GetMetadataQueryReader(&fQueryReader);
  const bool native = IOParams == nullptr || IOParams->NativePixelFormat;
  if (Bitmap != nullptr) {
    bool used = false;
    // A thumbnail request takes precedence over the embedded preview. The small image is decoded
    // first and judged afterwards by its real size; if it is rejected, or there is none, the full
    // frame is decoded into the same bitmap.
    if (IOParams != nullptr && (IOParams->GetThumbnail() || IOParams->RAW_GetEmbeddedJpeg)) {
      std::shared_ptr<IWICBitmapSource> sub;
      if (IOParams->GetThumbnail()) {
        std::shared_ptr<IWICBitmapSource> t;
        if (SUCCEEDED(fFrame->GetThumbnail(&t))) sub = t;
      } else {
        fDecoder->GetPreview(&sub);
      }
      if (sub) {
        CopyFrameToBitmap(sub, *Bitmap, native, IOParams, OnProgress);
        fWarning = sub->LastWarning();
        used = true;
        // The minimum size applies to the preview and not to thumbnails: with a minimum width of
        // 640, a preview of 160 by 120 is dropped for the full frame.
        if (!IOParams->GetThumbnail() && (Bitmap->Width() < IOParams->RAW_EmbeddedJpegMinWidth ||
                                          Bitmap->Height() < IOParams->RAW_EmbeddedJpegMinHeight))
          used = false;
        // A thumbnail smaller than the load-to box asks for is not blown up.
        uint32_t fw = 0, fh = 0;
        // If the frame's size cannot be read there is nothing to compare with, and the thumbnail
        // stays.
        if (IOParams->GetThumbnail() && SUCCEEDED(fFrame->GetSize(&fw, &fh)) &&
            !ThumbnailCoversBox(Bitmap->Width(), Bitmap->Height(), int32_t(std::min<uint32_t>(fw, INT32_MAX)),
                                int32_t(std::min<uint32_t>(fh, INT32_MAX)), IOParams->LoadToWidth,
                                IOParams->LoadToHeight))
          used = false;
      }
    }
    if (!used) {
      CopyFrameToBitmap(fFrame, *Bitmap, native, IOParams, OnProgress);
      // Replaces a warning left by a rejected thumbnail or preview, whose pixels are no longer in
      // the bitmap.
      fWarning = fFrame->LastWarning();
    }
  }
  if (IOParams != nullptr) {
    TIOParams& P = *IOParams;
    TIEWicCodecTexts t;
    if (ReadCodecInfo(t)) {
      P.WIC_CodecInfo = TIEWicCodecInfo{t.FriendlyName, t.Author, t.Version};
      // Has to come before ReadMetadata, which decides by this type whether query paths start with
      // "/app1".
      P.FileType = DecoderFileType(t.Clsid);
    }
    if (P.GetMetaData) {
      ReadMetadata(fQueryReader.get(), P);
      std::string m = P.EXIF_Model;
      const size_t a = m.find_first_not_of(' '), b = m.find_last_not_of(' ');
      // The model without its outer spaces: "  Model 7 " gives "Model 7". A model that is empty or
      // all spaces gives an empty string, since there is then no position to cut from.
      P.RAW_Camera = a == std::string::npos ? "" : m.substr(a, b - a + 1);
    }
    uint32_t fw = 0, fh = 0;
    fFrame->GetSize(&fw, &fh);
    if (Bitmap != nullptr && !Bitmap->IsEmpty()) {
      // A 24-bit bitmap with three channels gives 8. The lower bound of 1 prevents a division by
      // zero.
      P.BitsPerSample = Bitmap->BitCount() / std::max(1, Bitmap->ChannelCount());
      P.SamplesPerPixel = Bitmap->ChannelCount();
      P.SetWidth(Bitmap->Width());
      P.SetHeight(Bitmap->Height());
    } else {
      // No bitmap to fill: the frame's own layout and size.
      TGuid f;
      fFrame->GetPixelFormat(&f);
      bool a = false;
      const TIEPixelFormat pf = WicPixelFormatToIE(f, nullptr, a);
      // A layout without a counterpart is described as the 24-bit colour it would be converted to.
      // A BGRA frame maps to 24-bit colour plus alpha, so it gives 24 / 3 = 8 bits and 3 + 1 = 4
      // samples.
      const TIEPixelFormat shown = pf == ieNull ? ie24RGB : pf;
      P.BitsPerSample = IEBitsPerPixel(shown) / std::max(1, IEChannelCount(shown));
      P.SamplesPerPixel = IEChannelCount(shown) + (a ? 1 : 0);
      P.SetWidth(int32_t(fw));
      P.SetHeight(int32_t(fh));
    }
    // The full frame's size, even when the bitmap holds a thumbnail or preview.
    P.OriginalWidth = int32_t(fw);
    P.OriginalHeight = int32_t(fh);
    // The resolution the frame reports replaces what the metadata said.
    auto round = [](double v) { return std::isfinite(v) && v > 0 && v < 1e9 ? int32_t(std::lround(v)) : 0; };
    // A resolution that is zero, negative, not finite or absurdly large is stored as 0, while
    // 299.7 becomes 300.
    P.SetDpiX(round(fDPIX));
    P.SetDpiY(round(fDPIY));
  }
  return true;
}

// The entry to GetFrameGuarded that lets no exception out. On failure it returns false and, when
// Aborting is given, sets it; on success Aborting is left as it was.
bool TIEWICReader::GetFrame(int FrameIndex, TIEBitmap* Bitmap, TIOParams* IOParams, std::atomic<bool>* Aborting,
                            const TIEProgressEvent& OnProgress) {
  auto fail = [&] {
    if (Aborting != nullptr) Aborting->store(true);
    return false;
  };
  // This test comes before fReason is cleared, so after a failed Open the caller still finds
  // Open's reason.
  if (!IsAvailable() || !fDecoder) return fail();
  fReason.clear();
  fWarning.clear();
  try {
    return GetFrameGuarded(FrameIndex, Bitmap, IOParams, OnProgress);
  } catch (const std::exception& E) {
    // The exception's text is a fallback for when no step has recorded a reason.
    if (fReason.empty()) fReason = E.what();
    return fail();
  } catch (...) {
    return fail();
  }
}

// ---- entry points ----

void ReadWicStream(TStream& Stream, int32_t FileType, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   bool) {
  // What the decoding libraries print while the frame decodes becomes the
  // read's warnings (lines of an earlier read on the thread are dropped).
  TakeLibraryMessages();
  // The destructor does the reporting, so the messages are passed on however the function is left.
  // It runs after the reader inside the try block is gone, so lines printed while the decoder is
  // released are included.
  struct TLibraryWarnings {
    TProgressRec& Progress;
    ~TLibraryWarnings() {
      for (const std::string& Line : TakeLibraryMessages())
        IEWarn(Progress, "imaging component: the decoding library printed \"" + Line + "\"");
    }
  } LibraryWarnings{Progress};
  try {
    TIEWICReader r;
    std::atomic<bool> failed{false};
    // The result needs no test: without a decoder GetFrame fails and LastReason still holds Open's
    // explanation.
    r.Open(Stream, FileType);
    const bool ok = r.GetFrame(IOParams.ImageIndex(), Bitmap, &IOParams, &failed, Progress.OnProgress);
    if (!ok) {
      std::string why = r.LastReason();
      if (why.empty()) why = "the imaging component could not decode the data";
      // A colon at position 24 or earlier is taken as a prefix that already names the source:
      // "DDS: bad header" stays as it is, while text without a colon gets the general prefix.
      if (why.find(':') == std::string::npos || why.find(':') > 24) why = "imaging component: " + why;
      IEFail(Progress, why);
    } else if (const std::string& W = r.LastWarning(); !W.empty()) {
      // Data that end early are a cut file, as the JPEG reader says them.
      if (JpegWarningEndsData(W))
        IEWarnEnd(Progress, W);
      else
        IEWarn(Progress, W);
    }
    // Runs after a failed frame too, so a file with one unreadable frame still reports how many it
    // has.
    IOParams.SetImageCount(r.FrameCount());
  } catch (const std::exception& E) {
    // Nothing leaves the reader: a stream error fails the read.
    IEFail(Progress, std::string("imaging component: ") + E.what());
  } catch (...) {
    IEFail(Progress, "imaging component: the read failed");
  }
  // Completion is reported after a failure as well, so a progress display does not stay part-way.
  if (Progress.OnProgress) Progress.DoProgress(100);
}

static int32_t CountFrames(TIEWICReader& R, TStream& S, int32_t FileType) {
  // A failed Open needs no test, because FrameCount gives 0 without a decoder.
  R.Open(S, FileType);
  return R.FrameCount();
}

int32_t WicStreamFrameCount(TStream& Stream, int32_t FileType) {
  if (!IsWicAvailable()) return 0;
  TIEWICReader r;
  // Counting moves the caller's stream, so its position is kept and put back.
  const int64_t pos = Stream.Position();
  const int32_t n = CountFrames(r, Stream, FileType);
  Stream.SetPosition(pos);
  return n;
}

int32_t WicFileFrameCount(const std::string& FileName, int32_t FileType) {
  if (!IsWicAvailable()) return 0;
  TIEWICReader r;
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  return CountFrames(r, f, FileType);
}

bool IsWicFormatStream(TStream& Stream, int32_t FileType) {
  if (!IsWicAvailable()) return false;
  TIEWICReader r;
  return r.IsFormat(Stream, FileType);
}

namespace {

// The HD Photo test proper; may move the stream.
bool HasHdPhotoDirectory(TStream& Stream) {
  // The buffer spares the stream many small reads while the directory is parsed, but it also moves
  // the stream beneath, which is why IsHdPhotoStream restores the position.
  TIEBufferedReadStream s(Stream, 1024, IEGetGlobalSettings().UseRelativeStreams);
  const int64_t base = s.Position();
  if (s.Size() - base <= 8) return false;
  uint8_t h[8] = {};
  if (s.Read(h, 8) != 8) return false;
  // HD Photo shares the outline of a little-endian TIFF: the byte order mark first and the
  // directory's offset at byte 4, counted from base. An ordinary little-endian TIFF passes this
  // test too and is told apart by the tags below.
  if (IEGetLE16(h) != TiffHeader::LittleEndian) return false;
  const uint32_t off = IEGetLE32(h + 4);
  TIETIFFIFDReader r;
  r.Stream = &s;
  r.LittleEndian = true;
  r.StreamBase = base;
  int32_t count = 0;
  if (!r.ReadIFD(0, off, count)) return false;
  // All five HD Photo tags must be present; one missing is enough to refuse the stream.
  for (uint16_t tag : {TiffTag::HdImageWidth, TiffTag::HdImageHeight, TiffTag::HdPixelFormat, TiffTag::HdImageOffset,
                       TiffTag::HdImageByteCount})
    if (r.FindTAG(tag) < 0) return false;
  return true;
}

}  // namespace

bool IsHdPhotoStream(TStream& Stream) {
  const int64_t Pos = Stream.Position();
  bool r = false;
  try {
    r = HasHdPhotoDirectory(Stream);
  } catch (...) {
    // The position is restored on this way out as well, and the exception goes on to the caller,
    // unlike in TIEWICReader::IsFormat, which turns it into false.
    Stream.SetPosition(Pos);
    throw;
  }
  Stream.SetPosition(Pos);
  return r;
}
