// The file-type and image-information texts of a parameter record, computed
// from its current fields on each call.
#pragma once

#include <string>

class TIOParams;

// The registry's name of the format with its first extension and, for some
// formats, the compression or colour model: "JPEG Image (JPEG YCbCr)".
// Empty for a type the registry does not hold.
std::string IEFileTypeStr(const TIOParams& Params);
// Size and colour count in the library's message language:
// "640 x 480 pixels, 16M Colors".
std::string IEImageInfoStr(const TIOParams& Params);
