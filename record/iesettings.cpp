// The image library's process-wide settings.
#include "record/iesettings.h"

#include "record/ieformatinfo.h"

#include "record/ieuserlocale.h"

namespace {
// The front's registry builder (IESetFormatRegistryBuilder) and the settings
// object once it exists. Both are constant-initialised, so the hand-over may
// come before or after the first IEGetGlobalSettings.
constinit TIEFormatRegistryBuilder gRegistryBuilder = nullptr;
constinit TIEDerorIrGlobalSettings* gSettingsMade = nullptr;
}  // namespace

TIEDerorIrGlobalSettings::TIEDerorIrGlobalSettings() {
  gSettingsMade = this;
  if (gRegistryBuilder != nullptr) gRegistryBuilder(*this);
}

void IESetFormatRegistryBuilder(TIEFormatRegistryBuilder Builder) {
  gRegistryBuilder = Builder;
  if (Builder != nullptr && gSettingsMade != nullptr && gSettingsMade->FileFormats.empty()) Builder(*gSettingsMade);
}

TIEDerorIrGlobalSettings::~TIEDerorIrGlobalSettings() = default;

std::string TIEDerorIrGlobalSettings::GetWICFileTypes() const {
  std::lock_guard<std::mutex> lock(fWICLock);
  return fWICFileTypes;
}

void TIEDerorIrGlobalSettings::SetWICFileTypes(const std::string& Value) {
  std::lock_guard<std::mutex> lock(fWICLock);
  fWICFileTypes = Value;
}

TIEDerorIrGlobalSettings& IEGetGlobalSettings() {
  static TIEDerorIrGlobalSettings Settings;
  return Settings;
}

std::string IEGetWord(int Index) {
  const bool de = !IEMsgLanguageIsEnglish();
  switch (Index) {
    case IEW_Colors: return de ? "Farben" : "Colors";
    case IEW_Pixels: return de ? "Pixel" : "pixels";
    case IEW_AllImages: return "All images";
    case IEW_AllVideos: return "All videos";
    case IEW_AllFiles: return "All files";
    default: return {};
  }
}
