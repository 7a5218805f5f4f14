// WebP decoder over libwebp and its demuxer.
//
// A still image decodes straight into the frame's rows. In an animation
// frame i is the canvas composed up to frame i (blending and disposal as the
// file says); frames asked for in order continue from the previous canvas,
// so reading every frame of one decoder costs one pass. The EXIF chunk is
// the metadata.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "platform/imaging/wicraw.h"

namespace lmr::imaging {

namespace {

bool IsWebpContent(const uint8_t* Data, size_t Size) {
  return Size >= 12 && std::memcmp(Data, "RIFF", 4) == 0 && std::memcmp(Data + 8, "WEBP", 4) == 0;
}

struct TDemuxFree {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct TAnimFree {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

class TWebpDecoder : public TRawDecoder {
protected:
  int Parse(std::string& Reason) override {
    if (!IsWebpContent(Data(), Size())) return Reason = "WebP: the data is not a WebP file", -1;
    WebPData d{Data(), Size()};
    fDemux.reset(WebPDemux(&d));
    if (!fDemux) return Reason = "WebP: the file structure cannot be read (damaged or cut short)", -1;
    fWidth = WebPDemuxGetI(fDemux.get(), WEBP_FF_CANVAS_WIDTH);
    fHeight = WebPDemuxGetI(fDemux.get(), WEBP_FF_CANVAS_HEIGHT);
    const uint32_t flags = WebPDemuxGetI(fDemux.get(), WEBP_FF_FORMAT_FLAGS);
    fAnimated = (flags & ANIMATION_FLAG) != 0;
    const uint32_t n = WebPDemuxGetI(fDemux.get(), WEBP_FF_FRAME_COUNT);
    if (n == 0) return Reason = "WebP: the file holds no frame", -1;
    if (!CheckDecodedSize("WebP", fWidth, fHeight, 32, int64_t(Size()), Reason)) return -1;
    if (!fAnimated) {
      WebPBitstreamFeatures feat;
      if (WebPGetFeatures(Data(), Size(), &feat) != VP8_STATUS_OK)
        return Reason = "WebP: the image header cannot be read", -1;
      fAlpha = feat.has_alpha != 0;
      return 1;
    }
    fAlpha = (flags & ALPHA_FLAG) != 0;
    if (n > uint32_t(INT32_MAX)) return Reason = "WebP: too many frames", -1;
    return int(n);
  }

  // The pixels go straight into the caller's rows when asked for.
  bool Decode(int Index, TRawImage& Out, std::string& Reason) override {
    TRawFrame& f = Out.Frame;
    f.Width = fWidth, f.Height = fHeight;
    f.Format = fAlpha ? TRawFormat::BGRA32 : TRawFormat::BGR24;
    f.Stride = size_t(fWidth) * (fAlpha ? 4 : 3);
    Out.SetFormatFromRaw();
    auto self = std::static_pointer_cast<TWebpDecoder>(shared_from_this());
    Out.Direct = [self, Index](uint8_t* Dst, size_t Stride, std::string& R) { return self->Fill(Index, Dst, Stride, R); };
    // An animation's canvas splits into colour and alpha rows with no copy between.
    if (fAnimated && fAlpha)
      Out.DirectSplit = [self, Index](uint8_t* C, size_t CS, uint8_t* A, size_t AS, bool& Opaque, std::string& R) {
        const uint8_t* canvas = self->Canvas(Index, R);
        if (canvas == nullptr) return false;
        Opaque = SplitBgra(canvas, size_t(self->fWidth) * 4, self->fWidth, self->fHeight, C, CS, A, AS);
        return true;
      };
    (void)Reason;
    return true;
  }

  bool Fill(int Index, uint8_t* Dst, size_t Stride, std::string& Reason) {
    const size_t total = Stride * fHeight;
    if (!fAnimated) {
      const uint8_t* ok = fAlpha ? WebPDecodeBGRAInto(Data(), Size(), Dst, total, int(Stride))
                                 : WebPDecodeBGRInto(Data(), Size(), Dst, total, int(Stride));
      if (ok == nullptr) return Reason = "WebP: the image data cannot be decoded (damaged or cut short)", false;
      return true;
    }
    const uint8_t* canvas = Canvas(Index, Reason);
    if (canvas == nullptr) return false;
    for (uint32_t y = 0; y < fHeight; ++y) {
      const uint8_t* s = canvas + size_t(y) * fWidth * 4;
      uint8_t* d = Dst + size_t(y) * Stride;
      if (fAlpha) {
        std::memcpy(d, s, size_t(fWidth) * 4);
      } else {
        for (uint32_t x = 0; x < fWidth; ++x, d += 3, s += 4) d[0] = s[0], d[1] = s[1], d[2] = s[2];
      }
    }
    return true;
  }

  // The animation's canvas composed up to frame Index (fWidth x fHeight
  // BGRA, owned by the animation decoder); null with a reason.
  const uint8_t* Canvas(int Index, std::string& Reason) {
    // The same frame again (its rows asked for twice): the canvas is still it.
    if (fAnim && fCanvas != nullptr && Index == fNext - 1) return fCanvas;
    // Go on from the last canvas, or start again for an earlier frame.
    if (!fAnim || Index < fNext) {
      WebPAnimDecoderOptions o;
      WebPAnimDecoderOptionsInit(&o);
      o.color_mode = MODE_BGRA;
      o.use_threads = 0;
      WebPData d{Data(), Size()};
      fAnim.reset(WebPAnimDecoderNew(&d, &o));
      fNext = 0;
      fCanvas = nullptr;
      if (!fAnim) return Reason = "WebP: the animation cannot be read", nullptr;
    }
    int ts = 0;
    while (fNext <= Index) {
      if (!WebPAnimDecoderGetNext(fAnim.get(), &fCanvas, &ts)) {
        fAnim.reset();
        fCanvas = nullptr;
        return Reason = IEFormatFrame(fNext), nullptr;
      }
      ++fNext;
    }
    return fCanvas;
  }

  std::vector<uint8_t> Metadata(int) override {
    WebPChunkIterator it;
    if (!WebPDemuxGetChunk(fDemux.get(), "EXIF", 1, &it)) return {};
    std::vector<uint8_t> b(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
    // Some writers keep the JPEG segment's "Exif\0\0" in front of the TIFF header.
    if (b.size() >= 6 && std::memcmp(b.data(), "Exif\0\0", 6) == 0) b.erase(b.begin(), b.begin() + 6);
    return b;
  }

  bool ResolutionInMetadata() const override { return true; }

  TCodecInfo Info() const override {
    const int v = WebPGetDecoderVersion();
    return {guids::DecoderWebp, "WebP Decoder", ".webp",
            std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF),
            "libwebp"};
  }

private:
  static std::string IEFormatFrame(int i) {
    return "WebP: frame " + std::to_string(i) + " of the animation cannot be decoded (damaged or cut short)";
  }
  std::unique_ptr<WebPDemuxer, TDemuxFree> fDemux;
  std::unique_ptr<WebPAnimDecoder, TAnimFree> fAnim;
  int fNext = 0;
  uint8_t* fCanvas = nullptr;  // the canvas of frame fNext - 1
  uint32_t fWidth = 0, fHeight = 0;
  bool fAnimated = false, fAlpha = false;
};

}  // namespace

void AddWebpRows(std::vector<TCodecRow>& Rows) {
  Rows.push_back({guids::ContainerWebp, &IsWebpContent, [] { return std::make_shared<TWebpDecoder>(); }, nullptr});
}

}  // namespace lmr::imaging
