// JPEG and PNG through libjpeg-turbo and libpng, linked into the program
// (the image window's fast loading and the device thumbnails need no codec
// library).
//
// JPEG: 8-bit grey, BGR or CMYK (ink amounts; Adobe files store them
// inverted), the EXIF segment as metadata with "/app1" paths, the EXIF
// thumbnail as the frame's thumbnail, the resolution from JFIF or EXIF.
// PNG: palette images stay indexed (the transparency chunk gives the
// palette's alpha), grey and colour keep 16 bits where alpha does not ask
// for 32bppBGRA; pHYs gives the resolution, eXIf the metadata.
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "platform/rtl/ielimitsrec.h"
#include "platform/imaging/wicraw.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlsyslib.h"

namespace lmr::imaging {

using namespace guids;

namespace {

// ---- JPEG ----

bool IsJpegContent(const uint8_t* D, size_t N) { return N >= 3 && D[0] == 0xFF && D[1] == 0xD8 && D[2] == 0xFF; }

// libturbojpeg is opened on the first JPEG this component decodes or writes.
#define LMR_TJ_FUNCTIONS(X)                                                                                    \
  X(tjInitDecompress) X(tjDecompressHeader3) X(tjDecompress2) X(tjGetErrorStr2) X(tjGetErrorCode) X(tjDestroy) \
  X(tjInitCompress) X(tjCompress2) X(tjFree)
LMR_TJ_FUNCTIONS(IE_SYSTEM_POINTER)

TIESystemLibrary gTurboJpeg("libturbojpeg.so.0");

// Opens the library once; false with the reason when it is missing.
bool TjLoaded(std::string& Reason) {
  if (gTurboJpeg.Open({LMR_TJ_FUNCTIONS(IE_SYSTEM_SLOT)})) return true;
  Reason = "JPEG: " + gTurboJpeg.Why();
  return false;
}

struct TTjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using TTj = std::unique_ptr<void, TTjFree>;

// The segments before the first scan that the decoder looks at.
struct TJpegHeader {
  std::vector<uint8_t> Exif;  // TIFF block of the EXIF segment
  bool Adobe = false;
  int Units = 0, DensityX = 0, DensityY = 0;  // JFIF
  bool HaveJfif = false;
  // Where the first scan starts (0: not found): the coded image data run
  // from there, the segments before are tables and metadata.
  size_t ScanStart = 0;
};

TJpegHeader ScanJpeg(const uint8_t* D, size_t N) {
  TJpegHeader h;
  size_t p = 2;
  while (p + 4 <= N) {
    if (D[p] != 0xFF) break;
    const uint8_t m = D[p + 1];
    if (m == 0xFF) {
      ++p;
      continue;
    }
    if (m == 0xDA) h.ScanStart = p;
    if (m == 0xDA || m == 0xD9) break;
    const size_t len = IEGetBE16(D + p + 2);
    if (len < 2 || p + 2 + len > N) break;
    const uint8_t* s = D + p + 4;
    const size_t sl = len - 2;
    if (m == 0xE1 && sl > 6 && std::memcmp(s, "Exif\0\0", 6) == 0 && h.Exif.empty())
      h.Exif.assign(s + 6, s + sl);
    else if (m == 0xEE && sl >= 5 && std::memcmp(s, "Adobe", 5) == 0)
      h.Adobe = true;
    else if (m == 0xE0 && sl >= 12 && std::memcmp(s, "JFIF\0", 5) == 0 && !h.HaveJfif) {
      h.HaveJfif = true;
      h.Units = s[7];
      h.DensityX = IEGetBE16(s + 8);
      h.DensityY = IEGetBE16(s + 10);
    }
    p += 2 + len;
  }
  return h;
}

// Reads the header of the JPEG in D; the pixels are decoded when asked for
// (TRawImage::Direct), straight into the caller's rows. Keep holds the
// owner of D alive until then.
bool DecodeJpeg(const uint8_t* D, size_t N, const char* What, TRawImage& Out, std::string& Reason,
                std::shared_ptr<const void> Keep) {
  if (!TjLoaded(Reason)) return false;
  TTj tj(tjInitDecompress());
  if (!tj) return Reason = "JPEG: the decoder could not be started", false;
  int w = 0, h = 0, sub = 0, cs = 0;
  if (N > size_t(INT32_MAX) || tjDecompressHeader3(tj.get(), D, (unsigned long)N, &w, &h, &sub, &cs) != 0)
    return Reason = std::string(What) + ": the header cannot be read (" + tjGetErrorStr2(tj.get()) + ")", false;
  const bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
  const bool gray = cs == TJCS_GRAY;
  const int bpp = cmyk ? 4 : gray ? 1 : 3;
  // Weighed against the coded scans, not the segments in front of them
  // (an EXIF thumbnail or padding there decodes to nothing).
  const TJpegHeader head = ScanJpeg(D, N);
  if (!CheckDecodedSize(What, w, h, bpp * 8, int64_t(N - head.ScanStart), Reason)) return false;
  TRawFrame& f = Out.Frame;
  f.Width = uint32_t(w), f.Height = uint32_t(h);
  f.Format = cmyk ? TRawFormat::BGRA32 : gray ? TRawFormat::Gray8 : TRawFormat::BGR24;
  f.Stride = size_t(w) * bpp;
  Out.SetFormatFromRaw();
  if (cmyk) Out.Format = PF32bppCMYK;
  const bool invert = cmyk && head.Adobe;
  const int pf = cmyk ? TJPF_CMYK : gray ? TJPF_GRAY : TJPF_BGR;
  const std::string what = What;
  Out.Direct = [D, N, w, h, pf, invert, what, Keep](uint8_t* Dst, size_t Stride, std::string& R) {
    TTj t(tjInitDecompress());
    if (!t || Stride > size_t(INT32_MAX)) return R = what + ": the decoder could not be started", false;
    if (tjDecompress2(t.get(), D, (unsigned long)N, Dst, w, int(Stride), h, pf, 0) != 0) {
      if (tjGetErrorCode(t.get()) != TJERR_WARNING)
        return R = what + ": the image data cannot be decoded (" + tjGetErrorStr2(t.get()) + ")", false;
      // Decoded all the same (data that end early come as grey rows): said.
      R = what + ": " + tjGetErrorStr2(t.get());
    }
    // Adobe files store the inks inverted; the component gives ink amounts.
    if (invert)
      for (int y = 0; y < h; ++y)
        for (uint8_t *p = Dst + size_t(y) * Stride, *e = p + size_t(w) * 4; p < e; ++p) *p = uint8_t(255 - *p);
    return true;
  };
  return true;
}

class TJpegDecoder : public TRawDecoder {
protected:
  int Parse(std::string& Reason) override {
    if (!IsJpegContent(Data(), Size())) return Reason = "JPEG: the data does not start with a JPEG marker", -1;
    fHeader = ScanJpeg(Data(), Size());
    return 1;
  }
  bool Decode(int, TRawImage& Out, std::string& Reason) override {
    if (!DecodeJpeg(Data(), Size(), "JPEG", Out, Reason, shared_from_this())) return false;
    const TJpegHeader& h = fHeader;
    if (h.HaveJfif && h.Units != 0 && h.DensityX > 0 && h.DensityY > 0) {
      const double k = h.Units == 2 ? 2.54 : 1.0;
      Out.Frame.DpiX = h.DensityX * k, Out.Frame.DpiY = h.DensityY * k;
    } else if (!h.Exif.empty()) {
      ResolutionFromMetadata(*MakeTiffQueryReader(h.Exif, false), false, Out.Frame);
    }
    return true;
  }
  bool Thumbnail(int, TRawImage& Out) override {
    if (fHeader.Exif.empty()) return false;
    // IFD1 of the EXIF block: JPEGInterchangeFormat and its length.
    const std::vector<uint8_t>& b = fHeader.Exif;
    if (b.size() < 8) return false;
    const bool big = b[0] == 'M';
    const uint32_t ifd0 = IEGet32(b.data() + 4, big);
    if (ifd0 < 8 || uint64_t(ifd0) + 2 > b.size()) return false;
    const uint64_t next = uint64_t(ifd0) + 2 + 12ull * IEGet16(b.data() + ifd0, big);
    if (next + 4 > b.size()) return false;
    const uint32_t ifd1 = IEGet32(b.data() + next, big);
    if (ifd1 < 8 || uint64_t(ifd1) + 2 > b.size()) return false;
    uint64_t off = 0, len = 0;
    const uint16_t n = IEGet16(b.data() + ifd1, big);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t e = uint64_t(ifd1) + 2 + 12ull * i;
      if (e + 12 > b.size()) return false;
      const uint16_t tag = IEGet16(b.data() + e, big);
      if (tag == 513) off = IEGet32(b.data() + e + 8, big);
      if (tag == 514) len = IEGet32(b.data() + e + 8, big);
    }
    if (off == 0 || len == 0 || off + len > b.size()) return false;
    std::string why;
    return DecodeJpeg(b.data() + off, size_t(len), "JPEG thumbnail", Out, why, shared_from_this());
  }
  std::vector<uint8_t> Metadata(int) override { return fHeader.Exif; }
  bool MetadataIsApp1() const override { return true; }
  TCodecInfo Info() const override {
    return {DecoderJpeg, "JPEG Decoder", ".jpeg,.jpe,.jpg,.jfif,.exif",
            LMR_TURBOJPEG_VERSION,
            "libjpeg-turbo"};
  }

private:
  TJpegHeader fHeader;
};

class TJpegEncoder : public TRawEncoder {
public:
  TGuid Accept(const TGuid& A) const override {
    return A == PF8bppGray || A == PF32bppCMYK ? A : PF24bppBGR;
  }

protected:
  bool Encode(const TRawImage& Img, const TOptions& O, std::vector<uint8_t>& Out, std::string& Reason) override {
    if (!TjLoaded(Reason)) return false;
    TTj tj(tjInitCompress());
    if (!tj) return Reason = "JPEG: the encoder could not be started", false;
    const bool gray = Img.Format == PF8bppGray, cmyk = Img.Format == PF32bppCMYK;
    const int q = O.Lossless ? 100 : O.ImageQuality >= 0 ? std::clamp(int(std::lround(O.ImageQuality * 100)), 1, 100)
                                                          : 75;
    const int sub = gray ? TJSAMP_GRAY : q >= 90 ? TJSAMP_444 : TJSAMP_420;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const TRawFrame& f = Img.Frame;
    if (tjCompress2(tj.get(), f.Pixels.data(), int(f.Width), int(f.Stride), int(f.Height),
                    cmyk ? TJPF_CMYK : gray ? TJPF_GRAY : TJPF_BGR, &buf, &size, sub, q, 0) != 0) {
      Reason = std::string("JPEG: ") + tjGetErrorStr2(tj.get());
      if (buf) tjFree(buf);
      return false;
    }
    Out.assign(buf, buf + size);
    tjFree(buf);
    // The resolution goes into the JFIF segment the encoder wrote.
    if (Out.size() > 20 && Out[2] == 0xFF && Out[3] == 0xE0 && std::memcmp(&Out[6], "JFIF", 5) == 0 &&
        f.DpiX > 0 && f.DpiY > 0) {
      Out[13] = 1;
      IEPutBE16(&Out[14], uint16_t(std::clamp(std::lround(f.DpiX), 1L, 65535L)));
      IEPutBE16(&Out[16], uint16_t(std::clamp(std::lround(f.DpiY), 1L, 65535L)));
    }
    return true;
  }
  TCodecInfo Info() const override {
    return {GuidFromString("{1A34F5C1-4A5A-46DC-B644-1F4567E7A676}"), "JPEG Encoder", ".jpeg,.jpe,.jpg,.jfif,.exif",
            LMR_TURBOJPEG_VERSION,
            "libjpeg-turbo"};
  }
};

// ---- PNG ----

bool IsPngContent(const uint8_t* D, size_t N) { return N >= 8 && std::memcmp(D, "\x89PNG\r\n\x1a\n", 8) == 0; }

struct TPngRead {
  const uint8_t* Data;
  size_t Size, Pos;
  char Error[200];
};

void PngError(png_structp P, png_const_charp Msg) {
  auto* r = static_cast<TPngRead*>(png_get_error_ptr(P));
  if (r != nullptr) std::snprintf(r->Error, sizeof r->Error, "%s", Msg);
  png_longjmp(P, 1);
}
void PngWarning(png_structp, png_const_charp) {}
void PngReadData(png_structp P, png_bytep Out, size_t N) {
  auto* r = static_cast<TPngRead*>(png_get_io_ptr(P));
  if (N > r->Size - r->Pos) png_error(P, "the file ends before its data");
  std::memcpy(Out, r->Data + r->Pos, N);
  r->Pos += N;
}

// A chunk type as the message shows it: its letters, or its bytes in hex.
std::string PngChunkName(const uint8_t* Type) {
  const bool letters = std::all_of(Type, Type + 4, [](uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
  return letters ? std::string(reinterpret_cast<const char*>(Type), 4)
                 : IEFormat("0x%02X%02X%02X%02X", Type[0], Type[1], Type[2], Type[3]);
}

// The chunks of a PNG as they stand in Data: the bytes of the IDAT chunks
// (the coded image, without the ancillary chunks - texts, profiles, padding
// - that decode to nothing), and the reason of the first other chunk whose
// data run past the end of the file: libpng allocates such a chunk whole
// before it finds the file short.
struct TPngChunks {
  int64_t ImageData = 0;
  std::string PastEnd;
};
TPngChunks WalkPngChunks(const uint8_t* Data, size_t Size) {
  TPngChunks C;
  TIEByteReader R(Data, Size);
  R.Skip(8);
  while (R.Ok() && R.Remaining() >= 8) {
    const size_t at = Size - R.Remaining();
    const uint32_t length = R.U32BE();
    const uint8_t* type = R.Span(4);
    if (std::memcmp(type, "IEND", 4) == 0) break;
    const bool idat = std::memcmp(type, "IDAT", 4) == 0;
    if (idat) C.ImageData += int64_t(std::min<size_t>(length, R.Remaining()));
    if (length > R.Remaining()) {
      if (!idat)
        C.PastEnd = IEFormat("PNG: the %s chunk at byte %zu declares %u bytes, the file holds %zu more; probably a "
                             "corrupt or truncated file",
                             PngChunkName(type).c_str(), at, length, R.Remaining());
      break;
    }
    R.Skip(size_t(length) + 4);
  }
  return C;
}

// The record's checks of a PNG: the ratio rule weighs the file's own
// samples (bit depth and channels as stored) against the IDAT bytes, the
// bounds the layout the frame is decoded to.
bool CheckPngSize(png_uint_32 W, png_uint_32 H, int Depth, int Type, int OutputBits, int64_t ImageData,
                  std::string& Reason) {
  const int channels = Type == PNG_COLOR_TYPE_RGB ? 3 : Type == PNG_COLOR_TYPE_RGBA ? 4
                       : Type == PNG_COLOR_TYPE_GRAY_ALPHA                         ? 2
                                                                                   : 1;
  return RawCheckImage("PNG", W, H, int64_t(channels) * Depth, ImageData, TIEDataCoding::Deflate, Reason) &&
         CheckDecodedSize("PNG", W, H, OutputBits, -1, Reason);
}

// The reason of a read or write libpng gave up on (after its longjmp): kept
// out of line, so that the functions that call setjmp hold no string of
// their own.
[[gnu::noinline]] bool PngFailed(std::string& Reason, const char* Said, const char* Otherwise) {
  Reason = std::string("PNG: ") + (Said[0] ? Said : Otherwise);
  return false;
}

// The size check's reason into a buffer that outlives no destructor.
[[gnu::noinline]] void PngSizeReason(png_uint_32 W, png_uint_32 H, int Depth, int Type, int Bits, int64_t ImageData,
                                     char* Why, size_t WhySize) {
  std::string r;
  if (!CheckPngSize(W, H, Depth, Type, Bits, ImageData, r)) std::snprintf(Why, WhySize, "%s", r.c_str());
}

// Decodes the PNG in Data into F (allocated here, after the size check).
// Kept free of objects with destructors between setjmp and the reads.
bool DecodePng(const uint8_t* Data, size_t Size, TRawFrame& F, std::vector<png_bytep>& Rows, std::string& Reason) {
  // Volatile: set before the setjmp below and read after it.
  volatile int64_t imageData = 0;
  {
    TPngChunks chunks = WalkPngChunks(Data, Size);
    if (!chunks.PastEnd.empty()) return Reason = std::move(chunks.PastEnd), false;
    imageData = chunks.ImageData;
  }
  TPngRead rd{Data, Size, 0, {0}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &rd, PngError, PngWarning);
  if (png == nullptr) return Reason = "PNG: the decoder could not be started", false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngFailed(Reason, rd.Error, "the file cannot be read");
  }
  png_set_read_fn(png, &rd, PngReadData);
  png_set_crc_action(png, PNG_CRC_WARN_USE, PNG_CRC_WARN_USE);
  // The record's bounds in libpng's own settings: the sides, the ancillary
  // chunks kept, and the bytes one chunk - or the text or profile it
  // decompresses to - may take.
  if (const TIELimits& L = Limits(); L.Enabled) {
    const png_uint_32 side = png_uint_32(std::clamp<int64_t>(L.MaxSide, 1, PNG_UINT_31_MAX));
    png_set_user_limits(png, side, side);
    png_set_chunk_cache_max(png, png_uint_32(std::max<int32_t>(L.MaxChunks, 1)));
    png_set_chunk_malloc_max(png, png_alloc_size_t(std::max<int64_t>(L.MaxMetadataBlock, 1)));
  }
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, type = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  TRawFormat fmt = TRawFormat::BGR24;
  if (type == PNG_COLOR_TYPE_PALETTE) {
    fmt = TRawFormat::Indexed8;
    if (depth < 8) png_set_packing(png);
    png_colorp pal = nullptr;
    int n = 0;
    png_get_PLTE(png, info, &pal, &n);
    png_bytep alpha = nullptr;
    int na = 0;
    if (trns) png_get_tRNS(png, info, &alpha, &na, nullptr);
    F.Palette.assign(256, 0xFF000000u);
    for (int i = 0; i < n && i < 256; ++i)
      F.Palette[size_t(i)] = (uint32_t(i < na ? alpha[i] : 255) << 24) | (uint32_t(pal[i].red) << 16) |
                             (uint32_t(pal[i].green) << 8) | pal[i].blue;
  } else {
    const bool alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || trns;
    const bool gray = (type & PNG_COLOR_MASK_COLOR) == 0;
    if (trns) png_set_tRNS_to_alpha(png);
    if (gray && depth == 1 && !alpha) {
      fmt = TRawFormat::BlackWhite;  // 1 = white, as the file has it
    } else if (gray && depth < 8) {
      png_set_expand_gray_1_2_4_to_8(png);
    }
    if (fmt == TRawFormat::BlackWhite) {
    } else if (alpha) {
      if (depth == 16) png_set_strip_16(png);
      if (gray) png_set_gray_to_rgb(png);
      png_set_bgr(png);
      fmt = TRawFormat::BGRA32;
    } else if (depth == 16) {
      png_set_swap(png);  // host order (little endian)
      fmt = gray ? TRawFormat::Gray16 : TRawFormat::RGB48;
    } else {
      if (!gray) png_set_bgr(png);
      fmt = gray ? TRawFormat::Gray8 : TRawFormat::BGR24;
    }
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int bits = fmt == TRawFormat::BlackWhite ? 1
                   : fmt == TRawFormat::Indexed8 || fmt == TRawFormat::Gray8 ? 8
                   : fmt == TRawFormat::Gray16                               ? 16
                   : fmt == TRawFormat::BGR24                                ? 24
                   : fmt == TRawFormat::BGRA32                               ? 32
                                                                             : 48;
  char why[300];
  why[0] = 0;
  PngSizeReason(w, h, depth, type, bits, imageData, why, sizeof why);
  if (why[0]) {
    png_destroy_read_struct(&png, &info, nullptr);
    Reason = why;
    return false;
  }
  F.Width = w, F.Height = h, F.Format = fmt;
  F.Stride = png_get_rowbytes(png, info);
  F.Pixels.resize(F.Stride * h);
  Rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) Rows[y] = F.Pixels.data() + size_t(y) * F.Stride;
  png_read_image(png, Rows.data());
  png_read_end(png, info);
  png_uint_32 rx = 0, ry = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER && rx > 0 && ry > 0)
    F.DpiX = rx * 0.0254, F.DpiY = ry * 0.0254;
  png_bytep exif = nullptr;
  png_uint_32 nexif = 0;
  if (png_get_eXIf_1(png, info, &nexif, &exif) && exif != nullptr && nexif > 8) F.Metadata.assign(exif, exif + nexif);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

class TPngDecoder : public TRawDecoder {
protected:
  int Parse(std::string& Reason) override {
    if (!IsPngContent(Data(), Size())) return Reason = "PNG: the data does not start with the PNG signature", -1;
    return 1;
  }
  bool Decode(int, TRawImage& Out, std::string& Reason) override {
    std::vector<png_bytep> rows;
    if (!DecodePng(Data(), Size(), Out.Frame, rows, Reason)) return false;
    Out.SetFormatFromRaw();
    return true;
  }
  TCodecInfo Info() const override { return {DecoderPng, "PNG Decoder", ".png", png_get_libpng_ver(nullptr), "libpng"}; }
};

void PngWriteData(png_structp P, png_bytep D, size_t N) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(P));
  out->insert(out->end(), D, D + N);
}
void PngFlush(png_structp) {}

class TPngEncoder : public TRawEncoder {
public:
  TGuid Accept(const TGuid& A) const override {
    if (A == PFBlackWhite || A == PF8bppGray || A == PF16bppGray || A == PF24bppBGR || A == PF32bppBGRA ||
        A == PF48bppRGB)
      return A;
    return A == PF32bppRGBA ? PF32bppBGRA : PF24bppBGR;
  }

protected:
  bool Encode(const TRawImage& Img, const TOptions&, std::vector<uint8_t>& Out, std::string& Reason) override {
    TPngRead err{nullptr, 0, 0, {0}};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, PngError, PngWarning);
    if (png == nullptr) return Reason = "PNG: the encoder could not be started", false;
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows(Img.Frame.Height);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      return PngFailed(Reason, err.Error, "the file cannot be written");
    }
    const TRawFrame& f = Img.Frame;
    const TGuid& F = Img.Format;
    const int type = F == PF32bppBGRA ? PNG_COLOR_TYPE_RGBA
                     : F == PF24bppBGR || F == PF48bppRGB ? PNG_COLOR_TYPE_RGB
                                                          : PNG_COLOR_TYPE_GRAY;
    const int depth = F == PFBlackWhite ? 1 : F == PF16bppGray || F == PF48bppRGB ? 16 : 8;
    png_set_write_fn(png, &Out, PngWriteData, PngFlush);
    png_set_IHDR(png, info, f.Width, f.Height, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (f.DpiX > 0 && f.DpiY > 0)
      png_set_pHYs(png, info, png_uint_32(std::lround(f.DpiX / 0.0254)), png_uint_32(std::lround(f.DpiY / 0.0254)),
                   PNG_RESOLUTION_METER);
    png_write_info(png, info);
    if (type != PNG_COLOR_TYPE_GRAY && depth == 8) png_set_bgr(png);
    if (depth == 16) png_set_swap(png);
    for (uint32_t y = 0; y < f.Height; ++y) rows[y] = const_cast<png_bytep>(f.Pixels.data() + size_t(y) * f.Stride);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
  }
  TCodecInfo Info() const override {
    return {GuidFromString("{27949969-876A-41D7-9447-568F6A35A4DC}"), "PNG Encoder", ".png",
            png_get_libpng_ver(nullptr), "libpng"};
  }
};

}  // namespace

void AddJpegPngRows(std::vector<TCodecRow>& Rows) {
  Rows.push_back({ContainerJpeg, &IsJpegContent, [] { return std::make_shared<TJpegDecoder>(); },
                  [] { return std::make_shared<TJpegEncoder>(); }});
  Rows.push_back({ContainerPng, &IsPngContent, [] { return std::make_shared<TPngDecoder>(); },
                  [] { return std::make_shared<TPngEncoder>(); }});
}

}  // namespace lmr::imaging
