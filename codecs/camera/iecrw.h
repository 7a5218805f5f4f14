// Canon CRW files: a tree of heaps behind the 14-byte header "II"/"MM",
// root offset, "HEAPCCDR".
//
// Each heap of start S and length L ends with the offset of its entry table;
// the table lists entries of 10 bytes (tag word, size, offset from S). The
// walk trusts nothing: a heap lies inside its parent and is smaller than it,
// nests at most eight deep and is walked once; an entry's data lie inside its
// heap; a table lists at most 256 entries; texts and value counts stop at
// their entry's end; the whole walk reads at most a few entries per 10 bytes
// of file. A file that breaks a rule loses the entries concerned, nothing
// more.
#pragma once

#include <cstdint>
#include <functional>

class TStream;
class TIEBitmap;
class TIOParams;

// Reads the metadata of the CRW file that starts at the stream's position
// into Params: make, model, software, description, ISO, focal length, date
// (the camera's clock, taken as it stands), image size, shutter and
// aperture values, the maker-note block of the camera settings (tag 1) and
// shot information (tag 4), and the smallest embedded JPEG as EXIF
// thumbnail. A stream without the CRW signature is left alone. The stream's
// position is restored.
void ReadCrwMetadata(TStream& Stream, TIOParams& Params);

// Decodes the largest embedded JPEG of the CRW file at the stream's position
// into Bitmap; false (bitmap untouched) when the stream is no CRW file or
// holds no readable JPEG. The stream's position is restored.
bool LoadJpegFromCrw(TIEBitmap& Bitmap, TStream& Stream);

// The heap walk alone, for tests and fuzzing: calls Visit for every entry
// inside bounds (identifier, absolute data position, data size, depth).
// Answers false when the stream is no CRW file.
using TCrwVisit = std::function<void(uint16_t Id, int64_t Position, uint32_t Size, int Depth)>;
bool WalkCrwHeaps(TStream& Stream, const TCrwVisit& Visit);
