// One limits record for every reader, and the failures that say why.
//
// Every reader calls the checks below right after its header is parsed and
// before it allocates, so that a lying header costs nothing: a side or a
// pixel buffer beyond the record's bounds, or a declared image far larger
// than the file's data could describe, fails the load with a message that
// names the format, the value found, the bound and a likely cause. Readers
// invent no limits of their own; they pass the coding of their data so the
// record can tell how much a byte of file can decode to.
//
// The switch: IELimits().Enabled = false lifts every bound of the record
// (a caller that trusts its files, or a batch converter of huge scans). The
// environment variable LMR_NO_LIMITS=1 does the same for a whole process at
// its first use of the record. Fuzz targets keep the defaults, as the program
// does.
//
// Failure reasons travel beside the reader contract: IEFail sets the aborting
// flag of the progress record (the contract) and keeps the first reason in
// the record; IEWarn keeps a warning for lenient paths (short data that
// still loads). The front takes both from the record after each load or save.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

struct TProgressRec;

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

  double Ratio(TIEDataCoding Coding) const;
};

// The process-wide record. Set it at start-up, before worker threads run.
TIELimits& IELimits();

// ---- Failure reasons ----

// printf-style text.
std::string IEFormat(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));
std::string IEFormatV(const char* Fmt, va_list Args);
// A byte count for people: "54 bytes", "12.0 KB", "10.1 GB" (1 KB = 1024).
std::string IEFormatBytes(double Bytes);

// Sets the aborting flag and keeps Reason when the record has none yet.
// Always answers false, so a check reads `return IEFail(...)`.
bool IEFail(TProgressRec& Progress, const std::string& Reason);
bool IEFailF(TProgressRec& Progress, const char* Fmt, ...) __attribute__((format(printf, 2, 3)));
// Keeps a warning (the load goes on).
void IEWarn(TProgressRec& Progress, const std::string& Warning);
void IEWarnF(TProgressRec& Progress, const char* Fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Checks (each answers true to go on, or fails the record and answers
// false) ----

// A decoded image of Width x Height pixels at BitsPerPixel (all channels,
// alpha included), whose pixel data are DataBytes bytes of the file coded as
// Coding (DataBytes < 0: unknown, only the absolute bounds apply). Format
// names the reader in the message ("BMP", "TIFF").
bool IECheckImage(TProgressRec& Progress, const char* Format, int64_t Width, int64_t Height, int64_t BitsPerPixel,
                  int64_t DataBytes, TIEDataCoding Coding);
// A metadata block of Size bytes named What ("EXIF", "ICC profile");
// Total accumulates the blocks of one file.
bool IECheckMetadata(TProgressRec& Progress, const char* Format, const char* What, int64_t Size, int64_t& Total);
// One more level of nesting (Depth counts from 1).
bool IECheckNesting(TProgressRec& Progress, const char* Format, const char* What, int32_t Depth);
// A declared count of pages, frames, directories or layers.
bool IECheckCount(TProgressRec& Progress, const char* Format, const char* What, int64_t Count);
