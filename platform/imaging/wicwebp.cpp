// WebP decoder over libwebp and its demuxer.
//
// A still image decodes straight into the frame's rows. In an animation
// frame i is the canvas composed up to frame i (blending and disposal as the
// file says); frames asked for in order continue from the previous canvas,
// so reading every frame of one decoder costs one pass. The canvas is
// composed here, one canvas for the whole animation: each frame costs its
// own rectangle (decode, blend, dispose), not a copy of the canvas, so a
// large canvas with small frames stays cheap. The blending takes the integer
// steps of the library's own compositor, so frames match its canvases to
// the bit. The EXIF chunk is the metadata.
//
// The limits record weighs the canvas, and the pixels all frames decode to,
// against the frames' coded data, not the file's size: metadata chunks
// decode to nothing, and padding there must not make room for a canvas.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/rtl/ielimitsrec.h"
#include "platform/imaging/wicraw.h"
#include "platform/rtl/rtlsyslib.h"

namespace lmr::imaging {

namespace {

// libwebp and its demuxer are opened on the first WebP file, so that other
// loads do not pay for them. The header's inline WebPDemux and
// WebPGetFeatures call the libraries' versioned entries, which are called
// here directly with the same versions.
#define LMR_WEBP_FUNCTIONS(X) \
  X(WebPGetFeaturesInternal) X(WebPDecodeBGRAInto) X(WebPDecodeBGRInto) X(WebPGetDecoderVersion)
#define LMR_WEBP_DEMUX_FUNCTIONS(X)                                                                                 \
  X(WebPDemuxInternal) X(WebPDemuxDelete) X(WebPDemuxGetI) X(WebPDemuxGetFrame) X(WebPDemuxNextFrame)              \
  X(WebPDemuxReleaseIterator) X(WebPDemuxGetChunk) X(WebPDemuxReleaseChunkIterator)
LMR_WEBP_FUNCTIONS(IE_SYSTEM_POINTER)
LMR_WEBP_DEMUX_FUNCTIONS(IE_SYSTEM_POINTER)

TIESystemLibrary gWebp("libwebp.so.7");
TIESystemLibrary gWebpDemux("libwebpdemux.so.2");

// Opens both libraries once; false with the reason when one is missing.
bool WebpLoaded(std::string& Reason) {
  if (!gWebp.Open({LMR_WEBP_FUNCTIONS(IE_SYSTEM_SLOT)})) return Reason = "WebP: " + gWebp.Why(), false;
  if (!gWebpDemux.Open({LMR_WEBP_DEMUX_FUNCTIONS(IE_SYSTEM_SLOT)})) return Reason = "WebP: " + gWebpDemux.Why(), false;
  return true;
}

bool IsWebpContent(const uint8_t* Data, size_t Size) {
  return Size >= 12 && std::memcmp(Data, "RIFF", 4) == 0 && std::memcmp(Data + 8, "WEBP", 4) == 0;
}

struct TDemuxFree {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct TFree {
  void operator()(uint8_t* p) const { std::free(p); }
};

// One frame of an animation as the demuxer describes it; Data points into
// the decoder's copy of the file.
struct TWebpFrame {
  uint32_t X = 0, Y = 0, Width = 0, Height = 0;
  bool Alpha = false, Blend = false, DisposeToBackground = false;
  const uint8_t* Data = nullptr;
  size_t Size = 0;
};

// Src over Dst (B, G, R, A, straight alpha) in the library compositor's
// integer steps: an opaque source replaces, a transparent one leaves Dst.
inline void BlendPixel(const uint8_t* Src, uint8_t* Dst) {
  const uint32_t sa = Src[3];
  if (sa == 255) {
    std::memcpy(Dst, Src, 4);
    return;
  }
  if (sa == 0) return;
  const uint32_t da = (uint32_t(Dst[3]) * (256 - sa)) >> 8;
  const uint32_t a = sa + da;
  const uint32_t scale = (1u << 24) / a;
  for (int c = 0; c < 3; ++c) Dst[c] = uint8_t(((Src[c] * sa + Dst[c] * da) * scale) >> 24);
  Dst[3] = uint8_t(a);
}

class TWebpDecoder : public TRawDecoder {
protected:
  int Parse(std::string& Reason) override {
    if (!IsWebpContent(Data(), Size())) return Reason = "WebP: the data is not a WebP file", -1;
    if (!WebpLoaded(Reason)) return -1;
    WebPData d{Data(), Size()};
    fDemux.reset(WebPDemuxInternal(&d, 0, nullptr, WEBP_DEMUX_ABI_VERSION));
    if (!fDemux) return Reason = "WebP: the file structure cannot be read (damaged or cut short)", -1;
    fWidth = WebPDemuxGetI(fDemux.get(), WEBP_FF_CANVAS_WIDTH);
    fHeight = WebPDemuxGetI(fDemux.get(), WEBP_FF_CANVAS_HEIGHT);
    const uint32_t flags = WebPDemuxGetI(fDemux.get(), WEBP_FF_FORMAT_FLAGS);
    fAnimated = (flags & ANIMATION_FLAG) != 0;
    const uint32_t n = WebPDemuxGetI(fDemux.get(), WEBP_FF_FRAME_COUNT);
    if (n == 0) return Reason = "WebP: the file holds no frame", -1;
    if (!RawCheckCount("WebP", "frames", n, Reason) || !ReadFrames(Reason)) return -1;
    if (!fAnimated) {
      WebPBitstreamFeatures feat;
      if (WebPGetFeaturesInternal(Data(), Size(), &feat, WEBP_DECODER_ABI_VERSION) != VP8_STATUS_OK)
        return Reason = "WebP: the image header cannot be read", -1;
      fAlpha = feat.has_alpha != 0;
      return 1;
    }
    fAlpha = (flags & ALPHA_FLAG) != 0;
    if (n > uint32_t(INT32_MAX)) return Reason = "WebP: too many frames", -1;
    return int(n);
  }

  // The frames' rectangles and coded data, checked against the canvas and
  // the limits record before any pixel is decoded.
  bool ReadFrames(std::string& Reason) {
    WebPIterator it;
    if (!WebPDemuxGetFrame(fDemux.get(), 1, &it)) return Reason = "WebP: the first frame cannot be found", false;
    int64_t coded = 0;
    double decoded = 0;
    do {
      TWebpFrame f;
      f.X = uint32_t(it.x_offset), f.Y = uint32_t(it.y_offset);
      f.Width = uint32_t(it.width), f.Height = uint32_t(it.height);
      f.Alpha = it.has_alpha != 0;
      f.Blend = it.blend_method == WEBP_MUX_BLEND;
      f.DisposeToBackground = it.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND;
      f.Data = it.fragment.bytes, f.Size = it.fragment.size;
      if (it.x_offset < 0 || it.y_offset < 0 || f.Width == 0 || f.Height == 0 || f.X + uint64_t(f.Width) > fWidth ||
          f.Y + uint64_t(f.Height) > fHeight) {
        Reason = IEFormat("WebP: frame %d (%u x %u at %u, %u) lies outside the %u x %u canvas (damaged file)",
                          it.frame_num - 1, f.Width, f.Height, f.X, f.Y, fWidth, fHeight);
        WebPDemuxReleaseIterator(&it);
        return false;
      }
      coded += int64_t(f.Size);
      decoded += double(f.Width) * f.Height * 4;
      fFrames.push_back(f);
    } while (WebPDemuxNextFrame(&it));
    WebPDemuxReleaseIterator(&it);
    if (!CheckDecodedSize("WebP", fWidth, fHeight, 32, coded, Reason)) return false;
    return !fAnimated || CheckFramesTotal(decoded, coded, Reason);
  }

  // Composing costs each frame's rectangle: all frames together are weighed
  // against the coded data by the record's ratio rule, as one image is.
  bool CheckFramesTotal(double Decoded, int64_t Coded, std::string& Reason) const {
    const TIELimits& L = Limits();
    if (!L.Enabled || Decoded <= double(L.FreeBytes) || Decoded <= double(Coded) * L.Ratio(TIEDataCoding::Any))
      return true;
    Reason = IEFormat("WebP: %zu frames decode to %s from %s of frame data; probably a corrupt or crafted file",
                      fFrames.size(), IEFormatBytes(Decoded).c_str(), IEFormatBytes(double(Coded)).c_str());
    return false;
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
      auto decode = [&](const uint8_t* In, size_t InSize) {
        return (fAlpha ? WebPDecodeBGRAInto(In, InSize, Dst, total, int(Stride))
                       : WebPDecodeBGRInto(In, InSize, Dst, total, int(Stride))) != nullptr;
      };
      // The image's own chunks: damaged coded data that run on past them
      // would otherwise take the chunks after them (metadata) for picture
      // data, in silence.
      const TWebpFrame& f = fFrames.front();
      if (decode(f.Data, f.Size)) return true;
      if (!decode(Data(), Size()))
        return Reason = "WebP: the image data cannot be decoded (damaged or cut short)", false;
      Reason = "WebP: the coded image runs past the end of its chunk (damaged data); the picture is decoded with the "
               "bytes after it and is likely wrong";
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
  // BGRA, owned by the decoder); null with a reason.
  const uint8_t* Canvas(int Index, std::string& Reason) {
    // The same frame again (its rows asked for twice): the canvas is still it.
    if (fCanvas && Index == fNext - 1) return fCanvas.get();
    // Go on from the last canvas, or start again (transparent) for an
    // earlier frame. Memory from calloc: a large canvas costs no clearing.
    if (!fCanvas || Index < fNext) {
      fCanvas.reset(static_cast<uint8_t*>(std::calloc(size_t(fWidth) * fHeight, 4)));
      fNext = 0;
      if (!fCanvas) return Reason = "WebP: not enough memory for the animation's canvas", nullptr;
    }
    while (fNext <= Index) {
      if (!Compose(size_t(fNext), Reason)) {
        fCanvas.reset();
        fNext = 0;
        return nullptr;
      }
      ++fNext;
    }
    return fCanvas.get();
  }

  // Frame I onto the canvas holding frame I - 1: the previous frame's
  // disposal, then this frame decoded into its own rectangle and copied or
  // blended there.
  bool Compose(size_t I, std::string& Reason) {
    const TWebpFrame& f = fFrames[I];
    const TWebpFrame* prev = I > 0 ? &fFrames[I - 1] : nullptr;
    if (prev != nullptr && prev->DisposeToBackground) ClearRect(*prev);
    // A key frame starts from a transparent canvas (the first frame, one
    // covering the canvas without blending, or one after the whole canvas
    // was disposed): its pixels are copied, as the library's compositor
    // does, not blended over transparency.
    const bool full = f.Width == fWidth && f.Height == fHeight;
    const bool key = prev == nullptr || ((!f.Alpha || !f.Blend) && full) ||
                     (prev->DisposeToBackground && ((prev->Width == fWidth && prev->Height == fHeight) || fPrevKey));
    fPrevKey = key;
    const size_t row = size_t(f.Width) * 4;
    std::unique_ptr<uint8_t, TFree> px(static_cast<uint8_t*>(std::malloc(row * f.Height)));
    if (!px) return Reason = "WebP: not enough memory for a frame", false;
    if (WebPDecodeBGRAInto(f.Data, f.Size, px.get(), row * f.Height, int(row)) == nullptr)
      return Reason = IEFormat("WebP: frame %zu of the animation cannot be decoded (damaged or cut short)", I), false;
    for (uint32_t y = 0; y < f.Height; ++y) {
      const uint8_t* s = px.get() + y * row;
      uint8_t* d = fCanvas.get() + ((size_t(f.Y) + y) * fWidth + f.X) * 4;
      if (key || !f.Blend) {
        std::memcpy(d, s, row);
        continue;
      }
      // Over a disposed rectangle there is nothing to blend with.
      for (uint32_t x = 0; x < f.Width; ++x, s += 4, d += 4) {
        if (prev->DisposeToBackground && Inside(*prev, f.X + x, f.Y + y))
          std::memcpy(d, s, 4);
        else
          BlendPixel(s, d);
      }
    }
    return true;
  }

  static bool Inside(const TWebpFrame& F, uint32_t X, uint32_t Y) {
    return X >= F.X && X - F.X < F.Width && Y >= F.Y && Y - F.Y < F.Height;
  }

  // Disposal to the background: the frame's rectangle becomes transparent.
  void ClearRect(const TWebpFrame& F) {
    for (uint32_t y = 0; y < F.Height; ++y)
      std::memset(fCanvas.get() + ((size_t(F.Y) + y) * fWidth + F.X) * 4, 0, size_t(F.Width) * 4);
  }

  std::vector<uint8_t> Metadata(int) override {
    WebPChunkIterator it;
    if (!fDemux || !WebPDemuxGetChunk(fDemux.get(), "EXIF", 1, &it)) return {};
    std::vector<uint8_t> b(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
    // Some writers keep the JPEG segment's "Exif\0\0" in front of the TIFF header.
    if (b.size() >= 6 && std::memcmp(b.data(), "Exif\0\0", 6) == 0) b.erase(b.begin(), b.begin() + 6);
    return b;
  }

  bool ResolutionInMetadata() const override { return true; }

  TCodecInfo Info() const override {
    std::string Why;
    const int v = WebpLoaded(Why) ? WebPGetDecoderVersion() : -1;
    return {guids::DecoderWebp, "WebP Decoder", ".webp",
            v < 0 ? std::string()
                  : std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF),
            "libwebp"};
  }

private:
  std::unique_ptr<WebPDemuxer, TDemuxFree> fDemux;
  std::vector<TWebpFrame> fFrames;
  // The canvas of frame fNext - 1; whether that frame was a key frame.
  std::unique_ptr<uint8_t, TFree> fCanvas;
  int fNext = 0;
  bool fPrevKey = false;
  uint32_t fWidth = 0, fHeight = 0;
  bool fAnimated = false, fAlpha = false;
};

}  // namespace

void AddWebpRows(std::vector<TCodecRow>& Rows) {
  Rows.push_back({guids::ContainerWebp, &IsWebpContent, [] { return std::make_shared<TWebpDecoder>(); }, nullptr});
}

}  // namespace lmr::imaging
