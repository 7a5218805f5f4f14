// HD Photo (the JPEG XR file container) over jxrlib: decoding to the nearest
// raw layout with the container's resolution and IFD0 metadata, and encoding
// lossless or lossy, with or without alpha. Reasons start with "HD Photo: ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/imaging/rawframe.h"

namespace lmr::imaging {

// The container's signature "II\xBC" with version 0 or 1.
bool JxrIsFormat(const uint8_t* Data, size_t Size);
// Number of frames (1 for a well-formed file), or -1 with Reason.
int JxrFrameCount(const uint8_t* Data, size_t Size, std::string& Reason);
// Decodes frame Index: 8-bit gray as Gray8, 8-bit colour (also 5:5:5,
// 5:6:5 and 8-bit CMYK, converted) as BGR24/BGRA32, 16-bit gray as Gray16,
// 16-bit colour as RGB48/RGBA64 (10:10:10 widened to RGB48), black and white
// as BlackWhite, float, half, fixed point and RGBE as RGBAFloat (straight
// alpha: premultiplied layouts are divided out). Resolution 0 = not stated.
// The library decodes in a short-lived child process (fork, pipe, time and
// address-space limits): a file that crashes or hangs it fails with a reason
// instead of taking the program down. Safe from any thread; the call waits
// for its own child only.
bool JxrDecodeFrame(const uint8_t* Data, size_t Size, int Index, TRawFrame& Out, std::string& Reason);
// What JxrDecodeFrame gives without the pixels (size, layout, stride,
// resolution, metadata): the header alone is read.
bool JxrFrameShape(const uint8_t* Data, size_t Size, int Index, TRawFrame& Shape, std::string& Reason);
// JxrDecodeFrame's pixels straight into Dst (rows Stride bytes apart, at
// least the shape's stride): no frame buffer of its own. Dst's pages are
// best untouched yet (they are written while the child process lives).
bool JxrDecodeFrameInto(const uint8_t* Data, size_t Size, int Index, uint8_t* Dst, size_t Stride,
                        std::string& Reason);

struct TJxrEncodeOptions {
  // 1 = lossless; below 1 lossy (0 = smallest file).
  float Quality = 1.0f;
  // Writes the alpha channel of a BGRA32/RGBA64/RGBAFloat frame; otherwise
  // the colour channels alone are written.
  bool UseAlpha = false;
  // Number of extra tile columns/rows (0 = one tile across/down, at most
  // 4095 and one tile per 16 pixels).
  uint32_t HorizontalTileSlices = 0, VerticalTileSlices = 0;
  // Frequency order of the bit stream in place of spatial order.
  bool FrequencyOrder = true;
  // Resolution written to the container (0 = 96).
  double DpiX = 0, DpiY = 0;
};

bool JxrEncode(const TRawFrame& In, const TJxrEncodeOptions& Options, std::vector<uint8_t>& Out, std::string& Reason);

}  // namespace lmr::imaging
