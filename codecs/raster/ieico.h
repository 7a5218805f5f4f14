// Windows icon (ICO) and cursor (CUR) files: content tests, image counts,
// the readers of one image each, and the icon writers.
//
// File layout (little-endian): a 6-byte header (reserved 0, type 1 icon or
// 2 cursor, image count), one 16-byte directory entry per image, then the
// images. An image is a complete PNG stream, or a device-independent bitmap:
// a 40-byte info header whose height is twice the image's, a colour table for
// 8 bits or less, the XOR rows (the picture) and the AND rows (1 bit per
// pixel, 1 = transparent), both bottom row first and padded to 4 bytes.
// In resource form (IOParams.IsResource) an icon is that bitmap alone and a
// cursor is its hot spot (two 16-bit values) followed by the bitmap.
//
// Failures follow the reader and writer contract: the aborting flag of the
// progress record with a reason beside it (record/ielimits.h).
#pragma once

#include <cstdint>
#include <string>

#include "iebitmap.h"
#include "record/iecodectypes.h"
#include "record/ieprogress.h"
#include "platform/bitmap/ieiconreader.h"
#include "rtlstreams.h"

class TIOParams;
struct TIOICOSize;

// PaddedIconMode of ReadIcoStream: ieicoPaddedKeep, ieicoPaddedRefuse,
// ieicoPaddedCrop (platform/bitmap/ieiconreader.h).

// True when the stream at its position holds an icon file with a plausible
// directory (every entry's data after the directory). Position restored.
bool IsIcoStream(TStream& Stream);
// The count field of the icon header at the stream's position (1 for a
// bitmap file, which the icon reader also reads; 0 when the stream is too
// short). Tests nothing else. Position restored.
int32_t IcoImageCount(TStream& Stream);
// The image count of a cursor file with a plausible directory, else -1.
// Position restored.
int32_t CurImageCount(TStream& Stream);
bool IsCurStream(TStream& Stream);
// True when the images listed by the icon or cursor directory at the
// stream's position take byte ranges of their own; false with the reason
// when two entries share data (a small file whose entries all name one
// image would decode to that image thousands of times over), or when the
// directory cannot be read. A bitmap file passes. Position restored.
bool IcoImagesApart(TStream& Stream, std::string& Reason);

// Reads icon ICO_ImageIndex of the file at the stream's position (or the
// bitmap of resource form) into Bitmap, with ImageCount, ICO_Sizes,
// ICO_BitCount, ICO_Format and the image's size, depth and resolution into
// IOParams. Transparency goes into AlphaMask (created when null; freed when
// the image is opaque) unless IgnoreAlpha; transparent pixels of palette
// images take ICO_Background. A stream that is a bitmap file goes to the
// bitmap reader; a PNG image goes to the PNG reader through the codec table
// (decoded in full even with Preview). Preview: parameters only. 1-bit
// images load as ie1g when their two colours are black and white, else as
// ie24RGB in their colours. With
// NativePixelFormat, 4- and 8-bit images load as ie8p, and a depth other than
// 1, 4, 8, 24 and 32 raises EIEException "Unsupported pixel format".
void ReadIcoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, bool Preview, TProgressRec& Progress,
                   TIEMaskPtr& AlphaMask, bool IgnoreAlpha, uint8_t PaddedIconMode);

// Reads cursor CUR_ImageIndex with its hot spot (CUR_XHotSpot,
// CUR_YHotSpot, also with Preview) and ImageCount. Transparent pixels of
// palette images take CUR_Background; unless IgnoreAlpha a mask is always
// returned. Images are always bitmaps (no PNG), read as ie1g (1 bit, black
// and white) or ie24RGB.
void ReadCurStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, bool Preview, TProgressRec& Progress,
                   TIEMaskPtr& AlphaMask, bool IgnoreAlpha);

// Writes one icon file holding Bitmap at each of Count sizes: Sizes[i] with
// BitCounts[i] bits (0: BitsPerSample x SamplesPerPixel of IOParams; 1, 4,
// 8, 24 (also 15 and other values) or 32), each image resampled from a copy.
// ICO_Format ieifPNG stores PNG images (through the codec table), otherwise
// bitmaps whose 4- and 8-bit palettes reserve index 0 (black) for
// transparent pixels. Replaces ColorMap by the last palette built. Sides of
// 256 and more are stored as 0 in the directory. A short write or an abort
// through the progress record stops after the images written so far, with a
// header and directory that list exactly those.
void WriteIcoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    const TIOICOSize* Sizes, const int32_t* BitCounts, int32_t Count);

// Writes one icon file with one bitmap image per holder, each at its own
// size, depth (its parameters' BitsPerSample and SamplesPerPixel; 32 bits
// for an ie24RGB image with partial alpha) and resolution. Each holder's
// ColorMap is replaced by the palette built for it. Failures as above.
void WriteMultiIcoStream(TStream& Stream, const TIEImageHolder* Images, int32_t Count, TProgressRec& Progress);
