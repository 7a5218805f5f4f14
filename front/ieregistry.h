// The format registry and content detection.
//
// The registry is an ordered list of TIEFileFormatInfo entries, one per file
// type, owned by the global settings (iesettings.h) and built once at
// start-up from the formats' descriptors (codecs/ieformatdesc.h, in their
// ListOrder); every walk over it follows that order. Detection decides a
// stream's or a file's type from its bytes (the descriptors' content tests,
// read as one signature table) and, for files, from the extension as the
// verify mode says.
//
// Threads: lookups and detection run on any thread at once. The list is not
// changed after start-up; the extensions of the type-99 entry follow the
// global WICFileTypes and are refreshed under a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "record/ieformatinfo.h"

class TStream;
class TIEBitmap;
class TIOParams;
class TIEDerorIrGlobalSettings;
class TIEDetectHead;         // codecs/ieformatdesc.h
struct TIEFormatDescriptor;  // codecs/ieformatdesc.h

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

// Creates the list (dropping an existing one) and adds the built-in entries,
// one per descriptor, then the descriptors' other names. The descriptors of
// the system imaging component's formats (29, 32, 33, 34 and 99) count only
// when it is available (IECodecs.IsWicAvailable).
void InitFormatRegistry();
// The same on the settings given (the builder the front hands to the record's
// settings, record/iesettings.h: IESetFormatRegistryBuilder).
void IEInitFormatRegistryOn(TIEDerorIrGlobalSettings& Settings);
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

// Every format's descriptor (codecs/ieformatdesc.h), folder by folder.
const std::vector<const TIEFormatDescriptor*>& IEFormatDescriptors();
// The descriptor of a file type, or null.
const TIEFormatDescriptor* FormatDescriptor(int32_t FileType);

// One row of the signature table: a format's content test at its place in
// detection (Format null for the front's own rows: videos, and the formats
// registered at run time).
struct TIESignatureRow {
  int32_t Order;
  int32_t FileType;
  int32_t (*Detect)(TIEDetectHead& Head);  // a TIEDetect of codecs/ieformatdesc.h
  const TIEFormatDescriptor* Format;
};
// The rows in detection order. Detection (DetectStreamFormat) asks the stream
// savers' headers, then the content tests; IESignatureFormat the signatures.
const std::vector<TIESignatureRow>& IESignatureTable();
// The format whose signature the Got bytes of Head begin with, for the
// formats whose signature sends such a file to their reader (a cut or
// damaged file fails detection but is still named); 0 for any other, and
// for a format without registry entry.
int32_t IESignatureFormat(const uint8_t* Head, int64_t Got);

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
