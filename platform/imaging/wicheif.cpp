// HEIF and AVIF decoder over libheif.
//
// Frames are the file's top-level images, the primary image first. libheif
// applies the rotation and mirror properties (irot, imir) while decoding, so
// the pixels are upright and the orientation the metadata reports is 1:
// nobody turns the image a second time. Images above 8 bits come as 48bppRGB
// (16-bit samples scaled up as the reference converter does), or as 32bppBGRA
// when they carry alpha.
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "iebitmap.h"
#include "platform/rtl/ielimitsrec.h"
#include "platform/imaging/heifitems.h"
#include "platform/imaging/libraryoutput.h"
#include "platform/imaging/wicraw.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlsyslib.h"

namespace lmr::imaging {

namespace {

// libheif is opened when a file first looks like HEIF. Linked in, it and the
// decoders it links (libde265, x265, dav1d, aom) cost every start of every
// program of the library some 40 ms of processor time (relocations and
// initialisers) before anything is read. The pointers below carry the
// functions' own names, so the calls in this file read as libheif's; they
// are set together, by HeifLoaded, or not at all.
#define LMR_HEIF_FUNCTIONS(X)                                                                                        \
  X(heif_check_filetype) X(heif_context_alloc) X(heif_context_free) X(heif_context_set_maximum_image_size_limit)     \
  X(heif_context_read_from_memory_without_copy) X(heif_context_get_number_of_top_level_images)                       \
  X(heif_context_get_list_of_top_level_image_IDs) X(heif_context_get_primary_image_ID)                               \
  X(heif_context_get_image_handle) X(heif_image_handle_release) X(heif_image_handle_get_width)                       \
  X(heif_image_handle_get_height) X(heif_image_handle_has_alpha_channel) X(heif_image_handle_get_luma_bits_per_pixel) \
  X(heif_image_handle_get_list_of_thumbnail_IDs) X(heif_image_handle_get_thumbnail)                                  \
  X(heif_image_handle_get_list_of_metadata_block_IDs) X(heif_image_handle_get_metadata_size)                         \
  X(heif_image_handle_get_metadata) X(heif_decoding_options_alloc) X(heif_decoding_options_free)                     \
  X(heif_decode_image) X(heif_image_release) X(heif_image_get_plane_readonly) X(heif_image_get_width)                \
  X(heif_image_get_height) X(heif_image_get_bits_per_pixel_range) X(heif_read_main_brand) X(heif_get_version)

LMR_HEIF_FUNCTIONS(IE_SYSTEM_POINTER)

TIESystemLibrary gHeif("libheif.so.1");

// Opens libheif once; false (every later call too) when it or one of the
// functions is missing, the reason in gHeif.Why().
bool HeifLoaded() { return gHeif.Open({LMR_HEIF_FUNCTIONS(IE_SYSTEM_SLOT)}); }

struct TCtxFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct THandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct TImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
using THandle = std::unique_ptr<heif_image_handle, THandleFree>;
using TImage = std::unique_ptr<heif_image, TImageFree>;

bool IsHeifContent(const uint8_t* Data, size_t Size) {
  if (Size < 12 || std::memcmp(Data + 4, "ftyp", 4) != 0 || !HeifLoaded()) return false;
  const heif_filetype_result r = heif_check_filetype(Data, int(std::min<size_t>(Size, 1 << 20)));
  return r == heif_filetype_yes_supported || r == heif_filetype_yes_unsupported;
}

// A library message as a reason: "HEIF: " and the text without the line
// break some messages end with.
std::string HeifReason(const char* Message) {
  std::string R = std::string("HEIF: ") + (Message != nullptr ? Message : "the library gave no reason");
  while (!R.empty() && (R.back() == '\n' || R.back() == '\r' || R.back() == ' ')) R.pop_back();
  return R;
}

// Why content is not HEIF or AVIF: the major brand its file type box names
// (a damaged or foreign brand), or the box missing.
std::string NotHeifReason(const uint8_t* Data, size_t Size) {
  if (Size < 12 || std::memcmp(Data + 4, "ftyp", 4) != 0)
    return "HEIF: the data do not begin with a file type box ('ftyp'); not a HEIF or AVIF file";
  auto brand = [&](size_t At) {
    std::string B;
    for (size_t i = At; i < At + 4; ++i) B += Data[i] >= 0x20 && Data[i] < 0x7F ? char(Data[i]) : '?';
    return "'" + B + "'";
  };
  const size_t box = std::min<size_t>(IEGetBE32(Data), std::min<size_t>(Size, 64));
  std::string compatible;
  for (size_t at = 16; at + 4 <= box; at += 4) compatible += (compatible.empty() ? "" : ", ") + brand(at);
  return "HEIF: the file type box's major brand " + brand(8) + " is not a HEIF or AVIF brand" +
         (compatible.empty() ? std::string() : " (compatible brands: " + compatible + ")") +
         "; a damaged or foreign file";
}

// Sets the orientation entry of IFD0 of a TIFF block to 1 (top left).
void OrientationToOne(std::vector<uint8_t>& B) {
  if (B.size() < 8) return;
  const bool big = B[0] == 'M';
  const uint32_t ifd = IEGet32(B.data() + 4, big);
  if (ifd < 8 || uint64_t(ifd) + 2 > B.size()) return;
  const uint16_t n = IEGet16(B.data() + ifd, big);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t e = uint64_t(ifd) + 2 + 12ull * i;
    if (e + 12 > B.size()) return;
    uint8_t* p = B.data() + e;
    if (IEGet16(p, big) == 274 && IEGet16(p + 2, big) == 3) {
      big ? IEPutBE16(p + 8, 1) : IEPutLE16(p + 8, 1);
      return;
    }
  }
}

// libheif refuses a side of kLibraryMaxSide and more (its own security
// limit, 32768 in 1.15). The record's largest side lowers it, never raises
// it; a record switched off leaves it as it is.
constexpr int64_t kLibraryMaxSide = 32768;

void SetLibraryLimits(heif_context* Ctx) {
  const TIELimits& L = Limits();
  if (L.Enabled && L.MaxSide + 1 < kLibraryMaxSide) heif_context_set_maximum_image_size_limit(Ctx, int(L.MaxSide + 1));
}

class THeifDecoder : public TRawDecoder {
protected:
  int Parse(std::string& Reason) override {
    if (!HeifLoaded()) return Reason = "HEIF: " + gHeif.Why(), -1;
    if (!IsHeifContent(Data(), Size())) return Reason = NotHeifReason(Data(), Size()), -1;
    // Every item's decoded size against the coded bytes behind it, before
    // libheif sizes anything (see heifitems.h).
    if (!heif::CheckItems(Data(), Size(), Reason)) return -1;
    fCtx.reset(heif_context_alloc());
    SetLibraryLimits(fCtx.get());
    heif_error e = heif_context_read_from_memory_without_copy(fCtx.get(), Data(), Size(), nullptr);
    if (e.code != heif_error_Ok) return Reason = HeifReason(e.message), -1;
    const int n = heif_context_get_number_of_top_level_images(fCtx.get());
    if (n <= 0) return Reason = "HEIF: the file holds no image", -1;
    fIds.resize(size_t(n));
    heif_context_get_list_of_top_level_image_IDs(fCtx.get(), fIds.data(), n);
    heif_item_id primary = 0;
    if (heif_context_get_primary_image_ID(fCtx.get(), &primary).code == heif_error_Ok) {
      auto it = std::find(fIds.begin(), fIds.end(), primary);
      if (it != fIds.end()) std::rotate(fIds.begin(), it, it + 1);
    }
    return n;
  }

  // The handle's size and layout now; the pixels when asked for, straight
  // into the caller's rows (Acquire gives the handle again then).
  bool DecodeHandle(heif_image_handle* H, std::function<THandle()> Acquire, TRawImage& Out, std::string& Reason) {
    const int w = heif_image_handle_get_width(H), h = heif_image_handle_get_height(H);
    const bool alpha = heif_image_handle_has_alpha_channel(H) != 0;
    const bool deep = heif_image_handle_get_luma_bits_per_pixel(H) > 8 && !alpha;
    // The ratio rule was applied to the items at Parse; here the bounds of
    // the record on what the reader allocates for the handle.
    if (!CheckDecodedSize("HEIF", w, h, deep ? 48 : alpha ? 32 : 24, -1, Reason)) return false;
    TRawFrame& f = Out.Frame;
    f.Width = uint32_t(w), f.Height = uint32_t(h);
    f.Format = deep ? TRawFormat::RGB48 : alpha ? TRawFormat::BGRA32 : TRawFormat::BGR24;
    f.Stride = size_t(w) * (deep ? 6 : alpha ? 4 : 3);
    Out.SetFormatFromRaw();
    auto self = shared_from_this();
    const bool avif = IsAvif();
    Out.Direct = [self, Acquire, w, h, alpha, deep, avif](uint8_t* Dst, size_t Stride, std::string& R) {
      THandle handle = Acquire();
      if (!handle) return R = "HEIF: the image cannot be found again", false;
      heif_decoding_options* opt = heif_decoding_options_alloc();
      opt->convert_hdr_to_8bit = deep ? 0 : 1;
      heif_image* raw = nullptr;
      const heif_chroma chroma = deep ? heif_chroma_interleaved_RRGGBB_LE
                                      : alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
      // The decoders under libheif print what they find wrong on the
      // standard error: those lines are caught for the warnings and the
      // reason, never shown on the terminal.
      TLibraryOutput Printed;
      heif_error e = heif_decode_image(handle.get(), &raw, heif_colorspace_RGB, chroma, opt);
      const std::vector<std::string> Lines = Printed.Finish();
      heif_decoding_options_free(opt);
      TImage img(raw);
      if (e.code != heif_error_Ok || !img) {
        const char* Format = avif ? "AVIF" : "HEIF";
        if (Lines.empty()) return R = std::string(Format) + HeifReason(e.message).substr(4), false;
        return R = std::string(Format) + ": the " + (avif ? "AV1" : "HEVC") + " decoder refused the image data: " +
                   Lines.front() + " (" + HeifReason(e.message).substr(6) + ")",
               false;
      }
      int stride = 0;
      const uint8_t* p = heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
      if (p == nullptr || heif_image_get_width(img.get(), heif_channel_interleaved) != w ||
          heif_image_get_height(img.get(), heif_channel_interleaved) != h)
        return R = "HEIF: the decoder gave no pixels of the image's size", false;
      const int bpp = deep ? 6 : alpha ? 4 : 3;
      const int range = deep ? heif_image_get_bits_per_pixel_range(img.get(), heif_channel_interleaved) : 8;
      const int shift = std::clamp(16 - range, 0, 15);
      for (int y = 0; y < h; ++y) {
        const uint8_t* s = p + size_t(y) * stride;
        uint8_t* d = Dst + size_t(y) * Stride;
        if (deep) {
          // 16-bit samples scaled up as the reference converter does.
          for (int x = 0; x < w * 3; ++x) {
            const uint16_t v = IEGetLE16(s + 2 * x);
            const uint16_t o = shift == 0 ? v : uint16_t((v << shift) | (v >> std::max(range - shift, 0)));
            std::memcpy(d + 2 * x, &o, 2);
          }
        } else if (!alpha) {
          IECopySwapRedBlue(s, d, w);
        } else {
          for (int x = 0; x < w; ++x, s += bpp, d += bpp) {
            d[0] = s[2], d[1] = s[1], d[2] = s[0];
            if (alpha) d[3] = s[3];
          }
        }
      }
      return true;
    };
    return true;
  }

  THandle Handle(int Index) {
    heif_image_handle* h = nullptr;
    if (heif_context_get_image_handle(fCtx.get(), fIds[size_t(Index)], &h).code != heif_error_Ok) return nullptr;
    return THandle(h);
  }

  static THandle ThumbOf(heif_image_handle* Main) {
    heif_item_id id = 0;
    if (Main == nullptr || heif_image_handle_get_list_of_thumbnail_IDs(Main, &id, 1) < 1) return nullptr;
    heif_image_handle* t = nullptr;
    if (heif_image_handle_get_thumbnail(Main, id, &t).code != heif_error_Ok) return nullptr;
    return THandle(t);
  }

  bool Decode(int Index, TRawImage& Out, std::string& Reason) override {
    THandle handle = Handle(Index);
    if (!handle) return Reason = "HEIF: the image cannot be read", false;
    auto self = std::static_pointer_cast<THeifDecoder>(shared_from_this());
    return DecodeHandle(handle.get(), [self, Index] { return self->Handle(Index); }, Out, Reason);
  }

  bool Thumbnail(int Index, TRawImage& Out) override {
    THandle main = Handle(Index);
    THandle thumb = ThumbOf(main.get());
    if (!thumb) return false;
    auto self = std::static_pointer_cast<THeifDecoder>(shared_from_this());
    std::string why;
    return DecodeHandle(thumb.get(), [self, Index] { return ThumbOf(self->Handle(Index).get()); }, Out, why);
  }

  std::vector<uint8_t> Metadata(int Index) override {
    heif_image_handle* h = nullptr;
    if (heif_context_get_image_handle(fCtx.get(), fIds[size_t(Index)], &h).code != heif_error_Ok) return {};
    THandle handle(h);
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1) return {};
    const size_t n = heif_image_handle_get_metadata_size(handle.get(), id);
    if (n < 4 || n > Size()) return {};
    std::vector<uint8_t> b(n);
    if (heif_image_handle_get_metadata(handle.get(), id, b.data()).code != heif_error_Ok) return {};
    // Four bytes give the offset of the TIFF header behind them.
    const uint64_t off = 4ull + IEGetBE32(b.data());
    if (off >= n) return {};
    b.erase(b.begin(), b.begin() + int64_t(off));
    OrientationToOne(b);
    return b;
  }

  bool ResolutionInMetadata() const override { return true; }

  // Whether the file's main brand is AVIF's (still picture or sequence).
  bool IsAvif() const {
    const heif_brand2 brand = HeifLoaded() && HeadSize() >= 12 ? heif_read_main_brand(Head(), int(HeadSize())) : 0;
    return brand == heif_fourcc('a', 'v', 'i', 'f') || brand == heif_fourcc('a', 'v', 'i', 's');
  }

  TCodecInfo Info() const override {
    const bool Lib = HeifLoaded();
    const bool avif = IsAvif();
    return {avif ? guids::DecoderAvif : guids::DecoderHeif, avif ? "AVIF Decoder" : "HEIF Decoder",
            avif ? ".avif,.avifs" : ".heic,.heif,.heics,.heifs,.avcs", Lib ? heif_get_version() : "", "libheif"};
  }

private:
  std::unique_ptr<heif_context, TCtxFree> fCtx;
  std::vector<heif_item_id> fIds;
};

}  // namespace

void AddHeifRows(std::vector<TCodecRow>& Rows) {
  Rows.push_back({guids::ContainerHeif, &IsHeifContent, [] { return std::make_shared<THeifDecoder>(); }, nullptr});
}

}  // namespace lmr::imaging
