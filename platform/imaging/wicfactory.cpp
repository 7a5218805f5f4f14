// The imaging factory and the objects every codec shares: identifiers,
// property values, palettes, codec information, pixel sources, the format
// converter and the decoder and encoder bases.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "iebitmap.h"

#include "platform/rtl/ielimitsrec.h"
#include "platform/imaging/wicraw.h"
#include "platform/rtl/rtlstreams.h"

namespace lmr::imaging {

// The text is 38 characters, braces and four dashes included, so with its closing zero it needs 39
// of the 40 bytes. Letters come out as capitals.
std::string GuidToString(const TGuid& G) {
  char s[40];
  std::snprintf(s, sizeof s, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", G.D1, G.D2, G.D3, G.D4[0], G.D4[1],
                G.D4[2], G.D4[3], G.D4[4], G.D4[5], G.D4[6], G.D4[7]);
  return s;
}

namespace guids {
// constinit makes the compiler work these values out, so static objects in other files can use
// them in whatever order start-up code runs.
constinit const TGuid ContainerTiff = GuidFromString("{163BCC30-E2E9-4F0B-961D-A3E9FDB788A3}");
constinit const TGuid ContainerGif = GuidFromString("{1F8A5601-7D4D-4CBD-9C82-1BC8D4EEB9A5}");
constinit const TGuid ContainerJpeg = GuidFromString("{19E4A5AA-5662-4FC5-A0C0-1758028E1057}");
constinit const TGuid ContainerBmp = GuidFromString("{0AF1D87E-FCFE-4188-BDEB-A7906471CBE3}");
constinit const TGuid ContainerIco = GuidFromString("{A3A860C4-338F-4C17-919A-FBA4B5628F21}");
constinit const TGuid ContainerCur = GuidFromString("{0444F35F-587C-4570-9646-64DCD8F17573}");
constinit const TGuid ContainerPng = GuidFromString("{1B7CFAF4-713F-473C-BBCD-6137425FAEAF}");
constinit const TGuid ContainerRaw = GuidFromString("{C1FC85CB-D64F-478B-A4EC-69ADC9EE1392}");
constinit const TGuid ContainerWmp = GuidFromString("{57A37CAA-367A-4540-916B-F183C5093A4B}");
constinit const TGuid ContainerDds = GuidFromString("{9967CB95-2E85-4AC8-8CA2-83D7CCD425C9}");
constinit const TGuid ContainerHeif = GuidFromString("{E1E62521-6787-405B-A339-500715B5763F}");
constinit const TGuid ContainerWebp = GuidFromString("{E094B0E2-67F2-45B3-B0EA-115337CA7CF3}");
constinit const TGuid DecoderJpeg = GuidFromString("{9456A480-E88B-43EA-9E73-0B2D9B71B1CA}");
constinit const TGuid DecoderPng = GuidFromString("{389EA17B-5078-4CDE-B6EF-25C15175C751}");
constinit const TGuid DecoderHeif = GuidFromString("{E9A4A80A-44FE-4DE4-8971-7150B10A5199}");
constinit const TGuid DecoderAvif = GuidFromString("{86E29874-F020-44C8-9E45-D360CC872BBC}");
constinit const TGuid DecoderWebp = GuidFromString("{7693E886-51C9-4070-8419-9F70738EC8FA}");
constinit const TGuid DecoderWmp = GuidFromString("{A26CEC36-234C-4950-AE16-E34AACE71D0D}");
constinit const TGuid DecoderDds = GuidFromString("{9053699F-A341-429D-9E90-EE437CF80C73}");
// The formats of this family differ only in the last byte; the macro glues its two digits into the
// one string literal that GuidFromString parses. PF32bppRGBA below lies outside the family and is
// spelled out.
#define LMR_PF(xx) GuidFromString("{6FDDC324-4E03-4BFE-B185-3D77768DC9" xx "}")
constinit const TGuid PF1bppIndexed = LMR_PF("01");
constinit const TGuid PF8bppIndexed = LMR_PF("04");
constinit const TGuid PFBlackWhite = LMR_PF("05");
constinit const TGuid PF8bppGray = LMR_PF("08");
constinit const TGuid PF16bppGray = LMR_PF("0B");
constinit const TGuid PF24bppBGR = LMR_PF("0C");
constinit const TGuid PF32bppBGRA = LMR_PF("0F");
constinit const TGuid PF48bppRGB = LMR_PF("15");
constinit const TGuid PF32bppCMYK = LMR_PF("1C");
constinit const TGuid PF64bppRGBA = LMR_PF("16");
constinit const TGuid PF128bppRGBAFloat = LMR_PF("19");
constinit const TGuid PFDontCare = LMR_PF("00");
#undef LMR_PF
constinit const TGuid PF32bppRGBA = GuidFromString("{F5C7AD2D-6A8D-43DD-A7A8-A29935261AE9}");
constinit const TGuid CLSID_WICImagingFactory = GuidFromString("{CACAF262-9370-4615-A13B-9F5539DA4C0A}");
constinit const TGuid IID_IWICImagingFactory = GuidFromString("{EC5EC8A9-C395-4314-9C77-54D7A935FF70}");
}  // namespace guids

using namespace guids;

// ---- values ----

void PropVariantClear(PROPVARIANT& V) { V = PROPVARIANT(); }

// Takes one element out of a vector value as a scalar of the element type. Elem is cleared before
// Vector is looked at, so it is empty after a failure, and the two must not be the same object.
HRESULT InitPropVariantFromPropVariantVectorElem(const PROPVARIANT& Vector, uint32_t Index, PROPVARIANT& Elem) {
  PropVariantClear(Elem);
  if ((Vector.vt & VT_VECTOR) == 0 || Index >= Vector.Elements.size()) return E_INVALIDARG;
  Elem.vt = uint16_t(Vector.vt & ~VT_VECTOR);
  const uint64_t v = Vector.Elements[Index];
  // Elements are kept as 64-bit words whatever their type. The signed cases cut the word to its
  // true width and extend the sign: 0xFF as VT_I1 becomes -1, while a type that falls to the
  // default stays 255.
  switch (Elem.vt) {
    case VT_I1: Elem.Int = int8_t(v); break;
    case VT_I2: Elem.Int = int16_t(v); break;
    case VT_I4: Elem.Int = int32_t(v); break;
    case VT_I8:
    case VT_UI8: Elem.Packed = v; break;
    default: Elem.Int = int64_t(v); break;
  }
  return S_OK;
}

// Nothing needs setting up here; the pair exists so that callers can keep their usual start and
// end calls.
HRESULT OleInitialize(void*) { return S_OK; }
void OleUninitialize() {}

// ---- pixel formats ----

TGuid PixelFormatOfRaw(TRawFormat Format) {
  // GrayAlpha8 has no counterpart among the identifiers and ends as PFDontCare, which has 0 bits
  // in BitsOfPixelFormat and is therefore refused by CanConvert as a source.
  switch (Format) {
    case TRawFormat::Gray8: return PF8bppGray;
    case TRawFormat::Gray16: return PF16bppGray;
    case TRawFormat::BGR24: return PF24bppBGR;
    case TRawFormat::BGRA32: return PF32bppBGRA;
    case TRawFormat::RGB48: return PF48bppRGB;
    case TRawFormat::RGBA64: return PF64bppRGBA;
    case TRawFormat::RGBAFloat: return PF128bppRGBAFloat;
    case TRawFormat::Indexed8: return PF8bppIndexed;
    case TRawFormat::BlackWhite: return PFBlackWhite;
    case TRawFormat::GrayAlpha8: break;
  }
  return PFDontCare;
}

// The raw layout alone cannot tell CMYK or RGBA from BGRA, all being four bytes a pixel. Code that
// stores one of those has to set Format itself rather than call this.
void TRawImage::SetFormatFromRaw() { Format = PixelFormatOfRaw(Frame.Format); }

// Runs a postponed decode into the image's own buffer. Without a Direct function it has nothing to
// do and answers true, whether or not pixels were ever produced.
bool TRawImage::Ensure(std::string& Reason) {
  if (!Direct) return true;
  auto decode = std::move(Direct);
  // The function is taken out before it runs, so it runs once at most here. The explicit null is
  // needed because a move need not leave the source empty.
  Direct = nullptr;
  Frame.Pixels.resize(Frame.Stride * Frame.Height);
  std::string Said;
  // The same text has two meanings: after success it is a warning about the picture, after failure
  // the reason for it.
  if (decode(Frame.Pixels.data(), Frame.Stride, Said)) {
    Warning = std::move(Said);
    return true;
  }
  Reason = std::move(Said);
  Frame.Pixels.clear();
  return false;
}

// The result 0 means a format this code cannot handle; Producible and, through it, CanConvert rest
// on that.
int BitsOfPixelFormat(const TGuid& F) {
  if (F == PFBlackWhite || F == PF1bppIndexed) return 1;
  if (F == PF8bppGray || F == PF8bppIndexed) return 8;
  if (F == PF16bppGray) return 16;
  if (F == PF24bppBGR) return 24;
  if (F == PF32bppBGRA || F == PF32bppRGBA || F == PF32bppCMYK) return 32;
  if (F == PF48bppRGB) return 48;
  if (F == PF64bppRGBA) return 64;
  if (F == PF128bppRGBAFloat) return 128;
  return 0;
}

// Rounds up to whole bytes without further padding: 10 pixels at 1 bit give (10 + 7) / 8 = 2
// bytes, 5 pixels at 24 bits give 15. The product is formed in size_t so that wide rows do not
// overflow an int.
static size_t RowBytes(const TGuid& F, uint32_t Width) { return (size_t(BitsOfPixelFormat(F)) * Width + 7) / 8; }

bool CheckDecodedSize(const char* Format, int64_t Width, int64_t Height, int BitsPerPixel, int64_t FileBytes,
                      std::string& Reason) {
  // Empty and negative sizes get their own message here; the limits on large ones are left to
  // RawCheckImage.
  if (Width < 1 || Height < 1) {
    Reason = IEFormat("%s: the image claims %lld x %lld pixels; a likely cause is a damaged header", Format,
                      (long long)Width, (long long)Height);
    return false;
  }
  return RawCheckImage(Format, Width, Height, BitsPerPixel, FileBytes, TIEDataCoding::Any, Reason);
}

// Grey value of a BGRA pixel by the usual weights.
static inline uint8_t GrayOf(const uint8_t* p) { return uint8_t((p[2] * 77 + p[1] * 151 + p[0] * 28) >> 8); }

// One pixel of Src (format From) at x as B, G, R, A.
static inline void ToBGRA(const TGuid& From, const uint8_t* Src, const std::vector<uint32_t>& Pal, uint32_t x,
                          uint8_t* o) {
  // The last branch takes whatever is left as 24bppBGR, so callers must have passed CanConvert
  // first. The result is always four bytes, with alpha 255 where the source has none.
  if (From == PF8bppGray) {
    o[0] = o[1] = o[2] = Src[x], o[3] = 255;
  } else if (From == PF16bppGray) {
    uint16_t v;
    // Copied with memcpy because a row need not be aligned for 16-bit access. Samples are in the
    // machine's byte order.
    std::memcpy(&v, Src + 2 * x, 2);
    // Only the high byte is kept, without rounding: 0x80FF becomes 0x80.
    o[0] = o[1] = o[2] = uint8_t(v >> 8), o[3] = 255;
  } else if (From == PF48bppRGB) {
    uint16_t v[3];
    std::memcpy(v, Src + 6 * x, 6);
    o[0] = uint8_t(v[2] >> 8), o[1] = uint8_t(v[1] >> 8), o[2] = uint8_t(v[0] >> 8), o[3] = 255;
  } else if (From == PF64bppRGBA) {
    uint16_t v[4];
    std::memcpy(v, Src + 8 * x, 8);
    o[0] = uint8_t(v[2] >> 8), o[1] = uint8_t(v[1] >> 8), o[2] = uint8_t(v[0] >> 8), o[3] = uint8_t(v[3] >> 8);
  } else if (From == PF128bppRGBAFloat) {
    float v[4];
    std::memcpy(v, Src + 16 * x, 16);
    // The test is written as not greater than 0 so that NaN also lands on 0; converting NaN to an
    // integer would be undefined. Values from 1 up are capped at 255, and 0.5 gives 0.5 * 255 +
    // 0.5 = 128.
    auto q = [](float f) { return !(f > 0) ? uint8_t(0) : f >= 1 ? uint8_t(255) : uint8_t(f * 255 + 0.5f); };
    o[0] = q(v[2]), o[1] = q(v[1]), o[2] = q(v[0]), o[3] = q(v[3]);
  } else if (From == PF8bppIndexed) {
    // An index beyond the palette shows as opaque black instead of reading past its end. Entries
    // are 0xAARRGGBB, so the lowest byte is blue.
    const uint32_t c = Src[x] < Pal.size() ? Pal[Src[x]] : 0xFF000000u;
    o[0] = uint8_t(c), o[1] = uint8_t(c >> 8), o[2] = uint8_t(c >> 16), o[3] = uint8_t(c >> 24);
  } else if (From == PFBlackWhite || From == PF1bppIndexed) {
    // The leftmost pixel is the highest bit of its byte: x = 10 looks at byte 1 with mask 0x20.
    const bool white = (Src[x >> 3] & (0x80 >> (x & 7))) != 0;
    o[0] = o[1] = o[2] = white ? 255 : 0, o[3] = 255;
  } else if (From == PF32bppCMYK) {
    // Ink amounts: 0 is no ink.
    const uint8_t* s = Src + 4 * x;
    // k is the light that the black ink lets through, and each colour is scaled by it. Cyan takes
    // away red, so s[0] feeds o[2]: no cyan with black 55 gives 255 * 200 / 255 = 200.
    const int k = 255 - s[3];
    o[2] = uint8_t((255 - s[0]) * k / 255), o[1] = uint8_t((255 - s[1]) * k / 255),
    o[0] = uint8_t((255 - s[2]) * k / 255), o[3] = 255;
  } else if (From == PF32bppRGBA) {
    const uint8_t* s = Src + 4 * x;
    o[0] = s[2], o[1] = s[1], o[2] = s[0], o[3] = s[3];
  } else if (From == PF32bppBGRA) {
    std::memcpy(o, Src + 4 * x, 4);
  } else {  // 24bppBGR
    std::memcpy(o, Src + 3 * x, 3), o[3] = 255;
  }
}

static bool Producible(const TGuid& F) { return BitsOfPixelFormat(F) != 0; }

// A known format can always go to itself, so CMYK can be handed on as CMYK. Real conversions end
// in 24bppBGR, 32bppBGRA or black and white, apart from 1-bit indexed, which may also widen to
// 8-bit indexed.
static bool CanConvert(const TGuid& From, const TGuid& To) {
  if (!Producible(From)) return false;
  if (From == To) return true;
  return To == PF24bppBGR || To == PF32bppBGRA || To == PFBlackWhite ||
         (To == PF8bppIndexed && From == PF1bppIndexed);
}

// Src must begin at a pixel that starts a byte, and Dst must have room for RowBytes(To, Width).
// The answer depends on the two formats alone, so a pair that works for one row works for the
// whole image.
bool ConvertRow(const TGuid& From, const uint8_t* Src, const std::vector<uint32_t>& Pal, uint32_t Width,
                const TGuid& To, uint8_t* Dst) {
  if (From == To) {
    std::memcpy(Dst, Src, RowBytes(From, Width));
    return true;
  }
  if (!CanConvert(From, To)) return false;
  if (To == PF8bppIndexed) {  // from 1bppIndexed
    // The bit itself becomes the index, so the same palette still fits. For x = 3 and the byte
    // 0x10 the shift is 4 and the index 1.
    for (uint32_t x = 0; x < Width; ++x) Dst[x] = (Src[x >> 3] >> (7 - (x & 7))) & 1;
    return true;
  }
  uint8_t px[4];
  if (To == PFBlackWhite) {
    // The loop below only sets bits for white, so the row has to start out black, spare bits at
    // its end included.
    std::memset(Dst, 0, RowBytes(To, Width));
    for (uint32_t x = 0; x < Width; ++x) {
      ToBGRA(From, Src, Pal, x, px);
      // The grey weights add up to 256, so white stays 255. Pure green comes to 150 and turns
      // white, pure red to 76 and turns black. Alpha plays no part.
      if (GrayOf(px) >= 128) Dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    return true;
  }
  // Blue, green and red already stand first in each source pixel, so this pair skips the format
  // tests of ToBGRA. Alpha is dropped, not blended.
  if (To == PF24bppBGR && From == PF32bppBGRA) {
    for (uint32_t x = 0; x < Width; ++x) std::memcpy(Dst + 3 * x, Src + 4 * x, 3);
    return true;
  }
  const int n = To == PF24bppBGR ? 3 : 4;
  for (uint32_t x = 0; x < Width; ++x) {
    ToBGRA(From, Src, Pal, x, px);
    std::memcpy(Dst + n * x, px, n);
  }
  return true;
}

namespace {

// Pixels From..Width of one row; the AND of their alpha values.
uint8_t SplitBgraScalar(const uint8_t* s, uint8_t* c, uint8_t* a, uint32_t From, uint32_t Width) {
  uint8_t all = 255;
  // Only s and c are moved on to pixel From; a stays at the start of the row because it is indexed
  // by x.
  s += size_t(From) * 4, c += size_t(From) * 3;
  for (uint32_t x = From; x < Width; ++x, s += 4, c += 3) {
    c[0] = s[0], c[1] = s[1], c[2] = s[2];
    a[x] = s[3];
    all &= s[3];
  }
  return all;
}

#if defined(__x86_64__) || defined(__i386__)
// Four pixels a step: 16 bytes read, 16 colour bytes written of which the
// last four are written again by the next step, so the loop stops while a
// whole step still fits in the row.
__attribute__((target("ssse3"))) uint8_t SplitBgraSsse3(const uint8_t* s, uint8_t* c, uint8_t* a, uint32_t Width) {
  // Packs the three colour bytes of four pixels into the first 12 places; an index of -1 writes a
  // zero. The second mask gathers the four alpha bytes in the lowest 32 bits.
  const __m128i colour = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i alpha = _mm_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  __m128i all = _mm_set1_epi8(-1);
  uint32_t x = 0;
  // A store covers 16 bytes from 3 * x, so 3 * x + 16 must not exceed 3 * Width, which in whole
  // pixels means x + 6. With Width 9 the step at 0 runs, the one at 4 does not, and pixels 4 to 8
  // are left to the scalar code.
  for (; x + 6 <= Width; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + size_t(x) * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + size_t(x) * 3), _mm_shuffle_epi8(v, colour));
    const int32_t av = _mm_cvtsi128_si32(_mm_shuffle_epi8(v, alpha));
    std::memcpy(a + x, &av, 4);
    // Whole pixels are combined, colours too; that costs nothing extra, and only the alpha bytes
    // are picked out after the loop.
    all = _mm_and_si128(all, v);
  }
  // The alpha lanes of the running AND.
  const int32_t lanes = _mm_cvtsi128_si32(_mm_shuffle_epi8(all, alpha));
  uint8_t r = uint8_t(lanes) & uint8_t(lanes >> 8) & uint8_t(lanes >> 16) & uint8_t(lanes >> 24);
  // At most five pixels remain here. They also overwrite the zero bytes that the last wide store
  // put behind its own pixels.
  return r & SplitBgraScalar(s, c, a, x, Width);
}
#endif

}  // namespace

// Splits BGRA into a colour plane and an alpha plane, and tells whether the picture is wholly
// opaque. The AND of the alpha bytes stays 255 only if each of them is 255. An image without
// pixels counts as opaque.
bool SplitBgra(const uint8_t* Src, size_t SrcStride, uint32_t Width, uint32_t Height, uint8_t* Color,
               size_t ColorStride, uint8_t* Alpha, size_t AlphaStride) {
  uint8_t all = 255;
  for (uint32_t y = 0; y < Height; ++y) {
    const uint8_t* s = Src + size_t(y) * SrcStride;
    uint8_t* c = Color + size_t(y) * ColorStride;
    uint8_t* a = Alpha + size_t(y) * AlphaStride;
#if defined(__x86_64__) || defined(__i386__)
    // The wide version is compiled for SSSE3 whatever the rest of the program targets, so it may
    // be entered only after this test at run time.
    if (IEHaveSsse3()) {
      all &= SplitBgraSsse3(s, c, a, Width);
      continue;
    }
#endif
    all &= SplitBgraScalar(s, c, a, 0, Width);
  }
  return all == 255;
}

// Brings a decoded image into a layout the raw frame can describe by itself. The pixels must be
// present already, since Direct is not run here. Out must not be In's own frame, because it is
// reset before the rows are read.
void ToRawLayout(const TRawImage& In, TRawFrame& Out, bool KeepAlpha) {
  const TRawFormat f = In.Frame.Format;
  // The frame can be passed on only if its raw layout tells the whole truth. CMYK is held as
  // BGRA32 but its Format differs, so it gets converted. Indexed and black-and-white images are
  // always expanded.
  const bool own = In.Format == PixelFormatOfRaw(f) && f != TRawFormat::Indexed8 && f != TRawFormat::BlackWhite;
  // BGRA32 without KeepAlpha must go on to the conversion, which is where its alpha is dropped.
  if (own && (KeepAlpha || f != TRawFormat::BGRA32)) {
    Out = In.Frame;
    return;
  }
  // 8-bit indexed is counted among the formats with alpha because its palette entries carry an
  // alpha byte.
  const bool alpha = KeepAlpha && (In.Format == PF32bppBGRA || In.Format == PF32bppRGBA ||
                                   In.Format == PF64bppRGBA || In.Format == PF128bppRGBAFloat ||
                                   In.Format == PF8bppIndexed);
  const TGuid to = alpha ? PF32bppBGRA : PF24bppBGR;
  Out = TRawFrame();
  Out.Width = In.Frame.Width;
  Out.Height = In.Frame.Height;
  Out.Format = alpha ? TRawFormat::BGRA32 : TRawFormat::BGR24;
  Out.Stride = RowBytes(to, Out.Width);
  Out.DpiX = In.Frame.DpiX;
  Out.DpiY = In.Frame.DpiY;
  // Resolution and metadata have to be carried over by hand as Out was reset. The palette is left
  // behind: its colours are now in the pixels.
  Out.Metadata = In.Frame.Metadata;
  Out.Pixels.resize(Out.Stride * Out.Height);
  for (uint32_t y = 0; y < Out.Height; ++y)
    ConvertRow(In.Format, In.Frame.Pixels.data() + y * In.Frame.Stride, In.Frame.Palette, Out.Width, to,
               Out.Pixels.data() + y * Out.Stride);
}

// ---- palette ----

namespace {

// Holds up to 256 colours as 0xAARRGGBB. Sources fill it through InitializeCustom, which replaces
// the earlier contents.
class TPalette : public IWICPalette {
public:
  HRESULT HasAlpha(bool* Result) override {
    *Result = std::any_of(fColors.begin(), fColors.end(), [](uint32_t c) { return (c >> 24) != 255; });
    return S_OK;
  }
  HRESULT GetColorCount(uint32_t* Count) override {
    *Count = uint32_t(fColors.size());
    return S_OK;
  }
  HRESULT GetColors(uint32_t Count, uint32_t* Colors, uint32_t* Actual) override {
    // A caller with less room gets the first colours only, and Actual says how many were written.
    const uint32_t n = std::min<uint32_t>(Count, uint32_t(fColors.size()));
    std::copy_n(fColors.begin(), n, Colors);
    *Actual = n;
    return S_OK;
  }
  HRESULT InitializeCustom(const uint32_t* Colors, uint32_t Count) override {
    // An 8-bit index reaches no more than 256 entries. A refused call leaves the earlier colours
    // in place.
    if (Count > 256) return E_INVALIDARG;
    fColors.assign(Colors, Colors + Count);
    return S_OK;
  }

private:
  std::vector<uint32_t> fColors;
};

// ---- codec information ----

HRESULT GiveText(const std::string& Utf8, uint32_t Count, char16_t* Buffer, uint32_t* Actual) {
  // The texts of this component are plain ASCII.
  const std::u16string w(Utf8.begin(), Utf8.end());
  *Actual = uint32_t(w.size() + 1);
  // Texts are fetched in two calls: one without a buffer to learn the length, one with it. Actual
  // counts the closing zero, so a text of three letters reports 4.
  if (Count == 0 || Buffer == nullptr) return S_OK;
  // A buffer that is too short is refused and left untouched rather than given a cut text; Actual
  // already holds the length needed.
  if (Count < w.size() + 1) return E_INVALIDARG;
  std::copy(w.begin(), w.end(), Buffer);
  Buffer[w.size()] = 0;
  return S_OK;
}

// Keeps its own copy of the description, so it does not depend on the decoder or encoder that gave
// it out.
class TCodecInfoImpl : public IWICBitmapCodecInfo {
public:
  explicit TCodecInfoImpl(TCodecInfo I) : fI(std::move(I)) {}
  HRESULT GetFriendlyName(uint32_t C, char16_t* B, uint32_t* A) override { return GiveText(fI.FriendlyName, C, B, A); }
  HRESULT GetCLSID(TGuid* Clsid) override {
    *Clsid = fI.Clsid;
    return S_OK;
  }
  HRESULT GetFileExtensions(uint32_t C, char16_t* B, uint32_t* A) override { return GiveText(fI.Extensions, C, B, A); }
  HRESULT GetVersion(uint32_t C, char16_t* B, uint32_t* A) override { return GiveText(fI.Version, C, B, A); }
  HRESULT GetAuthor(uint32_t C, char16_t* B, uint32_t* A) override { return GiveText(fI.Author, C, B, A); }

private:
  TCodecInfo fI;
};

// ---- sources ----

HRESULT CopyRows(const TRawImage& Img, const WICRect* Rect, uint32_t Stride, uint32_t BufferSize, uint8_t* Buffer,
                 const TGuid& To) {
  const TRawFrame& f = Img.Frame;
  // No rectangle means the whole image.
  WICRect r{0, 0, int32_t(f.Width), int32_t(f.Height)};
  if (Rect != nullptr) r = *Rect;
  // The sums are made in 64 bits; in 32 bits a large X plus a large Width could wrap round and
  // pass the test.
  if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 || int64_t(r.X) + r.Width > f.Width ||
      int64_t(r.Y) + r.Height > f.Height)
    return E_INVALIDARG;
  // An empty rectangle succeeds without touching the buffer. It also has to leave before the size
  // test, which uses Height - 1.
  if (r.Width == 0 || r.Height == 0) return S_OK;
  const size_t need = RowBytes(To, r.Width);
  // The last row needs only its pixels, not a full stride: 3 rows of 15 bytes at stride 16 fit in
  // 2 * 16 + 15 = 47 bytes.
  if (Stride < need || uint64_t(Stride) * (r.Height - 1) + need > BufferSize) return E_INVALIDARG;
  const int srcBits = BitsOfPixelFormat(Img.Format);
  // Rows are converted from a byte boundary, so at 1 bit a pixel X = 8 is accepted and X = 4
  // refused. Formats of 8 bits and more always pass.
  if ((int64_t(srcBits) * r.X) % 8 != 0) return E_INVALIDARG;
  for (int32_t y = 0; y < r.Height; ++y) {
    const uint8_t* src = f.Pixels.data() + size_t(r.Y + y) * f.Stride + size_t(srcBits) * r.X / 8;
    // A format pair that cannot be converted fails on the first row, before anything has been
    // written.
    if (!ConvertRow(Img.Format, src, f.Palette, uint32_t(r.Width), To, Buffer + size_t(y) * Stride))
      return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
  }
  return S_OK;
}

// One frame over a shared image whose pixels may not be decoded yet. Pixels() and CopyPixels()
// decode into the image's buffer, while the CopyAllPixels calls can decode straight into the
// caller's memory. No lock guards the image, so a frame belongs to one thread at a time.
class TRawSource : public IWICBitmapFrameDecode {
public:
  explicit TRawSource(std::shared_ptr<TRawImage> Image) : fImage(std::move(Image)) {}
  const TRawImage* Pixels() const override {
    // The flag is tested first because Ensure has given up its Direct function after a failure and
    // would answer true the next time, with no pixels behind it.
    if (fFailed || !fImage->Ensure(fReason)) return fFailed = true, nullptr;
    return fImage.get();
  }
  std::string LastReason() const override { return fReason; }
  std::string LastWarning() const override { return fImage->Warning; }
  // Saves the image's own buffer when the caller wants the stored format in one go. E_NOTIMPL is
  // no error but asks the caller to use CopyPixels. No buffer size is passed, so Dst must hold
  // Stride bytes for each row.
  HRESULT CopyAllPixels(const TGuid& Format, uint8_t* Dst, size_t Stride) override {
    if (Format != fImage->Format) return E_NOTIMPL;
    TRawImage& img = *fImage;
    if (img.Direct) {
      // Direct stays: a later Pixels() decodes into the image's own buffer.
      if (DirectInto(Dst, Stride)) return S_OK;
      // A failed decode is final for this frame: Pixels() and CopyPixels() fail from now on
      // without trying again.
      fFailed = true;
      return WINCODEC_ERR_BADIMAGE;
    }
    // Decoded already: the caller copies row by row (with its progress).
    return E_NOTIMPL;
  }
  // Tries the cheapest way first: a decoder that writes both planes itself, then a direct decode
  // into scratch memory, then the pixels already held. Formats other than BGRA are turned away
  // with E_NOTIMPL.
  HRESULT CopyAllPixelsSplit(uint8_t* Color, size_t ColorStride, uint8_t* Alpha, size_t AlphaStride,
                             bool* Opaque) override {
    TRawImage& img = *fImage;
    if (img.Format != PF32bppBGRA) return E_NOTIMPL;
    const TRawFrame& f = img.Frame;
    if (img.DirectSplit) {
      bool opaque = true;
      if (!img.DirectSplit(Color, ColorStride, Alpha, AlphaStride, opaque, fReason)) {
        fFailed = true;
        return WINCODEC_ERR_BADIMAGE;
      }
      *Opaque = opaque;
      return S_OK;
    }
    if (img.Direct) {
      // Into scratch memory that is written whole (so not cleared), then
      // split; Direct stays for a later Pixels().
      std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[f.Stride * f.Height]);
      // The plain form of new would throw; this one lets the shortage go back as a result code.
      if (!scratch) return E_OUTOFMEMORY;
      if (!DirectInto(scratch.get(), f.Stride)) {
        fFailed = true;
        return WINCODEC_ERR_BADIMAGE;
      }
      *Opaque = SplitBgra(scratch.get(), f.Stride, f.Width, f.Height, Color, ColorStride, Alpha, AlphaStride);
      return S_OK;
    }
    // Direct is empty at this point, so nothing is decoded; the call only catches a decode that
    // failed earlier.
    if (Pixels() == nullptr) return WINCODEC_ERR_BADIMAGE;
    *Opaque = SplitBgra(f.Pixels.data(), f.Stride, f.Width, f.Height, Color, ColorStride, Alpha, AlphaStride);
    return S_OK;
  }
  HRESULT GetSize(uint32_t* W, uint32_t* H) override {
    *W = fImage->Frame.Width, *H = fImage->Frame.Height;
    return S_OK;
  }
  HRESULT GetPixelFormat(TGuid* F) override {
    *F = fImage->Format;
    return S_OK;
  }
  HRESULT GetResolution(double* X, double* Y) override {
    // A file that states no resolution answers none, so that the reader
    // keeps the global default as every other reader does.
    if (!(fImage->Frame.DpiX > 0) || !(fImage->Frame.DpiY > 0)) return WINCODEC_ERR_WRONGSTATE;
    *X = fImage->Frame.DpiX;
    *Y = fImage->Frame.DpiY;
    return S_OK;
  }
  HRESULT CopyPalette(IWICPalette* P) override {
    // Only the indexed formats have a palette to give; black and white counts as having none.
    if (fImage->Format != PF8bppIndexed && fImage->Format != PF1bppIndexed) return WINCODEC_ERR_WRONGSTATE;
    return P->InitializeCustom(fImage->Frame.Palette.data(), uint32_t(fImage->Frame.Palette.size()));
  }
  HRESULT CopyPixels(const WICRect* R, uint32_t S, uint32_t B, uint8_t* Buf) override {
    // The first call decodes the whole image, even if only a small rectangle is wanted.
    if (Pixels() == nullptr) return WINCODEC_ERR_BADIMAGE;
    return CopyRows(*fImage, R, S, B, Buf, fImage->Format);
  }
  HRESULT GetMetadataQueryReader(std::shared_ptr<IWICMetadataQueryReader>* R) override {
    if (!fQuery) return WINCODEC_ERR_WRONGSTATE;
    *R = fQuery;
    return S_OK;
  }
  HRESULT GetThumbnail(std::shared_ptr<IWICBitmapSource>* T) override {
    if (!fThumb) return WINCODEC_ERR_CODECNOTHUMBNAIL;
    // The picture is fetched anew on each call and not kept. The source made from it has neither
    // metadata nor a thumbnail of its own.
    std::shared_ptr<TRawImage> img = fThumb();
    if (!img) return WINCODEC_ERR_CODECNOTHUMBNAIL;
    *T = std::make_shared<TRawSource>(img);
    return S_OK;
  }

  // Both members are filled in by TRawDecoder::GetFrame after construction; left empty, they make
  // their getters report that there is nothing.
  std::shared_ptr<IWICMetadataQueryReader> fQuery;
  std::function<std::shared_ptr<TRawImage>()> fThumb;

private:
  // The image's direct decode into Dst; a reason it gives with success is
  // the image's warning.
  bool DirectInto(uint8_t* Dst, size_t Stride) {
    // The text goes through a local so that a warning given with success does not end up in
    // fReason.
    std::string Said;
    if (fImage->Direct(Dst, Stride, Said)) {
      fImage->Warning = std::move(Said);
      return true;
    }
    fReason = std::move(Said);
    return false;
  }

  std::shared_ptr<TRawImage> fImage;
  // Changeable in const methods because Pixels() is const but may have to decode and remember the
  // outcome.
  mutable std::string fReason;
  mutable bool fFailed = false;
};

// Shows a source in another pixel format. Nothing is converted or stored at Initialize; CopyPixels
// converts just the rows asked for. Until Initialize has succeeded the getters answer
// WINCODEC_ERR_NOTINITIALIZED.
class TConverter : public IWICFormatConverter {
public:
  // Dithering, palette and threshold arguments have no effect; black and white always uses the
  // fixed threshold of ConvertRow.
  HRESULT Initialize(std::shared_ptr<IWICBitmapSource> Source, const TGuid& Dst, int, IWICPalette*, double,
                     int) override {
    if (!Source) return E_INVALIDARG;
    // Makes the source decode now, so that a damaged image is reported here rather than at the
    // first copy.
    if (Source->Pixels() == nullptr) return WINCODEC_ERR_BADIMAGE;
    if (!CanConvert(Source->Pixels()->Format, Dst)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    // Stored only after the tests, so a failed call leaves an earlier setup as it was.
    fSource = std::move(Source);
    fTo = Dst;
    return S_OK;
  }
  HRESULT GetSize(uint32_t* W, uint32_t* H) override {
    if (!fSource) return WINCODEC_ERR_NOTINITIALIZED;
    return fSource->GetSize(W, H);
  }
  HRESULT GetPixelFormat(TGuid* F) override {
    if (!fSource) return WINCODEC_ERR_NOTINITIALIZED;
    *F = fTo;
    return S_OK;
  }
  HRESULT GetResolution(double* X, double* Y) override {
    if (!fSource) return WINCODEC_ERR_NOTINITIALIZED;
    return fSource->GetResolution(X, Y);
  }
  HRESULT CopyPalette(IWICPalette* P) override {
    if (!fSource) return WINCODEC_ERR_NOTINITIALIZED;
    return fSource->CopyPalette(P);
  }
  HRESULT CopyPixels(const WICRect* R, uint32_t S, uint32_t B, uint8_t* Buf) override {
    if (!fSource) return WINCODEC_ERR_NOTINITIALIZED;
    return CopyRows(*fSource->Pixels(), R, S, B, Buf, fTo);
  }
  // A converter holds no pixels of its own. For the same reason it cannot be the source of another
  // converter, whose Initialize would answer WINCODEC_ERR_BADIMAGE.
  const TRawImage* Pixels() const override { return nullptr; }
  std::string LastReason() const override { return fSource ? fSource->LastReason() : std::string(); }

private:
  std::shared_ptr<IWICBitmapSource> fSource;
  TGuid fTo;
};

// ---- encoding ----

TRawFormat RawOfPixelFormat(const TGuid& F) {
  if (F == PF8bppGray) return TRawFormat::Gray8;
  if (F == PF16bppGray) return TRawFormat::Gray16;
  // CMYK borrows the layout with four bytes a pixel. An encoder must therefore look at the image's
  // Format, not at the raw one, to know which of the two it has.
  if (F == PF32bppBGRA || F == PF32bppCMYK) return TRawFormat::BGRA32;
  if (F == PF48bppRGB) return TRawFormat::RGB48;
  if (F == PFBlackWhite) return TRawFormat::BlackWhite;
  if (F == PF8bppIndexed) return TRawFormat::Indexed8;
  return TRawFormat::BGR24;
}

// Collects the encoder options. The caller and the frame share one bag, and the frame reads it at
// Commit, so values written up to then still count.
class TPropertyBag : public IPropertyBag2 {
public:
  HRESULT Write(uint32_t Count, const PROPBAG2* Bag, const PROPVARIANT* Values) override {
    for (uint32_t i = 0; i < Count; ++i) {
      const std::string& n = Bag[i].pstrName;
      const PROPVARIANT& v = Values[i];
      // Name and type must both match. ImageQuality given as anything but VT_R4 is passed over,
      // and the call still returns S_OK.
      if (n == "ImageQuality" && v.vt == VT_R4) Options.ImageQuality = float(v.Real);
      else if (n == "Lossless" && v.vt == VT_BOOL) Options.Lossless = v.Int != 0;
      else if (n == "HorizontalTileSlices" && v.vt == VT_UI2) Options.HorizontalTileSlices = uint32_t(v.Int);
      else if (n == "VerticalTileSlices" && v.vt == VT_UI2) Options.VerticalTileSlices = uint32_t(v.Int);
      else if (n == "FrequencyOrder" && v.vt == VT_BOOL) Options.FrequencyOrder = v.Int != 0;
      // Options no encoder here knows are dropped, as the component does.
    }
    return S_OK;
  }
  TRawEncoder::TOptions Options;
};

// Gathers the rows of one frame in memory and hands them to the encoder at Commit. The calls must
// come in the order Initialize, SetSize, SetPixelFormat, WritePixels, Commit; the resolution may
// be set at any point before Commit.
class TRawFrameEncode : public IWICBitmapFrameEncode {
public:
  TRawFrameEncode(std::shared_ptr<TRawEncoder> Owner, std::shared_ptr<TPropertyBag> Bag)
      : fOwner(std::move(Owner)), fBag(std::move(Bag)) {}
  HRESULT Initialize(IPropertyBag2*) override {
    fInitialized = true;
    return S_OK;
  }
  HRESULT SetSize(uint32_t W, uint32_t H) override {
    if (!fInitialized || W == 0 || H == 0) return E_INVALIDARG;
    std::string why;
    // The pixel format is not known yet, so the check assumes 32 bits a pixel. There is no file to
    // compare with, hence -1 for its length.
    if (!CheckDecodedSize("encoder", W, H, 32, -1, why)) return fOwner->SetReason(why), E_OUTOFMEMORY;
    fImg.Frame.Width = W, fImg.Frame.Height = H;
    return S_OK;
  }
  HRESULT SetResolution(double X, double Y) override {
    // Written this way round so that NaN is refused as well as zero and negative values.
    if (!(X > 0) || !(Y > 0)) return E_INVALIDARG;
    fImg.Frame.DpiX = X, fImg.Frame.DpiY = Y;
    return S_OK;
  }
  HRESULT SetPixelFormat(TGuid* F) override {
    // The stride is worked out from the width, so SetSize has to come first.
    if (fImg.Frame.Width == 0) return WINCODEC_ERR_WRONGSTATE;
    *F = fOwner->Accept(*F);
    // Accept may choose another format than the one asked for. The caller must read F back and
    // deliver its rows in that format.
    fImg.Format = *F;
    fImg.Frame.Format = RawOfPixelFormat(*F);
    fImg.Frame.Stride = RowBytes(*F, fImg.Frame.Width);
    fImg.Frame.Pixels.clear();
    // Room for the whole image is set aside once, so that WritePixels can append without moving
    // the rows already there.
    fImg.Frame.Pixels.reserve(fImg.Frame.Stride * fImg.Frame.Height);
    return S_OK;
  }
  HRESULT WritePixels(uint32_t Lines, uint32_t Stride, uint32_t Size, const uint8_t* P) override {
    const size_t row = fImg.Frame.Stride;
    // A zero stride means SetPixelFormat has not been called.
    if (row == 0) return WINCODEC_ERR_WRONGSTATE;
    // Zero lines must be refused before Lines - 1 is formed, which would wrap round. As in
    // CopyRows, the last row need not be padded to the full stride.
    if (Lines == 0 || Stride < row || uint64_t(Stride) * (Lines - 1) + row > Size) return E_INVALIDARG;
    if (fRows + Lines > fImg.Frame.Height) return E_INVALIDARG;
    // Only the pixels of each row are kept; the caller's padding is left out, so the stored rows
    // lie Frame.Stride apart.
    for (uint32_t i = 0; i < Lines; ++i)
      fImg.Frame.Pixels.insert(fImg.Frame.Pixels.end(), P + size_t(i) * Stride, P + size_t(i) * Stride + row);
    fRows += Lines;
    return S_OK;
  }
  HRESULT Commit() override {
    // The stride test is needed for a frame that was never set up: its row count and height are
    // both 0 and would agree.
    if (fRows != fImg.Frame.Height || fImg.Frame.Stride == 0) return WINCODEC_ERR_WRONGSTATE;
    // Encoding happens here, but the result reaches the stream only with the encoder's own Commit.
    return fOwner->FrameDone(fImg, fBag->Options);
  }

private:
  std::shared_ptr<TRawEncoder> fOwner;
  std::shared_ptr<TPropertyBag> fBag;
  TRawImage fImg;
  uint32_t fRows = 0;
  bool fInitialized = false;
};

}  // namespace

std::shared_ptr<IWICBitmapCodecInfo> MakeCodecInfo(const TCodecInfo& Info) {
  return std::make_shared<TCodecInfoImpl>(Info);
}

// ---- decoder base ----

HRESULT TRawDecoder::Initialize(IStream* S, WICDecodeOptions) {
  // Forgets the results of an earlier stream, then reads just the first bytes into fHead. A count
  // of -1 stands for not parsed or failed.
  if (S == nullptr || S->Stream == nullptr) return E_INVALIDARG;
  fData.reset();
  fSize = 0;
  fCount = -1;
  fLoaded = false;
  fReason.clear();
  fStream = S->Stream;
  try {
    // The image need not begin at position 0 of the stream; Load measures and reads from this
    // place.
    fBase = fStream->Position();
    const int64_t n = fStream->Read(fHead, sizeof fHead);
    fHeadSize = size_t(std::max<int64_t>(n, 0));
    fStream->SetPosition(fBase);
  } catch (const std::exception& E) {
    fReason = E.what();
    return E_FAIL;
  }
  return S_OK;
}

// The file is read and parsed on first use, so that a content test costs
// only its first bytes.
bool TRawDecoder::Load() {
  if (fLoaded) return fCount >= 0;
  // Set before the attempt, so that a failure is remembered too: later calls answer from fCount,
  // still negative, without reading again.
  fLoaded = true;
  if (fStream == nullptr) return fReason = "the decoder was given no stream", false;
  try {
    fStream->SetPosition(fBase);
    const int64_t n = std::max<int64_t>(0, fStream->Size() - fBase);
    // One byte at least, so that Data() points somewhere for an empty stream.
    fData.reset(new uint8_t[size_t(std::max<int64_t>(n, 1))]);
    // The stream may deliver less than asked for. fSize follows what really came, so the parser
    // sees no bytes that were never filled.
    const int64_t got = n > 0 ? fStream->Read(fData.get(), n) : 0;
    fSize = size_t(std::clamp<int64_t>(got, 0, n));
  } catch (const std::exception& E) {
    fReason = E.what();
    return false;
  }
  // Parse returns the number of frames, or a negative number with the reason filled in.
  fCount = Parse(fReason);
  return fCount >= 0;
}

HRESULT TRawDecoder::GetFrameCount(uint32_t* Count) {
  const bool ok = Load();
  *Count = ok ? uint32_t(fCount) : 0;
  return ok ? S_OK : WINCODEC_ERR_BADIMAGE;
}

// Loads the file if need be, has the codec decode the frame and wraps the image in a source with
// its metadata and thumbnail. Decode may leave the pixels to the image's Direct function, in which
// case errors in them show up only when they are asked for.
HRESULT TRawDecoder::GetFrame(uint32_t Index, std::shared_ptr<IWICBitmapFrameDecode>* Frame) {
  if (!Load()) return WINCODEC_ERR_BADIMAGE;
  // The cast is sound because a successful Load guarantees a count of at least 0. With a count of
  // 1, index 1 is already refused.
  if (Index >= uint32_t(fCount)) {
    fReason = IEFormat("%s: frame %u asked for, the file holds %d", Info().FriendlyName.c_str(), Index, fCount);
    return WINCODEC_ERR_FRAMEMISSING;
  }
  auto img = std::make_shared<TRawImage>();
  std::string why;
  try {
    if (!Decode(int(Index), *img, why)) {
      fReason = why;
      return WINCODEC_ERR_BADIMAGE;
    }
  } catch (const std::bad_alloc&) {
    fReason = Info().FriendlyName + ": out of memory while decoding";
    return E_OUTOFMEMORY;
  }
  auto src = std::make_shared<TRawSource>(img);
  std::vector<uint8_t> meta = Metadata(int(Index));
  // Metadata the codec finds in the container comes first; what the decoded image carries is used
  // only if there is none.
  if (meta.empty()) meta = img->Frame.Metadata;
  src->fQuery = MakeTiffQueryReader(std::move(meta), MetadataIsApp1());
  // A resolution stated by the image itself wins; the metadata only fills the gap, and only for
  // codecs that allow it.
  if (ResolutionInMetadata() && !(img->Frame.DpiX > 0))
    ResolutionFromMetadata(*src->fQuery, MetadataIsApp1(), img->Frame);
  // The thumbnail is decoded only when asked for.
  src->fThumb = [self = shared_from_this(), Index]() -> std::shared_ptr<TRawImage> {
    // The function holds a shared reference to the decoder, which keeps the file data alive even
    // if the caller has let go of the decoder and kept just the frame.
    auto t = std::make_shared<TRawImage>();
    return self->Thumbnail(int(Index), *t) ? t : nullptr;
  };
  *Frame = src;
  return S_OK;
}

// No preview for the file as a whole is offered; small pictures come from GetThumbnail of a frame.
HRESULT TRawDecoder::GetPreview(std::shared_ptr<IWICBitmapSource>*) { return WINCODEC_ERR_CODECNOTHUMBNAIL; }

HRESULT TRawDecoder::GetDecoderInfo(std::shared_ptr<IWICBitmapCodecInfo>* I) {
  *I = MakeCodecInfo(Info());
  return S_OK;
}

// ---- encoder base ----

HRESULT TRawEncoder::Initialize(IStream* S, WICBitmapEncoderCacheOption) {
  if (S == nullptr || S->Stream == nullptr) return E_INVALIDARG;
  fStream = S->Stream;
  return S_OK;
}

// Gives out a frame and the option bag it shares with the caller. The frame keeps the encoder
// alive through its own reference.
HRESULT TRawEncoder::CreateNewFrame(std::shared_ptr<IWICBitmapFrameEncode>* Frame,
                                    std::shared_ptr<IPropertyBag2>* Options) {
  if (fStream == nullptr) return WINCODEC_ERR_NOTINITIALIZED;
  if (fHaveFrame) return WINCODEC_ERR_WRONGSTATE;  // one frame per file
  auto bag = std::make_shared<TPropertyBag>();
  *Frame = std::make_shared<TRawFrameEncode>(shared_from_this(), bag);
  *Options = bag;
  return S_OK;
}

// Called by the frame's Commit. The file is built in fOut first, so a frame that cannot be encoded
// leaves the stream untouched.
HRESULT TRawEncoder::FrameDone(const TRawImage& Image, const TOptions& Options) {
  std::string why;
  fOut.clear();
  if (!Encode(Image, Options, fOut, why)) {
    // An encoder that gives no reason still yields a message with its name.
    SetReason(why.empty() ? Info().FriendlyName + ": the frame could not be encoded" : why);
    fOut.clear();
    return E_FAIL;
  }
  fHaveFrame = true;
  return S_OK;
}

HRESULT TRawEncoder::GetEncoderInfo(std::shared_ptr<IWICBitmapCodecInfo>* I) {
  *I = MakeCodecInfo(Info());
  return S_OK;
}

// Writes the finished file in one piece, so the frame must have been committed before.
HRESULT TRawEncoder::Commit() {
  if (fStream == nullptr || !fHaveFrame) return WINCODEC_ERR_WRONGSTATE;
  try {
    fStream->WriteBuffer(fOut.data(), int64_t(fOut.size()));
  } catch (const std::exception& E) {
    // The encoded data and the frame flag stay as they are after a failed write; they are cleared
    // only on success.
    SetReason(E.what());
    return E_FAIL;
  }
  fOut.clear();
  fHaveFrame = false;
  return S_OK;
}

// ---- the factory ----

const std::vector<TCodecRow>& CodecRows() {
  // Built on first use, which the language makes safe for several threads, and unchanged
  // afterwards. The order counts: the first row whose test accepts the data gets the file.
  static const std::vector<TCodecRow> rows = [] {
    std::vector<TCodecRow> r;
    AddJpegPngRows(r);
    AddHeifRows(r);
    AddWebpRows(r);
    AddDdsJxrRows(r);
    return r;
  }();
  return rows;
}

namespace {

// Keeps no state; decoders and encoders come from the shared table of rows, converters and
// palettes are simply made new.
class TFactory : public IWICImagingFactory {
public:
  HRESULT CreateDecoderFromStream(IStream* S, const TGuid*, WICDecodeOptions O,
                                  std::shared_ptr<IWICBitmapDecoder>* D) override {
    if (S == nullptr || S->Stream == nullptr) return E_INVALIDARG;
    uint8_t head[64] = {};
    int64_t n = 0;
    try {
      const int64_t pos = S->Stream->Position();
      n = S->Stream->Read(head, sizeof head);
      // The position is put back because the decoder takes the current one as the start of its
      // image.
      S->Stream->SetPosition(pos);
    } catch (const std::exception&) {
      return E_FAIL;
    }
    for (const TCodecRow& row : CodecRows()) {
      // Rows that can only encode are skipped. The test is told how many bytes were really read,
      // as a short file leaves the rest of head at zero.
      if (!row.MakeDecoder || !row.Sniff(head, size_t(std::max<int64_t>(n, 0)))) continue;
      std::shared_ptr<TRawDecoder> d = row.MakeDecoder();
      const HRESULT hr = d->Initialize(S, O);
      // The first match decides: if its decoder cannot start, no later row is tried.
      if (FAILED(hr)) return hr;
      *D = d;
      return S_OK;
    }
    return WINCODEC_ERR_COMPONENTNOTFOUND;
  }
  // Chosen by container alone, so the decoder has no stream yet and the caller must call
  // Initialize before asking for frames.
  HRESULT CreateDecoder(const TGuid& C, const TGuid*, std::shared_ptr<IWICBitmapDecoder>* D) override {
    for (const TCodecRow& row : CodecRows())
      if (row.Container == C && row.MakeDecoder) {
        *D = row.MakeDecoder();
        return S_OK;
      }
    return WINCODEC_ERR_COMPONENTNOTFOUND;
  }
  HRESULT CreateFormatConverter(std::shared_ptr<IWICFormatConverter>* C) override {
    *C = std::make_shared<TConverter>();
    return S_OK;
  }
  HRESULT CreatePalette(std::shared_ptr<IWICPalette>* P) override {
    *P = std::make_shared<TPalette>();
    return S_OK;
  }
  // As with CreateDecoder, the caller still has to give the encoder its stream; until then
  // CreateNewFrame is refused.
  HRESULT CreateEncoder(const TGuid& C, const TGuid*, std::shared_ptr<IWICBitmapEncoder>* E) override {
    for (const TCodecRow& row : CodecRows())
      if (row.Container == C && row.MakeEncoder) {
        *E = row.MakeEncoder();
        return S_OK;
      }
    return WINCODEC_ERR_COMPONENTNOTFOUND;
  }
};

}  // namespace

// Knows one class and one interface; any other pair is answered as not found, with Factory left
// alone. Each call makes a new factory.
HRESULT CoCreateInstance(const TGuid& Clsid, void*, uint32_t, const TGuid& Iid,
                         std::shared_ptr<IWICImagingFactory>* Factory) {
  if (Clsid != CLSID_WICImagingFactory || Iid != IID_IWICImagingFactory) return WINCODEC_ERR_COMPONENTNOTFOUND;
  *Factory = std::make_shared<TFactory>();
  return S_OK;
}

}  // namespace lmr::imaging
