#include "front/iefiletypestr.h"

#include <cstdint>

#include "record/iesettings.h"
#include "front/ieregistry.h"
#include "record/ieuserlocale.h"
#include "record/ioparams.h"
#include "platform/rtl/sysutils.h"

namespace {

// Indexed by enumeration ordinal; a value past the table has no detail.
template <size_t N>
std::string Pick(const char* const (&Table)[N], unsigned Ordinal) {
  return Ordinal < N && Table[Ordinal] != nullptr ? Table[Ordinal] : "";
}

// The camera name without surrounding blanks and control characters; names
// longer than 15 characters are left out as the stored name may be garbage.
std::string CameraDetail(const std::string& Name) {
  if (Name.size() > 15) return {};
  size_t a = 0, b = Name.size();
  while (a < b && (unsigned char)Name[a] <= ' ') ++a;
  while (b > a && (unsigned char)Name[b - 1] <= ' ') --b;
  return Name.substr(a, b - a);
}

std::string Detail(const TIOParams& P) {
  static const char* const kTiff[] = {"Uncompressed", "Huffman", "Group 3 Fax", "Group 3 Fax 2D", "Group 4 Fax",
                                      "LZW", "Jpeg v5", "Jpeg", "PackBits RLE", "ZIP", "Deflate"};
  static const char* const kJpeg[] = {nullptr, "Gray Scale", "YCbCr", "CMYK", "YCbCrK"};
  static const char* const kBmp[] = {"v1", "v3", "OS/2 v1", "OS/2 v2", "v4", "v5"};
  static const char* const kJ2000[] = {"Gray Scale", "RGB", "YCbCr"};
  switch (P.FileType) {
    case ftTIFF: return Pick(kTiff, P.TIFF_Compression);
    case ftGIF: return P.GIF_Interlaced ? "Interlaced" : "";
    case ftJPEG: return Pick(kJpeg, P.JPEG_ColorSpace);
    case ftPCX: return P.PCX_Compression == ioPCX_UNCOMPRESSED ? "Uncompressed" : "";
    case ftBMP: return Pick(kBmp, P.BMP_Version);
    case ftPNG: return P.PNG_Interlaced ? "Interlaced" : "";
    case ftTGA: return P.TGA_Compressed ? "Compressed" : "Uncompressed";
    case ftJP2:
    case ftJ2K: return Pick(kJ2000, P.J2000_ColorSpace);
    case ftRAW: return CameraDetail(P.RAW_Camera);
    default: return {};
  }
}

std::string ColorCountText(int64_t Count) {
  if (Count == 16777216 && IEMsgLanguageIsEnglish()) return "16M";
  return IEFormatThousands(Count);
}

}  // namespace

std::string IEFileTypeStr(const TIOParams& Params) {
  const TIEFileFormatInfo* info = GetFormatInfo(Params.FileType);
  if (info == nullptr) return {};
  const std::string ext = UpperCase(info->SuitableExtension());
  const std::string d = Detail(Params);
  return d.empty() ? info->FullName + " (" + ext + ")" : info->FullName + " (" + ext + " " + d + ")";
}

std::string IEImageInfoStr(const TIOParams& Params) {
  std::string s;
  if (Params.OriginalWidth > 0 && Params.OriginalHeight > 0)
    s = IntToStr(Params.OriginalWidth) + " x " + IntToStr(Params.OriginalHeight) + " " + IEGetWord(IEW_Pixels);
  const int64_t spp = Params.SamplesPerPixel, bps = Params.BitsPerSample;
  const int64_t bits = spp * bps;  // 64-bit: the fields come from files
  const std::string colors = IEGetWord(IEW_Colors);
  std::string c;
  if (spp == 4 && bps == 8) c = ColorCountText(16777216) + " " + colors;
  else if (spp == 3 && bps == 16) c = "48 bit " + colors;
  else if (spp == 3 && bps == 32) c = "RGB HDR";
  // 32 bits per pixel and more have no meaningful count of colours; the
  // depth is named instead. A negative depth from a broken file likewise.
  else if (bits >= 32 || bits < 0) c = IntToStr(bits) + " bit " + colors;
  else c = ColorCountText(int64_t{1} << bits) + " " + colors;
  if (s.empty()) return c;
  return c.empty() ? s : s + ", " + c;
}

std::string TIOParams::FileTypeStr() const { return IEFileTypeStr(*this); }
std::string TIOParams::ImageInfoStr() const { return IEImageInfoStr(*this); }
