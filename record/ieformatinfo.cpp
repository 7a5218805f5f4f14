// A format registry entry.
#include "record/ieformatinfo.h"

#include "record/iefiletypes.h"
#include "record/iesettings.h"

TIEFileFormatInfo::TIEFileFormatInfo(int32_t AFileType, const std::string& AFullName, const std::string& AExtensions,
                                     bool AInternalFormat, TPreviewParamsSet ADialogPage,
                                     TIEReadImageStream AReadFunction, TIEWriteImageStream AWriteFunction,
                                     TIETryImageStream ATryFunction)
    : FileType(AFileType),
      FullName(AFullName),
      Extensions(AExtensions),
      InternalFormat(AInternalFormat),
      DialogPage(ADialogPage),
      ReadFunction(AReadFunction),
      WriteFunction(AWriteFunction),
      TryFunction(ATryFunction) {}

// Delegates to the constructor above, so both overloads fill the fields in one place.
TIEFileFormatInfo::TIEFileFormatInfo(int32_t AFileType, const std::string& AFullName, const std::string& AExtensions,
                                     const std::string& /*ASuggestedExtension*/, bool AInternalFormat,
                                     TPreviewParamsSet ADialogPage, TIEReadImageStream AReadFunction,
                                     TIEWriteImageStream AWriteFunction, TIETryImageStream ATryFunction)
    : TIEFileFormatInfo(AFileType, AFullName, AExtensions, AInternalFormat, ADialogPage, AReadFunction,
                        AWriteFunction, ATryFunction) {}

// Takes the text before the first ';', or the whole list when there is none: "TIFF;TIF" gives
// "tiff". An empty list gives an empty string.
std::string TIEFileFormatInfo::SuitableExtension() const {
  std::string ext = ExtensionList();
  size_t p = ext.find(';');
  ext = p == std::string::npos ? ext : ext.substr(0, p);
  // Only ASCII letters change, whatever the locale; digits and other bytes pass as they are.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return ext;
}

// The type-99 list is built anew on each call, so a changed setting shows at once and the
// Extensions field is not consulted for that entry.
std::string TIEFileFormatInfo::ExtensionList() const { return FileType == ftWIC ? IEWicExtensions() : Extensions; }

// Drops every '*' and '.', also inside a name, and keeps the semicolons: "*.jpg;*.Png" gives
// "JPG;PNG".
std::string IEExtensionsOfMasks(const std::string& Masks) {
  std::string r;
  for (char c : Masks)
    if (c != '*' && c != '.') r += (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
  return r;
}

std::string IEWicExtensions() { return IEExtensionsOfMasks(IEGetGlobalSettings().GetWICFileTypes()); }
