// File-level services beside the registry: frame and page counts, the JPEG
// quality estimate, square pixels, and page deletion from GIF and TIFF files.
//
// Every routine that takes a file name opens its own file stream and closes
// it before returning, also on an exception; a file that cannot be opened
// raises the stream's exception (GifFileFrameCount answers 0 instead).
#pragma once

#include <cstdint>
#include <string>

class TStream;
class TIEBitmap;
class TIOParams;

// Number of frames or pages of a named file (by DetectFileFormat, verify 2).
int32_t GetFileFrameCount(const std::string& FileName);
// Whether GetFileFrameCount counts the pages of a file of the type (else it
// answers 1 for it).
bool IECountsPages(int32_t FileType);

// Page count of a PDF stream (0 when none is found): through the PDF engine
// when it is available (its exceptions reach the caller), else by a scan of
// the text for the root page-tree dictionary. Position restored.
int32_t CountPdfPages(TStream& Stream, const std::string& Password);
int32_t CountPdfFilePages(const std::string& FileName, const std::string& Password);

// Estimated quality setting of a JPEG (0 when it holds no usable table).
int32_t EstimateJpegFileQuality(const std::string& FileName);
int32_t EstimateJpegStreamQuality(TStream& Stream);

// Resamples Bitmap so that DpiX and DpiY of Params become equal.
void MakeSquarePixels(TIEBitmap& Bitmap, TIOParams& Params, bool Filtered);

// Deletes one frame or page from a file on disk, replacing the file
// atomically; the number of frames or pages kept.
int32_t DeleteGifFrameFromFile(const std::string& FileName, int32_t Index);
int32_t DeleteTiffPageFromFile(const std::string& FileName, int32_t Index);

int32_t GifFileFrameCount(const std::string& FileName);
int32_t TiffFileImageCount(const std::string& FileName);
int32_t DcxFileImageCount(const std::string& FileName);
int32_t IcoFileImageCount(const std::string& FileName);
int32_t CurFileImageCount(const std::string& FileName);

// The media reader's frame count of a file (TDerorIrIO.OpenMediaFile of the
// video issue). Null until that issue installs it; then unrecognised files
// count 0.
using TIEMediaFileFrameCount = int32_t (*)(const std::string& FileName);
extern TIEMediaFileFrameCount IEMediaFileFrameCount;
