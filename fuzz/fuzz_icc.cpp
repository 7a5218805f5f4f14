// An ICC profile from the input: its header texts, and one row of pixels
// converted to sRGB in every layout the profile's colour space accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "record/ieicc.h"

namespace {

constexpr TIECMSColorSpace kLayouts[] = {iecmsRGB,    iecmsBGR,   iecmsCMYK,   iecmsCMYK6,    iecmsCIELab,
                                         iecmsGray8,  iecmsGray16, iecmsRGB48, iecmsRGB48_SE, iecmsYCBCR};
constexpr int kRow = 16;
constexpr int kMaxPixelBytes = 6;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > 0x7FFFFFFF) return 0;
  static TIEICC SRGB;
  if (SRGB.IsEmpty()) SRGB.Assign_sRGBProfile();

  TIEICC Profile;
  Profile.LoadFromBuffer(Data, (int32_t)Size);
  std::string Texts = Profile.Description() + Profile.Copyright() + Profile.InputColorSpace() +
                      Profile.OutputColorSpace();
  (void)Texts;
  if (!Profile.IsValid()) return 0;

  std::vector<uint8_t> In(kRow * kMaxPixelBytes), Out(kRow * 3);
  for (size_t i = 0; i < In.size(); i++) In[i] = Data[i % Size];
  for (TIECMSColorSpace Layout : kLayouts) {
    if (!Profile.CheckTransform(Layout)) continue;
    Profile.Transform(SRGB, Layout, iecmsBGR, 0, 0, In.data(), Out.data(), kRow);
  }
  return 0;
}
