/*
 * Builds two display texts from a parameter record: the format's name with its extension and
 * coding, and the picture's size with its colour depth. The first joins the registry entry with
 * the descriptor's optional detail. The TIOParams methods at the end only forward to these
 * functions.
 */
#include "front/iefiletypestr.h"

#include <cstdint>

#include "codecs/ieformatdesc.h"
#include "record/iesettings.h"
#include "front/ieregistry.h"
#include "record/ieuserlocale.h"
#include "record/ioparams.h"
#include "platform/rtl/sysutils.h"

namespace {

// The coding the format's descriptor names (codecs/ieformatdesc.h).
std::string Detail(const TIOParams& P) {
  const TIEFormatDescriptor* D = FormatDescriptor(P.FileType);
  return D != nullptr && D->Detail != nullptr ? D->Detail(P) : std::string();
}

std::string ColorCountText(int64_t Count) {
  // Only exactly 2 to the power 24 is shortened, and only in English.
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
  // One sample of 8 bits gives 1 << 8 = 256 colours, three give 16777216. The shift is reached
  // only for 0 to 31 bits.
  const int64_t bits = spp * bps;  // 64-bit: the fields come from files
  const std::string colors = IEGetWord(IEW_Colors);
  std::string c;
  // Tested before the 32-bit rule, which would otherwise name this "32 bit": four 8-bit samples
  // count as 24-bit colour.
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
