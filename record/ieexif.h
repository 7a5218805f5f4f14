// EXIF blocks, dates and orientation of the parameters module.
//
// An EXIF block is a complete little-endian TIFF structure (page 0: the
// baseline, EXIF, GPS and Interoperability directories of a TIOParams;
// page 1, when the parameters hold an EXIF thumbnail, the thumbnail),
// behind the six bytes "Exif\0\0" when it travels in a JPEG APP1 segment.
// Blocks are built with the TIFF writer and parsed with the TIFF reader of
// the codec table (IECodecs); while one of them is absent the routines below
// fail cleanly and say so.
//
// The member accessors of TIOParams that belong here (the numeric setters
// that keep EXIF_Tags, the array accessors, the date, text and GPS views,
// AdjustGPSCoordinates, UpdateEXIFThumbnail) are declared in ioparams.h and
// implemented in ieexif.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/ioparamtypes.h"
#include "platform/bitmap/iebitmap.h"
#include "platform/rtl/rtlstreams.h"

class TIOParams;

// The largest EXIF block a JPEG APP1 segment can carry (with its header).
constexpr int32_t kIEMaxExifSegmentBytes = 65533;

// The six bytes that start an EXIF APP1 payload.
extern const uint8_t kIEExifHeader[6];

// Builds the EXIF block of Params into Block (behind the six-byte header
// when WithHeader). The block holds the baseline, EXIF, GPS and
// Interoperability directories and the EXIF thumbnail only: IPTC, XMP, ICC
// profiles, annotations and Photoshop blocks have segments of their own.
// False (Block empty, Reason set) when the TIFF writer is absent or failed.
// A thumbnail that cannot be written is left out (Reason says so, the
// result stays true).
bool BuildExifBlock(TIOParams& Params, std::vector<uint8_t>& Block, bool WithHeader, std::string* Reason = nullptr);

// Parses an EXIF block (Data, Length) into the EXIF fields of Params.
// With WithHeader the data must start with "Exif" and a zero byte and the six
// header bytes are skipped; without it the data are the TIFF structure.
// False only when the header was asked for and missing (Params unchanged).
// Damage inside the structure costs only what could not be read: the fields
// keep what was read and the thumbnail is empty when its page failed.
// Sets EXIF_HasEXIFData; the thumbnail is turned upright.
bool ReadExifBlock(const void* Data, int32_t Length, TIOParams& Params, bool WithHeader);

// Reads the EXIF of a TIFF-structured stream positioned at its header (camera
// files): the fields, XMP when WithXMP, and as thumbnail the narrower of the
// first two pages that is not all black. Always true; the stream position is
// restored, also when an exception passes.
bool ReadExifFromTiffStream(TStream& Stream, TIOParams& Params, bool WithXMP);

// The absolute position of a plausible TIFF header in Stream at or after its
// position (an "Exif\0" marker followed by a header within 128 bytes wins;
// else the last bare header found), or -1. Reads the stream in windows, never
// the whole file at once; the position is restored.
int64_t FindTiffHeaderInStream(TStream& Stream);

// Copies every EXIF and GPS field, the present-tag list and the maker note
// (and the thumbnail with WithThumbnail) from Source to Destination through
// the setters (so DpiX, DpiY and TIFF_Orientation follow). Nothing outside
// the EXIF group changes.
void CopyExifParams(const TIOParams& Source, TIOParams& Destination, bool WithThumbnail);

// "yyyy:mm:dd hh:mm:ss" to a date-time value; 0 for an empty, zero or
// unreadable date. Never raises.
TDateTime ExifDateToDateTime(const std::string& Text);
// A date-time value as "yyyy:mm:dd hh:mm:ss" (colons whatever the locale);
// empty for 0.
std::string DateTimeToExifText(TDateTime Value);

// Turns Bitmap by an EXIF orientation code as displayed (row 0 at the top):
// 2 mirror, 3 half turn, 4 flip, 5 transpose, 6 quarter turn clockwise,
// 7 transverse, 8 quarter turn counter-clockwise; other codes do nothing.
// The alpha channel follows.
void ApplyExifOrientation(TIEBitmap& Bitmap, int Code);

// The JPEG save frame's EXIF builder: Params' EXIF block as an APP1 payload
// (merged into the block read from the file where there is one). Raises
// when the block cannot be carried by a JPEG segment.
bool BuildExifSegment(TIOParams& Params, std::vector<uint8_t>& Block);

inline int32_t SelectInt(bool Flag, int32_t A, int32_t B) { return Flag ? A : B; }
inline double SelectDouble(bool Flag, double A, double B) { return Flag ? A : B; }

// Absent values of the EXIF numbers: most are -1; the APEX values that may be
// negative (brightness, exposure bias, maximum aperture, shutter speed) use
// -1000, so a real -1 (2 seconds, one stop under) stays a value.
constexpr double kIEExifAbsent = -1;
constexpr double kIEExifAbsentAPEX = -1000;
