// The format registry and content detection.
//
// The registry is an ordered list of TIEFileFormatInfo entries, one per file
// type, owned by the global settings (iesettings.h) and built once at
// start-up; every walk over it follows that order. Detection decides a
// stream's or a file's type from its bytes (the header tests here and the
// codecs' content tests of IECodecs) and, for files, from the extension as
// the verify mode says.
//
// Threads: lookups and detection run on any thread at once. The list is not
// changed after start-up; the extensions of the type-99 entry follow the
// global WICFileTypes and are refreshed under a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "record/iecodecs.h"
#include "record/iefiletypes.h"

class TStream;
class TIEBitmap;
class TIOParams;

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
  // Writing the suitable extension has no effect.
  void SetSuitableExtension(const std::string&) {}
};

// Kinds of dialog filter.
enum TIEShowFormats {
  iesfImagesAndVideos = 0,
  iesfImagesOnly = 1,
  iesfVideosOnly = 2,
  iesfAllOnly = 3,
  iesfLayerFormatsOnly = 4,
  iesfLayerFormatsPriority = 5,
  iesfMultiImagesAndVideos = 6,
  iesfMultiImagesOnly = 7
};

// Creates the list (dropping an existing one) and adds the built-in entries.
// Types 29, 32, 33, 34 and 99 are added only when the system imaging
// component is available (IECodecs.IsWicAvailable).
void InitFormatRegistry();
// Frees every entry and empties the list.
void FreeFormatRegistry();
// Creates a built-in entry and appends it.
void AddFormatInfo(int32_t FileType, const std::string& FullName, const std::string& Extensions,
                   TPreviewParamsSet DialogPage, bool Readable, bool Writable);
// Appends an entry; the registry takes ownership.
void RegisterFormatInfo(std::unique_ptr<TIEFileFormatInfo> Info);
// Removes and frees the first entry of that type, if any.
void RemoveFormatInfo(int32_t FileType);
// The first entry of that type, or null (type 0: null without a search).
TIEFileFormatInfo* GetFormatInfo(int32_t FileType);
// The Index-th extension (from 0) of the type, upper case without dot;
// empty past the end or for a type without entry.
std::string GetFormatExtension(int32_t FileType, int32_t Index);
int32_t GetFormatExtensionCount(int32_t FileType);
// The entry for an extension (leading dot optional, any case), or null.
TIEFileFormatInfo* FormatInfoFromExtension(const std::string& Extension);

// The file type of the stream by content; 0 when nothing matches. Never
// raises; the stream position is restored.
int32_t DetectStreamFormat(TStream& Stream);
// The file type of a named file by content and extension; Verify 0, 1 or 2.
int32_t DetectFileFormat(const std::string& FileName, int32_t Verify = 0);
// Whether the raw-camera signatures of a TIFF-style header are present.
bool IsTiffRawSignature(TStream& Stream);
// "RIFF" ... "AVI " at the stream position; position restored.
bool IsAviStream(TStream& Stream);

// Whether the name's extension belongs to a readable type (or a video).
bool IsReadableExtension(const std::string& FileName, bool IncludeVideos);
// Whether Extension occurs in a ";"-separated mask list ("*.*" matches all).
bool IsExtensionInList(const std::string& Extension, const std::string& List);
int32_t FileTypeFromExtension(const std::string& Extension);
int32_t FileTypeFromFileName(const std::string& FileName);
// "*.ext" masks of the type, lower case, ";"-separated.
std::string GetFormatExtensionMasks(int32_t FileType);
std::string GetAllExtensionMasks(bool Readable, bool Writable, bool Videos);

// Whether the multi-image component can write (Saving) or read the type;
// consulted by BuildDialogFilter for kinds 6 and 7. Null until the
// multi-image component is linked; then no type qualifies.
using TIEMultiFormatTest = bool (*)(int32_t FileType, bool Saving);
extern TIEMultiFormatTest IEMultiImageSupportsFormat;

// The filter string of a file dialog: description and masks pairs joined by
// "|". Limit 0 puts every extension into the all-images list.
std::string BuildDialogFilter(bool Saving, TIEShowFormats Kind, int32_t DefaultFileType,
                              const std::string& ExtraFilters, int32_t Limit);
