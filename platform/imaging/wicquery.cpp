// The component's hook for the metadata query reader over TIFF-structured
// blocks, and the resolution read through any query reader.
#include <atomic>

#include "platform/imaging/wicraw.h"

namespace lmr::imaging {

namespace {

std::atomic<TTiffQueryReaderFactory> gTiffQueryReaderFactory{nullptr};

// Without an installed reader a block answers no query.
class TNoMetadata : public IWICMetadataQueryReader {
public:
  HRESULT GetMetadataByName(const std::string&, PROPVARIANT* V) override {
    PropVariantClear(*V);
    return WINCODEC_ERR_COMPONENTNOTFOUND;
  }
};

}  // namespace

void SetTiffQueryReaderFactory(TTiffQueryReaderFactory Factory) { gTiffQueryReaderFactory.store(Factory); }

std::shared_ptr<IWICMetadataQueryReader> MakeTiffQueryReader(std::vector<uint8_t> Block, bool App1) {
  if (TTiffQueryReaderFactory F = gTiffQueryReaderFactory.load()) return F(std::move(Block), App1);
  return std::make_shared<TNoMetadata>();
}

void ResolutionFromMetadata(IWICMetadataQueryReader& Query, bool App1, TRawFrame& Frame) {
  const std::string ifd = App1 ? "/app1/ifd/" : "/ifd/";
  auto get = [&](uint16_t Tag, PROPVARIANT& V) {
    return SUCCEEDED(Query.GetMetadataByName(ifd + "{ushort=" + std::to_string(Tag) + "}", &V));
  };
  // Centimetres (unit 3) or inches; the library's readers take values
  // without a unit (1) as inches too, as cameras that write 72 mean them.
  PROPVARIANT v;
  const bool cm = get(296, v) && (v.vt == VT_UI2 || v.vt == VT_UI4) && v.Int == 3;
  auto perInch = [&](uint16_t Tag) {
    PROPVARIANT r;
    if (!get(Tag, r)) return 0.0;
    double d = 0;
    if (r.vt == VT_UI8 && (r.Packed >> 32) != 0) d = double(uint32_t(r.Packed)) / double(uint32_t(r.Packed >> 32));
    if (r.vt == VT_UI2 || r.vt == VT_UI4) d = double(r.Int);
    return cm ? d * 2.54 : d;
  };
  const double x = perInch(282), y = perInch(283);
  if (!(x > 0 && x < 1e6 && y > 0 && y < 1e6)) return;
  Frame.DpiX = x;
  Frame.DpiY = y;
}

}  // namespace lmr::imaging
