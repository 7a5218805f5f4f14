// A format registry entry (TIEFileFormatInfo): the shape of the registry
// that the global settings own (record/iesettings.h) and the front builds
// and searches (front/ieregistry.h).
#pragma once

#include <cstdint>
#include <string>

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Parameter-dialog pages of a format (bit n = member n).
enum TPreviewParams : uint16_t {
  ppALL = 0, ppAUTO, ppJPEG, ppTIFF, ppGIF, ppBMP, ppPCX, ppPNG, ppTGA, ppJ2000
};
using TPreviewParamsSet = uint16_t;
constexpr TPreviewParamsSet PreviewParamsBit(TPreviewParams P) { return (TPreviewParamsSet)(1u << P); }

// Procedure types of a registry entry.
using TIEReadImageStream = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                                    bool Preview);
using TIEWriteImageStream = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                                     TProgressRec& Progress);
// Content test: the caller resets the stream position before and after.
using TIETryImageStream = bool (*)(TStream& Stream, int32_t FileType);

class TIEFileFormatInfo {
public:
  int32_t FileType = 0;
  std::string FullName;
  // ";"-separated, upper case, without dots; empty for types without extensions.
  std::string Extensions;
  // True for built-in entries (the loaders and savers dispatch on the type);
  // false for an entry whose procedures are called through the pointers.
  bool InternalFormat = false;
  TPreviewParamsSet DialogPage = 0;
  TIEReadImageStream ReadFunction = nullptr;   // non-null: readable
  TIEWriteImageStream WriteFunction = nullptr; // non-null: writable
  TIETryImageStream TryFunction = nullptr;     // content test of detection

  TIEFileFormatInfo() = default;
  TIEFileFormatInfo(int32_t AFileType, const std::string& AFullName, const std::string& AExtensions,
                    bool AInternalFormat, TPreviewParamsSet ADialogPage, TIEReadImageStream AReadFunction,
                    TIEWriteImageStream AWriteFunction, TIETryImageStream ATryFunction);
  // The same with a suggested extension after Extensions, which is ignored.
  TIEFileFormatInfo(int32_t AFileType, const std::string& AFullName, const std::string& AExtensions,
                    const std::string& ASuggestedExtension, bool AInternalFormat, TPreviewParamsSet ADialogPage,
                    TIEReadImageStream AReadFunction, TIEWriteImageStream AWriteFunction,
                    TIETryImageStream ATryFunction);

  // The first extension in lower case ("tiff" for TIFF); empty when none.
  std::string SuitableExtension() const;
  // The extension list; the type-99 entry's follows the global WICFileTypes
  // (computed without touching the shared entry).
  std::string ExtensionList() const;
  // Writing the suitable extension has no effect.
  void SetSuitableExtension(const std::string&) {}
};

// The registry's entry for a file extension (with or without its dot), or
// null: the front's lookup (FormatInfoFromExtension, front/ieregistry.h),
// handed down at start-up (front/iecodecsetup.cpp) for the codecs below it.
using TIEFormatOfExtension = TIEFileFormatInfo* (*)(const std::string& Extension);
inline constinit TIEFormatOfExtension IEFormatOfExtension = nullptr;

// A mask list ("*.a;*.b") without "*" and ".", upper case ("A;B").
std::string IEExtensionsOfMasks(const std::string& Masks);
// The global WICFileTypes as an extension list.
std::string IEWicExtensions();
