// Layer files: the layers of an image view with their positions, styles and
// pixels, a description and a thumbnail, in one stream of our own.
//
// Layout (little-endian):
//   "LMRLAYRS"                         signature (8 bytes)
//   u32 version                        7000, or 7001 (below)
//   i32 width, i32 height              the layers' extent
//   u32 n, n bytes                     description (UTF-8)
//   i32 compression                    -1: deflated pixels; else a file type
//   u32 layer count
//   u32 n, n bytes                     thumbnail (PNG), n = 0 when none
//   per layer:
//     u32 kind                         0: image layer
//     i32 PosX, PosY, Width, Height; f64 Opacity; u8 Visible, IsMask,
//     Cropped, Locked, UseResampleFilter; i32 Operation, ResampleFilter;
//     u32 n, n bytes name (UTF-8)
//     i32 pixel format, i32 width, i32 height, u8 has alpha
//     u32 n, n bytes                   pixels: zlib data of the rows (and
//                                      the 256-entry palette for ie8p), or
//                                      the image in the file type
//     [u32 n, n bytes]                 alpha rows, zlib (when has alpha)
//
// Version 7001 differs only in the layer record: a u8 MaskDefault (a mask
// layer's value outside its rectangle) follows ResampleFilter. The writer
// uses 7001 only when a mask layer needs it, so every file that version
// 7000 can describe is still written as 7000. Readers refuse later
// versions rather than misread them.
//
// Version 7002 is 7001 with layers of the vector kinds (TIELayerKind: 1
// shape, 2 line, 3 polyline, 4 text): their record holds the common fields
// as above, then instead of the image
//     u32 n, n bytes                   the kind's fields (SaveFields)
// The writer uses 7002 only when a vector layer is stored; earlier versions
// hold image layers only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/bitmap/iebitmap.h"
#include "platform/bitmap/ielayers.h"
#include "platform/rtl/bytereader.h"
#include "platform/rtl/rtlstreams.h"

struct TProgressRec;

struct TIELayersHeader {
  uint32_t Version = 0;
  int32_t Width = 0, Height = 0;
  std::string Description;
  int32_t Compression = -1;
  int32_t LayerCount = 0;
};

constexpr uint32_t kLayersFileVersion = 7000;
constexpr uint32_t kLayersFileVersionMaskDefault = 7001;
constexpr uint32_t kLayersFileVersionVectorKinds = 7002;

// Whether the stream starts with a layer file's signature (position kept).
bool IsLayersStream(TStream& Stream);

// Writes the layers (visible or not) at the stream's position. Layers of
// the vector kinds keep their fields; any other layer that is not an image
// layer is written drawn. ExcludeLayer0 leaves out the
// background; ExcludeImageLayers leaves out every layer that is not of a
// vector kind (annotations keep only their marks). Compression -1 keeps
// every pixel; a file type stores the pixels in that format (alpha always
// deflated). Raises on stream errors; a layer that cannot be encoded sets
// the abort flag with a reason.
void IELayersSaveToStream(TStream& Stream, TIELayerList& Layers, int Compression, bool ExcludeLayer0,
                          bool SaveThumbnail, const std::string& Description, TProgressRec& Progress,
                          bool ExcludeImageLayers = false);

// Reads the header; the stored thumbnail goes to Thumbnail when given (an
// empty bitmap when none is stored). False with a reason for another
// signature or a header cut short or out of range.
bool IEReadLayersHeader(TStream& Stream, TIELayersHeader& Header, TIEBitmap* Thumbnail, TProgressRec& Progress);

// Reads the layers: Append adds them after the list's entries, else they
// replace the list (the first stored layer, when it is an image layer,
// becomes entry 0's content and properties). False with a reason when the stream is damaged; the list
// then holds what was read before the damage.
bool IELayersLoadFromStream(TStream& Stream, TIELayerList& Layers, bool Append, TProgressRec& Progress);

// One image as a layer record stores it (pixel format, size, alpha flag,
// pixels in Compression, alpha rows deflated); the vector objects' bitmaps
// use the same coding. The writer raises on stream errors and on an image
// the chosen file type cannot hold; the reader fails with a reason.
void IEWriteLayerImage(TStream& Stream, const TIEBitmap& Bitmap, int Compression);
bool IEReadLayerImage(TIEByteReader& Reader, TIEBitmap& Bitmap, int Compression, TProgressRec& Progress);
