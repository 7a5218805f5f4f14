// The image library's process-wide settings.
#include "record/iesettings.h"

#include "front/ieregistry.h"
#include "record/ieuserlocale.h"

void IEInitFormatRegistryOn(TIEDerorIrGlobalSettings& Settings);  // ieregistry.cpp

TIEDerorIrGlobalSettings::TIEDerorIrGlobalSettings() { IEInitFormatRegistryOn(*this); }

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
