// The parts of a JPEG file that a lossless transform carries besides the
// main picture: the multi-picture index (APP2 "MPF") that points at the
// images after the first one's end, and the EXIF rows that describe the
// picture's pixels (the thumbnail of IFD1, the pixel size of the EXIF
// directory). Each routine works on one JPEG datastream held in memory (from
// its SOI) and edits it in place, so every other byte keeps its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codecs/jpeg/jpegfilt.h"  // JpegIsMpfPayload, which the JPEG writer shares

struct TProgressRec;

// ---- the segments before the first scan ----

struct TJpegSegment {
  size_t Pos = 0;     // position of its 0xFF
  uint8_t Code = 0;   // marker code
  size_t Length = 0;  // the length field (counting itself); the payload is the Length - 2 bytes at Pos + 4
};

// The marker segments from SOI up to the first SOS (or EOI), in file order;
// a damaged length ends the list.
std::vector<TJpegSegment> JpegHeadSegments(const std::vector<uint8_t>& J);

// The frame size of the datastream J; false without a frame header.
bool JpegFrameSize(const std::vector<uint8_t>& J, uint32_t& Width, uint32_t& Height);

// ---- the multi-picture index ----

struct TMpfEntry {
  uint32_t Attribute = 0, Size = 0, Offset = 0;
  size_t At = 0;  // position of the 16-byte entry in the JPEG
};

struct TMpfIndex {
  size_t Base = 0;  // position of the MP header (its byte-order mark): the offsets count from here
  bool BigEndian = false;
  std::vector<TMpfEntry> Entries;
};

// The MP index of the first APP2 "MPF" segment of J (the first image of a
// multi-picture file). False when J has none (Why empty) or when the index
// cannot be read (Why says why).
bool JpegReadMpfIndex(const std::vector<uint8_t>& J, TMpfIndex& Index, std::string& Why);

// The number of pictures the MP index of an APP2 payload lists; 0 when it is
// no MP header or its index cannot be read.
size_t JpegMpfPictureCount(const uint8_t* Payload, size_t Length);

// Writes Entry's size and offset back into J at the place it was read from.
void JpegWriteMpfEntry(std::vector<uint8_t>& J, const TMpfIndex& Index, const TMpfEntry& Entry);

// ---- the coefficient transform of one datastream (jpegxform.cpp) ----

// Turns the JPEG Src (from its SOI to its EOI) by the transform code into
// Out, copying its extra markers by CopyOption (0 none, 1 comments, 2 all),
// with edge blocks dropped as the transform needs. False with Why.
bool JpegTransformBytes(const std::vector<uint8_t>& Src, std::vector<uint8_t>& Out, int32_t Code,
                        bool ForceGrayscale, int32_t CopyOption, std::string& Why);

// ---- EXIF rows that follow the pixels ----

// Turns the JPEG thumbnail of the first EXIF block's IFD1 by the transform
// code (the codes of jpegxform.h): losslessly when its size allows the
// transform without dropping edge blocks, else decoded, turned and encoded
// again at the quality of its tables. Its width and length tags (when there)
// follow; every other row keeps its bytes. True when there is nothing to turn
// or it was turned; false with Why when the turned thumbnail does not fit in
// the segment or cannot be made. A thumbnail that is not JPEG data stays as
// it is with a warning in Warning.
bool JpegTurnExifThumbnail(std::vector<uint8_t>& J, int32_t Code, std::string& Why, std::string& Warning);

// Carries the thumbnail of Src's JFIF header (APP0 "JFIF", uncompressed RGB)
// into J, turned by the transform code: the compressor writes a JFIF header
// of its own without one. J's first JFIF header takes the turned thumbnail
// (one is put after the SOI where J has none). Nothing happens when Src's
// header holds no thumbnail; a thumbnail whose size does not fit its segment
// is left out with a warning in Warning.
void JpegCarryJfifThumbnail(const std::vector<uint8_t>& Src, std::vector<uint8_t>& J, int32_t Code,
                            std::string& Warning);

// Sets the EXIF pixel size (PixelXDimension, PixelYDimension of the EXIF
// directory) where the first EXIF block holds those rows; absent rows stay
// absent.
void JpegSetExifPixelSize(std::vector<uint8_t>& J, uint32_t Width, uint32_t Height);

// Whether the first EXIF block of J has an EXIF directory (a pointer to one
// in its IFD0).
bool JpegHasExifDirectory(const std::vector<uint8_t>& J);

// ---- pointers from the maker note to data elsewhere in the file ----

// Where bytes of the old file (a position and a length, counted from its
// SOI) stand in the new one; -1 when the rewrite did not carry them whole.
using TJpegPlaceMap = std::function<int64_t(uint64_t OldPos, uint64_t Len)>;

// Points the maker-note pointers of J's first EXIF block (a camera's
// preview, see IEMakerNotePointers) at the new places of the bytes they
// addressed in Old (the old file from its SOI, OldSize bytes long, of which
// Old may hold only the segments before the first scan; J the new one from
// its SOI, as far as its EXIF block at least): a pointer into the note
// follows the note, any other goes through Map. False with Why when the
// bytes a pointer addressed have no place in the new file, or the new note
// lost the pointer.
bool JpegMoveNotePointers(const std::vector<uint8_t>& Old, uint64_t OldSize, std::vector<uint8_t>& J,
                          const TJpegPlaceMap& Map, std::string& Why);
