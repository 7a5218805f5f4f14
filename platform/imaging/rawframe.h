// One decoded frame as the imaging component's own codecs hand it over: a
// pixel layout the reader converts from, the palette of indexed frames, the
// resolution the file states and the file's metadata as a TIFF-structured
// block (read by the TIFF directory reader like any EXIF block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class TIEDataCoding;
struct TIELimits;

namespace lmr::imaging {

// Byte order of each layout, per pixel:
//   Gray8 Y; Gray16 Y (16-bit host order); GrayAlpha8 Y,A; BGR24 B,G,R;
//   BGRA32 B,G,R,A (straight alpha); RGB48 R,G,B (16-bit host order);
//   RGBA64 R,G,B,A (16-bit host order, straight); RGBAFloat R,G,B,A (32-bit
//   float, 0..1 nominal, straight); Indexed8 palette index; BlackWhite one bit
//   per pixel, most significant bit first, 1 = white.
enum class TRawFormat { Gray8, Gray16, GrayAlpha8, BGR24, BGRA32, RGB48, RGBA64, RGBAFloat, Indexed8, BlackWhite };

struct TRawFrame {
  uint32_t Width = 0, Height = 0;
  TRawFormat Format = TRawFormat::BGR24;
  // Bytes from the start of one row to the next.
  size_t Stride = 0;
  std::vector<uint8_t> Pixels;
  // BGRA entries (B in the low byte); Indexed8 only.
  std::vector<uint32_t> Palette;
  // Dots per inch; 0 = the file states none.
  double DpiX = 0, DpiY = 0;
  // A TIFF-structured block ("II*\0" …) with IFD0 and its EXIF/GPS
  // sub-directories; empty when the file has none.
  std::vector<uint8_t> Metadata;
};

// Bytes per pixel of a layout (BlackWhite: 0, rows are (Width + 7) / 8).
size_t RawBytesPerPixel(TRawFormat Format);
// The bytes of one unpadded row.
size_t RawRowBytes(uint32_t Width, TRawFormat Format);

// The limits record the component's codecs check against. The image library
// installs its process-wide record when it wires the component in at
// start-up, so a change to that record reaches the codecs; until a record
// is installed (the codecs used on their own) the defaults hold.
const TIELimits& Limits();
void UseLimits(const TIELimits* Record);

// The checks of that record for the component's codecs, which report a
// reason string rather than through a progress record: true to go on,
// otherwise false with Reason set.
bool RawCheckImage(const char* Format, int64_t Width, int64_t Height, int64_t BitsPerPixel, int64_t DataBytes,
                   TIEDataCoding Coding, std::string& Reason);
bool RawCheckCount(const char* Format, const char* What, int64_t Count, std::string& Reason);
// Whether In describes a complete image (size, stride, pixel bytes); false
// with a reason naming Format otherwise.
bool RawFrameValid(const TRawFrame& In, const char* Format, std::string& Reason);
// Sets the size and layout of Frame and zero-fills its pixels (sizes must
// have passed RawCheckImage).
bool RawAllocate(TRawFrame& Frame, uint32_t Width, uint32_t Height, TRawFormat Format);

}  // namespace lmr::imaging
