// The limits record of the image readers as a value, its pure checks and
// the text helpers of failure reasons. The image library keeps the
// process-wide record (record/ielimits.h) and hands it to the layers below
// it that read images themselves (the system imaging component); each
// check answers the reason of a failed bound, or "" when the value is
// within the record.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// How the pixel data of a reader are coded: decides how many bytes of image
// one byte of file may decode to.
enum class TIEDataCoding {
  Uncompressed,  // one byte of image per byte of file (plus padding)
  RLE,           // run-length codes: PackBits, BMP RLE, PCX, TGA
  LZW,           // GIF and TIFF LZW
  Deflate,       // zlib, PNG, TIFF Deflate
  Fax,           // CCITT 1-D and 2-D, JBIG
  Lossy,         // JPEG and other transform codecs
  Any,           // coding not known at the check: the loosest ratio
};

struct TIELimits {
  // False lifts every bound below.
  bool Enabled = true;
  // Largest width or height of an image.
  int64_t MaxSide = 1 << 20;
  // Largest decoded pixel buffer, bytes.
  int64_t MaxPixelBytes = int64_t(4) << 30;
  // Pixel buffers up to this size are allowed whatever the file size (small
  // images of a single colour compress to next to nothing).
  int64_t FreeBytes = int64_t(16) << 20;
  // Largest number of decoded bytes per byte of file data, by coding. The
  // uncompressed ratio leaves room for row padding and planar files; the
  // others are the coders' own worst cases rounded up.
  double RatioUncompressed = 4.0;
  double RatioRLE = 260.0;
  double RatioLZW = 5000.0;
  double RatioDeflate = 1100.0;
  double RatioFax = 9000.0;
  double RatioLossy = 2000.0;
  // Largest single metadata block (EXIF, XMP, ICC, comment, resource) and the
  // total of all metadata blocks of one file, bytes.
  int64_t MaxMetadataBlock = int64_t(64) << 20;
  int64_t MaxMetadataTotal = int64_t(256) << 20;
  // Deepest nesting of sub-directories, chained blocks or layer groups.
  int32_t MaxNesting = 32;
  // Largest number of pages, frames, directories or layers one file declares.
  int64_t MaxFrames = 1 << 20;
  // Largest number of scans of one JPEG image: each scan of a progressive
  // file is a pass over the whole image (the usual scripts have up to a few
  // dozen).
  int32_t MaxScans = 1000;
  // Largest number of ancillary chunks (texts and the like) a PNG reader
  // keeps from one file.
  int32_t MaxChunks = 1000;
  // Largest resource an image address may deliver, bytes.
  int64_t MaxDownloadBytes = int64_t(1) << 30;
  // Largest file copied whole into memory (a file read from a portable
  // device to be shown), bytes.
  int64_t MaxInMemoryCopy = int64_t(1) << 30;

  double Ratio(TIEDataCoding Coding) const;
  // The defaults, lifted when LMR_NO_LIMITS=1 is in the environment.
  static TIELimits FromEnvironment();
};

// ---- Failure texts ----

// printf-style text.
std::string IEFormat(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));
std::string IEFormatV(const char* Fmt, va_list Args);
// A byte count for people: "54 bytes", "12.0 KB", "10.1 GB" (1 KB = 1024).
std::string IEFormatBytes(double Bytes);

// ---- Checks: the reason of a failed bound, "" when within L ----

// A decoded image of Width x Height pixels at BitsPerPixel (all channels,
// alpha included), whose pixel data are DataBytes bytes of the file coded as
// Coding (DataBytes < 0: unknown, only the absolute bounds apply). Format
// names the reader in the message ("BMP", "TIFF").
std::string IELimitImage(const TIELimits& L, const char* Format, int64_t Width, int64_t Height,
                         int64_t BitsPerPixel, int64_t DataBytes, TIEDataCoding Coding);
// The bytes of data from which IELimitImage's bound on decoded bytes per
// byte of data holds for such an image; 0 when no such bound applies. A
// reader that counts its data by walking them may stop there: every count
// from this one on gives IELimitImage the same answer.
int64_t IELimitDataEnough(const TIELimits& L, int64_t Width, int64_t Height, int64_t BitsPerPixel,
                          TIEDataCoding Coding);
// A metadata block of Size bytes named What ("EXIF", "ICC profile");
// Total accumulates the blocks of one file.
std::string IELimitMetadata(const TIELimits& L, const char* Format, const char* What, int64_t Size, int64_t& Total);
// One more level of nesting (Depth counts from 1).
std::string IELimitNesting(const TIELimits& L, const char* Format, const char* What, int32_t Depth);
// A declared count of pages, frames, directories or layers.
std::string IELimitCount(const TIELimits& L, const char* Format, const char* What, int64_t Count);
