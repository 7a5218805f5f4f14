// DDS (DirectDraw Surface) textures: decoder of the legacy and DX10 headers
// (bit-mask layouts, luminance/alpha, palette, block compression BC1-BC7)
// and an encoder writing BC1 or BC3 without mipmaps.
//
// Frames of one file run array element by array element; within an element
// mip level by mip level; within a level cube face by face or volume slice by
// slice. Reasons start with "DDS: ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/imaging/rawframe.h"

namespace lmr::imaging {

// The magic "DDS " and a header size of 124.
bool DdsIsFormat(const uint8_t* Data, size_t Size);
// Number of frames, or -1 with Reason.
int DdsFrameCount(const uint8_t* Data, size_t Size, std::string& Reason);
// Decodes frame Index (0-based) to Gray8/GrayAlpha8/BGR24/BGRA32/Indexed8/
// RGBAFloat as the surface's format needs.
bool DdsDecodeFrame(const uint8_t* Data, size_t Size, int Index, TRawFrame& Out, std::string& Reason);
// Writes one surface: BGR24 as BC1 (no alpha), BGRA32 as BC3; other layouts
// are converted to BGR24 (no alpha) or BGRA32 first.
bool DdsEncode(const TRawFrame& In, std::vector<uint8_t>& Out, std::string& Reason);

}  // namespace lmr::imaging
