// The system imaging component: an imaging factory that hands out decoders,
// frames, format converters, palettes, encoders and metadata query readers,
// shaped as the image library's reader and writer call them.
//
// Every operation answers a status (HRESULT): S_OK or a failure code; values
// come back through out arguments. Objects are reference counted through
// std::shared_ptr. The decoders behind the factory: HEIF/AVIF (libheif),
// WebP (libwebp and its demuxer), JPEG (libjpeg-turbo), PNG (libpng), HD
// Photo and DDS (platform/imaging/jxrcodec.h, ddscodec.h); encoders: JPEG,
// PNG, HD Photo, DDS. The other container formats of the identifier table
// (TIFF, GIF, BMP, ICO, CUR, camera RAW) are known by identifier only: asking
// for their decoder or encoder gives none.
//
// Threads: every object belongs to the call that made it; the factory keeps
// no state, so any number of readers may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TStream;

namespace lmr::imaging {

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = int32_t(0x80004005u);
constexpr HRESULT E_NOTIMPL = int32_t(0x80004001u);
constexpr HRESULT E_INVALIDARG = int32_t(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = int32_t(0x8007000Eu);
constexpr HRESULT WINCODEC_ERR_COMPONENTNOTFOUND = int32_t(0x88982F50u);
constexpr HRESULT WINCODEC_ERR_BADIMAGE = int32_t(0x88982F60u);
constexpr HRESULT WINCODEC_ERR_FRAMEMISSING = int32_t(0x88982F62u);
constexpr HRESULT WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT = int32_t(0x88982F80u);
constexpr HRESULT WINCODEC_ERR_CODECNOTHUMBNAIL = int32_t(0x88982F44u);
constexpr HRESULT WINCODEC_ERR_WRONGSTATE = int32_t(0x88982F04u);
constexpr HRESULT WINCODEC_ERR_NOTINITIALIZED = int32_t(0x88982F0Cu);
inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

struct TGuid {
  uint32_t D1 = 0;
  uint16_t D2 = 0, D3 = 0;
  uint8_t D4[8] = {};
  bool operator==(const TGuid&) const = default;
  bool IsNull() const { return *this == TGuid(); }
};
// "{6FDDC324-4E03-4BFE-B185-3D77768DC90C}"; a malformed text gives the empty identifier.
// Evaluated by the compiler where the text is a constant, so the identifiers
// below cost a program nothing at start.
constexpr TGuid GuidFromString(const char* Text) {
  if (Text == nullptr || Text[0] != '{') return {};
  uint8_t Bytes[16] = {};
  int Nibble = 0;
  for (int i = 1; i < 37; ++i) {
    const char c = Text[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return {};
      continue;
    }
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return {};
    Bytes[Nibble / 2] = uint8_t(Bytes[Nibble / 2] << 4 | v);
    ++Nibble;
  }
  if (Text[37] != '}') return {};
  TGuid G;
  G.D1 = uint32_t(Bytes[0]) << 24 | uint32_t(Bytes[1]) << 16 | uint32_t(Bytes[2]) << 8 | Bytes[3];
  G.D2 = uint16_t(Bytes[4] << 8 | Bytes[5]);
  G.D3 = uint16_t(Bytes[6] << 8 | Bytes[7]);
  for (int i = 0; i < 8; ++i) G.D4[i] = Bytes[8 + i];
  return G;
}
std::string GuidToString(const TGuid& G);

// ---- identifiers ----
namespace guids {
// Container formats.
extern const TGuid ContainerTiff, ContainerGif, ContainerJpeg, ContainerBmp, ContainerIco, ContainerCur,
    ContainerPng, ContainerRaw, ContainerWmp, ContainerDds, ContainerHeif, ContainerWebp;
// Decoder classes.
extern const TGuid DecoderJpeg, DecoderPng, DecoderHeif, DecoderAvif, DecoderWebp, DecoderWmp, DecoderDds;
// Pixel formats.
extern const TGuid PF1bppIndexed, PF8bppIndexed, PFBlackWhite, PF8bppGray, PF16bppGray, PF24bppBGR, PF32bppBGRA,
    PF32bppRGBA, PF48bppRGB, PF32bppCMYK, PF64bppRGBA, PF128bppRGBAFloat, PFDontCare;
// The factory class and interface of the component's registration.
extern const TGuid CLSID_WICImagingFactory, IID_IWICImagingFactory;
}  // namespace guids

// ---- tagged values ----
enum : uint16_t {
  VT_EMPTY = 0, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_BOOL = 11, VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19,
  VT_I8 = 20, VT_UI8 = 21, VT_LPSTR = 30, VT_LPWSTR = 31, VT_BLOB = 65, VT_VECTOR = 0x1000
};

// A property value: type code and data. Integers in Int (sign as the type
// says); rationals (VT_I8 / VT_UI8) packed: numerator in the low 32 bits,
// denominator in the high 32 bits; VT_R4 in Real; texts in Text (8-bit) or
// Wide; a blob in Bytes; a vector (VT_VECTOR | element type) in Elements,
// one raw 64-bit value per element.
struct PROPVARIANT {
  uint16_t vt = VT_EMPTY;
  int64_t Int = 0;
  uint64_t Packed = 0;
  double Real = 0;
  std::string Text;
  std::u16string Wide;
  std::vector<uint8_t> Bytes;
  std::vector<uint64_t> Elements;
};
void PropVariantClear(PROPVARIANT& V);
// Element Index of a vector value as a value of its element type.
HRESULT InitPropVariantFromPropVariantVectorElem(const PROPVARIANT& Vector, uint32_t Index, PROPVARIANT& Elem);

// OLE initialisation has no meaning here: it always succeeds.
HRESULT OleInitialize(void* Reserved);
void OleUninitialize();

// The stream as the component sees it: the caller's stream, not owned.
struct IStream {
  TStream* Stream = nullptr;
};

struct WICRect {
  int32_t X = 0, Y = 0, Width = 0, Height = 0;
};

class IWICPalette {
public:
  virtual ~IWICPalette() = default;
  virtual HRESULT HasAlpha(bool* Result) = 0;
  virtual HRESULT GetColorCount(uint32_t* Count) = 0;
  // Colours as 0xAARRGGBB.
  virtual HRESULT GetColors(uint32_t Count, uint32_t* Colors, uint32_t* Actual) = 0;
  virtual HRESULT InitializeCustom(const uint32_t* Colors, uint32_t Count) = 0;
};

class TRawImage;  // the component's own pixel store (wicraw.h)

class IWICBitmapSource {
public:
  virtual ~IWICBitmapSource() = default;
  virtual HRESULT GetSize(uint32_t* Width, uint32_t* Height) = 0;
  virtual HRESULT GetPixelFormat(TGuid* Format) = 0;
  virtual HRESULT GetResolution(double* DpiX, double* DpiY) = 0;
  virtual HRESULT CopyPalette(IWICPalette* Palette) = 0;
  // Rows Rect of the source in its own pixel format; Stride bytes apart.
  virtual HRESULT CopyPixels(const WICRect* Rect, uint32_t Stride, uint32_t BufferSize, uint8_t* Buffer) = 0;
  // The pixels behind the source (every source of this component has them);
  // null when they could not be decoded (LastReason says why).
  virtual const TRawImage* Pixels() const = 0;
  // Our own: writes every row straight into Dst (Stride bytes apart) when
  // Format is the source's own, decoding into the caller's memory where the
  // decoder can. E_NOTIMPL when the source cannot (copy through a
  // converter); another failure code when the decode failed.
  virtual HRESULT CopyAllPixels(const TGuid& Format, uint8_t* Dst, size_t Stride) { return E_NOTIMPL; }
  // Our own, for a 32bppBGRA source: every row in one pass as 24bppBGR rows
  // into Color and its alpha values into Alpha (one byte a pixel); Opaque
  // tells whether every alpha value is 255. E_NOTIMPL when the source has
  // other pixels; another failure code when the decode failed (nothing was
  // written then).
  virtual HRESULT CopyAllPixelsSplit(uint8_t* Color, size_t ColorStride, uint8_t* Alpha, size_t AlphaStride,
                                     bool* Opaque) {
    return E_NOTIMPL;
  }
  virtual std::string LastReason() const { return ""; }
  // Our own: what the decoder said of the pixels it gave (data that end
  // early), empty for sound data.
  virtual std::string LastWarning() const { return ""; }
};

class IWICMetadataQueryReader {
public:
  virtual ~IWICMetadataQueryReader() = default;
  virtual HRESULT GetMetadataByName(const std::string& Name, PROPVARIANT* Value) = 0;
};

class IWICBitmapFrameDecode : public IWICBitmapSource {
public:
  virtual HRESULT GetMetadataQueryReader(std::shared_ptr<IWICMetadataQueryReader>* Reader) = 0;
  virtual HRESULT GetThumbnail(std::shared_ptr<IWICBitmapSource>* Thumbnail) = 0;
};

class IWICFormatConverter : public IWICBitmapSource {
public:
  virtual HRESULT Initialize(std::shared_ptr<IWICBitmapSource> Source, const TGuid& DstFormat, int Dither,
                             IWICPalette* Palette, double AlphaThresholdPercent, int PaletteTranslate) = 0;
};

class IWICBitmapCodecInfo {
public:
  virtual ~IWICBitmapCodecInfo() = default;
  // Text getters: a call with Count 0 gives the length (with terminator) in
  // Actual; a second call with a buffer of that length gives the text.
  virtual HRESULT GetFriendlyName(uint32_t Count, char16_t* Buffer, uint32_t* Actual) = 0;
  virtual HRESULT GetCLSID(TGuid* Clsid) = 0;
  virtual HRESULT GetFileExtensions(uint32_t Count, char16_t* Buffer, uint32_t* Actual) = 0;
  virtual HRESULT GetVersion(uint32_t Count, char16_t* Buffer, uint32_t* Actual) = 0;
  virtual HRESULT GetAuthor(uint32_t Count, char16_t* Buffer, uint32_t* Actual) = 0;
};

enum WICDecodeOptions { WICDecodeMetadataCacheOnDemand = 0, WICDecodeMetadataCacheOnLoad = 1 };
enum WICBitmapEncoderCacheOption { WICBitmapEncoderCacheInMemory = 0, WICBitmapEncoderCacheTempFile = 1,
                                   WICBitmapEncoderNoCache = 2 };

class IWICBitmapDecoder {
public:
  virtual ~IWICBitmapDecoder() = default;
  virtual HRESULT Initialize(IStream* Stream, WICDecodeOptions Options) = 0;
  virtual HRESULT GetFrameCount(uint32_t* Count) = 0;
  virtual HRESULT GetFrame(uint32_t Index, std::shared_ptr<IWICBitmapFrameDecode>* Frame) = 0;
  virtual HRESULT GetPreview(std::shared_ptr<IWICBitmapSource>* Preview) = 0;
  virtual HRESULT GetDecoderInfo(std::shared_ptr<IWICBitmapCodecInfo>* Info) = 0;
  // Our own: why the last failing call failed ("HEIF: …"), empty when unknown.
  virtual std::string LastReason() const = 0;
};

struct PROPBAG2 {
  uint32_t dwType = 1;  // data
  uint16_t vt = VT_EMPTY;
  std::string pstrName;
};

class IPropertyBag2 {
public:
  virtual ~IPropertyBag2() = default;
  virtual HRESULT Write(uint32_t Count, const PROPBAG2* Bag, const PROPVARIANT* Values) = 0;
};

class IWICBitmapFrameEncode {
public:
  virtual ~IWICBitmapFrameEncode() = default;
  virtual HRESULT Initialize(IPropertyBag2* Options) = 0;
  virtual HRESULT SetSize(uint32_t Width, uint32_t Height) = 0;
  virtual HRESULT SetResolution(double DpiX, double DpiY) = 0;
  // Format: in, the layout asked for; out, the layout the encoder takes.
  virtual HRESULT SetPixelFormat(TGuid* Format) = 0;
  virtual HRESULT WritePixels(uint32_t LineCount, uint32_t Stride, uint32_t BufferSize, const uint8_t* Pixels) = 0;
  virtual HRESULT Commit() = 0;
};

class IWICBitmapEncoder {
public:
  virtual ~IWICBitmapEncoder() = default;
  virtual HRESULT Initialize(IStream* Stream, WICBitmapEncoderCacheOption Option) = 0;
  virtual HRESULT CreateNewFrame(std::shared_ptr<IWICBitmapFrameEncode>* Frame,
                                 std::shared_ptr<IPropertyBag2>* Options) = 0;
  virtual HRESULT GetEncoderInfo(std::shared_ptr<IWICBitmapCodecInfo>* Info) = 0;
  virtual HRESULT Commit() = 0;
  virtual std::string LastReason() const = 0;
};

class IWICImagingFactory {
public:
  virtual ~IWICImagingFactory() = default;
  virtual HRESULT CreateDecoderFromStream(IStream* Stream, const TGuid* Vendor, WICDecodeOptions Options,
                                          std::shared_ptr<IWICBitmapDecoder>* Decoder) = 0;
  virtual HRESULT CreateDecoder(const TGuid& Container, const TGuid* Vendor,
                                std::shared_ptr<IWICBitmapDecoder>* Decoder) = 0;
  virtual HRESULT CreateFormatConverter(std::shared_ptr<IWICFormatConverter>* Converter) = 0;
  virtual HRESULT CreatePalette(std::shared_ptr<IWICPalette>* Palette) = 0;
  virtual HRESULT CreateEncoder(const TGuid& Container, const TGuid* Vendor,
                                std::shared_ptr<IWICBitmapEncoder>* Encoder) = 0;
};

// Our own: the lines the decoding libraries printed while this thread
// decoded pictures since the last call (caught, never shown on the
// terminal), taken out of the thread's list; the reader turns them into
// warnings.
std::vector<std::string> TakeLibraryMessages();

// CoCreateInstance of the imaging factory class; S_OK and a factory, or a
// failure code and none.
HRESULT CoCreateInstance(const TGuid& Clsid, void* Outer, uint32_t Context, const TGuid& Iid,
                         std::shared_ptr<IWICImagingFactory>* Factory);

}  // namespace lmr::imaging
