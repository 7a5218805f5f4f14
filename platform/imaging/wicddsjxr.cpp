// DDS and HD Photo as decoders and encoders of the component, over the
// plain codec functions of ddscodec.h and jxrcodec.h.
//
// Layouts the reader has no pixel format for are handed over as 32bppBGRA
// when they carry alpha (grey with alpha, 16-bit and float RGBA), so the
// transparency reaches the bitmap; float images without real alpha as
// 24bppBGR. A build without those codec sources has neither row: the types
// fail cleanly as any format without a decoder does.
#include <cstring>

#include "platform/imaging/wicraw.h"

#if LMR_IMAGING_DDS
#include "platform/imaging/ddscodec.h"
#endif
#if LMR_IMAGING_JXR
#include "platform/imaging/jxrcodec.h"
#endif

namespace lmr::imaging {

using namespace guids;

namespace {

// Rewrites a decoded frame in place when its layout is grey with alpha, RGBA64 or RGBAFloat, and
// sets the image's format from the frame at each exit. Other layouts keep their pixels. The
// attribute covers a build with both codecs switched off, where nothing calls it.
[[maybe_unused]] void Normalize(TRawImage& Img) {
  TRawFrame& f = Img.Frame;
  if (f.Format == TRawFormat::GrayAlpha8) {
    TRawFrame o;
    o.Width = f.Width, o.Height = f.Height, o.Format = TRawFormat::BGRA32, o.Stride = size_t(f.Width) * 4;
    o.DpiX = f.DpiX, o.DpiY = f.DpiY, o.Metadata = std::move(f.Metadata);
    o.Pixels.resize(o.Stride * o.Height);
    for (uint32_t y = 0; y < f.Height; ++y) {
      const uint8_t* s = f.Pixels.data() + size_t(y) * f.Stride;
      uint8_t* d = o.Pixels.data() + size_t(y) * o.Stride;
      // Grey goes into all three colours and alpha is kept: the pair 200, 128 becomes 200, 200,
      // 200, 128.
      for (uint32_t x = 0; x < f.Width; ++x, s += 2, d += 4) d[0] = d[1] = d[2] = s[0], d[3] = s[1];
    }
    f = std::move(o);
    Img.SetFormatFromRaw();
    return;
  }
  Img.SetFormatFromRaw();
  if (f.Format != TRawFormat::RGBA64 && f.Format != TRawFormat::RGBAFloat) return;
  // One pixel that is not opaque settles the question, so both loops stop there; a fully opaque
  // image is read to the end. The result selects the layout ToRawLayout produces.
  bool alpha = false;
  for (uint32_t y = 0; y < f.Height && !alpha; ++y) {
    const uint8_t* s = f.Pixels.data() + size_t(y) * f.Stride;
    for (uint32_t x = 0; x < f.Width && !alpha; ++x) {
      if (f.Format == TRawFormat::RGBA64) {
        uint16_t a;
        std::memcpy(&a, s + 8 * x + 6, 2);
        alpha = a != 0xFFFF;
      } else {
        float a;
        std::memcpy(&a, s + 16 * x + 12, 4);
        // Written as a negation so that NaN counts as transparency, while values above 1.0 count
        // as opaque.
        alpha = !(a >= 1.0f);
      }
    }
  }
  TRawFrame o;
  ToRawLayout(Img, o, alpha);
  f = std::move(o);
  Img.SetFormatFromRaw();
}

#if LMR_IMAGING_DDS
class TDdsDecoder : public TRawDecoder {
protected:
  int Parse(std::string& Reason) override { return DdsFrameCount(Data(), Size(), Reason); }
  bool Decode(int Index, TRawImage& Out, std::string& Reason) override {
    if (!DdsDecodeFrame(Data(), Size(), Index, Out.Frame, Reason)) return false;
    Normalize(Out);
    return true;
  }
  TCodecInfo Info() const override { return {DecoderDds, "DDS Decoder", ".dds", "1.0", "MORVA Lumora"}; }
};

class TDdsEncoder : public TRawEncoder {
public:
  // Any layout but 32bppBGRA is answered with 24bppBGR, so alpha reaches the DDS encoder only from
  // that one layout.
  TGuid Accept(const TGuid& A) const override { return A == PF32bppBGRA ? A : PF24bppBGR; }

protected:
  bool Encode(const TRawImage& Img, const TOptions&, std::vector<uint8_t>& Out, std::string& Reason) override {
    return DdsEncode(Img.Frame, Out, Reason);
  }
  TCodecInfo Info() const override {
    return {GuidFromString("{A61DDE94-66CE-4AC1-881B-71680588895E}"), "DDS Encoder", ".dds", "1.0", "MORVA Lumora"};
  }
};
#endif

#if LMR_IMAGING_JXR
class TJxrDecoder : public TRawDecoder {
protected:
  int Parse(std::string& Reason) override { return JxrFrameCount(Data(), Size(), Reason); }
  // Reads the frame's shape first and lets the layout choose the path: three layouts are decoded
  // here at once, the rest only get their format and a Direct callback. On that second path a true
  // result does not yet mean the pixels decoded; such a failure shows up in the callback's own
  // result and reason.
  bool Decode(int Index, TRawImage& Out, std::string& Reason) override {
    if (!JxrFrameShape(Data(), Size(), Index, Out.Frame, Reason)) return false;
    const TRawFormat f = Out.Frame.Format;
    if (f == TRawFormat::GrayAlpha8 || f == TRawFormat::RGBA64 || f == TRawFormat::RGBAFloat) {
      // Layouts handed over converted: decoded whole, then converted.
      if (!JxrDecodeFrame(Data(), Size(), Index, Out.Frame, Reason)) return false;
      Normalize(Out);
      return true;
    }
    // The others go straight into the caller's rows when asked for.
    Out.SetFormatFromRaw();
    // The callback may run after this call has returned, so it holds a shared reference that keeps
    // the decoder alive along with the data it reads. This needs a decoder owned by a shared_ptr,
    // which the make_shared in AddDdsJxrRows provides.
    auto self = std::static_pointer_cast<TJxrDecoder>(shared_from_this());
    Out.Direct = [self, Index](uint8_t* Dst, size_t Stride, std::string& R) {
      return JxrDecodeFrameInto(self->Data(), self->Size(), Index, Dst, Stride, R);
    };
    return true;
  }
  TCodecInfo Info() const override { return {DecoderWmp, "WMPhoto Decoder", ".wdp,.jxr,.hdp", LMR_JXR_VERSION, "jxrlib"}; }
};

class TJxrEncoder : public TRawEncoder {
public:
  TGuid Accept(const TGuid& A) const override {
    // Five layouts pass unchanged. Anything else becomes 24bppBGR, so 64bppRGBA loses both its
    // alpha and its 16-bit depth.
    return A == PF8bppGray || A == PF16bppGray || A == PF32bppBGRA || A == PF48bppRGB ? A : PF24bppBGR;
  }

protected:
  bool Encode(const TRawImage& Img, const TOptions& O, std::vector<uint8_t>& Out, std::string& Reason) override {
    TJxrEncodeOptions jo;
    // Lossless wins over any stated quality. Otherwise a negative quality means none was given and
    // yields 0.9, and larger values are capped: 0.75 stays 0.75, 1.7 becomes 1.0.
    jo.Quality = O.Lossless ? 1.0f : O.ImageQuality >= 0 ? std::min(O.ImageQuality, 1.0f) : 0.9f;
    jo.UseAlpha = Img.Format == PF32bppBGRA;
    jo.HorizontalTileSlices = O.HorizontalTileSlices;
    jo.VerticalTileSlices = O.VerticalTileSlices;
    jo.FrequencyOrder = O.FrequencyOrder;
    jo.DpiX = Img.Frame.DpiX, jo.DpiY = Img.Frame.DpiY;
    return JxrEncode(Img.Frame, jo, Out, Reason);
  }
  TCodecInfo Info() const override {
    return {GuidFromString("{AC4CE3CB-E1C1-44CD-8215-5A1665509EC2}"), "WMPhoto Encoder", ".wdp,.jxr,.hdp",
            LMR_JXR_VERSION, "jxrlib"};
  }
};
#endif

}  // namespace

// Appends one row per codec built in, DDS ahead of HD Photo: the container identifier, the test
// that recognises the data, and the makers of decoder and encoder. Each maker call creates a fresh
// object, so no state is shared between pictures through these rows.
void AddDdsJxrRows(std::vector<TCodecRow>& Rows) {
#if LMR_IMAGING_DDS
  Rows.push_back({ContainerDds, &DdsIsFormat, [] { return std::make_shared<TDdsDecoder>(); },
                  [] { return std::make_shared<TDdsEncoder>(); }});
#endif
#if LMR_IMAGING_JXR
  Rows.push_back({ContainerWmp, &JxrIsFormat, [] { return std::make_shared<TJxrDecoder>(); },
                  [] { return std::make_shared<TJxrEncoder>(); }});
#endif
  (void)Rows;
}

}  // namespace lmr::imaging
