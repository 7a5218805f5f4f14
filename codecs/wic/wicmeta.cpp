// The imaging component's metadata query reader: answers "/ifd/{ushort=N}"
// style queries from a TIFF-structured block through the library's TIFF
// directory reader. The component stands below the library, so the library
// installs this reader into it at start-up (wicreg.cpp).
//
// Groups: "/ifd" (IFD0), "/ifd/exif" (tag 34665), "/ifd/gps" (34853),
// "/ifd/exif/interop" (40965 inside EXIF); with the JPEG layout every path
// starts with "/app1". Values take the component's type codes: BYTE 17
// (several: 4113), ASCII 30, SHORT 18, LONG 19, RATIONAL 21 (several: 4117),
// SBYTE 16, UNDEFINED 65, SSHORT 2, SLONG 3, SRATIONAL 20; other counts of the
// integer types give vectors of their type. The user comment goes by its
// character code to 30 (ASCII) or 31 (Unicode); the XP texts (UTF-16LE
// bytes) to 31.
#include <cstring>

#include "record/tiffifd.h"
#include "codecs/wic/iewic.h"
#include "platform/imaging/wicraw.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlstreams.h"

namespace lmr::imaging {

namespace {

enum TGroup { gIfd0, gExif, gGps, gInterop };

// The path's group and tag; false for any other query.
bool ParsePath(std::string Path, bool App1, TGroup& G, uint16_t& Tag) {
  if (App1) {
    if (Path.rfind("/app1", 0) != 0) return false;
    Path.erase(0, 5);
  }
  static const struct {
    const char* Prefix;
    TGroup Group;
  } kGroups[] = {{"/ifd/exif/interop/", gInterop}, {"/ifd/exif/", gExif}, {"/ifd/gps/", gGps}, {"/ifd/", gIfd0}};
  for (const auto& g : kGroups) {
    const size_t n = std::strlen(g.Prefix);
    if (Path.compare(0, n, g.Prefix) != 0) continue;
    const std::string rest = Path.substr(n);
    unsigned v = 0;
    char tail = 0;
    if (std::sscanf(rest.c_str(), "{ushort=%u}%c", &v, &tail) != 1 || v > 0xFFFF) return false;
    G = g.Group;
    Tag = uint16_t(v);
    return true;
  }
  return false;
}

std::u16string Utf16(const std::vector<uint8_t>& B, bool BigEndian) {
  std::u16string s;
  for (size_t i = 0; i + 1 < B.size(); i += 2) {
    const char16_t c = char16_t(IEGet16(B.data() + i, BigEndian));
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

class TTiffQueryReader : public IWICMetadataQueryReader {
public:
  TTiffQueryReader(std::vector<uint8_t> Block, bool App1) : fBlock(std::move(Block)), fApp1(App1), fStream(nullptr, 0) {
    fStream = TIEMemStream(fBlock.data(), int64_t(fBlock.size()));
    int32_t pages = 0;
    try {
      fOk[gIfd0] = OpenTiffPageReader(fStream, pages, 0, fIfd[gIfd0]);
      if (fOk[gIfd0]) {
        Sub(gIfd0, 34665, gExif);
        Sub(gIfd0, 34853, gGps);
        if (fOk[gExif]) Sub(gExif, 40965, gInterop);
      }
    } catch (const std::exception&) {
      // A block that cannot be read answers no query.
      for (bool& b : fOk) b = false;
    }
  }

  HRESULT GetMetadataByName(const std::string& Name, PROPVARIANT* V) override {
    PropVariantClear(*V);
    TGroup g;
    uint16_t tag;
    if (!ParsePath(Name, fApp1, g, tag)) return E_INVALIDARG;
    if (!fOk[g]) return WINCODEC_ERR_COMPONENTNOTFOUND;
    const TIETIFFIFDReader& r = fIfd[g];
    const int t = r.FindTAG(tag);
    if (t < 0) return WINCODEC_ERR_COMPONENTNOTFOUND;
    const uint16_t type = r.GetDataType(t);
    const int64_t num = r.GetDataNum(t);
    // Every value must lie inside the block: no count sizes more than it holds.
    const int64_t bytes = r.GetDataLengthInBytes(t);
    if (num < 1 || bytes <= 0 || bytes > int64_t(fBlock.size())) return WINCODEC_ERR_BADIMAGE;
    const bool big = !r.LittleEndian;
    if (g == gExif && tag == 37510) return UserComment(Raw(r, t, tag), big, *V);
    if (g == gIfd0 && tag >= 40091 && tag <= 40095) {
      V->vt = VT_LPWSTR;
      V->Wide = Utf16(Raw(r, t, tag), false);
      return S_OK;
    }
    switch (type) {
      case ttAscii:
        V->vt = VT_LPSTR;
        V->Text = r.ReadString(tag, true);
        return S_OK;
      case ttUndefined:
        V->vt = VT_BLOB;
        V->Bytes = Raw(r, t, tag);
        return S_OK;
      case ttByte: return Scalar(r, t, num, VT_UI1, *V);
      case ttSByte: return Scalar(r, t, num, VT_I1, *V);
      case ttShort: return Scalar(r, t, num, VT_UI2, *V);
      case ttSShort: return Scalar(r, t, num, VT_I2, *V);
      case ttLong: return Scalar(r, t, num, VT_UI4, *V);
      case ttSLong: return Scalar(r, t, num, VT_I4, *V);
      case ttRational: return Scalar(r, t, num, VT_UI8, *V);
      case ttSRational: return Scalar(r, t, num, VT_I8, *V);
      default: return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    }
  }

private:
  // The value's bytes; short values sit in the entry itself.
  static std::vector<uint8_t> Raw(const TIETIFFIFDReader& r, int t, uint16_t Tag) {
    if (r.GetDataLengthInBytes(t) > r.DataPosSize || TiffFieldTypeSize(r.GetDataType(t)) != 1) return r.ReadRawData(Tag);
    std::vector<uint8_t> b;
    for (int64_t i = 0; i < r.GetDataNum(t); ++i) b.push_back(uint8_t(r.GetItem(t, i)));
    return b;
  }

  void Sub(TGroup From, uint16_t Tag, TGroup To) {
    const TIETIFFIFDReader& r = fIfd[From];
    const int64_t off = r.ReadInteger(Tag, 0, 0);
    if (off <= 0 || off >= int64_t(fBlock.size())) return;
    TIETIFFIFDReader& s = fIfd[To];
    s.Stream = &fStream;
    s.LittleEndian = r.LittleEndian;
    s.StreamBase = 0;
    int32_t count = 0;
    fOk[To] = s.ReadIFD(0, off, count);
  }

  static HRESULT Scalar(const TIETIFFIFDReader& r, int t, int64_t Num, uint16_t Vt, PROPVARIANT& V) {
    if (Num == 1) {
      V.vt = VT_VECTOR | Vt;
      V.Elements.push_back(uint64_t(r.GetItem(t, 0)));
      const PROPVARIANT vec = V;
      return InitPropVariantFromPropVariantVectorElem(vec, 0, V);
    }
    V.vt = VT_VECTOR | Vt;
    V.Elements.reserve(size_t(Num));
    for (int64_t i = 0; i < Num; ++i) V.Elements.push_back(uint64_t(r.GetItem(t, i)));
    return S_OK;
  }

  static HRESULT UserComment(const std::vector<uint8_t>& Raw, bool BigEndian, PROPVARIANT& V) {
    if (Raw.size() >= 8 && std::memcmp(Raw.data(), "ASCII\0\0\0", 8) == 0) {
      V.vt = VT_LPSTR;
      V.Text.assign(Raw.begin() + 8, Raw.end());
      V.Text = V.Text.substr(0, V.Text.find('\0'));
      return S_OK;
    }
    if (Raw.size() >= 8 && std::memcmp(Raw.data(), "UNICODE\0", 8) == 0) {
      V.vt = VT_LPWSTR;
      // UCS-2 in the block's byte order unless it carries a byte order mark.
      std::vector<uint8_t> text(Raw.begin() + 8, Raw.end());
      bool big = BigEndian;
      if (text.size() >= 2 && ((text[0] == 0xFF && text[1] == 0xFE) || (text[0] == 0xFE && text[1] == 0xFF))) {
        big = text[0] == 0xFE;
        text.erase(text.begin(), text.begin() + 2);
      }
      V.Wide = Utf16(text, big);
      return S_OK;
    }
    V.vt = VT_BLOB;
    V.Bytes = Raw;
    return S_OK;
  }

  std::vector<uint8_t> fBlock;
  bool fApp1;
  TIEMemStream fStream;
  TIETIFFIFDReader fIfd[4];
  bool fOk[4] = {false, false, false, false};
};

}  // namespace

std::shared_ptr<IWICMetadataQueryReader> MakeLibraryTiffQueryReader(std::vector<uint8_t> Block, bool App1) {
  return std::make_shared<TTiffQueryReader>(std::move(Block), App1);
}

}  // namespace lmr::imaging
