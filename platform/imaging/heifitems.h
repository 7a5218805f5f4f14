// The image items of a HEIF or AVIF file, read from its 'meta' box before
// libheif decodes anything, and checked against the limits record.
//
// libheif sizes a grid or an overlay by the output size in the item's data,
// not by the 'ispe' property its handle reports (a grid may claim 12 x 8
// there and 65524 x 65528 in its data), and it decodes every tile, the
// alpha and depth images and the thumbnails by their own properties. So
// each image item is weighed on its own: coded images by 'ispe', grids and
// overlays by their data's output size (and their 'ispe'), each against the
// coded bytes behind it (a derived image's: those of its distinct inputs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lmr::imaging::heif {

// Checks every image item of the file (the largest side, the pixel buffer
// and the ratio rule of the record, at 24 bits a pixel), the number of
// items, and that derived images do not refer to themselves. False with a
// reason naming the item ("HEIF: grid item 2: ..."). A file without a
// readable 'meta' box passes: libheif refuses it with its own reason.
bool CheckItems(const uint8_t* Data, size_t Size, std::string& Reason);

}  // namespace lmr::imaging::heif
